// Graph data made through the output manager as the procedure makes it: the
// phantom tables in the "DS" window, bound with data references, and graph
// requests with their dynamic variables.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "output_test.h"

namespace output_test {

// Builds tables and graph requests for tests by sending method calls to a Driver's manager.
// phantom creates a table, fills it row by row and returns a data reference; graph passes such
// references on with name and value pairs. every_kind_of_graph chains the two, three tables first
// and then five requests, and tests read the outputs by that position. The Driver is held by
// reference and its manager is looked up at call time, so it must outlive this object and have a
// manager before the first call.
class GraphMaker {
 public:
  explicit GraphMaker(Driver &driver) : d_(driver) {}

  // A hidden table of double and 8-character columns, bound for graphs;
  // returns its data reference.  rows[r][c] holds the numbers of the double
  // columns; texts[r][c] the texts of the character columns.
  struct Col {
    std::string name, label;
    bool text = false;
    // The cell width in characters for a text column; double columns ignore it.
    int32_t length = 8;
  };
  void *phantom(const std::string &name, const std::string &tmpl, const std::vector<Col> &cols,
                const std::vector<std::vector<double>> &numbers, const std::vector<std::vector<std::string>> &texts) {
    // The "DS" selection covers the whole life of the table and is undone before returning, so
    // later tables and graphs are made under the default selection.
    EXPECT_EQ(d_.select_ds(true), 0);
    Args a;
    a.text(ARGKEY_PACKAGE, "pex").text(ARGKEY_CLASS, "data").out(ARGKEY_NEW_OBJECT).i(ARGKEY_K148, -1);
    a.str(ARGKEY_NAME, name).str(ARGKEY_LABEL, name).i(ARGKEY_K336, 0);
    EXPECT_EQ(call(d_.manager_, manager_create_table, a), 0);
    // Index 2 is the slot added by out(), after the package and class texts; an argument inserted
    // before it would shift the index.
    HostObject *t = a[2].value.obj;
    // Both vectors get their full size here because the column definitions hand out addresses of
    // their elements; growing them later would leave the table with dangling cells.
    std::vector<double> dcells(cols.size());
    std::vector<std::string> tcells(cols.size());
    for (size_t c = 0; c < cols.size(); ++c) {
      if (cols[c].text) {
        // The string is filled to its width before its address is taken, so the buffer already has
        // the size that the column declares.
        tcells[c].assign((size_t)cols[c].length, ' ');
        EXPECT_EQ(d_.column(t, 6, cols[c].name, cols[c].label, tcells[c].data(), cols[c].length), 0);
      } else {
        EXPECT_EQ(d_.column(t, 5, cols[c].name, cols[c].label, &dcells[c]), 0);
      }
    }
    EXPECT_EQ(call(t, table_end_columns), 0);
    Args b;
    b.out().obj(0, t).str(ARGKEY_TEMPLATE, tmpl).b(ARGKEY_K2640, true).ptr(ARGKEY_DATA_REF, ARGTYPE_DATA_REF_OUT, nullptr);
    EXPECT_EQ(call(d_.manager_, manager_bind_template, b), 0);
    for (size_t r = 0; r < std::max(numbers.size(), texts.size()); ++r) {
      // Separate counters, because each input row lists just the values of its own kind. With
      // columns text, double, text, a row is numbers {0.5} and texts {"y", "MIN"}.
      size_t dn = 0, tn = 0;
      for (size_t c = 0; c < cols.size(); ++c) {
        if (cols[c].text) {
          std::string v = r < texts.size() && tn < texts[r].size() ? texts[r][tn] : "";
          ++tn;
          // Refilling to the same width reuses the existing buffer, so the address given to the
          // column stays valid, and it clears the previous row's text.
          tcells[c].assign((size_t)cols[c].length, ' ');
          // Short texts stay blank-padded and long ones are cut: "MIN" in a width of 8 is followed
          // by five blanks.
          std::memcpy(tcells[c].data(), v.data(), std::min(v.size(), tcells[c].size()));
        } else {
          // A number that was not supplied becomes 0, not the host's missing value.
          dcells[c] = r < numbers.size() && dn < numbers[r].size() ? numbers[r][dn] : 0;
          ++dn;
        }
      }
      EXPECT_EQ(call(t, table_add_row), 0);
    }
    EXPECT_EQ(call(t, table_close), 0);
    EXPECT_EQ(d_.release_handle(b[0].value.obj), 0);
    EXPECT_EQ(d_.select_ds(false), 0);
    // Index 4 is the data reference slot, the last of the five arguments of the bind call.
    return b[4].value.p;
  }

