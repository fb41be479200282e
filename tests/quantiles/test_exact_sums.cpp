// The exact sums of weights and the exact side of a target (exact_sums.h),
// and the searches' fall-back to them where the running sums' bound cannot
// decide (distribution_search.h), against rational arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "quantile/distribution_search.h"
#include "quantile/exact_sums.h"
#include "quantile/weight_sums.h"
#include "support/exact.h"
#include "support/exact_quantile.h"

namespace {

using orv_quant::ExactSum;
using orv_test::exact::Q;
using orv_test::exact::WeightedDist;

// 2^k as a rational.
Q pow2(int k) {
  boost::multiprecision::cpp_int one = 1;
  return k >= 0 ? Q(one << k) : Q(1) / Q(one << -k);
}

// The exact sum's value, read from its digits (d_k 2^(32 k - 1130)).
Q value_of(const ExactSum &s) {
  s.normalize();
  Q v = 0;
  const auto &d = s.digits();
  for (size_t k = 0; k < d.size(); ++k) v += Q(d[k]) * pow2(32 * (int)k - 1130);
  return v;
}

ExactSum sum_of(const std::vector<double> &x) {
  ExactSum s;
  for (double v : x) s.add(v);
  return s;
}

TEST(ExactSums, AddWithoutRounding) {
  const double tiny = std::ldexp(1.0, -1074), big = std::ldexp(1.0, 1023);
  const std::vector<std::pair<std::string, std::vector<double>>> cases = {
      {"nothing", {}},
      {"far apart", {1e20, 1e-20, 1.0, -1e20}},
      {"decimals", {0.1, 0.2, 0.3, -0.6}},
      {"the least and the largest", {tiny, big, big, -big, 3 * tiny}},
      {"cancelling to 0", {1e300, -1e300, 5e-324, -5e-324}},
      {"negative", {-1.0, tiny}},
      {"borrows through every digit", {-big, tiny, big}},
      {"long", std::vector<double>(100000, 0.1)},
  };
  for (const auto &[what, x] : cases) {
    SCOPED_TRACE(what);
    Q want = 0;
    for (double v : x) want += Q(v);
    const ExactSum s = sum_of(x);
    EXPECT_TRUE(value_of(s) == want);
    EXPECT_EQ(s.sign(), want > 0 ? 1 : want < 0 ? -1 : 0);
    const double a = s.approx();  // toward zero
    EXPECT_TRUE(a == (double)want || a == std::nextafter((double)want, 0.0)) << a;
  }
  // Products (their two parts) and the sums of sums.
  ExactSum p;
  p.add_product(0.1, 0.3);
  p.add_product(1e200, 1e-250);
  EXPECT_TRUE(value_of(p) == Q(0.1) * Q(0.3) + Q(1e200) * Q(1e-250));
  ExactSum a = sum_of({1.0, 1e-30}), b = sum_of({1.0});
  a.subtract(b);
  EXPECT_TRUE(value_of(a) == Q(1e-30));
  a.add(b);
  EXPECT_TRUE(value_of(a) == Q(1.0) + Q(1e-30));
  ExactSum bad;
  bad.add(INFINITY);
  EXPECT_FALSE(bad.ok());
}

TEST(ExactSums, SideOfATargetIsTheRationals) {
  // T = (a / d) W (p the decimal a / d) against S, S on p W, a hair above
  // and below it; and a target moved by a base, B + a W.
  struct Case {
    std::string what;
    std::vector<double> W, S;
    double p;
  };
  const double h = std::ldexp(1.0, -80);
  const std::vector<Case> cases = {
      {"a tenth of 0.1 .. 0.4", {0.1, 0.2, 0.3, 0.4}, {0.1}, 0.1},
      {"half, on", {1e20, 1e-20, 1e20, 1e-20}, {1e20, 1e-20}, 0.5},
      {"half, a hair below", {1e20, 1e-20, 1e20, 1e-20}, {1e20, 1e-20, h}, 0.5},
      {"half, a hair above", {1e20, 1e-20, 1e20, 1e-20}, {1e20, 1e-20, -h}, 0.5},
      {"0.28 of 100 and 2^-120", {100.0, std::ldexp(1.0, -120)}, {28.0, 0.28 * std::ldexp(1.0, -120)}, 0.28},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const ExactSum W = sum_of(c.W), S = sum_of(c.S);
    double a = 0, d = 1;
    orv_quant::decimal_of(c.p, &a, &d);
    RunningSum w;
    w.hi = W.approx();
    const orv_quant::Target T = orv_quant::fraction_target(c.p, w);
    const Q t = Q(a) / Q(d) * value_of(W), s = value_of(S);
    const int want = t > s ? 1 : t < s ? -1 : 0;
    EXPECT_EQ(orv_quant::exact_side(T, orv_quant::ExactNumber(S), orv_quant::ExactNumber(W)), want);
  }
  // A moved target B + a W, a = -0.25 (the lower end of an interval): on,
  // above and below a sum.
  const double e = std::ldexp(1.0, -100);
  const ExactSum W = sum_of({4.0, e}), B = sum_of({3.0, e});
  RunningSum w;
  w.hi = 4;
  const orv_quant::Target T = orv_quant::moved_target(RunningSum{{3, e}, 1e-40}, TwiceDouble{-0.25, 0}, w);
  for (const auto &[extra, want] : std::vector<std::pair<double, int>>{{0, 0}, {e * e, -1}, {-e * e, 1}}) {
    const ExactSum S = sum_of({2.0, 0.75 * e, extra});
    const orv_quant::ExactNumber b(B);
    EXPECT_EQ(orv_quant::exact_side(T, orv_quant::ExactNumber(S), orv_quant::ExactNumber(W), &b), want) << extra;
  }
}

// A sorted distribution of (value, weight) rows: its running sums as plus
// forms them, and (weighted) the rows' weights for the exact sums.
struct Rows {
  std::vector<double> x, w;
  std::vector<orv_quant::SumParts> cum;
  double err = 0;
  explicit Rows(const std::vector<std::pair<double, double>> &yw) {
    RunningSum s;
    for (const auto &[y, v] : yw) {
      s = plus(s, v);
      x.push_back(y);
      w.push_back(v);
      cum.push_back(orv_quant::parts(s));
    }
    err = s.err;
  }
  auto plain() const {
    return orv_quant::distribution_of((int64_t)x.size(), [this](int32_t i) { return x[(size_t)i]; },
                                      orv_quant::SumArray{cum.data(), err});
  }
  auto weighted() const {
    return orv_quant::weighted_distribution_of(
        (int64_t)x.size(), [this](int32_t i) { return x[(size_t)i]; }, orv_quant::SumArray{cum.data(), err},
        [this](int64_t i, double *v) {
          *v = w[(size_t)i];
          return true;
        });
  }
};

TEST(ExactSums, SearchesDecideWithinTheBoundFromTheRows) {
  // Weights spanning 130 binary places: 2^70 and 1 at 1, 2^-60 at 2, and
  // 2^70 and 1 at 3 (`above`: 2^-60 more at 3).  The running sum at 2 is
  // 2^70 + 1 with a bound 2^-60 of the 2^-60 its low part lost, and half
  // the total lies 2^-61 below the cumulative weight at 2: the median is
  // 1.5, half way from 1 to 2.  With 2^-60 more at 3, half the total is
  // that cumulative weight itself: the median is 2.  Each in both orders of
  // the tied rows, and the rows that hold no tie (the quartiles) alike.
  const double t = std::ldexp(1.0, -60), b = std::ldexp(1.0, 70);
  for (bool above : {false, true})
    for (bool reversed : {false, true}) {
      SCOPED_TRACE(std::string(above ? "tie" : "a hair below") + (reversed ? ", rows reversed" : ""));
      std::vector<std::pair<double, double>> yw = {{1, b}, {1, 1}, {2, t}, {3, b}, {3, 1}};
      if (above) yw.push_back({3, t});
      if (reversed)
        std::stable_sort(yw.begin(), yw.end(), [](const auto &p, const auto &q) {
          return p.first != q.first ? p.first < q.first : p.second < q.second;
        });
      const Rows r(yw);
      std::vector<std::pair<Q, Q>> qyw;
      for (const auto &[y, v] : yw) qyw.push_back({Q(y), Q(v)});
      const WeightedDist ref(qyw);
      // The fixture lies within the bound: side() cannot decide.
      const RunningSum W = r.plain().total();
      ASSERT_GT(W.err, 0);
      // Without the rows' weights the search takes the hair as a tie.
      if (!above) EXPECT_EQ(orv_quant::value_of(orv_quant::quantile_at_fraction(r.plain(), 0.5)), 1.0);
      for (double p : {0.25, 0.5, 0.75}) {
        const Q want = ref.inverse(Q(p) * ref.W);
        const orv_quant::Quantile q = orv_quant::quantile_at_fraction(r.weighted(), p);
        EXPECT_EQ(orv_quant::value_of(q), (double)want) << p;
        // The distribution function at it counts the value's rows only where
        // the median is the value.
        EXPECT_EQ(orv_quant::share_at_value(r.weighted(), orv_quant::value_parts(q)), (double)(ref.cdf(want)))
            << p;
      }
    }
}

}  // namespace
