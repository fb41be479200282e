// The JSON rendering of a step, one element of {"steps": [...]}:
//
// {"procedure": "ORVANTIS", "return_code": 0,
//  "messages": [{"severity": "NOTE", "group": 625, "number": 12, "text": "...", "by_group": "g=2",
//                "by": [...]}],                   (by_group and by: in a BY group)
//  "outputs": [
//    {"type": "table", "name": "Statistics", "template": "Vorn.Orvantis.Statistics",
//     "label": "Statistics",
//     "by": [{"name": "region", "label": "Region", "value": "North", "formatted": "North"}],
//     "group": {"name": ..., "label": ...},          (inside an output group)
//     "alt_label": ...,                               (when given)
//     "hidden": true,                                 (made in the "DS" window)
//     "incomplete": true,                             (never closed)
//     "attributes": {"Confidence": 95},
//     "notes": ["..."],
//     "columns": [{"name": "LowerCLMean", "label": "95% Lower CL for Mean", "type": "number", "printing": true,
//                  "template": "..."}],               (template: when given)
//     "rows": [[20, 1.5, null, "text"]]},
//    {"type": "table", "name": "HistogramPhantom", ..., "hidden": true, "columns": [...],
//     "rows": [], "rows_withheld": 200},           (one row per observation: not written)
//    {"type": "factoid", "name": "Summary", "template": ..., "label": ..., "title": ...,
//     "entries": [{"label": "Number of Observations", "value": 100}]},
//    {"type": "graph", "name": "BoxPlot", "template": ..., "label": ..., "title": ...,
//     "data": [{"output": 3, "name": "BoxplotPhantom"}],   (place in "outputs")
//     "variables": {"Variable": "Val1", "nbinsoption": false},
//     "bins": [{"low": 0, "high": 10, "weight": 12.5, "percent": 25}],   (histograms:
//     "total_weight": 50, "values": 20}]}                                 what is drawn)
//
// Column types: "number" (doubles), "integer" (integer and flag cells),
// "text", "control".  A column of the levels of a numeric variable (a DOMAIN
// or STRATA variable's values) is "text": each level is the text the listing
// shows for it (its formatted value, "1.0" for 1.01 under the format 4.1),
// the ordinary missing value ".", a special one its letter after a dot
// (".A", "._"), as the output data sets write them; so every row names its
// own level.  Numbers are written at full precision (the shortest text that
// reads back as the same double, a whole number up to 2^53 in digits);
// missing values are null and infinities the numbers 1e999 and -1e999 (so
// are the special missing values .I and .M, which stand for them).  A BY
// variable's "value" that is a special missing value is its text (".A",
// "._"), its "formatted" the listing's.  Texts lose their blanks at both
// ends.  Every column and BY variable has its name and its label (a
// column's label is its header in the listing and the page).  "by" is
// absent outside BY groups; a message issued in a BY group has "by_group"
// ("name=value ...") and "by".  The page and the listing show the same
// labels.  docs/results.schema.json states every key.
//
// A table that the listing leaves out for having neither rows nor notes is
// not written, unless it is hidden (it feeds graphs); a graph's "output" is
// the place of its table among those written.
//
// The file holds results, never the rows of the data: a table that feeds
// graphs is written row by row only when it holds statistics (box plots,
// domain plots); the histogram's table of one row per observation is
// written with its columns, no row and the count of its rows, and each
// graph that draws it carries the bins it draws.
#include <charconv>
#include <cmath>
#include <cstring>

#include "qum/data/values.h"
#include "qum/output/graphs.h"
#include "qum/output/output.h"
#include "qum/output/present.h"

