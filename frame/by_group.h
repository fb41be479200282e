// The work of one BY group (process_by_group) and the routines it shares
// with the output builders.
#ifndef ORV_FRAME_BY_GROUP_H
#define ORV_FRAME_BY_GROUP_H

#include <stddef.h>

#include "frame/proc_context.h"

#ifdef __cplusplus
extern "C" {
#endif

// Runs one BY group; the group's return code.
int32_t process_by_group(ProcContext *ctx);
// A zero-filled block of the group's pool; null after reporting the failure
// (host_report_no_memory) with rc raised to 1016.
void *group_alloc(ProcContext *ctx, size_t bytes);
// The text of level `level` (from 1) of a class variable copied into the
// entry's value buffer, left-justified for a numeric variable without a
// format; its length (0 for a level out of range).
int32_t level_text(ProcContext *ctx, ClassVarEntry *e, int32_t level);
// Turns slot DEFF (the simple-random-sampling variance) into the design
// effect, or the missing value when it cannot be computed.
void apply_design_effect(ProcContext *ctx, DodaVector *v);
// Sets every found level of the DOMAIN level requests to -1.
void clear_domain_level_requests(ProcContext *ctx);

// A profiling hook (null unless a benchmark sets it): called with 1 before
// the summary engine's pass of a group, 2 after it, and 3 when the group's
// estimates and output are done.
extern void (*process_by_group_phase_hook)(int32_t phase);

#ifdef __cplusplus
}
#endif

#endif
