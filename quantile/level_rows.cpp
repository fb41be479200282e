// The levels of a DOMAIN request: the rows of the variable that have a level
// are read from the store once, sorted once and then taken level by level.
// In memory (within MEMSIZE) each level's rows are in a list of their own,
// so that a level costs its own rows and its units rather than every row of
// the group; past it they are in a utility file ordered by the host sort,
// then in a block of that file for each level.  The variance visits, of
// every stratum, only the rows whose linearized value is not 0 (those of the
// level) but for a stratum whose first row (in the order of the values) lies
// in the level: that row's value is the shift of the sums of the stratum's
// units, which every other row then moves, so such a stratum is visited in
// full, as a pass over the sorted store does.  Likewise with clusters for a
// stratum whose first PSU holds rows of the level; the other strata add
// nothing, and are passed over.
//
// Here: the rows read from the store, sorted (in memory on the host's
// threads, or by the host sort in a utility file, then put in a block of a
// file for each level) and counted.
#include "quantile/file_quantiles_internal.h"

#include "frame/host_ranges.h"
#include "frame/host_sort.h"
#include "store/in_memory.h"
#include "store/store.h"

namespace orv_file_quantiles {

// The memory the rows of the levels need in memory: the rows, two lists of
// their numbers and the levels' running weights (every level's marks at
// once, as the levels' passes run together: half a byte a row, of the 16
// kept here for a level's values and weights when the levels ran one by
// one; the sort's range of each row, 2 bytes, takes from the rest).
int64_t level_rows_bytes(int64_t rows) { return rows * (int64_t)(sizeof(LevelRow) + 8 + 16); }

// Per level the strata whose first row lies in it, from first_level.
void index_first_levels(LevelRows &lr) {
  const size_t L = (size_t)lr.levels;
  lr.first_start.assign(L + 1, 0);
  for (int32_t f : lr.first_level)
    if (f >= 0 && (size_t)f < L) ++lr.first_start[(size_t)f + 1];
  for (size_t l = 0; l < L; ++l) lr.first_start[l + 1] += lr.first_start[l];
  lr.first_strata.resize((size_t)lr.first_start[L]);
  std::vector<int64_t> next(lr.first_start.begin(), lr.first_start.end() - 1);
  for (size_t h = 0; h < lr.first_level.size(); ++h) {
    const int32_t f = lr.first_level[h];
    if (f >= 0 && (size_t)f < L) lr.first_strata[(size_t)next[(size_t)f]++] = (int32_t)h;
  }
}

// Calls f(row) for every row in the file, in order; false after a failed read.
template <class F>
bool each_filed_row(Work &w, LevelRows &lr, F f) {
  if (host_failed(w, host_utilfile_seek(lr.file, 0))) return false;
  lr.block.resize(4096);
  for (int64_t done = 0; done < lr.count;) {
    const int64_t k = std::min<int64_t>(lr.count - done, (int64_t)lr.block.size());
    if (host_failed(w, host_utilfile_read(lr.file, lr.block.data(), k * (int64_t)sizeof(LevelRow)))) return false;
    for (int64_t i = 0; i < k; ++i) f(lr.block[(size_t)i]);
    done += k;
  }
  return true;
}

// Sorts the rows written to lr.file with the host sort; false after its message.
bool sort_filed_rows(Work &w, LevelRows &lr) {
  SortKeySpec keys[4];
  memset(keys, 0, sizeof keys);
  const uint32_t offsets[4] = {offsetof(LevelRow, value), offsetof(LevelRow, weight), offsetof(LevelRow, unit),
                               offsetof(LevelRow, level)};
  for (int i = 0; i < 4; ++i) {
    keys[i].offset = offsets[i];
    keys[i].length = i < 2 ? 8 : 4;
    keys[i].kind = i < 2 ? 1 : 2;
    keys[i].ascending = 1;
  }
  return sort_file(w, &lr.file, (int64_t)sizeof(LevelRow), lr.count, keys, 4);
}

// Where each part's rows of a group (a level, or a stratum) go in the
// groups' list: the groups one after another, a group's rows part after
// part (at[p][g]), and where each group starts (start, groups + 1 of them).
void lay_out_parts(int64_t parts, int32_t groups, const std::vector<std::vector<int64_t>> &per_part,
                   std::vector<std::vector<int64_t>> &at, std::vector<int64_t> &start) {
  start.assign((size_t)groups + 1, 0);
  for (int64_t p = 0; p < parts; ++p) at[(size_t)p].assign((size_t)groups, 0);
  for (int32_t g = 0; g < groups; ++g) {
    int64_t next = start[(size_t)g];
    for (int64_t p = 0; p < parts; ++p) {
      at[(size_t)p][(size_t)g] = next;
      next += per_part[(size_t)p][(size_t)g];
    }
    start[(size_t)g + 1] = next;
  }
}

// What the sorted rows in memory tell of the levels and units, on the host's
// threads: every level's rows (level_rows), the PSUs with a row (seen), per
// stratum its rows (unit_rows) and the level that walks it (first_level, of
// its first row where no unit without a value or a level comes before it),
// and the lists of the rows' numbers level by level and (without clusters)
// stratum by stratum, in row order.  Parts of the rows are counted each on
// its own and the counts added in order.
bool count_sorted_rows(Work &w, LevelRows &out, const std::vector<double> &missing_units,
                       std::vector<int64_t> &unit_rows) {
  const int64_t n = out.count;
  const int32_t L = out.levels, H = w.clusters ? 0 : w.H;
  const size_t groups = (size_t)L + (size_t)H + (w.clusters ? (size_t)w.U : 0);
  // Parts: enough for the threads, few enough that their counts stay small.
  const int64_t parts = std::max<int64_t>(1, std::min<int64_t>({64, n / (int64_t)kShareRows, (int64_t)(((size_t)1 << 24) / std::max<size_t>(groups, 1))}));
  auto part_lo = [&](int64_t p) { return p * n / parts; };
  const LevelRow *rows = out.rows.data();
  // Per part: rows per level, rows per stratum, its first row per stratum, its PSUs.
  std::vector<std::vector<int64_t>> per_level((size_t)parts), per_unit((size_t)parts);
  std::vector<std::vector<int64_t>> first_row((size_t)parts);
  std::vector<std::vector<uint8_t>> seen((size_t)parts);
  run_host_ranges(parts, 1, [&](int64_t b, int64_t e) {
    for (int64_t p = b; p < e; ++p) {
      std::vector<int64_t> &lv = per_level[(size_t)p], &un = per_unit[(size_t)p], &fr = first_row[(size_t)p];
      lv.assign((size_t)L, 0);
      un.assign((size_t)H, 0);
      fr.assign((size_t)H, -1);
      if (w.clusters) seen[(size_t)p].assign((size_t)w.U, 0);
      for (int64_t i = part_lo(p); i < part_lo(p + 1); ++i) {
        const LevelRow &r = rows[i];
        ++lv[(size_t)r.level];
        if (r.unit < 0) continue;
        if (w.clusters) {
          seen[(size_t)p][(size_t)r.unit] = 1;
        } else {
          if (un[(size_t)r.unit]++ == 0) fr[(size_t)r.unit] = i;
        }
      }
    }
  });
  // Where each part's rows of a group (a level, or a stratum) go in its
  // list: the groups one after another, a group's rows part after part.
  std::vector<std::vector<int64_t>> level_at((size_t)parts), unit_at((size_t)parts);
  lay_out_parts(parts, L, per_level, level_at, out.level_start);
  lay_out_parts(parts, H, per_unit, unit_at, out.unit_start);
  for (int32_t l = 0; l < L; ++l) out.level_rows[(size_t)l] = out.level_start[(size_t)l + 1] - out.level_start[(size_t)l];
  for (int32_t h = 0; h < H; ++h) {
    unit_rows[(size_t)h] = out.unit_start[(size_t)h + 1] - out.unit_start[(size_t)h];
    // The level of the stratum's first row: in the first part that has one.
    int32_t fv = -1;
    for (int64_t p = 0; p < parts && fv < 0; ++p)
      if (first_row[(size_t)p][(size_t)h] >= 0) fv = rows[first_row[(size_t)p][(size_t)h]].level;
    out.first_level[(size_t)h] = out.walking_level(h, fv, missing_units[(size_t)h]);
  }
  for (int64_t p = 0; p < parts && w.clusters; ++p)
    for (int32_t u = 0; u < w.U; ++u) out.seen[(size_t)u] |= seen[(size_t)p][(size_t)u];
  // Every place in the lists is written below (left unset until then).
  out.by_level.clear();
  out.by_level.resize((size_t)out.level_start[(size_t)L]);
  out.by_unit.clear();
  out.by_unit.resize((size_t)out.unit_start[(size_t)H]);
  run_host_ranges(parts, 1, [&](int64_t b, int64_t e) {
    for (int64_t p = b; p < e; ++p) {
      std::vector<int64_t> &la = level_at[(size_t)p], &ua = unit_at[(size_t)p];
      for (int64_t i = part_lo(p); i < part_lo(p + 1); ++i) {
        const LevelRow &r = rows[i];
        out.by_level[(size_t)la[(size_t)r.level]++] = (int32_t)i;
        if (!w.clusters && r.unit >= 0) out.by_unit[(size_t)ua[(size_t)r.unit]++] = (int32_t)i;
      }
    }
  });
  return true;
}

// Room for up to `rows` rows of L levels: in memory, or (`in_memory` false)
// a utility file open for writing.  False after the host's message.
bool begin_level_rows(Work &w, int32_t L, int64_t rows, bool in_memory, LevelRows &out) {
  out.levels = L;
  out.count = 0;
  out.close();
  out.pages = nullptr;
  if (in_memory) {
    // Room for every row, not touched before it is written.
    if (out.rows.size() < (size_t)rows) {
      LargeVector<LevelRow>().swap(out.rows);
      out.rows.resize((size_t)std::max<int64_t>(rows, 1));
    }
    return true;
  }
  UtilityFileAttrs attrs;
  memset(&attrs, 0, sizeof attrs);
  if (host_failed(w, host_utilfile_create(&out.file, &attrs))) return false;
  return !host_failed(w, host_utilfile_seek(out.file, UTILFILE_SEEK_START_WRITE));
}

bool sort_and_count_level_rows(Work &w, bool in_memory, std::vector<double> &missing_units, LevelRows &out);

// One pass over the store for variable k and DOMAIN request d: the rows with
// a value and a level, in memory or (`in_memory` false) in a utility file,
// sorted, and the units of the levels (level_units.h: a row with a value and
// no level, whose DOMAIN value is missing, is a unit of value 0 in every
// level, as a row without a value under NOMCAR; without NOMCAR a row without
// a value is a unit of value 0 in the levels but its own, and under
// POSTSTRATA none).
bool read_level_rows(Work &w, int32_t k, int32_t d, bool in_memory, LevelRows &out) {
  ProcContext *ctx = w.ctx;
  InMemoryStore *s = w.s;
  const int32_t L = ctx->domain_level_counts[d];
  const int32_t col = s->continuous_vars.first_column + k, dcol = s->domain_vars[d].first_column;
  const bool keep_missing = s->nomcar && s->continuous_missing && s->continuous_missing[k];
  const bool outside_units = !s->nomcar && !ctx->poststrata_opts;
  if (!begin_level_rows(w, L, s->rows_used, in_memory, out)) return false;
  std::vector<double> missing_units;  // without clusters: per stratum, rows without a value or a level
  std::vector<UncountedUnits::Entry> uncounted;  // without clusters: per row the level that does not count it
  std::vector<int32_t> state;                    // with clusters: per PSU its state (level_units.h)
  if (w.clusters)
    out.seen.assign((size_t)w.U, 0), state.assign((size_t)w.U, orv_level_units::kNoRow);
  else
    missing_units.assign((size_t)w.H, 0);
  if (!rewind(w)) return false;
  // The store's rows are read a block at a time; every share of a block is
  // mapped and sorted out on a host thread (its rows with a value and a
  // level packed at its start), then the shares are taken in order.
  // A block takes room for the group's rows, at most a batch of the store's.
  const int32_t columns = s->row_columns;
  constexpr int32_t kShare = 1 << 12;
  const int32_t block_rows = (int32_t)std::max<int64_t>(
      1, std::min<int64_t>(s->rows_used, store_batch_rows((int64_t)s->row_bytes + (int64_t)sizeof(LevelRow))));
  struct Share {
    int32_t taken = 0;
    int32_t no_unit = -1;         // the share's first row that lies in no unit of the design
    std::vector<int32_t> missing;  // the units of its rows without a value (NOMCAR) or without a level
    std::vector<std::pair<int32_t, int32_t>> own_missing;  // (unit, level) of its level's rows without a value
  };
  LargeVector<double> &block = out.store_block;
  LargeVector<LevelRow> &made = out.made;
  block.resize((size_t)columns * (size_t)block_rows, 0.0);
  made.resize((size_t)block_rows, LevelRow{});
  std::vector<Share> shares((size_t)((block_rows + kShare - 1) / kShare));
  std::vector<int64_t> share_at(shares.size());
  for (int32_t first = 0; first < s->rows_used; first += block_rows) {
    const int32_t in_block = std::min<int32_t>(block_rows, s->rows_used - first);
    if (host_failed(w, host_utilfile_read(s->store_file, block.data(), (int64_t)in_block * s->row_bytes))) return false;
    const int32_t block_shares = (in_block + kShare - 1) / kShare;
    run_host_ranges(block_shares, 1, [&](int64_t b, int64_t e) {
      for (int64_t t = b; t < e; ++t) {
        Share &sh = shares[(size_t)t];
        sh.taken = 0;
        sh.no_unit = -1;
        sh.missing.clear();
        sh.own_missing.clear();
        LevelRow *to = &made[(size_t)t * kShare];
        const int32_t i0 = (int32_t)t * kShare, i1 = std::min(in_block, i0 + kShare);
        for (int32_t i = i0; i < i1 && sh.no_unit < 0; ++i) {
          double *row = &block[(size_t)i * (size_t)columns];
          map_store_row(s, row);
          const double wt = row_weight(s, row), x = row[col];
          if (special(wt) || wt <= 0) continue;
          const int32_t h = w.strata ? (int32_t)row[s->strata_vars.first_column] : 0;
          const int32_t u = w.clusters ? (int32_t)row[s->cluster_vars.first_column] : -1;
          const bool has_unit = h >= 0 && h < w.H && (!w.clusters || (u >= 0 && u < w.U));
          // A row with a weight that no stratum and PSU of the design holds
          // would be left out: the group ends.
          if (!has_unit || (w.clusters && (!w.strata ? 0 : s->cluster_stratum ? s->cluster_stratum[u] : -1) != h)) {
            sh.no_unit = i;
            break;
          }
          const int32_t unit = w.clusters ? u : h;
          const double v = row[dcol];
          const int32_t level = v >= 0 && v < L ? (int32_t)v : -1;
          if (special(x)) {
            // A row without a value counts as a unit of its stratum or PSU
            // (its linearized value is 0): under NOMCAR in every level, else
            // in the levels but its own.
            if (keep_missing || (outside_units && level < 0))
              sh.missing.push_back(unit);
            else if (outside_units)
              sh.own_missing.emplace_back(unit, level);
            continue;
          }
          if (level >= 0)
            to[sh.taken++] = LevelRow{x, wt, unit, level};
          else
            sh.missing.push_back(unit);  // no level (a missing DOMAIN value): a unit of value 0 in every level
        }
      }
    });
    for (int32_t t = 0; t < block_shares; ++t) {
      const Share &sh = shares[(size_t)t];
      if (sh.no_unit >= 0) {
        host_issue_message(836, 2374, first + sh.no_unit + 1);
        ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
        return false;
      }
      for (int32_t u : sh.missing) {
        if (w.clusters)
          state[(size_t)u] = orv_level_units::kEveryLevel;
        else
          missing_units[(size_t)u] += 1;
      }
      for (const auto &[u, level] : sh.own_missing) {
        if (w.clusters) {
          state[(size_t)u] = orv_level_units::after_row(state[(size_t)u], level, false);
        } else {
          missing_units[(size_t)u] += 1;
          uncounted.push_back(UncountedUnits::Entry{level, u, 1});
        }
      }
      const LevelRow *from = &made[(size_t)t * kShare];
      share_at[(size_t)t] = out.count;
      if (!in_memory && sh.taken > 0 &&
          host_failed(w, host_utilfile_write(out.file, from, (int64_t)sizeof(LevelRow) * sh.taken)))
        return false;
      out.count += sh.taken;
    }
    // In memory the shares' rows go to their places on the threads.
    if (in_memory)
      run_host_ranges(block_shares, 1, [&](int64_t b, int64_t e) {
        for (int64_t t = b; t < e; ++t)
          memcpy(out.rows.data() + share_at[(size_t)t], &made[(size_t)t * kShare],
                 sizeof(LevelRow) * (size_t)shares[(size_t)t].taken);
      });
  }
  out.uncounted.clear();
  if (!w.clusters) {
    out.uncounted.build(L, uncounted);
    return sort_and_count_level_rows(w, in_memory, missing_units, out);
  }
  if (!sort_and_count_level_rows(w, in_memory, missing_units, out)) return false;
  // The PSUs: those with a row of a value (seen by the count) count in every
  // level, the others as their rows without one say.
  for (int32_t u = 0; u < w.U; ++u) {
    if (out.seen[(size_t)u]) state[(size_t)u] = orv_level_units::kEveryLevel;
    out.seen[(size_t)u] = state[(size_t)u] != orv_level_units::kNoRow;
  }
  out.uncounted.build_psus(L, state, w.cluster_stratum, w.strata);
  return true;
}

// The sorted rows of lr.file put in blocks of a file that takes its place,
// one a level, each block's rows in the order of the sorted file: every row
// in its level's block and (without clusters) every row of a stratum whose
// first row lies in another level in that level's block too, so that a
// level's pass reads its own block alone (each row twice at most in all).
// The rows are put as the sorted file is read (a stratum's first level is
// known from its first row on); the calls return false after the host's
// message.
class LevelBlocks {
 public:
  LevelBlocks(Work &w, LevelRows &lr) : w_(w), lr_(lr) {}
  ~LevelBlocks() {
    if (blocks_) host_utilfile_close(blocks_, 1);
  }
  bool open() {
    UtilityFileAttrs attrs;
    memset(&attrs, 0, sizeof attrs);
    if (host_failed(w_, host_utilfile_create(&blocks_, &attrs))) return false;
    if (host_failed(w_, host_utilfile_seek(blocks_, UTILFILE_SEEK_START_WRITE))) return false;
    lr_.block_start.assign((size_t)lr_.levels + 1, 0);
    out_.reserve(kBatch);
    return true;
  }
  // Row r of the sorted file, in order.
  void put(const LevelRow &r) {
    put(r.level, r);
    const int32_t first = !w_.clusters && r.unit >= 0 ? lr_.first_level[(size_t)r.unit] : -1;
    if (first >= 0 && first != r.level) put(first, r);
  }
  // The blocks sorted by level, in place of lr.file.
  bool finish() {
    flush();
    if (failed_) return false;
    const size_t L = (size_t)lr_.levels;
    for (size_t l = 0; l < L; ++l) lr_.block_start[l + 1] += lr_.block_start[l];
    // The host sort keeps the order of rows of one block.
    SortKeySpec key;
    memset(&key, 0, sizeof key);
    key.offset = 0;
    key.length = 4;
    key.kind = 2;
    key.ascending = 1;
    if (!sort_file(w_, &blocks_, (int64_t)sizeof(BlockRow), lr_.block_start[L], &key, 1)) return false;
    lr_.close();
    lr_.file = blocks_;
    blocks_ = nullptr;
    return true;
  }

