// The listing: each step's shown tables and factoids as aligned text.
//
//   The ORVANTIS Procedure                                (step heading)
//
//   ------------------------- region=North -------------------------   (BY line)
//
//      Data Summary
//   Number of Strata    4                               (factoid)
//
//                 Statistics
//                            Std Error
//   Variable   N       Mean    of Mean ...              (table; headers wrap)
//   ---------------------------------
//   x         20  12.345678     0.4567 ...
//
// Tables wider than the line are cut into panels; their leading text and
// domain-variable columns (the row identifiers) repeat in every panel.
#include <algorithm>

#include "qum/output/output.h"
#include "qum/catalogue.h"
#include "qum/output/present.h"

namespace qum::output {

namespace {

// Widths are counted by display_width, not in bytes. A text as wide as the field or wider comes
// back whole, never cut, so an oversized cell would push the rest of its line to the right.
std::string pad(std::string_view s, size_t width, bool right) {
  size_t w = display_width(s);
  if (w >= width) return std::string(s);
  std::string blanks(width - w, ' ');
  return right ? blanks + std::string(s) : std::string(s) + blanks;
}

// Adds blanks on the left only. An odd gap rounds down: a text 5 wide in a field of 10 gets 2
// blanks.
std::string centred(std::string_view s, size_t width) {
  size_t w = display_width(s);
  if (w >= width) return std::string(s);
  return std::string((width - w) / 2, ' ') + std::string(s);
}

// Strips the blanks at the end of the line, so the padding of a left-aligned last column is not
// written and a line of blanks becomes an empty one.
void put_line(std::string &out, std::string line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
  out += line;
  out.push_back('\n');
}

void put_wrapped(std::string &out, std::string_view text, size_t width) {
  for (std::string &l : wrap(text, width)) put_line(out, std::move(l));
}

// The title, centred over the table's width (wrapped to the line when longer).
void put_title(std::string &out, const std::string &title, size_t table_width, size_t line_size) {
  size_t over = std::max<size_t>(table_width, 1);
  for (std::string &l : wrap(title, line_size)) put_line(out, centred(l, over));
}

// One column laid out for printing. `col` points into the vector `cols` of render_table, which
// must stay alive and unchanged while a Laid is in use.
struct Laid {
  const ShownColumn *col;
  std::vector<std::string> cells;
  std::vector<std::string> header;
  size_t width;
};

// Lays out each column once (cells, wrapped header, width), then shares the columns out among
// panels, and writes all rows again for each panel. The notes follow once, after the last panel.
void render_table(std::string &out, const Output &t, size_t line_size) {
  std::vector<ShownColumn> cols = shown_columns(t);
  std::vector<Laid> laid;
  laid.reserve(cols.size());
  for (const ShownColumn &sc : cols) {
    Laid l{&sc, {}, {}, 1};
    size_t vw = 0;
    l.cells.reserve((size_t)t.rows);
    for (int64_t r = 0; r < t.rows; ++r) {
      l.cells.push_back(cell_text(*sc.column, r));
      vw = std::max(vw, display_width(l.cells.back()));
    }
    size_t hw = display_width(sc.header), longest_word = 0;
    for (const std::string &w : wrap(sc.header, 1)) longest_word = std::max(longest_word, display_width(w));
    // Headers wrap, but not into columns narrower than 10 (or the header).
    l.width = std::max({vw, longest_word, std::min<size_t>(hw, 10), (size_t)1});
    // The column grows by one until its header fits in three lines. The test against `hw` ends the
    // loop at the width of the unwrapped header, even if there are still more than three.
    l.header = wrap(sc.header, l.width);
    while (l.header.size() > 3 && l.width < hw) l.header = wrap(sc.header, ++l.width);
    laid.push_back(std::move(l));
  }

  // Row identifiers: the leading text columns and domain-variable columns
  // (numeric levels too), repeated in every panel when they take at most
  // half the line.
  auto identifies = [](const ShownColumn &c) { return !c.right || c.column->template_column == "DomainVar"; };
  size_t ids = 0, id_width = 0;
  while (ids < laid.size() && identifies(*laid[ids].col)) {
    id_width += laid[ids].width + (ids ? 2 : 0);
    ++ids;
  }
  // When each column identifies rows, nothing would be left to fill the panels, so none is
  // repeated. With a line of 96, identifiers 48 wide are repeated and those 49 wide are not.
  if (ids == laid.size() || id_width > line_size / 2) {
    ids = 0;
    id_width = 0;
  }
  std::vector<std::vector<size_t>> panels;
  for (size_t k = ids; k < laid.size();) {
    std::vector<size_t> p;
    for (size_t i = 0; i < ids; ++i) p.push_back(i);
    size_t w = id_width;
    while (k < laid.size()) {
      size_t add = laid[k].width + (p.empty() ? 0 : 2);
      // A panel takes at least one column beyond the identifiers, however wide; otherwise `k`
      // would not advance and the loop would not end. With a line of 64, identifiers 10 wide and
      // columns of 20, the widths run 10, 32, 54, 76, so the panel holds two columns.
      if (p.size() > ids && w + add > line_size) break;
      p.push_back(k++);
      w += add;
    }
    panels.push_back(std::move(p));
  }
  if (panels.empty() && !laid.empty()) {
    std::vector<size_t> p;
    for (size_t i = 0; i < laid.size(); ++i) p.push_back(i);
    panels.push_back(std::move(p));
  }

  // The title is centred over the first panel: a wide table's later panels
  // follow below it.
  size_t table_width = 0;
  if (!panels.empty())
    for (size_t i : panels.front()) table_width += laid[i].width + (table_width ? 2 : 0);
  put_title(out, title_of(t), table_width, line_size);
  put_line(out, "");

  for (size_t pi = 0; pi < panels.size(); ++pi) {
    const auto &p = panels[pi];
    if (pi > 0) put_line(out, "");
    size_t header_lines = 0, width = 0;
    for (size_t i : p) {
      header_lines = std::max(header_lines, laid[i].header.size());
      width += laid[i].width + (width ? 2 : 0);
    }
    for (size_t h = 0; h < header_lines; ++h) {
      std::string line;
      for (size_t n = 0; n < p.size(); ++n) {
        const Laid &l = laid[p[n]];
        size_t skip = header_lines - l.header.size();  // headers sit on the rule
        std::string_view text = h >= skip ? std::string_view(l.header[h - skip]) : std::string_view();
        if (n) line += "  ";
        line += pad(text, l.width, l.col->right);
      }
      put_line(out, std::move(line));
    }
    put_line(out, std::string(width, '-'));
    for (int64_t r = 0; r < t.rows; ++r) {
      if (break_before(t, r)) put_line(out, "");
      std::string line;
      for (size_t n = 0; n < p.size(); ++n) {
        const Laid &l = laid[p[n]];
        if (n) line += "  ";
        line += pad(l.cells[(size_t)r], l.width, l.col->right);
      }
      put_line(out, std::move(line));
    }
  }
  if (!t.notes.empty()) {
    put_line(out, "");
    for (const std::string &n : t.notes) put_wrapped(out, clean_utf8(n), line_size);
  }
}

// Labels are padded to the widest one and numbers are right-aligned in a field of their own. Text
// values start at the left of that field.
void render_factoid(std::string &out, const Output &f, size_t line_size) {
  std::vector<std::string> labels, values;
  size_t lw = 0, vw = 0;
  for (const FactoidEntry &e : f.entries) {
    labels.push_back(clean_utf8(trim(e.label)));
    values.push_back(entry_text(e));
    lw = std::max(lw, display_width(labels.back()));
    // Text values do not count here, so one long text neither moves the numbers away from their
    // labels nor shifts the title.
    if (e.value.kind != Value::Text) vw = std::max(vw, display_width(values.back()));
  }
  size_t block = lw + 4 + vw;
  put_title(out, title_of(f), block, line_size);
  put_line(out, "");
  for (size_t i = 0; i < labels.size(); ++i) {
    bool number = f.entries[i].value.kind != Value::Text;
    put_line(out, pad(labels[i], lw, false) + "    " + (number ? pad(values[i], vw, true) : values[i]));
  }
  if (!f.notes.empty()) {
    put_line(out, "");
    for (const std::string &n : f.notes) put_wrapped(out, clean_utf8(n), line_size);
  }
}

}  // namespace

// Writes some items of a step. `state` remembers the heading, BY line and group already written,
// so the parts of one step must be given the same state, in order.
std::string render_listing_part(const StepOutput &step, const std::vector<StepItem> &items, int line_size,
                                ListingState &state) {
  // Clamped before the cast, in int, so that a negative line size becomes 64 and not a huge
  // unsigned number.
  size_t ls = (size_t)std::clamp(line_size, 64, 256);
  std::string out;
  auto begin = [&] {
    if (state.started) return;
    state.started = true;
    if (!trim(step.heading).empty()) {
      put_wrapped(out, clean_utf8(trim(step.heading)), ls);
      put_line(out, "");
    }
  };
  auto by_line = [&](const std::string &text) {
    // An item outside BY groups has an empty text and leaves `state.by` as it is.
    if (text.empty() || text == state.by) return;
    state.by = text;
    std::string t = " " + text + " ";
    size_t w = display_width(t);
    // The dashes fill the line exactly: with 96 columns and a text of 15, 40 go left and 41 right.
    // A text that fills the line or more gets three on each side.
    size_t left = w < ls ? (ls - w) / 2 : 3, right = w < ls ? ls - w - left : 3;
    put_line(out, std::string(left, '-') + t + std::string(right, '-'));
    put_line(out, "");
    // Under a new BY line the label of the output group is written again, even when the group goes
    // on.
    state.prev_group = 0;
  };
  // A BY group that failed shows its ERROR lines where its tables would be.
  for (const StepItem &item : items) {
    begin();
    if (item.message) {
      by_line(clean_utf8(item.message->by_group));
      put_wrapped(out, std::string(severity_prefix(item.message->severity)) + clean_utf8(item.message->text), ls);
      put_line(out, "");
      continue;
    }
    const Output &o = *item.output;
    by_line(o.has_by ? by_text(o.by) : std::string());
    if (o.group.id != 0 && o.group.id != state.prev_group) {
      std::string g = trim(o.group.label);
      put_wrapped(out, clean_utf8(g.empty() ? o.group.name : g), ls);
      put_line(out, "");
    }
    // An output without a group sets this to 0, so going back to the earlier group writes its
    // label again.
    state.prev_group = o.group.id;
    if (o.kind == Output::Factoid) render_factoid(out, o, ls);
    else render_table(out, o, ls);
    put_line(out, "");
  }
  return out;
}

// The whole step in one go, with a fresh state, so the heading and the first BY line are written.
std::string render_listing(const StepOutput &step, int line_size) {
  ListingState state;
  return render_listing_part(step, step_items(step, false), line_size, state);
}

}  // namespace qum::output
