// What the pieces of the quantiles from the sorted observation store and
// from the order values of the DOMAIN crossings share (quantile.h has their
// entry points, in file_quantiles.cpp):
//  - file_quantiles_work.cpp: a call's work record, the store file's reads
//    and sorts, its sorted rows held for the levels, the levels' result
//    arrays;
//  - target_variance.cpp: a target's estimates, the variance of F(Yp) from
//    its units' sums, Woodruff's limits;
//  - store_quantile_pass.cpp: the passes over the sorted store (the whole
//    sample, or a level with post-stratified linearization), whose phases
//    are in store_target_phases.h;
//  - store_level_batches.cpp: past half of MEMSIZE, a request's levels with
//    post-stratified linearization in batches, from utility files;
//  - level_rows.cpp: the rows of a DOMAIN request's levels from the store,
//    sorted in memory or in utility files;
//  - level_pass.cpp: a level's pass over its rows, and its limits;
//  - order_level_rows.cpp: the levels' rows from the summary engine's order
//    values;
//  - level_column_scans.cpp: with clusters, every level read from the order
//    columns in one scan a pass.
// The readers of a target's sorted values and running weights (inline here:
// the searches read them at every step) and the sums that a level's pass
// adds to for every row are here too.
#ifndef ORV_QUANTILE_FILE_QUANTILES_INTERNAL_H
#define ORV_QUANTILE_FILE_QUANTILES_INTERNAL_H

#include <math.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "estimate/doda_vector.h"
#include "estimate/estimate.h"
#include "estimate/level_units.h"
#include "frame/large_array.h"
#include "frame/missing_values.h"
#include "frame/pool_memory.h"
#include "frame/return_codes.h"
#include "quantile/distribution_search.h"
#include "quantile/level_rows_sort.h"
#include "quantile/linearized_values.h"
#include "quantile/quantile.h"
#include "quantile/weight_sums.h"
#include "setup/proc_context.h"
#include "store/in_memory_store.h"

