// The observation store's DOMAIN levels, each level's passes visiting its own
// rows, against the same passes with the rows in utility files (MEMSIZE below
// half of what the rows take: blocks of one row, of a few rows, of a few
// hundred, and the quantiles' levels in batches of one level or a few), on a
// layout where levels are absent from whole strata and PSUs, one level has a
// single row, one has no value of y, some rows have no level and some miss y,
// and on a larger one whose rows come in no order of stratum, PSU or level;
// and the geometric means of the levels against the Taylor linearization
// computed here.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/program_output.h"
#include "support/program_test.h"
#include "support/stratified_variance.h"

namespace {

using orv_test::csv_number;
using orv_test::ProgramOutput;

struct Row {
  int st, psu, d;  // d = 0: no level
  double w, y, x;  // y NaN: missing
  int ps;
  char c;
};

// 48 rows: 3 strata of 4 PSUs of 4 rows.  Level 1 lies everywhere; level 2
// in strata 1 and 3 but not in PSU 1; level 3 is one row; level 4's rows all
// miss y; level 5 lies in stratum 2 alone and holds its first row.
std::vector<Row> layout() {
  std::vector<Row> out;
  for (int i = 0; i < 48; ++i) {
    Row r;
    r.st = i / 16 + 1;
    r.psu = i / 4 + 1;
    if (r.st == 2)
      r.d = i % 3 == 1 ? 5 : 1;
    else
      r.d = i % 2 == 0 && r.psu != 1 ? 2 : 1;
    if (i == 5) r.d = 3;
    if (i == 9 || i == 20 || i == 40) r.d = 4;
    if (i % 11 == 7) r.d = 0;
    r.w = 1 + (double)(i * 7 % 5) * 0.5;
    r.y = r.d == 4 || i % 13 == 4 ? NAN : 5 + (double)(i * 37 % 23) * 0.7 + r.st;
    r.x = 2 + (double)(i % 7) * 0.3;
    r.ps = i % 3 + 1;
    r.c = i * 5 % 3 == 0 ? 'a' : 'b';
    out.push_back(r);
  }
  return out;
}

// 720 rows: 6 strata of 6 PSUs of 20 rows, each row's level of d drawn from
// 1 to 8 (about 1 in 20 without one; level 8 only in stratum 1, level 7
// without a value of y), then the rows shuffled (Fisher-Yates from a fixed
// seed).
std::vector<Row> shuffled_layout() {
  std::mt19937 gen(2027);
  auto draw = [&](int n) { return (int)(gen() % (uint32_t)n); };
  std::vector<Row> out;
  for (int i = 0; i < 720; ++i) {
    Row r;
    r.st = i / 120 + 1;
    r.psu = i / 20 + 1;
    r.d = draw(20) == 0 ? 0 : 1 + draw(r.st == 1 ? 8 : 7);
    r.w = 1 + (double)draw(9) * 0.25;
    r.y = r.d == 7 || draw(30) == 0 ? NAN : 3 + (double)draw(1000) * 0.013 + r.st;
    r.x = 2 + (double)draw(50) * 0.1;
    r.ps = draw(3) + 1;
    r.c = draw(3) == 0 ? 'a' : 'b';
    out.push_back(r);
  }
  for (size_t i = out.size() - 1; i > 0; --i) std::swap(out[i], out[(size_t)draw((int)i + 1)]);
  return out;
}

std::string csv_of(const std::vector<Row> &rows) {
  std::string s = "st,psu,d,w,y,x,ps,c\n";
  for (const Row &r : rows)
    s += std::to_string(r.st) + "," + std::to_string(r.psu) + "," + (r.d ? std::to_string(r.d) : "") + "," +
         csv_number(r.w) + "," + (std::isnan(r.y) ? "" : csv_number(r.y)) + "," + csv_number(r.x) + "," +
         std::to_string(r.ps) + "," + std::string(1, r.c) + "\n";
  return s;
}

class StoreLevelVisits : public orv_test::ProgramTest {
 protected:
  StoreLevelVisits() : ProgramTest("orv-storelev") {}
  void SetUp() override {
    rows_ = layout();
    write("lv", csv_of(rows_));
    write("mixed", csv_of(shuffled_layout()));
  }
  std::vector<Row> rows_;
};

// Every statistic that goes through the levels' in-memory passes or the
// store's level quantiles, with and without clusters: the held rows give
// the outputs of the rows in utility files to the bit (the JSON of every
// output) at every MEMSIZE, and so do one thread and eight.
TEST_F(StoreLevelVisits, HeldRowsGiveTheOutputsOfTheRowsInFiles) {
  const std::string ps = " poststrata ps / posttotal=(30 40 50);";
  struct Case {
    const char *name;
    std::string body;
    bool by = false;  // the data in BY order only
  } cases[] = {
      {"geometric means, clusters", "geomean gmstderr gmclm; strata st; cluster psu; weight w; var y; domain d;"},
      {"geometric means, strata", "geomean gmstderr gmclm; strata st; weight w; var y; domain d;"},
      {"geometric means, post-strata", "geomean gmstderr; strata st; cluster psu; weight w; var y; domain d;" + ps},
      {"median, post-strata", "median; strata st; cluster psu; weight w; var y; domain d;" + ps},
      {"quartiles, post-strata, strata", "quartiles; strata st; weight w; var y x; domain d;" + ps},
      {"median, NOMCAR", "median nomcar; strata st; cluster psu; weight w; var y; domain d;"},
      {"means, post-strata, class", "mean stderr sum std; strata st; cluster psu; weight w; var y c; class c;"
                                    " domain d;" + ps},
      {"means, NOMCAR, post-strata", "mean stderr nomcar; strata st; weight w; var y; domain d;" + ps},
      {"covariances, clusters", "mean; strata st; cluster psu; weight w; var y x; domain d / cov;"},
      {"covariances, post-strata", "mean; strata st; weight w; var y; domain d / cov;" + ps},
      {"ratio, post-strata", "mean; strata st; cluster psu; weight w; var y x; ratio y / x; domain d;" + ps},
      {"ratio, NOMCAR", "mean nomcar; strata st; cluster psu; weight w; var y x; ratio y / x; domain d;"},
      {"ratio, NOMCAR, strata", "mean nomcar; strata st; weight w; var y x; ratio y / x; ratio x / y; domain d;"},
      {"two requests", "geomean gmstderr; strata st; cluster psu; weight w; var y x; domain d c d*c;"},
      {"geometric means, NOMCAR, strata", "geomean gmstderr nomcar; strata st; weight w; var y x; domain d c;"},
      {"BY groups", "geomean gmstderr median; by st; cluster psu; weight w; var y; domain d;" + ps, true},
  };
  // Below half of what the rows take on both layouts: blocks of one row, of
  // about ten rows, of a few hundred (the larger layout's rows in two or
  // three blocks, the quantiles' levels in batches of one or two).
  const char *memsizes[] = {"1", "4000", "65536", "120000"};
  for (const char *data : {"lv", "mixed"})
    for (const Case &c : cases) {
      if (c.by && std::string(data) != "lv") continue;
      SCOPED_TRACE(std::string(data) + ": " + c.name);
      const std::string step = std::string("proc orvantis data=") + data + " " + c.body + " run;";
      // (The options last from run to run: each run sets both.)
      ProgramOutput held = run("options memsize=536870912 threads cpucount=8; " + step);
      ProgramOutput one = run("options memsize=536870912 threads cpucount=1; " + step);
      EXPECT_LE(held.return_code(), 4) << held.log;
      EXPECT_FALSE(held.json.member("steps")->items.empty());
      EXPECT_EQ(held.json_text, one.json_text);
      // (A run past MEMSIZE notes that its quantiles' values passed it.)
      auto outputs = [](const ProgramOutput &o) { return o.json_text.substr(o.json_text.find("\"outputs\":")); };
      for (const char *memsize : memsizes)
        for (const char *threads : {"8", "1"}) {
          if (std::string(threads) == "1" && std::string(memsize) != "4000") continue;
          SCOPED_TRACE(std::string("memsize=") + memsize + ", cpucount=" + threads);
          ProgramOutput file =
              run(std::string("options memsize=") + memsize + " threads cpucount=" + threads + "; " + step);
          ASSERT_EQ(held.return_code(), file.return_code()) << held.log << file.log;
          EXPECT_EQ(outputs(held), outputs(file));
          EXPECT_EQ(held.listing, file.listing);
        }
    }
}

// The geometric mean of each level and its standard error: the level's mean
// m of ln y and the values w e (ln y - m) / W (e = 1 for the level's rows
// with y, else 0) summed per PSU over the PSUs holding a row with y and a
// level, per stratum n / (n - 1) times their squares about the mean.
TEST_F(StoreLevelVisits, GeometricMeansOfLevelsAbsentFromStrataAndPsus) {
  ProgramOutput out = run("options memsize=536870912; proc orvantis data=lv geomean gmstderr; strata st; cluster psu;"
                          " weight w; var y; domain d; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  const auto tables = out.outputs("DomainGeoMeans");
  ASSERT_EQ(tables.size(), 1u);
  const qum::data::JsonValue &t = *tables[0];
  auto column = [&](const std::string &name) {
    const auto &cols = t.member("columns")->items;
    for (size_t i = 0; i < cols.size(); ++i)
      if (cols[i].member("name")->text == name) return i;
    ADD_FAILURE() << name;
    return size_t(0);
  };
  const auto &rows = t.member("rows")->items;
  ASSERT_EQ(rows.size(), 5u);
  for (int g = 1; g <= 5; ++g) {
    SCOPED_TRACE(g);
    double W = 0, L = 0;
    for (const Row &r : rows_)
      if (r.d == g && !std::isnan(r.y)) W += r.w, L += r.w * std::log(r.y);
    const auto &row = rows[(size_t)g - 1];
    const auto &gm = row.items[column("GeoMean")], &se = row.items[column("GMStdErr")];
    if (W == 0) {
      EXPECT_NE(gm.type, qum::data::JsonValue::Number);
      continue;
    }
    const double m = L / W;
    std::map<int, std::map<int, double>> units;
    for (const Row &r : rows_)
      if (r.d != 0 && !std::isnan(r.y)) units[r.st][r.psu] += r.d == g ? r.w * (std::log(r.y) - m) / W : 0;
    const double v = orv_test::stratified_variance(units);
    ASSERT_EQ(gm.type, qum::data::JsonValue::Number);
    EXPECT_NEAR(gm.number, std::exp(m), 1e-12 * std::exp(m));
    EXPECT_NEAR(se.number, std::exp(m) * std::sqrt(v), 1e-9 * std::exp(m) * std::sqrt(v));
  }
}

}  // namespace
