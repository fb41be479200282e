// Whole Taylor steps on a small stratified cluster sample: every number of
// the Statistics table against the textbook formulas computed independently
// (taylor_reference.h), for continuous and categorical analysis variables,
// missing values, NOMCAR, single-unit strata, BY groups, TOTAL= and RATE=,
// DEFF, ALPHA=, STACKING and VARHEADER=, and the faults that were mended.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/program_output.h"
#include "support/program_test.h"
#include "support/test_host.h"
#include "taylor_reference.h"

namespace {

using orv_test::csv_number;

using orv_test::ProgramOutput;
using taylor_ref::Design;
using taylor_ref::Obs;

struct Row {
  int st, psu;
  double w, y, x;
  const char *sex;  // "" missing
  int grp;
};

// 30 observations in 3 strata of 3, 2 and 4 PSUs; y missing twice, sex once.
const std::vector<Row> kRows = {
    {1, 1, 4.79, 3.9, 0.1, "F", 1}, {1, 1, 1.38, 5.8, 2.7, "M", 1}, {1, 1, 1.15, NAN, 0.2, "M", 1},
    {1, 2, 2.7, 8.3, 0.4, "M", 1},  {1, 2, 3.52, 5.8, 0.2, "F", 1}, {1, 2, 2.59, 9.8, 0.1, "M", 1},
    {1, 2, 2.16, 1.4, 0.4, "F", 1}, {1, 3, 4.26, 1.8, 1.7, "", 1},  {1, 3, 1.75, 1.0, 2.1, "F", 1},
    {1, 3, 1.24, 2.1, 2.0, "F", 1}, {1, 3, 4.11, NAN, 2.8, "F", 1}, {2, 4, 1.99, 1.8, 2.3, "M", 1},
    {2, 4, 3.3, 5.3, 2.6, "F", 1},  {2, 4, 2.8, 6.1, 0.2, "F", 1},  {2, 5, 1.66, 3.4, 2.8, "F", 1},
    {2, 5, 1.16, 6.7, 2.3, "F", 1}, {2, 5, 4.16, 8.2, 1.0, "F", 1}, {3, 6, 2.99, 8.0, 0.2, "M", 1},
    {3, 6, 4.78, 4.7, 2.0, "M", 1}, {3, 6, 3.92, 3.1, 1.7, "F", 1}, {3, 6, 4.29, 2.8, 1.2, "F", 1},
    {3, 7, 1.09, 4.6, 0.5, "M", 1}, {3, 7, 2.97, 2.2, 0.9, "F", 1}, {3, 7, 1.99, 3.9, 2.6, "M", 1},
    {3, 8, 2.8, 5.5, 2.7, "F", 1},  {3, 8, 4.46, 2.8, 1.2, "F", 1}, {3, 9, 4.54, 9.6, 0.5, "M", 1},
    {3, 9, 1.61, 6.6, 0.0, "F", 1}, {3, 9, 1.73, 2.8, 0.4, "F", 1}, {3, 9, 2.48, 5.7, 2.9, "F", 1},
};

std::string csv_of(const std::vector<Row> &rows) {
  std::string s = "st,psu,w,y,x,sex,grp\n";
  for (const Row &r : rows)
    s += std::to_string(r.st) + "," + std::to_string(r.psu) + "," + csv_number(r.w) + "," + csv_number(r.y) + "," +
         csv_number(r.x) + "," + r.sex + "," + std::to_string(r.grp) + "\n";
  return s;
}

// Observations of one analysis value, with the design of the rows.
std::vector<Obs> obs_of(const std::vector<Row> &rows, char what, int group = 0) {
  std::vector<Obs> out;
  for (const Row &r : rows) {
    if (group && r.grp != group) continue;
    Obs o;
    o.stratum = r.st;
    o.psu = r.psu;
    o.w = r.w;
    o.group = r.grp;
    if (what == 'y') o.y = r.y;
    if (what == 'x') o.y = r.x;
    if (what == 's') o.y = r.sex[0] ? (r.sex[0] == 'F' ? 0 : 1) : NAN;
    out.push_back(o);
  }
  return out;
}

// Units (PSUs) per stratum in the data.
std::map<int, double> psus_per_stratum(const std::vector<Row> &rows, int group = 0) {
  std::map<int, std::set<int>> s;
  for (const Row &r : rows)
    if (!group || r.grp == group) s[r.st].insert(r.psu);
  std::map<int, double> n;
  for (auto &[h, p] : s) n[h] = (double)p.size();
  return n;
}

class TaylorStep : public orv_test::ProgramTest {
 protected:
  TaylorStep() : ProgramTest("orv-mainroad") {}
  void SetUp() override { write("d", csv_of(kRows)); }
};

constexpr double kRel = 1e-10;

void expect_close(double got, double want, const std::string &what) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << ": " << got;
    return;
  }
  EXPECT_NEAR(got, want, kRel * std::max(1.0, std::fabs(want))) << what;
}

void expect_statistics(const ProgramOutput &out, const std::string &var, const std::string &level,
                       const taylor_ref::Result &r, size_t occurrence = 0, bool totals = true) {
  auto v = [&](const char *col) { return out.value("Statistics", var, col, level, occurrence); };
  expect_close(v("Mean"), r.mean, var + " Mean");
  expect_close(v("StdErr"), r.se, var + " StdErr");
  expect_close(v("DF"), r.df, var + " DF");
  expect_close(v("LowerCLMean"), r.lower, var + " LowerCLMean");
  expect_close(v("UpperCLMean"), r.upper, var + " UpperCLMean");
  if (totals) {
    expect_close(v("Sum"), r.total, var + " Sum");
    expect_close(v("StdDev"), r.sd, var + " StdDev");
  }
}

