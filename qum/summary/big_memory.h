// Memory of the summary engine's large tables.  A first touch of a page of
// memory costs a fault (and, on a virtual machine, an exit to its host) per
// 4 KiB page; a table of many cells touches thousands.  Blocks of 2 MiB and
// more are therefore regions of huge pages (qum/large_memory.h: one fault
// per 2 MiB where the system grants them), the smaller ones from the heap.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "qum/large_memory.h"

namespace qum::summary {

// The size from which a block is a region of its own (map_large_region).
constexpr size_t kHugeBlock = qum::kLargeRegionAlign;

// `bytes` bytes, aligned for any type; throws std::bad_alloc.  Blocks of
// kHugeBlock and more are mapped whole, rounded up to kHugeBlock.
void *big_allocate(size_t bytes);
// Frees a block of big_allocate of the same `bytes`.
void big_free(void *p, size_t bytes) noexcept;

// Gives the heap's free pages back to the system once `freed` bytes or more
// were freed (kGiveBackBytes): below that, keeping them costs less than
// giving them back (each page given back is a fault again when the heap
// reuses it).
constexpr size_t kGiveBackBytes = size_t(64) << 20;
void give_back_freed(size_t freed);
// Gives the heap's free pages back to the system now.
void give_back();
// Whether every thread takes its memory from one heap (the C library so
// told as the process started, as `qum` starts itself): what one thread
// frees, another takes again.  Otherwise each thread has a heap of its own,
// which keeps what it freed for that thread alone.
bool one_heap_for_threads();

// The rounded size that big_allocate gives a block of `bytes` (the room a
// caller may use).
inline size_t big_room(size_t bytes) {
  return bytes < kHugeBlock ? bytes : (bytes + kHugeBlock - 1) / kHugeBlock * kHugeBlock;
}

// A growing array in pages of 256 elements: growing moves nothing.  The
// pages are cut from blocks that double with the array (the first holds one
// page) up to the size of a huge page, then blocks of that size, each
// mapped on its own; an array that grows (or is given room) by a huge
// page's worth or more at once takes one block mapped for all of it.  An
// element is made (value-initialized) when the array grows over it, so that
// a block's room beyond the last element is not touched.
//
// An array made with `small_first` starts instead in a first page of only
// the room it needs (doubling as it grows, its elements moved to the larger
// page) until it fills a page or is given fixed room (fix_room), from when
// on nothing moves: a table of a few elements then takes a few elements'
// memory rather than a page's (the heap's pages are huge pages, whole or
// not at all: a sparse page would be resident whole).  Its users read its
// elements by index after growing it, never through a pointer kept across
// a growth.
template <class T>
class Paged {
  static_assert(std::is_trivially_destructible_v<T>);
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  static constexpr size_t kShift = 8, kPage = size_t(1) << kShift;
  Paged() = default;
  explicit Paged(bool small_first) : small_first_(small_first) {}
  Paged(Paged &&o) noexcept { *this = std::move(o); }
  Paged &operator=(Paged &&o) noexcept {
    if (this != &o) {
      release();
      pages_ = std::move(o.pages_);
      blocks_ = std::move(o.blocks_);
      size_ = std::exchange(o.size_, 0);
      first_room_ = std::exchange(o.first_room_, kPage);
      small_first_ = o.small_first_;
      o.pages_.clear();
      o.blocks_.clear();
    }
    return *this;
  }
  Paged(const Paged &) = delete;
  Paged &operator=(const Paged &) = delete;
  ~Paged() { release(); }

  size_t size() const { return size_; }
  T &operator[](size_t i) { return pages_[i >> kShift][i & (kPage - 1)]; }
  const T &operator[](size_t i) const { return pages_[i >> kShift][i & (kPage - 1)]; }
  // Room for n elements in all, not touched (a hint: without memory for
  // one block, the array grows as it would without it).
  void reserve(size_t n) { reserve_steps(*this, n); }
  // Up to `most` elements in all, growing never moves the list of pages
  // (threads may read and write elements while the array grows).
  void fix_room(size_t most) {
    // A small first page is made whole now, and no other is made.
    small_first_ = false;
    whole_first_page(*this);
    // The pages of every block that growth to `most` may add: at most one
    // block beyond the pages `most` takes, of no more than a huge page's
    // pages (reserve adds no block when growing by one element at a time).
    const size_t pages = pages_.size() + (most + kPage - 1) / kPage + kHugePages + 1;
    pages_.reserve(pages);
    blocks_.reserve(blocks_.size() + pages);
  }
  // Grows by n default elements.
  void grow(size_t n) {
    const size_t want = size_ + n;
    make_room(want);
    for (size_t i = size_; i < want; ++i) new (&(*this)[i]) T();
    size_ = want;
  }
  // Grows by n elements that the caller makes (copies into place whole,
  // with memcpy, before any is read): their memory is first touched there.
  void grow_unmade(size_t n) {
    const size_t want = size_ + n;
    make_room(want);
    size_ = want;
  }
  // Room for `want` elements in all, in one block of the pages missing (not
  // a block as large as the array's pages): for a caller whose own room
  // grows twice as large each time, so that the room is not doubled twice.
  void make_room_for(size_t want) { room_steps(*this, want, small_first_, true); }
  // What make_room_for(want) takes: the bytes of the blocks it makes and of
  // those it frees (a small first page moved to a larger one, freed once its
  // elements are there), without making any.
  struct Growth {
    size_t made = 0, freed = 0;
  };
  Growth growth(size_t want) const {
    Counter c{pages_.size(), first_room_, blocks_.empty() ? 0 : blocks_[0].bytes, {}};
    room_steps(c, want, small_first_, true);
    return c.g;
  }
  // Empties the array; its pages stay for the next use.
  void clear() { size_ = 0; }
  size_t bytes() const {
    size_t b = 0;
    for (const Block &k : blocks_) b += k.bytes;
    return b;
  }

