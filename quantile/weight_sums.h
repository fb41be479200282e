// The rule by which a quantile's target weight meets the running sums of the
// weights, the one every quantile search takes (the whole sample, DOMAIN
// levels, the observation store, every replicate, in memory and in files):
// a target T = p W meets a value's cumulative weight only where it does in
// exact arithmetic, else it lies between two values and the quantile is
// interpolated.  There is one kind of running sum: sums that carry what
// plain addition leaves out of them (a low part) and a bound of what even
// that misses.  Every target is formed from such a total, every share of
// the weight (a distribution function F(Yp)) from two such sums
// (share_of), and a quantile is kept as the two values it lies between and
// its place between them (Quantile), so that the differences of quantiles
// (the width of an interval, a replicate's deviation) cancel what the
// values share before anything is rounded: no tolerance in the units of the
// weights, of their count or of the values.
#ifndef ORV_QUANTILE_WEIGHT_SUMS_H
#define ORV_QUANTILE_WEIGHT_SUMS_H

#include <math.h>
#include <stdint.h>

#include "frame/twice_precision.h"

namespace orv_quant {

// The running sums of weights are RunningSums (frame/twice_precision.h): hi,
// the sum as plain addition forms it, lo, what plain addition left out, and
// err, what even hi + lo lacks of the exact sum (the rounding of the low
// parts' own additions: 0 while they hold every digit, as they do unless the
// weights' digits span more than about 100 binary places).  A target is
// compared with sums added by plus or pass_plus; a sum that no target is
// compared with (a unit's, for its linearized value) is added by add, its
// err left 0.

// A running sum as arrays of them keep it, left unset until written (their
// err is their column's, the most any of its sums lacks: the last one's).
struct SumParts {
  double hi, lo;
};
inline RunningSum with_err(SumParts s, double err) { return RunningSum{{s.hi, s.lo}, err}; }
inline SumParts parts(const RunningSum &s) { return SumParts{s.hi, s.lo}; }
// Running sums kept in an array, read by index.
struct SumArray {
  const SumParts *sums = nullptr;
  double err = 0;
  explicit operator bool() const { return sums != nullptr; }
  RunningSum operator[](int64_t i) const { return with_err(sums[i], err); }
};

// The running sum a A + b B + c C of three running sums whose factors a,
// b, c are whole numbers (a replicate's sums at its scale: the jackknife's
// n_h - 1, 1 and -n_h), exactly but for what twice the precision cannot
// hold of it, which err bounds with the three sums' own err: 0 where their
// digits allow, so that a target meets it where exact arithmetic says.
RunningSum whole_combination(double a, const RunningSum &A, double b, const RunningSum &B, double c,
                             const RunningSum &C);

// The share part / total of two running sums, rounded once: a distribution
// function F(Yp), or any other share of a total weight.  Missing where the
// total is not a positive number; 1 where the part is the total.
double share_of(const RunningSum &part, const RunningSum &total);
// The same to twice the precision (hi the share share_of gives, lo the rest
// of the exact quotient): the smoothing intervals' ends are formed from it.
TwiceDouble share_parts(const RunningSum &part, const RunningSum &total);

// A target weight T = ((a + a_lo) / d) W, exactly.  A fraction asked for is
// the decimal it is written as (0.1 a tenth, 0.28 twenty-eight hundredths,
// 0.5 a half); a share that the arithmetic forms (a limit of F(Yp)) is the
// number it is, of one double or two (a smoothing interval's end, a_lo its
// rest).
struct Target {
  double a = 0, d = 1, a_lo = 0;
  RunningSum W;
  RunningSum base;  // added to it (a smoothing interval's end, C -/+ s W: moved_target)
  double approx = 0;  // a W.hi / d, within slack of T
  double slack = 0;
  int32_t shift = 0;  // W.hi times 2^shift lies near 1
  // The kept row of the distribution whose running sum base is (-1: none
  // known), so that an exact comparison can take base's exact sum.
  int64_t base_row = -1;
};

// The decimal m / t (t a power of 10, m below 2^53) with the fewest digits
// that reads as x (0 <= x); m = x and t = 1 where x is that decimal exactly
// (0.5, 0.25, 12.5) or has none.
void decimal_of(double x, double *m, double *t);
// The target of a fraction asked for, and of a share formed by the
// arithmetic, of the total weight W.
Target fraction_target(double p, const RunningSum &W);
Target share_target(double F, const RunningSum &W);
Target share_target(const TwiceDouble &F, const RunningSum &W);
// The target B + (a.hi + a.lo) W: a running sum B moved by the share a of
// the total W (below it where a is negative), exactly.
Target moved_target(const RunningSum &B, const TwiceDouble &a, const RunningSum &W);
// A target's weight to twice the precision, times 2^shift (the scale of
// its total): the place of one target between two of the same total.
TwiceDouble target_weight(const Target &T);

// Where T lies from the running sum S: -1 below it, 0 at it (in exact
// arithmetic, but for the sums' err), 1 above it.
int32_t side_exact(const Target &T, const RunningSum &S);
// How far T.approx - S.hi must lie from 0 for its sign to be T's side of S
// (T within `slack` of T.approx).  It grows with slack: a bound of the
// slacks of several targets gives a bound that holds for each.
inline double plain_lim(double slack, const RunningSum &S) {
  return slack + fabs(S.lo) + S.err * (1 + 0x1p-20) + 0x1p-50 * fabs(S.hi);
}
inline int32_t side(const Target &T, const RunningSum &S) {
  // Most sums lie far from T: their plain parts tell.
  const double diff = T.approx - S.hi;
  const double lim = plain_lim(T.slack, S);
  if (diff > lim) return 1;
  if (diff < -lim) return -1;
  return side_exact(T, S);
}
// Whether the running sum S has reached the target.
inline bool reaches(const Target &T, const RunningSum &S) { return side(T, S) <= 0; }
// The order of two running sums: -1 a below b, 0 equal (but for their
// err), 1 above.
int32_t compare_sums(const RunningSum &a, const RunningSum &b);

// A quantile as the two values x0 <= x1 it lies between and its place
// between them, r = (T - L) / (H - L) to twice the precision (r_lo the rest):
// the value x0 + (x1 - x0) r.  A quantile that is a value itself has r = 0
// (x1 = x0); a missing one has x0 missing.  Its differences from other
// quantiles (difference) are formed from these parts, so that an offset the
// values share cancels exactly and two quantiles a few units in the last
// place of their values apart keep every digit of their distance.
struct Quantile {
  double x0 = 0, x1 = 0, r = 0, r_lo = 0;
  static Quantile at(double x) { return Quantile{x, x, 0, 0}; }
  bool missing() const;
};
// The quantile as a number: rounded once.
double value_of(const Quantile &q);
// The quantile to twice the precision: hi the number value_of gives, lo the
// rest of the exact value.
TwiceDouble value_parts(const Quantile &q);
// (a - b) times 2^-k, k a power of 2 that keeps the values' differences
// numbers (quantile_deviation_scale): rounded once.
double difference(const Quantile &a, const Quantile &b, int32_t k = 0);
// (a - (hi + lo)) times 2^-k: a's distance from a quantile kept as the two
// parts of value_parts.
double difference_from(const Quantile &a, double hi, double lo, int32_t k = 0);
// The same to twice the precision (hi missing where the number is).
TwiceDouble difference_parts(const Quantile &a, const Quantile &b, int32_t k = 0);
TwiceDouble difference_from_parts(const Quantile &a, double hi, double lo, int32_t k = 0);

// The quantile at T from the values xL and xH whose running sums L and H
// enclose it (L <= T <= H in exact arithmetic): xH where T meets H, else xL
// where it meets L, else between them at (T - L) / (H - L).  Where H and L
// are the same sum, xL.  *between (when asked) says whether the value is
// interpolated.
Quantile value_at(const Target &T, double xL, const RunningSum &L, double xH, const RunningSum &H,
                  bool *between = nullptr);
// The interpolation of value_at where T is known to lie strictly between L
// and H: (T - L) / (H - L) from the sums.
Quantile value_between(const Target &T, double xL, const RunningSum &L, double xH, const RunningSum &H);
// The quantile at the place r (0 < r < 1 in exact arithmetic) between xL
// and xH, r as value_between forms it (a place that rounds to 0 is xL, one
// that rounds to 1 stays below xH).
Quantile place_between(double xL, double xH, TwiceDouble r);

}  // namespace orv_quant

#endif
