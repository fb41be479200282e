/*
 * Keeps the process-wide state of the host: it writes the log, fills the service table, opens and
 * ends steps, and turns issued messages into log lines and kept records. The first call to
 * Runtime::instance builds everything. begin_step makes a fresh Task current and end_step tears it
 * down and returns to the session task, so text_arena, issue_text and raise_exception act on
 * whichever task is current. A message goes from issue through issue_text to the log and then to
 * the task's list. Where locks nest, issue_mu_ is taken before once_mu_ or the log's own mutex.
 */
#include "qum/runtime.h"
#include "qum/guard.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <thread>
#include <type_traits>

#include "qum/catalogue.h"
#include "qum/files.h"
#include "qum/format.h"
#include "qum/pool.h"

namespace qum {

// ---------------------------------------------------------------------------
// Log

std::string visible_text(std::string_view text, bool keep_line_breaks) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Unsigned, so that bytes from 0x80 up (UTF-8 sequences) compare as large values and pass
    // through unchanged; a negative char would test as a control character.
    unsigned char u = (unsigned char)c;
    bool keep = keep_line_breaks && (c == '\n' || c == '\t');
    if ((u < 0x20 && !keep) || u == 0x7F) {
      static const char hex[] = "0123456789ABCDEF";
      out += "\\x";
      // The high four bits give the first digit and the low four the second: a carriage return,
      // 13, gives 0 and 13, so "\x0D".
      out.push_back(hex[u >> 4]);
      out.push_back(hex[u & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void Log::set_stream(std::FILE *f) {
  std::lock_guard<std::mutex> g(mu_);
  out_ = f;
  // A new stream starts without an error, so error() speaks only of the stream now set.
  error_ = 0;
}

void Log::report_failures_on(std::FILE *f, std::string destination) {
  std::lock_guard<std::mutex> g(mu_);
  report_ = f;
  destination_ = std::move(destination);
}

int Log::error() {
  std::lock_guard<std::mutex> g(mu_);
  return error_;
}

void Log::line(std::string_view raw) {
  std::string shown = visible_text(raw, true);
  std::string_view text = shown;
  std::lock_guard<std::mutex> g(mu_);
  if (out_) {
    // A failed write need not set errno, so it is cleared first; if it is still 0 after a failure,
    // EIO stands in and error_ never records a failure as 0.
    errno = 0;
    bool ok = std::fwrite(text.data(), 1, text.size(), out_) == text.size() && std::fputc('\n', out_) != EOF;
    // The flush comes first in the expression, so that it runs even when the write before it
    // failed.
    ok = std::fflush(out_) == 0 && ok;
    if (!ok) {
      const int error = errno ? errno : EIO;
      end_run_if_pipe_closed(error);
      // Only the first failure on a stream is kept and reported; later lines are still tried, but
      // say nothing more.
      if (!error_) {
        error_ = error;
        if (report_) {
          const std::string said = std::string(severity_prefix(Severity::Error)) +
                                   catalogue_text(42, 8, destination_.c_str(), std::strerror(error)) + "\n";
          // Written directly and not through line(), which would lock mu_ a second time on this
          // thread.
          std::fwrite(said.data(), 1, said.size(), report_);
          std::fflush(report_);
        }
      }
    }
  }
  // Capture does not depend on the stream: a line is captured even when out_ is null or the write
  // failed.
  if (capture_) {
    captured_.append(text);
    captured_.push_back('\n');
  }
}

void Log::error_line(std::string_view text) {
  // Called before the lock is taken, because line() locks mu_ itself.
  line(text);
  std::lock_guard<std::mutex> g(mu_);
  if (!keep_errors_) return;
  // With 103 errors, the first 100 are kept here and more_errors_ ends at 3.
  if (errors_.size() < kErrorsKept) errors_.push_back(visible_text(text, true));
  else ++more_errors_;
}

std::vector<std::string> Log::kept_errors(int64_t &more) {
  std::lock_guard<std::mutex> g(mu_);
  more = more_errors_;
  return errors_;
}

std::string Log::take_captured() {
  std::lock_guard<std::mutex> g(mu_);
  std::string s;
  s.swap(captured_);
  return s;
}

// ---------------------------------------------------------------------------
// Services not (yet) provided: every member of the table starts as a routine
// that reports the missing service and fails.

namespace {

// What a stub returns: an int32_t result carries a failure status, and another type its zero
// value, which is null for a pointer.
template <typename R>
R unavailable_result() {
  if constexpr (std::is_same_v<R, void>) return;
  else if constexpr (std::is_same_v<R, int32_t>) return HOSTST_NOT_AVAILABLE;
  else return R{};
}

void report_unavailable(const char *name) {
  Runtime::instance().log().line(std::string("ERROR: Host service ") + name + " is not available in this host.");
}

// The .def file is a list of HOST_SERVICE entries, expanded here into one stub per service and
// again in fill_unavailable to point each member at its stub. The #undef lets the second expansion
// define the macro anew.
#define HOST_SERVICE(family, ret, name, params, args)      \
  ret unavailable_##name params {                           \
    report_unavailable(#name);                              \
    return unavailable_result<ret>();                       \
  }
#include "host/host_services.def"
#undef HOST_SERVICE

void fill_unavailable(HostServices &s) {
#define HOST_SERVICE(family, ret, name, params, args) s.name = &unavailable_##name;
#include "host/host_services.def"
#undef HOST_SERVICE
}

}  // namespace

// ---------------------------------------------------------------------------
// Runtime

Runtime &Runtime::instance() {
  // The initialiser runs once, even with several threads calling. The installers run inside it, so
  // code they call must use the Runtime it is given: calling instance() from there would re-enter
  // the initialisation of this static. The object is not deleted and so outlives static
  // destruction.
  static Runtime *rt = [] {
    auto *r = new Runtime();
    r->install_core_services();
    return r;
  }();
  return *rt;
}

Runtime::Runtime() : catalogue_(std::make_unique<Catalogue>()) {
  general_pool_ = make_pool(nullptr, 1 << 20);
  session_task_.pool = make_pool(nullptr, 1 << 16);
  session_text_arena_ = new Pool(nullptr, 1 << 16);
  settings_.options["THREADS"] = "1";
  unsigned cpus = std::thread::hardware_concurrency();
  // hardware_concurrency answers 0 when the count is not known; 1 is used then.
  settings_.options["CPUCOUNT"] = std::to_string(cpus ? cpus : 1);
  settings_.options["VALIDVARNAME"] = "V7";
  settings_.options["MEMSIZE"] = std::to_string(512LL << 20);
}

void Runtime::install_core_services() {
  // Must come first: the installers overwrite the stubs they have a routine for, and running this
  // later would wipe out their work. guard_services gets the table as the installers left it.
  fill_unavailable(services_);
  install_pool_services(services_);
  install_message_services(services_);
  install_text_services(services_);
  install_setting_services(services_);
  install_object_services(services_);
  install_platform_services(services_);
  install_data_services(services_);
  install_parser_services(services_);
  install_tree_services(services_);
  guard_services(services_);
  kernel_ = create_kernel();
  vector_.magic = HOST_VECTOR_MAGIC;
  vector_.version = HOST_VECTOR_VERSION;
  vector_.size = sizeof(HostVector);
  vector_.kernel = kernel_;
  vector_.services = &services_;
  install_host_classes(*this);
  install_extensions(*this);
}

// Picks the arena by moment: the session's outside a step, the step's own before its first
// group_ends, then one of two that alternate between BY groups. Those of a step are made on first
// use.
Pool *Runtime::text_arena() {
  if (in_step()) {
    if (task_->group_text_at >= 0) {
      Pool *&p = task_->group_text[task_->group_text_at];
      if (!p) p = new Pool(Pool::from(task_->pool), 1 << 12);
      return p;
    }
    if (!task_->text_arena) task_->text_arena = new Pool(Pool::from(task_->pool), 1 << 16);
    return task_->text_arena;
  }
  return session_text_arena_;
}

void Runtime::begin_step(std::string procedure_name) {
  // A step still open must be ended with end_step first: this assignment destroys the earlier Task
  // without running its callbacks or hooks.
  step_task_ = std::make_unique<Task>();
  step_task_->pool = make_pool(nullptr, 1 << 16);
  step_task_->procedure_name = std::move(procedure_name);
  task_ = step_task_.get();
}

// The order matters: callbacks, held messages and hooks all run while the task is current and its
// pool exists, so what they issue still joins the returned messages. Outside a step it returns an
// empty list.
std::vector<IssuedMessage> Runtime::end_step() {
  if (!in_step()) return {};
  Task &t = *task_;
  // Clean-up callbacks, last registered first.
  for (auto it = t.cleanups.rbegin(); it != t.cleanups.rend(); ++it) {
    // An abort raised by one callback ends only that callback; the others must still run.
    try {
      it->first(it->second);
    } catch (const StepAbort &) {
    }
  }
  t.cleanups.clear();
  if (t.explanation) {
    // Moved out before it is issued, since issue_text would otherwise find it pending and write it
    // as well.
    std::unique_ptr<Task::Explanation> e = std::move(t.explanation);
    issue_text(Severity::Note, e->group, e->number, e->text);
  }
  {
    // The counts of the BY groups' messages not written, for the whole step.
    std::string group;
    ByGroup values;
    // With by_group empty, issue_text neither adds the last group's name to these counts nor
    // tallies them as repeats of that group. Both values are put back afterwards for the hooks.
    std::swap(group, t.by_group);
    std::swap(values, t.by_values);
    issue_unwritten(t.group_repeats, t.group_repeats_capped);
    std::swap(group, t.by_group);
    std::swap(values, t.by_values);
  }
  // Settled before the hooks, so each hook gets the same answer even if an earlier one raises
  // end_code; the final code is read after them.
  bool succeeded = t.end_code < 5 && t.errors == 0;
  for (const StepEndHook &hook : step_end_hooks_) {
    try {
      hook(t, succeeded);
    } catch (const StepAbort &) {
    }
  }
  if (t.instance.message_save_pool) services_.host_strpool_destroy(t.instance.message_save_pool, &t.instance);
  if (t.pool) t.pool->ops->destroy(t.pool);
  std::vector<IssuedMessage> msgs = std::move(t.messages);
  last_step_code_ = t.end_code;
  last_step_errors_ = t.errors;
  // The current task is switched before the reset, so that task_ does not point at a destroyed
  // Task; t must not be used after it.
  task_ = &session_task_;
  step_task_.reset();
  return msgs;
}

void Runtime::add_step_end_hook(StepEndHook hook) { step_end_hooks_.push_back(std::move(hook)); }

void Runtime::add_group_end_hook(std::function<void()> hook) { group_end_hooks_.push_back(std::move(hook)); }

void Runtime::group_ends() {
  for (const auto &hook : group_end_hooks_) hook();
  if (!in_step()) return;
  // The next group's handles take the arena of the group before the one
  // that ended.
  Task &t = *task_;
  // The index runs -1, 0, 1, 0: the third call returns to slot 0 and resets it, while texts in
  // slot 1 stay valid for one more group.
  t.group_text_at = t.group_text_at < 0 ? 0 : 1 - t.group_text_at;
  if (Pool *p = t.group_text[t.group_text_at]) p->reset();
}

bool Runtime::first_in_program(const std::string &key) {
  std::lock_guard<std::mutex> g(once_mu_);
  // Outside a program the test stops at the first operand, so the key is not recorded.
  return !in_program_ || said_once_.insert(key).second;
}

void Runtime::begin_program() {
  std::lock_guard<std::mutex> g(once_mu_);
  said_once_.clear();
  in_program_ = true;
}

// Copies the counts under the lock and issues them after releasing it, because issue_text locks
// issue_mu_ itself. Walking `capped` gives the order in which kinds reached the limit, which the
// map does not hold.
void Runtime::issue_unwritten(std::map<MessageKind, MessageRepeats> &repeats, std::vector<MessageKind> &capped) {
  std::vector<std::pair<int64_t, std::string>> unwritten;
  {
    std::lock_guard<std::mutex> g(issue_mu_);
    for (const auto &kind : capped) {
      const MessageRepeats &r = repeats[kind];
      // A kind issued exactly 100 times is in `capped` with nothing unwritten and gets no count;
      // one issued 103 times gives 3.
      if (r.unwritten > 0) unwritten.emplace_back(r.unwritten, r.last);
    }
    repeats.clear();
    capped.clear();
  }
  for (const auto &[count, last] : unwritten)
    issue_text(Severity::Note, 41, 30, catalogue_text(41, 30, (int64_t)count, last.c_str()));
}

void Runtime::end_program() {
  // Done before once_mu_ is locked: issue_text takes issue_mu_ first and once_mu_ inside it, and
  // the opposite order could deadlock.
  issue_unwritten(repeats_, repeats_capped_);
  std::lock_guard<std::mutex> g(once_mu_);
  said_once_.clear();
  in_program_ = false;
}

void Runtime::forget_messages_through(int64_t sequence) {
  std::lock_guard<std::mutex> g(issue_mu_);
  std::vector<IssuedMessage> &m = task_->messages;
  // The list is in ascending order, since numbers are drawn and messages appended under the same
  // lock. With 3, 5 and 9 kept, a sequence of 5 leaves only 9.
  const auto end = std::find_if(m.begin(), m.end(), [&](const IssuedMessage &x) { return x.sequence > sequence; });
  m.erase(m.begin(), end);
}

void Runtime::set_message_keeper(MessageKeeper keeper) {
  std::lock_guard<std::mutex> g(issue_mu_);
  // issue_text calls the keeper with issue_mu_ held, so a keeper must not issue messages itself.
  keeper_ = std::move(keeper);
}

bool Runtime::allocation_allowed() {
  int64_t b = alloc_budget_.load(std::memory_order_relaxed);
  if (b < 0) return true;
  while (b > 0) {
    // On failure the exchange reloads b and the loop tests it again, so threads cannot take the
    // budget past 0 into the negative values that mean no limit. A budget of 2 gives true twice,
    // then false.
    if (alloc_budget_.compare_exchange_weak(b, b - 1)) return true;
  }
  return false;
}

void Runtime::explain(int32_t group, int32_t number, std::string text,
                      std::vector<std::pair<int32_t, int32_t>> replaces) {
  std::unique_ptr<Task::Explanation> e;
  {
    std::lock_guard<std::mutex> g(issue_mu_);
    e = std::move(task_->explanation);
  }
  // Only one explanation can be pending, so an earlier one is written as a NOTE before the new one
  // takes its place.
  if (e) issue_text(Severity::Note, e->group, e->number, e->text);
  auto next = std::make_unique<Task::Explanation>(Task::Explanation{group, number, std::move(text), std::move(replaces)});
  std::lock_guard<std::mutex> g(issue_mu_);
  task_->explanation = std::move(next);
}

// Settles a pending explanation, applies the repeat limit, then logs and keeps the message. The
// mutex is not recursive, so it is released before each call to itself.
void Runtime::issue_text(Severity s, int32_t group, int32_t number, const std::string &text) {
  std::unique_lock<std::mutex> g(issue_mu_);
  if (task_->explanation) {
    // Taking the explanation out under the lock lets the nested call find none, which ends the
    // recursion.
    std::unique_ptr<Task::Explanation> e = std::move(task_->explanation);
    const bool replaced = std::find(e->replaces.begin(), e->replaces.end(), std::pair{group, number}) != e->replaces.end();
    g.unlock();
    if (replaced) {
      // The caller's severity and number stay and only the text changes, so counts and kinds are
      // those of the message replaced.
      issue_text(s, group, number, e->text);
      return;
    }
    issue_text(Severity::Note, e->group, e->number, e->text);
    g.lock();
  }
  // A WARNING or ERROR repeated outside the steps of a program, and a NOTE
  // or WARNING repeated in the BY groups of a step, is written
  // kRepeatsWritten times, then counted.
  MessageRepeats *repeats = nullptr;
  std::vector<MessageKind> *capped = nullptr;
  int32_t capped_note = 29;
  if (!in_step() && (s == Severity::Error || s == Severity::Warning)) {
    std::lock_guard<std::mutex> once(once_mu_);
    if (in_program_) {
      repeats = &repeats_[{group, number}];
      capped = &repeats_capped_;
    }
  } else if (in_step() && !task_->by_group.empty() && (s == Severity::Note || s == Severity::Warning)) {
    // Map elements stay where they are when others are added, so this pointer remains good until
    // the kind is counted below.
    repeats = &task_->group_repeats[{group, number}];
    capped = &task_->group_repeats_capped;
    capped_note = 31;
  }
  if (repeats && repeats->written >= kRepeatsWritten) {
    // A message stopped here gets no sequence number, is not kept and does not raise the task's
    // error count.
    ++repeats->unwritten;
    return;
  }
  if (s == Severity::Error) ++task_->errors;
  IssuedMessage m{s, group, number, text, task_->by_group, next_sequence(), task_->by_values};
  std::string line = std::string(severity_prefix(s)) + text;
  if (!m.by_group.empty()) line += " " + catalogue_text(41, 20, m.by_group.c_str());
  if (s == Severity::Error) log_.error_line(line);
  else log_.line(line);
  if (!keeper_ || keeper_(m, in_step())) task_->messages.push_back(std::move(m));
  // True exactly once for a kind, at its 100th written message: that line is saved for the later
  // count, and a NOTE says that the limit is reached.
  if (repeats && ++repeats->written == kRepeatsWritten) {
    repeats->last = std::move(line);
    capped->push_back({group, number});
    g.unlock();
    issue_text(Severity::Note, 41, capped_note, catalogue_text(41, capped_note, (int32_t)kRepeatsWritten));
  }
}

void Runtime::issue(int32_t group, int32_t number, va_list args) {
  const CatalogueEntry *e = catalogue_->find(group, number);
  if (!e) {
    // An unknown number still reaches the log, as an ERROR under the number asked for; args is
    // left unread.
    issue_text(Severity::Error, group, number,
               "Message " + std::to_string(group) + "/" + std::to_string(number) + " has no text in the catalogue.");
    return;
  }
  issue_text(e->severity, group, number, catalogue_->expand(*e, args));
}

void Runtime::register_class(const std::string &package, const std::string &cls, ObjectConstructor ctor) {
  classes_[package + "/" + cls] = std::move(ctor);
}

HostObject *Runtime::create_object(const std::string &package, const std::string &cls, MethodArg *args,
                                   int64_t count, int32_t *status) {
  auto it = classes_.find(package + "/" + cls);
  if (it == classes_.end()) {
    *status = HOST_STATUS(16, 2);
    return nullptr;
  }
  *status = 0;
  // The status is already 0, so a constructor that leaves it alone reports success.
  return it->second(args, count, status);
}

void Runtime::register_extension(const std::string &name, ExtensionLoader loader) {
  extensions_[name] = std::move(loader);
}

HostObject *Runtime::load_extension(const std::string &name) {
  auto it = extensions_.find(name);
  return it == extensions_.end() ? nullptr : it->second();
}

void Runtime::raise_exception(uint32_t code, uint32_t flags) {
  // Recorded before the handler is asked, so last_exception() holds the code even when execution
  // continues.
  last_exception_ = code;
  if (exception_handler_ && exception_handler_(code, flags)) return;
  if (!in_step()) return;  // outside a step the exception is recorded and execution continues
  const char *what = "an arithmetic exception";
  switch (code) {
    case EXCEPTION_FLT_OVERFLOW: what = "a floating-point overflow"; break;
    case EXCEPTION_FLT_DIVIDE_BY_ZERO: what = "a floating-point division by zero"; break;
    case EXCEPTION_FLT_INVALID_OPERATION: what = "an invalid floating-point operation"; break;
    case EXCEPTION_NEGATIVE_BASE_POWER: what = "a negative number raised to a fractional power"; break;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%08X", code);
  issue_text(Severity::Error, 39, 900,
             std::string("The procedure's arithmetic raised ") + what + " (exception " + buf + "); the step ends.");
  // The abandoned step has failed, whatever code it had recorded.
  task_->end_code = std::max(task_->end_code, 1012);
  // end_code was raised just above and never lowered: 1008 becomes 1012, while a larger code
  // stays. When a clean-up callback or step-end hook gets here, end_step catches the throw and
  // goes on.
  throw StepAbort{1012};
}

// Reads the option at each call, under the settings lock. A missing option, or text that parses to
// zero or less (strtoll gives 0 when there is no leading number), yields the default of 512 << 20,
// or 536870912 bytes.
int64_t memsize() {
  Runtime &rt = Runtime::instance();
  std::lock_guard<std::mutex> g(rt.settings_mutex());
  auto it = rt.settings().options.find("MEMSIZE");
  int64_t bytes = 0;
  if (it != rt.settings().options.end()) bytes = std::strtoll(it->second.c_str(), nullptr, 10);
  return bytes > 0 ? bytes : 512LL << 20;
}

}  // namespace qum
