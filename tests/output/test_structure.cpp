// BY groups, output groups, the "DS" window, tables that feed graphs, graph
// requests, notes and the graphics option.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "output_test.h"
#include "qum/data/dataset.h"

using namespace output_test;
using qum::data::JsonValue;

namespace {

// The ASSERT macros in small_table return from the helper alone, so after a fatal failure there
// the calling test still runs on. The helper can't return a value either, because those macros
// need a void function.
class StructureTest : public OutputTest {
 protected:
  // A one-column table with one row.
  void small_table(std::string_view name, std::string_view label, double value) {
    HostObject *t = create_table(name, label);
    ASSERT_NE(t, nullptr);
    // The column gets the address of this variable, and adding a row reads what it holds at that
    // moment, so it has to stay alive until table_add_row has run.
    double cell = value;
    ASSERT_EQ(column(t, 5, "Mean", "Mean", &cell), 0);
    ASSERT_EQ(call(t, table_end_columns), 0);
    HostObject *h = bind(t, std::string("Vorn.Orvantis.") + std::string(name));
    ASSERT_EQ(call(t, table_add_row), 0);
    ASSERT_EQ(call(t, table_close), 0);
    ASSERT_EQ(release_handle(h), 0);
  }
};

// Three groups come out of the four rows: East 2020 (rows 1 and 2), West 2020 and West 2021. With
// the table made after the loop that gives four outputs.
TEST_F(StructureTest, TablesOfByGroupsCarryTheirGroup) {
  // mkdtemp writes the generated name over the X characters, so this must be a writable array and
  // not a pointer to a literal.
  char templ[] = "/tmp/qum-output-test-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  std::string dir = templ;
  {
    // The stream is a temporary that is destroyed at the end of the statement, which flushes and
    // closes the file before open_input reads it.
    std::ofstream(dir + "/by.csv") << "region,year,x\nEast,2020,1\nEast,2020,2\nWest,2020,3\nWest,2021,4\n";
  }
  HostDataSet *ds = qum::data::open_input(dir + "/by.csv", true);
  ASSERT_NE(ds, nullptr) << log_text();
  // The order in this vector is the order of the BY variables: region comes out as item 0 of each
  // group and year as item 1.
  std::vector<int32_t> by = {qum::data::find_variable(ds, "region"), qum::data::find_variable(ds, "year")};
  ASSERT_TRUE(qum::data::set_by(ds, by));
  int groups = 0;
  while (host_next_by_group(ds) > 0) small_table("Statistics", "Statistics", ++groups);
  EXPECT_EQ(groups, 3);
  small_table("After", "After the groups", 0);

  JsonValue j = json();
  const auto &outs = at(j, "outputs").items;
  ASSERT_EQ(outs.size(), 4u);
  const auto &b0 = at(outs[0], "by").items;
  ASSERT_EQ(b0.size(), 2u);
  EXPECT_EQ(at(b0[0], "name").text, "region");
  EXPECT_EQ(at(b0[0], "value").text, "East");
  EXPECT_EQ(at(b0[1], "name").text, "year");
  // A numeric BY variable is written twice, as a number and as its formatted text; region above is
  // compared as text.
  EXPECT_EQ(at(b0[1], "value").number, 2020);
  EXPECT_EQ(at(b0[1], "formatted").text, "2020");
  EXPECT_EQ(at(at(outs[2], "by").items.at(1), "value").number, 2021);
  EXPECT_EQ(outs[3].member("by"), nullptr);  // after the last group

  std::string text = listing(64);
  // The group line is centred in the listing width of 64. The text with its two blanks takes 23
  // characters, which leaves 41 dashes: 20 go to the left and the odd one to the right.
  EXPECT_NE(text.find(std::string(20, '-') + " region=East year=2020 " + std::string(21, '-') + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" region=West year=2020 "), std::string::npos);
  EXPECT_NE(text.find(" region=West year=2021 "), std::string::npos);
  qum::data::close_data_set(ds);
  std::filesystem::remove_all(dir);
}

// Five outputs are made in this order, and the indexes below rely on it: 0 the table in the group,
// 1 the Ratio table, 2 the hidden factoid, 3 the hidden table that feeds the graph, 4 the graph.
TEST_F(StructureTest, GroupsWindowPhantomsAndGraphs) {
  // An output group holds the tables made until it is released.
  Args g;
  g.out(ARGKEY_NEW_OBJECT).str(ARGKEY_NAME, "DomainAnalysis").b(ARGKEY_K286, false).str(ARGKEY_LABEL, "Domain Analysis: sex");
  ASSERT_EQ(call(manager_, manager_create_group, g), 0);
  // Results come back in the argument list itself, at the position where out() was added. It is
  // the first argument here, but the table calls below add package and class before it and so read
  // a[2].
  HostObject *group = g[0].value.obj;
  ASSERT_NE(group, nullptr);
  {
    Args a;
    a.text(ARGKEY_PACKAGE, "pex").text(ARGKEY_CLASS, "data").out(ARGKEY_NEW_OBJECT).i(ARGKEY_K148, -1);
    a.str(ARGKEY_NAME, "Domain").str(ARGKEY_ALT_LABEL, "Statistics").str(ARGKEY_LABEL, "Statistics for sex Domains");
    ASSERT_EQ(call(manager_, manager_create_table, a), 0);
    HostObject *t = a[2].value.obj;
    double m = 3;
    ASSERT_EQ(column(t, 5, "Mean", "Mean", &m), 0);
    ASSERT_EQ(call(t, table_end_columns), 0);
    HostObject *h = bind(t, "Vorn.Orvantis.Domain");
    ASSERT_EQ(call(t, table_add_row), 0);
    ASSERT_EQ(call(t, table_close), 0);
    ASSERT_EQ(release_handle(h), 0);
  }
  // Releasing the group object is what ends the group. If it came after the next table, the Ratio
  // table would be put in the group as well.
  ASSERT_EQ(object_release(group), 0);
  small_table("Ratio", "Ratio Analysis", 2);

  // The "DS" window: a hidden factoid and a table that feeds graphs.
  ASSERT_EQ(select_ds(true), 0);
  // What is made between select_ds(true) and select_ds(false) is marked hidden. It stays in the
  // JSON file but is kept out of the listing and the page.
  HostObject *f = create_factoid("VarianceEstimation", "Variance Estimation");
  ASSERT_EQ(entry(f, "Method", "Taylor Series"), 0);
  ASSERT_EQ(call(f, table_close), 0);
  ASSERT_EQ(object_release(f), 0);
  ASSERT_EQ(select_ds(false), 0);
  {
    Args a;
    a.text(ARGKEY_DESTINATIONS, "DS");
    ASSERT_EQ(call(manager_, manager_select_destinations, a), 0);  // the keyed form
  }
  // Declared outside the block because the bind call yields the data reference here, while the
  // graph request further down passes its address.
  void *ref = nullptr;
  {
    Args a;
    a.text(ARGKEY_PACKAGE, "pex").text(ARGKEY_CLASS, "data").out(ARGKEY_NEW_OBJECT).i(ARGKEY_K148, -1);
    a.str(ARGKEY_NAME, "BoxplotPhantom").str(ARGKEY_LABEL, "Box Plot Data").i(ARGKEY_K336, 0);
    ASSERT_EQ(call(manager_, manager_create_table, a), 0);
    HostObject *t = a[2].value.obj;
    double v = 0;
    // Exactly eight characters with no terminating null: the column is declared with length 8, and
    // the memcpy below fills all of it with "MIN" and five blanks.
    char stat[8];
    ASSERT_EQ(column(t, 5, "Doda1", "x", &v), 0);
    ASSERT_EQ(column(t, 6, "DodaName", "Statistic", stat, 8), 0);
    ASSERT_EQ(call(t, table_end_columns), 0);
    Args b;
    b.out().obj(0, t).str(ARGKEY_TEMPLATE, "Vorn.Orvantis.Phantom.BoxPlotData").b(ARGKEY_K2640, true);
    b.ptr(ARGKEY_DATA_REF, ARGTYPE_DATA_REF_OUT, nullptr);
    ASSERT_EQ(call(manager_, manager_bind_template, b), 0);
    // The data reference was added fifth, after the handle, the table, the template and the flag,
    // so it is found at index 4.
    ref = b[4].value.p;
    ASSERT_NE(ref, nullptr);
    for (int k = 0; k < 7; ++k) {
      // The bound variable is changed before each row is added and the row takes its current
      // value. The last pass, k = 6, stores 6 * 1.5 = 9, which is checked below as row 6.
      v = k * 1.5;
      std::memcpy(stat, "MIN     ", 8);
      ASSERT_EQ(call(t, table_add_row), 0);
    }
    ASSERT_EQ(call(t, table_close), 0);
    ASSERT_EQ(release_handle(b[0].value.obj), 0);
  }
  ASSERT_EQ(select_ds(false), 0);

  // A graph with its data reference, dynamic variables and a further list.
  {
    // Must be complete before the main list refers to it, since that list is given the count and
    // the data pointer as they are at that moment.
    Args more;
    more.str(ARGKEY_ATTR_NAME, "VariableName1").str(ARGKEY_VALUE, "x");
    more.str(ARGKEY_ATTR_NAME, "nplots").i(ARGKEY_VALUE, 1);
    Args a;
    a.str(ARGKEY_NAME, "BoxPlot").str(ARGKEY_ALT_LABEL, "Box Plot").str(ARGKEY_LABEL, "Box Plot for x");
    a.str(ARGKEY_TEMPLATE, "Vorn.Orvantis.Graphics.Boxplot").list(ARGKEY_GRAPH_DATA, ARGTYPE_DATA_REFS, 1, &ref);
    // The same two keys repeat for every dynamic variable, so only the order ties a name to its
    // value: each value has to follow its own name directly.
    a.str(ARGKEY_ATTR_NAME, "LowerCLM").d(ARGKEY_VALUE, 0.25);
    a.str(ARGKEY_ATTR_NAME, "nbinsoption").b(ARGKEY_VALUE, false);
    a.list(ARGKEY_MORE_ARGS, ARGTYPE_ARG_LIST, (uint64_t)more.count(), more.data());
    ASSERT_EQ(call(manager_, manager_emit_graph, a), 0);
  }

  JsonValue j = json();
  const auto &outs = at(j, "outputs").items;
  ASSERT_EQ(outs.size(), 5u);
  EXPECT_EQ(at(at(outs[0], "group"), "name").text, "DomainAnalysis");
  EXPECT_EQ(at(at(outs[0], "group"), "label").text, "Domain Analysis: sex");
  EXPECT_EQ(at(outs[0], "alt_label").text, "Statistics");
  EXPECT_EQ(outs[1].member("group"), nullptr);  // made after the group was released
  EXPECT_TRUE(at(outs[2], "hidden").boolean);
  EXPECT_EQ(at(outs[2], "type").text, "factoid");
  EXPECT_TRUE(at(outs[3], "hidden").boolean);
  EXPECT_EQ(at(outs[3], "rows").items.size(), 7u);
  EXPECT_EQ(at(outs[3], "rows").items[6].items[0].number, 9.0);
  const JsonValue &gr = outs[4];
  EXPECT_EQ(at(gr, "type").text, "graph");
  EXPECT_EQ(at(gr, "template").text, "Vorn.Orvantis.Graphics.Boxplot");
  // The title is the alternative label, not the longer label "Box Plot for x".
  EXPECT_EQ(at(gr, "title").text, "Box Plot");
  EXPECT_EQ(gr.member("hidden"), nullptr);
  ASSERT_EQ(at(gr, "data").items.size(), 1u);
  // The reference is written as the zero-based position of the table among the outputs of the
  // step, here 3 for the phantom table.
  EXPECT_EQ(at(at(gr, "data").items[0], "output").number, 3);
  EXPECT_EQ(at(at(gr, "data").items[0], "name").text, "BoxplotPhantom");
  const JsonValue &vars = at(gr, "variables");
  EXPECT_EQ(at(vars, "LowerCLM").number, 0.25);
  // The type is checked too, so that a false written as the number 0 or as text would fail.
  EXPECT_EQ(at(vars, "nbinsoption").type, JsonValue::Bool);
  EXPECT_FALSE(at(vars, "nbinsoption").boolean);
  EXPECT_EQ(at(vars, "VariableName1").text, "x");
  EXPECT_EQ(at(vars, "nplots").number, 1);

  // The listing shows the group label and the two visible tables only.
  std::string text = listing();
  EXPECT_NE(text.find("Domain Analysis: sex\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Ratio Analysis"), std::string::npos);
  EXPECT_EQ(text.find("Variance Estimation"), std::string::npos);
  // One search covers two outputs, the hidden table labelled "Box Plot Data" and the graph titled
  // "Box Plot"; neither may appear in the listing.
  EXPECT_EQ(text.find("Box Plot"), std::string::npos);
  EXPECT_LT(text.find("Domain Analysis: sex"), text.find("Statistics for sex Domains"));
  std::string page = qum::output::html_page_begin() + qum::output::render_html_step(step()) + qum::output::html_page_end();
  EXPECT_EQ(page.find("Variance Estimation"), std::string::npos);
  EXPECT_NE(page.find("<h2>Domain Analysis: sex</h2>"), std::string::npos);
}

// Notes reach a table in two ways, as an argument of the bind call and through add_footnote while
// the table is open. Both must be printed below the rows, in the order they were given, although
// the first is given before any row exists.
TEST_F(StructureTest, NotesFollowTheirTable) {
  HostObject *t = create_table("Ratio", "Ratio Analysis");
  double r = 0.5;
  ASSERT_EQ(column(t, 5, "Ratio", "Ratio", &r), 0);
  ASSERT_EQ(call(t, table_end_columns), 0);
  Args b;
  b.out().obj(0, t).str(ARGKEY_NOTE_TEXT, "* The limit was truncated to the bound.").i(ARGKEY_K619, 3);
  b.str(ARGKEY_TEMPLATE, "Vorn.Orvantis.Ratio");
  ASSERT_EQ(call(manager_, manager_bind_template, b), 0);
  ASSERT_EQ(call(t, table_add_row), 0);
  Args n;
  n.i(ARGKEY_K371, 2).str(ARGKEY_NOTE_TEXT, "Stratum 4 has a single cluster.");
  ASSERT_EQ(call(manager_, manager_add_footnote, n), 0);
  ASSERT_EQ(call(t, table_close), 0);
  ASSERT_EQ(release_handle(b[0].value.obj), 0);
  std::string text = listing();
  size_t row = text.find("0.5\n"), n1 = text.find("* The limit"), n2 = text.find("Stratum 4 has");
  // With n2 known to be found, the two comparisons below also prove the other searches succeeded,
  // because npos is larger than any position and could not be the smaller side.
  ASSERT_NE(n2, std::string::npos) << text;
  EXPECT_LT(row, n1);
  EXPECT_LT(n1, n2);
  JsonValue j = json();
  const auto &notes = at(at(j, "outputs").items.at(0), "notes").items;
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].text, "Stratum 4 has a single cluster.");
}

