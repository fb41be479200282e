// Variable names: the VALIDVARNAME rules and case-blind comparison.
#pragma once

#include <string>
#include <string_view>

namespace qum::data {

enum class NameRule { V7, Upcase, Any };

// The rule of the VALIDVARNAME system option (V7 when unset or unknown).
NameRule current_name_rule();

// Makes `text` a valid variable name under the rule, within max_length bytes:
//  V7      letters, digits and underscores, not starting with a digit; every
//          other character becomes an underscore, a leading digit gets an
//          underscore in front ("sch.wide" -> "sch_wide", "2nd" -> "_2nd");
//          case is kept;
//  Upcase  as V7, upper-cased;
//  Any     unchanged but for trailing blanks.
// Leading and trailing blanks are dropped first.  An empty result stays empty.
std::string make_valid_name(std::string_view text, NameRule rule, size_t max_length = 32);

// True when the name already is valid under the rule.
bool is_valid_name(std::string_view name, NameRule rule);

// A variable's name as a statement writes it: as it is when it is a valid
// name under V7 (in any case), else as a name literal ('sch.wide'n, a quote
// in it doubled).
std::string name_in_statement(std::string_view name);

// Case-blind equality and ordering of ASCII names (bytes above 127 compare as they are).
bool names_equal(std::string_view a, std::string_view b);
std::string upper_name(std::string_view s);

// The text without trailing blanks (and NUL bytes).
inline std::string_view trim_right(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\0' || s[n - 1] == '\t')) --n;
  return s.substr(0, n);
}
std::string_view trim(std::string_view s);

}  // namespace qum::data
