/*
 * Converts between format text, descriptor fields and FormatSpec, and writes values as text under
 * such a format. A number goes from format_number to fixed_text when w.d applies and fits,
 * otherwise to best_unpadded, and right_align then fills the field. best_unpadded builds a fixed
 * and an exponent candidate and keeps the one that shows more significant digits. Round-trip text
 * takes its own path through std::to_chars, so field widths never shorten it. The functions share
 * no state.
 */
#include "qum/catalogue.h"
#include "qum/data/formats.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "qum/data/names.h"
#include "qum/data/values.h"

namespace qum::data {

namespace {

// A double holds any 15-digit decimal faithfully; with 17 digits 0.1 would already show as
// 0.10000000000000001.
constexpr int kMaxSignificant = 15;

// Text longer than the field loses its front, not its end: "123456" in 4 gives "3456". No
// terminator is written.
void right_align(std::string_view text, char *out, int32_t width) {
  int32_t n = (int32_t)text.size();
  if (n >= width) {
    std::memcpy(out, text.data() + (n - width), (size_t)width);
    return;
  }
  std::memset(out, ' ', (size_t)(width - n));
  std::memcpy(out + (width - n), text.data(), (size_t)n);
}

// Letter codes are stored as the complement of the letter, so 'A' (0x41) is held as 0xBE. The cast
// drops the high bits that ~ sets when it promotes to int.
std::string missing_text(double v) {
  uint8_t code = missing_code(v);
  if (code == MISSING_CODE_UNDERSCORE) return "_";
  uint8_t letter = (uint8_t)~code;
  if (code != MISSING_CODE_STD && letter >= 'A' && letter <= 'Z') return std::string(1, (char)letter);
  return ".";
}

// Zeros count once a nonzero digit has been seen, and exponent digits do not: "0.0012" gives 2,
// "1.5E10" gives 2, "0" gives 0.
int significant_digits(std::string_view s) {
  int n = 0;
  bool leading = true;
  for (char c : s) {
    if (c == 'E' || c == 'e') break;
    if (c < '0' || c > '9') continue;
    if (leading && c == '0') continue;
    leading = false;
    ++n;
  }
  return n;
}

// "2.500" becomes "2.5" and "3.000" becomes "3". Text without a period is left alone, or 100 would
// turn into 1.
void strip_fraction_zeros(std::string &s) {
  size_t dot = s.find('.');
  if (dot == std::string::npos) return;
  size_t end = s.size();
  while (end > dot + 1 && s[end - 1] == '0') --end;
  if (end == dot + 1) end = dot;
  s.resize(end);
}

bool all_zero_digits(std::string_view s) {
  for (char c : s)
    if (c >= '1' && c <= '9') return false;
  return true;
}

std::string fixed_text(double x, int decimals) {
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  std::string s(buf, (size_t)std::max(n, 0));
  // A small negative can round to nothing: -0.001 with 2 decimals prints "-0.00", which loses its
  // sign here.
  if (!s.empty() && s[0] == '-' && all_zero_digits(s)) s.erase(0, 1);
  return s;
}

// The best fixed-notation text within w, or empty.
std::string best_fixed(double x, int w) {
  // x must be finite and not zero, since log10 would otherwise give no usable position;
  // best_unpadded handles those values first.
  double ax = std::fabs(x);
  int mag = (int)std::floor(std::log10(ax));  // position of the first significant digit
  // Below 1 the leading "0" still takes a column. For 123.456 in 6, mag is 2 and int_len 3,
  // leaving 2 decimals: "123.46".
  int int_len = (x < 0 ? 1 : 0) + (mag >= 0 ? mag + 1 : 1);
  int d = w - int_len - 1;
  // No room for a period with the whole part. Rounding can still add a digit, so the size is
  // checked again: 99.7 in 2 becomes "100" and is refused.
  if (d < 0) {
    if (int_len > w) return {};
    std::string s = fixed_text(x, 0);
    return (int)s.size() <= w ? s : std::string();
  }
  // Zeros after the period are not significant, so they come on top of the 15: 0.00123 has mag -3
  // and may take 2 + 15 decimals.
  int cap = mag >= 0 ? std::max(0, kMaxSignificant - (mag + 1)) : (-mag - 1) + kMaxSignificant;
  d = std::min(d, cap);
  for (; d >= 0; --d) {
    std::string s = fixed_text(x, d);
    // Stripping before measuring lets a carry fit: 99.96 in 4 gives "100.0", then "100".
    strip_fraction_zeros(s);
    if ((int)s.size() <= w) return s;
  }
  return {};
}

// The best E-notation text within w, or empty.
std::string best_exponent(double x, int w) {
  // Digits are dropped until the text fits, so the first fit is the most precise: 1.23456789e20 in
  // 8 gives "1.235E20".
  for (int m = std::min(kMaxSignificant, w); m >= 1; --m) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*e", m - 1, x);
    std::string s(buf);
    size_t epos = s.find('e');
    if (epos == std::string::npos) return {};
    std::string mant = s.substr(0, epos);
    // Going through an integer removes the plus sign and leading zero of C's exponent: "e+05"
    // becomes 5.
    int e = std::atoi(s.c_str() + epos + 1);
    strip_fraction_zeros(mant);
    std::string t = mant + "E" + std::to_string(e);
    if ((int)t.size() <= w) return t;
  }
  return {};
}

// The caller keeps the magnitude below 1e15, so the cast cannot overflow.
std::string integer_text(double x) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, (long long)x);
  return std::string(buf, r.ptr);
}

