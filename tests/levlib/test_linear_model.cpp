// The linear-model methods: weighted crossproducts, the sweep against a
// direct inverse, the factor, the matrix cache and contrast results.
#include "levlib_test.h"

namespace levlib_test {
namespace {

// Rows of the regression data: x1, x2, y1, y2, y3, w.
const double kRows[][6] = {{1, 2, 3, 1, 0, 1},   {2, 1, 5, 2, 1, 2}, {3, 4, 4, 0, 2, 1},   {4, 3, 8, 3, 3, 1.5},
                           {5, 6, 7, 1, 2, 1},   {6, 5, 11, 5, 1, 0.5}, {2, 5, 4, 2, 2, 1}};
// Has to change together with kRows: the loops take their bounds from the array itself, and only
// the rows_used check reads this constant.
constexpr int kRowCount = 7;

// Holds the regression data, the levelized design over it, and reference normal equations
// accumulated straight from the same rows. The tests compare the library's packed matrices with
// values worked out from that reference, so the column order here and in normal_equations must
// stay the same.
class LinearModel : public LevTest {
 protected:
  // Besides the two free predictors the file carries x3, the sum of x1 and x2, and x4, which is 0
  // in every row. Both are linearly dependent by construction and enter a design only when a test
  // lists them.
  void write_regression(const std::string &extra_column = "") {
    std::string text = "x1,x2,x3,x4,y1,y2,y3,w\n";
    for (const auto &r : kRows) {
      char line[200];
      std::snprintf(line, sizeof line, "%g,%g,%g,0,%g,%g,%g,%g\n", r[0], r[1], r[0] + r[1], r[2], r[3], r[4], r[5]);
      text += line;
    }
    write("reg.csv", text);
    (void)extra_column;
  }
  // Intercept, x1, x2 (and the listed further continuous variables); y1..y3; w.
  Levelizer *regression(uint8_t flags, std::vector<std::string> more = {}) {
    // Needs reg.csv on disk, so write_regression must have run first. Standardizing is switched
    // off because the reference uses the raw x values; centred or scaled columns would give other
    // crossproducts.
    HostDataSet *ds = open("reg");
    Request req(ds);
    req.flags = DESIGN_NO_NAMES | DESIGN_NO_STANDARDIZE | flags;
    req.add_continuous("x1");
    req.add_continuous("x2");
    for (auto &m : more) req.add_continuous(m);
    req.add_effect({});
    // One effect per continuous variable, in the order they were added. Column 0 is the intercept
    // and variable i lands in column i + 1, so with x3 and x4 listed their columns are 3 and 4.
    for (int32_t i = 0; i < 2 + (int32_t)more.size(); ++i) req.add_effect({}, {}, {i});
    req.responses = {var(ds, "y1"), var(ds, "y2"), var(ds, "y3")};
    req.weights = {var(ds, "w")};
    Levelizer *lev = req.build();
    // An EXPECT rather than an ASSERT, because a fatal assertion can be used only in a function
    // returning void.
    EXPECT_EQ(levelize_design(lev), LEVELIZE_OK);
    return lev;
  }
  // X'WX and X'WY, Y'WY from the rows, X = (1, x1, x2).
  struct Normal {
    Dense xx{3};
    // Indexed by design column first and response second. The packed library matrix holds the same
    // number at row 3 + response, so comparisons swap the two indices.
    double xy[3][3] = {};
    double yy[3][3] = {};
  };
  static Normal normal_equations() {
    Normal n;
    for (const auto &r : kRows) {
      double x[3] = {1, r[0], r[1]}, y[3] = {r[2], r[3], r[4]}, w = r[5];
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
          n.xx(i, j) += w * x[i] * x[j];
          n.xy[i][j] += w * x[i] * y[j];
          n.yy[i][j] += w * y[i] * y[j];
        }
    }
    return n;
  }
  // The tolerance is relative for expected values above 1 in magnitude and absolute below, so that
  // an expected 0 can still be met with rounding error.
  static void expect_near(double got, double expected, const std::string &what) {
    EXPECT_NEAR(got, expected, 1e-11 * std::max(1.0, std::fabs(expected))) << what;
  }
};

// Order 4: three level columns and then the response row, stored as a packed lower triangle of 10
// numbers. The effect has no intercept beside it, so the design block is diagonal and each
// expected value can be summed by hand.
TEST_F(LinearModel, CrossproductsOfOneClassEffect) {
  write("one.csv", "g,y,w\na,1,2\na,3,1\nb,2,1\nc,5,3\nc,7,1\nb,.,1\n");
  HostDataSet *ds = open("one");
  Request req(ds);
  req.flags = DESIGN_NO_NAMES | DESIGN_NO_INTERCEPT;
  req.add_class("g");
  req.add_effect({0});
  req.responses = {var(ds, "y")};
  req.weights = {var(ds, "w")};
  Levelizer *lev = req.build();
  ASSERT_EQ(levelize_design(lev), LEVELIZE_OK);
  auto *X = static_cast<double *>(get_cached_matrix(lev, CACHE_CROSSPRODUCTS));
  ASSERT_NE(X, nullptr);
  EXPECT_EQ(lev->methods.design_width, 3);
  // Per level the weight totals; the response row the weighted totals per
  // level and the weighted sum of squares.  The row without a response is left out.
  std::vector<double> expected = {3, 0, 1, 0, 0, 4, 2 * 1 + 3, 2, 3 * 5 + 7, 2 * 1 + 9 + 4 + 75 + 49};
  EXPECT_EQ(span(X, 10), expected);
  // Six rows were written; the row of b with a missing y is not counted, which also keeps the
  // weight total of b at 1 instead of 2.
  EXPECT_EQ(lev->rows_used, 5);
  // The swept matrix: minus the inverse weights, the level means, the residual SS.
  auto *S = static_cast<double *>(get_cached_matrix(lev, CACHE_SWEPT));
  ASSERT_NE(S, nullptr);
  EXPECT_DOUBLE_EQ(packed(S, 0, 0), -1.0 / 3);
  EXPECT_DOUBLE_EQ(packed(S, 3, 0), 5.0 / 3);
  EXPECT_DOUBLE_EQ(packed(S, 3, 1), 2.0);
  EXPECT_DOUBLE_EQ(packed(S, 3, 2), 22.0 / 4);
  // Weighted squares around the level means 5/3, 2 and 5.5. Level b has a single used row and
  // contributes 0. The same number follows from the crossproducts: 139 - 25/3 - 4 - 121 = 17/3.
  double rss = 2 * std::pow(1 - 5.0 / 3, 2) + std::pow(3 - 5.0 / 3, 2) + 3 * std::pow(5 - 5.5, 2) + std::pow(7 - 5.5, 2);
  EXPECT_NEAR(packed(S, 3, 3), rss, 1e-12);
  // A row of weight 0 (allowed): the one-column handler counts it, the
  // design-row handler does not.
  write("zero.csv", "g,y,w\na,1,2\nb,2,0\n");
  // The flag picks the handler: 0 gives the one-column handler and DESIGN_CODED the design-row
  // handler. Only the count of rows differs between them here, 2 against 1.
  for (uint8_t flags : {(uint8_t)0, (uint8_t)DESIGN_CODED}) {
    Request z(open("zero"));
    z.flags = DESIGN_NO_NAMES | DESIGN_NO_INTERCEPT | flags;
    z.flags5 = DESIGN5_ALLOW_ZERO_WEIGHT;
    z.add_class("g");
    z.add_effect({0});
    z.responses = {var(z.data, "y")};
    z.weights = {var(z.data, "w")};
    Levelizer *zl = z.build();
    ASSERT_EQ(levelize_design(zl), LEVELIZE_OK);
    ASSERT_NE(get_cached_matrix(zl, CACHE_CROSSPRODUCTS), nullptr);
    EXPECT_EQ(zl->rows_used, flags ? 1 : 2);
  }
  // No row with a response: a matrix of zeros.
  write("none.csv", "g,y,w\na,.,2\nb,.,1\n");
  Request n(open("none"));
  n.flags = DESIGN_NO_NAMES | DESIGN_NO_INTERCEPT | DESIGN_NO_RESPONSE_CHECK;
  n.add_class("g");
  n.add_effect({0});
  n.responses = {var(n.data, "y")};
  Levelizer *nl = n.build();
  ASSERT_EQ(levelize_design(nl), LEVELIZE_OK);
  auto *N = static_cast<double *>(get_cached_matrix(nl, CACHE_CROSSPRODUCTS));
  ASSERT_NE(N, nullptr);
  // Two levels and one response make order 3, hence 6 packed elements. The request still succeeds
  // with no usable row, returning a matrix and not null.
  EXPECT_EQ(span(N, 6), std::vector<double>(6, 0.0));
  EXPECT_EQ(nl->rows_used, 0);
}

// Both ways of accumulating rows must lead to the same numbers. The matrix has order 6, with
// design columns at 0 to 2 and responses at 3 to 5, and the expected results come from inverting
// the 3 x 3 design block separately.
TEST_F(LinearModel, SweepAgainstADirectInverse) {
  write_regression();
  Normal ne = normal_equations();
  Dense inv = inverse(ne.xx);
  for (uint8_t flags : {(uint8_t)0, (uint8_t)DESIGN_CODED}) {
    Levelizer *lev = regression(flags);
    std::string how = flags ? "design rows" : "one column per effect";
    auto *X = static_cast<double *>(get_cached_matrix(lev, CACHE_CROSSPRODUCTS));
    ASSERT_NE(X, nullptr);
    EXPECT_EQ(lev->rows_used, kRowCount);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j <= i; ++j) {
        expect_near(packed(X, i, j), ne.xx(i, j), how + " X'X");
        expect_near(packed(X, 3 + i, 3 + j), ne.yy[i][j], how + " Y'Y");
      }
    for (int t = 0; t < 3; ++t)
      for (int j = 0; j < 3; ++j) expect_near(packed(X, 3 + t, j), ne.xy[j][t], how + " X'Y");
    auto *S = static_cast<double *>(get_cached_matrix(lev, CACHE_SWEPT));
    ASSERT_NE(S, nullptr);
    auto *B = static_cast<double *>(get_cached_matrix(lev, CACHE_COEFFICIENTS, 0));
    ASSERT_NE(B, nullptr);
    // The index selects a response inside one shared block of three coefficients each, so response
    // 2 starts 6 doubles after response 0.
    EXPECT_EQ(static_cast<double *>(get_cached_matrix(lev, CACHE_COEFFICIENTS, 2)), B + 2 * 3);
    auto *R = static_cast<double *>(get_cached_matrix(lev, CACHE_RESIDUAL_SSCP, 0));
    auto *T = static_cast<double *>(get_cached_matrix(lev, CACHE_RESPONSE_SSCP, 0));
    auto *M = static_cast<double *>(get_cached_matrix(lev, CACHE_MODEL_SSCP, 0));
    ASSERT_TRUE(R && T && M);
    // The sweep leaves the inverse with its sign reversed in the design block. Code that takes
    // variances from it has to negate it again.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j <= i; ++j) expect_near(packed(S, i, j), -inv(i, j), how + " swept design block");
    for (int t = 0; t < 3; ++t) {
      double b[3] = {0, 0, 0};
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) b[i] += inv(i, j) * ne.xy[j][t];
      for (int i = 0; i < 3; ++i) expect_near(B[t * 3 + i], b[i], how + " coefficient");
      for (int u = 0; u <= t; ++u) {
        // The part of the response crossproduct explained by the model, xy_t' inv xy_u. The
        // residual matrix is the total less this, and the model matrix is this alone.
        double fit = 0;
        for (int i = 0; i < 3; ++i)
          for (int j = 0; j < 3; ++j) fit += ne.xy[i][t] * inv(i, j) * ne.xy[j][u];
        expect_near(packed(R, t, u), ne.yy[t][u] - fit, how + " residual SSCP");
        expect_near(packed(T, t, u), ne.yy[t][u], how + " response SSCP");
        expect_near(packed(M, t, u), fit, how + " model SSCP");
      }
    }
    // Diagonal elements by index, the same address every time.
    EXPECT_EQ(get_cached_matrix(lev, CACHE_RESIDUAL_SSCP, 2), R + 5);
    // In a packed lower triangle the diagonal element i sits at i(i + 1)/2 + i, so index 2 gives 3
    // + 2 = 5. A negative index yields the start of the matrix, as the next check shows.
    EXPECT_EQ(get_cached_matrix(lev, CACHE_RESIDUAL_SSCP, 2), R + 5);
    EXPECT_EQ(get_cached_matrix(lev, CACHE_RESIDUAL_SSCP, -3), R);
  }
}

