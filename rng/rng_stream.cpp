// The stream layer: initialisation (method, seed and key), seeding and draws.
#include <cmath>

#include "rng/rng_internal.h"

using namespace rng;

namespace {

// Prepares a stream record for drawing and hands out its uniform numbers. stream_init selects the
// method when a new name is present, settles the seed, checks the key and then calls
// stream_apply_seed, which feeds the seed and key words to the method's own operations and clears
// remembered variate state. stream_draw_uniform calls the uniform function that initialisation
// left in the stream, so initialisation must come first, and the caller must already have set the
// state pointer. Trouble with a seed or key is noted in the status and in messages but does not
// stop the initialisation.
static_assert(sizeof(RngStream) <= RNG_STREAM_RECORD_BYTES, "the stream record fits its 1000 bytes");
static_assert(RNG_STREAM_STATE_BYTES >= 2504, "the state area holds the largest method state");

constexpr uint64_t kMethodSeeds = RNG_FLAG_SEED32 | RNG_FLAG_SEED64;
constexpr uint64_t kMethodKeys = RNG_FLAG_KEY32 | RNG_FLAG_KEY64;
constexpr uint64_t kMethodKey2 = RNG_FLAG_KEY2_32 | RNG_FLAG_KEY2_64;

// Keeps the first non-zero status, so a failed method selection is not hidden by a later seed or
// key remark.
void note_status(RngStream *s, int32_t status) {
  if (s->status == 0) s->status = (uint32_t)status;
}

const char *method_title(const RngMethodDescriptor *d) {
  return (d->method_flags & RNG_FLAG_DESCRIBED) ? d->description : d->short_name;
}

// The bits spell minus pi, which the gamma, binomial and Poisson variates reject as a parameter,
// so their next valid call cannot match and derives its constants anew. The binomial count is
// negative for the same reason. Dropping the spare normal keeps a value of the old sequence out of
// the newly seeded one.
void reset_variate_caches(RngStream *s) {
  const uint64_t minus_pi_bits = 0xC00921FB54442D18ull;
  double minus_pi;
  std::memcpy(&minus_pi, &minus_pi_bits, sizeof minus_pi);
  s->gamma_shape = minus_pi;
  s->binomial_p = minus_pi;
  s->poisson_lambda = minus_pi;
  s->binomial_n = (int32_t)0x80000001u;
  s->binomial_underflow = 0;
  s->normal_has_spare = 0;
}

}  // namespace

