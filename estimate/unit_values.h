// A unit's values in the Taylor passes' stratum vectors: its sum about the
// mean linearized about and the magnitude of what it is formed from, the
// bound of what its rows' spread adds to the rounding, the rounding noise a
// unit adds to the stratum's sums of squares, and the centre of the
// stratum's units' totals, about which each unit's total is taken.
#ifndef ORV_ESTIMATE_UNIT_VALUES_H
#define ORV_ESTIMATE_UNIT_VALUES_H

#include <float.h>
#include <math.h>
#include <stdint.h>

#include "estimate/cell_moments.h"
#include "estimate/cell_reads.h"
#include "estimate/doda_vector.h"
#include "frame/missing_values.h"
#include "frame/twice_precision.h"
#include "setup/proc_context.h"

// The sum of w (y - mean) over the rows of the cell just read (a unit) of
// the continuous column whose slot table is t, s the slots of the vector
// that holds the mean linearized about: the cell's weight times e, formed
// to its last digits; missing when that cannot be formed.  With the weight
// times 2^b (weight_total_scale of the denominator weight: a number where
// both weights and values are small) the sum is times 2^b.
inline double unit_mean_sum(ProcContext *ctx, const DodaSlotTable *t, const double *s, int32_t b = 0) {
  const double W = cell_statistic(ctx, t, DODA_SUMWGT), dev = cell_statistic(ctx, t, DODA_CELL_DEV),
               lo = cell_statistic(ctx, t, DODA_CELL_DEV_LO);
  const double D = s[DODA_LINDEV], D_lo = s[DODA_LINDEV_LO];
  if (is_special_value(W) || is_special_value(dev) || is_special_value(lo) || is_special_value(D) ||
      is_special_value(D_lo))
    return missing_std();
  return at_scale(W, b) * twice_difference(dev, lo, D, D_lo);
}

// The magnitude of what unit_mean_sum is formed from: the sum itself, and
// the cell's weight times a unit in the last place of the means' twice
// precision (2^-53 of the means about the shift), or the means themselves
// where those are smaller (a shift far beyond the means leaves their
// difference to the means' own digits), so that the values of units whose
// means are equal count as residues however exact they come out (times 2^b
// with the sum).
inline double unit_mean_sum_terms(ProcContext *ctx, const DodaSlotTable *t, const double *s, double sum,
                                  int32_t b = 0) {
  const double W = cell_statistic(ctx, t, DODA_SUMWGT), dev = cell_statistic(ctx, t, DODA_CELL_DEV),
               lo = cell_statistic(ctx, t, DODA_CELL_DEV_LO);
  const double D = s[DODA_LINDEV];
  if (is_special_value(sum) || is_special_value(W) || is_special_value(dev) || is_special_value(D)) return 0;
  double unit = 0x1p-53 * (fabs(dev) + fabs(D));
  // (Means far below the shift, the first value of a level of values far
  // larger: the high parts are the shift's, and the low parts hold the
  // means, rounded to their own last digits.)
  const double K = s[DODA_SHIFT], M = s[DODA_LINMEAN];
  if (!is_special_value(K) && !is_special_value(lo) && !is_special_value(M)) {
    const double own = fabs(mean_from_shift(K, dev, lo)) + fabs(M);
    if (own < unit) unit = own;
  }
  return fabs(sum) + fabs(at_scale(W, b)) * unit;
}

// What the rows of the cell just read (a unit) of the continuous column
// whose slot table is t may add to the rounding of its sum about a mean:
// their sum of w |y - cell mean|, at most the root of (sum w) CSS, and at
// most that of n sum r^2 (r = w (y - cell mean)), the nearer where the
// weights spread apart (small weights of large values beside large weights:
// the first bound carries the largest weight times the largest value); 0
// when that is no number; times 2^k.
inline double cell_spread(ProcContext *ctx, const DodaSlotTable *t, int32_t k = 0) {
  // (From the CSS at the engine's scales, 2^(2a + b), and the weight at
  // 2^b: the root of their product at 2^(a + b); sum r^2 at 2^(2a + 2b).)
  const int32_t a = cell_value_scale(ctx, t), b = cell_weight_scale(ctx, t);
  const double w = at_scale(cell_statistic(ctx, t, DODA_SUMWGT), b), css = cell_sum_at_scale(ctx, t, DODA_CSS_AT_SCALE);
  if (is_special_value(w) || !(w > 0)) return 0;
  const double n = cell_statistic(ctx, t, DODA_NOBS),
               rr = cell_statistic_as_held(ctx, t, ctx->moments_at_scale ? DODA_CM_RR_AT_SCALE : DODA_CM_RR);
  const double by_rows =
      !is_special_value(n) && n > 0 && !is_special_value(rr) && rr >= 0 ? sqrt(n) * sqrt(rr) : INFINITY;
  if (is_special_value(css) && !is_missing_value(css)) {
    // A CSS past the largest number (large values): the sum is at most the
    // weight times the range of the values.
    const double lo = cell_statistic(ctx, t, DODA_MIN), hi = cell_statistic(ctx, t, DODA_MAX);
    if (is_special_value(lo) || is_special_value(hi)) return 0;
    const double bound = at_scale(w, k - b) * (hi - lo), rows = at_scale(by_rows, k - (a + b));
    return rows < bound ? rows : bound <= DBL_MAX ? bound : 0;
  }
  if (is_special_value(css) || !(css > 0)) return 0;
  const double bound = sqrt(w) * sqrt(css);
  return at_scale(by_rows < bound ? by_rows : bound, k - (a + b));
}

