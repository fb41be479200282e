// The program runner: statements, comments, steps, options, macro variables,
// the log and the exit status; and the qum command line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <sys/resource.h>
#include <sys/wait.h>

#include "host/host_api.h"
#include "qum/program.h"
#include "support/program_output.h"
#include "support/scratch.h"
#include "support/step_fixture.h"

namespace {

using orv_test::StepTest;

class Program : public StepTest {
 protected:
  std::string option(const std::string &name) {
    std::lock_guard<std::mutex> g(qum::Runtime::instance().settings_mutex());
    return qum::Runtime::instance().settings().options[name];
  }
};

TEST_F(Program, StepsEndAtRunQuitTheNextProcOrTheEnd) {
  EXPECT_EQ(parse_program("proc orvantis data=sample; var y; run;\n"
                          "proc orvantis data=sample; var x; quit;\n"
                          "proc orvantis data=sample; var w;\n"
                          "proc orvantis data=sample; var st;"),
            0)
      << log();
  ASSERT_EQ(step_count(), 4u);
  const char *vars[] = {"9: vars 1", "9: vars 2", "9: vars 3", "9: vars 4"};
  for (size_t i = 0; i < 4; ++i) EXPECT_NE(step(i).dump.find(vars[i]), std::string::npos) << step(i).dump;
}

// The NOTE that names the variables read under valid names is given once
// per data set in a program: not again by later steps that read it, but for
// another data set, and again in the next program.
TEST_F(Program, ValidNamesAreNotedOncePerDataSetAndProgram) {
  write_data("dots", "a.b,c d,y\n1,2,3\n4,5,6\n");
  write_data("dots2", "a.b,c d,y\n1,2,3\n4,5,6\n");
  const std::string program = "proc orvantis data=dots; var y; run;\n"
                              "proc orvantis data=dots; var a_b; run;\n"
                              "proc orvantis data=dots2; var y; run;\n"
                              "proc orvantis data=dots(keep=a_b y); var y; run;\n";
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    records().clear();
    run_program(program);
    ASSERT_EQ(step_count(), 4u);
    EXPECT_EQ(step(0).count(212, 32), 1) << log();
    EXPECT_EQ(step(1).count(212, 32) + step(1).count(212, 16), 0) << log();
    EXPECT_EQ(step(2).count(212, 32), 1) << log();
    EXPECT_EQ(step(3).count(212, 32) + step(3).count(212, 16), 0) << log();
    EXPECT_EQ(step(3).rc, 0) << log();
  }
}

// A data set not sorted by its BY variables is a data error: the step ends
// with 1008, as any other data error, not with the code of a failed host
// call; with NOTSORTED it runs.
TEST_F(Program, UnsortedByGroupsEndTheStepAsADataError) {
  write_data("unsorted", "g,y\n2,1\n1,2\n");
  auto out = orv_test::run_program_output("proc orvantis data=unsorted; by g; var y; run;\n"
                                          "proc orvantis data=unsorted; by g notsorted; var y; run;\n",
                                          library());
  EXPECT_TRUE(out.has_message(212, 14, 0)) << out.log;
  EXPECT_EQ(out.return_code(0), 1008) << out.log;
  EXPECT_EQ(out.return_code(1), 0) << out.log;
  EXPECT_EQ(out.status, 1);
}

TEST_F(Program, CommentsAreRemovedAndLineNumbersKept) {
  parse_program("/* a comment\n   over two lines */ proc orvantis data=sample /* inline */ mean;\n"
                "* a comment statement; var y\n   x;\n"
                "run;");
  EXPECT_EQ(step().dump, "ORVANTIS flags -\n  1: data sample\n  4: keywords [MEAN    ]\n  9: vars 1 2\n");
  std::string l = log();
  EXPECT_NE(l.find("    2      over two lines */ proc orvantis data=sample /* inline */ mean;"), std::string::npos) << l;
  EXPECT_NE(l.find("    4      x;"), std::string::npos) << l;
}

TEST_F(Program, MacroVariablesResolveOutsideSingleQuotes) {
  parse_program("%let stat = mean;\n%let v=y ;\n"
                "%put The statistic is &stat and the variable &v..;\n"
                "proc orvantis data=sample &stat;\n var &v.;\n ratio \"&v\" &v / x;\n ratio '&v' x / y;\n run;\n"
                "%put &missing;");
  std::string l = log();
  EXPECT_EQ(l.rfind("The statistic is mean and the variable y.\n", 0), 0u) << l;
  EXPECT_NE(step().dump.find("  4: keywords [MEAN    ]\n  9: vars 1\n"), std::string::npos) << step().dump;
  EXPECT_NE(step().dump.find("  3: text \"y\""), std::string::npos) << step().dump;
  EXPECT_NE(step().dump.find("  3: text \"&v\""), std::string::npos) << step().dump;
  EXPECT_NE(l.find("WARNING: The macro variable missing is not defined (line 9); its reference is kept as written."),
            std::string::npos)
      << l;
}

