// Domain estimation under Taylor linearization: the levels of a DOMAIN effect
// in a BY group and the pass that estimates every analysis column within one
// level, with the units outside the level entering as zeros.
#ifndef ORV_ESTIMATE_DOMAIN_H
#define ORV_ESTIMATE_DOMAIN_H

#include <stdint.h>

#include "estimate/doda_vector.h"
#include "setup/proc_context.h"

#ifdef __cplusplus
extern "C" {
#endif

// Builds the levels of DOMAIN effect d for the current BY group (one per
// cell of the effect's crossing), runs the domain pass for each and prepares
// the covariance cells when they are requested.  ctx->rc.
int32_t estimate_domain_effect(ProcContext *ctx, int32_t d);
// The estimates of every analysis column within level l of effect d, left in
// the level's vectors.  ctx->rc, or the code of a failure.
int32_t run_domain_pass(ProcContext *ctx, int32_t d, int32_t l);
// Adds the cell last read to v for every code of the internal statistic
// list: a = the categorical variable's weight in the cell (level columns),
// b = the variable's unit count in the cell (without clusters).
void accumulate_domain_cell_counts(ProcContext *ctx, DodaVector *v, const DodaSlotTable *t, int32_t column, double a,
                                   double b);
// The covariance vector and its powers of 2 of one covariance cell, from
// `pool`, zero-filled (the cell's sums of cross-products per stratum stay
// null: the Taylor covariance pass takes them).  ctx->rc, or 1016.
int32_t allocate_domain_pair_buffers(ProcContext *ctx, DomainCovCell *cell, HostPool *pool);

// Whether stratum h (from 0) lies in level lv of its DOMAIN effect: for an
// effect that holds a STRATA variable, its values of those variables are the
// level's (the strata whose units the level's degrees of freedom count under
// Taylor linearization); for any other effect every stratum does.
bool stratum_in_level(const ProcContext *ctx, const DomainLevel *lv, int32_t h);
// A DOMAIN level's degrees of freedom under Taylor linearization from the
// strata it counts (stratum_in_level): their units with data for the
// estimate less those strata that have such units, or with DFADJ less those
// that hold the level's; none where the level has no data.
double level_degrees_of_freedom(double units, double strata_with_data, double strata_holding_level, bool dfadj,
                                bool level_has_data);

// Sets every found level of the DOMAIN level requests to -1.
void clear_domain_level_requests(ProcContext *ctx);

#ifdef __cplusplus
}
#endif

#endif
