// The incomplete beta continued fraction shared by beta_cdf and the beta
// distribution object (internal to the numerical library).
#ifndef ORV_NUMERIC_BETA_FRACTION_H
#define ORV_NUMERIC_BETA_FRACTION_H

#define BETA_FRACTION_PASSES 399

// P with I_w(A, v) = w e P (e the beta density at w); false when the fraction
// did not settle within BETA_FRACTION_PASSES passes.
bool beta_fraction(double w, double A, double v, double tol, double *P);
// beta_quantile that also reports how many evaluations it used.
int beta_quantile_counted(double p, double a, double b, double *x, int *evaluations);

#endif
