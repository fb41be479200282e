// The qum program as a user runs it: --version and --help anywhere, outputs
// that may not replace one another, the program or its data, output data
// sets that are committed whole or not at all, and exit statuses that tell
// a failure.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "setup/statement_grammar.h"
#include "support/scratch.h"

namespace {

using orv_test::CommandRun;

class CommandLine : public ::testing::Test {
 protected:
  // Runs qum in the test's folder.
  CommandRun qum(const std::string &args) {
    return orv_test::run_command("cd " + dir_ + " && " + std::string(ORV_BINARY_DIR) + "/bin/qum " + args + " 2>&1");
  }
  std::string path(const std::string &f) const { return scratch_.path(f); }
  void write(const std::string &f, const std::string &text) { scratch_.write(f, text); }
  std::string read(const std::string &f) const { return scratch_.read(f); }
  bool exists(const std::string &f) const { return scratch_.exists(f); }
  std::vector<std::string> temporaries() const {
    std::vector<std::string> v;
    for (const auto &e : std::filesystem::directory_iterator(dir_))
      if (e.path().filename().string().find(".tmp-") != std::string::npos) v.push_back(e.path().filename());
    return v;
  }
  orv_test::ScratchDir scratch_{"qum-cmdline-test"};
  const std::string &dir_ = scratch_.dir();
};

TEST_F(CommandLine, VersionAndHelpAnswerWhereverTheyStand) {
  for (const char *args : {"--version", "-e 'x;' --version", "prog.qum --log l.txt -V", "--frobnicate --version"}) {
    CommandRun r = qum(args);
    EXPECT_EQ(r.status, 0) << args << "\n" << r.output;
    EXPECT_EQ(r.output.rfind("qum 1.0, module dorvquil version ", 0), 0u) << args << "\n" << r.output;
  }
  EXPECT_FALSE(exists("l.txt")) << "nothing runs";
  CommandRun v = qum("-e '--version'");  // the value of -e is a program, not the option
  EXPECT_EQ(v.output.find("module dorvquil version"), std::string::npos) << v.output;
  CommandRun h = qum("x.qum --help");
  EXPECT_EQ(h.status, 0);
  for (const char *part : {"usage: qum PROGRAM [options]\n", "\nOptions:\n  --data-dir DIR", "\nA program:\n",
                           "proc orvantis data=apistrat", "\nStatistic keywords", "\nExit status:\n",
                           "docs/language.md"})
    EXPECT_NE(h.output.find(part), std::string::npos) << part << "\n" << h.output;
}

// The help is text for a user: no message template of the catalogue in it,
// and every statistic keyword that the grammar takes on the PROC statement
// (its other names too), every statement and every system option named.
TEST_F(CommandLine, TheHelpIsCleanAndNamesWhatTheLanguageTakes) {
  CommandRun h = qum("--help");
  ASSERT_EQ(h.status, 0) << h.output;
  EXPECT_FALSE(std::regex_search(h.output, std::regex("%[0-9]"))) << h.output;
  EXPECT_EQ(h.output.find("cannot be written"), std::string::npos) << h.output;
  // The words of the help's keyword section, from its heading to the next.
  const size_t from = h.output.find("Statistic keywords of the PROC statement:\n");
  ASSERT_NE(from, std::string::npos) << h.output;
  const size_t to = h.output.find("\n\n", from);
  std::istringstream section(h.output.substr(from, to - from));
  std::vector<std::string> words;
  for (std::string w; section >> w;) {
    std::erase_if(w, [](char c) { return c == '(' || c == ')' || c == ','; });
    words.push_back(w);
  }
  // The alternatives of the grammar's statistic_keyword rule (a trailing "$"
  // marks another name of a keyword and is not typed).
  const std::string grammar = static_cast<const char *>(statement_grammar_template()->tables[GRAMMAR_TABLE_TEXT]);
  const size_t rule = grammar.find("\nstatistic_keyword ");
  ASSERT_NE(rule, std::string::npos);
  const size_t body = grammar.find('=', rule) + 1, end = grammar.find(';', body);
  std::istringstream alternatives(grammar.substr(body, end - body));
  int keywords = 0;
  for (std::string k; alternatives >> k;) {
    if (k == "|") continue;
    if (k.back() == '$') k.pop_back();
    ++keywords;
    EXPECT_NE(std::find(words.begin(), words.end(), k), words.end()) << k << " is not in the help\n" << h.output;
  }
  EXPECT_GE(keywords, 41);
  auto line_after = [&](const std::string &start) {
    const size_t at = h.output.find(start);
    return at == std::string::npos ? std::string() : h.output.substr(at, h.output.find('\n', at + start.size()) - at) + " ";
  };
  const std::string statements = line_after("Statements of a step:\n");
  for (const char *statement : {"VAR", "CLASS", "WEIGHT", "STRATA", "CLUSTER", "DOMAIN", "RATIO", "BY", "POSTSTRATA",
                                "REPWEIGHTS", "ESTIMATE", "DIFFESTS"})
    EXPECT_NE(statements.find(std::string(" ") + statement + " "), std::string::npos) << statement << ": " << statements;
  const std::string options = line_after("system options: ");
  for (const char *option : {"VALIDVARNAME=", "THREADS", "CPUCOUNT=", "MEMSIZE=", "GRAPHICS"})
    EXPECT_NE(options.find(option), std::string::npos) << option << ": " << options;

  // Every option that the grammar takes, of the PROC statement, of the
  // variance methods, of the graphs and of the statements, is named in the
  // help by one of its names (a trailing "$" marks a name that the grammar
  // does not show typed), with the other system options, the data-set
  // options and the ends of a step.
  std::vector<std::string> named;
  {
    const std::regex word("[A-Z][A-Z0-9_]*");
    for (std::sregex_iterator m(h.output.begin(), h.output.end(), word), end; m != end; ++m) named.push_back(m->str());
  }
  auto is_named = [&](const std::string &w) { return std::find(named.begin(), named.end(), w) != named.end(); };
  for (const char *w : {"NOTHREADS", "NOGRAPHICS", "RUN", "QUIT", "KEEP", "DROP", "RENAME", "FIRSTOBS", "OBS",
                        "NOTSORTED", "DESCENDING", "OUT", "NOADJQ"})
    EXPECT_TRUE(is_named(w)) << w << "\n" << h.output;
  // The words of a rule's body at its top level, its alternatives apart.
  auto body_of = [&](const std::string &name) {
    const size_t at = grammar.find("\n" + name + " ");
    EXPECT_NE(at, std::string::npos) << name;
    if (at == std::string::npos) return std::string();
    // (past the rule's description, which may hold "=")
    size_t b = at + name.size() + 2;
    if (grammar[b] == '"') b = grammar.find('"', b + 1);
    b = grammar.find('=', b) + 1;
    return grammar.substr(b, grammar.find(';', b) - b);
  };
  auto alternatives_of = [](const std::string &body) {
    std::vector<std::string> alts(1);
    int depth = 0;
    for (char c : body) {
      if (c == '(' || c == '[' || c == '{') ++depth;
      if (c == ')' || c == ']' || c == '}') --depth;
      if (c == '|' && depth == 0) alts.emplace_back();
      else alts.back().push_back(c);
    }
    return alts;
  };
  // The names an alternative starts with: a keyword, a group of keywords in
  // parentheses, or a rule of such names (dfadj = DFADJ | ADJDF$).
  std::function<std::vector<std::string>(std::string)> leading = [&](std::string alt) {
    alt.erase(0, alt.find_first_not_of(" \n"));
    const std::string head = alt[0] == '(' ? alt.substr(1, alt.find(')') - 1) : alt.substr(0, alt.find_first_of(" \n"));
    std::vector<std::string> names;
    std::istringstream in(head);
    for (std::string w; in >> w;) {
      if (w == "|") continue;
      if (std::islower((unsigned char)w[0])) {
        for (const std::string &a : alternatives_of(body_of(w))) {
          const std::vector<std::string> more = leading(a);
          names.insert(names.end(), more.begin(), more.end());
        }
      } else {
        names.push_back(w);
      }
    }
    return names;
  };
  int options_checked = 0;
  for (const char *rule : {"proc_option", "jackknife_option", "brr_option", "bootstrap_option", "domain_option",
                           "strata_option", "repweights_option", "poststrata_control", "ratio_bound",
                           "estimate_option", "global_plot_option", "plot_request", "domain_plot_option",
                           "summary_plot_option", "order_value", "varheader_value", "variance_method",
                           "center_value"}) {
    for (const std::string &alt : alternatives_of(body_of(rule))) {
      if (alt.find("statistic_keyword") != std::string::npos) continue;  // the keywords above
      std::vector<std::string> names = leading(alt);
      for (std::string &w : names)
        if (w.back() == '$') w.pop_back();
      ASSERT_FALSE(names.empty()) << rule << ":" << alt;
      ++options_checked;
      EXPECT_TRUE(std::any_of(names.begin(), names.end(), is_named)) << rule << ":" << alt << "\n" << h.output;
    }
  }
  EXPECT_GE(options_checked, 90);
}

// The help and the version that cannot be written whole (a full device, a
// standard output the run was started without) fail the run: exit status 1
// and an ERROR on standard error, as a listing that cannot be written does.
TEST_F(CommandLine, HelpAndVersionThatCannotBeWrittenFail) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  struct Case {
    std::string args, redirection, error;
  } cases[] = {
      {"--help", "> /dev/full", "ERROR: The help cannot be written to standard output: No space left on device.\n"},
      {"--help", ">&-", "ERROR: The help cannot be written to standard output: Bad file descriptor.\n"},
      {"--version", "> /dev/full",
       "ERROR: The version cannot be written to standard output: No space left on device.\n"},
      {"-V", ">&-", "ERROR: The version cannot be written to standard output: Bad file descriptor.\n"},
  };
  for (const Case &c : cases) {
    CommandRun r = orv_test::run_command("cd " + dir_ + " && " + std::string(ORV_BINARY_DIR) + "/bin/qum " + c.args +
                                         " " + c.redirection + " 2> err.txt; echo $?");
    EXPECT_EQ(r.output, "1\n") << c.args << " " << c.redirection;
    EXPECT_EQ(read("err.txt"), c.error) << c.args << " " << c.redirection;
  }
  CommandRun r = orv_test::run_command("cd " + dir_ + " && " + std::string(ORV_BINARY_DIR) +
                                       "/bin/qum --help > help.txt 2> err.txt; echo $?");
  EXPECT_EQ(r.output, "0\n");
  EXPECT_EQ(read("help.txt").rfind("usage: qum PROGRAM [options]\n", 0), 0u);
  EXPECT_EQ(read("err.txt"), "");
}

