// The counter-based Threefry methods FRY4X64, FRY2X64 and FRY2X32: the
// 20-round Threefry block functions over a counter under a key, drawn word by
// word from the buffered block.
#include "rng/rng_internal.h"

using namespace rng;

namespace {

// r must lie between 1 and 63, because a shift by 64 is undefined. The rotation tables below stay
// between 5 and 58.
inline uint64_t rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

// ---------------------------------------------------------------------------
// Blocks

void block4x64(const uint64_t counter[4], const uint64_t key[4], uint64_t out[4]) {
  // ra serves the pair that contains x[0] and rb the pair that contains x[2]. Both tables repeat
  // after 8 rounds.
  static const int ra[8] = {14, 52, 23, 5, 25, 46, 58, 32};
  static const int rb[8] = {16, 57, 40, 37, 33, 12, 22, 32};
  // The fifth schedule word is the XOR of a fixed constant and all four key words, so a change in
  // one key word reaches two schedule words.
  uint64_t ks[5] = {key[0], key[1], key[2], key[3], 0x1BD11BDAA9FC1A22ull ^ key[0] ^ key[1] ^ key[2] ^ key[3]};
  uint64_t x[4];
  for (int i = 0; i < 4; ++i) x[i] = counter[i] + ks[i];
#pragma GCC unroll 20
  for (int r = 0; r < 20; ++r) {
    int a = ra[r % 8], b = rb[r % 8];
    // Even rounds mix words 0 with 1 and 2 with 3; odd rounds mix 0 with 3 and 2 with 1. Changing
    // the pairs stands in for moving the words around between rounds.
    if (r % 2 == 0) {
      x[0] += x[1];
      // The XOR needs the sum just computed on the line above, so these two lines cannot be
      // swapped.
      x[1] = rotl64(x[1], a) ^ x[0];
      x[2] += x[3];
      x[3] = rotl64(x[3], b) ^ x[2];
    } else {
      x[0] += x[3];
      x[3] = rotl64(x[3], a) ^ x[0];
      x[2] += x[1];
      x[1] = rotl64(x[1], b) ^ x[2];
    }
    // True after rounds 3, 7, 11, 15 and 19, which makes s run from 1 to 5.
    if (r % 4 == 3) {
      uint64_t s = (uint64_t)(r / 4 + 1);
      // The schedule is rotated by s. After round 7, s is 2 and the words get ks[2], ks[3], ks[4]
      // and ks[0].
      for (int i = 0; i < 4; ++i) x[i] += ks[(s + i) % 5];
      // Adding s keeps the injections distinct: at s = 5 the rotation is back at ks[0] to ks[3],
      // the words used before the first round.
      x[3] += s;
    }
  }
  for (int i = 0; i < 4; ++i) out[i] = x[i];
}

// With only two words there is one pair, so no change of partners is needed and one rotation table
// is enough. The schedule has three words.
void block2x64(const uint64_t counter[2], const uint64_t key[2], uint64_t out[2]) {
  static const int rot[8] = {16, 42, 12, 31, 16, 32, 24, 21};
  uint64_t ks[3] = {key[0], key[1], 0x1BD11BDAA9FC1A22ull ^ key[0] ^ key[1]};
  uint64_t x0 = counter[0] + ks[0], x1 = counter[1] + ks[1];
#pragma GCC unroll 20
  for (int r = 0; r < 20; ++r) {
    x0 += x1;
    x1 = rotl64(x1, rot[r % 8]) ^ x0;
    if (r % 4 == 3) {
      uint64_t s = (uint64_t)(r / 4 + 1);
      // The schedule is taken modulo 3 here: after round 7, s is 2, so x0 gets ks[2] and x1 gets
      // ks[0].
      x0 += ks[s % 3];
      x1 += ks[(s + 1) % 3];
      x1 += s;
    }
  }
  out[0] = x0;
  out[1] = x1;
}

void block2x32(const uint32_t counter[2], const uint32_t key[2], uint32_t out[2]) {
  static const int rot[8] = {13, 15, 26, 6, 17, 29, 16, 24};
  // This constant is the upper half of the one used in the 64-bit blocks.
  uint32_t ks[3] = {key[0], key[1], 0x1BD11BDAu ^ key[0] ^ key[1]};
  uint32_t x0 = counter[0] + ks[0], x1 = counter[1] + ks[1];
#pragma GCC unroll 20
  for (int r = 0; r < 20; ++r) {
    x0 += x1;
    x1 = rotl32(x1, rot[r % 8]) ^ x0;
    if (r % 4 == 3) {
      uint32_t s = (uint32_t)(r / 4 + 1);
      x0 += ks[s % 3];
      x1 += ks[(s + 1) % 3];
      x1 += s;
    }
  }
  out[0] = x0;
  out[1] = x1;
}

}  // namespace

