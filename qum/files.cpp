#include "qum/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qum/catalogue.h"
#include "qum/runtime.h"

namespace qum {

namespace {

std::atomic<uint64_t> g_counter{0};

// Where this run's numbers of temporary names start (N of FILE.tmp-PID-N is
// the base plus a count): drawn at random, so that the run tells its own
// temporary files from those that an earlier run of the same process
// number left (in a container every run may have the same number).  Below
// 2^40: its names stay short, and 2^23 more counts stay below 2^53.
uint64_t name_base() {
  static const uint64_t base = [] {
    uint64_t drawn = 0;
    if (::getentropy(&drawn, sizeof drawn) != 0)
      drawn = (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count() * 0x9E3779B97F4A7C15ull;
    return (drawn >> 24) + 1;
  }();
  return base;
}

// SIGPIPE ends the run (it was not started ignoring it): see remove_temporaries_on_signals.
std::atomic<bool> g_pipe_ends_run{false};

struct ProgramFiles {
  std::mutex mu;
  std::vector<std::string> paths;
  std::vector<std::string> sources;  // the program file
  std::vector<std::pair<std::string, std::string>> reports;  // path, option
};

ProgramFiles &program_files() {
  static auto *f = new ProgramFiles();
  return *f;
}

// The run's temporary files: their names, noted before they are made.
struct Temporaries {
  std::mutex mu;
  std::vector<std::string> names;
  bool ending = false;  // a signal is ending the run: no further file is made
  int phases = 0;       // rename phases under way (RenamePhase)
  std::condition_variable phase_ended;
};

// Whether this thread is inside a rename phase.
thread_local bool t_in_phase = false;

// The signal that the next rename phase sends the run after its first
// rename (signal_in_next_rename_phase); 0: none.
std::atomic<int> g_phase_signal{0};

// How many names a temporary file may pass over (files left at them by
// other runs) before it gives up.
constexpr int kNameAttempts = 1000;

Temporaries &temporaries() {
  static auto *t = new Temporaries();
  return *t;
}

// Whether a folder (as the system resolves it) is the list of this
// process's open descriptors.
bool is_own_descriptor_folder(const std::string &folder) {
  const std::string proc = "/proc/" + std::to_string((long)::getpid());
  if (folder == proc + "/fd") return true;
  const std::string task = proc + "/task/";
  return folder.size() > task.size() + 3 && folder.compare(0, task.size(), task) == 0 &&
         folder.compare(folder.size() - 3, 3, "/fd") == 0 && folder.find('/', task.size()) == folder.size() - 3;
}

}  // namespace

std::string parent_of(const std::string &path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

// Whether the file `st` (a link or FIFO at `path`, not followed) is another
// user's in a folder that every user may write in and that keeps their
// files apart (world-writable and sticky, as /tmp): owned by neither the
// run's user nor the folder's owner.  The system's own rule for such
// folders (protected_symlinks, protected_fifos).
bool planted_in_shared_folder(const std::string &path, const struct stat &st) {
  struct stat folder {};
  if (::stat(parent_of(path).c_str(), &folder) != 0) return false;
  return (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH) && st.st_uid != ::geteuid() &&
         st.st_uid != folder.st_uid;
}

// The path of `name` in `folder` ("" for the current folder).
std::string in_folder(const std::string &folder, const std::string &name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Splits a path into its names, in order, onto the front of `rest`.
void put_in_front(const std::string &path, std::deque<std::string> &rest) {
  std::vector<std::string> names;
  for (size_t at = 0; at <= path.size();) {
    const size_t slash = std::min(path.find('/', at), path.size());
    if (slash > at) names.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  rest.insert(rest.begin(), names.begin(), names.end());
}

}  // namespace

std::string planted_link_in(const std::string &folder) {
  // The folders as the system walks them, a link's names in place of the
  // link; the walk stops where a folder does not exist (nothing there to
  // follow) or is no folder (the system refuses the path).
  std::deque<std::string> rest;
  put_in_front(folder, rest);
  std::string at = !folder.empty() && folder[0] == '/' ? "/" : "";
  for (int links = 0; !rest.empty();) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (name == ".") continue;
    const std::string next = in_folder(at, name);
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return {};
    if (S_ISDIR(st.st_mode)) {
      at = next;
      continue;
    }
    if (!S_ISLNK(st.st_mode) || ++links > 40) return {};
    if (planted_in_shared_folder(next, st))
      return catalogue_text(42, 117, next.c_str(), (int64_t)st.st_uid, at.empty() ? "." : at.c_str());
    char link[PATH_MAX];
    const ssize_t n = ::readlink(next.c_str(), link, sizeof link);
    if (n <= 0 || (size_t)n >= sizeof link) return {};
    const std::string to(link, (size_t)n);
    if (to[0] == '/') at = "/";
    put_in_front(to, rest);
  }
  return {};
}

WriteTarget write_target(const std::string &target) {
  WriteTarget t;
  std::string at = target;
  for (int hop = 0; hop < 40; ++hop) {
    // A folder on the way that is a link another user put in a shared
    // folder is not followed either.
    if (std::string planted = planted_link_in(parent_of(at)); !planted.empty()) {
      t.why = std::move(planted);
      return t;
    }
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        t.kind = WriteTarget::Replace;
        t.path = at;
      } else {
        t.why = std::strerror(errno);
      }
      return t;
    }
    if (!S_ISLNK(st.st_mode)) {
      if (S_ISREG(st.st_mode)) {
        t.kind = WriteTarget::Replace;
        t.path = at;
      } else if (S_ISFIFO(st.st_mode) && planted_in_shared_folder(at, st)) {
        t.why = catalogue_text(42, 118, at.c_str(), (int64_t)st.st_uid, parent_of(at).c_str());
      } else {
        if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
          t.kind = WriteTarget::Device;
          t.path = at;
        }
        t.why = catalogue_text(42, 100, target.c_str());
      }
      return t;
    }
    // Not followed where the system would not follow it: the rename onto
    // the file it names would pass the system's refusal by.
    if (planted_in_shared_folder(at, st)) {
      t.why = catalogue_text(42, 117, at.c_str(), (int64_t)st.st_uid, parent_of(at).c_str());
      return t;
    }
    const std::string folder = parent_of(at);
    char resolved[PATH_MAX];
    if (::realpath(folder.c_str(), resolved) && is_own_descriptor_folder(resolved)) {
      // A link such as /dev/stdout: the run's own descriptor, written through.
      const std::string number = at.substr(at.find_last_of('/') + 1);
      char *end = nullptr;
      long fd = std::strtol(number.c_str(), &end, 10);
      int flags = -1;
      if (!number.empty() && *end == '\0' && fd >= 0 && fd <= INT_MAX) flags = ::fcntl((int)fd, F_GETFL);
      if (flags < 0) {
        t.why = std::strerror(EBADF);
      } else if ((flags & O_ACCMODE) == O_RDONLY) {
        t.why = catalogue_text(42, 101, target.c_str());
      } else {
        t.kind = WriteTarget::Through;
        t.fd = (int)fd;
      }
      return t;
    }
    char link[PATH_MAX];
    ssize_t n = ::readlink(at.c_str(), link, sizeof link);
    if (n < 0 || (size_t)n >= sizeof link) {
      t.why = std::strerror(n < 0 ? errno : ENAMETOOLONG);
      return t;
    }
    std::string next(link, (size_t)n);
    at = next[0] == '/' ? next : folder + "/" + next;
  }
  t.why = std::strerror(ELOOP);
  return t;
}

