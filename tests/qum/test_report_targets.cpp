// Where the run's reports and graphs may go: never over a data set that the
// program names (whether or not its step ran or opened it), never over the
// program, and two reports never into one file, each compared as the file
// at the end of its links; straight into a device or a FIFO; never through
// a link that another user put in a shared folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/scratch.h"

namespace {

using orv_test::CommandRun;

const std::string kQum = std::string(ORV_BINARY_DIR) + "/bin/qum";

// Two strata of two PSUs.
const std::string kData = "st,psu,w,y\n1,1,2,3\n1,2,3,5\n2,3,1,7\n2,4,4,9\n";

class ReportTargets : public ::testing::Test {
 protected:
  CommandRun qum(const std::string &args) { return orv_test::run_command("cd " + dir_ + " && " + kQum + " " + args + " 2>&1"); }
  std::string path(const std::string &f) const { return scratch_.path(f); }
  void write(const std::string &f, const std::string &text) { scratch_.write(f, text); }
  std::string read(const std::string &f) const { return scratch_.read(f); }
  bool exists(const std::string &f) const { return scratch_.exists(f); }
  bool is_link(const std::string &f) const { return std::filesystem::is_symlink(path(f)); }
  // The temporary files of a folder; removed when `remove`.
  std::vector<std::string> temporaries(const std::string &folder = "", bool remove = false) const {
    std::vector<std::string> v;
    for (const auto &e : std::filesystem::directory_iterator(folder.empty() ? dir_ : path(folder)))
      if (e.path().filename().string().find(".tmp-") != std::string::npos) v.push_back(e.path().filename());
    if (remove)
      for (const std::string &f : v) std::filesystem::remove(path(folder.empty() ? f : folder + "/" + f));
    return v;
  }
  // The files of a folder in name order.
  std::vector<std::string> files_of(const std::string &folder) const {
    std::vector<std::string> v;
    for (const auto &e : std::filesystem::directory_iterator(path(folder))) v.push_back(e.path().filename());
    std::sort(v.begin(), v.end());
    return v;
  }
  orv_test::ScratchDir scratch_{"qum-report-targets-test"};
  const std::string &dir_ = scratch_.dir();
};

// A report named after a data set of the program is not put in place (its
// text stays in its temporary file, with an ERROR): also when the step that
// names the data set fails before it opens it (a misspelt keyword, a
// data-set option the host refuses), for an output data set not written
// yet, and for a name given through a macro variable.
TEST_F(ReportTargets, AReportNeverReplacesADataSetTheProgramNames) {
  struct Case {
    const char *name;
    std::string program, option, file, what;
  } cases[] = {
      {"a step that fails first, JSON", "proc orvantis data=d mena; var y; run;", "--json", "d.csv", "JSON file"},
      {"a step that fails first, HTML", "proc orvantis data=d mena; var y; run;", "--html", "d.csv", "HTML file"},
      {"a step that fails first, log", "proc orvantis data=d mena; var y; run;", "--log", "d.csv", "log file"},
      {"a data-set option refused", "proc orvantis data=d(where=(y>1)) mean; var y; run;", "--json", "d.csv",
       "JSON file"},
      {"the sidecar", "proc orvantis data=d mena; var y; run;", "--json", "d.meta.json", "JSON file"},
      {"a step that runs", "proc orvantis data=d mean; var y; run;", "--json", "d.csv", "JSON file"},
      {"an output data set of a failed step", "proc orvantis data=d mena varmethod=jk(outweights=ow); var y; run;",
       "--html", "ow.csv", "HTML file"},
      {"a quoted path", "proc orvantis data='./d.csv' mena; var y; run;", "--json", "d.csv", "JSON file"},
      {"through a macro variable", "%let ds = d;\nproc orvantis data=&ds mena; var y; run;", "--json", "d.csv",
       "JSON file"},
      {"a later step's", "proc orvantis data=d mena; var y; run;\nproc orvantis data=e mean; var y; run;", "--json",
       "e.csv", "JSON file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write("d.csv", kData);
    write("e.csv", kData);
    write("d.meta.json", "{\"label\": \"the sample\"}");
    std::filesystem::remove(path("ow.csv"));
    write("prog.qum", c.program + "\n");
    CommandRun r = qum("prog.qum " + c.option + " " + c.file);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(read("d.csv"), kData);
    EXPECT_EQ(read("e.csv"), kData);
    EXPECT_EQ(read("d.meta.json"), "{\"label\": \"the sample\"}");
    EXPECT_FALSE(exists("ow.csv"));
    EXPECT_NE(r.output.find("ERROR: The " + c.what + " " + c.file +
                            " is a data set or sidecar that the program names, so it was not replaced; the output is "
                            "in " + c.file + ".tmp-"),
              std::string::npos)
        << r.output;
    const std::vector<std::string> kept = temporaries("", true);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].rfind(c.file + ".tmp-", 0), 0u) << kept[0];
  }
  // A report that names none of them is written.
  CommandRun r = qum("prog.qum --json run.json");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(read("run.json").rfind("{\"steps\":[", 0), 0u);
  EXPECT_TRUE(temporaries().empty());
}

