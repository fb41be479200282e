// A column of the rows a Levelizer keeps of the records handed to it (their
// numbers and doubles), in pages of 2^20 rows.  Every page but the last is
// full.  The first has room for the rows it holds: as rows come it grows to
// twice its room (to the rows where they need more), until a quarter of a
// page's rows take the page whole; a page after it is taken whole; never
// past the limit the caller gives beyond the rows themselves.  So a group
// of a few rows takes a few bytes a column, not a page's 8 MB, the room is
// at most twice the rows below a quarter of a page (at most four times
// above), and it stays within the memory setting.  A row's place is found
// by its page and its place in it, whatever the last page's room.
#ifndef ORV_LEVELIZE_KEPT_PAGES_H
#define ORV_LEVELIZE_KEPT_PAGES_H

#include <stdint.h>

#include <algorithm>
#include <vector>

#include "frame/large_array.h"

template <class T>
struct KeptPages {
  // 2^20 rows a full page: few allocations, each advised for huge pages (a
  // page is touched only where rows are written).
  static constexpr int kShift = 20;
  static constexpr int64_t kRows = int64_t(1) << kShift;
  std::vector<LargeVector<T>> pages;

  // Makes room for `rows` rows, keeping those held.  The room beyond them
  // stays within `limit` rows in all (a limit below `rows` gives the rows
  // alone their room).  Throws std::bad_alloc when there is no memory.
  void grow(int64_t rows, int64_t limit) {
    if (rows <= room()) return;
    // The last page filled up to a full page before a new one starts.
    while ((int64_t)pages.size() * kRows < rows) {
      if (!pages.empty()) resize_exactly(pages.back(), kRows);
      pages.emplace_back();
    }
    const int64_t before = (int64_t)(pages.size() - 1) * kRows;
    const int64_t held = (int64_t)pages.back().size(), need = rows - before;
    // A page after a full one, or for a quarter of a page's rows, is taken
    // whole: many rows are coming, and room copied into larger room leaves
    // the old room free beside it (a hole in the heap as large as the rows).
    int64_t want = before > 0 || need >= kRows / 4 ? kRows : std::max(need, 2 * held);
    want = std::min(want, std::max(need, limit - before));
    resize_exactly(pages.back(), std::min(want, kRows));
  }
  // The rows there is room for.
  int64_t room() const {
    return pages.empty() ? 0 : (int64_t)(pages.size() - 1) * kRows + (int64_t)pages.back().size();
  }
  T &at(int64_t r) { return pages[(size_t)(r >> kShift)][(size_t)(r & (kRows - 1))]; }
  const T &at(int64_t r) const { return pages[(size_t)(r >> kShift)][(size_t)(r & (kRows - 1))]; }
  // The rows from r on that lie in r's page (up to n).
  static int64_t run_in_page(int64_t r, int64_t n) { return std::min(n, kRows - (r & (kRows - 1))); }
  // Frees the pages; the bytes they took.
  size_t clear() {
    const size_t held = (size_t)room() * sizeof(T);
    pages.clear();
    pages.shrink_to_fit();
    return held;
  }

 private:
  // A page's room made `rows` exactly (a vector's own growth would take up
  // to twice what it holds).
  static void resize_exactly(LargeVector<T> &page, int64_t rows) {
    if ((int64_t)page.size() >= rows) return;
    page.reserve((size_t)rows);
    page.resize((size_t)rows);
  }
};

#endif
