// Statistics of the engine cell just read, an overflow marked where it
// feeds one (cell_reads.h).
#include "estimate/cell_reads.h"

#include <string.h>

#include <mutex>

double read_cell_statistic(ProcContext *ctx, const DodaSlotTable *t, int32_t k) {
  double v;
  memcpy(&v, static_cast<const char *>(ctx->cell_buffer) + t->offset[k], sizeof v);
  if (!is_special_value(v) || is_missing_value(v)) return v;
  int32_t bits = 0;
  switch (k) {
    case DODA_SUM: bits = DODA_OVERFLOW_TOTAL | DODA_OVERFLOW_VARSUM; break;
    case DODA_MEAN: bits = DODA_OVERFLOW_MEAN; break;
    case DODA_CELL_DEV:
    case DODA_CELL_DEV_LO: bits = DODA_OVERFLOW_MEAN | DODA_OVERFLOW_VAR; break;
    // The values' own sums of squares as they are mark nothing: the
    // variances are formed from the units' sums or from the engine's sums at
    // its scales, held at a power of 2 (those mark where they overflow), so
    // that squares past the largest number say nothing of them.
    case DODA_CSS:
    case DODA_SUMSQWGT_X:
    case DODA_SUMSQWGT_X2: return v;
    // (A co-moment of the weights that the engine marks -infinity lost the
    // digits of weights far below the others' in its merges: the pass that
    // forms the cell's variances marks its own vector, cell_weights_lost.)
    case DODA_CM_WW:
    case DODA_CM_WW_AT_SCALE:
      if (v < 0) return v;
      bits = DODA_OVERFLOW_VAR | DODA_OVERFLOW_VARSUM;
      break;
    case DODA_CM_RR:
    case DODA_CM_RW:
    case DODA_CSS_AT_SCALE:
    case DODA_CM_RR_AT_SCALE:
    case DODA_CM_RW_AT_SCALE:
    case DODA_SUMSQWGT_AT_SCALE: bits = DODA_OVERFLOW_VAR | DODA_OVERFLOW_VARSUM; break;
    default: return v;
  }
  // The threads of a pass over cells may meet overflows at once: the bits
  // gather the same whatever their order.
  static std::mutex overflow_bits;
  std::lock_guard<std::mutex> g(overflow_bits);
  for (int32_t i = 0; i < ctx->continuous_count; ++i)
    if (ctx->continuous_vars[i].slots == t) {
      double *s = ctx->column_stats[i].slot;
      const int32_t have = is_special_value(s[DODA_OVERFLOW]) ? 0 : (int32_t)s[DODA_OVERFLOW];
      s[DODA_OVERFLOW] = (double)(have | bits);
      break;
    }
  return v;
}
