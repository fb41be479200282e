// The searches of a sorted array (the quantile at a fraction, the
// distribution function at a value; distribution_search.h), which find their
// place by halving, against the searches written out as the scans that
// define them (their comparisons of targets and running sums those of
// weight_sums.h): the same numbers to the last bit on values with long runs
// of ties, values a unit in the last place apart, zeros and negative values,
// and equal weights whose running sums meet the targets exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "frame/missing_values.h"
#include "quantile/distribution_search.h"
#include "quantile/quantile.h"
#include "quantile/weight_sums.h"
#include "support/exact.h"

namespace {

using orv_quant::SumArray;
using orv_quant::SumParts;

bool near(double a, double b, double eps) {
  const double d = std::fabs(a - b);
  return a != 0 ? d <= eps * std::fabs(a) : d <= eps * std::fabs(b);
}

// The quantile at fraction p by its definition: the first running sum from
// the second that reaches p W while the one before it does not pass it, the
// runs of tied values about it taken whole, then linear interpolation.
orv_quant::Quantile scan_quantile(const std::vector<double> &x, const SumArray &c, double p, double eps) {
  const int32_t n = (int32_t)x.size();
  const orv_quant::Target T = orv_quant::fraction_target(p, c[n - 1]);
  if (orv_quant::side(T, c[0]) < 0 || n == 1) return orv_quant::Quantile::at(x[0]);
  if (near(p, 1, eps)) return orv_quant::Quantile::at(x[(size_t)n - 1]);
  int32_t i = 1;
  for (; i < n; ++i)
    if (orv_quant::side(T, c[i - 1]) >= 0 && orv_quant::side(T, c[i]) <= 0) break;
  if (i >= n) return orv_quant::Quantile::at(missing_std());
  RunningSum L = c[i - 1], H = c[i];
  double xL = x[(size_t)i - 1], xH = x[(size_t)i];
  int32_t j = i;
  while (j + 1 < n && near(x[(size_t)j + 1], x[(size_t)j], eps)) ++j;
  if (j > i) H = c[j], xH = x[(size_t)j];
  int32_t k = j;
  while (k >= 2 && near(x[(size_t)k], x[(size_t)k - 1], eps)) --k;
  if (k <= i - 1) L = c[k - 1], xL = x[(size_t)k - 1];
  return orv_quant::value_at(T, xL, L, xH, H);
}

// The distribution function at v + lo (a quantile's two parts): the running
// sum at the last value at or below it in exact arithmetic, its share of the
// total.
double scan_cdf(const std::vector<double> &x, const SumArray &c, double v, double lo) {
  RunningSum acc;
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i] < v || (x[i] == v && lo >= 0))
      acc = c[(int64_t)i];
    else
      break;
  }
  return orv_quant::share_of(acc, c[(int64_t)x.size() - 1]);
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same_bits(const orv_quant::Quantile &a, const orv_quant::Quantile &b) {
  return same_bits(a.x0, b.x0) && same_bits(a.x1, b.x1) && same_bits(a.r, b.r) && same_bits(a.r_lo, b.r_lo);
}

TEST(ArraySearch, HalvingFindsWhatTheScanFinds) {
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> u(0, 1);
  const double eps = QUANT_FUZZ_REL;
  for (int trial = 0; trial < 300; ++trial) {
    const int kind = trial % 4;
    const size_t n = 1 + (size_t)(u(gen) * (trial < 100 ? 12 : 400));
    std::vector<double> x(n), w(n);
    std::vector<SumParts> c(n);
    RunningSum s;
    double v = kind == 2 ? -3 : 0;
    for (size_t i = 0; i < n; ++i) {
      // Runs of ties, neighbours one unit in the last place apart, zeros.
      const double r = u(gen);
      if (i > 0 && r < 0.4) v = x[i - 1];
      else if (i > 0 && r < 0.55) v = std::nextafter(x[i - 1], INFINITY);
      else v += kind == 1 ? 1e9 * u(gen) : u(gen);
      x[i] = v;
      w[i] = kind == 3 ? 30.97 : kind == 0 ? 1 : 0.5 + u(gen) * 10;
      c[i] = orv_quant::parts(s = plus(s, w[i]));
    }
    const SumArray sums{c.data(), s.err};
    const double W = s.hi;
    auto value = [&](int32_t i) { return x[(size_t)i]; };
    const auto rows = orv_quant::distribution_of((int64_t)n, value, sums);
    std::vector<double> fractions = {0, 1, 0.5, 0.25, 0.75, 1e-17, 1 - 1e-16};
    for (size_t i = 0; i < n; ++i) fractions.push_back(c[i].hi / W);  // targets on the running sums
    for (int f = 0; f < 20; ++f) fractions.push_back(u(gen));
    for (double p : fractions) {
      const orv_quant::Quantile got = orv_quant::quantile_at_fraction(rows, p);
      const orv_quant::Quantile want = scan_quantile(x, sums, p, eps);
      ASSERT_TRUE(same_bits(got, want)) << "trial " << trial << " p " << p << ": " << orv_quant::value_of(got)
                                        << " vs " << orv_quant::value_of(want);
    }
    std::vector<double> at = {x[0] - 1, x[n - 1] + 1, 0, -0.0};
    for (size_t i = 0; i < n; ++i) {
      at.push_back(x[i]);
      at.push_back(std::nextafter(x[i], -INFINITY));
      at.push_back(std::nextafter(std::nextafter(x[i], INFINITY), INFINITY));
    }
    for (double v2 : at)
      for (double lo : {0.0, -1e-300, 1e-300}) {
        const double got = orv_quant::share_at_value(rows, TwiceDouble{v2, lo});
        ASSERT_TRUE(same_bits(got, scan_cdf(x, sums, v2, lo))) << "trial " << trial << " at " << v2 << " " << lo;
      }
  }
}

}  // namespace

