// Quantiles of whole steps against weighted quantiles computed from their
// definition (quantile_reference.h): medians, quartiles, deciles and requested
// percentiles with Woodruff limits in stratified and clustered designs, ties,
// a single value, NONSYMCL, BY groups, the table's labels and control column.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "quantile_reference.h"
#include "support/program_output.h"
#include "support/program_test.h"
#include "support/stratified_variance.h"

namespace {

using orv_test::csv_number;

using orv_test::column;
using orv_test::ProgramOutput;
using qum::data::JsonValue;

struct Row {
  int st, psu;
  double w, y, x;
  int grp;
};

// 30 observations in 3 strata of 3, 2 and 4 PSUs; y missing twice; x has ties.
const std::vector<Row> kRows = {
    {1, 1, 4.79, 3.9, 1, 1}, {1, 1, 1.38, 5.8, 2, 1}, {1, 1, 1.15, NAN, 2, 1}, {1, 2, 2.7, 8.3, 3, 1},
    {1, 2, 3.52, 5.8, 2, 1}, {1, 2, 2.59, 9.8, 1, 1}, {1, 2, 2.16, 1.4, 4, 2}, {1, 3, 4.26, 1.8, 3, 2},
    {1, 3, 1.75, 1.0, 2, 2}, {1, 3, 1.24, 2.1, 2, 2}, {1, 3, 4.11, NAN, 5, 2}, {2, 4, 1.99, 1.8, 3, 1},
    {2, 4, 3.3, 5.3, 2, 1},  {2, 4, 2.8, 6.1, 2, 1},  {2, 5, 1.66, 3.4, 1, 2}, {2, 5, 1.16, 6.7, 3, 2},
    {2, 5, 4.16, 8.2, 3, 2}, {3, 6, 2.99, 8.0, 4, 1}, {3, 6, 4.78, 4.7, 2, 1}, {3, 6, 3.92, 3.1, 2, 1},
    {3, 6, 4.29, 2.8, 1, 1}, {3, 7, 1.09, 4.6, 5, 1}, {3, 7, 2.97, 2.2, 2, 1}, {3, 7, 1.99, 3.9, 3, 2},
    {3, 8, 2.8, 5.5, 3, 2},  {3, 8, 4.46, 2.8, 2, 2}, {3, 9, 4.54, 9.6, 4, 2}, {3, 9, 1.61, 6.6, 1, 2},
    {3, 9, 1.73, 2.8, 2, 2}, {3, 9, 2.48, 5.7, 3, 2},
};

std::string csv_of(const std::vector<Row> &rows) {
  std::string s = "st,psu,w,y,x,grp\n";
  for (const Row &r : rows)
    s += std::to_string(r.st) + "," + std::to_string(r.psu) + "," + csv_number(r.w) + "," + csv_number(r.y) + "," +
         csv_number(r.x) + "," + std::to_string(r.grp) + "\n";
  return s;
}

std::vector<qref::Obs> obs_of(const std::vector<Row> &rows, char what, int group = 0, bool strata = true,
                              bool weights = true) {
  std::vector<qref::Obs> out;
  for (const Row &r : rows) {
    if (group && r.grp != group) continue;
    qref::Obs o;
    o.stratum = strata ? r.st : 1;
    o.psu = r.psu;
    o.w = weights ? r.w : 1;
    o.y = what == 'y' ? r.y : r.x;
    out.push_back(o);
  }
  return out;
}

class QuantileStep : public orv_test::ProgramTest {
 protected:
  QuantileStep() : ProgramTest("orv-quantiles") {}
  void SetUp() override { write("d", csv_of(kRows)); }
  // System options last for the process: the memory setting back to its default.
  void TearDown() override { run("options memsize=536870912;"); }
};

std::string trim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

double cell(const JsonValue &row, size_t c) {
  if (c == SIZE_MAX || c >= row.items.size()) return NAN;
  return row.items[c].type == JsonValue::Number ? row.items[c].number : NAN;
}

// The row of variable `var` at fraction p of a quantile table.
const JsonValue *quantile_row(const ProgramOutput &out, const std::string &var, double p, size_t occurrence = 0,
                              const char *table = "Quantiles") {
  auto tables = out.outputs(table);
  if (occurrence >= tables.size()) return nullptr;
  const JsonValue &t = *tables[occurrence];
  size_t kc = column(t, "VarName"), qc = column(t, "Quantile");
  for (const JsonValue &r : t.member("rows")->items)
    if (trim(r.items[kc].text) == var && std::fabs(cell(r, qc) - p) < 1e-12) return &r;
  return nullptr;
}

void expect_close(double got, double want, const std::string &what) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << ": " << got;
    return;
  }
  EXPECT_NEAR(got, want, 1e-9 * std::max(1.0, std::fabs(want))) << what;
}

