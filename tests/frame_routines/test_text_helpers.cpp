// Text and character helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "frame/missing_values.h"
#include "frame/text_helpers.h"
#include "support/test_host.h"

namespace {

// Checks helpers for text held in fields of fixed width, which are filled with blanks and mostly
// carry no terminator, along with comparisons, searches and case mapping for byte and 16-bit text.
// Lengths are passed explicitly, and the tests read a field back by its width. Return conventions
// differ between the helpers: some comparisons give the position of the first difference, others a
// fixed code, and the searches give a zero-based index or -1. The tables pin these down together
// with the results for null and empty input.
class TextHelpers : public orv_test::HostTest {};

TEST_F(TextHelpers, JustifyInField) {
  // The mode letter works in either case, and an unknown one ('X') leaves the text in place but
  // still reports it. len is the length without outer blanks, start the offset after the move. An
  // odd blank goes to the right when centring: ABC in 10 leaves 7, so it starts at 3.
  struct Case { const char *in; char mode; const char *out; int len, start; } cases[] = {
      {"  AB      ", 'R', "        AB", 2, 8}, {"  AB      ", 'C', "    AB    ", 2, 4},
      {"ABC       ", 'c', "   ABC    ", 3, 3}, {"  AB      ", 'X', "  AB      ", 2, 2},
      {"  AB      ", 'l', "AB        ", 2, 0}, {"          ", 'R', "          ", 0, 0}};
  for (const Case &c : cases) {
    char f[11];
    std::memcpy(f, c.in, 11);
    int32_t len = -1, start = -1;
    justify_in_field(f, 10, c.mode, &len, &start);
    EXPECT_EQ(std::string(f, 10), c.out) << c.in << c.mode;
    EXPECT_EQ(len, c.len);
    EXPECT_EQ(start, c.start);
  }
  char f[4] = "AB ";
  // Both outputs may be null.
  justify_in_field(f, 3, 'R', nullptr, nullptr);
  EXPECT_EQ(std::string(f, 3), " AB");
}

TEST_F(TextHelpers, FormatIntInField) {
  // The width includes the sign, so -99 fits in 3 and -100 does not. A value that does not fit
  // fills the field with asterisks instead of losing digits. INT32_MIN is there because its
  // magnitude does not fit in an int32_t.
  struct Case { int32_t v; int w; const char *out; int32_t rc; } cases[] = {
      {INT32_MIN, 11, "-2147483648", 0}, {42, 5, "   42", 0}, {100000, 5, "*****", STATUS_FIELD_OVERFLOW},
      {0, 1, "0", 0}, {-99, 3, "-99", 0}, {-100, 3, "***", STATUS_FIELD_OVERFLOW}, {999, 3, "999", 0},
      {1000, 3, "***", STATUS_FIELD_OVERFLOW}};
  for (const Case &c : cases) {
    char f[16];
    EXPECT_EQ(format_int_in_field(c.v, f, c.w), c.rc) << c.v;
    EXPECT_EQ(std::string(f, (size_t)c.w), c.out) << c.v;
  }
  EXPECT_EQ((uint32_t)STATUS_FIELD_OVERFLOW, 0x8000200du);
}

TEST_F(TextHelpers, CopyToField) {
  char b[10];
  std::memset(b, '#', sizeof b);
  // A positive size is a blank-padded field without a terminator; the '#' behind it must survive.
  // The return value counts the characters copied, not the padding.
  EXPECT_EQ(copy_to_field("ABCDEF", 6, b, 4), 4);
  EXPECT_EQ(std::string(b, 5), "ABCD#");
  EXPECT_EQ(copy_to_field("ABCDEF", 6, b, 8), 6);
  EXPECT_EQ(std::string(b, 8), "ABCDEF  ");
  // A negative size means that many bytes including a NUL, so -4 leaves room for three characters.
  EXPECT_EQ(copy_to_field("ABCDEF", 6, b, -4), 3);
  EXPECT_STREQ(b, "ABC");
  EXPECT_EQ(copy_to_field(nullptr, 6, b, 3), 0);
  EXPECT_EQ(std::string(b, 3), "   ");
  std::memcpy(b, "xyABCD", 6);
  EXPECT_EQ(copy_to_field(b + 2, 4, b, 4), 4);  // overlapping
  EXPECT_EQ(std::string(b, 4), "ABCD");
}

TEST_F(TextHelpers, Comparisons) {
  // The result is the one-based position of the first difference, negative when the first text is
  // lower, 0 when equal. The shorter text counts as filled with blanks: AB against ABC differs at
  // 3, blank below C, hence -3. A tab is below a blank, so the longer text can be the lower one.
  // Bytes compare as unsigned, which puts 0xFF above A.
  struct Case { const char *a; int la; const char *b; int lb; int expect; } padded[] = {
      {"AB", 2, "AB  ", 4, 0}, {"AB", 2, "ABC", 3, -3}, {"ABD", 3, "ABC", 3, 3}, {"AB\t", 3, "AB", 2, -3},
      {"ABCDEFGHIJKL", 12, "ABCDEFGHIJKM", 12, -12}, {"ABCDEFGH          ", 18, "ABCDEFGH", 8, 0},
      {nullptr, 0, "  ", 2, 0}, {"\xFF", 1, "A", 1, 1}};
  for (const Case &c : padded) EXPECT_EQ(compare_padded(c.a, c.la, c.b, c.lb), c.expect) << (c.a ? c.a : "null");
  EXPECT_EQ(compare_names_caseblind("abc", 3, "ABC ", 4, nullptr), 0);
  EXPECT_EQ(compare_names_caseblind("abd", 3, "ABC", 3, nullptr), 3);
  EXPECT_EQ(compare_names_caseblind("ab", 2, "ABx", 3, nullptr), -3);
}

TEST_F(TextHelpers, RecordKeysOrderMissingValuesByKind) {
  // The third argument selects the key type: -1 compares doubles, 0 compares 32-bit integers, and
  // a positive number is the length of a character key. Missing values sort below all numbers, in
  // the order ._, ., .A to .Z.
  auto cmp = [](double a, double b) { return compare_record_keys(&a, &b, -1, 0); };
  EXPECT_EQ(cmp(missing_value('_'), missing_std()), -1);
  EXPECT_EQ(cmp(missing_std(), missing_value('A')), -1);
  EXPECT_EQ(cmp(missing_value('Z'), -1e300), -1);
  EXPECT_EQ(cmp(-1, 2), -1);
  EXPECT_EQ(cmp(5, missing_std()), 1);
  EXPECT_EQ(cmp(missing_pos_inf(), missing_value('H')), 1);   // .I sorts as the letter I
  EXPECT_EQ(cmp(missing_neg_inf(), missing_value('N')), -1);  // .M as the letter M
  EXPECT_EQ(cmp(missing_value('C'), missing_value('C')), 0);
  int32_t x = -3, y = 7;
  EXPECT_EQ(compare_record_keys(&x, &y, 0, 0), -1);
  EXPECT_EQ(compare_record_keys("ab", "aa", 2, 0), 1);
}

TEST_F(TextHelpers, SearchAndMeasure) {
  EXPECT_EQ(find_char_not_in_set("  x", 3, " ", 1), 2);
  EXPECT_EQ(find_char_not_in_set("   ", 3, " ", 1), -1);
  // With an empty set the first character is already outside it.
  EXPECT_EQ(find_char_not_in_set("abc", 3, "", 0), 0);
  EXPECT_EQ(trimmed_length("AB   ", 5), 2);
  EXPECT_EQ(trimmed_length("                    ", 20), 0);
  EXPECT_EQ(trimmed_length("A                   ", 20), 1);
  EXPECT_EQ(trimmed_length(nullptr, 5), 0);
  // Length -1 makes the search measure the pattern by its terminator.
  EXPECT_EQ(find_substring("parse SYN trace", 15, "SYN", -1), 6);
  EXPECT_EQ(find_substring("ab", 2, "abc", 3), -1);
  EXPECT_EQ(find_substring("ab", 2, "", 0), 0);
  EXPECT_EQ(find_char("abc", 3, 'c'), 2);
  EXPECT_EQ(find_char(nullptr, 3, 'c'), -1);
  // An empty text has no character that differs, so the answer is 1.
  EXPECT_EQ(all_chars_equal(' ', "", 0), 1);
  EXPECT_EQ(all_chars_equal(' ', " x", 2), 0);
  EXPECT_EQ(text_length(nullptr), 0);
  EXPECT_EQ(wide_text_length(u"abc"), 3);
  EXPECT_EQ(wide_trimmed_length(u"ab  ", 4), 2);
  EXPECT_EQ(find_byte("abc", 3, 'z'), -1);
  EXPECT_EQ(find_byte_not_equal("  x", 3, ' '), 2);
  EXPECT_EQ(find_wide_not_equal(u"  x", 3, u' '), 2);
  EXPECT_EQ(int_min(3, -2), -2);
  EXPECT_EQ(int_max(3, -2), 3);
}

TEST_F(TextHelpers, WideCaseMapping) {
  std::u16string s = u"rng_Method";
  uppercase_wide(s.data(), (int64_t)s.size());
  EXPECT_EQ(s, u"RNG_METHOD");
  EXPECT_EQ(equal_wide_caseblind(u"PCG", 3, u"pcg", 3), 1);
  // Equality takes the lengths as they are, so a trailing blank makes the texts differ;
  // compare_wide_caseblind below fills the shorter one with blanks.
  EXPECT_EQ(equal_wide_caseblind(u"PCG", 3, u"PCG ", 4), 0);
  // Here 1 means equal and -2 means the first text is lower. The -2 is a code, not a position: abc
  // and abd differ at the third character.
  EXPECT_EQ(compare_wide_caseblind(u"abc", 3, u"ABC", 3), 1);
  EXPECT_EQ(compare_wide_caseblind(u"abc", 3, u"abd", 3), -2);
  EXPECT_EQ(compare_wide_caseblind(u"ab", 2, u"AB  ", 4), 1);
  EXPECT_EQ(compare_wide_caseblind(u"ab", 2, u"ABx", 3), -2);
  // The mapping is one code unit to one, and the two directions need not undo each other: 0x017F
  // goes up to 0x0053 but stays itself going down, and the titlecase 0x01C5 changes both ways.
  // 0x0130, 0x0131, 0x00DF and 0x00B5 must stay unchanged in both.
  struct Case { char16_t from, up, low; } cases[] = {
      {0x00E0, 0x00C0, 0x00E0}, {0x00C0, 0x00C0, 0x00E0}, {0x00FF, 0x0178, 0x00FF}, {0x03C3, 0x03A3, 0x03C3},
      {0x0430, 0x0410, 0x0430}, {0x01C5, 0x01C4, 0x01C6}, {0xFF41, 0xFF21, 0xFF41}, {0x017F, 0x0053, 0x017F},
      {0x0181, 0x0181, 0x0253}, {0x0131, 0x0131, 0x0131}, {0x0130, 0x0130, 0x0130}, {0x00DF, 0x00DF, 0x00DF},
      {0x00B5, 0x00B5, 0x00B5}, {0x4E00, 0x4E00, 0x4E00}};
  for (const Case &c : cases) {
    EXPECT_EQ(wide_upper(c.from), c.up) << std::hex << (int)c.from;
    EXPECT_EQ(wide_lower(c.from), c.low) << std::hex << (int)c.from;
  }
}

}  // namespace
