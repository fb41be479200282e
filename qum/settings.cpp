/*
 * Checks one host setting given as a name and a value: DEBUG is split into words, GRAPHICS goes
 * through the on/off reader, and a refusal returns false with catalogue text in `error`.
 */
#include "qum/settings.h"

#include <cctype>

#include "qum/catalogue.h"
#include "qum/text.h"

namespace qum {

namespace {

bool word_char(char c) { return std::isalnum((unsigned char)c) || c == '_'; }

// The DEBUG setting's words: SYN and SEM only (none at all: no traces).
bool debug_words(std::string_view value) {
  const std::string u = upper(value);
  for (size_t i = 0; i < u.size();) {
    if (!word_char(u[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < u.size() && word_char(u[end])) ++end;
    const std::string_view word = std::string_view(u).substr(i, end - i);
    // One wrong word refuses the whole value: "syn,abc" passes SYN, then fails at ABC.
    if (word != "SYN" && word != "SEM") return false;
    i = end;
  }
  return true;
}

}  // namespace

bool switch_value(std::string_view value, bool &on) {
  const std::string v = upper(value);
  // `on` changes only when the word is recognised.
  if (v == "OFF" || v == "NO" || v == "0" || v == "FALSE") on = false;
  else if (v == "ON" || v == "YES" || v == "1" || v == "TRUE") on = true;
  else return false;
  return true;
}

bool check_setting(std::string_view name, std::string_view value, std::string &error) {
  const std::string n = upper(name), v(value);
  bool on = false;
  if (n == "DEBUG") {
    if (debug_words(value)) return true;
    error = catalogue_text(43, 12, n.c_str(), v.c_str(), catalogue_text(43, 14).c_str());
  } else if (n == "GRAPHICS") {
    if (switch_value(value, on)) return true;
    error = catalogue_text(43, 12, n.c_str(), v.c_str(), catalogue_text(43, 13).c_str());
  } else {
    // An unknown name is quoted as typed, not upper-cased as in the other messages.
    error = catalogue_text(43, 11, std::string(name).c_str());
  }
  return false;
}

}  // namespace qum
