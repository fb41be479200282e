// The full-sample Taylor pass of a BY group: whole-sample means and
// proportions, the per-stratum unit moments of every analysis column, the
// NOMCAR completion, and the final statistics.
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "estimate/cell_arithmetic.h"
#include "estimate/cell_batch.h"
#include "estimate/cell_moments.h"
#include "estimate/cell_reads.h"
#include "estimate/engine_calls.h"
#include "estimate/estimate.h"
#include "estimate/level_columns.h"
#include "estimate/unit_values.h"
#include "estimate/variance_scales.h"
#include "frame/host_ranges.h"
#include "frame/missing_values.h"
#include "frame/return_codes.h"
#include "design/design_context.h"
#include "setup/setup.h"

namespace {

using namespace orv_cells;

inline int32_t cluster_mode(const ProcContext *ctx) { return clustered(ctx) ? 1 : 0; }
inline int32_t kind_of(const ProcContext *ctx, int32_t column) {
  return column < ctx->continuous_count ? COLKIND_CONTINUOUS : COLKIND_LEVEL;
}

// Statistic k of the variable whose slot table is t, in the cell just read.
inline double cell_value(ProcContext *ctx, const DodaSlotTable *t, int32_t k) { return read_cell_statistic(ctx, t, k); }

int32_t host_fail(ProcContext *ctx, int32_t st) {
  ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
  return st;
}

int32_t data_error(ProcContext *ctx, int32_t number) {
  host_issue_message(625, number);
  ctx->rc = int_max(ctx->rc, RC_DATA_ERROR);
  return ctx->rc;
}

// The key flags of the design: one cell per PSU (CLUSTER), per stratum, or one in all.
void set_design_flags(ProcContext *ctx) {
  size_t kw = (size_t)ctx->key_width;
  if (clustered(ctx))
    memcpy(ctx->key_flags, ctx->cluster_key_flags, kw);
  else if (ctx->stratum_count > 0 && ctx->strata_key_flags)
    memcpy(ctx->key_flags, ctx->strata_key_flags, kw);
  else
    memset(ctx->key_flags, 0, kw);
}

// After a cell read: unit weights have equal sums of weights and of squared weights.
void unit_weight_squares(ProcContext *ctx, bool check_options) {
  if (rows_weighted(ctx)) return;
  if (check_options && !(ctx->missing_as_level && !(ctx->design && ctx->design->repweights))) return;
  ctx->cell_weight_sq_sum = ctx->cell_weight_sum;
}

// The key position (0-based) of categorical variable v in its own crossing.
int32_t catvar_position(const ProcContext *ctx, int32_t v) {
  const CategoricalVar &c = ctx->categorical_vars[v];
  return ctx->catvar_crossings[v]->key_position[c.class_index] - 1;
}

bool level_is_missing(const ClassVarEntry *e, int32_t level) {
  return e->missing_flags && level >= 1 && level <= e->level_count && e->missing_flags[level - 1];
}

// The target vectors of the cell just walked: stratum h, or the whole sample.
int32_t target_vectors(ProcContext *ctx, int32_t *h, DodaVector **base) {
  *h = -1;
  if (ctx->stratum_count <= 0 || !ctx->stratum_stats) {
    *base = ctx->column_stats;
    return ctx->rc;
  }
  int32_t rc = lookup_stratum_index(ctx, h);
  ctx->rc = int_max(ctx->rc, rc);
  if (ctx->rc > RC_WARNING) return ctx->rc;
  if (*h < 0) return data_error(ctx, 300);
  *base = &ctx->stratum_stats[(int64_t)*h * ctx->column_count];
  return ctx->rc;
}

double stratum_fraction(const ProcContext *ctx, int32_t h) {
  if (!ctx->total_or_rate) return 0;
  if (h < 0 || !ctx->stratum_fractions) return ctx->rate_value;
  return ctx->stratum_fractions[h];
}

// ---- Passes over many cells on the host's threads ----
//
// A pass reads the selected cells of a crossing a batch at a time on each of
// the host's threads (CellBatch): sums over all the cells are taken from what
// the threads read, in listing order, on this thread; the vectors of a
// stratum are accumulated by the one thread that takes the stratum, in
// listing order.  So every result has the same bits on any number of
// threads.  A failure is noted where it lies in the pass and the first one is
// reported, as the walk of the cells one by one would have.

constexpr int32_t kBatch = 64;  // cells a thread reads at a time

// The place of a failure in a pass: its cell, then its step there.
inline int64_t place(int64_t cell, int32_t step) { return cell * 8 + step; }
inline int64_t cell_of_place(int64_t at) { return at / 8; }

enum {
  FAIL_HOST = 1,       // a host status (not reported)
  FAIL_HOST_REPORTED,  // a host status, reported
  FAIL_DATA,           // data error `status`
  FAIL_UNIT_DATA,      // data error 340 of a unit's moments, then message `status`
  FAIL_MEMORY,
};

// Reports a failure and sets the return code; ctx->rc.
int32_t report_failure(ProcContext *ctx, const CellFailure &f) {
  switch (f.kind) {
    case FAIL_HOST_REPORTED: host_report_status(nullptr, f.status); return host_fail(ctx, f.status), ctx->rc;
    case FAIL_HOST: return host_fail(ctx, f.status), ctx->rc;
    case FAIL_DATA: return data_error(ctx, f.status);
    case FAIL_UNIT_DATA:
      data_error(ctx, 340);
      host_issue_message(625, f.status);
      return ctx->rc;
    default:
      host_report_no_memory((int64_t)kBatch * (int64_t)ctx->cell_buffer_size);
      return ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
  }
}

// The first failure of the shares of a pass.
struct SharedFailure {
  std::mutex mu;
  CellFailure first;
  void note(const CellFailure &f) {
    if (!f.failed()) return;
    std::lock_guard<std::mutex> g(mu);
    first.note(f.at, f.kind, f.status);
  }
};


// Brings the pages of [p, p + n) into memory for writing without changing
// them.  The stratum vectors are zero-filled pages never touched before their
// pass: a first touch that reads maps the shared zero page, and the write
// after it must then take that mapping back from every processor running a
// thread of the step, a flush that costs the threads of a pass more than
// their work; a first touch that writes (an atomic add of nothing) does not.
void touch_for_writing(void *p, size_t n) {
  constexpr uintptr_t kPage = 4096;
  char *const end = static_cast<char *>(p) + n;
  for (char *q = static_cast<char *>(p); q < end; q = reinterpret_cast<char *>((reinterpret_cast<uintptr_t>(q) | (kPage - 1)) + 1))
    __atomic_fetch_add(q, (char)0, __ATOMIC_RELAXED);
}

// Whether the moments of variable t of the cell in hand can be read (its
// counts are numbers); else the unit passes report data error 340.
bool counts_readable(ProcContext *ctx, const DodaSlotTable *t) {
  return !miss(cell_value(ctx, t, DODA_NOBS)) && !miss(cell_value(ctx, t, DODA_NMISS));
}

// Every selected cell's key (key_width entries a cell) and frequency.
// Every selected cell's key (key_width entries a cell) and frequency, read in
// slices on the host's threads: 0, or the engine's status.
int32_t read_keys(ProcContext *ctx, int32_t id, int32_t count, std::vector<int32_t> &keys, std::vector<double> *freqs) {
  const size_t kw = (size_t)(ctx->key_width > 0 ? ctx->key_width : 1);
  keys.resize((size_t)count * kw);
  if (freqs) freqs->resize((size_t)count);
  std::atomic<int32_t> failed{0};
  auto share = [&](int64_t a, int64_t z) {
    const int32_t st = engine_read_cells(ctx->summary_engine, id, (int32_t)a, (int32_t)(z - a), nullptr, 0, 0,
                                         keys.data() + (size_t)a * kw, (int64_t)((size_t)(z - a) * kw),
                                         freqs ? freqs->data() + a : nullptr);
    if (st < 0) failed = st;
  };
  constexpr int64_t kSlice = 4096;
  run_host_ranges(count, kSlice, share);
  return failed.load();
}

// The selected cells by stratum: runs of cells in listing order with the
// same stratum key (the strata come first in the keys of a design crossing),
// each with its stratum (-1 without strata, or when no cell of the run is
// used); whether every stratum is one run, so that the runs can be shared out.
struct StratumRuns {
  std::vector<int32_t> begin;  // per run its first cell; one more: the cell count
  std::vector<int32_t> h;      // per run
  bool apart = true;
  int32_t runs() const { return (int32_t)h.size(); }
};

// Runs of the cells [0, count) whose keys are `keys`; the stratum of a run is
// looked up (unless look_up is false) at its first cell with used[cell]
// (every cell when used is null).  A lookup that fails is noted at its cell,
// step `step`.
StratumRuns stratum_runs(ProcContext *ctx, const std::vector<int32_t> &keys, int32_t count, const uint8_t *used,
                         int32_t step, CellFailure &fail, bool look_up = true) {
  StratumRuns r;
  const size_t kw = (size_t)(ctx->key_width > 0 ? ctx->key_width : 1);
  const bool strata = ctx->stratum_count > 0 && ctx->stratum_stats;
  std::vector<int32_t> where;
  if (strata)
    for (int32_t i = 0; i < ctx->strata_count; ++i)
      where.push_back(ctx->straxing->key_position[ctx->strata_table[i].class_index] - 1);
  std::vector<int32_t> key(where.size());
  bool looked = false;
  for (int32_t k = 0; k < count; ++k) {
    const int32_t *cell = &keys[(size_t)k * kw], *prev = k > 0 ? cell - kw : nullptr;
    bool fresh = !prev;
    for (size_t i = 0; i < where.size() && !fresh; ++i) fresh = cell[where[i]] != prev[where[i]];
    if (fresh) {
      r.begin.push_back(k);
      r.h.push_back(-1);
      looked = false;
    }
    if (!strata || !look_up || looked || (used && !used[k])) continue;
    looked = true;
    for (size_t i = 0; i < where.size(); ++i) key[i] = cell[where[i]];
    int32_t h = -1;
    const int32_t st = ctx->stratum_dictionary ? find_stratum_index(ctx, key.data(), ctx->strata_count, &h) : 0;
    if (st < 0)
      fail.note(place(k, step), FAIL_HOST_REPORTED, st);
    else if (h < 0 || h >= ctx->stratum_count)
      fail.note(place(k, step), FAIL_DATA, 300);
    else
      r.h.back() = h;
  }
  r.begin.push_back(count);
  if (strata) {
    std::vector<uint8_t> seen((size_t)ctx->stratum_count, 0);
    for (int32_t h : r.h)
      if (h >= 0) {
        if (seen[(size_t)h]) r.apart = false;
        seen[(size_t)h] = 1;
      }
  } else {
    r.apart = r.runs() <= 1;
  }
  return r;
}

}  // namespace

extern "C" void finish_linearization_mean(DodaVector *v, double dev, double dev_lo) {
  double *s = v->slot;
  evaluate_statistic(DODA_LINMEAN, 0, v, COLKIND_CONTINUOUS, 0);
  s[DODA_LINDEV_LO] = 0;
  const double W = s[DODA_DENOMWGT];
  if (miss(W) || !(W > 0)) {
    s[DODA_LINDEV] = MS();
    return;
  }
  auto overflowed = [&] {
    s[DODA_LINDEV] = s[DODA_LINMEAN] = MS();
    const int32_t bits = is_special_value(s[DODA_OVERFLOW]) ? 0 : (int32_t)s[DODA_OVERFLOW];
    s[DODA_OVERFLOW] = (double)(bits | DODA_OVERFLOW_MEAN);
  };
  // A sum about the shift overflowed (values across the whole range of
  // numbers): the mean cannot be formed.
  if (is_special_value(dev) || is_special_value(dev_lo) || miss(s[DODA_SHIFT])) return overflowed();
  // ybar = K + D: no sum carries the size of the values (nor overflows where
  // the mean does not, as the total SUM may).
  const double mean = mean_from_shift(s[DODA_SHIFT], dev, dev_lo);
  if (is_special_value(mean)) return overflowed();
  s[DODA_LINDEV] = dev;
  s[DODA_LINDEV_LO] = dev_lo;
  s[DODA_LINMEAN] = mean;
}

