// Text helpers shared by the host: names and keywords are compared in
// upper case, ASCII letters only (bytes of other scripts stay as they are);
// a text cut to a size is cut on a character's boundary.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace qum {

inline std::string upper(std::string_view s) {
  std::string u(s);
  for (char &c : u) c = (char)std::toupper((unsigned char)c);
  return u;
}

// Cuts a text to at most n bytes without splitting a multi-byte character.
inline std::string_view cut_utf8(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && ((unsigned char)s[n] & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace qum
