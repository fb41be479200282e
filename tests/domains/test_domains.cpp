// Domains and ratios of Taylor steps, checked against the textbook formulas
// of domain_reference.h (never against the procedure's own output).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "domains/domain_reference.h"
#include "support/program_output.h"
#include "support/program_test.h"

namespace {

using domain_ref::Design;
using domain_ref::Row;
using orv_test::ProgramOutput;
using qum::data::JsonValue;

// Three strata; stratum 2 has four PSUs; region 3 occurs only in stratum 1
// (one PSU) so that it is missing from strata 2 and 3; y is missing twice.
std::vector<Row> sample_rows() {
  std::vector<Row> rows;
  const char *sexes = "MFFMFMMFFMFFMFMMFMFFMFMFFMMF";
  const double ys[] = {3.1, 4.7, NAN, 2.2, 5.9, 6.4, 1.8, 3.3, 7.2, 4.4, 2.9, 5.5, 6.1, 3.8,
                       4.0, 2.5, 5.1, 6.6, NAN, 3.7, 4.9, 2.1, 5.8, 3.0, 4.2, 6.9, 1.5, 3.6};
  const double xs[] = {1.2, 2.3, 1.9, 0.8, 2.6, 3.1, 1.1, 1.5, 2.8, 2.0, 1.4, 2.2, 2.9, 1.7,
                       1.8, 1.0, 2.4, 3.0, 1.6, 1.3, 2.1, 0.9, 2.7, 1.2, 1.9, 3.2, 0.7, 1.6};
  const char *gs[] = {"a", "b", "c", "a", "b", "b", "c", "a", "a", "b", "c", "c", "a", "b",
                      "a", "c", "b", "a", "b", "c", "a", "b", "a", "c", "b", "a", "c", "b"};
  const int regs[] = {1, 2, 3, 1, 2, 1, 2, 1, 2, 1, 1, 2, 2, 1, 2, 1, 2, 1, 2, 2, 1, 1, 2, 1, 2, 1, 2, 1};
  const int strata[] = {1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
  const int psus[] = {11, 11, 12, 12, 12, 13, 13, 13, 21, 21, 22, 22, 23, 23, 24, 24, 24, 24, 31, 31, 31, 32, 32, 32, 33, 33, 34, 34};
  const double ws[] = {2.0, 2.0, 1.5, 1.5, 1.5, 3.0, 3.0, 3.0, 1.0, 1.0, 2.5, 2.5, 1.2, 1.2,
                       2.2, 2.2, 2.2, 2.2, 1.8, 1.8, 1.8, 2.6, 2.6, 2.6, 1.1, 1.1, 3.4, 3.4};
  for (int i = 0; i < 28; ++i) {
    Row r;
    r.st = strata[i];
    r.psu = psus[i];
    r.w = ws[i];
    r.y = ys[i];
    r.x = xs[i];
    r.g = gs[i];
    r.sex = std::string(1, sexes[i]);
    r.reg = regs[i];
    rows.push_back(r);
  }
  return rows;
}

// A number as a CSV field (17 significant digits; empty for NaN).
std::string num(double v) { return orv_test::csv_number(v); }

std::string csv_of(const std::vector<Row> &rows) {
  std::string s = "by,st,psu,w,y,x,g,sex,reg\n";
  for (const Row &r : rows)
    s += std::to_string(r.by) + "," + std::to_string(r.st) + "," + std::to_string(r.psu) + "," + num(r.w) + "," +
         num(r.y) + "," + num(r.x) + "," + r.g + "," + r.sex + "," + std::to_string(r.reg) + "\n";
  return s;
}

class Domains : public orv_test::ProgramTest {
 protected:
  Domains() : ProgramTest("orv-domains") {}
  void SetUp() override {
    rows_ = sample_rows();
    write("d", csv_of(rows_));
  }
  void expect_levels_on_one_and_eight_threads(bool cluster, std::initializer_list<int> levels, bool with_g = true);
  std::vector<Row> rows_;
};

// ---- reading tables by their key columns ----

using orv_test::trim;

int column(const JsonValue &t, const std::string &name) {
  const JsonValue *cols = t.member("columns");
  for (size_t i = 0; cols && i < cols->items.size(); ++i) {
    const JsonValue *n = cols->items[i].member("name");
    if (n && n->text == name) return (int)i;
  }
  return -1;
}

std::string cell_text(const JsonValue &v) {
  if (v.type == JsonValue::Number) {
    std::ostringstream o;
    o << v.number;
    return o.str();
  }
  return trim(v.text);
}

// The rows of a table whose key columns hold the given texts.
std::vector<const JsonValue *> rows_where(const JsonValue &t, const std::vector<std::pair<std::string, std::string>> &keys) {
  std::vector<const JsonValue *> out;
  const JsonValue *rows = t.member("rows");
  if (!rows) return out;
  for (const JsonValue &r : rows->items) {
    bool ok = true;
    for (auto &[c, want] : keys) {
      int i = column(t, c);
      ok = ok && i >= 0 && cell_text(r.items[(size_t)i]) == want;
    }
    if (ok) out.push_back(&r);
  }
  return out;
}

double number_in(const JsonValue &t, const JsonValue &row, const std::string &col) {
  int i = column(t, col);
  EXPECT_GE(i, 0) << "no column " << col;
  if (i < 0) return NAN;
  const JsonValue &v = row.items[(size_t)i];
  return v.type == JsonValue::Number ? v.number : NAN;
}

void expect_close(double got, double want, const std::string &what) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << ": " << got;
    return;
  }
  EXPECT_NEAR(got, want, 1e-10 * std::max(1.0, std::fabs(want))) << what;
}

// Checks one row of a Domain table against the reference.
// Proportions: the limits of a level column lie within [0, 1].
domain_ref::Est clipped(domain_ref::Est e) {
  e.lower = std::min(1.0, std::max(0.0, e.lower));
  e.upper = std::min(1.0, std::max(0.0, e.upper));
  return e;
}

void expect_domain_row(const JsonValue &t, const std::vector<std::pair<std::string, std::string>> &keys,
                       const domain_ref::Est &e, const std::string &what, bool totals = true) {
  auto rs = rows_where(t, keys);
  ASSERT_EQ(rs.size(), 1u) << what;
  const JsonValue &r = *rs[0];
  expect_close(number_in(t, r, "N"), e.n, what + " N");
  if (e.n == 0) {
    // Only missing values in the level: nothing but the counts is estimated.
    for (const char *c : {"Mean", "StdErr", "DF", "Sum", "StdDev"}) EXPECT_TRUE(std::isnan(number_in(t, r, c))) << what << c;
    return;
  }
  expect_close(number_in(t, r, "Mean"), e.mean, what + " Mean");
  expect_close(number_in(t, r, "StdErr"), e.se, what + " StdErr");
  expect_close(number_in(t, r, "DF"), e.df, what + " DF");
  expect_close(number_in(t, r, "LowerCLMean"), e.lower, what + " LowerCLMean");
  expect_close(number_in(t, r, "UpperCLMean"), e.upper, what + " UpperCLMean");
  if (totals) {
    expect_close(number_in(t, r, "Sum"), e.total, what + " Sum");
    expect_close(number_in(t, r, "StdDev"), e.sd, what + " StdDev");
  }
}

domain_ref::Val y_of() {
  return [](const Row &r) { return r.y; };
}
domain_ref::Val level_of(const std::string &level) {
  return [level](const Row &r) { return r.g.empty() ? NAN : (r.g == level ? 1.0 : 0.0); };
}

// ---------------------------------------------------------------------------

