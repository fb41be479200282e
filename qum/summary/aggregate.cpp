// Cells aggregated over some of their keys (derived crossings, selections):
// in order of first appearance, the same sums on any number of threads.
#include <algorithm>
#include <functional>

#include "qum/parallel.h"
#include "qum/summary/accumulators.h"

namespace qum::summary {

using namespace detail;

void Engine::merge_cell(Table &dst, uint32_t d, const Table &src, uint32_t s, const std::vector<int> &map_acc,
                        const std::vector<int> &map_pair, const std::vector<int> &map_val) {
  dst.freq[d] += src.freq[s];
  dst.n34[d] += src.n34[s];
  const Plan &dplan = *dst.plan, &splan = *src.plan;
  for (size_t k = 0; k < dplan.accs.size(); ++k) {
    const Plan::AccSlot &ds = dplan.accs[k], &ss = splan.accs[(size_t)map_acc[k]];
    if (ds.counts()) {
      CountSums &x = dst.counts[d * dplan.ncount + (size_t)ds.place];
      const CountSums &y = src.counts[s * splan.ncount + (size_t)ss.place];
      x.n += y.n;
      x.nmiss += y.nmiss;
      x.sw.add(y.sw);
      x.sw2.add(y.sw2);
    } else {
      acc_merge(dst.accs[d * dplan.nfull + (size_t)ds.place], src.accs[s * splan.nfull + (size_t)ss.place]);
    }
  }
  const size_t dp = dst.plan->pairs.size(), sp = src.plan->pairs.size();
  for (size_t k = 0; k < dp; ++k) {
    pair_merge(dst.pairs[d * dp + k], src.pairs[s * sp + map_pair[k]]);
  }
  const size_t dv = dst.plan->vals.size(), sv = src.plan->vals.size();
  for (size_t k = 0; k < dv; ++k) {
    ValCell &x = dst.vals[d * dv + k];
    const ValCell &y = src.vals[s * sv + map_val[k]];
    if (y.row < x.row) x = y;
  }
}

template <class Slots>
static std::vector<int> slot_map(const Slots &dst, const Slots &src) {
  std::vector<int> m(dst.size(), 0);
  for (size_t k = 0; k < dst.size(); ++k)
    for (size_t j = 0; j < src.size(); ++j)
      if (src[j].set == dst[k].set && src[j].pos == dst[k].pos) {
        m[k] = (int)j;
        break;
      }
  return m;
}

void Engine::part_of_cells(const Table &src, const std::vector<int> &cols, int parts, uint32_t from, uint32_t to,
                           uint8_t *part_of) {
  std::vector<uint32_t> key(cols.size() + 1);
  const int nk = (int)cols.size();
  // Over one key (level numbers 1, 2, ...), the level number modulo the
  // parts: each of a few levels (the levels of a DOMAIN variable, each a
  // chain of merges) has a part of its own.
  if (nk == 1) {
    for (uint32_t c = from; c < to; ++c) part_of[c] = (uint8_t)(src.keys[(size_t)c * src.nkeys + cols[0]] % (uint32_t)parts);
    return;
  }
  for (uint32_t c = from; c < to; ++c) {
    for (size_t j = 0; j < cols.size(); ++j) key[j] = src.keys[(size_t)c * src.nkeys + cols[j]];
    part_of[c] = (uint8_t)(((KeyIndex::hash(key.data(), nk) >> 32) * (uint64_t)parts) >> 32);
  }
}

// Keys only: the cells of a part are numbered before their sums are merged.
static const Plan kKeysOnly;

void Engine::aggregate_part(AggregatePart &out, const Table &src, const std::vector<int> &cols, int part,
                            const uint8_t *part_of, uint32_t *cell_of) {
  Table &dst = out.cells;
  dst.reset(&kKeysOnly, (int)cols.size());
  out.first.clear();
  std::vector<uint32_t> key(cols.size() + 1);
  for (uint32_t c = 0; c < src.ncells; ++c) {
    if (part_of && part_of[c] != part) continue;
    for (size_t j = 0; j < cols.size(); ++j) key[j] = src.keys[(size_t)c * src.nkeys + cols[j]];
    const uint32_t before = dst.ncells, d = dst.find_or_add(key.data());
    if (d >= before) out.first.push_back(c);
    cell_of[c] = d;
  }
}

void Engine::begin_assembly(Assembly &a) {
  const std::vector<AggregatePart> &parts = *a.parts;
  const Table &src = *a.src;
  Table &dst = *a.dst;
  // Every cell's place in dst: in order of the source cell where it first
  // appears (the parts' lists of first appearances, each in source order,
  // merged).
  a.place.assign(parts.size(), {});
  std::vector<std::pair<uint32_t, size_t>> heads;  // a min-heap: (source cell, part)
  std::vector<size_t> next(parts.size(), 0);
  for (size_t p = 0; p < parts.size(); ++p) {
    a.place[p].resize(parts[p].first.size());
    if (!parts[p].first.empty()) heads.push_back({parts[p].first[0], p});
  }
  const auto later = std::greater<std::pair<uint32_t, size_t>>();
  std::make_heap(heads.begin(), heads.end(), later);
  uint32_t n = 0;
  while (!heads.empty()) {
    std::pop_heap(heads.begin(), heads.end(), later);
    const size_t p = heads.back().second;
    a.place[p][next[p]++] = n++;
    if (next[p] < parts[p].first.size()) {
      heads.back().first = parts[p].first[next[p]];
      std::push_heap(heads.begin(), heads.end(), later);
    } else {
      heads.pop_back();
    }
  }
  a.base = dst.ncells;
  // The cells' sums are made and merged on the threads, where their memory
  // is first touched: each cell from its source cells in storage order, as
  // aggregate_into merges them.
  dst.add_cells(n, true);
  a.ma = slot_map(dst.plan->accs, src.plan->accs);
  a.mp = slot_map(dst.plan->pairs, src.plan->pairs);
  a.mv = slot_map(dst.plan->vals, src.plan->vals);
  // Few cells (a selection of a few levels) are merged in a table of the
  // part's own and copied, so that threads do not write into the same
  // cache lines cell after cell.
  a.apart = n < (uint32_t)qum::chunk_shape().chunk_rows && parts.size() > 1;
}

void Engine::merge_assembled(const Assembly &a, int64_t p) {
  Table &dst = *a.dst;
  const Table &src = *a.src;
  const uint8_t *part_of = a.part_of;
  const uint32_t *cell_of = a.cell_of;
  const bool apart = a.apart;
  const uint32_t base = a.base;
  const Plan &plan = *dst.plan;
  const size_t nk = (size_t)dst.nkeys, nf = plan.nfull, nc = plan.ncount, np = plan.pairs.size(), nv = plan.vals.size();
  const Table &from = (*a.parts)[(size_t)p].cells;
  const std::vector<uint32_t> &at = a.place[(size_t)p];
  Table own;
  if (apart) {
    own.reset(dst.plan, dst.nkeys);
    own.add_cells(from.ncells);
  }
  Table &into = apart ? own : dst;
  uint32_t made = 0;
  for (uint32_t c = 0; c < src.ncells; ++c) {
    if (part_of && part_of[c] != p) continue;
    const uint32_t s = cell_of[c];
    const size_t d = apart ? s : base + at[s];
    if (s == made && !apart) {
      for (size_t k = 0; k < nf; ++k) new (&dst.accs[d * nf + k]) Sums();
      for (size_t k = 0; k < nc; ++k) new (&dst.counts[d * nc + k]) CountSums();
      for (size_t k = 0; k < np; ++k) new (&dst.pairs[d * np + k]) PairSums();
    }
    made += s == made;
    merge_cell(into, (uint32_t)d, src, c, a.ma, a.mp, a.mv);
  }
  for (uint32_t s = 0; s < from.ncells; ++s) {
    const size_t d = base + at[s];
    std::copy_n(from.keys.data() + s * nk, nk, dst.keys.data() + d * nk);
    if (!apart) continue;
    dst.freq[d] = own.freq[s];
    dst.n34[d] = own.n34[s];
    for (size_t k = 0; k < nf; ++k) std::memcpy(&dst.accs[d * nf + k], &own.accs[s * nf + k], sizeof(Sums));
    for (size_t k = 0; k < nc; ++k) std::memcpy(&dst.counts[d * nc + k], &own.counts[s * nc + k], sizeof(CountSums));
    for (size_t k = 0; k < np; ++k) std::memcpy(&dst.pairs[d * np + k], &own.pairs[s * np + k], sizeof(PairSums));
    for (size_t k = 0; k < nv; ++k) dst.vals[d * nv + k] = own.vals[s * nv + k];
  }
}

void Engine::assemble(Table &dst, std::vector<AggregatePart> &parts, const Table &src, const uint8_t *part_of,
                      const uint32_t *cell_of) {
  Assembly a;
  a.dst = &dst;
  a.parts = &parts;
  a.src = &src;
  a.part_of = part_of;
  a.cell_of = cell_of;
  begin_assembly(a);
  on_threads((int64_t)parts.size(), [&](int64_t p) { merge_assembled(a, p); }, (int64_t)src.ncells);
  dst.drop_index();
}

// The cells of a selection or a derived crossing (an empty dst) are the same
// sums in the same order on any number of threads: each cell of dst is summed
// by one thread from src's cells in storage order, and the cells are numbered
// in order of first appearance, as aggregate_into does.
void Engine::aggregate_parallel(Table &dst, const Table &src, const std::vector<int> &cols) {
  const int parts = aggregate_parts(src, cols);
  if (parts == 1 || dst.ncells > 0) return aggregate_into(dst, src, cols);
  std::vector<uint8_t> part_of(src.ncells);
  std::vector<uint32_t> cell_of(src.ncells);
  const uint32_t slice = (src.ncells + (uint32_t)parts - 1) / (uint32_t)parts;
  on_threads(parts, [&](int64_t p) {
    part_of_cells(src, cols, parts, std::min(src.ncells, (uint32_t)p * slice), std::min(src.ncells, (uint32_t)(p + 1) * slice),
                  part_of.data());
  });
  std::vector<AggregatePart> part((size_t)parts);
  on_threads(parts, [&](int64_t p) { aggregate_part(part[(size_t)p], src, cols, (int)p, part_of.data(), cell_of.data()); });
  assemble(dst, part, src, part_of.data(), cell_of.data());
}

void Engine::aggregate_into(Table &dst, const Table &src, const std::vector<int> &cols) {
  std::vector<int> ma = slot_map(dst.plan->accs, src.plan->accs);
  std::vector<int> mp = slot_map(dst.plan->pairs, src.plan->pairs);
  std::vector<int> mv = slot_map(dst.plan->vals, src.plan->vals);
  std::vector<uint32_t> key(cols.size() + 1);
  for (uint32_t c = 0; c < src.ncells; ++c) {
    for (size_t j = 0; j < cols.size(); ++j) key[j] = src.keys[(size_t)c * src.nkeys + cols[j]];
    uint32_t d = dst.find_or_add(key.data());
    merge_cell(dst, d, src, c, ma, mp, mv);
  }
  dst.last = UINT32_MAX;
}

}  // namespace qum::summary