PathKind path_kind(const std::string &path, std::string *why) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return PathKind::Missing;
    if (why) *why = std::strerror(errno);
    return PathKind::Error;
  }
  return S_ISREG(st.st_mode) ? PathKind::Regular : PathKind::Other;
}

bool file_id(const std::string &path, FileId &out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  out.device = st.st_dev;
  out.inode = st.st_ino;
  return true;
}

bool same_file(const std::string &a, const std::string &b) {
  FileId ia, ib;
  bool ha = file_id(a, ia), hb = file_id(b, ib);
  if (ha && hb) return ia == ib;
  if (ha != hb) return false;
  std::error_code ec1, ec2, ec3, ec4;
  std::filesystem::path pa = std::filesystem::weakly_canonical(std::filesystem::absolute(a, ec1), ec2);
  std::filesystem::path pb = std::filesystem::weakly_canonical(std::filesystem::absolute(b, ec3), ec4);
  if (ec1 || ec2 || ec3 || ec4) return a == b;
  return pa == pb;
}

namespace {

// The file a target writes: a link's end, the run's descriptor written
// through, or the target as given when it cannot be examined.
std::string written_file(const std::string &target) {
  const WriteTarget w = write_target(target);
  switch (w.kind) {
    case WriteTarget::Replace: return w.path;
    case WriteTarget::Through: return "/proc/self/fd/" + std::to_string(w.fd);
    case WriteTarget::Device: return w.path;
    case WriteTarget::Refused: break;
  }
  return target;
}

}  // namespace

