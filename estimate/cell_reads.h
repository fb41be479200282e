// Reads of the engine cell just read (ctx->cell_buffer) by the Taylor
// passes: a variable's statistics (an overflow marked in the vector of what
// it feeds), the powers of 2 of its sums of squares and the sums at them, its
// moments, the design effect's simple-random-sampling variance, and the
// weight variable's and a level variable's sums of weights.
#ifndef ORV_ESTIMATE_CELL_READS_H
#define ORV_ESTIMATE_CELL_READS_H

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "estimate/cell_moments.h"
#include "estimate/doda_vector.h"
#include "frame/missing_values.h"
#include "setup/proc_context.h"
#include "setup/setup.h"

// Statistic k of the variable whose slot table is t in the cell just read.
// A statistic whose engine sums overflowed (an infinity) marks the vector
// of its continuous column in column_stats (the whole sample, or the level
// in a domain pass) with the DODA_OVERFLOW_ bits of what it feeds.
double read_cell_statistic(ProcContext *ctx, const DodaSlotTable *t, int32_t k);

// read_cell_statistic with its common case at once: an ordinary number or a
// missing value as it stands, anything else (an overflow, which the read
// marks) through it.
static inline double cell_statistic(ProcContext *ctx, const DodaSlotTable *t, int32_t k) {
  double v;
  memcpy(&v, (const char *)ctx->cell_buffer + t->offset[k], sizeof v);
  return !is_special_value(v) || is_missing_value(v) ? v : read_cell_statistic(ctx, t, k);
}

// The same as the cell holds it, an overflow unmarked: for what only bounds
// a rounding, and marks nothing where it overflowed.
static inline double cell_statistic_as_held(const ProcContext *ctx, const DodaSlotTable *t, int32_t k) {
  double v;
  memcpy(&v, (const char *)ctx->cell_buffer + t->offset[k], sizeof v);
  return v;
}
// A power of 2 the engine gave (DODA_VALUE_SCALE, DODA_WEIGHT_SCALE): 0 when
// it is no number.
inline int32_t engine_scale(double k) { return is_special_value(k) || !(fabs(k) <= 2048) ? 0 : (int32_t)k; }

// Of the variable whose slot table is t, in the cell just read: the powers
// of 2 a and b of the engine's sums of squares, and one of those sums at
// them (code DODA_CSS_AT_SCALE to DODA_SUMSQWGT_AT_SCALE).  The step asks
// for them without clusters only (ctx->moments_at_scale); with clusters a
// and b read as 0 and the sums as the engine's statistics as they are.
inline int32_t cell_value_scale(ProcContext *ctx, const DodaSlotTable *t) {
  return ctx->moments_at_scale ? engine_scale(cell_statistic(ctx, t, DODA_VALUE_SCALE)) : 0;
}
inline int32_t cell_weight_scale(ProcContext *ctx, const DodaSlotTable *t) {
  return ctx->moments_at_scale ? engine_scale(cell_statistic(ctx, t, DODA_WEIGHT_SCALE)) : 0;
}
inline double cell_sum_at_scale(ProcContext *ctx, const DodaSlotTable *t, int32_t code) {
  if (ctx->moments_at_scale) return cell_statistic(ctx, t, code);
  switch (code) {
    case DODA_CSS_AT_SCALE: return cell_statistic(ctx, t, DODA_CSS);
    case DODA_CM_RR_AT_SCALE: return cell_statistic(ctx, t, DODA_CM_RR);
    case DODA_CM_RW_AT_SCALE: return cell_statistic(ctx, t, DODA_CM_RW);
    case DODA_CM_WW_AT_SCALE: return cell_statistic(ctx, t, DODA_CM_WW);
    default: return cell_statistic(ctx, t, DODA_SUMSQWGT);
  }
}

// The cell's sum of squared weights at the engine's scale (times 2^2b) and
// b, as the weight variable's statistics left them in ctx with a weight (with
// clusters the sum as it is and 0).
inline int32_t cell_weights_scale(const ProcContext *ctx) {
  return ctx->moments_at_scale && rows_weighted(ctx) ? engine_scale(ctx->cell_weight_scale) : 0;
}
inline double cell_weight_squares_at_scale(const ProcContext *ctx) {
  return ctx->moments_at_scale && rows_weighted(ctx) ? ctx->cell_weight_sq_sum_at_scale : ctx->cell_weight_sq_sum;
}

// The moments of the variable whose slot table is t, in the cell just read.
inline CellMoments cell_moments(ProcContext *ctx, const DodaSlotTable *t) {
  auto v = [&](int32_t k) { return cell_statistic(ctx, t, k); };
  auto scaled = [&](int32_t k) { return cell_sum_at_scale(ctx, t, k); };
  return CellMoments{v(DODA_NOBS),
                     v(DODA_SHIFT),
                     v(DODA_CELL_DEV),
                     v(DODA_CELL_DEV_LO),
                     v(DODA_SUMWGT),
                     scaled(DODA_CM_RR_AT_SCALE),
                     scaled(DODA_CM_RW_AT_SCALE),
                     scaled(DODA_CM_WW_AT_SCALE),
                     cell_value_scale(ctx, t),
                     cell_weight_scale(ctx, t)};
}

// The design effect's simple-random-sampling variance of the mean of the
// variable whose slot table is t, in the cell just read, whose weight total
// is w: the engine's VAR over w (VAR itself where w is no positive number).
// Where the engine took the values or the weights at powers of 2 a and b
// (ctx->deff_at_scale), formed from its CSS at them, times 2^*k (k = 2a),
// so that the squares of small values and weights keep their digits; else
// as it is (*k = 0).  A CSS past the largest number even so (it marks
// nothing) gives an infinity: the design effect is then missing, and named.
inline double cell_srs_variance(ProcContext *ctx, const DodaSlotTable *t, double w, int32_t *k) {
  *k = 0;
  const bool weight = !is_special_value(w) && w > 0;
  if (ctx->deff_at_scale) {
    const int32_t a = engine_scale(cell_statistic(ctx, t, DODA_VALUE_SCALE)),
                  b = engine_scale(cell_statistic(ctx, t, DODA_WEIGHT_SCALE));
    if (a != 0 || b != 0) {
      double css;
      memcpy(&css, (const char *)ctx->cell_buffer + t->offset[DODA_CSS_AT_SCALE], sizeof css);
      const double n = cell_statistic(ctx, t, DODA_NOBS);
      if (weight && !is_special_value(n) && n >= 2 && is_special_value(css) && !is_missing_value(css)) return INFINITY;
      if (!weight || is_special_value(n) || !(n >= 2) || is_special_value(css)) return missing_std();
      *k = 2 * a;
      return css / (n - 1) / at_scale(w, b);
    }
  }
  const double var = cell_statistic(ctx, t, DODA_VAR);
  return weight && !is_special_value(var) ? var / w : var;
}

// The low parts of a level variable's sums of weights and of squared
// weights (at 2^2b) in the cell just read, beyond their rounded values: 0
// under MISSING, whose sums are the weight variable's (without low parts),
// and for the squares where the step reads them as they are (with clusters).
inline double weight_sum_low(ProcContext *ctx, const DodaSlotTable *T) {
  return ctx->missing_as_level ? 0 : cell_statistic(ctx, T, DODA_SUMWGT_LO);
}
inline double weight_squares_low(ProcContext *ctx, const DodaSlotTable *T) {
  return ctx->missing_as_level || !ctx->moments_at_scale ? 0 : cell_statistic(ctx, T, DODA_SUMSQWGT_AT_SCALE_LO);
}

#endif
