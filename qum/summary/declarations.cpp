// The summary engine's declarations: sets, crossings and class variables,
// resolved into columns and per-cell plans when they end.
#include <algorithm>
#include <numeric>

#include "qum/summary/engine_impl.h"

namespace qum::summary {

int32_t Engine::create_set(SetKind kind, int32_t *id) {
  if (ended_) return status(ST_PHASE);
  Set s;
  s.kind = kind;
  sets_.push_back(std::move(s));
  *id = (int32_t)sets_.size() - 1;
  return 0;
}

int32_t Engine::set_tolerance(int32_t set, double tol) {
  if (!valid_set(set)) return status(ST_BAD_SET);
  sets_[set].tolerance = tol >= 0 ? tol : 0;
  return 0;
}

int32_t Engine::set_value_missing(int32_t set, bool on) {
  if (!valid_set(set)) return status(ST_BAD_SET);
  sets_[set].value_missing_level = on;
  return 0;
}

int32_t Engine::add_set_var(int32_t set, SetKind kind, int32_t number, int32_t second, int32_t *pos,
                            int32_t residual) {
  if (ended_) return status(ST_PHASE);
  if (!valid_set(set)) return status(ST_BAD_SET);
  Set &s = sets_[set];
  if (s.kind != kind) return status(ST_SET_KIND);
  if (number < 1 || (second != -1 && second < 1)) return status(ST_NO_VARIABLE);
  if (residual < 0 || residual > 2 || (residual && (second < 1 || kind != SetKind::Sum))) return status(ST_MISSING_ARG);
  SumVarDecl decl{number, second};
  decl.residual = residual;
  s.vars.push_back(decl);
  s.tree_dest.push_back(nullptr);
  s.value_dest.push_back(nullptr);
  *pos = (int32_t)s.vars.size() - 1;
  return 0;
}

int32_t Engine::request(int32_t set, int32_t code, int32_t pos, bool to_buffer, int32_t offset, double *dest) {
  if (ended_) return status(ST_PHASE);
  if (!valid_set(set)) return status(ST_BAD_SET);
  Set &s = sets_[set];
  if (s.kind != SetKind::Sum) return status(ST_SET_KIND);
  if (code < 1 || code > 99) return status(ST_BAD_STATISTIC);
  // Statistics 34 and 35 belong to the cell; they may be asked of position 0 of an empty set.
  if (pos < 0 || ((size_t)pos >= s.vars.size() && !((code == 34 || code == 35) && pos == 0)))
    return status(ST_BAD_POSITION);
  if (to_buffer ? offset < 0 : dest == nullptr) return status(ST_MISSING_ARG);
  s.requests.push_back(Request{code, pos, offset, to_buffer, dest});
  return 0;
}

int32_t Engine::request_set_statistic(int32_t set, int32_t code) {
  if (ended_) return status(ST_PHASE);
  if (!valid_set(set)) return status(ST_BAD_SET);
  if (code != 55 || sets_[set].kind != SetKind::Order) return status(ST_BAD_STATISTIC);
  sets_[set].tree_requested = true;
  return 0;
}

int32_t Engine::bind_tree(int32_t set, int32_t code, int32_t pos, void **dest) {
  if (ended_) return status(ST_PHASE);
  if (!valid_set(set)) return status(ST_BAD_SET);
  Set &s = sets_[set];
  if (code != 55 || s.kind != SetKind::Order) return status(ST_BAD_STATISTIC);
  if (pos < 0 || (size_t)pos >= s.vars.size()) return status(ST_BAD_POSITION);
  if (!dest) return status(ST_MISSING_ARG);
  s.tree_dest[pos] = dest;
  return 0;
}

int32_t Engine::bind_value(int32_t set, int32_t pos, double *dest) {
  if (ended_) return status(ST_PHASE);
  if (!valid_set(set)) return status(ST_BAD_SET);
  Set &s = sets_[set];
  if (s.kind != SetKind::Value) return status(ST_SET_KIND);
  if (pos < 0 || (size_t)pos >= s.vars.size()) return status(ST_BAD_POSITION);
  if (!dest) return status(ST_MISSING_ARG);
  s.value_dest[pos] = dest;
  return 0;
}

int32_t Engine::create_crossing(int32_t *id) {
  if (ended_) return status(ST_PHASE);
  crossings_.emplace_back();
  *id = (int32_t)crossings_.size() - 1;
  return 0;
}

int32_t Engine::declare_class_var(int32_t number, bool missing_level, bool keep, bool filter, bool positive,
                                  int order, int32_t *index) {
  if (ended_) return status(ST_PHASE);
  if (number < 1) return status(ST_NO_VARIABLE);
  ClassVar v;
  v.number = number;
  v.missing_level = missing_level;
  v.keep_levels = keep;
  v.filter_only = filter;
  v.positive_only = positive;
  v.order = (order >= 1 && order <= 3) ? order : 0;
  cvars_.push_back(std::move(v));
  *index = (int32_t)cvars_.size() - 1;
  return 0;
}

int32_t Engine::add_class_var(int32_t crossing, int32_t index, int order, int32_t *position) {
  if (ended_) return status(ST_PHASE);
  if (!valid_crossing(crossing)) return status(ST_BAD_CROSSING);
  if (index < 0 || (size_t)index >= cvars_.size()) return status(ST_BAD_CLASS_VAR);
  Crossing &c = crossings_[crossing];
  auto it = std::find(c.vars.begin(), c.vars.end(), index);
  if (it == c.vars.end()) {
    c.vars.push_back(index);
    c.orders.push_back((order >= 1 && order <= 3) ? order : 0);
    c.key.push_back(1);
  } else if (order >= 1 && order <= 3) {
    c.orders[it - c.vars.begin()] = order;
  }
  *position = index + 1;
  return 0;
}

int32_t Engine::attach(int32_t crossing, int32_t set, SetKind kind) {
  if (ended_) return status(ST_PHASE);
  if (!valid_crossing(crossing)) return status(ST_BAD_CROSSING);
  if (!valid_set(set)) return status(ST_BAD_SET);
  if (sets_[set].kind != kind) return status(ST_SET_KIND);
  Crossing &c = crossings_[crossing];
  if (std::find(c.sets.begin(), c.sets.end(), set) == c.sets.end()) c.sets.push_back(set);
  sets_[set].attached = true;
  return 0;
}

int32_t Engine::set_keys(int32_t crossing, const uint8_t *flags) {
  if (ended_) return status(ST_PHASE);
  if (!valid_crossing(crossing)) return status(ST_BAD_CROSSING);
  if (!flags) return status(ST_MISSING_ARG);
  Crossing &c = crossings_[crossing];
  for (size_t i = 0; i < c.vars.size(); ++i) c.key[i] = flags[c.vars[i]] != 0;
  c.keys_set = true;
  return 0;
}

int32_t Engine::set_cells_limited(int32_t crossing) {
  if (ended_) return status(ST_PHASE);
  if (!valid_crossing(crossing)) return status(ST_BAD_CROSSING);
  crossings_[crossing].cells_limited = true;
  return 0;
}

int32_t Engine::ensure_source() {
  if (source_) return 0;
  if (!reader_) return status(ST_NO_INPUT);
  source_ = make_reader_source(reader_);
  return source_ ? 0 : status(ST_NO_INPUT);
}

int32_t Engine::resolve_columns() {
  columns_.clear();
  col_info_.clear();
  std::unordered_map<int32_t, int> col_by_number;  // the columns met so far
  auto col_of = [&](int32_t number, int *col) -> int32_t {
    if (auto it = col_by_number.find(number); it != col_by_number.end()) {
      *col = it->second;
      return 0;
    }
    VarInfo info;
    int32_t st = source_->describe(number, &info);
    if (st < 0) return status(ST_NO_VARIABLE);
    info.number = number;
    if (info.formatted_width < 1) info.formatted_width = 1;
    if (info.length < 1) info.length = info.numeric ? 8 : 1;
    columns_.push_back(number);
    col_info_.push_back(info);
    *col = (int)columns_.size() - 1;
    col_by_number.emplace(number, *col);
    return 0;
  };
  int32_t st = 0;
  weight_col_ = -1;
  repweight_cols_.clear();
  if (weight_number_ > 0) {
    if ((st = col_of(weight_number_, &weight_col_)) < 0) return st;
    if (!col_info_[weight_col_].numeric) return status(ST_WEIGHT_TYPE);
  } else {
    for (int32_t number : repweights_) {
      int col = -1;
      if ((st = col_of(number, &col)) < 0) return st;
      if (!col_info_[col].numeric) return status(ST_WEIGHT_TYPE);
      repweight_cols_.push_back(col);
    }
  }
  for (ClassVar &v : cvars_) {
    if ((st = col_of(v.number, &v.col)) < 0) return st;
    v.info = col_info_[v.col];
  }
  for (Set &s : sets_) {
    for (SumVarDecl &d : s.vars) {
      if ((st = col_of(d.number, &d.col)) < 0) return st;
      if (d.second > 0 && (st = col_of(d.second, &d.col2)) < 0) return st;
      if (s.kind == SetKind::Value && !col_info_[d.col].numeric) return status(ST_VALUE_TYPE);
      if ((s.kind == SetKind::Order || d.second > 0) &&
          (!col_info_[d.col].numeric || (d.col2 >= 0 && !col_info_[d.col2].numeric)))
        return status(ST_VALUE_TYPE);
    }
  }
  if (source_->prepare(columns_) < 0) return status(ST_READ_FAILED);
  // The residual columns, after the data's: one per pair of columns.
  residuals_.clear();
  for (Set &s : sets_)
    for (SumVarDecl &d : s.vars) {
      if (!d.residual) continue;
      if (!col_info_[d.col].numeric || !col_info_[d.col2].numeric) return status(ST_VALUE_TYPE);
      int col = -1;
      for (const Residual &r : residuals_)
        if (r.col_y == d.col && r.col_x == d.col2) col = r.col;
      if (col < 0) {
        Residual r;
        r.col_y = d.col;
        r.col_x = d.col2;
        VarInfo info;
        info.number = 0;
        columns_.push_back(0);
        col_info_.push_back(info);
        r.col = (int)col_info_.size() - 1;
        residuals_.push_back(r);
        col = r.col;
      }
      // The residual's sums (at col), or its product with x (col, col2).
      if (d.residual == 1) d.col2 = -1;
      d.col = col;
    }
  residual_of_col_.assign(col_info_.size(), -1);
  for (size_t k = 0; k < residuals_.size(); ++k) residual_of_col_[(size_t)residuals_[k].col] = (int)k;
  if (!repweight_cols_.empty()) {
    // The rows' mean replicate weights: a column of the blocks that no
    // source delivers (weigh_block adds it).
    VarInfo info;
    info.number = 0;
    columns_.push_back(0);
    col_info_.push_back(info);
    weight_col_ = (int)col_info_.size() - 1;
  }
  return 0;
}

// What the requests of one position need: squared weights (7, 10, 11) and
// the values themselves (every statistic but counts and weight sums); for
// every position of the set at once.
static void position_needs(const Set &s, std::vector<uint8_t> &sq, std::vector<uint8_t> &values) {
  sq.assign(s.vars.size(), 0);
  values.assign(s.vars.size(), 0);
  for (const Request &r : s.requests) {
    if (r.pos < 0 || (size_t)r.pos >= s.vars.size()) continue;
    if (r.code == 7 || r.code == 10 || r.code == 11 || (r.code >= 28 && r.code <= 30) || r.code == 58 ||
        r.code == 59 || (r.code >= 68 && r.code <= 71) || r.code == 74)
      sq[(size_t)r.pos] = 1;
    if (r.code != 1 && r.code != 2 && r.code != 6 && r.code != 7 && r.code != 34 && r.code != 35 && r.code != 65 &&
        r.code != 66 && r.code != 71 && r.code != 73 && r.code != 74 && r.code != 75)
      values[(size_t)r.pos] = 1;
  }
}

void Engine::build_plan(Crossing &c) {
  c.key_vars.clear();
  c.key_orders.clear();
  c.mask.assign(mask_words_, 0);
  for (size_t i = 0; i < c.vars.size(); ++i) {
    int v = c.vars[i];
    c.mask[v / 64] |= 1ull << (v % 64);
    if (c.key[i] && !cvars_[v].filter_only) {
      c.key_vars.push_back(v);
      c.key_orders.push_back(c.orders[i] ? c.orders[i] : 0);
    }
  }
  c.plan = Plan();
  c.slot_of.assign(c.sets.size(), {});
  std::vector<uint8_t> needs_sq, needs_values;
  for (size_t a = 0; a < c.sets.size(); ++a) {
    const Set &s = sets_[c.sets[a]];
    position_needs(s, needs_sq, needs_values);
    for (size_t p = 0; p < s.vars.size(); ++p) {
      const bool sq = needs_sq[p], values = needs_values[p];
      const SumVarDecl &d = s.vars[p];
      switch (s.kind) {
        case SetKind::Sum:
          if (d.second > 0 && d.residual != 1) {
            c.slot_of[a].push_back({1, (int)c.plan.pairs.size()});
            c.plan.pairs.push_back({c.sets[a], (int)p, d.col, d.col2});
          } else {
            c.slot_of[a].push_back({0, (int)c.plan.accs.size()});
            c.plan.accs.push_back({c.sets[a], (int)p, d.col, !col_info_[d.col].numeric, sq, values});
            c.plan.accs.back().place = c.plan.accs.back().counts() ? (int)c.plan.ncount++ : (int)c.plan.nfull++;
          }
          break;
        case SetKind::Order:
          c.slot_of[a].push_back({3, (int)c.plan.ords.size()});
          c.plan.ords.push_back({c.sets[a], (int)p, d.col});
          break;
        case SetKind::Value:
          c.slot_of[a].push_back({2, (int)c.plan.vals.size()});
          c.plan.vals.push_back({c.sets[a], (int)p, d.col, s.value_missing_level});
          break;
      }
    }
  }
  auto reads = [&](int col) {
    const int k = col >= 0 && (size_t)col < residual_of_col_.size() ? residual_of_col_[(size_t)col] : -1;
    if (k >= 0 && std::find(c.plan.residuals.begin(), c.plan.residuals.end(), k) == c.plan.residuals.end())
      c.plan.residuals.push_back(k);
  };
  for (const Plan::AccSlot &a : c.plan.accs) reads(a.col);
  for (const Plan::PairSlot &q : c.plan.pairs) reads(q.col_x), reads(q.col_y);
}

// A crossing whose variables, keys and sets lie within another's takes its
// cells from that crossing after the pass (plus the rows that enter it
// alone).  Order sets do not count: a crossing keeps the values of its order
// slots itself, from every row that enters it.  Of the roots that can serve
// it, the one of fewest variables, then keys, that became a root first; a
// crossing with sum sets looks among the roots that hold its first set only
// (so that many crossings of sets of their own, such as RATIO pairs, are
// planned in time that follows their number).
void Engine::plan_derivations() {
  std::vector<int> idx(crossings_.size());
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) {
    const Crossing &x = crossings_[a], &y = crossings_[b];
    if (x.vars.size() != y.vars.size()) return x.vars.size() > y.vars.size();
    if (x.key_vars.size() != y.key_vars.size()) return x.key_vars.size() > y.key_vars.size();
    return x.sets.size() > y.sets.size();  // so that a crossing with more sets can serve one with fewer
  });
  auto subset = [](const std::vector<int> &a, const std::vector<int> &b) {
    for (int x : a)
      if (std::find(b.begin(), b.end(), x) == b.end()) return false;
    return true;
  };
  // Per crossing its sum sets; per sum set the roots that hold it, in the
  // order they became roots.
  std::vector<std::vector<int>> sum_sets(crossings_.size());
  for (size_t ci = 0; ci < crossings_.size(); ++ci)
    for (int x : crossings_[ci].sets)
      if (sets_[(size_t)x].kind != SetKind::Order) sum_sets[ci].push_back(x);
  std::vector<std::vector<int>> roots_of_set(sets_.size());
  roots_.clear();
  deriveds_.clear();
  root_pos_.assign(crossings_.size(), -1);
  for (int ci : idx) {
    Crossing &c = crossings_[ci];
    const std::vector<int> &candidates =
        sum_sets[(size_t)ci].empty() ? roots_ : roots_of_set[(size_t)sum_sets[(size_t)ci][0]];
    int best = -1;
    // (A crossing whose cells are limited takes its rows itself: its tables
    // grow within their budget during the pass, never aggregated after it.)
    for (int ri : candidates) {
      if (c.cells_limited) break;
      const Crossing &r = crossings_[ri];
      if (!subset(c.vars, r.vars) || !subset(c.key_vars, r.key_vars) ||
          !subset(sum_sets[(size_t)ci], sum_sets[(size_t)ri]))
        continue;
      if (c.weight_filter && !r.weight_filter) continue;  // its rows would not be those of c
      if (best < 0) {
        best = ri;
        continue;
      }
      const Crossing &b = crossings_[best];
      if (r.vars.size() < b.vars.size() || (r.vars.size() == b.vars.size() && r.key_vars.size() < b.key_vars.size()))
        best = ri;
    }
    if (best < 0) {
      c.root = true;
      c.parent = -1;
      root_pos_[(size_t)ci] = (int)roots_.size();
      roots_.push_back(ci);
      for (int x : sum_sets[(size_t)ci]) roots_of_set[(size_t)x].push_back(ci);
    } else {
      c.root = false;
      c.parent = best;
      const Crossing &p = crossings_[best];
      c.parent_col.clear();
      for (int v : c.key_vars)
        c.parent_col.push_back((int)(std::find(p.key_vars.begin(), p.key_vars.end(), v) - p.key_vars.begin()));
      deriveds_.push_back(ci);
    }
  }
}