bool same_write_target(const std::string &a, const std::string &b, std::string *file) {
  const std::string fa = written_file(a);
  if (file) *file = fa;
  return same_file(fa, written_file(b));
}

void release_temporary(const std::string &name) {
  if (name.empty()) return;
  Temporaries &t = temporaries();
  std::lock_guard<std::mutex> g(t.mu);
  auto it = std::find(t.names.rbegin(), t.names.rend(), name);
  if (it != t.names.rend()) t.names.erase(std::next(it).base());
}

namespace {

// A fresh temporary name beside `target`, noted as one of the run's
// temporary files until release_temporary (a file the run keeps under it,
// or one renamed or removed, is released).
std::string temporary_name(const std::string &target) {
  std::string name =
      target + ".tmp-" + std::to_string((long)::getpid()) + "-" + std::to_string(name_base() + ++g_counter);
  Temporaries &t = temporaries();
  std::unique_lock<std::mutex> g(t.mu);
  if (t.ending && !t_in_phase) {
    // The run is being ended by a signal: nothing new is made (but by the
    // rename phase it waits for).
    g.unlock();
    for (;;) ::pause();
  }
  t.names.push_back(name);
  return name;
}

// Makes a temporary name beside `target` with `make` (true when it stood
// the name up), choosing another name while one already stands there.
template <class Make>
bool at_free_temporary_name(const std::string &target, std::string &name, Make make) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    name = temporary_name(target);
    if (make(name)) return true;
    const int error = errno;
    release_temporary(name);
    name.clear();
    errno = error;
    if (error != EEXIST) break;
  }
  return false;
}

}  // namespace

int create_temporary(const std::string &target, std::string &name) {
  struct stat st {};
  const bool replacing = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  int fd = -1;
  at_free_temporary_name(target, name, [&](const std::string &n) {
    // Made readable by its owner alone until it has the bits of the file it replaces.
    fd = ::open(n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, replacing ? 0600 : 0666);
    return fd >= 0;
  });
  if (fd >= 0 && replacing) keep_permissions(fd, target);
  return fd;
}

bool link_temporary(const std::string &file, std::string &name) {
  return at_free_temporary_name(file, name, [&](const std::string &n) { return ::link(file.c_str(), n.c_str()) == 0; });
}

void keep_permissions(int fd, const std::string &target) {
  struct stat was {}, now {};
  if (::stat(target.c_str(), &was) != 0 || !S_ISREG(was.st_mode)) return;
  mode_t mode = was.st_mode & 0777;
  // The owner and group where the user may give them (root: any, so that a
  // file replaced for another user stays that user's; another user: a group
  // of its own); where the group cannot be kept, the file's group reads and
  // writes no more than others could before, so that no one gains access.
  if (::fchown(fd, was.st_uid, was.st_gid) != 0 && ::fchown(fd, (uid_t)-1, was.st_gid) != 0 &&
      (::fstat(fd, &now) != 0 || now.st_gid != was.st_gid))
    mode = (mode & ~(mode_t)070) | (mode & (mode_t)070 & (mode_t)((mode & 07) << 3));
  (void)::fchmod(fd, mode);
}

void end_run_if_pipe_closed(int error) {
  if (error != EPIPE || !g_pipe_ends_run.load()) return;
  // To the thread that takes the signals: it removes the temporary files and
  // ends the run.  Every thread blocks the signal, so that it waits for it
  // here; a rename phase first ends, as the signal thread waits for it.
  ::kill(::getpid(), SIGPIPE);
  if (t_in_phase) return;
  for (;;) ::pause();
}

RenamePhase::RenamePhase() {
  Temporaries &t = temporaries();
  std::unique_lock<std::mutex> g(t.mu);
  if (t.ending) {
    // A signal is ending the run: nothing is renamed.
    g.unlock();
    for (;;) ::pause();
  }
  ++t.phases;
  t_in_phase = true;
}

