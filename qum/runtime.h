// The QUM host runtime: the process-wide state behind the host services that
// the module reaches through its HostVector.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_api.h"
#include "qum/by_value.h"

namespace qum {

class Pool;
class Catalogue;

enum class Severity { Note, Warning, Error, Text };

// One message issued during a step (kept for the JSON output of the step).
struct IssuedMessage {
  Severity severity;
  int32_t group;
  int32_t number;
  std::string text;
  std::string by_group;   // "name=value ..." of the BY group in hand, if any
  int64_t sequence = 0;   // order among the step's messages and outputs
  ByGroup by;             // the values of that BY group (null outside one)
};

// Thrown by the host to abandon the running step (an arithmetic exception the
// host does not continue, for example).  Caught around the procedure's main
// routine; the step then ends with `code`.
struct StepAbort {
  int32_t code;
};

// One statement of a step as the program gave it: its text without the
// ending ";" (comments removed, macro references resolved), the line it
// starts on, and a problem found while reading it (an unterminated string or
// comment), which the parser reports when it reaches the statement.
struct StepStatement {
  std::string text;
  int line = 0;
  std::string error;
};

// Messages of one kind (group, number) that are written a number of times
// and then counted (kRepeatsWritten): how many were written, how many not,
// the last line written.
struct MessageRepeats {
  int64_t written = 0, unwritten = 0;
  std::string last;
};
using MessageKind = std::pair<int32_t, int32_t>;

// The step in progress: its pool, the procedure instance the module keeps
// its slots in, the clean-up callbacks and the end code.
struct Task {
  HostPool *pool = nullptr;
  ProcedureInstance instance{};
  std::vector<std::pair<void (*)(void *), void *>> cleanups;
  int32_t end_code = 0;
  bool ended = false;
  // The messages of the task that a report writes (all of them unless the
  // reports say otherwise: Runtime::set_message_keeper), and the count of
  // its ERRORs, kept or not.
  std::vector<IssuedMessage> messages;
  int64_t errors = 0;
  std::string procedure_name;
  Pool *text_arena = nullptr;  // text handles of the step (made before its first BY group)
  // Text handles made during BY groups: those of a group live until the
  // end of the next one (the procedure keeps none from group to group), so
  // that a step of many groups does not pile them up.  -1: no group yet.
  Pool *group_text[2] = {nullptr, nullptr};
  int group_text_at = -1;
  std::vector<StepStatement> statements;  // the step's statements, for the parser
  void *statement_state = nullptr;        // the module's parse state (host_attach_statement_state)
  void *parser_session = nullptr;         // the parser's state of the step (qum/parser)
  // Status words whose failure the host has already described in a message
  // of its own: reporting them again (host_report_status) writes nothing.
  std::vector<int32_t> explained_statuses;
  // The host failed a call for the data's fault and said so (an unsorted BY
  // data set, a row that cannot be read); the module reported a failure the
  // host did not explain.  The module's code for a failed host call (1012)
  // then ends the step as the data error it is (1008), unless the latter.
  bool data_fault_explained = false;
  bool unexplained_failure_reported = false;
  std::atomic<bool> out_of_memory_reported{false};  // see guard.h
  // The BY group in hand ("name=value ..." and its values; empty outside
  // BY groups): the step's messages name it.
  std::string by_group;
  ByGroup by_values;
  // The NOTEs and WARNINGs of the step's BY groups by kind, written
  // kRepeatsWritten times and then counted; the kinds in the order they
  // reached it.
  std::map<MessageKind, MessageRepeats> group_repeats;
  std::vector<MessageKind> group_repeats_capped;
  // A NOTE of the host held back (see Runtime::explain).
  struct Explanation {
    int32_t group = 0, number = 0;
    std::string text;
    std::vector<std::pair<int32_t, int32_t>> replaces;
  };
  std::unique_ptr<Explanation> explanation;
};

// Control characters shown as \xHH (a NUL byte in a program or a data
// file, a carriage return), so that nothing vanishes from a message; line
// breaks and tabs stay when `keep_line_breaks`.  Every log line passes
// through it.
std::string visible_text(std::string_view text, bool keep_line_breaks = false);

// Log sink: NOTE/WARNING/ERROR lines and the step's echoed statements.
// Every write and flush is checked: the first error since the stream was
// set is kept (error()), and reported at once on another stream when one is
// given (report_failures_on).  A pipe whose reader is gone ends the run
// (end_run_if_pipe_closed, qum/files.h).
class Log {
 public:
  void set_stream(std::FILE *f);
  std::FILE *stream() const { return out_; }
  // Where a failure to write the log is said at once (the listing, when the
  // log is standard error), with the name of the log's destination; null: not
  // at once (the caller says it when it ends the log).
  void report_failures_on(std::FILE *f, std::string destination);
  // The system's error number of the first failed write since set_stream; 0: none.
  int error();
  // Writes one line (a line break is added).
  void line(std::string_view text);
  // Piecewise line assembly.
  void put(std::string_view text) { pending_ += text; }
  void end_line() {
    line(pending_);
    pending_.clear();
  }
  const std::string &pending() const { return pending_; }
  // Every line written since the last call (kept only while capture is on).
  void set_capture(bool on) { capture_ = on; }
  std::string take_captured();
  // The ERROR lines of a log that may be lost (a file not yet in place,
  // whose folder may be removed): from now on the first kErrorsKept are kept,
  // and the rest counted, so that they can still be said elsewhere.
  static constexpr size_t kErrorsKept = 100;
  void keep_errors() { keep_errors_ = true; }
  void error_line(std::string_view text);
  std::vector<std::string> kept_errors(int64_t &more);

