// The seeded random-number stream of the bootstrap, whose seed is published
// in the macro variables "SYSRANDOM" and "SYSRANEND".
#ifndef ORV_RNG_SEEDED_GENERATOR_H
#define ORV_RNG_SEEDED_GENERATOR_H

#include <stdint.h>

#include "rng/rng_stream.h"

#ifdef __cplusplus
extern "C" {
#endif

// The bootstrap's random-number stream: seed 1..2147483647, or 0 for an
// automatic seed.  Null when the task pool has no memory for it.  The
// stream's seed then holds the seed in force, also set in "SYSRANDOM"; its
// seed hash is set in "SYSRANEND".
RngStream *create_seeded_generator(int64_t seed);

#ifdef __cplusplus
}
#endif

#endif
