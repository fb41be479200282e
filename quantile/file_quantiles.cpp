// Quantiles from the sorted observation store: for the whole sample with
// post-strata or NOMCAR (the store's weights and units), and for every DOMAIN
// level.  Per continuous variable the host sorts the store file on the value;
// the kept rows give the weighted distribution, the Taylor variance of F(Yp)
// comes from the rows' linearized values summed per PSU or stratum, and the
// Woodruff inversion gives the standard errors and limits.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <memory>
#include <new>
#include <vector>

#include "estimate/doda_vector.h"
#include "estimate/engine_calls.h"
#include "estimate/estimate.h"
#include "store/in_memory.h"
#include "frame/missing_values.h"
#include "frame/return_codes.h"
#include "frame/host_ranges.h"
#include "frame/host_sort.h"
#include "frame/large_array.h"
#include "frame/thread_options.h"
#include "numeric/noncentral_t.h"
#include "numeric/tdist.h"
#include "quantile/array_search.h"
#include "quantile/level_rows_sort.h"
#include "quantile/order_column.h"
#include "quantile/quantile.h"
#include "design/design_context.h"
#include "store/in_memory_store.h"

namespace {

using orv_quant::LevelRow;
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
  std::vector<double> cum_mark;   // and their running weights
  LevelScan() = default;
  // Level l of column c, whose cells' levels are cell_levels.
  LevelScan(const OrderColumn *c, const int32_t *cell_levels, int32_t l)
      : col(c), cell_of(c->cell_of), cell_level(cell_levels), level(l) {}
  // Keeps row m as a mark: its column position and running weight.
  void keep_mark(int64_t position, int32_t m, double running) {
    at_mark.push_back((int32_t)position);
    row_mark.push_back(m);
    cum_mark.push_back(running);
  }
  // Keeps row m as a mark if it is one.
  void note(int64_t position, int32_t m, double running) {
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
  // weight, added up from the mark before it as the first scan did.
  int64_t find(int32_t i, double *cum) const {
    const size_t x = (size_t)(std::upper_bound(row_mark.begin(), row_mark.end(), i) - row_mark.begin()) - 1;
    int64_t p = at_mark[x];
    double c = cum_mark[x];
    for (int32_t j = row_mark[x]; j < i;) {
      ++p;
      if (level_at(p) != level) continue;
      c += at(p).weight;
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

// The running weights of a target's rows in sorted order: an array, or (rows
// taken straight from an order column) every kMarkEvery-th one, those
// between added up again from the mark before them in the same order, so
// that each is the same to the bit.
constexpr int32_t kMarkShift = 4, kMarkEvery = 1 << kMarkShift;
struct RunningWeights {
  const double *array = nullptr;
  const double *marks = nullptr;  // the running weight of rows 0, kMarkEvery, ...
  const int32_t *index = nullptr;  // with marks: the rows' positions in the column's pages
  const OrderValue *const *pages = nullptr;
  int32_t page_shift = 0;
  const LevelScan *scan = nullptr;  // or a level's rows read from an order column
  explicit operator bool() const { return array || marks || scan; }
  double operator[](int32_t i) const {
    if (array) return array[i];
    if (scan) {
      double c = 0;
      scan->find(i, &c);
      return c;
    }
    double c = marks[i >> kMarkShift];
    for (int32_t j = (i & ~(kMarkEvery - 1)) + 1; j <= i; ++j) c += paged_value(pages, page_shift, index[j]).weight;
    return c;
  }
};

// Adds z to the sums s1 and s2 of its distances from a shift and of their
// squares; the first z added is the shift.
inline void add_about_shift(double &s1, double &s2, double &shift, uint8_t &shift_set, double z) {
  if (!shift_set) {
    shift_set = 1;
    shift = z;
  }
  const double d = z - shift;
  s1 += d;
  s2 += d * d;
}

struct Work {
  ProcContext *ctx;
  InMemoryStore *s;
  DomainLevel *level;
  HostPool *pool = nullptr;
  int32_t V = 0, P = 0, H = 1, U = 0, PS = 0;
  bool strata = false, clusters = false, ps_lin = false;
  bool prepared = false;
  double *values = nullptr, *cumw = nullptr, *units = nullptr, *S1 = nullptr, *S2 = nullptr, *Zu = nullptr;
  SortedValues sorted;  // the target's values that go with cumw
  const RunningWeights *running = nullptr;  // set: the running weights, in place of cumw
  double *Z0 = nullptr;      // per fraction and stratum: the shift of S1 and S2, the first unit's value
  uint8_t *Z0set = nullptr;
  double *A = nullptr, *B = nullptr, *T = nullptr;
  uint8_t *seen = nullptr;
  const int32_t *cluster_stratum = nullptr;  // per PSU its stratum (with strata and clusters)

  // The linearized values of F(Yp) of the units of a stratum, summed about
  // the stratum's first one (its shift), so that the sum of squares about
  // their mean keeps its digits.
  void clear_unit_sums() {
    memset(units, 0, sizeof(double) * (size_t)H);
    memset(S1, 0, sizeof(double) * (size_t)P * (size_t)H);
    memset(S2, 0, sizeof(double) * (size_t)P * (size_t)H);
    memset(Z0set, 0, (size_t)P * (size_t)H);
  }
  void add_unit(int32_t j, int32_t h, double z) {
    const size_t at = (size_t)j * (size_t)H + (size_t)h;
    add_about_shift(S1[at], S2[at], Z0[at], Z0set[at], z);
  }

  void *alloc(size_t bytes) {
    void *p = host_pool_alloc(pool, bytes ? bytes : 8, 0x3006);
    if (!p) {
      host_report_no_memory((int64_t)bytes);
      ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
      return nullptr;
    }
    memset(p, 0, bytes ? bytes : 8);
    return p;
  }
  double *doubles(size_t n) { return static_cast<double *>(alloc(sizeof(double) * n)); }
};

// The level arrays of a DOMAIN level, made on first use (group pool).
bool level_arrays(ProcContext *ctx, DomainLevel *level, int32_t V, int32_t P) {
  if (level->pctl) return true;
  auto take = [&](size_t bytes) -> void * {
    void *p = host_pool_alloc(ctx->group_pool, bytes ? bytes : 8, 0x3006);
    if (!p) {
      host_report_no_memory((int64_t)bytes);
      ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
      return nullptr;
    }
    memset(p, 0, bytes ? bytes : 8);
    return p;
  };
  auto *a = static_cast<PctlArrays *>(take(sizeof(PctlArrays)));
  if (!a) return false;
  double ***arrays[] = {&a->pctl_estimate, &a->pctl_stderr, &a->pctl_lower, &a->pctl_upper,
                        &a->pctl_cdf,      &a->pctl_cdf_aux, &a->pctl_cdf_var};
  for (double ***arr : arrays) {
    if (!(*arr = static_cast<double **>(take(sizeof(double *) * (size_t)V)))) return false;
    for (int32_t k = 0; k < V; ++k)
      if (!((*arr)[k] = static_cast<double *>(take(sizeof(double) * (size_t)P)))) return false;
  }
  level->pctl = a;
  return true;
}

// Sorts the first `rows` rows of *file by the keys with the host sort; the
// sorted file takes its place.  False (after the host's message) leaves the
// file as it was.
bool sort_file(Work &w, UtilityFile **file, int64_t row_length, int64_t rows, const SortKeySpec *keys,
               int32_t key_count) {
  if (sort_utility_file(file, row_length, rows, keys, key_count) == 0) return true;
  w.ctx->rc = int_max(w.ctx->rc, RC_HOST_ERROR);
  return false;
}

// Sorts the store file on continuous variable k.
bool sort_store(Work &w, int32_t k) {
  SortKeySpec key;
  memset(&key, 0, sizeof key);
  key.offset = (uint32_t)(8 * (w.s->continuous_vars.first_column + k));
  key.length = 8;
  key.kind = 1;
  key.ascending = 1;
  return sort_file(w, &w.s->store_file, w.s->row_bytes, w.s->rows_used, &key, 1);
}

// The row's level of the level's DOMAIN request: 1 in the level, 0 in
// another level, -1 in none.
int32_t in_level(const Work &w, const double *row) {
  if (!w.level) return 1;
  const int32_t d = w.level->domain_index;
  const int32_t L = w.ctx->domain_level_counts[d];
  const double x = row[w.s->domain_vars[d].first_column];
  const int32_t k = x >= 0 && x < L ? (int32_t)x : -1;
  if (k < 0) return -1;
  return k == w.level->level_index ? 1 : 0;
}

double row_weight(const InMemoryStore *s, const double *row) {
  return s->adjusted_weights_stored ? row[s->adjusted_weight_column] : row[0] * row[1];
}

bool read_row(Work &w, double *row) {
  InMemoryStore *s = w.s;
  memset(row, 0, (size_t)s->row_bytes);
  host_utilfile_read(s->store_file, row, s->row_bytes);
  map_store_row(s, row);
  return true;
}

bool rewind(Work &w) {
  int32_t st = host_utilfile_seek(w.s->store_file, 0);
  if (st < 0) {
    host_report_status(nullptr, st);
    w.ctx->rc = int_max(w.ctx->rc, RC_HOST_ERROR);
    return false;
  }
  return true;
}

// The work arrays, once per call (reused for every variable and level);
// without `values` those of a target's values and running weights are left
// to the caller.
bool prepare(Work &w, bool values = true) {
  if (w.prepared) return true;
  const int32_t n_rows = w.s->rows_used;
  if (values) {
    w.values = w.doubles((size_t)(n_rows > 0 ? n_rows : 1));
    w.cumw = w.doubles((size_t)(n_rows > 0 ? n_rows : 1));
  }
  w.units = w.doubles((size_t)w.H);
  w.seen = w.clusters ? static_cast<uint8_t *>(w.alloc((size_t)w.U)) : nullptr;
  w.S1 = w.doubles((size_t)w.P * (size_t)w.H);
  w.S2 = w.doubles((size_t)w.P * (size_t)w.H);
  w.Z0 = w.doubles((size_t)w.P * (size_t)w.H);
  w.Z0set = static_cast<uint8_t *>(w.alloc((size_t)w.P * (size_t)w.H));
  w.Zu = w.clusters ? w.doubles((size_t)w.P * (size_t)w.U) : nullptr;
  w.A = w.ps_lin ? w.doubles((size_t)w.P * (size_t)w.PS) : nullptr;
  w.B = w.ps_lin ? w.doubles((size_t)w.P * (size_t)w.PS) : nullptr;
  w.T = w.ps_lin ? w.doubles((size_t)w.P) : nullptr;
  w.prepared = (!values || (w.values && w.cumw)) && w.units && w.S1 && w.S2 && w.Z0 && w.Z0set && (!w.clusters || (w.seen && w.Zu)) &&
               (!w.ps_lin || (w.A && w.B && w.T));
  return w.prepared;
}

// The array searches compare relatively (cumulative weights and values
// alike): two units in the last place, whatever the size of the values or of
// the sum of weights.  (value_fuzz, the engine columns' tolerance, is an
// amount in the values' units: taken as a share it would make values within
// 1e-7 of each other ties at 1e9.)
constexpr double kArrayFuzz = QUANT_FUZZ_REL;

// The estimates and distribution values of variable k from the target's m
// values (w.sorted, w.cumw; weights W); whether the Taylor variance follows.
// Touches nothing but the target's arrays (the DOMAIN levels take it on the
// host's threads).
bool level_estimates(Work &w, PctlArrays &a, int32_t k, int32_t m, double W) {
  const QuantileState &q = w.ctx->quantile;
  if (m == 0 || !(W > 0)) return false;
  const RunningWeights cumw = w.running ? *w.running : RunningWeights{w.cumw};
  for (double *o : {a.pctl_estimate[k], a.pctl_cdf[k], a.pctl_stderr[k], a.pctl_lower[k], a.pctl_upper[k],
                    a.pctl_cdf_var[k]})
    for (int32_t j = 0; j < w.P; ++j) o[j] = 0;
  for (int32_t j = 0; j < w.P; ++j) {
    const double yp = orv_quant::quantile_at_fraction(m, w.sorted, cumw, q.pctl_fractions[j], W, kArrayFuzz);
    a.pctl_estimate[k][j] = yp;
    a.pctl_cdf[k][j] = special(yp) ? missing_std() : orv_quant::cdf_at_value(m, w.sorted, cumw, yp, W, kArrayFuzz);
  }
  return w.ctx->var_method == VARMETHOD_TAYLOR;
}

// Stratum h's terms of the variance of F(Yp), from the sums of its n units'
// values about its shift (s1(j) and s2(j), of the sums and of the squares).
template <class S1, class S2>
void add_stratum_terms(const Work &w, PctlArrays &a, int32_t k, int32_t h, double n, S1 s1_of, S2 s2_of) {
  ProcContext *ctx = w.ctx;
  const DodaVector *fv = w.strata && ctx->stratum_stats && h < ctx->stratum_count
                             ? &ctx->stratum_stats[(size_t)h * (size_t)ctx->column_count + (size_t)k]
                             : &ctx->column_stats[k];
  const double f = special(fv->slot[DODA_FRACTION]) ? 0 : fv->slot[DODA_FRACTION];
  for (int32_t j = 0; j < w.P; ++j) {
    const double s1 = s1_of(j), s2 = s2_of(j);
    a.pctl_cdf_var[k][j] += (1 - f) * n / (n - 1) * (s2 - s1 * s1 / n);
  }
}

// The variance of F(Yp) from the strata's sums of their units' values.
void stratum_variances(Work &w, PctlArrays &a, int32_t k) {
  for (int32_t h = 0; h < w.H; ++h) {
    const double n = w.units[h];
    if (n <= 1) continue;
    add_stratum_terms(
        w, a, k, h, n, [&](int32_t j) { return w.S1[(size_t)j * (size_t)w.H + (size_t)h]; },
        [&](int32_t j) { return w.S2[(size_t)j * (size_t)w.H + (size_t)h]; });
  }
}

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
  std::vector<double> S1, S2, Z0;
  std::vector<uint8_t> Z0set;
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
      const size_t n = S1.size() + (size_t)P;
      S1.resize(n, 0.0);
      S2.resize(n, 0.0);
      Z0.resize(n, 0.0);
      Z0set.resize(n, zero_shift ? 1 : 0);
    }
    return (size_t)s * (size_t)P;
  }
  // Work::add_unit's sums of the stratum at `at`, fraction j.
  void add(size_t at, int32_t j, double z) {
    const size_t x = at + (size_t)j;
    add_about_shift(S1[x], S2[x], Z0[x], Z0set[x], z);
  }
  void clear() {
    for (int32_t h : strata) slot[(size_t)h] = -1;
    strata.clear();
    S1.clear();
    S2.clear();
    Z0.clear();
    Z0set.clear();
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
      add_stratum_terms(
          w, a, k, h, n, [&](int32_t j) { return S1[at + (size_t)j]; }, [&](int32_t j) { return S2[at + (size_t)j]; });
    }
    clear();
  }
};

