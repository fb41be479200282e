// Random-number streams: the stream record, the generator-method descriptor
// with its operation table, method selection, the settings readers and
// levelled messages, automatic seeds and hashing, the random variates.
#ifndef ORV_RNG_RNG_STREAM_H
#define ORV_RNG_RNG_STREAM_H

#include <stdint.h>

#include "host/host_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// Status words and messages (message group 2045)

#define RNG_MESSAGE_GROUP 2045

#define RNG_UNKNOWN_METHOD ((int32_t)0x8c7fe80bu)
#define RNG_METHOD_UNAVAILABLE ((int32_t)0x8c7fe80cu)
#define RNG_SEED_NOT_USED ((int32_t)0x8c7fe80du)
#define RNG_KEY_NOT_USED ((int32_t)0x8c7fe80fu)
#define RNG_KEY_OUT_OF_RANGE ((int32_t)0x8c7fe810u)
// A state that can only give unusable outputs (all zero, or all converting
// to 1.0): the draw gave up after a bounded number of tries.
#define RNG_STATE_DEGENERATE ((int32_t)0x8c7fe811u)
// The processor's hardware random-number instruction kept failing.
#define RNG_HARDWARE_FAILED ((int32_t)0x8c7fe812u)
// The debug seed setting holds a value outside the 64-bit range.
#define RNG_DEBUG_SEED_INVALID ((int32_t)0x8c7fe813u)

#define RNG_MSG_SEED_IGNORED ((int32_t)0x8c7fe817u)
#define RNG_MSG_SEED_ADJUSTED ((int32_t)0x8c7fe818u)
#define RNG_MSG_SEED_OUT_OF_RANGE ((int32_t)0x8c7fe819u)
#define RNG_MSG_KEY_IGNORED ((int32_t)0x8c7fe81au)
#define RNG_MSG_KEY_INVALID ((int32_t)0x8c7fe81bu)
#define RNG_MSG_KEY_TOO_LARGE ((int32_t)0x8c7fe81cu)
#define RNG_MSG_METHOD_NOTE ((int32_t)0x8c7fe828u)
#define RNG_MSG_METHOD_SEED_NOTE ((int32_t)0x8c7fe829u)
#define RNG_MSG_METHOD_KEY_NOTE ((int32_t)0x8c7fe82au)
#define RNG_MSG_METHOD_INFO ((int32_t)0x8c7fe82bu)
#define RNG_MSG_STATE_SIZE_INFO ((int32_t)0x8c7fe82cu)
#define RNG_MSG_METHOD_REPLACED ((int32_t)0x8c7fe82du)     // unknown name: MTHYBRID used
#define RNG_MSG_METHOD_NOT_HERE ((int32_t)0x8c7fe82eu)     // unavailable here: MTHYBRID used
#define RNG_MSG_DEGENERATE_STATE ((int32_t)0x8c7fe830u)
#define RNG_MSG_HARDWARE_FAILED ((int32_t)0x8c7fe831u)
#define RNG_MSG_DEBUG_SEED_INVALID ((int32_t)0x8c7fe832u)
#define RNG_MSG_BINOMIAL_UNDERFLOW ((int32_t)0x8c7fe85bu)
#define RNG_MSG_SETTING_NOT_INTEGER ((int32_t)0x8c7fe8c8u)
#define RNG_MSG_SETTING_NOT_KEYWORD ((int32_t)0x8c7fe8c9u)
#define RNG_MSG_LIMIT_REACHED ((int32_t)0x8c7fe8cau)

// Message levels.
enum {
  RNG_LEVEL_ALL = 0,
  RNG_LEVEL_INFO = 1,
  RNG_LEVEL_NOTE = 2,
  RNG_LEVEL_WARNING = 3,
  RNG_LEVEL_ERROR = 4,
  RNG_LEVEL_NONE = 9,
};

// ---------------------------------------------------------------------------
// Method descriptor

#define RNG_FLAG_DESCRIBED 0x1u
#define RNG_FLAG_DETERMINISTIC 0x2u
#define RNG_FLAG_STATE_SIZED 0x4u
#define RNG_FLAG_SEED32 0x8u
#define RNG_FLAG_SEED64 0x10u
#define RNG_FLAG_KEY32 0x20u
#define RNG_FLAG_KEY64 0x40u
#define RNG_FLAG_KEY2_32 0x80u
#define RNG_FLAG_KEY2_64 0x100u
#define RNG_FLAG_POSITION32 0x200u
#define RNG_FLAG_POSITION64 0x400u
#define RNG_FLAG_OUT32 0x800u
#define RNG_FLAG_OUT64 0x1000u
#define RNG_FLAG_CPU_DISPATCH 0x2000u

// Flags of seed_bytes.
#define RNG_BYTES_COPY_ONLY 0x1u
#define RNG_BYTES_REPEAT 0x2u