TEST_F(Domains, MeansTotalsAndProportionsInAStratifiedClusteredDesign) {
  ProgramOutput out = run(
      "proc orvantis data=d mean stderr sum std clm df nobs nmiss; strata st; cluster psu; weight w; var y g; class g;"
      " domain reg; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  auto tables = out.outputs("Domain");
  ASSERT_EQ(tables.size(), 1u);
  const JsonValue &t = *tables[0];
  Design d;
  for (int reg : {1, 2, 3}) {
    auto D = [reg](const Row &r) { return r.reg == reg; };
    const std::string R = std::to_string(reg);
    expect_domain_row(t, {{"reg", R}, {"VarName", "y"}}, domain_ref::domain_estimate(rows_, D, y_of(), d), "y reg=" + R);
    for (const char *lev : {"a", "b", "c"}) {
      auto e = domain_ref::domain_estimate(rows_, D, level_of(lev), d);
      e.n = 0;
      for (const Row &r : rows_) e.n += D(r) && r.g == lev;
      // A category that never occurs in the domain level has no row values to check but its N.
      auto rs = rows_where(t, {{"reg", R}, {"VarName", "g"}, {"VarLevel", lev}});
      ASSERT_EQ(rs.size(), 1u);
      if (e.n == 0) {
        EXPECT_EQ(number_in(t, *rs[0], "N"), 0);
        continue;
      }
      expect_domain_row(t, {{"reg", R}, {"VarName", "g"}, {"VarLevel", lev}}, clipped(e),
                        std::string("g=") + lev + " reg=" + R);
    }
  }
  // Region 3 is one observation in one PSU of stratum 1, with y missing: no
  // estimate of y; its proportions still have one.
  auto r3 = rows_where(t, {{"reg", "3"}, {"VarName", "y"}});
  ASSERT_EQ(r3.size(), 1u);
  EXPECT_EQ(number_in(t, *r3[0], "N"), 0);
  EXPECT_EQ(number_in(t, *r3[0], "NMiss"), 1);
  // The whole-sample Statistics table keeps the whole-sample values.
  auto whole = domain_ref::domain_estimate(rows_, [](const Row &) { return true; }, y_of(), d);
  expect_close(out.value("Statistics", "y", "Mean"), whole.mean, "whole-sample mean after the domain passes");
  expect_close(out.value("Statistics", "y", "StdErr"), whole.se, "whole-sample StdErr after the domain passes");
}

// Many levels over many PSUs, each level in a few PSUs scattered through its
// strata: a level's pass takes the PSUs outside it as runs of zeros between
// its own, whose running means are not zero; every level as the formulas give it.
TEST_F(Domains, ManyLevelsScatteredOverManyPsus) {
  rows_.clear();
  uint64_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (double)(seed >> 11) / 9007199254740992.0;
  };
  const char *cats[] = {"a", "b", "c"};
  for (int i = 0; i < 240; ++i) {
    Row r;
    r.st = 1 + i % 3;
    r.psu = r.st * 1000 + (i / 3) % 40;  // 40 PSUs a stratum, 2 rows each
    r.w = 0.5 + 4 * next();
    r.y = next() < 0.05 ? NAN : 20 + 10 * next();
    r.g = cats[(int)(3 * next())];
    r.reg = 1 + (int)(30 * next());
    rows_.push_back(r);
  }
  write("many", csv_of(rows_));
  for (bool strata : {true, false}) {
    SCOPED_TRACE(strata);
    ProgramOutput out = run(std::string("proc orvantis data=many mean stderr sum std clm df nobs; ") +
                            (strata ? "strata st; " : "") + "cluster psu; weight w; var y g; class g; domain reg; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    const JsonValue &t = *out.outputs("Domain").at(0);
    Design d;
    d.strata = strata;
    for (int reg = 1; reg <= 30; ++reg) {
      auto D = [reg](const Row &r) { return r.reg == reg; };
      const std::string R = std::to_string(reg);
      expect_domain_row(t, {{"reg", R}, {"VarName", "y"}}, domain_ref::domain_estimate(rows_, D, y_of(), d), "y reg=" + R);
      for (const char *lev : cats) {
        auto e = domain_ref::domain_estimate(rows_, D, level_of(lev), d);
        e.n = 0;
        for (const Row &r : rows_) e.n += D(r) && r.g == lev;
        if (e.n == 0) continue;
        expect_domain_row(t, {{"reg", R}, {"VarName", "g"}, {"VarLevel", lev}}, clipped(e),
                          std::string("g=") + lev + " reg=" + R);
      }
    }
  }
}

// Rows in many strata of a few PSUs, with a domain of many levels each in a
// few strata only: seeded, deterministic.  Level `rare` (when given) takes 1
// per cent of the rows, the others the rest.
std::vector<Row> scattered_rows(int strata, int psus_per_stratum, int rows_per_psu, int levels, uint64_t seed,
                                int rare = 0) {
  auto next = [&seed] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (double)(seed >> 11) / 9007199254740992.0;
  };
  const char *cats[] = {"a", "b", "c"};
  std::vector<Row> rows;
  for (int h = 1; h <= strata; ++h)
    for (int c = 0; c < psus_per_stratum; ++c)
      for (int i = 0; i < rows_per_psu; ++i) {
        Row r;
        r.st = h;
        r.psu = h * 100 + c;
        r.w = 0.5 + 4 * next();
        r.y = next() < 0.05 ? NAN : 20 + 10 * next();
        r.g = cats[(int)(3 * next())];
        const double u = next();
        r.reg = 1 + (int)(levels * u);
        if (rare > 0) {
          const int other = 1 + (int)((levels - 1) * u);
          r.reg = next() < 0.01 ? rare : other + (other >= rare);
        }
        rows.push_back(r);
      }
  return rows;
}

// The degrees of freedom of a level under DFADJ: the design's units holding
// a value (PSUs, or observations without clusters: the same for every
// level) less only the strata where the level has a value.
double dfadj_of(const std::vector<Row> &rows, int reg, bool cluster) {
  std::set<std::pair<int, long>> units;
  std::set<int> strata;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row &r = rows[i];
    if (std::isnan(r.y)) continue;
    units.insert({r.st, cluster ? (long)r.psu : (long)i});
    if (r.reg == reg) strata.insert(r.st);
  }
  return (double)units.size() - (double)strata.size();
}

// Many levels in many strata: a level's pass visits only the strata (with
// clusters, the PSUs) that hold it, and the strata without it are its empty
// strata; every level as the formulas give it, with and without clusters,
// and its degrees of freedom under DFADJ.
TEST_F(Domains, ManyLevelsEachInAFewOfManyStrata) {
  rows_ = scattered_rows(250, 2, 3, 120, 777);
  write("sc", csv_of(rows_));
  for (bool cluster : {false, true}) {
    SCOPED_TRACE(cluster ? "clusters" : "no clusters");
    const std::string design = std::string("strata st; ") + (cluster ? "cluster psu; " : "") + "weight w; var y g; ";
    ProgramOutput out = run("proc orvantis data=sc mean stderr sum std clm df nobs; " + design + "domain reg; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    ProgramOutput adj = run("proc orvantis data=sc mean df; " + design + "domain reg / dfadj; run;");
    ASSERT_EQ(adj.return_code(), 0) << adj.log;
    const JsonValue &t = *out.outputs("Domain").at(0), &ta = *adj.outputs("Domain").at(0);
    Design d;
    d.cluster = cluster;
    int checked = 0;
    for (int reg = 1; reg <= 120; ++reg) {
      auto D = [reg](const Row &r) { return r.reg == reg; };
      const std::string R = std::to_string(reg);
      auto e = domain_ref::domain_estimate(rows_, D, y_of(), d);
      if (e.n < 2) continue;
      expect_domain_row(t, {{"reg", R}, {"VarName", "y"}}, e, "y reg=" + R);
      auto p = domain_ref::domain_estimate(rows_, D, level_of("b"), d);
      p.n = 0;
      for (const Row &r : rows_) p.n += D(r) && r.g == "b";
      if (p.n > 0) expect_domain_row(t, {{"reg", R}, {"VarName", "g"}, {"VarLevel", "b"}}, clipped(p), "g=b reg=" + R);
      auto ra = rows_where(ta, {{"reg", R}, {"VarName", "y"}});
      ASSERT_EQ(ra.size(), 1u);
      expect_close(number_in(ta, *ra[0], "DF"), dfadj_of(rows_, reg, cluster), "DFADJ reg=" + R);
      ++checked;
    }
    EXPECT_GE(checked, 100);
  }
}

// The step with DOMAIN reg on rows_ (strata st, clusters psu when
// `cluster`) on one thread and on eight: the same output, and the levels
// `levels` of y (with the counts and extremes of their rows) and of g=c
// (when `with_g`; else y is the only variable) as the formulas give them.
void Domains::expect_levels_on_one_and_eight_threads(bool cluster, std::initializer_list<int> levels, bool with_g) {
  const std::vector<Row> &rows = rows_;
  write("big", csv_of(rows));
  const std::string step =
      std::string("proc orvantis data=big mean stderr sum std clm df nobs nmiss min max range; strata st; ") +
      (cluster ? "cluster psu; " : "") + "weight w; var y" + (with_g ? " g" : "") + "; domain reg; run;";
  ProgramOutput one = run("options threads cpucount=1; " + step);
  ProgramOutput eight = run("options threads cpucount=8; " + step);
  ASSERT_EQ(one.return_code(), 0) << one.log;
  ASSERT_EQ(eight.return_code(), 0) << eight.log;
  EXPECT_EQ(one.json_text, eight.json_text);
  EXPECT_EQ(one.listing, eight.listing);
  const JsonValue &t = *eight.outputs("Domain").at(0);
  Design d;
  d.cluster = cluster;
  for (int reg : levels) {
    auto D = [reg](const Row &r) { return r.reg == reg; };
    const std::string R = std::to_string(reg);
    expect_domain_row(t, {{"reg", R}, {"VarName", "y"}}, domain_ref::domain_estimate(rows, D, y_of(), d), "y reg=" + R);
    // The counts and extremes of the level's rows.
    double nmiss = 0, lo = INFINITY, hi = -INFINITY;
    for (const Row &r : rows) {
      if (!D(r)) continue;
      nmiss += std::isnan(r.y);
      if (!std::isnan(r.y)) lo = std::min(lo, r.y), hi = std::max(hi, r.y);
    }
    auto y = rows_where(t, {{"reg", R}, {"VarName", "y"}});
    ASSERT_EQ(y.size(), 1u);
    EXPECT_EQ(number_in(t, *y[0], "NMiss"), nmiss) << "reg=" << R;
    EXPECT_EQ(number_in(t, *y[0], "Min"), lo) << "reg=" << R;
    EXPECT_EQ(number_in(t, *y[0], "Max"), hi) << "reg=" << R;
    EXPECT_EQ(number_in(t, *y[0], "Range"), hi - lo) << "reg=" << R;
    if (!with_g) continue;
    auto p = domain_ref::domain_estimate(rows, D, level_of("c"), d);
    p.n = 0;
    for (const Row &r : rows) p.n += D(r) && r.g == "c";
    expect_domain_row(t, {{"reg", R}, {"VarName", "g"}, {"VarLevel", "c"}}, clipped(p), "g=c reg=" + R);
  }
}

// A level's pass over thousands of units runs on the host's threads, each
// stratum's sums formed by one thread: the formulas' values (and the counts
// and extremes of the level's rows), and the same output to the last bit on
// one thread and on eight.
TEST_F(Domains, LevelsOfManyUnitsAsTheFormulasGiveThemOnOneAndEightThreads) {
  for (bool cluster : {false, true}) {
    SCOPED_TRACE(cluster ? "clusters" : "no clusters");
    rows_ = cluster ? scattered_rows(1500, 4, 3, 2, 4242) : scattered_rows(6000, 1, 2, 2, 4242);
    expect_levels_on_one_and_eight_threads(cluster, {1, 2});
  }
}

// The passes of levels of many units wait and have their visits made
// together on the threads, as many at a time as their stratum vectors fit
// (eight at most): with clusters levels 1-2, then 3 (of few units) alone
// after them, then 4-11, then 12 alone; without, two at a time (6,000
// strata).  The levels at those turns as the formulas give them, and the
// same output on one thread and on eight.  With y alone the levels of a
// round have their final statistics made beside each other on the threads.
TEST_F(Domains, LevelsVisitedTogetherOnTheThreadsAsTheFormulasGiveThem) {
  struct Case {
    bool cluster;
    int strata, psus, rows_per_psu;
    bool with_g;
  } cases[] = {{true, 1500, 4, 16, true}, {false, 6000, 1, 16, true}, {true, 1500, 4, 16, false},
               {false, 6000, 1, 16, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.cluster ? "clusters" : "no clusters") + (c.with_g ? ", y and g" : ", y alone"));
    rows_ = scattered_rows(c.strata, c.psus, c.rows_per_psu, 12, 2611, 3);
    expect_levels_on_one_and_eight_threads(c.cluster, {1, 2, 3, 4, 11, 12}, c.with_g);
  }
}

