// The files a run writes, as a user meets them: an output data set and its
// sidecar that stay one unit, CSV files that other programs read back, two
// outputs that may not share a file, links that are followed and never
// replaced, the failed step that writes nothing, temporary files that an
// interrupted run removes, and inputs (long values, wide headers) whose cost
// follows their size.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch.h"
#include "support/signals.h"

namespace {

using orv_test::CommandRun;

const std::string kQum = std::string(ORV_BINARY_DIR) + "/bin/qum";

// A qum process started in a folder, with standard output and error in a file.
struct Child {
  pid_t pid = -1;
  int status = 0;
  struct rusage usage {};
  bool wait() {
    return pid > 0 && ::wait4(pid, &status, 0, &usage) == pid;
  }
};

// In a child process: becomes qum with these arguments.
[[noreturn]] void exec_qum(const std::vector<std::string> &args) {
  std::vector<char *> argv{const_cast<char *>(kQum.c_str())};
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(kQum.c_str(), argv.data());
  ::_exit(127);
}

Child start_qum(const std::string &dir, const std::vector<std::string> &args, const std::string &output) {
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) ::_exit(127);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // The signals as a shell starts a program: taken, not ignored or blocked
    // (and no core file of a run that one ends).
    orv_test::signals_as_a_shell_leaves_them();
    exec_qum(args);
  }
  return c;
}

// A qum process whose standard output is a pipe that nobody reads any more
// (as `qum ... | head -1` leaves it once head has ended), standard error in
// a file; SIGPIPE taken, or ignored as the run was started.
Child start_qum_into_closed_pipe(const std::string &dir, const std::vector<std::string> &args,
                                 const std::string &errors, bool ignore_sigpipe) {
  int ends[2];
  if (::pipe(ends) != 0) return {};
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) ::_exit(127);
    ::close(ends[0]);
    ::dup2(ends[1], 1);
    ::dup2(fd, 2);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, ignore_sigpipe ? SIG_IGN : SIG_DFL);
    exec_qum(args);
  }
  ::close(ends[0]);
  ::close(ends[1]);
  return c;
}

// A qum process whose standard output (and standard error, unless it goes
// to `errors`) is a pipe that the test reads (`from`): a run that writes
// more than the pipe holds waits there until the test reads on.
struct PipedChild : Child {
  int from = -1;
  ~PipedChild() {
    if (from >= 0) ::close(from);
  }
};
void start_qum_into_pipe(PipedChild &c, const std::string &dir, const std::vector<std::string> &args,
                         const std::string &errors = "") {
  int ends[2];
  if (::pipe(ends) != 0) return;
  c.pid = ::fork();
  if (c.pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::dup2(ends[1], 1);
    if (errors.empty()) {
      ::dup2(ends[1], 2);
    } else {
      int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) ::_exit(127);
      ::dup2(fd, 2);
    }
    ::close(ends[0]);
    ::close(ends[1]);
    orv_test::signals_as_a_shell_leaves_them();
    exec_qum(args);
  }
  ::close(ends[1]);
  c.from = ends[0];
}

// Reads the pipe into `seen` until it holds `mark` (true) or the pipe ends
// ("" reads to the end).
bool read_until(int fd, const std::string &mark, std::string &seen) {
  char buf[4096];
  while (mark.empty() || seen.find(mark) == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return mark.empty();
    seen.append(buf, (size_t)n);
  }
  return true;
}

// A process of the test that runs until it is killed (a run still going).
pid_t start_sleeping() {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "600", (char *)nullptr);
    ::_exit(127);
  }
  return pid;
}

// The permission bits of a file, and its group.
struct Mode {
  mode_t bits = 0;
  gid_t group = 0;
  bool operator==(const Mode &) const = default;
};
std::ostream &operator<<(std::ostream &out, const Mode &m) {
  return out << "mode 0" << std::oct << m.bits << std::dec << " group " << m.group;
}
Mode mode_of(const std::string &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_mode & 07777, st.st_gid};
}

