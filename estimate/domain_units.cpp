// The units of a DOMAIN effect, indexed once per effect: the design's units
// in walk order with what the passes read of each, and for every level the
// units that hold it; and the strata a sparse pass of a level claims.
#include <string.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <new>
#include <utility>
#include <vector>

#include "estimate/cell_batch.h"
#include "estimate/domain_pass.h"
#include "estimate/engine_calls.h"
#include "estimate/level_units.h"
#include "frame/host_ranges.h"
#include "setup/setup.h"

namespace orv_domain {

namespace {

UnitIndex *build_unit_index(Pass &p, int32_t id, int32_t k, UnitIndex &ix);

}  // namespace

UnitIndex *unit_index(Pass &p, int32_t id, int32_t k) {
  UnitIndex &ix = p.units->index[{id, k}];
  if (ix.built) return &ix;
  ix.built = true;
  try {
    return build_unit_index(p, id, k, ix);
  } catch (const std::bad_alloc &) {
    host_report_no_memory((int64_t)(ix.keys.size() + 1) * (int64_t)sizeof(int32_t));
    ix.failure = RC_OUT_OF_MEMORY;
    return &ix;
  }
}

namespace {

// The level of the effect whose values a cell's key holds (-1: none), from
// the levels' keys of the effect's units.
class LevelOfKey {
 public:
  explicit LevelOfKey(const Pass &p) : p_(p) {
    const std::vector<std::vector<int32_t>> &keys = p.units->level_keys;
    if (p.member_count == 1) {
      const int32_t pos = p.members[0].pos;
      for (size_t l = 0; l < keys.size(); ++l) {
        const int32_t x = keys[l][(size_t)pos];
        if (x < 0) continue;
        if ((size_t)x >= by_value_.size()) by_value_.resize((size_t)x + 1, -1);
        by_value_[(size_t)x] = (int32_t)l;
      }
    } else {
      for (size_t l = 0; l < keys.size(); ++l) of_.emplace(member_part(keys[l].data()), (int32_t)l);
    }
  }
  int32_t operator()(const int32_t *key) {
    if (p_.member_count == 1) {
      const int32_t x = key[p_.members[0].pos];
      return x >= 0 && (size_t)x < by_value_.size() ? by_value_[(size_t)x] : -1;
    }
    auto it = of_.find(member_part(key));
    return it == of_.end() ? -1 : it->second;
  }

