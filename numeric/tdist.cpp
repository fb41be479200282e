#include "numeric/tdist.h"

#include <cmath>

#include "frame/missing_values.h"
#include "numeric/exp_pow.h"
#include "numeric/gamma_beta.h"
#include "numeric/noncentral_t.h"
#include "numeric/normal.h"

namespace {

inline bool plain_missing(double x) { return is_special_value(x) && !is_missing_infinity(x); }

// Newton steps of the centre series: it converges in a few steps on its
// range; the bound only guards the loop.
const int kCentreNewtonLimit = 100;

// When t^2 / (df + t^2) is this small, x = df / (df + t^2) carries only
// ulp(1) / (1 - x) of relative precision in 1 - x, and so does a t formed
// from it: with df = 1e7 a quantile near the median lost five digits.
const double kIllConditioned = 1e-4;

// From these degrees of freedom the t quantile and the p-value come from the
// normal distribution through asymptotic series (t_quantile_from_normal,
// t_upper_tails): the inverse beta resolves 1 - x = t^2 / (df + t^2) less
// and less (relative errors of 1e-12 at 1e6, 1e-9 at 2e9) and fails near the
// centre from about 1e8, and the incomplete beta lost up to 1e-9 to its
// normal approximation; the series are exact to the normal functions'
// precision (about 3e-13 in the far tails) from 1e5.
const double kNormalSeriesDf = 1e5;

// Newton steps on P(|T| < r) = central, a form whose argument
// y = r^2 / (df + r^2) is small and exact to its last bit, so the result is
// as precise as the probability.  Used where the quantile from the inverse
// beta lost its precision in x; any failure keeps r.
double refine_central_t(double r, double df, double central) {
  for (int step = 0; step < 4; ++step) {
    double r2 = r * r, s = df + r2;
    double y = r2 / s;
    double value, density;
    if (beta_cdf(y, 0.5, df / 2, &value, &density) != 0 || !(density > 0)) break;
    double dy = 2 * r * df / (s * s);
    double next = r - (value - central) / (density * dy);
    if (!(next > 0)) break;
    bool done = std::fabs(next - r) <= 1e-15 * r;
    r = next;
    if (done) break;
  }
  return r;
}

// The two-sided p-value of t, 2 P(T > |t|) = I_x(df/2, 1/2) with
// x = df / (df + t^2), formed as the upper tail itself (2 (1 - F) is 0 below
// 1e-16 and keeps only 1e-16 / p of relative precision above), from x and
// 1 - x = t^2 / (df + t^2) both formed exactly: 0 ok, 1 when the beta
// function fails (df = 0 included).
int32_t t_upper_tails(double t, double df, double *p) {
  t = std::fabs(t);
  if (t == 0) {
    *p = 1;
    return 0;
  }
  if (df >= kNormalSeriesDf) {
    // Hill's asymptotic normal form for large df: with a = df - 1/2 and
    // y = a ln(1 + t^2 / df), z = sqrt(y) (1 + (y + 3 + c(y)) / (48 a^2)); the
    // continued fraction of the incomplete beta does not settle at such
    // shapes and its normal approximation lost up to 1e-9.
    const double a = df - 0.5, b = 48 * a * a;
    double y = a * std::log1p(t * t / df);
    y = (((((-0.4 * y - 3.3) * y - 24) * y - 85.5) / (0.8 * y * y + 100 + b) + y + 3) / b + 1) * std::sqrt(y);
    *p = 2 * normal_cdf(-y);
    return 0;
  }
  double x, y;
  if (t < 1e150) {
    const double s = df + t * t;
    x = df / s;
    y = t * t / s;
  } else {
    x = df / t / t;
    y = 1;
  }
  double I, density;
  if (beta_cdf_pair(x, y, df / 2, 0.5, &I, &density) != 0) return 1;
  *p = I;
  return 0;
}

// The normal quantile carried to Student's t by its Cornish-Fisher series
// (terms to 1/df^3): from df = 1e5 its first dropped term is below 1e-15 of
// z for p down to 1e-15.
double t_quantile_from_normal(double p, double df) {
  const double z = normal_quantile(p), z2 = z * z;
  const double g1 = (z2 + 1) * z / 4;
  const double g2 = ((5 * z2 + 16) * z2 + 3) * z / 96;
  const double g3 = (((3 * z2 + 19) * z2 + 17) * z2 - 15) * z / 384;
  return z + (g1 + (g2 + g3 / df) / df) / df;
}

}  // namespace