// A graph file that is the program, an input data set or an output data set
// of the run (through a link, or by its name) is not written over it: the
// run says so with an ERROR and fails; the other graphs are written.
TEST_F(ReportTargets, AGraphNeverReplacesTheProgramOrItsData) {
  write("d.csv", kData);
  const std::string program = "proc orvantis data=d mean; var y; run;\n";
  write("prog.qum", program);
  ASSERT_EQ(qum("prog.qum --graphs g").status, 0);
  const std::vector<std::string> graphs = files_of("g");
  ASSERT_FALSE(graphs.empty());
  const std::string graph = "g/" + graphs[0];
  struct Case {
    const char *name;
    std::string program;  // empty: the step above
    std::string link;     // the graph file made a link to this file (from g/)
    std::string file;     // the file that must stay as it was
    std::string error;
  } cases[] = {
      {"a link to the program", "", "../prog.qum", "prog.qum",
       "ERROR: The graph file " + graph + " is the program file prog.qum, so the graph was not written: give "
       "--graphs another folder.\n"},
      {"a link to the input data", "", "../d.csv", "d.csv",
       "ERROR: The graph file " + graph + " is a data set or sidecar that the program names, so the graph was not "
       "written: give --graphs another folder.\n"},
      {"an output data set by its name", "proc orvantis data=d mean varmethod=jk(outweights='" + graph + "'); var y; run;\n",
       "", graph,
       "ERROR: The graph file " + graph + " is a data set or sidecar that the program names, so the graph was not "
       "written: give --graphs another folder.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write("prog.qum", c.program.empty() ? program : c.program);
    std::filesystem::remove(path(graph));
    if (!c.link.empty()) std::filesystem::create_symlink(c.link, path(graph));
    const std::string before = read(c.file);
    CommandRun r = qum("prog.qum --graphs g");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(c.error), std::string::npos) << r.output;
    if (c.link.empty()) {
      EXPECT_EQ(read(graph).rfind("st,psu,w,y,RepWt_1,", 0), 0u) << "the data set, not the graph";
    } else {
      EXPECT_EQ(read(c.file), before);
      EXPECT_TRUE(is_link(graph));
    }
    if (graphs.size() > 1) EXPECT_EQ(read("g/" + graphs[1]).find("<svg"), 0u) << "the other graphs are written";
    EXPECT_TRUE(temporaries("g").empty());
    EXPECT_TRUE(temporaries().empty());
  }
}

