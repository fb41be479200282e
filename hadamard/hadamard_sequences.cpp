// Constructions from stored +-1 sequences laid out as 4 x 4 arrays of m x m
// blocks: the Williamson array (symmetric circulants), the Goethals-Seidel array
// (order 428) and the seven-sequence array with back-circulant off-diagonal
// blocks, bordered by four rows and columns from order 293 on.
#include <string.h>

#include "hadamard/hadamard.h"
#include "hadamard/hadamard_tables.h"

namespace {

// Block forms written as two contiguous runs of the source sequence.

// circulant: entry j = x[(j - s) mod m]
void put_circulant(int32_t *out, const int32_t *x, int32_t m, int32_t s, int32_t sign) {
  if (sign > 0) {
    memcpy(out, x + (m - s), (size_t)s * sizeof(int32_t));
    memcpy(out + s, x, (size_t)(m - s) * sizeof(int32_t));
  } else {
    for (int32_t j = 0; j < s; ++j) out[j] = -x[m - s + j];
    for (int32_t j = s; j < m; ++j) out[j] = -x[j - s];
  }
}

// back-circulant: entry j = x[(j + s) mod m]
void put_back_circulant(int32_t *out, const int32_t *x, int32_t m, int32_t s, int32_t sign) {
  const int32_t first = m - s;  // entries 0..first-1 read x[s..m-1]
  if (sign > 0) {
    memcpy(out, x + s, (size_t)first * sizeof(int32_t));
    memcpy(out + first, x, (size_t)s * sizeof(int32_t));
  } else {
    for (int32_t j = 0; j < first; ++j) out[j] = -x[s + j];
    for (int32_t j = first; j < m; ++j) out[j] = -x[j - first];
  }
}

// reversed circulant: entry j = x[(m - 1 - s - j) mod m]
void put_reversed(int32_t *out, const int32_t *x, int32_t m, int32_t s, int32_t sign) {
  const int32_t c = m - 1 - s;  // entries 0..c read x[c..0]; entries c+1..m-1 read x[m-1..]
  for (int32_t j = 0; j <= c; ++j) out[j] = sign * x[c - j];
  for (int32_t j = c + 1; j < m; ++j) out[j] = sign * x[m + c - j];
}

// reversed transposed circulant: entry j = x[(s + j + 1) mod m]
void put_reversed_transposed(int32_t *out, const int32_t *x, int32_t m, int32_t s, int32_t sign) {
  const int32_t first = m - s - 1;  // entries 0..first-1 read x[s+1..m-1]
  for (int32_t j = 0; j < first; ++j) out[j] = sign * x[s + 1 + j];
  for (int32_t j = first; j < m; ++j) out[j] = sign * x[j - first];
}

// Single-row normalisation: multiply by row 0 (when given), then make entry 0 +1.
void normalise_row(int32_t *out, int32_t n, const int32_t *row0, int first_column_positive) {
  if (row0)
    for (int32_t j = 0; j < n; ++j) out[j] *= row0[j];
  if (first_column_positive && out[0] < 0)
    for (int32_t j = 0; j < n; ++j) out[j] = -out[j];
}

void williamson_row(int32_t *out, const int32_t *x, int32_t n, int32_t r) {
  const int32_t m = n / 4, br = r / m, s = r % m;
  for (int32_t u = 0; u < 4; ++u) {
    const int32_t v = HADAMARD_WILLIAMSON_ARRAY[br * 4 + u];
    const int32_t a = v < 0 ? -v : v;
    put_circulant(out + u * m, x + a * m, m, s, v < 0 ? -1 : 1);
  }
}

void gs_row(int32_t *out, const int32_t *x, int32_t n, int32_t r) {
  const int32_t m = n / 4, br = r / m, s = r % m;
  for (int32_t u = 0; u < 4; ++u) {
    const int32_t v = HADAMARD_GS_ARRAY[br * 4 + u];
    const int32_t a = v < 0 ? -v : v, sign = v < 0 ? -1 : 1;
    const int32_t *seq = x + (a % 4) * m;
    if (a == 0) put_circulant(out + u * m, seq, m, s, 1);
    else if (a <= 3) put_reversed(out + u * m, seq, m, s, sign);
    else put_reversed_transposed(out + u * m, seq, m, s, sign);
  }
}

// Normalises a single row against row 0 built by the row filler into a scratch
// block; a whole matrix is normalised in place.
typedef void (*RowFiller)(int32_t *out, const int32_t *x, int32_t n, int32_t r);

void rows_and_normalise(const HadamardBuild *b, const int32_t *x, RowFiller fill, const int32_t *row0) {
  const int32_t n = b->n;
  if (b->r >= 0) {
    fill(b->base, x, n, b->r);
    normalise_row(b->base, n, b->first_row_positive ? row0 : nullptr, b->first_column_positive);
    return;
  }
  for (int32_t i = 0; i < n; ++i) fill(b->base + (int64_t)i * n, x, n, i);
  normalise_hadamard_matrix(b->base, n, b->first_row_positive, b->first_column_positive);
}

}  // namespace

