// Domain estimation: the levels of a DOMAIN effect and the Taylor pass of one
// level.  A level is a subpopulation of the whole design: strata and PSUs are
// the sample's, an observation outside the level enters the variance as a
// unit with a zero value, and the degrees of freedom come from the design's
// units.  The pass reuses the full-sample working vectors as scratch (the
// per-group driver restores them afterwards).
#include "estimate/domain.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "estimate/cell_arithmetic.h"
#include "estimate/cell_batch.h"
#include "estimate/engine_calls.h"
#include "estimate/estimate.h"
#include "estimate/taylor_sums.h"
#include "frame/host_ranges.h"
#include "frame/missing_values.h"
#include "frame/return_codes.h"
#include "design/design_context.h"
#include "setup/setup.h"

namespace {

using namespace orv_cells;

inline double cell_value(ProcContext *ctx, const DodaSlotTable *t, int32_t k) { return cell_statistic(ctx, t, k); }

// One variable of the effect: its class entry, its key position (0-based)
// and whether it is a STRATA or CLUSTER variable.
struct Member {
  int32_t entry;
  int32_t pos;
  bool strata;
  bool cluster;
};

// The state of one level's pass.
struct Pass {
  ProcContext *ctx;
  int32_t d, l;
  DomainLevel *rec;
  HostObject *e;
  Member members[64];
  int32_t member_count = 0;
  bool has_strata = false, has_cluster = false;
  bool cluster = false, strata = false, drop_empty = false, missing_level = false;
  int32_t mode = 0, units_flag = 0, nkey = 0, H = 0;
  uint8_t *walk_flags = nullptr;  // the design's unit cells
  int32_t *probe_key = nullptr;   // scratch key of the probes
  struct DomainUnits *units = nullptr;  // the effect's units (designs with strata or clusters)
  // With strata and the effect's units, the pass visits only the strata
  // that hold the level (`sparse`); the others are empty strata of the level,
  // and the counts the continuous columns take from them (observations
  // without clusters, PSUs with) are gathered in `absent_units`.
  bool sparse = false;
  double absent_units = 0;
  // A pass of one of the host's threads: it reports nothing (what fails is
  // done again on the step's thread) and selects nothing.
  bool quiet = false;
  // The continuous columns' visit of the level's units made in a round of
  // several levels' (visit_levels_on_threads): 1 done, its strata met in
  // `round_met`; 2 a piece failed, so the visit is made on the step's
  // thread alone; 0 none.
  int32_t round = 0;
  std::vector<int32_t> round_met;
  // What the units' cells of the pass in hand are read for (null: every
  // statistic, and the whole evaluation list for their cell counts).
  const struct LevelReads *reads = nullptr;
};

// The statistics a level pass reads of a unit's cell of the level, found
// once per pass: `flag`, the codes its reads many at a time ask for (those
// of continuous_unit and what it calls; a statistic left out reads 0), and
// `counting`, the codes of the evaluation list that the cell counts
// (domain_cell_counts) act on, in the list's order.
struct LevelReads {
  uint8_t flag[100] = {};
  std::vector<int32_t> counting;
};

// The design's units (PSUs with clusters, else strata) of a crossing in walk
// order, and for every level of the effect the units that hold it with the
// places of their cells, found once per effect: a level's pass then visits
// its own units, accounts for the PSUs outside the level (whose values are 0)
// in closed form, and for the strata without the level in the final
// statistics, instead of walking every unit for every level.
struct UnitIndex {
  bool built = false;
  int32_t failure = 0;             // the return code of a failed build, or 0
  int32_t failure_message = 0;     // message (625, n) to issue with it, or 0
  std::vector<int32_t> keys;       // per unit: its key (nkey positions)
  std::vector<double> freq;        // per unit: rows of its cell
  std::vector<double> weights;     // per unit: its cell weights as a read leaves them (sum, sum of squares, rows)
  std::vector<double> counts;      // per unit: N and NMISS of each variable of the index (pairs)
  int32_t count_width = 0;         // doubles a unit in `counts`
  std::vector<int32_t> stratum;    // per unit: its stratum vector (0 without strata)
  std::vector<int32_t> rank;       // per unit: its place among the counted units of its stratum, -1 passed by
  std::vector<double> units;       // per unit: its units of the categorical variable (accumulate_levels)
  std::vector<int32_t> counted;    // per stratum vector: units the walk counts
  std::vector<int32_t> first;      // per stratum vector: its first counted unit, or -1
  std::vector<std::vector<int32_t>> by_rank;  // per stratum vector: its counted units in walk order
  std::vector<std::vector<int32_t>> present;  // per level: its units, in walk order
  std::vector<std::vector<int32_t>> places;   // per level: the listing place of each one's cell of the level
  std::vector<int32_t> done;       // per stratum vector: ranks a level's pass has accounted for (0 between passes)
  bool grouped = false;            // the counted units of each stratum come together in walk order
  // What a stratum without the level gives the continuous columns (its
  // observations without clusters, its counted PSUs with): in all, and by
  // the values of the effect's STRATA members when it has some.
  std::vector<double> outside;     // per stratum vector
  double outside_total = 0;
  std::map<std::vector<int32_t>, double> outside_by_strata;
};

struct DomainUnits {
  std::vector<std::vector<int32_t>> level_keys;  // per level of the effect: its key
  std::map<std::pair<int32_t, int32_t>, UnitIndex> index;  // by (crossing, categorical variable or -1)
  bool df_kept = false;            // the degrees-of-freedom units of the continuous columns
  std::vector<double> df;          // (the same for every level without a STRATA member)
  // The stratum vectors of a sparse level's pass, apart from the step's
  // (whose whole-sample values stay as they are): those of the strata the
  // pass changes, in the order they were claimed (`touched`), each stratum's
  // place among them (-1: none; its vectors are 0).
  std::vector<DodaVector> store;
  std::vector<int32_t> place;
  std::vector<int32_t> touched;
};

int32_t host_fail(ProcContext *ctx, int32_t st) {
  (void)st;
  ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
  return ctx->rc;
}
int32_t data_error(ProcContext *ctx, int32_t number) {
  host_issue_message(625, number);
  ctx->rc = int_max(ctx->rc, RC_DATA_ERROR);
  return ctx->rc;
}

bool is_strata_entry(const ProcContext *ctx, int32_t entry) {
  for (int32_t i = 0; i < ctx->strata_count; ++i)
    if (ctx->strata_table[i].class_index == entry) return true;
  return false;
}

bool is_cluster_entry(const ProcContext *ctx, int32_t entry) {
  if (ctx->psu_count == 0) return false;
  if (ctx->cluster_vars) {
    for (int32_t i = 0; i < ctx->cluster_var_count; ++i)
      if (ctx->cluster_vars[i].class_index == entry) return true;
    return false;
  }
  for (int32_t i = ctx->strata_count; i < ctx->design_var_count; ++i)
    if (ctx->design_var_table[i].class_index == entry) return true;
  return false;
}

bool level_is_missing(const ClassVarEntry *e, int32_t level) {
  return e->missing_flags && level >= 1 && level <= e->level_count && e->missing_flags[level - 1];
}

int32_t owner_of(const ProcContext *ctx, int32_t column) {
  int32_t owner = 0;
  for (int32_t v = 0; v < ctx->categorical_count; ++v)
    if (ctx->categorical_vars[v].first_column <= column) owner = v;
  return owner;
}

double stratum_fraction(const ProcContext *ctx, int32_t h) {
  if (!ctx->total_or_rate) return 0;
  if (!stratified(ctx) || !ctx->stratum_fractions) return ctx->rate_value;
  return ctx->stratum_fractions[h];
}

inline void upd(Pass &p, int32_t code, double x, DodaVector *v, int32_t kind) {
  update_statistic_by_code(code, x, v, kind, p.mode, p.units_flag);
}

// The crossing X of the categorical steps for variable k.
CrossingDesc *cat_crossing(const Pass &p, int32_t k) {
  ProcContext *ctx = p.ctx;
  if (ctx->missing_as_level || ctx->nomcar) return ctx->domain_catexing[p.d];
  return ctx->catvar_domain_crossings[k][p.d];
}

// The level's flags on top of `base` (null: none).
void level_flags(const Pass &p, const uint8_t *base) {
  ProcContext *ctx = p.ctx;
  if (base)
    memcpy(ctx->key_flags, base, (size_t)p.nkey);
  else
    memset(ctx->key_flags, 0, (size_t)p.nkey);
  for (int32_t m = 0; m < p.member_count; ++m) ctx->key_flags[p.members[m].pos] = 1;
}

// The current cell matches the level on every STRATA member.
bool matches_strata_members(const Pass &p) {
  for (int32_t m = 0; m < p.member_count; ++m)
    if (p.members[m].strata && p.ctx->cell_key[p.members[m].pos] != p.rec->level_key[p.members[m].pos]) return false;
  return true;
}

// Probes `id` at the saved walk cell's key with the level's values, then
// puts the walk back on its cell (re-selection with the walk flags).  The
// result: 1 a cell (read when `read`), 0 none, negative a failure.
int32_t probe_inside_walk(Pass &p, int32_t id, const uint8_t *walk, bool read, double *freq) {
  ProcContext *ctx = p.ctx;
  memcpy(ctx->saved_cell_key, ctx->cell_key, sizeof(int32_t) * (size_t)p.nkey);
  level_flags(p, walk);
  memcpy(p.probe_key, ctx->saved_cell_key, sizeof(int32_t) * (size_t)p.nkey);
  for (int32_t m = 0; m < p.member_count; ++m) p.probe_key[p.members[m].pos] = p.rec->level_key[p.members[m].pos];
  int32_t st = engine_select(p.e, id, ctx->key_flags, nullptr);
  int32_t found = 0;
  if (st >= 0) {
    st = engine_find(p.e, id, p.probe_key, p.nkey, freq);
    if (st == 0) {
      found = 1;
      if (read) st = engine_read(p.e, id, ctx->cell_buffer);
    } else if (st == HOSTST_NO_CELL) {
      st = 0;
    }
  }
  if (st < 0) return st;
  memcpy(ctx->key_flags, walk, (size_t)p.nkey);
  memcpy(ctx->cell_key, ctx->saved_cell_key, sizeof(int32_t) * (size_t)p.nkey);
  if ((st = engine_select(p.e, id, ctx->key_flags, nullptr)) < 0) return st;
  if ((st = engine_find(p.e, id, ctx->cell_key, p.nkey, nullptr)) < 0) return st;
  return found;
}

// The units of crossing `id` for categorical variable k (-1: the continuous
// columns), built at the first level that asks.
UnitIndex *unit_index(Pass &p, int32_t id, int32_t k);

// ---- Step 1: degrees-of-freedom units of the continuous columns ----
int32_t df_units_continuous(Pass &p) {
  ProcContext *ctx = p.ctx;
  const int32_t V = ctx->continuous_count, id = ctx->domain_contxing[p.d]->crossing_id;
  double *df = p.rec->level_df;
  int32_t end = 0, st, count = 0;
  double freq = 0;
  if (p.has_strata) {
    memcpy(ctx->key_flags, ctx->strata_key_flags, (size_t)p.nkey);
    if ((st = engine_select(p.e, id, ctx->key_flags, nullptr)) < 0) return host_fail(ctx, st);
    for (st = engine_walk(p.e, id, 1, &end, ctx->cell_key, &freq); st >= 0 && !end;
         st = engine_walk(p.e, id, 0, &end, ctx->cell_key, &freq)) {
      if (!matches_strata_members(p)) continue;
      for (int32_t v = 0; v < V; ++v) df[v] -= 1;
      if (!p.drop_empty) continue;
      int32_t found = probe_inside_walk(p, id, ctx->strata_key_flags, true, nullptr);
      if (found < 0) return host_fail(ctx, found);
      for (int32_t v = 0; v < V; ++v) {
        if (!found) {
          df[v] += 1;
          continue;
        }
        const DodaSlotTable *t = ctx->continuous_vars[v].slots;
        double N = cell_value(ctx, t, DODA_NOBS), M = cell_value(ctx, t, DODA_NMISS);
        if (N == 0 && (M == 0 || !ctx->nomcar)) df[v] += 1;
      }
    }
    if (st < 0) return host_fail(ctx, st);
    if (p.cluster) {
      memcpy(ctx->key_flags, ctx->cluster_key_flags, (size_t)p.nkey);
      if ((st = engine_select(p.e, id, ctx->key_flags, nullptr)) < 0) return host_fail(ctx, st);
      for (st = engine_walk(p.e, id, 1, &end, ctx->cell_key, &freq); st >= 0 && !end;
           st = engine_walk(p.e, id, 0, &end, ctx->cell_key, &freq)) {
        if (!matches_strata_members(p)) continue;
        if (ctx->nomcar) {
          for (int32_t v = 0; v < V; ++v) df[v] += 1;
          continue;
        }
        if ((st = engine_read(p.e, id, ctx->cell_buffer)) < 0) break;
        for (int32_t v = 0; v < V; ++v)
          if (cell_value(ctx, ctx->continuous_vars[v].slots, DODA_NOBS) != 0) df[v] += 1;
      }
      if (st < 0) return host_fail(ctx, st);
    } else {
      memset(ctx->key_flags, 0, (size_t)p.nkey);
      for (int32_t m = 0; m < p.member_count; ++m)
        if (p.members[m].strata) ctx->key_flags[p.members[m].pos] = 1;
      if ((st = engine_select(p.e, id, ctx->key_flags, nullptr)) < 0) return host_fail(ctx, st);
      freq = 0;
      st = engine_find(p.e, id, p.rec->level_key, p.nkey, &freq);
      if (st == 0) {
        if (ctx->nomcar) {
          for (int32_t v = 0; v < V; ++v) df[v] += freq;
        } else {
          if ((st = engine_read(p.e, id, ctx->cell_buffer)) < 0) return host_fail(ctx, st);
          for (int32_t v = 0; v < V; ++v) df[v] = add(df[v], cell_value(ctx, ctx->continuous_vars[v].slots, DODA_NOBS));
        }
      } else if (st != HOSTST_NO_CELL) {
        host_report_status(nullptr, st);
        return host_fail(ctx, st);
      }
    }
    return ctx->rc;
  }
  if (p.cluster) {
    // The same for every level of the effect: counted once.
    if (p.units && p.units->df_kept) {
      for (int32_t v = 0; v < V; ++v) df[v] = p.units->df[(size_t)v];
      return ctx->rc;
    }
    memcpy(ctx->key_flags, ctx->cluster_key_flags, (size_t)p.nkey);
    if ((st = engine_select(p.e, id, ctx->key_flags, &count)) < 0) return host_fail(ctx, st);
    for (int32_t v = 0; v < V; ++v) df[v] = count;
    // The PSUs without a value of a variable, from the effect's units (the
    // same walk) when they can be indexed (else a failure of theirs is
    // reported where the pass reads them).
    UnitIndex *ix = !ctx->nomcar && p.units ? unit_index(p, id, -1) : nullptr;
    if (ix && !ix->failure && (int32_t)ix->freq.size() == count) {
      for (size_t u = 0; u < ix->freq.size(); ++u)
        for (int32_t v = 0; v < V; ++v)
          if (ix->counts[u * (size_t)ix->count_width + 2 * (size_t)v] == 0) df[v] -= 1;
    } else if (!ctx->nomcar) {
      for (st = engine_walk(p.e, id, 1, &end, ctx->cell_key, &freq); st >= 0 && !end;
           st = engine_walk(p.e, id, 0, &end, ctx->cell_key, &freq)) {
        if ((st = engine_read(p.e, id, ctx->cell_buffer)) < 0) break;
        for (int32_t v = 0; v < V; ++v)
          if (cell_value(ctx, ctx->continuous_vars[v].slots, DODA_NOBS) == 0) df[v] -= 1;
      }
      if (st < 0) return host_fail(ctx, st);
    }
    if (p.units) {
      try {
        p.units->df.assign(df, df + V);
        p.units->df_kept = true;
      } catch (const std::bad_alloc &) {
        p.units->df_kept = false;  // counted again for the next level
      }
    }
    return ctx->rc;
  }
  memset(ctx->key_flags, 0, (size_t)p.nkey);
  if ((st = engine_select(p.e, id, ctx->key_flags, nullptr)) >= 0) st = engine_walk(p.e, id, 1, &end, nullptr, &freq);
  if (st < 0) return host_fail(ctx, st);
  if (end) freq = 0;
  for (int32_t v = 0; v < V; ++v) df[v] = freq;
  if (!ctx->nomcar && !end) {
    if ((st = engine_read(p.e, id, ctx->cell_buffer)) < 0) return host_fail(ctx, st);
    for (int32_t v = 0; v < V; ++v) df[v] = cell_value(ctx, ctx->continuous_vars[v].slots, DODA_NOBS);
  }
  return ctx->rc;
}

// ---- Step 2: level means of the continuous variables ----
int32_t level_means(Pass &p) {
  ProcContext *ctx = p.ctx;
  const int32_t id = ctx->domain_contxing[p.d]->crossing_id;
  level_flags(p, nullptr);
  int32_t st = engine_select(p.e, id, ctx->key_flags, nullptr);
  if (st < 0) return host_fail(ctx, st);
  st = engine_find(p.e, id, p.rec->level_key, p.nkey, nullptr);
  if (st == HOSTST_NO_CELL) return data_error(ctx, 310);
  if (st < 0 || (st = engine_read(p.e, id, ctx->cell_buffer)) < 0) {
    host_report_status(nullptr, st);
    return host_fail(ctx, st);
  }
  if (!rows_weighted(ctx) && ctx->missing_as_level) ctx->cell_weight_sq_sum = ctx->cell_weight_sum;
  ctx->missing_level_column = 0;
  for (int32_t v = 0; v < ctx->continuous_count; ++v) {
    const DodaSlotTable *t = ctx->continuous_vars[v].slots;
    DodaVector *W = &ctx->column_stats[v];
    double N = cell_value(ctx, t, DODA_NOBS), M = cell_value(ctx, t, DODA_NMISS);
    if (miss(N) || miss(M)) return data_error(ctx, 340);
    // The level's mean about the shift: its cell's, to twice the precision.
    double dev = 0, dev_lo = 0;
    if (N != 0) {
      upd(p, DODA_SUM, cell_value(ctx, t, DODA_SUM), W, COLKIND_CONTINUOUS);
      upd(p, DODA_DENOMWGT, cell_value(ctx, t, DODA_SUMWGT), W, COLKIND_CONTINUOUS);
      W->slot[DODA_SHIFT] = cell_value(ctx, t, DODA_SHIFT);
      dev = cell_value(ctx, t, DODA_CELL_DEV);
      dev_lo = cell_value(ctx, t, DODA_CELL_DEV_LO);
    }
    finish_linearization_mean(W, dev, dev_lo);
    W->slot[DODA_SUM] = 0;
  }
  return ctx->rc;
}

// ---- Step 3: degrees-of-freedom units of the level columns ----
int32_t df_units_levels_of(Pass &p, CrossingDesc *X, double *count_out) {
  ProcContext *ctx = p.ctx;
  const int32_t id = X->crossing_id;
  int32_t st, end = 0, count = 0;
  double freq = 0;
  if (p.has_strata) {
    double s = 0, u = 0;
    memcpy(ctx->key_flags, ctx->strata_key_flags, (size_t)p.nkey);
    if ((st = engine_select(p.e, id, ctx->key_flags, nullptr)) < 0) return host_fail(ctx, st);
    for (st = engine_walk(p.e, id, 1, &end, ctx->cell_key, &freq); st >= 0 && !end;
         st = engine_walk(p.e, id, 0, &end, ctx->cell_key, &freq)) {
      if (!matches_strata_members(p)) continue;
      if (p.drop_empty) {
        int32_t found = probe_inside_walk(p, id, ctx->strata_key_flags, true, nullptr);
        if (found < 0) return host_fail(ctx, found);
        if (!found || ctx->cell_weight_sum == 0) continue;
      }
      s += 1;
    }
    if (st < 0) return host_fail(ctx, st);
    if (p.cluster) {
      memcpy(ctx->key_flags, ctx->cluster_key_flags, (size_t)p.nkey);
      if ((st = engine_select(p.e, id, ctx->key_flags, nullptr)) < 0) return host_fail(ctx, st);
      for (st = engine_walk(p.e, id, 1, &end, ctx->cell_key, &freq); st >= 0 && !end;
           st = engine_walk(p.e, id, 0, &end, ctx->cell_key, &freq))
        if (matches_strata_members(p)) u += 1;
      if (st < 0) return host_fail(ctx, st);
    } else {
      memset(ctx->key_flags, 0, (size_t)p.nkey);
      for (int32_t m = 0; m < p.member_count; ++m)
        if (p.members[m].strata) ctx->key_flags[p.members[m].pos] = 1;
      if ((st = engine_select(p.e, id, ctx->key_flags, nullptr)) < 0) return host_fail(ctx, st);
      st = engine_find(p.e, id, p.rec->level_key, p.nkey, &freq);
      if (st == 0)
        u = freq;
      else if (st != HOSTST_NO_CELL)
        return host_fail(ctx, st);
    }
    *count_out = u - s;
    return ctx->rc;
  }
  if (p.cluster) {
    memcpy(ctx->key_flags, ctx->cluster_key_flags, (size_t)p.nkey);
    if ((st = engine_select(p.e, id, ctx->key_flags, &count)) < 0) return host_fail(ctx, st);
    *count_out = count;
    return ctx->rc;
  }
  memset(ctx->key_flags, 0, (size_t)p.nkey);
  if ((st = engine_select(p.e, id, ctx->key_flags, nullptr)) >= 0) st = engine_walk(p.e, id, 1, &end, nullptr, &freq);
  if (st < 0) return host_fail(ctx, st);
  *count_out = end ? 0 : freq;
  return ctx->rc;
}

int32_t df_units_levels(Pass &p) {
  ProcContext *ctx = p.ctx;
  if (ctx->missing_as_level || ctx->nomcar) {
    double c = 0;
    if (df_units_levels_of(p, ctx->domain_catexing[p.d], &c) > RC_WARNING) return ctx->rc;
    for (int32_t j = ctx->continuous_count; j < ctx->column_count; ++j) p.rec->level_df[j] = c;
    return ctx->rc;
  }
  for (int32_t k = 0; k < ctx->categorical_count; ++k) {
    double c = 0;
    if (df_units_levels_of(p, ctx->catvar_domain_crossings[k][p.d], &c) > RC_WARNING) return ctx->rc;
    const CategoricalVar &cv = ctx->categorical_vars[k];
    for (int32_t i = 0; i < cv.level_count; ++i) p.rec->level_df[cv.first_column + i] = c;
  }
  return ctx->rc;
}

// The member slot of categorical variable k in the effect, or -1.
int32_t member_of_effect(const Pass &p, int32_t k) {
  int32_t entry = p.ctx->categorical_vars[k].class_index;
  for (int32_t m = 0; m < p.member_count; ++m)
    if (p.members[m].entry == entry) return m;
  return -1;
}

// The weight of categorical variable k in the cell just read; false on a
// missing count (reported).
bool level_weight(Pass &p, const DodaSlotTable *t, double *w) {
  ProcContext *ctx = p.ctx;
  double N = cell_value(ctx, t, DODA_NOBS), M = cell_value(ctx, t, DODA_NMISS);
  if (miss(N) || miss(M)) {
    data_error(ctx, 340);
    return false;
  }
  if (N != 0)
    *w = ctx->missing_as_level ? ctx->cell_weight_sum : cell_value(ctx, t, DODA_SUMWGT);
  else
    *w = ctx->missing_as_level ? ctx->cell_weight_sum : 0;
  return true;
}

// ---- Step 4: level proportions ----
int32_t level_proportions(Pass &p) {
  ProcContext *ctx = p.ctx;
  for (int32_t k = 0; k < ctx->categorical_count; ++k) {
    CategoricalVar &cv = ctx->categorical_vars[k];
    CrossingDesc *X = cat_crossing(p, k);
    const int32_t id = X->crossing_id, pos = X->key_position[cv.class_index] - 1;
    const bool member = member_of_effect(p, k) >= 0;
    level_flags(p, nullptr);
    int32_t st = engine_select(p.e, id, ctx->key_flags, nullptr);
    if (st < 0) return host_fail(ctx, st);
    double W = 0;
    st = engine_find(p.e, id, p.rec->level_key, p.nkey, nullptr);
    if (st == 0) {
      if ((st = engine_read(p.e, id, ctx->cell_buffer)) < 0) return host_fail(ctx, st);
      if (!level_weight(p, cv.slots, &W)) return ctx->rc;
    } else if (st != HOSTST_NO_CELL) {
      host_report_status(nullptr, st);
      return host_fail(ctx, st);
    }
    ctx->key_flags[pos] = 1;
    if ((st = engine_select(p.e, id, ctx->key_flags, nullptr)) < 0) return host_fail(ctx, st);
    memcpy(p.probe_key, p.rec->level_key, sizeof(int32_t) * (size_t)p.nkey);
    for (int32_t i = 1; i <= cv.level_count; ++i) {
      DodaVector *V = &ctx->column_stats[cv.first_column + i - 1];
      upd(p, DODA_DENOMWGT, W, V, COLKIND_LEVEL);
      if (member) {
        V->slot[DODA_SUM] = i == p.rec->level_key[pos] ? W : 0;
        continue;
      }
      p.probe_key[pos] = i;
      st = engine_find(p.e, id, p.probe_key, p.nkey, nullptr);
      if (st == HOSTST_NO_CELL) continue;
      if (st < 0 || (st = engine_read(p.e, id, ctx->cell_buffer)) < 0) {
        host_report_status(nullptr, st);
        return host_fail(ctx, st);
      }
      double w = 0;
      if (!level_weight(p, cv.slots, &w)) return ctx->rc;
      upd(p, DODA_SUM, w, V, COLKIND_LEVEL);
    }
    for (int32_t i = 1; i <= cv.level_count; ++i) {
      DodaVector *V = &ctx->column_stats[cv.first_column + i - 1];
      update_statistic_by_code(DODA_LINMEAN, 0, V, COLKIND_LEVEL, 0, p.units_flag);
      V->slot[DODA_SUM] = 0;
      V->slot[DODA_LINDEV] = V->slot[DODA_LINMEAN];  // a level column's shift is 0
      V->slot[DODA_LINDEV_LO] = 0;
      V->slot[DODA_SHIFT] = 0;
    }
  }
  return ctx->rc;
}

// The working vectors of the cell just walked: stratum h, or the whole sample.
int32_t target_vectors(Pass &p, int32_t *h, DodaVector **base) {
  ProcContext *ctx = p.ctx;
  *h = 0;
  if (!p.strata) {
    *base = ctx->column_stats;
    return ctx->rc;
  }
  int32_t s = -1;
  ctx->rc = int_max(ctx->rc, lookup_stratum_index(ctx, &s));
  if (ctx->rc > RC_WARNING) return ctx->rc;
  if (s < 0) return data_error(ctx, 300);
  *h = s;
  *base = &ctx->stratum_stats[(int64_t)s * ctx->column_count];
  return ctx->rc;
}

// The stratum vectors of h (claimed first in a sparse pass).
DodaVector *stratum_vectors(Pass &p, int32_t h) {
  const size_t C = (size_t)p.ctx->column_count;
  if (p.sparse) return &p.units->store[(size_t)p.units->place[(size_t)h] * C];
  return p.strata ? &p.ctx->stratum_stats[(size_t)h * C] : p.ctx->column_stats;
}

// A PSU of the level joins stratum vector V: its sum y, w the weight its
// linearized value is formed with, and x the sum that value is formed from
// (y, or for a continuous column the sum about the variable's shift).
void psu_update(Pass &p, DodaVector *V, int32_t kind, double y, double w, double x) {
  upd(p, DODA_SSOFCLUS, y, V, kind);
  upd(p, DODA_MPSUSUM, y, V, kind);
  V->slot[DODA_ZVALUE] = w;
  upd(p, DODA_ZVALUE, x, V, kind);
  upd(p, DODA_ZSS, 0, V, kind);
  upd(p, DODA_ZMEAN, V->slot[DODA_ZVALUE], V, kind);
}

// A PSU with zero values for the level (continuous or level column).
void zero_psu(Pass &p, DodaVector *V, int32_t kind) {
  upd(p, DODA_NCLU, 1, V, kind);
  V->slot[DODA_ZVALUE] = 0;
  upd(p, DODA_ZSS, 0, V, kind);
  upd(p, DODA_ZMEAN, V->slot[DODA_ZVALUE], V, kind);
  upd(p, DODA_SSOFCLUS, 0, V, kind);
  upd(p, DODA_MPSUSUM, 0, V, kind);
}

void copy_means(Pass &p, DodaVector *V, int32_t column) {
  if (!p.strata) return;
  copy_linearization_means(V, &p.ctx->column_stats[column]);
}

// The outside rule of the continuous columns: the stratum or PSU holds no
// observation of the level.
void outside_continuous(Pass &p, DodaVector *base, double freq) {
  ProcContext *ctx = p.ctx;
  for (int32_t v = 0; v < ctx->continuous_count; ++v) {
    DodaVector *V = &base[v];
    copy_means(p, V, v);
    if (p.cluster) {
      zero_psu(p, V, COLKIND_CONTINUOUS);
    } else {
      V->slot[DODA_DOMAIN_NOBS] = 0;
      if (!p.drop_empty) V->slot[DODA_NOBS] = freq;
    }
  }
}

// Membership of the walked cell: puts the level's values at the members'
// key positions.  0 inside, 1 a stratum outside the level, 2 a PSU outside.
int32_t membership(Pass &p) {
  ProcContext *ctx = p.ctx;
  for (int32_t m = 0; m < p.member_count; ++m) {
    const Member &mb = p.members[m];
    ctx->key_flags[mb.pos] = 1;
    const int32_t want = p.rec->level_key[mb.pos];
    if (p.has_strata && mb.strata && ctx->cell_key[mb.pos] != want) return 1;
    if (p.has_cluster && mb.cluster && ctx->cell_key[mb.pos] != want) return 2;
    ctx->cell_key[mb.pos] = want;
  }
  return 0;
}

// k PSUs outside the level, whose values are 0, join stratum vector V in
// one step: the count grows by k and the running means and sums of squares
// of the z values and of the PSU sums take k zeros as a group (Chan, Golub
// and LeVeque), which is what k updates with 0 give to rounding.  A vector
// with a missing or fractional part takes them one by one.
void zero_run(Pass &p, DodaVector *V, int32_t kind, int64_t k) {
  if (k <= 0) return;
  double *s = V->slot;
  double n0 = s[DODA_NCLU];
  if (kind == COLKIND_LEVEL) {
    n0 = add(n0, s[DODA_NCLU_EMPTY]);
    if (p.units_flag) n0 = add(n0, s[DODA_NUNITS_ALL]);
  }
  const double parts[] = {s[DODA_NCLU], n0, s[DODA_ZMEAN], s[DODA_ZSS], s[DODA_MPSUSUM], s[DODA_SSOFCLUS]};
  bool plain = n0 >= 0 && n0 == (double)(int64_t)n0 && n0 < 9e15 && s[DODA_NCLU] < 9e15;
  for (double x : parts) plain = plain && !miss(x);
  if (!plain) {
    for (int64_t i = 0; i < k; ++i) zero_psu(p, V, kind);
    return;
  }
  const double n = n0 + (double)k;
  double zss = 0, zmean = 0, ss = 0, mean = 0;
  if (n0 != 0) {
    const double share = n0 * (double)k / n;
    zss = s[DODA_ZSS] + s[DODA_ZMEAN] * s[DODA_ZMEAN] * share;
    zmean = s[DODA_ZMEAN] * (n0 / n);
    ss = s[DODA_SSOFCLUS] + s[DODA_MPSUSUM] * s[DODA_MPSUSUM] * share;
    mean = s[DODA_MPSUSUM] * (n0 / n);
    if (!std::isfinite(zss) || !std::isfinite(ss)) {
      // An overflow: the PSUs one by one mark it as the rules do.
      for (int64_t i = 0; i < k; ++i) zero_psu(p, V, kind);
      return;
    }
  }
  s[DODA_NCLU] += (double)k;
  s[DODA_ZVALUE] = 0;
  s[DODA_ZSS] = zss;
  s[DODA_ZMEAN] = zmean;
  s[DODA_SSOFCLUS] = ss;
  s[DODA_MPSUSUM] = mean;
}

UnitIndex *build_unit_index(Pass &p, int32_t id, int32_t k, UnitIndex &ix);

UnitIndex *unit_index(Pass &p, int32_t id, int32_t k) {
  UnitIndex &ix = p.units->index[{id, k}];
  if (ix.built) return &ix;
  ix.built = true;
  try {
    return build_unit_index(p, id, k, ix);
  } catch (const std::bad_alloc &) {
    host_report_no_memory((int64_t)(ix.keys.size() + 1) * (int64_t)sizeof(int32_t));
    ix.failure = RC_OUT_OF_MEMORY;
    return &ix;
  }
}

UnitIndex *build_unit_index(Pass &p, int32_t id, int32_t k, UnitIndex &ix) {
  ProcContext *ctx = p.ctx;
  auto fail = [&](int32_t rc, int32_t message) {
    ix.failure = rc;
    ix.failure_message = message;
    return &ix;
  };
  const size_t nkey = (size_t)p.nkey;
  const int32_t strata = p.strata ? p.H : 1;
  const size_t S = (size_t)(strata > 0 ? strata : 1);
  ix.counted.assign(S, 0);
  ix.first.assign(S, -1);
  ix.by_rank.assign(S, {});
  ix.done.assign(S, 0);
  ix.outside.assign(S, 0);
  // The units, as the walk of a level meets them, read many at a time, with
  // what the passes read of each: its rows, its rows with a weight, and the
  // counts of the index's variables (one categorical variable, or every
  // continuous one).
  const int32_t vars = k >= 0 ? 1 : ctx->continuous_count;
  ix.count_width = 2 * vars;
  auto slots_of = [&](int32_t v) { return k >= 0 ? ctx->categorical_vars[k].slots : ctx->continuous_vars[v].slots; };
  memcpy(ctx->key_flags, p.walk_flags, nkey);
  int32_t U = 0;
  if (engine_select(p.e, id, ctx->key_flags, &U) < 0) return fail(RC_HOST_ERROR, 0);
  // Only what the index keeps: the counts and the weights.
  static const uint8_t kCounts[100] = {0, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1};
  const size_t units_in = (size_t)(U > 0 ? U : 0);
  ix.keys.assign(units_in * nkey, 0);
  ix.freq.assign(units_in, 0);
  ix.weights.assign(units_in * 3, 0);
  ix.counts.assign(units_in * (size_t)ix.count_width, 0);
  ix.units.assign(units_in, 0);
  ix.stratum.assign(units_in, 0);
  ix.rank.reserve(units_in);
  std::vector<double> rows(units_in, 0);  // per unit: its rows with a weight (its rows unweighted)
  // The units' cells read a batch at a time on the host's threads, each unit
  // written at its place; a batch that cannot be read is noted at its first
  // unit, and what fails is reported below in the units' order, as one walk
  // of them would meet it.
  std::atomic<int64_t> unread{INT64_MAX};
  run_host_ranges((int64_t)units_in, 1024, [&](int64_t a, int64_t z) {
    CellBatch batch(ctx, id, (int32_t)std::min<int64_t>(1024, z - a), true, kCounts);
    ProcContext *b = batch.ctx();
    for (int64_t at = a; at < z; at += batch.capacity()) {
      const int32_t count = (int32_t)std::min<int64_t>(batch.capacity(), z - at);
      if (batch.read((int32_t)at, count) < 0) {
        for (int64_t seen = unread.load(); at < seen && !unread.compare_exchange_weak(seen, at);) {
        }
        return;
      }
      for (int32_t i = 0; i < count; ++i) {
        const size_t u = (size_t)(at + i);
        const double freq = batch.freq(i);
        ix.freq[u] = freq;
        if (freq == 0) continue;
        batch.take(i);
        rows[u] = rows_weighted(ctx) ? b->cell_weight_n : freq;
        double units = freq;
        if (k >= 0) {
          const DodaSlotTable *t = slots_of(0);
          units = ctx->missing_as_level ? add(cell_value(b, t, DODA_NOBS), cell_value(b, t, DODA_NMISS))
                                        : cell_value(b, t, DODA_NOBS);
        }
        double *counts = &ix.counts[u * (size_t)ix.count_width];
        for (int32_t v = 0; v < vars; ++v) {
          counts[2 * v] = cell_value(b, slots_of(v), DODA_NOBS);
          counts[2 * v + 1] = cell_value(b, slots_of(v), DODA_NMISS);
        }
        memcpy(&ix.keys[u * nkey], batch.key(i), sizeof(int32_t) * nkey);
        double *w = &ix.weights[u * 3];
        w[0] = b->cell_weight_sum;
        w[1] = b->cell_weight_sq_sum;
        w[2] = b->cell_weight_n;
        ix.units[u] = units;
      }
    }
  });
  // The strata, looked up once for the units of a stratum that follow one
  // another, and the ranks, in the units' order.
  std::vector<int32_t> where, last_key;
  int32_t last_h = -1;
  if (p.strata)
    for (int32_t i = 0; i < ctx->strata_count; ++i)
      where.push_back(ctx->straxing->key_position[ctx->strata_table[i].class_index] - 1);
  last_key.assign(where.size(), 0);
  ProcContext look = *ctx;
  for (size_t u = 0; u < units_in; ++u) {
    if ((int64_t)u >= unread.load()) return fail(RC_HOST_ERROR, 0);
    if (ix.freq[u] == 0) return fail(RC_DATA_ERROR, 310);
    const double n = rows[u];
    int32_t h = 0;
    int32_t *key = &ix.keys[u * nkey];
    if (n != 0 && p.strata) {
      bool same = last_h >= 0;
      for (size_t j = 0; j < where.size() && same; ++j) same = key[where[j]] == last_key[j];
      if (!same) {
        int32_t found = -1;
        look.cell_key = key;
        ctx->rc = int_max(ctx->rc, lookup_stratum_index(&look, &found));
        if (ctx->rc > RC_WARNING) return fail(ctx->rc, 0);
        if (found < 0) return fail(RC_DATA_ERROR, 300);
        for (size_t j = 0; j < where.size(); ++j) last_key[j] = key[where[j]];
        last_h = found;
      }
      h = last_h;
    }
    ix.stratum[u] = h;
    if (n != 0) ix.by_rank[(size_t)h].push_back((int32_t)ix.rank.size());
    if (n != 0 && ix.first[(size_t)h] < 0) ix.first[(size_t)h] = (int32_t)ix.rank.size();
    ix.rank.push_back(n != 0 ? ix.counted[(size_t)h]++ : -1);
  }
  {
    std::vector<uint8_t> seen(S, 0);
    int32_t last = -1;
    ix.grouped = true;
    for (size_t u = 0; u < ix.rank.size() && ix.grouped; ++u) {
      if (ix.rank[u] < 0 || ix.stratum[u] == last) continue;
      last = ix.stratum[u];
      ix.grouped = !seen[(size_t)last];
      seen[(size_t)last] = 1;
    }
  }
  // What each stratum gives the continuous columns of a level it does not
  // hold: its counted PSUs with clusters, the rows of its unit without.
  std::vector<int32_t> part;
  for (size_t h = 0; h < S; ++h) {
    const int32_t u = ix.first[h];
    if (u < 0) continue;
    ix.outside[h] = p.cluster ? (double)ix.counted[h] : ix.freq[(size_t)u];
    ix.outside_total += ix.outside[h];
    if (!p.has_strata) continue;
    part.clear();
    for (int32_t m = 0; m < p.member_count; ++m)
      if (p.members[m].strata) part.push_back(ix.keys[(size_t)u * nkey + (size_t)p.members[m].pos]);
    ix.outside_by_strata[part] += ix.outside[h];
  }
  // Every level's units: the cells of the units with the level's values,
  // with their places in the listing.  The walk's keys come before the
  // effect's in the crossing, so that the cells of a unit follow one another
  // in the order of the units; a cell out of that order is looked up.
  const size_t L = p.units->level_keys.size();
  auto member_part = [&](const int32_t *key) -> const std::vector<int32_t> & {
    part.clear();
    for (int32_t m = 0; m < p.member_count; ++m) part.push_back(key[p.members[m].pos]);
    return part;
  };
  std::map<std::vector<int32_t>, int32_t> level_of;
  std::vector<int32_t> level_by_value;  // one member: level by its level number
  if (p.member_count == 1) {
    const int32_t pos = p.members[0].pos;
    for (size_t l = 0; l < L; ++l) {
      const int32_t x = p.units->level_keys[l][(size_t)pos];
      if (x < 0) continue;
      if ((size_t)x >= level_by_value.size()) level_by_value.resize((size_t)x + 1, -1);
      level_by_value[(size_t)x] = (int32_t)l;
    }
  } else {
    for (size_t l = 0; l < L; ++l) level_of.emplace(member_part(p.units->level_keys[l].data()), (int32_t)l);
  }
  auto level_of_cell = [&](const int32_t *key) -> int32_t {
    if (p.member_count == 1) {
      const int32_t x = key[p.members[0].pos];
      return x >= 0 && (size_t)x < level_by_value.size() ? level_by_value[(size_t)x] : -1;
    }
    auto it = level_of.find(member_part(key));
    return it == level_of.end() ? -1 : it->second;
  };
  auto same_unit = [&](const int32_t *key, int32_t u) {
    const int32_t *k2 = &ix.keys[(size_t)u * nkey];
    for (size_t i = 0; i < nkey; ++i)
      if (p.walk_flags[i] && key[i] != k2[i]) return false;
    return true;
  };
  std::map<std::vector<int32_t>, int32_t> unit_of;  // made only if a cell is out of order
  auto walk_part = [&](const int32_t *key) -> const std::vector<int32_t> & {
    part.clear();
    for (size_t i = 0; i < nkey; ++i)
      if (p.walk_flags[i]) part.push_back(key[i]);
    return part;
  };
  int32_t u = 0;
  auto unit_of_cell = [&](const int32_t *key) -> int32_t {
    if (u < U && same_unit(key, u)) return u;
    if (u + 1 < U && same_unit(key, u + 1)) return ++u;
    if (unit_of.empty())
      for (int32_t w = 0; w < U; ++w) unit_of.emplace(walk_part(&ix.keys[(size_t)w * nkey]), w);
    auto it = unit_of.find(walk_part(key));
    if (it == unit_of.end()) return -1;
    return u = it->second;
  };
  ix.present.assign(L, {});
  ix.places.assign(L, {});
  memcpy(ctx->key_flags, p.walk_flags, nkey);
  for (int32_t m = 0; m < p.member_count; ++m) ctx->key_flags[p.members[m].pos] = 1;
  int32_t P = 0;
  if (engine_select(p.e, id, ctx->key_flags, &P) < 0) return fail(RC_HOST_ERROR, 0);
  constexpr int32_t kKeys = 4096;
  std::vector<int32_t> keys(nkey * (size_t)kKeys + 1);
  bool in_order = true;
  for (int32_t at = 0; at < P; at += kKeys) {
    const int32_t count = std::min(kKeys, P - at);
    if (engine_read_cells(p.e, id, at, count, nullptr, 0, 0, keys.data(), (int64_t)keys.size(), nullptr) < 0)
      return fail(RC_HOST_ERROR, 0);
    for (int32_t i = 0; i < count; ++i) {
      const int32_t *key = &keys[(size_t)i * nkey];
      const int32_t w = unit_of_cell(key), l = level_of_cell(key);
      if (w < 0 || l < 0) continue;
      std::vector<int32_t> &units = ix.present[(size_t)l];
      in_order = in_order && (units.empty() || units.back() < w);
      units.push_back(w);
      ix.places[(size_t)l].push_back(at + i);
    }
  }
  if (!in_order) {
    // The units of each level in walk order, with their places.
    std::vector<std::pair<int32_t, int32_t>> pairs;
    for (size_t l = 0; l < L; ++l) {
      pairs.clear();
      for (size_t i = 0; i < ix.present[l].size(); ++i) pairs.emplace_back(ix.present[l][i], ix.places[l][i]);
      std::sort(pairs.begin(), pairs.end());
      for (size_t i = 0; i < pairs.size(); ++i) {
        ix.present[l][i] = pairs[i].first;
        ix.places[l][i] = pairs[i].second;
      }
    }
  }
  return &ix;
}

// A failed build, reported for the level that asked.
int32_t index_failure(Pass &p, const UnitIndex &ix) {
  if (ix.failure_message) return data_error(p.ctx, ix.failure_message);
  p.ctx->rc = int_max(p.ctx->rc, ix.failure);
  return p.ctx->rc;
}

// Puts the step on unit u of the index as a walk of the units that read its
// cell would leave it: the walk's key flags, the unit's key and its cell
// weights (the counts of its variables are in the index).
void take_unit(Pass &p, const UnitIndex &ix, int32_t u) {
  ProcContext *ctx = p.ctx;
  memcpy(ctx->key_flags, p.walk_flags, (size_t)p.nkey);
  memcpy(ctx->cell_key, &ix.keys[(size_t)u * (size_t)p.nkey], sizeof(int32_t) * (size_t)p.nkey);
  const double *w = &ix.weights[(size_t)u * 3];
  ctx->cell_weight_sum = w[0];
  if (rows_weighted(ctx)) {
    ctx->cell_weight_sq_sum = w[1];
    ctx->cell_weight_n = w[2];
  }
}

// The strata a level can be in: all, or with a STRATA member those of its value.
bool stratum_of_level(const Pass &p, const UnitIndex &ix, int32_t h) {
  const int32_t u = ix.first[(size_t)h];
  if (u < 0) return false;
  if (!p.has_strata) return true;
  const int32_t *key = &ix.keys[(size_t)u * (size_t)p.nkey];
  for (int32_t m = 0; m < p.member_count; ++m)
    if (p.members[m].strata && key[p.members[m].pos] != p.rec->level_key[p.members[m].pos]) return false;
  return true;
}

// ---- Step 5: continuous accumulation ----
void domain_cell_counts(ProcContext *ctx, DodaVector *v, const DodaSlotTable *t, int32_t column, double a, double b,
                        const int32_t *codes, int32_t count);

// What a level pass reads of its units' cells (LevelReads): the counts, the
// sum, the weights (of the weight variable: sum, sum of squares and rows;
// without one the rows, statistic 34), the mean's deviation about the shift
// (unit_mean_sum), what the cell counts read, and without clusters the
// moments about the shift (cell_moments).  The cell counts' rules of the
// sums of squares do nothing in a level pass: only their reads stay, for the
// overflow marks a read leaves; the uncorrected sum of squares neither acts
// nor marks.
LevelReads level_reads(const Pass &p) {
  LevelReads r;
  static const int32_t kRead[] = {DODA_NOBS,        DODA_NMISS, DODA_MIN, DODA_MAX,      DODA_SUMWGT,      DODA_SUMSQWGT,
                                  DODA_SUM,         DODA_SUMSQWGT_X2,    DODA_CSS, DODA_CELL_DEV, DODA_CELL_DEV_LO, 34};
  static const int32_t kMoments[] = {DODA_SHIFT, DODA_CM_WW, DODA_CM_RR, DODA_CM_RW};
  for (int32_t c : kRead) r.flag[c] = 1;
  if (!p.cluster)
    for (int32_t c : kMoments) r.flag[c] = 1;
  r.counting = eval_codes_among(p.ctx, {DODA_NOBS, DODA_NMISS, DODA_MIN, DODA_MAX, DODA_SUMSQWGT_X2, DODA_CSS,
                                        DODA_RANGE, DODA_SUMWGT, DODA_SUM, DODA_NCLU, DODA_DOMAIN_NCLU, DODA_LINMEAN,
                                        DODA_DENOMWGT, DODA_DOMAIN_NOBS});
  return r;
}

// p.reads the level pass's reads (level_reads) while it lives.
struct PassReads {
  LevelReads reads;
  Pass &p;
  explicit PassReads(Pass &q) : reads(level_reads(q)), p(q) { p.reads = &reads; }
  ~PassReads() { p.reads = nullptr; }
  PassReads(const PassReads &) = delete;
  PassReads &operator=(const PassReads &) = delete;
};

// The cell counts of a level pass: under the codes of p.reads when set.
void level_cell_counts(const Pass &p, DodaVector *v, const DodaSlotTable *t, int32_t column, double a, double b) {
  ProcContext *ctx = p.ctx;
  if (p.reads)
    domain_cell_counts(ctx, v, t, column, a, b, p.reads->counting.data(), (int32_t)p.reads->counting.size());
  else
    domain_cell_counts(ctx, v, t, column, a, b, ctx->eval_doda_codes, ctx->eval_doda_count);
}

// One unit of the walk (freq: its rows; h: its stratum vector, or -1 to look
// it up from the cell key; counts: N and NMISS of each continuous variable in
// its cell).  fetch() puts the level's cell of the unit in hand: 1, or 0 when
// the unit has none, or what to answer.  The answer: 0, a negative host
// status, or the return code after an error.
template <class Fetch>
int32_t continuous_unit(Pass &p, double freq, int32_t h, const double *counts, Fetch fetch) {
  ProcContext *ctx = p.ctx;
  const int32_t V = ctx->continuous_count;
  int32_t st;
  if (rows_weighted(ctx)) {
    if (ctx->cell_weight_n == 0) return 0;
  } else {
    ctx->cell_weight_n = freq;
  }
  DodaVector *base = nullptr;
  if (h >= 0)
    base = stratum_vectors(p, h);
  else if (target_vectors(p, &h, &base) > RC_WARNING)
    return ctx->rc;
  for (int32_t v = 0; v < V; ++v) {
    ctx->unit_counts[v] = p.cluster ? counts[2 * v] : sub(ctx->cell_weight_n, counts[2 * v + 1]);
    double units = freq;
    if (rows_weighted(ctx) && freq > ctx->cell_weight_n) units = ctx->cell_weight_n;
    ctx->domain_stratum_work[v][h] = units;
  }
  int32_t where = membership(p);
  if (where == 1) {
    for (int32_t v = 0; v < V; ++v) base[v].slot[DODA_DOMAIN_NOBS] = 0;
  } else if (where == 2) {
    outside_continuous(p, base, freq);
  } else {
    st = fetch();
    if (st == 0) {
      outside_continuous(p, base, freq);
    } else if (st != 1) {
      return st;
    } else {
      if (!rows_weighted(ctx) && ctx->missing_as_level) ctx->cell_weight_sq_sum = ctx->cell_weight_sum;
      for (int32_t v = 0; v < V; ++v) {
        const DodaSlotTable *t = ctx->continuous_vars[v].slots;
        DodaVector *Vv = &base[v];
        double *s = Vv->slot;
        double m = cell_value(ctx, t, DODA_NMISS);
        double cnt = p.cluster ? cell_value(ctx, t, DODA_NOBS) : ctx->unit_counts[v];
        double &units = ctx->domain_stratum_work[v][h];
        if (!ctx->nomcar) units = sub(units, m);
        if (miss(cnt) || miss(m)) return p.quiet ? RC_DATA_ERROR : data_error(ctx, 340);
        ctx->missing_level_column = 0;
        if (cnt != 0) {
          level_cell_counts(p, Vv, t, v, 0, ctx->unit_counts[v]);
          if (ctx->rc > RC_WARNING) {
            host_issue_message(625, 352);
            return ctx->rc;
          }
          const double y = cell_value(ctx, t, DODA_SUM);
          if (p.cluster) {
            // The level mean's unit value: the PSU's sum of w (y - mean),
            // formed from its mean about the shift to its last digits.
            psu_update(p, Vv, COLKIND_CONTINUOUS, y, 0, unit_mean_sum(ctx, t, s));
          } else {
            // Every observation of the stratum a unit, those outside the
            // level with the value 0: the sums of squared deviations of the
            // level's values from the stratum's co-moments about the shift,
            // plus the part of the level's sum against the zero units.
            const double n = units, Wt = s[DODA_DENOMWGT], d = s[DODA_LINDEV], d_lo = s[DODA_LINDEV_LO];
            const CellMoments m = cell_moments(ctx, t);
            const bool usable = cell_moments_usable(m) && m.n > 0 && !miss(n) && n > 0 && !miss(d) && !miss(d_lo) &&
                                !miss(Wt) && Wt > 0;
            const double keep = s[DODA_NOBS];
            s[DODA_NOBS] = n;
            update_statistic_by_code(DODA_MPSUSUM, y, Vv, COLKIND_CONTINUOUS, 0, p.units_flag);
            s[DODA_NOBS] = keep;
            if (usable) {
              const double outside = 1 / m.n - 1 / n;  // sum^2 (1/n_in - 1/n): the zero units' share
              s[DODA_SSOFCLUS] = n <= 1 ? 0 : cell_total_ss(m) + (outside > 0 ? y * y * outside : 0);
              const double zsum = cell_mean_sum(m, d, d_lo) / Wt;
              s[DODA_ZMEAN] = zsum / n;
              s[DODA_ZSS] = cell_mean_ss(m, d, d_lo) / (Wt * Wt) + (outside > 0 ? zsum * zsum * outside : 0);
            } else {
              s[DODA_SSOFCLUS] = s[DODA_ZMEAN] = s[DODA_ZSS] = MS();
            }
          }
          s[DODA_FRACTION] = stratum_fraction(ctx, h);
        } else if (m != 0) {
          if (p.cluster) s[DODA_NCLU_EMPTY] += 1;
          upd(p, DODA_NMISS, m, Vv, COLKIND_CONTINUOUS);
          if (units != 0) {
            if (p.strata) {
              copy_means(p, Vv, v);
              if (!p.drop_empty) s[DODA_NOBS] = freq;
            }
            if (p.cluster)
              zero_psu(p, Vv, COLKIND_CONTINUOUS);
            else
              s[DODA_DOMAIN_NOBS] = 0;
          }
        }
      }
    }
  }
  return 0;
}

// Stratum h's vectors of a sparse pass, zero when it is claimed first.
void claim(Pass &p, int32_t h) {
  DomainUnits &d = *p.units;
  if (d.place[(size_t)h] >= 0) return;
  const size_t C = (size_t)p.ctx->column_count, at = d.touched.size();
  d.place[(size_t)h] = (int32_t)at;
  d.touched.push_back(h);
  if (d.store.size() < (at + 1) * C) d.store.resize((at + 1) * C);
  memset(&d.store[at * C], 0, sizeof(DodaVector) * C);
}

// The strata of level l's units claimed: a visit's strata have their
// vectors before it starts (the threads of a visit must not make any).
void claim_level_strata(Pass &p, const UnitIndex &ix, int32_t l) {
  for (int32_t u : ix.present[(size_t)l])
    if (ix.rank[(size_t)u] >= 0) claim(p, ix.stratum[(size_t)u]);
}

// What the strata of the level that do not hold it give the continuous
// columns (see UnitIndex::outside): those of its strata, less those of the
// strata `met`.
double outside_of_level(const Pass &p, const UnitIndex &ix, std::vector<int32_t> &met) {
  double total = ix.outside_total;
  if (p.has_strata) {
    std::vector<int32_t> part;
    for (int32_t m = 0; m < p.member_count; ++m)
      if (p.members[m].strata) part.push_back(p.rec->level_key[p.members[m].pos]);
    auto it = ix.outside_by_strata.find(part);
    total = it == ix.outside_by_strata.end() ? 0 : it->second;
  }
  std::sort(met.begin(), met.end());
  met.erase(std::unique(met.begin(), met.end()), met.end());
  for (int32_t h : met) total -= ix.outside[(size_t)h];
  return total;
}

// The units present[from, to) of a level's pass on `q` (whole strata when
// the pass is sparse), as for_level_units visits them, with the runs of the
// PSUs outside the level of each stratum met (all of the stratum's when
// `whole` says the range ends its strata); `met` receives the strata of the
// units visited, in order (repeats allowed); done_of: the ranks accounted
// for per stratum (ix.done, or a level's own in a round of several levels).
// 0, or what unit answered.
template <class UnitFn, class RunFn>
int32_t visit_units(Pass &q, int32_t id, UnitIndex &ix, size_t from, size_t to, CellBatch *cells,
                    std::vector<int32_t> &met, UnitFn &unit, RunFn &runs, std::vector<int32_t> &done_of) {
  ProcContext *ctx = q.ctx;
  const std::vector<int32_t> &present = ix.present[(size_t)q.l], &places = ix.places[(size_t)q.l];
  auto upto = [&](int32_t h, int32_t r) {
    int32_t &done = done_of[(size_t)h];
    if (r > done) runs(q, ix, h, done, r);
    done = r;
  };
  void *const own = ctx->cell_buffer;
  std::vector<uint8_t> flags;
  if (cells) {
    flags.assign(q.walk_flags, q.walk_flags + q.nkey);
    for (int32_t m = 0; m < q.member_count; ++m) flags[(size_t)q.members[m].pos] = 1;
  }
  size_t batch_at = 0, batch_end = from;  // the units of `present` whose cells the batch holds
  int32_t st = 0;
  for (size_t i = from; i < to && st == 0; ++i) {
    const int32_t u = present[i], h = ix.stratum[(size_t)u], r = ix.rank[(size_t)u];
    if (r < 0) continue;
    if (cells && i >= batch_end) {
      batch_at = i;
      batch_end = std::min(to, i + (size_t)cells->capacity());
      // The selection stays current while the threads of a pass read it.
      if (!q.quiet) {
        memcpy(ctx->key_flags, flags.data(), flags.size());
        if ((st = engine_select(q.e, id, ctx->key_flags, nullptr)) < 0) break;
      }
      if ((st = cells->read_at(&places[i], (int32_t)(batch_end - batch_at))) < 0) break;
    }
    if (met.empty() || met.back() != h) met.push_back(h);
    if (q.cluster) upto(h, r);
    take_unit(q, ix, u);
    st = unit(q, &ix, u, ix.freq[(size_t)u], cells, cells ? (int32_t)(i - batch_at) : -1);
    ctx->cell_buffer = own;
    if (st == 0 && q.cluster) done_of[(size_t)h] = r + 1;
  }
  if (st == 0 && q.cluster && q.strata)
    for (int32_t h : met) upto(h, ix.counted[(size_t)h]);
  return st;
}

constexpr size_t kPiece = 1024;  // units a piece of a visit on the threads takes at least

// The pieces of level l's units for the host's threads, piece k from
// cut[k] to cut[k + 1], each ending where a stratum ends (units passed by
// have no stratum); none when the level has too few units or the units of
// a stratum do not come together.
std::vector<size_t> level_pieces(const UnitIndex &ix, int32_t l) {
  const std::vector<int32_t> &present = ix.present[(size_t)l];
  std::vector<size_t> cut;
  if (present.size() < 4 * kPiece || !ix.grouped) return cut;
  auto stratum_at = [&](size_t i) {
    const int32_t u = present[i];
    return ix.rank[(size_t)u] < 0 ? -1 : ix.stratum[(size_t)u];
  };
  cut.push_back(0);
  for (size_t i = kPiece; i < present.size();) {
    size_t j = i;
    int32_t h = -1;
    while (j > cut.back() && (h = stratum_at(j - 1)) < 0) --j;
    while (i < present.size() && (stratum_at(i) < 0 || stratum_at(i) == h)) ++i;
    if (i < present.size()) cut.push_back(i);
    i += kPiece;
  }
  cut.push_back(present.size());
  return cut;
}

// Makes the cells of the levels' units current for the threads' batches
// (the walk's keys and the effect's: the same for every level of it).
bool select_level_cells(Pass &p, int32_t id) {
  ProcContext *ctx = p.ctx;
  std::vector<uint8_t> flags(p.walk_flags, p.walk_flags + p.nkey);
  for (int32_t m = 0; m < p.member_count; ++m) flags[(size_t)p.members[m].pos] = 1;
  memcpy(ctx->key_flags, flags.data(), flags.size());
  return engine_select(p.e, id, ctx->key_flags, nullptr) >= 0;
}

// What a host thread visits units with: a batch of cells (of the
// statistics p.reads names) on a copy of the step record, with scratch of
// its own.
struct ThreadVisit {
  CellBatch cells;
  std::vector<uint8_t> key_flags;
  std::vector<double> unit_counts;
  ThreadVisit(ProcContext *ctx, int32_t id, const Pass &p, size_t units)
      : cells(ctx, id, (int32_t)std::min<size_t>(256, units), false, p.reads ? p.reads->flag : nullptr),
        key_flags((size_t)(p.nkey > 0 ? p.nkey : 1)),
        unit_counts((size_t)(ctx->continuous_count + ctx->categorical_count + 1)) {
    cells.ctx()->key_flags = key_flags.data();
    cells.ctx()->unit_counts = unit_counts.data();
  }
};

// Back to the state a pass started from after a failed piece: every
// stratum in `met` zero (its vectors, and its work slots in `work`).
void clear_visited(Pass &p, double **work, const std::vector<int32_t> &met) {
  const size_t C = (size_t)p.ctx->column_count;
  for (int32_t h : met) {
    memset(stratum_vectors(p, h), 0, sizeof(DodaVector) * C);
    if (work)
      for (int32_t v = 0; v < p.ctx->continuous_count; ++v) work[v][h] = 0;
  }
}

// A level's pass over many units of many strata: its units in pieces of
// whole strata on the host's threads, each piece on a copy of the step
// record with scratch of its own (its cells read many at a time from the
// selection made current before), so that every stratum's vectors are
// formed by one thread in the order of its units, as one thread alone would.
// Nothing is reported there: a piece that fails leaves its strata as they
// were and the pass is done again on the step's thread, which reports what
// it meets.  True when the pass is done; `met` as visit_units leaves it.
template <class UnitFn, class RunFn>
bool visit_units_on_threads(Pass &p, int32_t id, UnitIndex &ix, std::vector<int32_t> &met, UnitFn &unit,
                            RunFn &runs) {
  ProcContext *ctx = p.ctx;
  const std::vector<size_t> cut = level_pieces(ix, p.l);
  if (cut.empty()) return false;
  const size_t pieces = cut.size() - 1;
  std::vector<std::vector<int32_t>> piece_met(pieces);
  std::vector<uint8_t> failed(pieces, 0);
  if (!select_level_cells(p, id)) return false;
  run_host_ranges((int64_t)pieces, 1, [&](int64_t a, int64_t z) {
    ThreadVisit t(ctx, id, p, cut[(size_t)z] - cut[(size_t)a]);
    ProcContext *mine = t.cells.ctx();
    Pass q = p;
    q.ctx = mine;
    q.quiet = true;
    for (int64_t k = a; k < z; ++k) {
      mine->rc = 0;
      if (visit_units(q, id, ix, cut[(size_t)k], cut[(size_t)k + 1], &t.cells, piece_met[(size_t)k], unit, runs,
                      ix.done) != 0 ||
          mine->rc > RC_WARNING)
        failed[(size_t)k] = 1;
    }
  });
  for (size_t k = 0; k < pieces; ++k) met.insert(met.end(), piece_met[k].begin(), piece_met[k].end());
  bool ok = true;
  for (uint8_t f : failed) ok = ok && !f;
  if (ok) return true;
  clear_visited(p, ctx->domain_stratum_work, met);
  for (int32_t h : met) ix.done[(size_t)h] = 0;
  met.clear();
  return false;
}

// A level of a round of several levels' visits (visit_levels_on_threads),
// and where its visit writes and reads while its pass waits: its stratum
// vectors, its work slots per stratum, its column vectors (the level means
// its pass made).
struct RoundLevel {
  Pass *p = nullptr;
  DomainUnits *units = nullptr;
  double **work = nullptr;
  DodaVector *stats = nullptr;
  std::vector<size_t> cut;    // its pieces (level_pieces)
  std::vector<int32_t> done;  // its ranks accounted for per stratum
  std::vector<std::vector<int32_t>> piece_met;
  std::vector<uint8_t> failed;
};

// The continuous visits of several levels of an effect in one round on the
// host's threads, each (level, piece) a task handed to the next thread
// free, so that the threads end together.  Each level's strata are formed as
// its own visit on the threads forms them (its vectors apart from the other
// levels', each stratum's by one thread in the order of its units); each
// level's pass is left to finish on the step's thread (Pass::round).  A
// level whose piece fails has its strata zero again and its visit made on
// the step's thread, which reports what it meets.
template <class UnitFn, class RunFn>
void visit_levels_on_threads(int32_t id, UnitIndex &ix, std::vector<RoundLevel> &levels, UnitFn &unit,
                             RunFn &runs) {
  std::vector<std::pair<size_t, size_t>> tasks;  // (level, piece)
  for (size_t i = 0; i < levels.size(); ++i) {
    RoundLevel &r = levels[i];
    r.p->round = 2;
    r.p->round_met.clear();
    const size_t pieces = r.cut.size() - 1;
    r.done.assign(ix.done.size(), 0);
    r.piece_met.assign(pieces, {});
    r.failed.assign(pieces, 0);
    for (size_t k = 0; k < pieces; ++k) tasks.emplace_back(i, k);
  }
  Pass &first = *levels[0].p;
  ProcContext *ctx = first.ctx;
  if (!select_level_cells(first, id)) return;
  std::atomic<size_t> next{0};
  run_host_ranges((int64_t)tasks.size(), 1, [&](int64_t, int64_t) {
    ThreadVisit t(ctx, id, first, 256);
    ProcContext *mine = t.cells.ctx();
    for (size_t n; (n = next.fetch_add(1)) < tasks.size();) {
      RoundLevel &r = levels[tasks[n].first];
      const size_t k = tasks[n].second;
      Pass q = *r.p;
      q.ctx = mine;
      q.quiet = true;
      q.units = r.units;
      mine->column_stats = r.stats;
      mine->domain_stratum_work = r.work;
      mine->rc = 0;
      if (visit_units(q, id, ix, r.cut[k], r.cut[k + 1], &t.cells, r.piece_met[k], unit, runs, r.done) != 0 ||
          mine->rc > RC_WARNING)
        r.failed[k] = 1;
    }
  });
  for (RoundLevel &r : levels) {
    std::vector<int32_t> &met = r.p->round_met;
    for (const std::vector<int32_t> &m : r.piece_met) met.insert(met.end(), m.begin(), m.end());
    bool ok = true;
    for (uint8_t f : r.failed) ok = ok && !f;
    if (ok) {
      r.p->round = 1;
      continue;
    }
    Pass q = *r.p;
    q.units = r.units;
    clear_visited(q, r.work, met);
    met.clear();
  }
}

// Calls unit for every unit of crossing `id` that a level's pass visits.
// With the effect's units (strata or clusters): the units that hold the
// level, the step put on each (take_unit), unit(q, &index, u, freq, cells,
// slot) with its cell of the level at `slot` of `cells` when `cells` is
// given (read a batch at a time), else slot -1; with clusters the others of
// each stratum as runs(q, index, h, from, to) of ranks between them; the
// strata without the level are left to the final statistics (Pass::sparse).
// A sparse pass of the continuous columns over many units runs on the
// host's threads (visit_units_on_threads), q then a pass of a thread.  Else
// every unit of the walk, its cell read: unit(p, nullptr, -1, freq,
// nullptr, -1).  k: the categorical variable of the units' index, -1 for the
// continuous columns.  unit answers 0, a negative host status, or the return
// code after an error.
template <class UnitFn, class RunFn>
int32_t for_level_units(Pass &p, int32_t id, int32_t k, CellBatch *cells, UnitFn unit, RunFn runs) {
  ProcContext *ctx = p.ctx;
  int32_t end = 0, st = 0;
  double freq = 0;
  if (p.units && (p.cluster || p.strata)) {
    UnitIndex *ix = unit_index(p, id, k);
    if (ix->failure) return index_failure(p, *ix);
    std::vector<int32_t> met;  // strata of the units visited, in order (repeats allowed)
    // The strata the pass will change have their vectors before it starts
    // (the threads of a pass must not make any).
    // A visit made in a round of several levels' has its strata.
    const int32_t round = k < 0 ? p.round : 0;
    if (k < 0) p.round = 0;
    if (round == 1) met.swap(p.round_met);
    if (p.sparse && round != 1) claim_level_strata(p, *ix, p.l);
    const bool threads =
        round == 1 || (round == 0 && p.sparse && cells && k < 0 && visit_units_on_threads(p, id, *ix, met, unit, runs));
    if (!threads)
      st = visit_units(p, id, *ix, 0, ix->present[(size_t)p.l].size(), cells, met, unit, runs, ix->done);
    if (st == 0 && p.cluster && !p.strata && stratum_of_level(p, *ix, 0)) {
      int32_t &done = ix->done[0];
      if (ix->counted[0] > done) runs(p, *ix, 0, done, ix->counted[0]);
    }
    for (int32_t h : met) ix->done[(size_t)h] = 0;
    ix->done[0] = 0;
    if (st != 0) return st < 0 ? host_fail(ctx, st) : ctx->rc;
    // Without clusters a stratum without the level counts its rows only
    // when empty strata are kept.
    if (p.sparse && k < 0) p.absent_units = p.cluster || !p.drop_empty ? outside_of_level(p, *ix, met) : 0;
    return ctx->rc;
  }
  memcpy(ctx->key_flags, p.walk_flags, (size_t)p.nkey);
  if ((st = engine_select(p.e, id, ctx->key_flags, nullptr)) < 0) return host_fail(ctx, st);
  for (st = engine_walk(p.e, id, 1, &end, ctx->cell_key, &freq); st >= 0 && !end;
       st = engine_walk(p.e, id, 0, &end, ctx->cell_key, &freq)) {
    if (freq == 0) return data_error(ctx, 310);
    if ((st = engine_read(p.e, id, ctx->cell_buffer)) < 0) break;
    if ((st = unit(p, nullptr, -1, freq, nullptr, -1)) != 0) {
      if (st > 0) return ctx->rc;
      break;
    }
    memcpy(ctx->key_flags, p.walk_flags, (size_t)p.nkey);
    if ((st = engine_select(p.e, id, ctx->key_flags, nullptr)) < 0) break;
  }
  if (st < 0) return host_fail(ctx, st);
  return ctx->rc;
}

// The continuous columns' unit for for_level_units (counts: scratch of a
// walk without the units' index).
auto continuous_visit_unit(int32_t id, std::vector<double> &counts) {
  return [id, &counts](Pass &q, const UnitIndex *ix, int32_t u, double freq, CellBatch *batch, int32_t slot) {
    ProcContext *c = q.ctx;
    const int32_t V = c->continuous_count;
    if (ix)
      return continuous_unit(q, freq, ix->stratum[(size_t)u], &ix->counts[(size_t)u * (size_t)ix->count_width],
                             [&]() -> int32_t {
                               batch->take_into(slot, c);
                               return 1;
                             });
    for (int32_t v = 0; v < V; ++v) {
      counts[(size_t)(2 * v)] = cell_value(c, c->continuous_vars[v].slots, DODA_NOBS);
      counts[(size_t)(2 * v + 1)] = cell_value(c, c->continuous_vars[v].slots, DODA_NMISS);
    }
    return continuous_unit(q, freq, -1, counts.data(), [&]() -> int32_t {
      int32_t st = engine_select(q.e, id, c->key_flags, nullptr);
      if (st < 0) return st;
      st = engine_find(q.e, id, c->cell_key, q.nkey, nullptr);
      if (st == HOSTST_NO_CELL) return 0;
      if (st < 0 || (st = engine_read(q.e, id, c->cell_buffer)) < 0) {
        host_report_status(nullptr, st);
        return host_fail(c, st);
      }
      return 1;
    });
  };
}

// The continuous columns' PSUs outside the level for for_level_units.
auto continuous_visit_runs() {
  return [](Pass &q, const UnitIndex &, int32_t h, int32_t from, int32_t to) {
    DodaVector *base = stratum_vectors(q, h);
    for (int32_t v = 0; v < q.ctx->continuous_count; ++v) {
      copy_means(q, &base[v], v);
      zero_run(q, &base[v], COLKIND_CONTINUOUS, to - from);
    }
  };
}

int32_t accumulate_continuous(Pass &p) {
  ProcContext *ctx = p.ctx;
  const int32_t id = ctx->domain_contxing[p.d]->crossing_id, V = ctx->continuous_count;
  std::vector<double> counts((size_t)(2 * V + 1));
  // The level's cells of the units, many at a time.
  UnitIndex *ix = p.units && (p.cluster || p.strata) ? unit_index(p, id, -1) : nullptr;
  const size_t present = ix && !ix->failure ? ix->present[(size_t)p.l].size() : 1;
  const PassReads in(p);
  CellBatch cells(ctx, id, (int32_t)std::min<size_t>(256, present), false, in.reads.flag);
  return for_level_units(p, id, -1, &cells, continuous_visit_unit(id, counts), continuous_visit_runs());
}

// The continuous visits of several levels' passes (each with Steps 0-4
// done, waiting to finish) in one round on the host's threads; each pass
// then finds its visit made (Pass::round).  Every level reads its units'
// cells for the same statistics (level_reads depends on the design alone).
void continuous_round(int32_t id, std::vector<RoundLevel> &levels) {
  Pass &first = *levels[0].p;
  UnitIndex *ix = unit_index(first, id, -1);
  if (ix->failure) return;
  std::vector<double> counts((size_t)(2 * first.ctx->continuous_count + 1));
  auto unit = continuous_visit_unit(id, counts);
  auto runs = continuous_visit_runs();
  const LevelReads reads = level_reads(first);
  for (RoundLevel &r : levels) r.p->reads = &reads;
  visit_levels_on_threads(id, *ix, levels, unit, runs);
  for (RoundLevel &r : levels) r.p->reads = nullptr;
}

// ---- Step 6: design-effect base of the continuous columns ----
int32_t deff_base_continuous(Pass &p) {
  ProcContext *ctx = p.ctx;
  const int32_t id = ctx->domain_contxing[p.d]->crossing_id;
  for (int32_t v = 0; v < ctx->continuous_count; ++v) ctx->column_stats[v].slot[DODA_DEFF] = MS();
  int32_t end = 0, st;
  double freq = 0;
  memset(ctx->key_flags, 0, (size_t)p.nkey);
  if ((st = engine_select(p.e, id, ctx->key_flags, nullptr)) >= 0) st = engine_walk(p.e, id, 1, &end, nullptr, &freq);
  if (st < 0) return host_fail(ctx, st);
  if (end || freq == 0) return ctx->rc;
  if ((st = engine_read(p.e, id, ctx->cell_buffer)) < 0) return host_fail(ctx, st);
  for (int32_t v = 0; v < ctx->continuous_count; ++v)
    ctx->column_stats[v].slot[DODA_NOBS] = cell_value(ctx, ctx->continuous_vars[v].slots, DODA_NOBS);
  level_flags(p, nullptr);
  if ((st = engine_select(p.e, id, ctx->key_flags, nullptr)) < 0) return host_fail(ctx, st);
  freq = 0;
  st = engine_find(p.e, id, p.rec->level_key, p.nkey, &freq);
  if (st == HOSTST_NO_CELL || freq == 0) return ctx->rc;
  if (st < 0 || (st = engine_read(p.e, id, ctx->cell_buffer)) < 0) return host_fail(ctx, st);
  for (int32_t v = 0; v < ctx->continuous_count; ++v) {
    const DodaSlotTable *t = ctx->continuous_vars[v].slots;
    double w = cell_value(ctx, t, DODA_SUMWGT), var = cell_value(ctx, t, DODA_VAR), N = cell_value(ctx, t, DODA_NOBS);
    double *s = ctx->column_stats[v].slot;
    if (miss(w) || !(w > 0) || miss(var) || miss(N)) continue;
    if (N > 1 && s[DODA_NOBS] > 1) s[DODA_DEFF] = var / w;
  }
  return ctx->rc;
}

// ---- Step 7: categorical accumulation ----
// One unit of the walk for categorical variable k (freq: its rows; h: its
// stratum vector, or -1 to look it up from the cell key; counts: N and NMISS
// of the variable in its cell): 0, a negative host status, or the return code
// after an error.
int32_t level_unit(Pass &p, int32_t k, int32_t id, double freq, int32_t h, const double *counts) {
  ProcContext *ctx = p.ctx;
  const int32_t V0 = ctx->continuous_count;
  CategoricalVar &cv = ctx->categorical_vars[k];
  ClassVarEntry *ce = &ctx->class_vars[cv.class_index];
  const DodaSlotTable *t = cv.slots;
  const int32_t pos = cat_crossing(p, k)->key_position[cv.class_index] - 1;
  const bool member = member_of_effect(p, k) >= 0;
  double &units = ctx->unit_counts[V0 + k];
  int32_t st;
  if (rows_weighted(ctx))
    freq = ctx->cell_weight_n;
  else
    ctx->cell_weight_n = freq;
  units = p.cluster ? (ctx->missing_as_level ? add(counts[0], counts[1]) : counts[0]) : freq;
  if (rows_weighted(ctx) && ctx->cell_weight_n == 0) return 0;
  {
    DodaVector *base = nullptr;
    if (h >= 0)
      base = stratum_vectors(p, h);
    else if (target_vectors(p, &h, &base) > RC_WARNING)
      return ctx->rc;
    const double f = stratum_fraction(ctx, h);
    for (int32_t i = 0; i < cv.level_count; ++i) base[cv.first_column + i].slot[DODA_FRACTION] = f;
    int32_t where = membership(p);
    if (where == 1) {
      if (cv.level_count > 0) base[cv.first_column].slot[DODA_DOMAIN_NOBS] = 0;
      return 0;
    }
    bool found = false;
    if (where == 0) {
      if ((st = engine_select(p.e, id, ctx->key_flags, nullptr)) < 0) return st;
      st = engine_find(p.e, id, ctx->cell_key, p.nkey, nullptr);
      if (st == 0)
        found = true;
      else if (st != HOSTST_NO_CELL) {
        host_report_status(nullptr, st);
        return host_fail(ctx, st);
      }
    }
    if (!found) {
      for (int32_t i = 0; i < cv.level_count; ++i) {
        DodaVector *Vv = &base[cv.first_column + i];
        copy_means(p, Vv, cv.first_column + i);
        Vv->slot[DODA_CELL_NOBS] = units;
        if (p.cluster) {
          zero_psu(p, Vv, COLKIND_LEVEL);
        } else {
          Vv->slot[DODA_DOMAIN_NOBS] = 0;
        }
      }
      return 0;
    }
    if ((st = engine_read(p.e, id, ctx->cell_buffer)) < 0) return st;
    double q, u;
    if (ctx->missing_as_level) {
      if (!rows_weighted(ctx)) ctx->cell_weight_sq_sum = ctx->cell_weight_sum;
      q = ctx->cell_weight_sq_sum;
      u = ctx->cell_weight_sum;
    } else {
      q = cell_value(ctx, t, DODA_SUMSQWGT);
      u = cell_value(ctx, t, DODA_SUMWGT);
    }
    double e = miss(u) ? 0
               : ctx->missing_as_level ? add(cell_value(ctx, t, DODA_NOBS), cell_value(ctx, t, DODA_NMISS))
                                       : cell_value(ctx, t, DODA_NOBS);
    if (e != 0) {
      ctx->key_flags[pos] = 1;
      if ((st = engine_select(p.e, id, ctx->key_flags, nullptr)) < 0) return st;
      for (int32_t i = 1; i <= cv.level_count; ++i) {
        const int32_t j = cv.first_column + i - 1;
        DodaVector *Vv = &base[j];
        double *s = Vv->slot;
        ctx->missing_level_column = level_is_missing(ce, i);
        s[DODA_CELL_NOBS] = units;
        if (member && i != p.rec->level_key[pos]) continue;
        ctx->cell_key[pos] = i;
        st = engine_find(p.e, id, ctx->cell_key, p.nkey, nullptr);
        bool absent = st == HOSTST_NO_CELL;
        if (st < 0 && !absent) {
          host_report_status(nullptr, st);
          return host_fail(ctx, st);
        }
        if (!absent) {
          if ((st = engine_read(p.e, id, ctx->cell_buffer)) < 0) {
            host_report_status(nullptr, st);
            return host_fail(ctx, st);
          }
          absent = miss(ctx->cell_weight_sum);
        }
        double g;
        if (absent) {
          if (p.cluster) s[DODA_NCLU] = add(s[DODA_NCLU], 1);
          copy_means(p, Vv, j);
          upd(p, DODA_SUMWGT, u, Vv, COLKIND_LEVEL);
          s[DODA_DOMAIN_ZERO_UNITS] = add(s[DODA_DOMAIN_ZERO_UNITS], e);
          g = 0;
          ctx->cell_weight_sum = ctx->cell_weight_sq_sum = 0;
        } else {
          if (!ctx->missing_as_level) {
            ctx->cell_weight_sum = cell_value(ctx, t, DODA_SUMWGT);
            ctx->cell_weight_sq_sum = cell_value(ctx, t, DODA_SUMSQWGT);
          } else if (!rows_weighted(ctx)) {
            ctx->cell_weight_sq_sum = ctx->cell_weight_sum;
          }
          level_cell_counts(p, Vv, t, j, u, units);
          if (ctx->rc > RC_WARNING) {
            host_issue_message(625, 353);
            return ctx->rc;
          }
          g = ctx->missing_as_level ? ctx->cell_weight_sum : cell_value(ctx, t, DODA_SUMWGT);
          if (!p.cluster) s[DODA_SSOFCLUS] = sub(ctx->cell_weight_sq_sum, dvd(mul(g, g), s[DODA_CELL_NOBS]));
        }
        if (p.cluster) {
          psu_update(p, Vv, COLKIND_LEVEL, g, u, g);
        } else {
          const double pr = s[DODA_LINMEAN], W = s[DODA_DENOMWGT], n = s[DODA_CELL_NOBS];
          const double S = ctx->cell_weight_sq_sum;
          s[DODA_ZMEAN] = dvd(sub(g, mul(u, pr)), mul(W, n));
          const double num = add(mul(sub(1, mul(2, pr)), S), mul(mul(pr, pr), q));
          s[DODA_ZSS] = add(mul(-n, mul(s[DODA_ZMEAN], s[DODA_ZMEAN])), dvd(num, mul(W, W)));
        }
      }
      ctx->missing_level_column = 0;
    } else if (!ctx->missing_as_level && ctx->nomcar && p.cluster) {
      for (int32_t i = 0; i < cv.level_count; ++i) {
        const int32_t j = cv.first_column + i;
        DodaVector *Vv = &base[j];
        double *s = Vv->slot;
        s[DODA_NUNITS_ALL] += 1;
        copy_means(p, Vv, j);
        s[DODA_CELL_NOBS] = units;
        s[DODA_ZVALUE] = 0;
        upd(p, DODA_ZSS, 0, Vv, COLKIND_LEVEL);
        upd(p, DODA_ZMEAN, s[DODA_ZVALUE], Vv, COLKIND_LEVEL);
        upd(p, DODA_SSOFCLUS, 0, Vv, COLKIND_LEVEL);
        upd(p, DODA_MPSUSUM, 0, Vv, COLKIND_LEVEL);
      }
    }
  }
  return 0;
}

int32_t accumulate_levels(Pass &p) {
  ProcContext *ctx = p.ctx;
  const PassReads in(p);
  for (int32_t k = 0; k < ctx->categorical_count; ++k) {
    CategoricalVar &cv = ctx->categorical_vars[k];
    CrossingDesc *X = cat_crossing(p, k);
    const int32_t id = X->crossing_id, pos = X->key_position[cv.class_index] - 1;
    if (p.cluster && p.units && !p.sparse) {
      // Every stratum with a counted PSU has the fraction of its strata (a
      // sparse pass sets it in the strata it visits, the only ones read).
      const UnitIndex *ix = unit_index(p, id, k);
      if (ix->failure) return index_failure(p, *ix);
      for (size_t h = 0; h < ix->first.size(); ++h) {
        if (ix->first[h] < 0) continue;
        DodaVector *base = stratum_vectors(p, (int32_t)h);
        for (int32_t i = 0; i < cv.level_count; ++i)
          base[cv.first_column + i].slot[DODA_FRACTION] = stratum_fraction(ctx, (int32_t)h);
      }
    }
    int32_t rc = for_level_units(
        p, id, k, nullptr,
        [&](Pass &, const UnitIndex *ix, int32_t u, double freq, CellBatch *, int32_t) {
          double counts[2];
          if (!ix) {
            counts[0] = cell_value(ctx, cv.slots, DODA_NOBS);
            counts[1] = cell_value(ctx, cv.slots, DODA_NMISS);
          }
          int32_t st = ix ? level_unit(p, k, id, freq, ix->stratum[(size_t)u], &ix->counts[(size_t)u * 2])
                          : level_unit(p, k, id, freq, -1, counts);
          ctx->cell_key[pos] = 0;
          return st;
        },
        [&](Pass &, const UnitIndex &ix, int32_t h, int32_t from, int32_t to) {
          // PSUs outside the level: zeros in every level column.
          DodaVector *base = stratum_vectors(p, h);
          const double units = ix.units[(size_t)ix.by_rank[(size_t)h][(size_t)to - 1]];
          for (int32_t i = 0; i < cv.level_count; ++i) {
            DodaVector *Vv = &base[cv.first_column + i];
            copy_means(p, Vv, cv.first_column + i);
            Vv->slot[DODA_CELL_NOBS] = units;
            zero_run(p, Vv, COLKIND_LEVEL, to - from);
          }
        });
    ctx->missing_level_column = 0;
    if (rc > RC_WARNING) return rc;
  }
  return ctx->rc;
}

// ---- Step 8: design-effect base of the level columns ----
int32_t deff_base_levels(Pass &p) {
  ProcContext *ctx = p.ctx;
  for (int32_t k = 0; k < ctx->categorical_count; ++k) {
    CategoricalVar &cv = ctx->categorical_vars[k];
    ClassVarEntry *ce = &ctx->class_vars[cv.class_index];
    for (int32_t i = 0; i < cv.level_count; ++i) ctx->column_stats[cv.first_column + i].slot[DODA_DEFF] = MS();
    if (!ctx->deff_requested) continue;
    CrossingDesc *X = cat_crossing(p, k);
    const int32_t id = X->crossing_id, pos = X->key_position[cv.class_index] - 1;
    int32_t end = 0, st;
    double n_all = 0, n = 0;
    memset(ctx->key_flags, 0, (size_t)p.nkey);
    if ((st = engine_select(p.e, id, ctx->key_flags, nullptr)) >= 0) st = engine_walk(p.e, id, 1, &end, nullptr, &n_all);
    if (st < 0) return host_fail(ctx, st);
    if (end || !(n_all > 1)) continue;
    level_flags(p, nullptr);
    if ((st = engine_select(p.e, id, ctx->key_flags, nullptr)) < 0) return host_fail(ctx, st);
    st = engine_find(p.e, id, p.rec->level_key, p.nkey, &n);
    if (st == HOSTST_NO_CELL || !(n > 1)) continue;
    if (st < 0 || (st = engine_read(p.e, id, ctx->cell_buffer)) < 0) return host_fail(ctx, st);
    const double W = ctx->cell_weight_sum;
    ctx->key_flags[pos] = 1;
    if ((st = engine_select(p.e, id, ctx->key_flags, nullptr)) < 0) return host_fail(ctx, st);
    if (miss(W) || !(W > 0)) continue;
    // The level weights of the domain level; a missing-value level takes the
    // weight of its cell (the variable's sums leave missing values out).
    // Under NOMCAR the observations without a value leave the base, whatever
    // their kind of missing value, as in the whole sample.
    double r = W, m = 0;
    memcpy(p.probe_key, p.rec->level_key, sizeof(int32_t) * (size_t)p.nkey);
    for (int32_t pass = 0; pass < 2; ++pass) {
      double base_w = W, base_n = n;
      if (pass == 1 && ctx->nomcar && !ctx->missing_as_level) {
        base_w = W - r;
        base_n = n - m;
        if (!(base_n > 1) || !(base_w > 0)) break;
      }
      for (int32_t i = 1; i <= cv.level_count; ++i) {
        p.probe_key[pos] = i;
        double f = 0;
        st = engine_find(p.e, id, p.probe_key, p.nkey, &f);
        if (st == HOSTST_NO_CELL) continue;
        if (st < 0 || (st = engine_read(p.e, id, ctx->cell_buffer)) < 0) return host_fail(ctx, st);
        const bool missing = level_is_missing(ce, i);
        const double w = missing ? ctx->cell_weight_sum : cell_value(ctx, cv.slots, DODA_SUMWGT);
        if (miss(w)) continue;
        if (pass == 0) {
          if (missing)
            m += f;
          else
            r -= w;
          continue;
        }
        if (missing && !ctx->missing_as_level) continue;
        ctx->column_stats[cv.first_column + i - 1].slot[DODA_DEFF] = (w - w * w / base_w) / ((base_n - 1) * base_w);
      }
    }
  }
  return ctx->rc;
}

// ---- Step 9: final statistics ----
int32_t final_statistics(Pass &p) {
  ProcContext *ctx = p.ctx;
  const int32_t H = p.strata ? ctx->stratum_count : 0;
  const double alpha = ctx->alpha;
  // The strata read: all, or those a sparse pass changed, in order (the
  // others are empty for the level; see the end of the loop).
  std::vector<int32_t> strata;
  if (p.sparse) {
    strata = p.units->touched;
    std::sort(strata.begin(), strata.end());
  } else {
    strata.resize((size_t)H);
    for (int32_t h = 0; h < H; ++h) strata[(size_t)h] = h;
  }
  for (int32_t j = 0; j < ctx->column_count; ++j) {
    const bool level = j >= ctx->continuous_count;
    const int32_t kind = level ? COLKIND_LEVEL : COLKIND_CONTINUOUS;
    CategoricalVar *cv = nullptr;
    int32_t k = -1;
    bool sparse = false;
    ctx->missing_level_column = 0;
    if (level) {
      k = owner_of(ctx, j);
      cv = &ctx->categorical_vars[k];
      ctx->missing_level_column = level_is_missing(&ctx->class_vars[cv->class_index], j - cv->first_column + 1);
      sparse = p.cluster ? cv->psu_count < 2 : cv->nobs <= 1;
    }
    if (level && ctx->missing_level_column && ctx->nomcar && !ctx->missing_as_level) continue;
    DodaVector *VV = &ctx->column_stats[j];
    double *w = VV->slot;
    int32_t empty = 0;
    double fraction_sum = 0;
    for (int32_t h : strata) {
      DodaVector *SS = stratum_vectors(p, h) + j;
      double *s = SS->slot;
      if (!miss(s[DODA_OVERFLOW]) && s[DODA_OVERFLOW] > 0)
        w[DODA_OVERFLOW] = (double)((miss(w[DODA_OVERFLOW]) ? 0 : (int32_t)w[DODA_OVERFLOW]) | (int32_t)s[DODA_OVERFLOW]);
      w[DODA_DOMAIN_ZERO_UNITS] = add(w[DODA_DOMAIN_ZERO_UNITS], s[DODA_DOMAIN_ZERO_UNITS]);
      double m = s[DODA_DOMAIN_NOBS] > s[DODA_DOMAIN_ZERO_UNITS] ? s[DODA_DOMAIN_NOBS] : s[DODA_DOMAIN_ZERO_UNITS];
      if (m == 0) {
        upd(p, DODA_NMISS, s[DODA_NMISS], VV, kind);
        ++empty;
        if (!level) {
          upd(p, DODA_NOBS, s[DODA_NOBS], VV, kind);
          upd(p, DODA_NCLU, s[DODA_NCLU], VV, kind);
        }
        continue;
      }
      double single = !level ? m : p.cluster ? s[DODA_DOMAIN_NCLU] : s[DODA_CELL_NOBS];
      if (single == 1) {
        ctx->domain_single_unit[p.d] = 1;
        if (!level && ctx->domain_single_unit_cont) ctx->domain_single_unit_cont[p.d][j] = 1;
        if (level && ctx->domain_single_unit_cat) ctx->domain_single_unit_cat[p.d][k] = 1;
      }
      for (int32_t i = 0; i < ctx->eval_doda_count; ++i) {
        const int32_t code = ctx->eval_doda_codes[i];
        switch (code) {
          case DODA_NOBS:
          case DODA_NMISS:
          case DODA_MIN:
          case DODA_MAX:
          case DODA_SUMWGT:
          case DODA_SUM:
          case DODA_NCLU:
          case DODA_DOMAIN_NOBS:
          case DODA_DOMAIN_NCLU: upd(p, code, s[code], VV, kind); break;
          case DODA_RANGE: upd(p, code, 0, VV, kind); break;
          default: break;
        }
      }
      double n;
      if (p.cluster) {
        n = s[DODA_NCLU];
        if (level) {
          n = add(n, s[DODA_NCLU_EMPTY]);
          if (ctx->nomcar) n = add(n, s[DODA_NUNITS_ALL]);
        }
      } else {
        n = level ? s[DODA_CELL_NOBS] : ctx->domain_stratum_work[j][h];
      }
      w[DODA_FRACTION] = s[DODA_FRACTION];
      w[DODA_SSOFCLUS] = s[DODA_SSOFCLUS];
      w[DODA_ZSS] = s[DODA_ZSS];
      w[DODA_MPSUSUM] = s[DODA_MPSUSUM];
      w[DODA_ZMEAN] = s[DODA_ZMEAN];
      fraction_sum = add(fraction_sum, s[DODA_FRACTION]);
      upd(p, DODA_VARSUM, n, VV, kind);
      upd(p, DODA_VAR, n, VV, kind);
      if (ctx->total_or_rate)
        upd(p, DODA_TOTALPSU, n, VV, kind);
      else
        w[DODA_TOTALPSU] = MS();
    }
    if (p.sparse) {
      // The strata without the level, empty: a continuous column counts the
      // observations (without clusters) or the PSUs (with) they would have
      // added one by one, whole numbers, whose sum is the same in any order.
      empty += H - (int32_t)strata.size();
      if (!level && p.absent_units != 0) upd(p, p.cluster ? DODA_NCLU : DODA_NOBS, p.absent_units, VV, kind);
    }
    if (H > 0) {
      if (empty == H) {
        for (int32_t i = 0; i < ctx->doda_keyword_count; ++i) {
          const int32_t code = ctx->doda_codes[i];
          if (code >= 0 && code < DODA_CODE_COUNT && code != DODA_NMISS) w[code] = MS();
        }
        if (p.cluster) w[DODA_NCLU] = 0;
        w[DODA_NOBS] = 0;
        w[DODA_DOMAIN_NOBS] = 0;
        w[DODA_DOMAIN_NCLU] = 0;
        continue;
      }
      if (!ctx->total_or_rate)
        w[DODA_FRACTION] = 0;
      else if (rows_weighted(ctx))
        upd(p, DODA_FRACTION, w[DODA_SUMWGT], VV, kind);
      else
        w[DODA_FRACTION] = dvd(fraction_sum, (double)(p.drop_empty ? H - empty : H));
    } else {
      double n;
      if (p.cluster) {
        n = w[DODA_NCLU];
        if (level) {
          n = add(n, w[DODA_NCLU_EMPTY]);
          if (ctx->nomcar) n = add(n, w[DODA_NUNITS_ALL]);
        }
      } else {
        n = level ? w[DODA_CELL_NOBS] : ctx->domain_stratum_work[j][0];
      }
      upd(p, DODA_VARSUM, n, VV, kind);
      upd(p, DODA_VAR, n, VV, kind);
      if ((!level && !miss(n) && n == 1) || sparse) {
        w[DODA_STDDEV] = w[DODA_STDERR] = w[DODA_VARSUM] = w[DODA_VAR] = MS();
      }
      if (ctx->total_or_rate)
        upd(p, DODA_TOTALPSU, n, VV, kind);
      else
        w[DODA_TOTALPSU] = MS();
      if (!ctx->total_or_rate) w[DODA_FRACTION] = 0;
    }
    // Units of the level with a value: PSUs with clusters, observations without.
    const double u_lev = level && p.cluster ? w[DODA_DOMAIN_NCLU] : w[DODA_DOMAIN_NOBS];
    if (u_lev == 0) {
      const double none = level ? make_missing_underscore() : MS();
      w[DODA_MIN] = w[DODA_MAX] = w[DODA_RANGE] = none;
      if (!level) {
        static const int32_t codes[] = {DODA_SUM,    DODA_LINMEAN, DODA_SUMWGT, DODA_DENOMWGT,
                                        DODA_STDDEV, DODA_STDERR,  DODA_VARSUM, DODA_VAR};
        for (int32_t c : codes) w[c] = MS();
      }
    }
    if (sparse) w[DODA_STDDEV] = w[DODA_STDERR] = w[DODA_VARSUM] = w[DODA_VAR] = MS();
    if (!(u_lev == 0)) upd(p, DODA_RANGE, 0, VV, kind);
    upd(p, DODA_MEAN, 0, VV, kind);
    // The mean of a continuous column is the level's linearization mean,
    // formed about the shift (a total that overflows leaves it as it is).
    if (!level && !miss(w[DODA_LINMEAN]) && !miss(w[DODA_SUMWGT]) && w[DODA_SUMWGT] > 0) w[DODA_MEAN] = w[DODA_LINMEAN];
    update_statistic_by_code(DODA_MPSUSUM, 0, VV, kind, 99, p.units_flag);
    const double vs = w[DODA_VARSUM];
    if (!miss(vs) && vs < 0) {
      if (!p.quiet) host_issue_message(625, 320);
      return ctx->rc = RC_NEGATIVE_VARIANCE;
    }
    if (u_lev != 0) {
      upd(p, DODA_STDDEV, 0, VV, kind);
      upd(p, DODA_STDERR, 0, VV, kind);
    }
    upd(p, DODA_CV, 0, VV, kind);
    upd(p, DODA_CVSUM, 0, VV, kind);
    upd(p, DODA_T, 0, VV, kind);
    double df = p.rec->level_df[j];
    if (!p.has_strata) df = sub(df, (double)(H > 0 ? (p.drop_empty ? H - empty : H) : 1));
    if (miss(w[DODA_MEAN]) || miss(df) || df < 0) df = MS();
    w[DODA_DF] = df;
    if (!miss(df) && df == 0) w[DODA_STDDEV] = w[DODA_STDERR] = w[DODA_VARSUM] = w[DODA_VAR] = MS();
    upd(p, DODA_PROBT, 0, VV, kind);
    upd(p, DODA_UPPERCLMEAN, 1 - alpha / 2, VV, kind);
    upd(p, DODA_CLM, alpha / 2, VV, kind);
    upd(p, DODA_UPPERCLSUM, 1 - alpha / 2, VV, kind);
    upd(p, DODA_CLSUM, alpha / 2, VV, kind);
    upd(p, DODA_UCLM, 1 - alpha, VV, kind);
    upd(p, DODA_LCLM, alpha, VV, kind);
    upd(p, DODA_UCLSUM, 1 - alpha, VV, kind);
    upd(p, DODA_LCLSUM, alpha, VV, kind);
    if (level && ctx->missing_level_column) {
      w[DODA_NOBS] = 0;
      w[DODA_NMISS] = w[DODA_DOMAIN_NOBS];
    } else {
      w[DODA_NOBS] = w[DODA_DOMAIN_NOBS];
    }
    w[DODA_NCLU] = w[DODA_DOMAIN_NCLU];
  }
  ctx->missing_level_column = 0;
  return ctx->rc;
}

// The cell counts of one unit's cell of the level under `codes` (the
// evaluation list, or those of it that act here: LevelReads::counting).
void domain_cell_counts(ProcContext *ctx, DodaVector *v, const DodaSlotTable *t, int32_t column, double a, double b,
                        const int32_t *codes, int32_t count) {
  const bool level = column >= ctx->continuous_count;
  const int32_t kind = level ? COLKIND_LEVEL : COLKIND_CONTINUOUS;
  const bool cluster = clustered(ctx);
  const int32_t mode = cluster ? 1 : 0, flag = ctx->nomcar;
  double cnt = cluster ? cell_value(ctx, t, DODA_NOBS) : b;
  double m = cell_value(ctx, t, DODA_NMISS);
  if (miss(cnt) || miss(m)) {
    data_error(ctx, 340);
    return;
  }
  if (ctx->missing_level_column) {
    cnt = m;
    m = 0;
  }
  const DodaVector *whole = &ctx->column_stats[column];
  if (cnt == 0) {
    if (m == 0) return;
    if (!level) {
      if (whole->slot[DODA_DENOMWGT] == 0) {
        static const int32_t codes[] = {DODA_SUM, DODA_VAR, DODA_VARSUM, DODA_MIN, DODA_MAX, DODA_SUMWGT, DODA_DF};
        for (int32_t c : codes) update_statistic_by_code(c, MS(), v, kind, mode, flag);
      }
      update_statistic_by_code(DODA_NMISS, m, v, kind, mode, flag);
      return;
    }
  }
  auto rule = [&](int32_t code, double x) { update_statistic_by_code(code, x, v, kind, mode, flag); };
  double *s = v->slot;
  // The rules that add their input, at once when the slot, the input and
  // their sum are ordinary numbers (what the rule itself does first).
  auto sum = [&](int32_t code, double x) {
    if (!add_ordinary(&v->slot[code], x)) rule(code, x);
  };
  for (int32_t i = 0; i < count; ++i) {
    const int32_t code = codes[i];
    switch (code) {
      case DODA_NOBS: sum(code, cnt); break;
      case DODA_NMISS: sum(code, cell_value(ctx, t, code)); break;
      // The rules of the extremes, the range and the PSU counts, taken at
      // once (none of them marks an overflow).
      case DODA_MIN:
      case DODA_MAX:
        if (level)
          rule(code, cell_value(ctx, t, code));
        else
          combine_extreme(code, cell_value(ctx, t, code), code, v);
        break;
      // No rule of these in a domain pass: the read only, for the overflow
      // marks it leaves.
      case DODA_SUMSQWGT_X2:
      case DODA_CSS: (void)cell_value(ctx, t, code); break;
      case DODA_RANGE:
        if (level)
          rule(code, 0);
        else
          s[code] = miss(s[DODA_MAX]) || miss(s[DODA_MIN]) ? MS() : s[DODA_MAX] - s[DODA_MIN];
        break;
      case DODA_SUMWGT: sum(code, level ? a : cell_value(ctx, t, DODA_SUMWGT)); break;
      case DODA_SUM:
        sum(code, !level                   ? cell_value(ctx, t, DODA_SUM)
                  : ctx->missing_as_level ? ctx->cell_weight_sum
                                          : cell_value(ctx, t, DODA_SUMWGT));
        break;
      case DODA_NCLU:
        if (miss(s[code]))
          s[code] = MS();
        else
          s[code] = s[code] + (cnt == 0 ? 0 : 1);
        break;
      case DODA_DOMAIN_NCLU:
        if (miss(s[code]))
          s[code] = MS();
        else
          missing_aware_add(&s[code], cnt == 0 ? 0 : 1);
        break;
      case DODA_LINMEAN: copy_linearization_means(v, whole); break;
      case DODA_DENOMWGT: v->slot[code] = whole->slot[code]; break;
      case DODA_DOMAIN_NOBS:
        sum(code, ctx->missing_level_column ? cell_value(ctx, t, DODA_NMISS) : cell_value(ctx, t, DODA_NOBS));
        break;
      default: break;
    }
  }
}

}  // namespace

