// The notes of the standard errors and limits that quantiles cannot be
// given; Woodruff's limits from the quantiles at the limits of F(Yp).
#include <float.h>
#include <math.h>

#include "estimate/doda_vector.h"
#include "frame/missing_values.h"
#include "frame/return_codes.h"
#include "host/host_api.h"
#include "quantile/quantile.h"
#include "quantile/woodruff.h"

extern "C" {

void mark_quantile_overflow(DodaVector *v) {
  const double b = v->slot[DODA_OVERFLOW];
  v->slot[DODA_OVERFLOW] = (double)((is_special_value(b) || b <= 0 ? 0 : (int32_t)b) | DODA_OVERFLOW_QUANTILE_SE);
}

void mark_quantile_limits_outside(DodaVector *v, int32_t outside) {
  const double b = v->slot[DODA_OVERFLOW];
  const int32_t bits = is_special_value(b) || b <= 0 ? 0 : (int32_t)b;
  if (!outside && !(bits & DODA_QUANTILE_LIMITS_OUTSIDE)) return;  // the slot as it was
  v->slot[DODA_OVERFLOW] =
      (double)(outside ? bits | DODA_QUANTILE_LIMITS_OUTSIDE : bits & ~DODA_QUANTILE_LIMITS_OUTSIDE);
}

void report_quantile_limits_outside(ProcContext *ctx, int32_t domain) {
  auto outside = [](const DodaVector *v) {
    const double b = v ? v->slot[DODA_OVERFLOW] : 0;
    // (Quantiles of post-stratified weights that lost their digits are
    // missing whole, named with the column's underflows.)
    return !is_special_value(b) && b > 0 && ((int32_t)b & DODA_QUANTILE_LIMITS_OUTSIDE) != 0 &&
           ((int32_t)b & DODA_UNDERFLOW_SUMWGT) == 0;
  };
  for (int32_t k = 0; k < ctx->continuous_count; ++k) {
    bool any = false;
    if (domain < 0)
      any = outside(&ctx->column_stats[k]);
    else
      for (int32_t l = 0; l < ctx->domain_level_counts[domain] && !any; ++l)
        any = ctx->domain_levels[domain][l].stats && outside(ctx->domain_levels[domain][l].stats[k]);
    if (!any) continue;
    const VarDescriptor *d = ctx->continuous_vars[k].descriptor;
    if (domain < 0)
      host_issue_message(625, 3170, (int32_t)d->name_length, d->name);
    else
      host_issue_message(625, 3173, (int32_t)d->name_length, d->name, ctx->domain_label_lengths[domain],
                         ctx->domain_labels[domain]);
  }
}

int32_t set_woodruff_limits(PctlArrays *a, int32_t k, int32_t j, double half, double t, double qlo, double qhi,
                            int32_t symmetric) {
  const double yp = a->pctl_estimate[k][j];
  const double se = half / t, lower = symmetric ? yp - half : qlo, upper = symmetric ? yp + half : qhi;
  const double big = DBL_MAX;
  if (isinf(se) || isinf(lower) || isinf(upper) || (!is_special_value(half) && !(fabs(half) <= big))) {
    a->pctl_stderr[k][j] = a->pctl_lower[k][j] = a->pctl_upper[k][j] = missing_std();
    return 0;
  }
  a->pctl_stderr[k][j] = se;
  a->pctl_lower[k][j] = lower;
  a->pctl_upper[k][j] = upper;
  return 1;
}

}  // extern "C"

namespace orv_quant {

Woodruff limits_from(PctlArrays *a, int32_t k, int32_t j, const Quantile &qlo, const Quantile &qhi, double t,
                     int32_t symmetric) {
  if (qlo.missing() || qhi.missing() || is_special_value(t) || t == 0) {
    a->pctl_stderr[k][j] = a->pctl_lower[k][j] = a->pctl_upper[k][j] = missing_std();
    return Woodruff::kMissing;
  }
  // Half the distance, formed where the distance itself leaves the range
  // of numbers (values of both signs near 2^1023) at a power of 2 near the
  // values.
  double half = 0.5 * difference(qhi, qlo);
  if (!(fabs(half) <= DBL_MAX)) {
    const double m = fmax(fmax(fabs(qlo.x0), fabs(qlo.x1)), fmax(fabs(qhi.x0), fabs(qhi.x1)));
    const int32_t e = m > 0 && m <= DBL_MAX ? ilogb(m) : 0;
    half = ldexp(0.5 * difference(qhi, qlo, e), e);
  }
  if (!set_woodruff_limits(a, k, j, half, t, value_of(qlo), value_of(qhi), symmetric)) return Woodruff::kOverflow;
  return Woodruff::kSet;
}

}  // namespace orv_quant
