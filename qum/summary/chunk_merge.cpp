// A summarised chunk merged into the BY group: its levels, its cells' sums
// (whole, or in parts on the threads) and its order values.
#include <algorithm>

#include "qum/data/common.h"
#include "qum/parallel.h"
#include "qum/summary/accumulators.h"

namespace qum::summary {

using namespace detail;

// Folds the sums of cell c of a chunk and merges them into cell d of the
// group's table (copies them into a cell the group did not have yet).
void Engine::merge_cell_sums(Table &dst, uint32_t d, bool fresh, ChunkTable &src, uint32_t c) {
  const Plan &p = *src.plan;
  const size_t na = p.accs.size(), np = p.pairs.size(), nv = p.vals.size();
  const size_t nf = p.nfull, nc = p.ncount;
  dst.freq[d] += src.freq[c];
  dst.n34[d] += src.n34[c];
  for (size_t k = 0; k < na; ++k) {
    const Plan::AccSlot &sl = p.accs[k];
    if (sl.counts()) {
      CountAcc &a = src.counts[c * nc + (size_t)sl.place];
      count_fold(a);
      CountSums &x = dst.counts[d * nc + (size_t)sl.place];
      if (fresh) {
        x = CountSums{a.n, a.nmiss, a.sw, a.sw2};
      } else {
        x.n += a.n;
        x.nmiss += a.nmiss;
        x.sw.add(a.sw);
        x.sw2.add(a.sw2);
      }
      continue;
    }
    Acc &a = src.accs[c * nf + (size_t)sl.place];
    acc_fold(a);
    if (fresh)
      dst.accs[d * nf + (size_t)sl.place] = static_cast<const Sums &>(a);
    else
      acc_merge(dst.accs[d * nf + (size_t)sl.place], a);
  }
  for (size_t k = 0; k < np; ++k) {
    PairAcc &q = src.pairs[c * np + k];
    pair_fold(q);
    PairSums &x = dst.pairs[d * np + k];
    if (fresh)
      x = static_cast<const PairSums &>(q);
    else
      pair_merge(x, q);
  }
  for (size_t k = 0; k < nv; ++k) {
    const ValCell &y = src.vals[c * nv + k];
    ValCell &x = dst.vals[d * nv + k];
    if (y.row < x.row) x = y;
  }
}

// Adds a chunk's cells to the group's, in their order.
void Engine::merge_table(Table &dst, ChunkTable &src, const std::vector<int> &key_vars,
                         const std::vector<std::vector<uint32_t>> &level_map, std::vector<uint32_t> &cell_map,
                         const std::vector<uint32_t> *parent_map) {
  const int nk = src.nkeys;
  uint32_t *key = tuple_.data();
  cell_map.resize(src.ncells);
  for (uint32_t c = 0; c < src.ncells; ++c) {
    bool fresh = false;
    for (int j = 0; j < nk; ++j) {
      const size_t vi = (size_t)key_vars[(size_t)j];
      key[j] = level_map[vi][src.keys[(size_t)c * nk + j]];
      fresh |= key[j] >= levels_before_[vi];
    }
    const uint32_t before = dst.ncells;
    const uint32_t d = fresh ? dst.add_new(key) : dst.find_or_add(key);
    cell_map[c] = d;
    merge_cell_sums(dst, d, d >= before, src, c);
  }
  dst.last = UINT32_MAX;
  if (!src.plan->ords.empty()) keep_order_values(dst, src, cell_map, parent_map);
}

// Adds a chunk's order values to the group's columns (in the chunk's row
// order, each with its cell in the group's numbering: the column takes over
// the chunk's pages); when the columns of all the crossings together pass
// the budget, each goes to a utility file once it is worth one
// (OrderValues::past_budget).
bool Engine::keep_order_values(Table &dst, ChunkTable &src, const std::vector<uint32_t> &cell_map,
                               const std::vector<uint32_t> *parent_map) {
  for (size_t k = 0; k < src.order_values.size(); ++k) {
    OrderRun &run = src.order_values[k];
    for (const OrderPageFill &p : run.pages())
      for (OrderValue *e = p.values, *end = p.values + p.count; e != end; ++e)
        e->cell = e->cell & kParentCell ? (*parent_map)[e->cell & ~kParentCell] | kParentCell : cell_map[e->cell];
    if (order_failed_)
      run.clear();
    else if (!dst.columns[k].take(run))
      order_failed_ = true;
  }
  if (order_spilled_ || order_failed_) return !order_failed_;
  int64_t bytes = 0;
  for (Crossing &c : crossings_)
    for (Table *t : {&c.base, &c.residual})
      for (const OrderValues &col : t->columns) bytes += (int64_t)col.bytes();
  if (bytes <= order_budget_) return true;
  order_spilled_ = true;
  qum::data::message(kGroup, 21, (long long)order_budget_);
  for (Crossing &c : crossings_)
    for (Table *t : {&c.base, &c.residual})
      for (OrderValues &col : t->columns)
        if (!order_failed_ && !col.past_budget()) order_failed_ = true;  // the first failure ends them (said once)
  OrderPagePool::instance().release_all();
  return !order_failed_;
}

// The values of an order variable not kept: a utility file or the sort
// failed, and said why in an ERROR of its own, which the module's report of
// the status would only repeat.
static int32_t order_file_failed() {
  qum::data::status_explained(status(ST_ORDER_FILE));
  return status(ST_ORDER_FILE);
}

int32_t Engine::sort_order_columns() {
  if (order_failed_) return order_file_failed();
  const int threads = qum::thread_count();
  for (Crossing &c : crossings_) {
    // A derived crossing's values: from its parent's cells and its own rows'
    // cells to the cells aggregated from them.
    if (!c.root && c.cells != &c.base) {
      // It shows the cells of another derived crossing with the same slots,
      // whose columns hold the same values.
      c.residual.columns.clear();
    } else if (!c.root && !c.plan.ords.empty()) {
      const Crossing &p = crossings_[(size_t)c.parent];
      const int nk = c.base.nkeys;
      std::vector<uint32_t> key((size_t)nk + 1), from_parent(p.base.ncells), from_own(c.residual.ncells);
      for (uint32_t pc = 0; pc < p.base.ncells; ++pc) {
        for (int j = 0; j < nk; ++j) key[(size_t)j] = p.base.keys[(size_t)pc * p.base.nkeys + c.parent_col[(size_t)j]];
        from_parent[pc] = c.base.ready_index().find(key.data(), c.base.keys, nk);
      }
      for (uint32_t rc = 0; rc < c.residual.ncells; ++rc)
        from_own[rc] = c.base.ready_index().find(c.residual.keys.data() + (size_t)rc * nk, c.base.keys, nk);
      c.base.columns = std::move(c.residual.columns);
      c.residual.columns.clear();
      if (c.parent_cells) {
        // The parent's cells kept, its own rows' cells after them; sorted on
        // those, the values equal in value and weight but of other cells
        // change places only, which changes no sum.
        const uint32_t np = p.base.ncells;
        c.value_cell = std::move(from_parent);
        c.value_cell.insert(c.value_cell.end(), from_own.begin(), from_own.end());
        for (OrderValues &col : c.base.columns)
          if (!col.remap_cells([&](uint32_t x) { return x & kParentCell ? x & ~kParentCell : np + x; }, threads))
            return order_file_failed();
      } else {
        for (OrderValues &col : c.base.columns)
          if (!col.remap_cells(
                  [&](uint32_t x) { return x & kParentCell ? from_parent[x & ~kParentCell] : from_own[x]; }, threads))
            return order_file_failed();
      }
    }
    for (OrderValues &col : c.base.columns)
      if (!col.sort(threads)) return order_file_failed();
  }
  return 0;
}

// Adds a chunk to the BY group: its new levels (in their order of first
// appearance), then its cells (those of the crossings merged in parts are
// left to merge_part).
void Engine::merge_chunk(ChunkState &st) {
  // The chunk's limited cells not merged yet count with the group's as the
  // group's grow (LimitedCells).
  struct Merging {
    ChunkState *&at;
    ~Merging() { at = nullptr; }
  } merging{merging_};
  merging_ = &st;
  // What a pass at scale found of the chunk's rows (scale_block).
  if (scaled_) {
    product_exponent_.resize(st.product_exponent.size(), INT32_MIN);
    for (size_t c = 0; c < st.product_exponent.size(); ++c)
      product_exponent_[c] = std::max(product_exponent_[c], st.product_exponent[c]);
    smallest_weight_ = std::min(smallest_weight_, st.smallest_weight);
  }
  st.group_level.resize(cvars_.size());
  levels_before_.resize(cvars_.size());
  for (size_t vi = 0; vi < cvars_.size(); ++vi) {
    ClassVar &v = cvars_[vi];
    levels_before_[vi] = (uint32_t)v.levels.size();
    const std::vector<Level> &local = st.levels[vi].levels;
    std::vector<uint32_t> &map = st.group_level[vi];
    map.resize(local.size());
    // The first chunk of a pass on threads tells how many levels the group
    // may have (as merge_chunk's tables).
    // (The index of their texts gets room for as many, up to
    // kIndexRoom, so that it is not rehashed at each doubling.)
    if (v.levels.empty() && group_chunks_ > 1) {
      v.levels.reserve(local.size() * (size_t)group_chunks_);
      v.text_index.reserve(std::min(local.size() * (size_t)group_chunks_, Table::kIndexRoom));
    }
    for (size_t id = 0; id < local.size(); ++id) {
      const Level &l = local[id];
      uint32_t g = v.text_index.find(l.text, v.levels);
      if (g == UINT32_MAX) {
        g = (uint32_t)v.levels.size();
        v.levels.push_back(l);
        v.levels.back().used = false;
        v.text_index.insert(g, v.levels);
      }
      if (l.used) v.levels[g].used = true;
      map[id] = g;
    }
  }
  for (size_t c = 0; c < st.first_set.size(); ++c)
    if (st.first_set[c] && !shift_set_[c]) {
      shift_[c] = st.first[c];
      shift_set_[c] = 1;
    }
  chunk_cells_.resize(crossings_.size());
  st.group_cell.resize(crossings_.size());
  st.new_from.resize(crossings_.size());
  for (int ci : parted_) {
    // The chunk's cells numbered in the group's table, their sums left to
    // the parts (merge_part).
    Table &dst = crossings_[ci].base;
    const ChunkTable &src = st.tables[(size_t)ci];
    const std::vector<int> &key_vars = crossings_[ci].key_vars;
    const int nk = src.nkeys;
    std::vector<uint32_t> &cells = st.group_cell[(size_t)ci];
    cells.resize(src.ncells);
    st.new_from[(size_t)ci] = dst.ncells;
    // The keys and their hashes first, so that the index's slots (scattered
    // over a large table) are asked of memory some cells ahead of their use.
    chunk_keys_.resize((size_t)src.ncells * (size_t)nk);
    chunk_hashes_.resize(src.ncells);
    chunk_fresh_.resize(src.ncells);
    for (uint32_t c = 0; c < src.ncells; ++c) {
      uint32_t *key = chunk_keys_.data() + (size_t)c * nk;
      bool fresh = false;
      for (int j = 0; j < nk; ++j) {
        const size_t vi = (size_t)key_vars[(size_t)j];
        key[j] = st.group_level[vi][src.keys[(size_t)c * nk + j]];
        fresh |= key[j] >= levels_before_[vi];
      }
      chunk_hashes_[c] = KeyIndex::hash(key, nk);
      chunk_fresh_[c] = fresh;
    }
    constexpr uint32_t kAhead = 16;
    const KeyIndex &index = dst.ready_index();
    for (uint32_t c = 0; c < std::min(kAhead, src.ncells); ++c) index.prefetch(chunk_hashes_[c]);
    for (uint32_t c = 0; c < src.ncells; ++c) {
      if (c + kAhead < src.ncells) index.prefetch(chunk_hashes_[c + kAhead]);
      const uint32_t *key = chunk_keys_.data() + (size_t)c * nk;
      cells[c] = chunk_fresh_[c] ? dst.add_new(key, true, chunk_hashes_[c]) : dst.find_or_add(key, true, chunk_hashes_[c]);
    }
    dst.last = UINT32_MAX;
  }
  for (int ci : roots_) {
    if (std::find(parted_.begin(), parted_.end(), ci) != parted_.end()) continue;
    // The first chunk of a pass on threads tells how many cells the group
    // may have (its cells in every chunk, at most a chunk's rows each): the
    // arrays of whole cells get that room, untouched, so that they are not
    // copied as they grow (but for cells held within a limit, whose tables
    // grow as they would on one thread).
    Table &dst = crossings_[ci].base;
    const bool limited = crossings_[ci].cells_limited;
    if (dst.ncells == 0 && group_chunks_ > 1 && !limited)
      dst.reserve_cells((size_t)std::min<int64_t>((int64_t)st.tables[(size_t)ci].ncells, qum::chunk_shape().chunk_rows) *
                        (size_t)group_chunks_);
    if (limited) counted_room(chunk_cells_[(size_t)ci], st.tables[(size_t)ci].ncells);
    merge_table(dst, st.tables[(size_t)ci], crossings_[ci].key_vars, st.group_level, chunk_cells_[(size_t)ci], nullptr);
    // A chunk's table of cells held within a limit gives its memory back
    // once merged, before the next one grows the group's.
    if (limited) drop_limited_table(st, ci);
  }
  for (int ci : deriveds_) {
    const bool limited = crossings_[ci].cells_limited;
    if (limited) counted_room(chunk_cells_[(size_t)ci], st.tables[(size_t)ci].ncells);
    merge_table(crossings_[ci].residual, st.tables[(size_t)ci], crossings_[ci].key_vars, st.group_level,
                chunk_cells_[(size_t)ci], &chunk_cells_[(size_t)crossings_[ci].parent]);
    if (limited) drop_limited_table(st, ci);
  }
}

// A root crossing whose chunks hold many cells (a sixteenth of a chunk's
// rows in the first) has its sums merged in parts, unless some crossing keeps
// order values (their cells are numbered as the chunks are merged).
bool Engine::start_parts(const ChunkState &first, int parts) {
  parted_.clear();
  parted_room_.clear();
  if (parts < 2) return false;
  for (const Crossing &c : crossings_)
    if (!c.plan.ords.empty()) return false;
  const int64_t chunk_rows = qum::chunk_shape().chunk_rows;
  for (int ci : roots_) {
    const int64_t cells = first.tables[(size_t)ci].ncells;
    if (crossings_[ci].key_vars.empty() || cells * 16 < chunk_rows || crossings_[ci].cells_limited) continue;
    parted_.push_back(ci);
    parted_room_.push_back(0);
  }
  room_for(first);
  return !parted_.empty();
}

bool Engine::has_room_for(const ChunkState &st) const {
  for (size_t r = 0; r < parted_.size(); ++r)
    if (crossings_[parted_[r]].base.ncells + (size_t)st.tables[(size_t)parted_[r]].ncells > parted_room_[r]) return false;
  return true;
}

// Room for the cells the group may have, as merge_chunk gives its tables
// (the cells of the chunk in every chunk), or twice the room there was.
void Engine::room_for(const ChunkState &st) {
  for (size_t r = 0; r < parted_.size(); ++r) {
    Table &dst = crossings_[parted_[r]].base;
    const size_t cells = st.tables[(size_t)parted_[r]].ncells;
    size_t &room = parted_room_[r];
    room = std::max({2 * room, dst.ncells + cells,
                     (size_t)std::min<int64_t>((int64_t)cells, qum::chunk_shape().chunk_rows) * (size_t)group_chunks_});
    dst.reserve_cells(room, true);
  }
}

// The cells of a root of parted_ are numbered by merge_chunk, in order of
// first appearance; part p of `parts` takes the sums of the cells whose
// numbers fall in it, chunk after chunk, so that each cell gets the same
// sums merged in the same order as merge_table gives it.  (The parts are
// runs of 64 cells in turn, apart in memory.)
void Engine::merge_part(int part, int parts, ChunkState &st) {
  for (int ci : parted_) {
    ChunkTable &src = st.tables[(size_t)ci];
    Table &dst = crossings_[ci].base;
    const std::vector<uint32_t> &cells = st.group_cell[(size_t)ci];
    const uint32_t new_from = st.new_from[(size_t)ci];
    for (uint32_t c = 0; c < src.ncells; ++c) {
      const uint32_t d = cells[c];
      if ((int)((d >> 6) % (uint32_t)parts) == part) merge_cell_sums(dst, d, d >= new_from, src, c);
    }
  }
}

}  // namespace qum::summary
