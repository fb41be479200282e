// The rows part of the opening scan of a data set (internal to the data
// area): every record is read once to check it, to learn which fields read
// as numbers and how long the character values are, to count the
// observations, and to note where each chunk of rows starts (see
// qum/parallel.h).  A large file is scanned by several threads, each from a
// guessed record start; a guess that a quoted line break misled is found
// and that piece is scanned again from the true start.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "qum/data/csv.h"

namespace qum::data {

// The buffer of a cursor that a thread reads with (smaller when the test
// switch asks for less): the cursor indexes its buffer with 4 bytes a byte,
// so eight threads hold 10 MB with this.
constexpr size_t kThreadBuffer = size_t(128) << 10;

struct RowScanSpec {
  std::string path;                 // for messages and for the threads' own cursors
  size_t buffer_bytes = 1 << 20;    // the cursors' buffer
  size_t nfields = 0;               // fields of the header
  std::vector<int32_t> active;      // fields that become variables, ascending
  std::vector<int8_t> declared;     // per active field: 1 declared numeric, 0 declared character, -1 not declared
  int64_t firstobs = 1;             // FIRSTOBS=
  int64_t obs = -1;                 // OBS= (-1: all)
  int threads = 1;
  int64_t chunk_rows = 16384;     // qum::chunk_shape().chunk_rows
};

// The first bad record of a scan.
struct RowProblem {
  // LoneCr: a carriage return that no line feed follows, outside quotes.
  enum Kind { None, Unreadable, Ragged, LoneCr, NotANumber, BeyondRange } kind = None;
  int64_t at = 0;     // its offset in the file (LoneCr: the carriage return's)
  std::string text;   // why it cannot be read, or the value
  size_t fields = 0;  // Ragged: its fields
  size_t field = 0;   // NotANumber, BeyondRange: the field
};

// What the scan learns of one active field: 4 bytes, since a data set may
// have a million of them and each piece of a scan on the threads has its own.
struct FieldTally {
  // The longest value without trailing blanks, up to kLongest: a longer one
  // is cut to the longest length a variable may have anyway.
  static constexpr uint16_t kLongest = UINT16_MAX;
  uint16_t maxlen = 0;
  uint8_t exact_width = 0;  // the BEST width that shows every number of 13 or more characters
  uint8_t flags = kNumericOk;
  static constexpr uint8_t kNumericOk = 1;      // every value reads as a number (or missing, or beyond the range)
  static constexpr uint8_t kHadNumber = 2;      // some value reads as a number
  static constexpr uint8_t kNotedText = 4;      // the first value that is no number is noted
  static constexpr uint8_t kNotedOverflow = 8;  // the first number beyond the range is noted
  bool numeric_ok() const { return flags & kNumericOk; }
  bool had_number() const { return flags & kHadNumber; }
  void longer(size_t n) { maxlen = (uint16_t)std::max<size_t>(maxlen, std::min<size_t>(n, kLongest)); }
};

// Where the first value of an active field that is no number (or the first
// number beyond the range of a double) is: the offset of its record.  The
// value itself is read again from there for a message (field_text_at).
struct FieldNote {
  int32_t index = 0;  // the field's place in RowScanSpec::active
  int64_t at = 0;
};

struct RowScanResult {
  int64_t obs = 0;                    // observations
  int64_t data_offset = 0;            // the record of the first observation
  int64_t rows_seen = 0;              // records read (those before FIRSTOBS= too)
  std::vector<FieldTally> fields;     // per active field
  std::vector<FieldNote> texts;       // the first value that is no number, by index
  std::vector<FieldNote> overflows;   // the first number beyond the range of a double, by index
  std::vector<int64_t> chunk_offsets; // the record of observation k * chunk_rows, for every chunk
  RowProblem problem;                 // the first bad record, when the scan fails

  // The note of active field k, or -1.
  int64_t text_at(size_t k) const { return find(texts, k); }
  int64_t overflow_at(size_t k) const { return find(overflows, k); }

 private:
  static int64_t find(const std::vector<FieldNote> &notes, size_t k);
};

// The text of field `field` of the record at offset `at` of the file (for a
// message; empty when it cannot be read).
std::string field_text_at(const std::string &path, int64_t at, size_t field);

// Scans the records after the header; `c` stands at the first of them.
// False at a bad record (a broken quote, a lone carriage return, a ragged row, a value that is no
// number or beyond the range of a double in a declared numeric field): the
// first one in the file whatever the threads, in out.problem.
bool scan_rows(CsvCursor &c, const RowScanSpec &spec, RowScanResult &out);

}  // namespace qum::data
