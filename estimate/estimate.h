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
// The linearization mean of a continuous column whose SUM, DENOMWGT and
// SHIFT were accumulated, given the mean less the shift to twice the
// precision (dev + dev_lo; dev missing when a sum about the shift
// overflowed): LINDEV and LINDEV_LO become dev and dev_lo and LINMEAN the
// shift plus them (missing, with LINDEV, when it cannot be formed).
void finish_linearization_mean(DodaVector *v, double dev, double dev_lo);

// The whole sample's vector of column j in stratum h once the strata pass is
// over: that of stratum_stats, or for a level column under strata the one the
// pass kept apart (for each stratum and level it met), or else its contents
// formed into *scratch (valid until scratch is used again).
const DodaVector *whole_stratum_vector(ProcContext *ctx, int32_t h, int32_t j, DodaVector *scratch);
// Whether the whole sample's stratum vectors of column j are kept apart from
// stratum_stats (the level columns of a variable of many levels under
// strata): the RATIO and DOMAIN passes, which use stratum_stats as scratch,
// leave them be.
int whole_stratum_vector_apart(const ProcContext *ctx, int32_t j);
// Forgets the vectors kept apart and what forms the others (end of the BY group).
void release_level_strata(ProcContext *ctx);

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
