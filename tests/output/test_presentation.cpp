// What a reader of the results sees: columns that stay aligned with wide
// characters, a panelled table's title over its first panel, the same
// names and labels in every rendering, infinities told from missing values,
// and a step's ERROR lines and return code where its tables would be.
#include <cmath>
#include <cstring>

#include "output_test.h"
#include "qum/output/present.h"

using namespace output_test;
using qum::data::JsonValue;
using qum::output::Output;
using qum::output::StepOutput;

namespace {

class PresentationTest : public OutputTest {};

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> v;
  for (size_t p = 0, e; p < text.size(); p = e + 1) {
    e = text.find('\n', p);
    if (e == std::string::npos) e = text.size();
    v.push_back(text.substr(p, e - p));
  }
  return v;
}

TEST(DisplayWidth, WideCharactersTakeTwoColumnsAndCombiningMarksNone) {
  struct Case {
    const char *text;
    size_t width;
  } cases[] = {
      {"abc", 3},
      {"caf\xC3\xA9", 4},                       // é: one column
      {"e\xCC\x81", 1},                         // e + combining acute
      {"\xE6\x9D\xB1\xE4\xBA\xAC", 4},          // 東京
      {"\xED\x95\x9C\xEA\xB5\xAD", 4},          // 한국
      {"\xEF\xBC\xA1", 2},                      // full-width A
      {"\xF0\x9F\x98\x80", 2},                  // an emoji
      {"a\xE2\x80\x8B" "b", 2},                 // zero-width space
      {"\xF0\xA0\x80\x80", 2},                  // a CJK extension B ideograph
  };
  for (const Case &c : cases) EXPECT_EQ(qum::output::display_width(c.text), c.width) << c.text;
}

// A column after values of double-width characters starts in the same
// display column on every line.
TEST_F(PresentationTest, ColumnsAfterWideCharactersStayAligned) {
  HostObject *t = create_table("Statistics", "Statistics");
  char level[6];
  double mean = 0;
  ASSERT_EQ(column(t, 6, "VarLevel", "Level", level, 6), 0);
  ASSERT_EQ(column(t, 5, "Mean", "Mean", &mean), 0);
  ASSERT_EQ(call(t, table_end_columns), 0);
  HostObject *h = bind(t, "Vorn.Orvantis.Statistics");
  const char *levels[] = {"\xE6\x9D\xB1\xE4\xBA\xAC", "ab    ", "\xC3\xA9t\xC3\xA9  "};  // 東京, ab, été
  for (int i = 0; i < 3; ++i) {
    std::memset(level, ' ', 6);
    std::memcpy(level, levels[i], std::min<size_t>(6, std::strlen(levels[i])));
    mean = 0.5 + i;
    ASSERT_EQ(call(t, table_add_row), 0);
  }
  ASSERT_EQ(call(t, table_close), 0);
  ASSERT_EQ(release_handle(h), 0);
  std::vector<std::string> lines = lines_of(listing());
  std::vector<size_t> ends;
  for (const std::string &l : lines)
    if (l.find("0.5") != std::string::npos || l.find("1.5") != std::string::npos || l.find("2.5") != std::string::npos)
      ends.push_back(qum::output::display_width(l));
  ASSERT_EQ(ends.size(), 3u) << listing();
  EXPECT_EQ(ends[0], ends[1]) << listing();
  EXPECT_EQ(ends[1], ends[2]) << listing();
}

// The title of a table cut into panels is centred over the first panel,
// not over the widest one.
TEST_F(PresentationTest, TitleOfAPanelledTableIsOverItsFirstPanel) {
  HostObject *t = create_table("Statistics", "Wide Values");
  char name[8];
  char a[40], b[60];
  ASSERT_EQ(column(t, 6, "VarName", "Variable", name, 8), 0);
  ASSERT_EQ(column(t, 6, "A", "A", a, 40), 0);
  ASSERT_EQ(column(t, 6, "B", "B", b, 60), 0);
  ASSERT_EQ(call(t, table_end_columns), 0);
  HostObject *h = bind(t, "Vorn.Orvantis.Statistics");
  std::memcpy(name, "x       ", 8);
  std::memset(a, 'a', 40);
  std::memset(b, 'b', 60);
  ASSERT_EQ(call(t, table_add_row), 0);
  ASSERT_EQ(call(t, table_close), 0);
  ASSERT_EQ(release_handle(h), 0);
  // Panels of a 64-column line (every column is text, so none repeats):
  // Variable + A (8 + 2 + 40 = 50), then B (60).
  std::vector<std::string> lines = lines_of(listing(64));
  ASSERT_FALSE(lines.empty());
  const std::string title = "Wide Values";
  EXPECT_EQ(lines[0], std::string((50 - title.size()) / 2, ' ') + title) << listing(64);
}

