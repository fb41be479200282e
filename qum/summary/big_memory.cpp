// Blocks of the engine's large tables (big_memory.h).
#include "qum/summary/big_memory.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string_view>

namespace qum::summary {

// Takes blocks below kHugeBlock from malloc and larger ones from mapped regions; the byte count
// alone decides, so big_free must get the size that was allocated.
void *big_allocate(size_t bytes) {
  if (bytes < kHugeBlock) {
    // malloc(0) may return null, which would pass for exhausted memory here.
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

void give_back() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

void give_back_freed(size_t freed) {
  if (freed >= kGiveBackBytes) give_back();
}

// The environment is read on the first call only; later calls return that answer.
bool one_heap_for_threads() {
  // (The tunable glibc.malloc.arena_max=1 among those set.)
  static const bool one = [] {
    const char *set = std::getenv("GLIBC_TUNABLES");
    if (!set) return false;
    const std::string_view tunables(set), want = "glibc.malloc.arena_max=1";
    for (size_t at = 0; at <= tunables.size();) {
      // The last entry has no colon: find gives npos, cut to the string's length.
      const size_t end = std::min(tunables.find(':', at), tunables.size());
      // Whole entries are compared, so arena_max=16 does not match.
      if (tunables.substr(at, end - at) == want) return true;
      at = end + 1;
    }
    return false;
  }();
  return one;
}

}  // namespace qum::summary