TEST_F(Program, SystemOptions) {
  EXPECT_EQ(parse_program("options nothreads cpucount=3 validvarname=any;"), 0) << log();
  EXPECT_EQ(option("THREADS"), "0");
  EXPECT_EQ(option("CPUCOUNT"), "3");
  EXPECT_EQ(option("VALIDVARNAME"), "ANY");
  EXPECT_EQ(parse_program("options threads validvarname=v7 memsize=1048576;"), 0);
  EXPECT_EQ(option("THREADS"), "1");
  EXPECT_EQ(option("VALIDVARNAME"), "V7");
  EXPECT_EQ(option("MEMSIZE"), "1048576");
  EXPECT_EQ(qum::memsize(), 1048576);
  struct Case {
    const char *program;
    const char *error;
  } bad[] = {
      {"options fast;", "ERROR: fast is not a valid system option (line 1)."},
      {"options fast=3;", "ERROR: fast is not a valid system option (line 1).\n"},
      {"options cpucount=0;",
       "ERROR: The value 0 of the system option CPUCOUNT is not valid (line 1): it takes a whole number from 1 to "
       "1024, or ACTUAL.\n"},
      // A signed number is one value, named whole (and nothing else is taken for an option).
      {"options cpucount=-1;", "ERROR: The value -1 of the system option CPUCOUNT is not valid (line 1): it takes "},
      {"options cpucount = 1025;", "ERROR: The value 1025 of the system option CPUCOUNT is not valid (line 1)"},
      {"options memsize=0;", "ERROR: The value 0 of the system option MEMSIZE is not valid (line 1)"},
      // A value of another form is the value, named whole with the form the option takes.
      {"options memsize=512M;",
       "ERROR: The value 512M of the system option MEMSIZE is not valid (line 1): it takes a number of bytes "
       "written in digits, such as 536870912 for 512 MiB.\n"},
      {"options memsize=big;", "ERROR: The value big of the system option MEMSIZE is not valid (line 1)"},
      {"options memsize=1e9;", "ERROR: The value 1e9 of the system option MEMSIZE is not valid (line 1)"},
      {"options\n memsize=99999999999999999999;",
       "ERROR: The value 99999999999999999999 of the system option MEMSIZE is not valid (line 2)"},
      {"options validvarname=v8;",
       "ERROR: The value v8 of the system option VALIDVARNAME is not valid (line 1): it takes V7, UPCASE or ANY.\n"},
      {"options validvarname='any';", "ERROR: The value 'any' of the system option VALIDVARNAME is not valid"},
      {"options threads=yes;", "ERROR: The system option THREADS takes no value (line 1).\n"},
      {"options validvarname=;", "ERROR: The system option VALIDVARNAME needs a value (line 1)."},
      {"options memsize;", "ERROR: The system option MEMSIZE needs a value (line 1)."},
      {"data x; set y;", "ERROR: DATA is not a statement of this host (line 1)"},
      {"%let = 3;", "ERROR: The %LET statement on line 1 needs a macro variable name followed by \"=\"."},
      {"%let 9x = 3;", "ERROR: 9x is not a valid macro variable name (line 1)."},
  };
  for (const Case &c : bad) {
    EXPECT_EQ(parse_program(c.program), qum::PROGRAM_STEP_FAILED) << c.program;
    std::string l = log();
    EXPECT_NE(l.find(c.error), std::string::npos) << c.program << "\n" << l;
    if (std::string(c.program).rfind("options", 0) == 0)
      EXPECT_EQ(l.find("ERROR:", l.find("ERROR:") + 1), std::string::npos) << "one ERROR: " << c.program << "\n" << l;
  }
  EXPECT_EQ(parse_program("options cpucount=4 memsize=536870912;"), 0);
  EXPECT_EQ(parse_program("options cpucount=actual;"), 0);
  EXPECT_EQ(option("CPUCOUNT"), std::to_string(std::max(1u, std::thread::hardware_concurrency())));
}

