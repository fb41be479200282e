#include "rng/seeded_generator.h"

#include "host/host_api.h"

namespace {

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
