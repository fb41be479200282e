// Entry points of the per-group driver into the parts of the system that
// later work completes: domains, ratios, quantiles, the in-memory store,
// replication and graphs.  The statement set-up refuses every step that would
// reach one of them (refuse_unavailable_requests), so the driver's calls
// stay in place and each later part fills its entry points and lifts its
// line of the refusal.  frame/later_parts.cpp holds the stand-ins.
#ifndef ORV_FRAME_LATER_PARTS_H
#define ORV_FRAME_LATER_PARTS_H

#include "frame/proc_context.h"

#ifdef __cplusplus
extern "C" {
#endif

// The refusal of what is not yet available, checked once after the
// statement set-up: an ERROR naming each statement or option, and 3000.
// ctx->rc.
int32_t refuse_unavailable_requests(ProcContext *ctx);
// Graphs that only the host's default asked for (no PLOTS= given) are not
// drawn yet: the set-up turns them off quietly, with the quantiles that only
// they needed, before the engine's declarations.
void turn_off_default_graphs(ProcContext *ctx);

// Domains and ratios (full-sample estimation): the in-memory and
// replicate sides.
int32_t estimate_ratios_from_file(ProcContext *ctx);
int32_t flag_ratio_pair_missing(ProcContext *ctx, RatioPair *pair);
int32_t register_class_levels(ProcContext *ctx);
// Quantiles.
int32_t compute_tree_quantiles(ProcContext *ctx);
int32_t compute_file_quantiles(ProcContext *ctx, DomainLevel *level);
// The in-memory path.
int32_t estimate_domain_covariance(ProcContext *ctx);
// Replication.
int32_t count_replicate_weight_columns(ProcContext *ctx, HostPool *pool, double *seen);
int32_t summarize_design(DesignContext *design, HostPool *pool);
int32_t save_full_sample_estimates(ProcContext *ctx);
int32_t write_full_sample_file(DesignContext *design);
int32_t read_jk_coefficients(DesignContext *design);
int32_t setup_repweight_replicates(DesignContext *design, HostPool *pool);
int32_t setup_jackknife_replicates(DesignContext *design, HostPool *pool, int64_t observations);
int32_t setup_bootstrap_replicates(DesignContext *design, HostPool *pool, double *stratum_fractions);
int32_t setup_brr_replicates(DesignContext *design, HostPool *pool);
int32_t write_repweight_replicate_file(DesignContext *design);
int32_t write_jackknife_replicate_file(DesignContext *design, int32_t replicate);
int32_t write_bootstrap_replicate_file(DesignContext *design, int32_t replicate);
int32_t write_brr_replicate_file(DesignContext *design, int32_t replicate);
int32_t process_one_replicate(ProcContext *ctx);
int32_t scale_replicate_variance(DesignContext *design, int32_t a, int32_t b, int32_t c);
int32_t finalize_replicate_statistics(ProcContext *ctx, DomainLevel *level);
int32_t apply_replicate_coefficients(ProcContext *ctx, int32_t effect);
int32_t create_replicate_weight_output(DesignContext *design);
int32_t create_repweight_output_poststrata(DesignContext *design);
int32_t write_jk_coefficient_output_rows(DesignContext *design);
int32_t output_hadamard_table(DesignContext *design, HostPool *pool, HostObject *output_manager);
// Output of domains, ratios, quantiles and graphs.
void print_quantiles_table(ProcContext *ctx, HostPool *pool);
void print_domain_geo_means(ProcContext *ctx);
int32_t build_histogram_boxplot_graphs(ProcContext *ctx);
int32_t build_domain_plot_graphs(ProcContext *ctx);

#ifdef __cplusplus
}
#endif

#endif