std::string best_unpadded(double x, int w) {
  if (is_missing(x)) return missing_text(x);
  if (x == 0) return "0";
  if (std::isinf(x)) return x > 0 ? "I" : "M";
  // A whole number too wide for w goes on to the candidates below: 123456789 in 6 ends as
  // "1.23E8".
  if (std::fabs(x) < 1e15 && x == std::trunc(x)) {
    std::string s = integer_text(x);
    if ((int)s.size() <= w) return s;
  }
  std::string f = best_fixed(x, w);
  std::string e = best_exponent(x, w);
  int sf = f.empty() ? -1 : significant_digits(f);
  int se = e.empty() ? -1 : significant_digits(e);
  // On equal digits the shorter text wins, fixed on a tie. 0.0000123 in 8 is "0.000012" or
  // "1.23E-5", and the latter shows three digits against two. Fixed text that rounded to "0" has
  // no digits and is used only when no exponent form fits.
  if (sf > 0 && (sf > se || (sf == se && f.size() <= e.size()))) return f;
  if (!e.empty()) return e;
  if (!f.empty()) return f;
  return std::string((size_t)w, '*');
}

void copy_left(std::string_view value, char *out, int32_t width) {
  size_t n = std::min(value.size(), (size_t)width);
  // Never cut a multi-byte character in two.
  if (n < value.size()) {
    while (n > 0 && ((unsigned char)value[n] & 0xC0) == 0x80) --n;
  }
  std::memcpy(out, value.data(), n);
  std::memset(out + n, ' ', (size_t)width - n);
}

// Six digits at most, so v cannot overflow. Empty text fails, so callers test for a left-out
// number first; v may be changed on failure.
bool read_int(std::string_view s, int32_t &v) {
  if (s.empty() || s.size() > 6) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return true;
}

}  // namespace

// Splits at the first period, then takes the digits just before it as the width: "F8.2" gives F, 8
// and 2. `out` is written only on success.
bool parse_format(std::string_view text, bool numeric, int32_t char_length, FormatSpec &out, std::string &why) {
  std::string t = upper_name(trim(text));
  if (t.empty() || t.back() != '.') {
    // A format ends with a period, possibly followed by decimals.
    size_t dot = t.find('.');
    if (dot == std::string::npos) {
      why = "a format is written with a period, as in BEST12. or 8.2";
      return false;
    }
  }
  size_t dot = t.find('.');
  std::string head = t.substr(0, dot), tail = t.substr(dot + 1);
  size_t k = head.size();
  while (k > 0 && head[k - 1] >= '0' && head[k - 1] <= '9') --k;
  std::string name = head.substr(0, k), wtext = head.substr(k);
  int32_t w = 0, d = 0;
  if (!wtext.empty() && (!read_int(wtext, w) || w < 1)) {
    why = "the width must be a positive whole number";
    return false;
  }
  if (!tail.empty() && !read_int(tail, d)) {
    why = "the decimals must be a whole number";
    return false;
  }
  FormatSpec f;
  if (name == "$" || name == "$CHAR") {
    if (numeric) {
      why = "a character format cannot be used for a numeric variable";
      return false;
    }
    if (!tail.empty()) {
      why = "a character format has no decimals";
      return false;
    }
    f.kind = name == "$" ? FormatSpec::Char : FormatSpec::CharKeep;
    f.width = wtext.empty() ? std::max(char_length, 1) : w;
    if (f.width > kMaxCharWidth) {
      why = "the width is larger than " + std::to_string(kMaxCharWidth);
      return false;
    }
  } else if (name == "BEST" || name == "F" || name.empty()) {
    if (!numeric) {
      why = "a numeric format cannot be used for a character variable";
      return false;
    }
    if (name == "BEST") {
      if (!tail.empty()) {
        why = "BEST has no decimals";
        return false;
      }
      f.kind = FormatSpec::Best;
      f.width = wtext.empty() ? 12 : w;
    } else {
      if (wtext.empty()) {
        why = "the w.d format needs its width";
        return false;
      }
      f.kind = FormatSpec::Fixed;
      f.width = w;
      f.decimals = d;
      // The period needs a column too: 8.7 passes, 8.8 does not.
      if (d > 0 && d >= w) {
        why = "the decimals must be less than the width";
        return false;
      }
    }
    if (f.width > kMaxNumericWidth) {
      why = "the width is larger than " + std::to_string(kMaxNumericWidth);
      return false;
    }
  } else {
    why = "the format " + shown_text(name) + " is not known (BEST, w.d, $ and $CHAR are)";
    return false;
  }
  out = f;
  return true;
}