// A table cut into panels repeats its identifying columns on every panel:
// the leading text columns and the domain variables among them, a numeric
// one (a level of cnum) included, as the Domain Ratio table has them.
TEST_F(PresentationTest, PanelsRepeatTheRowIdentifiersNumericDomainLevelsIncluded) {
  HostObject *t = create_table("DomainRatio", "Ratio Analysis for cnum Domains");
  char domain[8], num[8], den[8];
  double level = 0;
  std::vector<double> stats(10);
  ASSERT_EQ(column(t, 6, "DomainLabel", "Domain", domain, 8), 0);
  {
    Args a;
    a.i(ARGKEY_CELL_TYPE, 5).str(ARGKEY_NAME, "cnum").str(ARGKEY_LABEL, "cnum").str(ARGKEY_TEMPLATE, "DomainVar");
    a.ptr(ARGKEY_CELL, ARGTYPE_BUFFER, &level);
    ASSERT_EQ(call(t, table_define_column, a), 0);
  }
  ASSERT_EQ(column(t, 6, "NumeratorName", "Numerator", num, 8), 0);
  ASSERT_EQ(column(t, 6, "DenominatorName", "Denominator", den, 8), 0);
  for (size_t k = 0; k < stats.size(); ++k)
    ASSERT_EQ(column(t, 5, "S" + std::to_string(k), "Statistic " + std::to_string(k), &stats[k]), 0);
  ASSERT_EQ(call(t, table_end_columns), 0);
  HostObject *h = bind(t, "Vorn.Orvantis.DomainRatio");
  std::memcpy(domain, "cnum    ", 8);
  std::memcpy(num, "api00   ", 8);
  std::memcpy(den, "api99   ", 8);
  for (double l : {1.0, 27.0}) {
    level = l;
    for (size_t k = 0; k < stats.size(); ++k) stats[k] = 1000.125 + (double)k;
    ASSERT_EQ(call(t, table_add_row), 0);
  }
  ASSERT_EQ(call(t, table_close), 0);
  ASSERT_EQ(release_handle(h), 0);
  std::vector<std::string> rows;
  for (const std::string &l : lines_of(listing(80)))
    if (l.rfind("cnum", 0) == 0) rows.push_back(l);
  // Two rows on each of at least two panels, each beginning with the
  // domain, its level, the numerator and the denominator.
  ASSERT_GE(rows.size(), 4u) << listing(80);
  for (size_t r = 0; r < rows.size(); ++r) {
    std::string lead = rows[r].substr(0, rows[r].find("api99") + 5);
    std::string want = r % 2 ? "27" : "1";
    EXPECT_NE(lead.find(" " + want + " "), std::string::npos) << rows[r];
    EXPECT_NE(lead.find("api00"), std::string::npos) << rows[r];
  }
}

