// Blocks of the engine's large tables (big_memory.h).
#include "qum/summary/big_memory.h"

#include <sys/mman.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <new>

namespace qum::summary {

void *big_allocate(size_t bytes) {
  if (bytes < kHugeBlock) {
    void *p = std::malloc(bytes > 0 ? bytes : 1);
    if (!p) throw std::bad_alloc();
    return p;
  }
  const size_t room = big_room(bytes);
  // Mapped with a huge page's room to spare, then trimmed to an aligned block.
  void *m = mmap(nullptr, room + kHugeBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t at = reinterpret_cast<uintptr_t>(m);
  const uintptr_t aligned = (at + kHugeBlock - 1) & ~(uintptr_t)(kHugeBlock - 1);
  if (aligned > at) munmap(m, aligned - at);
  const uintptr_t end = at + room + kHugeBlock, block_end = aligned + room;
  if (end > block_end) munmap(reinterpret_cast<void *>(block_end), end - block_end);
  void *p = reinterpret_cast<void *>(aligned);
#ifdef MADV_HUGEPAGE
  madvise(p, room, MADV_HUGEPAGE);  // advice only: without it the block has ordinary pages
#endif
  return p;
}

void big_free(void *p, size_t bytes) noexcept {
  if (!p) return;
  if (bytes < kHugeBlock)
    std::free(p);
  else
    munmap(p, big_room(bytes));
}

void give_back_freed(size_t freed) {
#ifdef __GLIBC__
  if (freed >= (size_t(64) << 20)) malloc_trim(0);
#else
  (void)freed;
#endif
}

}  // namespace qum::summary
