#include "qum/output/graphs.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <map>

#include "qum/catalogue.h"
#include "qum/output/present.h"
#include "qum/runtime.h"

namespace qum::output {

namespace {

// Texts of the drawings (catalogue group 171).
constexpr int32_t kGraphTexts = 171;
enum : int32_t {
  kTextPercent = 1,
  kTextNoValues = 2,
  kTextMean = 3,
  kTextMedian = 4,
  kTextWhiskers = 5,
  kTextUnknownTemplate = 7,
  kTextNoData = 8,
  kTextNoColumn = 9,
  kTextOneBin = 13,
};


constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
bool finite(double v) { return std::isfinite(v); }

// ---------------------------------------------------------------------------
// Texts: escaping, estimated widths, shortening

std::string esc(std::string_view s) { return escape_markup(s); }

// Width of one character in ems, on the wide side of common sans-serif faces
// so that a text estimated to fit does fit.
double char_em(uint32_t cp) {
  if (cp >= 0x2E80) return 1.0;  // wide scripts
  if (cp >= 0x80) return 0.72;
  char c = (char)cp;
  if (c == ' ' || c == 'i' || c == 'j' || c == 'l' || c == '.' || c == ',' || c == ':' || c == ';' || c == '|' ||
      c == '!' || c == '\'' || c == 'I')
    return 0.34;
  if (c == 'f' || c == 't' || c == 'r' || c == '(' || c == ')' || c == '[' || c == ']' || c == '-') return 0.45;
  if (c == 'm' || c == 'w' || c == 'M' || c == 'W' || c == '@' || c == '%') return 1.0;
  if (c >= 'A' && c <= 'Z') return 0.78;
  if (c >= '0' && c <= '9') return 0.66;
  return 0.64;
}

// The code points of valid UTF-8 with the byte offset where each starts.
std::vector<std::pair<uint32_t, size_t>> code_points(std::string_view s) {
  std::vector<std::pair<uint32_t, size_t>> v;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = (unsigned char)s[i];
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | ((unsigned char)s[i + k] & 0x3F);
    v.emplace_back(cp, i);
    i += n;
  }
  return v;
}

double text_width(std::string_view s, double size) {
  double w = 0;
  for (auto [cp, at] : code_points(s)) w += char_em(cp);
  return w * size;
}

// The text, shortened with an ellipsis to fit `room` pixels.
std::string fit(std::string_view text, double room, double size) {
  std::string s = clean_utf8(text);
  if (text_width(s, size) <= room) return s;
  const double ell = char_em(0x2026) * size;
  double w = 0;
  size_t cut = 0;
  for (auto [cp, at] : code_points(s)) {
    w += char_em(cp) * size;
    if (w + ell > room) break;
    cut = at + (cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4);
  }
  std::string r = trim(s.substr(0, cut));
  return r + "\xE2\x80\xA6";
}

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  std::string s = buf;
  if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
  if (s == "-0") s = "0";
  return s;
}

// decimals < 0: the shortest text that reads back as the value.
std::string tick_text(double v, int decimals) {
  char buf[64];
  if (decimals < 0) {
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
  }
  if (std::fabs(v) < 1e-12) v = 0;
  double a = std::fabs(v);
  if (a != 0 && (a >= 1e15 || a < 1e-9)) std::snprintf(buf, sizeof buf, "%.4g", v);
  else std::snprintf(buf, sizeof buf, "%.*f", std::clamp(decimals, 0, 12), v);
  return buf;
}

// ---------------------------------------------------------------------------
// The SVG document

constexpr double kFont = 12;
constexpr double kTitleFont = 14;
constexpr const char *kInk = "#222";
constexpr const char *kGrid = "#e4e4e4";
constexpr const char *kBarFill = "#7fa6d8";
constexpr const char *kBarLine = "#2f4f7f";
constexpr const char *kBoxFill = "#d6e4f5";
constexpr const char *kMeanInk = "#b03a2e";

// Every coordinate written is a finite number: an element whose position
// cannot be computed is left out rather than written with "nan" or "inf".
bool all_finite(std::initializer_list<double> v) {
  for (double x : v)
    if (!finite(x)) return false;
  return true;
}

