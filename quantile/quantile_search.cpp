// The searches of a weighted distribution held in sorted arrays (quantile and
// distribution function), and the tolerances they share.
#include <math.h>

#include "frame/missing_values.h"
#include "frame/return_codes.h"
#include "quantile/array_search.h"
#include "quantile/quantile.h"

extern "C" {

double quantile_variance_floor(double S2, double W) {
  if (is_special_value(S2) || is_special_value(W) || !(W > 0)) return 0;
  return 64 * QUANT_FUZZ_REL * (S2 / W) / W;
}

void set_woodruff_limits(PctlArrays *a, int32_t k, int32_t j, double half, double t, double qlo, double qhi,
                         int32_t symmetric) {
  const double yp = a->pctl_estimate[k][j];
  a->pctl_stderr[k][j] = half / t;
  a->pctl_lower[k][j] = symmetric ? yp - half : qlo;
  a->pctl_upper[k][j] = symmetric ? yp + half : qhi;
}

double array_quantile_at_fraction(int32_t n, const double *values, const double *cumw, double p, double W,
                                  double eps) {
  if (!values) return missing_std();
  return orv_quant::quantile_at_fraction(n, [values](int32_t i) { return values[i]; }, cumw, p, W, eps);
}

double array_cdf_at_value(int32_t n, const double *values, const double *cumw, double x, double W, double eps) {
  return orv_quant::cdf_at_value(n, [values](int32_t i) { return values[i]; }, cumw, x, W, eps);
}

}  // extern "C"
