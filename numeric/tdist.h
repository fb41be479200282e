// Student t quantiles, t-based confidence limits and two-sided p-values.
// Both entry points take and give the host's missing values: df may be .I
// (infinitely many degrees of freedom); invalid input gives ".".
#ifndef ORV_NUMERIC_TDIST_H
#define ORV_NUMERIC_TDIST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// location + scale * (the p-quantile of Student's t with df degrees of freedom);
// p = 0 gives .M and p = 1 gives .I.
double t_confidence_limit(double p, double df, double location, double scale);
// *result = 2 (1 - F(|t|; df)), the two-sided p-value of t, formed as the
// upper tail itself so that a small p-value keeps its digits.
void t_two_sided_p(double *result, double t, double df);
// The p-quantile of Student's t: 0 ok; 1 when p <= 0, p >= 1 or df <= 0
// (nothing written) or when the inverse beta fails (*t = 0).  From 1e5
// degrees of freedom: the normal quantile carried to t by its Cornish-Fisher
// series (the inverse beta cannot resolve those).
int32_t student_t_quantile(double p, double df, double *t);

#ifdef __cplusplus
}
#endif

#endif
