// Paley constructions from the quadratic character of a finite field: Paley I
// (order q + 1, q = 3 mod 4 prime), Paley II (order 2(q + 1), q = 1 mod 4
// prime) and Paley II over the field of p^2 elements (orders 340, 580, 724,
// 1060), whose character is stored as sign runs.
#include <math.h>

#include "hadamard/hadamard.h"
#include "hadamard/hadamard_tables.h"

namespace {

// The first w entries of row b of the Paley I matrix [[1, -1'], [1, Q + I]]
// from the residue table t.
void paley_i_row(int32_t *out, const int32_t *t, int32_t m, int32_t b, int first_row_positive, int32_t w) {
  const int32_t q = m - 1;
  out[0] = 1;
  if (b == 0) {
    for (int32_t j = 1; j < w; ++j) out[j] = -1;
  } else {
    // entries 1..b read t[b-1] .. t[0]; entries b+1..m-1 read t[q-1] .. t[b]
    const int32_t split = b < w - 1 ? b : w - 1;
    for (int32_t j = 1; j <= split; ++j) out[j] = t[b - j];
    for (int32_t j = b + 1; j < w; ++j) out[j] = t[b - j + q];
  }
  if (first_row_positive)
    for (int32_t j = 1; j < w; ++j) out[j] = -out[j];
}

}  // namespace

extern "C" {

void build_hadamard_paley_i(const HadamardBuild *b) {
  const int32_t m = b->n, q = m - 1;
  int32_t *t;
  if (b->reused) {
    t = b->cache->work_a;
  } else {
    t = hadamard_take(b->pool, q);
    if (!t) {
      hadamard_raise_status(b->status, HADAMARD_STATUS_NO_MEMORY);
      return;
    }
    for (int32_t x = 0; x < q; ++x) t[x] = -1;
    for (int64_t z = 0; z < q; ++z) t[(z * z) % q] = 1;
    if (b->cache) b->cache->work_a = t;
  }
  if (b->r >= 0) {
    paley_i_row(b->base, t, m, b->r, b->first_row_positive, hadamard_build_width(b));
  } else {
    for (int32_t i = 0; i < m; ++i) paley_i_row(b->base + (int64_t)i * m, t, m, i, 0, m);
    normalise_hadamard_matrix(b->base, m, b->first_row_positive, b->first_column_positive);
  }
  if (!b->cache) hadamard_give_back(b->pool, t);
}

}  // extern "C"

namespace {

// The first w entries of row b of the Paley II matrix.
void paley_ii_row(int32_t *out, const int32_t *t0, const int32_t *t1, int32_t m, int32_t b, int32_t w) {
  const int32_t q = m / 2 - 1;
  out[0] = 1;
  if (b == 0 || w < 2) {
    for (int32_t j = 1; j < w; ++j) out[j] = 1;
    return;
  }
  if (b == 1) {
    out[1] = -1;
    for (int32_t j = 2; j < w; ++j) out[j] = (j & 1) ? 1 : -1;
    return;
  }
  const int32_t i = b / 2, e = b % 2, len = 2 * q, count = w - 2;
  const int32_t *t = e ? t1 : t0;
  out[1] = e ? 1 : -1;
  // Te rotated right by 2(i - 1) places
  const int32_t shift = 2 * (i - 1);
  int32_t *dst = out + 2;
  for (int32_t k = 0; k < shift && k < count; ++k) dst[k] = t[len - shift + k];
  for (int32_t k = shift; k < count; ++k) dst[k] = t[k - shift];
}

}  // namespace

