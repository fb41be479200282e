// The full-sample Taylor pass of a BY group: whole-sample means and
// proportions, the per-stratum unit moments of every analysis column, the
// NOMCAR completion, and the final statistics.
#include <string.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <new>
#include <vector>

#include "estimate/cell_arithmetic.h"
#include "estimate/engine_calls.h"
#include "estimate/estimate.h"
#include "estimate/taylor_sums.h"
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

}  // namespace

extern "C" double read_cell_statistic(ProcContext *ctx, const DodaSlotTable *t, int32_t k) {
  double v;
  memcpy(&v, static_cast<const char *>(ctx->cell_buffer) + t->offset[k], sizeof v);
  if (!is_special_value(v) || is_missing_value(v)) return v;
  int32_t bits = 0;
  switch (k) {
    case DODA_SUM: bits = DODA_OVERFLOW_TOTAL | DODA_OVERFLOW_VARSUM; break;
    case DODA_MEAN: bits = DODA_OVERFLOW_MEAN; break;
    case DODA_SUMDEV: bits = DODA_OVERFLOW_MEAN | DODA_OVERFLOW_VAR; break;
    case DODA_CSS:
    case DODA_SUMSQWGT_X:
    case DODA_SUMSQWGT_X2:
    case DODA_CM_UU:
    case DODA_CM_UW:
    case DODA_CM_WW: bits = DODA_OVERFLOW_VAR | DODA_OVERFLOW_VARSUM; break;
    default: return v;
  }
  for (int32_t i = 0; i < ctx->continuous_count; ++i)
    if (ctx->continuous_vars[i].slots == t) {
      double *s = ctx->column_stats[i].slot;
      const int32_t have = is_special_value(s[DODA_OVERFLOW]) ? 0 : (int32_t)s[DODA_OVERFLOW];
      s[DODA_OVERFLOW] = (double)(have | bits);
      break;
    }
  return v;
}

extern "C" void finish_linearization_mean(DodaVector *v) {
  double *s = v->slot;
  evaluate_statistic(DODA_LINMEAN, 0, v, COLKIND_CONTINUOUS, 0);
  const double W = s[DODA_DENOMWGT];
  if (miss(W) || !(W > 0)) {
    s[DODA_LINDEV] = MS();
    return;
  }
  if (miss(s[DODA_LINDEV]) || miss(s[DODA_SHIFT])) {
    // A sum about the shift overflowed (values across the whole range of
    // numbers): the mean cannot be formed.
    s[DODA_LINDEV] = s[DODA_LINMEAN] = MS();
    const int32_t bits = is_special_value(s[DODA_OVERFLOW]) ? 0 : (int32_t)s[DODA_OVERFLOW];
    s[DODA_OVERFLOW] = (double)(bits | DODA_OVERFLOW_MEAN);
    return;
  }
  // ybar = K + sum w (y - K) / W: no sum carries the size of the values (nor
  // overflows where the mean does not, as the total SUM may).
  s[DODA_LINDEV] /= W;
  const double m = s[DODA_SHIFT] + s[DODA_LINDEV];
  if (is_special_value(s[DODA_LINDEV]) || is_special_value(m)) {
    s[DODA_LINDEV] = s[DODA_LINMEAN] = MS();
    const int32_t bits = is_special_value(s[DODA_OVERFLOW]) ? 0 : (int32_t)s[DODA_OVERFLOW];
    s[DODA_OVERFLOW] = (double)(bits | DODA_OVERFLOW_MEAN);
    return;
  }
  s[DODA_LINMEAN] = m;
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
    s[DODA_DEFF] = cell_value(ctx, t, DODA_VAR);
    double w = cell_value(ctx, t, DODA_SUMWGT);
    if (!miss(w) && w > 0 && !miss(s[DODA_DEFF])) s[DODA_DEFF] /= w;
  }
  return 0;
}

