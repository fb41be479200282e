// The in-memory estimation pass and its work arrays.
#ifndef ORV_STORE_IN_MEMORY_H
#define ORV_STORE_IN_MEMORY_H

#include "setup/proc_context.h"

#ifdef __cplusplus
extern "C" {
#endif

// What the linearized values of a continuous variable's row in one
// post-stratum take from the post-stratum, for one target (the whole sample
// or a DOMAIN level), with e = 1 for a row of the target that has a value and
// 0 for any other: the mean's value is a (y - K - mean) / W for e = 1 and
// -a mean_out / W for e = 0, the total's a (y - K - total) and -a total_out,
// the logarithms' a (ln(y / c) - log) / W and -a log_out / W (c the target's
// centre of the variable's logarithms), each number kept to
// twice the precision (its _lo part).  So mean is the target's mean about K
// plus mean_out, the post-stratum's weighted mean of e (y - the target's
// mean); total + K is the post-stratum's mean of e y, and so is total_out.
// Missing when the post-stratum has no weight.
typedef struct StoreCentres {
  double mean, mean_lo, mean_out, mean_out_lo;
  double total, total_lo, total_out, total_out_lo;
  double log, log_lo, log_out, log_out_lo;
} StoreCentres;

// The per-observation sums of the in-memory passes, for the whole sample (and
// one set per domain level).  Arrays of doubles, flags of 32-bit integers,
// indexed [variable][post-stratum, stratum or PSU]; an array that its
// condition does not call for is null.  A continuous variable's means are
// about its shift K (the engine's) and to twice the precision (cont_mean and
// cont_mean_lo; the mean of ln(y / c) in cont_logmean and cont_logmean_lo,
// with c the target's centre of the variable's logarithms).
struct InMemoryWork {
  double *cont_mean, *cont_mean_lo, *cont_sum, *cont_sumwgt;      // V
  double *cont_logmean, *cont_logmean_lo;                         // V
  double *ps_sumwgt;                                              // V x P
  StoreCentres *ps_centres;                                       // V x P
  double *present_mean;                                           // K x P
  double *level_prop, *level_wgt, *cat_sumwgt;                    // K x levels, K
  double *ps_level_prop, *ps_cat_sumwgt;                          // K x levels x P, K x P
  double *mean_z_psu, *mean_z_h, *mean_zss_h;                     // V x U, V x H, V x H
  double *mean_z_psu_lo, *mean_z_h_lo;                            // the rest of mean_z_psu and mean_z_h
  double *total_z_psu, *total_z_h, *total_zss_h;
  double *log_z_psu, *log_z_h, *log_zss_h;
  double *level_z_psu, *level_z_h, *level_zss_h;                  // K x levels x U or H
  double *level_total_z_psu, *level_total_z_h, *level_total_zss_h;
  // A DOMAIN level's own (null for the whole sample): the largest magnitude
  // of its values (pass one), and the powers of 2 its mean's and total's
  // linearized values are summed at, from it (2V: the mean's, then the
  // total's), so that a level whose values lie far from the others' keeps
  // its variances.
  double *cont_largest;  // V
  int32_t *own_zscale;   // 2V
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