namespace {

// Phase 1: the simple-random-sampling variance of the mean of continuous columns.
int32_t deff_base_continuous(ProcContext *ctx) {
  HostObject *e = ctx->summary_engine;
  int32_t id = ctx->contxing->crossing_id, end = 0;
  double freq = 0;
  memset(ctx->key_flags, 0, (size_t)ctx->key_width);
  int32_t st = engine_select(e, id, ctx->key_flags, nullptr);
  if (st >= 0) st = engine_walk(e, id, 1, &end, nullptr, &freq);
  if (st < 0) return host_fail(ctx, st);
  if (end || freq == 0) return 0;
  if ((st = engine_read(e, id, ctx->cell_buffer)) < 0) return host_fail(ctx, st);
  for (int32_t i = 0; i < ctx->continuous_count; ++i) {
    const DodaSlotTable *t = ctx->continuous_vars[i].slots;
    double *s = ctx->column_stats[i].slot;
    int32_t k = 0;
    s[DODA_DEFF] = cell_srs_variance(ctx, t, cell_value(ctx, t, DODA_SUMWGT), &k);
    s[DODA_DEFF_SCALE] = k;
  }
  return 0;
}

// Phase 2: the same for the level columns, p(1 - p)/(n - 1).
int32_t deff_base_levels(ProcContext *ctx) {
  HostObject *e = ctx->summary_engine;
  for (int32_t v = 0; v < ctx->categorical_count; ++v) {
    CategoricalVar &c = ctx->categorical_vars[v];
    ClassVarEntry *ce = &ctx->class_vars[c.class_index];
    for (int32_t l = 0; l < c.level_count; ++l) {
      double *s = ctx->column_stats[c.first_column + l].slot;
      s[DODA_DEFF] = MS(), s[DODA_DEFF_SCALE] = 0;
    }
    int32_t id = ctx->catvar_crossings[v]->crossing_id, end = 0, pos = catvar_position(ctx, v);
    double n = 0;
    memset(ctx->key_flags, 0, (size_t)ctx->key_width);
    int32_t st = engine_select(e, id, ctx->key_flags, nullptr);
    if (st >= 0) st = engine_walk(e, id, 1, &end, nullptr, &n);
    if (st < 0) return host_fail(ctx, st);
    if (end || !(n > 1)) continue;
    if ((st = engine_read(e, id, ctx->cell_buffer)) < 0) return host_fail(ctx, st);
    double W = ctx->cell_weight_sum;
    if (miss(W) || !(W > 0)) continue;
    ctx->key_flags[pos] = 1;
    if ((st = engine_select(e, id, ctx->key_flags, nullptr)) < 0) return host_fail(ctx, st);
    memset(ctx->cell_key, 0, sizeof(int32_t) * (size_t)ctx->key_width);
    double d = W, m = 0;
    if ((ctx->missing_as_level || ctx->nomcar) && ce->missing_flags) {
      for (int32_t l = 1; l <= c.level_count; ++l) {
        ctx->cell_key[pos] = l;
        double f = 0;
        st = engine_find(e, id, ctx->cell_key, ctx->key_width, &f);
        if (st == HOSTST_NO_CELL) continue;
        if (st < 0) return host_fail(ctx, st);
        if (level_is_missing(ce, l)) {
          m += f;  // every kind of missing value
          continue;
        }
        if ((st = engine_read(e, id, ctx->cell_buffer)) < 0) return host_fail(ctx, st);
        double w = cell_value(ctx, c.slots, DODA_SUMWGT);
        if (!miss(w)) d -= w;
      }
      if (ctx->nomcar && !ctx->missing_as_level) {
        W -= d;
        n -= m;
        if (n < 1) {
          memset(ctx->cell_key, 0, sizeof(int32_t) * (size_t)ctx->key_width);
          continue;
        }
      }
      memset(ctx->cell_key, 0, sizeof(int32_t) * (size_t)ctx->key_width);
    }
    // Without missing values (every row of the cell in some level) the
    // weight outside a level is the other levels' sum to twice the
    // precision, so that 1 - p keeps its digits for a level that holds
    // nearly all the weight.
    std::vector<TwiceDouble> weights((size_t)c.level_count, TwiceDouble{MS(), 0});
    TwiceDouble all;
    bool outside_exact = !ctx->missing_as_level;
    for (int32_t l = 1; l <= c.level_count; ++l) {
      if (level_is_missing(ce, l)) {
        outside_exact = false;
        continue;
      }
      ctx->cell_key[pos] = l;
      st = engine_find(e, id, ctx->cell_key, ctx->key_width, nullptr);
      if (st == HOSTST_NO_CELL) continue;
      if (st < 0) return host_fail(ctx, st);
      if ((st = engine_read(e, id, ctx->cell_buffer)) < 0) return host_fail(ctx, st);
      const TwiceDouble w = weight_sum_twice(cell_value(ctx, c.slots, DODA_SUMWGT), weight_sum_low(ctx, c.slots));
      if (miss(w.hi)) {
        outside_exact = false;
        continue;
      }
      weights[(size_t)l - 1] = w;
      all.add(w);
    }
    for (int32_t l = 1; l <= c.level_count; ++l) {
      const TwiceDouble w = weights[(size_t)l - 1];
      if (miss(w.hi)) continue;
      // (Above half the weight: 1 - w / W would lose digits to w / W.)
      const double outside = outside_exact && w.hi > 0.5 * all.normalized().hi ? twice_subtract(all.normalized(), w).hi : -1;
      ctx->column_stats[c.first_column + l - 1].slot[DODA_DEFF] = level_srs_variance(w.hi, W, n, outside);
    }
    // Each missing-value level is a level of its own under MISSING: its own
    // weight, read from its cell (the variable's sums leave missing values out).
    if (ce->missing_flags && !miss(d))
      for (int32_t l = 1; l <= c.level_count; ++l) {
        if (!level_is_missing(ce, l)) continue;
        double w = d;
        if (ctx->missing_as_level) {
          ctx->cell_key[pos] = l;
          st = engine_find(e, id, ctx->cell_key, ctx->key_width, nullptr);
          if (st == HOSTST_NO_CELL) continue;
          if (st < 0) return host_fail(ctx, st);
          if ((st = engine_read(e, id, ctx->cell_buffer)) < 0) return host_fail(ctx, st);
          w = ctx->cell_weight_sum;
          if (miss(w)) continue;
        }
        ctx->column_stats[c.first_column + l - 1].slot[DODA_DEFF] = level_srs_variance(w, W, n);
      }
    memset(ctx->cell_key, 0, sizeof(int32_t) * (size_t)ctx->key_width);
  }
  return 0;
}

// The cells of a block of a whole-sample pass: as many as about a quarter of
// a million values take (2 MB), at values_per_cell values a cell.
int32_t pass_block(int32_t count, int32_t values_per_cell) {
  const int64_t room = ((int64_t)1 << 18) / (values_per_cell > 0 ? values_per_cell : 1);
  return (int32_t)std::max<int64_t>(kBatch, std::min<int64_t>(count, room));
}

// The flags of the statistic codes of a pass over cells (for engine_read_cells).
struct CodeFlags {
  uint8_t flag[100] = {};
  CodeFlags(std::initializer_list<int32_t> codes) {
    for (int32_t c : codes) flag[c] = 1;
  }
};

// What the cells give the whole-sample passes, read on the host's threads a
// block of cells at a time (pass_block; each thread a part of the block; only
// the statistics of `codes`) and summed on this thread in listing order:
// extract(batch, i, k, failure) takes cell i of the batch, the k-th of the
// block, and notes a failure of it; sum(k) adds the k-th cell of the block and
// returns false at a failure it reported.  0, or ctx->rc after a failure.
template <class Extract, class Sum>
int32_t whole_sample_pass(ProcContext *ctx, int32_t id, int32_t count, int32_t values_per_cell, bool keys,
                          const CodeFlags &codes, Extract &&extract, Sum &&sum) {
  const int32_t block = pass_block(count, values_per_cell);
  for (int32_t b0 = 0; b0 < count; b0 += block) {
    const int32_t n = std::min(block, count - b0);
    SharedFailure fail;
    auto share = [&](int64_t a, int64_t z) {
      CellFailure mine;
      try {
        CellBatch batch(ctx, id, (int32_t)std::min<int64_t>(kBatch, z - a), keys, codes.flag);
        for (int64_t k0 = a; k0 < z && !mine.failed(); k0 += batch.capacity()) {
          const int32_t m = (int32_t)std::min<int64_t>(batch.capacity(), z - k0);
          const int32_t st = batch.read(b0 + (int32_t)k0, m);
          if (st < 0) {
            mine.note(place(b0 + k0, 1), FAIL_HOST, st);
            break;
          }
          for (int32_t i = 0; i < m && !mine.failed(); ++i) {
            batch.take(i);
            extract(batch, i, (int32_t)k0 + i, mine);
          }
        }
      } catch (const std::bad_alloc &) {
        mine.note(place(b0 + a, 0), FAIL_MEMORY, 0);
      }
      fail.note(mine);
    };
    run_host_ranges(n, kBatch, share);
    const int64_t stop = fail.first.failed() ? cell_of_place(fail.first.at) - b0 : n;
    for (int32_t k = 0; k < stop; ++k)
      if (!sum(k)) return ctx->rc;
    if (fail.first.failed()) return report_failure(ctx, fail.first);
  }
  return 0;
}

// Phase 3: whole-sample means of the continuous columns.
int32_t whole_sample_means(ProcContext *ctx) {
  HostObject *e = ctx->summary_engine;
  const int32_t id = ctx->contxing->crossing_id, mode = cluster_mode(ctx), V = ctx->continuous_count;
  int32_t count = 0;
  set_design_flags(ctx);
  int32_t st = engine_select(e, id, ctx->key_flags, &count);
  if (st < 0) return host_fail(ctx, st);
  // Per cell its frequency, and per variable its counts, sums, shift and
  // mean about the shift.
  struct Parts {
    double n, mi, sum, sumwgt, shift, dev, dev_lo, min, max, engine, rr;
  };
  // Per variable the sums of w d and w over the cells, to twice the
  // precision, and whether a d could not be added; its observations, the
  // largest magnitude of its values and the powers of 2 of the engine's sums
  // of squares (the scales of its own).
  std::vector<TwiceDouble> sum_wd((size_t)V), sum_w((size_t)V);
  // The same sum of the cells' means themselves (K + d), and the sizes of
  // the terms of both: where the shift lies far beyond the means (the first
  // value a light row's far from the rest, values and weights spread
  // apart), the sum about it has lost their digits, or overflowed, and this
  // one keeps them.
  std::vector<TwiceDouble> sum_wm((size_t)V);
  std::vector<double> size_d((size_t)V, 0.0), size_m((size_t)V, 0.0);
  std::vector<double> nobs((size_t)V, 0.0), largest((size_t)V, 0.0), engine((size_t)V, 0.0);
  // Per variable the largest magnitude of a unit's total of w y: a cell's
  // sum with clusters (a unit's), else its sum and the root of its rows'
  // squared deviations sum r^2 (about the cell's mean: each w y within
  // them); an infinity where one is no number.
  std::vector<double> products((size_t)V, 0.0);
  std::vector<uint8_t> bad((size_t)V, 0);
  std::vector<double> freq;
  std::vector<Parts> parts;
  // The cells' weights in those sums times 2^wb, near 1 in all (the weight
  // total is known before the pass): their products with small means about
  // the shift stay numbers.
  const int32_t wb = rows_weighted(ctx) ? weight_total_scale(ctx->crossing_weight_total) : 0;
  auto extract = [&](CellBatch &b, int32_t i, int32_t k, CellFailure &) {
    ProcContext *c = b.ctx();
    freq[(size_t)k] = b.freq(i);
    for (int32_t v = 0; v < V; ++v) {
      const DodaSlotTable *t = ctx->continuous_vars[v].slots;
      Parts &p = parts[(size_t)k * (size_t)V + (size_t)v];
      p.n = cell_value(c, t, DODA_NOBS);
      p.mi = cell_value(c, t, DODA_NMISS);
      if (miss(p.n) || miss(p.mi) || p.n == 0) continue;
      p.sum = cell_value(c, t, DODA_SUM);
      p.sumwgt = cell_value(c, t, DODA_SUMWGT);
      p.shift = cell_value(c, t, DODA_SHIFT);
      p.dev = cell_value(c, t, DODA_CELL_DEV);
      p.dev_lo = cell_value(c, t, DODA_CELL_DEV_LO);
      p.min = cell_value(c, t, DODA_MIN);
      p.max = cell_value(c, t, DODA_MAX);
      p.engine = cell_value_scale(c, t) + cell_weight_scale(c, t);
      p.rr = ctx->moments_at_scale ? cell_statistic_as_held(c, t, DODA_CM_RR_AT_SCALE) : 0;
    }
  };
  auto sum = [&](int32_t k) {
    if (freq[(size_t)k] == 0) return data_error(ctx, 310), false;
    for (int32_t v = 0; v < V; ++v) {
      const Parts &p = parts[(size_t)k * (size_t)V + (size_t)v];
      if (miss(p.n) || miss(p.mi)) return data_error(ctx, 340), false;
      if (p.n == 0) continue;
      double *s = ctx->column_stats[v].slot;
      add_statistic(DODA_SUM, p.sum, &ctx->column_stats[v], COLKIND_CONTINUOUS, mode);
      add_statistic(DODA_DENOMWGT, p.sumwgt, &ctx->column_stats[v], COLKIND_CONTINUOUS, mode);
      // The mean about the variable's shift (the same in every cell).
      s[DODA_SHIFT] = p.shift;
      nobs[(size_t)v] += p.n;
      engine[(size_t)v] = p.engine;
      for (double x : {p.min, p.max})
        if (!miss(x) && !(fabs(x) <= largest[(size_t)v])) largest[(size_t)v] = fabs(x);
      const double unit = cell_products_bound(p.sum, p.rr, (int32_t)p.engine);
      if (!(unit <= products[(size_t)v])) products[(size_t)v] = unit;
      if (is_special_value(p.dev) || is_special_value(p.dev_lo) || is_special_value(p.sumwgt)) {
        bad[(size_t)v] = 1;
      } else {
        const double w = at_scale(p.sumwgt, wb);
        sum_wd[(size_t)v].add_product(w, TwiceDouble{p.dev, p.dev_lo});
        const TwiceDouble m = twice_add(TwiceDouble{p.shift, 0}, TwiceDouble{p.dev, p.dev_lo});
        sum_wm[(size_t)v].add_product(w, m);
        size_d[(size_t)v] += fabs(w * p.dev);
        size_m[(size_t)v] += fabs(w * m.hi);
        sum_w[(size_t)v].add(w);
      }
    }
    return true;
  };
  // Room for the cells of a block, or for them all when they are fewer.
  const int32_t per_cell = (int32_t)(sizeof(Parts) / sizeof(double)) * V;
  const size_t block = (size_t)std::min(pass_block(count, per_cell), std::max(count, 1));
  freq.assign(block, 0);
  parts.assign(block * (size_t)V, Parts{});
  // What extract reads: the counts, the sum, the weight, the shift and the
  // mean about it, the extremes, the engine's scales.
  const CodeFlags codes{DODA_NOBS,     DODA_NMISS, DODA_SUM, DODA_SUMWGT,      DODA_SHIFT,        DODA_CELL_DEV,
                        DODA_CELL_DEV_LO, DODA_MIN, DODA_MAX, DODA_VALUE_SCALE, DODA_WEIGHT_SCALE, DODA_CM_RR_AT_SCALE};
  if (whole_sample_pass(ctx, id, count, per_cell, false, codes, extract, sum) != 0) return ctx->rc;
  for (int32_t i = 0; i < ctx->continuous_count; ++i) {
    TwiceDouble D = bad[(size_t)i] ? TwiceDouble{MS(), 0} : twice_mean(sum_wd[(size_t)i], sum_w[(size_t)i]);
    double *s = ctx->column_stats[i].slot;
    // (Of the means themselves where their terms are 2^26 times smaller, or
    // the sum about the shift overflowed: less the shift, to twice the
    // precision.)
    if (!bad[(size_t)i] && (miss(D.hi) || size_m[(size_t)i] < 0x1p-26 * size_d[(size_t)i])) {
      const TwiceDouble M = twice_mean(sum_wm[(size_t)i], sum_w[(size_t)i]);
      if (!miss(M.hi) && !is_special_value(M.lo) && !miss(s[DODA_SHIFT]))
        D = twice_subtract(M, TwiceDouble{s[DODA_SHIFT], 0});
    }
    finish_linearization_mean(&ctx->column_stats[i], D.hi, D.lo);
    s[DODA_SUM] = 0;
    set_variance_scales(s, clustered(ctx),
                        {.largest = largest[(size_t)i],
                         .weight_total = s[DODA_DENOMWGT],
                         .rows = nobs[(size_t)i],
                         .engine = (int32_t)engine[(size_t)i],
                         .products = products[(size_t)i]});
  }
  return 0;
}

// Phase 4: whole-sample proportions of the level columns.  One walk over
// the variable's cells serves every level: each cell adds its weight to the
// denominator of every level column and its own weight to its level's sum,
// in cell order, as a walk per level would.
int32_t whole_sample_proportions(ProcContext *ctx) {
  HostObject *e = ctx->summary_engine;
  int32_t mode = cluster_mode(ctx);
  for (int32_t v = 0; v < ctx->categorical_count; ++v) {
    CategoricalVar &c = ctx->categorical_vars[v];
    ClassVarEntry *ce = &ctx->class_vars[c.class_index];
    int32_t id = ctx->catvar_crossings[v]->crossing_id, pos = catvar_position(ctx, v), count = 0;
    set_design_flags(ctx);
    ctx->key_flags[pos] = 1;
    int32_t st = engine_select(e, id, ctx->key_flags, &count);
    if (st < 0) return host_fail(ctx, st);
    DodaVector *first = &ctx->column_stats[c.first_column];
    // Every level's denominator adds the same weights in the same order: when
    // they all start alike (as they do) one of them is summed and copied to
    // the others at the end, which keeps a variable of many levels linear.
    bool alike = true;
    for (int32_t l = 2; l <= c.level_count && alike; ++l)
      alike = memcmp(&first[l - 1].slot[DODA_DENOMWGT], &first[0].slot[DODA_DENOMWGT], sizeof(double)) == 0;
    const int32_t summed = alike && c.level_count > 0 ? 1 : c.level_count;
    // Per cell its counts, weights and level.
    struct Parts {
      double n, mi, sumwgt, weight, weight_scale, sumwgt_lo;
      int32_t level;
    };
    std::vector<Parts> parts((size_t)pass_block(count, 7));
    double nobs = 0, weight_scale = 0;
    // The denominator and every level's weight to twice the precision, for
    // the proportions' low parts (level_proportion_low).
    TwiceDouble denominator;
    std::vector<TwiceDouble> level_weight((size_t)(c.level_count > 0 ? c.level_count : 1));
    auto extract = [&](CellBatch &b, int32_t i, int32_t k, CellFailure &) {
      ProcContext *x = b.ctx();
      parts[(size_t)k] = {cell_value(x, c.slots, DODA_NOBS),   cell_value(x, c.slots, DODA_NMISS),
                          cell_value(x, c.slots, DODA_SUMWGT), x->cell_weight_sum,
                          (double)cell_weight_scale(x, c.slots), weight_sum_low(x, c.slots), b.key(i)[pos]};
    };
    auto sum = [&](int32_t k) {
      const Parts &p = parts[(size_t)k];
      if (miss(p.n) || miss(p.mi)) return data_error(ctx, 340), false;
      nobs += p.n;
      weight_scale = p.weight_scale;
      if (p.n == 0 && !ctx->missing_as_level) return true;
      const double wsum = ctx->missing_as_level ? p.weight : p.sumwgt;
      for (int32_t l = 1; l <= summed; ++l) add_statistic(DODA_DENOMWGT, wsum, &first[l - 1], COLKIND_LEVEL, mode);
      const int32_t l = p.level;
      if (!miss(wsum)) denominator.add(weight_sum_twice(wsum, p.sumwgt_lo));
      if (l >= 1 && l <= c.level_count) {
        add_statistic(DODA_SUM, level_is_missing(ce, l) ? p.weight : p.sumwgt, &first[l - 1], COLKIND_LEVEL, mode);
        if (!miss(wsum)) level_weight[(size_t)l - 1].add(weight_sum_twice(wsum, p.sumwgt_lo));
      }
      return true;
    };
    // What extract reads: the counts and weight of the variable (with its
    // low part), the cell's weight (statistic 6 of the weight variable, or 34
    // without one), the power of 2 of the weights' squares.
    const CodeFlags codes{DODA_NOBS, DODA_NMISS, DODA_SUMWGT, 34, DODA_WEIGHT_SCALE, DODA_SUMWGT_LO};
    if (whole_sample_pass(ctx, id, count, 7, true, codes, extract, sum) != 0) return ctx->rc;
    for (int32_t l = summed + 1; l <= c.level_count; ++l) first[l - 1].slot[DODA_DENOMWGT] = first[0].slot[DODA_DENOMWGT];
    for (int32_t l = 1; l <= c.level_count; ++l) {
      DodaVector *w = &first[l - 1];
      if (miss(w->slot[DODA_SUM])) {
        w->slot[DODA_LINMEAN] = w->slot[DODA_SUM] = MS();
      } else if (w->slot[DODA_SUM] > 0) {
        evaluate_statistic(DODA_LINMEAN, 0, w, COLKIND_LEVEL, 0);
        w->slot[DODA_SUM] = 0;
      }
      // A level column's values are 0 or 1: its shift is 0, its proportion
      // to twice the precision.
      w->slot[DODA_LINDEV] = w->slot[DODA_LINMEAN];
      w->slot[DODA_LINDEV_LO] = level_proportion_low(level_weight[(size_t)l - 1].normalized(), denominator.normalized(),
                                                      w->slot[DODA_LINMEAN]);
      w->slot[DODA_SHIFT] = 0;
      set_variance_scales(w->slot, clustered(ctx),
                          {.largest = 1, .weight_total = w->slot[DODA_DENOMWGT], .rows = nobs,
                           .engine = engine_scale(weight_scale)});
    }
    ctx->key_flags[pos] = 0;
  }
  ctx->missing_level_column = 0;
  return 0;
}

// The cell counts of a unit (accumulate_cell_counts) under the codes
// `codes`: the evaluation list, or those of it that act here
// (counting_codes), in the same order.
void cell_counts(ProcContext *ctx, DodaVector *v, const DodaSlotTable *t, int32_t column, double u, const int32_t *codes,
                 int32_t count) {
  int32_t kind = kind_of(ctx, column), mode = cluster_mode(ctx);
  double N = cell_value(ctx, t, DODA_NOBS), Mi = cell_value(ctx, t, DODA_NMISS);
  if (miss(N) || miss(Mi)) {
    data_error(ctx, 340);
    return;
  }
  double g = ctx->missing_level_column ? Mi : N, e = ctx->missing_level_column ? 0 : Mi;
  const DodaVector *whole = &ctx->column_stats[column];
  if (g == 0) {
    if (e == 0) return;
    if (kind == COLKIND_CONTINUOUS) {
      if (whole->slot[DODA_DENOMWGT] == 0) {
        static const int32_t codes[] = {DODA_SUM, DODA_VAR, DODA_VARSUM, DODA_MIN, DODA_MAX, DODA_SUMWGT, DODA_DF};
        for (int32_t c : codes) evaluate_statistic(c, MS(), v, kind, mode);
        evaluate_statistic(DODA_NMISS, e, v, kind, mode);
      } else {
        evaluate_statistic(DODA_NMISS, e, v, kind, mode);
        if (mode) v->slot[DODA_NCLU_EMPTY] += 1;
      }
      return;
    }
  }
  for (int32_t i = 0; i < count; ++i) {
    int32_t code = codes[i];
    switch (code) {
      case DODA_NOBS: add_statistic(code, N, v, kind, mode); break;
      case DODA_NMISS: add_statistic(code, Mi, v, kind, mode); break;
      case DODA_MIN:
      case DODA_MAX: evaluate_statistic(code, cell_value(ctx, t, code), v, kind, mode); break;
      case DODA_RANGE: evaluate_statistic(code, 0, v, kind, mode); break;
      case DODA_SUMWGT:
        add_statistic(code, kind == COLKIND_CONTINUOUS ? cell_value(ctx, t, DODA_SUMWGT) : u, v, kind, mode);
        break;
      case DODA_SUM:
        add_statistic(code,
                      kind == COLKIND_CONTINUOUS ? cell_value(ctx, t, DODA_SUM)
                      : ctx->missing_as_level   ? ctx->cell_weight_sum
                                                : cell_value(ctx, t, DODA_SUMWGT),
                      v, kind, mode);
        break;
      case DODA_NCLU: evaluate_statistic(code, g != 0 ? 1 : 0, v, kind, mode); break;
      case DODA_LINMEAN: copy_linearization_means(v, whole); break;
      case DODA_DENOMWGT: v->slot[code] = whole->slot[code]; break;
      default: break;
    }
  }
}

// The codes of the evaluation list that cell_counts acts on, in their order.
std::vector<int32_t> counting_codes(const ProcContext *ctx) {
  return eval_codes_among(ctx, {DODA_NOBS, DODA_NMISS, DODA_MIN, DODA_MAX, DODA_RANGE, DODA_SUMWGT, DODA_SUM,
                                DODA_NCLU, DODA_LINMEAN, DODA_DENOMWGT});
}

// The shares of a pass by strata: the runs of cells of each stratum (all of
// them in one share when a stratum has more than one run, or without
// strata), f(first run, end run) on the host's threads.
template <class F>
void run_by_strata(const StratumRuns &runs, const F &f) {
  if (runs.apart) return run_host_ranges(runs.runs(), 1, f);
  f(0, runs.runs());
}

// Phase 5: strata (or the whole sample) of the continuous columns, the
// strata shared out over the host's threads.
int32_t strata_continuous(ProcContext *ctx) {
  HostObject *e = ctx->summary_engine;
  int32_t id = ctx->contxing->crossing_id, count = 0;
  set_design_flags(ctx);
  int32_t st = engine_select(e, id, ctx->key_flags, &count);
  if (st < 0) return host_fail(ctx, st);
  if (count == 0) return 0;
  // Each cell: its frequency (step 0), its stratum (1), its read (2), its
  // variables (3).
  std::vector<int32_t> keys;
  std::vector<double> freqs;
  if ((st = read_keys(ctx, id, count, keys, &freqs)) < 0) return host_fail(ctx, st);
  CellFailure first;
  for (int32_t k = 0; k < count; ++k)
    if (freqs[(size_t)k] == 0) {
      first.note(place(k, 0), FAIL_DATA, 310);
      break;
    }
  const StratumRuns runs = stratum_runs(ctx, keys, count, nullptr, 1, first);
  const int32_t limit = first.failed() ? (int32_t)cell_of_place(first.at) : count;
  const std::vector<int32_t> codes = counting_codes(ctx);
  SharedFailure fail;
  auto share = [&](int64_t a, int64_t z) {
    CellFailure mine;
    try {
      CellBatch batch(ctx, id, std::min(kBatch, std::max(count, 1)), false);
      ProcContext *c = batch.ctx();
      for (int64_t r = a; r < z && !mine.failed(); ++r) {
        const int32_t h = runs.h[(size_t)r];
        DodaVector *base = h >= 0 ? stratum_vector(ctx, h, 0) : ctx->column_stats;
        const int32_t stop = std::min(runs.begin[(size_t)r + 1], limit);
        if (h >= 0 && stop > runs.begin[(size_t)r])
          touch_for_writing(base, sizeof(DodaVector) * (size_t)ctx->continuous_count);
        for (int32_t k0 = runs.begin[(size_t)r]; k0 < stop && !mine.failed(); k0 += batch.capacity()) {
          const int32_t m = std::min(batch.capacity(), stop - k0), read = batch.read(k0, m);
          if (read < 0) {
            mine.note(place(k0, 2), FAIL_HOST, read);
            break;
          }
          for (int32_t i = 0; i < m; ++i) {
            batch.take(i);
            unit_weight_squares(c, false);
            for (int32_t v = 0; v < ctx->continuous_count; ++v) {
              const DodaSlotTable *t = ctx->continuous_vars[v].slots;
              if (!counts_readable(c, t)) {
                mine.note(place(k0 + i, 3), FAIL_UNIT_DATA, 352);
                break;
              }
              c->missing_level_column = 0;
              cell_counts(c, &base[v], t, v, 0, codes.data(), (int32_t)codes.size());
              accumulate_psu_moments(c, &base[v], t, v, 0, 0, 0, 0);
              base[v].slot[DODA_FRACTION] = stratum_fraction(c, h);
            }
            if (mine.failed()) break;
          }
        }
      }
    } catch (const std::bad_alloc &) {
      mine.note(place(runs.begin[(size_t)a], 0), FAIL_MEMORY, 0);
    }
    fail.note(mine);
  };
  run_by_strata(runs, share);
  fail.note(first);
  if (fail.first.failed()) return report_failure(ctx, fail.first);
  return 0;
}

// The unit (PSU or stratum) of a level variable whose cell was just read
// (freq: its rows): false when it has no weight; else the observations of
// the variable it counts (0 when its weight sum is missing), its sum of
// weights and of squared weights (times 2^2b, the power of 2 of the
// engine's squares of the weights), and their low parts (u_lo, q_lo).
bool unit_weights(ProcContext *ctx, const DodaSlotTable *T, double freq, double *n, double *u, double *q,
                  double *u_lo = nullptr, double *q_lo = nullptr) {
  unit_weight_squares(ctx, false);
  const double rows = rows_weighted(ctx) ? ctx->cell_weight_n : freq;
  if (rows == 0) return false;
  if (u_lo) *u_lo = weight_sum_low(ctx, T);
  if (q_lo) *q_lo = weight_squares_low(ctx, T);
  if (ctx->missing_as_level) {
    *u = ctx->cell_weight_sum;
    *q = cell_weight_squares_at_scale(ctx);
  } else {
    *u = cell_value(ctx, T, DODA_SUMWGT);
    *q = cell_sum_at_scale(ctx, T, DODA_SUMSQWGT_AT_SCALE);
  }
  if (miss(*u))
    *n = 0;
  else
    *n = ctx->missing_as_level ? add(cell_value(ctx, T, DODA_NOBS), cell_value(ctx, T, DODA_NMISS))
                               : cell_value(ctx, T, DODA_NOBS);
  return true;
}

// A unit's moments of a column of this kind in stratum vector v; W is the
// column's whole-sample denominator; u_lo and q_lo the low parts of a level
// column's unit weights u and q (unit_weights).
void psu_moments(ProcContext *ctx, DodaVector *v, const DodaSlotTable *t, int32_t kind, double W, double n, double u,
                 double q, int32_t absent, double u_lo = 0, double q_lo = 0) {
  int32_t mode = cluster_mode(ctx);
  double *s = v->slot;
  double N = absent ? 0 : cell_value(ctx, t, DODA_NOBS), Mi = absent ? 1 : cell_value(ctx, t, DODA_NMISS);
  if (miss(N) || miss(Mi)) {
    data_error(ctx, 340);
    return;
  }
  if (N == 0 && (Mi == 0 || kind == COLKIND_CONTINUOUS)) return;
  s[DODA_CELL_NOBS] = n;
  const bool level = kind == COLKIND_LEVEL;
  if (mode) {
    double y = !level ? cell_value(ctx, t, DODA_SUM)
               : absent ? 0
               : ctx->missing_as_level ? ctx->cell_weight_sum
                                       : cell_value(ctx, t, DODA_SUMWGT);
    // The unit's values at the scales of the column's sums of squares; a
    // continuous column's total about the stratum's centre.
    const int32_t kz = scale_slot(s[DODA_VAR_SCALE]), kt = scale_slot(s[DODA_VARSUM_SCALE]);
    double yt = at_scale(y, kt), y_terms = fabs(y);
    if (!level)
      yt = unit_total_about_centre(s, yt, cell_value(ctx, t, DODA_SUMWGT),
                                   TwiceDouble{cell_value(ctx, t, DODA_CELL_DEV), cell_value(ctx, t, DODA_CELL_DEV_LO)},
                                   kt, &y_terms);
    evaluate_statistic(DODA_SSOFCLUS, yt, v, kind, mode);
    evaluate_statistic(DODA_MPSUSUM, yt, v, kind, mode);
    // The mean's unit value: a level's weight less p times the unit's; a
    // continuous column's sum of w (y - mean), formed from the PSU's mean
    // about the shift to its last digits (weight 0: nothing more to take),
    // with the weights near 1 (times 2^b).
    if (!level) {
      const int32_t b = weight_total_scale(s[DODA_DENOMWGT]);
      const double x = unit_mean_sum(ctx, t, s, b);
      if (!absent)
        add_unit_noise(s, {.y = y_terms,
                           .x_terms = unit_mean_sum_terms(ctx, t, s, x, b),
                           .spread = cell_spread(ctx, t),
                           .b = b,
                           .mean_spread = cell_spread(ctx, t, b)});
      // (Over the denominator weight times 2^b too.)
      const double den = s[DODA_DENOMWGT];
      s[DODA_DENOMWGT] = at_scale(den, b);
      s[DODA_ZVALUE] = 0;
      evaluate_statistic(DODA_ZVALUE, at_scale(x, kz), v, kind, mode);
      s[DODA_DENOMWGT] = den;
    } else if (!ctx->missing_as_level && !absent && !miss(y) && !miss(u) &&
               level_numerator_cancels(y, u, s[DODA_LINDEV])) {
      // y - p u to twice the precision where it cancels: the unit's weight
      // and the level's (its part of the unit's, whose sums the engine forms
      // from the level cells' to twice the precision) and p, so that a unit
      // whose share of the level lies near p (all its rows of a level of p
      // near 1) keeps the digits of (1 - p) y - p (u - y).  It carries the
      // rounding of those two parts.
      const TwiceDouble pd{s[DODA_LINDEV], s[DODA_LINDEV_LO]};
      const TwiceDouble yd = weight_sum_twice(y, cell_value(ctx, t, DODA_SUMWGT_LO)), ud = weight_sum_twice(u, u_lo);
      const double one_minus_p = twice_difference(1, 0, pd.hi, pd.lo);
      const TwiceDouble outside = twice_subtract(ud, yd);
      add_unit_noise(s, {.y = y, .x_terms = fabs(one_minus_p * y) + fabs(pd.hi * outside.hi)});
      s[DODA_ZVALUE] = 0;
      evaluate_statistic(DODA_ZVALUE, at_scale(level_unit_numerator(yd, ud, pd), kz), v, kind, mode);
    } else {
      // (A PSU without the level adds -p u / W, no difference of sums.)
      if (!absent) add_unit_noise(s, {.y = y, .w = u, .x_terms = fabs(y)});
      s[DODA_ZVALUE] = at_scale(u, kz);
      evaluate_statistic(DODA_ZVALUE, at_scale(y, kz), v, kind, mode);
    }
    evaluate_statistic(DODA_ZSS, 0, v, kind, mode);
    evaluate_statistic(DODA_ZMEAN, s[DODA_ZVALUE], v, kind, mode);
    return;
  }
  double ybar = s[DODA_LINMEAN];
  double W2 = mul(W, W);
  // Without clusters the units are the rows: their sums of squares come from
  // the engine's, taken at the powers of 2 a and b of the values and the
  // weights (0 but for small ones); those of the mean are held times 2^2kz,
  // those of the total times 2^2kt, as with clusters.
  const int32_t kz = scale_slot(s[DODA_VAR_SCALE]), kt = scale_slot(s[DODA_VARSUM_SCALE]);
  if (rows_weighted(ctx)) {
    if (!level) {
      // Every observation a unit: the total's unit values t = w y and the
      // mean's z = w (y - ybar) / W, their sums of squared deviations from
      // the stratum's co-moments about the shift (at 2^(2a + 2b), over W
      // times 2^b for the mean's).
      const CellMoments m = cell_moments(ctx, t);
      const double d = s[DODA_LINDEV], d_lo = s[DODA_LINDEV_LO];
      const bool usable = !cell_weights_lost(s, m, d, d_lo) && cell_moments_usable(m) && !miss(d) && !miss(d_lo) &&
                          !miss(W) && W > 0;
      const int32_t to_total = 2 * kt - moments_scale(m), to_mean = 2 * kz - 2 * m.a;
      const double Wb = at_scale(W, m.b);
      s[DODA_SSOFCLUS] = usable ? at_scale(cell_total_ss(m), to_total) : MS();
      if (usable) s[DODA_SS_NOISE] = terms_noise(at_scale(cell_total_ss_terms(m), to_total));
      evaluate_statistic(DODA_SSOFCLUS, 0, v, kind, 0);
      evaluate_statistic(DODA_MPSUSUM, at_scale(cell_value(ctx, t, DODA_SUM), kt), v, kind, 0);
      rows_total_centre(s);
      s[DODA_ZMEAN] = usable ? at_scale(cell_mean_sum(m, d, d_lo) / (Wb * N), kz) : MS();
      s[DODA_ZSS] = usable ? over_square_at_scale(cell_mean_ss(m, d, d_lo), Wb, to_mean) : MS();
      if (usable) s[DODA_ZSS_NOISE] = terms_noise(over_square_at_scale(cell_mean_ss_terms(m, d, d_lo), Wb, to_mean));
      evaluate_statistic(DODA_ZSS, 0, v, kind, 0);
    } else if (!absent) {
      s[DODA_SSOFCLUS] = cell_value(ctx, t, DODA_SUMSQWGT_X2);
      evaluate_statistic(DODA_SSOFCLUS, cell_value(ctx, t, DODA_SUM), v, kind, 0);
      evaluate_statistic(DODA_MPSUSUM, cell_value(ctx, t, DODA_SUM), v, kind, 0);
      // The weights at 2^b, where their squares are numbers: the level's
      // proportions and the mean's values are the same, the total's held at
      // 2^kt.
      const int32_t b = cell_weight_scale(ctx, t);
      double wl = at_scale(ctx->missing_as_level ? ctx->cell_weight_sum : cell_value(ctx, t, DODA_SUMWGT), b);
      double sl = ctx->missing_as_level ? cell_weight_squares_at_scale(ctx)
                                         : cell_sum_at_scale(ctx, t, DODA_SUMSQWGT_AT_SCALE);
      const double Wb = at_scale(W, b), ub = at_scale(u, b), W2b = mul(Wb, Wb);
      double p = ybar;
      s[DODA_MPSUSUM] = at_scale(dvd(wl, s[DODA_CELL_NOBS]), kt - b);
      s[DODA_SSOFCLUS] = at_scale(sub(sl, dvd(mul(wl, wl), s[DODA_CELL_NOBS])), 2 * (kt - b));
      s[DODA_SS_NOISE] = terms_noise(at_scale(fabs(sl) + wl * wl / s[DODA_CELL_NOBS], 2 * (kt - b)));
      LevelUnitRows r;
      r.nl = N;
      r.wl = weight_sum_twice(wl, at_scale(weight_sum_low(ctx, t), b));
      r.sl = weight_sum_twice(sl, weight_squares_low(ctx, t));
      if (level_rows_of_unit(ctx, s, &r, LevelStratumUnits{n, n, {ub, at_scale(u_lo, b)}, {q, q_lo}, Wb, kz})) {
        // The total's values w l about their mean, from the same parts.
        double terms = 0;
        const double ss = level_total_rows_ss(r, &terms);
        s[DODA_SSOFCLUS] = at_scale(ss, 2 * (kt - b));
        s[DODA_SS_NOISE] = terms_noise(at_scale(terms, 2 * (kt - b)));
        return;
      }
      double tt = dvd(sub(wl, mul(p, ub)), n);
      double num = sub(add(mul(q, mul(p, p)), mul(sub(1, mul(2, p)), sl)), mul(n, mul(tt, tt)));
      s[DODA_ZSS] = at_scale(dvd(num, W2b), 2 * kz);
      s[DODA_ZSS_NOISE] = terms_noise(at_scale((fabs(q * p * p) + fabs((1 - 2 * p) * sl) + fabs(n * tt * tt)) / W2b, 2 * kz));
      s[DODA_ZMEAN] = at_scale(dvd(tt, Wb), kz);
    } else {
      const int32_t b = cell_weights_scale(ctx);
      const double Wb = at_scale(W, b), ub = at_scale(u, b), W2b = mul(Wb, Wb);
      double p = ybar;
      LevelUnitRows r;
      if (level_rows_of_unit(ctx, s, &r, LevelStratumUnits{n, n, {ub, at_scale(u_lo, b)}, {q, q_lo}, Wb, kz})) return;
      double tt = dvd(miss(p) || miss(ub) ? MS() : -p * ub, n);
      s[DODA_ZSS] = at_scale(dvd(sub(mul(q, mul(p, p)), mul(n, mul(tt, tt))), W2b), 2 * kz);
      s[DODA_ZSS_NOISE] = terms_noise(at_scale((fabs(q * p * p) + fabs(n * tt * tt)) / W2b, 2 * kz));
      s[DODA_ZMEAN] = at_scale(dvd(tt, Wb), kz);
    }
    return;
  }
  if (!level) {
    // (Unweighted: the engine's CSS at 2^2a.)
    const int32_t a = cell_value_scale(ctx, t);
    const double css = cell_sum_at_scale(ctx, t, DODA_CSS_AT_SCALE);
    s[DODA_SSOFCLUS] = at_scale(css, 2 * (kt - a));
    s[DODA_MPSUSUM] = at_scale(cell_value(ctx, t, DODA_MEAN), kt);
    rows_total_centre(s);
    s[DODA_ZSS] = at_scale(dvd(css, W2), 2 * (kz - a));
    // (stratum mean - ybar) / W from the means about the shift.
    const CellMoments m = cell_moments(ctx, t);
    const double d = s[DODA_LINDEV], d_lo = s[DODA_LINDEV_LO];
    s[DODA_ZMEAN] = at_scale(cell_moments_usable(m) && !miss(d) && !miss(d_lo) && m.sum_w > 0
                                 ? dvd(cell_offset(m, d, d_lo), W)
                                 : dvd(sub(dvd(s[DODA_SUM], s[DODA_SUMWGT]), ybar), W),
                             kz);
  } else if (!absent) {
    double wl = ctx->missing_as_level ? ctx->cell_weight_sum : cell_value(ctx, t, DODA_SUMWGT);
    double p = ybar;
    s[DODA_MPSUSUM] = dvd(wl, s[DODA_CELL_NOBS]);
    // (wl - wl^2 / n as wl (n - wl) / n: no digit lost where the level
    // holds nearly every row.)
    s[DODA_SSOFCLUS] = s[DODA_ZSS] = miss(wl) || miss(n) || !(n > 0) ? sub(wl, dvd(mul(wl, wl), n)) : wl * (n - wl) / n;
    s[DODA_ZSS] = dvd(s[DODA_ZSS], W2);
    s[DODA_ZMEAN] = dvd(sub(s[DODA_MPSUSUM], p), W);
  } else {
    s[DODA_SSOFCLUS] = s[DODA_ZSS] = 0;
    s[DODA_ZMEAN] = dvd(miss(ybar) ? MS() : -ybar, W);
  }
}

// Count, mean, sum of squared deviations and sum of some values.
struct Run {
  double n = 0, mean = 0, m2 = 0, sum = 0;
};

// Two runs as one, a's values first (Chan, Golub and LeVeque).
Run joined(const Run &a, const Run &b) {
  if (b.n == 0) return a;
  if (a.n == 0) return b;
  Run r;
  r.n = a.n + b.n;
  const double delta = b.mean - a.mean;
  r.mean = a.mean + delta * (b.n / r.n);
  r.m2 = a.m2 + b.m2 + delta * delta * (a.n * b.n / r.n);
  r.sum = a.sum + b.sum;
  return r;
}

// The runs of any stretch of a sequence of values (a segment tree).
class RunTree {
 public:
  void build(const std::vector<double> &values, const std::vector<uint8_t> &used) {
    size_ = 1;
    while (size_ < values.size()) size_ *= 2;
    node_.assign(2 * size_, Run{});
    for (size_t i = 0; i < values.size(); ++i)
      if (used[i]) node_[size_ + i] = Run{1, values[i], 0, values[i]};
    for (size_t i = size_ - 1; i >= 1; --i) node_[i] = joined(node_[2 * i], node_[2 * i + 1]);
  }
  // Values [a, b), in order.
  Run query(size_t a, size_t b) const {
    Run left, right;
    const Run *tail[64];  // at most one node a level
    size_t n = 0;
    for (a += size_, b += size_; a < b; a /= 2, b /= 2) {
      if (a & 1) left = joined(left, node_[a++]);
      if (b & 1) tail[n++] = &node_[--b];
    }
    for (size_t i = n; i-- > 0;) right = joined(right, *tail[i]);
    return joined(left, right);
  }