typedef uint64_t (*RngStateSizeOp)(void);
typedef void (*RngPrintOp)(void *state, int32_t count);
typedef int32_t (*RngSeedBytesOp)(void *state, const uint8_t *bytes, int32_t length, uint32_t flags);
typedef int32_t (*RngU32Op)(void *state, uint32_t value);
typedef int32_t (*RngU64Op)(void *state, uint64_t value);
typedef int32_t (*RngDoubleOp)(void *state, double value);
typedef void (*RngPosition32Op)(void *state, uint32_t position);
typedef void (*RngPosition64Op)(void *state, uint64_t position);
typedef uint32_t (*RngNext32Op)(void *state);
typedef uint64_t (*RngNext64Op)(void *state);
typedef double (*RngUniformOp)(void *state);

typedef struct RngMethodDescriptor {
  uint32_t name_capacity;         // 16
  uint32_t description_capacity;  // 64
  char short_name[16];
  char description[64];
  char16_t wide_name[16];
  uint64_t state_bytes;
  uint32_t state_bits;
  uint32_t output_bits;
  uint64_t method_flags;
  uint64_t largest_seed;
  uint64_t largest_key;
  // The operation table, in slot order.
  RngStateSizeOp state_size;
  RngPrintOp print_state_u32;
  RngPrintOp print_state_u64;
  RngSeedBytesOp seed_bytes;
  RngU32Op seed_u32;
  RngU64Op seed_u64;
  RngDoubleOp seed_double;
  RngU32Op key_u32;
  RngU64Op key_u64;
  RngDoubleOp key_double;
  RngU32Op key2_u32;
  RngU64Op key2_u64;
  RngPosition32Op set_position_u32;
  RngPosition64Op set_position_u64;
  RngNext32Op next_u32;
  RngNext64Op next_u64;
  RngUniformOp uniform_default;
  RngUniformOp uniform_native;
  RngUniformOp uniform_plain;
  RngUniformOp uniform32_open;
  RngUniformOp uniform32_odd;
  RngUniformOp uniform32_left_open;
  RngUniformOp uniform32_right_open;
  RngUniformOp uniform32_closed;
  RngUniformOp uniform53_open;
  RngUniformOp uniform53_odd;
  RngUniformOp uniform53_left_open;
  RngUniformOp uniform53_right_open;
  RngUniformOp uniform53_closed;
  RngUniformOp uniform64_open;
  RngUniformOp uniform64_odd;
  RngUniformOp uniform64_left_open;
  RngUniformOp uniform64_right_open;
  RngUniformOp uniform64_closed;
  RngUniformOp uniform_dense;
} RngMethodDescriptor;

// ---------------------------------------------------------------------------
// Stream

#define RNG_STREAM_EYECATCHER 123456789u

#define RNG_STREAM_NAME_UTF16 0x1u
#define RNG_STREAM_NOTE_DONE 0x2u
#define RNG_STREAM_NAME_GIVEN 0x4u

// Bytes of the stream record in a stream block; the state area follows.
#define RNG_STREAM_RECORD_BYTES 1000
#define RNG_STREAM_STATE_BYTES 2512
#define RNG_STREAM_BLOCK_BYTES (RNG_STREAM_RECORD_BYTES + RNG_STREAM_STATE_BYTES)

typedef struct RngStream {
  uint64_t eyecatcher;
  char16_t method_name[16];
  uint64_t seed;
  uint64_t key;
  uint64_t key2;
  uint64_t stream_flags;
  uint64_t draw_count;
  double *draw_buffer;
  uint32_t status;
  uint8_t initialised;
  uint64_t state_length;
  void *state;
  RngUniformOp uniform;
  RngMethodDescriptor *method;
  KernelLog *kernel_log;
  // Variate caches: beta.
  double beta_a, beta_b;
  double beta_k[8];
  // Gamma.
  double gamma_shape;
  double gamma_inv_sqrt;      // 1/sqrt(2a-1)
  double gamma_a_minus_ln4;   // a - ln 4
  double gamma_sqrt_plus_a;   // sqrt(2a-1) + a
  double gamma_frac;          // f = a - floor(a)
  double gamma_frac_minus_1;  // f - 1
  double gamma_inv_frac;      // 1/f
  double gamma_switch;        // 0.5 / (0.606530659712633 f + 0.5)
  int32_t gamma_int;          // floor(a)
  // Binomial.
  double binomial_p;
  double binomial_np;
  double binomial_sd;         // sqrt(np(1-p))
  double binomial_p0;
  double binomial_ratio;      // r/(1-r)
  double binomial_ratio_n1;   // (n+1) r/(1-r)
  int32_t binomial_n;
  uint8_t binomial_underflow;
  // Poisson.
  double poisson_lambda;
  double poisson_bound;
  double poisson_exp_neg;     // exp(-lambda)
  double poisson_exp_rest;    // exp(m - lambda)
  double poisson_cdf_m;       // F(m)
  double poisson_pmf_m;       // f(m)
  double poisson_m;
  int32_t poisson_case;
  // Normal.
  uint8_t normal_has_spare;
  double normal_spare;
  // Seed record.
  uint64_t seed_used;
  uint32_t seed_hash;
  const void *requested_name;
  double requested_seed;
  double requested_key;
  RngMethodDescriptor descriptor;
} RngStream;

