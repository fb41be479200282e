/*
 * Appends names to one text and finds them through a hash index that stores numbers, not text.
 * add() writes the name first, then probes from its hash for a free slot; find() walks the same
 * path. Both rely on a slot count that is a power of two and on free slots remaining, which grow()
 * ensures.
 */
#include "qum/data/name_table.h"

#include <algorithm>
#include <stdexcept>

#include "qum/data/names.h"

namespace qum::data {

namespace {

// Must fold case just as names_equal does, or equal names would start from different slots.
inline unsigned char upper(unsigned char c) { return c >= 'a' && c <= 'z' ? (unsigned char)(c - 'a' + 'A') : c; }

uint64_t hash_blind(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) h = (h ^ upper(c)) * 0x100000001b3ull;
  // The high bits mixed into the low ones, which pick the slot.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

}  // namespace

void NameTable::reserve(size_t names, size_t bytes) {
  end_.reserve(names);
  if (bytes) text_.reserve(bytes);
  if (indexed_) {
    size_t want = 16;
    while (want < 2 * names) want *= 2;
    if (want > slots_.size()) {
      std::vector<uint32_t> old = std::move(slots_);
      slots_.assign(want, 0);
      const size_t mask = want - 1;
      // The old slots hold distinct names, so each takes the first free slot without a comparison.
      for (uint32_t s : old)
        if (s) {
          size_t i = hash_blind(name(s - 1)) & mask;
          while (slots_[i]) i = (i + 1) & mask;
          slots_[i] = s;
        }
    }
  }
}

void NameTable::grow() { reserve(std::max<size_t>(16, end_.size() * 2)); }

uint32_t NameTable::add(std::string_view n) {
  if (end_.size() >= UINT32_MAX - 1 || text_.size() + n.size() > UINT32_MAX) throw std::length_error("too many names");
  text_.append(n);
  end_.push_back((uint32_t)text_.size());
  const uint32_t k = (uint32_t)(end_.size() - 1);
  if (!indexed_) return k;
  // Slots double ahead of need: the 17th name makes 34 > 32, and grow() goes to 128.
  if (2 * end_.size() > slots_.size()) grow();
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash_blind(n) & mask;; i = (i + 1) & mask) {
    if (!slots_[i]) {
      slots_[i] = k + 1;
      break;
    }
    // A repeat still has its own number and text, but no slot.
    if (names_equal(name(slots_[i] - 1), n)) break;  // the first of the name stays
  }
  return k;
}

int64_t NameTable::find(std::string_view n) const {
  if (!indexed_) {
    for (size_t k = 0; k < end_.size(); ++k)
      if (names_equal(name(k), n)) return (int64_t)k;
    return -1;
  }
  if (slots_.empty()) return -1;
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash_blind(n) & mask; slots_[i]; i = (i + 1) & mask)
    if (names_equal(name(slots_[i] - 1), n)) return (int64_t)slots_[i] - 1;
  return -1;
}

// Swapping with empty temporaries frees the memory, which a plain clear() need not do.
void NameTable::clear() {
  std::string().swap(text_);
  std::vector<uint32_t>().swap(end_);
  std::vector<uint32_t>().swap(slots_);
}

void NameTable::shrink_to_fit() {
  text_.shrink_to_fit();
  end_.shrink_to_fit();
}

}  // namespace qum::data
