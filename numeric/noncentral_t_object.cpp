/*
 * Fills a distribution object with the logarithms of both tails and of the density, and with
 * quantiles. evaluate_noncentral_t reads the request bits and serves tails, density, search and
 * solver in that order. Both quantile routes call log_tails at trial points, and it writes its
 * results into the same object. In the general case log_tails integrates one tail in logarithms,
 * takes the other as ln(1 - e^s), and falls back on a normal approximation when the integral
 * fails.
 */
#include "numeric/noncentral_t_object.h"

#include <cfloat>
#include <cmath>

#include "frame/missing_values.h"
#include "numeric/beta_object.h"
#include "numeric/exp_pow.h"
#include "numeric/gamma_beta.h"
#include "numeric/log_integral.h"
#include "numeric/normal.h"
#include "numeric/quantile_solver.h"

namespace {

const double kLn2 = 0.6931471805599453;
const double kRootEps = 1.053671212772351e-08;

double log_complement(double s) { return log_one_plus(-exp_with_overflow_trap(s)); }

// The results are kept under moments_known, so an object reused with another df or noncentrality
// needs that field cleared first. At df of 2 or less there is no finite variance, and both moments
// are set missing.
void moments(NoncentralTDistribution *o) {
  if (o->moments_known) return;
  double nu = o->df, d = o->noncentrality;
  if (nu > double_from_bits(0x40000000016A09E6ull)) {
    if (d == 0) {
      o->mean = 0;
      o->sd = std::sqrt(nu / (nu - 2));
    } else {
      o->mean = d * std::sqrt(nu / 2) * exp_with_overflow_trap(log_gamma((nu - 1) / 2) - log_gamma(nu / 2));
      double var = nu / (nu - 2) * (1 + d * d) - o->mean * o->mean;
      o->sd = var < 1.110223024625157e-16 ? missing_std() : std::sqrt(var);
    }
  } else {
    o->mean = o->sd = missing_std();
  }
  o->moments_known = 1;
}

struct TailParams {
  double a, delta, k, lgk;
  bool lower;  // the lower tail of the normal factor
};

bool tail_integrand(double x, void *p, double *lv) {
  const TailParams *q = static_cast<const TailParams *>(p);
  if (!(x > 0)) return false;
  double lo, up, ld;
  if (log_normal_tails(std::sqrt(x) * q->a - q->delta, &lo, &up, &ld) != 0) return false;
  *lv = (q->lower ? lo : up) + (q->k - 1) * std::log(x) - x - q->lgk;
  return true;
}

struct DensityParams {
  double a, delta, k, lgk, nu;
};

bool density_integrand(double x, void *p, double *lv) {
  const DensityParams *q = static_cast<const DensityParams *>(p);
  if (!(x > 0)) return false;
  // The derivative of the normal argument z with respect to t is sqrt(2x / nu), which gives the
  // term 0.5 ln(2x / nu).
  double z = std::sqrt(x) * q->a - q->delta;
  *lv = -0.5 * z * z - 0.9189385332046728 + 0.5 * std::log(2 * x / q->nu) + (q->k - 1) * std::log(x) - x - q->lgk;
  return true;
}

int32_t central_tails(NoncentralTDistribution *o) {
  double t = o->t, nu = o->df, h = t * t / nu;
  BetaDistribution b{};
  b.flags = 1;
  double s;
  // The branches keep x at 1/2 or below: with nu = 3, t = 3 gives h = 3 and x = 1/4, and t = 1
  // gives h = 1/3 and again x = 1/4, with the beta parameters exchanged. Either way s is the
  // logarithm of the tail beyond |t|.
  if (h > 1) {
    b.x = 1 / (1 + h), b.a = nu / 2, b.b = 0.5;
    if (evaluate_beta(&b) != 0) return 1;
    s = b.log_lower - kLn2;
  } else {
    b.x = h / (1 + h), b.a = 0.5, b.b = nu / 2;
    if (evaluate_beta(&b) != 0) return 1;
    s = b.log_upper - kLn2;
  }
  // f(t) = g(x) |dx/dt| / 2 with |dx/dt| = 2 |t| / (nu (1 + h)^2).
  o->log_density = b.log_density + std::log(std::fabs(t) / nu) - 2 * log_one_plus(h);
  double other = log_complement(s);
  if (t > 0) o->log_lower = other, o->log_upper = s;
  else o->log_lower = s, o->log_upper = other;
  return 0;
}

int32_t log_tails(NoncentralTDistribution *o) {
  double t = o->t, nu = o->df, d = o->noncentrality;
  if (!(nu <= 2147483647.0) || !(nu > 0)) return 1;
  if (t == 0) {
    double ld;
    if (log_normal_tails(-d, &o->log_lower, &o->log_upper, &ld) != 0) return 1;
    return noncentral_t_log_density(0, nu, d, &o->log_density);
  }
  if (d == 0) return central_tails(o);
  double limit = o->small_df_option ? 0.01 : 0.5;
  if (o->small_df_option ? nu <= limit : nu < limit) return 1;
  // The status is not tested: with small_df_option and nu below 0.5 the density can be refused,
  // log_density then keeps its earlier value, and the tails are still computed.
  noncentral_t_log_density(t, nu, d, &o->log_density);
  // A negative d is handled through -T, which has noncentrality -d, and the tails are exchanged at
  // the end: t = 1, d = -2 becomes tt = -1, dd = 2, and the lower tail integrated there is the
  // upper tail of T.
  bool reflect = d < 0;
  double tt = reflect ? -t : t, dd = reflect ? -d : d;
  moments(o);
  TailParams p{std::sqrt(2.0) * tt / std::sqrt(nu), dd, nu / 2, log_gamma(nu / 2), tt < dd};
  QuadratureRequest q{};
  q.tolerance = o->tolerance;
  q.max_halvings = 20;
  q.strict = 1;
  q.step_cap = o->step_cap;
  q.lower = 0;
  if (nu / 2 - 1 >= 0.5) {
    double sd = is_special_value(o->sd) ? 1.0 : o->sd;
    q.step = 1 / std::sqrt(sd);
    double am = p.a > 1 ? p.a : 1.0;
    // For a > 1 the normal argument sqrt(x) a - dd is zero at this start: dd = 2 and a = 2 give x
    // = 1. With tt negative it has no zero, and the start lies next to 0.
    q.start = tt * dd < 0 ? kRootEps : (dd / am) * (dd / am);
    if (!(q.start > 0)) q.start = kRootEps;
  } else {
    q.start = kRootEps;
    q.step = 1;
  }
  double s;
  bool ok = log_integral_half_line(tail_integrand, &p, &q, &s) && s <= 0;
  if (ok) {
    double other = log_complement(s);
    double lo = p.lower ? s : other, up = p.lower ? other : s;
    o->log_lower = reflect ? up : lo;
    o->log_upper = reflect ? lo : up;
    return 0;
  }
  // The normal approximation.
  double z = (t - d) / std::sqrt(1 + t * t / (2 * nu)), ld;
  return log_normal_tails(z, &o->log_lower, &o->log_upper, &ld) != 0 ? 1 : 0;
}

// Cornish-Fisher start of the quantile with the normal deviate g.
double cornish_fisher(double g, double d, double nu) {
  // With d = 0, g = 1.96 and nu = 10 the terms are 1.96 + 0.237 + 0.028 = 2.225, near the exact
  // 2.228.
  double g2 = g * g, d2 = d * d;
  return g + d + ((1 + g2 + d2) * g + (1 + 2 * g2) * d) / (4 * nu) +
         (((6 * g2 + 24 - 3 * d2) * d2 + 16 * g2 + 3 + 5 * g2 * g2) * g +
          (3 + 36 * g2 + 12 * g2 * g2 - 4 * (g2 - 1) * d2) * d) /
             (96 * nu * nu);
}

int32_t solver_evaluate(QuantileSolverRequest *r) {
  NoncentralTDistribution *o = static_cast<NoncentralTDistribution *>(r->object);
  o->t = r->x;
  if (log_tails(o) != 0) return 1;
  r->value = o->log_upper;
  r->value_log_odds = solver_log_odds(SOLVER_TARGET_LOG_Q, o->log_upper);
  return 0;
}

int32_t solver_start(QuantileSolverRequest *r) {
  NoncentralTDistribution *o = static_cast<NoncentralTDistribution *>(r->object);
  // The target is ln(1 - p), so the normal quantile of q changes sign to give the deviate of p.
  double q = exp_with_overflow_trap(*r->target);
  r->start = cornish_fisher(-normal_quantile(q), o->noncentrality, o->df);
  r->growth = 1.5;
  r->shrink = 0.7;
  return 0;
}

int32_t own_search(NoncentralTDistribution *o) {
  double p = o->p, d = o->noncentrality, nu = o->df;
  if (!(p > 0 && p < 0.9999999894632878)) return 1;
  double lp = std::log(p);
  double t = cornish_fisher(normal_quantile(p), d, nu);
  // P(T <= 0) = Phi(-d) tells the sign of the quantile. t starts on that side and is multiplied by
  // positive factors, so it cannot cross 0.
  double up, down;
  if (normal_cdf(-d) > p) {
    if (t >= 0) t = -1;
    up = 0.7, down = 1.5;  // negative t: shrinking moves it up
  } else {
    if (t <= 0) t = 1;
    up = 1.5, down = 0.7;
  }
  double tl = 0, gl = 0, th = 0, gh = 0;
  bool have_l = false, have_h = false;
  for (int i = 0; i <= 50 && !(have_l && have_h); ++i) {
    o->t = t;
    if (log_tails(o) != 0) return 1;
    if (o->log_lower < lp) tl = t, gl = o->log_lower, have_l = true, t *= up;
    else th = t, gh = o->log_lower, have_h = true, t *= down;
  }
  if (!(have_l && have_h)) return 1;
  // At p = 0.5 scale is 0 and the test on g cannot be met; the change in t then ends the search.
  double scale = std::fabs(std::log(p / (1 - p)));
  for (int i = 0; i < 70; ++i) {
    // Interpolates ln P linearly between the bracket ends, which keep gl < lp <= gh.
    double tn = gh == gl ? (tl + th) / 2 : tl + (th - tl) * (lp - gl) / (gh - gl);
    o->t = tn;
    if (log_tails(o) != 0) return 1;
    double g = o->log_lower;
    double prev = g < lp ? tl : th;
    double m = std::fabs(tn) > o->abs_tolerance_t ? std::fabs(tn) : o->abs_tolerance_t;
    if (std::fabs(g - lp) < o->tolerance * scale || std::fabs(tn - prev) < m * o->rel_tolerance_t) {
      o->t = tn;
      return 0;
    }
    if (g < lp) tl = tn, gl = g;
    else th = tn, gh = g;
  }
  return 1;
}

}  // namespace

