// The in-memory estimation pass and its work arrays.
#ifndef ORV_STORE_IN_MEMORY_H
#define ORV_STORE_IN_MEMORY_H

#include "setup/proc_context.h"

#ifdef __cplusplus
extern "C" {
#endif

// The per-observation sums of the in-memory passes, for the whole sample (and
// one set per domain level).  Arrays of doubles, flags of 32-bit integers,
// indexed [variable][post-stratum, stratum or PSU]; an array that its
// condition does not call for is null.
struct InMemoryWork {
  double *cont_mean, *cont_sum, *cont_sumwgt, *cont_logmean;     // V
  double *ps_mean, *ps_logmean, *ps_sumwgt;                       // V x P
  double *present_mean, *present_sumwgt;                          // (V + K) x P
  double *level_prop, *level_wgt, *cat_sumwgt;                    // K x levels, K
  double *ps_level_prop, *ps_cat_sumwgt;                          // K x levels x P, K x P
  double *mean_z_psu, *mean_z_h, *mean_zss_h;                     // V x U, V x H, V x H
  double *total_z_psu, *total_z_h, *total_zss_h;
  double *log_z_psu, *log_z_h, *log_zss_h;
  double *level_z_psu, *level_z_h, *level_zss_h;                  // K x levels x U or H
  double *level_total_z_psu, *level_total_z_h, *level_total_zss_h;
};

// After the engine's pass of a BY group: the store's stratum, DOMAIN level
// and categorical level indexes in the engine's numbering (once per group).
int32_t map_store_levels(ProcContext *ctx);
// Rewrites the stratum, DOMAIN level and categorical level columns of a row
// read from the store file into the engine's numbering (-1 where none).
void map_store_row(const InMemoryStore *store, double *row);

// The whole pass for the current BY group (post-stratified estimates,
// geometric means, the post-stratified weights output); group_rc.
int32_t estimate_in_memory(ProcContext *ctx);

// Sets the pair's missing flag when its numerator or denominator column has
// missing values in the store; ctx->rc.
int32_t flag_ratio_pair_missing(ProcContext *ctx, RatioPair *pair);
// The covariances of the DOMAIN level means, from the in-memory pass's
// sums; ctx->rc.
int32_t estimate_domain_covariance(ProcContext *ctx);

#ifdef __cplusplus
}
#endif

#endif