// The factor covers the whole matrix of order 6, responses included, whereas the inverse replaces
// only the leading 3 x 3 design block.
TEST_F(LinearModel, FactorAndItsInverse) {
  write_regression();
  Levelizer *lev = regression(0);
  auto *X = static_cast<double *>(get_cached_matrix(lev, CACHE_CROSSPRODUCTS));
  auto *F = static_cast<double *>(get_cached_matrix(lev, CACHE_FACTOR));
  ASSERT_TRUE(X && F);
  const int n = 6, p = 3;
  // F F' = X.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = 0;
      // The sum stops at j, the smaller index, because row j of a lower triangular factor is zero
      // beyond its diagonal.
      for (int k = 0; k <= j; ++k) s += packed(F, i, k) * packed(F, j, k);
      expect_near(s, packed(X, i, j), "F F'");
    }
  auto *G = static_cast<double *>(get_cached_matrix(lev, CACHE_FACTOR_INVERSE));
  ASSERT_NE(G, nullptr);
  for (int i = 0; i < p; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = 0;
      // Only k from j to i can contribute: G is zero to the right of column i in row i, and F is
      // zero above row j in column j.
      for (int k = j; k <= i; ++k) s += packed(G, i, k) * packed(F, k, j);
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-12) << i << "," << j;
    }
  for (int i = p; i < n; ++i)
    for (int j = 0; j <= i; ++j) EXPECT_EQ(packed(G, i, j), packed(F, i, j)) << "rows below keep the factor";
}

