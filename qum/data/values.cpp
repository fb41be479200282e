#include "qum/data/values.h"

#include <charconv>
#include <cstring>

namespace qum::data {

namespace {

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

inline bool blank(char c) { return c == ' ' || c == '\t'; }
inline bool digit(char c) { return (unsigned char)(c - '0') < 10; }

}  // namespace

FieldValue parse_field(const char *b, const char *e, double &out) {
  while (b < e && blank(*b)) ++b;
  while (e > b && blank(e[-1])) --e;
  size_t n = (size_t)(e - b);
  if (n == 0) {
    out = missing_value(MISSING_CODE_STD);
    return FieldValue::Missing;
  }
  if (b[0] == '.' && n <= 2) {
    if (n == 1) {
      out = missing_value(MISSING_CODE_STD);
      return FieldValue::Missing;
    }
    char c = b[1];
    if (c == '_') {
      out = missing_value(MISSING_CODE_UNDERSCORE);
      return FieldValue::Missing;
    }
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') {
      out = missing_value(MISSING_CODE_LETTER(c));
      return FieldValue::Missing;
    }
  }
  if (n == 2 && b[0] == 'N' && b[1] == 'A') {
    out = missing_value(MISSING_CODE_STD);
    return FieldValue::Missing;
  }
  // Grammar check and the exact fast path in one scan.
  const char *p = b;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  const char *mantissa_start = p;
  uint64_t m = 0;
  int digits = 0;      // significant digits accumulated in m
  int dropped = 0;     // integer digits beyond those held in m
  int frac_digits = 0; // fraction digits held in m
  bool any_digit = false, exact = true;
  while (p < e && digit(*p)) {
    any_digit = true;
    if (m == 0 && *p == '0') {
      ++p;
      continue;
    }
    if (digits < 19) {
      m = m * 10 + (uint64_t)(*p - '0');
      ++digits;
    } else {
      exact = false;
      ++dropped;
    }
    ++p;
  }
  if (p < e && *p == '.') {
    ++p;
    while (p < e && digit(*p)) {
      any_digit = true;
      if (digits < 19) {
        if (m != 0 || *p != '0') ++digits;
        m = m * 10 + (uint64_t)(*p - '0');
        ++frac_digits;
      } else {
        exact = false;
      }
      ++p;
    }
  }
  if (!any_digit) return FieldValue::Invalid;
  int exp10 = 0;
  if (p < e && (*p == 'e' || *p == 'E')) {
    ++p;
    bool eneg = false;
    if (p < e && (*p == '+' || *p == '-')) {
      eneg = *p == '-';
      ++p;
    }
    if (p >= e || !digit(*p)) return FieldValue::Invalid;
    while (p < e && digit(*p)) {
      if (exp10 < 100000) exp10 = exp10 * 10 + (*p - '0');
      ++p;
    }
    if (eneg) exp10 = -exp10;
  }
  if (p != e) return FieldValue::Invalid;
  int scale = exp10 - frac_digits + dropped;
  if (exact && m <= (uint64_t(1) << 53) && scale >= -22 && scale <= 22) {
    double v = (double)m;
    v = scale >= 0 ? v * kPow10[scale] : v / kPow10[-scale];
    out = negative ? -v : v;
    return FieldValue::Number;
  }
  if (m == 0 && exact) {
    out = negative ? -0.0 : 0.0;
    return FieldValue::Number;
  }
  double v = 0;
  auto r = std::from_chars(mantissa_start, e, v, std::chars_format::general);
  if (r.ptr != e) {
    if (r.ec == std::errc::result_out_of_range) {
      // Beyond the range of a double: too large is unreadable, too small is 0.
      if (exp10 > 0 || (exp10 == 0 && scale > 0)) return FieldValue::Invalid;
      out = negative ? -0.0 : 0.0;
      return FieldValue::Number;
    }
    return FieldValue::Invalid;
  }
  if (r.ec == std::errc::result_out_of_range) {
    if (exp10 > 0 || std::isinf(v)) return FieldValue::Invalid;
    v = 0.0;
  }
  if (std::isinf(v)) return FieldValue::Invalid;
  out = negative ? -v : v;
  return FieldValue::Number;
}

}  // namespace qum::data