class Svg {
 public:
  Svg(int width, int height, std::string_view title) : width_(width), height_(height) {
    out_ += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) + "\" height=\"" +
            std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(width) + " " + std::to_string(height) +
            "\" role=\"img\" font-family=\"DejaVu Sans, Verdana, sans-serif\" font-size=\"" + num(kFont) + "\">\n";
    out_ += "<title>" + esc(title) + "</title>\n";
    out_ += "<rect x=\"0\" y=\"0\" width=\"" + std::to_string(width) + "\" height=\"" + std::to_string(height) +
            "\" fill=\"#fff\"/>\n";
  }
  void rect(double x, double y, double w, double h, const char *fill, const char *stroke, double sw = 1) {
    if (!all_finite({x, y, w, h})) return;
    out_ += "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(std::max(w, 0.0)) + "\" height=\"" +
            num(std::max(h, 0.0)) + "\" fill=\"" + fill + "\"";
    if (stroke) out_ += std::string(" stroke=\"") + stroke + "\" stroke-width=\"" + num(sw) + "\"";
    out_ += "/>\n";
  }
  // cls: a class naming what the line shows (the ends of whiskers), or null.
  void line(double x1, double y1, double x2, double y2, const char *stroke, double sw = 1, bool dashed = false,
            const char *cls = nullptr) {
    if (!all_finite({x1, y1, x2, y2})) return;
    out_ += "<line";
    if (cls) out_ += std::string(" class=\"") + cls + "\"";
    out_ += " x1=\"" + num(x1) + "\" y1=\"" + num(y1) + "\" x2=\"" + num(x2) + "\" y2=\"" + num(y2) +
            "\" stroke=\"" + stroke + "\" stroke-width=\"" + num(sw) + "\"";
    if (dashed) out_ += " stroke-dasharray=\"4 3\"";
    out_ += "/>\n";
  }
  void diamond(double cx, double cy, double r, const char *fill) {
    if (!all_finite({cx, cy, r})) return;
    out_ += "<polygon points=\"" + num(cx) + "," + num(cy - r) + " " + num(cx + r) + "," + num(cy) + " " + num(cx) +
            "," + num(cy + r) + " " + num(cx - r) + "," + num(cy) + "\" fill=\"" + fill + "\"/>\n";
  }
  // A text that fits `room` pixels (shortened otherwise, the whole text then
  // in its tooltip).  anchor: "start", "middle" or "end".
  void text(double x, double y, std::string_view s, const char *anchor, double room, double size = kFont,
            bool bold = false, bool vertical = false, const char *cls = nullptr) {
    if (!all_finite({x, y})) return;
    std::string clean = clean_utf8(trim(s));
    // Bold faces run about a tenth wider.
    std::string shown = fit(clean, std::max(room, size), bold ? size * 1.12 : size);
    out_ += "<text";
    if (cls) out_ += std::string(" class=\"") + cls + "\"";
    out_ += " x=\"" + num(x) + "\" y=\"" + num(y) + "\" text-anchor=\"" + anchor + "\" fill=\"" + kInk + "\"";
    if (size != kFont) out_ += " font-size=\"" + num(size) + "\"";
    if (bold) out_ += " font-weight=\"bold\"";
    if (vertical) out_ += " transform=\"rotate(-90 " + num(x) + " " + num(y) + ")\"";
    out_ += ">" + esc(shown);
    if (shown != clean) out_ += "<title>" + esc(clean) + "</title>";
    out_ += "</text>\n";
  }
  std::string done() {
    out_ += "</svg>\n";
    return std::move(out_);
  }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  int width_, height_;
  std::string out_;
};

// A linear map from data values to pixels.
struct Scale {
  double d0 = 0, d1 = 1, p0 = 0, p1 = 1;
  double operator()(double v) const {
    if (d1 == d0) return (p0 + p1) / 2;
    double f = (v - d0) / (d1 - d0);
    // A range beyond the range of numbers: its halves are not.
    if (!finite(f)) f = (v * 0.5 - d0 * 0.5) / (d1 * 0.5 - d0 * 0.5);
    return p0 + f * (p1 - p0);
  }
};

double widest_tick(const Axis &a) {
  double w = 0;
  for (double t : a.ticks) w = std::max(w, text_width(tick_text(t, a.decimals), kFont));
  return w;
}

// The value axis below a plot area [x0, x1] at y, with grid lines up to top.
void x_axis(Svg &svg, const Axis &a, const Scale &sx, double y, double top, std::string_view label) {
  for (double t : a.ticks) {
    double x = sx(t);
    if (top < y) svg.line(x, top, x, y, kGrid);
    svg.line(x, y, x, y + 5, kInk, 1, false, "tick-mark");
  }
  svg.line(sx.p0, y, sx.p1, y, kInk);
  double spacing = a.ticks.size() > 1 ? std::fabs(sx(a.ticks[1]) - sx(a.ticks[0])) : sx.p1 - sx.p0;
  for (double t : a.ticks) {
    // A label centred on its tick, or ending (starting) there when it would
    // pass the edge of the drawing.
    std::string s = tick_text(t, a.decimals);
    const double x = sx(t), half = std::min(text_width(s, kFont), spacing - 4) / 2;
    const char *anchor = x + half > svg.width() - 2 ? "end" : x - half < 2 ? "start" : "middle";
    svg.text(x, y + 18, s, anchor, spacing - 4, kFont, false, false, "tick");
  }
  if (!label.empty()) svg.text((sx.p0 + sx.p1) / 2, y + 36, label, "middle", std::fabs(sx.p1 - sx.p0));
}

// ---------------------------------------------------------------------------
// Reading a graph's data

const Column *column(const Output &t, std::string_view name) {
  std::string n = trim(name);
  for (const Column &c : t.columns)
    if (c.name == n) return &c;
  return nullptr;
}

