// Running sums to twice the precision of many components at once (the
// replicates' shifts of BRR and the bootstrap): each component's sum hi + lo
// takes the same terms in the same order by the same rule
// (TwiceDouble::add_product, frame/twice_precision.h), bit for bit, four
// components a vector with fused multiply-add where the processor has them
// (wide_passes(): AVX2 and FMA), else one at a time through TwiceDouble
// itself.  This file's code is built with -ffp-contract=off, so that nothing
// else is contracted.
#ifndef ORV_REPLICATE_TWICE_LANES_H
#define ORV_REPLICATE_TWICE_LANES_H

#include <stdint.h>

#include "frame/twice_precision.h"

namespace orv_rep {

// One component's sum hi + lo += v k: TwiceDouble::add_product(v, k).
inline void twice_add_one(double &hi, double &lo, double v, TwiceDouble k) {
  TwiceDouble s{hi, lo};
  s.add_product(v, k);
  hi = s.hi;
  lo = s.lo;
}

// One component's sum hi + lo -= t k + lost k.hi, unless t and lost are both
// 0: TwiceDouble::add_product(-t, k), then add_product(-lost, k.hi).
inline void twice_subtract_one(double &hi, double &lo, double t, double lost, TwiceDouble k) {
  if (t == 0 && lost == 0) return;
  TwiceDouble s{hi, lo};
  s.add_product(-t, k);
  s.add_product(-lost, k.hi);
  hi = s.hi;
  lo = s.lo;
}

// hi[c] + lo[c] += v[c] k for c < n (twice_add_one).
void twice_add_scaled(double *hi, double *lo, const double *v, TwiceDouble k, int64_t n);

// hi[c] + lo[c] -= t[c] k + lost[c] k.hi for c < n (twice_subtract_one).
void twice_subtract_scaled(double *hi, double *lo, const double *t, const double *lost, TwiceDouble k, int64_t n);

// A unit's values v (n) into a replicate's totals and shift sums:
// out[c] += coef v[c], rounded as written, and hi[c] + lo[c] += v[c] k
// (twice_add_one) with k = twice_product(a, b).
void twice_add_unit(double *out, double *hi, double *lo, const double *v, double coef, TwiceDouble a, TwiceDouble b,
                    int64_t n);

}  // namespace orv_rep

#endif