// A host setting that the runtime does not know, or a value that it cannot
// take, is refused before the program runs (exit status 2), as an unknown
// option is; the settings it knows take their values in any case.
TEST_F(CommandLine, HostSettingsAreCheckedBeforeTheProgramRuns) {
  const std::string graphics = "it takes ON or OFF (or YES, NO, TRUE, FALSE, 1, 0).";
  const std::string debug = "it takes the words SYN and SEM, as SYN,SEM (or nothing: no traces).";
  struct Case {
    std::string setting;
    std::string error;  // empty: accepted
  } cases[] = {
      {"GRAPHIC=ON", "Unknown host setting GRAPHIC in --set: the settings are DEBUG and GRAPHICS."},
      {"THREADS=1", "Unknown host setting THREADS in --set: the settings are DEBUG and GRAPHICS."},
      {"GRAPHICS=maybe", "The host setting GRAPHICS cannot take the value \"maybe\": " + graphics},
      {"graphics=", "The host setting GRAPHICS cannot take the value \"\": " + graphics},
      {"GRAPHICS=on off", "The host setting GRAPHICS cannot take the value \"on off\": " + graphics},
      {"DEBUG=XYZ", "The host setting DEBUG cannot take the value \"XYZ\": " + debug},
      {"DEBUG=SYNTAX", "The host setting DEBUG cannot take the value \"SYNTAX\": " + debug},
      {"Debug=SYN,XYZ", "The host setting DEBUG cannot take the value \"SYN,XYZ\": " + debug},
      {"=ON", "--set needs NAME=VALUE, not \"=ON\"."},
      {"GRAPHICS=ON", ""},
      {"graphics=Off", ""},
      {"GRAPHICS=yes", ""},
      {"GRAPHICS=0", ""},
      {"DEBUG=syn,sem", ""},
      {"DEBUG=SEM", ""},
      {"debug=Sem Syn", ""},
      {"DEBUG=", ""},
  };
  for (const Case &c : cases) {
    CommandRun r = qum("-e '%put ran;' --set '" + c.setting + "'");
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << c.setting << "\n" << r.output;
      EXPECT_EQ(r.output, "ran\n") << c.setting;
    } else {
      EXPECT_EQ(r.status, 2) << c.setting << "\n" << r.output;
      EXPECT_EQ(r.output, "ERROR: " + c.error + "\n") << c.setting;
    }
  }
}