struct Vars {
  const std::vector<Attribute> &attrs;
  const Attribute *find(const std::string &n) const {
    for (const Attribute &a : attrs)
      if (a.name == n) return &a;
    return nullptr;
  }
  std::string text(const std::string &n) const {
    const Attribute *a = find(n);
    if (!a) return std::string();
    if (a->value.kind == Value::Text) return trim(a->value.text);
    if (a->value.kind == Value::Integer) return std::to_string(a->value.integer);
    return std::string();
  }
  double number(const std::string &n) const {
    const Attribute *a = find(n);
    if (!a) return kNaN;
    if (a->value.kind == Value::Number) return a->value.number;
    if (a->value.kind == Value::Integer || a->value.kind == Value::Bool) return (double)a->value.integer;
    return kNaN;
  }
  int64_t integer(const std::string &n, int64_t fallback) const {
    double v = number(n);
    return finite(v) ? (int64_t)v : fallback;
  }
  // The label of a variable: its label, else its name.
  std::string label(const std::string &suffix = "") const {
    std::string l = text("VariableLabel" + suffix);
    return l.empty() ? text("VariableName" + suffix) : l;
  }
};

// The axis of a variable shows at least the decimals of its w.d format.
void apply_format(Axis &a, const Output &g, const std::string &variable) {
  for (const auto &[name, f] : g.formats)
    if (name == variable && f.kind == data::FormatSpec::Fixed) a.decimals = std::max(a.decimals, (int)f.decimals);
}

// What went wrong reading a graph's data.
struct Problem {
  std::string text;
};

const Output &data_table(const StepOutput &step, const Output &graph, size_t k) {
  if (k >= graph.data.size()) throw Problem{graph_text(kTextNoData)};
  int64_t i = graph.data[k] - step.index_base;
  if (i < 0 || i >= (int64_t)step.outputs.size() || !step.outputs[(size_t)i] ||
      step.outputs[(size_t)i]->kind != Output::Table)
    throw Problem{graph_text(kTextNoData)};
  return *step.outputs[(size_t)i];
}

const Column &need_column(const Output &t, const std::string &name, bool numeric) {
  const Column *c = column(t, name);
  if (!c || c->numeric() != numeric || (numeric ? (int64_t)c->numbers.size() : (int64_t)c->texts.size()) < t.rows)
    throw Problem{graph_text(kTextNoColumn, name.c_str(), t.name.c_str())};
  return *c;
}

// One box of statistics per level of a box-plot or domain-plot table, in
// the order the levels first appear.
struct LevelBox {
  std::string level;
  BoxStats stats;
};

std::vector<LevelBox> read_boxes(const Output &t, const std::string &value_col, const std::string &stat_col,
                                 const std::string &level_col) {
  const Column &values = need_column(t, value_col, true);
  const Column &stats = need_column(t, stat_col, false);
  const Column *levels = level_col.empty() ? nullptr : &need_column(t, level_col, false);
  std::vector<LevelBox> out;
  std::map<std::string, size_t> at;
  for (int64_t r = 0; r < t.rows; ++r) {
    std::string level = levels ? trim(levels->texts[(size_t)r]) : std::string();
    auto [it, fresh] = at.emplace(level, out.size());
    if (fresh) {
      LevelBox b;
      b.level = level;
      b.stats = {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN};
      out.push_back(b);
    }
    BoxStats &s = out[it->second].stats;
    std::string name = trim(stats.texts[(size_t)r]);
    double v = values.numbers[(size_t)r];
    if (name == "MIN") s.min = v;
    else if (name == "MAX") s.max = v;
    else if (name == "Q1") s.q1 = v;
    else if (name == "Q3") s.q3 = v;
    else if (name == "MEDIAN") s.median = v;
    else if (name == "MEAN") s.mean = v;
    else if (name == "STD") s.stderr_mean = v;
  }
  return out;
}

