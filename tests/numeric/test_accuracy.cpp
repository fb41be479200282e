// Accuracy of the distribution functions and quantiles against Boost.Math,
// used here only as an independent reference.
#include <gtest/gtest.h>

#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <boost/math/special_functions/beta.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "frame/missing_values.h"
#include "numeric/gamma_beta.h"
#include "numeric/normal.h"
#include "numeric/tdist.h"

namespace {

using boost::math::normal_distribution;
using boost::math::students_t_distribution;

double rel(double got, double want) {
  if (want == 0) return std::fabs(got);
  return std::fabs(got - want) / std::fabs(want);
}

struct Worst {
  double err = 0, at_p = 0, at_df = 0;
  void add(double e, double p, double df) {
    if (e > err) {
      err = e;
      at_p = p;
      at_df = df;
    }
  }
};

std::vector<double> probabilities() {
  std::vector<double> ps;
  for (double e = -12; e <= -1; e += 0.5) ps.push_back(std::pow(10.0, e));
  for (double p : {0.2, 0.25, 0.3, 0.4, 0.45, 0.499, 0.4995, 0.5, 0.5004, 0.501, 0.55, 0.6, 0.7, 0.75, 0.8, 0.9, 0.95,
                   0.975, 0.99, 0.995, 0.999})
    ps.push_back(p);
  for (double e = -4; e >= -12; e -= 0.5) ps.push_back(1 - std::pow(10.0, e));
  return ps;
}

std::vector<double> dfs() {
  return {1, 1.5, 2, 3, 4, 5, 7, 10, 15, 20, 30, 50, 100, 300, 1000, 1e4, 1e5, 1e6, 1e7, 1e8, 1.5e8, 1e9, 2.1e9};
}

TEST(Accuracy, StudentTQuantileAndLimits) {
  Worst wq;
  for (double df : dfs()) {
    students_t_distribution<double> d(df);
    for (double p : probabilities()) {
      if (p == 0.5) continue;
      double want = boost::math::quantile(d, p);
      double got = t_confidence_limit(p, df, 0.0, 1.0);
      ASSERT_FALSE(is_special_value(got)) << p << " " << df;
      wq.add(rel(got, want), p, df);
    }
  }
  // Infinitely many degrees of freedom: the normal quantile.
  normal_distribution<double> n;
  for (double p : probabilities()) {
    if (p == 0.5) continue;
    double want = boost::math::quantile(n, p);
    wq.add(rel(t_confidence_limit(p, missing_pos_inf(), 0.0, 1.0), want), p, INFINITY);
    wq.add(rel(t_confidence_limit(p, 3e9, 0.0, 1.0), want), p, 3e9);
  }
  std::printf("t quantile worst %.3g at p=%.17g df=%g\n", wq.err, wq.at_p, wq.at_df);
  // Measured 1.2e-12 (p = 0.4995, df = 1): the centre series; from 1e5 DF the
  // normal quantile's series, whose error is the normal quantile's (the
  // inverse beta lost up to 1e-9 there, and failed near the centre from 1e8).
  EXPECT_LT(wq.err, 2e-12);
  // Limits: location + scale x quantile.
  students_t_distribution<double> d12(12);
  EXPECT_NEAR(t_confidence_limit(0.025, 12, 100, 4) / (100 + 4 * boost::math::quantile(d12, 0.025)), 1, 1e-15);
}

TEST(Accuracy, StudentTCdf) {
  Worst w, wa;
  for (double df : dfs()) {
    students_t_distribution<double> d(df);
    for (double p : probabilities()) {
      if (p >= 0.5) continue;
      double t = boost::math::quantile(d, p);
      double want = 2 * p;
      double got;
      t_two_sided_p(&got, t, df);
      wa.add(std::fabs(got - want), p, df);
      if (p >= 1e-3) w.add(rel(got, want), p, df);
    }
  }
  normal_distribution<double> n;
  for (double p : probabilities()) {
    if (p >= 0.5) continue;
    double z = boost::math::quantile(n, p), got;
    t_two_sided_p(&got, z, missing_pos_inf());
    wa.add(std::fabs(got - 2 * p), p, INFINITY);
    if (p >= 1e-3) w.add(rel(got, 2 * p), p, INFINITY);
  }
  std::printf("t two-sided p worst %.3g at p=%.17g df=%g; absolute %.3g at p=%.3g df=%g\n", w.err, w.at_p, w.at_df,
              wa.err, wa.at_p, wa.at_df);
  // The value is the upper tail itself, not 2 (1 - F): small p-values keep
  // their relative precision.
  EXPECT_LT(w.err, 1e-13);   // measured 2.3e-14 (p = 0.01, df = 50)
  EXPECT_LT(wa.err, 1e-14);  // measured 1.4e-15 (p = 0.03, df = 100)
  // Far in the tails, down to 1e-300: relative precision.
  Worst wt;
  for (double df : dfs()) {
    if (df > 1e7) continue;
    students_t_distribution<double> d(df);
    for (double t : {3.0, 10.0, 30.0, 100.0, 1e3, 1e5, 1e8}) {
      const double want = 2 * boost::math::cdf(boost::math::complement(d, t));
      if (!(want > 1e-300)) continue;
      double got;
      t_two_sided_p(&got, -t, df);
      wt.add(rel(got, want), want, df);
    }
  }
  for (double z : {5.0, 10.0, 20.0, 37.0}) {
    const double want = 2 * boost::math::cdf(boost::math::complement(n, z));
    double got;
    t_two_sided_p(&got, z, missing_pos_inf());
    wt.add(rel(got, want), want, INFINITY);
    t_two_sided_p(&got, z, 3e9);
    wt.add(rel(got, want), want, 3e9);
  }
  std::printf("t two-sided p in the tails worst %.3g at p=%.3g df=%g\n", wt.err, wt.at_p, wt.at_df);
  EXPECT_LT(wt.err, 1e-12);  // measured 3.6e-13 (p = 2e-189, df = 1e4); 2 (1 - F) gave 0 below 1e-16
}

TEST(Accuracy, Normal) {
  normal_distribution<double> n;
  Worst wq, wc;
  for (double p : probabilities()) {
    double want = boost::math::quantile(n, p);
    if (p != 0.5) wq.add(rel(normal_quantile(p), want), p, 0);
    else EXPECT_EQ(normal_quantile(p), 0.0);
  }
  for (double x = -37; x <= 8; x += 0.03125) wc.add(rel(normal_cdf(x), boost::math::cdf(n, x)), x, 0);
  std::printf("normal quantile worst %.3g at p=%.17g; cdf worst %.3g at x=%g\n", wq.err, wq.at_p, wc.err, wc.at_p);
  EXPECT_LT(wq.err, 2e-13);  // measured 1.2e-13 at p = 0.4995 (2e-16 absolute near the centre)
  EXPECT_LT(wc.err, 5e-13);  // measured 3.0e-13 at x = -36 (the exponential's error grows with x^2)
}

TEST(Accuracy, GammaBeta) {
  Worst wg, wb, wi, wiq;
  for (double x = 0.01; x < 200; x *= 1.07) {
    double want = boost::math::lgamma(x);
    wg.add(std::fabs(log_gamma(x) - want) / std::max(1.0, std::fabs(want)), x, 0);
  }
  for (double a : {0.5, 1.0, 2.5, 7.0, 30.0, 200.0, 5e3, 1e6})
    for (double b : {0.5, 1.0, 3.0, 20.0, 1e3}) {
      double want = std::log(boost::math::beta(a, b));
      wb.add(std::fabs(log_beta(a, b) - want) / std::max(1.0, std::fabs(want)), a, b);
      for (double x : {1e-6, 0.01, 0.1, 0.3, 0.5, 0.7, 0.9, 0.99}) {
        double v, d;
        if (beta_cdf(x, a, b, &v, &d) != 0) continue;
        double ref;
        try {
          ref = boost::math::ibeta(a, b, x);
        } catch (...) {
          continue;
        }
        if (ref < 1e-300) continue;
        wi.add(rel(v, ref), x, a);
      }
      for (double p : {1e-10, 1e-4, 0.05, 0.3, 0.5, 0.8, 0.999}) {
        double x;
        if (beta_quantile(p, a, b, &x) != 0) continue;
        try {
          wiq.add(rel(x, boost::math::ibeta_inv(a, b, p)), p, a);
        } catch (...) {
        }
      }
    }
  std::printf("log_gamma %.3g at %g; log_beta %.3g at %g,%g; beta_cdf %.3g at x=%g a=%g; beta_quantile %.3g at p=%g a=%g\n",
              wg.err, wg.at_p, wb.err, wb.at_p, wb.at_df, wi.err, wi.at_p, wi.at_df, wiq.err, wiq.at_p, wiq.at_df);
  EXPECT_LT(wg.err, 1e-15);   // measured 3.7e-16
  EXPECT_LT(wb.err, 1e-15);   // measured 3.0e-16
  EXPECT_LT(wi.err, 1e-12);   // measured 5.7e-13 (x = 0.7, a = 5000)
  EXPECT_LT(wiq.err, 1e-13);  // measured 3.0e-14
}

}  // namespace