// An option that names a file or a folder given an empty name (as a shell
// passes an unset variable) is refused as one given no value: exit status
// 2, the program does not run and nothing is written.
TEST_F(CommandLine, AnEmptyFileNameIsNoValue) {
  write("d.csv", "y\n1\n2\n3\n");
  const std::string step = "-e 'proc orvantis data=d mean; var y; run;' ";
  for (const char *option : {"--log", "--html", "--json", "--graphs", "--data-dir"}) {
    for (const std::string &args : {step + option + " ''", step + "--data-dir . " + option + " \"\" --json r.json",
                                     step + option}) {
      CommandRun r = qum(args);
      EXPECT_EQ(r.status, 2) << args << "\n" << r.output;
      EXPECT_EQ(r.output, "ERROR: " + std::string(option) + " needs a value.\n") << args;
    }
  }
  EXPECT_FALSE(exists("r.json"));
  EXPECT_TRUE(temporaries().empty());
  EXPECT_EQ(qum(step + "--data-dir . --json r.json").status, 0) << "a name is taken";
  EXPECT_EQ(read("r.json").rfind("{\"steps\":[", 0), 0u);
}

// A graphs folder that cannot be made or used (a link loop, under one, a
// name longer than the system allows, a file in the way, a symbolic link to
// nothing, which is not followed to make what it names) is refused as a
// report that cannot be written is: an ERROR that says why, exit status 2,
// and the program does not run.
TEST_F(CommandLine, AGraphsFolderThatCannotBeMadeIsAnError) {
  write("d.csv", "y\n1\n2\n3\n");
  std::filesystem::create_symlink("L2", path("L1"));
  std::filesystem::create_symlink("L1", path("L2"));
  std::filesystem::create_symlink("nowhere/graphs", path("to_nothing"));
  std::filesystem::create_symlink("to_nothing", path("to_link"));
  const std::string long_name(300, 'g');
  std::string long_path;
  for (int i = 0; i < 50; ++i) long_path += std::string(100, 'p') + "/";
  // A name of more than 256 bytes is shown cut.
  struct Case {
    std::string folder, why, shown;
  } cases[] = {
      {"L1", "Too many levels of symbolic links", "L1"},
      {"L1/graphs", "Too many levels of symbolic links", "L1/graphs"},
      {long_name, "File name too long", std::string(256, 'g') + "... (cut: its first 256 of 300 bytes)"},
      {long_path + "graphs", "File name too long", long_path.substr(0, 256) + "... (cut: its first 256 of 5056 bytes)"},
      {"d.csv", "Not a directory", "d.csv"},
      {"d.csv/graphs", "Not a directory", "d.csv/graphs"},
      {"to_nothing", "to_nothing is a symbolic link to something that does not exist", "to_nothing"},
      {"to_nothing/g", "to_nothing is a symbolic link to something that does not exist", "to_nothing/g"},
      {"to_link", "to_link is a symbolic link to something that does not exist", "to_link"},
  };
  for (const Case &c : cases) {
    CommandRun r = qum("-e 'proc orvantis data=d mean; var y; run;' --html r.html --graphs '" + c.folder + "'");
    EXPECT_EQ(r.status, 2) << c.folder.substr(0, 40) << "\n" << r.output;
    EXPECT_EQ(r.output, "ERROR: The graphs folder " + c.shown + " cannot be made: " + c.why + ".\n");
  }
  EXPECT_FALSE(exists("r.html"));
  EXPECT_FALSE(exists("nowhere"));
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(path(long_name), ec));
  EXPECT_TRUE(temporaries().empty());
}