 private:
  const std::vector<int32_t> &member_part(const int32_t *key) {
    part_.clear();
    for (int32_t m = 0; m < p_.member_count; ++m) part_.push_back(key[p_.members[m].pos]);
    return part_;
  }
  const Pass &p_;
  std::map<std::vector<int32_t>, int32_t> of_;
  std::vector<int32_t> by_value_;  // one member: the level by its level number
  std::vector<int32_t> part_;
};

UnitIndex *build_unit_index(Pass &p, int32_t id, int32_t k, UnitIndex &ix) {
  ProcContext *ctx = p.ctx;
  auto fail = [&](int32_t rc, int32_t message) {
    ix.failure = rc;
    ix.failure_message = message;
    return &ix;
  };
  const size_t nkey = (size_t)p.nkey;
  const int32_t strata = p.strata ? p.H : 1;
  const size_t S = (size_t)(strata > 0 ? strata : 1);
  ix.counted.assign(S, 0);
  ix.first.assign(S, -1);
  ix.by_rank.assign(S, {});
  ix.done.assign(S, 0);
  ix.outside.assign(S, 0);
  // The units, as the walk of a level meets them, read many at a time, with
  // what the passes read of each: its rows, its rows with a weight, and the
  // counts of the index's variables (one categorical variable, or every
  // continuous one).
  const int32_t vars = k >= 0 ? 1 : ctx->continuous_count;
  ix.count_width = 2 * vars;
  auto slots_of = [&](int32_t v) { return k >= 0 ? ctx->categorical_vars[k].slots : ctx->continuous_vars[v].slots; };
  // (The units are the whole sample's: rows whose DOMAIN value is missing
  // are units of every level, outside it.)
  const int32_t whole = unit_crossing(p, k);
  memcpy(ctx->key_flags, p.walk_flags, nkey);
  int32_t U = 0;
  if (engine_select(p.e, whole, ctx->key_flags, &U) < 0) return fail(RC_HOST_ERROR, 0);
  // Only what the index keeps: the counts and the weights (statistics 1,
  // 2, 6, 7, 34, 35, and the engine's scale of the weights' squares and
  // their sum at it, 66 and 71).
  static const uint8_t kCounts[100] = {0, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const size_t units_in = (size_t)(U > 0 ? U : 0);
  ix.keys.assign(units_in * nkey, 0);
  ix.freq.assign(units_in, 0);
  ix.weights.assign(units_in * kUnitWeights, 0);
  ix.counts.assign(units_in * (size_t)ix.count_width, 0);
  ix.units.assign(units_in, 0);
  ix.stratum.assign(units_in, 0);
  ix.rank.reserve(units_in);
  std::vector<double> rows(units_in, 0);  // per unit: its rows with a weight (its rows unweighted)
  // The units' cells read a batch at a time on the host's threads, each unit
  // written at its place; a batch that cannot be read is noted at its first
  // unit, and what fails is reported below in the units' order, as one walk
  // of them would meet it.
  std::atomic<int64_t> unread{INT64_MAX};
  run_host_ranges((int64_t)units_in, 1024, [&](int64_t a, int64_t z) {
    CellBatch batch(ctx, whole, (int32_t)std::min<int64_t>(1024, z - a), true, kCounts);
    ProcContext *b = batch.ctx();
    for (int64_t at = a; at < z; at += batch.capacity()) {
      const int32_t count = (int32_t)std::min<int64_t>(batch.capacity(), z - at);
      if (batch.read((int32_t)at, count) < 0) {
        for (int64_t seen = unread.load(); at < seen && !unread.compare_exchange_weak(seen, at);) {
        }
        return;
      }
      for (int32_t i = 0; i < count; ++i) {
        const size_t u = (size_t)(at + i);
        const double freq = batch.freq(i);
        ix.freq[u] = freq;
        if (freq == 0) continue;
        batch.take(i);
        rows[u] = rows_weighted(ctx) ? b->cell_weight_n : freq;
        double units = freq;
        if (k >= 0) {
          const DodaSlotTable *t = slots_of(0);
          units = ctx->missing_as_level ? add(cell_value(b, t, DODA_NOBS), cell_value(b, t, DODA_NMISS))
                                        : cell_value(b, t, DODA_NOBS);
        }
        double *counts = &ix.counts[u * (size_t)ix.count_width];
        for (int32_t v = 0; v < vars; ++v) {
          counts[2 * v] = cell_value(b, slots_of(v), DODA_NOBS);
          counts[2 * v + 1] = cell_value(b, slots_of(v), DODA_NMISS);
        }
        memcpy(&ix.keys[u * nkey], batch.key(i), sizeof(int32_t) * nkey);
        double *w = &ix.weights[u * kUnitWeights];
        w[0] = b->cell_weight_sum;
        w[1] = b->cell_weight_sq_sum;
        w[2] = b->cell_weight_n;
        w[3] = b->cell_weight_sq_sum_at_scale;
        w[4] = b->cell_weight_scale;
        ix.units[u] = units;
      }
    }
  });
  // The strata, looked up once for the units of a stratum that follow one
  // another, and the ranks, in the units' order.
  std::vector<int32_t> where, last_key;
  int32_t last_h = -1;
  if (p.strata)
    for (int32_t i = 0; i < ctx->strata_count; ++i)
      where.push_back(ctx->straxing->key_position[ctx->strata_table[i].class_index] - 1);
  last_key.assign(where.size(), 0);
  ProcContext look = *ctx;
  for (size_t u = 0; u < units_in; ++u) {
    if ((int64_t)u >= unread.load()) return fail(RC_HOST_ERROR, 0);
    if (ix.freq[u] == 0) return fail(RC_DATA_ERROR, 310);
    const double n = rows[u];
    int32_t h = 0;
    int32_t *key = &ix.keys[u * nkey];
    if (n != 0 && p.strata) {
      bool same = last_h >= 0;
      for (size_t j = 0; j < where.size() && same; ++j) same = key[where[j]] == last_key[j];
      if (!same) {
        int32_t found = -1;
        look.cell_key = key;
        ctx->rc = int_max(ctx->rc, lookup_stratum_index(&look, &found));
        if (ctx->rc > RC_WARNING) return fail(ctx->rc, 0);
        if (found < 0) return fail(RC_DATA_ERROR, 300);
        for (size_t j = 0; j < where.size(); ++j) last_key[j] = key[where[j]];
        last_h = found;
      }
      h = last_h;
    }
    ix.stratum[u] = h;
    if (n != 0) ix.by_rank[(size_t)h].push_back((int32_t)ix.rank.size());
    if (n != 0 && ix.first[(size_t)h] < 0) ix.first[(size_t)h] = (int32_t)ix.rank.size();
    ix.rank.push_back(n != 0 ? ix.counted[(size_t)h]++ : -1);
  }
  {
    std::vector<uint8_t> seen(S, 0);
    int32_t last = -1;
    ix.grouped = true;
    for (size_t u = 0; u < ix.rank.size() && ix.grouped; ++u) {
      if (ix.rank[u] < 0 || ix.stratum[u] == last) continue;
      last = ix.stratum[u];
      ix.grouped = !seen[(size_t)last];
      seen[(size_t)last] = 1;
    }
  }
  // What each stratum gives the continuous columns of a level it does not
  // hold: its counted PSUs with clusters, the rows of its unit without.
  std::vector<int32_t> part;
  for (size_t h = 0; h < S; ++h) {
    const int32_t u = ix.first[h];
    if (u < 0) continue;
    ix.outside[h] = p.cluster ? (double)ix.counted[h] : ix.freq[(size_t)u];
    ix.outside_total += ix.outside[h];
    if (!p.has_strata) continue;
    part.clear();
    for (int32_t m = 0; m < p.member_count; ++m)
      if (p.members[m].strata) part.push_back(ix.keys[(size_t)u * nkey + (size_t)p.members[m].pos]);
    ix.outside_by_strata[part] += ix.outside[h];
  }
  // Every level's units: the cells of the units with the level's values,
  // with their places in the listing.  The walk's keys come before the
  // effect's in the crossing, so that the cells of a unit follow one another
  // in the order of the units; a cell out of that order is looked up.
  const size_t L = p.units->level_keys.size();
  LevelOfKey level_of_cell(p);
  auto same_unit = [&](const int32_t *key, int32_t u) {
    const int32_t *k2 = &ix.keys[(size_t)u * nkey];
    for (size_t i = 0; i < nkey; ++i)
      if (p.walk_flags[i] && key[i] != k2[i]) return false;
    return true;
  };
  std::map<std::vector<int32_t>, int32_t> unit_of;  // made only if a cell is out of order
  auto walk_part = [&](const int32_t *key) -> const std::vector<int32_t> & {
    part.clear();
    for (size_t i = 0; i < nkey; ++i)
      if (p.walk_flags[i]) part.push_back(key[i]);
    return part;
  };
  int32_t u = 0;
  auto unit_of_cell = [&](const int32_t *key) -> int32_t {
    if (u < U && same_unit(key, u)) return u;
    if (u + 1 < U && same_unit(key, u + 1)) return ++u;
    if (unit_of.empty())
      for (int32_t w = 0; w < U; ++w) unit_of.emplace(walk_part(&ix.keys[(size_t)w * nkey]), w);
    auto it = unit_of.find(walk_part(key));
    if (it == unit_of.end()) return -1;
    return u = it->second;
  };
  ix.present.assign(L, {});
  ix.places.assign(L, {});
  memcpy(ctx->key_flags, p.walk_flags, nkey);
  for (int32_t m = 0; m < p.member_count; ++m) ctx->key_flags[p.members[m].pos] = 1;
  int32_t P = 0;
  if (engine_select(p.e, id, ctx->key_flags, &P) < 0) return fail(RC_HOST_ERROR, 0);
  constexpr int32_t kKeys = 4096;
  std::vector<int32_t> keys(nkey * (size_t)kKeys + 1);
  bool in_order = true;
  for (int32_t at = 0; at < P; at += kKeys) {
    const int32_t count = std::min(kKeys, P - at);
    if (engine_read_cells(p.e, id, at, count, nullptr, 0, 0, keys.data(), (int64_t)keys.size(), nullptr) < 0)
      return fail(RC_HOST_ERROR, 0);
    for (int32_t i = 0; i < count; ++i) {
      const int32_t *key = &keys[(size_t)i * nkey];
      const int32_t w = unit_of_cell(key), l = level_of_cell(key);
      if (w < 0 || l < 0) continue;
      std::vector<int32_t> &units = ix.present[(size_t)l];
      in_order = in_order && (units.empty() || units.back() < w);
      units.push_back(w);
      ix.places[(size_t)l].push_back(at + i);
    }
  }
  if (!in_order) {
    // The units of each level in walk order, with their places.
    std::vector<std::pair<int32_t, int32_t>> pairs;
    for (size_t l = 0; l < L; ++l) {
      pairs.clear();
      for (size_t i = 0; i < ix.present[l].size(); ++i) pairs.emplace_back(ix.present[l][i], ix.places[l][i]);
      std::sort(pairs.begin(), pairs.end());
      for (size_t i = 0; i < pairs.size(); ++i) {
        ix.present[l][i] = pairs[i].first;
        ix.places[l][i] = pairs[i].second;
      }
    }
  }
  return &ix;
}

// Hands fn(key, freq) the cells of crossing `id` selected with `flags`, in
// their listing order, read many at a time: false when the engine fails.
template <class Fn>
bool each_cell(Pass &p, int32_t id, const uint8_t *flags, Fn fn) {
  ProcContext *ctx = p.ctx;
  const size_t nkey = (size_t)p.nkey;
  memcpy(ctx->key_flags, flags, nkey);
  int32_t n = 0;
  if (engine_select(p.e, id, ctx->key_flags, &n) < 0) return false;
  constexpr int32_t kCells = 4096;
  std::vector<int32_t> keys(nkey * (size_t)kCells + 1);
  std::vector<double> freqs((size_t)kCells);
  for (int32_t at = 0; at < n; at += kCells) {
    const int32_t count = std::min(kCells, n - at);
    if (engine_read_cells(p.e, id, at, count, nullptr, 0, 0, keys.data(), (int64_t)keys.size(), freqs.data()) < 0)
      return false;
    for (int32_t i = 0; i < count; ++i) fn(&keys[(size_t)i * nkey], freqs[(size_t)i]);
  }
  return true;
}

void build_units_without(Pass &p, int32_t k, UnitsWithout &w) {
  namespace lu = orv_level_units;
  ProcContext *ctx = p.ctx;
  const size_t nkey = (size_t)p.nkey;
  w.in_stratum.assign((size_t)(p.strata && p.H > 0 ? p.H : 1), 0);
  // The design's PSUs (every row of the design) whose rows have no value
  // of the variable, with their strata and rows.
  struct Psu {
    int32_t h;
    double rows;
    double in_levels = 0;  // its rows with a level of the effect
    int32_t state = lu::kNoRow;
  };
  std::map<std::vector<int32_t>, Psu> psus;
  std::vector<int32_t> part;
  auto walk_part = [&](const int32_t *key) -> const std::vector<int32_t> & {
    part.clear();
    for (size_t i = 0; i < nkey; ++i)
      if (p.walk_flags[i]) part.push_back(key[i]);
    return part;
  };
  static const uint8_t kObservations[100] = {0, 1};
  const int32_t all = ctx->catexing->crossing_id;
  memcpy(ctx->key_flags, p.walk_flags, nkey);
  int32_t U = 0;
  if (engine_select(p.e, all, ctx->key_flags, &U) < 0) {
    w.failure = RC_HOST_ERROR;
    return;
  }
  CellBatch batch(ctx, all, std::min<int32_t>(1024, U > 0 ? U : 1), true, kObservations);
  ProcContext look = *ctx;
  for (int32_t at = 0; at < U; at += batch.capacity()) {
    const int32_t count = std::min(batch.capacity(), U - at);
    if (batch.read(at, count) < 0) {
      w.failure = RC_HOST_ERROR;
      return;
    }
    for (int32_t i = 0; i < count; ++i) {
      if (batch.freq(i) == 0) continue;
      batch.take(i);
      if (cell_value(batch.ctx(), ctx->categorical_vars[k].slots, DODA_NOBS) != 0) continue;
      int32_t h = 0;
      if (p.strata) {
        std::vector<int32_t> key(batch.key(i), batch.key(i) + nkey);
        look.cell_key = key.data();
        h = -1;
        ctx->rc = int_max(ctx->rc, lookup_stratum_index(&look, &h));
        if (ctx->rc > RC_WARNING || h < 0) {
          w.failure = ctx->rc > RC_WARNING ? ctx->rc : RC_DATA_ERROR;
          return;
        }
      }
      w.in_stratum[(size_t)h] += 1;
      psus.emplace(walk_part(batch.key(i)), Psu{h, batch.freq(i)});
    }
  }
  if (psus.empty()) return;
  // Their states from the rows of each level they hold; rows of no level (a
  // missing DOMAIN value) are units of every level.
  LevelOfKey level_of(p);
  std::vector<uint8_t> flags(p.walk_flags, p.walk_flags + nkey);
  for (int32_t m = 0; m < p.member_count; ++m) flags[(size_t)p.members[m].pos] = 1;
  const bool read = each_cell(p, ctx->domaxing[p.d]->crossing_id, flags.data(), [&](const int32_t *key, double freq) {
    auto it = psus.find(walk_part(key));
    if (it == psus.end() || freq == 0) return;
    it->second.state = lu::after_row(it->second.state, level_of(key), false);
    it->second.in_levels += freq;
  });
  if (!read) {
    w.failure = RC_HOST_ERROR;
    return;
  }
  for (auto &e : psus) {
    Psu &u = e.second;
    if (u.in_levels < u.rows) u.state = lu::after_row(u.state, -1, false);
    const int32_t l = lu::uncounting_level(u.state);
    if (l >= 0) w.of_level[{l, u.h}] += 1;
  }
}

}  // namespace

// A failed build, reported for the level that asked.
int32_t index_failure(Pass &p, const UnitIndex &ix) {
  if (ix.failure_message) return data_error(p.ctx, ix.failure_message);
  p.ctx->rc = int_max(p.ctx->rc, ix.failure);
  return p.ctx->rc;
}

const UnitsWithout &units_without(Pass &p, int32_t k) {
  UnitsWithout &w = p.units->without[k];
  if (w.built) return w;
  w.built = true;
  try {
    build_units_without(p, k, w);
  } catch (const std::bad_alloc &) {
    host_report_no_memory((int64_t)sizeof(double) * (p.H + 1));
    w.failure = RC_OUT_OF_MEMORY;
  }
  return w;
}

// The strata a level can be in: all, or with a STRATA member those of its value.
bool stratum_of_level(const Pass &p, const UnitIndex &ix, int32_t h) {
  const int32_t u = ix.first[(size_t)h];
  if (u < 0) return false;
  if (!p.has_strata) return true;
  const int32_t *key = &ix.keys[(size_t)u * (size_t)p.nkey];
  for (int32_t m = 0; m < p.member_count; ++m)
    if (p.members[m].strata && key[p.members[m].pos] != p.rec->level_key[p.members[m].pos]) return false;
  return true;
}

namespace {

// Stratum h's vectors of a sparse pass, zero when it is claimed first.
void claim(Pass &p, int32_t h) {
  DomainUnits &d = *p.units;
  if (d.place[(size_t)h] >= 0) return;
  const size_t C = (size_t)p.ctx->column_count, at = d.touched.size();
  d.place[(size_t)h] = (int32_t)at;
  d.touched.push_back(h);
  if (d.store.size() < (at + 1) * C) d.store.resize((at + 1) * C);
  memset(&d.store[at * C], 0, sizeof(DodaVector) * C);
}

}  // namespace

// The strata of level l's units claimed: a visit's strata have their
// vectors before it starts (the threads of a visit must not make any).
void claim_level_strata(Pass &p, const UnitIndex &ix, int32_t l) {
  for (int32_t u : ix.present[(size_t)l])
    if (ix.rank[(size_t)u] >= 0) claim(p, ix.stratum[(size_t)u]);
}

// What the strata of the level that do not hold it give the continuous
// columns (see UnitIndex::outside): those of its strata, less those of the
// strata `met`.
double outside_of_level(const Pass &p, const UnitIndex &ix, std::vector<int32_t> &met) {
  double total = ix.outside_total;
  if (p.has_strata) {
    std::vector<int32_t> part;
    for (int32_t m = 0; m < p.member_count; ++m)
      if (p.members[m].strata) part.push_back(p.rec->level_key[p.members[m].pos]);
    auto it = ix.outside_by_strata.find(part);
    total = it == ix.outside_by_strata.end() ? 0 : it->second;
  }
  std::sort(met.begin(), met.end());
  met.erase(std::unique(met.begin(), met.end()), met.end());
  for (int32_t h : met) total -= ix.outside[(size_t)h];
  return total;
}

}  // namespace orv_domain
