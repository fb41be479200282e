// A thread's batches of selected cells of the summary engine (cell_batch.h).
#include "estimate/cell_batch.h"

#include <string.h>

#include "estimate/engine_calls.h"
#include "setup/setup.h"

// The bytes of a batch's buffers: below the size the allocator maps on its
// own, so that the threads' batches come from their heaps, without a mapping
// made and unmade (with a flush of every processor's address cache) each.
constexpr size_t kBatchBytes = size_t(96) << 10;

CellBatch::CellBatch(const ProcContext *ctx, int32_t crossing, int32_t capacity, bool keys, const uint8_t *codes)
    : local_(*ctx), crossing_(crossing), capacity_(capacity > 0 ? capacity : 1), width_(ctx->key_width), codes_(codes),
      stride_(((size_t)(ctx->cell_buffer_size > 0 ? ctx->cell_buffer_size : 8) + 7) / 8) {
  const size_t fits = kBatchBytes / (stride_ * sizeof(double));
  if ((size_t)capacity_ > fits) capacity_ = fits > 0 ? (int32_t)fits : 1;
  buffer_.assign(stride_ * (size_t)capacity_, 0.0);
  freqs_.assign((size_t)capacity_, 0.0);
  if (keys) keys_.assign((size_t)capacity_ * (size_t)(width_ > 0 ? width_ : 1), 0);
  key_.assign((size_t)(width_ > 0 ? width_ : 1), 0);
  local_.cell_key = key_.data();
  local_.cell_buffer = buffer_.data();
}

int32_t CellBatch::read(int32_t first, int32_t count) {
  if (count > capacity_) count = capacity_;
  return engine_read_cells(local_.summary_engine, crossing_, first, count, buffer_.data(),
                           (int64_t)(buffer_.size() * sizeof(double)), (int32_t)(stride_ * sizeof(double)),
                           keys_.empty() ? nullptr : keys_.data(), (int64_t)keys_.size(), freqs_.data(), codes_);
}

int32_t CellBatch::read_at(const int32_t *positions, int32_t count) {
  if (count > capacity_) count = capacity_;
  return engine_read_cells_at(local_.summary_engine, crossing_, positions, count, buffer_.data(),
                              (int64_t)(buffer_.size() * sizeof(double)), (int32_t)(stride_ * sizeof(double)),
                              freqs_.data(), codes_);
}

void CellBatch::take(int32_t i) {
  take_into(i, &local_);
  if (!keys_.empty()) memcpy(key_.data(), key(i), sizeof(int32_t) * (size_t)width_);
}

void CellBatch::take_into(int32_t i, ProcContext *to) {
  double *cell = buffer_.data() + (size_t)i * stride_;
  to->cell_buffer = cell;
  const double *w = cell + to->cell_weights_offset / (int32_t)sizeof(double);
  // The cell's weights as the bound statistics would have them: sum, sum of
  // squares, rows, the sum of squares at its scale and the scale with a
  // weight variable, else the rows (statistic 34).
  to->cell_weight_sum = w[0];
  if (rows_weighted(to)) {
    to->cell_weight_sq_sum = w[1];
    to->cell_weight_n = w[2];
    to->cell_weight_sq_sum_at_scale = w[3];
    to->cell_weight_scale = w[4];
  }
}