TEST_F(StructureTest, GraphicsOptionFollowsTheHostSetting) {
  auto graphics = [&]() { return graphics_on(); };
  EXPECT_FALSE(graphics());  // no report that shows graphs
  {
    // Each change sits in its own block so that the lock is released before graphics() runs; a
    // std::mutex must not be locked twice by the same thread.
    std::lock_guard<std::mutex> g(rt().settings_mutex());
    rt().settings().settings["GRAPHICS"] = "on";
  }
  EXPECT_TRUE(graphics());
  {
    std::lock_guard<std::mutex> g(rt().settings_mutex());
    rt().settings().settings["GRAPHICS"] = "off";
  }
  EXPECT_FALSE(graphics());
  {
    std::lock_guard<std::mutex> g(rt().settings_mutex());
    // The settings belong to the shared runtime and outlive this test, so the entry is removed
    // again. The checks before it are EXPECT and not ASSERT, so a failed one doesn't skip this
    // step.
    rt().settings().settings.erase("GRAPHICS");
  }
  EXPECT_FALSE(graphics());
}

}  // namespace

namespace {

// A table that got its columns but no row shows nothing in the listing and
// the page, and the JSON file leaves it out too (the Statistics table of a
// step that asks for quantiles only); hidden (a graph's table) it stays in
// the JSON file, and with a note it is shown everywhere.
TEST_F(StructureTest, TableWithoutRowsIsLeftOutUnlessHiddenOrNoted) {
  for (const char *kind : {"plain", "hidden", "noted"}) {
    SCOPED_TRACE(kind);
    // Drops the outputs of the previous pass, so that outputs[0] below is the empty table of this
    // pass.
    qum::output::discard_step();
    HostObject *t = create_table("Statistics", "Statistics");
    ASSERT_NE(t, nullptr);
    double cell = 0;
    // The heading "Median" occurs in the empty table only, so searching for it tells whether that
    // table was shown; 651.75 does the same for the table that has a row.
    ASSERT_EQ(column(t, 5, "Pctl_50", "Median", &cell), 0);
    ASSERT_EQ(call(t, table_end_columns), 0);
    HostObject *h = bind(t, "Vorn.Orvantis.Statistics");
    ASSERT_EQ(call(t, table_close), 0);
    ASSERT_EQ(release_handle(h), 0);
    small_table("Quantiles", "Quantiles", 651.75);
    // The flag and the note are set on the stored output after the table is closed, and before
    // listing() and json() render it.
    if (std::string(kind) == "hidden") step().outputs[0]->hidden = true;
    if (std::string(kind) == "noted") step().outputs[0]->notes.push_back("No statistic.");
    std::string text = listing();
    EXPECT_EQ(text.find("Median") != std::string::npos, std::string(kind) == "noted") << text;
    EXPECT_EQ(text.find("No statistic.") != std::string::npos, std::string(kind) == "noted") << text;
    EXPECT_NE(text.find("651.75"), std::string::npos) << text;
    JsonValue j = json();
    const auto &outs = at(j, "outputs").items;
    // Only the plain pass loses the empty table, leaving Quantiles as the first output; in the
    // other two passes Statistics stays first, with an empty list of rows.
    ASSERT_EQ(outs.size(), std::string(kind) == "plain" ? 1u : 2u);
    EXPECT_EQ(at(outs[0], "name").text, std::string(kind) == "plain" ? "Quantiles" : "Statistics");
    if (outs.size() == 2) EXPECT_EQ(at(outs[0], "rows").items.size(), 0u);
  }
}

}  // namespace
