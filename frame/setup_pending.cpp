// Stand-ins for the steps of the set-up that the summary engine, the
// stratum totals and rates, the replication subsystem and the domain
// estimation build.  Each does nothing and succeeds, so that a step's set-up
// runs to its end; the parts that build these steps replace this file's
// definitions with their own.
#include "frame/setup.h"

extern "C" {

// The analysis variables of the design's levelizer.  Built with the
// replication subsystem.
int32_t register_analysis_variables(DesignContext *design, HostPool *pool, const int32_t *continuous,
                                    int32_t continuous_count, const int32_t *categorical, int32_t categorical_count) {
  return 0;
}

// The domain levelizer of the replicate domain pass.  Built with the domain
// estimation.
int32_t attach_domain_levelizer(ProcContext *ctx) { return 0; }

}  // extern "C"
