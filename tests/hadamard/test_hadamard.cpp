// Hadamard matrices: every constructible order gives H H' = n I with the
// normalisation asked; example rows of each construction; classification;
// the request's range checks, cache and allocation failures.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "hadamard/hadamard.h"
#include "hadamard/hadamard_tables.h"
#include "support/test_host.h"

namespace {

using Row = std::vector<int32_t>;

// "+-" text to +1/-1 entries.
Row signs(const std::string &s) {
  Row r;
  for (char c : s)
    if (c == '+' || c == '-') r.push_back(c == '+' ? 1 : -1);
  return r;
}

Row prefix(const int32_t *row, size_t k) { return Row(row, row + k); }

// Orders that no construction reaches, up to the largest stored order.
const std::vector<int32_t> kUnsupported = {
#include "unsupported_orders.inc"
};

bool expected_supported(int32_t n) {
  if (n == 1 || n == 2) return true;
  if (n % 4 != 0) return false;
  for (int32_t u : kUnsupported)
    if (u == n) return false;
  return true;
}

class HadamardTest : public orv_test::HostTest {
 protected:
  HostPool *pool() { return rt().task().pool; }
  HadamardCache fresh_cache() {
    HadamardCache c;
    std::memset(&c, 0, sizeof c);
    return c;
  }
};

// H H' = n I by bit rows: rows i and j are orthogonal exactly when they differ
// in n/2 places.
void expect_hadamard(const int32_t *h, int32_t n, char letter) {
  const int32_t words = (n + 63) / 64;
  std::vector<uint64_t> bits((size_t)n * words, 0);
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < n; ++j) {
      const int32_t v = h[(size_t)i * n + j];
      ASSERT_TRUE(v == 1 || v == -1) << "order " << n;
      if (v < 0) bits[(size_t)i * words + j / 64] |= uint64_t{1} << (j % 64);
    }
  for (int32_t i = 0; i < n; ++i)
    for (int32_t k = i + 1; k < n; ++k) {
      int diff = 0;
      for (int32_t w = 0; w < words; ++w)
        diff += std::popcount(bits[(size_t)i * words + w] ^ bits[(size_t)k * words + w]);
      ASSERT_EQ(2 * diff, n) << "order " << n << " rows " << i << " and " << k;
    }
  if (letter == 'c' || letter == 'b') {
    for (int32_t i = 0; i < n; ++i) ASSERT_EQ(h[(size_t)i * n], 1) << "order " << n << " row " << i;
  }
  if (letter == 'r' || letter == 'b') {
    for (int32_t j = 0; j < n; ++j) ASSERT_EQ(h[j], 1) << "order " << n << " column " << j;
  }
}

// Every order up to the largest stored design that the library builds (and
// only those) gives H H' = n I, normalised: column 0 +1 under 'c', row 0 and
// column 0 under 'b'; its rows asked one at a time through a cache are the
// rows of the matrix; and an order twice one built is built, so that the
// Kronecker doubling reaches 2^k times every order built.
TEST_F(HadamardTest, EveryOrderUpToTheLargestStoredDesignIsHadamard) {
  int supported = 0;
  std::vector<bool> built(1061, false);
  for (int32_t n = 1; n <= 1060; ++n) {
    int32_t *h = get_hadamard(pool(), n, -1, nullptr, 'c');
    ASSERT_EQ(h != nullptr, expected_supported(n)) << "order " << n;
    if (n % 2 == 0 && built[(size_t)n / 2]) ASSERT_NE(h, nullptr) << "order " << n << " is twice one built";
    if (!h) continue;
    built[(size_t)n] = true;
    ++supported;
    expect_hadamard(h, n, 'c');
    // Under 'b' the same matrix with rows and columns negated (so Hadamard as
    // well): b[i][j] c[i][j] = d[i] e[j], and row 0 and column 0 all +1.
    int32_t *both = get_hadamard(pool(), n, -1, nullptr, 'b');
    ASSERT_NE(both, nullptr);
    for (int32_t i = 0; i < n; ++i)
      for (int32_t j = 0; j < n; ++j) {
        const size_t at = (size_t)i * n + j;
        ASSERT_EQ(both[at] * h[at], both[(size_t)i * n] * h[(size_t)i * n] * both[j] * h[j] * both[0] * h[0])
            << "order " << n << " entry " << i << ", " << j;
        if (i == 0 || j == 0) ASSERT_EQ(both[at], 1) << "order " << n << " entry " << i << ", " << j;
      }
    // Single rows through one cache are the rows of the same matrix.
    HadamardCache cache = fresh_cache();
    for (int32_t r = 0; r < n; ++r) {
      const int32_t *row = get_hadamard(pool(), n, r, &cache, 'c');
      ASSERT_NE(row, nullptr);
      ASSERT_EQ(std::memcmp(row, h + (size_t)r * n, (size_t)n * sizeof(int32_t)), 0)
          << "order " << n << " row " << r;
    }
    EXPECT_EQ(cache.status, 0);
    host_pool_free(pool(), h, -1, 4);
    host_pool_free(pool(), both, -1, 4);
  }
  EXPECT_GT(supported, 200);
}

