// Normal, Student t, gamma and beta functions: stated values and edge cases.
#include <gtest/gtest.h>

#include <boost/math/distributions/non_central_t.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <boost/math/special_functions/beta.hpp>
#include <boost/math/special_functions/erf.hpp>
#include <cmath>

#include "frame/missing_values.h"
#include "numeric/gamma_beta.h"
#include "numeric/noncentral_t.h"
#include "numeric/normal.h"
#include "numeric/quadrature.h"
#include "numeric/tdist.h"
#include "support/test_host.h"

namespace {

const double STD = missing_std(), I = missing_pos_inf(), M = missing_neg_inf();
// Equality on doubles cannot do this job: a NaN differs even from itself, and 0.0 equals -0.0. The
// bit pattern tells one missing value from another and shows the sign of a zero.
uint64_t bits(double x) { return double_bits(x); }

TEST(Normal, StatedValues) {
  EXPECT_EQ(normal_cdf(0), 0.5);
  EXPECT_EQ(normal_cdf(-1500), 0.0);
  EXPECT_EQ(normal_cdf(1500), 1.0);
  EXPECT_NEAR(normal_cdf(-1.959963984540054), 0.025, 1e-16);
  EXPECT_NEAR(normal_quantile(0.975), 1.959963984540054, 1e-15);
  // The median comes back as negative zero; a plain comparison with 0 would accept either sign.
  EXPECT_EQ(bits(normal_quantile(0.5)), bits(-0.0));
  EXPECT_NEAR(normal_quantile(1e-20), -9.262340089798408, 1e-12);  // the Newton branch
  // Probabilities 0 and 1 give finite end points instead of infinities, and the two ends are not
  // mirror images of each other.
  EXPECT_EQ(normal_quantile(0), -37.64030867301702);
  EXPECT_EQ(normal_quantile(1), 7.941345326170997);
  EXPECT_TRUE(std::isnan(normal_cdf(STD)));
  EXPECT_TRUE(std::isnan(normal_quantile(STD)));
}

TEST(Normal, TailsMillsRatioAndErrorFunctions) {
  double lo, up, dens;
  ASSERT_EQ(log_normal_tails(-40, &lo, &up, &dens), 0);
  // ln Phi(-40) from the asymptotic series of the Mills ratio, by hand:
  // -800 - ln(40 sqrt(2 pi)) + ln(1 - 1/x^2 + 3/x^4 - 15/x^6 + 105/x^8), x^2 = 1600.
  const double w = 1.0 / 1600;
  // The correction to 1 is about -6.24e-4, so log1p keeps digits that forming the sum first would
  // lose. The first term left out, 945/x^10, is about 9e-14 and lies below the tolerance.
  EXPECT_NEAR(lo, -800 - std::log(40 * std::sqrt(2 * M_PI)) + std::log1p(-w + 3 * w * w - 15 * w * w * w + 105 * w * w * w * w),
              1e-12);
  // ln(1 - P) is about -P, and P here is near e^-804.6, below the smallest subnormal number. What
  // remains is zero with its negative sign.
  EXPECT_EQ(bits(up), bits(-0.0));
  // 0.9189385332046728 is ln sqrt(2 pi), so this is the log density -x^2/2 - ln sqrt(2 pi) at x =
  // -40.
  EXPECT_NEAR(dens, -800 - 0.9189385332046728, 1e-12);
  double r;
  ASSERT_EQ(mills_ratio(5, &r), 0);
  // The ratio is the upper tail over the density, and erfc(x / sqrt 2) / 2 is that tail without
  // the cancellation of 1 - Phi(x).
  EXPECT_NEAR(r, boost::math::erfc(5 / std::sqrt(2.0)) / 2 / (std::exp(-12.5) / std::sqrt(2 * M_PI)), 1e-15);
  ASSERT_EQ(mills_ratio(-11, &r), 0);
  // At -11 the upper tail is 1 to double precision, so the ratio is 1 over the density, e^(60.5 +
  // ln sqrt(2 pi)), about 4.7e26. A value of that size needs a relative check.
  EXPECT_NEAR(r / std::exp(60.5 + 0.9189385332046728), 1, 1e-14);
  EXPECT_NEAR(error_function(0.3), boost::math::erf(0.3), 1e-16);
  EXPECT_NEAR(error_function(-5), -1 + boost::math::erfc(5.0), 1e-16);
  EXPECT_NEAR(complementary_error_function(-1), boost::math::erfc(-1.0), 4e-16);
  EXPECT_NEAR(complementary_error_function(4.5) / boost::math::erfc(4.5), 1, 1e-14);
  auto Phi = [](double x) { return boost::math::erfc(-x / std::sqrt(2.0)) / 2; };
  // The arguments are the upper end, the lower end and the width, here 1.96 - (-1.96) = 3.92. The
  // caller supplies the width, so it must agree with the two ends.
  EXPECT_NEAR(normal_interval_probability(1.96, -1.96, 3.92), Phi(1.96) - Phi(-1.96), 1e-15);
  EXPECT_NEAR(normal_interval_probability(3, 2, 1), Phi(3) - Phi(2), 1e-16);
  // Width below 1e-4: the Taylor series about the lower end.
  EXPECT_NEAR(normal_interval_probability(0.50005, 0.5, 0.00005) / (Phi(0.50005) - Phi(0.5)), 1, 1e-11);
  // Inverse Gaussian with mean 1 and shape 2 at x = 1: Phi(0) + e^4 Phi(-2 sqrt 2).
  EXPECT_NEAR(inverse_gaussian_cdf(1, 2), 0.5 + std::exp(4.0) * boost::math::erfc(2.0) / 2, 1e-14);
  EXPECT_EQ(inverse_gaussian_cdf(0, 2), 0);
}

TEST(StudentT, StatedValues) {
  // The limit is location + scale * quantile: 5 + 2 * 2.2281388519649 = 9.4562777039298.
  EXPECT_NEAR(t_confidence_limit(0.975, 10, 5, 2), 9.4562777039298, 1e-9);
  EXPECT_NEAR(t_confidence_limit(0.975, I, 0, 1), 1.959963984540054, 1e-15);
  // Finite but huge degrees of freedom must give exactly the normal limit, not merely a close one.
  EXPECT_EQ(t_confidence_limit(0.975, 3e9, 0, 1), t_confidence_limit(0.975, I, 0, 1));
  EXPECT_EQ(t_confidence_limit(0.5, 10, 5, 2), 5);
  double p;
  // 2.2281388519649 is the 0.975 quantile to ten digits only (it is
  // 2.2281388519862744): its p-value is 0.0500000000018119.
  boost::math::students_t_distribution<double> d10(10);
  t_two_sided_p(&p, 2.2281388519649, 10);
  // Boost's complement gives the upper tail directly; 1 - cdf would carry a rounding error about
  // as large as the tolerance.
  EXPECT_NEAR(p, 2 * boost::math::cdf(boost::math::complement(d10, 2.2281388519649)), 1e-16);
  EXPECT_NEAR(p, 0.05, 2e-12);
  t_two_sided_p(&p, boost::math::quantile(d10, 0.975), 10);
  EXPECT_NEAR(p, 0.05, 1e-16);
  t_two_sided_p(&p, 1.959963984540054, I);
  EXPECT_NEAR(p, 0.05, 1e-15);
  t_two_sided_p(&p, 0, 10);
  EXPECT_EQ(p, 1);
  // The sign of t must not matter, because the p-value covers both tails.
  t_two_sided_p(&p, -boost::math::quantile(d10, 0.975), 10);
  EXPECT_NEAR(p, 0.05, 1e-16);
}

TEST(StudentT, PValuesBelowTheNormalNumbersKeepTheDigitsTheyHave) {
  // Two-sided p-values and normal tails from 2^-1022 down to the smallest
  // subnormal number: formed once at their own scale, never 0 where they
  // are a number, and 0 only past 4.9e-324.  References from R's pt and
  // pnorm (the first and last), the others from the tails' series in 40
  // digits; a subnormal number keeps 2^-1074 of absolute precision.
  struct Case {
    double t, df, p;
  } cases[] = {
      {38.0, 2996, 3.0703045612376256e-258},   // a normal number
      {42.85, 2996, 2.4803750791141361e-313},  // below the normal numbers
      {38.5, 200000, 3.9525251667299724e-323}, // the normal series' branch, 8 units of 2^-1074
      {38.0, I, 5.770856720137568e-316},       // 2 Phi(-38)
      {45.0, 2996, 0.0},                       // about 1e-345: no number
  };
  for (const Case &c : cases) {
    // A p-value cannot be -1, so a call that wrote nothing would fail the comparison below.
    double p = -1;
    t_two_sided_p(&p, c.t, c.df);
    SCOPED_TRACE(std::to_string(c.t) + " " + std::to_string(c.df));
    // Relative precision runs out among the subnormal numbers. For 3.95e-323, which is 8 units of
    // 2^-1074, 1e-9 of the value rounds to 0, so the second term takes over and allows a
    // difference of one unit.
    EXPECT_NEAR(p, c.p, std::max(1e-9 * c.p, 0x1p-1074 * 1.01));
    if (c.p > 0) EXPECT_GT(p, 0);
  }
  // Either side of 37.6403, where exp(-x^2 / 2) leaves the normal numbers
  // and the tail is formed at 2^64 (40 digits: 4.7684226596862871e-310 and
  // 4.5921509972149169e-310).
  EXPECT_NEAR(2 * normal_cdf(-37.64), 4.7684226596862871e-310, 1e-9 * 4.8e-310);
  EXPECT_NEAR(2 * normal_cdf(-37.641), 4.5921509972149169e-310, 1e-9 * 4.6e-310);
}

TEST(StudentT, MissingValuesOnBothSides) {
  struct Limit { double p, df, loc, scale; uint64_t expect; const char *what; } limits[] = {
      {0, 10, 5, 2, bits(M), "p=0"}, {1, 10, 5, 2, bits(I), "p=1"}, {0, 10, STD, 2, bits(STD), "p=0 loc=."},
      {1, 10, STD, 2, bits(STD), "p=1 loc=."}, {0.9, 0, 5, 2, bits(STD), "df=0"}, {0.9, -1, 5, 2, bits(STD), "df=-1"},
      {0.9, M, 5, 2, bits(STD), "df=.M"}, {1.5, 10, 5, 2, bits(STD), "p=1.5"}, {0.9, 10, 5, I, bits(STD), "scale=.I"},
      {0.9, 10, 5, M, bits(STD), "scale=.M"}, {0.9, 10, I, 1, bits(STD), "loc=.I"},
      {STD, 10, 5, 2, bits(STD), "p=."}, {I, 10, 5, 2, bits(STD), "p=.I"}, {0.9, missing_value('A'), 5, 2, bits(STD), "df=.A"},
      {0.9, HUGE_VAL, 5, 2, bits(STD), "df=inf"}};
  for (const Limit &c : limits) EXPECT_EQ(bits(t_confidence_limit(c.p, c.df, c.loc, c.scale)), c.expect) << c.what;
  // Either infinite code for t gives a p-value of 0, but only with valid degrees of freedom: the
  // last row has t = .I with df = .M and yields missing.
  struct P { double t, df; uint64_t expect; const char *what; } ps[] = {
      {I, 10, bits(0.0), "t=.I"}, {M, 10, bits(0.0), "t=.M"}, {2, M, bits(STD), "df=.M"}, {2, STD, bits(STD), "df=."},
      {STD, 10, bits(STD), "t=."}, {2, -1, bits(STD), "df<0"}, {2, 0, bits(STD), "df=0"}, {I, M, bits(STD), "t=.I df=.M"}};
  for (const P &c : ps) {
    // The starting value 123 shows that the function also writes its result when the input is
    // invalid.
    double r = 123;
    t_two_sided_p(&r, c.t, c.df);
    EXPECT_EQ(bits(r), c.expect) << c.what;
  }
}

TEST(StudentT, QuantileBranches) {
  // The value 9 marks the output as untouched. Unlike t_two_sided_p, the quantile reports bad
  // input through its status and leaves the output alone.
  double t = 9;
  EXPECT_EQ(student_t_quantile(0, 5, &t), 1);
  EXPECT_EQ(student_t_quantile(1, 5, &t), 1);
  EXPECT_EQ(student_t_quantile(0.3, 0, &t), 1);
  EXPECT_EQ(t, 9);  // nothing written
  // Centre series (df >= 1) and inverse beta (df < 1) near the median.
  boost::math::students_t_distribution<double> d5(5), dh(0.5);
  ASSERT_EQ(student_t_quantile(0.5004, 5, &t), 0);
  EXPECT_NEAR(t / boost::math::quantile(d5, 0.5004), 1, 1e-13);
  // The inverse beta path for df below 1 is held to 1e-9 here, against 1e-13 for the centre
  // series.
  ASSERT_EQ(student_t_quantile(0.5004, 0.5, &t), 0);
  EXPECT_NEAR(t / boost::math::quantile(dh, 0.5004), 1, 1e-9);
  double a, b;
  ASSERT_EQ(noncentral_t_quantile(0.9, 10, 0, &a), 0);
  ASSERT_EQ(student_t_quantile(0.9, 10, &b), 0);
  // With noncentrality 0 the result must match the central quantile bit for bit, so callers can
  // use either function without a jump.
  EXPECT_EQ(bits(a), bits(b));
}

TEST(GammaBeta, StatedValues) {
  EXPECT_EQ(log_gamma(1), 0);
  EXPECT_EQ(log_gamma(2), 0);
  EXPECT_NEAR(log_gamma(0.5), 0.5723649429247001, 1e-16);
  // Arguments at or below 0 give the ordinary number -99, not a NaN. It would pass unnoticed
  // through later arithmetic, so callers have to test for it; log_beta signals with +99 instead.
  EXPECT_EQ(log_gamma(0), -99.0);
  EXPECT_EQ(log_gamma(-3), -99.0);
  EXPECT_NEAR(log_gamma(15), 25.19122118273868, 4e-15);
  // B(1/2, 1/2) = Gamma(1/2)^2 / Gamma(1) = pi.
  EXPECT_NEAR(log_beta(0.5, 0.5), std::log(M_PI), 1e-15);
  EXPECT_NEAR(log_beta(20, 0.5), std::log(boost::math::beta(20.0, 0.5)), 1e-14);
  EXPECT_EQ(log_beta(0, 1), 99.0);
  EXPECT_NEAR(log_one_plus(0.03), std::log(1.03), 2.3e-16);
  EXPECT_EQ(log_one_plus(0.04), std::log(1.04));
  double v, d;
  ASSERT_EQ(beta_cdf(0.3, 2, 3, &v, &d), 0);
  // By hand, I_0.3(2, 3) is the chance of at least 2 successes in 4 trials: 0.2646 + 0.0756 +
  // 0.0081 = 0.3483. The density is 12 * 0.3 * 0.7^2 = 1.764.
  EXPECT_NEAR(v, 0.3483, 1e-14);
  EXPECT_NEAR(d, 1.764, 1e-14);
  ASSERT_EQ(beta_cdf(0.5, 0.5, 0.5, &v, &d), 0);
  EXPECT_NEAR(v, 0.5, 1e-15);
  EXPECT_NEAR(d, 2 / M_PI, 1e-15);
  ASSERT_EQ(beta_cdf(0.2, 1, 1, &v, &d), 0);
  EXPECT_NEAR(v, 0.2, 1e-15);
  // There are two kinds of failure. An x outside [0, 1] returns -1 and writes -1 and 0 to the
  // outputs, while the oversized parameter below returns 1 and leaves v as it was.
  EXPECT_EQ(beta_cdf(1.5, 2, 3, &v, &d), -1);
  EXPECT_EQ(v, -1);
  EXPECT_EQ(d, 0);
  v = 7;
  EXPECT_EQ(beta_cdf(0.5, 3e9, 2, &v, &d), 1);
  EXPECT_EQ(v, 7);
  ASSERT_EQ(beta_cdf(0.01, 3000, 3000, &v, &d), 0);  // far below the mean: underflow
  EXPECT_EQ(v, 0);
  EXPECT_EQ(d, 0);
  ASSERT_EQ(beta_cdf(0, 2, 3, &v, &d), 0);
  EXPECT_EQ(v, 0);
  ASSERT_EQ(beta_cdf(1, 2, 3, &v, &d), 0);
  EXPECT_EQ(v, 1);
  double x;
  ASSERT_EQ(beta_quantile(0.3483, 2, 3, &x), 0);
  EXPECT_NEAR(x, 0.3, 1e-8);
  ASSERT_EQ(beta_quantile(0.9, 2, 3, &x), 0);
  EXPECT_NEAR(x, boost::math::ibeta_inv(2.0, 3.0, 0.9), 1e-12);
  ASSERT_EQ(beta_quantile(0, 2, 3, &x), 0);
  EXPECT_EQ(x, 0);
  ASSERT_EQ(beta_quantile(1, 2, 3, &x), 0);
  EXPECT_EQ(x, 1);
  double g;
  ASSERT_EQ(log_multivariate_gamma(3.5, 3, &g), 0);
  // ln Gamma_p(a) is p(p - 1)/4 * ln pi plus the sum of ln Gamma(a - j/2) for j = 0 to p - 1. For
  // p = 3 the factor is 3/2, and for p = 4 it is 3.
  EXPECT_NEAR(g, 3 * std::log(M_PI) / 2 + std::lgamma(3.5) + std::lgamma(3.0) + std::lgamma(2.5), 1e-14);
  ASSERT_EQ(log_multivariate_gamma(5, 4, &g), 0);
  EXPECT_NEAR(g, 3 * std::log(M_PI) + std::lgamma(5) + std::lgamma(4.5) + std::lgamma(4) + std::lgamma(3.5), 1e-13);
  // The function needs a > (p - 1)/2. With a = 1 and p = 3 the last term would be Gamma(0), so the
  // call fails and writes the missing value.
  EXPECT_EQ(log_multivariate_gamma(1, 3, &g), 1);
  EXPECT_EQ(bits(g), bits(STD));
}

class NoncentralT : public orv_test::HostTest {};

TEST_F(NoncentralT, DistributionFunctionAgainstReference) {
  double v;
  for (double df : {0.7, 3.0, 10.0, 50.0})
    for (double delta : {-2.0, 1.0, 3.0}) {
      ASSERT_EQ(noncentral_t_cdf(0, df, delta, &v), 0);
      // T is at most 0 exactly when its normal numerator is, so F(0) = Phi(-delta) whatever the
      // degrees of freedom.
      EXPECT_EQ(v, normal_cdf(-delta));
    }
  double central;
  ASSERT_EQ(noncentral_t_cdf(1.7, 10, 0, &v), 0);
  t_two_sided_p(&central, 1.7, 10);
  // The p-value is the upper tail itself: 2 (1 - F) to its rounding.
  EXPECT_NEAR(central, 2 * (1 - v), 4e-16);
  struct Case { double t, df, delta; } cases[] = {
      {2, 10, 1}, {-0.5, 10, -1}, {3, 5, 2.5}, {2, 10, 25}, {-1, 10, 1}, {1.5, 30, -2}, {40, 10, 25}};
  double worst = 0;
  for (const Case &c : cases) {
    ASSERT_EQ(noncentral_t_cdf(c.t, c.df, c.delta, &v), 0) << c.t << " " << c.delta;
    double ref = boost::math::cdf(boost::math::non_central_t_distribution<double>(c.df, c.delta), c.t);
    worst = std::max(worst, std::fabs(v - ref));
  }
  EXPECT_LT(worst, 1e-9);
  // This combination is refused with status 1, and the output is set to missing rather than left
  // at its last value.
  EXPECT_EQ(noncentral_t_cdf(2, 0.4, 25, &v), 1);
  EXPECT_EQ(bits(v), bits(STD));
}

TEST_F(NoncentralT, QuantileAndQuadrature) {
  double t, F;
  ASSERT_EQ(noncentral_t_quantile(0.5, 20, 1, &t), 0);
  ASSERT_EQ(noncentral_t_cdf(t, 20, 1, &F), 0);
  // The quantile is checked by a round trip through the distribution function, so the tolerance
  // applies to the probability and not to t.
  EXPECT_NEAR(F, 0.5, 5e-7);
  ASSERT_EQ(noncentral_t_quantile(0.05, 8, -1.5, &t), 0);
  ASSERT_EQ(noncentral_t_cdf(t, 8, -1.5, &F), 0);
  EXPECT_NEAR(F, 0.05, 1e-7);
  QuadratureRequest q{};
  // A lambda without captures converts to a plain function pointer. The integrand writes its value
  // through the pointer and returns 0 for success.
  q.integrand = [](double x, void *, double *value, double) -> int32_t {
    *value = std::exp(-x);
    return 0;
  };
  q.tolerance = 2e-15;
  q.mode = QUAD_MODE_HALF_LINE;
  q.lower = 0;
  q.start = 1;
  q.step = 1;
  q.max_halvings = 8;
  q.test_kind = 1;
  double r;
  ASSERT_EQ(grid_quadrature(&q, &r), 0);
  EXPECT_NEAR(r, 1, 5e-8);
  // Mode 3 on [0, 2) and mode 1 on the whole line.
  QuadratureRequest b{};
  b.integrand = [](double x, void *, double *value, double) -> int32_t {
    *value = x * x;
    return 0;
  };
  b.tolerance = 1e-12;
  b.mode = QUAD_MODE_INTERVAL;
  b.lower = 0;
  b.upper = 2;
  b.start = 1;
  b.step = 0.5;
  b.max_halvings = 12;
  ASSERT_EQ(grid_quadrature(&b, &r), 0);
  // The exact integral is 2^3 / 3. The error allowed here is far wider than the tolerance
  // requested of the routine.
  EXPECT_NEAR(r, 8.0 / 3, 1e-5);
  QuadratureRequest g{};
  g.integrand = [](double x, void *, double *value, double) -> int32_t {
    *value = std::exp(-x * x / 2);
    return 0;
  };
  g.tolerance = 1e-14;
  g.mode = QUAD_MODE_LINE;
  g.start = 0.3;
  g.step = 0.5;
  g.max_halvings = 6;
  ASSERT_EQ(grid_quadrature(&g, &r), 0);
  EXPECT_NEAR(r, std::sqrt(2 * M_PI), 1e-7);
  // A failing integrand fails the integral.
  QuadratureRequest f = g;
  // Only the integrand differs from the request that has just succeeded, so the status 1 must come
  // from its nonzero return.
  f.integrand = [](double, void *, double *, double) -> int32_t { return 1; };
  EXPECT_EQ(grid_quadrature(&f, &r), 1);
}

}  // namespace