 private:
  size_t size_ = 1;
  std::vector<Run> node_;
};

// Rows of nkey integers (kept elsewhere, row r at keys[r * nkey]) found by
// their values (open addressing).
class KeyTable {
 public:
  void build(const std::vector<int32_t> &keys, size_t nkey) {
    keys_ = &keys;
    nkey_ = nkey;
    const size_t rows = nkey ? keys.size() / nkey : 0;
    size_t size = 16;
    while (size < 2 * rows) size *= 2;
    slot_.assign(size, -1);
    for (size_t r = 0; r < rows; ++r) {
      size_t i = hash(&keys[r * nkey]) & (size - 1);
      while (slot_[i] >= 0) i = (i + 1) & (size - 1);
      slot_[i] = (int32_t)r;
    }
  }
  // The row with these values, or -1.
  int32_t find(const int32_t *key) const {
    const size_t mask = slot_.size() - 1;
    for (size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      const int32_t r = slot_[i];
      if (r < 0 || memcmp(&(*keys_)[(size_t)r * nkey_], key, nkey_ * sizeof(int32_t)) == 0) return r;
    }
  }

 private:
  uint64_t hash(const int32_t *key) const {
    uint64_t h = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < nkey_; ++i) {
      h ^= (uint32_t)key[i];
      h *= 0xBF58476D1CE4E5B9ull;
      h ^= h >> 31;
    }
    return h;
  }
  const std::vector<int32_t> *keys_ = nullptr;
  size_t nkey_ = 0;
  std::vector<int32_t> slot_;
};