// The stream layer.
int32_t stream_init(RngStream *stream);
int32_t stream_apply_seed(RngStream *stream);
double stream_draw_uniform(RngStream *stream);

// Method selection: name is 8-bit text, or UTF-16 with RNG_STREAM_NAME_UTF16
// in flags; length < 0 for a NUL-terminated name.
int32_t rng_select_method(const void *name, int32_t length, RngMethodDescriptor *descriptor, uint64_t flags);
int32_t method_name_to_utf16(const char *text, char16_t *destination, int32_t n);

// The register functions.
void rng_xor64_register(RngMethodDescriptor *d);
void rng_xor128_register(RngMethodDescriptor *d);
void rng_xor1024_register(RngMethodDescriptor *d);
void rng_xor4096_register(RngMethodDescriptor *d);
void rng_xorgens_register(RngMethodDescriptor *d);
void rng_ranuni_register(RngMethodDescriptor *d);
void rng_rdrand_register(RngMethodDescriptor *d);
void rng_subkey32_register(RngMethodDescriptor *d);
void rng_subkey64_register(RngMethodDescriptor *d);
void rng_pcg32i_register(RngMethodDescriptor *d);
void rng_pcg64i_register(RngMethodDescriptor *d);
void rng_mh3_register(RngMethodDescriptor *d);
void rng_mthybrid_register(RngMethodDescriptor *d);
void rng_mt1998_register(RngMethodDescriptor *d);
void rng_mt32_register(RngMethodDescriptor *d);
void rng_mt64_register(RngMethodDescriptor *d);
void rng_fry4x64_register(RngMethodDescriptor *d);
void rng_fry2x64_register(RngMethodDescriptor *d);
void rng_fry2x32_register(RngMethodDescriptor *d);

// Settings readers and messages (keys are UTF-16; key_length <= 0: NUL-terminated).
int32_t rng_message(int32_t level, int32_t word, ...);
int32_t zqnrtget(const char16_t *key, int32_t key_length, char16_t *buffer, int32_t max);
int64_t zqnrlget(const char16_t *key, int32_t key_length, int64_t default_value);
double zqnrdget(const char16_t *key, int32_t key_length, double default_value);
int32_t zqnrlimit(const char16_t *key, int32_t key_length, int64_t default_value);
// Pairs (const char16_t *keyword, int value) ended by a null keyword.
int32_t zqnrlook(const char16_t *key, int32_t key_length, int32_t default_value, ...);
int64_t parse_decimal_utf16(const char16_t *text);

// Automatic seeds, seeds from doubles, hashing.
uint64_t auto_seed64(void);
int32_t auto_seed32(void);
uint64_t auto_seed64_clock(void);
int32_t auto_seed32_clock(void);
double seed_from_double(double x, uint64_t limit);
uint64_t fmix64(uint64_t x);
uint32_t fmix32(uint32_t h);
uint32_t murmur3_x86_32(const void *data, int64_t length, uint32_t seed);
uint64_t murmur3_x64_128_fold(const uint64_t *words, int64_t count, uint64_t seed);
void murmur3_x64_128(const uint64_t *words, int64_t count, uint64_t seed, uint64_t out[2]);

// Hardware random numbers.
int32_t rdrand_available(void);
uint32_t rdrand32(void);
uint64_t rdrand64(void);
double rdrand_uniform(void);

// Random variates.
double variate_beta(double a, double b, RngStream *stream);
double variate_gamma(double a, RngStream *stream);
double variate_binomial(int64_t n, double p, RngStream *stream);
double variate_poisson(double lambda, RngStream *stream);
double variate_cauchy(RngStream *stream);
double variate_table(int64_t n, const double *probabilities, RngStream *stream);
double variate_normal(RngStream *stream);
double variate_tweedie(double p, double mu, double phi, RngStream *stream, int32_t *flag);
double variate_inverse_gaussian(double lambda, double mu, RngStream *stream);

// Common helpers of the operation tables: the hook that does nothing, the
// printer that prints nothing, refusals of a seed, key or byte string.
void rng_empty_hook(void);
void rng_empty_printer(void *state, int32_t count);
int32_t always_zero_u32(void *state, uint32_t value);
int32_t always_zero_u64(void *state, uint64_t value);
int32_t always_zero_bytes(void *state, const uint8_t *bytes, int32_t length, uint32_t flags);
int32_t rng_no_key_from_double(void *state, double value);

#ifdef __cplusplus
}
#endif

#endif
