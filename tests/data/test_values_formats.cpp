// Reading numbers and missing values, valid names, and the formats.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "qum/data/formats.h"
#include "qum/data/names.h"
#include "qum/data/values.h"

using namespace qum::data;

namespace {

// Copies the eight bytes of the double into an integer so that tests compare exact patterns. With
// == on doubles, -0.0 would pass for 0.0, and a missing value could not be checked down to its
// code.
uint64_t bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, 8);
  return b;
}

// The text followed by the readable bytes a record's field has after it,
// here bytes that would change the value if they were taken for digits.
std::string with_pad(const std::string &t, char fill) { return t + std::string(kFieldReadPad, fill); }

// parse_padded and classify_padded answer what parse_field does, bit for bit.
void expect_padded_agrees(const std::string &t) {
  // Each fill is a byte that tempts a reader running past the end: after "12", a '7' would turn
  // the value into 1277..., and a '.' would add a point, while NUL and ',' are bytes that cannot
  // continue a number.
  for (char fill : {'7', '.', '\0', ','}) {
    const std::string p = with_pad(t, fill);
    // The range ends at t.size(), not at the end of p. The pad after e still belongs to p, so
    // reading it is defined, but it must not affect the answer.
    const char *b = p.data(), *e = p.data() + t.size();
    double want = 0, got = 0;
    // The unpadded reading of the same range is the reference; the two padded functions are held
    // to it rather than to a table, so this helper takes texts of any kind.
    const FieldValue kind = parse_field(b, e, want);
    ASSERT_EQ(parse_padded(b, e, got), kind) << t;
    EXPECT_EQ(classify_padded(std::string_view(b, t.size())), kind) << t;
    // Missing values are compared too, so both functions must agree on the missing code and not
    // just on the kind. After Invalid the outputs are not compared.
    if (kind != FieldValue::Invalid) EXPECT_EQ(bits(got), bits(want)) << t;
  }
}

// Runs each text through parse_field, classify_field and the padded pair. The table fixes the
// kind, and then the value for a number or the code for a missing value.
TEST(DataValues, FieldsReadAsNumbersMissingValuesOrNothing) {
  struct Case {
    const char *text;
    FieldValue kind;
    double value;  // for Number
    uint8_t code;  // for Missing
  } cases[] = {
      {"12", FieldValue::Number, 12, 0},
      {" 3.5 ", FieldValue::Number, 3.5, 0},
      {"-0.25", FieldValue::Number, -0.25, 0},
      {"+4", FieldValue::Number, 4, 0},
      {".5", FieldValue::Number, 0.5, 0},
      {"5.", FieldValue::Number, 5, 0},
      {"1e3", FieldValue::Number, 1000, 0},
      {"1E-2", FieldValue::Number, 0.01, 0},
      {"0.1", FieldValue::Number, 0.1, 0},
      {"19647336097927", FieldValue::Number, 19647336097927.0, 0},
      {"2.2250738585072014e-308", FieldValue::Number, DBL_MIN, 0},
      {"4.9406564584124654e-324", FieldValue::Number, 4.9406564584124654e-324, 0},
      {"1e-310", FieldValue::Number, 1e-310, 0},  // a subnormal reads as it is
      {"0e-400", FieldValue::Number, 0, 0},
      {"-0.000e-999", FieldValue::Number, -0.0, 0},
      {"", FieldValue::Missing, 0, MISSING_CODE_STD},
      {"   ", FieldValue::Missing, 0, MISSING_CODE_STD},
      {".", FieldValue::Missing, 0, MISSING_CODE_STD},
      {"NA", FieldValue::Missing, 0, MISSING_CODE_STD},
      {"._", FieldValue::Missing, 0, MISSING_CODE_UNDERSCORE},
      {".A", FieldValue::Missing, 0, MISSING_CODE_LETTER('A')},
      {".z", FieldValue::Missing, 0, MISSING_CODE_LETTER('Z')},
      {"1e400", FieldValue::Invalid, 0, 0},
      // So near 0 that it would read as 0, as a number of a program is refused.
      {"1e-400", FieldValue::Invalid, 0, 0},
      {"-2.4E-324", FieldValue::Invalid, 0, 0},  // below half the least subnormal
      {"0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001",
       FieldValue::Invalid, 0, 0},
      {"abc", FieldValue::Invalid, 0, 0},
      {"1,5", FieldValue::Invalid, 0, 0},
      {"1e", FieldValue::Invalid, 0, 0},
      {"-", FieldValue::Invalid, 0, 0},
      {"inf", FieldValue::Invalid, 0, 0},
      {"nan", FieldValue::Invalid, 0, 0},
      {"0x10", FieldValue::Invalid, 0, 0},
      {"..", FieldValue::Invalid, 0, 0},
      {"na", FieldValue::Invalid, 0, 0},
      {"1 2", FieldValue::Invalid, 0, 0},
  };
  for (const Case &c : cases) {
    double v = 0;
    // A wrong kind stops the test here, because the checks below interpret v according to the
    // expected kind.
    ASSERT_EQ(parse_field(c.text, v), c.kind) << c.text;
    EXPECT_EQ(classify_field(c.text), c.kind) << c.text;
    expect_padded_agrees(c.text);
    if (c.kind == FieldValue::Number) {
      // Compared as bits because "-0.000e-999" must keep its sign: an ordinary comparison would
      // also accept 0.0.
      EXPECT_EQ(bits(v), bits(c.value)) << c.text;
    } else if (c.kind == FieldValue::Missing) {
      // The code is part of the bit pattern, so ".z" has to give exactly the pattern for the
      // letter Z, which also shows that the letter's case is ignored.
      EXPECT_EQ(bits(v), HOST_MISSING_BITS(c.code)) << c.text;
    }
  }
}