TEST_F(Domains, StratifiedDesignWithoutClustersAndCrossedDomains) {
  ProgramOutput out = run(
      "proc orvantis data=d mean stderr sum std clm df nobs; strata st; weight w; var y g;"
      " domain sex*reg; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  auto tables = out.outputs("Domain");
  ASSERT_EQ(tables.size(), 1u);
  const JsonValue &t = *tables[0];
  Design d;
  d.cluster = false;
  int checked = 0;
  for (const char *sex : {"F", "M"})
    for (int reg : {1, 2, 3}) {
      auto D = [sex, reg](const Row &r) { return r.sex == sex && r.reg == reg; };
      bool present = false;
      for (const Row &r : rows_) present = present || D(r);
      auto rs = rows_where(t, {{"sex", sex}, {"reg", std::to_string(reg)}, {"VarName", "y"}});
      if (!present) {
        EXPECT_TRUE(rs.empty()) << "a combination without observations is no level";
        continue;
      }
      const std::string what = std::string("y sex=") + sex + " reg=" + std::to_string(reg);
      auto e = domain_ref::domain_estimate(rows_, D, y_of(), d);
      if (e.n < 1) continue;
      expect_domain_row(t, {{"sex", sex}, {"reg", std::to_string(reg)}, {"VarName", "y"}}, e, what);
      auto p = domain_ref::domain_estimate(rows_, D, level_of("b"), d);
      p.n = 0;
      for (const Row &r : rows_) p.n += D(r) && r.g == "b";
      if (p.n > 0)
        expect_domain_row(t, {{"sex", sex}, {"reg", std::to_string(reg)}, {"VarName", "g"}, {"VarLevel", "b"}},
                          clipped(p), "g=b " + what);
      ++checked;
    }
  EXPECT_GE(checked, 4);
  EXPECT_FALSE(out.outputs("DomainAnalysis").size() > 1);
}

// Design effects of domain proportions: against simple random sampling of
// the domain's observations with a value, p (1 - p) / (n - 1).  The class
// variable has two kinds of missing value, which must not change any number:
// without options they leave the proportions, under MISSING each kind is a
// level of its own.
TEST_F(Domains, DesignEffectsOfProportionsWithTwoKindsOfMissingValue) {
  std::string csv = "st,psu,w,sex,k\n";
  std::vector<Row> rows = rows_;
  for (size_t i = 0; i < rows.size(); ++i) {
    Row &r = rows[i];
    const bool missing = i % 4 == 1;
    r.g = missing ? (i % 8 == 1 ? "." : "A") : (r.g == "a" ? "1" : r.g == "b" ? "2" : "3");
    csv += std::to_string(r.st) + "," + std::to_string(r.psu) + "," + num(r.w) + "," + r.sex + "," +
           (r.g == "A" ? std::string(".A") : r.g) + "\n";
  }
  write("dk", csv);
  Design d;
  for (bool missing_level : {false, true}) {
    SCOPED_TRACE(missing_level ? "MISSING" : "no option");
    ProgramOutput out = run(std::string("proc orvantis data=dk mean stderr deff") + (missing_level ? " missing" : "") +
                            "; strata st; cluster psu; weight w; class k; var k; domain sex; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    const JsonValue &t = *out.outputs("Domain").at(0);
    for (const char *sex : {"F", "M"}) {
      auto D = [sex](const Row &r) { return r.sex == sex; };
      std::vector<std::string> levels = {"1", "2", "3"};
      if (missing_level) levels.insert(levels.begin(), {".", "A"});
      for (const std::string &lev : levels) {
        auto value = [&](const Row &r) {
          const bool miss = r.g == "." || r.g == "A";
          return miss && !missing_level ? NAN : r.g == lev ? 1.0 : 0.0;
        };
        auto e = domain_ref::domain_estimate(rows, D, value, d);
        const double p = e.mean, srs = p * (1 - p) / (e.n - 1);
        auto rs = rows_where(t, {{"sex", sex}, {"VarName", "k"}, {"VarLevel", lev}});
        ASSERT_EQ(rs.size(), 1u) << sex << " " << lev;
        const std::string what = std::string("sex=") + sex + " k=" + lev;
        expect_close(number_in(t, *rs[0], "Mean"), p, what + " Mean");
        expect_close(number_in(t, *rs[0], "DEFF"), e.se * e.se / srs, what + " DEFF");
      }
    }
  }
}

TEST_F(Domains, ListedLevelsAreTheOnlyRowsAndAnAbsentOneEndsTheStepWith3000) {
  ProgramOutput out = run(
      "proc orvantis data=d mean stderr; strata st; cluster psu; weight w; var y; domain reg('1' '3'); run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  const JsonValue &t = *out.outputs("Domain").at(0);
  EXPECT_EQ(rows_where(t, {{"reg", "1"}}).size(), 1u);
  EXPECT_EQ(rows_where(t, {{"reg", "3"}}).size(), 1u);
  EXPECT_TRUE(rows_where(t, {{"reg", "2"}}).empty());
  Design d;
  auto e = domain_ref::domain_estimate(rows_, [](const Row &r) { return r.reg == 1; }, y_of(), d);
  auto r1 = rows_where(t, {{"reg", "1"}});
  expect_close(number_in(t, *r1[0], "StdErr"), e.se, "listed level keeps its estimate");

  ProgramOutput absent = run(
      "proc orvantis data=d mean; strata st; cluster psu; weight w; var y; domain reg('2' '9'); run;");
  EXPECT_EQ(absent.return_code(), 3000);
  EXPECT_TRUE(absent.has_message(625, 760));
  const JsonValue &t2 = *absent.outputs("Domain").at(0);
  EXPECT_EQ(rows_where(t2, {{"reg", "2"}}).size(), 1u);

  ProgramOutput none = run(
      "proc orvantis data=d mean; strata st; cluster psu; weight w; var y; domain reg('8' '9'); run;");
  EXPECT_EQ(none.return_code(), 3000);
  EXPECT_TRUE(none.outputs("Domain").empty());
  // The whole sample is still right when no requested level exists.
  auto whole = domain_ref::domain_estimate(rows_, [](const Row &) { return true; }, y_of(), d);
  expect_close(none.value("Statistics", "y", "Mean"), whole.mean, "whole-sample mean");
}

// A long list of levels that the data lack names the first 100 in their
// ERRORs and counts the rest in one more; a list of 100 or fewer names
// them all.  The step ends with 3000 either way, the level present shown.
TEST_F(Domains, LevelsTheDataLackAreNamedUpToAHundredThenCounted) {
  for (int absent : {100, 101, 250}) {
    SCOPED_TRACE(absent);
    std::string list = "'2'";
    for (int k = 0; k < absent; ++k) list += " 'x" + std::to_string(k) + "'";
    ProgramOutput out =
        run("proc orvantis data=d mean; strata st; cluster psu; weight w; var y; domain reg(" + list + "); run;");
    EXPECT_EQ(out.return_code(), 3000) << out.log;
    size_t named = 0;
    for (const std::string &m : out.messages()) named += m == "625/760";
    EXPECT_EQ(named, (size_t)std::min(absent, 100));
    EXPECT_NE(out.log.find("ERROR: The level \"x99\" of the domain variable reg does not occur in the BY group."),
              std::string::npos);
    EXPECT_EQ(out.log.find("\"x100\""), std::string::npos);
    const std::string counted = "ERROR: " + std::to_string(absent - 100) +
                                " more levels listed in DOMAIN statements do not occur in the BY group, beyond the "
                                "100 named above.\n";
    EXPECT_EQ(out.log.find(counted) != std::string::npos, absent > 100) << out.log.substr(out.log.size() - 600);
    EXPECT_EQ(out.has_message(625, 761), absent > 100);
    EXPECT_EQ(rows_where(*out.outputs("Domain").at(0), {{"reg", "2"}}).size(), 1u);
  }
}

TEST_F(Domains, ADomainOnTheStrataVariableIsEstimatedWithinItsStrata) {
  ProgramOutput out = run("proc orvantis data=d mean stderr df; strata st; cluster psu; weight w; var y; domain st; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  EXPECT_TRUE(out.has_message(625, 3224));
  const JsonValue &t = *out.outputs("Domain").at(0);
  Design d;
  for (int h : {1, 2, 3}) {
    std::vector<Row> stratum;
    for (const Row &r : rows_)
      if (r.st == h) stratum.push_back(r);
    auto e = domain_ref::domain_estimate(stratum, [](const Row &) { return true; }, y_of(), d);
    auto rs = rows_where(t, {{"st", std::to_string(h)}});
    ASSERT_EQ(rs.size(), 1u);
    expect_close(number_in(t, *rs[0], "Mean"), e.mean, "stratum mean");
    expect_close(number_in(t, *rs[0], "StdErr"), e.se, "stratum StdErr");
    expect_close(number_in(t, *rs[0], "DF"), e.df, "stratum DF");
  }
}

TEST_F(Domains, ByGroupsEstimateEachGroupsOwnDomains) {
  std::vector<Row> rows = rows_;
  // The first two strata form BY group 1, the third BY group 2.
  for (Row &r : rows) r.by = r.st == 3 ? 2 : 1;
  write("b", csv_of(rows));
  ProgramOutput out = run(
      "proc orvantis data=b mean stderr df; by by; strata st; cluster psu; weight w; var y; domain sex; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  auto tables = out.outputs("Domain");
  ASSERT_EQ(tables.size(), 2u);
  Design d;
  for (int by : {1, 2}) {
    std::vector<Row> group;
    for (const Row &r : rows)
      if (r.by == by) group.push_back(r);
    for (const char *sex : {"F", "M"}) {
      auto e = domain_ref::domain_estimate(group, [sex](const Row &r) { return r.sex == sex; }, y_of(), d);
      auto rs = rows_where(*tables[(size_t)by - 1], {{"sex", sex}});
      ASSERT_EQ(rs.size(), 1u);
      expect_close(number_in(*tables[(size_t)by - 1], *rs[0], "Mean"), e.mean, "BY mean");
      expect_close(number_in(*tables[(size_t)by - 1], *rs[0], "StdErr"), e.se, "BY StdErr");
      expect_close(number_in(*tables[(size_t)by - 1], *rs[0], "DF"), e.df, "BY DF");
    }
  }
}

TEST_F(Domains, EachLevelOfANumericVariableHasItsOwnTextInTheJson) {
  // dom under the format 4.1: 1.01 and 1.04 are the one level "1.0", and
  // with MISSING each kind of missing value is a level of its own.  Weight
  // 1: a level's mean is the plain mean of its y.
  write("lv",
        "dom,st,y\n1.01,1.01,2\n1.04,1.01,4\n.,1.01,5\n.,2.04,7\n.A,2.04,1\n.B,2.04,8\n.B,2.04,10\n._,2.04,3\n"
        "2,2.04,6\n",
        R"({"variables": [{"name": "dom", "type": "numeric", "format": "4.1"},
                          {"name": "st", "type": "numeric", "format": "4.1"}]})");
  struct Level {
    const char *key;
    double n, mean;
  } levels[] = {{"1.0", 2, 3}, {".", 2, 6}, {".A", 1, 1}, {".B", 2, 9}, {"._", 1, 3}, {"2.0", 1, 6}};
  struct Case {
    const char *options, *n_column, *mean_column;
  } cases[] = {{"", "N", "Mean"}, {" stacking", "y_N", "y_Mean"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options);
    ProgramOutput out =
        run(std::string("proc orvantis data=lv mean nobs missing") + c.options +
            "; strata st / list; var y; domain dom; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    const JsonValue &t = *out.outputs("Domain").at(0);
    const int k = column(t, "dom");
    ASSERT_GE(k, 0);
    EXPECT_EQ(t.member("columns")->items[(size_t)k].member("type")->text, "text");
    ASSERT_EQ(t.member("rows")->items.size(), std::size(levels));
    for (const Level &l : levels) {
      auto rs = rows_where(t, {{"dom", l.key}});
      ASSERT_EQ(rs.size(), 1u) << l.key;
      EXPECT_EQ(rs[0]->items[(size_t)k].type, JsonValue::String) << l.key;
      EXPECT_EQ(number_in(t, *rs[0], c.n_column), l.n) << l.key;
      expect_close(number_in(t, *rs[0], c.mean_column), l.mean, l.key);
    }
    // The strata, formatted too: "1.0" holds three rows, "2.0" six.
    const JsonValue &s = *out.outputs("StrataInfo").at(0);
    for (auto [key, n] : {std::pair<const char *, double>{"1.0", 3}, {"2.0", 6}}) {
      auto rs = rows_where(s, {{"st", key}});
      ASSERT_EQ(rs.size(), 1u) << key;
      EXPECT_EQ(number_in(s, *rs[0], "nObs"), n) << key;
    }
  }
}

TEST_F(Domains, StackedLayoutHasOneRowPerLevel) {
  ProgramOutput out = run(
      "proc orvantis data=d mean stderr stacking; strata st; cluster psu; weight w; var y g; domain reg; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  const JsonValue &t = *out.outputs("Domain").at(0);
  ASSERT_NE(t.member("rows"), nullptr);
  EXPECT_EQ(t.member("rows")->items.size(), 3u);
  Design d;
  for (int reg : {1, 2}) {
    auto D = [reg](const Row &r) { return r.reg == reg; };
    auto rs = rows_where(t, {{"reg", std::to_string(reg)}});
    ASSERT_EQ(rs.size(), 1u);
    auto e = domain_ref::domain_estimate(rows_, D, y_of(), d);
    expect_close(number_in(t, *rs[0], "y_Mean"), e.mean, "stacked y mean");
    expect_close(number_in(t, *rs[0], "y_StdErr"), e.se, "stacked y StdErr");
    auto p = domain_ref::domain_estimate(rows_, D, level_of("a"), d);
    expect_close(number_in(t, *rs[0], "g=a_Mean"), p.mean, "stacked proportion");
    expect_close(number_in(t, *rs[0], "g=a_StdErr"), p.se, "stacked proportion StdErr");
  }
}

TEST_F(Domains, RatiosOfContinuousVariablesAndOfCategoricalNumerators) {
  ProgramOutput out = run(
      "proc orvantis data=d mean stderr clm df nobs; strata st; cluster psu; weight w; var y x g;"
      " ratio y / x; ratio g / x; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  auto tables = out.outputs("Ratio");
  ASSERT_EQ(tables.size(), 2u);
  Design d;
  auto check = [&](const JsonValue &t, const std::vector<std::pair<std::string, std::string>> &keys,
                   const domain_ref::RatioEst &e, const std::string &what) {
    auto rs = rows_where(t, keys);
    ASSERT_EQ(rs.size(), 1u) << what;
    expect_close(number_in(t, *rs[0], "N"), e.n, what + " N");
    expect_close(number_in(t, *rs[0], "Ratio"), e.ratio, what + " Ratio");
    expect_close(number_in(t, *rs[0], "StdErr"), e.se, what + " StdErr");
    expect_close(number_in(t, *rs[0], "DF"), e.df, what + " DF");
    expect_close(number_in(t, *rs[0], "LowerCL"), e.lower, what + " LowerCL");
    expect_close(number_in(t, *rs[0], "UpperCL"), e.upper, what + " UpperCL");
  };
  auto x = [](const Row &r) { return r.x; };
  check(*tables[0], {{"NumeratorName", "y"}}, domain_ref::ratio_estimate(rows_, y_of(), x, d), "y/x");
  for (const char *lev : {"a", "b", "c"})
    check(*tables[1], {{"NumeratorLevel", lev}}, domain_ref::ratio_estimate(rows_, level_of(lev), x, d),
          std::string("g=") + lev + "/x");
  // Without clusters the observations are the units.
  d.cluster = false;
  ProgramOutput flat = run("proc orvantis data=d; strata st; weight w; var y x; ratio y / x; run;");
  ASSERT_EQ(flat.return_code(), 0) << flat.log;
  auto e = domain_ref::ratio_estimate(rows_, y_of(), x, d);
  const JsonValue &t = *flat.outputs("Ratio").at(0);
  auto rs = rows_where(t, {{"NumeratorName", "y"}});
  ASSERT_EQ(rs.size(), 1u);
  expect_close(number_in(t, *rs[0], "Ratio"), e.ratio, "unclustered ratio");
  expect_close(number_in(t, *rs[0], "StdErr"), e.se, "unclustered StdErr");
}

TEST_F(Domains, RatioLimitsAreTruncatedToTheStatementsBounds) {
  // A rare level: the ratio c / a has a negative lower limit, which a ratio
  // of two levels turns into 0.
  std::vector<Row> rare;
  const char *gs[] = {"a", "a", "c", "a", "a", "a", "b", "a"};
  for (int i = 0; i < 8; ++i) {
    Row r;
    r.st = 1 + i / 4;
    r.psu = i;
    r.w = 1 + 0.5 * (i % 3);
    r.g = gs[i];
    r.y = 1 + i;
    r.x = 2 + (i % 3);
    rare.push_back(r);
  }
  write("rare", csv_of(rare));
  Design d;
  auto ca = domain_ref::ratio_estimate(rare, level_of("c"), level_of("a"), d);
  ASSERT_LT(ca.lower, 0);
  auto yx = domain_ref::ratio_estimate(rare, y_of(), [](const Row &r) { return r.x; }, d);
  const double cap = yx.ratio + (yx.upper - yx.ratio) / 2;
  std::ostringstream program;
  program.precision(17);
  program << "proc orvantis data=rare mean clm; strata st; cluster psu; weight w; var y x g; ratio g / g;"
          << " ratio y / x (upperclbound=" << cap << "); run;";
  ProgramOutput out = run(program.str());
  ASSERT_EQ(out.return_code(), 0) << out.log;
  auto tables = out.outputs("Ratio");
  ASSERT_EQ(tables.size(), 2u);
  const JsonValue &levels = *tables[0];
  // Six ordered pairs of different levels, none of a level over itself.
  EXPECT_EQ(levels.member("rows")->items.size(), 6u);
  for (const char *a : {"a", "b", "c"})
    for (const char *b : {"a", "b", "c"}) {
      if (std::string(a) == b) continue;
      auto e = domain_ref::ratio_estimate(rare, level_of(a), level_of(b), d);
      auto rs = rows_where(levels, {{"NumeratorLevel", a}, {"DenominatorLevel", b}});
      ASSERT_EQ(rs.size(), 1u);
      const std::string what = std::string(a) + "/" + b;
      expect_close(number_in(levels, *rs[0], "Ratio"), e.ratio, what + " Ratio");
      expect_close(number_in(levels, *rs[0], "LowerCL"), e.lower < 0 ? 0 : e.lower, what + " LowerCL");
      expect_close(number_in(levels, *rs[0], "UpperCL"), e.upper, what + " UpperCL");
      EXPECT_EQ(number_in(levels, *rs[0], "LowerCLAsterisk"), e.lower < 0 ? 1 : 0) << what;
    }
  const JsonValue &capped = *tables[1];
  auto rs = rows_where(capped, {{"NumeratorName", "y"}});
  ASSERT_EQ(rs.size(), 1u);
  expect_close(number_in(capped, *rs[0], "UpperCL"), cap, "capped upper limit");
  EXPECT_EQ(number_in(capped, *rs[0], "UpperCLAsterisk"), 1);
  expect_close(number_in(capped, *rs[0], "LowerCL"), yx.lower, "untouched lower limit");
  EXPECT_EQ(column(capped, "UpperCLAsterisk"), column(capped, "UpperCL") + 1);
  EXPECT_EQ(column(capped, "LowerCLAsterisk"), -1);
  // A bound below the ratio leaves no upper limit, and no asterisk.
  std::ostringstream below;
  below.precision(17);
  below << "proc orvantis data=rare mean clm; strata st; cluster psu; weight w; var y x; ratio y / x (upperclbound="
        << yx.ratio / 2 << "); run;";
  ProgramOutput out2 = run(below.str());
  const JsonValue &t2 = *out2.outputs("Ratio").at(0);
  auto r2 = rows_where(t2, {{"NumeratorName", "y"}});
  ASSERT_EQ(r2.size(), 1u);
  EXPECT_TRUE(std::isnan(number_in(t2, *r2[0], "UpperCL")));
  EXPECT_EQ(column(t2, "UpperCLAsterisk"), -1);
}

// The covariances of domain means come from the linearized values and the
// units of the domain variances, so the diagonal of DomainMeanCov is the
// Domain table's variance of the level mean whatever the design: with and
// without clusters, strata, finite population corrections, NOMCAR and
// post-strata, for a variable missing in most PSUs of a stratum.
TEST_F(Domains, TheCovarianceDiagonalIsTheDomainVariance) {
  // PSUs 21 and 32 lose every value of y; PSU 31 is made up of rows of level
  // a without a value, so that it is no unit of level a's variance.
  std::vector<Row> rows = rows_;
  for (Row &r : rows) {
    if (r.psu == 31 || r.psu == 32 || r.psu == 21) r.y = NAN;
    if (r.psu == 31) r.g = "a";
  }
  write("dm", csv_of(rows));
  write("tot", "st,_TOTAL_\n1,40\n2,60\n3,50\n");
  const char *designs[] = {"strata st; cluster psu;", "strata st;", "cluster psu;", ""};
  const char *options[] = {"", "total=tot", "rate=0.2", "nomcar"};
  const char *extras[] = {"", "poststrata reg / posttotal=(30 40 5);"};
  const char *levels[] = {"a", "b", "c"};
  for (const char *design : designs)
    for (const char *option : options)
      for (const char *extra : extras) {
        if (std::string(option) == "total=tot" && std::string(design).find("strata") == std::string::npos) continue;
        const std::string program = std::string("proc orvantis data=dm mean ") + option + "; " + design +
                                    " weight w; var y; domain g / cov diffmeans; " + extra + " run;";
        SCOPED_TRACE(program);
        ProgramOutput out = run(program);
        ASSERT_EQ(out.return_code(), 0) << out.log;
        const JsonValue &m = *out.outputs("DomainMeanCov").at(0);
        const JsonValue &dt = *out.outputs("Domain").at(0);
        for (int j = 0; j < 3; ++j) {
          auto rs = rows_where(dt, {{"g", levels[j]}, {"VarName", "y"}});
          auto cs = rows_where(m, {{"Levels", "Cov" + std::to_string(j + 1)}});
          ASSERT_EQ(rs.size(), 1u);
          ASSERT_EQ(cs.size(), 1u);
          const double se = number_in(dt, *rs[0], "StdErr");
          expect_close(number_in(m, *cs[0], "Cov" + std::to_string(j + 1)), se * se, std::string("diagonal ") + levels[j]);
        }
        // Without post-strata the matrix is the textbook one.
        if (*extra) continue;
        Design d;
        d.cluster = std::string(design).find("cluster") != std::string::npos;
        d.strata = std::string(design).find("strata") != std::string::npos;
        if (std::string(option) != "") continue;  // the fractions are checked through the diagonal
        auto D = [](const char *lev) { return [lev](const Row &r) { return r.g == lev; }; };
        for (int j = 0; j < 3; ++j)
          for (int k = 0; k < 3; ++k) {
            auto cs = rows_where(m, {{"Levels", "Cov" + std::to_string(j + 1)}});
            expect_close(number_in(m, *cs[0], "Cov" + std::to_string(k + 1)),
                         domain_ref::domain_covariance(rows, D(levels[j]), D(levels[k]), y_of(), d),
                         "cov " + std::to_string(j) + "," + std::to_string(k));
          }
      }
}

// The layouts of the covariance, difference and quantile tables: the Cov
// columns are headed like their rows, the level-b headers of the
// differences follow the rule of the level-a headers with a "-" before the
// name, and the domain quantiles have their own second label.
TEST_F(Domains, CovarianceDifferenceAndQuantileTableLayouts) {
  std::ofstream(dir_ + "/d.meta.json") << R"({"variables": {"reg": {"label": "Sales region"}}})";
  struct Case {
    const char *header;
    const char *a_reg, *b_reg, *a_g, *b_g;
  } cases[] = {
      {"name", "reg", "-reg", "g", "-g"},
      {"label", "Sales region", "-Sales region", "g", "-g"},
      {"namelabel", "reg (Sales region)", "-reg (Sales region)", "g", "-g"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.header);
    ProgramOutput out = run(std::string("proc orvantis data=d mean median varheader=") + c.header +
                            "; strata st; weight w; var y; domain reg*g / cov diffmeans; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    auto header_of = [](const JsonValue &t, const std::string &name) {
      const JsonValue *cols = t.member("columns");
      for (size_t i = 0; cols && i < cols->items.size(); ++i) {
        const JsonValue &col = cols->items[i];
        if (col.member("name") && col.member("name")->text == name) {
          const JsonValue *h = col.member("header");
          return h ? h->text : col.member("label") ? col.member("label")->text : std::string("?");
        }
      }
      return std::string("no column ") + name;
    };
    const JsonValue &m = *out.outputs("DomainMeanCov").at(0);
    const size_t levels = m.member("rows")->items.size();
    ASSERT_GE(levels, 3u);
    for (size_t j = 1; j <= levels; ++j) EXPECT_EQ(header_of(m, "Cov" + std::to_string(j)), "Cov" + std::to_string(j));
    const JsonValue &t = *out.outputs("DomainDiffs").at(0);
    EXPECT_EQ(header_of(t, "reg"), c.a_reg);
    EXPECT_EQ(header_of(t, "_reg"), c.b_reg);
    EXPECT_EQ(header_of(t, "g"), c.a_g);
    EXPECT_EQ(header_of(t, "_g"), c.b_g);
    const JsonValue &q = *out.outputs("DomainQuantiles").at(0);
    ASSERT_NE(q.member("alt_label"), nullptr);
    EXPECT_EQ(q.member("alt_label")->text, "Domain Quantiles");
  }
}

// The covariance matrix of the level means and the pairwise differences
// with their standard errors, t tests, limits and Bonferroni adjustment,
// against the textbook covariance of the linearized domain means.
TEST_F(Domains, CovariancesAndDifferencesOfDomainMeans) {
  struct Case {
    const char *program;
    bool cluster;
    double rate;
    double weight_scale;
  } cases[] = {
      {"proc orvantis data=d mean; strata st; cluster psu; weight w; var y; domain g / cov diffmeans cldiff "
       "adjust=bon; run;",
       true, 0, 1},
      {"proc orvantis data=d mean rate=0.1; strata st; weight w; var y; domain g / cov diffmeans cldiff adjust=bon; "
       "run;",
       false, 0.1, 1},
      {"proc orvantis data=d15 mean; strata st; cluster psu; weight w; var y; domain g / cov diffmeans cldiff "
       "adjust=bon; run;",
       true, 0, 1e15},
  };
  const char *levels[] = {"a", "b", "c"};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.program);
    // Weights of 1e15: the covariances, which do not scale with the weights,
    // keep their values (no cut-off scaled by the sum of weights).
    std::vector<Row> rows = rows_;
    for (Row &r : rows) r.w *= c.weight_scale;
    write("d15", csv_of(rows));
    ProgramOutput out = run(c.program);
    ASSERT_EQ(out.return_code(), 0) << out.log;
    Design d;
    d.cluster = c.cluster;
    std::map<int, double> f = {{1, c.rate}, {2, c.rate}, {3, c.rate}};
    auto D = [](const char *lev) { return [lev](const Row &r) { return r.g == lev; }; };
    auto cov = [&](int a, int b) { return domain_ref::domain_covariance(rows, D(levels[a]), D(levels[b]), y_of(), d, f); };
    // The covariance matrix: symmetric, the variances on the diagonal.
    auto mc = out.outputs("DomainMeanCov");
    ASSERT_EQ(mc.size(), 1u);
    const JsonValue &m = *mc[0];
    for (int j = 0; j < 3; ++j) {
      auto rs = rows_where(m, {{"Levels", "Cov" + std::to_string(j + 1)}});
      ASSERT_EQ(rs.size(), 1u);
      EXPECT_EQ(cell_text(rs[0]->items[(size_t)column(m, "g")]), levels[j]);
      for (int k = 0; k < 3; ++k)
        expect_close(number_in(m, *rs[0], "Cov" + std::to_string(k + 1)), cov(std::min(j, k), std::max(j, k)),
                     "cov " + std::to_string(j) + "," + std::to_string(k));
    }
    // The diagonal is the variance of the level mean of the Domain table.
    const JsonValue &dt = *out.outputs("Domain").at(0);
    for (int j = 0; j < 3; ++j) {
      auto rs = rows_where(dt, {{"g", levels[j]}, {"VarName", "y"}});
      ASSERT_EQ(rs.size(), 1u);
      const double se = number_in(dt, *rs[0], "StdErr");
      EXPECT_NEAR(se * se, cov(j, j), 1e-12) << levels[j];
    }
    // Differences: three comparisons, Bonferroni on alpha / 3.
    auto dd = out.outputs("DomainDiffs");
    ASSERT_EQ(dd.size(), 1u);
    const JsonValue &t = *dd[0];
    ASSERT_EQ(t.member("rows")->items.size(), 3u);
    for (int a = 0; a < 3; ++a)
      for (int b = a + 1; b < 3; ++b) {
        const std::string what = std::string(levels[a]) + "-" + levels[b];
        auto rs = rows_where(t, {{"g", levels[a]}, {"_g", levels[b]}});
        ASSERT_EQ(rs.size(), 1u) << what;
        const JsonValue &r = *rs[0];
        auto ea = domain_ref::domain_estimate(rows, D(levels[a]), y_of(), d);
        auto eb = domain_ref::domain_estimate(rows, D(levels[b]), y_of(), d);
        const double diff = ea.mean - eb.mean, se = std::sqrt(cov(a, a) + cov(b, b) - 2 * cov(a, b));
        const double df = ea.df, tv = diff / se;
        const double p = 2 * boost::math::cdf(boost::math::complement(boost::math::students_t(df), std::fabs(tv)));
        expect_close(number_in(t, r, "DiffEst"), diff, what + " DiffEst");
        expect_close(number_in(t, r, "StdErr"), se, what + " StdErr");
        expect_close(number_in(t, r, "DF"), df, what + " DF");
        expect_close(number_in(t, r, "tValue"), tv, what + " tValue");
        EXPECT_NEAR(number_in(t, r, "Probt"), p, 1e-9) << what;
        EXPECT_NEAR(number_in(t, r, "Adjp"), std::min(1.0, 3 * p), 3e-9) << what;
        EXPECT_EQ(cell_text(r.items[(size_t)column(t, "Adjustment")]), "Bonferroni");
        const double q = domain_ref::tq(0.975, df), qa = domain_ref::tq(1 - 0.05 / 6, df);
        expect_close(number_in(t, r, "Lower"), diff - q * se, what + " Lower");
        expect_close(number_in(t, r, "Upper"), diff + q * se, what + " Upper");
        expect_close(number_in(t, r, "AdjLower"), diff - qa * se, what + " AdjLower");
        expect_close(number_in(t, r, "AdjUpper"), diff + qa * se, what + " AdjUpper");
      }
  }
}

// A variable whose values all lie near 1e9 (a date, an account number): the
// difference of two domain means loses none of the digits the data carry,
// and neither does its t value.  The values as written less 1e9 are exact
// doubles, whose means give the difference to rounding.
TEST_F(Domains, ALargeCommonValueCostsTheDifferenceOfDomainMeansNoDigits) {
  std::vector<Row> shifted = rows_, back;
  for (Row &r : shifted) r.y += 1e9;
  write("big", csv_of(shifted));
  back = shifted;
  for (Row &r : back) r.y -= 1e9;
  Design d;
  auto D = [](const char *lev) { return [lev](const Row &r) { return r.g == lev; }; };
  const double diff = domain_ref::domain_estimate(back, D("a"), y_of(), d).mean -
                      domain_ref::domain_estimate(back, D("b"), y_of(), d).mean;
  for (const char *method : {"taylor", "jk"}) {
    SCOPED_TRACE(method);
    ProgramOutput out = run(std::string("proc orvantis data=big varmethod=") + method +
                            " mean; strata st; cluster psu; weight w; var y; domain g / diffmeans; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    const JsonValue &t = *out.outputs("DomainDiffs").at(0);
    auto rs = rows_where(t, {{"g", "a"}, {"_g", "b"}});
    ASSERT_EQ(rs.size(), 1u);
    const double got = number_in(t, *rs[0], "DiffEst");
    EXPECT_NEAR(got, diff, 1e-12 * std::fabs(diff));
    EXPECT_NEAR(number_in(t, *rs[0], "tValue"), diff / number_in(t, *rs[0], "StdErr"), 1e-12 * std::fabs(got));
  }
}

// One-sided limits, and a level whose mean has no variance: its row and
// column of the covariance matrix and every difference with it are missing.
TEST_F(Domains, OneSidedLimitsAndALevelWithoutVariance) {
  ProgramOutput out = run(
      "proc orvantis data=d mean; strata st; cluster psu; weight w; var y; domain reg / cov lower upper; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  Design d;
  const JsonValue &m = *out.outputs("DomainMeanCov").at(0);
  auto r3 = rows_where(m, {{"Levels", "Cov3"}});
  ASSERT_EQ(r3.size(), 1u);
  for (const char *col : {"Cov1", "Cov2", "Cov3"}) EXPECT_TRUE(std::isnan(number_in(m, *r3[0], col))) << col;
  auto r1 = rows_where(m, {{"Levels", "Cov1"}});
  ASSERT_EQ(r1.size(), 1u);
  EXPECT_TRUE(std::isnan(number_in(m, *r1[0], "Cov3")));
  auto R = [](int reg) { return [reg](const Row &r) { return r.reg == reg; }; };
  expect_close(number_in(m, *r1[0], "Cov2"), domain_ref::domain_covariance(rows_, R(1), R(2), y_of(), d), "cov 1,2");
  const JsonValue &t = *out.outputs("DomainDiffs").at(0);
  EXPECT_EQ(column(t, "Lower"), -1);
  EXPECT_EQ(column(t, "Adjp"), -1);
  auto e1 = domain_ref::domain_estimate(rows_, R(1), y_of(), d), e2 = domain_ref::domain_estimate(rows_, R(2), y_of(), d);
  auto rs = rows_where(t, {{"reg", "1"}, {"_reg", "2"}});
  ASSERT_EQ(rs.size(), 1u);
  const double se = std::sqrt(domain_ref::domain_covariance(rows_, R(1), R(1), y_of(), d) +
                              domain_ref::domain_covariance(rows_, R(2), R(2), y_of(), d) -
                              2 * domain_ref::domain_covariance(rows_, R(1), R(2), y_of(), d));
  const double diff = e1.mean - e2.mean;
  expect_close(number_in(t, *rs[0], "L1SideCL"), diff - domain_ref::tq(0.95, e1.df) * se, "L1SideCL");
  expect_close(number_in(t, *rs[0], "U1SideCL"), diff + domain_ref::tq(0.95, e1.df) * se, "U1SideCL");
  for (const char *other : {"1", "2"}) {
    auto rm = rows_where(t, {{"reg", other}, {"_reg", "3"}});
    ASSERT_EQ(rm.size(), 1u);
    for (const char *col : {"DiffEst", "StdErr", "DF", "tValue", "Probt", "L1SideCL", "U1SideCL"})
      EXPECT_TRUE(std::isnan(number_in(t, *rm[0], col))) << other << " " << col;
  }
}

// Under NOMCAR the ratios come from the observation store: observations
// without a value stay units of the design with a linearized value of 0.
TEST_F(Domains, RatiosUnderNomcarKeepObservationsWithoutValuesAsUnits) {
  auto x = [](const Row &r) { return r.x; };
  for (bool cluster : {true, false}) {
    SCOPED_TRACE(cluster);
    std::vector<Row> rows = rows_;
    rows[5].x = NAN;  // y is missing in rows 2 and 18
    write("nm", csv_of(rows));
    ProgramOutput out = run(std::string("proc orvantis data=nm mean stderr clm df nobs nomcar; strata st; ") +
                            (cluster ? "cluster psu; " : "") + "weight w; var y x g; ratio y / x; ratio g / x; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    Design d;
    d.cluster = cluster;
    auto check = [&](const JsonValue &t, const std::vector<std::pair<std::string, std::string>> &keys,
                     const domain_ref::RatioEst &e, const std::string &what) {
      auto rs = rows_where(t, keys);
      ASSERT_EQ(rs.size(), 1u) << what;
      expect_close(number_in(t, *rs[0], "N"), e.n, what + " N");
      expect_close(number_in(t, *rs[0], "Ratio"), e.ratio, what + " Ratio");
      expect_close(number_in(t, *rs[0], "StdErr"), e.se, what + " StdErr");
      expect_close(number_in(t, *rs[0], "DF"), e.df, what + " DF");
      expect_close(number_in(t, *rs[0], "LowerCL"), e.lower, what + " LowerCL");
      expect_close(number_in(t, *rs[0], "UpperCL"), e.upper, what + " UpperCL");
    };
    auto tables = out.outputs("Ratio");
    ASSERT_EQ(tables.size(), 2u);
    Design dd = d;
    check(*tables[0], {{"NumeratorName", "y"}}, domain_ref::ratio_estimate_nomcar(rows, y_of(), x, dd), "y/x");
    for (const char *lev : {"a", "b", "c"})
      check(*tables[1], {{"NumeratorLevel", lev}}, domain_ref::ratio_estimate_nomcar(rows, level_of(lev), x, dd),
            std::string("g=") + lev + "/x");
  }
}

TEST_F(Domains, RowsWithoutADomainValueAreUnitsOutsideEveryLevelOfTheDomainRatios) {
  // The rows of PSU 24 have no value of sex: they lie in no level of the
  // effect, yet they are rows of the design, and like the Domain table the
  // ratios within its levels count them as units outside the level (zeros),
  // in their standard errors and degrees of freedom, as MISSING (their level
  // of their own) does.
  std::vector<Row> rows = rows_;
  for (Row &r : rows)
    if (r.psu == 24) r.sex = "";
  write("nosex", csv_of(rows));
  const std::string step = " ratio stderr df mean; strata st; cluster psu; weight w; var y x; ratio y / x; domain sex; run;";
  ProgramOutput out = run("proc orvantis data=nosex" + step);
  ProgramOutput missing = run("proc orvantis data=nosex missing" + step);
  ASSERT_EQ(out.return_code(), 0) << out.log;
  ASSERT_EQ(missing.return_code(), 0) << missing.log;
  auto x = [](const Row &r) { return r.x; };
  Design d;
  for (const ProgramOutput *o : {&out, &missing}) {
    const JsonValue &t = *o->outputs("DomainRatio").at(0);
    const JsonValue &dt = *o->outputs("Domain").at(0);
    for (const char *sex : {"F", "M"}) {
      auto D = [sex](const Row &r) { return r.sex == sex; };
      const domain_ref::RatioEst e = domain_ref::domain_ratio_estimate(rows, D, y_of(), x, d);
      auto rs = rows_where(t, {{"sex", sex}});
      ASSERT_EQ(rs.size(), 1u) << sex;
      const std::string what = std::string(o == &out ? "" : "MISSING ") + "sex=" + sex;
      expect_close(number_in(t, *rs[0], "Ratio"), e.ratio, what + " Ratio");
      expect_close(number_in(t, *rs[0], "StdErr"), e.se, what + " StdErr");
      expect_close(number_in(t, *rs[0], "DF"), e.df, what + " DF");
      auto ds = rows_where(dt, {{"sex", sex}, {"VarName", "x"}});
      ASSERT_EQ(ds.size(), 1u) << sex;
      expect_close(number_in(dt, *ds[0], "DF"), e.df, what + " DF of the Domain table");
      // Every unit of the pair's sample, PSU 24 among them: the whole sample's.
      EXPECT_EQ(number_in(t, *rs[0], "DF"), table_number(*o, "Ratio", {{"NumeratorName", "y"}}, "DF")) << what;
    }
  }
}

TEST_F(Domains, RatiosWithinManyLevelsAgreeWithTheFormulaAndSpillUnchanged) {
  // 900 rows in no particular order: 9 strata of 6 PSUs, a DOMAIN variable
  // of 120 levels spread over the units (most levels in a few PSUs of a few
  // strata, level 120 in one row only), y missing now and then, x never 0.
  // Every level's ratio, standard error and degrees of freedom are the
  // textbook ones under every design; with the rows sorted in utility files
  // (MEMSIZE of 4 KB) every number is the same to the last bit.
  std::mt19937_64 gen(20261216);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<Row> rows;
  for (int i = 0; i < 900; ++i) {
    Row r;
    r.psu = 1 + (int)(u(gen) * 54);
    r.st = 1 + (r.psu - 1) / 6;
    r.w = 1 + 9 * u(gen);
    r.y = u(gen) < 0.05 ? NAN : 1e6 + 100 * u(gen);  // a large value and a small spread
    r.x = 1 + 4 * u(gen);
    r.reg = i == 899 ? 120 : 1 + ((r.psu * 13 + (int)(u(gen) * 5) * 29) % 119);
    r.g = "a";
    r.sex = "F";
    rows.push_back(r);
  }
  write("many", csv_of(rows));
  auto y = y_of();
  auto x = [](const Row &r) { return r.x; };
  for (const char *design : {"strata st; cluster psu;", "strata st;", "cluster psu;", ""}) {
    SCOPED_TRACE(design);
    const std::string step = std::string("proc orvantis data=many ratio stderr df; ") + design +
                             " weight w; var y x; ratio y / x; domain reg; run;";
    ProgramOutput out = run(step);
    ASSERT_EQ(out.return_code(), 0) << out.log;
    Design d;
    d.cluster = std::string(design).find("cluster") != std::string::npos;
    d.strata = std::string(design).find("strata") != std::string::npos;
    const JsonValue &t = *out.outputs("DomainRatio").at(0);
    std::set<int> levels;
    for (const Row &r : rows) levels.insert(r.reg);
    ASSERT_GT(levels.size(), 100u);
    for (int level : levels) {
      auto D = [level](const Row &r) { return r.reg == level; };
      const domain_ref::RatioEst e = domain_ref::domain_ratio_estimate(rows, D, y, x, d);
      auto rs = rows_where(t, {{"reg", std::to_string(level)}});
      ASSERT_EQ(rs.size(), 1u) << level;
      const std::string what = "reg=" + std::to_string(level);
      expect_close(number_in(t, *rs[0], "Ratio"), e.ratio, what + " Ratio");
      if (e.n > 0) expect_close(number_in(t, *rs[0], "StdErr"), e.se, what + " StdErr");
      expect_close(number_in(t, *rs[0], "DF"), e.df, what + " DF");
    }
    ProgramOutput spilled = run("options memsize=4096; " + step);
    ASSERT_EQ(spilled.return_code(), 0) << spilled.log;
    EXPECT_EQ(spilled.json_text, out.json_text);
  }
}

TEST_F(Domains, RowsWithoutADomainValueAreUnitsOutsideEveryLevelOfTheCovariances) {
  // The rows of PSU 24 (and of observation 27 without clusters) have no
  // value of g: they lie in no level of the effect, but in the design.  The
  // Domain table counts them as units outside every level; the covariances
  // of the level means must too, so that the diagonal stays the level's
  // variance, with post-strata too.
  std::vector<Row> rows = rows_;
  for (Row &r : rows)
    if (r.psu == 24) r.g = "";
  rows[26].g = "";
  write("nog", csv_of(rows));
  const char *levels[] = {"a", "b", "c"};
  for (const char *design : {"strata st; cluster psu;", "strata st;", "cluster psu;"}) {
    SCOPED_TRACE(design);
    ProgramOutput out = run(std::string("proc orvantis data=nog mean stderr df; ") + design +
                            " weight w; var x; domain g / cov; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    const JsonValue &m = *out.outputs("DomainMeanCov").at(0);
    const JsonValue &dt = *out.outputs("Domain").at(0);
    Design d;
    d.cluster = std::string(design).find("cluster") != std::string::npos;
    d.strata = std::string(design).find("strata") != std::string::npos;
    auto D = [](const char *lev) { return [lev](const Row &r) { return r.g == lev; }; };
    auto x = [](const Row &r) { return r.x; };
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 3; ++k) {
        auto cs = rows_where(m, {{"Levels", "Cov" + std::to_string(j + 1)}});
        ASSERT_EQ(cs.size(), 1u);
        expect_close(number_in(m, *cs[0], "Cov" + std::to_string(k + 1)),
                     domain_ref::domain_covariance(rows, D(levels[j]), D(levels[k]), x, d),
                     "cov " + std::string(levels[j]) + "," + levels[k]);
      }
      auto ds = rows_where(dt, {{"g", levels[j]}, {"VarName", "x"}});
      ASSERT_EQ(ds.size(), 1u);
      const domain_ref::Est e = domain_ref::domain_estimate(rows, D(levels[j]), x, d);
      expect_close(number_in(dt, *ds[0], "StdErr"), e.se, std::string("se ") + levels[j]);
      expect_close(number_in(dt, *ds[0], "DF"), e.df, std::string("df ") + levels[j]);
    }
  }
}

TEST_F(Domains, DomainRatiosShowTheirOwnWeightAndPsusUnderPostStrataAndNomcar) {
  // With post-strata or NOMCAR the ratios are estimated from the stored
  // rows; the weight and the PSUs of a DOMAIN level's ratio are those of the
  // level's rows with both values, as without them (y is missing twice).
  std::map<int, double> control = {{1, 30}, {2, 40}, {3, 5}};
  std::map<int, double> wsum;
  for (const Row &r : rows_) wsum[r.reg] += r.w;
  for (const char *option : {"", "nomcar", "poststrata reg / posttotal=(30 40 5);"}) {
    SCOPED_TRACE(option);
    const bool ps = std::string(option).find("poststrata") != std::string::npos;
    const std::string opt = ps ? "" : option;
    ProgramOutput out = run("proc orvantis data=d ratio sumwgt nclu " + opt +
                            "; strata st; cluster psu; weight w; var y x; ratio y / x; domain sex; " +
                            (ps ? option : "") + " run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    auto weight = [&](const Row &r) { return ps ? r.w * control[r.reg] / wsum[r.reg] : r.w; };
    const JsonValue &t = *out.outputs("DomainRatio").at(0);
    for (const char *sex : {"F", "M"}) {
      double W = 0;
      std::set<int> psus;
      for (const Row &r : rows_)
        if (r.sex == sex && !std::isnan(r.y) && !std::isnan(r.x)) {
          W += weight(r);
          psus.insert(r.psu);
        }
      auto rs = rows_where(t, {{"sex", sex}});
      ASSERT_EQ(rs.size(), 1u) << sex;
      expect_close(number_in(t, *rs[0], "SumWgt"), W, std::string("SumWgt sex=") + sex);
      expect_close(number_in(t, *rs[0], "Clusters"), (double)psus.size(), std::string("Clusters sex=") + sex);
    }
    // The whole sample's ratio: the weight of the rows with both values.
    double W = 0;
    for (const Row &r : rows_)
      if (!std::isnan(r.y) && !std::isnan(r.x)) W += weight(r);
    const JsonValue &whole = *out.outputs("Ratio").at(0);
    expect_close(number_in(whole, whole.member("rows")->items.at(0), "SumWgt"), W, "SumWgt of the whole sample");
  }
}

TEST_F(Domains, PostStratifiedVariancesCountOnlyThePsusHoldingTheVariable) {
  // PSUs 21 and 32 have no value of y.  With post-strata (the weights
  // adjusted over every row) the mean of y is over the rows with a value;
  // its linearized values a (y - ybar_s) / W, and for a level of g
  // a (d y - mean (d - pbar_s) - ybar_s) / W, sum over the PSUs that hold a
  // value; a PSU without one is no unit and adds no square to its stratum.
  std::vector<Row> rows = rows_;
  for (Row &r : rows)
    if (r.psu == 21 || r.psu == 32) r.y = NAN;
  write("psm", csv_of(rows));
  ProgramOutput out = run("proc orvantis data=psm mean stderr; strata st; cluster psu; weight w; var y; "
                          "domain g / cov; poststrata reg / posttotal=(30 40 5); run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  std::map<int, double> control = {{1, 30}, {2, 40}, {3, 5}}, wsum;
  for (const Row &r : rows) wsum[r.reg] += r.w;
  auto a = [&](const Row &r) { return r.w * control[r.reg] / wsum[r.reg]; };
  // The variance of the mean of y within D (every row when D is all).
  auto variance = [&](const std::function<bool(const Row &)> &D) {
    double W = 0, Y = 0;
    std::map<int, double> sy, sd, sw;
    for (const Row &r : rows) {
      if (std::isnan(r.y)) continue;
      const double d = D(r) ? 1 : 0;
      W += a(r) * d;
      Y += a(r) * d * r.y;
      sy[r.reg] += a(r) * d * r.y;
      sd[r.reg] += a(r) * d;
      sw[r.reg] += a(r);
    }
    const double mean = Y / W;
    std::map<int, std::map<long, double>> z;
    for (const Row &r : rows) {
      if (std::isnan(r.y)) continue;
      const double d = D(r) ? 1 : 0, ybar = sy[r.reg] / sw[r.reg], pbar = sd[r.reg] / sw[r.reg];
      z[r.st][r.psu] += a(r) * (d * r.y - mean * (d - pbar) - ybar) / W;
    }
    return domain_ref::stratified_variance(z);
  };
  const double v = variance([](const Row &) { return true; });
  expect_close(out.value("Statistics", "y", "StdErr"), std::sqrt(v), "StdErr of y");
  const JsonValue &dt = *out.outputs("Domain").at(0);
  const JsonValue &m = *out.outputs("DomainMeanCov").at(0);
  const char *levels[] = {"a", "b", "c"};
  for (int j = 0; j < 3; ++j) {
    const std::string lev = levels[j];
    const double vl = variance([lev](const Row &r) { return r.g == lev; });
    auto rs = rows_where(dt, {{"g", lev}, {"VarName", "y"}});
    ASSERT_EQ(rs.size(), 1u);
    expect_close(number_in(dt, *rs[0], "StdErr"), std::sqrt(vl), "StdErr of level " + lev);
    auto cs = rows_where(m, {{"Levels", "Cov" + std::to_string(j + 1)}});
    ASSERT_EQ(cs.size(), 1u);
    expect_close(number_in(m, *cs[0], "Cov" + std::to_string(j + 1)), vl, "covariance diagonal of level " + lev);
  }
}

TEST_F(Domains, ALevelWithoutARatioHasNoStandardErrorUnderNomcar) {
  // No row of sex=F has a value of y: the level has no ratio, and so no
  // variance (it showed a standard error of 0); sex=M is estimated.
  std::vector<Row> rows = rows_;
  for (Row &r : rows)
    if (r.sex == "F") r.y = NAN;
  write("nof", csv_of(rows));
  ProgramOutput out = run("proc orvantis data=nof nomcar ratio stderr var; strata st; cluster psu; weight w; var y x; "
                          "ratio y / x; domain sex; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  const JsonValue &t = *out.outputs("DomainRatio").at(0);
  auto f = rows_where(t, {{"sex", "F"}});
  ASSERT_EQ(f.size(), 1u);
  for (const char *c : {"Ratio", "StdErr", "Var"}) EXPECT_TRUE(std::isnan(number_in(t, *f[0], c))) << c;
  auto m = rows_where(t, {{"sex", "M"}});
  ASSERT_EQ(m.size(), 1u);
  EXPECT_GT(number_in(t, *m[0], "StdErr"), 0);
}

TEST_F(Domains, RatiosWithinDomainLevelsUnderTaylor) {
  // The units of every level are the units of the whole ratio; a unit
  // outside the level enters with the linearized value 0.
  for (bool cluster : {true, false}) {
    SCOPED_TRACE(cluster ? "clusters" : "observations as units");
    Design d;
    d.cluster = cluster;
    ProgramOutput out = run(std::string("proc orvantis data=d ratio stderr clm df nobs; strata st; ") +
                            (cluster ? "cluster psu; " : "") + "weight w; var y x; ratio y / x; domain sex; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    auto tables = out.outputs("DomainRatio");
    ASSERT_EQ(tables.size(), 1u);
    const JsonValue &t = *tables[0];
    auto x = [](const Row &r) { return r.x; };
    for (const char *sex : {"F", "M"}) {
      auto D = [sex](const Row &r) { return r.sex == sex; };
      const domain_ref::RatioEst e = domain_ref::domain_ratio_estimate(rows_, D, y_of(), x, d);
      auto rs = rows_where(t, {{"sex", sex}});
      ASSERT_EQ(rs.size(), 1u) << sex;
      const std::string what = std::string("sex=") + sex;
      expect_close(number_in(t, *rs[0], "N"), e.n, what + " N");
      expect_close(number_in(t, *rs[0], "Ratio"), e.ratio, what + " Ratio");
      expect_close(number_in(t, *rs[0], "StdErr"), e.se, what + " StdErr");
      expect_close(number_in(t, *rs[0], "DF"), e.df, what + " DF");
      expect_close(number_in(t, *rs[0], "LowerCL"), e.lower, what + " LowerCL");
      expect_close(number_in(t, *rs[0], "UpperCL"), e.upper, what + " UpperCL");
    }
  }
}

// The degrees of freedom of a level count only the strata that hold the
// whole sample's data (the three rows with both values lie in the first of
// three strata; the other two hold x alone): 3 units less 1 stratum, as the
// whole sample's, for the ratio within the level and for the level's mean of
// y.  By hand, level 1: R = (1*2 + 2*3) / (1*1 + 2*2) = 1.6, linearized
// values (1 (2 - 1.6), 2 (3 - 3.2), 0) / 5 = (0.08, -0.08, 0), variance
// 3/2 * 0.0128 = 0.0192; on 2 DF the t distribution has F(t) = 1/2 + t / (2
// sqrt(t^2 + 2)): p = 1 - |t| / sqrt(t^2 + 2), and its quantile at 0.975 is
// a sqrt(2 / (1 - a^2)) with a = 0.95.
TEST_F(Domains, ALevelsDegreesOfFreedomCountTheStrataWithData) {
  write("df0", "st,dom,w,y,x\n1,1,1,2,1\n1,1,2,3,2\n1,2,1,5,4\n2,1,1,,3\n3,2,2,,1\n");
  ProgramOutput out = run("proc orvantis data=df0 mean ratio stderr var t probt df clm; strata st; weight w; "
                          "var y x; ratio y / x; domain dom; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  const JsonValue &t = *out.outputs("DomainRatio").at(0);
  auto r = rows_where(t, {{"dom", "1"}});
  ASSERT_EQ(r.size(), 1u);
  const double se = std::sqrt(0.0192), tv = 1.6 / se, q = 0.95 * std::sqrt(2 / (1 - 0.95 * 0.95));
  EXPECT_EQ(number_in(t, *r[0], "DF"), 2);
  expect_close(number_in(t, *r[0], "Ratio"), 1.6, "Ratio");
  expect_close(number_in(t, *r[0], "Var"), 0.0192, "Var");
  expect_close(number_in(t, *r[0], "StdErr"), se, "StdErr");
  expect_close(number_in(t, *r[0], "t"), tv, "t");
  expect_close(number_in(t, *r[0], "Probt"), 1 - tv / std::sqrt(tv * tv + 2), "Probt");
  expect_close(number_in(t, *r[0], "LowerCL"), 1.6 - q * se, "LowerCL");
  expect_close(number_in(t, *r[0], "UpperCL"), 1.6 + q * se, "UpperCL");
  EXPECT_EQ(number_in(*out.outputs("Ratio").at(0), out.outputs("Ratio").at(0)->member("rows")->items.at(0), "DF"), 2);
  const JsonValue &dt = *out.outputs("Domain").at(0);
  for (const char *level : {"1", "2"}) {
    auto y = rows_where(dt, {{"dom", level}, {"VarName", "y"}});
    auto x = rows_where(dt, {{"dom", level}, {"VarName", "x"}});
    ASSERT_EQ(y.size(), 1u);
    ASSERT_EQ(x.size(), 1u);
    EXPECT_EQ(number_in(dt, *y[0], "DF"), 2) << level;  // y: 3 rows in stratum 1
    EXPECT_EQ(number_in(dt, *x[0], "DF"), 2) << level;  // x: 5 rows in 3 strata
  }
}

// The standard error of a ratio is labelled as the column's own name in the
// Ratio and DomainRatio tables (it is no standard error of a mean); the
// Statistics and Domain tables keep "Std Error of Mean".
TEST_F(Domains, RatioTablesLabelTheirStandardErrorStdErr) {
  ProgramOutput out =
      run("proc orvantis data=d mean stderr; strata st; weight w; var y x; ratio y / x; domain sex; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  auto label = [&](const char *table) {
    const JsonValue &t = *out.outputs(table).at(0);
    return t.member("columns")->items.at((size_t)column(t, "StdErr")).member("label")->text;
  };
  EXPECT_EQ(label("Ratio"), "StdErr");
  EXPECT_EQ(label("DomainRatio"), "StdErr");
  EXPECT_EQ(label("Statistics"), "Std Error of Mean");
  EXPECT_EQ(label("Domain"), "Std Error of Mean");
  // In the listing: the mean tables come first, then the ratio tables.
  const size_t ratio = out.listing.find("Ratio Analysis");
  ASSERT_NE(ratio, std::string::npos) << out.listing;
  EXPECT_LT(out.listing.find("of Mean"), ratio);
  EXPECT_EQ(out.listing.find("of Mean", ratio), std::string::npos) << out.listing.substr(ratio);
  EXPECT_NE(out.listing.find("StdErr", ratio), std::string::npos) << out.listing.substr(ratio);
}

}  // namespace
