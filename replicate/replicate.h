// Entry points of the replication methods (balanced repeated replication,
// the jackknife, the bootstrap and supplied replicate weights) that the
// per-group driver calls, and their output data sets and table.
//
// Per BY group, after the full-sample estimates: begin_replication_group
// reads the group's rows once (replication.h), setup_replicates forms the
// method's replicates, estimate_replicates sums the deviations of every
// replicate's estimates and finalize_replicate_statistics turns them into
// variances and limits; end_replication_group releases the group's state
// however the group ends.
#ifndef ORV_REPLICATE_REPLICATE_H
#define ORV_REPLICATE_REPLICATE_H

#include <stdint.h>

#include "design/design_context.h"
#include "setup/proc_context.h"

#ifdef __cplusplus
extern "C" {
#endif

// Before the summary engine's pass of a group whose replicates come next:
// asks the host to keep the columns the group pass reads from the engine's
// pass (within a share of MEMSIZE, and without BY variables), so that the
// group pass does not read the data again; the group pass gives them back.
// 1 when they are kept, else 0 (the group pass then reads the data).
int32_t keep_replication_columns(ProcContext *ctx);
// The group pass: the rows of the BY group coded in the engine's numbering,
// the units and strata, their components, and the method's checks on the
// PSUs of every stratum.  With rows_only the pass keeps the rows for the
// ratios within domains and nothing else (Taylor).  0; a data error of the
// group (108 with BY variables, else 1008) after its message; 1012, 1016 or
// 3000.
int32_t begin_replication_group(ProcContext *ctx, int32_t rows_only);
// The replicates of the method: their number, multipliers, degrees of
// freedom (design_df, column_df).  0, or a code as above after its message.
int32_t setup_replicates(ProcContext *ctx);
// Every replicate's estimates and their deviations from the whole sample's;
// ctx->rc.
int32_t estimate_replicates(ProcContext *ctx);
// Variances, degrees of freedom, standard errors, limits and the notes on
// unusable replicates for the whole sample, every DOMAIN level, every RATIO
// pair and the covariances of DOMAIN level means; ctx->rc.
int32_t finalize_replicate_statistics(ProcContext *ctx);
// Releases the group's state (also after a failure); nothing when there is none.
void end_replication_group(DesignContext *design);

// The replicate-weight output data set (OUTWEIGHTS=) of a step with BY
// variables, created before the first group: its replicate columns are the
// largest replicate count over the groups (a pass over every group for the
// jackknife and BRR), the columns a group lacks hold 0.  0, or a return code
// after its message.
int32_t create_replicate_weight_output(ProcContext *ctx);
// The rows of the current group in the replicate-weight data set, which is
// created first when the step has no BY variables: one row per used
// observation.  0, or a return code after its message.
int32_t write_replicate_weight_output(ProcContext *ctx);
// The OUTJKCOEFS= data set: created at set-up, one row per replicate of
// every BY group.  0, or a return code.
int32_t write_jk_coefficient_output_rows(ProcContext *ctx);
// The HadamardMatrix table of BRR (PRINTH); ctx->rc.
int32_t output_hadamard_table(ProcContext *ctx);

#ifdef __cplusplus
}
#endif

#endif
