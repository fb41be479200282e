// The output of a BY group through the host's output manager: the
// dispatcher and the builders of the Summary and VarianceEstimation
// factoids and the ClassVarInfo, GeometricMeans, StrataInfo and Statistics
// tables.
#ifndef ORV_OUTPUT_OUTPUT_BUILDERS_H
#define ORV_OUTPUT_OUTPUT_BUILDERS_H

#include <stdint.h>

#include "frame/proc_context.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  OUTKIND_SUMMARY = 1,
  OUTKIND_STRATA_INFO = 2,
  OUTKIND_CLASS_VAR_INFO = 3,
  OUTKIND_STATISTICS = 7,
  OUTKIND_DOMAIN = 8,
  OUTKIND_RATIO = 9,
  OUTKIND_VARIANCE_ESTIMATION = 10,
  OUTKIND_DOMAIN_RATIO = 11,
  OUTKIND_GEOMETRIC_MEANS = 12,
  OUTKIND_DOMAIN_GEO_MEANS = 13,
};

// Builds the output of one kind for the current BY group; ctx->rc afterwards.
int32_t print_output(ProcContext *ctx, int32_t kind);
// A block of at least `size` bytes of the pool (not cleared), or null.
void *pool_alloc(HostPool *pool, uint32_t size);

void print_strata_info(ProcContext *ctx);
void print_stacking_strata_info(ProcContext *ctx);
void print_statistics(ProcContext *ctx);
void print_statistics_and_quantiles(ProcContext *ctx);
void print_stacking_statistics(ProcContext *ctx);

#ifdef __cplusplus
}
#endif

#endif