extern "C" {

void accumulate_domain_cell_counts(ProcContext *ctx, DodaVector *v, const DodaSlotTable *t, int32_t column, double a,
                                   double b) {
  domain_cell_counts(ctx, v, t, column, a, b, ctx->eval_doda_codes, ctx->eval_doda_count);
}

}  // extern "C"

namespace {

// Steps 0-4 of level l's pass (its vectors made ready, and what its visits
// read): true when the pass goes on (else ctx->rc says why not).
bool begin_level_pass(Pass &p, ProcContext *ctx, int32_t d, int32_t l, DomainUnits *units) {
  p.units = units;
  p.ctx = ctx;
  p.d = d;
  p.l = l;
  p.rec = &ctx->domain_levels[d][l];
  p.e = ctx->summary_engine;
  p.nkey = ctx->key_width;
  p.cluster = clustered(ctx);
  p.strata = stratified(ctx);
  p.H = p.strata ? ctx->stratum_count : 0;
  p.mode = p.cluster ? 1 : 0;
  p.units_flag = ctx->nomcar;
  p.drop_empty = ctx->domain_diff_options && ctx->domain_diff_options[d][6];
  p.has_strata = ctx->domain_has_strata[d] != 0;
  p.has_cluster = ctx->domain_has_cluster[d] != 0;
  const int32_t first = ctx->domain_effect_var_offsets[d];
  for (int32_t j = 0; j < ctx->domain_effect_var_counts[d] && p.member_count < 64; ++j) {
    const int32_t entry = ctx->domain_effect_class_index[first + j];
    if (entry < 0) continue;
    Member &m = p.members[p.member_count++];
    m.entry = entry;
    m.pos = ctx->domaxing[d]->key_position[entry] - 1;
    m.strata = is_strata_entry(ctx, entry);
    m.cluster = is_cluster_entry(ctx, entry);
  }
  p.walk_flags = static_cast<uint8_t *>(group_alloc(ctx, (size_t)p.nkey));
  p.probe_key = static_cast<int32_t *>(group_alloc(ctx, sizeof(int32_t) * (size_t)p.nkey));
  if (!p.walk_flags || !p.probe_key) return false;
  if (p.cluster)
    memcpy(p.walk_flags, ctx->cluster_key_flags, (size_t)p.nkey);
  else if (p.strata)
    memcpy(p.walk_flags, ctx->strata_key_flags, (size_t)p.nkey);

  // Step 0.  A sparse pass keeps its stratum vectors apart: those of the
  // last level's pass are given up (and their work slots cleared).
  const size_t C = (size_t)ctx->column_count;
  p.sparse = p.strata && units;
  if (p.sparse) {
    if (units->place.size() != (size_t)p.H) {
      units->place.assign((size_t)p.H, -1);
      // Room for every stratum's vectors, so that they are not copied as
      // the passes claim strata.
      units->store.reserve((size_t)p.H * C);
      if (ctx->domain_stratum_work)
        for (int32_t v = 0; v < ctx->continuous_count; ++v)
          memset(ctx->domain_stratum_work[v], 0, sizeof(double) * (size_t)(p.H > 1 ? p.H : 1));
    }
    for (int32_t h : units->touched) {
      units->place[(size_t)h] = -1;
      if (ctx->domain_stratum_work)
        for (int32_t v = 0; v < ctx->continuous_count; ++v) ctx->domain_stratum_work[v][h] = 0;
    }
    units->touched.clear();
  } else {
    if (p.strata) memset(ctx->stratum_stats, 0, sizeof(DodaVector) * C * (size_t)p.H);
    if (ctx->domain_stratum_work)
      for (int32_t v = 0; v < ctx->continuous_count; ++v)
        memset(ctx->domain_stratum_work[v], 0, sizeof(double) * (size_t)(p.H > 1 ? p.H : 1));
  }
  memset(ctx->column_stats, 0, sizeof(DodaVector) * C);

  const bool cont = ctx->continuous_count > 0 && ctx->domain_contxing;
  const bool cat = ctx->categorical_count > 0;
  if (cont && df_units_continuous(p) > RC_WARNING) return false;
  if (cont && level_means(p) > RC_WARNING) return false;
  if (cat && df_units_levels(p) > RC_WARNING) return false;
  if (cat && level_proportions(p) > RC_WARNING) return false;
  return true;
}

// Steps 5-8 of a level's pass begun by begin_level_pass: ctx->rc.
int32_t end_level_pass(Pass &p) {
  ProcContext *ctx = p.ctx;
  const size_t C = (size_t)ctx->column_count;
  const bool cont = ctx->continuous_count > 0 && ctx->domain_contxing;
  const bool cat = ctx->categorical_count > 0;
  if (cont && accumulate_continuous(p) > RC_WARNING) return ctx->rc;
  if (cont && deff_base_continuous(p) > RC_WARNING) return ctx->rc;
  if (cat && accumulate_levels(p) > RC_WARNING) return ctx->rc;
  if (cat && deff_base_levels(p) > RC_WARNING) return ctx->rc;
  if (final_statistics(p) > RC_WARNING) return ctx->rc;
  for (size_t j = 0; j < C; ++j) memcpy(p.rec->stats[j], &ctx->column_stats[j], sizeof(DodaVector));
  return ctx->rc;
}

int32_t domain_level_pass(ProcContext *ctx, int32_t d, int32_t l, DomainUnits *units) {
  Pass p;
  if (!begin_level_pass(p, ctx, d, l, units)) return ctx->rc;
  return end_level_pass(p);
}

// A level's continuous visit can join a round of several levels' visits
// (the conditions of visit_units_on_threads): a sparse pass over many units
// of many strata, with the units' index built.
bool joins_round(Pass &p) {
  ProcContext *ctx = p.ctx;
  if (!(ctx->continuous_count > 0 && ctx->domain_contxing) || !p.sparse) return false;
  UnitIndex *ix = unit_index(p, ctx->domain_contxing[p.d]->crossing_id, -1);
  return !ix->failure && !level_pieces(*ix, p.l).empty();
}

// The stratum vectors and work slots per stratum of the levels of a round
// whose passes wait to finish, each level in a room of its own: room 0 is
// the effect's (the units' vectors and the step's work slots), each other
// one kept apart and swapped in while its level's pass runs on the step's
// thread.  Rooms are made as the rounds need them.
class LevelRooms {
 public:
  LevelRooms(ProcContext *ctx, DomainUnits *units) : ctx_(ctx), units_(units), own_work_(ctx->domain_stratum_work) {}
  // Room k made (false: no memory for it).
  bool make(size_t k) {
    try {
      while (rooms_.size() < k) {
        auto r = std::make_unique<Room>();
        const size_t H = (size_t)(ctx_->stratum_count > 1 ? ctx_->stratum_count : 1);
        const size_t V = (size_t)ctx_->continuous_count;
        if (own_work_) {
          r->work.assign(V * H, 0);
          for (size_t v = 0; v < V; ++v) r->rows.push_back(&r->work[v * H]);
        }
        rooms_.push_back(std::move(r));
      }
    } catch (const std::bad_alloc &) {
      return false;
    }
    return true;
  }
  void enter(size_t k) {
    if (k == 0) return;
    swap(k);
    if (own_work_) ctx_->domain_stratum_work = rooms_[k - 1]->rows.data();
  }
  void leave(size_t k) {
    if (k == 0) return;
    swap(k);
    ctx_->domain_stratum_work = own_work_;
  }
  DomainUnits *units(size_t k) { return k == 0 ? units_ : &rooms_[k - 1]->units; }
  double **work(size_t k) { return k == 0 || !own_work_ ? own_work_ : rooms_[k - 1]->rows.data(); }

