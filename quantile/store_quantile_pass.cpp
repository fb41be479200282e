// The passes over the sorted observation store for one target (the whole
// sample with post-strata or NOMCAR, or a DOMAIN level with post-stratified
// linearization): per variable the kept rows in value order, the estimates,
// the post-strata's sums, the rows' linearized values of F(Yp) summed per
// PSU or stratum, the variance and the limits.
#include "quantile/file_quantiles_internal.h"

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
// weights are w.values and w.cumw).  False after a failed read.
bool target_pass(Work &w, int32_t k, LevelPass &out) {
  ProcContext *ctx = w.ctx;
  InMemoryStore *s = w.s;
  QuantileState &q = ctx->quantile;
  PctlArrays &a = w.level ? *w.level->pctl : q.arrays;
  const int32_t n_rows = s->rows_used;
  if (!prepare(w)) return false;
  double *values = w.values, *cumw = w.cumw, *units = w.units, *Zu = w.Zu, *A = w.A, *B = w.B, *T = w.T;
  w.sorted = SortedValues{values};
  uint8_t *seen = w.seen;
  double *row = s->row;
  const InMemoryWork *iw = w.level ? w.level->inmem : ctx->full_sample_work;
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
  {
    int32_t m = 0;
    double W = 0, sq_weights = 0;
    const bool read = for_rows(true, [&](int32_t r, const PassRow &v, int32_t in) {
      const double wt = v.wt, x = v.x;
      if (special(wt) || wt <= 0 || special(x) || in != 1) return;
      W += wt;
      sq_weights += wt * wt;
      cumw[m] = m > 0 ? cumw[m - 1] + wt : wt;
      values[m] = x;
      if (s->debug) {
        host_log_printf("after sorting, the %d obs for iY=%d, x(%d)=%g", m, k, r, x);
        host_log_printf("sumwgt=%g, wgt=%g, cumF=%g", W, wt, cumw[m]);
      }
      ++m;
    });
    if (!read) return false;
    out.m = m, out.W = W, out.sq_weights = sq_weights;
    if (!level_estimates(w, a, k, m, W)) return true;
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
      // (The in-memory passes' weight sums at their scale, like the rows'.)
      Wt = iw && iw->cont_sumwgt ? iw->cont_sumwgt[k] : missing_std();
      if (special(Wt) || Wt <= 0) variance = false;
      for (int32_t g = 0; variance && g < w.PS; ++g)
        if (!iw->ps_sumwgt || special(iw->ps_sumwgt[(size_t)k * (size_t)w.PS + (size_t)g])) variance = false;
      if (!variance) return true;
      memset(A, 0, sizeof(double) * (size_t)w.P * (size_t)w.PS);
      memset(B, 0, sizeof(double) * (size_t)w.P * (size_t)w.PS);
      memset(T, 0, sizeof(double) * (size_t)w.P);
      const bool sums = for_rows(true, [&](int32_t, const PassRow &v, int32_t in) {
        const double wt = v.wt, x = v.x;
        if (special(wt) || wt <= 0 || special(x) || in != 1) return;
        const int32_t g = v.g;
        if (g < 0 || g >= w.PS) return;
        for (int32_t j = 0; j < w.P; ++j) {
          if (!usable(j)) continue;
          const double d = below(j, x) - a.pctl_cdf[k][j];
          A[(size_t)j * (size_t)w.PS + (size_t)g] += wt * d;
          B[(size_t)j * (size_t)w.PS + (size_t)g] += wt;
          T[j] += wt * d;
        }
      });
      if (!sums) return false;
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
    const bool keep_missing = s->nomcar && s->continuous_missing && s->continuous_missing[k];
    // A row's linearized values: its weight, value, stratum, PSU,
    // post-stratum and place in the level (in_level).
    auto add_row = [&](double wt, double x, int32_t h, int32_t u, int32_t g, int32_t in) {
      if (special(wt) || wt <= 0) return;
      double present = 1;
      if (special(x)) {
        if (!keep_missing) return;
        present = 0;
        if (!w.ps_lin) wt = 0;
      }
      if (h < 0 || h >= w.H || (w.clusters && (u < 0 || u >= w.U))) return;
      if (w.level && present == 1) {
        if (in < 0) return;
        present = in;
        if (!w.ps_lin) wt *= present;
      }
      if (w.clusters)
        seen[u] = 1;
      else
        units[h] += 1;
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
    };
    if (!for_rows(false, [&](int32_t, const PassRow &v, int32_t in) { add_row(v.wt, v.x, v.h, v.u, v.g, in); }))
      return false;
    if (w.clusters)
      for (int32_t u = 0; u < w.U; ++u) {
        const int32_t h = !w.strata ? 0 : s->cluster_stratum ? s->cluster_stratum[u] : -1;
        if (h < 0 || h >= w.H) continue;
        if (!seen[u]) continue;  // no unit (its sums are 0)
        units[h] += 1;
        for (int32_t j = 0; j < w.P; ++j) w.add_unit(j, h, Zu[(size_t)j * (size_t)w.U + (size_t)u]);
      }
    stratum_variances(w, a, k);
    out.limits = true;
  }
  return true;
}

