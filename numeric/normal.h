// Standard normal distribution: distribution function, error functions, the
// logarithms of both tails, the Mills ratio and the quantile function.
#ifndef ORV_NUMERIC_NORMAL_H
#define ORV_NUMERIC_NORMAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

double normal_cdf(double x);
double error_function(double x);
double complementary_error_function(double x);
// ln Phi(x), ln(1 - Phi(x)), ln phi(x); 0, or 1 when the Mills ratio fails
// (then only *log_density is written).
int32_t log_normal_tails(double x, double *log_lower, double *log_upper, double *log_density);
// R(x) = (1 - Phi(x)) / phi(x); 0, or 1 when the continued fraction did not
// settle (the last approximation is written).
int32_t mills_ratio(double x, double *ratio);
// Phi^-1(p) for 0 <= p <= 1; p = 0 gives -37.64030867301702, p = 1 gives
// 7.941345326170997 and a failed far-tail iteration -37.51776241585513.
double normal_quantile(double p);
double inverse_gaussian_cdf(double x, double shape);
// Phi(upper) - Phi(lower), width = upper - lower formed by the caller.
double normal_interval_probability(double upper, double lower, double width);

#define NORMAL_QUANTILE_AT_ZERO (-37.64030867301702)
#define NORMAL_QUANTILE_AT_ONE 7.941345326170997
#define NORMAL_QUANTILE_FAILED (-37.51776241585513)

#ifdef __cplusplus
}
#endif

#endif
