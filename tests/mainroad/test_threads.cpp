// The host's threads change no bit of any output: whole steps on a data set
// cut into many small chunks (the test shape of qum/parallel.h) print the
// same JSON, number for number to the last bit, on 1, 2 and 8 threads and
// without threads (and, for quantiles, with their values in utility files),
// the replication methods' sums among them;
// and levels keep their order of first appearance when a level first shows
// in a later chunk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "qum/parallel.h"
#include "support/program_output.h"
#include "support/program_test.h"

namespace {

using orv_test::ProgramOutput;

// A number in the shortest text that reads back as it.
void append_number(std::string &s, double v) {
  char num[40];
  auto r = std::to_chars(num, num + sizeof num, v);
  s.append(num, r.ptr);
}

// A stratified cluster sample in no particular order (every chunk meets
// cells that earlier chunks met), with values of many digits, missing values,
// weights that are missing, zero or negative, a character class variable, a
// domain variable and a class variable of 25 levels (and missing values),
// whose stratum vectors are kept apart.  The class level "zeta" comes first,
// "alpha" first shows in row 700 and "mid" in row 1500; of the character
// variable `late`, "b" comes first, "a" first shows in row 5000 and "c" in
// row 13000 (later stretches of rows than the first).
std::string sample_csv(int rows) {
  std::mt19937_64 gen(20260518), late_gen(5);
  std::uniform_real_distribution<double> u(0, 1);
  std::string s = "st,psu,w,y1,y2,y3,c,grp,byv,late,lv\n";
  auto put = [&](double v) { append_number(s, v); };
  const char *levels[] = {"zeta", "alpha", "mid"};
  for (int i = 0; i < rows; ++i) {
    int psu = (int)(u(gen) * 300);
    int st = psu / 15;
    s += std::to_string(st + 1) + "," + std::to_string(psu + 1) + ",";
    double w = u(gen);
    if (w < 0.01)
      s += "";
    else if (w < 0.02)
      s += "0";
    else if (w < 0.025)
      s += "-1";
    else
      put(1 + 99 * w);
    s += ",";
    put(1e6 + 1000 * u(gen));  // large mean, small spread
    s += ",";
    if (u(gen) > 0.05) put(-50 + 100 * u(gen));
    s += ",";
    put(std::floor(3 * u(gen)));
    s += ",";
    int c = i < 700 ? 0 : i < 1500 ? (int)(2 * u(gen)) : (int)(3 * u(gen));
    if (u(gen) > 0.03) s += levels[c];
    s += ",";
    s += std::to_string(1 + (int)(4 * u(gen)));
    s += ",";
    s += std::to_string(1 + i * 3 / rows);
    s += ",";
    const double l = u(late_gen);
    if (l > 0.02) s += i < 5000 ? "b" : i < 13000 ? (l < 0.5 ? "a" : "b") : (l < 0.3 ? "c" : l < 0.6 ? "a" : "b");
    s += ",";
    if (i % 31 != 0) s += std::to_string(1 + (i * 7) % 25);
    s += "\n";
  }
  return s;
}

// Rows with 20 supplied replicate weights (some zero), weights that are
// missing or zero, a character class variable and a domain variable.
std::string repweights_csv(int rows) {
  std::mt19937_64 gen(20261214);
  std::uniform_real_distribution<double> u(0, 1);
  std::string s = "w,y1,y2,c,grp";
  for (int r = 1; r <= 20; ++r) s += ",rw" + std::to_string(r);
  s += "\n";
  auto put = [&](double v) { append_number(s, v); };
  const char *levels[] = {"b", "a", "c"};
  for (int i = 0; i < rows; ++i) {
    const double w = u(gen);
    if (w < 0.01)
      s += "";
    else if (w < 0.02)
      s += "0";
    else
      put(1 + 99 * w);
    s += ",";
    put(1e5 + 100 * u(gen));
    s += ",";
    if (u(gen) > 0.05) put(-5 + 10 * u(gen));
    s += ",";
    s += levels[(int)(3 * u(gen))];
    s += "," + std::to_string(1 + (int)(3 * u(gen)));
    for (int r = 0; r < 20; ++r) {
      s += ",";
      const double v = u(gen);
      if (v < 0.05)
        s += "0";
      else
        put(2 * v * (1 + 99 * w));
    }
    s += "\n";
  }
  return s;
}

class Threads : public orv_test::ProgramTest {
 protected:
  Threads() : ProgramTest("qum-threads") {}
  void SetUp() override {
    write("d", sample_csv(24000));
    write("r", repweights_csv(3000));
    qum::set_chunk_shape({64, 512});  // 47 chunks
  }
  void TearDown() override { qum::set_chunk_shape({}); }
  // The program's JSON under the options.
  std::string json(const std::string &options, const std::string &step) {
    ProgramOutput out = orv_test::run_program_output(options + "\n" + step, dir_);
    EXPECT_EQ(out.status, 0) << out.log;
    return out.json_text;
  }
};

TEST_F(Threads, EveryOutputBitTheSameOnOneTwoAndEightThreads) {
  const std::vector<std::string> steps = {
      "proc orvantis data=d mean sum var std clm cv nobs nmiss min max range sumwgt deff;"
      " strata st; cluster psu; weight w; class c; var y1 y2 y3 c; run;",
      "proc orvantis data=d mean sum; strata st; cluster psu; weight w; class c;"
      " var y1 y2; domain grp grp*c; run;",
      // A class variable of many levels, its strata's vectors kept apart.
      "proc orvantis data=d mean sum nomcar; strata st; cluster psu; weight w; class lv c; var y1 lv c; run;",
      "proc orvantis data=d mean sum; strata st; weight w; class lv; var lv y2; run;",
      "proc orvantis data=d mean; cluster psu; weight w; ratio y1 / y2; run;",
      // Ratios within domains, from the rows sorted by stratum and unit.
      "proc orvantis data=d mean; strata st; cluster psu; weight w; class c; var y1 y2 c; domain grp lv;"
      " ratio y1 / y2; ratio c / y2; run;",
      "proc orvantis data=d mean; strata st; weight w; var y1 y3; domain grp; ratio y3 / y1; run;",
      "proc orvantis data=d mean quartiles; strata st; cluster psu; weight w; var y1 y2; run;",
      "proc orvantis data=d median deciles; strata st; weight w; var y1 y3; domain grp; run;",
      "proc orvantis data=d mean quartiles; strata st; cluster psu; weight w; var y1 y2; domain grp c; run;",
      "proc orvantis data=d quartiles; weight w; var y2 y3; run;",
      // The store's levels in order of first appearance, some first met in
      // later stretches of rows, and a domain of two variables.
      "proc orvantis data=d order=data mean quartiles; strata st; cluster psu; weight w; var y1 y2;"
      " domain late grp*late; run;",
      "proc orvantis data=d order=data median; strata st; weight w; var y3; domain late; run;",
      "proc orvantis data=d mean sum; by byv; strata st; cluster psu; weight w; var y1 y2; run;",
      // The replication methods' own pass over the rows.
      "proc orvantis data=d varmethod=jk mean sum; strata st; cluster psu; weight w; class c;"
      " var y1 y2 c; domain grp; ratio y1 / y3; run;",
      "proc orvantis data=d varmethod=bootstrap(reps=20 seed=3) mean sum; strata st; weight w; var y1 y3;"
      " domain grp; run;",
      "proc orvantis data=d varmethod=jk mean sum; by byv; cluster psu; weight w; var y2; run;",
      // Replicate quantiles, estimated in batches of replicates on the threads.
      "proc orvantis data=d varmethod=jk quartiles; strata st; cluster psu; weight w; var y1 y3; domain grp; run;",
      "proc orvantis data=d varmethod=bootstrap(reps=20 seed=3) median; strata st; weight w; var y1 y2;"
      " domain grp; run;",
      // Supplied replicate weights, summed over ranges of replicates.
      "proc orvantis data=r mean sum; weight w; class c; var y1 y2 c; domain grp; ratio y1 / y2;"
      " repweights rw1-rw20 / jkcoefs=0.95; run;",
      "proc orvantis data=r mean q1 q3; var y1 y2; repweights rw1-rw20; run;",
  };
  for (const std::string &step : steps) {
    SCOPED_TRACE(step);
    const std::string one = json("options threads cpucount=1;", step);
    ASSERT_NE(one.find("\"rows\":[["), std::string::npos) << "the step shows a table";
    EXPECT_EQ(json("options threads cpucount=2;", step), one);
    EXPECT_EQ(json("options threads cpucount=8;", step), one);
    EXPECT_EQ(json("options nothreads cpucount=8;", step), one);
    // The values kept for quantiles and the rows kept for ratios within
    // domains in utility files: the same again, with the note that says so
    // for quantiles.
    const bool quantiles = step.find("quartiles") != std::string::npos || step.find("median") != std::string::npos;
    if (quantiles || (step.find("ratio") != std::string::npos && step.find("domain") != std::string::npos)) {
      std::string spilled = json("options threads cpucount=8 memsize=4096;", step);
      json("options memsize=536870912;", "");
      if (quantiles) {
        const size_t note = spilled.find("{\"severity\":\"NOTE\",\"group\":164,\"number\":21,");
        ASSERT_NE(note, std::string::npos);
        spilled.erase(note, spilled.find('\n', note) + 1 - note);
      }
      EXPECT_EQ(spilled, one);
    }
  }
}

TEST_F(Threads, LevelsKeepTheirOrderOfFirstAppearanceAcrossChunks) {
  for (const char *options : {"options threads cpucount=1;", "options threads cpucount=8;"}) {
    SCOPED_TRACE(options);
    ProgramOutput out = orv_test::run_program_output(
        std::string(options) + " proc orvantis data=d order=data mean; weight w; class c; var y1 c; run;", dir_);
    ASSERT_EQ(out.status, 0) << out.log;
    const qum::data::JsonValue *info = out.outputs("ClassVarInfo").at(0);
    const qum::data::JsonValue *rows = info->member("rows");
    ASSERT_NE(rows, nullptr);
    ASSERT_EQ(rows->items.size(), 1u);
    EXPECT_EQ(rows->items[0].items.back().text, "zeta alpha mid");
  }
}

}  // namespace
