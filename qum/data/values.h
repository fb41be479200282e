// Values of the host: numbers, the missing-value encoding, and the reading of
// a text field as a number.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "host/host_types.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qum::data {

inline double missing_value(uint8_t code = MISSING_CODE_STD) {
  return std::bit_cast<double>(HOST_MISSING_BITS(code));
}
inline bool is_missing(double v) { return std::isnan(v); }
// The kind byte of a missing value: the host's code, or the ordinary missing
// value's for any other not-a-number.
inline uint8_t missing_code(double v) {
  uint64_t b = std::bit_cast<uint64_t>(v);
  if ((b >> 48) == 0xFFFF && (b & 0xFFFFFFFFFFull) == 0) return (uint8_t)(b >> 40);
  return MISSING_CODE_STD;
}
// Order of the missing kinds: ._ first, then ., then .A to .Z.
inline int missing_rank(uint8_t code) {
  if (code == MISSING_CODE_UNDERSCORE) return 0;
  if (code == MISSING_CODE_STD) return 1;
  uint8_t letter = (uint8_t)~code;
  if (letter >= 'A' && letter <= 'Z') return 2 + (letter - 'A');
  return 1;
}
// The host's order of numeric values: missing values first (by kind), then
// numbers; -0 equals 0.  Negative, zero or positive.
inline int compare_numeric(double a, double b) {
  bool ma = is_missing(a), mb = is_missing(b);
  if (ma || mb) {
    if (!mb) return -1;
    if (!ma) return 1;
    int ra = missing_rank(missing_code(a)), rb = missing_rank(missing_code(b));
    return ra < rb ? -1 : ra > rb ? 1 : 0;
  }
  return a < b ? -1 : a > b ? 1 : 0;
}

enum class FieldValue { Number, Missing, Invalid };

// Reads a text field as a number.  Blanks around the text are ignored.  The
// missing values are the empty field, ".", "._", ".A" to ".Z" (either case)
// and "NA"; numbers are decimal ([+-]digits[.digits][e[+-]digits], either
// part of the mantissa may be empty but not both), correctly rounded.  A
// number beyond the range of a double is Invalid, at either end: too large,
// or so near 0 that it would read as 0 (1e-400; a subnormal reads as it is),
// as the program's numbers are.
FieldValue parse_field(const char *begin, const char *end, double &out);
inline FieldValue parse_field(std::string_view s, double &out) { return parse_field(s.data(), s.data() + s.size(), out); }

// What parse_field would answer, without computing the value (faster: the
// opening scan of a data set only needs to know).
FieldValue classify_field(const char *begin, const char *end);
inline FieldValue classify_field(std::string_view s) { return classify_field(s.data(), s.data() + s.size()); }

// Bytes that can be read past the end of every field of a CsvCursor record
// (they belong to no field): the fast paths below load 16 bytes at a time.
constexpr size_t kFieldReadPad = 32;

namespace detail {

// The common shape of a numeric field, [-]digits[.digits] of at most 16
// characters after the sign, found with one 16-byte comparison.  Answers
// the digits before the point (int_len; the whole text when there is no
// point) and the text without its sign, or false for any other shape,
// which the full reading handles.  Reads 16 bytes at the text's start.
struct PlainDecimal {
  const char *p;
  uint32_t n, int_len;
  bool negative;
};
[[gnu::always_inline]] inline bool plain_decimal(const char *b, const char *e, PlainDecimal &d) {
  d.negative = b < e && *b == '-';
  const char *p = b + d.negative;
  const uint32_t n = (uint32_t)(e - p);
  if (e <= p || n > 16) return false;
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
  const __m128i outside = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8('0')), _mm_cmpgt_epi8(v, _mm_set1_epi8('9')));
  const uint32_t other = (uint32_t)_mm_movemask_epi8(outside) & ((1u << n) - 1);
#else
  uint32_t other = 0;
  for (uint32_t i = 0; i < n; ++i)
    if ((unsigned char)(p[i] - '0') >= 10) other |= 1u << i;
#endif
  d.p = p;
  d.n = n;
  if (other == 0) {
    d.int_len = n;
    return true;
  }
  // One point, and a digit beside it ("." alone is a missing value).
  if ((other & (other - 1)) != 0 || n < 2) return false;
  d.int_len = (uint32_t)__builtin_ctz(other);
  return p[d.int_len] == '.';
}

// The value of the l <= 8 digits at p (8 bytes readable at p).
[[gnu::always_inline]] inline uint64_t digits8(const char *p, uint32_t l) {
  if (l == 0) return 0;
  uint64_t v;
  __builtin_memcpy(&v, p, 8);
  v -= 0x3030303030303030ull;  // no byte of the digits borrows; the bytes after them are shifted out
  v <<= 8 * (8 - l);
  v = v * 10 + (v >> 8);
  return (((v & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
          (((v >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
         32;
}
[[gnu::always_inline]] inline uint64_t digits16(const char *p, uint32_t l) {
  return l <= 8 ? digits8(p, l) : digits8(p, l - 8) * 100000000ull + digits8(p + l - 8, 8);
}

extern const double kExactPow10[23];
extern const uint64_t kPow10Int[16];

}  // namespace detail

// parse_field and classify_field for a text followed by kFieldReadPad
// readable bytes (a field of a CsvCursor record): the same answers, the
// common shape read without a loop over its characters.
[[gnu::always_inline]] inline FieldValue parse_padded(const char *b, const char *e, double &out) {
  detail::PlainDecimal d;
  if (detail::plain_decimal(b, e, d)) [[likely]] {
    uint64_t m;
    uint32_t frac = 0;
    if (d.int_len == d.n) {
      m = detail::digits16(d.p, d.n);
      if (m > (uint64_t(1) << 53)) [[unlikely]]
        return parse_field(b, e, out);
    } else {
      // At most 15 digits in all: below 2^53, exact.
      frac = d.n - d.int_len - 1;
      m = detail::digits16(d.p, d.int_len) * detail::kPow10Int[frac] + detail::digits16(d.p + d.int_len + 1, frac);
    }
    // As parse_field: one correctly rounded division by an exact power of ten.
    const double v = (double)m / detail::kExactPow10[frac];
    out = d.negative ? -v : v;
    return FieldValue::Number;
  }
  return parse_field(b, e, out);
}
[[gnu::always_inline]] inline FieldValue parse_padded(std::string_view s, double &out) { return parse_padded(s.data(), s.data() + s.size(), out); }

[[gnu::always_inline]] inline FieldValue classify_padded(std::string_view s) {
  detail::PlainDecimal d;
  if (detail::plain_decimal(s.data(), s.data() + s.size(), d)) return FieldValue::Number;
  return classify_field(s);
}

// Whether the text has the grammar of a number, whatever its size (an
// Invalid field with this grammar is a number beyond the range of a double).
bool number_syntax(std::string_view s);

// The width BESTw. needs to show the number of a field with every digit it
// has (up to 15 significant digits): 12 or less for short fields; a field
// that is no number gives 0.  Distinct numbers then have distinct texts.
int32_t exact_best_width(std::string_view s);

}  // namespace qum::data
