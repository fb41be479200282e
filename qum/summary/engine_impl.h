// Inner records of the summary engine (see engine.h for the model).
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "frame/twice_precision.h"
#include "qum/parallel.h"
#include "qum/summary/big_memory.h"
#include "qum/summary/engine.h"
#include "qum/summary/order_values.h"

namespace qum::summary {

inline double missing_value() { return std::bit_cast<double>(HOST_MISSING_BITS(MISSING_CODE_STD)); }

constexpr int32_t kBlock = 64;  // rows summed plainly before a fold

// The most cells of a block's rows in the root crossings held at once
// (rows times roots; see process_block): 16 MiB with their runs.
constexpr size_t kRootCellsRoom = size_t(1) << 20;

// The most a block may weigh against its anchor, the weight of the rows
// whose mean its shift is (the cell's rows folded before it, or the row that
// gave the shift).  A block's sums about its shift K lose the digits of
// w (y - K)^2 against the moments they form; those moments hold at least
// (anchor weight) (block weight) / (their sum) times the square of the
// distance from K to the block's mean, so that the loss stays within the
// ratio of the two weights (its square for the sums of squared weights).  A
// row that would carry a block past the ratio starts a block of its own:
// about the cell's running mean when the rows folded weigh enough, else
// about its own value.  A first row of tiny weight far from the rest then
// costs no digit, and ordinary weights never reach the ratio.
constexpr double kAnchorRatio = 1024;

// The folded sums of one sum variable in one cell: what statistics read.
// Besides counts, extremes and the sums of the weights and squared weights,
// the moments of the values are kept about the cell's own weighted mean
// ybar, and merge with it exactly (Chan, Golub and LeVeque), so that they
// keep their digits for values far from 0: m2 = sum w (y - ybar)^2, and the
// co-moments of the pairs (r, w), r = w (y - ybar) (whose plain mean is 0),
// about their plain means: crr = sum r^2, crw = sum r (w - wbar) and
// cww = sum (w - wbar)^2, with wbar the plain mean weight.  Every other
// statistic follows (cell_moments): sum w y = sumw ybar, and, with the
// variable's shift K in the BY group, d = ybar - K and u = w (y - K) = r + d w,
// sum u = sumw d and the co-moments of (u, w): crr + 2 d crw + d^2 cww and
// crw + d cww.  Equal weights give crw = cww = 0 exactly, however large K.
struct Sums {
  double n = 0, nmiss = 0;
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  TwiceDouble sw, sw2;  // sum w, sum w^2 over the rows that count (TwiceDouble::add)
  TwiceDouble mean;     // their weighted mean ybar, kept to twice the precision
  double m2 = 0;        // sum w (y - ybar)^2
  double crr = 0, crw = 0, cww = 0;
  double wbar = 0;      // the rows' plain mean weight
};
static_assert(sizeof(Sums) == 120);

// Accumulator of one sum variable in one cell of a chunk: the sums and the
// open block of rows not yet folded into them.
struct Acc : Sums {
  int32_t bn = 0;  // rows in the open block
  double K = 0;    // shift of the open block (the cell's running mean)
  double Kw = 0;   // weight shift of the open block
  double Ka = 0;   // the anchor: the weight of the rows whose mean K is
  // Block sums over the rows that count, d = y - K and e = w - Kw:
  // w, w d, w d^2, w^2, w^2 d^2, e, e^2, w d e.
  double bw = 0, bwd = 0, bwdd = 0, bw2 = 0, bw2dd = 0, be = 0, bee = 0, bwde = 0;
};

// What a cell keeps of a variable of which only counts and weight sums are
// asked (statistics 1, 2, 6, 7; every character variable): the same fields
// of Sums, merged the same way.
struct CountSums {
  double n = 0, nmiss = 0;
  TwiceDouble sw, sw2;
};
static_assert(sizeof(CountSums) == 48);

// Accumulator of such a variable in one cell of a chunk.
struct CountAcc : CountSums {
  int32_t bn = 0;  // rows in the open block
  double bw = 0, bw2 = 0;
};

// Sums of a product variable (statistics 12, 31 and 60), and their
// accumulator.  Besides the plain sums, the co-moment of the pair about its
// rows' own weighted means, kept as the moments of a sum variable are
// (moved to the merged means and merged exactly): with W = sum w, the means
// mx and my to twice the precision, q = sum w^2, lx = sum w^2 (x - mx),
// ly = sum w^2 (y - my) and c = sum w^2 (x - mx)(y - my).
struct PairSums {
  double n = 0;
  TwiceDouble s, sv;  // sum w^2 x y, sum w^2 (x - Kx)(y - Ky)
  TwiceDouble W, mx, my;
  double q = 0, lx = 0, ly = 0, c = 0;
};
struct PairAcc : PairSums {
  int32_t bn = 0;
  double b = 0, bv = 0;
  // The open block about its shifts Kx, Ky (the running means, or the first
  // row's values), dx = x - Kx, dy = y - Ky: w, w dx, w dy, w^2, w^2 dx,
  // w^2 dy, w^2 dx dy.
  double Kx = 0, Ky = 0;
  double Ka = 0;  // the anchor of Kx and Ky (see kAnchorRatio)
  double bw = 0, bwx = 0, bwy = 0, bq = 0, bqx = 0, bqy = 0, bqxy = 0;
};

// The value of a value variable in a cell: that of the earliest row.
struct ValCell {
  double value = 0;
  uint64_t row = UINT64_MAX;
};

// acc_fold, acc_merge, pair_fold and pair_merge: see accumulators.h.

inline void count_fold(CountAcc &a) {
  if (a.bn == 0) return;
  a.sw.add(a.bw);
  a.sw2.add(a.bw2);
  a.bn = 0;
  a.bw = a.bw2 = 0;
}

inline void acc_add_count(CountAcc &a, double w) {
  a.n += 1;
  a.bw += w;
  a.bw2 += w * w;
  if (++a.bn == kBlock) count_fold(a);
}

// Open-addressing index from a key tuple (stored in a table) to its cell.
class KeyIndex {
 public:
  void clear() {
    std::fill(slots_.begin(), slots_.end(), 0u);
    used_ = 0;
  }
  // Room for `cells` cells without growing (an empty index).
  void reserve(size_t cells) {
    const size_t n = slots_for(cells);
    if (n > slots_.size()) slots_.assign(n, 0u);
  }
  // Room for `cells` cells without growing, the cells indexed kept (one
  // rehash instead of one a doubling).
  void grow_to(size_t cells, const std::vector<uint32_t> &keys, int nkeys);
  // The bytes of the slots that inserting one more cell makes (it doubles
  // them past half full), and of those it frees: {0, 0} when none.
  std::pair<size_t, size_t> insert_growth() const {
    if (!full()) return {0, 0};
    return {doubled() * sizeof(uint32_t), slots_.capacity() * sizeof(uint32_t)};
  }
  // The bytes of the slots reserve(cells) makes, and of those it frees.
  std::pair<size_t, size_t> reserve_growth(size_t cells) const {
    const size_t n = slots_for(cells);
    if (n <= slots_.size()) return {0, 0};
    return {n * sizeof(uint32_t), slots_.capacity() * sizeof(uint32_t)};
  }
  // That growth, made now.
  void grow_for_insert(const std::vector<uint32_t> &keys, int nkeys) {
    if (full()) grow(keys, nkeys);
  }
  // The cell whose key equals `key`, or UINT32_MAX (h: the key's hash).
  uint32_t find(const uint32_t *key, const std::vector<uint32_t> &keys, int nkeys) const {
    return find(key, hash(key, nkeys), keys, nkeys);
  }
  uint32_t find(const uint32_t *key, uint64_t h, const std::vector<uint32_t> &keys, int nkeys) const;
  // Inserts cell `cell` whose key is stored at keys[cell * nkeys].
  void insert(uint32_t cell, const std::vector<uint32_t> &keys, int nkeys) {
    insert(cell, hash(nkeys ? keys.data() + (size_t)cell * nkeys : nullptr, nkeys), keys, nkeys);
  }
  void insert(uint32_t cell, uint64_t h, const std::vector<uint32_t> &keys, int nkeys);
  // Asks memory for the slot where a key of hash h is looked up first.
  void prefetch(uint64_t h) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[h & (slots_.size() - 1)]);
  }
  static uint64_t hash(const uint32_t *key, int nkeys) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ (uint64_t)nkeys;
    for (int i = 0; i < nkeys; ++i) {
      h ^= key[i];
      h *= 0xBF58476D1CE4E5B9ull;
      h ^= h >> 31;
    }
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    return h;
  }

 private:
  void grow(const std::vector<uint32_t> &keys, int nkeys);
  // The cells indexed put into n slots.
  void rehash(size_t n, const std::vector<uint32_t> &keys, int nkeys);
  // Whether one more cell passes half the slots (the index then doubles).
  bool full() const { return (used_ + 1) * 2 > slots_.size(); }
  // The slots after a doubling, and those that hold `cells` cells (doubled
  // from the slots there are).
  size_t doubled() const { return slots_.empty() ? 16 : slots_.size() * 2; }
  size_t slots_for(size_t cells) const {
    size_t n = slots_.empty() ? 16 : slots_.size();
    while ((cells + 1) * 2 > n) n *= 2;
    return n;
  }
  std::vector<uint32_t> slots_;  // cell + 1, 0 = empty
  size_t used_ = 0;

 public:
  size_t bytes() const { return slots_.capacity() * 4; }
};