// The NOMCAR adjustment of one stratum vector: m units without a usable
// value join n units with values as units whose linearized value is 0.
void nomcar_adjust(double *s, double m, double n) {
  double Np = m + n;
  s[DODA_NUNITS_ALL] = Np;
  if (!(Np > 1) || n == 0 || m == 0 || miss(Np)) return;
  if (n <= 1) {
    const double mean = total_units_mean(s);
    s[DODA_ZSS] = m * n * s[DODA_ZMEAN] * s[DODA_ZMEAN] / (Np - 1);
    s[DODA_SSOFCLUS] = m * n * mean * mean / (Np - 1);
  } else {
    double g = (Np / (Np - 1)) * (n - 1) / n;
    const double mean = total_units_mean(s);
    s[DODA_ZSS] = g * (s[DODA_ZSS] + s[DODA_ZMEAN] * s[DODA_ZMEAN] * n * m / Np);
    s[DODA_SSOFCLUS] = g * (s[DODA_SSOFCLUS] + mean * mean * n * m / Np);
  }
}

// A unit's usable observations of a variable, its sum and sum of squared weights.
struct UnitWeights {
  double n = 0, u = 0, q = 0;
  double u_lo = 0, q_lo = 0;  // the low parts of u and q (unit_weights)
};

// The PSUs of the design for a categorical variable's level columns: each
// with its stratum vector and its place there, its usable observations, sum
// and sum of squared weights; every level's PSUs; per stratum the runs of
// the weight sums.
struct LevelUnits {
  std::vector<int32_t> keys;      // per unit: its key
  std::vector<int32_t> stratum;   // per unit: its stratum vector (0 without strata)
  std::vector<UnitWeights> w;     // per unit
  std::vector<std::vector<int32_t>> by_rank;   // per stratum vector: its units in walk order
  std::vector<std::vector<int32_t>> empty;     // per stratum vector: ranks of its units without observations
  std::vector<RunTree> runs;                   // per stratum vector: the weight sums by rank
  std::vector<int32_t> rank;                   // per unit
};

