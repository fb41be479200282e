// Noncentral t distribution: distribution function and quantile.  With
// noncentrality 0 they are the central Student t functions that every
// confidence limit and p-value of the procedure uses.
#ifndef ORV_NUMERIC_NONCENTRAL_T_H
#define ORV_NUMERIC_NONCENTRAL_T_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// *value = P(T <= t), set to "." first; 0 ok, 1 on failure.
int32_t noncentral_t_cdf(double t, double df, double noncentrality, double *value);
// The t with noncentral_t_cdf(t) = p; 0 ok, 1 on failure.
int32_t noncentral_t_quantile(double p, double df, double noncentrality, double *t);
// One of the two Poisson-weighted half series (start index even: the terms
// p_j I_x(j + 1/2, df/2); odd: q_j I_x(j + 1, df/2)).
int32_t noncentral_t_series(int32_t start_index, double t, double df, double noncentrality, double *partial_sum,
                            double *base_term);
// Parameters of the integrand of the integral form.
typedef struct NoncentralTIntegrand {
  double a;            // sqrt(2) t / sqrt(df)
  double noncentrality;
  double shape;        // df / 2
  double log_gamma_shape;
} NoncentralTIntegrand;
// Phi(sqrt(x) a - delta) x^(k-1) e^(-x) / Gamma(k).
int32_t noncentral_t_integrand(double x, void *parameters, double *value, double one_plus_u);

#ifdef __cplusplus
}
#endif

#endif
