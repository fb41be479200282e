// The host's message catalogue: the text of every (group, number) message,
// with its severity and the signature of its arguments.  The catalogue is the
// data files qum/catalog/*.msg, built into the program.
//
// A line of a .msg file:   GROUP NUMBER SEVERITY SIGNATURE TEXT
//   SEVERITY  NOTE, WARNING, ERROR or TEXT (a label: no prefix when printed)
//   SIGNATURE the arguments in order, one letter each, or "-" for none:
//             t counted text (int32 length, then characters), s NUL-terminated
//             text, i int32, l int64, d double, k HostStringHandle, c character,
//             w counted UTF-16 text (int32 length, then const char16_t *; a
//             length of 0 or less: NUL-terminated); a text of the input (a
//             name, path, value or token as the program, a data set or a
//             sidecar gives it) that the message names without quotes takes
//             the capital letter (T, S, K, W), so that it is shown as a
//             quoted one is, cut to kQuotedTextMax bytes (see quote_text).
//             A text in small letters is the code's own composition (a
//             reason, a list whose items were shown so where it was made):
//             shown whole.  Every text has its control characters shown
//             (visible_text): a message is one line.
//   TEXT      the rest of the line after one blank (further blanks are
//             kept); %1 to %9 stand for the arguments.
// Blank lines and lines starting with '#' are ignored.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qum/runtime.h"

namespace qum {

struct CatalogueEntry {
  Severity severity = Severity::Note;
  std::string signature;  // empty when the message takes no argument
  std::string text;
};

class Catalogue {
 public:
  Catalogue();  // loads the built-in data files
  // Adds the entries of one file's text; returns the problems found (bad lines).
  std::vector<std::string> load(std::string_view data, std::string_view origin);
  const CatalogueEntry *find(int32_t group, int32_t number) const;
  // Expands the entry's placeholders with the arguments read by its signature.
  std::string expand(const CatalogueEntry &e, va_list args) const;
  // Lines that appeared twice (same group and number) while loading.
  const std::vector<std::string> &duplicates() const { return duplicates_; }
  size_t size() const { return entries_.size(); }

 private:
  static uint64_t key(int32_t g, int32_t n) { return ((uint64_t)(uint32_t)g << 32) | (uint32_t)n; }
  std::unordered_map<uint64_t, CatalogueEntry> entries_;
  std::vector<std::string> duplicates_;
};

// The built-in catalogue text (generated from qum/catalog/*.msg).
extern const char *const kCatalogueData;

const char *severity_prefix(Severity s);

// The expanded text of a catalogue entry, without issuing it (for reasons
// and texts that become part of other messages or outputs).
std::string catalogue_text(int32_t group, int32_t number, ...);

// A message quotes a text of the input (a value, a name, a token) in double
// quotes, at most kQuotedTextMax bytes of it: a longer one is cut there (on
// a character's boundary) and the message says so after the closing quote,
// `"1234..." (cut: its first 256 of 104857600 bytes)`; its control
// characters are shown as \xHH (a line break \x0A), so that no input can
// write a line of its own into the log.  Catalogue texts that quote an
// argument ("%1") get this form of it when expanded, and a text of the input
// named without quotes (a capital letter of the signature) the same without
// the quotes (shown_text); code that names input in a text of its own calls
// one of the two.
constexpr size_t kQuotedTextMax = 256;
std::string quote_text(std::string_view text);
std::string shown_text(std::string_view text);

}  // namespace qum
