// The class levels a summary engine found, copied into a class-variable entry.
#ifndef ORV_SETUP_CLASS_LEVELS_H
#define ORV_SETUP_CLASS_LEVELS_H

#include "setup/proc_context.h"

#ifdef __cplusplus
extern "C" {
#endif

// Copies the levels of the entry's engine variable (count, formatted texts,
// raw values of a numeric variable, which levels are missing values) into the
// entry, with blocks from `pool` (the host's general pool when null).  0 for
// a null entry or engine; a negative status when a method fails (not
// reported); 1016 after a reported allocation failure; else the status of
// the last method call.
int32_t load_engine_levels(ClassVarEntry *entry, HostObject *engine, HostPool *pool, int32_t unused);

// The ClassLevelMap of the BY group (phase 1 of the registry): for each of
// the `count` design class variables `design` (which stand, in order, for
// the categorical analysis variables), every engine level of the variable's
// analysis columns is tied to the design level with the same raw value
// (numeric variables without a format) or formatted text.  The map is made
// in the group pool and kept in class_level_map: key the analysis column,
// value the list (design variable k, design level p).  ctx->rc, or 1012
// (messages (625, 2100), (625, 2110) when `debug`, (625, 2120), (625, 30))
// or 1016, also stored in rc.
int32_t register_class_level_map(ProcContext *ctx, const ClassVarSpec *design, int32_t count, int debug);


#ifdef __cplusplus
}
#endif

#endif
