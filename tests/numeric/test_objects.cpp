// Distribution objects, the generic quantile solver, the normal mixture and
// the streaming quantile sketch.
#include <gtest/gtest.h>

#include <boost/math/distributions/beta.hpp>
#include <boost/math/distributions/gamma.hpp>
#include <boost/math/distributions/non_central_t.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <cmath>
#include <random>
#include <vector>

#include "frame/missing_values.h"
#include "numeric/beta_object.h"
#include "numeric/gamma_object.h"
#include "numeric/noncentral_t_object.h"
#include "numeric/normal_mixture.h"
#include "numeric/quantile_sketch.h"
#include "numeric/quantile_solver.h"
#include "support/test_host.h"

namespace {

// Drives the numeric code that works on request structures: a caller zero-fills one, sets flags
// and inputs, calls the evaluator, and reads results from the same structure. Beta, gamma,
// noncentral t and normal mixture objects are compared with Boost, mostly on log tails, where an
// absolute error is a relative error of the probability. The quantile solver is run with small
// callbacks defined here that read and write its request. The sketch tests manage raw buffers that
// must be initialised before values are added, merged or queried.
class Objects : public orv_test::HostTest {};

TEST_F(Objects, BetaLogTailsDensityAndQuantiles) {
  struct Case { double x, a, b; } cases[] = {{0.3, 2, 3}, {1e-5, 0.5, 4}, {0.999, 30, 2}, {0.5, 400, 300}, {0.02, 0.05, 2}};
  for (const Case &c : cases) {
    BetaDistribution o{};
    // The flags decide which fields are inputs: here x is given and the log tails and density come
    // back, while the quantile requests below read p or q and write x.
    o.flags = BETA_REQ_CDF;
    o.x = c.x, o.a = c.a, o.b = c.b;
    ASSERT_EQ(evaluate_beta(&o), 0) << c.x;
    boost::math::beta_distribution<double> d(c.a, c.b);
    EXPECT_NEAR(o.log_lower, std::log(boost::math::cdf(d, c.x)), 1e-12) << c.x;
    EXPECT_NEAR(o.log_upper, std::log(boost::math::cdf(boost::math::complement(d, c.x))), 1e-12) << c.x;
    EXPECT_NEAR(o.log_density, std::log(boost::math::pdf(d, c.x)), 1e-12) << c.x;
  }
  // A far tail that a plain probability would lose: I_x(50, 50) at 0.01.
  BetaDistribution far{};
  // The flags stay 0 from the braces, and the evaluation still fills in the lower tail.
  far.x = 0.01, far.a = 50, far.b = 50;
  ASSERT_EQ(evaluate_beta(&far), 0);
  EXPECT_NEAR(far.log_lower, std::log(boost::math::cdf(boost::math::beta_distribution<double>(50, 50), 0.01)), 1e-10);
  for (double p : {1e-6, 0.2, 0.9}) {
    BetaDistribution o{};
    o.flags = BETA_REQ_QUANTILE_P;
    o.a = 2.5, o.b = 7, o.p = p;
    ASSERT_EQ(evaluate_beta(&o), 0);
    EXPECT_NEAR(o.x / boost::math::quantile(boost::math::beta_distribution<double>(2.5, 7), p), 1, 1e-12);
    BetaDistribution fb = o;
    // The fallback starts from a copy that already holds the answer, so x is overwritten;
    // otherwise a fallback that did nothing would pass.
    fb.x = 0.5;
    ASSERT_EQ(beta_quantile_fallback(&fb), 0);
    EXPECT_NEAR(fb.x / o.x, 1, 1e-9);
  }
  BetaDistribution q{};
  q.flags = BETA_REQ_QUANTILE_Q;
  q.a = 3, q.b = 3, q.q = 0;
  ASSERT_EQ(evaluate_beta(&q), 0);
  // An upper tail of 0 puts the quantile at the top of the support, x = 1.
  EXPECT_EQ(q.x, 1);
  BetaDistribution bad{};
  bad.a = -1, bad.b = 2, bad.x = 0.5;
  EXPECT_EQ(evaluate_beta(&bad), 1);
  double r;
  EXPECT_EQ(log_beta_density(1, 3, 1, &r), 0);
  // The beta(3, 1) density is 3x^2, which is 3 at the end point x = 1.
  EXPECT_EQ(r, std::log(3.0));
  EXPECT_EQ(log_beta_density(0, 2, 2, &r), 0);
  // The beta(2, 2) density is 0 at x = 0 and has no finite logarithm. That counts as a valid call
  // with a missing result, unlike x = 1.5 below, which fails.
  EXPECT_EQ(double_bits(r), MISSING_STD_BITS);
  EXPECT_EQ(log_beta_density(1.5, 2, 2, &r), 1);
}

TEST_F(Objects, IncompleteGammaAndGammaObject) {
  double worst = 0;
  for (double a : {0.3, 1.0, 2.5, 17.0, 300.0})
    for (double x : {0.01, 0.5, 2.0, 10.0, 40.0, 500.0}) {
      double lo, up, d;
      // Here x comes before the shape a, the reverse of Boost's order. Both are doubles, so the
      // compiler would not notice a swap.
      ASSERT_EQ(incomplete_gamma(x, a, &lo, &up, &d), 0) << a << " " << x;
      double P = boost::math::gamma_p(a, x), Q = boost::math::gamma_q(a, x);
      worst = std::max(worst, std::fabs(lo - P));
      worst = std::max(worst, std::fabs(up - Q));
      // The tolerance is absolute for densities up to 1 and relative above that.
      EXPECT_NEAR(d, boost::math::gamma_p_derivative(a, x), 1e-12 * std::max(1.0, d)) << a << " " << x;
    }
  EXPECT_LT(worst, 1e-13);
  double lo, up, d;
  EXPECT_EQ(incomplete_gamma(-1, 2, &lo, &up, &d), 1);
  // On invalid input the lower tail holds the marker -2, which cannot be a probability.
  EXPECT_EQ(lo, -2);
  EXPECT_EQ(incomplete_gamma(0, 1, &lo, &up, &d), 0);
  EXPECT_EQ(d, 1);
  for (double x : {0.5, 3.0, 60.0, 900.0}) {
    GammaDistribution g{};
    g.flags = GAMMA_REQ_TAILS;
    g.a = 3, g.x = x;
    ASSERT_EQ(evaluate_gamma(&g), 0) << x;
    // The reference is taken in long double because at x = 900 the upper tail is e^-900 * (1 + 900
    // + 405000), whose logarithm is about -887.1. As a double it would be 0 and its logarithm
    // infinite.
    EXPECT_NEAR(g.log_upper, (double)std::log(boost::math::gamma_q(3.0L, (long double)x)), 1e-10) << x;
    EXPECT_NEAR(g.log_lower, (double)std::log(boost::math::gamma_p(3.0L, (long double)x)), 1e-10) << x;
  }
  // Both ways of finding the quantile must arrive at the same reference value.
  for (int flag : {GAMMA_REQ_QUANTILE_SEARCH, GAMMA_REQ_QUANTILE_SOLVER}) {
    GammaDistribution g{};
    g.flags = flag;
    g.a = 4.5, g.p = 0.9;
    ASSERT_EQ(evaluate_gamma(&g), 0) << flag;
    EXPECT_NEAR(g.x / boost::math::quantile(boost::math::gamma_distribution<double>(4.5), 0.9), 1, 1e-7) << flag;
  }
  GammaDistribution bad{};
  bad.flags = 16;
  EXPECT_EQ(evaluate_gamma(&bad), 1);
}

TEST_F(Objects, NoncentralTObject) {
  struct Case { double t, df, delta; } cases[] = {{1.5, 10, 0}, {-2, 4, 0}, {2, 10, 1}, {-1, 12, 0.5}, {6, 20, 3}};
  for (const Case &c : cases) {
    NoncentralTDistribution o{};
    o.flags = NCT_REQ_CDF;
    o.t = c.t, o.df = c.df, o.noncentrality = c.delta;
    ASSERT_EQ(evaluate_noncentral_t(&o), 0) << c.t << " " << c.delta;
    boost::math::non_central_t_distribution<double> d(c.df, c.delta);
    EXPECT_NEAR(o.log_lower, std::log(boost::math::cdf(d, c.t)), 1e-9) << c.t << " " << c.delta;
    EXPECT_NEAR(o.log_upper, std::log(boost::math::cdf(boost::math::complement(d, c.t))), 1e-9) << c.t;
    // The central case goes through the beta object: f(t) = g(x) |t| / (df (1 + t^2/df)^2).
    EXPECT_NEAR(o.log_density, std::log(boost::math::pdf(d, c.t)), 1e-9) << c.t << " " << c.delta;
    double ld;
    // The free function has to agree with the same reference as the object's log_density, for
    // central and noncentral cases alike.
    ASSERT_EQ(noncentral_t_log_density(c.t, c.df, c.delta, &ld), 0);
    EXPECT_NEAR(ld, std::log(boost::math::pdf(d, c.t)), 1e-9) << c.t << " " << c.delta;
  }
  double ld;
  // At t = 0 the density is finite and positive although ln |t| has no value there, so the point
  // gets its own check.
  ASSERT_EQ(noncentral_t_log_density(0, 10, 1, &ld), 0);
  EXPECT_NEAR(ld, std::log(boost::math::pdf(boost::math::non_central_t_distribution<double>(10, 1), 0.0)), 1e-13);
  for (int flag : {NCT_REQ_QUANTILE_SEARCH, NCT_REQ_QUANTILE_SOLVER}) {
    NoncentralTDistribution o{};
    o.flags = flag;
    o.df = 15, o.noncentrality = 1.2, o.p = 0.8;
    ASSERT_EQ(evaluate_noncentral_t(&o), 0) << flag;
    EXPECT_NEAR(o.t, boost::math::quantile(boost::math::non_central_t_distribution<double>(15, 1.2), 0.8), 1e-6) << flag;
  }
  NoncentralTDistribution m{};
  m.flags = NCT_REQ_CDF;
  m.t = 1, m.df = 5, m.noncentrality = 2;
  ASSERT_EQ(evaluate_noncentral_t(&m), 0);
  // The mean is filled in by a distribution function request too. For df = 5 and delta = 2 it is 2
  // * sqrt(2.5) * Gamma(2) / Gamma(2.5), about 2.379.
  EXPECT_NEAR(m.mean, boost::math::mean(boost::math::non_central_t_distribution<double>(5, 2)), 1e-12);
  NoncentralTDistribution bad{};
  bad.flags = 0;
  EXPECT_EQ(evaluate_noncentral_t(&bad), 1);
}

// A logistic distribution for the generic solver: F(x) = 1 / (1 + e^-x).
int32_t logistic_eval(QuantileSolverRequest *r) {
  // This is ln F(x); log1p keeps its digits when x is large and e^-x is tiny next to 1.
  double lf = -std::log1p(std::exp(-r->x));
  // The value must be on the target's own scale: a probability for SOLVER_TARGET_P, otherwise its
  // logarithm.
  r->value = r->target_kind == SOLVER_TARGET_P ? std::exp(lf) : lf;
  // For the logistic distribution ln(F / (1 - F)) is x itself, so no rounding enters. At x = ln 4,
  // F = 0.8 and the odds are 4.
  r->value_log_odds = r->x;
  return 0;
}
// Supplies the solver's first point and the factors for moving outward and inward from it.
int32_t logistic_start(QuantileSolverRequest *r) {
  r->start = 1;
  r->growth = 2;
  r->shrink = 0.5;
  return 0;
}
// Never reaches the target.
int32_t flat_eval(QuantileSolverRequest *r) {
  // The value stays at 0.1 for every x, so a target of 0.8 can be neither met nor bracketed.
  r->value = 0.1;
  r->value_log_odds = std::log(0.1 / 0.9);
  return 0;
}

TEST(QuantileSolver, SolvesBracketsAndFails) {
  QuantileSolverRequest r{};
  double p = 0.8;
  r.target_kind = SOLVER_TARGET_P;
  r.step_method = SOLVER_SECANT_X;
  r.relative_tolerance = 1e-12;
  r.log_odds_tolerance = 1e-13;
  // The request holds a pointer to the target, not a copy, so the variable must stay alive through
  // each solve.
  r.target = &p;
  r.smallest = -1e300;
  r.evaluate = logistic_eval;
  r.start_point = logistic_start;
  ASSERT_EQ(solve_quantile(&r), 0);
  // The exact quantile is ln(0.8 / 0.2) = ln 4.
  EXPECT_NEAR(r.x, std::log(4.0), 1e-10);
  double half = 0.5;
  r.target = &half;
  ASSERT_EQ(solve_quantile(&r), 0);
  EXPECT_EQ(r.x, 0);  // met at 0 without bracketing
  double missing = missing_std();
  r.target = &missing;
  EXPECT_EQ(solve_quantile(&r), 1);
  EXPECT_EQ(r.status, SOLVER_STATUS_INVALID);
  r.target = &p;
  r.step_method = SOLVER_SECANT_LOG_X;
  r.smallest = 5;  // the start 1 lies below it
  EXPECT_EQ(solve_quantile(&r), 1);
  EXPECT_EQ(r.status, SOLVER_STATUS_INVALID);
  // The lower limit goes back below the start, so this failure comes from the flat function and
  // not from the limit tested just before.
  r.smallest = 1e-300;
  r.evaluate = flat_eval;
  EXPECT_EQ(solve_quantile(&r), 1);
  EXPECT_EQ(r.status, 1);
}

TEST(NormalMixture, TailsDensityAndQuantiles) {
  // Weights need not sum to 1: 3 and 1 act as 0.75 and 0.25, the factors used in the reference
  // sums below.
  std::vector<double> w = {3, 1}, mu = {2, -1}, sd = {0.5, 1};
  NormalMixture m{};
  m.n = 2, m.weights = w.data(), m.means = mu.data(), m.sds = sd.data();
  m.x = 0.3;
  ASSERT_EQ(evaluate_normal_mixture(&m), 0);
  boost::math::normal_distribution<double> a(2, 0.5), b(-1, 1);
  double F = 0.75 * boost::math::cdf(a, 0.3) + 0.25 * boost::math::cdf(b, 0.3);
  double f = 0.75 * boost::math::pdf(a, 0.3) + 0.25 * boost::math::pdf(b, 0.3);
  EXPECT_NEAR(m.log_lower, std::log(F), 1e-14);
  EXPECT_NEAR(m.log_upper, std::log(1 - F), 1e-14);
  EXPECT_NEAR(m.log_density, std::log(f), 1e-14);
  for (double p : {0.01, 0.3, 0.6, 0.999}) {
    // The quantile request sorts the caller's arrays in place, so each pass builds its own copies.
    // The outer vectors keep the order that the reference uses.
    std::vector<double> w2 = {3, 1}, mu2 = {2, -1}, sd2 = {0.5, 1};
    NormalMixture q{};
    q.flags = MIXTURE_REQ_QUANTILE_P;
    q.n = 2, q.weights = w2.data(), q.means = mu2.data(), q.sds = sd2.data(), q.p = p;
    ASSERT_EQ(evaluate_normal_mixture(&q), 0) << p;
    double Fq = 0.75 * boost::math::cdf(a, q.x) + 0.25 * boost::math::cdf(b, q.x);
    EXPECT_NEAR(std::log(Fq), std::log(p), 1e-5) << p;
    EXPECT_EQ(mu2[0], -1);  // sorted by mean
  }
  // One negative weight is enough for refusal, even though the sum, 1, is positive.
  std::vector<double> neg = {-1, 2};
  NormalMixture bad{};
  bad.n = 2, bad.weights = neg.data(), bad.means = mu.data(), bad.sds = sd.data();
  EXPECT_EQ(evaluate_normal_mixture(&bad), 1);
}

TEST(QuantileSketch, StoredObservationsMarkersAndMerge) {
  const int k = 5;
  // A sketch's size depends on its number of markers, so it lives in a byte buffer of
  // sketch_size(k) and is reached through a cast. The same k must be passed to each later call.
  std::vector<unsigned char> buf(sketch_size(k)), buf2(sketch_size(k)), scratch(sketch_size(k));
  auto *s = reinterpret_cast<QuantileSketch *>(buf.data());
  sketch_init(s, k);
  double r;
  sketch_quantile(s, k, 0.5, &r, 5);
  // A sketch without observations gives a missing quantile, not an error.
  EXPECT_EQ(double_bits(r), MISSING_STD_BITS);
  for (double x : {3.0, 1.0, 2.0}) ASSERT_EQ(sketch_add(s, k, x, 1), 0);
  // The values arrived as 3, 1, 2 but are held in ascending order.
  EXPECT_EQ(s->markers[0], 1);
  EXPECT_EQ(s->markers[1], 2);
  EXPECT_EQ(s->markers[2], 3);
  sketch_quantile(s, k, 0.5, &r, 5);
  EXPECT_EQ(r, 2);
  // Many observations: the markers follow the quantiles of the stream.
  const int k2 = 101;
  std::vector<unsigned char> big(sketch_size(k2));
  auto *b = reinterpret_cast<QuantileSketch *>(big.data());
  sketch_init(b, k2);
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> u(0, 1);
  // Far more values arrive than the 101 markers can hold, so the quantiles are estimates, and the
  // checks allow 0.02.
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(sketch_add(b, k2, u(gen), 1), 0);
  sketch_quantile(b, k2, 0.5, &r, 5);
  EXPECT_NEAR(r, 0.5, 0.02);
  sketch_quantile(b, k2, 0.9, &r, 5);
  EXPECT_NEAR(r, 0.9, 0.02);
  // The total weight may not pass 2^53.
  ASSERT_EQ(sketch_add(s, k, 4, 9007199254740990.0), SKETCH_STATUS_WEIGHT_OVERFLOW);
  // The sketch already holds weight 3, and 3 + (2^53 - 2) passes the limit by 1. The total then
  // turns missing, so the sketch must be initialised again before it is reused.
  EXPECT_EQ(double_bits(s->total_weight), MISSING_STD_BITS);
  // Merge of two sketches that are not full.
  auto *t = reinterpret_cast<QuantileSketch *>(buf2.data());
  sketch_init(t, k);
  auto *src = reinterpret_cast<QuantileSketch *>(buf.data());
  sketch_init(src, k);
  sketch_add(t, k, 1, 1);
  sketch_add(t, k, 2, 1);
  sketch_add(src, k, 1.5, 1);
  sketch_add(src, k, 2.5, 1);
  ASSERT_EQ(sketch_merge(t, src, k, reinterpret_cast<QuantileSketch *>(scratch.data())), 0);
  EXPECT_EQ(t->count, 4);
  sketch_quantile(t, k, 0.5, &r, 1);
  // Merged, the values are 1, 1.5, 2 and 2.5. With np = 4 * 0.5 = 2 there is no fraction, so the
  // second value is the answer.
  EXPECT_EQ(r, 1.5);
  EXPECT_EQ(sketch_merge(nullptr, src, k, reinterpret_cast<QuantileSketch *>(scratch.data())),
            SKETCH_STATUS_MERGE_FAILED);
}

TEST(QuantileSketch, PercentilePositions) {
  double lo, hi;
  // n = 10, p = 0.25: np = 2.5; (n + 1) p = 2.75.
  EXPECT_EQ(percentile_position(1, 10, 0.25, &lo, &hi), 0.5);
  // The two positions count from 0: np = 2.5 lies between the second and third values, at indexes
  // 1 and 2. The returned number is the weight of the upper one.
  EXPECT_EQ(lo, 1);
  EXPECT_EQ(hi, 2);
  EXPECT_EQ(percentile_position(2, 10, 0.25, &lo, &hi), 0);  // tie goes to the even 2
  EXPECT_EQ(lo, 1);
  // Definition 3 does not interpolate: any fraction in np puts the whole weight on the upper
  // value.
  EXPECT_EQ(percentile_position(3, 10, 0.25, &lo, &hi), 1);
  EXPECT_EQ(percentile_position(4, 10, 0.25, &lo, &hi), 0.75);
  // With no fraction in np, definition 5 averages the two neighbours, hence a weight of one half.
  EXPECT_EQ(percentile_position(5, 10, 0.2, &lo, &hi), 0.5);  // np = 2 exactly
  EXPECT_EQ(lo, 1);
  EXPECT_EQ(hi, 2);
  EXPECT_EQ(percentile_position(6, 10, 0.2, &lo, &hi), 0.5);
  EXPECT_NEAR(lo, 2, 1e-6);
}

}  // namespace