inline uint32_t KeyIndex::find(const uint32_t *key, uint64_t h, const std::vector<uint32_t> &keys, int nkeys) const {
  if (slots_.empty()) return UINT32_MAX;
  size_t mask = slots_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    uint32_t s = slots_[i];
    if (s == 0) return UINT32_MAX;
    const uint32_t *k = keys.data() + (size_t)(s - 1) * nkeys;
    int j = 0;
    while (j < nkeys && k[j] == key[j]) ++j;
    if (j == nkeys) return s - 1;
  }
}

inline void KeyIndex::insert(uint32_t cell, uint64_t h, const std::vector<uint32_t> &keys, int nkeys) {
  if (full()) grow(keys, nkeys);
  size_t mask = slots_.size() - 1;
  size_t i = h & mask;
  while (slots_[i]) i = (i + 1) & mask;
  slots_[i] = cell + 1;
  ++used_;
}

// What one crossing keeps per cell.
struct Plan {
  struct AccSlot {
    int set, pos, col;
    bool is_char, sq;
    bool values;  // statistics of the values are asked (else counts and weight sums only)
    bool counts() const { return is_char || !values; }
    int place = 0;  // its place among the full or the count slots of a cell
  };
  struct PairSlot {
    int set, pos, col_x, col_y;
  };
  struct ValSlot {
    int set, pos, col;
    bool missing_counts;
  };
  struct OrdSlot {
    int set, pos, col;
  };
  std::vector<AccSlot> accs;
  size_t nfull = 0, ncount = 0;  // full slots (Sums) and count slots (CountSums)
  std::vector<PairSlot> pairs;
  std::vector<ValSlot> vals;
  std::vector<OrdSlot> ords;
  std::vector<int> residuals;  // the residual columns (Engine::residuals_) its slots read
};

// The mark of an order value of a derived crossing that still holds its
// parent's cell (see Engine::process_block).
constexpr uint32_t kParentCell = 0x80000000u;

// What the tables of the crossings whose cells are limited may take (see
// Engine::cells_limit_): such a table asks before it grows (CellTable::
// room_for_cells).  reserve(peak) is asked before the table takes `peak`
// bytes more at most, and throws where they would pass the limit (nothing
// is taken then); settle(peak, kept) follows once it has them, `kept` the
// bytes it holds more after (its old arrays freed).
class CellsBudget {
 public:
  virtual void reserve(int64_t peak) = 0;
  virtual void settle(int64_t peak, int64_t kept) = 0;
  // Runs grow(), which takes `peak` bytes more at most, asked first and
  // settled with what held() grew by (if grow throws too).
  template <class Held, class Grow>
  void take(int64_t peak, Held &&held, Grow &&grow) {
    const int64_t before = held();
    reserve(peak);
    try {
      grow();
    } catch (...) {
      settle(peak, held() - before);
      throw;
    }
    settle(peak, held() - before);
  }

 protected:
  ~CellsBudget() = default;
};

// Cells of a crossing (or of a selection of its keys): per cell, the sums of
// the plan's full slots and of its count slots (AccSlot::place).  Table holds
// the folded sums of a BY group, ChunkTable accumulators with their open
// blocks, those of a chunk of rows on its way to the group's tables.  The
// values of the order slots are kept per slot for all the cells at once
// (each with its cell): a chunk's in `order_values`, the group's in
// `columns` (crossings with order slots take every row themselves: they are
// never aggregated from another crossing).
template <class A, class C, class P>
struct CellTable {
  const Plan *plan = nullptr;
  int nkeys = 0;
  uint32_t ncells = 0;
  std::vector<uint32_t> keys;
  std::vector<double> freq, n34;
  // (A table of a few cells takes a few cells' memory: Paged's small first page.)
  Paged<A> accs{true};
  Paged<C> counts{true};
  Paged<P> pairs{true};
  std::vector<ValCell> vals;
  std::vector<OrderRun> order_values;  // chunk tables: per order slot, cells of the chunk
  std::vector<OrderValues> columns;                   // group tables: per order slot
  mutable KeyIndex index;             // use ready_index()
  mutable bool index_dropped = false;
  uint32_t last = UINT32_MAX;  // cell of the previous row
  // Of a crossing whose cells are limited: the budget its growth is asked
  // of, and the cells its arrays hold without growing (room_for_cells).
  CellsBudget *budget = nullptr;
  size_t cell_room = 0;
  // The cells met since the keys but the last changed, by the level of the
  // last key (see cells_of_rows in engine.cpp): those whose `round` is the
  // current one.
  struct Tail {
    uint32_t round = 0, level = 0, cell = 0;
  };
  static constexpr unsigned kTails = 64;
  Tail tails[kTails];
  uint32_t tail_round = 1;
  // Forgets the cells of `tails`.
  void next_tail_round() {
    if (++tail_round == 0) {
      for (Tail &x : tails) x.round = 0;
      tail_round = 1;
    }
  }
  static constexpr unsigned kRecent = 8;
  uint32_t recent[kRecent] = {UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX,
                              UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX};