// An option that cannot be set is an ERROR and keeps the value it had; the
// statement's other options are set and the program goes on: its steps run
// (and end as they would), and the run's exit status is 1 for the ERROR.
TEST_F(Program, AnOptionThatCannotBeSetKeepsItsValueAndTheProgramGoesOn) {
  ASSERT_EQ(parse_program("options memsize=1048576 validvarname=v7;"), 0) << log();
  EXPECT_EQ(parse_program("options validvarname=any memsize=512M cpucount=2;\n"
                          "proc orvantis data=sample; var y; run;"),
            qum::PROGRAM_STEP_FAILED);
  const std::string l = log();
  EXPECT_NE(l.find("ERROR: The value 512M of the system option MEMSIZE is not valid (line 1)"), std::string::npos)
      << l;
  EXPECT_EQ(option("MEMSIZE"), "1048576");
  EXPECT_EQ(option("VALIDVARNAME"), "ANY");
  EXPECT_EQ(option("CPUCOUNT"), "2");
  ASSERT_EQ(step_count(), 1u) << l;
  EXPECT_EQ(step().rc, 0) << l;
  EXPECT_NE(step().dump.find("9: vars 1"), std::string::npos) << step().dump;
  EXPECT_EQ(parse_program("options validvarname=v7 memsize=536870912;"), 0);
}

TEST_F(Program, AnUnknownProcedureIsAnErrorAndTheNextStepRuns) {
  EXPECT_EQ(parse_program("proc means data=sample; run;\nproc orvantis data=sample; var y; run;"),
            qum::PROGRAM_STEP_FAILED);
  std::string l = log();
  EXPECT_NE(l.find("ERROR: Procedure MEANS (line 1) is not known; the step is skipped."), std::string::npos) << l;
  ASSERT_EQ(step_count(), 1u);
  EXPECT_EQ(step().rc, 0);
  EXPECT_EQ(parse_program("proc; run;"), qum::PROGRAM_STEP_FAILED);
  EXPECT_NE(log().find("ERROR: The PROC statement on line 1 names no procedure."), std::string::npos);
}

