/*
 * Sorts special values into kinds by one byte of the NaN and does arithmetic in which .I and .M
 * stand for the infinities. The divide, add and multiply routines settle plain missing operands
 * first and infinities next, so an ordinary operation runs only on two numbers. The square root of
 * a ratio goes through the division and inherits its cases. The scaling and the two scans are
 * plain loops without that sorting.
 */
#include "frame/missing_values.h"

#include <cfloat>
#include <cmath>

extern "C" {

int missing_kind_index(double x) {
  if (!is_special_value(x)) return 0;
  unsigned b = (unsigned)((double_bits(x) >> 40) & 0xFFu);
  if (b == MISSING_CODE_UNDERSCORE) return 1;
  if (b == MISSING_CODE_STD) return 2;
  // Undoes the one's complement: .A has 0xBE, which gives 0x41 = 65 and so 3; .Z gives 90 - 62 =
  // 28. Other bytes fall outside 3 to 28.
  int k = (int)(b ^ 0xFFu) - 62;
  return (k >= 3 && k <= 28) ? k : -1;
}

char missing_kind_letter(double x) {
  static const char kLetters[] = " _.ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  int k = missing_kind_index(x);
  return k < 0 ? '.' : kLetters[k];
}

namespace {

// Special and neither .I nor .M: counts as missing.  A plain NaN or an IEEE
// infinity has no kind in the encoding and counts as missing too.
inline bool plain_missing(double x) { return is_special_value(x) && !is_missing_infinity(x); }
inline double other_infinity(double x) { return is_missing_pos_inf(x) ? missing_neg_inf() : missing_pos_inf(); }

}  // namespace

void missing_aware_divide(double *out, double a, double b) {
  if (plain_missing(a) || plain_missing(b)) {
    *out = missing_std();
    return;
  }
  bool ai = is_missing_infinity(a), bi = is_missing_infinity(b);
  if (ai && bi) {
    *out = missing_std();
  } else if (!ai && !bi) {
    // With b zero only the sign of a counts, not that of the zero: 5 / -0.0 is .I, and 0 / 0 is
    // ".".
    if (b != 0.0) *out = a / b;
    else *out = a > 0 ? missing_pos_inf() : a < 0 ? missing_neg_inf() : missing_std();
  } else if (ai) {
    *out = b == 0.0 ? missing_std() : b > 0 ? a : other_infinity(a);
  } else {
    *out = a == 0.0 ? missing_std() : 0.0;
  }
}

void missing_aware_add(double *acc, double x) {
  if (add_ordinary(acc, x)) return;
  double a = *acc;
  if (plain_missing(a) || plain_missing(x)) {
    *acc = missing_std();
    return;
  }
  bool ai = is_missing_infinity(a), xi = is_missing_infinity(x);
  if (!ai && !xi) {
    // Two numbers whose sum overflowed.
    *acc = a + x;
  } else if (!ai) {
    *acc = x;
  } else if (xi && double_bits(a) != double_bits(x)) {
    *acc = missing_std();
  }
  // Otherwise .I or .M plus a number or the same infinity: unchanged.
}

void missing_aware_multiply(double *out, double a, double b) {
  if (plain_missing(a) || plain_missing(b)) {
    *out = missing_std();
    return;
  }
  bool ai = is_missing_infinity(a), bi = is_missing_infinity(b);
  if (ai && bi) {
    *out = double_bits(a) == double_bits(b) ? missing_pos_inf() : missing_neg_inf();
  } else if (!ai && !bi) {
    double fa = std::fabs(a), fb = std::fabs(b);
    // Overflow is foreseen by a division: for 1e200 times 1e200, DBL_MAX / m is about 1.8e108,
    // below lo, so the result is .I. With m at most 1 the product cannot overflow.
    double m = fa > fb ? fa : fb, lo = fa > fb ? fb : fa;
    if (m == 0.0) *out = 0.0;
    else if (m <= 1.0) *out = a * b;
    else if (DBL_MAX / m <= lo) *out = ((a > 0) == (b > 0)) ? missing_pos_inf() : missing_neg_inf();
    else *out = a * b;
  } else {
    double inf = ai ? a : b, v = ai ? b : a;
    *out = v > 0 ? inf : v < 0 ? other_infinity(inf) : missing_std();
  }
}

void missing_aware_sqrt_ratio(double *out, double a, double b) {
  double q;
  missing_aware_divide(&q, a, b);
  // A special quotient passes through, so -1 / 0 gives .M here, while -1 / 1 gives ".".
  if (is_special_value(q)) *out = q;
  else if (q >= 0) *out = std::sqrt(q);
  else *out = missing_std();
}

void scale_values(const double *x, double *y, double a, int32_t n) {
  for (int32_t i = 0; i < n; ++i) y[i] = a * x[i];
}

int32_t any_special_missing(const double *values, uint64_t n) {
  // Looks at the top 16 bits only, so a plain NaN such as 0x7FF8000000000000 is not counted here,
  // though any_nan counts it.
  for (uint64_t i = 0; i < n; ++i)
    if (is_missing_value(values[i])) return 1;
  return 0;
}

int32_t any_nan(const double *values, int64_t n) {
  for (int64_t i = 0; i < n; ++i)
    if (std::isnan(values[i])) return 1;
  return 0;
}

}  // extern "C"
