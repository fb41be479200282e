// The 32-bit Mersenne Twister methods MTHYBRID (the default), MT1998 and
// MT32: MT19937's state, refill and tempering; a tempered 0 is never
// delivered; seeding by the 1998 or the 2002 initialisation; keys rehash every
// word with MurmurHash3.
#include <atomic>

#include "rng/rng_internal.h"

using namespace rng;

namespace {

// Fills in the descriptors of three generators that share one state layout and one draw path and
// differ in name and in how a seed becomes a state. Registration picks the refill routine for the
// whole process and stores the function pointers. An integer or double seed then writes all 624
// words and marks them as used up, keys stir the words in place, and a draw tempers the next word,
// refilling when none is left. Keys must follow the seed, because seeding again overwrites what
// they did.
constexpr int kN = 624;
constexpr int kM = 397;
constexpr uint32_t kMatrixA = 0x9908B0DFu;
constexpr uint32_t kUpper = 0x80000000u;
constexpr uint32_t kLower = 0x7FFFFFFFu;
constexpr uint32_t kKeyTag = 15;
constexpr uint32_t kKey2Tag = 255;

// The index is the next word to deliver, and kN means that none is left. It must stay behind the
// words: the byte seeding and the 64-bit printing count from the start of the state and stop short
// of it.
struct Mt32State {
  uint32_t words[kN];
  int32_t index;
};
static_assert(sizeof(Mt32State) == 2500, "the 32-bit Mersenne Twister state is 2500 bytes");

// Joins the top bit of a to the low 31 bits of b; the negated low bit is a mask of all ones or all
// zeros, which avoids a branch. With a = 0x80000000, b = 1 and c = 0, y is 0x80000001 and the
// result 0x40000000 ^ 0x9908B0DF = 0xD908B0DF.
inline uint32_t twist(uint32_t a, uint32_t b, uint32_t c) {
  uint32_t y = (a & kUpper) | (b & kLower);
  return c ^ (y >> 1) ^ ((0u - (y & 1u)) & kMatrixA);
}

// The refill, eight words at a time where the recurrence allows it.  For
// i < 227 the partner word i + 397 is still old; from i = 227 on the partner
// i - 227 is already new, at least 220 places behind, so eight consecutive
// words never depend on each other.
typedef uint32_t Lanes __attribute__((vector_size(32)));

// All three loads come before the store, since lane 7 needs the old word i + 8 and every lane its
// own old word. The memcpy calls allow for addresses that are not 32-byte aligned. The first
// vector loop stops at i = 224 and single steps reach 227; the second stops at 619 and single
// steps reach 623. The last word wraps round to words 0 and 396, both already new.
#define MT32_REFILL_BODY                                                                   \
  uint32_t *w = s->words;                                                                  \
  int i = 0;                                                                               \
  for (; i + 8 <= kN - kM; i += 8) {                                                       \
    Lanes a, b, c;                                                                         \
    std::memcpy(&a, w + i, 32);                                                            \
    std::memcpy(&b, w + i + 1, 32);                                                        \
    std::memcpy(&c, w + i + kM, 32);                                                       \
    Lanes y = (a & kUpper) | (b & kLower);                                                 \
    Lanes r = c ^ (y >> 1) ^ ((0u - (y & 1u)) & kMatrixA);                                 \
    std::memcpy(w + i, &r, 32);                                                            \
  }                                                                                        \
  for (; i < kN - kM; ++i) w[i] = twist(w[i], w[i + 1], w[i + kM]);                        \
  for (; i + 8 <= kN - 1; i += 8) {                                                        \
    Lanes a, b, c;                                                                         \
    std::memcpy(&a, w + i, 32);                                                            \
    std::memcpy(&b, w + i + 1, 32);                                                        \
    std::memcpy(&c, w + i + kM - kN, 32);                                                  \
    Lanes y = (a & kUpper) | (b & kLower);                                                 \
    Lanes r = c ^ (y >> 1) ^ ((0u - (y & 1u)) & kMatrixA);                                 \
    std::memcpy(w + i, &r, 32);                                                            \
  }                                                                                        \
  for (; i < kN - 1; ++i) w[i] = twist(w[i], w[i + 1], w[i + kM - kN]);                   \
  w[kN - 1] = twist(w[kN - 1], w[0], w[kM - 1]);

void refill_generic(Mt32State *s) { MT32_REFILL_BODY }

#if defined(__x86_64__) || defined(__i386__)
// The same body compiled for AVX2, so it must run only after a processor check; being integer
// arithmetic, it gives the same words as the plain form.
__attribute__((target("avx2"))) void refill_avx2(Mt32State *s) { MT32_REFILL_BODY }
#endif

}  // namespace

namespace rng {
// Both forms of the refill over an Mt32State, for the check that they agree.
void mt32_refill_plain(void *state) { refill_generic(static_cast<Mt32State *>(state)); }
// Asks the processor itself instead of using g_refill, so it works before any method is
// registered. Without AVX2 it runs the plain form, and a comparison of the two then shows nothing.
void mt32_refill_vectorised(void *state) {
#if defined(__x86_64__) || defined(__i386__)
  if (__builtin_cpu_supports("avx2")) {
    refill_avx2(static_cast<Mt32State *>(state));
    return;
  }
#endif
  refill_generic(static_cast<Mt32State *>(state));
}
}  // namespace rng

