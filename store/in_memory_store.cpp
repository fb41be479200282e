/*
 * Allocates a zero-filled record from the caller's pool, sized by its variable count.
 */
#include "store/in_memory_store.h"

#include <cstring>

extern "C" {

LevEffectRecord *lev_effect_record_create(HostPool *pool, int32_t count) {
  // Zero passes; with 8-byte pointers, counts above 268435455 return null before any size is
  // computed.
  if (!pool || count < 0 || (uint64_t)count > (uint64_t)(INT32_MAX / sizeof(void *))) return nullptr;
  size_t bytes = lev_effect_record_size(count);
  auto *r = static_cast<LevEffectRecord *>(host_pool_alloc(pool, bytes, 0x3006));
  if (!r) return nullptr;
  std::memset(r, 0, bytes);
  r->var_count = r->var_count2 = count;
  return r;
}

}  // extern "C"
