// What the set-up does about the parts of the system that are not built
// yet: the refusal of the requests that would reach them.  The full-sample
// weights of replicate weights without WEIGHT replace this file when they
// are built.
#include "frame/return_codes.h"
#include "setup/setup.h"
#include "design/design_context.h"

extern "C" {

int32_t refuse_unavailable_requests(ProcContext *ctx) {
  bool refused = false;
  auto refuse = [&](int32_t number) {
    host_issue_message(625, number);
    refused = true;
  };
  // Without a WEIGHT statement the full-sample estimates would need the
  // summary engine to weigh every row by the mean of its replicate weights.
  if (ctx->design && ctx->design->repweights && ctx->design->repwt_as_weights) refuse(9014);
  if (refused) ctx->rc = int_max(ctx->rc, RC_CONFLICT);
  return ctx->rc;
}

}  // extern "C"
