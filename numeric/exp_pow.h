// Exponential and power with overflow traps: every exponential of the system
// and the power of a positive base with a large or fractional exponent.
// Overflow raises the platform's floating-point overflow exception through
// the host; results that would underflow are +0.  Missing values are not
// tested here: callers test first.
#ifndef ORV_NUMERIC_EXP_POW_H
#define ORV_NUMERIC_EXP_POW_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Smallest argument whose exponential the library still forms (below: +0).
#define EXP_UNDERFLOW_LIMIT (-708.3964185)

double exp_with_overflow_trap(double x);
double pow_with_overflow_trap(double x, double y);
double exp_minus_one(double x);
// a to the power b with a status instead of a trap: 0 ok, 1 overflow,
// 2 negative base with a non-integral (or too large) exponent, 3 zero base
// with an exponent that is not positive; "." in cases 1 to 3.
double power_with_status(double a, double b, int32_t *status);

#ifdef __cplusplus
}
#endif

#endif
