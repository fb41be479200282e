/*
 * Integrates a function by the trapezoid rule over a line, a half line or an interval, the last
 * two through a change of variable. A first pass walks outwards from the start on both sides until
 * the terms are negligible and records how many steps each side took. Later passes add the
 * midpoints over the same range and halve the step until two estimates agree. In log mode the
 * integrand may move the shared exponent offset, so running values are rescaled before a new term
 * is added.
 */
#include "numeric/quadrature.h"

#include <cfloat>
#include <cmath>

#include "frame/missing_values.h"
#include "numeric/exp_pow.h"

namespace {

const double kBig = 1.3407807929943e154;
const double kNearBound = 1.053671212772351e-08;

struct Sweep {
  QuadratureRequest *r;
  double h;
  double estimate_for_strict;
  bool failed;
};

// The contribution at grid offset s (mode 1: x = origin + s; modes 2 and 3:
// u = origin e^s).  A point that does not move away from its bound gives 0.
double contribution(Sweep &sw, double s, double previous) {
  QuadratureRequest *r = sw.r;
  double value = 0.0;
  if (r->mode == QUAD_MODE_LINE) {
    double x = r->origin + s;
    if (std::fabs(x) > kBig) {
      sw.failed = true;
      return 0.0;
    }
    if (r->integrand(x, r->parameters, &value, 0.0) != 0) sw.failed = true;
    return value;
  }
  if (s > 709.0) {
    sw.failed = true;
    return 0.0;
  }
  double u = r->origin * exp_with_overflow_trap(s);
  if (u > kBig) {
    sw.failed = true;
    return 0.0;
  }
  double x;
  if (r->mode == QUAD_MODE_HALF_LINE) {
    x = r->lower + u;
    if (x == r->lower) goto vanished;
    if (r->integrand(x, r->parameters, &value, 0.0) != 0) sw.failed = true;
    // dx = u ds, so the factor u turns the integral over x into one over s.
    return value * u;
  }
  x = (u * r->upper + r->lower) / (1 + u);
  if (x == r->lower || x == r->upper) goto vanished;
  if (r->integrand(x, r->parameters, &value, 1 + u) != 0) sw.failed = true;
  // Here dx/ds = (upper - lower) u / (1 + u)^2. The constant upper - lower is left out and
  // multiplied in by the callers. With bounds 0 and 1 and u = 1, x is 0.5 and f is weighted by
  // 1/4.
  return value * u / ((1 + u) * (1 + u));
vanished:
  if (r->strict && std::fabs(previous) > r->tolerance * std::fabs(sw.estimate_for_strict)) sw.failed = true;
  return 0.0;
}

// Rescales accumulated values when the integrand changed the exponent offset.
bool follow_offset(QuadratureRequest *r, double *values[], int n) {
  if (!r->log_mode || r->exponent_offset == r->previous_offset) return true;
  // Raising the offset shrinks the values already stored: with base 10 and a rise from 0 to 3, e
  // is -6.908 and a sum of 5000 becomes 5.
  double e = -(double)(r->exponent_offset - r->previous_offset) * r->ln_base;
  if (e > 709.782712893384) return false;
  double f = e < EXP_UNDERFLOW_LIMIT ? 0.0 : exp_with_overflow_trap(e);
  for (int i = 0; i < n; ++i) *values[i] *= f;
  r->previous_offset = r->exponent_offset;
  return true;
}

int32_t set_up(QuadratureRequest *r, bool adaptive) {
  r->tolerance_third = r->tolerance * 0.33333333333333;
  if (adaptive) {
    r->steps_down = 10000;
    r->steps_up = 10000;
  }
  r->error_flag = 0;
  r->previous_offset = r->exponent_offset;
  if (r->log_mode) {
    r->ln_base = std::log(r->log_base);
    r->inv_ln_base = 1.0 / r->ln_base;
  }
  switch (r->mode) {
    case QUAD_MODE_LINE:
      r->origin = r->start;
      break;
    case QUAD_MODE_HALF_LINE:
      r->origin = r->start - r->lower;
      if (adaptive && !(r->origin > 0)) r->origin = r->step;
      if (!(r->origin > 0)) return 1;
      break;
    case QUAD_MODE_INTERVAL:
      // The origin inverts the mapping at the start point: bounds 0 and 4 with start 1 give u =
      // 1/3, which maps back to 1. A start almost at the upper bound would divide by nearly 0, so
      // u = 1, the middle of the interval, is used.
      if (std::fabs(r->upper - r->start) <= kNearBound * std::fabs(r->upper)) r->origin = 1.0;
      else r->origin = (r->start - r->lower) / (r->upper - r->start);
      if (adaptive && !(r->origin > 0)) r->origin = 1.0;
      if (!(r->origin > 0)) return 1;
      break;
    default:
      return 1;
  }
  return 0;
}

// The two sweeps of the first pass; the estimate T = h x sum.
int32_t first_pass(QuadratureRequest *r, bool adaptive) {
  if (set_up(r, adaptive) != 0) return 1;
  Sweep sw{r, r->step, 0.0, false};
  double c0 = contribution(sw, 0.0, 0.0);
  if (sw.failed || is_special_value(c0) || std::fabs(c0) < 1.0 / (r->tolerance * DBL_MAX)) return 1;
  double sum = c0;
  int32_t used[2] = {0, 0};
  for (int side = 0; side < 2; ++side) {
    double dir = side == 0 ? 1.0 : -1.0;
    int32_t limit = side == 0 ? r->steps_up : r->steps_down;
    double last[3] = {std::fabs(c0), 0.0, 0.0};
    double prev = c0;
    for (int32_t i = 1; i <= limit; ++i) {
      sw.estimate_for_strict = sum * r->step;
      double c = contribution(sw, dir * i * r->step, prev);
      if (sw.failed || r->error_flag) return 1;
      double *vals[] = {&sum, &last[0], &last[1], &last[2], &prev};
      if (!follow_offset(r, vals, 5)) return 1;
      sum += c;
      if (std::fabs(sum) > kBig) {
        r->error_flag = 1;
        return 1;
      }
      last[2] = last[1];
      last[1] = last[0];
      last[0] = std::fabs(c);
      prev = c;
      used[side] = i;
      // Three terms in a row must be small together, so a single zero of the integrand does not
      // end the sweep. From i = 3 on, the centre term has left the window.
      if (adaptive && i >= 3 && r->tolerance_third * std::fabs(sum) >= last[0] + last[1] + last[2]) break;
    }
  }
  r->steps_up = used[0];
  r->steps_down = used[1];
  r->sum = sum;
  r->estimate = r->step * sum;
  if (r->mode == QUAD_MODE_INTERVAL) r->estimate *= r->upper - r->lower;
  if (r->log_mode && r->estimate > 0)
    r->log_estimate = std::log(r->estimate) * r->inv_ln_base + r->exponent_offset;
  return 0;
}

}  // namespace

