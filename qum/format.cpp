/*
 * Turns printf-like formats and their arguments into text, and converts text between UTF-16 and
 * UTF-8. The formatter walks the format once, copying ordinary characters and parsing what follows
 * a '%' into flags, width, precision and length modifier before the conversion letter decides how
 * the argument is read. Numbers go through snprintf with a rebuilt specification, while
 * characters, texts and host strings are copied and padded directly. Arguments are taken in the
 * order of the format, so reading one with the wrong type would spoil those after it. The two
 * converters stand apart from the formatter.
 */
#include "qum/format.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "host/host_types.h"
#include "qum/data/formats.h"

namespace qum {

namespace {

// The text follows the length in memory: chars[1] only marks where it starts, and length, not a
// NUL, says where it ends.
struct HostStringRep {
  int32_t length;
  char chars[1];
};

}  // namespace

std::string format_c(std::string_view fmt, va_list args) {
  std::string out;
  out.reserve(fmt.size() + 32);
  size_t i = 0;
  const size_t n = fmt.size();
  while (i < n) {
    char ch = fmt[i];
    if (ch != '%') {
      out.push_back(ch);
      ++i;
      continue;
    }
    // start keeps the position of the '%', so that an unfinished or unknown conversion can be
    // copied out as written.
    size_t start = i++;
    if (i >= n) {
      out.push_back('%');
      break;
    }
    if (fmt[i] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    std::string flags;
    while (i < n && std::strchr("-+ #0", fmt[i])) flags.push_back(fmt[i++]);
    bool star_width = false;
    int width = -1;
    if (i < n && fmt[i] == '*') {
      star_width = true;
      width = va_arg(args, int);
      ++i;
    } else {
      while (i < n && fmt[i] >= '0' && fmt[i] <= '9') {
        width = (width < 0 ? 0 : width) * 10 + (fmt[i] - '0');
        // The cap keeps the next round within an int: at most 1000000 * 10 + 9.
        if (width > 1000000) width = 1000000;
        ++i;
      }
    }
    int precision = -1;
    if (i < n && fmt[i] == '.') {
      ++i;
      precision = 0;
      if (i < n && fmt[i] == '*') {
        precision = va_arg(args, int);
        ++i;
      } else {
        while (i < n && fmt[i] >= '0' && fmt[i] <= '9') {
          precision = precision * 10 + (fmt[i] - '0');
          if (precision > 1000000) precision = 1000000;
          ++i;
        }
      }
    }
    std::string len;
    while (i < n && std::strchr("hlzjtL", fmt[i])) {
      // "%<digits>z" followed by something that is not an integer conversion:
      // a log directive (continuation marker), writes nothing.
      if (fmt[i] == 'z' && (i + 1 >= n || !std::strchr("diuxXo", fmt[i + 1]))) {
        // The loop itself collects only letters of "hlzjtL", so "Z" can serve as the mark of a
        // directive. "%12z;" therefore writes just ";".
        len = "Z";
        ++i;
        break;
      }
      len.push_back(fmt[i++]);
    }
    if (len == "Z") continue;
    if (i >= n) {
      out.append(fmt.substr(start));
      break;
    }
    char conv = fmt[i++];
    char spec[64];
    auto build = [&](const char *lenmod) {
      // A negative '*' width means left alignment: "%*d" with -6 and 42 is rebuilt as "%-6lld".
      if (star_width && width < 0) {
        flags.push_back('-');
        width = -width;
      }
      std::string s = "%" + flags;
      if (width >= 0) s += std::to_string(width);
      if (precision >= 0) s += "." + std::to_string(precision);
      s += lenmod;
      s.push_back(conv);
      std::snprintf(spec, sizeof spec, "%s", s.c_str());
    };
    auto emit = [&](auto value) {
      // The first pass only measures. The second needs one byte more for snprintf's NUL, which the
      // last resize drops again.
      int need = std::snprintf(nullptr, 0, spec, value);
      if (need <= 0) return;
      size_t old = out.size();
      out.resize(old + (size_t)need + 1);
      std::snprintf(out.data() + old, (size_t)need + 1, spec, value);
      out.resize(old + (size_t)need);
    };
    switch (conv) {
      case 'd':
      case 'i': {
        build("ll");
        // Integers are widened to one type, so the specification always says "ll"; the short
        // lengths are cut by hand. "%hhd" with 300 prints 44.
        long long v;
        if (len == "ll" || len == "l" || len == "j" || len == "z" || len == "t") v = va_arg(args, long long);
        else v = va_arg(args, int);
        if (len == "hh") v = (signed char)v;
        else if (len == "h") v = (short)v;
        emit(v);
        break;
      }
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        build("ll");
        unsigned long long v;
        if (len == "ll" || len == "l" || len == "j" || len == "z" || len == "t") v = va_arg(args, unsigned long long);
        else v = va_arg(args, unsigned int);
        // Cutting to the unsigned type drops the sign extension: "%hhx" with -1 prints "ff", not
        // "ffffffff".
        if (len == "hh") v = (unsigned char)v;
        else if (len == "h") v = (unsigned short)v;
        emit(v);
        break;
      }
      case 'c': {
        int c = va_arg(args, int);
        std::string s(1, (char)c);
        if (width > 1) {
          if (flags.find('-') != std::string::npos) s.append((size_t)width - 1, ' ');
          else s.insert(0, (size_t)width - 1, ' ');
        }
        out += s;
        break;
      }
      case 'g':
      case 'G':
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'a':
      case 'A': {
        // build must come before the NaN branch, which reads the flags and width that build has
        // put right for a negative '*' width.
        build(len == "L" ? "" : "");
        double v = va_arg(args, double);
        if (std::isnan(v)) {
          // A missing value reads as the host writes it ("." ".A"), not "-nan".
          std::string m = data::round_trip_text(v);
          if (width > (int)m.size()) {
            bool left = flags.find('-') != std::string::npos;
            m = left ? m + std::string((size_t)width - m.size(), ' ') : std::string((size_t)width - m.size(), ' ') + m;
          }
          out += m;
          break;
        }
        emit(v);
        break;
      }
      case 'p': {
        build("");
        void *v = va_arg(args, void *);
        emit(v);
        break;
      }
      case 's': {
        if (star_width) {
          // Counted text: exactly `width` characters.
          const char *t = va_arg(args, const char *);
          // The count rules here, not a NUL, so the text must have w readable characters: 3 and
          // "abcdef" give "abc". A negative count writes nothing.
          int w = width < 0 ? 0 : width;
          if (t) out.append(t, (size_t)w);
          else out.append((size_t)w, ' ');
          break;
        }
        const char *t = va_arg(args, const char *);
        if (!t) t = "";
        // With a precision the text needs no NUL within that many characters, since strnlen looks
        // no further.
        size_t tl = precision >= 0 ? strnlen(t, (size_t)precision) : std::strlen(t);
        std::string s(t, tl);
        if (width > 0 && (size_t)width > s.size()) {
          if (flags.find('-') != std::string::npos) s.append((size_t)width - s.size(), ' ');
          else s.insert(0, (size_t)width - s.size(), ' ');
        }
        out += s;
        break;
      }
      case 'k': {
        auto *h = reinterpret_cast<const HostStringRep *>(va_arg(args, HostStringHandle));
        if (h) out.append(h->chars, (size_t)(h->length > 0 ? h->length : 0));
        break;
      }
      // Unlike printf's "%n", this takes no argument and stores no count.
      case 'n':
        out.push_back('\n');
        break;
      default:
        // Unknown conversion: copied as written, no argument taken.
        out.append(fmt.substr(start, i - start));
        break;
    }
  }
  return out;
}

std::string format_c(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The explicit string_view selects the va_list overload; a plain fmt would match this variadic
  // function again.
  std::string s = format_c(std::string_view(fmt), ap);
  va_end(ap);
  return s;
}

std::string to_utf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    // A surrogate pair becomes one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    // An unpaired surrogate falls through and is written as three bytes.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) out.push_back((char)c);
    else if (c < 0x800) {
      out.push_back((char)(0xC0 | (c >> 6)));
      out.push_back((char)(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back((char)(0xE0 | (c >> 12)));
      out.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
      out.push_back((char)(0x80 | (c & 0x3F)));
    } else {
      out.push_back((char)(0xF0 | (c >> 18)));
      out.push_back((char)(0x80 | ((c >> 12) & 0x3F)));
      out.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
      out.push_back((char)(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char b = (unsigned char)s[i];
    uint32_t c;
    size_t extra;
    if (b < 0x80) { c = b; extra = 0; }
    else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; extra = 1; }
    else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; extra = 2; }
    else if ((b & 0xF8) == 0xF0) { c = b & 0x07; extra = 3; }
    else { c = 0xFFFD; extra = 0; }
    // A sequence cut off by the end of the text gives a single U+FFFD and ends the conversion.
    if (i + extra >= s.size() + (extra ? 0 : 1) && extra) { out.push_back(0xFFFD); break; }
    bool ok = true;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char cb = (unsigned char)s[i + k];
      if ((cb & 0xC0) != 0x80) { ok = false; break; }
      c = (c << 6) | (cb & 0x3F);
    }
    // Only the lead byte is skipped, so the byte that broke the sequence is read again: C3 41
    // gives U+FFFD and then "A".
    if (!ok) { out.push_back(0xFFFD); ++i; continue; }
    i += extra + 1;
    if (c >= 0x10000) {
      // The reverse of the pairing in to_utf8: 0x1F600 leaves 0xF600, whose upper bits give D83D
      // and whose lower ten give DE00.
      c -= 0x10000;
      out.push_back((char16_t)(0xD800 + (c >> 10)));
      out.push_back((char16_t)(0xDC00 + (c & 0x3FF)));
    } else out.push_back((char16_t)c);
  }
  return out;
}

}  // namespace qum
