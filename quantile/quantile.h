// Weighted quantiles of the continuous analysis variables: the tolerances
// the searches of the weighted distribution share (their rule for targets,
// running sums and interpolation is weight_sums.h's; distribution_search.h
// searches), the full-sample quantiles from the engine's order columns and
// the quantiles from the sorted store.
#ifndef ORV_QUANTILE_QUANTILE_H
#define ORV_QUANTILE_QUANTILE_H

#include <float.h>
#include <math.h>
#include <stdint.h>

#include "setup/proc_context.h"

#ifdef __cplusplus
extern "C" {
#endif

// 2^-53 (1 + 2^-51): the relative tolerance of values and fractions
// (cumulative weights are compared exactly: weight_sums.h).
#define QUANT_FUZZ_REL 1.110223024625157e-16
// 2^-51 (25 + 3 2^-48): the value tolerance of the cumulative weights at Yp.
#define QUANT_CDF_EPS 1.110223024625157e-14

// The power of 2 at which the squares of weights that sum to W are summed
// (the weights times 2^k), so that they stay numbers: 0 for a W within
// 2^+-256 of 1, else the one that brings W near 1 (weights of 2^-700 have
// squares below the range of numbers, of 2^700 beyond it).
static inline int32_t quantile_square_scale(double W) {
  if (!(W > 0) || !(W <= DBL_MAX)) return 0;
  const int32_t e = ilogb(W);
  return e < -256 || e > 256 ? -e : 0;
}
// The power of 2 k at which the replicate deviations of a quantile whose
// full-sample estimate is `est` are formed and summed (times 2^-k): the one
// that brings est near 1 where it lies beyond 2^256 (the squared deviations
// of values near 2^1000 overflow), else 0.  A deviation from such an
// estimate is 0 or at least its rounding: a number at that scale.
static inline int32_t quantile_deviation_scale(double est) {
  const double a = fabs(est);
  return a > 0x1p256 && a <= DBL_MAX ? ilogb(a) : 0;
}
// The tolerance of comparisons with a quantile formed from values of
// magnitude `from` (the larger of the two it lies between, or its own):
// their rounding, whatever the magnitude of the variable's other values.
static inline double quantile_rounding(double from) { return QUANT_FUZZ_REL * fabs(from); }

// Ways a replicate's quantile enters the replicate variance.
enum { REPQ_MODE_SMOOTH = 1, REPQ_MODE_CDF = 2, REPQ_MODE_SMOOTH_WIDE = 3 };

// a ~ b: b equals a within eps relative to a (to b when a is 0).
static inline int32_t quant_near(double a, double b, double eps) {
  const double d = fabs(a - b);
  return a != 0 ? d <= eps * fabs(a) : d <= eps * fabs(b);
}
// Notes in a vector's overflow slot that its quantiles' standard errors
// and limits are missing beyond the range of numbers.
void mark_quantile_overflow(DodaVector *v);
// Notes in a vector's overflow slot whether a quantile shown (of the
// requested fractions) has its standard error and limits missing because
// the limits of its F(Yp) leave 0 to 1 (`outside` 1), or clears the note (0).
void mark_quantile_limits_outside(DodaVector *v, int32_t outside);
// The NOTE of the quantiles shown whose limits of F(Yp) leave 0 to 1, their
// standard errors and limits missing (the vectors' notes above): once per
// variable of the whole sample (domain -1) or of the levels of DOMAIN
// effect `domain`.  Such missing values are what the method gives (extreme
// fractions of small samples meet it routinely), not a fault of the
// arithmetic: the return code stays as it is.
void report_quantile_limits_outside(ProcContext *ctx, int32_t domain);
// Woodruff's standard error and limits of variable k at fraction j from
// the quantiles qlo and qhi at the limits of F(Yp) and the half width
// `half` of their interval (t: the t quantile of the limits).  0, with the
// three missing, when one of them lies beyond the range of numbers (values
// near 2^1023): the caller names them.
int32_t set_woodruff_limits(PctlArrays *a, int32_t k, int32_t j, double half, double t, double qlo, double qhi,
                            int32_t symmetric);

// Full-sample quantiles from the order columns of the summary engine.
int32_t compute_tree_quantiles(ProcContext *ctx);
// Quantiles from the sorted observation store: the whole sample (level null)
// or one domain level.
int32_t compute_file_quantiles(ProcContext *ctx, DomainLevel *level);
// The same for every level of every DOMAIN request, with one sort of the
// store per variable.
int32_t compute_domain_file_quantiles(ProcContext *ctx);
// The same from the order values of the DOMAIN crossings (Taylor, set up
// with domain_quantiles_from_order); *to_store is set, and nothing else done,
// for a group whose order values cannot give the store's numbers.
int32_t compute_domain_order_quantiles(ProcContext *ctx, int32_t *to_store);

#ifdef __cplusplus
}
#endif

#endif
