// The frame's kernel wrappers, text helpers and number routines that the
// random-number streams call.
#ifndef ORV_RNG_FRAME_SERVICES_H
#define ORV_RNG_FRAME_SERVICES_H

#include <stdint.h>

#include "host/host_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Declares, with C linkage, helpers for text, logging, host readings and floating-point scaling,
// where wide text mostly travels as a pointer with an explicit length and larger results go into
// storage the caller passes.
int32_t text_length(const char *text);
int32_t wide_text_length(const char16_t *text);
int32_t wide_trimmed_length(const char16_t *text, int32_t length);
void uppercase_wide(char16_t *text, int32_t n);
int32_t equal_wide_caseblind(const char16_t *a, int32_t length_a, const char16_t *b, int32_t length_b);

int32_t log_printf(KernelLog *log, int32_t level, const char16_t *format, int32_t format_length, ...);
int32_t log_status(KernelLog *log, int32_t level, int32_t status, ...);
int32_t log_format_text(KernelLog *log, const char16_t *format, int32_t format_length, char16_t *buffer,
                        int32_t capacity, int32_t *length, ...);
double read_host_time(void);
int32_t read_host_datetime(uint64_t *record);
// Fills the caller's record; the Mersenne Twister refill choice passes 44 words and, on a return
// of 0, reads word 43 as the address of a CpuIdentification.
int32_t read_cpu_info(uint64_t *record);

double scale_by_power_of_two(double x, int32_t n);
double split_exponent(double x, int32_t *exponent);
double exp_with_overflow_trap(double x);
double pow_with_overflow_trap(double x, double y);

#ifdef __cplusplus
}
#endif

#endif
