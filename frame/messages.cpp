/*
 * Fetches host message texts into a caller's buffer or a pool kept on the procedure instance, and
 * ends the procedure on serious statuses. zmsgsav dispatches on its group: 0, -1 and -2 manage the
 * pool, other values look up a text through message_text. Because the pool belongs to the
 * instance, saved texts outlive the call but not the pool.
 */
#include "frame/messages.h"

#include <cstdarg>

#include "frame/return_codes.h"
#include "frame/text_helpers.h"
#include "host/host_api.h"

extern "C" {

const char zmsgsav_fallback[5] = "????";

namespace {

ProcedureInstance *current_instance() { return host_procedure_instance(nullptr); }

// Returns the fallback text, so callers never get null from a failed save.
const char *out_of_memory(int32_t group, int32_t number, int32_t text_length, int32_t n) {
  host_log_printf("%1zOut of memory in zmsgsav for group=%i message=%i msglen=%i len=%i.", group, number,
                  text_length, n);
  host_report_no_memory(host_failed_request_size());
  return zmsgsav_fallback;
}

// A positive n is a field of n characters, a negative one allows ~n characters plus a terminator,
// and 0 takes the whole text. With n = 0 a caller's buffer must hold the length plus one.
const char *message_text(int32_t group, int32_t number, char *buffer, int32_t n) {
  const char *chars = nullptr;
  int32_t length = 0;
  if (host_message_text(group, number, &chars, &length) != 0) {
    chars = zmsgsav_fallback;
    length = 4;
  }
  if (n == 0) {
    // A length of 11 makes n = -12, which the code below turns back into capacity 11 and a block
    // of 12 bytes.
    n = ~length;  // the whole text, terminated
  } else {
    int32_t capacity = n > 0 ? n : ~n;
    if (length > capacity) {
      host_internal_error("error in message file: group=%i message=%i length=%i; %s", group, number, length,
                          "error detected by zmsgsav.");
      host_log_printf("message length exceeds maximum allowed length of %i.", capacity);
      length = capacity;
    }
  }
  if (buffer) {
    copy_to_field(chars, length, buffer, n);
    return buffer;
  }
  // The pool is made on first need, so group -1 need not come first.
  ProcedureInstance *inst = current_instance();
  if (!inst->message_save_pool) {
    inst->message_save_pool = host_strpool_create(nullptr, -1);
    if (!inst->message_save_pool) return out_of_memory(group, number, length, n);
  }
  int64_t bytes = n > 0 ? n : (int64_t)(~n) + 1;
  char *block = host_strpool_alloc(inst->message_save_pool, bytes);
  if (!block) return out_of_memory(group, number, length, n);
  copy_to_field(chars, length, block, n);
  return block;
}

}  // namespace

const char *zmsgsav(int32_t group, ...) {
  ProcedureInstance *inst = current_instance();
  if (group == 0) {
    if (inst->message_save_pool) host_strpool_reset(inst->message_save_pool, 0, 0);
    return nullptr;
  }
  va_list ap;
  va_start(ap, group);
  const char *result = nullptr;
  if (group == -1) {
    int32_t initial = va_arg(ap, int32_t);
    inst->message_save_pool = host_strpool_create(nullptr, initial);
    if (!inst->message_save_pool) {
      host_report_no_memory(host_failed_request_size());
      result = zmsgsav_fallback;
    } else {
      // This is the pool itself in a text pointer's type, not characters to read.
      result = reinterpret_cast<const char *>(inst->message_save_pool);
    }
  } else if (group == -2) {
    if (inst->message_save_pool) {
      host_strpool_destroy(inst->message_save_pool, inst);
      inst->message_save_pool = nullptr;
    }
  } else {
    // The arguments are read as int32_t, char * and int32_t; callers must pass exactly these
    // types, with a typed null for no buffer.
    int32_t number = va_arg(ap, int32_t);
    char *buffer = va_arg(ap, char *);
    int32_t n = va_arg(ap, int32_t);
    result = message_text(group, number, buffer, n);
  }
  va_end(ap);
  return result;
}

// Returns to the caller for the benign status, so code after the call must be ready to go on.
void report_status_and_end(uint32_t status) {
  host_report_status(nullptr, (int32_t)status);
  if (HOST_STATUS_GROUP(status) == HOST_STATUS_BENIGN_GROUP && HOST_STATUS_NUMBER(status) == HOST_STATUS_BENIGN_NUMBER)
    return;
  host_end_procedure(RC_STATUS_END, 0);
}

}  // extern "C"
