// What the set-up does about the parts of the system that are not built
// yet: the refusal of the requests that would reach them, and the
// stand-ins of the set-up's own steps for them.  The replication methods
// replace this file as they are built.
#include "frame/return_codes.h"
#include "setup/class_levels.h"
#include "setup/setup.h"
#include "design/design_context.h"

extern "C" {

int32_t refuse_unavailable_requests(ProcContext *ctx) {
  bool refused = false;
  auto refuse = [&](int32_t number) {
    host_issue_message(625, number);
    refused = true;
  };
  if (ctx->var_method != VARMETHOD_TAYLOR) {
    host_issue_message(625, 9001, variance_method_name(ctx->var_method));
    refused = true;
  }
  if (ctx->design && ctx->design->repweights) refuse(9002);
  // Ratios within domains need the design's full-sample file.
  if (ctx->ratio_count > 0 && ctx->domain_effect_count > 0) refuse(9012);
  if (refused) ctx->rc = int_max(ctx->rc, RC_CONFLICT);
  return ctx->rc;
}

// The class levels of the replicate passes: refused with the replication
// methods, never reached.
int32_t register_class_levels(ProcContext *) {
  host_internal_error("%s is not yet available.", "Replication");
  return RC_CONFLICT;
}

}  // extern "C"