namespace qum::output {

namespace {

void str(std::string &out, std::string_view s) {
  std::string c;
  // clean_utf8 turns control characters into blanks; line breaks of notes
  // and messages are kept as escapes.
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '\n' || s[i] == '\t') {
      c = clean_utf8(s.substr(start, i - start));
      for (char ch : c) {
        if (ch == '"') out += "\\\"";
        else if (ch == '\\') out += "\\\\";
        else out.push_back(ch);
      }
      if (i < s.size()) out += s[i] == '\n' ? "\\n" : "\\t";
      start = i + 1;
    }
  }
  out.push_back('"');
}

// +1 or -1 for an infinity, the special missing values .I and .M (which
// stand for plus and minus infinity) included; 0 otherwise.
int infinity_sign(double v) {
  if (std::isinf(v)) return v > 0 ? 1 : -1;
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  if (bits == HOST_MISSING_BITS(MISSING_CODE_LETTER('I'))) return 1;
  if (bits == HOST_MISSING_BITS(MISSING_CODE_LETTER('M'))) return -1;
  return 0;
}

void num(std::string &out, double v) {
  // JSON has no infinity: a number beyond the range of numbers stands for
  // one, which readers of JSON take for an infinity (Python's json module,
  // pandas, JavaScript), and every reader for a number, so that a column of
  // numbers stays one; a missing value is null.
  if (int sign = infinity_sign(v)) {
    out += sign > 0 ? "1e999" : "-1e999";
    return;
  }
  if (std::isnan(v)) {
    out += "null";
    return;
  }
  char buf[data::kRoundTripChars];
  out.append(buf, data::round_trip_chars(v, buf));
}