// The range of the values a plot shows, and its axis.
struct Extent {
  double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
  void add(double v) {
    if (!finite(v)) return;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  void add(const BoxStats &s) {
    for (double v : {s.min, s.max, s.q1, s.q3, s.median, s.mean}) add(v);
    if (finite(s.stderr_mean) && s.stderr_mean > 0) {
      add(s.mean - s.stderr_mean);
      add(s.mean + s.stderr_mean);
    }
  }
  bool empty() const { return !(lo <= hi); }
  Axis axis(int target) const { return empty() ? nice_axis(0, 1, target) : nice_axis(lo, hi, target); }
};

// ---------------------------------------------------------------------------
// Parts of drawings

// A horizontal box in the band [y0, y0 + h] on the scale sx: the box from
// the first to the third quartile, the median, whiskers to the minimum and
// the maximum, and the mean with a bar of one standard error either side.
// Only what the statistics give is drawn: no fence and no outlier, which
// the quartiles, extremes, mean and standard error cannot tell.
void draw_box(Svg &svg, const Scale &sx, const BoxStats &s, double y0, double h) {
  const double yc = y0 + h / 2, cap = h * 0.25;
  const bool box = finite(s.q1) && finite(s.q3);
  auto whisker = [&](double end, double from) {
    if (!finite(end)) return;
    if (finite(from)) svg.line(sx(end), yc, sx(from), yc, kInk);
    svg.line(sx(end), yc - cap, sx(end), yc + cap, kInk, 1, false, "whisker-end");
  };
  // Without the quartiles the whiskers meet at the median (or each other).
  const double inner = finite(s.median) ? s.median : finite(s.max) ? s.max : s.min;
  whisker(s.min, box ? std::min(s.q1, s.q3) : inner);
  whisker(s.max, box ? std::max(s.q1, s.q3) : inner);
  if (box) {
    double a = sx(s.q1), b = sx(s.q3);
    svg.rect(std::min(a, b), y0, std::max(std::fabs(b - a), 1.0), h, kBoxFill, kBarLine, 1.2);
  }
  if (finite(s.median)) svg.line(sx(s.median), y0, sx(s.median), y0 + h, kBarLine, 2.5);
  if (finite(s.mean)) {
    if (finite(s.stderr_mean) && s.stderr_mean > 0) {
      const double lo = sx(s.mean - s.stderr_mean), hi = sx(s.mean + s.stderr_mean), c = cap * 0.6;
      if (finite(lo) && finite(hi)) {
        svg.line(lo, yc, hi, yc, kMeanInk, 1.5, false, "mean-bar");
        svg.line(lo, yc - c, lo, yc + c, kMeanInk, 1.5);
        svg.line(hi, yc - c, hi, yc + c, kMeanInk, 1.5);
      }
    }
    svg.diamond(sx(s.mean), yc, std::min(6.0, h * 0.3), kMeanInk);
  }
}

// The legend of box plots: its items laid into rows of at most `room`
// pixels (a row holds at least one item).
struct Legend {
  struct Item {
    int kind;
    std::string text;
    double width;
  };
  std::vector<std::vector<Item>> rows;
  static constexpr double kRowHeight = 18;
  Legend(double room, std::string_view clm_label) {
    std::vector<Item> items = {{0, graph_text(kTextMean), 0}, {1, graph_text(kTextMedian), 0},
                               {2, graph_text(kTextWhiskers), 0}};
    if (!clm_label.empty()) items.push_back({3, std::string(clm_label), 0});
    double used = 0;
    for (Item &it : items) {
      it.width = 22 + text_width(it.text, kFont) + 14;
      if (rows.empty() || (used + it.width > room && used > 0)) rows.emplace_back(), used = 0;
      rows.back().push_back(it);
      used += it.width;
    }
  }
  // The height the rows take beyond the first.
  double extra() const { return rows.size() > 1 ? kRowHeight * (double)(rows.size() - 1) : 0; }
  // Draws the rows from x, the first with its baseline at y.
  void draw(Svg &svg, double x, double y, double room) const {
    for (const auto &row : rows) {
      double left = x;
      const double cy = y - 4;
      for (const Item &it : row) {
        switch (it.kind) {
          case 0:
            svg.line(left, cy, left + 16, cy, kMeanInk, 1.5);
            svg.line(left, cy - 3, left, cy + 3, kMeanInk, 1.5);
            svg.line(left + 16, cy - 3, left + 16, cy + 3, kMeanInk, 1.5);
            svg.diamond(left + 8, cy, 5, kMeanInk);
            break;
          case 1: svg.line(left + 8, cy - 6, left + 8, cy + 6, kBarLine, 2.5); break;
          case 2:
            svg.line(left, cy, left + 16, cy, kInk);
            svg.line(left, cy - 5, left, cy + 5, kInk);
            svg.line(left + 16, cy - 5, left + 16, cy + 5, kInk);
            break;
          case 3:
            svg.line(left, cy, left + 16, cy, kMeanInk, 2);
            svg.line(left, cy - 4, left, cy + 4, kMeanInk, 2);
            svg.line(left + 16, cy - 4, left + 16, cy + 4, kMeanInk, 2);
            break;
        }
        svg.text(left + 22, y, it.text, "start", x + room - left - 22);
        left += it.width;
      }
      y += kRowHeight;
    }
  }
};

// The confidence limits of the mean as a bar with end ticks at height y.
void draw_clm(Svg &svg, const Scale &sx, double lower, double upper, double y) {
  if (!finite(lower) || !finite(upper)) return;
  svg.line(sx(lower), y, sx(upper), y, kMeanInk, 2);
  svg.line(sx(lower), y - 4, sx(lower), y + 4, kMeanInk, 2);
  svg.line(sx(upper), y - 4, sx(upper), y + 4, kMeanInk, 2);
}

// The histogram's values from its table.
Histogram read_histogram(const Output &t, const Vars &v, const std::string &value_var) {
  const Column &values = need_column(t, v.text(value_var), true);
  std::string wname = v.text("WeightVar");
  const Column *weights = wname.empty() ? nullptr : &need_column(t, wname, true);
  int nbins = 0;
  if (v.number("nbinsoption") == 1) nbins = (int)std::clamp<int64_t>(v.integer("nbinsvalue", 0), 0, 10000);
  std::span<const double> vals(values.numbers.data(), (size_t)t.rows);
  std::span<const double> wts;
  if (weights) wts = std::span<const double>(weights->numbers.data(), (size_t)t.rows);
  return weighted_histogram(vals, wts, nbins);
}

// The bars of a histogram in the area [sx.p0, sx.p1] x [top, bottom], with
// the percent axis at the left.
void draw_bars(Svg &svg, const Histogram &h, const Scale &sx, const Axis &ya, double top, double bottom) {
  Scale sy{ya.low, ya.high, bottom, top};
  for (double t : ya.ticks) {
    svg.line(sx.p0, sy(t), sx.p1, sy(t), kGrid);
    svg.line(sx.p0 - 5, sy(t), sx.p0, sy(t), kInk);
    svg.text(sx.p0 - 8, sy(t) + 4, tick_text(t, ya.decimals), "end", 60);
  }
  for (const Bin &b : h.bins) {
    if (b.weight <= 0) continue;
    // A bin narrower than a pixel on the axis still shows.
    double x0 = sx(b.low), x1 = std::max(sx(b.high), x0 + 1);
    svg.rect(x0, sy(b.percent), x1 - x0, bottom - sy(b.percent), kBarFill, kBarLine, 0.8);
  }
  svg.line(sx.p0, top, sx.p0, bottom, kInk);
}

Axis percent_axis(const Histogram &h) {
  double top = 0;
  for (const Bin &b : h.bins) top = std::max(top, b.percent);
  return nice_axis(0, top > 0 ? top : 10, 5);
}

void no_values(Svg &svg, double x0, double x1, double y) {
  svg.text((x0 + x1) / 2, y, graph_text(kTextNoValues), "middle", x1 - x0);
}

// ---------------------------------------------------------------------------
// The templates

}  // namespace

