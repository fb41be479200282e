// Streaming quantile sketch: keeps every weighted observation while fewer
// than k have arrived, then k markers moved by the P-squared rule of Jain and
// Chlamtac (extended to k markers and to weights).  The capacity k is not
// stored: every call passes it.
#ifndef ORV_NUMERIC_QUANTILE_SKETCH_H
#define ORV_NUMERIC_QUANTILE_SKETCH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QuantileSketch {
  int32_t count;         // observations added
  double total_weight;
  double lower_extreme;  // "." until set
  double upper_extreme;
  double markers[];      // k heights (ascending; a first height "." = invalid), then k positions
} QuantileSketch;

#define SKETCH_STATUS_WEIGHT_OVERFLOW 336083          // 0x520D3
#define SKETCH_STATUS_MERGE_FAILED ((int32_t)0x80000000u)

// Bytes of a sketch of capacity k, and an empty sketch.
size_t sketch_size(int32_t k);
void sketch_init(QuantileSketch *sketch, int32_t k);
int32_t sketch_add(QuantileSketch *sketch, int32_t k, double x, double w);
// scratch: a buffer of sketch_size(k) bytes.
int32_t sketch_merge(QuantileSketch *target, const QuantileSketch *source, int32_t k, QuantileSketch *scratch);
// *result = the p-quantile under a percentile definition 1 to 6 ("." for an
// invalid or empty sketch); returns 0.
int32_t sketch_quantile(const QuantileSketch *sketch, int32_t k, double p, double *result, int32_t definition);
// The interpolation weight between the two order-statistic positions.
double percentile_position(int32_t definition, double n, double p, double *lower, double *upper);

#ifdef __cplusplus
}
#endif

#endif
