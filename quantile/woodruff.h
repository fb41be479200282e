// Woodruff's standard error and limits of a quantile, one rule for every
// path that takes them (the whole sample's order columns, the observation
// store, DOMAIN levels, and FULLER2's replicate variance of F(Yp)): the
// limits of F(Yp), F -/+ t times its standard error, turned back into
// quantiles through the target's weighted distribution; the standard error
// half their distance over t, formed from the two quantiles' parts
// (weight_sums.h), so that what their values share cancels exactly.
#ifndef ORV_QUANTILE_WOODRUFF_H
#define ORV_QUANTILE_WOODRUFF_H

#include <math.h>

#include "frame/missing_values.h"
#include "numeric/tdist.h"
#include "quantile/quantile.h"
#include "quantile/weight_sums.h"

namespace orv_quant {

enum class Woodruff {
  kSet,       // standard error and limits set
  kOutside,   // the limits of F(Yp) leave 0 to 1: the three missing
  kOverflow,  // one of them beyond the range of numbers: the three missing
  kMissing,   // the variance unusable (negative): the three missing
  kNone,      // no variance: nothing set
};

// Whether the whole sample's quantile at fraction p has Woodruff limits:
// its extremes (the fractions 0 and 1) have none, on every path (a DOMAIN
// level's have, as any other fraction).
inline bool whole_sample_limits(double p) { return p > 0 && p < 1; }

// The standard error and limits of variable k at fraction j from the
// quantiles at the limits of F(Yp) (t: the t quantile of the limits); the
// symmetric limits are the estimate plus and minus half their distance.
Woodruff limits_from(PctlArrays *a, int32_t k, int32_t j, const Quantile &qlo, const Quantile &qhi, double t,
                     int32_t symmetric);

// The limits of F(Yp) = F with variance var (alpha, df: those of the
// step), or kOutside (kNone, kMissing) where there are none.
inline Woodruff share_limits(double F, double var, double df, double alpha, double *lo, double *hi) {
  if (is_special_value(var)) return Woodruff::kNone;
  if (var < 0 || is_special_value(F)) return Woodruff::kMissing;
  const double se = sqrt(var);
  *lo = t_confidence_limit(alpha / 2, df, F, se);
  *hi = t_confidence_limit(1 - alpha / 2, df, F, se);
  if (is_special_value(*lo) || *lo < 0 || is_special_value(*hi) || *hi > 1) return Woodruff::kOutside;
  return Woodruff::kSet;
}

// Woodruff's limits of variable k at fraction j, the quantile at a share
// given by at(share, &q) (false: a failed read, nothing set): the three
// missing where the limits of F(Yp) leave 0 to 1 or the variance is
// negative.  *failed says a search failed.
template <class At>
Woodruff woodruff_limits(PctlArrays *a, int32_t k, int32_t j, double F, double var, double df, double alpha, double t,
                         int32_t symmetric, At at, bool *failed) {
  *failed = false;
  double lo = 0, hi = 0;
  const Woodruff s = share_limits(F, var, df, alpha, &lo, &hi);
  if (s == Woodruff::kNone) return s;
  if (s != Woodruff::kSet) {
    a->pctl_stderr[k][j] = a->pctl_lower[k][j] = a->pctl_upper[k][j] = missing_std();
    return s;
  }
  Quantile qlo, qhi;
  if (!at(lo, &qlo) || !at(hi, &qhi)) {
    *failed = true;
    return Woodruff::kNone;
  }
  return limits_from(a, k, j, qlo, qhi, t, symmetric);
}

}  // namespace orv_quant

#endif