// The JSON gives every column its name and the label the listing shows,
// BY variables their labels, and tells an infinity from a missing value.
TEST_F(PresentationTest, JsonNamesLabelsAndInfinities) {
  HostObject *t = create_table("Statistics", "Statistics");
  double mean = 0, stderr_ = 0;
  ASSERT_EQ(column(t, 5, "Mean", "Mean", &mean), 0);
  ASSERT_EQ(column(t, 5, "StdErr", "StdErr", &stderr_), 0);
  ASSERT_EQ(call(t, table_end_columns), 0);
  HostObject *h = bind(t, "Vorn.Orvantis.Statistics");
  mean = INFINITY, stderr_ = missing();
  ASSERT_EQ(call(t, table_add_row), 0);
  mean = -INFINITY, stderr_ = missing(MISSING_CODE_LETTER('A'));
  ASSERT_EQ(call(t, table_add_row), 0);
  // The special missing values .I and .M stand for the infinities (the t
  // value of a constant variable is .I).
  mean = missing(MISSING_CODE_LETTER('I')), stderr_ = missing(MISSING_CODE_LETTER('M'));
  ASSERT_EQ(call(t, table_add_row), 0);
  ASSERT_EQ(call(t, table_close), 0);
  ASSERT_EQ(release_handle(h), 0);
  step().outputs[0]->has_by = true;
  step().outputs[0]->by.push_back({"region", "Region of the school", false, 0, "North", "North"});

  JsonValue j = json();
  const JsonValue &tj = at(j, "outputs").items.at(0);
  const auto &cols = at(tj, "columns").items;
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(at(cols[1], "name").text, "StdErr");
  EXPECT_EQ(at(cols[1], "label").text, "Std Error of Mean");
  const auto &by = at(tj, "by").items;
  ASSERT_EQ(by.size(), 1u);
  EXPECT_EQ(at(by[0], "name").text, "region");
  EXPECT_EQ(at(by[0], "label").text, "Region of the school");
  // An infinity is a number beyond the range (JSON has none), so that the
  // column stays one of numbers; a missing value is null.
  const auto &rows = at(tj, "rows").items;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].items[0].type, JsonValue::Number);
  EXPECT_EQ(rows[0].items[0].number, INFINITY);
  EXPECT_EQ(rows[1].items[0].number, -INFINITY);
  EXPECT_EQ(rows[2].items[0].number, INFINITY);
  EXPECT_EQ(rows[2].items[1].number, -INFINITY);
  EXPECT_EQ(rows[0].items[1].type, JsonValue::Null);
  EXPECT_EQ(rows[1].items[1].type, JsonValue::Null);
  const std::string text = qum::output::render_json_step(step(), 0, {});
  EXPECT_NE(text.find("[1e999,null],\n[-1e999,null],\n[1e999,-1e999]"), std::string::npos) << text;

  std::string page = qum::output::render_html_step(step());
  EXPECT_NE(page.find("title=\"StdErr\">Std Error of Mean</th>"), std::string::npos) << page;
}

// A step of three BY groups whose second failed: the ERROR lines of that
// group stand under its BY line in the listing and the page, the page also
// shows the step's warnings and its return code, and the JSON names the
// group of each message.
TEST(StepMessages, FailedByGroupIsShownWhereItsTablesWouldBe) {
  StepOutput step;
  step.procedure = "ORVANTIS";
  step.heading = "The ORVANTIS Procedure";
  int64_t seq = 0;
  auto factoid = [&](const std::string &group) {
    auto o = std::make_shared<Output>();
    o->kind = Output::Factoid;
    o->name = "Summary";
    o->label = "Data Summary";
    o->closed = true;
    o->has_by = true;
    o->by.push_back({"g", "", true, 0, "", group});
    o->entries.push_back({"Number of Observations", {qum::output::Value::Number, 2}, -1, -1});
    o->sequence = ++seq;
    o->index = (int64_t)step.outputs.size();
    step.outputs.push_back(o);
  };
  auto message = [&](qum::Severity s, const std::string &text, const std::string &group) {
    step.messages.push_back({s, 625, 1, text, group, ++seq});
    if (!group.empty())
      step.messages.back().by =
          std::make_shared<const std::vector<qum::ByValue>>(std::vector<qum::ByValue>{{"g", "", true, 2, "", "2"}});
  };
  message(qum::Severity::Note, "The variance estimates are computed separately for each BY group.", "");
  factoid("1");
  message(qum::Severity::Note, "2 observations were left out.", "g=2");
  message(qum::Severity::Error, "No observation of the BY group can be used in the analysis.", "g=2");
  factoid("3");
  message(qum::Severity::Warning, "A warning after the groups.", "");
  step.ended = true;
  step.return_code = 4;

  std::string text = qum::output::render_listing(step, 80);
  size_t g1 = text.find(" g=1 "), g2 = text.find(" g=2 "), g3 = text.find(" g=3 ");
  size_t err = text.find("ERROR: No observation of the BY group can be used in the analysis.\n");
  ASSERT_NE(g2, std::string::npos) << text;
  ASSERT_NE(err, std::string::npos) << text;
  EXPECT_LT(g1, g2);
  EXPECT_LT(g2, err);
  EXPECT_LT(err, g3);
  EXPECT_EQ(text.find("2 observations were left out"), std::string::npos) << "notes stay in the log";
  EXPECT_EQ(text.find("A warning after"), std::string::npos) << "the listing shows the ERRORs of BY groups";

  std::string page = qum::output::render_html_step(step);
  size_t p2 = page.find("<p class=\"by\">g=2</p>");
  size_t perr = page.find("<p class=\"error\">ERROR: No observation of the BY group can be used in the analysis.</p>");
  size_t p3 = page.find("<p class=\"by\">g=3</p>");
  size_t pwarn = page.find("<p class=\"warning\">WARNING: A warning after the groups.</p>");
  size_t prc = page.find("<p class=\"rc\">The ORVANTIS procedure ended with return code 4.</p>");
  ASSERT_NE(p2, std::string::npos) << page;
  ASSERT_NE(perr, std::string::npos) << page;
  ASSERT_NE(pwarn, std::string::npos) << page;
  ASSERT_NE(prc, std::string::npos) << page;
  EXPECT_LT(p2, perr);
  EXPECT_LT(perr, p3);
  EXPECT_LT(p3, pwarn);
  EXPECT_LT(pwarn, prc);
  EXPECT_EQ(html_problem(qum::output::html_page_begin() + page + qum::output::html_page_end()), "");

  JsonValue j;
  std::string why;
  ASSERT_TRUE(qum::data::parse_json(qum::output::render_json_step(step, 4, step.messages), j, why)) << why;
  const auto &msgs = at(j, "messages").items;
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(at(msgs[0], "by_group").type, JsonValue::Null) << "absent outside BY groups";
  EXPECT_EQ(at(msgs[0], "by").type, JsonValue::Null) << "absent outside BY groups";
  EXPECT_EQ(at(msgs[2], "by_group").text, "g=2");
  // The group's values as a table's "by" gives them.
  const auto &by = at(msgs[2], "by").items;
  ASSERT_EQ(by.size(), 1u);
  EXPECT_EQ(at(by[0], "name").text, "g");
  EXPECT_EQ(at(by[0], "label").text, "g");
  EXPECT_EQ(at(by[0], "value").number, 2);
  EXPECT_EQ(at(by[0], "formatted").text, "2");
}