TEST(DataValues, NumbersAreCorrectlyRounded) {
  // Against the C library's correctly rounded strtod, on hard cases and random texts.
  std::vector<std::string> texts = {"9007199254740993",     "0.30000000000000004", "123456789012345678901234567890",
                                    "1.7976931348623157e308", "2.4703282292062328e-324", "7.038531e-26",
                                    "0.000000000000000000000000000001", "99999999999999999999e-5"};
  // A fixed seed gives the same texts on every run, so a failure can be reproduced.
  std::mt19937_64 gen(42);
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    // One to 25 digits. From 20 digits on, a text can exceed what a 64-bit integer holds, so the
    // long ones need more than a plain integer accumulation.
    int digits = 1 + (int)(gen() % 25);
    for (int k = 0; k < digits; ++k) s.push_back((char)('0' + gen() % 10));
    // The position runs from 0 to size - 1, so the point always has a digit after it: "25" can
    // become ".25" or "2.5" but not "25.". At least one digit exists, so the modulus is never
    // zero.
    if (gen() % 2) s.insert(gen() % s.size(), ".");
    // The remainder becomes an int before 30 is subtracted; in unsigned arithmetic a small
    // remainder would wrap. Exponents run from -30 to 29, which with at most 25 digits stays far
    // from overflow and underflow, so all these texts must read as Number.
    if (gen() % 3 == 0) s += "e" + std::to_string((int)(gen() % 60) - 30);
    // The sign goes in last so that it stands before a leading point, as in "-.25".
    if (gen() % 2) s.insert(0, "-");
    texts.push_back(s);
  }
  for (const std::string &t : texts) {
    double v;
    ASSERT_EQ(parse_field(t, v), FieldValue::Number) << t;
    EXPECT_EQ(classify_field(t), FieldValue::Number) << t;
    EXPECT_EQ(bits(v), bits(std::strtod(t.c_str(), nullptr))) << t;
    expect_padded_agrees(t);
  }
}