// One order of every construction (and a Kronecker widening), with each letter:
// whole matrices keep their normalisation, and single rows (with and without a
// cache) equal the rows of the whole matrix.
TEST_F(HadamardTest, NormalisationsAgreeBetweenRowsAndMatrices) {
  std::vector<int32_t> orders = {1, 2, 8, 12, 28, 52, 96, 116, 324, 340, 372};
  for (int i = 0; i < HADAMARD_STORED_ORDER_COUNT; ++i) {
    const HadamardKind k = HADAMARD_STORED_ORDERS[i].kind;
    if (k == HADAMARD_KIND_GS7 || k == HADAMARD_KIND_GOETHALS_SEIDEL || k == HADAMARD_KIND_BORDERED)
      orders.push_back(HADAMARD_STORED_ORDERS[i].order);
  }
  // The smallest and the largest whole stored matrix, and one widened.
  orders.push_back(HADAMARD_STORED_MATRICES[0].order);
  orders.push_back(HADAMARD_STORED_MATRICES[HADAMARD_STORED_MATRIX_COUNT - 1].order);
  orders.push_back(2 * HADAMARD_STORED_MATRICES[0].order);
  for (int32_t n : orders)
    for (char letter : {'c', 'r', 'b', 'x'}) {
      int32_t *h = get_hadamard(pool(), n, -1, nullptr, letter);
      ASSERT_NE(h, nullptr) << n;
      expect_hadamard(h, n, letter);
      HadamardCache cache = fresh_cache();
      for (int32_t r = 0; r < n; ++r) {
        const int32_t *cached = get_hadamard(pool(), n, r, &cache, letter);
        ASSERT_NE(cached, nullptr);
        ASSERT_EQ(prefix(cached, n), prefix(h + (size_t)r * n, n)) << n << " " << letter << " row " << r;
        if (r % 37 == 0 || r == n - 1) {
          int32_t *own = get_hadamard(pool(), n, r, nullptr, letter);
          ASSERT_EQ(prefix(own, n), prefix(h + (size_t)r * n, n)) << n << " " << letter << " row " << r;
          host_pool_free(pool(), own, -1, 4);
        }
      }
      host_pool_free(pool(), h, -1, 4);
    }
}

TEST_F(HadamardTest, SylvesterRows) {
  const int32_t *one = get_hadamard(pool(), 1, 0, nullptr, 'c');
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one[0], 1);
  EXPECT_EQ(prefix(get_hadamard(pool(), 2, 0, nullptr, 'c'), 2), signs("++"));
  EXPECT_EQ(prefix(get_hadamard(pool(), 2, 1, nullptr, 'c'), 2), signs("+-"));
  EXPECT_EQ(prefix(get_hadamard(pool(), 8, 5, nullptr, 'c'), 8), signs("+-+--+-+"));
  Row s(16);
  for (int32_t r = 0; r < 16; ++r) {
    fill_sylvester_row(r, 16, s.data());
    for (int32_t j = 0; j < 16; ++j) EXPECT_EQ(s[j], std::popcount((unsigned)(r & j)) % 2 ? -1 : 1);
  }
  // A prefix of any width writes exactly those entries of the row.
  for (int32_t width : {1, 2, 3, 5, 8, 13, 16}) {
    Row p(17, 7);
    fill_sylvester_prefix(11, width, p.data());
    for (int32_t j = 0; j < width; ++j) EXPECT_EQ(p[j], std::popcount(11u & (unsigned)j) % 2 ? -1 : 1) << width;
    EXPECT_EQ(p[width], 7) << width;
  }
}

TEST_F(HadamardTest, PaleyRows) {
  // Paley I of order 12: the squares mod 11 are 1, 3, 4, 5, 9.
  EXPECT_EQ(prefix(get_hadamard(pool(), 12, 0, nullptr, 'c'), 12), signs("+-----------"));
  EXPECT_EQ(prefix(get_hadamard(pool(), 12, 1, nullptr, 'c'), 12), signs("++-+---+++-+"));
  EXPECT_EQ(prefix(get_hadamard(pool(), 12, 5, nullptr, 'c'), 12), signs("+++-++-+---+"));
  EXPECT_EQ(prefix(get_hadamard(pool(), 12, 1, nullptr, 'r'), 12), signs("+-+-+++---+-"));
  EXPECT_EQ(prefix(get_hadamard(pool(), 12, 0, nullptr, 'r'), 12), signs("++++++++++++"));
  EXPECT_EQ(prefix(get_hadamard(pool(), 12, 1, nullptr, 'x'), 12), signs("++-+---+++-+"));
  // Paley II of order 28 (q = 13), the same under every letter.
  for (char letter : {'c', 'r', 'b', 'x'}) {
    EXPECT_EQ(prefix(get_hadamard(pool(), 28, 0, nullptr, letter), 28), Row(28, 1));
    EXPECT_EQ(prefix(get_hadamard(pool(), 28, 1, nullptr, letter), 28), signs("+--+-+-+-+-+-+-+-+-+-+-+-+-+"));
    EXPECT_EQ(prefix(get_hadamard(pool(), 28, 2, nullptr, letter), 28), signs("+-+-++--++++--------++++--++"));
    EXPECT_EQ(prefix(get_hadamard(pool(), 28, 3, nullptr, letter), 28), signs("++--+--++-+--+-+-+-++-+--++-"));
  }
  // Paley II over GF(13^2), order 340.
  EXPECT_EQ(prefix(get_hadamard(pool(), 340, 0, nullptr, 'x'), 340), Row(340, 1));
  EXPECT_EQ(prefix(get_hadamard(pool(), 340, 1, nullptr, 'x'), 6), signs("-++-+-"));
  EXPECT_EQ(prefix(get_hadamard(pool(), 340, 1, nullptr, 'c'), 6), signs("+--+-+"));
  EXPECT_EQ(prefix(get_hadamard(pool(), 340, 2, nullptr, 'c'), 8), signs("+-+-++++"));
  EXPECT_EQ(prefix(get_hadamard(pool(), 340, 3, nullptr, 'c'), 8), signs("++--+-+-"));
}