TEST_F(Program, UnterminatedCommentsAndStringsEndTheirStepOnly) {
  struct Case {
    const char *program;
    const char *error;
  } cases[] = {
      {"proc orvantis data=sample; var y; /* never closed\nrun;\nproc orvantis data=sample; var x; run;",
       "cannot be read: A comment that begins on line 1 is never closed.\n"},
      {"proc orvantis data=sample; ratio 'never closed y / x;\nrun;\nproc orvantis data=sample; var x; run;",
       "cannot be read: A quoted string that begins on line 1 is never closed.\n"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(parse_program(c.program), qum::PROGRAM_STEP_FAILED) << c.program;
    std::string l = log();
    EXPECT_NE(l.find(c.error), std::string::npos) << c.program << "\n" << l;
    ASSERT_EQ(step_count(), 2u) << l;
    EXPECT_EQ(step(0).rc, 2000);
    EXPECT_EQ(step(1).rc, 0);
    EXPECT_NE(step(1).dump.find("9: vars 2"), std::string::npos);
  }
  // Outside a step the runner reports them itself.
  EXPECT_EQ(parse_program("%put x /* open"), qum::PROGRAM_STEP_FAILED);
  EXPECT_NE(log().find("ERROR: A comment that begins on line 1 is never closed"), std::string::npos);
}

TEST_F(Program, AModuleThatCannotBeLoadedStopsTheProgramWithTwo) {
  qum::ProgramRunner runner(qum::Runtime::instance());
  runner.map_procedure("GHOST", "no_such_module");
  EXPECT_EQ(runner.run("proc ghost; run;"), qum::PROGRAM_CANNOT_RUN);
  EXPECT_NE(log().find("ERROR: The procedure GHOST cannot run: The module \"no_such_module\""), std::string::npos);
}

int32_t aborting_main(void *, void *, void *, void *) { throw qum::StepAbort{1012}; }

TEST_F(Program, AnAbandonedStepEndsWithItsCodeAndTheProgramGoesOn) {
  qum::ProgramRunner runner(qum::Runtime::instance());
  runner.set_procedure_routine("ORVANTIS", aborting_main);
  EXPECT_EQ(runner.run("proc orvantis; run; %put after;"), qum::PROGRAM_STEP_FAILED);
  ASSERT_EQ(runner.steps().size(), 1u);
  EXPECT_EQ(runner.steps()[0].return_code, 1012);
  std::string l = log();
  EXPECT_NE(l.find("NOTE: The ORVANTIS procedure ended with return code 1012."), std::string::npos) << l;
  EXPECT_NE(l.find("\nafter\n"), std::string::npos) << l;
}

int32_t out_of_memory_main(void *, void *, void *, void *) { throw std::bad_alloc(); }
int32_t error_but_code_four_main(void *, void *, void *, void *) {
  host_issue_message(206, 1, "a BY group was skipped");
  return 4;
}

// Memory that runs out in a step ends that step with the out-of-memory code
// and message; the program goes on.  A step that wrote an ERROR fails the
// program even when its code is 4 (a BY group that was skipped).
TEST_F(Program, OutOfMemoryAndErrorsFailTheStepNotTheProcess) {
  qum::ProgramRunner runner(qum::Runtime::instance());
  runner.set_procedure_routine("ORVANTIS", out_of_memory_main);
  EXPECT_EQ(runner.run("proc orvantis; run; %put after;"), qum::PROGRAM_STEP_FAILED);
  ASSERT_EQ(runner.steps().size(), 1u);
  EXPECT_EQ(runner.steps()[0].return_code, 1016);
  std::string l = log();
  EXPECT_NE(l.find("ERROR: Out of memory.\n"), std::string::npos) << l;
  EXPECT_NE(l.find("\nafter\n"), std::string::npos) << l;

  runner.set_procedure_routine("ORVANTIS", error_but_code_four_main);
  EXPECT_EQ(runner.run("proc orvantis; run;"), qum::PROGRAM_STEP_FAILED);
  EXPECT_EQ(runner.steps()[0].return_code, 4);
}

TEST_F(Program, AByteOrderMarkStartsTheProgramUnseen) {
  EXPECT_EQ(parse_program("\xEF\xBB\xBFproc orvantis data=sample mean; var y; run;"), 0) << log();
  ASSERT_EQ(step_count(), 1u);
  EXPECT_NE(step().dump.find("9: vars 1"), std::string::npos) << step().dump;
}

// A macro value has a length limit: doubling a value forty times stops at
// the limit with an ERROR, the variable keeping its last value; a statement
// whose references would resolve beyond the statement limit is not run.
TEST_F(Program, MacroValuesAndResolvedStatementsAreBounded) {
  std::string program = "%let a=xxxxxxxxxxxxxxxx;\n";
  for (int i = 0; i < 40; ++i) program += "%let a=&a&a;\n";
  EXPECT_EQ(parse_program(program), qum::PROGRAM_STEP_FAILED);
  std::string l = log();
  EXPECT_NE(l.find("ERROR: The value of the macro variable a (line 14) is 65536 bytes long, more than the 65534 "
                   "bytes a macro value can hold; the variable keeps its previous value."),
            std::string::npos)
      << l.substr(0, 2000);
  {
    std::lock_guard<std::mutex> g(qum::Runtime::instance().settings_mutex());
    EXPECT_EQ(qum::Runtime::instance().settings().macros["A"].size(), 32768u);
  }
  // 32768 bytes times 600 references: past the 16 MiB a statement may hold.
  std::string refs;
  for (int i = 0; i < 600; ++i) refs += "&a ";
  EXPECT_EQ(parse_program("%put " + refs + ";\nproc orvantis data=sample; var y " + refs + ";\nrun;"),
            qum::PROGRAM_STEP_FAILED);
  l = log();
  EXPECT_NE(l.find("ERROR: The statement on line 1 would be longer than 16777216 bytes once its macro references "
                   "are resolved; it is not run."),
            std::string::npos);
  EXPECT_NE(l.find("cannot be read: it would be longer than 16777216 bytes once its macro references are resolved.\n"),
            std::string::npos);
  ASSERT_EQ(step_count(), 1u);
  EXPECT_EQ(step().rc, 2000);
}

// The peak resident memory of this process so far, in bytes.
int64_t peak_resident_bytes() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  return (int64_t)u.ru_maxrss * 1024;
}

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// An undefined macro variable is told once per name and statement, with the
// count of its references (names without regard to case, as first
// written); past 100 names the references to the others are told in one
// WARNING.  A statement of millions of them writes a few lines and holds
// about what the statement itself holds.
TEST_F(Program, UndefinedMacroReferencesAreToldOnceANameWithTheirCount) {
  parse_program("%let v = y;\nproc orvantis data=sample;\n var &u &v &U &w &u.x;\nrun;");
  std::string l = log();
  EXPECT_NE(l.find("WARNING: The macro variable u is not defined (line 3); its 3 references are kept as written.\n"
                   "WARNING: The macro variable w is not defined (line 3); its reference is kept as written.\n"),
            std::string::npos)
      << l;
  EXPECT_EQ(count_of(l, "WARNING"), 2u) << l;

  // 120 names, each twice: the first 100 named, the 40 references of the others counted.
  std::string refs;
  for (int round = 0; round < 2; ++round)
    for (int i = 1; i <= 120; ++i) refs += " &n" + std::to_string(i);
  parse_program("proc orvantis data=sample;\n var" + refs + ";\nrun;");
  l = log();
  EXPECT_EQ(count_of(l, "WARNING"), 101u);
  EXPECT_NE(l.find("WARNING: The macro variable n1 is not defined (line 2); its 2 references are kept as written.\n"),
            std::string::npos);
  EXPECT_NE(l.find("WARNING: The macro variable n100 is not defined (line 2); its 2 references are kept"),
            std::string::npos);
  EXPECT_EQ(l.find("macro variable n101 "), std::string::npos);
  EXPECT_NE(l.find("WARNING: The statement on line 2 holds 40 more references to macro variables that are not "
                   "defined, beyond the 100 named above; they are kept as written.\n"),
            std::string::npos)
      << l.substr(0, 3000);

  // 8 MiB of " &u": 2,796,202 references in one WARNING.
  const size_t count = (8u << 20) / 3;
  std::string many;
  many.reserve(3 * count);
  for (size_t i = 0; i < count; ++i) many += " &u";
  [[maybe_unused]] const int64_t before = peak_resident_bytes();
  EXPECT_EQ(parse_program("proc orvantis data=sample;\n var y" + many + ";\nrun;"), qum::PROGRAM_STEP_FAILED);
  l = log();
  EXPECT_NE(l.find("WARNING: The macro variable u is not defined (line 2); its " + std::to_string(count) +
                   " references are kept as written.\n"),
            std::string::npos)
      << l.substr(0, 2000);
  EXPECT_EQ(count_of(l, "WARNING"), 1u);
  EXPECT_LT(l.size(), 2 * many.size()) << "the echo of the program, and a few lines";
#if !defined(__SANITIZE_ADDRESS__)
  // A WARNING a reference took 75 bytes a byte of the statement; now its
  // tokens (16 bytes each) and a few copies of its text take about 10.
  EXPECT_LT(peak_resident_bytes() - before, 24 * (int64_t)many.size());
#endif
}