  // Empties the table; its memory is kept for the next use (but for the
  // columns' values).
  void reset(const Plan *p, int nk) {
    if (nk != nkeys) cell_room = 0;  // (the keys' array holds another number of cells)
    plan = p;
    nkeys = nk;
    ncells = 0;
    keys.clear();
    freq.clear();
    n34.clear();
    accs.clear();
    counts.clear();
    pairs.clear();
    vals.clear();
    order_values.resize(p->ords.size());
    for (auto &v : order_values) v.clear();
    columns.resize(p->ords.size());
    for (auto &c : columns) c.clear();
    index.clear();
    index_dropped = false;
    last = UINT32_MAX;
    next_tail_round();
  }
  // With `unmade` its sums are not made: the caller copies them whole into
  // place (Paged::grow_unmade).
  uint32_t add_cell(const uint32_t *key, bool unmade = false) {
    return add_cell(key, unmade, KeyIndex::hash(key, nkeys));
  }
  // The same, h the key's hash (KeyIndex::hash).
  uint32_t add_cell(const uint32_t *key, bool unmade, uint64_t h) {
    if (budget && ncells + 1 > cell_room) room_for_cells(ncells + 1);
    ready_index();
    if (budget) index_room();
    uint32_t c = ncells++;
    if (key) keys.insert(keys.end(), key, key + nkeys);  // (null without keys)
    freq.push_back(0);
    n34.push_back(0);
    if (unmade) {
      accs.grow_unmade(plan->nfull);
      counts.grow_unmade(plan->ncount);
      pairs.grow_unmade(plan->pairs.size());
    } else {
      accs.grow(plan->nfull);
      counts.grow(plan->ncount);
      pairs.grow(plan->pairs.size());
    }
    vals.resize(vals.size() + plan->vals.size());
    index.insert(c, h, keys, nkeys);
    return c;
  }
  // Adds a cell whose key the table does not hold (one of its levels is new
  // to the group), as find_or_add would without looking it up.
  uint32_t add_new(const uint32_t *key, bool unmade = false) { return add_new(key, unmade, KeyIndex::hash(key, nkeys)); }
  uint32_t add_new(const uint32_t *key, bool unmade, uint64_t h) {
    const uint32_t c = add_cell(key, unmade, h);
    recent[nkeys > 0 ? key[nkeys - 1] % kRecent : 0] = c;
    return last = c;
  }
  bool key_is(uint32_t c, const uint32_t *key) const {
    if (c >= ncells) return false;
    const uint32_t *k = keys.data() + (size_t)c * nkeys;
    int i = 0;
    while (i < nkeys && k[i] == key[i]) ++i;
    return i == nkeys;
  }
  uint32_t find_or_add(const uint32_t *key, bool unmade = false) {
    if (last != UINT32_MAX && key_is(last, key)) return last;
    return find_or_add(key, unmade, KeyIndex::hash(key, nkeys));
  }
  // The same, h the key's hash (KeyIndex::hash).
  uint32_t find_or_add(const uint32_t *key, bool unmade, uint64_t h) {
    if (last != UINT32_MAX && key_is(last, key)) return last;
    // The last cells met, by the level of the last key (the rows of a unit
    // often alternate between the levels of a categorical variable), before
    // the index.
    uint32_t &seen = recent[nkeys > 0 ? key[nkeys - 1] % kRecent : 0];
    if (seen != UINT32_MAX && key_is(seen, key)) return last = seen;
    uint32_t c = ready_index().find(key, h, keys, nkeys);
    if (c == UINT32_MAX) c = add_cell(key, unmade, h);
    seen = c;
    last = c;
    return c;
  }
  void rebuild_index() {
    index.clear();
    index.reserve(ncells);
    for (uint32_t c = 0; c < ncells; ++c) index.insert(c, keys, nkeys);
    index_dropped = false;
    last = UINT32_MAX;
  }
  // The keys changed (renumbered, or written by the caller): the index is
  // built anew at its first use (many tables are only walked, never probed).
  void drop_index() {
    index_dropped = true;
    last = UINT32_MAX;
  }
  const KeyIndex &ready_index() const {
    if (index_dropped) {
      index.clear();
      // (With a budget, the room it may take is asked first.)
      if (budget) {
        const auto g = index.reserve_growth(ncells);
        if (g.first > 0)
          budget->take(
              (int64_t)g.first, [&] { return (int64_t)index.bytes(); }, [&] { index.reserve(ncells); });
      }
      index.reserve(ncells);
      for (uint32_t c = 0; c < ncells; ++c) index.insert(c, keys, nkeys);
      index_dropped = false;
    }
    return index;
  }
  static constexpr size_t kIndexRoom = size_t(1) << 18;
  // Room for n cells (nothing touched but the index's).  With `fixed`, the arrays of the
  // cells' sums do not move as the table grows to n cells, so that threads
  // may write the sums of its cells meanwhile (the keys and the index move).
  void reserve_cells(size_t n, bool fixed = false) {
    keys.reserve(n * (size_t)nkeys);
    freq.reserve(n);
    n34.reserve(n);
    vals.reserve(n * plan->vals.size());
    accs.reserve(n * plan->nfull);
    counts.reserve(n * plan->ncount);
    pairs.reserve(n * plan->pairs.size());
    // The index gets its room now too (up to kIndexRoom cells; it is
    // touched, being zero-filled), so that it is not rehashed at each
    // doubling as the table grows.
    if (!index_dropped) index.grow_to(std::min(n, kIndexRoom), keys, nkeys);
    if (!fixed) return;
    accs.fix_room(n * plan->nfull);
    counts.fix_room(n * plan->ncount);
    pairs.fix_room(n * plan->pairs.size());
  }
  // Grows by n cells of zero sums whose keys the caller writes (and then
  // indexes, drop_index); with `unmade` their sums are not made either: the
  // caller copies every one of them into place (Paged::grow_unmade).
  void add_cells(uint32_t n, bool unmade = false) {
    if (budget && ncells + n > cell_room) room_for_cells((size_t)ncells + n);
    ncells += n;
    keys.resize((size_t)ncells * (size_t)nkeys);
    freq.resize(ncells);
    n34.resize(ncells);
    if (unmade) {
      accs.grow_unmade((size_t)n * plan->nfull);
      counts.grow_unmade((size_t)n * plan->ncount);
      pairs.grow_unmade((size_t)n * plan->pairs.size());
    } else {
      accs.grow((size_t)n * plan->nfull);
      counts.grow((size_t)n * plan->ncount);
      pairs.grow((size_t)n * plan->pairs.size());
    }
    vals.resize(vals.size() + (size_t)n * plan->vals.size());
  }
  size_t bytes() const {
    size_t b = keys.capacity() * 4 + (freq.capacity() + n34.capacity()) * 8 + accs.bytes() + counts.bytes() +
               pairs.bytes() + vals.capacity() * sizeof(ValCell) + index.bytes();
    for (const auto &v : order_values) b += v.bytes();
    return b;
  }
  // Room in every array but the index for `need` cells (and twice the room
  // there was, at least), asked of the budget first: the arrays grow one after another,
  // each freeing its old memory once it has the new, so that the most held
  // at once is known before anything is taken.  The cells' numbers and sums
  // are those of a table that grows without a budget.
  void room_for_cells(size_t need) {
    const size_t cells = std::max(need, 2 * cell_room);
    const size_t nf = plan->nfull, nc = plan->ncount, np = plan->pairs.size(), nv = plan->vals.size();
    int64_t held = 0, peak = 0;
    auto step = [&](size_t made, size_t freed) {
      peak = std::max(peak, held + (int64_t)made);
      held += (int64_t)made - (int64_t)freed;
    };
    auto array = [&](const auto &v, size_t n) {
      const size_t each = sizeof(typename std::decay_t<decltype(v)>::value_type);
      if (n > v.capacity()) step(n * each, v.capacity() * each);
    };
    auto paged = [&](const auto &p, size_t n) {
      const auto g = p.growth(n);
      if (g.made > 0) step(g.made, g.freed);
    };
    array(keys, cells * (size_t)nkeys);
    array(freq, cells);
    array(n34, cells);
    array(vals, cells * nv);
    paged(accs, cells * nf);
    paged(counts, cells * nc);
    paged(pairs, cells * np);
    budget->take(
        peak, [&] { return (int64_t)bytes(); },
        [&] {
          keys.reserve(cells * (size_t)nkeys);
          freq.reserve(cells);
          n34.reserve(cells);
          vals.reserve(cells * nv);
          accs.make_room_for(cells * nf);
          counts.make_room_for(cells * nc);
          pairs.make_room_for(cells * np);
        });
    cell_room = cells;
  }
  // With a budget: room in the index for one more cell, asked of it first
  // (the index doubles as it grows, as without a budget).
  void index_room() {
    const auto g = index.insert_growth();
    if (g.first == 0) return;
    budget->take(
        (int64_t)g.first, [&] { return (int64_t)index.bytes(); }, [&] { index.grow_for_insert(keys, nkeys); });
  }
};
using Table = CellTable<Sums, CountSums, PairSums>;
using ChunkTable = CellTable<Acc, CountAcc, PairAcc>;

// A level of a class variable in the BY group.
struct Level {
  std::string text;   // formatted, formatted-width bytes
  double number = 0;  // numeric raw value
  std::string chars;  // character raw value
  bool missing = false;
  bool used = false;
  uint32_t final = 0;  // level number from 1 (0: not a level of the group)
};

// Doubles an open-addressing table of slots (16 at first) when one more
// entry would fill it past half, and puts its entries (slots whose id is not
// 0) back with put(slot).
template <class Slot, class Put>
void grow_when_half_full(std::vector<Slot> &slots, size_t &used, Put put) {
  if ((used + 1) * 2 <= slots.size()) return;
  std::vector<Slot> old;
  old.swap(slots);
  slots.assign(old.empty() ? 16 : old.size() * 2, Slot{});
  used = 0;
  for (const Slot &s : old)
    if (s.id) put(s);
}

// Hash of raw numeric values (bit patterns) to pass-local level ids.
class NumIndex {
 public:
  void clear() {
    slots_.clear();
    used_ = 0;
  }
  uint32_t find(uint64_t bits) const;
  void insert(uint64_t bits, uint32_t id);

