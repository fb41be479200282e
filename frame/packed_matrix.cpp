/*
 * Works on symmetric matrices kept as lower triangles row by row, with the vector loops beneath
 * them. Since row i lies contiguous from i(i+1)/2, the factorisation and the rank-one update can
 * pass whole rows to dot_product and axpy. Results go to buffers of the caller and nothing is
 * allocated. The B-spline evaluation and the scaled norm do not use the packed layout.
 */
#include "frame/packed_matrix.h"

#include <cfenv>
#include <cmath>

#include "frame/missing_values.h"
#include "host/host_api.h"

extern "C" {
void daxpy_(const int *n, const double *a, const double *x, const int *incx, double *y, const int *incy);
int idamax_(const int *n, const double *x, const int *incx);
}

extern "C" {

int64_t packed_index(int64_t i, int64_t j) {
  // Order does not matter: (1, 3) and (3, 1) both give 3 * 4 / 2 + 1 = 7.
  int64_t hi = i > j ? i : j, lo = i > j ? j : i;
  return hi * (hi + 1) / 2 + lo;
}

void packed_quadratic_form(const double *A, int32_t n, const double *X, int32_t k, double *out, double *work,
                           int32_t add) {
  if (k == 1) {
    // Each element below the diagonal stands for two of the full matrix, hence the factor 2. For
    // rows (2), (1, 3) and x = (1, 2) the sum is 2 + 2 * (2 + 6) = 18. work is not touched in this
    // case.
    double r = 0.0;
    for (int32_t i = 0; i < n; ++i) {
      const double *row = A + (int64_t)i * (i + 1) / 2;
      double s = 0.0;
      for (int32_t j = 0; j < i; ++j) s += row[j] * X[j];
      r += X[i] * (2 * s + row[i] * X[i]);
    }
    *out = add ? *out + r : r;
    return;
  }
  int64_t o = 0;
  for (int32_t i = 0; i < k; ++i) {
    const double *xi = X + (int64_t)i * n;
    for (int32_t j = 0; j < n; ++j) {
      const double *row = A + (int64_t)j * (j + 1) / 2;
      double w = 0.0;
      for (int32_t l = 0; l < j; ++l) w += row[l] * xi[l];
      // From the diagonal on, row j of the full matrix is read down column j of the triangle. work
      // then holds A x_i, which the products below need complete.
      for (int32_t l = j; l < n; ++l) w += A[(int64_t)l * (l + 1) / 2 + j] * xi[l];
      work[j] = w;
    }
    for (int32_t j = 0; j <= i; ++j, ++o) {
      double v = dot_product(work, X + (int64_t)j * n, n);
      out[o] = add ? out[o] + v : v;
    }
  }
}

void cholesky_append_row(int32_t n, double *L, double tolerance) {
  double *r = L + (int64_t)n * (n + 1) / 2;
  for (int32_t j = 0; j < n; ++j) {
    const double *row = L + (int64_t)j * (j + 1) / 2;
    double d = row[j];
    // Forward substitution in place: r[0] to r[j - 1] are already factor values, r[j] is still the
    // matrix's. A zero pivot, left by a dependent row, gives 0 instead of a division by zero.
    r[j] = d == 0 ? 0.0 : (r[j] - dot_product(row, r, j)) / d;
  }
  // What the earlier columns leave of the diagonal. With L = (2) and the new row (2, 5), r[0] = 1
  // and v = 4, so the diagonal becomes 2.
  double v = r[n] - dot_product(r, r, n);
  r[n] = v <= tolerance ? 0.0 : std::sqrt(v);
}

int32_t packed_rank_one_update(const double *x, int32_t n, double a, double *A) {
  // All tests come before the first write, so A is either updated in full or left as it was. A
  // negative n must not reach the unsigned count.
  if (any_special_missing(x, n > 0 ? (uint64_t)n : 0) || is_missing_value(a) || a == 0) return 0;
  for (int32_t i = 0; i < n; ++i) {
    if (x[i] == 0) continue;
    double *row = A + (int64_t)i * (i + 1) / 2;
    axpy(row, row, x, i + 1, a * x[i]);
  }
  return 1;
}

int32_t bspline_basis(double x, int32_t d, int32_t m, int32_t *knot_index, const double *t, double *B, double *R,
                      double *L) {
  // The search only moves forward from the caller's index, so a smaller x needs the index set
  // back. For x below t[d - 1] it must be at least d, since the recurrence reads down to t[i - d].
  int32_t i = *knot_index;
  int32_t last = m - (d > 1 ? d : 1);
  while (i < last && x >= t[i]) ++i;
  *knot_index = i;
  int32_t status = 0;
  double z;
  if (x > t[i]) {
    status = 1;
    z = t[i];
  } else if (d > 0 && x < t[d - 1]) {
    status = -1;
    z = t[d - 1];
  } else {
    z = x;
  }
  B[0] = 1.0;
  // Raises the degree by one each round. For d = 1, knots 0 and 1 and x = 0.25, R[0] = 0.75 and
  // L[0] = 0.25, which gives the values 0.75 and 0.25. Repeated knots make den 0, and their term
  // counts as 0.
  for (int32_t j = 0; j < d; ++j) {
    R[j] = t[i + j] - z;
    L[j] = z - t[i - j - 1];
    double saved = 0.0;
    for (int32_t r = 0; r <= j; ++r) {
      double den = R[r] + L[j - r];
      double q = den == 0 ? 0.0 : B[r] / den;
      B[r] = saved + R[r] * q;
      saved = L[j - r] * q;
    }
    B[j + 1] = saved;
  }
  return status;
}

void scale_vector(double *destination, const double *source, int32_t n, double a) {
  for (int32_t i = 0; i < n; ++i) destination[i] = a * source[i];
}

double vector_sum(const double *x, int32_t n) {
  double s = 0.0;
  for (int32_t i = 0; i < n; ++i) s += x[i];
  return s;
}

double max_abs_strided(const double *x, int32_t stride, int32_t n) {
  // Read before n is looked at, so n must be at least 1.
  double m = std::fabs(x[0]);
  for (int32_t i = 1; i < n; ++i) {
    double v = std::fabs(x[(int64_t)i * stride]);
    if (v > m) m = v;
  }
  return m;
}

double max_abs_value(const double *x, int32_t n) {
  // idamax counts from 1 and returns 0 for an empty vector, which would index x[-1] below.
  if (n <= 0) return 0.0;
  int inc = 1, nn = n;
  int k = idamax_(&nn, x, &inc);
  return std::fabs(x[k - 1]);
}

double vector_norm(int32_t n, int32_t stride, const double *x) {
  double m = stride == 1 ? max_abs_value(x, n) : max_abs_strided(x, stride, n);
  if (m == 0) return 0.0;
  // Dividing by the largest magnitude keeps the squares from overflowing: (3e200, 4e200) gives
  // 0.75 and 1, then 4e200 * 1.25 = 5e200. Elements that vanish when added to h count as 0.
  double h = m > 1 ? std::sqrt(m) : m;
  double sum = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    double v = x[(int64_t)i * stride];
    double y = std::fabs(v) + h != h ? v / m : 0.0;
    if (1 + y != 1) sum += y * y;
  }
  return m * std::sqrt(sum);
}

