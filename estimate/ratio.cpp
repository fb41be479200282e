// Ratio estimation through the summary engine.  Each numerator/denominator
// variable combination has its own crossing, whose rows are those where both
// sides are present; a categorical side counts every level as a 0/1
// variable.  Per pair: X the denominator total, R = Y / X, and the stratified
// variance of the unit totals of (y - R x) / X.
#include "estimate/ratio.h"

#include <string.h>

#include "estimate/cell_arithmetic.h"
#include "estimate/engine_calls.h"
#include "estimate/estimate.h"
#include "estimate/taylor_sums.h"
#include "frame/missing_values.h"
#include "frame/return_codes.h"
#include "numeric/tdist.h"
#include "design/design_context.h"
#include "setup/setup.h"

namespace {

using namespace orv_cells;

inline double cell_value(const ProcContext *ctx, const DodaSlotTable *t, int32_t k) {
  double v;
  memcpy(&v, static_cast<const char *>(ctx->cell_buffer) + t->offset[k], sizeof v);
  return v;
}

// Work texts and widths of the statement, by role.
enum { NUM_NAME, NUM_LABEL, DEN_NAME, DEN_LABEL, NUM_LEVEL, DEN_LEVEL };
// The width slot of each text role.
constexpr int kWidthOf[6] = {0, 2, 1, 3, 4, 5};

inline int32_t width(const RatioStatement *s, int role) { return s->work_width[kWidthOf[role]]; }

void fill(RatioStatement *s, int role, const char *text, int32_t length) {
  char *cell = s->work_text[role];
  int32_t w = width(s, role);
  if (!cell || w <= 0) return;
  memset(cell, ' ', (size_t)w);
  if (text && length > 0) memcpy(cell, text, (size_t)(length < w ? length : w));
}

int32_t host_fail(ProcContext *ctx) { return ctx->rc = int_max(ctx->rc, RC_HOST_ERROR); }
int32_t data_error(ProcContext *ctx, int32_t number) {
  host_issue_message(625, number);
  return ctx->rc = int_max(ctx->rc, RC_DATA_ERROR);
}

// A side of a pair.
struct Side {
  int32_t kind = 1;       // 1 continuous, 2 categorical
  int32_t index = -1;     // into continuous_vars or categorical_vars
  int32_t entry = -1;     // class entry of a categorical side
  int32_t pos = -1;       // its key position (0-based)
  const DodaSlotTable *t = nullptr;
  VarDescriptor *desc = nullptr;
};

Side side_of(ProcContext *ctx, CrossingDesc *x, int32_t kind, int32_t index) {
  Side s;
  s.kind = kind;
  s.index = index;
  if (kind == 1) {
    s.t = ctx->continuous_vars[index].slots;
    s.desc = ctx->continuous_vars[index].descriptor;
  } else {
    CategoricalVar &c = ctx->categorical_vars[index];
    s.t = c.slots;
    s.desc = c.descriptor;
    s.entry = c.class_index;
    s.pos = x->key_position[c.class_index] - 1;
  }
  return s;
}

// The level weight of a categorical side in the cell just read: false (with
// message 340) when a count is not a number.
bool level_weight(ProcContext *ctx, const Side &s, double *w) {
  double N = cell_value(ctx, s.t, DODA_NOBS), M = cell_value(ctx, s.t, DODA_NMISS);
  if (miss(N) || miss(M)) {
    data_error(ctx, 340);
    return false;
  }
  if (N == 0 && M == 0)
    *w = 0;
  else
    *w = ctx->missing_as_level ? ctx->cell_weight_sum : cell_value(ctx, s.t, DODA_SUMWGT);
  return true;
}

// The levels of a categorical side over the whole pair sample, in engine
// order, with their level weights.
struct Levels {
  int32_t *level = nullptr;
  double *weight = nullptr;
  int32_t count = 0;
};

bool collect_levels(ProcContext *ctx, CrossingDesc *x, const Side &s, Levels *out) {
  HostObject *e = ctx->summary_engine;
  int32_t n = ctx->class_vars[s.entry].level_count;
  out->count = 0;
  out->level = static_cast<int32_t *>(group_alloc(ctx, sizeof(int32_t) * (size_t)(n > 0 ? n : 1)));
  out->weight = static_cast<double *>(group_alloc(ctx, sizeof(double) * (size_t)(n > 0 ? n : 1)));
  if (!out->level || !out->weight) return false;
  memset(ctx->key_flags, 0, (size_t)ctx->key_width);
  ctx->key_flags[s.pos] = 1;
  int32_t end = 0, st = engine_select(e, x->crossing_id, ctx->key_flags, nullptr);
  if (st < 0) {
    host_fail(ctx);
    return false;
  }
  for (st = engine_walk(e, x->crossing_id, 1, &end, ctx->cell_key, nullptr); st >= 0 && !end;
       st = engine_walk(e, x->crossing_id, 0, &end, ctx->cell_key, nullptr)) {
    if ((st = engine_read(e, x->crossing_id, ctx->cell_buffer)) < 0) break;
    double w = 0;
    if (!level_weight(ctx, s, &w)) return false;
    if (out->count < n) {
      out->level[out->count] = ctx->cell_key[s.pos];
      out->weight[out->count] = w;
      ++out->count;
    }
  }
  if (st < 0) {
    host_fail(ctx);
    return false;
  }
  return true;
}

// The level text of a categorical side into its level buffer.
void level_text_into(ProcContext *ctx, RatioStatement *s, int role, const Side &side, int32_t level) {
  ClassVarEntry *e = &ctx->class_vars[side.entry];
  int32_t length = level_text(ctx, e, level);
  fill(s, role, e->value_buffer, length);
}

// A level cell of the unit just walked: the side's position switched on at
// its level.  1 found (read), 0 none, negative a failure.
int32_t level_cell(ProcContext *ctx, CrossingDesc *x, const uint8_t *unit_flags, const Side *a, int32_t la,
                   const Side *b, int32_t lb) {
  HostObject *e = ctx->summary_engine;
  memcpy(ctx->key_flags, unit_flags, (size_t)ctx->key_width);
  memcpy(ctx->saved_cell_key, ctx->cell_key, sizeof(int32_t) * (size_t)ctx->key_width);
  if (a) {
    ctx->key_flags[a->pos] = 1;
    ctx->saved_cell_key[a->pos] = la;
  }
  if (b) {
    ctx->key_flags[b->pos] = 1;
    ctx->saved_cell_key[b->pos] = lb;
  }
  int32_t st = engine_select(e, x->crossing_id, ctx->key_flags, nullptr);
  if (st < 0) return st;
  st = engine_find(e, x->crossing_id, ctx->saved_cell_key, ctx->key_width, nullptr);
  if (st != 0) return st == HOSTST_NO_CELL || st > 0 ? 0 : st;
  st = engine_read(e, x->crossing_id, ctx->cell_buffer);
  return st < 0 ? st : 1;
}

}  // namespace