class OutputFiles : public ::testing::Test {
 protected:
  CommandRun qum(const std::string &args) {
    return orv_test::run_command("cd " + dir_ + " && " + kQum + " " + args + " 2>&1");
  }
  std::string path(const std::string &f) const { return scratch_.path(f); }
  void write(const std::string &f, const std::string &text) { scratch_.write(f, text); }
  std::string read(const std::string &f) const { return scratch_.read(f); }
  bool exists(const std::string &f) const { return scratch_.exists(f); }
  bool is_link(const std::string &f) const { return std::filesystem::is_symlink(path(f)); }
  std::vector<std::string> temporaries(const std::string &folder = "") const {
    std::vector<std::string> v;
    for (const auto &e : std::filesystem::directory_iterator(folder.empty() ? dir_ : path(folder)))
      if (e.path().filename().string().find(".tmp-") != std::string::npos) v.push_back(e.path().filename());
    return v;
  }
  // Waits (up to a minute) until a file whose name starts with `prefix` exists.
  bool appears(const std::string &prefix) const {
    for (int i = 0; i < 60000; ++i) {
      for (const auto &e : std::filesystem::directory_iterator(dir_))
        if (e.path().filename().string().rfind(prefix, 0) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  orv_test::ScratchDir scratch_{"qum-output-files-test"};
  const std::string &dir_ = scratch_.dir();
};

// Six PSUs of one row each: the jackknife's replicate weights RepWt_1 to RepWt_6.
const std::string kSix = "g,y,w\n1,1,1\n1,2,1\n2,3,1\n2,4,1\n3,5,1\n3,6,2\n";
const std::string kWeights = "-e 'proc orvantis data=d mean varmethod=jk(outweights=ow); var y; weight w; run;'";

// The data first, the sidecar last with the signature of its CSV: a run
// ended between the two renames leaves the earlier sidecar beside the new
// CSV, and that sidecar is then not trusted (the data set still reads).
TEST_F(OutputFiles, ASidecarLeftBesideANewerCsvIsNotTrusted) {
  write("d.csv", kSix);
  ASSERT_EQ(qum(kWeights).status, 0);
  const std::string earlier = read("ow.meta.json");
  EXPECT_NE(earlier.find("\"csv\": {\"bytes\": " + std::to_string(read("ow.csv").size()) + ", \"rows\": 6}"),
            std::string::npos)
      << earlier;
  write("d.csv", "g,y,w\n1,1,1\n1,2,1\n2,3,1\n2,4,1\n");
  ASSERT_EQ(qum(kWeights).status, 0);
  ASSERT_EQ(read("ow.csv").rfind("g,y,w,RepWt_1,RepWt_2,RepWt_3,RepWt_4\n", 0), 0u) << read("ow.csv");
  write("ow.meta.json", earlier);
  CommandRun r = qum("-e 'proc orvantis data=ow mean; var RepWt_4; run;'");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("WARNING: The sidecar file ow.meta.json was written with another version of the data set ow "
                          "(the file has "),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("ERROR"), std::string::npos) << r.output;
}

// Two runs that write one data set take turns for the renames: while the
// folder's lock is held by another, the pair waits, and then appears whole.
TEST_F(OutputFiles, WritersOfOneDataSetTakeTurns) {
  write("d.csv", kSix);
  int folder = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(::flock(folder, LOCK_EX), 0);
  Child c = start_qum(dir_, {"-e", "proc orvantis data=d mean varmethod=jk(outweights=ow); var y; weight w; run;"},
                      path("out.txt"));
  ASSERT_GT(c.pid, 0);
  const bool ready = appears("ow.meta.json.tmp-");  // the sidecar written, the renames next
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(ready);
  EXPECT_FALSE(exists("ow.csv")) << "the data set appears only when the lock is free";
  ::close(folder);
  ASSERT_TRUE(c.wait());
  EXPECT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0) << read("out.txt");
  EXPECT_EQ(read("ow.csv").rfind("g,y,w,RepWt_1", 0), 0u);
  EXPECT_NE(read("ow.meta.json").find("\"rows\": 6}"), std::string::npos);
  EXPECT_TRUE(temporaries().empty());
}

// An output CSV reads back here and in other programs: an ordinary missing
// value is an empty field, the special ones keep their letters, listed in
// the sidecar; every number keeps every digit.  Read again by qum and by
// Python's csv module.
TEST_F(OutputFiles, AnOutputCsvReadsBackHereAndInPython) {
  write("m.csv", "id,y,x,w\n1,1.5,1,1\n2,.,2,1\n3,.A,3,1\n4,._,4,1\n5,0.30000000000000004,5,1\n6,-2.5e-300,6,1\n");
  CommandRun r = qum("-e 'proc orvantis data=m mean varmethod=jk(outweights=ow); var x; weight w; run;'");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string csv = read("ow.csv");
  EXPECT_EQ(csv.rfind("id,y,x,w,RepWt_1,", 0), 0u) << csv;
  EXPECT_NE(csv.find("\n2,,2,1,"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\n3,.A,3,1,"), std::string::npos) << csv;
  EXPECT_NE(read("ow.meta.json").find(R"({"name": "y", "type": "numeric", "length": 8, "missing": ["._", ".A"]})"),
            std::string::npos)
      << read("ow.meta.json");
  // Through qum again: the same file, byte for byte.
  r = qum("-e 'proc orvantis data=ow mean varmethod=jk(outweights=again); var x; weight w; run;'");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string again = read("again.csv");
  EXPECT_EQ(again.substr(0, again.find("RepWt_1")), csv.substr(0, csv.find("RepWt_1")));
  EXPECT_EQ(again.substr(again.find('\n')), csv.substr(csv.find('\n')));
  // Through Python's csv module, with the sidecar's list of special missing values.
  write("check.py", R"(import csv, json, sys
meta = json.load(open("ow.meta.json"))
special = {v["name"]: set(v.get("missing", [])) for v in meta["variables"]}
rows = list(csv.DictReader(open("ow.csv", newline="")))
assert len(rows) == meta["csv"]["rows"], len(rows)
def value(name, field):
    if field == "":
        return None
    if field in special[name]:
        return field
    return float(field)
got = [value("y", row["y"]) for row in rows]
want = [1.5, None, ".A", "._", 0.30000000000000004, -2.5e-300]
assert got == want, got
for row in rows:
    for name, field in row.items():
        value(name, field)
print("read back")
)");
  r = orv_test::run_command("cd " + dir_ + " && python3 check.py 2>&1");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "read back\n");
}

// An output data set writes what was read: a character value as the file
// had it, trailing blanks included (they count in no length: read back, no
// value is cut), and whole numbers as integers (an identifier 100000, not
// 1e+05), so that another program reads the same texts and integers and a
// join with the input matches; the OUT= of POSTSTRATA and OUTWEIGHTS= alike.
// A value longer than its declared length is written as the step read it,
// cut to that length.
TEST_F(OutputFiles, AnOutputDataSetWritesWhatWasRead) {
  const std::string input = "id,name,g,y,w\n100000,Rivera (Tomas) ,1,3,2\n200000,Ng ,1,5,3\n300000, Lee,2,7,1\n"
                            "1000000,\"Ortiz, A  \",2,9,4\n";
  write("d.csv", input);
  CommandRun r = qum("-e 'proc orvantis data=d mean; var y; weight w; poststrata g / posttotal=(10 20) out=ps; run; "
                     "proc orvantis data=d mean varmethod=jk(outweights=ow); var y; weight w; run;'");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(read("ps.csv"), "id,name,g,y,w,_PSWt_\n100000,Rivera (Tomas) ,1,3,2,4\n200000,Ng ,1,5,3,6\n"
                            "300000,\" Lee\",2,7,1,4\n1000000,\"Ortiz, A  \",2,9,4,16\n");
  const std::string ow = read("ow.csv");
  for (const char *row : {"\n100000,Rivera (Tomas) ,1,3,2,", "\n1000000,\"Ortiz, A  \",2,9,4,"})
    EXPECT_NE(ow.find(row), std::string::npos) << row << "\n" << ow;
  // Read back: the same values, and no value longer than its length.
  r = qum("-e 'proc orvantis data=ps mean; var y; weight _PSWt_; run;'");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("WARNING"), std::string::npos) << r.output;
  // In Python: the texts and integers of the input, row by row.
  write("check.py", R"(import csv
inp = list(csv.DictReader(open("d.csv", newline="")))
for name in ("ps.csv", "ow.csv"):
    out = list(csv.DictReader(open(name, newline="")))
    assert [(r["id"], r["name"]) for r in out] == [(r["id"], r["name"]) for r in inp], out
    assert all(int(r["id"]) == int(i["id"]) for r, i in zip(out, inp))
print("same")
)");
  r = orv_test::run_command("cd " + dir_ + " && python3 check.py 2>&1");
  EXPECT_EQ(r.output, "same\n");
  // A value cut to a declared length is written cut.
  write("d.meta.json", R"({"variables": [{"name": "name", "type": "character", "length": 6}]})");
  r = qum("-e 'proc orvantis data=d mean; var y; weight w; poststrata g / posttotal=(10 20) out=ps; run;'");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(read("ps.csv"), "id,name,g,y,w,_PSWt_\n100000,Rivera,1,3,2,4\n200000,Ng ,1,5,3,6\n"
                            "300000,\" Lee\",2,7,1,4\n1000000,\"Ortiz,\",2,9,4,16\n");
}

// Two outputs of one step that name one file are refused before anything is
// written, as two reports naming one file are; a graph file that is the page
// is not written over it.
TEST_F(OutputFiles, OutputsOfOneStepMayNotShareAFile) {
  write("d.csv", kSix);
  struct Case {
    std::string options, error;
  } cases[] = {
      {"outweights=same outjkcoefs=same",
       "ERROR: The output data set same is named twice in the step: give each output data set a file of its own."},
      {"outweights=same outjkcoefs='./same.csv'",
       "ERROR: The output data sets same and ./same.csv of the step name the same file ./same.csv: give each output "
       "data set a file of its own."},
  };
  for (const Case &c : cases) {
    CommandRun r = qum("-e \"proc orvantis data=d mean varmethod=jk(" + c.options + "); var y; run;\"");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(c.error + "\n"), std::string::npos) << r.output;
    EXPECT_FALSE(exists("same.csv"));
    EXPECT_FALSE(exists("same.meta.json"));
  }
  const std::string step = "-e 'proc orvantis data=d mean; var y; run;'";
  ASSERT_EQ(qum(step + " --graphs g").status, 0);
  std::vector<std::string> graphs;
  for (const auto &e : std::filesystem::directory_iterator(path("g"))) graphs.push_back(e.path().filename());
  ASSERT_FALSE(graphs.empty());
  const std::string page = "g/" + graphs[0];
  CommandRun r = qum(step + " --graphs g --html " + page);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("ERROR: The --html file " + page +
                          " is also a graph file that --graphs writes, so the graph was not written: give each "
                          "output a file of its own.\n"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(read(page).rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_TRUE(temporaries("g").empty());
}

// The files of output data sets are compared as the files they end at: a
// data set's sidecar that is its CSV (a symbolic link either way, a link to
// a file not made yet, a hard link), or files of two output data sets that
// are one file through a link, are refused before anything is written; the
// files there stay as they were.  A link to a file of its own is followed.
TEST_F(OutputFiles, FilesOfOutputDataSetsThatAreOneFileAreRefused) {
  write("d.csv", kSix);
  const std::string previous = "previous\n1\n";
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> links;  // link, target
    bool hard;                                                // hard links instead
    std::vector<std::string> files;                           // written before the run
    std::string options, error;
  } cases[] = {
      {"sidecar to csv", {{"ow.meta.json", "ow.csv"}}, false, {"ow.csv"}, "outweights=ow",
       "ERROR: The files ow.csv and ow.meta.json of the output data set ow are one file, ow.csv: its rows and its "
       "sidecar would be written over each other. Give the data set and its sidecar a file each."},
      {"csv to sidecar", {{"ow.csv", "ow.meta.json"}}, false, {"ow.meta.json"}, "outweights=ow",
       "ERROR: The files ow.csv and ow.meta.json of the output data set ow are one file, ./ow.meta.json: its rows and its "
       "sidecar would be written over each other. Give the data set and its sidecar a file each."},
      {"sidecar to a csv not made yet", {{"ow.meta.json", "ow.csv"}}, false, {}, "outweights=ow",
       "ERROR: The files ow.csv and ow.meta.json of the output data set ow are one file, ow.csv: its rows and its "
       "sidecar would be written over each other. Give the data set and its sidecar a file each."},
      {"hard link", {{"ow.meta.json", "ow.csv"}}, true, {"ow.csv"}, "outweights=ow",
       "ERROR: The files ow.csv and ow.meta.json of the output data set ow are one file, ow.csv: its rows and its "
       "sidecar would be written over each other. Give the data set and its sidecar a file each."},
      {"csv of one to csv of another", {{"b.csv", "a.csv"}}, false, {}, "outweights=a outjkcoefs=b",
       "ERROR: The output data sets a and b of the step name the same file ./a.csv: give each output data set a file "
       "of its own."},
      {"sidecar of one to csv of another", {{"b.meta.json", "a.csv"}}, false, {}, "outweights=a outjkcoefs=b",
       "ERROR: The output data sets a and b of the step name the same file ./a.csv: give each output data set a file "
       "of its own."},
  };
  for (const Case &c : cases) {
    for (const char *f : {"ow.csv", "ow.meta.json", "a.csv", "a.meta.json", "b.csv", "b.meta.json"})
      std::filesystem::remove(path(f));
    for (const std::string &f : c.files) write(f, previous);
    for (const auto &[link, target] : c.links) {
      if (c.hard) std::filesystem::create_hard_link(path(target), path(link));
      else std::filesystem::create_symlink(target, path(link));
    }
    CommandRun r = qum("-e \"proc orvantis data=d mean varmethod=jk(" + c.options + "); var y; run;\"");
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.output;
    EXPECT_NE(r.output.find(c.error + "\n"), std::string::npos) << c.name << "\n" << r.output;
    EXPECT_EQ(r.output.find("NOTE: The data set"), std::string::npos) << c.name << "\n" << r.output;
    for (const std::string &f : c.files) EXPECT_EQ(read(f), previous) << c.name << " " << f;
    for (const auto &[link, target] : c.links) {
      EXPECT_EQ(is_link(link), !c.hard) << c.name;
      if (std::find(c.files.begin(), c.files.end(), target) == c.files.end())
        EXPECT_FALSE(exists(target)) << c.name << " " << target;
    }
    EXPECT_TRUE(temporaries().empty()) << c.name;
  }
  // A sidecar linked to a file of its own: the link stays, its file gets the sidecar.
  for (const char *f : {"ow.csv", "ow.meta.json"}) std::filesystem::remove(path(f));
  std::filesystem::create_directory(path("meta"));
  std::filesystem::create_symlink("meta/ow.meta.json", path("ow.meta.json"));
  CommandRun r = qum("-e 'proc orvantis data=d mean varmethod=jk(outweights=ow); var y; run;'");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(is_link("ow.meta.json"));
  EXPECT_EQ(read("ow.csv").rfind("g,y,w,RepWt_1,", 0), 0u) << read("ow.csv");
  EXPECT_EQ(read("meta/ow.meta.json").rfind("{\n  \"variables\": [", 0), 0u) << read("meta/ow.meta.json");
}

// A step whose BY group failed wrote an ERROR: its output data set is not
// written, and the one there stays.
TEST_F(OutputFiles, AStepWithAFailedByGroupWritesNoDataSet) {
  write("b.csv", "g,y,w\n1,1,1\n1,2,1\n2,3,0\n2,4,0\n3,5,1\n3,6,2\n");
  write("ow.csv", "previous\n1\n");
  CommandRun r = qum("-e 'proc orvantis data=b mean varmethod=jk(outweights=ow); by g; var y; weight w; run;'");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("ERROR: No observation of the BY group can be used in the analysis. (BY group g=2)\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("WARNING: The data set ow was not written because the step ended with errors.\n"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(read("ow.csv"), "previous\n1\n");
  EXPECT_FALSE(exists("ow.meta.json"));
  EXPECT_TRUE(temporaries().empty());
}

// A link is never replaced itself: a report is written to the file at the
// end of its links (made when missing), and through a link to one of the
// run's own descriptors (as /dev/stdout is) as it goes; an output data set
// refuses such a link.
TEST_F(OutputFiles, LinksAreFollowedAndNeverReplaced) {
  write("d.csv", kSix);
  std::filesystem::create_directory(path("real"));
  std::filesystem::create_symlink("real/report.html", path("latest.html"));
  const std::string step = "-e 'proc orvantis data=d mean; var y; run;'";
  for (int run = 0; run < 2; ++run) {  // the file at the end of the link missing, then there
    ASSERT_EQ(qum(step + " --html latest.html").status, 0);
    EXPECT_TRUE(is_link("latest.html"));
    EXPECT_EQ(read("real/report.html").rfind("<!DOCTYPE html>", 0), 0u);
  }
  // /proc/self/fd/1 names qum's standard output when qum follows it.
  std::filesystem::create_symlink("/proc/self/fd/1", path("stdout.json"));
  CommandRun r = orv_test::run_command("cd " + dir_ + " && " + kQum + " " + step +
                                       " --json stdout.json > listing.txt 2>&1; echo $?");
  EXPECT_EQ(r.output, "0\n");
  EXPECT_TRUE(is_link("stdout.json"));
  const std::string listing = read("listing.txt");
  EXPECT_NE(listing.find("The ORVANTIS Procedure"), std::string::npos) << listing;
  EXPECT_NE(listing.find("{\"steps\":["), std::string::npos) << listing;
  EXPECT_TRUE(temporaries().empty());
  // Two outputs written through to one file as they go (/dev/stdout and /dev/stderr of a run whose output and log
  // go to one file) do not replace each other.
  std::filesystem::create_symlink("/proc/self/fd/2", path("stderr.log"));
  r = orv_test::run_command("cd " + dir_ + " && " + kQum + " " + step +
                            " --json stdout.json --log stderr.log > both.txt 2>&1; echo $?");
  EXPECT_EQ(r.output, "0\n");
  const std::string both = read("both.txt");
  EXPECT_NE(both.find("{\"steps\":["), std::string::npos) << both;
  EXPECT_NE(both.find("NOTE: The ORVANTIS procedure ended with return code 0."), std::string::npos) << both;
  EXPECT_TRUE(is_link("stderr.log"));

  std::filesystem::create_symlink("/proc/self/fd/1", path("ow.csv"));
  r = orv_test::run_command("cd " + dir_ + " && " + kQum +
                            " -e \"proc orvantis data=d mean varmethod=jk(outweights='ow.csv'); var y; run;\" "
                            "> out.txt 2>&1; echo $?");
  EXPECT_EQ(r.output, "1\n");
  EXPECT_NE(read("out.txt").find("ERROR: The output data set ow.csv cannot be written: ow.csv is a link to a "
                                 "descriptor of the run (such as /dev/stdout), which an output data set cannot be "
                                 "written through: give it a file name.\n"),
            std::string::npos)
      << read("out.txt");
  EXPECT_TRUE(is_link("ow.csv"));
  EXPECT_FALSE(exists("ow.meta.json"));
}

// SIGINT, SIGTERM, SIGHUP, SIGQUIT and every other signal whose default
// action ends a process (SIGUSR1, SIGALRM, SIGXCPU, the real-time signals,
// 32 among them, SIGABRT, SIGSEGV, SIGBUS, SIGFPE and SIGILL sent by another
// process, ...) end a run by the signal (status 128 + its number to a shell)
// after its temporary files are removed: the log, the page, the JSON file and
// the data set half written; the earlier files stay, and so do files of
// other runs.
TEST_F(OutputFiles, AnInterruptedRunRemovesItsTemporaryFiles) {
  // Long enough to be interrupted while it writes its replicate weights.
  std::string data = "c,y\n";
  for (int i = 0; i < 20000; ++i) data += std::to_string(i % 2000) + "," + std::to_string(i % 7) + "\n";
  write("big.csv", data);
  write("run.log", "previous log");
  write("other.csv.tmp-1-1", "another run's");
  std::vector<int> signals = orv_test::ending_signals();
  for (int sig : orv_test::fault_signals()) signals.push_back(sig);
  for (int sig : signals) {
    Child c = start_qum(dir_,
                        {"-e", "proc orvantis data=big mean varmethod=jk(outweights=ow); cluster c; var y; run;",
                         "--log", "run.log", "--json", "run.json", "--html", "run.html"},
                        path("out.txt"));
    ASSERT_GT(c.pid, 0);
    ASSERT_TRUE(appears("ow.csv.tmp-")) << sig;
    ::kill(c.pid, sig);
    ASSERT_TRUE(c.wait());
    EXPECT_TRUE(WIFSIGNALED(c.status) && WTERMSIG(c.status) == sig) << sig << " " << c.status;
    EXPECT_EQ(temporaries(), std::vector<std::string>{"other.csv.tmp-1-1"}) << sig;
    EXPECT_EQ(read("run.log"), "previous log");
    EXPECT_FALSE(exists("run.json"));
    EXPECT_FALSE(exists("ow.csv"));
  }
  // In a shell: 128 + the signal's number.
  CommandRun r = orv_test::run_command("cd " + dir_ + " && (" + kQum +
                                       " -e 'proc orvantis data=big mean varmethod=jk(outweights=ow); cluster c; var "
                                       "y; run;' > /dev/null 2>&1 & pid=$!; while ! ls ow.csv.tmp-* >/dev/null 2>&1; "
                                       "do sleep 0.01; done; kill -TERM $pid; wait $pid; echo $?)");
  EXPECT_EQ(r.output, "143\n");
  EXPECT_EQ(temporaries(), std::vector<std::string>{"other.csv.tmp-1-1"});
}

// A run killed by SIGKILL cannot remove its temporary files: they stay
// beside the files it wrote (FILE.tmp-PID-N).  The next run names, in one
// WARNING for each file it reads or writes, those whose process no longer
// runs (not those of a process that runs, nor those beside files it does
// not touch), once in the run, and removes none.
TEST_F(OutputFiles, AKilledRunsTemporaryFilesAreNamedByTheNextRun) {
  std::string data = "c,y\n";
  for (int i = 0; i < 20000; ++i) data += std::to_string(i % 2000) + "," + std::to_string(i % 7) + "\n";
  write("big.csv", data);
  const std::string step = "proc orvantis data=big mean varmethod=jk(outweights=ow); cluster c; var y; run;";
  Child c = start_qum(dir_, {"-e", step, "--log", "run.log"}, path("out.txt"));
  ASSERT_GT(c.pid, 0);
  ASSERT_TRUE(appears("ow.csv.tmp-"));
  ::kill(c.pid, SIGKILL);
  ASSERT_TRUE(c.wait());
  ASSERT_TRUE(WIFSIGNALED(c.status) && WTERMSIG(c.status) == SIGKILL);
  const std::string gone = std::to_string(c.pid);
  std::vector<std::string> left = temporaries();
  std::sort(left.begin(), left.end());
  const std::vector<std::string> killed = {"ow.csv.tmp-" + gone + "-", "run.log.tmp-" + gone + "-"};
  ASSERT_EQ(left.size(), 2u) << ::testing::PrintToString(left);
  for (size_t k = 0; k < 2; ++k) EXPECT_EQ(left[k].rfind(killed[k], 0), 0u) << left[k];
  // Beside the data read, one of the same run; beside the data written, one
  // of a process that runs (this test); beside a file not touched, one more.
  const std::string own = "ow.csv.tmp-" + std::to_string(::getpid()) + "-9";
  for (const std::string &f : {"big.csv.tmp-" + gone + "-77", own, "other.csv.tmp-" + gone + "-1"}) write(f, "left");

  // The replicate weights of a small data set this time, twelve files of the
  // killed run's number beside it (ten named, and how many more); the big
  // one read twice.
  write("d.csv", kSix);
  std::vector<std::string> twelve;
  for (int k = 1; k <= 12; ++k) twelve.push_back("d.csv.tmp-" + gone + "-" + std::to_string(k));
  for (const std::string &f : twelve) write(f, "left");
  std::sort(twelve.begin(), twelve.end());
  std::string ten;
  for (size_t k = 0; k < 10; ++k) ten += (k ? ", " : "") + twelve[k];
  const std::vector<std::string> before = temporaries();
  CommandRun r = qum("-e 'proc orvantis data=d mean varmethod=jk(outweights=ow); var y; weight w; run; "
                     "proc orvantis data=big mean; var y; run; proc orvantis data=big sum; var y; run;' --log run.log");
  EXPECT_EQ(r.status, 0) << r.output;
  const std::string log = read("run.log");
  auto warning = [&](const std::string &file, const std::string &names) {
    return "WARNING: Beside " + file + " are temporary files that runs left when they ended without removing them "
           "(a run killed by SIGKILL, or stopped with the system: no run that made them is going now): " +
           names + ". This run neither reads nor removes them; remove them once no run of another machine that "
           "shares the folder is writing there.\n";
  };
  for (const auto &[file, names] : std::vector<std::pair<std::string, std::string>>{
           {"run.log", left[1]},
           {"big.csv", "big.csv.tmp-" + gone + "-77"},
           {"ow.csv", left[0]},
           {"d.csv", ten + ", and 2 more"}}) {
    const size_t at = log.find(warning(file, names));
    EXPECT_NE(at, std::string::npos) << file << "\n" << log;
    EXPECT_EQ(at, log.rfind(warning(file, names))) << file << " is named once";
  }
  // A WARNING of the step that names the data set: its return code is 4.
  EXPECT_EQ(log.find("NOTE: The ORVANTIS procedure ended with return code 4.\n"),
            log.find("NOTE: The ORVANTIS procedure ended with return code")) << log;
  EXPECT_EQ(log.find(own), std::string::npos) << log;
  EXPECT_EQ(log.find("other.csv"), std::string::npos) << log;
  EXPECT_EQ(log.find("Beside ow.meta.json"), std::string::npos) << log;
  std::vector<std::string> after = temporaries();
  EXPECT_EQ(std::set<std::string>(after.begin(), after.end()), std::set<std::string>(before.begin(), before.end()))
      << "none is removed";
  EXPECT_EQ(read("ow.csv").rfind("g,y,w,RepWt_1,", 0), 0u);
}

// In a container whose entry point is qum every run has the same process
// number (1, in a fresh process namespace): a run killed there leaves
// FILE.tmp-1-N, and the next run, of number 1 too, still names them (not
// its own temporary files).  Run in namespaces of the test where the system
// allows them.
TEST_F(OutputFiles, AKilledRunsTemporaryFilesAreNamedInAContainer) {
  const std::string contained = "unshare -r -p -f --kill-child sh -c ";
  if (orv_test::run_command(contained + "'test $$ = 1' 2>&1").status != 0)
    GTEST_SKIP() << "no process namespace here";
  std::string data = "c,y\n";
  for (int i = 0; i < 20000; ++i) data += std::to_string(i % 2000) + "," + std::to_string(i % 7) + "\n";
  write("big.csv", data);
  auto run = [&](const std::string &data) {
    return contained + "\"exec " + kQum + " -e 'proc orvantis data=" + data +
           " mean varmethod=jk(outweights=ow); var y; run;' --log run.log\"";
  };
  orv_test::run_command("cd " + dir_ + " && { " + run("big") + " > /dev/null 2>&1 & pid=$!; while ! ls ow.csv.tmp-* "
                        "> /dev/null 2>&1; do sleep 0.01; done; kill -KILL $pid; wait $pid; } 2> /dev/null");
  std::vector<std::string> left = temporaries();
  std::sort(left.begin(), left.end());
  ASSERT_EQ(left.size(), 2u) << ::testing::PrintToString(left);
  EXPECT_EQ(left[0].rfind("ow.csv.tmp-1-", 0), 0u) << left[0];
  EXPECT_EQ(left[1].rfind("run.log.tmp-1-", 0), 0u) << left[1];
  write("d.csv", kSix);
  CommandRun next = orv_test::run_command("cd " + dir_ + " && " + run("d") + " > /dev/null 2>&1");
  EXPECT_EQ(next.status, 0) << read("run.log");
  const std::string log = read("run.log");
  for (const std::string &f : left) {
    const std::string file = f.substr(0, f.find(".tmp-"));
    EXPECT_NE(log.find("WARNING: Beside " + file + " are temporary files that runs left when they ended without "
                       "removing them (a run killed by SIGKILL, or stopped with the system: no run that made them is "
                       "going now): " + f + ". "),
              std::string::npos)
        << log;
  }
  size_t named = 0;
  for (size_t at = log.find(".tmp-1-"); at != std::string::npos; at = log.find(".tmp-1-", at + 1)) ++named;
  EXPECT_EQ(named, 2u) << "each once, and not the run's own: " << log;
  std::vector<std::string> after = temporaries();
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, left) << "none is removed, and the run's own are gone";
}

// Process 1 of a process namespace (a container whose entry point is qum)
// finds its own threads under the next numbers, 2, 3, ...: a temporary
// file of such a number was left by a run that ended, and is named; one of
// a process that runs there (a sleep the container started before qum) is
// not.  Run in a real process namespace (unshare --pid --fork --mount-proc).
TEST_F(OutputFiles, AContainersOwnThreadsNumbersAreNoRunsGoingOn) {
  const std::string contained =
      std::string("unshare ") + (::geteuid() == 0 ? "" : "-r ") + "--pid --fork --mount-proc --kill-child ";
  if (orv_test::run_command(contained + "sh -c 'test $$ = 1 && test -d /proc/1/task' 2>&1").status != 0)
    GTEST_SKIP() << "no process namespace here";
  write("d.csv", kSix);
  const std::string step = " -e 'proc orvantis data=d mean; var y; weight w; run;' --log run.log";
  auto warning = [](const std::string &names) {
    return "WARNING: Beside run.log are temporary files that runs left when they ended without removing them (a run "
           "killed by SIGKILL, or stopped with the system: no run that made them is going now): " + names + ". ";
  };
  for (const char *n : {"2", "3", "99999"}) write(std::string("run.log.tmp-") + n + "-5", "left");
  // qum is process 1, its first thread 2.
  CommandRun r = orv_test::run_command("cd " + dir_ + " && " + contained + kQum + step + " > /dev/null 2>&1");
  EXPECT_EQ(r.status, 0) << read("run.log");
  EXPECT_NE(read("run.log").find(warning("run.log.tmp-2-5, run.log.tmp-3-5, run.log.tmp-99999-5")), std::string::npos)
      << read("run.log");
  // A sleep is process 2 (the shell's child), qum process 1 (the shell
  // replaced), its first thread 3.
  r = orv_test::run_command("cd " + dir_ + " && " + contained + "sh -c \"sleep 600 & exec " + kQum + step +
                            "\" > /dev/null 2>&1");
  EXPECT_EQ(r.status, 0) << read("run.log");
  EXPECT_NE(read("run.log").find(warning("run.log.tmp-3-5, run.log.tmp-99999-5")), std::string::npos)
      << read("run.log");
}

// Many runs may write one data set at once: a run that lists the folder
// while another's temporary file is there, and asks whether that run goes
// on only once it has renamed its file and ended, finds no leftover (no
// WARNING; its return code stays 0); a run killed there leaves its file,
// which is named.  The window is held open: the run lists the folder as its
// first step reads the data, then waits on a full pipe (its %PUT text, which
// the test reads only later) before the step that writes the data set, while
// the test ends the other "run" (a process of its own beside its planted
// temporary file) and removes the file or leaves it.  Then twenty runs
// write one data set at once, and none names another's file.
TEST_F(OutputFiles, ARunThatEndedMeanwhileLeftNoTemporaryFile) {
  write("d.csv", kSix);
  std::string program = "proc orvantis data=d mean; var y; weight w; run;\n%put held;\n";
  const std::string text(200, 'x');
  for (int k = 0; k < 5000; ++k) program += "%put " + text + ";\n";  // a megabyte: more than a pipe holds
  program += "proc orvantis data=d mean varmethod=jk(outweights=ow); var y; weight w; run;\n";
  write("held.qum", program);
  for (const bool renamed : {true, false}) {
    SCOPED_TRACE(renamed ? "renamed, then ended" : "killed, its file left");
    const pid_t other = start_sleeping();
    ASSERT_GT(other, 0);
    const std::string its = "ow.csv.tmp-" + std::to_string(other) + "-5";
    write(its, "part of a data set");
    PipedChild c;
    start_qum_into_pipe(c, dir_, {"held.qum"});
    ASSERT_GT(c.pid, 0);
    std::string seen;
    ASSERT_TRUE(read_until(c.from, "\nheld\n", seen)) << seen;
    ::kill(other, SIGKILL);
    ASSERT_EQ(::waitpid(other, nullptr, 0), other);
    if (renamed) std::filesystem::remove(path(its));
    read_until(c.from, "", seen);
    ASSERT_TRUE(c.wait());
    EXPECT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0) << c.status;
    const std::string last = seen.substr(seen.rfind("\nheld\n"));
    const size_t named = last.find("WARNING: Beside ow.csv are temporary files that runs left when they ended "
                                   "without removing them (a run killed by SIGKILL, or stopped with the system: no run "
                                   "that made them is going now): " + its + ". ");
    if (renamed) {
      EXPECT_EQ(named, std::string::npos) << last.substr(last.size() - std::min<size_t>(last.size(), 2000));
      EXPECT_NE(last.find("NOTE: The ORVANTIS procedure ended with return code 0.\n"), std::string::npos);
    } else {
      EXPECT_NE(named, std::string::npos) << last.substr(last.size() - std::min<size_t>(last.size(), 2000));
      EXPECT_NE(last.find("NOTE: The ORVANTIS procedure ended with return code 4.\n"), std::string::npos);
      std::filesystem::remove(path(its));
    }
  }
  std::vector<Child> runs;
  for (int k = 0; k < 20; ++k)
    runs.push_back(start_qum(dir_, {"-e", "proc orvantis data=d mean varmethod=jk(outweights=ow); var y; weight w; run;"},
                             path("out" + std::to_string(k) + ".txt")));
  for (int k = 0; k < 20; ++k) {
    ASSERT_TRUE(runs[(size_t)k].wait());
    const std::string out = read("out" + std::to_string(k) + ".txt");
    EXPECT_TRUE(WIFEXITED(runs[(size_t)k].status) && WEXITSTATUS(runs[(size_t)k].status) == 0) << out;
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    EXPECT_NE(out.find("NOTE: The ORVANTIS procedure ended with return code 0.\n"), std::string::npos) << out;
  }
  EXPECT_TRUE(temporaries().empty());
  EXPECT_NE(read("ow.meta.json").find("\"csv\": {\"bytes\": " + std::to_string(read("ow.csv").size()) + ", \"rows\": 6}"),
            std::string::npos);
}