// With clusters, the PSUs that are units of their strata (those with a row
// of the variable, in a stratum of the design), each stratum's in PSU order.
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

// The variance of F(Yp) of variable k in a level, with clusters, from the
// sums of the PSUs that hold its rows (`psus`, in any order; sums[at + j]),
// as Work's sums of every PSU of every stratum in PSU order give it (a PSU
// without rows of the level adds the value 0): each stratum with rows of the
// level is read whole where its first PSU holds some, else (its shift 0)
// through those PSUs alone.
void psu_variances(const Work &w, PctlArrays &a, int32_t k, const StrataPsus &sp, std::vector<LevelPsu> &psus,
                   const double *sums, StrataSums &ss) {
  ss.size(w.H, w.P);
  size_t kept = 0;
  for (const LevelPsu &p : psus)
    if (sp.stratum[(size_t)p.u] >= 0) psus[kept++] = p;
  psus.resize(kept);
  std::sort(psus.begin(), psus.end(), [&](const LevelPsu &x, const LevelPsu &y) {
    const int32_t hx = sp.stratum[(size_t)x.u], hy = sp.stratum[(size_t)y.u];
    return hx != hy ? hx < hy : x.u < y.u;
  });
  for (size_t i = 0; i < psus.size();) {
    const int32_t h = sp.stratum[(size_t)psus[i].u];
    size_t e = i;
    while (e < psus.size() && sp.stratum[(size_t)psus[e].u] == h) ++e;
    const int32_t *all = sp.psus.data() + sp.start[(size_t)h], *all_end = sp.psus.data() + sp.start[(size_t)h + 1];
    if (psus[i].u == *all) {
      const size_t at = ss.touch(h, false);
      for (size_t x = i; all < all_end; ++all) {
        const double *z = x < e && psus[x].u == *all ? sums + psus[x++].at : nullptr;
        for (int32_t j = 0; j < w.P; ++j) ss.add(at, j, z ? z[j] : 0.0);
      }
    } else {
      const size_t at = ss.touch(h, true);
      for (size_t x = i; x < e; ++x)
        for (int32_t j = 0; j < w.P; ++j) ss.add(at, j, sums[psus[x].at + (size_t)j]);
    }
    i = e;
  }
  ss.finish(w, a, k, [&](int32_t h) { return sp.count(h); });
}

// What a level's pass keeps on its thread from level to level: the touched
// strata's sums, and with clusters the sums of the level's PSUs.
struct LevelScratch {
  StrataSums strata;
  std::vector<int32_t> psu_slot;  // per PSU its place among the level's, -1: none
  std::vector<LevelPsu> psus;
  std::vector<double> sums;
};

// Woodruff's standard errors and limits of variable k in the target.
void woodruff(Work &w, PctlArrays &a, int32_t k, int32_t m, double W, double sq_weights) {
  ProcContext *ctx = w.ctx;
  const QuantileState &q = ctx->quantile;
  const double alpha = ctx->alpha, vf = kArrayFuzz;
  const DodaVector *v = w.level ? w.level->stats[k] : &ctx->column_stats[k];
  const double df = v->slot[DODA_DF];
  if (v->slot[DODA_NOBS] == 0 || special(df)) return;
  const RunningWeights cumw = w.running ? *w.running : RunningWeights{w.cumw};
  double t = 0;
  noncentral_t_quantile(1 - alpha / 2, df, 0, &t);
  for (int32_t j = 0; j < w.P; ++j) {
    double &yp = a.pctl_estimate[k][j];
    if (!special(yp) && quant_near(yp, 0, vf)) yp = 0;
    double &var = a.pctl_cdf_var[k][j];
    if (special(var)) continue;
    if (var < 0) {
      a.pctl_stderr[k][j] = a.pctl_lower[k][j] = a.pctl_upper[k][j] = missing_std();
      continue;
    }
    if (var <= quantile_variance_floor(sq_weights, W)) var = 0;
    const double seF = sqrt(var), F = a.pctl_cdf[k][j];
    const double lo = t_confidence_limit(alpha / 2, df, F, seF);
    const double hi = t_confidence_limit(1 - alpha / 2, df, F, seF);
    if (special(lo) || lo < 0 || special(hi) || hi > 1) {
      a.pctl_stderr[k][j] = a.pctl_lower[k][j] = a.pctl_upper[k][j] = missing_std();
      continue;
    }
    const double qlo = orv_quant::quantile_at_fraction(m, w.sorted, cumw, lo, W, vf);
    const double qhi = orv_quant::quantile_at_fraction(m, w.sorted, cumw, hi, W, vf);
    double half = 0.5 * (qhi - qlo);
    if (quant_near(half, 0, vf)) half = 0;
    set_woodruff_limits(&a, k, j, half, t, qlo, qhi, q.symmetric_limits);
  }
}

// Variables k0 .. k1 - 1 of the target (the whole sample or w.level); with
// `sort` the store file is sorted on each variable first, else it is
// sorted on variable k0 already.
void run(Work &w, int32_t k0, int32_t k1, bool sort) {
  ProcContext *ctx = w.ctx;
  InMemoryStore *s = w.s;
  QuantileState &q = ctx->quantile;
  PctlArrays &a = w.level ? *w.level->pctl : q.arrays;
  const int32_t n_rows = s->rows_used;
  if (!prepare(w)) return;
  double *values = w.values, *cumw = w.cumw, *units = w.units, *Zu = w.Zu, *A = w.A, *B = w.B, *T = w.T;
  w.sorted = SortedValues{values};
  uint8_t *seen = w.seen;
  double *row = s->row;
  const InMemoryWork *iw = w.level ? w.level->inmem : ctx->full_sample_work;
  for (int32_t k = k0; k < k1; ++k) {
    double *outs[] = {a.pctl_estimate[k], a.pctl_cdf[k], a.pctl_stderr[k], a.pctl_lower[k], a.pctl_upper[k], a.pctl_cdf_var[k]};
    for (double *o : outs)
      for (int32_t j = 0; j < w.P; ++j) o[j] = missing_std();
    if (sort && !sort_store(w, k) && ctx->rc > RC_HOST_ERROR) return;
    if (!rewind(w)) return;
    const int32_t col = s->continuous_vars.first_column + k;
    int32_t m = 0;
    double W = 0, sq_weights = 0;
    for (int32_t r = 0; r < n_rows; ++r) {
      read_row(w, row);
      const double wt = row_weight(s, row), x = row[col];
      if (special(wt) || wt <= 0 || special(x) || in_level(w, row) != 1) continue;
      W += wt;
      sq_weights += wt * wt;
      cumw[m] = m > 0 ? cumw[m - 1] + wt : wt;
      values[m] = x;
      if (s->debug) {
        host_log_printf("after sorting, the %d obs for iY=%d, x(%d)=%g", m, k, r, x);
        host_log_printf("sumwgt=%g, wgt=%g, cumF=%g", W, wt, cumw[m]);
      }
      ++m;
    }
    q.weight_fuzz[k] = quantile_weight_fuzz(W);
    if (!level_estimates(w, a, k, m, W)) continue;
    const double vf = kArrayFuzz;
    auto below = [&](int32_t j, double x) {
      const double yp = a.pctl_estimate[k][j];
      return quant_near(yp, x, vf) || yp > x ? 1.0 : 0.0;
    };
    auto usable = [&](int32_t j) { return !special(a.pctl_estimate[k][j]) && !special(a.pctl_cdf[k][j]); };
    // The post-stratum sums of the post-stratified linearization.
    double Wt = W;
    bool variance = true;
    if (w.ps_lin) {
      Wt = iw && iw->cont_sumwgt ? iw->cont_sumwgt[k] : missing_std();
      if (special(Wt) || Wt <= 0) variance = false;
      for (int32_t g = 0; variance && g < w.PS; ++g)
        if (!iw->ps_sumwgt || special(iw->ps_sumwgt[(size_t)k * (size_t)w.PS + (size_t)g])) variance = false;
      if (!variance) continue;
      memset(A, 0, sizeof(double) * (size_t)w.P * (size_t)w.PS);
      memset(B, 0, sizeof(double) * (size_t)w.P * (size_t)w.PS);
      memset(T, 0, sizeof(double) * (size_t)w.P);
      if (!rewind(w)) return;
      for (int32_t r = 0; r < n_rows; ++r) {
        read_row(w, row);
        const double wt = row_weight(s, row), x = row[col];
        if (special(wt) || wt <= 0 || special(x) || in_level(w, row) != 1) continue;
        const int32_t g = (int32_t)row[s->poststrata_vars.first_column];
        if (g < 0 || g >= w.PS) continue;
        for (int32_t j = 0; j < w.P; ++j) {
          if (!usable(j)) continue;
          const double d = below(j, x) - a.pctl_cdf[k][j];
          A[(size_t)j * (size_t)w.PS + (size_t)g] += wt * d;
          B[(size_t)j * (size_t)w.PS + (size_t)g] += wt;
          T[j] += wt * d;
        }
      }
      for (int32_t j = 0; j < w.P; ++j) {
        T[j] /= W;
        for (int32_t g = 0; g < w.PS; ++g) {
          const double gq = iw->ps_sumwgt[(size_t)k * (size_t)w.PS + (size_t)g];
          if (gq > 0) {
            A[(size_t)j * (size_t)w.PS + (size_t)g] /= gq;
            B[(size_t)j * (size_t)w.PS + (size_t)g] /= gq;
          }
        }
      }
    }
    // The linearized values of F(Yp), summed per PSU or per stratum.
    w.clear_unit_sums();
    if (seen) memset(seen, 0, (size_t)w.U);
    if (Zu) memset(Zu, 0, sizeof(double) * (size_t)w.P * (size_t)w.U);
    if (!rewind(w)) return;
    const bool keep_missing = s->nomcar && s->continuous_missing && s->continuous_missing[k];
    for (int32_t r = 0; r < n_rows; ++r) {
      read_row(w, row);
      double wt = row_weight(s, row);
      if (special(wt) || wt <= 0) continue;
      const double x = row[col];
      double present = 1;
      if (special(x)) {
        if (!keep_missing) continue;
        present = 0;
        if (!w.ps_lin) wt = 0;
      }
      const int32_t h = w.strata ? (int32_t)row[s->strata_vars.first_column] : 0;
      const int32_t u = w.clusters ? (int32_t)row[s->cluster_vars.first_column] : -1;
      if (h < 0 || h >= w.H || (w.clusters && (u < 0 || u >= w.U))) continue;
      if (w.level && present == 1) {
        const int32_t in = in_level(w, row);
        if (in < 0) continue;
        present = in;
        if (!w.ps_lin) wt *= present;
      }
      if (w.clusters)
        seen[u] = 1;
      else
        units[h] += 1;
      const int32_t g = w.ps_lin ? (int32_t)row[s->poststrata_vars.first_column] : -1;
      const bool no_poststratum = w.ps_lin && (g < 0 || g >= w.PS);
      // Every unit counted has a value (0 where it carries none).
      for (int32_t j = 0; j < w.P; ++j) {
        double z = 0;
        if (!usable(j) || no_poststratum) {
          z = 0;
        } else if (w.ps_lin) {
          const double aa = A[(size_t)j * (size_t)w.PS + (size_t)g];
          const double bb = w.level ? (present - B[(size_t)j * (size_t)w.PS + (size_t)g]) * T[j] : 0;
          z = present == 1 ? wt * (below(j, x) - a.pctl_cdf[k][j] - aa - bb) / Wt : -wt * (aa + bb) / Wt;
        } else if (present == 1) {
          z = wt * (below(j, x) - a.pctl_cdf[k][j]) / W;
        }
        if (w.clusters)
          Zu[(size_t)j * (size_t)w.U + (size_t)u] += z;
        else
          w.add_unit(j, h, z);
      }
    }
    if (w.clusters)
      for (int32_t u = 0; u < w.U; ++u) {
        const int32_t h = !w.strata ? 0 : s->cluster_stratum ? s->cluster_stratum[u] : -1;
        if (h < 0 || h >= w.H) continue;
        if (!seen[u]) continue;  // no unit (its sums are 0)
        units[h] += 1;
        for (int32_t j = 0; j < w.P; ++j) w.add_unit(j, h, Zu[(size_t)j * (size_t)w.U + (size_t)u]);
      }
    stratum_variances(w, a, k);
    woodruff(w, a, k, m, W, sq_weights);
  }
}

