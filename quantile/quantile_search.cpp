// The searches of a weighted distribution held in sorted arrays (quantile and
// distribution function), and the tolerances they share.
#include <math.h>

#include <algorithm>

#include "frame/missing_values.h"
#include "frame/return_codes.h"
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
  if (is_special_value(W) || W < 0 || n < 1 || !values || !cumw) return missing_std();
  const double T = p * W;
  if ((!quant_near(T, cumw[0], eps) && cumw[0] > T) || n == 1) return values[0];
  if (quant_near(p, 1, eps)) return values[n - 1];
  // The first i from 1 whose running sum reaches T (within eps) and whose
  // previous one does not pass it.  Reaching T is a monotone property of
  // the running sums, which do not decrease: the first i that reaches it is
  // found by halving, and the search goes on from there as a scan would.
  int32_t i = (int32_t)(std::partition_point(cumw + 1, cumw + n,
                                             [&](double c) { return !(quant_near(T, c, eps) || c > T); }) -
                        cumw);
  while (i < n && !(quant_near(cumw[i - 1], T, eps) || T > cumw[i - 1])) ++i;
  if (i >= n) return missing_std();
  double L = cumw[i - 1], xL = values[i - 1], H = cumw[i], xH = values[i];
  int32_t j = i;
  while (j + 1 < n && quant_near(values[j + 1], values[j], eps)) ++j;
  if (j > i) {
    H = cumw[j];
    xH = values[j];
  }
  int32_t k = j;
  while (k >= 2 && quant_near(values[k], values[k - 1], eps)) --k;
  if (k <= i - 1) {
    L = cumw[k - 1];
    xL = values[k - 1];
  }
  if (quant_near(H, L, eps)) return xL;
  // A target within the rounding of the running sums of n weights of a
  // cumulative weight (sums of equal weights that meet it exactly in exact
  // arithmetic) is that value itself, so that its distribution function does
  // not drop by a whole step for a difference in the last digits.
  const double wf = (double)n * QUANT_FUZZ_REL * (W > 100 ? W : 100);
  if (fabs(T - H) <= wf) return xH;
  if (fabs(T - L) <= wf) return xL;
  return xL + (xH - xL) * (T - L) / (H - L);
}

double array_cdf_at_value(int32_t n, const double *values, const double *cumw, double x, double W, double eps) {
  if (is_special_value(W) || W <= 0) return missing_std();
  // The running sum at the last value at or below x (within eps): being
  // there is a monotone property of the sorted values, found by halving.
  const int32_t end = n > 0 ? (int32_t)(std::partition_point(values, values + n,
                                                             [&](double v) { return quant_near(x, v, eps) || x > v; }) -
                                        values)
                            : 0;
  const double acc = end > 0 ? cumw[end - 1] : 0;
  return is_special_value(acc) ? acc : acc / W;
}

}  // extern "C"