// An output folder removed during the run: the log there is not put in
// place, nor are the JSON file and the data set there, and standard error
// says each failure (their ERRORs went into the log that was lost), the
// log's last.  Where the log is put in place, those ERRORs are in it alone.
// The run is held (its listing fills a pipe that the test reads only after
// it removed the folder), so that the folder goes while the run is going.
TEST_F(OutputFiles, TheFailuresOfARunWhoseLogIsLostReachStandardError) {
  std::string data = "g,y,w\n";
  for (int i = 0; i < 3000; ++i) data += std::to_string(i / 3) + "," + std::to_string(i % 7) + ",1\n";
  write("d.csv", data);
  const std::string program = "proc orvantis data=d mean; by g; var y; run; "
                              "proc orvantis data=d mean varmethod=jk(outweights='out/ow.csv'); var y; weight w; run;";
  for (const bool log_too : {true, false}) {
    SCOPED_TRACE(log_too ? "the log in the folder removed" : "the log elsewhere");
    std::filesystem::create_directories(path("out"));
    std::filesystem::create_directories(path("logs"));
    const std::string log = log_too ? "out/run.log" : "logs/run.log";
    PipedChild c;
    start_qum_into_pipe(c, dir_, {"-e", program, "--log", log, "--json", "out/run.json"}, path("err.txt"));
    ASSERT_GT(c.pid, 0);
    std::string listing;
    ASSERT_TRUE(read_until(c.from, "g=1", listing)) << read("err.txt");  // a group's listing: the run is going
    std::filesystem::remove_all(path("out"));
    read_until(c.from, "", listing);
    ASSERT_TRUE(c.wait());
    EXPECT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 1) << c.status;
    const std::string errors = read("err.txt");
    const std::vector<std::string> said = {
        "ERROR: The output data set out/ow.csv cannot be written: No such file or directory.\n",
        "ERROR: The JSON file out/run.json cannot be written: No such file or directory.\n"};
    if (log_too) {
      size_t at = 0;
      for (const std::string &e : said) {
        at = errors.find(e, at);
        EXPECT_NE(at, std::string::npos) << e << "\n" << errors;
      }
      EXPECT_NE(errors.find("ERROR: The log file out/run.log cannot be written: No such file or directory.\n", at),
                std::string::npos)
          << errors;
    } else {
      EXPECT_EQ(errors, "");
      for (const std::string &e : said) EXPECT_NE(read("logs/run.log").find(e), std::string::npos) << e;
    }
  }
}