namespace orv_file_quantiles {

using orv_quant::CentredSums;
using orv_quant::estimate_parts;
using orv_quant::LevelRow;
using orv_quant::LinearScale;
using orv_quant::SumArray;
using orv_quant::SumParts;
using orv_quant::kShareRows;
using orv_quant::row_less;
using orv_quant::sort_level_rows;

inline bool special(double x) { return is_special_value(x) != 0; }

// The value at position i of an order column held in pages of 2^shift values.
inline const OrderValue &paged_value(const OrderValue *const *pages, int32_t shift, int64_t i) {
  return pages[i >> shift][i & ((int64_t(1) << shift) - 1)];
}

// A level's rows read straight from the order column, with no list of
// them: within one level the column's order (value, weight, cell)
// and the store's (value, weight, unit, level) give the same values and
// weights in the same order (only rows equal in both change places, and
// those add the same terms to their units' sums), so that every sum is the
// same to the bit.  Only a zero value, whose two signs are one value to both
// orders, could show its sign in another order: a column with -0 takes the
// lists.  Some rows of a level keep their place in the column and their
// running weight (marks), from which the others are found again: the
// level's first row, and each row kScanMarkEvery rows past the last mark or
// more than kScanMarkSpan positions past it in the column, so that finding
// a row reads at most kScanMarkSpan positions, however sparse the level.
constexpr int32_t kScanMarkEvery = 64;
constexpr int64_t kScanMarkSpan = 4096;

// The most levels of a request whose rows are read from the column: with
// clusters its scans read the column once for all levels, but each level's
// searches walk past the other levels' rows; without clusters each level
// reads the whole column.  A request of more levels takes the lists of its
// rows, so that a level costs its own rows.
constexpr int32_t kScanLevels = 64, kScanLevelsUnclustered = 16;

// Whether a level's row m at column position `position` is a mark, the last
// mark being its row last_row at last_position (last_row < 0: none yet).
inline bool scan_mark_due(int32_t m, int64_t position, int32_t last_row, int64_t last_position) {
  return last_row < 0 || m - last_row >= kScanMarkEvery || position - last_position > kScanMarkSpan;
}

// The most marks that `levels` levels of a column of `count` values keep.
inline int64_t scan_marks_bound(int64_t count, int64_t levels) {
  return count / kScanMarkEvery + levels * (count / kScanMarkSpan + 2);
}

struct LevelScan {
  const OrderColumn *col = nullptr;
  const uint32_t *cell_of = nullptr;
  const int32_t *cell_level = nullptr;
  int32_t level = 0;
  std::vector<int32_t> at_mark;   // the column positions of the marked rows
  std::vector<int32_t> row_mark;  // their numbers in the level
  std::vector<SumParts> cum_mark; // and their running weights
  LevelScan() = default;
  // Level l of column c, whose cells' levels are cell_levels.
  LevelScan(const OrderColumn *c, const int32_t *cell_levels, int32_t l)
      : col(c), cell_of(c->cell_of), cell_level(cell_levels), level(l) {}
  // Keeps row m as a mark: its column position and running weight.
  void keep_mark(int64_t position, int32_t m, const RunningSum &running) {
    at_mark.push_back((int32_t)position);
    row_mark.push_back(m);
    cum_mark.push_back(orv_quant::parts(running));
  }
  // Keeps row m as a mark if it is one.
  void note(int64_t position, int32_t m, const RunningSum &running) {
    if (scan_mark_due(m, position, row_mark.empty() ? -1 : row_mark.back(), at_mark.empty() ? 0 : at_mark.back()))
      keep_mark(position, m, running);
  }
  const OrderValue &at(int64_t i) const { return paged_value(col->pages, col->page_shift, i); }
  // The level of the value at column position i (-1: a row outside the
  // crossing); the cells were checked by the first scan.
  int32_t level_at(int64_t i) const {
    const uint32_t c = at(i).cell;
    return c >= col->cell_count_all ? -1 : cell_level[cell_of[c]];
  }
  // The column position of the level's row i, and (cum set) its running
  // weight, added up from the mark before it as the first scan did (err:
  // the level's).
  int64_t find(int32_t i, RunningSum *cum, double err = 0) const {
    const size_t x = (size_t)(std::upper_bound(row_mark.begin(), row_mark.end(), i) - row_mark.begin()) - 1;
    int64_t p = at_mark[x];
    RunningSum c = orv_quant::with_err(cum_mark[x], err);
    for (int32_t j = row_mark[x]; j < i;) {
      ++p;
      if (level_at(p) != level) continue;
      if (cum) c = plus(c, at(p).weight);
      ++j;
    }
    if (cum) *cum = c;
    return p;
  }
};

// The values of a target in sorted order: an array, rows through a list of
// their numbers, or a level's rows read from an order column (scan).
struct SortedValues {
  const double *array = nullptr;
  const LevelRow *rows = nullptr;
  const int32_t *index = nullptr;
  // Rows taken straight from an order column in memory: index gives positions in it.
  const OrderValue *const *pages = nullptr;
  int32_t page_shift = 0;
  const LevelScan *scan = nullptr;
  double operator()(int32_t i) const {
    if (array) return array[i];
    if (scan) return scan->at(scan->find(i, nullptr)).value;
    if (!pages) return rows[index[i]].value;
    return paged_value(pages, page_shift, index[i]).value;
  }
};

// The running weights of a target's rows in sorted order (weight_sums.h):
// every kMarkEvery-th one (marks), those between added up again from the
// mark before them in the same order from the rows' weights, so that each
// is the same to the bit (the weights an array, or those of rows kept in
// memory or in an order column's pages, through their positions); or a
// level's rows read from an order column (scan).  err is the most any of
// them lacks.  A mark every 32 rows (16 bytes) takes the room that a plain
// running sum every 16 rows took: holding a target's rows takes no more
// memory than it did with plain running sums.
struct StoreExact;
struct Work;
constexpr int32_t kMarkShift = 5, kMarkEvery = 1 << kMarkShift;
inline size_t mark_count(size_t rows) { return (rows >> kMarkShift) + 1; }
struct RunningWeights {
  const SumParts *marks = nullptr;  // the running weight of rows 0, kMarkEvery, ...
  const double *weights = nullptr;  // the rows' weights in order, or
  const int32_t *index = nullptr;   // their positions in the column's pages, or in rows
  const OrderValue *const *pages = nullptr;
  int32_t page_shift = 0;
  const LevelRow *rows = nullptr;
  const LevelScan *scan = nullptr;  // or a level's rows read from an order column
  double err = 0;
  // Set: the weights are post-stratified, and their exact sums the store's
  // (StoreExact), each weight the rational it is.
  const StoreExact *exact = nullptr;
  static RunningWeights of_weights(const SumParts *marks, const double *weights, double err,
                                   const StoreExact *exact = nullptr) {
    RunningWeights r;
    r.marks = marks;
    r.weights = weights;
    r.err = err;
    r.exact = exact;
    return r;
  }
  explicit operator bool() const { return marks || scan; }
  double weight(int32_t j) const {
    if (weights) return weights[j];
    return pages ? paged_value(pages, page_shift, index[j]).weight : rows[index[j]].weight;
  }
  RunningSum operator[](int32_t i) const {
    if (scan) {
      RunningSum c;
      scan->find(i, &c, err);
      return c;
    }
    RunningSum c = orv_quant::with_err(marks[i >> kMarkShift], err);
    for (int32_t j = (i & ~(kMarkEvery - 1)) + 1; j <= i; ++j) c = plus(c, weight(j));
    return c;
  }
};
// The post-stratified weights as the rationals they are, read again at each
// call from the sorted store's file, or from its rows held in memory
// (nothing kept but a sum per post-stratum, so that the same code serves
// the store in memory and past MEMSIZE): each kept row's weight times
// frequency times its post-stratum's control over the exact sum of the
// weights of the store's rows in it, where the store holds that product
// rounded (the factor, then the product).  The rows kept are those of
// target_estimates, in its order: the whole sample's, or a DOMAIN level's
// own (the whole sample's weights in them).
struct SortedRows;
// What a call's targets share: the controls and the sums the factors
// divide (formed at the first call that needs them), and the lock that lets
// one thread at a time read the store's file (a request's levels search on
// the host's threads).
struct StoreExactSums {
  std::vector<double> controls;  // at the power of 2 the passes hold the weights at
  std::mutex lock;
  std::vector<orv_quant::ExactSum> S;
  int32_t state = 0;  // 1: S formed; -1: a read failed
};
struct StoreExact {
  ProcContext *ctx = nullptr;
  InMemoryStore *s = nullptr;
  DomainLevel *level = nullptr;      // null: the whole sample
  const SortedRows *held = nullptr;  // set: its rows, not the store's file
  bool strata = false, clusters = false;
  int32_t column = 0;
  StoreExactSums *sums = nullptr;
  // The exact sum of the post-stratified weights of kept rows 0 .. i (all
  // of them for i past the last); false after a failed read.
  bool through(int64_t i, orv_quant::ExactNumber *out) const;
};
// What the post-stratified weights' rounding may move a running sum of
// them by, relative to it: the sum each factor divides, the factor and its
// products with the weight and the frequency each rounded once (and a
// control formed from a percentage), with room to spare.
constexpr double kPostStratifiedBound = 0x1p-50;

// A target's rows as a distribution of distribution_search.h.
// The rows' weights give the exact sums (a level read from a column: its
// row's weight there; post-stratified weights: the store's, StoreExact).
struct TargetRows : orv_quant::ArrayDistribution<SortedValues, RunningWeights> {
  orv_quant::ExactTotal total_;
  bool exact_cum(int64_t i, orv_quant::ExactNumber *out) const {
    const RunningWeights &c = this->sums;
    if (c.exact) return c.exact->through(i, out);
    orv_quant::ExactSum s;
    for (int64_t k = 0; k <= i; ++k) {
      if (c.scan)
        s.add(c.scan->at(c.scan->find((int32_t)k, nullptr)).weight);
      else if (c.marks)
        s.add(c.weight((int32_t)k));
      else
        return false;
    }
    if (!s.ok()) return false;
    *out = orv_quant::ExactNumber(s);
    return true;
  }
  bool exact_total(orv_quant::ExactNumber *s) const {
    return total_.get(s, [&](orv_quant::ExactNumber *x) { return exact_cum(this->count - 1, x); });
  }
};
inline TargetRows target_rows(int32_t m, const SortedValues &values, const RunningWeights &cumw) {
  return TargetRows{{m, values, cumw}};
}

// Running sum `running` of row m into its marks (when m is due one).
inline void keep_mark(SumParts *marks, int32_t m, const RunningSum &running) {
  if ((m & (kMarkEvery - 1)) == 0) marks[m >> kMarkShift] = orv_quant::parts(running);
}

// The store's rows sorted on the variable in hand, held in memory (mapped)
// for the passes of a request's levels with post-stratified linearization,
// within half of MEMSIZE: per DOMAIN request the rows of each level in
// sorted order (one counting sort), so that a level's estimates read its own
// rows and only its variance every row.
// A held row's fields that the variance's pass reads: its weight, value,
// stratum, PSU and post-stratum.
struct PassRow {
  double wt, x;
  int32_t h, u, g;
};
struct SortedRows {
  size_t count = 0;                                // rows
  std::vector<std::vector<int32_t>> start, order;  // per request: level l's rows order[start[l] .. start[l + 1])
  std::vector<std::vector<int32_t>> level;         // per request: each row's level (-1: none)
  std::vector<PassRow> pass;                       // per row in sorted order
  // With the post-stratified weights' exact sums (store_exact_applies):
  // per row its weight and frequency before post-stratification.
  std::vector<std::array<double, 2>> design;
};

// One call's work: the step, the store, the level (null: the whole sample),
// the design's dimensions and the work arrays of a pass, from its pool.
struct Work {
  ProcContext *ctx;
  InMemoryStore *s;
  DomainLevel *level;
  HostPool *pool = nullptr;
  int32_t V = 0, P = 0, H = 1, U = 0, PS = 0;
  bool strata = false, clusters = false, ps_lin = false;
  bool prepared = false;
  double *values = nullptr, *units = nullptr;
  CentredSums *sums = nullptr;  // per fraction and stratum: its units' linearized values (add_unit)
  TwiceDouble *Zu = nullptr;    // per fraction and PSU: the sum of its rows' terms (LinearScale)
  double *weights = nullptr;  // the target's weights in sorted order
  SumParts *cumw = nullptr;   // and their running sums' marks (RunningWeights)
  double cumw_err = 0;        // the most the running weights lack
  SortedValues sorted;  // the target's values that go with weights
  const RunningWeights *running = nullptr;  // set: the running weights, in place of cumw
  double *A = nullptr, *B = nullptr, *T = nullptr;
  uint8_t *seen = nullptr;
  const int32_t *cluster_stratum = nullptr;  // per PSU its stratum (with strata and clusters)
  const SortedRows *held = nullptr;          // set: the sorted store's rows in memory
  const StoreExact *exact = nullptr;         // set: the whole sample's post-stratified weights

