// Text helpers shared by the host: names and keywords are compared in
// upper case, ASCII letters only (bytes of other scripts stay as they are).
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace qum {

inline std::string upper(std::string_view s) {
  std::string u(s);
  for (char &c : u) c = (char)std::toupper((unsigned char)c);
  return u;
}

}  // namespace qum
