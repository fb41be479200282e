// Steps of the design set-up that other parts of the system complete: the
// jackknife-coefficient output data set (replicate output) and the release of
// the in-memory store (replication).
#ifndef ORV_REPLICATE_DESIGN_PENDING_H
#define ORV_REPLICATE_DESIGN_PENDING_H

#include "replicate/design_context.h"

#ifdef __cplusplus
extern "C" {
#endif

// Creates the OUTJKCOEFS= data set of the jackknife.  0, or a return code.
int32_t create_jkcoef_output(DesignContext *design);

typedef struct InMemoryStore InMemoryStore;
// Releases the in-memory store at the end of the step; its status.
int32_t release_survey_design(InMemoryStore *store);

#ifdef __cplusplus
}
#endif

#endif
