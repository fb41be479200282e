// Generic quantile solver of the distribution objects: a bracketing search
// and secant steps on the log-odds of the distribution function, driven by
// two callbacks of the object.
#ifndef ORV_NUMERIC_QUANTILE_SOLVER_H
#define ORV_NUMERIC_QUANTILE_SOLVER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SOLVER_TARGET_P 0         // the target is a probability p
#define SOLVER_TARGET_LOG_P 1     // the target is ln p (lower tail)
#define SOLVER_TARGET_LOG_Q 2     // the target is ln q (upper tail)
#define SOLVER_SECANT_X 1
#define SOLVER_SECANT_LOG_X 2
#define SOLVER_STATUS_INVALID 12345677
#define SOLVER_STEP_LIMIT 70

typedef struct QuantileSolverRequest QuantileSolverRequest;
// Evaluates the distribution at request->x: writes value (in the target's
// scale) and value_log_odds.  Nonzero fails the solve.
typedef int32_t (*SolverEvaluate)(QuantileSolverRequest *request);
// Writes start, growth and shrink.  Nonzero fails the solve.
typedef int32_t (*SolverStart)(QuantileSolverRequest *request);

struct QuantileSolverRequest {
  int32_t target_kind;
  int32_t step_method;
  int32_t status;                // 0, 1 or SOLVER_STATUS_INVALID
  double relative_tolerance;     // raised to at least 1.053671212772351e-08
  double log_odds_tolerance;
  const double *target;
  double value, value_log_odds;  // written by the evaluation callback
  double lower_x, lower_value, lower_log_odds;
  double upper_x, upper_value, upper_log_odds;
  double target_value, target_log_odds;
  double growth, shrink;
  double x;                      // the trial point, the solution on success
  double start, smallest;
  int32_t bisection;
  int32_t given_bracket;
  void *object;
  SolverEvaluate evaluate;
  SolverStart start_point;
};

// The log-odds of a value in the target's scale (log values capped at
// -2.220446049250314e-16 first).
double solver_log_odds(int32_t target_kind, double value);
int32_t solve_quantile(QuantileSolverRequest *request);

#ifdef __cplusplus
}
#endif

#endif