// The means a level column is linearized about, as the strata pass had them.
struct LevelMeans {
  double linmean = 0, lindev = 0, lindev_lo = 0, shift = 0, denomwgt = 0, var_scale = 0, varsum_scale = 0;
};

LevelMeans means_of(const DodaVector *whole) {
  const double *w = whole->slot;
  return {w[DODA_LINMEAN], w[DODA_LINDEV],    w[DODA_LINDEV_LO],   w[DODA_SHIFT],
          w[DODA_DENOMWGT], w[DODA_VAR_SCALE], w[DODA_VARSUM_SCALE]};
}

void set_means(DodaVector *v, const LevelMeans &m) {
  v->slot[DODA_LINMEAN] = m.linmean;
  v->slot[DODA_LINDEV] = m.lindev;
  v->slot[DODA_LINDEV_LO] = m.lindev_lo;
  v->slot[DODA_SHIFT] = m.shift;
  v->slot[DODA_DENOMWGT] = m.denomwgt;
  v->slot[DODA_VAR_SCALE] = m.var_scale;
  v->slot[DODA_VARSUM_SCALE] = m.varsum_scale;
}

// One PSU without the level joins vj, as the walk of the PSUs took it.
void absent_unit(ProcContext *ctx, DodaVector *vj, const LevelMeans &m, const UnitWeights &w, double fraction) {
  double *s = vj->slot;
  s[DODA_NCLU_EMPTY] += 1;
  set_means(vj, m);
  evaluate_statistic(DODA_SUMWGT, w.u, vj, COLKIND_LEVEL, 1);
  psu_moments(ctx, vj, nullptr, COLKIND_LEVEL, m.denomwgt, w.n, w.u, w.q, 1);
  s[DODA_FRACTION] = fraction;
}

