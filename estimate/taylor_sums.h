// Taylor sums of the estimation passes from a cell's engine moments.
// The summary engine gives, per cell and analysis variable, the variable's
// shift K (its first value in the BY group), the cell's mean about it
// d = ybar - K to twice the precision (DODA_CELL_DEV and DODA_CELL_DEV_LO),
// and the co-moments of r = w (y - ybar) and w about their plain means
// (DODA_CM_RR, DODA_CM_RW, DODA_CM_WW).  A mean the passes linearize about is
// kept the same way, D = mean - K to twice the precision (DODA_LINDEV and
// DODA_LINDEV_LO): the mean's linearized values of a cell are then
// z W = w (y - mean) = r + e w with e = d - D formed to its last digit, and
// the total's unit values t = w y = r + ybar w.  A constant added to the data
// leaves every variance as it is to rounding (K), and so does a cell whose
// values lie far from K or from the cells beside it (the co-moments about
// the cell's own mean and e): the tests of designs and offsets in
// tests/mainroad (LargeValues, FarApartValues) pin it.
#ifndef ORV_ESTIMATE_TAYLOR_SUMS_H
#define ORV_ESTIMATE_TAYLOR_SUMS_H

#include <math.h>
#include <string.h>

#include "estimate/doda_vector.h"
#include "estimate/estimate.h"
#include "frame/missing_values.h"
#include "frame/twice_precision.h"
#include "setup/setup.h"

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

// The moments of one variable in the cell just read; see
// cell_moments_usable for a variable without values in the cell.  The
// co-moments are those the engine keeps at the powers of 2 a and b of the
// values and the weights (0 and 0 but for values or weights so small that
// their squares would underflow): crr times 2^(2a + 2b), crw times
// 2^(a + 2b), cww times 2^2b; the sums of squares formed from them below are
// at 2^(2a + 2b) (moments_scale).
typedef struct CellMoments {
  double n;        // rows that count
  double shift;    // K
  double dev;      // d = ybar - K, rounded
  double dev_lo;   // the rest of d
  double sum_w;    // sum w
  double crr, crw, cww;
  int32_t a, b;    // DODA_VALUE_SCALE and DODA_WEIGHT_SCALE
} CellMoments;

#ifdef __cplusplus

// x times 2^k (x itself for k = 0, or when it is missing).
inline double at_scale(double x, int32_t k) { return k == 0 || is_special_value(x) ? x : ldexp(x, k); }

// x / W^2 times 2^k, formed where W^2 lies outside the range of numbers
// (weight totals past 2^512 or below 2^-511), or x / W^2 does (a sum of
// squares far below the weights', small products beside large weights),
// with W taken near 1 and its power of 2 moved into k: the same number, to
// the bit, as x / (W W) times 2^k wherever W W and the quotient are normal
// numbers (the only form then taken).
inline double over_square_at_scale(double x, double W, int32_t k) {
  const double W2 = W * W;
  if (is_special_value(x) || is_special_value(W) || !(W != 0)) return at_scale(x / W2, k);
  if (W2 >= 2.2250738585072014e-308 && W2 <= 1.7976931348623157e308) {
    const double q = x / W2;
    if (x == 0 || (fabs(q) >= 2.2250738585072014e-308 && fabs(q) <= 1.7976931348623157e308)) return at_scale(q, k);
  }
  const int e = ilogb(W);
  const double w = ldexp(W, -e);
  return at_scale(x / (w * w), k - 2 * e);
}

// e = d - D: the cell's mean about the mean linearized about.
inline double cell_offset(const CellMoments &m, double D, double D_lo) {
  return twice_difference(m.dev, m.dev_lo, D, D_lo);
}

// The power of 2 of the sums of squares formed from the moments:
// 2^(2a + 2b).
inline int32_t moments_scale(const CellMoments &m) { return 2 * (m.a + m.b); }

// sum (z W - mean)^2 over the cell's rows, z W = r + e w: the mean's
// linearized values' sum of squared deviations from their cell mean, times
// 2^moments_scale.
inline double cell_mean_ss(const CellMoments &m, double D, double D_lo) {
  const double e = at_scale(cell_offset(m, D, D_lo), m.a);
  const double s = m.crr + e * (2 * m.crw + e * m.cww);
  return s > 0 ? s : 0;
}

