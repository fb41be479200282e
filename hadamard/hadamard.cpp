// The Hadamard request: range checks, the cache, classification of the order,
// halving to a base order, the construction of the base row (or matrix) and the
// Kronecker product with a Sylvester matrix that widens it to the order asked.
#include "hadamard/hadamard.h"

#include <math.h>
#include <string.h>

#include "frame/packed_matrix.h"
#include "hadamard/hadamard_tables.h"

extern "C" {

int32_t *hadamard_take(HostPool *pool, int64_t entries) {
  if (entries <= 0) entries = 1;
  return (int32_t *)host_pool_alloc(pool, (size_t)entries * sizeof(int32_t), HADAMARD_ALLOC_FLAGS);
}

void hadamard_give_back(HostPool *pool, void *block) { host_pool_free(pool, block, -1, 4); }

int is_prime_by_trial(int32_t q) {
  if (q < 2) return 0;
  // A composite q has a divisor no larger than its square root, so for q = 91 the search ends at s
  // = 9, with 7 found.
  int32_t s = (int32_t)sqrt((double)q);
  for (int i = 0; i < HADAMARD_SMALL_PRIME_COUNT; ++i) {
    int32_t p = HADAMARD_SMALL_PRIMES[i];
    if (p > s) return 1;
    if (q % p == 0) return 0;
  }
  // Starting at 101 counts on the table to cover all smaller prime divisors, and the early exit
  // above counts on its ascending order.
  for (int32_t i = 101; i <= s; i += 2)
    if (q % i == 0) return 0;
  return 1;
}

// Builds the row by doubling: the first a entries are copied to the next a places, times the sign
// given by the bit of s worth a. For s = 3 and width 4, the start 1, -1 is copied negated, giving
// 1, -1, -1, 1. The last copy is cut short when width is not a power of 2.
void fill_sylvester_prefix(int32_t s, int32_t width, int32_t *out) {
  out[0] = 1;
  if (width < 2) return;
  out[1] = (s & 1) ? -1 : 1;
  for (int32_t a = 2; a < width; a *= 2) {
    const int32_t sign = ((s / a) & 1) ? -1 : 1;
    const int32_t len = width - a < a ? width - a : a;
    for (int32_t j = 0; j < len; ++j) out[a + j] = sign * out[j];
  }
}

void fill_sylvester_row(int32_t s, int32_t k, int32_t *out) { fill_sylvester_prefix(s, k, out); }

// The sign flips after each run, even an empty one, so a leading run of 0 makes the output start
// with +1. Runs 2, 3, 1 with cap 5 give -1, -1, 1, 1, 1.
int32_t decode_sign_runs(const int32_t *runs, int32_t count, int32_t *out, int32_t cap) {
  int32_t v = -1, w = 0;
  for (int32_t i = 0; i < count; ++i) {
    for (int32_t l = 0; l < runs[i] && w < cap; ++l) out[w++] = v;
    v = -v;
  }
  return w;
}

// Negating a whole row or column keeps the rows orthogonal. The column pass has to come first: it
// leaves row 0 all +1, so the row pass finds h[0] positive and does not touch row 0 again.
void normalise_hadamard_matrix(int32_t *h, int32_t n, int first_row_positive, int first_column_positive) {
  if (first_row_positive)
    for (int32_t j = 0; j < n; ++j)
      if (h[j] < 0)
        for (int32_t i = 0; i < n; ++i) h[(int64_t)i * n + j] = -h[(int64_t)i * n + j];
  if (first_column_positive)
    for (int32_t i = 0; i < n; ++i) {
      int32_t *row = h + (int64_t)i * n;
      if (row[0] < 0)
        for (int32_t j = 0; j < n; ++j) row[j] = -row[j];
    }
}

HadamardKind classify_hadamard_order(int32_t n, const int32_t **design_table) {
  *design_table = nullptr;
  if (n == 1 || n == 2) return HADAMARD_KIND_SYLVESTER;
  if (n <= 0 || n % 4 != 0) return HADAMARD_KIND_NONE;
  int32_t v = n;
  while (mod_nonneg(v, 2) == 0) v /= 2;
  if (v == 1) return HADAMARD_KIND_SYLVESTER;
  // The first construction that fits wins, so 12 is settled here because 11 is prime, whatever the
  // stored tables hold.
  if (is_prime_by_trial(n - 1)) return HADAMARD_KIND_PALEY_I;
  // The second condition makes n / 2 - 1 leave remainder 1 on division by 4. Order 36 passes with
  // 17, while 40 fails although 19 is prime.
  if (is_prime_by_trial(n / 2 - 1) && (n / 2) % 4 == 2) return HADAMARD_KIND_PALEY_II;
  for (int i = 0; i < HADAMARD_STORED_ORDER_COUNT; ++i)
    if (HADAMARD_STORED_ORDERS[i].order == n) {
      *design_table = HADAMARD_STORED_ORDERS[i].table;
      return HADAMARD_STORED_ORDERS[i].kind;
    }
  for (int i = 0; i < HADAMARD_STORED_MATRIX_COUNT; ++i)
    if (HADAMARD_STORED_MATRICES[i].order == n) {
      *design_table = HADAMARD_STORED_MATRICES[i].table;
      return HADAMARD_STORED_MATRICES[i].kind;
    }
  return HADAMARD_KIND_NONE;
}

void build_hadamard_sylvester(const HadamardBuild *b) {
  int32_t m = b->n;
  if (b->r >= 0) {
    fill_sylvester_prefix(b->r, hadamard_build_width(b), b->base);
    return;
  }
  for (int32_t i = 0; i < m; ++i) fill_sylvester_row(i, m, b->base + (int64_t)i * m);
}

void build_hadamard_twin_prime(const HadamardBuild *b) {
  const int32_t *const *p = HADAMARD_TWIN_PRIME_PATTERNS;
  const int32_t *const *s = HADAMARD_TWIN_PRIME_BLOCK_SELECT;
  // The requested width is not used: this kind writes all n entries. Row 0 and column 0 come out
  // +1, so the normalisation flags are not needed either.
  if (b->r >= 0) {
    fill_hadamard_row_twin_prime(b->base, p[0], p[1], p[2], p[3], s[0], s[1], b->n, b->r);
    return;
  }
  for (int32_t i = 0; i < b->n; ++i)
    fill_hadamard_row_twin_prime(b->base + (int64_t)i * b->n, p[0], p[1], p[2], p[3], s[0], s[1], b->n, i);
}

// Entries of a stored matrix's row (count of them) from its words.
static void stored_matrix_row(const uint32_t *words, int32_t count, int32_t *out) {
  // A set bit means -1 and a clear bit +1; entry j sits in word j / 32, lowest bit first.
  for (int32_t j = 0; j < count; ++j) out[j] = 1 - 2 * (int32_t)((words[j >> 5] >> (j & 31)) & 1u);
}

void build_hadamard_stored_matrix(const HadamardBuild *b) {
  // Stored normalised (first row and column +1): the normalisation flags change nothing.
  const int32_t m = b->n, w = (m + 31) / 32;
  const uint32_t *bits = reinterpret_cast<const uint32_t *>(b->design_table);
  if (b->r >= 0) {
    stored_matrix_row(bits + (int64_t)b->r * w, hadamard_build_width(b), b->base);
    return;
  }
  for (int32_t i = 0; i < m; ++i) stored_matrix_row(bits + (int64_t)i * w, m, b->base + (int64_t)i * m);
}

// A request of get_hadamard; single rows need only their first `width` entries.
static int32_t *hadamard_request(HostPool *pool, int32_t n, int32_t r, HadamardCache *cache, int32_t letter,
                                 int32_t width) {
  if (n < 1 || r >= n) return nullptr;
  const int whole = r < 0;
  if (whole && n >= HADAMARD_MAX_FULL_ORDER) return nullptr;
  // A cache whose tables may be incomplete after a failed allocation is not
  // read again until the caller zeroes it.
  if (cache && cache->status != 0) return nullptr;

  const int first_row_positive = letter == 'r' || letter == 'b';
  const int first_column_positive = letter == 'c' || letter == 'b';
  int32_t status = 0;

  HadamardKind kind;
  int32_t m;
  const int32_t *table;
  int32_t *base;
  int reused = 0;
  // whole_matrix is part of the key because base has m entries for row requests but m * m for a
  // matrix. The letter is not, so the flags go to the builder on every request.
  if (cache && cache->order == n && cache->whole_matrix == whole) {
    kind = cache->kind;
    m = cache->base_order;
    table = cache->design_table;
    base = cache->base;
    reused = 1;
  } else {
    kind = classify_hadamard_order(n, &table);
    m = n;
    if (kind == HADAMARD_KIND_NONE) {
      // Powers of 2 were classified above, so halving ends at 4 times an odd number, and only that
      // order is tried. If the tables do not hold 40, it falls to 20, built from the prime 19, and
      // k is 2.
      if (n % 8 != 0) return nullptr;
      while (m % 8 == 0) m /= 2;
      kind = classify_hadamard_order(m, &table);
      if (kind == HADAMARD_KIND_NONE) return nullptr;
    }
    base = hadamard_take(pool, whole ? (int64_t)m * m : (int64_t)m);
    if (!base) goto fail;
    if (cache) {
      cache->kind = kind;
      cache->base = base;
      cache->design_table = table;
      cache->order = n;
      cache->base_order = m;
      cache->whole_matrix = whole;
      cache->work_a = cache->work_b = cache->work_c = nullptr;
      cache->sylvester_row = cache->result = cache->first_row = nullptr;
    }
  }

  {
    // A negative r has to go through unchanged: with r = -20 and m = 20, r % m would be 0 and ask
    // for a single row.
    const int32_t b_row = (whole || m == n) ? r : r % m;
    HadamardBuild build = {pool, base, m, b_row, table, cache, reused, first_row_positive, first_column_positive,
                           &status, whole || width >= m ? m : width};
    switch (kind) {
      case HADAMARD_KIND_SYLVESTER: build_hadamard_sylvester(&build); break;
      case HADAMARD_KIND_PALEY_I: build_hadamard_paley_i(&build); break;
      case HADAMARD_KIND_PALEY_II: build_hadamard_paley_ii(&build); break;
      case HADAMARD_KIND_WILLIAMSON: build_hadamard_williamson(&build); break;
      case HADAMARD_KIND_GS7: build_hadamard_gs7(&build); break;
      case HADAMARD_KIND_PALEY_II_SQUARE: build_hadamard_paley_ii_square(&build); break;
      case HADAMARD_KIND_BLOCK12:
        build_hadamard_block12(pool, &status, base, m, table, b_row, reused, cache, first_row_positive,
                               first_column_positive);
        break;
      case HADAMARD_KIND_BORDERED: build_hadamard_bordered(&build); break;
      case HADAMARD_KIND_TWIN_PRIME: build_hadamard_twin_prime(&build); break;
      case HADAMARD_KIND_GOETHALS_SEIDEL: build_hadamard_goethals_seidel(&build); break;
      case HADAMARD_KIND_STORED_MATRIX: build_hadamard_stored_matrix(&build); break;
      default: return nullptr;
    }
  }
  if (status == HADAMARD_STATUS_NO_MEMORY) goto fail;
  // Without widening, the base buffer itself is the result, so it is not given back even when
  // there is no cache.
  if (m == n) return base;

  {
    const int32_t k = n / m;
    if (!whole) {
      // Row r of the product is base row r % m repeated with the signs of Sylvester row r / m.
      // With n = 40, m = 20 and r = 25, the signs 1, -1 give base row 5 followed by its negative.
      const int32_t s = r / m;
      int32_t *srow, *result;
      if (reused) {
        srow = cache->sylvester_row;
        result = cache->result;
      } else {
        result = hadamard_take(pool, n);
        srow = hadamard_take(pool, k);
        if (cache) {
          cache->result = result;
          cache->sylvester_row = srow;
        }
        if (!result || !srow) goto fail;
      }
      // Only the blocks that hold the first `width` entries.
      const int32_t blocks = width / m + (width % m != 0);
      fill_sylvester_prefix(s, blocks, srow);
      for (int32_t i = 0; i < blocks; ++i) {
        int32_t *dst = result + (int64_t)i * m;
        // For width 25 and m = 20 the second block copies 5 entries. When width is below m, the
        // single block copies width entries, the number the builder was asked for.
        const int32_t len = width - i * m < m ? width - i * m : m;
        if (srow[i] > 0) memcpy(dst, base, (size_t)len * sizeof(int32_t));
        else
          for (int32_t j = 0; j < len; ++j) dst[j] = -base[j];
      }
      if (!cache) {
        hadamard_give_back(pool, base);
        hadamard_give_back(pool, srow);
      }
      return result;
    }
    // This is a new block even with a cache, so an earlier whole matrix is not overwritten.
    int32_t *result = hadamard_take(pool, (int64_t)n * n);
    int32_t *srow = hadamard_take(pool, k);
    if (!result || !srow) goto fail;
    for (int32_t i = 0; i < n; ++i) {
      // Sylvester row 0 and entry 0 of every Sylvester row are +1, so a first row or column that
      // is +1 in the base stays +1 in the widened matrix.
      fill_sylvester_row(i / m, k, srow);
      const int32_t *brow = base + (int64_t)(i % m) * m;
      int32_t *dst = result + (int64_t)i * n;
      for (int32_t u = 0; u < k; ++u) {
        if (srow[u] > 0) memcpy(dst + (int64_t)u * m, brow, (size_t)m * sizeof(int32_t));
        else
          for (int32_t j = 0; j < m; ++j) dst[(int64_t)u * m + j] = -brow[j];
      }
    }
    hadamard_give_back(pool, srow);
    if (!cache) hadamard_give_back(pool, base);
    return result;
  }

fail:
  hadamard_raise_status(&status, HADAMARD_STATUS_NO_MEMORY);
  // The status stays in the cache, which makes later requests on it return null at once.
  if (cache && cache->status < status) cache->status = status;
  return nullptr;
}

int32_t *get_hadamard(HostPool *pool, int32_t n, int32_t r, HadamardCache *cache, int32_t letter) {
  return hadamard_request(pool, n, r, cache, letter, n);
}

int32_t *get_hadamard_row_prefix(HostPool *pool, int32_t n, int32_t r, HadamardCache *cache, int32_t letter,
                                 int32_t width) {
  // Negative rows are stopped here because hadamard_request would take them as a request for the
  // whole matrix.
  if (r < 0 || width < 1 || width > n) return nullptr;
  return hadamard_request(pool, n, r, cache, letter, width);
}

}  // extern "C"