// The PSUs of ranks [a, stop) of a stratum, none with the level and all with
// observations, join vj; r is the run of their weight sums.  The PSU of rank
// i is units[order[i]], or units[i] without order.
void absent_stretch(ProcContext *ctx, DodaVector *vj, const LevelMeans &m, const UnitWeights *units,
                    const int32_t *order, int32_t a, int32_t stop, const Run &r, double fraction) {
  auto unit = [&](int32_t i) -> const UnitWeights & { return units[order ? order[i] : i]; };
  double *s = vj->slot;
  // A level column's mean about its shift (0) is its proportion.
  const double p = m.lindev, W = m.denomwgt;
  // The units so far, as the whole sample's rules count them.
  const double n0 = add(s[DODA_NCLU], s[DODA_NCLU_EMPTY]);
  bool plain = !miss(p) && !miss(W) && W != 0 && !miss(n0) && n0 >= 0 && !miss(s[DODA_SUMWGT]);
  for (int32_t code : {DODA_ZMEAN, DODA_ZSS, DODA_MPSUSUM, DODA_SSOFCLUS}) plain = plain && !miss(s[code]);
  // The run's sums, or (a missing part, an overflow) its PSUs one by one.
  const double k = r.n, n = n0 + k, scale = at_scale(-p / W, scale_slot(m.var_scale));
  const double zmean_run = scale * r.mean, zm2 = scale * scale * r.m2;
  double zmean = zmean_run, zss = zm2, mean = 0, ss = 0;
  if (n0 != 0) {
    const double delta = zmean_run - s[DODA_ZMEAN];
    zmean = s[DODA_ZMEAN] + delta * (k / n);
    zss = s[DODA_ZSS] + zm2 + delta * delta * (n0 * k / n);
    ss = s[DODA_SSOFCLUS] + s[DODA_MPSUSUM] * s[DODA_MPSUSUM] * (n0 * k / n);
    mean = s[DODA_MPSUSUM] * (n0 / n);
  }
  const double sumw = add(s[DODA_SUMWGT], r.sum);
  if (!plain || r.n != stop - a || !std::isfinite(zmean) || !std::isfinite(zss) || !std::isfinite(ss) || miss(sumw)) {
    for (int32_t i = a; i < stop; ++i) absent_unit(ctx, vj, m, unit(i), fraction);
    return;
  }
  s[DODA_NCLU_EMPTY] += k;
  set_means(vj, m);
  s[DODA_SUMWGT] = sumw;
  s[DODA_CELL_NOBS] = unit(stop - 1).n;
  s[DODA_ZVALUE] = scale * unit(stop - 1).u;
  s[DODA_ZMEAN] = zmean;
  s[DODA_ZSS] = zss;
  s[DODA_MPSUSUM] = mean;
  s[DODA_SSOFCLUS] = ss;
  s[DODA_FRACTION] = fraction;
}

// A stratum without the level (no clusters) joins vj: its cell's weights w.
void absent_stratum(ProcContext *ctx, DodaVector *vj, const LevelMeans &m, const UnitWeights &w, double fraction) {
  if (w.n == 0) {
    vj->slot[DODA_NUNITS_ALL] += 1;
    return;
  }
  set_means(vj, m);
  evaluate_statistic(DODA_SUMWGT, w.u, vj, COLKIND_LEVEL, 0);
  psu_moments(ctx, vj, nullptr, COLKIND_LEVEL, m.denomwgt, w.n, w.u, w.q, 1, w.u_lo, w.q_lo);
  vj->slot[DODA_FRACTION] = fraction;
}

// One step of the walk of a stratum's PSUs by rank for a level it does not
// have: the PSUs [from, to) with observations, whose weight sums' run is r,
// then (when to is not the end) the PSU at rank to, which has none.
struct Stretch {
  int32_t from = 0, to = 0;
  Run r;
};

// What forms the stratum vectors of one categorical variable's level columns
// in the strata without the level.
struct LevelStrataVar {
  int32_t first = 0;             // its first column
  bool apart = false;            // its vectors are kept apart (else all in stratum_stats)
  bool clustered = false;
  std::vector<LevelMeans> means;  // per level (from 0)
  // With clusters, per stratum: its PSUs by rank and the walk of them all.
  std::vector<std::vector<UnitWeights>> units;
  std::vector<std::vector<Stretch>> walk;
  // Without clusters, per stratum: whether it has a cell with weights, and its weights.
  std::vector<uint8_t> has_cell;
  std::vector<UnitWeights> cell;
};

// The whole sample's stratum vectors of the level columns
// (ProcContext::level_strata).  A variable of many levels under strata would
// need a vector per stratum and level, most of them for levels a stratum
// does not have: the strata pass keeps one only for each stratum and level
// it meets (sorted by column and stratum once the pass is over), and
// whole_stratum_vector forms the others when they are read, by the steps the
// pass would have taken, from what the pass recorded of every stratum.  Its
// columns' part of stratum_stats is then never written (nor, being
// zero-filled when allocated, brought into memory).  A variable of a few
// levels keeps its vectors in stratum_stats: they share their pages with the
// other columns of the stratum, which are written anyway.
constexpr int32_t kLevelsKeptInPlace = 16;

// The vectors kept of some strata and levels, in the order made: a deque
// keeps each one where it was made.
struct KeptVectors {
  struct Entry {
    int32_t column, stratum;
    DodaVector *v;
    bool operator<(const Entry &o) const { return column != o.column ? column < o.column : stratum < o.stratum; }
  };
  std::deque<DodaVector> kept;
  std::vector<Entry> entries;
  // A new (zero) kept vector of stratum h, column j.
  DodaVector *keep(int32_t h, int32_t j) {
    kept.emplace_back();
    memset(&kept.back(), 0, sizeof(DodaVector));
    entries.push_back({j, h, &kept.back()});
    return &kept.back();
  }
};

struct LevelStrata {
  using Entry = KeptVectors::Entry;
  int32_t H = 0, first = 0, columns = 0;  // the level columns are [first, first + columns)
  KeptVectors own;                        // kept by the pass on this thread
  std::deque<KeptVectors> adopted;        // kept by the shares of a pass on the host's threads
  std::vector<Entry> entries;             // sorted by column and stratum once the strata pass is over
  std::vector<int32_t> var_of;            // per level column: its variable
  std::vector<LevelStrataVar> vars;       // per categorical variable
  bool nomcar_done = false;               // the kept vectors have their NOMCAR adjustment

  // A new (zero) kept vector of stratum h, column j.
  DodaVector *keep(int32_t h, int32_t j) { return own.keep(h, j); }
  // Takes the vectors kept by a share of a pass (their addresses stay).
  void adopt(KeptVectors &&part) { adopted.push_back(std::move(part)); }
  void index() {
    entries = own.entries;
    for (const KeptVectors &p : adopted) entries.insert(entries.end(), p.entries.begin(), p.entries.end());
    std::sort(entries.begin(), entries.end());
  }
  DodaVector *find(int32_t h, int32_t j) {
    const Entry key{j, h, nullptr};
    auto i = std::lower_bound(entries.begin(), entries.end(), key);
    return i != entries.end() && i->column == j && i->stratum == h ? i->v : nullptr;
  }
  // The vector of (h, j) the pass did not keep, into *out.
  void form(ProcContext *ctx, int32_t h, int32_t j, DodaVector *out);
  bool apart(int32_t j) const {
    const int32_t v = j >= first && j - first < columns ? var_of[(size_t)(j - first)] : -1;
    return v >= 0 && vars[(size_t)v].apart;
  }
  // The vector of (h, j), kept or formed into *out.
  const DodaVector *get(ProcContext *ctx, int32_t h, int32_t j, DodaVector *out) {
    if (DodaVector *v = find(h, j)) return v;
    form(ctx, h, j, out);
    return out;
  }
};

// The record of the group's level strata, made at its first use: null
// without strata (the level columns' vectors are then the whole sample's).
LevelStrata *level_strata(ProcContext *ctx) {
  if (ctx->stratum_count <= 0 || !ctx->stratum_stats) return nullptr;
  auto *w = static_cast<LevelStrata *>(ctx->level_strata);
  if (w) return w;
  auto made = std::make_unique<LevelStrata>();
  made->H = ctx->stratum_count;
  made->first = ctx->continuous_count;
  made->columns = ctx->column_count - ctx->continuous_count;
  made->var_of.assign((size_t)(made->columns > 0 ? made->columns : 0), -1);
  made->vars.resize((size_t)ctx->categorical_count);
  for (int32_t v = 0; v < ctx->categorical_count; ++v) {
    const CategoricalVar &c = ctx->categorical_vars[v];
    made->vars[(size_t)v].first = c.first_column;
    made->vars[(size_t)v].apart = c.level_count > kLevelsKeptInPlace;
    for (int32_t l = 0; l < c.level_count; ++l) {
      const int32_t k = c.first_column + l - made->first;
      if (k >= 0 && k < made->columns) made->var_of[(size_t)k] = v;
    }
  }
  ctx->level_strata = w = made.release();
  return w;
}

// Whether the NOMCAR completion adjusts the stratum vectors of level l (from
// 1) of categorical variable v.
bool nomcar_level(const ProcContext *ctx, int32_t v, int32_t l) {
  const ClassVarEntry *ce = &ctx->class_vars[ctx->categorical_vars[v].class_index];
  return !ctx->missing_as_level && ce->missing_level_count && ce->missing_flags && !level_is_missing(ce, l);
}

// The NOMCAR completion of the stratum vector s of level l of categorical
// variable v in stratum h; nmiss(k) is the missing observations of column k
// in the stratum.
template <class Nmiss>
void nomcar_level_vector(ProcContext *ctx, double *s, int32_t v, Nmiss nmiss) {
  const CategoricalVar &c = ctx->categorical_vars[v];
  const ClassVarEntry *ce = &ctx->class_vars[c.class_index];
  double m, n;
  if (clustered(ctx)) {
    m = s[DODA_NUNITS_ALL];
    n = s[DODA_NCLU] + s[DODA_NCLU_EMPTY];
  } else {
    for (int32_t k = 1; k <= c.level_count; ++k)
      if (level_is_missing(ce, k)) s[DODA_NUNITS_ALL] += nmiss(c.first_column + k - 1);
    m = s[DODA_NUNITS_ALL];
    n = s[DODA_CELL_NOBS];
  }
  if (miss(m) || miss(n)) return;
  nomcar_adjust(s, m, n);
}

void LevelStrata::form(ProcContext *ctx, int32_t h, int32_t j, DodaVector *out) {
  memset(out, 0, sizeof *out);
  const int32_t v = j >= first && j - first < columns && h >= 0 && h < H ? var_of[(size_t)(j - first)] : -1;
  if (v < 0) return;
  const LevelStrataVar &V = vars[(size_t)v];
  const int32_t l = j - V.first;
  if (l < 0 || (size_t)l >= V.means.size()) return;
  const LevelMeans &m = V.means[(size_t)l];
  const double fraction = stratum_fraction(ctx, h);
  if (V.clustered) {
    if ((size_t)h >= V.units.size()) return;
    const std::vector<UnitWeights> &units = V.units[(size_t)h];
    const int32_t total = (int32_t)units.size();
    for (const Stretch &x : V.walk[(size_t)h]) {
      if (x.to > x.from) absent_stretch(ctx, out, m, units.data(), nullptr, x.from, x.to, x.r, fraction);
      if (x.to < total) out->slot[DODA_NUNITS_ALL] += 1;  // a PSU without observations of the variable
    }
  } else if ((size_t)h < V.has_cell.size() && V.has_cell[(size_t)h]) {
    absent_stratum(ctx, out, m, V.cell[(size_t)h], fraction);
  }
  if (nomcar_done && nomcar_level(ctx, v, l + 1))
    nomcar_level_vector(ctx, out->slot, v, [&](int32_t k) {
      DodaVector formed;
      return get(ctx, h, k, &formed)->slot[DODA_NMISS];
    });
}