void axpy(double *out, double *y, const double *x, int32_t n, double a) {
  if (n <= 0) return;
  if (out != y) {
    // With a zero, x is not read, so a missing value in it cannot spread to out.
    if (a == 0) {
      for (int32_t i = 0; i < n; ++i) out[i] = y[i];
    } else {
      for (int32_t i = 0; i < n; ++i) out[i] = x[i] * a + y[i];
    }
    return;
  }
  if (a == 0) return;
  if (n <= 2) {
    for (int32_t i = 0; i < n; ++i) y[i] = x[i] * a + y[i];
    return;
  }
  // The processor's floating-point exceptions stay masked here (a trap must
  // never take the process down): the flags are cleared, the BLAS call runs,
  // and what it flagged is raised through the host's platform layer, at most
  // one exception, overflow first.
  std::feclearexcept(FE_OVERFLOW | FE_DIVBYZERO | FE_INVALID);
  int nn = n, inc = 1;
  daxpy_(&nn, &a, x, &inc, y, &inc);
  int flags = std::fetestexcept(FE_OVERFLOW | FE_DIVBYZERO | FE_INVALID);
  std::feclearexcept(FE_OVERFLOW | FE_DIVBYZERO | FE_INVALID);
  if (flags & FE_OVERFLOW) host_raise_exception(EXCEPTION_FLT_OVERFLOW, 0);
  else if (flags & FE_DIVBYZERO) host_raise_exception(EXCEPTION_FLT_DIVIDE_BY_ZERO, 0);
  else if (flags & FE_INVALID) host_raise_exception(EXCEPTION_FLT_INVALID_OPERATION, 0);
}

double dot_product(const double *x, const double *y, int64_t n) {
  double s = 0.0;
  int64_t i = 0;
  // Products are added in pairs, in blocks of 8, then 4, 2 and 1; n = 15 uses each once. Another
  // grouping could change the last bits of the sum.
  for (; i + 8 <= n; i += 8) {
    s += x[i] * y[i] + x[i + 1] * y[i + 1];
    s += x[i + 2] * y[i + 2] + x[i + 3] * y[i + 3];
    s += x[i + 4] * y[i + 4] + x[i + 5] * y[i + 5];
    s += x[i + 6] * y[i + 6] + x[i + 7] * y[i + 7];
  }
  if (i + 4 <= n) {
    s += x[i] * y[i] + x[i + 1] * y[i + 1];
    s += x[i + 2] * y[i + 2] + x[i + 3] * y[i + 3];
    i += 4;
  }
  if (i + 2 <= n) {
    s += x[i] * y[i] + x[i + 1] * y[i + 1];
    i += 2;
  }
  if (i < n) s += x[i] * y[i];
  return s;
}

double dot_product_avx(const double *x, const double *y, int64_t n) {
  // Four running sums, joined at the end, round differently from dot_product, so the two may
  // differ in the last bits.
  double acc[4] = {0, 0, 0, 0};
  int64_t i = 0;
  for (; i + 4 <= n; i += 4)
    for (int k = 0; k < 4; ++k) acc[k] += x[i + k] * y[i + k];
  double s = (acc[0] + acc[1]) + (acc[2] + acc[3]);
  for (; i < n; ++i) s += x[i] * y[i];
  return s;
}

int32_t mod_nonneg(int32_t a, int32_t b) {
  if (b == 2) return a & 1;
  if (a >= 0) return a % b;
  // Widened first because the negative of INT32_MIN does not fit 32 bits. For -7 and 3, r is 1 and
  // the result 2; b must be positive.
  int32_t r = (int32_t)(-(int64_t)a % b);
  return r == 0 ? 0 : b - r;
}

}  // extern "C"
