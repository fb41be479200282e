/*
 * Runs a program inside the test process, captures its log, listing and JSON output, and gives
 * tests ways to look things up in the result. run_program_output fills a ProgramOutput; the
 * lookups then go from a step to its outputs by name, from there to a column's position, and use
 * that position in the rows, whose cells follow the order of the columns. Absent steps and outputs
 * give empty results, and absent numbers give NaN. Some lookups also record a test failure, so
 * that a misspelled name is not taken for a missing value.
 */
#include "support/program_output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "frame/module_entry.h"
#include "qum/data/dataset.h"
#include "qum/output/output.h"
#include "qum/program.h"
#include "support/test_host.h"

namespace orv_test {

using qum::data::JsonValue;

namespace {

// The static empty vector lets callers loop over a member that is absent, and the reference stays
// valid after the return.
const std::vector<JsonValue> &items_of(const JsonValue *v) {
  static const std::vector<JsonValue> none;
  return v ? v->items : none;
}

// On a miss the result is null and *index keeps its value.
const JsonValue *column_index(const JsonValue &table, const std::string &name, size_t *index) {
  const JsonValue *cols = table.member("columns");
  if (!cols) return nullptr;
  for (size_t i = 0; i < cols->items.size(); ++i) {
    const JsonValue *n = cols->items[i].member("name");
    if (n && n->text == name) {
      *index = i;
      return &cols->items[i];
    }
  }
  return nullptr;
}

}  // namespace

// A step out of range gives a static empty value, so callers can ask it for members without
// checking first.
const JsonValue &ProgramOutput::step(size_t i) const {
  static const JsonValue none;
  const JsonValue *steps = json.member("steps");
  if (!steps || i >= steps->items.size()) return none;
  return steps->items[i];
}

// The result is -1 when the step or its code is absent, so a step that did not run cannot pass for
// a return code of 0.
int32_t ProgramOutput::return_code(size_t i) const {
  const JsonValue *rc = step(i).member("return_code");
  return rc ? (int32_t)rc->number : -1;
}

// Each message becomes "group/number", such as "625/400"; an entry that lacks either part is
// skipped.
std::vector<std::string> ProgramOutput::messages(size_t i) const {
  std::vector<std::string> out;
  const JsonValue *m = step(i).member("messages");
  if (!m) return out;
  for (const JsonValue &x : m->items) {
    const JsonValue *g = x.member("group"), *n = x.member("number");
    if (g && n) out.push_back(std::to_string((int)g->number) + "/" + std::to_string((int)n->number));
  }
  return out;
}

bool ProgramOutput::has_message(int group, int number, size_t i) const {
  std::string want = std::to_string(group) + "/" + std::to_string(number);
  for (const std::string &m : messages(i))
    if (m == want) return true;
  return false;
}

// The pointers lead into this object's json, so they must not outlive it. Outputs of the same name
// keep their order, which is what an occurrence number counts.
std::vector<const JsonValue *> ProgramOutput::outputs(const std::string &name, size_t i) const {
  std::vector<const JsonValue *> out;
  const JsonValue *o = step(i).member("outputs");
  if (!o) return out;
  for (const JsonValue &x : o->items) {
    const JsonValue *n = x.member("name");
    if (n && n->text == name) out.push_back(&x);
  }
  return out;
}

double ProgramOutput::value(const std::string &table, const std::string &key, const std::string &column,
                            const std::string &level, size_t occurrence, size_t st) const {
  auto tables = outputs(table, st);
  if (occurrence >= tables.size()) {
    ADD_FAILURE() << "no table " << table << " #" << occurrence;
    return NAN;
  }
  const JsonValue &t = *tables[occurrence];
  size_t kc = 0, lc = 0, vc = 0;
  if (!column_index(t, "VarName", &kc) || !column_index(t, column, &vc)) {
    ADD_FAILURE() << "no column " << column << " in " << table;
    return NAN;
  }
  // The level narrows the search only when one is given and the table has a VarLevel column;
  // otherwise the first row of the key is taken.
  bool use_level = !level.empty() && column_index(t, "VarLevel", &lc);
  const JsonValue *rows = t.member("rows");
  for (const JsonValue &r : items_of(rows)) {
    if (trim(r.items[kc].text) != key) continue;
    if (use_level && trim(r.items[lc].text) != level) continue;
    const JsonValue &v = r.items[vc];
    // A cell without a number gives NaN and no failure, so a test can expect a missing value. An
    // absent table, column or row does record one.
    return v.type == JsonValue::Number ? v.number : NAN;
  }
  ADD_FAILURE() << "no row " << key << (level.empty() ? "" : "=" + level) << " in " << table;
  return NAN;
}

bool ProgramOutput::has_column(const std::string &table, const std::string &column, size_t occurrence,
                               size_t st) const {
  auto tables = outputs(table, st);
  size_t i = 0;
  return occurrence < tables.size() && column_index(*tables[occurrence], column, &i);
}

// Only the first output of that name is searched.
const JsonValue *ProgramOutput::entry(const std::string &factoid, const std::string &label, size_t st) const {
  auto f = outputs(factoid, st);
  if (f.empty()) return nullptr;
  const JsonValue *entries = f[0]->member("entries");
  for (const JsonValue &e : items_of(entries)) {
    const JsonValue *l = e.member("label");
    if (l && l->text == label) return e.member("value");
  }
  return nullptr;
}

// SIZE_MAX marks an absent column, and number() turns it into NaN, so the two can be chained
// without a check.
size_t column(const JsonValue &t, const std::string &name) {
  size_t i = SIZE_MAX;
  return column_index(t, name, &i) ? i : SIZE_MAX;
}

double number(const JsonValue &row, size_t c) {
  if (c == SIZE_MAX || c >= row.items.size()) return NAN;
  return row.items[c].type == JsonValue::Number ? row.items[c].number : NAN;
}

double table_number(const ProgramOutput &out, const std::string &table,
                    const std::vector<std::pair<std::string, std::string>> &keys, const std::string &column) {
  const auto t = out.outputs(table);
  if (t.empty()) {
    ADD_FAILURE() << "no table " << table;
    return NAN;
  }
  return keyed_number(*t[0], keys, column);
}

std::string range_warnings(const ProgramOutput &out) {
  std::string lines;
  size_t at = 0;
  while ((at = out.log.find("WARNING:", at)) != std::string::npos) {
    const size_t end = out.log.find('\n', at);
    const std::string line = out.log.substr(at, end - at);
    if (line.find("range of numbers") != std::string::npos) lines += line + "\n";
    // The search resumes at the end of the line, so a line counts once. On a last line without a
    // newline, end is npos: substr takes the rest and the next find ends the loop.
    at = end;
  }
  return lines;
}

ProgramOutput run_program_output(const std::string &program, const std::string &data_dir) {
  connect_host();
  // The runtime is shared by the whole process, so the log settings and the data directory are put
  // back after the run.
  qum::Runtime &rt = qum::Runtime::instance();
  ProgramOutput out;
  char json_name[] = "/tmp/orv-json-XXXXXX";
  // mkstemp creates the file to reserve a unique name. Only the name is needed, so the descriptor
  // is closed at once.
  int fd = mkstemp(json_name);
  if (fd >= 0) close(fd);
  std::FILE *listing = std::tmpfile();
  rt.log().set_stream(nullptr);
  rt.log().set_capture(true);
  // Discards text captured earlier, so that out.log holds this run alone.
  rt.log().take_captured();
  qum::data::set_data_dir(data_dir);
  qum::output::Config config;
  config.listing = listing;
  config.json_path = json_name;
  std::string why;
  EXPECT_TRUE(qum::output::configure(config, why)) << why;
  {
    // The inner block destroys the runner before the output is finished.
    qum::ProgramRunner runner(rt);
    runner.set_procedure_routine("ORVANTIS", procedure_main);
    out.status = runner.run(program);
  }
  EXPECT_TRUE(qum::output::finish(why)) << why;
  out.log = rt.log().take_captured();
  rt.log().set_capture(false);
  rt.log().set_stream(stderr);
  qum::data::set_data_dir(".");
  if (listing) {
    // The listing is read through the stream it was written to, which needs a flush and a return
    // to the start in between.
    std::fflush(listing);
    std::rewind(listing);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, listing)) > 0) out.listing.append(buf, n);
    std::fclose(listing);
  }
  std::ifstream in(json_name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  out.json_text = ss.str();
  std::remove(json_name);
  std::string error;
  EXPECT_TRUE(qum::data::parse_json(out.json_text, out.json, error)) << error;
  return out;
}

