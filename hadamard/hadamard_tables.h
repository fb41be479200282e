// Constant design tables of the Hadamard constructions (read-only, shared).
#ifndef ORV_HADAMARD_HADAMARD_TABLES_H
#define ORV_HADAMARD_HADAMARD_TABLES_H

#include <stdint.h>

#include "hadamard/hadamard.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { HADAMARD_SMALL_PRIME_COUNT = 25 };
extern const int32_t HADAMARD_SMALL_PRIMES[HADAMARD_SMALL_PRIME_COUNT];

// An order answered from the stored list, with the table its construction reads.
typedef struct HadamardStoredOrder {
  int32_t order;
  HadamardKind kind;
  const int32_t *table;
} HadamardStoredOrder;
extern const HadamardStoredOrder HADAMARD_STORED_ORDERS[];
extern const int HADAMARD_STORED_ORDER_COUNT;

// 4 x 4 block selectors and border sign tables (row-major).
extern const int32_t HADAMARD_WILLIAMSON_ARRAY[16];
extern const int32_t HADAMARD_GS7_ARRAY[16];
extern const int32_t HADAMARD_GS_ARRAY[16];
extern const int32_t HADAMARD_BORDERED_ARRAY[16];
extern const int32_t HADAMARD_GS7_BORDER_PREFIX[16];
extern const int32_t HADAMARD_GS7_BORDER_VALUES[16];
extern const int32_t HADAMARD_GS7_ROW_PREFIX[16];
extern const int32_t HADAMARD_BORDERED_BORDER_VALUES[16];
extern const int32_t HADAMARD_BORDERED_ROW_PREFIX[16];

// 12 x 12 block selectors of the block-12 orders.
extern const int32_t HADAMARD_BLOCK12_ARRAY_A[144];
extern const int32_t HADAMARD_BLOCK12_ARRAY_B[144];

// Sign-run tables chosen by the order inside a construction.
typedef struct HadamardRunTable {
  const int32_t *runs;
  int32_t count;
} HadamardRunTable;
// X1, X2, X3 of a block-12 order; false when the order has none.
int hadamard_block12_runs(int32_t n, HadamardRunTable out[3]);
// U, V, W of a bordered order; false when the order has none.
int hadamard_bordered_runs(int32_t n, HadamardRunTable out[3]);
// Character runs of a kind-7 order (the design table's run count).
int32_t hadamard_paley_square_run_count(int32_t n);

// The order-324 patterns P0..P3 (16 entries) and block choices S0, S1 (18 entries).
extern const int32_t *const HADAMARD_TWIN_PRIME_PATTERNS[4];
extern const int32_t *const HADAMARD_TWIN_PRIME_BLOCK_SELECT[2];

#ifdef __cplusplus
}
#endif

#endif