RenamePhase::~RenamePhase() {
  Temporaries &t = temporaries();
  bool ending = false;
  {
    std::lock_guard<std::mutex> g(t.mu);
    --t.phases;
    t_in_phase = false;
    ending = t.ending;
  }
  t.phase_ended.notify_all();
  // A signal came during the phase: the run ends by it now, not by going on.
  if (ending)
    for (;;) ::pause();
}

void RenamePhase::renamed() {
  const int sig = g_phase_signal.exchange(0);
  if (sig == 0) return;
  ::kill(::getpid(), sig);
  Temporaries &t = temporaries();
  for (int waited = 0; waited < 10000; ++waited) {
    {
      std::lock_guard<std::mutex> g(t.mu);
      if (t.ending) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void signal_in_next_rename_phase(int signal) { g_phase_signal.store(signal); }

namespace {

// The temporary files of other runs that a run has looked for: the names
// that may be such files in each folder looked in (listed once), and the
// files whose leftovers are named already.
struct Leftovers {
  std::mutex mu;
  std::unordered_map<std::string, std::vector<std::string>> names;  // by folder
  std::unordered_set<std::string> named;                            // files
};

Leftovers &leftovers() {
  static auto *l = new Leftovers();
  return *l;
}

void issue(int32_t group, int32_t number, ...) {
  va_list ap;
  va_start(ap, number);
  Runtime::instance().issue(group, number, ap);
  va_end(ap);
}

// Whether `suffix` is "PID-N" of a temporary name of a run that is not
// going now: a process of that number that no longer runs, or this process
// where the name is not one of its own (an earlier run of the same number,
// as every run in a container may have).
bool left_by_a_run_gone(std::string_view suffix) {
  const size_t dash = suffix.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == suffix.size() || dash > 9 ||
      suffix.size() - dash - 1 > 19)
    return false;
  auto digits = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(suffix.substr(0, dash)) || !digits(suffix.substr(dash + 1))) return false;
  const long pid = std::strtol(std::string(suffix.substr(0, dash)).c_str(), nullptr, 10);
  if (pid <= 0) return false;
  if (pid == (long)::getpid()) {
    // Every name of this run is made (its count taken) before it is listed.
    const uint64_t n = std::strtoull(std::string(suffix.substr(dash + 1)).c_str(), nullptr, 10);
    return n <= name_base() || n > name_base() + g_counter.load();
  }
  // A process of another user answers EPERM: it runs.
  if (::kill((pid_t)pid, 0) != 0) return errno == ESRCH;
  // The number may be one of this run's own threads (kill answers for the
  // process of the thread): then the run that had it has ended.  So as process
  // 1 of a container, whose first threads take the numbers 2, 3, ...
  return ::syscall(SYS_tgkill, ::getpid(), (pid_t)pid, 0) == 0;
}

}  // namespace

std::string leftover_temporaries(const std::string &file, std::string &beside) {
  const WriteTarget w = write_target(file);
  if (w.kind != WriteTarget::Replace) return {};
  beside = w.path;
  const std::string folder = parent_of(w.path);
  const size_t slash = w.path.find_last_of('/');
  const std::string prefix = (slash == std::string::npos ? w.path : w.path.substr(slash + 1)) + ".tmp-";
  std::vector<std::string> found;
  {
    Leftovers &l = leftovers();
    std::lock_guard<std::mutex> g(l.mu);
    if (!l.named.insert(w.path).second) return {};
    auto it = l.names.find(folder);
    if (it == l.names.end()) {
      std::vector<std::string> names;
      if (DIR *d = ::opendir(folder.c_str())) {
        while (const dirent *e = ::readdir(d))
          if (std::strstr(e->d_name, ".tmp-")) names.emplace_back(e->d_name);
        ::closedir(d);
      }
      it = l.names.emplace(folder, std::move(names)).first;
    }
    // The folder was listed some time ago (once in the run): a run that was
    // going then may since have renamed its file and ended.  Its process
    // is asked first and the file looked for after, so that one that ends
    // meanwhile leaves no name behind that is taken for a leftover.
    for (const std::string &n : it->second)
      if (n.size() > prefix.size() && n.compare(0, prefix.size(), prefix) == 0 &&
          left_by_a_run_gone(std::string_view(n).substr(prefix.size()))) {
        struct stat st {};
        if (::lstat((folder + "/" + n).c_str(), &st) == 0) found.push_back(n);
      }
  }
  std::sort(found.begin(), found.end());
  // A long list is cut: the folder holds them all.
  constexpr size_t kListed = 10;
  std::string list;
  for (size_t k = 0; k < found.size() && k < kListed; ++k) list += (k ? ", " : "") + shown_text(found[k]);
  if (found.size() > kListed) list += catalogue_text(42, 116, (int64_t)(found.size() - kListed));
  return list;
}

void name_leftover_temporaries(const std::string &file, MessageSink say) {
  std::string beside;
  if (const std::string list = leftover_temporaries(file, beside); !list.empty())
    (say ? say : issue)(42, 115, beside.c_str(), list.c_str());
}

namespace {

// The first folder of `path` (from its start) that is a symbolic link to
// nothing (what it names does not exist), or "".
std::string dangling_link_in(const std::string &path) {
  std::filesystem::path prefix;
  for (const std::filesystem::path &part : std::filesystem::path(path)) {
    prefix /= part;
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) return {};
    if (S_ISLNK(st.st_mode) && ::stat(prefix.c_str(), &st) != 0 && errno == ENOENT) return prefix.string();
  }
  return {};
}

}  // namespace

