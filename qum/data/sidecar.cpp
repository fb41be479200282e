#include "qum/catalogue.h"
#include "qum/data/sidecar.h"

#include <fstream>
#include <functional>
#include <unordered_set>

#include "qum/data/common.h"
#include "qum/data/csv.h"
#include "qum/data/formats.h"
#include "qum/data/json.h"
#include "qum/data/names.h"
#include "qum/data/values.h"

namespace qum::data {

namespace {

std::string lower(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return s;
}

// A JSON value as the sidecar wrote it, for a message (5, true, ["a"]).
std::string json_shown(const JsonValue &v) {
  switch (v.type) {
    case JsonValue::Null: return "null";
    case JsonValue::Bool: return v.boolean ? "true" : "false";
    case JsonValue::Number: return best_text(v.number, 16);
    case JsonValue::String: return v.text;
    case JsonValue::Array: return "[...]";
    case JsonValue::Object: return "{...}";
  }
  return "?";
}

// A whole number of a JSON value, within 0 to 2^53.
bool json_count(const JsonValue *v, int64_t &out) {
  if (!v || v->type != JsonValue::Number || !(v->number >= 0) || v->number > 9007199254740992.0 ||
      v->number != (double)(int64_t)v->number)
    return false;
  out = (int64_t)v->number;
  return true;
}

// The whole file, or false.
bool read_file(const std::string &path, std::string &text) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  if (size < 0) return false;
  text.resize((size_t)size);
  in.seekg(0);
  in.read(text.data(), size);
  // A file that changed meanwhile is read as it now is, to its end.
  text.resize((size_t)in.gcount());
  if (in.gcount() == size) {
    char more[4096];
    while (in.read(more, sizeof more) || in.gcount() > 0) text.append(more, (size_t)in.gcount());
  }
  return !in.bad();
}

}  // namespace

void Sidecar::clear() {
  label.clear();
  signed_csv = false;
  bytes = rows = 0;
  names_.clear();
  texts_.clear();
  declared_.clear();
  declared_.shrink_to_fit();
  listed_.clear();
  listed_.shrink_to_fit();
}

void Sidecar::drop_names() {
  names_.clear();
  listed_.clear();
  listed_.shrink_to_fit();
}

Sidecar::Declared *Sidecar::find(std::string_view name) {
  const int64_t k = names_.find(name);
  return k < 0 ? nullptr : &declared_[(size_t)k];
}