 private:
  std::FILE *out_ = stderr;
  int error_ = 0;
  std::FILE *report_ = nullptr;
  std::string destination_;
  std::string pending_;
  bool capture_ = false;
  std::string captured_;
  bool keep_errors_ = false;
  std::vector<std::string> errors_;
  int64_t more_errors_ = 0;
  std::mutex mu_;
};

// Host settings (--set NAME=VALUE), system options and macro variables.
struct Settings {
  std::map<std::string, std::string> settings;   // upper-case names
  std::map<std::string, std::string> options;    // upper-case names; numbers as text
  std::map<std::string, std::string> macros;     // upper-case names
};

// Makes a host class from C++ routines: methods by id, the three fixed
// operations, parent.  Classes live for the process.
class ClassBuilder {
 public:
  explicit ClassBuilder(std::string name, const HostClass *parent = nullptr);
  ClassBuilder &method(uint32_t id, HostMethodRoutine routine, void *context = nullptr);
  ClassBuilder &set_options(HostMethodRoutine routine, void *context = nullptr);
  ClassBuilder &get_options(HostMethodRoutine routine, void *context = nullptr);
  ClassBuilder &release(HostMethodRoutine routine, void *context = nullptr);
  // Builds the class with 2^k buckets (k chosen from the method count unless given).
  const HostClass *build(int bucket_bits = -1);

 private:
  struct Method {
    uint32_t id;
    HostMethodRoutine routine;
    void *context;
  };
  std::string name_;
  const HostClass *parent_;
  std::vector<Method> methods_;
  HostMethodRoutine set_ = nullptr, get_ = nullptr, rel_ = nullptr;
  void *set_ctx_ = nullptr, *get_ctx_ = nullptr, *rel_ctx_ = nullptr;
};

// Constructs a host object of a registered (package, class): the remaining
// arguments of factory_create_object are handed over; status out.
using ObjectConstructor = std::function<HostObject *(MethodArg *args, int64_t count, int32_t *status)>;
// Loads a host extension by name (extensions are host objects too).
using ExtensionLoader = std::function<HostObject *()>;

class Runtime {
 public:
  static Runtime &instance();

  // The vector handed to the module, with every service filled in.
  HostVector *vector() { return &vector_; }
  HostServices &services() { return services_; }
  HostKernel *kernel() { return kernel_; }

  Log &log() { return log_; }
  Catalogue &catalogue() { return *catalogue_; }
  Settings &settings() { return settings_; }
  std::mutex &settings_mutex() { return settings_mu_; }

