/*
 * Turns recorded outputs into the text and the order in which they are shown. Raw bytes are first
 * made well-formed UTF-8 and then measured in terminal columns, which wrapping relies on. On top
 * of that sit the texts of numbers, cells and factoid entries, and the choice of column headers
 * and titles. The last functions decide which outputs and messages appear and merge them by
 * sequence number into one list. Nothing here changes an output, and the only lasting state is a
 * constant table of header names.
 */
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
  // The cast matters where char is signed: a byte such as 0xE4 would otherwise be negative and
  // fail the range tests below. The caller must pass i < s.size(), as b does not check it.
  auto b = [&](size_t k) { return (unsigned char)s[k]; };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  if (c < 0x80) return 1;
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out as lead bytes because they could only encode ASCII in two bytes.
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    // Below 0x90 the code point would fit in three bytes; in the next test, above 0x8F it would
    // pass U+10FFFF, the end of Unicode.
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

// Replaces malformed bytes with U+FFFD and ASCII control characters, tabs and line ends included,
// with one blank, so that a text cannot break the line it is placed in.
std::string clean_utf8(std::string_view s) {
  std::string o;
  o.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence(s, i);
    // Only one byte is skipped, so that a good character right after a bad byte is kept. A
    // sequence cut short gives one mark per byte: E2 82 at the end of the text becomes two.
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

namespace {

// Columns a code point takes on a terminal: 2 for the wide and full-width
// characters of East Asian scripts and for emoji, 0 for combining marks,
// zero-width characters and variation selectors, else 1.
int code_point_width(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  // Both tables must stay sorted by first code point, with ranges that do not overlap, because the
  // lookup is a binary search.
  static constexpr Range zero[] = {
      {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
      {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
      {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
      {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF}};
  static constexpr Range wide[] = {
      {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
      {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
      {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
      {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
      {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
      {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
      {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
      {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
      {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
      {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF},
      {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251},
      {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF},
      {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}};
  auto in = [c](const Range *b, const Range *e) {
    // Finds the first range starting after c; only the one before it can hold c. For U+4E2D that
    // search stops at 0xA000, and the range before, 0x4E00 to 0x9FFF, contains it. When r equals
    // b, c lies before the whole table and r - 1 must not be read.
    const Range *r = std::upper_bound(b, e, c, [](char32_t v, const Range &x) { return v < x.first; });
    return r != b && c <= (r - 1)->last;
  };
  // A shortcut for Latin text. A range added below 0x300 would have no effect while this test
  // stands.
  if (c < 0x300) return 1;
  if (in(std::begin(zero), std::end(zero))) return 0;
  return in(std::begin(wide), std::end(wide)) ? 2 : 1;
}

}  // namespace

// Decodes each character just far enough to look up its width. Continuation bytes are not
// verified, so the result is meant for well-formed text such as clean_utf8 returns.
size_t display_width(std::string_view s) {
  size_t w = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = (unsigned char)s[i];
    if (b < 0x80) {
      ++w;
      ++i;
      continue;
    }
    size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (n == 1 || i + n > s.size()) {  // a stray byte: one column, as U+FFFD shows
      ++w;
      ++i;
      continue;
    }
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. E4
    // B8 AD gives 0x4, then 0x38 and 0x2D six bits at a time, so U+4E2D, which counts two columns.
    char32_t c = b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) c = (c << 6) | ((unsigned char)s[i + k] & 0x3F);
    w += (size_t)code_point_width(c);
    i += n;
  }
  return w;
}

// Strips blanks and NUL bytes from both ends; tabs and other white space stay.
std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\0')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\0')) --b;
  return std::string(s.substr(a, b - a));
}

// Cleans first, then escapes in a single pass, so the ampersands it writes are not escaped again.
// Text that already holds "&lt;" comes out as "&amp;lt;". Both quote characters are covered, which
// lets the result stand inside an attribute value.
std::string escape_markup(std::string_view s) {
  std::string c = clean_utf8(s), o;
  o.reserve(c.size());
  for (char ch : c) {
    switch (ch) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      case '\'': o += "&#39;"; break;
      default: o.push_back(ch);
    }
  }
  return o;
}

// Fills lines greedily, breaking at blanks only, and runs of blanks shrink to one. A word wider
// than the width is not split and gets a line of its own. "Sum of Weights" at width 7 gives "Sum
// of" and "Weights", since 6 + 1 + 7 exceeds 7.
std::vector<std::string> wrap(std::string_view text, size_t width) {
  std::vector<std::string> lines;
  std::string line;
  size_t line_w = 0, i = 0;
  if (width == 0) width = 1;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    // Only blanks were left, so there is no further word.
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
  // Empty or blank text still yields one empty line, so callers can count on at least one.
  if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
  return lines;
}

// ---------------------------------------------------------------------------
// Numbers

namespace {

std::string fixed_text(double x, int decimals) {
  // The first call only measures; the second may write one byte more than the size because its
  // terminator falls on the string's own.
  int n = std::snprintf(nullptr, 0, "%.*f", decimals, x);
  std::string s((size_t)std::max(n, 0), '\0');
  std::snprintf(s.data(), s.size() + 1, "%.*f", decimals, x);
  // Drops the sign of a value that rounds to zero: -0.001 with two decimals prints as "-0.00" and
  // becomes "0.00".
  if (!s.empty() && s[0] == '-' && s.find_first_of("123456789") == std::string::npos) s.erase(0, 1);
  return s;
}

}  // namespace

std::string format_number(double value, int32_t width, int32_t decimals) {
  if (std::isnan(value) || std::isinf(value)) return data::best_text(value, 12);
  // The fixed number of decimals is kept only while it fits. 1234.5678 with width 6 and 2 decimals
  // makes "1234.57", seven characters, so best_text chooses the form instead. Without a width, 12
  // is the limit here, and 10 when the decimals are left open.
  if (decimals >= 0 && decimals < 99) {
    int32_t w = width > 0 ? width : 12;
    std::string s = fixed_text(value, decimals);
    if ((int32_t)s.size() <= w) return s;
    return data::best_text(value, w);  // too wide: the best text that fits
  }
  return data::best_text(value, width > 0 ? width : 10);
}

// A row beyond the stored values gives an empty text rather than an error, for text and numeric
// columns alike.
std::string cell_text(const Column &c, int64_t row) {
  if (!c.numeric()) return row < (int64_t)c.texts.size() ? clean_utf8(c.texts[(size_t)row]) : std::string();
  if (row >= (int64_t)c.numbers.size()) return std::string();
  double v = c.numbers[(size_t)row];
  if (c.type != CellType::Double) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, (long long)v);
    return std::string(buf, r.ptr);
  }
  // A variable's own format wins over the column's width and decimals. Missing values skip it and
  // go through format_number. The buffer has at least one byte even if the format carries no
  // width.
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
  // Keys are matched exactly, case included. A leading "%" must be followed by a blank, because
  // column_header cuts two characters when no level is known.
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
  // Written as a negation so that NaN is refused too.
  if (!(c > 0 && c < 100)) return std::string();
  return data::best_text(c, 8);
}

}  // namespace

// Picks the first that applies: the header text, the standard name of a statistic, the label, the
// column's name. The standard name is tried only when the label is empty or merely repeats the
// column's or template's name, so a label with more to say is kept.
std::string column_header(const Column &c, const Output &table) {
  if (!c.header_text.empty()) return clean_utf8(c.header_text);
  std::string label = trim(c.label);
  if (label.empty() || label == c.name || (!c.template_column.empty() && label == c.template_column)) {
    const auto &m = statistic_headers();
    // The template's name goes first, as it identifies the statistic even where the column itself
    // is named otherwise.
    const std::string &key = c.template_column.empty() ? c.name : c.template_column;
    // The standard error of a ratio is no standard error of a mean: the
    // ratio tables show the column's own label.
    if (key == "StdErr" && !label.empty() &&
        (table.template_path == "Vorn.Orvantis.Ratio" || table.template_path == "Vorn.Orvantis.DomainRatio"))
      return clean_utf8(label);
    auto it = m.find(key);
    if (it != m.end()) {
      const std::string &h = it->second;
      if (h[0] != '%') return h;
      std::string conf = confidence_text(table);
      // With a level of "95", "% Lower CL for Mean" becomes "95% Lower CL for Mean"; without one
      // it becomes "Lower CL for Mean".
      return conf.empty() ? h.substr(2) : conf + h;
    }
  }
  return clean_utf8(label.empty() ? c.name : label);
}

// The entries point into table.columns, so the table must outlive them and its columns must not be
// added to or removed meanwhile.
std::vector<ShownColumn> shown_columns(const Output &table) {
  std::vector<ShownColumn> v;
  for (const Column &c : table.columns) {
    if (!c.printing || c.type == CellType::Control) continue;
    v.push_back({&c, column_header(c, table), c.numeric()});
  }
  return v;
}

// A "1" in any control column asks for a break before that row. The first row has nothing above it
// and never gets one.
bool break_before(const Output &table, int64_t row) {
  if (row == 0) return false;
  for (const Column &c : table.columns)
    if (c.type == CellType::Control && row < (int64_t)c.texts.size() && c.texts[(size_t)row] == "1") return true;
  return false;
}

// ---------------------------------------------------------------------------
// Headings

std::string by_text(const std::vector<ByValue> &by) {
  // Two variables A and B give "A=1 B=2"; no BY values give an empty text.
  std::string s;
  for (const ByValue &b : by) {
    if (!s.empty()) s.push_back(' ');
    s += clean_utf8(b.name) + "=" + clean_utf8(b.formatted);
  }
  return s;
}

// Compares the formatted texts, so different raw values that print alike count as the same group.
// The order of the variables matters as well.
bool same_by(const Output &a, const Output &b) {
  if (a.has_by != b.has_by || a.by.size() != b.by.size()) return false;
  for (size_t i = 0; i < a.by.size(); ++i)
    if (a.by[i].name != b.by[i].name || a.by[i].formatted != b.by[i].formatted) return false;
  return true;
}

std::string title_of(const Output &o) {
  // Only a factoid's own title is preferred to the label; a blank one is ignored. The name is the
  // last resort.
  std::string t = o.kind == Output::Factoid && !trim(o.title).empty() ? o.title : o.label;
  t = trim(t);
  return clean_utf8(t.empty() ? o.name : t);
}

// A table that got no row (the procedure builds some tables with their
// columns only) shows nothing in the listing and the page; JSON keeps it.
bool shown(const Output &o) {
  // Graphs are refused here whatever the caller wants; step_items admits them itself when asked
  // for all. A table without rows still counts when it has notes.
  if (o.hidden || o.kind == Output::Graph) return false;
  return o.kind != Output::Table || o.rows > 0 || !o.notes.empty();
}

// Without `all`, only errors tied to a BY group pass; with it, errors and warnings do, tied to a
// group or not.
bool shown_message(const IssuedMessage &m, bool all) {
  return all ? m.severity == Severity::Error || m.severity == Severity::Warning
             : m.severity == Severity::Error && !m.by_group.empty();
}

// Relies on exactly one of the two pointers being set, as step_items fills them.
int64_t item_sequence(const StepItem &item) { return item.output ? item.output->sequence : item.message->sequence; }

// Starts a new part once the last has reached kPartBytes. A text is never split, so a part can
// exceed that size by up to the length of the text added last; the reserve leaves room for such an
// overrun.
void append_part(std::vector<std::string> &parts, std::string_view text) {
  if (text.empty()) return;
  if (parts.empty() || parts.back().size() >= kPartBytes) {
    parts.emplace_back();
    parts.back().reserve(kPartBytes + std::min(text.size(), kPartBytes));
  }
  parts.back() += text;
}

std::vector<StepItem> step_items(const StepOutput &step, bool all) { return step_items(step.outputs, step.messages, all); }

// The items point into the outputs and messages passed in, which must stay alive and in place
// while the list is used. Outputs with sequence 1 and 4 and a message with 3 come out as 1, 3, 4.
std::vector<StepItem> step_items(std::span<const std::shared_ptr<Output>> outputs,
                                 std::span<const IssuedMessage> messages, bool all) {
  struct Keyed {
    int64_t sequence;
    StepItem item;
  };
  std::vector<Keyed> v;
  for (const auto &o : outputs)
    if (o && (shown(*o) || (all && o->kind == Output::Graph && !o->hidden)))
      v.push_back({o->sequence, {o.get(), nullptr}});
  for (const IssuedMessage &m : messages)
    if (shown_message(m, all)) v.push_back({m.sequence, {nullptr, &m}});
  // Outputs were added first and the sort is stable, so on equal sequence numbers an output
  // precedes a message.
  std::stable_sort(v.begin(), v.end(), [](const Keyed &a, const Keyed &b) { return a.sequence < b.sequence; });
  std::vector<StepItem> items;
  items.reserve(v.size());
  for (const Keyed &k : v) items.push_back(k.item);
  return items;
}

}  // namespace qum::output