// Every write of the listing and the log is checked: a listing or a log on
// a full device or on a closed descriptor fails the run (exit status 1)
// with an ERROR on the stream that still works, and the run's other files
// are written as ever; a closed descriptor's number is taken by no file the
// run opens (the listing would go into it).
TEST_F(OutputFiles, AListingOrALogThatCannotBeWrittenFailsTheRun) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  write("d.csv", kSix);
  struct Case {
    const char *name;
    std::string options, redirections;
    std::string said_in, said;  // the file with the ERROR, and the ERROR
  } cases[] = {
      {"listing on a full device", "", "> /dev/full 2> err.txt", "err.txt",
       "ERROR: The listing cannot be written to standard output: No space left on device.\n"},
      {"listing closed", "", ">&- 2> err.txt", "err.txt",
       "ERROR: The listing cannot be written to standard output: Bad file descriptor.\n"},
      {"listing closed, log in a file", "--log run.log", ">&- 2> err.txt", "run.log",
       "ERROR: The listing cannot be written to standard output: Bad file descriptor.\n"},
      {"log on a full device", "", "2> /dev/full > out.txt", "out.txt",
       "ERROR: The log cannot be written to standard error: No space left on device.\n"},
      {"log closed", "", "2>&- > out.txt", "out.txt",
       "ERROR: The log cannot be written to standard error: Bad file descriptor.\n"},
      {"log written through to a full device", "--log /dev/stderr", "2> /dev/full > out.txt", "out.txt",
       "ERROR: The log cannot be written to /dev/stderr: No space left on device.\n"},
      {"report written through to a full device", "--json /dev/stdout", "> /dev/full 2> err.txt", "err.txt",
       "ERROR: The JSON file /dev/stdout cannot be written: No space left on device.\n"},
      {"listing and log on a full device", "", "> /dev/full 2> /dev/full", "", ""},
  };
  for (const Case &c : cases) {
    for (const char *f : {"ow.csv", "ow.meta.json", "run.log", "err.txt", "out.txt"}) std::filesystem::remove(path(f));
    CommandRun r = orv_test::run_command("cd " + dir_ + " && " + kQum + " " + kWeights + " " + c.options + " " +
                                         c.redirections + "; echo $?");
    EXPECT_EQ(r.output, "1\n") << c.name;
    if (!c.said_in.empty())
      EXPECT_NE(read(c.said_in).find(c.said), std::string::npos) << c.name << "\n" << read(c.said_in);
    if (!c.options.empty() && c.options.rfind("--log run.log", 0) == 0)
      EXPECT_NE(read("run.log").find("NOTE: The ORVANTIS procedure ended with return code 0.\n"), std::string::npos)
          << c.name << ": the log, written whole, replaces the earlier one";
    // The data set is written whole, and nothing of the listing went into a file.
    EXPECT_EQ(read("ow.csv").rfind("g,y,w,RepWt_1,RepWt_2,RepWt_3,RepWt_4,RepWt_5,RepWt_6\n1,1,1,", 0), 0u) << c.name;
    EXPECT_NE(read("ow.meta.json").find("\"rows\": 6}"), std::string::npos) << c.name;
    for (const char *f : {"ow.csv", "run.log", "err.txt"})
      EXPECT_EQ(read(f).find("The ORVANTIS Procedure"), std::string::npos) << c.name << " " << f;
    EXPECT_TRUE(temporaries().empty()) << c.name;
  }
  CommandRun r = orv_test::run_command("cd " + dir_ + " && " + kQum + " " + kWeights + " > out.txt 2> err.txt; echo $?");
  EXPECT_EQ(r.output, "0\n") << read("err.txt");
  EXPECT_NE(read("out.txt").find("The ORVANTIS Procedure"), std::string::npos);
}