  // The linearized values of F(Yp) of the units of a stratum, summed about
  // the stratum's first one (CentredSums), so that the sum of squares about
  // their mean keeps its digits.
  void clear_unit_sums() {
    memset(units, 0, sizeof(double) * (size_t)H);
    for (size_t x = 0; x < (size_t)P * (size_t)H; ++x) sums[x] = CentredSums();
  }
  void add_unit(int32_t j, int32_t h, double z) { sums[(size_t)j * (size_t)H + (size_t)h].add(z); }

  void *alloc(size_t bytes) {
    void *p = zeroed_pool_alloc(pool, bytes ? bytes : 8);
    if (!p) ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
    return p;
  }
  double *doubles(size_t n) { return static_cast<double *>(alloc(sizeof(double) * n)); }
  // The running weights of a target: w.running, else those of weights.
  RunningWeights running_weights() const {
    return running ? *running : RunningWeights::of_weights(cumw, weights, cumw_err, exact);
  }
};

// ---- file_quantiles_work.cpp ----

// The level arrays of a DOMAIN level, made on first use with those of the
// other levels of its effect that lack them (group pool).
bool level_arrays(ProcContext *ctx, DomainLevel *level, int32_t V, int32_t P);
// Sorts the first `rows` rows of *file by the keys with the host sort; the
// sorted file takes its place.  False (after the host's message) leaves the
// file as it was.
bool sort_file(Work &w, UtilityFile **file, int64_t row_length, int64_t rows, const SortKeySpec *keys,
               int32_t key_count);
// Sorts the store file on continuous variable k.
bool sort_store(Work &w, int32_t k);
// The row's level of the level's DOMAIN request: 1 in the level, 0 in
// another level, -1 in none.
int32_t in_level(const Work &w, const double *row);
// A row's weight at the power of 2 the in-memory passes hold post-stratified
// weights at (held_weight_scale: controls past 2^256), so that their sums
// stay numbers; the quantiles, ratios of such sums, are the same.
double row_weight(const InMemoryStore *s, const double *row);
// The store file's next row, its levels mapped; false after a failed read
// (reported, the group's code raised).
bool read_row(Work &w, double *row);
// A row's fields that the variance's pass reads, its value in column col.
PassRow pass_row(const Work &w, const double *row, int32_t col);
// The sorted store's rows read into memory, with every request's levels'
// lists; false (nothing held) past half of MEMSIZE.
bool hold_sorted_rows(Work &w, int32_t k, SortedRows &out);
// Whether the target's weights are post-stratified by the store (a target
// within their rounding's bound is then decided by their exact sums).
bool store_exact_applies(const Work &w);
// The controls of the call's sums (store_exact_applies).
void start_store_exact(const Work &w, StoreExactSums &sums);
// x for variable k of w's target (w.level, or the whole sample), its rows
// w.held's where set.
void store_exact_for(const Work &w, int32_t k, StoreExactSums &sums, StoreExact &x);
bool rewind(Work &w);
// The work arrays, once per call (reused for every variable and level);
// without `values` those of a target's values and running weights are left
// to the caller.
bool prepare(Work &w, bool values = true);
// A host call's status: true (after its message, ctx->rc raised) when it failed.
bool host_failed(Work &w, int32_t st);

// ---- target_variance.cpp ----

// The estimates and distribution values of variable k from the target's m
// values; whether the Taylor variance follows.
bool level_estimates(Work &w, PctlArrays &a, int32_t k, int32_t m);

// Stratum h's terms of the variance of F(Yp), from the sums of its n units'
// values about its shift (sums(j): its CentredSums of fraction j).
template <class Sums>
void add_stratum_terms(const Work &w, PctlArrays &a, int32_t k, int32_t h, double n, Sums sums_of) {
  ProcContext *ctx = w.ctx;
  const DodaVector *fv = w.strata && ctx->stratum_stats && h < ctx->stratum_count
                             ? &ctx->stratum_stats[(size_t)h * (size_t)ctx->column_count + (size_t)k]
                             : &ctx->column_stats[k];
  const double f = special(fv->slot[DODA_FRACTION]) ? 0 : fv->slot[DODA_FRACTION];
  for (int32_t j = 0; j < w.P; ++j) a.pctl_cdf_var[k][j] += (1 - f) * n / (n - 1) * sums_of(j).squares(n);
}

// The variance of F(Yp) from the strata's sums of their units' values.
void stratum_variances(Work &w, PctlArrays &a, int32_t k);

// The sums of a level's units' values in the strata it touches, each about
// the stratum's shift as Work::add_unit keeps them, held for those strata
// alone, so that a level costs its own units and not every stratum.  A
// stratum touched first with `zero_shift` has the shift 0 (its first unit
// lies outside the level, with the value 0), and its other units outside the
// level then change none of its sums; a stratum left untouched has sums of
// 0 and adds nothing to the variance (a term of 0 to a sum that is never
// -0), so that the variance is the one every stratum gives, to the bit.
struct StrataSums {
  int32_t P = 0;
  std::vector<int32_t> slot;    // per stratum its place among the touched (times P), -1: untouched
  std::vector<int32_t> strata;  // the touched strata, in the order touched
  std::vector<CentredSums> sums;
  void size(int32_t H, int32_t fractions) {
    P = fractions;
    if (slot.size() < (size_t)H) slot.assign((size_t)H, -1);
  }
  // Where stratum h's sums lie (made when first touched).
  size_t touch(int32_t h, bool zero_shift) {
    int32_t &s = slot[(size_t)h];
    if (s < 0) {
      s = (int32_t)strata.size();
      strata.push_back(h);
      sums.resize(sums.size() + (size_t)P, zero_shift ? CentredSums::about_zero() : CentredSums());
    }
    return (size_t)s * (size_t)P;
  }
  // Work::add_unit's sums of the stratum at `at`, fraction j.
  void add(size_t at, int32_t j, double z) { sums[at + (size_t)j].add(z); }
  void clear() {
    for (int32_t h : strata) slot[(size_t)h] = -1;
    strata.clear();
    sums.clear();
  }
  // The touched strata's terms of the variance of F(Yp) of variable k, in
  // stratum order (units(h): the stratum's units); then empty again.
  template <class Units>
  void finish(const Work &w, PctlArrays &a, int32_t k, Units units) {
    std::vector<int32_t> order(strata);
    std::sort(order.begin(), order.end());
    for (int32_t h : order) {
      const double n = units(h);
      if (n <= 1) continue;
      const size_t at = (size_t)slot[(size_t)h] * (size_t)P;
      add_stratum_terms(w, a, k, h, n, [&](int32_t j) -> const CentredSums & { return sums[at + (size_t)j]; });
    }
    clear();
  }
};

// The units of a request that a level does not count (estimate/level_units.h:
// without NOMCAR, without clusters the level's rows that miss the variable,
// with clusters its PSUs whose rows all lie in it and miss it; every other
// unit of the design is a unit of every level): per level the strata that
// hold some, in stratum order, with their number, and with clusters per PSU
// the level that does not count it.
struct UncountedUnits {
  std::vector<int64_t> start;      // level l's strata: [start[l], start[l + 1])
  std::vector<int32_t> stratum;
  std::vector<double> count;
  std::vector<int32_t> psu_level;  // with clusters, per PSU: the level that does not count it (-1: none)
  // A level's units of a stratum, as (level, stratum, number).
  struct Entry {
    int32_t level, stratum;
    double count;
  };
  // From entries in any order (several of one level and stratum add up);
  // `entries` is left sorted.
  void build(int32_t levels, std::vector<Entry> &entries) {
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
      return a.level != b.level ? a.level < b.level : a.stratum < b.stratum;
    });
    start.assign((size_t)std::max(levels, 0) + 1, 0);
    stratum.clear();
    count.clear();
    int32_t last = -1;  // the level of the last entry kept
    for (const Entry &e : entries) {
      if (e.level < 0 || e.level >= levels) continue;
      if (last == e.level && stratum.back() == e.stratum) {
        count.back() += e.count;
        continue;
      }
      last = e.level;
      stratum.push_back(e.stratum);
      count.push_back(e.count);
      ++start[(size_t)e.level + 1];
    }
    for (size_t l = 0; l + 1 < start.size(); ++l) start[l + 1] += start[l];
  }
  void clear() {
    start.clear();
    stratum.clear();
    count.clear();
    psu_level.clear();
  }
  // Level l's uncounted units in stratum h.
  double in(int32_t l, int32_t h) const {
    if (l < 0 || (size_t)l + 1 >= start.size()) return 0;
    const auto first = stratum.begin() + start[(size_t)l], end = stratum.begin() + start[(size_t)l + 1];
    const auto at = std::lower_bound(first, end, h);
    return at != end && *at == h ? count[(size_t)(at - stratum.begin())] : 0;
  }
  // Whether level l does not count PSU u.
  bool psu_uncounted(int32_t l, int32_t u) const {
    return u >= 0 && (size_t)u < psu_level.size() && psu_level[(size_t)u] == l;
  }
  // With clusters, from each PSU's state (level_units.h; psu_stratum: its
  // stratum, -1 for none): psu_level and the counts.
  void build_psus(int32_t levels, const std::vector<int32_t> &state, const int32_t *psu_stratum, bool strata) {
    std::vector<Entry> entries;
    psu_level.assign(state.size(), -1);
    for (size_t u = 0; u < state.size(); ++u) {
      const int32_t l = orv_level_units::uncounting_level(state[u]);
      const int32_t h = !strata ? 0 : psu_stratum ? psu_stratum[u] : -1;
      if (l < 0 || h < 0) continue;
      psu_level[u] = l;
      entries.push_back(Entry{l, h, 1});
    }
    build(levels, entries);
  }
};

