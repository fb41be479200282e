// Integrals of positive functions given by their logarithm, through the grid
// quadrature in logarithmic mode (internal to the numerical library).
#ifndef ORV_NUMERIC_LOG_INTEGRAL_H
#define ORV_NUMERIC_LOG_INTEGRAL_H

#include <stdint.h>

#include "numeric/quadrature.h"

// ln f(x); false fails the integral.
typedef bool (*LogIntegrand)(double x, void *parameters, double *log_value);

struct LogIntegral {
  LogIntegrand log_integrand;
  void *parameters;
  QuadratureRequest *request;
};

// The ln of the integral over [lower, infinity) in mode 2 from start with
// the given step: the request's other settings (tolerance, halvings, test,
// strict, step cap) are the caller's.  False on failure.
bool log_integral_half_line(LogIntegrand f, void *parameters, QuadratureRequest *request, double *log_result);

#endif
