// Tokens of one statement, in the token classes of the statement language.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_parser.h"

namespace qum::parser {

struct Token {
  int cls = 0;           // TOKEN_ class or one-character token number
  std::string text;      // as written (a quoted string: its value, quotes removed)
  double number = 0;     // INT, NBR, DATE, TIME, DATETIME, MISSING
  int line = 0;          // source line
  size_t begin = 0;      // byte range in the statement text
  size_t end = 0;
};

// Splits a statement (its text without the ending ";") into tokens, ending
// with an ENDJB token.  On a character or literal that is not valid, returns
// false with a message in `error` naming it.
bool lex_statement(std::string_view text, int first_line, std::vector<Token> &out, std::string &error);

// How a token is written in messages: a name or number as typed, a string in
// quotes, the end of the statement as "the end of the statement".
std::string describe_token(const Token &t);

// The host's missing value of a kind letter: '.' ordinary, '_' underscore,
// 'A' to 'Z'.
double missing_value(char kind);

}  // namespace qum::parser
