// Ratio estimation through the summary engine.  Each numerator/denominator
// variable combination has its own crossing, whose rows are those where both
// sides are present; a categorical side counts every level as a 0/1
// variable.  Per pair: X the denominator total, R = Y / X, and the stratified
// variance of the unit totals of (y - R x) / X.
#include "estimate/cell_moments.h"
#include "estimate/cell_reads.h"
#include "estimate/ratio.h"

#include <float.h>
#include <string.h>

#include <cmath>
#include <string>

#include "estimate/cell_arithmetic.h"
#include "estimate/engine_calls.h"
#include "estimate/estimate.h"
#include "estimate/variance_scales.h"
#include "frame/missing_values.h"
#include "frame/return_codes.h"
#include "numeric/tdist.h"
#include "design/design_context.h"
#include "setup/setup.h"
#include "setup/summary_decls.h"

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

// The widths of a statement's work texts (by role): the longest name,
// label and level text of its numerator and denominator variables.
void text_widths(const ProcContext *ctx, const RatioStatement *s, int32_t w[6]) {
  for (int role = 0; role < 6; ++role) w[role] = 0;
  for (int side = 0; side < 2; ++side) {
    const int32_t count = side ? s->den_count : s->num_count;
    const int32_t *index = side ? s->den_index : s->num_index, *kinds = side ? s->den_kind : s->num_kind;
    for (int32_t j = 0; j < count; ++j) {
      if (index[j] < 0) continue;
      const bool cat = kinds[j] == 2;
      const VarDescriptor *d = cat ? ctx->categorical_vars[index[j]].descriptor : ctx->continuous_vars[index[j]].descriptor;
      int32_t &wn = w[side ? DEN_NAME : NUM_NAME], &wl = w[side ? DEN_LABEL : NUM_LABEL], &wv = w[side ? DEN_LEVEL : NUM_LEVEL];
      if (d->name_length > wn) wn = d->name_length;
      if (d->label_length > wl) wl = d->label_length;
      if (cat) {
        const ClassVarEntry &ce = ctx->class_vars[ctx->categorical_vars[index[j]].class_index];
        if (ce.formatted_width > wv) wv = ce.formatted_width;
      }
    }
  }
}

// A failed call of the engine (st its status): the ERROR of the pairs'
// cells past their memory where their selections would pass it, else a host
// error.  ctx->rc.
int32_t host_fail(ProcContext *ctx, int32_t st) {
  if (st == HOSTST_CELLS_PAST_LIMIT) return report_ratio_cells_past_limit(ctx);
  return ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
}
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

// A continuous side's mean over the pair sample of weight total W, in the
// cell just read: its total over W; but where that total lies within 2^53
// of the smallest normal number (its rows' products w v lost their digits
// there) the side's shift plus its mean about it, which no such product
// forms.
double side_mean(ProcContext *ctx, const Side &s, double W) {
  const double total = cell_value(ctx, s.t, DODA_SUM);
  if (!(std::fabs(total) < 0x1p-969)) return dvd(total, W);
  const double K = cell_value(ctx, s.t, DODA_SHIFT), d = cell_value(ctx, s.t, DODA_CELL_DEV),
               lo = cell_value(ctx, s.t, DODA_CELL_DEV_LO);
  if (miss(K) || miss(d) || miss(lo) || miss(W) || !(W > 0)) return dvd(total, W);
  // (A total of 0 from values of ordinary size is their mean's.)
  if (total == 0 && !(K != 0 && std::ilogb(std::fabs(K)) + std::ilogb(W) < -969)) return dvd(total, W);
  return mean_from_shift(K, d, lo);
}

// The quotient of two sides' means K + D (D to twice the precision, D[0] and
// D[1]) to twice the precision, times 2^-kr (the ratio as the pass holds
// it); missing where a part is no number or the denominator's mean is 0.
TwiceDouble side_ratio(double Ky, const double *Dy, double Kx, const double *Dx, int32_t kr) {
  for (double v : {Ky, Dy[0], Dy[1], Kx, Dx[0], Dx[1]})
    if (miss(v)) return TwiceDouble{MS(), 0};
  const TwiceDouble my = twice_add(two_sum(Ky, Dy[0]), TwiceDouble{Dy[1], 0}),
                    mx = twice_add(two_sum(Kx, Dx[0]), TwiceDouble{Dx[1], 0});
  if (!(mx.hi != 0) || !std::isfinite(my.hi) || !std::isfinite(mx.hi)) return TwiceDouble{MS(), 0};
  if (my.hi == 0) return TwiceDouble{0, 0};
  // (Formed between the means taken near 1, so that a quotient past the
  // range of numbers is formed where it is held.)
  const int ey = std::ilogb(my.hi), ex = std::ilogb(mx.hi), e = ey - ex - kr;
  const TwiceDouble r = twice_quotient(twice_ldexp(my, -ey), twice_ldexp(mx, -ex));
  return twice_ldexp(r, e);
}

