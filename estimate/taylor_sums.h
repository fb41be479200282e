// Taylor sums of the estimation passes from a cell's shifted engine sums.
// The summary engine gives, per cell and analysis variable, its shift K (the
// first value of the BY group), S = sum w (y - K) and the co-moments of
// u = w (y - K) and w (DODA_SHIFT to DODA_CM_WW).  The passes form every
// linearized value about K: with d = ybar - K (from the sums of S, never as
// ybar less K) the mean's linearized values are z W = u - d w, and the
// total's unit values t = w y = u + K w.  A constant added to the data then
// leaves every variance as it is to rounding; the test of designs and
// offsets in tests/mainroad (LargeMeansKeepTheirStandardErrors) pins it.
#ifndef ORV_ESTIMATE_TAYLOR_SUMS_H
#define ORV_ESTIMATE_TAYLOR_SUMS_H

#include <string.h>

#include "estimate/doda_vector.h"
#include "estimate/estimate.h"
#include "frame/missing_values.h"

// The co-moments of one variable in the cell just read, or false when one is
// missing (a variable without values in the cell).
typedef struct CellMoments {
  double n;        // rows that count
  double shift;    // K
  double sum_u;    // S = sum u
  double sum_w;    // sum w
  double cuu, cuw, cww;
} CellMoments;

#ifdef __cplusplus

// sum (z W - mean)^2 over the cell's rows, z W = u - d w: the mean's
// linearized values' sum of squared deviations from their cell mean.
inline double cell_mean_ss(const CellMoments &m, double d) {
  const double s = m.cuu - d * (2 * m.cuw - d * m.cww);
  return s > 0 ? s : 0;
}

// sum z W over the cell's rows.
inline double cell_mean_sum(const CellMoments &m, double d) { return m.sum_u - d * m.sum_w; }

// sum (t - mean t)^2 over the cell's rows, t = w y = u + K w: the total's unit
// values' sum of squared deviations from their cell mean.
inline double cell_total_ss(const CellMoments &m) {
  const double K = m.shift;
  const double s = m.cuu + K * (2 * m.cuw + K * m.cww);
  return s > 0 ? s : 0;
}

// sum u^2 and sum u w over the cell's rows (raw sums about the shift).
inline double cell_sum_uu(const CellMoments &m) { return m.n > 0 ? m.cuu + m.sum_u * m.sum_u / m.n : 0; }
inline double cell_sum_uw(const CellMoments &m) { return m.n > 0 ? m.cuw + m.sum_u * m.sum_w / m.n : 0; }

// Whether every moment is a number.
inline bool cell_moments_usable(const CellMoments &m) {
  const double v[] = {m.n, m.shift, m.sum_u, m.sum_w, m.cuu, m.cuw, m.cww};
  for (double x : v)
    if (is_special_value(x)) return false;
  return true;
}

// The moments of the variable whose slot table is t, in the cell just read.
inline CellMoments cell_moments(ProcContext *ctx, const DodaSlotTable *t) {
  auto v = [&](int32_t k) { return read_cell_statistic(ctx, t, k); };
  return CellMoments{v(DODA_NOBS), v(DODA_SHIFT), v(DODA_SUMDEV), v(DODA_SUMWGT), v(DODA_CM_UU), v(DODA_CM_UW),
                     v(DODA_CM_WW)};
}

// Copies the means a pass linearizes about (LINMEAN, LINDEV, SHIFT and the
// denominator weight) from one vector to another.
inline void copy_linearization_means(DodaVector *to, const DodaVector *from) {
  static const int32_t codes[] = {DODA_LINMEAN, DODA_LINDEV, DODA_SHIFT, DODA_DENOMWGT};
  for (int32_t c : codes) to->slot[c] = from->slot[c];
}

#endif

#endif