  // A graph request: name, title, label, template, data, then the pairs
  // (texts, integers as "#n", doubles as "=x", booleans as "?0"/"?1").
  int32_t graph(const std::string &name, const std::string &label, const std::string &tmpl, std::vector<void *> refs,
                const std::vector<std::pair<std::string, std::string>> &vars,
                const std::vector<std::pair<std::string, std::string>> &more = {}) {
    // Adds two arguments, the name and then the value, whose first character picks the type: "#10"
    // becomes the integer 10, "=48.5" a double, "?1" true and any other "?" text false. Everything
    // else, the empty text included, goes as a host string, so a text starting with one of these
    // marks cannot be sent as text.
    auto put = [](Args &a, const std::pair<std::string, std::string> &p) {
      a.str(ARGKEY_ATTR_NAME, p.first);
      const std::string &v = p.second;
      if (!v.empty() && v[0] == '#') a.i(ARGKEY_VALUE, std::stoi(v.substr(1)));
      else if (!v.empty() && v[0] == '=') a.d(ARGKEY_VALUE, std::stod(v.substr(1)));
      else if (!v.empty() && v[0] == '?') a.b(ARGKEY_VALUE, v == "?1");
      else a.str(ARGKEY_VALUE, v);
    };
    // Declared outside the condition below because the list argument keeps just the address of
    // these elements, which must live until the call returns.
    Args extra;
    for (auto &p : more) put(extra, p);
    Args a;
    a.str(ARGKEY_NAME, name).str(ARGKEY_ALT_LABEL, name).str(ARGKEY_LABEL, label).str(ARGKEY_TEMPLATE, tmpl);
    a.list(ARGKEY_GRAPH_DATA, ARGTYPE_DATA_REFS, refs.size(), refs.data());
    for (auto &p : vars) put(a, p);
    if (!more.empty()) a.list(ARGKEY_MORE_ARGS, ARGTYPE_ARG_LIST, (uint64_t)extra.count(), extra.data());
    return call(d_.manager_, manager_emit_graph, a);
  }

  // A shown one-row table, as the tables before the graphs.
  void statistics_table() {
    HostObject *t = d_.create_table("Statistics", "Statistics");
    // The column is given this variable's address, so it must stay in scope until the row has been
    // added.
    double cell = 1.5;
    EXPECT_EQ(d_.column(t, 5, "Mean", "Mean", &cell), 0);
    EXPECT_EQ(call(t, table_end_columns), 0);
    HostObject *h = d_.bind(t, "Vorn.Orvantis.Statistics");
    EXPECT_EQ(call(t, table_add_row), 0);
    EXPECT_EQ(call(t, table_close), 0);
    EXPECT_EQ(d_.release_handle(h), 0);
  }

  // The seven box-plot rows of statistics (MIN MAX Q1 Q3 MEDIAN MEAN STD).
  static std::vector<std::string> stat_names() { return {"MIN", "MAX", "Q1", "Q3", "MEDIAN", "MEAN", "STD"}; }

