#include "qum/data/json.h"

#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <unordered_set>

#include "qum/catalogue.h"

namespace qum::data {

const JsonValue *JsonValue::member(std::string_view key) const {
  for (const auto &m : members)
    if (m.first == key) return &m.second;
  return nullptr;
}

namespace {

class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}
  Parser(std::string_view t, std::string_view key,
         const std::function<bool(const std::string *, const JsonValue &)> *each)
      : t_(t), stream_key_(key), each_(each) {}

  bool run(JsonValue &out, std::string &error) {
    skip();
    if (!value(out, 0)) {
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
  bool value(JsonValue &v, int depth) {
    if (depth > 64) return fail("nested too deeply");
    if (i_ >= t_.size()) return fail("a value is missing");
    char c = t_[i_];
    if (c == '{') return object(v, depth);
    if (c == '[') return array(v, depth);
    if (c == '"') {
      v.type = JsonValue::String;
      return string(v.text);
    }
    if (c == 't') {
      v.type = JsonValue::Bool;
      v.boolean = true;
      return literal("true");
    }
    if (c == 'f') {
      v.type = JsonValue::Bool;
      v.boolean = false;
      return literal("false");
    }
    if (c == 'n') {
      v.type = JsonValue::Null;
      return literal("null");
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(v);
    return fail("unexpected character");
  }
  bool number(JsonValue &v) {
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
      d = std::strtod(std::string(t_.substr(start, i_ - start)).c_str(), nullptr);
      r.ec = std::errc();
    }
    if (r.ec != std::errc() || r.ptr != t_.data() + i_) {
      i_ = start;
      return fail("a number is not written correctly");
    }
    v.type = JsonValue::Number;
    v.number = d;
    return true;
  }
  static void put_utf8(std::string &s, unsigned cp) {
    if (cp < 0x80) {
      s.push_back((char)cp);
    } else if (cp < 0x800) {
      s.push_back((char)(0xC0 | (cp >> 6)));
      s.push_back((char)(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back((char)(0xE0 | (cp >> 12)));
      s.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back((char)(0x80 | (cp & 0x3F)));
    } else {
      s.push_back((char)(0xF0 | (cp >> 18)));
      s.push_back((char)(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back((char)(0x80 | (cp & 0x3F)));
    }
  }
  bool hex4(unsigned &cp) {
    if (i_ + 4 > t_.size()) return fail("a \\u escape needs four hexadecimal digits");
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      char c = t_[i_++];
      cp <<= 4;
      if (c >= '0' && c <= '9') cp |= (unsigned)(c - '0');
      else if (c >= 'a' && c <= 'f') cp |= (unsigned)(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') cp |= (unsigned)(c - 'A' + 10);
      else return fail("a \\u escape needs four hexadecimal digits");
    }
    return true;
  }
  bool string(std::string &s) {
    ++i_;  // opening quote
    s.clear();
    while (true) {
      if (i_ >= t_.size()) return fail("a string is not closed");
      char c = t_[i_++];
      if (c == '"') return true;
      if ((unsigned char)c < 0x20) return fail("a control character inside a string");
      if (c != '\\') {
        s.push_back(c);
        continue;
      }
      if (i_ >= t_.size()) return fail("a string is not closed");
      char e = t_[i_++];
      switch (e) {
        case '"': s.push_back('"'); break;
        case '\\': s.push_back('\\'); break;
        case '/': s.push_back('/'); break;
        case 'b': s.push_back('\b'); break;
        case 'f': s.push_back('\f'); break;
        case 'n': s.push_back('\n'); break;
        case 'r': s.push_back('\r'); break;
        case 't': s.push_back('\t'); break;
        case 'u': {
          unsigned cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && i_ + 6 <= t_.size() && t_[i_] == '\\' && t_[i_ + 1] == 'u') {
            i_ += 2;
            unsigned lo;
            if (!hex4(lo)) return false;
            if (lo >= 0xDC00 && lo < 0xE000) cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            else return fail("a surrogate pair is not complete");
          } else if (cp >= 0xD800 && cp < 0xE000) {
            return fail("a surrogate pair is not complete");
          }
          put_utf8(s, cp);
          break;
        }
        default: return fail("unknown escape in a string");
      }
    }
  }
  // `streamed`: the items go to each_ rather than into v.
  bool array(JsonValue &v, int depth, bool streamed = false) {
    v.type = JsonValue::Array;
    ++i_;
    skip();
    if (i_ < t_.size() && t_[i_] == ']') {
      ++i_;
      return true;
    }
    while (true) {
      JsonValue item;
      skip();
      if (!value(item, depth + 1)) return false;
      if (streamed) (*each_)(nullptr, item);
      else v.items.push_back(std::move(item));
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
  bool object(JsonValue &v, int depth, bool streamed = false) {
    v.type = JsonValue::Object;
    ++i_;
    skip();
    if (i_ < t_.size() && t_[i_] == '}') {
      ++i_;
      return true;
    }
    // The names of the members kept, to refuse one given twice (a set once
    // the object has more than a few).
    std::unordered_set<std::string> names;
    constexpr size_t kScanned = 16;
    while (true) {
      skip();
      if (i_ >= t_.size() || t_[i_] != '"') return fail("expected a member name in quotes");
      const size_t key_at = i_;
      std::string key;
      if (!string(key)) return false;
      if (!streamed) {
        bool twice = false;
        if (v.members.size() < kScanned) {
          for (const JsonMember &m : v.members) twice = twice || m.first == key;
        } else {
          if (names.empty())
            for (const JsonMember &m : v.members) names.insert(m.first);
          twice = !names.insert(key).second;
        }
        if (twice) return given_twice(key_at, key);
      }
      skip();
      if (i_ >= t_.size() || t_[i_] != ':') return fail("expected : after a member name");
      ++i_;
      skip();
      JsonValue item;
      if (depth == 0 && each_ && !streamed_ && key == stream_key_ && i_ < t_.size() &&
          (t_[i_] == '[' || t_[i_] == '{')) {
        // The member whose elements are handed over as they come.
        streamed_ = true;
        if (!(t_[i_] == '[' ? array(item, depth + 1, true) : object(item, depth + 1, true))) return false;
      } else if (!value(item, depth + 1)) {
        return false;
      }
      if (streamed) {
        if (!(*each_)(&key, item)) return given_twice(key_at, key);
      } else {
        v.members.push_back(JsonMember{std::move(key), std::move(item)});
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
  std::string_view stream_key_;
  const std::function<bool(const std::string *, const JsonValue &)> *each_ = nullptr;
  bool streamed_ = false;
};

}  // namespace

bool parse_json(std::string_view text, JsonValue &out, std::string &error) {
  out = JsonValue{};
  return Parser(text).run(out, error);
}

bool parse_json_streaming(std::string_view text, std::string_view key, JsonValue &out,
                          const std::function<bool(const std::string *name, const JsonValue &element)> &each,
                          std::string &error) {
  out = JsonValue{};
  return Parser(text, key, &each).run(out, error);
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
