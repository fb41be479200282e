// The random-number settings readers over the kernel's name/value store, the
// levelled messages with their budgets, and the decimal text parser.
#include <climits>
#include <cstdarg>

#include "rng/rng_internal.h"

using namespace rng;

namespace {

// Reads typed settings from the kernel's name/value store and uses them to decide which generator
// messages reach the log. Each reader falls back to a default or an empty text when the kernel,
// key or entry is missing, and logs other store failures. Integers may also be stored as decimal
// text, which is parsed by a strict rule. rng_message builds on these readers: it looks up
// keywords for level and threshold, then spends one unit of a budget that is itself kept in the
// store, so the count is shared by all callers.
constexpr int32_t kTextChars = 100;  // 198 bytes of text and a terminator
constexpr int64_t kTwo53i = 9007199254740992LL;

KernelLog *kernel_log() { return host_kernel ? host_kernel->log : nullptr; }

// A length of zero or less means that the key is terminated and has to be measured.
int32_t key_chars(const char16_t *key, int32_t key_length) {
  return key_length > 0 ? key_length : (int32_t)wide_text_length(key);
}

// Only the existence of the entry counts, not its value. It is checked on each call, so tracing
// can be switched while the program runs.
bool tracing() {
  static const char16_t kDebugKey[] = u"OSENV.QUM_ZQNR_DEBUG";
  return host_kernel && kernel_name_value_exists(host_kernel, kDebugKey, (int32_t)(sizeof kDebugKey / 2 - 1)) == 1;
}

// A failed store call: the failure line, the failing status, and the status
// of the line itself when writing it failed.
void store_failure(const char16_t *operation, const char16_t *key, int32_t key_length, const char *reader,
                   int32_t status) {
  KernelLog *log = kernel_log();
  if (!log) return;
  int32_t st = log_printf(log, 4, u"%s failed for %.*S in %hs", 0, operation, key_length, key, reader, 0);
  log_status(log, 4, status);
  if (st != 0) log_status(log, 4, st);
}

// These two statuses make the callers try the entry again as text; an entry that is not found is
// not among them.
bool holds_other_type(int32_t status) { return status == HOSTST_WRONG_TYPE || status == HOSTST_NOT_AVAILABLE; }

// The decimal integer rule of the integer readers over a counted text.
bool parse_decimal_text(const char16_t *t, int32_t n, int64_t *value) {
  // Accepts spaces, one sign, digits, a point followed only by zeros, and trailing spaces: "
  // -12.00 " gives -12, while "12.5" and "" fail.
  int32_t i = 0;
  while (i < n && t[i] == u' ') ++i;
  bool negative = false;
  if (i < n && (t[i] == u'-' || t[i] == u'+')) negative = t[i++] == u'-';
  if (i >= n || t[i] < u'0' || t[i] > u'9') return false;
  double v = 0.0;
  while (i < n && t[i] >= u'0' && t[i] <= u'9') {
    v = v * 10.0 + (double)(t[i++] - u'0');
    // Stopping here keeps the later conversion to int64_t in range. Large positive numbers become
    // 2^53, while large negative ones are refused.
    if (v > kTwo53) {
      if (negative) return false;
      *value = kTwo53i;
      return true;
    }
  }
  if (i < n && t[i] == u'.') {
    ++i;
    while (i < n && t[i] == u'0') ++i;
  }
  while (i < n && t[i] == u' ') ++i;
  if (i != n) return false;
  int64_t r = (int64_t)v;
  if (negative) {
    // -2^53 itself is refused too. This also catches "-9007199254740993", whose digits round to
    // exactly 2^53 in the double and so pass the check in the loop.
    if (r == kTwo53i) return false;
    r = -r;
  }
  *value = r;
  return true;
}

// Absent and unusable are kept apart from a value because the output is written in every case;
// callers must test the result before using it.
enum ReadResult { kReadValue, kReadAbsent, kReadUnusable };

// Reads an integer setting, or a decimal text when the entry holds text.
ReadResult read_integer(const char16_t *key, int32_t key_length, const char *reader, bool trace, int64_t *out) {
  KernelLog *log = kernel_log();
  int64_t value = 0;
  int64_t size = 8;
  int32_t st = zqNameValueGet(host_kernel, key, key_length, NV_TYPE_INT64, &value, &size);
  ReadResult result = kReadValue;
  if (st == HOSTST_NV_NOT_FOUND) {
    result = kReadAbsent;
  } else if (holds_other_type(st)) {
    char16_t text[kTextChars];
    // The second read goes through zqnrtget, which terminates the text and limits it to 99
    // characters.
    int32_t n = zqnrtget(key, key_length, text, kTextChars);
    if (n <= 0) {
      result = kReadUnusable;
    } else if (!parse_decimal_text(text, n, &value)) {
      if (log)
        log_status(log, 4, RNG_MSG_SETTING_NOT_INTEGER, n, text, key_length, key, (long long)-kTwo53i,
                   (long long)kTwo53i);
      result = kReadUnusable;
    }
  } else if (st != 0) {
    store_failure(u"zqNameValueGet", key, key_length, reader, st);
    result = kReadUnusable;
  }
  if (trace && log && result == kReadValue)
    log_printf(log, 1, u"%hs(%.*S)=%lli", 0, reader, key_length, key, (long long)value, 0);
  *out = value;
  return result;
}

}  // namespace