TEST_F(HadamardTest, KroneckerWidening) {
  // 96 halves to 12 (48 and 24 are passed over): Paley I row 1 eight times,
  // with the signs of Sylvester row 1 of order 8.
  const Row p1 = signs("++-+---+++-+");
  const int32_t *row = get_hadamard(pool(), 96, 13, nullptr, 'c');
  ASSERT_NE(row, nullptr);
  for (int32_t i = 0; i < 8; ++i)
    for (int32_t j = 0; j < 12; ++j) EXPECT_EQ(row[i * 12 + j], (i % 2 ? -1 : 1) * p1[j]) << i << " " << j;
  // 40 is not classified itself and halves to 20 (Paley I).
  const HadamardKind none = HADAMARD_KIND_NONE;
  const int32_t *t;
  EXPECT_EQ(classify_hadamard_order(40, &t), none);
  EXPECT_NE(get_hadamard(pool(), 40, 3, nullptr, 'c'), nullptr);
}

TEST_F(HadamardTest, StoredSequenceRows) {
  // Williamson order 52.
  const int32_t *row0 = get_hadamard(pool(), 52, 0, nullptr, 'x');
  ASSERT_NE(row0, nullptr);
  EXPECT_EQ(prefix(row0, 13), signs("+----+--+----"));
  EXPECT_EQ(prefix(row0, 16), signs("+----+--+----++-"));
  int negatives = 0;
  for (int j = 0; j < 52; ++j) negatives += row0[j] < 0;
  EXPECT_EQ(negatives, 28);
  EXPECT_EQ(prefix(get_hadamard(pool(), 52, 13, nullptr, 'x'), 16), signs("--+-++--++-+-+--"));
  EXPECT_EQ(prefix(get_hadamard(pool(), 52, 13, nullptr, 'c'), 16), signs("++-+--++--+-+-++"));
  EXPECT_EQ(prefix(get_hadamard(pool(), 52, 0, nullptr, 'c'), 16), signs("+----+--+----++-"));
  // Seven-sequence order 188: row 47 is -X1, then X0.
  const int32_t *r47 = get_hadamard(pool(), 188, 47, nullptr, 'x');
  const int32_t *r0 = get_hadamard(pool(), 188, 0, nullptr, 'x');
  ASSERT_NE(r47, nullptr);
  ASSERT_NE(r0, nullptr);
  EXPECT_EQ(prefix(r47, 10), signs("-+++-++---"));
  EXPECT_EQ(Row(r47 + 47, r47 + 57), prefix(r0, 10));
  EXPECT_EQ(prefix(r0, 47), signs("+-+----+--+----++---++++---+-+----++++++--+---+"));
}

TEST_F(HadamardTest, StoredMatrixRows) {
  // Entries of the source matrices (had.236.txt and had.604.txt, normalised
  // as given), under every letter.
  for (char letter : {'c', 'r', 'b', 'x'}) {
    HadamardCache cache = fresh_cache();
    const int32_t *r1 = get_hadamard(pool(), 236, 1, &cache, letter);
    ASSERT_NE(r1, nullptr);
    EXPECT_EQ(cache.kind, HADAMARD_KIND_STORED_MATRIX);
    EXPECT_EQ(prefix(r1, 40), signs("+----++---+++-+-+-+---+++--+++---+++--++"));
    const int32_t *r235 = get_hadamard(pool(), 236, 235, &cache, letter);
    EXPECT_EQ(Row(r235 + 196, r235 + 236), signs("--+++++---+-++-+-++-++++-++++-++-+-++---"));
    const int32_t *r399 = get_hadamard(pool(), 604, 399, nullptr, letter);
    ASSERT_NE(r399, nullptr);
    EXPECT_EQ(prefix(r399, 40), signs("+---+--++-++++-+++-++-----++++-++-+-+--+"));
    const int32_t *r603 = get_hadamard(pool(), 604, 603, nullptr, letter);
    EXPECT_EQ(Row(r603 + 564, r603 + 604), signs("++++-+---+-++----------+++--++--+----+--"));
  }
  // 472 halves to 236: row 236 + 1 is row 1 and then row 1 negated.
  const Row r1 = prefix(get_hadamard(pool(), 236, 1, nullptr, 'c'), 236);
  const int32_t *w = get_hadamard(pool(), 472, 237, nullptr, 'c');
  ASSERT_NE(w, nullptr);
  for (int32_t j = 0; j < 236; ++j) {
    ASSERT_EQ(w[j], r1[(size_t)j]);
    ASSERT_EQ(w[236 + j], -r1[(size_t)j]);
  }
}

