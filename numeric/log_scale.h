// Values on the logarithmic scale about a centre: the geometric means take
// the logarithms of their values relative to a positive centre c near the
// data, ln(y / c), and come back as c e^d.  A logarithm taken of the value
// itself carries the rounding of its own size (2^-52 of ln 1e12 = 27.6 is
// 6e-15), which swamps the spread of values that lie close together (1e12 +
// k: their logarithms 1e-12 apart); ln(y / c) is right to the last digits of
// its own size, however close y lies to c.
#ifndef ORV_NUMERIC_LOG_SCALE_H
#define ORV_NUMERIC_LOG_SCALE_H

#include <float.h>
#include <math.h>
#include <stdint.h>

// ln(y / c) for positive y and c, to a few units in its own last place (0
// for y = c): within a factor of 2 of c as log1p((y - c) / c), y - c exact
// there; further out from the quotient y / c, rounded once (its logarithm
// is at least ln 2, which that rounding cannot reach); where the quotient
// lies outside the range of numbers (a logarithm beyond 700) as ln y - ln c.
// (One branch for the data of a target that lie within a factor of 2 of
// its centre, as most do: a branch taken by turns costs more than the
// logarithm.)
static inline double log_ratio(double y, double c) {
  if (y == c) return 0;
  const double x = (y - c) / c;
  if (x >= -0.5 && x <= 1) return log1p(x);
  const double r = y / c;
  if (r >= DBL_MIN && r <= DBL_MAX) return log(r);
  return log(y) - log(c);
}

#ifdef __cplusplus
extern "C" {
#endif

// c e^d for a positive c (a centre near the values of a mean d of their
// ln(y / c)): the product where e^d is a normal number and so is the
// product, else e^(ln c + d) (a value within the last bits of the range's
// ends); +infinity past the largest number.  0 stays 0 below the range.
double exp_about(double c, double d);

// A limit of the geometric mean G (c e^d, its logarithm ln G) at h on the
// logarithmic scale (a quantile times the standard error of the mean
// logarithm): G e^h, so that a limit lies on its side of G however small h
// is (e^h is at least 1 for h at least 0, and at most 1 below).  Missing (the
// standard missing value) where h is no number; beyond the largest number
// (*range 1) or below the normal numbers (*range -1) missing too, else
// *range 0.
double geometric_limit(double G, double log_g, double h, int32_t *range);

#ifdef __cplusplus
}
#endif

#endif
