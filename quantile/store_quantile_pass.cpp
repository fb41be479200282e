// The passes over the sorted observation store for one target (the whole
// sample with post-strata or NOMCAR, or a DOMAIN level with post-stratified
// linearization): per variable the kept rows in value order, the estimates,
// the post-strata's sums, the rows' linearized values of F(Yp) summed per
// PSU or stratum, the variance and the limits.
#include "quantile/store_target_phases.h"

#include "frame/host_ranges.h"
#include "store/in_memory.h"

namespace orv_file_quantiles {

void reset_target(const Work &w, PctlArrays &a, int32_t k) {
  double *outs[] = {a.pctl_estimate[k], a.pctl_cdf[k], a.pctl_stderr[k], a.pctl_lower[k], a.pctl_upper[k], a.pctl_cdf_var[k]};
  for (double *o : outs)
    for (int32_t j = 0; j < w.P; ++j) o[j] = missing_std();
  // The whole sample's results of the summary engine's pass give way to
  // these (post-strata, NOMCAR), its note of limits outside 0 to 1 with them.
  if (DodaVector *v = w.level ? (w.level->stats ? w.level->stats[k] : nullptr) : &w.ctx->column_stats[k])
    mark_quantile_limits_outside(v, 0);
}

// Variable k of the target (the whole sample or w.level), the store file
// sorted on it: its estimates and the variance of F(Yp), all but Woodruff's
// limits.  Touches nothing but the target's arrays and w's work arrays when
// the rows are held (the levels of a request then take it on the host's
// threads).
// What the pass leaves for the limits goes to `out` (its values and running
// weights are w.values and w.weights).  False after a failed read.
bool target_pass(Work &w, int32_t k, LevelPass &out) {
  InMemoryStore *s = w.s;
  const int32_t n_rows = s->rows_used;
  if (!prepare(w)) return false;
  double *row = s->row;
  const int32_t col = s->continuous_vars.first_column + k;
  // The rows in sorted order, each with its number, its fields (PassRow) and
  // its place in the level (in_level): read from the store's file, or from
  // the held rows (`own`: a level's own rows alone, the rows whose level is
  // not the target's adding nothing).  False after a failed seek.
  auto for_rows = [&](bool own, auto &&f) {
    if (const SortedRows *held = w.held) {
      const std::vector<int32_t> *levels = w.level ? &held->level[(size_t)w.level->domain_index] : nullptr;
      const int32_t mine = w.level ? w.level->level_index : 0;
      auto place = [&](size_t r) {
        const int32_t l = levels ? (*levels)[r] : 0;
        return l < 0 ? -1 : l == mine ? 1 : 0;
      };
      if (own && w.level) {
        const std::vector<int32_t> &start = held->start[(size_t)w.level->domain_index];
        const std::vector<int32_t> &order = held->order[(size_t)w.level->domain_index];
        const size_t l = (size_t)w.level->level_index;
        for (int32_t x = start[l]; x < start[l + 1]; ++x) {
          const size_t r = (size_t)order[(size_t)x];
          f((int32_t)r, held->pass[r], place(r));
        }
      } else {
        for (size_t r = 0; r < held->count; ++r) f((int32_t)r, held->pass[r], place(r));
      }
      return true;
    }
    if (!rewind(w)) return false;
    for (int32_t r = 0; r < n_rows; ++r) {
      if (!read_row(w, row)) return false;
      f(r, pass_row(w, row, col), in_level(w, row));
    }
    return true;
  };
  if (!target_estimates(w, k, out, [&](auto &&f) { return for_rows(true, f); })) return false;
  if (!out.variance) return true;
  begin_target_variance(w);
  if (!for_rows(false, [&](int32_t, const PassRow &v, int32_t in) { add_target_row(w, k, out, v, in); })) return false;
  end_target_variance(w, k, out);
  return true;
}

void run(Work &w, int32_t k0, int32_t k1, bool sort) {
  ProcContext *ctx = w.ctx;
  QuantileState &q = ctx->quantile;
  PctlArrays &a = w.level ? *w.level->pctl : q.arrays;
  StoreExactSums sums;
  if (store_exact_applies(w)) start_store_exact(w, sums);
  for (int32_t k = k0; k < k1; ++k) {
    reset_target(w, a, k);
    if (sort && !sort_store(w, k) && ctx->rc > RC_HOST_ERROR) return;
    // The post-stratified weights: a target within their rounding's bound
    // is decided by their exact sums.
    StoreExact exact;
    if (store_exact_applies(w)) {
      store_exact_for(w, k, sums, exact);
      w.exact = &exact;
    }
    LevelPass t;
    const bool passed = target_pass(w, k, t);
    if (passed && t.limits) woodruff(w, a, k, t.m);
    w.exact = nullptr;
    if (!passed) return;
  }
}

void run_levels(Work &w, int32_t k, int32_t d) {
  ProcContext *ctx = w.ctx;
  const int32_t L = ctx->domain_level_counts[d];
  DomainLevel *levels = ctx->domain_levels[d];
  const SortedRows *held = w.held;
  if (!held && !w.s->debug) {
    run_level_batches(w, k, d);
    return;
  }
  if (w.s->debug) {
    for (int32_t l = 0; l < L && ctx->rc <= RC_WARNING; ++l) {
      w.level = &levels[l];
      run(w, k, k + 1, false);
    }
    return;
  }
  // Per level its values and running weights, kept for its limits.
  const std::vector<int32_t> &start = held->start[(size_t)d];
  std::vector<LevelPass> passes((size_t)L);
  // The post-stratified weights' exact sums of each level (store_exact_for).
  StoreExactSums sums;
  std::vector<StoreExact> exact(store_exact_applies(w) ? (size_t)L : 0);
  if (!exact.empty()) start_store_exact(w, sums);
  for (int32_t l = 0; l < L; ++l) {
    const size_t n = (size_t)(start[(size_t)l + 1] - start[(size_t)l]);
    passes[(size_t)l].values.resize(n > 0 ? n : 1);
    passes[(size_t)l].weights.resize(n > 0 ? n : 1);
    passes[(size_t)l].cumw.resize(mark_count(n));
  }
  run_host_ranges(L, 1, [&](int64_t b, int64_t e) {
    // The thread's own work arrays.
    Work lw = w;
    TargetArrays arrays;
    arrays.attach(w, lw);
    for (int64_t l = b; l < e; ++l) {
      LevelPass &pass = passes[(size_t)l];
      lw.level = &levels[l];
      lw.values = pass.values.data();
      lw.weights = pass.weights.data();
      lw.cumw = pass.cumw.data();
      StoreExact *x = exact.empty() ? nullptr : &exact[(size_t)l];
      if (x) store_exact_for(lw, k, sums, *x);
      lw.exact = x;
      reset_target(lw, *levels[l].pctl, k);
      target_pass(lw, k, pass);
      pass.sorted = SortedValues{lw.values};
      pass.running = RunningWeights::of_weights(lw.cumw, lw.weights, lw.cumw_err, x);
    }
  });
  // The limits in level order on the step's thread (the t quantiles may
  // report to the host).
  for (int32_t l = 0; l < L && ctx->rc <= RC_WARNING; ++l) level_limits(w, &levels[l], k, passes[(size_t)l]);
}

}  // namespace orv_file_quantiles
