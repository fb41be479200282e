// Gamma and beta functions: ln Gamma, ln B, ln(1 + x), the regularized
// incomplete beta function and its inverse.
#ifndef ORV_NUMERIC_GAMMA_BETA_H
#define ORV_NUMERIC_GAMMA_BETA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LOG_GAMMA_INVALID (-99.0)  // log_gamma of x <= 2.225073858507202e-308
#define LOG_BETA_INVALID 99.0      // log_beta with a shape <= 0

double log_gamma(double x);
// ln Gamma(x) - ((x - 0.5) ln x - x + ln sqrt(2 pi)) for large x.
double stirling_correction(double x);
double log_one_plus(double x);
double log_beta(double a, double b);
// *value = I_x(a, b) clamped to [0, 1], *density = the beta(a, b) density at x.
// 0 ok; 1 when a shape exceeds 2147483647 (nothing written); -1 for bad
// arguments or a continued fraction that failed (*value -1, *density 0).
int32_t beta_cdf(double x, double a, double b, double *value, double *density);
// The same with y = 1 - x formed exactly by the caller (as t^2 / (t^2 + df)
// beside x = df / (t^2 + df)): no digit is lost to an x near 1.
int32_t beta_cdf_pair(double x, double y, double a, double b, double *value, double *density);
// The x with I_x(a, b) = p: 0 ok, 1 on failure (*x = -1).
int32_t beta_quantile(double p, double a, double b, double *x);
// ln Gamma_d(x), the multivariate gamma function: 0 ok, 1 with "." on failure.
int32_t log_multivariate_gamma(double x, int32_t dimension, double *result);

#ifdef __cplusplus
}
#endif

#endif
