// The graphs: weighted bins, axes and box shapes against values worked out
// by hand; the SVG of every template, well-formed and escaped, inline in the
// page; one file per graph in the graphs folder; who decides that graphs are
// produced.
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "graph_fixture.h"
#include "qum/output/graphs.h"
#include "qum/program.h"

using namespace output_test;
using qum::output::Histogram;
using qum::data::JsonValue;

namespace {

const double kNaN = std::nan("");

TEST(GraphComputations, WeightedBins) {
  struct Case {
    const char *what;
    std::vector<double> values, weights;
    int nbins;
    std::vector<double> edges;    // low of every bin, then the last high
    std::vector<double> weight;   // per bin
  };
  const double M = missing();
  const std::vector<Case> cases = {
      {"three bins of width 3", {1, 2, 2, 3, 10}, {1, 1, 2, 1, 5}, 3, {1, 4, 7, 10}, {5, 0, 5}},
      {"missing values and weights not above 0 do not count",
       {1, M, 2, 3, 10, 4, kNaN},
       {1, 1, 0, -2, 5, M, 1},
       3,
       {1, 4, 7, 10},
       {1, 0, 5}},
      {"a value on an inner edge opens the bin, the largest value closes the last",
       {0, 0.1, 0.2, 0.3},
       {1, 1, 1, 1},
       3,
       {0, 0.1, 0.2, 0.3},
       {1, 1, 2}},
      // 100 values: ceil(1 + log2 100) = 8 bins wanted, 99 / 8 = 12.4 -> width 10 (nearer than 20).
      {"round width chosen from the count",
       {},
       {},
       0,
       {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100},
       {10, 10, 10, 10, 10, 10, 10, 10, 10, 10}},
      {"all values equal", {5, 5}, {1, 3}, 0, {4.5, 5.5}, {4}},
      // Values whose range cannot be cut into bins share one from the
      // smallest to the largest.
      {"too close for their precision", {1e15, 1e15 + 0.125, 1e15}, {1, 1, 1}, 0, {1e15, 1e15 + 0.125}, {3}},
      {"ten bins too close for their precision", {1e15, 1e15 + 0.125}, {1, 2}, 10, {1e15, 1e15 + 0.125}, {3}},
      {"too far apart for the range of numbers", {-1e308, 1e308, 0}, {1, 1, 2}, 0, {-1e308, 1e308}, {4}},
      {"equal values too large for a bin of width 1", {1e300, 1e300}, {1, 1}, 0,
       {1e300 - 0x1p-20 * 1e300, 1e300 + 0x1p-20 * 1e300}, {2}},
      {"no value", {M, 1}, {1, 0}, 4, {}, {}},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.what);
    if (c.values.empty() && c.nbins == 0)
      for (int i = 0; i < 100; ++i) c.values.push_back(i), c.weights.push_back(1);
    Histogram h = qum::output::weighted_histogram(c.values, c.weights, c.nbins);
    ASSERT_EQ(h.bins.size() + (c.edges.empty() ? 0 : 1), c.edges.size());
    EXPECT_EQ(h.merged, std::string(c.what).rfind("too", 0) == 0 || std::string(c.what).rfind("ten bins", 0) == 0);
    double total = 0;
    for (double w : c.weight) total += w;
    EXPECT_DOUBLE_EQ(h.total_weight, total);
    for (size_t b = 0; b < h.bins.size(); ++b) {
      EXPECT_NEAR(h.bins[b].low, c.edges[b], 1e-12 * std::max(1.0, std::fabs(c.edges[b]))) << b;
      EXPECT_NEAR(h.bins[b].high, c.edges[b + 1], 1e-12 * std::max(1.0, std::fabs(c.edges[b + 1]))) << b;
      EXPECT_LT(h.bins[b].low, h.bins[b].high) << b;
      EXPECT_DOUBLE_EQ(h.bins[b].weight, c.weight[b]) << b;
      EXPECT_DOUBLE_EQ(h.bins[b].percent, 100 * c.weight[b] / total) << b;
    }
  }
}

