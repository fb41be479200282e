/*
 * Computes the tails and density of the gamma distribution, plainly or in logarithms, and finds
 * its quantiles. Tails come from a power series up to the shape and a continued fraction above it,
 * with other forms for huge shapes and far tails. gamma_log_tails fills a GammaDistribution from
 * its x and a, and both quantile searches drive it by overwriting x, so the object is working
 * space as well as input and output. The tails and density requests are therefore served first, at
 * the caller's x.
 */
#include "numeric/gamma_object.h"

#include <cfloat>
#include <cmath>

#include "frame/missing_values.h"
#include "numeric/exp_pow.h"
#include "numeric/gamma_beta.h"
#include "numeric/log_integral.h"
#include "numeric/normal.h"
#include "numeric/quantile_solver.h"

namespace {

const double kEps = 5.551115123125785e-16;
const double kLnRoot2Pi = 0.9189385332046728;

// ln of the density factor of the shifted shape r at x.
double log_density_factor(double x, double r) {
  // Near x = r the terms r ln x, x and ln Gamma(r) are large and nearly cancel; for r from 10 up
  // Stirling's formula cancels them on paper and works from the ratio t.
  double t = x / r;
  if (r >= 10 && std::fabs(t - 1) <= 0.3)
    return r - kLnRoot2Pi - x + (r - 1) * std::log(t) - 0.5 * std::log(r) - stirling_correction(r);
  return (r - 1) * std::log(x) - x - log_gamma(r);
}

// Sum of x^j / (r (r+1) ... (r+j)), j >= 0; false after 2000 terms.
bool lower_series(double x, double r, double *sum) {
  double term = 1 / r, s = term;
  for (int j = 1; j <= 2000; ++j) {
    term *= x / (r + j);
    s += term;
    if (term <= kEps * s) {
      *sum = s;
      return true;
    }
  }
  return false;
}

// Legendre's continued fraction of the upper tail, by the modified Lentz
// method: Q = e^u x F.  False after 1000 steps.
bool upper_fraction(double x, double r, double *fraction) {
  const double tiny = 1.491668147e-154;
  // The callers come here with x above r, so b starts above 1 and 1 / b is finite.
  double b = x + 1 - r, c = 1 / tiny, d = 1 / b, h = d;
  for (int i = 1; i <= 1000; ++i) {
    double an = -i * (i - r);
    b += 2;
    d = an * d + b;
    if (std::fabs(d) < tiny) d = tiny;
    c = b + an / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1 / d;
    double del = d * c;
    h *= del;
    if (std::fabs(del - 1) <= kEps) {
      *fraction = h;  // Q = e^u x h
      return true;
    }
  }
  return false;
}

struct GammaParams {
  double a;
};

// The density without its factor 1 / Gamma(a); gamma_log_tails subtracts ln Gamma(a) after
// integrating.
bool log_gamma_integrand(double t, void *p, double *lv) {
  double a = static_cast<GammaParams *>(p)->a;
  if (!(t > 0)) return false;
  *lv = (a - 1) * std::log(t) - t;
  return true;
}

}  // namespace

