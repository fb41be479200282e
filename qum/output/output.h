// The host's output: what a procedure builds through the output manager
// ("pex", "manager"), recorded per step, and its three renderings: the
// listing (aligned text), one HTML page and one JSON file.
//
// Use by the program runner, once per program:
//
//   std::string why;
//   qum::output::Config cfg;                 // listing: standard output
//   cfg.html_path = ...; cfg.json_path = ...; // empty: not written
//   if (!qum::output::configure(cfg, why)) { ERROR: why; }
//   for each step:
//     qum::output::begin_step("ORVANTIS");    // before Runtime::begin_step
//     ... Runtime::begin_step, run the procedure ...
//     auto msgs = Runtime::end_step();
//     qum::output::end_step(return_code, msgs);
//   if (!qum::output::finish(errors)) { an ERROR for each of errors; }
//
// end_step writes the step's listing at once and appends the step to the
// JSON file and the HTML page; finish completes both files (the JSON file
// holds {"steps": [...]}, the page its closing tags).  Until finish the two
// files are incomplete.  Without configure nothing is written (the outputs
// are still recorded, which is what the unit tests read).  In a step of BY
// groups, each group's end writes the listing of the groups that ended and
// renders their outputs for the two files (StepOutput::rendered), which
// then forgets them, but for those graphs may still read.
//
// What goes where:
// - Listing and HTML show the tables and factoids made outside the "DS"
//   window, in the order they were created, each under the heading of its
//   step, the BY line of its group and the label of its output group;
//   columns with "Printing" OFF and control columns are not shown; notes
//   follow their table.  The page also shows each graph, drawn as SVG, where
//   it was made (see graphs.h); the listing has no graphs.
// - The graphs folder, when configured, gets one SVG file per drawn graph.
// - JSON holds every output object, graphs and those of the "DS" window
//   included (the latter marked "hidden": true), but for a table the listing
//   leaves out for having neither rows nor notes, and never the rows of the
//   data: a histogram's table of one row per observation is written without
//   its rows, the graphs carry their bins.  See json.cpp for the exact
//   layout, and docs/results.schema.json.
//
// Whether graphs are produced (the manager's answer to ARGKEY_GRAPHICS_ON):
// the OPTIONS statement's GRAPHICS or NOGRAPHICS when the program gave one,
// else the host setting GRAPHICS (--set GRAPHICS=ON|OFF) when set, else on
// exactly when the run writes a report that shows graphs (an HTML page or a
// graphs folder).  A plain listing run has them off, so the procedure stores
// nothing for them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qum/data/formats.h"
#include "qum/runtime.h"

namespace qum::output {

// ---------------------------------------------------------------------------
// The runner's interface

struct Config {
  std::FILE *listing = stdout;  // null: no listing
  std::string html_path;        // empty: no HTML page
  std::string json_path;        // empty: no JSON file
  std::string graphs_dir;       // empty: no SVG files (made when missing)
  std::string title;            // the page's title (the program file); empty: "QUM output"
  int line_size = 120;          // listing width (64 to 256)
};

// Opens the HTML and JSON files (truncating them).  False, with the reason,
// when one cannot be opened for writing; nothing is configured then.
bool configure(const Config &config, std::string &error);
// True when the configured outputs can show graphs (an HTML page or a
// graphs folder).
bool graphics_wanted();
// Starts recording a step; a step still open is ended with return code 0.
void begin_step(const std::string &procedure_name);
// Ends the step in hand: writes its listing, adds it to the JSON file and
// the HTML page, and forgets its objects.  Does nothing when no step is in
// hand.
void end_step(int32_t return_code, const std::vector<IssuedMessage> &messages);
// Ends an open step (return code 0), completes and closes the JSON file and
// the HTML page, and puts each in place whose writes all went through.
// False when a file could not be written (a report, a graph file: each
// failure one text of `errors`, naming its file; a report not written leaves
// the previous file).  The configuration is dropped: configure again to
// reuse.
bool finish(std::vector<std::string> &errors);
// The same, the texts one a line.
bool finish(std::string &error);
// The system's error number of the first write or flush of the listing that
// failed since configure (said in the log as it happened); 0: none.
int listing_error();

// ---------------------------------------------------------------------------
// The recorded outputs (read by the renderers and by tests)

enum class CellType : int32_t { Control = 1, Flag = 3, Integer = 4, Double = 5, Chars = 6 };

struct Value {
  enum Kind { None, Number, Integer, Text, Bool };
  Kind kind = None;
  double number = 0;
  int64_t integer = 0;
  std::string text;
};

struct Attribute {
  std::string name;
  Value value;
};

struct Column {
  std::string name;             // blanks at the end removed
  std::string label;
  std::string template_column;  // ARGKEY_TEMPLATE of the definition
  std::string header_text;      // the "HeaderText" attribute
  CellType type = CellType::Double;
  int32_t char_length = 0;      // as given: negative = a NUL-ended text of at most -n bytes
  int32_t width = -1;           // -1: not given
  int32_t decimals = -1;        // -1: not given; 99: the host's choice
  bool printing = true;
  bool has_format = false;      // a numeric column of a variable without width or decimals
  bool level = false;           // a numeric column of a variable's values (class, domain or stratum levels)
  data::FormatSpec format;      // the variable's format then
  std::vector<Attribute> attributes;
  const void *cell = nullptr;   // the caller's cell (valid while the table is filled)
  // Values, one per row: numbers (types 3, 4, 5) or texts (types 1, 6).
  std::vector<double> numbers;
  std::vector<std::string> texts;
  bool numeric() const { return type != CellType::Chars && type != CellType::Control; }
};

struct FactoidEntry {
  std::string label;
  Value value;
  int32_t width = -1;
  int32_t decimals = -1;
};

struct GroupInfo {
  int64_t id = 0;  // 0: no group
  std::string name;
  std::string label;
};

struct Output {
  enum Kind { Table, Factoid, Graph };
  Kind kind = Table;
  int64_t index = 0;         // position in the step's outputs
  int64_t sequence = 0;      // order among the step's outputs and messages
  std::string name;
  std::string label;
  std::string alt_label;
  std::string title;         // factoids and graphs
  std::string template_path;
  bool hidden = false;       // made inside the "DS" window
  bool phantom = false;      // a table bound to feed graphs
  bool closed = false;
  bool columns_ended = false;
  bool has_by = false;
  std::vector<ByValue> by;
  GroupInfo group;
  std::vector<Attribute> attributes;
  std::vector<std::string> notes;
  // Tables.
  std::vector<Column> columns;
  int64_t rows = 0;
  // Factoids.
  std::vector<FactoidEntry> entries;
  // Graphs: the outputs (indexes) of their data references, and their
  // dynamic variables in the order given.
  std::vector<int64_t> data;
  std::vector<Attribute> variables;
  // The formats attached to the analysis variables the graph names (by
  // name), taken from the step's input data when the graph was made.
  std::vector<std::pair<std::string, data::FormatSpec>> formats;