// Whether the log holds the line whole.
bool has_line(const std::string &log, const std::string &line) {
  return ("\n" + log).find("\n" + line + "\n") != std::string::npos;
}

// A message shows a text of the input (a name, a path, a value, a token)
// with its control characters as \xHH, so that no input writes a line of its
// own into the log, and at most 256 bytes of it, quoted or not, saying where
// it was cut.
TEST_F(Program, InputInMessagesIsShownWithControlCharactersAndCut) {
  const std::string n(5000, 'n');
  const std::string cut = std::string(256, 'n') + "... (cut: its first 256 of 5000 bytes)";
  const std::string path = "/no/" + std::string(4996, 'p');
  write_data("side", "y\n1\n", R"({"variables": [{"name": ")" + n + R"(", "type": "numeric"}]})");
  write_data("ctl", "y\n1\n", R"({"variables": [{"name": "a\nERROR: forged\tb", "type": "numeric"}]})");
  write_data("val", "y\n1\n\"a\n" + n + "\"\n", R"({"variables": [{"name": "y", "type": "numeric"}]})");
  struct Case {
    std::string program, line;
  } cases[] = {
      // The six that quoted 5,000 bytes whole.
      {"proc orvantis data=sample; var y " + n + "; run;",
       "ERROR: The variable list item " + cut + " does not fit the data set sample: the variable " + cut +
           " does not exist."},
      {"%put &" + n + ";", "WARNING: The macro variable " + cut + " is not defined (line 1); its reference is kept as "
                                                                  "written."},
      {"proc orvantis data=side; var y; run;",
       "ERROR: The sidecar file " + library() + "/side.meta.json describes the variable " + cut +
           ", which the data set side does not have."},
      {"proc orvantis data=sample(keep=y " + n + "); var y; run;",
       "ERROR: The data-set option KEEP= names the variable " + cut + ", which the data set sample does not have."},
      {"proc orvantis data='" + path + "'; var y; run;",
       "ERROR: The data set " + path.substr(0, 256) + "... (cut: its first 256 of 5000 bytes) could not be opened: "
       "File name too long."},
      {"options " + n + ";", "ERROR: " + cut + " is not a valid system option (line 1)."},
      // Line breaks and tabs of a sidecar, a macro value and a data set's value.
      {"proc orvantis data=ctl; var y; run;",
       "ERROR: The sidecar file " + library() + "/ctl.meta.json describes the variable \"a\\x0AERROR: forged\\x09b\", "
       "whose name holds a control character (shown as \\xHH, \\x00 for a \\u0000 of the file); the data set ctl "
       "has no variable of that name."},
      {"%let p = no\nERROR: forged;\nproc orvantis data=\"&p\"; var y; run;",
       "ERROR: The data set no\\x0AERROR: forged does not exist."},
      {"proc orvantis data=val; var y; run;",
       "ERROR: Line 3 of the data set " + library() + "/val.csv has the value \"a\\x0A" + std::string(254, 'n') +
           "...\" (cut: its first 256 of 5002 bytes) for the numeric variable y, which is not a number."},
  };
  for (const Case &c : cases) {
    parse_program(c.program);
    const std::string l = log();
    EXPECT_TRUE(has_line(l, c.line)) << c.line.substr(0, 300) << "\n" << l.substr(0, 3000);
    EXPECT_EQ(("\n" + l).find("\nERROR: forged"), std::string::npos) << l.substr(0, 3000);
  }
}