// Phase 6 with clusters: the level columns take the PSUs that hold a level
// one by one and the PSUs without it of a stratum as runs in one step: such
// a PSU's linearized value is -u p / W (u its sum of weights, p and W the
// level's proportion and denominator), so a run joins the running mean and
// sum of squares of the stratum with p / W times the runs of the weight
// sums; its PSU sums are 0.  What a run cannot take in one step (a missing
// part) it takes PSU by PSU.  With strata the vectors of the strata without
// the level are left to be formed when read.  One walk of the variable's
// cells in listing order (PSU by PSU, their levels in order) gives every
// level's vector of a stratum its PSUs in order, as a walk per level would;
// the strata are shared out over the host's threads.
int32_t levels_by_runs(ProcContext *ctx, int32_t v) {
  HostObject *e = ctx->summary_engine;
  CategoricalVar &c = ctx->categorical_vars[v];
  ClassVarEntry *ce = &ctx->class_vars[c.class_index];
  const DodaSlotTable *T = c.slots;
  const int32_t id = ctx->catvar_crossings[v]->crossing_id, pos = catvar_position(ctx, v), L = c.level_count;
  const size_t nkey = (size_t)ctx->key_width;
  const bool strata = ctx->stratum_count > 0 && ctx->stratum_stats;
  const int32_t H = strata ? ctx->stratum_count : 1;
  LevelStrata *whole = level_strata(ctx);
  if (whole && !whole->vars[(size_t)v].apart) whole = nullptr;  // every vector in stratum_stats
  LevelStrataVar local;
  LevelStrataVar &rec = whole ? whole->vars[(size_t)v] : local;
  rec.clustered = true;
  rec.means.clear();
  for (int32_t l = 1; l <= L; ++l) rec.means.push_back(means_of(&ctx->column_stats[c.first_column + l - 1]));

  // The PSUs: their weights read on the host's threads, then each one with
  // observations (a cell read, step 0; its stratum, step 1) in walk order.
  int32_t count = 0, st;
  set_design_flags(ctx);
  if ((st = engine_select(e, id, ctx->key_flags, &count)) < 0) return host_fail(ctx, st);
  std::vector<int32_t> keys;
  std::vector<double> freqs;
  if ((st = read_keys(ctx, id, count, keys, &freqs)) < 0) return host_fail(ctx, st);
  std::vector<UnitWeights> weights((size_t)count);
  std::vector<uint8_t> kept((size_t)count, 0);
  SharedFailure fail;
  auto weigh = [&](int64_t a, int64_t z) {
    CellFailure mine;
    try {
      CellBatch batch(ctx, id, (int32_t)std::min<int64_t>(kBatch, z - a), false);
      for (int64_t k0 = a; k0 < z; k0 += batch.capacity()) {
        const int32_t m = (int32_t)std::min<int64_t>(batch.capacity(), z - k0), read = batch.read((int32_t)k0, m);
        if (read < 0) {
          mine.note(place(k0, 0), FAIL_HOST, read);
          break;
        }
        for (int32_t i = 0; i < m; ++i) {
          batch.take(i);
          UnitWeights &w = weights[(size_t)k0 + (size_t)i];
          kept[(size_t)k0 + (size_t)i] = unit_weights(batch.ctx(), T, batch.freq(i), &w.n, &w.u, &w.q, &w.u_lo, &w.q_lo);
        }
      }
    } catch (const std::bad_alloc &) {
      mine.note(place(a, 0), FAIL_MEMORY, 0);
    }
    fail.note(mine);
  };
  run_host_ranges(count, kBatch, weigh);
  CellFailure first = fail.first;
  const StratumRuns psu_runs = stratum_runs(ctx, keys, count, kept.data(), 1, first);
  if (first.failed()) return report_failure(ctx, first);
  LevelUnits U;
  U.by_rank.assign((size_t)H, {});
  U.empty.assign((size_t)H, {});
  for (int32_t r = 0; r < psu_runs.runs(); ++r)
    for (int32_t k = psu_runs.begin[(size_t)r]; k < psu_runs.begin[(size_t)r + 1]; ++k) {
      if (!kept[(size_t)k]) continue;
      const int32_t h = psu_runs.h[(size_t)r] < 0 ? 0 : psu_runs.h[(size_t)r];
      const int32_t me = (int32_t)U.stratum.size();
      U.keys.insert(U.keys.end(), &keys[(size_t)k * nkey], &keys[(size_t)k * nkey] + nkey);
      U.stratum.push_back(h);
      U.w.push_back(weights[(size_t)k]);
      U.rank.push_back((int32_t)U.by_rank[(size_t)h].size());
      if (weights[(size_t)k].n == 0) U.empty[(size_t)h].push_back((int32_t)U.by_rank[(size_t)h].size());
      U.by_rank[(size_t)h].push_back(me);
    }
  KeyTable unit_of;
  unit_of.build(U.keys, nkey);

  // The variable's cells (PSU by level), by stratum: the runs of each stratum.
  ctx->key_flags[pos] = 1;
  if ((st = engine_select(e, id, ctx->key_flags, &count)) < 0) return host_fail(ctx, st);
  if ((st = read_keys(ctx, id, count, keys, nullptr)) < 0) return host_fail(ctx, st);
  // A cell's PSU among the units (-1: none), and the stratum of a run: that
  // of its first cell of a unit.
  auto unit_of_cell = [&](const int32_t *key, int32_t *scratch) {
    memcpy(scratch, key, sizeof(int32_t) * nkey);
    scratch[pos] = 0;
    return unit_of.find(scratch);
  };
  std::vector<std::vector<std::pair<int32_t, int32_t>>> cells_of((size_t)H);
  {
    std::vector<int32_t> scratch(nkey > 0 ? nkey : 1);
    CellFailure none;
    const StratumRuns runs = stratum_runs(ctx, keys, count, nullptr, 0, none, false);
    for (int32_t r = 0; r < runs.runs(); ++r) {
      const int32_t a = runs.begin[(size_t)r], z = runs.begin[(size_t)r + 1];
      for (int32_t k = a; k < z; ++k) {
        const int32_t me = unit_of_cell(&keys[(size_t)k * nkey], scratch.data());
        if (me < 0) continue;
        cells_of[(size_t)U.stratum[(size_t)me]].push_back({a, z});
        break;
      }
    }
  }

  auto fraction_of = [&](ProcContext *x, int32_t h) { return stratum_fraction(x, strata ? h : -1); };
  auto base_of = [&](int32_t h) { return strata ? stratum_vector(ctx, h, 0) : ctx->column_stats; };
  // The PSUs of ranks [a, b) of stratum h without the level.
  auto absent_run = [&](ProcContext *x, DodaVector *vj, const LevelMeans &m, int32_t h, int32_t a, int32_t b) {
    const std::vector<int32_t> &empty = U.empty[(size_t)h];
    auto at = std::lower_bound(empty.begin(), empty.end(), a);
    while (a < b) {
      const int32_t stop = at != empty.end() && *at < b ? *at : b;
      if (stop > a)
        absent_stretch(x, vj, m, U.w.data(), U.by_rank[(size_t)h].data(), a, stop,
                       U.runs[(size_t)h].query((size_t)a, (size_t)stop), fraction_of(x, h));
      if (stop < b) {
        vj->slot[DODA_NUNITS_ALL] += 1;  // a PSU without observations of the variable
        ++at;
      }
      a = stop + 1;
    }
  };
  U.runs.resize((size_t)H);
  if (whole) {
    rec.units.assign((size_t)H, {});
    rec.walk.assign((size_t)H, {});
  }
  // One stratum (every level): its PSUs' runs of weight sums, its cells in
  // listing order, then each level's PSUs after its last; cells noted at
  // their place in the walk (a failure at a cell's step 1).
  const std::vector<int32_t> codes = counting_codes(ctx);
  std::mutex kept_mu;
  std::map<int64_t, KeptVectors> kept_by_share;
  fail.first = CellFailure();
  auto stratum_share = [&](int64_t h0, int64_t h1) {
    CellFailure mine;
    KeptVectors mine_kept;
    try {
      CellBatch batch(ctx, id, kBatch, true);
      ProcContext *x = batch.ctx();
      std::vector<int32_t> done((size_t)L + 1), scratch(nkey > 0 ? nkey : 1);
      std::vector<DodaVector *> vec((size_t)L + 1);
      for (int32_t h = (int32_t)h0; h < (int32_t)h1 && !mine.failed(); ++h) {
        const std::vector<int32_t> &units = U.by_rank[(size_t)h];
        const int32_t total = (int32_t)units.size();
        if (total == 0) continue;
        {
          std::vector<double> values;
          std::vector<uint8_t> used;
          values.reserve(units.size());
          used.reserve(units.size());
          for (int32_t me : units) {
            values.push_back(U.w[(size_t)me].u);
            used.push_back(U.w[(size_t)me].n != 0);
          }
          U.runs[(size_t)h].build(values, used);
        }
        std::fill(done.begin(), done.end(), 0);
        std::fill(vec.begin(), vec.end(), nullptr);
        if (!whole && strata) touch_for_writing(&base_of(h)[c.first_column], sizeof(DodaVector) * (size_t)L);
        auto vector_of = [&](int32_t l) {
          const int32_t j = c.first_column + l - 1;
          if (!whole) return &base_of(h)[j];
          DodaVector *&at = vec[(size_t)l];
          if (!at) at = mine_kept.keep(h, j);
          return at;
        };
        for (const auto &[a, z] : cells_of[(size_t)h]) {
          for (int32_t k0 = a; k0 < z && !mine.failed(); k0 += batch.capacity()) {
            const int32_t m = std::min(batch.capacity(), z - k0), read = batch.read(k0, m);
            if (read < 0) {
              mine.note(place(k0, 1), FAIL_HOST_REPORTED, read);
              break;
            }
            for (int32_t i = 0; i < m; ++i) {
              const int32_t me = unit_of_cell(batch.key(i), scratch.data()), l = batch.key(i)[pos];
              if (me < 0 || l < 1 || l > L) continue;
              const int32_t r = U.rank[(size_t)me], j = c.first_column + l - 1;
              const LevelMeans &mm = rec.means[(size_t)l - 1];
              x->missing_level_column = level_is_missing(ce, l);
              DodaVector *vj = vector_of(l);
              absent_run(x, vj, mm, h, done[(size_t)l], r);
              done[(size_t)l] = r + 1;
              // The PSU's cell of the level.
              batch.take(i);
              unit_weight_squares(x, false);
              const UnitWeights &w = U.w[(size_t)me];
              if (miss(x->cell_weight_sum)) {
                vj->slot[DODA_NUNITS_ALL] += 1;
                vj->slot[DODA_NCLU_EMPTY] += 1;
                copy_linearization_means(vj, &ctx->column_stats[j]);
                evaluate_statistic(DODA_SUMWGT, w.u, vj, COLKIND_LEVEL, 1);
                accumulate_psu_moments(x, vj, T, j, w.n, w.u, w.q, 1);
              } else {
                if (!counts_readable(x, T)) {
                  mine.note(place(k0 + i, 1), FAIL_UNIT_DATA, 353);
                  break;
                }
                cell_counts(x, vj, T, j, w.u, codes.data(), (int32_t)codes.size());
                psu_moments(x, vj, T, COLKIND_LEVEL, ctx->column_stats[j].slot[DODA_DENOMWGT], w.n, w.u, w.q, 0, w.u_lo,
                            w.q_lo);
              }
              vj->slot[DODA_FRACTION] = fraction_of(x, h);
            }
          }
        }
        if (mine.failed()) break;
        for (int32_t l = 1; l <= L; ++l) {
          // A stratum without the level: its vector is formed when read.
          if (whole && done[(size_t)l] == 0) continue;
          x->missing_level_column = level_is_missing(ce, l);
          if (done[(size_t)l] < total) absent_run(x, vector_of(l), rec.means[(size_t)l - 1], h, done[(size_t)l], total);
        }
        // The stratum's PSUs by rank, and their walk for the levels it does not have.
        if (whole) {
          rec.units[(size_t)h].reserve(units.size());
          for (int32_t me : units) rec.units[(size_t)h].push_back(U.w[(size_t)me]);
          const std::vector<int32_t> &empty = U.empty[(size_t)h];
          auto at = empty.begin();
          for (int32_t a = 0; a < total;) {
            const int32_t stop = at != empty.end() && *at < total ? *at : total;
            Stretch s;
            s.from = a;
            s.to = stop;
            if (stop > a) s.r = U.runs[(size_t)h].query((size_t)a, (size_t)stop);
            rec.walk[(size_t)h].push_back(s);
            if (stop < total) ++at;
            a = stop + 1;
          }
        }
      }
    } catch (const std::bad_alloc &) {
      mine.note(INT64_MAX - 1, FAIL_MEMORY, 0);
    }
    fail.note(mine);
    if (whole) {
      std::lock_guard<std::mutex> g(kept_mu);
      kept_by_share.emplace(h0, std::move(mine_kept));
    }
  };
  // Each stratum's cells lie in one run in listing order (its key comes
  // first), else the strata are taken in order on one share.
  bool apart = true;
  for (const auto &runs : cells_of) apart = apart && runs.size() <= 1;
  if (apart)
    run_host_ranges(H, 1, stratum_share);
  else
    stratum_share(0, H);
  if (whole)
    for (auto &[h0, part] : kept_by_share) whole->adopt(std::move(part));
  ctx->missing_level_column = 0;
  if (fail.first.failed()) {
    if (fail.first.kind == FAIL_MEMORY) throw std::bad_alloc();
    return report_failure(ctx, fail.first);
  }
  ctx->key_flags[pos] = 0;
  ctx->cell_key[pos] = 0;
  if ((st = engine_select(e, id, ctx->key_flags, nullptr)) < 0) return host_fail(ctx, st);
  return 0;
}

