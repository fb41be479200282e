// A finite mixture of normal distributions evaluated in logarithms: the log
// tails and log density at a point, and quantiles.
#ifndef ORV_NUMERIC_NORMAL_MIXTURE_H
#define ORV_NUMERIC_NORMAL_MIXTURE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MIXTURE_PREPARED 1
#define MIXTURE_REQ_QUANTILE_P 2
#define MIXTURE_REQ_QUANTILE_Q 4
#define MIXTURE_STATUS_BAD_STATE 1000

typedef struct NormalMixture {
  int32_t flags;
  int32_t n;
  double x;              // the point; the quantile on output
  double p, q;
  int32_t search_state;  // 1 below the first mean, 2 between two means, 3 above the last
  double log_lower, log_upper, log_density;
  double *weights, *means, *sds;  // n each, owned by the caller
} NormalMixture;

// Prepares the components on first use and carries out the request:
// 0 ok, 1 on failure (bad components or a failed search).
int32_t evaluate_normal_mixture(NormalMixture *mixture);
int32_t normal_mixture_log_tails(NormalMixture *mixture);
int32_t normal_mixture_quantile(NormalMixture *mixture);

#ifdef __cplusplus
}
#endif

#endif