// ---------------------------------------------------------------------------
// The levels of a DOMAIN request: the rows of the variable that have a level
// are read from the store once, sorted once and then taken level by level.
// In memory (within MEMSIZE) each level's rows are in a list of their own,
// so that a level costs its own rows and its units rather than every row of
// the group; past it they are in a utility file ordered by the host sort,
// then in a block of that file for each level.  The variance visits, of
// every stratum, only the rows whose linearized value is not 0 (those of the
// level) but for a stratum whose first row (in the order of the values) lies
// in the level: that row's value is the shift of the sums of the stratum's
// units, which every other row then moves, so such a stratum is visited in
// full, as a pass over the sorted store does.  Likewise with clusters for a
// stratum whose first PSU holds rows of the level; the other strata add
// nothing, and are passed over.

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
  // Without clusters, per stratum: its units (rows), and the level of its
  // first row (-1: none, or a row without a value under NOMCAR, which comes
  // first and has the linearized value 0).  With clusters, per PSU: whether
  // it has a row.
  std::vector<double> units;
  std::vector<int32_t> first_level;
  std::vector<uint8_t> seen;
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
  std::vector<LargeVector<double>> cumw;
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

// The memory the rows of the levels need in memory: the rows, two lists of
// their numbers and the levels' running weights (every level's at once, as
// the levels' passes run together; 8 bytes a row, of the 16 kept here for
// a level's values and running weights when the levels ran one by one; the
// sort's range of each row, 2 bytes, takes from the rest).
int64_t level_rows_bytes(int64_t rows) { return rows * (int64_t)(sizeof(LevelRow) + 8 + 16); }

bool host_failed(Work &w, int32_t st) {
  if (st >= 0) return false;
  host_report_status(nullptr, st);
  w.ctx->rc = int_max(w.ctx->rc, RC_HOST_ERROR);
  return true;
}

// Per level the strata whose first row lies in it, from first_level.
void index_first_levels(LevelRows &lr) {
  const size_t L = (size_t)lr.levels;
  lr.first_start.assign(L + 1, 0);
  for (int32_t f : lr.first_level)
    if (f >= 0 && (size_t)f < L) ++lr.first_start[(size_t)f + 1];
  for (size_t l = 0; l < L; ++l) lr.first_start[l + 1] += lr.first_start[l];
  lr.first_strata.resize((size_t)lr.first_start[L]);
  std::vector<int64_t> next(lr.first_start.begin(), lr.first_start.end() - 1);
  for (size_t h = 0; h < lr.first_level.size(); ++h) {
    const int32_t f = lr.first_level[h];
    if (f >= 0 && (size_t)f < L) lr.first_strata[(size_t)next[(size_t)f]++] = (int32_t)h;
  }
}

// Calls f(row) for every row in the file, in order; false after a failed read.
template <class F>
bool each_filed_row(Work &w, LevelRows &lr, F f) {
  if (host_failed(w, host_utilfile_seek(lr.file, 0))) return false;
  lr.block.resize(4096);
  for (int64_t done = 0; done < lr.count;) {
    const int64_t k = std::min<int64_t>(lr.count - done, (int64_t)lr.block.size());
    if (host_failed(w, host_utilfile_read(lr.file, lr.block.data(), k * (int64_t)sizeof(LevelRow)))) return false;
    for (int64_t i = 0; i < k; ++i) f(lr.block[(size_t)i]);
    done += k;
  }
  return true;
}

// Sorts the rows written to lr.file with the host sort; false after its message.
bool sort_filed_rows(Work &w, LevelRows &lr) {
  SortKeySpec keys[4];
  memset(keys, 0, sizeof keys);
  const uint32_t offsets[4] = {offsetof(LevelRow, value), offsetof(LevelRow, weight), offsetof(LevelRow, unit),
                               offsetof(LevelRow, level)};
  for (int i = 0; i < 4; ++i) {
    keys[i].offset = offsets[i];
    keys[i].length = i < 2 ? 8 : 4;
    keys[i].kind = i < 2 ? 1 : 2;
    keys[i].ascending = 1;
  }
  return sort_file(w, &lr.file, (int64_t)sizeof(LevelRow), lr.count, keys, 4);
}

// Where each part's rows of a group (a level, or a stratum) go in the
// groups' list: the groups one after another, a group's rows part after
// part (at[p][g]), and where each group starts (start, groups + 1 of them).
void lay_out_parts(int64_t parts, int32_t groups, const std::vector<std::vector<int64_t>> &per_part,
                   std::vector<std::vector<int64_t>> &at, std::vector<int64_t> &start) {
  start.assign((size_t)groups + 1, 0);
  for (int64_t p = 0; p < parts; ++p) at[(size_t)p].assign((size_t)groups, 0);
  for (int32_t g = 0; g < groups; ++g) {
    int64_t next = start[(size_t)g];
    for (int64_t p = 0; p < parts; ++p) {
      at[(size_t)p][(size_t)g] = next;
      next += per_part[(size_t)p][(size_t)g];
    }
    start[(size_t)g + 1] = next;
  }
}

// What the sorted rows in memory tell of the levels and units, on the host's
// threads: every level's rows (level_rows), the PSUs with a row (seen), per
// stratum its rows (unit_rows) and the level of its first row (first_level,
// where the stratum has no row without a value), and the lists of the rows'
// numbers level by level and (without clusters) stratum by stratum, in row
// order.  Parts of the rows are counted each on its own and the counts added
// in order.
bool count_sorted_rows(Work &w, LevelRows &out, const std::vector<double> &missing_units,
                       std::vector<int64_t> &unit_rows) {
  const int64_t n = out.count;
  const int32_t L = out.levels, H = w.clusters ? 0 : w.H;
  const size_t groups = (size_t)L + (size_t)H + (w.clusters ? (size_t)w.U : 0);
  // Parts: enough for the threads, few enough that their counts stay small.
  const int64_t parts = std::max<int64_t>(1, std::min<int64_t>({64, n / (int64_t)kShareRows, (int64_t)(((size_t)1 << 24) / std::max<size_t>(groups, 1))}));
  auto part_lo = [&](int64_t p) { return p * n / parts; };
  const LevelRow *rows = out.rows.data();
  // Per part: rows per level, rows per stratum, its first row per stratum, its PSUs.
  std::vector<std::vector<int64_t>> per_level((size_t)parts), per_unit((size_t)parts);
  std::vector<std::vector<int64_t>> first_row((size_t)parts);
  std::vector<std::vector<uint8_t>> seen((size_t)parts);
  run_host_ranges(parts, 1, [&](int64_t b, int64_t e) {
    for (int64_t p = b; p < e; ++p) {
      std::vector<int64_t> &lv = per_level[(size_t)p], &un = per_unit[(size_t)p], &fr = first_row[(size_t)p];
      lv.assign((size_t)L, 0);
      un.assign((size_t)H, 0);
      fr.assign((size_t)H, -1);
      if (w.clusters) seen[(size_t)p].assign((size_t)w.U, 0);
      for (int64_t i = part_lo(p); i < part_lo(p + 1); ++i) {
        const LevelRow &r = rows[i];
        ++lv[(size_t)r.level];
        if (r.unit < 0) continue;
        if (w.clusters) {
          seen[(size_t)p][(size_t)r.unit] = 1;
        } else {
          if (un[(size_t)r.unit]++ == 0) fr[(size_t)r.unit] = i;
        }
      }
    }
  });
  // Where each part's rows of a group (a level, or a stratum) go in its
  // list: the groups one after another, a group's rows part after part.
  std::vector<std::vector<int64_t>> level_at((size_t)parts), unit_at((size_t)parts);
  lay_out_parts(parts, L, per_level, level_at, out.level_start);
  lay_out_parts(parts, H, per_unit, unit_at, out.unit_start);
  for (int32_t l = 0; l < L; ++l) out.level_rows[(size_t)l] = out.level_start[(size_t)l + 1] - out.level_start[(size_t)l];
  for (int32_t h = 0; h < H; ++h) {
    unit_rows[(size_t)h] = out.unit_start[(size_t)h + 1] - out.unit_start[(size_t)h];
    // The level of the stratum's first row: in the first part that has one.
    for (int64_t p = 0; p < parts && out.first_level[(size_t)h] < 0 && missing_units[(size_t)h] == 0; ++p)
      if (first_row[(size_t)p][(size_t)h] >= 0) out.first_level[(size_t)h] = rows[first_row[(size_t)p][(size_t)h]].level;
  }
  for (int64_t p = 0; p < parts && w.clusters; ++p)
    for (int32_t u = 0; u < w.U; ++u) out.seen[(size_t)u] |= seen[(size_t)p][(size_t)u];
  // Every place in the lists is written below (left unset until then).
  out.by_level.clear();
  out.by_level.resize((size_t)out.level_start[(size_t)L]);
  out.by_unit.clear();
  out.by_unit.resize((size_t)out.unit_start[(size_t)H]);
  run_host_ranges(parts, 1, [&](int64_t b, int64_t e) {
    for (int64_t p = b; p < e; ++p) {
      std::vector<int64_t> &la = level_at[(size_t)p], &ua = unit_at[(size_t)p];
      for (int64_t i = part_lo(p); i < part_lo(p + 1); ++i) {
        const LevelRow &r = rows[i];
        out.by_level[(size_t)la[(size_t)r.level]++] = (int32_t)i;
        if (!w.clusters && r.unit >= 0) out.by_unit[(size_t)ua[(size_t)r.unit]++] = (int32_t)i;
      }
    }
  });
  return true;
}

// Room for up to `rows` rows of L levels: in memory, or (`in_memory` false)
// a utility file open for writing.  False after the host's message.
bool begin_level_rows(Work &w, int32_t L, int64_t rows, bool in_memory, LevelRows &out) {
  out.levels = L;
  out.count = 0;
  out.close();
  out.pages = nullptr;
  if (in_memory) {
    // Room for every row, not touched before it is written.
    if (out.rows.size() < (size_t)rows) {
      LargeVector<LevelRow>().swap(out.rows);
      out.rows.resize((size_t)std::max<int64_t>(rows, 1));
    }
    return true;
  }
  UtilityFileAttrs attrs;
  memset(&attrs, 0, sizeof attrs);
  if (host_failed(w, host_utilfile_create(&out.file, &attrs))) return false;
  return !host_failed(w, host_utilfile_seek(out.file, UTILFILE_SEEK_START_WRITE));
}

