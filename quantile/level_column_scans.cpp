// With clusters, every level of a DOMAIN request read from the summary
// engine's order columns held in memory, with no lists of their rows: one
// scan of a variable's column for all its levels' marks, weights and
// estimates, then scans of the PSUs' linearized values (each column by
// several tasks, each for a range of the PSUs), the strata's variances a
// level at a time, and the limits in variable and level order.
#include "quantile/file_quantiles_internal.h"

#include "frame/host_ranges.h"
#include "frame/thread_options.h"

namespace orv_file_quantiles {

// The first scans ask for a row's cell this many rows before they look it up.
constexpr int64_t kCellsAhead = 16;

// Calls f(values, first position, count) on each page of an order column
// held in memory, in order, while f returns true.
template <class F>
void each_column_page(const OrderColumn *col, F f) {
  const int64_t page = int64_t(1) << col->page_shift;
  for (int64_t p0 = 0; p0 < col->count; p0 += page)
    if (!f(col->pages[p0 >> col->page_shift], p0, std::min(page, col->count - p0))) return;
}

// One variable in one level read from the column: its scan and what its
// pass leaves for the limits.
struct ScanLevel {
  LevelScan scan;
  LevelPass pass;
};

// A variable's levels, all read in one scan of its column for each pass.
struct ScanTask {
  int32_t k = 0;
  std::vector<uint8_t> seen;  // the PSUs with a row of any level
  bool bad = false, negative_zero = false;
};

// Variables k0 .. k1 - 1 in every level of DOMAIN request d, with clusters,
// read from the order columns (cells: the crossing's listing, walked last):
// the variables on the host's threads, then their limits in variable and
// level order.  False with *to_store set when the store must give them,
// with *lists set when the levels' lists must (a -0 value, or more levels
// than kScanLevels).
bool scan_request_levels(Work &w, int32_t d, int32_t k0, int32_t k1, const OrderCells &cells, int32_t *to_store,
                         bool *lists) {
  ProcContext *ctx = w.ctx;
  const int32_t L = ctx->domain_level_counts[d];
  // No level (the DOMAIN variables missing in every row): nothing to give,
  // and no level's scan to read the columns through.
  if (L <= 0) return true;
  if (L > kScanLevels) return *lists = true, false;
  DomainLevel *levels = ctx->domain_levels[d];
  const uint32_t listed = (uint32_t)cells.unit.size();
  // The pairs of a level and a PSU that the cells hold, by level and then
  // PSU: each has its sums of the rows' linearized values (its place, slot).
  std::vector<uint64_t> pairs;
  for (uint32_t pos = 0; pos < listed; ++pos) {
    const int32_t lv = cells.level[pos], u = cells.unit[pos];
    if (lv >= 0 && lv < L && u >= 0 && u < w.U) pairs.push_back((uint64_t)lv << 32 | (uint32_t)u);
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  int64_t memory = 0;
  host_memory_setting(&memory, 0);
  // Counted against the memory setting: the engine's order values held in
  // memory, the cells' units and levels, the pairs and the cells' places
  // among them, and per variable the levels' marks (vectors growing to
  // twice their size), its cells' levels, units and places, the pairs' sums
  // and its PSUs with a row and the level that does not count each.
  int64_t held = order_values_held(w, cells) + (int64_t)pairs.size() * 8 + (int64_t)listed * 4;
  for (int32_t k = k0; k < k1; ++k) {
    const OrderColumn *col = ctx->quantile.qtree_slots[k];
    if (!col || !col->pages || col->count >= (int64_t)INT32_MAX) return *to_store = 1, false;
    held += scan_marks_bound(col->count, L) * 48 + (int64_t)col->cell_count_all * 12 +
            (int64_t)pairs.size() * (w.P + 1) * 24 + (int64_t)w.U * 17;
  }
  if (held > memory) return *to_store = 1, false;
  std::vector<int32_t> slot_of((size_t)listed, -1);
  std::vector<int64_t> level_first((size_t)L + 1, 0);
  for (uint32_t pos = 0; pos < listed; ++pos) {
    const int32_t lv = cells.level[pos], u = cells.unit[pos];
    if (lv >= 0 && lv < L && u >= 0 && u < w.U)
      slot_of[pos] = (int32_t)(std::lower_bound(pairs.begin(), pairs.end(), (uint64_t)lv << 32 | (uint32_t)u) - pairs.begin());
  }
  for (uint64_t pr : pairs) ++level_first[(size_t)(pr >> 32) + 1];
  for (int32_t l = 0; l < L; ++l) level_first[(size_t)l + 1] += level_first[(size_t)l];
  std::vector<ScanLevel> at((size_t)(k1 - k0) * (size_t)L);
  for (int32_t k = k0; k < k1; ++k)
    for (int32_t l = 0; l < L; ++l)
      at[(size_t)(k - k0) * (size_t)L + (size_t)l].scan =
          LevelScan(ctx->quantile.qtree_slots[k], cells.level.data(), l);
  // One task a variable, for all its levels: the column is read once a
  // pass (a task for each level, reading it for each, took longer).
  std::vector<ScanTask> tasks((size_t)(k1 - k0));
  for (int32_t k = k0; k < k1; ++k) tasks[(size_t)(k - k0)].k = k;
  auto level_of = [&](int32_t k, int32_t l) -> ScanLevel & { return at[(size_t)(k - k0) * (size_t)L + (size_t)l]; };
  // Per variable, each value's cell straight to its level and unit (level
  // -1: a row outside the levels; -2: a cell the walk did not list).
  struct LevelUnit {
    int32_t level, unit, slot;
  };
  std::vector<std::vector<LevelUnit>> by_cell((size_t)(k1 - k0));
  for (int32_t k = k0; k < k1; ++k) {
    const OrderColumn *col = ctx->quantile.qtree_slots[k];
    std::vector<LevelUnit> &lu = by_cell[(size_t)(k - k0)];
    lu.resize(col->cell_count_all);
    for (uint32_t c = 0; c < col->cell_count_all; ++c) {
      const uint32_t pos = col->cell_of[c];
      lu[c] = pos < listed ? LevelUnit{cells.level[pos], cells.unit[pos], slot_of[pos]} : LevelUnit{-2, -1, -1};
    }
  }
  // The first scans: each level's marks, weights and estimates, and the PSUs.
  run_host_ranges((int64_t)tasks.size(), 1, [&](int64_t b, int64_t e) {
    for (int64_t ti = b; ti < e; ++ti) {
      ScanTask &t = tasks[(size_t)ti];
      const OrderColumn *col = ctx->quantile.qtree_slots[t.k];
      std::vector<int32_t> m((size_t)L, 0), last_row((size_t)L, -1);
      std::vector<int64_t> last_position((size_t)L, 0);
      std::vector<RunningSum> running((size_t)L);
      for (int32_t l = 0; l < L; ++l) {
        PctlArrays &a = *levels[l].pctl;
        for (double *o : {a.pctl_estimate[t.k], a.pctl_cdf[t.k], a.pctl_stderr[t.k], a.pctl_lower[t.k],
                          a.pctl_upper[t.k], a.pctl_cdf_var[t.k]})
          for (int32_t j = 0; j < w.P; ++j) o[j] = missing_std();
      }
      t.seen.assign((size_t)w.U, 0);
      const LevelUnit *lu = by_cell[(size_t)(t.k - k0)].data();
      // Read page by page through local copies (a byte stored would make the
      // compiler read every field again), each row's cell asked of memory
      // kCellsAhead rows before it is looked up.
      const uint32_t cells_all = col->cell_count_all;
      const int32_t U = w.U;
      uint8_t *seen = t.seen.data();
      int32_t *mx = m.data(), *lrx = last_row.data();
      int64_t *lpx = last_position.data();
      RunningSum *rx = running.data();
      bool negative_zero = false;
      each_column_page(col, [&](const OrderValue *pv, int64_t p0, int64_t pn) {
        for (int64_t r = 0; r < pn; ++r) {
          if (r + kCellsAhead < pn && pv[r + kCellsAhead].cell < cells_all)
            __builtin_prefetch(&lu[pv[r + kCellsAhead].cell]);
          const OrderValue &v = pv[r];
          if (v.cell >= cells_all) continue;
          const int32_t level = lu[v.cell].level, unit = lu[v.cell].unit;
          if (level == -2 || (level >= 0 && (level >= L || unit < 0 || unit >= U))) {
            t.bad = true;
            return false;
          }
          if (level < 0) continue;
          if (v.value == 0 && signbit(v.value)) negative_zero = true;
          const size_t x = (size_t)level;
          rx[x] = plus(rx[x], v.weight);
          if (scan_mark_due(mx[x], p0 + r, lrx[x], lpx[x])) {
            lrx[x] = mx[x];
            lpx[x] = p0 + r;
            level_of(t.k, level).scan.keep_mark(p0 + r, mx[x], rx[x]);
          }
          seen[(size_t)unit] = 1;
          ++mx[x];
        }
        return true;
      });
      t.negative_zero = t.negative_zero || negative_zero;
      if (t.bad || t.negative_zero) continue;
      Work lw = w;
      for (int32_t l = 0; l < L; ++l) {
        ScanLevel &s = level_of(t.k, l);
        const size_t x = (size_t)l;
        LevelPass &pass = s.pass;
        pass.m = m[x];
        pass.W = running[x];
        pass.sorted = SortedValues{};
        pass.sorted.scan = &s.scan;
        pass.running = RunningWeights{};
        pass.running.scan = &s.scan;
        pass.running.err = running[x].err;
        lw.level = &levels[l];
        lw.sorted = pass.sorted;
        lw.running = &pass.running;
        pass.limits = level_estimates(lw, *levels[l].pctl, t.k, m[x]);
      }
    }
  });
  for (const ScanTask &t : tasks) {
    if (t.bad) return *to_store = 1, false;
    if (t.negative_zero) return *lists = true, false;
  }
  // Per variable the PSUs with a row of any level, or of none (a missing
  // DOMAIN value: a PSU of value 0 in every level), or without a value (of
  // value 0 in the levels that count it: uncounted).
  std::vector<std::vector<uint8_t>> seen((size_t)(k1 - k0), std::vector<uint8_t>((size_t)w.U, 0));
  std::vector<UncountedUnits> uncounted((size_t)(k1 - k0));
  for (const ScanTask &t : tasks) {
    for (int32_t u = 0; u < w.U; ++u)
      seen[(size_t)(t.k - k0)][(size_t)u] |= t.seen[(size_t)u] | (cells.whole->all(t.k, u) > 0 ? 1 : 0);
    order_uncounted(w, t.k, d, cells, uncounted[(size_t)(t.k - k0)]);
  }
  // The second scans: the sums of the weights per PSU, all and at or below
  // each Yp, as level_pass sums them, each level in its own sums (per pair of
  // a level and a PSU that occurs, its weights' then each fraction's, so
  // that one row's sums lie side by side); then the PSUs' linearized values.
  // Each column is read by several
  // tasks, each for a range of the PSUs: a PSU's sums take its rows in the
  // same order, and a task's sums stay in the processor's cache.
  const size_t P = (size_t)w.P;
  const size_t P1 = P + 1;
  std::vector<std::vector<RunningSum>> Zu((size_t)(k1 - k0));
  std::vector<uint8_t> some((size_t)(k1 - k0), 0);
  for (int32_t k = k0; k < k1; ++k) {
    for (int32_t l = 0; l < L; ++l) some[(size_t)(k - k0)] |= level_of(k, l).pass.limits ? 1 : 0;
    if (some[(size_t)(k - k0)]) Zu[(size_t)(k - k0)].assign(pairs.size() * P1, RunningSum{});
  }
  // About one task a thread (the parts change no sum).
  uint8_t threads_on = 0;
  int32_t cpus = 1;
  read_threads_cpucount(&threads_on, &cpus);
  const int64_t threads = threads_on ? std::min<int64_t>(64, std::max<int64_t>(1, cpus)) : 1;
  const int64_t parts = std::max<int64_t>(1, std::min<int64_t>(w.U, threads / (k1 - k0)));
  run_host_ranges((int64_t)(k1 - k0) * parts, 1, [&](int64_t b, int64_t e) {
    for (int64_t ti = b; ti < e; ++ti) {
      const int32_t k = k0 + (int32_t)(ti / parts);
      const int64_t part = ti % parts;
      if (!some[(size_t)(k - k0)]) continue;
      const int32_t u0 = (int32_t)((int64_t)w.U * part / parts), u1 = (int32_t)((int64_t)w.U * (part + 1) / parts);
      const OrderColumn *col = ctx->quantile.qtree_slots[k];
      std::vector<TwiceDouble> yp((size_t)L * P);
      std::vector<double> F((size_t)L * P);
      std::vector<uint8_t> usable((size_t)L * P), at_or_below((size_t)L * P, 1), limits((size_t)L);
      for (int32_t l = 0; l < L; ++l) {
        const LevelPass &pass = level_of(k, l).pass;
        const PctlArrays &a = *levels[l].pctl;
        limits[(size_t)l] = pass.limits;
        for (size_t j = 0; j < P; ++j) {
          yp[(size_t)l * P + j] = estimate_parts(a, k, (int32_t)j);
          F[(size_t)l * P + j] = a.pctl_cdf[k][j];
          usable[(size_t)l * P + j] = !special(yp[(size_t)l * P + j].hi) && !special(F[(size_t)l * P + j]);
        }
      }
      const LevelUnit *lu = by_cell[(size_t)(k - k0)].data();
      RunningSum *sums = Zu[(size_t)(k - k0)].data();
      // The cells of the range's PSUs lie between c0 and c1 (the crossing
      // numbers a PSU's cells together): the rows of other cells, most of
      // the column, are passed over on their cell alone, with no look-up.
      uint32_t c0 = UINT32_MAX, c1 = 0;
      for (uint32_t c = 0; c < col->cell_count_all; ++c)
        if (lu[c].level >= 0 && lu[c].unit >= u0 && lu[c].unit < u1) c0 = std::min(c0, c), c1 = std::max(c1, c);
      if (c0 > c1) continue;
      // Page by page through local copies, as the first scans.
      const size_t np = P;
      const uint32_t span = c1 - c0;
      const TwiceDouble *ypx = yp.data();
      const uint8_t *usablex = usable.data(), *limitsx = limits.data();
      uint8_t *below = at_or_below.data();
      each_column_page(col, [&](const OrderValue *pv, int64_t, int64_t pn) {
        for (int64_t r = 0; r < pn; ++r) {
          const OrderValue &v = pv[r];
          if (v.cell - c0 > span) continue;
          const int32_t level = lu[v.cell].level, unit = lu[v.cell].unit;
          if (unit < u0 || unit >= u1 || level < 0 || !limitsx[(size_t)level]) continue;
          RunningSum *zu = sums + (size_t)lu[v.cell].slot * (np + 1);
          const double value = v.value, weight = v.weight;
          zu[0].add(weight);
          for (size_t j = 0; j < np; ++j) {
            const size_t xj = (size_t)level * np + j;
            if (!usablex[xj] || !below[xj]) continue;
            if (!orv_quant::at_or_below(ypx[xj], value))
              below[xj] = 0;
            else
              zu[1 + j].add(weight);
          }
        }
        return true;
      });
    }
  });
  // The PSUs' sums into their strata's, a level at a time: the level's
  // PSUs, and the strata's others only where they change a sum.
  std::vector<StrataPsus> strata_psus((size_t)(k1 - k0));
  for (int32_t k = k0; k < k1; ++k)
    if (some[(size_t)(k - k0)]) strata_psus[(size_t)(k - k0)].build(w, seen[(size_t)(k - k0)].data());
  run_host_ranges((int64_t)(k1 - k0) * L, 1, [&](int64_t b, int64_t e) {
    StrataSums strata_sums;
    std::vector<LevelPsu> psus;
    std::vector<double> values;
    for (int64_t ti = b; ti < e; ++ti) {
      const int32_t k = k0 + (int32_t)(ti / L), l = (int32_t)(ti % L);
      const LevelPass &pass = level_of(k, l).pass;
      if (!pass.limits) continue;
      // The level's PSUs' linearized values from their sums (0 for a
      // fraction that takes no part).
      const PctlArrays &a = *levels[l].pctl;
      const size_t first = (size_t)level_first[(size_t)l], end = (size_t)level_first[(size_t)l + 1];
      values.resize((end - first) * P);
      psus.clear();
      // (A PSU of the level may hold no row with the variable.)
      int64_t with_rows = 0;
      for (size_t x = first; x < end; ++x) with_rows += Zu[(size_t)(k - k0)][x * P1].hi > 0 ? 1 : 0;
      const bool whole = orv_level_units::one_unit_holds_level(with_rows);
      for (size_t x = first; x < end; ++x) {
        psus.push_back(LevelPsu{(int32_t)(uint32_t)pairs[x], (x - first) * P});
        const RunningSum *zu = &Zu[(size_t)(k - k0)][x * P1];
        for (size_t j = 0; j < P; ++j) {
          const double Fj = a.pctl_cdf[k][j];
          const bool use = !special(a.pctl_estimate[k][j]) && !special(Fj) && !whole;
          values[(x - first) * P + j] = use ? orv_quant::linearized(zu[1 + j], zu[0], Fj, pass.W) : 0.0;
        }
      }
      psu_variances(w, *levels[l].pctl, k, strata_psus[(size_t)(k - k0)], uncounted[(size_t)(k - k0)], l, psus,
                    values.data(), strata_sums);
    }
  });
  for (int32_t k = k0; k < k1 && ctx->rc <= RC_WARNING; ++k)
    for (int32_t l = 0; l < L && ctx->rc <= RC_WARNING; ++l) level_limits(w, &levels[l], k, level_of(k, l).pass);
  return true;
}

}  // namespace orv_file_quantiles