extern "C" {

int32_t zqnrtget(const char16_t *key, int32_t key_length, char16_t *buffer, int32_t max) {
  if (max < 1) return max;
  // From here on, every return leaves a terminated string in the buffer.
  buffer[0] = 0;
  if (max == 1) return 1;
  if (!key || !host_kernel) return 0;
  bool trace = tracing();
  key_length = key_chars(key, key_length);
  // The size is in bytes and leaves out the terminator: max = 100 gives 198 bytes, or 99
  // characters.
  int64_t size = 2 * (int64_t)max - 2;
  int32_t st = zqNameValueGet(host_kernel, key, key_length, NV_TYPE_TEXT, buffer, &size);
  int32_t n = 0;
  if (st == 0) {
    if (size < 0) size = 0;
    // Bounds the size reported by the store, so that the terminator below stays inside the buffer.
    if (size > 2 * (int64_t)max - 2) size = 2 * (int64_t)max - 2;
    n = (int32_t)(size / 2);
    buffer[n] = 0;
  } else {
    buffer[0] = 0;
    if (st != HOSTST_NV_NOT_FOUND) store_failure(u"zqNameValueGet", key, key_length, "zqnrtget", st);
  }
  KernelLog *log = kernel_log();
  if (trace && log) log_printf(log, 1, u"%hs(%.*S)='%s'", 0, "zqnrtget", key_length, key, buffer, 0);
  return n;
}

// Unlike the integer readers, this one does not parse text: an entry of another type is logged as
// a failure and the default is returned.
double zqnrdget(const char16_t *key, int32_t key_length, double default_value) {
  if (!key || !host_kernel) return default_value;
  bool trace = tracing();
  key_length = key_chars(key, key_length);
  double value = default_value;
  int64_t size = 8;
  int32_t st = zqNameValueGet(host_kernel, key, key_length, NV_TYPE_DOUBLE, &value, &size);
  if (st != 0) {
    // Restores the default in case the failed call wrote to the value.
    value = default_value;
    if (st != HOSTST_NV_NOT_FOUND) store_failure(u"zqNameValueGet", key, key_length, "zqnrdget", st);
  }
  KernelLog *log = kernel_log();
  if (trace && log) log_printf(log, 1, u"%hs(%.*S)=%20g", 0, "zqnrdget", key_length, key, value, 0);
  return value;
}

int64_t zqnrlget(const char16_t *key, int32_t key_length, int64_t default_value) {
  if (!key || !host_kernel) return default_value;
  bool trace = tracing();
  key_length = key_chars(key, key_length);
  int64_t value = 0;
  // An absent entry and an unusable one both give the default.
  if (read_integer(key, key_length, "zqnrlget", trace, &value) != kReadValue) return default_value;
  return value;
}

// Counts a budget down in the store and returns what is left. With a default of 100 and no entry,
// successive calls return 100, 99 and so on to 0, then -1 from there on; callers treat a negative
// result as used up.
int32_t zqnrlimit(const char16_t *key, int32_t key_length, int64_t default_value) {
  if (!key || !host_kernel) return (int32_t)(default_value > INT32_MAX ? INT32_MAX : default_value);
  bool trace = tracing();
  KernelLog *log = kernel_log();
  key_length = key_chars(key, key_length);
  int64_t count = default_value;
  if (kernel_name_value_exists(host_kernel, key, key_length) == 1) {
    int64_t stored = 0;
    if (read_integer(key, key_length, "zqnrlget", trace, &stored) != kReadValue) {
      if (trace && log)
        log_printf(log, 1,
                   u"zqNameValueGet failed for %.*S in %hs. The existing value may not be a ZQChar string or QUMLONG.",
                   0, key_length, key, "zqnrlimit", 0);
      // An unreadable count restarts the budget at 100, so this call stores and returns 99.
      stored = 100;
    }
    // The guard avoids overflow when 1 is subtracted from the smallest value.
    count = stored > INT64_MIN ? stored - 1 : -1;
    // Reported only on the step to 0; later calls give -1 and stay silent.
    if (count == 0 && log) log_status(log, 2, RNG_MSG_LIMIT_REACHED, key_length, key);
    if (count < -1) count = -1;
  }
  int32_t st = zqNameValueSet(host_kernel, key, key_length, 1, NV_TYPE_INT64, &count, 8, 0, 0);
  if (holds_other_type(st)) {
    // The entry holds text: the count is stored as decimal text.
    if (log) {
      // Room for the longest 64-bit value, 20 characters with its sign, and a terminator.
      char16_t text[24];
      int32_t length = 0;
      int32_t fst = log_format_text(log, u"%lli", 0, text, 24, &length, (long long)count);
      if (trace) {
        log_printf(log, 1, u"%hs(%.*S)=%lli", 0, "zqnrlset", key_length, key, (long long)count, 0);
        if (fst != 0) log_status(log, 1, fst);
      }
      if (length < 0) length = 0;
      if (length > 23) length = 23;
      st = zqNameValueSet(host_kernel, key, key_length, 1, NV_TYPE_TEXT, text, 2 * (int64_t)length, 0, 0);
      if (trace) log_printf(log, 1, u"%hs(%.*S)='%.*S'", 0, "zqnrlset", key_length, key, length, text, 0);
    }
  } else if (st == 0 && trace && log) {
    log_printf(log, 1, u"%hs(%.*S)=%lli", 0, "zqnrlset", key_length, key, (long long)count, 0);
  }
  if (st != 0 && !holds_other_type(st)) store_failure(u"zqNameValueSet", key, key_length, "zqnrlset", st);
  if (trace && log) log_printf(log, 1, u"%hs(%.*S)=%lli", 0, "zqnrlimit", key_length, key, (long long)count, 0);
  return (int32_t)(count > INT32_MAX ? INT32_MAX : count);
}

// The variable arguments are pairs of a keyword and an int32_t, ended by a null pointer of type
// const char16_t *; a plain 0 would be passed as an int. Keywords must be in upper case, because
// the stored text is converted before the exact comparison. The first match wins.
int32_t zqnrlook(const char16_t *key, int32_t key_length, int32_t default_value, ...) {
  if (!key || !host_kernel) return default_value;
  bool trace = tracing();
  KernelLog *log = kernel_log();
  key_length = key_chars(key, key_length);
  char16_t text[kTextChars];
  int32_t n = zqnrtget(key, key_length, text, kTextChars);
  if (n < 0) n = 0;
  n = (int32_t)wide_trimmed_length(text, n);
  if (n > 0) uppercase_wide(text, n);
  int32_t result = default_value;
  if (n > 0) {
    va_list ap;
    va_start(ap, default_value);
    bool found = false;
    for (;;) {
      const char16_t *keyword = va_arg(ap, const char16_t *);
      if (!keyword) break;
      int32_t value = va_arg(ap, int32_t);
      int32_t kl = (int32_t)wide_text_length(keyword);
      bool equal = kl == n && std::memcmp(keyword, text, (size_t)n * sizeof(char16_t)) == 0;
      if (trace && log)
        log_printf(log, 1, equal ? u"%hs(%.*S) '%.*S' == '%.*S' %i" : u"%hs(%.*S) '%.*S' != '%.*S' %i", 0, "zqnrlook",
                   key_length, key, n, text, kl, keyword, value, 0);
      if (equal) {
        result = value;
        found = true;
        break;
      }
    }
    va_end(ap);
    if (!found && log) {
      // Written with log_status, as rng_message itself calls this function and could come back
      // here.
      log_status(log, 4, RNG_MSG_SETTING_NOT_KEYWORD, n, text, key_length, key);
      // Cleared, so that later look-ups take the default without a word.
      static const char16_t kEmpty[1] = {0};
      int32_t st = zqNameValueSet(host_kernel, key, key_length, 1, NV_TYPE_TEXT, kEmpty, 0, 0, 0);
      if (st != 0) store_failure(u"zqNameValueSet", key, key_length, "zqnrtset", st);
    }
  }
  if (trace && log) log_printf(log, 1, u"%hs(%.*S)=%i '%.*S'", 0, "zqnrlook", key_length, key, result, n, text, 0);
  return result;
}

// Returns 0 when the message is suppressed or there is no log, otherwise the status of writing it.
// The arguments after word must match what that message expects.
int32_t rng_message(int32_t level, int32_t word, ...) {
  KernelLog *log = kernel_log();
  if (!log) return 0;
  // Only levels below a note can be changed by the severity setting; warnings and errors keep
  // theirs.
  if (level < RNG_LEVEL_NOTE)
    level = zqnrlook(u"OSENV.QUM_RNG_SEVERITY", 0, level, u"ERROR", 4, u"ERRORS", 4, u"WARN", 3, u"WARNING", 3,
                     u"WARNINGS", 3, u"NOTE", 2, u"NOTES", 2, u"YES", 2, u"INFO", 1, u"ALL", 0, (const char16_t *)0);
  // NO and NONE give 9, above the 4 of ERROR. Without the setting, only errors pass.
  int32_t threshold = zqnrlook(u"OSENV.QUM_RNG_MESSAGES", 0, RNG_LEVEL_ERROR, u"NO", 9, u"NONE", 9, u"ERROR", 4,
                               u"ERRORS", 4, u"WARN", 3, u"WARNING", 3, u"WARNINGS", 3, u"NOTE", 2, u"NOTES", 2,
                               u"YES", 2, u"INFO", 1, u"ALL", 0, (const char16_t *)0);
  // Tested before the budgets, so messages below the threshold use up none of them.
  if (level < threshold) return 0;
  // Lesser messages share the note budget and are logged as notes; everything above draws on the
  // error budget.
  if (level <= RNG_LEVEL_NOTE) {
    if (zqnrlimit(u"OSENV.QUM_RNG_NOTE_LIMIT", 0, 100) < 0) return 0;
    level = RNG_LEVEL_NOTE;
  } else if (zqnrlimit(u"OSENV.QUM_RNG_ERROR_LIMIT", 0, 100) < 0) {
    return 0;
  }
  va_list ap;
  va_start(ap, word);
  int32_t st = log->ops->status(log, level, word, ap);
  va_end(ap);
  if (st != 0) log_status(log, 4, st);
  return st;
}

// Follows the same rule as parse_decimal_text, but on terminated text and with -2^53 as the error
// value. The loops need no length because the terminator is neither a space nor a digit.
int64_t parse_decimal_utf16(const char16_t *text) {
  const int64_t kError = -kTwo53i;
  if (!text) return kError;
  int32_t i = 0;
  while (text[i] == u' ') ++i;
  bool negative = false;
  if (text[i] == u'-' || text[i] == u'+') negative = text[i++] == u'-';
  if (text[i] < u'0' || text[i] > u'9') return kError;
  double v = 0.0;
  while (text[i] >= u'0' && text[i] <= u'9') {
    v = v * 10.0 + (double)(text[i++] - u'0');
    // Saturates at once: 2^53 for positive numbers, the error value for negative ones.
    if (v > kTwo53) return negative ? kError : kTwo53i;
  }
  if (text[i] == u'.') {
    ++i;
    while (text[i] == u'0') ++i;
  }
  while (text[i] == u' ') ++i;
  if (text[i] != 0) return kError;
  int64_t r = (int64_t)v;
  return negative ? -r : r;
}

}  // extern "C"
