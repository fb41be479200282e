#include "qum/output/present.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "qum/data/formats.h"

namespace qum::output {

// ---------------------------------------------------------------------------
// Text hygiene

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0.
size_t utf8_sequence(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return (unsigned char)s[k]; };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  if (c < 0x80) return 1;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

std::string clean_utf8(std::string_view s) {
  std::string o;
  o.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence(s, i);
    if (n == 0) {
      o += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    unsigned char c = (unsigned char)s[i];
    if (n == 1 && (c < 0x20 || c == 0x7F)) o.push_back(' ');
    else o.append(s.data() + i, n);
    i += n;
  }
  return o;
}

size_t display_width(std::string_view s) {
  size_t w = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++w;
  return w;
}

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\0')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\0')) --b;
  return std::string(s.substr(a, b - a));
}

std::vector<std::string> wrap(std::string_view text, size_t width) {
  std::vector<std::string> lines;
  std::string line;
  size_t line_w = 0, i = 0;
  if (width == 0) width = 1;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    if (j == i) break;
    std::string_view word = text.substr(i, j - i);
    size_t ww = display_width(word);
    if (!line.empty() && line_w + 1 + ww > width) {
      lines.push_back(std::move(line));
      line.clear();
      line_w = 0;
    }
    if (!line.empty()) {
      line.push_back(' ');
      ++line_w;
    }
    line.append(word);
    line_w += ww;
    i = j;
  }
  if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
  return lines;
}

// ---------------------------------------------------------------------------
// Numbers

namespace {

std::string fixed_text(double x, int decimals) {
  int n = std::snprintf(nullptr, 0, "%.*f", decimals, x);
  std::string s((size_t)std::max(n, 0), '\0');
  std::snprintf(s.data(), s.size() + 1, "%.*f", decimals, x);
  if (!s.empty() && s[0] == '-' && s.find_first_of("123456789") == std::string::npos) s.erase(0, 1);
  return s;
}

}  // namespace

std::string format_number(double value, int32_t width, int32_t decimals) {
  if (std::isnan(value) || std::isinf(value)) return data::best_text(value, 12);
  if (decimals >= 0 && decimals < 99) {
    int32_t w = width > 0 ? width : 12;
    std::string s = fixed_text(value, decimals);
    if ((int32_t)s.size() <= w) return s;
    return data::best_text(value, w);  // too wide: the best text that fits
  }
  return data::best_text(value, width > 0 ? width : 10);
}

std::string cell_text(const Column &c, int64_t row) {
  if (!c.numeric()) return row < (int64_t)c.texts.size() ? clean_utf8(c.texts[(size_t)row]) : std::string();
  if (row >= (int64_t)c.numbers.size()) return std::string();
  double v = c.numbers[(size_t)row];
  if (c.type != CellType::Double) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, (long long)v);
    return std::string(buf, r.ptr);
  }
  if (c.has_format && !std::isnan(v)) {
    std::string buf((size_t)std::max(c.format.width, 1), ' ');
    data::format_number(c.format, v, buf.data(), (int32_t)buf.size());
    return trim(buf);
  }
  return format_number(v, c.width, c.decimals);
}

std::string entry_text(const FactoidEntry &e) {
  switch (e.value.kind) {
    case Value::Number: return format_number(e.value.number, e.width, e.decimals);
    case Value::Integer:
    case Value::Bool: return std::to_string(e.value.integer);
    case Value::Text: return clean_utf8(trim(e.value.text));
    case Value::None: break;
  }
  return std::string();
}

// ---------------------------------------------------------------------------
// Columns and headers