  // The step in progress; a session task exists outside steps so that the
  // services work in tests and between steps.
  Task &task() { return *task_; }
  void begin_step(std::string procedure_name);
  // Runs the clean-up callbacks, then the step-end hooks, destroys the
  // step's pool and returns the step's messages; the session task is current
  // again afterwards.  A hook can still raise the step's end code (an output
  // data set that cannot be committed): last_step_code() is the final code.
  std::vector<IssuedMessage> end_step();
  int32_t last_step_code() const { return last_step_code_; }

  // Whether the step that end_step ended wrote an ERROR.
  bool last_step_wrote_error() const { return last_step_errors_ > 0; }

  // Which issued messages a task keeps (Task::messages): every one, unless
  // a keeper is set, which answers for each (in_step: issued in a step) so
  // that a run keeps only what its reports write.  Null: every one again.
  using MessageKeeper = std::function<bool(const IssuedMessage &m, bool in_step)>;
  void set_message_keeper(MessageKeeper keeper);
  // Forgets the task's kept messages up to this sequence number (written
  // where they go, and wanted by no later report).
  void forget_messages_through(int64_t sequence);

  // A hook that end_step runs for every step after the step's clean-up
  // callbacks: it receives the ending task and whether the step succeeded
  // (its end code is below 5 and it wrote no ERROR: a BY group that failed
  // fails the step's outputs too).  Host areas use it to commit or discard what
  // a step made (output data sets) and to free what the step left open.
  using StepEndHook = std::function<void(Task &task, bool succeeded)>;
  void add_step_end_hook(StepEndHook hook);
  // Hooks run when the step's procedure moves to its next BY group (the
  // group in hand, if any, has ended): host areas write what the ended
  // groups made (the listing) as they go.
  void add_group_end_hook(std::function<void()> hook);
  void group_ends();
  bool in_step() const { return task_ != &session_task_; }

  HostPool *general_pool() { return general_pool_; }
  Pool *text_arena();

  // A number that orders the step's messages and outputs among themselves.
  int64_t next_sequence() { return ++sequence_; }
  // The last number given.
  int64_t last_sequence() const { return sequence_.load(); }

  // What is said once per program (the NOTE that names the variables of a
  // data set read under other names): true the first time the key is given
  // since the program began (begin_program), and always outside a program.
  bool first_in_program(const std::string &key);
  void begin_program();
  // Gives the counts of the messages not written (kRepeatsWritten).
  void end_program();

  // Issues a message by catalogue entry with its arguments.
  void issue(int32_t group, int32_t number, va_list args);
  void issue_text(Severity s, int32_t group, int32_t number, const std::string &text);
  // A NOTE in which the host explains something that the procedure may
  // report next as a failure of its own in general words (an empty data
  // set): when the next message of the step is one of `replaces`, the
  // explanation is written in its place, with its severity; otherwise it is
  // written as a NOTE before that message (or at the step's end).
  void explain(int32_t group, int32_t number, std::string text, std::vector<std::pair<int32_t, int32_t>> replaces);

  // Object classes and extensions by name.
  void register_class(const std::string &package, const std::string &cls, ObjectConstructor ctor);
  HostObject *create_object(const std::string &package, const std::string &cls, MethodArg *args, int64_t count,
                            int32_t *status);
  void register_extension(const std::string &name, ExtensionLoader loader);
  HostObject *load_extension(const std::string &name);

  // Platform exceptions: the handler answers true to let execution continue.
  using ExceptionHandler = std::function<bool(uint32_t code, uint32_t flags)>;
  void set_exception_handler(ExceptionHandler h) { exception_handler_ = std::move(h); }
  void raise_exception(uint32_t code, uint32_t flags);
  uint32_t last_exception() const { return last_exception_; }
  void clear_last_exception() { last_exception_ = 0; }

  // Test switches.
  void set_rdrand_enabled(bool on) { rdrand_enabled_ = on; }
  bool rdrand_enabled() const { return rdrand_enabled_; }
  // After n more successful pool allocations every allocation fails (-1: never).
  void fail_allocations_after(int64_t n) { alloc_budget_ = n; }
  bool allocation_allowed();
  void set_thunk_failure(bool on) { thunk_failure_ = on; }
  bool thunk_failure() const { return thunk_failure_; }
  int64_t last_failed_request() const { return last_failed_request_; }
  void note_failed_request(int64_t bytes) { last_failed_request_ = bytes; }