namespace {

// The interpolation is the exact value, rounded once: T = half of 4 = 2
// between L = 1 + d and H = 3, values 0 and 1, lies at (1 - d) / (2 - d)
// (both terms exact in binary, their quotient rounded once), however near
// it lies to the 1/2 the plain parts of the sums give (d of 2^-38 (1 -/+
// 2^-10), 2^-45, 2^-30): once the interpolation kept those plain digits
// within 2^-40 of the values.  The scale of the values (x 2^600) changes
// nothing but the scale.
TEST(ValueAt, TheExactValueRoundedOnce) {
  for (const double d : {0x1p-38 * (1 - 0x1p-10), 0x1p-38, 0x1p-38 * (1 + 0x1p-10), 0x1p-45, 0x1p-30})
    for (const int k : {0, 600, -600}) {
      SCOPED_TRACE(testing::Message() << "d=" << d << " k=" << k);
      const orv_quant::Target T = orv_quant::fraction_target(0.5, RunningSum{4, 0, 0});
      const RunningSum L{1, d, 0}, H{3, 0, 0};
      const double xH = std::ldexp(1.0, k);
      bool between = false;
      const orv_quant::Quantile got = orv_quant::value_at(T, 0, L, xH, H, &between);
      EXPECT_TRUE(between);
      const double exact = std::ldexp((1 - d) / (2 - d), k);
      ASSERT_NE(exact, std::ldexp(0.5, k));
      EXPECT_EQ(orv_quant::value_of(got), exact);
    }
}

}  // namespace

namespace {

using orv_test::exact::Q;

// A pass's running sums (pass_plus) lack at most their err of the exact sum,
// whatever the weights (0.1 and 1e-150 beside 3, products of weights and
// factors with their rests); and where low_sums_exact says their low parts
// are added without rounding, plus's exact count of that rounding is 0, just
// inside its bound: n + 1 = 2^13, most / least = 2^27 - 1 (2^53 at most);
// weights past it (least 2^-200, most 1) do lose digits in the low part.
TEST(PassSums, TheirBoundHoldsAndLowPartsAreExactWithinLowSumsExact) {
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> u(0, 1);
  for (int trial = 0; trial < 40; ++trial) {
    RunningSum pass, exact_err;
    Q sum = 0;
    for (int i = 0; i < 500; ++i) {
      const double w = trial % 3 == 0 ? (i % 7 ? 0.1 : 3.0) : trial % 3 == 1 ? (i % 5 ? 1e-150 * u(gen) : 3 * u(gen)) : u(gen);
      const RunningSum x = product(w, 1.5 + u(gen));
      pass = pass_plus(pass, x);
      sum += Q(x.hi) + Q(x.lo);
    }
    const Q got = Q(pass.hi) + Q(pass.lo);
    EXPECT_LE((double)abs(got - sum), pass.err * (1 + 1e-12)) << trial;
  }
  auto lost = [&](double least, double most, int n) {
    RunningSum s;
    std::uniform_real_distribution<double> w(least, most);
    for (int i = 0; i < n; ++i) s = plus(s, i == 0 ? least : i == 1 ? most : w(gen));
    return s.err;
  };
  const double n = 0x1p13 - 1, ratio = 0x1p27 - 1;
  EXPECT_TRUE(low_sums_exact(n, 1, ratio));
  EXPECT_FALSE(low_sums_exact(n, 1, ratio * 2));
  EXPECT_FALSE(low_sums_exact(n + 2, 1, ratio));
  for (int trial = 0; trial < 5; ++trial) EXPECT_EQ(lost(1, ratio, (int)n), 0) << trial;
  EXPECT_FALSE(low_sums_exact(n, 0x1p-200, 1));
  EXPECT_GT(lost(0x1p-200, 1, (int)n), 0);
}

}  // namespace
