// What the set-up does about the parts of the system that are not built
// yet: the refusal of the requests that would reach them, and the
// stand-ins of the set-up's own steps for them.  The replication methods and
// the graphs replace this file as they are built.
#include "frame/return_codes.h"
#include "setup/class_levels.h"
#include "setup/setup.h"
#include "design/design_context.h"

namespace {

// Turns off the graphs the host's default asked for, and the quantiles
// that only the graphs needed.
void default_graphs_off(ProcContext *ctx) {
  ctx->plots_given = ctx->plots_all = ctx->plot_box = ctx->plot_summary = ctx->plot_histogram = 0;
  ctx->plot_domain = ctx->plot_summary_unpack = 0;
  ctx->default_plots = 0;
  ctx->graphs_requested = 0;
  if (ctx->plot_quantiles_only) {
    QuantileState &q = ctx->quantile;
    q.quantiles_requested = 0;
    q.pctl_count = 0;
    q.want_median = q.want_q1 = q.want_q3 = q.want_min_fraction = q.want_max_fraction = 0;
    ctx->plot_quantiles_only = 0;
  }
}

}  // namespace

extern "C" {

void turn_off_default_graphs(ProcContext *ctx) {
  const bool plots_asked = option_flag(ctx->option_record, 29) && !ctx->plots_none;
  if (!plots_asked) default_graphs_off(ctx);
}

int32_t refuse_unavailable_requests(ProcContext *ctx) {
  const StatementNode *opt = ctx->option_record;
  const bool plots_asked = option_flag(opt, 29) && !ctx->plots_none;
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
  if (ctx->graphs_requested && plots_asked && (ctx->plot_box || ctx->plot_summary || ctx->plot_histogram ||
                                               ctx->plot_domain || ctx->plots_all))
    refuse(9008);
  if (ctx->estimate_count > 0 || ctx->diffests_count > 0) refuse(9009);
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