bool sort_and_count_level_rows(Work &w, bool in_memory, std::vector<double> &missing_units, LevelRows &out);

// One pass over the store for variable k and DOMAIN request d: the rows with
// a value and a level, in memory or (`in_memory` false) in a utility file,
// sorted, and what the units of the levels have in common.
bool read_level_rows(Work &w, int32_t k, int32_t d, bool in_memory, LevelRows &out) {
  ProcContext *ctx = w.ctx;
  InMemoryStore *s = w.s;
  const int32_t L = ctx->domain_level_counts[d];
  const int32_t col = s->continuous_vars.first_column + k, dcol = s->domain_vars[d].first_column;
  const bool keep_missing = s->nomcar && s->continuous_missing && s->continuous_missing[k];
  if (!begin_level_rows(w, L, s->rows_used, in_memory, out)) return false;
  std::vector<double> missing_units;  // without clusters: per stratum, rows without a value
  if (w.clusters)
    out.seen.assign((size_t)w.U, 0);
  else
    missing_units.assign((size_t)w.H, 0);
  if (!rewind(w)) return false;
  // The store's rows are read a block at a time; every share of a block is
  // mapped and sorted out on a host thread (its rows with a value and a
  // level packed at its start), then the shares are taken in order.
  const int32_t columns = s->row_columns;
  constexpr int32_t kBlockRows = 1 << 18, kShare = 1 << 12;
  struct Share {
    int32_t taken = 0;
    int32_t no_unit = -1;         // the share's first row that lies in no unit of the design
    std::vector<int32_t> missing;  // the units of its rows without a value (NOMCAR)
  };
  LargeVector<double> &block = out.store_block;
  LargeVector<LevelRow> &made = out.made;
  block.resize((size_t)columns * (size_t)kBlockRows, 0.0);
  made.resize((size_t)kBlockRows, LevelRow{});
  std::vector<Share> shares((size_t)(kBlockRows / kShare));
  std::vector<int64_t> share_at(shares.size());
  for (int32_t first = 0; first < s->rows_used; first += kBlockRows) {
    const int32_t in_block = std::min<int32_t>(kBlockRows, s->rows_used - first);
    if (host_failed(w, host_utilfile_read(s->store_file, block.data(), (int64_t)in_block * s->row_bytes))) return false;
    const int32_t block_shares = (in_block + kShare - 1) / kShare;
    run_host_ranges(block_shares, 1, [&](int64_t b, int64_t e) {
      for (int64_t t = b; t < e; ++t) {
        Share &sh = shares[(size_t)t];
        sh.taken = 0;
        sh.no_unit = -1;
        sh.missing.clear();
        LevelRow *to = &made[(size_t)t * kShare];
        const int32_t i0 = (int32_t)t * kShare, i1 = std::min(in_block, i0 + kShare);
        for (int32_t i = i0; i < i1 && sh.no_unit < 0; ++i) {
          double *row = &block[(size_t)i * (size_t)columns];
          map_store_row(s, row);
          const double wt = row_weight(s, row), x = row[col];
          if (special(wt) || wt <= 0) continue;
          const int32_t h = w.strata ? (int32_t)row[s->strata_vars.first_column] : 0;
          const int32_t u = w.clusters ? (int32_t)row[s->cluster_vars.first_column] : -1;
          const bool has_unit = h >= 0 && h < w.H && (!w.clusters || (u >= 0 && u < w.U));
          // A row with a weight that no stratum and PSU of the design holds
          // would be left out: the group ends.
          if (!has_unit || (w.clusters && (!w.strata ? 0 : s->cluster_stratum ? s->cluster_stratum[u] : -1) != h)) {
            sh.no_unit = i;
            break;
          }
          const int32_t unit = w.clusters ? u : h;
          if (special(x)) {
            // A row without a value counts as a unit of its stratum or PSU
            // in every level (its linearized value is 0), whatever its level.
            if (keep_missing) sh.missing.push_back(unit);
            continue;
          }
          const double v = row[dcol];
          const int32_t level = v >= 0 && v < L ? (int32_t)v : -1;
          if (level >= 0) to[sh.taken++] = LevelRow{x, wt, unit, level};
        }
      }
    });
    for (int32_t t = 0; t < block_shares; ++t) {
      const Share &sh = shares[(size_t)t];
      if (sh.no_unit >= 0) {
        host_issue_message(836, 2374, first + sh.no_unit + 1);
        ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
        return false;
      }
      for (int32_t u : sh.missing) {
        if (w.clusters)
          out.seen[(size_t)u] = 1;
        else
          missing_units[(size_t)u] += 1;
      }
      const LevelRow *from = &made[(size_t)t * kShare];
      share_at[(size_t)t] = out.count;
      if (!in_memory && sh.taken > 0 &&
          host_failed(w, host_utilfile_write(out.file, from, (int64_t)sizeof(LevelRow) * sh.taken)))
        return false;
      out.count += sh.taken;
    }
    // In memory the shares' rows go to their places on the threads.
    if (in_memory)
      run_host_ranges(block_shares, 1, [&](int64_t b, int64_t e) {
        for (int64_t t = b; t < e; ++t)
          memcpy(out.rows.data() + share_at[(size_t)t], &made[(size_t)t * kShare],
                 sizeof(LevelRow) * (size_t)shares[(size_t)t].taken);
      });
  }
  return sort_and_count_level_rows(w, in_memory, missing_units, out);
}

// A row of the levels' blocks: its block's level (big-endian, so that the
// host sort's bytes order the blocks by level) and the row.
struct BlockRow {
  uint32_t block;
  uint32_t unused;
  LevelRow row;
};
static_assert(sizeof(BlockRow) == 32);

// The sorted rows of lr.file put in blocks of a file that takes its place,
// one a level, each block's rows in the order of the sorted file: every row
// in its level's block and (without clusters) every row of a stratum whose
// first row lies in another level in that level's block too, so that a
// level's pass reads its own block alone (each row twice at most in all).
// The rows are put as the sorted file is read (a stratum's first level is
// known from its first row on); the calls return false after the host's
// message.
class LevelBlocks {
 public:
  LevelBlocks(Work &w, LevelRows &lr) : w_(w), lr_(lr) {}
  ~LevelBlocks() {
    if (blocks_) host_utilfile_close(blocks_, 1);
  }
  bool open() {
    UtilityFileAttrs attrs;
    memset(&attrs, 0, sizeof attrs);
    if (host_failed(w_, host_utilfile_create(&blocks_, &attrs))) return false;
    if (host_failed(w_, host_utilfile_seek(blocks_, UTILFILE_SEEK_START_WRITE))) return false;
    lr_.block_start.assign((size_t)lr_.levels + 1, 0);
    out_.reserve(kBatch);
    return true;
  }
  // Row r of the sorted file, in order.
  void put(const LevelRow &r) {
    put(r.level, r);
    const int32_t first = !w_.clusters && r.unit >= 0 ? lr_.first_level[(size_t)r.unit] : -1;
    if (first >= 0 && first != r.level) put(first, r);
  }
  // The blocks sorted by level, in place of lr.file.
  bool finish() {
    flush();
    if (failed_) return false;
    const size_t L = (size_t)lr_.levels;
    for (size_t l = 0; l < L; ++l) lr_.block_start[l + 1] += lr_.block_start[l];
    // The host sort keeps the order of rows of one block.
    SortKeySpec key;
    memset(&key, 0, sizeof key);
    key.offset = 0;
    key.length = 4;
    key.kind = 2;
    key.ascending = 1;
    if (!sort_file(w_, &blocks_, (int64_t)sizeof(BlockRow), lr_.block_start[L], &key, 1)) return false;
    lr_.close();
    lr_.file = blocks_;
    blocks_ = nullptr;
    return true;
  }

 private:
  static constexpr size_t kBatch = 4096;
  void put(int32_t level, const LevelRow &r) {
    out_.push_back(BlockRow{__builtin_bswap32((uint32_t)level), 0, r});
    ++lr_.block_start[(size_t)level + 1];
    if (out_.size() == kBatch) flush();
  }
  void flush() {
    if (!failed_ && !out_.empty() &&
        host_failed(w_, host_utilfile_write(blocks_, out_.data(), (int64_t)(out_.size() * sizeof(BlockRow)))))
      failed_ = true;
    out_.clear();
  }
  Work &w_;
  LevelRows &lr_;
  UtilityFile *blocks_ = nullptr;
  std::vector<BlockRow> out_;
  bool failed_ = false;
};

// Calls f(row) for the rows of level l's block in order; false after a
// failed read.
template <class F>
bool each_block_row(Work &w, LevelRows &lr, int32_t l, F f) {
  const int64_t first = lr.block_start[(size_t)l], end = lr.block_start[(size_t)l + 1];
  if (first == end) return true;
  if (host_failed(w, host_utilfile_seek(lr.file, first * (int64_t)sizeof(BlockRow)))) return false;
  std::vector<BlockRow> in((size_t)std::min<int64_t>(end - first, 4096));
  for (int64_t done = first; done < end;) {
    const int64_t k = std::min<int64_t>(end - done, (int64_t)in.size());
    if (host_failed(w, host_utilfile_read(lr.file, in.data(), k * (int64_t)sizeof(BlockRow)))) return false;
    for (int64_t i = 0; i < k; ++i) f(in[(size_t)i].row);
    done += k;
  }
  return true;
}

// The rows of a request's levels sorted and what the units of the levels
// have in common (missing_units: without clusters, per stratum its rows
// without a value); false after a failed read or write.
bool sort_and_count_level_rows(Work &w, bool in_memory, std::vector<double> &missing_units, LevelRows &out) {
  std::vector<int64_t> unit_rows(w.clusters ? 0 : (size_t)w.H, 0);
  out.units.assign(w.clusters ? 0 : (size_t)w.H, 0);
  out.first_level.assign(w.clusters ? 0 : (size_t)w.H, -1);
  out.level_rows.assign((size_t)out.levels, 0);
  LevelBlocks blocks(w, out);
  if (in_memory) {
    sort_level_rows(out.rows.data(), (size_t)out.count);
    if (!count_sorted_rows(w, out, missing_units, unit_rows)) return false;
  } else {
    auto note = [&](const LevelRow &r) {
      ++out.level_rows[(size_t)r.level];
      if (r.unit >= 0) {
        if (w.clusters) {
          out.seen[(size_t)r.unit] = 1;
        } else if (unit_rows[(size_t)r.unit]++ == 0 && missing_units[(size_t)r.unit] == 0) {
          out.first_level[(size_t)r.unit] = r.level;
        }
      }
      blocks.put(r);
    };
    if (!sort_filed_rows(w, out) || !blocks.open() || !each_filed_row(w, out, note)) return false;
  }
  for (size_t h = 0; h < out.units.size(); ++h) out.units[h] = missing_units[h] + (double)unit_rows[h];
  index_first_levels(out);
  return in_memory || blocks.finish();
}

// Calls f(row) for the rows of level l in order (read from the column with
// scan_levels, *at then the row's position in it); false after a failed
// read.
template <class F>
bool each_level_row(Work &w, LevelRows &lr, int32_t l, F f, int64_t *at = nullptr) {
  if (lr.file)
    return each_block_row(w, lr, l, [&](const LevelRow &r) {
      if (r.level == l) f(r);
    });
  if (lr.scan_levels) {
    for (int64_t i = 0; i < lr.column->count; ++i) {
      const OrderValue &v = paged_value(lr.pages, lr.page_shift, i);
      if (v.cell >= lr.column->cell_count_all) continue;
      const uint32_t pos = lr.cell_of[v.cell];
      if (lr.cell_level[pos] != l) continue;
      if (at) *at = i;
      f(LevelRow{v.value, v.weight, lr.cell_unit[pos], l});
    }
    return true;
  }
  for (int64_t i = lr.level_start[(size_t)l]; i < lr.level_start[(size_t)l + 1]; ++i)
    f(lr.row(lr.by_level[(size_t)i]));
  return true;
}