// Each report on its own: one that cannot be written (written through to
// standard output on a full device, whether its writes fail as it goes or
// only at its last flush) is named by an ERROR, and the other, written
// whole, replaces the previous run's; a graph file that cannot be written
// is named too, and both reports are put in place.
TEST_F(ReportTargets, EachReportIsPutInPlaceOrNamedAsNotWritten) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  write("d.csv", kData);
  const std::string small = "proc orvantis data=d mean; var y; run;";
  std::string large;  // reports far past any buffer of their stream
  for (int i = 0; i < 40; ++i) large += "proc orvantis data=d mean sum median; var y w; run;\n";
  struct Case {
    const char *name;
    std::string program, through, file, failed, kept_start;
  } cases[] = {
      {"JSON through, at its end", small, "--json", "--html", "JSON", "<!DOCTYPE html>"},
      {"JSON through, as it goes", large, "--json", "--html", "JSON", "<!DOCTYPE html>"},
      {"HTML through, at its end", small, "--html", "--json", "HTML", "{\"steps\":["},
      {"HTML through, as it goes", large, "--html", "--json", "HTML", "{\"steps\":["},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write("prog.qum", c.program);
    write("report", "the previous run's");
    CommandRun r = orv_test::run_command("cd " + dir_ + " && " + kQum + " prog.qum " + c.through + " /dev/stdout " +
                                         c.file + " report > /dev/full 2> err.txt; echo $?");
    EXPECT_EQ(r.output, "1\n");
    const std::string err = read("err.txt");
    EXPECT_NE(err.find("The " + c.failed + " file /dev/stdout cannot be written: No space left on device.\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(read("report").rfind(c.kept_start, 0), 0u) << read("report").substr(0, 40);
    EXPECT_EQ(err.find(" file report "), std::string::npos) << err;
    EXPECT_TRUE(temporaries().empty());
  }
  // A graph file that cannot be written (a folder is at its name).
  write("prog.qum", small);
  ASSERT_EQ(qum("prog.qum --graphs g").status, 0);
  const std::vector<std::string> graphs = files_of("g");
  ASSERT_FALSE(graphs.empty());
  std::filesystem::remove(path("g/" + graphs[0]));
  std::filesystem::create_directory(path("g/" + graphs[0]));
  write("r.html", "previous");
  write("r.json", "previous");
  CommandRun r = qum("prog.qum --graphs g --html r.html --json r.json");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("ERROR: The output is incomplete: The graph file g/" + graphs[0] + " cannot be written: g/" +
                          graphs[0] + " is not a regular file.\n"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(read("r.html").rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_EQ(read("r.json").rfind("{\"steps\":[", 0), 0u);
  EXPECT_TRUE(temporaries().empty());
  EXPECT_TRUE(temporaries("g").empty());
}

// Two reports through links to one file that does not exist yet are one
// file: refused before the program runs, as two names of one file are.
TEST_F(ReportTargets, ReportsThroughLinksToOneFileNotMadeYetAreOneFile) {
  write("d.csv", kData);
  std::filesystem::create_directory(path("sub"));
  std::filesystem::create_symlink("c.out", path("a.out"));
  std::filesystem::create_symlink("c.out", path("b.out"));
  std::filesystem::create_symlink("../c.out", path("sub/l.out"));
  std::filesystem::create_symlink("a.out", path("chain.out"));
  const std::string step = "-e 'proc orvantis data=d mean; var y; run;' ";
  struct Case {
    std::string args, error;
  } cases[] = {
      {"--html a.out --json b.out", "ERROR: --html and --json name the same file b.out: give each output a file of its own.\n"},
      {"--log a.out --json sub/l.out",
       "ERROR: --log and --json name the same file sub/l.out: give each output a file of its own.\n"},
      {"--log chain.out --html c.out",
       "ERROR: --log and --html name the same file c.out: give each output a file of its own.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    CommandRun r = qum(step + c.args);
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_EQ(r.output, c.error);
    EXPECT_FALSE(exists("c.out"));
    EXPECT_TRUE(temporaries().empty());
  }
  // Links to files of their own are followed, the file at the end made.
  CommandRun r = qum(step + "--html a.out --json other.json");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(read("c.out").rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_TRUE(is_link("a.out"));
}

// A report given as a character device or a FIFO (--log /dev/null, the
// first thing typed to quiet a report) is written straight to it, the log,
// the page and the JSON file alike, two of them on one device too; a FIFO's
// reader gets the whole report.  A folder is refused as ever (exit status 2),
// and so is one FIFO for two reports, and /dev/null as an output data set.
TEST_F(ReportTargets, AReportGivenAsADeviceOrAFifoIsWrittenStraightToIt) {
  write("d.csv", kData);
  const std::string step = "-e 'proc orvantis data=d mean; var y; run;' ";
  CommandRun quiet = orv_test::run_command("cd " + dir_ + " && " + kQum + " " + step +
                                           "--log /dev/null --json /dev/null --html /dev/null");
  EXPECT_EQ(quiet.status, 0) << quiet.output;
  EXPECT_NE(quiet.output.find("Statistics"), std::string::npos) << "the listing: " << quiet.output;
  EXPECT_EQ(quiet.output.find("NOTE"), std::string::npos) << "no log: " << quiet.output;
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  for (const char *option : {"--log", "--json", "--html"}) {
    SCOPED_TRACE(option);
    CommandRun r = orv_test::run_command("cd " + dir_ + " && { cat fifo > got & reader=$!; " + kQum + " " + step +
                                         option + " fifo > listing.txt 2>&1; echo $?; wait $reader; }");
    EXPECT_EQ(r.output, "0\n") << read("listing.txt");
    const std::string got = read("got");
    const std::string starts = std::string(option) == "--log"    ? "    1   proc orvantis data=d mean;"
                               : std::string(option) == "--json" ? "{\"steps\":["
                                                                 : "<!DOCTYPE html>";
    EXPECT_EQ(got.rfind(starts, 0), 0u) << got.substr(0, 200);
    const std::string whole = std::string(option) == "--log"    ? "NOTE: The ORVANTIS procedure ended with return code 0."
                              : std::string(option) == "--json" ? "]}\n"
                                                                : "</html>\n";
    EXPECT_NE(got.find(whole), std::string::npos) << got.substr(got.size() > 200 ? got.size() - 200 : 0);
    EXPECT_TRUE(std::filesystem::is_fifo(path("fifo")));
  }
  std::filesystem::create_directory(path("sub"));
  struct Case {
    std::string args, error;
    int status;
  } cases[] = {
      {"--json sub", "ERROR: The JSON file sub cannot be written: sub is not a regular file.\n", 2},
      {"--log fifo --json fifo", "ERROR: --log and --json name the same file fifo: give each output a file of its own.\n",
       2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    CommandRun r = qum(step + c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_EQ(r.output, c.error);
  }
  CommandRun r = qum("-e \"proc orvantis data=d varmethod=jk(outweights='/dev/null') mean; var y; run;\"");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("ERROR: The output data set /dev/null cannot be written: /dev/null is not a regular file.\n"),
            std::string::npos)
      << r.output;
  EXPECT_TRUE(temporaries().empty());
}

// In a shared folder (world-writable and sticky, as /tmp), a symbolic link
// that another user put there under the name of the log, a report or an
// output data set is not followed: an ERROR names it and says why, and the
// file it points to stays as it was (a dangling one makes no file).  The
// run's own link there is followed.  Run as root: the link is given to
// another user.
TEST_F(ReportTargets, ALinkThatAnotherUserPutInASharedFolderIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  write("d.csv", kData);
  write("victim.txt", "the user's file");
  std::filesystem::create_directory(path("shared"));
  ASSERT_EQ(::chmod(path("shared").c_str(), 01777), 0);
  for (const char *name : {"run.log", "run.json", "ow.csv"}) {
    std::filesystem::create_symlink(path("victim.txt"), path(std::string("shared/") + name));
    ASSERT_EQ(::lchown(path(std::string("shared/") + name).c_str(), 4242, 0), 0);
  }
  for (const char *name : {"run.html", "ow.meta.json"}) {  // dangling: they would make a file
    std::filesystem::create_symlink(path("made.txt"), path(std::string("shared/") + name));
    ASSERT_EQ(::lchown(path(std::string("shared/") + name).c_str(), 4242, 0), 0);
  }
  auto refused = [&](const std::string &link) {
    return link + " is a symbolic link of another user (uid 4242) in shared, a folder that every user may write "
                  "in: it is not followed, as the system follows no such link.\n";
  };
  for (const char *option : {"--log", "--json", "--html"}) {
    const std::string file = std::string("shared/run.") + (std::string(option) == "--log" ? "log" : option + 2);
    const std::string what = std::string(option) == "--log" ? "log" : std::string(option) == "--json" ? "JSON" : "HTML";
    CommandRun r = qum("-e 'proc orvantis data=d mean; var y; run;' " + std::string(option) + " " + file);
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find("ERROR: The " + what + " file " + file + " cannot be written: " + refused(file)),
              std::string::npos)
        << r.output;
  }
  CommandRun r = qum("-e \"proc orvantis data=d varmethod=jk(outweights='shared/ow.csv') mean; var y; run;\"");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("ERROR: The output data set shared/ow.csv cannot be written: " + refused("shared/ow.csv")),
            std::string::npos)
      << r.output;
  EXPECT_EQ(read("victim.txt"), "the user's file");
  EXPECT_FALSE(exists("made.txt"));
  // The run's own link is followed.
  ASSERT_EQ(::lchown(path("shared/run.json").c_str(), 0, 0), 0);
  r = qum("-e 'proc orvantis data=d mean; var y; run;' --json shared/run.json");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(read("victim.txt").rfind("{\"steps\":[", 0), 0u);
  EXPECT_TRUE(is_link("shared/run.json"));
}

// So is such a link as a folder on the way (shared/out -> a folder of the
// other user's choosing): the log, the reports, the graphs' folder and an
// output data set under it are refused, the ERROR names the link, and
// nothing is written (or made) where it points.  Through the run's own link
// there they are written.  Run as root: the link is given to another user.
TEST_F(ReportTargets, AFolderLinkThatAnotherUserPutInASharedFolderIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  write("d.csv", kData);
  std::filesystem::create_directory(path("shared"));
  std::filesystem::create_directory(path("elsewhere"));
  ASSERT_EQ(::chmod(path("shared").c_str(), 01777), 0);
  std::filesystem::create_symlink(path("elsewhere"), path("shared/out"));
  ASSERT_EQ(::lchown(path("shared/out").c_str(), 4242, 0), 0);
  const std::string refused = "shared/out is a symbolic link of another user (uid 4242) in shared, a folder that every "
                              "user may write in: it is not followed, as the system follows no such link.\n";
  const std::string step = "-e \"proc orvantis data=d mean varmethod=jk(outweights='shared/out/ow.csv'); var y; "
                           "weight w; run;\"";
  const struct {
    std::string args;
    int status;
    std::string error;
  } cases[] = {
      {"--log shared/out/run.log", 2, "ERROR: The log file shared/out/run.log cannot be written: "},
      {"--json shared/out/run.json", 2, "ERROR: The JSON file shared/out/run.json cannot be written: "},
      {"--html shared/out/run.html", 2, "ERROR: The HTML file shared/out/run.html cannot be written: "},
      {"--graphs shared/out", 2, "ERROR: The graphs folder shared/out cannot be made: "},
      {"--graphs shared/out/g", 2, "ERROR: The graphs folder shared/out/g cannot be made: "},
      {"", 1, "ERROR: The output data set shared/out/ow.csv cannot be written: "},
  };
  for (const auto &c : cases) {
    CommandRun r = qum(step + " " + c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.error + refused), std::string::npos) << c.args << "\n" << r.output;
    EXPECT_TRUE(files_of("elsewhere").empty()) << c.args;
  }
  // The run's own link is followed.
  ASSERT_EQ(::lchown(path("shared/out").c_str(), 0, 0), 0);
  CommandRun r = qum(step + " --log shared/out/run.log --json shared/out/run.json --graphs shared/out/g");
  EXPECT_EQ(r.status, 0) << r.output << read("elsewhere/run.log");
  EXPECT_EQ(files_of("elsewhere"), (std::vector<std::string>{"g", "ow.csv", "ow.meta.json", "run.json", "run.log"}));
}

}  // namespace