extern "C" {

void reset_ratio_accumulators(RatioStatement *s, int32_t stratum_count) {
  auto reset = [](DodaVector *v) {
    v->slot[DODA_NOBS] = v->slot[DODA_NCLU] = v->slot[DODA_ZMEAN] = v->slot[DODA_ZSS] = 0;
  };
  if (s->total_stats) reset(s->total_stats);
  if (s->stratum_stats)
    for (int32_t h = 0; h < stratum_count; ++h) reset(&s->stratum_stats[h]);
}

int32_t run_ratio_pass(ProcContext *ctx, RatioStatement *s, CrossingDesc *x, int32_t num_entry, int32_t den_entry,
                       int32_t num_level, int32_t den_level) {
  HostObject *e = ctx->summary_engine;
  const int32_t nkey = ctx->key_width, id = x->crossing_id, kind = x->kind;
  const bool cluster = clustered(ctx), strata = stratified(ctx);
  const int32_t H = strata ? ctx->stratum_count : 0;
  Side num = side_of(ctx, x, kind / 10, x->num_index), den = side_of(ctx, x, kind % 10, x->den_index);
  const bool same_var = kind == CROSSING_KIND_RATIO_CAT_CAT && num.entry == den.entry;
  (void)num_entry;
  (void)den_entry;
  DodaVector *T = s->total_stats;
  double *t = T->slot;
  // R, X and g = dev_y - R dev_x (LINDEV of the total vector), the sides'
  // means about their shifts.
  const double R = t[DODA_MEAN], X = t[DODA_SUM], g = t[DODA_LINDEV];
  uint8_t *unit_flags = static_cast<uint8_t *>(group_alloc(ctx, (size_t)nkey));
  if (!unit_flags) return ctx->rc;
  if (cluster)
    memcpy(unit_flags, ctx->cluster_key_flags, (size_t)nkey);
  else if (strata)
    memcpy(unit_flags, ctx->strata_key_flags, (size_t)nkey);
  memcpy(ctx->key_flags, unit_flags, (size_t)nkey);
  int32_t end = 0, st = engine_select(e, id, ctx->key_flags, nullptr);
  if (st < 0) return host_fail(ctx);
  double freq = 0;
  for (st = engine_walk(e, id, 1, &end, ctx->cell_key, &freq); st >= 0 && !end;
       st = engine_walk(e, id, 0, &end, ctx->cell_key, &freq)) {
    if (freq == 0) return data_error(ctx, 310);
    DodaVector *V = T;
    int32_t h = -1;
    if (strata) {
      ctx->rc = int_max(ctx->rc, lookup_stratum_index(ctx, &h));
      if (ctx->rc > RC_WARNING) return ctx->rc;
      if (h < 0) {
        host_issue_message(625, 300);
        return ctx->rc = int_max(ctx->rc, RC_DATA_ERROR);
      }
      V = &s->stratum_stats[h];
    }
    double *v = V->slot;
    if ((st = engine_read(e, id, ctx->cell_buffer)) < 0) break;
    const double n = rows_weighted(ctx) ? ctx->cell_weight_n : freq;
    if (n != 0) {
      if (cluster) {
        v[DODA_NOBS] += n;
        v[DODA_NCLU] += 1;
      } else {
        v[DODA_NOBS] = n;
      }
      // The unit's sums about the sides' shifts: per side u = w (v - K) (K
      // = 0 and u = w for a level, counted on the level's rows): S = sum u,
      // Q = sum u^2, P = sum u w; and Qyx = sum u_y u_x.  The residual of
      // a row, w (y - R x) = u_y - R u_x - g w with g = dev_y - R dev_x the
      // means about the shifts, then carries no size of the values.
      struct Sums {
        double S = 0, Q = 0, P = 0;
      } sy, sx;
      double Qyx = 0;
      const double Wc = ctx->cell_weight_sum, Qww = rows_weighted(ctx) ? ctx->cell_weight_sq_sum : ctx->cell_weight_sum;
      auto continuous = [&](const Side &side, Sums *out) {
        const CellMoments m = cell_moments(ctx, side.t);
        if (!cell_moments_usable(m)) {
          out->S = out->Q = out->P = MS();
          return;
        }
        out->S = m.sum_u;
        out->Q = cell_sum_uu(m);
        out->P = cell_sum_uw(m);
      };
      if (num.kind == 1) continuous(num, &sy);
      if (den.kind == 1) continuous(den, &sx);
      if (kind == CROSSING_KIND_RATIO_CONT_CONT) Qyx = x->cross_sum_shifted;
      auto sq = [&]() { return rows_weighted(ctx) ? ctx->cell_weight_sq_sum : ctx->cell_weight_sum; };
      if (kind == CROSSING_KIND_RATIO_CAT_CONT || kind == CROSSING_KIND_RATIO_CONT_CAT) {
        const Side &lv = kind == CROSSING_KIND_RATIO_CAT_CONT ? num : den;
        const Side &cv = kind == CROSSING_KIND_RATIO_CAT_CONT ? den : num;
        const int32_t lvl = kind == CROSSING_KIND_RATIO_CAT_CONT ? num_level : den_level;
        int32_t found = level_cell(ctx, x, unit_flags, &lv, lvl, nullptr, 0);
        if (found < 0) return host_fail(ctx);
        double w = 0, q = 0, cross = 0;
        if (found) {
          double N = cell_value(ctx, lv.t, DODA_NOBS), M = cell_value(ctx, lv.t, DODA_NMISS);
          if (miss(N) || miss(M)) return data_error(ctx, 340);
          if (!(N == 0 && miss(ctx->cell_weight_sum))) {
            if (!level_weight(ctx, lv, &w)) return ctx->rc;
          }
          if (!miss(ctx->cell_weight_sum)) {
            q = sq();
            // sum over the level's rows of w u of the continuous side.
            const CellMoments m = cell_moments(ctx, cv.t);
            cross = !cell_moments_usable(m) ? MS() : m.n > 0 ? cell_sum_uw(m) : 0;
          }
        }
        Sums &l = kind == CROSSING_KIND_RATIO_CAT_CONT ? sy : sx;
        l.S = w;
        l.Q = l.P = q;
        Qyx = cross;
      } else if (kind == CROSSING_KIND_RATIO_CAT_CAT) {
        int32_t found = level_cell(ctx, x, unit_flags, &num, num_level, nullptr, 0);
        if (found < 0) return host_fail(ctx);
        if (found) {
          if (!level_weight(ctx, num, &sy.S)) return ctx->rc;
          sy.Q = sy.P = sq();
        }
        found = level_cell(ctx, x, unit_flags, &den, den_level, nullptr, 0);
        if (found < 0) return host_fail(ctx);
        if (found) {
          double N = cell_value(ctx, den.t, DODA_NOBS), M = cell_value(ctx, den.t, DODA_NMISS);
          if (miss(N) || miss(M)) return data_error(ctx, 340);
          if (!(N == 0 && miss(ctx->cell_weight_sum))) {
            if (!level_weight(ctx, den, &sx.S)) return ctx->rc;
            sx.Q = sx.P = sq();
          }
        }
        if (!same_var) {
          found = level_cell(ctx, x, unit_flags, &num, num_level, &den, den_level);
          if (found < 0) return host_fail(ctx);
          if (found) Qyx = sq();
        }
      }
      if (kind != CROSSING_KIND_RATIO_CONT_CONT) {
        memcpy(ctx->key_flags, unit_flags, (size_t)nkey);
        if ((st = engine_select(e, id, ctx->key_flags, nullptr)) < 0) break;
        if ((st = engine_find(e, id, ctx->cell_key, nkey, nullptr)) < 0) break;
      }
      // sum of the residuals w (y - R x) over the unit.
      const double Se = sub(sub(sy.S, mul(R, sx.S)), mul(g, Wc));
      const double z = dvd(Se, X);
      if (cluster) {
        const double k = v[DODA_NCLU];
        if (k == 1) {
          v[DODA_ZSS] = 0;
          v[DODA_ZMEAN] = z;
        } else {
          const double d = sub(z, v[DODA_ZMEAN]);
          v[DODA_ZSS] = add(v[DODA_ZSS], mul(1 - 1 / k, mul(d, d)));
          v[DODA_ZMEAN] = add(mul(v[DODA_ZMEAN], 1 - 1 / k), dvd(z, k));
        }
      } else {
        // sum e^2 - (sum e)^2 / n of the residuals e of the stratum's rows.
        const double parts[] = {sy.Q, sx.Q, Qyx, sy.P, sx.P, Qww, Se, R, g};
        bool usable = !miss(X) && X != 0;
        for (double q : parts) usable = usable && !miss(q);
        if (usable) {
          const double See = sy.Q + R * (R * sx.Q - 2 * Qyx) + g * (g * Qww - 2 * sy.P + 2 * R * sx.P);
          const double css = See - Se * Se / n;
          v[DODA_ZSS] = (css > 0 ? css : 0) / (X * X);
        } else {
          v[DODA_ZSS] = MS();
        }
      }
    }
    if (ctx->total_or_rate)
      v[DODA_FRACTION] = strata && ctx->stratum_fractions ? ctx->stratum_fractions[h] : ctx->rate_value;
    else
      v[DODA_FRACTION] = 0;
  }
  if (st < 0) return host_fail(ctx);
  // The variance over strata.
  t[DODA_VAR] = 0;
  int32_t m = 0;
  bool some = false;
  auto term = [&](const double *sv, bool note) {
    double nh = cluster ? sv[DODA_NCLU] : sv[DODA_NOBS];
    if (nh == 1 && note) s->single_psu = 1;
    if (nh > 1) {
      some = true;
      double tm = mul(mul(1 - sv[DODA_FRACTION], nh / (nh - 1)), sv[DODA_ZSS]);
      if (!miss(tm) && tm < DODA_VARIANCE_THRESHOLD) tm = 0;
      t[DODA_VAR] = add(t[DODA_VAR], tm);
    }
    return nh;
  };
  if (strata) {
    m = H;
    for (int32_t h = 0; h < H; ++h) {
      const double *sv = s->stratum_stats[h].slot;
      t[DODA_NOBS] += sv[DODA_NOBS];
      t[DODA_NCLU] += sv[DODA_NCLU];
      if (term(sv, true) == 0) --m;
    }
  } else {
    m = 1;
    term(t, false);
  }
  const double u = cluster ? t[DODA_NCLU] : t[DODA_NOBS];
  t[DODA_DF] = u - m;
  if (u < 1 || !some) t[DODA_VAR] = MS();
  missing_aware_sqrt_ratio(&t[DODA_STDERR], t[DODA_VAR], 1.0);
  if (miss(t[DODA_DF]) || t[DODA_DF] <= 0)
    t[DODA_T] = MS();
  else
    t[DODA_T] = dvd(R, t[DODA_STDERR]);
  t_two_sided_p(&t[DODA_PROBT], t[DODA_T], t[DODA_DF]);
  const double a = ctx->alpha, se = t[DODA_STDERR], df = t[DODA_DF];
  t[DODA_UPPERCLMEAN] = t_confidence_limit(1 - a / 2, df, R, se);
  t[DODA_CLM] = t_confidence_limit(a / 2, df, R, se);
  t[DODA_UCLM] = t_confidence_limit(1 - a, df, R, se);
  t[DODA_LCLM] = t_confidence_limit(a, df, R, se);
  return ctx->rc;
}

int32_t copy_ratio_result(ProcContext *ctx, RatioStatement *s, int32_t index) {
  RatioPair *p = &s->pairs[index];
  memset(p, 0, sizeof *p);
  p->num_name_len = width(s, NUM_NAME);
  p->den_name_len = width(s, DEN_NAME);
  p->num_label_len = width(s, NUM_LABEL);
  p->den_label_len = width(s, DEN_LABEL);
  p->num_level_width = width(s, NUM_LEVEL);
  p->den_level_width = width(s, DEN_LEVEL);
  p->stmt_label_len = s->label_length;
  auto copy = [&](const char *from, int32_t w) -> char * {
    if (w <= 0 || !from) return nullptr;
    char *c = static_cast<char *>(group_alloc(ctx, (size_t)w));
    if (c) memcpy(c, from, (size_t)w);
    return c;
  };
  p->stmt_label = copy(s->label, s->label_length);
  p->num_name = copy(s->work_text[NUM_NAME], p->num_name_len);
  p->num_label = copy(s->work_text[NUM_LABEL], p->num_label_len);
  p->den_name = copy(s->work_text[DEN_NAME], p->den_name_len);
  p->den_label = copy(s->work_text[DEN_LABEL], p->den_label_len);
  p->num_level_text = copy(s->work_text[NUM_LEVEL], p->num_level_width);
  p->den_level_text = copy(s->work_text[DEN_LEVEL], p->den_level_width);
  p->stats = static_cast<DodaVector *>(group_alloc(ctx, sizeof(DodaVector)));
  if (p->stats) memcpy(p->stats, s->total_stats, sizeof(DodaVector));
  p->num_kind = s->current_num_kind;
  p->den_kind = s->current_den_kind;
  p->num_column = s->current_num_column;
  p->den_column = s->current_den_column;
  p->num_sep = s->num_separator;
  p->den_sep = s->den_separator;
  p->active = 1;
  p->num_var = p->den_var = -99;
  p->num_level = p->den_level = -99;
  if (ctx->nomcar && !ctx->missing_as_level) {
    auto missing_level = [&](int32_t column) {
      for (int32_t v = 0; v < ctx->categorical_count; ++v) {
        const CategoricalVar &c = ctx->categorical_vars[v];
        if (column >= c.first_column && column < c.first_column + c.level_count) {
          const ClassVarEntry &e = ctx->class_vars[c.class_index];
          return e.missing_flags && e.missing_flags[column - c.first_column];
        }
      }
      return false;
    };
    if ((p->num_kind == 2 && missing_level(p->num_column)) || (p->den_kind == 2 && missing_level(p->den_column)))
      p->active = 0;
  }
  return 0;
}

int32_t estimate_ratio(ProcContext *ctx, int32_t i) {
  RatioStatement *s = &ctx->ratio_statements[i];
  HostObject *e = ctx->summary_engine;
  const int32_t capacity = s->pair_count, nkey = ctx->key_width;
  const int32_t H = stratified(ctx) ? ctx->stratum_count : 0;
  ctx->single_unit_note = 0;
  s->num_separator = s->den_separator = ' ';
  s->single_psu_list = nullptr;
  s->single_psu_in_group = 0;
  // Widths of the work texts.
  int32_t w[6] = {0, 0, 0, 0, 0, 0};
  for (int side = 0; side < 2; ++side) {
    const int32_t count = side ? s->den_count : s->num_count;
    const int32_t *index = side ? s->den_index : s->num_index, *kinds = side ? s->den_kind : s->num_kind;
    for (int32_t j = 0; j < count; ++j) {
      if (index[j] < 0) continue;
      const bool cat = kinds[j] == 2;
      const VarDescriptor *d = cat ? ctx->categorical_vars[index[j]].descriptor : ctx->continuous_vars[index[j]].descriptor;
      int &wn = w[side ? DEN_NAME : NUM_NAME], &wl = w[side ? DEN_LABEL : NUM_LABEL], &wv = w[side ? DEN_LEVEL : NUM_LEVEL];
      if (d->name_length > wn) wn = d->name_length;
      if (d->label_length > wl) wl = d->label_length;
      if (cat) {
        const ClassVarEntry &ce = ctx->class_vars[ctx->categorical_vars[index[j]].class_index];
        if (ce.formatted_width > wv) wv = ce.formatted_width;
      }
    }
  }
  for (int role = 0; role < 6; ++role) {
    s->work_width[kWidthOf[role]] = w[role];
    s->work_text[role] = nullptr;
    if (w[role] > 0 && !(s->work_text[role] = static_cast<char *>(group_alloc(ctx, (size_t)w[role])))) return ctx->rc;
  }
  int32_t filled = 0;
  for (int32_t j = 0; j < s->num_count; ++j) {
    s->num_separator = s->num_kind[j] == 2 ? '=' : ' ';
    for (int32_t k = 0; k < s->den_count; ++k) {
      s->den_separator = s->den_kind[k] == 2 ? '=' : ' ';
      s->single_psu = 0;
      CrossingDesc *x = ctx->ratio_pair_crossings[i][j * s->den_count + k];
      if (!x || x->kind == CROSSING_KIND_RATIO_NONE) continue;
      Side num = side_of(ctx, x, x->kind / 10, x->num_index), den = side_of(ctx, x, x->kind % 10, x->den_index);
      s->current_num = num.desc;
      s->current_den = den.desc;
      fill(s, NUM_NAME, num.desc->name, num.desc->name_length);
      fill(s, NUM_LABEL, num.desc->label, num.desc->label_length);
      fill(s, DEN_NAME, den.desc->name, den.desc->name_length);
      fill(s, DEN_LABEL, den.desc->label, den.desc->label_length);
      fill(s, NUM_LEVEL, nullptr, 0);
      fill(s, DEN_LEVEL, nullptr, 0);
      memset(s->total_stats, 0, sizeof(DodaVector));
      if (s->stratum_stats) memset(s->stratum_stats, 0, sizeof(DodaVector) * (size_t)H);
      int32_t st, count = 0, end = 0;
      if (ctx->strata_count > 0 && ctx->strata_key_flags) {
        memcpy(ctx->key_flags, ctx->strata_key_flags, (size_t)nkey);
        if ((st = engine_select(e, x->crossing_id, ctx->key_flags, &count)) < 0) return host_fail(ctx);
        if (count == 0) host_issue_message(625, 712);
      }
      memset(ctx->key_flags, 0, (size_t)nkey);
      double freq = 0;
      if ((st = engine_select(e, x->crossing_id, ctx->key_flags, nullptr)) >= 0)
        st = engine_walk(e, x->crossing_id, 1, &end, nullptr, &freq);
      if (st < 0) return host_fail(ctx);
      if (end || freq == 0) {
        host_issue_message(625, 2050, (int32_t)num.desc->name_length, num.desc->name, (int32_t)den.desc->name_length,
                           den.desc->name);
        continue;
      }
      if ((st = engine_read(e, x->crossing_id, ctx->cell_buffer)) < 0) return host_fail(ctx);
      const double W = ctx->cell_weight_sum;
      double *t = s->total_stats->slot;
      t[DODA_SUMWGT] = W;
      reset_ratio_accumulators(s, H);
      // Means of the continuous sides and weights of the categorical sides
      // over the pair's sample.
      double num_mean = 0, den_mean = 0, num_w = W, den_w = W, den_total = 0;
      // The continuous sides' means about their shifts (a level's shift is 0).
      double num_dev = 0, den_dev = 0;
      if (num.kind == 1) {
        num_mean = dvd(cell_value(ctx, num.t, DODA_SUM), W);
        num_dev = dvd(cell_value(ctx, num.t, DODA_SUMDEV), W);
      }
      if (den.kind == 1) {
        den_total = cell_value(ctx, den.t, DODA_SUM);
        den_mean = dvd(den_total, W);
        den_dev = dvd(cell_value(ctx, den.t, DODA_SUMDEV), W);
      }
      if (num.kind == 2 && !level_weight(ctx, num, &num_w)) return ctx->rc;
      if (den.kind == 2 && !level_weight(ctx, den, &den_w)) return ctx->rc;
      // Xv the denominator total, Rv the ratio, dy and dx the sides' means
      // about their shifts (the level proportion for a level).
      auto one_pair = [&](int32_t nl, int32_t dl, double Xv, double Rv, double dy, double dx) -> bool {
        t[DODA_SUM] = Xv;
        t[DODA_MEAN] = Rv;
        t[DODA_LINDEV] = sub(dy, mul(Rv, dx));
        ctx->rc = int_max(ctx->rc, run_ratio_pass(ctx, s, x, num.entry, den.entry, nl, dl));
        if (ctx->rc > RC_WARNING) return false;
        s->current_num_kind = (uint8_t)num.kind;
        s->current_den_kind = (uint8_t)den.kind;
        s->current_num_column = num.kind == 1 ? num.index : ctx->categorical_vars[num.index].first_column + nl - 1;
        s->current_den_column = den.kind == 1 ? den.index : ctx->categorical_vars[den.index].first_column + dl - 1;
        if (filled >= capacity) {
          host_issue_message(625, 2006);
          ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
          return false;
        }
        copy_ratio_result(ctx, s, filled);
        RatioPair *pr = &s->pairs[filled];
        if (num.kind == 2) {
          pr->num_var = num.index;
          pr->num_level = nl - 1;
        }
        if (den.kind == 2) {
          pr->den_var = den.index;
          pr->den_level = dl - 1;
        }
        ++filled;
        reset_ratio_accumulators(s, H);
        return ctx->rc <= RC_WARNING;
      };
      bool ok = true;
      switch (x->kind) {
        case CROSSING_KIND_RATIO_CONT_CONT:
          ok = one_pair(-1, -1, den_total, dvd(num_mean, den_mean), num_dev, den_dev);
          break;
        case CROSSING_KIND_RATIO_CAT_CONT: {
          Levels nl;
          if (!collect_levels(ctx, x, num, &nl)) return ctx->rc;
          for (int32_t a = 0; a < nl.count && ok; ++a) {
            fill(s, NUM_LEVEL, nullptr, 0);
            level_text_into(ctx, s, NUM_LEVEL, num, nl.level[a]);
            ok = one_pair(nl.level[a], -1, den_total, dvd(dvd(nl.weight[a], num_w), den_mean), dvd(nl.weight[a], num_w),
                          den_dev);
          }
          break;
        }
        case CROSSING_KIND_RATIO_CONT_CAT: {
          Levels dl;
          if (!collect_levels(ctx, x, den, &dl)) return ctx->rc;
          for (int32_t b = 0; b < dl.count && ok; ++b) {
            fill(s, DEN_LEVEL, nullptr, 0);
            level_text_into(ctx, s, DEN_LEVEL, den, dl.level[b]);
            ok = one_pair(-1, dl.level[b], dl.weight[b], dvd(num_mean, dvd(dl.weight[b], den_w)), num_dev,
                          dvd(dl.weight[b], den_w));
          }
          break;
        }
        case CROSSING_KIND_RATIO_CAT_CAT: {
          Levels nl, dl;
          if (!collect_levels(ctx, x, num, &nl) || !collect_levels(ctx, x, den, &dl)) return ctx->rc;
          const bool same = num.entry == den.entry;
          for (int32_t a = 0; a < nl.count && ok; ++a) {
            fill(s, NUM_LEVEL, nullptr, 0);
            level_text_into(ctx, s, NUM_LEVEL, num, nl.level[a]);
            for (int32_t b = 0; b < dl.count && ok; ++b) {
              if (same && nl.level[a] == dl.level[b]) continue;
              fill(s, DEN_LEVEL, nullptr, 0);
              level_text_into(ctx, s, DEN_LEVEL, den, dl.level[b]);
              ok = one_pair(nl.level[a], dl.level[b], dl.weight[b],
                            dvd(dvd(nl.weight[a], num_w), dvd(dl.weight[b], den_w)), dvd(nl.weight[a], num_w),
                            dvd(dl.weight[b], den_w));
            }
          }
          break;
        }
        default: break;
      }
      if (!ok) return ctx->rc;
      if (s->single_psu) {
        const VarDescriptor *nd = num.desc, *dd = den.desc;
        if (!s->single_psu_list) {
          s->single_psu_list =
              host_format_string("%*s/%*s", 7, (int)nd->name_length, nd->name, (int)dd->name_length, dd->name);
          ctx->single_unit_note = 1;
          s->single_psu_in_group = 1;
        } else {
          s->single_psu_list = host_format_string("%k, %*s/%*s", 11, s->single_psu_list, (int)nd->name_length,
                                                  nd->name, (int)dd->name_length, dd->name);
        }
      }
    }
    s->num_separator = ' ';
  }
  s->pair_count = filled;
  return ctx->rc;
}

}  // extern "C"
