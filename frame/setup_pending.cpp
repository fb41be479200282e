// Stand-ins for the steps of the set-up that the summary engine, the
// stratum totals and rates, the replication subsystem and the domain
// estimation build.  Each does nothing and succeeds, so that a step's set-up
// runs to its end; the parts that build these steps replace this file's
// definitions with their own.
#include "frame/setup.h"

extern "C" {

// Summary-engine declarations: input data, class variables, weight, sum and
// order sets (before the plot checks).  Built with the summary engine.
int32_t summary_declare_sets(ProcContext *ctx) { return 0; }

// Key vectors and crossings.  Built with the summary engine.
int32_t summary_declare_crossings(ProcContext *ctx) { return 0; }

// Slot tables, weight sums, cell buffer, end of declarations.  Built with the
// summary engine.
int32_t summary_declare_slots(ProcContext *ctx) { return 0; }

// The TOTAL=/RATE= data set and its engine.  Built with the summary engine.
int32_t load_total_rate_data(ProcContext *ctx) { return 0; }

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
