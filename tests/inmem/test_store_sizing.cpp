// The observation store on many analysis variables and many BY groups of
// very different sizes (two rows to a few hundred), whose buffers take room
// for the rows they hold: every step that uses the store gives the same
// outputs to the bit with its rows held in memory, loaded in batches of a
// few hundred rows, past MEMSIZE in utility files (every group, or only the
// larger ones), and on one thread; the geometric means and post-stratified
// weights of every group, in the first and last of forty variables, are
// those computed here from the rows; and a batch of the store's rows holds
// as many rows as its width leaves within a quarter of MEMSIZE and 64 MiB.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "store/store.h"
#include "support/program_output.h"
#include "support/program_test.h"
#include "support/test_host.h"

namespace {

using orv_test::csv_number;
using orv_test::ProgramOutput;

constexpr int kVars = 40;

struct Row {
  int g, st, psu, d, ps;
  double w;
  std::vector<double> y;  // NaN: missing
};

// 36 BY groups of 2, 3, 5, 40, 170 and 420 rows in turn; in a group, 2
// strata, PSUs of 3 rows, 3 DOMAIN levels and 2 post-strata over the rows;
// y1-y40 positive, about 1 in 30 missing.
std::vector<Row> wide_groups() {
  std::mt19937 gen(71);
  auto draw = [&](int n) { return (int)(gen() % (uint32_t)n); };
  const int sizes[] = {2, 3, 5, 40, 170, 420};
  std::vector<Row> out;
  for (int g = 1; g <= 36; ++g)
    for (int i = 0; i < sizes[(g - 1) % 6]; ++i) {
      Row r;
      r.g = g;
      r.st = i % 2 + 1;
      r.psu = i / 3 + 1;
      r.d = draw(3) + 1;
      r.ps = i % 2 + 1;
      r.w = 1 + (double)draw(16) * 0.25;
      for (int k = 0; k < kVars; ++k) r.y.push_back(draw(30) == 0 ? NAN : 0.5 + (double)draw(4000) * 0.01 + k);
      out.push_back(r);
    }
  return out;
}

std::string csv_of(const std::vector<Row> &rows) {
  std::string s = "g,st,psu,d,ps,w";
  for (int k = 1; k <= kVars; ++k) s += ",y" + std::to_string(k);
  s += "\n";
  for (const Row &r : rows) {
    s += std::to_string(r.g) + "," + std::to_string(r.st) + "," + std::to_string(r.psu) + "," + std::to_string(r.d) +
         "," + std::to_string(r.ps) + "," + csv_number(r.w);
    for (double y : r.y) s += "," + (std::isnan(y) ? std::string() : csv_number(y));
    s += "\n";
  }
  return s;
}

class StoreSizing : public orv_test::ProgramTest {
 protected:
  StoreSizing() : ProgramTest("orv-storesize") {}
  void SetUp() override {
    rows_ = wide_groups();
    write("wide", csv_of(rows_));
  }
  // What a run gives: its outputs' JSON, its listing and the OUT= data set.
  struct Result {
    int32_t rc;
    std::string outputs, listing, out_data, log;
  };
  Result result(const std::string &options, const std::string &step) {
    ProgramOutput o = run(options + " " + step);
    const size_t at = o.json_text.find("\"outputs\":");
    return {o.return_code(), at == std::string::npos ? std::string() : o.json_text.substr(at), o.listing,
            scratch_.exists("psw.csv") ? scratch_.read("psw.csv") : std::string(), o.log};
  }
  std::vector<Row> rows_;
};

TEST_F(StoreSizing, ManyVariablesAndGroupsGiveTheSameOutputsHeldAndInFiles) {
  const std::string design = " by g; strata st; cluster psu; weight w;";
  const std::string all = " var y1-y40;";
  const struct {
    const char *name;
    std::string step;
  } cases[] = {
      {"geometric means", "geomean allgeo;" + design + all},
      {"geometric means in levels, strata", "geomean gmstderr; by g; strata st; weight w;" + all + " domain d;"},
      {"post-strata", "mean stderr median;" + design + all + " poststrata ps / posttotal=(100 120) out=psw;"},
      {"domain covariances", "mean;" + design + all + " domain d / cov;"},
      {"NOMCAR quantiles in levels", "nomcar quartiles;" + design + all + " domain d;"},
      {"histograms", "mean plots=histogram;" + design + " var y1-y6 y40;"},
  };
  // MEMSIZE 1: every group's rows in utility files; 40000: the groups of a
  // few rows held, those of hundreds in files; 200000: every group's rows
  // held, the loads of the larger groups in batches of 256 rows (a quarter of
  // MEMSIZE holds fewer).
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string step = std::string("proc orvantis data=wide ") + c.step + " run;";
    const std::string graphics = std::string(c.name) == "histograms" ? " graphics" : "";
    const Result held = result("options memsize=536870912 threads cpucount=8" + graphics + ";", step);
    ASSERT_LE(held.rc, 4) << held.log;
    ASSERT_NE(held.outputs.find("\"name\""), std::string::npos);
    for (const char *options : {"memsize=1 threads cpucount=8", "memsize=40000 threads cpucount=8",
                                "memsize=200000 threads cpucount=8", "memsize=536870912 threads cpucount=1",
                                "memsize=40000 threads cpucount=1"}) {
      SCOPED_TRACE(options);
      const Result other = result(std::string("options ") + options + graphics + ";", step);
      ASSERT_EQ(held.rc, other.rc) << other.log;
      EXPECT_EQ(held.outputs, other.outputs);
      EXPECT_EQ(held.listing, other.listing);
      EXPECT_EQ(held.out_data, other.out_data);
    }
  }
}