TEST_F(LinearModel, SingularPivotsAndTheirDependencies) {
  write_regression();
  // x3 = x1 + x2 and x4 = 0.
  Levelizer *lev = regression(0, {"x3", "x4"});
  auto *S = static_cast<double *>(get_cached_matrix(lev, CACHE_SWEPT));
  auto *rec = static_cast<SweepRecord *>(get_cached_matrix(lev, CACHE_SWEEP_RECORD));
  ASSERT_TRUE(S && rec);
  const int p = 5, n = 8;
  // Order 8 is five design columns and three responses. Columns 3 and 4 are skipped as singular,
  // and the last three flags are 0 because response rows are never used as pivots.
  EXPECT_EQ(std::vector<int32_t>(rec->pivot_swept, rec->pivot_swept + n), (std::vector<int32_t>{1, 1, 1, 0, 0, 0, 0, 0}));
  for (int k : {3, 4})
    for (int j = 0; j < n; ++j) EXPECT_EQ(packed(S, k, j), 0.0) << "row and column of a singular pivot";
  // Reads the coefficient of column i in the expression for column k. The stride is the number of
  // design columns, 5, and not the matrix order 8. For x3 = 0 + 1 x1 + 1 x2, the entries (3, 1)
  // and (3, 2) are 1 and (3, 0) stays 0.
  auto dep = [&](int k, int i) { return rec->dependencies[k + (int64_t)i * lev->design->column_count]; };
  EXPECT_NEAR(dep(3, 1), 1.0, 1e-12);
  EXPECT_NEAR(dep(3, 2), 1.0, 1e-12);
  EXPECT_EQ(dep(3, 0), 0.0) << "a coefficient within the tolerance is not recorded";
  for (int k = 0; k < 3; ++k) EXPECT_EQ(dep(k, k), 1.0);
  EXPECT_EQ(dep(4, 4), 0.0);
  EXPECT_EQ(rec->tolerance, 1e-8);
  (void)p;
  // The coefficients of the estimable part are those of the model without x3, x4.
  Normal ne = normal_equations();
  // The full 5 x 5 crossproduct matrix has no inverse, so the reference uses the three independent
  // columns. Skipped columns take no part in the solution, which is why the coefficients of the
  // remaining ones agree.
  Dense inv = inverse(ne.xx);
  auto *B = static_cast<double *>(get_cached_matrix(lev, CACHE_COEFFICIENTS, 1));
  double b1 = 0;
  for (int j = 0; j < 3; ++j) b1 += inv(1, j) * ne.xy[j][1];
  expect_near(B[1], b1, "coefficient of x1 for y2");
}