// The first entries of a row, asked through a cache, are those of the whole
// row: for the constructions that build only what is asked (Sylvester, Paley I
// and II, stored matrices), the others, and widenings of each, with widths
// inside the base order, at its end and past it.
TEST_F(HadamardTest, RowPrefixesAreTheFirstEntriesOfTheRows) {
  const int32_t orders[] = {2, 8, 1024, 12, 28, 52, 236, 340, 96, 112, 416, 472, 944, 1440};
  for (int32_t n : orders)
    for (char letter : {'c', 'r'}) {
      HadamardCache cache = fresh_cache();
      const int32_t step = n > 64 ? n / 29 : 1;
      for (int32_t r = 0; r < n; r += step)
        for (int32_t width : {1, 2, 3, 11, 12, 13, 52, 236, 237, 300, 1440}) {
          if (width > n) continue;
          const int32_t *full = get_hadamard(pool(), n, r, nullptr, letter);
          ASSERT_NE(full, nullptr) << n;
          const Row expect = prefix(full, (size_t)width);
          const int32_t *p = get_hadamard_row_prefix(pool(), n, r, &cache, letter, width);
          ASSERT_NE(p, nullptr) << n;
          ASSERT_EQ(prefix(p, (size_t)width), expect) << n << " " << letter << " row " << r << " width " << width;
        }
      EXPECT_EQ(cache.status, 0);
    }
  // A Sylvester row of order 2^20: entry j is -1 to the bits of r AND j.
  HadamardCache cache = fresh_cache();
  const int32_t *p = get_hadamard_row_prefix(pool(), 1 << 20, 0xB5A3, &cache, 'c', 300);
  ASSERT_NE(p, nullptr);
  for (int32_t j = 0; j < 300; ++j) ASSERT_EQ(p[j], std::popcount(0xB5A3u & (unsigned)j) % 2 ? -1 : 1) << j;
}

TEST_F(HadamardTest, BlockConstructionRows) {
  // Order 372.
  const int32_t *r0 = get_hadamard(pool(), 372, 0, nullptr, 'x');
  ASSERT_NE(r0, nullptr);
  EXPECT_EQ(prefix(r0, 8), signs("++++++--"));
  int negatives = 0;
  for (int j = 0; j < 372; ++j) negatives += r0[j] < 0;
  EXPECT_EQ(negatives, 173);
  EXPECT_EQ(prefix(get_hadamard(pool(), 372, 1, nullptr, 'x'), 8), signs("+++++++-"));
  Row column0;
  for (int r = 0; r < 8; ++r) column0.push_back(get_hadamard(pool(), 372, r, nullptr, 'x')[0]);
  EXPECT_EQ(column0, signs("++++++--"));
  // Order 324.
  const int32_t *r1 = get_hadamard(pool(), 324, 1, nullptr, 'x');
  EXPECT_EQ(prefix(r1, 18), Row(18, 1));
  EXPECT_EQ(Row(r1 + 18, r1 + 20), signs("--"));
  const int32_t *r18 = get_hadamard(pool(), 324, 18, nullptr, 'x');
  EXPECT_EQ(prefix(r18, 18), signs("+-+++-+--++----+-+"));
  EXPECT_EQ(Row(r18 + 18, r18 + 35), Row(17, 1));
  const int32_t *r323 = get_hadamard(pool(), 324, 323, nullptr, 'x');
  EXPECT_EQ(r323[0], 1);
  for (int u = 0; u < 18; ++u)
    for (int j = 0; j < 17; ++j) {
      const int expect = j == 16 ? -1 : ((u % 2 == 0) == (j % 2 == 1) ? 1 : -1);
      EXPECT_EQ(r323[1 + 17 * u + j], expect) << u << " " << j;
    }
  EXPECT_EQ(Row(r323 + 1 + 17 * 18, r323 + 324), Row(17, 1));
}

// The Goethals-Seidel step on a small quadruple of length 7 (autocorrelations
// summing to zero), order 28: the array is Hadamard under every letter, its row
// 0 reads X0 then X1, X2, X3 backwards, and single rows equal matrix rows.
TEST_F(HadamardTest, GoethalsSeidelArrayOnASmallQuadruple) {
  const Row x = signs("--++-+- ---+-++ ++-+--- +++++-+");
  const int32_t n = 28, m = 7;
  for (char letter : {'c', 'r', 'b', 'x'}) {
    const int fr = letter == 'r' || letter == 'b', fc = letter == 'c' || letter == 'b';
    Row whole((size_t)n * n);
    int32_t status = 0;
    HadamardBuild b = {pool(), whole.data(), n, -1, x.data(), nullptr, 0, fr, fc, &status};
    build_hadamard_goethals_seidel(&b);
    EXPECT_EQ(status, 0);
    expect_hadamard(whole.data(), n, letter);
    if (letter == 'x') {
      Row row0;
      for (int j = 0; j < m; ++j) row0.push_back(x[j]);
      for (int u = 1; u < 4; ++u)
        for (int j = 0; j < m; ++j) row0.push_back(x[u * m + m - 1 - j]);
      EXPECT_EQ(prefix(whole.data(), n), row0);
      // row 7 (block row 1, s = 0) opens with -R X1 and repeats X0 in block 1
      for (int j = 0; j < m; ++j) {
        EXPECT_EQ(whole[7 * n + j], -x[m + m - 1 - j]);
        EXPECT_EQ(whole[7 * n + m + j], x[j]);
      }
    }
    for (int32_t r = 0; r < n; ++r) {
      Row one(n);
      HadamardBuild s = {pool(), one.data(), n, r, x.data(), nullptr, 0, fr, fc, &status};
      build_hadamard_goethals_seidel(&s);
      ASSERT_EQ(one, prefix(whole.data() + (size_t)r * n, n)) << letter << " row " << r;
    }
  }
}