// A listing whose reader is gone (`| head -1`) ends the run as SIGPIPE does:
// its temporary files are removed and the earlier log, JSON file and data
// set stay.  A run started with SIGPIPE ignored takes the closed pipe as a
// write error instead: the ERROR in the log, its files written, exit status 1.
TEST_F(OutputFiles, AClosedPipeEndsTheRunAsItsSignalDoes) {
  write("d.csv", kSix);  // three BY groups: the first group's listing is written as the second begins
  const std::vector<std::string> args = {
      "-e", "proc orvantis data=d mean varmethod=jk(outweights=ow); by g; var y; run;", "--log", "run.log", "--json",
      "run.json"};
  write("run.log", "previous log");
  write("run.json", "previous json");
  write("ow.csv", "previous\n1\n");
  Child c = start_qum_into_closed_pipe(dir_, args, path("err.txt"), false);
  ASSERT_TRUE(c.wait());
  EXPECT_TRUE(WIFSIGNALED(c.status) && WTERMSIG(c.status) == SIGPIPE) << c.status << " " << read("err.txt");
  EXPECT_TRUE(temporaries().empty());
  EXPECT_EQ(read("run.log"), "previous log");
  EXPECT_EQ(read("run.json"), "previous json");
  EXPECT_EQ(read("ow.csv"), "previous\n1\n");
  EXPECT_FALSE(exists("ow.meta.json"));

  c = start_qum_into_closed_pipe(dir_, args, path("err.txt"), true);
  ASSERT_TRUE(c.wait());
  EXPECT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 1) << c.status << " " << read("err.txt");
  EXPECT_TRUE(temporaries().empty());
  const std::string log = read("run.log");
  EXPECT_NE(log.find("ERROR: The listing cannot be written to standard output: Broken pipe.\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("NOTE: The ORVANTIS procedure ended with return code 0.\n"), std::string::npos) << log;
  EXPECT_EQ(read("run.json").rfind("{\"steps\":[", 0), 0u);
  EXPECT_EQ(read("ow.csv").rfind("g,y,w,RepWt_1,", 0), 0u) << read("ow.csv");
}

// A file that the run writes over another keeps that file's permission bits
// and group; a new one gets those of the umask: the log, the two reports, an
// output data set and its sidecar (through a link, the file at its end).
TEST_F(OutputFiles, ARewrittenFileKeepsItsPermissionsAndGroup) {
  write("d.csv", kSix);
  std::filesystem::create_directory(path("real"));
  std::filesystem::create_symlink("real/report.html", path("latest.html"));
  const std::string run = "cd " + dir_ + " && umask 027 && " + kQum + " " + kWeights +
                          " --log run.log --json run.json --html latest.html > out.txt 2>&1; echo $?";
  const char *files[] = {"ow.csv", "ow.meta.json", "run.log", "run.json", "real/report.html"};
  ASSERT_EQ(orv_test::run_command(run).output, "0\n") << read("out.txt");
  for (const char *f : files) EXPECT_EQ(mode_of(path(f)).bits, 0640u) << f << ": 0666 less the umask 027";
  // A group the user may give a file: any for root, else one of the user's other groups.
  gid_t other = ::getegid();
  if (::geteuid() == 0) {
    other = ::getegid() + 4321;
  } else {
    std::vector<gid_t> groups(256);
    int n = ::getgroups((int)groups.size(), groups.data());
    for (int i = 0; i < n; ++i)
      if (groups[(size_t)i] != ::getegid()) other = groups[(size_t)i];
  }
  const std::pair<const char *, mode_t> modes[] = {
      {"ow.csv", 0600}, {"ow.meta.json", 0644}, {"run.log", 0600}, {"run.json", 0604}, {"real/report.html", 0660}};
  for (const auto &[f, bits] : modes) {
    ASSERT_EQ(::chmod(path(f).c_str(), bits), 0) << f;
    ASSERT_EQ(::chown(path(f).c_str(), (uid_t)-1, other), 0) << f;
  }
  ASSERT_EQ(orv_test::run_command(run).output, "0\n") << read("out.txt");
  for (const auto &[f, bits] : modes) EXPECT_EQ(mode_of(path(f)), (Mode{bits, other})) << f;
  EXPECT_TRUE(is_link("latest.html"));
  EXPECT_NE(read("ow.meta.json").find("\"rows\": 6}"), std::string::npos) << "written anew";
  EXPECT_TRUE(temporaries().empty());
}

// Where the user may not give the new file the replaced file's group (run
// here by another user, nobody), the group it gets may read and write no
// more than others could before.
TEST_F(OutputFiles, ANewFileWhoseGroupCannotBeKeptGivesItsGroupNoMore) {
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
  write("d.csv", kSix);
  std::filesystem::permissions(dir_, std::filesystem::perms::all);
  const gid_t theirs = 4321;  // a group nobody is not in
  const std::pair<const char *, mode_t> before[] = {{"run.log", 0664}, {"run.json", 0660}, {"ow.csv", 0640}};
  for (const auto &[f, bits] : before) {
    write(f, "previous");
    ASSERT_EQ(::chown(path(f).c_str(), 0, theirs), 0);
    ASSERT_EQ(::chmod(path(f).c_str(), bits), 0);
  }
  const std::string as_nobody = "cd " + dir_ + " && setpriv --reuid=65534 --regid=65534 --clear-groups " + kQum + " ";
  if (orv_test::run_command(as_nobody + "--version > /dev/null 2>&1; echo $?").output != "0\n")
    GTEST_SKIP() << "nobody cannot run qum here";
  CommandRun r = orv_test::run_command(as_nobody + kWeights + " --log run.log --json run.json > out.txt 2>&1; echo $?");
  ASSERT_EQ(r.output, "0\n") << read("out.txt");
  const std::pair<const char *, mode_t> after[] = {{"run.log", 0644}, {"run.json", 0600}, {"ow.csv", 0600}};
  for (const auto &[f, bits] : after) EXPECT_EQ(mode_of(path(f)), (Mode{bits, 65534})) << f;
  EXPECT_EQ(read("run.json").rfind("{\"steps\":[", 0), 0u);
}

// An output data set whose CSV or sidecar is the program file (named so,
// through a link, or a hard link) is refused before anything is written, as
// a report is; the program stays as it was.
TEST_F(OutputFiles, AnOutputDataSetMayNotReplaceTheProgram) {
  write("d.csv", kSix);
  struct Case {
    const char *name;
    std::string program, options;
    std::string link;  // ow.csv made a link to the program (hard when `hard`)
    bool hard;
    std::string error;
  } cases[] = {
      {"named as the program", "prog.qum", "outweights='prog.qum'", "", false,
       "ERROR: The file prog.qum of the output data set prog.qum is the program file prog.qum: give the data set "
       "another name."},
      {"through a link", "prog.qum", "outweights=ow", "ow.csv", false,
       "ERROR: The file ow.csv of the output data set ow is the program file prog.qum: give the data set another "
       "name."},
      {"a hard link", "prog.qum", "outweights=ow", "ow.csv", true,
       "ERROR: The file ow.csv of the output data set ow is the program file prog.qum: give the data set another "
       "name."},
      {"its sidecar", "ow.meta.json", "outweights=ow", "", false,
       "ERROR: The file ow.meta.json of the output data set ow is the program file ow.meta.json: give the data set "
       "another name."},
      {"the other output data set's", "prog.qum", "outjkcoefs=ow outweights='./prog.qum'", "", false,
       "ERROR: The file ./prog.qum of the output data set ./prog.qum is the program file prog.qum: give the data set "
       "another name."},
  };
  for (const Case &c : cases) {
    for (const char *f : {"prog.qum", "ow.csv", "ow.meta.json", "prog.meta.json"}) std::filesystem::remove(path(f));
    const std::string program = "proc orvantis data=d mean varmethod=jk(" + c.options + "); var y; run;\n";
    write(c.program, program);
    if (c.hard) std::filesystem::create_hard_link(path(c.program), path(c.link));
    else if (!c.link.empty()) std::filesystem::create_symlink(c.program, path(c.link));
    CommandRun r = qum(c.program);
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.output;
    EXPECT_NE(r.output.find(c.error + "\n"), std::string::npos) << c.name << "\n" << r.output;
    EXPECT_EQ(read(c.program), program) << c.name;
    EXPECT_EQ(c.link.empty() ? exists("ow.csv") : is_link(c.link), !c.link.empty() && !c.hard) << c.name;
    EXPECT_FALSE(exists("prog.meta.json")) << c.name;
    EXPECT_TRUE(temporaries().empty()) << c.name;
  }
}

// Long character values cost memory by the rows that hold them: 40 rows of
// 8,000 to 32,767 bytes with graphs on (which load the observation store).
TEST_F(OutputFiles, LongCharacterValuesCostMemoryByTheirRows) {
  std::string data = "c,y\n";
  for (int i = 0; i < 40; ++i) data += std::string(8000 + 619 * i, (char)('a' + i % 3)) + "," + std::to_string(i) + "\n";
  write("long.csv", data);
  Child c = start_qum(dir_, {"-e", "proc orvantis data=long mean; var y; domain c; run;", "--html", "l.html"},
                      path("out.txt"));
  ASSERT_TRUE(c.wait());
  EXPECT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0) << read("out.txt");
  EXPECT_LT(c.usage.ru_maxrss, 1024L * 1024) << "kilobytes at most";
  EXPECT_NE(read("l.html").find("<svg"), std::string::npos);
}

