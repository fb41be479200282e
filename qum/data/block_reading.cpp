// Reading a data set in blocks of columns and in chunks of rows.
#include "qum/data/dataset.h"

#include <sys/stat.h>
#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "qum/data/install.h"
#include "qum/data/name_table.h"
#include "qum/data/names.h"
#include "qum/data/reader.h"
#include "qum/data/scan.h"
#include "qum/data/sidecar.h"
#include "qum/data/values.h"
#include "qum/catalogue.h"
#include "qum/files.h"
#include "qum/parallel.h"
#include "qum/data/dataset_internal.h"

namespace qum::data {

using detail::buffer_bytes;
using detail::cut_utf8;


// ---------------------------------------------------------------------------
// Block reading

ColumnBlock::ColumnBlock(HostDataSet *data, std::vector<int32_t> numeric_vars, std::vector<int32_t> char_vars,
                         int32_t block_rows)
    : data_(data), num_vars_(std::move(numeric_vars)), char_vars_(std::move(char_vars)),
      capacity_(std::max(block_rows, 1)) {
  // Needs an input data set, with numeric variables in the first list and character ones in the
  // second. Anything else leaves ok_ false, on which the readers below refuse to work.
  Reader *r = Reader::from(data);
  if (!r || r->output) {
    ok_ = false;
    return;
  }
  for (int32_t v : num_vars_)
    if (!r->valid_var(v) || !r->is_numeric(v)) ok_ = false;
  for (int32_t v : char_vars_)
    if (!r->valid_var(v) || r->is_numeric(v)) ok_ = false;
  if (!ok_) {
    message(kDataGroup, 26, r->name.c_str());
    return;
  }
  // Variable numbers count from 1 and columns from 0; what is kept is the position of each field
  // in a record.
  for (int32_t v : num_vars_) num_fields_.push_back(r->columns[(size_t)v - 1].field);
  for (int32_t v : char_vars_) char_fields_.push_back(r->columns[(size_t)v - 1].field);
  last_.assign(num_vars_.size(), LastText{});
  for (int32_t v : char_vars_) char_length_.push_back(r->var_length(v));
  chars_.resize(char_vars_.size());
}

// Numbers lie column after column, stride_ cells each, so a larger stride moves every column but
// the first: going from 64 to 128 rows, the second one moves from cell 64 to cell 128. Only the
// rows_ cells already filled are copied, and the new ones stay uninitialised until put_row writes
// them.
void ColumnBlock::hold(int64_t rows) {
  const int32_t want = (int32_t)std::clamp<int64_t>(rows, 1, capacity_);
  if (want <= stride_) return;
  auto numbers = std::make_unique_for_overwrite<double[]>(num_vars_.size() * (size_t)want);
  for (size_t k = 0; k < num_vars_.size() && rows_ > 0; ++k)
    std::memcpy(numbers.get() + k * (size_t)want, numeric_.get() + k * (size_t)stride_, sizeof(double) * (size_t)rows_);
  numeric_ = std::move(numbers);
  // Each text column has its own buffer with its rows packed one after another, so growing it
  // leaves the earlier rows in place.
  for (size_t k = 0; k < chars_.size(); ++k) chars_[k].resize((size_t)char_length_[k] * (size_t)want, ' ');
  stride_ = want;
}

namespace {

// The bytes of a text of at most 16 bytes followed by kFieldReadPad readable
// ones, zero after its end.
[[gnu::always_inline]] inline void short_text_bytes(const char *p, uint32_t n, uint64_t &lo, uint64_t &hi) {
  // Both loads may run past the text, hence the padding it needs. The masks keep its first bytes
  // because on a little-endian machine these are the low bits: a 3-byte text keeps 24 bits of lo
  // and none of hi. A full 8 bytes is taken apart, since a shift by 64 is undefined.
  uint64_t a, b;
  std::memcpy(&a, p, 8);
  std::memcpy(&b, p + 8, 8);
  const uint32_t na = n < 8 ? n : 8, nb = n - na;
  lo = na == 8 ? a : a & ((uint64_t(1) << (8 * na)) - 1);
  hi = nb == 8 ? b : b & ((uint64_t(1) << (8 * nb)) - 1);
}

}  // namespace

// Writes at row rows_ and leaves the count to the caller, who must have made room with hold.
void ColumnBlock::put_row(const CsvCursor &c) {
  for (size_t k = 0; k < num_fields_.size(); ++k) {
    double &dst = numeric_[k * (size_t)stride_ + (size_t)rows_];
    const std::string_view f = c.field((size_t)num_fields_[k]);
    // A longer text does not fit the two words of the cache, so it is parsed directly and the
    // remembered text stays.
    if (f.size() > 16) {
      if (parse_padded(f, dst) == FieldValue::Invalid) dst = missing_value();
      continue;
    }
    LastText &last = last_[k];
    uint64_t lo, hi;
    short_text_bytes(f.data(), (uint32_t)f.size(), lo, hi);
    // A text equal to the column's last one reuses its value without parsing. The length is
    // compared too, because zero bytes at the end of a text look like the cleared ones after it.
    if (lo == last.lo && hi == last.hi && (uint32_t)f.size() == last.length) {
      dst = last.value;
      continue;
    }
    // An invalid text is remembered with its missing value, so its repeats come out missing as
    // well.
    if (parse_padded(f, dst) == FieldValue::Invalid) dst = missing_value();
    last = LastText{lo, hi, (uint32_t)f.size(), dst};
  }
  for (size_t k = 0; k < char_fields_.size(); ++k) {
    // The cut keeps the text within the column's length, so the blank fill below can't get a
    // negative count: "ab" in a column of 8 gets six blanks.
    std::string_view f = cut_utf8(trim_right(c.field((size_t)char_fields_[k])), (size_t)char_length_[k]);
    char *dst = chars_[k].data() + (size_t)rows_ * (size_t)char_length_[k];
    std::memcpy(dst, f.data(), f.size());
    std::memset(dst + f.size(), ' ', (size_t)char_length_[k] - f.size());
  }
}

BlockReader::BlockReader(HostDataSet *data, std::vector<int32_t> numeric_vars, std::vector<int32_t> char_vars,
                         int32_t block_rows)
    : ColumnBlock(data, std::move(numeric_vars), std::move(char_vars), block_rows) {}

// Goes back to the start of the group in hand, or enters the first group if none was started;
// false once the groups are used up.
bool BlockReader::rewind() {
  Reader *r = Reader::from(data_);
  return ok_ && r && r->reposition(REPOS_GROUP_START) == 0;
}

// Returns the number of rows read, fewer than capacity_ when the group ends first, or -1 on a
// failure.
int32_t BlockReader::next() {
  Reader *r = Reader::from(data_);
  rows_ = 0;
  if (!ok_ || !r) return -1;
  r->set_current_row(false);
  // Starting from no room, the stride goes 64, 128, 256 and so on, so a large capacity costs
  // little memory on a short group.
  while (rows_ < capacity_) {
    Reader::Step s = r->advance();
    if (s == Reader::Step::Error) return -1;
    if (s == Reader::Step::End) break;
    // Room grows with the rows read, up to what the data set has left.
    if (rows_ == stride_)
      hold((int64_t)rows_ + std::min<int64_t>(std::max<int32_t>(stride_, 64), r->nobs - r->current_obs));
    put_row(r->cursor);
    ++rows_;
  }
  r->set_current_row(false);
  return rows_;
}

// Zero tells the caller that chunks can't be used. BY variables rule them out because chunks are
// cut by row number, without regard to groups.
int64_t ChunkReader::chunk_count(const HostDataSet *data) {
  Reader *r = Reader::from(data);
  if (!r || r->output || !r->by_vars.empty() || r->chunk_rows <= 0) return 0;
  return (int64_t)r->chunk_offsets.size();
}

int64_t ChunkReader::chunk_rows(const HostDataSet *data) {
  Reader *r = Reader::from(data);
  return r ? r->chunk_rows : 0;
}

ChunkReader::ChunkReader(HostDataSet *data, std::vector<int32_t> numeric_vars, std::vector<int32_t> char_vars,
                         int32_t block_rows)
    : ColumnBlock(data, std::move(numeric_vars), std::move(char_vars), block_rows) {}

ChunkReader::~ChunkReader() = default;

// Keeps only the first failure with its row and offset, and returns false so that callers can
// return it directly. It writes nothing to the shared Reader; report_failure does that.
bool ChunkReader::fail(std::string why, int64_t offset) {
  if (failure_.empty()) {
    failure_ = std::move(why);
    failure_obs_ = next_obs_;
    failure_offset_ = offset;
  }
  rows_ = 0;
  return false;
}

bool ChunkReader::start(int64_t chunk) {
  Reader *r = Reader::from(data_);
  rows_ = 0;
  if (!ok_ || !r) return false;
  if (chunk < 0 || (size_t)chunk >= r->chunk_offsets.size())
    return fail("a chunk outside the rows was asked for", r->data_offset);
  // With 1000 rows a chunk and 2500 in all, chunk 2 covers rows 2000 up to but not including 2500.
  next_obs_ = chunk * r->chunk_rows;
  end_obs_ = std::min(r->nobs, next_obs_ + r->chunk_rows);
  // Room for the whole chunk or a full block, whichever is less, is made once; next stops at the
  // same two bounds and so need not grow it.
  hold(end_obs_ - next_obs_);
  chunk_ = chunk;
  keep_ = nullptr;
  // Rows are passed on to the kept columns only if this reader reads all of them, because a chunk
  // is marked as a whole. Text lengths must agree too, as the bytes are copied unchanged.
  if (KeptColumns *kept = r->kept_columns.get(); kept && kept->ok()) {
    keep_from_.assign(kept->count(), -1);
    bool all = true;
    for (size_t k = 0; k < kept->count() && all; ++k) {
      const auto &vars = kept->numeric(k) ? num_vars_ : char_vars_;
      const auto at = std::find(vars.begin(), vars.end(), kept->var(k));
      all = at != vars.end();
      if (!all) break;
      keep_from_[k] = (int32_t)(at - vars.begin());
      all = kept->numeric(k) || char_length_[(size_t)keep_from_[k]] == kept->text_length(k);
    }
    if (all) keep_ = kept;
  }
  const int64_t at = r->chunk_offsets[(size_t)chunk];
  // The cursor is opened for the first chunk and then reused, with a seek for each later one.
  if (!cursor_) {
    auto c = std::make_unique<CsvCursor>();
    std::string why;
    // Of a record only the fields up to the last one read here are kept.
    int32_t last = 0;
    for (int32_t f : num_fields_) last = std::max(last, f);
    for (int32_t f : char_fields_) last = std::max(last, f);
    c->set_field_limit((size_t)last + 1);
    if (!c->open(r->path, why, std::min(buffer_bytes(), kThreadBuffer))) return fail(why, at);
    cursor_ = std::move(c);
  }
  if (!cursor_->seek(at)) return fail(cursor_->error(), at);
  return true;
}

int32_t ChunkReader::next() {
  Reader *r = Reader::from(data_);
  rows_ = 0;
  // start does not clear failure_, so after a failure every later call returns -1.
  if (!ok_ || !r || !cursor_ || !failure_.empty()) return -1;
  while (rows_ < capacity_ && next_obs_ < end_obs_) {
    // Taken before the read, so that a failure points at the start of the record concerned.
    const int64_t at = cursor_->tell();
    CsvCursor::Status st = cursor_->next();
    if (st != CsvCursor::Status::Record) {
      fail(st == CsvCursor::Status::Error ? cursor_->error() : "the file is shorter than when it was opened", at);
      return -1;
    }
    size_t n = cursor_->field_count();
    // In a file of one field a blank line is a row of its own, whatever its field count.
    if (n != (size_t)r->nfields && !(r->nfields == 1 && cursor_->record_blank())) {
      fail(catalogue_text(212, 33, (int64_t)n, (int64_t)r->nfields), at);
      return -1;
    }
    put_row(*cursor_);
    ++rows_;
    ++next_obs_;
  }
  if (keep_) keep_rows();
  return rows_;
}

// Copies the block to its own row numbers: with next_obs_ at 2500 and 500 rows in hand it starts
// at row 2000. Chunks don't overlap, so readers on different chunks write to separate ranges.
void ChunkReader::keep_rows() {
  const int64_t first = next_obs_ - rows_;
  for (size_t k = 0; k < keep_->count(); ++k) {
    const size_t from = (size_t)keep_from_[k];
    if (keep_->numeric(k)) {
      std::memcpy(keep_->numbers(k) + first, column(from), sizeof(double) * (size_t)rows_);
    } else {
      const size_t len = (size_t)keep_->text_length(k);
      std::memcpy(keep_->texts(k) + (size_t)first * len, chars_[from].data(), len * (size_t)rows_);
    }
  }
  // The chunk's rows were all read by this reader since its start.
  if (next_obs_ == end_obs_) keep_->mark_chunk(chunk_);
}

// The failing row is put into the Reader first, since read_failure is given only the reason and
// the offset.
void ChunkReader::report_failure() {
  Reader *r = Reader::from(data_);
  if (!r || failure_.empty()) return;
  r->next_obs = failure_obs_;
  r->read_failure(failure_, failure_offset_);
}


}  // namespace qum::data
