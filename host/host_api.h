/*
 * The host interface of the ORVANTIS module.
 *
 * The QUM host hands the module a HostVector when it loads it (mcn_main).
 * Every host service is reached through that vector; the module calls them
 * by the names declared here, which forward to the vector's service table.
 * The host kernel object and host objects with numbered methods are reached
 * through host_kernel and invoke_method.
 */
#ifndef ORV_HOST_API_H
#define ORV_HOST_API_H

#include "host/host_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HOST_VECTOR_MAGIC 0x4D55514Du /* "QUMM" */
#define HOST_VECTOR_VERSION 1u

/* The service table: one function pointer per service of host_services.def. */
typedef struct HostServices {
#define HOST_SERVICE(family, ret, name, params, args) ret(*name) params;
#include "host/host_services.def"
#undef HOST_SERVICE
} HostServices;

typedef struct HostVector {
  uint32_t magic;     /* HOST_VECTOR_MAGIC */
  uint32_t version;   /* HOST_VECTOR_VERSION */
  uint64_t size;      /* sizeof(HostVector) as the host built it */
  HostKernel *kernel; /* the kernel-object slot */
  const HostServices *services;
} HostVector;

/* Module-level state written by mcn_main. */
extern HostVector *host_vector;
extern void *module_handle;
extern HostKernel *host_kernel;

/* Calling stubs of every service (defined in host_api.cpp). */
#define HOST_SERVICE(family, ret, name, params, args) ret name params;
#include "host/host_services.def"
#undef HOST_SERVICE

/*
 * Variadic services.  Argument conventions:
 *  - host_issue_message, host_message_format_string: the arguments follow the
 *    message's signature in the catalogue: t = counted text (int32 length,
 *    then const char *), s = NUL-terminated text, i = int32, l = int64,
 *    d = double, k = HostStringHandle, c = character (int), w = counted UTF-16
 *    text (int32 length, then const char16_t *).
 *  - host_log_printf, host_snprintf, host_format_string, host_internal_error:
 *    C-like formats: %d %i %u %ld %lld %x %c %s %g %f %e %p, widths,
 *    precision and '*'; "%*s" takes (int length, const char *text) and writes
 *    exactly length characters; "%k" takes a HostStringHandle; "%n" writes a
 *    line break (never through a pointer); "%%" a percent sign.
 *    host_log_printf also understands a leading "%1z" (continuation line).
 */
void host_issue_message(int32_t group, int32_t number, ...);
int32_t host_log_printf(const char *format, ...);
int32_t host_snprintf(char *buffer, int64_t capacity, const char *format, ...);
HostStringHandle host_format_string(const char *format, int32_t format_length, ...);
HostStringHandle host_message_format_string(int32_t group, int32_t number, ...);
void host_internal_error(const char *format, ...);

/* Kernel operations through the kernel object (null-safe on host_kernel). */
HostPool *kernel_create_pool(HostKernel *kernel, uint32_t flags, int32_t zero, const char *name);
HostEvent *kernel_create_event(HostKernel *kernel, const void *attributes32, int32_t a, int32_t b);
HostThread *kernel_start_thread(HostKernel *kernel, ThreadStart *start, int32_t a, int32_t b);
HostThread *kernel_current_thread(HostKernel *kernel);
HostObject *kernel_load_extension(HostKernel *kernel, const char16_t *name, int32_t length, int32_t zero);
int32_t kernel_name_value_exists(HostKernel *kernel, const char16_t *key, int32_t key_length);
int32_t zqNameValueGet(HostKernel *kernel, const char16_t *key, int32_t key_length, int32_t type, void *buffer,
                       int64_t *size);
int32_t zqNameValueSet(HostKernel *kernel, const char16_t *key, int32_t key_length, int32_t one, int32_t type,
                       const void *value, int64_t size, int32_t a, int32_t b);
int32_t kernel_format_wide(HostKernel *kernel, void *context2, const char16_t *format, int32_t format_length,
                           char16_t *buffer, int32_t capacity, int32_t *length, int32_t zero, va_list args);
int32_t kernel_system_query(int32_t code, void *record, uint32_t class_word);

/* Platform exception codes raised through host_raise_exception. */
#define EXCEPTION_FLT_OVERFLOW 0xC0000091u
#define EXCEPTION_FLT_DIVIDE_BY_ZERO 0xC000008Eu
#define EXCEPTION_FLT_INVALID_OPERATION 0xC0000090u
#define EXCEPTION_NEGATIVE_BASE_POWER 0xE0000001u

#ifdef __cplusplus
}
#endif

#endif
