// Steps whose utility files fail, run as a user runs qum: every part of a
// step that keeps its work in utility files past MEMSIZE ends with 1012
// when the folder of the utility files cannot take a file (the host call
// that makes one fails) and with 1020 when a file, once made, cannot be
// written, each with one ERROR that names the cause; with a folder that
// works they run through.
#include <gtest/gtest.h>

#include <string>

#include "support/scratch.h"

namespace {

using orv_test::CommandRun;

class UtilityFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // 8,000 rows in 4 strata of 40 PSUs each, two domains: a variable's
    // values for quantiles (160,000 bytes) outgrow a utility file's buffers.
    std::string csv = "st,psu,w,y,z,c\n";
    for (int i = 0; i < 8000; ++i)
      csv += std::to_string(1 + i / 2000) + "," + std::to_string(1 + i / 50) + "," + std::to_string(1 + i % 7) +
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
      if (m.error) {
        // One ERROR, that of the cause: no other for the calls that failed after it.
        EXPECT_NE(log.find(m.error), std::string::npos) << log;
        EXPECT_EQ(log.find("ERROR"), log.rfind("ERROR")) << log;
      } else {
        EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
      }
      from = at + end.size();
    }
  }
}

// The observation store's file that cannot be written (a file-size limit)
// at the default MEMSIZE, with post-strata whose weights are written out:
// one ERROR that names the cause where the write fails, the step ends with
// 1020 and shows no statistics, and the data set is not written.  Every
// statistic that reads the store's file ends so.
TEST_F(UtilityFiles, AStoreFileThatCannotBeWrittenIsOneErrorAndEndsTheStep) {
  // 24,400 rows: some 1.4 MB in the store's file.
  std::string csv = "st,psu,w,y,g\n";
  for (int i = 0; i < 24400; ++i)
    csv += std::to_string(1 + i / 6100) + "," + std::to_string(1 + i / 61) + "," + std::to_string(1 + (i % 5)) + "," +
           std::to_string(1 + (i * 37) % 100) + "," + std::to_string(1 + i % 2) + "\n";
  scratch_.write("big.csv", csv);
  const std::string design = " strata st; cluster psu; weight w; var y; ";
  const std::pair<const char *, const char *> steps[] = {
      {"mean", "poststrata g / posttotal=(40000 40000) out=ps;"},
      {"mean geomean", ""},
      {"mean median", "poststrata g / posttotal=(40000 40000);"},
      {"mean median", "domain g; poststrata g / posttotal=(40000 40000);"},
      {"mean", "domain g / cov;"},
  };
  for (const auto &[statistics, statements] : steps) {
    SCOPED_TRACE(std::string(statistics) + "; " + statements);
    scratch_.write("prog.qum",
                   std::string("proc orvantis data=big ") + statistics + ";" + design + statements + " run;\n");
    const CommandRun r = orv_test::run_command("cd " + scratch_.dir() + " && trap '' XFSZ; ulimit -f 256; QUM_WORK_DIR=. " +
                                               std::string(ORV_BINARY_DIR) + "/bin/qum prog.qum --data-dir . 2>&1");
    EXPECT_EQ(r.status, 1) << r.output;
    const size_t error = r.output.find("ERROR");
    EXPECT_EQ(r.output.substr(error, r.output.find('\n', error) - error + 1),
              "ERROR: A utility file could not be written: File too large.\n")
        << r.output;
    EXPECT_EQ(error, r.output.rfind("ERROR")) << r.output;
    EXPECT_NE(r.output.find("NOTE: The ORVANTIS procedure ended with return code 1020.\n"), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("Statistics"), std::string::npos) << r.output;
    EXPECT_FALSE(scratch_.exists("ps.csv"));
  }
}