// Phase 6: strata (or the whole sample) of the level columns, unit by unit.
int32_t strata_levels(ProcContext *ctx) {
  HostObject *e = ctx->summary_engine;
  const bool cluster = clustered(ctx);
  LevelStrata *whole = level_strata(ctx);
  for (int32_t v = 0; v < ctx->categorical_count; ++v) {
    if (cluster) {
      const int32_t rc = levels_by_runs(ctx, v);
      if (rc != 0) return rc;
      continue;
    }
    CategoricalVar &c = ctx->categorical_vars[v];
    ClassVarEntry *ce = &ctx->class_vars[c.class_index];
    const DodaSlotTable *T = c.slots;
    int32_t id = ctx->catvar_crossings[v]->crossing_id, pos = catvar_position(ctx, v), end = 0, count = 0;
    double freq = 0;
    LevelStrataVar *rec = whole && whole->vars[(size_t)v].apart ? &whole->vars[(size_t)v] : nullptr;
    if (rec) {
      rec->clustered = false;
      rec->means.clear();
      for (int32_t l = 1; l <= c.level_count; ++l)
        rec->means.push_back(means_of(&ctx->column_stats[c.first_column + l - 1]));
      rec->has_cell.assign((size_t)whole->H, 0);
      rec->cell.assign((size_t)whole->H, {});
    }
    set_design_flags(ctx);
    int32_t st = engine_select(e, id, ctx->key_flags, &count);
    if (st < 0) return host_fail(ctx, st);
    for (st = engine_walk(e, id, 1, &end, ctx->cell_key, &freq); st >= 0 && !end;
         st = engine_walk(e, id, 0, &end, ctx->cell_key, &freq)) {
      if ((st = engine_read(e, id, ctx->cell_buffer)) < 0) break;
      double n, u, q, u_lo, q_lo;
      if (!unit_weights(ctx, T, freq, &n, &u, &q, &u_lo, &q_lo)) continue;
      int32_t h = -1;
      DodaVector *base = nullptr;
      if (target_vectors(ctx, &h, &base) > RC_WARNING) return ctx->rc;
      if (rec && h >= 0) {
        rec->has_cell[(size_t)h] = 1;
        rec->cell[(size_t)h] = {n, u, q, u_lo, q_lo};
      }
      ctx->key_flags[pos] = 1;
      if ((st = engine_select(e, id, ctx->key_flags, nullptr)) < 0) break;
      for (int32_t l = 1; l <= c.level_count; ++l) {
        int32_t j = c.first_column + l - 1;
        ctx->missing_level_column = level_is_missing(ce, l);
        ctx->cell_key[pos] = l;
        bool absent = false;
        st = engine_find(e, id, ctx->cell_key, ctx->key_width, nullptr);
        // A stratum without the level: its vector is formed when read.
        if (st == HOSTST_NO_CELL && rec) continue;
        DodaVector *vj = rec ? (st == 0 ? whole->keep(h, j) : nullptr) : &base[j];
        if (st == 0) {
          if ((st = engine_read(e, id, ctx->cell_buffer)) < 0) {
            host_report_status(nullptr, st);
            return host_fail(ctx, st);
          }
          unit_weight_squares(ctx, false);
          if (miss(ctx->cell_weight_sum)) {
            vj->slot[DODA_NUNITS_ALL] += 1;
            if (cluster) vj->slot[DODA_NCLU_EMPTY] += 1;
            absent = true;
          } else {
            accumulate_cell_counts(ctx, vj, T, j, u);
            if (ctx->rc <= RC_WARNING)
              psu_moments(ctx, vj, T, COLKIND_LEVEL, ctx->column_stats[j].slot[DODA_DENOMWGT], n, u, q, 0, u_lo, q_lo);
          }
        } else if (st == HOSTST_NO_CELL) {
          if (n == 0) {
            vj->slot[DODA_NUNITS_ALL] += 1;
            continue;
          }
          if (cluster) vj->slot[DODA_NCLU_EMPTY] += 1;
          absent = true;
        } else {
          host_report_status(nullptr, st);
          return host_fail(ctx, st);
        }
        if (absent) {
          copy_linearization_means(vj, &ctx->column_stats[j]);
          evaluate_statistic(DODA_SUMWGT, u, vj, COLKIND_LEVEL, cluster ? 1 : 0);
          psu_moments(ctx, vj, T, COLKIND_LEVEL, ctx->column_stats[j].slot[DODA_DENOMWGT], n, u, q, 1, u_lo, q_lo);
        }
        if (ctx->rc > RC_WARNING) {
          host_issue_message(625, 353);
          return ctx->rc;
        }
        vj->slot[DODA_FRACTION] = stratum_fraction(ctx, h);
      }
      ctx->key_flags[pos] = 0;
      if ((st = engine_select(e, id, ctx->key_flags, nullptr)) < 0) break;
      ctx->cell_key[pos] = 0;
    }
    ctx->key_flags[pos] = 0;
    ctx->missing_level_column = 0;
    if (st < 0) return host_fail(ctx, st);
  }
  if (whole) whole->index();
  return 0;
}

}  // namespace

extern "C" {

int32_t query_crossing_total(ProcContext *ctx, CrossingDesc *crossing) {
  HostObject *e = ctx->summary_engine;
  int32_t id = crossing->crossing_id, count = 0, end = 0;
  double freq = 0;
  int32_t st = engine_select(e, id, ctx->key_flags, &count);
  if (st >= 0) st = engine_walk(e, id, 1, &end, nullptr, &freq);
  if (st < 0) return host_fail(ctx, st);
  if (end) freq = 0;
  CategoricalVar *c = crossing->kind == CROSSING_KIND_CATEGORICAL_VAR && crossing->categorical_index >= 0 &&
                              crossing->categorical_index < ctx->categorical_count
                          ? &ctx->categorical_vars[crossing->categorical_index]
                          : nullptr;
  if (c) {
    c->nobs = freq;
    c->level_count = count;
    if (ctx->obs_total >= freq) return st;
  }
  ctx->obs_total = freq;
  if (freq == 0) return st;
  if ((st = engine_read(e, id, ctx->cell_buffer)) < 0) return host_fail(ctx, st);
  if (rows_weighted(ctx)) {
    ctx->crossing_weight_total = ctx->cell_weight_sum;
    if (freq > ctx->cell_weight_n) {
      ctx->obs_total = ctx->cell_weight_n;
      if (c) {
        c->level_count = count;
        c->nobs = ctx->cell_weight_n;
      }
    }
  }
  return st;
}

int32_t lookup_stratum_index(ProcContext *ctx, int32_t *stratum) {
  *stratum = -1;
  if (ctx->stratum_count <= 0 || !ctx->stratum_dictionary) return ctx->rc;
  for (int32_t i = 0; i < ctx->strata_count; ++i)
    ctx->stratum_key[i] = ctx->cell_key[ctx->straxing->key_position[ctx->strata_table[i].class_index] - 1];
  const int32_t st = find_stratum_index(ctx, ctx->stratum_key, ctx->strata_count, stratum);
  if (st < 0) {
    host_report_status(nullptr, st);
    return RC_HOST_ERROR;
  }
  return ctx->rc;
}

void accumulate_cell_counts(ProcContext *ctx, DodaVector *v, const DodaSlotTable *t, int32_t column, double u) {
  cell_counts(ctx, v, t, column, u, ctx->eval_doda_codes, ctx->eval_doda_count);
}

void accumulate_psu_moments(ProcContext *ctx, DodaVector *v, const DodaSlotTable *t, int32_t column, double n,
                            double u, double q, int32_t absent) {
  psu_moments(ctx, v, t, kind_of(ctx, column), ctx->column_stats[column].slot[DODA_DENOMWGT], n, u, q, absent);
}

int32_t complete_running_moments(ProcContext *ctx, int32_t mode) {
  const bool cluster = clustered(ctx);
  const int32_t H = ctx->stratum_count > 0 && ctx->stratum_stats ? ctx->stratum_count : 0;
  auto vec = [&](int32_t h, int32_t j) -> double * {
    return H ? ctx->stratum_stats[(int64_t)h * ctx->column_count + j].slot : ctx->column_stats[j].slot;
  };
  const int32_t strata = H ? H : 1;
  for (int32_t i = 0; i < ctx->continuous_count; ++i)
    for (int32_t h = 0; h < strata; ++h) {
      double *s = vec(h, i);
      double m, n;
      if (cluster) {
        m = s[DODA_NCLU_EMPTY];
        n = s[DODA_NCLU] - (mode ? s[DODA_NCLU_EMPTY] : 0);
      } else {
        m = s[DODA_NMISS];
        n = s[DODA_NOBS];
      }
      if (miss(m) || miss(n)) continue;
      nomcar_adjust(s, m, n);
    }
  if (ctx->missing_as_level) return ctx->rc;
  // The level columns' vectors kept apart (those formed when read take the
  // same completion then).
  LevelStrata *whole = H ? static_cast<LevelStrata *>(ctx->level_strata) : nullptr;
  for (int32_t v = 0; v < ctx->categorical_count; ++v) {
    const CategoricalVar &c = ctx->categorical_vars[v];
    for (int32_t l = 1; l <= c.level_count; ++l) {
      if (!nomcar_level(ctx, v, l)) continue;
      int32_t j = c.first_column + l - 1;
      for (int32_t h = 0; h < strata; ++h) {
        if (!whole || !whole->vars[(size_t)v].apart) {
          nomcar_level_vector(ctx, vec(h, j), v, [&](int32_t k) { return vec(h, k)[DODA_NMISS]; });
          continue;
        }
        DodaVector *kept = whole->find(h, j);
        if (!kept) continue;
        nomcar_level_vector(ctx, kept->slot, v, [&](int32_t k) {
          DodaVector formed;
          return whole->get(ctx, h, k, &formed)->slot[DODA_NMISS];
        });
      }
    }
  }
  if (whole) whole->nomcar_done = true;
  return ctx->rc;
}

const DodaVector *whole_stratum_vector(ProcContext *ctx, int32_t h, int32_t j, DodaVector *scratch) {
  auto *w = static_cast<LevelStrata *>(ctx->level_strata);
  if (w && w->apart(j) && h >= 0 && h < w->H) return w->get(ctx, h, j, scratch);
  return &ctx->stratum_stats[(int64_t)h * ctx->column_count + j];
}

int whole_stratum_vector_apart(const ProcContext *ctx, int32_t j) {
  const auto *w = static_cast<const LevelStrata *>(ctx->level_strata);
  return w && w->apart(j);
}

void release_level_strata(ProcContext *ctx) {
  delete static_cast<LevelStrata *>(ctx->level_strata);
  ctx->level_strata = nullptr;
}

int32_t estimate_full_sample(ProcContext *ctx) {
  if (ctx->continuous_count > 0 && ctx->contxing) {
    if (deff_base_continuous(ctx) < 0 || ctx->rc > RC_WARNING) return ctx->rc;
  }
  if (ctx->categorical_count > 0) {
    if (deff_base_levels(ctx) < 0 || ctx->rc > RC_WARNING) return ctx->rc;
  }
  if (ctx->continuous_count > 0 && ctx->contxing) {
    whole_sample_means(ctx);
    if (ctx->rc > RC_WARNING) return ctx->rc;
  }
  if (ctx->categorical_count > 0) {
    whole_sample_proportions(ctx);
    if (ctx->rc > RC_WARNING) return ctx->rc;
  }
  if (ctx->continuous_count > 0 && ctx->contxing) {
    strata_continuous(ctx);
    if (ctx->rc > RC_WARNING) return ctx->rc;
  }
  if (ctx->categorical_count > 0) {
    try {
      strata_levels(ctx);
    } catch (const std::bad_alloc &) {
      host_report_no_memory((int64_t)ctx->key_width * (int64_t)sizeof(int32_t));
      ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
    }
    if (ctx->rc > RC_WARNING) return ctx->rc;
  }
  if (ctx->nomcar) {
    ctx->rc = int_max(ctx->rc, complete_running_moments(ctx, 0));
    if (ctx->rc > RC_WARNING) return ctx->rc;
  }
  compute_final_statistics(ctx);
  return ctx->rc;
}

}  // extern "C"
