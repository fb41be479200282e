// The output data sets of a step are one outcome: all of them put in place,
// or none (a write that fails, a file-size limit among them, leaves every
// earlier file as it was and no temporary file behind; a signal that comes
// while they are renamed lets the renames finish); and a file written over
// another keeps that file's owner, group and mode.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "frame/module_entry.h"
#include "qum/data/dataset.h"
#include "qum/files.h"
#include "qum/output/output.h"
#include "qum/program.h"
#include "support/scratch.h"
#include "support/signals.h"
#include "support/test_host.h"

namespace {

const std::string kQum = std::string(ORV_BINARY_DIR) + "/bin/qum";

// Runs qum in `dir` with files limited to `limit` bytes (0: no limit) and
// SIGXFSZ taken as a shell leaves it; standard output and error go to
// `output` (standard output to `listing` when one is given).  The wait
// status.
int run_limited(const std::string &dir, const std::vector<std::string> &args, const std::string &output,
                rlim_t limit, const std::string &listing = "") {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int out = listing.empty() ? fd : ::open(listing.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || out < 0) ::_exit(127);
    ::dup2(out, 1);
    ::dup2(fd, 2);
    ::signal(SIGXFSZ, SIG_DFL);
    if (limit) {
      struct rlimit r {limit, limit};
      if (::setrlimit(RLIMIT_FSIZE, &r) != 0) ::_exit(127);
    }
    std::vector<char *> argv{const_cast<char *>(kQum.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(kQum.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

class StepOutputs : public ::testing::Test {
 protected:
  void SetUp() override {
    // 60 rows, each its own PSU: the jackknife's 60 replicate weights make
    // the OUTWEIGHTS= data set some 60 KB, its coefficients some 2 KB.
    std::string csv = "y,w\n";
    for (int i = 0; i < 60; ++i) csv += std::to_string(10 + (i * 37) % 101) + "," + std::to_string(1 + i % 7) + "\n";
    scratch_.write("d.csv", csv);
  }
  std::string path(const std::string &f) const { return scratch_.path(f); }
  void write(const std::string &f, const std::string &text) { scratch_.write(f, text); }
  std::string read(const std::string &f) const { return scratch_.read(f); }
  std::vector<std::string> temporaries() const {
    std::vector<std::string> v;
    for (const auto &e : std::filesystem::recursive_directory_iterator(scratch_.dir()))
      if (e.path().filename().string().find(".tmp-") != std::string::npos) v.push_back(e.path().filename());
    return v;
  }
  orv_test::ScratchDir scratch_{"qum-step-outputs-test"};
};

const std::string kBoth =
    "proc orvantis data=d mean varmethod=jk(outweights=ow outjkcoefs='full/oc.csv'); var y; weight w; run;";

// A file-size limit that the weights' data set passes (its rows written when
// the step ends) is a failed write: an ERROR, return code 1012, exit status
// 1, no temporary file left; neither data set of the step is replaced, the
// coefficients that could be written included.  The log is written whole.
TEST_F(StepOutputs, AWriteThatFailsLeavesEveryOutputOfTheStepAsItWas) {
  std::filesystem::create_directory(path("full"));
  const std::vector<std::pair<std::string, std::string>> earlier = {
      {"ow.csv", "previous weights\n1\n"}, {"ow.meta.json", "{}"}, {"full/oc.csv", "previous coefficients\n1\n"},
      {"full/oc.meta.json", "{}"}};
  for (const auto &[f, text] : earlier) write(f, text);
  const int status = run_limited(scratch_.dir(), {"-e", kBoth, "--log", "run.log"}, path("out.txt"), 32 * 1024);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 1) << read("out.txt");
  const std::string log = read("run.log");
  EXPECT_NE(log.find("ERROR: The output data set ow cannot be written: File too large.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("WARNING: The data set full/oc.csv was not written because the step ended with errors.\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("NOTE: The ORVANTIS procedure ended with return code 1012.\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("NOTE: The data set"), std::string::npos) << log;
  for (const auto &[f, text] : earlier) EXPECT_EQ(read(f), text) << f;
  EXPECT_TRUE(temporaries().empty());

  // Without the limit both are written, together.
  const int ok = run_limited(scratch_.dir(), {"-e", kBoth, "--log", "run.log"}, path("out.txt"), 0);
  EXPECT_TRUE(WIFEXITED(ok) && WEXITSTATUS(ok) == 0) << read("out.txt") << read("run.log");
  EXPECT_EQ(read("ow.csv").rfind("y,w,RepWt_1,", 0), 0u);
  EXPECT_EQ(read("full/oc.csv").rfind("Replicate,JKCoefficient\n", 0), 0u) << read("full/oc.csv");
  EXPECT_NE(read("full/oc.meta.json").find("\"rows\": 60}"), std::string::npos);
  EXPECT_TRUE(temporaries().empty());
}

// An output data set that cannot be written ends its step before the
// step's other output data set is made: that one is named as not written
// too, whichever of the two fails, and the earlier files of both stay.
TEST_F(StepOutputs, EveryOutputOfAFailedStepIsNamedAsNotWritten) {
  const std::string step =
      "proc orvantis data=d mean varmethod=jk(outweights=ow outjkcoefs=oc); var y; weight w; run;";
  struct Case {
    std::string folder, failed, other;
  } cases[] = {{"oc.csv", "oc", "ow"}, {"ow.csv", "ow", "oc"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string kept = c.other + ".csv";
    write(kept, "earlier\n1\n");
    std::filesystem::create_directory(path(c.folder));
    const int status = run_limited(scratch_.dir(), {"-e", step}, path("out.txt"), 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string out = read("out.txt");
    EXPECT_NE(out.find("ERROR: The output data set " + c.failed + " cannot be written: " + c.folder +
                       " is not a regular file.\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("WARNING: The data set " + c.other + " was not written because the step ended with errors.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(read(kept), "earlier\n1\n");
    EXPECT_TRUE(std::filesystem::is_directory(path(c.folder)));
    std::filesystem::remove(path(c.folder));
    std::filesystem::remove(path(kept));
    EXPECT_TRUE(temporaries().empty());
  }
}

// The OUT= of POSTSTRATA that a replication method with OUTWEIGHTS= ignores
// (a WARNING says so as the step starts) is no output of the step: when the
// step fails, only the data sets it would have written are named as not
// written because of the errors.  Under the Taylor method, or a replication
// method without OUTWEIGHTS= (OUT= then takes the replicate weights), OUT=
// is one of them.
TEST_F(StepOutputs, AnIgnoredPoststrataOutIsNotNamedAsNotWritten) {
  write("p.csv", "y,w,g\n1,1,1\n2,1,2\n3,2,1\n4,1,2\n5,1,1\n6,2,2\n");
  const std::string ignored =
      "WARNING: OUTWEIGHTS= and OUT= of POSTSTRATA are both given: the OUTWEIGHTS= data set ow holds the replicate "
      "weights with the post-stratified weights _PSWt_, and the OUT= data set pso of POSTSTRATA is not written.\n";
  auto not_written = [](const std::string &name) {
    return "WARNING: The data set " + name + " was not written because the step ended with errors.\n";
  };
  struct Case {
    const char *method;
    bool ignores;
  } cases[] = {{"varmethod=jk(outweights=ow)", true}, {"varmethod=jk", false}, {"", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.method);
    // Three controls for two post-strata: the step fails.
    const std::string step = std::string("proc orvantis data=p mean ") + c.method +
                             "; var y; weight w; poststrata g / posttotal=(10 10 10) out=pso; run;";
    const int status = run_limited(scratch_.dir(), {"-e", step}, path("out.txt"), 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string out = read("out.txt");
    EXPECT_NE(out.find("ERROR: POSTTOTAL= or POSTPCT= gives 3 controls"), std::string::npos) << out;
    EXPECT_EQ(out.find(ignored) != std::string::npos, c.ignores) << out;
    EXPECT_EQ(out.find(not_written("pso")) == std::string::npos, c.ignores) << out;
    if (c.ignores) EXPECT_NE(out.find(not_written("ow")), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(path("pso.csv")));
    EXPECT_TRUE(temporaries().empty());
  }
}

// A file that the system will not let be replaced (immutable) for as long
// as the object lives; false when the file system cannot say so.
class Immutable {
 public:
  explicit Immutable(const std::string &file) : file_(file) {
    held_ = orv_test::run_command("chattr +i '" + file_ + "' 2>/dev/null && echo held").output == "held\n";
  }
  ~Immutable() {
    if (held_) orv_test::run_command("chattr -i '" + file_ + "'");
  }
  Immutable(const Immutable &) = delete;
  Immutable &operator=(const Immutable &) = delete;
  bool held() const { return held_; }

 private:
  std::string file_;
  bool held_ = false;
};

// A rename that fails after another output data set of the step was put in
// place: that one goes back to its earlier files (a WARNING says it was not
// written), the failure is an ERROR, and no temporary file is left.
TEST_F(StepOutputs, ARenameThatFailsPutsBackTheOutputsRenamedBeforeIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file immutable";
  const std::string step =
      "proc orvantis data=d mean varmethod=jk(outjkcoefs=oc outweights=ow); var y; weight w; run;";
  // The coefficients are put in place first (the procedure makes their
  // writer first), then the weights; their NOTEs come in the order the data
  // sets were completed, the weights' first.
  ASSERT_EQ(run_limited(scratch_.dir(), {"-e", step}, path("out.txt"), 0), 0) << read("out.txt");
  const std::string first = read("out.txt");
  ASSERT_NE(first.find("NOTE: The data set oc has"), std::string::npos) << first;
  ASSERT_LT(first.find("NOTE: The data set ow has"), first.find("NOTE: The data set oc has")) << first;
  const std::vector<std::pair<std::string, std::string>> earlier = {
      {"ow.csv", "previous weights\n1\n"}, {"ow.meta.json", "{}"}, {"oc.csv", "previous coefficients\n1\n"},
      {"oc.meta.json", "{}"}};
  for (const auto &[f, text] : earlier) write(f, text);
  {
    Immutable fixed(path("ow.csv"));
    if (!fixed.held()) GTEST_SKIP() << "no immutable files here";
    const int status = run_limited(scratch_.dir(), {"-e", step}, path("out.txt"), 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << read("out.txt");
  }
  const std::string out = read("out.txt");
  EXPECT_NE(out.find("ERROR: The output data set ow cannot be written: Operation not permitted.\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("WARNING: The data set oc was not written because the step ended with errors.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("NOTE: The ORVANTIS procedure ended with return code 1012.\n"), std::string::npos) << out;
  for (const auto &[f, text] : earlier) EXPECT_EQ(read(f), text) << f;
  EXPECT_TRUE(temporaries().empty());
}

// A file-size limit that a report or the log passes: the file is not put in
// place (the earlier one stays), an ERROR says why, exit status 1, and no
// temporary file is left; the data set, within the limit, is written.
TEST_F(StepOutputs, AFileSizeLimitIsAFailedWriteOfTheLogAndTheReports) {
  const std::string step =
      "options graphics; proc orvantis data=d mean median plots=all varmethod=jk(outjkcoefs=oc); var y w; run;";
  // A log of some 20 KB beside a listing of none.
  std::string puts;
  for (int i = 0; i < 100; ++i) puts += "%put " + std::string(200, 'x') + ";\n";
  const std::string quiet = puts + "proc orvantis data=d mean noprint varmethod=jk(outjkcoefs=oc); var y; run;";
  struct Case {
    const char *name;
    std::string program;
    std::vector<std::string> options;
    std::string file, said;
  } cases[] = {
      {"the JSON file", step, {"--json", "run.json"}, "run.json",
       "ERROR: The output is incomplete: The JSON file run.json cannot be written: File too large.\n"},
      {"the page", step, {"--html", "run.html"}, "run.html",
       "ERROR: The output is incomplete: The HTML file run.html cannot be written: File too large.\n"},
      {"the log", quiet, {"--log", "run.log"}, "run.log",
       "ERROR: The log file run.log cannot be written: File too large.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-e", c.program};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // The limit: half the report, well above what standard error takes (the
    // listing is not kept).
    ASSERT_EQ(run_limited(scratch_.dir(), args, path("out.txt"), 0, "/dev/null"), 0) << read("out.txt");
    const rlim_t limit = read(c.file).size() / 2;
    ASSERT_LT(read("out.txt").size() * 2, limit);
    write(c.file, "earlier");
    const int status = run_limited(scratch_.dir(), args, path("out.txt"), limit, "/dev/null");
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 1) << read("out.txt");
    EXPECT_NE(read("out.txt").find(c.said), std::string::npos) << read("out.txt");
    EXPECT_EQ(read(c.file), "earlier");
    EXPECT_EQ(read("oc.csv").rfind("Replicate,JKCoefficient\n", 0), 0u);
    EXPECT_TRUE(temporaries().empty());
  }
}

// Runs the program in a child process of this test, in-process as the qum
// program runs it (the signals taken by the run's own thread), the next
// rename phase sending the run `signal` after its first rename; the wait
// status of the child.
int run_signalled_in_rename_phase(const std::string &dir, const std::string &program, int signal) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The signals as a shell starts a program: taken, not ignored or blocked
    // (and no core file of a run that one ends); the faults too, which the
    // sanitizers take in this test program.
    orv_test::signals_as_a_shell_leaves_them();
    for (int sig : orv_test::fault_signals(false)) ::signal(sig, SIG_DFL);
    int fd = ::open((dir + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) ::_exit(127);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    qum::remove_temporaries_on_signals();
    qum::signal_in_next_rename_phase(signal);
    orv_test::connect_host();
    qum::Runtime &rt = qum::Runtime::instance();
    rt.log().set_stream(stderr);
    qum::data::set_data_dir(dir);
    qum::output::Config config;
    std::string why;
    if (!qum::output::configure(config, why)) ::_exit(126);
    {
      qum::ProgramRunner runner(rt);
      runner.set_procedure_routine("ORVANTIS", procedure_main);
      runner.run(program);
    }
    ::_exit(0);  // the signal did not end the run
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

// A signal that ends the run while a step's output data sets are renamed
// into place (here after the first rename: the coefficients' CSV new beside
// their earlier sidecar, the weights earlier still) waits until the renames
// are made: every file of both data sets is the new one, each sidecar with
// its CSV's signature, no second name of an earlier file nor a temporary
// file is left, and the run ends by the signal.  So does every signal whose
// default action ends a process (SIGUSR1, SIGALRM, a batch system's SIGXCPU,
// the real-time signals, 32 among them, SIGABRT, SIGSYS, SIGTRAP and the
// faults SIGSEGV, SIGBUS, SIGFPE and SIGILL sent by another process, ...).
TEST_F(StepOutputs, ASignalInTheRenamesLetsThemFinish) {
  const std::string step =
      "proc orvantis data=d mean varmethod=jk(outjkcoefs=oc outweights=ow); var y; weight w; run;";
  const std::vector<std::string> files = {"oc.csv", "oc.meta.json", "ow.csv", "ow.meta.json"};
  std::vector<int> signals = orv_test::ending_signals();
  for (int sig : orv_test::fault_signals(false)) signals.push_back(sig);
  for (int sig : signals) {
    SCOPED_TRACE(strsignal(sig));
    for (const std::string &f : files) write(f, "earlier " + f + "\n");
    const int status = run_signalled_in_rename_phase(scratch_.dir(), step, sig);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status << "\n" << read("out.txt");
    EXPECT_EQ(read("oc.csv").rfind("Replicate,JKCoefficient\n", 0), 0u) << read("oc.csv");
    EXPECT_EQ(read("ow.csv").rfind("y,w,RepWt_1,", 0), 0u) << read("ow.csv").substr(0, 80);
    for (const char *name : {"oc", "ow"}) {
      const std::string csv = read(std::string(name) + ".csv"), meta = read(std::string(name) + ".meta.json");
      EXPECT_NE(meta.find("\"csv\": {\"bytes\": " + std::to_string(csv.size()) + ", \"rows\": 60}"), std::string::npos)
          << name << ": " << meta;
    }
    for (const std::string &f : files) {
      struct stat st {};
      ASSERT_EQ(::stat(path(f).c_str(), &st), 0) << f;
      EXPECT_EQ(st.st_nlink, 1u) << f << " keeps a second name";
    }
    EXPECT_TRUE(temporaries().empty());
  }
}

// The signals that mean a fault of the run itself end it at once, by the
// signal, as they did before the run took the others: an abort() (SIGABRT
// raised by the run, which blocks the SIGABRT that others send), a trap
// (SIGTRAP), a bad address (SIGSEGV, SIGBUS) or instruction (SIGILL), an
// integer division by 0 (SIGFPE), on a thread of the run and inside a rename
// phase too, which a sent signal waits for (the faults sent by another
// process among them): no rename follows.  A signal that has a handler before
// (a sanitizer's, a profiler's) keeps it, and one the run was started to
// ignore stays ignored.  (Built with the sanitizers, a bad address and an
// arithmetic fault are theirs to report: their handlers stay.)
TEST_F(StepOutputs, AFaultOfTheRunStillEndsItAtOnce) {
  struct Case {
    const char *what;
    int signal;  // 0: the child goes on and exits with 0
    void (*act)();
  } cases[] = {
      {"abort()", SIGABRT, [] { std::abort(); }},
      {"a bad address", SIGSEGV, [] { *reinterpret_cast<volatile int *>(std::uintptr_t{16}) = 1; }},
      {"a page past the end of its file", SIGBUS,
       [] {
         // A page mapped from an empty file: reading it is a bus error.
         FILE *empty = std::tmpfile();
         void *page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, ::fileno(empty), 0);
         if (page != MAP_FAILED) (void)*static_cast<volatile const char *>(page);
       }},
      {"an integer division by 0", SIGFPE,
       [] {
         volatile int zero = 0, one = 1;
         one = one / zero;
       }},
      {"a bad instruction", SIGILL, [] { __builtin_trap(); }},
#if defined(__x86_64__) || defined(__i386__)
      {"a trap", SIGTRAP, [] { __asm__ volatile("int3"); }},
#endif
      {"SIGUSR1 with a handler of its own", 0, [] { ::kill(::getpid(), SIGUSR1); }},
      {"SIGUSR2 ignored", 0, [] { ::kill(::getpid(), SIGUSR2); }},
  };
  static volatile sig_atomic_t handled = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    pid_t pid = ::fork();
    if (pid == 0) {
      const int err = ::open(path("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) ::dup2(err, 2);
      orv_test::signals_as_a_shell_leaves_them();
      ::signal(SIGUSR1, [](int) { handled = 1; });
      ::signal(SIGUSR2, SIG_IGN);
      qum::remove_temporaries_on_signals();
      std::thread([&c] {
        qum::RenamePhase phase;
        c.act();
        ::usleep(200000);  // a handler runs on any thread
      }).join();
      ::_exit(c.signal == 0 && (handled || std::string(c.what) == "SIGUSR2 ignored") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
#if defined(__SANITIZE_ADDRESS__)
    if (c.signal == SIGSEGV || c.signal == SIGBUS || c.signal == SIGFPE) {
      // The division by 0 is the undefined-behaviour sanitizer's before it is a fault.
      const std::string said = read("err.txt");
      EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_TRUE(said.find("Sanitizer") != std::string::npos || said.find("runtime error") != std::string::npos)
          << said;
      continue;
    }
#endif
    if (c.signal == 0)
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << read("err.txt");
    else
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status << read("err.txt");
  }
}

// Run by root, a file written over another user's keeps its owner, group
// and mode (the log, the reports, a graph, an output data set and its
// sidecar), so that its owner can still read it.
TEST_F(StepOutputs, AFileWrittenOverAnotherKeepsItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const uid_t user = 12345;
  const gid_t group = 23456;
  const std::string step = "proc orvantis data=d mean varmethod=jk(outweights=ow); var y; weight w; run;";
  ASSERT_EQ(run_limited(scratch_.dir(), {"-e", step, "--graphs", "g"}, path("out.txt"), 0), 0) << read("out.txt");
  std::vector<std::string> files = {"run.log", "run.json", "run.html", "ow.csv", "ow.meta.json"};
  for (const auto &e : std::filesystem::directory_iterator(path("g"))) files.push_back("g/" + e.path().filename().string());
  for (const std::string &f : files) {
    if (!std::filesystem::exists(path(f))) write(f, "earlier");
    ASSERT_EQ(::chown(path(f).c_str(), user, group), 0) << f;
    ASSERT_EQ(::chmod(path(f).c_str(), 0600), 0) << f;
  }
  const int status = run_limited(scratch_.dir(),
                                 {"-e", step, "--log", "run.log", "--json", "run.json", "--html", "run.html",
                                  "--graphs", "g"},
                                 path("out.txt"), 0);
  ASSERT_EQ(status, 0) << read("out.txt");
  for (const std::string &f : files) {
    struct stat st {};
    ASSERT_EQ(::stat(path(f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_uid, user) << f;
    EXPECT_EQ(st.st_gid, group) << f;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
    EXPECT_NE(read(f), "earlier") << f << " is written anew";
  }
  EXPECT_TRUE(temporaries().empty());
}

}  // namespace
