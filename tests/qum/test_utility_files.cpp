// Steps whose utility files fail, run as a user runs qum: every part of a
// step that keeps its work in utility files past MEMSIZE ends with 1012
// when the folder of the utility files cannot take a file (the host call
// that makes one fails) and with 1020 when a file, once made, cannot be
// written; with a folder that works they run through.
#include <gtest/gtest.h>

#include <string>

#include "support/scratch.h"

namespace {

using orv_test::CommandRun;

class UtilityFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // 4,000 rows in 4 strata of 40 PSUs each, two domains.
    std::string csv = "st,psu,w,y,z,c\n";
    for (int i = 0; i < 4000; ++i)
      csv += std::to_string(1 + i / 1000) + "," + std::to_string(1 + i / 25) + "," + std::to_string(1 + i % 7) +
             "." + std::to_string(i % 10) + "," + std::to_string(10 + (i * 37) % 101) + "," +
             std::to_string(5 + (i * 13) % 17) + "," + (i % 3 == 0 ? "A" : "B") + "\n";
    scratch_.write("d.csv", csv);
  }
  // Runs the steps under OPTIONS MEMSIZE=1000 with the given shell set-up
  // before qum.
  CommandRun run(const std::string &setup, const std::string &steps) {
    scratch_.write("prog.qum", "options memsize=1000;\n" + steps);
    return orv_test::run_command("cd " + scratch_.dir() + " && " + setup + std::string(ORV_BINARY_DIR) +
                                 "/bin/qum prog.qum --data-dir . 2>&1");
  }
  orv_test::ScratchDir scratch_{"qum-utility-files-test"};
};

TEST_F(UtilityFiles, AFileThatCannotBeMadeEndsWith1012AndOneNotWrittenWith1020) {
  // The parts of a step that go to utility files past MEMSIZE, one step each.
  const char *steps[] = {
      // the quantiles' values (the summary engine's order columns)
      "mean median; strata st; cluster psu; weight w; var y;",
      // the same within DOMAIN levels
      "mean median; strata st; cluster psu; weight w; var y; domain c;",
      // the replicate quantiles' sorted columns
      "varmethod=jk mean median; strata st; cluster psu; weight w; var y;",
      // the rows the replication methods keep for ratios within domains
      "varmethod=jk mean; strata st; cluster psu; weight w; var y z; ratio y / z; domain c;",
      // the replication methods' unit totals without CLUSTER, and sorted into
      // stratum order (the strata of c alternate)
      "varmethod=jk mean; strata st; weight w; var y;",
      "varmethod=bootstrap(reps=20 seed=1) mean; strata c; weight w; var y;",
      // a ratio pair's rows sorted for its variance within DOMAIN levels
      "mean; strata st; cluster psu; weight w; var y z; ratio y / z; domain c;",
      // the observation store (geometric means, post-strata)
      "mean geomean; strata st; cluster psu; weight w; var y;",
      "mean; strata st; cluster psu; weight w; var y; poststrata c / posttotal=(3000 6000);",
  };
  struct Mode {
    const char *what, *setup;
    int status, code;
    const char *error;
  } modes[] = {
      {"a folder that works", "QUM_WORK_DIR=. ", 0, 0, nullptr},
      {"no such folder", "QUM_WORK_DIR=./missing ", 1, 1012,
       "ERROR: A utility file could not be created: ./missing: No such file or directory."},
      {"no such folder in TMPDIR", "unset QUM_WORK_DIR; TMPDIR=./missing ", 1, 1012,
       "ERROR: A utility file could not be created: ./missing: No such file or directory."},
      // Files of a few KiB at most; the signal ignored, a longer write fails.
      {"a file that cannot grow", "trap '' XFSZ; ulimit -f 8; QUM_WORK_DIR=. ", 1, 1020,
       "ERROR: A utility file could not be written: File too large."},
      // The signal as a shell leaves it: the run takes the failed write the same way.
      {"a file that cannot grow, its signal not ignored", "trap - XFSZ; ulimit -f 8; QUM_WORK_DIR=. ", 1, 1020,
       "ERROR: A utility file could not be written: File too large."},
  };
  std::string program;
  for (const char *step : steps) program += std::string("proc orvantis data=d ") + step + " run;\n";
  const std::string end = "NOTE: The ORVANTIS procedure ended with return code ";
  for (const Mode &m : modes) {
    SCOPED_TRACE(m.what);
    CommandRun r = run(m.setup, program);
    EXPECT_EQ(r.status, m.status) << r.output;
    // The log of each step, up to the note of its return code.
    size_t from = 0;
    for (const char *step : steps) {
      SCOPED_TRACE(step);
      const size_t at = r.output.find(end, from);
      ASSERT_NE(at, std::string::npos) << r.output;
      const std::string log = r.output.substr(from, at - from);
      const std::string code = std::to_string(m.code) + ".";
      EXPECT_EQ(r.output.substr(at + end.size(), code.size()), code) << r.output.substr(at, 80);
      if (m.error) EXPECT_NE(log.find(m.error), std::string::npos) << log;
      else EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
      from = at + end.size();
    }
  }
}

// Small work stays in memory: a step that draws graphs (its observation
// store), or keeps a few values in the store for a geometric mean, needs no
// folder for its utility files.
TEST_F(UtilityFiles, SmallWorkRunsWhateverTheFolder) {
  scratch_.write("small.csv", "y,w\n1,1\n2,1\n3,2\n4,1\n");
  scratch_.write("prog.qum",
                 "proc orvantis data=small mean; weight w; var y; run;\n"
                 "proc orvantis data=small mean geomean plots=histogram; weight w; var y; run;\n");
  for (const char *setup : {"QUM_WORK_DIR=./missing ", "QUM_WORK_DIR=/dev/null "}) {
    SCOPED_TRACE(setup);
    CommandRun r = orv_test::run_command("cd " + scratch_.dir() + " && " + setup + std::string(ORV_BINARY_DIR) +
                                         "/bin/qum prog.qum --data-dir . --html page.html 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("ERROR"), std::string::npos) << r.output;
    EXPECT_NE(scratch_.read("page.html").find("<svg"), std::string::npos) << "the page holds the graphs";
  }
}

}  // namespace