// The order of the steps matters: each check counts on the entries left by the requests before it,
// up to the clear, after which the in-place option is tried on an empty cache.
TEST_F(LinearModel, MatrixCache) {
  write_regression();
  Levelizer *lev = regression(0);
  auto count = [&]() {
    int c = 0;
    for (MatrixCacheEntry *e = lev->methods.cache; e; e = e->next) ++c;
    return c;
  };
  auto *X = static_cast<double *>(get_cached_matrix(lev, CACHE_CROSSPRODUCTS));
  EXPECT_EQ(get_cached_matrix(lev, CACHE_CROSSPRODUCTS), X) << "computed once";
  EXPECT_EQ(count(), 1);
  // Kinds that yield nothing return null and must not leave an entry behind, which the unchanged
  // count below confirms.
  EXPECT_EQ(get_cached_matrix(lev, 11), nullptr);
  EXPECT_EQ(get_cached_matrix(lev, 13), nullptr);
  EXPECT_EQ(count(), 1);
  // The record after the swept matrix: a sweep of its own on a copy.
  auto *S = static_cast<double *>(get_cached_matrix(lev, CACHE_SWEPT));
  // All 21 packed elements of the order 6 matrix are copied, so that a later sweep working on S
  // itself would show up as a difference.
  std::vector<double> before = span(S, 21);
  auto *rec = static_cast<SweepRecord *>(get_cached_matrix(lev, CACHE_SWEEP_RECORD));
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(span(S, 21), before);
  EXPECT_EQ(span(X, 6), span(static_cast<double *>(get_cached_matrix(lev, CACHE_CROSSPRODUCTS)), 6));
  // Replacing an entry's data.
  auto *mine = static_cast<double *>(host_pool_alloc(lev->head->pool, 8, 0x3006));
  EXPECT_EQ(get_cached_matrix(lev, CACHE_SET, (int32_t)CACHE_SWEPT, (void *)mine), mine);
  // The buffer holds only 8 bytes, far less than a swept matrix, so only its address may be
  // compared. No result derived from the swept matrix may be requested before the cache is
  // cleared.
  EXPECT_EQ(get_cached_matrix(lev, CACHE_SWEPT), mine);
  // Cleared, then swept in place: the crossproducts are computed again on request.
  EXPECT_EQ(get_cached_matrix(lev, CACHE_CLEAR), nullptr);
  EXPECT_EQ(lev->methods.cache, nullptr);
  // Set while the cache is empty, so that the crossproducts and the sweep requested next are both
  // computed under this option.
  lev->methods.options = LMOPT_SWEEP_IN_PLACE;
  auto *X1 = static_cast<double *>(get_cached_matrix(lev, CACHE_CROSSPRODUCTS));
  auto *S1 = static_cast<double *>(get_cached_matrix(lev, CACHE_SWEPT));
  EXPECT_EQ(S1, X1) << "swept in place";
  int entries = count();
  auto *X2 = static_cast<double *>(get_cached_matrix(lev, CACHE_CROSSPRODUCTS));
  // The sweep has overwritten the first buffer, so it can no longer serve as the crossproducts. A
  // new entry is made, and its first element is again the sum of the weights, 8, rather than a
  // swept value.
  EXPECT_NE(X2, X1);
  EXPECT_EQ(count(), entries + 1);
  EXPECT_NEAR(packed(X2, 0, 0), normal_equations().xx(0, 0), 1e-12);
}

