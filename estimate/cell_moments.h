// The moments of one analysis variable in an engine cell (CellMoments), the
// Taylor passes' sums of squares formed from them at powers of 2, and the
// means the passes linearize about.
//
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
#ifndef ORV_ESTIMATE_CELL_MOMENTS_H
#define ORV_ESTIMATE_CELL_MOMENTS_H

#include <float.h>
#include <math.h>
#include <stdint.h>

#include "estimate/doda_vector.h"
#include "frame/missing_values.h"
#include "frame/twice_precision.h"
#include "host/host_types.h"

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
  double dev_lo;   // d's low part
  double sum_w;    // sum w
  double crr, crw, cww;
  int32_t a, b;    // DODA_VALUE_SCALE and DODA_WEIGHT_SCALE
} CellMoments;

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
  if (W2 >= DBL_MIN && W2 <= DBL_MAX) {
    const double q = x / W2;
    if (x == 0 || (fabs(q) >= DBL_MIN && fabs(q) <= DBL_MAX)) return at_scale(q, k);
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