extern "C" {

void build_hadamard_williamson(const HadamardBuild *b) {
  const int32_t n = b->n, m = n / 4, h = (m - 1) / 2;
  const int32_t *x;
  int32_t *decoded = nullptr;
  if (b->reused) {
    x = b->design_table;
  } else {
    decoded = hadamard_take(b->pool, 4 * (int64_t)m);
    if (!decoded) {
      hadamard_raise_status(b->status, HADAMARD_STATUS_NO_MEMORY);
      return;
    }
    const int32_t *bits = b->design_table;
    for (int32_t k = 0; k < 4; ++k) {
      int32_t *xk = decoded + k * m;
      xk[0] = 1;
      for (int32_t j = 0; j < h; ++j) xk[j + 1] = xk[m - 1 - j] = 2 * bits[k * h + j] - 1;
    }
    if (b->cache) b->cache->design_table = decoded;
    x = decoded;
  }
  // Row 0 is X0, X1, X2, X3 one after the other: the decoded buffer itself.
  rows_and_normalise(b, x, williamson_row, x);
  if (!b->cache) hadamard_give_back(b->pool, decoded);
}

void build_hadamard_goethals_seidel(const HadamardBuild *b) {
  const int32_t n = b->n, m = n / 4;
  const int32_t *x = b->design_table;
  if (b->r >= 0 && b->first_row_positive) {
    // row 0 is X0[j], then X1, X2, X3 each read backwards; applied entry by entry
    gs_row(b->base, x, n, b->r);
    for (int32_t j = 0; j < m; ++j) b->base[j] *= x[j];
    for (int32_t u = 1; u < 4; ++u)
      for (int32_t j = 0; j < m; ++j) b->base[u * m + j] *= x[u * m + (m - 1 - j)];
    normalise_row(b->base, n, nullptr, b->first_column_positive);
    return;
  }
  rows_and_normalise(b, x, gs_row, nullptr);
}

void fill_hadamard_row_gs7(int32_t *out, const int32_t *x0, const int32_t *x1, const int32_t *x2,
                           const int32_t *x3, const int32_t *x4, const int32_t *x5, const int32_t *x6,
                           const int32_t *array, const int32_t *border_prefix, const int32_t *border_values,
                           const int32_t *row_prefix, int32_t n, int32_t r) {
  const int32_t *seq[7] = {x0, x1, x2, x3, x4, x5, x6};
  const int bordered = n >= HADAMARD_GS7_BORDER_ORDER;
  const int32_t m = bordered ? (n - 4) / 4 : n / 4;
  int32_t off = 0, row = r;
  if (bordered) {
    if (r < 4) {
      for (int32_t t = 0; t < 4; ++t) out[t] = border_prefix[r * 4 + t];
      for (int32_t u = 0; u < 4; ++u) {
        const int32_t v = border_values[r * 4 + u];
        int32_t *dst = out + 4 + u * m;
        for (int32_t j = 0; j < m; ++j) dst[j] = v;
      }
      return;
    }
    row = r - 4;
    off = 4;
    for (int32_t t = 0; t < 4; ++t) out[t] = row_prefix[(row / m) * 4 + t];
  }
  const int32_t br = row / m, s = row % m;
  for (int32_t u = 0; u < 4; ++u) {
    const int32_t v = array[br * 4 + u];
    int32_t *dst = out + off + u * m;
    if (v == 0) put_circulant(dst, seq[0], m, s, 1);
    else put_back_circulant(dst, seq[v < 0 ? -v : v], m, s, v < 0 ? -1 : 1);
  }
}

}  // extern "C"

namespace {

void gs7_row(int32_t *out, const int32_t *x, int32_t n, int32_t r) {
  const int32_t m = n >= HADAMARD_GS7_BORDER_ORDER ? (n - 4) / 4 : n / 4;
  fill_hadamard_row_gs7(out, x, x + m, x + 2 * m, x + 3 * m, x + 4 * m, x + 5 * m, x + 6 * m, HADAMARD_GS7_ARRAY,
                        HADAMARD_GS7_BORDER_PREFIX, HADAMARD_GS7_BORDER_VALUES, HADAMARD_GS7_ROW_PREFIX, n, r);
}

}  // namespace

extern "C" {

void build_hadamard_gs7(const HadamardBuild *b) {
  const int32_t n = b->n;
  const int bordered = n >= HADAMARD_GS7_BORDER_ORDER;
  const int32_t m = bordered ? (n - 4) / 4 : n / 4;
  const int32_t *x;
  int32_t *decoded = nullptr;
  if (b->reused) {
    x = b->design_table;
  } else {
    decoded = hadamard_take(b->pool, 7 * (int64_t)m);
    if (!decoded) {
      hadamard_raise_status(b->status, HADAMARD_STATUS_NO_MEMORY);
      return;
    }
    for (int32_t i = 0; i < 7 * m; ++i) decoded[i] = 2 * b->design_table[i] - 1;
    if (b->cache) b->cache->design_table = decoded;
    x = decoded;
  }
  // Row 0 is X0, X1, X2, X3 below the border order and all +1 from it on.
  rows_and_normalise(b, x, gs7_row, bordered ? nullptr : x);
  if (!b->cache) hadamard_give_back(b->pool, decoded);
}

}  // extern "C"
