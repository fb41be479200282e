// Hadamard matrices: single rows or whole matrices of normalised Hadamard
// matrices (entries +1 and -1, H times its transpose = n I) of every order the
// module can construct.  Balanced repeated replication takes its replicate
// sign patterns from them.
#ifndef ORV_HADAMARD_HADAMARD_H
#define ORV_HADAMARD_HADAMARD_H

#include <stdint.h>

#include "host/host_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Construction of a base order.
typedef int32_t HadamardKind;
enum {
  HADAMARD_KIND_NONE = 0,
  HADAMARD_KIND_SYLVESTER = 1,
  HADAMARD_KIND_PALEY_I = 2,
  HADAMARD_KIND_PALEY_II = 3,
  HADAMARD_KIND_WILLIAMSON = 5,
  HADAMARD_KIND_GS7 = 6,
  HADAMARD_KIND_PALEY_II_SQUARE = 7,
  HADAMARD_KIND_BLOCK12 = 8,
  HADAMARD_KIND_BORDERED = 9,
  HADAMARD_KIND_TWIN_PRIME = 10,
  HADAMARD_KIND_GOETHALS_SEIDEL = 11,
  HADAMARD_KIND_STORED_MATRIX = 12,  // a whole normalised matrix stored one bit per entry
};

enum {
  HADAMARD_MAX_FULL_ORDER = 46341,   // a whole matrix needs n < this (n*n < 2^31)
  HADAMARD_STATUS_NO_MEMORY = 116,
  HADAMARD_GS7_BORDER_ORDER = 293,   // seven-sequence orders from here on are bordered
};

// Allocation flags of every block the subsystem takes from a pool.
#define HADAMARD_ALLOC_FLAGS 0x2004u

// The caller's cache: taken from a pool, zero-filled before its first use and
// passed to every request that should share it.  Every buffer it points to is a
// block of the caller's pool and lives until that pool is destroyed.
typedef struct HadamardCache {
  int32_t order;                // order held; 0 in a zeroed cache
  int32_t base_order;           // base order m reached by halving
  int32_t kind;                 // HadamardKind of the base order
  const int32_t *design_table;  // stored table, or the decoded sequences (kinds 5, 6)
  int32_t *work_a;              // construction tables (by kind)
  int32_t *work_b;
  int32_t *work_c;
  int32_t *base;                // base buffer: m entries (rows) or m*m (matrix)
  int32_t *sylvester_row;       // Sylvester row of order n/m (single rows)
  int32_t *result;              // result row of n entries (single rows)
  int32_t *first_row;           // row 0 of the base matrix (kinds 8, 9, when asked)
  int32_t status;               // 0, or HADAMARD_STATUS_NO_MEMORY once an allocation failed
  int32_t whole_matrix;         // the cache was set up by a whole-matrix request
} HadamardCache;

// Row r (0 <= r < n) of a Hadamard matrix of order n, or the whole matrix
// (row-major) for any negative r; null when the order has no construction, the
// arguments are out of range, or memory ran out (then the cache status is 116).
// letter: 'c' first column +1, 'r' first row +1, 'b' both, anything else none.
// With a cache the result belongs to the cache until its next request (except a
// whole matrix of an order above its base order, which is a new pool block).
int32_t *get_hadamard(HostPool *pool, int32_t n, int32_t r, HadamardCache *cache, int32_t letter);

// The first `width` entries (1 <= width <= n) of row r (0 <= r < n) of the same
// matrix, for callers that read only those: the rest of the returned row is
// undefined.  Once the order's tables are built (the first request on a cache)
// a row costs about `width` steps; a base order built from stored sequences
// (kinds 5 to 11, orders up to 1060) still builds its whole base row.  Null, the cache and the ownership of the result
// as for a single row of get_hadamard.
int32_t *get_hadamard_row_prefix(HostPool *pool, int32_t n, int32_t r, HadamardCache *cache, int32_t letter,
                                 int32_t width);

// Which construction builds order n; *design_table receives its stored table
// (null for kinds 0 to 3 and 10; for kind 12 the matrix's bits).
HadamardKind classify_hadamard_order(int32_t n, const int32_t **design_table);

