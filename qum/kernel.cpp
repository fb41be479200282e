// The host kernel object: kernel pools, events and threads, extensions by
// name, the name/value store (whose "OSENV.NAME" keys read the process
// environment), system queries, UTF-16 formatting and the kernel log.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csetjmp>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <variant>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "qum/catalogue.h"
#include "qum/guard.h"
#include "qum/format.h"
#include "qum/pool.h"
#include "qum/runtime.h"

namespace qum {

namespace {

// ---------------------------------------------------------------------------
// Events: one mutex and condition variable for all events, so that a thread
// can wait for any of several events without polling.

std::mutex g_event_mu;
std::condition_variable g_event_cv;

// An event stays posted until ev_reset: a wait does not consume it, so one post can satisfy
// several waiters and later waits as well.
struct Event : HostEvent {
  bool posted = false;
  int32_t status = 0;
};

// No thread may still be waiting on the event, because wait_for_events reads posted through the
// caller's pointers each time it wakes.
void ev_release(HostEvent *e) { delete static_cast<Event *>(e); }
void ev_reset(HostEvent *e) {
  std::lock_guard<std::mutex> g(g_event_mu);
  static_cast<Event *>(e)->posted = false;
}
void ev_post(HostEvent *e, int32_t status) {
  {
    std::lock_guard<std::mutex> g(g_event_mu);
    auto *ev = static_cast<Event *>(e);
    // Flag and status change under one lock, so ev_test can't see a new post with an old status.
    ev->posted = true;
    ev->status = status;
  }
  // All waiters share this condition variable, so waking just one could pick a thread that waits
  // for other events and leave the right one asleep.
  g_event_cv.notify_all();
}
int32_t ev_test(HostEvent *e, int32_t *status) {
  std::lock_guard<std::mutex> g(g_event_mu);
  auto *ev = static_cast<Event *>(e);
  // status is written only for a posted event; otherwise the caller's value stays as it was.
  if (ev->posted && status) *status = ev->status;
  return ev->posted ? 1 : 0;
}
const HostEventOps event_ops = {ev_release, ev_reset, ev_post, ev_test};

// ---------------------------------------------------------------------------
// Threads

struct Thread : HostThread {
  std::thread th;
  std::mutex mu;
  // A handle is the position in this list plus one, so entries are blanked on removal and never
  // erased.
  std::vector<std::pair<HostAbortHandler, void *>> abort_handlers;
  std::atomic<bool> detached{false};
  // Test switch: an abort delivered at the thread's abort_wait-th wait.
  int64_t waits = 0;
  // 0 means that no abort is armed; waits are counted from 1.
  int64_t abort_wait = 0;
  int32_t abort_reason = 0;
};

// Set only on threads begun by k_start_thread. Elsewhere it stays null, so k_current_thread
// answers g_main_thread and th_wait delivers no abort.
thread_local Thread *t_current = nullptr;
Thread g_main_thread;

// Test switch of arm_thread_abort: the thread that is started as number
// g_abort_thread (counted from the arming) is aborted at its g_abort_wait-th wait.
std::mutex g_abort_mu;
int64_t g_threads_started = 0;
int64_t g_abort_thread = 0;
int64_t g_abort_wait = 0;
int32_t g_abort_reason = 0;

void *th_add_abort(HostThread *t, HostAbortHandler r, void *arg, int32_t) {
  auto *th = static_cast<Thread *>(t);
  std::lock_guard<std::mutex> g(th->mu);
  th->abort_handlers.emplace_back(r, arg);
  // The size after the insertion is the new entry's position plus one, so the first handler gets 1
  // and no handle is ever null.
  return reinterpret_cast<void *>(th->abort_handlers.size());
}
void th_remove_abort(HostThread *t, void *handle) {
  auto *th = static_cast<Thread *>(t);
  std::lock_guard<std::mutex> g(th->mu);
  size_t i = reinterpret_cast<size_t>(handle);
  // Blanking instead of erasing keeps the other handles valid. A handle of 0 or past the end is
  // ignored.
  if (i >= 1 && i <= th->abort_handlers.size()) th->abort_handlers[i - 1] = {nullptr, nullptr};
}
int32_t th_control(HostThread *, int32_t, int32_t) { return 0; }
void th_release(HostThread *t) {
  auto *th = static_cast<Thread *>(t);
  // The main thread's object is static and must not be deleted.
  if (th == &g_main_thread) return;
  // Blocks until the routine has returned. Destroying a joinable std::thread would end the
  // process, and a thread can't join itself, so the release has to come from another thread.
  if (th->th.joinable()) th->th.join();
  delete th;
}

[[noreturn]] void resume_at(HostResume *, HostRecoveryPoint *point, int32_t value) {
  // setjmp returns 0 on its first pass, so a resume value of 0 is sent as 1 to keep the two apart.
  std::longjmp(point->context, value ? value : 1);
}
const HostResumeOps resume_ops = {resume_at};

// An abort of the calling thread that is due at this wait: its handlers are
// called, the latest first, on this thread.  A handler that resumes the
// thread at its recovery point leaves through this frame, so nothing here
// (nor in th_wait) may own a resource while a handler runs.
void deliver_due_abort(Thread *self) {
  // A plain array on the stack, because a longjmp out of a handler runs no destructors and a
  // vector's memory would be lost. It holds at most the 16 latest handlers.
  std::pair<HostAbortHandler, void *> handlers[16];
  int n = 0;
  int32_t reason = 0;
  {
    std::lock_guard<std::mutex> g(self->mu);
    ++self->waits;
    if (self->abort_wait == 0 || self->waits != self->abort_wait) return;
    // Disarmed before the handlers run, so the abort comes once. With abort_wait 3, two waits pass
    // and the third delivers it.
    self->abort_wait = 0;
    reason = self->abort_reason;
    for (size_t i = self->abort_handlers.size(); i-- > 0 && n < 16;)
      if (self->abort_handlers[i].first) handlers[n++] = self->abort_handlers[i];
  }
  HostResume resume{&resume_ops};
  // The lock is already released here: a handler may add or remove handlers without a deadlock,
  // and a jump out of it leaves no mutex locked.
  for (int i = 0; i < n; ++i) handlers[i].first(&resume, handlers[i].second, reason);
}

// The wait itself: the index of a posted object (0 with wait_all once all
// are), or -1 when the timeout passed.
int32_t wait_for_events(int32_t count, HostEvent **objects, uint8_t wait_all, int32_t timeout) {
  std::unique_lock<std::mutex> lk(g_event_mu);
  // Without wait_all the lowest posted index wins. With a count of 0, wait_all succeeds at once,
  // while the other mode can only time out, or wait forever if the timeout is negative.
  auto ready = [&]() -> int32_t {
    int32_t n = 0;
    for (int32_t i = 0; i < count; ++i) {
      if (static_cast<Event *>(objects[i])->posted) {
        if (!wait_all) return i;
        ++n;
      }
    }
    return wait_all && n == count ? 0 : -1;
  };
  int32_t r = ready();
  if (r < 0) {
    // A negative timeout waits without limit, and 0 only looks. The predicate runs again after
    // each wake-up, since that may be spurious or come from an event not in the list; it also
    // leaves the answer in r.
    if (timeout < 0) {
      g_event_cv.wait(lk, [&] { return (r = ready()) >= 0; });
    } else {
      g_event_cv.wait_for(lk, std::chrono::milliseconds(timeout), [&] { return (r = ready()) >= 0; });
    }
  }
  return r;
}

int32_t th_wait(HostThread *, int32_t count, HostEvent **objects, int32_t *index, uint8_t wait_all, int32_t timeout) {
  // Must come before the wait takes g_event_mu: a handler that jumps away would otherwise leave
  // that mutex locked for every event.
  if (t_current) deliver_due_abort(t_current);
  // A timeout isn't an error status: the call still returns 0 and sets *index to count, one past
  // the last object, such as 3 for three events.
  int32_t r = wait_for_events(count, objects, wait_all, timeout);
  *index = r >= 0 ? r : count;
  return 0;
}
const HostThreadOps thread_ops = {th_add_abort, th_remove_abort, th_control, th_release, th_wait};

// ---------------------------------------------------------------------------
// Kernel log: lines go to the host log.

struct KLog : KernelLog {};

// Declared ahead because guarded takes the functions as template arguments when klog_ops is built.
int32_t klog_format(KernelLog *, const char16_t *format, int32_t format_length, char16_t *buffer, int32_t capacity,
                    int32_t *length, va_list args);
int32_t klog_line(KernelLog *, int32_t level, const char16_t *format, int32_t format_length, va_list args);
int32_t klog_status(KernelLog *, int32_t level, int32_t status, va_list args);
const KernelLogOps klog_ops = {guarded<klog_format>, guarded<klog_line>, guarded<klog_status>};

std::u16string_view wide_view(const char16_t *s, int32_t len) {
  if (!s) return {};
  // A length of 0 or less means that the text ends at a NUL, so an explicitly empty text can't be
  // passed by length alone.
  if (len > 0) return std::u16string_view(s, (size_t)len);
  size_t n = 0;
  while (s[n]) ++n;
  return std::u16string_view(s, n);
}

// Wide formats: the format is UTF-16; "%s" takes a UTF-16 text, "%hs" an
// 8-bit one; everything else as in the 8-bit formats.
std::string format_wide_to_utf8(std::u16string_view format, va_list args) {
  // Scanning bytes after the conversion works because in UTF-8 an ASCII character such as '%'
  // never occurs inside a longer sequence.
  std::string f = to_utf8(format);
  std::string out;
  // Handle %s (wide) ourselves; hand everything else to the 8-bit engine one conversion at a time.
  for (size_t i = 0; i < f.size();) {
    if (f[i] != '%') {
      out.push_back(f[i++]);
      continue;
    }
    size_t j = i + 1;
    while (j < f.size() && std::strchr("-+ #0123456789.*hlzjtL", f[j])) ++j;
    // The format ended inside a conversion, so the rest is copied as written and no argument is
    // taken.
    if (j >= f.size()) {
      out.append(f, i, std::string::npos);
      break;
    }
    std::string spec = f.substr(i, j - i + 1);
    char conv = f[j];
    if ((conv == 's' || conv == 'S') && spec.find('h') == std::string::npos) {
      // A UTF-16 text: "%s" and "%S", with a width and a precision (the
      // largest number of characters), either of which may be '*'.
      int width = 0, precision = -1;
      bool left = false, in_precision = false;
      // Runs between the '%' and the conversion letter: "%-10.3s" gives left, width 10 and
      // precision 3. A leading zero adds nothing to the width, and length letters are passed over.
      for (size_t k = 1; k + 1 < spec.size(); ++k) {
        char c = spec[k];
        if (c == '-') {
          left = true;
        } else if (c == '.') {
          in_precision = true;
          precision = 0;
        } else if (c == '*') {
          int v = va_arg(args, int);
          // As in printf, a negative '*' precision means no limit and a negative '*' width means
          // left alignment.
          if (in_precision) {
            precision = v < 0 ? -1 : v;
          } else {
            if (v < 0) left = true;
            width = v < 0 ? -v : v;
          }
        } else if (c >= '0' && c <= '9') {
          int &target = in_precision ? precision : width;
          target = target * 10 + (c - '0');
        }
      }
      const char16_t *w = va_arg(args, const char16_t *);
      std::u16string_view text;
      if (w) {
        // The precision is tested before w[n] is read, so a text with a precision needs no NUL
        // within that many units.
        size_t n = 0;
        while ((precision < 0 || n < (size_t)precision) && w[n]) ++n;
        text = std::u16string_view(w, n);
      }
      std::string u = to_utf8(text);
      // The padding counts UTF-16 units, not UTF-8 bytes: "é" at width 3 gets two blanks although
      // it takes two bytes.
      std::string pad(width > (int)text.size() ? (size_t)width - text.size() : 0, ' ');
      out += left ? u + pad : pad + u;
    } else {
      if (conv == 's') spec.erase(std::remove(spec.begin(), spec.end(), 'h'), spec.end());
      // format_c reads from a copy, because a va_list that another function has read from can't be
      // used further. args is then moved on by hand: for "%*d" with 5 and 42, the loop skips the 5
      // and the switch skips the 42.
      va_list copy;
      va_copy(copy, args);
      out += format_c(std::string_view(spec), copy);
      va_end(copy);
      // Advance args past what the conversion consumed.
      for (char c : spec)
        if (c == '*') (void)va_arg(args, int);
      // The value must be skipped with its own type, since a calling convention may pass doubles
      // and integers in different places.
      switch (conv) {
        case 'd': case 'i': case 'u': case 'x': case 'X': case 'o':
          if (spec.find('l') != std::string::npos || spec.find('z') != std::string::npos ||
              spec.find('j') != std::string::npos)
            (void)va_arg(args, long long);
          else
            (void)va_arg(args, int);
          break;
        case 'c': (void)va_arg(args, int); break;
        case 'g': case 'G': case 'f': case 'F': case 'e': case 'E': (void)va_arg(args, double); break;
        case 'p': case 's': case 'k': (void)va_arg(args, void *); break;
        default: break;
      }
    }
    i = j + 1;
  }
  return out;
}

int32_t klog_format(KernelLog *, const char16_t *format, int32_t format_length, char16_t *buffer, int32_t capacity,
                    int32_t *length, va_list args) {
  std::u16string w = to_utf16(format_wide_to_utf8(wide_view(format, format_length), args));
  // capacity counts UTF-16 units including the NUL. Ten units into a capacity of 8 store seven and
  // the NUL, set *length to 7 and return the status for a cut text.
  int32_t n = (int32_t)std::min<size_t>(w.size(), capacity > 0 ? (size_t)capacity - 1 : 0);
  if (buffer && capacity > 0) {
    std::memcpy(buffer, w.data(), (size_t)n * 2);
    buffer[n] = 0;
  }
  if (length) *length = n;
  return (size_t)n < w.size() ? HOST_STATUS(2040, 30) : 0;
}

int32_t klog_line(KernelLog *, int32_t level, const char16_t *format, int32_t format_length, va_list args) {
  Runtime::instance().log().line(format_wide_to_utf8(wide_view(format, format_length), args));
  return 0;
}

int32_t klog_status(KernelLog *, int32_t level, int32_t status, va_list args) {
  Runtime &rt = Runtime::instance();
  int32_t g = HOST_STATUS_GROUP(status), n = HOST_STATUS_NUMBER(status);
  const CatalogueEntry *e = rt.catalogue().find(g, n);
  Severity s = level >= 4 ? Severity::Error : level == 3 ? Severity::Warning : Severity::Note;
  if (!e) {
    // Without a catalogue entry there is no text to say which arguments to expect, so args stays
    // unread and the bare status is reported.
    char buf[96];
    std::snprintf(buf, sizeof buf, "Host status 0x%08X (group %d, number %d).", (uint32_t)status, g, n);
    rt.issue_text(s, g, n, buf);
    return 0;
  }
  rt.issue_text(s, g, n, rt.catalogue().expand(*e, args));
  return 0;
}

// ---------------------------------------------------------------------------
// Transcoder and national-language object

struct Transcoder : KernelTranscoder {};
int32_t tc_convert(KernelTranscoder *, const char *source, int32_t source_length, char16_t *destination,
                   int32_t capacity, int32_t *written, int32_t) {
  std::u16string w = to_utf16(std::string_view(source, (size_t)std::max(source_length, 0)));
  // Capacity and *written are in bytes here, while klog_format counts units. It is all or nothing:
  // "abc" needs 6 bytes, so a capacity of 5 stores nothing. No NUL is added.
  size_t bytes = w.size() * 2;
  if (bytes > (size_t)std::max(capacity, 0)) {
    if (written) *written = 0;
    return HOST_STATUS(2040, 31);
  }
  std::memcpy(destination, w.data(), bytes);
  if (written) *written = (int32_t)bytes;
  return 0;
}
const KernelTranscoderOps tc_ops = {tc_convert};

struct Nls : KernelNls {};
// Both mappings follow the process's C locale and see one UTF-16 unit at a time, so they can't
// change a character stored as a surrogate pair.
char16_t nls_up(KernelNls *, char16_t c) { return (char16_t)std::towupper(c); }
char16_t nls_down(KernelNls *, char16_t c) { return (char16_t)std::towlower(c); }
const KernelNlsOps nls_ops = {nls_up, nls_down};

// ---------------------------------------------------------------------------
// Name/value store

using NvValue = std::variant<double, int64_t, std::u16string>;
std::mutex g_nv_mu;
std::map<std::u16string, NvValue> g_nv;

int32_t nv_get(HostKernel *, const char16_t *key, int32_t key_length, int32_t type, void *buffer, int64_t *size) {
  std::u16string k(wide_view(key, key_length));
  NvValue v;
  {
    std::lock_guard<std::mutex> g(g_nv_mu);
    // Stored values come first, so an nv_set on an "OSENV." key hides the environment variable of
    // that name until clear_name_values.
    auto it = g_nv.find(k);
    if (it != g_nv.end()) {
      v = it->second;
    } else {
      std::string name = to_utf8(k);
      // rfind with position 0 tests only the start of the name; 6 is the length of the prefix
      // "OSENV.".
      if (name.rfind("OSENV.", 0) == 0) {
        const char *env = std::getenv(name.c_str() + 6);
        if (!env) return HOSTST_NV_NOT_FOUND;
        v = to_utf16(env);
        if (type == NV_TYPE_INT64 || type == NV_TYPE_DOUBLE) {
          // A value that is not wholly a number of the type, or lies outside
          // its range, is text to the reader.
          char *end = nullptr;
          // strtoll and strtod set errno on a range error but don't clear it on success, so an old
          // ERANGE would reject a good number. "12" is accepted, while "12x" stops at the x and is
          // refused.
          errno = 0;
          if (type == NV_TYPE_INT64) {
            long long n = std::strtoll(env, &end, 10);
            if (end == env || *end || errno == ERANGE) return HOSTST_WRONG_TYPE;
            v = (int64_t)n;
          } else {
            double d = std::strtod(env, &end);
            if (end == env || *end || errno == ERANGE) return HOSTST_WRONG_TYPE;
            v = d;
          }
        }
      } else if (name == "host.cpucount") {
        // hardware_concurrency may answer 0 when the count is unknown.
        unsigned c = std::thread::hardware_concurrency();
        v = (int64_t)(c ? c : 1);
      } else if (name == "ZQNLS.KLD_SESSION_CEI") {
        v = (int64_t)20;
      } else {
        return HOSTST_NV_NOT_FOUND;
      }
    }
  }
  // Only environment values are converted to the wanted type, above; a stored value must already
  // have it. *size is the buffer's room in bytes on entry and the bytes written on success, and
  // stays unchanged on failure.
  switch (type) {
    case NV_TYPE_DOUBLE:
      if (!std::holds_alternative<double>(v)) return HOSTST_WRONG_TYPE;
      if (*size < 8) return HOST_STATUS(2040, 30);
      std::memcpy(buffer, &std::get<double>(v), 8);
      *size = 8;
      return 0;
    case NV_TYPE_INT64:
      if (!std::holds_alternative<int64_t>(v)) return HOSTST_WRONG_TYPE;
      if (*size < 8) return HOST_STATUS(2040, 30);
      std::memcpy(buffer, &std::get<int64_t>(v), 8);
      *size = 8;
      return 0;
    case NV_TYPE_TEXT: {
      if (!std::holds_alternative<std::u16string>(v)) return HOSTST_NOT_AVAILABLE;
      const std::u16string &t = std::get<std::u16string>(v);
      // The length in bytes, without a NUL: a three-unit text needs 6, and the reader has to go by
      // *size.
      int64_t bytes = (int64_t)t.size() * 2;
      if (bytes > *size) return HOST_STATUS(2040, 30);
      std::memcpy(buffer, t.data(), (size_t)bytes);
      *size = bytes;
      return 0;
    }
  }
  return HOSTST_WRONG_TYPE;
}

int32_t nv_set(HostKernel *, const char16_t *key, int32_t key_length, int32_t, int32_t type, const void *value,
               int64_t size, int32_t, int32_t) {
  // An existing entry is replaced together with its type. Numbers are copied as 8 bytes whatever
  // size says, and memcpy lets value be unaligned; for a text, size is in bytes, so 6 stores three
  // units.
  std::u16string k(wide_view(key, key_length));
  std::lock_guard<std::mutex> g(g_nv_mu);
  switch (type) {
    case NV_TYPE_DOUBLE: {
      double d;
      std::memcpy(&d, value, 8);
      g_nv[k] = d;
      return 0;
    }
    case NV_TYPE_INT64: {
      int64_t n;
      std::memcpy(&n, value, 8);
      g_nv[k] = n;
      return 0;
    }
    case NV_TYPE_TEXT:
      g_nv[k] = std::u16string(static_cast<const char16_t *>(value), (size_t)(size / 2));
      return 0;
  }
  return HOSTST_WRONG_TYPE;
}

int32_t nv_exists(HostKernel *k, const char16_t *key, int32_t key_length) {
  {
    // Looks in the same order as nv_get, stored values before the environment.
    std::lock_guard<std::mutex> g(g_nv_mu);
    if (g_nv.count(std::u16string(wide_view(key, key_length)))) return 1;
  }
  std::string name = to_utf8(wide_view(key, key_length));
  if (name.rfind("OSENV.", 0) == 0) return std::getenv(name.c_str() + 6) ? 1 : 0;
  return 0;
}

// ---------------------------------------------------------------------------
// Kernel operations

HostPool *k_create_pool(HostKernel *, uint32_t, int32_t, const char *) { return make_pool(nullptr, 1 << 16, true); }

HostEvent *k_create_event(HostKernel *, const void *, int32_t, int32_t) {
  auto *e = new (std::nothrow) Event{};
  if (e) e->ops = &event_ops;
  return e;
}

HostThread *k_start_thread(HostKernel *, ThreadStart *start, int32_t, int32_t) {
  auto *t = new (std::nothrow) Thread{};
  if (!t) return nullptr;
  t->ops = &thread_ops;
  t->words[7] = reinterpret_cast<uint64_t>(t);
  {
    std::lock_guard<std::mutex> g(g_abort_mu);
    // Counted before the thread exists, so the new thread finds its abort settings in place. Armed
    // for thread 2, the first start passes and the second takes the abort; clearing g_abort_thread
    // then spares later threads.
    if (++g_threads_started == g_abort_thread) {
      t->abort_wait = g_abort_wait;
      t->abort_reason = g_abort_reason;
      g_abort_thread = 0;
    }
  }
  // The fields are copied here and captured by value, so the caller's start record need not
  // outlive this call.
  auto routine = start->routine;
  void *arg = start->argument;
  HostEvent *done = start->done_event;
  try {
    t->th = std::thread([t, routine, arg, done] {
      // Must be set before the routine runs, or its waits would miss an armed abort and
      // k_current_thread would answer the main thread.
      t_current = t;
      routine(arg);
      // Posted from the new thread after the routine returns, so the event must live at least that
      // long. th_release still has to join.
      if (done) done->ops->post(done, 0);
    });
  } catch (...) {
    // The std::thread constructor throws when no thread can be started; nothing runs then, so the
    // object can be deleted at once.
    delete t;
    return nullptr;
  }
  return t;
}

HostThread *k_current_thread(HostKernel *) {
  if (t_current) return t_current;
  return &g_main_thread;
}

HostObject *k_load_extension(HostKernel *, const char16_t *name, int32_t length, int32_t) {
  return Runtime::instance().load_extension(to_utf8(wide_view(name, length)));
}

int32_t k_format_wide(HostKernel *, void *, const char16_t *format, int32_t format_length, char16_t *buffer,
                      int32_t capacity, int32_t *length, int32_t, va_list args) {
  return klog_format(nullptr, format, format_length, buffer, capacity, length, args);
}

// Static because the CPU record keeps a pointer to it. Each such query rewrites it, so records
// filled earlier see the new contents too.
CpuIdentification g_cpu{};

int32_t k_system_query(int32_t code, void *record, uint32_t class_word) {
  if (!record) return HOSTST_NULL_POINTER;
  if (code == KQUERY_TIME && class_word == 0x10800000u) {
    // A steady clock has an arbitrary starting point, so only the difference between two answers
    // means anything.
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    double secs = std::chrono::duration<double>(now).count();
    double *d = static_cast<double *>(record);
    d[0] = secs;
    d[1] = 0.0;
    return 0;
  }
  if (code == KQUERY_CPUINFO && class_word == 0x10200000u) {
    auto *w = static_cast<uint64_t *>(record);
    // The caller's record must hold 44 words, 352 bytes; the words not set below read as 0.
    std::memset(w, 0, 44 * sizeof(uint64_t));
    g_cpu = CpuIdentification{};
#if defined(__x86_64__) || defined(__i386__)
    unsigned a, b, c, d;
    // __get_cpuid returns 0 for a leaf that the processor lacks, and the fields then keep their
    // zeros.
    if (__get_cpuid(1, &a, &b, &c, &d)) {
      g_cpu.leaf1_eax = a;
      g_cpu.leaf1_ebx = b;
      g_cpu.leaf1_ecx = c;
      g_cpu.leaf1_edx = d;
    }
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) g_cpu.leaf7_ebx = b;
#endif
    // Bit 30 of ECX in leaf 1 announces RDRAND; clearing it makes readers of the record take the
    // instruction as absent.
    if (!Runtime::instance().rdrand_enabled()) g_cpu.leaf1_ecx &= ~(1u << 30);
    unsigned n = std::thread::hardware_concurrency();
    w[0] = n ? n : 1;
    w[43] = reinterpret_cast<uint64_t>(&g_cpu);
    return 0;
  }
  if (code == KQUERY_DATETIME) {
    auto *w = static_cast<uint64_t *>(record);
    // The record must hold 25 words, 200 bytes.
    std::memset(w, 0, 25 * sizeof(uint64_t));
    auto now = std::chrono::system_clock::now();
    std::time_t tt = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become 2024 and 1. The time is UTC.
    w[0] = (uint64_t)tm.tm_year + 1900;
    w[1] = (uint64_t)tm.tm_mon + 1;
    w[2] = (uint64_t)tm.tm_mday;
    w[3] = (uint64_t)tm.tm_hour;
    w[4] = (uint64_t)tm.tm_min;
    // Word 5: nanoseconds since the epoch, a value that changes at every call.
    w[5] = (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    w[6] = (uint64_t)tm.tm_sec;
    return 0;
  }
  if (code == KQUERY_U32) {
    *static_cast<uint32_t *>(record) = (uint32_t)std::thread::hardware_concurrency();
    return 0;
  }
  return HOSTST_NOT_AVAILABLE;
}

// The entries are matched by position, so their order must be that of the fields in HostKernelOps.
const HostKernelOps kernel_ops = {guarded<k_create_pool>,    guarded<k_create_event>, guarded<k_start_thread>,
                                  guarded<k_current_thread>, guarded<k_load_extension>, guarded<nv_get>,
                                  guarded<nv_set>,           guarded<nv_exists>,      guarded<k_format_wide>,
                                  guarded<k_system_query>};

}  // namespace

void arm_thread_abort(int32_t thread_number, int32_t wait_number, int32_t reason) {
  std::lock_guard<std::mutex> g(g_abort_mu);
  // Restarting the count makes the next thread started number 1. A thread or wait number of 0 or
  // less disarms the switch.
  g_threads_started = 0;
  g_abort_thread = thread_number > 0 && wait_number > 0 ? thread_number : 0;
  g_abort_wait = wait_number;
  g_abort_reason = reason;
}

void clear_name_values() {
  std::lock_guard<std::mutex> g(g_nv_mu);
  // Drops stored values only: environment variables that they hid can be read again.
  g_nv.clear();
}

HostKernel *create_kernel() {
  static KLog log{};
  log.ops = &klog_ops;
  static Transcoder tc{};
  tc.ops = &tc_ops;
  static Nls nls{};
  nls.ops = &nls_ops;
  g_main_thread.ops = &thread_ops;
  g_main_thread.words[7] = reinterpret_cast<uint64_t>(&g_main_thread);
  // All these objects are static, so every call returns the same kernel, which the caller must not
  // delete. The operation tables are set before it is handed out, since calls go through them.
  static HostKernel k{};
  k.ops = &kernel_ops;
  k.log = &log;
  k.transcoder = &tc;
  k.nls = &nls;
  k.fallback_thread = &g_main_thread;
  return &k;
}

}  // namespace qum
