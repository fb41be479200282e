// Missing values and missing-aware arithmetic.
//
// A missing value is a negative quiet NaN 0xFFFF kk00 0000 0000 whose byte 5
// (kk) tells its kind: "._" 0xD2, "." 0xD1, ".A" to ".Z" the one's complement
// of the letter.  ".I" and ".M" act as plus and minus infinity in the
// arithmetic below; every other special value makes the result ".".
#ifndef ORV_FRAME_MISSING_VALUES_H
#define ORV_FRAME_MISSING_VALUES_H

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "host/host_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MISSING_STD_BITS HOST_MISSING_BITS(MISSING_CODE_STD)                /* 0xFFFFD10000000000 */
#define MISSING_UNDERSCORE_BITS HOST_MISSING_BITS(MISSING_CODE_UNDERSCORE)  /* 0xFFFFD20000000000 */
#define MISSING_LETTER_BITS(ch) HOST_MISSING_BITS(MISSING_CODE_LETTER(ch))  /* .A 0xFFFFBE0000000000 */
#define MISSING_POS_INF_BITS MISSING_LETTER_BITS('I')                        /* 0xFFFFB60000000000 */
#define MISSING_NEG_INF_BITS MISSING_LETTER_BITS('M')                        /* 0xFFFFB20000000000 */

static inline uint64_t double_bits(double x) {
  uint64_t u;
  memcpy(&u, &x, sizeof u);
  return u;
}
static inline double double_from_bits(uint64_t u) {
  double x;
  memcpy(&x, &u, sizeof x);
  return x;
}

// The standard missing value ".", and the missing values .I and .M.
static inline double missing_std(void) { return double_from_bits(MISSING_STD_BITS); }
static inline double missing_pos_inf(void) { return double_from_bits(MISSING_POS_INF_BITS); }
static inline double missing_neg_inf(void) { return double_from_bits(MISSING_NEG_INF_BITS); }
// The missing value of a kind letter: '_', '.' or 'A' to 'Z'.
static inline double missing_value(char kind) {
  if (kind == '_') return double_from_bits(MISSING_UNDERSCORE_BITS);
  if (kind >= 'A' && kind <= 'Z') return double_from_bits(MISSING_LETTER_BITS(kind));
  return missing_std();
}

// True when the exponent field is all ones (every missing value, any NaN, both infinities).
static inline int is_special_value(double x) {
  return (double_bits(x) & 0x7FF0000000000000ull) == 0x7FF0000000000000ull;
}
// True when bits 48 to 63 are all ones: a missing value made by this system or the host.
static inline int is_missing_value(double x) { return (double_bits(x) >> 48) == 0xFFFFu; }

// Kind index: 0 for an ordinary number, 1 for ._, 2 for ., 3 to 28 for .A to
// .Z.  A special value with no kind in the encoding (a plain NaN or an IEEE
// infinity) gives -1.
int missing_kind_index(double x);
// Kind letter: ' ' for an ordinary number, '_', '.', 'A' to 'Z'; '.' for a
// special value with no kind in the encoding.
char missing_kind_letter(double x);
static inline int is_missing_pos_inf(double x) { return double_bits(x) == MISSING_POS_INF_BITS; }
static inline int is_missing_neg_inf(double x) { return double_bits(x) == MISSING_NEG_INF_BITS; }
// .I or .M (exact patterns, which is what the kind letters I and M mean).
static inline int is_missing_infinity(double x) { return is_missing_pos_inf(x) || is_missing_neg_inf(x); }

void missing_aware_divide(double *out, double a, double b);
void missing_aware_add(double *acc, double x);
// missing_aware_add of two ordinary numbers (no special value) whose sum is
// one too, at once: 1; else 0, *acc left as it is (missing_aware_add then
// takes the case).  Cancellation fuzz: what is left of a subtraction of
// nearly equal values is 0.
static inline int add_ordinary(double *acc, double x) {
  const double a = *acc, s = a + x;
  if (is_special_value(a) || is_special_value(x) || is_special_value(s)) return 0;
  const double k = double_from_bits(0x3CC4000000000002ull);  // 5.551115123125785e-16
  const double m = fabs(a) > fabs(x) ? fabs(a) : fabs(x);
  *acc = fabs(s) > k * m ? s : 0.0;
  return 1;
}
void missing_aware_multiply(double *out, double a, double b);
void missing_aware_sqrt_ratio(double *out, double a, double b);
// y[i] = a x[i] for i < n (nothing for n <= 0); special values of x pass unchanged.
void scale_values(const double *x, double *y, double a, int32_t n);
int32_t any_special_missing(const double *values, uint64_t n);
int32_t any_nan(const double *values, int64_t n);

#ifdef __cplusplus
}
#endif

#endif
