/*
 * Computes the log tails and log density of a weighted sum of normal distributions at a point, and
 * inverts a log tail to find quantiles. A request first goes through a one-time preparation that
 * checks, scales and, for quantiles, sorts the caller's arrays in place; then either the
 * evaluation or the search runs. The search calls the same evaluation at its trial points, so it
 * overwrites x and the log fields of the struct as it goes.
 */
#include "numeric/normal_mixture.h"

#include <cfloat>
#include <cmath>
#include <utility>

#include "frame/missing_values.h"
#include "numeric/exp_pow.h"
#include "numeric/gamma_beta.h"
#include "numeric/normal.h"

namespace {

const double kLogZero = -9007199254740992.0;  // -2^53 stands for ln 0

// ln(e^A + e^B).
double log_add(double A, double B) {
  if (A == kLogZero) return B;
  if (B == kLogZero) return A;
  if (A == B) return 0.6931471805599453 + A;
  // The larger term is factored out: max + ln(1 + e^-d). With A = ln 0.3 and B = ln 0.1, d is
  // 1.0986 and e^-d is 1/3, so -1.2040 + ln(4/3) gives -0.9163, which is ln 0.4.
  double m = A > B ? A : B, d = std::fabs(A - B);
  return m + log_one_plus(exp_with_overflow_trap(-d < EXP_UNDERFLOW_LIMIT ? EXP_UNDERFLOW_LIMIT - 1 : -d));
}

bool prepare(NormalMixture *m) {
  if (m->flags & MIXTURE_PREPARED) return true;
  int32_t n = m->n;
  if (n <= 0) return false;
  double wmax = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (m->weights[i] < 0 || m->sds[i] < 0) return false;
    if (m->weights[i] > wmax) wmax = m->weights[i];
  }
  // Summing n weights this large could overflow; after the division each is at most 1 and the sum
  // at most n.
  if (wmax >= DBL_MAX / n)
    for (int32_t i = 0; i < n; ++i) m->weights[i] /= wmax;
  double sum = 0;
  for (int32_t i = 0; i < n; ++i) sum += m->weights[i];
  if (!(sum > 0)) return false;
  for (int32_t i = 0; i < n; ++i) m->weights[i] /= sum;
  // The quantile search brackets its target between neighbouring means and so needs them
  // ascending. The tails are a plain sum and do not depend on the order.
  if (m->flags & (MIXTURE_REQ_QUANTILE_P | MIXTURE_REQ_QUANTILE_Q)) {
    // Shell sort by mean, the three arrays together.
    for (int32_t gap = n / 2; gap > 0; gap /= 2)
      for (int32_t i = gap; i < n; ++i)
        for (int32_t j = i - gap; j >= 0 && m->means[j] > m->means[j + gap]; j -= gap) {
          std::swap(m->means[j], m->means[j + gap]);
          std::swap(m->weights[j], m->weights[j + gap]);
          std::swap(m->sds[j], m->sds[j + gap]);
        }
  }
  m->flags |= MIXTURE_PREPARED;
  return true;
}

// ln F (or ln(1 - F) for q requests) at x.
bool log_cdf_at(NormalMixture *m, double x, double *value, double *log_density) {
  m->x = x;
  if (normal_mixture_log_tails(m) != 0) return false;
  *value = (m->flags & MIXTURE_REQ_QUANTILE_P) ? m->log_lower : m->log_upper;
  *log_density = m->log_density;
  return true;
}

}  // namespace

