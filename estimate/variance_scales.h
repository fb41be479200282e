// The powers of 2 at which the Taylor passes hold a column's sums of squares
// (DODA_VAR_SCALE, DODA_VARSUM_SCALE), and of its weight total's sums.
#ifndef ORV_ESTIMATE_VARIANCE_SCALES_H
#define ORV_ESTIMATE_VARIANCE_SCALES_H

#include <float.h>
#include <math.h>
#include <stdint.h>

#include "estimate/doda_vector.h"
#include "frame/missing_values.h"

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

// A bound of the magnitudes of the units' totals of w y within a cell (the
// `products` below): its sum of w y and the root of its rows' squared
// deviations r^2 about its mean (held at 2^2 engine; 0 where not read): each
// row's w y lies within them.  An infinity where one is no number.
inline double cell_products_bound(double sum, double rr, int32_t engine) {
  if (is_special_value(sum) || is_special_value(rr) || !(rr >= 0)) return INFINITY;
  return fabs(sum) + (rr > 0 ? ldexp(sqrt(rr), -engine) : 0.0);
}

// What the scales of a column's sums of squares are formed from: the
// largest magnitude m of its values (1 for a level column), its weight total
// W and its n rows, the powers of 2 a and b of the values and weights at
// which the engine took its sums of squares (engine, a + b), and a bound of
// its units' totals of w y themselves (products; 0: not known), and its
// cells' sums of squares of r = w (y - cell mean) at the engine's powers of
// 2, 2^(2a + 2b) (squares; negative: not known).
struct ColumnMagnitudes {
  double largest = 0, weight_total = 0, rows = 0;
  int32_t engine = 0;
  double products = 0;
  double squares = -1;
};

// Whether sums of squares at the engine's scale (squares, of n rows) keep
// their digits: each square below the normal numbers rounds by at most half
// a step of 2^-1074, and so may each cell's terms formed from them; within
// 2^-53 of the sum, n 2^-1075 four times over, nothing is lost.
inline bool squares_keep_digits(double squares, double n) {
  return squares > 0 && squares <= DBL_MAX && n >= 1 && squares >= 4 * n * DBL_MIN;
}

// The scales of a column's sums of squares (DODA_VAR_SCALE,
// DODA_VARSUM_SCALE) in vector slots s: the linearized values of the mean
// are at most about m, those of the total m W; where `products` is known, at
// most it and about it over W beside the mean (weights and values spread
// apart, 2^-500 times 2^500: their products far below m W).  A clustered
// design forms them from the units' sums; without clusters they come from
// the engine's sums of squares of the rows, taken at its powers of 2: a
// column whose rows' squares of w y (mean weight W / n) may lie below the
// normal numbers even so has lost its variances (DODA_UNDERFLOW_VAR and
// _VARSUM), unless its sums of squares at those powers show their digits
// kept (values far below the largest, which set the scale).
// Whether a bound of the units' totals of w y could move the scales that
// set_variance_scales sets without one (a clustered DOMAIN level reads its
// PSUs' cells for it only then): not where the largest magnitude m of the
// values, the weight total W and the least the largest unit total can be
// (the column's total over its units: |sum| / units) keep every exponent the
// bound could give, em + ew and the mean's, where the scales are those of 1
// (two binary places to spare for the sums' rounding).
inline bool products_may_scale(double m, double W, double sum, double units) {
  if (!(m > 0) || !(m <= DBL_MAX) || !(W > 0) || !(W <= DBL_MAX)) return false;  // no scales set either way
  const int32_t em = ilogb(m), ew = ilogb(W);
  if (em < -253 || em > 253 || em + ew < -253 || em + ew > 253) return true;
  const double least = fabs(sum) / units;
  if (!(least > 0) || !(least <= DBL_MAX)) return true;
  const int32_t ep = ilogb(least);
  return ep < -253 || ep - ew < -254;
}

inline void set_variance_scales(double *s, bool clustered, const ColumnMagnitudes &c) {
  const double m = c.largest, W = c.weight_total, n = c.rows, products = c.products;
  const int32_t engine = c.engine;
  s[DODA_VAR_SCALE] = s[DODA_VARSUM_SCALE] = 0;
  if (!(m > 0) || !(m <= DBL_MAX) || !(W > 0) || !(W <= DBL_MAX)) return;
  const int32_t em = ilogb(m), ew = ilogb(W);
  // The magnitudes of the units' values of the mean and of the total.
  int32_t mean_e = em, total_e = em + ew;
  if (products > 0 && products <= DBL_MAX && ilogb(products) < total_e) {
    const double mean = fabs(s[DODA_LINMEAN]);
    const int32_t ep = ilogb(products), at_mean = mean > 0 && mean <= DBL_MAX ? ilogb(mean) : ep - ew;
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
  if (!clustered && n >= 1 && em + ilogb(W / n) + engine < -480 && !squares_keep_digits(c.squares, n)) {
    const int32_t had = is_special_value(s[DODA_OVERFLOW]) ? 0 : (int32_t)s[DODA_OVERFLOW];
    s[DODA_OVERFLOW] = (double)(had | DODA_UNDERFLOW_VAR | DODA_UNDERFLOW_VARSUM);
    return;
  }
  s[DODA_VAR_SCALE] = variance_scale(mean_e);
  s[DODA_VARSUM_SCALE] = variance_scale(total_e);
}

#endif
