// The HTML page: one self-contained document (no script, no outside file)
// with a section per step holding its shown tables, factoids and graphs (SVG
// inline, where the procedure made them: beside the tables of the same BY
// group).  Every text is escaped; the markup is also well-formed XML.
#include <algorithm>

#include "qum/catalogue.h"
#include "qum/output/graphs.h"
#include "qum/output/output.h"
#include "qum/output/present.h"

namespace qum::output {

namespace {

std::string esc(std::string_view s) { return escape_markup(s); }

void notes(std::string &out, const Output &o) {
  for (const std::string &n : o.notes) out += "<p class=\"note\">" + esc(trim(n)) + "</p>\n";
}

void table(std::string &out, const Output &t) {
  std::vector<ShownColumn> cols = shown_columns(t);
  // A table wider than the page scrolls within its block, not the page.
  out += "<div class=\"wide\">\n<table class=\"output\">\n<caption>" + esc(title_of(t)) + "</caption>\n<thead><tr>";
  for (const ShownColumn &c : cols)
    out += std::string("<th class=\"") + (c.right ? "n" : "t") + "\" title=\"" + esc(c.column->name) + "\">" +
           esc(c.header) + "</th>";
  out += "</tr></thead>\n<tbody>\n";
  for (int64_t r = 0; r < t.rows; ++r) {
    out += break_before(t, r) ? "<tr class=\"break\">" : "<tr>";
    for (const ShownColumn &c : cols)
      out += std::string("<td class=\"") + (c.right ? "n" : "t") + "\">" + esc(cell_text(*c.column, r)) + "</td>";
    out += "</tr>\n";
  }
  out += "</tbody>\n</table>\n</div>\n";
  notes(out, t);
}

void factoid(std::string &out, const Output &f) {
  out += "<table class=\"factoid\">\n<caption>" + esc(title_of(f)) + "</caption>\n<tbody>\n";
  for (const FactoidEntry &e : f.entries) {
    bool number = e.value.kind != Value::Text;
    out += "<tr><th scope=\"row\">" + esc(trim(e.label)) + "</th><td class=\"" + (number ? "n" : "t") + "\">" +
           esc(entry_text(e)) + "</td></tr>\n";
  }
  out += "</tbody>\n</table>\n";
  notes(out, f);
}

void graph(std::string &out, const Output &g, const std::map<int64_t, Drawing> &drawings) {
  auto it = drawings.find(g.index);
  if (it != drawings.end() && !it->second.svg.empty()) {
    out += "<figure class=\"graph\">\n" + it->second.svg + "</figure>\n";
    return;
  }
  std::string why = it == drawings.end() ? std::string() : it->second.problem;
  std::string name = trim(g.label).empty() ? g.name : trim(g.label);
  std::string text = graph_text(6, name.c_str(), why.c_str());
  out += "<p class=\"graph-missing\">" + esc(text) + "</p>\n";
}

// The page's items, one after the other, from the BY line and output
// group in force.
struct PageItems {
  std::string &out;
  const std::map<int64_t, Drawing> &drawings;
  std::string by;  // the BY line in force
  int64_t prev_group = 0;

  void by_line(const std::string &text) {
    if (text.empty() || text == by) return;
    by = text;
    out += "<p class=\"by\">" + esc(text) + "</p>\n";
    prev_group = 0;
  }