 private:
  struct Block {
    void *p;
    size_t bytes;
  };
  static constexpr size_t kPageBytes = kPage * sizeof(T);
  // The pages of a huge block.
  static constexpr size_t kHugePages = kHugeBlock / kPageBytes > 0 ? kHugeBlock / kPageBytes : 1;
  // The bytes of the block that follows `pages` pages: as many pages as
  // there are (one at first) while they take less than a huge page, then a
  // huge page's.
  static size_t room_after(size_t pages) {
    if (pages == 0) pages = 1;
    return pages * kPageBytes >= kHugeBlock ? big_room(std::max(kHugePages * kPageBytes, kHugeBlock))
                                            : big_room(pages * kPageBytes);
  }
  // The steps of make_room and reserve are taken over the array itself or
  // over a Counter of what they would make (growth): s.npages() and
  // s.first() are its pages and the room of its first page, s.first_page(r)
  // and s.add_block(bytes) make them.
  //
  // The elements the pages hold (a small first page its own room).
  template <class S>
  static size_t room(const S &s) {
    return s.npages() == 1 && s.first() < kPage ? s.first() : s.npages() * kPage;
  }
  // A small first page made a whole one.
  template <class S>
  static void whole_first_page(S &s) {
    if (s.npages() == 1 && s.first() < kPage) s.first_page(kPage);
  }
  // Room for `want` elements (`exact`: the pages missing in one block).
  template <class S>
  static void room_steps(S &s, size_t want, bool small_first, bool exact = false) {
    if (want <= room(s)) return;
    if (small_first && want < kPage && s.npages() <= 1) {
      // A first page of the room it needs, twice the room it had at least
      // (`exact`: the room it needs).
      size_t r = exact ? want : s.npages() == 0 ? 1 : 2 * s.first();
      while (r < want) r *= 2;
      s.first_page(r < kPage ? r : kPage);
      return;
    }
    reserve_steps(s, want);
    whole_first_page(s);
    if (exact && s.npages() * kPage < want)
      s.add_block(big_room((want - s.npages() * kPage + kPage - 1) / kPage * kPageBytes));
    while (s.npages() * kPage < want) s.add_block(room_after(s.npages()));
  }
  template <class S>
  static void reserve_steps(S &s, size_t n) {
    if (n <= room(s)) return;
    if ((n - s.npages() * kPage + kPage - 1) / kPage * kPageBytes < kHugeBlock) return;
    try {
      whole_first_page(s);
      const size_t r = s.npages() * kPage;
      if (n > r) s.add_block(big_room((n - r + kPage - 1) / kPage * kPageBytes));
    } catch (const std::bad_alloc &) {
    }
  }
  // The bytes of a first page of `r` elements.
  static size_t first_page_bytes(size_t r) { return r < kPage ? r * sizeof(T) : kPageBytes; }
  // What the steps would make and free, from a copy of the pages' count,
  // the first page's room and its bytes.
  struct Counter {
    size_t pages, first_room, first_bytes;
    Growth g;
    size_t npages() const { return pages; }
    size_t first() const { return first_room; }
    void first_page(size_t r) {
      const size_t bytes = first_page_bytes(r);
      g.made += bytes;
      if (pages > 0)
        g.freed += first_bytes;
      else
        pages = 1;
      first_bytes = bytes;
      first_room = r < kPage ? r : kPage;
    }
    void add_block(size_t bytes) {
      g.made += bytes;
      pages += bytes / kPageBytes;
    }
  };
  size_t npages() const { return pages_.size(); }
  size_t first() const { return first_room_; }
  void make_room(size_t want) { room_steps(*this, want, small_first_); }
  // Makes the first page one of `r` elements (r < kPage: a small one), the
  // elements it held moved there.
  void first_page(size_t r) {
    const size_t bytes = first_page_bytes(r);
    void *p = big_allocate(bytes);
    if (!pages_.empty()) {
      std::memcpy(p, static_cast<const void *>(pages_[0]), std::min(size_, first_room_) * sizeof(T));
      big_free(blocks_[0].p, blocks_[0].bytes);
      blocks_[0] = Block{p, bytes};
      pages_[0] = static_cast<T *>(p);
    } else {
      blocks_.push_back(Block{p, bytes});
      pages_.push_back(static_cast<T *>(p));
    }
    first_room_ = r < kPage ? r : kPage;
  }
  void add_block(size_t room) {
    const size_t pages = room / kPageBytes;
    pages_.reserve(pages_.size() + pages);
    blocks_.reserve(blocks_.size() + 1);
    void *p = big_allocate(room);
    blocks_.push_back(Block{p, room});
    for (size_t i = 0; i < pages; ++i) pages_.push_back(reinterpret_cast<T *>(static_cast<char *>(p) + i * kPageBytes));
  }
  void release() {
    for (const Block &k : blocks_) big_free(k.p, k.bytes);
    blocks_.clear();
    pages_.clear();
    size_ = 0;
    first_room_ = kPage;
  }
  std::vector<T *> pages_;
  std::vector<Block> blocks_;
  size_t size_ = 0;
  size_t first_room_ = kPage;  // the room of the first page
  bool small_first_ = false;
};

}  // namespace qum::summary