// Phase 2: the same for the level columns, p(1 - p)/(n - 1).
int32_t deff_base_levels(ProcContext *ctx) {
  HostObject *e = ctx->summary_engine;
  for (int32_t v = 0; v < ctx->categorical_count; ++v) {
    CategoricalVar &c = ctx->categorical_vars[v];
    ClassVarEntry *ce = &ctx->class_vars[c.class_index];
    for (int32_t l = 0; l < c.level_count; ++l) ctx->column_stats[c.first_column + l].slot[DODA_DEFF] = MS();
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
    for (int32_t l = 1; l <= c.level_count; ++l) {
      if (level_is_missing(ce, l)) continue;
      ctx->cell_key[pos] = l;
      st = engine_find(e, id, ctx->cell_key, ctx->key_width, nullptr);
      if (st == HOSTST_NO_CELL) continue;
      if (st < 0) return host_fail(ctx, st);
      if ((st = engine_read(e, id, ctx->cell_buffer)) < 0) return host_fail(ctx, st);
      double w = cell_value(ctx, c.slots, DODA_SUMWGT);
      if (miss(w)) continue;
      ctx->column_stats[c.first_column + l - 1].slot[DODA_DEFF] = (w - w * w / W) / ((n - 1) * W);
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
        ctx->column_stats[c.first_column + l - 1].slot[DODA_DEFF] = (w - w * w / W) / ((n - 1) * W);
      }
    memset(ctx->cell_key, 0, sizeof(int32_t) * (size_t)ctx->key_width);
  }
  return 0;
}

// Phase 3: whole-sample means of the continuous columns.
int32_t whole_sample_means(ProcContext *ctx) {
  HostObject *e = ctx->summary_engine;
  int32_t id = ctx->contxing->crossing_id, end = 0, count = 0, mode = cluster_mode(ctx);
  double freq = 0;
  set_design_flags(ctx);
  int32_t st = engine_select(e, id, ctx->key_flags, &count);
  if (st < 0) return host_fail(ctx, st);
  for (st = engine_walk(e, id, 1, &end, ctx->cell_key, &freq); st >= 0 && !end;
       st = engine_walk(e, id, 0, &end, ctx->cell_key, &freq)) {
    if (freq == 0) return data_error(ctx, 310);
    if ((st = engine_read(e, id, ctx->cell_buffer)) < 0) break;
    unit_weight_squares(ctx, true);
    for (int32_t i = 0; i < ctx->continuous_count; ++i) {
      const DodaSlotTable *t = ctx->continuous_vars[i].slots;
      double N = cell_value(ctx, t, DODA_NOBS), Mi = cell_value(ctx, t, DODA_NMISS);
      if (miss(N) || miss(Mi)) return data_error(ctx, 340);
      if (N == 0) continue;
      double *s = ctx->column_stats[i].slot;
      evaluate_statistic(DODA_SUM, cell_value(ctx, t, DODA_SUM), &ctx->column_stats[i], COLKIND_CONTINUOUS, mode);
      evaluate_statistic(DODA_DENOMWGT, cell_value(ctx, t, DODA_SUMWGT), &ctx->column_stats[i], COLKIND_CONTINUOUS,
                         mode);
      // The sum about the variable's shift (the same in every cell).
      s[DODA_SHIFT] = cell_value(ctx, t, DODA_SHIFT);
      missing_aware_add(&s[DODA_LINDEV], cell_value(ctx, t, DODA_SUMDEV));
    }
  }
  if (st < 0) return host_fail(ctx, st);
  for (int32_t i = 0; i < ctx->continuous_count; ++i) {
    finish_linearization_mean(&ctx->column_stats[i]);
    ctx->column_stats[i].slot[DODA_SUM] = 0;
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
    int32_t id = ctx->catvar_crossings[v]->crossing_id, pos = catvar_position(ctx, v), end = 0;
    set_design_flags(ctx);
    ctx->key_flags[pos] = 1;
    int32_t st = engine_select(e, id, ctx->key_flags, nullptr);
    if (st < 0) return host_fail(ctx, st);
    DodaVector *first = &ctx->column_stats[c.first_column];
    // Every level's denominator adds the same weights in the same order: when
    // they all start alike (as they do) one of them is summed and copied to
    // the others at the end, which keeps a variable of many levels linear.
    bool alike = true;
    for (int32_t l = 2; l <= c.level_count && alike; ++l)
      alike = memcmp(&first[l - 1].slot[DODA_DENOMWGT], &first[0].slot[DODA_DENOMWGT], sizeof(double)) == 0;
    const int32_t summed = alike && c.level_count > 0 ? 1 : c.level_count;
    for (st = engine_walk(e, id, 1, &end, ctx->cell_key, nullptr); st >= 0 && !end;
         st = engine_walk(e, id, 0, &end, ctx->cell_key, nullptr)) {
      if ((st = engine_read(e, id, ctx->cell_buffer)) < 0) break;
      unit_weight_squares(ctx, true);
      double N = cell_value(ctx, c.slots, DODA_NOBS), Mi = cell_value(ctx, c.slots, DODA_NMISS);
      if (miss(N) || miss(Mi)) return data_error(ctx, 340);
      if (N == 0 && !ctx->missing_as_level) continue;
      const double sumwgt = cell_value(ctx, c.slots, DODA_SUMWGT);
      const double wsum = ctx->missing_as_level ? ctx->cell_weight_sum : sumwgt;
      for (int32_t l = 1; l <= summed; ++l) evaluate_statistic(DODA_DENOMWGT, wsum, &first[l - 1], COLKIND_LEVEL, mode);
      const int32_t l = ctx->cell_key[pos];
      if (l >= 1 && l <= c.level_count)
        evaluate_statistic(DODA_SUM, level_is_missing(ce, l) ? ctx->cell_weight_sum : sumwgt, &first[l - 1],
                           COLKIND_LEVEL, mode);
    }
    if (st < 0) return host_fail(ctx, st);
    for (int32_t l = summed + 1; l <= c.level_count; ++l) first[l - 1].slot[DODA_DENOMWGT] = first[0].slot[DODA_DENOMWGT];
    for (int32_t l = 1; l <= c.level_count; ++l) {
      DodaVector *w = &first[l - 1];
      if (miss(w->slot[DODA_SUM])) {
        w->slot[DODA_LINMEAN] = w->slot[DODA_SUM] = MS();
      } else if (w->slot[DODA_SUM] > 0) {
        evaluate_statistic(DODA_LINMEAN, 0, w, COLKIND_LEVEL, 0);
        w->slot[DODA_SUM] = 0;
      }
      // A level column's values are 0 or 1: its shift is 0.
      w->slot[DODA_LINDEV] = w->slot[DODA_LINMEAN];
      w->slot[DODA_SHIFT] = 0;
    }
    ctx->key_flags[pos] = 0;
  }
  ctx->missing_level_column = 0;
  return 0;
}