// The order in which the roots' cells of a block are found (fewer keys
// first), and each root's prefix root among those before it.
void Engine::plan_prefix_roots() {
  cells_order_.resize(roots_.size());
  std::iota(cells_order_.begin(), cells_order_.end(), 0);
  std::stable_sort(cells_order_.begin(), cells_order_.end(), [&](int a, int b) {
    return crossings_[(size_t)roots_[(size_t)a]].key_vars.size() < crossings_[(size_t)roots_[(size_t)b]].key_vars.size();
  });
  // Where the roots of each number of keys start in that order.
  std::vector<size_t> first_of(1, 0);
  for (size_t i = 0; i < cells_order_.size(); ++i)
    while (first_of.size() <= crossings_[(size_t)roots_[(size_t)cells_order_[i]]].key_vars.size()) first_of.push_back(i);
  for (size_t i = 0; i < cells_order_.size(); ++i) {
    Crossing &c = crossings_[(size_t)roots_[(size_t)cells_order_[i]]];
    c.prefix_root = -1;
    if (c.key_vars.size() < 2) continue;
    // Those of one key fewer only.
    for (size_t j = first_of[c.key_vars.size() - 1]; j < i && c.prefix_root < 0; ++j) {
      const Crossing &p = crossings_[(size_t)roots_[(size_t)cells_order_[j]]];
      if (p.key_vars.size() + 1 != c.key_vars.size() ||
          !std::equal(p.key_vars.begin(), p.key_vars.end(), c.key_vars.begin()))
        continue;
      // Every row that enters c enters p.
      bool within = !p.weight_filter || c.weight_filter;
      for (size_t w = 0; within && w < mask_words_; ++w) within = (p.mask[w] & ~c.mask[w]) == 0;
      if (within) c.prefix_root = cells_order_[j];
    }
  }
  // The roots whose cells of a block other crossings read (as prefix roots,
  // or as the parents of derived crossings that keep order values) keep them
  // the whole block; the others' are needed only until their sums are taken.
  read_cells_.assign(roots_.size(), 0);
  for (int r : roots_)
    if (crossings_[(size_t)r].prefix_root >= 0) read_cells_[(size_t)crossings_[(size_t)r].prefix_root] = 1;
  for (int ci : deriveds_)
    if (!crossings_[(size_t)ci].plan.ords.empty()) read_cells_[(size_t)root_pos_[(size_t)crossings_[(size_t)ci].parent]] = 1;
}