TEST(DataValues, ShortDecimalsReadFastAreCorrectlyRounded) {
  // The shapes the quick reading takes ([-]digits[.digits], up to 16
  // characters) and those beside it, against strtod.
  std::vector<std::string> texts = {"0",  "-0", "7", "-7.", ".0", "-.5", "00000000000000001", "9007199254740992",
                                    "9007199254740993", "9999999999999999", "-9999999999999999",
                                    "12345678.12345678", "1234567.12345678", "12345678.1234567", "0.000000000000001",
                                    "999999999999999.", ".999999999999999", "1.5e3", "1.5 ", "+1.5", "1-5", "--5",
                                    "-", "-.", "5..", "1.2.3", "12345678901234567"};
  std::mt19937_64 gen(7);
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    // Up to 16 digits, to which a point and a sign may be added, so the texts reach 18 characters
    // and fall on both sides of the 16-character limit.
    int digits = 1 + (int)(gen() % 16);
    for (int k = 0; k < digits; ++k) s.push_back((char)('0' + gen() % 10));
    // Here the position may equal the size, so a trailing point such as "25." occurs as well as a
    // leading one.
    if (gen() % 4) s.insert(gen() % (s.size() + 1), ".");
    if (gen() % 2) s.insert(0, "-");
    texts.push_back(s);
  }
  for (const std::string &t : texts) {
    expect_padded_agrees(t);
    double v;
    // The list also holds texts that are no numbers, such as "1-5" and "-.", and v is looked at
    // only after Number. Texts with a blank, a plus or an exponent are left to the padded
    // comparison above.
    if (parse_field(t, v) == FieldValue::Number && t.find_first_of(" +e") == std::string::npos) {
      EXPECT_EQ(bits(v), bits(std::strtod(t.c_str(), nullptr))) << t;
    }
  }
}

TEST(DataValues, NumericOrderPutsMissingValuesFirst) {
  // The missing values have an order of their own: underscore, then the ordinary one, then the
  // letters from A to Z.
  double under = missing_value(MISSING_CODE_UNDERSCORE), dot = missing_value(), a = missing_value(MISSING_CODE_LETTER('A')),
         z = missing_value(MISSING_CODE_LETTER('Z'));
  // Listed in ascending order, so a position in the array is the expected rank.
  double order[] = {under, dot, a, z, -1e300, -1, 0, 2, 1e300};
  // Compares all 81 ordered pairs, so each order is checked both ways round and each value,
  // missing ones included, must equal itself. For example, i = 0 and j = 8 must give -1, and the
  // reverse 1.
  for (size_t i = 0; i < std::size(order); ++i)
    for (size_t j = 0; j < std::size(order); ++j)
      EXPECT_EQ(compare_numeric(order[i], order[j]), i < j ? -1 : i > j ? 1 : 0) << i << " " << j;
  // The two zeros differ in their bits but must rank as equal.
  EXPECT_EQ(compare_numeric(-0.0, 0.0), 0);
}

TEST(DataNames, ValidNamesUnderEachRule) {
  // Under V7 a leading digit gets an underscore in front, outer blanks go, and a two-byte
  // character becomes one underscore, not two. The 40-character name is cut to 32. The literal
  // before "B" is split because B is a hex digit and would otherwise be taken into the escape.
  struct Case {
    const char *in;
    NameRule rule;
    const char *out;
  } cases[] = {
      {"sch.wide", NameRule::V7, "sch_wide"},
      {"api00", NameRule::V7, "api00"},
      {"2nd", NameRule::V7, "_2nd"},
      {"a b", NameRule::V7, "a_b"},
      {"  x  ", NameRule::V7, "x"},
      {"x..y", NameRule::V7, "x__y"},
      {"\xC3\x84" "B", NameRule::V7, "_B"},
      {"Mixed", NameRule::V7, "Mixed"},
      {"abc.d", NameRule::Upcase, "ABC_D"},
      {"a.b c", NameRule::Any, "a.b c"},
      {"", NameRule::V7, ""},
      {"abcdefghijabcdefghijabcdefghijabcdefghij", NameRule::V7, "abcdefghijabcdefghijabcdefghijab"},
  };
  for (const Case &c : cases) EXPECT_EQ(make_valid_name(c.in, c.rule), c.out) << c.in;
  EXPECT_TRUE(names_equal("Sch_Wide", "SCH_WIDE"));
  // A name that is a prefix of another is not equal to it.
  EXPECT_FALSE(names_equal("a", "ab"));
}