 private:
  Runtime();
  void install_core_services();

  HostServices services_{};
  HostVector vector_{};
  HostKernel *kernel_ = nullptr;
  Log log_;
  std::unique_ptr<Catalogue> catalogue_;
  Settings settings_;
  std::mutex settings_mu_;
  Task session_task_;
  Task *task_ = &session_task_;
  std::unique_ptr<Task> step_task_;
  HostPool *general_pool_ = nullptr;
  Pool *session_text_arena_ = nullptr;
  std::map<std::string, ObjectConstructor> classes_;
  std::map<std::string, ExtensionLoader> extensions_;
  ExceptionHandler exception_handler_;
  std::vector<StepEndHook> step_end_hooks_;
  std::vector<std::function<void()>> group_end_hooks_;
  std::atomic<uint32_t> last_exception_{0};
  bool rdrand_enabled_ = true;
  std::atomic<int64_t> alloc_budget_{-1};
  bool thunk_failure_ = false;
  int64_t last_failed_request_ = 0;
  int32_t last_step_code_ = 0;
  std::atomic<int64_t> sequence_{0};
  std::mutex issue_mu_;
  std::mutex once_mu_;
  bool in_program_ = false;
  std::set<std::string> said_once_;
  int64_t last_step_errors_ = 0;
  MessageKeeper keeper_;
  // The WARNINGs and ERRORs of a program issued outside its steps, by kind;
  // the kinds in the order they reached kRepeatsWritten.
  std::map<MessageKind, MessageRepeats> repeats_;
  std::vector<MessageKind> repeats_capped_;
  // Issues the count of each kind of `capped` not written (41/30).
  void issue_unwritten(std::map<MessageKind, MessageRepeats> &repeats, std::vector<MessageKind> &capped);
};

// Outside the steps of a program (its OPTIONS, %LET and %PUT statements,
// the macro references of every statement, what is no statement), a
// WARNING or ERROR of one kind, the same catalogue message whatever its
// arguments, is written this many times; the later ones are counted, not
// written or kept, and their count is given when the program ends.  Inside
// the BY groups of a step, so is a NOTE or WARNING of one kind (a row of
// weight 0 in each of 20,000 groups), its count given when the step ends;
// every ERROR is written (each names a group that failed).  A step's
// other messages are the procedure's own, bounded where they are made; those the
// host writes as it opens a data set for a step, one per column (a column
// read as character, values cut to a sidecar's length) or a list of them
// (header names read as other names), name this many and count the rest.
constexpr int64_t kRepeatsWritten = 100;

// The text of a counted-text (or host-string) method argument.
std::string arg_text(const MethodArg &a);

// Installers of the service families, one per area of the host.  Each fills
// its members of the service table; members left empty report that the
// service is not available.
void install_pool_services(HostServices &s);
void install_message_services(HostServices &s);
void install_text_services(HostServices &s);
void install_setting_services(HostServices &s);
void install_object_services(HostServices &s);
void install_platform_services(HostServices &s);
HostKernel *create_kernel();
// Test switch: forgets every entry set in the kernel's name/value store, so
// that "OSENV." keys read the process environment again.
void clear_name_values();
// Test switch: the thread_number-th thread that kernel_start_thread starts
// from now on (1: the next one) is aborted at its wait_number-th wait (1: its
// first) with the reason: its abort handlers are called on that thread, as
// the host does when it stops a thread.  A thread number of 0 disarms.
void arm_thread_abort(int32_t thread_number, int32_t wait_number, int32_t reason);

// The system option MEMSIZE in bytes: the memory the host's passes may hold
// for the values they keep (the summary engine's order columns; the sort
// takes a quarter of it).
int64_t memsize();

// Installers of the later areas of the host, each in its own folder.
void install_data_services(HostServices &s);     // data sets, readers, writers, utility files, sort
void install_parser_services(HostServices &s);   // statement parser runtime
void install_tree_services(HostServices &s);     // balanced trees and sweep
void install_host_classes(Runtime &rt);          // summary engine, associative array, output manager
void install_extensions(Runtime &rt);            // zqefmt, zqeavl, zqeaa

}  // namespace qum
