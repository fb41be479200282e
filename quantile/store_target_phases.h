// The phases of a target's pass over the sorted observation store (the
// whole sample with post-strata or NOMCAR, or a DOMAIN level with
// post-stratified linearization): its estimates from its own rows in sorted
// order, then the linearized values of F(Yp) of every row summed per PSU or
// stratum, then the variance.  target_pass (store_quantile_pass.cpp) runs
// them in turn; past half of MEMSIZE a request's levels run them in batches
// (store_level_batches.cpp), each phase given the same rows in the same
// order, so that every sum is the same to the bit.
#ifndef ORV_QUANTILE_STORE_TARGET_PHASES_H
#define ORV_QUANTILE_STORE_TARGET_PHASES_H

#include <vector>

#include "quantile/file_quantiles_internal.h"
#include "store/in_memory.h"

namespace orv_file_quantiles {

// Variable k's arrays of the target (the whole sample or w.level).
inline PctlArrays &target_arrays(Work &w) { return w.level ? *w.level->pctl : w.ctx->quantile.arrays; }

// A target's own work arrays but its values, as prepare() makes them, for
// a copy of the Work that runs on a thread of its own: attach sizes them
// for w and gives them to lw (prepared).
struct TargetArrays {
  std::vector<double> units, A, B, T;
  std::vector<CentredSums> sums;
  std::vector<TwiceDouble> Zu;
  std::vector<uint8_t> seen;
  void attach(const Work &w, Work &lw) {
    const size_t H = (size_t)w.H, U = (size_t)w.U, P = (size_t)w.P, PS = (size_t)w.PS;
    units.resize(H), sums.resize(P * H);
    if (w.clusters) Zu.resize(P * U), seen.resize(U);
    if (w.ps_lin) A.resize(P * PS), B.resize(P * PS), T.resize(P);
    lw.units = units.data(), lw.sums = sums.data();
    lw.Zu = w.clusters ? Zu.data() : nullptr, lw.seen = w.clusters ? seen.data() : nullptr;
    lw.A = w.ps_lin ? A.data() : nullptr, lw.B = w.ps_lin ? B.data() : nullptr, lw.T = w.ps_lin ? T.data() : nullptr;
    lw.prepared = true;
  }
};

// Whether a row of value x lies at or below the estimate of fraction j.
inline bool at_or_below(const PctlArrays &a, int32_t k, int32_t j, double x) {
  return orv_quant::at_or_below(estimate_parts(a, k, j), x);
}
inline bool usable_fraction(const PctlArrays &a, int32_t k, int32_t j) {
  return !special(a.pctl_estimate[k][j]) && !special(a.pctl_cdf[k][j]);
}

// The target's estimates of variable k from its own rows: each_own(f) calls
// f(r, row, in) for them in sorted order (in: the row's place in the level,
// 1 for its own; r: its number, for the debug log) and returns false after
// a failed read.  Into w.values and w.weights the values and weights (w.cumw their running sums' marks),
// into `out` their number and sums and whether the variance follows
// (variance, with Wt, the weight total the linearized values divide by),
// into w.A, w.B and w.T the post-strata's sums of the post-stratified
// linearization.  False after a failed read.
template <class EachOwn>
bool target_estimates(Work &w, int32_t k, LevelPass &out, EachOwn each_own) {
  InMemoryStore *s = w.s;
  PctlArrays &a = target_arrays(w);
  double *values = w.values, *A = w.A, *B = w.B, *T = w.T;
  double *weights = w.weights;
  SumParts *cumw = w.cumw;
  RunningSum running;
  w.sorted = SortedValues{values};
  const InMemoryWork *iw = w.level ? w.level->inmem : w.ctx->full_sample_work;
  out.variance = false;
  int32_t m = 0;
  const bool read = each_own([&](int32_t r, const PassRow &v, int32_t in) {
    const double wt = v.wt, x = v.x;
    if (special(wt) || wt <= 0 || special(x) || in != 1) return;
    running = plus(running, wt);
    keep_mark(cumw, m, running);
    weights[m] = wt;
    values[m] = x;
    if (s->debug) {
      host_log_printf("after sorting, the %d obs for iY=%d, x(%d)=%g", m, k, r, x);
      host_log_printf("sumwgt=%g, wgt=%g, cumF=%g", running.hi, wt, running.hi);
    }
    ++m;
  });
  if (!read) return false;
  w.cumw_err = running.err;
  if (w.exact) w.cumw_err += kPostStratifiedBound * fabs(running.hi);
  out.m = m, out.W = running;
  if (!level_estimates(w, a, k, m)) return true;
  // The post-stratum sums of the post-stratified linearization.
  RunningSum Wt = running;
  if (w.ps_lin) {
    // (The in-memory passes' weight sums at their scale, like the rows'.)
    const double sw = iw && iw->cont_sumwgt ? iw->cont_sumwgt[k] : missing_std();
    if (special(sw) || sw <= 0) return true;
    Wt = RunningSum{sw, 0, 0};
    for (int32_t g = 0; g < w.PS; ++g)
      if (!iw->ps_sumwgt || special(iw->ps_sumwgt[(size_t)k * (size_t)w.PS + (size_t)g])) return true;
    // Per fraction and post-stratum the sums of the weights at or below Yp
    // and of all of them, to twice the precision; A = (B - F S) / g, B = S / g
    // and T = (B - F S) / W over the target's rows, each rounded once.
    const size_t P = (size_t)w.P, PS = (size_t)w.PS;
    std::vector<RunningSum> below(P * PS), all(PS), below_all(P);
    const bool sums = each_own([&](int32_t, const PassRow &v, int32_t in) {
      const double wt = v.wt, x = v.x;
      if (special(wt) || wt <= 0 || special(x) || in != 1) return;
      const int32_t g = v.g;
      if (g < 0 || g >= w.PS) return;
      all[(size_t)g] = plus(all[(size_t)g], wt);
      for (size_t j = 0; j < P; ++j) {
        if (!usable_fraction(a, k, (int32_t)j) || !at_or_below(a, k, (int32_t)j, x)) continue;
        below[j * PS + (size_t)g] = plus(below[j * PS + (size_t)g], wt);
        below_all[j] = plus(below_all[j], wt);
      }
    });
    if (!sums) return false;
    RunningSum in_ps;  // the target's weights in post-strata
    for (size_t g = 0; g < PS; ++g) in_ps = plus(in_ps, all[g]);
    for (size_t j = 0; j < P; ++j) {
      const bool use = usable_fraction(a, k, (int32_t)j);
      const double F = a.pctl_cdf[k][j];
      T[j] = use ? orv_quant::linearized(below_all[j], in_ps, F, running) : 0;
      for (size_t g = 0; g < PS; ++g) {
        const double gq = iw->ps_sumwgt[(size_t)k * PS + g];
        const RunningSum G{gq, 0, 0};
        A[j * PS + g] = use && gq > 0 ? orv_quant::linearized(below[j * PS + g], all[g], F, G) : 0;
        B[j * PS + g] = use && gq > 0 ? orv_quant::share_of(all[g], G) : 0;
      }
    }
  }
  out.Wt = Wt;
  out.scale = LinearScale(w.ps_lin ? Wt : running);
  out.variance = true;
  return true;
}

// The sums of the linearized values of F(Yp), cleared before the rows come.
inline void begin_target_variance(Work &w) {
  w.clear_unit_sums();
  if (w.seen) memset(w.seen, 0, (size_t)w.U);
  if (w.Zu) for (size_t x = 0; x < (size_t)w.P * (size_t)w.U; ++x) w.Zu[x] = TwiceDouble{};
}

// A row's linearized values of F(Yp), every row in sorted order: its
// weight, value, stratum, PSU, post-stratum and place in the level (in: 1
// its own, 0 another level's, -1 none).  Each is w c / W, c = I - F (with
// post-strata I - F - a - b, or -(a + b) for a row outside the target),
// formed to twice the precision: a row's rounded once, a PSU's summed
// first.
inline void add_target_row(Work &w, int32_t k, const LevelPass &t, const PassRow &v, int32_t in) {
  const InMemoryStore *s = w.s;
  const PctlArrays &a = target_arrays(w);
  const bool keep_missing = s->nomcar && s->continuous_missing && s->continuous_missing[k];
  double wt = v.wt;
  const double x = v.x;
  const int32_t h = v.h, u = v.u, g = v.g;
  if (special(wt) || wt <= 0) return;
  double present = 1;
  if (special(x)) {
    if (!keep_missing) return;
    present = 0;
    if (!w.ps_lin) wt = 0;
  }
  if (h < 0 || h >= w.H || (w.clusters && (u < 0 || u >= w.U))) return;
  if (w.level && present == 1) {
    // (A row of no level, whose DOMAIN value is missing, lies outside the
    // level as a row of another level does.)
    present = in == 1 ? 1 : 0;
    if (!w.ps_lin) wt *= present;
  }
  if (w.clusters)
    w.seen[u] = 1;
  else
    w.units[h] += 1;
  const bool no_poststratum = w.ps_lin && (g < 0 || g >= w.PS);
  const LinearScale &scale = t.scale;
  // Every unit counted has a value (0 where it carries none).
  for (int32_t j = 0; j < w.P; ++j) {
    TwiceDouble term;
    if (!usable_fraction(a, k, j) || no_poststratum || wt == 0) {
    } else if (w.ps_lin) {
      const double aa = w.A[(size_t)j * (size_t)w.PS + (size_t)g];
      const TwiceDouble bb =
          w.level ? exact_product(present - w.B[(size_t)j * (size_t)w.PS + (size_t)g], w.T[j]) : TwiceDouble{};
      TwiceDouble c = twice_add(TwiceDouble{aa, 0}, bb);
      c = present == 1 ? twice_subtract(orv_quant::indicator_less(at_or_below(a, k, j, x), a.pctl_cdf[k][j]), c)
                       : TwiceDouble{-c.hi, -c.lo};
      term = scale.term(wt, c);
    } else if (present == 1) {
      term = scale.term(wt, orv_quant::indicator_less(at_or_below(a, k, j, x), a.pctl_cdf[k][j]));
    }
    if (w.clusters) {
      TwiceDouble &zu = w.Zu[(size_t)j * (size_t)w.U + (size_t)u];
      zu = twice_add(zu, term);
    } else {
      w.add_unit(j, h, scale.value(term));
    }
  }
}

// The variance of F(Yp) from the rows' sums (the PSUs' added to their
// strata); Woodruff's limits then follow (out.limits).
inline void end_target_variance(Work &w, int32_t k, LevelPass &out) {
  const InMemoryStore *s = w.s;
  if (w.clusters) {
    const LinearScale &scale = out.scale;
    for (int32_t u = 0; u < w.U; ++u) {
      const int32_t h = !w.strata ? 0 : s->cluster_stratum ? s->cluster_stratum[u] : -1;
      if (h < 0 || h >= w.H) continue;
      if (!w.seen[u]) continue;  // no unit (its sums are 0)
      w.units[h] += 1;
      for (int32_t j = 0; j < w.P; ++j) w.add_unit(j, h, scale.value(w.Zu[(size_t)j * (size_t)w.U + (size_t)u]));
    }
  }
  stratum_variances(w, target_arrays(w), k);
  out.limits = true;
}

}  // namespace orv_file_quantiles

#endif
