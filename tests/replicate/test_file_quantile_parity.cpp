// The replicate quantiles past MEMSIZE (their columns in utility files,
// searched by scans) give the numbers of the columns held in memory, bit for
// bit, where targets lie within the running sums' bound of cumulative
// weights: decimal weights whose ties the low parts only bound, weights
// whose digits span more than 100 binary places, and post-strata whose
// factors round; every replication method and replicate-quantile mode (the
// smoothing intervals' ends too).  The exact values of such ties are
// test_quantile_ties.cpp's; this checks that the files decide them alike.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/csv_fields.h"
#include "support/program_output.h"
#include "support/program_test.h"

namespace {

using orv_test::ProgramOutput;
using qum::data::JsonValue;

// Two strata of four PSUs of four rows, values 1 to 8 (many ties of value),
// weights drawn from `weights`, two post-strata, and four supplied
// replicate weights (the design weight times 0, 1/2, 1 or 2).
std::string rows_csv(const std::vector<double> &weights, uint32_t seed) {
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  const double times[] = {0, 0.5, 1, 2};
  std::string s = "st,cl,w,y,ps,rw1,rw2,rw3,rw4\n";
  for (int h = 1; h <= 2; ++h)
    for (int c = 0; c < 4; ++c)
      for (int k = 0; k < 4; ++k) {
        const double w = weights[next() % weights.size()];
        s += std::to_string(h) + "," + std::to_string(10 * h + c) + "," + orv_test::csv_number(w) + "," +
             std::to_string(1 + next() % 8) + "," + std::to_string(1 + next() % 2);
        for (int r = 0; r < 4; ++r) s += "," + orv_test::csv_number(w * times[next() % 4]);
        s += "\n";
      }
  return s;
}

// Every number of step i's Quantiles table, in order (NaN for a missing one).
std::vector<double> quantile_numbers(const ProgramOutput &out, size_t i) {
  std::vector<double> v;
  const auto tables = out.outputs("Quantiles", i);
  if (tables.size() != 1) return v;
  for (const JsonValue &r : tables[0]->member("rows")->items)
    for (const JsonValue &x : r.items)
      if (x.type == JsonValue::Number)
        v.push_back(x.number);
      else if (x.type != JsonValue::String)
        v.push_back(NAN);
  return v;
}

class FileQuantileParity : public orv_test::ProgramTest {
 protected:
  FileQuantileParity() : ProgramTest("orv-file-quantile-parity") {}
  ~FileQuantileParity() override { run("options memsize=536870912;"); }
};

TEST_F(FileQuantileParity, FilesDecideTiesAsMemoryDoes) {
  const std::string design = "strata st; cluster cl; weight w; var y;";
  const std::vector<std::string> methods = {
      "varmethod=jk%s quartiles; " + design,
      "varmethod=brr%s quartiles; weight w; var y; repweights rw1-rw4;",
      "varmethod=jk%s quartiles; " + design + " poststrata ps / posttotal=(7 3);",
      "varmethod=bootstrap(reps=20 seed=5 mh=(3 3)%s) quartiles; " + design,
      "varmethod=bootstrap(reps=20 seed=5%s) quartiles; " + design + " poststrata ps / posttotal=(7 3);",
  };
  const std::vector<std::string> modes = {"", " fuller1", " naiveqvar"};
  std::string program;
  size_t steps = 0;
  for (const std::string &m : methods)
    for (const std::string &mode : modes) {
      std::string step = m;
      const size_t at = step.find("%s");
      // (The bootstrap takes its default mode only.)
      const bool boot = step.find("bootstrap") != std::string::npos;
      if (boot && !mode.empty()) continue;
      step.replace(at, 2, boot || mode.empty() ? "" : "(" + mode.substr(1) + ")");
      program += "proc orvantis data=d " + step + " run;\n";
      ++steps;
    }
  const std::vector<std::pair<std::string, std::vector<double>>> weights = {
      {"decimal", {0.1, 0.2, 0.3, 0.7}},
      {"far", {std::ldexp(1.0, 40), std::ldexp(1.2345678901234567, -70), 1}},
      {"tenths", {0.1}},
  };
  for (const auto &[name, ws] : weights)
    for (uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(name + " seed " + std::to_string(seed));
      write("d", rows_csv(ws, seed));
      // (MEMSIZE holds from one program to the next.)
      const ProgramOutput memory = run("options memsize=536870912;\n" + program),
                          files = run("options memsize=256;\n" + program);
      // The second run's quantiles went to files (its NOTE), the first's not.
      EXPECT_EQ(memory.log.find("passed MEMSIZE"), std::string::npos);
      EXPECT_NE(files.log.find("passed MEMSIZE=256"), std::string::npos);
      for (size_t i = 0; i < steps; ++i) {
        SCOPED_TRACE("step " + std::to_string(i + 1));
        ASSERT_EQ(memory.return_code(i), 0) << memory.log;
        ASSERT_EQ(files.return_code(i), 0) << files.log;
        const std::vector<double> a = quantile_numbers(memory, i), b = quantile_numbers(files, i);
        ASSERT_FALSE(a.empty());
        ASSERT_EQ(a.size(), b.size());
        for (size_t k = 0; k < a.size(); ++k)
          if (std::isnan(a[k]))
            EXPECT_TRUE(std::isnan(b[k])) << k;
          else
            EXPECT_EQ(a[k], b[k]) << k;
      }
    }
}

}  // namespace
