// Full-sample estimation of one BY group: crossing totals, stratum sampling
// fractions, the Taylor pass over the summary engine's cells and the final
// statistics of every analysis column.
#ifndef ORV_ESTIMATE_ESTIMATE_H
#define ORV_ESTIMATE_ESTIMATE_H

#include <stdint.h>

#include "estimate/doda_vector.h"
#include "setup/proc_context.h"

#ifdef __cplusplus
extern "C" {
#endif

// The observation total (and weight total) of a crossing selected with
// ctx->key_flags; for a categorical variable's own crossing also the
// variable's nobs and level count.  The status of the last host call
// (negative after setting rc to 1012; not reported).
int32_t query_crossing_total(ProcContext *ctx, CrossingDesc *crossing);
// The stratum of the current cell (ctx->cell_key): -1 without strata or when
// the key is not a stratum.  ctx->rc, or 1012 (reported) when the lookup fails.
int32_t lookup_stratum_index(ProcContext *ctx, int32_t *stratum);
// Stratum sampling fractions and the overall fraction; ctx->rc.
int32_t compute_stratum_fpc(ProcContext *ctx);
// The Taylor pass; ctx->rc.
int32_t estimate_full_sample(ProcContext *ctx);
void accumulate_cell_counts(ProcContext *ctx, DodaVector *v, const DodaSlotTable *t, int32_t column, double u);
void accumulate_psu_moments(ProcContext *ctx, DodaVector *v, const DodaSlotTable *t, int32_t column, double n,
                            double u, double q, int32_t absent);
int32_t complete_running_moments(ProcContext *ctx, int32_t mode);
void compute_final_statistics(ProcContext *ctx);

// The vector of column j in stratum h, and the whole-sample vector of column j.
static inline DodaVector *stratum_vector(ProcContext *ctx, int32_t h, int32_t j) {
  return &ctx->stratum_stats[(int64_t)h * ctx->column_count + j];
}
static inline DodaVector *column_vector(ProcContext *ctx, int32_t j) { return &ctx->column_stats[j]; }

// Turns slot DEFF (the simple-random-sampling variance) into the design
// effect, or the missing value when it cannot be computed.
void apply_design_effect(ProcContext *ctx, DodaVector *v);

#ifdef __cplusplus
}
#endif

#endif
