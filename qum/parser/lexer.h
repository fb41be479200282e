// Tokens of one statement, in the token classes of the statement language.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_parser.h"

namespace qum::parser {

// One token, as a TokenList hands it out: its texts are views into the
// statement's text or the list (valid while both live).
struct Token {
  int cls = 0;            // TOKEN_ class or one-character token number
  std::string_view text;  // as written (a quoted string: its value, quotes removed)
  double number = 0;      // INT, NBR, DATE, TIME, DATETIME, MISSING
  int line = 0;           // source line
  size_t begin = 0;       // byte range in the statement text
  size_t end = 0;
};

// The tokens of one statement: 16 bytes a token beside the statement's text,
// which the list reads (the text must outlive the list's use).  A statement
// may grow to 16 MiB through its macro references: its tokens then take at
// most 16 bytes a byte of its text, however short they are.  A token's value
// is found again from its text when it is asked for; the values of quoted
// strings with doubled quotes are kept in the list.
class TokenList {
 public:
  size_t size() const { return tokens_.size(); }
  bool empty() const { return tokens_.empty(); }
  int cls(size_t k) const { return tokens_[k].cls; }
  std::string_view text(size_t k) const;
  Token operator[](size_t k) const;

 private:
  friend bool lex_statement(std::string_view, int, TokenList &, std::string &);
  struct Packed {
    uint32_t begin = 0, end = 0;  // bytes of the statement text
    int32_t line = 0;
    uint8_t cls = 0;
    bool kept_value = false;  // a quoted string whose value the list keeps
  };
  static_assert(sizeof(Packed) == 16);
  struct KeptValue {
    uint32_t token, begin, end;  // the token, its value's bytes in values_
  };
  std::string_view source_;
  std::vector<Packed> tokens_;
  std::string values_;
  std::vector<KeptValue> kept_;  // in token order
};

// Splits a statement (its text without the ending ";") into tokens, ending
// with an ENDJB token.  On a character or literal that is not valid, returns
// false with a message in `error` naming it.
bool lex_statement(std::string_view text, int first_line, TokenList &out, std::string &error);

// How a token is written in messages: a name or number as typed, a string in
// quotes, the end of the statement as "the end of the statement".
std::string describe_token(const Token &t);

// The host's missing value of a kind letter: '.' ordinary, '_' underscore,
// 'A' to 'Z'.
double missing_value(char kind);

}  // namespace qum::parser