// The seven-sequence row filler against the entry-wise definition of its
// blocks (circulant X0 on the diagonal, signed back-circulants elsewhere), on
// arbitrary sequences, plain (order 188) and bordered (order 356).
TEST_F(HadamardTest, SevenSequenceRowsFollowTheBlockDefinitions) {
  for (int32_t n : {188, 356}) {
    const bool bordered = n >= HADAMARD_GS7_BORDER_ORDER;
    const int32_t m = bordered ? (n - 4) / 4 : n / 4, off = bordered ? 4 : 0;
    std::vector<Row> x(7, Row(m));
    uint32_t state = 12345;
    for (auto &seq : x)
      for (auto &v : seq) {
        state = state * 1103515245u + 12345u;
        v = (state >> 16) & 1 ? 1 : -1;
      }
    Row out(n);
    for (int32_t r = 0; r < n; ++r) {
      fill_hadamard_row_gs7(out.data(), x[0].data(), x[1].data(), x[2].data(), x[3].data(), x[4].data(),
                            x[5].data(), x[6].data(), HADAMARD_GS7_ARRAY, HADAMARD_GS7_BORDER_PREFIX,
                            HADAMARD_GS7_BORDER_VALUES, HADAMARD_GS7_ROW_PREFIX, n, r);
      if (bordered && r < 4) {
        for (int32_t t = 0; t < 4; ++t) ASSERT_EQ(out[t], HADAMARD_GS7_BORDER_PREFIX[r * 4 + t]);
        for (int32_t j = 4; j < n; ++j) ASSERT_EQ(out[j], HADAMARD_GS7_BORDER_VALUES[r * 4 + (j - 4) / m]);
        continue;
      }
      const int32_t row = r - off, br = row / m, s = row % m;
      for (int32_t t = 0; t < off; ++t) ASSERT_EQ(out[t], HADAMARD_GS7_ROW_PREFIX[br * 4 + t]);
      for (int32_t u = 0; u < 4; ++u)
        for (int32_t j = 0; j < m; ++j) {
          const int32_t v = HADAMARD_GS7_ARRAY[br * 4 + u];
          const int32_t expect = v == 0 ? x[0][((j - s) % m + m) % m]
                                        : (v < 0 ? -1 : 1) * x[v < 0 ? -v : v][(j + s) % m];
          ASSERT_EQ(out[off + u * m + j], expect) << n << " row " << r << " block " << u << " col " << j;
        }
    }
  }
}