std::string graph_title(const Output &g) {
  std::string l = trim(g.label);
  return l.empty() ? trim(g.title).empty() ? g.name : trim(g.title) : l;
}

namespace {

// The title drawn: the graph's own, with its BY group.
std::string graph_heading(const Output &g) {
  std::string t = graph_title(g);
  return g.has_by ? t + ", " + by_text(g.by) : t;
}

Drawing finish(Svg &svg) {
  Drawing d;
  d.width = svg.width();
  d.height = svg.height();
  d.svg = svg.done();
  return d;
}

// Histogram alone, or with a box plot below it on the same axis (summary panel).
Drawing histogram_graph(const StepOutput &step, const Output &g, bool with_box) {
  Vars v{g.variables};
  const Output &ht = data_table(step, g, 0);
  Histogram h = read_histogram(ht, v, with_box ? "HistVariable" : "Variable");
  BoxStats box{kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN};
  if (with_box) {
    const Output &bt = data_table(step, g, 1);
    auto boxes = read_boxes(bt, v.text("EstDoda"), "DodaName", "");
    if (!boxes.empty()) box = boxes.front().stats;
  }
  double lower = v.number("LowerCLM"), upper = v.number("UpperCLM");

  Extent range;
  for (const Bin &b : h.bins) {
    range.add(b.low);
    range.add(b.high);
  }
  if (with_box) {
    range.add(box);
    range.add(lower);
    range.add(upper);
  }
  const bool empty = range.empty();
  Axis xa = range.axis(6);
  apply_format(xa, g, v.text("VariableName"));
  Axis ya = percent_axis(h);

  const int width = 640;
  const double box_band = with_box ? 110 : 0;
  const double left = 30 + std::max(widest_tick(ya), 20.0) + 12, right = width - 24;
  const Legend legend(right - left, v.text("ConfidenceLabel"));
  const int base = with_box ? 500 : 440, height = base + (int)(with_box ? legend.extra() : 0);
  const double top = 44, bars_bottom = base - (with_box ? 30 : 64) - box_band;
  Svg svg(width, height, graph_heading(g));
  svg.text(width / 2.0, 24, graph_heading(g), "middle", width - 20, kTitleFont, true);
  Scale sx{xa.low, xa.high, left, right};
  svg.text(16, (top + bars_bottom) / 2, graph_text(kTextPercent), "middle", bars_bottom - top, kFont, false,
           true);
  draw_bars(svg, h, sx, ya, top, bars_bottom);
  if (empty || h.used == 0) no_values(svg, left, right, (top + bars_bottom) / 2);
  if (h.merged) svg.text(width / 2.0, 39, graph_text(kTextOneBin), "middle", width - 20);
  if (with_box) {
    // The box band under the bars, then the shared axis.
    double band_top = bars_bottom + 10, band_h = 36;
    svg.line(left, bars_bottom, right, bars_bottom, kInk);
    for (double t : xa.ticks) svg.line(sx(t), band_top - 6, sx(t), band_top + band_h + 10, kGrid);
    draw_box(svg, sx, box, band_top, band_h);
    draw_clm(svg, sx, lower, upper, band_top + band_h + 8);
    double axis_y = band_top + band_h + 18;
    svg.line(left, band_top - 6, left, axis_y, kInk);
    x_axis(svg, xa, sx, axis_y, axis_y, v.label());
    legend.draw(svg, left, base - 8, right - left);
  } else {
    x_axis(svg, xa, sx, bars_bottom, bars_bottom, v.label());
  }
  return finish(svg);
}

Drawing boxplot_graph(const StepOutput &step, const Output &g) {
  Vars v{g.variables};
  const Output &bt = data_table(step, g, 0);
  auto boxes = read_boxes(bt, v.text("EstDoda"), "DodaName", "");
  BoxStats box = boxes.empty() ? BoxStats{kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN} : boxes.front().stats;
  double lower = v.number("LowerCLM"), upper = v.number("UpperCLM");
  Extent range;
  range.add(box);
  range.add(lower);
  range.add(upper);
  const bool empty = range.empty();
  Axis xa = range.axis(6);
  apply_format(xa, g, v.text("VariableName"));
  const int width = 640, base = 206;
  const double left = 40, right = width - 40;
  const Legend legend(right - left, v.text("ConfidenceLabel"));
  const int height = base + (int)legend.extra();
  Svg svg(width, height, graph_heading(g));
  svg.text(width / 2.0, 24, graph_heading(g), "middle", width - 20, kTitleFont, true);
  Scale sx{xa.low, xa.high, left, right};
  double band_top = 48, band_h = 56;
  for (double t : xa.ticks) svg.line(sx(t), band_top - 10, sx(t), band_top + band_h + 24, kGrid);
  if (empty) no_values(svg, left, right, band_top + band_h / 2);
  else draw_box(svg, sx, box, band_top, band_h);
  draw_clm(svg, sx, lower, upper, band_top + band_h + 12);
  x_axis(svg, xa, sx, band_top + band_h + 24, band_top + band_h + 24, v.label());
  legend.draw(svg, left, base - 10, right - left);
  return finish(svg);
}

// Domain plots: plot k shows one box per domain level, level texts on the left.
Drawing domain_graph(const StepOutput &step, const Output &g, bool pack_domain) {
  Vars v{g.variables};
  const int64_t nplots = std::clamp<int64_t>(v.integer("nplots", 1), 1, 64);
  int64_t nrows = std::clamp<int64_t>(v.integer("nrows", 1), 1, 64);
  int64_t ncols = std::clamp<int64_t>(v.integer("ncols", 1), 1, 64);
  while (nrows * ncols < nplots) ++nrows;  // room for every plot whatever the layout says
  const double min_height = (double)std::clamp<int64_t>(v.integer("height", 480), 100, 4000);

  struct Plot {
    std::string title, axis_label, variable;
    std::vector<LevelBox> boxes;
  };
  std::vector<Plot> plots;
  for (int64_t k = 1; k <= nplots; ++k) {
    std::string s = std::to_string(k);
    const Output &t = data_table(step, g, pack_domain ? (size_t)(k - 1) : 0);
    Plot p;
    p.boxes = read_boxes(t, v.text("EstDoda" + s), v.text("DodaName" + s), v.text("DomainLevel" + s));
    if (pack_domain) {
      p.title = v.text("DomainName" + s);
      p.axis_label = v.label();
      p.variable = v.text("VariableName");
    } else {
      p.title = v.label(s);
      p.variable = v.text("VariableName" + s);
    }
    plots.push_back(std::move(p));
  }

  const double cell_w = ncols == 1 ? 640 : ncols == 2 ? 480 : 360;
  const int width = (int)(cell_w * (double)ncols);
  size_t most_levels = 1;
  for (const Plot &p : plots) most_levels = std::max(most_levels, p.boxes.size());
  const double row_h = 24, plot_chrome = 28 + 54;  // title above, axis below
  double cell_h = std::max((min_height - 40) / (double)nrows, plot_chrome + row_h * (double)most_levels + 8);
  const Legend legend(width - 24, "");
  const int base = (int)std::ceil(40 + cell_h * (double)nrows + 30), height = base + (int)legend.extra();
  Svg svg(width, height, graph_heading(g));
  svg.text(width / 2.0, 24, graph_heading(g), "middle", width - 20, kTitleFont, true);

  for (size_t k = 0; k < plots.size(); ++k) {
    const Plot &p = plots[k];
    double cx = cell_w * (double)(k % (size_t)ncols), cy = 40 + cell_h * (double)(k / (size_t)ncols);
    double label_w = 0;
    for (const LevelBox &b : p.boxes) label_w = std::max(label_w, text_width(b.level, kFont));
    label_w = std::min(label_w + 10, cell_w * 0.4);
    double left = cx + 12 + label_w, right = cx + cell_w - 24;
    double top = cy + 28, bottom = cy + cell_h - 54;
    svg.text((left + right) / 2, cy + 18, p.title, "middle", cell_w - 16, kFont, true);

    Extent range;
    for (const LevelBox &b : p.boxes) range.add(b.stats);
    const bool empty = range.empty();
    Axis xa = range.axis(std::max(3, (int)((right - left) / 80)));
    apply_format(xa, g, p.variable);
    Scale sx{xa.low, xa.high, left, right};
    double band = p.boxes.empty() ? row_h : (bottom - top) / (double)p.boxes.size();
    for (double t : xa.ticks) svg.line(sx(t), top, sx(t), bottom, kGrid);
    svg.line(left, top, left, bottom, kInk);
    for (size_t i = 0; i < p.boxes.size(); ++i) {
      double y0 = top + band * (double)i;
      double h = std::min(band * 0.6, 22.0);
      svg.text(left - 8, y0 + band / 2 + 4, p.boxes[i].level, "end", label_w - 4);
      draw_box(svg, sx, p.boxes[i].stats, y0 + (band - h) / 2, h);
    }
    if (empty) no_values(svg, left, right, (top + bottom) / 2);
    x_axis(svg, xa, sx, bottom, bottom, p.axis_label);
  }
  legend.draw(svg, 12, base - 10, width - 24);
  return finish(svg);
}

// A step of round numbers (1, 2, 2.5 or 5 times a power of ten; 2.5 only
// when allowed) not below raw.
double round_step(double raw, bool quarter) {
  double mag = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    if (m == 2.5 && !quarter) continue;
    if (m * mag >= raw * (1 - 1e-12)) return m * mag;
  }
  return 10 * mag;
}

