// Declarations of the main summary engine: sets, class variables, crossings
// and the slot tables of the analysis variables (see setup/setup.h for the
// three steps the set-up calls).
#ifndef ORV_SETUP_SUMMARY_DECLS_H
#define ORV_SETUP_SUMMARY_DECLS_H

#include "setup/proc_context.h"

#ifdef __cplusplus
extern "C" {
#endif

// The double just above 2^-106: the tolerance of the main sum set.
#define SUMMARY_SET_TOLERANCE 1.232595164407832e-32

// Adds variable `var_number` to sum set `set` (and, for a continuous variable
// with quantiles, to the order set) and requests the statistics of the
// evaluation list into consecutive 8-byte slots of the cell buffer, recorded
// in `table`.  The last status; a negative one is reported and returned.
int32_t declare_statistic_slots(ProcContext *ctx, int32_t set, int32_t var_number, DodaSlotTable *table);

// Adds the STRATA, CLUSTER (and POSTSTRATA) variables to a crossing, setting
// the key flags of the first two; a negative status (reported) on failure.
int32_t add_class_variables_to_crossing(ProcContext *ctx, CrossingDesc *crossing);

// Adds class variable k to a crossing (nothing for a design variable; only
// the key flag for a POSTSTRATA variable; nothing for a categorical analysis
// variable with index in [start, end) when start >= 0).
int32_t add_class_variable_to_crossing(ProcContext *ctx, CrossingDesc *crossing, int32_t k, int32_t start,
                                       int32_t end);

// The number of crossings the set-up declares.
int32_t summary_crossing_count(const ProcContext *ctx);

// The memory the RATIO pairs may take, their crossings and their cells'
// sums: MEMSIZE, and no less than ratio_pairs_memory_floor, MEMSIZE's
// default (a smaller MEMSIZE sends other structures to utility files
// sooner, which the pairs' sums cannot go to; tests lower it).
int64_t ratio_pairs_memory(void);
extern int64_t ratio_pairs_memory_floor;
// What the pairs may still take in the BY group: ratio_pairs_memory less
// what they take before any row is read, what the engine holds of their
// sums (cells, listing orders, selections) and their results so far
// (ctx->ratio_results_bytes); negative past it.
int64_t ratio_pairs_room(ProcContext *ctx);
// Sets the summary engine's limit of the pairs' cells to what the pairs
// may take less what they take before any row is read and their results
// so far; ctx->rc.
int32_t set_ratio_cells_limit(ProcContext *ctx);
// The ERROR of the pairs' sums past what they may take (the engine's
// HOSTST_CELLS_PAST_LIMIT: 625/2008) and RC_OUT_OF_MEMORY; ctx->rc.
int32_t report_ratio_cells_past_limit(ProcContext *ctx);

#ifdef __cplusplus
}
#endif

#endif
