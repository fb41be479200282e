// Data sets of the QUM host: the C++ interface that other host areas use.
//
// A data set NAME of the data library is the file NAME.csv in the library
// folder (set_data_dir; the current folder by default); a quoted name is a
// path.  The file is CSV (RFC 4180, UTF-8) with a header row of variable
// names.  An optional sidecar NAME.meta.json (for a path P.csv: P.meta.json)
// gives per variable its type, length, label and format:
//
//   { "label": "optional data set label",
//     "variables": [ { "name": "x", "type": "numeric", "label": "X",
//                      "format": "8.2" },
//                    { "name": "region", "type": "character", "length": 12 } ] }
//
// ("variables" may also be an object keyed by name).  Without a sidecar a
// column is numeric when every value reads as a number or a missing value
// (the empty field, ".", "._", ".A" to ".Z", "NA"), else character with the
// length of its longest value.  Header names are made valid under the
// VALIDVARNAME option ("sch.wide" becomes sch_wide); names are matched
// without regard to case.
//
// Opening reads the whole file once: types, lengths and the number of rows
// are known afterwards, and a ragged row, a value that is no number in a
// declared numeric column, or a broken quote is an ERROR naming the file, the
// row and the variable; the data set then does not open.
//
// A reference (HostDataSet, which is its own HostReader) is what the statement
// parser hands the module.  References belong to the step during which they
// were opened and are freed when it ends.  Reading streams the file: memory
// does not grow with the number of rows.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/host_types.h"
#include "qum/by_value.h"
#include "qum/data/formats.h"

namespace qum::data {

// The folder of the data library.
void set_data_dir(std::string dir);
std::string data_dir();

// Data-set options of an input reference.
struct DataSetOptions {
  std::vector<std::string> keep;                            // KEEP= names (empty: all)
  std::vector<std::string> drop;                            // DROP= names
  std::vector<std::pair<std::string, std::string>> rename;  // RENAME=(old=new ...)
  int64_t firstobs = 1;                                     // FIRSTOBS=
  int64_t obs = -1;                                         // OBS= (last observation; -1: all)
};

// Opens an input data set.  `quoted` says the name was a quoted string (a
// path).  Null after an ERROR in the log (no such file, a bad header, bad
// rows, a bad sidecar, an unknown name in an option).
HostDataSet *open_input(std::string_view name, bool quoted, const DataSetOptions &options = {});

// A reference to an output data set (written by a writer, committed when
// the step ends well).  Null after an ERROR for a name that is no valid
// data-set name.
HostDataSet *open_output(std::string_view name, bool quoted);

// The files that a reference to a data set names, read or written: its CSV
// file (for a library member, the file found without regard to case and the
// one an output would make under the name as given) and their sidecars.
// Empty for a name that is no valid data-set name.  Nothing is opened.
std::vector<std::string> reference_files(std::string_view name, bool quoted);

// Frees a reference before its step ends (nothing when it is null or freed).
void close_data_set(HostDataSet *data);

// The reference behind a pointer, or null when it is none of this host's.
bool is_data_set(const HostDataSet *data);

// Names and variables.
std::string data_set_name(const HostDataSet *data);  // as given: NAME or the path
std::string data_set_path(const HostDataSet *data);  // the CSV file
int32_t variable_count(const HostDataSet *data);
int64_t observation_count(const HostDataSet *data);
// 1-based variable number of a name (case-blind, trailing blanks ignored), 0 when absent.
int32_t find_variable(const HostDataSet *data, std::string_view name);
// The descriptor of variable n (1-based), or null.
const VarDescriptor *variable(const HostDataSet *data, int32_t number);
// How a statement names the variable of the column whose header, as
// written, is `header` (case-blind): its name as a statement writes it
// (name_in_statement: sch_wide for the header "sch.wide" under
// VALIDVARNAME=V7, 'sch.wide'n under ANY, the new name of RENAME=); empty
// when no variable of the data set comes from such a column.
std::string variable_of_header(const HostDataSet *data, std::string_view header);

// Variable lists, as a program writes them.
struct VarListItem {
  enum Kind {
    Name,            // x
    NumberedRange,   // x1-x5 (first "x1", last "x5"): x1 x2 ... x5, each must exist
    NameRange,       // a--b: the variables from a to b in data-set order
    NumericRange,    // a-NUMERIC-b: the numeric ones among them
    CharacterRange,  // a-CHARACTER-b: the character ones among them
    Prefix,          // x: every variable whose name starts with x
    All,             // _ALL_
    AllNumeric,      // _NUMERIC_
    AllCharacter,    // _CHARACTER_
  };
  Kind kind = Name;
  std::string first;
  std::string last;
  std::string written;  // the item as the statement wrote it, for messages (empty: from first and last)
};

// Reads a list from its text ("a b1-b3 c--f g-numeric-h p: _numeric_").
// False with a reason for a malformed item.
bool parse_var_list(std::string_view text, std::vector<VarListItem> &items, std::string &why);

// Appends the variable numbers of the items, in order (repeats kept).
// False after an ERROR naming the data set and the item (unknown variable,
// a range whose ends are in the wrong order, a prefix or type that matches
// nothing, a numbered range with a missing member).
bool expand_var_list(const HostDataSet *data, std::span<const VarListItem> items, std::vector<int32_t> &numbers);

// BY variables of a reference (variable numbers; `descending` per variable,
// may be empty; `notsorted`: groups are runs of equal values in file order).
// Without NOTSORTED the data must be sorted by them: the first BY operation
// checks the whole file and, when a row is out of order, writes an ERROR
// naming the variable and the row, gives the step at least code 1008, and
// no BY group is delivered.
bool set_by(HostDataSet *data, std::span<const int32_t> numbers, std::span<const bool> descending = {},
            bool notsorted = false);

// The BY group in hand: the one that the module's last host_next_by_group
// started on a data set with BY variables.  It ends when that data set has
// no further group or is freed.
using ByGroupValue = qum::ByValue;
// False when no BY group is in hand (no BY variables, or outside the loop).
bool current_by_group(std::vector<ByGroupValue> &out);

// The format attached to the numeric variable of that name in the input data
// sets the current step has open; false when none has one, or when they
// disagree.
bool input_variable_format(std::string_view name, FormatSpec &out);

// Formats a value of a variable by its format into exactly `width` bytes
// (numbers right-aligned, character values left-aligned).
void format_value(const VarDescriptor &var, double value, char *out, int32_t width);
void format_value(const VarDescriptor &var, std::string_view value, char *out, int32_t width);

class CsvCursor;
class KeptColumns;

// Blocks of rows of a reference: numeric variables as arrays of doubles,
// character variables as blank-padded texts of the variable's length.
class ColumnBlock {
 public:
  // False (after an ERROR) when a variable does not exist or has the other type.
  bool ok() const { return ok_; }
  int32_t rows() const { return rows_; }
  const double *column(size_t k) const { return numeric_.get() + k * (size_t)stride_; }
  const char *text(size_t k, int32_t row) const {
    return chars_[k].data() + (size_t)row * (size_t)char_length_[k];
  }
  int32_t text_length(size_t k) const { return char_length_[k]; }