void run(Work &w, int32_t k0, int32_t k1, bool sort) {
  ProcContext *ctx = w.ctx;
  QuantileState &q = ctx->quantile;
  PctlArrays &a = w.level ? *w.level->pctl : q.arrays;
  for (int32_t k = k0; k < k1; ++k) {
    reset_target(w, a, k);
    if (sort && !sort_store(w, k) && ctx->rc > RC_HOST_ERROR) return;
    LevelPass t;
    if (!target_pass(w, k, t)) return;
    q.weight_fuzz[k] = quantile_weight_fuzz(t.W);
    if (t.limits) woodruff(w, a, k, t.m, t.W, t.sq_weights);
  }
}

void run_levels(Work &w, int32_t k, int32_t d) {
  ProcContext *ctx = w.ctx;
  const int32_t L = ctx->domain_level_counts[d];
  DomainLevel *levels = ctx->domain_levels[d];
  const SortedRows *held = w.held;
  if (!held || w.s->debug) {
    for (int32_t l = 0; l < L && ctx->rc <= RC_WARNING; ++l) {
      w.level = &levels[l];
      run(w, k, k + 1, false);
    }
    return;
  }
  // Per level its values and running weights, kept for its limits.
  const std::vector<int32_t> &start = held->start[(size_t)d];
  std::vector<LevelPass> passes((size_t)L);
  for (int32_t l = 0; l < L; ++l) {
    const size_t n = (size_t)(start[(size_t)l + 1] - start[(size_t)l]);
    passes[(size_t)l].values.resize(n > 0 ? n : 1);
    passes[(size_t)l].cumw.resize(n > 0 ? n : 1);
  }
  run_host_ranges(L, 1, [&](int64_t b, int64_t e) {
    // The thread's own work arrays, as prepare() makes them.
    const size_t H = (size_t)w.H, U = (size_t)w.U, P = (size_t)w.P, PS = (size_t)w.PS;
    std::vector<double> units(H), S1(P * H), S2(P * H), Z0(P * H), Zu(w.clusters ? P * U : 0), A(P * PS), B(P * PS),
        T(P);
    std::vector<uint8_t> Z0set(P * H), seen(w.clusters ? U : 0);
    Work lw = w;
    lw.units = units.data(), lw.S1 = S1.data(), lw.S2 = S2.data(), lw.Z0 = Z0.data(), lw.Z0set = Z0set.data();
    lw.Zu = w.clusters ? Zu.data() : nullptr, lw.seen = w.clusters ? seen.data() : nullptr;
    lw.A = w.ps_lin ? A.data() : nullptr, lw.B = w.ps_lin ? B.data() : nullptr, lw.T = w.ps_lin ? T.data() : nullptr;
    lw.prepared = true;
    for (int64_t l = b; l < e; ++l) {
      LevelPass &pass = passes[(size_t)l];
      lw.level = &levels[l];
      lw.values = pass.values.data();
      lw.cumw = pass.cumw.data();
      reset_target(lw, *levels[l].pctl, k);
      target_pass(lw, k, pass);
      pass.sorted = SortedValues{lw.values};
      pass.running = RunningWeights{lw.cumw};
    }
  });
  // The limits in level order on the step's thread (the t quantiles may
  // report to the host).
  for (int32_t l = 0; l < L && ctx->rc <= RC_WARNING; ++l) level_limits(w, &levels[l], k, passes[(size_t)l]);
}

}  // namespace orv_file_quantiles