extern "C" {

int32_t noncentral_t_log_density(double t, double nu, double d, double *result) {
  if (!(nu > 0)) return 1;
  if (t == 0) {
    *result = log_gamma((nu + 1) / 2) - log_gamma(nu / 2) - d * d / 2 - std::log(3.141592653589793 * nu) / 2;
    return 0;
  }
  if (std::fabs(d) < 1.110223024625157e-16) {
    // h is the same for t and -t, so the density of T is half the beta density times |dh/dt|, that
    // is times |t| nu / (nu + t^2)^2.
    double h = t * t / (nu + t * t), lb;
    if (log_beta_density(h, 0.5, nu / 2, &lb) != 0 || is_special_value(lb)) return 1;
    *result = lb + std::log(std::fabs(t) * nu / ((nu + t * t) * (nu + t * t)));
    return 0;
  }
  // This limit belongs to the integral alone; the closed forms for t = 0 and negligible d are
  // reached before it and admit smaller nu.
  if (nu < 0.5) return 1;
  DensityParams p{std::sqrt(2.0) * t / std::sqrt(nu), d, nu / 2, log_gamma(nu / 2), nu};
  QuadratureRequest q{};
  q.tolerance = 2e-15;
  q.max_halvings = 7;
  q.lower = 0;
  q.start = 1;
  q.step = 1;
  double r;
  if (!log_integral_half_line(density_integrand, &p, &q, &r)) return 1;
  *result = r;
  return 0;
}

int32_t evaluate_noncentral_t(NoncentralTDistribution *o) {
  if (o->flags <= 0 || o->flags >= 16) return 1;
  if (o->tolerance < 8.881784197001256e-16) o->tolerance = 8.881784197001256e-16;
  if (o->abs_tolerance_t < kRootEps) o->abs_tolerance_t = kRootEps;
  if (o->rel_tolerance_t < kRootEps) o->rel_tolerance_t = kRootEps;
  if (!(o->df <= 2147483647.0)) return 1;
  moments(o);
  if (o->flags & NCT_REQ_CDF)
    if (log_tails(o) != 0) return 1;
  if (o->flags & NCT_REQ_DENSITY)
    if (noncentral_t_log_density(o->t, o->df, o->noncentrality, &o->log_density) != 0) return 1;
  // The quantile requests come last because they write over t and the tails: afterwards log_lower
  // and log_upper belong to a trial point, not to the t passed in. With both bits set, the
  // solver's quantile is the one that stays.
  if (o->flags & NCT_REQ_QUANTILE_SEARCH) {
    if (own_search(o) != 0) {
      o->t = missing_std();
      return 1;
    }
  }
  if (o->flags & NCT_REQ_QUANTILE_SOLVER) {
    double target = log_one_plus(-o->p);
    QuantileSolverRequest r{};
    r.target_kind = SOLVER_TARGET_LOG_Q;
    r.step_method = SOLVER_SECANT_X;
    r.relative_tolerance = o->rel_tolerance_t;
    r.log_odds_tolerance = 1e-13;
    r.target = &target;
    r.smallest = -DBL_MAX;
    r.object = o;
    r.evaluate = solver_evaluate;
    r.start_point = solver_start;
    if (solve_quantile(&r) != 0) {
      o->t = missing_std();
      return 1;
    }
    o->t = r.x;
  }
  return 0;
}

}  // extern "C"
