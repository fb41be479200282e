// A small JSON reader and writer for the data sets' sidecar files.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qum::data {

struct JsonMember;

struct JsonValue {
  enum Type { Null, Bool, Number, String, Array, Object };
  Type type = Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;                          // Array
  std::vector<JsonMember> members;  // Object, in file order (a vector of an incomplete type is allowed)

  const JsonValue *member(std::string_view key) const;  // exact key
};

// One member of an object: key and value (named like a pair).
struct JsonMember {
  std::string first;
  JsonValue second;
};

// Parses a whole text (RFC 8259; nesting at most 64 deep).  False with
// "line L, column C: reason" in `error`.
bool parse_json(std::string_view text, JsonValue &out, std::string &error);

// What a parse keeps of an object: the members named, each with what it
// keeps of its own members when its value is an object (none: of an array
// or an object only its type, of another value the whole value).  Every
// other member is read and checked as JSON, then dropped: a member that the
// reader does not use costs no tree however large it is.
struct JsonKept {
  struct Member {
    std::string_view key;
    const JsonKept *members = nullptr;
    // The elements of this member of the root object, when it is an array
    // or an object, are handed over one by one (each kept as `members`
    // says) instead of being kept: it then stands with its type alone.
    bool streamed = false;
  };
  std::vector<Member> members;

  const Member *member(std::string_view key) const;
};

// Like parse_json, but keeps of the root object what `kept` names, and
// hands the elements of its streamed member to `each` one by one as they are
// read (with their member name; null for an array's items), so that a list
// of a million entries is never held whole.  `each` is called before the
// rest of the text is known to be valid.  The names of a streamed object's
// members are not checked here: `each` returns false for a name that the
// object gave before (it knows the names it was handed), and the parse then
// fails there, as for any member given twice; true otherwise (always for an
// array's items).
bool parse_json_streaming(std::string_view text, const JsonKept &kept, JsonValue &out,
                          const std::function<bool(const std::string *name, const JsonValue &element)> &each,
                          std::string &error);

// A JSON string literal of the text (quotes included).
std::string json_quote(std::string_view s);

}  // namespace qum::data