bool make_folders(const std::string &path, std::string &why) {
  // Not through a link that another user put in a shared folder.
  if (std::string planted = planted_link_in(path); !planted.empty()) {
    why = std::move(planted);
    return false;
  }
  // The calls that take an error code: the others throw on a link loop, a
  // name too long or a folder that cannot be searched.
  std::error_code made, examined;
  std::filesystem::create_directories(path, made);
  const std::filesystem::file_status st = std::filesystem::status(path, examined);
  if (!examined && std::filesystem::is_directory(st)) return true;
  // A link to nothing is not followed to make what it names (anywhere it
  // may point): said as such, not as the file that exists there.
  if (const std::string link = dangling_link_in(path); !link.empty())
    why = catalogue_text(42, 114, link.c_str());
  else if (made) why = made.message();
  else if (examined) why = examined.message();
  else why = std::strerror(ENOTDIR);
  return false;
}

namespace {

// The signals whose default action ends the process and that a process may
// take (remove_temporaries_on_signals).
std::vector<int> signals_that_end_the_run() {
  // SIGXFSZ is not among them: the program ignores it, so that a file-size
  // limit is a failed write.  The faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL)
  // are, as another process sends them: blocked, they still end the run at
  // once where the run itself faults, as the system then forces them on the
  // faulting thread with their default action.
  std::vector<int> v = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM,
                        SIGPROF, SIGIO,     SIGABRT, SIGSYS,  SIGTRAP, SIGSEGV, SIGBUS,  SIGFPE,  SIGILL};
#ifdef SIGPWR
  v.push_back(SIGPWR);
#endif
#ifdef SIGSTKFLT
  v.push_back(SIGSTKFLT);
#endif
#if defined(SIGPOLL) && SIGPOLL != SIGIO
  v.push_back(SIGPOLL);
#endif
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) v.push_back(sig);
  return v;
}

// Real-time signal 32, which the C library keeps for its thread
// cancellation (which the program never uses): the library will neither
// block it nor give it a handler, so that sent by another process it would
// end the run at once.  The run gives it a handler through the system call
// itself, with the library's own return from handlers (that of signal 33,
// which the library takes as every process starts); the handler hands the
// signal on to the thread that takes the others (handed_on).
#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
constexpr int kReservedSignal = 32;
constexpr unsigned long kRestorerFlag = 0x04000000;  // SA_RESTORER
// The system's record of a signal's action.
struct KernelAction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};
bool kernel_action(int sig, const KernelAction *act, KernelAction *old) {
  return ::syscall(SYS_rt_sigaction, sig, act, old, sizeof(uint64_t)) == 0;
}
#endif

// The reserved signal that came (0: none), and the signal of the thread's
// set that brings it there.
std::atomic<int> g_handed_on{0};
int g_wake_signal = 0;

void hand_on(int sig) {
  const int saved = errno;
  g_handed_on.store(sig);
  ::kill(::getpid(), g_wake_signal);
  errno = saved;
}