extern "C" {

int32_t grid_quadrature_first_pass(int32_t adaptive, QuadratureRequest *request) {
  return first_pass(request, adaptive != 0);
}

int32_t grid_quadrature(QuadratureRequest *r, double *result) {
  if (first_pass(r, true) != 0) return 1;
  int32_t cap = r->step_cap > 32767 ? r->step_cap : 32767;
  double h = r->step;
  double T = h * r->sum;  // without the factor of mode 3 while refining
  double scale = r->mode == QUAD_MODE_INTERVAL ? r->upper - r->lower : 1.0;
  double sigma_power = r->exponent_switch == QUAD_EXPONENT_SWITCH ? 0.75 : 0.5;
  // With tolerance 1e-8 the allowed change is 1e-4 of the magnitude, or 1e-6 under the exponent
  // switch.
  double sigma_factor = std::pow(r->tolerance, sigma_power);
  r->halvings_done = 0;
  for (int32_t pass = 0; pass < r->max_halvings; ++pass) {
    Sweep sw{r, h / 2, T, false};
    double mid = 0.0, prev = 0.0;
    for (int side = 0; side < 2; ++side) {
      double dir = side == 0 ? 1.0 : -1.0;
      int32_t n = side == 0 ? r->steps_up : r->steps_down;
      for (int32_t i = 1; i <= n; ++i) {
        double c = contribution(sw, dir * (i - 0.5) * h, prev);
        if (sw.failed || r->error_flag) return 1;
        double *vals[] = {&mid, &T, &prev};
        if (!follow_offset(r, vals, 3)) return 1;
        mid += c;
        prev = c;
      }
    }
    // The old points are reused: with h = 1, T = 2 and a midpoint sum of 1.5, the new estimate is
    // 1.75. The step counts double below because the range stays the same while h halves.
    double Tn = (T + h * mid) / 2;
    h /= 2;
    r->steps_up *= 2;
    r->steps_down *= 2;
    r->halvings_done = pass + 1;
    // The cap comes before the convergence test: from 10000 steps one halving gives 20000 and a
    // second gives 40000, which fails under a cap of 32767.
    if (r->steps_up > cap || r->steps_down > cap) return 1;
    double a = T * scale, b = Tn * scale;
    double delta, magnitude;
    if (r->log_mode) {
      if (!(a > 0) || !(b > 0)) {
        delta = std::fabs(b - a);
        magnitude = std::fabs(b);
      } else {
        double la = std::log(a) * r->inv_ln_base + r->exponent_offset;
        double lb = std::log(b) * r->inv_ln_base + r->exponent_offset;
        delta = std::fabs(lb - la);
        magnitude = std::fabs(lb);
      }
    } else {
      delta = std::fabs(b - a);
      magnitude = std::fabs(b);
    }
    r->relative_change = b == 0 ? kBig : delta / std::fabs(b);
    double sigma = sigma_factor * magnitude;
    bool accept;
    // Kind 0 also accepts an absolute change below the tolerance; kind 1 is purely relative, apart
    // from the small-value stop in log mode.
    if (r->test_kind == 0) accept = delta < (sigma > r->tolerance ? sigma : r->tolerance);
    else accept = delta < sigma || (r->log_mode && r->allow_small_stop && std::fabs(b) < r->tolerance);
    T = Tn;
    if (accept) {
      r->sum = T / h;
      *result = b;
      return 0;
    }
  }
  return 1;
}

}  // extern "C"
