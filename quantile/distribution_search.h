// The one search of a weighted distribution in sorted order, which every
// quantile takes (the whole sample's order columns, DOMAIN levels, the
// observation store, every replicate in memory and in files): the quantile
// at a target T (weight_sums.h), and the share of the weight at or below a
// value.
//
// A distribution gives its kept rows in ascending value order (D):
//   int64_t n() const                     the rows
//   double value(int64_t i) const         row i's value
//   RunningSum cum(int64_t i) const       the running sum of the weights through row i
//   RunningSum total() const              through the last row
// and, where it can find them faster than by halving and stepping:
//   int64_t first_reaching(const Target &) const  the first row whose running sum reaches T (n: none)
//   int64_t at_or_below(const TwiceDouble &x) const  the rows at or below x (a quantile's parts)
//   int64_t run_last(int64_t i) const, run_first(int64_t i) const
//                                         the last and first row of value(i)'s run of equal values
//   bool failed() const                   a read failed (the result is then of no use)
// and, where it keeps its rows at hand, the exact sums of its kept rows'
// weights (exact_sums.h), each weight as its definition gives it:
//   bool exact_cum(int64_t i, ExactNumber *s) const   through row i
//   bool exact_total(ExactNumber *s) const            through the last row
// (or the same of ExactSum, for weights without rational factors; false
// where it cannot form them).  A target that lies within the running
// sums' bound of a row's running sum (their err: side() cannot tell) is
// then placed by those exact sums; a distribution without them takes it as
// meeting that sum.
// Its running sums are of the one kind weight_sums.h keeps, so that no
// search compares a target or forms a share from sums of another.
//
// The quantile: the first row from the second whose running sum reaches T
// while the one before it does not pass it, the runs of near-equal values
// about it taken whole (each distinct value takes the running sum at the
// end of its run), then weight_sums.h's value between them (Bracket).  A
// scan fed the rows in order (the replicate quantiles in files) finds the
// same rows and ends in the same resolve().
#ifndef ORV_QUANTILE_DISTRIBUTION_SEARCH_H
#define ORV_QUANTILE_DISTRIBUTION_SEARCH_H

#include <math.h>
#include <stdint.h>

#include "frame/missing_values.h"
#include "quantile/exact_sums.h"
#include "quantile/quantile.h"
#include "quantile/weight_sums.h"