// The data library must be a folder (through a link too): a device, a file
// or nothing at --data-dir is refused with the reason, exit status 2, as
// other bad command lines are, and the program does not run.
TEST_F(CommandLine, ADataLibraryThatIsNoFolderIsRefused) {
  write("d.csv", "y\n1\n2\n3\n");
  std::filesystem::create_directory(path("lib"));
  write("lib/d.csv", "y\n1\n2\n3\n");
  std::filesystem::create_directory_symlink("lib", path("lib_link"));
  struct Case {
    const char *folder, *why;
  } cases[] = {
      {"/dev/null", "Not a directory"}, {"d.csv", "Not a directory"}, {"missing", "No such file or directory"}};
  const std::string step = "-e 'proc orvantis data=d mean; var y; run;' --json r.json --data-dir ";
  for (const Case &c : cases) {
    CommandRun r = qum(step + c.folder);
    EXPECT_EQ(r.status, 2) << c.folder << "\n" << r.output;
    EXPECT_EQ(r.output,
              "ERROR: The data library folder " + std::string(c.folder) + " cannot be used: " + c.why + ".\n");
  }
  EXPECT_FALSE(exists("r.json"));
  EXPECT_TRUE(temporaries().empty());
  for (const char *folder : {"lib", "lib_link", "."}) EXPECT_EQ(qum(step + folder).status, 0) << folder;
}