// A step that failed before making any table still shows in the page, with
// its ERROR and its return code.
TEST(StepMessages, FailedStepWithoutOutputIsOnThePage) {
  StepOutput step;
  step.procedure = "ORVANTIS";
  step.messages.push_back({qum::Severity::Error, 625, 12, "The input data set has no observations.", "", 1});
  step.ended = true;
  step.return_code = 1008;
  std::string page = qum::output::render_html_step(step);
  EXPECT_NE(page.find("<p class=\"error\">ERROR: The input data set has no observations.</p>"), std::string::npos)
      << page;
  EXPECT_NE(page.find("<p class=\"rc failed\">The ORVANTIS procedure ended with return code 1008.</p>"),
            std::string::npos)
      << page;
  StepOutput open;
  open.procedure = "ORVANTIS";
  EXPECT_EQ(qum::output::render_html_step(open), "") << "a step still being recorded shows nothing";
}

// A step of BY groups whose outputs are rendered in parts as its groups end
// (the parts' outputs then forgotten) gives the JSON file and the page the
// text of the step rendered at once, wherever the parts end: the BY lines,
// output groups and messages between the parts stay where they were, and a
// graph after them still finds its table by its index in the step.
TEST(RenderedParts, AStepRenderedInPartsIsTheStepRenderedAtOnce) {
  using qum::output::Column;
  using qum::output::Value;
  StepOutput whole;
  whole.procedure = "ORVANTIS";
  whole.heading = "The ORVANTIS Procedure";
  int64_t seq = 0;
  auto add = [&](Output::Kind kind, const std::string &name, const std::string &group) {
    auto o = std::make_shared<Output>();
    o->kind = kind;
    o->name = o->label = name;
    o->closed = true;
    o->has_by = !group.empty();
    if (o->has_by) o->by.push_back({"g", "Group", true, std::stod(group), "", group});
    o->sequence = ++seq;
    o->index = (int64_t)whole.outputs.size();
    whole.outputs.push_back(o);
    return o;
  };
  auto factoid = [&](const std::string &group, double n) {
    auto o = add(Output::Factoid, "Summary", group);
    o->entries.push_back({"Number of Observations", {Value::Number, n}, -1, -1});
  };
  auto table = [&](const std::string &group, std::vector<double> means) {
    auto o = add(Output::Table, "Statistics", group);
    Column v, m;
    v.name = v.label = "Variable";
    v.type = qum::output::CellType::Chars;
    m.name = m.label = "Mean";
    for (size_t r = 0; r < means.size(); ++r) {
      v.texts.push_back("y" + std::to_string(r + 1));
      m.numbers.push_back(means[r]);
    }
    o->columns = {v, m};
    o->rows = (int64_t)means.size();
    return o;
  };
  auto message = [&](qum::Severity s, const std::string &text, const std::string &group) {
    whole.messages.push_back({s, 625, 1, text, group.empty() ? "" : "g=" + group, ++seq});
  };
  message(qum::Severity::Note, "The variance estimates are computed separately for each BY group.", "");
  factoid("1", 2);
  table("1", {1.5, 2.25})->notes.push_back("A note under the table.");
  add(Output::Factoid, "VarianceEstimation", "1")->hidden = true;
  message(qum::Severity::Error, "No observation of the BY group can be used in the analysis.", "2");
  factoid("3", 3);
  table("3", {});  // no row and no note: not shown, nor in the JSON file
  message(qum::Severity::Warning, "No observation has values of both y and x.", "3");
  for (const char *group : {"4", "5"}) {
    auto o = table(group, {7});
    o->group = {7, "Domain", "Domain Statistics"};
    auto p = table(group, {8});
    p->group = {7, "Domain", "Domain Statistics"};
  }
  factoid("6", 4);
  // The last group's histogram: its table of values, hidden, and the graph drawn from it.
  const size_t parts_end = whole.outputs.size();
  table("6", {})->hidden = true;  // hidden, without rows: in the JSON file
  auto values = table("6", {});
  values->hidden = values->phantom = true;
  values->columns = {Column{}};
  values->columns[0].name = "y";
  values->columns[0].numbers = {1, 2, 2, 3, 5, 8};
  values->rows = 6;
  auto graph = add(Output::Graph, "Histogram", "6");
  graph->template_path = "Vorn.Orvantis.Graphics.Histogram";
  graph->data = {values->index};
  graph->variables.push_back({"Variable", {Value::Text, 0, 0, "y"}});
  message(qum::Severity::Warning, "A warning after the groups.", "");
  whole.ended = true;
  whole.return_code = 4;

  const std::string json = qum::output::render_json_step(whole, 4, whole.messages);
  const std::string page = qum::output::render_html_step(whole);
  ASSERT_NE(json.find("\"bins\":[{"), std::string::npos) << json;
  // The empty table that the listing leaves out is not written; the graph
  // names its table by its place among those written.
  JsonValue j;
  std::string why;
  ASSERT_TRUE(qum::data::parse_json(json, j, why)) << why;
  const auto &outputs = at(j, "outputs").items;
  ASSERT_EQ(outputs.size(), whole.outputs.size() - 1);
  for (const JsonValue &o : outputs)
    if (at(o, "type").text == "table" && at(o, "hidden").type == JsonValue::Null)
      EXPECT_FALSE(at(o, "rows").items.empty()) << json;
  const JsonValue &drawn = at(at(outputs.back(), "data").items.at(0), "output");
  ASSERT_EQ(drawn.type, JsonValue::Number);
  ASSERT_LT(drawn.number, (double)outputs.size());
  EXPECT_EQ(at(outputs[(size_t)drawn.number], "rows_withheld").number, 6) << json;
  EXPECT_TRUE(at(outputs[(size_t)drawn.number - 1], "rows").items.empty());
  ASSERT_NE(page.find("<svg"), std::string::npos) << page;
  ASSERT_NE(page.find("<p class=\"by\">g=2</p>\n<p class=\"error\">ERROR: No observation"), std::string::npos) << page;
  EXPECT_EQ(html_problem(qum::output::html_page_begin() + page + qum::output::html_page_end()), "");

  // The ends of the parts, each after the one before.
  const std::vector<std::vector<size_t>> cases = {
      {}, {1}, {2}, {3}, {4}, {5}, {2, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {3, 5, 7, parts_end}, {parts_end}};
  for (const std::vector<size_t> &ends : cases) {
    StepOutput step = whole;
    size_t done = 0;
    for (size_t end : ends) {
      ASSERT_LE(end, parts_end);
      const size_t count = end - done;
      qum::output::render_json_part(step, count);
      qum::output::render_html_part(step, count, step.messages);
      step.outputs.erase(step.outputs.begin(), step.outputs.begin() + (std::ptrdiff_t)count);
      step.index_base += (int64_t)count;
      done = end;
    }
    std::string trace;
    for (size_t end : ends) trace += " " + std::to_string(end);
    EXPECT_EQ(qum::output::render_json_step(step, 4, step.messages), json) << "parts ending at" << trace;
    EXPECT_EQ(qum::output::render_html_step(step), page) << "parts ending at" << trace;
  }
}

}  // namespace
