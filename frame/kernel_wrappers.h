// Host kernel wrappers (UTF-16 formatting, kernel log, clock, date and time,
// processor description, waits) and number helpers on the bits of a double.
#ifndef ORV_FRAME_KERNEL_WRAPPERS_H
#define ORV_FRAME_KERNEL_WRAPPERS_H

#include <stdint.h>

#include "host/host_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// Formats UTF-16 text into buffer through the host kernel; the owner object
// (or null) is handed to the kernel in the formatting context.
int32_t format_wide_text(void *owner, const char16_t *format, int32_t format_length, char16_t *buffer,
                         int32_t capacity, int32_t *length, ...);
int32_t log_format_text(KernelLog *log, const char16_t *format, int32_t format_length, char16_t *buffer,
                        int32_t capacity, int32_t *length, ...);
int32_t log_printf(KernelLog *log, int32_t level, const char16_t *format, int32_t format_length, ...);
int32_t log_status(KernelLog *log, int32_t level, int32_t status, ...);

// Seconds of the host clock (first minus second double of the time query).
double read_host_time(void);
// Fills the caller's record of 25 64-bit words.
int32_t read_host_datetime(uint64_t *record);
// The 32-bit system value (set to 0 before the query).
uint32_t query_host_u32(void);
// Fills the caller's record of 44 64-bit words; word 43 points at the
// processor identification block.
int32_t read_cpu_info(uint64_t *record);
// Waits on host objects with the given thread, or the calling thread when
// thread is null or the kernel itself; HOSTST_NOT_AVAILABLE without a thread.
int32_t wait_host_objects(void *thread, int32_t count, HostEvent **objects, int32_t *index, uint8_t wait_all,
                          int32_t timeout);

// x times 2 to the n through the exponent field.  Leaving the range upwards
// gives an infinity of x's sign; downwards +0.
double scale_by_power_of_two(double x, int32_t n);
// The mantissa in [0.5, 1) with x's sign, and *exponent, so that
// x = mantissa * 2^exponent (0 and 0 for x = +0).
double split_exponent(double x, int32_t *exponent);

#ifdef __cplusplus
}
#endif

#endif
