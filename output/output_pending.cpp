// Stand-ins of the graph builders until graphs are drawn.  The set-up
// refuses PLOTS= requests and turns the default graphs off, so neither is
// reached; reached anyway, each reports an internal error and ends the step.
#include "frame/return_codes.h"
#include "output/output_builders.h"

extern "C" {

int32_t build_histogram_boxplot_graphs(ProcContext *) {
  host_internal_error("%s is not yet available.", "Graphs");
  return RC_CONFLICT;
}

int32_t build_domain_plot_graphs(ProcContext *) {
  host_internal_error("%s is not yet available.", "Graphs");
  return RC_CONFLICT;
}

}  // extern "C"
