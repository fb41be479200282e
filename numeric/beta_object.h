// Beta distribution object: the two tails and the density at a point in
// logarithms, and quantiles for a lower- or upper-tail probability.
#ifndef ORV_NUMERIC_BETA_OBJECT_H
#define ORV_NUMERIC_BETA_OBJECT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BETA_REQ_CDF 1        // log tails at x
#define BETA_REQ_DENSITY 2    // log density at x
#define BETA_REQ_QUANTILE_P 4 // quantile for the lower-tail probability p
#define BETA_REQ_QUANTILE_Q 8 // quantile for the upper-tail probability q

typedef struct BetaDistribution {
  uint8_t flags;          // none means BETA_REQ_CDF
  double x;               // the point; the quantile on output (-1 while sought)
  double a, b;            // shapes, both > 0
  double log_lower, log_upper, log_density;
  double tolerance;       // raised to at least 5.551115123125785e-16
  double fraction_value;  // working values of the continued fraction and the tail choice
  double tail_w;
  int32_t complement;
  double mean, sd;
  int32_t moments_known;
  double p, q;
  double target_log;
  double limit_low, limit_high;          // 2.225073858507202e-293 and 0.999999999999889
  double log_tail_low, log_tail_high;    // log lower tails at the two limits
  int32_t clamped_low, clamped_high;
} BetaDistribution;

int32_t evaluate_beta(BetaDistribution *object);
int32_t beta_log_tails(BetaDistribution *object);
int32_t beta_quantile_fallback(BetaDistribution *object);

// ln of the beta(a, b) density at x: 1 when x < 0, x > 1, a <= 0 or b <= 0.
// At x = 1: ln a when b = 1, else "."; at x = 0: ln b when a = 1, else ".".
int32_t log_beta_density(double x, double a, double b, double *result);

#ifdef __cplusplus
}
#endif

#endif