// A folder under one that cannot be searched: run as another user than
// root, for whom permissions do not hold.
TEST_F(CommandLine, AGraphsFolderUnderOneThatCannotBeSearchedIsAnError) {
  write("d.csv", "y\n1\n2\n3\n");
  std::filesystem::create_directory(path("locked"));
  std::filesystem::permissions(path("locked"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::string run = "cd " + dir_ + " && " + std::string(ORV_BINARY_DIR) + "/bin/qum ";
  if (::geteuid() == 0) {
    if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "run by root, without setpriv";
    std::filesystem::permissions(dir_, std::filesystem::perms::all);
    run = "cd " + dir_ + " && setpriv --reuid=65534 --regid=65534 --clear-groups " + std::string(ORV_BINARY_DIR) +
          "/bin/qum ";
    if (orv_test::run_command(run + "--version > /dev/null 2>&1; echo $?").output != "0\n")
      GTEST_SKIP() << "nobody cannot run qum here";
  }
  CommandRun r = orv_test::run_command(run + "-e 'proc orvantis data=d mean; var y; run;' --graphs locked/g 2>&1");
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_EQ(r.output, "ERROR: The graphs folder locked/g cannot be made: Permission denied.\n");
}

// Names of the data library are read without regard to case: two files
// whose names differ only in case (oc.csv, OC.csv) are both the data set
// oc, which cannot be told apart, in any spelling: an ERROR names both, for
// a data set read and for one written (neither file is touched).  One such
// file is the data set, in any spelling.
TEST_F(CommandLine, ANameOfTwoFilesThatDifferInCaseIsAnError) {
  const std::string data = "y\n1\n2\n3\n";
  write("oc.csv", data);
  write("OC.csv", data);
  for (const char *name : {"Oc", "oc", "OC"}) {
    CommandRun r = qum(std::string("-e 'proc orvantis data=") + name + " mean; var y; run;'");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(std::string("ERROR: The data set ") + name + " names more than one file of the data "
                            "library, whose names are read without regard to case: OC.csv and oc.csv. Rename or "
                            "remove all but one.\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("The ORVANTIS Procedure"), std::string::npos) << "no step runs";
  }
  write("d.csv", data);
  CommandRun r = qum("-e 'proc orvantis data=d mean varmethod=jk(outweights=Oc); var y; run;'");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("ERROR: The data set Oc names more than one file of the data library, whose names are "
                          "read without regard to case: OC.csv and oc.csv."),
            std::string::npos)
      << r.output;
  EXPECT_EQ(read("oc.csv"), data);
  EXPECT_EQ(read("OC.csv"), data);
  EXPECT_FALSE(exists("Oc.csv"));
  std::filesystem::remove(path("oc.csv"));
  r = qum("-e 'proc orvantis data=oc mean; var y; run;'");
  EXPECT_EQ(r.status, 0) << r.output;
  r = qum("-e 'proc orvantis data=d mean varmethod=jk(outweights=oc); var y; run;'");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(read("OC.csv").rfind("y,RepWt_1,", 0), 0u) << "the file of the data set is written";
  EXPECT_FALSE(exists("oc.csv"));
}

// Files left at names of the run's process number (by an earlier run of
// the same number) stand in no way of the run (its own names count from a
// number of its own; one that meets such a file passes over it, FilesTest):
// the run writes its log, reports and data sets (keeping the earlier ones
// under second names while it renames) and leaves those files.
TEST_F(CommandLine, FilesAtNamesOfTheRunsNumberAreLeftAsTheyAre) {
  write("d.csv", "y\n1\n2\n3\n");
  const std::vector<std::string> targets = {"ow.csv", "ow.meta.json", "run.log", "run.html", "run.json"};
  for (const std::string &t : targets) write(t, "earlier");
  // The shell's number is the run's (exec keeps it): the first names of each target taken.
  std::string taken;
  for (const std::string &t : targets) taken += "for i in 1 2 3 4 5 6 7 8 9 10; do echo left > " + t + ".tmp-$$-$i; done; ";
  CommandRun r = orv_test::run_command(
      "cd " + dir_ + " && sh -c '" + taken + "exec " + std::string(ORV_BINARY_DIR) +
      "/bin/qum -e \"proc orvantis data=d mean varmethod=jk(outweights=ow); var y; run;\" --log run.log "
      "--html run.html --json run.json' 2>&1");
  EXPECT_EQ(r.status, 0) << r.output << read("run.log");
  EXPECT_EQ(read("ow.csv").rfind("y,RepWt_1,", 0), 0u);
  EXPECT_NE(read("ow.meta.json").find("\"rows\": 3}"), std::string::npos);
  EXPECT_NE(read("run.log").find("NOTE: The data set ow has 3 observations"), std::string::npos);
  EXPECT_EQ(read("run.html").rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_EQ(read("run.json").rfind("{\"steps\":[", 0), 0u);
  const std::vector<std::string> left = temporaries();
  EXPECT_EQ(left.size(), 10 * targets.size());
  for (const std::string &f : left) EXPECT_EQ(read(f), "left\n") << f;
}

// Outputs compared by what they are, not how they are spelled.
TEST_F(CommandLine, OutputsMayNotShareAFileOrReplaceTheProgram) {
  write("prog.qum", "%put hello;\n");
  std::filesystem::create_directory(path("sub"));
  struct Case {
    std::string args;
    std::string error;
  } cases[] = {
      {"prog.qum --html out.html --json ./sub/../out.html",
       "ERROR: --html and --json name the same file ./sub/../out.html: give each output a file of its own."},
      {"prog.qum --log r.txt --html " + path("r.txt"),
       "ERROR: --log and --html name the same file " + path("r.txt") + ": give each output a file of its own."},
      {"prog.qum --log ./prog.qum", "ERROR: --log names the program file ./prog.qum: give the output another file."},
      {"prog.qum --json sub", "ERROR: The JSON file sub cannot be written: sub is not a regular file."},
  };
  for (const Case &c : cases) {
    CommandRun r = qum(c.args);
    EXPECT_EQ(r.status, 2) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.error + "\n"), std::string::npos) << c.args << "\n" << r.output;
    EXPECT_EQ(r.output.find("hello"), std::string::npos) << "the program does not run";
  }
  EXPECT_EQ(read("prog.qum"), "%put hello;\n");
  EXPECT_FALSE(exists("out.html"));
  EXPECT_FALSE(exists("r.txt"));
  EXPECT_TRUE(temporaries().empty());
}

// A report named after a data set the program reads leaves the data set as
// it was; the report is kept in its temporary file and the run fails.
TEST_F(CommandLine, AReportNeverReplacesTheDataItReads) {
  const std::string data = "y\n1\n2\n3\n";
  write("d.csv", data);
  write("old.html", "previous report");
  CommandRun r = qum("-e 'proc orvantis data=d mean; var y; run;' --html d.csv --json old.html");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(read("d.csv"), data);
  std::vector<std::string> kept = temporaries();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].rfind("d.csv.tmp-", 0), 0u);
  EXPECT_NE(r.output.find("ERROR: The HTML file d.csv is a data set or sidecar that the program names, so it "
                          "was not replaced; the output is in d.csv.tmp-"),
            std::string::npos)
      << r.output;
  EXPECT_NE(read(kept[0]).find("<!DOCTYPE html>"), std::string::npos);
  EXPECT_EQ(read("old.html").rfind("{\"steps\":[", 0), 0u) << "the other output is written";
}