// Without clusters: calls f(row) for the rows of level l in the strata whose
// first row lies in another level, and for every row of the strata whose
// first row lies in level l, each stratum's rows in order.
template <class F>
bool each_variance_row(Work &w, LevelRows &lr, int32_t l, F f) {
  if (lr.file)
    return each_block_row(w, lr, l, [&](const LevelRow &r) {
      if (r.unit >= 0 && (r.level == l || lr.first_level[(size_t)r.unit] == l)) f(r);
    });
  each_level_row(w, lr, l, [&](const LevelRow &r) {
    if (r.unit >= 0 && lr.first_level[(size_t)r.unit] != l) f(r);
  });
  for (int64_t x = lr.first_start[(size_t)l]; x < lr.first_start[(size_t)l + 1]; ++x) {
    const int32_t h = lr.first_strata[(size_t)x];
    for (int64_t i = lr.unit_start[(size_t)h]; i < lr.unit_start[(size_t)h + 1]; ++i) f(lr.row(lr.by_unit[(size_t)i]));
  }
  return true;
}

// What the pass over a level's rows leaves for its limits: the level's
// values and running weights, their number and the sums of the weights and
// of their squares.
struct LevelPass {
  LargeVector<double> values, cumw;  // in memory only cumw: the values are the level's rows'
  SortedValues sorted;
  RunningWeights running;  // cumw's: every running weight, or (from an order column) its marks
  LevelScan scan;          // a level read from the column (LevelRows::scan_levels)
  int32_t m = 0;
  double W = 0, sq_weights = 0;
  bool limits = false;  // whether Woodruff's limits follow
};

// Variable k in level l (w.level) of the request whose rows `lr` holds: the
// estimates and the variance of F(Yp) into the level's arrays; false after
// a failed read.  In memory it touches nothing but the level's arrays,
// `scratch` and `out`, so that levels can take it on threads of their own.
bool level_pass(Work &w, int32_t k, int32_t l, LevelRows &lr, LevelPass &out, LevelScratch &scratch) {
  InMemoryStore *s = w.s;
  PctlArrays &a = *w.level->pctl;
  const size_t size = (size_t)std::max<int64_t>(lr.level_rows[(size_t)l], 1);
  // Rows from an order column keep the running weights' marks only (the
  // column holds the weights between them).
  const bool marked = lr.pages != nullptr;
  out.cumw.assign(lr.scan_levels ? 1 : marked ? (size >> kMarkShift) + 1 : size, 0.0);
  if (lr.file) out.values.assign(size, 0.0);
  double *values = lr.file ? out.values.data() : nullptr, *cumw = out.cumw.data();
  if (lr.scan_levels) {
    out.scan = LevelScan(lr.column, lr.cell_level, l);
    out.sorted = SortedValues{};
    out.sorted.scan = &out.scan;
    out.running = RunningWeights{};
    out.running.scan = &out.scan;
  } else {
    out.sorted = lr.file ? SortedValues{values}
                         : SortedValues{nullptr, lr.rows.data(), lr.by_level.data() + lr.level_start[(size_t)l],
                                        lr.pages, lr.page_shift};
    out.running = marked ? RunningWeights{nullptr, cumw, out.sorted.index, lr.pages, lr.page_shift}
                         : RunningWeights{cumw};
  }
  double running = 0;
  for (double *o : {a.pctl_estimate[k], a.pctl_cdf[k], a.pctl_stderr[k], a.pctl_lower[k], a.pctl_upper[k],
                    a.pctl_cdf_var[k]})
    for (int32_t j = 0; j < w.P; ++j) o[j] = missing_std();
  int32_t m = 0;
  double W = 0, sq_weights = 0;
  int64_t at = 0;  // with scan_levels: the row's column position
  if (!each_level_row(w, lr, l, [&](const LevelRow &r) {
        W += r.weight;
        sq_weights += r.weight * r.weight;
        running = m > 0 ? running + r.weight : r.weight;
        if (lr.scan_levels) {
          out.scan.note(at, m, running);
        } else if (!marked) {
          cumw[m] = running;
        } else if ((m & (kMarkEvery - 1)) == 0) {
          cumw[m >> kMarkShift] = running;
        }
        if (values) values[m] = r.value;
        if (s->debug) {
          host_log_printf("after sorting, the %d obs for iY=%d, x=%g", m, k, r.value);
          host_log_printf("sumwgt=%g, wgt=%g, cumF=%g", W, r.weight, running);
        }
        ++m;
      }, &at))
    return false;
  out.m = m;
  out.W = W;
  out.sq_weights = sq_weights;
  w.sorted = out.sorted;
  w.running = &out.running;
  out.limits = level_estimates(w, a, k, m, W);
  w.running = nullptr;
  if (!out.limits) return true;
  const double vf = kArrayFuzz;
  // The row's linearized value of F(Yp) at fraction j (0 for a row of
  // another level).
  auto z = [&](int32_t j, const LevelRow &r) {
    const double yp = a.pctl_estimate[k][j], F = a.pctl_cdf[k][j];
    if (r.level != l || special(yp) || special(F)) return 0.0;
    const double below = quant_near(yp, r.value, vf) || yp > r.value ? 1.0 : 0.0;
    return r.weight * (below - F) / W;
  };
  if (w.clusters) {
    // The sums of the PSUs that hold rows of the level, each made when its
    // first row comes.
    std::vector<int32_t> &slot = scratch.psu_slot;
    if (slot.size() < (size_t)w.U) slot.assign((size_t)w.U, -1);
    scratch.psus.clear();
    scratch.sums.clear();
    // z(j, r) for the level's rows, which come in the order of their values:
    // a row lies at or below Yp up to the first that does not, and none
    // after it does (Yp's nearness to a value is measured from Yp), so the
    // test stops there.
    std::vector<double> yp((size_t)w.P), F((size_t)w.P);
    std::vector<uint8_t> usable((size_t)w.P), at_or_below((size_t)w.P, 1);
    for (int32_t j = 0; j < w.P; ++j) {
      yp[(size_t)j] = a.pctl_estimate[k][j];
      F[(size_t)j] = a.pctl_cdf[k][j];
      usable[(size_t)j] = !special(yp[(size_t)j]) && !special(F[(size_t)j]);
    }
    const size_t P = (size_t)w.P;
    const bool read = each_level_row(w, lr, l, [&](const LevelRow &r) {
      if (r.unit < 0) return;
      int32_t &at = slot[(size_t)r.unit];
      if (at < 0) {
        at = (int32_t)scratch.psus.size();
        scratch.psus.push_back(LevelPsu{r.unit, scratch.sums.size()});
        scratch.sums.resize(scratch.sums.size() + P, 0.0);
      }
      double *zu = scratch.sums.data() + (size_t)at * P;
      for (size_t j = 0; j < P; ++j) {
        double zj = 0.0;
        if (usable[j]) {
          if (at_or_below[j] && !(quant_near(yp[j], r.value, vf) || yp[j] > r.value)) at_or_below[j] = 0;
          zj = r.weight * ((at_or_below[j] ? 1.0 : 0.0) - F[j]) / W;
        }
        zu[j] += zj;
      }
    });
    for (const LevelPsu &p : scratch.psus) slot[(size_t)p.u] = -1;
    if (!read) return false;
    psu_variances(w, a, k, lr.strata_psus, scratch.psus, scratch.sums.data(), scratch.strata);
  } else {
    // A stratum whose first row lies in another level has the shift 0, and
    // its rows of other levels add nothing.
    StrataSums &ss = scratch.strata;
    ss.size(w.H, w.P);
    if (!each_variance_row(w, lr, l, [&](const LevelRow &r) {
          const size_t at = ss.touch(r.unit, lr.first_level[(size_t)r.unit] != l);
          for (int32_t j = 0; j < w.P; ++j) ss.add(at, j, z(j, r));
        })) {
      ss.clear();
      return false;
    }
    ss.finish(w, a, k, [&](int32_t h) { return lr.units[(size_t)h]; });
  }
  return true;
}

// Woodruff's limits of variable k in level `level` after its pass, on the
// calling thread (the t quantiles may report to the host).
void level_limits(Work &w, DomainLevel *level, int32_t k, LevelPass &pass) {
  w.ctx->quantile.weight_fuzz[k] = quantile_weight_fuzz(pass.W);
  if (!pass.limits) return;
  w.level = level;
  w.sorted = pass.sorted;
  w.running = &pass.running;
  woodruff(w, *level->pctl, k, pass.m, pass.W, pass.sq_weights);
  w.running = nullptr;
}

// Variable k in every level of DOMAIN request d, whose rows `lr` holds: in
// memory the levels' passes on the host's threads, then their limits in
// level order; from the file (or with the debug log) one level after
// another.  False after a failed read.
bool request_levels(Work &w, int32_t k, int32_t d, LevelRows &lr) {
  ProcContext *ctx = w.ctx;
  const int32_t L = ctx->domain_level_counts[d];
  DomainLevel *levels = ctx->domain_levels[d];
  if (w.clusters) lr.strata_psus.build(w, lr.seen.data());
  if (lr.file || w.s->debug) {
    LevelScratch scratch;
    for (int32_t l = 0; l < L && ctx->rc <= RC_WARNING; ++l) {
      LevelPass pass;
      w.level = &levels[l];
      if (!level_pass(w, k, l, lr, pass, scratch)) return false;
      level_limits(w, &levels[l], k, pass);
    }
    return true;
  }
  std::vector<LevelPass> passes((size_t)L);
  lr.cumw.resize((size_t)L);
  for (int32_t l = 0; l < L; ++l) passes[(size_t)l].cumw.swap(lr.cumw[(size_t)l]);
  run_host_ranges(L, 1, [&](int64_t b, int64_t e) {
    Work lw = w;
    LevelScratch scratch;
    for (int64_t l = b; l < e; ++l) {
      lw.level = &levels[l];
      level_pass(lw, k, (int32_t)l, lr, passes[(size_t)l], scratch);
    }
  });
  for (int32_t l = 0; l < L && ctx->rc <= RC_WARNING; ++l) {
    level_limits(w, &levels[l], k, passes[(size_t)l]);
    passes[(size_t)l].cumw.swap(lr.cumw[(size_t)l]);
  }
  return true;
}

// ---------------------------------------------------------------------------
// The levels' rows from the summary engine's order values of a DOMAIN
// crossing (strata, PSUs and the effect's variables): every counted value
// with its weight and cell, each cell naming its stratum, PSU and level.  The
// rows are those the store gives (rows with a positive weight, a value and a
// level; the PSUs numbered by stratum and the internal order of their
// values, so that a stratum's PSUs come in the store's order), and so are
// the results.  Where that cannot be assured (a cell or a value the walk
// cannot place) the group takes the store.

// Per cell of the crossing's listing: its unit (PSU, or stratum without
// clusters) and level (-1: none).
struct OrderCells {
  std::vector<int32_t> unit, level;
};

// The PSUs by (stratum, level of the CLUSTER variable), and the stratum of each.
struct OrderPsus {
  std::unordered_map<uint64_t, int32_t> unit;
  std::vector<int32_t> stratum;
};

// The levels of a request by their keys (a level number per variable of the
// effect) in a table of open addressing: a request may have a level for
// every few rows, and every cell of its crossing looks its level up.
struct LevelKeys {
  int32_t width = 0;
  std::vector<int32_t> keys;  // level l's key: keys[l * width .. (l + 1) * width)
  std::vector<int32_t> slots; // a level, or -1; a power of two of them
  static uint64_t hash(const int32_t *k, int32_t width) {
    uint64_t h = 0;
    for (int32_t j = 0; j < width; ++j) {
      h += 0x9e3779b97f4a7c15ull + (uint32_t)k[j];
      h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ull;
      h = (h ^ (h >> 27)) * 0x94d049bb133111ebull;
      h ^= h >> 31;
    }
    return h;
  }
  bool same(int32_t l, const int32_t *k) const {
    return memcmp(keys.data() + (size_t)l * (size_t)width, k, sizeof(int32_t) * (size_t)width) == 0;
  }
  // Levels 0 .. count - 1, key_of(l, j) the j-th number of level l's key; of
  // levels with one key the first is kept.
  template <class Key>
  void build(int32_t key_width, int32_t count, Key key_of) {
    width = key_width;
    count = std::max(count, 0);
    keys.resize((size_t)count * (size_t)width);
    for (int32_t l = 0; l < count; ++l)
      for (int32_t j = 0; j < width; ++j) keys[(size_t)l * (size_t)width + (size_t)j] = key_of(l, j);
    size_t n = 16;
    while (n < 2 * (size_t)count) n *= 2;
    slots.assign(n, -1);
    for (int32_t l = 0; l < count; ++l) {
      const int32_t *k = keys.data() + (size_t)l * (size_t)width;
      for (size_t i = hash(k, width) & (n - 1);; i = (i + 1) & (n - 1)) {
        if (slots[i] < 0) {
          slots[i] = l;
          break;
        }
        if (same(slots[i], k)) break;
      }
    }
  }
  // The level of key k, -1: none.
  int32_t find(const int32_t *k) const {
    const size_t n = slots.size();
    for (size_t i = hash(k, width) & (n - 1);; i = (i + 1) & (n - 1))
      if (slots[i] < 0 || same(slots[i], k)) return slots[i];
  }
};

