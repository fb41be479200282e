// The cells of a selection of the summary engine read many at a time
// (engine_read_cells) by one thread, and a copy of the step record whose cell
// in hand is one of them: its cell buffer, key and cell weights are those of
// that cell, as a read of the cell alone would leave them, so that the
// estimators of one cell run on it unchanged.  Passes over many cells read
// them so on the host's threads (host_run_ranges), each thread a batch at a
// time, and their results do not depend on the threads: each vector is
// accumulated by one thread, in listing order.
#ifndef ORV_ESTIMATE_CELL_BATCH_H
#define ORV_ESTIMATE_CELL_BATCH_H

#include <stdint.h>

#include <vector>

#include "setup/proc_context.h"

class CellBatch {
 public:
  // Cells are read at most `capacity` at a time (keys too when `keys`); only
  // the statistics of the codes flagged in codes[0..99] when codes is not
  // null (the others of the cell in hand then read 0).
  CellBatch(const ProcContext *ctx, int32_t crossing, int32_t capacity, bool keys, const uint8_t *codes = nullptr);
  // Reads cells [first, first + count) of the selection (count <= capacity):
  // 0, or the engine's status.
  int32_t read(int32_t first, int32_t count);
  // Reads the cells at listing positions positions[0 .. count) of the
  // selection (count <= capacity), cell i of the batch at positions[i]: 0,
  // or the engine's status.
  int32_t read_at(const int32_t *positions, int32_t count);
  // Cell i of the batch becomes the cell in hand of ctx().
  void take(int32_t i);
  // Cell i of the batch becomes the cell in hand of `to` (its buffer and cell
  // weights; not its key), as a read of the cell alone into a buffer of the
  // batch would leave them: the caller puts to->cell_buffer back.
  void take_into(int32_t i, ProcContext *to);
  ProcContext *ctx() { return &local_; }
  double freq(int32_t i) const { return freqs_[(size_t)i]; }
  const int32_t *key(int32_t i) const { return keys_.data() + (size_t)i * (size_t)width_; }
  int32_t capacity() const { return capacity_; }

 private:
  ProcContext local_;
  int32_t crossing_, capacity_, width_;
  const uint8_t *codes_;
  size_t stride_;                // doubles a cell
  std::vector<double> buffer_;   // zero-filled: what no read writes reads 0, as in the step's buffer
  std::vector<int32_t> keys_, key_;
  std::vector<double> freqs_;
};

// The first failure of a pass over cells shared out over threads: the one
// with the smallest position in the pass (cell, then the order within the
// cell) is reported, as one thread walking the cells in order would have.
struct CellFailure {
  int64_t at = INT64_MAX;  // the position; INT64_MAX: none
  int32_t kind = 0;        // what to report (the pass's own codes)
  int32_t status = 0;      // a host status, or a data-error number
  void note(int64_t where, int32_t k, int32_t st) {
    if (where < at) {
      at = where;
      kind = k;
      status = st;
    }
  }
  bool failed() const { return at != INT64_MAX; }
};

#endif
