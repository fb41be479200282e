// What the random-number sources share behind the public interface: value
// conversions, the register steps common to every method, the state printers,
// the byte seeder and the uniform conversions over a method's raw outputs.
#ifndef ORV_RNG_RNG_INTERNAL_H
#define ORV_RNG_RNG_INTERNAL_H

#include <cmath>
#include <cstdint>
#include <cstring>

#include "host/host_api.h"
#include "frame/kernel_wrappers.h"
#include "frame/text_helpers.h"
#include "numeric/exp_pow.h"
#include "rng/rng_stream.h"

namespace rng {

constexpr double kTwo32 = 4294967296.0;
constexpr double kTwo53 = 9007199254740992.0;
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;
constexpr double kTwoM32 = 1.0 / 4294967296.0;
constexpr double kTwoM53 = 1.0 / 9007199254740992.0;
constexpr double kTwoM64 = 1.0 / 18446744073709551616.0;

// Draws of uniform32_open, uniform53_open and uniform64_open before they give up.
constexpr int kOpenDrawLimit = 99;

inline bool is_missing(double x) {
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return (bits >> 48) == 0xFFFFu;
}

inline double ordinary_missing() {
  uint64_t bits = HOST_MISSING_BITS(MISSING_CODE_STD);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// Truncation of a double to an unsigned 64-bit integer, defined for every
// input: not-a-number and values below 0 give 0, values of 2^64 and above
// give 2^64-1.
inline uint64_t u64_from_double(double x) {
  if (!(x >= 0.0)) return 0;
  if (x >= kTwo64) return UINT64_MAX;
  return (uint64_t)x;
}

// The key-from-double rule: the remainder of x by 2^bits, truncated toward
// zero, as a two's-complement word of that width (0 for not-a-number).
inline uint64_t key_word_from_double(double x, int bits) {
  double r = std::trunc(std::fmod(x, bits == 32 ? kTwo32 : kTwo64));
  if (!(r == r)) return 0;
  uint64_t w;
  if (r >= 0.0) {
    w = (uint64_t)r;
  } else if (r >= -kTwo63) {
    w = (uint64_t)(int64_t)r;
  } else {
    w = (uint64_t)(r + kTwo64);  // exact: r lies in (-2^64, -2^63)
  }
  return bits == 32 ? (w & 0xFFFFFFFFu) : w;
}

// The registration common to every method: the descriptor cleared, its
// flags, its short and wide names and description, and the method's INFO
// message.
void register_method(RngMethodDescriptor *d, const char *short_name, const char16_t *wide_name,
                     const char *description, uint64_t flags);

// state_size: reports the size through RNG_MSG_STATE_SIZE_INFO and returns it.
uint64_t report_state_size(const char *short_name, uint64_t size);

// The state printers over W words of the state.
void print_words_u32(const void *state, int32_t count, int32_t words);
void print_words_u64(const void *state, int32_t count, int32_t words);

// The byte seeder over a state of `state_bytes` bytes made of words of
// `word_bytes` (8, expanded with fmix64, or 4, expanded with fmix32).
int32_t seed_bytes_rule(void *state, uint64_t state_bytes, int word_bytes, const uint8_t *bytes, int32_t length,
                        uint32_t flags);

// seed_bytes of the methods that take no byte string (RANUNI, XORGENS): 0 for
// a length below 1, otherwise -1.
int32_t refuse_seed_bytes(void *state, const uint8_t *bytes, int32_t length, uint32_t flags);

// The double-seed rule: a missing value or a value not above 0 asks for the
// automatic seed (0 is returned); otherwise seed_from_double with the limit.
uint64_t seed_from_double_rule(double x, uint64_t limit);

// The last step of the 32-bit automatic seed: the low 31 bits of a drawn
// value, with 0 and 2147483647 replaced by 1.
uint32_t mask_seed32(uint32_t drawn);

// The Threefry block functions (20 rounds).
void threefry4x64_block(const uint64_t counter[4], const uint64_t key[4], uint64_t out[4]);
void threefry2x64_block(const uint64_t counter[2], const uint64_t key[2], uint64_t out[2]);
void threefry2x32_block(const uint32_t counter[2], const uint32_t key[2], uint32_t out[2]);

// The two forms of the 32-bit Mersenne Twister refill (the vectorised one
// where the processor has 256-bit integer instructions).
void mt32_refill_plain(void *state);
void mt32_refill_vectorised(void *state);

// Reports a state that gave only unusable outputs (bounded redraws).
void report_degenerate_state(void);

// ---------------------------------------------------------------------------
// Uniform conversions over the raw outputs of a method.

template <uint32_t (*Next)(void *)>
double u32_open(void *s) {
  for (int i = 0; i < kOpenDrawLimit; ++i) {
    uint32_t x = Next(s);
    if (x != 0) return (double)x * kTwoM32;
  }
  return 0.0;
}
template <uint32_t (*Next)(void *)>
double u32_odd(void *s) {
  return ((double)Next(s) + 0.5) * kTwoM32;
}
template <uint32_t (*Next)(void *)>
double u32_left_open(void *s) {
  return ((double)Next(s) + 1.0) * kTwoM32;
}
template <uint32_t (*Next)(void *)>
double u32_right_open(void *s) {
  return (double)Next(s) * kTwoM32;
}
template <uint32_t (*Next)(void *)>
double u32_closed(void *s) {
  uint32_t x = Next(s);
  return ((double)(x & ~1u) + ((x & 1u) ? 2.0 : 0.0)) * kTwoM32;
}

template <uint64_t (*Next)(void *)>
double u53_open(void *s) {
  for (int i = 0; i < kOpenDrawLimit; ++i) {
    uint64_t n = Next(s) >> 11;
    if (n != 0) return (double)n * kTwoM53;
  }
  return 0.0;
}
template <uint64_t (*Next)(void *)>
double u53_odd(void *s) {
  return (double)((Next(s) >> 11) | 1u) * kTwoM53;
}
template <uint64_t (*Next)(void *)>
double u53_left_open(void *s) {
  return (double)((Next(s) >> 11) + 1u) * kTwoM53;
}
template <uint64_t (*Next)(void *)>
double u53_right_open(void *s) {
  return (double)(Next(s) >> 11) * kTwoM53;
}
template <uint64_t (*Next)(void *)>
double u53_closed(void *s) {
  uint64_t n = Next(s) >> 11;
  return (double)((n & ~(uint64_t)1) + ((n & 1u) ? 2u : 0u)) * kTwoM53;
}

// (0,1): a zero output, or one that converts to 1.0, is drawn again.  The
// redraws are bounded so that a state that can only give such outputs cannot
// hold the caller for ever; at the bound the value is 0.0 and an error is
// reported.
template <uint64_t (*Next)(void *)>
double u64_open(void *s) {
  for (int i = 0; i < kOpenDrawLimit; ++i) {
    uint64_t x = Next(s);
    if (x == 0) continue;
    double v = (double)x * kTwoM64;
    if (v != 1.0) return v;
  }
  report_degenerate_state();
  return 0.0;
}
inline uint64_t fold_top(uint64_t y) { return y >= 0xFFFFFFFFFFFFFC00ull ? (y << 54) : y; }
template <uint64_t (*Next)(void *)>
double u64_odd(void *s) {
  return (double)fold_top(Next(s) | 1u) * kTwoM64;
}
template <uint64_t (*Next)(void *)>
double u64_left_open(void *s) {
  return ((double)Next(s) + 1.0) * kTwoM64;
}
template <uint64_t (*Next)(void *)>
double u64_right_open(void *s) {
  return (double)fold_top(Next(s)) * kTwoM64;
}
template <uint64_t (*Next)(void *)>
double u64_closed(void *s) {
  return (double)Next(s) * kTwoM64;
}
template <uint64_t (*Next)(void *)>
double u_dense(void *s) {
  int32_t e = -64;
  uint64_t x = Next(s);
  while (x == 0) {
    e -= 64;
    if (e < -1074) return 0.0;
    x = Next(s);
  }
  int z = __builtin_clzll(x);
  if (z > 0) {
    uint64_t y = Next(s);
    x = (x << z) | (y >> (64 - z));
    e -= z;
  }
  return scale_by_power_of_two((double)(x | 1u), e);
}

// Fills the 53- and 64-bit families and the dense uniform of a descriptor.
template <uint64_t (*Next)(void *)>
void fill_families_64(RngMethodDescriptor *d) {
  d->uniform53_open = u53_open<Next>;
  d->uniform53_odd = u53_odd<Next>;
  d->uniform53_left_open = u53_left_open<Next>;
  d->uniform53_right_open = u53_right_open<Next>;
  d->uniform53_closed = u53_closed<Next>;
  d->uniform64_open = u64_open<Next>;
  d->uniform64_odd = u64_odd<Next>;
  d->uniform64_left_open = u64_left_open<Next>;
  d->uniform64_right_open = u64_right_open<Next>;
  d->uniform64_closed = u64_closed<Next>;
  d->uniform_dense = u_dense<Next>;
  d->uniform_default = u64_open<Next>;
  d->uniform_plain = u64_closed<Next>;
}

template <uint32_t (*Next)(void *)>
void fill_family_32(RngMethodDescriptor *d) {
  d->uniform32_open = u32_open<Next>;
  d->uniform32_odd = u32_odd<Next>;
  d->uniform32_left_open = u32_left_open<Next>;
  d->uniform32_right_open = u32_right_open<Next>;
  d->uniform32_closed = u32_closed<Next>;
  d->uniform_default = u32_open<Next>;
  d->uniform_plain = u32_right_open<Next>;
}

// The low 32 bits of seed XOR (seed >> 32).
inline uint32_t fold64(uint64_t s) { return (uint32_t)(s ^ (s >> 32)); }

// The seed of a seed_u32 / seed_u64 slot after the automatic replacement of 0.
inline uint64_t seed_or_auto64(uint64_t s) { return s ? s : auto_seed64(); }
inline uint32_t seed_or_auto32(uint32_t s) { return s ? s : (uint32_t)auto_seed32(); }

// 32-bit automatic seed used by the 32-bit methods' seed_u64 and seed_double.
inline uint32_t fold_or_auto32(uint64_t s) { return s ? fold64(s) : (uint32_t)auto_seed32(); }

}  // namespace rng

#endif