 private:
  struct Slot {
    uint64_t bits;
    uint32_t id;  // id + 1, 0 = empty
  };
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

namespace detail {

// Mixes all 64 bits of a double's pattern into the low bits (the low
// mantissa bits of small whole numbers are all zero).
inline uint64_t mix64(uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}

}  // namespace detail

inline uint32_t NumIndex::find(uint64_t bits) const {
  if (slots_.empty()) return UINT32_MAX;
  size_t mask = slots_.size() - 1;
  for (size_t i = detail::mix64(bits) & mask;; i = (i + 1) & mask) {
    if (slots_[i].id == 0) return UINT32_MAX;
    if (slots_[i].bits == bits) return slots_[i].id - 1;
  }
}

inline void NumIndex::insert(uint64_t bits, uint32_t id) {
  grow_when_half_full(slots_, used_, [&](const Slot &s) { insert(s.bits, s.id - 1); });
  size_t mask = slots_.size() - 1;
  size_t i = detail::mix64(bits) & mask;
  while (slots_[i].id) i = (i + 1) & mask;
  slots_[i] = Slot{bits, id + 1};
  ++used_;
}

// Level ids found by their formatted texts, which the levels keep: open
// addressing over the ids, emptied without freeing anything (a variable of
// many levels, such as the PSUs, would otherwise free a node a level at the
// end of every chunk and group).
class TextIndex {
 public:
  void clear() {
    std::fill(slots_.begin(), slots_.end(), Slot{});
    used_ = 0;
  }
  // The id of the level of `levels` whose text is `text`, or UINT32_MAX.
  uint32_t find(std::string_view text, const std::vector<Level> &levels) const {
    if (slots_.empty()) return UINT32_MAX;
    const size_t mask = slots_.size() - 1;
    const uint64_t h = hash(text);
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot &s = slots_[i];
      if (s.id == 0) return UINT32_MAX;
      if (s.hash == (uint32_t)(h >> 32) && levels[s.id - 1].text == text) return s.id - 1;
    }
  }
  // Room for `n` levels without growing (an empty index).
  void reserve(size_t n) {
    size_t slots = slots_.empty() ? 16 : slots_.size();
    while ((n + 1) * 2 > slots) slots *= 2;
    if (used_ == 0 && slots > slots_.size()) slots_.assign(slots, Slot{});
  }
  // Adds level `id` of `levels` (not there yet).
  void insert(uint32_t id, const std::vector<Level> &levels) {
    grow_when_half_full(slots_, used_, [&](const Slot &s) { place(s.id - 1, hash(levels[s.id - 1].text)); });
    place(id, hash(levels[id].text));
  }

 private:
  struct Slot {
    uint32_t id = 0;    // id + 1, 0 = empty
    uint32_t hash = 0;  // the high bits of the text's hash
  };
  static uint64_t hash(std::string_view text) { return std::hash<std::string_view>()(text); }
  void place(uint32_t id, uint64_t h) {
    const size_t mask = slots_.size() - 1;
    size_t i = h & mask;
    while (slots_[i].id) i = (i + 1) & mask;
    slots_[i] = Slot{id + 1, (uint32_t)(h >> 32)};
    ++used_;
  }
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

// The levels of a class variable met in some rows, with the indexes that
// find them: by raw value (numbers by bit pattern, texts by their bytes) and
// by formatted text.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

struct LevelTable {
  std::vector<Level> levels;  // ids in order of first appearance
  NumIndex num_index;         // numbers by bit pattern; texts of up to 8 bytes by their bytes
  std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> char_index;  // longer texts
  TextIndex text_index;
  uint64_t last_bits = 0;
  std::string last_raw;
  uint32_t last_id = UINT32_MAX;
  // The raw values met last (numbers by bit pattern, texts of up to 8 bytes
  // by their bytes), by a hash of the value: a column whose rows alternate
  // between a few values finds them here without the indexes.  `missing` is
  // the value's own (two raw values of one level may differ in it).
  struct Recent {
    uint64_t bits = 0;
    uint32_t id = 0;
    bool missing = false, set = false;
  };
  static constexpr unsigned kRecent = 16;
  Recent recent[kRecent];
  static unsigned recent_slot(uint64_t bits) { return (unsigned)((bits * 0x9E3779B97F4A7C15ull) >> 60); }
  void clear() {
    levels.clear();
    num_index.clear();
    char_index.clear();
    text_index.clear();
    last_id = UINT32_MAX;
    for (Recent &r : recent) r.set = false;
  }
};

struct ClassVar {
  int32_t number = 0;
  bool missing_level = false, keep_levels = false, filter_only = false, positive_only = false;
  int order = 0;  // declared order (0: none)
  // Resolved at the end of the declarations.
  int col = -1;
  VarInfo info;
  bool is_key = false;       // a key of some crossing
  bool needs_levels = false;
  bool marks_rows = false;   // level use marked per row (kept but no key)
  std::vector<int> holders;  // crossings that hold it (marks_rows only)
  int numbering = 3;         // order of the level numbers
  // Per BY group: the levels of all its chunks, in order of first appearance.
  std::vector<Level> levels;
  TextIndex text_index;
  std::vector<uint32_t> by_final;  // level number - 1 -> id
  void clear_group() {
    levels.clear();
    text_index.clear();
    by_final.clear();
  }
};

class Engine;
struct ChunkState;

// The budget of the tables of the crossings whose cells are limited: of a
// chunk's (`chunk`), or of the group's (null).  See Engine::reserve_cells.
struct LimitedCells final : CellsBudget {
  Engine *engine = nullptr;
  ChunkState *chunk = nullptr;
  void reserve(int64_t peak) override;
  void settle(int64_t peak, int64_t kept) override;
};

// The pass gives up a chunk whose limited cells would pass the limit with
// those of the other chunks held at once on the threads (it is summarised
// again in its turn); and it ends where they would pass it on one thread.
struct ChunkGivenUp {};
struct CellsPastLimit {};

// What one thread keeps while it summarises a chunk of rows: the levels it
// met, the cells of the crossings accumulated row by row (the roots' cells,
// the derived crossings' own rows), and scratch space per block.
struct ChunkState {
  std::vector<LevelTable> levels;  // per class variable
  std::vector<ChunkTable> tables;  // per crossing
  uint64_t row_ordinal = 0;        // of the next row in the BY group
  int64_t rows = 0;                // rows of the chunk so far
  std::vector<uint8_t> wflag;      // per row of a block: 0 weight missing, 1 not positive, 2 positive
  std::vector<int64_t> use;        // per row of a block: all ones where its weight is positive, else 0
  std::vector<int32_t> weighted_before;  // per row of a block and its end: the rows before with a weight
  std::vector<double> ones;        // weights of 1 (without a weight variable)
  // The cells of a block's rows: per root, in its slot (root_slot) of
  // root_cells and root_runs, and of the derived crossing in hand (the rows
  // that some class variable rejects, any_rows, may be its own).
  std::vector<uint32_t> root_cells, derived_cells;
  std::vector<int32_t> any_rows;
  std::vector<uint32_t> root_slot;
  std::vector<int> batch_roots;  // the roots of a batch whose sums are not taken yet
  // The tables of the crossings whose cells are limited: their budget, the
  // bytes they hold, the most they held at once (with a growth's old arrays)
  // since the chunk began, and the bytes of the state's own besides them
  // that the limit counts (a state made on threads beyond the first).
  LimitedCells budget;
  int64_t limited_bytes = 0;
  int64_t limited_need = 0;
  int64_t own_counted = 0;
  std::vector<uint32_t> root_hits;
  // The rows of a block that enter a table as runs of rows of one cell,
  // in row order: per root crossing, and those of a derived crossing.
  struct Run {
    uint32_t cell;
    int32_t from, to;
  };
  class Runs {
   public:
    // Empties the list (its memory is kept).
    void start() { runs_.clear(); }
    // Adds row r of cell `cell`, after the rows added before.
    void add(uint32_t cell, int32_t r) {
      if (!runs_.empty() && runs_.back().cell == cell && runs_.back().to == r)
        ++runs_.back().to;
      else
        runs_.push_back(Run{cell, r, r + 1});
    }
    // Adds a run that follows the runs added before.
    void push(const Run &run) { runs_.push_back(run); }
    size_t size() const { return runs_.size(); }
    const Run &operator[](size_t i) const { return runs_[i]; }
    const Run *begin() const { return runs_.data(); }
    const Run *end() const { return runs_.data() + runs_.size(); }
    size_t bytes() const { return runs_.capacity() * sizeof(Run); }

