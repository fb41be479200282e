// The units' components in a utility file.
#include "replicate/unit_file.h"

#include <algorithm>

#include "frame/host_sort.h"
#include "frame/return_codes.h"
#include "replicate/kept_rows.h"

namespace orv_rep {

int32_t UnitFile::open() {
  release();
  int32_t st = host_utilfile_create(&file_, nullptr);
  if (st >= 0) st = host_utilfile_seek(file_, UTILFILE_SEEK_START_WRITE);
  if (st < 0) {
    if (file_) host_utilfile_close(file_, 1);
    file_ = nullptr;
    return utility_file_failure(st);
  }
  pending_.reserve((size_t)kBlockRows);
  return 0;
}

// Swapping with an empty vector gives the block's memory back, which clear() would keep. Since
// file_ becomes null, a second call closes nothing.
void UnitFile::release() {
  if (file_) host_utilfile_close(file_, 1);
  file_ = nullptr;
  rows_ = 0;
  std::vector<UnitRow>().swap(pending_);
}

int32_t UnitFile::write_pending() {
  if (pending_.empty()) return 0;
  const int32_t st = host_utilfile_write(file_, pending_.data(), (int64_t)(pending_.size() * sizeof(UnitRow)));
  pending_.clear();
  return st < 0 ? utility_file_failure(st) : 0;
}

// Adds one unit's rows, which must stay together because the cursor ends a unit where the unit
// number changes. The block is checked only after the whole unit is in, so pending_ can grow past
// kBlockRows.
int32_t UnitFile::append(int32_t h, int32_t unit, const int32_t *component, const double *value, int64_t n) {
  // A unit without components still gets one row, with component -1, so that the cursor returns it
  // with empty lists instead of passing over it.
  if (n == 0) {
    pending_.push_back({(double)h, unit, -1, 0.0});
    ++rows_;
  }
  for (int64_t i = 0; i < n; ++i) {
    pending_.push_back({(double)h, unit, component[i], value[i]});
    ++rows_;
  }
  return pending_.size() >= (size_t)kBlockRows ? write_pending() : 0;
}

// rows_ counts pending rows too, so this must run after the last append and before a cursor reads
// the file, or the cursor would seek rows not yet written.
int32_t UnitFile::finish() { return file_ ? write_pending() : 0; }

int32_t UnitFile::sort_by_stratum() {
  if (int32_t st = finish(); st != 0) return st;
  if (rows_ == 0) return 0;
  // The host sort is stable: the units of a stratum keep their order.
  return sort_utility_file_by_leading_doubles(&file_, (int64_t)sizeof(UnitRow), rows_, 1) != 0 ? RC_HOST_ERROR : 0;
}

// Applies f to each row in file order, block by block, into a new file. The old file is closed and
// replaced only once every block is written; on failure file_ and its rows stay as they were.
template <class F>
int32_t UnitFile::rewrite(F f) {
  UtilityFile *out = nullptr;
  int32_t st = host_utilfile_create(&out, nullptr);
  if (st >= 0) st = host_utilfile_seek(out, UTILFILE_SEEK_START_WRITE);
  std::vector<UnitRow> block;
  for (int64_t at = 0; st >= 0 && at < rows_; at += kBlockRows) {
    const int64_t m = std::min<int64_t>(rows_ - at, kBlockRows);
    block.resize((size_t)m);
    st = host_utilfile_seek(file_, at * (int64_t)sizeof(UnitRow));
    if (st >= 0) st = host_utilfile_read(file_, block.data(), m * (int64_t)sizeof(UnitRow));
    for (int64_t i = 0; st >= 0 && i < m; ++i) f(block[(size_t)i]);
    if (st >= 0) st = host_utilfile_write(out, block.data(), m * (int64_t)sizeof(UnitRow));
  }
  if (st < 0) {
    if (out) host_utilfile_close(out, 1);
    return utility_file_failure(st);
  }
  host_utilfile_close(file_, 1);
  file_ = out;
  return 0;
}

int32_t UnitFile::order_by_unit(const std::vector<int32_t> &rank, const std::vector<int32_t> &place,
                                const std::vector<int32_t> *strata) {
  if (int32_t st = finish(); st != 0) return st;
  if (rows_ == 0) return 0;
  // The sort key is a row's leading double, so the stratum field is lent to the unit's place. The
  // unit is renumbered first, so place and strata are indexed by the new number: with rank[0] = 2,
  // unit 0 becomes 2 and sorts by place[2].
  if (int32_t st = rewrite([&](UnitRow &r) {
        if (!rank.empty()) r.unit = rank[(size_t)r.unit];
        r.stratum = (double)place[(size_t)r.unit];
      });
      st != 0)
    return st;
  // The host sort is stable: a unit's rows keep their order.
  if (sort_utility_file_by_leading_doubles(&file_, (int64_t)sizeof(UnitRow), rows_, 1) != 0) return RC_HOST_ERROR;
  // Without strata the rows keep the place in their stratum field, and that is what a cursor then
  // returns as the stratum.
  if (!strata) return 0;
  return rewrite([&](UnitRow &r) { r.stratum = (double)(*strata)[(size_t)r.unit]; });
}

// The row at the cursor, without moving past it; null at the end or after a failed read, which
// status_ tells apart. The pointer holds only until the next refill of buffer_.
const UnitRow *UnitFile::Cursor::peek() {
  if (at_ < buffer_.size()) return &buffer_[at_];
  const UnitFile &f = *file_;
  const int64_t left = f.rows_ - next_;
  if (left <= 0 || status_ != 0) return nullptr;
  const int64_t m = std::min<int64_t>(left, kBlockRows);
  buffer_.resize((size_t)m);
  int32_t st = host_utilfile_seek(f.file_, next_ * (int64_t)sizeof(UnitRow));
  if (st >= 0) st = host_utilfile_read(f.file_, buffer_.data(), m * (int64_t)sizeof(UnitRow));
  if (st < 0) {
    status_ = utility_file_failure(st);
    buffer_.clear();
    return nullptr;
  }
  next_ += m;
  at_ = 0;
  return &buffer_[0];
}

// Returns 1 with a unit, 0 at the end, and the negated code on failure, which callers negate back.
int32_t UnitFile::Cursor::next(Unit &u) {
  u.component.clear();
  u.value.clear();
  const UnitRow *row = peek();
  if (!row) return status_ != 0 ? -status_ : 0;
  u.unit = row->unit;
  u.stratum = (int32_t)row->stratum;
  // Peeking again after each row lets a unit run across blocks.
  for (; row && row->unit == u.unit; row = peek()) {
    if (row->component >= 0) {
      u.component.push_back(row->component);
      u.value.push_back(row->value);
    }
    ++at_;
  }
  // A read that fails partway through a unit also ends the loop, so the status is tested again
  // lest a partial unit pass as whole.
  return status_ != 0 ? -status_ : 1;
}

}  // namespace orv_rep
