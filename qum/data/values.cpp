#include "qum/data/values.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qum::data {

namespace {

inline bool blank(char c) { return c == ' ' || c == '\t'; }
inline bool digit(char c) { return (unsigned char)(c - '0') < 10; }

// Appends the digits at p to m (two at a time: a shorter chain of
// multiplications); the position after them.  m wraps beyond 19 digits,
// which the caller checks.
inline const char *read_digits(const char *p, const char *e, uint64_t &m) {
  while (e - p >= 2 && digit(p[0]) && digit(p[1])) {
    m = m * 100 + (uint64_t)((p[0] - '0') * 10 + (p[1] - '0'));
    p += 2;
  }
  if (p < e && digit(*p)) m = m * 10 + (uint64_t)(*p++ - '0');
  return p;
}

}  // namespace

namespace detail {

const double kExactPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
const uint64_t kPow10Int[16] = {1ull,
                                10ull,
                                100ull,
                                1000ull,
                                10000ull,
                                100000ull,
                                1000000ull,
                                10000000ull,
                                100000000ull,
                                1000000000ull,
                                10000000000ull,
                                100000000000ull,
                                1000000000000ull,
                                10000000000000ull,
                                100000000000000ull,
                                1000000000000000ull};

}  // namespace detail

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
  const char *int_start = p;
  p = read_digits(p, e, m);
  int int_digits = (int)(p - int_start);
  int frac_digits = 0;
  if (p < e && *p == '.') {
    const char *frac_start = ++p;
    p = read_digits(p, e, m);
    frac_digits = (int)(p - frac_start);
  }
  if (int_digits + frac_digits == 0) return FieldValue::Invalid;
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
  // Up to 19 digits fit m exactly; with m below 2^53 and a power of ten
  // that is itself exact, one multiplication or division rounds correctly.
  int scale = exp10 - frac_digits;
  if (int_digits + frac_digits <= 19 && m <= (uint64_t(1) << 53) && scale >= -22 && scale <= 22) {
    double v = (double)m;
    v = scale >= 0 ? v * detail::kExactPow10[scale] : v / detail::kExactPow10[-scale];
    out = negative ? -v : v;
    return FieldValue::Number;
  }
  double v = 0;
  auto r = std::from_chars(mantissa_start, e, v, std::chars_format::general);
  if (r.ptr != e) return FieldValue::Invalid;
  if (r.ec == std::errc::result_out_of_range) {
    // Too large is unreadable; so is a number too near 0 to be told from it
    // (1e-400), as in a program; one that a subnormal holds reads as that.
    std::string t(mantissa_start, e);
    v = std::strtod(t.c_str(), nullptr);
  }
  if (std::isinf(v)) return FieldValue::Invalid;
  if (v == 0) {
    const char *mantissa_end = std::find_if(mantissa_start, e, [](char c) { return c == 'e' || c == 'E'; });
    if (std::any_of(mantissa_start, mantissa_end, [](char c) { return c >= '1' && c <= '9'; }))
      return FieldValue::Invalid;
  }
  out = negative ? -v : v;
  return FieldValue::Number;
}

FieldValue classify_field(const char *b, const char *e) {
  const char *ob = b, *oe = e;
  while (b < e && blank(*b)) ++b;
  while (e > b && blank(e[-1])) --e;
  size_t n = (size_t)(e - b);
  if (n == 0) return FieldValue::Missing;
  if (b[0] == '.' && n <= 2) {
    if (n == 1) return FieldValue::Missing;
    char c = b[1];
    if (c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return FieldValue::Missing;
  }
  if (n == 2 && b[0] == 'N' && b[1] == 'A') return FieldValue::Missing;
  const char *p = b;
  if (*p == '+' || *p == '-') ++p;
  const char *start = p;
  while (p < e && digit(*p)) ++p;
  int64_t digits = p - start;
  if (p < e && *p == '.') {
    const char *f = ++p;
    while (p < e && digit(*p)) ++p;
    digits += p - f;
  }
  if (digits == 0) return FieldValue::Invalid;
  int exp10 = 0;
  if (p < e && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < e && (*p == '+' || *p == '-')) ++p;
    if (p >= e || !digit(*p)) return FieldValue::Invalid;
    while (p < e && digit(*p)) {
      if (exp10 < 100000) exp10 = exp10 * 10 + (*p - '0');
      ++p;
    }
  }
  if (p != e) return FieldValue::Invalid;
  // Far from the ends of the range of a double every such text is a number;
  // near them the value decides.
  if (digits + exp10 < 290) return FieldValue::Number;
  double v;
  return parse_field(ob, oe, v);
}

bool number_syntax(std::string_view s) {
  const char *b = s.data(), *e = s.data() + s.size();
  while (b < e && blank(*b)) ++b;
  while (e > b && blank(e[-1])) --e;
  const char *p = b;
  if (p < e && (*p == '+' || *p == '-')) ++p;
  int64_t digits = 0;
  while (p < e && digit(*p)) ++p, ++digits;
  if (p < e && *p == '.') {
    ++p;
    while (p < e && digit(*p)) ++p, ++digits;
  }
  if (digits == 0) return false;
  if (p < e && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < e && (*p == '+' || *p == '-')) ++p;
    if (p >= e || !digit(*p)) return false;
    while (p < e && digit(*p)) ++p;
  }
  return p == e;
}

int32_t exact_best_width(std::string_view s) {
  size_t a = 0, z = s.size();
  while (a < z && blank(s[a])) ++a;
  while (z > a && blank(s[z - 1])) --z;
  // A text of 12 characters or fewer is never longer as BEST12. shows it.
  if (z - a <= 12) return 0;
  double x = 0;
  if (parse_field(s.substr(a, z - a), x) != FieldValue::Number || !std::isfinite(x)) return 0;
  // BESTw. shows at most 15 significant digits: the shortest text of x
  // rounded to 15 digits is what it needs room for.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, 15);
  std::string t(buf, r.ptr);
  // Trailing zeros of a fraction and of a mantissa carry no digit.
  const size_t epos = t.find('e');
  std::string mant = epos == std::string::npos ? t : t.substr(0, epos);
  std::string expo = epos == std::string::npos ? "" : t.substr(epos + 1);
  if (mant.find('.') != std::string::npos) {
    while (!mant.empty() && mant.back() == '0') mant.pop_back();
    if (!mant.empty() && mant.back() == '.') mant.pop_back();
  }
  int32_t width = (int32_t)mant.size();
  if (!expo.empty()) {
    int e = std::atoi(expo.c_str());
    width += 1 + (int32_t)std::to_string(e).size();  // "E" and the exponent as BEST writes it
  }
  return width;
}

}  // namespace qum::data
