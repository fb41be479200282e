// Selections of a crossing's keys and the walk over their cells.
#include <algorithm>

#include "qum/summary/engine_impl.h"

namespace qum::summary {

using namespace detail;

View *Engine::make_view(Crossing &c, const std::vector<uint8_t> &sel) {
  for (auto &v : c.views)
    if (v->sel == sel) return v.get();
  auto v = std::make_unique<View>();
  v->sel = sel;
  std::vector<int> &cols = v->cols;
  for (size_t k = 0; k < sel.size(); ++k)
    if (sel[k]) cols.push_back((int)k);
  // A derived crossing without rows of its own on these keys of this one
  // (or of the crossing whose cells this one shows, with the same keys in
  // the same order) has the cells of the selection already.
  const Table *derived = nullptr;
  if (cols.size() < c.key_vars.size()) {
    const int self = (int)(&c - crossings_.data());
    for (int di : deriveds_) {
      const Crossing &d = crossings_[di];
      const bool of_self = d.parent == self || (c.cells == &crossings_[d.parent].base && d.parent != self &&
                                               crossings_[d.parent].key_vars == c.key_vars);
      if (of_self && d.residual.ncells == 0 && d.parent_col == cols && same_slots(d.plan, c.plan)) {
        derived = d.cells;
        break;
      }
    }
  }
  // A crossing of keys only that shows the same cells under the same keys
  // in the same orders as one with sums (a DOMAIN effect's and the crossing
  // whose cells it reads) takes that one's selection, made now if it is not
  // yet (that crossing asks for it later): the same keys and frequencies,
  // whose sums it does not read, aggregated once.
  const View *same = nullptr;
  if (cols.size() < c.key_vars.size() && !derived && no_slots(c.plan))
    for (Crossing &o : crossings_)
      if (&o != &c && !no_slots(o.plan) && o.cells == c.cells && o.key_vars == c.key_vars &&
          o.key_orders == c.key_orders) {
        same = make_view(o, sel);
        break;
      }
  // A crossing whose cells are limited counts its selection: its own table
  // grows within the group's budget (aggregated on this thread), and its
  // order and places are asked of the budget before they are made; what was
  // counted of a selection that fails is given back.
  const bool limited = c.cells_limited;
  try {
    if (cols.size() == c.key_vars.size()) {
      v->table = c.cells;
    } else if (same) {
      v->table = same->table;
      v->order = same->order;
    } else if (derived) {
      v->table = derived;
    } else {
      v->own = std::make_unique<Table>();
      v->own->reset(&c.plan, (int)cols.size());
      if (limited) {
        v->own->budget = &group_budget_;
        aggregate_into(*v->own, *c.cells, cols);
      } else {
        aggregate_parallel(*v->own, *c.cells, cols);
      }
      if (cols.empty() && v->own->ncells == 0) v->own->add_cell(nullptr);
      v->table = v->own.get();
    }
    const size_t n = v->table->ncells;
    const int64_t peak = limited ? sort_bytes(c, cols, n) + (int64_t)(n * sizeof(uint32_t)) : 0;
    if (limited) group_budget_.reserve(peak);
    auto settle = [&] {
      if (limited) group_budget_.settle(peak, v->counted = (int64_t)((v->order.capacity() + v->pos_of.capacity()) * 4));
    };
    try {
      if (cols.size() == c.key_vars.size())
        v->order = c.sorted;
      else if (!same)
        sort_cells(c, cols, *v->table, v->order);
      v->pos_of.assign(v->order.size(), 0);
    } catch (...) {
      settle();
      throw;
    }
    settle();
  } catch (...) {
    if (limited) {
      const int64_t b = v->counted + (v->own ? (int64_t)v->own->bytes() : 0);
      group_cells_bytes_.fetch_sub(b);
      held_cells_bytes_.fetch_sub(b);
    }
    throw;
  }
  for (size_t i = 0; i < v->order.size(); ++i) v->pos_of[v->order[i]] = (uint32_t)i;
  c.views.push_back(std::move(v));
  return c.views.back().get();
}

int32_t Engine::select(int32_t crossing, const uint8_t *flags, int32_t *count) {
  if (!ran_) return status(ST_NOT_RUN);
  if (!valid_crossing(crossing)) return status(ST_BAD_CROSSING);
  if (!flags) return status(ST_MISSING_ARG);
  Crossing &c = crossings_[crossing];
  std::vector<uint8_t> sel(c.key_vars.size(), 0);
  for (size_t i = 0; i < c.vars.size(); ++i) {
    int v = c.vars[i];
    if (!flags[v]) continue;
    auto it = std::find(c.key_vars.begin(), c.key_vars.end(), v);
    if (it == c.key_vars.end()) return status(ST_NOT_A_KEY);
    sel[it - c.key_vars.begin()] = 1;
  }
  c.current = make_view(c, sel);
  if (count) *count = (int32_t)c.current->table->ncells;
  return 0;
}

void Engine::write_key(const Crossing &c, const View &v, uint32_t cell, int32_t *key) const {
  if (!key) return;
  for (size_t i = 0; i < cvars_.size(); ++i) key[i] = 0;
  const std::vector<int> &cols = v.cols;
  for (size_t j = 0; j < cols.size(); ++j)
    key[c.key_vars[cols[j]]] = (int32_t)v.table->keys[(size_t)cell * v.table->nkeys + j];
}

int32_t Engine::first_cell(int32_t crossing, int32_t *end, int32_t *key, double *freq) {
  if (!ran_) return status(ST_NOT_RUN);
  if (!valid_crossing(crossing)) return status(ST_BAD_CROSSING);
  Crossing &c = crossings_[crossing];
  if (!c.current) c.current = make_view(c, std::vector<uint8_t>(c.key_vars.size(), 1));
  View &v = *c.current;
  v.cursor = 0;
  if (v.order.empty()) {
    v.cursor = SIZE_MAX;
    if (end) *end = 1;
    if (freq) *freq = 0;
    return 0;
  }
  if (end) *end = 0;
  write_key(c, v, v.order[0], key);
  if (freq) *freq = v.table->freq[v.order[0]];
  return 0;
}

int32_t Engine::next_cell(int32_t crossing, int32_t *end, int32_t *key, double *freq) {
  if (!ran_) return status(ST_NOT_RUN);
  if (!valid_crossing(crossing)) return status(ST_BAD_CROSSING);
  Crossing &c = crossings_[crossing];
  if (!c.current) return first_cell(crossing, end, key, freq);
  View &v = *c.current;
  if (v.cursor == SIZE_MAX || v.cursor + 1 >= v.order.size()) {
    v.cursor = SIZE_MAX;
    if (end) *end = 1;
    if (freq) *freq = 0;
    return 0;
  }
  ++v.cursor;
  if (end) *end = 0;
  write_key(c, v, v.order[v.cursor], key);
  if (freq) *freq = v.table->freq[v.order[v.cursor]];
  return 0;
}

int32_t Engine::find_cell(int32_t crossing, const int32_t *key, int64_t count, double *freq) {
  if (!ran_) return status(ST_NOT_RUN);
  if (!valid_crossing(crossing)) return status(ST_BAD_CROSSING);
  Crossing &c = crossings_[crossing];
  if (!c.current) c.current = make_view(c, std::vector<uint8_t>(c.key_vars.size(), 1));
  View &v = *c.current;
  const std::vector<int> &cols = v.cols;
  std::vector<uint32_t> &tuple = tuple_;
  tuple.resize(std::max(tuple.size(), cols.size() + 1));
  for (size_t j = 0; j < cols.size(); ++j) {
    int var = c.key_vars[cols[j]];
    if (!key || var >= count) return status(ST_SHORT_KEY);
    if (key[var] < 1) return HOSTST_NO_CELL;
    tuple[j] = (uint32_t)key[var];
  }
  uint32_t cell = v.table->ready_index().find(tuple.data(), v.table->keys, v.table->nkeys);
  if (cell == UINT32_MAX) return HOSTST_NO_CELL;
  v.cursor = v.pos_of[cell];
  if (freq) *freq = v.table->freq[cell];
  return 0;
}

}  // namespace qum::summary
