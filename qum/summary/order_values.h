// The values an order set keeps for one variable of one crossing: every
// counted (value, weight, cell) of the BY group, 20 bytes each, in pages of
// the order-page pool, sorted once after the pass on the host's threads.
// Past the memory budget (MEMSIZE) the values go to a utility file instead,
// which the host sort orders within its own memory, once they take more
// memory than the file's buffers would: a file of fewer values holds them
// in memory all the same, and costs its bookkeeping besides, so that a
// smaller MEMSIZE never takes more memory than a larger one.
//
// The pages come from one pool of the process, carved out of large regions
// of huge pages (qum/large_memory.h) and handed round again as they are
// given back: a chunk's values are written by the thread that summarises it
// straight into pages that the group's column then takes over, and the sort
// reuses the pages it has read, so that the values are written into fresh
// memory about once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "host/host_types.h"

namespace qum::summary {

constexpr int kOrderPageShift = 10;  // 1,024 values (20 KB) a full page
constexpr size_t kOrderPage = size_t(1) << kOrderPageShift;
// The smallest page: 16 values (320 bytes).  A chunk's values of a slot start
// in one, moved into one twice as large as it fills up to a full page, and a
// sorted column of fewer than kOrderPage values is one page just large
// enough, so that a column's memory follows its values (6 rows of 10,000
// variables take 3 MB, not 200).
constexpr int kSmallestOrderPageShift = 4;

// The page size (as a shift) of a sorted column of `count` values: full
// pages from kOrderPage values on, else the one page that holds them.
int order_page_shift(int64_t count);

// The pool of order pages (thread-safe), in sizes from 2^kSmallestOrderPageShift
// to kOrderPage values.  Its regions but the first (2 MB, kept for the next
// small column) go back to the system as soon as no page is held.
class OrderPagePool {
 public:
  static OrderPagePool &instance();
  // A page of 2^shift values (contents unspecified); throws std::bad_alloc
  // when the system gives no more memory.
  OrderValue *get(int shift = kOrderPageShift);
  // Gives back a page of get(shift).
  void put(OrderValue *page, int shift = kOrderPageShift);
  // Pages handed out and not given back.
  size_t held() const;
  // With no page held, gives back every region, the first too (the values
  // went to utility files: the pages are not wanted again soon).
  void release_all();

 private:
  OrderPagePool() = default;
  static constexpr int kSizes = kOrderPageShift - kSmallestOrderPageShift + 1;
  struct Region {
    void *base;
    size_t bytes;
  };
  void release_regions();  // under mu_, with no page held
  mutable std::mutex mu_;
  std::vector<Region> regions_;
  std::vector<OrderValue *> free_[kSizes];  // per size, from the smallest
  char *next_ = nullptr, *end_ = nullptr;   // the rest of the last region
  size_t carved_[kSizes] = {};              // pages of each size cut from the regions
  size_t held_ = 0;
};

// A page, its size and how many of its values are in use.
struct OrderPageFill {
  OrderValue *values;
  uint32_t count;
  int32_t shift = kOrderPageShift;  // 2^shift values
};

// The bytes of the pages listed.
size_t page_bytes(const std::vector<OrderPageFill> &pages);

// The values of one order slot that a chunk of rows keeps, in pages of the
// pool, on their way to the group's column (OrderValues::take).
class OrderRun {
 public:
  OrderRun() = default;
  OrderRun(const OrderRun &) = delete;
  OrderRun &operator=(const OrderRun &) = delete;
  OrderRun(OrderRun &&o) noexcept : pages_(std::move(o.pages_)), at_(o.at_), left_(o.left_) { o.forget(); }
  OrderRun &operator=(OrderRun &&o) noexcept;
  ~OrderRun() { clear(); }