// Phase 5: strata (or the whole sample) of the continuous columns.
int32_t strata_continuous(ProcContext *ctx) {
  HostObject *e = ctx->summary_engine;
  int32_t id = ctx->contxing->crossing_id, end = 0, count = 0;
  double freq = 0;
  set_design_flags(ctx);
  int32_t st = engine_select(e, id, ctx->key_flags, &count);
  if (st < 0) return host_fail(ctx, st);
  if (count == 0) return 0;
  for (st = engine_walk(e, id, 1, &end, ctx->cell_key, &freq); st >= 0 && !end;
       st = engine_walk(e, id, 0, &end, ctx->cell_key, &freq)) {
    if (freq == 0) return data_error(ctx, 310);
    int32_t h = -1;
    DodaVector *base = nullptr;
    if (target_vectors(ctx, &h, &base) > RC_WARNING) return ctx->rc;
    if ((st = engine_read(e, id, ctx->cell_buffer)) < 0) break;
    unit_weight_squares(ctx, false);
    for (int32_t i = 0; i < ctx->continuous_count; ++i) {
      const DodaSlotTable *t = ctx->continuous_vars[i].slots;
      ctx->missing_level_column = 0;
      accumulate_cell_counts(ctx, &base[i], t, i, 0);
      if (ctx->rc <= RC_WARNING) accumulate_psu_moments(ctx, &base[i], t, i, 0, 0, 0, 0);
      if (ctx->rc > RC_WARNING) {
        host_issue_message(625, 352);
        return ctx->rc;
      }
      base[i].slot[DODA_FRACTION] = stratum_fraction(ctx, h);
    }
  }
  if (st < 0) return host_fail(ctx, st);
  return 0;
}