   private:
    std::vector<Run> runs_;
  };
  std::vector<Runs> root_runs;
  Runs runs;
  // A block's runs with those of each cell together (see accumulate_block).
  std::vector<Run> runs_by_cell;
  std::vector<uint32_t> cell_starts;
  std::vector<const uint32_t *> key_cols;  // per key of a crossing: the rows' levels
  std::vector<uint32_t> row_ids;      // per class variable, per row of a block: its level
  std::vector<uint64_t> row_invalid;  // per mask word, per row: the rejecting variables
  std::vector<uint64_t> row_any;      // per row: some variable rejects it
  std::vector<uint32_t> tuple;
  // Set as the chunk is merged: per class variable, the group's level of
  // each level of the chunk; per crossing whose sums are merged in parts
  // (see Engine::run_chunks), the group's cell of each cell of the chunk,
  // and the group's cells before the chunk (those after are new).
  std::vector<std::vector<uint32_t>> group_level;
  std::vector<std::vector<uint32_t>> group_cell;
  std::vector<uint32_t> new_from;
  std::vector<double> first;        // per column: its first counted value in the chunk
  std::vector<uint8_t> first_set;
  size_t shifts_open = 0;           // columns without one yet
  std::vector<double> mean_weight;  // per row of a block: the replicate weights' mean (see Engine::weigh_block)
  RowBlock weighted;                // the block with that column added
  // The block with the residual columns' places added (see Engine::
  // with_residuals), and the room where those of the crossing whose sums are
  // taken are formed (one or two: its pair's), with their scaled values.
  RowBlock with_residuals;
  std::vector<std::vector<double>> residual_room, residual_scaled;
  // A pass at scale (Engine::scale_block): per column of a block, the
  // values its sums take (the block's own, or those times 2^a in
  // scaled_values), and the weights they take.
  std::vector<const double *> sum_cols;
  const double *sum_weights = nullptr;
  std::vector<std::vector<double>> scaled_values;
  std::vector<double> scaled_weights;
  // What that pass finds of the rows as they are: per column the largest
  // exponent of a product w y (INT32_MIN: none), and the smallest positive
  // weight.
  std::vector<int32_t> product_exponent;
  double smallest_weight = INFINITY;
  std::vector<uint8_t> kept;  // per row of a block: it enters a crossing of the caller's (Engine::measure_block)
  std::string fmt_buf;
  size_t id = 0;  // among the states of a pass
  // The records of its tables and level tables themselves.
  int64_t shell_bytes() const {
    return (int64_t)(tables.capacity() * sizeof(ChunkTable) + levels.capacity() * sizeof(LevelTable));
  }
  size_t bytes() const {
    size_t b = 0;
    for (const ChunkTable &t : tables) b += t.bytes();
    for (const LevelTable &l : levels) b += l.levels.capacity() * sizeof(Level) * 2;
    // The block's cells and runs.
    b += (root_cells.capacity() + derived_cells.capacity() + row_ids.capacity()) * 4;
    for (const Runs &r : root_runs) b += r.bytes();
    return b;
  }
};

enum class SetKind { Sum, Order, Value };

struct Request {
  int code, pos;
  int32_t offset;
  bool to_buffer;
  double *dest;
};
static_assert(sizeof(Request) == 24);

struct SumVarDecl {
  int32_t number;
  int32_t second;  // -1, or the second variable of a product
  int col = -1, col2 = -1;
  // A residual of `number` on `second` (see Engine::Residual): 1 the sums of
  // its values, 2 the product of its values and second's; 0 none.
  int32_t residual = 0;
};

struct Set {
  SetKind kind = SetKind::Sum;
  std::vector<SumVarDecl> vars;
  std::vector<Request> requests;
  double tolerance = 0;
  bool value_missing_level = false;
  bool tree_requested = false;
  std::vector<void **> tree_dest;  // per position (order sets): where the OrderColumn goes
  std::vector<double *> value_dest;  // per position (value sets)
  bool attached = false;
  int totals = -1;  // its totals crossing
};

// What the statistics of one position of a sum set in one cell are made
// of, formed once for all the statistics asked of it.
// Only the fields of its kind are set (a read forms it for every position of
// every cell, so it is not cleared as a whole): Pair n and the pair sums;
// Counts n, nmiss, sumw and sumw2; Full those, x and shift, and mean and css
// when n > 0.
// In a pass at scale (see Engine::choose_scales) x is the sums as they are,
// formed from the table's, and `kept` the table's, at the powers of 2 of
// the values (value_scale) and the weights (weight_scale); for a product
// variable pair_kept is its co-moment at theirs.
struct Moments {
  enum Kind { None, Pair, Counts, Full } kind = None;
  double n, nmiss, sumw, sumw2;
  double pair_sum, pair_shifted, pair_comoment;  // statistics 12, 31 and 60 of a product variable
  double pair_kept, sumw2_kept;
  double sumw_lo = 0, sumw2_kept_lo = 0;  // the rests of sumw and sumw2_kept (statistics 73 and 74)
  double residual_ratio = 0;              // R0 of a residual column (statistic 75; NaN for another)
  const Sums *x, *kept;
  int32_t value_scale, weight_scale;
  double shift;            // the variable's shift in the BY group
  double mean, css, css_kept;
};

// The requests of a sum set attached to a crossing, by position: what a read
// of a cell forms and writes (built at the end of the declarations).
struct ReadPlan {
  // (16 bytes: a crossing of many positions, such as a RATIO pair's, holds
  // one for each statistic of each.)
  struct Req {
    int16_t code;  // 1 to 99
    bool to_buffer;
    int32_t offset;
    double *dest;
  };
  struct Pos {
    int pos;
    std::vector<Req> reqs;
  };
  std::vector<Req> cell;  // statistics 34 and 35, of the cell
  std::vector<Pos> positions;
};
static_assert(sizeof(ReadPlan::Req) == 16);

struct View {
  std::vector<uint8_t> sel;  // per key of the crossing: selected
  std::vector<int> cols;     // the selected keys (indices into the crossing's keys)
  std::vector<uint32_t> pos_of;  // per cell: its place in `order`
  const Table *table = nullptr;
  std::unique_ptr<Table> own;
  std::vector<uint32_t> order;  // cells in listing order
  size_t cursor = SIZE_MAX;
  // The order columns handed out for the selection (per order slot of the
  // crossing, made on first use), and the listing position of every cell of
  // the crossing's own table in the selection.
  std::vector<OrderColumn> columns;
  std::vector<uint32_t> cell_of;
  int64_t counted = 0;  // of a crossing whose cells are limited: the bytes counted of its order (own: its table's)
};

struct Crossing {
  std::vector<int> vars;     // class variables in the order added
  std::vector<int> orders;   // level order given per variable (0: the variable's)
  std::vector<uint8_t> key;  // per variable: is a key
  bool keys_set = false;
  std::vector<int> sets;     // attached sets
  int totals_of = -1;        // the set whose totals this crossing is
  bool weight_filter = false;  // rejects rows whose weight is missing or not positive (see Engine::weigh_block)
  // Plan.
  std::vector<int> key_vars;  // keys, in the order added
  std::vector<int> key_orders;
  std::vector<uint64_t> mask;  // class variables held
  Plan plan;
  std::vector<std::vector<std::pair<int, int>>> slot_of;  // per attached set, per position: (kind, slot)
  std::vector<ReadPlan> read_plans;                       // per attached set (sum sets only)
  int64_t buffer_end = 0;  // the end of the furthest buffer statistic of its sum sets
  int parent = -1;
  std::vector<int> parent_col;  // per key: its column in the parent's keys
  // A root whose order slots are those of a derived crossing of it, in the
  // same order: that crossing keeps the values of both (values_of, -1:
  // none), its columns left with the cells of this parent (parent_cells),
  // those of its own rows after them; value_cell maps such a column's cells
  // to the derived crossing's own.
  int values_of = -1;
  bool parent_cells = false;
  std::vector<uint32_t> value_cell;
  // A root crossing (its place in roots_) whose keys are this root's but the
  // last and which every row of this one enters: its cells tell where this
  // root's keys but the last change (see cells_of_rows).  -1: none.
  int prefix_root = -1;
  bool root = true;
  bool cells_limited = false;  // its cells held within the cells' limit (LimitedCells)
  bool cells_shown = false;    // after the pass: its cells are another crossing's too (never released)
  bool cells_released = false;  // in the BY group (release_cells)
  // Per BY group.
  Table base, residual;
  Table *cells = nullptr;  // after the pass: base, or the same cells of another derived crossing
  std::vector<uint32_t> sorted;
  std::vector<std::unique_ptr<View>> views;
  View *current = nullptr;
};

class Engine {
  friend struct LimitedCells;

 public:
  explicit Engine(HostPool *pool) : pool_(pool) {}
  ~Engine();

