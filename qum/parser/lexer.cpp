#include "qum/parser/lexer.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace qum::parser {

namespace {

bool name_start(char c) { return std::isalpha((unsigned char)c) || c == '_'; }
bool name_char(char c) { return std::isalnum((unsigned char)c) || c == '_'; }

int punct_token(char c) {
  switch (c) {
    case '(': return TOKEN_LPAREN;
    case ')': return TOKEN_RPAREN;
    case '*': return TOKEN_STAR;
    case '+': return TOKEN_PLUS;
    case ',': return TOKEN_COMMA;
    case '-': return TOKEN_MINUS;
    case '/': return TOKEN_SLASH;
    case ':': return TOKEN_COLON;
    case '=': return TOKEN_EQUALS;
  }
  return 0;
}

// Days from 1960-01-01 to a civil date.
int64_t days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 - (-3653);  // 1960-01-01 is day -3653 from 1970-01-01
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// ddMONyy or ddMONyyyy.
bool parse_date(std::string_view s, double &days) {
  static const char *months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  size_t i = 0;
  int d = 0;
  while (i < s.size() && i < 2 && std::isdigit((unsigned char)s[i])) d = d * 10 + (s[i++] - '0');
  if (i == 0 || i + 3 > s.size()) return false;
  char mon[4] = {(char)std::toupper((unsigned char)s[i]), (char)std::toupper((unsigned char)s[i + 1]),
                 (char)std::toupper((unsigned char)s[i + 2]), 0};
  int m = 0;
  for (int k = 0; k < 12; ++k)
    if (std::strcmp(mon, months[k]) == 0) m = k + 1;
  if (!m) return false;
  i += 3;
  size_t ystart = i;
  int64_t y = 0;
  while (i < s.size() && std::isdigit((unsigned char)s[i]) && i - ystart < 4) y = y * 10 + (s[i++] - '0');
  size_t ylen = i - ystart;
  if (i != s.size() || (ylen != 2 && ylen != 4)) return false;
  if (ylen == 2) y += y < 26 ? 2000 : 1900;  // two-digit years from 1926 to 2025
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int maxd = mdays[m - 1] + (m == 2 && leap(y) ? 1 : 0);
  if (d < 1 || d > maxd) return false;
  days = (double)days_from_civil(y, m, d);
  return true;
}

// hh:mm or hh:mm:ss[.fff].
bool parse_time(std::string_view s, double &seconds) {
  std::string t(s);
  int h = 0, mi = 0;
  double sec = 0;
  char *end = nullptr;
  errno = 0;
  long hv = std::strtol(t.c_str(), &end, 10);
  if (end == t.c_str() || *end != ':' || hv < 0 || hv > 99) return false;
  h = (int)hv;
  const char *p = end + 1;
  long mv = std::strtol(p, &end, 10);
  if (end == p || end - p > 2 || mv < 0 || mv > 59) return false;
  mi = (int)mv;
  if (*end == ':') {
    p = end + 1;
    if (!std::isdigit((unsigned char)*p)) return false;
    sec = std::strtod(p, &end);
    if (sec < 0 || sec >= 60) return false;
  }
  if (*end != '\0') return false;
  seconds = h * 3600.0 + mi * 60.0 + sec;
  return true;
}

}  // namespace