namespace {

typedef void (*RefillRoutine)(Mt32State *);
// Starts at the plain form, so a draw has a valid routine even before choose_refill runs. Relaxed
// order is enough: the pointer publishes no other data, and either routine yields the same words.
std::atomic<RefillRoutine> g_refill{refill_generic};

// The vectorised refill where the processor has the 256-bit integer
// instructions (leaf 7 EBX bit 5 of the host's processor identification).
void choose_refill() {
#if defined(__x86_64__) || defined(__i386__)
  uint64_t record[44] = {};
  if (read_cpu_info(record) == 0) {
    const CpuIdentification *id = reinterpret_cast<const CpuIdentification *>(record[43]);
    // A failed call, a null pointer or a nonzero status all end at the plain refill below.
    if (id && id->status == 0 && ((id->leaf7_ebx >> 5) & 1u)) {
      g_refill.store(refill_avx2, std::memory_order_relaxed);
      return;
    }
  }
#endif
  g_refill.store(refill_generic, std::memory_order_relaxed);
}

// Each step can be undone, so distinct words stay distinct and only a zero word tempers to 0.
inline uint32_t temper(uint32_t y) {
  y ^= y >> 11;
  y ^= (y << 7) & 0x9D2C5680u;
  y ^= (y << 15) & 0xEFC60000u;
  y ^= y >> 18;
  return y;
}

// Each word is the one before times an odd constant, so trailing zero bits of the seed persist
// through the whole vector: a seed of 0x2000 leaves the low 13 bits of every word zero. Setting
// the index to kN makes the first draw refill.
void init_1998(Mt32State *s, uint32_t seed) {
  s->words[0] = seed;
  for (int k = 1; k < kN; ++k) s->words[k] = 69069u * s->words[k - 1];
  s->index = kN;
}

// Adding k keeps a seed of 0 from giving an all-zero vector: word 1 becomes 0 + 1 = 1.
void init_2002(Mt32State *s, uint32_t seed) {
  s->words[0] = seed;
  for (int k = 1; k < kN; ++k) s->words[k] = 1812433253u * (s->words[k - 1] ^ (s->words[k - 1] >> 30)) + (uint32_t)k;
  s->index = kN;
}

// A draw; zero words are skipped.  A state whose words are all zero (which
// the byte seeding or the 1998 initialisation of 0 can make) would skip for
// ever: after two whole vectors of zeros it is reported and replaced by the
// 2002 initialisation of 0.
uint32_t mt32_draw(void *p) {
  Mt32State *s = static_cast<Mt32State *>(p);
  for (int skipped = 0;; ++skipped) {
    // The unsigned comparison also treats a negative index as used up, so it can't reach outside
    // the array.
    if ((uint32_t)s->index >= (uint32_t)kN) {
      g_refill.load(std::memory_order_relaxed)(s);
      s->index = 0;
    }
    uint32_t y = temper(s->words[s->index++]);
    if (y != 0) return y;
    // The counter is 1248 at the 1249th zero in a row. The new initialisation sets the index to
    // kN, so the loop goes on with a refill and still returns a nonzero draw.
    if (skipped >= 2 * kN) {
      report_degenerate_state();
      init_2002(s, 0);
      skipped = 0;
    }
  }
}

// The first draw is the high half; separate statements fix that order. Neither half can be 0.
uint64_t mt32_next64(void *p) {
  uint64_t a = mt32_draw(p);
  uint64_t b = mt32_draw(p);
  return (a << 32) | b;
}

// Draws run from 1 to 2^32 - 1, so the product stays strictly between 0 and 1; the factor just
// below 2^-32 keeps even the largest draw under 1.
double mt32_uniform_native(void *p) {
  const uint64_t below_bits = 0x3DEFFFFFFFFFFFFFull;  // the largest double below 2^-32
  double below;
  std::memcpy(&below, &below_bits, sizeof below);
  return (double)mt32_draw(p) * below;
}

// Hashes position, tag and key with the old word as the hash's seed. The position separates equal
// words, and the tag keeps a first key from acting like an equal second key. The index is
// untouched.
void rehash(Mt32State *s, uint32_t tag, uint32_t key) {
  for (uint32_t i = 0; i < (uint32_t)kN; ++i) {
    uint8_t bytes[12];
    const uint32_t in[3] = {i, tag, key};
    // Shifting the bytes out low end first gives the same hash input on any byte order.
    for (int j = 0; j < 3; ++j)
      for (int b = 0; b < 4; ++b) bytes[4 * j + b] = (uint8_t)(in[j] >> (8 * b));
    s->words[i] = murmur3_x86_32(bytes, 12, s->words[i]);
  }
}

// Seeding rules: 0 hybrid, 1 always 1998, 2 always 2002.
template <int Rule>
void apply_seed(Mt32State *s, uint32_t seed) {
  // Under rule 0 only a seed with 13 zero low bits takes the 2002 form: 8192 does, 8193 takes the
  // 1998 one.
  if (Rule == 1 || (Rule == 0 && (seed & 0x1FFFu) != 0)) init_1998(s, seed);
  else init_2002(s, seed);
}
// The seed and key routines return 2 when the argument has the method's own width and 1 when it
// was converted; the first-key routines return 0 for a zero key.
template <int Rule>
int32_t seed_u32(void *p, uint32_t seed) {
  apply_seed<Rule>(static_cast<Mt32State *>(p), seed_or_auto32(seed));
  return 2;
}
template <int Rule>
int32_t seed_u64(void *p, uint64_t seed) {
  apply_seed<Rule>(static_cast<Mt32State *>(p), fold_or_auto32(seed));
  return 1;
}
template <int Rule>
int32_t seed_double(void *p, double x) {
  // A result of 0 from the rule is replaced by an automatic seed.
  uint32_t s = (uint32_t)seed_from_double_rule(x, 0xFFFFFFFFull);
  apply_seed<Rule>(static_cast<Mt32State *>(p), s ? s : (uint32_t)auto_seed32());
  return 1;
}

int32_t key_u32(void *p, uint32_t k) {
  if (k == 0) return 0;
  rehash(static_cast<Mt32State *>(p), kKeyTag, k);
  return 2;
}
// Only the low 32 bits count: 0x100000001 acts as key 1, while 0x100000000 leaves the state alone
// yet returns 1.
int32_t key_u64(void *p, uint64_t k) {
  if (k == 0) return 0;
  if ((uint32_t)k != 0) rehash(static_cast<Mt32State *>(p), kKeyTag, (uint32_t)k);
  return 1;
}
int32_t key_double(void *p, double x) {
  if (is_missing(x) || x == 0.0) return 0;
  uint32_t k = (uint32_t)key_word_from_double(x, 32);
  if (k != 0) rehash(static_cast<Mt32State *>(p), kKeyTag, k);
  return 1;
}
// Unlike a first key, a zero second key reports success and changes nothing.
int32_t key2_u32(void *p, uint32_t k) {
  if (k != 0) rehash(static_cast<Mt32State *>(p), kKey2Tag, k);
  return 2;
}
int32_t key2_u64(void *p, uint64_t k) {
  if ((uint32_t)k != 0) rehash(static_cast<Mt32State *>(p), kKey2Tag, (uint32_t)k);
  return 1;
}

int32_t seed_bytes(void *p, const uint8_t *bytes, int32_t length, uint32_t flags) {
  return seed_bytes_rule(p, 2496, 8, bytes, length, flags);
}
// 625 is the 624 words and the index; the 64-bit form's 312 cover the words alone.
void print_u32(void *p, int32_t count) { print_words_u32(p, count, 625); }
void print_u64(void *p, int32_t count) { print_words_u64(p, count, 312); }

uint64_t size_hybrid() { return report_state_size("MTHYBRID", 2500); }
uint64_t size_1998() { return report_state_size("MT1998", 2500); }
uint64_t size_2002() { return report_state_size("MT32", 2500); }

template <int Rule>
void fill(RngMethodDescriptor *d, RngStateSizeOp size) {
  // Runs at every registration; repeating it merely stores the choice again.
  choose_refill();
  d->state_bytes = 2496;
  d->state_bits = 19968;
  d->output_bits = 32;
  d->largest_seed = 0xFFFFFFFFull;
  d->largest_key = 0xFFFFFFFFull;
  d->state_size = size;
  d->print_state_u32 = print_u32;
  d->print_state_u64 = print_u64;
  d->seed_bytes = seed_bytes;
  d->seed_u32 = seed_u32<Rule>;
  d->seed_u64 = seed_u64<Rule>;
  d->seed_double = seed_double<Rule>;
  d->key_u32 = key_u32;
  d->key_u64 = key_u64;
  d->key_double = key_double;
  d->key2_u32 = key2_u32;
  d->key2_u64 = key2_u64;
  d->next_u32 = mt32_draw;
  d->next_u64 = mt32_next64;
  fill_family_32<mt32_draw>(d);
  // Set after fill_family_32, so this routine stands whatever the helper assigned.
  d->uniform_native = mt32_uniform_native;
}

}  // namespace

extern "C" {

void rng_mthybrid_register(RngMethodDescriptor *d) {
  register_method(d, "MTHYBRID", u"MTHYBRID", "Hybrid 1998/2002 32-bit Mersenne Twister", 0x28AF);
  fill<0>(d, size_hybrid);
}

void rng_mt1998_register(RngMethodDescriptor *d) {
  register_method(d, "MT1998", u"MT1998", "1998 32-bit Mersenne Twister", 0x28AF);
  fill<1>(d, size_1998);
}

void rng_mt32_register(RngMethodDescriptor *d) {
  register_method(d, "MT32", u"MT32", "2002 32-bit Mersenne Twister", 0x28AF);
  fill<2>(d, size_2002);
}

}  // extern "C"
