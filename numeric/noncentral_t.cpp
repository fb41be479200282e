/*
 * Evaluates P(T <= t) for the noncentral t distribution and inverts it. The distribution function
 * takes one of four routes: a normal value at t = 0, the incomplete beta function at noncentrality
 * 0, quadrature of a normal factor against a gamma density for |delta| above 20 or t < 0 < delta,
 * and otherwise two Poisson-weighted beta series, one even and one odd. The quantile is a secant
 * iteration that calls the distribution function at its trial points, so a failure there ends it.
 */
#include "numeric/noncentral_t.h"

#include <cmath>

#include "frame/missing_values.h"
#include "numeric/exp_pow.h"
#include "numeric/gamma_beta.h"
#include "numeric/normal.h"
#include "numeric/quadrature.h"
#include "numeric/tdist.h"

namespace {

const double kSeriesTol = 2e-15;
const int kSeriesReach = 1000;
const double kIllConditioned = 1e-4;

int32_t central_t_cdf(double t, double df, double *value) {
  *value = missing_std();
  if (t == 0) {
    *value = normal_cdf(0.0);
    return 0;
  }
  double x = df / (t * t + df);
  double I, d;
  if (beta_cdf(x, df / 2, 0.5, &I, &d) != 0) return 1;
  double half = I / 2;
  *value = t < 0 ? half : 1 - half;
  // With t^2 small beside df, x = df / (t^2 + df) keeps only ulp(1) / (1 - x)
  // of relative precision in 1 - x (a p-value near 1 with df = 1e7 was wrong
  // in its seventh digit).  Unless the tail is small, take the probability of
  // |T| < |t| from the small and exact y = t^2 / (t^2 + df) instead.
  if (1 - x < kIllConditioned && I > 1e-3) {
    double y = t * t / (t * t + df), inner;
    if (beta_cdf(y, 0.5, df / 2, &inner, &d) == 0) *value = t < 0 ? (1 - inner) / 2 : (1 + inner) / 2;
  }
  return 0;
}

// With the chi-square variable written as 2x, T <= t means Z <= sqrt(x) a - delta; averaging Phi
// of that bound over the gamma(df / 2) density of x gives P(T <= t).
int32_t integral_form(double t, double df, double delta, double *value) {
  if (df < 0.5) return 1;
  NoncentralTIntegrand p{std::sqrt(2.0) * t / std::sqrt(df), delta, df / 2, log_gamma(df / 2)};
  double s = 1.0, f = 0.0;
  const double negligible = double_from_bits(0x036FFFFFFFFFFFFEull);
  int doublings = 0;
  // The quadrature must start where the integrand is not negligible: 1, 2, 4 and so on up to 512
  // are tried, and the form fails if it is negligible at all ten.
  for (;;) {
    if (noncentral_t_integrand(s, &p, &f, 0.0) != 0) return 1;
    if (!(f < negligible)) break;
    if (doublings == 9) return 1;
    s *= 2;
    ++doublings;
  }
  QuadratureRequest q{};
  q.integrand = noncentral_t_integrand;
  q.parameters = &p;
  q.tolerance = 2e-15;
  q.mode = QUAD_MODE_HALF_LINE;
  q.lower = 0.0;
  q.start = s;
  q.step = 1.0;
  q.max_halvings = 8;
  q.test_kind = 1;
  return grid_quadrature(&q, value) != 0 ? 1 : 0;
}

}  // namespace

