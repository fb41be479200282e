// The qum program: runs the procedure steps of a QUM program.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qum/catalogue.h"
#include "qum/data/csv.h"
#include "qum/data/dataset.h"
#include "qum/files.h"
#include "qum/module.h"
#include "qum/output/output.h"
#include "qum/program.h"
#include "qum/runtime.h"
#include "qum/settings.h"
#include "qum/text.h"

using qum::upper;

namespace {

// Command-line messages (group 43 of the catalogue) go to standard error:
// they come before the log exists.
void say(int32_t number, ...) {
  const qum::Catalogue &c = qum::Runtime::instance().catalogue();
  const qum::CatalogueEntry *e = c.find(43, number);
  if (!e) return;
  va_list ap;
  va_start(ap, number);
  std::string text = c.expand(*e, ap);
  va_end(ap);
  std::fprintf(stderr, "%s%s\n", qum::severity_prefix(e->severity), text.c_str());
}

// Standard output, flushed and checked: the help and the version that
// cannot be written whole are a failure, said on standard error (a closed
// pipe ends the run as its signal does).
int finish_standard_output(int32_t number) {
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
  const int error = errno ? errno : EIO;
  qum::end_run_if_pipe_closed(error);
  say(number, std::strerror(error));
  return qum::PROGRAM_STEP_FAILED;
}

int print_version() {
  qum::LoadedModule m;
  std::string error;
  if (!qum::load_module("dorvquil", m, error)) {
    say(1, error.c_str());
    return qum::PROGRAM_CANNOT_RUN;
  }
  std::string name(m.descriptor->name, strnlen(m.descriptor->name, sizeof m.descriptor->name));
  std::printf("%s\n", qum::catalogue_text(43, 2, name.c_str(), m.version.release, m.image->release_string,
                                          m.version.build_datetime ? m.version.build_datetime : "")
                          .c_str());
  return finish_standard_output(15);
}

// The help: the catalogue's lines 43/100 to 43/199 (the group's messages
// stand below 100), a blank line before each heading (a line ending with ":").
void usage(std::FILE *f) {
  const qum::Catalogue &c = qum::Runtime::instance().catalogue();
  for (int32_t n = 100; n < 200; ++n) {
    const qum::CatalogueEntry *e = c.find(43, n);
    if (!e) continue;
    if (n > 100 && !e->text.empty() && e->text.back() == ':') std::fputc('\n', f);
    std::fprintf(f, "%s\n", e->text.c_str());
  }
}

struct Arguments {
  std::string program_file;
  std::string program_text;
  bool inline_text = false;
  std::string data_dir;
  std::vector<std::pair<std::string, std::string>> settings;
  std::string log_file;
  std::string html_file;
  std::string json_file;
  std::string graphs_dir;
};

bool takes_value(const std::string &arg) {
  return arg == "-e" || arg == "--data-dir" || arg == "--set" || arg == "--log" || arg == "--html" ||
         arg == "--json" || arg == "--graphs";
}

// An option that names a file or a folder: an empty name is no value (as a
// shell gives for an unset variable), not a request to leave it out.
bool names_a_file(const std::string &arg) {
  return arg == "--data-dir" || arg == "--log" || arg == "--html" || arg == "--json" || arg == "--graphs";
}

// --version and --help answer wherever they stand (but not as the value of
// another option): 0 or 1 for them, -1 when neither is given.
int information_request(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (takes_value(arg)) {
      ++i;
      continue;
    }
    if (arg == "--version" || arg == "-V") return 0;
    if (arg == "--help" || arg == "-h") return 1;
  }
  return -1;
}

