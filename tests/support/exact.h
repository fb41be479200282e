// Exact rational arithmetic for the tests' reference values: the numbers a
// step should print, formed without rounding and rounded once.
#pragma once

#include <boost/multiprecision/cpp_bin_float.hpp>
#include <boost/multiprecision/cpp_int.hpp>

#include <map>
#include <utility>

namespace orv_test::exact {

// Without expression templates: their rational division read a temporary out
// of its scope (the address sanitizer stopped the jackknife's exact means).
using Q = boost::multiprecision::number<boost::multiprecision::cpp_rational_backend, boost::multiprecision::et_off>;
using Big = boost::multiprecision::cpp_bin_float_50;

// Per stratum, per unit: the unit's sums of two linearized values.
using UnitSums = std::map<int, std::map<long, std::pair<Q, Q>>>;

// The Taylor covariance of two linearized values (the variance of one): per
// stratum n/(n-1) times the sum over its n units of the products of the
// units' sums' deviations from their stratum means.
inline Q stratified_covariance(const UnitSums &units) {
  Q v = 0;
  for (const auto &[h, us] : units) {
    const Q n = (long)us.size();
    if (n < 2) continue;
    Q ma = 0, mb = 0;
    for (const auto &[k, s] : us) ma += s.first, mb += s.second;
    ma /= n;
    mb /= n;
    Q sum = 0;
    for (const auto &[k, s] : us) sum += (s.first - ma) * (s.second - mb);
    v += n / (n - 1) * sum;
  }
  return v;
}

// The root of an exact value, rounded once.
inline double root(const Q &v) { return (double)sqrt(Big(v)); }

}  // namespace orv_test::exact
