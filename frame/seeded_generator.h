// Glue between the procedure and two host services: the host sort of a
// utility file (SortRequest), and the seeded random-number stream of the
// bootstrap, whose seed is published in the macro variables "SYSRANDOM" and
// "SYSRANEND".
#ifndef ORV_FRAME_SEEDED_GENERATOR_H
#define ORV_FRAME_SEEDED_GENERATOR_H

#include <stdint.h>

#include "host/host_types.h"
#include "rng/rng_stream.h"

#ifdef __cplusplus
extern "C" {
#endif

// Hands the sort job to the host's sort engine: makes the thunks the host
// calls, runs host_sort_run, releases the thunks.  Returns the sort's status
// (0 on success).
int32_t run_host_sort(SortRequest *request);

// The host calls it (through its thunk) with the request part at offset 0x20:
// calls the saved first engine routine, then makes thunks of the request's
// routine slots.  Returns the saved routine's result.
int64_t sort_input_wrapper(void *request_part, int64_t x, int64_t y, int64_t z);

// The bootstrap's random-number stream: seed 1..2147483647, or 0 for an
// automatic seed.  Null when the task pool has no memory for it.  The
// stream's seed then holds the seed in force, also set in "SYSRANDOM"; its
// seed hash is set in "SYSRANEND".
RngStream *create_seeded_generator(int64_t seed);

#ifdef __cplusplus
}
#endif

#endif