void integer(std::string &out, int64_t v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void value(std::string &out, const Value &v) {
  switch (v.kind) {
    case Value::Number: num(out, v.number); break;
    case Value::Integer: integer(out, v.integer); break;
    case Value::Bool: out += v.integer ? "true" : "false"; break;
    case Value::Text: str(out, trim(v.text)); break;
    case Value::None: out += "null"; break;
  }
}

void key(std::string &out, const char *k) {
  out += ",\"";
  out += k;
  out += "\":";
}

void attributes(std::string &out, const char *name, const std::vector<Attribute> &attrs) {
  key(out, name);
  out.push_back('{');
  for (size_t i = 0; i < attrs.size(); ++i) {
    if (i) out.push_back(',');
    str(out, attrs[i].name);
    out.push_back(':');
    value(out, attrs[i].value);
  }
  out.push_back('}');
}

// The text of a level: the listing's, and a missing value's code.
std::string level_text(const Column &c, int64_t row) {
  const double v = c.numbers[(size_t)row];
  if (data::is_missing(v)) return data::round_trip_text(v);
  return trim(cell_text(c, row));
}

// The values of a BY group, as tables and messages give them.
void by_values(std::string &out, const std::vector<ByValue> &by) {
  key(out, "by");
  out.push_back('[');
  for (size_t i = 0; i < by.size(); ++i) {
    const ByValue &b = by[i];
    if (i) out.push_back(',');
    out += "{\"name\":";
    str(out, b.name);
    key(out, "label");
    str(out, trim(b.label).empty() ? b.name : trim(b.label));
    key(out, "value");
    // A special missing value keeps its letter, so that the groups of
    // ".", ".A" and "._" are told apart by their values too.
    if (b.numeric && data::is_missing(b.number) && data::round_trip_text(b.number) != ".")
      str(out, data::round_trip_text(b.number));
    else if (b.numeric) num(out, b.number);
    else str(out, trim(b.text));
    key(out, "formatted");
    str(out, b.formatted);
    out.push_back('}');
  }
  out.push_back(']');
}

// Whether the file holds the output: not a table that the listing leaves
// out for having neither rows nor notes (a Statistics table whose columns
// all went to the Quantiles table), unless it feeds graphs.
bool written(const Output &o) { return o.kind != Output::Table || o.hidden || shown(o); }

const char *column_type(const Column &c) {
  if (c.level) return "text";
  switch (c.type) {
    case CellType::Double: return "number";
    case CellType::Integer:
    case CellType::Flag: return "integer";
    case CellType::Chars: return "text";
    case CellType::Control: return "control";
  }
  return "number";
}

const char *severity(Severity s) {
  switch (s) {
    case Severity::Note: return "NOTE";
    case Severity::Warning: return "WARNING";
    case Severity::Error: return "ERROR";
    case Severity::Text: return "TEXT";
  }
  return "NOTE";
}

// `places`: the place in "outputs" of each of step.outputs.
void output(std::string &out, const StepOutput &step, const Output &o, const std::vector<int64_t> &places) {
  out += "{\"type\":";
  out += o.kind == Output::Table ? "\"table\"" : o.kind == Output::Factoid ? "\"factoid\"" : "\"graph\"";
  key(out, "name");
  str(out, o.name);
  key(out, "template");
  str(out, o.template_path);
  key(out, "label");
  str(out, trim(o.label));
  if (o.kind != Output::Table && !trim(o.title).empty()) {
    key(out, "title");
    str(out, trim(o.title));
  }
  if (!trim(o.alt_label).empty()) {
    key(out, "alt_label");
    str(out, trim(o.alt_label));
  }
  if (o.has_by) by_values(out, o.by);
  if (o.group.id != 0) {
    out += ",\"group\":{\"name\":";
    str(out, o.group.name);
    key(out, "label");
    str(out, trim(o.group.label));
    out.push_back('}');
  }
  if (o.hidden) out += ",\"hidden\":true";
  if (!o.closed) out += ",\"incomplete\":true";
  if (!o.attributes.empty()) attributes(out, "attributes", o.attributes);
  if (!o.notes.empty()) {
    key(out, "notes");
    out.push_back('[');
    for (size_t i = 0; i < o.notes.size(); ++i) {
      if (i) out.push_back(',');
      str(out, trim(o.notes[i]));
    }
    out.push_back(']');
  }
  if (o.kind == Output::Table) {
    key(out, "columns");
    out.push_back('[');
    for (size_t i = 0; i < o.columns.size(); ++i) {
      const Column &c = o.columns[i];
      if (i) out.push_back(',');
      out += "{\"name\":";
      str(out, c.name);
      key(out, "label");  // as the listing and the page show it
      str(out, column_header(c, o));
      key(out, "type");
      out += std::string("\"") + column_type(c) + "\"";
      key(out, "printing");
      out += c.printing ? "true" : "false";
      if (!c.template_column.empty()) {
        key(out, "template");
        str(out, c.template_column);
      }
      if (!c.header_text.empty()) {
        key(out, "header");
        str(out, c.header_text);
      }
      out.push_back('}');
    }
    out += "],\"rows\":[";
    // A table of one row per observation behind a graph is not written:
    // the graph's bins say what it shows.
    const bool withheld = o.phantom && !phantom_holds_statistics(o);
    for (int64_t r = 0; r < (withheld ? 0 : o.rows); ++r) {
      if (r) out += ",\n";
      out.push_back('[');
      for (size_t i = 0; i < o.columns.size(); ++i) {
        const Column &c = o.columns[i];
        if (i) out.push_back(',');
        if (!c.numeric()) str(out, trim(c.texts[(size_t)r]));
        else if (c.level) str(out, level_text(c, r));
        else if (c.type == CellType::Double) num(out, c.numbers[(size_t)r]);
        else integer(out, (int64_t)c.numbers[(size_t)r]);
      }
      out.push_back(']');
    }
    out.push_back(']');
    if (withheld) {
      key(out, "rows_withheld");
      integer(out, o.rows);
    }
  } else if (o.kind == Output::Factoid) {
    key(out, "entries");
    out.push_back('[');
    for (size_t i = 0; i < o.entries.size(); ++i) {
      if (i) out.push_back(',');
      out += "{\"label\":";
      str(out, trim(o.entries[i].label));
      key(out, "value");
      value(out, o.entries[i].value);
      out.push_back('}');
    }
    out.push_back(']');
  } else {
    key(out, "data");
    out.push_back('[');
    for (size_t i = 0; i < o.data.size(); ++i) {
      if (i) out.push_back(',');
      // Graphs draw outputs of the step not yet forgotten.
      int64_t d = o.data[i] - step.index_base;
      const bool held = d >= 0 && d < (int64_t)places.size();
      out += "{\"output\":";
      integer(out, held ? places[(size_t)d] : o.data[i] - step.rendered.left_out);
      if (held) {
        key(out, "name");
        str(out, step.outputs[(size_t)d]->name);
      }
      out.push_back('}');
    }
    out.push_back(']');
    attributes(out, "variables", o.variables);
    Histogram h;
    if (graph_bins(step, o, h)) {
      key(out, "bins");
      out.push_back('[');
      for (size_t i = 0; i < h.bins.size(); ++i) {
        const Bin &b = h.bins[i];
        if (i) out.push_back(',');
        out += "{\"low\":";
        num(out, b.low);
        key(out, "high");
        num(out, b.high);
        key(out, "weight");
        num(out, b.weight);
        key(out, "percent");
        num(out, b.percent);
        out.push_back('}');
      }
      out.push_back(']');
      key(out, "total_weight");
      num(out, h.total_weight);
      key(out, "values");
      integer(out, h.used);
    }
  }
  out.push_back('}');
}

}  // namespace