  void add(const StepItem &item) {
    if (item.message) {
      const IssuedMessage &m = *item.message;
      by_line(clean_utf8(m.by_group));
      out += std::string("<p class=\"") + (m.severity == Severity::Error ? "error" : "warning") + "\">" +
             esc(std::string(severity_prefix(m.severity)) + m.text) + "</p>\n";
      return;
    }
    const Output &o = *item.output;
    by_line(o.has_by ? by_text(o.by) : std::string());
    if (o.group.id != 0 && o.group.id != prev_group) {
      std::string g = trim(o.group.label);
      if (g.empty()) g = o.group.name;
      // A group that opens with a graph of the group's own title (a
      // variable's summary panel): the graph shows the title once.
      if (o.kind != Output::Graph || trim(graph_title(o)) != g) out += "<h2>" + esc(g) + "</h2>\n";
    }
    prev_group = o.group.id;
    if (o.kind == Output::Graph) graph(out, o, drawings);
    else if (o.kind == Output::Factoid) factoid(out, o);
    else table(out, o);
  }
};

}  // namespace

std::string html_page_begin(const std::string &title) {
  return "<!DOCTYPE html>\n"
         "<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\"/>\n<title>" +
         esc(title.empty() ? "QUM output" : title) +
         "</title>\n"
         "<style>\n"
         "body{font-family:system-ui,sans-serif;margin:1.5em;color:#111}\n"
         "h1{font-size:1.3em;text-align:center;margin:1.5em 0 .5em}\n"
         "h2{font-size:1.1em;margin:1.2em 0 .4em}\n"
         "p.by{font-weight:bold;border-top:1px solid #888;border-bottom:1px solid #888;padding:.2em 0}\n"
         "div.wide{overflow-x:auto;max-width:100%}\n"
         "table{border-collapse:collapse;margin:.8em 0 1.2em}\n"
         "caption{font-weight:bold;padding:.3em;text-align:left}\n"
         "th,td{border:1px solid #bbb;padding:.15em .5em;vertical-align:bottom}\n"
         "thead th{background:#eef}\n"
         "table.factoid th{text-align:left;font-weight:normal;background:#f6f6f6}\n"
         ".n{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}\n"
         ".t{text-align:left}\n"
         "tr.break td{border-top:2px solid #666}\n"
         "p.note{margin:-.8em 0 1.2em;font-size:.9em}\n"
         "p.error{color:#a00;font-weight:bold}\n"
         "p.warning{color:#850}\n"
         "p.rc{font-size:.9em;color:#444}\n"
         "p.rc.failed{color:#a00;font-weight:bold}\n"
         "figure.graph{margin:.8em 0 1.6em;overflow-x:auto;max-width:100%}\n"
         "figure.graph svg{display:block}\n"
         "p.graph-missing{color:#a00;font-weight:bold}\n"
         "</style>\n</head>\n<body>\n";
}

std::string html_page_end() { return "</body>\n</html>\n"; }

std::string render_html_step(const StepOutput &step) { return render_html_step(step, draw_graphs(step)); }

std::string render_html_step(const StepOutput &step, const std::map<int64_t, Drawing> &drawings) {
  std::string text;
  render_html_step(step, drawings, [&](std::string_view part) { text += part; });
  return text;
}

void render_html_step(const StepOutput &step, const std::map<int64_t, Drawing> &drawings,
                      const std::function<void(std::string_view)> &write) {
  const RenderedPart &rendered = step.rendered;
  std::vector<StepItem> items = step_items(step, true);
  // Those up to rendered.sequence are in its text.
  if (rendered.sequence > 0)
    std::erase_if(items, [&](const StepItem &i) { return item_sequence(i) <= rendered.sequence; });
  // A step that ended is shown even without output: its messages and
  // return code tell whether it went well.
  if (items.empty() && rendered.page_items == 0 && !step.ended) return;
  std::string out = "<section class=\"step\">\n";
  std::string h = trim(step.heading);
  out += "<h1>" + esc(h.empty() ? step.procedure : h) + "</h1>\n";
  if (!rendered.html.empty()) {
    write(out);
    out.clear();
    for (const std::string &part : rendered.html) write(part);
  }
  PageItems page{out, drawings, rendered.by, rendered.group};
  for (const StepItem &item : items) {
    page.add(item);
    if (out.size() >= kPartBytes) {
      write(out);
      out.clear();
    }
  }
  if (step.ended) {
    const char *cls = step.return_code > 4 ? "rc failed" : "rc";
    out += std::string("<p class=\"") + cls + "\">" +
           esc(catalogue_text(41, 8, step.procedure.c_str(), step.return_code)) + "</p>\n";
  }
  out += "</section>\n";
  write(out);
}

void render_html_part(StepOutput &step, size_t count, const std::vector<IssuedMessage> &messages) {
  RenderedPart &rendered = step.rendered;
  count = std::min(count, step.outputs.size());
  if (count == 0) return;
  const int64_t last = step.outputs[count - 1]->sequence;
  // The messages after the last part's up to the last output (no graph is
  // among the outputs: the part stops before the first).
  size_t m = rendered.next_message;
  while (m < messages.size() && messages[m].sequence <= rendered.sequence) ++m;
  size_t m_end = m;
  while (m_end < messages.size() && messages[m_end].sequence <= last) ++m_end;
  rendered.next_message = m_end;
  const std::vector<StepItem> v = step_items(std::span(step.outputs).first(count),
                                             std::span(messages).subspan(m, m_end - m), true);
  const std::map<int64_t, Drawing> no_drawings;
  std::string out;
  PageItems page{out, no_drawings, rendered.by, rendered.group};
  for (const StepItem &item : v) page.add(item);
  rendered.by = std::move(page.by);
  rendered.group = page.prev_group;
  rendered.page_items += (int64_t)v.size();
  rendered.sequence = last;
  append_part(rendered.html, out);
}

}  // namespace qum::output
