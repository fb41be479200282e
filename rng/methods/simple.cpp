// The one-word methods: XOR64 (xorshift64*), MH3 (the MurmurHash3 finaliser
// iterated), the subtract-key methods SUBKEY32 and SUBKEY64, and RANUNI (the
// multiplicative congruential generator modulo 2^31-1).
#include "rng/rng_internal.h"

using namespace rng;

namespace {

// ---------------------------------------------------------------------------
// Seed operations of the methods whose state begins with one 64-bit word
// (XOR64, MH3, SUBKEY64).

int32_t word64_seed_u32(void *p, uint32_t seed) {
  // The seed passes through seed_or_auto64 because a zero word is a fixed point of XOR64: each
  // shift and XOR of zero gives zero again, and so does the multiplication.
  uint64_t v = seed_or_auto64(seed);
  // Only the first 8 bytes are written. SUBKEY64 keeps its key in the next 8 bytes, so seeding
  // leaves that key as it was.
  std::memcpy(p, &v, 8);
  return 1;
}
int32_t word64_seed_u64(void *p, uint64_t seed) {
  uint64_t v = seed_or_auto64(seed);
  std::memcpy(p, &v, 8);
  // The return code tells how the argument fitted: 2 when its width is the method's own word, 1
  // when it had to be widened, narrowed or converted. The key setters below follow the same rule,
  // with 0 for a refusal.
  return 2;
}
int32_t word64_seed_double(void *p, double x) {
  uint64_t v = seed_or_auto64(seed_from_double_rule(x, UINT64_MAX));
  std::memcpy(p, &v, 8);
  return 1;
}
int32_t word64_seed_bytes(void *p, const uint8_t *bytes, int32_t length, uint32_t flags) {
  // The first 8 agrees with state_bytes in common_64. For SUBKEY64 that covers the value but not
  // the key, although its whole state is 16 bytes.
  return seed_bytes_rule(p, 8, 8, bytes, length, flags);
}

// Seed operations of the methods whose state begins with one 32-bit word
// (SUBKEY32, RANUNI).
int32_t word32_seed_u32(void *p, uint32_t seed) {
  uint32_t v = seed_or_auto32(seed);
  std::memcpy(p, &v, 4);
  return 2;
}
int32_t word32_seed_u64(void *p, uint64_t seed) {
  uint32_t v = fold_or_auto32(seed);
  std::memcpy(p, &v, 4);
  return 1;
}
int32_t word32_seed_double(void *p, double x) {
  uint32_t v = (uint32_t)seed_from_double_rule(x, 0xFFFFFFFFull);
  // The zero test comes after the conversion, so it sees the 32-bit word that is really stored.
  // RANUNI multiplies its word, so a stored zero would give zero for every later draw.
  if (v == 0) v = (uint32_t)auto_seed32();
  std::memcpy(p, &v, 4);
  return 1;
}

// ---------------------------------------------------------------------------
// XOR64

uint64_t xor64_next(void *p) {
  uint64_t *s = static_cast<uint64_t *>(p);
  uint64_t x = *s;
  // The three shifts work on the state alone. From state 1, the first leaves 1, the second gives
  // 0x2000001, and the third changes nothing because 0x2000001 >> 27 is 0.
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  *s = x;
  // The product is returned but not stored. Feeding it back into the state would give a different
  // sequence.
  return x * 0x2545F4914F6CDD1Dull;
}
// The high half is taken because the lowest bit of the product is just the lowest bit of the
// state, the multiplier being odd. Each 32-bit draw uses up a whole 64-bit step.
uint32_t xor64_next32(void *p) { return (uint32_t)(xor64_next(p) >> 32); }
uint64_t xor64_size() { return report_state_size("XOR64", 8); }
void print2_u32(void *p, int32_t count) { print_words_u32(p, count, 2); }
void print1_u64(void *p, int32_t count) { print_words_u64(p, count, 1); }

// ---------------------------------------------------------------------------
// MH3

uint64_t mh3_next(void *p) {
  uint64_t *s = static_cast<uint64_t *>(p);
  *s = fmix64(*s);
  // State and output are the same word here, so each output is the finaliser applied to the one
  // before it.
  return *s;
}
uint32_t mh3_next32(void *p) { return (uint32_t)(mh3_next(p) >> 32); }
uint64_t mh3_size() { return report_state_size("MH3", 8); }

// ---------------------------------------------------------------------------
// SUBKEY64

struct Subkey64State {
  // The value must stay first, because the word64 seed functions write to offset 0 without knowing
  // this type.
  uint64_t value;
  uint64_t key;
};

uint64_t subkey64_next(void *p) {
  Subkey64State *s = static_cast<Subkey64State *>(p);
  // Unsigned subtraction wraps modulo 2^64. With value 10 and key 3 the draws are 7, 4, 1 and then
  // 2^64-2. A zero key would return the same value forever, which is why the key setters turn it
  // away.
  s->value -= s->key;
  return s->value;
}
uint32_t subkey64_next32(void *p) { return (uint32_t)(subkey64_next(p) >> 32); }
int32_t subkey64_key_u32(void *p, uint32_t k) {
  // A refused key returns 0 and leaves the earlier key in place.
  if (k == 0) return 0;
  static_cast<Subkey64State *>(p)->key = k;
  return 1;
}
int32_t subkey64_key_u64(void *p, uint64_t k) {
  if (k == 0) return 0;
  static_cast<Subkey64State *>(p)->key = k;
  return 2;
}
int32_t subkey64_key_double(void *p, double x) {
  if (is_missing(x) || x == 0.0) return 0;
  static_cast<Subkey64State *>(p)->key = key_word_from_double(x, 64);
  return 1;
}
uint64_t subkey64_size() { return report_state_size("SUBKEY64", 16); }
void print4_u32(void *p, int32_t count) { print_words_u32(p, count, 4); }
void print2_u64(void *p, int32_t count) { print_words_u64(p, count, 2); }

// ---------------------------------------------------------------------------
// SUBKEY32

struct Subkey32State {
  uint32_t value;
  uint32_t key;
};

uint32_t subkey32_next(void *p) {
  Subkey32State *s = static_cast<Subkey32State *>(p);
  s->value -= s->key;
  return s->value;
}
uint64_t subkey32_next64(void *p) {
  // The first draw is taken in its own statement because C++ does not fix the order in which the
  // operands of | are evaluated. With value 10 and key 3 the result is 0x0000000700000004.
  uint64_t a = subkey32_next(p);
  return (a << 32) | subkey32_next(p);
}
int32_t subkey32_key_u32(void *p, uint32_t k) {
  if (k == 0) return 0;
  static_cast<Subkey32State *>(p)->key = k;
  return 2;
}
int32_t subkey32_key_u64(void *p, uint64_t k) {
  if (k == 0) return 0;
  static_cast<Subkey32State *>(p)->key = (uint32_t)k;
  return 1;
}
int32_t subkey32_key_double(void *p, double x) {
  if (is_missing(x) || x == 0.0) return 0;
  static_cast<Subkey32State *>(p)->key = (uint32_t)key_word_from_double(x, 32);
  return 1;
}
int32_t subkey32_seed_bytes(void *p, const uint8_t *bytes, int32_t length, uint32_t flags) {
  // The 4 bytes are the value word; the key behind it is not part of a byte seed.
  return seed_bytes_rule(p, 4, 4, bytes, length, flags);
}
uint64_t subkey32_size() { return report_state_size("SUBKEY32", 8); }
void print1_u32(void *p, int32_t count) { print_words_u32(p, count, 1); }
// RANUNI's 4-byte state holds no whole 64-bit word, hence the zero.
void print0_u64(void *p, int32_t count) { print_words_u64(p, count, 0); }

// ---------------------------------------------------------------------------
// RANUNI

uint32_t ranuni_next(void *p) {
  uint32_t *s = static_cast<uint32_t *>(p);
  // The multiplier is below 2^29 and the state below 2^32, so the product stays below 2^61 and
  // cannot overflow.
  uint64_t product = 397204094ull * *s;
  // Since 2^31 is 1 modulo 2^31-1, adding the high part to the low 31 bits keeps the remainder
  // without a division. State 6 gives 2383224564, which splits into 1 and 235740916, so x is
  // 235740917.
  uint64_t x = (product & 0x7FFFFFFFu) + (product >> 31);
  // One subtraction is enough: even for a full 32-bit seed the sum is below twice the modulus. The
  // result lies in 0 to 2^31-2.
  if (x >= 0x7FFFFFFFu) x -= 0x7FFFFFFFu;
  *s = (uint32_t)x;
  return (uint32_t)x;
}
uint64_t ranuni_next64(void *p) {
  // Each half holds a 31-bit draw, so bits 63 and 31 of the result are always zero.
  uint64_t a = ranuni_next(p);
  return (a << 32) | ranuni_next(p);
}
// The largest draw is 2^31-2, so the quotient stays below 1.
double ranuni_step(void *p) { return (double)ranuni_next(p) / 2147483647.0; }
int32_t refuse_bytes(void *, const uint8_t *, int32_t length, uint32_t) { return length < 1 ? 0 : -1; }
uint64_t ranuni_size() { return report_state_size("RANUNI", 4); }

// Fills the slots with key setters for a method that takes no key. SUBKEY64 replaces three of
// them, so its own assignments have to follow this call.
void common_64(RngMethodDescriptor *d) {
  d->state_bytes = 8;
  d->state_bits = 64;
  d->output_bits = 64;
  d->largest_seed = UINT64_MAX;
  d->seed_bytes = word64_seed_bytes;
  d->seed_u32 = word64_seed_u32;
  d->seed_u64 = word64_seed_u64;
  d->seed_double = word64_seed_double;
  d->key_u32 = always_zero_u32;
  d->key_u64 = always_zero_u64;
  d->key_double = rng_no_key_from_double;
  d->key2_u32 = always_zero_u32;
  d->key2_u64 = always_zero_u64;
}

}  // namespace

