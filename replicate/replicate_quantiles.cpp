// Replicate quantiles: every replicate's quantile (or distribution function)
// of every continuous column within every target whose quantiles are asked
// for, and its deviation from the whole sample's.
//
// A replicate's distribution is that of the target's rows with a positive
// replicate weight, in ascending value order (tied rows in data order), with
// the running sums of their weights to twice the precision (weight_sums.h);
// its searches are distribution_search.h's.  The columns are sorted once; the
// replicates are estimated in batches on the host's threads, each replicate
// by one thread, and their deviations added to the sums in replicate order,
// so that no result depends on the number of threads.
//
// Two ways of reaching a replicate's running sums:
//  - a pass over the column with the replicate's row weights, keeping the
//    running sum and count at the end of every block of rows; a search reads
//    the block's rows again from its start, forming their sums as the pass
//    did.  The sums are those of one pass in value order, as the searches
//    define them.  BRR, the bootstrap,
//    supplied replicate weights and post-stratified replicates change the
//    weight of every row and take this way, several replicates per pass.
//  - the jackknife: replicate r drops unit r and weighs the other units of
//    its stratum h by f.  Its running sum at a row is (C - C_h) + f (C_h -
//    C_r), from the column's running sum C and those of the rows of stratum
//    h and of unit r (kept per stratum and per unit in position order, found
//    by binary search), so that a replicate costs a few searches instead of
//    a pass.  These sums round differently from a pass (in the last digits);
//    without post-strata, targets that stratum h does not reach keep the
//    whole sample's distribution and its deviations, formed once.  With
//    post-strata the replicate's factors g_p of the post-strata p weigh the
//    sums of each post-stratum: sum over p of g_p (C_p - C_ph), plus f times
//    the sum of g_p C_ph less unit r's rows weighted by their g_p (a
//    replicate whose factor of a post-stratum is not positive takes a pass).
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <type_traits>

#include "frame/host_objects.h"
#include "frame/host_ranges.h"
#include "frame/large_array.h"
#include "frame/missing_values.h"
#include "frame/return_codes.h"
#include "quantile/distribution_search.h"
#include "quantile/exact_sums.h"
#include "quantile/quantile.h"
#include "quantile/weight_sums.h"
#include "replicate/quantile_files.h"
#include "replicate/replicate.h"
#include "replicate/replication.h"
#include "replicate/wide_passes.h"

