// The replicate quantiles past their share of MEMSIZE: each continuous
// column within each target written to a utility file of the host, sorted
// there by value (the host sort, tied rows in data order), and every
// replicate's weighted distribution searched by linear scans of the sorted
// rows, a block at a time, shared by a batch of replicates.  The scans give
// the same numbers as the columns held in memory (replicate_quantiles.cpp),
// bit for bit: the same running sums in the same order, searched for the
// same rows.
//
// Two kinds of scan:
//  - passes: every replicate of the batch sums its own row weights along the
//    column (BRR, the bootstrap, supplied replicate weights, post-stratified
//    replicates and the full sample's distribution); a first pass keeps each
//    replicate's state at the start of every block (its running sum, count,
//    last row and the start of its run of near-equal values), after which a
//    search reads only the blocks where it ends;
//  - the jackknife: the column's running sums (all rows, the rows of each
//    stratum, of each post-stratum and each unit of the batch) are kept as
//    the scan goes, and a replicate's running sum is formed from them at the
//    rows near its target only (a bound on its sums says when to start);
//    what a search needs of the rows before that is kept as the scan passes
//    them (the sums at the start of the current run of near-equal values and
//    at the last row before each run of the replicate's own unit).
// A target that lies within the running sums' bound of a cumulative weight
// (exact_sums.h) is decided as in memory, by the exact sums of the kept
// rows' weights: a replicate where a search met one is searched again from
// its first row, with a pass for its exact total and its exact running sums
// beside its running ones (each weight as its definition gives it), so that
// the scans cost nothing more where no target lies that near.
#ifndef ORV_REPLICATE_QUANTILE_FILES_H
#define ORV_REPLICATE_QUANTILE_FILES_H

#include <stdint.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "frame/missing_values.h"
#include "quantile/distribution_search.h"
#include "quantile/exact_sums.h"
#include "quantile/quantile.h"
#include "quantile/weight_sums.h"
#include "replicate/replication.h"