std::string render_json_step(const StepOutput &step, int32_t return_code, const std::vector<IssuedMessage> &messages) {
  std::string text;
  render_json_step(step, return_code, messages, [&](std::string_view part) { text += part; });
  return text;
}

void render_json_step(const StepOutput &step, int32_t return_code, const std::vector<IssuedMessage> &messages,
                      const std::function<void(std::string_view)> &write) {
  std::string out = "{\"procedure\":";
  str(out, step.procedure);
  key(out, "return_code");
  integer(out, return_code);
  out += ",\"messages\":[";
  for (size_t i = 0; i < messages.size(); ++i) {
    const IssuedMessage &m = messages[i];
    if (i) out.push_back(',');
    out += "\n{\"severity\":\"";
    out += severity(m.severity);
    out += "\"";
    key(out, "group");
    integer(out, m.group);
    key(out, "number");
    integer(out, m.number);
    key(out, "text");
    str(out, m.text);
    if (!m.by_group.empty()) {
      key(out, "by_group");
      str(out, m.by_group);
    }
    if (m.by) by_values(out, *m.by);
    out.push_back('}');
  }
  out += "],\"outputs\":[";
  const RenderedPart &rendered = step.rendered;
  if (!rendered.json.empty()) {
    write(out);
    out.clear();
    for (const std::string &part : rendered.json) write(part);
  }
  std::vector<int64_t> places(step.outputs.size());
  int64_t place = rendered.outputs;
  for (size_t i = 0; i < step.outputs.size(); ++i) {
    places[i] = place;
    if (written(*step.outputs[i])) ++place;
  }
  for (size_t i = 0; i < step.outputs.size(); ++i) {
    if (!written(*step.outputs[i])) continue;
    if (places[i] > 0) out.push_back(',');
    out.push_back('\n');
    output(out, step, *step.outputs[i], places);
    if (out.size() >= kPartBytes) {
      write(out);
      out.clear();
    }
  }
  out += "]}";
  write(out);
}

void render_json_part(StepOutput &step, size_t count) {
  RenderedPart &rendered = step.rendered;
  std::string out;
  for (size_t i = 0; i < count && i < step.outputs.size(); ++i) {
    if (!written(*step.outputs[i])) {
      ++rendered.left_out;
      continue;
    }
    if (rendered.outputs > 0) out.push_back(',');
    out.push_back('\n');
    output(out, step, *step.outputs[i], {});
    ++rendered.outputs;
  }
  append_part(rendered.json, out);
}

}  // namespace qum::output