// The reference is computed by hand from E = L b and C = L inv L': the hypothesis matrix for
// responses t and u is E_t' C^-1 E_u, with the 2 x 2 inverse written out.
TEST_F(LinearModel, ContrastResults) {
  write_regression();
  Levelizer *lev = regression(0);
  Normal ne = normal_equations();
  Dense inv = inverse(ne.xx);
  double b[3][3];  // response, coefficient
  for (int t = 0; t < 3; ++t)
    for (int i = 0; i < 3; ++i) {
      b[t][i] = 0;
      for (int j = 0; j < 3; ++j) b[t][i] += inv(i, j) * ne.xy[j][t];
    }
  // L: the coefficients of x1 and of x1 - x2.
  double L[6] = {0, 1, 0, 0, 1, -1};
  ContrastSpec spec = zeroed<ContrastSpec>();
  spec.contrast_rows = 2;
  spec.coefficients = L;
  // C = L inv L'.
  double C[2][2];
  for (int a = 0; a < 2; ++a)
    for (int c = 0; c < 2; ++c) {
      C[a][c] = 0;
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) C[a][c] += L[a * 3 + i] * inv(i, j) * L[c * 3 + j];
    }
  double det = C[0][0] * C[1][1] - C[0][1] * C[1][0];
  double Ci[2][2] = {{C[1][1] / det, -C[0][1] / det}, {-C[1][0] / det, C[0][0] / det}};
  // Response -1 asks for all three responses at once, and the letters choose the parts of the
  // result: below, "ds" leaves the estimates null and "v" delivers the covariance.
  auto *res = static_cast<ContrastResult *>(get_cached_matrix(lev, CACHE_CONTRAST, &spec, -1, "esdv"));
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->estimate_count, 2);
  EXPECT_EQ(res->rank, 2);
  double E[3][2];
  for (int t = 0; t < 3; ++t) {
    E[t][0] = b[t][1];
    E[t][1] = b[t][1] - b[t][2];
    // Estimates are stored response by response, two contrasts each, so y3's second contrast is at
    // 2 * 2 + 1 = 5.
    for (int c = 0; c < 2; ++c) expect_near(res->estimates[t * 2 + c], E[t][c], "estimate");
  }
  for (int t = 0; t < 3; ++t)
    for (int u = 0; u <= t; ++u) {
      double h = 0;
      for (int a = 0; a < 2; ++a)
        for (int c = 0; c < 2; ++c) h += E[t][a] * Ci[a][c] * E[u][c];
      expect_near(packed(res->hypothesis_sscp, t, u), h, "hypothesis SSCP");
    }
  // The contrast matrix before its sweep, in the sign of the swept design block.
  for (int a = 0; a < 2; ++a)
    for (int c = 0; c <= a; ++c) expect_near(packed(res->covariance, a, c), -C[a][c], "contrast matrix");
  // One response; a repeated row loses a rank and adds nothing.
  double R[6] = {0, 1, 0, 0, 1, 0};
  spec.coefficients = R;
  res = sweep_results(lev, &spec, 1, "ds");
  EXPECT_EQ(res->rank, 1);
  EXPECT_EQ(res->estimates, nullptr);
  // With two equal rows every element of C is inv(1, 1), so after the first pivot nothing is left
  // for the second. What remains is the one-row statistic b^2 / inv(1, 1). It stands at index 0
  // because only y2 was requested.
  expect_near(res->hypothesis_sscp[0], b[1][1] * b[1][1] / inv(1, 1), "hypothesis SS of a repeated row");
  res = sweep_results(lev, &spec, 1, "v");
  // Counts the rows of the contrast, the dependent one included, so it stays 2 although the rank
  // is 1.
  EXPECT_EQ(res->estimate_count, 2);
  ASSERT_NE(res->covariance, nullptr);
}