namespace orv_rep {

// What the scans in memory and in files share: a value that is not a special
// missing value, the missing value shown, and no bound (values within their
// rounding are one value: distribution_search.h's same_value).
inline bool finite(double x) { return !is_special_value(x); }
inline double MS() { return missing_std(); }
constexpr double kNone = std::numeric_limits<double>::infinity();

// What the replicate quantiles of a group are, whether their columns are in
// memory or in files.
struct QuantileRequest {
  bool jackknife = false;  // the jackknife's sums, else passes
  bool repweights = false, poststrata = false, bootstrap = false;
  int32_t F = 0;
  std::vector<double> p;
  std::vector<uint8_t> repeat;  // per fraction: equal to an earlier one
  bool plain = false;
  int32_t mode = 0;
  std::vector<int32_t> column_of;  // T x V: the column, or -1
  struct Asked {
    int32_t var = 0, target = 0;
    const PctlArrays *pa = nullptr;
  };
  std::vector<Asked> asked;  // per column
  // The batch of replicates taken and not yet estimated.
  int32_t batch_limit = 8;
  std::vector<int32_t> reps;
  std::vector<double> factors;  // bootstrap: U unit factors per replicate
  std::vector<double> psf;      // post-strata: P factors per replicate
  // The bootstrap whose lambda is not 1 (a sampling fraction, or m_h other
  // than n_h - 1): its factors 1 - lambda + lambda (n_h / m_h) t are the
  // doubles nearest them, within 2^-50 of each (factor_bound, which the
  // passes' sums carry); exactly, with lambda the double, they are at the
  // scale M (the least common multiple of the m_h) M + lambda (k_h t - M),
  // k_h = n_h M / m_h, whole numbers below 2^53 where `exact`, and the
  // draws t of each unit are kept per replicate (U per replicate).
  struct BootstrapFactors {
    bool exact = false;
    double M = 0, factor_bound = 0;
    std::vector<double> lambda, k;  // per stratum
    // The weight x of a row of stratum h whose unit was drawn t times, at
    // the scale M, exactly into s: x M + x lambda (k_h t - M).
    void add_weight(orv_quant::ExactSum &s, double x, int32_t h, double t) const {
      const TwiceDouble f = exact_product(lambda[(size_t)h], k[(size_t)h] * t - M);
      s.add_product(x, M);
      s.add_product(x, f.hi);
      s.add_product(x, f.lo);
    }
  } boot;
  std::vector<double> draws;
};

// The rule of a replicate's value of a quantile, one for the columns in
// memory and in files.  The deviation from the full sample's quantile Yp is
// formed from the parts of both (weight_sums.h: Yp's value and the rest of
// it, PctlArrays' pctl_cdf_aux), so that an offset the values share cancels
// exactly, times 2^-k (quantile_deviation_scale); an infinity where it lies
// beyond the range of numbers even so (the sums then say so).
inline double quantile_deviation(const orv_quant::Quantile &q, const PctlArrays *pa, int32_t i, int32_t j,
                                 int32_t k) {
  if (q.missing()) return MS();
  const TwiceDouble e = orv_quant::estimate_parts(*pa, i, j);
  return orv_quant::difference_from(q, e.hi, e.lo, k);
}
// The ends of replicate quantile j's smoothing interval (FULLER1, FULLER3)
// as targets of its distribution, exactly: C -/+ s W, C the running sum at
// its quantile (F = C / W, its distribution function there), W its total,
// s = sqrt(p (1 - p) / n) over its n rows (doubled for FULLER3) to twice
// the precision; the lower end at least the smallest weight `first` of its
// first value's rows, the upper at most W.  `total`: the upper end is W
// (the largest value).  A lower end at the first weight is the target 0:
// every row of the first value weighs at least that, so that its quantile
// is the smallest value.  r: the place of p W between them, (p W - lo) /
// (hi - lo), to twice the precision.  False where the interval is empty
// (the replicate quantile stands).
struct SmoothingEnds {
  orv_quant::Target lo, hi;
  bool total = false;
  TwiceDouble r;
  // An end, or the interval's emptiness, decided within the running sums'
  // bound: the exact sums of C, W and the first weight, where the
  // distribution forms them, decide it again (exact_smoothing_ends).
  bool doubtful = false;
  // What that takes: the half width s, p = m / t, the ends' targets before
  // the first weight or the total took their place.
  TwiceDouble s;
  double p = 0, m = 0, t = 1;
  orv_quant::Target below, above, at_total;
};
namespace smoothing_detail {
// The ends from the decisions: the lower at the first weight, the upper at
// the total, r their place; false where empty.
inline bool set_ends(SmoothingEnds *e, bool at_first, bool total, const RunningSum &first, const RunningSum &W) {
  e->lo = at_first ? orv_quant::moved_target(RunningSum{}, TwiceDouble{}, W) : e->below;
  e->total = total;
  e->hi = total ? e->at_total : e->above;
  const TwiceDouble lo = orv_quant::target_weight(at_first ? orv_quant::moved_target(first, TwiceDouble{}, W) : e->below);
  const TwiceDouble hi = orv_quant::target_weight(e->hi);
  const TwiceDouble p = orv_quant::target_weight(orv_quant::fraction_target(e->p, W));
  const TwiceDouble width = twice_subtract(hi, lo);
  if (!(width.hi > 0)) return false;
  e->r = twice_quotient(twice_subtract(p, lo), width);
  return true;
}
}  // namespace smoothing_detail
// c_row, w_row: the kept rows whose running sums C and W are, where the
// distribution knows them (its exact sums then place the ends' targets).
inline bool smoothing_ends(const QuantileRequest &q, int32_t j, const RunningSum &C, const RunningSum &W, double n,
                           const RunningSum &first, SmoothingEnds *e, int64_t c_row = -1, int64_t w_row = -1) {
  using orv_quant::moved_target;
  using orv_quant::side;
  using orv_quant::within_bound;
  e->doubtful = false;
  if (is_special_value(C.hi) || is_special_value(W.hi) || !(W.hi > 0) || !std::isfinite(W.hi) || !(n > 0) ||
      !std::isfinite(first.hi))
    return false;
  e->p = q.p[(size_t)j];
  orv_quant::decimal_of(e->p, &e->m, &e->t);
  const double m = e->m, t = e->t;
  // p (1 - p) / n = m (t - m) / (t^2 n).
  const TwiceDouble num = exact_product(m, t - m);
  const TwiceDouble den = twice_product(exact_product(t, t), TwiceDouble{n, 0});
  TwiceDouble s = twice_sqrt(twice_quotient(num, den));
  if (q.mode == REPQ_MODE_SMOOTH_WIDE) s = TwiceDouble{2 * s.hi, 2 * s.lo};
  e->s = s;
  e->below = moved_target(C, TwiceDouble{-s.hi, -s.lo}, W);
  e->above = moved_target(C, s, W);
  e->below.base_row = e->above.base_row = c_row;
  e->at_total = moved_target(W, TwiceDouble{}, W);
  e->at_total.base_row = w_row;
  const int32_t lo_side = side(e->below, first), hi_side = side(e->above, W);
  const bool at_first = lo_side < 0, total = hi_side >= 0;
  e->doubtful = (lo_side == 0 && within_bound(e->below, first)) || (hi_side == 0 && within_bound(e->above, W));
  // Empty: the first weight at or past the upper end.
  if (at_first) {
    if (total) {
      const int32_t c = orv_quant::compare_sums(first, W);
      e->doubtful = e->doubtful || (c == 0 && (first.err > 0 || W.err > 0));
      if (c >= 0) return false;
    } else {
      const int32_t c = side(e->above, first);
      e->doubtful = e->doubtful || (c == 0 && within_bound(e->above, first));
      if (c <= 0) return false;
    }
  }
  return smoothing_detail::set_ends(e, at_first, total, first, W);
}
// The interval decided again, exactly, from the exact sums C, W and F of
// the running sums smoothing_ends took (C, W and first): false where empty.
inline bool exact_smoothing_ends(SmoothingEnds *e, const orv_quant::ExactNumber &C, const orv_quant::ExactNumber &W,
                                 const orv_quant::ExactNumber &F, const RunningSum &first, const RunningSum &Wr) {
  const orv_quant::ExactEnds x = orv_quant::exact_smoothing_ends(C, W, F, e->s, e->m, e->t);
  e->doubtful = false;
  if (x.empty) return false;
  smoothing_detail::set_ends(e, x.at_first, x.total, first, Wr);
  e->r = x.r;
  return true;
}
// The exact least weight of a value's rows (a smoothing interval's first
// weight, exactly): per post-stratum the least of its rows' weights before
// its factor, which is positive where a row is kept, then the least of
// those times their factors.
struct LeastWeight {
  std::vector<orv_quant::ExactSum> least;  // per post-stratum (one without)
  std::vector<uint8_t> any;
  bool ok = true;
  explicit LeastWeight(size_t P) : least(P), any(P, 0) {}
  // A kept row's weight before its post-stratum's factor, exactly.
  void add(size_t p, const orv_quant::ExactSum &x) {
    if (!x.ok() || p >= least.size()) {
      ok = false;
      return;
    }
    if (any[p]) {
      orv_quant::ExactSum d = x;
      d.subtract(least[p]);
      if (d.sign() >= 0) return;
    }
    least[p] = x;
    any[p] = 1;
  }
  // The least weight: number(A, &x) makes the exact weight x of the sums A
  // (one per post-stratum); false where there is none or a sum is not a number.
  template <class Number>
  bool get(Number number, orv_quant::ExactNumber *out) const {
    if (!ok) return false;
    bool found = false;
    for (size_t p = 0; p < least.size(); ++p) {
      if (!any[p]) continue;
      std::vector<orv_quant::ExactSum> A(least.size());
      A[p] = least[p];
      orv_quant::ExactNumber x;
      if (!number(A, &x)) return false;
      orv_quant::ExactNumber d = x;
      d.subtract(*out);
      if (!found || d.sign() < 0) *out = x;
      found = true;
    }
    return found;
  }
};

// The smoothed replicate quantile's deviation: along the line through the
// quantiles qlo and qhi at the interval's ends, at p: (qlo - Yp) + r (qhi -
// qlo), each difference formed from the parts, the whole to twice the
// precision: rounded once, *lo the rest (the replicates' smoothed values
// may lie far from Yp and near each other, and their spread about their
// mean keeps the rests: Acc).
inline double smoothed_deviation(const QuantileRequest &q, int32_t j, const orv_quant::Quantile &qlo,
                                 const orv_quant::Quantile &qhi, const TwiceDouble &r, const PctlArrays *pa, int32_t i,
                                 int32_t k, double *lo) {
  (void)q;
  *lo = 0;
  if (qlo.missing() || qhi.missing()) return MS();
  const TwiceDouble e = orv_quant::estimate_parts(*pa, i, j);
  const TwiceDouble below = orv_quant::difference_from_parts(qlo, e.hi, e.lo, k);
  const TwiceDouble width = orv_quant::difference_parts(qhi, qlo, k);
  if (is_special_value(below.hi) || is_special_value(width.hi)) return MS();
  const TwiceDouble v = twice_add(below, twice_product(r, width));
  const TwiceDouble d = two_sum(v.hi, v.lo);
  // (Beyond the range of numbers: the infinity the plain sum gives.)
  if (!std::isfinite(d.hi) || !std::isfinite(d.lo)) return below.hi + (r.hi + r.lo) * width.hi;
  *lo = d.lo;
  return d.hi;
}

// ---------------------------------------------------------------------------
// The jackknife's rules, one for the columns in memory and the scan in
// files.  Replicate r leaves out unit r and weighs the other units of its
// stratum h by f; r < 0 is the whole sample.

// Replicate r's factor f = num / den of stratum h, its weights all taken
// den times: the jackknife's n_h / (n_h - 1) as whole numbers n_h and
// n_h - 1, so that a running sum meets a target where it does in exact
// arithmetic (no rounded 10 / 9), and the quantiles and shares, which no
// common scale of the weights changes, are those of the definition.
struct JkScale {
  double num = 1, den = 1;
};
inline JkScale jk_scale(const Group &g, int32_t r) {
  const double n = (size_t)r < g.jk_units.size() ? g.jk_units[(size_t)r] : 0;
  if (n > 1 && n < 0x1p52) return JkScale{n, n - 1};
  return JkScale{(size_t)r < g.jk_factor.size() ? g.jk_factor[(size_t)r] : 1.0, 1};
}

// A weight (or a running sum of weights) times a post-stratification
// factor g, the quotient of a control and a sum rounded once: the product
// to twice the precision, its err bounding also what the rounding of g and
// of the sum it divides move it by (2^-51 of it), so that a target that the
// rational factor meets is taken as met.
inline RunningSum poststratified(const RunningSum &w, double g) {
  RunningSum x = times(w, g);
  x.err += 0x1p-51 * std::fabs(x.hi);
  return x;
}

// The replicate's running sum at a row from the column's running sums
// there: C of all rows, ch of stratum h's (C itself without strata), cu of
// unit r's: den (C - ch) + num (ch - cu), as den C + (num - den) ch - num cu
// exactly where twice the precision holds it.
inline RunningSum replicate_sum(int32_t r, const JkScale &k, const RunningSum &C, const RunningSum &ch,
                                const RunningSum &cu) {
  if (r < 0) return C;
  return orv_quant::whole_combination(k.den, C, k.num - k.den, ch, -k.num, cu);
}
// The same with post-strata, each weighed by the replicate's factor g_p:
// den times the sum over p of g_p (C_p - C_ph), plus num times the sum of
// g_p C_ph less unit r's rows weighed by their g_p (cu_ps).  each(visit)
// calls visit(g_p, C_p, C_ph) for the column's post-strata in order.
template <class Each>
RunningSum replicate_sum_ps(int32_t r, const JkScale &k, Each each, const RunningSum &cu_ps) {
  RunningSum outside, in;
  each([&](double g, const RunningSum &cp, const RunningSum &cph) {
    if (r < 0) {
      outside = plus(outside, poststratified(cp, g));
      return;
    }
    outside = plus(outside, poststratified(minus(cp, cph), g));
    in = plus(in, poststratified(cph, g));
  });
  if (r < 0) return outside;
  return plus(times(outside, k.den), times(minus(in, cu_ps), k.num));
}
// The replicate's weight of a row of design weight w (in_stratum: of
// stratum h; ps: times its post-stratum's factor g), to twice the
// precision, at the replicate's scale.
inline RunningSum replicate_weight(double w, bool in_stratum, const JkScale &k, double g, bool ps) {
  const RunningSum x = product(w, in_stratum ? k.num : k.den);
  return ps ? poststratified(x, g) : x;
}

// The smallest weights of the rows of a column's smallest value (of one
// post-stratum, with post-strata), for the smoothing interval: per stratum
// the two smallest unit minima, and over the strata the two smallest
// stratum minima.
struct FirstRun {
  int32_t units = 0, unit = -1;  // distinct units among the rows; the unit when one
  int32_t h1 = -1;
  double s1 = kNone, s2 = kNone;
  struct Stratum {
    int32_t h = -1, u1 = -1;
    double m1 = kNone, m2 = kNone;
  };
  std::vector<Stratum> strata;  // ascending h
  // The two smallest stratum minima, once the strata are in.
  void close() {
    for (const Stratum &x : strata) {
      if (x.m1 < s1) {
        s2 = s1;
        s1 = x.m1;
        h1 = x.h;
      } else if (x.m1 < s2) {
        s2 = x.m1;
      }
    }
  }
};
// The smallest weight replicate r (stratum h, factor k) gives the rows of a
// FirstRun, unit r's left out: outside stratum h the design weights, within
// it those of the other units times the factor (both at the replicate's
// scale); times g with post-strata (ps).  False where it gives none.
inline bool first_run_min(const FirstRun &fr, int32_t r, int32_t h, const JkScale &k, double g, bool ps,
                          RunningSum *out) {
  const double m = fr.h1 == h && r >= 0 ? fr.s2 : fr.s1;
  bool any = m != kNone;
  if (any) *out = replicate_weight(m, false, k, g, ps);
  if (r >= 0) {
    auto it = std::lower_bound(fr.strata.begin(), fr.strata.end(), h,
                               [](const FirstRun::Stratum &x, int32_t key) { return x.h < key; });
    if (it != fr.strata.end() && it->h == h) {
      const double w = it->u1 == r ? it->m2 : it->m1;
      if (w != kNone) {
        const RunningSum x = replicate_weight(w, true, k, g, ps);
        if (!any || orv_quant::compare_sums(x, *out) < 0) *out = x;
        any = true;
      }
    }
  }
  return any;
}

using orv_quant::poststratified_exact;

struct QuantileFiles;

// The bytes the columns of the request would take in memory with `rows`
// kept rows (replicate_quantiles.cpp): past their share of MEMSIZE they go
// to files.
int64_t quantile_memory_bytes(const Group &g, const QuantileRequest &q, int64_t rows);

// Writes every column of the request to the files and sorts them; the kept
// rows are read once.  Sets the request's batch limit.  0, or a return code
// after its message.
int32_t build_quantile_files(ProcContext *ctx, Group &g, QuantileRequest &q, std::shared_ptr<QuantileFiles> *out);

// The replicates of the batch (q.reps) estimated from the files and their
// deviations added to the sums in replicate order.  0, or RC_HOST_ERROR
// after the host's message.
int32_t run_file_batch(ProcContext *ctx, Group &g, QuantileRequest &q, QuantileFiles &files);

// The full sample's weighted quantiles of column i within target t at the
// shares p[0 .. count) (quantile_at_share of distribution_search.h on its
// distribution, the weights post-stratified with post-strata) into out.  0,
// or RC_HOST_ERROR after the host's message.
int32_t file_full_sample_quantiles(const Group &g, const QuantileRequest &q, QuantileFiles &files, int32_t i,
                                   int32_t t, const double *p, int32_t count, orv_quant::Quantile *out);

}  // namespace orv_rep

#endif