extern "C" {

int32_t normal_mixture_log_tails(NormalMixture *m) {
  m->log_lower = m->log_upper = m->log_density = kLogZero;
  for (int32_t i = 0; i < m->n; ++i) {
    double w = m->weights[i];
    if (!(w > 0)) continue;
    // The floor keeps the division defined for a component with sd 0, which then acts as a very
    // steep step at its mean.
    double s = m->sds[i] < 1.053671212772351e-08 ? 1.053671212772351e-08 : m->sds[i];
    double z = (m->x - m->means[i]) / s, lo, up, ld;
    if (log_normal_tails(z, &lo, &up, &ld) != 0) {
      m->log_lower = m->log_upper = m->log_density = missing_std();
      return 1;
    }
    double lw = std::log(w);
    m->log_lower = log_add(m->log_lower, lw + lo);
    m->log_upper = log_add(m->log_upper, lw + up);
    m->log_density = log_add(m->log_density, lw + ld - std::log(s));
  }
  // Rounding in the sums can lift a log probability slightly above 0, that is, a probability above
  // 1.
  if (m->log_lower > 0) m->log_lower = 0;
  if (m->log_upper > 0) m->log_upper = 0;
  return 0;
}

int32_t normal_mixture_quantile(NormalMixture *m) {
  bool by_p = m->flags & MIXTURE_REQ_QUANTILE_P;
  double target = by_p ? m->p : m->q;
  if (!(target > 0 && target < 1)) return 1;
  double lt = std::log(target);
  // With a q request the function followed is ln(1 - F), which falls with x.
  auto crossed = [&](double v) { return by_p ? v > lt : v < lt; };
  int32_t n = m->n, k = 0;
  double v, ld;
  for (; k < n; ++k) {
    if (!log_cdf_at(m, m->means[k], &v, &ld)) return 1;
    if (crossed(v)) break;
  }
  double lo, hi, x;
  if (k == 0) {
    m->search_state = 1;
    double z = normal_quantile(by_p ? target : 1 - target);
    x = m->means[0] + m->sds[0] * z;
    lo = x - 10 * (m->sds[0] + 1);
    hi = m->means[0];
  } else if (k == n) {
    m->search_state = 3;
    double z = normal_quantile(by_p ? target : 1 - target);
    x = m->means[n - 1] + m->sds[n - 1] * z;
    lo = m->means[n - 1];
    hi = x + 10 * (m->sds[n - 1] + 1);
  } else {
    m->search_state = 2;
    lo = m->means[k - 1];
    hi = m->means[k];
    double nlo = lo + 5 * m->sds[k - 1], nhi = hi - 5 * m->sds[k];
    // An end moves five deviations inwards only if an evaluation there confirms that the target is
    // still on the inner side.
    if (nlo < hi && log_cdf_at(m, nlo, &v, &ld) && !crossed(v)) lo = nlo;
    if (nhi > lo && log_cdf_at(m, nhi, &v, &ld) && crossed(v)) hi = nhi;
    x = (lo + hi) / 2;
  }
  if (m->search_state < 1 || m->search_state > 3) return MIXTURE_STATUS_BAD_STATE;
  // Newton steps on ln F with the density as derivative, kept in the bracket.
  for (int i = 0; i < 30; ++i) {
    if (!log_cdf_at(m, x, &v, &ld)) return 1;
    if (crossed(v)) hi = x < hi ? x : hi;
    else lo = x > lo ? x : lo;
    double slope = exp_with_overflow_trap(ld - v < 700 ? ld - v : 700);  // d ln F / dx
    if (!by_p) slope = -exp_with_overflow_trap(ld - v < 700 ? ld - v : 700);
    double next = x - (v - lt) / slope;
    // The negated test also sends an infinite or NaN step, as a zero slope gives, to the midpoint.
    if (!(next > lo && next < hi)) next = (lo + hi) / 2;
    double step = std::fabs(next - x);
    x = next;
    double scale = std::fabs(x) > 0.001 ? std::fabs(x) : 0.001;
    if (step < 1e-7 * scale) break;
  }
  // A small step alone does not prove convergence, so the log tail itself is compared. If it is
  // off, bisection goes on with the bracket that the Newton steps have narrowed.
  if (log_cdf_at(m, x, &v, &ld) && std::fabs(v - lt) < 1e-5) {
    m->x = x;
    return 0;
  }
  // Bisection of the bracket.
  for (int i = 0; i < 200 && hi - lo >= 1e-5; ++i) {
    double mid = (lo + hi) / 2;
    if (!log_cdf_at(m, mid, &v, &ld)) return 1;
    if (crossed(v)) hi = mid;
    else lo = mid;
  }
  // For large x, neighbouring doubles can lie more than 1e-5 apart, and then no number of halvings
  // reaches this width.
  if (!(hi - lo < 1e-5)) return 1;
  m->x = (lo + hi) / 2;
  return 0;
}

int32_t evaluate_normal_mixture(NormalMixture *m) {
  if (!prepare(m)) return 1;
  if (m->flags & (MIXTURE_REQ_QUANTILE_P | MIXTURE_REQ_QUANTILE_Q)) return normal_mixture_quantile(m);
  return normal_mixture_log_tails(m);
}

}  // extern "C"
