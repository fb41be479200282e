// Grid quadrature: the trapezoid rule on a grid that grows outward from a
// start point until the integrand is negligible, refined by halving the step.
#ifndef ORV_NUMERIC_QUADRATURE_H
#define ORV_NUMERIC_QUADRATURE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct QuadratureRequest;

// The integrand: writes f(x) to *value, nonzero fails the integral.  In mode 3
// one_plus_u is the factor 1 + u of the mapping (0 in the other modes).
typedef int32_t (*QuadratureIntegrand)(double x, void *parameters, double *value, double one_plus_u);

#define QUAD_MODE_LINE 1        // uniform grid on the whole line around the start
#define QUAD_MODE_HALF_LINE 2   // [lower, +infinity): points lower + u, u geometric
#define QUAD_MODE_INTERVAL 3    // [lower, upper): points (u upper + lower) / (1 + u)
#define QUAD_EXPONENT_SWITCH 1234567  // test with tolerance^(3/4) instead of tolerance^(1/2)

// The caller fills the inputs and zeroes the rest.
typedef struct QuadratureRequest {
  QuadratureIntegrand integrand;
  void *parameters;
  double tolerance;
  double tolerance_third;  // derived: tolerance x 0.33333333333333
  int32_t mode;
  double lower, upper;
  double start, step;      // modes 2 and 3: the step of ln u
  int32_t steps_down, steps_up;  // 10000 each on entry, then the counts used
  int32_t max_halvings;
  int32_t test_kind;       // 0 or 1
  int32_t exponent_switch; // QUAD_EXPONENT_SWITCH or 0
  int32_t step_cap;        // effective cap: max(step_cap, 32767)
  int32_t log_mode;        // values are value x base^offset
  double log_base;
  int32_t exponent_offset;     // current offset (the integrand may change it)
  int32_t previous_offset;
  int32_t allow_small_stop;    // log mode, kind 1: accept |T'| < tolerance
  int32_t strict;              // a point that no longer moves from its bound fails
  int32_t error_flag;          // the integrand may set it to stop the integral
  double sum;
  double last_contribution;
  double relative_change;
  int32_t halvings_done;
  // Working values.
  double ln_base, inv_ln_base;
  double estimate;         // first-pass estimate (and its logarithm in log mode)
  double log_estimate;
  double origin;           // x0 in mode 1, u0 in modes 2 and 3
} QuadratureRequest;

// 0 with *result on success, 1 on failure.
int32_t grid_quadrature(QuadratureRequest *request, double *result);
// Set-up and the two sweeps alone; leaves the first estimate in the request.
int32_t grid_quadrature_first_pass(int32_t adaptive, QuadratureRequest *request);

#ifdef __cplusplus
}
#endif

#endif