// With clusters, the PSUs that are units of their strata (those of a
// stratum of the design with a row: with a value of the variable, or in the
// levels of a request any row), each stratum's in PSU order.
struct StrataPsus {
  std::vector<int32_t> start;    // stratum h's PSUs: psus[start[h] .. start[h + 1])
  std::vector<int32_t> psus;
  std::vector<int32_t> stratum;  // per PSU its stratum, -1: not a unit
  void build(const Work &w, const uint8_t *seen) {
    const size_t H = (size_t)w.H, U = (size_t)w.U;
    stratum.assign(U, -1);
    start.assign(H + 1, 0);
    for (size_t u = 0; u < U; ++u) {
      const int32_t h = !w.strata ? 0 : w.cluster_stratum ? w.cluster_stratum[u] : -1;
      if (h < 0 || h >= w.H || !seen[u]) continue;
      stratum[u] = h;
      ++start[(size_t)h + 1];
    }
    for (size_t h = 0; h < H; ++h) start[h + 1] += start[h];
    psus.resize((size_t)start[H]);
    std::vector<int32_t> next(start.begin(), start.end() - 1);
    for (size_t u = 0; u < U; ++u)
      if (stratum[u] >= 0) psus[(size_t)next[(size_t)stratum[u]]++] = (int32_t)u;
  }
  double count(int32_t h) const { return (double)(start[(size_t)h + 1] - start[(size_t)h]); }
};

