/*
 * Feeds columns held in memory to the summary engine: prepare selects columns by number,
 * next_block hands out their rows in successive blocks, and format turns single values into text.
 * Blocks and format address a column by its position in the prepared list, so prepare must come
 * first. The cursor next_ advances with each block until begin_group resets it. Numeric pointers
 * lead into the columns themselves, character pointers into packed_, which the next block
 * replaces.
 */
#include "rows.h"

#include <bit>

namespace orv_test {

// The kind of missing value sits in the bits of a NaN, from which format recovers it.
double missing(char kind) {
  uint8_t code = kind == '.' ? MISSING_CODE_STD : kind == '_' ? MISSING_CODE_UNDERSCORE : MISSING_CODE_LETTER(kind);
  return std::bit_cast<double>(HOST_MISSING_BITS(code));
}

const TestColumn *TestRows::find(int32_t number) const {
  for (const TestColumn &c : cols_)
    if (c.number == number) return &c;
  return nullptr;
}

size_t TestRows::rows() const {
  if (cols_.empty()) return 0;
  // The first column stands for all, so the columns must be equally long.
  return cols_[0].numeric ? cols_[0].num.size() : cols_[0].chars.size();
}

int32_t TestRows::describe(int32_t number, qum::summary::VarInfo *info) {
  const TestColumn *c = find(number);
  if (!c) return HOSTST_NO_VARIABLE;
  info->number = number;
  info->numeric = c->numeric;
  info->length = c->numeric ? 8 : c->length;
  info->formatted_width = c->width;
  info->has_format = (bool)c->format;
  return 0;
}

int32_t TestRows::prepare(const std::vector<int32_t> &numbers) {
  used_.clear();
  for (int32_t n : numbers) {
    const TestColumn *c = find(n);
    if (!c) return HOSTST_NO_VARIABLE;
    used_.push_back(c);
  }
  return 0;
}

int32_t TestRows::next_block(qum::summary::RowBlock *b) {
  size_t total = rows();
  // Ten rows in blocks of 4 arrive as 4, 4 and 2; then 0 marks the end.
  if (next_ >= total) return 0;
  size_t n = std::min<size_t>(block_, total - next_);
  b->num.assign(used_.size(), nullptr);
  b->chars.assign(used_.size(), nullptr);
  packed_.assign(used_.size(), std::string());
  for (size_t i = 0; i < used_.size(); ++i) {
    const TestColumn *c = used_[i];
    if (c->numeric) {
      b->num[i] = c->num.data() + next_;
    } else {
      std::string &p = packed_[i];
      // Values lie at a fixed distance of c->length, padded with blanks or cut: "ab" at length 3
      // becomes "ab ".
      p.assign(n * c->length, ' ');
      for (size_t r = 0; r < n; ++r) {
        const std::string &s = c->chars[next_ + r];
        std::memcpy(&p[r * c->length], s.data(), std::min<size_t>(s.size(), c->length));
      }
      b->chars[i] = p.data();
    }
  }
  next_ += n;
  return (int32_t)n;
}

int32_t TestRows::format(int32_t column, double number, const char *chars, char *out, int32_t width) {
  ++formats;
  const TestColumn *c = used_[column];
  std::string text;
  if (c->format) {
    text = c->format(number, chars ? std::string(chars, c->length) : std::string());
  } else if (c->numeric) {
    if (std::isnan(number)) {
      // Bits 40 to 47 hold the code; a letter is stored complemented, so ~ restores it.
      uint8_t code = (uint8_t)(std::bit_cast<uint64_t>(number) >> 40);
      text = code == MISSING_CODE_STD ? "." : code == MISSING_CODE_UNDERSCORE ? "_" : std::string(1, (char)~code);
    } else {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.10g", number);
      text = buf;
    }
    if ((int32_t)text.size() < width) text = std::string(width - text.size(), ' ') + text;  // right-aligned
  } else {
    text.assign(chars, c->length);
  }
  std::memset(out, ' ', width);
  // Text longer than the width loses its right end.
  std::memcpy(out, text.data(), std::min<size_t>(text.size(), width));
  return 0;
}

}  // namespace orv_test
