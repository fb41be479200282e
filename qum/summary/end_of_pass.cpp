// After the pass: the levels of the group numbered, the derived crossings
// shared or aggregated, and every crossing's listing order, on the threads.
#include <exception>
#include <numeric>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "qum/parallel.h"
#include "qum/runtime.h"
#include "qum/summary/engine_impl.h"

namespace qum::summary {

using namespace detail;

void Engine::finish_run() {
  // The listing orders of the crossings whose cells are limited, and the
  // work of their sorts, asked of the group's budget before the rounds (all
  // of them at once, whatever the threads); what the orders keep is counted
  // at the end.
  int64_t sorting = 0, sorted_before = 0;
  for (int ci : limited_) {
    const Crossing &c = crossings_[(size_t)ci];
    std::vector<int> cols(c.key_vars.size());
    std::iota(cols.begin(), cols.end(), 0);
    sorting += sort_bytes(c, cols, c.base.ncells);
    sorted_before += (int64_t)(c.sorted.capacity() * sizeof(uint32_t));
  }
  if (sorting > 0) group_budget_.reserve(sorting);
  struct Sorted {
    Engine &e;
    int64_t peak, before;
    ~Sorted() {
      if (peak == 0) return;
      int64_t after = 0;
      for (int ci : e.limited_) after += (int64_t)(e.crossings_[(size_t)ci].sorted.capacity() * sizeof(uint32_t));
      e.group_budget_.settle(peak, after - before);
    }
  } counted{*this, sorting, sorted_before};
  // The cells of the group's tables: the size of the work of the rounds.
  int64_t cells = 0;
  for (const Crossing &c : crossings_) cells += (int64_t)c.base.ncells + (int64_t)c.residual.ncells;
  // Levels of the group: those in some cell key, and those marked per row.
  for (Crossing &c : crossings_) {
    for (Table *t : {&c.base, &c.residual}) {
      const int nk = t->nkeys;
      for (uint32_t cell = 0; cell < t->ncells; ++cell)
        for (int k = 0; k < nk; ++k) cvars_[c.key_vars[k]].levels[t->keys[(size_t)cell * nk + k]].used = true;
    }
  }
  for (size_t i = 0; i < cvars_.size(); ++i)
    if (cvars_[i].needs_levels) number_levels(cvars_[i], (int)i);
  // Derived crossings: a crossing without rows of its own whose cells would
  // be the same sums of the same parent cells as another's shares that
  // one's, or its parent's when it has all of the parent's keys in their
  // order (and the same slots, or none: a crossing of keys only, such as the
  // levels of a DOMAIN effect, then reads the parent's cells and frequencies
  // and none of its sums); the others (the owners) are aggregated on the
  // threads.
  std::vector<int> owners;
  std::unordered_map<int, std::vector<int>> owners_of;  // per parent, its owners in order
  for (Crossing &c : crossings_) c.cells_shown = false;
  for (int ci : roots_) crossings_[ci].cells = &crossings_[ci].base;
  for (int ci : deriveds_) {
    Crossing &c = crossings_[ci];
    c.cells = &c.base;
    const Crossing &parent = crossings_[c.parent];
    bool all_keys = c.parent_col.size() == parent.key_vars.size();
    for (size_t k = 0; k < c.parent_col.size() && all_keys; ++k) all_keys = c.parent_col[k] == (int)k;
    // (A parent that keeps order values, such as the crossing of the
    // quantiles' order set, is shared by a crossing of its keys without them.)
    if (c.residual.ncells == 0 && all_keys && parent.root &&
        (same_slots(parent.plan, c.plan, true) || no_slots(c.plan))) {
      c.cells = &crossings_[c.parent].base;
      crossings_[c.parent].cells_shown = true;
      continue;
    }
    if (c.residual.ncells == 0)
      for (int oi : owners_of[c.parent]) {
        Crossing &o = crossings_[oi];
        if (o.residual.ncells == 0 && o.parent_col == c.parent_col && same_slots(o.plan, c.plan)) {
          c.cells = &o.base;
          o.cells_shown = true;
          break;
        }
      }
    if (c.cells == &c.base) {
      owners.push_back(ci);
      owners_of[c.parent].push_back(ci);
    }
  }
  auto own_rows = [&](Crossing &c) {
    std::vector<int> ident(c.key_vars.size());
    std::iota(ident.begin(), ident.end(), 0);
    aggregate_into(c.base, c.residual, ident);
  };
  // Four rounds on the threads, and the owners without keys (each one sum
  // over its parent's cells in order, the longest work here; they read no
  // keys) beside the first three, on a thread of their own when the cells
  // are many (else in the first round, started first).  First every table
  // with keys renumbered in level numbers (in slices) and indexed anew, with
  // the part of each of its cells in the owners with keys that it is the
  // parent of.  Then those
  // owners' parts beside the sorts of the crossings that show the cells of
  // the pass.  Then the sums of every part of those owners merged, each
  // owner's own rows after.  Last, the sorts of the crossings that show
  // derived cells.
  std::vector<int> totals, keyed;
  for (int ci : owners) (crossings_[ci].key_vars.empty() ? totals : keyed).push_back(ci);
  std::vector<std::pair<const Crossing *, Table *>> tables;
  for (Crossing &c : crossings_)
    for (Table *t : {&c.base, &c.residual})
      if (t->ncells > 0 && t->nkeys > 0) tables.push_back({&c, t});
  std::vector<std::vector<AggregatePart>> parts(keyed.size());
  std::vector<std::vector<uint8_t>> part_of(keyed.size());
  std::vector<std::vector<uint32_t>> cell_of(keyed.size());
  std::vector<std::pair<size_t, int>> part_tasks;
  for (size_t k = 0; k < keyed.size(); ++k) {
    const Crossing &c = crossings_[keyed[k]];
    parts[k].resize((size_t)aggregate_parts(crossings_[c.parent].base, c.parent_col));
    cell_of[k].resize(crossings_[c.parent].base.ncells);
    if (parts[k].size() > 1) part_of[k].resize(crossings_[c.parent].base.ncells);
    for (size_t p = 0; p < parts[k].size(); ++p) part_tasks.push_back({k, (int)p});
  }
  // A table of many cells is renumbered in slices, the parts of its cells
  // taken with each slice.
  struct Slice {
    size_t table;
    uint32_t from, to;
  };
  std::vector<Slice> slices;
  const uint32_t slice_cells = (uint32_t)std::max<int64_t>(qum::chunk_shape().chunk_rows, 1);
  for (size_t i = 0; i < tables.size(); ++i)
    for (uint32_t from = 0, n = tables[i].second->ncells; from < n; from += std::min(slice_cells, n - from))
      slices.push_back({i, from, from + std::min(slice_cells, n - from)});
  auto sum_total = [&](int ci) {
    Crossing &c = crossings_[ci];
    c.base.reset(&c.plan, 0);
    aggregate_into(c.base, crossings_[c.parent].base, c.parent_col);
    own_rows(c);
  };
  // On a thread of their own, the owners without keys run beside the three
  // rounds (which change no sums of their parents and read none of theirs)
  // and are joined before the last.  (A parent without cells gets one after
  // the first round: not then.)
  bool beside = totals.size() > 0 && cells >= qum::chunk_shape().chunk_rows && qum::thread_count() > 1;
  for (int ci : totals) beside = beside && crossings_[crossings_[ci].parent].base.ncells > 0;
  std::exception_ptr totals_failed;
  struct Joined {
    std::thread t;
    ~Joined() {
      if (t.joinable()) t.join();
    }
  } totals_thread;
  if (beside) {
    try {
      totals_thread.t = std::thread([&] {
        try {
          for (int ci : totals) sum_total(ci);
        } catch (...) {
          totals_failed = std::current_exception();
        }
      });
    } catch (...) {
      beside = false;
    }
  }
  const size_t first_round_totals = beside ? 0 : totals.size();
  on_threads((int64_t)(first_round_totals + slices.size()), [&](int64_t i) {
    if ((size_t)i < first_round_totals) return sum_total(totals[(size_t)i]);
    const Slice &sl = slices[(size_t)i - first_round_totals];
    const Crossing &c = *tables[sl.table].first;
    Table *t = tables[sl.table].second;
    const int nk = t->nkeys;
    for (uint32_t cell = sl.from; cell < sl.to; ++cell)
      for (int k = 0; k < nk; ++k) {
        uint32_t &key = t->keys[(size_t)cell * nk + k];
        key = cvars_[c.key_vars[k]].levels[key].final;
      }
    for (size_t k = 0; k < keyed.size(); ++k) {
      const Crossing &d = crossings_[keyed[k]];
      if (!part_of[k].empty() && &crossings_[d.parent].base == t)
        part_of_cells(*t, d.parent_col, (int)parts[k].size(), sl.from, sl.to, part_of[k].data());
    }
  }, cells);
  for (const auto &tc : tables) tc.second->drop_index();
  for (Crossing &c : crossings_)
    if (c.key_vars.empty() && c.cells == &c.base && c.root && c.cells->ncells == 0) c.cells->add_cell(nullptr);
  auto sort = [&](Crossing &c) {
    std::vector<int> cols(c.key_vars.size());
    std::iota(cols.begin(), cols.end(), 0);
    sort_cells(c, cols, *c.cells, c.sorted);
  };
  std::unordered_set<const Table *> roots_cells;
  for (int ci : roots_) roots_cells.insert(&crossings_[ci].base);
  auto of_pass = [&](const Crossing &c) { return roots_cells.count(c.cells) > 0; };
  // A crossing that shows the same cells as an earlier one under the same
  // keys in the same orders takes that one's order (a DOMAIN effect's
  // crossing of keys only and the crossing whose cells it reads): the first
  // such of those that take no other's, found among those of its cells.
  std::vector<int> same_order(crossings_.size(), -1);
  std::unordered_map<const Table *, std::vector<int>> ordering;  // per cells, the crossings that take no other's order
  for (size_t ci = 0; ci < crossings_.size(); ++ci) {
    const Crossing &c = crossings_[ci];
    std::vector<int> &earlier = ordering[c.cells];
    for (int oi : earlier) {
      const Crossing &o = crossings_[(size_t)oi];
      if (c.key_vars == o.key_vars && c.key_orders == o.key_orders) {
        same_order[ci] = oi;
        break;
      }
    }
    if (same_order[ci] < 0) earlier.push_back((int)ci);
  }
  std::vector<int> sorted_first, sorted_last;
  for (size_t ci = 0; ci < crossings_.size(); ++ci)
    if (same_order[ci] < 0) (of_pass(crossings_[ci]) ? sorted_first : sorted_last).push_back((int)ci);
  // The longest work first: each part reads every cell of its parent, a
  // sort every cell of its crossing.
  struct Task {
    int64_t cells;
    int kind;  // 0: a part (index into part_tasks), 1: a sort (a crossing)
    int index;
  };
  std::vector<Task> round;
  for (size_t i = 0; i < part_tasks.size(); ++i)
    round.push_back({crossings_[crossings_[keyed[part_tasks[i].first]].parent].base.ncells, 0, (int)i});
  for (int ci : sorted_first) round.push_back({crossings_[ci].cells->ncells, 1, ci});
  // (Of tasks of the same size the sorts first: one sort is one task, an
  // aggregation's parts many.)
  std::stable_sort(round.begin(), round.end(),
                   [](const Task &a, const Task &b) { return a.cells > b.cells || (a.cells == b.cells && a.kind > b.kind); });
  on_threads((int64_t)round.size(), [&](int64_t i) {
    const Task &t = round[(size_t)i];
    if (t.kind == 1) return sort(crossings_[t.index]);
    const auto [k, p] = part_tasks[(size_t)t.index];
    const Crossing &c = crossings_[keyed[k]];
    aggregate_part(parts[k][(size_t)p], crossings_[c.parent].base, c.parent_col, p,
                   part_of[k].empty() ? nullptr : part_of[k].data(), cell_of[k].data());
  }, cells);
  size_t part_bytes = 0;  // what the parts of the aggregations free
  for (const auto &ps : parts)
    for (const AggregatePart &q : ps) part_bytes += q.cells.bytes() + q.first.capacity() * sizeof(uint32_t);
  // The owners put together: the sums of every part of every owner merged
  // in one round on the threads, the parts reading the most cells first;
  // then each owner's own rows.
  std::vector<Assembly> assembly(keyed.size());
  std::vector<std::pair<size_t, int64_t>> merges;
  for (size_t k = 0; k < keyed.size(); ++k) {
    Crossing &c = crossings_[keyed[k]];
    c.base.reset(&c.plan, (int)c.key_vars.size());
    Assembly &a = assembly[k];
    a.dst = &c.base;
    a.parts = &parts[k];
    a.src = &crossings_[c.parent].base;
    a.part_of = part_of[k].empty() ? nullptr : part_of[k].data();
    a.cell_of = cell_of[k].data();
    begin_assembly(a);
    for (size_t p = 0; p < parts[k].size(); ++p) merges.push_back({k, (int64_t)p});
  }
  std::stable_sort(merges.begin(), merges.end(), [&](const auto &x, const auto &y) {
    return assembly[x.first].src->ncells > assembly[y.first].src->ncells;
  });
  on_threads((int64_t)merges.size(), [&](int64_t i) { merge_assembled(assembly[merges[(size_t)i].first], merges[(size_t)i].second); },
             cells);
  for (size_t k = 0; k < keyed.size(); ++k) {
    Crossing &c = crossings_[keyed[k]];
    c.base.drop_index();
    parts[k].clear();
    own_rows(c);
  }
  if (totals_thread.t.joinable()) totals_thread.t.join();
  if (totals_failed) std::rethrow_exception(totals_failed);
  for (Crossing &c : crossings_)
    if (c.key_vars.empty() && c.cells->ncells == 0) c.cells->add_cell(nullptr);
  on_threads((int64_t)sorted_last.size(), [&](int64_t i) { sort(crossings_[sorted_last[(size_t)i]]); }, cells);
  for (size_t ci = 0; ci < crossings_.size(); ++ci)
    if (same_order[ci] >= 0) crossings_[ci].sorted = crossings_[(size_t)same_order[ci]].sorted;
  // (A crossing whose cells another one shows keeps them.)
  shown_limited_ = 0;
  for (int ci : limited_) shown_limited_ += crossings_[(size_t)ci].cells_shown ? 1 : 0;
  // The parts and the sorts' work were freed into the threads' heaps: given
  // back, when large, rather than kept resident beside the group's tables.
  give_back_freed(part_bytes);
}

}  // namespace qum::summary
