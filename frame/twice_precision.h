// Numbers to twice the precision and the rules by which sums of them are
// formed: the one home of this arithmetic, for the module and for the host's
// summary engine (ARCHITECTURE.md lets qum/ include this header of frame/).
//
// A number is held as hi + lo, two doubles (TwiceDouble; Twice<V> the same
// at the width of a vector of doubles, lane by lane, for the passes that take
// several sums at once).  Two exact transformations underlie everything:
// two_sum (a + b = s + e exactly) and exact_product (a b = p + e exactly).
//
// The rules of adding into a running sum hi + lo.  Each is named once here,
// and every sum of the tree, scalar or in lanes, adds by one of them.  Where
// two differ, each is kept because outputs were formed by it and no number
// may move:
//  - add_to (TwiceDouble::add): hi two-summed with the term, its error and
//    then the term's own low part added plainly to lo.  The low part's own
//    additions round (each within 2^-53 of its result); nothing counts it.
//  - add_joined_to (TwiceDouble::add_joined): the same, but the error and
//    the term's low part joined before they meet lo (one rounding of their
//    sum, then one of lo's): the store's sums per unit and the pairs within
//    DOMAIN levels were formed so.
//  - RunningSum: a sum with a bound err of what hi + lo lacks.  plus finds
//    the low additions' roundings exactly (a two-sum each) and adds them to
//    err, the rule of the quantiles' targets and searches; pass_plus bounds
//    them (2^-53 of each result) instead, the rule of the passes over many
//    replicates at once, in lanes (no two-sum of the low part to find);
//    add_joined_bounded is add_joined_to with its bound, the rule of the
//    pairs within DOMAIN levels.
//  - ThriceSum: three times the precision, each rounding of the two higher
//    parts found, the lowest's bounded: a ratio's denominator total within
//    a DOMAIN level, judged against its rounding where it nearly cancels.
// Every rule's hi and lo are the same numbers in lanes and one at a time:
// the lanes call these templates at their width.
#ifndef ORV_FRAME_TWICE_PRECISION_H
#define ORV_FRAME_TWICE_PRECISION_H

#include <math.h>
#include <stdint.h>

#include <type_traits>

#if defined(__GNUC__)
#define ORV_TWICE_INLINE inline __attribute__((always_inline))
#else
#define ORV_TWICE_INLINE inline
#endif

// The magnitude |x| of a double, or lane by lane of a vector of them.
template <class T>
ORV_TWICE_INLINE T magnitude(const T &x) {
  if constexpr (std::is_floating_point_v<T>) {
    return fabs(x);
  } else {
    typedef decltype(x < x) Bits;  // the lanes' integers of the same width
    return (T)((Bits)x & ~(Bits)(-T{}));
  }
}

// A number to twice the precision, hi + lo.  From two_sum, exact_product
// and the twice_ operations below |lo| is at most half an ulp of hi (the
// number normalized); a running sum's lo holds what its additions left out
// of hi and may be larger (normalized() makes it so).
template <class T>
struct Twice;

// a + b exactly, as a rounded sum s and its error e (Knuth's two-sum).
template <class T>
ORV_TWICE_INLINE Twice<T> two_sum(const T &a, const T &b) {
  const T s = a + b, bp = s - a;
  return Twice<T>{s, (a - (s - bp)) + (b - bp)};
}

// The running sum hi + lo += x (the rule add_to: see the top of the file).
template <class T>
ORV_TWICE_INLINE void add_to(T &hi, T &lo, const T &x) {
  const Twice<T> s = two_sum(hi, x);
  hi = s.hi;
  lo += s.lo;
}
// The same of a term to twice the precision: x.lo after the error.
template <class T>
ORV_TWICE_INLINE void add_to(T &hi, T &lo, const Twice<T> &x) {
  add_to(hi, lo, x.hi);
  lo += x.lo;
}
// hi + lo += x with the error and x.lo joined first (the rule add_joined_to);
// the joined low part is returned (the bounded form counts its rounding).
template <class T>
ORV_TWICE_INLINE T add_joined_to(T &hi, T &lo, const Twice<T> &x) {
  const Twice<T> s = two_sum(hi, x.hi);
  hi = s.hi;
  const T t = s.lo + x.lo;
  lo += t;
  return t;
}

