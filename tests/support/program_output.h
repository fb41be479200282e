// Runs a whole program through the program runner with the statically linked
// procedure, and reads back what the output manager wrote: the listing and
// the JSON file of every output object.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "qum/data/json.h"
#include "qum/runtime.h"

namespace orv_test {

struct ProgramOutput {
  int status = 0;                 // the program's exit status
  std::string listing;            // the listing (standard output of the qum program)
  std::string log;                // the log
  qum::data::JsonValue json;      // {"steps": [...]}
  std::string json_text;

  const qum::data::JsonValue &step(size_t i = 0) const;
  int32_t return_code(size_t i = 0) const;
  // Messages of step i as "group/number".
  std::vector<std::string> messages(size_t i = 0) const;
  bool has_message(int group, int number, size_t i = 0) const;
  // The outputs of step i named `name` (tables and factoids), in order.
  std::vector<const qum::data::JsonValue *> outputs(const std::string &name, size_t i = 0) const;
  // A number of a table: the row whose column `key_column` (trimmed) is
  // `key` (and, when level is not empty, whose "VarLevel" is `level`), column
  // `column`; NaN when the cell is null, an infinity for 1e999 or
  // -1e999; throws nothing: fails the test and
  // gives NaN when there is no such row or column.
  double value(const std::string &table, const std::string &key, const std::string &column,
               const std::string &level = "", size_t occurrence = 0, size_t step = 0) const;
  // Whether a table has a column of that name.
  bool has_column(const std::string &table, const std::string &column, size_t occurrence = 0, size_t step = 0) const;
  // A factoid's entry value by label.
  const qum::data::JsonValue *entry(const std::string &factoid, const std::string &label, size_t step = 0) const;
};

// A number as a CSV field that reads back as the same double (17
// significant digits); the empty field (a missing value) for NaN.
std::string csv_number(double v);

// The text without its leading and trailing blanks.
std::string trim(const std::string &s);

// A JSON cell as text: a text trimmed, a number as an ostream prints it.
std::string cell_text(const qum::data::JsonValue &v);

// The text of the same cell (cell_text); "" when there is no such row or
// column.
std::string keyed_text(const qum::data::JsonValue &t, const std::vector<std::pair<std::string, std::string>> &keys,
                       const std::string &column);

// The position of the column named `name` among table t's columns;
// SIZE_MAX when it has none.
size_t column(const qum::data::JsonValue &t, const std::string &name);

// The number in cell c of a table row; NaN when it is not a number (or
// there is no such cell: c SIZE_MAX or past the row).
double number(const qum::data::JsonValue &row, size_t c);

// The number in column `column` of the row of table t whose key columns
// hold the given texts (cell_text); NaN when the cell is not a number, and
// NaN with a failure when there is no such row.
double keyed_number(const qum::data::JsonValue &t, const std::vector<std::pair<std::string, std::string>> &keys,
                    const std::string &column);

// The same of the first table named `table` of step 0 of out; NaN with a
// failure when the step has no such table.
double table_number(const ProgramOutput &out, const std::string &table,
                    const std::vector<std::pair<std::string, std::string>> &keys, const std::string &column);

// The lines of the log that are WARNINGs about statistics outside the range
// of numbers, each with its newline.
std::string range_warnings(const ProgramOutput &out);

// Runs the program with the data library `data_dir`.
ProgramOutput run_program_output(const std::string &program, const std::string &data_dir);

}  // namespace orv_test
