// A weighted distribution in exact arithmetic, the definition the quantile
// tests check against: the p-quantile is the value at which the cumulative
// weight reaches p W, linear between distinct values, and Woodruff's
// standard error and limits come back through its inverse.
#pragma once

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "support/exact.h"

namespace orv_test::exact {

struct WeightedDist {
  std::vector<Q> x, c;  // the distinct values and the cumulative weight at the end of each
  Q W = 0;
  int n = 0;  // rows with a positive weight
  // From (value, weight) pairs; rows without a positive weight are left out.
  explicit WeightedDist(std::vector<std::pair<Q, Q>> yw) {
    std::erase_if(yw, [](const auto &p) { return p.second <= 0; });
    std::sort(yw.begin(), yw.end());
    for (const auto &[y, w] : yw) {
      W += w;
      ++n;
      if (!x.empty() && x.back() == y) {
        c.back() = W;
      } else {
        x.push_back(y);
        c.push_back(W);
      }
    }
  }
  // The value at which the cumulative weight reaches t, linear between.
  template <class T>
  T inverse(const T &t) const {
    if (t <= T(c[0])) return T(x[0]);
    for (size_t j = 1; j < c.size(); ++j)
      if (t <= T(c[j])) return t == T(c[j]) ? T(x[j]) : T(x[j - 1]) + (t - T(c[j - 1])) * T(x[j] - x[j - 1]) / T(c[j] - c[j - 1]);
    return T(x.back());
  }
  // The share of the weight at or below y.
  Q cdf(const Q &y) const {
    Q a = 0;
    for (size_t j = 0; j < x.size() && x[j] <= y; ++j) a = c[j];
    return a / W;
  }
};

struct WoodruffInterval {
  double se = NAN, lower = NAN, upper = NAN;
};

// Woodruff's standard error and symmetric limits of yp, whose share of the
// weight is F, from the standard error of F and the t quantile: missing
// where F -/+ t se(F) leaves 0 to 1.
inline WoodruffInterval woodruff(const WeightedDist &d, const Q &yp, const Q &F, double seF, double t) {
  WoodruffInterval e;
  const double lo = (double)F - t * seF, hi = (double)F + t * seF;
  if (lo < 0 || hi > 1) return e;
  const Q half = (d.inverse(Q(hi) * d.W) - d.inverse(Q(lo) * d.W)) / 2;
  e.se = (double)half / t;
  e.lower = (double)(yp - half);
  e.upper = (double)(yp + half);
  return e;
}

}  // namespace orv_test::exact