extern "C" {

int32_t noncentral_t_integrand(double x, void *parameters, double *value, double) {
  const NoncentralTIntegrand *p = static_cast<const NoncentralTIntegrand *>(parameters);
  if (!(x > 0)) {
    *value = 0.0;
    return 0;
  }
  double e = (p->shape - 1) * std::log(x) - x - p->log_gamma_shape;
  double g = e < EXP_UNDERFLOW_LIMIT ? 0.0 : exp_with_overflow_trap(e);
  *value = normal_cdf(std::sqrt(x) * p->a - p->noncentrality) * g;
  return 0;
}

int32_t noncentral_t_series(int32_t i, double t, double df, double delta, double *partial_sum, double *base_term) {
  *partial_sum = 0.0;
  *base_term = 0.0;
  double t2 = t * t;
  double x = t2 / (t2 + df), omx = df / (t2 + df);
  if (1 - x < 1e-15) return 1;
  double f = df / 2, g = i / 2.0, h = g + 0.5;
  double I0, dens;
  if (beta_cdf(x, h, f, &I0, &dens) != 0) return 1;
  double ln_x, ln_1mx;
  if (t2 <= df / 2) {
    ln_x = std::log(x);
    ln_1mx = log_one_plus(-x);
  } else {
    ln_x = log_one_plus(-omx);
    ln_1mx = std::log(omx);
  }
  // R(h) = x^h (1 - x)^f / (h B(h, f)): I_x(h + 1, f) = I_x(h, f) - R(h).
  auto log_r = [&](double hh) { return hh * ln_x + f * ln_1mx - std::log(hh) - log_beta(hh, f); };
  double lambda = delta * delta / 2;
  double lw = g * std::log(lambda) - lambda - log_gamma(1 + g);
  // The other weights follow from the centre weight by multiplication, so one that underflowed
  // would make them all zero.
  if (lw < EXP_UNDERFLOW_LIMIT) return 1;
  double w0 = exp_with_overflow_trap(lw) / 2;
  // The sum of w_j (I_j - I_0) on both sides of the centre; the centre value
  // times the whole weight is the base term.
  int32_t v = (int32_t)std::trunc(g);
  int32_t lo_stop = v - kSeriesReach > 0 ? v - kSeriesReach : 0, hi_stop = v + kSeriesReach;
  double sum = 0.0;
  // Downward state.
  double wd = w0, gd = g, hd = h, dev_d = 0.0;
  int32_t id = v;
  // Upward state.
  double wu = w0, gu = g, hu = h, dev_u = 0.0, lr_u = log_r(h);
  double ru = lr_u < EXP_UNDERFLOW_LIMIT ? 0.0 : exp_with_overflow_trap(lr_u);
  int32_t iu = v;
  double last_d = 1.0, last_u = 1.0;
  bool down_open = true, up_open = true;
  while (down_open || up_open) {
    if (down_open) {
      // last_d starts at 1 and sum at 0, so the first step is taken. Reaching lo_stop just closes
      // this side, while the upper side fails when it reaches hi_stop unsettled.
      if (id > lo_stop && !(std::fabs(last_d) < kSeriesTol * std::fabs(sum))) {
        double lr = log_r(hd - 1);
        double rd = lr < EXP_UNDERFLOW_LIMIT ? 0.0 : exp_with_overflow_trap(lr);
        dev_d += rd;  // I_x(h - 1, f) = I_x(h, f) + R(h - 1)
        wd = wd * gd / lambda;
        gd -= 1;
        hd -= 1;
        --id;
        last_d = wd * dev_d;
        sum += last_d;
      } else {
        down_open = false;
      }
    }
    if (up_open) {
      if (!(std::fabs(last_u) < kSeriesTol * std::fabs(sum))) {
        if (iu >= hi_stop) return 1;
        dev_u -= ru;
        // R(h + 1) = R(h) x (h + f) / (h + 1): the ratio needs the old hu, so hu moves on
        // afterwards.
        ru = ru * x * (hu + f) / (hu + 1);
        hu += 1;
        gu += 1;
        wu = wu * lambda / gu;
        ++iu;
        last_u = wu * dev_u;
        sum += last_u;
      } else {
        up_open = false;
      }
    }
  }
  *partial_sum = sum;
  // The weights of the even series add up to 1/2, those of the odd one to erf(|delta| / sqrt(2)) /
  // 2.
  double factor = (i & 1) ? 0.5 * error_function(std::fabs(delta) * 0.7071067811865476) : 0.5;
  *base_term = factor * I0;
  return 0;
}

int32_t noncentral_t_cdf(double t, double df, double delta, double *value) {
  *value = missing_std();
  if (t == 0) {
    *value = normal_cdf(-delta);
    return 0;
  }
  if (delta == 0) return central_t_cdf(t, df, value);
  double F;
  if (std::fabs(delta) > 20 || (t < 0 && 0 < delta)) {
    if (integral_form(t, df, delta, &F) != 0) return 1;
  } else {
    // The start index grows with delta^2 and is made even: delta = 5 gives 13.2, cut to 13 and
    // lowered to 12, so the series start at 12 and 13.
    double r = 0.55 * (delta * delta - 1);
    if (r > 2147483647.0) return 1;
    int32_t i0 = r < 0 ? 0 : (int32_t)r;
    if (i0 & 1) i0 -= 1;
    double s1, b1, s2, b2;
    if (noncentral_t_series(i0, t, df, delta, &s1, &b1) != 0) return 1;
    if (noncentral_t_series(i0 + 1, t, df, delta, &s2, &b2) != 0) return 1;
    // total is the probability between 0 and t; the odd series is subtracted where t and delta
    // differ in sign. Phi(-delta) = P(T <= 0) then turns it into P(T <= t).
    double total = delta * t > 0 ? s1 + s2 + b1 + b2 : s1 - s2 + b1 - b2;
    F = t > 0 ? normal_cdf(-delta) + total : normal_cdf(-delta) - total;
  }
  *value = F < 0 ? 0.0 : F > 1 ? 1.0 : F;
  return 0;
}

int32_t noncentral_t_quantile(double p, double df, double delta, double *t) {
  double t0;
  if (student_t_quantile(p, df, &t0) != 0) return 1;
  if (delta == 0) {
    *t = t0;
    return 0;
  }
  double e, d;
  if (df > 10) {
    e = t0 + delta;
    d = e + 0.1;
  } else if (p < normal_cdf(-delta)) {
    e = -1;
    d = -1 - std::fabs(delta);
  } else {
    d = std::fabs(delta) + 1;
    e = d / 2;
  }
  // A tiny delta leaves -1 and -1 - |delta| almost equal, and the secant needs two distinct
  // points.
  if (std::fabs(d - e) < 1.053671212772351e-08) d = e + 0.1;
  const double tiny = double_from_bits(0x0089000000000002ull);
  double Fd;
  if (noncentral_t_cdf(d, df, delta, &Fd) != 0 || Fd < tiny) return 1;
  double tau = 1e-6 * (p < 1 - p ? p : 1 - p);
  for (int evaluation = 1; evaluation <= 71; ++evaluation) {
    double F;
    if (noncentral_t_cdf(e, df, delta, &F) != 0 || F < tiny) return 1;
    if (std::fabs(F - p) <= tau) {
      *t = e;
      return 0;
    }
    // So near 1, 1 - F has few digits left; e moves left without a secant step, and d and Fd stay.
    if (F > 0.999999999999) {
      e = e > 0 ? e / 2 : e * 2;
      continue;
    }
    // Secant step on the log odds ln(F / (1 - F)), which do not flatten out in the tails as F
    // does.
    double next = e + (d - e) * std::log((1 - p) / (1 - F) * F / p) / std::log((1 - Fd) / (1 - F) * F / Fd);
    d = e;
    Fd = F;
    e = next;
  }
  return 1;
}

}  // extern "C"