// Takes the reserved signal where the system and the library allow it
// (not where it has a handler already), woken by `wake` of the thread's set.
void take_reserved_signal(int wake) {
#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
  KernelAction now{}, library{};
  if (!kernel_action(kReservedSignal, nullptr, &now) || now.handler != SIG_DFL) return;
  if (!kernel_action(kReservedSignal + 1, nullptr, &library)) return;
#if defined(__x86_64__)
  if (!(library.flags & kRestorerFlag)) return;  // no return from a handler without it
#endif
  g_wake_signal = wake;
  KernelAction act{};
  act.handler = hand_on;
  act.flags = (library.flags & kRestorerFlag) | SA_RESTART;
  act.restorer = library.restorer;
  kernel_action(kReservedSignal, &act, nullptr);
#else
  (void)wake;
#endif
}

// Ends the process by `sig` (its default action), from the thread that
// takes the signals: status 128 + its number, as the caller expects.
[[noreturn]] void end_by(int sig) {
#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
  if (sig == kReservedSignal) {
    const KernelAction by_default{};
    kernel_action(sig, &by_default, nullptr);
    ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), sig);
    ::_exit(128 + sig);
  }
#endif
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

}  // namespace

void remove_temporaries_on_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set;
    sigemptyset(&set);
    int wake = 0;
    for (int sig : signals_that_end_the_run()) {
      // A signal the run was started to ignore (nohup, a background job)
      // stays ignored, and one that has a handler already (a sanitizer's,
      // a profiler's) keeps it.
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
      sigaddset(&set, sig);
      if (wake == 0 || sig == SIGTERM) wake = sig;
    }
    if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    // A write to a pipe whose reader is gone now fails with EPIPE (the signal
    // stays pending on the writing thread), and the writer ends the run
    // (end_run_if_pipe_closed).
    g_pipe_ends_run = sigismember(&set, SIGPIPE) == 1;
    std::thread([set] {
      int sig = 0;
      while (::sigwait(&set, &sig) != 0) {
      }
      if (const int handed = g_handed_on.exchange(0)) sig = handed;
      {
        // A rename phase under way ends first (its renames all made or all
        // undone); then no file is made any more.
        Temporaries &t = temporaries();
        std::unique_lock<std::mutex> g(t.mu);
        t.ending = true;
        t.phase_ended.wait(g, [&] { return t.phases == 0; });
        for (const std::string &name : t.names) ::unlink(name.c_str());
        t.names.clear();
      }
      end_by(sig);
    }).detach();
    if (wake != 0) take_reserved_signal(wake);
  });
}

bool replaceable(const std::string &target, std::string &why) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    why = std::strerror(errno);
    return false;
  }
  if (S_ISREG(st.st_mode)) return true;
  why = catalogue_text(42, 100, target.c_str());
  return false;
}

void note_program_file(const std::string &path) {
  ProgramFiles &f = program_files();
  std::lock_guard<std::mutex> g(f.mu);
  if (std::find(f.paths.begin(), f.paths.end(), path) == f.paths.end()) f.paths.push_back(path);
}

bool is_program_file(const std::string &path) {
  ProgramFiles &f = program_files();
  std::lock_guard<std::mutex> g(f.mu);
  const std::string written = written_file(path);
  for (const std::string &p : f.paths)
    if (same_file(written, written_file(p))) return true;
  return false;
}

void note_source_file(const std::string &path) {
  ProgramFiles &f = program_files();
  std::lock_guard<std::mutex> g(f.mu);
  if (std::find(f.sources.begin(), f.sources.end(), path) == f.sources.end()) f.sources.push_back(path);
}

bool is_source_file(const std::string &target, std::string *source) {
  ProgramFiles &f = program_files();
  std::lock_guard<std::mutex> g(f.mu);
  const std::string written = written_file(target);
  for (const std::string &p : f.sources)
    if (same_file(written, written_file(p))) {
      if (source) *source = p;
      return true;
    }
  return false;
}

void forget_program_files() {
  ProgramFiles &f = program_files();
  std::lock_guard<std::mutex> g(f.mu);
  f.paths.clear();
  f.sources.clear();
  f.reports.clear();
}

void note_report_file(const std::string &path, const std::string &option) {
  if (path.empty()) return;
  ProgramFiles &f = program_files();
  std::lock_guard<std::mutex> g(f.mu);
  f.reports.emplace_back(path, option);
}