// The size is driven up through the column map alone; the data has just two rows. The order
// follows from the highest mapped position, and 4 n (n + 1) is the byte size of a packed triangle
// of 8-byte doubles.
TEST_F(LinearModel, MatrixTooLargeForMemory) {
  write("small.csv", "g,y\na,1\nb,2\n");
  Request req(open("small"));
  req.flags = DESIGN_NO_NAMES | DESIGN_NO_INTERCEPT;
  req.add_class("g");
  req.add_effect({0});
  Levelizer *lev = req.build();
  ASSERT_EQ(levelize_design(lev), LEVELIZE_OK);
  // Positions up to 22937: order 22938, the first with 4 n (n + 1) above 2104533974.06.
  ASSERT_GT(4.0 * 22938 * 22939, 2104533974.06);
  ASSERT_LE(4.0 * 22937 * 22938, 2104533974.06);
  int32_t map[2] = {0, 22937};
  lev->methods.column_map = map;
  EXPECT_EQ(get_cached_matrix(lev, CACHE_CROSSPRODUCTS), nullptr);
  EXPECT_TRUE(has_message(172, 405));
  EXPECT_EQ(host_procedure_end_code(), 1012);
  // Matrices derived from the crossproducts must pass the failure on as null instead of working on
  // a missing matrix.
  EXPECT_EQ(get_cached_matrix(lev, CACHE_SWEPT), nullptr);
  EXPECT_EQ(get_cached_matrix(lev, CACHE_COEFFICIENTS, 0), nullptr);
}

TEST_F(LinearModel, MappedColumns) {
  write("m.csv", "g,y\na,1\nb,2\nb,4\n");
  Request req(open("m"));
  req.flags = DESIGN_NO_NAMES | DESIGN_NO_INTERCEPT;
  req.add_class("g");
  req.add_effect({0});
  req.responses = {var(req.data, "y")};
  Levelizer *lev = req.build();
  ASSERT_EQ(levelize_design(lev), LEVELIZE_OK);
  // Level a left out, level b at position 0.
  int32_t map[2] = {-1, 0};
  lev->methods.column_map = map;
  auto *X = static_cast<double *>(get_cached_matrix(lev, CACHE_CROSSPRODUCTS));
  ASSERT_NE(X, nullptr);
  EXPECT_EQ(lev->methods.design_width, 1);
  // Level b has two rows with y summing to 6. The last element still includes the 1 from the row
  // of level a: a position of -1 drops the column, not the row, from the accumulation.
  EXPECT_EQ(span(X, 3), (std::vector<double>{2, 6, 1 + 4 + 16}));
}

}  // namespace
}  // namespace levlib_test