TEST(GraphComputations, AxesAndBoxes) {
  struct AxisCase {
    double lo, hi;
    int target;
    std::vector<double> ticks;
    int decimals;
  };
  for (const AxisCase &c : std::vector<AxisCase>{{0, 97, 5, {0, 20, 40, 60, 80, 100}, 0},
                                                 {0.13, 0.87, 4, {0, 0.2, 0.4, 0.6, 0.8, 1.0}, 1},
                                                 {0, 0.9, 4, {0, 0.25, 0.5, 0.75, 1.0}, 2},
                                                 {-3, 7, 2, {-5, 0, 5, 10}, 0},
                                                 {1, 1, 4, {0.9, 0.95, 1.0, 1.05, 1.1}, 2}}) {
    SCOPED_TRACE(c.lo);
    qum::output::Axis a = qum::output::nice_axis(c.lo, c.hi, c.target);
    ASSERT_EQ(a.ticks.size(), c.ticks.size());
    for (size_t i = 0; i < a.ticks.size(); ++i) EXPECT_NEAR(a.ticks[i], c.ticks[i], 1e-12);
    EXPECT_EQ(a.decimals, c.decimals);
    EXPECT_LE(a.low, std::min(c.lo, c.hi));
    EXPECT_GE(a.high, std::max(c.lo, c.hi));
  }
  // A range that passes a round tick by a rounding error keeps round ticks.
  qum::output::Axis r = qum::output::nice_axis(0, 15.00000000000001, 5);
  EXPECT_EQ(r.ticks, (std::vector<double>{0, 5, 10, 15}));
  EXPECT_EQ(r.decimals, 0);
  // Ranges that round ticks cannot mark get their two ends, printed in full.
  for (auto [lo, hi] : std::vector<std::pair<double, double>>{{1e15, 1e15 + 0.125}, {1, 1 + 1e-13}, {-1e308, 1e308},
                                                                {1.7e308, 1.7e308}, {5e-324, 5e-324}}) {
    SCOPED_TRACE(lo);
    qum::output::Axis a = qum::output::nice_axis(lo, hi, 6);
    EXPECT_TRUE(std::isfinite(a.low) && std::isfinite(a.high));
    EXPECT_LT(a.low, a.high);
    EXPECT_LE(a.low, lo);
    EXPECT_GE(a.high, hi);
    ASSERT_GE(a.ticks.size(), 2u);
    for (size_t i = 1; i < a.ticks.size(); ++i) EXPECT_LT(a.ticks[i - 1], a.ticks[i]);
  }

}

// The x positions of the SVG elements of a class (the x1 of lines, the x of
// texts), each with the text of a text element.
std::vector<std::pair<double, std::string>> classed(const std::string &svg, const std::string &cls) {
  std::vector<std::pair<double, std::string>> v;
  const std::string mark = "class=\"" + cls + "\"";
  for (size_t at = svg.find(mark); at != std::string::npos; at = svg.find(mark, at + 1)) {
    size_t x = svg.find(" x", at);
    size_t q = svg.find('"', x) + 1;
    double pos = std::stod(svg.substr(q));
    std::string text;
    size_t end = svg.find('>', at);
    if (svg.compare(svg.rfind('<', at), 5, "<text") == 0) text = svg.substr(end + 1, svg.find('<', end) - end - 1);
    v.emplace_back(pos, text);
  }
  return v;
}

// The values at the ends of the whiskers of a drawing with one value axis,
// read back through the positions of its first and last ticks.
std::vector<double> whisker_values(const std::string &svg, const std::string &cls = "whisker-end") {
  auto marks = classed(svg, "tick-mark"), labels = classed(svg, "tick");
  EXPECT_GE(marks.size(), 2u);
  EXPECT_EQ(marks.size(), labels.size());
  if (marks.size() < 2 || labels.size() != marks.size()) return {};
  const double x0 = marks.front().first, x1 = marks.back().first;
  const double v0 = std::stod(labels.front().second), v1 = std::stod(labels.back().second);
  std::vector<double> out;
  for (auto &[x, text] : classed(svg, cls)) out.push_back(v0 + (x - x0) * (v1 - v0) / (x1 - x0));
  std::sort(out.begin(), out.end());
  return out;
}