extern "C" {

double t_confidence_limit(double p, double df, double location, double scale) {
  if (plain_missing(df) || is_missing_neg_inf(df)) return missing_std();
  if (plain_missing(location) || is_special_value(p) || plain_missing(scale)) return missing_std();
  if (is_missing_infinity(location) || is_missing_infinity(scale)) return missing_std();
  if (p < 0 || p > 1) return missing_std();
  if (p == 0) return missing_neg_inf();
  if (p == 1) return missing_pos_inf();
  if (is_missing_pos_inf(df)) return location + scale * normal_quantile(p);
  if (df < 0) return missing_std();
  if (df < 2147483647.0) {
    // The columns of a step mostly share their degrees of freedom and ask
    // for the same few probabilities: the last quantiles are kept (a
    // variable of 40,000 levels spent most of its step here otherwise).
    struct Kept {
      double p, df, q;
      bool ok;
    };
    static thread_local Kept kept[16];
    static thread_local unsigned next_slot = 0, used = 0;
    for (unsigned i = 0; i < used; ++i)
      if (kept[i].p == p && kept[i].df == df) return kept[i].ok ? location + scale * kept[i].q : missing_std();
    double q = 0;
    bool ok = noncentral_t_quantile(p, df, 0.0, &q) == 0;
    kept[next_slot] = Kept{p, df, q, ok};
    next_slot = (next_slot + 1) % 16;
    if (used < 16) ++used;
    if (!ok) return missing_std();
    return location + scale * q;
  }
  return location + scale * normal_quantile(p);
}

void t_two_sided_p(double *result, double t, double df) {
  if (plain_missing(df) || plain_missing(t) || is_missing_neg_inf(df)) {
    *result = missing_std();
  } else if (is_missing_infinity(t)) {
    *result = 0.0;
  } else if (is_missing_pos_inf(df)) {
    *result = 2 * normal_cdf(-std::fabs(t));
  } else if (df < 0) {
    *result = missing_std();
  } else if (df < 2147483647.0) {
    double p;
    *result = t_upper_tails(t, df, &p) != 0 ? missing_std() : p;
  } else {
    *result = 2 * normal_cdf(-std::fabs(t));
  }
}

int32_t student_t_quantile(double p, double df, double *t) {
  if (!(p > 0 && p < 1 && df > 0)) return 1;
  *t = 0.0;
  if (df >= kNormalSeriesDf) {
    *t = t_quantile_from_normal(p, df);
    return 0;
  }
  if (std::fabs(p - 0.5) < 0.001 && df >= 1) {
    // Series about the centre, inverted by Newton's method.
    double a = (p - 0.5) * exp_with_overflow_trap(log_beta(0.5, df / 2) + std::log(df) / 2);
    double b = 1 / df, e = (1 - b) * (1 + b);
    if (std::fabs(a) < 1.053671212772351e-08) {
      *t = a;
      return 0;
    }
    double f = a, g = a;
    for (int step = 0; step < kCentreNewtonLimit; ++step) {
      double f2 = f * f;
      double G = f - (1 + b) * f2 * f / 6 - e * f2 * f2 * f / 40;
      g = f - (G - a) / (1 - (1 + b) * f2 / 2 - e * f2 * f2 / 8);
      if (std::fabs(f - g) <= std::fabs(1e-7 * g)) break;
      f = g;
    }
    *t = g;
    return 0;
  }
  double q = p < 1 - p ? p : 1 - p;
  double x;
  if (beta_quantile(2 * q, df / 2, 0.5, &x) != 0) return 1;
  double r = std::sqrt(df * (1 - x) / x);
  if (1 - x < kIllConditioned && 2 * q >= 1e-3) r = refine_central_t(r, df, 1 - 2 * q);
  *t = p <= 0.5 ? -r : r;
  return 0;
}

}  // extern "C"