void expect_quantile(const ProgramOutput &out, const std::string &var, double p, const qref::Quantile &q,
                     size_t occurrence = 0) {
  const JsonValue *r = quantile_row(out, var, p, occurrence);
  ASSERT_NE(r, nullptr) << var << " at " << p;
  const JsonValue &t = *out.outputs("Quantiles")[occurrence];
  const std::string at = var + " p=" + csv_number(p);
  expect_close(cell(*r, column(t, "Estimate")), q.estimate, at + " Estimate");
  expect_close(cell(*r, column(t, "StdErr")), q.se, at + " StdErr");
  expect_close(cell(*r, column(t, "LowerCL")), q.lower, at + " LowerCL");
  expect_close(cell(*r, column(t, "UpperCL")), q.upper, at + " UpperCL");
  expect_close(cell(*r, column(t, "Percentile")), 100 * p, at + " Percentile");
}

// ---------------------------------------------------------------------------

TEST_F(QuantileStep, StratifiedClusteredQuartilesDecilesAndPercentilesWithWoodruffLimits) {
  ProgramOutput out = run("proc orvantis data=d mean quartiles deciles percentile=(5 33.3 97); strata st; cluster psu;"
                          " weight w; var y x; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  qref::Design d;
  d.cluster = true;
  const double ps[] = {0.05, 0.1, 0.2, 0.25, 0.3, 0.333, 0.4, 0.5, 0.6, 0.7, 0.75, 0.8, 0.9, 0.97};
  for (char v : {'y', 'x'})
    for (double p : ps) expect_quantile(out, std::string(1, v), p, qref::quantile(obs_of(kRows, v), d, p));
  // One row per variable and fraction, each fraction once.
  EXPECT_EQ(out.outputs("Quantiles")[0]->member("rows")->items.size(), 2 * std::size(ps));
  // The percentile columns of the Statistics table carry the same numbers.
  auto med = qref::quantile(obs_of(kRows, 'y'), d, 0.5);
  expect_close(out.value("Statistics", "y", "Pctl_50"), med.estimate, "Statistics median");
  expect_close(out.value("Statistics", "y", "StdErr_Pctl_50"), med.se, "Statistics median StdErr");
}

TEST_F(QuantileStep, DesignsWithoutClustersOrStrataAndPopulationTotals) {
  struct Case {
    const char *statements;
    bool strata, cluster, weights;
    std::map<int, double> totals;
  } cases[] = {
      {"strata st; weight w;", true, false, true, {}},
      {"cluster psu; weight w;", false, true, true, {}},
      {"weight w;", false, false, true, {}},
      {"", false, false, false, {}},
      {"strata st; cluster psu; weight w;", true, true, true, {{1, 10}, {2, 8}, {3, 20}}},
  };
  write("tot", "st,_TOTAL_\n1,10\n2,8\n3,20\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.statements);
    std::string opts = c.totals.empty() ? "" : " total=tot";
    ProgramOutput out = run("proc orvantis data=d" + opts + " median q1 q3 percentile=(10 90); " + c.statements +
                            " var y; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    qref::Design d;
    d.cluster = c.cluster;
    if (!c.totals.empty()) {
      std::map<int, std::set<int>> psus;
      for (const Row &r : kRows) psus[r.st].insert(r.psu);
      for (auto &[h, n] : c.totals) d.fraction[h] = (double)psus[h].size() / n;
    }
    for (double p : {0.1, 0.25, 0.5, 0.75, 0.9})
      expect_quantile(out, "y", p, qref::quantile(obs_of(kRows, 'y', 0, c.strata, c.weights), d, p));
  }
}

// Past the memory budget (MEMSIZE) the values go to utility files and the
// host sort orders them: the same quantiles, in every design.
TEST_F(QuantileStep, ValuesPastTheMemoryBudgetGiveTheSameQuantiles) {
  struct Case {
    const char *statements;
    bool strata, cluster;
  } cases[] = {
      {"strata st; cluster psu; weight w;", true, true},
      {"strata st; weight w;", true, false},
      {"cluster psu; weight w;", false, true},
      {"weight w;", false, false},
  };
  for (const Case &c : cases) {
    for (const char *memsize : {"options memsize=1;", "options memsize=700;"}) {
      SCOPED_TRACE(std::string(c.statements) + " " + memsize);
      ProgramOutput out = run(std::string(memsize) + " proc orvantis data=d quartiles percentile=(10 90); " +
                              c.statements + " var y x; run;");
      ASSERT_EQ(out.return_code(), 0) << out.log;
      EXPECT_NE(out.log.find("passed MEMSIZE="), std::string::npos) << out.log;
      qref::Design d;
      d.cluster = c.cluster;
      for (char v : {'y', 'x'})
        for (double p : {0.1, 0.25, 0.5, 0.75, 0.9})
          expect_quantile(out, std::string(1, v), p, qref::quantile(obs_of(kRows, v, 0, c.strata), d, p));
    }
  }
}

// Past MEMSIZE a variable with values enough to be worth a utility file
// (y: 7,000 values, 140,000 bytes) goes to one and the host sort orders it,
// while one of a few values (x: 10) stays in memory, in the same step: both
// give the quantiles of their definition, as within MEMSIZE.
TEST_F(QuantileStep, PastTheMemoryBudgetLargeAndSmallVariablesGiveTheSameQuantiles) {
  std::vector<Row> rows;
  for (int i = 0; i < 7000; ++i)
    rows.push_back(Row{1 + i / 2500, 1 + i / 100, 1 + (i * 7 % 13) / 4.0, ((i * 37) % 1009) / 10.0,
                       i % 700 == 0 ? (double)((i * 13) % 17) : NAN, 1});
  write("big", csv_of(rows));
  qref::Design d;
  d.cluster = true;
  for (const char *memsize : {"", "options memsize=1;"}) {
    SCOPED_TRACE(memsize);
    ProgramOutput out = run(std::string(memsize) +
                            " proc orvantis data=big quartiles; strata st; cluster psu; weight w; var y x; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    EXPECT_EQ(out.log.find("passed MEMSIZE=") != std::string::npos, *memsize != 0) << out.log;
    for (char v : {'y', 'x'})
      for (double p : {0.25, 0.5, 0.75})
        expect_quantile(out, std::string(1, v), p, qref::quantile(obs_of(rows, v), d, p));
  }
}

TEST_F(QuantileStep, TiesASingleValueAndNonsymmetricLimits) {
  // Ties: x takes five values only; the estimate interpolates between the
  // cumulative weights at the end of each run of equal values.
  ProgramOutput out = run("proc orvantis data=d median q1 q3 nonsymcl; strata st; cluster psu; weight w; var x; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  qref::Design d;
  d.cluster = true;
  d.symmetric = false;
  for (double p : {0.25, 0.5, 0.75}) expect_quantile(out, "x", p, qref::quantile(obs_of(kRows, 'x'), d, p));

  // A variable with a single value: every quantile is that value, with a zero
  // standard error and limits equal to it.
  std::string csv = "st,psu,w,c\n";
  for (const Row &r : kRows) csv += std::to_string(r.st) + "," + std::to_string(r.psu) + "," + csv_number(r.w) + ",7.5\n";
  write("one", csv);
  ProgramOutput one = run("proc orvantis data=one median q1 q3; strata st; cluster psu; weight w; var c; run;");
  ASSERT_EQ(one.return_code(), 0) << one.log;
  for (double p : {0.25, 0.5, 0.75}) {
    const JsonValue *r = quantile_row(one, "c", p);
    ASSERT_NE(r, nullptr);
    const JsonValue &t = *one.outputs("Quantiles")[0];
    EXPECT_EQ(cell(*r, column(t, "Estimate")), 7.5);
    EXPECT_EQ(cell(*r, column(t, "StdErr")), 0);
    EXPECT_EQ(cell(*r, column(t, "LowerCL")), 7.5);
    EXPECT_EQ(cell(*r, column(t, "UpperCL")), 7.5);
  }
}

const char *const kLimitsOutside =
    "have their standard errors and confidence limits shown as missing: the confidence limits of the distribution "
    "function at them, F(Yp) minus and plus t times its standard error, lie outside 0 to 1 (as where one row holds "
    "almost all the weight near them), so that Woodruff's limits cannot be formed.\n";

size_t count_of(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// One NOTE for y's levels of the domain grp where some level has such a
// quantile, one for the whole sample where it has one; none elsewhere.
void expect_limits_outside_notes(const ProgramOutput &out, bool in_levels, bool in_whole) {
  EXPECT_EQ(count_of(out.log, std::string("NOTE: In some levels of the domain grp, some quantiles of y ") +
                                  kLimitsOutside),
            in_levels ? 1u : 0u)
      << out.log;
  EXPECT_EQ(count_of(out.log, std::string("NOTE: Some quantiles of y ") + kLimitsOutside), in_whole ? 1u : 0u)
      << out.log;
}

TEST_F(QuantileStep, ExtremeFractionsHaveNoLimitsWhenTheIntervalLeavesZeroOne) {
  // At the 1st percentile F - t se(F) falls below 0: standard error and limits
  // are missing while the estimate stands, and a NOTE (once per variable)
  // says why; the return code stays 0.  With quantiles computed anyway, MIN
  // and MAX add the fractions 0 and 1: the smallest and largest values,
  // without a variance, and no NOTE of their own.
  ProgramOutput out = run("proc orvantis data=d percentile=(1 50) min max; strata st; cluster psu; weight w; var y; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  EXPECT_EQ(count_of(out.log, std::string("NOTE: Some quantiles of y ") + kLimitsOutside), 1u) << out.log;
  EXPECT_EQ(count_of(out.log, kLimitsOutside), 1u) << out.log;
  ProgramOutput inside =
      run("proc orvantis data=d percentile=(50) min max; strata st; cluster psu; weight w; var y; run;");
  EXPECT_EQ(inside.return_code(), 0) << inside.log;
  EXPECT_EQ(inside.log.find(kLimitsOutside), std::string::npos) << inside.log;
  qref::Design d;
  d.cluster = true;
  auto q1 = qref::quantile(obs_of(kRows, 'y'), d, 0.01);
  ASSERT_TRUE(std::isnan(q1.se));
  expect_quantile(out, "y", 0.01, q1);
  expect_quantile(out, "y", 0.5, qref::quantile(obs_of(kRows, 'y'), d, 0.5));
  EXPECT_EQ(out.outputs("Quantiles")[0]->member("rows")->items.size(), 4u);
  expect_quantile(out, "y", 0, qref::Quantile{1.0});
  expect_quantile(out, "y", 1, qref::Quantile{9.8});
}

TEST_F(QuantileStep, ByGroupsEachGetTheirOwnQuantiles) {
  std::vector<Row> sorted = kRows;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Row &a, const Row &b) { return a.grp < b.grp; });
  write("byd", csv_of(sorted));
  ProgramOutput out = run("proc orvantis data=byd median q3; by grp; strata st; cluster psu; weight w; var y; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  ASSERT_EQ(out.outputs("Quantiles").size(), 2u);
  qref::Design d;
  d.cluster = true;
  for (int g : {1, 2})
    for (double p : {0.5, 0.75})
      expect_quantile(out, "y", p, qref::quantile(obs_of(kRows, 'y', g), d, p), (size_t)g - 1);
}

TEST_F(QuantileStep, LabelsControlColumnAndAlpha) {
  ProgramOutput out = run("proc orvantis data=d percentile=(30 35) alpha=0.1; strata st; cluster psu; weight w;"
                          " var y x; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  const JsonValue &t = *out.outputs("Quantiles")[0];
  size_t lc = column(t, "PercentileLabel"), cc = column(t, "ControlVar");
  ASSERT_NE(lc, SIZE_MAX);
  ASSERT_NE(cc, SIZE_MAX);
  const auto &rows = t.member("rows")->items;
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(trim(rows[0].items[lc].text), "D3");
  EXPECT_EQ(trim(rows[1].items[lc].text), "");
  // The first row of every variable after the first carries 1.
  EXPECT_EQ(trim(rows[0].items[cc].text), "");
  EXPECT_EQ(trim(rows[2].items[cc].text), "1");
  EXPECT_EQ(trim(rows[3].items[cc].text), "");
  qref::Design d;
  d.cluster = true;
  d.alpha = 0.1;
  expect_quantile(out, "x", 0.35, qref::quantile(obs_of(kRows, 'x'), d, 0.35));
  // Without a fraction that has a label the column is absent.
  ProgramOutput plain = run("proc orvantis data=d percentile=(35); weight w; var y; run;");
  ASSERT_EQ(plain.return_code(), 0) << plain.log;
  EXPECT_FALSE(plain.has_column("Quantiles", "PercentileLabel"));
}

// The Percentile column is the decimal percentage of the fraction as written
// (100 times 0.07 is 7.000000000000001 in binary), in the Quantiles and
// DomainQuantiles tables and in the names and labels of the Statistics
// table's columns; the Quantile column keeps the fraction itself (of a
// percentage, the decimal it is written as over 100: 33.333 gives the
// number nearest 0.33333, not 33.333 rounded and divided by 100).
TEST_F(QuantileStep, PercentilesAreTheDecimalsOfTheFractions) {
  const struct {
    double fraction, percent;
    const char *name, *label;  // the column names take 6 digits
  } cases[] = {{0.033, 3.3, "3.3", "3.3"},
               {0.07, 7, "7", "7"},
               {0.14, 14, "14", "14"},
               {0.28, 28, "28", "28"},
               {0.29, 29, "29", "29"},
               {0.57, 57, "57", "57"},
               {0.58, 58, "58", "58"},
               {0.33333, 33.333, "33.333", "33.333"},
               {0.123456789012345, 12.3456789012345, "12.3457", "12.3456789012345"}};
  // (The binary products miss the first seven.)
  for (size_t i = 0; i < 7; ++i) EXPECT_NE(100 * cases[i].fraction, cases[i].percent) << cases[i].fraction;
  // (Nor does the binary quotient meet 0.33333.)
  EXPECT_NE(33.333 / 100, 0.33333);
  ProgramOutput out = run("proc orvantis data=d mean quantile=(0.033 0.07 0.14 0.28 0.29 0.57 0.58 0.123456789012345)"
                          " percentile=(33.333); strata st; cluster psu; weight w; var y; domain grp; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  for (const char *table : {"Quantiles", "DomainQuantiles"}) {
    const JsonValue &t = *out.outputs(table).at(0);
    const size_t pc = column(t, "Percentile"), qc = column(t, "Quantile");
    size_t seen = 0;
    for (const JsonValue &r : t.member("rows")->items)
      for (const auto &c : cases)
        if (cell(r, qc) == c.fraction) {
          EXPECT_EQ(cell(r, pc), c.percent) << table << " " << c.fraction;
          ++seen;
        }
    EXPECT_EQ(seen, std::size(cases) * (std::string(table) == "Quantiles" ? 1 : 2)) << table;
  }
  const JsonValue &st = *out.outputs("Statistics").at(0);
  for (const auto &c : cases) {
    const size_t k = column(st, std::string("Pctl_") + c.name);
    ASSERT_NE(k, SIZE_MAX) << c.name;
    EXPECT_EQ(st.member("columns")->items[k].member("label")->text, std::string("Percentile ") + c.label);
  }
}

// ---- quantiles from the sorted observation store ----

// The rows of one DOMAIN level as observations of the whole design: rows
// outside the level keep their unit with a weight of 0.
std::vector<qref::Obs> level_obs(const std::vector<Row> &rows, int grp) {
  std::vector<qref::Obs> out = obs_of(rows, 'y');
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].grp != grp) out[i].w = 0;
  return out;
}

const JsonValue *domain_quantile_row(const ProgramOutput &out, const std::string &level, double p) {
  auto tables = out.outputs("DomainQuantiles");
  if (tables.empty()) return nullptr;
  const JsonValue &t = *tables[0];
  size_t kc = column(t, "grp"), qc = column(t, "Quantile");
  for (const JsonValue &r : t.member("rows")->items) {
    const JsonValue &k = r.items[kc];
    std::ostringstream o;
    if (k.type == JsonValue::Number) o << k.number;
    else o << trim(k.text);
    std::string key = o.str();
    key.erase(0, key.find_first_not_of(' '));
    if (key == level && std::fabs(cell(r, qc) - p) < 1e-12) return &r;
  }
  return nullptr;
}

// Every design, with the rows of the levels in memory and, past the memory
// budget, read from the store level by level (the store's rows then read
// twice, its levels numbered as they go by); the data also in reverse
// order, so that levels and strata first appear out of their order.
TEST_F(QuantileStep, DomainQuantilesFromTheSortedStore) {
  struct Case {
    const char *statements;
    bool strata, cluster, nomcar;
  } cases[] = {
      {"strata st; cluster psu; weight w;", true, true, false},
      {"strata st; weight w;", true, false, false},
      {"cluster psu; weight w;", false, true, false},
      {"weight w;", false, false, false},
      {"strata st; weight w;", true, false, true},
      {"strata st; cluster psu; weight w;", true, true, true},
  };
  for (bool reversed : {false, true}) {
    std::vector<Row> rows = kRows;
    if (reversed) std::reverse(rows.begin(), rows.end());
    write("d", csv_of(rows));
    for (const Case &c : cases)
      for (const char *memsize : {"", "options memsize=1;"}) {
        SCOPED_TRACE(std::string(c.statements) + " " + memsize + (c.nomcar ? " nomcar" : "") +
                     (reversed ? " reversed" : ""));
        ProgramOutput out = run(std::string(memsize) + " proc orvantis data=d median q1 q3 percentile=(10)" +
                                (c.nomcar ? " nomcar; " : "; ") + c.statements + " var y; domain grp; run;");
        ASSERT_EQ(out.return_code(), 0) << out.log;
        auto tables = out.outputs("DomainQuantiles");
        ASSERT_EQ(tables.size(), 1u);
        const JsonValue &t = *tables[0];
        qref::Design d;
        d.cluster = c.cluster;
        for (int g : {1, 2})
          for (double p : {0.1, 0.25, 0.5, 0.75}) {
            const std::string at = "grp=" + std::to_string(g) + " p=" + csv_number(p);
            const JsonValue *r = domain_quantile_row(out, std::to_string(g), p);
            ASSERT_NE(r, nullptr) << at;
            std::vector<qref::Obs> level = level_obs(rows, g);
            for (size_t i = 0; i < level.size(); ++i) {
              qref::Obs &o = level[i];
              if (!c.strata) o.stratum = 1;
              // A row without a value is a unit of the value 0 in the levels
              // but its own, and under NOMCAR in its own too.
              if (std::isnan(o.y) && (c.nomcar || rows[i].grp != g)) o.y = o.w = 0;
            }
            // (A level's degrees of freedom are the whole sample's.)
            std::vector<qref::Obs> whole = obs_of(rows, 'y', 0, c.strata);
            if (c.nomcar)
              for (qref::Obs &o : whole)
                if (std::isnan(o.y)) o.y = o.w = 0;
            d.df = qref::df_of(whole, d);
            qref::Quantile q = qref::quantile(level, d, p);
            expect_close(cell(*r, column(t, "Estimate")), q.estimate, at + " Estimate");
            expect_close(cell(*r, column(t, "StdErr")), q.se, at + " StdErr");
            expect_close(cell(*r, column(t, "LowerCL")), q.lower, at + " LowerCL");
            expect_close(cell(*r, column(t, "UpperCL")), q.upper, at + " UpperCL");
          }
        // The whole sample keeps the quantiles of the engine's columns.
        if (!c.nomcar) expect_quantile(out, "y", 0.5, qref::quantile(obs_of(rows, 'y', 0, c.strata), d, 0.5));
      }
  }
}

// The whole sample's extremes (the fractions 0 and 1) have no standard
// error or limits under Taylor on every path (the engine's order columns;
// the sorted store under POSTSTRATA or NOMCAR), where its median has them; a
// DOMAIN level's maximum has the standard error 0 and limits equal to it.
TEST_F(QuantileStep, WholeSampleExtremesHaveNoLimitsOnEveryPath) {
  for (const char *design : {"strata st; cluster psu; weight w;", "weight w;"})
    for (const char *nomcar : {"", " nomcar"})
      for (const char *ps : {"", " poststrata grp / posttotal=(40 60);"}) {
        SCOPED_TRACE(std::string(design) + nomcar + ps);
        ProgramOutput out = run(std::string("proc orvantis data=d quantile=(0 0.5 1)") + nomcar + "; " + design +
                                " var y;" + ps + " domain grp; run;");
        ASSERT_EQ(out.return_code(), 0) << out.log;
        const JsonValue &t = *out.outputs("Quantiles").at(0);
        for (double p : {0.0, 0.5, 1.0}) {
          const JsonValue *r = quantile_row(out, "y", p);
          ASSERT_NE(r, nullptr) << p;
          EXPECT_TRUE(std::isfinite(cell(*r, column(t, "Estimate")))) << p;
          for (const char *c : {"StdErr", "LowerCL", "UpperCL"})
            EXPECT_EQ(std::isnan(cell(*r, column(t, c))), p != 0.5) << p << " " << c;
        }
        const JsonValue &dt = *out.outputs("DomainQuantiles").at(0);
        for (int g : {1, 2}) {
          const JsonValue *r = domain_quantile_row(out, std::to_string(g), 1);
          ASSERT_NE(r, nullptr) << g;
          const double q = cell(*r, column(dt, "Estimate"));
          EXPECT_EQ(cell(*r, column(dt, "StdErr")), 0.0) << g;
          EXPECT_EQ(cell(*r, column(dt, "LowerCL")), q) << g;
          EXPECT_EQ(cell(*r, column(dt, "UpperCL")), q) << g;
        }
      }
}

// A DOMAIN level's quantile whose interval of F(Yp) leaves 0 to 1 has its
// standard error and limits missing (as the definition gives them), and one
// NOTE per variable and DOMAIN effect names the effect, apart from the whole
// sample's: each where the definition has such a quantile, and only there.
TEST_F(QuantileStep, DomainQuantilesWhoseIntervalLeavesZeroOneAreNamed) {
  qref::Design d;
  d.cluster = true;
  for (const char *fractions : {"5 50", "50 60"})
    for (const char *route : {"", "options memsize=1;"}) {
      SCOPED_TRACE(std::string(fractions) + " " + route);
      ProgramOutput out = run(std::string(route) + " proc orvantis data=d percentile=(" + fractions +
                              "); strata st; cluster psu; weight w; var y; domain grp; run;");
      ASSERT_EQ(out.return_code(), 0) << out.log;
      const double low = std::atof(fractions) / 100;
      bool in_levels = false, in_whole = false;
      for (double p : {low, std::atof(std::strchr(fractions, ' ')) / 100}) {
        for (int g : {1, 2}) {
          const qref::Quantile q = qref::quantile(level_obs(kRows, g), d, p);
          in_levels = in_levels || std::isnan(q.se);
          const JsonValue *r = domain_quantile_row(out, std::to_string(g), p);
          ASSERT_NE(r, nullptr);
          expect_close(cell(*r, column(*out.outputs("DomainQuantiles")[0], "StdErr")), q.se, "StdErr");
        }
        in_whole = in_whole || std::isnan(qref::quantile(obs_of(kRows, 'y'), d, p).se);
      }
      // The 5th percentile leaves 0 to 1 in a level, the 50th and 60th in none.
      EXPECT_EQ(in_levels, low < 0.1);
      expect_limits_outside_notes(out, in_levels, in_whole);
    }
}

// FULLER2 under the delete-one-PSU jackknife (strata and PSUs of the data):
// the replicate variance of the distribution function at the full sample's
// quantile, each replicate dropping one PSU and weighing the rest of its
// stratum n/(n-1), with the coefficient (n-1)/n, about the full sample's F;
// Woodruff's standard error and symmetric limits from the full sample's
// distribution at F -/+ t s, missing where F -/+ t s leaves 0 to 1.
qref::Quantile jackknife_fuller2(const std::vector<qref::Obs> &data, double p, double df) {
  const qref::Dist full(data);
  qref::Quantile q;
  q.estimate = full.inverse(p);
  q.cdf = full.cdf(q.estimate);
  std::map<int, std::set<int>> psus;
  for (const qref::Obs &o : data) psus[o.stratum].insert(o.psu);
  double v = 0;
  for (const auto &[h, us] : psus) {
    const double n = (double)us.size();
    for (int gone : us) {
      std::vector<qref::Obs> r = data;
      for (qref::Obs &o : r)
        if (o.stratum == h) o.w = o.psu == gone ? 0 : o.w * n / (n - 1);
      const double d = qref::Dist(r).cdf(q.estimate) - q.cdf;
      v += (n - 1) / n * d * d;
    }
  }
  const double t = qref::tq(0.975, df), s = std::sqrt(v);
  const double lo = q.cdf - t * s, hi = q.cdf + t * s;
  if (lo < 0 || hi > 1) return q;
  const double half = (full.inverse(hi) - full.inverse(lo)) / 2;
  q.se = half / t;
  q.lower = q.estimate - half;
  q.upper = q.estimate + half;
  return q;
}

// The same under the jackknife's FULLER2, whose replicates' distribution
// functions give the variance of F(Yp): a quantile whose F -/+ t s leaves 0
// to 1 has its standard error and limits missing, and one NOTE per variable
// names it for the whole sample and one per DOMAIN effect for its levels,
// each where the definition has such a quantile, and only there (the 60th
// percentile of level 1 leaves 0 to 1 here, unlike under Taylor).
TEST_F(QuantileStep, ReplicateQuantilesWhoseIntervalLeavesZeroOneAreNamed) {
  for (const char *fractions : {"5 50", "50 60", "50"})
    for (const char *route : {"", "options memsize=1;"}) {
      SCOPED_TRACE(std::string(fractions) + " " + route);
      ProgramOutput out = run(std::string(route) + " proc orvantis data=d percentile=(" + fractions +
                              ") varmethod=jk(fuller2); strata st; cluster psu; weight w; var y; domain grp; run;");
      ASSERT_EQ(out.return_code(), 0) << out.log;
      std::vector<double> ps;
      for (std::istringstream in(fractions); !in.eof();) {
        double x;
        in >> x;
        ps.push_back(x / 100);
      }
      bool in_levels = false, in_whole = false;
      for (double p : ps) {
        const std::string at = "p=" + csv_number(p);
        const qref::Quantile whole = jackknife_fuller2(obs_of(kRows, 'y'), p, 6);
        in_whole = in_whole || std::isnan(whole.se);
        expect_quantile(out, "y", p, whole);
        for (int g : {1, 2}) {
          const qref::Quantile q = jackknife_fuller2(level_obs(kRows, g), p, 6);
          in_levels = in_levels || std::isnan(q.se);
          const JsonValue *r = domain_quantile_row(out, std::to_string(g), p);
          ASSERT_NE(r, nullptr) << at;
          const JsonValue &t = *out.outputs("DomainQuantiles")[0];
          expect_close(cell(*r, column(t, "Estimate")), q.estimate, at + " Estimate");
          expect_close(cell(*r, column(t, "StdErr")), q.se, at + " StdErr");
          expect_close(cell(*r, column(t, "LowerCL")), q.lower, at + " LowerCL");
          expect_close(cell(*r, column(t, "UpperCL")), q.upper, at + " UpperCL");
        }
      }
      // The 5th percentile leaves 0 to 1 in the whole sample and a level,
      // the 60th in a level, the median nowhere.
      EXPECT_EQ(in_whole, ps[0] < 0.1);
      EXPECT_EQ(in_levels, ps.size() > 1);
      expect_limits_outside_notes(out, in_levels, in_whole);
    }
}

// Equal weights of 0.1: the median's target, half the sum of six weights,
// is the cumulative weight of the third value in exact arithmetic, but the
// running sums miss it in the last digits.  The median is that value, and
// its distribution function a half, as the definition gives, in every
// level and in memory or past the budget.
TEST_F(QuantileStep, EqualWeightsMeetTheirCumulativeWeightsDespiteRounding) {
  std::vector<Row> rows;
  for (int i = 1; i <= 6; ++i) rows.push_back({1, i, 0.1, (double)i, 0, 1});
  for (int i = 1; i <= 8; ++i) rows.push_back({1, 10 + i, 0.7, 10.0 + i, 0, 2});
  write("eq", csv_of(rows));
  for (const char *memsize : {"", "options memsize=1;"}) {
    SCOPED_TRACE(memsize);
    ProgramOutput out = run(std::string(memsize) + " proc orvantis data=eq median; weight w; var y; domain grp; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    const JsonValue &t = *out.outputs("DomainQuantiles").at(0);
    for (int g : {1, 2}) {
      const JsonValue *r = domain_quantile_row(out, std::to_string(g), 0.5);
      ASSERT_NE(r, nullptr) << g;
      std::vector<qref::Obs> level = obs_of(rows, 'y', 0, false);
      for (size_t i = 0; i < rows.size(); ++i) {
        level[i].psu = 0;
        if (rows[i].grp != g) level[i].w = 0;
      }
      const qref::Quantile q = qref::quantile(level, qref::Design{}, 0.5);
      const std::string at = "grp=" + std::to_string(g);
      expect_close(cell(*r, column(t, "Estimate")), g == 1 ? 3.0 : 14.0, at + " Estimate by hand");
      expect_close(cell(*r, column(t, "Estimate")), q.estimate, at + " Estimate");
      expect_close(cell(*r, column(t, "StdErr")), q.se, at + " StdErr");
      expect_close(cell(*r, column(t, "LowerCL")), q.lower, at + " LowerCL");
      expect_close(cell(*r, column(t, "UpperCL")), q.upper, at + " UpperCL");
    }
  }
}

// The tolerances of the searches and of the variance of F(Yp) hold at any
// size: weights of 1e15 (a sum of weights beyond 1e16, as on very large
// files) give the quantiles, standard errors and limits of the same
// weights at their own scale, and values near 1e9 that differ by 10 are
// never taken for ties.  Trees (the whole sample) and the sorted store
// (domains, NOMCAR) alike.
TEST_F(QuantileStep, LargeSumsOfWeightsAndLargeValuesKeepTheirDigits) {
  struct Case {
    const char *what;
    double weight_scale, offset;
  } cases[] = {
      {"weights of 1e15", 1e15, 0},
      {"values near 1e9", 1, 1e9},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Row> rows = kRows;
    for (Row &r : rows) {
      r.w *= c.weight_scale;
      if (c.offset != 0 && !std::isnan(r.y)) r.y = c.offset + 10 * std::round(10 * r.y);
    }
    write("big", csv_of(rows));
    qref::Design d;
    d.cluster = true;
    ProgramOutput out = run("proc orvantis data=big median q1 q3; strata st; cluster psu; weight w; var y; domain grp; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    for (double p : {0.25, 0.5, 0.75}) {
      const qref::Quantile q = qref::quantile(obs_of(rows, 'y'), d, p);
      if (p == 0.5) ASSERT_GT(q.se, 0);
      expect_quantile(out, "y", p, q);
      const JsonValue &t = *out.outputs("DomainQuantiles").at(0);
      for (int g : {1, 2}) {
        const std::string at = "grp=" + std::to_string(g) + " p=" + csv_number(p);
        const JsonValue *r = domain_quantile_row(out, std::to_string(g), p);
        ASSERT_NE(r, nullptr) << at;
        const qref::Quantile lq = qref::quantile(level_obs(rows, g), d, p);
        expect_close(cell(*r, column(t, "Estimate")), lq.estimate, at + " Estimate");
        expect_close(cell(*r, column(t, "StdErr")), lq.se, at + " StdErr");
        expect_close(cell(*r, column(t, "LowerCL")), lq.lower, at + " LowerCL");
        expect_close(cell(*r, column(t, "UpperCL")), lq.upper, at + " UpperCL");
      }
    }
    // NOMCAR: the quantiles come from the sorted store.
    out = run("proc orvantis data=big median q1 q3 nomcar; strata st; weight w; var y; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    std::vector<qref::Obs> data = obs_of(rows, 'y');
    for (qref::Obs &o : data)
      if (std::isnan(o.y)) {
        o.y = 0;
        o.w = 0;
      }
    for (double p : {0.25, 0.5, 0.75}) expect_quantile(out, "y", p, qref::quantile(data, qref::Design{}, p));
  }
}

// Under NOMCAR an observation without a value stays a unit of its stratum.
TEST_F(QuantileStep, NomcarQuantilesKeepObservationsWithoutValuesAsUnits) {
  ProgramOutput out = run("proc orvantis data=d median q1 q3 nomcar; strata st; weight w; var y; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  std::vector<qref::Obs> data = obs_of(kRows, 'y');
  for (qref::Obs &o : data)
    if (std::isnan(o.y)) {
      o.y = 0;  // a unit with no weight in the distribution
      o.w = 0;
    }
  for (double p : {0.25, 0.5, 0.75}) expect_quantile(out, "y", p, qref::quantile(data, qref::Design{}, p));
}

// Post-stratified weights a = w N_g / sum_g w; the linearized values of F
// are centred within each post-stratum.
TEST_F(QuantileStep, PostStratifiedQuantiles) {
  const std::map<int, double> N = {{1, 12}, {2, 40}, {3, 25}, {4, 9}, {5, 14}};
  ProgramOutput out = run("proc orvantis data=d median q1 q3; strata st; cluster psu; weight w; var y;"
                          " poststrata x / posttotal=(12 40 25 9 14); run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  std::map<int, double> wsum;
  for (const Row &r : kRows) wsum[(int)r.x] += r.w;
  std::vector<qref::Obs> data = obs_of(kRows, 'y');
  for (size_t i = 0; i < kRows.size(); ++i) data[i].w = kRows[i].w * N.at((int)kRows[i].x) / wsum[(int)kRows[i].x];
  qref::Dist dist(data);
  for (double p : {0.25, 0.5, 0.75}) {
    const std::string at = "p=" + csv_number(p);
    const double yp = dist.inverse(p), F = dist.cdf(yp);
    std::map<int, double> dsum, asum;
    for (size_t i = 0; i < kRows.size(); ++i) {
      if (std::isnan(kRows[i].y)) continue;
      const double ind = qref::at_or_below(kRows[i].y, yp) ? 1 : 0;
      dsum[(int)kRows[i].x] += data[i].w * (ind - F);
      asum[(int)kRows[i].x] += data[i].w;
    }
    std::map<int, std::map<long, double>> units;
    for (size_t i = 0; i < kRows.size(); ++i) {
      if (std::isnan(kRows[i].y)) continue;
      const int g = (int)kRows[i].x;
      const double ind = qref::at_or_below(kRows[i].y, yp) ? 1 : 0;
      units[kRows[i].st][kRows[i].psu] += data[i].w * (ind - F - dsum[g] / asum[g]) / dist.W;
    }
    const double v = orv_test::stratified_variance(units);
    const double df = 6, t = qref::tq(0.975, df), se = std::sqrt(v);
    // An interval for F that leaves [0, 1] gives no limits.
    const bool inside = F - t * se >= 0 && F + t * se <= 1;
    const double half = inside ? (dist.inverse(F + t * se) - dist.inverse(F - t * se)) / 2 : NAN;
    const JsonValue *r = quantile_row(out, "y", p);
    ASSERT_NE(r, nullptr) << at;
    const JsonValue &tq = *out.outputs("Quantiles")[0];
    expect_close(cell(*r, column(tq, "Estimate")), yp, at + " Estimate");
    expect_close(cell(*r, column(tq, "StdErr")), half / t, at + " StdErr");
    expect_close(cell(*r, column(tq, "LowerCL")), yp - half, at + " LowerCL");
    expect_close(cell(*r, column(tq, "UpperCL")), yp + half, at + " UpperCL");
  }
}

}  // namespace
