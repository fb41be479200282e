// The regularized incomplete gamma function and the gamma distribution object.
#ifndef ORV_NUMERIC_GAMMA_OBJECT_H
#define ORV_NUMERIC_GAMMA_OBJECT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// *lower = P(shape, x), *upper = Q = 1 - P, *density = x^(shape-1) e^-x / Gamma(shape);
// 0 ok; 1 with both tails -2 and density 0 for a negative argument or a
// series or fraction that did not converge.
int32_t incomplete_gamma(double x, double shape, double *lower, double *upper, double *density);

#define GAMMA_REQ_TAILS 1
#define GAMMA_REQ_DENSITY 2
#define GAMMA_REQ_QUANTILE_SEARCH 4
#define GAMMA_REQ_QUANTILE_SOLVER 8

typedef struct GammaDistribution {
  int32_t flags;
  double p;             // target probability of the quantile requests
  double x;             // the point; the quantile on output
  double a;             // shape
  double log_lower, log_upper, log_density;
  double tolerance;     // at least 8.881784197001256e-16
  double floor;         // of the search: at least 2.225073858507202e-305 / tolerance
  double shape_minus_one;
  double series_sum;
  double growth, shrink;
} GammaDistribution;

int32_t evaluate_gamma(GammaDistribution *object);
// ln of the gamma(a) density at x: 1 when x < 0 or a <= 0; at x = 0, 0 when a = 1, else ".".
int32_t log_gamma_density(double x, double a, double *result);

#ifdef __cplusplus
}
#endif

#endif