std::string report_file_option(const std::string &path) {
  ProgramFiles &f = program_files();
  std::lock_guard<std::mutex> g(f.mu);
  const std::string written = written_file(path);
  for (const auto &[p, option] : f.reports)
    if (same_file(written, written_file(p))) return option;
  return {};
}

StagedFile::~StagedFile() { discard(); }

StagedFile &StagedFile::operator=(StagedFile &&other) noexcept {
  if (this != &other) {
    discard();
    target_ = std::move(other.target_);
    temporary_ = std::move(other.temporary_);
    replaced_ = std::move(other.replaced_);
    file_ = other.file_;
    through_ = other.through_;
    other.file_ = nullptr;
    other.through_ = false;
    other.temporary_.clear();
    other.target_.clear();
    other.replaced_.clear();
  }
  return *this;
}

bool StagedFile::open(const std::string &target, std::string &why, bool devices) {
  discard();
  const WriteTarget w = write_target(target);
  if (w.kind == WriteTarget::Refused || (w.kind == WriteTarget::Device && !devices)) {
    why = w.why;
    return false;
  }
  if (w.kind == WriteTarget::Through || w.kind == WriteTarget::Device) {
    // A FIFO's open waits for its reader, as a shell's redirection does;
    // what is opened must still be a device or a FIFO, not a file put there
    // since (which would be written over in place).
    int fd = w.kind == WriteTarget::Through ? ::fcntl(w.fd, F_DUPFD_CLOEXEC, 3)
                                            : ::open(w.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    struct stat st {};
    if (fd >= 0 && w.kind == WriteTarget::Device &&
        (::fstat(fd, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)))) {
      ::close(fd);
      why = catalogue_text(42, 100, target.c_str());
      return false;
    }
    file_ = fd < 0 ? nullptr : ::fdopen(fd, "wb");
    if (!file_) {
      why = std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return false;
    }
    target_ = target;
    through_ = true;
    return true;
  }
  std::string tmp;
  int fd = create_temporary(w.path, tmp);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  file_ = ::fdopen(fd, "wb");
  if (!file_) {
    why = std::strerror(errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    release_temporary(tmp);
    return false;
  }
  target_ = target;
  temporary_ = tmp;
  replaced_ = w.path;
  return true;
}

bool StagedFile::commit(std::string &why) {
  if (!file_) {
    why = std::strerror(EBADF);
    return false;
  }
  // A write that failed before (its error flag set) fails the file too: the
  // writers report their own errors, this is the last check.
  auto flushed = [&] {
    if (std::fflush(file_) == 0 && !std::ferror(file_)) return true;
    const int error = std::ferror(file_) && errno == 0 ? EIO : errno;
    end_run_if_pipe_closed(error);
    why = std::strerror(error);
    return false;
  };
  errno = 0;
  if (through_) {
    bool ok = flushed();
    std::fclose(file_);
    file_ = nullptr;
    through_ = false;
    return ok;
  }
  bool ok = flushed();
  if (ok) keep_permissions(::fileno(file_), replaced_);
  if (ok && ::fsync(::fileno(file_)) != 0 && errno != EINVAL) {
    why = std::strerror(errno);
    ok = false;
  }
  if (std::fclose(file_) != 0 && ok) {
    why = std::strerror(errno);
    ok = false;
  }
  file_ = nullptr;
  // The target is checked again: something may have appeared there meanwhile.
  if (ok && !replaceable(replaced_, why)) ok = false;
  if (ok && ::rename(temporary_.c_str(), replaced_.c_str()) != 0) {
    why = std::strerror(errno);
    ok = false;
  }
  if (!ok) ::unlink(temporary_.c_str());
  release_temporary(temporary_);
  temporary_.clear();
  return ok;
}

std::string StagedFile::keep() {
  if (file_) {
    std::fflush(file_);
    std::fclose(file_);
    file_ = nullptr;
  }
  if (through_) {
    through_ = false;
    return target_;
  }
  std::string kept = std::move(temporary_);
  release_temporary(kept);
  temporary_.clear();
  return kept;
}

void StagedFile::discard() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  through_ = false;
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    release_temporary(temporary_);
  }
  temporary_.clear();
}

}  // namespace qum
