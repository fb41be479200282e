#include "qum/large_memory.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#else
#include <cstdlib>
#endif

namespace qum {

namespace {

size_t rounded(size_t bytes) {
  if (bytes == 0) bytes = 1;
  if (bytes > SIZE_MAX - kLargeRegionAlign) throw std::bad_alloc();
  return (bytes + kLargeRegionAlign - 1) & ~(kLargeRegionAlign - 1);
}

}  // namespace

#if defined(__linux__)

void *map_large_region(size_t bytes) {
  const size_t size = rounded(bytes);
  if (size > SIZE_MAX - kLargeRegionAlign) throw std::bad_alloc();
  // Mapped with room to cut an aligned region out of it; the ends are given
  // back.
  const size_t span = size + kLargeRegionAlign;
  void *p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + kLargeRegionAlign - 1) & ~(uintptr_t)(kLargeRegionAlign - 1);
  if (aligned > start) munmap(p, aligned - start);
  const uintptr_t end = start + span, tail = aligned + size;
  if (end > tail) munmap(reinterpret_cast<void *>(tail), end - tail);
#ifdef MADV_HUGEPAGE
  // Advice only: a system without transparent huge pages keeps 4 KB pages.
  madvise(reinterpret_cast<void *>(aligned), size, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<void *>(aligned);
}

void unmap_large_region(void *region, size_t bytes) {
  if (region) munmap(region, rounded(bytes));
}

#else

void *map_large_region(size_t bytes) {
  void *p = std::aligned_alloc(kLargeRegionAlign, rounded(bytes));
  if (!p) throw std::bad_alloc();
  return p;
}

void unmap_large_region(void *region, size_t) { std::free(region); }

#endif

namespace {

// Parts of a mapping can be given back alone (munmap); not so the blocks of
// the heap that stand for regions elsewhere, which are never kept.
#if defined(__linux__)
constexpr bool kSpansSplit = true;
#else
constexpr bool kSpansSplit = false;
#endif

}  // namespace

ModuleRegions &ModuleRegions::instance() {
  static ModuleRegions *regions = new ModuleRegions();
  return *regions;
}

void *ModuleRegions::take(size_t bytes) {
  const size_t size = rounded(bytes);
  if constexpr (!kSpansSplit) return map_large_region(size);
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    if (it->second < size) continue;
    const uintptr_t start = it->first;
    const size_t rest = it->second - size;
    free_.erase(it);
    if (rest > 0) free_.emplace(start + size, rest);
    held_ += size;
    return reinterpret_cast<void *>(start);
  }
  void *region = map_large_region(size);
  held_ += size;
  return region;
}

void ModuleRegions::give(void *region, size_t bytes) {
  if (!region) return;
  const size_t size = rounded(bytes);
  if constexpr (!kSpansSplit) return unmap_large_region(region, size);
  std::lock_guard<std::mutex> lock(mu_);
  held_ -= std::min(held_, size);
  uintptr_t start = reinterpret_cast<uintptr_t>(region);
  size_t span = size;
  // Joined with the kept spans it touches.
  auto next = free_.lower_bound(start);
  if (next != free_.end() && next->first == start + span) {
    span += next->second;
    next = free_.erase(next);
  }
  if (next != free_.begin()) {
    auto before = std::prev(next);
    if (before->first + before->second == start) {
      start = before->first;
      span += before->second;
      free_.erase(before);
    }
  }
  free_.emplace(start, span);
  if (held_ == 0) {
    for (const auto &[at, n] : free_) unmap_large_region(reinterpret_cast<void *>(at), n);
    free_.clear();
  }
}

size_t ModuleRegions::held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

size_t ModuleRegions::kept() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto &[at, bytes] : free_) n += bytes;
  return n;
}

}  // namespace qum