namespace orv_rep {

using orv_quant::SumParts;
using orv_quant::Target;

namespace {

// Rows of a block of a pass: a search reads at most one block again.
constexpr int64_t kBlock = 256;
// Replicates of one pass.
constexpr int32_t kLanes = 8;
// Units past which a pass takes one replicate (its unit factors alone).
constexpr int32_t kManyUnits = 1 << 16;

// Positions of a column grouped by a key (unit or stratum), ascending within
// a key, with the running sums of their weights (weight_sums.h; err: the
// most any of them lacks).
struct KeyIndex {
  std::vector<int32_t> keys;    // ascending
  std::vector<int64_t> start;   // keys.size() + 1
  LargeVector<int32_t> pos;
  LargeVector<SumParts> cum;
  double err = 0;
  // The positions and running sums of key k (n = 0 when k has none).
  void find(int32_t k, const int32_t **p, const SumParts **c, int64_t *n) const {
    auto it = std::lower_bound(keys.begin(), keys.end(), k);
    if (it == keys.end() || *it != k) {
      *p = nullptr;
      *c = nullptr;
      *n = 0;
      return;
    }
    const size_t at = (size_t)(it - keys.begin());
    *p = pos.data() + start[at];
    *c = cum.data() + start[at];
    *n = start[at + 1] - start[at];
  }
};

// One continuous column within one target: the target's rows with a value,
// in ascending value order (tied rows in data order).
struct Column {
  int32_t var = 0, target = 0;
  const PctlArrays *pa = nullptr;
  int64_t n = 0;
  LargeVector<double> value, weight;  // weight: the row's design weight
  LargeVector<int32_t> unit, ps, row;  // ps with post-strata, row with supplied replicate weights
  double least = 0, most = 0;          // the smallest and largest positive design weight
  bool positive = false;               // every design weight positive
  // The jackknife's sums.
  LargeVector<SumParts> cum;
  double cum_err = 0;
  KeyIndex by_unit, by_stratum;  // by_stratum with strata
  FirstRun first;
  // With post-strata: the positions by post-stratum p and by (p, stratum),
  // keyed p H + h, and the smallest weights of the smallest value's rows
  // per post-stratum.
  KeyIndex by_ps, by_ps_stratum;
  std::vector<FirstRun> first_ps;
};

// With post-strata, every row of the group (those of no column too): its
// design weight, unit and post-stratum, and the controls, from which a
// replicate's post-stratum sums are formed exactly where a search asks for
// exact sums.
struct PsRows {
  LargeVector<double> weight;
  LargeVector<int32_t> unit, ps;
  const double *controls = nullptr;
  int32_t P = 0, controls_count = 0;  // the post-strata, those with a control
};

// Each post-stratum's exact sum over every row of the group: add(S, r)
// adds row r's weight into its post-stratum's S.
template <class Add>
std::vector<orv_quant::ExactSum> group_ps_sums(const PsRows &pr, Add add) {
  std::vector<orv_quant::ExactSum> S((size_t)pr.P);
  for (size_t r = 0; r < pr.weight.size(); ++r)
    if ((size_t)pr.ps[r] < S.size()) add(S[(size_t)pr.ps[r]], r);
  return S;
}

// The exact cumulative weight of rows whose weights before
// post-stratification sum to A[p] per post-stratum p, each post-stratum
// weighed by its control over the replicate's exact sum S[p] (by 1 where
// that is 0, as the replicate's factors are); false where a sum is not a
// number (S: null without post-strata).
bool exact_weight(const PsRows *pr, const std::vector<orv_quant::ExactSum> &A,
                  const std::vector<orv_quant::ExactSum> *S, orv_quant::ExactNumber *out) {
  for (size_t p = 0; p < A.size(); ++p)
    if (!A[p].ok() || (S && !(*S)[p].ok())) return false;
  static const std::vector<orv_quant::ExactSum> none;
  *out = poststratified_exact(pr ? pr->controls : nullptr, pr ? pr->controls_count : 0, A, S ? *S : none);
  return true;
}

}  // namespace

struct ReplicateQuantiles : QuantileRequest {
  // The columns in files past their share of MEMSIZE (quantile_files.h),
  // else in memory.
  std::shared_ptr<QuantileFiles> files;
  std::vector<Column> columns;
  int64_t longest = 0;
  // Jackknife with strata: per stratum the columns it reaches, and the
  // deviations of a replicate that reaches none (columns x F).
  std::vector<std::vector<int32_t>> stratum_columns;
  std::vector<double> base, base_lo;
  int32_t lanes = kLanes;  // replicates of a pass
  std::vector<double> devs;     // per replicate: columns x F, missing when none
  std::vector<double> devs_lo;  // and the rests of those known to twice the precision (0: none)
  PsRows ps_rows;               // with post-strata
};

namespace {

// ---------------------------------------------------------------------------
// A replicate's distribution.  A view is a distribution of
// distribution_search.h over the replicate's kept rows (positive weight):
// their number n, the position of kept row i (position), its running sum
// (at, to twice the precision: weight_sums.h), the first kept row whose
// running sum meets a monotone condition (first_where), the count of kept
// rows among the first g positions (kept_before) and their running sum
// (prefix), its total, and the smallest weight of its first value's rows
// (first_weight).

using orv_quant::Quantile;

struct Point {
  int64_t pos;
  RunningSum cum;
};
struct Prefix {
  int64_t count;
  RunningSum acc;
};

using orv_quant::ExactTotal;

// A view's exact sums of its rows' weights through any position, from the
// sums kept every `stride` positions, formed in one pass at the first call:
// a search asks for the total and a few rows about its target, each then
// summed from its nearest checkpoint rather than from the first row.  At
// most about 256 sums are kept (P of them a checkpoint: one per
// post-stratum).  add(A, k) adds the row at position k into A.
struct ExactPrefix {
  mutable int64_t stride = 0;
  mutable std::vector<std::vector<orv_quant::ExactSum>> at;  // at[b]: positions below b stride
  template <class Add>
  void through(int64_t n, size_t P, int64_t g, Add add, std::vector<orv_quant::ExactSum> *A) const {
    if (stride == 0) {
      stride = std::max<int64_t>(1024, (n * (int64_t)P + 255) / 256);
      std::vector<orv_quant::ExactSum> run(P);
      at.push_back(run);
      for (int64_t k = 0; k < n; ++k) {
        add(run, k);
        if ((k + 1) % stride == 0) at.push_back(run);
      }
    }
    const int64_t last = std::min(g, n - 1);
    const int64_t b = last < 0 ? 0 : (last + 1) / stride;
    *A = at[(size_t)b];
    for (int64_t k = b * stride; k <= last; ++k) add(*A, k);
  }
};

// The full sample's kept rows with post-strata as a distribution whose
// exact sums take each post-stratum's weights times its control over the
// exact sum of its design weights over every row of the group (the
// post-stratified weights as the rationals they are).
template <class Value>
struct FullSampleRows : orv_quant::ArrayDistribution<Value, orv_quant::SumArray> {
  const std::vector<double> *weight;  // the kept rows' design weights
  const std::vector<int32_t> *ps;     // and post-strata
  const PsRows *rows;                 // every row of the group
  mutable std::vector<orv_quant::ExactSum> S;
  ExactPrefix prefix_;
  ExactTotal exact_total_;
  bool exact_through(int64_t i, orv_quant::ExactNumber *out) const {
    const size_t P = (size_t)rows->P;
    if (S.empty()) S = group_ps_sums(*rows, [&](orv_quant::ExactSum &s, size_t r) { s.add(rows->weight[r]); });
    std::vector<orv_quant::ExactSum> A;
    prefix_.through(this->count, P, i, [&](std::vector<orv_quant::ExactSum> &into, int64_t k) {
      if ((size_t)(*ps)[(size_t)k] < P) into[(size_t)(*ps)[(size_t)k]].add((*weight)[(size_t)k]);
    }, &A);
    return exact_weight(rows, A, &S, out);
  }
  bool exact_cum(int64_t i, orv_quant::ExactNumber *s) const { return exact_through(i, s); }
  bool exact_total(orv_quant::ExactNumber *s) const {
    return exact_total_.get(s, [&](orv_quant::ExactNumber *x) { return exact_through(this->count - 1, x); });
  }
};

// A view as a distribution of distribution_search.h: the column's runs of
// equal values crossed by halving on the column's values.
template <class View>
struct ViewRows {
  const View &v;
  const Column &c;
  // The last kept row found (a search reads a row's value and sum in turn).
  mutable int64_t last = -1;
  mutable Point last_at{};
  const Point &at(int64_t i) const {
    if (i != last) {
      last_at = v.at(i);
      last = i;
    }
    return last_at;
  }
  int64_t n() const { return v.n; }
  double value(int64_t i) const { return c.value[(size_t)at(i).pos]; }
  RunningSum cum(int64_t i) const { return at(i).cum; }
  RunningSum total() const { return v.total; }
  int64_t first_reaching(const Target &T) const {
    return v.first_where([&](const RunningSum &s) { return orv_quant::reaches(T, s); });
  }
  // The last and the first kept row whose value equals that of kept row i.
  int64_t run_last(int64_t i) const {
    const double x = value(i);
    const int64_t end = std::upper_bound(c.value.begin(), c.value.begin() + c.n, x) - c.value.begin();
    return v.kept_before(end) - 1;
  }
  int64_t run_first(int64_t i) const {
    const double x = value(i);
    const int64_t begin = std::lower_bound(c.value.begin(), c.value.begin() + c.n, x) - c.value.begin();
    return v.kept_before(begin);
  }
  // The exact sums of the kept rows' weights (exact_sums.h), where the view
  // forms them.
  bool exact_cum(int64_t i, orv_quant::ExactNumber *s) const { return v.exact_through(v.position(i), s); }
  bool exact_total(orv_quant::ExactNumber *s) const { return v.exact_total(s); }
  bool exact_first(orv_quant::ExactNumber *s) const { return v.exact_first(s); }
  // The kept rows at or below the quantile x: a prefix of the column.
  int64_t at_or_below(const TwiceDouble &x) const {
    const int64_t g = std::partition_point(c.value.begin(), c.value.begin() + c.n,
                                           [&](double y) { return orv_quant::at_or_below(x, y); }) -
                      c.value.begin();
    return v.kept_before(g);
  }
};
template <class View>
ViewRows<View> rows_of(const View &v, const Column &c) {
  return ViewRows<View>{v, c, -1, Point{}};
}

// The replicate's quantile at fraction p (`asked`: a fraction asked for,
// else a share the arithmetic forms; weight_sums.h).
template <class View>
Quantile quantile_at(const View &v, const Column &c, double p, bool asked) {
  if (v.n < 1 || !(v.total.hi >= 0)) return Quantile::at(MS());
  const Target T = asked ? orv_quant::fraction_target(p, v.total) : orv_quant::share_target(p, v.total);
  return orv_quant::quantile_of(rows_of(v, c), T, p);
}
// The same at a smoothing interval's end (`total`: the total weight, the
// largest value).
template <class View>
Quantile quantile_at(const View &v, const Column &c, const Target &T, bool total) {
  if (v.n < 1 || !(v.total.hi >= 0)) return Quantile::at(MS());
  return orv_quant::quantile_of(rows_of(v, c), T, total ? 1.0 : 0.0);
}

// The replicate's deviation of quantile j from the full sample's, as the
// replicate-quantile mode asks for it, times 2^-k (quantile_deviation_scale):
// the smoothed value's from the quantiles at the ends of its interval.
template <class View>
double replicate_deviation(const ReplicateQuantiles &q, const View &v, const Column &c, int32_t j, int32_t k,
                           double *lo) {
  *lo = 0;
  const double p = q.p[(size_t)j];
  const Quantile qv = quantile_at(v, c, p, true);
  if (qv.missing()) return MS();
  const bool smooth = q.mode == REPQ_MODE_SMOOTH || q.mode == REPQ_MODE_SMOOTH_WIDE;
  if (q.plain || !smooth || q.repeat[(size_t)j]) return quantile_deviation(qv, c.pa, c.var, j, k);
  int64_t row = -1;
  const RunningSum C = orv_quant::sum_at_value(rows_of(v, c), orv_quant::value_parts(qv), &row);
  SmoothingEnds e;
  const RunningSum first = v.first_weight();
  bool ends = smoothing_ends(q, j, C, v.total, (double)v.n, first, &e, row, v.n - 1);
  if (e.doubtful) {
    // Decided within the sums' bound: again, from the exact sums.
    const auto d = rows_of(v, c);
    orv_quant::ExactNumber xc, xw, xf;
    if ((row < 0 || d.exact_cum(row, &xc)) && d.exact_total(&xw) && d.exact_first(&xf))
      ends = exact_smoothing_ends(&e, xc, xw, xf, first, v.total);
  }
  if (!ends) return quantile_deviation(qv, c.pa, c.var, j, k);
  return smoothed_deviation(q, j, quantile_at(v, c, e.lo, false), quantile_at(v, c, e.hi, e.total), e.r, c.pa, c.var,
                            k, lo);
}

// The deviations of one column in one replicate (out: F values, missing
// where the replicate gives none; out_lo their rests, 0 but for smoothed
// ones), those of the quantiles at their scales (quantile_deviation_scale);
// an infinity where one lies beyond the range of numbers even so (the sums
// then say so).
template <class View>
void column_deviations(const ReplicateQuantiles &q, const View &v, const Column &c, double *out, double *out_lo) {
  for (int32_t j = 0; j < q.F; ++j) out[j] = MS(), out_lo[j] = 0;
  if (v.n == 0 || !(v.total.hi > 0)) return;
  const PctlArrays *pa = c.pa;
  const int32_t i = c.var;
  for (int32_t j = 0; j < q.F; ++j) {
    const double est = pa->pctl_estimate[i][j];
    if (!finite(est)) continue;
    if (!q.plain && q.mode == REPQ_MODE_CDF) {
      // The replicate's distribution function at the full sample's
      // quantile, against the full sample's.
      if (!pa->pctl_cdf || !pa->pctl_cdf[i] || !finite(pa->pctl_cdf[i][j])) continue;
      const double F = orv_quant::share_at_value(rows_of(v, c), orv_quant::estimate_parts(*pa, i, j));
      if (!finite(F)) continue;
      out[j] = F - pa->pctl_cdf[i][j];
    } else {
      double lo = 0;
      const double dev = replicate_deviation(q, v, c, j, quantile_deviation_scale(est), &lo);
      if (finite(dev) || std::isinf(dev)) out[j] = dev, out_lo[j] = lo;
    }
  }
}

// ---------------------------------------------------------------------------
// Passes.

// What the replicates of a pass weigh a row by: the unit factors (U x
// stride, a unit's lanes together) or the supplied replicate weights of the
// lanes' replicates, and the post-stratification factors (P x stride).
struct Lanes {
  const double *fac = nullptr;
  const double *psf = nullptr;
  const double *rep = nullptr;
  size_t R = 0;
  size_t stride = kLanes;
  int32_t rep_of[kLanes] = {};
  bool exact = false;      // the products of the weights and factors exact (their low parts 0)
  bool exact_low = false;  // and the running sums' low parts added without rounding (low_sums_exact)
  // The bootstrap whose factors are rounded (QuantileRequest::boot): the
  // lanes' draws per unit (U x stride, with `boot` exact) and the bound of
  // the factors' rounding, a share of the running sums.
  const QuantileRequest::BootstrapFactors *boot = nullptr;
  const double *draws = nullptr;
  const int32_t *unit_stratum = nullptr;
  double factor_bound = 0;
  const PsRows *ps_rows = nullptr;  // with post-strata
};

// Whether exact_product splits every product of a column's
// weights (from least to most) and the factors f[0 .. n).
inline bool split_products(const Column &c, const double *f, size_t n) {
  double fmin = INFINITY, fmax = 0;
  for (size_t x = 0; x < n; ++x)
    if (f[x] > 0) fmin = std::min(fmin, f[x]), fmax = std::max(fmax, f[x]);
    else if (f[x] != 0 || !std::isfinite(f[x])) return false;
  if (fmax == 0) return true;
  return c.most < 0x1p995 && fmax < 0x1p995 && c.least * fmin > 0x1p-959 && c.most * fmax < 0x1p999;
}

// Replicate l's weight of position k, to twice the precision: the design
// weight times the unit's factor (or the supplied weight), times the
// post-stratum's factor, the products' plain parts as the row weights of
// the replicates always were, their low parts what the rounding left out.
template <bool Rep, bool PS>
inline RunningSum lane_weight(const Column &c, const Lanes &in, int32_t l, int64_t k) {
  RunningSum w;
  if constexpr (Rep) {
    w.hi = in.rep[(size_t)c.row[(size_t)k] * in.R + (size_t)in.rep_of[l]];
  } else {
    const double x = c.weight[(size_t)k], f = in.fac[(size_t)c.unit[(size_t)k] * in.stride + (size_t)l];
    w = in.exact ? RunningSum{x * f, 0, 0} : product(x, f);
  }
  if constexpr (PS) w = poststratified(w, in.psf[(size_t)c.ps[(size_t)k] * in.stride + (size_t)l]);
  return w;
}

// The running sum and count of kept rows at the end of every block, per lane
// (lanes x blocks each).
struct Checkpoints {
  int64_t blocks = 0;
  std::vector<double> hi, lo, err;
  std::vector<int64_t> count;
  // Room for `lanes` lanes.
  void size(size_t lanes) {
    const size_t n = lanes * (size_t)std::max<int64_t>(blocks, 1);
    hi.assign(n, 0.0);
    lo.assign(n, 0.0);
    err.assign(n, 0.0);
    count.assign(n, 0);
  }
};

// Two lanes of a pass side by side: the rule pass_plus
// (frame/twice_precision.h) at their width, to weights whose low parts are 0
// (pass_add_exact), a lane whose weight is not positive passing the row
// over.
typedef double V2 __attribute__((vector_size(16)));
typedef long long V2Mask __attribute__((vector_size(16)));
struct LanePair {
  V2 hi = {0, 0}, lo = {0, 0}, err = {0, 0};
  V2Mask count = {0, 0};
  // Where the low parts are added without rounding (Lanes::exact_low): no
  // bound to add.
  void add_exact(V2 w) {
    const V2 zero = {0.0, 0.0};
    const V2Mask kept = w > zero;
    pass_add_exact(hi, lo, (V2)((V2Mask)w & kept));
    count = count - kept;
  }
  void add(V2 w) {
    const V2 zero = {0.0, 0.0};
    const V2Mask kept = w > zero;
    pass_add_exact(hi, lo, (V2)((V2Mask)w & kept));
    err = err + (V2)((V2Mask)pass_exact_bound(lo) & kept);
    count = count - kept;
  }
};

// The same to weights whose low parts are not 0: the products of a row's
// weight X and the lanes' factors f with their errors, split as exact_product
// splits them (Xs: the weight's halves), each added by pass_add.
inline void add_split(LanePair &p, V2 X, Twice<V2> Xs, V2 f) {
  const V2 zero = {0.0, 0.0};
  const V2 w = X * f;
  const V2 e = split_product_error(Xs, split_halves(f), w);
  const V2Mask kept = w > zero;
  const V2 l1 = pass_add(p.hi, p.lo, (V2)((V2Mask)w & kept), (V2)((V2Mask)e & kept));
  p.err = p.err + (V2)((V2Mask)pass_bound(l1, p.lo) & kept);
  p.count = p.count - kept;
}

// One pass over column c for lanes [l0, l0 + Count): each lane's running
// sums as pass_plus forms them, a row of no weight passed
// over.  Exact: the lanes' products
// are exact (factors 0 or powers of 2, as BRR's; or supplied weights), so
// that their low parts are 0 and the lanes' weights are added two at a
// time, every lane's sums in registers.
template <int32_t Count, bool Rep, bool PS, bool Exact, bool Split = false, bool ExactLow = false>
void pass(const Column &c, const Lanes &in, int32_t l0, Checkpoints &ck) {
  const int64_t n = c.n;
  auto keep = [&](int64_t b, int32_t l, double hi, double lo, double err, int64_t count) {
    const size_t at = (size_t)(l0 + l) * (size_t)ck.blocks + (size_t)b;
    ck.hi[at] = hi;
    ck.lo[at] = lo;
    ck.err[at] = err;
    ck.count[at] = count;
  };
  // The lanes' pairs at the end of block b (Count lanes, two a pair).
  auto keep_pairs = [&](int64_t b, const LanePair *pair) {
    for (int32_t l = 0; l < Count; ++l) {
      const LanePair &p = pair[l / 2];
      keep(b, l, p.hi[l % 2], p.lo[l % 2], p.err[l % 2], p.count[l % 2]);
    }
  };
  // Four lanes at a time over a block's rows (which stay in the cache for
  // the next four), two pairs of lanes whose sums stay in registers:
  // add_row(p0, p1, la, k) adds row k to lanes la .. la + 3.
  auto pair_blocks = [&](auto &&add_row) {
    LanePair pair[Count / 2];
    for (int64_t b = 0, k0 = 0; k0 < n; ++b, k0 += kBlock) {
      const int64_t k1 = std::min(n, k0 + kBlock);
      for (int32_t x0 = 0; x0 < Count / 2; x0 += 2) {
        LanePair p0 = pair[x0], p1 = pair[x0 + 1];
        const int32_t la = l0 + 2 * x0;
        for (int64_t k = k0; k < k1; ++k) add_row(p0, p1, la, k);
        pair[x0] = p0;
        pair[x0 + 1] = p1;
      }
      keep_pairs(b, pair);
    }
  };
  if constexpr (Exact && !PS && Count == kLanes) {
    pair_blocks([&](LanePair &p0, LanePair &p1, int32_t la, int64_t k) {
      V2 w0, w1;
      if constexpr (Rep) {
        const double *r = &in.rep[(size_t)c.row[(size_t)k] * in.R];
        w0 = V2{r[in.rep_of[la]], r[in.rep_of[la + 1]]};
        w1 = V2{r[in.rep_of[la + 2]], r[in.rep_of[la + 3]]};
      } else {
        const double x = c.weight[(size_t)k];
        const double *f = &in.fac[(size_t)c.unit[(size_t)k] * in.stride + (size_t)la];
        memcpy(&w0, f, sizeof w0);
        memcpy(&w1, f + 2, sizeof w1);
        w0 = w0 * x;
        w1 = w1 * x;
      }
      if constexpr (ExactLow) {
        p0.add_exact(w0);
        p1.add_exact(w1);
      } else {
        p0.add(w0);
        p1.add(w1);
      }
    });
    return;
  }
  if constexpr (Split && !Rep && !PS && Count == kLanes) {
    pair_blocks([&](LanePair &p0, LanePair &p1, int32_t la, int64_t k) {
      const double x = c.weight[(size_t)k];
      const TwiceDouble xs = split_halves(x);
      const V2 X = {x, x};
      const Twice<V2> Xs{V2{xs.hi, xs.hi}, V2{xs.lo, xs.lo}};
      const double *f = in.fac + (size_t)c.unit[(size_t)k] * in.stride + (size_t)la;
      V2 f0, f1;
      memcpy(&f0, f, sizeof f0);
      memcpy(&f1, f + 2, sizeof f1);
      add_split(p0, X, Xs, f0);
      add_split(p1, X, Xs, f1);
    });
    return;
  }
  RunningSum s[Count];
  int64_t count[Count];
  for (int32_t l = 0; l < Count; ++l) count[l] = 0;
  for (int64_t b = 0, k0 = 0; k0 < n; ++b, k0 += kBlock) {
    const int64_t k1 = std::min(n, k0 + kBlock);
    for (int64_t k = k0; k < k1; ++k)
      for (int32_t l = 0; l < Count; ++l) {
        const RunningSum w = lane_weight<Rep, PS>(c, in, l0 + l, k);
        if (!(w.hi > 0)) continue;
        s[l] = pass_plus(s[l], w);
        ++count[l];
      }
    for (int32_t l = 0; l < Count; ++l) keep(b, l, s[l].hi, s[l].lo, s[l].err, count[l]);
  }
}

// The smallest weight among a view's kept rows of its first kept value,
// exactly (its first_weight's): add(x, k) adds the weight of the row at
// position k before post-stratification into x, false where the view does
// not keep the row; the view's exact_of makes the weights of the least per
// post-stratum (P of them, 0 without post-strata).
template <class View, class Add>
bool exact_first_weight(const View &v, size_t P, Add add, orv_quant::ExactNumber *out) {
  const Column &c = v.c;
  const bool ps = P > 0;
  if (v.n < 1) return false;
  LeastWeight least(ps ? P : 1);
  const int64_t g0 = v.position(0);
  const double v0 = c.value[(size_t)g0];
  for (int64_t k = g0; k < c.n && c.value[(size_t)k] == v0; ++k) {
    orv_quant::ExactSum x;
    if (add(x, k)) least.add(ps ? (size_t)c.ps[(size_t)k] : 0, x);
  }
  return least.get([&](const std::vector<orv_quant::ExactSum> &A, orv_quant::ExactNumber *x) { return v.exact_of(A, x); },
                   out);
}

// A replicate's distribution from its pass: the kept rows of a block found
// from the block's checkpoint and its rows read again, their running sums
// formed as the pass formed them.
template <bool Rep, bool PS>
struct PassView {
  const Column &c;
  const Lanes &in;
  int32_t l;
  const double *hi, *lo, *er;
  const int64_t *count;
  int64_t blocks;
  int64_t n = 0;
  RunningSum total;
  mutable RunningSum first;
  mutable bool first_known = false;

