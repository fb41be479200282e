// The ends of a replicate quantile's smoothing interval (FULLER1, FULLER3):
// decided from the running sums where they lie clear of the sums' bound,
// flagged where they do not, and then decided from the exact sums, checked
// against rational arithmetic: C -/+ s W, the lower end at least the first
// value's least weight F, the upper at most W, r = (p W - lo) / (hi - lo).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "quantile/exact_sums.h"
#include "quantile/weight_sums.h"
#include "replicate/quantile_files.h"
#include "support/exact.h"

namespace {

using orv_quant::ExactNumber;
using orv_quant::ExactSum;
using orv_rep::SmoothingEnds;
using orv_test::exact::Q;

// A number of two or three doubles, exactly.
ExactNumber number(std::initializer_list<double> parts) {
  ExactSum s;
  for (double x : parts) s.add(x);
  return ExactNumber(s);
}
Q rational(std::initializer_list<double> parts) {
  Q v = 0;
  for (double x : parts) v += Q(x);
  return v;
}

// Relative distance of r's two parts from the rational.
double off(const TwiceDouble &r, const Q &want) {
  const Q d = Q(r.hi) + Q(r.lo) - want;
  return want == 0 ? std::fabs((double)d) : std::fabs((double)(d / want));
}

orv_rep::QuantileRequest median(int32_t mode) {
  orv_rep::QuantileRequest q;
  q.F = 1;
  q.p = {0.5};
  q.repeat = {0};
  q.mode = mode;
  return q;
}

TEST(SmoothingEnds, ExactEndsAreTheRationals) {
  struct Case {
    std::string what;
    std::vector<double> C, W, F;
    TwiceDouble s;
    double m, t;
  };
  // s = 0.1 to twice the precision: the double and its rest.
  const TwiceDouble tenth{0.1, -5.551115123125783e-18};
  const double u = std::ldexp(1.0, -70);
  const std::vector<Case> cases = {
      {"inside", {5}, {10}, {1}, {0.25, 0}, 5, 10},
      {"below the first weight", {2}, {10}, {1}, {0.25, 0}, 5, 10},
      {"the lower end on it", {3.5}, {10}, {1}, {0.25, 0}, 5, 10},
      {"past the total", {8}, {10}, {1}, {0.25, 0}, 28, 100},
      {"the upper end on it", {7.5}, {10}, {1}, {0.25, 0}, 28, 100},
      {"nothing between", {1.5}, {10}, {4}, {0.25, 0}, 5, 10},
      {"the lower end 2^-70 above F", {3, u}, {20}, {1}, tenth, 3, 10},
      {"the lower end 2^-70 below F", {3, -u}, {20}, {1}, tenth, 3, 10},
      {"the upper end 2^-70 short of the total", {21, -u}, {24}, {1}, {0.125, 0}, 9, 10},
      {"the upper end 2^-70 past it", {21, u}, {24}, {1}, {0.125, 0}, 9, 10},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto of = [](const std::vector<double> &x) {
      ExactSum s;
      for (double v : x) s.add(v);
      return s;
    };
    auto q_of = [](const std::vector<double> &x) {
      Q v = 0;
      for (double y : x) v += Q(y);
      return v;
    };
    const Q C = q_of(c.C), W = q_of(c.W), F = q_of(c.F), s = Q(c.s.hi) + Q(c.s.lo);
    Q lo = C - s * W, hi = C + s * W;
    const bool at_first = lo < F, total = hi >= W;
    if (at_first) lo = F;
    if (total) hi = W;
    const orv_quant::ExactEnds e = orv_quant::exact_smoothing_ends(ExactNumber(of(c.C)), ExactNumber(of(c.W)),
                                                                   ExactNumber(of(c.F)), c.s, c.m, c.t);
    EXPECT_EQ(e.at_first, at_first);
    EXPECT_EQ(e.total, total);
    EXPECT_EQ(e.empty, hi <= lo);
    if (hi > lo) EXPECT_LE(off(e.r, (Q(c.m) / Q(c.t) * W - lo) / (hi - lo)), 0x1p-100);
  }
}

// The running sums' decisions: doubtful exactly where an end lies within
// their bound of the first weight or the total (or the interval's
// emptiness does), and then decided by the exact sums.
TEST(SmoothingEnds, DoubtWithinTheBoundAndTheExactSumsDecide) {
  const orv_rep::QuantileRequest q = median(REPQ_MODE_SMOOTH);
  const double e = 1e-15;  // the sums' bound
  // n = 4 rows: s = sqrt(0.25 / 4) = 0.25, the ends C -/+ W / 4.
  struct Case {
    std::string what;
    RunningSum C, W, first;
    bool doubtful;
  };
  const std::vector<Case> cases = {
      {"the lower end on the first weight, a bound", {5, 0, e}, {10, 0, e}, {2.5, 0, e}, true},
      {"the same with no bound: the sums decide", {5, 0, 0}, {10, 0, 0}, {2.5, 0, 0}, false},
      {"the first weight clear below", {5, 0, e}, {10, 0, e}, {2.4, 0, e}, false},
      {"the first weight clear above", {5, 0, e}, {10, 0, e}, {2.6, 0, e}, false},
      {"the upper end on the total", {7.5, 0, e}, {10, 0, e}, {1, 0, e}, true},
      {"the upper end clear of it", {7.4, 0, e}, {10, 0, e}, {1, 0, e}, false},
      {"empty or not, within the bound", {0.5, 0, e}, {10, 0, e}, {3, 0, e}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SmoothingEnds ends;
    orv_rep::smoothing_ends(q, 0, c.C, c.W, 4, c.first, &ends, 0, 3);
    EXPECT_EQ(ends.doubtful, c.doubtful);
  }

  // The lower end on the first weight but for the bound: the exact sums put
  // it 2^-50 below (the first value's quantile) or above (its own target).
  const RunningSum C{5, 0, e}, W{10, 0, e}, first{2.5, 0, e};
  const double d = std::ldexp(1.0, -50);
  for (const double side : {-1.0, 1.0}) {
    SCOPED_TRACE(side < 0 ? "below" : "above");
    SmoothingEnds ends;
    const bool rounded = orv_rep::smoothing_ends(q, 0, C, W, 4, first, &ends, 0, 3);
    ASSERT_TRUE(rounded && ends.doubtful);
    // (The running sums alone leave the end where it is.)
    EXPECT_NE(orv_quant::side(ends.lo, RunningSum{1e-3, 0, 0}), -1);
    ASSERT_TRUE(orv_rep::exact_smoothing_ends(&ends, number({5, side * d}), number({10}), number({2.5}), first, W));
    EXPECT_FALSE(ends.doubtful);
    const Q Cx = rational({5, side * d});
    const Q lo = side < 0 ? Q(2.5) : Cx - Q(10) / 4, hi = Cx + Q(10) / 4;
    EXPECT_LE(off(ends.r, (Q(5) - lo) / (hi - lo)), 0x1p-100);
    // Below: the smallest value's target, which every row reaches.
    EXPECT_EQ(orv_quant::side(ends.lo, RunningSum{1e-3, 0, 0}), side < 0 ? -1 : 1);
    EXPECT_FALSE(ends.total);
  }
  // The upper end on the total but for the bound: exactly on it, and 2^-50 short.
  for (const double side : {0.0, -1.0}) {
    SCOPED_TRACE(side == 0 ? "on the total" : "short of it");
    SmoothingEnds ends;
    ASSERT_TRUE(orv_rep::smoothing_ends(q, 0, RunningSum{7.5, 0, e}, W, 4, RunningSum{1, 0, e}, &ends, 0, 3));
    ASSERT_TRUE(ends.doubtful);
    ASSERT_TRUE(orv_rep::exact_smoothing_ends(&ends, number({7.5, side * d}), number({10}), number({1}), RunningSum{1, 0, e},
                                              W));
    EXPECT_EQ(ends.total, side == 0);
  }
}

// The least exact weight of a value's rows: per post-stratum the least
// before its factor, then the least of those times their factors.
TEST(SmoothingEnds, LeastWeightOverPostStrata) {
  orv_rep::LeastWeight least(2);
  auto sum = [](double x) {
    ExactSum s;
    s.add(x);
    return s;
  };
  for (auto [p, x] : std::vector<std::pair<size_t, double>>{{0, 3}, {1, 5}, {0, 2}, {1, 4}, {0, 7}}) least.add(p, sum(x));
  // Factors 1/3 and 1/7: 2/3 and 4/7, the least 4/7.
  auto times = [&](const std::vector<ExactSum> &A, ExactNumber *out) {
    ExactNumber x;
    x.add_scaled(1, sum(3), A[0]);
    x.add_scaled(1, sum(7), A[1]);
    *out = x;
    return true;
  };
  ExactNumber got;
  ASSERT_TRUE(least.get(times, &got));
  ExactNumber want;
  want.add_scaled(4, sum(7), sum(1));
  got.subtract(want);
  EXPECT_EQ(got.sign(), 0);
  // None kept: no least weight.
  orv_rep::LeastWeight none(2);
  EXPECT_FALSE(none.get(times, &got));
}

}  // namespace
