// The passes of the replicate quantiles in memory over eight replicates
// whose row weights are a design weight times a unit's factor, on the
// processor's 256-bit vectors with fused multiply-add where it has them:
// four replicates a vector, the same running sums bit for bit as the passes
// of two replicates a vector (replicate_quantiles.cpp) form, step for step
// (the rule pass_plus, frame/twice_precision.h), a row of no weight passed
// over.  A product's error is the one exact number whichever way it is found
// (a fused multiply-add here, splitting the factors there), and nothing else
// is contracted: this file is built with -ffp-contract=off.
#ifndef ORV_REPLICATE_WIDE_PASSES_H
#define ORV_REPLICATE_WIDE_PASSES_H

#include <stdint.h>

namespace orv_rep {

// How a pass forms its lanes' weights and sums:
//  - exact_low: the products exact and the low parts added without
//    rounding (low_sums_exact): no bound to add;
//  - exact: the products exact (factors 0 and powers of 2), the low parts'
//    rounding bounded;
//  - split: the products' errors found and added, their rounding bounded
//    (every product split as exact_product splits it);
//  - split_positive: the same where every weight and factor is positive
//    (Fay's factors): every row kept, none passed over.
enum class WideSums { exact_low, exact, split, split_positive };

// One column and the factors of a pass's eight lanes: n rows of design
// weight weight[k] in unit unit[k]; fac[8 u + l] lane l's factor of unit u.
struct WidePassColumn {
  const double *weight = nullptr;
  const int32_t *unit = nullptr;
  int64_t n = 0;
  const double *fac = nullptr;
  int64_t block = 256;  // rows of a block
};
// Where the running sum and the count of kept rows at the end of every
// block go: lane l's of block b at [l blocks + b].
struct WidePassCheckpoints {
  double *hi = nullptr, *lo = nullptr, *err = nullptr;
  int64_t *count = nullptr;
  int64_t blocks = 0;
};

// Whether the passes take the wide vectors: by default where the processor
// has them (AVX2 and FMA); set_wide_passes(false) keeps them to two
// replicates a vector (the tests compare the two), and true where the
// processor lacks them leaves them off.
bool wide_passes();
void set_wide_passes(bool on);

// The pass of the eight lanes over the column.
void wide_pass(WideSums kind, const WidePassColumn &c, const WidePassCheckpoints &out);

}  // namespace orv_rep

#endif
