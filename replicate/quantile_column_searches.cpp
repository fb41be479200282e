// A column's searches for a set of replicates, in the order
// replicate_quantiles.cpp takes them (column_deviations): the distribution;
// in the distribution-function mode its value at the full sample's
// quantiles; else the replicate's quantiles and, in the smoothing modes, the
// distribution function there and the quantiles at the ends of the
// smoothing interval; their deviations by quantile_files.h's rules.
#include "replicate/quantile_files_internal.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace orv_rep {

namespace quantile_files_detail {

int32_t column_searches(const QuantileRequest &q, const QuantileRequest::Asked &a, std::vector<LaneRef> &lanes,
                        const std::function<int32_t(bool)> &scan,
                        const std::function<int32_t(std::vector<ExactAsk> &)> &exact) {
  const int32_t F = q.F, i = a.var;
  const PctlArrays *pa = a.pa;
  const bool cdf_mode = !q.plain && q.mode == REPQ_MODE_CDF;
  for (LaneRef &l : lanes) {
    for (int32_t j = 0; j < F; ++j) l.out[j] = MS(), l.out_lo[j] = 0;
    l.s->clear();
    if (cdf_mode)
      for (int32_t j = 0; j < F; ++j)
        if (finite(pa->pctl_estimate[i][j]) && pa->pctl_cdf && pa->pctl_cdf[i] && finite(pa->pctl_cdf[i][j]))
          l.s->add_cdf(orv_quant::estimate_parts(*pa, i, j), j);
  }
  if (int32_t st = scan(true); st != 0) return st;
  std::vector<LaneRef> live;
  for (LaneRef &l : lanes)
    if (l.st->n > 0 && l.st->total.hi > 0) live.push_back(l);
  if (cdf_mode) {
    for (LaneRef &l : live)
      for (const CdfSearch &d : l.s->cdf) {
        const double Fv = orv_quant::share_of(d.acc, l.st->total);
        if (finite(Fv)) l.out[d.slot] = Fv - pa->pctl_cdf[i][d.slot];
      }
    return 0;
  }
  // The replicates' quantiles.
  for (LaneRef &l : live) {
    l.s->clear();
    for (int32_t j = 0; j < F; ++j)
      if (finite(pa->pctl_estimate[i][j])) l.s->add_quantile(q.p[(size_t)j], *l.st, j, true);
  }
  if (int32_t st = scan(false); st != 0) return st;
  const size_t n = live.size();
  // The deviations' scales (see replicate_quantiles.cpp, replicate_deviation).
  std::vector<int32_t> scale((size_t)F, 0);
  for (int32_t j = 0; j < F; ++j)
    if (finite(pa->pctl_estimate[i][j])) scale[(size_t)j] = quantile_deviation_scale(pa->pctl_estimate[i][j]);
  std::vector<Quantile> rep(n * (size_t)F, Quantile::at(MS()));
  for (size_t x = 0; x < n; ++x)
    for (const Search &s : live[x].s->qs) rep[x * (size_t)F + (size_t)s.slot] = s.result;
  const bool smooth = !q.plain && (q.mode == REPQ_MODE_SMOOTH || q.mode == REPQ_MODE_SMOOTH_WIDE);
  std::vector<uint8_t> ends;  // 1: a smoothing interval, its deviation formed
  std::vector<double> dev(n * (size_t)F, MS()), dev_lo(n * (size_t)F, 0);
  if (smooth) {
    // The distribution function at the replicate's quantiles.
    for (size_t x = 0; x < n; ++x) {
      live[x].s->clear();
      for (int32_t j = 0; j < F; ++j) {
        const Quantile &qv = rep[x * (size_t)F + (size_t)j];
        if (!qv.missing() && !q.repeat[(size_t)j]) live[x].s->add_cdf(orv_quant::value_parts(qv), j);
      }
    }
    if (int32_t st = scan(false); st != 0) return st;
    // The ends of the smoothing intervals.
    std::vector<TwiceDouble> r(n * (size_t)F);
    ends.assign(n * (size_t)F, 0);
    auto set_ends = [&](size_t x, int32_t slot, const SmoothingEnds &e) {
      const size_t at = x * (size_t)F + (size_t)slot;
      ends[at] = 1;
      r[at] = e.r;
      live[x].s->add_end_quantile(e.lo, false, *live[x].st, 2 * slot);
      live[x].s->add_end_quantile(e.hi, e.total, *live[x].st, 2 * slot + 1);
    };
    // Intervals decided within the sums' bound, and the exact sums that
    // decide them again.
    struct Doubt {
      size_t x;
      int32_t slot;
      bool ends;
      SmoothingEnds e;
    };
    std::vector<Doubt> doubts;
    std::vector<ExactAsk> asks;
    for (size_t x = 0; x < n; ++x) {
      LaneSearch &s = *live[x].s;
      const Stats &st = *live[x].st;
      std::vector<CdfSearch> cdf = s.cdf;
      s.clear();
      for (const CdfSearch &d : cdf) {
        SmoothingEnds e;
        const bool found = smoothing_ends(q, d.slot, d.acc, st.total, (double)st.n, st.fw, &e, d.row, st.n - 1);
        if (e.doubtful) {
          doubts.push_back({x, d.slot, found, e});
          ExactAsk k;
          k.lane = live[x].lane;
          k.row = d.row;
          asks.push_back(std::move(k));
        } else if (found) {
          set_ends(x, d.slot, e);
        }
      }
    }
    if (!asks.empty())
      if (int32_t st = exact(asks); st != 0) return st;
    for (size_t y = 0; y < doubts.size(); ++y) {
      Doubt &d = doubts[y];
      const Stats &st = *live[d.x].st;
      if (asks[y].ok) d.ends = exact_smoothing_ends(&d.e, asks[y].C, asks[y].W, asks[y].F, st.fw, st.total);
      if (d.ends) set_ends(d.x, d.slot, d.e);
    }
    if (int32_t st = scan(false); st != 0) return st;
    for (size_t x = 0; x < n; ++x) {
      std::vector<Quantile> qlo((size_t)F, Quantile::at(MS())), qhi((size_t)F, Quantile::at(MS()));
      for (const Search &s : live[x].s->qs) (s.slot % 2 ? qhi : qlo)[(size_t)(s.slot / 2)] = s.result;
      for (int32_t j = 0; j < F; ++j) {
        const size_t at = x * (size_t)F + (size_t)j;
        if (ends[at])
          dev[at] = smoothed_deviation(q, j, qlo[(size_t)j], qhi[(size_t)j], r[at], pa, i, scale[(size_t)j], &dev_lo[at]);
      }
    }
  }
  // The deviations (an infinity where one lies beyond the range of numbers
  // even at its scale: the sums then say so).
  for (size_t x = 0; x < n; ++x)
    for (int32_t j = 0; j < F; ++j) {
      if (!finite(pa->pctl_estimate[i][j])) continue;
      const size_t at = x * (size_t)F + (size_t)j;
      const bool smoothed = !ends.empty() && ends[at];
      const double d = smoothed ? dev[at] : quantile_deviation(rep[at], pa, i, j, scale[(size_t)j]);
      if (finite(d) || std::isinf(d)) live[x].out[j] = d, live[x].out_lo[j] = smoothed ? dev_lo[at] : 0;
    }
  return 0;
}

}  // namespace quantile_files_detail

}  // namespace orv_rep
