// The searches of a weighted distribution in sorted order (the quantile at a
// fraction, the distribution function at a value), over values read through
// a callable value(i) and their running weights cumw[i] (RunningSum, of
// weight_sums.h: what gives them by index, and tests true when there are
// some): the rows of a target kept in that order.
#ifndef ORV_QUANTILE_ARRAY_SEARCH_H
#define ORV_QUANTILE_ARRAY_SEARCH_H

#include <math.h>
#include <stdint.h>

#include "frame/missing_values.h"
#include "quantile/quantile.h"
#include "quantile/weight_sums.h"

namespace orv_quant {

// The first i in [lo, hi) for which pred(i) holds, pred being false and
// then true as i grows (hi when it never holds).
template <class Pred>
int32_t first_index(int32_t lo, int32_t hi, Pred pred) {
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (pred(mid))
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

// The quantile at the target T of fraction p of values value(0 .. n - 1),
// from their running sums cumw[i] (RunningSum): the first running sum from
// the second that reaches T while the one before it does not pass it, the
// runs of near-equal values about it taken whole, then weight_sums.h's
// value between them.  Every comparison of T with a running sum is
// weight_sums.h's.
template <class Value, class Cum>
double quantile_at_target(int32_t n, Value value, const Cum &cumw, double p, double W, const Target &T,
                          double eps) {
  if (is_special_value(W) || W < 0 || n < 1 || !cumw) return missing_std();
  if (side(T, cumw[0]) < 0 || n == 1) return value(0);
  if (quant_near(p, 1, eps)) return value(n - 1);
  // The first i from 1 whose running sum reaches T and whose previous one
  // does not pass it.  Reaching T is a monotone property of the running
  // sums, which do not decrease: the first i that reaches it is found by
  // halving, and the search goes on from there as a scan would.
  int32_t i = first_index(1, n, [&](int32_t m) { return side(T, cumw[m]) <= 0; });
  while (i < n && side(T, cumw[i - 1]) < 0) ++i;
  if (i >= n) return missing_std();
  RunningSum L = cumw[i - 1], H = cumw[i];
  double xL = value(i - 1), xH = value(i);
  int32_t j = i;
  while (j + 1 < n && quant_near(value(j + 1), value(j), eps)) ++j;
  if (j > i) {
    H = cumw[j];
    xH = value(j);
  }
  int32_t k = j;
  while (k >= 2 && quant_near(value(k), value(k - 1), eps)) --k;
  if (k <= i - 1) {
    L = cumw[k - 1];
    xL = value(k - 1);
  }
  return value_at(T, xL, L, xH, H);
}

// The quantile at a fraction asked for, and at a share that the arithmetic
// forms (weight_sums.h).
template <class Value, class Cum>
double quantile_at_fraction(int32_t n, Value value, const Cum &cumw, double p, double W, double eps) {
  if (n < 1 || !cumw) return missing_std();
  return quantile_at_target(n, value, cumw, p, W, fraction_target(p, cumw[n - 1]), eps);
}
template <class Value, class Cum>
double quantile_at_share(int32_t n, Value value, const Cum &cumw, double F, double W, double eps) {
  if (n < 1 || !cumw) return missing_std();
  return quantile_at_target(n, value, cumw, F, W, share_target(F, cumw[n - 1]), eps);
}

// The distribution function at x of values value(0 .. n - 1): the running
// sum at the last value at or below x, over W.
template <class Value, class Cum>
double cdf_at_value(int32_t n, Value value, const Cum &cumw, double x, double W, double eps) {
  if (is_special_value(W) || W <= 0) return missing_std();
  // The running sum at the last value at or below x (within eps): being
  // there is a monotone property of the sorted values, found by halving.
  const int32_t end = n > 0 ? first_index(0, n, [&](int32_t m) {
    const double v = value(m);
    return !(quant_near(x, v, eps) || x > v);
  })
                            : 0;
  const double acc = end > 0 ? cumw[end - 1].hi : 0;
  return is_special_value(acc) ? acc : acc / W;
}

}  // namespace orv_quant

#endif