// ---------------------------------------------------------------------------

TEST_F(TaylorStep, StratifiedClusterSampleWithPopulationTotalsAndDesignEffects) {
  // TOTAL= data set: PSUs in the population of each stratum.
  write("tot", "st,_TOTAL_\n1,10\n2,8\n3,20\n");
  ProgramOutput out =
      run("proc orvantis data=d total=tot mean stderr sum std clm df deff nobs nmiss;"
          " strata st; cluster psu; weight w; var y x; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  Design d;
  d.cluster = true;
  auto n = psus_per_stratum(kRows);
  std::map<int, double> N = {{1, 10}, {2, 8}, {3, 20}};
  double sn = 0, snf = 0;
  for (auto &[h, nh] : n) {
    d.fraction[h] = nh / N[h];
    sn += nh;
    snf += N[h];
  }
  d.overall_fraction = sn / snf;
  for (char v : {'y', 'x'}) {
    auto r = taylor_ref::estimate(obs_of(kRows, v), d);
    std::string name(1, v);
    expect_statistics(out, name, "", r);
    expect_close(out.value("Statistics", name, "DEFF"), r.deff, name + " DEFF");
    expect_close(out.value("Statistics", name, "N"), r.n, name + " N");
    expect_close(out.value("Statistics", name, "NMiss"), r.nmiss, name + " NMiss");
  }
  // y is missing twice: its design is counted from the observations with values.
  EXPECT_EQ(out.value("Statistics", "y", "N"), 28);
  const auto *strata = out.entry("Summary", "Number of Strata");
  ASSERT_NE(strata, nullptr);
  EXPECT_EQ(strata->number, 3);
  EXPECT_EQ(out.entry("Summary", "Number of Clusters")->number, 9);
}

// A categorical variable of many levels over many PSUs: each level's PSUs
// are few and scattered, the others of a stratum enter its variance in runs
// (with values -u p / W); every level as the formulas give it.
TEST_F(TaylorStep, ACategoricalVariableOfManyLevelsOverManyPsus) {
  uint64_t seed = 777;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (double)(seed >> 11) / 9007199254740992.0;
  };
  std::string csv = "st,psu,w,code\n";
  std::vector<Obs> obs;
  for (int i = 0; i < 240; ++i) {
    Obs o;
    o.stratum = 1 + i % 3;
    o.psu = o.stratum * 100 + (i / 3) % 40;
    o.w = 0.5 + 4 * next();
    o.y = next() < 0.04 ? NAN : (double)(int)(1 + 30 * next());
    obs.push_back(o);
    char code[8] = "";
    if (!std::isnan(o.y)) std::snprintf(code, sizeof code, "L%02d", (int)o.y);
    csv += std::to_string(o.stratum) + "," + std::to_string(o.psu) + "," + csv_number(o.w) + "," + code + "\n";
  }
  write("codes", csv);
  Design d;
  d.cluster = true;
  ProgramOutput out = run("proc orvantis data=codes mean stderr clm df; strata st; cluster psu; weight w; class code;"
                          " var code; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  for (int level = 1; level <= 30; ++level) {
    char name[8];
    std::snprintf(name, sizeof name, "L%02d", level);
    bool seen = false;
    for (const Obs &o : obs) seen = seen || o.y == level;
    if (!seen) continue;
    expect_statistics(out, "code", name, taylor_ref::proportion(obs, d, level, false), 0, false);
  }
}

