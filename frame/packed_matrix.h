// Packed symmetric matrices (lower triangle row by row: element (i, j <= i)
// at i(i+1)/2 + j) and the vector kernels under them.
#ifndef ORV_FRAME_PACKED_MATRIX_H
#define ORV_FRAME_PACKED_MATRIX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef double PackedSymMatrix;  // n(n+1)/2 doubles

int64_t packed_index(int64_t i, int64_t j);
// k = 1: *out = x'Ax; k > 1: out receives the packed lower triangle of X'AX
// (k(k+1)/2 values, entry (i, j <= i) = x_j' A x_i); with add the values are
// added.  X holds k columns of n; work holds n doubles.
void packed_quadratic_form(const double *A, int32_t n, const double *X, int32_t k, double *out, double *work,
                           int32_t add);
// L (packed, order n) is followed by row n of the matrix (n + 1 values),
// which is overwritten by row n of the factor of order n + 1; a diagonal at
// or below tolerance becomes 0.
void cholesky_append_row(int32_t n, double *L, double tolerance);
// A += a x x'; 1, or 0 without change when a or an x_i is a missing value or a = 0.
int32_t packed_rank_one_update(const double *x, int32_t n, double a, double *A);
// The d + 1 nonzero B-spline values at x; 1 beyond the last usable knot,
// -1 below knots[d - 1], else 0.  *knot_index is advanced.
int32_t bspline_basis(double x, int32_t degree, int32_t knot_count, int32_t *knot_index, const double *knots,
                      double *values, double *work_right, double *work_left);
void scale_vector(double *destination, const double *source, int32_t n, double a);
double vector_sum(const double *x, int32_t n);
double vector_norm(int32_t n, int32_t stride, const double *x);
double max_abs_strided(const double *x, int32_t stride, int32_t n);
double max_abs_value(const double *x, int32_t n);
// out = a x + y over n doubles (through the BLAS daxpy when out is y and n >= 3).
void axpy(double *out, double *y, const double *x, int32_t n, double a);
double dot_product(const double *x, const double *y, int64_t n);
double dot_product_avx(const double *x, const double *y, int64_t n);
int32_t mod_nonneg(int32_t a, int32_t b);

#ifdef __cplusplus
}
#endif

#endif