// A PSU that holds rows of a level: its number, and where its sums of the
// rows' linearized values (one per fraction) lie.
struct LevelPsu {
  int32_t u;
  size_t at;
};

// The variance of F(Yp) of variable k in level l, with clusters, from the
// sums of the PSUs that hold its rows (the PSUs of `sp` but those the level
// does not count, `uncounted`).
void psu_variances(const Work &w, PctlArrays &a, int32_t k, const StrataPsus &sp, const UncountedUnits &uncounted,
                   int32_t l, std::vector<LevelPsu> &psus, const double *sums, StrataSums &ss);

// What a level's pass keeps on its thread from level to level: the touched
// strata's sums, and with clusters the sums of the level's PSUs.
struct LevelScratch {
  StrataSums strata;
  std::vector<int32_t> psu_slot;  // per PSU its place among the level's, -1: none
  std::vector<LevelPsu> psus;
  std::vector<RunningSum> weights;  // per PSU its weights' sum, then each fraction's at or below Yp
  std::vector<double> sums;         // per PSU and fraction: its linearized value
};

// Woodruff's standard errors and limits of variable k in the target.
void woodruff(Work &w, PctlArrays &a, int32_t k, int32_t m);

// ---- store_quantile_pass.cpp ----

// Variables k0 .. k1 - 1 of the target (the whole sample or w.level); with
// `sort` the store file is sorted on each variable first, else it is
// sorted on variable k0 already.
void run(Work &w, int32_t k0, int32_t k1, bool sort);
// The target's results of variable k, missing until its pass sets them.
void reset_target(const Work &w, PctlArrays &a, int32_t k);
// Variable k in every level of DOMAIN request d, the store sorted on it:
// with the rows held (w.held) the levels' passes on the host's threads,
// their limits then in level order; else in batches (run_level_batches),
// or with the debug log one level after another.
void run_levels(Work &w, int32_t k, int32_t d);