// ---- Building blocks (used across the subsystem's files and by its tests) ----

// Trial-division primality of q >= 2.
int is_prime_by_trial(int32_t q);

// Row s of the Sylvester matrix of order k (1 or a power of 2) into out[0..k).
void fill_sylvester_row(int32_t s, int32_t k, int32_t *out);
// The first `width` entries of row s of every Sylvester matrix of order at
// least width (entry j is -1 to the number of bits of s AND j) into out[0..width).
void fill_sylvester_prefix(int32_t s, int32_t width, int32_t *out);

// Expands run lengths (first run -1, then alternating) into at most cap
// entries; returns the number written.
int32_t decode_sign_runs(const int32_t *runs, int32_t count, int32_t *out, int32_t cap);

// A request's view handed to the construction steps.
typedef struct HadamardBuild {
  HostPool *pool;
  int32_t *base;                // base buffer
  int32_t n;                    // base order
  int32_t r;                    // base row, negative for all rows
  const int32_t *design_table;
  HadamardCache *cache;         // or null
  int reused;                   // the cache already held the order
  int first_row_positive;
  int first_column_positive;
  int32_t *status;              // the request's status word
  int32_t width;                // entries of a single row needed (0: all n); kinds may write more
} HadamardBuild;

// Entries of a single row that a construction must write: b->width, or all.
static inline int32_t hadamard_build_width(const HadamardBuild *b) {
  return b->width > 0 && b->width < b->n ? b->width : b->n;
}

void build_hadamard_sylvester(const HadamardBuild *b);
void build_hadamard_paley_i(const HadamardBuild *b);
void build_hadamard_paley_ii(const HadamardBuild *b);
void build_hadamard_paley_ii_square(const HadamardBuild *b);
void build_hadamard_williamson(const HadamardBuild *b);
void build_hadamard_goethals_seidel(const HadamardBuild *b);
void build_hadamard_gs7(const HadamardBuild *b);
void build_hadamard_block12(HostPool *pool, int32_t *status, int32_t *base, int32_t n, const int32_t *array,
                            int32_t r, int reused, HadamardCache *cache, int first_row_positive,
                            int first_column_positive);
void build_hadamard_bordered(const HadamardBuild *b);
void build_hadamard_twin_prime(const HadamardBuild *b);
void build_hadamard_stored_matrix(const HadamardBuild *b);
// The symmetric m x m blocks A and B of the bordered array from U and V.
void hadamard_bordered_blocks(const int32_t *u, const int32_t *v, int32_t m, int32_t *a, int32_t *b);

void fill_hadamard_row_gs7(int32_t *out, const int32_t *x0, const int32_t *x1, const int32_t *x2,
                           const int32_t *x3, const int32_t *x4, const int32_t *x5, const int32_t *x6,
                           const int32_t *array, const int32_t *border_prefix, const int32_t *border_values,
                           const int32_t *row_prefix, int32_t n, int32_t r);
void fill_hadamard_row_block12(int32_t *out, const int32_t *x1, const int32_t *x2, const int32_t *x3,
                               const int32_t *array, int32_t n, int32_t r);
void fill_hadamard_row_bordered(int32_t *out, const int32_t *a, const int32_t *b, const int32_t *w,
                                const int32_t *border_values, const int32_t *row_prefix, const int32_t *array,
                                int32_t n, int32_t r);
void fill_hadamard_row_twin_prime(int32_t *out, const int32_t *p0, const int32_t *p1, const int32_t *p2,
                                  const int32_t *p3, const int32_t *s0, const int32_t *s1, int32_t n, int32_t r);

// Whole-matrix normalisation: first-row rule (columns), then first-column rule (rows).
void normalise_hadamard_matrix(int32_t *h, int32_t n, int first_row_positive, int first_column_positive);

// Pool blocks of 32-bit entries taken with the subsystem's flags, and their return.
int32_t *hadamard_take(HostPool *pool, int64_t entries);
void hadamard_give_back(HostPool *pool, void *block);
static inline void hadamard_raise_status(int32_t *status, int32_t value) {
  if (*status < value) *status = value;
}

#ifdef __cplusplus
}
#endif

#endif
