// The levels' rows from the summary engine's order values of a DOMAIN
// crossing (strata, PSUs and the effect's variables): every counted value
// with its weight and cell, each cell naming its stratum, PSU and level.  The
// rows are those the store gives (rows with a positive weight, a value and a
// level; the PSUs numbered by stratum and the internal order of their
// values, so that a stratum's PSUs come in the store's order), and so are
// the results.  Where that cannot be assured (a cell or a value the walk
// cannot place) the group takes the store.
#include "estimate/cell_reads.h"
#include "quantile/file_quantiles_internal.h"

#include <utility>

#include "estimate/engine_calls.h"
#include "frame/host_ranges.h"

namespace orv_file_quantiles {

// The levels of a request by their keys (a level number per variable of the
// effect) in a table of open addressing: a request may have a level for
// every few rows, and every cell of its crossing looks its level up.
struct LevelKeys {
  int32_t width = 0;
  std::vector<int32_t> keys;  // level l's key: keys[l * width .. (l + 1) * width)
  std::vector<int32_t> slots; // a level, or -1; a power of two of them
  static uint64_t hash(const int32_t *k, int32_t width) {
    uint64_t h = 0;
    for (int32_t j = 0; j < width; ++j) {
      h += 0x9e3779b97f4a7c15ull + (uint32_t)k[j];
      h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ull;
      h = (h ^ (h >> 27)) * 0x94d049bb133111ebull;
      h ^= h >> 31;
    }
    return h;
  }
  bool same(int32_t l, const int32_t *k) const {
    return memcmp(keys.data() + (size_t)l * (size_t)width, k, sizeof(int32_t) * (size_t)width) == 0;
  }
  // Levels 0 .. count - 1, key_of(l, j) the j-th number of level l's key; of
  // levels with one key the first is kept.
  template <class Key>
  void build(int32_t key_width, int32_t count, Key key_of) {
    width = key_width;
    count = std::max(count, 0);
    keys.resize((size_t)count * (size_t)width);
    for (int32_t l = 0; l < count; ++l)
      for (int32_t j = 0; j < width; ++j) keys[(size_t)l * (size_t)width + (size_t)j] = key_of(l, j);
    size_t n = 16;
    while (n < 2 * (size_t)count) n *= 2;
    slots.assign(n, -1);
    for (int32_t l = 0; l < count; ++l) {
      const int32_t *k = keys.data() + (size_t)l * (size_t)width;
      for (size_t i = hash(k, width) & (n - 1);; i = (i + 1) & (n - 1)) {
        if (slots[i] < 0) {
          slots[i] = l;
          break;
        }
        if (same(slots[i], k)) break;
      }
    }
  }
  // The level of key k, -1: none.
  int32_t find(const int32_t *k) const {
    const size_t n = slots.size();
    for (size_t i = hash(k, width) & (n - 1);; i = (i + 1) & (n - 1))
      if (slots[i] < 0 || same(slots[i], k)) return slots[i];
  }
};

int32_t key_position(const CrossingDesc *c, int32_t class_index) {
  return class_index >= 0 ? c->key_position[class_index] - 1 : -1;
}

// A PSU's key in OrderPsus::unit: its stratum and its level.
static uint64_t psu_key(int32_t h, int32_t psu) { return ((uint64_t)(uint32_t)h << 32) | (uint32_t)psu; }

// The unit of the cell just walked (its PSU with clusters, else its stratum).
// False with *to_store set when the cell names none, else after a failure
// (ctx->rc).
static bool cell_unit(Work &w, const OrderPsus &psus, int32_t cpos, int32_t *unit, int32_t *to_store) {
  ProcContext *ctx = w.ctx;
  int32_t h = 0;
  if (w.strata) {
    ctx->rc = int_max(ctx->rc, lookup_stratum_index(ctx, &h));
    if (ctx->rc > RC_WARNING) return false;
    if (h < 0 || h >= w.H) return *to_store = 1, false;
  }
  *unit = h;
  if (w.clusters) {
    auto u = psus.unit.find(psu_key(h, ctx->cell_key[cpos]));
    if (u == psus.unit.end()) return *to_store = 1, false;
    *unit = u->second;
  }
  return true;
}

// Walks the cells of DOMAIN request d's crossing (read once, so that the
// order columns are bound): their units and levels.  False with *to_store
// set when the store must give the numbers, else after a failure (ctx->rc).
bool order_cells(Work &w, int32_t d, const OrderPsus &psus, OrderCells &out, int32_t *to_store) {
  ProcContext *ctx = w.ctx;
  HostObject *e = ctx->summary_engine;
  const CrossingDesc *c = ctx->domain_contxing[d];
  const int32_t id = c->crossing_id, nkey = ctx->key_width;
  const int32_t cluster_class = w.clusters ? ctx->cluster_vars[0].class_index : -1;
  const int32_t cpos = key_position(c, cluster_class);
  if (w.clusters && (cpos < 0 || cpos >= nkey)) return *to_store = 1, false;
  // The flags: strata, the PSU and the effect's variables.
  std::vector<uint8_t> flags((size_t)nkey, 0);
  for (int32_t i = 0; i < ctx->strata_count; ++i) {
    const int32_t p = key_position(c, ctx->strata_table[i].class_index);
    if (p < 0 || p >= nkey) return *to_store = 1, false;
    flags[(size_t)p] = 1;
  }
  if (w.clusters) flags[(size_t)cpos] = 1;
  const int32_t nv = ctx->domain_effect_var_counts[d], first = ctx->domain_effect_var_offsets[d];
  std::vector<int32_t> dpos((size_t)nv);
  for (int32_t j = 0; j < nv; ++j) {
    const int32_t p = key_position(c, ctx->domain_effect_class_index[first + j]);
    if (p < 0 || p >= nkey) return *to_store = 1, false;
    dpos[(size_t)j] = p;
    flags[(size_t)p] = 1;
  }
  // The levels by the engine's level numbers of the effect's variables.
  LevelKeys levels;
  levels.build(nv, ctx->domain_level_counts[d], [&](int32_t lv, int32_t j) {
    return ctx->domain_levels[d][lv].level_key[dpos[(size_t)j]];
  });
  std::vector<int32_t> key((size_t)nv);
  // The units whose cells' rows without a value are read (WholeUnits::may_lose).
  const WholeUnits *whole = out.whole;
  std::vector<uint8_t> lose(whole ? (size_t)whole->units : 0, 0);
  for (int32_t u = 0; u < (int32_t)lose.size(); ++u)
    for (int32_t k = 0; k < w.V && !lose[(size_t)u]; ++k) lose[(size_t)u] = whole->may_lose(k, u, w.clusters);
  memcpy(ctx->key_flags, flags.data(), (size_t)nkey);
  if (host_failed(w, engine_select(e, id, ctx->key_flags, nullptr))) return false;
  out.unit.clear();
  out.level.clear();
  out.missing.clear();
  int32_t end = 0;
  double freq = 0;
  int32_t st = engine_walk(e, id, 1, &end, ctx->cell_key, &freq);
  for (; st >= 0 && !end; st = engine_walk(e, id, 0, &end, ctx->cell_key, &freq)) {
    const bool read = out.unit.empty();
    if (read && host_failed(w, engine_read(e, id, ctx->cell_buffer))) return false;
    int32_t unit = 0;
    if (!cell_unit(w, psus, cpos, &unit, to_store)) return false;
    for (int32_t j = 0; j < nv; ++j) key[(size_t)j] = ctx->cell_key[dpos[(size_t)j]];
    const int32_t level = levels.find(key.data());
    out.unit.push_back(unit);
    out.level.push_back(level);
    if (level < 0 || unit < 0 || (size_t)unit >= lose.size() || !lose[(size_t)unit]) continue;
    if (!read && host_failed(w, engine_read(e, id, ctx->cell_buffer))) return false;
    for (int32_t k = 0; k < w.V; ++k) {
      const double m = cell_statistic_as_held(ctx, ctx->continuous_vars[k].slots, DODA_NMISS);
      if (special(m)) return *to_store = 1, false;
      if (m > 0 && whole->may_lose(k, unit, w.clusters)) out.missing.push_back(OrderCells::Missing{k, level, unit, m});
    }
  }
  return !host_failed(w, st);
}

// With clusters: the group's PSUs (its cells of strata by PSU), numbered as
// the store numbers them within a stratum, in the internal order of their
// values (the engine's level numbers under the internal order), and the
// stratum of each.  False after a failure.
bool number_psus(Work &w, OrderPsus &out) {
  ProcContext *ctx = w.ctx;
  HostObject *e = ctx->summary_engine;
  out.unit.clear();
  out.stratum.clear();
  if (!w.clusters || !ctx->clusxing) return true;
  const int32_t id = ctx->clusxing->crossing_id;
  const int32_t cpos = key_position(ctx->clusxing, ctx->cluster_vars[0].class_index);
  if (cpos < 0 || cpos >= ctx->key_width) return true;
  memcpy(ctx->key_flags, ctx->cluster_key_flags, (size_t)ctx->key_width);
  if (host_failed(w, engine_select(e, id, ctx->key_flags, nullptr))) return false;
  std::vector<std::pair<int32_t, int32_t>> pairs;  // (stratum, PSU level)
  int32_t end = 0;
  double freq = 0;
  int32_t st = engine_walk(e, id, 1, &end, ctx->cell_key, &freq);
  for (; st >= 0 && !end; st = engine_walk(e, id, 0, &end, ctx->cell_key, &freq)) {
    int32_t h = 0;
    if (w.strata) {
      ctx->rc = int_max(ctx->rc, lookup_stratum_index(ctx, &h));
      if (ctx->rc > RC_WARNING) return false;
    }
    pairs.emplace_back(h, ctx->cell_key[cpos]);
  }
  if (host_failed(w, st)) return false;
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  for (const auto &p : pairs) {
    out.unit.emplace(psu_key(p.first, p.second), (int32_t)out.stratum.size());
    out.stratum.push_back(p.first);
  }
  return true;
}

// Per variable and unit the whole sample's rows with a value and without:
// the cells of its crossing by stratum and PSU (by stratum without
// clusters).  False with *to_store set when a cell names no unit, else after
// a failure.
bool whole_unit_rows(Work &w, const OrderPsus &psus, WholeUnits &out, int32_t *to_store) {
  ProcContext *ctx = w.ctx;
  HostObject *e = ctx->summary_engine;
  const int32_t units = w.clusters ? w.U : w.H, id = ctx->contxing->crossing_id, nkey = ctx->key_width;
  const int32_t cpos = w.clusters ? key_position(ctx->clusxing, ctx->cluster_vars[0].class_index) : -1;
  if (w.clusters && (cpos < 0 || cpos >= nkey)) return *to_store = 1, false;
  out.units = units;
  out.rows.assign(2 * (size_t)w.V * (size_t)units, 0);
  if (w.clusters)
    memcpy(ctx->key_flags, ctx->cluster_key_flags, (size_t)nkey);
  else if (w.strata)
    memcpy(ctx->key_flags, ctx->strata_key_flags, (size_t)nkey);
  else
    memset(ctx->key_flags, 0, (size_t)nkey);
  if (host_failed(w, engine_select(e, id, ctx->key_flags, nullptr))) return false;
  int32_t end = 0;
  double freq = 0;
  int32_t st = engine_walk(e, id, 1, &end, ctx->cell_key, &freq);
  for (; st >= 0 && !end; st = engine_walk(e, id, 0, &end, ctx->cell_key, &freq)) {
    int32_t unit = 0;
    if (!cell_unit(w, psus, cpos, &unit, to_store)) return false;
    if (host_failed(w, engine_read(e, id, ctx->cell_buffer))) return false;
    for (int32_t k = 0; k < w.V; ++k) {
      const double n = cell_statistic_as_held(ctx, ctx->continuous_vars[k].slots, DODA_NOBS);
      const double m = cell_statistic_as_held(ctx, ctx->continuous_vars[k].slots, DODA_NMISS);
      if (special(n) || special(m)) return *to_store = 1, false;
      out.rows[2 * ((size_t)k * (size_t)units + (size_t)unit)] += n;
      out.rows[2 * ((size_t)k * (size_t)units + (size_t)unit) + 1] += m;
    }
  }
  return !host_failed(w, st);
}

// The units variable k's levels do not count, from the whole sample's units
// and the cells' rows without a value: without clusters each such row of a
// level; with clusters a PSU without a row of a value whose rows without
// one all lie in one level (those of no level are the PSU's whole rows less
// the cells').
void order_uncounted(const Work &w, int32_t k, int32_t d, const OrderCells &cells, UncountedUnits &out) {
  namespace lu = orv_level_units;
  const int32_t L = w.ctx->domain_level_counts[d];
  const WholeUnits &whole = *cells.whole;
  out.clear();
  if (!w.clusters) {
    std::vector<UncountedUnits::Entry> entries;
    for (const OrderCells::Missing &m : cells.missing)
      if (m.k == k && m.level >= 0) entries.push_back(UncountedUnits::Entry{m.level, m.unit, m.rows});
    out.build(L, entries);
    return;
  }
  std::vector<int32_t> state((size_t)w.U, lu::kNoRow);
  std::vector<double> in_levels((size_t)w.U, 0);
  for (const OrderCells::Missing &m : cells.missing)
    if (m.k == k && m.level >= 0 && m.unit >= 0 && m.unit < w.U && whole.may_lose(k, m.unit, true)) {
      state[(size_t)m.unit] = lu::after_row(state[(size_t)m.unit], m.level, false);
      in_levels[(size_t)m.unit] += m.rows;
    }
  for (int32_t u = 0; u < w.U; ++u) {
    if (whole.all(k, u) == 0)
      state[(size_t)u] = lu::kNoRow;
    else if (!whole.may_lose(k, u, true) || in_levels[(size_t)u] < whole.without(k, u))
      state[(size_t)u] = lu::kEveryLevel;
  }
  out.build_psus(L, state, w.cluster_stratum, w.strata);
}

// What the order values' path holds in memory whatever the request, counted
// against the memory setting: the engine's order values held in memory, the
// cells' units and levels and their rows without a value, and the whole
// sample's units.
int64_t order_values_held(const Work &w, const OrderCells &cells) {
  int64_t held = (int64_t)cells.unit.size() * 8 + (int64_t)(cells.missing.size() * sizeof(OrderCells::Missing)) +
                 (cells.whole ? (int64_t)(cells.whole->rows.size() * sizeof(double)) : 0);
  for (int32_t j = 0; j < w.V; ++j) {
    const OrderColumn *c = w.ctx->quantile.qtree_slots[j];
    if (c && c->pages) held += c->count * (int64_t)sizeof(OrderValue);
  }
  return held;
}

// Variable k's rows of DOMAIN request d straight from its order column held
// in memory: per level the rows' positions in the column (and per stratum
// without clusters), each run of one value put in the store's order as it is
// read, and the levels' running weights; no copy of the rows.  False with
// *to_store set when the store must give them (a column in a file, or past
// the memory setting), else after a failure.
bool order_level_rows(Work &w, int32_t k, int32_t d, const OrderCells &cells, LevelRows &out, int32_t *to_store) {
  ProcContext *ctx = w.ctx;
  const OrderColumn *col = ctx->quantile.qtree_slots[k];
  if (!col || !col->pages || col->count >= (int64_t)INT32_MAX) return *to_store = 1, false;
  int64_t memory = 0;
  host_memory_setting(&memory, 0);
  // Everything live counts against the memory setting: the engine's order
  // values held in memory, the cells' units and levels, per row its place
  // in its level's list (and its stratum's without clusters), and the
  // levels' marks of the running weights.  Past it the group takes the
  // store, loaded once the engine's values are released.
  const int32_t L = ctx->domain_level_counts[d];
  int64_t held = order_values_held(w, cells);
  const int64_t per_row = 4 + (w.clusters ? 0 : 4);
  held += ((col->count >> kMarkShift) + L) * (int64_t)sizeof(SumParts);
  if (held + col->count * per_row > memory) return *to_store = 1, false;
  if (!begin_level_rows(w, L, 0, true, out)) return false;
  LargeVector<LevelRow>().swap(out.rows);
  out.pages = col->pages;
  out.page_shift = col->page_shift;
  out.column = col;
  out.scan_levels = false;
  out.cell_of = col->cell_of;
  out.cell_unit = cells.unit.data();
  out.cell_level = cells.level.data();
  const int64_t n = col->count;
  const uint32_t listed = (uint32_t)cells.unit.size();
  const int32_t H = w.clusters ? 0 : w.H;
  auto at = [&](int64_t i) -> const OrderValue & { return paged_value(col->pages, col->page_shift, i); };
  // A row's level (and unit); -1 for a row outside the levels (a cell past
  // the crossing's is a row of the whole sample outside it), -2 for a cell
  // the walk did not list.
  auto level_of = [&](int64_t i, int32_t *unit) {
    const OrderValue &v = at(i);
    if (v.cell >= col->cell_count_all) return -1;
    const uint32_t pos = col->cell_of[v.cell];
    if (pos >= listed) return -2;
    *unit = cells.unit[pos];
    return cells.level[pos];
  };
  // Parts of the column on the threads, each starting at a new value, so
  // that a run of one value lies in one part; the parts' counts are added
  // in order.
  const int64_t parts = std::max<int64_t>(1, std::min<int64_t>(64, n / (int64_t)kShareRows));
  std::vector<int64_t> lo((size_t)parts + 1, n);
  lo[0] = 0;
  for (int64_t p = 1; p < parts; ++p) {
    int64_t i = std::max(lo[(size_t)p - 1], p * n / parts);
    while (i > 0 && i < n && at(i).value == at(i - 1).value) ++i;
    lo[(size_t)p] = i;
  }
  std::vector<std::vector<int64_t>> per_level((size_t)parts), per_unit((size_t)parts);
  std::vector<std::vector<int32_t>> first((size_t)parts);
  std::vector<std::vector<uint8_t>> seen((size_t)parts);
  std::vector<uint8_t> bad((size_t)parts, 0), negative_zero((size_t)parts, 0);
  std::vector<int64_t> counted((size_t)parts, 0);
  run_host_ranges(parts, 1, [&](int64_t b, int64_t e) {
    for (int64_t p = b; p < e; ++p) {
      std::vector<int64_t> &lv = per_level[(size_t)p], &un = per_unit[(size_t)p];
      lv.assign((size_t)L, 0);
      un.assign((size_t)H, 0);
      if (w.clusters) seen[(size_t)p].assign((size_t)w.U, 0);
      for (int64_t i = lo[(size_t)p]; i < lo[(size_t)p + 1]; ++i) {
        int32_t unit = -1;
        const int32_t level = level_of(i, &unit);
        if (level == -2 || level >= L || unit >= (w.clusters ? w.U : H)) {
          bad[(size_t)p] = 1;
          break;
        }
        if (level < 0) continue;
        if (at(i).value == 0 && signbit(at(i).value)) negative_zero[(size_t)p] = 1;
        ++lv[(size_t)level];
        ++counted[(size_t)p];
        if (unit < 0) continue;
        if (w.clusters)
          seen[(size_t)p][(size_t)unit] = 1;
        else
          ++un[(size_t)unit];
      }
    }
  });
  bool any_negative_zero = false;
  for (int64_t p = 0; p < parts; ++p) {
    if (bad[(size_t)p]) return *to_store = 1, false;
    any_negative_zero = any_negative_zero || negative_zero[(size_t)p];
  }
  // Without clusters each level's rows are read from the column in its
  // order (see LevelScan), unless a -0 could show its sign there, the
  // debug log lists the rows or the levels are many; the strata's rows keep
  // their lists.
  out.scan_levels = !w.clusters && !any_negative_zero && !w.s->debug && L <= kScanLevelsUnclustered;
  // The units the levels do not count.
  order_uncounted(w, k, d, cells, out.uncounted);
  if (w.clusters) {
    out.seen.assign((size_t)w.U, 0);
    for (int64_t p = 0; p < parts; ++p)
      for (int32_t u = 0; u < w.U; ++u) out.seen[(size_t)u] |= seen[(size_t)p][(size_t)u];
    // (With the PSUs whose rows lie in no level or have no value.)
    for (int32_t u = 0; u < w.U; ++u)
      if (cells.whole->all(k, u) > 0) out.seen[(size_t)u] = 1;
  }
  // Where each part's rows of a group (a level, or a stratum) go in its list.
  std::vector<std::vector<int64_t>> level_at((size_t)parts), unit_at((size_t)parts);
  lay_out_parts(parts, L, per_level, level_at, out.level_start);
  lay_out_parts(parts, H, per_unit, unit_at, out.unit_start);
  for (int64_t p = 0; p < parts; ++p) out.count += counted[(size_t)p];
  out.level_rows.assign((size_t)L, 0);
  for (int32_t l = 0; l < L; ++l) out.level_rows[(size_t)l] = out.level_start[(size_t)l + 1] - out.level_start[(size_t)l];
  // A stratum's units: its rows, also those of no level or without a value
  // (those a level counts have the value 0 in it, and come first).
  out.units.assign((size_t)H, 0);
  std::vector<double> others((size_t)H, 0);
  for (int32_t h = 0; h < H; ++h) {
    const double listed_rows = (double)(out.unit_start[(size_t)h + 1] - out.unit_start[(size_t)h]);
    const double all = cells.whole->all(k, h);
    others[(size_t)h] = all > listed_rows ? all - listed_rows : 0;
    out.units[(size_t)h] = listed_rows + others[(size_t)h];
  }
  out.by_level.clear();
  out.by_level.resize(out.scan_levels ? 1 : (size_t)std::max<int64_t>(out.level_start[(size_t)L], 1));
  out.by_unit.clear();
  out.by_unit.resize((size_t)std::max<int64_t>(out.unit_start[(size_t)H], 1));
  // Then the lists, a run of one value at a time put in row_less order; per
  // part the level of each stratum's first row.
  run_host_ranges(parts, 1, [&](int64_t b, int64_t e) {
    std::vector<int32_t> run;
    for (int64_t p = b; p < e; ++p) {
      std::vector<int64_t> &la = level_at[(size_t)p], &ua = unit_at[(size_t)p];
      std::vector<int32_t> &fl = first[(size_t)p];
      fl.assign((size_t)H, -1);
      for (int64_t i = lo[(size_t)p]; i < lo[(size_t)p + 1];) {
        const double value = at(i).value;
        run.clear();
        int64_t j = i;
        for (; j < lo[(size_t)p + 1] && at(j).value == value; ++j) {
          int32_t unit = -1;
          if (level_of(j, &unit) >= 0) run.push_back((int32_t)j);
        }
        i = j;
        if (run.size() > 1)
          std::sort(run.begin(), run.end(), [&](int32_t x, int32_t y) {
            const LevelRow rx = out.row(x), ry = out.row(y);
            if (row_less(rx, ry)) return true;
            if (row_less(ry, rx)) return false;
            return x < y;
          });
        for (int32_t pos : run) {
          const LevelRow r = out.row(pos);
          if (!out.scan_levels) out.by_level[(size_t)la[(size_t)r.level]++] = pos;
          if (w.clusters || r.unit < 0) continue;
          if (fl[(size_t)r.unit] < 0) fl[(size_t)r.unit] = r.level;
          out.by_unit[(size_t)ua[(size_t)r.unit]++] = pos;
        }
      }
    }
  });
  out.first_level.assign((size_t)H, -1);
  for (int32_t h = 0; h < H; ++h) {
    int32_t fv = -1;
    for (int64_t p = 0; p < parts && fv < 0; ++p) fv = first[(size_t)p][(size_t)h];
    out.first_level[(size_t)h] = out.walking_level(h, fv, others[(size_t)h]);
  }
  index_first_levels(out);
  return true;
}

}  // namespace orv_file_quantiles