// The buffer starts as '#' and is exactly w long, so a position that format_number leaves
// unwritten shows up in the comparison.
std::string fmt(const FormatSpec &f, double v, int w) {
  std::string s((size_t)w, '#');
  format_number(f, v, s.data(), w);
  return s;
}

TEST(DataFormats, BestPicksTheTextWithMostDigits) {
  // In 12 columns 662.287363159 needs 13 characters and loses a decimal, while 1234567890123 has
  // 13 digits and turns to E notation, keeping as many digits as fit: "1.2345679E12".
  FormatSpec best{FormatSpec::Best, 12, 0};
  struct Case {
    double v;
    const char *text;
  } cases[] = {
      {0, "           0"},
      {1, "           1"},
      {-3, "          -3"},
      {1.5, "         1.5"},
      {1.0 / 3, "0.3333333333"},
      {123456.789, "  123456.789"},
      {662.287363159, "662.28736316"},
      {1234567890123.0, "1.2345679E12"},
      {1e15, "        1E15"},
      {1e-10, "       1E-10"},
      {0.1 + 0.2, "         0.3"},
      {-0.5, "        -0.5"},
      {missing_value(), "           ."},
      {missing_value(MISSING_CODE_LETTER('A')), "           A"},
      {missing_value(MISSING_CODE_UNDERSCORE), "           _"},
  };
  for (const Case &c : cases) EXPECT_EQ(fmt(best, c.v, 12), c.text) << c.v;
  // The width passed in governs, not the 12 in the format: with 6 columns no decimal fits, and the
  // value is rounded to a whole number.
  EXPECT_EQ(fmt(best, 123456.7, 6), "123457");
  EXPECT_EQ(fmt(best, 12345678, 4), " 1E7");  // E notation when the integer does not fit
}

TEST(DataFormats, FixedFormatFallsBackToBestWhenTooWide) {
  FormatSpec f{FormatSpec::Fixed, 8, 2};
  EXPECT_EQ(fmt(f, 3.14159, 8), "    3.14");
  // The value rounds to zero at two decimals, and the minus sign goes with it.
  EXPECT_EQ(fmt(f, -0.001, 8), "    0.00");
  EXPECT_EQ(fmt(f, -2.5, 8), "   -2.50");
  // With two decimals the text would be "123456.79", nine characters for eight columns, so one
  // decimal is given up instead of the number being cut.
  EXPECT_EQ(fmt(f, 123456.789, 8), "123456.8");
  EXPECT_EQ(fmt(f, missing_value(), 8), "       .");
  FormatSpec whole{FormatSpec::Fixed, 5, 0};
  EXPECT_EQ(fmt(whole, 2.5, 5), "    2");  // half to even, as printf rounds
  EXPECT_EQ(fmt(whole, 3.5, 5), "    4");
}

TEST(DataFormats, CharacterFormatsCutAndPad) {
  FormatSpec c{FormatSpec::Char, 5, 0};
  auto out = [&](std::string_view v, int w) {
    std::string s((size_t)w, '#');
    format_chars(c, v, s.data(), w);
    return s;
  };
  EXPECT_EQ(out("abc", 5), "abc  ");
  EXPECT_EQ(out("abcdefg", 5), "abcde");
  // Two bytes would end in the middle of the two-byte character after h, so that character is
  // dropped whole and a blank fills its place.
  EXPECT_EQ(out("h\xC3\xA9llo", 2), "h ");  // never half a character
}