// sum z W over the cell's rows: (sum w) e, times 2^b (the weights at the
// engine's scale, where the product is a number however small both are;
// divided by a weight total times 2^b it is the same as without).
inline double cell_mean_sum(const CellMoments &m, double D, double D_lo) {
  return at_scale(m.sum_w, m.b) * cell_offset(m, D, D_lo);
}

// K + (dev + dev_lo), rounded once more or less.
inline double mean_from_shift(double K, double dev, double dev_lo) {
  return rounded_sum(TwiceDouble{K, 0}, TwiceDouble{dev, dev_lo});
}

// The cell's mean ybar = K + d.
inline double cell_mean(const CellMoments &m) { return mean_from_shift(m.shift, m.dev, m.dev_lo); }

// sum (t - mean t)^2 over the cell's rows, t = w y = r + ybar w: the total's
// unit values' sum of squared deviations from their cell mean, times
// 2^moments_scale.
inline double cell_total_ss(const CellMoments &m) {
  const double ybar = at_scale(cell_mean(m), m.a);
  const double s = m.crr + ybar * (2 * m.crw + ybar * m.cww);
  return s > 0 ? s : 0;
}

// The magnitude of the terms of the co-moment forms above (cell_mean_ss and
// cell_total_ss), whose rounding (terms_noise) they carry: a sum of squares
// within it, formed from values that are equal, counts as 0 (times
// 2^moments_scale too).
inline double cell_mean_ss_terms(const CellMoments &m, double D, double D_lo) {
  const double e = at_scale(cell_offset(m, D, D_lo), m.a);
  return fabs(m.crr) + fabs(2 * e * m.crw) + e * e * fabs(m.cww);
}
inline double cell_total_ss_terms(const CellMoments &m) {
  const double ybar = at_scale(cell_mean(m), m.a);
  return fabs(m.crr) + fabs(2 * ybar * m.crw) + ybar * ybar * fabs(m.cww);
}

// Whether every moment is a number.
inline bool cell_moments_usable(const CellMoments &m) {
  const double v[] = {m.n, m.shift, m.dev, m.dev_lo, m.sum_w, m.crr, m.crw, m.cww};
  for (double x : v)
    if (is_special_value(x)) return false;
  return true;
}

// Whether the cell's co-moments of the weights lie below the normal
// numbers (two or more rows whose weights at the engine's scale sum below
// 2^-484, weights far below the rest of the data's: exact to no more than
// n 2^-1073, as the engine holds them) while the sums of squares formed
// from them move them by a gap so far that what they lost counts beside
// 2^-60 of the other terms: the cell's offset from the mean D (the mean's)
// or its mean (the total's), at the values' scale.  Then the variances
// formed from them underflow, marked in vector slots s; so too where the
// engine marked such a loss in its own merges (statistic 30 -infinity).
inline bool cell_weights_lost(double *s, const CellMoments &m, double D, double D_lo) {
  bool lost = is_special_value(m.cww) && !is_missing_value(m.cww) && m.cww < 0;
  if (!lost && cell_moments_usable(m) && !is_special_value(D) && !is_special_value(D_lo) &&
      host_weights_below_range(m.n, at_scale(m.sum_w, m.b))) {
    const double gaps[] = {at_scale(cell_offset(m, D, D_lo), m.a), at_scale(cell_mean(m), m.a)};
    for (const double g : gaps)
      if (host_weights_loss_counts(host_weights_moved_loss(m.n, g), fabs(m.crr) + fabs(2 * g * m.crw))) lost = true;
  }
  if (lost) {
    const int32_t had = is_special_value(s[DODA_OVERFLOW]) ? 0 : (int32_t)s[DODA_OVERFLOW];
    s[DODA_OVERFLOW] = (double)(had | DODA_UNDERFLOW_VAR | DODA_UNDERFLOW_VARSUM);
  }
  return lost;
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

// The design effect's simple-random-sampling variance of a level's
// proportion, p (1 - p) / (n - 1) with p = w / W, as (w - w^2 / W) / ((n - 1)
// W), or where the weight outside the level o = W - w is known (o >= 0) as
// w (o / W) / ((n - 1) W), which keeps 1 - p to its digits: the weights
// taken at a power of 2 that keeps w^2 a number where they are far from 1
// (it changes no digit).
inline double level_srs_variance(double w, double W, double n, double o = -1) {
  const int32_t e = ilogb(W);
  if (W > 0 && (e < -400 || e > 400)) w = ldexp(w, -e), W = ldexp(W, -e), o = o >= 0 ? ldexp(o, -e) : o;
  if (o >= 0) {
    // (w o / ((n - 1) W^2), formed to twice the precision and rounded once.)
    const TwiceDouble den = twice_product(twice_product(TwiceDouble{W, 0}, TwiceDouble{W, 0}), TwiceDouble{n - 1, 0});
    const TwiceDouble q = twice_quotient(exact_product(w, o), den);
    if (std::isfinite(q.hi) && std::isfinite(q.lo) && den.hi > 0) return q.hi + q.lo;
    return w * (o / W) / ((n - 1) * W);
  }
  return (w - w * w / W) / ((n - 1) * W);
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
    return rows < bound ? rows : bound <= 1.7976931348623157e308 ? bound : 0;
  }
  if (is_special_value(css) || !(css > 0)) return 0;
  const double bound = sqrt(w) * sqrt(css);
  return at_scale(by_rows < bound ? by_rows : bound, k - (a + b));
}

