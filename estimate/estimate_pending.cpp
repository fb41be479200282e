// Stand-ins of the estimation steps that the replication methods build:
// ratios from the design's full-sample file (RATIO with DOMAIN, and every
// replication method) and the domain levelizer of the replicate domain
// pass.  The set-up refuses every step that would need them; reached anyway,
// the ratio stand-in reports an internal error and ends the step.
#include "estimate/ratio.h"
#include "frame/return_codes.h"
#include "setup/setup.h"

extern "C" {

int32_t estimate_ratios_from_file(ProcContext *) {
  host_internal_error("%s is not yet available.", "Ratio estimation");
  return RC_CONFLICT;
}

// Only the replicate domain pass reads the domain levelizer.
int32_t attach_domain_levelizer(ProcContext *ctx) { return 0; }

}  // extern "C"