// Levels that some strata do not have: the variance of each level's
// proportion takes every unit of such a stratum with the value -u p / W, and
// the strata table counts nothing of the level there.  With and without
// clusters, sampling rates and NOMCAR, for a variable of many levels (each in
// one or two strata) and one of a few, every level against the formulas and
// every count of the strata table against the rows.
TEST_F(TaylorStep, LevelsAbsentFromSomeStrata) {
  uint64_t seed = 4242;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (double)(seed >> 11) / 9007199254740992.0;
  };
  // code: stratum 1 has levels 1-6, stratum 2 levels 1 and 7-12, stratum 3
  // levels 1, 7 and 13-18; few groups them as 1, 2-6, 7-12 and 13-18.  PSU
  // 22 has no value at all, some other rows none either.
  const std::map<int, std::vector<int>> levels = {
      {1, {1, 2, 3, 4, 5, 6}}, {2, {1, 7, 8, 9, 10, 11, 12}}, {3, {1, 7, 13, 14, 15, 16, 17, 18}}};
  const std::map<int, int> psus = {{1, 4}, {2, 3}, {3, 5}};
  auto few_of = [](double l) { return std::isnan(l) ? l : l == 1 ? 1 : l <= 6 ? 2 : l <= 12 ? 3 : 4; };
  auto letter = [](double l) { return std::isnan(l) ? std::string() : std::string(1, (char)('A' + (int)l - 1)); };
  std::vector<Obs> code, few;
  std::string csv = "st,psu,w,code,few\n";
  for (const auto &[h, count] : psus) {
    size_t turn = 0;  // the stratum's levels in turn, over its rows with a value
    for (int k = 1; k <= count; ++k)
      for (int i = 0; i < 8; ++i) {
        Obs o;
        o.stratum = h;
        o.psu = h * 10 + k;
        o.w = 0.5 + 3 * next();
        const std::vector<int> &have = levels.at(h);
        o.y = o.psu == 22 || next() < 0.08 ? NAN : have[turn++ % have.size()];
        code.push_back(o);
        o.y = few_of(o.y);
        few.push_back(o);
        csv += std::to_string(h) + "," + std::to_string(o.psu) + "," + csv_number(o.w) + "," + letter(code.back().y) +
               "," + letter(o.y) + "\n";
      }
  }
  write("lv", csv);
  auto seen = [](const std::vector<Obs> &obs, int level) {
    return std::any_of(obs.begin(), obs.end(), [&](const Obs &o) { return o.y == level; });
  };
  size_t code_levels = 0, few_levels = 0;
  for (int level = 1; level <= 18; ++level) {
    code_levels += seen(code, level);
    few_levels += level <= 4 && seen(few, level);
  }
  ASSERT_EQ(code_levels, 18u);
  ASSERT_EQ(few_levels, 4u);
  const size_t strata_rows = 3 * (code_levels + few_levels);
  write("rates", "st,_RATE_\n1,0.1\n2,0.25\n3,0.05\n");
  struct Var {
    const char *name;
    const std::vector<Obs> *obs;
    int levels;
  } vars[] = {{"code", &code, 18}, {"few", &few, 4}};
  for (bool cluster : {true, false})
    for (bool rates : {false, true})
      for (bool nomcar : {false, true}) {
        SCOPED_TRACE(std::string(cluster ? "cluster" : "no cluster") + (rates ? ", rates" : "") +
                     (nomcar ? ", nomcar" : ""));
        ProgramOutput out = run(std::string("proc orvantis data=lv mean stderr clm df deff") +
                                (rates ? " rate=rates" : "") + (nomcar ? " nomcar" : "") + "; strata st / list;" +
                                (cluster ? " cluster psu;" : "") + " weight w; var code few; run;");
        ASSERT_EQ(out.return_code(), 0) << out.log;
        Design d;
        d.cluster = cluster;
        d.nomcar = nomcar;
        if (rates) d.fraction = {{1, 0.1}, {2, 0.25}, {3, 0.05}};
        for (const Var &v : vars)
          for (int level = 1; level <= v.levels; ++level) {
            if (!seen(*v.obs, level)) continue;
            const std::string name = letter(level);
            const auto r = taylor_ref::proportion(*v.obs, d, level, false);
            expect_statistics(out, v.name, name, r, 0, false);
            if (!rates) expect_close(out.value("Statistics", v.name, "DEFF", name), r.deff, "DEFF " + name);
          }
        // The strata table: a row per stratum, variable and level, with the
        // level's observations and PSUs in the stratum.
        auto tables = out.outputs("StrataInfo");
        ASSERT_EQ(tables.size(), 1u);
        const auto &cols = tables[0]->member("columns")->items;
        auto column = [&](const std::string &name) {
          for (size_t i = 0; i < cols.size(); ++i)
            if (cols[i].member("name")->text == name) return (int)i;
          ADD_FAILURE() << "no column " << name;
          return 0;
        };
        const int st = column("st"), var = column("VarName"), level = column("VarLevel"), n = column("N");
        const int clusters = cluster ? column("Clusters") : -1;
        const auto &rows = tables[0]->member("rows")->items;
        ASSERT_EQ(rows.size(), strata_rows);
        for (const auto &row : rows) {
          const int h = std::stoi(row.items[(size_t)st].text);  // a level: its text
          const std::string name = row.items[(size_t)var].text, text = row.items[(size_t)level].text;
          ASSERT_EQ(text.size(), 1u);
          const int l = text[0] - 'A' + 1;
          double count = 0;
          std::set<int> units;
          for (const Obs &o : name == "code" ? code : few)
            if (o.stratum == h && o.y == l) {
              count += 1;
              units.insert(o.psu);
            }
          const std::string where = "stratum " + std::to_string(h) + " " + name + "=" + text;
          EXPECT_EQ(row.items[(size_t)n].number, count) << where;
          if (cluster) EXPECT_EQ(row.items[(size_t)clusters].number, (double)units.size()) << where;
        }
      }
}