int32_t key_position(const CrossingDesc *c, int32_t class_index) {
  return class_index >= 0 ? c->key_position[class_index] - 1 : -1;
}

// Walks the cells of DOMAIN request d's crossing (read once, so that the
// order columns are bound): their units and levels.  False with *to_store
// set when the store must give the numbers, else after a failure (ctx->rc).
bool order_cells(Work &w, int32_t d, const OrderPsus &psus, OrderCells &out, int32_t *to_store) {
  ProcContext *ctx = w.ctx;
  HostObject *e = ctx->summary_engine;
  const CrossingDesc *c = ctx->domain_contxing[d];
  const int32_t id = c->crossing_id, nkey = ctx->key_width;
  const int32_t cluster_class = w.clusters ? ctx->cluster_vars[0].class_index : -1;
  const int32_t cpos = key_position(c, cluster_class);
  if (w.clusters && (cpos < 0 || cpos >= nkey)) return *to_store = 1, false;
  // The flags: strata, the PSU and the effect's variables.
  std::vector<uint8_t> flags((size_t)nkey, 0);
  for (int32_t i = 0; i < ctx->strata_count; ++i) {
    const int32_t p = key_position(c, ctx->strata_table[i].class_index);
    if (p < 0 || p >= nkey) return *to_store = 1, false;
    flags[(size_t)p] = 1;
  }
  if (w.clusters) flags[(size_t)cpos] = 1;
  const int32_t nv = ctx->domain_effect_var_counts[d], first = ctx->domain_effect_var_offsets[d];
  std::vector<int32_t> dpos((size_t)nv);
  for (int32_t j = 0; j < nv; ++j) {
    const int32_t p = key_position(c, ctx->domain_effect_class_index[first + j]);
    if (p < 0 || p >= nkey) return *to_store = 1, false;
    dpos[(size_t)j] = p;
    flags[(size_t)p] = 1;
  }
  // The levels by the engine's level numbers of the effect's variables.
  LevelKeys levels;
  levels.build(nv, ctx->domain_level_counts[d], [&](int32_t lv, int32_t j) {
    return ctx->domain_levels[d][lv].level_key[dpos[(size_t)j]];
  });
  std::vector<int32_t> key((size_t)nv);
  memcpy(ctx->key_flags, flags.data(), (size_t)nkey);
  if (host_failed(w, engine_select(e, id, ctx->key_flags, nullptr))) return false;
  out.unit.clear();
  out.level.clear();
  int32_t end = 0;
  double freq = 0;
  int32_t st = engine_walk(e, id, 1, &end, ctx->cell_key, &freq);
  for (; st >= 0 && !end; st = engine_walk(e, id, 0, &end, ctx->cell_key, &freq)) {
    if (out.unit.empty() && host_failed(w, engine_read(e, id, ctx->cell_buffer))) return false;
    int32_t h = 0;
    if (w.strata) {
      ctx->rc = int_max(ctx->rc, lookup_stratum_index(ctx, &h));
      if (ctx->rc > RC_WARNING) return false;
      if (h < 0 || h >= w.H) return *to_store = 1, false;
    }
    int32_t unit = h;
    if (w.clusters) {
      auto u = psus.unit.find(((uint64_t)(uint32_t)h << 32) | (uint32_t)ctx->cell_key[cpos]);
      if (u == psus.unit.end()) return *to_store = 1, false;
      unit = u->second;
    }
    for (int32_t j = 0; j < nv; ++j) key[(size_t)j] = ctx->cell_key[dpos[(size_t)j]];
    out.unit.push_back(unit);
    out.level.push_back(levels.find(key.data()));
  }
  return !host_failed(w, st);
}

// With clusters: the group's PSUs (its cells of strata by PSU), numbered as
// the store numbers them within a stratum, in the internal order of their
// values (the engine's level numbers under the internal order), and the
// stratum of each.  False after a failure.
bool number_psus(Work &w, OrderPsus &out) {
  ProcContext *ctx = w.ctx;
  HostObject *e = ctx->summary_engine;
  out.unit.clear();
  out.stratum.clear();
  if (!w.clusters || !ctx->clusxing) return true;
  const int32_t id = ctx->clusxing->crossing_id;
  const int32_t cpos = key_position(ctx->clusxing, ctx->cluster_vars[0].class_index);
  if (cpos < 0 || cpos >= ctx->key_width) return true;
  memcpy(ctx->key_flags, ctx->cluster_key_flags, (size_t)ctx->key_width);
  if (host_failed(w, engine_select(e, id, ctx->key_flags, nullptr))) return false;
  std::vector<std::pair<int32_t, int32_t>> pairs;  // (stratum, PSU level)
  int32_t end = 0;
  double freq = 0;
  int32_t st = engine_walk(e, id, 1, &end, ctx->cell_key, &freq);
  for (; st >= 0 && !end; st = engine_walk(e, id, 0, &end, ctx->cell_key, &freq)) {
    int32_t h = 0;
    if (w.strata) {
      ctx->rc = int_max(ctx->rc, lookup_stratum_index(ctx, &h));
      if (ctx->rc > RC_WARNING) return false;
    }
    pairs.emplace_back(h, ctx->cell_key[cpos]);
  }
  if (host_failed(w, st)) return false;
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  for (const auto &p : pairs) {
    out.unit.emplace(((uint64_t)(uint32_t)p.first << 32) | (uint32_t)p.second, (int32_t)out.stratum.size());
    out.stratum.push_back(p.first);
  }
  return true;
}

// What the order values' path holds in memory whatever the request, counted
// against the memory setting: the engine's order values held in memory and
// the cells' units and levels.
int64_t order_values_held(const Work &w, const OrderCells &cells) {
  int64_t held = (int64_t)cells.unit.size() * 8;
  for (int32_t j = 0; j < w.V; ++j) {
    const OrderColumn *c = w.ctx->quantile.qtree_slots[j];
    if (c && c->pages) held += c->count * (int64_t)sizeof(OrderValue);
  }
  return held;
}

// Variable k's rows of DOMAIN request d straight from its order column held
// in memory: per level the rows' positions in the column (and per stratum
// without clusters), each run of one value put in the store's order as it is
// read, and the levels' running weights; no copy of the rows.  False with
// *to_store set when the store must give them (a column in a file, or past
// the memory setting), else after a failure.
bool order_level_rows(Work &w, int32_t k, int32_t d, const OrderCells &cells, LevelRows &out, int32_t *to_store) {
  ProcContext *ctx = w.ctx;
  const OrderColumn *col = ctx->quantile.qtree_slots[k];
  if (!col || !col->pages || col->count >= (int64_t)INT32_MAX) return *to_store = 1, false;
  int64_t memory = 0;
  host_memory_setting(&memory, 0);
  // Everything live counts against the memory setting: the engine's order
  // values held in memory, the cells' units and levels, per row its place
  // in its level's list (and its stratum's without clusters), and the
  // levels' marks of the running weights.  Past it the group takes the
  // store, loaded once the engine's values are released.
  const int32_t L = ctx->domain_level_counts[d];
  int64_t held = order_values_held(w, cells);
  const int64_t per_row = 4 + (w.clusters ? 0 : 4);
  held += ((col->count >> kMarkShift) + L) * 8;
  if (held + col->count * per_row > memory) return *to_store = 1, false;
  if (!begin_level_rows(w, L, 0, true, out)) return false;
  LargeVector<LevelRow>().swap(out.rows);
  out.pages = col->pages;
  out.page_shift = col->page_shift;
  out.column = col;
  out.scan_levels = false;
  out.cell_of = col->cell_of;
  out.cell_unit = cells.unit.data();
  out.cell_level = cells.level.data();
  const int64_t n = col->count;
  const uint32_t listed = (uint32_t)cells.unit.size();
  const int32_t H = w.clusters ? 0 : w.H;
  auto at = [&](int64_t i) -> const OrderValue & { return paged_value(col->pages, col->page_shift, i); };
  // A row's level (and unit); -1 for a row outside the levels (a cell past
  // the crossing's is a row of the whole sample outside it), -2 for a cell
  // the walk did not list.
  auto level_of = [&](int64_t i, int32_t *unit) {
    const OrderValue &v = at(i);
    if (v.cell >= col->cell_count_all) return -1;
    const uint32_t pos = col->cell_of[v.cell];
    if (pos >= listed) return -2;
    *unit = cells.unit[pos];
    return cells.level[pos];
  };
  // Parts of the column on the threads, each starting at a new value, so
  // that a run of one value lies in one part; the parts' counts are added
  // in order.
  const int64_t parts = std::max<int64_t>(1, std::min<int64_t>(64, n / (int64_t)kShareRows));
  std::vector<int64_t> lo((size_t)parts + 1, n);
  lo[0] = 0;
  for (int64_t p = 1; p < parts; ++p) {
    int64_t i = std::max(lo[(size_t)p - 1], p * n / parts);
    while (i > 0 && i < n && at(i).value == at(i - 1).value) ++i;
    lo[(size_t)p] = i;
  }
  std::vector<std::vector<int64_t>> per_level((size_t)parts), per_unit((size_t)parts);
  std::vector<std::vector<int32_t>> first((size_t)parts);
  std::vector<std::vector<uint8_t>> seen((size_t)parts);
  std::vector<uint8_t> bad((size_t)parts, 0), negative_zero((size_t)parts, 0);
  std::vector<int64_t> counted((size_t)parts, 0);
  run_host_ranges(parts, 1, [&](int64_t b, int64_t e) {
    for (int64_t p = b; p < e; ++p) {
      std::vector<int64_t> &lv = per_level[(size_t)p], &un = per_unit[(size_t)p];
      lv.assign((size_t)L, 0);
      un.assign((size_t)H, 0);
      if (w.clusters) seen[(size_t)p].assign((size_t)w.U, 0);
      for (int64_t i = lo[(size_t)p]; i < lo[(size_t)p + 1]; ++i) {
        int32_t unit = -1;
        const int32_t level = level_of(i, &unit);
        if (level == -2 || level >= L || unit >= (w.clusters ? w.U : H)) {
          bad[(size_t)p] = 1;
          break;
        }
        if (level < 0) continue;
        if (at(i).value == 0 && signbit(at(i).value)) negative_zero[(size_t)p] = 1;
        ++lv[(size_t)level];
        ++counted[(size_t)p];
        if (unit < 0) continue;
        if (w.clusters)
          seen[(size_t)p][(size_t)unit] = 1;
        else
          ++un[(size_t)unit];
      }
    }
  });
  bool any_negative_zero = false;
  for (int64_t p = 0; p < parts; ++p) {
    if (bad[(size_t)p]) return *to_store = 1, false;
    any_negative_zero = any_negative_zero || negative_zero[(size_t)p];
  }
  // Without clusters each level's rows are read from the column in its
  // order (see LevelScan), unless a -0 could show its sign there, the
  // debug log lists the rows or the levels are many; the strata's rows keep
  // their lists.
  out.scan_levels = !w.clusters && !any_negative_zero && !w.s->debug && L <= kScanLevelsUnclustered;
  if (w.clusters) {
    out.seen.assign((size_t)w.U, 0);
    for (int64_t p = 0; p < parts; ++p)
      for (int32_t u = 0; u < w.U; ++u) out.seen[(size_t)u] |= seen[(size_t)p][(size_t)u];
  }
  // Where each part's rows of a group (a level, or a stratum) go in its list.
  std::vector<std::vector<int64_t>> level_at((size_t)parts), unit_at((size_t)parts);
  lay_out_parts(parts, L, per_level, level_at, out.level_start);
  lay_out_parts(parts, H, per_unit, unit_at, out.unit_start);
  for (int64_t p = 0; p < parts; ++p) out.count += counted[(size_t)p];
  out.level_rows.assign((size_t)L, 0);
  for (int32_t l = 0; l < L; ++l) out.level_rows[(size_t)l] = out.level_start[(size_t)l + 1] - out.level_start[(size_t)l];
  out.units.assign((size_t)H, 0);
  for (int32_t h = 0; h < H; ++h) out.units[(size_t)h] = (double)(out.unit_start[(size_t)h + 1] - out.unit_start[(size_t)h]);
  out.by_level.clear();
  out.by_level.resize(out.scan_levels ? 1 : (size_t)std::max<int64_t>(out.level_start[(size_t)L], 1));
  out.by_unit.clear();
  out.by_unit.resize((size_t)std::max<int64_t>(out.unit_start[(size_t)H], 1));
  // Then the lists, a run of one value at a time put in row_less order; per
  // part the level of each stratum's first row.
  run_host_ranges(parts, 1, [&](int64_t b, int64_t e) {
    std::vector<int32_t> run;
    for (int64_t p = b; p < e; ++p) {
      std::vector<int64_t> &la = level_at[(size_t)p], &ua = unit_at[(size_t)p];
      std::vector<int32_t> &fl = first[(size_t)p];
      fl.assign((size_t)H, -1);
      for (int64_t i = lo[(size_t)p]; i < lo[(size_t)p + 1];) {
        const double value = at(i).value;
        run.clear();
        int64_t j = i;
        for (; j < lo[(size_t)p + 1] && at(j).value == value; ++j) {
          int32_t unit = -1;
          if (level_of(j, &unit) >= 0) run.push_back((int32_t)j);
        }
        i = j;
        if (run.size() > 1)
          std::sort(run.begin(), run.end(), [&](int32_t x, int32_t y) {
            const LevelRow rx = out.row(x), ry = out.row(y);
            if (row_less(rx, ry)) return true;
            if (row_less(ry, rx)) return false;
            return x < y;
          });
        for (int32_t pos : run) {
          const LevelRow r = out.row(pos);
          if (!out.scan_levels) out.by_level[(size_t)la[(size_t)r.level]++] = pos;
          if (w.clusters || r.unit < 0) continue;
          if (fl[(size_t)r.unit] < 0) fl[(size_t)r.unit] = r.level;
          out.by_unit[(size_t)ua[(size_t)r.unit]++] = pos;
        }
      }
    }
  });
  out.first_level.assign((size_t)H, -1);
  for (int32_t h = 0; h < H; ++h)
    for (int64_t p = 0; p < parts && out.first_level[(size_t)h] < 0; ++p) out.first_level[(size_t)h] = first[(size_t)p][(size_t)h];
  index_first_levels(out);
  return true;
}

