// Register steps, state printers, the byte seeder and the small shared
// operations of the generator methods.
#include "rng/rng_internal.h"

namespace rng {

namespace {

// Supports method registration, state dumps and seeding for the generators. The functions keep
// nothing between calls: they work on the descriptor or state handed in and report through
// rng_message or straight to the kernel log. With no kernel or no log, the printers return without
// output. The last group are stubs that ignore their arguments and do nothing or return 0.
KernelLog *kernel_log() { return host_kernel ? host_kernel->log : nullptr; }

}  // namespace

void register_method(RngMethodDescriptor *d, const char *short_name, const char16_t *wide_name,
                     const char *description, uint64_t flags) {
  // Wipes the whole descriptor, so a registrar has to set its own sizes and function slots after
  // this call. The zeros also terminate the description copied below.
  std::memset(d, 0, sizeof *d);
  d->name_capacity = 16;
  d->description_capacity = 64;
  d->method_flags |= flags;
  int32_t n = (int32_t)text_length(short_name);
  // Both names are cut to 15 characters, leaving room for a terminator within the capacity of 16.
  // The count comes from short_name alone, so wide_name must be at least as long.
  if (n > 15) n = 15;
  std::memcpy(d->short_name, short_name, (size_t)n);
  d->short_name[n] = '\0';
  std::memcpy(d->wide_name, wide_name, (size_t)n * sizeof(char16_t));
  d->wide_name[n] = 0;
  if (description) {
    int32_t m = (int32_t)text_length(description);
    if (m > 63) m = 63;
    std::memcpy(d->description, description, (size_t)m);
  }
  rng_message(RNG_LEVEL_INFO, RNG_MSG_METHOD_INFO, description ? d->description : d->short_name);
}

uint64_t report_state_size(const char *short_name, uint64_t size) {
  rng_message(RNG_LEVEL_INFO, RNG_MSG_STATE_SIZE_INFO, short_name, (long long)size);
  return size;
}

void print_words_u32(const void *state, int32_t count, int32_t words) {
  KernelLog *log = kernel_log();
  if (!log) return;
  const uint8_t *p = static_cast<const uint8_t *>(state);
  auto w = [p](int32_t i) {
    uint32_t v;
    // memcpy keeps the read valid whatever the type or alignment of the state.
    std::memcpy(&v, p + 4 * (size_t)i, 4);
    return (unsigned)v;
  };
  int32_t n = count < words ? count : words;
  int32_t i = 0;
  // Prints full rows of four, and the switch prints the rest: with n = 10 the loop shows words 0
  // to 7 and case 2 shows words 8 and 9.
  for (; i < n - 3; i += 4)
    log_printf(log, 0, u"   %3i: %8x  %3i: %8x  %3i: %8x  %3i: %8x", 0, i, w(i), i + 1, w(i + 1), i + 2, w(i + 2),
               i + 3, w(i + 3), 0);
  switch (n - i) {
    case 3:
      log_printf(log, 0, u"   %3i: %8x  %3i: %8x  %3i: %8x", 0, i, w(i), i + 1, w(i + 1), i + 2, w(i + 2), 0);
      break;
    case 2: log_printf(log, 0, u"   %3i: %8x  %3i: %8x", 0, i, w(i), i + 1, w(i + 1), 0); break;
    case 1: log_printf(log, 0, u"   %3i: %8x", 0, i, w(i), 0); break;
    default: break;
  }
  if (n < words) log_printf(log, 0, u"        Further elements omitted.", 0, 0);
}

void print_words_u64(const void *state, int32_t count, int32_t words) {
  KernelLog *log = kernel_log();
  if (!log) return;
  const uint8_t *p = static_cast<const uint8_t *>(state);
  auto w = [p](int32_t i) {
    uint64_t v;
    std::memcpy(&v, p + 8 * (size_t)i, 8);
    return (unsigned long long)v;
  };
  int32_t n = count < words ? count : words;
  int32_t i = 0;
  for (; i < n - 3; i += 4)
    log_printf(log, 0, u"   %3i: %16llx  %3i: %16llx  %3i: %16llx  %3i: %16llx", 0, i, w(i), i + 1, w(i + 1), i + 2,
               w(i + 2), i + 3, w(i + 3), 0);
  switch (n - i) {
    case 3:
      log_printf(log, 0, u"   %3i: %16llx  %3i: %16llx  %3i: %16llx", 0, i, w(i), i + 1, w(i + 1), i + 2, w(i + 2),
                 0);
      break;
    case 2: log_printf(log, 0, u"   %3i: %16llx  %3i: %16llx", 0, i, w(i), i + 1, w(i + 1), 0); break;
    case 1: log_printf(log, 0, u"   %3i: %16llx", 0, i, w(i), 0); break;
    default: break;
  }
  if (n < words) log_printf(log, 0, u"        Further elements omitted.", 0, 0);
}

// The result tells which path was taken: 0 nothing written, 1 bytes copied and the rest of the
// state left as it was, 2 state filled by the string alone, 3 string repeated, 4 remaining words
// derived by mixing.
int32_t seed_bytes_rule(void *state, uint64_t state_bytes, int word_bytes, const uint8_t *bytes, int32_t length,
                        uint32_t flags) {
  if (length < 1 || !bytes) return 0;
  uint8_t *s = static_cast<uint8_t *>(state);
  uint64_t b = state_bytes;
  if ((uint64_t)length >= b) {
    std::memcpy(s, bytes, (size_t)b);
    return 2;
  }
  if (flags & RNG_BYTES_REPEAT) {
    for (uint64_t at = 0; at < b; at += (uint64_t)length) {
      // The last copy is cut to the space left: a 40-byte state and a 16-byte string give copies
      // of 16, 16 and 8 bytes.
      uint64_t n = b - at < (uint64_t)length ? b - at : (uint64_t)length;
      std::memcpy(s + at, bytes, (size_t)n);
    }
    return 3;
  }
  std::memcpy(s, bytes, (size_t)length);
  if (flags & RNG_BYTES_COPY_ONLY) return 1;
  uint64_t words = b / (uint64_t)word_bytes;
  uint64_t filled;
  // The expansion needs one complete word to start from, so a shorter string is padded with zeros.
  if (length < word_bytes) {
    std::memset(s + length, 0, (size_t)(word_bytes - length));
    filled = 1;
  } else {
    filled = (uint64_t)length / (uint64_t)word_bytes;
  }
  // Each new word mixes the one `filled` places before it, so the order must ascend. With 8-byte
  // words, 16 bytes given and a 48-byte state, words 2 and 3 come from 0 and 1, then 4 and 5 from
  // 2 and 3.
  for (uint64_t i = filled; i < words; ++i) {
    if (word_bytes == 8) {
      uint64_t v;
      std::memcpy(&v, s + 8 * (i - filled), 8);
      v = fmix64(v);
      std::memcpy(s + 8 * i, &v, 8);
    } else {
      uint32_t v;
      std::memcpy(&v, s + 4 * (i - filled), 4);
      v = fmix32(v);
      std::memcpy(s + 4 * i, &v, 4);
    }
  }
  return 4;
}

uint64_t seed_from_double_rule(double x, uint64_t limit) {
  // The negated comparison also catches a NaN that is_missing does not recognise.
  if (is_missing(x) || !(x > 0.0)) return 0;
  return u64_from_double(seed_from_double(x, limit));
}

void report_degenerate_state(void) { rng_message(RNG_LEVEL_ERROR, RNG_MSG_DEGENERATE_STATE); }

}  // namespace rng

extern "C" {

void rng_empty_hook(void) {}
void rng_empty_printer(void *, int32_t) {}
int32_t always_zero_u32(void *, uint32_t) { return 0; }
int32_t always_zero_u64(void *, uint64_t) { return 0; }
int32_t always_zero_bytes(void *, const uint8_t *, int32_t, uint32_t) { return 0; }
int32_t rng_no_key_from_double(void *, double) { return 0; }

}  // extern "C"
