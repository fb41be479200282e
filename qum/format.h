// The host's C-like formatting, shared by host_log_printf, host_snprintf,
// host_format_string and host_internal_error.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace qum {

// Formats `fmt` (not necessarily NUL-terminated) with the arguments.
//  %d %i %u %x %X %o %c %s %g %G %f %F %e %E %p %% with flags, width,
//  precision, '*' and the length modifiers hh h l ll z j t L;
//  "%*s" takes (int length, const char *text) and writes exactly that many
//  characters (a null text gives blanks); "%k" takes a HostStringHandle;
//  "%n" writes a line break; "%<digits>z" not followed by an integer
//  conversion is a log directive and writes nothing.
std::string format_c(std::string_view fmt, va_list args);
std::string format_c(const char *fmt, ...);

// UTF-16 <-> UTF-8.
std::string to_utf8(std::u16string_view s);
std::u16string to_utf16(std::string_view s);

}  // namespace qum