namespace orv_quant {

// Two values within this share of the first one's magnitude are one value
// (their rounding).
constexpr double kValueFuzz = QUANT_FUZZ_REL;
inline bool same_value(double a, double b) { return quant_near(a, b, kValueFuzz) != 0; }
// A value y at or below a quantile x kept to twice the precision (its value
// and the rest, weight_sums.h's value_parts): y <= x.hi + x.lo exactly, so
// that a value that the rounded quantile equals but the quantile lies below
// (an interpolation a little short of it) lies above it.
inline bool at_or_below(const TwiceDouble &x, double y) { return y < x.hi || (y == x.hi && !(x.lo < 0)); }

// The estimate of variable k at fraction j to twice the precision: the value
// shown and the rest of its exact value, which PctlArrays keep in
// pctl_cdf_aux (0 where an array has none).
inline TwiceDouble estimate_parts(const PctlArrays &a, int32_t k, int32_t j) {
  return TwiceDouble{a.pctl_estimate[k][j], a.pctl_cdf_aux && a.pctl_cdf_aux[k] ? a.pctl_cdf_aux[k][j] : 0};
}

// A value and its running sum (row: its kept row, where known).
struct Point {
  double value = 0;
  RunningSum cum;
  int64_t row = -1;
};

// What a search found: the row i that first reaches T (lo its kept row
// before it, hi itself), the last row j of the run of near-equal values
// that holds it (at_j), and the first row k of that run with the kept row
// before it (before_k); where j = i or k > i - 1 the bracket is lo, hi.
struct Bracket {
  int64_t i = 0, j = 0, k = 0;
  Point lo, hi, at_j, before_k;
};

// The quantile of a bracket.
inline Quantile resolve(const Target &T, const Bracket &b) {
  Point L = b.lo, H = b.hi;
  if (b.j > b.i) H = b.at_j;
  if (b.k <= b.i - 1) L = b.before_k;
  return value_at(T, L.value, L.cum, H.value, H.cum);
}

// The first index in [lo, hi) for which pred holds, pred being false and
// then true as the index grows (hi when it never holds).
template <class Pred>
int64_t first_index(int64_t lo, int64_t hi, Pred pred) {
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (pred(mid))
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

namespace search_detail {

template <class D>
int64_t first_reaching(const D &d, const Target &T) {
  if constexpr (requires { d.first_reaching(T); })
    return d.first_reaching(T);
  else
    return first_index(0, d.n(), [&](int64_t m) { return reaches(T, d.cum(m)); });
}
template <class D>
int64_t run_last(const D &d, int64_t i) {
  if constexpr (requires { d.run_last(i); })
    return d.run_last(i);
  else
    return i;
}
template <class D>
int64_t run_first(const D &d, int64_t i) {
  if constexpr (requires { d.run_first(i); })
    return d.run_first(i);
  else
    return i;
}
template <class D>
bool failed(const D &d) {
  if constexpr (requires { d.failed(); })
    return d.failed();
  else
    return false;
}

// A distribution's exact sums as rationals (ExactNumber), or as exact sums
// (ExactSum) taken as rationals.
template <class D>
constexpr bool has_exact_numbers = requires(const D &d, ExactNumber *s) {
  d.exact_cum(int64_t{0}, s);
  d.exact_total(s);
};
template <class D>
constexpr bool has_exact_sums = requires(const D &d, ExactSum *s) {
  d.exact_cum(int64_t{0}, s);
  d.exact_total(s);
};
template <class D>
constexpr bool has_exact = has_exact_numbers<D> || has_exact_sums<D>;
template <class D>
bool exact_cum_of(const D &d, int64_t i, ExactNumber *out) {
  if constexpr (has_exact_numbers<D>) {
    return d.exact_cum(i, out);
  } else {
    ExactSum s;
    if (!d.exact_cum(i, &s) || !s.ok()) return false;
    *out = ExactNumber(s);
    return true;
  }
}
template <class D>
bool exact_total_of(const D &d, ExactNumber *out) {
  if constexpr (has_exact_numbers<D>) {
    return d.exact_total(out);
  } else {
    ExactSum s;
    if (!d.exact_total(&s) || !s.ok()) return false;
    *out = ExactNumber(s);
    return true;
  }
}

// The exact sums a comparison of T with row i's running sum takes: row
// i's, the total's and, for a moved target, its base's (its row's); false
// where the distribution forms none.
template <class D>
bool exact_sums(const D &d, const Target &T, int64_t i, ExactNumber *C, ExactNumber *W, ExactNumber *B) {
  const bool moved = T.base.hi != 0 || T.base.lo != 0;
  if (moved && T.base.err > 0 && T.base_row < 0) return false;  // its base not known exactly
  if (i < 0 || !exact_cum_of(d, i, C) || !exact_total_of(d, W)) return false;
  if (moved && T.base_row >= 0 && !exact_cum_of(d, T.base_row, B)) return false;
  return true;
}
// T's side of row i's running sum S: side(T, S), and where that lies within
// the sums' bound, the exact sums' (a distribution that has them; *exact
// set where they decided).
template <class D>
int32_t side_at(const D &d, const Target &T, int64_t i, const RunningSum &S, bool *exact = nullptr) {
  const int32_t s = side(T, S);
  if constexpr (has_exact<D>) {
    if (s != 0 || !within_bound(T, S)) return s;
    ExactNumber C, W, B;
    if (!exact_sums(d, T, i, &C, &W, &B)) return s;
    if (exact) *exact = true;
    return exact_side(T, C, W, T.base_row >= 0 ? &B : nullptr);
  }
  return s;
}

// The quantile of a bracket, its sides decided as side_at decides them, and
// its place between two values from the exact sums where they decided.
template <class D>
Quantile resolve_in(const D &d, const Target &T, const Bracket &b) {
  if constexpr (!has_exact<D>) {
    return resolve(T, b);
  } else {
    Point L = b.lo, H = b.hi;
    if (b.j > b.i) H = b.at_j;
    if (b.k <= b.i - 1) L = b.before_k;
    int32_t same = compare_sums(H.cum, L.cum);
    bool exact = false;
    if (same == 0 && (H.cum.err > 0 || L.cum.err > 0) && H.row >= 0 && L.row >= 0) {
      // Equal but for their bound: the exact sums of the rows between.
      ExactNumber x, y;
      if (exact_cum_of(d, H.row, &x) && exact_cum_of(d, L.row, &y)) {
        x.subtract(y);
        same = x.sign();
        exact = true;
      }
    }
    if (same == 0) return Quantile::at(L.value);  // one value: the ties ran back to it
    if (side_at(d, T, H.row, H.cum, &exact) >= 0) return Quantile::at(H.value);
    if (side_at(d, T, L.row, L.cum, &exact) <= 0) return Quantile::at(L.value);
    if (exact) {
      ExactNumber cl, ch, W, B;
      if (exact_sums(d, T, L.row, &cl, &W, &B) && exact_cum_of(d, H.row, &ch))
        return place_between(L.value, H.value, exact_place(T, cl, ch, W, T.base_row >= 0 ? &B : nullptr));
    }
    return value_between(T, L.value, L.cum, H.value, H.cum);
  }
}

}  // namespace search_detail

// The quantile at the target T of fraction (or share) p: the smallest value
// where T lies below the first running sum, the largest where p is 1 (within
// its rounding), missing where no running sum reaches T.
template <class D>
Quantile quantile_of(const D &d, const Target &T, double p) {
  const Quantile none = Quantile::at(missing_std());
  const int64_t n = d.n();
  if (n < 1) return none;
  if (search_detail::side_at(d, T, 0, d.cum(0)) < 0 || n == 1) return Quantile::at(d.value(0));
  if (quant_near(p, 1, kValueFuzz)) return Quantile::at(d.value(n - 1));
  // The first i from 1 whose running sum reaches T and whose previous one
  // does not pass it.  Reaching T is a monotone property of the running
  // sums, which do not decrease: the first i that reaches it is found by
  // halving (or as the distribution finds it), and the search goes on from
  // there as a scan would.
  Bracket b;
  int64_t i = search_detail::first_reaching(d, T);
  if (i < 1) i = 1;
  for (;;) {
    while (i < n && search_detail::side_at(d, T, i - 1, d.cum(i - 1)) < 0) ++i;
    if (i >= n || search_detail::failed(d)) return none;
    b.lo = Point{d.value(i - 1), d.cum(i - 1), i - 1};
    b.hi = Point{d.value(i), d.cum(i), i};
    // A row taken as reaching T within the sums' bound that exact
    // arithmetic leaves below it: the next.
    if constexpr (search_detail::has_exact<D>) {
      if (search_detail::side_at(d, T, i, b.hi.cum) > 0) {
        ++i;
        continue;
      }
    }
    break;
  }
  b.i = i;
  // The run of near-equal values from i on (runs of equal values crossed
  // at once), and back to its first row.
  int64_t j = i;
  for (;;) {
    const int64_t e = search_detail::run_last(d, j);
    if (e > j) j = e;
    if (j + 1 < n && same_value(d.value(j + 1), d.value(j)))
      ++j;
    else
      break;
  }
  b.j = j;
  if (j > i) b.at_j = Point{d.value(j), d.cum(j), j};
  int64_t k = j;
  while (k >= 2) {
    const int64_t f = search_detail::run_first(d, k);
    if (f < k) {
      k = f > 1 ? f : 1;
      continue;
    }
    if (same_value(d.value(k), d.value(k - 1)))
      --k;
    else
      break;
  }
  b.k = k;
  if (k <= i - 1) b.before_k = Point{d.value(k - 1), d.cum(k - 1), k - 1};
  if (search_detail::failed(d)) return none;
  return search_detail::resolve_in(d, T, b);
}

// The quantile at a fraction asked for (p the decimal it is written as),
// and at a share that the arithmetic forms (a limit of F(Yp), the number it
// is), of the distribution's total weight.
template <class D>
Quantile quantile_at_fraction(const D &d, double p) {
  if (d.n() < 1) return Quantile::at(missing_std());
  const RunningSum W = d.total();
  if (is_special_value(W.hi) || W.hi < 0) return Quantile::at(missing_std());
  return quantile_of(d, fraction_target(p, W), p);
}
template <class D>
Quantile quantile_at_share(const D &d, double F) {
  if (d.n() < 1) return Quantile::at(missing_std());
  const RunningSum W = d.total();
  if (is_special_value(W.hi) || W.hi < 0) return Quantile::at(missing_std());
  return quantile_of(d, share_target(F, W), F);
}

// The running sum at the last row whose value lies at or below the
// quantile x (its two parts): 0 where there is none.
// (*row: that row, -1 where there is none.)
template <class D>
RunningSum sum_at_value(const D &d, const TwiceDouble &x, int64_t *row = nullptr) {
  int64_t g;
  if constexpr (requires { d.at_or_below(x); })
    g = d.at_or_below(x);
  else
    g = first_index(0, d.n(), [&](int64_t m) { return !at_or_below(x, d.value(m)); });
  if (row) *row = g - 1;
  return g > 0 ? d.cum(g - 1) : RunningSum{};
}
// The distribution function at the quantile x: that running sum's share of
// the total.
template <class D>
double share_at_value(const D &d, const TwiceDouble &x) {
  const RunningSum W = d.total();
  if (is_special_value(W.hi) || !(W.hi > 0)) return missing_std();
  return share_of(sum_at_value(d, x), W);
}

// Sorted values read through a callable value(i) and their running sums
// cum[i] (anything indexed to a RunningSum that tests true when there are
// some): the rows of a target kept in that order.
template <class Value, class Cum>
struct ArrayDistribution {
  int64_t count;
  Value values;
  Cum sums;
  int64_t n() const { return sums ? count : 0; }
  double value(int64_t i) const { return values((int32_t)i); }
  RunningSum cum(int64_t i) const { return sums[(int32_t)i]; }
  RunningSum total() const { return sums[(int32_t)(count - 1)]; }
};
template <class Value, class Cum>
ArrayDistribution<Value, Cum> distribution_of(int64_t n, Value value, const Cum &cum) {
  return ArrayDistribution<Value, Cum>{n, value, cum};
}

// The same with the kept rows' weights at hand, which give the exact sums:
// weight(i, &w) sets row i's weight w (a double, as read), false where it
// is not at hand (the search then keeps the bounded decision).
template <class Value, class Cum, class Weight>
struct WeightedDistribution : ArrayDistribution<Value, Cum> {
  Weight weight;
  ExactTotal total_;
  bool exact_cum(int64_t i, ExactNumber *out) const {
    ExactSum s;
    for (int64_t k = 0; k <= i; ++k) {
      double w = 0;
      if (!weight(k, &w)) return false;
      s.add(w);
    }
    if (!s.ok()) return false;
    *out = ExactNumber(s);
    return true;
  }
  bool exact_total(ExactNumber *s) const {
    return total_.get(s, [&](ExactNumber *x) { return exact_cum(this->count - 1, x); });
  }
};
template <class Value, class Cum, class Weight>
WeightedDistribution<Value, Cum, Weight> weighted_distribution_of(int64_t n, Value value, const Cum &cum,
                                                                  Weight weight) {
  return WeightedDistribution<Value, Cum, Weight>{{n, value, cum}, weight};
}

}  // namespace orv_quant

#endif