 private:
  static constexpr size_t kBatch = 4096;
  void put(int32_t level, const LevelRow &r) {
    out_.push_back(BlockRow{__builtin_bswap32((uint32_t)level), 0, r});
    ++lr_.block_start[(size_t)level + 1];
    if (out_.size() == kBatch) flush();
  }
  void flush() {
    if (!failed_ && !out_.empty() &&
        host_failed(w_, host_utilfile_write(blocks_, out_.data(), (int64_t)(out_.size() * sizeof(BlockRow)))))
      failed_ = true;
    out_.clear();
  }
  Work &w_;
  LevelRows &lr_;
  UtilityFile *blocks_ = nullptr;
  std::vector<BlockRow> out_;
  bool failed_ = false;
};

// The rows of a request's levels sorted and what the units of the levels
// have in common (missing_units: without clusters, per stratum its rows
// without a value or a level); false after a failed read or write.
bool sort_and_count_level_rows(Work &w, bool in_memory, std::vector<double> &missing_units, LevelRows &out) {
  std::vector<int64_t> unit_rows(w.clusters ? 0 : (size_t)w.H, 0);
  out.units.assign(w.clusters ? 0 : (size_t)w.H, 0);
  out.first_level.assign(w.clusters ? 0 : (size_t)w.H, -1);
  out.level_rows.assign((size_t)out.levels, 0);
  LevelBlocks blocks(w, out);
  if (in_memory) {
    sort_level_rows(out.rows.data(), (size_t)out.count);
    if (!count_sorted_rows(w, out, missing_units, unit_rows)) return false;
  } else {
    auto note = [&](const LevelRow &r) {
      ++out.level_rows[(size_t)r.level];
      if (r.unit >= 0) {
        if (w.clusters) {
          out.seen[(size_t)r.unit] = 1;
        } else if (unit_rows[(size_t)r.unit]++ == 0) {
          out.first_level[(size_t)r.unit] = out.walking_level(r.unit, r.level, missing_units[(size_t)r.unit]);
        }
      }
      blocks.put(r);
    };
    if (!sort_filed_rows(w, out) || !blocks.open() || !each_filed_row(w, out, note)) return false;
  }
  for (size_t h = 0; h < out.units.size(); ++h) out.units[h] = missing_units[h] + (double)unit_rows[h];
  index_first_levels(out);
  return in_memory || blocks.finish();
}

}  // namespace orv_file_quantiles