FormatSpec descriptor_format(const VarDescriptor &d) {
  FormatSpec f;
  // The name may fill its array with no terminator, hence strnlen.
  std::string name = upper_name(trim_right(std::string_view(d.format_name, strnlen(d.format_name, sizeof d.format_name))));
  bool attached = d.format_ind1 != 0 || d.format_ind2 != 0;
  if (d.var_type == VAR_TYPE_CHARACTER) {
    f.kind = attached && name == "$CHAR" ? FormatSpec::CharKeep : FormatSpec::Char;
    f.width = attached && d.format_width > 0 ? d.format_width : std::max(d.length, 1);
    return f;
  }
  // An attached numeric format with another name, or without a width, is read as BEST.
  if (attached && (name == "F" || name.empty()) && d.format_width > 0) {
    f.kind = FormatSpec::Fixed;
    f.width = d.format_width;
    f.decimals = d.format_width_decimals;
  } else {
    f.kind = FormatSpec::Best;
    // The default BESTw. of a variable is as wide as its formatted width
    // (12, or wider when its values need it to stay distinct).
    f.width = attached && d.format_width > 0 ? d.format_width : d.formatted_width > 12 ? d.formatted_width : 12;
  }
  return f;
}

void set_descriptor_format(VarDescriptor &d, const FormatSpec &f, bool attached) {
  const char *name = "";
  if (attached) {
    switch (f.kind) {
      case FormatSpec::Best: name = "BEST"; break;
      case FormatSpec::Fixed: name = "F"; break;
      case FormatSpec::Char: name = "$"; break;
      case FormatSpec::CharKeep: name = "$CHAR"; break;
    }
  }
  // Clearing first leaves zeros after the name, because the copy brings no terminator.
  std::memset(d.format_name, 0, sizeof d.format_name);
  std::memcpy(d.format_name, name, std::strlen(name));
  d.format_ind1 = attached ? 1 : 0;
  d.format_ind2 = attached ? 1 : 0;
  d.format_width = (int16_t)(attached ? f.width : 0);
  d.format_width_decimals = (int16_t)(attached ? f.decimals : 0);
  // Set even when nothing is attached: descriptor_format takes a default BEST width above 12 from
  // here.
  d.formatted_width = (int16_t)std::min<int32_t>(f.width, INT16_MAX);
  d.format_decimals = (int16_t)f.decimals;
}

std::string format_text(const FormatSpec &f) {
  switch (f.kind) {
    case FormatSpec::Best: return "BEST" + std::to_string(f.width) + ".";
    case FormatSpec::Fixed:
      return std::to_string(f.width) + "." + (f.decimals ? std::to_string(f.decimals) : std::string());
    case FormatSpec::Char: return "$" + std::to_string(f.width) + ".";
    case FormatSpec::CharKeep: return "$CHAR" + std::to_string(f.width) + ".";
  }
  return {};
}

void format_number(const FormatSpec &f, double value, char *out, int32_t width) {
  if (width <= 0) return;
  if (f.kind == FormatSpec::Fixed && !is_missing(value) && std::isfinite(value)) {
    // The limit of 30 keeps the largest double, 309 digits with sign and period, inside
    // fixed_text's buffer. A result too wide falls back to BEST: 12345.678 as 6.2 prints " 12346".
    std::string s = fixed_text(value, std::min(f.decimals, 30));
    if ((int32_t)s.size() <= width) {
      right_align(s, out, width);
      return;
    }
  }
  right_align(best_unpadded(value, width), out, width);
}

// The kind plays no part here: $ and $CHAR both keep leading blanks.
void format_chars(const FormatSpec &, std::string_view value, char *out, int32_t width) {
  if (width <= 0) return;
  copy_left(value, out, width);
}

std::string best_text(double value, int32_t width) { return best_unpadded(value, std::max(width, 1)); }

std::string message_number(double value) {
  if (is_missing(value)) return round_trip_text(value);
  if (std::isinf(value)) return value > 0 ? "infinity" : "-infinity";
  return best_unpadded(value, 16);
}

std::string round_trip_text(double value) {
  if (is_missing(value)) {
    std::string m = missing_text(value);
    return m == "." ? m : "." + m;
  }
  char buf[kRoundTripChars];
  return std::string(buf, round_trip_chars(value, buf));
}

char *round_trip_chars(double value, char *out) {
  // Every whole number up to 2^53 is a double; beyond it the shortest text
  // (1e+20) says no more than the digits would.
  constexpr double kWholeLimit = 9007199254740992.0;
  // -0 compares equal to 0, so it loses its sign here.
  if (value == 0) {
    *out = '0';
    return out + 1;
  }
  if (std::fabs(value) <= kWholeLimit && std::trunc(value) == value)
    return std::to_chars(out, out + kRoundTripChars, (int64_t)value).ptr;
  return std::to_chars(out, out + kRoundTripChars, value).ptr;
}

}  // namespace qum::data
