// TEMPORARY (not committed): stand-ins for the frame's wrappers until they land.
#include <cmath>
#include <cstdarg>
#include <cstring>
#include "host/host_api.h"
#include "rng/frame_services.h"
extern "C" {
// Small C-linkage helpers: length, trimming and case helpers for narrow and UTF-16 text, variadic
// log calls that pass their arguments on as a va_list through the log's ops table, host time and
// CPU queries, and thin wrappers over the math library. They keep no state of their own and need
// no order of calls.
int32_t text_length(const char *t) { return t ? (int32_t)std::strlen(t) : 0; }
int32_t wide_text_length(const char16_t *t) { int32_t n = 0; if (t) while (t[n]) ++n; return n; }
int32_t wide_trimmed_length(const char16_t *t, int32_t n) { while (n > 0 && t[n-1] == u' ') --n; return n; }
void uppercase_wide(char16_t *t, int32_t n) { for (int32_t i = 0; i < n; ++i) if (t[i] >= u'a' && t[i] <= u'z') t[i] -= 32; }
// Lengths must agree first, so trailing blanks count. Only A to Z are folded; other letters must
// be identical.
int32_t equal_wide_caseblind(const char16_t *a, int32_t la, const char16_t *b, int32_t lb) {
  if (la != lb) return 0;
  for (int32_t i = 0; i < la; ++i) { char16_t x = a[i], y = b[i]; if (x >= u'A' && x <= u'Z') x += 32; if (y >= u'A' && y <= u'Z') y += 32; if (x != y) return 0; }
  return 1;
}
int32_t log_printf(KernelLog *log, int32_t level, const char16_t *f, int32_t fl, ...) { va_list ap; va_start(ap, fl); int32_t r = log->ops->line(log, level, f, fl, ap); va_end(ap); return r; }
int32_t log_status(KernelLog *log, int32_t level, int32_t st, ...) { va_list ap; va_start(ap, st); int32_t r = log->ops->status(log, level, st, ap); va_end(ap); return r; }
int32_t log_format_text(KernelLog *log, const char16_t *f, int32_t fl, char16_t *b, int32_t c, int32_t *l, ...) { va_list ap; va_start(ap, l); int32_t r = log->ops->format(log, f, fl, b, c, l, ap); va_end(ap); return r; }
double read_host_time(void) { double d[2] = {0, 0}; kernel_system_query(16, d, 0x10800000u); return d[0] - d[1]; }
int32_t read_host_datetime(uint64_t *r) { return kernel_system_query(8, r, 0x10000000u); }
int32_t read_cpu_info(uint64_t *r) { return kernel_system_query(16, r, 0x10200000u); }
double scale_by_power_of_two(double x, int32_t n) { return std::ldexp(x, n); }
// For finite non-zero x the fraction's magnitude lies in [0.5, 1): 8.0 returns 0.5 with *e = 4.
// Zero returns 0 with *e = 0.
double split_exponent(double x, int32_t *e) { int ee; double m = std::frexp(x, &ee); *e = ee; return m; }
double exp_with_overflow_trap(double x) { return std::exp(x); }
double pow_with_overflow_trap(double x, double y) { return std::pow(x, y); }
}
