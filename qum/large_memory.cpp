/*
 * Gets big aligned buffers from the system and gives them back. On Linux a request is rounded up,
 * mapped with spare room and trimmed to an aligned piece; elsewhere the C library's aligned
 * allocator serves it. The Linux unmapping works out the length again from the byte count, so it
 * needs the count used for mapping.
 */
#include "qum/large_memory.h"

#include <cstdint>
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
  // The mask works because the alignment is a power of two: 3 MB becomes 4 MB, and exactly 2 MB
  // stays as it is.
  return (bytes + kLargeRegionAlign - 1) & ~(kLargeRegionAlign - 1);
}

}  // namespace

#if defined(__linux__)

void *map_large_region(size_t bytes) {
  const size_t size = rounded(bytes);
  // The rounded size can itself lie within one unit of SIZE_MAX, so adding the spare unit needs
  // its own overflow check.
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

}  // namespace qum