// ---- store_level_batches.cpp ----

// Variable k in every level of DOMAIN request d, the store sorted on it and
// its rows not held: the levels in batches, from the rows in utility files
// (store_level_batches.cpp says how).  False after a failure (ctx->rc).
bool run_level_batches(Work &w, int32_t k, int32_t d);

// ---- level_rows.cpp ----

// The rows of a DOMAIN request's levels (level_rows.cpp says how they are
// kept).
struct LevelRows {
  int32_t levels = 0;
  int64_t count = 0;
  // In memory: the rows sorted, their numbers level by level and (without
  // clusters) stratum by stratum, in row order.
  LargeVector<LevelRow> rows;
  LargeVector<int32_t> by_level, by_unit;
  std::vector<int64_t> level_start, unit_start;
  // Per level, its rows (in memory or not).
  std::vector<int64_t> level_rows;
  // Past the memory setting: the rows sorted in a utility file, then (once
  // the strata's first rows are known) in blocks of a file of their own,
  // one a level, read by each level alone (LevelBlocks).
  UtilityFile *file = nullptr;
  std::vector<LevelRow> block;
  std::vector<int64_t> block_start;  // level l's block: rows block_start[l] .. block_start[l + 1]
  // Without clusters, per stratum: its units (rows, those without a value
  // or a level among them), and the level whose first unit (in the order
  // of the values) holds a value of its own (first_level; -1: none, where
  // a unit of the value 0 for every level comes first: a row of another
  // level, a row without a level, or a row without a value that the level
  // counts).  With clusters, per PSU: whether it has a row.  The units each
  // level does not count (uncounted): a level's units of a stratum are the
  // stratum's less those.
  std::vector<double> units;
  std::vector<int32_t> first_level;
  std::vector<uint8_t> seen;
  UncountedUnits uncounted;
  double level_units(int32_t l, int32_t h) const { return units[(size_t)h] - uncounted.in(l, h); }
  // The first_level of stratum h whose first row with a value and a level
  // is of level fv (-1: none) and whose other units (rows without a value
  // or a level) are `others`: fv, unless fv counts one of those, which then
  // comes first with the value 0.
  int32_t walking_level(int32_t h, int32_t fv, double others) const {
    return fv >= 0 && others == uncounted.in(fv, h) ? fv : -1;
  }
  // Without clusters, per level the strata whose first row lies in it
  // (first_strata[first_start[l] .. first_start[l + 1]), in stratum order);
  // with clusters, the strata's PSUs with a row (set by request_levels).
  std::vector<int64_t> first_start;
  std::vector<int32_t> first_strata;
  StrataPsus strata_psus;
  // Memory kept from variable to variable (first touched once): the blocks
  // of the store read, the rows made of them, and per level its running
  // weights.
  LargeVector<double> store_block;
  LargeVector<LevelRow> made;
  std::vector<LargeVector<SumParts>> cumw;
  // Rows taken straight from an order column held in memory (pages set, rows
  // unused): a row's number is its position in the column, its unit and
  // level those of its cell.
  const OrderValue *const *pages = nullptr;
  int32_t page_shift = 0;
  // Without clusters the levels' rows are read from the column itself
  // (scan_levels: no by_level list), the strata's through their lists.
  const OrderColumn *column = nullptr;
  bool scan_levels = false;
  const uint32_t *cell_of = nullptr;
  const int32_t *cell_unit = nullptr, *cell_level = nullptr;
  LevelRow row(int64_t i) const {
    if (!pages) return rows[(size_t)i];
    const OrderValue &v = paged_value(pages, page_shift, i);
    const uint32_t pos = cell_of[v.cell];
    return LevelRow{v.value, v.weight, cell_unit[pos], cell_level[pos]};
  }
  ~LevelRows() { close(); }
  void close() {
    if (file) host_utilfile_close(file, 1);
    file = nullptr;
  }
};

