#include "frame/seeded_generator.h"

#include <cstddef>

#include "host/host_api.h"

static_assert(offsetof(SortRequest, key_description) == 0x20, "the host reads the request from 0x20 on");

namespace {

SortRequest *request_of(void *part) {
  return reinterpret_cast<SortRequest *>(static_cast<char *>(part) - offsetof(SortRequest, key_description));
}

void release_thunk_slot(void **slot) {
  if (*slot) {
    host_release_thunk(*slot);
    *slot = nullptr;
  }
}

// Sets a macro variable to a signed 64-bit value right-aligned in at least
// 20 characters.  The text is formatted into a buffer large enough for every
// 64-bit value, and its whole length is handed on, so that no digit is lost.
void set_number_macro(const char *name, int32_t name_length, long long value) {
  char text[32];
  int32_t length = host_snprintf(text, (int64_t)sizeof text, "%20lld", value);
  if (length < 0) return;
  if (length >= (int32_t)sizeof text) length = (int32_t)sizeof text - 1;
  host_set_macro_var(host_macro_symbol_table(nullptr), name, name_length, text, length, 'F', 0);
}

}  // namespace

extern "C" {

int64_t sort_input_wrapper(void *request_part, int64_t x, int64_t y, int64_t z) {
  SortRequest *r = request_of(request_part);
  HostSortRoutine first = reinterpret_cast<HostSortRoutine>(r->routine_thunks[0]);
  r->routine_thunks[0] = nullptr;
  if (!first) return HOSTST_NULL_POINTER;
  int64_t result = first(request_part, x, y, z);
  for (int i = 0; i < 8; ++i) {
    if (r->routines[i])
      host_make_thunk(reinterpret_cast<void *>(r->routines[i]), &r->routine_thunks[i], host_current_task(),
                      module_handle);
  }
  return result;
}

int32_t run_host_sort(SortRequest *r) {
  void *saved_first = reinterpret_cast<void *>(r->engine_first);
  r->routine_thunks[0] = saved_first;
  host_make_thunk(reinterpret_cast<void *>(&sort_input_wrapper), &r->wrapper_thunk, host_current_task(),
                  module_handle);
  if (r->engine_second)
    host_make_thunk(reinterpret_cast<void *>(r->engine_second), &r->second_thunk, host_current_task(), module_handle);
  int32_t status = host_sort_run(r);
  // When the host never called the wrapper, slot 0xF0 still holds the saved
  // routine itself, which is no thunk: it is cleared, not released.
  if (r->routine_thunks[0] == saved_first) r->routine_thunks[0] = nullptr;
  for (int i = 7; i >= 0; --i) release_thunk_slot(&r->routine_thunks[i]);
  release_thunk_slot(&r->second_thunk);
  release_thunk_slot(&r->wrapper_thunk);
  return status;
}

RngStream *create_seeded_generator(int64_t seed) {
  HostPool *pool = host_task_pool(host_root_task());
  if (!pool) return nullptr;
  void *block = host_pool_alloc(pool, RNG_STREAM_BLOCK_BYTES, 0x2006);
  if (!block) return nullptr;
  RngStream *stream = static_cast<RngStream *>(block);
  stream->method = &stream->descriptor;
  stream->state = static_cast<char *>(block) + RNG_STREAM_RECORD_BYTES;
  stream->draw_count = 1;
  stream->draw_buffer = nullptr;
  stream->seed = (uint64_t)seed;
  stream->key = 0;
  stream_init(stream);
  set_number_macro("SYSRANDOM", 9, (long long)stream->seed);
  set_number_macro("SYSRANEND", 9, (long long)stream->seed_hash);
  return stream;
}

}  // extern "C"