namespace rng {
// The three functions here give the file-local blocks external linkage. They take the counter and
// key directly and need no generator state.
void threefry4x64_block(const uint64_t counter[4], const uint64_t key[4], uint64_t out[4]) {
  block4x64(counter, key, out);
}
void threefry2x64_block(const uint64_t counter[2], const uint64_t key[2], uint64_t out[2]) {
  block2x64(counter, key, out);
}
void threefry2x32_block(const uint32_t counter[2], const uint32_t key[2], uint32_t out[2]) {
  block2x32(counter, key, out);
}
}  // namespace rng

namespace {

// ---------------------------------------------------------------------------
// States and draws

template <typename Word, int N>
struct FryState {
  Word counter[N];
  Word key[N];
  Word output[N];
  // The index has the same type as the other words, so the structure has no padding: 13 words of 8
  // bytes for FRY4X64, and 7 words for each two-word method.
  Word index;
};
typedef FryState<uint64_t, 4> Fry4x64State;
typedef FryState<uint64_t, 2> Fry2x64State;
typedef FryState<uint32_t, 2> Fry2x32State;
// The same sizes appear as literals in the size functions and, as word counts, in the print slots
// below, so a change of layout must be carried over to both.
static_assert(sizeof(Fry4x64State) == 104 && sizeof(Fry2x64State) == 56 && sizeof(Fry2x32State) == 28,
              "Threefry state sizes");

// The overloads choose the block function by state type, which lets draw and the position
// functions simply call block(s).
inline void block(Fry4x64State *s) { block4x64(s->counter, s->key, s->output); }
inline void block(Fry2x64State *s) { block2x64(s->counter, s->key, s->output); }
inline void block(Fry2x32State *s) { block2x32(s->counter, s->key, s->output); }

template <typename State, typename Word, int N>
Word draw(void *p) {
  State *s = static_cast<State *>(p);
  if (s->index >= (Word)N) s->index = 0;  // a position outside the block starts it afresh
  // The block is computed only when its first word is drawn. A key set after seeding therefore
  // takes effect on the next draw, while one set in the middle of a block waits until the buffered
  // words are used up.
  if (s->index == 0) block(s);
  Word r = s->output[s->index];
  if (++s->index == (Word)N) {
    s->index = 0;
    // Adds 1 to the counter as one long number, lowest word first, and moves to the next word only
    // if this one wrapped to zero. For two words, {2^64-1, 0} becomes {0, 1}.
    for (int i = 0; i < N && ++s->counter[i] == 0; ++i) {
    }
  }
  return r;
}

uint64_t fry4_next64(void *p) { return draw<Fry4x64State, uint64_t, 4>(p); }
uint32_t fry4_next32(void *p) { return (uint32_t)(fry4_next64(p) >> 32); }
uint64_t fry2_next64(void *p) { return draw<Fry2x64State, uint64_t, 2>(p); }
uint32_t fry2_next32(void *p) { return (uint32_t)(fry2_next64(p) >> 32); }
uint32_t fry32_next32(void *p) { return draw<Fry2x32State, uint32_t, 2>(p); }
uint64_t fry32_next64(void *p) {
  // The earlier draw becomes the high half; the separate statement fixes the order of the two
  // draws.
  uint64_t a = fry32_next32(p);
  return (a << 32) | fry32_next32(p);
}

// Positioning: a position counts words from the start of counter 0, so the
// block is position / words-per-block and the index within it the remainder.
void fry4_position(void *p, uint64_t position) {
  Fry4x64State *s = static_cast<Fry4x64State *>(p);
  // Position 6 gives counter 1 and index 2, the third word of that block. Only counter word 0 is
  // set, the higher words keep their values. A freshly seeded state has counter 1 and index 0,
  // which is position 4 here.
  s->counter[0] = position >> 2;
  s->index = position & 3u;
  // draw fills the buffer only at index 0, so a start inside a block must compute it now or stale
  // words would be returned.
  if (s->index != 0) block(s);
}
void fry2_position(void *p, uint64_t position) {
  Fry2x64State *s = static_cast<Fry2x64State *>(p);
  s->counter[0] = position >> 1;
  s->index = position & 1u;
  if (s->index != 0) block(s);
}
void fry32_position(void *p, uint32_t position) {
  Fry2x32State *s = static_cast<Fry2x32State *>(p);
  s->counter[0] = position >> 1;
  s->index = position & 1u;
  if (s->index != 0) block(s);
}

// ---------------------------------------------------------------------------
// Seeds and keys

template <typename State, int N>
void seed64(void *p, uint64_t seed) {
  // Rewrites the whole state: the seed itself becomes key word 0 and the other key words are
  // hashes of seed + i. Keys must therefore be applied after seeding, because this wipes out their
  // effect.
  State *s = static_cast<State *>(p);
  s->key[0] = seed;
  for (int i = 1; i < N; ++i) s->key[i] = fmix64(seed + (uint64_t)i);
  for (int i = 0; i < N; ++i) {
    s->counter[i] = i == 0 ? 1 : 0;
    // Draws do not depend on this, since index 0 makes the first one recompute the block. It keeps
    // old output words out of a printed state.
    s->output[i] = 0;
  }
  s->index = 0;
}
void seed32(void *p, uint32_t seed) {
  Fry2x32State *s = static_cast<Fry2x32State *>(p);
  s->key[0] = seed;
  s->key[1] = fmix32(seed + 1u);
  s->counter[0] = 1;
  s->counter[1] = 0;
  s->output[0] = s->output[1] = 0;
  s->index = 0;
}

template <typename State, int N>
int32_t seed_u32(void *p, uint32_t seed) {
  seed64<State, N>(p, seed_or_auto64(seed));
  return 1;
}
template <typename State, int N>
int32_t seed_u64(void *p, uint64_t seed) {
  seed64<State, N>(p, seed_or_auto64(seed));
  return 2;
}
template <typename State, int N>
int32_t seed_double(void *p, double x) {
  seed64<State, N>(p, seed_or_auto64(seed_from_double_rule(x, UINT64_MAX)));
  return 1;
}

// The key goes into key word 1 (all three methods).
template <typename State>
int32_t key_u64(void *p, uint64_t k) {
  if (k == 0) return 0;
  // The key is XORed in, so successive keys combine instead of replacing each other, and the same
  // key applied twice cancels out.
  static_cast<State *>(p)->key[1] ^= fmix64(k);
  return 2;
}
template <typename State>
int32_t key_u32(void *p, uint32_t k) {
  if (k == 0) return 0;
  // k is widened before hashing, so a key of 5 changes the state exactly as it does through
  // key_u64; only the return code differs.
  static_cast<State *>(p)->key[1] ^= fmix64(k);
  return 1;
}
template <typename State>
int32_t key_double(void *p, double x) {
  if (is_missing(x) || x == 0.0) return 0;
  uint64_t k = key_word_from_double(x, 64);
  // A non-zero x may still convert to a zero key word. The key is then left alone, but the call
  // returns 1.
  if (k != 0) static_cast<State *>(p)->key[1] ^= fmix64(k);
  return 1;
}

// FRY4X64's second key word goes into key word 2.
int32_t fry4_key2_u64(void *p, uint64_t k) {
  // Unlike the first key, a zero second key is accepted: it changes nothing and still returns 2.
  if (k != 0) static_cast<Fry4x64State *>(p)->key[2] ^= fmix64(k);
  return 2;
}
int32_t fry4_key2_u32(void *p, uint32_t k) {
  if (k != 0) static_cast<Fry4x64State *>(p)->key[2] ^= fmix64(k);
  return 1;
}
// The two-word methods' second key word replaces counter word 1.
int32_t fry2_key2_u64(void *p, uint64_t k) {
  // This is an assignment, not an XOR, so a later second key overrides an earlier one. Seeding
  // resets the word to 0, so the second key has to come after the seed.
  if (k != 0) static_cast<Fry2x64State *>(p)->counter[1] = fmix64(k);
  return 2;
}
int32_t fry2_key2_u32(void *p, uint32_t k) {
  if (k != 0) static_cast<Fry2x64State *>(p)->counter[1] = fmix64(k);
  return 1;
}

int32_t fry32_seed_u32(void *p, uint32_t seed) {
  seed32(p, seed_or_auto32(seed));
  return 2;
}
int32_t fry32_seed_u64(void *p, uint64_t seed) {
  seed32(p, fold_or_auto32(seed));
  return 1;
}
int32_t fry32_seed_double(void *p, double x) {
  uint32_t s = (uint32_t)seed_from_double_rule(x, 0xFFFFFFFFull);
  // The test follows the narrowing to 32 bits, so a conversion that yields zero gets an automatic
  // seed.
  seed32(p, s ? s : (uint32_t)auto_seed32());
  return 1;
}
int32_t fry32_key_u32(void *p, uint32_t k) {
  if (k == 0) return 0;
  static_cast<Fry2x32State *>(p)->key[1] ^= fmix32(k);
  return 2;
}
int32_t fry32_key_u64(void *p, uint64_t k) {
  if (k == 0) return 0;
  // Only the low 32 bits are used. For k = 2^32 they are zero, so the key stays as it is although
  // the call returns 1.
  if ((uint32_t)k != 0) static_cast<Fry2x32State *>(p)->key[1] ^= fmix32((uint32_t)k);
  return 1;
}
int32_t fry32_key_double(void *p, double x) {
  if (is_missing(x) || x == 0.0) return 0;
  uint32_t k = (uint32_t)key_word_from_double(x, 32);
  if (k != 0) static_cast<Fry2x32State *>(p)->key[1] ^= fmix32(k);
  return 1;
}
int32_t fry32_key2_u32(void *p, uint32_t k) {
  if (k != 0) static_cast<Fry2x32State *>(p)->counter[1] = fmix32(k);
  return 2;
}
int32_t fry32_key2_u64(void *p, uint64_t k) {
  if ((uint32_t)k != 0) static_cast<Fry2x32State *>(p)->counter[1] = fmix32((uint32_t)k);
  return 1;
}

template <uint64_t Bytes>
int32_t seed_bytes(void *p, const uint8_t *bytes, int32_t length, uint32_t flags) {
  // The registrations pass 32, 16 and 8 here, the same numbers as their state_bytes and the size
  // of the counter at the front of each state.
  return seed_bytes_rule(p, Bytes, 8, bytes, length, flags);
}
template <int32_t Words>
void print_u32(void *p, int32_t count) {
  print_words_u32(p, count, Words);
}
template <int32_t Words>
void print_u64(void *p, int32_t count) {
  print_words_u64(p, count, Words);
}
uint64_t fry4_size() { return report_state_size("FRY4X64", 104); }
uint64_t fry2_size() { return report_state_size("FRY2X64", 56); }
uint64_t fry32_size() { return report_state_size("FRY2X32", 28); }

}  // namespace

