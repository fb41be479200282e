/*
 * Parses message lines into a table keyed by group and number, and expands an entry's text with
 * arguments taken from a va_list. The constructor fills the table through load, and a further load
 * adds entries or replaces those with the same key. catalogue_text finds an entry and passes its
 * variadic arguments to expand, which reads them all by the signature before it substitutes them
 * into the text. Quoted and capital-letter texts go through one cutting rule, input_text.
 */
#include "qum/catalogue.h"
#include "qum/data/formats.h"
#include "qum/format.h"
#include "qum/text.h"

#include <cctype>
#include <cstdio>
#include <sstream>

namespace qum {

namespace {

// The layout read behind a HostStringHandle: the bytes follow the length directly, and chars[1]
// only marks where they start, so the length alone bounds a read.
struct HostStringRep {
  int32_t length;
  char chars[1];
};

std::string number_text(double v) { return data::message_number(v); }

}  // namespace

const char *severity_prefix(Severity s) {
  switch (s) {
    case Severity::Note: return "NOTE: ";
    case Severity::Warning: return "WARNING: ";
    case Severity::Error: return "ERROR: ";
    case Severity::Text: return "";
  }
  return "";
}

Catalogue::Catalogue() { load(kCatalogueData, "built-in catalogue"); }

std::vector<std::string> Catalogue::load(std::string_view data, std::string_view origin) {
  std::vector<std::string> problems;
  size_t pos = 0;
  int line_no = 0;
  // With <=, data that is empty or ends in a newline gives one last empty line, which is skipped
  // as blank.
  while (pos <= data.size()) {
    size_t eol = data.find('\n', pos);
    if (eol == std::string_view::npos) eol = data.size();
    std::string line(data.substr(pos, eol - pos));
    pos = eol + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') {
      if (eol == data.size()) break;
      continue;
    }
    std::istringstream in(line);
    long group = -1, number = -1;
    std::string sev, sig;
    in >> group >> number >> sev >> sig;
    std::string text;
    // A line that stops right after its signature leaves nothing to extract, so getline fails and
    // the line is reported as bad; an entry with an empty text needs a blank there.
    std::getline(in, text);
    // One blank separates the signature from the text; further leading
    // blanks belong to the text (indented lines of the help).
    if (!text.empty() && (text[0] == ' ' || text[0] == '\t')) text.erase(0, 1);
    CatalogueEntry e;
    // An unknown severity makes the group negative, so that the check below rejects the line.
    if (sev == "NOTE") e.severity = Severity::Note;
    else if (sev == "WARNING") e.severity = Severity::Warning;
    else if (sev == "ERROR") e.severity = Severity::Error;
    else if (sev == "TEXT") e.severity = Severity::Text;
    else group = -1;
    // Tested before "-" is cleared: a signature that is absent is an error, while "-" is valid and
    // becomes empty.
    bool sig_ok = !sig.empty();
    if (sig == "-") sig.clear();
    for (char c : sig)
      if (std::string_view("tsildkcwTSKW").find(c) == std::string_view::npos) sig_ok = false;
    if (group < 0 || number < 0 || !sig_ok || in.fail()) {
      problems.push_back(std::string(origin) + ":" + std::to_string(line_no) + ": " + line);
      if (eol == data.size()) break;
      continue;
    }
    e.signature = sig;
    e.text = text;
    // emplace leaves an existing entry alone, so a repeated key is noted and then overwritten in
    // place: the last line wins, and a pointer from find stays valid but shows the new text.
    auto [it, inserted] = entries_.emplace(key((int32_t)group, (int32_t)number), e);
    if (!inserted) {
      duplicates_.push_back(std::to_string(group) + "/" + std::to_string(number));
      it->second = e;
    }
    if (eol == data.size()) break;
  }
  return problems;
}

const CatalogueEntry *Catalogue::find(int32_t group, int32_t number) const {
  auto it = entries_.find(key(group, number));
  return it == entries_.end() ? nullptr : &it->second;
}