  // A whole set of graphs of one variable and one two-level domain, every
  // kind of template once; labels carry characters that need escaping.
  void every_kind_of_graph() {
    std::vector<std::vector<double>> hist_rows;
    // 37 and 101 share no factor, so the first 101 rows give each value from 0.5 to 100.5 once and
    // the other 99 repeat. The weights cycle through 1, 2, 3; row 3 is 111 mod 101 + 0.5 = 10.5
    // with weight 1.
    for (int i = 0; i < 200; ++i) hist_rows.push_back({(double)((i * 37) % 101) + 0.5, 1.0 + (i % 3)});
    void *h = phantom("HistogramPhantom", "Vorn.Orvantis.Phantom.HistogramData",
                      {{"Val1", "Score <a> & \"b\""}, {"Weight", "Weight"}}, hist_rows, {});
    // In the order of stat_names(), so 0.5 is MIN, 51 is MEAN and 1.2 is STD.
    std::vector<double> stats = {0.5, 100.5, 25, 75, 50, 51, 1.2};
    std::vector<std::vector<double>> box_rows;
    std::vector<std::vector<std::string>> box_texts;
    for (size_t k = 0; k < 7; ++k) {
      box_rows.push_back({stats[k]});
      box_texts.push_back({"y", stat_names()[k]});
    }
    void *b = phantom("BoxplotPhantom", "Vorn.Orvantis.Phantom.BoxPlotData",
                      {{"Var1", "y", true, 1}, {"Doda1", "y"}, {"DodaName", "Statistic", true, 8}}, box_rows, box_texts);
    std::vector<std::vector<double>> dom_rows;
    std::vector<std::vector<std::string>> dom_texts;
    const char *levels[] = {"Full Sample", "E & <M>", "H"};
    for (int l = 0; l < 3; ++l)
      for (size_t k = 0; k < 7; ++k) {
        // Level 1, for example, has minimum 1.5, maximum 97.5 and quartiles 30 and 73.
        std::vector<double> s = {0.5 + l, 100.5 - 3 * l, 25.0 + 5 * l, 75.0 - 2 * l, 50.0 + l, 51.0 + l, 1.2};
        // Replaces the maximum 94.5 of the last level; the whisker test expects to find 400.
        if (l == 2 && k == 1) s[1] = 400;  // an outlier
        dom_rows.push_back({s[k]});
        dom_texts.push_back({"y", stat_names()[k], levels[l]});
      }
    void *d = phantom("DomainPlotPhantom", "Vorn.Orvantis.Phantom.DomainPlotData",
                      {{"_Var_0", "y", true, 1}, {"_Doda_0_0", "y"}, {"_DodaName_0_0", "Statistic", true, 8},
                       {"_DomainLevel_0_0", "stype", true, 12}},
                      dom_rows, dom_texts);
    const std::vector<std::pair<std::string, std::string>> label = {{"VariableName", "y"},
                                                                     {"VariableLabel", "Score <a> & \"b\""}};
    // Appends the shared variable name and label to a copy of the given pairs.
    auto with = [&](std::vector<std::pair<std::string, std::string>> v) {
      v.insert(v.end(), label.begin(), label.end());
      return v;
    };
    EXPECT_EQ(graph("Histogram", "Histogram of y", "Vorn.Orvantis.Graphics.Histogram", {h},
                    with({{"nbinsoption", "?1"}, {"nbinsvalue", "#10"}, {"Variable", "Val1"}, {"WeightVar", "Weight"}})),
              0);
    EXPECT_EQ(graph("BoxPlot", "Box Plot of y", "Vorn.Orvantis.Graphics.Boxplot", {b},
                    with({{"Variable", "Var1"}, {"EstDoda", "Doda1"}, {"ConfidenceLabel", "95% Confidence Limits"},
                          {"LowerCLM", "=48.5"}, {"UpperCLM", "=53.5"}})),
              0);
    EXPECT_EQ(graph("SummaryPanel", "Distribution of y", "Vorn.Orvantis.Graphics.Summary", {h, b},
                    with({{"HistVariable", "Val1"}, {"BoxVariable", "Var1"}, {"EstDoda", "Doda1"},
                          {"WeightVar", "Weight"}, {"ConfidenceLabel", "95% Confidence Limits"}, {"LowerCLM", "=48.5"},
                          {"UpperCLM", "=53.5"}, {"nbinsoption", "?0"}, {"nbinsvalue", "#0"}})),
              0);
    EXPECT_EQ(graph("DomainPlot", "Domain plot of y by stype", "Vorn.Orvantis.Graphics.DomainPlot", {d},
                    {{"DomainName", "stype"}, {"nplots", "#1"}, {"nrows", "#1"}, {"ncols", "#1"}, {"height", "#480"},
                     {"VariableName1", "y"}, {"VariableLabel1", "Score <a> & \"b\""},
                     {"DomainLevel1", "_DomainLevel_0_0"}, {"EstDoda1", "_Doda_0_0"}, {"DodaName1", "_DodaName_0_0"}}),
              0);
    // The same table is passed twice to fill two plots, and the numbered names travel in the
    // nested list instead of among the main arguments.
    EXPECT_EQ(graph("DomainPlot", "Domain plot of y", "Vorn.Orvantis.Graphics.PackDomainPlot", {d, d},
                    with({{"nplots", "#2"}, {"nrows", "#1"}, {"ncols", "#2"}, {"height", "#360"}}),
                    {{"DomainLevel1", "_DomainLevel_0_0"}, {"EstDoda1", "_Doda_0_0"}, {"DodaName1", "_DodaName_0_0"},
                     {"DomainName1", "stype"}, {"DomainLevel2", "_DomainLevel_0_0"}, {"EstDoda2", "_Doda_0_0"},
                     {"DodaName2", "_DodaName_0_0"}, {"DomainName2", "stype again"}}),
              0);
  }

 private:
  Driver &d_;
};

}  // namespace output_test