 private:
  struct Room {
    DomainUnits units;
    std::vector<double> work;
    std::vector<double *> rows;
  };
  void swap(size_t k) {
    DomainUnits &r = rooms_[k - 1]->units;
    units_->store.swap(r.store);
    units_->place.swap(r.place);
    units_->touched.swap(r.touched);
  }
  ProcContext *ctx_;
  DomainUnits *units_;
  double **own_work_;
  std::vector<std::unique_ptr<Room>> rooms_;  // rooms 1, 2, ...
};

// A level's pass waiting for the round of its continuous visit.
struct WaitingLevel {
  Pass p;
  std::vector<DodaVector> stats;  // its column vectors as Steps 0-4 left them
};

// Finishes the passes of levels of continuous columns alone whose visits
// were all made in the round: first Steps 5-8 of each level in order but
// its final statistics (with the visits made they neither read what a
// level's final statistics change, its column vectors aside, nor report
// anything but a failure of the engine); then the final statistics of
// every level beside each other on the host's threads, each from its own
// column vectors and room, reporting nothing; then taken in the levels'
// order.  A level whose final statistics fail has them made again on the
// step's thread, which reports it and ends the passes.
int32_t finish_together(ProcContext *ctx, std::vector<WaitingLevel> &waiting, LevelRooms &rooms) {
  const size_t C = (size_t)ctx->column_count, n = waiting.size();
  size_t ready = 0;
  for (; ready < n && ctx->rc <= RC_WARNING; ++ready) {
    Pass &p = waiting[ready].p;
    rooms.enter(ready);
    memcpy(ctx->column_stats, waiting[ready].stats.data(), sizeof(DodaVector) * C);
    // (as the final statistics of the level before leave it)
    ctx->missing_level_column = 0;
    if (accumulate_continuous(p) <= RC_WARNING) deff_base_continuous(p);
    memcpy(waiting[ready].stats.data(), ctx->column_stats, sizeof(DodaVector) * C);
    rooms.leave(ready);
    if (ctx->rc > RC_WARNING) break;
  }
  struct Final {
    std::vector<DodaVector> stats;
    std::vector<uint8_t> single;  // per continuous column: a stratum of one unit
    bool any_single = false;
    int32_t rc = 0;
  };
  std::vector<Final> finals(ready);
  const size_t V = (size_t)ctx->continuous_count, D = (size_t)ctx->domain_effect_count;
  for (size_t i = 0; i < ready; ++i) {
    finals[i].stats = waiting[i].stats;
    finals[i].single.assign(V > 0 ? V : 1, 0);
  }
  run_host_ranges((int64_t)ready, 1, [&](int64_t a, int64_t z) {
    for (int64_t i = a; i < z; ++i) {
      Final &f = finals[(size_t)i];
      ProcContext mine = *ctx;
      uint8_t single = 0;
      std::vector<uint8_t> flags(D > 0 ? D : 1, 0);
      std::vector<uint8_t *> rows(D > 0 ? D : 1, f.single.data());
      mine.rc = 0;
      mine.column_stats = f.stats.data();
      mine.domain_stratum_work = rooms.work((size_t)i);
      mine.domain_single_unit = flags.data();
      if (ctx->domain_single_unit_cont) mine.domain_single_unit_cont = rows.data();
      Pass q = waiting[(size_t)i].p;
      q.ctx = &mine;
      q.units = rooms.units((size_t)i);
      q.quiet = true;
      f.rc = final_statistics(q);
      for (uint8_t b : flags) single |= b;
      f.any_single = single != 0;
    }
  });
  for (size_t i = 0; i < ready; ++i) {
    Pass &p = waiting[i].p;
    if (finals[i].rc > RC_WARNING) {
      rooms.enter(i);
      memcpy(ctx->column_stats, waiting[i].stats.data(), sizeof(DodaVector) * C);
      ctx->rc = int_max(ctx->rc, final_statistics(p));
      rooms.leave(i);
      break;
    }
    ctx->rc = int_max(ctx->rc, finals[i].rc);
    if (finals[i].any_single) ctx->domain_single_unit[p.d] = 1;
    if (ctx->domain_single_unit_cont)
      for (size_t j = 0; j < V; ++j)
        if (finals[i].single[j]) ctx->domain_single_unit_cont[p.d][j] = 1;
    memcpy(ctx->column_stats, finals[i].stats.data(), sizeof(DodaVector) * C);
    for (size_t j = 0; j < C; ++j) memcpy(p.rec->stats[j], &ctx->column_stats[j], sizeof(DodaVector));
  }
  ctx->missing_level_column = 0;
  waiting.clear();
  return ctx->rc;
}

// Finishes the waiting levels' passes in their order after one round of
// their continuous visits (level i in room i): ctx->rc.
int32_t finish_waiting(ProcContext *ctx, int32_t d, std::vector<WaitingLevel> &waiting, LevelRooms &rooms) {
  const size_t C = (size_t)ctx->column_count;
  if (waiting.size() > 1) {
    std::vector<RoundLevel> round(waiting.size());
    for (size_t i = 0; i < waiting.size(); ++i) {
      RoundLevel &r = round[i];
      r.p = &waiting[i].p;
      r.units = rooms.units(i);
      r.work = rooms.work(i);
      r.stats = waiting[i].stats.data();
      r.cut = level_pieces(*unit_index(*r.p, ctx->domain_contxing[d]->crossing_id, -1), r.p->l);
    }
    continuous_round(ctx->domain_contxing[d]->crossing_id, round);
  }
  bool together = waiting.size() > 1 && ctx->categorical_count == 0 && ctx->column_count == ctx->continuous_count &&
                  ctx->rc <= RC_WARNING;
  for (const WaitingLevel &w : waiting) together = together && w.p.round == 1;
  if (together) return finish_together(ctx, waiting, rooms);
  for (size_t i = 0; i < waiting.size() && ctx->rc <= RC_WARNING; ++i) {
    rooms.enter(i);
    memcpy(ctx->column_stats, waiting[i].stats.data(), sizeof(DodaVector) * C);
    ctx->rc = int_max(ctx->rc, end_level_pass(waiting[i].p));
    rooms.leave(i);
  }
  waiting.clear();
  return ctx->rc;
}

}  // namespace

