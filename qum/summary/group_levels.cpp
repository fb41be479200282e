// The levels of the class variables in a BY group: their order, their
// numbering, and what callers read of them.
#include <algorithm>
#include <cmath>

#include "qum/summary/engine_impl.h"

namespace qum::summary {

// Ranks the missing values among themselves: underscore 0, standard 1, letters A to Z 2 to 27. A
// NaN whose top 16 bits are not all ones, or whose code byte is unknown, ranks as standard.
static int missing_rank(double x) {
  uint64_t bits = std::bit_cast<uint64_t>(x);
  if ((bits >> 48) != 0xFFFF) return 1;
  uint8_t code = (uint8_t)(bits >> 40);
  if (code == MISSING_CODE_UNDERSCORE) return 0;
  if (code == MISSING_CODE_STD) return 1;
  // Letters are stored complemented: 'C' (0x43) is held as 0xBC, so flipping the bits gives 0x43
  // back and rank 4.
  uint8_t letter = (uint8_t)~code;
  if (letter >= 'A' && letter <= 'Z') return 2 + (letter - 'A');
  return 1;
}

static std::string_view left_trimmed(const std::string &s) {
  size_t a = 0, b = s.size();
  while (a < b && s[a] == ' ') ++a;
  while (b > a && s[b - 1] == ' ') --b;
  return std::string_view(s).substr(a, b - a);
}

// Order 1 keeps the index order, order 2 compares the text, and other orders compare the raw
// values. Ties end on the index, so two different levels never compare equal.
bool Engine::level_less(const ClassVar &v, int order, uint32_t a, uint32_t b) const {
  const Level &x = v.levels[a], &y = v.levels[b];
  if (order == 1) return a < b;
  // A numeric without a format skips the text comparison, since as text "10" would come before
  // "9".
  if (order == 2 && !(v.info.numeric && !v.info.has_format)) {
    int c = left_trimmed(x.text).compare(left_trimmed(y.text));
    if (c != 0) return c < 0;
  }
  if (v.info.numeric) {
    bool mx = std::isnan(x.number), my = std::isnan(y.number);
    // Missing values go before all numbers. They need their own branch because a NaN compares
    // false with everything.
    if (mx != my) return mx;
    if (mx) {
      int rx = missing_rank(x.number), ry = missing_rank(y.number);
      if (rx != ry) return rx < ry;
    } else if (x.number != y.number) {
      return x.number < y.number;
    }
  } else {
    int c = std::memcmp(x.chars.data(), y.chars.data(), std::min(x.chars.size(), y.chars.size()));
    if (c != 0) return c < 0;
  }
  return a < b;
}

// Only used levels get a number; the final field of an unused one is left untouched.
void Engine::number_levels(ClassVar &v, int) {
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < v.levels.size(); ++i)
    if (v.levels[i].used) ids.push_back(i);
  // Levels met in their order (data sorted by them) need no sort.
  auto less = [&](uint32_t a, uint32_t b) { return level_less(v, v.numbering, a, b); };
  if (!std::is_sorted(ids.begin(), ids.end(), less)) std::stable_sort(ids.begin(), ids.end(), less);
  v.by_final = ids;
  // The two mappings are inverses, with final counting from 1: ids {2, 0} give level 2 final 1 and
  // level 0 final 2.
  for (uint32_t k = 0; k < ids.size(); ++k) v.levels[ids[k]].final = k + 1;
}

// Before the run the count is 0, and the call still succeeds.
int32_t Engine::level_count(int32_t index, int32_t *count) {
  if (index < 0 || (size_t)index >= cvars_.size()) return status(ST_BAD_CLASS_VAR);
  *count = ran_ ? (int32_t)cvars_[index].by_final.size() : 0;
  return 0;
}

int32_t Engine::level_text(int32_t index, int32_t level, char *out, int64_t width) {
  if (index < 0 || (size_t)index >= cvars_.size()) return status(ST_BAD_CLASS_VAR);
  const ClassVar &v = cvars_[index];
  if (!ran_ || level < 1 || (size_t)level > v.by_final.size()) return status(ST_BAD_LEVEL);
  if (!out) return status(ST_MISSING_ARG);
  const std::string &text = v.levels[v.by_final[level - 1]].text;
  // A negative width copies nothing. Width 8 with "East" copies 4 bytes and pads 4 blanks; no
  // terminating null is written.
  size_t n = std::min((size_t)std::max<int64_t>(width, 0), text.size());
  std::memcpy(out, text.data(), n);
  if (width > (int64_t)n) std::memset(out + n, ' ', (size_t)width - n);
  return 0;
}

int32_t Engine::level_value(int32_t index, int32_t level, void *out, int64_t capacity, bool text_arg) {
  if (index < 0 || (size_t)index >= cvars_.size()) return status(ST_BAD_CLASS_VAR);
  const ClassVar &v = cvars_[index];
  if (!ran_ || level < 1 || (size_t)level > v.by_final.size()) return status(ST_BAD_LEVEL);
  if (!out) return status(ST_MISSING_ARG);
  const Level &l = v.levels[v.by_final[level - 1]];
  if (v.info.numeric) {
    if (text_arg && capacity < (int64_t)sizeof(double)) return status(ST_MISSING_ARG);
    std::memcpy(out, &l.number, sizeof(double));
    return 0;
  }
  // Without text_arg the capacity is ignored, so the caller's buffer must hold the full value.
  size_t cap = text_arg ? (size_t)std::max<int64_t>(capacity, 0) : l.chars.size();
  size_t n = std::min(cap, l.chars.size());
  std::memcpy(out, l.chars.data(), n);
  if (cap > n) std::memset(static_cast<char *>(out) + n, ' ', cap - n);
  return 0;
}

// Finding no match is not an error: the status is 0 and level stays 0. Trailing blanks are ignored
// but leading ones count. If levels share a text, the lowest number wins.
int32_t Engine::find_level(int32_t index, const char *text, int64_t length, int32_t *level) {
  if (index < 0 || (size_t)index >= cvars_.size()) return status(ST_BAD_CLASS_VAR);
  if (!text && length > 0) return status(ST_MISSING_ARG);
  const ClassVar &v = cvars_[index];
  *level = 0;
  auto trim = [](std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  };
  std::string_view want = trim(std::string_view(text ? text : "", (size_t)std::max<int64_t>(length, 0)));
  if (!ran_) return 0;
  for (size_t k = 0; k < v.by_final.size(); ++k)
    if (trim(v.levels[v.by_final[k]].text) == want) {
      *level = (int32_t)k + 1;
      break;
    }
  return 0;
}

}  // namespace qum::summary