// With clusters a unit's value needs only its mean about the shift: its
// moments, the co-moments read as they are (they bound the rounding of the
// mean only, and an overflow of theirs marks nothing).
CellMoments unit_mean_moments(ProcContext *ctx, const DodaSlotTable *t) {
  auto v = [&](int32_t k) { return read_cell_statistic(ctx, t, k); };
  return CellMoments{v(DODA_NOBS),         v(DODA_SHIFT),       v(DODA_CELL_DEV), v(DODA_CELL_DEV_LO),
                     v(DODA_SUMWGT),       cell_value(ctx, t, DODA_CM_RR), cell_value(ctx, t, DODA_CM_RW),
                     cell_value(ctx, t, DODA_CM_WW), 0, 0};
}
bool unit_mean_usable(const CellMoments &m) {
  for (double x : {m.n, m.shift, m.dev, m.dev_lo, m.sum_w})
    if (miss(x)) return false;
  return true;
}
// The range of a continuous side's values in the cell just read (0 when it
// is no number): it bounds their rows' sum of |w (v - mean)| / sum w.
double value_range(ProcContext *ctx, const DodaSlotTable *t) {
  const double lo = cell_value(ctx, t, DODA_MIN), hi = cell_value(ctx, t, DODA_MAX), r = hi - lo;
  return miss(lo) || miss(hi) || !(r <= DBL_MAX) ? 0 : r;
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
    host_fail(ctx, st);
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
    host_fail(ctx, st);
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
    v->slot[DODA_ZSS_NOISE] = 0;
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
  // R and X; the sides' means about their shifts are in the statement
  // (side_dev).  X, and the units' weights with it, are held times 2^rb
  // (weight_total_scale of the pair's weight total): the units' sums of
  // w h stay numbers however small both the weights and the values are.
  // A ratio outside the range of numbers is taken times 2^-kr (hold_ratio),
  // and the numerator's values with it.
  int32_t kr = 0;
  const double R = held_ratio(t, &kr), X = t[DODA_SUM];
  const int32_t rb = weight_total_scale(t[DODA_SUMWGT]);
  // The units' values, of about R's magnitude, are held times 2^kz when
  // they are so small that their squares would underflow (their variance
  // then times 2^2kz until its standard error is formed).  Without clusters
  // they come from the engine's sums of squares of the rows, taken at the
  // powers of 2 of the sides' values and of the weights (0 but for small
  // ones; a level side's values are 0 or 1).
  const int32_t kz = !miss(R) && R != 0 ? variance_scale(std::ilogb(std::fabs(R))) : 0;
  t[DODA_VAR_SCALE] = kz;
  t[DODA_OVERFLOW] = 0;
  // With two continuous sides (Taylor linearization), a ratio within the
  // range of numbers: the pair's residual e = y - R0 x takes the numerator's
  // place, and delta = R - R0, the quotient of its mean over the
  // denominator's (to twice the precision), R's: the units' values
  // w (y - R x) = w (e - delta x) are the same, and nearly proportional sides
  // (y = x (1 + 1e-8 k)) keep the digits of y - R x, which the sides' sums
  // of squares taken apart lose to it.
  const bool residual = kind == CROSSING_KIND_RATIO_CONT_CONT && x->residual_slots && s->residual_on && kr == 0;
  Side eside = num;
  if (residual) eside.t = x->residual_slots;
  const TwiceDouble delta = residual ? TwiceDouble{s->residual_delta[0], s->residual_delta[1]} : TwiceDouble{R, 0};
  // The ratio the units' residuals are about: R, or delta.
  const double Rr = delta.hi;
  uint8_t *unit_flags = static_cast<uint8_t *>(group_alloc(ctx, (size_t)nkey));
  if (!unit_flags) return ctx->rc;
  if (cluster)
    memcpy(unit_flags, ctx->cluster_key_flags, (size_t)nkey);
  else if (strata)
    memcpy(unit_flags, ctx->strata_key_flags, (size_t)nkey);
  memcpy(ctx->key_flags, unit_flags, (size_t)nkey);
  int32_t end = 0, st = engine_select(e, id, ctx->key_flags, nullptr);
  if (st < 0) return host_fail(ctx, st);
  double freq = 0;
  bool underflow = false;  // rows whose squares underflowed (without clusters)
  bool overflow = false;   // sums of squares past the largest number (without clusters)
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
      // Per side, over the unit's rows, with r = w (v - vbar) about the
      // unit's own mean vbar of the side's values v (a level's 0/1): the
      // weight W, the unit's mean less the pair sample's (the mean the
      // linearization is about) E, sum r^2 and sum r w; and sum r_y r_x.  The
      // residual of a row, w (y - R x) less w (ybar - R xbar) of the sample,
      // is a + h w with a = r_y - R r_x (whose sum is 0) and h = E_y - R E_x:
      // its unit sum is W h, its sum of squared deviations
      // sum a^2 + 2 h sum a w + h^2 sum (w - wbar)^2.  A continuous side's
      // terms come from the engine's moments about the unit's mean and its
      // mean to twice the precision, so that no term carries the size of
      // the values or of their distance from the shift.
      // With each the magnitude of the terms it is formed from (mag: of E
      // and of the error of the unit's mean; rr_mag, rw_mag), whose rounding
      // the unit's value and sums of squares carry.  The sums of squares are
      // those of the engine, at the powers of 2 of the side's values (a) and
      // of the weights (b): rr times 2^(2a + 2b), rw times 2^(a + 2b), the
      // product of the sides' r times 2^(ay + ax + 2b), cww times 2^2b.
      struct Part {
        double E = 0, rr = 0, rw = 0;
        double mag = 0, rr_mag = 0, rw_mag = 0;
        double E_lo = 0, spread = 0;  // the rest of E (a continuous side); the bound of its mean's error
        int32_t a = 0;
      } py, px;
      double cross = 0, cross_mag = 0, cww = MS();
      bool usable = true;
      const int32_t b = cell_weights_scale(ctx);
      const double Wc = ctx->cell_weight_sum,
                   Qc = rows_weighted(ctx) ? cell_weight_squares_at_scale(ctx) : ctx->cell_weight_sum;
      CellMoments my{}, mx{};
      auto continuous = [&](const Side &side, const double *D, Part *out, CellMoments *m) {
        *m = cluster ? unit_mean_moments(ctx, side.t) : cell_moments(ctx, side.t);
        if (cluster ? !unit_mean_usable(*m) : !cell_moments_usable(*m)) {
          usable = false;
          // (Co-moments past the largest number: the variance is missing,
          // and named.)
          if (!cluster)
            for (double x : {m->crr, m->crw, m->cww})
              if (is_special_value(x) && !is_missing_value(x)) overflow = true;
          return;
        }
        const TwiceDouble E = twice_subtract(TwiceDouble{m->dev, m->dev_lo}, TwiceDouble{D[0], D[1]});
        out->E = E.hi;
        out->E_lo = E.lo;
        out->rr = m->crr;
        out->rw = m->crw;
        out->a = m->a;
        cww = m->cww;
        // The unit's mean is exact to a share of its rows' sum of |r| / W,
        // at most the root of n sum r^2 (and the range of the values, where
        // that sum of squares overflowed).
        const double spread = m->n > 0 && m->crr > 0 && Wc > 0 && !miss(m->crr)
                                  ? at_scale(std::sqrt(m->n) * std::sqrt(m->crr) / at_scale(Wc, m->b), -m->a)
                                  : m->n > 0 && !is_missing_value(m->crr) && miss(m->crr) ? value_range(ctx, side.t)
                                                                                          : 0;
        out->mag = std::fabs(out->E) + spread;
        out->spread = spread;
        out->rr_mag = std::fabs(m->crr);
        out->rw_mag = std::fabs(m->crw);
      };
      if (num.kind == 1) {
        if (residual)
          continuous(eside, &s->residual_dev[1], &py, &my);
        else
          continuous(num, &s->side_dev[0], &py, &my);
      }
      if (den.kind == 1) continuous(den, &s->side_dev[2], &px, &mx);
      // A level side of level weight w and squared weights q in the unit:
      // p = w / W, r = w (l - p), sum r^2 = q (1 - 2 p) + p^2 Q, sum r w = q - p Q.
      auto level = [&](double w, double q, double pT, Part *out) {
        if (miss(w) || miss(q) || miss(Wc) || miss(Qc) || !(Wc > 0) || miss(pT)) {
          usable = false;
          return 0.0;
        }
        const double pc = w / Wc;
        out->E = pc - pT;
        out->rr = q * (1 - 2 * pc) + pc * pc * Qc;
        out->rw = q - pc * Qc;
        out->mag = std::fabs(pc) + std::fabs(pT);
        out->rr_mag = std::fabs(q * (1 - 2 * pc)) + std::fabs(pc * pc * Qc);
        out->rw_mag = std::fabs(q) + std::fabs(pc * Qc);
        return pc;
      };
      if (kind == CROSSING_KIND_RATIO_CONT_CONT)
        cross = residual ? x->residual_cross_at_scale : x->cross_comoment_at_scale, cross_mag = std::fabs(cross);
      auto sq = [&]() { return rows_weighted(ctx) ? cell_weight_squares_at_scale(ctx) : ctx->cell_weight_sum; };
      if (kind == CROSSING_KIND_RATIO_CAT_CONT || kind == CROSSING_KIND_RATIO_CONT_CAT) {
        const bool num_level_side = kind == CROSSING_KIND_RATIO_CAT_CONT;
        const Side &lv = num_level_side ? num : den;
        const Side &cv = num_level_side ? den : num;
        const CellMoments &mc = num_level_side ? mx : my;
        const Part &pcv = num_level_side ? px : py;
        const int32_t lvl = num_level_side ? num_level : den_level;
        int32_t found = level_cell(ctx, x, unit_flags, &lv, lvl, nullptr, 0);
        if (found < 0) return host_fail(ctx, found);
        double w = 0, q = 0, wr = 0;
        if (found) {
          double N = cell_value(ctx, lv.t, DODA_NOBS), M = cell_value(ctx, lv.t, DODA_NMISS);
          if (miss(N) || miss(M)) return data_error(ctx, 340);
          if (!(N == 0 && miss(ctx->cell_weight_sum))) {
            if (!level_weight(ctx, lv, &w)) return ctx->rc;
          }
          // (With clusters the units' sums alone form the variance.)
          if (!cluster && !miss(ctx->cell_weight_sum)) {
            q = sq();
            // sum over the level's rows of w r of the continuous side: its
            // co-moment there, plus its mean there less the unit's times q.
            const CellMoments m = cell_moments(ctx, cv.t);
            if (!cell_moments_usable(m))
              usable = false;
            else if (m.n > 0)
              wr = m.crw + at_scale(twice_difference(m.dev, m.dev_lo, mc.dev, mc.dev_lo), m.a) * q;
          }
        }
        const double pc = level(w, q, num_level_side ? s->side_dev[0] : s->side_dev[2], num_level_side ? &py : &px);
        // sum r_l r_v = sum over the level of w r_v - p sum r_v w.
        cross = wr - pc * pcv.rw;
        cross_mag = std::fabs(wr) + std::fabs(pc * pcv.rw);
      } else if (kind == CROSSING_KIND_RATIO_CAT_CAT) {
        double wy = 0, qy = 0, wx = 0, qx = 0, qyx = 0;
        int32_t found = level_cell(ctx, x, unit_flags, &num, num_level, nullptr, 0);
        if (found < 0) return host_fail(ctx, found);
        if (found) {
          if (!level_weight(ctx, num, &wy)) return ctx->rc;
          qy = sq();
        }
        found = level_cell(ctx, x, unit_flags, &den, den_level, nullptr, 0);
        if (found < 0) return host_fail(ctx, found);
        if (found) {
          double N = cell_value(ctx, den.t, DODA_NOBS), M = cell_value(ctx, den.t, DODA_NMISS);
          if (miss(N) || miss(M)) return data_error(ctx, 340);
          if (!(N == 0 && miss(ctx->cell_weight_sum))) {
            if (!level_weight(ctx, den, &wx)) return ctx->rc;
            qx = sq();
          }
        }
        if (!same_var) {
          found = level_cell(ctx, x, unit_flags, &num, num_level, &den, den_level);
          if (found < 0) return host_fail(ctx, found);
          if (found) qyx = sq();
        }
        const double p1 = level(wy, qy, s->side_dev[0], &py), p2 = level(wx, qx, s->side_dev[2], &px);
        // sum w^2 (l1 - p1)(l2 - p2).
        cross = qyx - p2 * qy - p1 * qx + p1 * p2 * Qc;
        cross_mag = std::fabs(qyx) + std::fabs(p2 * qy) + std::fabs(p1 * qx) + std::fabs(p1 * p2 * Qc);
      }
      if (kind != CROSSING_KIND_RATIO_CONT_CONT) {
        memcpy(ctx->key_flags, unit_flags, (size_t)nkey);
        if ((st = engine_select(e, id, ctx->key_flags, nullptr)) < 0) break;
        if ((st = engine_find(e, id, ctx->cell_key, nkey, nullptr)) < 0) break;
      }
      // Without a continuous side: the weights' sum of squared deviations.
      if (num.kind != 1 && den.kind != 1) {
        const double Wb = at_scale(Wc, b);
        cww = miss(Qc) || miss(Wc) || !(n > 0) ? MS() : Qc - Wb * Wb / n;
      }
      // The numerator's values times 2^-kr: its terms of the units' values,
      // and its sums of squares at the power 2^kr more (the same numbers).
      if (kr != 0) {
        py.E = std::ldexp(py.E, -kr);
        py.E_lo = std::ldexp(py.E_lo, -kr);
        py.mag = std::ldexp(py.mag, -kr);
        py.spread = std::ldexp(py.spread, -kr);
        py.a += kr;
      }
      double h = py.E - Rr * px.E;
      // With clusters and two continuous sides, h = E_y - R E_x to twice the
      // precision, R the quotient of the sides' means to twice the precision:
      // sides nearly proportional (y = x (1 + 1e-8 k)) leave h a small
      // difference of E_y and R E_x, which keeps its digits so.  It is then
      // exact to the error of the unit's means (their spread), not to that of
      // E_y and R E_x.
      bool h_exact = false;
      if (cluster && kind == CROSSING_KIND_RATIO_CONT_CONT && usable) {
        const TwiceDouble Rd = residual ? delta : side_ratio(my.shift, &s->side_dev[0], mx.shift, &s->side_dev[2], kr);
        if (!miss(Rd.hi) && !miss(Rd.lo)) {
          const TwiceDouble hd =
              twice_subtract(TwiceDouble{py.E, py.E_lo}, twice_product(Rd, TwiceDouble{px.E, px.E_lo}));
          if (std::isfinite(hd.hi) && std::isfinite(hd.lo)) h = hd.hi + hd.lo, h_exact = true;
        }
      }
      usable = usable && !miss(X) && X != 0 && !miss(R) && !miss(Rr) && (cluster || (!miss(cross) && !miss(cww))) &&
               !miss(Wc) && !miss(h);
      // The unit's sum of the residuals.
      const double Wr = at_scale(Wc, rb);
      const double z0 = usable ? Wr * h / X : MS();
      if (cluster) {
        if (usable) {
          const double mag =
              h_exact ? std::fabs(h) + py.spread + std::fabs(Rr) * px.spread : py.mag + std::fabs(Rr) * px.mag;
          v[DODA_ZSS_NOISE] += unit_noise(at_scale(Wr * mag / std::fabs(X), kz));
        }
        const double z = at_scale(z0, kz);
        const double k = v[DODA_NCLU];
        if (k == 1) {
          v[DODA_ZSS] = 0;
          v[DODA_ZMEAN] = z;
        } else {
          const double d = sub(z, v[DODA_ZMEAN]);
          v[DODA_ZSS] = add(v[DODA_ZSS], mul(1 - 1 / k, mul(d, d)));
          v[DODA_ZMEAN] = add(mul(v[DODA_ZMEAN], 1 - 1 / k), dvd(z, k));
        }
      } else if (usable) {
        // At the numerator's scales: R and h times 2^(ay - ax) and 2^ay,
        // the residuals' sum of squares at 2^(2ay + 2b), over X times
        // 2^(ax + b), then at 2^2kz.
        const double Rs = at_scale(Rr, py.a - px.a), hs = at_scale(h, py.a), Xs = at_scale(X, px.a + b - rb);
        const int32_t to_mean = 2 * (kz - (py.a - px.a));
        const double aa = py.rr + Rs * (Rs * px.rr - 2 * cross), aw = py.rw - Rs * px.rw;
        const double css = aa + hs * (2 * aw + hs * cww);
        v[DODA_ZSS] = over_square_at_scale(css > 0 ? css : 0, Xs, to_mean);
        const double terms = py.rr_mag + Rs * Rs * px.rr_mag + 2 * std::fabs(Rs) * cross_mag +
                             2 * std::fabs(hs) * (py.rw_mag + std::fabs(Rs) * px.rw_mag) + hs * hs * std::fabs(cww);
        v[DODA_ZSS_NOISE] = terms_noise(over_square_at_scale(terms, Xs, to_mean));
        // Rows whose squares of w y or w x lie below the normal numbers even
        // at the engine's scales left the co-moments without their digits.
        const int32_t ay = residual ? cell_value_scale(ctx, num.t) : py.a;  // (the numerator's own)
        if (n >= 1 && (std::ilogb(std::fabs(R * X) / n) + ay + b - rb < -480 ||
                       std::ilogb(std::fabs(X) / n) + px.a + b - rb < -480))
          underflow = true;
      } else {
        v[DODA_ZSS] = MS();
      }
    }
    if (ctx->total_or_rate)
      v[DODA_FRACTION] = strata && ctx->stratum_fractions ? ctx->stratum_fractions[h] : ctx->rate_value;
    else
      v[DODA_FRACTION] = 0;
  }
  if (st < 0) return host_fail(ctx, st);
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
      // The floor's share of the units' uncorrected sum of squares (without
      // clusters ZSS is formed about the units' own mean: no floor but 0),
      // and the rounding of the data that formed it.
      const double zm = miss(sv[DODA_ZMEAN]) ? 0 : sv[DODA_ZMEAN];
      if (!miss(tm) && (tm < 0 || floor_variance(sv[DODA_ZSS], sv[DODA_ZSS] + nh * zm * zm) == 0 ||
                        sv[DODA_ZSS] <= sv[DODA_ZSS_NOISE]))
        tm = 0;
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
  // A variance past the largest number, or formed from sums that were.
  if (overflow || (is_special_value(t[DODA_VAR]) && !is_missing_value(t[DODA_VAR]))) {
    t[DODA_VAR] = MS();
    t[DODA_OVERFLOW] = DODA_OVERFLOW_VAR;
  }
  if (underflow) {
    t[DODA_VAR] = MS();
    t[DODA_OVERFLOW] = DODA_UNDERFLOW_VAR;
  }
  missing_aware_sqrt_ratio(&t[DODA_STDERR], t[DODA_VAR], 1.0);
  if (kz != 0 && !miss(t[DODA_STDERR])) t[DODA_STDERR] = std::ldexp(t[DODA_STDERR], -kz);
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
  // The variance as it is, now that its standard error is formed.
  take_back_held_ratio(t);
  unscale_variances(T);
  return ctx->rc;
}

