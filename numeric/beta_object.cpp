/*
 * Computes the logarithms of a beta distribution's two tails and density, and inverts them for
 * quantiles, with one BetaDistribution object carrying input, working values and results.
 * evaluate_beta picks the work from flags: a CDF request goes straight to beta_log_tails, while a
 * quantile request first checks that its target lies between the tails at two limit points, then
 * tries beta_quantile_counted and, failing that, beta_quantile_fallback. The fallback calls
 * beta_log_tails at each trial point, so x, the log results and the clamp fields change as it
 * searches. A return of 0 means success, 1 failure.
 */
#include "numeric/beta_object.h"

#include <cfloat>
#include <cmath>

#include "frame/missing_values.h"
#include "numeric/beta_fraction.h"
#include "numeric/exp_pow.h"
#include "numeric/gamma_beta.h"
#include "numeric/normal.h"

namespace {

const double kLimitLow = 2.225073858507202e-293;
const double kLimitHigh = 0.999999999999889;
const double kSmallestNormal = DBL_MIN;

// ln(1 - e^s), which turns the log of one tail into the log of the other; s must not exceed 0.
double log_complement(double s) { return log_one_plus(-exp_with_overflow_trap(s)); }

// The logarithm of one tail by the continued fraction: complement selects
// the upper tail.  False when the fraction fails.
bool log_tail(BetaDistribution *o, bool complement, double log_density, double *out) {
  double x = o->x, a = o->a, b = o->b;
  double w = complement ? 1 - x : x, A = complement ? b : a, v = complement ? a : b;
  double P;
  // Writing the test as !(P > 0) also turns away NaN, so the logarithm below sees only positive P.
  if (!beta_fraction(w, A, v, o->tolerance, &P) || !(P > 0)) return false;
  *out = std::log(w) + std::log(P) + log_density;
  return true;
}

}  // namespace