  // Declarations.
  void set_source(std::unique_ptr<RowSource> s) { source_ = std::move(s); }
  void set_reader(HostReader *r) { reader_ = r; }
  void set_weight(int32_t number) { weight_number_ = number; }
  void set_repweights(std::vector<int32_t> v) { repweights_ = std::move(v); }
  void set_repweight_count(double *p) { repweight_count_ = p; }
  int32_t create_set(SetKind kind, int32_t *id);
  int32_t set_tolerance(int32_t set, double tol);
  int32_t add_set_var(int32_t set, SetKind kind, int32_t number, int32_t second, int32_t *pos, int32_t residual = 0);
  int32_t request(int32_t set, int32_t code, int32_t pos, bool to_buffer, int32_t offset, double *dest);
  int32_t request_set_statistic(int32_t set, int32_t code);
  int32_t bind_tree(int32_t set, int32_t code, int32_t pos, void **dest);
  int32_t bind_value(int32_t set, int32_t pos, double *dest);
  int32_t set_value_missing(int32_t set, bool on);
  int32_t create_crossing(int32_t *id);
  int32_t declare_class_var(int32_t number, bool missing_level, bool keep, bool filter, bool positive, int order,
                            int32_t *index);
  int32_t add_class_var(int32_t crossing, int32_t index, int order, int32_t *position);
  int32_t attach(int32_t crossing, int32_t set, SetKind kind);
  int32_t set_keys(int32_t crossing, const uint8_t *flags);
  // The crossing's cells are held within the cells' limit, with those of
  // the other crossings so declared: a pass that would pass it ends with
  // ST_CELLS_PAST_LIMIT before it takes the memory.
  int32_t set_cells_limited(int32_t crossing);
  // The limit of those cells' tables, in bytes (0: none).
  void set_cells_limit(int64_t bytes) { cells_limit_ = bytes > 0 ? bytes : 0; }
  // What the BY group holds of those cells (tables, listing orders,
  // selections), in bytes.
  int64_t cells_held() const { return group_cells_bytes_.load(); }
  // Frees the cells of a crossing so declared, its selections and its
  // listing order, for the rest of the BY group (its walks then find no
  // cell); nothing for a crossing whose cells another crossing shows.
  int32_t release_cells(int32_t crossing);
  int32_t end_declarations();

  // Per BY group.
  int32_t run();
  int32_t reset();
  int32_t release_order_values();
  int32_t level_count(int32_t index, int32_t *count);
  int32_t level_text(int32_t index, int32_t level, char *out, int64_t width);
  int32_t level_value(int32_t index, int32_t level, void *out, int64_t capacity, bool text_arg);
  int32_t find_level(int32_t index, const char *text, int64_t length, int32_t *level);
  // The text is as wide as the variable's formatted width.
  int32_t find_level_formatted(int32_t index, const char *text, int32_t *level) {
    if (index < 0 || (size_t)index >= cvars_.size()) return status(ST_BAD_CLASS_VAR);
    return find_level(index, text, cvars_[index].info.formatted_width, level);
  }
  int32_t select(int32_t crossing, const uint8_t *flags, int32_t *count);
  int32_t first_cell(int32_t crossing, int32_t *end, int32_t *key, double *freq);
  int32_t next_cell(int32_t crossing, int32_t *end, int32_t *key, double *freq);
  int32_t find_cell(int32_t crossing, const int32_t *key, int64_t count, double *freq);
  int32_t read_cell(int32_t crossing, void *buffer);
  // Cells [first, first + count) of the crossing's current selection, in its
  // listing order, without moving its walk: each one's buffer statistics into
  // buffer + i * stride (when buffer is not null; `bytes` long), its key into
  // keys + i * key_width() (when not null; `key_room` entries), its frequency
  // into freqs[i] (when not null; `freq_room` entries).  The bound statistics
  // and the order and value sets are left alone, and nothing of the engine
  // changes, so that several threads may read the same selection at once
  // (none selecting meanwhile).
  // `codes` (when not null, 100 flags by statistic code): only the
  // statistics of those codes are formed and written.  `positions` (when
  // not null, `position_room` entries): place i takes the cell at listing
  // position positions[first + i].
  int32_t read_cells(int32_t crossing, int64_t first, int64_t count, void *buffer, int64_t bytes, int64_t stride,
                     int32_t *keys, int64_t key_room, double *freqs, int64_t freq_room,
                     const uint8_t *codes = nullptr, const int32_t *positions = nullptr,
                     int64_t position_room = 0) const;
  int32_t read_set_totals(int32_t set, void *buffer);

  int32_t key_width() const { return (int32_t)cvars_.size(); }
  bool declared() const { return ended_; }

 private:
  bool valid_set(int32_t s) const { return s >= 0 && (size_t)s < sets_.size(); }
  bool valid_crossing(int32_t c) const { return c >= 0 && (size_t)c < crossings_.size() && crossings_[c].totals_of < 0; }
  int32_t ensure_source();
  void build_plan(Crossing &c);
  int32_t resolve_columns();
  void plan_derivations();
  void plan_prefix_roots();
  // The pass: chunks of rows summarised on their own (on any thread), then
  // merged into the BY group's levels and tables in data order.
  int32_t run_sequential();
  // `freed`: the bytes of the chunk states, freed at its end.
  int32_t run_chunks(int64_t chunks, size_t *freed);
  void begin_chunk(ChunkState &st, uint64_t first_row);
  void process_block(ChunkState &st, const RowBlock &b);
  uint32_t level_of(ChunkState &st, const ClassVar &v, LevelTable &lt, const RowBlock &b, int r, bool *missing);
  uint32_t recent_level(ChunkState &st, const ClassVar &v, LevelTable &lt, const RowBlock &b, int r, uint64_t bits,
                        bool *missing);
  void accumulate_block(ChunkState &st, int ci, const uint32_t *cells, const ChunkState::Runs &runs,
                        const RowBlock &b, int n);
  // The values and weights the sums of a block take in a pass at scale
  // (st.sum_cols, st.sum_weights): those of b times 2^a and 2^b.
  void scale_block(ChunkState &st, const RowBlock &b);
  // What a pass at scale finds of a block's rows (st.product_exponent,
  // st.smallest_weight), of those with kept[r] (null: every row).
  void measure_block(ChunkState &st, const RowBlock &b, int n, const uint8_t *kept);
  // One pass over the group's rows into its tables (run).
  int32_t pass();
  // After a pass: the powers of 2 at which the next pass takes the values
  // and weights whose squares and products lie near or below the smallest
  // normal number, or near or above the largest (scales.cpp); false when
  // none needs one.
  bool choose_scales();
  // After a pass at those scales, from what it found of the rows (their
  // products w y and smallest weight): scales that keep the small weights
  // and the products, where those lost them; false when they did not
  // (scales.cpp).
  bool rechoose_scales();
  // The scales from the cells' magnitudes (scale_inputs_), and, where
  // `measured`, from the rows' products and smallest weight.
  void set_scales(bool measured);
  void levels_of_column(ChunkState &st, const ClassVar &v, int vi, const RowBlock &b, int n, uint32_t *ids,
                        uint64_t *invalid);
  void merge_chunk(ChunkState &st);
  // Merges chunk st of a pass on one thread, its cells noted for the limit's
  // test seam: ST_CELLS_PAST_LIMIT where the group's and its own would pass
  // the limit.
  int32_t merge_solo(ChunkState &st);
  // The sums of a pass on threads with many cells a chunk are merged in
  // parts (see run_chunks): whether they are, asked of its first chunk, in
  // `parts` parts (the group's tables made ready).
  bool start_parts(const ChunkState &first, int parts);
  // Merges the sums of the cells of chunk `st` that are in part `part`.
  void merge_part(int part, int parts, ChunkState &st);
  // Whether the group's tables have the room (see Table::reserve_cells) for the
  // cells that chunk `st` may add; room_for makes it, while no part merges.
  bool has_room_for(const ChunkState &st) const;
  void room_for(const ChunkState &st);
  // Folds and merges cell c of a chunk table into cell d of a group table
  // (copied when d is `fresh`, new in the group).
  static void merge_cell_sums(Table &dst, uint32_t d, bool fresh, ChunkTable &src, uint32_t c);
  void find_shifts(const uint8_t *wflag, const RowBlock &b, int n);
  void first_values(ChunkState &st, const uint8_t *wflag, const RowBlock &b, int n);
  const RowBlock &weigh_block(ChunkState &st, const RowBlock &b);
  const RowBlock &with_residuals(ChunkState &st, const RowBlock &b);
  // The residual columns that plan p's sums read, formed for the block held
  // in st.with_residuals.
  void form_residuals(ChunkState &st, const Plan &p, int n);
  // The first value of column c that counts among the block's rows; false
  // where there is none (a residual column's formed row by row).
  bool first_counted(const uint8_t *wflag, const RowBlock &b, int n, size_t c, double *value) const;
  bool residuals_fixed() const;
  void reset_residuals();
  void weight_flags(const RowBlock &b, int n, std::vector<uint8_t> &wflag) const;
  bool fix_shifts(ChunkRows &rows, int64_t chunks, int32_t *failure);
  // Adds a chunk table's cells to the group's; cell_map receives each chunk
  // cell's group cell, parent_map is the parent's (derived crossings).  The
  // chunk's levels are merged first (levels_before_, level_map).
  void merge_table(Table &dst, ChunkTable &src, const std::vector<int> &key_vars,
                   const std::vector<std::vector<uint32_t>> &level_map, std::vector<uint32_t> &cell_map,
                   const std::vector<uint32_t> *parent_map);
  void finish_run();
  void number_levels(ClassVar &v, int cvi);
  bool level_less(const ClassVar &v, int order, uint32_t a, uint32_t b) const;
  void aggregate_into(Table &dst, const Table &src, const std::vector<int> &cols);
  // The part `part` of `parts` of an aggregation (see aggregate_parallel):
  // its cells' keys (a table of no sums) and where each first appears in
  // src; cell_of[c] is the part's cell of each of its source cells c.
  struct AggregatePart {
    Table cells;
    std::vector<uint32_t> first;
  };
  static void aggregate_part(AggregatePart &out, const Table &src, const std::vector<int> &cols, int part,
                             const uint8_t *part_of, uint32_t *cell_of);
  // The parts' cells into the empty table dst, in order of first appearance,
  // their sums merged on the threads (each part's cells by one thread, from
  // their source cells in storage order).
  void assemble(Table &dst, std::vector<AggregatePart> &parts, const Table &src, const uint8_t *part_of,
                const uint32_t *cell_of);
  // assemble in steps, so that the parts of several tables are merged in one
  // round on the threads: begin_assembly places the cells and gives dst their
  // room, merge_assembled merges part p (each part once, on any thread), then
  // dst.drop_index().
  struct Assembly {
    Table *dst = nullptr;
    std::vector<AggregatePart> *parts = nullptr;
    const Table *src = nullptr;
    const uint8_t *part_of = nullptr;
    const uint32_t *cell_of = nullptr;
    std::vector<std::vector<uint32_t>> place;  // per part: the place in dst of each of its cells, less base
    uint32_t base = 0;
    bool apart = false;  // each part merged in a table of its own, then copied
    std::vector<int> ma, mp, mv;
  };
  void begin_assembly(Assembly &a);
  void merge_assembled(const Assembly &a, int64_t p);
  // The part of every cell of src in an aggregation over the keys `cols`
  // into `parts` parts (cells [from, to)).
  static void part_of_cells(const Table &src, const std::vector<int> &cols, int parts, uint32_t from, uint32_t to,
                            uint8_t *part_of);
  // aggregate_into an empty dst on the threads when src has many cells.
  void aggregate_parallel(Table &dst, const Table &src, const std::vector<int> &cols);
  void merge_cell(Table &dst, uint32_t d, const Table &src, uint32_t s, const std::vector<int> &slot_map_acc,
                  const std::vector<int> &slot_map_pair, const std::vector<int> &slot_map_val);
  void sort_cells(const Crossing &c, const std::vector<int> &cols, const Table &t, std::vector<uint32_t> &order);
  // The most sort_cells takes for n cells over the keys `cols` (its order
  // and its work), in bytes.
  int64_t sort_bytes(const Crossing &c, const std::vector<int> &cols, size_t n) const;
  View *make_view(Crossing &c, const std::vector<uint8_t> &sel);
  void write_key(const Crossing &c, const View &v, uint32_t cell, int32_t *key) const;
  void build_read_plans(Crossing &c);
  // The statistics of a cell's sum sets: those asked into a buffer into
  // `buffer` (when not null), and with `bound` the bound ones.
  void read_sums(const Crossing &c, const Table &t, uint32_t cell, void *buffer, bool bound,
                 const uint8_t *codes = nullptr) const;
  int32_t read_into(Crossing &c, View &v, uint32_t cell, void *buffer);
  OrderColumn *order_column(Crossing &c, View &v, int ord_slot);
  // The order columns of the group: spilled past the budget as they grow,
  // sorted after the pass.
  bool keep_order_values(Table &dst, ChunkTable &src, const std::vector<uint32_t> &cell_map,
                         const std::vector<uint32_t> *parent_map);
  int32_t sort_order_columns();