extern "C" {

void rng_fry4x64_register(RngMethodDescriptor *d) {
  register_method(d, "FRY4X64", u"FRY4X64", "64-bit Random123 4x64-bit Threefry", 0x1557);
  d->state_bytes = 32;
  d->state_bits = 256;
  d->output_bits = 64;
  d->largest_seed = UINT64_MAX;
  d->largest_key = UINT64_MAX;
  d->state_size = fry4_size;
  d->print_state_u32 = print_u32<26>;
  d->print_state_u64 = print_u64<13>;
  d->seed_bytes = seed_bytes<32>;
  d->seed_u32 = seed_u32<Fry4x64State, 4>;
  d->seed_u64 = seed_u64<Fry4x64State, 4>;
  d->seed_double = seed_double<Fry4x64State, 4>;
  d->key_u32 = key_u32<Fry4x64State>;
  d->key_u64 = key_u64<Fry4x64State>;
  d->key_double = key_double<Fry4x64State>;
  d->key2_u32 = fry4_key2_u32;
  d->key2_u64 = fry4_key2_u64;
  d->set_position_u64 = fry4_position;
  d->next_u32 = fry4_next32;
  d->next_u64 = fry4_next64;
  fill_families_64<fry4_next64>(d);
}

void rng_fry2x64_register(RngMethodDescriptor *d) {
  register_method(d, "FRY2X64", u"FRY2X64", "64-bit Random123 2x64-bit Threefry", 0x1557);
  d->state_bytes = 16;
  d->state_bits = 128;
  d->output_bits = 64;
  d->largest_seed = UINT64_MAX;
  d->largest_key = UINT64_MAX;
  d->state_size = fry2_size;
  d->print_state_u32 = print_u32<14>;
  d->print_state_u64 = print_u64<7>;
  d->seed_bytes = seed_bytes<16>;
  d->seed_u32 = seed_u32<Fry2x64State, 2>;
  d->seed_u64 = seed_u64<Fry2x64State, 2>;
  d->seed_double = seed_double<Fry2x64State, 2>;
  d->key_u32 = key_u32<Fry2x64State>;
  d->key_u64 = key_u64<Fry2x64State>;
  d->key_double = key_double<Fry2x64State>;
  d->key2_u32 = fry2_key2_u32;
  d->key2_u64 = fry2_key2_u64;
  d->set_position_u64 = fry2_position;
  d->next_u32 = fry2_next32;
  d->next_u64 = fry2_next64;
  fill_families_64<fry2_next64>(d);
}

void rng_fry2x32_register(RngMethodDescriptor *d) {
  register_method(d, "FRY2X32", u"FRY2X32", "32-bit Random123 2x32-bit Threefry", 0xAAF);
  d->state_bytes = 8;
  d->state_bits = 64;
  d->output_bits = 32;
  d->largest_seed = 0xFFFFFFFFull;
  d->largest_key = 0xFFFFFFFFull;
  d->state_size = fry32_size;
  d->print_state_u32 = print_u32<7>;
  // The 28-byte state holds seven 32-bit words but only three whole 64-bit ones, so the 64-bit
  // count stops before the index.
  d->print_state_u64 = print_u64<3>;
  d->seed_bytes = seed_bytes<8>;
  d->seed_u32 = fry32_seed_u32;
  d->seed_u64 = fry32_seed_u64;
  d->seed_double = fry32_seed_double;
  d->key_u32 = fry32_key_u32;
  d->key_u64 = fry32_key_u64;
  d->key_double = fry32_key_double;
  d->key2_u32 = fry32_key2_u32;
  d->key2_u64 = fry32_key2_u64;
  // This method fills the 32-bit position slot; the two 64-bit methods fill set_position_u64.
  d->set_position_u32 = fry32_position;
  d->next_u32 = fry32_next32;
  d->next_u64 = fry32_next64;
  fill_family_32<fry32_next32>(d);
}

}  // extern "C"