// A step of many BY groups with a JSON file and a page keeps the text of its
// outputs until it ends, not the outputs: 20,000 groups of two rows, g and
// g + 1 (mean g + 0.5, standard error 0.5), in less memory than keeping the
// outputs takes (about 150 MB).
TEST_F(OutputFiles, ManyByGroupsKeepTheTextOfTheirOutputs) {
  const int groups = 20000;
  std::string data = "g,y\n";
  for (int g = 1; g <= groups; ++g)
    data += std::to_string(g) + "," + std::to_string(g) + "\n" + std::to_string(g) + "," + std::to_string(g + 1) + "\n";
  write("many.csv", data);
  Child c = start_qum(dir_,
                      {"-e", "options nographics; proc orvantis data=many mean; by g; var y; run;", "--json", "m.json",
                       "--html", "m.html"},
                      path("out.txt"));
  ASSERT_TRUE(c.wait());
  ASSERT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0) << read("out.txt").substr(0, 2000);
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(c.usage.ru_maxrss, 96L * 1024) << "kilobytes at most";
#endif
  auto count = [](const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
    return n;
  };
  const std::string json = read("m.json"), page = read("m.html");
  EXPECT_EQ(count(json, "\n{\"type\":\"factoid\",\"name\":\"Summary\""), (size_t)groups);
  EXPECT_EQ(count(json, "\n{\"type\":\"table\",\"name\":\"Statistics\""), (size_t)groups);
  EXPECT_EQ(count(json, "\"rows\":[[\"y\","), (size_t)groups);
  for (int g : {1, 2, 9999, groups}) {
    const std::string mean = std::to_string(g) + ".5";
    EXPECT_NE(json.find("\"value\":" + std::to_string(g) + ",\"formatted\":\"" + std::to_string(g) +
                        "\"}],\"attributes\":{\"Confidence\":95},\"columns\":"),
              std::string::npos)
        << g;
    EXPECT_NE(json.find("\"rows\":[[\"y\"," + mean + ",0.5]]}"), std::string::npos) << g;
    const size_t by = page.find("<p class=\"by\">g=" + std::to_string(g) + "</p>");
    ASSERT_NE(by, std::string::npos) << g;
    EXPECT_NE(page.find("<td class=\"n\">" + mean + "</td>", by), std::string::npos) << g;
  }
  EXPECT_EQ(count(page, "<p class=\"by\">"), (size_t)groups);
  EXPECT_NE(page.find("<p class=\"rc\">The ORVANTIS procedure ended with return code 0.</p>\n</section>"),
            std::string::npos);
}

// A header of many columns (here 20,000 named alike, made unique as x, x2,
// ..., x20000) opens, and the step analyses them all, in time that follows
// the number of columns.
TEST_F(OutputFiles, AWideHeaderOpensAndEveryColumnIsAnalysed) {
  const int n = 20000;
  std::string header, row;
  for (int i = 0; i < n; ++i) {
    header += i ? ",x" : "x";
    row += (i ? "," : "") + std::to_string(i % 10);
  }
  write("wide.csv", header + "\n" + row + "\n" + row + "\n");
  CommandRun r = qum("-e 'proc orvantis data=wide mean; var x x2-x20000; run;'");
  EXPECT_EQ(r.status, 0) << r.output.substr(0, 2000);
  EXPECT_NE(r.output.find("\nx20000 "), std::string::npos);
  r = qum("-e 'proc orvantis data=wide nobs; var _all_; run;'");
  EXPECT_EQ(r.status, 0) << r.output.substr(0, 2000);
  EXPECT_NE(r.output.find("\nx19999 "), std::string::npos);
}

}  // namespace