// The step of 1, 2 or 5 times a power of ten nearest to raw (by ratio).
double nearest_round_step(double raw) {
  double mag = std::pow(10.0, std::floor(std::log10(raw)));
  double best = mag, best_ratio = std::numeric_limits<double>::infinity();
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    double r = std::max(m * mag / raw, raw / (m * mag));
    if (r < best_ratio * (1 - 1e-12)) best = m * mag, best_ratio = r;
  }
  return best;
}

}  // namespace

std::string graph_text(int32_t number, ...) {
  const CatalogueEntry *e = Runtime::instance().catalogue().find(kGraphTexts, number);
  if (!e) return std::string();
  va_list args;
  va_start(args, number);
  std::string s = Runtime::instance().catalogue().expand(*e, args);
  va_end(args);
  return s;
}

bool phantom_holds_statistics(const Output &table) {
  return table.template_path == "Vorn.Orvantis.Phantom.BoxPlotData" ||
         table.template_path == "Vorn.Orvantis.Phantom.DomainPlotData";
}

bool graph_bins(const StepOutput &step, const Output &graph, Histogram &out) {
  const std::string &t = graph.template_path;
  const bool summary = t == "Vorn.Orvantis.Graphics.Summary";
  if (!summary && t != "Vorn.Orvantis.Graphics.Histogram") return false;
  try {
    out = read_histogram(data_table(step, graph, 0), Vars{graph.variables}, summary ? "HistVariable" : "Variable");
    return true;
  } catch (const Problem &) {
    return false;
  }
}