// A row of the levels' blocks: its block's level (big-endian, so that the
// host sort's bytes order the blocks by level) and the row.
struct BlockRow {
  uint32_t block;
  uint32_t unused;
  LevelRow row;
};
static_assert(sizeof(BlockRow) == 32);

// The memory the rows of the levels need in memory.
int64_t level_rows_bytes(int64_t rows);
// Per level the strata whose first row lies in it, from first_level.
void index_first_levels(LevelRows &lr);
// Where each part's rows of a group (a level, or a stratum) go in the
// groups' list.
void lay_out_parts(int64_t parts, int32_t groups, const std::vector<std::vector<int64_t>> &per_part,
                   std::vector<std::vector<int64_t>> &at, std::vector<int64_t> &start);
// Room for up to `rows` rows of L levels: in memory, or (`in_memory` false)
// a utility file open for writing.  False after the host's message.
bool begin_level_rows(Work &w, int32_t L, int64_t rows, bool in_memory, LevelRows &out);
// One pass over the store for variable k and DOMAIN request d: the rows
// with a value and a level, sorted, and what the units of the levels have
// in common.
bool read_level_rows(Work &w, int32_t k, int32_t d, bool in_memory, LevelRows &out);

// ---- level_pass.cpp ----

// What the pass over a level's rows leaves for its limits: the level's
// values and running weights and their number.
struct LevelPass {
  LargeVector<double> values, weights;  // from a file: the values and weights (in memory the level's rows')
  LargeVector<SumParts> cumw;           // the running weights' marks
  SortedValues sorted;
  RunningWeights running;  // from cumw's marks and the rows' weights, or from the column (scan)
  LevelScan scan;          // a level read from the column (LevelRows::scan_levels)
  int32_t m = 0;
  RunningSum W;         // the total weight
  bool limits = false;  // whether Woodruff's limits follow
  // Over the sorted store (store_target_phases.h): whether the variance
  // follows the estimates, and the weight total its values divide by.
  bool variance = false;
  RunningSum Wt;
  LinearScale scale;  // that of the linearized values: W's, or with post-strata Wt's
};

