// Zero-filled bytes of a host pool, a shortage reported to the host.
#include "frame/pool_memory.h"

#include <string.h>

extern "C" {

void *zeroed_pool_alloc(HostPool *pool, size_t bytes) {
  void *p = pool ? host_pool_alloc(pool, bytes, 0x3006) : nullptr;
  if (!p) {
    host_report_no_memory((int64_t)bytes);
    return nullptr;
  }
  memset(p, 0, bytes);
  return p;
}

}  // extern "C"