// The unit (PSU or stratum) of a level variable whose cell was just read
// (freq: its rows): false when it has no weight; else the observations of
// the variable it counts (0 when its weight sum is missing), its sum of
// weights and of squared weights.
bool unit_weights(ProcContext *ctx, const DodaSlotTable *T, double freq, double *n, double *u, double *q) {
  unit_weight_squares(ctx, false);
  const double rows = rows_weighted(ctx) ? ctx->cell_weight_n : freq;
  if (rows == 0) return false;
  if (ctx->missing_as_level) {
    *u = ctx->cell_weight_sum;
    *q = ctx->cell_weight_sq_sum;
  } else {
    *u = cell_value(ctx, T, DODA_SUMWGT);
    *q = cell_value(ctx, T, DODA_SUMSQWGT);
  }
  if (miss(*u))
    *n = 0;
  else
    *n = ctx->missing_as_level ? add(cell_value(ctx, T, DODA_NOBS), cell_value(ctx, T, DODA_NMISS))
                               : cell_value(ctx, T, DODA_NOBS);
  return true;
}

// A unit's moments of a column of this kind in stratum vector v; W is the
// column's whole-sample denominator.
void psu_moments(ProcContext *ctx, DodaVector *v, const DodaSlotTable *t, int32_t kind, double W, double n, double u,
                 double q, int32_t absent) {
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
    evaluate_statistic(DODA_SSOFCLUS, y, v, kind, mode);
    evaluate_statistic(DODA_MPSUSUM, y, v, kind, mode);
    // The mean's unit value from the PSU's sum about the shift.
    s[DODA_ZVALUE] = !level ? cell_value(ctx, t, DODA_SUMWGT) : u;
    evaluate_statistic(DODA_ZVALUE, !level ? cell_value(ctx, t, DODA_SUMDEV) : y, v, kind, mode);
    evaluate_statistic(DODA_ZSS, 0, v, kind, mode);
    evaluate_statistic(DODA_ZMEAN, s[DODA_ZVALUE], v, kind, mode);
    return;
  }
  double ybar = s[DODA_LINMEAN];
  double W2 = mul(W, W);
  if (rows_weighted(ctx)) {
    if (!level) {
      // Every observation a unit: the total's unit values t = w y and the
      // mean's z = w (y - ybar) / W, their sums of squared deviations from
      // the stratum's co-moments about the shift.
      const CellMoments m = cell_moments(ctx, t);
      const double d = s[DODA_LINDEV];
      const bool usable = cell_moments_usable(m) && !miss(d) && !miss(W) && W > 0;
      s[DODA_SSOFCLUS] = usable ? cell_total_ss(m) : MS();
      evaluate_statistic(DODA_SSOFCLUS, 0, v, kind, 0);
      evaluate_statistic(DODA_MPSUSUM, cell_value(ctx, t, DODA_SUM), v, kind, 0);
      s[DODA_ZMEAN] = usable ? cell_mean_sum(m, d) / (W * N) : MS();
      s[DODA_ZSS] = usable ? cell_mean_ss(m, d) / (W * W) : MS();
      evaluate_statistic(DODA_ZSS, 0, v, kind, 0);
    } else if (!absent) {
      s[DODA_SSOFCLUS] = cell_value(ctx, t, DODA_SUMSQWGT_X2);
      evaluate_statistic(DODA_SSOFCLUS, cell_value(ctx, t, DODA_SUM), v, kind, 0);
      evaluate_statistic(DODA_MPSUSUM, cell_value(ctx, t, DODA_SUM), v, kind, 0);
      double wl = ctx->missing_as_level ? ctx->cell_weight_sum : cell_value(ctx, t, DODA_SUMWGT);
      double sl = ctx->missing_as_level ? ctx->cell_weight_sq_sum : cell_value(ctx, t, DODA_SUMSQWGT);
      double p = ybar;
      s[DODA_MPSUSUM] = dvd(wl, s[DODA_CELL_NOBS]);
      s[DODA_SSOFCLUS] = sub(sl, dvd(mul(wl, wl), s[DODA_CELL_NOBS]));
      double tt = dvd(sub(wl, mul(p, u)), n);
      double num = sub(add(mul(q, mul(p, p)), mul(sub(1, mul(2, p)), sl)), mul(n, mul(tt, tt)));
      s[DODA_ZSS] = dvd(num, W2);
      s[DODA_ZMEAN] = dvd(tt, W);
    } else {
      double p = ybar;
      double tt = dvd(miss(p) || miss(u) ? MS() : -p * u, n);
      s[DODA_ZSS] = dvd(sub(mul(q, mul(p, p)), mul(n, mul(tt, tt))), W2);
      s[DODA_ZMEAN] = dvd(tt, W);
    }
    return;
  }
  if (!level) {
    s[DODA_SSOFCLUS] = cell_value(ctx, t, DODA_CSS);
    s[DODA_MPSUSUM] = cell_value(ctx, t, DODA_MEAN);
    s[DODA_ZSS] = dvd(cell_value(ctx, t, DODA_CSS), W2);
    // (stratum mean - ybar) / W from the sums about the shift.
    const CellMoments m = cell_moments(ctx, t);
    const double d = s[DODA_LINDEV];
    s[DODA_ZMEAN] = cell_moments_usable(m) && !miss(d) && m.sum_w > 0 ? dvd(cell_mean_sum(m, d) / m.sum_w, W)
                                                                      : dvd(sub(dvd(s[DODA_SUM], s[DODA_SUMWGT]), ybar), W);
  } else if (!absent) {
    double wl = ctx->missing_as_level ? ctx->cell_weight_sum : cell_value(ctx, t, DODA_SUMWGT);
    double p = ybar;
    s[DODA_MPSUSUM] = dvd(wl, s[DODA_CELL_NOBS]);
    s[DODA_SSOFCLUS] = s[DODA_ZSS] = sub(wl, dvd(mul(wl, wl), n));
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
    std::vector<const Run *> tail;
    for (a += size_, b += size_; a < b; a /= 2, b /= 2) {
      if (a & 1) left = joined(left, node_[a++]);
      if (b & 1) tail.push_back(&node_[--b]);
    }
    for (size_t i = tail.size(); i-- > 0;) right = joined(right, *tail[i]);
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
    s[DODA_ZSS] = m * n * s[DODA_ZMEAN] * s[DODA_ZMEAN] / (Np - 1);
    s[DODA_SSOFCLUS] = m * n * s[DODA_MPSUSUM] * s[DODA_MPSUSUM] / (Np - 1);
  } else {
    double g = (Np / (Np - 1)) * (n - 1) / n;
    s[DODA_ZSS] = g * (s[DODA_ZSS] + s[DODA_ZMEAN] * s[DODA_ZMEAN] * n * m / Np);
    s[DODA_SSOFCLUS] = g * (s[DODA_SSOFCLUS] + s[DODA_MPSUSUM] * s[DODA_MPSUSUM] * n * m / Np);
  }
}