// A WARNING or ERROR repeated outside the steps of a program is written 100
// times, then counted, and the count given once the program ends; the
// options a statement refuses are told once each with their count, as
// undefined macro references are.  A step's messages, and the NOTE that
// ends each step, are not counted so.
TEST_F(Program, RepeatedMessagesOutsideStepsAreWrittenAHundredTimesThenCounted) {
  EXPECT_EQ(parse_program("options a A a b=1 memsize=x\n memsize=x threads=1 cpucount=2;"), qum::PROGRAM_STEP_FAILED);
  std::string l = log();
  EXPECT_EQ(l, "ERROR: a is not a valid system option (line 1). The statement gives it 3 times.\n"
               "ERROR: b is not a valid system option (line 1).\n"
               "ERROR: The value x of the system option MEMSIZE is not valid (line 1): it takes a number of bytes "
               "written in digits, such as 536870912 for 512 MiB. The statement gives it 2 times.\n"
               "ERROR: The system option THREADS takes no value (line 2).\n");
  EXPECT_EQ(option("CPUCOUNT"), "2");

  // 120 names, each twice: the first 100 told, the 40 mentions of the others counted.
  std::string names;
  for (int round = 0; round < 2; ++round)
    for (int i = 1; i <= 120; ++i) names += " o" + std::to_string(i);
  parse_program("options" + names + ";");
  l = log();
  EXPECT_EQ(count_of(l, "ERROR"), 101u);
  EXPECT_TRUE(has_line(l, "ERROR: o100 is not a valid system option (line 1). The statement gives it 2 times."));
  EXPECT_EQ(l.find("o101 "), std::string::npos);
  EXPECT_TRUE(has_line(l, "ERROR: The OPTIONS statement on line 1 holds 40 more options that cannot be set, beyond "
                          "the 100 told above; none of them is set."))
      << l.substr(l.size() - 500);

  // 4 MiB of " a": one ERROR, within a small multiple of the statement.
  const size_t count = (4u << 20) / 2;
  std::string many;
  many.reserve(2 * count);
  for (size_t i = 0; i < count; ++i) many += " a";
  [[maybe_unused]] const int64_t before = peak_resident_bytes();
  parse_program("options" + many + ";");
  EXPECT_EQ(log(), "ERROR: a is not a valid system option (line 1). The statement gives it " + std::to_string(count) +
                       " times.\n");
#if !defined(__SANITIZE_ADDRESS__)
  // An ERROR an option took 24 bytes of log and 77 of memory a byte of the statement.
  EXPECT_LT(peak_resident_bytes() - before, 8 * (int64_t)many.size());
#endif

  // 150 statements of one WARNING each: 100 written, 50 counted; what %PUT
  // writes is written every time.  The next program counts anew.
  std::string puts;
  for (int i = 0; i < 150; ++i) puts += "%put &x;\n";
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(parse_program(puts), 0);
    l = log();
    EXPECT_EQ(count_of("\n" + l, "\nWARNING: "), 100u);
    EXPECT_EQ(count_of(l, "&x\n"), 150u);
    const std::string hundredth =
        "WARNING: The macro variable x is not defined (line 100); its reference is kept as written.";
    EXPECT_TRUE(has_line(l, hundredth + "\nNOTE: That is the 100th message of its kind outside the steps of the "
                                        "program: the later ones are counted, not written, and their count is given "
                                        "at the end of the program."))
        << l;
    EXPECT_TRUE(l.ends_with("&x\nNOTE: 50 more messages like \"" + hundredth + "\" were not written.\n")) << l;
  }

  // 120 steps each end with their NOTE; a step's own messages are its own.
  std::string steps;
  for (int i = 0; i < 120; ++i) steps += "proc orvantis data=sample; var y nosuch; run;\n";
  EXPECT_EQ(parse_program(steps), qum::PROGRAM_STEP_FAILED);
  l = log();
  EXPECT_EQ(count_of(l, "NOTE: The ORVANTIS procedure ended with return code 2000."), 120u);
  EXPECT_EQ(count_of(l, "ERROR: The variable list item nosuch does not fit"), 120u);
  EXPECT_EQ(l.find("more messages like"), std::string::npos);
}