bool Sidecar::read(const std::string &path) {
  clear();
  std::string text;
  if (!read_file(path, text)) {
    message(kDataGroup, 7, path.c_str(), "it cannot be opened");
    return false;
  }
  if (const char *encoding = wide_text_encoding(reinterpret_cast<const unsigned char *>(text.data()), text.size())) {
    message(kDataGroup, 7, path.c_str(), ("it is written in " + std::string(encoding) + ": save it in UTF-8").c_str());
    return false;
  }
  // A byte-order mark is allowed, as in the CSV file.
  size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;

  // The entries of "variables" are taken as the parse reads them; the
  // first bad one is reported once the whole file is known to be JSON, as
  // the checks of the other members come first.
  std::function<void()> bad_entry;
  auto one = [&](const std::string &name, const JsonValue &v) -> bool {
    if (v.type != JsonValue::Object) {
      bad_entry = [path, name] {
        message(kDataGroup, 7, path.c_str(), ("the entry of " + shown_text(name) + " is not an object").c_str());
      };
      return false;
    }
    Declared d;
    if (const JsonValue *t = v.member("type")) {
      std::string tv = t->type == JsonValue::String ? lower(t->text) : std::string("?");
      if (tv == "numeric" || tv == "num" || tv == "n") {
        d.has_type = true;
        d.numeric = true;
      } else if (tv == "character" || tv == "char" || tv == "c") {
        d.has_type = true;
        d.numeric = false;
      } else {
        bad_entry = [path, name, shown = json_shown(*t)] {
          message(kDataGroup, 9, path.c_str(), name.c_str(), shown.c_str());
        };
        return false;
      }
    }
    if (const JsonValue *l = v.member("length")) {
      if (l->type != JsonValue::Number || l->number < 1 || l->number > kMaxCharWidth ||
          l->number != (double)(int32_t)l->number) {
        bad_entry = [path, name] { message(kDataGroup, 11, path.c_str(), name.c_str()); };
        return false;
      }
      d.length = (int32_t)l->number;
    }
    std::string_view label_text, format_text;
    if (const JsonValue *l = v.member("label"); l && l->type == JsonValue::String) label_text = l->text;
    const JsonValue *f = v.member("format");
    const bool has_format = f && f->type == JsonValue::String;
    if (has_format) format_text = f->text;
    // A variable listed twice must be declared alike both times.
    if (const int64_t k = names_.find(name); k >= 0) {
      const Declared &e = declared_[(size_t)k];
      if (e.has_type != d.has_type || e.numeric != d.numeric || e.length != d.length ||
          label_of(e) != label_text || (e.format != kNone) != has_format || format_of(e) != format_text) {
        bad_entry = [path, first = std::string(names_.name((size_t)k))] {
          message(kDataGroup, 45, path.c_str(), first.c_str());
        };
        return false;
      }
      listed_.push_back((uint32_t)k);
      return true;
    }
    // An empty label is no label; a text that the variable before has too
    // is kept once (the labels of replicate weights).
    auto text_index = [&](std::string_view t, uint32_t before) {
      return before != kNone && texts_.name(before) == t ? before : texts_.add(t);
    };
    const Declared *prev = declared_.empty() ? nullptr : &declared_.back();
    if (!label_text.empty()) d.label = text_index(label_text, prev ? prev->label : kNone);
    if (has_format) d.format = text_index(format_text, prev ? prev->format : kNone);
    listed_.push_back(names_.add(name));
    declared_.push_back(d);
    return true;
  };
  // The keys of a keyed "variables" object that differ from the first
  // spelling of their name only in case ("a" after "A"): with the names
  // kept, they tell a key given twice (which the parse refuses, as in any
  // other object) from one variable named in two cases.
  std::unordered_set<std::string> other_cases;
  auto given_before = [&](const std::string &key) {
    const int64_t k = names_.find(key);
    return k >= 0 && (names_.name((size_t)k) == key || !other_cases.insert(key).second);
  };
  auto each = [&](const std::string *member, const JsonValue &e) -> bool {
    if (bad_entry) return true;
    if (member) {
      if (given_before(*member)) return false;
      // An entry of a keyed object that names a variable of its own is
      // refused: which of the two it declares cannot be told.
      if (const JsonValue *n = e.type == JsonValue::Object ? e.member("name") : nullptr;
          n && (n->type != JsonValue::String || !names_equal(n->text, *member))) {
        bad_entry = [path, key = *member, named = n->type == JsonValue::String ? quote_text(n->text) : json_shown(*n)] {
          message(kDataGroup, 7, path.c_str(),
                  ("the entry of " + shown_text(key) + " has the \"name\" " + named +
                   ", which is not its key")
                      .c_str());
        };
        return true;
      }
      one(*member, e);
      return true;
    }
    const JsonValue *n = e.type == JsonValue::Object ? e.member("name") : nullptr;
    if (!n || n->type != JsonValue::String) {
      bad_entry = [path] { message(kDataGroup, 7, path.c_str(), "an entry of \"variables\" has no \"name\""); };
      return true;
    }
    one(n->text, e);
    return true;
  };
  // What the reader uses (below and in `one`); any other member, at any
  // depth, is checked as JSON and dropped as it is read.
  static const JsonKept entry{{{"name"}, {"type"}, {"length"}, {"label"}, {"format"}}};
  static const JsonKept signature{{{"bytes"}, {"rows"}}};
  static const JsonKept used{{{"label"}, {"csv", &signature}, {"variables", &entry, true}}};
  JsonValue root;
  std::string why;
  const bool parsed = parse_json_streaming(std::string_view(text).substr(start), used, root, each, why);
  std::string().swap(text);
  if (!parsed) {
    clear();
    message(kDataGroup, 7, path.c_str(), why.c_str());
    return false;
  }
  auto fail = [&](auto &&...args) {
    clear();
    message(kDataGroup, 7, path.c_str(), args...);
    return false;
  };
  if (root.type != JsonValue::Object) return fail("it does not hold an object");
  if (const JsonValue *l = root.member("label"); l && l->type == JsonValue::String) label = l->text;
  if (const JsonValue *c = root.member("csv")) {
    if (c->type != JsonValue::Object || !json_count(c->member("bytes"), bytes) || !json_count(c->member("rows"), rows))
      return fail("its \"csv\" entry is not of the form {\"bytes\": n, \"rows\": n}");
    signed_csv = true;
  }
  const JsonValue *vars = root.member("variables");
  if (!vars) return true;
  if (vars->type != JsonValue::Array && vars->type != JsonValue::Object)
    return fail("\"variables\" is neither an array nor an object");
  if (bad_entry) {
    std::function<void()> report = std::move(bad_entry);
    clear();
    report();
    return false;
  }
  if (vars->type == JsonValue::Object) listed_.clear();  // an object's order is not the header's
  listed_.shrink_to_fit();
  declared_.shrink_to_fit();
  names_.shrink_to_fit();
  texts_.shrink_to_fit();
  return true;
}

}  // namespace qum::data
