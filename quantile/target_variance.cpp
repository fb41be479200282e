// A target's quantiles (the whole sample or a DOMAIN level) from its sorted
// values and running weights: the estimates and distribution values, the
// Taylor variance of F(Yp) from the sums of its units' linearized values
// per stratum (and PSU), and Woodruff's standard errors and limits.
#include "quantile/file_quantiles_internal.h"

#include "design/design_context.h"
#include "numeric/noncentral_t.h"
#include "numeric/tdist.h"
#include "quantile/woodruff.h"

namespace orv_file_quantiles {

// The estimates and distribution values of variable k from the target's m
// values (w.sorted, w.weights and their marks w.cumw); whether the Taylor
// variance follows.  Touches nothing but the target's arrays (the DOMAIN
// levels take it on the host's threads).
bool level_estimates(Work &w, PctlArrays &a, int32_t k, int32_t m) {
  const QuantileState &q = w.ctx->quantile;
  const auto rows = target_rows(m, w.sorted, w.running_weights());
  if (m == 0 || !(rows.total().hi > 0)) return false;
  for (double *o : {a.pctl_estimate[k], a.pctl_cdf[k], a.pctl_stderr[k], a.pctl_lower[k], a.pctl_upper[k],
                    a.pctl_cdf_var[k]})
    for (int32_t j = 0; j < w.P; ++j) o[j] = 0;
  for (int32_t j = 0; j < w.P; ++j) {
    // The estimate and the rest of its exact value (replicate deviations
    // are taken from both).
    const TwiceDouble yp = orv_quant::value_parts(orv_quant::quantile_at_fraction(rows, q.pctl_fractions[j]));
    a.pctl_estimate[k][j] = yp.hi;
    if (a.pctl_cdf_aux && a.pctl_cdf_aux[k]) a.pctl_cdf_aux[k][j] = special(yp.hi) ? 0 : yp.lo;
    a.pctl_cdf[k][j] = special(yp.hi) ? missing_std() : orv_quant::share_at_value(rows, yp);
  }
  return w.ctx->var_method == VARMETHOD_TAYLOR;
}

// The variance of F(Yp) from the strata's sums of their units' values.
void stratum_variances(Work &w, PctlArrays &a, int32_t k) {
  for (int32_t h = 0; h < w.H; ++h) {
    const double n = w.units[h];
    if (n <= 1) continue;
    add_stratum_terms(w, a, k, h, n,
                      [&](int32_t j) -> const CentredSums & { return w.sums[(size_t)j * (size_t)w.H + (size_t)h]; });
  }
}

// The variance of F(Yp) of variable k in level l, with clusters, from the
// sums of the PSUs that hold its rows (`psus`, in any order; sums[at + j]),
// as Work's sums of every PSU that the level counts of every stratum in PSU
// order give it (a PSU without rows of the level adds the value 0): each
// stratum with rows of the level is read whole where its first such PSU
// holds some, else (its shift 0) through those PSUs alone.
void psu_variances(const Work &w, PctlArrays &a, int32_t k, const StrataPsus &sp, const UncountedUnits &uncounted,
                   int32_t l, std::vector<LevelPsu> &psus, const double *sums, StrataSums &ss) {
  ss.size(w.H, w.P);
  size_t kept = 0;
  for (const LevelPsu &p : psus)
    if (sp.stratum[(size_t)p.u] >= 0 && !uncounted.psu_uncounted(l, p.u)) psus[kept++] = p;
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
    while (all < all_end && uncounted.psu_uncounted(l, *all)) ++all;
    if (all < all_end && psus[i].u == *all) {
      const size_t at = ss.touch(h, false);
      for (size_t x = i; all < all_end; ++all) {
        if (uncounted.psu_uncounted(l, *all)) continue;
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
  ss.finish(w, a, k, [&](int32_t h) { return sp.count(h) - uncounted.in(l, h); });
}

// Woodruff's standard errors and limits of variable k in the target.
void woodruff(Work &w, PctlArrays &a, int32_t k, int32_t m) {
  ProcContext *ctx = w.ctx;
  const QuantileState &q = ctx->quantile;
  const double alpha = ctx->alpha;
  DodaVector *v = w.level ? w.level->stats[k] : &ctx->column_stats[k];
  const double df = v->slot[DODA_DF];
  mark_quantile_limits_outside(v, 0);
  if (v->slot[DODA_NOBS] == 0 || special(df) || df == 0) {
    // No standard errors (not the 0 the estimates left): a level whose mean
    // overflowed the range of numbers lost its degrees of freedom with it,
    // and none are estimated on 0 degrees of freedom.
    for (int32_t j = 0; j < w.P; ++j) a.pctl_stderr[k][j] = a.pctl_lower[k][j] = a.pctl_upper[k][j] = missing_std();
    if (df == 0 && a.pctl_cdf_var && a.pctl_cdf_var[k])
      for (int32_t j = 0; j < w.P; ++j) a.pctl_cdf_var[k][j] = missing_std();
    const double bits = v->slot[DODA_OVERFLOW];
    if (w.P > 0 && !special(bits) && ((int32_t)bits & DODA_OVERFLOW_MEAN)) mark_quantile_overflow(v);
    return;
  }
  const auto rows = target_rows(m, w.sorted, w.running_weights());
  double t = 0;
  noncentral_t_quantile(1 - alpha / 2, df, 0, &t);
  for (int32_t j = 0; j < w.P; ++j) {
    double &yp = a.pctl_estimate[k][j];
    if (!special(yp) && quant_near(yp, 0, orv_quant::kValueFuzz)) {
      yp = 0;
      if (a.pctl_cdf_aux && a.pctl_cdf_aux[k]) a.pctl_cdf_aux[k][j] = 0;
    }
    if (!w.level && !orv_quant::whole_sample_limits(q.pctl_fractions[j])) {
      a.pctl_stderr[k][j] = a.pctl_lower[k][j] = a.pctl_upper[k][j] = missing_std();
      continue;
    }
    bool failed = false;
    const orv_quant::Woodruff end = orv_quant::woodruff_limits(
        &a, k, j, a.pctl_cdf[k][j], a.pctl_cdf_var[k][j], df, alpha, t, q.symmetric_limits,
        [&](double share, orv_quant::Quantile *out) {
          *out = orv_quant::quantile_at_share(rows, share);
          return true;
        },
        &failed);
    // Named when it is a quantile shown (not one the graphs alone take).
    if (end == orv_quant::Woodruff::kOutside && j < q.pctl_fraction_count) mark_quantile_limits_outside(v, 1);
    if (end == orv_quant::Woodruff::kOverflow) mark_quantile_overflow(v);
  }
}

}  // namespace orv_file_quantiles
