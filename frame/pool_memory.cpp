// Zero-filled bytes of a host pool, a shortage reported to the host.
#include "frame/pool_memory.h"

extern "C" {

void *zeroed_pool_alloc(HostPool *pool, size_t bytes) {
  void *p = pool ? host_pool_alloc(pool, bytes, 0x3006) : nullptr;
  if (!p) {
    host_report_no_memory((int64_t)bytes);
    return nullptr;
  }
  // The pool fills the block with zeros (POOL_ZERO_FILL); a large block's
  // pages are then not touched until they are used (the stratum vectors of
  // columns that the estimation keeps elsewhere are never used).
  return p;
}

}  // extern "C"