int32_t Engine::end_declarations() {
  if (ended_) return status(ST_PHASE);
  int32_t st = ensure_source();
  if (st < 0) return st;
  if ((st = resolve_columns()) < 0) return st;
  // The totals of every sum set form a crossing without class variables.
  for (size_t s = 0; s < sets_.size(); ++s) {
    if (sets_[s].kind != SetKind::Sum) continue;
    Crossing t;
    t.sets.push_back((int)s);
    t.totals_of = (int)s;
    t.keys_set = true;
    sets_[s].totals = (int)crossings_.size();
    crossings_.push_back(std::move(t));
  }
  mask_words_ = cvars_.empty() ? 1 : (cvars_.size() + 63) / 64;
  for (ClassVar &v : cvars_) {
    v.is_key = false;
    v.holders.clear();
    v.numbering = v.order ? v.order : 0;
  }
  for (size_t ci = 0; ci < crossings_.size(); ++ci) {
    Crossing &c = crossings_[ci];
    build_plan(c);
    for (size_t i = 0; i < c.vars.size(); ++i) {
      ClassVar &v = cvars_[c.vars[i]];
      v.holders.push_back((int)ci);
      if (!v.numbering && c.orders[i]) v.numbering = c.orders[i];
    }
    for (int v : c.key_vars) cvars_[v].is_key = true;
  }
  level_vars_.clear();
  mark_vars_.clear();
  for (size_t i = 0; i < cvars_.size(); ++i) {
    ClassVar &v = cvars_[i];
    if (!v.numbering) v.numbering = 3;
    v.needs_levels = !v.filter_only && (v.is_key || v.keep_levels);
    v.marks_rows = v.needs_levels && !v.is_key;
    if (!v.holders.empty()) level_vars_.push_back((int)i);
    if (!v.holders.empty() && v.marks_rows) mark_vars_.push_back((int)i);
  }
  for (Crossing &c : crossings_) {
    for (size_t k = 0; k < c.key_vars.size(); ++k)
      if (!c.key_orders[k]) c.key_orders[k] = cvars_[c.key_vars[k]].numbering;
    c.weight_filter = !repweight_cols_.empty() && c.totals_of < 0;
  }
  plan_derivations();
  entry_crossings_.clear();
  for (size_t ci = 0; ci < crossings_.size(); ++ci) {
    const Crossing &c = crossings_[ci];
    bool seen = c.totals_of >= 0;
    for (size_t j = 0; j < entry_crossings_.size() && !seen; ++j) {
      const Crossing &o = crossings_[(size_t)entry_crossings_[j]];
      seen = o.weight_filter == c.weight_filter && o.mask == c.mask;
    }
    if (!seen) entry_crossings_.push_back((int)ci);
  }
  // A root whose derived crossing keeps its order slots' values (with its
  // cells) does not keep them again.
  for (Crossing &c : crossings_) {
    c.values_of = -1;
    c.parent_cells = false;
  }
  for (int ci : deriveds_) {
    Crossing &c = crossings_[ci];
    Crossing &p = crossings_[(size_t)c.parent];
    if (c.plan.ords.empty() || p.plan.ords.size() != c.plan.ords.size() || p.values_of >= 0 ||
        c.key_vars.size() >= p.key_vars.size())
      continue;
    bool same = true;
    for (size_t k = 0; k < c.plan.ords.size() && same; ++k) same = p.plan.ords[k].col == c.plan.ords[k].col;
    if (!same) continue;
    p.values_of = ci;
    c.parent_cells = true;
  }
  plan_prefix_roots();
  limited_.clear();
  group_budget_.engine = this;
  group_budget_.chunk = nullptr;
  for (size_t ci = 0; ci < crossings_.size(); ++ci)
    if (crossings_[ci].cells_limited) {
      limited_.push_back((int)ci);
      crossings_[ci].base.budget = crossings_[ci].residual.budget = &group_budget_;
    }
  for (Crossing &c : crossings_) build_read_plans(c);
  ended_ = true;
  return 0;
}

}  // namespace qum::summary
