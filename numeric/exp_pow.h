// Exponential and power with overflow traps: every exponential of the system
// and the power of a positive base with a large or fractional exponent.
// Overflow raises the platform's floating-point overflow exception through
// the host; results that would underflow are +0.  Missing values are not
// tested here: callers test first.
#ifndef ORV_NUMERIC_EXP_POW_H
#define ORV_NUMERIC_EXP_POW_H

#ifdef __cplusplus
extern "C" {
#endif

// Smallest argument whose exponential the library still forms (below: +0).
#define EXP_UNDERFLOW_LIMIT (-708.3964185)

double exp_with_overflow_trap(double x);
double pow_with_overflow_trap(double x, double y);
double exp_minus_one(double x);

#ifdef __cplusplus
}
#endif

#endif