TEST_F(HadamardTest, BorderedRowsFromTheirTables) {
  // The bordered fillers on a small hand-made A, B and triangle: border rows
  // come from the fixed tables and the block rows follow the selector.
  const int32_t n = 12, m = 2;
  const int32_t a[4] = {1, -1, -1, 1}, b[4] = {1, 1, 1, -1}, w[1] = {-1};
  Row out(n);
  fill_hadamard_row_bordered(out.data(), a, b, w, HADAMARD_BORDERED_BORDER_VALUES, HADAMARD_BORDERED_ROW_PREFIX,
                             HADAMARD_BORDERED_ARRAY, n, 0);
  EXPECT_EQ(out, signs("+---++------"));
  fill_hadamard_row_bordered(out.data(), a, b, w, HADAMARD_BORDERED_BORDER_VALUES, HADAMARD_BORDERED_ROW_PREFIX,
                             HADAMARD_BORDERED_ARRAY, n, 3);
  EXPECT_EQ(out, signs("---+++++--++"));
  // row 5: block row 0, s = 1: prefix ++++, A[1], B[1], D[1], D[1]; D = [[1, T], [T, 1]], T = -1
  fill_hadamard_row_bordered(out.data(), a, b, w, HADAMARD_BORDERED_BORDER_VALUES, HADAMARD_BORDERED_ROW_PREFIX,
                             HADAMARD_BORDERED_ARRAY, n, 5);
  EXPECT_EQ(out, signs("++++-++--+-+"));
  (void)m;

  // The blocks from the opening runs of order 412 (U: 0 2 1 2 1 1 ...; W: 1 1 1
  // 2 1 2 4 ...), cut to m = 12: A[1] and the first rows of D.
  {
    const int32_t u_runs[] = {0, 2, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1};
    const int32_t v_runs[] = {1, 1, 1, 2, 1, 1, 2, 1, 1, 1, 1, 1};
    const int32_t w_runs[] = {1, 1, 1, 2, 1, 2, 4, 2, 4, 2, 4, 1};
    const int32_t m3 = 12, n3 = 52;
    Row u3(m3), v3(m3), w3(21), a3(m3 * m3), b3(m3 * m3);
    EXPECT_EQ(decode_sign_runs(u_runs, 12, u3.data(), m3), m3);
    EXPECT_EQ(decode_sign_runs(v_runs, 12, v3.data(), m3), m3);
    EXPECT_EQ(decode_sign_runs(w_runs, 12, w3.data(), 21), 21);
    EXPECT_EQ(prefix(u3.data(), 6), signs("++-++-"));
    hadamard_bordered_blocks(u3.data(), v3.data(), m3, a3.data(), b3.data());
    EXPECT_EQ(prefix(a3.data() + m3, 6), signs("+++--+"));
    EXPECT_EQ(prefix(a3.data(), m3), u3);
    EXPECT_EQ(prefix(b3.data(), m3), v3);
    EXPECT_EQ(b3[m3 + 1], -v3[1]);
    for (int i = 0; i < m3; ++i)
      for (int j = 0; j < m3; ++j) {
        ASSERT_EQ(a3[i * m3 + j], a3[j * m3 + i]);
        ASSERT_EQ(b3[i * m3 + j], b3[j * m3 + i]);
      }
    Row r4(n3), r5(n3);
    fill_hadamard_row_bordered(r4.data(), a3.data(), b3.data(), w3.data(), HADAMARD_BORDERED_BORDER_VALUES,
                               HADAMARD_BORDERED_ROW_PREFIX, HADAMARD_BORDERED_ARRAY, n3, 4);
    fill_hadamard_row_bordered(r5.data(), a3.data(), b3.data(), w3.data(), HADAMARD_BORDERED_BORDER_VALUES,
                               HADAMARD_BORDERED_ROW_PREFIX, HADAMARD_BORDERED_ARRAY, n3, 5);
    EXPECT_EQ(prefix(r4.data(), 12), signs("++++++-++-+-"));
    EXPECT_EQ(Row(r4.begin() + 4 + 2 * m3, r4.begin() + 4 + 2 * m3 + 6), signs("+-----"));  // D[0]
    EXPECT_EQ(Row(r5.begin() + 4 + 2 * m3, r5.begin() + 4 + 2 * m3 + 6), signs("-+----"));  // D[1]
  }

  // Block rows on arbitrary A, B and triangle (m = 10): D from the triangle,
  // its transpose taken entry by entry, signs and blocks from the selector.
  {
    const int32_t n2 = 44, m2 = 10, h2 = 5;
    Row a2(m2 * m2), b2(m2 * m2), w2(h2 * (h2 + 1) / 2);
    uint32_t state = 777;
    auto next = [&] {
      state = state * 1103515245u + 12345u;
      return (state >> 16) & 1 ? 1 : -1;
    };
    for (auto &v : a2) v = next();
    for (auto &v : b2) v = next();
    for (auto &v : w2) v = next();
    auto tri = [&](int i, int k) { return w2[i * (i + 1) / 2 + k]; };
    auto dref = [&](int s, int j) {
      if (s == j) return 1;
      const int hs = s / 2, hj = j / 2;
      return hj <= hs ? tri(hs, hj) : -tri(hj, hs);
    };
    Row row(n2);
    for (int32_t r = 4; r < n2; ++r) {
      fill_hadamard_row_bordered(row.data(), a2.data(), b2.data(), w2.data(), HADAMARD_BORDERED_BORDER_VALUES,
                                 HADAMARD_BORDERED_ROW_PREFIX, HADAMARD_BORDERED_ARRAY, n2, r);
      const int32_t br = (r - 4) / m2, s = (r - 4) % m2;
      for (int32_t t = 0; t < 4; ++t) ASSERT_EQ(row[t], HADAMARD_BORDERED_ROW_PREFIX[br * 4 + t]);
      for (int32_t u = 0; u < 4; ++u) {
        const int32_t v = HADAMARD_BORDERED_ARRAY[br * 4 + u], mag = v < 0 ? -v : v, sign = v > 0 ? 1 : -1;
        for (int32_t j = 0; j < m2; ++j) {
          int32_t expect;
          if (v == 0) expect = a2[s * m2 + j];
          else if (mag == 1) expect = sign * b2[s * m2 + j];
          else if (mag == 2) expect = sign * dref(s, j);
          else expect = sign * dref(j, s);
          ASSERT_EQ(row[4 + u * m2 + j], expect) << "row " << r << " block " << u << " col " << j;
        }
      }
    }
  }
  // Seven-sequence border rows (order 356 layout).
  Row x(88, 1), big(356);
  const int32_t *p = x.data();
  fill_hadamard_row_gs7(big.data(), p, p, p, p, p, p, p, HADAMARD_GS7_ARRAY, HADAMARD_GS7_BORDER_PREFIX,
                        HADAMARD_GS7_BORDER_VALUES, HADAMARD_GS7_ROW_PREFIX, 356, 1);
  EXPECT_EQ(prefix(big.data(), 4), signs("+--+"));
  for (int u = 0; u < 4; ++u)
    for (int j = 0; j < 88; ++j) ASSERT_EQ(big[4 + 88 * u + j], u % 2 ? 1 : -1);
  fill_hadamard_row_gs7(big.data(), p, p, p, p, p, p, p, HADAMARD_GS7_ARRAY, HADAMARD_GS7_BORDER_PREFIX,
                        HADAMARD_GS7_BORDER_VALUES, HADAMARD_GS7_ROW_PREFIX, 356, 4);
  EXPECT_EQ(prefix(big.data(), 4), signs("--+-"));
}

