// The end of a level's pass after its visits: the design-effect bases of
// the continuous and level columns, and the final statistics of every
// column from its stratum vectors.
#include <string.h>

#include <algorithm>
#include <vector>

#include "estimate/domain_pass.h"
#include "estimate/engine_calls.h"
#include "setup/setup.h"

namespace orv_domain {

namespace {

int32_t owner_of(const ProcContext *ctx, int32_t column) {
  int32_t owner = 0;
  for (int32_t v = 0; v < ctx->categorical_count; ++v)
    if (ctx->categorical_vars[v].first_column <= column) owner = v;
  return owner;
}

}  // namespace

// ---- Design-effect base of the continuous columns ----
int32_t deff_base_continuous(Pass &p) {
  ProcContext *ctx = p.ctx;
  const int32_t id = ctx->domain_contxing[p.d]->crossing_id, whole = unit_crossing(p, -1);
  for (int32_t v = 0; v < ctx->continuous_count; ++v)
    ctx->column_stats[v].slot[DODA_DEFF] = MS(), ctx->column_stats[v].slot[DODA_DEFF_SCALE] = 0;
  int32_t end = 0, st;
  double freq = 0;
  // The whole sample's observations of each variable, then the level's.
  memset(ctx->key_flags, 0, (size_t)p.nkey);
  if ((st = engine_select(p.e, whole, ctx->key_flags, nullptr)) >= 0)
    st = engine_walk(p.e, whole, 1, &end, nullptr, &freq);
  if (st < 0) return host_fail(ctx, st);
  if (end || freq == 0) return ctx->rc;
  if ((st = engine_read(p.e, whole, ctx->cell_buffer)) < 0) return host_fail(ctx, st);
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
    int32_t k = 0;
    if (N > 1 && s[DODA_NOBS] > 1) s[DODA_DEFF] = cell_srs_variance(ctx, t, w, &k), s[DODA_DEFF_SCALE] = k;
  }
  return ctx->rc;
}

// ---- Design-effect base of the level columns ----
int32_t deff_base_levels(Pass &p) {
  ProcContext *ctx = p.ctx;
  for (int32_t k = 0; k < ctx->categorical_count; ++k) {
    CategoricalVar &cv = ctx->categorical_vars[k];
    ClassVarEntry *ce = &ctx->class_vars[cv.class_index];
    for (int32_t i = 0; i < cv.level_count; ++i) {
      double *s = ctx->column_stats[cv.first_column + i].slot;
      s[DODA_DEFF] = MS(), s[DODA_DEFF_SCALE] = 0;
    }
    if (!ctx->deff_requested) continue;
    CrossingDesc *X = cat_crossing(p, k);
    const int32_t id = X->crossing_id, pos = X->key_position[cv.class_index] - 1;
    int32_t end = 0, st;
    double n_all = 0, n = 0;
    // The whole sample's observations, then the level's.
    const int32_t whole = unit_crossing(p, k);
    memset(ctx->key_flags, 0, (size_t)p.nkey);
    if ((st = engine_select(p.e, whole, ctx->key_flags, nullptr)) >= 0)
      st = engine_walk(p.e, whole, 1, &end, nullptr, &n_all);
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
    // Without missing values (every row of the level in some level of the
    // variable) the weight outside a level is the others' sum to twice the
    // precision, so that 1 - p keeps its digits (level_srs_variance).
    TwiceDouble all;
    bool outside_exact = !ctx->missing_as_level;
    std::vector<TwiceDouble> level_w((size_t)(cv.level_count > 0 ? cv.level_count : 1), TwiceDouble{0, 0});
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
          if (missing) {
            m += f;
            outside_exact = false;
          } else {
            r -= w;
            level_w[(size_t)i - 1] = weight_sum_twice(w, weight_sum_low(ctx, cv.slots));
            all.add(level_w[(size_t)i - 1]);
          }
          continue;
        }
        if (missing && !ctx->missing_as_level) continue;
        // (Above half the weight: 1 - w / W would lose digits to w / W.)
        const double outside = outside_exact && !missing && w > 0.5 * all.normalized().hi
                                   ? twice_subtract(all.normalized(), level_w[(size_t)i - 1]).hi
                                   : -1;
        ctx->column_stats[cv.first_column + i - 1].slot[DODA_DEFF] = level_srs_variance(w, base_w, base_n, outside);
      }
    }
  }
  return ctx->rc;
}

// ---- Final statistics ----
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
      w[DODA_SS_NOISE] = s[DODA_SS_NOISE];
      w[DODA_ZSS_NOISE] = s[DODA_ZSS_NOISE];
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
    drop_underflowed_variances(w);
    const double vs = w[DODA_VARSUM];
    if (!miss(vs) && vs < 0) {
      if (!p.quiet) host_issue_message(625, 320);
      return ctx->rc = RC_NEGATIVE_VARIANCE;
    }
    // The degrees of freedom: the whole sample's for the column (its units
    // with data less the strata that hold them); with DFADJ those units less
    // the strata that hold the level; for an effect of STRATA variables the
    // level's own strata's (level_df, from its set-up).
    double df = p.rec->level_df[j];
    if (!p.has_strata) {
      if (!p.drop_empty && ctx->full_sample_df)
        df = ctx->full_sample_df[j];
      else
        df = sub(df, (double)(H > 0 ? (p.drop_empty ? H - empty : H) : 1));
    }
    if (miss(w[DODA_MEAN]) || miss(df) || df < 0) df = MS();
    w[DODA_DF] = df;
    // On 0 degrees of freedom no variance is estimated: the standard errors,
    // t value, p-value and limits formed below are missing with it.
    if (!miss(df) && df == 0) w[DODA_VARSUM] = w[DODA_VAR] = MS();
    if (u_lev != 0) {
      upd(p, DODA_STDDEV, 0, VV, kind);
      upd(p, DODA_STDERR, 0, VV, kind);
    }
    if (!miss(df) && df == 0) w[DODA_STDDEV] = w[DODA_STDERR] = MS();
    upd(p, DODA_CV, 0, VV, kind);
    upd(p, DODA_CVSUM, 0, VV, kind);
    upd(p, DODA_T, 0, VV, kind);
    upd(p, DODA_PROBT, 0, VV, kind);
    upd(p, DODA_UPPERCLMEAN, 1 - alpha / 2, VV, kind);
    upd(p, DODA_CLM, alpha / 2, VV, kind);
    upd(p, DODA_UPPERCLSUM, 1 - alpha / 2, VV, kind);
    upd(p, DODA_CLSUM, alpha / 2, VV, kind);
    upd(p, DODA_UCLM, 1 - alpha, VV, kind);
    upd(p, DODA_LCLM, alpha, VV, kind);
    upd(p, DODA_UCLSUM, 1 - alpha, VV, kind);
    upd(p, DODA_LCLSUM, alpha, VV, kind);
    // The variances as they are, now that their standard errors are formed.
    unscale_variances(VV);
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


}  // namespace orv_domain