  HostPool *pool_;
  HostReader *reader_ = nullptr;
  std::unique_ptr<RowSource> source_;
  int32_t weight_number_ = -1;
  std::vector<int32_t> repweights_;
  double *repweight_count_ = nullptr;
  std::vector<Set> sets_;
  std::vector<ClassVar> cvars_;
  std::vector<Crossing> crossings_;
  bool ended_ = false;
  bool ran_ = false;
  // Resolved.
  std::vector<int32_t> columns_;  // variable numbers of the block columns
  std::vector<VarInfo> col_info_;
  int weight_col_ = -1;
  // Replicate weights standing in for the weight variable: their columns,
  // and the number of columns their mean divides by.
  std::vector<int> repweight_cols_;
  double repweight_divisor_ = 1;
  size_t mask_words_ = 1;
  std::vector<int> roots_, deriveds_;
  // The caller's crossings (not the sets' totals) with distinct class
  // variables and weight filters, one of each: a row enters one of the
  // caller's crossings when it enters one of these.
  std::vector<int> entry_crossings_;
  std::vector<int> root_pos_;  // per crossing: its place in roots_ (-1: derived)
  std::vector<int> cells_order_;  // places in roots_, fewer keys first: the order their cells are found in
  std::vector<uint8_t> read_cells_;  // per place in roots_: other crossings read its cells of a block
  std::vector<std::vector<uint32_t>> chunk_cells_;  // per crossing: the group cell of each cell of the chunk merged last
  // Per class variable: the group's levels before the chunk merged last
  // (a key with a level from there on is not in the group's tables yet).
  std::vector<uint32_t> levels_before_;
  std::vector<int> parted_;         // the roots whose sums are merged in parts (see start_parts)
  std::vector<size_t> parted_room_;  // per root of parted_: the cells its table has room for
  int64_t group_chunks_ = 0;  // the chunks of the group's pass on threads (0: read by one reader)
  std::vector<int> level_vars_;  // class variables that need levels or a test
  std::vector<int> mark_vars_;   // level tables kept for variables that are no key
  std::vector<uint32_t> tuple_;
  std::vector<uint32_t> chunk_keys_;    // merge_chunk: a chunk's keys in group level numbers
  std::vector<uint64_t> chunk_hashes_;  // and their hashes
  std::vector<uint8_t> chunk_fresh_;    // and whether each has a level new to the group
  // Per block column: the shift of the variable in the BY group (its first
  // counted value), which every cell's shifted sums and co-moments use; found
  // before the rows of a chunk are summed (see find_shifts).
  std::vector<double> shift_;
  std::vector<uint8_t> shift_set_;
  bool shifts_fixed_ = false;  // all found before the chunks are summed
  // Residual columns (summary_add_sum_var with ARGKEY_RESIDUAL): a column
  // of no variable whose value in a row is e = y - R0 x of two numeric
  // columns, R0 the ratio y / x of the group's first row in which both count
  // and x is not 0 (fixed with the shifts, the same on any threads; a row
  // with x = 0 has e = y whatever R0), formed with one rounding.  Where y
  // and x are nearly proportional, e's values keep the digits of y - R x
  // that sums of y and x taken apart would lose to it (a ratio's residuals).
  struct Residual {
    int col = -1, col_y = -1, col_x = -1;
    double ratio = 0;
    bool fixed = false;
  };
  std::vector<Residual> residuals_;
  std::vector<int> residual_of_col_;  // per block column: its residual, or -1
  // The scales of the group's sums (see engine.h, statistics 65 to 72): per
  // block column the power of 2 a by which its values are taken, and b, the
  // weights'; all 0 (scaled_ false) but in a second pass over a group whose
  // values or weights are so small that their squares lose their digits, or
  // whose values or weights are so large that those squares overflow.
  std::vector<int32_t> value_scale_;
  int32_t weight_scale_ = 0;
  bool scaled_ = false;
  // What choose_scales read of the cells of the pass as they were: per
  // column whether its values are summed (and some are not 0), the
  // exponents of its largest magnitude, of its smallest extreme other than
  // 0 and of its smallest cell, and its rows; the exponents of the largest
  // and of the smallest positive weight sum of a cell, and the most rows
  // whose weights a table holds.  And what a pass at scale found of the rows
  // (ChunkState::product_exponent and smallest_weight, over its chunks).
  struct ScaleInputs {
    std::vector<uint8_t> summed;
    // Per column, and for the weights: held by a crossing of the caller's
    // (else the set totals, every row of the group, gave them).
    std::vector<uint8_t> held;
    bool weights_held = false;
    std::vector<int> largest, smallest, smallest_cell;
    std::vector<double> rows;
    int weight = 0, lightest = 0;
    double weight_rows = 1;
  } scale_inputs_;
  std::vector<int32_t> product_exponent_;
  double smallest_weight_ = INFINITY;
  // The order columns' values: the bytes they may hold in memory (MEMSIZE,
  // read when a BY group starts), whether they went to utility files, and a
  // failed write of theirs.
  int64_t order_budget_ = 0;
  bool order_spilled_ = false;
  bool order_failed_ = false;
  // The crossings whose cells are held within a limit (cells_limited) and
  // the limit (set_cells_limit; none at 0).  Their tables ask their budget
  // before they grow (CellsBudget): the tables of a chunk its state's, the
  // group's tables, their listing orders and selections and the maps of the
  // chunks merged into them the group's.  `group_cells_bytes_` is what the
  // group holds of them; a chunk's state counts its own (limited_bytes,
  // and limited_need the most at once); `held_cells_bytes_` is all of them
  // at once, with the own memory of the chunk states that a pass on threads
  // makes beyond one.  The outcome is that of one thread whatever their
  // number: the pass ends (CellsPastLimit) where a chunk's tables with the
  // group's would pass the limit (on threads, as the chunk is summarised
  // against the group of the chunks merged by then, which are at most those
  // before it, or else at its merge, merge_fits), or where the group's
  // tables growing as a chunk is merged would pass it with the chunk's not
  // yet merged; and on threads, where a chunk's growth would take all that
  // is held past the limit, the chunk is given up (ChunkGivenUp) and
  // summarised again in its turn, while the merge waits until the other
  // chunks have given theirs back (make_room_).  Nothing past the limit is
  // ever taken.
  std::vector<int> limited_;
  int64_t cells_limit_ = 0;
  // (Written by the merging thread, read by those that summarise chunks.)
  std::atomic<int64_t> group_cells_bytes_{0};
  std::atomic<int64_t> held_cells_bytes_{0};
  LimitedCells group_budget_;
  ChunkState *merging_ = nullptr;  // the chunk being merged: its tables not merged yet count with the group's
  size_t released_ = 0;            // the crossings whose cells the BY group released
  size_t shown_limited_ = 0;       // those whose cells another crossing shows (never released)
  size_t released_bytes_ = 0;      // what they freed since it last went back to the system (give_back_freed)
  // What the chunks' tables of limited cells freed since it last went back
  // to the system (give_back_chunks_freed).
  std::atomic<int64_t> chunks_freed_{0};
  // A pass on threads: other chunk states hold cells at once; a growth
  // that would pass the limit gives up its chunk, and the merge asks the
  // pass to make room (the others give theirs up).
  bool shared_cells_ = false;
  std::atomic<bool> giving_up_{false};
  std::function<void(int64_t)> make_room_;
  bool limits_cells() const { return cells_limit_ > 0 && !limited_.empty(); }
  // The limit of all that is held at once on threads: cells_limit_ (a test
  // may lower it, limited_cells_threads_cap, so that chunks are given up).
  int64_t shared_cells_limit() const;
  // Takes `peak` bytes into held_cells_bytes_ (see LimitedCells): on
  // threads, past the limit a chunk is given up (may_give_up) or the merge
  // waits for room.
  void take_held(int64_t peak, bool may_give_up);
  // Frees a chunk's tables of limited cells.
  void drop_limited_cells(ChunkState &st);
  // Frees the table of limited crossing ci of a chunk once merged.
  void drop_limited_table(ChunkState &st, int ci);
  // On threads with a heap each (one_heap_for_threads), gives what the
  // chunks' limited tables freed back to the system once it reaches
  // limited_give_back_bytes: a heap keeps what its thread freed for that
  // thread alone, so that every thread's would hold a chunk's tables beside
  // the chunks that the others summarise.
  void give_back_chunks_freed();
  // Gives a map of the group's cells room for n entries, counted.
  void counted_room(std::vector<uint32_t> &v, size_t n);
  // What the group holds of the limited cells, counted anew (a pass's
  // start), and of those of crossing ci.
  int64_t group_limited_bytes() const;
  int64_t limited_bytes(int ci) const;
  // The test seam limited_cells_uncounted: what the group holds of them
  // beyond what was counted (0).
  void note_uncounted();
  // Whether chunk st may be merged into the group: the most its cells held
  // at once, with the group's, within the limit (as on one thread).
  bool merge_fits(const ChunkState &st) const {
    return !limits_cells() || group_cells_bytes_.load(std::memory_order_relaxed) + st.limited_need <= cells_limit_;
  }
  // The chunk state of a pass on one thread, kept from group to group (its
  // tables keep their memory), so that many small BY groups do not each
  // make and free one.
  std::unique_ptr<ChunkState> solo_;
  ChunkState &solo() {
    if (!solo_) solo_ = std::make_unique<ChunkState>();
    return *solo_;
  }
};

// Helpers of the engine's files (see ARCHITECTURE.md for what each holds).
namespace detail {

inline bool all_blank(const char *p, int32_t n) {
  for (int32_t i = 0; i < n; ++i)
    if (p[i] != ' ' && p[i] != '\0') return false;
  return true;
}

// The values of order variable y of the rows with a cell (a positive weight
// and a finite value), each with its cell and `flag`.
inline void keep_values(OrderRun &out, const double *y, const double *w, const uint8_t *wf,
                        const uint32_t *cells, int n, uint32_t flag) {
  for (int r = 0; r < n; ++r) {
    const uint32_t c = cells[r];
    if (c == UINT32_MAX || wf[r] != 2 || !std::isfinite(y[r])) continue;
    out.push(OrderValue{y[r], w ? w[r] : 1.0, c | flag});
  }
}

// The plans keep the same statistics in the same slots; with `but_orders`,
// but for the order slots of a, when b has none (a crossing without order
// slots reads none of a table's order columns).
inline bool same_slots(const Plan &a, const Plan &b, bool but_orders = false) {
  auto acc = [](const Plan::AccSlot &x, const Plan::AccSlot &y) {
    return x.set == y.set && x.pos == y.pos && x.col == y.col && x.is_char == y.is_char && x.sq == y.sq &&
           x.values == y.values;
  };
  auto pair = [](const Plan::PairSlot &x, const Plan::PairSlot &y) {
    return x.set == y.set && x.pos == y.pos && x.col_x == y.col_x && x.col_y == y.col_y;
  };
  auto val = [](const Plan::ValSlot &x, const Plan::ValSlot &y) {
    return x.set == y.set && x.pos == y.pos && x.col == y.col && x.missing_counts == y.missing_counts;
  };
  auto ord = [](const Plan::OrdSlot &x, const Plan::OrdSlot &y) {
    return x.set == y.set && x.pos == y.pos && x.col == y.col;
  };
  return std::equal(a.accs.begin(), a.accs.end(), b.accs.begin(), b.accs.end(), acc) &&
         std::equal(a.pairs.begin(), a.pairs.end(), b.pairs.begin(), b.pairs.end(), pair) &&
         std::equal(a.vals.begin(), a.vals.end(), b.vals.begin(), b.vals.end(), val) &&
         (but_orders ? b.ords.empty() : std::equal(a.ords.begin(), a.ords.end(), b.ords.begin(), b.ords.end(), ord));
}

inline bool no_slots(const Plan &p) { return p.accs.empty() && p.pairs.empty() && p.vals.empty() && p.ords.empty(); }

// Runs body(i) for i in [0, n) on the host's threads (on this one when the
// work is small: `cells`, the cells it reads in all, below a chunk's rows;
// waking the threads would cost more); the first exception (in the order of
// i) is thrown again on this thread.
template <class F>
void on_threads(int64_t n, F &&body, int64_t cells = INT64_MAX) {
  std::vector<std::exception_ptr> failed((size_t)n);
  const int threads = cells < qum::chunk_shape().chunk_rows ? 1 : qum::thread_count();
  qum::parallel_for(threads, n, [&](int64_t i, int) {
    try {
      body(i);
    } catch (...) {
      failed[(size_t)i] = std::current_exception();
    }
  });
  for (const std::exception_ptr &e : failed)
    if (e) std::rethrow_exception(e);
}

// The parts of an aggregation of src over the keys `cols`: one a thread from
// as many source cells as a chunk has rows on (the size of the work a thread
// takes in the pass), when it has keys (a total is one sum in order).
inline int aggregate_parts(const Table &src, const std::vector<int> &cols) {
  const bool many = (int64_t)src.ncells >= qum::chunk_shape().chunk_rows;
  return many && !cols.empty() ? std::min(std::max(qum::thread_count(), 1), 255) : 1;
}

}  // namespace detail

struct EngineObject {
  HostObject head;
  Engine *engine;
};

}  // namespace qum::summary
