// Zero-filled bytes of a host pool, a shortage reported to the host.
#ifndef ORV_FRAME_POOL_MEMORY_H
#define ORV_FRAME_POOL_MEMORY_H

#include <stddef.h>

#include "host/host_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// `bytes` zero-filled bytes of the pool; null, after the host has reported the
// shortage of `bytes`, when the pool has none (or there is no pool).  What a
// shortage does to the step's return code is the caller's.
void *zeroed_pool_alloc(HostPool *pool, size_t bytes);

#ifdef __cplusplus
}
#endif

#endif
