// Weighted quantiles computed independently from their definition: the
// weighted empirical distribution with linear interpolation between the
// cumulative weights at the end of each run of equal values, the Taylor
// variance of the estimated proportion at or below the quantile (stratified,
// clustered, with fractions), and Woodruff's limits from inverting the
// distribution at F -/+ t se(F).
#pragma once

#include <boost/math/distributions/students_t.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <vector>

namespace qref {

struct Obs {
  int stratum = 1;
  int psu = 0;    // 0: the observation is its own unit
  double w = 1;
  double y = NAN; // NaN: missing
};

struct Design {
  bool cluster = false;
  std::map<int, double> fraction;  // f_h
  double alpha = 0.05;
  bool symmetric = true;
  double df = NAN;  // the degrees of freedom where not the data's (a DOMAIN level's: the whole sample's)
};

struct Quantile {
  double estimate = NAN, cdf = NAN, var_cdf = NAN, se = NAN, lower = NAN, upper = NAN;
};

// x at or below y, allowing for the rounding of an interpolated y: a
// relative tolerance, so that values near 1e9 that differ by far less than
// 1 are still told apart.
inline bool at_or_below(double x, double y) { return x <= y + 1e-12 * std::max(1.0, std::fabs(y)); }

// Distinct values with the cumulative weight at the end of each run.
struct Dist {
  std::vector<double> x, c;
  double W = 0;
  explicit Dist(const std::vector<Obs> &data) {
    std::vector<std::pair<double, double>> v;
    for (const Obs &o : data)
      if (!std::isnan(o.y) && o.w > 0) v.push_back({o.y, o.w});
    std::sort(v.begin(), v.end());
    for (auto &[y, w] : v) {
      W += w;
      if (!x.empty() && x.back() == y)
        c.back() = W;
      else {
        x.push_back(y);
        c.push_back(W);
      }
    }
  }
  // The value where the cumulative weight reaches p W.
  double inverse(double p) const {
    const double T = p * W, eps = 1e-12 * std::max(1.0, W);
    if (T <= c[0] + eps) return x[0];
    for (size_t j = 1; j < c.size(); ++j)
      if (T <= c[j] + eps) {
        if (std::fabs(T - c[j]) <= eps) return x[j];
        return x[j - 1] + (T - c[j - 1]) * (x[j] - x[j - 1]) / (c[j] - c[j - 1]);
      }
    return x.back();
  }
  double cdf(double y) const {
    double a = 0;
    for (size_t j = 0; j < x.size(); ++j)
      if (at_or_below(x[j], y)) a = c[j];
    return a / W;
  }
};

inline double tq(double p, double df) { return boost::math::quantile(boost::math::students_t(df), p); }

// Degrees of freedom: units less strata, over the observations with a value.
inline double df_of(const std::vector<Obs> &data, const Design &d) {
  std::map<int, std::set<long>> units;
  for (size_t i = 0; i < data.size(); ++i)
    if (!std::isnan(data[i].y)) units[data[i].stratum].insert(d.cluster ? data[i].psu : (long)i);
  double n = 0;
  for (auto &[h, u] : units) n += (double)u.size();
  return n - (double)units.size();
}

inline Quantile quantile(const std::vector<Obs> &data, const Design &d, double p) {
  Dist dist(data);
  Quantile q;
  q.estimate = dist.inverse(p);
  q.cdf = dist.cdf(q.estimate);
  if (p <= 0 || p >= 1) return q;
  // Linearized values of F at the estimate, summed per unit.
  std::map<int, std::map<long, double>> units;
  for (size_t i = 0; i < data.size(); ++i) {
    const Obs &o = data[i];
    if (std::isnan(o.y)) continue;
    const double z = o.w * ((at_or_below(o.y, q.estimate) ? 1 : 0) - q.cdf) / dist.W;
    units[o.stratum][d.cluster ? o.psu : (long)i] += z;
  }
  double v = 0;
  for (auto &[h, us] : units) {
    const double n = (double)us.size();
    if (n < 2) continue;
    double mean = 0;
    for (auto &[u, z] : us) mean += z / n;
    double ss = 0;
    for (auto &[u, z] : us) ss += (z - mean) * (z - mean);
    const double f = d.fraction.count(h) ? d.fraction.at(h) : 0;
    v += (1 - f) * n / (n - 1) * ss;
  }
  q.var_cdf = v;
  const double df = std::isnan(d.df) ? df_of(data, d) : d.df, t = tq(1 - d.alpha / 2, df), se = std::sqrt(v);
  const double lo = q.cdf - t * se, hi = q.cdf + t * se;
  if (lo < 0 || hi > 1) return q;
  const double qlo = dist.inverse(lo), qhi = dist.inverse(hi), half = (qhi - qlo) / 2;
  q.se = half / t;
  q.lower = d.symmetric ? q.estimate - half : qlo;
  q.upper = d.symmetric ? q.estimate + half : qhi;
  return q;
}

}  // namespace qref