// Woodruff's limits of variable k in level `level` after its pass, on the
// calling thread.
void level_limits(Work &w, DomainLevel *level, int32_t k, LevelPass &pass);
// Variable k in every level of DOMAIN request d, whose rows `lr` holds.
// False after a failed read.
bool request_levels(Work &w, int32_t k, int32_t d, LevelRows &lr);

// ---- order_level_rows.cpp ----


// Per variable and unit (PSU, or stratum without clusters) the whole
// sample's rows with a value and without one (whole_unit_rows): the rows of
// the units of the levels, which the crossing's cells lack where a row's
// DOMAIN value is missing (such a row is a unit of value 0 in every level).
struct WholeUnits {
  int32_t units = 0;
  std::vector<double> rows;  // variable k's unit u at 2 (k * units + u): with a value, then without
  double with_value(int32_t k, int32_t u) const { return rows[2 * ((size_t)k * (size_t)units + (size_t)u)]; }
  double without(int32_t k, int32_t u) const { return rows[2 * ((size_t)k * (size_t)units + (size_t)u) + 1]; }
  double all(int32_t k, int32_t u) const { return with_value(k, u) + without(k, u); }
  // Whether a level's rows without a value of variable k may leave the
  // level short of unit u (its rows without a value; with clusters, only
  // where it has no row with one).
  bool may_lose(int32_t k, int32_t u, bool clusters) const {
    return without(k, u) > 0 && (!clusters || with_value(k, u) == 0);
  }
};

// Per cell of the crossing's listing: its unit and level (-1: none); the
// whole sample's units; and the cells' rows without a value of each
// variable where they may leave a level short of a unit (WholeUnits::may_lose).
struct OrderCells {
  struct Missing {
    int32_t k, level, unit;
    double rows;
  };
  std::vector<int32_t> unit, level;
  const WholeUnits *whole = nullptr;
  std::vector<Missing> missing;
};

// The PSUs by (stratum, level of the CLUSTER variable), and the stratum of each.
struct OrderPsus {
  std::unordered_map<uint64_t, int32_t> unit;
  std::vector<int32_t> stratum;
};

// Walks the cells of DOMAIN request d's crossing: their units and levels.
// False with *to_store set when the store must give the numbers, else after
// a failure (ctx->rc).
bool order_cells(Work &w, int32_t d, const OrderPsus &psus, OrderCells &out, int32_t *to_store);
// With clusters: the group's PSUs, numbered as the store numbers them, and
// the stratum of each.  False after a failure.
bool number_psus(Work &w, OrderPsus &out);
// Per variable and unit (PSU, or stratum without clusters) the whole
// sample's rows with a value and without, from its crossing's cells.  False
// with *to_store set when the store must give them, else after a failure.
bool whole_unit_rows(Work &w, const OrderPsus &psus, WholeUnits &out, int32_t *to_store);
// The units that variable k's levels of DOMAIN request d do not count
// (level_units.h), from the crossing's cells.
void order_uncounted(const Work &w, int32_t k, int32_t d, const OrderCells &cells, UncountedUnits &out);
// What the order values' path holds in memory whatever the request.
int64_t order_values_held(const Work &w, const OrderCells &cells);
// Variable k's rows of DOMAIN request d straight from its order column held
// in memory.  False with *to_store set when the store must give them, else
// after a failure.
bool order_level_rows(Work &w, int32_t k, int32_t d, const OrderCells &cells, LevelRows &out, int32_t *to_store);

// ---- level_column_scans.cpp ----

// Variables k0 .. k1 - 1 in every level of DOMAIN request d, with clusters,
// read from the order columns.  False with *to_store set when the store
// must give them, with *lists set when the levels' lists must.
bool scan_request_levels(Work &w, int32_t d, int32_t k0, int32_t k1, const OrderCells &cells, int32_t *to_store,
                         bool *lists);

}  // namespace orv_file_quantiles

#endif
