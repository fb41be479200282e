// The rule by which a quantile's target weight meets the running sums of the
// weights, the one every quantile search takes (the whole sample, DOMAIN
// levels, the observation store, every replicate, in memory and in files):
// a target T = p W meets a value's cumulative weight only where it does in
// exact arithmetic, else it lies between two values and the quantile is
// interpolated.  Whether it meets is decided from running sums that carry
// what plain addition leaves out of them (a low part) and a bound of what
// even that misses, and from T formed to the same precision: no tolerance
// in the units of the weights or of their count.
#ifndef ORV_QUANTILE_WEIGHT_SUMS_H
#define ORV_QUANTILE_WEIGHT_SUMS_H

#include <math.h>
#include <stdint.h>

#include "estimate/taylor_sums.h"

namespace orv_quant {

// A running sum of weights: hi, the sum as plain addition forms it (what the
// distribution functions and every other use of the sums read, so that they
// stay as they were), and lo, what plain addition left out; hi + lo is the
// exact sum but for at most err, the rounding of the low parts' own
// additions (0 while they hold every digit, as they do unless the weights'
// digits span more than about 100 binary places).
struct RunningSum {
  double hi = 0, lo = 0, err = 0;
};

// A running sum as arrays of them keep it (their err is their column's, the
// most any of its sums lacks: the last one's).
struct SumParts {
  double hi, lo;
};
inline RunningSum with_err(SumParts s, double err) { return RunningSum{s.hi, s.lo, err}; }
inline SumParts parts(const RunningSum &s) { return SumParts{s.hi, s.lo}; }
// Running sums kept in an array, read by index.
struct SumArray {
  const SumParts *sums = nullptr;
  double err = 0;
  explicit operator bool() const { return sums != nullptr; }
  RunningSum operator[](int64_t i) const { return with_err(sums[i], err); }
};

// e into s's low part, its rounding into s.err.
inline void add_low(RunningSum &s, double e) {
  const TwiceDouble t = two_sum(s.lo, e);
  s.lo = t.hi;
  s.err += fabs(t.lo);
}
// s + w.
inline RunningSum plus(RunningSum s, double w) {
  const TwiceDouble a = two_sum(s.hi, w);
  s.hi = a.hi;
  add_low(s, a.lo);
  return s;
}
// s + w, w a weight formed to twice the precision (a product).
inline RunningSum plus(RunningSum s, const RunningSum &w) {
  const TwiceDouble a = two_sum(s.hi, w.hi);
  s.hi = a.hi;
  s.err += w.err;
  add_low(s, a.lo);
  add_low(s, w.lo);
  return s;
}
// a - b.
inline RunningSum minus(const RunningSum &a, const RunningSum &b) {
  return plus(a, RunningSum{-b.hi, -b.lo, b.err});
}
// The weight w f: hi the product as plain multiplication forms it, lo the rest.
inline RunningSum product(double w, double f) {
  const TwiceDouble p = two_product(w, f);
  return RunningSum{p.hi, p.lo, 0};
}
// s f (hi as plain multiplication forms it from s.hi).
inline RunningSum times(const RunningSum &s, double f) {
  const TwiceDouble p = two_product(s.hi, f);
  const double l = s.lo * f;
  RunningSum r{p.hi, p.lo, s.err * fabs(f) + fabs(fma(s.lo, f, -l))};
  add_low(r, l);
  return r;
}

// A target weight T = (a / d) W, exactly.  A fraction asked for is the
// decimal it is written as (0.1 a tenth, 0.28 twenty-eight hundredths, 0.5 a
// half); a share that the arithmetic forms (a limit of F(Yp)) is the number
// it is.
//
// Sums that plain addition alone forms (a replicate's pass, which would
// otherwise spend most of its time on the low parts) are compared through a
// window, the bound of their own and T's rounding: a sum outside it lies on
// the side of T that its plain part says, and one inside it marks the
// target uncertain, so that its search is made again from sums to twice the
// precision.  The window decides nothing itself.
struct Target {
  double a = 0, d = 1;
  RunningSum W;
  double plain = 0;   // T as plain arithmetic forms it: p W.hi
  double approx = 0;  // a W.hi / d, within slack of T
  double slack = 0;
  int32_t shift = 0;  // W.hi times 2^shift lies near 1
  double window = 0;  // > 0: the sums compared are plain ones, within this of the exact ones and of T
  mutable bool uncertain = false;  // a plain sum compared lay within the window
};
// The window of the plain running sums of n weights, each the product of
// a weight and at most two factors, whose plain total is W.
inline double plain_window(int64_t n, double W) {
  return ((double)(2 * n + 10) * 0x1p-53 * fabs(W) + (double)(n + 1) * 0x1p-1074) * (1 + 0x1p-20);
}

// The decimal m / t (t a power of 10, m below 2^53) with the fewest digits
// that reads as x (0 <= x); m = x and t = 1 where x is that decimal exactly
// (0.5, 0.25, 12.5) or has none.
void decimal_of(double x, double *m, double *t);
// The target of a fraction asked for, and of a share formed by the
// arithmetic, of the total weight W.
Target fraction_target(double p, const RunningSum &W);
Target share_target(double F, const RunningSum &W);

// Where T lies from the running sum S: -1 below it, 0 at it (in exact
// arithmetic, but for the sums' err), 1 above it.
int32_t side_exact(const Target &T, const RunningSum &S);
int32_t side_plain(const Target &T, const RunningSum &S);
// How far T.approx - S.hi must lie from 0 for its sign to be T's side of S
// (T within `slack` of T.approx).  It grows with slack: a bound of the
// slacks of several targets gives a bound that holds for each.
inline double plain_lim(double slack, const RunningSum &S) {
  return slack + fabs(S.lo) + S.err * (1 + 0x1p-20) + 0x1p-50 * fabs(S.hi);
}
inline int32_t side(const Target &T, const RunningSum &S) {
  if (T.window > 0) return side_plain(T, S);
  // Most sums lie far from T: their plain parts tell.
  const double diff = T.approx - S.hi;
  const double lim = plain_lim(T.slack, S);
  if (diff > lim) return 1;
  if (diff < -lim) return -1;
  return side_exact(T, S);
}
// The order of two running sums: -1 a below b, 0 equal (but for their
// err), 1 above.
int32_t compare_sums(const RunningSum &a, const RunningSum &b);

// The quantile at T from the values xL and xH whose running sums L and H
// enclose it (L <= T <= H in exact arithmetic): xH where T meets H, else xL
// where it meets L, else the interpolation between them, from T - L and
// H - L to the last digit.  Where the plain sums and p W as plain
// arithmetic forms it give that value to 2^-40 of the values it lies
// between, the value they give, as it always was (the digits of earlier
// versions stay); where their rounding has lost T's place (a value of tiny
// weight beside large ones, T a few units in the last place from a value),
// the exact one.  Plain sums alone (a replicate's pass, T clear of them)
// are read as they are.  Where H and L are the same sum, xL.  *between
// (when asked) says whether the value is interpolated.
double value_at(const Target &T, double xL, const RunningSum &L, double xH, const RunningSum &H,
                bool *between = nullptr);

}  // namespace orv_quant

#endif
