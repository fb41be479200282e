// A DOMAIN level's pass over its rows (from the store's lists or blocks,
// or read from an order column): its values and running weights, estimates
// and the variance of F(Yp) from the units that hold it; its limits; and
// every level of a request, the passes on the host's threads.
#include "quantile/file_quantiles_internal.h"

#include "frame/host_ranges.h"

namespace orv_file_quantiles {

// Calls f(row) for the rows of level l's block in order; false after a
// failed read.
template <class F>
bool each_block_row(Work &w, LevelRows &lr, int32_t l, F f) {
  const int64_t first = lr.block_start[(size_t)l], end = lr.block_start[(size_t)l + 1];
  if (first == end) return true;
  if (host_failed(w, host_utilfile_seek(lr.file, first * (int64_t)sizeof(BlockRow)))) return false;
  std::vector<BlockRow> in((size_t)std::min<int64_t>(end - first, 4096));
  for (int64_t done = first; done < end;) {
    const int64_t k = std::min<int64_t>(end - done, (int64_t)in.size());
    if (host_failed(w, host_utilfile_read(lr.file, in.data(), k * (int64_t)sizeof(BlockRow)))) return false;
    for (int64_t i = 0; i < k; ++i) f(in[(size_t)i].row);
    done += k;
  }
  return true;
}

// Calls f(row) for the rows of level l in order (read from the column with
// scan_levels, *at then the row's position in it); false after a failed
// read.
template <class F>
bool each_level_row(Work &w, LevelRows &lr, int32_t l, F f, int64_t *at = nullptr) {
  if (lr.file)
    return each_block_row(w, lr, l, [&](const LevelRow &r) {
      if (r.level == l) f(r);
    });
  if (lr.scan_levels) {
    for (int64_t i = 0; i < lr.column->count; ++i) {
      const OrderValue &v = paged_value(lr.pages, lr.page_shift, i);
      if (v.cell >= lr.column->cell_count_all) continue;
      const uint32_t pos = lr.cell_of[v.cell];
      if (lr.cell_level[pos] != l) continue;
      if (at) *at = i;
      f(LevelRow{v.value, v.weight, lr.cell_unit[pos], l});
    }
    return true;
  }
  for (int64_t i = lr.level_start[(size_t)l]; i < lr.level_start[(size_t)l + 1]; ++i)
    f(lr.row(lr.by_level[(size_t)i]));
  return true;
}

// Without clusters: calls f(row) for the rows of level l in the strata whose
// first row lies in another level, and for every row of the strata whose
// first row lies in level l, each stratum's rows in order.
template <class F>
bool each_variance_row(Work &w, LevelRows &lr, int32_t l, F f) {
  if (lr.file)
    return each_block_row(w, lr, l, [&](const LevelRow &r) {
      if (r.unit >= 0 && (r.level == l || lr.first_level[(size_t)r.unit] == l)) f(r);
    });
  each_level_row(w, lr, l, [&](const LevelRow &r) {
    if (r.unit >= 0 && lr.first_level[(size_t)r.unit] != l) f(r);
  });
  for (int64_t x = lr.first_start[(size_t)l]; x < lr.first_start[(size_t)l + 1]; ++x) {
    const int32_t h = lr.first_strata[(size_t)x];
    for (int64_t i = lr.unit_start[(size_t)h]; i < lr.unit_start[(size_t)h + 1]; ++i) f(lr.row(lr.by_unit[(size_t)i]));
  }
  return true;
}

// Variable k in level l (w.level) of the request whose rows `lr` holds: the
// estimates and the variance of F(Yp) into the level's arrays; false after
// a failed read.  In memory it touches nothing but the level's arrays,
// `scratch` and `out`, so that levels can take it on threads of their own.
bool level_pass(Work &w, int32_t k, int32_t l, LevelRows &lr, LevelPass &out, LevelScratch &scratch) {
  InMemoryStore *s = w.s;
  PctlArrays &a = *w.level->pctl;
  const size_t size = (size_t)std::max<int64_t>(lr.level_rows[(size_t)l], 1);
  // The running weights' marks only: the weights between them are the rows'
  // (in memory, or the level's own read from the file).
  out.cumw.assign(lr.scan_levels ? 1 : mark_count(size), SumParts{0, 0});
  if (lr.file) {
    out.values.assign(size, 0.0);
    out.weights.assign(size, 0.0);
  }
  double *values = lr.file ? out.values.data() : nullptr, *weights = lr.file ? out.weights.data() : nullptr;
  SumParts *cumw = out.cumw.data();
  if (lr.scan_levels) {
    out.scan = LevelScan(lr.column, lr.cell_level, l);
    out.sorted = SortedValues{};
    out.sorted.scan = &out.scan;
    out.running = RunningWeights{};
    out.running.scan = &out.scan;
  } else if (lr.file) {
    out.sorted = SortedValues{values};
    out.running = RunningWeights::of_weights(cumw, weights, 0);
  } else {
    out.sorted = SortedValues{nullptr, lr.rows.data(), lr.by_level.data() + lr.level_start[(size_t)l], lr.pages,
                              lr.page_shift};
    out.running = RunningWeights{};
    out.running.marks = cumw;
    out.running.index = out.sorted.index;
    out.running.pages = lr.pages;
    out.running.page_shift = lr.page_shift;
    out.running.rows = lr.rows.data();
  }
  RunningSum running;
  reset_target(w, a, k);
  int32_t m = 0;
  int64_t at = 0;  // with scan_levels: the row's column position
  if (!each_level_row(w, lr, l, [&](const LevelRow &r) {
        running = plus(running, r.weight);
        if (lr.scan_levels)
          out.scan.note(at, m, running);
        else
          keep_mark(cumw, m, running);
        if (values) values[m] = r.value;
        if (weights) weights[m] = r.weight;
        if (s->debug) {
          host_log_printf("after sorting, the %d obs for iY=%d, x=%g", m, k, r.value);
          host_log_printf("sumwgt=%g, wgt=%g, cumF=%g", running.hi, r.weight, running.hi);
        }
        ++m;
      }, &at))
    return false;
  out.running.err = running.err;
  out.m = m;
  out.W = running;
  w.sorted = out.sorted;
  w.running = &out.running;
  out.limits = level_estimates(w, a, k, m);
  w.running = nullptr;
  if (!out.limits) return true;
  const LinearScale scale(out.W);
  const size_t P = (size_t)w.P;
  // Per fraction Yp and F, and whether the fraction takes part; the level's
  // rows come in the order of their values: a row lies at or below Yp up to
  // the first that does not, and none after it does (Yp's nearness to a
  // value is measured from Yp), so the test stops there.
  std::vector<TwiceDouble> yp(P);
  std::vector<double> F(P);
  std::vector<uint8_t> usable(P), at_or_below(P, 1);
  for (size_t j = 0; j < P; ++j) {
    yp[j] = estimate_parts(a, k, (int32_t)j);
    F[j] = a.pctl_cdf[k][j];
    usable[j] = !special(yp[j].hi) && !special(F[j]);
  }
  auto below = [&](size_t j, double x) {
    if (at_or_below[j] && !orv_quant::at_or_below(yp[j], x)) at_or_below[j] = 0;
    return at_or_below[j] != 0;
  };
  if (w.clusters) {
    // The sums of the weights of the PSUs that hold rows of the level, all
    // and at or below each Yp, each PSU's made when its first row comes; then
    // their linearized values.
    std::vector<int32_t> &slot = scratch.psu_slot;
    if (slot.size() < (size_t)w.U) slot.assign((size_t)w.U, -1);
    scratch.psus.clear();
    scratch.weights.clear();
    const bool read = each_level_row(w, lr, l, [&](const LevelRow &r) {
      if (r.unit < 0) return;
      int32_t &at = slot[(size_t)r.unit];
      if (at < 0) {
        at = (int32_t)scratch.psus.size();
        scratch.psus.push_back(LevelPsu{r.unit, (size_t)at * P});
        scratch.weights.resize(scratch.weights.size() + P + 1, RunningSum{});
      }
      RunningSum *zu = scratch.weights.data() + (size_t)at * (P + 1);
      zu[0].add(r.weight);
      for (size_t j = 0; j < P; ++j)
        if (usable[j] && below(j, r.value)) zu[1 + j].add(r.weight);
    });
    for (const LevelPsu &p : scratch.psus) slot[(size_t)p.u] = -1;
    if (!read) return false;
    scratch.sums.resize(scratch.psus.size() * P);
    const bool whole = orv_level_units::one_unit_holds_level((int64_t)scratch.psus.size());
    for (size_t x = 0; x < scratch.psus.size(); ++x) {
      const RunningSum *zu = scratch.weights.data() + x * (P + 1);
      for (size_t j = 0; j < P; ++j)
        scratch.sums[x * P + j] =
            usable[j] && !whole ? orv_quant::linearized(zu[1 + j], zu[0], F[j], out.W) : 0.0;
    }
    psu_variances(w, a, k, lr.strata_psus, lr.uncounted, l, scratch.psus, scratch.sums.data(), scratch.strata);
  } else {
    // The rows are the units, each row's linearized value of F(Yp) (0 for
    // a row of another level).  A stratum whose first row lies in another
    // level has the shift 0, and its rows of other levels add nothing; its
    // units are those the level counts.
    auto z = [&](int32_t j, const LevelRow &r) {
      if (r.level != l || !usable[(size_t)j]) return 0.0;
      return orv_quant::linearized_row(r.weight, orv_quant::at_or_below(yp[(size_t)j], r.value), F[(size_t)j], scale);
    };
    StrataSums &ss = scratch.strata;
    ss.size(w.H, w.P);
    if (!each_variance_row(w, lr, l, [&](const LevelRow &r) {
          const size_t at = ss.touch(r.unit, lr.first_level[(size_t)r.unit] != l);
          for (int32_t j = 0; j < w.P; ++j) ss.add(at, j, z(j, r));
        })) {
      ss.clear();
      return false;
    }
    ss.finish(w, a, k, [&](int32_t h) { return lr.level_units(l, h); });
  }
  return true;
}

// Woodruff's limits of variable k in level `level` after its pass, on the
// calling thread (the t quantiles may report to the host).
void level_limits(Work &w, DomainLevel *level, int32_t k, LevelPass &pass) {
  if (!pass.limits) return;
  w.level = level;
  w.sorted = pass.sorted;
  w.running = &pass.running;
  woodruff(w, *level->pctl, k, pass.m);
  w.running = nullptr;
}

// Variable k in every level of DOMAIN request d, whose rows `lr` holds: in
// memory the levels' passes on the host's threads, then their limits in
// level order; from the file (or with the debug log) one level after
// another.  False after a failed read.
bool request_levels(Work &w, int32_t k, int32_t d, LevelRows &lr) {
  ProcContext *ctx = w.ctx;
  const int32_t L = ctx->domain_level_counts[d];
  DomainLevel *levels = ctx->domain_levels[d];
  if (w.clusters) lr.strata_psus.build(w, lr.seen.data());
  if (lr.file || w.s->debug) {
    LevelScratch scratch;
    for (int32_t l = 0; l < L && ctx->rc <= RC_WARNING; ++l) {
      LevelPass pass;
      w.level = &levels[l];
      if (!level_pass(w, k, l, lr, pass, scratch)) return false;
      level_limits(w, &levels[l], k, pass);
    }
    return true;
  }
  std::vector<LevelPass> passes((size_t)L);
  lr.cumw.resize((size_t)L);
  for (int32_t l = 0; l < L; ++l) passes[(size_t)l].cumw.swap(lr.cumw[(size_t)l]);
  // A request of few rows takes its levels on this thread: waking the
  // threads would cost more than the passes.
  constexpr int64_t kFewRows = 4096;
  run_host_ranges(L, lr.count < kFewRows ? L : 1, [&](int64_t b, int64_t e) {
    Work lw = w;
    LevelScratch scratch;
    for (int64_t l = b; l < e; ++l) {
      lw.level = &levels[l];
      level_pass(lw, k, (int32_t)l, lr, passes[(size_t)l], scratch);
    }
  });
  for (int32_t l = 0; l < L && ctx->rc <= RC_WARNING; ++l) {
    level_limits(w, &levels[l], k, passes[(size_t)l]);
    passes[(size_t)l].cumw.swap(lr.cumw[(size_t)l]);
  }
  return true;
}

}  // namespace orv_file_quantiles
