// The listing order of a table's cells: sorted by their keys under the
// crossing's orders of the levels.
#include <algorithm>
#include <numeric>

#include "qum/summary/engine_impl.h"

namespace qum::summary {

// Sorts (key, cell) pairs by key, a byte at a time from the lowest (the bytes
// that all keys share skipped).
static void radix_sort(std::vector<std::pair<uint64_t, uint32_t>> &a, int bits) {
  std::vector<std::pair<uint64_t, uint32_t>> b(a.size());
  for (int shift = 0; shift < bits; shift += 8) {
    size_t count[257] = {};
    for (const auto &x : a) ++count[((x.first >> shift) & 255) + 1];
    bool one = false;
    for (int d = 1; d <= 256 && !one; ++d) one = count[d] == a.size();
    if (one) continue;
    for (int d = 0; d < 256; ++d) count[d + 1] += count[d];
    for (const auto &x : a) b[count[(x.first >> shift) & 255]++] = x;
    a.swap(b);
  }
}

// Sorts (key, cell) pairs by key by insertion when they are nearly in order
// (cells met in order but for their last keys); false, leaving them in some
// order, when that takes more than a few moves a pair.
static bool sort_nearly_sorted(std::vector<std::pair<uint64_t, uint32_t>> &a) {
  size_t moves = 0;
  const size_t budget = 8 * a.size();
  for (size_t i = 1; i < a.size(); ++i) {
    const auto x = a[i];
    size_t j = i;
    for (; j > 0 && a[j - 1].first > x.first; --j) a[j] = a[j - 1];
    a[j] = x;
    if ((moves += i - j) > budget) return false;
  }
  return true;
}

int64_t Engine::sort_bytes(const Crossing &c, const std::vector<int> &cols, size_t n) const {
  // The order (4 bytes a cell), the keys with their cells and the radix
  // sort's copy of them (16 each), and per key of another order than its
  // variable's the levels' ranks and their copy.
  int64_t b = (int64_t)n * 36;
  for (int j : cols) b += 8 * ((int64_t)cvars_[(size_t)c.key_vars[(size_t)j]].levels.size() + 1);
  return b;
}

void Engine::sort_cells(const Crossing &c, const std::vector<int> &cols, const Table &t, std::vector<uint32_t> &order) {
  order.resize(t.ncells);
  std::iota(order.begin(), order.end(), 0u);
  // Rank of every level number under the crossing's order of each key.
  std::vector<std::vector<uint32_t>> rank(cols.size());
  std::vector<int> width(cols.size(), 0);
  int bits = 0;
  for (size_t j = 0; j < cols.size(); ++j) {
    const ClassVar &v = cvars_[c.key_vars[cols[j]]];
    width[j] = std::bit_width((uint64_t)v.by_final.size());
    bits += width[j];
    int ord = c.key_orders[cols[j]];
    if (ord == v.numbering) continue;
    std::vector<uint32_t> ids = v.by_final;
    std::stable_sort(ids.begin(), ids.end(), [&](uint32_t a, uint32_t b) { return level_less(v, ord, a, b); });
    rank[j].assign(ids.size() + 1, 0);
    for (uint32_t k = 0; k < ids.size(); ++k) rank[j][v.levels[ids[k]].final] = k + 1;
  }
  const int nk = t.nkeys;
  auto ranked = [&](uint32_t cell, int j) {
    const uint32_t x = t.keys[(size_t)cell * nk + j];
    return rank[j].empty() ? x : rank[j][x];
  };
  // The keys of a cell as one number when they fit (most significant first):
  // cells in order already stay; else sorted by those numbers.  The keys of
  // the cells differ, so that every sort gives the same order.
  if (bits <= 64 && (size_t)nk == cols.size()) {
    std::vector<std::pair<uint64_t, uint32_t>> keyed(t.ncells);
    bool sorted = true;
    for (uint32_t cell = 0; cell < t.ncells; ++cell) {
      uint64_t k = 0;
      for (int j = 0; j < nk; ++j) k = (width[j] < 64 ? k << width[j] : 0) | ranked(cell, j);
      keyed[cell] = {k, cell};
      sorted = sorted && (cell == 0 || keyed[cell - 1].first < k);
    }
    if (sorted) return;
    if (!sort_nearly_sorted(keyed)) radix_sort(keyed, bits);
    for (uint32_t i = 0; i < t.ncells; ++i) order[i] = keyed[i].second;
    return;
  }
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    for (int j = 0; j < nk; ++j) {
      const uint32_t x = ranked(a, j), y = ranked(b, j);
      if (x != y) return x < y;
    }
    return false;
  });
}

}  // namespace qum::summary
