// The xorshift methods XOR128, XOR1024 and XOR4096, and XORGENS (the 4096-bit
// xorgens recurrence with a Weyl sequence).
#include "rng/rng_internal.h"

using namespace rng;

namespace {

// ---------------------------------------------------------------------------
// XOR128

struct Xor128State {
  uint64_t words[2];
};

uint64_t xor128_next(void *p) {
  Xor128State *s = static_cast<Xor128State *>(p);
  uint64_t a = s->words[0], b = s->words[1];
  uint64_t t = a ^ (a << 23);
  uint64_t r = b + (t ^ b ^ (t >> 17) ^ (b >> 26));
  s->words[0] = b;
  s->words[1] = r;
  return r;
}
uint32_t xor128_next32(void *p) { return (uint32_t)(xor128_next(p) >> 32); }
void xor128_seed(void *p, uint64_t seed) {
  Xor128State *s = static_cast<Xor128State *>(p);
  // A non-zero seed keeps the state from being all zero, a state in which every draw would be
  // zero.
  s->words[0] = seed;
  s->words[1] = fmix64(seed + 1);
}

// ---------------------------------------------------------------------------
// XOR1024 and XOR4096: N words and a position.

template <int N>
struct XorNState {
  // N must be a power of two, because positions are wrapped with the mask N - 1.
  uint64_t words[N];
  // Four bytes of padding follow the index, which brings the sizes to 136 bytes for N = 16 and 520
  // for N = 64.
  int32_t index;
};

template <int N, int A, int B, int C, uint64_t Multiplier>
uint64_t xorn_next(void *p) {
  XorNState<N> *s = static_cast<XorNState<N> *>(p);
  uint32_t i = (uint32_t)s->index & (N - 1);  // the position stays inside the words
  uint64_t s0 = s->words[i];
  i = (i + 1) & (N - 1);
  // s0 is the word at the current position and s1 the one after it. The new word replaces s1, and
  // the position moves there. After seeding, the first draw reads words 0 and 1 and rewrites word
  // 1.
  uint64_t s1 = s->words[i];
  s1 ^= s1 << A;
  s->words[i] = s1 ^ s0 ^ (s1 >> B) ^ (s0 >> C);
  s->index = (int32_t)i;
  // The multiplication shapes the output only; the stored word stays unmultiplied for the
  // recurrence.
  return s->words[i] * Multiplier;
}
template <int N>
void xorn_seed(void *p, uint64_t seed) {
  XorNState<N> *s = static_cast<XorNState<N> *>(p);
  s->index = 0;
  s->words[0] = seed;
  // The seed goes into word 0 unchanged and the others are hashes of seed + k, so nearby seeds
  // still fill the array differently.
  for (int k = 1; k < N; ++k) s->words[k] = fmix64(seed + (uint64_t)k);
}

// The arguments are the word count, the three shifts A, B and C, and the multiplier. One name for
// each method keeps its next_u32, next_u64 and family slots on the same recurrence.
#define XOR1024_NEXT xorn_next<16, 31, 11, 30, 0x106689d45497fdb5ull>
#define XOR4096_NEXT xorn_next<64, 25, 3, 49, 0x74321163eec4a005ull>

// ---------------------------------------------------------------------------
// XORGENS

constexpr uint64_t kWeyl = 0x61c8864680b583ebull;

struct XorgensState {
  uint64_t words[64];
  uint64_t weyl;
  int32_t index;
};
// 64 words, the Weyl word and the index take 524 bytes, and alignment to 8 rounds this up to 528.
static_assert(sizeof(XorgensState) == 528, "the XORGENS state is 528 bytes");

inline uint64_t xorgens_array_step(XorgensState *s) {
  // The index moves before the step, so words[i] is the oldest word, written 64 steps ago, and is
  // the one replaced.
  uint32_t i = ((uint32_t)s->index + 1) & 63;
  uint64_t t = s->words[i];
  // This word was written 53 steps ago. The mask wraps the lookup: at i = 60 it reads word 7.
  uint64_t u = s->words[(i + 11) & 63];
  t ^= t << 33;
  t ^= t >> 26;
  u ^= u << 27;
  u ^= u >> 29;
  s->words[i] = t ^ u;
  s->index = (int32_t)i;
  return s->words[i];
}
uint64_t xorgens_next(void *p) {
  XorgensState *s = static_cast<XorgensState *>(p);
  uint64_t v = xorgens_array_step(s);
  // The Weyl word advances by a constant once per draw and is combined with the output only, so it
  // never feeds back into the array.
  s->weyl += kWeyl;
  return v + (s->weyl ^ (s->weyl >> 27));
}
uint32_t xorgens_next32(void *p) { return (uint32_t)(xorgens_next(p) >> 32); }
void xorgens_seed(void *p, uint64_t seed) {
  XorgensState *s = static_cast<XorgensState *>(p);
  uint64_t v = seed;
  // The lambda captures v by reference, so each call carries on from the previous one. It maps
  // zero to zero, which is why the seed slots pass the seed through seed_or_auto64 first.
  auto mix = [&v] {
    v ^= v << 10;
    v ^= v >> 15;
    v ^= v << 4;
    v ^= v >> 13;
  };
  // These rounds spread the seed's bits through v before any array word is taken from it.
  for (int k = 0; k < 64; ++k) mix();
  uint64_t w = v;
  for (int k = 0; k < 64; ++k) {
    mix();
    w += kWeyl;
    s->words[k] = v + w;
  }
  // With the index at 63, the first step wraps to word 0.
  s->index = 63;
  // Four full passes over the array, with the results dropped. The array step is called directly
  // because xorgens_next would also advance the Weyl word, which is only stored afterwards.
  for (int k = 0; k < 256; ++k) xorgens_array_step(s);
  s->weyl = w;
}

// ---------------------------------------------------------------------------
// Seed slots over a seeding routine.

template <void (*Seed)(void *, uint64_t)>
int32_t seed_u32(void *p, uint32_t seed) {
  // The seeding routine is a template argument, so each instance is a plain function that fits the
  // descriptor slot.
  Seed(p, seed_or_auto64(seed));
  return 1;
}
template <void (*Seed)(void *, uint64_t)>
int32_t seed_u64(void *p, uint64_t seed) {
  Seed(p, seed_or_auto64(seed));
  return 2;
}
template <void (*Seed)(void *, uint64_t)>
int32_t seed_double(void *p, double x) {
  Seed(p, seed_or_auto64(seed_from_double_rule(x, UINT64_MAX)));
  return 1;
}
template <uint64_t Bytes>
int32_t seed_bytes(void *p, const uint8_t *bytes, int32_t length, uint32_t flags) {
  // The sizes passed are 16, 128 and 512, the word arrays alone; for XOR1024 and XOR4096 the index
  // lies beyond them.
  return seed_bytes_rule(p, Bytes, 8, bytes, length, flags);
}
template <int32_t Words>
void print_u32(void *p, int32_t count) {
  // The counts are the state size divided by 4, such as 34 for the 136 bytes of XOR1024, so the
  // padding after the index is included.
  print_words_u32(p, count, Words);
}
template <int32_t Words>
void print_u64(void *p, int32_t count) {
  print_words_u64(p, count, Words);
}

uint64_t xor128_size() { return report_state_size("XOR128", 16); }
uint64_t xor1024_size() { return report_state_size("XOR1024", 136); }
uint64_t xor4096_size() { return report_state_size("XOR4096", 520); }
uint64_t xorgens_size() { return report_state_size("XORGENS", 528); }

// Shared by the four registrations below; it covers the key slots and the two limits they have in
// common.
void no_keys(RngMethodDescriptor *d) {
  d->output_bits = 64;
  d->largest_seed = UINT64_MAX;
  d->key_u32 = always_zero_u32;
  d->key_u64 = always_zero_u64;
  d->key_double = rng_no_key_from_double;
  d->key2_u32 = always_zero_u32;
  d->key2_u64 = always_zero_u64;
}

}  // namespace

