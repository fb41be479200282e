// The host's formats: BESTw., w.d (also written Fw.d), $w. and $CHARw.,
// and the defaults of numeric (BEST12.) and character ($w., w the length)
// variables.  A formatted value is exactly w characters: numbers
// right-aligned, character values left-aligned, blank-padded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/host_types.h"

namespace qum::data {

struct FormatSpec {
  enum Kind : uint8_t { Best, Fixed, Char, CharKeep };
  Kind kind = Best;
  int32_t width = 12;
  int32_t decimals = 0;
};

constexpr int32_t kMaxNumericWidth = 32;
constexpr int32_t kMaxCharWidth = 32767;

// Reads a format written as in a program or a sidecar file ("BEST12.",
// "BEST.", "8.2", "F8.", "$20.", "$CHAR20.", "$."), case-blind.  A width left
// out takes the default (12 for BEST, the variable's length for $ formats;
// w.d needs its width).  False with a reason when the text is no format for a
// variable of that type.
bool parse_format(std::string_view text, bool numeric, int32_t char_length, FormatSpec &out, std::string &why);

// The format of a descriptor: its attached format, or the default.
FormatSpec descriptor_format(const VarDescriptor &d);
// Writes the format into the descriptor's format fields (attached = a format
// was given for the variable).
void set_descriptor_format(VarDescriptor &d, const FormatSpec &f, bool attached);
// The format as a program writes it ("BEST12.", "8.2", "$CHAR20.").
std::string format_text(const FormatSpec &f);

// Formats into exactly `width` characters (width >= 1): the format's kind and
// decimals at that width.
void format_number(const FormatSpec &f, double value, char *out, int32_t width);
void format_chars(const FormatSpec &f, std::string_view value, char *out, int32_t width);

// The BESTw. text of a number, unpadded (for messages and output data).
std::string best_text(double value, int32_t width = 12);

// A number in a message: as BEST16. writes it ("1E38", "0.25"), a missing
// value as "." (".A" ...), an infinity as "infinity" or "-infinity"; never
// C notation ("1e+38", "-nan").
std::string message_number(double value);

// Shortest text that reads back as the same double ("." ".A" "._" for
// missing values): how numbers are written to output data sets and the JSON
// file.  A whole number of magnitude at most 2^53 is written in digits
// (100000, not 1e+05), so that readers take it for the integer it is; -0 is
// "0".
std::string round_trip_text(double value);
// The same of a number that is neither missing nor infinite, written at
// `out` (room for kRoundTripChars); returns the end of the text.
constexpr size_t kRoundTripChars = 32;
char *round_trip_chars(double value, char *out);

}  // namespace qum::data