// Inside the BY groups of a step a NOTE or WARNING of one kind is written
// 100 times, then counted, and the count given when the step ends (150
// groups, each with a row of weight 0, strata of one cluster and a DOMAIN
// level whose ratio has a denominator that totals 0: five kinds); the JSON
// file holds only what is written.  Every ERROR is written (each names a
// group that failed), the step's return code is what it would be, and each
// step counts anew: one of 40 groups writes every message.
TEST_F(Program, MessagesOfByGroupsAreCountedPast100OfAKind) {
  std::string rows = "g,st,c,w,y,x,d\n";
  auto group = [&](int g, bool fails) {
    const std::string k = std::to_string(g) + ",";
    const std::string w = fails ? "0" : "1";
    rows += k + "1,1," + w + ",3,1,1\n" + k + "1,2," + (fails ? "0" : "2") + ",5,2,1\n" + k + "2,3," + w +
            ",7,0,2\n" + k + "1,1,0,2,1,1\n";
  };
  for (int g = 1; g <= 150; ++g) group(g, g > 130);  // 20 groups with no usable row
  write_data("flood", rows);
  rows = "g,st,c,w,y,x,d\n";
  for (int g = 1; g <= 40; ++g) group(g, false);
  write_data("few", rows);
  const std::string step = " mean; by g; strata st; cluster c; weight w; var y; ratio y/x; domain d; run;\n";
  auto out = orv_test::run_program_output("proc orvantis data=flood" + step + "proc orvantis data=few" + step +
                                              "proc orvantis data=flood" + step,
                                          library());
  const std::string weight0 = "NOTE: Observations left out of the analysis because their weight is not positive: 1.";
  const std::string ratio0 = "WARNING: In some levels of the domain d, the denominator of the ratio y / x totals 0";
  std::vector<std::string> steps;
  for (size_t at = 0, end; (end = out.log.find("NOTE: The ORVANTIS procedure ended with return code", at)) !=
                          std::string::npos;
       at = end) {
    end = out.log.find('\n', end) + 1;
    steps.push_back(out.log.substr(at, end - at));
  }
  ASSERT_EQ(steps.size(), 3u) << out.log;
  for (size_t i : {0u, 2u}) {
    SCOPED_TRACE(i);
    const std::string &l = steps[i];
    EXPECT_EQ(count_of("\n" + l, "\n" + weight0), 100u);
    EXPECT_EQ(count_of("\n" + l, "\n" + ratio0), 100u);
    EXPECT_EQ(count_of("\n" + l, "\nERROR: "), 20u) << l;
    EXPECT_EQ(count_of(l, "NOTE: That is the 100th message of its kind in the BY groups of the step: the later ones "
                          "are counted, not written, and their count is given at the end of the step. (BY group "),
              5u);
    // The count of each kind, after the last group and outside it.
    const std::string counted = "\nNOTE: 30 more messages like \"" + ratio0;
    ASSERT_NE(l.find(counted), std::string::npos) << l.substr(l.size() - 3000);
    EXPECT_GT(l.find(counted), l.find("(BY group g=150)"));
    EXPECT_NE(l.find("(BY group g=100)\" were not written.\n", l.find(counted)), std::string::npos);
    EXPECT_EQ(count_of(l, "more messages like"), 5u);
    EXPECT_EQ(out.return_code(i), 4);
    // The JSON file: the messages written, no more.
    EXPECT_LT(out.messages(i).size(), 5u * 100 + 20 + 5 + 5 + 10) << i;
  }
  EXPECT_EQ(count_of(steps[1], weight0), 40u);
  EXPECT_EQ(count_of(steps[1], ratio0), 40u);
  EXPECT_EQ(steps[1].find("more messages like"), std::string::npos);
  EXPECT_EQ(out.return_code(1), 4);
  EXPECT_EQ(out.status, 1);  // the groups that failed wrote their ERRORs
}

