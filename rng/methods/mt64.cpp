// The 64-bit Mersenne Twister method MT64: MT19937-64 unchanged; keys rehash
// every word with the 64-bit MurmurHash3 fold.
#include "rng/rng_internal.h"

using namespace rng;

namespace {

// Fills in the descriptor of a 64-bit generator whose state is 312 words and an index. An integer
// or double seed writes every word and sets the index to the end, keys then rehash the words in
// place, and a draw tempers the next word, refilling first when none is left. Keys must come after
// the seed, which would overwrite them. Draws of 0 are delivered like others, so one 64-bit draw
// always uses exactly one word.
constexpr int kNN = 312;
constexpr int kMM = 156;
constexpr uint64_t kMatrixA = 0xB5026F5AA96619E9ull;
constexpr uint64_t kUpper = 0xFFFFFFFF80000000ull;
constexpr uint64_t kLower = 0x7FFFFFFFull;
constexpr uint64_t kKeyTag = 15;
constexpr uint64_t kKey2Tag = 255;

struct Mt64State {
  uint64_t words[kNN];
  int32_t index;
};
static_assert(sizeof(Mt64State) == 2504, "the 64-bit Mersenne Twister state is 2504 bytes");

// Takes the top 33 bits of a and the low 31 of b; an odd x also mixes in the matrix constant.
inline uint64_t twist(uint64_t a, uint64_t b, uint64_t c) {
  uint64_t x = (a & kUpper) | (b & kLower);
  return c ^ (x >> 1) ^ ((0ull - (x & 1u)) & kMatrixA);
}

// Works in place, so order matters: words 0 to 155 use old partners, words 156 to 310 partners
// already renewed, and the last word the new words 0 and 155.
void refill(Mt64State *s) {
  uint64_t *w = s->words;
  int i = 0;
  for (; i < kNN - kMM; ++i) w[i] = twist(w[i], w[i + 1], w[i + kMM]);
  for (; i < kNN - 1; ++i) w[i] = twist(w[i], w[i + 1], w[i + kMM - kNN]);
  w[kNN - 1] = twist(w[kNN - 1], w[0], w[kMM - 1]);
}

inline uint64_t temper(uint64_t x) {
  x ^= (x >> 29) & 0x5555555555555555ull;
  x ^= (x << 17) & 0x71D67FFFEDA60000ull;
  x ^= (x << 37) & 0xFFF7EEE000000000ull;
  x ^= x >> 43;
  return x;
}

uint64_t next64(void *p) {
  Mt64State *s = static_cast<Mt64State *>(p);
  if ((uint32_t)s->index >= (uint32_t)kNN) {
    refill(s);
    s->index = 0;
  }
  return temper(s->words[s->index++]);
}
// Keeps the high half and drops the low one, so a 32-bit draw also uses up a whole word.
uint32_t next32(void *p) { return (uint32_t)(next64(p) >> 32); }

// The added k makes word 1 equal 1 for a seed of 0, so the vector is never all zero.
void init(Mt64State *s, uint64_t seed) {
  s->words[0] = seed;
  for (int k = 1; k < kNN; ++k)
    s->words[k] = 6364136223846793005ull * (s->words[k - 1] ^ (s->words[k - 1] >> 62)) + (uint64_t)k;
  s->index = kNN;
}

// Mixes position, tag and key into each old word; the index stays where it was.
void rehash(Mt64State *s, uint64_t tag, uint64_t key) {
  for (uint64_t i = 0; i < (uint64_t)kNN; ++i) {
    const uint64_t in[3] = {i, tag, key};
    s->words[i] = murmur3_x64_128_fold(in, 3, s->words[i]);
  }
}

int32_t seed_u64(void *p, uint64_t seed) {
  init(static_cast<Mt64State *>(p), seed_or_auto64(seed));
  return 2;
}
int32_t seed_u32(void *p, uint32_t seed) {
  init(static_cast<Mt64State *>(p), seed_or_auto64(seed));
  return 1;
}
int32_t seed_double(void *p, double x) {
  init(static_cast<Mt64State *>(p), seed_or_auto64(seed_from_double_rule(x, UINT64_MAX)));
  return 1;
}

int32_t key_u64(void *p, uint64_t k) {
  if (k == 0) return 0;
  rehash(static_cast<Mt64State *>(p), kKeyTag, k);
  return 2;
}
// The key is widened, so it changes the state just as key_u64 does with the same value; only the
// return differs.
int32_t key_u32(void *p, uint32_t k) {
  if (k == 0) return 0;
  rehash(static_cast<Mt64State *>(p), kKeyTag, k);
  return 1;
}
int32_t key_double(void *p, double x) {
  if (is_missing(x) || x == 0.0) return 0;
  uint64_t k = key_word_from_double(x, 64);
  // A nonzero double whose key word comes out as 0 leaves the state alone but still returns 1.
  if (k != 0) rehash(static_cast<Mt64State *>(p), kKeyTag, k);
  return 1;
}
int32_t key2_u64(void *p, uint64_t k) {
  if (k != 0) rehash(static_cast<Mt64State *>(p), kKey2Tag, k);
  return 2;
}
int32_t key2_u32(void *p, uint32_t k) {
  if (k != 0) rehash(static_cast<Mt64State *>(p), kKey2Tag, k);
  return 1;
}

int32_t seed_bytes(void *p, const uint8_t *bytes, int32_t length, uint32_t flags) {
  // 2496 bytes are the 312 words without the index.
  return seed_bytes_rule(p, 2496, 8, bytes, length, flags);
}
// 626 32-bit words, or 313 64-bit ones, span the full 2504 bytes: the words, the index and four
// bytes of padding.
void print_u32(void *p, int32_t count) { print_words_u32(p, count, 626); }
void print_u64(void *p, int32_t count) { print_words_u64(p, count, 313); }
uint64_t size() { return report_state_size("MT64", 2504); }

}  // namespace

extern "C" void rng_mt64_register(RngMethodDescriptor *d) {
  register_method(d, "MT64", u"MT64", "64-bit Mersenne Twister", 0x1157);
  d->state_bytes = 2496;
  d->state_bits = 19968;
  d->output_bits = 64;
  d->largest_seed = UINT64_MAX;
  d->largest_key = UINT64_MAX;
  d->state_size = size;
  d->print_state_u32 = print_u32;
  d->print_state_u64 = print_u64;
  d->seed_bytes = seed_bytes;
  d->seed_u32 = seed_u32;
  d->seed_u64 = seed_u64;
  d->seed_double = seed_double;
  d->key_u32 = key_u32;
  d->key_u64 = key_u64;
  d->key_double = key_double;
  d->key2_u32 = key2_u32;
  d->key2_u64 = key2_u64;
  d->next_u32 = next32;
  d->next_u64 = next64;
  fill_families_64<next64>(d);
}
