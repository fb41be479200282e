// The PCG methods PCG32I and PCG64I: a congruential step with an odd
// increment chosen by the key, and the RXS M XS output of the new state.
#include "rng/rng_internal.h"

using namespace rng;

namespace {

// Fills in the descriptors of two small generators, one on 32-bit and one on 64-bit arithmetic,
// each holding a state and an increment. Integer and double seeds set both fields, a key then
// moves the stream to another odd increment, and a draw advances the state and scrambles the new
// value into the output. A key must follow the seed, which puts the increment back to 1. All
// arithmetic wraps at the word size, and draws of 0 are delivered.
struct Pcg32State {
  uint32_t state;
  uint32_t increment;
};
struct Pcg64State {
  uint64_t state;
  uint64_t increment;
};

// The odd increment and a multiplier that is 1 modulo 4 take the state through all 2^32 values
// before it repeats. The top four bits choose a shift from 4 to 19: pcg32_seed(1) leaves state 2,
// the first step gives 1495592811, its top bits are 5 and the shift is 9.
uint32_t pcg32_next(void *p) {
  Pcg32State *s = static_cast<Pcg32State *>(p);
  s->state = s->state * 747796405u + s->increment;
  uint32_t x = s->state;
  uint32_t y = ((x >> ((x >> 28) + 4u)) ^ x) * 277803737u;
  return y ^ (y >> 22);
}
uint64_t pcg32_next64(void *p) {
  // Drawn in its own statement because the operands of | have no fixed order of evaluation; the
  // first draw must be the high half.
  uint64_t a = pcg32_next(p);
  return (a << 32) | pcg32_next(p);
}

// The same scheme at 64 bits: the top five bits choose a shift from 5 to 36.
uint64_t pcg64_next(void *p) {
  Pcg64State *s = static_cast<Pcg64State *>(p);
  s->state = s->state * 6364136223846793005ull + s->increment;
  uint64_t x = s->state;
  uint64_t y = ((x >> ((x >> 59) + 5u)) ^ x) * 12605985483714917081ull;
  return y ^ (y >> 43);
}
uint32_t pcg64_next32(void *p) { return (uint32_t)(pcg64_next(p) >> 32); }

// The state starts at seed plus increment, so the largest seed wraps to 0, which is a valid state
// because the increment is never 0.
void pcg32_seed(void *p, uint32_t seed) {
  Pcg32State *s = static_cast<Pcg32State *>(p);
  s->increment = 1;
  s->state = seed + 1u;
}
void pcg64_seed(void *p, uint64_t seed) {
  Pcg64State *s = static_cast<Pcg64State *>(p);
  s->increment = 1;
  s->state = seed + 1u;
}
// Doubling and adding 1 keeps the increment odd, and adding 2k keeps the state at seed plus
// increment: seed 5 gives state 6, and key 3 makes the increment 7 and the state 12. A second call
// without a new seed replaces the increment but adds to the state again. The top bit of k is lost
// in the doubling.
void pcg32_key(void *p, uint32_t k) {
  Pcg32State *s = static_cast<Pcg32State *>(p);
  s->increment = 2u * k + 1u;
  s->state += 2u * k;
}
void pcg64_key(void *p, uint64_t k) {
  Pcg64State *s = static_cast<Pcg64State *>(p);
  s->increment = 2u * k + 1u;
  s->state += 2u * k;
}

int32_t pcg32_seed_u32(void *p, uint32_t seed) {
  pcg32_seed(p, seed_or_auto32(seed));
  return 2;
}
int32_t pcg32_seed_u64(void *p, uint64_t seed) {
  pcg32_seed(p, fold_or_auto32(seed));
  return 1;
}
int32_t pcg32_seed_double(void *p, double x) {
  // An automatic seed takes over when the rule gives 0.
  uint32_t s = (uint32_t)seed_from_double_rule(x, 0xFFFFFFFFull);
  pcg32_seed(p, s ? s : (uint32_t)auto_seed32());
  return 1;
}
int32_t pcg32_key_u32(void *p, uint32_t k) {
  if (k == 0) return 0;
  pcg32_key(p, k);
  return 2;
}
int32_t pcg32_key_u64(void *p, uint64_t k) {
  if (k == 0) return 0;
  // Only the low half is used; if it is 0 the stream stays as it was, but the return is still 1.
  if ((uint32_t)k != 0) pcg32_key(p, (uint32_t)k);
  return 1;
}
int32_t pcg32_key_double(void *p, double x) {
  if (is_missing(x) || x == 0.0) return 0;
  uint32_t k = (uint32_t)key_word_from_double(x, 32);
  if (k != 0) pcg32_key(p, k);
  return 1;
}

// Here 64 bits is the method's own width, so the 32-bit forms return 1 and the 64-bit forms 2.
int32_t pcg64_seed_u32(void *p, uint32_t seed) {
  pcg64_seed(p, seed_or_auto64(seed));
  return 1;
}
int32_t pcg64_seed_u64(void *p, uint64_t seed) {
  pcg64_seed(p, seed_or_auto64(seed));
  return 2;
}
int32_t pcg64_seed_double(void *p, double x) {
  pcg64_seed(p, seed_or_auto64(seed_from_double_rule(x, UINT64_MAX)));
  return 1;
}
int32_t pcg64_key_u32(void *p, uint32_t k) {
  if (k == 0) return 0;
  pcg64_key(p, k);
  return 1;
}
int32_t pcg64_key_u64(void *p, uint64_t k) {
  if (k == 0) return 0;
  pcg64_key(p, k);
  return 2;
}
int32_t pcg64_key_double(void *p, double x) {
  if (is_missing(x) || x == 0.0) return 0;
  uint64_t k = key_word_from_double(x, 64);
  if (k != 0) pcg64_key(p, k);
  return 1;
}

int32_t pcg32_seed_bytes(void *p, const uint8_t *bytes, int32_t length, uint32_t flags) {
  // The length of 4 covers the state field alone, not the increment.
  return seed_bytes_rule(p, 4, 4, bytes, length, flags);
}
int32_t pcg64_seed_bytes(void *p, const uint8_t *bytes, int32_t length, uint32_t flags) {
  return seed_bytes_rule(p, 8, 8, bytes, length, flags);
}
// The counts span both fields: two 32-bit words or one 64-bit word for the small generator, twice
// that for the large one.
void print2_u32(void *p, int32_t count) { print_words_u32(p, count, 2); }
void print1_u64(void *p, int32_t count) { print_words_u64(p, count, 1); }
void print4_u32(void *p, int32_t count) { print_words_u32(p, count, 4); }
void print2_u64(void *p, int32_t count) { print_words_u64(p, count, 2); }
uint64_t pcg32_size() { return report_state_size("PCG32I", 8); }
uint64_t pcg64_size() { return report_state_size("PCG64I", 16); }

}  // namespace