extern "C" {

int32_t log_gamma_density(double x, double a, double *result) {
  if (x < 0 || a <= 0) return 1;
  if (x == 0) {
    *result = a == 1 ? 0.0 : missing_std();
    return 0;
  }
  if (a >= 10 && std::fabs(x / a - 1) <= 0.3)
    *result = (a - 1) * std::log(x / a) - kLnRoot2Pi - x + a - 0.5 * std::log(a) - stirling_correction(a);
  else *result = (a - 1) * std::log(x) - x - log_gamma(a);
  return 0;
}

int32_t incomplete_gamma(double x, double a, double *lower, double *upper, double *density) {
  if (x < 0 || a < 0) goto fail;
  if (a == 0) {
    *lower = 1, *upper = 0, *density = 0;
    return 0;
  }
  if (x == 0) {
    *lower = 0, *upper = 1, *density = a == 1 ? 1 : 0;
    return 0;
  }
  {
    double r = a < 1 ? a + 1 : a;
    double t = x / r;
    double u = log_density_factor(x, r);
    // Limiting u here keeps the overflow trap of the exponential from firing.
    double eu = u < -709.782712893384 ? 0.0 : u > 709.782712893384 ? DBL_MAX : exp_with_overflow_trap(u);
    bool direct_lower = x <= r || x <= 1;
    double tail;
    // At x = r = 1e9 the series would need some 260000 terms, far past its limit of 2000, so huge
    // shapes near the centre use an approximation.
    if (r >= 1e9 && std::fabs(x - r) <= 0.7 * std::sqrt(r) + 0.02 * r) {
      // Wilson and Hilferty's cube-root normal approximation with a correction.
      double s9 = std::sqrt(9 * r);
      double D = (std::cbrt(t) - 1 + 1 / (9 * r)) * s9;
      double phi = 0.3989422804014327 * exp_with_overflow_trap(-D * D / 2);
      double corr = phi * ((D * D / 3 - 1) * D / 4 - (7 - D * D * (4 + D * D)) / (15 * s9)) / (9 * r);
      double P = t > 1000 ? 1.0 : t < 0.001 ? 0.0 : normal_cdf(D) - corr;
      direct_lower = P <= 0.5;
      tail = direct_lower ? P : 1 - P;
    } else if (direct_lower) {
      double s;
      if (!lower_series(x, r, &s)) goto fail;
      tail = eu * x * s;
    } else {
      double f;
      if (!upper_fraction(x, r, &f)) goto fail;
      tail = eu * x * f;
    }
    double dens = eu;
    if (a < 1) {
      // Undo the shift of the shape: P(a) = P(a + 1) + e^u.
      tail = direct_lower ? tail + eu : tail - eu;
      // eu belongs to shape a + 1; the factor a / x turns it into the density of shape a, as
      // Gamma(a + 1) = a Gamma(a).
      dens = eu * (r - 1) / x;
    }
    tail = tail < 0 ? 0.0 : tail > 1 ? 1.0 : tail;
    *lower = direct_lower ? tail : 1 - tail;
    *upper = direct_lower ? 1 - tail : tail;
    *density = dens;
    return 0;
  }
fail:
  *lower = *upper = -2;
  *density = 0;
  return 1;
}

// Fills the log tails and log density at o->x. On a return of 1 some of these fields may already
// have been overwritten. Cheaper forms are tried first, and numerical integration is left for when
// they fail.
static int32_t gamma_log_tails(GammaDistribution *o) {
  double x = o->x, a = o->a;
  if (x < 0 || a <= 1e-9) return 1;
  log_gamma_density(x, a, &o->log_density);
  // At zero the finite -DBL_MAX and DBL_MAX take the place of infinite logarithms, and overwrite
  // the missing value that log_gamma_density gives for a other than 1.
  if (x == 0) {
    o->log_lower = -DBL_MAX;
    o->log_upper = 0;
    o->log_density = a > 1 ? -DBL_MAX : a < 1 ? DBL_MAX : 0.0;
    return 0;
  }
  double ld = o->log_density;
  bool need_integral = false;
  // Far out, Q = density * (1 + (a-1)/x + (a-1)(a-2)/x^2 + ...). For a = 2, x = 200 the terms are
  // 1, 0.005 and 0, and the sum 1.005 is exact.
  if (x / a >= 100 && a >= 0.5) {
    // Asymptotic series of the upper tail.
    double term = 1, sum = 1;
    int n = 1;
    for (; n < 100; ++n) {
      term *= (a - n) / x;
      sum += term;
      if (std::fabs(term) <= 1e-12 * std::fabs(sum)) break;
    }
    if (n >= 99) need_integral = true;
    else {
      o->log_upper = ld + std::log(sum);
      o->log_lower = log_one_plus(-exp_with_overflow_trap(o->log_upper));
    }
  } else {
    double lo, up, d;
    double r = a < 1 ? a + 1 : a;
    bool direct_lower = x <= r || x <= 1;
    double u = log_density_factor(x, r);
    double s;
    bool ok;
    if (direct_lower) ok = lower_series(x, r, &s);
    else ok = upper_fraction(x, r, &s);
    // Adding logarithms keeps a tail that would underflow as a plain number. A shape below 1 needs
    // e^u added or subtracted first, so it goes through incomplete_gamma, whose two tails must
    // both be positive to have logarithms.
    if (ok && a >= 1 && s > 0) {
      // Logarithmic form: ln(tail) = u + ln x + ln(sum).
      double lt = u + std::log(x) + std::log(s);
      if (lt > 0) lt = 0;
      double other = log_one_plus(-exp_with_overflow_trap(lt));
      o->log_lower = direct_lower ? lt : other;
      o->log_upper = direct_lower ? other : lt;
    } else if (incomplete_gamma(x, a, &lo, &up, &d) == 0 && lo > 0 && up > 0) {
      o->log_lower = std::log(lo);
      o->log_upper = std::log(up);
    } else {
      need_integral = true;
    }
  }
  if (need_integral) {
    GammaParams gp{a};
    QuadratureRequest q{};
    q.tolerance = o->tolerance;
    q.max_halvings = 30;
    q.lower = x;
    double la = std::log(a);
    q.step = 1 / (la > 1 ? la : 1.0);
    double m = a - 1 > 0 ? a - 1 : 0;
    // Starts at the peak a - 1 of the integrand, or just above x when x already lies past the
    // peak, so not below the lower limit.
    q.start = x > m ? x * (1 + 1 / a) : m;
    double li;
    if (!log_integral_half_line(log_gamma_integrand, &gp, &q, &li)) return 1;
    o->log_upper = li - log_gamma(a);
    o->log_lower = log_one_plus(-exp_with_overflow_trap(o->log_upper));
  }
  if (o->log_upper > 0 || o->log_lower > 0) return 1;
  return 0;
}

// Solver callback: moves the object to the trial point and reports ln Q there, so the object's
// tails change with each call.
static int32_t gamma_solver_evaluate(QuantileSolverRequest *r) {
  GammaDistribution *o = static_cast<GammaDistribution *>(r->object);
  o->x = r->x;
  if (gamma_log_tails(o) != 0) return 1;
  r->value = o->log_upper;
  r->value_log_odds = solver_log_odds(SOLVER_TARGET_LOG_Q, o->log_upper);
  return 0;
}

static int32_t gamma_solver_start(QuantileSolverRequest *r) {
  GammaDistribution *o = static_cast<GammaDistribution *>(r->object);
  double q = exp_with_overflow_trap(*r->target);
  double x0 = o->a - std::sqrt(o->a) * normal_quantile(q);
  if (x0 < 1) x0 = 1;
  // For a = 0.5 and x0 = 1, g is 3, so the growth factor is 3 and the shrink factor 1/3.
  double g = 1 + 1 / (o->a * x0);
  r->start = x0;
  r->growth = g > 1.5 ? g : 1.5;
  r->shrink = 1 / r->growth < 0.9 ? 1 / r->growth : 0.9;
  return 0;
}

int32_t evaluate_gamma(GammaDistribution *o) {
  if (o->flags <= 0 || o->flags >= 16) return 1;
  if (o->tolerance < 8.881784197001256e-16) o->tolerance = 8.881784197001256e-16;
  double fl = 2.225073858507202e-305 / o->tolerance;
  if (o->floor < fl) o->floor = fl;
  o->shape_minus_one = o->a - 1;
  if (o->flags & GAMMA_REQ_TAILS)
    if (gamma_log_tails(o) != 0) return 1;
  if (o->flags & GAMMA_REQ_DENSITY)
    if (log_gamma_density(o->x, o->a, &o->log_density) != 0) return 1;
  // Every path through this branch returns, so when both quantile bits are set the solver below
  // does not run.
  if (o->flags & GAMMA_REQ_QUANTILE_SEARCH) {
    double p = o->p;
    if (!(p > 0 && p < 0.9999999894632878) || !(o->a > 1e-9)) return 1;
    double lp = std::log(p);
    double x = normal_quantile(p) * std::sqrt(o->a) + o->a;
    if (x < 1) x = 1;
    double e = 1 + 1 / (o->a * x);
    e = e < 1.5 ? 1.5 : e > 3 ? 3 : e;
    o->growth = e;
    o->shrink = 1 / e < 0.9 ? 1 / e : 0.9;
    // Bracket ln p by the log lower tail, then secant steps.
    double xl = 0, gl = 0, xh = 0, gh = 0;
    bool have_l = false, have_h = false;
    // Walks from the normal start until one point has ln P below the target and another has it at
    // or above; the floor keeps x from shrinking to zero.
    for (int i = 0; i < 50 && !(have_l && have_h); ++i) {
      o->x = x;
      if (gamma_log_tails(o) != 0) return 1;
      if (o->log_lower < lp) xl = x, gl = o->log_lower, have_l = true, x *= o->growth;
      else xh = x, gh = o->log_lower, have_h = true, x *= o->shrink;
      if (x < o->floor) x = o->floor;
    }
    if (!(have_l && have_h)) return 1;
    // At p = 0.5 this scale is 0, so only the test on the movement of xn can end the loop.
    double target_scale = std::fabs(std::log(p / (1 - p)));
    for (int i = 0; i < 70; ++i) {
      // Interpolates ln P linearly within the bracket; equal end values would divide by zero, so
      // the midpoint is taken then.
      double xn = gh == gl ? (xl + xh) / 2 : xl + (xh - xl) * (lp - gl) / (gh - gl);
      o->x = xn;
      if (gamma_log_tails(o) != 0) return 1;
      double g = o->log_lower;
      if (std::fabs(g - lp) < o->tolerance * target_scale ||
          std::fabs(xn - (g < lp ? xl : xh)) < std::fabs(xn) * 1.053671212772351e-08) {
        o->x = xn;
        return 0;
      }
      if (g < lp) xl = xn, gl = g;
      else xh = xn, gh = g;
    }
    return 1;
  }
  if (o->flags & GAMMA_REQ_QUANTILE_SOLVER) {
    double target = log_one_plus(-o->p);  // ln q of the upper tail
    QuantileSolverRequest r{};
    r.target_kind = SOLVER_TARGET_LOG_Q;
    r.step_method = SOLVER_SECANT_LOG_X;
    r.relative_tolerance = 1.053671212772351e-08;
    r.log_odds_tolerance = 1e-13;
    r.target = &target;
    r.smallest = o->floor;
    r.object = o;
    r.evaluate = gamma_solver_evaluate;
    r.start_point = gamma_solver_start;
    if (solve_quantile(&r) != 0) {
      o->x = missing_std();
      return 1;
    }
    // The callbacks left a trial point in o->x; the solver's answer replaces it.
    o->x = r.x;
  }
  return 0;
}

}  // extern "C"