 protected:
  ColumnBlock(HostDataSet *data, std::vector<int32_t> numeric_vars, std::vector<int32_t> char_vars,
              int32_t block_rows);
  // The values of the record in `cursor` as row rows_ (which the caller then
  // counts); room for it must have been made (hold()).
  void put_row(const CsvCursor &cursor);
  // Makes room for `rows` rows (at most the capacity), keeping the rows_
  // rows held: a block takes memory for the rows it holds, not for its
  // capacity (a wide character variable in a short data set).
  void hold(int64_t rows);

  HostDataSet *data_;
  std::vector<int32_t> num_vars_, char_vars_;
  std::vector<int32_t> num_fields_, char_fields_;  // their fields in a record
  int32_t capacity_;
  int32_t stride_ = 0;  // the rows there is room for: a column's values lie that far apart
  int32_t rows_ = 0;
  bool ok_ = true;
  // Not cleared when made: a row is written before it is read, and the
  // pages of a large block are then first touched by the thread that reads
  // into it rather than all at once by the one that makes the block.
  std::unique_ptr<double[]> numeric_;
  // Per numeric column, the last short text read and its value: the values
  // of a column often repeat from row to row (strata, clusters, weights,
  // replicate weights), and a text met again is not read again.
  struct LastText {
    uint64_t lo = 0, hi = 0;  // the text's bytes, zero after its end
    uint32_t length = UINT32_MAX;
    double value = 0;
  };
  std::vector<LastText> last_;
  std::vector<std::vector<char>> chars_;
  std::vector<int32_t> char_length_;
};

// Fast reading of the current BY group of a reference, in blocks.  The
// reader shares the reference's position (it is the same cursor the module's
// next-row requests move): call rewind() to read a group from its first row
// whatever was read of it before; after next() the module's current row is
// gone.  Before the first BY group is started (host_next_by_group), next()
// starts it.  A BlockReader must not outlive its reference (references end
// with their step).
class BlockReader : public ColumnBlock {
 public:
  BlockReader(HostDataSet *data, std::vector<int32_t> numeric_vars, std::vector<int32_t> char_vars,
              int32_t block_rows = 4096);
  // Back to the first row of the current BY group.
  bool rewind();
  // Reads the next rows of the group: their number, 0 at the group's end,
  // -1 after a failure (written to the log).
  int32_t next();
};

// Reading the rows of a reference without BY variables in chunks (the
// opening scan noted where each starts; see qum/parallel.h), on any thread:
// every ChunkReader has its own file handle and buffer, and leaves the
// reference's position alone.  It must not outlive its reference.
class ChunkReader : public ColumnBlock {
 public:
  // The chunks of a reference's rows; 0 when it has BY variables (or is none).
  static int64_t chunk_count(const HostDataSet *data);
  // The rows of a chunk (all but the last have so many).
  static int64_t chunk_rows(const HostDataSet *data);
  ChunkReader(HostDataSet *data, std::vector<int32_t> numeric_vars, std::vector<int32_t> char_vars,
              int32_t block_rows);
  ~ChunkReader();
  // Positions at the first row of chunk k; false on a failure.
  bool start(int64_t chunk);
  // Reads the next rows of the chunk: their number, 0 at its end, -1 on a failure.
  int32_t next();
  // Writes the failure to the log as the reference's read failure (on the
  // step's thread; once per reference).
  void report_failure();

 private:
  bool fail(std::string why, int64_t offset);
  // The rows just read to the data set's kept columns, when it keeps some
  // and this reader reads them all (see qum/data/kept_columns.h).
  void keep_rows();
  std::unique_ptr<CsvCursor> cursor_;
  KeptColumns *keep_ = nullptr;
  std::vector<int32_t> keep_from_;  // per kept column, its column here
  int64_t chunk_ = -1;
  int64_t next_obs_ = 0, end_obs_ = 0;
  std::string failure_;
  int64_t failure_obs_ = 0, failure_offset_ = 0;  // the row, and where its record starts
};

// Test switch: the buffer size of the readers opened from now on (0: default).
void set_read_buffer_bytes(size_t bytes);

}  // namespace qum::data