extern "C" {

void rng_pcg32i_register(RngMethodDescriptor *d) {
  register_method(d, "PCG32I", u"PCG32I", "32-bit PCG32i", 0x82F);
  d->state_bytes = 4;
  d->state_bits = 32;
  d->output_bits = 32;
  d->largest_seed = 0xFFFFFFFFull;
  // One bit less than the seed, since k and k + 2^31 give the same increment and state.
  d->largest_key = 0x7FFFFFFFull;
  d->state_size = pcg32_size;
  d->print_state_u32 = print2_u32;
  d->print_state_u64 = print1_u64;
  d->seed_bytes = pcg32_seed_bytes;
  d->seed_u32 = pcg32_seed_u32;
  d->seed_u64 = pcg32_seed_u64;
  d->seed_double = pcg32_seed_double;
  d->key_u32 = pcg32_key_u32;
  d->key_u64 = pcg32_key_u64;
  d->key_double = pcg32_key_double;
  d->key2_u32 = always_zero_u32;
  d->key2_u64 = always_zero_u64;
  d->next_u32 = pcg32_next;
  d->next_u64 = pcg32_next64;
  fill_family_32<pcg32_next>(d);
}

void rng_pcg64i_register(RngMethodDescriptor *d) {
  register_method(d, "PCG64I", u"PCG64I", "64-bit PCG64i", 0x1057);
  d->state_bytes = 8;
  d->state_bits = 64;
  d->output_bits = 64;
  d->largest_seed = UINT64_MAX;
  // Keys stop at 63 bits, as the doubling in pcg64_key drops the top one.
  d->largest_key = 0x7FFFFFFFFFFFFFFFull;
  d->state_size = pcg64_size;
  d->print_state_u32 = print4_u32;
  d->print_state_u64 = print2_u64;
  d->seed_bytes = pcg64_seed_bytes;
  d->seed_u32 = pcg64_seed_u32;
  d->seed_u64 = pcg64_seed_u64;
  d->seed_double = pcg64_seed_double;
  d->key_u32 = pcg64_key_u32;
  d->key_u64 = pcg64_key_u64;
  d->key_double = pcg64_key_double;
  d->key2_u32 = always_zero_u32;
  d->key2_u64 = always_zero_u64;
  d->next_u32 = pcg64_next32;
  d->next_u64 = pcg64_next;
  fill_families_64<pcg64_next>(d);
}

}  // extern "C"