extern "C" {

int32_t run_domain_pass(ProcContext *ctx, int32_t d, int32_t l) { return domain_level_pass(ctx, d, l, nullptr); }

int32_t allocate_domain_pair_buffers(ProcContext *ctx, DomainCovCell *cell, HostPool *pool) {
  const int32_t V = ctx->continuous_count;
  const int32_t S = ctx->stratum_count > 1 ? ctx->stratum_count : 1;
  auto take = [&](size_t bytes) -> void * {
    void *b = host_pool_alloc(pool, bytes ? bytes : 1, 0x3006);
    if (!b) {
      host_report_no_memory((int64_t)bytes);
      ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
      return nullptr;
    }
    memset(b, 0, bytes ? bytes : 1);
    return b;
  };
  if (V <= 0) return ctx->rc;
  if (ctx->var_method == VARMETHOD_TAYLOR) {
    if (!(cell->cross_h = static_cast<double **>(take(sizeof(double *) * (size_t)V)))) return RC_OUT_OF_MEMORY;
    for (int32_t i = 0; i < V; ++i)
      if (!(cell->cross_h[i] = static_cast<double *>(take(sizeof(double) * (size_t)S)))) return RC_OUT_OF_MEMORY;
  }
  if (!(cell->cov = static_cast<double *>(take(sizeof(double) * (size_t)V)))) return RC_OUT_OF_MEMORY;
  return ctx->rc;
}

int32_t estimate_domain_effect(ProcContext *ctx, int32_t d) {
  const int32_t V = ctx->continuous_count, K = ctx->categorical_count, C = ctx->column_count, nkey = ctx->key_width;
  HostObject *e = ctx->summary_engine;
  // 1, 2: single-unit flags; STRATA and CLUSTER members.
  ctx->domain_single_unit[d] = 0;
  if (V > 0 && ctx->domain_single_unit_cont) memset(ctx->domain_single_unit_cont[d], 0, (size_t)V);
  if (K > 0 && ctx->domain_single_unit_cat) memset(ctx->domain_single_unit_cat[d], 0, (size_t)K);
  const int32_t first = ctx->domain_effect_var_offsets[d], count = ctx->domain_effect_var_counts[d];
  bool has_strata = false, has_cluster = false;
  for (int32_t j = 0; j < count; ++j) {
    const int32_t entry = ctx->domain_effect_class_index[first + j];
    has_strata = has_strata || is_strata_entry(ctx, entry);
    has_cluster = has_cluster || is_cluster_entry(ctx, entry);
  }
  ctx->domain_has_strata[d] = has_strata;
  ctx->domain_has_cluster[d] = has_cluster;
  // 3: a STRATA variable in the effect.
  if (has_strata && ctx->var_method == VARMETHOD_TAYLOR)
    host_issue_message(625, 3224, ctx->domain_label_lengths[d], ctx->domain_labels[d]);
  // 4, 5: the level flags and the number of levels.
  CrossingDesc *X = ctx->domaxing[d];
  uint8_t *flags = ctx->domain_key_flags;
  memset(flags, 0, (size_t)nkey);
  for (int32_t j = 0; j < count; ++j) {
    const int32_t entry = ctx->domain_effect_class_index[first + j];
    if (entry >= 0 && X->key_position[entry] > 0) flags[X->key_position[entry] - 1] = 1;
  }
  int32_t L = 0, st = engine_select(e, X->crossing_id, flags, &L);
  if (st < 0) return ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
  ctx->domain_levels[d] = nullptr;
  ctx->domain_level_counts[d] = 0;
  DomainLevel *levels = nullptr;
  if (L > 0) {
    levels = static_cast<DomainLevel *>(group_alloc(ctx, sizeof(DomainLevel) * (size_t)L));
    if (!levels) return ctx->rc;
  }
  ctx->domain_levels[d] = levels;
  ctx->domain_level_counts[d] = L;
  const bool ratio_copies = ctx->ratio_count > 0 &&
                            (ctx->var_method != VARMETHOD_TAYLOR || (ctx->design && ctx->design->domain_ratio_file));
  // 6: one record per cell.  With strata or clusters the passes share the
  // effect's units, which need every level's key first.
  int32_t end = 0, l = 0;
  int32_t *key = ctx->domain_key_positions;
  DomainUnits units;
  DomainUnits *shared = nullptr;
  if (clustered(ctx) || stratified(ctx)) {
    try {
      for (st = engine_walk(e, X->crossing_id, 1, &end, key, nullptr); st >= 0 && !end;
           st = engine_walk(e, X->crossing_id, 0, &end, key, nullptr))
        units.level_keys.emplace_back(key, key + nkey);
    } catch (const std::bad_alloc &) {
      host_report_no_memory((int64_t)sizeof(int32_t) * nkey * L);
      return ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
    }
    if (st < 0) return ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
    shared = &units;
  }
  // The levels whose continuous visits run on the threads wait after Step 4
  // of their passes and have their visits made in one round, as many levels
  // at a time as their stratum vectors apart fit kRoundBytes; then each
  // pass finishes in the levels' order.
  constexpr size_t kRoundBytes = (size_t)64 << 20, kRoundLevels = 8;
  const size_t room_bytes = (size_t)(ctx->stratum_count > 1 ? ctx->stratum_count : 1) *
                            (sizeof(DodaVector) * (size_t)C + sizeof(double) * (size_t)V + sizeof(int32_t));
  const size_t most = shared && V > 0 && ctx->domain_contxing && stratified(ctx)
                          ? std::min(kRoundLevels, kRoundBytes / room_bytes)
                          : 0;
  LevelRooms rooms(ctx, shared);
  std::vector<WaitingLevel> waiting;
  auto finish = [&]() { return waiting.empty() ? ctx->rc : finish_waiting(ctx, d, waiting, rooms); };
  for (st = engine_walk(e, X->crossing_id, 1, &end, key, nullptr); st >= 0 && !end;
       st = engine_walk(e, X->crossing_id, 0, &end, key, nullptr), ++l) {
    if (l >= L) {
      finish();
      host_issue_message(625, 3220);
      return ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
    }
    DomainLevel *r = &levels[l];
    if (C > 0 && !(r->level_df = static_cast<double *>(group_alloc(ctx, sizeof(double) * (size_t)C)))) return ctx->rc;
    r->domain_index = d;
    r->level_index = l;
    r->levelizer_level = -1;
    r->level_key_flags = static_cast<uint8_t *>(group_alloc(ctx, (size_t)nkey));
    r->level_key = static_cast<int32_t *>(group_alloc(ctx, sizeof(int32_t) * (size_t)nkey));
    r->stats = static_cast<DodaVector **>(group_alloc(ctx, sizeof(DodaVector *) * (size_t)(C > 0 ? C : 1)));
    DodaVector *block = static_cast<DodaVector *>(group_alloc(ctx, sizeof(DodaVector) * (size_t)(C > 0 ? C : 1)));
    if (!r->level_key_flags || !r->level_key || !r->stats || !block) return ctx->rc;
    memcpy(r->level_key_flags, flags, (size_t)nkey);
    memcpy(r->level_key, key, sizeof(int32_t) * (size_t)nkey);
    for (int32_t j = 0; j < C; ++j) r->stats[j] = &block[j];
    if (ratio_copies) {
      r->ratio_pairs = static_cast<RatioPair **>(group_alloc(ctx, sizeof(RatioPair *) * (size_t)ctx->ratio_count));
      if (!r->ratio_pairs) return ctx->rc;
      for (int32_t i = 0; i < ctx->ratio_count; ++i) {
        const RatioStatement &s = ctx->ratio_statements[i];
        if (s.pair_count <= 0 || !s.pairs) continue;
        RatioPair *copies = static_cast<RatioPair *>(group_alloc(ctx, sizeof(RatioPair) * (size_t)s.pair_count));
        if (!copies) return ctx->rc;
        for (int32_t q = 0; q < s.pair_count; ++q) {
          const RatioPair &src = s.pairs[q];
          RatioPair &dst = copies[q];
          dst.num_name_len = src.num_name_len;
          dst.den_name_len = src.den_name_len;
          dst.num_label_len = src.num_label_len;
          dst.den_label_len = src.den_label_len;
          dst.num_level_width = src.num_level_width;
          dst.den_level_width = src.den_level_width;
          dst.stmt_label_len = src.stmt_label_len;
          dst.num_sep = src.num_sep;
          dst.den_sep = src.den_sep;
          dst.active = src.active;
          struct {
            char *const *from;
            char **to;
            int32_t width;
          } texts[] = {{&src.stmt_label, &dst.stmt_label, src.stmt_label_len},
                       {&src.num_name, &dst.num_name, src.num_name_len},
                       {&src.num_label, &dst.num_label, src.num_label_len},
                       {&src.den_name, &dst.den_name, src.den_name_len},
                       {&src.den_label, &dst.den_label, src.den_label_len},
                       {&src.num_level_text, &dst.num_level_text, src.num_level_width},
                       {&src.den_level_text, &dst.den_level_text, src.den_level_width}};
          for (auto &t : texts) {
            if (t.width <= 0 || !*t.from) continue;
            if (!(*t.to = static_cast<char *>(group_alloc(ctx, (size_t)t.width)))) return ctx->rc;
            memcpy(*t.to, *t.from, (size_t)t.width);
          }
          if (!(dst.stats = static_cast<DodaVector *>(group_alloc(ctx, sizeof(DodaVector))))) return ctx->rc;
          if (src.stats) memcpy(dst.stats, src.stats, sizeof(DodaVector));
        }
        r->ratio_pairs[i] = copies;
      }
    }
    if (most < 2) {
      ctx->rc = int_max(ctx->rc, domain_level_pass(ctx, d, l, shared));
    } else {
      // The level's pass in the next room free (room 0 when none waits).
      if (!waiting.empty() && !rooms.make(waiting.size()) && finish() > RC_WARNING) return ctx->rc;
      const size_t k = waiting.size();
      const int32_t rc0 = ctx->rc;
      WaitingLevel &w = waiting.emplace_back();
      rooms.enter(k);
      const bool on = begin_level_pass(w.p, ctx, d, l, shared);
      const bool joins = on && ctx->rc <= RC_WARNING && joins_round(w.p);
      if (joins) claim_level_strata(w.p, *unit_index(w.p, ctx->domain_contxing[d]->crossing_id, -1), l);
      if (on) w.stats.assign(ctx->column_stats, ctx->column_stats + C);
      rooms.leave(k);
      if (joins) {
        if (waiting.size() >= most && finish() > RC_WARNING) return ctx->rc;
      } else {
        // The level's pass goes on alone, after the passes that wait.
        WaitingLevel alone = std::move(waiting.back());
        waiting.pop_back();
        const int32_t rc = ctx->rc;
        ctx->rc = rc0;
        if (finish() > RC_WARNING) return ctx->rc;
        ctx->rc = int_max(ctx->rc, rc);
        if (on && ctx->rc <= RC_WARNING) {
          rooms.enter(k);
          memcpy(ctx->column_stats, alone.stats.data(), sizeof(DodaVector) * (size_t)C);
          ctx->rc = int_max(ctx->rc, end_level_pass(alone.p));
          rooms.leave(k);
        }
      }
    }
    if (ctx->rc > RC_WARNING) return ctx->rc;
    if ((st = engine_select(e, X->crossing_id, flags, nullptr)) < 0) break;
  }
  if (!waiting.empty()) {
    if (finish() > RC_WARNING) return ctx->rc;
    if (st >= 0) st = engine_select(e, X->crossing_id, flags, nullptr);
  }
  if (st < 0) return ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
  // Statistics of some level whose arithmetic overflowed are missing: say
  // which, once per variable of the effect.
  for (int32_t v = 0; v < V; ++v) {
    int32_t bits = 0;
    for (int32_t k = 0; k < L && levels; ++k) {
      const double b = levels[k].stats ? levels[k].stats[v]->slot[DODA_OVERFLOW] : 0;
      if (!miss(b) && b > 0) bits |= (int32_t)b;
    }
    HostStringHandle what = overflow_names((double)bits);
    if (!what) continue;
    const VarDescriptor *dv = ctx->continuous_vars[v].descriptor;
    host_issue_message(625, 3093, (int32_t)dv->name_length, dv->name, what, ctx->domain_label_lengths[d],
                       ctx->domain_labels[d]);
    ctx->rc = int_max(ctx->rc, RC_WARNING);
  }
  // 7: the covariance cells.
  if (ctx->domain_cov_requested) {
    ctx->domain_cov_cells[d] = nullptr;
    const int64_t cells = (int64_t)L * (L + 1) / 2;
    if (cells > 0) {
      // The cells live as long as the group's levels (the group pool), so
      // that many BY groups do not pile them up in the step's pool.
      auto *c = static_cast<DomainCovCell *>(host_pool_alloc(ctx->group_pool, sizeof(DomainCovCell) * (size_t)cells, 0x3006));
      if (!c) {
        host_report_no_memory((int64_t)(sizeof(DomainCovCell) * (size_t)cells));
        return ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
      }
      memset(c, 0, sizeof(DomainCovCell) * (size_t)cells);
      ctx->domain_cov_cells[d] = c;
      if (V > 0) {
        int32_t n = 0;
        for (int32_t b = 0; b < L; ++b)
          for (int32_t a = 0; a <= b; ++a, ++n) {
            DomainCovCell &cell = c[n];
            cell.domain = d;
            cell.level_a = a;
            cell.level_b = b;
            cell.level_a_record = &levels[a];
            cell.level_b_record = &levels[b];
            cell.cell_index = n;
            if (allocate_domain_pair_buffers(ctx, &cell, ctx->group_pool) > RC_WARNING) {
              host_issue_message(625, 60);
              return ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
            }
          }
      }
    }
  }
  return ctx->rc;
}

void clear_domain_level_requests(ProcContext *ctx) {
  for (int32_t r = 0; r < ctx->domain_request_count; ++r) {
    DomainLevelRequest *q = &ctx->domain_requests[r];
    if (!q->levels) continue;
    // The found levels are one per effect the request names, never more.
    int32_t n = q->effect_count < ctx->domain_effect_count ? q->effect_count : ctx->domain_effect_count;
    for (int32_t k = 0; k < n; ++k) q->levels[k] = -1;
  }
}

}  // extern "C"