// A folder that fills while the replicate quantiles write their columns (a
// small file system of their own, a tmpfs in a mount namespace of the test
// where the system allows one): one ERROR, that of the write that failed,
// and the step ends there with 1020 and no statistics; the rows that the
// step keeps in another utility file, whose last bytes wait in memory, are
// not read again (their write would fail as well).  In a folder with room
// the same steps run through.
TEST_F(UtilityFiles, AFolderThatFillsUnderTheReplicateQuantilesIsOneError) {
  if (orv_test::run_command("cd " + scratch_.dir() + " && mkdir -p probe && unshare -r -m sh -c "
                            "'mount -t tmpfs -o size=64k tmpfs probe' 2>&1").status != 0)
    GTEST_SKIP() << "no mount namespace with a tmpfs here";
  // 40,000 rows in 4 strata of 100 PSUs each: the kept rows take some 2.9 MB,
  // a column of the replicate quantiles some 1.3 MB, its sort as much again.
  std::string csv = "st,psu,w,y\n";
  for (int i = 0; i < 40000; ++i)
    csv += std::to_string(1 + i / 10000) + "," + std::to_string(1 + i / 100) + "," + std::to_string(1 + i % 7) + "." +
           std::to_string(i % 10) + "," + std::to_string(10 + (i * 37) % 1001) + "\n";
  scratch_.write("big.csv", csv);
  const std::string design = " mean median; strata st; cluster psu; weight w; var y; run;";
  for (const char *method : {"jk", "bootstrap(reps=10 seed=1)"}) {
    for (const char *size : {"64m", "2000k"}) {
      SCOPED_TRACE(std::string(method) + " in a folder of " + size);
      scratch_.write("prog.qum",
                     "options memsize=2000000;\nproc orvantis data=big varmethod=" + std::string(method) + design +
                         "\n");
      const CommandRun r = orv_test::run_command(
          "cd " + scratch_.dir() + " && mkdir -p work && unshare -r -m sh -c 'mount -t tmpfs -o size=" + size +
          " tmpfs work && QUM_WORK_DIR=work " + std::string(ORV_BINARY_DIR) + "/bin/qum prog.qum --data-dir . 2>&1'");
      if (std::string(size) == "64m") {
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output.find("ERROR"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("Statistics"), std::string::npos) << r.output;
        continue;
      }
      EXPECT_EQ(r.status, 1) << r.output;
      const size_t error = r.output.find("ERROR");
      ASSERT_NE(error, std::string::npos) << r.output;
      EXPECT_EQ(r.output.substr(error, r.output.find('\n', error) - error + 1),
                "ERROR: A utility file could not be written: No space left on device.\n")
          << r.output;
      EXPECT_EQ(error, r.output.rfind("ERROR")) << r.output;
      EXPECT_NE(r.output.find("NOTE: The ORVANTIS procedure ended with return code 1020.\n"), std::string::npos)
          << r.output;
      EXPECT_EQ(r.output.find("Statistics"), std::string::npos) << r.output;
    }
  }
}

// Small work stays in memory: a step that draws graphs (its observation
// store), keeps a few values in the store for a geometric mean, or keeps a
// few values for quantiles past MEMSIZE (too few to be worth a file), needs
// no folder for its utility files.
TEST_F(UtilityFiles, SmallWorkRunsWhateverTheFolder) {
  scratch_.write("small.csv", "y,w\n1,1\n2,1\n3,2\n4,1\n");
  scratch_.write("prog.qum",
                 "proc orvantis data=small mean; weight w; var y; run;\n"
                 "proc orvantis data=small mean geomean plots=histogram; weight w; var y; run;\n"
                 "options memsize=1;\nproc orvantis data=small median; weight w; var y; run;\n");
  for (const char *setup : {"QUM_WORK_DIR=./missing ", "QUM_WORK_DIR=/dev/null "}) {
    SCOPED_TRACE(setup);
    CommandRun r = orv_test::run_command("cd " + scratch_.dir() + " && " + setup + std::string(ORV_BINARY_DIR) +
                                         "/bin/qum prog.qum --data-dir . --html page.html 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("ERROR"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("passed MEMSIZE=1 bytes"), std::string::npos) << r.output;
    EXPECT_NE(scratch_.read("page.html").find("<svg"), std::string::npos) << "the page holds the graphs";
  }
}

}  // namespace
