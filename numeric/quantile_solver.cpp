/*
 * Finds the x at which a distribution function reaches a target, seeing the distribution only
 * through the callbacks in the request. The target is turned into log-odds, a geometric walk from
 * the start finds a point on each side of it unless the caller gives a bracket, and interpolation
 * then narrows the bracket. Trial points, values and bracket ends live in the request, and an
 * evaluation overwrites x and the callback's outputs. Status is preset to 1, so an early return
 * reads as failure.
 */
#include "numeric/quantile_solver.h"

#include <cmath>

#include "frame/missing_values.h"
#include "numeric/exp_pow.h"

namespace {

int32_t fail(QuantileSolverRequest *r, int32_t status) {
  r->status = status;
  return 1;
}

bool evaluate_at(QuantileSolverRequest *r, double x) {
  r->x = x;
  return r->evaluate(r) == 0;
}

// Every kind of target is followed through the log-odds of the distribution
// function, ln(F / (1 - F)), which grows with x.
bool below(const QuantileSolverRequest *r, double g) { return g < r->target_log_odds; }

}  // namespace

extern "C" {

double solver_log_odds(int32_t kind, double v) {
  if (kind == SOLVER_TARGET_P) return std::log(v / (1 - v));
  // The cap keeps 1 - e^v above 0, so its logarithm stays finite. All kinds agree on the result: p
  // = 0.8 gives ln 4 = 1.386, and ln q = -1.609 gives -0.223 + 1.609 = 1.386.
  if (v > -2.220446049250314e-16) v = -2.220446049250314e-16;
  double complement = std::log(-exp_minus_one(v));  // ln(1 - e^v)
  return kind == SOLVER_TARGET_LOG_P ? v - complement : complement - v;
}

int32_t solve_quantile(QuantileSolverRequest *r) {
  r->status = 1;
  if (!r->target) return 1;
  if (r->relative_tolerance < 1.053671212772351e-08) r->relative_tolerance = 1.053671212772351e-08;
  r->target_value = *r->target;
  if (is_special_value(r->target_value)) return fail(r, SOLVER_STATUS_INVALID);
  r->target_log_odds = solver_log_odds(r->target_kind, r->target_value);
  const double T = r->target_log_odds;
  if (r->start_point(r) != 0) return 1;
  if (r->step_method == SOLVER_SECANT_X) {
    if (!evaluate_at(r, 0.0)) return 1;
    double scale = std::fabs(T) > 1 ? std::fabs(T) : 1.0;
    if (std::fabs(r->value_log_odds - T) <= r->relative_tolerance * scale) {
      r->x = 0.0;
      r->status = 0;
      return 0;
    }
    double s = std::fabs(r->start) > 0 ? std::fabs(r->start) : 1.0;
    // Scaling by a positive factor cannot change the sign of x, so the value at 0 decides on which
    // side the walk starts.
    r->start = below(r, r->value_log_odds) ? s : -s;
  }
  if (r->start < r->smallest) return fail(r, SOLVER_STATUS_INVALID);
  bool have_lower = false, have_upper = false;
  if (r->given_bracket) {
    have_lower = have_upper = true;
  } else {
    double x = r->start;
    for (int step = 0;; ++step) {
      if (!evaluate_at(r, x)) return 1;
      double g = r->value_log_odds;
      if (g == T) {
        r->status = 0;
        return 0;
      }
      if (below(r, g)) {
        r->lower_x = x, r->lower_value = r->value, r->lower_log_odds = g, have_lower = true;
      } else {
        r->upper_x = x, r->upper_value = r->value, r->upper_log_odds = g, have_upper = true;
      }
      if (have_lower && have_upper) break;
      if (step == SOLVER_STEP_LIMIT) return 1;
      // Move towards the target: away from 0 to grow, towards it to shrink.
      bool increase = below(r, g);
      // A negative x rises by shrinking: at x = -4, below the target, a shrink of 0.5 gives -2.
      double f = increase == (x > 0) ? r->growth : r->shrink;
      double next = x * f;
      if (next < r->smallest) next = r->smallest;
      if (next == x) return 1;
      x = next;
    }
  }
  double last = r->x;
  for (int step = 0; step < SOLVER_STEP_LIMIT; ++step) {
    double xl = r->lower_x, xh = r->upper_x, gl = r->lower_log_odds, gh = r->upper_log_odds;
    // A flat bracket would make the interpolation below divide by 0.
    if (gh == gl) {
      if (std::fabs(T - gh) <= std::fabs(T) * r->log_odds_tolerance) {
        r->x = xh;
        r->status = 0;
        return 0;
      }
      return 1;
    }
    double x;
    if (r->step_method == SOLVER_SECANT_LOG_X) {
      if (xh <= 0 || xl <= 0) return 1;
      // Interpolation in ln x: ends 1 and 100 with the target halfway in log-odds give x = 10. The
      // cap on E limits x to e^5, about 148, times the lower end.
      double E = std::log(xh / xl) * (T - gl) / (gh - gl);
      if (E > 5) E = 5;
      x = xl * exp_with_overflow_trap(E);
    } else {
      x = xl + (xh - xl) * (T - gl) / (gh - gl);
    }
    double gmax = std::fabs(T) > std::fabs(gh) ? std::fabs(T) : std::fabs(gh);
    if (std::fabs(x - last) < r->relative_tolerance * std::fabs(x) || std::fabs(T - gh) < gmax * r->log_odds_tolerance) {
      r->x = x;
      // This last evaluation brings the callback's values in the request in line with the returned
      // x.
      if (!evaluate_at(r, x)) return 1;
      r->status = 0;
      return 0;
    }
    if (!evaluate_at(r, x)) return 1;
    double g = r->value_log_odds, v = r->value;
    if (r->bisection) {
      // A midpoint of the bracket as well; the point closer to the target is kept.
      double m = (xl + xh) / 2, best_x = x;
      double gm = 0, vm = 0;
      for (int h = 0; h < 10; ++h) {
        if (!evaluate_at(r, m)) return 1;
        gm = r->value_log_odds;
        vm = r->value;
        if (gm != g) break;
        m = (m + x) / 2;
      }
      if (std::fabs(gm - T) < std::fabs(g - T)) {
        best_x = m;
        g = gm;
        v = vm;
      }
      x = best_x;
      // The latest evaluation was at the midpoint, so the fields are set to the point that was
      // kept.
      r->x = x;
      r->value = v;
      r->value_log_odds = g;
    }
    last = x;
    if (g == T) {
      r->status = 0;
      return 0;
    }
    // Replacing the end on the same side of the target keeps the target inside the bracket.
    if (below(r, g)) r->lower_x = x, r->lower_value = v, r->lower_log_odds = g;
    else r->upper_x = x, r->upper_value = v, r->upper_log_odds = g;
  }
  return 1;
}

}  // extern "C"