template <class T>
struct Twice {
  T hi{}, lo{};
  // The rule add_to.
  void add(T x) { add_to(hi, lo, x); }
  void add(Twice x) { add_to(hi, lo, x); }
  // The rule add_joined_to.
  void add_joined(Twice x) { add_joined_to(hi, lo, x); }
  // hi + lo rounded once.
  T rounded() const { return hi + lo; }
  // The same number normalized: hi its rounded value, lo what that lacks.
  Twice normalized() const { return two_sum(hi, lo); }
  // Adds a b (add_to of the exact product), a (b.hi + b.lo) (the low parts'
  // product a b.lo added plainly after) and (a.hi + a.lo) (b.hi + b.lo)
  // (a.lo b.hi after that; the low parts' own product left out).
  void add_product(double a, double b);
  void add_product(double a, Twice b);
  void add_product(Twice a, Twice b);
};

typedef Twice<double> TwiceDouble;

// Dekker's exact product from Veltkamp's split, at any width: a split into
// halves of 26 bits, a = hi + lo, and a b - p from the halves of a and b,
// p = a b rounded: exact where no part leaves the normal numbers (both
// factors below 2^995, the product between 2^-960 and 2^1000).
template <class T>
ORV_TWICE_INLINE Twice<T> split_halves(const T &a) {
  const T c = 134217729.0 * a, h = c - (c - a);
  return Twice<T>{h, a - h};
}
template <class T>
ORV_TWICE_INLINE T split_product_error(const Twice<T> &a, const Twice<T> &b, const T &p) {
  return (((a.hi * b.hi - p) + a.hi * b.lo) + a.lo * b.hi) + a.lo * b.lo;
}

// a b exactly, as a rounded product and its error: Dekker's where that is
// exact (no call of the library's fused multiply-add: the quantiles' sums
// take it on every row), else the fused multiply-add.  Both give the one
// exact error, its zero +0; the vector lanes that have a fused multiply-add
// take their errors from it (the same numbers).
inline TwiceDouble exact_product(double a, double b) {
  const double p = a * b;
  if (fabs(a) < 0x1p995 && fabs(b) < 0x1p995 && fabs(p) > 0x1p-960 && fabs(p) < 0x1p1000)
    return TwiceDouble{p, split_product_error(split_halves(a), split_halves(b), p)};
  return TwiceDouble{p, fma(a, b, -p)};
}

template <class T>
inline void Twice<T>::add_product(double a, double b) {
  add(exact_product(a, b));
}
template <class T>
inline void Twice<T>::add_product(double a, Twice b) {
  add_product(a, b.hi);
  lo += a * b.lo;
}
template <class T>
inline void Twice<T>::add_product(Twice a, Twice b) {
  add_product(a.hi, b);
  lo += a.lo * b.hi;
}

// Two-sum of plain doubles (its arguments converted: two_sum(1, -p)).
ORV_TWICE_INLINE TwiceDouble two_sum(double a, double b) { return two_sum<double>(a, b); }

// ---- Twice-precision results, normalized ----

// a + b and a - b.
inline TwiceDouble twice_add(TwiceDouble a, TwiceDouble b) {
  const TwiceDouble s = two_sum(a.hi, b.hi);
  return two_sum(s.hi, s.lo + (a.lo + b.lo));
}
inline TwiceDouble twice_subtract(TwiceDouble a, TwiceDouble b) { return twice_add(a, TwiceDouble{-b.hi, -b.lo}); }

