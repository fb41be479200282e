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
  std::vector<std::string> names;   // per field: the variable name (messages)
  int64_t firstobs = 1;             // FIRSTOBS=
  int64_t obs = -1;                 // OBS= (-1: all)
  int threads = 1;
  int64_t chunk_rows = 16384;     // qum::chunk_shape().chunk_rows
};

struct RowScanResult {
  int64_t obs = 0;                    // observations
  int64_t data_offset = 0;            // the record of the first observation
  std::vector<uint8_t> numeric_ok;    // per field: every value reads as a number or missing
  std::vector<size_t> maxlen;         // per field: the longest value without trailing blanks
  std::vector<int64_t> chunk_offsets; // the record of observation k * chunk_rows, for every chunk
};

// Scans the records after the header; `c` stands at the first of them.
// False after an ERROR in the log (a broken quote, a ragged row, a value
// that is no number in a declared numeric field), naming the file and the
// row; the row is the first bad one in the file whatever the threads.
bool scan_rows(CsvCursor &c, const RowScanSpec &spec, RowScanResult &out);

}  // namespace qum::data
