// Reading a CSV file (RFC 4180) record by record through one buffer.
//
// A record's fields are views into the buffer (or into a scratch area for
// quoted fields with doubled quotes) and stay valid until the next call
// that moves the cursor; kFieldReadPad bytes after each can be read.  Memory does not grow with the number of records:
// the buffer grows only when one record does not fit in it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qum/data/values.h"

namespace qum::data {

class CsvCursor {
 public:
  enum class Status { Record, End, Error };

  CsvCursor() = default;
  ~CsvCursor();
  CsvCursor(const CsvCursor &) = delete;
  CsvCursor &operator=(const CsvCursor &) = delete;

  // Opens the file; false with the system's reason.  A UTF-8 byte-order
  // mark at the start is skipped.
  bool open(const std::string &path, std::string &error, size_t buffer_bytes = 1 << 20);
  // The wide encoding the file is written in (wide_text_encoding), or null:
  // such a file is not read (the caller refuses it).
  const char *wide_encoding() const { return wide_encoding_; }
  void close();
  bool is_open() const { return fd_ >= 0; }
  int64_t file_size() const { return file_size_; }
  int64_t data_start() const { return data_start_; }

  // Positions the cursor at a file offset where a record starts.
  bool seek(int64_t offset);
  // File offset of the next record to read.
  int64_t tell() const { return buf_off_ + (int64_t)pos_; }
  // The offset just after the first line feed at or after `from` (the data
  // end when there is none): where a record starts unless the line feed lies
  // in a quoted field.  -1 on a read failure (error() says why).
  int64_t line_start_after(int64_t from);

  // Reads the next record.  End after the last record (blank lines at the
  // end of the file are not records); Error with error() set for a quoted
  // field that is not closed, text after a closing quote, or a read failure.
  Status next();

  // Keeps the places of the first n fields of each record only (at least
  // one); those after them are counted, not kept, and may not be asked for.
  // A record of a million fields then takes no memory for the fields that
  // a reader does not use.
  void set_field_limit(size_t n);
  size_t field_count() const { return nfields_; }
  std::string_view field(size_t i) const {
    const Span &s = spans_[i];
    return std::string_view(((s.length_scratch >> 31) ? scratch_.data() : buf_.data()) + s.begin,
                            s.length_scratch & 0x7FFFFFFFu);
  }
  // The record read last: its file offset, and whether it was an empty line.
  int64_t record_offset() const { return rec_off_; }
  // The bytes of the record read last, its line end included.
  size_t record_bytes() const { return (size_t)(buf_off_ + (int64_t)pos_ - rec_off_); }
  bool record_blank() const { return nfields_ == 1 && spans_[0].length_scratch == 0 && !first_quoted_; }
  // Whether the record read last holds, outside its quoted fields, a
  // carriage return that no line feed follows: the mark of a file whose
  // lines end with a lone CR, which is not read as line ends (such a file
  // reads as one long record).  Cheap for most records: the reading notes
  // where one may stand, and only such a record is looked at again.
  bool record_has_lone_cr() const { return may_have_lone_cr_ && lone_cr_at() >= 0; }
  // The file offset of the record's first such carriage return, or -1.
  int64_t lone_cr_at() const;
  const std::string &error() const { return error_; }

 private:
  // 8 bytes: a record may have a million fields.  A field is read from
  // scratch_ (a quoted field with doubled quotes) when the top bit of
  // length_scratch is set; a record is below 1 GiB, so its length fits.
  struct Span {
    uint32_t begin;
    uint32_t length_scratch;
  };
  // The buffer's bytes for data; kFieldReadPad more follow them.
  size_t capacity() const { return buf_.size() - kFieldReadPad; }
  bool fill();               // reads more bytes after len_; false on a read error
  bool make_room();          // moves the current record to the front (or grows)
  enum class Step { Done, Quoted, NeedMore, Failed };
  Step plain_record();
  Step quoted_record();
  // Adds the record's last field, from field_start to the line feed at lf
  // (or the data's end) less a carriage return, and moves past the record.
  void end_record(size_t field_start, size_t lf);
  void add_field(uint32_t b, uint32_t e, bool scratch) {
    if (nfields_ >= span_cap_) [[unlikely]] {
      if (span_cap_ >= field_limit_) {
        ++nfields_;  // past the fields kept: counted only
        return;
      }
      grow_spans();
    }
    spans_[nfields_++] = Span{b, (e - b) | (uint32_t)scratch << 31};
  }
  void grow_spans() {
    // Exactly so many: a vector's own growth could double a large record's room.
    const size_t n = std::min(spans_.size() * 2, std::max(field_limit_, spans_.size() + 1));
    spans_.reserve(n);
    spans_.resize(n);
    span_cap_ = spans_.size();
  }

  int fd_ = -1;
  int64_t file_size_ = 0;
  int64_t data_start_ = 0;
  std::vector<char> buf_;
  int64_t buf_off_ = 0;  // file offset of buf_[0]
  size_t len_ = 0;       // valid bytes in buf_
  size_t pos_ = 0;       // start of the next record
  bool eof_ = false;     // no file data after buf_[len_)
  std::vector<Span> spans_;
  size_t span_cap_ = 0;  // spans_.size(), kept to spare a division per field
  size_t field_limit_ = SIZE_MAX;
  bool first_quoted_ = false;  // the record's first field was quoted
  // A carriage return that no line feed follows may stand outside the
  // record's quoted fields (record_has_lone_cr decides).
  bool may_have_lone_cr_ = false;
  size_t nfields_ = 0;
  std::string scratch_;
  int64_t rec_off_ = 0;
  std::string error_;
  std::string path_;
  const char *wide_encoding_ = nullptr;
};

// The wide encoding (UTF-16 or UTF-32, either byte order, with or without a
// byte-order mark) that a text file whose first bytes are `head` is written
// in, named for a message ("UTF-16LE (with a byte-order mark)"), or null for
// none.  Read as UTF-8 such a file would lose its NUL bytes and turn its
// numbers into texts.  Without a mark it is known by the NUL bytes of its
// first character, an ASCII one as a header's or a JSON file's is (four
// bytes tell it), else by those of the ASCII characters among its first
// kWideLook bytes (a header that starts with a CJK name, and its commas).
constexpr size_t kWideLook = 512;
const char *wide_text_encoding(const unsigned char *head, size_t n);

// The line of the file (1-based) on which the byte at `offset` stands, for
// messages: records can span lines (a quoted field with line breaks), so a
// record's number is not its line.  0 when the file cannot be read.
int64_t line_number_at(const std::string &path, int64_t offset);

}  // namespace qum::data