extern "C" {

void rng_xor64_register(RngMethodDescriptor *d) {
  register_method(d, "XOR64", u"XOR64", "64-bit XORSHIFT64*", 0x1017);
  common_64(d);
  d->state_size = xor64_size;
  d->print_state_u32 = print2_u32;
  d->print_state_u64 = print1_u64;
  d->next_u32 = xor64_next32;
  d->next_u64 = xor64_next;
  fill_families_64<xor64_next>(d);
}

void rng_mh3_register(RngMethodDescriptor *d) {
  register_method(d, "MH3", u"MH3", "64-bit Murmur Hash 3", 0x1017);
  common_64(d);
  d->state_size = mh3_size;
  d->print_state_u32 = print2_u32;
  d->print_state_u64 = print1_u64;
  d->next_u32 = mh3_next32;
  d->next_u64 = mh3_next;
  fill_families_64<mh3_next>(d);
}

void rng_subkey64_register(RngMethodDescriptor *d) {
  register_method(d, "SUBKEY64", u"SUBKEY64", "64-bit Subtract Key", 0x1057);
  common_64(d);
  d->largest_key = UINT64_MAX;
  d->state_size = subkey64_size;
  d->print_state_u32 = print4_u32;
  d->print_state_u64 = print2_u64;
  d->key_u32 = subkey64_key_u32;
  d->key_u64 = subkey64_key_u64;
  d->key_double = subkey64_key_double;
  d->next_u32 = subkey64_next32;
  d->next_u64 = subkey64_next;
  fill_families_64<subkey64_next>(d);
}

void rng_subkey32_register(RngMethodDescriptor *d) {
  register_method(d, "SUBKEY32", u"SUBKEY32", "32-bit Subtract Key", 0x82F);
  // These two sizes describe the value word only, while subkey32_size reports 8 bytes because it
  // counts the key as well.
  d->state_bytes = 4;
  d->state_bits = 32;
  d->output_bits = 32;
  d->largest_seed = 0xFFFFFFFFull;
  d->largest_key = 0xFFFFFFFFull;
  d->state_size = subkey32_size;
  d->print_state_u32 = print2_u32;
  d->print_state_u64 = print1_u64;
  d->seed_bytes = subkey32_seed_bytes;
  d->seed_u32 = word32_seed_u32;
  d->seed_u64 = word32_seed_u64;
  d->seed_double = word32_seed_double;
  d->key_u32 = subkey32_key_u32;
  d->key_u64 = subkey32_key_u64;
  d->key_double = subkey32_key_double;
  d->key2_u32 = always_zero_u32;
  d->key2_u64 = always_zero_u64;
  d->next_u32 = subkey32_next;
  d->next_u64 = subkey32_next64;
  fill_family_32<subkey32_next>(d);
}

void rng_ranuni_register(RngMethodDescriptor *d) {
  register_method(d, "RANUNI", u"RANUNI", nullptr, 0x80A);
  d->output_bits = 31;
  d->largest_seed = 0xFFFFFFFFull;
  d->state_size = ranuni_size;
  d->print_state_u32 = print1_u32;
  d->print_state_u64 = print0_u64;
  d->seed_bytes = refuse_bytes;
  d->seed_u32 = word32_seed_u32;
  d->seed_u64 = word32_seed_u64;
  d->seed_double = word32_seed_double;
  d->key_u32 = always_zero_u32;
  d->key_u64 = always_zero_u64;
  d->key_double = rng_no_key_from_double;
  d->key2_u32 = always_zero_u32;
  d->key2_u64 = always_zero_u64;
  d->next_u32 = ranuni_next;
  d->next_u64 = ranuni_next64;
  fill_family_32<ranuni_next>(d);
  // Assigned after fill_family_32 so that the division by 2^31-1 is what remains in this slot.
  d->uniform_native = ranuni_step;
}

}  // extern "C"

// Shared with the xorshift methods' file.
namespace rng {
// refuse_bytes has internal linkage, so this wrapper makes it reachable from other files; XORGENS
// puts it in its seed_bytes slot. It writes nothing to the state, and returns 0 for a length below
// 1 and -1 otherwise.
int32_t refuse_seed_bytes(void *p, const uint8_t *bytes, int32_t length, uint32_t flags) {
  return refuse_bytes(p, bytes, length, flags);
}
}  // namespace rng
