// Calling stubs of the host services: each forwards to the service table of
// the HostVector that mcn_main received.
#include "host/host_api.h"

#include <cstddef>

// Layouts the host reads byte for byte.
static_assert(sizeof(MethodArg) == 32, "MethodArg is 32 bytes");
static_assert(offsetof(MethodArg, type) == 0x02);
static_assert(offsetof(MethodArg, value) == 0x08);
static_assert(offsetof(MethodArg, value.w.second) == 0x0C);
static_assert(offsetof(MethodArg, length) == 0x10);
static_assert(offsetof(MethodArg, address) == 0x18);
static_assert(offsetof(HostClass, parent) == 0x08);
static_assert(offsetof(HostClass, buckets) == 0x10);
static_assert(offsetof(HostClass, set_options) == 0x20);
static_assert(offsetof(HostClass, set_options_context) == 0x28);
static_assert(offsetof(HostClass, get_options) == 0x30);
static_assert(offsetof(HostClass, get_options_context) == 0x38);
static_assert(offsetof(HostClass, release) == 0x50);
static_assert(offsetof(HostClass, release_context) == 0x58);
static_assert(offsetof(HostClass, bucket_mask) == 0x80);
static_assert(offsetof(HostMethodEntry, context) == 0x08);
static_assert(offsetof(HostMethodEntry, operation) == 0x10);
static_assert(offsetof(HostMethodEntry, method_id) == 0x18);
static_assert(offsetof(HostOperation, flags) == 0x10);
static_assert(sizeof(VarDescriptor) == 192, "VarDescriptor is 192 bytes");
static_assert(sizeof(HostRequest) == 80, "HostRequest is 80 bytes");
static_assert(sizeof(SortKeySpec) == 12, "a sort key is 12 bytes");
static_assert(offsetof(UtilityFileAttrs, type) == 82);
static_assert(offsetof(UtilityFileAttrs, flags) == 120);
static_assert(offsetof(UtilityFileAttrs, option) == 212);
static_assert(sizeof(UtilityFileAttrs) == 256);
static_assert(offsetof(SortRequest, key_description) == 0x20);
static_assert(offsetof(SortRequest, input) == 0x28);
static_assert(offsetof(SortRequest, mode) == 0x38);
static_assert(offsetof(SortRequest, key_spec) == 0x40);
static_assert(offsetof(SortRequest, routines) == 0xB0);
static_assert(offsetof(SortRequest, routine_thunks) == 0xF0);
static_assert(sizeof(SortRequest) == 0x130);

extern "C" {

#define HOST_SERVICE(family, ret, name, params, args) \
  ret name params { return host_vector->services->name args; }
#include "host/host_services.def"
#undef HOST_SERVICE

void host_issue_message(int32_t group, int32_t number, ...) {
  va_list ap;
  va_start(ap, number);
  host_vector->services->host_issue_message_v(group, number, ap);
  va_end(ap);
}

int32_t host_log_printf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int32_t r = host_vector->services->host_log_printf_v(format, ap);
  va_end(ap);
  return r;
}

int32_t host_snprintf(char *buffer, int64_t capacity, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int32_t r = host_vector->services->host_snprintf_v(buffer, capacity, format, ap);
  va_end(ap);
  return r;
}

HostStringHandle host_format_string(const char *format, int32_t format_length, ...) {
  va_list ap;
  va_start(ap, format_length);
  HostStringHandle r = host_vector->services->host_format_string_v(format, format_length, ap);
  va_end(ap);
  return r;
}

HostStringHandle host_message_format_string(int32_t group, int32_t number, ...) {
  va_list ap;
  va_start(ap, number);
  HostStringHandle r = host_vector->services->host_message_format_string_v(group, number, ap);
  va_end(ap);
  return r;
}

void host_internal_error(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  host_vector->services->host_internal_error_v(format, ap);
  va_end(ap);
}

HostPool *kernel_create_pool(HostKernel *kernel, uint32_t flags, int32_t zero, const char *name) {
  return kernel->ops->create_pool(kernel, flags, zero, name);
}
HostEvent *kernel_create_event(HostKernel *kernel, const void *attributes32, int32_t a, int32_t b) {
  return kernel->ops->create_event(kernel, attributes32, a, b);
}
HostThread *kernel_start_thread(HostKernel *kernel, ThreadStart *start, int32_t a, int32_t b) {
  return kernel->ops->start_thread(kernel, start, a, b);
}
HostThread *kernel_current_thread(HostKernel *kernel) { return kernel->ops->current_thread(kernel); }
HostObject *kernel_load_extension(HostKernel *kernel, const char16_t *name, int32_t length, int32_t zero) {
  return kernel->ops->load_extension(kernel, name, length, zero);
}
int32_t kernel_name_value_exists(HostKernel *kernel, const char16_t *key, int32_t key_length) {
  return kernel->ops->name_value_exists(kernel, key, key_length);
}
int32_t zqNameValueGet(HostKernel *kernel, const char16_t *key, int32_t key_length, int32_t type, void *buffer,
                       int64_t *size) {
  return kernel->ops->name_value_get(kernel, key, key_length, type, buffer, size);
}
int32_t zqNameValueSet(HostKernel *kernel, const char16_t *key, int32_t key_length, int32_t one, int32_t type,
                       const void *value, int64_t size, int32_t a, int32_t b) {
  return kernel->ops->name_value_set(kernel, key, key_length, one, type, value, size, a, b);
}
int32_t kernel_format_wide(HostKernel *kernel, void *context2, const char16_t *format, int32_t format_length,
                           char16_t *buffer, int32_t capacity, int32_t *length, int32_t zero, va_list args) {
  return kernel->ops->format_wide(kernel, context2, format, format_length, buffer, capacity, length, zero, args);
}
int32_t kernel_system_query(int32_t code, void *record, uint32_t class_word) {
  return host_kernel->ops->system_query(code, record, class_word);
}

}  // extern "C"
