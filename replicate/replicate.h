// Entry points of the replication methods (balanced repeated replication,
// the jackknife, the bootstrap and supplied replicate weights) that the
// per-group driver calls, and the replicate output data sets.
#ifndef ORV_REPLICATE_REPLICATE_H
#define ORV_REPLICATE_REPLICATE_H

#include <stdint.h>

#include "design/design_context.h"
#include "setup/proc_context.h"

#ifdef __cplusplus
extern "C" {
#endif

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

#ifdef __cplusplus
}
#endif

#endif
