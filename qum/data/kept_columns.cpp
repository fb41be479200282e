/*
 * Gives each wanted column a fixed-width array in one mapped region, with a flag per chunk for
 * whether its rows are in. The region is mapped after every column has fitted the budget, so an
 * early return leaves region_ null and ok() false. Readers fill the arrays and call mark_chunk;
 * complete() checks the flags.
 */
#include "qum/data/kept_columns.h"

#include <algorithm>

#include "qum/data/reader.h"
#include "qum/large_memory.h"

namespace qum::data {

KeptColumns::KeptColumns(const Reader &r, const std::vector<int32_t> &vars, int64_t budget) {
  rows_ = r.nobs;
  chunk_rows_ = r.chunk_rows;
  chunks_ = (int64_t)r.chunk_offsets.size();
  if (rows_ <= 0 || chunk_rows_ <= 0 || chunks_ <= 0 || vars.empty()) return;
  size_t bytes = 0;
  for (int32_t v : vars) {
    if (std::find(vars_.begin(), vars_.end(), v) != vars_.end()) continue;
    const bool number = r.is_numeric(v);
    if (!number && r.var_length(v) < 1) {
      vars_.clear();
      return;
    }
    const size_t width = number ? sizeof(double) : (size_t)r.var_length(v);
    vars_.push_back(v);
    length_.push_back(number ? -1 : (int32_t)width);
    offset_.push_back(bytes);
    // Each column from a 64-byte boundary.
    bytes += ((width * (size_t)rows_ + 63) / 64) * 64;
    // The padding counts too: 10 doubles take 128 bytes, not 80.
    if ((int64_t)bytes > budget) {
      vars_.clear();
      return;
    }
  }
  region_bytes_ = bytes;
  region_ = static_cast<char *>(map_large_region(bytes));
  whole_ = std::make_unique<std::atomic<uint8_t>[]>((size_t)chunks_);
  for (int64_t c = 0; c < chunks_; ++c) whole_[(size_t)c].store(0, std::memory_order_relaxed);
}

KeptColumns::~KeptColumns() { unmap_large_region(region_, region_bytes_); }

int32_t KeptColumns::index_of(int32_t var) const {
  for (size_t k = 0; k < vars_.size(); ++k)
    if (vars_[k] == var) return (int32_t)k;
  return -1;
}

// The last chunk may be short: of 10 rows in chunks of 4, chunk 2 has 10 - 8 = 2.
int64_t KeptColumns::chunk_length(int64_t c) const {
  return std::max<int64_t>(0, std::min(rows_, (c + 1) * chunk_rows_) - c * chunk_rows_);
}

bool KeptColumns::complete() const {
  if (!ok()) return false;
  // Acquire pairs with the release in mark_chunk, so values written before the mark are visible.
  for (int64_t c = 0; c < chunks_; ++c)
    if (!whole_[(size_t)c].load(std::memory_order_acquire)) return false;
  return true;
}

}  // namespace qum::data
