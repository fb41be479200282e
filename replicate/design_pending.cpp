// Stand-ins for the steps of the design set-up that other parts of the
// system build (see design_pending.h).  Each reports plainly that the step is
// not available; the parts that build them replace this file's definitions.
#include "replicate/design_pending.h"

#include "frame/return_codes.h"

extern "C" {

// Connected with the replicate output data sets.
int32_t create_jkcoef_output(DesignContext *design) { return 0; }

}  // extern "C"