extern "C" {

int32_t log_beta_density(double x, double a, double b, double *result) {
  if (x < 0 || x > 1 || a <= 0 || b <= 0) return 1;
  if (x == 1) *result = b == 1 ? std::log(a) : missing_std();
  else if (x == 0) *result = a == 1 ? std::log(b) : missing_std();
  else *result = (a - 1) * std::log(x) + (b - 1) * log_one_plus(-x) - log_beta(a, b);
  return 0;
}

int32_t beta_log_tails(BetaDistribution *o) {
  double x = o->x, a = o->a, b = o->b;
  // The negated comparisons make NaN in x, a or b fail as well.
  if (a > 2147483647.0 || b > 2147483647.0 || !(x >= 0 && x <= 1) || !(a > 0) || !(b > 0)) return 1;
  if (o->tolerance < 5.551115123125785e-16) o->tolerance = 5.551115123125785e-16;
  if (x == 0) {
    if (a != 1) return 1;
    // -DBL_MAX stands in for the logarithm of zero, keeping the field finite.
    o->log_lower = -DBL_MAX;
    o->log_upper = 0;
    o->log_density = std::log(b);
    return 0;
  }
  if (x == 1) {
    if (b != 1) return 1;
    o->log_lower = 0;
    o->log_upper = -DBL_MAX;
    o->log_density = std::log(a);
    return 0;
  }
  double ld = (a - 1) * std::log(x) + (b - 1) * log_one_plus(-x) - log_beta(a, b);
  o->log_density = ld;
  double t = std::sqrt(a * b / (a + b + 1));
  // Work on the upper tail when x lies more than two standard deviations above the mean, or above
  // (a + 3) / (a + b + 6). With a = 2, b = 3 the bounds are 0.8 and 5/11, so x = 0.5 already
  // selects the upper tail.
  bool complement = x * (a + b) > a + 2 * t || 6 * x + x * (a + b) > 3 + a;
  double w = complement ? 1 - x : x, A = complement ? b : a;
  // Switch tails when the chosen argument is too small to be a normal double or its leading shape
  // is below 0.1.
  if (!(w > kSmallestNormal) || A < 0.1) complement = !complement;
  o->complement = complement;
  o->tail_w = complement ? 1 - x : x;
  double s;
  if (!log_tail(o, complement, ld, &s)) {
    if ((a > 5000 && b > 100) || (b > 5000 && a > 100)) {
      // Paulson's normal approximation for large shapes.
      const double ninth = 0.1111111111111111;
      double u = std::cbrt(b * x / (a * (1 - x)));
      double z = ((1 - ninth / b) * u - (1 - ninth / a)) / std::sqrt(ninth / a + u * u * ninth / b);
      double dens;
      if (log_normal_tails(z, &o->log_lower, &o->log_upper, &dens) != 0) return 1;
      return 0;
    }
    return 1;
  }
  // Rounding can lift the log above 0, a probability above 1, which log_complement could not take.
  if (s > 0) s = 0;
  if (complement) {
    o->log_upper = s;
    o->log_lower = log_complement(s);
  } else {
    o->log_lower = s;
    o->log_upper = log_complement(s);
  }
  return 0;
}

int32_t beta_quantile_fallback(BetaDistribution *o) {
  double a = o->a, b = o->b;
  if (a < 1e-12 || b < 0.001) return 1;
  bool by_q = (o->flags & BETA_REQ_QUANTILE_Q) && !(o->flags & BETA_REQ_QUANTILE_P);
  double p = by_q ? 1 - o->q : o->p;
  if (p == 0 || p > 0.9999999894632878) return 1;
  // The search matches log odds, ln(lower / upper), which stay sensitive in both tails; p = 0.5
  // gives T = 0.
  double T = by_q ? std::log((1 - o->q) / o->q) : std::log(p / (1 - p));
  if (o->tolerance < 5.551115123125785e-16) o->tolerance = 5.551115123125785e-16;
  // Work on z with x = exp(-exp(-z)).
  auto point = [&](double z) {
    // x rises with z and stays within 0 and 1: z = 0 gives exp(-1) = 0.368. The clamp flags always
    // describe the latest point.
    double x = exp_with_overflow_trap(-exp_with_overflow_trap(-z));
    o->clamped_low = x < kLimitLow;
    o->clamped_high = x > kLimitHigh;
    return x < kLimitLow ? kLimitLow : x > kLimitHigh ? kLimitHigh : x;
  };
  auto odds = [&](double z, double *g) {
    o->x = point(z);
    if (beta_log_tails(o) != 0) return false;
    *g = o->log_lower - o->log_upper;
    return true;
  };
  // A caller may supply a starting x inside (0, 1); the -1 set by evaluate_beta leads to 0.5.
  double x0 = o->x > 0 && o->x < 1 ? o->x : 0.5;
  double z = -std::log(-std::log(x0)), g;
  if (!odds(z, &g)) return 1;
  // Bracket by steps of 1 in z.
  double zl = z, gl = g, zh = z, gh = g;
  double step = g < T ? 1.0 : -1.0;
  bool found = false;
  for (int i = 0; i < 30 && !found; ++i) {
    // Once x is clamped in the direction of travel, further steps would only repeat the same
    // point.
    if ((step > 0 && o->clamped_high) || (step < 0 && o->clamped_low)) return 1;
    z += step;
    if (!odds(z, &g)) return 1;
    if (step > 0) {
      if (g >= T) zh = z, gh = g, found = true;
      else zl = z, gl = g;
    } else {
      if (g < T) zl = z, gl = g, found = true;
      else zh = z, gh = g;
    }
  }
  if (!found) return 1;
  // Secant steps in z through the two latest points, started from the bracket.
  double z0 = zl, g0 = gl, z1 = zh, g1 = gh;
  for (int s = 0; s < 30; ++s) {
    if (g1 == g0) break;
    // The next z is where the line through the last two points reaches T. Both points are replaced
    // in turn, so they need not keep enclosing the root.
    double zn = z1 + (z1 - z0) * (T - g1) / (g1 - g0);
    if (!odds(zn, &g)) return 1;
    if (std::fabs(g - g1) < std::fabs(T) * o->tolerance || g == T) {
      o->x = point(zn);
      return 0;
    }
    z0 = z1, g0 = g1;
    z1 = zn, g1 = g;
  }
  return 1;
}

int32_t evaluate_beta(BetaDistribution *o) {
  if (!(o->a > 0) || !(o->b > 0)) return 1;
  if (o->flags == 0) o->flags = BETA_REQ_CDF;
  if (o->tolerance < 5.551115123125785e-16) o->tolerance = 5.551115123125785e-16;
  // The moments are computed once; whoever changes a or b must clear moments_known to have them
  // renewed.
  if (!o->moments_known) {
    double s = o->a + o->b;
    o->mean = o->a / s;
    o->sd = std::sqrt(o->a * o->b / (s * s * (s + 1)));
    o->moments_known = 1;
  }
  bool quantile = o->flags & (BETA_REQ_QUANTILE_P | BETA_REQ_QUANTILE_Q);
  // CDF takes precedence over quantile requests, and p over q when both quantile flags are set.
  if (o->flags & BETA_REQ_CDF) {
    if (!(o->x >= 0 && o->x <= 1)) return 1;
    return beta_log_tails(o);
  }
  if (!quantile) return log_beta_density(o->x, o->a, o->b, &o->log_density);
  bool by_p = o->flags & BETA_REQ_QUANTILE_P;
  if (by_p && !(o->p >= 0 && o->p <= 1)) return 1;
  if (!by_p && !(o->q >= 0 && o->q <= 1)) return 1;
  if (by_p ? o->p == 0 : o->q == 1) {
    o->x = 0;
    return 0;
  }
  if (by_p ? o->p == 1 : o->q == 0) {
    o->x = 1;
    return 0;
  }
  o->target_log = by_p ? std::log(o->p) : log_one_plus(-o->q);
  o->limit_low = kLimitLow;
  o->limit_high = kLimitHigh;
  // The limits are evaluated on a copy, so the object's own x and log results stay as they were.
  BetaDistribution probe = *o;
  probe.x = kLimitLow;
  if (beta_log_tails(&probe) != 0) return 1;
  o->log_tail_low = probe.log_lower;
  probe.x = kLimitHigh;
  if (beta_log_tails(&probe) != 0) return 1;
  o->log_tail_high = probe.log_lower;
  if (o->target_log < o->log_tail_low || o->target_log > o->log_tail_high) return 1;
  double p = by_p ? o->p : 1 - o->q;
  double x;
  int evaluations;
  o->x = -1;
  // A result that took 30 or more evaluations is discarded in favour of the fallback.
  if (beta_quantile_counted(p, o->a, o->b, &x, &evaluations) == 0 && evaluations < 30) {
    o->x = x;
    return 0;
  }
  return beta_quantile_fallback(o);
}

}  // extern "C"