extern "C" {

void build_hadamard_paley_ii(const HadamardBuild *b) {
  const int32_t m = b->n, q = m / 2 - 1;
  int32_t *t0, *t1;
  if (b->reused) {
    t0 = b->cache->work_a;
    t1 = b->cache->work_b;
  } else {
    t0 = hadamard_take(b->pool, 2 * (int64_t)q);
    t1 = hadamard_take(b->pool, 2 * (int64_t)q);
    int32_t *ch = hadamard_take(b->pool, q);
    if (!t0 || !t1 || !ch) {
      hadamard_raise_status(b->status, HADAMARD_STATUS_NO_MEMORY);
      return;
    }
    ch[0] = 0;
    for (int32_t x = 1; x < q; ++x) ch[x] = -1;
    for (int64_t i = 1; i < q; ++i) ch[(i * i) % q] = 1;
    t0[0] = 1;
    t0[1] = -1;
    t1[0] = -1;
    t1[1] = -1;
    for (int32_t x = 1; x < q; ++x) {
      t0[2 * x] = t0[2 * x + 1] = ch[x];
      t1[2 * x] = ch[x];
      t1[2 * x + 1] = -ch[x];
    }
    hadamard_give_back(b->pool, ch);
    if (b->cache) {
      b->cache->work_a = t0;
      b->cache->work_b = t1;
    }
  }
  if (b->r >= 0) {
    paley_ii_row(b->base, t0, t1, m, b->r, hadamard_build_width(b));
  } else {
    for (int32_t i = 0; i < m; ++i) paley_ii_row(b->base + (int64_t)i * m, t0, t1, m, i, m);
  }
  if (!b->cache) {
    hadamard_give_back(b->pool, t0);
    hadamard_give_back(b->pool, t1);
  }
}

}  // extern "C"

namespace {

// Row b of the kind-7 matrix: the conference row of block row b div 2 into k,
// then the 2 x 2 blocks, entry 1 negated, and row 1 negated under 'c'.
void paley_square_row(int32_t *out, const int32_t *neg, const int32_t *chi, int32_t *k, int32_t m, int32_t p,
                      int32_t b, int first_column_positive) {
  const int32_t q = m / 2 - 1, i = b / 2, sigma = (b % 2) ? -1 : 1;
  if (i == 0) {
    k[0] = 0;
    for (int32_t j = 1; j <= q; ++j) k[j] = 1;
  } else {
    // element i - 1 plus the negative of element j, componentwise mod p
    const int32_t e = i - 1, ea = e % p, eb = e / p;
    k[0] = 1;
    for (int32_t j = 0; j < q; ++j) {
      int32_t a = ea + neg[j] % p, c = eb + neg[j] / p;
      if (a >= p) a -= p;
      if (c >= p) c -= p;
      k[j + 1] = chi[a + c * p];
    }
  }
  for (int32_t j = 0; j <= q; ++j) {
    if (j != i) {
      out[2 * j] = k[j];
      out[2 * j + 1] = sigma * k[j];
    } else {
      out[2 * j] = sigma;
      out[2 * j + 1] = -1;
    }
  }
  out[1] = -out[1];
  if (first_column_positive && b == 1)
    for (int32_t j = 0; j < m; ++j) out[j] = -out[j];
}

}  // namespace

extern "C" {

void build_hadamard_paley_ii_square(const HadamardBuild *b) {
  const int32_t m = b->n, q = m / 2 - 1, p = (int32_t)sqrt((double)q);
  int32_t *neg, *chi, *k;
  if (b->reused) {
    neg = b->cache->work_a;
    chi = b->cache->work_b;
    k = b->cache->work_c;
  } else {
    const int32_t runs = hadamard_paley_square_run_count(m);
    chi = hadamard_take(b->pool, q);
    if (!chi) goto fail;
    decode_sign_runs(b->design_table, runs, chi, q);  // the stored runs cover the field exactly
    neg = hadamard_take(b->pool, q);
    if (!neg) goto fail;
    for (int32_t x = 0; x < q; ++x) neg[x] = (p - x % p) % p + p * ((p - x / p) % p);
    k = hadamard_take(b->pool, (int64_t)q + 1);
    if (!k) goto fail;
    if (b->cache) {
      b->cache->work_a = neg;
      b->cache->work_b = chi;
      b->cache->work_c = k;
    }
  }
  if (b->r >= 0) {
    paley_square_row(b->base, neg, chi, k, m, p, b->r, b->first_column_positive);
  } else {
    for (int32_t i = 0; i < m; ++i) paley_square_row(b->base + (int64_t)i * m, neg, chi, k, m, p, i, 0);
    normalise_hadamard_matrix(b->base, m, b->first_row_positive, b->first_column_positive);
  }
  if (!b->cache) {
    hadamard_give_back(b->pool, neg);
    hadamard_give_back(b->pool, chi);
    hadamard_give_back(b->pool, k);
  }
  return;
fail:
  hadamard_raise_status(b->status, HADAMARD_STATUS_NO_MEMORY);
}

}  // extern "C"