// a b.
inline TwiceDouble twice_product(TwiceDouble a, TwiceDouble b) {
  const TwiceDouble p = exact_product(a.hi, b.hi);
  return two_sum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

// The square root of a (not negative).
inline TwiceDouble twice_sqrt(TwiceDouble a) {
  if (!(a.hi > 0)) return TwiceDouble{sqrt(a.hi), 0};
  const double r = sqrt(a.hi);
  const TwiceDouble sq = exact_product(r, r);
  return two_sum(r, (((a.hi - sq.hi) - sq.lo) + a.lo) / (2 * r));
}

// n / d.
inline TwiceDouble twice_quotient(TwiceDouble n, TwiceDouble d) {
  const double q = n.hi / d.hi;
  // n - q d, exactly in its leading part.
  const TwiceDouble p = exact_product(q, d.hi);
  const double r = ((n.hi - p.hi) - p.lo) + (n.lo - q * d.lo);
  return two_sum(q, r / d.hi);
}

// x times 2^k, each part (the same number to the last digits of both while
// they stay normal numbers).
inline TwiceDouble twice_ldexp(TwiceDouble x, int k) { return TwiceDouble{ldexp(x.hi, k), ldexp(x.lo, k)}; }

// ---- Rounded once ----

// (a.hi + a.lo) + (b.hi + b.lo), rounded: exact to its last digits however
// near the two are to cancelling.
inline double rounded_sum(TwiceDouble a, TwiceDouble b) {
  const TwiceDouble s = two_sum(a.hi, b.hi);
  return s.hi + (s.lo + (a.lo + b.lo));
}
// (ahi + alo) - (bhi + blo), rounded, the same way.
inline double twice_difference(double ahi, double alo, double bhi, double blo) {
  const TwiceDouble s = two_sum(ahi, -bhi);
  return s.hi + (s.lo + (alo - blo));
}

// ---- Running sums with a bound of what they lack ----

// hi + lo is the exact sum of its terms but for at most err.
struct RunningSum : TwiceDouble {
  double err = 0;
  // += h + l, h exact and l carrying `e` of rounding already, the error and
  // l joined (add_joined_to), the bound grown by e and by the two
  // roundings of the low part (each within 2^-53 of what it gave).
  void add_joined_bounded(TwiceDouble x, double e) {
    const double t = add_joined_to(hi, lo, x);
    err += e + 0x1p-53 * (fabs(t) + fabs(lo));
  }
  // += a b: the product exactly, and a product below the normal numbers
  // (2^-1074 at most).
  void add_joined_product(double a, double b) { add_joined_bounded(exact_product(a, b), 0x1p-1074); }
  // += f s, f a number taken as exact.
  void add_joined_scaled(double f, const RunningSum &s) {
    const TwiceDouble p = exact_product(f, s.hi);
    const double l = f * s.lo;
    add_joined_bounded(TwiceDouble{p.hi, p.lo + l}, 0x1p-53 * fabs(l) + fabs(f) * s.err + 0x1p-1074);
  }
  // += f s, f to twice the precision (a fraction such as n / (n - 1)).
  void add_joined_scaled(TwiceDouble f, const RunningSum &s) {
    const TwiceDouble p = exact_product(f.hi, s.hi);
    const double l = f.hi * s.lo + f.lo * s.hi;
    const double size = fabs(f.hi) * (fabs(s.hi) + fabs(s.lo));
    add_joined_bounded(TwiceDouble{p.hi, p.lo + l},
                       0x1p-52 * fabs(l) + 0x1p-104 * size + (fabs(f.hi) + fabs(f.lo)) * s.err + 0x1p-1074);
  }
  void add_joined(const RunningSum &s) { add_joined_scaled(1.0, s); }
};

// e into s's low part, its rounding found and added to s.err.
inline void add_low(RunningSum &s, double e) {
  const TwiceDouble t = two_sum(s.lo, e);
  s.lo = t.hi;
  s.err += fabs(t.lo);
}
// s + w (the rule plus).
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
inline RunningSum minus(const RunningSum &a, const RunningSum &b) { return plus(a, RunningSum{{-b.hi, -b.lo}, b.err}); }

// The rule pass_plus at any width: hi + lo += w_hi + w_lo, hi and lo as
// plus forms them; the low part after the error is returned, l1, for the
// bound of the two roundings, pass_bound(l1, lo).
template <class T>
ORV_TWICE_INLINE T pass_add(T &hi, T &lo, const T &w_hi, const T &w_lo) {
  const Twice<T> a = two_sum(hi, w_hi);
  hi = a.hi;
  const T l1 = lo + a.lo;
  lo = l1 + w_lo;
  return l1;
}
template <class T>
ORV_TWICE_INLINE T pass_bound(const T &l1, const T &lo) {
  return 0x1p-53 * (magnitude(l1) + magnitude(lo));
}
// The same of a weight whose low part is 0 (an exact product): l1 + 0 is l1,
// and the bound 2^-53 (|l1| + |l1|) is 2^-52 |lo|, to the bit.
template <class T>
ORV_TWICE_INLINE void pass_add_exact(T &hi, T &lo, const T &w) {
  add_to(hi, lo, w);
}
template <class T>
ORV_TWICE_INLINE T pass_exact_bound(const T &lo) {
  return 0x1p-52 * magnitude(lo);
}

// s + w as a pass over many rows adds its weights (a replicate's pass, which
// takes several replicates at once): what the low part's own additions
// round away bounded rather than found; none where they are known to be
// exact (exact_low: low_sums_exact).  Every pass, and every search of a
// pass's sums, adds by this rule.
inline RunningSum pass_plus(RunningSum s, const RunningSum &w, bool exact_low = false) {
  const double l1 = pass_add(s.hi, s.lo, w.hi, w.lo);
  s.err += exact_low ? w.err : w.err + pass_bound(l1, s.lo);
  return s;
}
// Whether the low part of the running sums of n weights whose low parts are
// 0, each between least and most, is added without rounding: every such
// weight, partial sum and rounding error is a whole multiple of u, the unit
// in the last place of the least (above least 2^-53), and the low part and
// the error added to it, together at most (n + 1) n most 2^-53 in
// magnitude, stay below 2^53 u (above least) where (n + 1)^2 most / least
// <= 2^53.
inline bool low_sums_exact(double n, double least, double most) {
  return least > 0x1p-960 && most < 0x1p1000 && (n + 1) * (n + 1) * (most / least) <= 0x1p53;
}

// The weight w f: hi the product as plain multiplication forms it, lo its error.
inline RunningSum product(double w, double f) { return RunningSum{exact_product(w, f), 0}; }
// The square w^2 of a weight.
inline RunningSum square(double w) { return product(w, w); }
// s f (hi as plain multiplication forms it from s.hi).
inline RunningSum times(const RunningSum &s, double f) {
  const TwiceDouble p = exact_product(s.hi, f), l = exact_product(s.lo, f);
  RunningSum r{p, s.err * fabs(f) + fabs(l.lo)};
  add_low(r, l.hi);
  return r;
}

// ---- A running sum to three times the precision ----

// A running sum of exact products w x, kept as hi + mid + lo: the roundings
// of hi are summed into mid exactly, and those of mid into lo, whose own
// roundings (each at most 2^-53 of the sum it gave) are bounded by `lost`.
struct ThriceSum {
  double hi = 0, mid = 0, lo = 0, lost = 0;
  void add(double v) {
    const TwiceDouble s = two_sum(hi, v);
    hi = s.hi;
    const TwiceDouble m = two_sum(mid, s.lo);
    mid = m.hi;
    lo += m.lo;
    lost += fabs(lo);
  }
  void add_product(double a, double b) {
    const TwiceDouble p = exact_product(a, b);
    add(p.hi);
    add(p.lo);
  }
  TwiceDouble value() const {
    const TwiceDouble s = two_sum(hi, mid);
    return two_sum(s.hi, s.lo + lo);
  }
  // How far value() may lie from the exact sum of the n products: the
  // roundings of lo and of value(), and those of products below the normal
  // numbers (2^-1074 each at most).
  double error(double n) const {
    return 0x1p-52 * (lost + fabs(lo)) + 0x1p-100 * fabs(value().hi) + n * 0x1p-1074;
  }
};

// Whether a total is lost in its rounding: within 2^44 times its rounding
// bound `err` of 0 (an exact 0, or a NaN).
inline bool within_rounding_of_zero(double x, double err) { return !(fabs(x) > 0x1p44 * err); }
// Whether a plain sum agrees with its sum of higher precision to 2^-44 of it.
inline bool agrees_to_2p44(double plain, double exact) { return fabs(plain - exact) <= 0x1p-44 * fabs(exact); }

#endif