std::map<int64_t, Drawing> draw_graphs(const StepOutput &step) {
  std::map<int64_t, Drawing> m;
  for (const auto &o : step.outputs)
    if (o && o->kind == Output::Graph && !o->hidden) m.emplace(o->index, draw_graph(step, *o));
  return m;
}

// ---------------------------------------------------------------------------
// Computations

Histogram weighted_histogram(std::span<const double> values, std::span<const double> weights, int nbins) {
  Histogram h;
  double mn = std::numeric_limits<double>::infinity(), mx = -mn;
  auto weight_of = [&](size_t i) { return i < weights.size() ? weights[i] : (weights.empty() ? 1.0 : kNaN); };
  for (size_t i = 0; i < values.size(); ++i) {
    double x = values[i], w = weight_of(i);
    if (!finite(x) || !finite(w) || !(w > 0)) continue;
    mn = std::min(mn, x);
    mx = std::max(mx, x);
    ++h.used;
  }
  if (h.used == 0) return h;
  double start = mn, width = 1;
  int64_t count = 1;
  bool split = false;
  if (mn != mx && finite(mx - mn)) {
    if (nbins > 0) {
      width = (mx - mn) / nbins, count = nbins;
    } else {
      double k = std::clamp(std::ceil(std::log2((double)h.used) + 1), 5.0, 40.0);
      width = nearest_round_step((mx - mn) / k);
      start = std::floor(mn / width) * width;
      count = std::max<int64_t>(1, (int64_t)std::ceil((mx - start) / width - 1e-9));
      while (count < 100000 && start + (double)count * width < mx) ++count;
    }
    auto edge = [&](int64_t i) { return i == count && nbins > 0 ? mx : start + (double)i * width; };
    // Values too close together for their precision, or too far apart for
    // a width of bins, cannot be cut into bins of distinct edges.
    split = width > 0 && finite(width) && count <= 100000;
    for (int64_t i = 0; split && i <= count; ++i)
      split = finite(edge(i)) && (i == 0 || edge(i) > edge(i - 1));
    split = split && edge(0) <= mn && edge(count) >= mx;
    if (split) {
      h.bins.resize((size_t)count);
      for (int64_t i = 0; i < count; ++i) {
        h.bins[(size_t)i].low = edge(i);
        h.bins[(size_t)i].high = edge(i + 1);
      }
    }
  }
  if (!split) {
    // One bin holds every value: all equal (a bin of width 1 around them,
    // or of a width their size can show), or not to be split (the chart
    // says so).
    count = 1;
    Bin b;
    b.low = mn, b.high = mx;
    if (mn == mx) {
      double half = 0.5;
      if (mn - half == mn || mn + half == mn) half = std::fabs(mn) * 0x1p-20;
      b.low = finite(mn - half) ? mn - half : mn;
      b.high = finite(mx + half) ? mx + half : mx;
    } else {
      h.merged = true;
    }
    h.bins.assign(1, b);
  }
  for (size_t i = 0; i < values.size(); ++i) {
    double x = values[i], w = weight_of(i);
    if (!finite(x) || !finite(w) || !(w > 0)) continue;
    int64_t b = 0;
    if (count > 1) {
      b = (int64_t)std::clamp(std::floor((x - start) / width), 0.0, (double)(count - 1));
      // Membership follows the edges as reported, whatever the rounding above.
      while (b + 1 < count && x >= h.bins[(size_t)b + 1].low) ++b;
      while (b > 0 && x < h.bins[(size_t)b].low) --b;
    }
    h.bins[(size_t)b].weight += w;
    h.total_weight += w;
  }
  for (Bin &b : h.bins) b.percent = h.total_weight > 0 ? 100 * b.weight / h.total_weight : 0;
  return h;
}

