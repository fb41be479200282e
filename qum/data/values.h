// Values of the host: numbers, the missing-value encoding, and the reading of
// a text field as a number.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "host/host_types.h"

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
// number beyond the range of a double is Invalid; one below its smallest
// magnitude reads as 0.
FieldValue parse_field(const char *begin, const char *end, double &out);
inline FieldValue parse_field(std::string_view s, double &out) { return parse_field(s.data(), s.data() + s.size(), out); }

// What parse_field would answer, without computing the value (faster: the
// opening scan of a data set only needs to know).
FieldValue classify_field(const char *begin, const char *end);
inline FieldValue classify_field(std::string_view s) { return classify_field(s.data(), s.data() + s.size()); }

// Whether the text has the grammar of a number, whatever its size (an
// Invalid field with this grammar is a number beyond the range of a double).
bool number_syntax(std::string_view s);

// The width BESTw. needs to show the number of a field with every digit it
// has (up to 15 significant digits): 12 or less for short fields; a field
// that is no number gives 0.  Distinct numbers then have distinct texts.
int32_t exact_best_width(std::string_view s);

}  // namespace qum::data