  void push(const OrderValue &v) {
    if (left_ == 0) open_page();
    *at_++ = v;
    --left_;
    ++pages_.back().count;
  }
  std::vector<OrderPageFill> &pages() { return pages_; }
  size_t bytes() const { return page_bytes(pages_); }
  // Gives every page back to the pool.
  void clear();
  // Forgets the pages (their owner is now another).
  void forget() {
    pages_.clear();
    at_ = nullptr;
    left_ = 0;
  }

 private:
  void open_page();
  std::vector<OrderPageFill> pages_;
  OrderValue *at_ = nullptr;
  uint32_t left_ = 0;
};

class OrderValues {
 public:
  OrderValues() = default;
  OrderValues(const OrderValues &) = delete;
  OrderValues &operator=(const OrderValues &) = delete;
  OrderValues(OrderValues &&o) noexcept;
  OrderValues &operator=(OrderValues &&o) noexcept;
  ~OrderValues();

  // Forgets every value (pages and file).
  void clear();
  // Appends n values; false after a failed write of a spilled column (an
  // ERROR was written).
  bool append(const OrderValue *v, size_t n);
  // Appends the values of a run (whose pages it takes over, or, spilled,
  // writes to the file and gives back); the run is left empty.  False after
  // a failed write (an ERROR was written).
  bool take(OrderRun &run);
  int64_t count() const { return count_; }
  // Bytes of the pages held in memory.
  size_t bytes() const { return page_bytes(pages_); }
  bool spilled() const { return file_ != nullptr; }
  // Moves the values to a utility file and gives back the pages; false
  // after an ERROR.
  bool spill();
  // Past the memory budget: the values go to a utility file now, or later
  // as they come, once their pages pass a file's buffers
  // (UtilFile::kBufferBytes); until then they stay in memory.  False after
  // an ERROR.
  bool past_budget();
  // Replaces every value's cell c by cell(c) (held in memory: its pages on
  // up to `threads` threads); false after an ERROR.
  template <class F>
  bool remap_cells(F cell, int threads = 1) {
    if (!file_) {
      each_page(threads, [&](OrderPageFill &p) {
        for (uint32_t i = 0; i < p.count; ++i) p.values[i].cell = cell(p.values[i].cell);
      });
      return true;
    }
    return each_spilled_value([&](OrderValue &v) { v.cell = cell(v.cell); });
  }
  // Sorts by value (see sort_order_pages): in memory on `threads` threads,
  // or with the host sort when spilled; the same order either way.  False
  // after an ERROR.
  bool sort(int threads);
  // The column fields of the interface record (count, pages or file); once
  // the column is sorted its pages are of order_page_shift(count), full but
  // the last (a spilled column is read in blocks of that size).
  void describe(OrderColumn *out) const;

 private:
  // Calls f on every value of a spilled column in place (rewriting its
  // file); false after an ERROR.
  bool each_spilled_value(const std::function<void(OrderValue &)> &f);
  // Calls f on every page held in memory, on up to `threads` threads.
  void each_page(int threads, const std::function<void(OrderPageFill &)> &f);
  void give_back_pages();
  // Past the budget, the values to a utility file once they are worth one.
  bool spill_if_worth();

  std::vector<OrderPageFill> pages_;
  std::vector<OrderValue *> page_list_;  // what the interface record points to
  int64_t count_ = 0;
  UtilityFile *file_ = nullptr;  // the utility file's key, while spilled
  bool past_budget_ = false;
};

// Sorts the n values held in `pages` (pages of the pool, any of them partly
// filled) by value, then weight, then cell, records equal in all three kept
// in the order they came in (the order of the host sort of a spilled column
// too), on up to `threads` threads, into pages of order_page_shift(n) that
// are full but the last: a sample sort that moves the values into pages of their buckets, then
// radix-sorts each bucket from those pages into its place among the sorted
// pages (by the values' keys, then each run of one value by weight and
// cell); every page read is given back to the pool to be written again, so
// the sort holds little more than the values.  When it throws
// (std::bad_alloc), every page went back to the pool and `pages` is empty.
void sort_order_pages(std::vector<OrderPageFill> &pages, int64_t n, int threads);

}  // namespace qum::summary
