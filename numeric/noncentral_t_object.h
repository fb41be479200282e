// Noncentral t distribution object: log tails, log density and quantiles,
// computed in logarithms so that far tails keep their precision.
#ifndef ORV_NUMERIC_NONCENTRAL_T_OBJECT_H
#define ORV_NUMERIC_NONCENTRAL_T_OBJECT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NCT_REQ_CDF 1
#define NCT_REQ_DENSITY 2
#define NCT_REQ_QUANTILE_SEARCH 4
#define NCT_REQ_QUANTILE_SOLVER 8

typedef struct NoncentralTDistribution {
  int32_t flags;
  double t;                  // the point; the quantile on output
  double df, noncentrality;
  double p;                  // target of the quantile requests
  double log_lower, log_upper, log_density;
  double tolerance;          // raised to at least 8.881784197001256e-16
  double abs_tolerance_t, rel_tolerance_t;  // each raised to at least 1.053671212772351e-08
  double mean, sd;
  int32_t moments_known;
  double growth, shrink;
  int32_t small_df_option;   // admits df down to 0.01 for the integral form
  int32_t step_cap;          // of the quadrature
} NoncentralTDistribution;

int32_t noncentral_t_log_density(double t, double df, double noncentrality, double *result);
int32_t evaluate_noncentral_t(NoncentralTDistribution *object);

#ifdef __cplusplus
}
#endif

#endif
