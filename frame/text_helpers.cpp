#include "frame/text_helpers.h"

#include <cstring>

extern "C" {

int32_t copy_to_field(const char *text, int64_t length, char *buffer, int32_t k) {
  if (length < 0) length = 0;
  if (k >= 0) {
    int64_t n = text ? (length < k ? length : k) : 0;
    if (n > 0) std::memmove(buffer, text, (size_t)n);
    if (k > n) std::memset(buffer + n, ' ', (size_t)(k - n));
    return (int32_t)n;
  }
  int64_t cap = -(int64_t)k - 1;
  int64_t n = text ? (length < cap ? length : cap) : 0;
  if (n > 0) std::memmove(buffer, text, (size_t)n);
  buffer[n] = '\0';
  return (int32_t)n;
}

}  // extern "C"
