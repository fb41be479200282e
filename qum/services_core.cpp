// Core host services: pools, messages and the log, text handles, settings,
// options and macro variables, thunks, object factory, platform exceptions.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>

#include "qum/catalogue.h"
#include "qum/format.h"
#include "qum/guard.h"
#include "qum/pool.h"
#include "qum/runtime.h"
#include "qum/text.h"

namespace qum {

namespace {

// Shorthand for the one Runtime the process shares; the services below keep their state there
// rather than in this file.
Runtime &rt() { return Runtime::instance(); }

// Step codes: a failed host call, a data error.
constexpr int32_t kRcHostFailure = 1012;
// s_end_procedure may replace the code above with this lower one.
constexpr int32_t kRcDataFault = 1008;

// ---------------------------------------------------------------------------
// Pools

HostTask *s_current_task() { return reinterpret_cast<HostTask *>(&rt().task()); }
HostTask *s_root_task() { return reinterpret_cast<HostTask *>(&rt().task()); }
// A null handle stands for the runtime's own task, so the services that go through here accept
// one.
Task *task_of(HostTask *t) { return t ? reinterpret_cast<Task *>(t) : &rt().task(); }
HostPool *s_task_pool(HostTask *t) { return task_of(t)->pool; }
HostPool *s_general_pool() { return rt().general_pool(); }
ProcedureInstance *s_procedure_instance(HostTask *t) { return &task_of(t)->instance; }

int32_t s_register_cleanup(HostTask *t, void (*routine)(void *), void *arg) {
  // Only records the routine with its argument, at the end of the list; nothing is run here.
  task_of(t)->cleanups.emplace_back(routine, arg);
  return 0;
}

// The new pool hangs under the task's pool. A block size of 0 or less becomes 4096, and the flags
// have no effect.
HostPool *s_pool_create(HostTask *t, int32_t block_size, uint32_t flags) {
  return make_pool(Pool::from(task_of(t)->pool), block_size > 0 ? (size_t)block_size : 4096);
}

// Unlike s_pool_create, the caller may name the parent, and a failure comes back as status 39/12
// with *out left as it was.
int32_t s_pool_create_child(HostPool **out, HostPool *parent, int32_t block_size, uint32_t flags, HostTask *t) {
  HostPool *p = make_pool(Pool::from(parent ? parent : task_of(t)->pool), block_size > 0 ? (size_t)block_size : 4096);
  if (!p) return HOST_STATUS(39, 12);
  *out = p;
  return 0;
}

void s_pool_destroy(HostPool *p) {
  // Goes through the pool's own operation table, so the pool is ended by the routine it was set up
  // with.
  if (p) p->ops->destroy(p);
}

int32_t s_memory_setting(int64_t *value, int32_t) {
  // operator[] may insert a key into the map, so even this read needs the lock.
  std::lock_guard<std::mutex> g(rt().settings_mutex());
  *value = std::stoll(rt().settings().options["MEMSIZE"]);
  return 0;
}

int64_t s_failed_request_size() { return rt().last_failed_request(); }

// String pools: arena pools whose blocks live until reset or destroy.
struct StrPool {
  // Owned by this wrapper: s_strpool_destroy deletes it first, then the wrapper.
  Pool *pool;
};

HostStrPool *s_strpool_create(HostTask *t, int64_t initial) {
  // Any initial size up to 4096, negative ones included, is raised to 4096. The nothrow forms
  // report a failed allocation as null, which the test below turns into a null handle.
  auto *sp = new (std::nothrow) StrPool{new (std::nothrow) Pool(nullptr, initial > 4096 ? (size_t)initial : 4096)};
  if (!sp || !sp->pool) {
    // Serves both failures: deleting a null wrapper does nothing, and when the wrapper could not
    // be allocated no Pool was made either.
    delete sp;
    return nullptr;
  }
  return reinterpret_cast<HostStrPool *>(sp);
}
char *s_strpool_alloc(HostStrPool *p, int64_t bytes) {
  // A negative count must stop here, since the cast to size_t would turn -1 into the largest
  // possible request.
  if (!p || bytes < 0) return nullptr;
  return static_cast<char *>(reinterpret_cast<StrPool *>(p)->pool->allocate((size_t)bytes, false));
}
void s_strpool_reset(HostStrPool *p, int32_t, int32_t) {
  // The wrapper and its Pool survive, so the handle stays usable for new allocations.
  if (p) reinterpret_cast<StrPool *>(p)->pool->reset();
}
void s_strpool_destroy(HostStrPool *p, ProcedureInstance *inst) {
  if (!p) return;
  auto *sp = reinterpret_cast<StrPool *>(p);
  delete sp->pool;
  delete sp;
  // The instance may still name this pool as its message save pool; the link is cleared so that it
  // does not point at freed memory.
  if (inst && inst->message_save_pool == p) inst->message_save_pool = nullptr;
}

// ---------------------------------------------------------------------------
// Messages and the log

void s_issue_message_v(int32_t group, int32_t number, va_list args) { rt().issue(group, number, args); }

void s_report_status(HostTask *, int32_t status) {
  const std::vector<int32_t> &known = rt().task().explained_statuses;
  // An explained status has to return before the flag below is set: s_end_procedure turns 1012
  // into 1008 only while that flag is false.
  if (std::find(known.begin(), known.end(), status) != known.end()) return;
  rt().task().unexplained_failure_reported = true;
  // Memory that ran out ends the step as out of memory, whatever code the
  // procedure gives the failed call.
  if (is_out_of_memory_status(status)) rt().task().end_code = std::max(rt().task().end_code, kRcOutOfMemory);
  int32_t g = HOST_STATUS_GROUP(status), n = HOST_STATUS_NUMBER(status);
  const CatalogueEntry *e = rt().catalogue().find(g, n);
  // This call has no arguments to fill a message with, so only entries with an empty signature are
  // issued as they stand. Others get the general text below. A plain Text entry is raised to
  // Error, because a failure is being reported.
  if (e && e->signature.empty()) {
    rt().issue_text(e->severity == Severity::Text ? Severity::Error : e->severity, g, n, e->text);
    return;
  }
  // With two 11-character numbers the text reaches 85 characters, so it fits with its terminator.
  char buf[96];
  std::snprintf(buf, sizeof buf, "A host service failed with status 0x%08X (group %d, number %d).", (uint32_t)status,
                g, n);
  rt().issue_text(Severity::Error, g, n, buf);
}

void s_report_no_memory(int64_t bytes) {
  // A caller that does not know the size reports 0 bytes.
  rt().issue_text(Severity::Error, 39, 12,
                  bytes > 0 ? "Out of memory: a request for " + std::to_string(bytes) + " bytes could not be satisfied."
                            : std::string("Out of memory: a request for memory could not be satisfied."));
}

// Settles the step's end code and returns the code now in force, which may differ from the one
// passed in.
int32_t s_end_procedure(int32_t code, int32_t) {
  Task &t = rt().task();
  // A failed host call whose cause was the data (and said so) is a data error.
  if (code == kRcHostFailure && t.data_fault_explained && !t.unexplained_failure_reported) code = kRcDataFault;
  // The code only goes up: with 1012 already recorded, a later 1008 or 0 leaves 1012.
  t.end_code = std::max(t.end_code, code);
  t.ended = true;
  return t.end_code;
}

int32_t s_procedure_end_code() { return rt().task().end_code; }

int32_t s_log_printf_v(const char *format, va_list args) {
  std::string s = format_c(std::string_view(format), args);
  // A line break inside the text starts a new log line.
  size_t pos = 0;
  // What follows the last break is logged even when empty: "a\nb" gives the lines "a" and "b",
  // while "a\n" gives "a" and an empty line.
  while (true) {
    size_t nl = s.find('\n', pos);
    if (nl == std::string::npos) {
      rt().log().line(std::string_view(s).substr(pos));
      break;
    }
    rt().log().line(std::string_view(s).substr(pos, nl - pos));
    pos = nl + 1;
  }
  // Counts all the formatted characters, line breaks included.
  return (int32_t)s.size();
}

int32_t s_log_line_mode(HostTask *, int32_t mode) {
  // Only mode -1 acts, and only with text pending, so it adds no empty line. s_log_end_line has no
  // such test.
  if (mode == -1 && !rt().log().pending().empty()) rt().log().end_line();
  return 0;
}
void s_log_put_text(HostTask *, const char *text, int32_t length, int32_t) {
  // Passes through visible_text first, which s_log_put_repeated does not do.
  if (text && length > 0) rt().log().put(visible_text(std::string_view(text, (size_t)length)));
}
void s_log_put_int(HostTask *, int64_t value, int32_t width, int32_t) {
  // A negative width left-justifies within |width|.
  std::string v = std::to_string(value);
  // The value 42 gives "   42" for width 5 and "42   " for width -5. Width 1 still gives "42": a
  // number is never cut.
  size_t w = (size_t)std::abs(width);
  if (v.size() < w) {
    if (width < 0) v.append(w - v.size(), ' ');
    else v.insert(0, w - v.size(), ' ');
  }
  rt().log().put(v);
}
void s_log_put_repeated(HostTask *, const char *text, int32_t length, int32_t count, int32_t) {
  if (!text || length <= 0) return;
  // A count of 0 or less puts nothing.
  for (int32_t i = 0; i < count; ++i) rt().log().put(std::string_view(text, (size_t)length));
}
void s_log_end_line(HostTask *) { rt().log().end_line(); }

// Returns the full length even when the text is cut, so a caller can tell. "abcdef" with capacity
// 4 stores "abc" and a NUL and returns 6. A null buffer or a capacity of 0 only measures.
int32_t s_snprintf_v(char *buffer, int64_t capacity, const char *format, va_list args) {
  std::string s = format_c(std::string_view(format), args);
  if (buffer && capacity > 0) {
    size_t n = std::min<size_t>(s.size(), (size_t)capacity - 1);
    std::memcpy(buffer, s.data(), n);
    buffer[n] = '\0';
  }
  return (int32_t)s.size();
}

void s_internal_error_v(const char *format, va_list args) {
  std::string s = format_c(std::string_view(format), args);
  rt().issue_text(Severity::Error, 206, 1, "Internal error in the procedure: " + s);
}

// Hands out a pointer into the catalogue's own entry, not a copy, so the caller must not free it.
// For an unknown message both outputs stay untouched.
int32_t s_message_text(int32_t group, int32_t number, const char **chars, int32_t *length) {
  const CatalogueEntry *e = rt().catalogue().find(group, number);
  if (!e) return 1;
  *chars = e->text.data();
  *length = (int32_t)e->text.size();
  return 0;
}

// ---------------------------------------------------------------------------
// Text handles: a 32-bit length followed by the characters (NUL-terminated
// for convenience), in the task's text arena.

struct HostStringRep {
  // Characters in use, without the closing NUL.
  int32_t length;
  // Declared with one element, but make_handle allocates enough for the text to run on past it.
  char chars[1];
};

HostStringHandle make_handle(std::string_view s) {
  // Length field, text, NUL and 4 spare bytes: "abc" takes 4 + 3 + 1 + 4 = 12. The spare bytes
  // keep even an empty string's block, 9 bytes, no smaller than the 8-byte struct.
  auto *h = static_cast<HostStringRep *>(rt().text_arena()->allocate(sizeof(int32_t) + s.size() + 1 + 4, false));
  if (!h) return nullptr;
  h->length = (int32_t)s.size();
  // An empty view may carry a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!s.empty()) std::memcpy(h->chars, s.data(), s.size());
  h->chars[s.size()] = '\0';
  return reinterpret_cast<HostStringHandle>(h);
}

HostStringHandle s_make_string(const char *chars, int32_t length) {
  // Null text or a length of 0 or less gives a handle to an empty string. A null handle is kept
  // for a failed allocation.
  return make_handle(chars && length > 0 ? std::string_view(chars, (size_t)length) : std::string_view());
}
HostStringHandle s_format_string_v(const char *format, int32_t format_length, va_list args) {
  // A negative length means that the format ends at its NUL.
  std::string_view f = format_length >= 0 ? std::string_view(format, (size_t)format_length) : std::string_view(format);
  return make_handle(format_c(f, args));
}
HostStringHandle s_message_format_string_v(int32_t group, int32_t number, va_list args) {
  const CatalogueEntry *e = rt().catalogue().find(group, number);
  // An unknown message still yields a readable handle, such as "(message 39/12)".
  if (!e) return make_handle("(message " + std::to_string(group) + "/" + std::to_string(number) + ")");
  return make_handle(rt().catalogue().expand(*e, args));
}
HostStringHandle s_message_string(int32_t group, int32_t number) {
  const CatalogueEntry *e = rt().catalogue().find(group, number);
  if (!e) return make_handle("(message " + std::to_string(group) + "/" + std::to_string(number) + ")");
  // The entry's text goes out unexpanded; s_message_format_string_v is the call that fills in
  // arguments.
  return make_handle(e->text);
}
int32_t s_string_chars(HostTask *, HostStringHandle h, const char **chars, int32_t *length) {
  if (!h) {
    *chars = "";
    *length = 0;
    // The outputs were set to an empty string first, so a caller that ignores the status still has
    // something readable.
    return HOSTST_NULL_POINTER;
  }
  auto *r = reinterpret_cast<HostStringRep *>(h);
  *chars = r->chars;
  *length = r->length;
  return 0;
}

// ---------------------------------------------------------------------------
// Settings, options and macro variables

std::string *find_in(std::map<std::string, std::string> &m, const char *name, int32_t len) {
  // The result points into the map, so callers hold settings_mutex until they have finished with
  // it.
  if (!name) return nullptr;
  // Names are found in any case because the key is upper-cased, which works only for maps whose
  // keys are stored in upper case, as s_set_macro_var does. A negative length means a
  // NUL-terminated name.
  std::string key = upper(len >= 0 ? std::string_view(name, (size_t)len) : std::string_view(name));
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// On entry *length is the buffer's capacity, on return the value's full size. Ten characters with
// capacity 4 copy four, set *length to 10 and return status 39/30. No terminator is written.
int32_t copy_out(const std::string &v, char *buffer, int32_t *length) {
  int32_t cap = *length;
  int32_t n = (int32_t)std::min<size_t>(v.size(), cap > 0 ? (size_t)cap : 0);
  if (buffer && n > 0) std::memcpy(buffer, v.data(), (size_t)n);
  *length = (int32_t)v.size();
  return v.size() > (size_t)std::max(cap, 0) ? HOST_STATUS(39, 30) : 0;
}

int32_t s_get_setting_text(const char *name, int32_t name_length, char *buffer, int32_t *length) {
  std::lock_guard<std::mutex> g(rt().settings_mutex());
  std::string *v = find_in(rt().settings().settings, name, name_length);
  if (!v) {
    *length = 0;
    // The length was zeroed first, so an unknown name also reads as an empty value.
    return HOST_STATUS(39, 31);
  }
  return copy_out(*v, buffer, length);
}

int32_t s_get_option_number(const char *name, int32_t name_length, int32_t, int32_t, int32_t, double *value, int32_t,
                            int32_t) {
  std::lock_guard<std::mutex> g(rt().settings_mutex());
  std::string *v = find_in(rt().settings().options, name, name_length);
  if (!v) return HOST_STATUS(39, 32);
  char *end = nullptr;
  double d = std::strtod(v->c_str(), &end);
  // Fails only when no number starts the text; one followed by other characters passes, so "64M"
  // gives 64. Either failure leaves *value alone.
  if (end == v->c_str()) return HOST_STATUS(39, 33);
  *value = d;
  return 0;
}

int32_t s_get_option_text(const char *name, int32_t name_length, int32_t, int32_t, int32_t, char *buffer,
                          int32_t *length, int32_t, HostTask *) {
  std::lock_guard<std::mutex> g(rt().settings_mutex());
  std::string *v = find_in(rt().settings().options, name, name_length);
  if (!v) return HOST_STATUS(39, 32);
  return copy_out(*v, buffer, length);
}

int32_t s_session_encoding(HostTask *) { return 20; /* UTF-8 */ }

HostMacroTable *s_macro_symbol_table(HostTask *) {
  // The handle is the macro map itself. The macro calls below cast it back, and take a null table
  // to mean this same map.
  return reinterpret_cast<HostMacroTable *>(&rt().settings().macros);
}

std::string trim(std::string_view s) {
  // Only blanks are trimmed; tabs stay. All-blank text comes back empty.
  size_t a = s.find_first_not_of(' ');
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(' ');
  return std::string(s.substr(a, b - a + 1));
}

int32_t s_set_macro_var(HostMacroTable *table, const char *name, int32_t name_length, const char *text, int32_t width,
                        int32_t type, int32_t) {
  // Unlike the lookups, which take a negative length for NUL-terminated names, storing needs an
  // explicit length above 0.
  if (!name || name_length <= 0) return HOST_STATUS(49, 1);
  std::lock_guard<std::mutex> g(rt().settings_mutex());
  auto *m = reinterpret_cast<std::map<std::string, std::string> *>(table ? (void *)table : &rt().settings().macros);
  std::string value;
  // With a width, reading stops at the NUL or the width, whichever comes first, so a fixed field
  // needs no terminator. Null text stores an empty value.
  if (text) value = width >= 0 ? std::string(text, strnlen(text, (size_t)width)) : std::string(text);
  // A value formatted into a fixed field keeps no padding blanks.
  (*m)[upper(std::string_view(name, (size_t)name_length))] = trim(value);
  return 0;
}

int32_t s_get_macro_var_num(HostMacroTable *table, const char *name, int32_t name_length, double *value, int32_t,
                            int32_t) {
  std::lock_guard<std::mutex> g(rt().settings_mutex());
  auto *m = reinterpret_cast<std::map<std::string, std::string> *>(table ? (void *)table : &rt().settings().macros);
  std::string *v = find_in(*m, name, name_length);
  if (!v) return HOST_STATUS(49, 2);
  std::string t = trim(*v);
  char *end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  // Stricter than s_get_option_number: the whole trimmed text must be a finite number. " 12.5 "
  // gives 12.5, while "12abc", "inf" and an empty value give the missing value and still return 0.
  // Only an unknown name is an error.
  if (t.empty() || end != t.c_str() + t.size() || !std::isfinite(d)) {
    // Not a number: the host's ordinary missing value.
    uint64_t bits = 0xFFFFD10000000000ull;
    // The pattern is a NaN, so its bits are copied; assigning the integer would convert it to a
    // large ordinary number.
    std::memcpy(value, &bits, sizeof bits);
    return 0;
  }
  *value = d;
  return 0;
}

int32_t s_get_macro_var_text(HostMacroTable *table, const char *name, int32_t name_length, char *buffer,
                             int32_t *length) {
  std::lock_guard<std::mutex> g(rt().settings_mutex());
  auto *m = reinterpret_cast<std::map<std::string, std::string> *>(table ? (void *)table : &rt().settings().macros);
  std::string *v = find_in(*m, name, name_length);
  if (!v) {
    *length = 0;
    return HOST_STATUS(49, 2);
  }
  return copy_out(*v, buffer, length);
}

// National-language support: upper-casing of 8-bit (UTF-8 kept as is above 127).
int32_t s_nls_active() { return 0; }
void s_nls_upcase(char *text, int32_t length) {
  // The unsigned cast is needed because char may be signed, and toupper is undefined for negative
  // values other than EOF.
  for (int32_t i = 0; i < length; ++i) text[i] = (char)std::toupper((unsigned char)text[i]);
}
int32_t s_nls_compare_names(const char *a, int32_t la, const char *b, int32_t lb) {
  while (la > 0 && a[la - 1] == ' ') --la;
  while (lb > 0 && b[lb - 1] == ' ') --lb;
  // Length decides before content, so "B" sorts ahead of "AA": this is not dictionary order.
  // Trailing blanks are already off, so "x  " equals "X".
  if (la != lb) return la < lb ? -1 : 1;
  for (int32_t i = 0; i < la; ++i) {
    int ca = std::toupper((unsigned char)a[i]), cb = std::toupper((unsigned char)b[i]);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return 0;
}
const uint8_t *s_upcase_table() {
  static uint8_t table[256];
  // Initialising a local static runs this lambda once, on the first call and even with several
  // threads, so the table is full before it is returned.
  static bool done = [] {
    // Bytes from 128 up map to themselves, which keeps multi-byte UTF-8 characters whole.
    for (int i = 0; i < 256; ++i) table[i] = (uint8_t)(i < 128 ? std::toupper(i) : i);
    return true;
  }();
  (void)done;
  return table;
}

int32_t s_max_name_length() { return VAR_NAME_MAX; }

int32_t s_make_numbered_name(HostTask *, const char *prefix, int32_t prefix_length, int64_t number, int32_t,
                             char *destination, int32_t dest_spec) {
  std::string name(prefix ? std::string_view(prefix, (size_t)std::max(prefix_length, 0)) : std::string_view());
  name += std::to_string(number);
  // The sign is dropped; the magnitude is the field's width. Prefix "COL" with number 12 and width
  // 8 gives "COL12" and three blanks, and returns 5. Width 4 is refused with the destination
  // untouched. No NUL is added.
  size_t cap = (size_t)(dest_spec < 0 ? -dest_spec : dest_spec);
  if (name.size() > cap) return HOST_STATUS(39, 34);
  std::memset(destination, ' ', cap);
  std::memcpy(destination, name.data(), name.size());
  return (int32_t)name.size();
}

// ---------------------------------------------------------------------------
// Thunks: on this platform a thunk is the routine itself.

int32_t s_make_thunk(void *routine, void **thunk, HostTask *, void *) {
  // The runtime can be set to make this call fail; that and a null routine give the same status,
  // and *thunk is not written.
  if (rt().thunk_failure() || !routine) return HOST_STATUS(0, 54);
  *thunk = routine;
  return 0;
}
// Nothing was allocated for a thunk, so there is nothing to free.
void s_release_thunk(void *) {}

// ---------------------------------------------------------------------------
// Platform exceptions

void s_raise_exception(uint32_t code, uint32_t flags) { rt().raise_exception(code, flags); }

}  // namespace

// The install functions fill separate slots of the caller's table, so they can run in any order.
// The thunk calls go in with the pools.
void install_pool_services(HostServices &s) {
  s.host_current_task = s_current_task;
  s.host_root_task = s_root_task;
  s.host_task_pool = s_task_pool;
  s.host_general_pool = s_general_pool;
  s.host_procedure_instance = s_procedure_instance;
  s.host_register_cleanup = s_register_cleanup;
  s.host_pool_create = s_pool_create;
  s.host_pool_create_child = s_pool_create_child;
  s.host_pool_destroy = s_pool_destroy;
  s.host_memory_setting = s_memory_setting;
  s.host_failed_request_size = s_failed_request_size;
  s.host_strpool_create = s_strpool_create;
  s.host_strpool_alloc = s_strpool_alloc;
  s.host_strpool_reset = s_strpool_reset;
  s.host_strpool_destroy = s_strpool_destroy;
  s.host_make_thunk = s_make_thunk;
  s.host_release_thunk = s_release_thunk;
}

void install_message_services(HostServices &s) {
  s.host_issue_message_v = s_issue_message_v;
  s.host_report_status = s_report_status;
  s.host_report_no_memory = s_report_no_memory;
  s.host_end_procedure = s_end_procedure;
  s.host_procedure_end_code = s_procedure_end_code;
  s.host_log_printf_v = s_log_printf_v;
  s.host_log_line_mode = s_log_line_mode;
  s.host_log_put_text = s_log_put_text;
  s.host_log_put_int = s_log_put_int;
  s.host_log_put_repeated = s_log_put_repeated;
  s.host_log_end_line = s_log_end_line;
  s.host_snprintf_v = s_snprintf_v;
  s.host_internal_error_v = s_internal_error_v;
  s.host_message_text = s_message_text;
}

void install_text_services(HostServices &s) {
  s.host_make_string = s_make_string;
  // Names and ordinary strings share one routine, so a change to s_make_string affects both.
  s.host_make_name_string = s_make_string;
  s.host_format_string_v = s_format_string_v;
  s.host_message_format_string_v = s_message_format_string_v;
  s.host_message_string = s_message_string;
  s.host_string_chars = s_string_chars;
}

void install_setting_services(HostServices &s) {
  s.host_get_setting_text = s_get_setting_text;
  s.host_get_option_number = s_get_option_number;
  s.host_get_option_text = s_get_option_text;
  s.host_session_encoding = s_session_encoding;
  s.host_macro_symbol_table = s_macro_symbol_table;
  s.host_set_macro_var = s_set_macro_var;
  s.host_get_macro_var_num = s_get_macro_var_num;
  s.host_get_macro_var_text = s_get_macro_var_text;
  s.host_nls_active = s_nls_active;
  s.host_nls_upcase = s_nls_upcase;
  s.host_nls_compare_names = s_nls_compare_names;
  s.host_upcase_table = s_upcase_table;
  s.host_max_name_length = s_max_name_length;
  s.host_make_numbered_name = s_make_numbered_name;
}

void install_platform_services(HostServices &s) { s.host_raise_exception = s_raise_exception; }

}  // namespace qum