// The geometric mean of y1 and of y40 in every group: exp of the weighted
// mean of ln y over the group's rows with y.
TEST_F(StoreSizing, GeometricMeansOfEveryGroupInTheFirstAndLastVariables) {
  for (const char *memsize : {"536870912", "1"}) {
    SCOPED_TRACE(memsize);
    ProgramOutput out = run(std::string("options memsize=") + memsize +
                            "; proc orvantis data=wide geomean; by g; weight w; var y1-y40; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    const auto tables = out.outputs("GeometricMeans");
    ASSERT_EQ(tables.size(), 36u);
    for (int g = 1; g <= 36; ++g)
      for (int k : {0, kVars - 1}) {
        SCOPED_TRACE("group " + std::to_string(g) + ", y" + std::to_string(k + 1));
        double W = 0, L = 0;
        for (const Row &r : rows_)
          if (r.g == g && !std::isnan(r.y[(size_t)k])) W += r.w, L += r.w * std::log(r.y[(size_t)k]);
        const double want = std::exp(L / W);
        const double got = orv_test::keyed_number(*tables[(size_t)g - 1], {{"VarName", "y" + std::to_string(k + 1)}},
                                                  "GeoMean");
        EXPECT_NEAR(got, want, 1e-12 * want);
      }
  }
}

// The post-stratified weights of OUT=: in every group each row's weight
// times its post-stratum's control over the post-stratum's weight sum.
TEST_F(StoreSizing, PostStratifiedWeightsOfEveryGroup) {
  for (const char *memsize : {"536870912", "40000", "1"}) {
    SCOPED_TRACE(memsize);
    ProgramOutput out = run(std::string("options memsize=") + memsize +
                            "; proc orvantis data=wide mean; by g; weight w; var y1-y40;"
                            " poststrata ps / posttotal=(100 120) out=psw; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    std::map<std::pair<int, int>, double> sums;
    for (const Row &r : rows_) sums[{r.g, r.ps}] += r.w;
    std::istringstream in(scratch_.read("psw.csv"));
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    ASSERT_EQ(line.substr(line.rfind(',') + 1), "_PSWt_");
    size_t i = 0;
    for (; std::getline(in, line); ++i) {
      ASSERT_LT(i, rows_.size());
      const Row &r = rows_[i];
      const double want = r.w * (r.ps == 1 ? 100.0 : 120.0) / sums[{r.g, r.ps}];
      EXPECT_NEAR(std::stod(line.substr(line.rfind(',') + 1)), want, 1e-13 * want) << "row " << i + 1;
    }
    EXPECT_EQ(i, rows_.size());
  }
}

class StoreBatchRows : public orv_test::HostTest {};

TEST_F(StoreBatchRows, AsManyRowsAsTheirWidthLeavesWithinMemsize) {
  const struct {
    int64_t memsize, row_bytes, rows;
  } cases[] = {
      {536870912, 8, 262144},        // at most 2^18 rows
      {536870912, 256, 262144},      // 64 MiB just holds 2^18 rows
      {536870912, 257, 261123},      // just past it: fewer
      {536870912, 80040, 838},       // 10,000 variables
      {536870912, 1 << 20, 256},     // at least 256 rows
      {1073741824, 1000, 67108},     // 64 MiB under a larger MEMSIZE too
      {4194304, 100, 10485},         // a quarter of MEMSIZE below 64 MiB
      {1, 8, 256},
  };
  const std::string memsize = rt().settings().options["MEMSIZE"];
  for (const auto &c : cases) {
    SCOPED_TRACE("MEMSIZE " + std::to_string(c.memsize) + ", " + std::to_string(c.row_bytes) + " bytes a row");
    rt().settings().options["MEMSIZE"] = std::to_string(c.memsize);
    EXPECT_EQ(store_batch_rows(c.row_bytes), c.rows);
  }
  rt().settings().options["MEMSIZE"] = memsize;
}

}  // namespace