// Parses the command line; returns -1 to go on, otherwise an exit status.
int parse_arguments(int argc, char **argv, Arguments &a) {
  bool have_program = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (takes_value(arg) && (i + 1 >= argc || (names_a_file(arg) && argv[i + 1][0] == '\0'))) {
      say(3, arg.c_str());
      return qum::PROGRAM_CANNOT_RUN;
    }
    if (arg == "-e") {
      if (have_program) {
        say(4);
        return qum::PROGRAM_CANNOT_RUN;
      }
      a.program_text = argv[++i];
      a.inline_text = true;
      have_program = true;
    } else if (arg == "--data-dir") {
      a.data_dir = argv[++i];
    } else if (arg == "--set") {
      std::string s = argv[++i];
      size_t eq = s.find('=');
      if (eq == std::string::npos || eq == 0) {
        say(5, s.c_str());
        return qum::PROGRAM_CANNOT_RUN;
      }
      // A setting the runtime does not know, or a value it cannot take, is
      // refused as an unknown option is.
      std::string why;
      if (!qum::check_setting(s.substr(0, eq), s.substr(eq + 1), why)) {
        say(9, why.c_str());
        return qum::PROGRAM_CANNOT_RUN;
      }
      a.settings.emplace_back(s.substr(0, eq), s.substr(eq + 1));
    } else if (arg == "--log") {
      a.log_file = argv[++i];
    } else if (arg == "--html") {
      a.html_file = argv[++i];
    } else if (arg == "--json") {
      a.json_file = argv[++i];
    } else if (arg == "--graphs") {
      a.graphs_dir = argv[++i];
    } else if (!arg.empty() && arg[0] == '-') {
      say(6, arg.c_str());
      usage(stderr);
      return qum::PROGRAM_CANNOT_RUN;
    } else {
      if (have_program) {
        say(4);
        return qum::PROGRAM_CANNOT_RUN;
      }
      a.program_file = arg;
      have_program = true;
    }
  }
  if (!have_program) {
    usage(stderr);
    return qum::PROGRAM_CANNOT_RUN;
  }
  return -1;
}