double missing_value(char kind) {
  uint8_t code = kind == '.'   ? 0xD1
                 : kind == '_' ? 0xD2
                               : (uint8_t) ~(uint8_t)std::toupper((unsigned char)kind);
  uint64_t bits = HOST_MISSING_BITS(code);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

std::string describe_token(const Token &t) {
  switch (t.cls) {
    case TOKEN_ENDJB: return "the end of the statement";
    case TOKEN_QS: return "the quoted string \"" + t.text + "\"";
    case TOKEN_DATE:
    case TOKEN_TIME:
    case TOKEN_DATETIME:
    case TOKEN_VLITERAL: return t.text;
  }
  return "\"" + t.text + "\"";
}

bool lex_statement(std::string_view s, int first_line, std::vector<Token> &out, std::string &error) {
  out.clear();
  size_t i = 0;
  int line = first_line;
  auto fail = [&](const std::string &what) {
    error = what + " (line " + std::to_string(line) + ").";
    return false;
  };
  while (true) {
    while (i < s.size() && std::isspace((unsigned char)s[i])) {
      if (s[i] == '\n') ++line;
      ++i;
    }
    Token t;
    t.line = line;
    t.begin = i;
    if (i >= s.size()) {
      t.cls = TOKEN_ENDJB;
      t.end = i;
      out.push_back(std::move(t));
      return true;
    }
    char c = s[i];
    if (name_start(c)) {
      size_t j = i;
      while (j < s.size() && name_char(s[j])) ++j;
      t.cls = TOKEN_NAMEX;
      if (j < s.size() && s[j] == '.') {
        if (j + 1 < s.size() && name_start(s[j + 1])) {
          size_t k = j + 1;
          while (k < s.size() && name_char(s[k])) ++k;
          t.cls = TOKEN_COMPOUND;
          j = k;
        } else {
          // A format name: name. or name.d (the width is part of the name).
          size_t k = j + 1;
          while (k < s.size() && std::isdigit((unsigned char)s[k])) ++k;
          if (k < s.size() && name_char(s[k])) return fail("\"" + std::string(s.substr(i, k + 1 - i)) + "\" is not a valid name");
          t.cls = TOKEN_FMT;
          j = k;
        }
      }
      t.text = std::string(s.substr(i, j - i));
      i = j;
    } else if (c == '$') {
      size_t j = i + 1;
      while (j < s.size() && name_char(s[j])) ++j;
      if (j >= s.size() || s[j] != '.') return fail("The character \"$\" is not valid here");
      ++j;
      while (j < s.size() && std::isdigit((unsigned char)s[j])) ++j;
      t.cls = TOKEN_FMT;
      t.text = std::string(s.substr(i, j - i));
      i = j;
    } else if (std::isdigit((unsigned char)c) || (c == '.' && i + 1 < s.size() && std::isdigit((unsigned char)s[i + 1]))) {
      size_t j = i;
      bool integer = true;
      while (j < s.size() && std::isdigit((unsigned char)s[j])) ++j;
      if (j < s.size() && s[j] == '.') {
        integer = false;
        ++j;
        while (j < s.size() && std::isdigit((unsigned char)s[j])) ++j;
      }
      if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
        size_t k = j + 1;
        if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
        if (k < s.size() && std::isdigit((unsigned char)s[k])) {
          while (k < s.size() && std::isdigit((unsigned char)s[k])) ++k;
          integer = false;
          j = k;
        }
      }
      if (j < s.size() && (name_char(s[j]) || s[j] == '.')) {
        size_t k = j;
        while (k < s.size() && (name_char(s[k]) || s[k] == '.')) ++k;
        return fail("\"" + std::string(s.substr(i, k - i)) + "\" is not a valid number");
      }
      t.text = std::string(s.substr(i, j - i));
      errno = 0;
      t.number = std::strtod(t.text.c_str(), nullptr);
      if (!std::isfinite(t.number)) return fail("The number " + t.text + " is out of range");
      t.cls = integer ? TOKEN_INT : TOKEN_NBR;
      i = j;
    } else if (c == '.') {
      // Missing values: "." "._" ".A" to ".Z".
      size_t j = i + 1;
      char kind = '.';
      if (j < s.size() && (s[j] == '_' || std::isalpha((unsigned char)s[j]))) {
        if (j + 1 < s.size() && name_char(s[j + 1])) {
          size_t k = j;
          while (k < s.size() && name_char(s[k])) ++k;
          return fail("\"" + std::string(s.substr(i, k - i)) + "\" is not a valid missing value");
        }
        kind = s[j];
        ++j;
      }
      t.cls = TOKEN_MISSING;
      t.text = std::string(s.substr(i, j - i));
      t.number = missing_value(kind);
      i = j;
    } else if (c == '\'' || c == '"') {
      size_t j = i + 1;
      std::string value;
      bool closed = false;
      while (j < s.size()) {
        if (s[j] == c) {
          if (j + 1 < s.size() && s[j + 1] == c) {
            value.push_back(c);
            j += 2;
            continue;
          }
          closed = true;
          ++j;
          break;
        }
        if (s[j] == '\n') ++line;
        value.push_back(s[j++]);
      }
      if (!closed) return fail("A quoted string is not closed");
      // Literal suffixes: d, t, dt (dates and times), n (a name literal).
      size_t k = j;
      while (k < s.size() && std::isalpha((unsigned char)s[k])) ++k;
      std::string suffix(s.substr(j, k - j));
      for (char &ch : suffix) ch = (char)std::tolower((unsigned char)ch);
      std::string written(s.substr(i, k - i));
      if (suffix.empty()) {
        t.cls = TOKEN_QS;
        t.text = value;
      } else if (suffix == "d") {
        if (!parse_date(value, t.number)) return fail("The date " + written + " is not valid");
        t.cls = TOKEN_DATE;
        t.text = written;
      } else if (suffix == "t") {
        if (!parse_time(value, t.number)) return fail("The time " + written + " is not valid");
        t.cls = TOKEN_TIME;
        t.text = written;
      } else if (suffix == "dt") {
        size_t colon = value.find(':');
        double days = 0, secs = 0;
        if (colon == std::string::npos || !parse_date(std::string_view(value).substr(0, colon), days) ||
            !parse_time(std::string_view(value).substr(colon + 1), secs))
          return fail("The date and time " + written + " is not valid");
        t.cls = TOKEN_DATETIME;
        t.number = days * 86400.0 + secs;
        t.text = written;
      } else if (suffix == "n") {
        if (value.empty()) return fail("A name literal cannot be empty");
        t.cls = TOKEN_VLITERAL;
        t.text = value;
      } else {
        return fail("The literal " + written + " has a suffix that is not valid");
      }
      i = k;
    } else if (int p = punct_token(c)) {
      t.cls = p;
      t.text = std::string(1, c);
      ++i;
    } else if (std::isprint((unsigned char)c)) {
      // Any other character is a token of its own: the grammar names it in
      // a syntax error, and data-set options in parentheses may hold it.
      t.cls = TOKEN_OTHER;
      t.text = std::string(1, c);
      ++i;
    } else {
      return fail("The character with code " + std::to_string((unsigned char)c) + " is not valid in a statement");
    }
    t.end = i;
    out.push_back(std::move(t));
  }
}

}  // namespace qum::parser
