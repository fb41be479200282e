/*
 * Forms the products c e^d and G e^h, whose exponential alone may leave the range of a double, and
 * falls back on a sum of logarithms when it does.
 */
#include "numeric/log_scale.h"

#include <cfloat>
#include <cmath>

#include "frame/missing_values.h"

namespace {

constexpr double kLargest = DBL_MAX, kSmallestNormal = DBL_MIN;
// The logarithm of the largest number.
constexpr double kLogLargest = 709.782712893384;

}  // namespace

extern "C" {

double exp_about(double c, double d) {
  const double e = std::exp(d);
  if (e >= kSmallestNormal && e <= kLargest) {
    const double x = c * e;
    if (x >= kSmallestNormal && x <= kLargest) return x;
  }
  // For c = 1e300 and d = -720, e^d is subnormal and short of digits, yet L = -29.2 gives about
  // 2e-13. The logarithm needs a positive c.
  const double L = std::log(c) + d;
  return L > kLogLargest ? HUGE_VAL : std::exp(L);
}

double geometric_limit(double G, double log_g, double h, int32_t *range) {
  *range = 0;
  if (is_special_value(h) || is_special_value(G) || !(G > 0)) return missing_std();
  double x;
  const double e = std::exp(h);
  if (e >= kSmallestNormal && e <= kLargest) {
    x = G * e;
  } else {
    // e^h itself past the range (h beyond 708): the limit from the logarithms.
    const double L = log_g + h;
    x = L > kLogLargest ? HUGE_VAL : std::exp(L);
  }
  if (!(x <= kLargest)) {
    *range = 1;
    return missing_std();
  }
  // Subnormal results count as underflow too, since they have already lost digits.
  if (x < kSmallestNormal) {
    *range = -1;
    return missing_std();
  }
  return x;
}

}  // extern "C"
