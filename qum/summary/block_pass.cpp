// The pass over a block of rows: their weights, their cells in every
// crossing and their sums; the shifts of the columns and the start of a chunk.
#include <algorithm>
#include <cmath>

#include <limits>

#include "qum/summary/engine_impl.h"

namespace qum::summary {

using namespace detail;

// The weight of a row, from the weight column (wcol[r]; null: 1): 0 missing
// (or infinite), 1 not positive, 2 positive (the rows whose values count).
static inline uint8_t weight_flag(const double *wcol, int r) {
  if (!wcol) return 2;
  const bool fin = std::isfinite(wcol[r]);
  return (uint8_t)(fin + (fin & (wcol[r] > 0)));
}

void Engine::weight_flags(const RowBlock &b, int n, std::vector<uint8_t> &wflag) const {
  wflag.resize((size_t)n);
  const double *wcol = weight_col_ >= 0 ? b.num[weight_col_] : nullptr;
  for (int r = 0; r < n; ++r) wflag[r] = weight_flag(wcol, r);
}

// Replicate weights standing in for the weight variable: the weight of a row
// is the mean of its replicate weights, their sum (in the order of the
// variables) divided by the number of columns in use.  That is the row's
// full-sample weight for the usual replicate weights: a row's unit is
// dropped (weight 0) in some replicates and weighted up in the others so
// that the replicates average to the full sample (jackknife, balanced
// repeated replication with or without Fay's factor, the bootstrap on
// average); the replicates with weight 0 count in the mean.  A missing
// replicate weight makes the row's weight missing.  As with a weight
// variable that the procedure adds to every crossing as a filter, a row whose
// weight is missing or not positive enters no crossing (weight_filter), only
// the sets' totals.  Returns b with the weight column added (or b itself).
const RowBlock &Engine::weigh_block(ChunkState &st, const RowBlock &b) {
  if (repweight_cols_.empty()) return b;
  const int n = b.rows;
  std::vector<double> &w = st.mean_weight;
  w.assign((size_t)n, 0.0);
  for (int col : repweight_cols_) {
    const double *x = b.num[(size_t)col];
    for (int r = 0; r < n; ++r) w[(size_t)r] += x[r];
  }
  for (int r = 0; r < n; ++r) w[(size_t)r] /= repweight_divisor_;
  RowBlock &out = st.weighted;
  out.rows = n;
  out.num.assign(b.num.begin(), b.num.end());
  out.chars.assign(b.chars.begin(), b.chars.end());
  out.num.resize(col_info_.size(), nullptr);
  out.chars.resize(col_info_.size(), nullptr);
  out.num[(size_t)weight_col_] = w.data();
  return out;
}

// The cells of a block's rows in a crossing (UINT32_MAX where enters(r) is
// false; only rows whose any[r] is set are asked), the levels of its keys in
// key_cols; returns the rows that enter.  The rows mostly come sorted by the
// design's variables: a row whose keys are the previous row's takes its cell,
// one whose keys but the last are takes the cell met for its last key since
// they changed (`tails`), and only a combination new there is looked up in
// the table (in the order of the rows, so that cells are numbered alike).
// With prefix_cells (the cells of the rows in a root whose keys are these
// but the last, and which every row entering this one enters), the keys but
// the last change where that root's cell does.
// Prefix: how the keys but the last are compared with the previous row's:
// 0 there are no keys, 1 through prefix_cells, 2 there is no key before
// the last, 3 one, 4 several.  Rejects: some row may not enter (else any is
// not read).
template <int Prefix, bool Rejects, class Enters>
static uint32_t cells_of_rows(ChunkTable &t, const std::vector<const uint32_t *> &key_cols,
                              const uint32_t *prefix_cells, const uint64_t *any, int n, Enters enters,
                              uint32_t *tuple, uint32_t *cells, ChunkState::Runs &runs) {
  const size_t nk = key_cols.size();
  if (Prefix == 0 && !Rejects) {
    // One cell for every row.
    runs.start();
    if (n == 0) return 0;
    const uint32_t cell = t.find_or_add(tuple);
    std::fill(cells, cells + n, cell);
    runs.push(ChunkState::Run{cell, 0, n});
    return (uint32_t)n;
  }
  const uint32_t *tail_col = nk > 0 ? key_cols[nk - 1] : nullptr;
  const uint32_t *first_col = nk > 0 ? key_cols[0] : nullptr;
  runs.start();
  int prev = -1;                    // the last row that entered
  uint32_t prev_cell = UINT32_MAX;  // its cell
  int run_from = 0;                 // where the run of prev_cell that ends at prev begins
  t.next_tail_round();
  uint32_t round = t.tail_round;
  for (int r = 0; r < n; ++r) {
    if (Rejects && any[r] && !enters(r)) {
      cells[r] = UINT32_MAX;
      continue;
    }
    uint32_t cell = prev_cell;
    if (Prefix == 0) {
      if (cell == UINT32_MAX) cell = t.find_or_add(tuple);
    } else {
      const uint32_t level = tail_col[r];
      bool same = prev >= 0;
      if (Prefix == 1)
        same = same && prefix_cells[r] == prefix_cells[prev];
      else if (Prefix == 3)
        same = same && first_col[r] == first_col[prev];
      else if (Prefix == 4)
        for (size_t k = 0; same && k + 1 < nk; ++k) same = key_cols[k][r] == key_cols[k][prev];
      if (!same) {
        t.next_tail_round();
        round = t.tail_round;
      }
      if (!same || level != tail_col[prev]) {
        ChunkTable::Tail &e = t.tails[level % ChunkTable::kTails];
        if (e.round == round && e.level == level) {
          cell = e.cell;
        } else {
          for (size_t k = 0; k < nk; ++k) tuple[k] = key_cols[k][r];
          cell = t.find_or_add(tuple);
          e = ChunkTable::Tail{round, level, cell};
        }
      }
    }
    cells[r] = cell;
    if (cell != prev_cell || (Rejects && prev != r - 1)) {
      if (prev >= 0) runs.push(ChunkState::Run{prev_cell, run_from, prev + 1});
      run_from = r;
    }
    prev = r;
    prev_cell = cell;
  }
  if (prev >= 0) runs.push(ChunkState::Run{prev_cell, run_from, prev + 1});
  uint32_t hits = 0;
  for (const ChunkState::Run &u : runs) hits += (uint32_t)(u.to - u.from);
  return hits;
}

template <bool Rejects, class Enters>
static uint32_t cells_of_rows(ChunkTable &t, const std::vector<const uint32_t *> &key_cols,
                              const uint32_t *prefix_cells, const uint64_t *any, int n, Enters enters,
                              uint32_t *tuple, uint32_t *cells, ChunkState::Runs &runs) {
  const size_t nk = key_cols.size();
  if (nk == 0) return cells_of_rows<0, Rejects>(t, key_cols, prefix_cells, any, n, enters, tuple, cells, runs);
  if (prefix_cells) return cells_of_rows<1, Rejects>(t, key_cols, prefix_cells, any, n, enters, tuple, cells, runs);
  if (nk == 1) return cells_of_rows<2, Rejects>(t, key_cols, prefix_cells, any, n, enters, tuple, cells, runs);
  if (nk == 2) return cells_of_rows<3, Rejects>(t, key_cols, prefix_cells, any, n, enters, tuple, cells, runs);
  return cells_of_rows<4, Rejects>(t, key_cols, prefix_cells, any, n, enters, tuple, cells, runs);
}

namespace {

// A row's residual e = y - R0 x, formed with one rounding (fma): missing
// where y or x is (or while R0 is not fixed and x is not 0); y where x is 0.
inline double residual_at(const double *y, const double *x, int i, double ratio, bool fixed) {
  if (!std::isfinite(y[i]) || !std::isfinite(x[i])) return std::numeric_limits<double>::quiet_NaN();
  return x[i] == 0 ? y[i] : fixed ? std::fma(-ratio, x[i], y[i]) : std::numeric_limits<double>::quiet_NaN();
}

// A block's residuals of one pair with R0 fixed, as residual_at forms them:
// with the processor's fused multiply-add where it has one (inline, rather
// than the library's call a row), which rounds alike.
#define ORV_RESIDUAL_ROWS                                                                     \
  for (int i = 0; i < n; ++i) {                                                               \
    const double yi = y[i], xi = x[i];                                                        \
    e[i] = std::isfinite(yi) && std::isfinite(xi) ? (xi == 0 ? yi : std::fma(-ratio, xi, yi)) \
                                                  : std::numeric_limits<double>::quiet_NaN(); \
  }
__attribute__((target("fma"))) void fixed_residuals_fma(const double *y, const double *x, int n, double ratio,
                                                        double *e) {
  ORV_RESIDUAL_ROWS
}
void fixed_residuals_plain(const double *y, const double *x, int n, double ratio, double *e) { ORV_RESIDUAL_ROWS }
#undef ORV_RESIDUAL_ROWS
const bool kFusedMultiplyAdd = __builtin_cpu_supports("fma") != 0;

}  // namespace

// A pass at scale: the columns whose values are taken times 2^a and the
// weights times 2^b, copied (the block itself stays as it is for the
// levels, the order values and the value sets).  A power of 2 changes no
// digit of a number.
void Engine::scale_block(ChunkState &st, const RowBlock &b) {
  const int n = b.rows;
  st.sum_cols.assign(b.num.size(), nullptr);
  st.scaled_values.resize(b.num.size());
  const double *w = weight_col_ >= 0 ? b.num[(size_t)weight_col_] : nullptr;
  for (size_t c = 0; c < b.num.size(); ++c) {
    const double *x = b.num[c];
    const int32_t k = c < value_scale_.size() ? value_scale_[c] : 0;
    if (!x || k == 0) {
      st.sum_cols[c] = x;
      continue;
    }
    std::vector<double> &to = st.scaled_values[c];
    to.resize((size_t)n);
    const double m = std::ldexp(1.0, k);
    for (int r = 0; r < n; ++r) to[(size_t)r] = x[r] * m;
    st.sum_cols[c] = to.data();
  }
  st.sum_weights = w;
  if (st.sum_weights && weight_scale_ != 0) {
    st.scaled_weights.resize((size_t)n);
    const double m = std::ldexp(1.0, weight_scale_);
    for (int r = 0; r < n; ++r) st.scaled_weights[(size_t)r] = st.sum_weights[r] * m;
    st.sum_weights = st.scaled_weights.data();
  }
}

// What a pass at scale finds of a block's rows as they are: per column the
// largest exponent of a product w y, and the smallest positive weight.  A
// row that enters none of the caller's crossings (kept[r] 0; kept null:
// every row enters one) counts only for a column, or the weights, that no
// crossing of the caller's holds: as in choose_scales, a row left out sets
// no scale of the rows kept.
void Engine::measure_block(ChunkState &st, const RowBlock &b, int n, const uint8_t *kept) {
  const ScaleInputs &in = scale_inputs_;
  st.product_exponent.resize(col_info_.size(), INT32_MIN);
  const double *w = weight_col_ >= 0 ? b.num[(size_t)weight_col_] : nullptr;
  // The exponent of a positive finite magnitude (bits of a normal number;
  // a subnormal one counts as 2^-1023).
  auto exponent = [](double v) {
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return (int32_t)((u >> 52) & 0x7FF) - 1023;
  };
  const bool all_weights = !kept || !in.weights_held;
  for (int r = 0; w && r < n; ++r)
    if (w[r] > 0 && w[r] < st.smallest_weight && (all_weights || kept[r])) st.smallest_weight = w[r];
  for (size_t c = 0; c < b.num.size() && c < col_info_.size(); ++c) {
    const double *x = b.num[c];
    // The rows' products w y (their exponents, at most 1 below theirs); a
    // residual column's values formed row by row (its column is formed when
    // a crossing takes it, form_residuals, at its scale).
    const int res = c < residual_of_col_.size() ? residual_of_col_[c] : -1;
    if ((!x && res < 0) || (int)c == weight_col_) continue;
    const bool all_rows = !kept || c >= in.held.size() || !in.held[c];
    int32_t &e = st.product_exponent[c];
    const Residual *rs = res >= 0 ? &residuals_[(size_t)res] : nullptr;
    const double *ry = rs ? b.num[(size_t)rs->col_y] : nullptr, *rx = rs ? b.num[(size_t)rs->col_x] : nullptr;
    for (int r = 0; r < n && (x || (ry && rx)); ++r) {
      const double wr = w ? w[r] : 1.0;
      const double v = x ? x[r] : residual_at(ry, rx, r, rs->ratio, rs->fixed);
      if (v != 0 && std::isfinite(v) && wr > 0 && std::isfinite(wr) && (all_rows || kept[r]))
        e = std::max(e, exponent(v) + exponent(wr) + 1);
    }
  }
}

// Returns b with places for the residual columns (or b itself without any):
// their R0 fixed at the first row of the group (in data order) where both
// count with x not 0, and the same for every block after it, on any threads
// (fix_shifts fixes it before the chunks are summed on threads).  The
// columns' values are formed when a crossing's sums take them
// (form_residuals), so that a block holds those of one pair at a time, not
// a column of every pair.
const RowBlock &Engine::with_residuals(ChunkState &st, const RowBlock &b) {
  if (residuals_.empty()) return b;
  const int n = b.rows;
  const double *w = weight_col_ >= 0 ? b.num[(size_t)weight_col_] : nullptr;
  RowBlock &out = st.with_residuals;
  out.rows = n;
  out.num.assign(b.num.begin(), b.num.end());
  out.chars.assign(b.chars.begin(), b.chars.end());
  out.num.resize(col_info_.size(), nullptr);
  out.chars.resize(col_info_.size(), nullptr);
  for (Residual &r : residuals_) {
    const double *y = b.num[(size_t)r.col_y], *x = b.num[(size_t)r.col_x];
    if (!y || !x) continue;
    for (int i = 0; i < n && !r.fixed; ++i)
      if (std::isfinite(y[i]) && std::isfinite(x[i]) && x[i] != 0 && (!w || (w[i] > 0 && std::isfinite(w[i])))) {
        r.ratio = y[i] / x[i];
        r.fixed = std::isfinite(r.ratio);
      }
  }
  return out;
}

void Engine::form_residuals(ChunkState &st, const Plan &p, int n) {
  RowBlock &b = st.with_residuals;
  if (st.residual_room.size() < p.residuals.size()) {
    st.residual_room.resize(p.residuals.size());
    st.residual_scaled.resize(p.residuals.size());
  }
  for (size_t j = 0; j < p.residuals.size(); ++j) {
    const Residual &r = residuals_[(size_t)p.residuals[j]];
    const double *y = b.num[(size_t)r.col_y], *x = b.num[(size_t)r.col_x];
    std::vector<double> &e = st.residual_room[j];
    e.resize((size_t)n);
    if (y && x && r.fixed) {
      (kFusedMultiplyAdd ? fixed_residuals_fma : fixed_residuals_plain)(y, x, n, r.ratio, e.data());
    } else {
      std::fill(e.begin(), e.end(), std::numeric_limits<double>::quiet_NaN());
      if (y && x)
        for (int i = 0; i < n; ++i) e[(size_t)i] = residual_at(y, x, i, r.ratio, r.fixed);
    }
    b.num[(size_t)r.col] = e.data();
    if (!scaled_) continue;
    // Its values at the column's scale (as scale_block takes the others').
    const int32_t k = (size_t)r.col < value_scale_.size() ? value_scale_[(size_t)r.col] : 0;
    if (k == 0) {
      st.sum_cols[(size_t)r.col] = e.data();
      continue;
    }
    std::vector<double> &to = st.residual_scaled[j];
    to.resize((size_t)n);
    const double m = std::ldexp(1.0, k);
    for (int i = 0; i < n; ++i) to[(size_t)i] = e[(size_t)i] * m;
    st.sum_cols[(size_t)r.col] = to.data();
  }
}

bool Engine::first_counted(const uint8_t *wflag, const RowBlock &b, int n, size_t c, double *value) const {
  if (const double *y = b.num[c]; y) {
    for (int r = 0; r < n; ++r)
      if (wflag[r] == 2 && std::isfinite(y[r])) {
        *value = y[r];
        return true;
      }
    return false;
  }
  const int k = c < residual_of_col_.size() ? residual_of_col_[c] : -1;
  if (k < 0) return false;
  const Residual &res = residuals_[(size_t)k];
  const double *y = b.num[(size_t)res.col_y], *x = b.num[(size_t)res.col_x];
  if (!y || !x) return false;
  for (int r = 0; r < n; ++r)
    if (wflag[r] == 2) {
      const double e = residual_at(y, x, r, res.ratio, res.fixed);
      if (std::isfinite(e)) {
        *value = e;
        return true;
      }
    }
  return false;
}

bool Engine::residuals_fixed() const {
  for (const Residual &r : residuals_)
    if (!r.fixed) return false;
  return true;
}

void Engine::reset_residuals() {
  for (Residual &r : residuals_) r.fixed = false, r.ratio = 0;
}

void Engine::process_block(ChunkState &st, const RowBlock &source_block) {
  const RowBlock &b = with_residuals(st, weigh_block(st, source_block));
  if (scaled_) scale_block(st, b);
  const size_t nw = mask_words_;
  const int n = b.rows;
  st.root_hits.assign(roots_.size(), 0);
  st.row_ids.resize(cvars_.size() * (size_t)n);
  st.row_invalid.assign(nw * (size_t)n, 0);
  const uint64_t *row_invalid = st.row_invalid.data();
  const uint32_t *row_ids = st.row_ids.data();
  uint32_t *tuple = st.tuple.data();
  // The rows' weight flags (see weight_flags), their use as a lane mask and
  // the running count of rows with a weight, in one pass.
  st.wflag.resize((size_t)n);
  st.use.resize((size_t)n);
  st.weighted_before.resize((size_t)n + 1);
  {
    uint8_t *f = st.wflag.data();
    int64_t *use = st.use.data();
    int32_t *before = st.weighted_before.data();
    const double *wcol = weight_col_ >= 0 ? b.num[weight_col_] : nullptr;
    int32_t weighted = 0;
    before[0] = 0;
    for (int r = 0; r < n; ++r) {
      const uint8_t flag = weight_flag(wcol, r);
      f[r] = flag;
      use[r] = -(int64_t)(flag == 2);
      weighted += flag != 0;
      before[r + 1] = weighted;
    }
  }
  const uint8_t *wf = st.wflag.data();
  if (!shifts_fixed_)
    find_shifts(wf, b, n);
  else if (st.shifts_open > 0)
    first_values(st, wf, b, n);
  for (int vi : level_vars_)
    levels_of_column(st, cvars_[vi], vi, b, n, st.row_ids.data() + (size_t)vi * n, st.row_invalid.data());
  auto enters = [&](const Crossing &c, int r) {
    if (c.weight_filter && wf[r] != 2) return false;
    for (size_t i = 0; i < nw; ++i)
      if (c.mask[i] & row_invalid[i * n + r]) return false;
    return true;
  };
  std::vector<uint64_t> &any = st.row_any;
  any.assign((size_t)n, 0);
  for (size_t i = 0; i < nw; ++i)
    for (int r = 0; r < n; ++r) any[r] |= row_invalid[i * n + r];
  if (!repweight_cols_.empty())
    for (int r = 0; r < n; ++r) any[r] |= wf[r] != 2;
  // Whether some row may miss a crossing (else every row enters every root).
  uint64_t rejecting = 0;
  for (int r = 0; r < n; ++r) rejecting |= any[r];
  const bool rejects = rejecting != 0;
  // A pass at scale measures the rows that enter a crossing of the
  // caller's (the set totals' crossings take every row).
  if (scaled_) {
    const uint8_t *kept = nullptr;
    if (rejects) {
      st.kept.assign((size_t)n, 1);
      for (int r = 0; r < n; ++r) {
        if (!any[r]) continue;
        bool in = false;
        for (size_t j = 0; j < entry_crossings_.size() && !in; ++j)
          in = enters(crossings_[(size_t)entry_crossings_[j]], r);
        st.kept[(size_t)r] = in;
      }
      kept = st.kept.data();
    }
    measure_block(st, b, n, kept);
  }
  // Cells of the crossings accumulated row by row: those of the roots a
  // batch at a time, each batch's sums taken before the next batch's cells
  // are found in the same room, so that the cells of a block held at once
  // stay within kRootCellsRoom however many the roots (the cells that other
  // crossings read, read_cells_, have a room of their own for the block).
  // Each table takes the same rows in the same order whatever the batches.
  const size_t per_batch = std::max<size_t>(1, kRootCellsRoom / (size_t)std::max(n, 1));
  size_t held = 0;
  for (uint8_t r : read_cells_) held += r;
  const size_t batch = std::min(per_batch, roots_.size() - held);
  st.root_cells.resize((held + batch) * (size_t)n);
  st.root_runs.resize(held + batch);
  st.root_slot.resize(roots_.size());
  {
    uint32_t next_held = 0;
    for (size_t i = 0; i < roots_.size(); ++i)
      if (read_cells_[i]) st.root_slot[i] = next_held++;
  }
  std::vector<int> &pending = st.batch_roots;
  pending.clear();
  size_t in_batch = 0;
  auto take_sums = [&] {
    for (int i : pending)
      if (st.root_hits[(size_t)i])
        accumulate_block(st, roots_[(size_t)i], st.root_cells.data() + (size_t)st.root_slot[(size_t)i] * n,
                         st.root_runs[st.root_slot[(size_t)i]], b, n);
    pending.clear();
    in_batch = 0;
  };
  for (int i : cells_order_) {
    const Crossing &c = crossings_[roots_[(size_t)i]];
    if (!read_cells_[(size_t)i]) {
      if (in_batch == batch) take_sums();
      st.root_slot[(size_t)i] = (uint32_t)(held + in_batch++);
    }
    const size_t slot = st.root_slot[(size_t)i];
    st.key_cols.clear();
    for (int k : c.key_vars) st.key_cols.push_back(row_ids + (size_t)k * n);
    const uint32_t *prefix_cells =
        c.prefix_root >= 0 ? st.root_cells.data() + (size_t)st.root_slot[(size_t)c.prefix_root] * n : nullptr;
    auto enters_c = [&](int r) { return enters(c, r); };
    uint32_t *cells = st.root_cells.data() + slot * n;
    ChunkTable &t = st.tables[(size_t)roots_[(size_t)i]];
    st.root_hits[(size_t)i] =
        rejects ? cells_of_rows<true>(t, st.key_cols, prefix_cells, any.data(), n, enters_c, tuple, cells,
                                      st.root_runs[slot])
                : cells_of_rows<false>(t, st.key_cols, prefix_cells, any.data(), n, enters_c, tuple, cells,
                                       st.root_runs[slot]);
    pending.push_back(i);
  }
  take_sums();
  // Levels kept for variables that are no key: used by rows that enter a
  // crossing holding them.
  for (int vi : mark_vars_) {
    const ClassVar &v = cvars_[vi];
    std::vector<Level> &levels = st.levels[(size_t)vi].levels;
    for (int r = 0; r < n; ++r) {
      if (row_invalid[(size_t)(vi / 64) * n + r] >> (vi % 64) & 1) continue;
      bool in = !any[r];
      for (size_t h = 0; !in && h < v.holders.size(); ++h) in = enters(crossings_[v.holders[h]], r);
      if (in) levels[row_ids[(size_t)vi * n + r]].used = true;
    }
  }
  // A derived crossing with order slots keeps the values of the rows of its
  // parent too, with the parent's cell, marked, for now.
  for (size_t i = 0; i < deriveds_.size(); ++i) {
    const Crossing &c = crossings_[deriveds_[i]];
    const size_t pi = (size_t)root_pos_[(size_t)c.parent];
    if (c.plan.ords.empty() || !st.root_hits[pi]) continue;
    ChunkTable &t = st.tables[(size_t)deriveds_[i]];
    const double *w = weight_col_ >= 0 ? b.num[weight_col_] : nullptr;
    for (size_t k = 0; k < c.plan.ords.size(); ++k)
      keep_values(t.order_values[k], b.num[c.plan.ords[k].col], w, st.wflag.data(),
                  st.root_cells.data() + (size_t)st.root_slot[pi] * n, n, kParentCell);
  }
  // A derived crossing takes a row of its own only when the row enters it
  // but not its parent, which needs some rejecting class variable: each
  // derived crossing's rows of the block found among those and summed in
  // turn (derived crossings usually take none), in one array of the block's
  // cells (unset but for the rows of the crossing in hand).
  st.any_rows.clear();
  if (!deriveds_.empty())
    for (int r = 0; r < n; ++r)
      if (any[r]) st.any_rows.push_back(r);
  if (!st.any_rows.empty()) {
    st.derived_cells.assign((size_t)n, UINT32_MAX);
    uint32_t *cells = st.derived_cells.data();
    for (size_t i = 0; i < deriveds_.size(); ++i) {
      const Crossing &c = crossings_[deriveds_[i]];
      ChunkTable &t = st.tables[(size_t)deriveds_[i]];
      const size_t nk = c.key_vars.size();
      st.runs.start();
      for (int r : st.any_rows) {
        if (!enters(c, r) || enters(crossings_[c.parent], r)) continue;
        for (size_t k = 0; k < nk; ++k) tuple[k] = row_ids[(size_t)c.key_vars[k] * n + r];
        cells[r] = t.find_or_add(tuple);
        st.runs.add(cells[r], r);
      }
      if (st.runs.size() == 0) continue;
      accumulate_block(st, deriveds_[i], cells, st.runs, b, n);
      for (const ChunkState::Run &run : st.runs)
        for (int32_t r = run.from; r < run.to; ++r) cells[r] = UINT32_MAX;
    }
  }
  st.row_ordinal += (uint64_t)n;
  st.rows += n;
}

// The shift of a numeric column: its first value in the BY group that
// counts (a finite value with a positive weight), before any cell sums it.
void Engine::find_shifts(const uint8_t *wflag, const RowBlock &b, int n) {
  for (size_t c = 0; c < col_info_.size(); ++c) {
    if (shift_set_[c] || !col_info_[c].numeric || (int)c == weight_col_) continue;
    if (first_counted(wflag, b, n, c, &shift_[c])) shift_set_[c] = 1;
  }
}

// The first counted value of every numeric column in a chunk's rows, which
// merge_chunk makes the shift of the columns that have none yet (the chunks
// are merged in data order).
void Engine::first_values(ChunkState &st, const uint8_t *wflag, const RowBlock &b, int n) {
  for (size_t c = 0; c < col_info_.size(); ++c) {
    if (st.first_set[c] || !col_info_[c].numeric || (int)c == weight_col_) continue;
    if (first_counted(wflag, b, n, c, &st.first[c])) {
      st.first_set[c] = 1;
      --st.shifts_open;
    }
  }
}

// The shifts of the columns whose products cells sum about them (statistic
// 31), found before the chunks are summed on the threads: from the first
// chunks' rows (usually the first row).  False when some such column has no
// counted value there; the pass then finds them as it goes, on one thread.
// The other columns' shifts are only read, and come from the chunks'
// first values.
bool Engine::fix_shifts(ChunkRows &rows, int64_t chunks, int32_t *failure) {
  std::vector<uint8_t> needed(col_info_.size(), 0);
  for (const Crossing &c : crossings_)
    for (const Plan::PairSlot &q : c.plan.pairs) needed[(size_t)q.col_x] = needed[(size_t)q.col_y] = 1;
  if (weight_col_ >= 0) needed[(size_t)weight_col_] = 0;  // never shifted
  // (A residual's columns, and its ratio: rows of its columns summed on
  // threads take the same.)
  for (const Residual &r : residuals_) needed[(size_t)r.col] = needed[(size_t)r.col_y] = needed[(size_t)r.col_x] = 1;
  auto all_found = [&] {
    for (size_t c = 0; c < needed.size(); ++c)
      if (needed[c] && !shift_set_[c]) return false;
    return residuals_fixed();
  };
  constexpr int64_t kProbeChunks = 4;
  std::vector<uint8_t> wflag;
  RowBlock b;
  ChunkState scratch;
  for (int64_t k = 0; k < std::min(chunks, kProbeChunks) && !all_found(); ++k) {
    uint64_t first = 0;
    if (rows.start(k, &first) < 0) {
      *failure = status(ST_READ_FAILED);
      return false;
    }
    for (int32_t n; !all_found() && (n = rows.next_block(&b)) != 0;) {
      if (n < 0) {
        *failure = status(ST_READ_FAILED);
        return false;
      }
      b.rows = n;
      const RowBlock &wb = with_residuals(scratch, weigh_block(scratch, b));
      weight_flags(wb, n, wflag);
      find_shifts(wflag.data(), wb, n);
    }
  }
  return all_found();
}

void Engine::begin_chunk(ChunkState &st, uint64_t first_row) {
  st.levels.resize(cvars_.size());
  for (LevelTable &lt : st.levels) lt.clear();
  st.tables.resize(crossings_.size());
  // The tables of cells held within a limit start empty, their memory
  // given back, so that what they take is the chunk's own, asked of its
  // budget as they grow.
  drop_limited_cells(st);
  st.budget.engine = this;
  st.budget.chunk = &st;
  for (size_t ci = 0; ci < crossings_.size(); ++ci)
    st.tables[ci].reset(&crossings_[ci].plan, (int)crossings_[ci].key_vars.size());
  for (int ci : limited_) st.tables[(size_t)ci].budget = &st.budget;
  st.tuple.assign(tuple_.size(), 0);
  st.first.assign(col_info_.size(), 0);
  st.first_set.assign(col_info_.size(), 0);
  st.product_exponent.assign(col_info_.size(), INT32_MIN);
  st.smallest_weight = INFINITY;
  st.shifts_open = 0;
  for (size_t c = 0; c < col_info_.size(); ++c)
    if (col_info_[c].numeric && (int)c != weight_col_) ++st.shifts_open;
  st.row_ordinal = first_row;
  st.rows = 0;
}

}  // namespace qum::summary
