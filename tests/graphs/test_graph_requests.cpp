// The procedure's graphs on the shared survey data: which phantom data sets
// and graph requests every PLOTS= request makes, with and without BY
// groups; the histograms' bins against the data themselves, quartiles computed
// independently from the weighted distribution and the independently
// computed reference statistics; the set-up's messages; nothing made when
// graphs are off; output state left clean when a step fails part-way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "qum/runtime.h"
#include "quantiles/quantile_reference.h"
#include "support/program_output.h"
#include "support/test_host.h"

using orv_test::ProgramOutput;
using qum::data::JsonValue;

namespace {

// ---- The data, read independently of the host ----

std::vector<std::string> csv_fields(const std::string &line) {
  // Splits in one pass. A quote character flips the quoted state and is dropped, so a comma inside
  // quotes stays in its field: a,"b,c" gives the two fields a and b,c. Carriage returns are
  // dropped, so files with either line ending read alike.
  std::vector<std::string> f;
  std::string cur;
  bool quoted = false;
  for (char c : line) {
    if (c == '"') quoted = !quoted;
    else if (c == ',' && !quoted) f.push_back(cur), cur.clear();
    else if (c != '\r') cur.push_back(c);
  }
  // The last field has no comma after it and is stored here. An empty line would thus yield one
  // empty field, which is why the callers skip empty lines.
  f.push_back(cur);
  return f;
}

// Cells stay as text and are converted only when num asks for them, so one table serves both the
// numeric and the character variables.
struct Table {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  // An unknown name gives header.size(), one past the last column, and num and text index the row
  // with it unchecked. Callers must pass names that are in the header.
  size_t col(const std::string &n) const { return (size_t)(std::find(header.begin(), header.end(), n) - header.begin()); }
  double num(size_t r, const std::string &n) const {
    const std::string &s = rows[r][col(n)];
    // An empty cell is a missing value and becomes NaN. A cell with text that is no number makes
    // std::stod throw, so num is for numeric columns only.
    return s.empty() ? NAN : std::stod(s);
  }
  const std::string &text(size_t r, const std::string &n) const { return rows[r][col(n)]; }
};

// The first line is the header and blank lines are skipped. A file that cannot be opened gives a
// table without rows rather than an error.
Table read_csv(const std::string &path) {
  Table t;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  t.header = csv_fields(line);
  while (std::getline(in, line))
    if (!line.empty()) t.rows.push_back(csv_fields(line));
  return t;
}

// Looks up one published value by its key (here a variable's name) and its statistic's column. The
// file is read again at each call.
double reference(const std::string &key, const std::string &column) {
  Table r = read_csv(orv_test::shared_path("reference/strat_taylor.csv"));
  for (size_t i = 0; i < r.rows.size(); ++i)
    if (r.text(i, "key") == key && r.text(i, "column") == column) return r.num(i, "value");
  // A missing entry fails the test here, and the NaN then makes the tolerance check that uses it
  // fail as well.
  ADD_FAILURE() << "no reference " << key << " " << column;
  return NAN;
}

// The seven box-plot statistics of (weight, value) pairs: quantiles from the
// weighted distribution, the weighted mean; the standard error is not
// computed here.
std::map<std::string, double> box_of(const std::vector<std::pair<double, double>> &wy) {
  std::vector<qref::Obs> obs;
  double sw = 0, swy = 0;
  for (auto [w, y] : wy) {
    qref::Obs o;
    o.w = w;
    o.y = y;
    obs.push_back(o);
    // Observations with a missing value add neither weight nor product, so the mean divides by the
    // weight of the values present. They are still handed to the distribution.
    if (!std::isnan(y)) sw += w, swy += w * y;
  }
  qref::Dist d(obs);
  // There is no STD entry, and expect_box skips any statistic it has no wanted value for. A caller
  // that knows the standard error adds it to this map.
  return {{"MIN", d.inverse(0)},     {"MAX", d.inverse(1)},      {"Q1", d.inverse(0.25)},
          {"Q3", d.inverse(0.75)},   {"MEDIAN", d.inverse(0.5)}, {"MEAN", swy / sw}};
}

// ---- The program's output ----

const JsonValue &member(const JsonValue &v, const std::string &k) {
  // An absent member yields this shared empty value, so lookups can be chained without null
  // checks. Tests that must tell absent from empty call the value's own member function, which
  // returns a null pointer.
  static const JsonValue none;
  const JsonValue *m = v.member(k);
  return m ? *m : none;
}

// Returns pointers in output order, not copies, so the program output must outlive the vector.
std::vector<const JsonValue *> all_outputs(const ProgramOutput &out, size_t step = 0) {
  std::vector<const JsonValue *> v;
  for (const JsonValue &o : member(out.step(step), "outputs").items) v.push_back(&o);
  return v;
}

// "name" of every graph and phantom table, in order (graphs as "template").
std::vector<std::string> graph_outputs(const ProgramOutput &out) {
  std::vector<std::string> v;
  for (const JsonValue *o : all_outputs(out)) {
    // The prefix is 23 characters long (5 + 9 + 9), so the cut leaves just the graph's short name.
    // Tables whose name lacks Phantom, such as the statistics, are left out.
    if (member(*o, "type").text == "graph") v.push_back(member(*o, "template").text.substr(23));  // "Vorn.Orvantis.Graphics."
    else if (member(*o, "name").text.find("Phantom") != std::string::npos) v.push_back(member(*o, "name").text);
  }
  return v;
}

// Column k of a table by name, as numbers (null: NaN) or texts.
std::vector<double> numbers(const JsonValue &t, const std::string &col) {
  std::vector<double> v;
  const auto &cols = member(t, "columns").items;
  // Rows hold their cells by position, so the column's name is first turned into an index, which
  // is then used for each row.
  size_t k = 0;
  while (k < cols.size() && member(cols[k], "name").text != col) ++k;
  // A function that returns a value cannot use the ASSERT form, so after a failed lookup the loop
  // goes on. The bound check on k then turns cells beyond a row's end into NaN.
  EXPECT_LT(k, cols.size()) << col;
  for (const JsonValue &r : member(t, "rows").items)
    v.push_back(k < r.items.size() && r.items[k].type == JsonValue::Number ? r.items[k].number : NAN);
  return v;
}
// The same lookup as numbers, but a cell beyond the row's end becomes empty text.
std::vector<std::string> texts(const JsonValue &t, const std::string &col) {
  std::vector<std::string> v;
  const auto &cols = member(t, "columns").items;
  size_t k = 0;
  while (k < cols.size() && member(cols[k], "name").text != col) ++k;
  EXPECT_LT(k, cols.size()) << col;
  for (const JsonValue &r : member(t, "rows").items) v.push_back(k < r.items.size() ? r.items[k].text : "");
  return v;
}

void expect_close(double got, double want, const std::string &what, double rel = 1e-9) {
  // The tolerance is relative for values above 1 in size and absolute below. With rel 1e-9, a
  // wanted 650 allows 6.5e-7 and a wanted 0.2 allows 1e-9, so values near zero do not demand an
  // impossible match.
  EXPECT_NEAR(got, want, rel * std::max(1.0, std::fabs(want))) << what;
}

// Checks the seven rows of a box-plot block against the independent values.
void expect_box(const std::vector<std::string> &names, const std::vector<double> &values, size_t first,
                const std::map<std::string, double> &want, const std::string &what) {
  // The order of the rows within a block is part of what is checked, which lets a block be found
  // by its first row alone: the blocks start at 0, 7, 14 and so on.
  const char *order[] = {"MIN", "MAX", "Q1", "Q3", "MEDIAN", "MEAN", "STD"};
  // Ends the helper before any row past the end is read. Only values is measured, so names must
  // come from the same table and have as many rows.
  ASSERT_GE(values.size(), first + 7) << what;
  for (size_t k = 0; k < 7; ++k) {
    EXPECT_EQ(names[first + k], order[k]) << what;
    auto it = want.find(order[k]);
    // Statistics missing from the wanted map have just their name checked.
    if (it != want.end()) expect_close(values[first + k], it->second, what + " " + order[k]);
  }
}

// The bins a histogram graph carries in the JSON hold exactly the weights of
// the (value, weight) pairs that fall in them: the bins tile the values'
// range, each [low, high) but the last, which holds its high end too.
void expect_bins(const JsonValue &graph, const std::vector<std::pair<double, double>> &wy, const std::string &what) {
  const auto &bins = member(graph, "bins").items;
  ASSERT_FALSE(bins.empty()) << what;
  // Both extremes start far outside the data, so the first pair replaces them.
  double lo = 1e300, hi = -1e300, total = 0;
  for (auto [w, y] : wy) lo = std::min(lo, y), hi = std::max(hi, y), total += w;
  // The first and last bin must reach the smallest and largest value, or some weight would fall
  // outside the graph.
  EXPECT_LE(member(bins.front(), "low").number, lo) << what;
  EXPECT_GE(member(bins.back(), "high").number, hi) << what;
  for (size_t b = 0; b < bins.size(); ++b) {
    const double low = member(bins[b], "low").number, high = member(bins[b], "high").number;
    // Neighbouring edges must be exactly equal. Any gap or overlap, however small, could lose a
    // value or count it twice.
    if (b > 0) EXPECT_EQ(low, member(bins[b - 1], "high").number) << what << " bin " << b;
    double in = 0;
    // Recounts the bin's weight from the raw pairs. With bins 0 to 10 and 10 to 20, the value 10
    // belongs to the second bin alone, while 20 is still counted because the last bin is closed.
    for (auto [w, y] : wy)
      if (y >= low && (y < high || (b + 1 == bins.size() && y <= high))) in += w;
    expect_close(member(bins[b], "weight").number, in, what + " bin " + std::to_string(b), 1e-12);
    // Percentages are shares of the total weight, not of the number of observations.
    expect_close(member(bins[b], "percent").number, 100 * in / total, what + " bin " + std::to_string(b), 1e-12);
  }
  expect_close(member(graph, "total_weight").number, total, what + " total weight", 1e-12);
  EXPECT_EQ(member(graph, "values").number, (double)wy.size()) << what;
}

class GraphRequests : public ::testing::Test {
 protected:
  // Runs the program on the shared data with graphs on (the OPTIONS
  // statement), or as a plain listing run.
  ProgramOutput run(const std::string &program, bool graphs = true, const std::string &dir = "") {
    // The graphics option is set by a statement placed in front of the program, so a plain run
    // differs from a graph run by that prefix alone.
    ProgramOutput out = orv_test::run_program_output((graphs ? "options graphics; " : "") + program,
                                                     dir.empty() ? orv_test::data_dir() : dir);
    // The runtime and its options outlive a single run. Left in place, the option would switch
    // graphs on for later runs that ask for none, so it is erased under the settings lock.
    std::lock_guard<std::mutex> g(qum::Runtime::instance().settings_mutex());
    qum::Runtime::instance().settings().options.erase("GRAPHICS");
    return out;
  }
  // Read with this file's own CSV code, so the expected values do not depend on the reader under
  // test.
  Table data_ = read_csv(orv_test::data_path("apistrat.csv"));
};

TEST_F(GraphRequests, AllPlotsOfAStratifiedSampleWithADomain) {
  ProgramOutput out = run(
      "proc orvantis data=apistrat total=strtot mean stderr clm plots=all; strata stype; weight pw;"
      " var api00 enroll; domain sch_wide; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  // Order matters as well as content: the phantom tables come before the graphs drawn from them.
  // Two variables give two summaries, and the single domain gives one data table and one plot.
  EXPECT_EQ(graph_outputs(out), (std::vector<std::string>{"HistogramPhantom", "BoxplotPhantom", "Summary", "Summary",
                                                          "DomainPlotPhantom", "DomainPlot"}));
  // The quantiles exist for the graphs only: no quantile table.
  EXPECT_TRUE(out.outputs("Quantiles").empty());
  EXPECT_TRUE(out.outputs("DomainQuantiles").empty());

  // One histogram row per observation, which the JSON does not carry: the
  // graphs carry the bins they draw, which hold the weights of the data.
  const JsonValue &hist = *out.outputs("HistogramPhantom")[0];
  EXPECT_TRUE(member(hist, "hidden").boolean);
  EXPECT_TRUE(member(hist, "rows").items.empty());
  // The rows are left out of the JSON but still counted, one for each observation.
  EXPECT_EQ(member(hist, "rows_withheld").number, (double)data_.rows.size());

  // The box-plot statistics: quartiles of the weighted distribution, the
  // reference mean and standard error.
  const JsonValue &box = *out.outputs("BoxplotPhantom")[0];
  std::vector<std::string> stat = texts(box, "DodaName");
  for (int i = 0; i < 2; ++i) {
    std::string var = i == 0 ? "api00" : "enroll";
    std::vector<std::pair<double, double>> wy;
    for (size_t r = 0; r < data_.rows.size(); ++r) wy.emplace_back(data_.num(r, "pw"), data_.num(r, var));
    auto want_box = box_of(wy);
    // With the reference standard error added, the seventh row of the block is compared too.
    want_box["STD"] = reference(var, "StdErr");
    // Checks the test's own weighted mean against the reference before it is used to judge the
    // procedure's.
    expect_close(want_box["MEAN"], reference(var, "Mean"), "the weighted mean");
    expect_box(stat, numbers(box, "Doda" + std::to_string(i + 1)), 0, want_box, var);
    // Samples one row of the column that names the analysis variable.
    EXPECT_EQ(texts(box, "Var" + std::to_string(i + 1))[3], var);
  }

  // The summary panels: both data sets, the variable's columns and limits.
  std::vector<const JsonValue *> panels;
  // The panels are picked by their own name, SummaryPanel, which is not the short template name
  // that graph_outputs lists.
  for (const JsonValue *o : all_outputs(out))
    if (member(*o, "name").text == "SummaryPanel") panels.push_back(o);
  ASSERT_EQ(panels.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    std::string var = i == 0 ? "api00" : "enroll";
    std::vector<std::pair<double, double>> wy;
    for (size_t r = 0; r < data_.rows.size(); ++r) wy.emplace_back(data_.num(r, "pw"), data_.num(r, var));
    expect_bins(*panels[(size_t)i], wy, var);
  }
  // The second panel is the telling one: its column names must end in 2, which a panel wrongly
  // tied to the first variable would not show.
  const JsonValue &p = *panels[1];
  EXPECT_EQ(member(p, "label").text, "Distribution of enroll");
  EXPECT_EQ(member(member(p, "group"), "name").text, "enroll");
  ASSERT_EQ(member(p, "data").items.size(), 2u);
  EXPECT_EQ(member(member(p, "data").items[0], "name").text, "HistogramPhantom");
  EXPECT_EQ(member(member(p, "data").items[1], "name").text, "BoxplotPhantom");
  const JsonValue &vars = member(p, "variables");
  EXPECT_EQ(member(vars, "HistVariable").text, "Val2");
  EXPECT_EQ(member(vars, "BoxVariable").text, "Var2");
  EXPECT_EQ(member(vars, "EstDoda").text, "Doda2");
  EXPECT_EQ(member(vars, "ConfidenceLabel").text, "95% Confidence Limits for the Mean");
  expect_close(member(vars, "LowerCLM").number, reference("enroll", "LowerCLMean"), "LowerCLM");
  expect_close(member(vars, "UpperCLM").number, reference("enroll", "UpperCLMean"), "UpperCLM");
  // The request gave no number of bins, so the template must not be told that there is one.
  EXPECT_FALSE(member(vars, "nbinsoption").boolean);

  // The domain plot data: the full sample, then each level, seven rows each.
  const JsonValue &dom = *out.outputs("DomainPlotPhantom")[0];
  // The suffixes count from 0, first the domain and then the variable. The statistic names are
  // read from the second variable's column and the values from the first, as both variables share
  // one row order.
  std::vector<std::string> level = texts(dom, "_DomainLevel_0_0"), names = texts(dom, "_DodaName_0_1");
  std::vector<double> api = numbers(dom, "_Doda_0_0");
  // Three blocks of seven statistics: the full sample at row 0, No at row 7 and Yes at row 14.
  ASSERT_EQ(level.size(), 21u);
  EXPECT_EQ(level[0], "Full Sample");
  EXPECT_EQ(level[7], "No");
  EXPECT_EQ(level[14], "Yes");
  // Block 0 takes all observations, the others just those whose domain value equals the block's
  // level. The data file's header spells the variable sch.wide, the program sch_wide. No standard
  // error is wanted for these blocks, so that row is checked by name alone.
  for (size_t b = 0; b < 3; ++b) {
    std::vector<std::pair<double, double>> wy;
    for (size_t r = 0; r < data_.rows.size(); ++r)
      if (b == 0 || data_.text(r, "sch.wide") == level[b * 7]) wy.emplace_back(data_.num(r, "pw"), data_.num(r, "api00"));
    expect_box(names, api, b * 7, box_of(wy), "api00 " + level[b * 7]);
  }
  // The domain plot packs both variables into one panel of one row.
  std::vector<const JsonValue *> plots;
  for (const JsonValue *o : all_outputs(out))
    if (member(*o, "type").text == "graph" && member(*o, "name").text == "DomainPlot") plots.push_back(o);
  ASSERT_EQ(plots.size(), 1u);
  const JsonValue &dv = member(*plots[0], "variables");
  // Two plots fit side by side in one row, which also gives the lower height of 360 where the
  // larger panels have 480.
  EXPECT_EQ(member(dv, "nplots").number, 2);
  EXPECT_EQ(member(dv, "nrows").number, 1);
  EXPECT_EQ(member(dv, "ncols").number, 2);
  EXPECT_EQ(member(dv, "height").number, 360);
  // Numbered template variables count from 1 while the column suffixes count from 0, so plot 2
  // draws column _Doda_0_1.
  EXPECT_EQ(member(dv, "EstDoda2").text, "_Doda_0_1");
  EXPECT_EQ(member(dv, "VariableName2").text, "enroll");
  EXPECT_EQ(member(*plots[0], "label").text, "Distribution of api00, enroll by sch_wide");
  EXPECT_EQ(member(member(*plots[0], "group"), "label").text, "Domain Plots for sch_wide");
}

TEST_F(GraphRequests, EachRequestMakesItsGraphs) {
  using V = std::vector<std::string>;
  struct Case {
    std::string plots;
    V made;
  };
  // Two variables and two domains make the packings tell apart. Unpacked they give 2 x 2 = 4
  // domain plots, packed by domain one per variable, and packed by variable one per domain.
  const std::string rest = " strata stype; weight pw; var api00 api99; domain sch_wide; domain both; run;";
  // The expected lists follow the output order. Histogram and box-plot data come as one table for
  // both variables, domain data as one table per domain. An empty request makes the summaries and
  // the domain plots.
  const std::vector<Case> cases = {
      {"plots=histogram(nbins=7)", {"HistogramPhantom", "Histogram", "Histogram"}},
      {"plots=boxplot", {"BoxplotPhantom", "Boxplot", "Boxplot"}},
      {"plots=summary(unpack)",
       {"HistogramPhantom", "BoxplotPhantom", "Histogram", "Boxplot", "Histogram", "Boxplot"}},
      {"plots=summary", {"HistogramPhantom", "BoxplotPhantom", "Summary", "Summary"}},
      {"plots=domain(unpack)",
       {"DomainPlotPhantom", "DomainPlotPhantom", "DomainPlot", "DomainPlot", "DomainPlot", "DomainPlot"}},
      {"plots=domain(packdomain)", {"DomainPlotPhantom", "DomainPlotPhantom", "PackDomainPlot", "PackDomainPlot"}},
      {"plots=domain(packvar exclude)", {"DomainPlotPhantom", "DomainPlotPhantom", "DomainPlot", "DomainPlot"}},
      {"plots=(boxplot domain)", {"BoxplotPhantom", "Boxplot", "Boxplot", "DomainPlotPhantom", "DomainPlotPhantom",
                                  "DomainPlot", "DomainPlot"}},
      {"", {"HistogramPhantom", "BoxplotPhantom", "Summary", "Summary", "DomainPlotPhantom", "DomainPlotPhantom",
            "DomainPlot", "DomainPlot"}},
      {"plots=none", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.plots);
    ProgramOutput out = run("proc orvantis data=apistrat mean " + c.plots + ";" + rest);
    ASSERT_EQ(out.return_code(), 0) << out.log;
    EXPECT_EQ(graph_outputs(out), c.made);
    for (const JsonValue *o : all_outputs(out)) {
      // Asks the value itself, because the member helper would return an empty value and never a
      // null pointer.
      EXPECT_EQ(o->member("incomplete"), nullptr) << member(*o, "name").text;
      if (member(*o, "type").text != "graph") continue;
      const JsonValue &vars = member(*o, "variables");
      const std::string t = member(*o, "template").text;
      if (c.plots == "plots=histogram(nbins=7)") {
        EXPECT_TRUE(member(vars, "nbinsoption").boolean);
        EXPECT_EQ(member(vars, "nbinsvalue").number, 7);
      }
      if (t.find("PackDomainPlot") != std::string::npos) {
        // A panel packed by domain draws from both domain tables, so it must refer to two data
        // sets.
        ASSERT_EQ(member(*o, "data").items.size(), 2u);
        EXPECT_EQ(member(vars, "DomainName2").text, "both");
        EXPECT_EQ(member(vars, "nplots").number, 2);
        EXPECT_EQ(member(member(*o, "group"), "label").text,
                  "Domain Plots of " + member(vars, "VariableName").text);
      } else if (c.plots == "plots=domain(unpack)") {
        // An unpacked request puts a single plot in each graph, at the full height of 480.
        EXPECT_EQ(member(vars, "nplots").number, 1);
        EXPECT_EQ(member(vars, "height").number, 480);
      }
    }
    if (c.plots.find("exclude") != std::string::npos) {
      const JsonValue &dom = *out.outputs("DomainPlotPhantom")[1];
      std::vector<std::string> level = texts(dom, "_DomainLevel_1_0");
      // EXCLUDE drops the full-sample block, which leaves two levels of seven rows: No starts at
      // row 0 and Yes at row 7.
      ASSERT_EQ(level.size(), 14u);
      EXPECT_EQ(level[0], "No");
      EXPECT_EQ(level[7], "Yes");
    }
    if (c.plots == "plots=histogram(nbins=7)") {
      // Seven bins of equal width from the smallest to the largest value,
      // worked out here from the data, against the bins the graph carries.
      const JsonValue *graph = nullptr;
      // Takes the first histogram, which belongs to api00 because graphs follow the order of the
      // VAR statement.
      for (const JsonValue *o : all_outputs(out))
        if (member(*o, "name").text == "Histogram" && !graph) graph = o;
      // The pointer is dereferenced right below, so the test has to stop here if no histogram was
      // made.
      ASSERT_NE(graph, nullptr);
      const auto &h = member(*graph, "bins").items;
      double lo = 1e300, hi = -1e300, total = 0;
      for (size_t r = 0; r < data_.rows.size(); ++r) {
        lo = std::min(lo, data_.num(r, "api00"));
        hi = std::max(hi, data_.num(r, "api00"));
        total += data_.num(r, "pw");
      }
      std::vector<double> bin(7, 0);
      for (size_t r = 0; r < data_.rows.size(); ++r) {
        // The bin is the distance from the smallest value in whole widths. For a range of 400 to
        // 750 the width is 50, so 450 falls in bin 1. The largest value gives 7, which the minimum
        // brings back to bin 6.
        int k = std::min(6, (int)std::floor((data_.num(r, "api00") - lo) / ((hi - lo) / 7)));
        bin[(size_t)k] += data_.num(r, "pw");
      }
      ASSERT_EQ(h.size(), 7u);
      for (size_t k = 0; k < 7; ++k) {
        // Edges are computed from the range directly rather than by adding widths, so no rounding
        // builds up across the bins.
        expect_close(member(h[k], "low").number, lo + (hi - lo) * (double)k / 7, "edge", 1e-12);
        expect_close(member(h[k], "percent").number, 100 * bin[k] / total, "bin " + std::to_string(k), 1e-12);
      }
    }
  }
}

TEST_F(GraphRequests, PanelLayouts) {
  struct Case {
    std::string vars, domains, pack;
    // One inner vector for each graph expected, so its outer size is also the number of panels the
    // plots are split into.
    std::vector<std::vector<int>> panels;  // per graph: nplots, nrows, ncols, height, data references
  };
  // Five or six plots share one panel of 2 x 3, but seven are split into panels of four and three,
  // both laid out 2 x 2. The last number is 1 when variables are packed, as one domain has one
  // table, and otherwise equals the number of domains in the panel.
  const std::vector<Case> cases = {
      {"api00 api99 meals ell growth", "domain both;", "packvar", {{5, 2, 3, 480, 1}}},
      {"api00 api99 meals ell growth mobility", "domain both;", "packvar", {{6, 2, 3, 480, 1}}},
      {"api00 api99 meals ell growth mobility full", "domain both;", "packvar", {{4, 2, 2, 480, 1}, {3, 2, 2, 480, 1}}},
      {"api00", "domain both; domain sch_wide; domain awards;", "packdomain", {{3, 2, 2, 480, 3}}},
      {"api00", "domain both; domain sch_wide; domain awards; domain yr_rnd; domain comp_imp; domain stype; "
                "domain cname;",
       "packdomain", {{4, 2, 2, 480, 4}, {3, 2, 2, 480, 3}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.vars + " " + c.domains);
    ProgramOutput out =
        run("proc orvantis data=apistrat mean plots=domain(" + c.pack + "); weight pw; var " + c.vars + "; " + c.domains + " run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    std::vector<const JsonValue *> graphs;
    for (const JsonValue *o : all_outputs(out))
      if (member(*o, "type").text == "graph") graphs.push_back(o);
    // Must hold before the loop, which indexes the expected panels by graph number.
    ASSERT_EQ(graphs.size(), c.panels.size());
    for (size_t g = 0; g < graphs.size(); ++g) {
      const JsonValue &v = member(*graphs[g], "variables");
      const std::vector<int> &want = c.panels[g];
      EXPECT_EQ(member(v, "nplots").number, want[0]);
      EXPECT_EQ(member(v, "nrows").number, want[1]);
      EXPECT_EQ(member(v, "ncols").number, want[2]);
      EXPECT_EQ(member(v, "height").number, want[3]);
      EXPECT_EQ(member(*graphs[g], "data").items.size(), (size_t)want[4]);
      // Every plot of the panel has its numbered names, the first plot of a
      // later panel counting from 1 again.
      for (int k = 1; k <= want[0]; ++k) {
        // Builds the numeric suffix of the template variables, so the second panel of a split of
        // four and three is checked for names 1 to 3, not 5 to 7.
        std::string n = std::to_string(k);
        EXPECT_FALSE(member(v, "EstDoda" + n).text.empty()) << k;
        EXPECT_FALSE(member(v, "DomainLevel" + n).text.empty()) << k;
        EXPECT_FALSE(member(v, (c.pack == "packvar" ? "VariableLabel" : "DomainName") + n).text.empty()) << k;
      }
      // The name after the last plot must be absent altogether, so that no plot from another panel
      // leaks into this one.
      EXPECT_EQ(v.member("EstDoda" + std::to_string(want[0] + 1)), nullptr);
    }
  }
}

TEST_F(GraphRequests, ByGroupsHaveTheirOwnGraphs) {
  // The shared data sorted by school type, in a library of its own.
  char templ[] = "/tmp/orv-graphs-XXXXXX";
  // mkdtemp writes the generated name into the array in place, which is why templ is a writable
  // array and not a pointer to a literal.
  ASSERT_NE(mkdtemp(templ), nullptr);
  std::vector<size_t> order(data_.rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts row numbers instead of rows, so the same order can be applied to the raw lines below.
  // The stable sort keeps the file's order within a school type.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return data_.text(a, "stype") < data_.text(b, "stype"); });
  {
    std::ifstream in(orv_test::data_path("apistrat.csv"));
    std::string header;
    std::getline(in, header);
    // The lines are copied unparsed, quotes included. They match the sorted row numbers because
    // read_csv skips empty lines too.
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) lines.push_back(l);
    std::ofstream o(std::string(templ) + "/sorted.csv");
    o << header << "\n";
    for (size_t i : order) o << lines[i] << "\n";
  }
  ProgramOutput out = run("proc orvantis data=sorted plots=all; by stype; weight pw; var api00; domain both; run;", true,
                          templ);
  // Removed before the first assertion on the run, since a failing ASSERT returns at once and
  // would leave the folder behind.
  std::filesystem::remove_all(templ);
  ASSERT_EQ(out.return_code(), 0) << out.log;
  std::vector<const JsonValue *> hist = out.outputs("HistogramPhantom"), box = out.outputs("BoxplotPhantom"),
                                 dom = out.outputs("DomainPlotPhantom");
  // One table for each of the three school types; the loop below relies on these three counts when
  // it indexes the vectors.
  ASSERT_EQ(hist.size(), 3u);
  ASSERT_EQ(box.size(), 3u);
  ASSERT_EQ(dom.size(), 3u);
  for (size_t g = 0; g < 3; ++g) {
    // The group is identified by the BY value the output carries, and the wanted values are then
    // selected from the original, unsorted data by that value.
    std::string type = member(member(*hist[g], "by").items[0], "value").text;
    SCOPED_TRACE(type);
    std::vector<std::pair<double, double>> wy;
    for (size_t r = 0; r < data_.rows.size(); ++r)
      if (data_.text(r, "stype") == type) wy.emplace_back(data_.num(r, "pw"), data_.num(r, "api00"));
    EXPECT_EQ(member(*hist[g], "rows_withheld").number, (double)wy.size());
    // Compares bins only with the summary panel of the same group, so the bins must hold that
    // group's weights and no others.
    for (const JsonValue *o : all_outputs(out))
      if (member(*o, "name").text == "SummaryPanel" &&
          member(member(*o, "by").items[0], "value").text == type)
        expect_bins(*o, wy, "api00");
    EXPECT_EQ(member(member(*box[g], "by").items[0], "value").text, type);
    expect_box(texts(*box[g], "DodaName"), numbers(*box[g], "Doda1"), 0, box_of(wy), "api00");
    // The group's domain levels: its "both" levels after the full sample.
    std::vector<std::string> level = texts(*dom[g], "_DomainLevel_0_0");
    std::vector<double> api = numbers(*dom[g], "_Doda_0_0");
    // Starts at 1 because block 0 is the group's full sample. The bound comes from the table, so a
    // group with fewer domain levels is handled too.
    for (size_t b = 1; b * 7 < level.size(); ++b) {
      std::vector<std::pair<double, double>> sub;
      for (size_t r = 0; r < data_.rows.size(); ++r)
        if (data_.text(r, "stype") == type && data_.text(r, "both") == level[b * 7])
          sub.emplace_back(data_.num(r, "pw"), data_.num(r, "api00"));
      expect_box(texts(*dom[g], "_DodaName_0_0"), api, b * 7, box_of(sub), "level " + level[b * 7]);
    }
  }
  // Every graph belongs to the BY group of its data.
  int graphs = 0;
  for (const JsonValue *o : all_outputs(out))
    if (member(*o, "type").text == "graph") ++graphs;
  // Each of the three groups makes one summary and one domain plot for the single variable.
  EXPECT_EQ(graphs, 3 * 2);
}

TEST_F(GraphRequests, GraphsOffLeaveTheTablesAsTheyAre) {
  const std::string program = "proc orvantis data=apistrat mean %s; strata stype; weight pw; var api00; domain both; run;";
  auto with = [&](const std::string &plots, bool graphs) {
    // Replaces the two-character placeholder with the request. An empty text leaves a statement
    // with no PLOTS= at all.
    std::string p = program;
    p.replace(p.find("%s"), 2, plots);
    return run(p, graphs);
  };
  // The baseline has graphics on but asks for no plots. The second run asks for plots while
  // graphics are off, and the third does neither.
  ProgramOutput none = with("plots=none", true), off = with("plots=all", false), quiet = with("", false);
  // An explicit request that cannot be met raises the return code to 4 and logs a message, whereas
  // the default plots are dropped silently with code 0.
  EXPECT_EQ(off.return_code(), 4);
  EXPECT_TRUE(off.has_message(210, 1104));
  EXPECT_EQ(quiet.return_code(), 0);
  EXPECT_FALSE(quiet.has_message(210, 1104));
  for (const ProgramOutput *o : {&off, &quiet}) {
    EXPECT_TRUE(graph_outputs(*o).empty());
    // The same tables with the same numbers.
    EXPECT_EQ(member(*o->outputs("Statistics")[0], "rows").items.size(),
              member(*none.outputs("Statistics")[0], "rows").items.size());
    // Compared for exact equality, with no tolerance. A missing number would fail as well, since
    // NaN never equals itself.
    EXPECT_EQ(numbers(*o->outputs("Statistics")[0], "Mean"), numbers(*none.outputs("Statistics")[0], "Mean"));
    EXPECT_EQ(numbers(*o->outputs("Domain")[0], "StdErr"), numbers(*none.outputs("Domain")[0], "StdErr"));
  }
}

TEST_F(GraphRequests, SetUpMessages) {
  struct Case {
    std::string statements;
    // The message is identified by its group and number, next to the return code the step must end
    // with.
    int group, number, rc;
  };
  // The first case asks for domain plots without a DOMAIN statement, and three others combine
  // packing options that exclude one another. The last three analyse only stype, which the other
  // tests use for strata and BY groups.
  const std::vector<Case> cases = {
      {"plots=domain; weight pw; var api00;", 625, 2057, 4},
      {"plots(only); weight pw; var api00;", 625, 2066, 4},
      {"plots=domain(unpack packvar); weight pw; var api00; domain both;", 625, 2068, 4},
      {"plots=domain(unpack packdomain); weight pw; var api00; domain both;", 625, 2070, 4},
      {"plots=domain(packvar packdomain); weight pw; var api00; domain both;", 625, 2072, 4},
      {"plots=boxplot; weight pw; var stype;", 625, 2056, 4},
      {"plots=histogram; weight pw; var stype;", 625, 2060, 4},
      {"plots=all; weight pw; var stype;", 625, 2062, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.statements);
    ProgramOutput out = run("proc orvantis data=apistrat " + c.statements + " run;");
    // A return code of 4 means the step complains but still runs to its end, so its outputs are
    // then checked for completeness.
    EXPECT_EQ(out.return_code(), c.rc) << out.log;
    EXPECT_TRUE(out.has_message(c.group, c.number)) << out.log;
    for (const JsonValue *o : all_outputs(out)) EXPECT_EQ(o->member("incomplete"), nullptr);
  }
}

TEST_F(GraphRequests, AFailureLeavesNoOutputOpen) {
  // Fail the n-th host allocation of a step that draws every kind of graph:
  // the step ends above 4 or runs through, and no phantom table is left
  // open.
  const std::string program =
      "proc orvantis data=apistrat mean plots=(summary(unpack) domain(packdomain)); strata stype; weight pw;"
      " var api00; domain both; domain sch_wide; run;";
  qum::Runtime &rt = qum::Runtime::instance();
  // These two counters show at the end that the sweep covered what it was meant to: runs that got
  // through, and failures after graph data had been started.
  int ran_through = 0, failed_in_graphs = 0;
  // Tries every position up to 100 and then every seventh (100, 107, 114) to keep the run time
  // down. It stops after two clean runs, when n has passed the step's last allocation, or at 3000
  // at the latest.
  for (int64_t n = 0; n < 3000 && ran_through < 2; n += (n < 100 ? 1 : 7)) {
    rt.fail_allocations_after(n);
    ProgramOutput out = run(program);
    // Switched off straight after the run, so that neither the checks nor later tests meet a
    // forced failure.
    rt.fail_allocations_after(-1);
    int32_t rc = out.return_code();
    if (rc == 0) {
      ++ran_through;
      continue;
    }
    // A step that ran out of memory must end as an error, not with the 4 of a mere warning.
    EXPECT_GT(rc, 4) << "allocation " << n;
    bool phantom = false;
    for (const JsonValue *o : all_outputs(out)) {
      // Only the phantom tables are examined here; other outputs of the failed step are passed
      // over.
      if (member(*o, "name").text.find("Phantom") == std::string::npos) continue;
      EXPECT_EQ(o->member("incomplete"), nullptr) << "allocation " << n << " " << member(*o, "name").text;
      phantom = true;
    }
    // Adds 1 for a failed run that had already produced at least one phantom table, and 0
    // otherwise.
    failed_in_graphs += phantom;
  }
  EXPECT_EQ(ran_through, 2);
  // Without this, a sweep whose failures all came before the graphs would pass while checking
  // nothing.
  EXPECT_GT(failed_in_graphs, 0);
}

}  // namespace
