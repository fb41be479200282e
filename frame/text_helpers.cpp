/*
 * Works on counted, blank-padded and NUL-terminated texts of bytes or UTF-16 units: it justifies,
 * formats, copies, searches, compares and changes case. The wide case functions share one set of
 * tables, which tables() builds at the first use under call_once, so that several threads may ask
 * for it. map_by_tables applies compact deltas, map_wide prefers the host's mapping for units
 * above 127, and the full functions index whole 65536-entry tables. Searches return a zero-based
 * position or -1, whereas the padded byte comparisons return a signed position counted from 1.
 */
#include "frame/text_helpers.h"

#include <locale.h>
#include <wctype.h>

#include <cstring>
#include <mutex>

#include "frame/missing_values.h"
#include "host/host_api.h"

namespace {

// ------------------------------------------------------------ UTF-16 case tables
//
// Block index (512 blocks of 128 code units) and signed-byte deltas for the
// mapped blocks; a delta of -128 sends the code unit to the exception list.
// The deltas follow the simple one-to-one Unicode case mapping of the C
// library, restricted to the blocks below; a second pair of tables with full
// deltas serves the "full" mappings.

const char16_t kMappedBlocks[19] = {0x0000, 0x0080, 0x0100, 0x0180, 0x0200, 0x0280, 0x0380,
                                    0x0400, 0x0480, 0x0500, 0x0580, 0x1080, 0x1E00, 0x1E80,
                                    0x1F00, 0x1F80, 0x2100, 0x2480, 0xFF00};
// Pairs whose distance does not fit a signed-byte delta: U+1F78 to U+1FF8 is +128, one too far.
// The {0, 0} pair ends the search in map_by_tables and must stay last.
const char16_t kUpperExceptions[][2] = {
    {0x017F, 0x0053}, {0x0253, 0x0181}, {0x0254, 0x0186}, {0x0257, 0x018A}, {0x0258, 0x018E},
    {0x0259, 0x018F}, {0x025B, 0x0190}, {0x0260, 0x0193}, {0x0263, 0x0194}, {0x0268, 0x0197},
    {0x0269, 0x0196}, {0x026F, 0x019C}, {0x0272, 0x019D}, {0x0283, 0x01A9}, {0x0288, 0x01AE},
    {0x028A, 0x01B1}, {0x028B, 0x01B2}, {0x0292, 0x01B7}, {0x1F78, 0x1FF8}, {0x1F79, 0x1FF9}, {0, 0}};
const char16_t kLowerExceptions[][2] = {
    {0x0181, 0x0253}, {0x0186, 0x0254}, {0x018A, 0x0257}, {0x018E, 0x0258}, {0x018F, 0x0259},
    {0x0190, 0x025B}, {0x0193, 0x0260}, {0x0194, 0x0263}, {0x0196, 0x0269}, {0x0197, 0x0268},
    {0x019C, 0x026F}, {0x019D, 0x0272}, {0x01A9, 0x0283}, {0x01AE, 0x0288}, {0x01B1, 0x028A},
    {0x01B2, 0x028B}, {0x01B7, 0x0292}, {0x1FF8, 0x1F78}, {0x1FF9, 0x1F79}, {0, 0}};

// block gives, for each run of 128 code units, the offset of its deltas in upper and lower, or -1
// when the run has none. The full arrays are indexed by the unit itself.
struct Tables {
  int16_t block[512];
  int8_t upper[19 * 128];
  int8_t lower[19 * 128];
  char16_t full_upper[65536];
  char16_t full_lower[65536];
};

Tables *g_tables = nullptr;
std::once_flag g_once;

// Dotless i, dotted capital I, sharp s and the micro sign keep their form in the delta tables; the
// full tables hold whatever the C library gives for them.
bool fixed_unchanged(char16_t u) { return u == 0x0131 || u == 0x0130 || u == 0x00DF || u == 0x00B5; }

// Fills the full tables first, because the deltas are computed from them. The static storage
// outlives the call, so g_tables can keep pointing at it.
void build_tables() {
  static Tables t;
  locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
  for (uint32_t u = 0; u < 65536; ++u) {
    uint32_t up = u, lo = u;
    // Surrogates match neither branch and map to themselves, as half a pair has no case.
    if (loc && !(u >= 0xD800 && u < 0xE000)) {
      up = (uint32_t)towupper_l((wint_t)u, loc);
      lo = (uint32_t)towlower_l((wint_t)u, loc);
    } else if (u < 0x80 || (u >= 0xC0 && u <= 0xFF)) {
      // Without the C library's tables: ASCII and Latin-1 letters.
      if ((u >= 'a' && u <= 'z') || (u >= 0xE0 && u <= 0xFE && u != 0xF7)) up = u - 32;
      if ((u >= 'A' && u <= 'Z') || (u >= 0xC0 && u <= 0xDE && u != 0xD7)) lo = u + 32;
      if (u == 0xFF) up = 0x178;
    }
    if (up > 0xFFFF) up = u;
    if (lo > 0xFFFF) lo = u;
    t.full_upper[u] = (char16_t)up;
    t.full_lower[u] = (char16_t)lo;
  }
  if (loc) freelocale(loc);
  for (int b = 0; b < 512; ++b) t.block[b] = -1;
  for (int m = 0; m < 19; ++m) {
    // With m = 2 the block starts at 0x0100: block[2] becomes 256, and the deltas of U+0101 sit at
    // 256 + 1.
    t.block[kMappedBlocks[m] / 128] = (int16_t)(m * 128);
    for (int i = 0; i < 128; ++i) {
      char16_t u = (char16_t)(kMappedBlocks[m] + i);
      int du = fixed_unchanged(u) ? 0 : (int)t.full_upper[u] - (int)u;
      int dl = fixed_unchanged(u) ? 0 : (int)t.full_lower[u] - (int)u;
      // -128 is reserved as the mark for the exception list, so true deltas end at -127. For
      // U+017F the difference 0x53 - 0x17F is -300, stored as -128.
      t.upper[m * 128 + i] = (int8_t)(du >= -127 && du <= 127 ? du : -128);
      t.lower[m * 128 + i] = (int8_t)(dl >= -127 && dl <= 127 ? dl : -128);
    }
  }
  g_tables = &t;
}

const Tables &tables() {
  std::call_once(g_once, build_tables);
  return *g_tables;
}

// A unit in a block without deltas comes back unchanged, as does one marked -128 that the
// exception list lacks.
char16_t map_by_tables(char16_t u, bool upper) {
  const Tables &t = tables();
  int16_t off = t.block[u / 128];
  if (off < 0) return u;
  int8_t d = (upper ? t.upper : t.lower)[off + (u & 0x7F)];
  if (d != -128) return (char16_t)(u + d);
  for (const auto *e = upper ? kUpperExceptions : kLowerExceptions; (*e)[0] != 0; ++e)
    if ((*e)[0] == u) return (*e)[1];
  return u;
}

// ASCII goes through the tables in every case, so the host's mapping cannot alter it; higher units
// do so when the host has no NLS object.
char16_t map_wide(char16_t u, bool upper) {
  if (u > 127 && host_kernel && host_kernel->nls) {
    KernelNls *nls = host_kernel->nls;
    return upper ? nls->ops->upcase(nls, u) : nls->ops->downcase(nls, u);
  }
  return map_by_tables(u, upper);
}

inline int sign_of(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

}  // namespace

extern "C" {

char16_t wide_upper(char16_t u) { return map_by_tables(u, true); }
char16_t wide_lower(char16_t u) { return map_by_tables(u, false); }

// Trims first, then moves the text once. In a field of 10 with "abc" at position 2, len is 3: 'R'
// starts it at 7 and 'C' at (10 - 3) / 2 = 3, so the odd blank falls on the right. An all-blank
// field is left alone and gives 0 for both results.
void justify_in_field(char *field, int32_t width, char mode, int32_t *text_length, int32_t *start) {
  int32_t first = 0;
  while (first < width && field[first] == ' ') ++first;
  if (first >= width) {
    if (text_length) *text_length = 0;
    if (start) *start = 0;
    return;
  }
  int32_t end = width;
  while (end > first && field[end - 1] == ' ') --end;
  int32_t len = end - first, to = first;
  switch (mode) {
    case 'L': case 'l': to = 0; break;
    case 'R': case 'r': to = width - len; break;
    case 'C': case 'c': to = (width - len) / 2; break;
    default: break;
  }
  if (to != first) {
    std::memmove(field + to, field + first, (size_t)len);
    if (to < first) std::memset(field + to + len, ' ', (size_t)(first - to));
    else std::memset(field + first, ' ', (size_t)(to - first));
  }
  if (text_length) *text_length = len;
  if (start) *start = to;
}

// Writes from the right end leftwards. -42 in width 5 puts its digits at positions 4 and 3, the
// sign at 2, and blanks the two bytes before it; in width 2 the digits fit but the sign does not,
// which gives "**".
int32_t format_int_in_field(int32_t value, char *field, int32_t width) {
  if (width < 1) return STATUS_FIELD_OVERFLOW;
  int32_t pos = width - 1;
  int32_t v = value;
  // Digits from the remainders of the value itself, so INT32_MIN needs no negation.
  for (;;) {
    int32_t digit = v % 10;
    if (digit < 0) digit = -digit;
    if (pos < 0) goto overflow;
    field[pos--] = (char)('0' + digit);
    v /= 10;
    if (v == 0) break;
  }
  if (value < 0) {
    if (pos < 0) goto overflow;
    field[pos--] = '-';
  }
  if (pos >= 0) std::memset(field, ' ', (size_t)(pos + 1));
  return 0;
overflow:
  std::memset(field, '*', (size_t)width);
  return STATUS_FIELD_OVERFLOW;
}

// k carries both size and style of the buffer. "abc" with k = 5 gets two blanks after it; with k =
// -3 the buffer is 3 bytes, so "ab" and a NUL are written. The result counts neither the fill nor
// the NUL.
int32_t copy_to_field(const char *text, int64_t length, char *buffer, int32_t k) {
  if (length < 0) length = 0;
  if (k >= 0) {
    int64_t n = text ? (length < k ? length : k) : 0;
    if (n > 0) std::memmove(buffer, text, (size_t)n);
    if (k > n) std::memset(buffer + n, ' ', (size_t)(k - n));
    return (int32_t)n;
  }
  // Widened before the negation, since -INT32_MIN does not fit in 32 bits.
  int64_t cap = -(int64_t)k - 1;
  int64_t n = text ? (length < cap ? length : cap) : 0;
  if (n > 0) std::memmove(buffer, text, (size_t)n);
  buffer[n] = '\0';
  return (int32_t)n;
}

// With host_nls_active() true the host compares the names itself. Otherwise "AB" against "abc"
// agrees on two bytes, then meets C, above blank, at p = 2 of the longer second name and returns
// -3.
int32_t compare_names_caseblind(const char *a, int32_t la, const char *b, int32_t lb, void *reserved) {
  (void)reserved;
  if (host_nls_active()) return host_nls_compare_names(a, la, b, lb);
  const uint8_t *up = host_upcase_table();
  const unsigned char *ua = reinterpret_cast<const unsigned char *>(a);
  const unsigned char *ub = reinterpret_cast<const unsigned char *>(b);
  if (la < 0) la = 0;
  if (lb < 0) lb = 0;
  int32_t n = la < lb ? la : lb;
  for (int32_t p = 0; p < n; ++p) {
    unsigned ca = up[ua[p]], cb = up[ub[p]];
    if (ca != cb) return ca < cb ? -(p + 1) : p + 1;
  }
  if (la == lb) return 0;
  const unsigned char *longer = la > lb ? ua : ub;
  int32_t ll = la > lb ? la : lb;
  for (int32_t p = n; p < ll; ++p) {
    unsigned c = up[longer[p]];
    // The shorter name counts as blank-filled, so an extra character below blank makes the longer
    // name the smaller one.
    if (c != ' ') {
      bool above = c > ' ';
      if (la > lb) return above ? p + 1 : -(p + 1);
      return above ? -(p + 1) : p + 1;
    }
  }
  return 0;
}

// The sign of key_length chooses the key type. Numbers are copied out with memcpy because a key
// may sit at an unaligned offset.
int32_t compare_record_keys(const void *ra, const void *rb, int32_t key_length, int32_t key_offset) {
  const unsigned char *a = static_cast<const unsigned char *>(ra) + key_offset;
  const unsigned char *b = static_cast<const unsigned char *>(rb) + key_offset;
  if (key_length > 0) return sign_of(std::memcmp(a, b, (size_t)key_length));
  if (key_length == 0) {
    int32_t x, y;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  double x, y;
  std::memcpy(&x, a, 8);
  std::memcpy(&y, b, 8);
  // Special values sort below the other numbers and among themselves by missing_kind_index, so
  // they are settled before the plain comparison.
  bool sx = is_special_value(x), sy = is_special_value(y);
  if (sx) {
    if (!sy) return -1;
    int kx = missing_kind_index(x), ky = missing_kind_index(y);
    return kx < ky ? -1 : kx > ky ? 1 : 0;
  }
  if (sy) return 1;
  return x < y ? -1 : x > y ? 1 : 0;
}

int32_t compare_padded(const char *a, int64_t la, const char *b, int64_t lb) {
  if (!a || la < 0) la = 0;
  if (!b || lb < 0) lb = 0;
  int64_t n = la < lb ? la : lb, p = 0;
  // Eight bytes at a time while they agree.
  for (; p + 8 <= n; p += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + p, 8);
    std::memcpy(&y, b + p, 8);
    // p stays at the start of the differing word; the byte loop then finds the exact position,
    // whatever the machine's byte order.
    if (x != y) break;
  }
  for (; p < n; ++p) {
    unsigned char ca = (unsigned char)a[p], cb = (unsigned char)b[p];
    if (ca != cb) return ca < cb ? (int32_t)-(p + 1) : (int32_t)(p + 1);
  }
  if (la == lb) return 0;
  const char *longer = la > lb ? a : b;
  int64_t ll = la > lb ? la : lb;
  const uint64_t blanks = 0x2020202020202020ull;
  for (; p + 8 <= ll; p += 8) {
    uint64_t x;
    std::memcpy(&x, longer + p, 8);
    if (x != blanks) break;
  }
  for (; p < ll; ++p) {
    unsigned char c = (unsigned char)longer[p];
    if (c != ' ') {
      bool above = c > ' ';
      if (la > lb) return above ? (int32_t)(p + 1) : (int32_t)-(p + 1);
      return above ? (int32_t)-(p + 1) : (int32_t)(p + 1);
    }
  }
  return 0;
}

int32_t find_char(const char *text, int32_t length, char ch) {
  if (!text) return -1;
  for (int32_t i = 0; i < length; ++i)
    if (text[i] == ch) return i;
  return -1;
}

int32_t all_chars_equal(char ch, const char *text, int32_t length) {
  for (int32_t i = 0; i < length; ++i)
    if (text[i] != ch) return 0;
  return 1;
}

// An empty pattern matches at 0, even in an empty text, and so does a null pattern with a negative
// length. "ca" in "abcab" is found at 2.
int32_t find_substring(const char *text, int32_t length, const char *pattern, int32_t pattern_length) {
  if (pattern_length < 0) {
    if (!pattern) return 0;
    pattern_length = (int32_t)std::strlen(pattern);
  }
  if (pattern_length == 0) return 0;
  for (int32_t i = 0; i + pattern_length <= length; ++i)
    if (text[i] == pattern[0] && std::memcmp(text + i + 1, pattern + 1, (size_t)pattern_length - 1) == 0) return i;
  return -1;
}

// The order of the tests matters: an empty text gives -1 even with an empty set, while otherwise
// an empty set makes position 0 the answer.
int64_t find_char_not_in_set(const char *text, int64_t length, const char *set, int64_t set_length) {
  if (!text || length <= 0) return -1;
  if (set_length <= 0) return 0;
  for (int64_t i = 0; i < length; ++i)
    if (!std::memchr(set, text[i], (size_t)set_length)) return i;
  return -1;
}

// Strips blanks by eights, then singly. With 5 characters in a field of 20, n drops to 12, the
// word at 4 to 11 holds a character and ends the first loop, and the second brings n to 5.
int64_t trimmed_length(const char *text, int64_t length) {
  if (!text || length <= 0) return 0;
  const uint64_t blanks = 0x2020202020202020ull;
  int64_t n = length;
  while (n >= 8) {
    uint64_t x;
    std::memcpy(&x, text + n - 8, 8);
    if (x != blanks) break;
    n -= 8;
  }
  while (n > 0 && text[n - 1] == ' ') --n;
  return n;
}

int64_t wide_trimmed_length(const char16_t *text, int64_t length) {
  if (!text) return 0;
  while (length > 0 && text[length - 1] == u' ') --length;
  return length < 0 ? 0 : length;
}

int64_t text_length(const char *text) { return text ? (int64_t)std::strlen(text) : 0; }

int64_t wide_text_length(const char16_t *text) {
  if (!text) return 0;
  int64_t n = 0;
  while (text[n]) ++n;
  return n;
}

void uppercase_wide(char16_t *text, int64_t n) {
  for (int64_t i = 0; i < n; ++i) text[i] = map_wide(text[i], true);
}

void lowercase_wide(char16_t *text, int64_t n) {
  for (int64_t i = 0; i < n; ++i) text[i] = map_wide(text[i], false);
}

// Different lengths are unequal at once, so trailing blanks count here, unlike in
// compare_wide_caseblind.
int32_t equal_wide_caseblind(const char16_t *a, int64_t la, const char16_t *b, int64_t lb) {
  if (la != lb) return 0;
  for (int64_t i = 0; i < la; ++i)
    if (map_by_tables(a[i], false) != map_by_tables(b[i], false)) return 0;
  return 1;
}

int32_t all_wide_chars_equal(char16_t ch, const char16_t *text, int64_t n) {
  for (int64_t i = 0; i < n; ++i)
    if (text[i] != ch) return 0;
  return 1;
}

// Size 2 means a difference beyond case, size 1 a difference in case alone. "Abc" against "abC"
// sets r to -1 at the first letter and keeps it, since the folded letters agree; "Ab" against "ac"
// gives -2.
int32_t compare_wide_caseblind(const char16_t *a, int64_t la, const char16_t *b, int64_t lb) {
  if (la < 0) la = 0;
  if (lb < 0) lb = 0;
  int64_t n = la < lb ? la : lb;
  int32_t r = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (r == 0) r = a[i] < b[i] ? -1 : 1;
    char16_t x = map_by_tables(a[i], false), y = map_by_tables(b[i], false);
    if (x != y) return x < y ? -2 : 2;
  }
  if (la == lb) return r;
  // A non-blank in the longer tail makes that text the greater one, even if the character is below
  // blank; a blank tail leaves the case result standing.
  if (la > lb) return all_wide_chars_equal(u' ', a + n, la - n) ? r : 2;
  return all_wide_chars_equal(u' ', b + n, lb - n) ? r : -2;
}

// Has neither the block limit nor the four fixed characters of the delta tables, so its results
// can differ from uppercase_wide.
void uppercase_wide_full(char16_t *text, int64_t n) {
  const Tables &t = tables();
  for (int64_t i = 0; i < n; ++i) text[i] = t.full_upper[text[i]];
}

void lowercase_wide_full(char16_t *text, int64_t n) {
  const Tables &t = tables();
  for (int64_t i = 0; i < n; ++i) text[i] = t.full_lower[text[i]];
}

// The NUL moves along with the text, and memmove allows the areas to overlap.
void copy_nul_text(const char *source, char *destination) {
  if (!destination) return;
  if (!source) {
    destination[0] = 0;
    return;
  }
  std::memmove(destination, source, std::strlen(source) + 1);
}

void copy_nul_wide_text(const char16_t *source, char16_t *destination) {
  if (!destination) return;
  if (!source) {
    destination[0] = 0;
    return;
  }
  int64_t n = wide_text_length(source);
  std::memmove(destination, source, (size_t)(n + 1) * sizeof(char16_t));
}

void uppercase_ascii(char *text, int64_t n) {
  for (int64_t i = 0; i < n; ++i)
    if (text[i] >= 'a' && text[i] <= 'z') text[i] = (char)(text[i] - 32);
}

void lowercase_ascii(char *text, int64_t n) {
  for (int64_t i = 0; i < n; ++i)
    if (text[i] >= 'A' && text[i] <= 'Z') text[i] = (char)(text[i] + 32);
}

int32_t all_bytes_equal(char ch, const char *text, int64_t n) {
  for (int64_t i = 0; i < n; ++i)
    if (text[i] != ch) return 0;
  return 1;
}

// The test keeps a negative count from turning into a huge size_t.
void set_bytes(void *buffer, int value, int64_t n) {
  if (n > 0) std::memset(buffer, value, (size_t)n);
}

void set_wide_chars(char16_t *buffer, char16_t value, int64_t n) {
  for (int64_t i = 0; i < n; ++i) buffer[i] = value;
}

int32_t compare_bytes(const void *a, const void *b, int64_t n) {
  return n > 0 ? sign_of(std::memcmp(a, b, (size_t)n)) : 0;
}

// Orders by code unit, so a surrogate pair sorts before U+E000 to U+FFFF.
int32_t compare_wide(const char16_t *a, const char16_t *b, int64_t n) {
  for (int64_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// The source comes first, the reverse of memcpy. The areas must not overlap; move_bytes serves
// those that may.
void copy_bytes(const void *source, void *destination, int64_t n) {
  if (n > 0) std::memcpy(destination, source, (size_t)n);
}

void move_bytes(const void *source, void *destination, int64_t n) {
  if (n > 0) std::memmove(destination, source, (size_t)n);
}

int64_t find_byte(const char *text, int64_t n, char byte) {
  if (!text) return -1;
  for (int64_t i = 0; i < n; ++i)
    if (text[i] == byte) return i;
  return -1;
}

int64_t find_byte_not_equal(const char *text, int64_t n, char byte) {
  if (!text) return -1;
  for (int64_t i = 0; i < n; ++i)
    if (text[i] != byte) return i;
  return -1;
}

// -1 means that all n units equal ch, or that the text is null.
int64_t find_wide_not_equal(const char16_t *text, int64_t n, char16_t ch) {
  if (!text) return -1;
  for (int64_t i = 0; i < n; ++i)
    if (text[i] != ch) return i;
  return -1;
}

}  // extern "C"
