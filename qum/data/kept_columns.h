// The columns of a data set without BY variables kept in memory from one
// pass over its rows in chunks for a later read of them in blocks
// (host_keep_group_columns): the module names the columns before a pass that
// reads them (the summary engine's), every ChunkReader that reads them all
// copies each chunk it reads whole into their arrays, and a read of the
// group's blocks whose columns are all kept takes the chunks from there
// instead of reading the file again, block for block as it would have read
// them.  The values are those the readers parsed, so the blocks are the same
// to the bit.  A read of the group's blocks that they cannot serve (a column
// not kept, or a chunk not kept whole) drops them before it reads the file,
// so that its chunks are not copied into columns of no further use.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qum::data {

class Reader;

class KeptColumns {
 public:
  // The columns of `vars` (valid, of reader r, which has chunks) for r's
  // rows; empty (ok() false) when they would take more than `budget` bytes.
  KeptColumns(const Reader &r, const std::vector<int32_t> &vars, int64_t budget);
  ~KeptColumns();
  KeptColumns(const KeptColumns &) = delete;
  KeptColumns &operator=(const KeptColumns &) = delete;

  bool ok() const { return region_ != nullptr; }
  size_t count() const { return vars_.size(); }
  int32_t var(size_t k) const { return vars_[k]; }
  // Column k's index among those kept, or -1.
  int32_t index_of(int32_t var) const;
  bool numeric(size_t k) const { return length_[k] < 0; }
  int32_t text_length(size_t k) const { return length_[k]; }
  double *numbers(size_t k) const { return reinterpret_cast<double *>(region_ + offset_[k]); }
  char *texts(size_t k) const { return region_ + offset_[k]; }
  // The rows of chunk c.
  int64_t chunk_first(int64_t c) const { return c * chunk_rows_; }
  int64_t chunk_length(int64_t c) const;
  // Chunk c is kept whole (by the thread that read it; seen by others once
  // the pass that read it has ended).
  void mark_chunk(int64_t c) { whole_[(size_t)c].store(1, std::memory_order_release); }
  // Every chunk is kept whole.
  bool complete() const;

 private:
  std::vector<int32_t> vars_;
  std::vector<int32_t> length_;  // -1 for a number, else the text's bytes
  std::vector<size_t> offset_;
  int64_t rows_ = 0, chunk_rows_ = 0, chunks_ = 0;
  std::unique_ptr<std::atomic<uint8_t>[]> whole_;
  char *region_ = nullptr;
  size_t region_bytes_ = 0;
};

}  // namespace qum::data
