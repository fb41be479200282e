// Packed symmetric matrices and vector kernels.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "frame/missing_values.h"
#include "frame/packed_matrix.h"
#include "support/test_host.h"

namespace {

// Checks symmetric matrices stored as their lower triangle row by row, the routines that build on
// that layout (quadratic forms, a Cholesky factor grown by one row, rank-one updates), a B-spline
// basis and plain vector kernels. Inputs are small enough to work out by hand, so most results are
// compared exactly. The last test follows a floating-point overflow from axpy to the handler set
// in the runtime, or to the end of the step when there is none.
class PackedMatrix : public orv_test::HostTest {};

TEST_F(PackedMatrix, IndexAndQuadraticForms) {
  // Element (i, j) with j <= i lies at i(i+1)/2 + j, so (2, 1) is 3 + 1 = 4; (1, 2) is swapped to
  // the same place.
  EXPECT_EQ(packed_index(2, 1), 4);
  EXPECT_EQ(packed_index(1, 2), 4);
  EXPECT_EQ(packed_index(0, 0), 0);
  EXPECT_EQ(packed_index(3, 3), 9);
  // A is [[2, 1], [1, 3]], so x = (1, 1) gives 2 + 1 + 1 + 3 = 7. The last argument chooses
  // between replacing out (0) and adding to it (1), hence 1 + 7 = 8 below.
  double A[3] = {2, 1, 3}, x[2] = {1, 1}, work[2], out = 0;
  packed_quadratic_form(A, 2, x, 1, &out, work, 0);
  EXPECT_EQ(out, 7);
  out = 1;
  packed_quadratic_form(A, 2, x, 1, &out, work, 1);
  EXPECT_EQ(out, 8);
  // X'AX with X = [(1,1), (1,-1)]: [[7, -1], [-1, 3]] by hand.
  double X[4] = {1, 1, 1, -1}, o[3];
  packed_quadratic_form(A, 2, X, 2, o, work, 0);
  EXPECT_EQ(o[0], 7);
  EXPECT_EQ(o[1], -1);
  EXPECT_EQ(o[2], 3);
}

TEST_F(PackedMatrix, CholeskyAppendAndRankOneUpdate) {
  // Row 0 already holds its factor 2; row 1 still holds the matrix entries 4 and 5. Appending
  // gives 4/2 = 2 and sqrt(5 - 2*2) = 1.
  double L[3] = {2, 4, 5};
  cholesky_append_row(1, L, 1e-12);
  EXPECT_EQ(L[1], 2);
  EXPECT_EQ(L[2], 1);
  // Here the pivot is 4 - 2*2 = 0, a singular row: the diagonal becomes 0.
  double D[3] = {2, 4, 4};
  cholesky_append_row(1, D, 1e-12);
  EXPECT_EQ(D[2], 0);
  double A[3] = {0, 0, 0}, x[2] = {1, 2};
  EXPECT_EQ(packed_rank_one_update(x, 2, 1.0, A), 1);
  EXPECT_EQ(A[0], 1);
  EXPECT_EQ(A[1], 2);
  EXPECT_EQ(A[2], 4);
  double bad[2] = {1, missing_value('A')};
  // A missing element, a zero weight or a missing weight returns 0 and must leave A as the first
  // update made it.
  EXPECT_EQ(packed_rank_one_update(bad, 2, 1.0, A), 0);
  EXPECT_EQ(packed_rank_one_update(x, 2, 0.0, A), 0);
  EXPECT_EQ(packed_rank_one_update(x, 2, missing_std(), A), 0);
  EXPECT_EQ(A[2], 4);
}

TEST_F(PackedMatrix, BsplineBasis) {
  // Degree 1 needs two basis values and work arrays of one element each. 0.5 lies halfway between
  // knots 0 and 1, so both values are 0.5; 2.5 lies beyond the last knot and returns 1.
  double t[5] = {0, 0, 1, 2, 2}, B[2], R[1], L[1];
  int32_t i = 0;
  EXPECT_EQ(bspline_basis(0.5, 1, 5, &i, t, B, R, L), 0);
  EXPECT_EQ(B[0], 0.5);
  EXPECT_EQ(B[1], 0.5);
  i = 0;
  EXPECT_EQ(bspline_basis(2.5, 1, 5, &i, t, B, R, L), 1);
  // Cubic on uniform knots: the four values sum to 1 inside the range.
  double u[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, C[4], r3[3], l3[3];
  i = 0;
  EXPECT_EQ(bspline_basis(4.3, 3, 10, &i, u, C, r3, l3), 0);
  EXPECT_NEAR(C[0] + C[1] + C[2] + C[3], 1.0, 1e-15);
  double s = 0.3;  // 4.3 - 4 in the local coordinate: (1-s)^3/6 for the first
  EXPECT_NEAR(C[0], (1 - s) * (1 - s) * (1 - s) / 6, 1e-15);
}

TEST_F(PackedMatrix, VectorKernels) {
  // The square of 1e200 overflows a double, so the norm cannot be a plain root of the sum of
  // squares.
  double v[2] = {3, 4}, z[2] = {0, 0}, big[2] = {1e200, 1e200};
  EXPECT_EQ(vector_norm(2, 1, v), 5);
  EXPECT_EQ(vector_norm(2, 1, z), 0);
  EXPECT_NEAR(vector_norm(2, 1, big) / 1e200, std::sqrt(2.0), 1e-15);
  // Stride 2 reads 3 and -4 and must step over the 99s.
  double strided[4] = {3, 99, -4, 99};
  EXPECT_EQ(vector_norm(2, 2, strided), 5);
  EXPECT_EQ(max_abs_strided(strided, 2, 2), 4);
  EXPECT_EQ(max_abs_value(strided, 4), 99);
  EXPECT_EQ(max_abs_value(strided, 0), 0);
  EXPECT_EQ(vector_sum(strided, 3), 98);
  EXPECT_EQ(vector_sum(strided, -1), 0);
  double x[3] = {1, 2, 3}, y[3] = {1, 1, 1}, o[3];
  EXPECT_EQ(dot_product(x, y, 0), 0);
  EXPECT_EQ(dot_product(x, x, 3), 14);
  EXPECT_EQ(dot_product_avx(x, x, 3), 14);
  scale_vector(o, x, 3, 2);
  EXPECT_EQ(o[2], 6);
  // axpy stores y + a*x: 1 + 2*1 = 3 and 1 + 2*3 = 7.
  axpy(o, y, x, 3, 2);
  EXPECT_EQ(o[0], 3);
  EXPECT_EQ(o[2], 7);
  axpy(y, y, x, 3, 0);
  EXPECT_EQ(y[2], 1);
  axpy(y, y, x, 3, 1);  // through daxpy
  EXPECT_EQ(y[2], 4);
  axpy(y, y, x, 2, 1);
  EXPECT_EQ(y[1], 5);
  // The remainder takes a value in 0..b-1 where the C operator would go negative: -7 % 3 is -1,
  // and the result is 2.
  struct M { int a, b, r; } mods[] = {{-7, 3, 2}, {-6, 3, 0}, {7, 3, 1}, {-3, 2, 1}, {4, 2, 0}};
  for (const M &m : mods) EXPECT_EQ(mod_nonneg(m.a, m.b), m.r) << m.a << " " << m.b;
}

TEST_F(PackedMatrix, AxpyOverflowGoesToThePlatformLayer) {
  double y[4] = {DBL_MAX, 1, 1, 1}, x[4] = {DBL_MAX, 1, 1, 1};
  uint32_t seen = 0;
  // A handler that returns true lets the calculation go on, so the infinity reaches y[0].
  rt().set_exception_handler([&](uint32_t code, uint32_t) {
    seen = code;
    return true;
  });
  axpy(y, y, x, 4, 1.0);
  EXPECT_EQ(seen, EXCEPTION_FLT_OVERFLOW);
  EXPECT_TRUE(std::isinf(y[0]));
  // The handler must go before the second part, which expects the overflow to throw when nobody
  // takes it.
  rt().set_exception_handler(nullptr);
  double y2[3] = {DBL_MAX, 1, 1}, x2[3] = {DBL_MAX, 1, 1};
  EXPECT_THROW(axpy(y2, y2, x2, 3, 1.0), qum::StepAbort);  // the host ends the step
}

}  // namespace
