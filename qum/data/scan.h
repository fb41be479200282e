// The rows part of the opening scan of a data set (internal to the data
// area): every record is read once to check it, to learn which fields read
// as numbers and how long the character values are, to count the
// observations, and to note where each chunk of rows starts (see
// qum/parallel.h).  A large file is scanned by several threads, each from a
// guessed record start; a guess that a quoted line break misled is found
// and that piece is scanned again from the true start.
#pragma once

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
  std::vector<int32_t> active;      // fields that become variables
  std::vector<int8_t> declared;     // per field: 1 declared numeric, 0 declared character, -1 not declared
  int64_t firstobs = 1;             // FIRSTOBS=
  int64_t obs = -1;                 // OBS= (-1: all)
  int threads = 1;
  int64_t chunk_rows = 16384;     // qum::chunk_shape().chunk_rows
};

// The first bad record of a scan.
struct RowProblem {
  enum Kind { None, Unreadable, Ragged, NotANumber, BeyondRange } kind = None;
  int64_t at = 0;     // its offset in the file
  std::string text;   // why it cannot be read, or the value
  size_t fields = 0;  // Ragged: its fields
  size_t field = 0;   // NotANumber, BeyondRange: the field
};

struct RowScanResult {
  int64_t obs = 0;                    // observations
  int64_t data_offset = 0;            // the record of the first observation
  int64_t rows_seen = 0;              // records read (those before FIRSTOBS= too)
  // Per field:
  std::vector<uint8_t> numeric_ok;    // every value reads as a number (or missing, or beyond the range)
  std::vector<uint8_t> had_number;    // some value reads as a number
  std::vector<int64_t> text_at;       // the first value that is no number: its record's offset (-1: none)
  std::vector<std::string> text_value;
  std::vector<int64_t> overflow_at;   // the first number beyond the range of a double (-1: none)
  std::vector<std::string> overflow_value;
  std::vector<int32_t> exact_width;   // the BEST width that shows every number of 13 or more characters
  std::vector<size_t> maxlen;         // the longest value without trailing blanks
  std::vector<int64_t> chunk_offsets; // the record of observation k * chunk_rows, for every chunk
  RowProblem problem;                 // the first bad record, when the scan fails
};

// Scans the records after the header; `c` stands at the first of them.
// False at a bad record (a broken quote, a ragged row, a value that is no
// number or beyond the range of a double in a declared numeric field): the
// first one in the file whatever the threads, in out.problem.
bool scan_rows(CsvCursor &c, const RowScanSpec &spec, RowScanResult &out);

}  // namespace qum::data