double held_quotient(double a, double b, int32_t *k, double *shown) {
  double q;
  missing_aware_divide(&q, a, b);
  *k = 0;
  *shown = q;
  const double m = std::fabs(q);
  if (miss(a) || miss(b) || a == 0 || b == 0 || (m >= DBL_MIN && m <= DBL_MAX)) return q;
  // Both at [1, 2): their quotient a number near 1, exact where a is b
  // times it.
  const int32_t ea = std::ilogb(a), eb = std::ilogb(b);
  const double as = std::ldexp(a, -ea), bs = std::ldexp(b, -eb), r = as / bs;
  *k = ea - eb;
  const double R = std::ldexp(r, *k);
  const bool exact = std::fma(r, bs, -as) == 0 && std::ldexp(R, -*k) == r;
  *shown = std::fabs(R) <= DBL_MAX && exact ? R : MS();
  return r;
}

void hold_ratio(double *s, double a, double b) {
  int32_t k = 0;
  s[DODA_HELD_RATIO] = held_quotient(a, b, &k, &s[DODA_MEAN]);
  s[DODA_HELD_RATIO_SCALE] = k;
  if (k == 0) s[DODA_HELD_RATIO] = 0;
}

double held_ratio(const double *s, int32_t *k) {
  *k = scale_slot(s[DODA_HELD_RATIO_SCALE]);
  return *k == 0 ? s[DODA_MEAN] : s[DODA_HELD_RATIO];
}

