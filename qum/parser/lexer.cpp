/*
 * Splits the text of one statement into packed tokens and gives their values back on request.
 * lex_statement runs the same reader twice over the text: the first pass checks it and counts the
 * tokens, the second stores them in space reserved for that count. A stored token holds little
 * more than its byte range, so TokenList::text and operator[] cut the text out of the source again
 * and recompute numbers, dates and times. The exception is a quoted string with doubled quotes,
 * whose value differs from the source and is kept in the list. The source text must therefore stay
 * alive and unchanged as long as the list is read.
 */
#include "qum/parser/lexer.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "qum/catalogue.h"

namespace qum::parser {

namespace {

bool name_start(char c) { return std::isalpha((unsigned char)c) || c == '_'; }
bool name_char(char c) { return std::isalnum((unsigned char)c) || c == '_'; }

// Returns 0 for a character that is no punctuation; lex_statement uses that 0 as "not this
// branch".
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
  // The year is counted from March, so that the leap day comes last and January and February
  // belong to the year before. For 1 January 1960: y = 1959, era = 4, yoe = 359, doy = 306, doe =
  // 131427, and 584388 + 131427 - 719468 + 3653 = 0.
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
  // There must be at least one day digit and three characters left for the month, since the next
  // lines read s[i] to s[i + 2] unchecked.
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
  // The whole text must be used up and the year have 2 or 4 digits: "1jan60" passes, "1jan960"
  // does not.
  if (i != s.size() || (ylen != 2 && ylen != 4)) return false;
  // 25 becomes 2025 and 26 becomes 1926. This must come before the day check, which needs the full
  // year to know whether February has 29 days.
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
  // The hours may go up to 99, so a time can be longer than a day: "30:00" gives 108000 seconds.
  if (end == t.c_str() || *end != ':' || hv < 0 || hv > 99) return false;
  h = (int)hv;
  const char *p = end + 1;
  long mv = std::strtol(p, &end, 10);
  if (end == p || end - p > 2 || mv < 0 || mv > 59) return false;
  mi = (int)mv;
  if (*end == ':') {
    p = end + 1;
    // strtod would also take blanks, a sign, "inf" or "nan"; asking for a digit first keeps those
    // out.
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
  // A letter's code is the complement of its upper-case character, so 'A' (0x41) gives 0xBE, and
  // 'a' gives the same. The value is built by copying bits, because the code lives in the bit
  // pattern and arithmetic could lose it.
  uint8_t code = kind == '.'   ? 0xD1
                 : kind == '_' ? 0xD2
                               : (uint8_t) ~(uint8_t)std::toupper((unsigned char)kind);
  uint64_t bits = HOST_MISSING_BITS(code);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// Dates, times and name literals are not quoted again: for dates and times the text still has its
// own quotes and suffix, and a name literal is shown by its bare value.
std::string describe_token(const Token &t) {
  switch (t.cls) {
    case TOKEN_ENDJB: return "the end of the statement";
    case TOKEN_QS: return "the quoted string " + quote_text(t.text);
    case TOKEN_DATE:
    case TOKEN_TIME:
    case TOKEN_DATETIME:
    case TOKEN_VLITERAL: return std::string(t.text);
  }
  return quote_text(t.text);
}

namespace {

// The value of an INT or NBR token from its text.
double number_text(std::string_view text) {
  const std::string t(text);
  return std::strtod(t.c_str(), nullptr);
}

// The value of a date, time or date-time literal from the text between its
// quotes: false where the text is no such value.
bool literal_value(int cls, std::string_view value, double &v) {
  if (cls == TOKEN_DATE) return parse_date(value, v);
  if (cls == TOKEN_TIME) return parse_time(value, v);
  // Only the first colon separates the date from the time; later ones belong to the time.
  // "01JAN1960:00:01:00" splits into "01JAN1960" and "00:01:00" and gives 60.
  const size_t colon = value.find(':');
  double days = 0, secs = 0;
  if (colon == std::string_view::npos || !parse_date(value.substr(0, colon), days) ||
      !parse_time(value.substr(colon + 1), secs))
    return false;
  v = days * 86400.0 + secs;
  return true;
}

}  // namespace

std::string_view TokenList::text(size_t k) const {
  const Packed &p = tokens_[k];
  if (p.kept_value) {
    // The binary search needs kept_ in token order, which holds because the second pass appends to
    // it as it meets the tokens. The kept_value flag promises that the entry exists, so the result
    // is used without a test.
    const auto it = std::lower_bound(kept_.begin(), kept_.end(), (uint32_t)k,
                                     [](const KeptValue &v, uint32_t token) { return v.token < token; });
    return std::string_view(values_).substr(it->begin, it->end - it->begin);
  }
  // The numbers taken off are the quotes and the suffix: 2 for a plain string, 3 for a name
  // literal with its n. The range must cover exactly the token as written.
  if (p.cls == TOKEN_QS) return source_.substr(p.begin + 1, p.end - p.begin - 2);        // 'value'
  if (p.cls == TOKEN_VLITERAL) return source_.substr(p.begin + 1, p.end - p.begin - 3);  // 'value'n
  return source_.substr(p.begin, p.end - p.begin);
}

Token TokenList::operator[](size_t k) const {
  const Packed &p = tokens_[k];
  Token t;
  t.cls = p.cls;
  t.text = text(k);
  t.line = p.line;
  t.begin = p.begin;
  t.end = p.end;
  switch (p.cls) {
    case TOKEN_INT:
    case TOKEN_NBR: t.number = number_text(t.text); break;
    case TOKEN_MISSING: t.number = missing_value(t.text.size() > 1 ? t.text[1] : '.'); break;
    case TOKEN_DATE:
    // The text between the quotes is cut out again: 3 characters go for the quotes and d or t, 4
    // for the quotes and dt. The result of literal_value is not tested, since the lexer stored the
    // token only after the same call had succeeded.
    case TOKEN_TIME: literal_value(p.cls, source_.substr(p.begin + 1, p.end - p.begin - 3), t.number); break;
    case TOKEN_DATETIME: literal_value(p.cls, source_.substr(p.begin + 1, p.end - p.begin - 4), t.number); break;
  }
  return t;
}

bool lex_statement(std::string_view s, int first_line, TokenList &out, std::string &error) {
  out = TokenList{};
  out.source_ = s;
  // Token positions are stored in 32 bits, so a longer text could not be addressed.
  if (s.size() >= UINT32_MAX) {
    error = "The statement is too long (line " + std::to_string(first_line) + ").";
    return false;
  }
  // Read twice: the tokens counted first, so that the list takes no more
  // than they need.
  auto read = [&](bool keep) -> int64_t {
    int64_t count = 0;
    size_t i = 0;
    int line = first_line;
    auto fail = [&](const std::string &what) {
      // Uses the line reached so far, which inside a quoted string over several lines can be later
      // than the line where the string began.
      error = what + " (line " + std::to_string(line) + ").";
      return -1;
    };
    while (true) {
      while (i < s.size() && std::isspace((unsigned char)s[i])) {
        if (s[i] == '\n') ++line;
        ++i;
      }
      TokenList::Packed t;
      // Taken before the token is read, so a string that spans lines carries the line of its
      // opening quote.
      t.line = line;
      t.begin = (uint32_t)i;
      if (i >= s.size()) {
        t.cls = TOKEN_ENDJB;
        t.end = (uint32_t)i;
        if (keep) out.tokens_.push_back(t);
        return count + 1;
      }
      char c = s[i];
      if (name_start(c)) {
        size_t j = i;
        while (j < s.size() && name_char(s[j])) ++j;
        t.cls = TOKEN_NAMEX;
        if (j < s.size() && s[j] == '.') {
          // A letter or underscore after the dot makes a two-part name such as sch.wide; anything
          // else makes a format name such as best. or f8.2. A name character directly after the
          // digits, as in f8.2x, is an error and does not start a new token.
          if (j + 1 < s.size() && name_start(s[j + 1])) {
            size_t k = j + 1;
            while (k < s.size() && name_char(s[k])) ++k;
            t.cls = TOKEN_COMPOUND;
            j = k;
          } else {
            // A format name: name. or name.d (the width is part of the name).
            size_t k = j + 1;
            while (k < s.size() && std::isdigit((unsigned char)s[k])) ++k;
            if (k < s.size() && name_char(s[k]))
              return fail(quote_text(s.substr(i, k + 1 - i)) + " is not a valid name");
            t.cls = TOKEN_FMT;
            j = k;
          }
        }
        i = j;
      } else if (c == '$') {
        size_t j = i + 1;
        while (j < s.size() && name_char(s[j])) ++j;
        if (j >= s.size() || s[j] != '.') return fail("The character \"$\" is not valid here");
        ++j;
        while (j < s.size() && std::isdigit((unsigned char)s[j])) ++j;
        t.cls = TOKEN_FMT;
        i = j;
      } else if (std::isdigit((unsigned char)c) ||
                 (c == '.' && i + 1 < s.size() && std::isdigit((unsigned char)s[i + 1]))) {
        size_t j = i;
        bool integer = true;
        while (j < s.size() && std::isdigit((unsigned char)s[j])) ++j;
        if (j < s.size() && s[j] == '.') {
          integer = false;
          ++j;
          while (j < s.size() && std::isdigit((unsigned char)s[j])) ++j;
        }
        // The exponent is taken only if a digit follows the e and its optional sign. In "1e+" the
        // e is left over, and the check below then refuses the whole word instead of splitting it.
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
          return fail(quote_text(s.substr(i, k - i)) + " is not a valid number");
        }
        // A number past the range of numbers, or one so near 0 that it would
        // be read as 0 (1e-400), is refused alike.
        const std::string_view text = s.substr(i, j - i);
        const std::string_view mantissa = text.substr(0, text.find_first_of("eE"));
        const double value = number_text(text);
        // A value of 0 is accepted only if the digits before the exponent are all zero: "0e5"
        // passes and "1e-400" does not.
        if (!std::isfinite(value) || (value == 0 && mantissa.find_first_of("123456789") != std::string_view::npos))
          return fail("The number " + quote_text(text) + " is out of range");
        t.cls = integer ? TOKEN_INT : TOKEN_NBR;
        i = j;
      } else if (c == '.') {
        // Missing values: "." "._" ".A" to ".Z".
        size_t j = i + 1;
        // Digits after the dot were handled by the number branch above, which must come first:
        // ".5" is a number, ".A" a missing value and ".AB" an error.
        if (j < s.size() && (s[j] == '_' || std::isalpha((unsigned char)s[j]))) {
          if (j + 1 < s.size() && name_char(s[j + 1])) {
            size_t k = j;
            while (k < s.size() && name_char(s[k])) ++k;
            return fail(quote_text(s.substr(i, k - i)) + " is not a valid missing value");
          }
          ++j;
        }
        t.cls = TOKEN_MISSING;
        i = j;
      } else if (c == '\'' || c == '"') {
        size_t j = i + 1;
        bool closed = false, doubled = false;
        while (j < s.size()) {
          if (s[j] == c) {
            // Two quotes of the kind that opened the string stand for one and do not close it; the
            // other kind of quote is ordinary text.
            if (j + 1 < s.size() && s[j + 1] == c) {
              doubled = true;
              j += 2;
              continue;
            }
            closed = true;
            ++j;
            break;
          }
          if (s[j] == '\n') ++line;
          ++j;
        }
        if (!closed) return fail("A quoted string is not closed");
        // The value: the text between the quotes, a doubled quote read as one.
        std::string unquoted;
        // At this point j is just past the closing quote, so the value has j - i - 2 characters:
        // 'abc' has 5 and gives 3.
        std::string_view value = s.substr(i + 1, j - i - 2);
        if (doubled) {
          unquoted.reserve(value.size());
          for (size_t k = 0; k < value.size(); ++k) {
            unquoted.push_back(value[k]);
            if (value[k] == c) ++k;
          }
          value = unquoted;
        }
        // Literal suffixes: d, t, dt (dates and times), n (a name literal).
        size_t k = j;
        while (k < s.size() && std::isalpha((unsigned char)s[k])) ++k;
        std::string suffix(s.substr(j, k - j));
        for (char &ch : suffix) ch = (char)std::tolower((unsigned char)ch);
        const std::string written(s.substr(i, k - i));
        double v = 0;
        if (suffix.empty()) {
          t.cls = TOKEN_QS;
        } else if (suffix == "d") {
          if (!literal_value(TOKEN_DATE, value, v)) return fail("The date " + shown_text(written) + " is not valid");
          t.cls = TOKEN_DATE;
        } else if (suffix == "t") {
          if (!literal_value(TOKEN_TIME, value, v)) return fail("The time " + shown_text(written) + " is not valid");
          t.cls = TOKEN_TIME;
        } else if (suffix == "dt") {
          if (!literal_value(TOKEN_DATETIME, value, v)) return fail("The date and time " + shown_text(written) + " is not valid");
          t.cls = TOKEN_DATETIME;
        } else if (suffix == "n") {
          if (value.empty()) return fail("A name literal cannot be empty");
          t.cls = TOKEN_VLITERAL;
        } else {
          return fail("The literal " + written + " has a suffix that is not valid");
        }
        // Only the second pass stores the value. It must be copied, since unquoted goes away with
        // this token, and the index recorded is that of the token about to be appended.
        if (doubled && keep) {
          t.kept_value = true;
          const uint32_t at = (uint32_t)out.values_.size();
          out.values_ += value;
          out.kept_.push_back({(uint32_t)out.tokens_.size(), at, (uint32_t)out.values_.size()});
        }
        i = k;
      } else if (int p = punct_token(c)) {
        t.cls = (uint8_t)p;
        ++i;
      } else if (std::isprint((unsigned char)c)) {
        // Any other character is a token of its own: the grammar names it in
        // a syntax error, and data-set options in parentheses may hold it.
        t.cls = TOKEN_OTHER;
        ++i;
      } else {
        return fail("The character with code " + std::to_string((unsigned char)c) + " is not valid in a statement");
      }
      t.end = (uint32_t)i;
      ++count;
      if (keep) out.tokens_.push_back(t);
    }
  };
  // An invalid text is found in this pass, with the message already in error. The second pass
  // reads the same text by the same rules, so its result needs no test.
  const int64_t count = read(false);
  if (count < 0) return false;
  out.tokens_.reserve((size_t)count);
  read(true);
  return true;
}

}  // namespace qum::parser