  PassView(const Column &c_, const Lanes &in_, int32_t l_, const Checkpoints &ck)
      : c(c_), in(in_), l(l_), hi(&ck.hi[(size_t)l_ * (size_t)ck.blocks]), lo(&ck.lo[(size_t)l_ * (size_t)ck.blocks]),
        er(&ck.err[(size_t)l_ * (size_t)ck.blocks]), count(&ck.count[(size_t)l_ * (size_t)ck.blocks]),
        blocks((c_.n + kBlock - 1) / kBlock) {
    if (blocks > 0) {
      n = count[blocks - 1];
      total = checkpoint(blocks - 1);
    }
  }
  RunningSum w(int64_t k) const { return lane_weight<Rep, PS>(c, in, l, k); }
  // The replicate's weight of a row before post-stratification, exactly,
  // into s: design weight x of unit u, or supplied weights' row r.
  void add_weight(orv_quant::ExactSum &s, double x, int32_t u, int64_t r) const {
    if constexpr (Rep) {
      s.add(in.rep[(size_t)r * in.R + (size_t)in.rep_of[l]]);
    } else if (in.draws) {
      in.boot->add_weight(s, x, in.unit_stratum[u], in.draws[(size_t)u * in.stride + (size_t)l]);
    } else {
      s.add_product(x, in.fac[(size_t)u * in.stride + (size_t)l]);
    }
  }
  // The exact sum of the kept rows' weights through position g: the design
  // weight times the unit's factor (a whole number, or the bootstrap's), or
  // the supplied weight as read; with post-strata each post-stratum's sum
  // times its control over the replicate's exact sum of it.  The
  // bootstrap's rounded factors: their exact values from lambda's double and
  // the draws (at the scale M), or none where those are not whole numbers
  // below 2^53.
  bool exact_through(int64_t g, orv_quant::ExactNumber *out) const {
    if (in.factor_bound > 0 && !in.draws) return false;
    if (PS && !in.ps_rows) return false;
    const size_t P = PS ? (size_t)in.ps_rows->P : 1;
    std::vector<orv_quant::ExactSum> A;
    prefix_.through(c.n, P, g, [&](std::vector<orv_quant::ExactSum> &into, int64_t k) {
      if (!(w(k).hi > 0)) return;
      add_weight(into[PS ? (size_t)c.ps[(size_t)k] : 0], c.weight[(size_t)k], c.unit[(size_t)k],
                 Rep ? c.row[(size_t)k] : 0);
    }, &A);
    return exact_of(A, out);
  }
  // The exact weight of sums A of weights before post-stratification (one
  // per post-stratum).
  bool exact_of(const std::vector<orv_quant::ExactSum> &A, orv_quant::ExactNumber *out) const {
    if constexpr (PS) {
      if (!ps_sums_known_) {
        // The replicate's post-stratum sums over every row of the group.
        const PsRows &pr = *in.ps_rows;
        ps_sums_ = group_ps_sums(pr, [&](orv_quant::ExactSum &s, size_t r) {
          add_weight(s, pr.weight[r], pr.unit[r], (int64_t)r);
        });
        ps_sums_known_ = true;
      }
      return exact_weight(in.ps_rows, A, &ps_sums_, out);
    } else {
      return exact_weight(nullptr, A, nullptr, out);
    }
  }
  // The smallest weight among the kept rows of the first kept value
  // (first_weight), exactly.
  bool exact_first(orv_quant::ExactNumber *out) const {
    if ((in.factor_bound > 0 && !in.draws) || (PS && !in.ps_rows)) return false;
    return exact_first_weight(*this, PS ? (size_t)in.ps_rows->P : 0, [&](orv_quant::ExactSum &x, int64_t k) {
      if (!(w(k).hi > 0)) return false;
      add_weight(x, c.weight[(size_t)k], c.unit[(size_t)k], Rep ? c.row[(size_t)k] : 0);
      return true;
    }, out);
  }
  ExactPrefix prefix_;
  mutable std::vector<orv_quant::ExactSum> ps_sums_;
  mutable bool ps_sums_known_ = false;
  ExactTotal exact_total_;
  bool exact_total(orv_quant::ExactNumber *s) const {
    return exact_total_.get(s, [&](orv_quant::ExactNumber *x) { return exact_through(c.n - 1, x); });
  }
  // A running sum as the search sees it: with the bound of the factors'
  // rounding (the bootstrap's), a share of the sum.
  RunningSum widened(RunningSum s) const {
    if (in.factor_bound > 0) s.err += in.factor_bound * fabs(s.hi);
    return s;
  }
  RunningSum raw_checkpoint(int64_t b) const { return RunningSum{hi[b], lo[b], er[b]}; }
  RunningSum checkpoint(int64_t b) const { return widened(raw_checkpoint(b)); }
  // The kept rows of the block read last (a search reads a few rows of one
  // or two blocks, several times): their positions and running sums, formed
  // from the block's checkpoint as the pass formed them.
  mutable int64_t held = -1;
  mutable std::vector<int64_t> held_pos;
  mutable std::vector<RunningSum> held_cum;
  void hold(int64_t b) const {
    if (held == b) return;
    held_pos.clear();
    held_cum.clear();
    RunningSum s = b > 0 ? raw_checkpoint(b - 1) : RunningSum{};
    for (int64_t k = b * kBlock, end = std::min(c.n, k + kBlock); k < end; ++k) {
      const RunningSum x = w(k);
      if (!(x.hi > 0)) continue;
      s = pass_plus(s, x, in.exact_low);
      held_pos.push_back(k);
      held_cum.push_back(s);
    }
    held = b;
  }
  // The kept rows of block b in order: the first whose running sum meets
  // stop (n when none does).
  template <class Stop>
  int64_t find_in_block(int64_t b, Stop stop) const {
    hold(b);
    const int64_t m = b > 0 ? count[b - 1] : 0;
    for (size_t x = 0; x < held_cum.size(); ++x)
      if (stop(widened(held_cum[x]))) return m + (int64_t)x;
    return n;
  }
  Point at(int64_t i) const {
    const int64_t b = std::upper_bound(count, count + blocks, i) - count;
    if (b >= blocks) return {c.n - 1, total};
    hold(b);
    const size_t x = (size_t)(i - (b > 0 ? count[b - 1] : 0));
    return {held_pos[x], widened(held_cum[x])};
  }
  int64_t position(int64_t i) const { return at(i).pos; }
  int64_t kept_before(int64_t g) const { return prefix(g).count; }
  template <class Pred>
  int64_t first_where(Pred pred) const {
    // The first block whose last running sum meets the condition.
    int64_t lo_b = 0, hi_b = blocks;
    while (lo_b < hi_b) {
      const int64_t mid = lo_b + (hi_b - lo_b) / 2;
      if (count[mid] > 0 && pred(checkpoint(mid)))
        hi_b = mid;
      else
        lo_b = mid + 1;
    }
    // (The block's rows find it, formed as the pass formed them.)
    for (; lo_b < blocks; ++lo_b) {
      const int64_t m = find_in_block(lo_b, pred);
      if (m < n) return m;
    }
    return n;
  }
  Prefix prefix(int64_t g) const {
    const int64_t b = g / kBlock;
    if (b >= blocks || g == b * kBlock) return b > 0 ? Prefix{count[b - 1], checkpoint(b - 1)} : Prefix{0, RunningSum{}};
    hold(b);
    const size_t x = (size_t)(std::lower_bound(held_pos.begin(), held_pos.end(), g) - held_pos.begin());
    const int64_t m = b > 0 ? count[b - 1] : 0;
    if (x == 0) return {m, b > 0 ? checkpoint(b - 1) : RunningSum{}};
    return {m + (int64_t)x, widened(held_cum[x - 1])};
  }
  // The smallest weight among the kept rows of the first kept value.
  RunningSum first_weight() const {
    if (first_known) return first;
    const int64_t g0 = position(0);
    const double v0 = c.value[(size_t)g0];
    bool any = false;
    for (int64_t k = g0; k < c.n && c.value[(size_t)k] == v0; ++k) {
      const RunningSum x = w(k);
      if (!(x.hi > 0)) continue;
      if (!any || orv_quant::compare_sums(x, first) < 0) first = x;
      any = true;
    }
    // (The bound of the factors' rounding, as the running sums carry it.)
    first = widened(first);
    first_known = true;
    return first;
  }
};

// ---------------------------------------------------------------------------
// The jackknife's sums.

// The running sum through position g of the positions of a key (all of
// them when g is past the last).
struct KeyRun {
  const int32_t *pos = nullptr;
  const SumParts *cum = nullptr;
  int64_t n = 0;
  double err = 0;
  RunningSum through(int64_t g) const {
    const int64_t m = std::upper_bound(pos, pos + n, (int32_t)g) - pos;
    return m > 0 ? orv_quant::with_err(cum[m - 1], err) : RunningSum{};
  }
};

struct JackknifeView {
  const Column &c;
  const int32_t *unit_stratum;
  bool whole;  // without strata: every row is in the stratum
  int32_t r, h;
  JkScale f;  // the factor of stratum h, the replicate's sums at its scale
  KeyRun unit_run, stratum_run;  // unit r's positions and sums, stratum h's
  const int32_t *upos = nullptr;
  int64_t nu = 0;
  int64_t n = 0;
  RunningSum total;
  mutable RunningSum first;
  mutable bool first_known = false;
  // With post-strata: the replicate's factor of each post-stratum, the
  // post-strata of the column with their rows and those of stratum h, and
  // the running sums of unit r's rows weighted by their factors.
  const double *psf = nullptr;
  std::vector<int32_t> ps_keys;
  std::vector<KeyRun> ps_runs, ps_stratum_runs;
  std::vector<RunningSum> ucum_ps;

