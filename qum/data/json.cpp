#include "qum/data/json.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstdio>

#include "qum/catalogue.h"

namespace qum::data {

const JsonValue *JsonValue::member(std::string_view key) const {
  for (const auto &m : members)
    if (m.first == key) return &m.second;
  return nullptr;
}

const JsonKept::Member *JsonKept::member(std::string_view key) const {
  for (const Member &m : members)
    if (m.key == key) return &m;
  return nullptr;
}

namespace {

// Reads the string literal whose opening quote is t[i], decoded into `out`
// when one is given; false with the reason in `why`, i then at the fault.
bool read_string(std::string_view t, size_t &i, std::string *out, std::string &why) {
  auto fail = [&](const char *reason) {
    why = reason;
    return false;
  };
  auto put = [&](char c) {
    if (out) out->push_back(c);
  };
  auto hex4 = [&](unsigned &cp) {
    if (i + 4 > t.size()) return fail("a \\u escape needs four hexadecimal digits");
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = t[i++];
      cp <<= 4;
      if (c >= '0' && c <= '9') cp |= (unsigned)(c - '0');
      else if (c >= 'a' && c <= 'f') cp |= (unsigned)(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') cp |= (unsigned)(c - 'A' + 10);
      else return fail("a \\u escape needs four hexadecimal digits");
    }
    return true;
  };
  ++i;  // opening quote
  if (out) out->clear();
  while (true) {
    if (i >= t.size()) return fail("a string is not closed");
    const char c = t[i++];
    if (c == '"') return true;
    if ((unsigned char)c < 0x20) return fail("a control character inside a string");
    if (c != '\\') {
      put(c);
      continue;
    }
    if (i >= t.size()) return fail("a string is not closed");
    const char e = t[i++];
    switch (e) {
      case '"': put('"'); break;
      case '\\': put('\\'); break;
      case '/': put('/'); break;
      case 'b': put('\b'); break;
      case 'f': put('\f'); break;
      case 'n': put('\n'); break;
      case 'r': put('\r'); break;
      case 't': put('\t'); break;
      case 'u': {
        unsigned cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 <= t.size() && t[i] == '\\' && t[i + 1] == 'u') {
          i += 2;
          unsigned lo;
          if (!hex4(lo)) return false;
          if (lo >= 0xDC00 && lo < 0xE000) cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          else return fail("a surrogate pair is not complete");
        } else if (cp >= 0xD800 && cp < 0xE000) {
          return fail("a surrogate pair is not complete");
        }
        if (!out) break;
        if (cp < 0x80) {
          out->push_back((char)cp);
        } else if (cp < 0x800) {
          out->push_back((char)(0xC0 | (cp >> 6)));
          out->push_back((char)(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
          out->push_back((char)(0xE0 | (cp >> 12)));
          out->push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
          out->push_back((char)(0x80 | (cp & 0x3F)));
        } else {
          out->push_back((char)(0xF0 | (cp >> 18)));
          out->push_back((char)(0x80 | ((cp >> 12) & 0x3F)));
          out->push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
          out->push_back((char)(0x80 | (cp & 0x3F)));
        }
        break;
      }
      default: return fail("unknown escape in a string");
    }
  }
}

// The names of one object's members, to refuse a name given twice: each
// name's place in the text with a hash of its decoded text, the first 16
// scanned in turn, more in an open table of at least twice their number
// (16 bytes a slot); a name is decoded again only where a hash matches.  So
// an object of a million members that no one keeps costs no tree of them.
class MemberNames {
 public:
  explicit MemberNames(std::string_view text) : t_(text) {}

  // False when the object gave `key` (decoded; its literal at `at`) before.
  bool add(std::string_view key, size_t at) {
    const Slot slot{std::hash<std::string_view>{}(key), at + 1};
    if (count_ < few_.size() && table_.empty()) {
      for (size_t k = 0; k < count_; ++k)
        if (same(few_[k], slot.hash, key)) return false;
      few_[count_++] = slot;
      return true;
    }
    if (table_.empty()) {
      table_.assign(4 * few_.size(), Slot{});
      for (const Slot &s : few_) place(s);
    }
    for (size_t k = slot.hash & (table_.size() - 1);; k = (k + 1) & (table_.size() - 1)) {
      if (!table_[k].at) break;
      if (same(table_[k], slot.hash, key)) return false;
    }
    if (2 * (count_ + 1) > table_.size()) {
      std::vector<Slot> old(2 * table_.size(), Slot{});
      old.swap(table_);
      for (const Slot &s : old)
        if (s.at) place(s);
    }
    place(slot);
    ++count_;
    return true;
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    size_t at = 0;  // the place of the name's literal + 1; 0: an empty slot
  };
  void place(const Slot &s) {
    size_t k = s.hash & (table_.size() - 1);
    while (table_[k].at) k = (k + 1) & (table_.size() - 1);
    table_[k] = s;
  }
  bool same(const Slot &s, uint64_t hash, std::string_view key) {
    if (s.hash != hash) return false;
    size_t i = s.at - 1;
    std::string why;
    read_string(t_, i, &decoded_, why);  // read once already: it is a string
    return decoded_ == key;
  }

  std::string_view t_;
  std::array<Slot, 16> few_{};
  size_t count_ = 0;
  std::vector<Slot> table_;
  std::string decoded_;
};

using Each = std::function<bool(const std::string *, const JsonValue &)>;

// What is kept of a value: all of it (parse_json), or its value when it is
// no array or object and, of an object, the members that `members` names
// (none when null).  A value that nothing keeps is read with no JsonValue:
// checked, then dropped.
struct Keep {
  bool whole = false;
  const JsonKept *members = nullptr;
};

class Parser {
 public:
  Parser(std::string_view t, const Each *each) : t_(t), each_(each) {}

  bool run(JsonValue &out, Keep keep, std::string &error) {
    skip();
    if (!value(&out, 0, keep)) {
      error = where() + why_;
      return false;
    }
    skip();
    if (i_ != t_.size()) {
      error = where() + "unexpected text after the end";
      return false;
    }
    return true;
  }

 private:
  std::string where() const {
    size_t line = 1, col = 1;
    for (size_t k = 0; k < i_ && k < t_.size(); ++k) {
      if (t_[k] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(col) + ": ";
  }
  bool fail(std::string why) {
    why_ = std::move(why);
    return false;
  }
  // A member name that its object gave before, at `key_at`.
  bool given_twice(size_t key_at, const std::string &key) {
    i_ = key_at;
    return fail("the member " + quote_text(key) + " is given twice in one object");
  }
  void skip() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  bool literal(std::string_view word) {
    if (t_.substr(i_, word.size()) != word) return fail("unknown word");
    i_ += word.size();
    return true;
  }
  bool string(std::string *s) { return read_string(t_, i_, s, why_); }
  // `v` null: the value is checked and dropped.
  bool value(JsonValue *v, int depth, Keep keep) {
    if (depth > 64) return fail("nested too deeply");
    if (i_ >= t_.size()) return fail("a value is missing");
    char c = t_[i_];
    if (c == '{') return object(v, depth, keep);
    if (c == '[') return array(v, depth, keep);
    if (c == '"') {
      if (v) v->type = JsonValue::String;
      return string(v ? &v->text : nullptr);
    }
    if (c == 't' || c == 'f' || c == 'n') {
      if (v) {
        v->type = c == 'n' ? JsonValue::Null : JsonValue::Bool;
        v->boolean = c == 't';
      }
      return literal(c == 't' ? "true" : c == 'f' ? "false" : "null");
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(v);
    return fail("unexpected character");
  }
  bool number(JsonValue *v) {
    size_t start = i_;
    if (t_[i_] == '-') ++i_;
    while (i_ < t_.size() && ((t_[i_] >= '0' && t_[i_] <= '9') || t_[i_] == '.' || t_[i_] == 'e' ||
                              t_[i_] == 'E' || t_[i_] == '+' || t_[i_] == '-'))
      ++i_;
    double d = 0;
    auto r = std::from_chars(t_.data() + start, t_.data() + i_, d);
    if (r.ec == std::errc::result_out_of_range && r.ptr == t_.data() + i_) {
      // A number beyond the range of numbers reads as an infinity (as
      // 1e999 stands for one in the JSON file of a run), one too near 0 as
      // the nearest number, as other readers of JSON take them.
      if (v) d = std::strtod(std::string(t_.substr(start, i_ - start)).c_str(), nullptr);
      r.ec = std::errc();
    }
    if (r.ec != std::errc() || r.ptr != t_.data() + i_) {
      i_ = start;
      return fail("a number is not written correctly");
    }
    if (v) {
      v->type = JsonValue::Number;
      v->number = d;
    }
    return true;
  }
  // `streamed`: the items go to each_, each kept as `keep` says, rather
  // than into v.
  bool array(JsonValue *v, int depth, Keep keep, bool streamed = false) {
    if (v) v->type = JsonValue::Array;
    ++i_;
    skip();
    if (i_ < t_.size() && t_[i_] == ']') {
      ++i_;
      return true;
    }
    while (true) {
      skip();
      if (streamed || (v && keep.whole)) {
        JsonValue item;
        if (!value(&item, depth + 1, keep)) return false;
        if (streamed) (*each_)(nullptr, item);
        else v->items.push_back(std::move(item));
      } else if (!value(nullptr, depth + 1, {})) {
        return false;
      }
      skip();
      if (i_ >= t_.size()) return fail("an array is not closed");
      if (t_[i_] == ',') {
        ++i_;
        continue;
      }
      if (t_[i_] == ']') {
        ++i_;
        return true;
      }
      return fail("expected , or ] in an array");
    }
  }
  // `streamed`: the members go to each_, each kept as `keep` says, rather
  // than into v; each_ tells a name given twice.
  bool object(JsonValue *v, int depth, Keep keep, bool streamed = false) {
    if (v) v->type = JsonValue::Object;
    ++i_;
    skip();
    if (i_ < t_.size() && t_[i_] == '}') {
      ++i_;
      return true;
    }
    MemberNames names(t_);
    std::string key;
    while (true) {
      skip();
      if (i_ >= t_.size() || t_[i_] != '"') return fail("expected a member name in quotes");
      const size_t key_at = i_;
      if (!string(&key)) return false;
      if (!streamed && !names.add(key, key_at)) return given_twice(key_at, key);
      skip();
      if (i_ >= t_.size() || t_[i_] != ':') return fail("expected : after a member name");
      ++i_;
      skip();
      const JsonKept::Member *kept = v && !keep.whole && keep.members ? keep.members->member(key) : nullptr;
      if (streamed) {
        JsonValue item;
        if (!value(&item, depth + 1, keep)) return false;
        if (!(*each_)(&key, item)) return given_twice(key_at, key);
      } else if (kept && kept->streamed && depth == 0 && each_ && !streamed_ && i_ < t_.size() &&
                 (t_[i_] == '[' || t_[i_] == '{')) {
        // The member whose elements are handed over as they come.
        streamed_ = true;
        JsonValue item;
        const Keep each_keep{false, kept->members};
        if (!(t_[i_] == '[' ? array(&item, depth + 1, each_keep, true) : object(&item, depth + 1, each_keep, true)))
          return false;
        v->members.push_back(JsonMember{std::move(key), std::move(item)});
      } else if (v && (keep.whole || kept)) {
        JsonValue item;
        if (!value(&item, depth + 1, keep.whole ? keep : Keep{false, kept->members})) return false;
        v->members.push_back(JsonMember{std::move(key), std::move(item)});
      } else if (!value(nullptr, depth + 1, {})) {
        return false;
      }
      skip();
      if (i_ >= t_.size()) return fail("an object is not closed");
      if (t_[i_] == ',') {
        ++i_;
        continue;
      }
      if (t_[i_] == '}') {
        ++i_;
        return true;
      }
      return fail("expected , or } in an object");
    }
  }

  std::string_view t_;
  size_t i_ = 0;
  std::string why_;
  const Each *each_ = nullptr;
  bool streamed_ = false;
};

}  // namespace

bool parse_json(std::string_view text, JsonValue &out, std::string &error) {
  out = JsonValue{};
  return Parser(text, nullptr).run(out, Keep{true, nullptr}, error);
}

bool parse_json_streaming(std::string_view text, const JsonKept &kept, JsonValue &out, const Each &each,
                          std::string &error) {
  out = JsonValue{};
  return Parser(text, &each).run(out, Keep{false, &kept}, error);
}

std::string json_quote(std::string_view s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          o += buf;
        } else {
          o.push_back((char)c);
        }
    }
  }
  o.push_back('"');
  return o;
}

}  // namespace qum::data
