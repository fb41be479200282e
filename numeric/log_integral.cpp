/*
 * Integrates a positive function known by its logarithm over a half line. log_integral_half_line
 * fills in the quadrature request, and scaled_integrand hands the quadrature e^(lv - offset), with
 * an integer offset that both share through the request. The offset is added back to the logarithm
 * of the finished integral.
 */
#include "numeric/log_integral.h"

#include <cmath>

#include "numeric/exp_pow.h"

namespace {

// The integrand keeps a running integer exponent offset so that its values
// stay in range; the quadrature rescales what it has summed.
int32_t scaled_integrand(double x, void *p, double *value, double) {
  LogIntegral *li = static_cast<LogIntegral *>(p);
  QuadratureRequest *r = li->request;
  double lv;
  if (!li->log_integrand(x, li->parameters, &lv)) return 1;
  if (std::isinf(lv) && lv < 0) {
    *value = 0.0;
    return 0;
  }
  if (!std::isfinite(lv)) return 1;
  // -100000 marks an offset not yet set. A first lv of -1234.5 sets -1235 and yields e^0.5; a
  // later lv of -600 lies 635 above that, so the offset moves up to -600.
  if (r->exponent_offset == -100000 || lv - r->exponent_offset > 600) {
    double off = std::floor(lv);
    if (off > 2147483647.0 || off < -2147483647.0) return 1;
    if (r->exponent_offset == -100000) r->previous_offset = (int32_t)off;
    r->exponent_offset = (int32_t)off;
  }
  double e = lv - r->exponent_offset;
  *value = e < EXP_UNDERFLOW_LIMIT ? 0.0 : exp_with_overflow_trap(e);
  return 0;
}

}  // namespace

bool log_integral_half_line(LogIntegrand f, void *parameters, QuadratureRequest *r, double *log_result) {
  LogIntegral li{f, parameters, r};
  r->integrand = scaled_integrand;
  r->parameters = &li;
  r->mode = QUAD_MODE_HALF_LINE;
  r->log_mode = 1;
  r->log_base = 2.718281828459045;
  r->exponent_offset = -100000;
  r->previous_offset = -100000;
  r->exponent_switch = QUAD_EXPONENT_SWITCH;
  r->test_kind = 1;
  double value;
  if (grid_quadrature(r, &value) != 0 || !(value > 0)) return false;
  *log_result = std::log(value) + r->exponent_offset;
  return true;
}