void take_back_held_ratio(double *s) {
  const int32_t k = scale_slot(s[DODA_HELD_RATIO_SCALE]);
  if (k == 0) return;
  int32_t bits = miss(s[DODA_OVERFLOW]) ? 0 : (int32_t)s[DODA_OVERFLOW];
  // The ratio itself, as hold_ratio showed it.
  const bool ratio_lost = miss(s[DODA_MEAN]);
  if (ratio_lost) bits |= k > 0 ? DODA_OVERFLOW_MEAN : DODA_UNDERFLOW_MEAN;
  // A number times 2^k: missing, and its side named, where that lies
  // outside the range (a number below the normal ones has lost digits).
  auto back = [&](double x, int32_t over, int32_t under) {
    if (miss(x)) return x;
    const double y = std::ldexp(x, k), m = std::fabs(y);
    if (m <= DBL_MAX && (m >= DBL_MIN || x == 0)) return y;
    bits |= m > DBL_MAX ? over : under;
    return MS();
  };
  const bool se_shown = !miss(s[DODA_STDERR]);
  s[DODA_STDERR] = back(s[DODA_STDERR], DODA_OVERFLOW_VAR, DODA_UNDERFLOW_VAR);
  const bool se_lost = se_shown && miss(s[DODA_STDERR]);
  // The limits are missing with the ratio or the standard error, named
  // through them; alone, by a bit of their own.
  const int32_t lo = ratio_lost || se_lost ? 0 : DODA_UNDERFLOW_RATIO_LIMITS,
                hi = ratio_lost || se_lost ? 0 : DODA_OVERFLOW_RATIO_LIMITS;
  for (int32_t c : {DODA_UPPERCLMEAN, DODA_CLM, DODA_UCLM, DODA_LCLM})
    s[c] = ratio_lost || se_lost ? MS() : back(s[c], hi, lo);
  // The variance: missing with its standard error, else taken back by
  // unscale_variances.
  if (se_lost)
    s[DODA_VAR] = MS(), s[DODA_VAR_SCALE] = 0;
  else
    s[DODA_VAR_SCALE] = scale_slot(s[DODA_VAR_SCALE]) - k;
  s[DODA_OVERFLOW] = bits;
}