std::string trim(const std::string &s) {
  size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
  // For "  ab " a is 2 and b is 3, so two characters are taken from position 2.
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

std::string cell_text(const qum::data::JsonValue &v) {
  if (v.type != qum::data::JsonValue::Number) return trim(v.text);
  // The stream's default of six significant digits applies: 0.1234567 gives "0.123457", and a key
  // has to be written that way to match.
  std::ostringstream o;
  o << v.number;
  return o.str();
}

// The row of table t whose key columns hold the given texts, and the
// position of column `column` (*c); null when there is no such row or column.
static const qum::data::JsonValue *keyed_row(const qum::data::JsonValue &t,
                                             const std::vector<std::pair<std::string, std::string>> &keys,
                                             const std::string &column, size_t *c) {
  const auto &cols = t.member("columns")->items;
  auto index = [&](const std::string &name) {
    for (size_t i = 0; i < cols.size(); ++i)
      if (cols[i].member("name")->text == name) return (int)i;
    return -1;
  };
  const int at = index(column);
  if (at < 0) return nullptr;
  *c = (size_t)at;
  for (const qum::data::JsonValue &r : t.member("rows")->items) {
    bool ok = true;
    // A key column that the table lacks matches no row, and an empty key list matches the first
    // row.
    for (auto &[k, want] : keys) ok = ok && index(k) >= 0 && cell_text(r.items[(size_t)index(k)]) == want;
    if (ok) return &r;
  }
  return nullptr;
}

double keyed_number(const qum::data::JsonValue &t, const std::vector<std::pair<std::string, std::string>> &keys,
                    const std::string &column) {
  size_t c = 0;
  const qum::data::JsonValue *r = keyed_row(t, keys, column, &c);
  if (!r) {
    ADD_FAILURE() << "no row for column " << column;
    return NAN;
  }
  return r->items[c].type == qum::data::JsonValue::Number ? r->items[c].number : NAN;
}

std::string keyed_text(const qum::data::JsonValue &t, const std::vector<std::pair<std::string, std::string>> &keys,
                       const std::string &column) {
  size_t c = 0;
  const qum::data::JsonValue *r = keyed_row(t, keys, column, &c);
  // Unlike keyed_number, a missing row or column records no failure and reads the same as a blank
  // cell.
  return r ? cell_text(r->items[c]) : "";
}

std::string csv_number(double v) {
  if (std::isnan(v)) return "";
  std::ostringstream o;
  // Seventeen significant digits are enough for a double to read back unchanged; NaN was already
  // written as an empty field.
  o.precision(17);
  o << v;
  return o.str();
}

}  // namespace orv_test