// An output data set that cannot be committed fails its step (the sidecar
// that was there stays); the log is replaced only at the end.
TEST_F(CommandLine, AnOutputDataSetThatCannotBeWrittenFailsTheStep) {
  write("d.csv", "g,y\na,1\na,2\nb,3\nb,5\n");
  std::filesystem::create_directory(path("w.csv"));
  write("w.meta.json", "{\"variables\": []}");
  write("run.log", "previous log");
  CommandRun r = qum("-e 'proc orvantis data=d mean; var y; poststrata g / posttotal=(10 20) out=w; run;' "
                     "--log run.log");
  EXPECT_EQ(r.status, 1) << r.output;
  std::string log = read("run.log");
  EXPECT_NE(log.find("ERROR: The output data set w cannot be written: w.csv is not a regular file.\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("NOTE: The ORVANTIS procedure ended with return code 1012.\n"), std::string::npos) << log;
  EXPECT_EQ(read("w.meta.json"), "{\"variables\": []}");
  EXPECT_TRUE(std::filesystem::is_directory(path("w.csv")));
  EXPECT_TRUE(temporaries().empty());

  std::filesystem::remove(path("w.csv"));
  r = qum("-e 'proc orvantis data=d mean; var y; poststrata g / posttotal=(10 20) out=w; run;'");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(read("w.csv").rfind("g,y,_PSWt_\n", 0), 0u) << read("w.csv");
  EXPECT_NE(read("w.meta.json").find("\"_PSWt_\""), std::string::npos);
}

// The NOTEs of a step's output data sets come in the order the procedure
// completed them, in the log and in the JSON file, however the step names
// them: the jackknife's replicate weights (written in the replication)
// before its coefficients (written at the end of the group), the
// post-stratified weights (written by the in-memory pass) before these.
TEST_F(CommandLine, OutputDataSetsAreNotedInTheOrderTheyAreCompleted) {
  write("d.csv", "g,y,w\na,1,1\na,2,2\na,4,1\nb,3,1\nb,5,2\nb,6,1\n");
  CommandRun r = qum("-e 'proc orvantis data=d mean varmethod=jk(outweights=ow outjkcoefs=oc); var y; weight w; run;"
                     " proc orvantis data=d mean varmethod=jk(outjkcoefs=oc2 outweights=ow2); var y; weight w; run;"
                     " proc orvantis data=d mean varmethod=jk(outjkcoefs=oc3); var y; weight w;"
                     " poststrata g / posttotal=(10 20) out=pw; run;' --log run.log --json run.json");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::vector<std::string> order = {"ow has 6 observations and 9 variables.",
                                          "oc has 6 observations and 2 variables.",
                                          "ow2 has 6 observations and 9 variables.",
                                          "oc2 has 6 observations and 2 variables.",
                                          "pw has 6 observations and 10 variables.",
                                          "oc3 has 6 observations and 2 variables."};
  for (const std::string &file : {std::string("run.log"), std::string("run.json")}) {
    const std::string text = read(file);
    size_t at = 0;
    for (const std::string &note : order) {
      const size_t next = text.find("The data set " + note, at);
      EXPECT_NE(next, std::string::npos) << file << ": " << note << " after byte " << at << "\n" << text;
      if (next != std::string::npos) at = next;
    }
  }
}

// A BY group that fails: its messages name it, the listing shows its ERROR
// under its BY line, and the program's exit status is 1.
TEST_F(CommandLine, AFailedByGroupIsNamedAndFailsTheProgram) {
  write("b.csv", "g,y,w\n1,1,1\n1,2,1\n2,3,0\n2,4,0\n3,5,1\n3,6,2\n");
  CommandRun r = qum("-e 'proc orvantis data=b mean; by g; var y; weight w; run;' --json b.json");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("NOTE: Observations left out of the analysis because their weight is not positive: 2. "
                          "(BY group g=2)\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("ERROR: No observation of the BY group can be used in the analysis. (BY group g=2)\n"),
            std::string::npos)
      << r.output;
  size_t line = r.output.find(" g=2 ");
  ASSERT_NE(line, std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\nERROR: No observation of the BY group can be used in the analysis.\n", line),
            std::string::npos)
      << r.output;
  EXPECT_NE(read("b.json").find("\"by_group\":\"g=2\""), std::string::npos);
}

// The HTML page is titled after the program file it reports on.
TEST_F(CommandLine, ThePageIsTitledAfterTheProgram) {
  write("d.csv", "y\n1\n2\n3\n");
  write("my <survey>.qum", "proc orvantis data=d mean; var y; run;\n");
  CommandRun r = qum("'my <survey>.qum' --html r.html");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(read("r.html").find("<title>my &lt;survey&gt;.qum</title>"), std::string::npos) << read("r.html");
  r = qum("-e 'proc orvantis data=d mean; var y; run;' --html e.html");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(read("e.html").find("<title>qum -e</title>"), std::string::npos);
}

// Messages that name the cause: an empty data set is named with the reason
// in the ERROR itself (not a general sentence after a NOTE), and a level with
// a NUL byte in it does not cut the list of the levels.
TEST_F(CommandLine, AnEmptyDataSetAndALevelWithANulByteAreShownWhole) {
  write("e.csv", "y\n");
  CommandRun r = qum("-e 'proc orvantis data=e mean; var y; run;'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("\nERROR: The data set e has no observations: its file holds a header row only.\n"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("NOTE: The data set e has no observations"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("no variables or observations"), std::string::npos) << r.output;
  write("n.csv", std::string("c,y\na,1\nb\0x,2\nb,3\nz,4\n", 22));
  r = qum("-e 'proc orvantis data=n mean; class c; var y c; run;'");
  EXPECT_EQ(r.status, 0) << r.output;
  size_t line = r.output.find("\nc ");
  ASSERT_NE(line, std::string::npos) << r.output;
  const std::string info = r.output.substr(line + 1, r.output.find('\n', line + 1) - line - 1);
  EXPECT_NE(info.find(" 4  a b"), std::string::npos) << info;
  EXPECT_EQ(info.substr(info.size() - 4), " b z") << info;
}

// A program saved in UTF-16 or UTF-32 (with a byte-order mark or without,
// whatever its first character) is not run: an ERROR names its encoding,
// exit status 2, and nothing of it is shown as raw bytes.  UTF-8, with its
// mark or without, runs.
TEST_F(CommandLine, AProgramSavedInUtf16IsNamedByItsEncoding) {
  write("d.csv", "y\n1\n2\n");
  const std::string program = "/* \xE5\x90\x8D */ proc orvantis data=d mean; var y; run;\n";  // a CJK comment
  const std::string cjk_first = "\xE5\x90\x8D\xE5\x89\x8D " + program;  // two CJK characters first
  // The text in UTF-16 or UTF-32, either byte order (its characters all
  // below U+10000).
  auto wide = [&](const std::string &text, int width, bool little, bool mark) {
    std::u32string chars;
    for (size_t i = 0; i < text.size();) {
      const unsigned char c = (unsigned char)text[i];
      const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : 3;
      char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : (c & 0x0F);
      for (int k = 1; k < n; ++k) cp = (cp << 6) | ((unsigned char)text[i + (size_t)k] & 0x3F);
      chars.push_back(cp);
      i += (size_t)n;
    }
    if (mark) chars.insert(chars.begin(), U'\uFEFF');
    std::string out;
    for (char32_t cp : chars)
      for (int k = 0; k < width; ++k) out.push_back((char)(cp >> (8 * (little ? k : width - 1 - k))));
    return out;
  };
  const struct {
    int width;
    bool little, mark;
    const char *named;
  } cases[] = {{2, true, true, "UTF-16LE (with a byte-order mark)"},
               {2, false, false, "UTF-16BE (without a byte-order mark)"},
               {2, true, false, "UTF-16LE (without a byte-order mark)"},
               {4, true, false, "UTF-32LE (without a byte-order mark)"}};
  for (const auto &c : cases) {
    write("p.qum", wide(c.mark ? program : cjk_first, c.width, c.little, c.mark));
    CommandRun r = qum("p.qum");
    EXPECT_EQ(r.status, 2) << c.named << "\n" << r.output;
    EXPECT_EQ(r.output, std::string("ERROR: The program file p.qum cannot be read: it is written in ") + c.named +
                            ": save it in UTF-8 (or ASCII)\n");
  }
  for (const std::string &text : {program, "\xEF\xBB\xBF" + program}) {
    write("p.qum", text);
    CommandRun r = qum("p.qum");
    EXPECT_EQ(r.status, 0) << r.output;
  }
}

// The run that starts itself again (its heap on huge pages) keeps the name
// it was started under, which ps, pgrep and pkill know it by: "qum", or the
// name of a link it was started through; one that does not start again
// (GLIBC_TUNABLES set by the user) has its name anyway.  The run is held
// while its name is read: its log is a FIFO, which it opens once it is
// going, and which the test reads only then.
TEST_F(CommandLine, ARunThatStartsItselfAgainKeepsItsName) {
  write("d.csv", "y\n1\n2\n");
  ASSERT_EQ(::mkfifo(path("log.fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(std::string(ORV_BINARY_DIR) + "/bin/qum", path("orv-survey"));
  struct Case {
    std::string program, name, environment;
  } cases[] = {{std::string(ORV_BINARY_DIR) + "/bin/qum", "qum", ""},
               {path("orv-survey"), "orv-survey", ""},
               {std::string(ORV_BINARY_DIR) + "/bin/qum", "qum", "GLIBC_TUNABLES=glibc.malloc.arena_max=2"}};
  bool restarted = false;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name + " " + c.environment);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(dir_.c_str()) != 0) ::_exit(127);
      ::unsetenv("GLIBC_TUNABLES");
      if (!c.environment.empty()) ::putenv(const_cast<char *>(c.environment.c_str()));
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(c.program.c_str(), c.program.c_str(), "-e", "proc orvantis data=d mean; var y; run;", "--log",
              "log.fifo", (char *)nullptr);
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    // The FIFO has a writer once the run has opened its log (read answers
    // "nothing yet" instead of its end); a minute at most.
    const int fifo = ::open(path("log.fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    char buf[4096];
    ssize_t got = 0;
    for (int waited = 0; waited < 60000 && (got = ::read(fifo, buf, sizeof buf)) == 0; ++waited) ::usleep(1000);
    EXPECT_NE(got, 0) << "the run never opened its log";
    ::fcntl(fifo, F_SETFL, ::fcntl(fifo, F_GETFL) & ~O_NONBLOCK);
    std::string name = orv_test::read_file("/proc/" + std::to_string(pid) + "/comm");
    const std::string environment = orv_test::read_file("/proc/" + std::to_string(pid) + "/environ");
    restarted = restarted || environment.find("GLIBC_TUNABLES=glibc.malloc.hugetlb=1") != std::string::npos;
    while (::read(fifo, buf, sizeof buf) > 0) {
    }
    ::close(fifo);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(name, c.name + "\n");
  }
  if (!restarted) GTEST_SKIP() << "the run did not start itself again here (no huge pages, or built with sanitizers)";
}

}  // namespace
