// The set-up of a level's pass, from the level's own cells before its units
// are visited: its vectors cleared, the degrees-of-freedom units, the level
// means of the continuous columns and the proportions of the level columns.
#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

#include "estimate/cell_batch.h"
#include "estimate/domain_pass.h"
#include "estimate/engine_calls.h"
#include "setup/setup.h"

namespace orv_domain {

namespace {

// The current cell matches the level on every STRATA member.
bool matches_strata_members(const Pass &p) {
  for (int32_t m = 0; m < p.member_count; ++m)
    if (p.members[m].strata && p.ctx->cell_key[p.members[m].pos] != p.rec->level_key[p.members[m].pos]) return false;
  return true;
}

// Probes the level crossing `id` at the walk's cell key with the level's
// values, then puts the walk of crossing `walked` back on its cell
// (re-selection with the walk flags).  The result: 1 a cell (read when
// `read`), 0 none, negative a failure.
int32_t probe_inside_walk(Pass &p, int32_t walked, int32_t id, const uint8_t *walk, bool read, double *freq) {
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
  if ((st = engine_select(p.e, walked, ctx->key_flags, nullptr)) < 0) return st;
  if ((st = engine_find(p.e, walked, ctx->cell_key, p.nkey, nullptr)) < 0) return st;
  return found;
}

// ---- Degrees-of-freedom units of the continuous columns ----
// The design's units from the whole sample's cells (unit_crossing), the
// level's own from its crossing `id` (DFADJ's strata that hold it).
int32_t df_units_continuous(Pass &p) {
  ProcContext *ctx = p.ctx;
  const int32_t V = ctx->continuous_count, id = ctx->domain_contxing[p.d]->crossing_id, whole = unit_crossing(p, -1);
  double *df = p.rec->level_df;
  int32_t end = 0, st, count = 0;
  double freq = 0;
  if (p.has_strata) {
    std::vector<uint8_t> counted((size_t)V, 0);
    memcpy(ctx->key_flags, ctx->strata_key_flags, (size_t)p.nkey);
    if ((st = engine_select(p.e, whole, ctx->key_flags, nullptr)) < 0) return host_fail(ctx, st);
    for (st = engine_walk(p.e, whole, 1, &end, ctx->cell_key, &freq); st >= 0 && !end;
         st = engine_walk(p.e, whole, 0, &end, ctx->cell_key, &freq)) {
      if (!matches_strata_members(p)) continue;
      // A stratum of the level's counts where the variable has data (any
      // row with NOMCAR), as the whole sample's strata do.
      if (!ctx->nomcar && (st = engine_read(p.e, whole, ctx->cell_buffer)) < 0) break;
      for (int32_t v = 0; v < V; ++v) {
        counted[(size_t)v] = ctx->nomcar || cell_value(ctx, ctx->continuous_vars[v].slots, DODA_NOBS) != 0;
        if (counted[(size_t)v]) df[v] -= 1;
      }
      if (!p.drop_empty) continue;
      int32_t found = probe_inside_walk(p, whole, id, ctx->strata_key_flags, true, nullptr);
      if (found < 0) return host_fail(ctx, found);
      for (int32_t v = 0; v < V; ++v) {
        if (!counted[(size_t)v]) continue;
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
      if ((st = engine_select(p.e, whole, ctx->key_flags, nullptr)) < 0) return host_fail(ctx, st);
      for (st = engine_walk(p.e, whole, 1, &end, ctx->cell_key, &freq); st >= 0 && !end;
           st = engine_walk(p.e, whole, 0, &end, ctx->cell_key, &freq)) {
        if (!matches_strata_members(p)) continue;
        if (ctx->nomcar) {
          for (int32_t v = 0; v < V; ++v) df[v] += 1;
          continue;
        }
        if ((st = engine_read(p.e, whole, ctx->cell_buffer)) < 0) break;
        for (int32_t v = 0; v < V; ++v)
          if (cell_value(ctx, ctx->continuous_vars[v].slots, DODA_NOBS) != 0) df[v] += 1;
      }
      if (st < 0) return host_fail(ctx, st);
    } else {
      memset(ctx->key_flags, 0, (size_t)p.nkey);
      for (int32_t m = 0; m < p.member_count; ++m)
        if (p.members[m].strata) ctx->key_flags[p.members[m].pos] = 1;
      if ((st = engine_select(p.e, whole, ctx->key_flags, nullptr)) < 0) return host_fail(ctx, st);
      freq = 0;
      st = engine_find(p.e, whole, p.rec->level_key, p.nkey, &freq);
      if (st == 0) {
        if (ctx->nomcar) {
          for (int32_t v = 0; v < V; ++v) df[v] += freq;
        } else {
          if ((st = engine_read(p.e, whole, ctx->cell_buffer)) < 0) return host_fail(ctx, st);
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
    if ((st = engine_select(p.e, whole, ctx->key_flags, &count)) < 0) return host_fail(ctx, st);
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
      for (st = engine_walk(p.e, whole, 1, &end, ctx->cell_key, &freq); st >= 0 && !end;
           st = engine_walk(p.e, whole, 0, &end, ctx->cell_key, &freq)) {
        if ((st = engine_read(p.e, whole, ctx->cell_buffer)) < 0) break;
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
  if ((st = engine_select(p.e, whole, ctx->key_flags, nullptr)) >= 0)
    st = engine_walk(p.e, whole, 1, &end, nullptr, &freq);
  if (st < 0) return host_fail(ctx, st);
  if (end) freq = 0;
  for (int32_t v = 0; v < V; ++v) df[v] = freq;
  if (!ctx->nomcar && !end) {
    if ((st = engine_read(p.e, whole, ctx->cell_buffer)) < 0) return host_fail(ctx, st);
    for (int32_t v = 0; v < V; ++v) df[v] = cell_value(ctx, ctx->continuous_vars[v].slots, DODA_NOBS);
  }
  return ctx->rc;
}

// ---- Level means of the continuous variables ----
// With clusters, per continuous variable the largest magnitude of a PSU's
// total of w y within the level (its cell of the level's crossing `id`, as
// the visits read it from the effect's units' index), as the whole sample
// takes its units' (cell_products_bound): products[v], an infinity where
// one is no number; 0 where the index is missing or failed (the visit
// reports why).  0, or a negative host status.
int32_t level_unit_products(Pass &p, int32_t id, std::vector<double> &products) {
  ProcContext *ctx = p.ctx;
  if (!p.units) return 0;
  UnitIndex *ix = unit_index(p, id, -1);
  if (ix->failure) return 0;
  const std::vector<int32_t> &places = ix->places[(size_t)p.l];
  uint8_t codes[100] = {};
  codes[DODA_NOBS] = codes[DODA_SUM] = 1;
  CellBatch cells(ctx, id, (int32_t)std::min<size_t>(256, std::max<size_t>(places.size(), 1)), false, codes);
  level_flags(p, p.walk_flags);
  int32_t st = engine_select(p.e, id, ctx->key_flags, nullptr);
  for (size_t i = 0; st >= 0 && i < places.size(); i += (size_t)cells.capacity()) {
    const int32_t n = (int32_t)std::min(places.size() - i, (size_t)cells.capacity());
    if ((st = cells.read_at(&places[i], n)) < 0) break;
    for (int32_t j = 0; j < n; ++j) {
      cells.take(j);
      ProcContext *c = cells.ctx();
      for (int32_t v = 0; v < ctx->continuous_count; ++v) {
        const DodaSlotTable *t = c->continuous_vars[v].slots;
        if (cell_value(c, t, DODA_NOBS) == 0) continue;
        const double unit = cell_products_bound(cell_value(c, t, DODA_SUM), 0, 0);
        if (!(unit <= products[(size_t)v])) products[(size_t)v] = unit;
      }
    }
  }
  return st < 0 ? st : 0;
}

// The level's cell of crossing id into the cell buffer: true, or false with
// *rc what the step returns.
bool read_level_cell(Pass &p, int32_t id, int32_t *rc) {
  ProcContext *ctx = p.ctx;
  level_flags(p, nullptr);
  int32_t st = engine_select(p.e, id, ctx->key_flags, nullptr);
  if (st < 0) {
    *rc = host_fail(ctx, st);
    return false;
  }
  st = engine_find(p.e, id, p.rec->level_key, p.nkey, nullptr);
  if (st == HOSTST_NO_CELL) {
    *rc = data_error(ctx, 310);
    return false;
  }
  if (st < 0 || (st = engine_read(p.e, id, ctx->cell_buffer)) < 0) {
    host_report_status(nullptr, st);
    *rc = host_fail(ctx, st);
    return false;
  }
  return true;
}

// Whether a continuous variable of the level read last needs its PSUs'
// totals for its scales (products_may_scale; its rows bound its PSUs).
bool level_needs_unit_products(ProcContext *ctx) {
  for (int32_t v = 0; v < ctx->continuous_count; ++v) {
    const DodaSlotTable *t = ctx->continuous_vars[v].slots;
    const double N = cell_value(ctx, t, DODA_NOBS);
    if (miss(N) || N == 0) continue;
    double largest = 0;
    for (int32_t c : {DODA_MIN, DODA_MAX}) {
      const double x = cell_value(ctx, t, c);
      if (!miss(x) && !(fabs(x) <= largest)) largest = fabs(x);
    }
    if (products_may_scale(largest, cell_value(ctx, t, DODA_SUMWGT), cell_value(ctx, t, DODA_SUM), N)) return true;
  }
  return false;
}

int32_t level_means(Pass &p) {
  ProcContext *ctx = p.ctx;
  const int32_t id = ctx->domain_contxing[p.d]->crossing_id;
  int32_t rc = 0;
  if (!read_level_cell(p, id, &rc)) return rc;
  std::vector<double> unit_products;
  if (p.cluster) {
    int32_t st = 0;
    try {
      unit_products.assign((size_t)ctx->continuous_count, 0.0);
      if (level_needs_unit_products(ctx)) {
        st = level_unit_products(p, id, unit_products);
        if (st >= 0 && !read_level_cell(p, id, &rc)) return rc;
      }
    } catch (const std::bad_alloc &) {
      host_report_no_memory((int64_t)sizeof(double) * 256 * (ctx->continuous_count + 1));
      ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
      return ctx->rc;
    }
    if (st < 0) {
      host_report_status(nullptr, st);
      return host_fail(ctx, st);
    }
  }
  if (!rows_weighted(ctx) && ctx->missing_as_level) ctx->cell_weight_sq_sum = ctx->cell_weight_sum;
  ctx->missing_level_column = 0;
  for (int32_t v = 0; v < ctx->continuous_count; ++v) {
    const DodaSlotTable *t = ctx->continuous_vars[v].slots;
    DodaVector *W = &ctx->column_stats[v];
    double N = cell_value(ctx, t, DODA_NOBS), M = cell_value(ctx, t, DODA_NMISS);
    if (miss(N) || miss(M)) return data_error(ctx, 340);
    // The level's mean about the shift: its cell's, to twice the precision;
    // the largest magnitude of its values and a bound of its units' totals
    // of w y, without clusters (its rows the units) from its cell, with them
    // from its PSUs' cells (the scales of its sums of squares: weights and
    // values spread apart, the products far below the values).
    double dev = 0, dev_lo = 0, largest = 0, products = 0;
    int32_t engine = 0;  // the powers of 2 of the engine's squares, a + b
    double squares = -1;  // the level's sum of r^2 at them (r = w (y - mean))
    if (N != 0) {
      engine = cell_value_scale(ctx, t) + cell_weight_scale(ctx, t);
      if (ctx->moments_at_scale) squares = cell_statistic_as_held(ctx, t, DODA_CM_RR_AT_SCALE);
      if (p.cluster)
        products = unit_products[(size_t)v];
      else if (ctx->moments_at_scale)
        products = cell_products_bound(cell_value(ctx, t, DODA_SUM), squares, engine);
      upd(p, DODA_SUM, cell_value(ctx, t, DODA_SUM), W, COLKIND_CONTINUOUS);
      upd(p, DODA_DENOMWGT, cell_value(ctx, t, DODA_SUMWGT), W, COLKIND_CONTINUOUS);
      W->slot[DODA_SHIFT] = cell_value(ctx, t, DODA_SHIFT);
      dev = cell_value(ctx, t, DODA_CELL_DEV);
      dev_lo = cell_value(ctx, t, DODA_CELL_DEV_LO);
      for (int32_t c : {DODA_MIN, DODA_MAX}) {
        const double x = cell_value(ctx, t, c);
        if (!miss(x) && !(fabs(x) <= largest)) largest = fabs(x);
      }
    }
    finish_linearization_mean(W, dev, dev_lo);
    W->slot[DODA_SUM] = 0;
    set_variance_scales(W->slot, p.cluster,
                        {.largest = largest,
                         .weight_total = W->slot[DODA_DENOMWGT],
                         .rows = N,
                         .engine = engine,
                         .products = products,
                         .squares = squares});
  }
  return ctx->rc;
}

// ---- Degrees-of-freedom units of the level columns ----
// Of categorical variable k (any one when a count serves them all): the
// design's units from the whole sample's cells (unit_crossing), the level's
// own from its crossing X (DFADJ's strata that hold it).
int32_t df_units_levels_of(Pass &p, int32_t k, CrossingDesc *X, double *count_out) {
  ProcContext *ctx = p.ctx;
  const int32_t id = X->crossing_id, whole = unit_crossing(p, k);
  int32_t st, end = 0, count = 0;
  double freq = 0;
  if (p.has_strata) {
    double s = 0, u = 0;
    memcpy(ctx->key_flags, ctx->strata_key_flags, (size_t)p.nkey);
    if ((st = engine_select(p.e, whole, ctx->key_flags, nullptr)) < 0) return host_fail(ctx, st);
    for (st = engine_walk(p.e, whole, 1, &end, ctx->cell_key, &freq); st >= 0 && !end;
         st = engine_walk(p.e, whole, 0, &end, ctx->cell_key, &freq)) {
      if (!matches_strata_members(p)) continue;
      if (p.drop_empty) {
        int32_t found = probe_inside_walk(p, whole, id, ctx->strata_key_flags, true, nullptr);
        if (found < 0) return host_fail(ctx, found);
        if (!found || ctx->cell_weight_sum == 0) continue;
      }
      s += 1;
    }
    if (st < 0) return host_fail(ctx, st);
    if (p.cluster) {
      memcpy(ctx->key_flags, ctx->cluster_key_flags, (size_t)p.nkey);
      if ((st = engine_select(p.e, whole, ctx->key_flags, nullptr)) < 0) return host_fail(ctx, st);
      for (st = engine_walk(p.e, whole, 1, &end, ctx->cell_key, &freq); st >= 0 && !end;
           st = engine_walk(p.e, whole, 0, &end, ctx->cell_key, &freq))
        if (matches_strata_members(p)) u += 1;
      if (st < 0) return host_fail(ctx, st);
    } else {
      memset(ctx->key_flags, 0, (size_t)p.nkey);
      for (int32_t m = 0; m < p.member_count; ++m)
        if (p.members[m].strata) ctx->key_flags[p.members[m].pos] = 1;
      if ((st = engine_select(p.e, whole, ctx->key_flags, nullptr)) < 0) return host_fail(ctx, st);
      st = engine_find(p.e, whole, p.rec->level_key, p.nkey, &freq);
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
    if ((st = engine_select(p.e, whole, ctx->key_flags, &count)) < 0) return host_fail(ctx, st);
    *count_out = count;
    return ctx->rc;
  }
  memset(ctx->key_flags, 0, (size_t)p.nkey);
  if ((st = engine_select(p.e, whole, ctx->key_flags, nullptr)) >= 0)
    st = engine_walk(p.e, whole, 1, &end, nullptr, &freq);
  if (st < 0) return host_fail(ctx, st);
  *count_out = end ? 0 : freq;
  return ctx->rc;
}

int32_t df_units_levels(Pass &p) {
  ProcContext *ctx = p.ctx;
  if (ctx->missing_as_level || ctx->nomcar) {
    double c = 0;
    if (df_units_levels_of(p, 0, ctx->domain_catexing[p.d], &c) > RC_WARNING) return ctx->rc;
    for (int32_t j = ctx->continuous_count; j < ctx->column_count; ++j) p.rec->level_df[j] = c;
    return ctx->rc;
  }
  for (int32_t k = 0; k < ctx->categorical_count; ++k) {
    double c = 0;
    if (df_units_levels_of(p, k, ctx->catvar_domain_crossings[k][p.d], &c) > RC_WARNING) return ctx->rc;
    const CategoricalVar &cv = ctx->categorical_vars[k];
    for (int32_t i = 0; i < cv.level_count; ++i) p.rec->level_df[cv.first_column + i] = c;
  }
  return ctx->rc;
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

// ---- Level proportions ----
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
    double W = 0, nobs = 0;
    // The level's and every level's weights to twice the precision (their
    // low parts), for the proportions' low parts (level_proportion_low).
    double W_lo = 0;
    std::vector<TwiceDouble> level_w((size_t)(cv.level_count > 0 ? cv.level_count : 1), TwiceDouble{0, 0});
    int32_t b = 0;  // the power of 2 of the engine's squares of the weights
    st = engine_find(p.e, id, p.rec->level_key, p.nkey, nullptr);
    if (st == 0) {
      if ((st = engine_read(p.e, id, ctx->cell_buffer)) < 0) return host_fail(ctx, st);
      if (!level_weight(p, cv.slots, &W)) return ctx->rc;
      W_lo = weight_sum_low(ctx, cv.slots);
      nobs = cell_value(ctx, cv.slots, DODA_NOBS);
      b = cell_weight_scale(ctx, cv.slots);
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
        level_w[(size_t)i - 1] = TwiceDouble{V->slot[DODA_SUM], i == p.rec->level_key[pos] ? W_lo : 0};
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
      level_w[(size_t)i - 1] = TwiceDouble{w, weight_sum_low(ctx, cv.slots)};
    }
    for (int32_t i = 1; i <= cv.level_count; ++i) {
      DodaVector *V = &ctx->column_stats[cv.first_column + i - 1];
      update_statistic_by_code(DODA_LINMEAN, 0, V, COLKIND_LEVEL, 0, p.units_flag);
      V->slot[DODA_SUM] = 0;
      V->slot[DODA_LINDEV] = V->slot[DODA_LINMEAN];  // a level column's shift is 0
      V->slot[DODA_LINDEV_LO] = level_proportion_low(level_w[(size_t)i - 1], weight_sum_twice(W, W_lo), V->slot[DODA_LINMEAN]);
      V->slot[DODA_SHIFT] = 0;
      set_variance_scales(V->slot, p.cluster, {.largest = 1, .weight_total = W, .rows = nobs, .engine = b});
    }
  }
  return ctx->rc;
}

}  // namespace

// The set-up of level l's pass (its vectors cleared, degrees-of-freedom
// units, level means and proportions, and what its visits read): true when
// the pass goes on (else ctx->rc says why not).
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

  // Clearing.  A sparse pass keeps its stratum vectors apart: those of the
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

}  // namespace orv_domain