extern "C" {

void rng_xor128_register(RngMethodDescriptor *d) {
  register_method(d, "XOR128", u"XOR128", "64-bit XORSHIFT128+", 0x1017);
  no_keys(d);
  d->state_bytes = 16;
  d->state_bits = 128;
  d->state_size = xor128_size;
  d->print_state_u32 = print_u32<4>;
  d->print_state_u64 = print_u64<2>;
  d->seed_bytes = seed_bytes<16>;
  d->seed_u32 = seed_u32<xor128_seed>;
  d->seed_u64 = seed_u64<xor128_seed>;
  d->seed_double = seed_double<xor128_seed>;
  d->next_u32 = xor128_next32;
  d->next_u64 = xor128_next;
  fill_families_64<xor128_next>(d);
}

void rng_xor1024_register(RngMethodDescriptor *d) {
  register_method(d, "XOR1024", u"XOR1024", "64-bit XORSHIFT1024*", 0x1017);
  no_keys(d);
  d->state_bytes = 128;
  d->state_bits = 1024;
  d->state_size = xor1024_size;
  d->print_state_u32 = print_u32<34>;
  d->print_state_u64 = print_u64<17>;
  d->seed_bytes = seed_bytes<128>;
  d->seed_u32 = seed_u32<xorn_seed<16>>;
  d->seed_u64 = seed_u64<xorn_seed<16>>;
  d->seed_double = seed_double<xorn_seed<16>>;
  // A lambda without captures converts to the function pointer that the slot needs. It keeps the
  // high half of a full 64-bit draw.
  d->next_u32 = [](void *p) { return (uint32_t)(XOR1024_NEXT(p) >> 32); };
  d->next_u64 = XOR1024_NEXT;
  fill_families_64<XOR1024_NEXT>(d);
}

void rng_xor4096_register(RngMethodDescriptor *d) {
  register_method(d, "XOR4096", u"XOR4096", "64-bit XORSHIFT4096*", 0x1017);
  no_keys(d);
  d->state_bytes = 512;
  d->state_bits = 4096;
  d->state_size = xor4096_size;
  d->print_state_u32 = print_u32<130>;
  d->print_state_u64 = print_u64<65>;
  d->seed_bytes = seed_bytes<512>;
  d->seed_u32 = seed_u32<xorn_seed<64>>;
  d->seed_u64 = seed_u64<xorn_seed<64>>;
  d->seed_double = seed_double<xorn_seed<64>>;
  d->next_u32 = [](void *p) { return (uint32_t)(XOR4096_NEXT(p) >> 32); };
  d->next_u64 = XOR4096_NEXT;
  fill_families_64<XOR4096_NEXT>(d);
}

void rng_xorgens_register(RngMethodDescriptor *d) {
  register_method(d, "XORGENS", u"XORGENS", "64-bit XORGENS*", 0x1013);
  no_keys(d);
  d->state_size = xorgens_size;
  d->print_state_u32 = print_u32<132>;
  d->print_state_u64 = print_u64<66>;
  // XORGENS takes no byte seeds, so its state can be seeded only through xorgens_seed, which also
  // sets the index and the Weyl word.
  d->seed_bytes = refuse_seed_bytes;
  d->seed_u32 = seed_u32<xorgens_seed>;
  d->seed_u64 = seed_u64<xorgens_seed>;
  d->seed_double = seed_double<xorgens_seed>;
  d->next_u32 = xorgens_next32;
  d->next_u64 = xorgens_next;
  fill_families_64<xorgens_next>(d);
}

}  // extern "C"
