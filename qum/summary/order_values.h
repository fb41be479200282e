// The values an order set keeps for one variable of one crossing: every
// counted (value, weight, cell) of the BY group, 20 bytes each, in pages
// that grow without moving anything, sorted once after the pass in place on
// the host's threads.  Past the memory budget (MEMSIZE) the values go to a
// utility file instead, which the host sort orders within its own memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "host/host_types.h"

namespace qum::summary {

constexpr int kOrderPageShift = 10;  // 1,024 values (20 KB) a page
constexpr size_t kOrderPage = size_t(1) << kOrderPageShift;
using OrderPage = std::unique_ptr<OrderValue[]>;

class OrderValues {
 public:
  OrderValues() = default;
  OrderValues(const OrderValues &) = delete;
  OrderValues &operator=(const OrderValues &) = delete;
  OrderValues(OrderValues &&) = default;
  OrderValues &operator=(OrderValues &&) = default;
  ~OrderValues();

  // Forgets every value (pages and file).
  void clear();
  // Appends n values; false after a failed write of a spilled column (an
  // ERROR was written).
  bool append(const OrderValue *v, size_t n);
  int64_t count() const { return count_; }
  // Bytes of the pages held in memory.
  size_t bytes() const { return pages_.size() * kOrderPage * sizeof(OrderValue); }
  bool spilled() const { return file_ != nullptr; }
  // Moves the values to a utility file and frees the pages; false after an ERROR.
  bool spill();
  // Replaces every value's cell c by cell(c); false after an ERROR.
  template <class F>
  bool remap_cells(F cell) {
    return each_value([&](OrderValue &v) { v.cell = cell(v.cell); });
  }
  // Sorts by value (see sort_order_pages): in memory on `threads` threads,
  // or with the host sort when spilled; the same order either way.  False
  // after an ERROR.
  bool sort(int threads);
  // The column fields of the interface record (count, pages or file).
  void describe(OrderColumn *out) const;

 private:
  // Calls f on every value in place (rewriting a spilled column's file).
  bool each_value(const std::function<void(OrderValue &)> &f);

  std::vector<OrderPage> pages_;
  std::vector<OrderValue *> page_list_;  // what the interface record points to
  int64_t count_ = 0;
  UtilityFile *file_ = nullptr;  // the utility file's key, while spilled
};

// Sorts n values held in pages of kOrderPage (full but for the last) by
// value, then weight, then cell (a total order of the records, which the
// host sort of a spilled column follows too) on up to `threads` threads: a
// sample sort that moves the values into pages of their buckets, then each
// bucket sorted into its place; every page read is handed on to be written,
// so the sort holds little more than the values.
void sort_order_pages(std::vector<OrderPage> &pages, int64_t n, int threads);

}  // namespace qum::summary