// What one unit's values may carry of rounding, against the data that
// formed them.  y: the magnitude of its total; x - w LINMEAN: its linearized
// value's numerator (x_terms the magnitude of the sum x, w the weight it is
// formed with, 0 for a continuous column whose x is its sum about the mean
// already), divided by DENOMWGT; spread: its rows' cell_spread.  With b,
// x_terms and the mean's spread (mean_spread) are times 2^b, as the
// unit_mean_sum of a continuous column (w 0).
struct UnitNoise {
  double y = 0, w = 0, x_terms = 0, spread = 0;
  int32_t b = 0;
  double mean_spread = 0;
};

// One unit joins stratum vector slots s: the rounding error its values may
// carry.
inline void add_unit_noise(double *s, const UnitNoise &u) {
  const double W = at_scale(fabs(s[DODA_DENOMWGT]), u.b);
  const double pw = u.w != 0 ? fabs(u.w * s[DODA_LINMEAN]) : 0;
  s[DODA_SS_NOISE] += unit_noise(at_scale(fabs(u.y) + u.spread, scale_slot(s[DODA_VARSUM_SCALE])));
  if (W > 0)
    s[DODA_ZSS_NOISE] += unit_noise(at_scale((u.x_terms + pw + u.mean_spread) / W, scale_slot(s[DODA_VAR_SCALE])));
}

// A unit's total t = sum w y of a continuous column (y: as the engine gave
// it, times 2^kt, the scale of the column's total) about the centre of its
// stratum vector slots s, for the running sums of the total's unit values
// (MPSUSUM, SSOFCLUS): units whose totals share the values' offset (years,
// timestamps) lose no digit of their spread to it.  The centre is the total
// of the stratum's first unit that has one, c = W0 m0 with its weight W0 and
// mean m0 = K + d0 about the shift K (made here, and the units before it,
// of value 0, moved with it: MPSUSUM less c); then a unit of weight W and
// mean K + d has t - c = (W - W0) m0 + W (d - d0), d - d0 formed to its last
// digits.  W and d: the unit's SUMWGT, and CELL_DEV with CELL_DEV_LO.
// *terms: the magnitude of what the value is formed from (for its
// rounding), at the column's own scale; where a and b are larger than t
// and c (means far apart), t - c itself.  A total that is no number is
// returned as it is, and so is every total of a stratum without a centre.
inline double unit_total_about_centre(double *s, double y, double W, TwiceDouble d, int32_t kt, double *terms) {
  *terms = fabs(at_scale(y, -kt));
  if (is_special_value(y)) return y;
  const double K = s[DODA_SHIFT];
  const bool parts = !is_special_value(W) && W > 0 && !is_special_value(d.hi) && !is_special_value(d.lo) &&
                     !is_special_value(K);
  double &W0 = s[DODA_CENTRE_WEIGHT];
  if (!(W0 > 0)) {
    if (!parts || is_special_value(s[DODA_MPSUSUM])) return y;
    W0 = W;
    s[DODA_CENTRE_DEV] = d.hi;
    s[DODA_CENTRE_DEV_LO] = d.lo;
    s[DODA_TOTAL_CENTRE] = y;
    s[DODA_MPSUSUM] -= y;
    *terms = 0;
    return 0;
  }
  const double c = s[DODA_TOTAL_CENTRE];
  if (!parts) return y - c;
  const double d0 = s[DODA_CENTRE_DEV], d0_lo = s[DODA_CENTRE_DEV_LO];
  const double a = at_scale(W - W0, kt) * mean_from_shift(K, d0, d0_lo),
               b = at_scale(W, kt) * twice_difference(d.hi, d.lo, d0, d0_lo), v = a + b;
  if (!(fabs(v) <= DBL_MAX)) return y - c;
  // Units whose means lie far apart (weights and values spread apart: a
  // light unit of large values beside ordinary ones) cancel in a and b
  // beyond the totals themselves: their difference is the closer then.
  const double parts_size = fabs(a) + fabs(b), totals_size = fabs(y) + fabs(c);
  if (parts_size > totals_size) {
    *terms = at_scale(totals_size, -kt);
    return y - c;
  }
  *terms = at_scale(parts_size, -kt);
  return v;
}

// The mean of the total's unit values of stratum vector slots s, those of
// units of value 0 included (NOMCAR's, or a DOMAIN level's outside units):
// MPSUSUM about the centre, plus the centre.
inline double total_units_mean(const double *s) { return s[DODA_MPSUSUM] + s[DODA_TOTAL_CENTRE]; }

// Without clusters the units are the rows, whose total's sums of squares come
// from the engine's sums about the cells' means: the running mean of their
// values that rule 109 formed in MPSUSUM is the centre, and MPSUSUM 0.
inline void rows_total_centre(double *s) {
  if (is_special_value(s[DODA_MPSUSUM])) return;
  s[DODA_TOTAL_CENTRE] = s[DODA_MPSUSUM];
  s[DODA_MPSUSUM] = 0;
}

#endif
