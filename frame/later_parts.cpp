// The refusal of what later work completes, and the stand-ins of the entry
// points the per-group driver calls for it (see later_parts.h).  A stand-in
// is never reached while its line of the refusal stands; reached anyway, it
// reports an internal error and ends the step rather than giving numbers.
#include "frame/later_parts.h"
#include "quantile/quantile.h"

#include "frame/return_codes.h"
#include "frame/setup.h"
#include "replicate/design_context.h"

namespace {

int32_t unavailable(const char *what) {
  host_internal_error("%s is not yet available.", what);
  return RC_CONFLICT;
}

// Turns off the graphs the host's default asked for, and the quantiles
// that only the graphs needed.
void default_graphs_off(ProcContext *ctx) {
  ctx->plots_given = ctx->plots_all = ctx->plot_box = ctx->plot_summary = ctx->plot_histogram = 0;
  ctx->plot_domain = ctx->plot_summary_unpack = 0;
  ctx->default_plots = 0;
  ctx->graphs_requested = 0;
  // Set when the quantiles serve the graphs alone; quantiles requested for their own sake keep
  // their settings. The flag is cleared last, so a second call changes nothing here.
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

// Graphs survive only when option flag 29 is set and plots_none is not; with plots_none set they
// are cleared as well. Must run before anything acts on graphs_requested or the quantile requests,
// since it withdraws both.
void turn_off_default_graphs(ProcContext *ctx) {
  const bool plots_asked = option_flag(ctx->option_record, 29) && !ctx->plots_none;
  if (!plots_asked) default_graphs_off(ctx);
}

// Tests every condition instead of stopping at the first, so one run reports all the requests that
// must be dropped. For example, replicate weights together with an estimate request give both 9002
// and 9009.
int32_t refuse_unavailable_requests(ProcContext *ctx) {
  const StatementNode *opt = ctx->option_record;
  const bool plots_asked = option_flag(opt, 29) && !ctx->plots_none;
  bool refused = false;
  auto refuse = [&](int32_t number) {
    host_issue_message(625, number);
    refused = true;
  };
  // Issued outside the refuse helper because this message takes an extra argument, the method's
  // name.
  if (ctx->var_method != VARMETHOD_TAYLOR) {
    host_issue_message(625, 9001, variance_method_name(ctx->var_method));
    refused = true;
  }
  // The design is optional, so it is tested before its replicate weights are read.
  if (ctx->design && ctx->design->repweights) refuse(9002);
  // Ratios within domains need the design's full-sample file.
  if (ctx->ratio_count > 0 && ctx->domain_effect_count > 0) refuse(9012);
  // Needs an explicit request as well as a chosen kind of plot: graphs left over from the host's
  // default never cause a refusal.
  if (ctx->graphs_requested && plots_asked && (ctx->plot_box || ctx->plot_summary || ctx->plot_histogram ||
                                               ctx->plot_domain || ctx->plots_all))
    refuse(9008);
  if (ctx->estimate_count > 0 || ctx->diffests_count > 0) refuse(9009);
  // Raises the return code but never lowers it, so a more severe code from earlier in the set-up
  // is kept. With nothing refused, the caller still gets whatever code was already there.
  if (refused) ctx->rc = int_max(ctx->rc, RC_CONFLICT);
  return ctx->rc;
}

int32_t estimate_ratios_from_file(ProcContext *) { return unavailable("Ratio estimation"); }
int32_t register_class_levels(ProcContext *) { return unavailable("Replication"); }
// The double array is not filled, and the value returned is a status, not a number of columns.
int32_t count_replicate_weight_columns(ProcContext *, HostPool *, double *) { return unavailable("Replication"); }
int32_t summarize_design(DesignContext *, HostPool *) { return unavailable("Replication"); }
int32_t save_full_sample_estimates(ProcContext *) { return unavailable("Replication"); }
int32_t write_full_sample_file(DesignContext *) { return unavailable("Replication"); }
int32_t read_jk_coefficients(DesignContext *) { return unavailable("Replication"); }
int32_t setup_repweight_replicates(DesignContext *, HostPool *) { return unavailable("Replication"); }
int32_t setup_jackknife_replicates(DesignContext *, HostPool *, int64_t) { return unavailable("Replication"); }
int32_t setup_bootstrap_replicates(DesignContext *, HostPool *, double *) { return unavailable("Replication"); }
int32_t setup_brr_replicates(DesignContext *, HostPool *) { return unavailable("Replication"); }
int32_t write_repweight_replicate_file(DesignContext *) { return unavailable("Replication"); }
int32_t write_jackknife_replicate_file(DesignContext *, int32_t) { return unavailable("Replication"); }
int32_t write_bootstrap_replicate_file(DesignContext *, int32_t) { return unavailable("Replication"); }
int32_t write_brr_replicate_file(DesignContext *, int32_t) { return unavailable("Replication"); }
int32_t process_one_replicate(ProcContext *) { return unavailable("Replication"); }
// The three integers have no effect here; a real implementation must keep this signature, which
// the header declares for the driver.
int32_t scale_replicate_variance(DesignContext *, int32_t, int32_t, int32_t) { return unavailable("Replication"); }
int32_t finalize_replicate_statistics(ProcContext *, DomainLevel *) { return unavailable("Replication"); }
int32_t apply_replicate_coefficients(ProcContext *, int32_t) { return unavailable("Replication"); }
int32_t create_replicate_weight_output(DesignContext *) { return unavailable("Replicate-weight output"); }
int32_t create_repweight_output_poststrata(DesignContext *) { return unavailable("Replicate-weight output"); }
int32_t write_jk_coefficient_output_rows(DesignContext *) { return unavailable("Jackknife-coefficient output"); }
int32_t output_hadamard_table(DesignContext *, HostPool *, HostObject *) { return unavailable("The Hadamard table"); }
// Reached only if graphs_requested outlives both turn_off_default_graphs and the 9008 refusal.
int32_t build_histogram_boxplot_graphs(ProcContext *) { return unavailable("Graphs"); }
int32_t build_domain_plot_graphs(ProcContext *) { return unavailable("Graphs"); }

}  // extern "C"