class GraphsTest : public OutputTest, public GraphMaker {
 protected:
  GraphsTest() : GraphMaker(static_cast<Driver &>(*this)) {}
  std::string page() {
    return qum::output::html_page_begin() + qum::output::render_html_step(step()) + qum::output::html_page_end();
  }
  static size_t count(const std::string &s, const std::string &what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(GraphsTest, EveryTemplateIsDrawnInlineWellFormedAndEscaped) {
  statistics_table();
  every_kind_of_graph();
  std::string html = page();
  EXPECT_EQ(html_problem(html), "") << html;
  EXPECT_EQ(count(html, "<svg "), 5u);
  EXPECT_EQ(count(html, "graph-missing"), 1u);  // the style rule only
  // The label with markup characters is escaped wherever it appears.
  EXPECT_EQ(html.find("Score <a>"), std::string::npos);
  EXPECT_NE(html.find("Score &lt;a&gt; &amp; &quot;b&quot;"), std::string::npos);
  EXPECT_NE(html.find("E &amp; &lt;M&gt;"), std::string::npos);
  // Graphs follow the table made before them.
  EXPECT_LT(html.find("<caption>Statistics</caption>"), html.find("<svg "));
  if (const char *keep = std::getenv("ORV_KEEP_GRAPH_PAGE")) std::ofstream(keep) << html;

  auto drawings = qum::output::draw_graphs(step());
  ASSERT_EQ(drawings.size(), 5u);
  const auto &outs = step().outputs;
  for (auto &[index, d] : drawings) {
    SCOPED_TRACE(outs[(size_t)index]->template_path);
    EXPECT_EQ(d.problem, "");
    EXPECT_GT(d.width, 0);
    EXPECT_GT(d.height, 0);
    // A standalone document: the namespace, and no text outside the view.
    EXPECT_EQ(d.svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
    EXPECT_EQ(html_problem("<!DOCTYPE html><html>" + d.svg + "</html>"), "");
  }
  // The histogram with NBINS=10: ten bins from 0.5 to 100.5, one bar for
  // each bin holding values (every bin here).
  const std::string &hist = drawings.begin()->second.svg;
  EXPECT_EQ(count(hist, "fill=\"#7fa6d8\""), 10u);
  // The whiskers end at the minimum and the maximum of each box, the domain
  // level whose maximum (400) lies far beyond its quartiles included; no
  // point is drawn that the statistics do not give.
  struct Expect {
    size_t drawing;
    std::vector<double> ends;
  };
  for (const Expect &e : std::vector<Expect>{{1, {0.5, 100.5}}, {2, {0.5, 100.5}}, {3, {0.5, 1.5, 2.5, 97.5, 100.5, 400}}}) {
    const std::string &svg = std::next(drawings.begin(), (long)e.drawing)->second.svg;
    SCOPED_TRACE(e.drawing);
    std::vector<double> ends = whisker_values(svg);
    ASSERT_EQ(ends.size(), e.ends.size()) << svg;
    for (size_t k = 0; k < ends.size(); ++k) EXPECT_NEAR(ends[k], e.ends[k], 0.1 * (e.ends.back() / 100)) << k;
    EXPECT_EQ(count(svg, "<circle "), 0u);
  }
  // The mean's bar of one standard error starts at 51 - 1.2 in the box plot.
  std::vector<double> bar = whisker_values(std::next(drawings.begin(), 1)->second.svg, "mean-bar");
  ASSERT_EQ(bar.size(), 1u);
  EXPECT_NEAR(bar[0], 49.8, 0.1);
}

// The JSON holds what the graphs show, never the rows behind the
// histogram: its table keeps its columns and the count of its rows, and the
// histogram graphs carry their bins; the statistics of box and domain plots
// stay as they are.
TEST_F(GraphsTest, JsonCarriesBinsNotObservations) {
  every_kind_of_graph();
  JsonValue j = json();
  const auto &outs = at(j, "outputs").items;
  ASSERT_EQ(outs.size(), 8u);
  const JsonValue &hist = outs[0];
  EXPECT_EQ(at(hist, "name").text, "HistogramPhantom");
  EXPECT_EQ(at(hist, "columns").items.size(), 2u);
  EXPECT_TRUE(at(hist, "rows").items.empty());
  EXPECT_EQ(at(hist, "rows_withheld").number, 200);
  EXPECT_EQ(at(outs[1], "rows").items.size(), 7u);   // box-plot statistics
  EXPECT_EQ(at(outs[2], "rows").items.size(), 21u);  // domain-plot statistics
  EXPECT_EQ(outs[1].member("rows_withheld"), nullptr);

  // The histogram with NBINS=10: bins of width 10 from 0.5 to 100.5; the
  // values (37 i mod 101) + 0.5 with weights 1 + (i mod 3), i = 0 .. 199.
  std::vector<double> weight(10, 0);
  double total = 0;
  for (int i = 0; i < 200; ++i) {
    int v = (i * 37) % 101;  // the value less one half
    weight[(size_t)std::min(v / 10, 9)] += 1 + i % 3;
    total += 1 + i % 3;
  }
  const JsonValue &g = outs[3];
  EXPECT_EQ(at(g, "name").text, "Histogram");
  const auto &bins = at(g, "bins").items;
  ASSERT_EQ(bins.size(), 10u);
  for (size_t b = 0; b < 10; ++b) {
    EXPECT_DOUBLE_EQ(at(bins[b], "low").number, 0.5 + 10.0 * (double)b) << b;
    EXPECT_DOUBLE_EQ(at(bins[b], "high").number, 10.5 + 10.0 * (double)b) << b;
    EXPECT_DOUBLE_EQ(at(bins[b], "weight").number, weight[b]) << b;
    EXPECT_DOUBLE_EQ(at(bins[b], "percent").number, 100 * weight[b] / total) << b;
  }
  EXPECT_DOUBLE_EQ(at(g, "total_weight").number, total);
  EXPECT_EQ(at(g, "values").number, 200);
  // The summary panel's bins hold the same weight; box and domain plots
  // have none.
  double summed = 0;
  for (const JsonValue &b : at(outs[5], "bins").items) summed += at(b, "weight").number;
  EXPECT_DOUBLE_EQ(summed, total);
  EXPECT_EQ(outs[4].member("bins"), nullptr);
  EXPECT_EQ(outs[6].member("bins"), nullptr);
}

// Data too close together for their precision or too far apart for the
// range of numbers: every graph is drawn with finite coordinates only, a
// histogram with one visible bar and a note that says why.
TEST_F(GraphsTest, NearConstantAndExtremeDataDrawFiniteCharts) {
  struct Case {
    const char *what;
    std::vector<double> values;
    bool note;
  };
  for (const Case &c : std::vector<Case>{{"near constant", {1e15, 1e15 + 0.125, 1e15}, true},
                                         {"extreme", {-1e308, 1e308, 0}, true},
                                         {"constant and huge", {1.7e308, 1.7e308, 1.7e308}, false}}) {
    SCOPED_TRACE(c.what);
    qum::output::discard_step();
    std::vector<std::vector<double>> rows;
    for (double v : c.values) rows.push_back({v, 1});
    void *h = phantom("HistogramPhantom", "Vorn.Orvantis.Phantom.HistogramData", {{"Val1", "x"}, {"Weight", "Weight"}},
                      rows, {});
    const double mn = *std::min_element(c.values.begin(), c.values.end());
    const double mx = *std::max_element(c.values.begin(), c.values.end());
    std::vector<double> stats = {mn, mx, mn, mx, c.values[0], c.values[0], mx / 10 - mn / 10};
    std::vector<std::vector<double>> box_rows;
    std::vector<std::vector<std::string>> box_texts;
    for (size_t k = 0; k < 7; ++k) {
      box_rows.push_back({stats[k]});
      box_texts.push_back({"x", stat_names()[k], "Full Sample"});
    }
    void *b = phantom("BoxplotPhantom", "Vorn.Orvantis.Phantom.BoxPlotData",
                      {{"Var1", "x", true, 1}, {"Doda1", "x"}, {"DodaName", "Statistic", true, 8}}, box_rows, box_texts);
    void *d = phantom("DomainPlotPhantom", "Vorn.Orvantis.Phantom.DomainPlotData",
                      {{"_Var_0", "x", true, 1}, {"_Doda_0_0", "x"}, {"_DodaName_0_0", "Statistic", true, 8},
                       {"_DomainLevel_0_0", "g", true, 12}},
                      box_rows, box_texts);
    ASSERT_EQ(graph("SummaryPanel", "Distribution of x", "Vorn.Orvantis.Graphics.Summary", {h, b},
                    {{"HistVariable", "Val1"}, {"BoxVariable", "Var1"}, {"EstDoda", "Doda1"}, {"WeightVar", "Weight"},
                     {"VariableName", "x"}}),
              0);
    ASSERT_EQ(graph("BoxPlot", "Box Plot of x", "Vorn.Orvantis.Graphics.Boxplot", {b},
                    {{"Variable", "Var1"}, {"EstDoda", "Doda1"}, {"VariableName", "x"}}),
              0);
    ASSERT_EQ(graph("DomainPlot", "Domain plot of x", "Vorn.Orvantis.Graphics.DomainPlot", {d},
                    {{"DomainName", "g"}, {"nplots", "#1"}, {"VariableName1", "x"}, {"DomainLevel1", "_DomainLevel_0_0"},
                     {"EstDoda1", "_Doda_0_0"}, {"DodaName1", "_DodaName_0_0"}}),
              0);
    auto drawings = qum::output::draw_graphs(step());
    ASSERT_EQ(drawings.size(), 3u);
    for (auto &[index, dr] : drawings) {
      SCOPED_TRACE(index);
      EXPECT_EQ(dr.problem, "");
      for (const char *bad : {"nan", "inf", "NaN", "Inf"}) EXPECT_EQ(dr.svg.find(bad), std::string::npos) << dr.svg;
      EXPECT_EQ(html_problem("<!DOCTYPE html><html>" + dr.svg + "</html>"), "");
    }
    const std::string &panel = drawings.begin()->second.svg;
    // One bar as wide as the plot, or nearly so.
    ASSERT_EQ(count(panel, "fill=\"#7fa6d8\""), 1u) << panel;
    size_t at = panel.find("fill=\"#7fa6d8\"");
    size_t w = panel.rfind("width=\"", at);
    EXPECT_GT(std::stod(panel.substr(w + 7)), 100) << panel;
    EXPECT_EQ(panel.find("One bar holds every value") != std::string::npos, c.note);
  }
}

TEST_F(GraphsTest, GraphWithoutItsDataSaysSo) {
  ASSERT_EQ(graph("Histogram", "Histogram of y", "Vorn.Orvantis.Graphics.Histogram", {}, {{"Variable", "Val1"}}), 0);
  ASSERT_EQ(graph("Other", "Some graph", "Vorn.Orvantis.Graphics.Unknown", {}, {}), 0);
  std::string html = page();
  EXPECT_EQ(html_problem(html), "");
  EXPECT_EQ(count(html, "<svg "), 0u);
  EXPECT_EQ(count(html, "<p class=\"graph-missing\">"), 2u) << html;
  EXPECT_NE(html.find("Vorn.Orvantis.Graphics.Unknown"), std::string::npos);
}

TEST_F(GraphsTest, GraphsFolderGetsOneFilePerGraph) {
  char tmpl[] = "/tmp/orv_graphsXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir = std::filesystem::path(tmpl) / "new" / "folder";
  qum::output::Config cfg;
  cfg.listing = nullptr;
  cfg.graphs_dir = dir.string();
  std::string why;
  ASSERT_TRUE(qum::output::configure(cfg, why)) << why;
  every_kind_of_graph();
  qum::output::end_step(0, {});
  ASSERT_TRUE(qum::output::finish(why)) << why;
  std::vector<std::string> files;
  for (auto &e : std::filesystem::directory_iterator(dir)) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(files[0].rfind("step1-", 0), 0u);
  for (const std::string &f : files) {
    EXPECT_EQ(f.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_."), std::string::npos);
    std::ifstream in(dir / f);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str().rfind("<svg xmlns=", 0), 0u) << f;
  }
  // A folder that cannot be made is refused with its reason.
  std::ofstream(std::filesystem::path(tmpl) / "plain") << "x";
  cfg.graphs_dir = (std::filesystem::path(tmpl) / "plain" / "sub").string();
  EXPECT_FALSE(qum::output::configure(cfg, why));
  EXPECT_NE(why.find("cannot be made"), std::string::npos) << why;
  std::filesystem::remove_all(tmpl);
  qum::output::begin_step("ORVANTIS");
}

// Graphs of BY groups can be told apart: their files are named after the
// BY values (made safe for a file name) and what they show, a domain plot
// after its effect and every variable of its panel; their titles name the
// group.  On the page a variable's group heading that only repeats the
// graph's title is not printed, wide tables scroll in a block of their own
// and the page is titled after the program.
TEST_F(GraphsTest, ByGroupGraphsAreNamedAndTitledOnce) {
  char tmpl[] = "/tmp/orv_bygraphsXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  qum::output::Config cfg;
  cfg.listing = nullptr;
  cfg.graphs_dir = std::string(tmpl) + "/g";
  cfg.html_path = std::string(tmpl) + "/page.html";
  cfg.title = "programs/survey 2024.qum";
  std::string why;
  ASSERT_TRUE(qum::output::configure(cfg, why)) << why;
  statistics_table();
  Args g;
  g.out(ARGKEY_NEW_OBJECT).str(ARGKEY_NAME, "y").b(ARGKEY_K286, false).str(ARGKEY_LABEL, "Distribution of y");
  ASSERT_EQ(call(manager_, manager_create_group, g), 0);
  every_kind_of_graph();
  ASSERT_EQ(object_release(g[0].value.obj), 0);
  // A panel of two variables packed by variable.
  std::vector<std::vector<double>> rows;
  std::vector<std::vector<std::string>> texts;
  for (size_t k = 0; k < 7; ++k) {
    rows.push_back({1.0 + (double)k, 2.0 + (double)k});
    texts.push_back({"y", "z", stat_names()[k], "Full Sample"});
  }
  void *d = phantom("DomainPlotPhantom", "Vorn.Orvantis.Phantom.DomainPlotData",
                    {{"_Var_0", "y", true, 1}, {"_Doda_0_0", "y"}, {"_Var_1", "z", true, 1}, {"_Doda_0_1", "z"},
                     {"_DodaName_0_0", "Statistic", true, 8}, {"_DomainLevel_0_0", "region", true, 12}},
                    rows, texts);
  ASSERT_EQ(graph("DomainPlot", "Distribution of y, z by region", "Vorn.Orvantis.Graphics.DomainPlot", {d},
                  {{"DomainName", "region"}, {"nplots", "#2"}, {"nrows", "#1"}, {"ncols", "#2"}},
                  {{"DomainLevel1", "_DomainLevel_0_0"}, {"EstDoda1", "_Doda_0_0"}, {"DodaName1", "_DodaName_0_0"},
                   {"VariableName1", "y"}, {"DomainLevel2", "_DomainLevel_0_0"}, {"EstDoda2", "_Doda_0_1"},
                   {"DodaName2", "_DodaName_0_0"}, {"VariableName2", "z"}}),
            0);
  // Every output of the step belongs to the BY group "region=Nord/Ost".
  for (auto &o : step().outputs) {
    o->has_by = true;
    o->by = {{"region", "", false, 0, "Nord/Ost", "Nord/Ost"}};
  }
  qum::output::end_step(0, {});
  ASSERT_TRUE(qum::output::finish(why)) << why;

  std::vector<std::string> files;
  for (auto &e : std::filesystem::directory_iterator(cfg.graphs_dir)) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 6u);
  for (const std::string &f : files) {
    SCOPED_TRACE(f);
    EXPECT_EQ(f.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_."), std::string::npos);
    EXPECT_NE(f.find("-region_Nord_Ost.svg"), std::string::npos);
    std::ifstream in(std::filesystem::path(cfg.graphs_dir) / f);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_NE(ss.str().find(", region=Nord/Ost</title>"), std::string::npos);
  }
  EXPECT_NE(files[0].find("-Histogram-y-region"), std::string::npos) << files[0];
  EXPECT_NE(files[3].find("-DomainPlot-stype-y-region"), std::string::npos) << files[3];
  EXPECT_NE(files[4].find("-DomainPlot-y-stype-stype_again-region"), std::string::npos) << files[4];
  EXPECT_NE(files[5].find("-DomainPlot-region-y-z-region_Nord_Ost"), std::string::npos) << files[5];

  std::ifstream in(cfg.html_path);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string html = ss.str();
  EXPECT_EQ(html_problem(html), "");
  EXPECT_NE(html.find("<title>programs/survey 2024.qum</title>"), std::string::npos);
  // The group "Distribution of y" opens with the histogram "Histogram of
  // y": its heading stays.  A group titled as its first graph has none.
  EXPECT_NE(html.find("<h2>Distribution of y</h2>"), std::string::npos);
  EXPECT_NE(html.find("<div class=\"wide\">\n<table class=\"output\">"), std::string::npos);
  std::filesystem::remove_all(tmpl);
  qum::output::begin_step("ORVANTIS");
}

// A group whose first graph bears the group's own title shows that title
// once on the page: in the graph.
TEST_F(GraphsTest, GraphTitleIsNotRepeatedAsItsGroupHeading) {
  Args g;
  g.out(ARGKEY_NEW_OBJECT).str(ARGKEY_NAME, "y").b(ARGKEY_K286, false).str(ARGKEY_LABEL, "Distribution of y");
  ASSERT_EQ(call(manager_, manager_create_group, g), 0);
  every_kind_of_graph();  // the summary panel is labelled "Distribution of y"
  ASSERT_EQ(object_release(g[0].value.obj), 0);
  // Only the summary panel in the group, as the procedure makes it.
  auto &outs = step().outputs;
  for (auto &o : outs)
    if (o->kind == qum::output::Output::Graph && o->name != "SummaryPanel") o->group = {};
  std::string html = page();
  EXPECT_EQ(html.find("<h2>Distribution of y</h2>"), std::string::npos) << html;
  EXPECT_EQ(count(html, ">Distribution of y</text>"), 1u);
}

TEST_F(GraphsTest, WhoDecidesThatGraphsAreProduced) {
  auto graphics = [&]() { return graphics_on(); };
  auto set = [&](const char *option, const char *setting) {
    std::lock_guard<std::mutex> g(rt().settings_mutex());
    if (option) rt().settings().options["GRAPHICS"] = option;
    else rt().settings().options.erase("GRAPHICS");
    if (setting) rt().settings().settings["GRAPHICS"] = setting;
    else rt().settings().settings.erase("GRAPHICS");
  };
  char tmpl[] = "/tmp/orv_graphicsXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  struct Case {
    const char *what;
    bool html;
    const char *option, *setting;
    bool on;
  };
  for (const Case &c : std::vector<Case>{{"a listing run", false, nullptr, nullptr, false},
                                         {"a run with a page", true, nullptr, nullptr, true},
                                         {"NOGRAPHICS with a page", true, "0", nullptr, false},
                                         {"GRAPHICS on a listing run", false, "1", nullptr, true},
                                         {"the host setting off", true, nullptr, "off", false},
                                         {"the host setting on", false, nullptr, "ON", true},
                                         {"the statement before the setting", false, "1", "OFF", true}}) {
    SCOPED_TRACE(c.what);
    qum::output::Config cfg;
    cfg.listing = nullptr;
    if (c.html) cfg.html_path = std::string(tmpl) + "/page.html";
    std::string why;
    ASSERT_TRUE(qum::output::configure(cfg, why)) << why;
    set(c.option, c.setting);
    EXPECT_EQ(graphics(), c.on);
    set(nullptr, nullptr);
    qum::output::discard_step();
    ASSERT_TRUE(qum::output::finish(why));
    qum::output::begin_step("ORVANTIS");
  }
  EXPECT_FALSE(graphics());  // nothing configured

  // The OPTIONS statement sets the option.
  qum::ProgramRunner runner(rt());
  runner.run("options nographics; options graphics;");
  {
    std::lock_guard<std::mutex> g(rt().settings_mutex());
    EXPECT_EQ(rt().settings().options["GRAPHICS"], "1");
    rt().settings().options.erase("GRAPHICS");
  }
  std::filesystem::remove_all(tmpl);
}

}  // namespace
