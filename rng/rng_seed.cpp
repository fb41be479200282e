// Automatic seeds, seeds given as doubles, the MurmurHash3 functions and the
// processor's hardware random numbers.
#include <cmath>

#include "rng/rng_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ORV_RNG_HAVE_RDRAND 1
#endif

using namespace rng;

namespace rng {

uint32_t mask_seed32(uint32_t drawn) {
  uint32_t a = drawn & 0x7FFFFFFFu;
  // 2147483647 is no valid seed; 0 would ask the method for a further,
  // unreported seed, so that the seed reported would not be the seed used.
  return (a == 0x7FFFFFFFu || a == 0) ? 1u : a;
}

}  // namespace rng

namespace {

// Executions of the hardware instruction before a draw is given up.  The
// instruction fails only while its entropy source is exhausted, which lasts a
// few tries at most; a processor that keeps failing is reported.
constexpr int kRdrandTries = 64;

#ifdef ORV_RNG_HAVE_RDRAND
__attribute__((target("rdrnd"))) bool hardware_draw64(uint64_t *value) {
  unsigned long long v = 0;
  for (int i = 0; i < kRdrandTries; ++i) {
    if (_rdrand64_step(&v)) {
      *value = v;
      return true;
    }
  }
  return false;
}
__attribute__((target("rdrnd"))) bool hardware_draw32(uint32_t *value) {
  unsigned int v = 0;
  for (int i = 0; i < kRdrandTries; ++i) {
    if (_rdrand32_step(&v)) {
      *value = v;
      return true;
    }
  }
  return false;
}
#else
bool hardware_draw64(uint64_t *) { return false; }
bool hardware_draw32(uint32_t *) { return false; }
#endif

// The debug seed "zqbug.RNGSEED": 0 when absent or a missing value.  A value
// that is not a number or lies outside [-2^63, 2^64) has no 64-bit integer
// form: it is reported and read as 0 (no fixed seed).
double debug_seed() {
  double d = zqnrdget(u"zqbug.RNGSEED", 0, 0.0);
  if (is_missing(d)) return 0.0;
  if (!(d >= -kTwo63 && d < kTwo64)) {
    rng_message(RNG_LEVEL_ERROR, RNG_MSG_DEBUG_SEED_INVALID, d);
    return 0.0;
  }
  return d;
}

// The debug seed as a 64-bit word (two's complement for negative values).
uint64_t debug_seed_word(double d) {
  double t = std::trunc(d);
  if (t < 0.0) return (uint64_t)(int64_t)t;
  return (uint64_t)t;
}

// Reads the host clock until it changes, at most 10000000 more times.
void wait_for_tick(double *first, double *last) {
  double t0 = read_host_time();
  double t = t0;
  for (int32_t i = 0; i < 10000000 && t == t0; ++i) t = read_host_time();
  *first = t0;
  *last = t;
}

uint64_t clock_seed64() {
  double t0, t;
  wait_for_tick(&t0, &t);
  uint64_t datetime[25] = {};
  read_host_datetime(datetime);
  uint64_t thread_word = 0;
  if (host_kernel) {
    HostThread *th = kernel_current_thread(host_kernel);
    if (th) thread_word = th->words[7];
  }
  uint64_t v = u64_from_double(t * 1e9) + datetime[5] + 2 * thread_word + 1;
  return fmix64(v);
}

uint32_t clock_seed32() {
  double t0, t;
  wait_for_tick(&t0, &t);
  double d = t - t0;
  if (d != 0.0) t = 1.0000000000000009 * t / d;
  uint32_t a = (uint32_t)key_word_from_double(t, 32);
  return a ? a : 1u;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Hardware random numbers

int32_t rdrand_available(void) {
  uint64_t record[44] = {};
  if (read_cpu_info(record) != 0) return 0;
  const CpuIdentification *id = reinterpret_cast<const CpuIdentification *>(record[43]);
  if (!id || id->status != 0) return 0;
  return (id->leaf1_ecx >> 30) & 1u ? 1 : 0;
}

uint64_t rdrand64(void) {
  uint64_t v = 0;
  if (!hardware_draw64(&v)) {
    rng_message(RNG_LEVEL_ERROR, RNG_MSG_HARDWARE_FAILED);
    return 0;
  }
  return v;
}

uint32_t rdrand32(void) {
  uint32_t v = 0;
  if (!hardware_draw32(&v)) {
    rng_message(RNG_LEVEL_ERROR, RNG_MSG_HARDWARE_FAILED);
    return 0;
  }
  return v;
}

double rdrand_uniform(void) { return (double)rdrand64() * kTwoM64; }

// ---------------------------------------------------------------------------
// Automatic seeds

uint64_t auto_seed64(void) {
  double d = debug_seed();
  if (d != 0.0) {
    uint64_t s = debug_seed_word(d);
    if (s != 0) return s;
  }
  if (rdrand_available()) {
    uint64_t r = rdrand64();
    if (r != 0) return r > 2048 ? r >> 11 : r;
  }
  uint64_t h = clock_seed64();
  h = h > 2048 ? h >> 11 : h;
  // A seed of 0 would ask the method for a further, unreported seed.
  return h ? h : 1;
}

int32_t auto_seed32(void) {
  double d = debug_seed();
  if (d != 0.0) {
    int32_t s = (int32_t)(uint32_t)debug_seed_word(d);
    if (s != 0) return s;
  }
  uint32_t a = 0;
  if (rdrand_available()) a = rdrand32();
  if (a == 0) a = clock_seed32();
  return (int32_t)mask_seed32(a);
}

uint64_t auto_seed64_clock(void) { return clock_seed64(); }

int32_t auto_seed32_clock(void) { return (int32_t)clock_seed32(); }

// ---------------------------------------------------------------------------
// Seeds from doubles

double seed_from_double(double x, uint64_t limit) {
  if (is_missing(x) || !(x > 0.0)) return 0.0;
  if (x < kTwo64 && x == std::floor(x) && (uint64_t)x <= limit) return x;
  uint64_t l = limit > (1ull << 53) ? (1ull << 53) : limit;
  double m = 0.5;
  if (std::isfinite(x)) {
    int32_t e = 0;
    m = split_exponent(x, &e);
  }
  double r = std::floor((m - 0.5) * 2.0 * (double)(l - 2) + 1.0);
  if (r < 1.0 || r > (double)l) rng_message(RNG_LEVEL_ERROR, RNG_MSG_SEED_OUT_OF_RANGE, x, (long long)l, r);
  return r;
}

// ---------------------------------------------------------------------------
// MurmurHash3

uint64_t fmix64(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

uint32_t fmix32(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

static inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
static inline uint64_t rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

uint32_t murmur3_x86_32(const void *data, int64_t length, uint32_t seed) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  if (length < 0) length = 0;
  const uint32_t c1 = 0xcc9e2d51u, c2 = 0x1b873593u;
  uint32_t h = seed;
  int64_t blocks = length / 4;
  for (int64_t i = 0; i < blocks; ++i) {
    uint32_t k = (uint32_t)p[4 * i] | ((uint32_t)p[4 * i + 1] << 8) | ((uint32_t)p[4 * i + 2] << 16) |
                 ((uint32_t)p[4 * i + 3] << 24);
    k *= c1;
    k = rotl32(k, 15);
    k *= c2;
    h ^= k;
    h = rotl32(h, 13);
    h = h * 5 + 0xe6546b64u;
  }
  const uint8_t *tail = p + 4 * blocks;
  uint32_t k = 0;
  switch (length & 3) {
    case 3: k ^= (uint32_t)tail[2] << 16; [[fallthrough]];
    case 2: k ^= (uint32_t)tail[1] << 8; [[fallthrough]];
    case 1:
      k ^= tail[0];
      k *= c1;
      k = rotl32(k, 15);
      k *= c2;
      h ^= k;
  }
  h ^= (uint32_t)length;
  return fmix32(h);
}

void murmur3_x64_128(const uint64_t *words, int64_t count, uint64_t seed, uint64_t out[2]) {
  const uint64_t c1 = 0x87c37b91114253d5ull, c2 = 0x4cf5ad432745937full;
  if (count < 0) count = 0;
  uint64_t h1 = seed, h2 = seed;
  int64_t padded = count + (count & 1);
  for (int64_t i = 0; i < padded; i += 2) {
    uint64_t k1 = words[i];
    uint64_t k2 = i + 1 < count ? words[i + 1] : fmix64(seed);
    k1 *= c1;
    k1 = rotl64(k1, 31);
    k1 *= c2;
    h1 ^= k1;
    h1 = rotl64(h1, 27);
    h1 += h2;
    h1 = h1 * 5 + 0x52dce729u;
    k2 *= c2;
    k2 = rotl64(k2, 33);
    k2 *= c1;
    h2 ^= k2;
    h2 = rotl64(h2, 31);
    h2 += h1;
    h2 = h2 * 5 + 0x38495ab5u;
  }
  uint64_t length = 8 * (uint64_t)padded;
  h1 ^= length;
  h2 ^= length;
  h1 += h2;
  h2 += h1;
  h1 = fmix64(h1);
  h2 = fmix64(h2);
  h1 += h2;
  h2 += h1;
  out[0] = h1;
  out[1] = h2;
}

uint64_t murmur3_x64_128_fold(const uint64_t *words, int64_t count, uint64_t seed) {
  uint64_t out[2];
  murmur3_x64_128(words, count, seed, out);
  return out[0] ^ out[1];
}

}  // extern "C"