Axis nice_axis(double lo, double hi, int target) {
  if (!finite(lo) || !finite(hi)) lo = 0, hi = 1;
  if (lo > hi) std::swap(lo, hi);
  if (hi == lo) {
    double d = lo == 0 ? 1 : std::fabs(lo) * 0.1;
    double l = finite(lo - d) ? lo - d : lo, h = finite(hi + d) ? hi + d : hi;
    if (!(l < h)) l = lo - 1, h = hi + 1;  // d below the smallest number
    lo = l, hi = h;
  }
  Axis a;
  bool ok = false;
  if (finite(hi - lo)) {
    double step = round_step((hi - lo) / std::max(target, 1), true);
    double k0 = std::floor(lo / step * (1 + 1e-12) + 1e-9), k1 = std::ceil(hi / step - 1e-9);
    if (k1 <= k0) k1 = k0 + 1;
    a.low = k0 * step;
    a.high = k1 * step;
    for (double k = k0; k <= k1 + 0.5 && a.ticks.size() < 200; k += 1) a.ticks.push_back(k * step);
    a.decimals = 0;
    for (int d = 0; d <= 12; ++d) {
      double scale = std::pow(10.0, d);
      bool exact = true;
      for (double t : a.ticks) {
        double s = t * scale;
        if (std::fabs(s - std::round(s)) > 1e-6 * std::max(1.0, std::fabs(s))) exact = false;
      }
      a.decimals = d;
      if (exact) break;
    }
    // Round ticks need the range to be wide for the values' precision and
    // narrow for the range of numbers: finite, distinct, covering [lo, hi],
    // and told apart by their texts.
    // (The outer ticks may fall short of the range by the rounding allowed
    // above.)
    ok = finite(a.low) && finite(a.high) && a.low <= lo + 1e-6 * step && a.high >= hi - 1e-6 * step &&
         a.ticks.size() >= 2 && a.ticks.size() < 200;
    for (size_t i = 1; ok && i < a.ticks.size(); ++i)
      ok = a.ticks[i] > a.ticks[i - 1] && tick_text(a.ticks[i], a.decimals) != tick_text(a.ticks[i - 1], a.decimals);
  }
  if (!ok) {
    // The range's ends themselves, printed in full.
    a = Axis{};
    a.low = lo, a.high = hi;
    a.ticks = {lo, hi};
    a.decimals = -1;
  }
  return a;
}

Drawing draw_graph(const StepOutput &step, const Output &graph) {
  const std::string &t = graph.template_path;
  try {
    if (t == "Vorn.Orvantis.Graphics.Histogram") return histogram_graph(step, graph, false);
    if (t == "Vorn.Orvantis.Graphics.Summary") return histogram_graph(step, graph, true);
    if (t == "Vorn.Orvantis.Graphics.Boxplot") return boxplot_graph(step, graph);
    if (t == "Vorn.Orvantis.Graphics.DomainPlot") return domain_graph(step, graph, false);
    if (t == "Vorn.Orvantis.Graphics.PackDomainPlot") return domain_graph(step, graph, true);
    Drawing d;
    d.problem = graph_text(kTextUnknownTemplate, t.c_str());
    return d;
  } catch (const Problem &p) {
    Drawing d;
    d.problem = p.text;
    return d;
  }
}

std::string graph_file_name(int step_number, const Output &graph) {
  // What the graph shows: its variable, or a domain plot's effect and every
  // variable of the panel (a panel packed by domain: the variable and every
  // effect); then the BY group.
  Vars v{graph.variables};
  std::vector<std::string> parts;
  auto add = [&](const std::string &t) {
    if (!t.empty()) parts.push_back(t);
  };
  const bool pack_domain = graph.template_path == "Vorn.Orvantis.Graphics.PackDomainPlot";
  const bool domain = graph.template_path == "Vorn.Orvantis.Graphics.DomainPlot";
  add(v.text(pack_domain ? "VariableName" : "DomainName"));
  if (domain || pack_domain) {
    const int64_t plots = std::clamp<int64_t>(v.integer("nplots", 1), 1, 64);
    for (int64_t k = 1; k <= plots; ++k) add(v.text((pack_domain ? "DomainName" : "VariableName") + std::to_string(k)));
  } else {
    add(v.text("VariableName"));
  }
  if (graph.has_by) add(by_text(graph.by));
  std::string raw = graph.name;
  for (const std::string &p : parts) raw += "-" + p;
  char index[32];
  std::snprintf(index, sizeof index, "step%d-%03lld-", step_number, (long long)graph.index);
  std::string name = index;
  for (char c : raw.substr(0, 160)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    name.push_back(ok ? c : '_');
  }
  return name + ".svg";
}

}  // namespace qum::output
