// Blocks of the engine's large tables (big_memory.h).
#include "qum/summary/big_memory.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cstdlib>
#include <new>

namespace qum::summary {

void *big_allocate(size_t bytes) {
  if (bytes < kHugeBlock) {
    void *p = std::malloc(bytes > 0 ? bytes : 1);
    if (!p) throw std::bad_alloc();
    return p;
  }
  return qum::map_large_region(bytes);
}

void big_free(void *p, size_t bytes) noexcept {
  if (!p) return;
  if (bytes < kHugeBlock)
    std::free(p);
  else
    qum::unmap_large_region(p, bytes);
}

void give_back_freed(size_t freed) {
#ifdef __GLIBC__
  if (freed >= kGiveBackBytes) malloc_trim(0);
#else
  (void)freed;
#endif
}

}  // namespace qum::summary
