/*
 * Turns header and option texts into variable names and compares names by ASCII case folding,
 * without regard to locale. current_name_rule() reads the shared settings; the other functions
 * work on their arguments alone, so a caller can fetch the rule once and pass it to each call.
 * Names made here need not be unique: two texts can give the same one, and the opening scan adds
 * numbers to tell them apart.
 */
#include "qum/data/names.h"

#include <cctype>

#include "qum/runtime.h"

namespace qum::data {

namespace {

bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_name_char(unsigned char c) { return is_letter(c) || is_digit(c) || c == '_'; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c; }

}  // namespace

NameRule current_name_rule() {
  Runtime &rt = Runtime::instance();
  std::string value;
  {
    // The value is copied out under the lock, so the comparisons below need no lock.
    std::lock_guard<std::mutex> g(rt.settings_mutex());
    auto it = rt.settings().options.find("VALIDVARNAME");
    if (it != rt.settings().options.end()) value = upper_name(trim(it->second));
  }
  if (value == "ANY") return NameRule::Any;
  if (value == "UPCASE") return NameRule::Upcase;
  return NameRule::V7;
}

// The result is a view into the caller's text and lives no longer than it. NUL bytes go from the
// end but not from the front.
std::string_view trim(std::string_view s) {
  s = trim_right(s);
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

std::string upper_name(std::string_view s) {
  std::string u(s);
  for (char &c : u) c = ascii_upper(c);
  return u;
}

bool names_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  return true;
}

bool is_valid_name(std::string_view name, NameRule rule) {
  // The limit is in bytes, so under Any a name of multi-byte characters reaches it with fewer than
  // 32 characters.
  if (name.empty() || name.size() > 32) return false;
  if (rule == NameRule::Any) return true;
  if (is_digit((unsigned char)name[0])) return false;
  for (char c : name) {
    if (!is_name_char((unsigned char)c)) return false;
    if (rule == NameRule::Upcase && c >= 'a' && c <= 'z') return false;
  }
  return true;
}

std::string name_in_statement(std::string_view name) {
  // A name over 32 bytes fails this test too and is written as a literal.
  if (is_valid_name(name, NameRule::V7)) return std::string(name);
  std::string literal = "'";
  for (char c : name) {
    literal.push_back(c);
    if (c == '\'') literal.push_back(c);
  }
  return literal + "'n";
}

std::string make_valid_name(std::string_view text, NameRule rule, size_t max_length) {
  text = trim(text);
  std::string out;
  if (rule == NameRule::Any) {
    out.assign(text.substr(0, std::min(text.size(), max_length)));
    // Never cut a multi-byte character in two.
    while (!out.empty() && ((unsigned char)out.back() & 0xC0) == 0x80 && out.size() < text.size()) out.pop_back();
    // The loop has removed the continuation bytes; a lead byte left at the cut goes here. "abé"
    // cut to 3 bytes becomes "ab".
    if (!out.empty() && (unsigned char)out.back() >= 0xC0 && out.size() < text.size()) out.pop_back();
    return out;
  }
  for (unsigned char c : text) {
    if (is_name_char(c)) out.push_back((char)c);
    else if (!(c & 0x80) || (c & 0xC0) == 0xC0) out.push_back('_');  // a multi-byte character counts once
  }
  if (!out.empty() && is_digit((unsigned char)out[0])) out.insert(out.begin(), '_');
  if (rule == NameRule::Upcase) out = upper_name(out);
  // Cut last, so that an underscore put in front counts towards the limit. The text is plain ASCII
  // by now, and no character can be split.
  if (out.size() > max_length) out.resize(max_length);
  return out;
}

}  // namespace qum::data