void report_ratio_range(ProcContext *ctx, const RatioPair *p, double bits, int32_t domain) {
  const int32_t b = (int32_t)shown_range_bits(ctx, bits);
  // The ratio, its variance (with its standard error and limits, or alone)
  // and its limits alone, in that order.
  std::string texts[2];
  auto named = [&](std::string &t, int32_t mean, int32_t var, int32_t value, int32_t limits) {
    auto item = [&](const char *what) { t += (t.empty() ? "" : "; ") + std::string(what); };
    if (b & mean) item("the ratio");
    if (b & var)
      item("the variance of the ratio (its standard error and limits)");
    else if (b & value)
      item("the variance of the ratio");
    if ((b & limits) && !(b & (mean | var))) item("the limits of the ratio");
    return t.empty() ? nullptr : t.c_str();
  };
  const char *under =
      named(texts[0], DODA_UNDERFLOW_MEAN, DODA_UNDERFLOW_VAR, DODA_UNDERFLOW_VAR_VALUE, DODA_UNDERFLOW_RATIO_LIMITS);
  const char *over =
      named(texts[1], DODA_OVERFLOW_MEAN, DODA_OVERFLOW_VAR, DODA_OVERFLOW_VAR_VALUE, DODA_OVERFLOW_RATIO_LIMITS);
  if (!under && !over) return;
  auto trimmed = [](const char *t, int32_t n) {
    while (n > 0 && t[n - 1] == ' ') --n;
    return n;
  };
  const int32_t nn = p->num_name ? trimmed(p->num_name, p->num_name_len) : 0;
  const int32_t dn = p->den_name ? trimmed(p->den_name, p->den_name_len) : 0;
  HostStringHandle name = host_format_string("%*s / %*s", 9, nn, p->num_name ? p->num_name : "", dn,
                                             p->den_name ? p->den_name : "");
  const char *chars = nullptr;
  int32_t length = 0;
  if (name) host_string_chars(nullptr, name, &chars, &length);
  // Past the largest number (3090, 3093), then below the normal numbers
  // (3160, 3163).
  const struct {
    const char *what;
    int32_t whole, levels;
  } kinds[] = {{over, 3090, 3093}, {under, 3160, 3163}};
  for (const auto &k : kinds) {
    if (!k.what) continue;
    HostStringHandle list = host_make_string(k.what, (int64_t)strlen(k.what));
    if (domain < 0)
      host_issue_message(625, k.whole, length, chars ? chars : "", list);
    else
      host_issue_message(625, k.levels, length, chars ? chars : "", list, ctx->domain_label_lengths[domain],
                         ctx->domain_labels[domain]);
  }
  ctx->rc = int_max(ctx->rc, RC_WARNING);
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

int64_t ratio_result_bytes(const ProcContext *ctx, const RatioStatement *s) {
  // (The group's pool takes blocks of 16 bytes.)
  auto block = [](int64_t n) { return (n + 15) / 16 * 16; };
  int32_t w[6];
  text_widths(ctx, s, w);
  int64_t b = block((int64_t)sizeof(RatioPair)) + block((int64_t)sizeof(DodaVector)) + block(s->label_length);
  for (int role = 0; role < 6; ++role) b += block(w[role]);
  return b;
}

int ratio_results_fit(ProcContext *ctx, int64_t results, int64_t bytes) {
  const int64_t room = ratio_pairs_room(ctx);
  if (bytes <= room) {
    ctx->ratio_results_bytes += bytes;
    // The pairs' cells (their selections, still to be made) within the rest.
    return set_ratio_cells_limit(ctx) <= RC_WARNING;
  }
  host_issue_message(625, 2009, (long long)results, (long long)bytes, (long long)(room > 0 ? room : 0),
                     (long long)ratio_pairs_memory());
  ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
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
  int32_t w[6];
  text_widths(ctx, s, w);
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
      // Nothing reads the pair's cells once it is estimated: their memory
      // goes back at once, however the pair ends.
      struct Release {
        HostObject *e;
        int32_t crossing;
        ~Release() {
          MethodArg a = int_arg(crossing);
          invoke_method(e, 0, summary_release_cells, 1, &a);
        }
      } release{e, x->crossing_id};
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
        if ((st = engine_select(e, x->crossing_id, ctx->key_flags, &count)) < 0) return host_fail(ctx, st);
        if (count == 0) host_issue_message(625, 712);
      }
      memset(ctx->key_flags, 0, (size_t)nkey);
      double freq = 0;
      if ((st = engine_select(e, x->crossing_id, ctx->key_flags, nullptr)) >= 0)
        st = engine_walk(e, x->crossing_id, 1, &end, nullptr, &freq);
      if (st < 0) return host_fail(ctx, st);
      if (end || freq == 0) {
        host_issue_message(625, 2050, (int32_t)num.desc->name_length, num.desc->name, (int32_t)den.desc->name_length,
                           den.desc->name);
        continue;
      }
      if ((st = engine_read(e, x->crossing_id, ctx->cell_buffer)) < 0) return host_fail(ctx, st);
      const double W = ctx->cell_weight_sum;
      double *t = s->total_stats->slot;
      t[DODA_SUMWGT] = W;
      reset_ratio_accumulators(s, H);
      // Means of the continuous sides and weights of the categorical sides
      // over the pair's sample.
      double num_mean = 0, den_mean = 0, num_w = W, den_w = W, den_total = 0;
      // The continuous sides' means about their shifts, to twice the precision.
      double num_dev[2] = {0, 0}, den_dev[2] = {0, 0};
      // The pass holds the denominator totals times 2^rb (run_ratio_pass).
      const int32_t rb = weight_total_scale(W);
      if (num.kind == 1) {
        num_mean = side_mean(ctx, num, W);
        num_dev[0] = cell_value(ctx, num.t, DODA_CELL_DEV);
        num_dev[1] = cell_value(ctx, num.t, DODA_CELL_DEV_LO);
      }
      // The residual of a continuous pair over its sample: taken where it
      // is the numerator's over the same rows (R0 a number) and R0 lies
      // within 1/16 of R (|delta| <= |R| / 16: sides nearly proportional,
      // whose residuals it keeps; where a row far from the others gave R0,
      // the sides' own sums lose less than the residual's would).
      s->residual_on = 0;
      if (x->kind == CROSSING_KIND_RATIO_CONT_CONT && x->residual_slots) {
        const DodaSlotTable *r = x->residual_slots;
        const double ratio = cell_value(ctx, r, DODA_RESIDUAL_RATIO), ne = cell_value(ctx, r, DODA_NOBS);
        s->residual_dev[0] = cell_value(ctx, r, DODA_SHIFT);
        s->residual_dev[1] = cell_value(ctx, r, DODA_CELL_DEV);
        s->residual_dev[2] = cell_value(ctx, r, DODA_CELL_DEV_LO);
        const double ky = cell_value(ctx, num.t, DODA_SHIFT), kx = cell_value(ctx, den.t, DODA_SHIFT);
        const double dy[2] = {cell_value(ctx, num.t, DODA_CELL_DEV), cell_value(ctx, num.t, DODA_CELL_DEV_LO)},
                     dx[2] = {cell_value(ctx, den.t, DODA_CELL_DEV), cell_value(ctx, den.t, DODA_CELL_DEV_LO)};
        const TwiceDouble R = side_ratio(ky, dy, kx, dx, 0),
                          delta = side_ratio(s->residual_dev[0], &s->residual_dev[1], kx, dx, 0);
        s->residual_delta[0] = delta.hi;
        s->residual_delta[1] = delta.lo;
        s->residual_on = !miss(ratio) && !miss(ne) && ne == cell_value(ctx, num.t, DODA_NOBS) && !miss(R.hi) &&
                         !miss(delta.hi) && !miss(delta.lo) && std::fabs(delta.hi) <= std::fabs(R.hi) / 16;
      }
      if (den.kind == 1) {
        den_total = cell_value(ctx, den.t, DODA_SUM);
        den_mean = side_mean(ctx, den, W);
        den_total = den_mean == dvd(den_total, W) || miss(den_mean) ? at_scale(den_total, rb)
                                                                     : at_scale(W, rb) * den_mean;
        den_dev[0] = cell_value(ctx, den.t, DODA_CELL_DEV);
        den_dev[1] = cell_value(ctx, den.t, DODA_CELL_DEV_LO);
      }
      if (num.kind == 2 && !level_weight(ctx, num, &num_w)) return ctx->rc;
      if (den.kind == 2 && !level_weight(ctx, den, &den_w)) return ctx->rc;
      // Xv the denominator total (times 2^rb), the ratio a / b, dy and dx the
      // sides' means about their shifts to twice the precision (the level
      // proportion for a level).
      auto one_pair = [&](int32_t nl, int32_t dl, double Xv, double a, double b, const double *dy,
                          const double *dx) -> bool {
        t[DODA_SUM] = Xv;
        hold_ratio(t, a, b);
        for (int i = 0; i < 2; ++i) {
          s->side_dev[i] = dy[i];
          s->side_dev[2 + i] = dx[i];
        }
        ctx->rc = int_max(ctx->rc, run_ratio_pass(ctx, s, x, num.entry, den.entry, nl, dl));
        if (ctx->rc > RC_WARNING) return false;
        t[DODA_SUM] = at_scale(Xv, -rb);  // the denominator total as it is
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
        // (The in-memory pass estimates the pairs again with post-strata, and
        // says what of its own lies outside the range of numbers.)
        if (ctx->var_method == VARMETHOD_TAYLOR && !ctx->poststrata_opts && !ctx->ratio_in_memory)
          report_ratio_range(ctx, pr, s->total_stats->slot[DODA_OVERFLOW], -1);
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
          ok = one_pair(-1, -1, den_total, num_mean, den_mean, num_dev, den_dev);
          break;
        case CROSSING_KIND_RATIO_CAT_CONT: {
          Levels nl;
          if (!collect_levels(ctx, x, num, &nl)) return ctx->rc;
          for (int32_t a = 0; a < nl.count && ok; ++a) {
            fill(s, NUM_LEVEL, nullptr, 0);
            level_text_into(ctx, s, NUM_LEVEL, num, nl.level[a]);
            const double py[2] = {dvd(nl.weight[a], num_w), 0};
            ok = one_pair(nl.level[a], -1, den_total, py[0], den_mean, py, den_dev);
          }
          break;
        }
        case CROSSING_KIND_RATIO_CONT_CAT: {
          Levels dl;
          if (!collect_levels(ctx, x, den, &dl)) return ctx->rc;
          for (int32_t b = 0; b < dl.count && ok; ++b) {
            fill(s, DEN_LEVEL, nullptr, 0);
            level_text_into(ctx, s, DEN_LEVEL, den, dl.level[b]);
            const double px[2] = {dvd(dl.weight[b], den_w), 0};
            ok = one_pair(-1, dl.level[b], at_scale(dl.weight[b], rb), num_mean, px[0], num_dev, px);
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
              const double py[2] = {dvd(nl.weight[a], num_w), 0}, px[2] = {dvd(dl.weight[b], den_w), 0};
              ok = one_pair(nl.level[a], dl.level[b], at_scale(dl.weight[b], rb), py[0], px[0], py, px);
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

void warn_ratio_pair_levels(ProcContext *ctx, const RatioPair *p, int32_t number, int32_t d) {
  const std::string name = ratio_pair_label(p);
  host_issue_message(625, number, (int32_t)name.size(), name.data(), ctx->domain_label_lengths[d],
                     ctx->domain_labels[d]);
  ctx->rc = int_max(ctx->rc, RC_WARNING);
}

std::string ratio_pair_label(const RatioPair *p) {
  auto side = [](const char *name, int32_t name_len, bool level, const char *text, int32_t text_len) {
    auto trimmed = [](const char *t, int32_t n) {
      while (n > 0 && t[n - 1] == ' ') --n;
      while (n > 0 && *t == ' ') ++t, --n;
      return std::string(t, (size_t)(n > 0 ? n : 0));
    };
    std::string s = name ? trimmed(name, name_len) : std::string();
    if (level && text) s += "=" + trimmed(text, text_len);
    return s;
  };
  return side(p->num_name, p->num_name_len, p->num_kind == 2, p->num_level_text, p->num_level_width) + " / " +
         side(p->den_name, p->den_name_len, p->den_kind == 2, p->den_level_text, p->den_level_width);
}