// ---------------------------------------------------------------------------

// The first scans ask for a row's cell this many rows before they look it up.
constexpr int64_t kCellsAhead = 16;

// Calls f(values, first position, count) on each page of an order column
// held in memory, in order, while f returns true.
template <class F>
void each_column_page(const OrderColumn *col, F f) {
  const int64_t page = int64_t(1) << col->page_shift;
  for (int64_t p0 = 0; p0 < col->count; p0 += page)
    if (!f(col->pages[p0 >> col->page_shift], p0, std::min(page, col->count - p0))) return;
}

// One variable in one level read from the column: its scan and what its
// pass leaves for the limits.
struct ScanLevel {
  LevelScan scan;
  LevelPass pass;
};

// A variable's levels, all read in one scan of its column for each pass.
struct ScanTask {
  int32_t k = 0;
  std::vector<uint8_t> seen;  // the PSUs with a row of any level
  bool bad = false, negative_zero = false;
};

// Variables k0 .. k1 - 1 in every level of DOMAIN request d, with clusters,
// read from the order columns (cells: the crossing's listing, walked last):
// the variables on the host's threads, then their limits in variable and
// level order.  False with *to_store set when the store must give them,
// with *lists set when the levels' lists must (a -0 value, or more levels
// than kScanLevels).
bool scan_request_levels(Work &w, int32_t d, int32_t k0, int32_t k1, const OrderCells &cells, int32_t *to_store,
                         bool *lists) {
  ProcContext *ctx = w.ctx;
  const int32_t L = ctx->domain_level_counts[d];
  // No level (the DOMAIN variables missing in every row): nothing to give,
  // and no level's scan to read the columns through.
  if (L <= 0) return true;
  if (L > kScanLevels) return *lists = true, false;
  DomainLevel *levels = ctx->domain_levels[d];
  const uint32_t listed = (uint32_t)cells.unit.size();
  // The pairs of a level and a PSU that the cells hold, by level and then
  // PSU: each has its sums of the rows' linearized values (its place, slot).
  std::vector<uint64_t> pairs;
  for (uint32_t pos = 0; pos < listed; ++pos) {
    const int32_t lv = cells.level[pos], u = cells.unit[pos];
    if (lv >= 0 && lv < L && u >= 0 && u < w.U) pairs.push_back((uint64_t)lv << 32 | (uint32_t)u);
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  int64_t memory = 0;
  host_memory_setting(&memory, 0);
  // Counted against the memory setting: the engine's order values held in
  // memory, the cells' units and levels, the pairs and the cells' places
  // among them, and per variable the levels' marks (vectors growing to
  // twice their size), its cells' levels, units and places, the pairs' sums
  // and its PSUs with a row.
  int64_t held = order_values_held(w, cells) + (int64_t)pairs.size() * 8 + (int64_t)listed * 4;
  for (int32_t k = k0; k < k1; ++k) {
    const OrderColumn *col = ctx->quantile.qtree_slots[k];
    if (!col || !col->pages || col->count >= (int64_t)INT32_MAX) return *to_store = 1, false;
    held += scan_marks_bound(col->count, L) * 32 + (int64_t)col->cell_count_all * 12 +
            (int64_t)pairs.size() * w.P * 8 + (int64_t)w.U * 13;
  }
  if (held > memory) return *to_store = 1, false;
  std::vector<int32_t> slot_of((size_t)listed, -1);
  std::vector<int64_t> level_first((size_t)L + 1, 0);
  for (uint32_t pos = 0; pos < listed; ++pos) {
    const int32_t lv = cells.level[pos], u = cells.unit[pos];
    if (lv >= 0 && lv < L && u >= 0 && u < w.U)
      slot_of[pos] = (int32_t)(std::lower_bound(pairs.begin(), pairs.end(), (uint64_t)lv << 32 | (uint32_t)u) - pairs.begin());
  }
  for (uint64_t pr : pairs) ++level_first[(size_t)(pr >> 32) + 1];
  for (int32_t l = 0; l < L; ++l) level_first[(size_t)l + 1] += level_first[(size_t)l];
  std::vector<ScanLevel> at((size_t)(k1 - k0) * (size_t)L);
  for (int32_t k = k0; k < k1; ++k)
    for (int32_t l = 0; l < L; ++l)
      at[(size_t)(k - k0) * (size_t)L + (size_t)l].scan =
          LevelScan(ctx->quantile.qtree_slots[k], cells.level.data(), l);
  // One task a variable, for all its levels: the column is read once a
  // pass (a task for each level, reading it for each, took longer).
  std::vector<ScanTask> tasks((size_t)(k1 - k0));
  for (int32_t k = k0; k < k1; ++k) tasks[(size_t)(k - k0)].k = k;
  auto level_of = [&](int32_t k, int32_t l) -> ScanLevel & { return at[(size_t)(k - k0) * (size_t)L + (size_t)l]; };
  // Per variable, each value's cell straight to its level and unit (level
  // -1: a row outside the levels; -2: a cell the walk did not list).
  struct LevelUnit {
    int32_t level, unit, slot;
  };
  std::vector<std::vector<LevelUnit>> by_cell((size_t)(k1 - k0));
  for (int32_t k = k0; k < k1; ++k) {
    const OrderColumn *col = ctx->quantile.qtree_slots[k];
    std::vector<LevelUnit> &lu = by_cell[(size_t)(k - k0)];
    lu.resize(col->cell_count_all);
    for (uint32_t c = 0; c < col->cell_count_all; ++c) {
      const uint32_t pos = col->cell_of[c];
      lu[c] = pos < listed ? LevelUnit{cells.level[pos], cells.unit[pos], slot_of[pos]} : LevelUnit{-2, -1, -1};
    }
  }
  // The first scans: each level's marks, weights and estimates, and the PSUs.
  run_host_ranges((int64_t)tasks.size(), 1, [&](int64_t b, int64_t e) {
    for (int64_t ti = b; ti < e; ++ti) {
      ScanTask &t = tasks[(size_t)ti];
      const OrderColumn *col = ctx->quantile.qtree_slots[t.k];
      std::vector<int32_t> m((size_t)L, 0), last_row((size_t)L, -1);
      std::vector<int64_t> last_position((size_t)L, 0);
      std::vector<double> W((size_t)L, 0), sq((size_t)L, 0), running((size_t)L, 0);
      for (int32_t l = 0; l < L; ++l) {
        PctlArrays &a = *levels[l].pctl;
        for (double *o : {a.pctl_estimate[t.k], a.pctl_cdf[t.k], a.pctl_stderr[t.k], a.pctl_lower[t.k],
                          a.pctl_upper[t.k], a.pctl_cdf_var[t.k]})
          for (int32_t j = 0; j < w.P; ++j) o[j] = missing_std();
      }
      t.seen.assign((size_t)w.U, 0);
      const LevelUnit *lu = by_cell[(size_t)(t.k - k0)].data();
      // Read page by page through local copies (a byte stored would make the
      // compiler read every field again), each row's cell asked of memory
      // kCellsAhead rows before it is looked up.
      const uint32_t cells_all = col->cell_count_all;
      const int32_t U = w.U;
      uint8_t *seen = t.seen.data();
      int32_t *mx = m.data(), *lrx = last_row.data();
      int64_t *lpx = last_position.data();
      double *Wx = W.data(), *sqx = sq.data(), *rx = running.data();
      bool negative_zero = false;
      each_column_page(col, [&](const OrderValue *pv, int64_t p0, int64_t pn) {
        for (int64_t r = 0; r < pn; ++r) {
          if (r + kCellsAhead < pn && pv[r + kCellsAhead].cell < cells_all)
            __builtin_prefetch(&lu[pv[r + kCellsAhead].cell]);
          const OrderValue &v = pv[r];
          if (v.cell >= cells_all) continue;
          const int32_t level = lu[v.cell].level, unit = lu[v.cell].unit;
          if (level == -2 || (level >= 0 && (level >= L || unit < 0 || unit >= U))) {
            t.bad = true;
            return false;
          }
          if (level < 0) continue;
          if (v.value == 0 && signbit(v.value)) negative_zero = true;
          const size_t x = (size_t)level;
          const double weight = v.weight;
          Wx[x] += weight;
          sqx[x] += weight * weight;
          rx[x] = mx[x] > 0 ? rx[x] + weight : weight;
          if (scan_mark_due(mx[x], p0 + r, lrx[x], lpx[x])) {
            lrx[x] = mx[x];
            lpx[x] = p0 + r;
            level_of(t.k, level).scan.keep_mark(p0 + r, mx[x], rx[x]);
          }
          seen[(size_t)unit] = 1;
          ++mx[x];
        }
        return true;
      });
      t.negative_zero = t.negative_zero || negative_zero;
      if (t.bad || t.negative_zero) continue;
      Work lw = w;
      for (int32_t l = 0; l < L; ++l) {
        ScanLevel &s = level_of(t.k, l);
        const size_t x = (size_t)l;
        LevelPass &pass = s.pass;
        pass.m = m[x];
        pass.W = W[x];
        pass.sq_weights = sq[x];
        pass.sorted = SortedValues{};
        pass.sorted.scan = &s.scan;
        pass.running = RunningWeights{};
        pass.running.scan = &s.scan;
        lw.level = &levels[l];
        lw.sorted = pass.sorted;
        lw.running = &pass.running;
        pass.limits = level_estimates(lw, *levels[l].pctl, t.k, m[x], W[x]);
      }
    }
  });
  for (const ScanTask &t : tasks) {
    if (t.bad) return *to_store = 1, false;
    if (t.negative_zero) return *lists = true, false;
  }
  // Per variable the PSUs with a row of any level.
  std::vector<std::vector<uint8_t>> seen((size_t)(k1 - k0), std::vector<uint8_t>((size_t)w.U, 0));
  for (const ScanTask &t : tasks)
    for (int32_t u = 0; u < w.U; ++u) seen[(size_t)(t.k - k0)][(size_t)u] |= t.seen[(size_t)u];
  // The second scans: the linearized values of F(Yp) per PSU, as level_pass
  // sums them, each level in its own sums (per pair of a level and a PSU
  // that occurs, and fraction, so that one row's terms lie side by side).
  // Each column is read by several
  // tasks, each for a range of the PSUs: a PSU's sums take its rows in the
  // same order, and a task's sums stay in the processor's cache.
  const size_t P = (size_t)w.P;
  std::vector<std::vector<double>> Zu((size_t)(k1 - k0));
  std::vector<uint8_t> some((size_t)(k1 - k0), 0);
  for (int32_t k = k0; k < k1; ++k) {
    for (int32_t l = 0; l < L; ++l) some[(size_t)(k - k0)] |= level_of(k, l).pass.limits ? 1 : 0;
    if (some[(size_t)(k - k0)]) Zu[(size_t)(k - k0)].assign(pairs.size() * P, 0.0);
  }
  // About one task a thread (the parts change no sum).
  uint8_t threads_on = 0;
  int32_t cpus = 1;
  read_threads_cpucount(&threads_on, &cpus);
  const int64_t threads = threads_on ? std::min<int64_t>(64, std::max<int64_t>(1, cpus)) : 1;
  const int64_t parts = std::max<int64_t>(1, std::min<int64_t>(w.U, threads / (k1 - k0)));
  run_host_ranges((int64_t)(k1 - k0) * parts, 1, [&](int64_t b, int64_t e) {
    for (int64_t ti = b; ti < e; ++ti) {
      const int32_t k = k0 + (int32_t)(ti / parts);
      const int64_t part = ti % parts;
      if (!some[(size_t)(k - k0)]) continue;
      const int32_t u0 = (int32_t)((int64_t)w.U * part / parts), u1 = (int32_t)((int64_t)w.U * (part + 1) / parts);
      const OrderColumn *col = ctx->quantile.qtree_slots[k];
      const double vf = kArrayFuzz;
      std::vector<double> yp((size_t)L * P), F((size_t)L * P), W((size_t)L);
      std::vector<uint8_t> usable((size_t)L * P), at_or_below((size_t)L * P, 1), limits((size_t)L);
      for (int32_t l = 0; l < L; ++l) {
        const LevelPass &pass = level_of(k, l).pass;
        const PctlArrays &a = *levels[l].pctl;
        limits[(size_t)l] = pass.limits;
        W[(size_t)l] = pass.W;
        for (size_t j = 0; j < P; ++j) {
          yp[(size_t)l * P + j] = a.pctl_estimate[k][j];
          F[(size_t)l * P + j] = a.pctl_cdf[k][j];
          usable[(size_t)l * P + j] = !special(yp[(size_t)l * P + j]) && !special(F[(size_t)l * P + j]);
        }
      }
      const LevelUnit *lu = by_cell[(size_t)(k - k0)].data();
      double *sums = Zu[(size_t)(k - k0)].data();
      // The cells of the range's PSUs lie between c0 and c1 (the crossing
      // numbers a PSU's cells together): the rows of other cells, most of
      // the column, are passed over on their cell alone, with no look-up.
      uint32_t c0 = UINT32_MAX, c1 = 0;
      for (uint32_t c = 0; c < col->cell_count_all; ++c)
        if (lu[c].level >= 0 && lu[c].unit >= u0 && lu[c].unit < u1) c0 = std::min(c0, c), c1 = std::max(c1, c);
      if (c0 > c1) continue;
      // Page by page through local copies, as the first scans.
      const size_t np = P;
      const uint32_t span = c1 - c0;
      const double *ypx = yp.data(), *Fx = F.data(), *Wx = W.data();
      const uint8_t *usablex = usable.data(), *limitsx = limits.data();
      uint8_t *below = at_or_below.data();
      each_column_page(col, [&](const OrderValue *pv, int64_t, int64_t pn) {
        for (int64_t r = 0; r < pn; ++r) {
          const OrderValue &v = pv[r];
          if (v.cell - c0 > span) continue;
          const int32_t level = lu[v.cell].level, unit = lu[v.cell].unit;
          if (unit < u0 || unit >= u1 || level < 0 || !limitsx[(size_t)level]) continue;
          double *zu = sums + (size_t)lu[v.cell].slot * np;
          const double value = v.value, weight = v.weight, Wl = Wx[(size_t)level];
          for (size_t j = 0; j < np; ++j) {
            double zj = 0.0;
            const size_t xj = (size_t)level * np + j;
            if (usablex[xj]) {
              if (below[xj] && !(quant_near(ypx[xj], value, vf) || ypx[xj] > value)) below[xj] = 0;
              zj = weight * ((below[xj] ? 1.0 : 0.0) - Fx[xj]) / Wl;
            }
            zu[j] += zj;
          }
        }
        return true;
      });
    }
  });
  // The PSUs' sums into their strata's, a level at a time: the level's
  // PSUs, and the strata's others only where they change a sum.
  std::vector<StrataPsus> strata_psus((size_t)(k1 - k0));
  for (int32_t k = k0; k < k1; ++k)
    if (some[(size_t)(k - k0)]) strata_psus[(size_t)(k - k0)].build(w, seen[(size_t)(k - k0)].data());
  run_host_ranges((int64_t)(k1 - k0) * L, 1, [&](int64_t b, int64_t e) {
    StrataSums strata_sums;
    std::vector<LevelPsu> psus;
    for (int64_t ti = b; ti < e; ++ti) {
      const int32_t k = k0 + (int32_t)(ti / L), l = (int32_t)(ti % L);
      if (!level_of(k, l).pass.limits) continue;
      psus.clear();
      for (int64_t x = level_first[(size_t)l]; x < level_first[(size_t)l + 1]; ++x)
        psus.push_back(LevelPsu{(int32_t)(uint32_t)pairs[(size_t)x], (size_t)x * P});
      psu_variances(w, *levels[l].pctl, k, strata_psus[(size_t)(k - k0)], psus, Zu[(size_t)(k - k0)].data(),
                    strata_sums);
    }
  });
  for (int32_t k = k0; k < k1 && ctx->rc <= RC_WARNING; ++k)
    for (int32_t l = 0; l < L && ctx->rc <= RC_WARNING; ++l) level_limits(w, &levels[l], k, level_of(k, l).pass);
  return true;
}

bool start(ProcContext *ctx, Work &w) {
  InMemoryStore *s = ctx->store;
  QuantileState &q = ctx->quantile;
  if (!s || !s->store_file || ctx->continuous_count <= 0 || q.pctl_count <= 0 || !q.arrays.pctl_estimate ||
      !q.value_fuzz || !q.weight_fuzz)
    return false;
  if (map_store_levels(ctx) > RC_WARNING) return false;
  w.V = ctx->continuous_count;
  w.P = q.pctl_count;
  w.strata = ctx->stratum_count > 0;
  w.H = ctx->stratum_count > 1 ? ctx->stratum_count : 1;
  w.clusters = ctx->psu_count > 0 && s->has_cluster && s->cluster_levels > 0;
  w.U = w.clusters ? s->cluster_levels : 0;
  w.PS = s->poststratum_levels;
  w.cluster_stratum = s->cluster_stratum;
  w.ps_lin = ctx->poststrata_opts && ctx->adjust_quantiles && w.PS > 0;
  if (host_pool_create_child(&w.pool, nullptr, 1024, 4102, host_current_task()) < 0 || !w.pool) {
    w.pool = nullptr;
    ctx->rc = int_max(ctx->rc, RC_SETUP_FAILED);
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

int32_t compute_domain_file_quantiles(ProcContext *ctx) {
  Work w{ctx, ctx->store, nullptr};
  if (!start(ctx, w)) return ctx->rc;
  for (int32_t d = 0; d < ctx->domain_count; ++d)
    for (int32_t l = 0; l < ctx->domain_level_counts[d]; ++l)
      if (!level_arrays(ctx, &ctx->domain_levels[d][l], w.V, w.P)) {
        host_pool_destroy(w.pool);
        return ctx->rc;
      }
  // The rows of the levels in memory within the memory setting, else in a
  // utility file; with post-stratified linearization every level takes its
  // passes over the store, sorted once per variable.
  int64_t memory = 0;
  host_memory_setting(&memory, 0);
  const bool in_memory = level_rows_bytes(w.s->rows_used) <= memory;
  try {
    LevelRows lr;
    for (int32_t k = 0; k < w.V && ctx->rc <= RC_WARNING; ++k) {
      if (w.ps_lin) {
        sort_store(w, k);
        if (ctx->rc > RC_WARNING) break;
      }
      if (w.ps_lin && !prepare(w)) break;
      for (int32_t d = 0; d < ctx->domain_count && ctx->rc <= RC_WARNING; ++d) {
        if (!w.ps_lin) {
          if (!read_level_rows(w, k, d, in_memory, lr) || !request_levels(w, k, d, lr)) break;
          continue;
        }
        for (int32_t l = 0; l < ctx->domain_level_counts[d] && ctx->rc <= RC_WARNING; ++l) {
          w.level = &ctx->domain_levels[d][l];
          run(w, k, k + 1, false);
        }
      }
    }
  } catch (const std::bad_alloc &) {
    host_report_no_memory(host_failed_request_size());
    ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
  }
  host_pool_destroy(w.pool);
  return ctx->rc;
}

int32_t compute_domain_order_quantiles(ProcContext *ctx, int32_t *to_store) {
  *to_store = 0;
  QuantileState &q = ctx->quantile;
  if (ctx->continuous_count <= 0 || q.pctl_count <= 0 || !q.arrays.pctl_estimate || !q.weight_fuzz ||
      !q.qtree_slots || !ctx->domain_contxing)
    return ctx->rc;
  Work w{ctx, ctx->store, nullptr};
  w.V = ctx->continuous_count;
  w.P = q.pctl_count;
  w.strata = ctx->stratum_count > 0;
  w.H = ctx->stratum_count > 1 ? ctx->stratum_count : 1;
  w.clusters = ctx->psu_count > 0 && ctx->design_var_count > ctx->strata_count;
  OrderPsus psus;
  if (!number_psus(w, psus)) return ctx->rc;
  w.U = (int32_t)psus.stratum.size();
  if (w.clusters && w.U == 0) return *to_store = 1, ctx->rc;
  w.cluster_stratum = w.strata && w.clusters ? psus.stratum.data() : nullptr;
  for (int32_t d = 0; d < ctx->domain_count; ++d)
    for (int32_t l = 0; l < ctx->domain_level_counts[d]; ++l)
      if (!level_arrays(ctx, &ctx->domain_levels[d][l], w.V, w.P)) return ctx->rc;
  if (host_pool_create_child(&w.pool, nullptr, 1024, 4102, host_current_task()) < 0 || !w.pool) {
    ctx->rc = int_max(ctx->rc, RC_SETUP_FAILED);
    return ctx->rc;
  }
  try {
    LevelRows lr;
    OrderCells cells;
    bool done = false, scan_lists = false;
    // Variable by variable as the store's path goes; the crossing's cells
    // are walked again for each request, its read binding the order
    // columns (of every variable: one request's walk serves them all).
    bool ok = true;
    int32_t walked = -1;  // the request whose cells were walked last
    // With clusters the levels are read from the columns, with one DOMAIN
    // request every variable at once (their limits in the same order).
    const bool scan = w.clusters && !w.s->debug;
    if (scan && ctx->domain_count == 1) {
      bool lists = false;
      ok = order_cells(w, 0, psus, cells, to_store);
      walked = 0;
      ok = ok && scan_request_levels(w, 0, 0, w.V, cells, to_store, &lists);
      if (!ok && lists && !*to_store) scan_lists = true, ok = true;
      else done = true;
    }
    for (int32_t k = 0; k < w.V && ok && !done && ctx->rc <= RC_WARNING; ++k)
      for (int32_t d = 0; d < ctx->domain_count && ok && ctx->rc <= RC_WARNING; ++d) {
        if (walked != d) ok = order_cells(w, d, psus, cells, to_store), walked = d;
        bool lists = scan_lists || !scan;
        if (ok && !lists) {
          ok = scan_request_levels(w, d, k, k + 1, cells, to_store, &lists);
          if (ok || !lists || *to_store) continue;
          ok = true;
        }
        ok = ok && order_level_rows(w, k, d, cells, lr, to_store);
        ok = ok && request_levels(w, k, d, lr);
      }
  } catch (const std::bad_alloc &) {
    host_report_no_memory(host_failed_request_size());
    ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
  }
  host_pool_destroy(w.pool);
  return ctx->rc;
}

int32_t compute_file_quantiles(ProcContext *ctx, DomainLevel *level) {
  QuantileState &q = ctx->quantile;
  if (level && !level_arrays(ctx, level, ctx->continuous_count, q.pctl_count)) return ctx->rc;
  Work w{ctx, ctx->store, level};
  if (!start(ctx, w)) return ctx->rc;
  run(w, 0, w.V, true);
  host_pool_destroy(w.pool);
  return ctx->rc;
}

}  // extern "C"