// A unit's usable observations of a variable, its sum and sum of squared weights.
struct UnitWeights {
  double n = 0, u = 0, q = 0;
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
  std::vector<std::vector<int32_t>> present;   // per level (from 1): its units in walk order
};

// The means a level column is linearized about, as the strata pass had them.
struct LevelMeans {
  double linmean = 0, lindev = 0, shift = 0, denomwgt = 0;
};

LevelMeans means_of(const DodaVector *whole) {
  const double *w = whole->slot;
  return {w[DODA_LINMEAN], w[DODA_LINDEV], w[DODA_SHIFT], w[DODA_DENOMWGT]};
}

void set_means(DodaVector *v, const LevelMeans &m) {
  v->slot[DODA_LINMEAN] = m.linmean;
  v->slot[DODA_LINDEV] = m.lindev;
  v->slot[DODA_SHIFT] = m.shift;
  v->slot[DODA_DENOMWGT] = m.denomwgt;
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
  const double k = r.n, n = n0 + k, scale = -p / W;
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
  psu_moments(ctx, vj, nullptr, COLKIND_LEVEL, m.denomwgt, w.n, w.u, w.q, 1);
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

struct LevelStrata {
  struct Entry {
    int32_t column, stratum, at;
    bool operator<(const Entry &o) const { return column != o.column ? column < o.column : stratum < o.stratum; }
  };
  int32_t H = 0, first = 0, columns = 0;  // the level columns are [first, first + columns)
  std::deque<DodaVector> kept;
  std::vector<Entry> entries;
  std::vector<int32_t> var_of;            // per level column: its variable
  std::vector<LevelStrataVar> vars;       // per categorical variable
  bool nomcar_done = false;               // the kept vectors have their NOMCAR adjustment

  // A new (zero) kept vector of stratum h, column j.
  DodaVector *keep(int32_t h, int32_t j) {
    kept.emplace_back();
    memset(&kept.back(), 0, sizeof(DodaVector));
    entries.push_back({j, h, (int32_t)(kept.size() - 1)});
    return &kept.back();
  }
  void index() { std::sort(entries.begin(), entries.end()); }
  DodaVector *find(int32_t h, int32_t j) {
    const Entry key{j, h, 0};
    auto i = std::lower_bound(entries.begin(), entries.end(), key);
    return i != entries.end() && i->column == j && i->stratum == h ? &kept[(size_t)i->at] : nullptr;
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

// Phase 6 with clusters: the level columns take, level by level, the PSUs
// that hold the level one by one and the PSUs without it of a stratum as
// runs in one step: such a PSU's linearized value is -u p / W (u its sum of
// weights, p and W the level's proportion and denominator), so a run joins
// the running mean and sum of squares of the stratum with p / W times the
// runs of the weight sums; its PSU sums are 0.  What a run cannot take in
// one step (a missing part) it takes PSU by PSU as before.  With strata the
// vectors of the strata without the level are left to be formed when read.
int32_t levels_by_runs(ProcContext *ctx, int32_t v) {
  HostObject *e = ctx->summary_engine;
  CategoricalVar &c = ctx->categorical_vars[v];
  ClassVarEntry *ce = &ctx->class_vars[c.class_index];
  const DodaSlotTable *T = c.slots;
  const int32_t id = ctx->catvar_crossings[v]->crossing_id, pos = catvar_position(ctx, v);
  const size_t nkey = (size_t)ctx->key_width;
  const int32_t H = ctx->stratum_count > 0 && ctx->stratum_stats ? ctx->stratum_count : 1;
  LevelStrata *whole = level_strata(ctx);
  if (whole && !whole->vars[(size_t)v].apart) whole = nullptr;  // every vector in stratum_stats
  LevelStrataVar local;
  LevelStrataVar &rec = whole ? whole->vars[(size_t)v] : local;
  rec.clustered = true;
  rec.means.clear();
  for (int32_t l = 1; l <= c.level_count; ++l) rec.means.push_back(means_of(&ctx->column_stats[c.first_column + l - 1]));
  LevelUnits U;
  U.by_rank.assign((size_t)H, {});
  U.empty.assign((size_t)H, {});
  int32_t end = 0, st;
  double freq = 0;
  set_design_flags(ctx);
  if ((st = engine_select(e, id, ctx->key_flags, nullptr)) < 0) return host_fail(ctx, st);
  for (st = engine_walk(e, id, 1, &end, ctx->cell_key, &freq); st >= 0 && !end;
       st = engine_walk(e, id, 0, &end, ctx->cell_key, &freq)) {
    if ((st = engine_read(e, id, ctx->cell_buffer)) < 0) return host_fail(ctx, st);
    double n, u, q;
    if (!unit_weights(ctx, T, freq, &n, &u, &q)) continue;
    int32_t h = -1;
    DodaVector *base = nullptr;
    if (target_vectors(ctx, &h, &base) > RC_WARNING) return ctx->rc;
    if (h < 0) h = 0;
    const int32_t me = (int32_t)U.stratum.size();
    U.keys.insert(U.keys.end(), ctx->cell_key, ctx->cell_key + nkey);
    U.stratum.push_back(h);
    U.w.push_back({n, u, q});
    U.rank.push_back((int32_t)U.by_rank[(size_t)h].size());
    if (n == 0) U.empty[(size_t)h].push_back((int32_t)U.by_rank[(size_t)h].size());
    U.by_rank[(size_t)h].push_back(me);
  }
  if (st < 0) return host_fail(ctx, st);
  U.runs.resize((size_t)H);
  for (int32_t h = 0; h < H; ++h) {
    std::vector<double> values;
    std::vector<uint8_t> used;
    for (int32_t me : U.by_rank[(size_t)h]) {
      values.push_back(U.w[(size_t)me].u);
      used.push_back(U.w[(size_t)me].n != 0);
    }
    U.runs[(size_t)h].build(values, used);
  }
  // Every level's PSUs: the variable's cells of each PSU.
  KeyTable unit_of;
  unit_of.build(U.keys, nkey);
  U.present.assign((size_t)c.level_count + 1, {});
  ctx->key_flags[pos] = 1;
  if ((st = engine_select(e, id, ctx->key_flags, nullptr)) < 0) return host_fail(ctx, st);
  for (st = engine_walk(e, id, 1, &end, ctx->cell_key, &freq); st >= 0 && !end;
       st = engine_walk(e, id, 0, &end, ctx->cell_key, &freq)) {
    const int32_t l = ctx->cell_key[pos];
    ctx->cell_key[pos] = 0;
    const int32_t me = unit_of.find(ctx->cell_key);
    if (me >= 0 && l >= 1 && l <= c.level_count) U.present[(size_t)l].push_back(me);
  }
  if (st < 0) return host_fail(ctx, st);
  for (auto &p : U.present)
    std::sort(p.begin(), p.end(), [&](int32_t a, int32_t b) {
      return U.stratum[(size_t)a] != U.stratum[(size_t)b] ? a < b : U.rank[(size_t)a] < U.rank[(size_t)b];
    });

  auto fraction_of = [&](int32_t h) { return stratum_fraction(ctx, ctx->stratum_count > 0 && ctx->stratum_stats ? h : -1); };
  auto base_of = [&](int32_t h) {
    return ctx->stratum_count > 0 && ctx->stratum_stats ? &ctx->stratum_stats[(int64_t)h * ctx->column_count]
                                                        : ctx->column_stats;
  };
  // The PSUs of ranks [a, b) of stratum h without the level.
  auto absent_run = [&](DodaVector *vj, const LevelMeans &m, int32_t h, int32_t a, int32_t b) {
    const std::vector<int32_t> &empty = U.empty[(size_t)h];
    auto x = std::lower_bound(empty.begin(), empty.end(), a);
    while (a < b) {
      const int32_t stop = x != empty.end() && *x < b ? *x : b;
      if (stop > a)
        absent_stretch(ctx, vj, m, U.w.data(), U.by_rank[(size_t)h].data(), a, stop,
                       U.runs[(size_t)h].query((size_t)a, (size_t)stop), fraction_of(h));
      if (stop < b) {
        vj->slot[DODA_NUNITS_ALL] += 1;  // a PSU without observations of the variable
        ++x;
      }
      a = stop + 1;
    }
  };
  // This level's vector of each stratum that has it.
  std::vector<DodaVector *> current((size_t)H, nullptr);
  std::vector<int32_t> met;
  auto vector_of = [&](int32_t h, int32_t j) {
    if (!whole) return &base_of(h)[j];
    DodaVector *&at = current[(size_t)h];
    if (!at) {
      at = whole->keep(h, j);
      met.push_back(h);
    }
    return at;
  };
  for (int32_t l = 1; l <= c.level_count; ++l) {
    const int32_t j = c.first_column + l - 1;
    const LevelMeans &m = rec.means[(size_t)l - 1];
    ctx->missing_level_column = level_is_missing(ce, l);
    std::vector<int32_t> done((size_t)H, 0);
    for (int32_t h : met) current[(size_t)h] = nullptr;
    met.clear();
    for (int32_t me : U.present[(size_t)l]) {
      const int32_t h = U.stratum[(size_t)me], r = U.rank[(size_t)me];
      DodaVector *vj = vector_of(h, j);
      absent_run(vj, m, h, done[(size_t)h], r);
      done[(size_t)h] = r + 1;
      // The PSU's cell of the level.
      memcpy(ctx->cell_key, &U.keys[(size_t)me * nkey], sizeof(int32_t) * nkey);
      ctx->cell_key[pos] = l;
      if ((st = engine_find(e, id, ctx->cell_key, ctx->key_width, nullptr)) < 0 ||
          (st = engine_read(e, id, ctx->cell_buffer)) < 0) {
        host_report_status(nullptr, st);
        return host_fail(ctx, st);
      }
      unit_weight_squares(ctx, false);
      const double n = U.w[(size_t)me].n, u = U.w[(size_t)me].u, q = U.w[(size_t)me].q;
      if (miss(ctx->cell_weight_sum)) {
        vj->slot[DODA_NUNITS_ALL] += 1;
        vj->slot[DODA_NCLU_EMPTY] += 1;
        copy_linearization_means(vj, &ctx->column_stats[j]);
        evaluate_statistic(DODA_SUMWGT, u, vj, COLKIND_LEVEL, 1);
        accumulate_psu_moments(ctx, vj, T, j, n, u, q, 1);
      } else {
        accumulate_cell_counts(ctx, vj, T, j, u);
        if (ctx->rc <= RC_WARNING) accumulate_psu_moments(ctx, vj, T, j, n, u, q, 0);
      }
      if (ctx->rc > RC_WARNING) {
        host_issue_message(625, 353);
        return ctx->rc;
      }
      vj->slot[DODA_FRACTION] = fraction_of(h);
    }
    for (int32_t h = 0; h < H; ++h) {
      const int32_t total = (int32_t)U.by_rank[(size_t)h].size();
      // A stratum without the level: its vector is formed when read.
      if (whole && done[(size_t)h] == 0) continue;
      if (done[(size_t)h] < total) absent_run(vector_of(h, j), m, h, done[(size_t)h], total);
      if (ctx->rc > RC_WARNING) {
        host_issue_message(625, 353);
        return ctx->rc;
      }
    }
  }
  // Every stratum's PSUs by rank, and their walk for the levels it does not have.
  if (whole) {
    rec.units.assign((size_t)H, {});
    rec.walk.assign((size_t)H, {});
    for (int32_t h = 0; h < H; ++h) {
      rec.units[(size_t)h].reserve(U.by_rank[(size_t)h].size());
      for (int32_t me : U.by_rank[(size_t)h]) rec.units[(size_t)h].push_back(U.w[(size_t)me]);
      const std::vector<int32_t> &empty = U.empty[(size_t)h];
      const int32_t total = (int32_t)U.by_rank[(size_t)h].size();
      auto x = empty.begin();
      for (int32_t a = 0; a < total;) {
        const int32_t stop = x != empty.end() && *x < total ? *x : total;
        Stretch s;
        s.from = a;
        s.to = stop;
        if (stop > a) s.r = U.runs[(size_t)h].query((size_t)a, (size_t)stop);
        rec.walk[(size_t)h].push_back(s);
        if (stop < total) ++x;
        a = stop + 1;
      }
    }
  }
  ctx->key_flags[pos] = 0;
  ctx->cell_key[pos] = 0;
  ctx->missing_level_column = 0;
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
      double n, u, q;
      if (!unit_weights(ctx, T, freq, &n, &u, &q)) continue;
      int32_t h = -1;
      DodaVector *base = nullptr;
      if (target_vectors(ctx, &h, &base) > RC_WARNING) return ctx->rc;
      if (rec && h >= 0) {
        rec->has_cell[(size_t)h] = 1;
        rec->cell[(size_t)h] = {n, u, q};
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
            if (ctx->rc <= RC_WARNING) accumulate_psu_moments(ctx, vj, T, j, n, u, q, 0);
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
          accumulate_psu_moments(ctx, vj, T, j, n, u, q, 1);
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
  for (int32_t i = 0; i < ctx->eval_doda_count; ++i) {
    int32_t code = ctx->eval_doda_codes[i];
    switch (code) {
      case DODA_NOBS: evaluate_statistic(code, N, v, kind, mode); break;
      case DODA_NMISS: evaluate_statistic(code, Mi, v, kind, mode); break;
      case DODA_MIN:
      case DODA_MAX: evaluate_statistic(code, cell_value(ctx, t, code), v, kind, mode); break;
      case DODA_RANGE: evaluate_statistic(code, 0, v, kind, mode); break;
      case DODA_SUMWGT:
        evaluate_statistic(code, kind == COLKIND_CONTINUOUS ? cell_value(ctx, t, DODA_SUMWGT) : u, v, kind, mode);
        break;
      case DODA_SUM:
        evaluate_statistic(code,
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