TEST_F(HadamardTest, Classification) {
  const int32_t *t = reinterpret_cast<const int32_t *>(&t);
  struct Case {
    int32_t n;
    HadamardKind kind;
  };
  const Case cases[] = {
      {1, HADAMARD_KIND_SYLVESTER},    {2, HADAMARD_KIND_SYLVESTER},    {4, HADAMARD_KIND_SYLVESTER},
      {8, HADAMARD_KIND_SYLVESTER},    {32, HADAMARD_KIND_SYLVESTER},   {1024, HADAMARD_KIND_SYLVESTER},
      {0, HADAMARD_KIND_NONE},         {-4, HADAMARD_KIND_NONE},        {6, HADAMARD_KIND_NONE},
      {10, HADAMARD_KIND_NONE},        {12, HADAMARD_KIND_PALEY_I},     {20, HADAMARD_KIND_PALEY_I},
      {28, HADAMARD_KIND_PALEY_II},    {36, HADAMARD_KIND_PALEY_II},    {108, HADAMARD_KIND_PALEY_I},
      {132, HADAMARD_KIND_PALEY_I},    {164, HADAMARD_KIND_PALEY_I},    {180, HADAMARD_KIND_PALEY_I},
      {228, HADAMARD_KIND_PALEY_I},    {252, HADAMARD_KIND_PALEY_I},    {124, HADAMARD_KIND_PALEY_II},
      {148, HADAMARD_KIND_PALEY_II},   {204, HADAMARD_KIND_PALEY_II},   {220, HADAMARD_KIND_PALEY_II},
      {40, HADAMARD_KIND_NONE},        {52, HADAMARD_KIND_WILLIAMSON},  {324, HADAMARD_KIND_TWIN_PRIME},
      {340, HADAMARD_KIND_PALEY_II_SQUARE}, {372, HADAMARD_KIND_BLOCK12}, {612, HADAMARD_KIND_BLOCK12},
      {2 * (101 * 101 + 1), HADAMARD_KIND_NONE}, {452, HADAMARD_KIND_NONE},
      {236, HADAMARD_KIND_STORED_MATRIX}, {604, HADAMARD_KIND_STORED_MATRIX}, {472, HADAMARD_KIND_NONE},
      {668, HADAMARD_KIND_NONE}, {476, HADAMARD_KIND_NONE}, {508, HADAMARD_KIND_NONE}, {532, HADAMARD_KIND_NONE},
      {652, HADAMARD_KIND_NONE}, {764, HADAMARD_KIND_NONE}, {904, HADAMARD_KIND_NONE},
  };
  for (const Case &c : cases) {
    t = reinterpret_cast<const int32_t *>(&t);
    EXPECT_EQ(classify_hadamard_order(c.n, &t), c.kind) << c.n;
    if (c.kind != HADAMARD_KIND_WILLIAMSON && c.kind != HADAMARD_KIND_BLOCK12 &&
        c.kind != HADAMARD_KIND_PALEY_II_SQUARE && c.kind != HADAMARD_KIND_STORED_MATRIX) {
      EXPECT_EQ(t, nullptr) << c.n;
    }
  }
  const int32_t *t52, *t372, *t612;
  classify_hadamard_order(52, &t52);
  ASSERT_NE(t52, nullptr);
  EXPECT_EQ(Row(t52, t52 + 24), Row({0, 0, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 1, 0, 0, 1, 1}));
  classify_hadamard_order(372, &t372);
  classify_hadamard_order(612, &t612);
  EXPECT_EQ(t372, t612);
  EXPECT_EQ(t372, HADAMARD_BLOCK12_ARRAY_A);
  // The stored orders are the 28 of the list, and no order outside it is
  // answered from stored data.
  const std::vector<int32_t> stored = {52,  92,  100, 116, 156, 172, 188, 236, 244, 260, 268, 292, 324, 340,
                                       356, 372, 404, 412, 428, 436, 580, 596, 604, 612, 724, 732, 756, 1060};
  std::vector<int32_t> answered;
  for (int32_t n = 1; n <= 4096; ++n) {
    const int32_t *table = nullptr;
    const HadamardKind k = classify_hadamard_order(n, &table);
    if (k != HADAMARD_KIND_NONE && k != HADAMARD_KIND_SYLVESTER && k != HADAMARD_KIND_PALEY_I &&
        k != HADAMARD_KIND_PALEY_II)
      answered.push_back(n);
  }
  EXPECT_EQ(answered, stored);
  // Trial division past the small primes: 101^2 passes all of them.
  EXPECT_FALSE(is_prime_by_trial(101 * 101));
  EXPECT_TRUE(is_prime_by_trial(10007));
  EXPECT_TRUE(is_prime_by_trial(2));
  EXPECT_FALSE(is_prime_by_trial(169));
}