// The arguments must match the signature in type and order, since a wrong one shifts every later
// read. Signature "ti" takes three of them, a length, a pointer and an int32, and gives the two
// values %1 and %2.
std::string Catalogue::expand(const CatalogueEntry &e, va_list args) const {
  std::vector<std::string> values;
  values.reserve(e.signature.size());
  for (char letter : e.signature) {
    // A capital letter reads its argument just as the small one does; the difference matters only
    // when the value is substituted.
    const char c = (char)std::tolower((unsigned char)letter);
    switch (c) {
      case 't': {
        int32_t len = va_arg(args, int32_t);
        const char *p = va_arg(args, const char *);
        values.emplace_back(p && len > 0 ? std::string(p, (size_t)len) : std::string());
        // Counted texts are blank-padded fields as a rule: trailing blanks go.
        while (!values.back().empty() && values.back().back() == ' ') values.back().pop_back();
        break;
      }
      case 'w': {
        int32_t len = va_arg(args, int32_t);
        const char16_t *p = va_arg(args, const char16_t *);
        size_t n = 0;
        if (p && len > 0) n = (size_t)len;
        else if (p) while (p[n]) ++n;
        values.emplace_back(to_utf8(std::u16string_view(p ? p : u"", n)));
        break;
      }
      case 's': {
        const char *p = va_arg(args, const char *);
        values.emplace_back(p ? p : "");
        break;
      }
      case 'i': values.push_back(std::to_string(va_arg(args, int32_t))); break;
      case 'l': values.push_back(std::to_string(va_arg(args, long long))); break;
      case 'd': values.push_back(number_text(va_arg(args, double))); break;
      // A char passed through "..." arrives promoted to int and has to be read as one.
      case 'c': values.emplace_back(1, (char)va_arg(args, int)); break;
      case 'k': {
        auto *h = reinterpret_cast<const HostStringRep *>(va_arg(args, HostStringHandle));
        values.emplace_back(h ? std::string(h->chars, (size_t)(h->length > 0 ? h->length : 0)) : std::string());
        break;
      }
    }
  }
  std::string out;
  out.reserve(e.text.size() + 32);
  // The quoted form is tested first, or its opening quote would be copied as plain text. With
  // signature "si" and the arguments x and 5, the text `"%1" has %2%%` becomes `"x" has 5%`.
  for (size_t i = 0; i < e.text.size(); ++i) {
    char c = e.text[i];
    // A quoted argument, "%N": its text quoted, cut if it is long.
    if (c == '"' && i + 3 < e.text.size() && e.text[i + 1] == '%' && e.text[i + 2] >= '1' && e.text[i + 2] <= '9' &&
        e.text[i + 3] == '"') {
      size_t k = (size_t)(e.text[i + 2] - '1');
      out += quote_text(k < values.size() ? std::string_view(values[k]) : std::string_view());
      i += 3;
    } else if (c == '%' && i + 1 < e.text.size() && e.text[i + 1] >= '1' && e.text[i + 1] <= '9') {
      // An argument not quoted: a text of the input cut, any text with its
      // control characters shown.
      size_t k = (size_t)(e.text[i + 1] - '1');
      // Each signature letter gave one value, so k indexes both. A number beyond them vanishes
      // here, while in the quoted form it leaves an empty pair of quotes.
      if (k < values.size()) {
        const char letter = e.signature[k];
        if (std::isupper((unsigned char)letter)) out += shown_text(values[k]);
        else if (std::string_view("tskwc").find(letter) != std::string_view::npos) out += visible_text(values[k]);
        else out += values[k];
      }
      ++i;
    } else if (c == '%' && i + 1 < e.text.size() && e.text[i + 1] == '%') {
      out.push_back('%');
      ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

// A text of the input as a message shows it, quoted or not: its first
// kQuotedTextMax bytes, their control characters shown.
std::string input_text(std::string_view text, std::string_view quote) {
  // Both sizes in the note count the text's own bytes, before control characters grow into \xHH:
  // 300 ASCII bytes give "first 256 of 300".
  const std::string_view kept = cut_utf8(text, kQuotedTextMax);
  std::string out = std::string(quote) + visible_text(kept);
  if (kept.size() == text.size()) return out += quote;
  return out + "..." + std::string(quote) + " (cut: its first " + std::to_string(kept.size()) + " of " +
         std::to_string(text.size()) + " bytes)";
}

}  // namespace

std::string quote_text(std::string_view text) { return input_text(text, "\""); }

std::string shown_text(std::string_view text) { return input_text(text, ""); }

// The compiler can't check the arguments against the signature, so callers cast to the exact type.
// An unknown message returns a substitute text and leaves the arguments unread.
std::string catalogue_text(int32_t group, int32_t number, ...) {
  const Catalogue &c = Runtime::instance().catalogue();
  const CatalogueEntry *e = c.find(group, number);
  if (!e) return "Message " + std::to_string(group) + "/" + std::to_string(number) + " has no text in the catalogue.";
  va_list ap;
  va_start(ap, number);
  std::string text = c.expand(*e, ap);
  va_end(ap);
  return text;
}

}  // namespace qum