// Each output file must be a file of its own, other than the program file:
// compared as the files at the end of their links, by identity, so that two
// links to one file not made yet are one file too.
bool outputs_distinct(const Arguments &a) {
  struct Out {
    const char *option;
    const std::string *path;
  };
  const Out outs[] = {{"--log", &a.log_file}, {"--html", &a.html_file}, {"--json", &a.json_file}};
  for (size_t i = 0; i < 3; ++i) {
    if (outs[i].path->empty()) continue;
    if (!a.program_file.empty() && qum::same_write_target(*outs[i].path, a.program_file)) {
      say(8, outs[i].option, outs[i].path->c_str());
      return false;
    }
    // Two outputs written through to the run's descriptors (/dev/stdout and
    // /dev/stderr on one terminal) share it as they go; so do two on one
    // character device (/dev/null), where nothing is replaced.
    auto through = [](const std::string &p) { return qum::write_target(p).kind == qum::WriteTarget::Through; };
    auto character_device = [](const std::string &p) {
      const qum::WriteTarget w = qum::write_target(p);
      struct stat st {};
      return w.kind == qum::WriteTarget::Device && ::stat(w.path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
    };
    for (size_t j = i + 1; j < 3; ++j)
      if (!outs[j].path->empty() && qum::same_write_target(*outs[i].path, *outs[j].path) &&
          !character_device(*outs[i].path) &&
          (*outs[i].path == *outs[j].path || !through(*outs[i].path) || !through(*outs[j].path))) {
        say(7, outs[i].option, outs[j].option, outs[j].path->c_str());
        return false;
      }
  }
  return true;
}

bool read_program(const std::string &path, std::string &source) {
  std::string why;
  if (qum::path_kind(path, &why) == qum::PathKind::Other) {
    qum::issue_message(41, 13, path.c_str(), qum::catalogue_text(42, 100, path.c_str()).c_str());
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    qum::issue_message(41, 13, path.c_str(), std::strerror(errno));
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  source = ss.str();
  // Read as UTF-8, a program saved in UTF-16 or UTF-32 would be errors that
  // show its bytes: it is named by its encoding instead.
  if (const char *encoding =
          qum::data::wide_text_encoding(reinterpret_cast<const unsigned char *>(source.data()), source.size())) {
    qum::issue_message(41, 13, path.c_str(),
                       ("it is written in " + std::string(encoding) + ": save it in UTF-8 (or ASCII)").c_str());
    return false;
  }
  return true;
}

int run(const Arguments &args) {
  qum::Runtime &rt = qum::Runtime::instance();
  if (!outputs_distinct(args)) return qum::PROGRAM_CANNOT_RUN;
  qum::note_report_file(args.log_file, "--log");
  qum::note_report_file(args.html_file, "--html");
  qum::note_report_file(args.json_file, "--json");
  // The log is written beside its target and renamed at the end, like the
  // HTML and JSON files: a run that stops early keeps the previous files
  // (one given as a device or a FIFO is written straight to it).
  qum::StagedFile log_file;
  if (!args.log_file.empty()) {
    std::string why;
    if (!log_file.open(args.log_file, why, true)) {
      say(9, qum::catalogue_text(42, 1, "log", args.log_file.c_str(), why.c_str()).c_str());
      return qum::PROGRAM_CANNOT_RUN;
    }
    rt.log().set_stream(log_file.stream());
    // A log file that is not put in place in the end (its folder removed
    // meanwhile) takes the run's ERRORs with it: they are said again then.
    if (!log_file.written_through()) rt.log().keep_errors();
    qum::name_leftover_temporaries(args.log_file);
    if (log_file.written_through()) {
      // A failure of the log is said at once on the other standard stream.
      const bool on_stdout = qum::write_target(args.log_file).fd == 1;
      rt.log().report_failures_on(on_stdout ? stderr : stdout, args.log_file);
    }
  } else {
    rt.log().report_failures_on(stdout, qum::catalogue_text(42, 9));
  }
  {
    std::lock_guard<std::mutex> g(rt.settings_mutex());
    for (auto &[name, value] : args.settings) rt.settings().settings[upper(name)] = value;
  }
  if (!args.data_dir.empty()) {
    // A folder (through links too): a device or a FIFO is no data library.
    struct stat st {};
    const int error = ::stat(args.data_dir.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (error != 0) {
      rt.log().set_stream(stderr);
      say(10, args.data_dir.c_str(), std::strerror(error));
      return qum::PROGRAM_CANNOT_RUN;
    }
    qum::data::set_data_dir(args.data_dir);
  }

  std::string source = args.program_text;
  if (!args.inline_text) {
    if (!read_program(args.program_file, source)) {
      std::string why;
      rt.log().set_stream(stderr);
      if (log_file.stream()) log_file.commit(why);
      return qum::PROGRAM_CANNOT_RUN;
    }
    qum::note_program_file(args.program_file);
    qum::note_source_file(args.program_file);
  }
  qum::output::Config out_cfg;
  out_cfg.html_path = args.html_file;
  out_cfg.json_path = args.json_file;
  out_cfg.graphs_dir = args.graphs_dir;
  out_cfg.title = args.inline_text ? std::string("qum -e") : args.program_file;
  std::string why;
  if (!qum::output::configure(out_cfg, why)) {
    rt.log().set_stream(stderr);
    say(9, why.c_str());
    return qum::PROGRAM_CANNOT_RUN;
  }
  qum::ProgramRunner runner(rt);
  int status = runner.run(source);
  // Each report and the graphs on their own: one ERROR for each that was not written.
  std::vector<std::string> report_errors;
  if (!qum::output::finish(report_errors)) {
    for (const std::string &e : report_errors) rt.issue_text(qum::Severity::Error, 42, 0, e);
    if (status == qum::PROGRAM_OK) status = qum::PROGRAM_STEP_FAILED;
  }
  // The listing or the log that could not be written whole (said when it
  // happened) fails the run.
  const int log_error = rt.log().error();
  if ((qum::output::listing_error() || log_error) && status == qum::PROGRAM_OK) status = qum::PROGRAM_STEP_FAILED;
  if (log_file.stream()) {
    rt.log().set_stream(stderr);
    rt.log().report_failures_on(nullptr, {});
    std::string target = log_file.target();
    // The log that is not put in place: the run's ERRORs that went into it
    // on standard error, then the log's own failure.
    auto lost = [&](const std::string &reason) {
      int64_t more = 0;
      for (const std::string &e : rt.log().kept_errors(more)) std::fprintf(stderr, "%s\n", e.c_str());
      if (more > 0) say(17, more, target.c_str());
      say(9, qum::catalogue_text(42, 1, "log", target.c_str(), reason.c_str()).c_str());
    };
    if (log_error) {
      // An incomplete log does not replace the previous one (one written
      // through said its failure when it happened).
      if (!log_file.written_through()) lost(std::strerror(log_error));
      log_file.discard();
    } else if (qum::is_program_file(target)) {
      std::string kept = log_file.keep();
      say(9, qum::catalogue_text(42, 4, "log", target.c_str(), kept.c_str()).c_str());
      if (status == qum::PROGRAM_OK) status = qum::PROGRAM_STEP_FAILED;
    } else if (!log_file.commit(why)) {
      lost(why);
      if (status == qum::PROGRAM_OK) status = qum::PROGRAM_STEP_FAILED;
    }
  }
  return status;
}

// A first touch of a 4 KiB page of memory costs a fault (on a virtual
// machine an exit to its host: some 15 microseconds a page on the machines
// we measure on), and a run's tables touch thousands of pages.  The C
// library puts its heap on transparent huge pages only when told so as the
// process starts (it reads its tunables before main), and then only in the
// heaps it grows itself: one heap for every thread.  The run therefore
// starts itself again once, so told, unless the user set the library's
// tunables or the system grants no huge pages.  The results are the same;
// the peak memory a few MB more.  Blocks below 32 MiB come from that heap as
// well: by default the library maps each large block afresh (from 128 KiB,
// a threshold that moves with what is freed) and unmaps it when freed, so
// that the passes' buffers and tables, taken and given back many times a
// run, fault their pages in again each time and every unmapping stops the
// other threads to flush their address caches.  (The summary engine reads
// arena_max=1 back: one_heap_for_threads, qum/summary/big_memory.h.)
// The process started again is named by the system after the file it
// starts, /proc/self/exe ("exe"); it takes back the name it was started
// under (that of argv[0], as a shell gives it), which ps, pgrep and pkill
// know it by.
void restart_with_huge_page_heap(char **argv) {
#if defined(__linux__) && defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
  static constexpr const char *kTunables =
      "glibc.malloc.hugetlb=1:glibc.malloc.arena_max=1:glibc.malloc.mmap_threshold=33554432";
  if (const char *set = std::getenv("GLIBC_TUNABLES")) {
    if (std::strcmp(set, kTunables) == 0 && argv[0]) {
      const char *slash = std::strrchr(argv[0], '/');
      const std::string name = std::string(slash ? slash + 1 : argv[0]).substr(0, 15);  // the system keeps 15 bytes
      if (!name.empty()) ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
    }
    return;
  }
  std::ifstream thp("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  if (!std::getline(thp, modes) || modes.find("[never]") != std::string::npos) return;
  if (setenv("GLIBC_TUNABLES", kTunables, 1) != 0) return;
  execv("/proc/self/exe", argv);
  unsetenv("GLIBC_TUNABLES");  // not started again: the run goes on as it is
#else
  (void)argv;
#endif
}

// A standard descriptor that the run was started without (closed, as by
// ">&-") is held by /dev/null opened for reading: a write to it fails as to a
// closed one and is reported, and no file that the run opens takes its
// number (the listing would be written into it).
void hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int held = ::open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  hold_standard_descriptors();
  restart_with_huge_page_heap(argv);
  // The host runs its own passes on its threads (THREADS, CPUCOUNT).  The
  // module's BLAS would keep a pool of its own that waits by spinning on the
  // same processors after each of its calls on short vectors: it runs on the
  // calling thread unless the user asks otherwise.  Set before the module
  // (and with it the BLAS) is loaded.
  setenv("OPENBLAS_NUM_THREADS", "1", 0);
  // Before any thread starts: an interrupted run removes its temporary files.
  qum::remove_temporaries_on_signals();
  // A file-size limit makes a write that passes it fail (EFBIG), reported
  // as any failed write is, rather than end the run with its files half
  // made.
  ::signal(SIGXFSZ, SIG_IGN);
  try {
    if (int info = information_request(argc, argv); info >= 0) {
      if (info == 0) return print_version();
      usage(stdout);
      return finish_standard_output(16);
    }
    Arguments args;
    if (int status = parse_arguments(argc, argv, args); status >= 0) return status;
    return run(args);
  } catch (const std::bad_alloc &) {
  } catch (const std::length_error &) {
  }
  const qum::CatalogueEntry *e = qum::Runtime::instance().catalogue().find(39, 12);
  std::fprintf(stderr, "%s%s\n", qum::severity_prefix(qum::Severity::Error), e ? e->text.c_str() : "");
  return qum::PROGRAM_CANNOT_RUN;
}