TEST_F(HadamardTest, OutOfRangeRequestsLeaveTheCacheAlone) {
  HadamardCache cache = fresh_cache();
  EXPECT_EQ(get_hadamard(pool(), 6, 0, &cache, 'c'), nullptr);
  EXPECT_EQ(get_hadamard(pool(), 0, 0, &cache, 'c'), nullptr);
  EXPECT_EQ(get_hadamard(pool(), 12, 12, &cache, 'c'), nullptr);
  EXPECT_EQ(get_hadamard(pool(), 46341 * 4, -1, &cache, 'c'), nullptr);
  EXPECT_EQ(get_hadamard(pool(), 46341, -1, &cache, 'c'), nullptr);
  EXPECT_EQ(get_hadamard(pool(), 46340, -1, &cache, 'c'), nullptr);  // in range, but no construction
  EXPECT_EQ(get_hadamard(pool(), 668, 1, &cache, 'c'), nullptr);
  EXPECT_EQ(get_hadamard_row_prefix(pool(), 12, 1, &cache, 'c', 0), nullptr);
  EXPECT_EQ(get_hadamard_row_prefix(pool(), 12, 1, &cache, 'c', 13), nullptr);
  EXPECT_EQ(get_hadamard_row_prefix(pool(), 12, -1, &cache, 'c', 12), nullptr);
  EXPECT_EQ(cache.order, 0);
  EXPECT_EQ(cache.status, 0);
  // The largest whole matrix allowed is attempted: here the pool refuses it.
  rt().fail_allocations_after(0);
  EXPECT_EQ(get_hadamard(pool(), 46336, -1, &cache, 'c'), nullptr);  // 46336 = 2^8 * 181: halves to 724
  rt().fail_allocations_after(-1);
  EXPECT_EQ(cache.status, HADAMARD_STATUS_NO_MEMORY);
}

TEST_F(HadamardTest, CacheKeepsTheTablesOfOneOrder) {
  HadamardCache cache = fresh_cache();
  const int32_t *a = get_hadamard(pool(), 12, 3, &cache, 'c');
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(cache.order, 12);
  EXPECT_EQ(cache.kind, HADAMARD_KIND_PALEY_I);
  int32_t *residues = cache.work_a;
  ASSERT_NE(residues, nullptr);
  const int32_t *b = get_hadamard(pool(), 12, 7, &cache, 'c');
  EXPECT_EQ(b, a);  // the cache's base buffer, rebuilt for the new row
  EXPECT_EQ(cache.work_a, residues);
  EXPECT_EQ(prefix(b, 12), prefix(get_hadamard(pool(), 12, 7, nullptr, 'c'), 12));
  get_hadamard(pool(), 20, 1, &cache, 'c');
  EXPECT_EQ(cache.order, 20);
  EXPECT_NE(cache.work_a, residues);
  // Decoded sequences replace the stored table once, and are then reused.
  get_hadamard(pool(), 52, 0, &cache, 'c');
  const int32_t *decoded = cache.design_table;
  const int32_t *stored;
  classify_hadamard_order(52, &stored);
  EXPECT_NE(decoded, stored);
  EXPECT_EQ(decoded[0], 1);
  get_hadamard(pool(), 52, 30, &cache, 'c');
  EXPECT_EQ(cache.design_table, decoded);
  // A Kronecker order keeps its result row in the cache.
  const int32_t *k1 = get_hadamard(pool(), 96, 13, &cache, 'c');
  EXPECT_EQ(k1, cache.result);
  EXPECT_EQ(cache.base_order, 12);
  const int32_t *k2 = get_hadamard(pool(), 96, 50, &cache, 'c');
  EXPECT_EQ(k2, k1);
  EXPECT_EQ(prefix(k2, 96), prefix(get_hadamard(pool(), 96, 50, nullptr, 'c'), 96));
  // A whole matrix asked on a cache set up for single rows is built afresh.
  int32_t *whole = get_hadamard(pool(), 96, -1, &cache, 'c');
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(prefix(whole + 50 * 96, 96), prefix(get_hadamard(pool(), 96, 50, nullptr, 'c'), 96));
}

TEST_F(HadamardTest, FirstRowBlockIsKeptOnlyWhenAsked) {
  HadamardCache c1 = fresh_cache();
  ASSERT_NE(get_hadamard(pool(), 372, 5, &c1, 'c'), nullptr);
  EXPECT_EQ(c1.first_row, nullptr);
  HadamardCache c2 = fresh_cache();
  ASSERT_NE(get_hadamard(pool(), 372, 5, &c2, 'r'), nullptr);
  ASSERT_NE(c2.first_row, nullptr);
  EXPECT_EQ(prefix(c2.first_row, 8), signs("++++++--"));
  // A cache set up under 'c' builds row 0 when 'r' is asked later.
  const int32_t *r = get_hadamard(pool(), 372, 5, &c1, 'r');
  ASSERT_NE(r, nullptr);
  EXPECT_NE(c1.first_row, nullptr);
  EXPECT_EQ(prefix(r, 372), prefix(get_hadamard(pool(), 372, 5, nullptr, 'r'), 372));
}

TEST_F(HadamardTest, AllocationFailureRaisesTheCacheStatus) {
  // Every allocation point of a construction: the request fails with 116, and
  // the cache refuses further requests until it is zeroed.
  for (int32_t n : {12, 28, 52, 96, 188, 340, 372, 324, 236, 944}) {
    for (int64_t budget = 0;; ++budget) {
      HadamardCache cache = fresh_cache();
      rt().fail_allocations_after(budget);
      const int32_t *row = get_hadamard(pool(), n, 1, &cache, 'r');
      rt().fail_allocations_after(-1);
      if (row) break;
      EXPECT_EQ(cache.status, HADAMARD_STATUS_NO_MEMORY) << n << " " << budget;
      EXPECT_EQ(get_hadamard(pool(), n, 1, &cache, 'r'), nullptr);
      ASSERT_LT(budget, 10);
    }
    rt().fail_allocations_after(0);
    EXPECT_EQ(get_hadamard(pool(), n, 1, nullptr, 'c'), nullptr) << n;
    rt().fail_allocations_after(-1);
  }
}

}  // namespace