TEST(DataFormats, FormatTextsReadAndWriteBack) {
  // The text written back is a normal form: "F10." returns as "10.", and "BEST." gets its width of
  // 12. "$." takes the 9 passed to parse_format. A format of the wrong type for the variable is
  // refused, as are a missing point and more decimals than the width holds.
  struct Case {
    const char *text;
    bool numeric;
    bool ok;
    const char *back;
  } cases[] = {
      {"BEST12.", true, true, "BEST12."}, {"best8.", true, true, "BEST8."},  {"BEST.", true, true, "BEST12."},
      {"8.2", true, true, "8.2"},         {"F10.", true, true, "10."},       {"$20.", false, true, "$20."},
      {"$CHAR7.", false, true, "$CHAR7."}, {"$.", false, true, "$9."},       {"COMMA10.2", true, false, ""},
      {"$10.", true, false, ""},          {"BEST12", true, false, ""},       {"3.5", true, false, ""},
      {"BEST40.", true, false, ""},       {"8.2", false, false, ""},
  };
  for (const Case &c : cases) {
    FormatSpec f;
    std::string why;
    ASSERT_EQ(parse_format(c.text, c.numeric, 9, f, why), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(format_text(f), c.back) << c.text;
    } else {
      // A refusal must come with its reason.
      EXPECT_FALSE(why.empty()) << c.text;
    }
  }
}

TEST(DataFormats, OutputTextsReadBackExactly) {
  std::mt19937_64 gen(7);
  for (int i = 0; i < 5000; ++i) {
    double v;
    // Random bit patterns spread over all exponents, subnormal ones included, which random decimal
    // values would hardly reach.
    uint64_t b = gen();
    std::memcpy(&v, &b, 8);
    // Patterns with all exponent bits set are infinities or NaNs, not numbers to write; about one
    // in 2048 is skipped.
    if (!std::isfinite(v)) continue;
    double back;
    ASSERT_EQ(parse_field(round_trip_text(v), back), FieldValue::Number) << round_trip_text(v);
    // Negative zero is written as "0", so it is expected back as positive zero. Other values must
    // return with identical bits.
    EXPECT_EQ(bits(back), bits(v == 0 ? 0.0 : v));
  }
  EXPECT_EQ(round_trip_text(missing_value()), ".");
  EXPECT_EQ(round_trip_text(missing_value(MISSING_CODE_LETTER('C'))), ".C");
  EXPECT_EQ(round_trip_text(missing_value(MISSING_CODE_UNDERSCORE)), "._");
}

// Whole numbers up to 2^53, where every whole number is a double, are
// written in digits, so that readers take them for integers (an identifier
// 100000 joins its input's); beyond it, and for every other number, the
// shortest text stays.
TEST(DataFormats, WholeNumbersAreWrittenInDigits) {
  const struct {
    double v;
    const char *text;
  } cases[] = {{100000, "100000"},
               {-42, "-42"},
               {400000, "400000"},
               {1e15, "1000000000000000"},
               {9007199254740992.0, "9007199254740992"},
               {-9007199254740992.0, "-9007199254740992"},
               {-0.0, "0"},
               {1e16, "1e+16"},
               {1e20, "1e+20"},
               {0.5, "0.5"},
               {123456.75, "123456.75"},
               {1e-7, "1e-07"},
               {1.7976931348623157e308, "1.7976931348623157e+308"}};
  for (const auto &c : cases) {
    EXPECT_EQ(round_trip_text(c.v), c.text) << c.text;
    char buf[kRoundTripChars];
    // round_trip_chars returns the length, and the string is built from that count, not from a
    // terminator in the buffer.
    EXPECT_EQ(std::string(buf, round_trip_chars(c.v, buf)), c.text);
  }
  std::mt19937_64 gen(11);
  for (int i = 0; i < 2000; ++i) {
    // Shifting by 11 to 50 leaves at most 53 bits, so each value is a whole number below 2^53 that
    // a double holds exactly, in sizes down to 14 bits. Odd turns make it negative.
    const double v = (double)(int64_t)(gen() >> (11 + i % 40)) * (i % 2 ? -1 : 1);
    const std::string t = round_trip_text(v);
    EXPECT_EQ(t.find_first_not_of("-0123456789"), std::string::npos) << t;
    EXPECT_EQ(std::stod(t), v) << t;
  }
}

}  // namespace
