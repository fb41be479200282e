// The linearized values of a distribution function F(Yp) and the sums that
// its Taylor variance takes of them, one rule for every path (the order
// columns, the observation store, DOMAIN levels): a unit's value
// (B - F S) / W from its sums of the weights at or below Yp (B) and of all
// its weights (S), W the target's total weight, each of weight_sums.h's one
// kind, formed to twice the precision and rounded once, so that weights all
// scaled alike (all 0.1, all 1) give the same values; and per stratum the
// units' values summed about the first of them, to twice the precision, so
// that their sum of squares about their mean keeps its digits however far
// that mean lies from 0.
#ifndef ORV_QUANTILE_LINEARIZED_VALUES_H
#define ORV_QUANTILE_LINEARIZED_VALUES_H

#include <float.h>
#include <math.h>
#include <stdint.h>

#include "frame/missing_values.h"
#include "quantile/weight_sums.h"

namespace orv_quant {

// The scale of a target's linearized values: its total weight W, and the
// power of 2 that brings it near 1 (weights of 2^-900 or 2^900), at which
// the sums of a unit's terms w c are formed (c = I - F, or with post-strata
// the rest of a row's value).
struct LinearScale {
  int32_t s = 0;
  TwiceDouble W;
  LinearScale() = default;
  explicit LinearScale(const RunningSum &total) {
    s = total.hi > 0 && total.hi <= DBL_MAX ? -ilogb(total.hi) : 0;
    W = twice_ldexp(total, s).normalized();
  }
  TwiceDouble at(const RunningSum &x) const { return twice_ldexp(x, s).normalized(); }
  // A row's term w c, to twice the precision.
  TwiceDouble term(double w, const TwiceDouble &c) const { return twice_product(TwiceDouble{ldexp(w, s), 0}, c); }
  // A sum of terms over W, rounded once.
  double value(const TwiceDouble &num) const {
    if (!(W.hi > 0)) return 0;
    const TwiceDouble q = twice_quotient(num, W);
    return q.hi + q.lo;
  }
};
// I - F to twice the precision (exactly).
inline TwiceDouble indicator_less(bool below, double F) { return two_sum(below ? 1.0 : 0.0, -F); }

// (B - F S) / W, rounded once: a unit's linearized value of F(Yp).
inline double linearized(const RunningSum &below, const RunningSum &all, double F, const RunningSum &W) {
  if (is_special_value(W.hi) || !(W.hi > 0) || is_special_value(F)) return 0;
  const LinearScale x(W);
  return x.value(twice_subtract(x.at(below), twice_product(TwiceDouble{F, 0}, x.at(all))));
}
// A row's: w (I - F) / W, I whether its value lies at or below Yp.
inline double linearized_row(double w, bool below, double F, const LinearScale &x) {
  return x.value(x.term(w, indicator_less(below, F)));
}

// The sum of squares about their mean of the linearized values
// w (I - F) / W of n rows, from their sums: B and B2 of the weights and
// squared weights of the rows at or below Yp, S and S2 of all of them (the
// squares those of the weights times m, a power of 2 that keeps them
// numbers), formed to twice the precision:
//   sum z^2 = ((1 - F)^2 B2 + F^2 (S2 - B2)) / (W m)^2, sum z = (B - F S) / W.
// What lies within 2^-96 of sum z^2 is the rounding of twice the precision.
inline double rows_squares(const RunningSum &B, const RunningSum &B2, const RunningSum &S, const RunningSum &S2,
                           double F, const RunningSum &W, double m, double n) {
  if (is_special_value(W.hi) || !(W.hi > 0) || is_special_value(F) || !(n > 0)) return 0;
  const double Wm = W.hi * m;
  const int32_t t = Wm <= DBL_MAX ? -ilogb(Wm) : 0;
  auto sq = [t](const RunningSum &x) { return twice_ldexp(x, 2 * t).normalized(); };
  const TwiceDouble b2 = sq(B2), above2 = twice_subtract(sq(S2), b2);
  const TwiceDouble g = two_sum(1, -F), f = TwiceDouble{F, 0};
  const TwiceDouble num = twice_add(twice_product(twice_product(g, g), b2), twice_product(twice_product(f, f), above2));
  const TwiceDouble wm = two_sum(ldexp(W.hi * m, t), ldexp(W.lo * m, t));
  const TwiceDouble sz2 = twice_quotient(num, twice_product(wm, wm));
  // sum z, to twice the precision.
  const int32_t s = -ilogb(W.hi);
  auto at = [s](const RunningSum &x) { return twice_ldexp(x, s).normalized(); };
  const TwiceDouble sz = twice_quotient(twice_subtract(at(B), twice_product(f, at(S))), at(W));
  const TwiceDouble v = twice_subtract(sz2, twice_quotient(twice_product(sz, sz), TwiceDouble{n, 0}));
  const double x = v.hi + v.lo;
  return x > 0x1p-96 * (sz2.hi + sz2.lo) ? x : 0;
}

// Values summed about a shift, the first value added, to twice the
// precision: their sum and sum of squares of distances from it.
struct CentredSums {
  double shift = 0;
  bool set = false;
  TwiceDouble s1, s2;
  // A sum whose shift is 0 from the start (its first unit holds the value 0).
  static CentredSums about_zero() {
    CentredSums c;
    c.set = true;
    return c;
  }
  void add(double z) {
    if (!set) {
      set = true;
      shift = z;
    }
    const TwiceDouble d = two_sum(z, -shift);
    s1 = twice_add(s1, d);
    s2 = twice_add(s2, twice_product(d, d));
  }
  // The sum of squares of the n values added (n counts those of the value
  // 0 too) about their mean: s2 - s1^2 / n.  Where the values are equal it
  // is 0; else it is at least s2 / (n + 1) (the shift is one of them), so
  // that what lies within 2^-96 of s2 is the rounding of twice the precision.
  double squares(double n) const {
    if (!(n > 0)) return 0;
    const TwiceDouble m = twice_quotient(twice_product(s1, s1), TwiceDouble{n, 0});
    const TwiceDouble v = twice_subtract(s2, m);
    const double x = v.hi + v.lo;
    return x > 0x1p-96 * (s2.hi + s2.lo) ? x : 0;
  }
};

}  // namespace orv_quant

#endif
