// The work of one BY group (process_by_group).
#ifndef ORV_PROCEDURE_BY_GROUP_H
#define ORV_PROCEDURE_BY_GROUP_H

#include <stddef.h>

#include "setup/proc_context.h"

#ifdef __cplusplus
extern "C" {
#endif

// Runs one BY group; the group's return code.
int32_t process_by_group(ProcContext *ctx);

// A test hook (null unless a test sets it): every group's DOMAIN quantiles
// that would come from the order values come from the store loaded after the
// group's pass, whose load fails with a data error of the group when the
// hook returns nonzero.
extern int32_t (*domain_order_store_fault_hook)(void);

// Loads the current BY group into the observation store (read from the
// group's start); the load's return code.
int32_t load_group_store(ProcContext *ctx);

// A profiling hook (null unless a benchmark sets it): called with 1 before
// the summary engine's pass of a group, 2 after it, and 3 when the group's
// estimates and output are done.
extern void (*process_by_group_phase_hook)(int32_t phase);

#ifdef __cplusplus
}
#endif

#endif
