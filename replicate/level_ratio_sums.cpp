// The RATIO pairs within DOMAIN levels to twice the precision (see
// level_ratio_sums.h): the units' and strata's sums from one read of the
// kept rows, and each replicate's totals from them.
#include "replicate/level_ratio_sums.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "frame/host_ranges.h"
#include "frame/missing_values.h"
#include "replicate/replicate.h"
#include "replicate/replication.h"
#include "setup/summary_decls.h"

namespace orv_rep {

namespace {

inline bool finite(double x) { return !is_special_value(x); }

// The bytes a cell takes in memory while the sums are formed (the cell and
// its entry in the index).
constexpr int64_t kCellBytes = (int64_t)sizeof(LevelRatioCell) + 48;

// BRR's and the bootstrap's parts of the units: at least this many units a
// part, their sums within kPartBytes unless a single part passes it.
constexpr int64_t kPartUnits = 16384;
constexpr int64_t kPartBytes = (int64_t)64 << 20;

// The cells of units or strata in CSR form from (owner, cell) pairs in the
// order they were formed: per owner its cells by ascending key.
void to_rows(size_t owners, std::vector<std::pair<int32_t, LevelRatioCell>> &cells, std::vector<int64_t> &ptr,
             std::vector<LevelRatioCell> &out) {
  ptr.assign(owners + 1, 0);
  for (const auto &c : cells) ++ptr[(size_t)c.first + 1];
  for (size_t k = 1; k <= owners; ++k) ptr[k] += ptr[k - 1];
  out.resize(cells.size());
  std::vector<int64_t> next(ptr.begin(), ptr.end() - 1);
  for (const auto &c : cells) out[(size_t)next[(size_t)c.first]++] = c.second;
  std::vector<std::pair<int32_t, LevelRatioCell>>().swap(cells);
  for (size_t k = 0; k < owners; ++k)
    std::sort(out.begin() + ptr[k], out.begin() + ptr[k + 1],
              [](const LevelRatioCell &a, const LevelRatioCell &b) { return a.key < b.key; });
}

}  // namespace

int32_t begin_level_ratio_sums(ProcContext *ctx, Group &g) {
  LevelRatioSums &s = g.level_ratio;
  s = LevelRatioSums();
  const Layout &L = g.lay;
  const DesignContext *d = ctx->design;
  // Only where the units are clusters (the cells of a cluster are few beside
  // its rows); supplied replicate weights and rows as units keep the
  // ordinary sums.
  const bool method =
      d->method == VARMETHOD_JACKKNIFE || d->method == VARMETHOD_BRR || d->method == VARMETHOD_BOOTSTRAP;
  bool pairs = false;
  for (const Group::PairRef &pr : g.pairs) pairs = pairs || pr.combo >= 0;
  if (!pairs || !method || !g.clustered || d->repweights || L.E == 0 || L.T <= 1 || !g.keep_rows) return 0;
  s.Q = (int32_t)g.pairs.size();
  s.P = L.P;
  s.keys = (int64_t)(L.T - 1) * s.Q * s.P;
  // Within half of the memory the RATIO pairs may take (MEMSIZE, and at
  // least its default: these sums have no utility-file form, and a smaller
  // MEMSIZE sends other structures to utility files sooner), and within what
  // the pairs themselves, their sums and their results leave of it: the whole
  // sample's and the replicate's sums per key, BRR's and the bootstrap's
  // sums of the parts (level_ratio_replicate: at most 64 MB, or one part),
  // each key's last unit, and the cells twice over while they are formed
  // (the cells and their index; then the units' and the strata's).  Past it
  // the replicates keep the ordinary sums, with a NOTE.
  const int64_t room = ratio_pairs_room(ctx), half = ratio_pairs_memory() / 2;
  const int64_t budget = std::max<int64_t>(0, std::min(half, room));
  auto fall_back = [&]() {
    s = LevelRatioSums();
    host_issue_message(625, 3193, (long long)budget);
    return 0;
  };
  const double key_bytes = (double)s.keys * 2.0 * (double)sizeof(RunningSum);
  const double parts = d->method == VARMETHOD_JACKKNIFE
                           ? 0.0
                           : std::min((double)(((int64_t)g.U + kPartUnits - 1) / kPartUnits) * key_bytes,
                                      std::max((double)kPartBytes, key_bytes));
  const double fixed = 2.0 * key_bytes + parts + (double)s.keys * (double)(sizeof(int32_t) + sizeof(size_t));
  if (fixed > (double)budget) return fall_back();
  const int64_t cell_room = (budget - (int64_t)fixed) / (kCellBytes * 2);
  s.full_num.assign((size_t)s.keys, RunningSum());
  s.full_den.assign((size_t)s.keys, RunningSum());
  // Each row's terms into the whole sample's sums and its unit's (the index
  // finds a unit's cell of a key), in data order.
  std::vector<std::pair<int32_t, LevelRatioCell>> cells;
  std::unordered_map<int64_t, size_t> index;
  std::vector<int32_t> last_unit((size_t)s.keys, -1);
  std::vector<size_t> last_at((size_t)s.keys, 0);
  bool past = false;
  const int32_t st = g.rows.each_block([&](const double *rows, int64_t n) {
    const size_t width = (size_t)g.rows.width();
    for (int64_t i = 0; i < n && !past; ++i) {
      const double *row = rows + (size_t)i * width;
      const double w = std::ldexp(row[0], g.item_scale);
      const int32_t u = (int32_t)row[2], p = (int32_t)row[3];
      if (p < 0 || p >= s.P || u < 0 || u >= g.U) continue;  // (no such row is kept)
      for (int32_t e = 0; e < L.E; ++e) {
        const int32_t t = (int32_t)row[4 + e];
        if (t < 1 || t >= L.T) continue;
        for (int32_t q = 0; q < s.Q; ++q) {
          const Group::PairRef &pr = g.pairs[(size_t)q];
          if (pr.combo < 0) continue;
          const RatioCombo &c = L.combos[(size_t)pr.combo];
          double y = 0, x = 0;
          if (!row_side_value(L, row, c.num_kind == 1, c.num_index, pr.num_level, &y) ||
              !row_side_value(L, row, c.den_kind == 1, c.den_index, pr.den_level, &x))
            continue;
          const int64_t k = s.key(t, q, p);
          s.full_num[(size_t)k].add_joined_product(w, y);
          s.full_den[(size_t)k].add_joined_product(w, x);
          // The unit of the key's last row holds its cell at hand (rows
          // come mostly cluster by cluster); else the index finds it.
          size_t at = last_at[(size_t)k];
          if (last_unit[(size_t)k] != u) {
            const auto found = index.try_emplace((int64_t)u * s.keys + k, cells.size());
            if (found.second) {
              if ((int64_t)cells.size() >= cell_room) {
                past = true;
                return;
              }
              LevelRatioCell cell;
              cell.key = k;
              cells.push_back({u, cell});
            }
            at = found.first->second;
            last_unit[(size_t)k] = u;
            last_at[(size_t)k] = at;
          }
          LevelRatioCell &cell = cells[at].second;
          cell.num.add_joined_product(w, y);
          cell.den.add_joined_product(w, x);
        }
      }
    }
  });
  if (st != 0) return st;
  if (past) return fall_back();
  std::unordered_map<int64_t, size_t>().swap(index);
  to_rows((size_t)g.U, cells, s.unit_ptr, s.unit_cells);
  // The jackknife's strata: each stratum's cells from its units' in their
  // reading order.
  if (d->method == VARMETHOD_JACKKNIFE) {
    std::vector<std::pair<int32_t, LevelRatioCell>> strata;
    std::unordered_map<int64_t, size_t> at;
    for (int32_t h = 0; h < g.H; ++h) {
      at.clear();
      for (int32_t u : g.stratum_units[(size_t)h])
        for (int64_t i = s.unit_ptr[(size_t)u]; i < s.unit_ptr[(size_t)u + 1]; ++i) {
          const LevelRatioCell &c = s.unit_cells[(size_t)i];
          const auto [it, added] = at.try_emplace(c.key, strata.size());
          if (added) {
            LevelRatioCell cell;
            cell.key = c.key;
            strata.push_back({h, cell});
          }
          strata[it->second].second.num.add_joined(c.num);
          strata[it->second].second.den.add_joined(c.den);
        }
    }
    to_rows((size_t)g.H, strata, s.stratum_ptr, s.stratum_cells);
  }
  s.num = s.full_num;
  s.den = s.full_den;
  s.unknown.assign((size_t)L.T * g.pairs.size(), 0);
  s.whole.assign((size_t)(L.T - 1) * (size_t)s.Q, WholeLevelRatio());
  for (int32_t t = 1; t < L.T; ++t)
    for (int32_t q = 0; q < s.Q; ++q) {
      WholeLevelRatio &w = s.whole[(size_t)(t - 1) * (size_t)s.Q + (size_t)q];
      w.totals = level_ratio_of(g, t, q, g.full.data(), false);
      w.unknown_denominator = within_rounding_of_zero(w.totals.den.hi, w.totals.den_err);
      w.ratio = twice_quotient(w.totals.num, w.totals.den);
      w.rounding = ratio_rounding(w.totals, w.ratio.hi);
    }
  s.active = true;
  return 0;
}

void level_ratio_replicate(ProcContext *ctx, Group &g, int32_t r) {
  LevelRatioSums &s = g.level_ratio;
  if (!s.active) return;
  const DesignContext *d = ctx->design;
  if (d->method == VARMETHOD_JACKKNIFE) {
    // Deleting unit r of stratum h: X + X_h / (n - 1) - n / (n - 1) X_r,
    // for the keys the stratum holds; the others stay the whole sample's.
    for (int64_t k : s.changed) {
      s.num[(size_t)k] = s.full_num[(size_t)k];
      s.den[(size_t)k] = s.full_den[(size_t)k];
    }
    s.changed.clear();
    const int32_t h = g.jk_stratum[(size_t)r];
    const double n = g.stratified ? (double)g.stratum_units[(size_t)h].size() : (double)g.U;
    if (!(n > 1)) return;
    // n / (n - 1) and 1 / (n - 1) to twice the precision (n is a whole number).
    const TwiceDouble f = twice_quotient(TwiceDouble{n, 0}, TwiceDouble{n - 1, 0}),
                      per_other = twice_quotient(TwiceDouble{1, 0}, TwiceDouble{n - 1, 0});
    const TwiceDouble minus_f{-f.hi, -f.lo};
    int64_t j = s.unit_ptr[(size_t)r];
    const int64_t unit_end = s.unit_ptr[(size_t)r + 1];
    for (int64_t i = s.stratum_ptr[(size_t)h]; i < s.stratum_ptr[(size_t)h + 1]; ++i) {
      const LevelRatioCell &c = s.stratum_cells[(size_t)i];
      const size_t k = (size_t)c.key;
      RunningSum &num = s.num[k], &den = s.den[k];
      num.add_joined_scaled(per_other, c.num);
      den.add_joined_scaled(per_other, c.den);
      if (j < unit_end && s.unit_cells[(size_t)j].key == c.key) {
        num.add_joined_scaled(minus_f, s.unit_cells[(size_t)j].num);
        den.add_joined_scaled(minus_f, s.unit_cells[(size_t)j].den);
        ++j;
      }
      s.changed.push_back(c.key);
    }
    return;
  }
  // BRR and the bootstrap: every unit times its factor, the units taken in
  // parts of a fixed size on the host's threads and the parts' sums added in
  // their order, so that the sums do not depend on the threads.
  const int64_t U = g.U, K = s.keys;
  int64_t part = kPartUnits;
  while (part < U && (U + part - 1) / part * K * 2 * (int64_t)sizeof(RunningSum) > kPartBytes) part *= 2;
  const int64_t parts = std::max<int64_t>(1, (U + part - 1) / part);
  s.part_sums.resize((size_t)(parts * K * 2));
  run_host_ranges(parts, 1, [&](int64_t begin, int64_t end) {
    for (int64_t p = begin; p < end; ++p) {
      RunningSum *num = &s.part_sums[(size_t)(p * K * 2)], *den = num + K;
      std::fill(num, num + 2 * K, RunningSum());
      for (int64_t u = p * part; u < std::min(U, (p + 1) * part); ++u) {
        if (s.unit_ptr[(size_t)u] == s.unit_ptr[(size_t)u + 1]) continue;
        const double f = unit_factor(ctx, g, r, (int32_t)u);
        if (f == 0) continue;
        for (int64_t i = s.unit_ptr[(size_t)u]; i < s.unit_ptr[(size_t)u + 1]; ++i) {
          const LevelRatioCell &c = s.unit_cells[(size_t)i];
          num[c.key].add_joined_scaled(f, c.num);
          den[c.key].add_joined_scaled(f, c.den);
        }
      }
    }
  });
  std::fill(s.num.begin(), s.num.end(), RunningSum());
  std::fill(s.den.begin(), s.den.end(), RunningSum());
  for (int64_t p = 0; p < parts; ++p) {
    const RunningSum *num = &s.part_sums[(size_t)(p * K * 2)], *den = num + K;
    for (int64_t k = 0; k < K; ++k) {
      s.num[(size_t)k].add_joined(num[k]);
      s.den[(size_t)k].add_joined(den[k]);
    }
  }
}

LevelRatio level_ratio_of(const Group &g, int32_t t, int32_t q, const double *vec, bool replicate) {
  const LevelRatioSums &s = g.level_ratio;
  const std::vector<RunningSum> &nums = replicate ? s.num : s.full_num, &dens = replicate ? s.den : s.full_den;
  RunningSum num, den;
  for (int32_t p = 0; p < s.P; ++p) {
    const size_t k = (size_t)s.key(t, q, p);
    const double f = poststratum_factor(g, vec, p);
    num.add_joined_scaled(f, nums[k]);
    den.add_joined_scaled(f, dens[k]);
  }
  LevelRatio out;
  out.num = num.normalized();
  out.den = den.normalized();
  out.num_err = num.err;
  out.den_err = den.err;
  out.finite = finite(out.num.hi) && finite(out.den.hi) && finite(num.err) && finite(den.err);
  return out;
}

}  // namespace orv_rep
