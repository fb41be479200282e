// The statement options of a step: flags, DATA=, the variance design,
// ALPHA=, TOTAL= and RATE=, and the plot, NONSYMCL, STACKING and NBINS checks.
#include <cmath>
#include <cstring>

#include "setup/setup.h"
#include "design/design_context.h"

namespace {

// The two bounds mirror each other about 0.5: the high one is 1 minus the low one, to double
// precision. An ALPHA= outside them is moved to the nearer bound with a warning and does not stop
// the step.
const double kAlphaLow = 1.053671212772351e-8;
const double kAlphaHigh = 0.9999999894632878;

// A failed read gives 0, so a caller cannot tell an attribute that could not be read from one
// whose value is 0. The uses in this file treat both as "not set".
int32_t attr_int(HostDataSet *ds, int32_t code) {
  int32_t v = 0;
  if (host_dataset_attr(ds, code, &v) != 0) return 0;
  return v;
}

}  // namespace

extern "C" {

// A request for 0 bytes is passed on as 1, so that an empty array still asks for real storage. A
// failure is reported here but not joined to the return code; the caller has to raise
// RC_OUT_OF_MEMORY itself.
void *setup_alloc(HostPool *pool, size_t bytes) {
  void *p = host_pool_alloc(pool, bytes ? bytes : 1, 0x3006);
  if (!p) host_report_no_memory((int64_t)bytes);
  return p;
}

// Taylor series has no case of its own: a code outside the four replication methods gets its name
// too. The text is used in messages.
const char *variance_method_name(int32_t method) {
  switch (method) {
    case VARMETHOD_BRR: return "BRR";
    case VARMETHOD_JACKKNIFE: return "JACKKNIFE";
    case VARMETHOD_RANDOMGROUP: return "RANDOMGROUP";
    case VARMETHOD_BOOTSTRAP: return "BOOTSTRAP";
  }
  return "TAYLOR";
}

// Runs before build_statistic_requests, which reads the design made here and sets the geometric
// fields cleared here, and before apply_plot_and_quantile_checks, which reads the plot flags and
// the method. The counts of DOMAIN statements and ratios must be filled in already. An early
// return leaves the fields of the later steps unset, so the caller must look at the return code
// before it uses them.
int32_t apply_statement_options(ProcContext *ctx) {
  StatementNode *opt = ctx->option_record;

  // 1. DATA=.
  ctx->dataset = cell_data_set(opt, 1);
  if (!ctx->dataset) {
    host_issue_message(625, 20);
    join_rc(ctx, RC_DATA_ERROR);
    return ctx->rc;
  }
  if (join_rc(ctx, check_input_data_set(ctx->step_pool, ctx->dataset, &ctx->dataset_info))) return ctx->rc;
  // The second attribute is read when the first gives 0. The value is kept until step 8, because
  // whether it deserves a message depends on the design built in step 7.
  int32_t hint = attr_int(ctx->dataset, DSATTR_REPWEIGHT_HINT_A);
  if (hint == 0) hint = attr_int(ctx->dataset, DSATTR_REPWEIGHT_HINT_B);

  // 2. Flags.
  ctx->total_given = option_flag(opt, 1);
  ctx->rate_given = option_flag(opt, 2);
  ctx->noprint = option_flag(opt, 3);
  ctx->strata_nocollapse = option_flag(opt, 4);
  ctx->strata_list = option_flag(opt, 5);
  ctx->missing_as_level = option_flag(opt, 6);
  ctx->stacking = option_flag(opt, 7);
  ctx->nomcar = option_flag(opt, 11);
  ctx->nosparse = option_flag(opt, 12);
  ctx->hidden_flag_16 = option_flag(opt, 16);
  ctx->debug_quantiles = option_flag(opt, 22);
  ctx->unused_reps = option_flag(opt, 23);
  ctx->direct_ratio = option_flag(opt, 24);
  ctx->jk_dfadj = option_flag(opt, 20);
  ctx->brr_dfadj = option_flag(opt, 21);
  ctx->boot_dfadj = option_flag(opt, 54);
  ctx->poststrata_opts = option_flag(opt, 25);
  ctx->outpswgt_given = option_flag(opt, 26);
  // This option and flag 17 below switch something off, so the stored value is the reverse of the
  // flag: without the option the field is 1.
  ctx->adjust_quantiles = option_flag(opt, 43) ? 0 : 1;
  ctx->quantile.symmetric_limits = option_flag(opt, 17) ? 0 : 1;
  ctx->repq_plain = option_flag(opt, 44);
  // The tests run in order and a later one overrides an earlier one: with flags 45 and 46 both on,
  // the mode goes from 3 to 1 to 2. Without a flag it stays 3.
  ctx->repq_mode = 3;
  if (option_flag(opt, 45)) ctx->repq_mode = 1;
  if (option_flag(opt, 46)) ctx->repq_mode = 2;
  if (option_flag(opt, 47)) ctx->repq_mode = 3;
  ctx->var_header = 1;
  // The cell is read only under its flag and when it holds a value; otherwise the 1 set above
  // stands.
  if (option_flag(opt, 51) && cell_given(opt, 42)) ctx->var_header = (int32_t)option_cell(opt, 42)->value.number;
  // Cleared here and set by the later statistic scan. Running that scan first would lose its
  // geometric request.
  ctx->geometric_requested = 0;
  ctx->geo_code_count = 0;

  // 3. Plot flags.
  ctx->plots_given = option_flag(opt, 29);
  ctx->plot_box = option_flag(opt, 35);
  ctx->plot_summary = option_flag(opt, 36);
  ctx->plot_histogram = option_flag(opt, 34);
  ctx->plot_summary_unpack = option_flag(opt, 37);
  ctx->plot_domain = option_flag(opt, 38);
  ctx->plots_none = option_flag(opt, 33);
  ctx->plots_all = option_flag(opt, 32);
  ctx->plots_unpack = option_flag(opt, 30);
  ctx->plots_only = option_flag(opt, 31);
  ctx->plot_domain_unpack = option_flag(opt, 39);
  ctx->plot_domain_exclude = option_flag(opt, 40);
  ctx->plot_domain_packvar = option_flag(opt, 41);
  ctx->plot_domain_packdomain = option_flag(opt, 42);
  // NONE beats the other plot options, whatever was given with it. The clearing has to come before
  // default_plots is worked out and before the unpack flags are spread below.
  if (ctx->plots_none) {
    ctx->plots_given = ctx->plot_box = ctx->plot_summary = ctx->plot_histogram = 0;
    ctx->plot_summary_unpack = ctx->plot_domain = ctx->plots_all = ctx->plots_unpack = ctx->plots_only = 0;
    ctx->plot_domain_unpack = ctx->plot_domain_exclude = ctx->plot_domain_packvar = 0;
    ctx->plot_domain_packdomain = 0;
  }
  // True when no single plot was named and NONE is absent, even if no plot option was given at
  // all. The plots_given flag tells the two situations apart in the test below.
  ctx->default_plots =
      !ctx->plots_none && !ctx->plot_box && !ctx->plot_summary && !ctx->plot_histogram && !ctx->plot_domain;
  // The general unpack option is spread to the summary and the domain plot, so later code can test
  // just the flag of the plot concerned.
  if (ctx->plots_unpack) ctx->plot_domain_unpack = ctx->plot_summary_unpack = 1;
  // A plot option that names no plot gets the three basic plots, and the domain plot if there is a
  // DOMAIN statement. ONLY without a named plot draws a warning but does not stop this.
  if (ctx->default_plots && ctx->plots_given) {
    if (ctx->plots_only) {
      host_issue_message(625, 2066);
      join_rc(ctx, RC_WARNING);
    }
    ctx->plot_summary = ctx->plot_histogram = ctx->plot_box = 1;
    if (ctx->domain_statement_count > 0) ctx->plot_domain = 1;
  }
  // Reset here; add_graph_fractions sets it when the quantile fractions exist for the graphs
  // alone, which the STACKING check relies on.
  ctx->plot_quantiles_only = 0;

  // 4. MISSING with NOMCAR.
  if (ctx->missing_as_level && ctx->nomcar) host_issue_message(625, 2052);

  // 5. ORDER=.
  ctx->order_code = 3;
  if (cell_given(opt, 12)) {
    double c = option_cell(opt, 12)->value.number;
    ctx->order_code = c == 1 ? 1 : c == 3 ? 2 : 3;
  }

  // 6. Whether the data set keeps an order of its own.
  ctx->data_order_restricted = attr_int(ctx->dataset, DSATTR_NO_DATA_ORDER) != 0;

  // 7. The variance design.
  ctx->design = static_cast<DesignContext *>(setup_alloc(ctx->step_pool, sizeof(DesignContext)));
  if (!ctx->design) {
    join_rc(ctx, RC_OUT_OF_MEMORY);
    return ctx->rc;
  }
  DesignContext *design = ctx->design;
  // Needs both a DOMAIN statement and at least one ratio; either alone leaves it 0.
  design->domain_ratio_file = ctx->domain_statement_count > 0 && ctx->ratio_count > 0;
  if (join_rc(ctx, init_design_context(design, opt, ctx->dataset, ctx->step_pool, PROCCODE_ORVANTIS, ctx->order_code,
                                       ctx->missing_as_level)))
    return ctx->rc;

  // 8. Replicate weights.
  ctx->repweight_column_count = 1.0;
  // The data set carries a replicate-weight hint, but the design has no replicate weights. This is
  // a message only: the return code does not change.
  if (hint != 0 && !design->repweights) host_issue_message(625, 2054, hint);
  if (design->repweights) {
    // The replicate-weight columns in use, the number the summary engine
    // divides a row's replicate weights by when they stand in for a missing
    // WEIGHT statement: all of them, those where the row's unit is dropped
    // (weight 0) too, so that the mean is the row's full-sample weight.
    ctx->repweight_column_count = (double)design->repwt_count;
    // The three degrees-of-freedom options conflict with replicate weights given as variables,
    // whichever method was named, and one of them is enough to stop the set-up.
    if (ctx->jk_dfadj || ctx->brr_dfadj || ctx->boot_dfadj) {
      host_issue_message(626, 509);
      join_rc(ctx, RC_CONFLICT);
      return ctx->rc;
    }
    Levelizer *lev = design->design_levelizer;
    // When the replicate weights serve as the weights, the levelizer gets one weight variable per
    // replicate column, so 40 replicate weights mean a weight_count of 40. Otherwise it gets the
    // single weight entry, or none.
    if (lev && design->repwt_as_weights) {
      int32_t n = design->repwt_count;
      auto *entries = static_cast<VarEntry *>(setup_alloc(ctx->step_pool, sizeof(VarEntry) * (size_t)n));
      if (!entries) {
        join_rc(ctx, RC_OUT_OF_MEMORY);
        return ctx->rc;
      }
      for (int32_t i = 0; i < n; ++i) host_get_var_descriptor(ctx->dataset, design->repwt_var_numbers[i], &entries[i].var);
      // The context and the levelizer share this one array from the step pool. A change through
      // one pointer is seen through the other, and neither may free it separately.
      ctx->repweight_descs = entries;
      lev->weights = entries;
      lev->weight_count = n;
    } else if (lev) {
      lev->weights = design->weight_entry;
      // The count follows the pointer, so a design without a weight entry gives a null array with
      // count 0.
      lev->weight_count = design->weight_entry ? 1 : 0;
    }
  }

  // 9, 10. The method; NOMCAR applies to Taylor series only.
  ctx->var_method = design->method;
  // The option is dropped after a message rather than refused, so later code may take nomcar to
  // imply Taylor series.
  if (ctx->nomcar && ctx->var_method != VARMETHOD_TAYLOR) {
    host_issue_message(625, 242, variance_method_name(ctx->var_method), ctx->var_method);
    ctx->nomcar = 0;
  }

  // 11. BY groups without replicate weights.
  if (cell_count(opt, 0) > 0 && !design->repweights) host_issue_message(625, 62);

  // 12. ALPHA=.
  ctx->alpha = 0.05;
  if (cell_given(opt, 10)) {
    ctx->alpha = option_cell(opt, 10)->value.number;
    // ALPHA=0 becomes about 1.05e-8 with message 75, and ALPHA=1 becomes about 0.99999999 with
    // message 76. Values between the bounds are kept as given.
    if (ctx->alpha < kAlphaLow) {
      ctx->alpha = kAlphaLow;
      host_issue_message(625, 75);
      join_rc(ctx, RC_WARNING);
    } else if (ctx->alpha > kAlphaHigh) {
      ctx->alpha = kAlphaHigh;
      host_issue_message(625, 76);
      join_rc(ctx, RC_WARNING);
    }
  }

  // 13. TOTAL= and RATE=.
  ctx->rate_dataset = nullptr;
  ctx->total_dataset = nullptr;
  ctx->overall_fraction = 0;
  // Tested before either option is read, so the two blocks below never both run and total_or_rate
  // has one meaning per step.
  if (ctx->total_given && ctx->rate_given) {
    ctx->total_or_rate = 0;
    host_issue_message(625, 40);
    join_rc(ctx, RC_CONFLICT);
    return ctx->rc;
  }
  if (ctx->total_given) {
    ctx->total_or_rate = 1;
    // TOTAL= is either one number (cell 2) or a data set (cell 32). The number is stored before
    // the conflict test because the message for giving both prints it.
    if (cell_given(opt, 2)) ctx->total_value = option_cell(opt, 2)->value.number;
    HostDataSet *ds = cell_data_set(opt, 32);
    if (ds && cell_given(opt, 2)) {
      host_issue_message(626, 122, ctx->total_value);
      join_rc(ctx, RC_CONFLICT);
      return ctx->rc;
    }
    if (ds) {
      ctx->total_dataset = ds;
      // The second data set goes through the same check as DATA=, with its own info record.
      if (join_rc(ctx, check_input_data_set(ctx->step_pool, ds, &ctx->total_dataset_info))) return ctx->rc;
    }
  }
  if (ctx->rate_given) {
    ctx->total_or_rate = 1;
    if (cell_given(opt, 3)) {
      double r = option_cell(opt, 3)->value.number;
      // A rate above 1 is taken as a percentage: 25 becomes 0.25, while 0.25 stays as it is.
      // Exactly 1 is not divided and means the fraction 1, not one percent.
      ctx->rate_value = r > 1 ? r / 100 : r;
    }
    HostDataSet *ds = cell_data_set(opt, 33);
    if (ds && cell_given(opt, 3)) {
      host_issue_message(626, 121, ctx->rate_value);
      join_rc(ctx, RC_CONFLICT);
      return ctx->rc;
    }
    if (ds) {
      ctx->rate_dataset = ds;
      if (join_rc(ctx, check_input_data_set(ctx->step_pool, ds, &ctx->rate_dataset_info))) return ctx->rc;
    }
  }
  return ctx->rc;
}

// Belongs after build_statistic_requests, since it reads the quantile and geometric requests and
// may add graph fractions to the finished list. The order of the steps matters: plots are settled
// first, then NONSYMCL is judged on the user's own quantiles, and only then are the graph
// fractions added.
int32_t apply_plot_and_quantile_checks(ProcContext *ctx) {
  QuantileState &q = ctx->quantile;
  bool continuous = ctx->continuous_count > 0;
  // 15. Plots.
  if (!continuous) {
    if (ctx->geometric_requested) {
      host_issue_message(625, 163);
      ctx->rc = int_max(ctx->rc, RC_WARNING);
      ctx->geometric_requested = 0;
    }
    bool any = false;
    // Under ALL these four messages are held back and the single message 2062 stands for them, so
    // the user is not told the same thing several times.
    if (ctx->plot_box && !ctx->plots_all) host_issue_message(625, 2056);
    if (ctx->plot_summary && !ctx->plots_all) host_issue_message(625, 2058);
    if (ctx->plot_histogram && !ctx->plots_all) host_issue_message(625, 2060);
    if (ctx->plot_domain && !ctx->plots_all) host_issue_message(625, 2061);
    if (ctx->plots_all) host_issue_message(625, 2062);
    any = ctx->plot_box || ctx->plot_summary || ctx->plot_histogram || ctx->plot_domain || ctx->plots_all;
    if (any) join_rc(ctx, RC_WARNING);
    ctx->plots_all = ctx->plot_domain = ctx->plot_histogram = ctx->plot_summary = ctx->plot_box = 0;
    // Turning plots_none on makes the graphics query below be skipped; plots_all was cleared just
    // above so that the test for ALL together with NONE does not fire.
    ctx->plots_none = 1;
    ctx->default_plots = 0;
    // Without a continuous variable there is nothing to take quantiles of. Step 16 then sees
    // NONSYMCL as given without a quantile.
    q.quantiles_requested = 0;
  }
  // Step 3 went by the number of DOMAIN statements; here the number of domain effects decides, so
  // a plot switched on there can still be dropped.
  if (ctx->plot_domain && ctx->domain_effect_count == 0) {
    host_issue_message(625, 2057);
    ctx->rc = int_max(ctx->rc, RC_WARNING);
    ctx->plot_domain = 0;
  }
  if (ctx->plots_all && ctx->plots_none) {
    host_issue_message(210, 1100);
    ctx->plots_all = 0;
    ctx->plots_given = 0;
  }
  if (continuous && !ctx->plots_none) {
    MethodArg arg{};
    arg.key = ARGKEY_GRAPHICS_ON;
    arg.type = ARGTYPE_BOOL;
    // Without an output manager the argument keeps its zero value, so graphs_requested comes out
    // 0, as it does when the query fails.
    int32_t st = ctx->output_manager ? object_get_options(ctx->output_manager, 1, &arg) : HOSTST_NOT_AVAILABLE;
    ctx->graphs_requested = st >= 0 && arg.value.w.second != 0;
    // Only plots the user asked for lead to a warning. If they are merely the default,
    // default_plots stays on, and the later steps that use it also test graphs_requested.
    if (ctx->plots_given && !ctx->graphs_requested) {
      host_issue_message(210, 1104);
      join_rc(ctx, RC_WARNING);
      ctx->plots_given = ctx->plots_all = ctx->plot_box = ctx->plot_summary = ctx->plot_histogram = 0;
      ctx->plot_domain = 0;
      ctx->plots_none = 1;
      ctx->default_plots = 0;
    }
  }
  // The default and ALL both expand to the three basic plots, with the domain plot added when
  // there are domain effects.
  if ((ctx->default_plots || ctx->plots_all) && ctx->graphs_requested) {
    ctx->plots_given = ctx->plot_histogram = ctx->plot_summary = ctx->plot_box = 1;
    if (ctx->domain_effect_count > 0) ctx->plot_domain = 1;
  }
  // The summary plot includes the histogram and the box plot, so asking for it switches both on.
  if (ctx->plot_summary) ctx->plot_histogram = ctx->plot_box = 1;
  // Settles one layout for the domain plot. Unpacking overrides both kinds of packing; with
  // neither kind named, packing by variable is chosen; with both named, packing by variable wins.
  // Afterwards at most one pack flag is on.
  if (ctx->plot_domain) {
    if (ctx->plot_domain_unpack) {
      if (ctx->plot_domain_packvar) {
        host_issue_message(625, 2068);
        ctx->plot_domain_packvar = 0;
        join_rc(ctx, RC_WARNING);
      }
      if (ctx->plot_domain_packdomain) {
        host_issue_message(625, 2070);
        ctx->plot_domain_packdomain = 0;
        join_rc(ctx, RC_WARNING);
      }
    } else if (!ctx->plot_domain_packvar && !ctx->plot_domain_packdomain) {
      ctx->plot_domain_packvar = 1;
    } else if (ctx->plot_domain_packvar && ctx->plot_domain_packdomain) {
      host_issue_message(625, 2072);
      ctx->plot_domain_packdomain = 0;
      join_rc(ctx, RC_WARNING);
    }
  }

  // 16. NONSYMCL without a quantile.
  if (!q.symmetric_limits && !q.quantiles_requested) {
    host_issue_message(625, 244);
    ctx->rc = int_max(ctx->rc, RC_WARNING);
    // Back to symmetric limits, which also keeps step 19 from reporting the same option a second
    // time.
    q.symmetric_limits = 1;
  }

  // 17. Quantile fractions for the graphs.
  if ((ctx->plot_box || ctx->plot_summary || ctx->plot_domain || ctx->plots_all || ctx->default_plots) && continuous &&
      ctx->graphs_requested) {
    // This has to follow step 16: the call can set quantiles_requested, and a NONSYMCL without a
    // quantile of the user's own would then go unreported.
    if (join_rc(ctx, add_graph_fractions(ctx))) return ctx->rc;
  }

  // 18. NBINS.
  ctx->nbins = 20;
  // Records that the option was written even when no histogram is drawn; the number itself is
  // taken up only when one is, and 20 stands otherwise.
  ctx->nbins_given = cell_given(ctx->option_record, 40);
  if ((ctx->plot_summary || ctx->plot_histogram || ctx->plots_all || ctx->default_plots) && continuous &&
      ctx->graphs_requested && ctx->nbins_given)
    ctx->nbins = (int32_t)option_cell(ctx->option_record, 40)->value.number;

  // 19. NONSYMCL with a replication method.
  if (!q.symmetric_limits && ctx->var_method != VARMETHOD_TAYLOR) {
    host_issue_message(625, 243, variance_method_name(ctx->var_method));
    // Nonsymmetric limits are kept for Taylor series alone; the replication methods go on with
    // symmetric ones after the message.
    q.symmetric_limits = 1;
  }

  // 20. STACKING conflicts.
  if (ctx->stacking && q.quantiles_requested && !ctx->plot_quantiles_only) {
    // Quantiles added just for the graphs do not count as a conflict, which is why
    // plot_quantiles_only is part of the test.
    host_issue_message(625, 264);
    join_rc(ctx, RC_CONFLICT);
    return ctx->rc;
  }
  if (ctx->stacking && ctx->geometric_requested) {
    host_issue_message(625, 263);
    join_rc(ctx, RC_CONFLICT);
  }
  return ctx->rc;
}

}  // extern "C"