  // Replicate r (stratum h, factor f); r = -1: the whole sample.  psf: the
  // replicate's post-stratum factors (null without post-strata).
  JackknifeView(const Column &c_, const int32_t *unit_stratum_, bool stratified, int32_t r_, int32_t h_, JkScale f_,
                const double *psf_ = nullptr, int32_t H = 1)
      : c(c_), unit_stratum(unit_stratum_), whole(!stratified && r_ >= 0), r(r_), h(h_), f(f_), psf(psf_) {
    if (r >= 0) {
      c.by_unit.find(r, &unit_run.pos, &unit_run.cum, &unit_run.n);
      unit_run.err = c.by_unit.err;
      upos = unit_run.pos;
      nu = unit_run.n;
      if (stratified) {
        c.by_stratum.find(h, &stratum_run.pos, &stratum_run.cum, &stratum_run.n);
        stratum_run.err = c.by_stratum.err;
      }
    }
    if (psf) {
      ps_keys = c.by_ps.keys;
      for (int32_t p : ps_keys) {
        KeyRun k, kh;
        c.by_ps.find(p, &k.pos, &k.cum, &k.n);
        k.err = c.by_ps.err;
        if (r >= 0 && !whole) {
          c.by_ps_stratum.find(p * H + h, &kh.pos, &kh.cum, &kh.n);
          kh.err = c.by_ps_stratum.err;
        }
        ps_runs.push_back(k);
        ps_stratum_runs.push_back(kh);
      }
      ucum_ps.resize((size_t)nu);
      RunningSum s;
      for (int64_t m = 0; m < nu; ++m) {
        const int32_t k = upos[m];
        ucum_ps[(size_t)m] = s = plus(s, poststratified(RunningSum{c.weight[(size_t)k], 0, 0}, psf[c.ps[(size_t)k]]));
      }
    }
    n = c.n - nu;
    if (n > 0) total = at(n - 1).cum;
  }
  // The position of kept row i: i plus the rows of unit r before it.
  int64_t position(int64_t i) const {
    int64_t lo = 0, hi = nu;
    while (lo < hi) {
      const int64_t mid = lo + (hi - lo) / 2;
      if (upos[mid] - mid > i)
        hi = mid;
      else
        lo = mid + 1;
    }
    return i + lo;
  }
  // The running sum at kept position g (the one rule of the jackknife's
  // sums, replicate_sum; the scan in files forms it the same way).
  RunningSum sum_at(int64_t g) const {
    const int64_t mu = std::lower_bound(upos, upos + nu, (int32_t)g) - upos;
    if (!psf) {
      const RunningSum cu = mu > 0 ? orv_quant::with_err(unit_run.cum[mu - 1], unit_run.err) : RunningSum{};
      const RunningSum C = orv_quant::with_err(c.cum[(size_t)g], c.cum_err);
      return replicate_sum(r, f, C, whole ? C : stratum_run.through(g), cu);
    }
    auto each = [&](auto visit) {
      for (size_t a = 0; a < ps_keys.size(); ++a) {
        const RunningSum cp = ps_runs[a].through(g);
        visit(psf[ps_keys[a]], cp, r < 0 ? RunningSum{} : whole ? cp : ps_stratum_runs[a].through(g));
      }
    };
    return replicate_sum_ps(r, f, each, mu > 0 ? ucum_ps[(size_t)mu - 1] : RunningSum{});
  }
  Point at(int64_t i) const {
    const int64_t g = position(i);
    return {g, sum_at(g)};
  }
  template <class Pred>
  int64_t first_where(Pred pred) const {
    int64_t lo = 0, hi = n;
    while (lo < hi) {
      const int64_t mid = lo + (hi - lo) / 2;
      if (pred(at(mid).cum))
        hi = mid;
      else
        lo = mid + 1;
    }
    return lo;
  }
  int64_t kept_before(int64_t g) const { return g - (std::lower_bound(upos, upos + nu, (int32_t)g) - upos); }
  // The exact sum of the kept rows' weights through position g: each design
  // weight times its factor at the replicate's scale (whole numbers: n_h
  // in stratum h, n_h - 1 elsewhere), unit r's rows left out; with
  // post-strata each post-stratum's sum times its control over the
  // replicate's exact sum of it (ps_rows: every row of the group).
  const PsRows *ps_rows = nullptr;
  double unit_factor(int32_t u) const {
    if (r >= 0 && u == r) return 0;
    return r >= 0 && (whole || unit_stratum[u] == h) ? f.num : f.den;
  }
  bool exact_through(int64_t g, orv_quant::ExactNumber *out) const {
    if (psf && !ps_rows) return false;
    const size_t P = psf ? (size_t)ps_rows->P : 1;
    std::vector<orv_quant::ExactSum> A;
    prefix_.through(c.n, P, g, [&](std::vector<orv_quant::ExactSum> &into, int64_t k) {
      const int32_t u = c.unit[(size_t)k];
      if (r >= 0 && u == r) return;
      into[psf ? (size_t)c.ps[(size_t)k] : 0].add_product(c.weight[(size_t)k], unit_factor(u));
    }, &A);
    return exact_of(A, out);
  }
  // The exact weight of sums A of weights before post-stratification (one
  // per post-stratum).
  bool exact_of(const std::vector<orv_quant::ExactSum> &A, orv_quant::ExactNumber *out) const {
    if (!psf) return exact_weight(nullptr, A, nullptr, out);
    if (ps_sums_.empty())
      ps_sums_ = group_ps_sums(*ps_rows, [&](orv_quant::ExactSum &s, size_t x) {
        s.add_product(ps_rows->weight[x], unit_factor(ps_rows->unit[x]));
      });
    return exact_weight(ps_rows, A, &ps_sums_, out);
  }
  // The smallest weight among the kept rows of the smallest kept value
  // (first_weight), exactly.
  bool exact_first(orv_quant::ExactNumber *out) const {
    if (psf && !ps_rows) return false;
    return exact_first_weight(*this, psf ? (size_t)ps_rows->P : 0, [&](orv_quant::ExactSum &x, int64_t k) {
      const int32_t u = c.unit[(size_t)k];
      if (r >= 0 && u == r) return false;
      x.add_product(c.weight[(size_t)k], unit_factor(u));
      return true;
    }, out);
  }
  ExactPrefix prefix_;
  mutable std::vector<orv_quant::ExactSum> ps_sums_;
  ExactTotal exact_total_;
  bool exact_total(orv_quant::ExactNumber *s) const {
    return exact_total_.get(s, [&](orv_quant::ExactNumber *x) { return exact_through(c.n - 1, x); });
  }
  // The replicate's weight of the row at position k (not of unit r).
  RunningSum weight_at(int64_t k) const {
    return replicate_weight(c.weight[(size_t)k], r >= 0 && (whole || unit_stratum[c.unit[(size_t)k]] == h), f,
                            psf ? psf[c.ps[(size_t)k]] : 1.0, psf != nullptr);
  }
  // The smallest weight among the kept rows of the smallest kept value.
  RunningSum first_weight() const {
    if (first_known) return first;
    const FirstRun &fr = c.first;
    if (r >= 0 && fr.units == 1 && fr.unit == r) {
      // Unit r holds every row of the smallest value: the next values' rows.
      const int64_t g0 = position(0);
      const double v0 = c.value[(size_t)g0];
      bool any = false;
      for (int64_t k = g0; k < c.n && c.value[(size_t)k] == v0; ++k) {
        if (c.unit[(size_t)k] == r) continue;
        const RunningSum x = weight_at(k);
        if (!any || orv_quant::compare_sums(x, first) < 0) first = x;
        any = true;
      }
      if (!any) first = RunningSum{kNone, 0, 0};
    } else if (psf) {
      // Per post-stratum, times its factor.
      bool any = false;
      for (size_t p = 0; p < c.first_ps.size(); ++p) {
        RunningSum x;
        if (!first_run_min(c.first_ps[p], r, h, f, psf[p], true, &x)) continue;
        if (!any || orv_quant::compare_sums(x, first) < 0) first = x;
        any = true;
      }
      if (!any) first = RunningSum{kNone, 0, 0};
    } else if (!first_run_min(c.first, r, h, f, 1.0, false, &first)) {
      first = RunningSum{kNone, 0, 0};
    }
    first_known = true;
    return first;
  }
};

// ---------------------------------------------------------------------------
// Building the columns.

// Groups the positions of a column by their keys (0 <= key < keys), each
// key's positions in ascending order.
void build_index(KeyIndex &x, const LargeVector<int32_t> &key_of_position, int32_t keys,
                 const LargeVector<double> &weight) {
  const size_t n = key_of_position.size();
  x.pos.resize(n);
  x.cum.resize(n);
  x.keys.clear();
  x.start.clear();
  if ((size_t)keys <= 4 * n + 64) {
    // By counting: the keys' sizes, then every position at its key's next place.
    std::vector<int64_t> next((size_t)keys + 1, 0);
    for (int32_t k : key_of_position) ++next[(size_t)k + 1];
    for (int32_t k = 0; k < keys; ++k) {
      if (next[(size_t)k + 1] > 0) {
        x.keys.push_back(k);
        x.start.push_back(next[(size_t)k]);
      }
      next[(size_t)k + 1] += next[(size_t)k];
    }
    for (size_t k = 0; k < n; ++k) x.pos[(size_t)next[(size_t)key_of_position[k]]++] = (int32_t)k;
  } else {
    LargeVector<uint64_t> order(n);
    for (size_t k = 0; k < n; ++k) order[k] = ((uint64_t)(uint32_t)key_of_position[k] << 32) | (uint64_t)k;
    std::sort(order.begin(), order.end());
    for (size_t a = 0; a < n; ++a) {
      const int32_t key = (int32_t)(order[a] >> 32);
      if (x.keys.empty() || x.keys.back() != key) {
        x.keys.push_back(key);
        x.start.push_back((int64_t)a);
      }
      x.pos[a] = (int32_t)(order[a] & 0xFFFFFFFFu);
    }
  }
  x.start.push_back((int64_t)n);
  x.err = 0;
  // The weights of a stretch of positions gathered first (their reads then
  // overlap), then summed.
  constexpr int64_t kGather = 256;
  double w[kGather];
  for (size_t a = 0; a + 1 < x.start.size(); ++a) {
    RunningSum s;
    for (int64_t m0 = x.start[a], end = x.start[a + 1]; m0 < end; m0 += kGather) {
      const int64_t k = std::min(kGather, end - m0);
      for (int64_t i = 0; i < k; ++i) w[i] = weight[(size_t)x.pos[(size_t)(m0 + i)]];
      for (int64_t i = 0; i < k; ++i) x.cum[(size_t)(m0 + i)] = orv_quant::parts(s = plus(s, w[i]));
    }
    x.err = std::max(x.err, s.err);
  }
}

// A column's rows in value order, tied rows in row order: (value, row)
// pairs, made in row order and sorted by a stable radix sort of their
// values' keys, so that tied rows keep their row order.  A plain record
// (a pair would zero its members when the vector is sized): the arrays are
// first written on the threads that fill them.
struct ValueRow {
  double first;
  int32_t second;
};
static_assert(std::is_trivially_default_constructible_v<ValueRow>);

// A key of a value whose order as an unsigned number is the order of the
// values (0 and -0 alike).
inline uint64_t value_key(double v) {
  if (v == 0) v = 0;
  uint64_t bits;
  memcpy(&bits, &v, sizeof bits);
  return bits & 0x8000000000000000ull ? ~bits : bits | 0x8000000000000000ull;
}

// Sorts the pairs by value, 11 bits of the key a pass from the lowest (a
// pass whose digit all pairs share is left out).  Each pass counts the
// digits of parts of the pairs on the host's threads and places each part
// from its own starts, so that the order is that of one thread.
void sort_value_rows(LargeVector<ValueRow> &v) {
  const size_t n = v.size();
  if (n < 2) return;
  if (n < ((size_t)1 << 12)) {
    std::stable_sort(v.begin(), v.end(), [](const ValueRow &a, const ValueRow &b) { return a.first < b.first; });
    return;
  }
  constexpr int kBits = 11;
  constexpr size_t kDigits = size_t(1) << kBits;
  const size_t parts = std::max<size_t>(1, std::min<size_t>(64, n / ((size_t)1 << 15)));
  auto part_lo = [&](size_t p) { return p * n / parts; };
  LargeVector<ValueRow> other(n);
  ValueRow *from = v.data(), *to = other.data();
  std::vector<size_t> count(parts * kDigits);
  for (int shift = 0; shift < 64; shift += kBits) {
    auto digit = [shift](const ValueRow &x) { return (size_t)(value_key(x.first) >> shift) & (kDigits - 1); };
    run_host_ranges((int64_t)parts, 1, [&](int64_t b, int64_t e) {
      for (int64_t p = b; p < e; ++p) {
        size_t *c = &count[(size_t)p * kDigits];
        std::fill(c, c + kDigits, 0);
        for (size_t i = part_lo((size_t)p); i < part_lo((size_t)p + 1); ++i) ++c[digit(from[i])];
      }
    });
    // The starts of each part's pairs of each digit: digit by digit, part
    // after part.
    bool shared = false;
    size_t at = 0;
    for (size_t d = 0; d < kDigits; ++d) {
      size_t total = 0;
      for (size_t p = 0; p < parts; ++p) {
        const size_t k = count[p * kDigits + d];
        count[p * kDigits + d] = at;
        at += k;
        total += k;
      }
      shared = shared || total == n;
    }
    if (shared) continue;
    run_host_ranges((int64_t)parts, 1, [&](int64_t b, int64_t e) {
      for (int64_t p = b; p < e; ++p) {
        size_t *c = &count[(size_t)p * kDigits];
        for (size_t i = part_lo((size_t)p); i < part_lo((size_t)p + 1); ++i) to[c[digit(from[i])]++] = from[i];
      }
    });
    std::swap(from, to);
  }
  if (from != v.data()) v.swap(other);
}

// The FirstRun of the rows of the column's smallest value (of post-stratum
// ps only, when ps is not negative).
void build_first_run(const Group &g, const Column &c, FirstRun &fr, int32_t ps = -1) {
  fr = FirstRun();
  if (c.n == 0) return;
  const double v0 = c.value[0];
  int64_t end = 0;
  while (end < c.n && c.value[(size_t)end] == v0) ++end;
  // (stratum, unit, weight) of the rows, by stratum and unit.
  struct Item {
    int32_t h, u;
    double w;
  };
  std::vector<Item> items;
  for (int64_t k = 0; k < end; ++k) {
    if (ps >= 0 && c.ps[(size_t)k] != ps) continue;
    const int32_t u = c.unit[(size_t)k];
    items.push_back({g.unit_stratum[(size_t)u], u, c.weight[(size_t)k]});
  }
  std::sort(items.begin(), items.end(), [](const Item &a, const Item &b) {
    return a.h != b.h ? a.h < b.h : a.u != b.u ? a.u < b.u : a.w < b.w;
  });
  for (size_t a = 0; a < items.size();) {
    FirstRun::Stratum s;
    s.h = items[a].h;
    for (; a < items.size() && items[a].h == s.h;) {
      const int32_t u = items[a].u;
      const double m = items[a].w;  // the unit's smallest weight
      for (; a < items.size() && items[a].h == s.h && items[a].u == u; ++a) {
      }
      ++fr.units;
      fr.unit = u;
      if (m < s.m1) {
        s.m2 = s.m1;
        s.m1 = m;
        s.u1 = u;
      } else if (m < s.m2) {
        s.m2 = m;
      }
    }
    fr.strata.push_back(s);
  }
  fr.close();
  if (fr.units != 1) fr.unit = -1;
}

// The bootstrap's factors where lambda is not 1 (QuantileRequest::boot):
// the bound of their rounding, and their exact form where its whole numbers
// stay below 2^53.
void bootstrap_factors(const Group &g, QuantileRequest::BootstrapFactors *b) {
  // 1 - lambda, lambda n_h / m_h, its product with t and the sum each
  // rounded once: within 5 2^-53 of the factor, all their terms positive.
  b->factor_bound = 0x1p-50;
  b->exact = false;
  const size_t H = g.boot_m.size();
  double M = 1;
  for (size_t h = 0; h < H; ++h) {
    const double m = g.boot_m[h];
    if (!(m >= 1 && m == std::floor(m) && m < 0x1p53)) return;
    const double d = std::gcd((int64_t)M, (int64_t)m);
    M = M / d * m;
    if (!(M < 0x1p53)) return;
  }
  b->M = M;
  b->lambda.assign(H, 0);
  b->k.assign(H, 0);
  for (size_t h = 0; h < H; ++h) {
    const double n = h < g.stratum_units.size() ? (double)g.stratum_units[h].size() : 0;
    // k_h t at most n_h M (t at most m_h draws).
    if (!(n * M < 0x1p53)) return;
    b->lambda[h] = g.boot_lambda[h];
    b->k[h] = n * M / g.boot_m[h];
  }
  b->exact = true;
}

}  // namespace

PctlArrays *target_pctl(ProcContext *ctx, const Group &g, int32_t t) {
  if (t == 0) return &ctx->quantile.arrays;
  const Layout &L = g.lay;
  for (int32_t e = 0; e < L.E; ++e) {
    const int32_t first = L.first_target[(size_t)e];
    if (t >= first && t < first + L.level_count[(size_t)e]) return ctx->domain_levels[e][t - first].pctl;
  }
  return nullptr;
}

int32_t begin_replicate_quantiles(ProcContext *ctx, Group &g) {
  const Layout &L = g.lay;
  DesignContext *d = ctx->design;
  const int32_t T = L.T, V = L.V;
  auto q = std::make_shared<ReplicateQuantiles>();
  q->repweights = d->repweights != 0;
  q->poststrata = L.poststrata;
  q->bootstrap = !q->repweights && d->method == VARMETHOD_BOOTSTRAP;
  q->jackknife = !q->repweights && d->method == VARMETHOD_JACKKNIFE;
  q->F = ctx->quantile.pctl_count;
  q->p.assign(ctx->quantile.pctl_fractions, ctx->quantile.pctl_fractions + q->F);
  q->repeat.assign((size_t)q->F, 0);
  for (int32_t j = 1; j < q->F; ++j)
    for (int32_t i = 0; i < j; ++i)
      if (q->p[(size_t)i] == q->p[(size_t)j]) q->repeat[(size_t)j] = 1;
  q->plain = ctx->repq_plain != 0;
  q->mode = ctx->repq_mode;
  if (q->bootstrap && !(g.boot_whole_scale > 0)) bootstrap_factors(g, &q->boot);
  if (g.row_count > INT32_MAX) {
    host_issue_message(836, 2605, d->replicate_count, (double)g.row_count);
    return RC_CONFLICT;
  }
  // The columns asked for.
  q->column_of.assign((size_t)T * (size_t)V, -1);
  for (int32_t t = 0; t < T; ++t) {
    const PctlArrays *pa = target_pctl(ctx, g, t);
    if (!pa || !pa->pctl_estimate) continue;
    for (int32_t i = 0; i < V; ++i) {
      if (!pa->pctl_estimate[i]) continue;
      q->column_of[(size_t)t * (size_t)V + (size_t)i] = (int32_t)q->columns.size();
      q->asked.push_back({i, t, pa});
      Column c;
      c.var = i;
      c.target = t;
      c.pa = pa;
      q->columns.push_back(std::move(c));
    }
  }
  // Past their share of MEMSIZE the columns go to utility files.
  if (quantile_memory_bytes(g, *q, g.row_count) > kept_rows_budget()) {
    if (int32_t st = build_quantile_files(ctx, g, *q, &q->files); st != 0) return st;
    g.rq = q;
    return 0;
  }
  // What the columns take of every row, read once in row order on the
  // host's threads: the design weight, the unit, the post-stratum, the
  // target of every DOMAIN effect and the values of the variables asked
  // for.  The kept rows themselves are dropped then unless the ratios
  // within domains or the replicate weights' output read them later.
  const size_t width = (size_t)g.rows.width();
  const size_t rows = (size_t)g.row_count;
  std::vector<uint8_t> asked((size_t)V, 0);
  for (const Column &c : q->columns) asked[(size_t)c.var] = 1;
  LargeVector<double> row_weight(rows);
  LargeVector<int32_t> row_unit(rows), row_ps(q->poststrata ? rows : 0), row_target(rows * (size_t)L.E);
  std::vector<LargeVector<double>> row_y((size_t)V);
  for (int32_t i = 0; i < V; ++i)
    if (asked[(size_t)i]) row_y[(size_t)i].resize(rows);
  if (q->repweights) g.row_repweights.resize(rows * (size_t)g.R);
  // A block's rows are shared out over the threads (the rows in memory come
  // as one block).
  size_t next = 0;
  const int32_t st = g.rows.each_block([&](const double *block, int64_t n) {
    const size_t r0 = next;
    const int64_t m = std::min<int64_t>(n, (int64_t)(rows - r0));
    next += (size_t)m;
    run_host_ranges(m, 1 << 14, [&](int64_t k0, int64_t k1) {
      for (int64_t k = k0; k < k1; ++k) {
        const size_t r = r0 + (size_t)k;
        const double *rw = block + (size_t)k * width;
        row_weight[r] = rw[0];
        row_unit[r] = (int32_t)rw[2];
        if (q->poststrata) row_ps[r] = (int32_t)rw[3];
        for (int32_t e = 0; e < L.E; ++e) {
          const double t = rw[4 + e];
          row_target[r * (size_t)L.E + (size_t)e] = t >= 1 && t < T ? (int32_t)t : -1;
        }
        for (int32_t i = 0; i < V; ++i)
          if (asked[(size_t)i]) row_y[(size_t)i][r] = rw[4 + L.E + L.K + i];
        if (q->repweights)
          std::copy(rw + g.rep_column, rw + g.rep_column + g.R, &g.row_repweights[r * (size_t)g.R]);
      }
    });
  });
  if (st != 0) return st;
  // (Rows the file would not give take no part.)
  for (size_t r = next; r < rows; ++r) {
    row_weight[r] = 0;
    row_unit[r] = 0;
    if (q->poststrata) row_ps[r] = 0;
    for (int32_t e = 0; e < L.E; ++e) row_target[r * (size_t)L.E + (size_t)e] = -1;
    for (int32_t i = 0; i < V; ++i)
      if (asked[(size_t)i]) row_y[(size_t)i][r] = MS();
  }
  if (!g.weights_output && !(ctx->ratio_count > 0 && ctx->domain_count > 0)) g.rows.release();
  // Per variable, its rows with a value in ascending value order (ties in
  // row order), shared out to the targets.  The rows are taken in parts of
  // a fixed size on the threads: each part's count of rows with a value,
  // then their places.
  constexpr size_t kPart = size_t(1) << 16;
  const size_t parts = (rows + kPart - 1) / kPart;
  std::vector<size_t> part_start(parts + 1, 0);
  LargeVector<ValueRow> order;
  std::vector<int64_t> sizes((size_t)T);
  for (int32_t i = 0; i < V; ++i) {
    if (!asked[(size_t)i]) continue;
    const LargeVector<double> &ys = row_y[(size_t)i];
    run_host_ranges((int64_t)parts, 1, [&](int64_t p0, int64_t p1) {
      for (int64_t p = p0; p < p1; ++p) {
        size_t m = 0;
        for (size_t r = (size_t)p * kPart, end = std::min(rows, r + kPart); r < end; ++r) m += finite(ys[r]) ? 1 : 0;
        part_start[(size_t)p + 1] = m;
      }
    });
    for (size_t p = 0; p < parts; ++p) part_start[p + 1] += part_start[p];
    order.resize(part_start[parts]);
    run_host_ranges((int64_t)parts, 1, [&](int64_t p0, int64_t p1) {
      for (int64_t p = p0; p < p1; ++p) {
        ValueRow *to = order.data() + part_start[(size_t)p];
        for (size_t r = (size_t)p * kPart, end = std::min(rows, r + kPart); r < end; ++r)
          if (finite(ys[r])) *to++ = {ys[r], (int32_t)r};
      }
    });
    LargeVector<double>().swap(row_y[(size_t)i]);
    std::fill(sizes.begin(), sizes.end(), 0);
    sizes[0] = (int64_t)order.size();
    for (int32_t e = 0; e < L.E; ++e)
      for (const auto &[y, r] : order) {
        const int32_t t = row_target[(size_t)r * (size_t)L.E + (size_t)e];
        if (t >= 0) ++sizes[(size_t)t];
      }
    sort_value_rows(order);
    for (int32_t t = 0; t < T; ++t) {
      const int32_t ci = q->column_of[(size_t)t * (size_t)V + (size_t)i];
      if (ci < 0) continue;
      Column &c = q->columns[(size_t)ci];
      const size_t n = (size_t)sizes[(size_t)t];
      c.value.resize(n);
      c.weight.resize(n);
      c.unit.resize(n);
      if (q->poststrata) c.ps.resize(n);
      if (q->repweights) c.row.resize(n);
    }
    auto put = [&](Column &c, size_t k, double y, int32_t r) {
      c.value[k] = y;
      c.weight[k] = row_weight[(size_t)r];
      c.unit[k] = row_unit[(size_t)r];
      if (q->poststrata) c.ps[k] = row_ps[(size_t)r];
      if (q->repweights) c.row[k] = r;
    };
    // The whole sample on the threads, then every DOMAIN effect's levels in
    // one sweep.
    const int32_t whole = q->column_of[(size_t)i];
    if (whole >= 0) {
      Column &c = q->columns[(size_t)whole];
      run_host_ranges((int64_t)order.size(), 1 << 14, [&](int64_t k0, int64_t k1) {
        for (int64_t k = k0; k < k1; ++k) put(c, (size_t)k, order[(size_t)k].first, order[(size_t)k].second);
      });
    }
    if (L.E > 0) {
      std::vector<size_t> filled(q->columns.size(), 0);
      for (int32_t e = 0; e < L.E; ++e)
        for (const auto &[y, r] : order) {
          const int32_t t = row_target[(size_t)r * (size_t)L.E + (size_t)e];
          if (t < 0) continue;
          const int32_t ci = q->column_of[(size_t)t * (size_t)V + (size_t)i];
          if (ci >= 0) put(q->columns[(size_t)ci], filled[(size_t)ci]++, y, r);
        }
    }
  }
  LargeVector<ValueRow>().swap(order);
  if (q->poststrata) {
    // Every row for the replicates' exact post-stratum sums.
    q->ps_rows.weight.swap(row_weight);
    q->ps_rows.unit.swap(row_unit);
    q->ps_rows.ps.swap(row_ps);
    q->ps_rows.controls = g.ps_controls.data();
    q->ps_rows.P = L.P;
    q->ps_rows.controls_count = (int32_t)g.ps_controls.size();
  }
  LargeVector<double>().swap(row_weight);
  LargeVector<int32_t>().swap(row_unit);
  LargeVector<int32_t>().swap(row_ps);
  LargeVector<int32_t>().swap(row_target);
  for (Column &c : q->columns) {
    c.n = (int64_t)c.value.size();
    c.least = INFINITY;
    c.most = 0;
    c.positive = true;
    for (double w : c.weight)
      if (w > 0)
        c.least = std::min(c.least, w), c.most = std::max(c.most, w);
      else
        c.positive = false;
    q->longest = std::max(q->longest, c.n);
  }
  if (q->jackknife) {
    if (g.stratified) q->stratum_columns.assign((size_t)g.H, {});
    LargeVector<int32_t> keys;
    for (size_t ci = 0; ci < q->columns.size(); ++ci) {
      Column &c = q->columns[ci];
      c.cum.resize((size_t)c.n);
      RunningSum s;
      for (int64_t k = 0; k < c.n; ++k) c.cum[(size_t)k] = orv_quant::parts(s = plus(s, c.weight[(size_t)k]));
      c.cum_err = s.err;
      build_index(c.by_unit, c.unit, g.U, c.weight);
      if (g.stratified) {
        keys.resize((size_t)c.n);
        for (int64_t k = 0; k < c.n; ++k) keys[(size_t)k] = g.unit_stratum[(size_t)c.unit[(size_t)k]];
        build_index(c.by_stratum, keys, g.H, c.weight);
        for (int32_t h : c.by_stratum.keys) q->stratum_columns[(size_t)h].push_back((int32_t)ci);
      }
      build_first_run(g, c, c.first);
      if (q->poststrata) {
        const int32_t P = L.P;
        build_index(c.by_ps, c.ps, P, c.weight);
        if (g.stratified) {
          keys.resize((size_t)c.n);
          for (int64_t k = 0; k < c.n; ++k)
            keys[(size_t)k] = c.ps[(size_t)k] * g.H + g.unit_stratum[(size_t)c.unit[(size_t)k]];
          build_index(c.by_ps_stratum, keys, P * g.H, c.weight);
        }
        c.first_ps.resize((size_t)P);
        for (int32_t p = 0; p < P; ++p) build_first_run(g, c, c.first_ps[(size_t)p], p);
      }
    }
    if (g.stratified && !q->poststrata) {
      // A replicate whose stratum a column lacks gives it the whole
      // sample's distribution.
      const size_t F = (size_t)q->F;
      q->base.assign(q->columns.size() * F, MS());
      q->base_lo.assign(q->columns.size() * F, 0);
      for (size_t ci = 0; ci < q->columns.size(); ++ci) {
        const JackknifeView v(q->columns[ci], g.unit_stratum.data(), true, -1, -1, JkScale{});
        column_deviations(*q, v, q->columns[ci], &q->base[ci * F], &q->base_lo[ci * F]);
      }
    }
  }
  // Replicates per batch: their deviations (and the bootstrap's unit
  // factors) in a few megabytes, at least one pass's worth.
  const double per = (double)std::max<size_t>(1, q->columns.size() * (size_t)std::max(q->F, 1));
  double limit = std::min(1024.0, std::max((double)kLanes, (double)(1 << 20) / per));
  // Many units: a pass takes one replicate, so that a thread's unit
  // factors take U numbers.
  if (!q->repweights && g.U > kManyUnits) q->lanes = 1;
  if (q->bootstrap) limit = std::min(limit, std::max(1.0, (double)(1 << 22) / std::max(1, g.U)));
  q->batch_limit = (int32_t)limit;
  g.rq = q;
  return 0;
}

namespace {

struct BatchWork {
  ProcContext *ctx;
  Group *g;
  ReplicateQuantiles *q;
  std::atomic<bool> failed{false};
};

// The passes of the batch's replicates [b0, b1), q.lanes at a time.
template <bool Rep, bool PS>
void pass_replicates(BatchWork &job, int64_t b0, int64_t b1) {
  ProcContext *ctx = job.ctx;
  const Group &g = *job.g;
  const ReplicateQuantiles &q = *job.q;
  double *devs = job.q->devs.data(), *devs_lo = job.q->devs_lo.data();
  const size_t F = (size_t)q.F, C = q.columns.size();
  const int32_t P = g.lay.P;
  const size_t stride = (size_t)q.lanes;
  std::vector<double> fac(Rep ? 0 : (size_t)g.U * stride), psf(PS ? (size_t)P * stride : 0);
  Checkpoints ck;
  ck.blocks = (q.longest + kBlock - 1) / kBlock;
  ck.size(stride);
  Lanes in;
  in.fac = fac.data();
  in.psf = psf.data();
  in.rep = Rep ? g.row_repweights.data() : nullptr;
  in.R = (size_t)g.R;
  in.stride = stride;
  if (PS) in.ps_rows = &q.ps_rows;
  const bool rounded = !Rep && q.bootstrap && q.boot.factor_bound > 0;
  std::vector<double> draws(rounded && q.boot.exact ? (size_t)g.U * stride : 0);
  if (rounded) {
    in.boot = &q.boot;
    in.factor_bound = q.boot.factor_bound;
    in.unit_stratum = g.unit_stratum.data();
    if (q.boot.exact) in.draws = draws.data();
  }
  // Eight lanes of unit factors: on the wide vectors where the processor
  // has them (wide_passes.h: the same sums).
  static_assert(kLanes == 8);
  const bool wide = !Rep && !PS && stride == kLanes && wide_passes();
  for (int64_t s = b0; s < b1; s += q.lanes) {
    const int32_t lanes = (int32_t)std::min<int64_t>(q.lanes, b1 - s);
    for (int32_t l = 0; l < lanes; ++l) {
      const size_t b = (size_t)(s + l);
      const int32_t r = q.reps[b];
      in.rep_of[l] = r;
      if constexpr (!Rep) {
        if (q.bootstrap) {
          for (int32_t u = 0; u < g.U; ++u) fac[(size_t)u * stride + (size_t)l] = q.factors[b * (size_t)g.U + (size_t)u];
          if (in.draws)
            for (int32_t u = 0; u < g.U; ++u) draws[(size_t)u * stride + (size_t)l] = q.draws[b * (size_t)g.U + (size_t)u];
        } else
          for (int32_t u = 0; u < g.U; ++u) fac[(size_t)u * stride + (size_t)l] = quantile_unit_factor(ctx, g, r, u);
      }
      if constexpr (PS)
        for (int32_t p = 0; p < P; ++p) psf[(size_t)p * stride + (size_t)l] = q.psf[b * (size_t)P + (size_t)p];
    }
    // The lanes past the batch's last replicate weigh every row 0 (or take
    // the first lane's supplied weights): a pass of every lane costs what
    // one of fewer does, and their sums are not read.
    for (int32_t l = lanes; l < (int32_t)stride; ++l) {
      in.rep_of[l] = in.rep_of[0];
      if constexpr (!Rep)
        for (int32_t u = 0; u < g.U; ++u) fac[(size_t)u * stride + (size_t)l] = 0;
      if constexpr (PS)
        for (int32_t p = 0; p < P; ++p) psf[(size_t)p * stride + (size_t)l] = 1;
    }
    // Products of the weights exact: supplied weights, or factors 0 and
    // powers of 2 (BRR's).
    bool exact = !PS;
    if constexpr (!Rep)
      for (size_t x = 0; exact && x < fac.size(); ++x) {
        int e = 0;
        exact = fac[x] == 0 || (std::isfinite(fac[x]) && std::frexp(fac[x], &e) == 0.5);
      }
    in.exact = exact && !Rep;
    // The factors' range (with exact products, for low_sums_exact), and
    // whether none is 0 (the wide passes then keep every row of a column of
    // positive weights).
    double fmin = INFINITY, fmax = 0;
    bool positive = true;  // every factor positive
    if constexpr (!Rep) {
      for (double f : fac)
        if (f > 0)
          fmin = std::min(fmin, f), fmax = std::max(fmax, f);
        else
          positive = false;
    }
    for (size_t ci = 0; ci < C; ++ci) {
      const Column &c = q.columns[ci];
      in.exact_low = in.exact && fmax > 0 && low_sums_exact((double)c.n, c.least * fmin, c.most * fmax);
      const WidePassColumn wc{c.weight.data(), c.unit.data(), c.n, fac.data(), kBlock};
      const WidePassCheckpoints wk{ck.hi.data(), ck.lo.data(), ck.err.data(), ck.count.data(), ck.blocks};
      if (wide && in.exact_low)
        wide_pass(WideSums::exact_low, wc, wk);
      else if (wide && in.exact)
        wide_pass(WideSums::exact, wc, wk);
      else if (wide && split_products(c, fac.data(), fac.size()))
        wide_pass(positive && c.positive ? WideSums::split_positive : WideSums::split, wc, wk);
      else if (stride == kLanes && in.exact_low)
        pass<kLanes, Rep, PS, true, false, true>(c, in, 0, ck);
      else if (stride == kLanes && exact)
        pass<kLanes, Rep, PS, true>(c, in, 0, ck);
      else if (stride == kLanes && !Rep && !PS && split_products(c, fac.data(), fac.size()))
        pass<kLanes, Rep, PS, false, true>(c, in, 0, ck);
      else if (stride == kLanes)
        pass<kLanes, Rep, PS, false>(c, in, 0, ck);
      else
        for (int32_t l = 0; l < lanes; ++l) pass<1, Rep, PS, false>(c, in, l, ck);
      for (int32_t l = 0; l < lanes; ++l) {
        const PassView<Rep, PS> v(c, in, l, ck);
        const size_t at = ((size_t)(s + l) * C + ci) * F;
        column_deviations(q, v, c, &devs[at], &devs_lo[at]);
      }
    }
  }
}

void jackknife_replicates(BatchWork &job, int64_t b0, int64_t b1) {
  const Group &g = *job.g;
  const ReplicateQuantiles &q = *job.q;
  const size_t F = (size_t)q.F, C = q.columns.size();
  for (int64_t b = b0; b < b1; ++b) {
    const int32_t r = q.reps[(size_t)b];
    const int32_t h = g.jk_stratum[(size_t)r];
    const JkScale f = jk_scale(g, r);
    double *out = job.q->devs.data() + (size_t)b * C * F, *out_lo = job.q->devs_lo.data() + (size_t)b * C * F;
    const double *psf = nullptr;
    if (q.poststrata) {
      // Every post-stratum weighed by its factor: a factor that is not
      // positive leaves rows out, which only a pass sees.
      const int32_t P = g.lay.P;
      psf = &q.psf[(size_t)b * (size_t)P];
      bool positive = true;
      for (int32_t p = 0; p < P; ++p) positive = positive && psf[p] > 0 && finite(psf[p]);
      if (!positive) {
        pass_replicates<false, true>(job, b, b + 1);
        continue;
      }
    }
    auto one = [&](size_t ci) {
      const Column &c = q.columns[ci];
      JackknifeView v(c, g.unit_stratum.data(), g.stratified, r, h, f, psf, g.H);
      if (psf) v.ps_rows = &q.ps_rows;
      column_deviations(q, v, c, out + ci * F, out_lo + ci * F);
    };
    if (g.stratified && !q.poststrata) {
      memcpy(out, q.base.data(), sizeof(double) * C * F);
      memcpy(out_lo, q.base_lo.data(), sizeof(double) * C * F);
      for (int32_t ci : q.stratum_columns[(size_t)h]) one((size_t)ci);
    } else {
      for (size_t ci = 0; ci < C; ++ci) one(ci);
    }
  }
}

void batch_share(void *context, int64_t b0, int64_t b1) {
  BatchWork &job = *static_cast<BatchWork *>(context);
  try {
    const ReplicateQuantiles &q = *job.q;
    if (q.jackknife)
      jackknife_replicates(job, b0, b1);
    else if (q.repweights)
      q.poststrata ? pass_replicates<true, true>(job, b0, b1) : pass_replicates<true, false>(job, b0, b1);
    else
      q.poststrata ? pass_replicates<false, true>(job, b0, b1) : pass_replicates<false, false>(job, b0, b1);
  } catch (...) {
    job.failed = true;
  }
}

void run_batch(ProcContext *ctx, Group &g) {
  ReplicateQuantiles &q = *g.rq;
  const size_t nb = q.reps.size();
  if (nb == 0) return;
  const size_t F = (size_t)q.F, C = q.columns.size();
  q.devs.assign(nb * C * F, MS());
  q.devs_lo.assign(nb * C * F, 0);
  BatchWork job;
  job.ctx = ctx;
  job.g = &g;
  job.q = &q;
  const int32_t st = host_run_ranges((int64_t)nb, q.lanes, batch_share, &job);
  if (st != 0) batch_share(&job, 0, (int64_t)nb);  // the host could not share it out
  if (job.failed) throw std::bad_alloc();
  // The deviations in replicate order.
  const int32_t V = g.lay.V;
  for (size_t b = 0; b < nb; ++b) {
    const double x = g.multiplier[(size_t)q.reps[b]];
    for (size_t ci = 0; ci < C; ++ci) {
      const Column &c = q.columns[ci];
      const double *dev = &q.devs[(b * C + ci) * F], *lo = &q.devs_lo[(b * C + ci) * F];
      Acc *acc = &g.quant_acc[((size_t)c.target * (size_t)V + (size_t)c.var) * F];
      for (size_t j = 0; j < F; ++j)
        if (finite(dev[j]) || std::isinf(dev[j])) acc[j].add(x, dev[j], lo[j]);
    }
  }
  q.reps.clear();
  q.factors.clear();
  q.draws.clear();
  q.psf.clear();
}

}  // namespace

namespace {

// The replicates taken, estimated from the columns in memory or in files.
int32_t estimate_batch(ProcContext *ctx, Group &g) {
  ReplicateQuantiles &q = *g.rq;
  if (!q.files) {
    run_batch(ctx, g);
    return 0;
  }
  const int32_t st = run_file_batch(ctx, g, q, *q.files);
  q.reps.clear();
  q.factors.clear();
  q.draws.clear();
  q.psf.clear();
  return st;
}

}  // namespace

int32_t take_replicate_quantiles(ProcContext *ctx, Group &g, int32_t r, const double *totals) {
  if (!g.quantiles || !g.rq) return 0;
  ReplicateQuantiles &q = *g.rq;
  const Layout &L = g.lay;
  q.reps.push_back(r);
  if (q.bootstrap && !q.jackknife) {
    for (int32_t u = 0; u < g.U; ++u) q.factors.push_back(quantile_unit_factor(ctx, g, r, u));
    if (q.boot.exact)
      for (int32_t u = 0; u < g.U; ++u) q.draws.push_back(g.tally[unit_place(g, u)]);
  }
  if (q.poststrata)
    for (int32_t p = 0; p < L.P; ++p) {
      const double s = totals[L.psw + p];
      q.psf.push_back(s != 0 && finite(s) && (size_t)p < g.ps_controls.size() ? g.ps_controls[(size_t)p] / s : 1.0);
    }
  return (int32_t)q.reps.size() >= q.batch_limit ? estimate_batch(ctx, g) : 0;
}

int32_t flush_replicate_quantiles(ProcContext *ctx, Group &g) {
  if (!g.quantiles || !g.rq || g.rq->reps.empty()) return 0;
  return estimate_batch(ctx, g);
}

int32_t full_sample_quantiles(const Group &g, int32_t i, int32_t t, const double *shares, int32_t count,
                              Quantile *out) {
  for (int32_t k = 0; k < count; ++k) out[k] = Quantile::at(MS());
  if (!g.rq) return 0;
  ReplicateQuantiles &q = *g.rq;
  const Layout &L = g.lay;
  const int32_t ci = q.column_of[(size_t)t * (size_t)L.V + (size_t)i];
  if (ci < 0) return 0;
  if (q.files) return file_full_sample_quantiles(g, q, *q.files, i, t, shares, count, out);
  const Column &c = q.columns[(size_t)ci];
  std::vector<double> values;
  std::vector<SumParts> cumw;
  std::vector<double> factor((size_t)L.P, 1.0);
  if (L.poststrata)
    for (int32_t p = 0; p < L.P; ++p) {
      const double s = (size_t)p < g.ps_controls.size() ? g.full[(size_t)(L.psw + p)] : 0;
      if (s != 0 && finite(s)) factor[(size_t)p] = g.ps_controls[(size_t)p] / s;
    }
  RunningSum acc;
  std::vector<double> weights;  // the kept rows' design weights, for the exact sums
  std::vector<int32_t> kept_ps;  // with post-strata: their post-strata
  for (int64_t k = 0; k < c.n; ++k) {
    RunningSum w{c.weight[(size_t)k], 0, 0};
    if (L.poststrata) w = poststratified(w, factor[(size_t)c.ps[(size_t)k]]);
    if (!(w.hi > 0)) continue;
    acc = pass_plus(acc, w);  // as the pass in files adds them
    values.push_back(c.value[(size_t)k]);
    cumw.push_back(orv_quant::parts(acc));
    weights.push_back(c.weight[(size_t)k]);
    if (L.poststrata) kept_ps.push_back(c.ps[(size_t)k]);
  }
  const orv_quant::SumArray sums{cumw.data(), acc.err};
  const auto value_of = [&](int32_t x) { return values[(size_t)x]; };
  if (L.poststrata) {
    const FullSampleRows<decltype(value_of)> rows{
        {(int64_t)values.size(), value_of, sums}, &weights, &kept_ps, &q.ps_rows};
    for (int32_t k = 0; k < count; ++k) out[k] = orv_quant::quantile_at_share(rows, shares[k]);
    return 0;
  }
  const auto rows = orv_quant::weighted_distribution_of(
      (int64_t)values.size(), value_of, sums, [&](int64_t x, double *w) {
        *w = weights[(size_t)x];
        return true;
      });
  for (int32_t k = 0; k < count; ++k) out[k] = orv_quant::quantile_at_share(rows, shares[k]);
  return 0;
}

}  // namespace orv_rep