namespace {

// Display names of the statistic columns whose label is only their name;
// "%" stands for the confidence level of the table.
const std::map<std::string, std::string> &statistic_headers() {
  static const std::map<std::string, std::string> m = {
      {"NMiss", "N Miss"},
      {"Min", "Minimum"},
      {"Max", "Maximum"},
      {"SumWgt", "Sum of Weights"},
      {"CSS", "Corrected SS"},
      {"USS", "Uncorrected SS"},
      {"Var", "Variance"},
      {"StdDev", "Std Dev"},
      {"CV", "Coeff of Variation"},
      {"StdErr", "Std Error of Mean"},
      {"t", "t Value"},
      {"Probt", "Pr > |t|"},
      {"LowerCLMean", "% Lower CL for Mean"},
      {"UpperCLMean", "% Upper CL for Mean"},
      {"QRange", "Quartile Range"},
      {"VarSum", "Var of Sum"},
      {"LowerCLSum", "% Lower CL for Sum"},
      {"UpperCLSum", "% Upper CL for Sum"},
      {"L1SideCLMean", "% Lower 1-Sided CL for Mean"},
      {"U1SideCLMean", "% Upper 1-Sided CL for Mean"},
      {"L1SideCLSum", "% Lower 1-Sided CL for Sum"},
      {"U1SideCLSum", "% Upper 1-Sided CL for Sum"},
      {"CVSUM", "CV for Sum"},
      {"GeoMean", "Geometric Mean"},
      {"GMStdErr", "Std Error of Geometric Mean"},
      {"LowerCLGM", "% Lower CL for Geometric Mean"},
      {"UpperCLGM", "% Upper CL for Geometric Mean"},
      {"L1SideCLGM", "% Lower 1-Sided CL for Geometric Mean"},
      {"U1SideCLGM", "% Upper 1-Sided CL for Geometric Mean"},
      {"DEFF", "Design Effect"},
  };
  return m;
}

std::string confidence_text(const Output &t) {
  const Attribute *a = t.attribute("Confidence");
  if (!a) return std::string();
  double c;
  if (a->value.kind == Value::Number) c = a->value.number;
  else if (a->value.kind == Value::Integer) c = (double)a->value.integer;
  else return std::string();
  if (!(c > 0 && c < 100)) return std::string();
  return data::best_text(c, 8);
}

}  // namespace

std::string column_header(const Column &c, const Output &table) {
  if (!c.header_text.empty()) return clean_utf8(c.header_text);
  std::string label = trim(c.label);
  if (label.empty() || label == c.name || (!c.template_column.empty() && label == c.template_column)) {
    const auto &m = statistic_headers();
    auto it = m.find(c.template_column.empty() ? c.name : c.template_column);
    if (it != m.end()) {
      const std::string &h = it->second;
      if (h[0] != '%') return h;
      std::string conf = confidence_text(table);
      return conf.empty() ? h.substr(2) : conf + h;
    }
  }
  return clean_utf8(label.empty() ? c.name : label);
}

std::vector<ShownColumn> shown_columns(const Output &table) {
  std::vector<ShownColumn> v;
  for (const Column &c : table.columns) {
    if (!c.printing || c.type == CellType::Control) continue;
    v.push_back({&c, column_header(c, table), c.numeric()});
  }
  return v;
}

bool break_before(const Output &table, int64_t row) {
  if (row == 0) return false;
  for (const Column &c : table.columns)
    if (c.type == CellType::Control && row < (int64_t)c.texts.size() && c.texts[(size_t)row] == "1") return true;
  return false;
}

// ---------------------------------------------------------------------------
// Headings

std::string by_text(const std::vector<ByValue> &by) {
  std::string s;
  for (const ByValue &b : by) {
    if (!s.empty()) s.push_back(' ');
    s += clean_utf8(b.name) + "=" + clean_utf8(b.formatted);
  }
  return s;
}

bool same_by(const Output &a, const Output &b) {
  if (a.has_by != b.has_by || a.by.size() != b.by.size()) return false;
  for (size_t i = 0; i < a.by.size(); ++i)
    if (a.by[i].name != b.by[i].name || a.by[i].formatted != b.by[i].formatted) return false;
  return true;
}

std::string title_of(const Output &o) {
  std::string t = o.kind == Output::Factoid && !trim(o.title).empty() ? o.title : o.label;
  t = trim(t);
  return clean_utf8(t.empty() ? o.name : t);
}

// A table that got no row (the procedure builds some tables with their
// columns only) shows nothing in the listing and the page; JSON keeps it.
bool shown(const Output &o) {
  if (o.hidden || o.kind == Output::Graph) return false;
  return o.kind != Output::Table || o.rows > 0 || !o.notes.empty();
}

std::vector<StepItem> step_items(const StepOutput &step, bool all) {
  struct Keyed {
    int64_t sequence;
    StepItem item;
  };
  std::vector<Keyed> v;
  for (const auto &o : step.outputs)
    if (shown(*o)) v.push_back({o->sequence, {o.get(), nullptr}});
  for (const IssuedMessage &m : step.messages) {
    bool wanted = all ? m.severity == Severity::Error || m.severity == Severity::Warning
                      : m.severity == Severity::Error && !m.by_group.empty();
    if (wanted) v.push_back({m.sequence, {nullptr, &m}});
  }
  std::stable_sort(v.begin(), v.end(), [](const Keyed &a, const Keyed &b) { return a.sequence < b.sequence; });
  std::vector<StepItem> items;
  items.reserve(v.size());
  for (const Keyed &k : v) items.push_back(k.item);
  return items;
}

}  // namespace qum::output
