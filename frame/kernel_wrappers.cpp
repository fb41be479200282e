/*
 * Thin C entry points over the host kernel, its log and its threads, plus two helpers that edit
 * the exponent field of a double. The variadic functions pack their arguments into a va_list and
 * pass it to one kernel or log operation, whose status they return. The log functions answer
 * HOSTST_NOT_AVAILABLE for a null log before touching the arguments.
 */
#include "frame/kernel_wrappers.h"

#include <cfloat>
#include <cmath>
#include <cstdarg>

#include "frame/missing_values.h"

extern "C" {

int32_t format_wide_text(void *owner, const char16_t *format, int32_t format_length, char16_t *buffer,
                         int32_t capacity, int32_t *length, ...) {
  // The host runs one kernel; the owner only travels in the context.
  void *context[2] = {owner, nullptr};
  va_list args;
  va_start(args, length);
  int32_t st = kernel_format_wide(host_kernel, context, format, format_length, buffer, capacity, length, 0, args);
  va_end(args);
  return st;
}

int32_t log_format_text(KernelLog *log, const char16_t *format, int32_t format_length, char16_t *buffer,
                        int32_t capacity, int32_t *length, ...) {
  if (!log) return HOSTST_NOT_AVAILABLE;
  va_list args;
  va_start(args, length);
  int32_t st = log->ops->format(log, format, format_length, buffer, capacity, length, args);
  va_end(args);
  return st;
}

int32_t log_printf(KernelLog *log, int32_t level, const char16_t *format, int32_t format_length, ...) {
  if (!log) return HOSTST_NOT_AVAILABLE;
  va_list args;
  va_start(args, format_length);
  int32_t st = log->ops->line(log, level, format, format_length, args);
  va_end(args);
  return st;
}

int32_t log_status(KernelLog *log, int32_t level, int32_t status, ...) {
  if (!log) return HOSTST_NOT_AVAILABLE;
  va_list args;
  va_start(args, status);
  int32_t st = log->ops->status(log, level, status, args);
  va_end(args);
  return st;
}

double read_host_time(void) {
  // Zeroed first, and the query's status is dropped: a query that writes nothing gives 0.
  double t[2] = {0.0, 0.0};
  kernel_system_query(KQUERY_TIME, t, 0x10800000u);
  return t[0] - t[1];
}

int32_t read_host_datetime(uint64_t *record) { return kernel_system_query(KQUERY_DATETIME, record, 0x10000000u); }

uint32_t query_host_u32(void) {
  uint32_t v = 0;
  kernel_system_query(KQUERY_U32, &v, 0x10000000u);
  return v;
}

int32_t read_cpu_info(uint64_t *record) { return kernel_system_query(KQUERY_CPUINFO, record, 0x10200000u); }

int32_t wait_host_objects(void *thread, int32_t count, HostEvent **objects, int32_t *index, uint8_t wait_all,
                          int32_t timeout) {
  HostThread *t = static_cast<HostThread *>(thread);
  // The kernel pointer is no thread and must not be cast to one; it means the calling thread, or
  // failing that the kernel's fallback thread.
  if (!thread || thread == static_cast<void *>(host_kernel)) {
    t = host_kernel ? kernel_current_thread(host_kernel) : nullptr;
    if (!t && host_kernel) t = host_kernel->fallback_thread;
  }
  if (!t) return HOSTST_NOT_AVAILABLE;
  return t->ops->wait(t, count, objects, index, wait_all, timeout);
}

double scale_by_power_of_two(double x, int32_t n) {
  uint64_t u = double_bits(x);
  if (u == 0) return 0.0;
  // Widened to 64 bits so that a large n cannot overflow the sum. For x = 3 and n = 4 the field
  // goes from 1024 to 1028, giving 48.
  int64_t e = (int64_t)((u >> 52) & 0x7FF) + n;
  if (e >= 2047) {
    // Overflow: an infinity of x's sign (the product raises the overflow flag).
    // A negative value keeps its sign rather than turning into plus infinity.
    volatile double big = std::copysign(DBL_MAX, x);
    return big * DBL_MAX;
  }
  if (e < 0) return 0.0;
  return double_from_bits((u & 0x800FFFFFFFFFFFFFull) | ((uint64_t)e << 52));
}

// Sets the exponent field to 1022, which puts the magnitude in [0.5, 1), and returns the
// difference. For 6.0 the field is 1025, so the exponent is 3 and the mantissa 0.75.
double split_exponent(double x, int32_t *exponent) {
  uint64_t u = double_bits(x);
  if (u == 0) {
    *exponent = 0;
    return 0.0;
  }
  *exponent = (int32_t)((u >> 52) & 0x7FF) - 1022;
  return double_from_bits((u & 0x800FFFFFFFFFFFFFull) | (1022ull << 52));
}

}  // extern "C"