// A list holds at most 1,000,000 values; a statement that grows to near the
// 16 MiB it may reach through its references is read within a small
// multiple of its text (its tokens 16 bytes each), whether it is refused or
// parsed.
TEST_F(Program, LongStatementsAreReadWithinASmallMultipleOfTheirText) {
  std::string ys;
  for (int i = 0; i < 10000; ++i) ys += "y ";
  std::string refs;
  for (int i = 0; i < 100; ++i) refs += "&a ";
  const std::string let = "%let a = " + ys + ";\n";
  // 100 references of 10,000 names: 1,000,000 values, and one more.
  EXPECT_EQ(parse_program(let + "proc orvantis data=sample; var " + refs + ";\nrun;"), 0) << log().substr(0, 2000);
  ASSERT_EQ(step_count(), 1u);
  const std::string &dump = step().dump;
  const size_t list = dump.find("9: vars ");
  ASSERT_NE(list, std::string::npos) << dump.substr(0, 200);
  EXPECT_EQ(std::count(dump.begin() + (long)list, dump.end(), '1'), 1000000);
  EXPECT_EQ(parse_program(let + "proc orvantis data=sample; var " + refs + "y;\nrun;"), qum::PROGRAM_STEP_FAILED);
  EXPECT_NE(log().find("ERROR: In the VAR statement (line 2): The variable list is too long."), std::string::npos);

  // 255 references of 65,533 bytes: 16,711,170 bytes of 8,355,585 names.
  std::string more;
  for (int i = 0; i < 32767; ++i) more += i ? " y" : "y";
  refs.clear();
  for (int i = 0; i < 255; ++i) refs += "&a ";
  const size_t statement = 255 * (more.size() + 1);
  const int64_t before = peak_resident_bytes();
  EXPECT_EQ(parse_program("%let a = " + more + ";\nproc orvantis data=sample; var " + refs + ";\nrun;"),
            qum::PROGRAM_STEP_FAILED);
  EXPECT_NE(log().find("ERROR: In the VAR statement (line 2): The variable list is too long."), std::string::npos);
#if !defined(__SANITIZE_ADDRESS__)
  // It took 95 bytes a byte of the statement; now its tokens and two copies
  // of its text take about 10.
  EXPECT_LT(peak_resident_bytes() - before, 24 * (int64_t)statement);
#endif
  // A quoted string of that length is one token, and is kept whole.
  EXPECT_EQ(parse_program("%let a = " + more + ";\nproc orvantis data=sample; var y;\nratio \"" + refs +
                          "\" y / x;\nrun;"),
            0)
      << log().substr(0, 2000);
  ASSERT_EQ(step_count(), 1u);
  EXPECT_NE(step().dump.find("3: text \"" + more + " " + more + " "), std::string::npos);
  EXPECT_LT(peak_resident_bytes() - before, 24 * (int64_t)statement);
}

// The qum program itself.
using orv_test::CommandRun;

CommandRun qum_run(const std::string &args) {
  return orv_test::run_command(std::string(ORV_BINARY_DIR) + "/bin/qum " + args + " 2>&1");
}

TEST(QumCommandLine, ExitStatusesAndOptions) {
  CommandRun ok = qum_run("-e '%let a = 1; %put hello &a;'");
  EXPECT_EQ(ok.status, 0) << ok.output;
  EXPECT_NE(ok.output.find("hello 1"), std::string::npos);
  CommandRun bad = qum_run("-e 'proc nothing; run;'");
  EXPECT_EQ(bad.status, 1) << bad.output;
  EXPECT_EQ(qum_run("/no/such/program.qum").status, 2);
  EXPECT_EQ(qum_run("--frobnicate x").status, 2);
  EXPECT_EQ(qum_run("-e 'x;' -e 'y;'").status, 2);
  EXPECT_EQ(qum_run("").status, 2);

  std::string log = std::string(ORV_BINARY_DIR) + "/qum_cmdline_test.log";
  CommandRun logged = qum_run("--log " + log + " -e '%put to the file;'");
  EXPECT_EQ(logged.status, 0);
  EXPECT_EQ(logged.output, "");
  std::ifstream in(log);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find("to the file"), std::string::npos);
  std::remove(log.c_str());
}

}  // namespace
