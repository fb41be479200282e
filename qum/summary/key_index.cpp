// The index from key tuples to cells: how it grows (its lookups are inline
// in engine_impl.h).
#include "qum/summary/engine_impl.h"

namespace qum::summary {

void KeyIndex::grow(const std::vector<uint32_t> &keys, int nkeys) {
  rehash(slots_.empty() ? 16 : slots_.size() * 2, keys, nkeys);
}

void KeyIndex::grow_to(size_t cells, const std::vector<uint32_t> &keys, int nkeys) {
  size_t n = slots_.empty() ? 16 : slots_.size();
  while ((cells + 1) * 2 > n) n *= 2;
  if (n > slots_.size()) rehash(n, keys, nkeys);
}

void KeyIndex::rehash(size_t n, const std::vector<uint32_t> &keys, int nkeys) {
  std::vector<uint32_t> old;
  old.swap(slots_);
  slots_.assign(n, 0);
  used_ = 0;
  for (uint32_t s : old)
    if (s) insert(s - 1, keys, nkeys);
}

}  // namespace qum::summary
