// The index from key tuples to cells: how it grows (its lookups are inline
// in engine_impl.h).
#include "qum/summary/engine_impl.h"

namespace qum::summary {

void KeyIndex::grow(const std::vector<uint32_t> &keys, int nkeys) {
  rehash(doubled(), keys, nkeys);
}

void KeyIndex::grow_to(size_t cells, const std::vector<uint32_t> &keys, int nkeys) {
  const size_t n = slots_for(cells);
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
