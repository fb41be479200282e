// A strict well-formedness check of the HTML page (used by the tests).
#include <cctype>
#include <vector>

#include "output_test.h"

namespace output_test {

namespace {

// Scans a page once from left to right, keeping a stack of the open element names, and returns a
// message at the first problem or an empty string at the end. Text is checked character by
// character with entity_at, while a tag is read whole before the stack changes. A closing tag must
// match the top of the stack, and the one root must be html.
bool entity_at(std::string_view s, size_t i) {
  for (std::string_view e : {"&amp;", "&lt;", "&gt;", "&quot;", "&#39;"})
    if (s.substr(i, e.size()) == e) return true;
  return false;
}

}  // namespace

std::string html_problem(std::string_view page) {
  const std::string_view doctype = "<!DOCTYPE html>";
  if (page.substr(0, doctype.size()) != doctype) return "no doctype";
  std::vector<std::string> open;
  size_t i = doctype.size();
  bool root_seen = false;
  while (i < page.size()) {
    char c = page[i];
    if (c == '>') return "raw '>' in text at " + std::to_string(i);
    if (c == '&') {
      if (!entity_at(page, i)) return "bad entity at " + std::to_string(i);
      // Stepping over the '&' is enough, since the rest of the entity passes as plain text.
      ++i;
      continue;
    }
    if (c != '<') {
      ++i;
      continue;
    }
    size_t end = i + 1;
    bool closing = end < page.size() && page[end] == '/';
    if (closing) ++end;
    size_t name_start = end;
    while (end < page.size() && (std::isalnum((unsigned char)page[end]))) ++end;
    std::string name(page.substr(name_start, end - name_start));
    if (name.empty()) return "tag without a name at " + std::to_string(i);
    // Attributes: name="value" with no '<' inside.
    bool self_closing = false;
    while (end < page.size() && page[end] != '>') {
      char a = page[end];
      if (a == '"') {
        size_t q = page.find('"', end + 1);
        if (q == std::string_view::npos) return "unterminated attribute";
        std::string_view v = page.substr(end + 1, q - end - 1);
        if (v.find('<') != std::string_view::npos) return "'<' in an attribute";
        // Jumping past the closing quote keeps a '>' or '/' inside a value from being taken for
        // the end of the tag.
        end = q + 1;
        continue;
      }
      if (a == '<') return "'<' inside a tag at " + std::to_string(end);
      if (a == '/' && end + 1 < page.size() && page[end + 1] == '>') self_closing = true;
      ++end;
    }
    if (end >= page.size()) return "unterminated tag";
    if (closing) {
      // For "<p><b></p>" inside the root this gives "</p> closes b".
      if (open.empty() || open.back() != name) return "</" + name + "> closes " + (open.empty() ? "nothing" : open.back());
      open.pop_back();
    } else if (!self_closing) {
      // An empty stack after a root was seen means that the root has already been closed.
      if (open.empty() && root_seen) return "second root element " + name;
      if (open.empty()) {
        if (name != "html") return "root is " + name;
        root_seen = true;
      }
      open.push_back(name);
      // The style element holds CSS: skip to its end.
      if (name == "style") {
        size_t close = page.find("</style>", end);
        if (close == std::string_view::npos) return "unterminated style";
        // One before the closing tag, so that the step below lands on its '<' and the normal path
        // pops "style".
        end = close - 1;
      }
    }
    i = end + 1;
  }
  if (!open.empty()) return "unclosed <" + open.back() + ">";
  // Reached when the page has no elements, such as a doctype followed by plain text.
  if (!root_seen) return "no root element";
  return "";
}

}  // namespace output_test
