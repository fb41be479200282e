// Block constructions from sign-run tables and fixed patterns: the 12 x 12
// block-circulant array (orders 372, 612, 732, 756), the bordered array of two
// symmetric blocks A, B and a block D kept as a sign triangle (orders 412,
// 604), and the order-324 array of 17 x 17 blocks.
#include <string.h>

#include "hadamard/hadamard.h"
#include "hadamard/hadamard_tables.h"

namespace {

void negate_if_first_negative(int32_t *out, int32_t n) {
  if (out[0] < 0)
    for (int32_t j = 0; j < n; ++j) out[j] = -out[j];
}

// Rows of a kind-8 or kind-9 step and their normalisation.  row0 is row 0 of
// the matrix (needed only for a single row under first-row normalisation).
template <typename Fill>
void rows_and_normalise(int32_t *base, int32_t n, int32_t r, const int32_t *row0, int first_row_positive,
                        int first_column_positive, Fill fill) {
  if (r >= 0) {
    fill(base, r);
    // Multiplying by row0 negates the columns where row 0 is -1, which row r alone cannot show.
    // row0 has to be the row before normalisation. Columns are settled before the sign of entry 0,
    // as in the whole-matrix case.
    if (first_row_positive && row0)
      for (int32_t j = 0; j < n; ++j) base[j] *= row0[j];
    if (first_column_positive) negate_if_first_negative(base, n);
    return;
  }
  for (int32_t i = 0; i < n; ++i) fill(base + (int64_t)i * n, i);
  normalise_hadamard_matrix(base, n, first_row_positive, first_column_positive);
}

}  // namespace