extern "C" {

int32_t stream_init(RngStream *s) {
  if (!s) return HOSTST_NULL_POINTER;
  // The automatic seed's width follows the method the stream carried before
  // this selection (none for a new stream: the 32-bit seed).
  uint32_t noted_bits = s->method ? s->method->output_bits : 0;
  s->eyecatcher = RNG_STREAM_EYECATCHER;
  s->status = 0;
  if (!s->kernel_log && host_kernel) s->kernel_log = host_kernel->log;
  if (!s->method) s->method = &s->descriptor;
  RngMethodDescriptor *d = s->method;

  // After a selection requested_name points at the descriptor's own short_name, so a repeated call
  // skips this block and keeps the method. Any other pointer, null included, forces a selection.
  if (s->requested_name != (const void *)d->short_name) {
    const void *old = s->requested_name;
    s->requested_name = d->short_name;
    if (old) {
      s->stream_flags |= RNG_STREAM_NAME_GIVEN;
      s->stream_flags &= ~(uint64_t)RNG_STREAM_NOTE_DONE;
    }
    s->status = (uint32_t)rng_select_method(old, -1, d, s->stream_flags);
    s->uniform = d->uniform_default;
    s->state_length = d->state_size ? d->state_size() : 0;
    std::memcpy(s->method_name, d->wide_name, sizeof s->method_name);
    s->initialised = 0;
  }

  if (is_missing(s->requested_seed)) s->requested_seed = 0.0;
  if (d->method_flags & kMethodSeeds) {
    if (s->requested_seed != 0.0) s->seed = u64_from_double(seed_from_double(s->requested_seed, d->largest_seed));
    // A seed of zero asks for an automatic one. Otherwise a requested seed is compared with the
    // seed derived from it, and a difference is reported.
    if (s->seed == 0) {
      s->seed = noted_bits > 32 ? auto_seed64() : (uint64_t)(int64_t)auto_seed32();
    } else if (s->requested_seed != 0.0 && s->requested_seed != (double)s->seed) {
      rng_message(RNG_LEVEL_WARNING, RNG_MSG_SEED_ADJUSTED, s->requested_seed, (long long)d->largest_seed,
                  d->short_name, (long long)s->seed, (long long)s->seed);
    }
  } else if (s->requested_seed != 0.0 || s->seed != 0) {
    note_status(s, RNG_SEED_NOT_USED);
    rng_message(RNG_LEVEL_WARNING, RNG_MSG_SEED_IGNORED,
                s->requested_seed != 0.0 ? s->requested_seed : (double)s->seed, d->short_name);
  }

  if (is_missing(s->requested_key)) s->requested_key = 0.0;
  if (d->method_flags & kMethodKeys) {
    double rk = s->requested_key;
    // The negated comparison catches fractions: 2.5 differs from its floor, 2.
    if (rk < 0.0 || rk > (double)d->largest_key || !(rk == std::floor(rk))) {
      note_status(s, RNG_KEY_OUT_OF_RANGE);
      rng_message(RNG_LEVEL_ERROR, RNG_MSG_KEY_INVALID, rk, (long long)d->largest_key, d->short_name);
    } else if (s->key > d->largest_key) {
      note_status(s, RNG_KEY_OUT_OF_RANGE);
      rng_message(RNG_LEVEL_ERROR, RNG_MSG_KEY_TOO_LARGE, (long long)s->key, (long long)d->largest_key,
                  d->short_name);
    }
  } else if (s->requested_key != 0.0 || s->key != 0) {
    note_status(s, RNG_KEY_NOT_USED);
    rng_message(RNG_LEVEL_WARNING, RNG_MSG_KEY_IGNORED, s->requested_key != 0.0 ? s->requested_key : (double)s->key,
                d->short_name);
  }

  // The note appears once per named selection, because choosing by a new name clears the done flag
  // again.
  if ((s->stream_flags & RNG_STREAM_NAME_GIVEN) && !(s->stream_flags & RNG_STREAM_NOTE_DONE)) {
    s->stream_flags |= RNG_STREAM_NOTE_DONE;
    if (s->key != 0)
      rng_message(RNG_LEVEL_NOTE, RNG_MSG_METHOD_KEY_NOTE, method_title(d), (long long)s->seed, (long long)s->seed,
                  (long long)s->key, (long long)s->key);
    else if (s->seed != 0)
      rng_message(RNG_LEVEL_NOTE, RNG_MSG_METHOD_SEED_NOTE, method_title(d), (long long)s->seed, (long long)s->seed);
    else
      rng_message(RNG_LEVEL_NOTE, RNG_MSG_METHOD_NOTE, method_title(d), (long long)0);
  }

  stream_apply_seed(s);

  s->seed_used = s->seed;
  // For wide methods this keeps the low 32 bits of the 64-bit hash.
  s->seed_hash = d->output_bits > 32 ? (uint32_t)fmix64(s->seed) : fmix32((uint32_t)s->seed);
  // A native uniform function, where the method has one, replaces the default set by the selection
  // block.
  if (d->uniform_native) s->uniform = d->uniform_native;
  return (int32_t)s->status;
}

int32_t stream_apply_seed(RngStream *s) {
  if (!s) return HOSTST_NULL_POINTER;
  RngMethodDescriptor *d = s->method;
  if (d) {
    bool wide = d->output_bits > 32;
    if (d->method_flags & kMethodSeeds) {
      if (wide) {
        if (d->seed_u64) d->seed_u64(s->state, s->seed);
      } else if (d->seed_u32) {
        d->seed_u32(s->state, (uint32_t)s->seed);
      }
    }
    // The operations share one state, so the order seed, key2, key has to stay or the resulting
    // sequences may change.
    if (d->method_flags & kMethodKey2) {
      if (wide) {
        if (d->key2_u64) d->key2_u64(s->state, s->key2);
        if ((d->method_flags & kMethodKeys) && d->key_u64) d->key_u64(s->state, s->key);
      } else {
        if (d->key2_u32) d->key2_u32(s->state, (uint32_t)s->key2);
        if ((d->method_flags & kMethodKeys) && d->key_u32) d->key_u32(s->state, (uint32_t)s->key);
      }
    } else if (d->method_flags & kMethodKeys) {
      // Key and second key word packed into one value.
      if (wide) {
        // The key starts at bit 43, above key2. Keys below 2^20 leave the top bit clear.
        uint64_t value = (s->key << 43) | s->key2;
        if (s->key >= (1ull << 20)) {
          note_status(s, RNG_KEY_OUT_OF_RANGE);
          rng_message(RNG_LEVEL_ERROR, RNG_MSG_KEY_TOO_LARGE, (long long)s->key, (long long)0xFFFFF, d->short_name);
        }
        if (d->key_u64) d->key_u64(s->state, value);
      } else {
        // The key sits above 21 bits for key2: key 5 and key2 7 give 5 * 2097152 + 7 = 10485767.
        // Keys up to 1023 leave the top bit clear.
        uint32_t value = (uint32_t)((s->key << 21) | s->key2);
        if (s->key >= 1024) {
          note_status(s, RNG_KEY_OUT_OF_RANGE);
          rng_message(RNG_LEVEL_ERROR, RNG_MSG_KEY_TOO_LARGE, (long long)s->key, (long long)1023, d->short_name);
        }
        if (d->key_u32) d->key_u32(s->state, value);
      }
    }
  }
  reset_variate_caches(s);
  s->initialised = 1;
  return (int32_t)s->status;
}

double stream_draw_uniform(RngStream *s) {
  rng_empty_hook();
  // Without a buffer one number is returned and draw_count plays no part. With one, the numbers go
  // into the buffer and the 0.0 returned is no draw.
  if (!s->draw_buffer) return s->uniform(s->state);
  for (uint64_t i = 0; i < s->draw_count; ++i) s->draw_buffer[i] = s->uniform(s->state);
  return 0.0;
}

}  // extern "C"
