// The tokens of a statement: classes, texts, values, lines and byte ranges,
// each value found again from the statement's text when it is asked for.
#include <gtest/gtest.h>

#include <cstring>

#include "host/host_api.h"
#include "qum/parser/lexer.h"

namespace {

using qum::parser::Token;
using qum::parser::TokenList;

// Gives the eight bytes of a double as an integer, so that two values can be compared by
// representation. With == a NaN is unequal even to itself, and two NaNs with different payloads
// could not be told apart.
uint64_t bits(double v) {
  uint64_t b;
  // Copying the bytes is well defined, while reading the double through a uint64_t pointer would
  // break the aliasing rules.
  std::memcpy(&b, &v, 8);
  return b;
}

TEST(Lexer, EveryKindOfTokenKeepsItsTextValueLineAndBytes) {
  // A date is days from 1 January 1960, a time seconds from midnight.
  const std::string text =
      "var x.y fmt8.2 $char12. 12 -1.5e2 .25 . .a ._ 'it''s' \"a\"\"b\"\n"
      "'x y'n '02jan1960'd '01:30't '01jan1960:00:01:00'DT 'plain' = ( ) ?";
  // begin and end are byte offsets into the whole text, end exclusive, and do not restart on the
  // second line. The token text may differ from those bytes: 'it''s' covers 46 to 53, seven bytes,
  // but its text is it's. Date, time and datetime literals keep their quotes and suffix. A sign is
  // a token of its own, so -1.5e2 gives a minus at 27 and 150 from 28.
  struct Want {
    int cls;
    const char *text;
    double number;
    int line;
    size_t begin, end;
  } want[] = {
      {TOKEN_NAMEX, "var", 0, 7, 0, 3},
      {TOKEN_COMPOUND, "x.y", 0, 7, 4, 7},
      {TOKEN_FMT, "fmt8.2", 0, 7, 8, 14},
      {TOKEN_FMT, "$char12.", 0, 7, 15, 23},
      {TOKEN_INT, "12", 12, 7, 24, 26},
      {TOKEN_MINUS, "-", 0, 7, 27, 28},
      {TOKEN_NBR, "1.5e2", 150, 7, 28, 33},
      {TOKEN_NBR, ".25", 0.25, 7, 34, 37},
      {TOKEN_MISSING, ".", 0, 7, 38, 39},
      {TOKEN_MISSING, ".a", 0, 7, 40, 42},
      {TOKEN_MISSING, "._", 0, 7, 43, 45},
      {TOKEN_QS, "it's", 0, 7, 46, 53},
      {TOKEN_QS, "a\"b", 0, 7, 54, 60},
      {TOKEN_VLITERAL, "x y", 0, 8, 61, 67},
      {TOKEN_DATE, "'02jan1960'd", 1, 8, 68, 80},
      {TOKEN_TIME, "'01:30't", 5400, 8, 81, 89},
      {TOKEN_DATETIME, "'01jan1960:00:01:00'DT", 60, 8, 90, 112},
      {TOKEN_QS, "plain", 0, 8, 113, 120},
      {TOKEN_EQUALS, "=", 0, 8, 121, 122},
      {TOKEN_LPAREN, "(", 0, 8, 123, 124},
      {TOKEN_RPAREN, ")", 0, 8, 125, 126},
      {TOKEN_OTHER, "?", 0, 8, 127, 128},
      {TOKEN_ENDJB, "", 0, 8, 128, 128},
  };
  TokenList toks;
  std::string error;
  // Both checks must stop the test, because the loop below indexes want by the token's position.
  ASSERT_TRUE(qum::parser::lex_statement(text, 7, toks, error)) << error;
  ASSERT_EQ(toks.size(), std::size(want));
  // In the order of the three missing tokens in want; .a in lower case must give the value of 'A'.
  const double missing[] = {qum::parser::missing_value('.'), qum::parser::missing_value('A'),
                            qum::parser::missing_value('_')};
  for (size_t k = 0; k < toks.size(); ++k) {
    const Want &w = want[k];
    const Token t = toks[k];
    SCOPED_TRACE(w.text);
    EXPECT_EQ(t.cls, w.cls);
    EXPECT_EQ(toks.cls(k), w.cls);
    EXPECT_EQ(t.text, w.text);
    EXPECT_EQ(toks.text(k), w.text);
    EXPECT_EQ(t.line, w.line);
    EXPECT_EQ(t.begin, w.begin);
    EXPECT_EQ(t.end, w.end);
    // The missing tokens stand at positions 8 to 10 of want, hence k - 8 below. A row added before
    // them shifts that offset, and the fixed index 11 after the loop.
    if (w.cls == TOKEN_MISSING)
      EXPECT_EQ(bits(t.number), bits(missing[k - 8]));
    else
      EXPECT_EQ(t.number, w.number);
  }
  EXPECT_EQ(qum::parser::describe_token(toks[11]), "the quoted string \"it's\"");
}

TEST(Lexer, ABadTokenIsNamedWithItsLine) {
  struct Case {
    const char *text, *error;
  } cases[] = {
      {"var\n12abc", "\"12abc\" is not a valid number (line 2)."},
      // Past the range of numbers, or so near 0 that it would be read as 0.
      {"x = 1e999", "The number \"1e999\" is out of range (line 1)."},
      {"x = -1e999", "The number \"1e999\" is out of range (line 1)."},
      {"x = 1e-400", "The number \"1e-400\" is out of range (line 1)."},
      {"x = 2e-324", "The number \"2e-324\" is out of range (line 1)."},
      {"x = 'oops", "A quoted string is not closed (line 1)."},
      {"x = '31feb2020'd", "The date '31feb2020'd is not valid (line 1)."},
      {"x = ''n", "A name literal cannot be empty (line 1)."},
      {"x = 'a'q", "The literal 'a'q has a suffix that is not valid (line 1)."},
      {"x \x01", "The character with code 1 is not valid in a statement (line 1)."},
  };
  for (const Case &c : cases) {
    TokenList toks;
    std::string error;
    EXPECT_FALSE(qum::parser::lex_statement(c.text, 1, toks, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
  // A long token is quoted in part, and the message says so.
  const std::string tiny = "0." + std::string(299, '0') + "1e-30";
  // tiny has 2 + 299 + 5 = 306 bytes and stands for 1e-330, below the smallest subnormal, about
  // 4.9e-324.
  TokenList toks;
  std::string error;
  EXPECT_FALSE(qum::parser::lex_statement("x = " + tiny, 1, toks, error));
  EXPECT_EQ(error, "The number \"" + tiny.substr(0, 256) + "...\" (cut: its first 256 of 306 bytes) is out of range (line 1).");
}

// Zeros in any form, and numbers near the ends of the range that are still
// numbers (the smallest subnormal among them), are read.
TEST(Lexer, NumbersNearTheEndsOfTheRangeAreRead) {
  // A zero mantissa stays 0 whatever its exponent, so 0e-999 is read where 1e-400 is refused. The
  // last two rows are the smallest normal and the largest finite double.
  struct Case {
    const char *text;
    double value;
  } cases[] = {
      {"0", 0.0},           {"0e-999", 0.0},     {"0.000e5", 0.0},
      {"00.0e-400", 0.0},   {"1e-310", 1e-310},  {"4.9e-324", 4.9e-324},
      {"2.2250738585072014e-308", 2.2250738585072014e-308},
      {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const Case &c : cases) {
    TokenList toks;
    std::string error;
    ASSERT_TRUE(qum::parser::lex_statement(c.text, 1, toks, error)) << c.text << ": " << error;
    // The number and the end marker that closes the list.
    ASSERT_EQ(toks.size(), 2u);
    EXPECT_EQ(toks[0].number, c.value) << c.text;
  }
}

}  // namespace