  const Attribute *attribute(const std::string &n) const;
};

// What a step's first outputs gave the JSON file and the page, rendered as
// their BY groups ended (the outputs themselves are then forgotten): text
// in parts of about a megabyte, so that a step of many groups keeps no
// more than the text of its outputs.
struct RenderedPart {
  int64_t outputs = 0;             // elements of the "outputs" array in `json`
  int64_t left_out = 0;            // outputs rendered that the JSON file leaves out
  std::vector<std::string> json;   // those elements, each after its separator
  int64_t sequence = 0;            // the page's items up to this sequence are in `html`
  int64_t page_items = 0;          // how many
  std::vector<std::string> html;
  size_t next_message = 0;         // the step's messages before this one are behind `sequence`
  std::string by;                  // the page's BY line and output group in force after them
  int64_t group = 0;
};

struct StepOutput {
  std::string procedure;
  std::string heading;
  std::vector<std::shared_ptr<Output>> outputs;
  // The outputs before these were written and forgotten (a listing-only run
  // writes the listing of each BY group as the next one starts; with a JSON
  // file or a page, `rendered` holds their text): the index of outputs[i]
  // is index_base + i.
  int64_t index_base = 0;
  RenderedPart rendered;
  // Known once the step has ended (end_step): its return code and messages.
  bool ended = false;
  int32_t return_code = 0;
  std::vector<IssuedMessage> messages;
};

// The step being recorded (never null: outputs made while no step is in
// hand open one implicitly, named after the host task's procedure and
// forgotten when that host step ends).
StepOutput *current_step();
// Forgets the step in hand without writing anything.
void discard_step();

// ---------------------------------------------------------------------------
// Renderers (pure functions of the recorded step)

// The listing of one step: line_size between 64 and 256.
std::string render_listing(const StepOutput &step, int line_size = 120);
// The HTML of one step (a <section>), and the page around the steps.
std::string render_html_step(const StepOutput &step);
std::string html_page_begin(const std::string &title = "");
std::string html_page_end();
// One element of the "steps" array of the JSON file; or handed to `write`
// in parts, as it is made (a step of many outputs is never one string).
// Both start with what step.rendered holds.
std::string render_json_step(const StepOutput &step, int32_t return_code,
                             const std::vector<IssuedMessage> &messages);
void render_json_step(const StepOutput &step, int32_t return_code, const std::vector<IssuedMessage> &messages,
                      const std::function<void(std::string_view)> &write);

// Renders the step's first `count` outputs (closed, none a graph or a
// table that feeds graphs) into step.rendered: their elements of the JSON
// file, or the page's items up to the last of them, the step's messages
// (`messages`, in the order issued) among them.  The caller then forgets
// the outputs.
void render_json_part(StepOutput &step, size_t count);
void render_html_part(StepOutput &step, size_t count, const std::vector<IssuedMessage> &messages);

// Text of a number as the listing shows it in a column of that width and
// decimals (-1 not given, 99 the host's choice); missing values are ".".
std::string format_number(double value, int32_t width, int32_t decimals);

}  // namespace qum::output