extern "C" {

// Row r is row s of block row br. Each block is a circulant chosen by the magnitude of its array
// entry and negated if that entry is negative. With n = 372 and r = 70, m is 31, br is 2 and s is
// 8.
void fill_hadamard_row_block12(int32_t *out, const int32_t *x1, const int32_t *x2, const int32_t *x3,
                               const int32_t *array, int32_t n, int32_t r) {
  const int32_t m = n / 12, br = r / m, s = r % m;
  for (int32_t u = 0; u < 12; ++u) {
    const int32_t v = array[br * 12 + u];
    const int32_t a = v < 0 ? -v : v;
    const int32_t *x = a == 1 ? x1 : a == 2 ? x2 : x3;
    int32_t *dst = out + u * m;
    // Rotates x right by s places: for m = 31 and s = 8, x[23..30] comes first, then x[0..22]. The
    // other branch writes the same rotation negated.
    if (v > 0) {
      memcpy(dst, x + (m - s), (size_t)s * sizeof(int32_t));
      memcpy(dst + s, x, (size_t)(m - s) * sizeof(int32_t));
    } else {
      for (int32_t j = 0; j < s; ++j) dst[j] = -x[m - s + j];
      for (int32_t j = s; j < m; ++j) dst[j] = -x[j - s];
    }
  }
}

void build_hadamard_block12(HostPool *pool, int32_t *status, int32_t *base, int32_t n, const int32_t *array,
                            int32_t r, int reused, HadamardCache *cache, int first_row_positive,
                            int first_column_positive) {
  const int32_t m = n / 12;
  int32_t *x1, *x2, *x3, *row0;
  if (reused) {
    x1 = cache->work_a;
    x2 = cache->work_b;
    x3 = cache->work_c;
    row0 = cache->first_row;
  } else {
    HadamardRunTable runs[3];
    if (!hadamard_block12_runs(n, runs)) return;  // classification names no other order
    x1 = hadamard_take(pool, m);
    x2 = hadamard_take(pool, m);
    x3 = hadamard_take(pool, m);
    if (!x1 || !x2 || !x3) {
      hadamard_raise_status(status, HADAMARD_STATUS_NO_MEMORY);
      return;
    }
    decode_sign_runs(runs[0].runs, runs[0].count, x1, m);
    decode_sign_runs(runs[1].runs, runs[1].count, x2, m);
    decode_sign_runs(runs[2].runs, runs[2].count, x3, m);
    row0 = nullptr;
  }
  // A whole-matrix request skips this, because its normalisation reads row 0 from the matrix
  // itself.
  if (first_row_positive && !row0 && r >= 0) {
    // row 0 is built when first asked, also on a cache set up without it
    row0 = hadamard_take(pool, n);
    if (!row0) {
      hadamard_raise_status(status, HADAMARD_STATUS_NO_MEMORY);
      return;
    }
    fill_hadamard_row_block12(row0, x1, x2, x3, array, n, 0);
    if (reused) cache->first_row = row0;
  }
  // Stored only after every allocation has succeeded, so the cache does not receive a partial set
  // of tables.
  if (cache && !reused) {
    cache->work_a = x1;
    cache->work_b = x2;
    cache->work_c = x3;
    cache->first_row = row0;
  }
  rows_and_normalise(base, n, r, row0, first_row_positive, first_column_positive,
                     [&](int32_t *out, int32_t row) { fill_hadamard_row_block12(out, x1, x2, x3, array, n, row); });
  if (!cache) {
    hadamard_give_back(pool, x1);
    hadamard_give_back(pool, x2);
    hadamard_give_back(pool, x3);
    hadamard_give_back(pool, row0);
  }
}

// A row is 4 border entries followed by 4 blocks of m. The array entry selects the block: 0 is A,
// 1 is B, 2 is D, any other magnitude the transpose of D, and the sign applies to all but A. For n
// = 412, m is 102, and r = 150 gives br = 1, s = 44 and hs = 22.
void fill_hadamard_row_bordered(int32_t *out, const int32_t *a, const int32_t *b, const int32_t *w,
                                const int32_t *border_values, const int32_t *row_prefix, const int32_t *array,
                                int32_t n, int32_t r) {
  const int32_t m = (n - 4) / 4;
  if (r < 4) {
    for (int32_t t = 0; t < 4; ++t) out[t] = t == r ? 1 : -1;
    for (int32_t u = 0; u < 4; ++u) {
      const int32_t v = border_values[r * 4 + u];
      int32_t *dst = out + 4 + u * m;
      for (int32_t j = 0; j < m; ++j) dst[j] = v;
    }
    return;
  }
  const int32_t br = (r - 4) / m, s = (r - 4) % m, hs = s / 2;
  for (int32_t t = 0; t < 4; ++t) out[t] = row_prefix[br * 4 + t];
  // Row hs of the packed triangle starts after 1 + 2 + ... + hs entries, 253 for hs = 22. One
  // entry of T covers a 2 x 2 cell of D, hence the halved indexes.
  const int32_t *tri_row = w + (int64_t)hs * (hs + 1) / 2;  // T[hs][0..hs]
  for (int32_t u = 0; u < 4; ++u) {
    const int32_t v = array[br * 4 + u];
    const int32_t mag = v < 0 ? -v : v, sign = v > 0 ? 1 : -1;
    int32_t *dst = out + 4 + u * m;
    if (v == 0) {
      memcpy(dst, a + (int64_t)s * m, (size_t)m * sizeof(int32_t));
    } else if (mag == 1) {
      const int32_t *src = b + (int64_t)s * m;
      for (int32_t j = 0; j < m; ++j) dst[j] = sign * src[j];
    } else if (mag == 2) {
      // D[s][j]: T[hs][hj] for hj <= hs, -T[hj][hs] beyond; +1 on the diagonal
      for (int32_t j = 0; j < m; ++j) {
        const int32_t hj = j / 2;
        int32_t d = hj <= hs ? tri_row[hj] : -w[(int64_t)hj * (hj + 1) / 2 + hs];
        dst[j] = sign * d;
      }
      // Has to follow the loop, which put T[hs][hs] in both columns of the diagonal cell; only
      // column s is replaced.
      dst[s] = sign;
    } else {
      // transpose of D: T[hj][hs] for hj >= hs, -T[hs][hj] below; +1 on the diagonal
      for (int32_t j = 0; j < m; ++j) {
        const int32_t hj = j / 2;
        int32_t d = hj >= hs ? w[(int64_t)hj * (hj + 1) / 2 + hs] : -tri_row[hj];
        dst[j] = sign * d;
      }
      dst[s] = sign;
    }
  }
}

// Computes the upper triangles and mirrors them, which makes A and B symmetric. Even rows read u
// and v from index 0; odd rows start at index 1 and are negated, except the diagonal of A. Row 1
// of A thus runs u[1], -u[2], -u[3] from its diagonal.
void hadamard_bordered_blocks(const int32_t *u, const int32_t *v, int32_t m, int32_t *a, int32_t *b) {
  for (int32_t i = 0; i < m; ++i) {
    int32_t *ai = a + (int64_t)i * m, *bi = b + (int64_t)i * m;
    if (i % 2 == 0) {
      for (int32_t j = i; j < m; ++j) {
        ai[j] = u[j - i];
        bi[j] = v[j - i];
      }
    } else {
      ai[i] = u[1];
      for (int32_t j = i + 1; j < m; ++j) ai[j] = -u[j - i + 1];
      for (int32_t j = i; j < m; ++j) bi[j] = -v[j - i + 1];
    }
    for (int32_t j = i + 1; j < m; ++j) {
      a[(int64_t)j * m + i] = ai[j];
      b[(int64_t)j * m + i] = bi[j];
    }
  }
}

void build_hadamard_bordered(const HadamardBuild *bd) {
  const int32_t n = bd->n, m = (n - 4) / 4, h = m / 2;
  const int64_t tri = (int64_t)h * (h + 1) / 2;
  HostPool *pool = bd->pool;
  HadamardCache *cache = bd->cache;
  int32_t *a, *b, *w, *row0;
  if (bd->reused) {
    a = cache->work_a;
    b = cache->work_b;
    w = cache->work_c;
    row0 = cache->first_row;
  } else {
    HadamardRunTable runs[3];
    if (!hadamard_bordered_runs(n, runs)) return;  // classification names no other order
    a = hadamard_take(pool, (int64_t)m * m);
    b = hadamard_take(pool, (int64_t)m * m);
    // Each of these allocations is tried only if the ones before it succeeded, so testing w alone
    // covers all five.
    int32_t *uu = a && b ? hadamard_take(pool, m) : nullptr;
    int32_t *vv = uu ? hadamard_take(pool, m) : nullptr;
    w = vv ? hadamard_take(pool, tri) : nullptr;
    if (!w) {
      hadamard_raise_status(bd->status, HADAMARD_STATUS_NO_MEMORY);
      return;
    }
    decode_sign_runs(runs[0].runs, runs[0].count, uu, m);
    decode_sign_runs(runs[1].runs, runs[1].count, vv, m);
    decode_sign_runs(runs[2].runs, runs[2].count, w, (int32_t)tri);
    hadamard_bordered_blocks(uu, vv, m, a, b);
    // uu and vv serve only to expand A and B, so they go back even when there is a cache.
    hadamard_give_back(pool, uu);
    hadamard_give_back(pool, vv);
    row0 = nullptr;
  }
  auto fill = [&](int32_t *out, int32_t row) {
    fill_hadamard_row_bordered(out, a, b, w, HADAMARD_BORDERED_BORDER_VALUES, HADAMARD_BORDERED_ROW_PREFIX,
                               bd->design_table, n, row);
  };
  if (bd->first_row_positive && !row0 && bd->r >= 0) {
    row0 = hadamard_take(pool, n);
    if (!row0) {
      hadamard_raise_status(bd->status, HADAMARD_STATUS_NO_MEMORY);
      return;
    }
    fill(row0, 0);
    if (bd->reused) cache->first_row = row0;
  }
  if (cache && !bd->reused) {
    cache->work_a = a;
    cache->work_b = b;
    cache->work_c = w;
    cache->first_row = row0;
  }
  rows_and_normalise(bd->base, n, bd->r, row0, bd->first_row_positive, bd->first_column_positive, fill);
  if (!cache) {
    hadamard_give_back(pool, a);
    hadamard_give_back(pool, b);
    hadamard_give_back(pool, w);
    hadamard_give_back(pool, row0);
  }
}

// Row 0 and column 0 are +1; the other 323 rows and columns form 19 x 19 blocks of 17 x 17. For r
// = 100 the block row b is 5 and the row a within it is 14.
void fill_hadamard_row_twin_prime(int32_t *out, const int32_t *p0, const int32_t *p1, const int32_t *p2,
                                  const int32_t *p3, const int32_t *s0, const int32_t *s1, int32_t n, int32_t r) {
  if (r == 0) {
    for (int32_t j = 0; j < n; ++j) out[j] = 1;
    return;
  }
  const int32_t *pat[4] = {p0, p1, p2, p3};
  const int32_t a = (r - 1) % 17, b = (r - 1) / 17;
  out[0] = 1;
  for (int32_t u = 0; u < 19; ++u) {
    int32_t *dst = out + 1 + 17 * u;
    if (u == b) {
      for (int32_t j = 0; j < 17; ++j) dst[j] = 1;
      continue;
    }
    int32_t g;
    // g has to be 0 or 1, since it indexes pat. Mirrored blocks in the last block row and column
    // get opposite values: (18, 4) has g = 0 and (4, 18) has g = 1.
    if (b == 18) g = u % 2;
    else if (u == 18) g = (b + 1) % 2;
    else {
      const int32_t *sel = (u % 2) ? s1 : s0;
      // The remainder of a negative number is negative in C++, so 18 is added before the second
      // one: b = 5 and u = 8 give -3, hence index 15.
      g = sel[((b - 2 * (u / 2)) % 18 + 18) % 18];
    }
    if (a == 16) {
      for (int32_t j = 0; j < 16; ++j) dst[j] = ((j % 2 == 0) == (g == 1)) ? 1 : -1;
      dst[16] = -1;
    } else {
      // Rows whose a has the same parity share one pattern, moved right by 2 each time a grows by
      // 2: with a = 14, dst[0] is p[2].
      const int32_t *p = pat[2 * g + (a % 2)];
      const int32_t shift = 2 * (a / 2);
      for (int32_t j = 0; j < 16; ++j) dst[j] = p[((j - shift) % 16 + 16) % 16];
      // Uses the rule of row 16 with a in place of j, so the last column of the block matches its
      // last row.
      dst[16] = ((a % 2 == 0) == (g == 1)) ? 1 : -1;
    }
  }
}

}  // extern "C"
