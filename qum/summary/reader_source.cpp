// The summary engine's rows from its input data set: the data layer's block
// reader over the current BY group.
#include <memory>
#include <optional>
#include <string_view>

#include "qum/data/dataset.h"
#include "qum/parallel.h"
#include "qum/summary/engine.h"

namespace qum::summary {

namespace {

// Feeds the engine rows of one data set, either in sequence through a single block reader or in
// chunks through separate readers. prepare() fixes the columns for both paths and must succeed
// before rows are read or values formatted. Each block read then ends in point(), which lays the
// reader's separate numeric and character columns out in the order the caller asked for.
class ReaderSource : public RowSource {
 public:
  explicit ReaderSource(HostReader *reader) : data_(reader) {}

  int32_t describe(int32_t number, VarInfo *info) override {
    const VarDescriptor *d = qum::data::variable(data_, number);
    if (!d) return HOSTST_NO_VARIABLE;
    info->number = number;
    info->numeric = d->var_type == VAR_TYPE_NUMERIC;
    info->length = d->length;
    info->formatted_width = d->formatted_width;
    info->has_format = d->format_ind1 != 0 || d->format_ind2 != 0;
    return 0;
  }

  int32_t prepare(const std::vector<int32_t> &numbers) override {
    std::vector<int32_t> num, chr;
    where_.clear();
    descs_.clear();
    for (int32_t n : numbers) {
      const VarDescriptor *d = qum::data::variable(data_, n);
      if (!d) return HOSTST_NO_VARIABLE;
      descs_.push_back(d);
      bool numeric = d->var_type == VAR_TYPE_NUMERIC;
      // The index is the variable's place among those of its own type, taken before the push
      // below. Variables numeric, character, numeric get indexes 0, 0 and 1.
      where_.push_back({numeric, numeric ? num.size() : chr.size()});
      (numeric ? num : chr).push_back(n);
    }
    // Copies are kept because the lists are moved into reader_ next, and every later chunk reader
    // is built from them.
    num_ = num;
    chr_ = chr;
    reader_.emplace(data_, std::move(num), std::move(chr), qum::chunk_shape().block_rows);
    return reader_->ok() ? 0 : HOSTST_GROUP_READ_FAILED;
  }

  int64_t chunk_count() override { return qum::data::ChunkReader::chunk_count(data_); }

  std::unique_ptr<ChunkRows> chunk_reader() override {
    auto r = std::make_unique<Chunks>(*this);
    return r->reader.ok() ? std::move(r) : nullptr;
  }

  // Before prepare() there is no reader, which is reported as a failed read instead of being
  // dereferenced.
  int32_t begin_group() override { return reader_ && reader_->rewind() ? 0 : HOSTST_GROUP_READ_FAILED; }

  int32_t next_block(RowBlock *b) override {
    int32_t n = reader_->next();
    if (n < 0) return HOSTST_GROUP_READ_FAILED;
    point(*reader_, b);
    return n;
  }

  void end_group() override {
    if (reader_) reader_->rewind();
  }

  // Here column counts in the order of prepare(), not by data set variable number.
  int32_t format(int32_t column, double number, const char *chars, char *out, int32_t width) override {
    const VarDescriptor &d = *descs_[(size_t)column];
    if (d.var_type == VAR_TYPE_NUMERIC) {
      qum::data::format_value(d, number, out, width);
    } else {
      // The length comes from the descriptor, so chars needs no terminator. Trailing blanks are
      // dropped, and an all-blank value becomes an empty view.
      std::string_view v(chars, (size_t)d.length);
      while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
      qum::data::format_value(d, v, out, width);
    }
    return 0;
  }

 private:
  // The block's columns in the order of prepare().
  void point(const qum::data::ColumnBlock &blk, RowBlock *b) const {
    // Each column fills one of the two lists and stays null in the other.
    b->num.assign(where_.size(), nullptr);
    b->chars.assign(where_.size(), nullptr);
    for (size_t i = 0; i < where_.size(); ++i) {
      if (where_[i].numeric)
        b->num[i] = blk.column(where_[i].index);
      else
        b->chars[i] = blk.text(where_[i].index, 0);
    }
  }

  struct Chunks : ChunkRows {
    explicit Chunks(const ReaderSource &s)
        : source(s), reader(s.data_, s.num_, s.chr_, qum::chunk_shape().block_rows) {}
    int32_t start(int64_t chunk, uint64_t *first_row) override {
      // On failure first_row is left unset. Otherwise chunk 3 of 1000-row chunks starts at row
      // 3000.
      if (!reader.start(chunk)) return HOSTST_GROUP_READ_FAILED;
      *first_row = (uint64_t)chunk * (uint64_t)qum::data::ChunkReader::chunk_rows(source.data_);
      return 0;
    }
    int32_t next_block(RowBlock *b) override {
      int32_t n = reader.next();
      if (n < 0) return HOSTST_GROUP_READ_FAILED;
      source.point(reader, b);
      return n;
    }
    void report_failure() override { reader.report_failure(); }
    // Held by reference, so the source must outlive its chunk readers.
    const ReaderSource &source;
    qum::data::ChunkReader reader;
  };

  struct Where {
    bool numeric;
    size_t index;
  };
  HostDataSet *data_;
  std::vector<int32_t> num_, chr_;
  std::optional<qum::data::BlockReader> reader_;
  std::vector<Where> where_;
  std::vector<const VarDescriptor *> descs_;
};

}  // namespace

// The reader is kept as a plain pointer and not freed here, so it must outlive the source.
std::unique_ptr<RowSource> make_reader_source(HostReader *reader) {
  if (!reader || !qum::data::is_data_set(reader)) return nullptr;
  return std::make_unique<ReaderSource>(reader);
}

}  // namespace qum::summary
