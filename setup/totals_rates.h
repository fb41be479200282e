// The stratum totals or rates data set (TOTAL=, RATE=) and its summary engine.
#ifndef ORV_SETUP_TOTALS_RATES_H
#define ORV_SETUP_TOTALS_RATES_H

#include "setup/proc_context.h"

#ifdef __cplusplus
extern "C" {
#endif

// The crossing of the TOTAL=/RATE= engine ("ratexing").
enum { CROSSING_KIND_RATE = 3 };

// Finds "_TOTAL_" or "_RATE_" in the TOTAL= or RATE= data set, matches the
// STRATA variables in it and declares the second engine whose crossing of
// the STRATA variables keeps one value per stratum, bound to rate_cell_value.
// The running code rc, or the failure code (also stored in rc): 3000 without
// the variable, 1008 for BY or STRATA variables that do not match, 2001 when
// a STRATA variable cannot be used, 1016 out of memory, 1012 when an engine
// call fails (not reported).
int32_t load_total_rate_data(ProcContext *ctx);

#ifdef __cplusplus
}
#endif

#endif