// One unit joins stratum vector slots s: the rounding error its values may
// carry, against the data that formed them.  y: its total; x - w LINMEAN:
// its linearized value's numerator (x_terms the magnitude of the sum x, w
// the weight it is formed with, 0 for a continuous column whose x is its sum
// about the mean already), divided by DENOMWGT; spread: its rows'
// cell_spread.  With b, x_terms and the mean's spread (mean_spread) are
// times 2^b, as the unit_mean_sum of a continuous column (w 0).
inline void add_unit_noise_at(double *s, double y, double w, double x_terms, double spread, int32_t b,
                              double mean_spread) {
  const double W = at_scale(fabs(s[DODA_DENOMWGT]), b);
  const double pw = w != 0 ? fabs(w * s[DODA_LINMEAN]) : 0;
  s[DODA_SS_NOISE] += unit_noise(at_scale(fabs(y) + spread, scale_slot(s[DODA_VARSUM_SCALE])));
  if (W > 0)
    s[DODA_ZSS_NOISE] += unit_noise(at_scale((x_terms + pw + mean_spread) / W, scale_slot(s[DODA_VAR_SCALE])));
}
inline void add_unit_noise(double *s, double y, double w, double x_terms, double spread) {
  add_unit_noise_at(s, y, w, x_terms, spread, 0, spread);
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
// digits.  W, d and d_lo: the unit's SUMWGT, CELL_DEV and CELL_DEV_LO.
// *terms: the magnitude of what the value is formed from (for its
// rounding), at the column's own scale.  A total that is no number is
// returned as it is, and so is every total of a stratum without a centre.
inline double unit_total_about_centre(double *s, double y, double W, double d, double d_lo, int32_t kt,
                                      double *terms) {
  *terms = fabs(at_scale(y, -kt));
  if (is_special_value(y)) return y;
  const double K = s[DODA_SHIFT];
  const bool parts = !is_special_value(W) && W > 0 && !is_special_value(d) && !is_special_value(d_lo) &&
                     !is_special_value(K);
  double &W0 = s[DODA_CENTRE_WEIGHT];
  if (!(W0 > 0)) {
    if (!parts || is_special_value(s[DODA_MPSUSUM])) return y;
    W0 = W;
    s[DODA_CENTRE_DEV] = d;
    s[DODA_CENTRE_DEV_LO] = d_lo;
    s[DODA_TOTAL_CENTRE] = y;
    s[DODA_MPSUSUM] -= y;
    *terms = 0;
    return 0;
  }
  const double c = s[DODA_TOTAL_CENTRE];
  if (!parts) return y - c;
  const double d0 = s[DODA_CENTRE_DEV], d0_lo = s[DODA_CENTRE_DEV_LO];
  const double a = at_scale(W - W0, kt) * mean_from_shift(K, d0, d0_lo),
               b = at_scale(W, kt) * twice_difference(d, d_lo, d0, d0_lo), v = a + b;
  if (!(fabs(v) <= 1.7976931348623157e308)) return y - c;
  *terms = at_scale(fabs(a) + fabs(b), -kt);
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

// ---- Level columns ----
// A level's proportion p is held to twice the precision, LINDEV (= LINMEAN)
// and LINDEV_LO, from the weights' sums to twice the precision, so that
// 1 - p, the weight outside the level over the denominator, keeps its
// digits for a level that holds almost all the weight (one row in
// thousands outside it, or weights of 1e-6 outside beside 2e6 in it).

// The proportion Wl / W of two weight sums to twice the precision (their
// parts: SUMWGT and SUMWGT_LO), as LINDEV_LO, the rest beyond `linmean` (the
// rounded proportion the vector holds); 0 where either is no number.
inline double level_proportion_rest(TwiceDouble Wl, TwiceDouble W, double linmean) {
  if (is_special_value(Wl.hi) || is_special_value(Wl.lo) || is_special_value(W.hi) || is_special_value(W.lo) ||
      is_special_value(linmean) || !(W.hi > 0))
    return 0;
  const TwiceDouble p = twice_quotient(Wl, W);
  const double r = twice_difference(p.hi, p.lo, linmean, 0);
  return fabs(r) <= 0x1p-40 * fabs(linmean) ? r : 0;
}

// A unit's linearized value of a level's proportion times the denominator,
// y - p u (y the level's weight in the unit, u the unit's, p the proportion,
// each to twice the precision), rounded once: exact however nearly p u
// cancels y (a unit whose rows are all of a level of p near 1).
inline double level_unit_numerator(TwiceDouble y, TwiceDouble u, TwiceDouble p) {
  const TwiceDouble r = twice_subtract(y, twice_product(p, u));
  return r.hi + r.lo;
}

// Whether y - p u (a unit's linearized value of a level's proportion times
// the denominator) loses more than 4 bits to cancellation formed as it
// stands: then it is formed to twice the precision (level_unit_numerator).
inline bool level_numerator_cancels(double y, double u, double p) {
  const double pu = p * u;
  return !(fabs(y - pu) > 0x1p-4 * (fabs(y) + fabs(pu)));
}

// A cell's weights to twice the precision: (sum, rest), with a rest that
// is no number taken as 0.
inline TwiceDouble weight_sum_dd(double hi, double lo) { return TwiceDouble{hi, is_special_value(lo) ? 0 : lo}; }

// The rests of a level variable's sums of weights and of squared weights
// (at 2^2b) in the cell just read, beyond their rounded values: 0 under
// MISSING, whose sums are the weight variable's (without rests), and for
// the squares where the step reads them as they are (with clusters).
inline double weight_rest(ProcContext *ctx, const DodaSlotTable *T) {
  return ctx->missing_as_level ? 0 : cell_statistic(ctx, T, DODA_SUMWGT_LO);
}
inline double weight_squares_rest(ProcContext *ctx, const DodaSlotTable *T) {
  return ctx->missing_as_level || !ctx->moments_at_scale ? 0 : cell_statistic(ctx, T, DODA_SUMSQWGT_AT_SCALE_LO);
}

// The rows of a unit (a stratum without clusters) as the linearized values
// of a level's proportion see them, v = w (l - p) with p and 1 - p (rest):
// the level's rows (nl of them, their weights' sum wl and sum of squares
// sl), the other rows with the variable (no, wo, so), and nz rows of value
// 0 (outside a DOMAIN level).  The weights' sums to twice the precision,
// at a common power of 2 (2^b, their squares at 2^2b).
struct LevelUnitRows {
  double nl = 0, no = 0, nz = 0;
  TwiceDouble wl, sl, wo, so;
};

// The rows' sum of squared deviations of v from their mean (at 2^2b), and
// the magnitude of what it carries the rounding of (*terms): within the
// level and the others, rest^2 and p^2 times the co-moments of their
// weights, and between the three groups, of means rest wl / nl, -p wo / no
// and 0, sum over pairs nl no (m_l - m_o)^2 / n: terms of one sign, so that
// nothing cancels however near p lies to 0 or 1.
inline double level_rows_ss(const LevelUnitRows &r, TwiceDouble p, double rest, double *terms) {
  auto comoment = [](double n, TwiceDouble w, TwiceDouble s, double *mag) {
    if (!(n > 0)) return *mag = 0, 0.0;
    const TwiceDouble c = twice_subtract(s, twice_quotient(twice_product(w, w), TwiceDouble{n, 0}));
    *mag = fabs(s.hi);
    return c.hi > 0 ? c.hi : 0;
  };
  double ml = 0, mo = 0;
  const double cl = comoment(r.nl, r.wl, r.sl, &ml), co = comoment(r.no, r.wo, r.so, &mo);
  const double pp = p.hi, n = r.nl + r.no + r.nz;
  const double al = r.nl > 0 ? rest * (r.wl.hi / r.nl) : 0, ao = r.no > 0 ? pp * (r.wo.hi / r.no) : 0;
  const double between = n > 0 ? (r.nl * r.no * (al + ao) * (al + ao) + r.nl * r.nz * al * al + r.no * r.nz * ao * ao) / n : 0;
  *terms = rest * rest * ml + pp * pp * mo + between;
  return rest * rest * cl + pp * pp * co + between;
}

// The same of the level's total's values w l: the level's co-moment and
// between the level's rows and the rest (others and outside) of value 0.
inline double level_total_rows_ss(const LevelUnitRows &r, double *terms) {
  const double n = r.nl + r.no + r.nz, m = r.nl > 0 ? r.wl.hi / r.nl : 0;
  if (!(r.nl > 0)) return *terms = 0, 0.0;
  const TwiceDouble c = twice_subtract(r.sl, twice_quotient(twice_product(r.wl, r.wl), TwiceDouble{r.nl, 0}));
  const double between = n > 0 ? r.nl * (r.no + r.nz) * m * m / n : 0;
  *terms = fabs(r.sl.hi) + between;
  return (c.hi > 0 ? c.hi : 0) + between;
}

// Without clusters, the mean's unit values of a level column in a stratum
// of n rows (units), `inside` of them with the variable in what is
// estimated (the whole sample, or a DOMAIN level: the others are units of
// value 0), their weights u and squared weights q (at 2^b and 2^2b, with
// their rests) and the level's rows r (nl, wl, sl: none where the stratum
// lacks the level), into stratum vector slots s (Wb: the denominator at
// 2^b): the rows' values w (l - p) about their mean from terms of one sign
// (level_rows_ss), p and 1 - p to twice the precision.  False, and nothing
// formed, where a part is no number (or under MISSING, whose sums carry no
// rests): the closed forms then take them.
inline bool level_rows_of_unit(const ProcContext *ctx, double *s, LevelUnitRows *r, double n, double inside, double ub,
                               double ub_lo, double q, double q_lo, double Wb, int32_t kz) {
  const double W2b = Wb * Wb;
  const double parts[] = {n, inside, ub, ub_lo, q, q_lo, W2b, r->nl, r->wl.hi, r->wl.lo, r->sl.hi, r->sl.lo,
                          s[DODA_LINDEV], s[DODA_LINDEV_LO]};
  for (const double x : parts)
    if (is_special_value(x)) return false;
  if (ctx->missing_as_level || !(n >= 1) || !(inside <= n) || !(r->nl <= inside) || !(W2b > 0) ||
      !(W2b <= 1.7976931348623157e308))
    return false;
  const TwiceDouble p{s[DODA_LINDEV], s[DODA_LINDEV_LO]}, ud{ub, ub_lo}, qd{q, q_lo};
  const double rest = twice_difference(1, 0, p.hi, p.lo);
  r->no = inside - r->nl;
  r->nz = n - inside;
  r->wo = twice_subtract(ud, r->wl);
  r->so = twice_subtract(qd, r->sl);
  double terms = 0;
  const double ss = level_rows_ss(*r, p, rest, &terms);
  s[DODA_ZSS] = at_scale(ss / W2b, 2 * kz);
  s[DODA_ZSS_NOISE] = terms_noise(at_scale(terms / W2b, 2 * kz));
  s[DODA_ZMEAN] = at_scale(level_unit_numerator(r->wl, ud, p) / n / Wb, kz);
  return true;
}

// The power of 2 below which a typical row's product w y (the largest
// magnitude of the values times the mean weight) counts as lost: within
// 2^22 of the smallest normal number.
constexpr int32_t kProductsUnderflow = -1000;

// The power of 2 that brings a weight total W below 1 up near it (0 for
// any other W): sums of w (y - mean) formed with the weights times it, and
// divided by W times it, stay numbers however small both w and y are, and
// are the same to the last digit as without it (scaled up, nothing that was
// a normal number leaves them).
inline int32_t weight_total_scale(double W) { return W > 0 && W < 1 ? -ilogb(W) : 0; }

// The scales of a column's sums of squares (DODA_VAR_SCALE,
// DODA_VARSUM_SCALE) in vector slots s, from the largest magnitude m of its
// values (1 for a level column) and its weight total W: the linearized
// values of the mean are at most about m, those of the total m W; where
// `products` bounds the units' totals of w y themselves (0: not known), at
// most it and about it over W beside the mean (weights and values spread
// apart, 2^-500 times 2^500: their products far below m W).  A
// clustered design forms them from the units' sums; without clusters they
// come from the engine's sums of squares of the rows, taken at the powers
// of 2 a and b of the values and weights (engine, a + b): a column whose
// rows' squares of w y (mean weight W / n) lie below the normal numbers
// even so has lost its variances (DODA_UNDERFLOW_VAR and _VARSUM).
inline void set_variance_scales(double *s, bool clustered, double m, double W, double n, int32_t engine,
                                double products = 0) {
  s[DODA_VAR_SCALE] = s[DODA_VARSUM_SCALE] = 0;
  if (!(m > 0) || !(m <= 1.7976931348623157e308) || !(W > 0) || !(W <= 1.7976931348623157e308)) return;
  const int32_t em = ilogb(m), ew = ilogb(W);
  // The magnitudes of the units' values of the mean and of the total.
  int32_t mean_e = em, total_e = em + ew;
  if (products > 0 && products <= 1.7976931348623157e308 && ilogb(products) < total_e) {
    const double mean = fabs(s[DODA_LINMEAN]);
    const int32_t ep = ilogb(products), at_mean = mean > 0 && mean <= 1.7976931348623157e308 ? ilogb(mean) : ep - ew;
    total_e = ep;
    mean_e = (ep - ew > at_mean ? ep - ew : at_mean) + 1;
    if (mean_e > em) mean_e = em;
  }
  // The rows' products w y (mean weight W / n) near or below the smallest
  // normal number: their sums, the total and the units' totals, lost their
  // digits, and the total and its variance are missing.
  if (n >= 1 && em + ilogb(W / n) < kProductsUnderflow) {
    const int32_t had = is_special_value(s[DODA_OVERFLOW]) ? 0 : (int32_t)s[DODA_OVERFLOW];
    s[DODA_OVERFLOW] = (double)(had | DODA_UNDERFLOW_TOTAL | DODA_UNDERFLOW_VARSUM);
  }
  if (!clustered && n >= 1 && em + ilogb(W / n) + engine < -480) {
    const int32_t had = is_special_value(s[DODA_OVERFLOW]) ? 0 : (int32_t)s[DODA_OVERFLOW];
    s[DODA_OVERFLOW] = (double)(had | DODA_UNDERFLOW_VAR | DODA_UNDERFLOW_VARSUM);
    return;
  }
  s[DODA_VAR_SCALE] = variance_scale(mean_e);
  s[DODA_VARSUM_SCALE] = variance_scale(total_e);
}

// A weighted mean to twice the precision from the sums of w v and of w
// (sum_wd, sum_w): as the means a pass linearizes about, D = mean - K from
// the cells' w d; missing when the weights are not positive.
inline TwiceDouble twice_mean(const TwiceDouble &sum_wd, const TwiceDouble &sum_w) {
  const TwiceDouble w = sum_w.normalized();
  if (!(w.hi > 0)) return TwiceDouble{missing_std(), 0};
  return twice_quotient(sum_wd.normalized(), w);
}

// Copies the means a pass linearizes about (LINMEAN, LINDEV and its low
// part, SHIFT and the denominator weight) and the scales its sums of squares
// are held at from one vector to another.
inline void copy_linearization_means(DodaVector *to, const DodaVector *from) {
  static const int32_t codes[] = {DODA_LINMEAN, DODA_LINDEV,    DODA_LINDEV_LO,
                                  DODA_SHIFT,   DODA_DENOMWGT, DODA_VAR_SCALE, DODA_VARSUM_SCALE};
  for (int32_t c : codes) to->slot[c] = from->slot[c];
}

#endif

#endif
