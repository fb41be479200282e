// The kept rows of a group pass, in memory or in a utility file.
#include "replicate/kept_rows.h"

#include <string.h>

#include <algorithm>

#include "frame/return_codes.h"

namespace orv_rep {

int32_t utility_file_failure(int32_t st) {
  host_report_status(nullptr, st);
  return RC_HOST_ERROR;
}

int64_t kept_rows_budget() {
  int64_t memory = 0;
  host_memory_setting(&memory, 0);
  // With no positive setting the budget is 0, so the first row appended already goes to the
  // utility file.
  return memory > 0 ? memory / 2 : 0;
}

void KeptRows::begin(int32_t width, int64_t budget, int64_t expected) {
  release();
  // A width of at least 1 keeps the division by row_bytes below and the steps of renumber's loop
  // from being zero.
  width_ = width > 0 ? width : 1;
  budget_ = budget;
  // Room for the rows expected, or for as many as the budget holds (pages
  // not touched until written), so that the rows never grow by copying.
  const int64_t row_bytes = (int64_t)width_ * (int64_t)sizeof(double);
  const int64_t rows = std::min(expected, budget_ / row_bytes);
  if (rows > 0) memory_.reserve((size_t)rows * (size_t)width_);
}

void KeptRows::release() {
  if (file_) host_utilfile_close(file_, 1);
  file_ = nullptr;
  // Swapping with an empty vector gives the storage back, which clear() would not do.
  LargeVector<double>().swap(memory_);
  LargeVector<double>().swap(pending_);
  std::vector<int32_t>().swap(rank_);
  rank_column_ = -1;
  count_ = 0;
}

int32_t KeptRows::spill() {
  UtilityFileAttrs attrs;
  memset(&attrs, 0, sizeof attrs);
  memset(attrs.name, ' ', sizeof attrs.name);
  memcpy(attrs.type, "UTILITY ", 8);
  attrs.flags = 0x80000008u;
  int32_t st = host_utilfile_create(&file_, &attrs);
  if (st >= 0) st = host_utilfile_seek(file_, UTILFILE_SEEK_START_WRITE);
  if (st < 0) {
    if (file_) host_utilfile_close(file_, 1);
    file_ = nullptr;
    return utility_file_failure(st);
  }
  // The rows change hands only once the file is open, so a failed create or seek leaves them in
  // memory_.
  pending_.swap(memory_);
  LargeVector<double>().swap(memory_);
  const int32_t st2 = write_pending();
  LargeVector<double>().swap(pending_);  // the rows' memory goes back
  return st2;
}

int32_t KeptRows::write_pending() {
  if (pending_.empty()) return 0;
  const int32_t st = host_utilfile_write(file_, pending_.data(), (int64_t)(pending_.size() * sizeof(double)));
  pending_.clear();
  return st < 0 ? utility_file_failure(st) : 0;
}

int32_t KeptRows::append(const double *row) {
  const size_t w = (size_t)width_;
  if (file_) {
    // spill leaves pending_ without storage, so the first row after it reserves one block, which
    // later writes reuse.
    if (pending_.capacity() == 0) pending_.reserve((size_t)kBlockRows * w);
    pending_.insert(pending_.end(), row, row + w);
    ++count_;
    return pending_.size() >= (size_t)kBlockRows * w ? write_pending() : 0;
  }
  // The test counts the new row too: with width 3 and a budget of 60 bytes, two rows take 48 and
  // stay, and the third would make 72, so all three go to the file.
  if ((int64_t)((memory_.size() + w) * sizeof(double)) > budget_) {
    if (int32_t st = spill(); st != 0) return st;
    // file_ is set now, so this call takes the branch above and goes no deeper.
    return append(row);
  }
  memory_.insert(memory_.end(), row, row + w);
  ++count_;
  return 0;
}

double *KeptRows::room(int64_t n) {
  const size_t w = (size_t)width_;
  if (file_ || n <= 0 || (int64_t)((memory_.size() + (size_t)n * w) * sizeof(double)) > budget_) return nullptr;
  const size_t at = memory_.size();
  memory_.resize(at + (size_t)n * w);
  // The rows count as soon as they are given out, and the pointer holds only until memory_ next
  // grows or is released.
  count_ += n;
  return memory_.data() + at;
}

// Cursors read only what is in the file, so this must come before reading, or the last partial
// block is counted but not found there.
int32_t KeptRows::finish() { return file_ ? write_pending() : 0; }

void KeptRows::renumber(int32_t column, std::vector<int32_t> rank) {
  if (column < 0 || column >= width_) return;
  if (!file_) {
    for (size_t at = (size_t)column; at < memory_.size(); at += (size_t)width_) {
      double &v = memory_[at];
      // With rank {2, 0, 1} a value of 1 becomes 0; negative, too large or NaN values stay as they
      // are.
      if (v >= 0 && v < (double)rank.size()) v = rank[(size_t)v];
    }
    return;
  }
  rank_column_ = column;
  rank_ = std::move(rank);
}

const double *KeptRows::Cursor::next_block(int64_t *n) {
  *n = 0;
  KeptRows &k = *rows_;
  const int64_t left = k.count_ - next_;
  if (status_ != 0) return nullptr;
  if (left <= 0) return k.memory_.data();  // any pointer: no rows
  const size_t w = (size_t)k.width_;
  if (!k.file_) {
    *n = left;
    const double *p = k.memory_.data() + (size_t)next_ * w;
    next_ = k.count_;
    return p;
  }
  // 10000 rows come as blocks of 4096, 4096 and 1808.
  const int64_t m = std::min<int64_t>(left, kBlockRows);
  buffer_.resize((size_t)m * w);
  // Each block seeks to its own byte offset, since cursors share the file and another may have
  // moved its position.
  int32_t st = host_utilfile_seek(k.file_, next_ * (int64_t)w * (int64_t)sizeof(double));
  if (st >= 0) st = host_utilfile_read(k.file_, buffer_.data(), m * (int64_t)w * (int64_t)sizeof(double));
  if (st < 0) {
    // The status stays set, so every later call returns null without reading again.
    status_ = utility_file_failure(st);
    return nullptr;
  }
  if (k.rank_column_ >= 0)
    for (size_t at = (size_t)k.rank_column_; at < buffer_.size(); at += w) {
      double &v = buffer_[at];
      if (v >= 0 && v < (double)k.rank_.size()) v = k.rank_[(size_t)v];
    }
  next_ += m;
  *n = m;
  return buffer_.data();
}

const double *KeptRows::Cursor::next_row() {
  // Both counts start at 0, so the first call fetches a block.
  if (taken_ >= in_block_) {
    block_ = next_block(&in_block_);
    taken_ = 0;
    if (!block_ || in_block_ == 0) return nullptr;
  }
  return block_ + (size_t)(taken_++) * (size_t)rows_->width_;
}

}  // namespace orv_rep