TEST_F(TaylorStep, CategoricalVariableProportionsAndTheMissingLevel) {
  Design d;
  d.cluster = true;
  for (bool missing_level : {false, true}) {
    SCOPED_TRACE(missing_level ? "MISSING" : "no MISSING");
    ProgramOutput out = run(std::string("proc orvantis data=d mean stderr clm df deff") +
                            (missing_level ? " missing" : "") + "; strata st; cluster psu; weight w; class sex;"
                            " var sex; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    auto s = obs_of(kRows, 's');
    auto f = taylor_ref::proportion(s, d, 0, missing_level);
    auto m = taylor_ref::proportion(s, d, 1, missing_level);
    expect_statistics(out, "sex", "F", f, 0, false);
    expect_statistics(out, "sex", "M", m, 0, false);
    expect_close(out.value("Statistics", "sex", "DEFF", "F"), f.deff, "DEFF F");
    auto rows = out.outputs("Statistics")[0]->member("rows")->items.size();
    if (missing_level) {
      // The missing level has its own row, whose N counts the missing values.
      // The missing level sorts first; its row shows its own proportion.
      ASSERT_EQ(rows, 3u);
      auto miss = taylor_ref::proportion(s, d, NAN, true);
      const auto &first = out.outputs("Statistics")[0]->member("rows")->items[0].items;
      EXPECT_EQ(first[1].text, "");
      expect_close(first[2].number, miss.mean, "Mean of the missing level");
      expect_close(first[3].number, miss.se, "StdErr of the missing level");
      EXPECT_NEAR(f.mean + m.mean + miss.mean, 1.0, 1e-12);
    } else {
      ASSERT_EQ(rows, 2u);
      EXPECT_NEAR(f.mean + m.mean, 1.0, 1e-12);
    }
  }
}

// Numeric codes of 13 or more digits (account numbers, school codes) that
// differ only past the twelfth character are distinct strata, clusters and
// domain levels: the estimates are those of the same design with short
// codes, on the engine's path and on the observation store's alike, and the
// tables show every code in full.
TEST_F(TaylorStep, LongNumericCodesAreDistinctLevels) {
  std::string csv = "st,psu,w,y\n";
  for (const Row &r : kRows)
    csv += "10000000000" + std::to_string(r.st) + ",1964733609792" + std::to_string(r.psu) + "," + csv_number(r.w) +
           "," + csv_number(r.y) + "\n";
  write("long", csv);
  ProgramOutput out = run("proc orvantis data=long mean stderr df nclu geomean; strata st; cluster psu; weight w;"
                          " var y; domain psu; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  Design d;
  d.cluster = true;
  auto r = taylor_ref::estimate(obs_of(kRows, 'y'), d);
  expect_close(out.value("Statistics", "y", "Mean"), r.mean, "Mean");
  expect_close(out.value("Statistics", "y", "StdErr"), r.se, "StdErr");
  expect_close(out.value("Statistics", "y", "DF"), 9 - 3, "DF");
  expect_close(out.value("Statistics", "y", "Clusters"), 9, "Clusters");
  // Every PSU is a domain level of its own, shown with its whole code.
  const auto &rows = out.outputs("Domain").at(0)->member("rows")->items;
  EXPECT_EQ(rows.size(), 9u);
  EXPECT_NE(out.listing.find("19647336097929"), std::string::npos) << out.listing;
}

// Two kinds of missing value ('.' and '.A') of a numeric class variable:
// under NOMCAR the design-effect base counts the observations with values
// whatever the kind of their missing neighbours; under MISSING each kind is a
// level with its own proportion.
TEST_F(TaylorStep, TheKindsOfMissingValueChangeNoStatistic) {
  const char *kinds[] = {".", ".A"};
  std::string csv = "st,psu,w,k\n";
  std::vector<Obs> with_kinds, one_kind;
  for (size_t i = 0; i < kRows.size(); ++i) {
    const Row &r = kRows[i];
    const bool missing = i % 3 == 0;  // ten missing values, alternately . and .A
    const char *kind = kinds[(i / 3) % 2];
    csv += std::to_string(r.st) + "," + std::to_string(r.psu) + "," + csv_number(r.w) + "," +
           (missing ? std::string(kind) : std::string(r.sex[0] == 'M' ? "2" : "1")) + "\n";
    Obs o;
    o.stratum = r.st;
    o.psu = r.psu;
    o.w = r.w;
    o.y = missing ? NAN : (r.sex[0] == 'M' ? 2 : 1);
    one_kind.push_back(o);
    o.y = missing ? ((i / 3) % 2 ? -2 : -1) : o.y;  // the kinds as levels of their own
    with_kinds.push_back(o);
  }
  write("k", csv);
  Design d;
  d.cluster = true;
  for (const char *option : {"nomcar", ""}) {
    SCOPED_TRACE(option);
    d.nomcar = *option != 0;
    ProgramOutput out = run(std::string("proc orvantis data=k mean stderr deff ") + option +
                            "; strata st; cluster psu; weight w; class k; var k; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    for (double level : {1.0, 2.0}) {
      auto r = taylor_ref::proportion(one_kind, d, level, false);
      const std::string l = level == 1 ? "1" : "2";
      expect_close(out.value("Statistics", "k", "Mean", l), r.mean, "Mean " + l);
      expect_close(out.value("Statistics", "k", "StdErr", l), r.se, "StdErr " + l);
      expect_close(out.value("Statistics", "k", "DEFF", l), r.deff, "DEFF " + l);
    }
  }
  d.nomcar = false;
  ProgramOutput out =
      run("proc orvantis data=k mean stderr deff missing; strata st; cluster psu; weight w; class k; var k; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  ASSERT_EQ(out.outputs("Statistics")[0]->member("rows")->items.size(), 4u);
  const struct {
    const char *text;
    double level;
  } levels[] = {{".", -1}, {"A", -2}, {"1", 1}, {"2", 2}};
  for (const auto &l : levels) {
    auto r = taylor_ref::proportion(with_kinds, d, l.level, false);
    expect_close(out.value("Statistics", "k", "Mean", l.text), r.mean, std::string("Mean ") + l.text);
    expect_close(out.value("Statistics", "k", "DEFF", l.text), r.deff, std::string("DEFF ") + l.text);
  }
}

TEST_F(TaylorStep, NomcarCountsUnitsWithoutValuesAsZeroUnits) {
  // PSU 5 loses every value of y.
  std::vector<Row> rows = kRows;
  for (Row &r : rows)
    if (r.psu == 5) r.y = NAN;
  write("d", csv_of(rows));
  for (bool nomcar : {false, true}) {
    SCOPED_TRACE(nomcar ? "NOMCAR" : "no NOMCAR");
    ProgramOutput out = run(std::string("proc orvantis data=d mean stderr sum std clm df") + (nomcar ? " nomcar" : "") +
                            "; strata st; cluster psu; weight w; var y; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    Design d;
    d.cluster = true;
    d.nomcar = nomcar;
    auto r = taylor_ref::estimate(obs_of(rows, 'y'), d);
    expect_statistics(out, "y", "", r);
    // With NOMCAR the degrees of freedom count every PSU: 9 - 3.
    if (nomcar) EXPECT_EQ(out.value("Statistics", "y", "DF"), 6);
    if (!nomcar) EXPECT_EQ(out.value("Statistics", "y", "DF"), 5);
    const auto *hidden = out.outputs("VarianceEstimation")[0]->member("hidden");
    EXPECT_EQ(hidden != nullptr && hidden->boolean, !nomcar);
  }
}

TEST_F(TaylorStep, SingleUnitStratumHasItsNoteAndTheOtherStrataCarryTheVariance) {
  std::vector<Row> rows = kRows;
  for (Row &r : rows)
    if (r.psu == 5) r.psu = 4;  // stratum 2 keeps one PSU
  write("d", csv_of(rows));
  ProgramOutput out = run("proc orvantis data=d mean stderr sum std clm df; strata st; cluster psu; weight w;"
                          " var y; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  EXPECT_TRUE(out.has_message(625, 360));
  Design d;
  d.cluster = true;
  auto r = taylor_ref::estimate(obs_of(rows, 'y'), d);
  expect_statistics(out, "y", "", r);
  EXPECT_EQ(out.value("Statistics", "y", "DF"), 8 - 3);
  // Without CLUSTER a stratum of one observation gives the other note.
  std::vector<Row> one = kRows;
  one.erase(std::remove_if(one.begin(), one.end(), [](const Row &x) { return x.st == 2 && x.psu != 4; }), one.end());
  one.erase(std::remove_if(one.begin(), one.end(), [](const Row &x) { return x.st == 2 && x.w != 1.99; }), one.end());
  write("d", csv_of(one));
  out = run("proc orvantis data=d mean stderr; strata st; weight w; var y; run;");
  EXPECT_TRUE(out.has_message(625, 361));
  auto r2 = taylor_ref::estimate(obs_of(one, 'y'), Design{});
  expect_close(out.value("Statistics", "y", "StdErr"), r2.se, "StdErr without clusters");
}

TEST_F(TaylorStep, ByGroupsGiveEachGroupItsOwnTables) {
  std::vector<Row> rows = kRows;
  for (Row r : kRows) {
    r.grp = 2;
    r.y = std::isnan(r.y) ? r.y : r.y * 1.5 + r.st;
    rows.push_back(r);
  }
  write("d", csv_of(rows));
  ProgramOutput out = run("proc orvantis data=d mean stderr sum std clm df; by grp; strata st; cluster psu;"
                          " weight w; var y; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  ASSERT_EQ(out.outputs("Statistics").size(), 2u);
  ASSERT_EQ(out.outputs("Summary").size(), 2u);
  Design d;
  d.cluster = true;
  for (int g = 1; g <= 2; ++g) {
    auto r = taylor_ref::estimate(obs_of(rows, 'y', g), d);
    expect_statistics(out, "y", "", r, (size_t)(g - 1));
    const auto *by = out.outputs("Statistics")[(size_t)g - 1]->member("by");
    ASSERT_NE(by, nullptr);
    EXPECT_EQ(by->items[0].member("value")->number, g);
  }
}

TEST_F(TaylorStep, TotalAndRateAsNumbersAndAsDataSets) {
  struct Case {
    const char *options;
    std::function<void(Design &)> fractions;
  };
  const double n = 30;
  std::vector<Case> cases = {
      {"total=300", [&](Design &d) { d.fraction[1] = d.fraction[2] = d.fraction[3] = n / 300; }},
      {"rate=5", [&](Design &d) { d.fraction[1] = d.fraction[2] = d.fraction[3] = 0.05; }},
      {"rate=0.2", [&](Design &d) { d.fraction[1] = d.fraction[2] = d.fraction[3] = 0.2; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options);
    // Without strata and clusters: every observation is a unit.
    ProgramOutput out = run(std::string("proc orvantis data=d mean stderr sum std clm df deff ") + c.options +
                            "; weight w; var x; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    Design d;
    c.fractions(d);
    std::vector<Obs> x = obs_of(kRows, 'x');
    for (Obs &o : x) o.stratum = 1;
    d.fraction = {{1, d.fraction[1]}};
    d.overall_fraction = d.fraction[1];
    auto r = taylor_ref::estimate(x, d);
    expect_statistics(out, "x", "", r);
    expect_close(out.value("Statistics", "x", "DEFF"), r.deff, "DEFF");
  }
  // Per-stratum rates from a RATE= data set, in percent and as fractions.
  write("rates", "st,_RATE_\n1,10\n2,0.25\n3,5\n");
  ProgramOutput out = run("proc orvantis data=d rate=rates mean stderr sum std clm df; strata st; cluster psu;"
                          " weight w; var y; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  Design d;
  d.cluster = true;
  d.fraction = {{1, 0.10}, {2, 0.25}, {3, 0.05}};
  expect_statistics(out, "y", "", taylor_ref::estimate(obs_of(kRows, 'y'), d));
}

// A TOTAL= or RATE= data set that lists a stratum twice (or, without
// STRATA, has two rows) ends the group with an error naming the stratum:
// no row silently wins over another.
TEST_F(TaylorStep, ATotalsDataSetWithARepeatedStratumIsAnError) {
  write("tot2", "st,_TOTAL_\n1,10\n2,8\n2,9\n3,20\n");
  write("rat2", "st,_RATE_\n1,10\n3,5\n2,20\n1,10\n");
  write("one2", "_TOTAL_\n300\n400\n");
  struct Case {
    const char *program;
    const char *error;
  } cases[] = {
      {"proc orvantis data=d total=tot2 mean; strata st; cluster psu; weight w; var y; run;",
       "ERROR: Stratum 2 (st=2) has 2 rows in the data set tot2; give each stratum one row."},
      {"proc orvantis data=d rate=rat2 mean; strata st; weight w; var y; run;",
       "ERROR: Stratum 1 (st=1) has 2 rows in the data set rat2; give each stratum one row."},
      {"proc orvantis data=d total=one2 mean; weight w; var y; run;",
       "ERROR: The data set one2 has 2 rows for this BY group; without STRATA it needs one."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.program);
    ProgramOutput out = run(c.program);
    EXPECT_EQ(out.return_code(), 1008);
    EXPECT_NE(out.log.find(c.error), std::string::npos) << out.log;
    EXPECT_TRUE(out.outputs("Statistics").empty());
  }
}

TEST_F(TaylorStep, AlphaSetsTheConfidenceLevelOfTheLimits) {
  ProgramOutput out = run("proc orvantis data=d alpha=0.1 mean stderr clm df; strata st; cluster psu; weight w;"
                          " var y; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  Design d;
  d.cluster = true;
  d.alpha = 0.1;
  expect_statistics(out, "y", "", taylor_ref::estimate(obs_of(kRows, 'y'), d), 0, false);
  const auto *conf = out.outputs("Statistics")[0]->member("attributes")->member("Confidence");
  ASSERT_NE(conf, nullptr);
  EXPECT_NEAR(conf->number, 90, 1e-12);
}

TEST_F(TaylorStep, StackingPutsEveryStatisticInOneRow) {
  ProgramOutput out = run("proc orvantis data=d stacking mean stderr; strata st; cluster psu; weight w;"
                          " class sex; var y sex; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  const auto *t = out.outputs("Statistics")[0];
  EXPECT_EQ(t->member("template")->text, "Vorn.Orvantis.StackingStatistics");
  ASSERT_EQ(t->member("rows")->items.size(), 1u);
  std::map<std::string, double> cell;
  const auto &cols = t->member("columns")->items;
  const auto &row = t->member("rows")->items[0].items;
  for (size_t i = 0; i < cols.size(); ++i)
    if (row[i].type == qum::data::JsonValue::Number) cell[cols[i].member("name")->text] = row[i].number;
  Design d;
  d.cluster = true;
  auto y = taylor_ref::estimate(obs_of(kRows, 'y'), d);
  auto f = taylor_ref::proportion(obs_of(kRows, 's'), d, 0, false);
  expect_close(cell["y_Mean"], y.mean, "y_Mean");
  expect_close(cell["y_StdErr"], y.se, "y_StdErr");
  expect_close(cell["sex=F_Mean"], f.mean, "sex=F_Mean");
  expect_close(cell["sex=F_StdErr"], f.se, "sex=F_StdErr");
}

TEST_F(TaylorStep, VarheaderNamesTheStrataColumnsOfTheStrataTable) {
  write("d", csv_of(kRows), R"({"variables": {"st": {"label": "Design stratum"}}})");
  struct Case {
    const char *option;
    const char *header;
  } cases[] = {{"", "st"}, {"varheader=label", "Design stratum"}, {"varheader=namelabel", "st (Design stratum)"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.option);
    ProgramOutput out = run(std::string("proc orvantis data=d mean ") + c.option +
                            "; strata st / list; cluster psu; weight w; var y; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    auto tables = out.outputs("StrataInfo");
    ASSERT_EQ(tables.size(), 1u);
    const auto &cols = tables[0]->member("columns")->items;
    ASSERT_GE(cols.size(), 2u);
    const auto *header = cols[1].member("header");
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->text, c.header);
    // One row per stratum and analysis column; nObs counts the stratum's observations.
    ASSERT_EQ(tables[0]->member("rows")->items.size(), 3u);
    EXPECT_EQ(tables[0]->member("rows")->items[0].items[2].number, 11);
  }
}

// ---- mended faults ----------------------------------------------------------

TEST_F(TaylorStep, CensusLeavesTheDesignEffectMissingWithANote) {
  for (const char *opt : {"rate=1", "rate=100", "total=30"}) {
    SCOPED_TRACE(opt);
    ProgramOutput out = run(std::string("proc orvantis data=d mean stderr deff ") + opt + "; weight w; var x; run;");
    EXPECT_EQ(out.return_code(), 4) << out.log;
    EXPECT_TRUE(out.has_message(626, 409));
    EXPECT_TRUE(std::isnan(out.value("Statistics", "x", "DEFF")));
    // A census has no sampling variance.
    EXPECT_EQ(out.value("Statistics", "x", "StdErr"), 0);
  }
}

TEST_F(TaylorStep, ByGroupWithoutTotalsIsSkippedAndTheCodeIsUnchanged) {
  std::vector<Row> rows = kRows;
  for (Row r : kRows) {
    r.grp = 2;
    rows.push_back(r);
  }
  write("d", csv_of(rows));
  // Group 1 has no totals and is skipped with an ERROR; the step's code is
  // that of group 2 alone: 0, or 4 where its totals equal its PSU counts
  // (3, 2 and 4: a census, whose design effect is missing with a WARNING).
  struct Case {
    const char *totals, *statistics;
    int32_t rc;
    bool census;
  } cases[] = {
      {"grp,st,_TOTAL_\n2,1,10\n2,2,8\n2,3,20\n", "mean", 0, false},
      {"grp,st,_TOTAL_\n2,1,10\n2,2,8\n2,3,20\n", "mean deff", 0, false},
      {"grp,st,_TOTAL_\n2,1,3\n2,2,2\n2,3,4\n", "mean deff", 4, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.statistics) + (c.census ? " census" : ""));
    write("tot", c.totals);
    ProgramOutput out = run(std::string("proc orvantis data=d total=tot ") + c.statistics +
                            "; by grp; strata st; cluster psu; weight w; var y; run;");
    EXPECT_EQ(out.return_code(), c.rc) << out.log;
    EXPECT_TRUE(out.has_message(625, 14));
    EXPECT_EQ(out.has_message(626, 409), c.census) << out.log;
    // Only the matched group has its tables.
    ASSERT_EQ(out.outputs("Statistics").size(), 1u);
    EXPECT_EQ(out.outputs("Statistics")[0]->member("by")->items[0].member("value")->number, 2);
  }
}

// With BY variables, a data set of totals, rates or controls that lacks one
// of them, or holds it with the other type, ends the step at its set-up with
// 1008 and an ERROR naming the variable and the data set.
TEST_F(TaylorStep, ByVariablesMissingFromTheTotalsAreNamed) {
  write("d", csv_of(kRows));
  struct Case {
    const char *option, *data, *by;
    int message;
    const char *text;
  } cases[] = {
      {"total=tot", "st,_TOTAL_\n1,10\n2,8\n3,20\n", "grp", 9112,
       "ERROR: The TOTAL= data set tot lacks the BY variable grp of the input data set d; with BY variables it must "
       "hold each of them"},
      {"rate=tot", "st,_RATE_\n1,10\n2,8\n3,20\n", "grp", 9112,
       "ERROR: The RATE= data set tot lacks the BY variable grp of the input data set d;"},
      // The second BY variable is the one missing.
      {"total=tot", "grp,st,_TOTAL_\n1,1,10\n1,2,8\n1,3,20\n", "grp sex notsorted", 9112,
       "ERROR: The TOTAL= data set tot lacks the BY variable sex of the input data set d;"},
      {"total=tot", "grp,st,_TOTAL_\nA,1,10\nA,2,8\nA,3,20\n", "grp", 9113,
       "ERROR: The BY variable grp is character in the TOTAL= data set tot but not in the input data set;"},
      {"", "sex,_PSTOTAL_\nF,50\nM,40\n", "grp", 9112,
       "ERROR: The POSTTOTAL= data set tot lacks the BY variable grp of the input data set d;"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    write("tot", c.data);
    const std::string post = *c.option ? "" : " poststrata sex / posttotal=tot;";
    ProgramOutput out = run(std::string("proc orvantis data=d ") + c.option + " mean; by " + c.by +
                            "; strata st; cluster psu; weight w; var y;" + post + " run;");
    EXPECT_EQ(out.return_code(), 1008) << out.log;
    EXPECT_TRUE(out.has_message(625, c.message)) << out.log;
    EXPECT_NE(out.log.find(c.text), std::string::npos) << out.log;
    EXPECT_TRUE(out.outputs("Statistics").empty());
  }
}

TEST_F(TaylorStep, EveryByGroupIsToldApartByItsValueInTheJson) {
  // g under the format 4.1, groups in the data's order (NOTSORTED): the
  // missing values ".", "._", ".A" and the numbers 1.01 and 1.04, both "1.0".
  write("bg", "g,y\n.,1\n.,2\n._,3\n._,4\n.A,5\n.A,6\n1.01,7\n1.04,8\n",
        R"({"variables": [{"name": "g", "type": "numeric", "format": "4.1"}]})");
  ProgramOutput out = run("proc orvantis data=bg mean missing; by g notsorted; var y; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  struct Group {
    const char *value;  // nullptr: JSON null; "": a number
    double number;
    const char *formatted;
    double mean;
  } groups[] = {{nullptr, 0, ".", 1.5}, {"._", 0, "_", 3.5}, {".A", 0, "A", 5.5}, {"", 1.01, "1.0", 7},
                {"", 1.04, "1.0", 8}};
  auto tables = out.outputs("Statistics");
  ASSERT_EQ(tables.size(), std::size(groups));
  for (size_t i = 0; i < tables.size(); ++i) {
    const Group &g = groups[i];
    SCOPED_TRACE(g.formatted);
    const auto &by = tables[i]->member("by")->items.at(0);
    const auto *v = by.member("value");
    if (!g.value) EXPECT_EQ(v->type, qum::data::JsonValue::Null);
    else if (!*g.value) EXPECT_EQ(v->number, g.number);
    else EXPECT_EQ(v->text, g.value);
    EXPECT_EQ(by.member("formatted")->text, g.formatted);
    EXPECT_EQ(out.value("Statistics", "y", "Mean", "", i), g.mean);
  }
}

TEST_F(TaylorStep, EveryAllocationFailureEndsTheStepWithItsCode) {
  // Fail the n-th host allocation of the step, for every n up to the step's
  // last allocation: the step never crashes and ends above 4; a failure in
  // the BY group's work ends it with 1016.
  const std::string program =
      "proc orvantis data=d mean stderr deff; strata st / list; cluster psu; weight w; class sex; var y sex; run;";
  qum::Runtime &rt = qum::Runtime::instance();
  bool saw_1016 = false;
  int ran_through = 0;
  for (int64_t n = 0; n < 400 && ran_through < 3; ++n) {
    rt.fail_allocations_after(n);
    ProgramOutput out = run(program);
    rt.fail_allocations_after(-1);
    int32_t rc = out.return_code();
    if (rc == 0) {
      ++ran_through;
      continue;
    }
    EXPECT_GT(rc, 4) << "allocation " << n;
    if (rc == 1016) saw_1016 = true;
  }
  EXPECT_TRUE(saw_1016);
}

// A variable in a role that needs numbers (the weight, a population total
// or a sampling rate) that is character is the data's fault: the message
// names the variable and where it is, and the step ends with 1008.
TEST_F(TaylorStep, CharacterValuesInNumericRolesNameTheVariable) {
  write("ctot", "st,_TOTAL_\n1,a\n2,b\n3,c\n");
  write("crate", "st,_RATE_\n1,a\n2,b\n3,c\n");
  struct Case {
    const char *program;
    const char *text;
  } cases[] = {
      {"proc orvantis data=d mean; weight sex; var y; run;",
       "ERROR: The WEIGHT variable sex of the data set d is character; the WEIGHT statement needs a numeric "
       "variable.\n"},
      {"proc orvantis data=d total=ctot mean; strata st; weight w; var y; run;",
       "ERROR: The variable _TOTAL_ of the TOTAL= data set ctot is character; population totals and sampling rates "
       "must be numeric.\n"},
      {"proc orvantis data=d rate=crate mean; strata st; weight w; var y; run;",
       "ERROR: The variable _RATE_ of the RATE= data set crate is character; population totals and sampling rates "
       "must be numeric.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.program);
    ProgramOutput out = run(c.program);
    EXPECT_EQ(out.return_code(), 1008);
    EXPECT_NE(out.log.find(c.text), std::string::npos) << out.log;
    EXPECT_TRUE(out.outputs("Statistics").empty());
  }
}

// Rows without a weight or without a STRATA or CLUSTER value are left out,
// counted and noted like rows with a weight that is not positive; the
// estimates are those of the rows that remain.
TEST_F(TaylorStep, RowsLeftOutForMissingWeightsOrDesignValuesAreCounted) {
  std::vector<Row> rows = kRows;
  rows[2].w = NAN;     // no weight
  rows[5].st = -1;     // no stratum
  rows[12].psu = -1;   // no cluster
  rows[20].w = 0;      // a weight that is not positive
  std::string csv = "st,psu,w,y,x,sex,grp\n";
  for (const Row &r : rows)
    csv += (r.st < 0 ? "" : std::to_string(r.st)) + "," + (r.psu < 0 ? "" : std::to_string(r.psu)) + "," +
           csv_number(r.w) + "," + csv_number(r.y) + "," + csv_number(r.x) + "," + r.sex + "," + std::to_string(r.grp) + "\n";
  write("gaps", csv);
  ProgramOutput out = run("proc orvantis data=gaps mean stderr sum std clm df; strata st; cluster psu; weight w;"
                          " var x; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  for (const char *note : {"NOTE: Observations left out of the analysis because their weight is not positive: 1.\n",
                           "NOTE: Observations left out of the analysis because their weight is missing: 1.\n",
                           "NOTE: Observations left out of the analysis because a STRATA or CLUSTER variable is "
                           "missing: 2.\n"})
    EXPECT_NE(out.log.find(note), std::string::npos) << note << "\n" << out.log;
  struct Entry {
    const char *label;
    double value;
  } entries[] = {{"Number of Observations", 30},           {"Number of Observations Used", 26},
                 {"Number of Obs with Nonpositive Weights", 1}, {"Number of Obs with Missing Weights", 1},
                 {"Number of Obs with Missing Design Values", 2}};
  for (const Entry &e : entries) {
    const qum::data::JsonValue *v = out.entry("Summary", e.label);
    ASSERT_NE(v, nullptr) << e.label;
    EXPECT_EQ(v->number, e.value) << e.label;
  }
  std::vector<Row> kept;
  for (const Row &r : rows)
    if (r.st >= 0 && r.psu >= 0 && r.w > 0) kept.push_back(r);
  Design d;
  d.cluster = true;
  expect_statistics(out, "x", "", taylor_ref::estimate(obs_of(kept, 'x'), d));

  // Without a weight, and with missing values as a level (MISSING), only
  // the rows without a stratum or cluster are left out, or none.
  ProgramOutput unweighted = run("proc orvantis data=gaps mean; strata st; cluster psu; var x; run;");
  EXPECT_NE(unweighted.log.find("because a STRATA or CLUSTER variable is missing: 2.\n"), std::string::npos)
      << unweighted.log;
  EXPECT_EQ(unweighted.log.find("weight is missing"), std::string::npos) << unweighted.log;
  ProgramOutput levels = run("proc orvantis data=gaps missing mean; strata st; cluster psu; var x; run;");
  EXPECT_EQ(levels.log.find("left out"), std::string::npos) << levels.log;
}

// A p-value far below 1e-16 keeps its digits (it was 2 (1 - F), and so 0):
// 21 values 1e6 + 0, 1, 2 (seven each) have the mean 1e6 + 1, s^2 = 14 / 20
// and t = (1e6 + 1) / sqrt(0.7 / 21) with 20 DF, whose p-value is near
// 3e-123.  And with 1.5e8 DF and ALPHA=0.6 the limits need t quantiles at
// 0.3 and 0.7, which the t solver could not resolve (they were ".").
TEST_F(TaylorStep, TinyPValuesAndHugeDegreesOfFreedom) {
  std::string tiny = "y\n";
  for (int i = 0; i < 21; ++i) tiny += std::to_string(1000000 + i % 3) + "\n";
  write("tiny", tiny);
  ProgramOutput out = run("proc orvantis data=tiny mean stderr t probt df; var y; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  const double t = (1e6 + 1) / std::sqrt(0.7 / 21);
  expect_close(out.value("Statistics", "y", "t"), t, "t");
  const double p = 2 * boost::math::cdf(boost::math::complement(boost::math::students_t(20), t));
  ASSERT_GT(p, 1e-125);
  ASSERT_LT(p, 1e-120);
  EXPECT_NEAR(out.value("Statistics", "y", "Probt"), p, 1e-12 * p);

  write("rw", "y,rw1,rw2,rw3,rw4\n1,2,0,1,1\n4,0,2,1,1\n2,1,1,2,0\n7,1,1,0,2\n");
  ProgramOutput big = run("proc orvantis data=rw alpha=0.6 mean stderr clm df; var y; "
                          "repweights rw1-rw4 / df=150000000; run;");
  ASSERT_EQ(big.return_code(), 0) << big.log;
  const double mean = big.value("Statistics", "y", "Mean"), se = big.value("Statistics", "y", "StdErr");
  ASSERT_GT(se, 0);
  EXPECT_EQ(big.value("Statistics", "y", "DF"), 150000000);
  const boost::math::students_t huge(150000000);
  expect_close(big.value("Statistics", "y", "LowerCLMean"), mean + se * boost::math::quantile(huge, 0.3), "LowerCLMean");
  expect_close(big.value("Statistics", "y", "UpperCLMean"), mean + se * boost::math::quantile(huge, 0.7), "UpperCLMean");
}

}  // namespace
