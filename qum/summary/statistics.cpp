// The statistics of a cell, formed from its sums when read, and the reads
// of cells, set totals and order columns.
#include <cmath>
#include <new>
#include <unordered_map>

#include <boost/math/distributions/students_t.hpp>

#include "qum/summary/accumulators.h"

namespace qum::summary {

using namespace detail;

static double t_quantile(double p, double df) {
  boost::math::students_t dist(df);
  return boost::math::quantile(dist, p);
}

static double t_two_sided(double t, double df) {
  boost::math::students_t dist(df);
  return 2 * boost::math::cdf(boost::math::complement(dist, std::fabs(t)));
}

// x times 2^k (x itself for k = 0).
static double at_scale(double x, int k) { return k == 0 ? x : std::ldexp(x, k); }

// What a number to twice the precision holds beyond its rounded value, as
// the fast two-sum of hi and lo finds it (normalized().lo wherever |lo| is
// at most |hi|, as in sums of weights).
static double low_beyond_rounded(const TwiceDouble &x) {
  const double v = x.rounded();
  return (x.hi - v) + x.lo;
}

// The sums of a pass at scale as they are: those kept with the values times
// 2^a and the weights times 2^b, each moment divided by its powers.
static Sums unscaled(const Sums &x, int a, int b) {
  Sums u = x;
  u.min = std::ldexp(x.min, -a);
  u.max = std::ldexp(x.max, -a);
  u.sw = twice_ldexp(x.sw, -b);
  u.sw2 = twice_ldexp(x.sw2, -2 * b);
  u.mean = twice_ldexp(x.mean, -a);
  u.m2 = std::ldexp(x.m2, -2 * a - b);
  u.crr = std::ldexp(x.crr, -2 * a - 2 * b);
  u.crw = std::ldexp(x.crw, -a - 2 * b);
  u.cww = std::ldexp(x.cww, -2 * b);
  u.wbar = std::ldexp(x.wbar, -b);
  return u;
}

// A CSS is 0 where it is not above the set's tolerance times either sum
// of squares of its own kind that bounds it: the weight total times the
// squared range of the values, and the sum of w (y - K)^2 about the
// variable's shift K (CSS plus W (ybar - K)^2).  CSS is kept about the
// cell's own mean, so equal values give an exact 0 and a spread of a unit
// in the last place of 1e7 keeps its digits (measured against the
// uncorrected sum of squares, a sum of another kind, it was taken for 0);
// a row of small weight at the far end of the range keeps it too.  A CSS
// past the largest number is 0, as the uncorrected sum of squares made it:
// the passes read that of values so large at the engine's scales (67).
static double css_above_tolerance(const Set &s, const Sums &x, double K, double sumw) {
  if (x.m2 == std::numeric_limits<double>::infinity()) return 0;
  const double range = x.max - x.min, d = (x.mean.hi - K) + x.mean.lo;
  const double bound = std::fmin(sumw * range * range, x.m2 + sumw * d * d);
  return bound <= std::numeric_limits<double>::max() && x.m2 <= s.tolerance * bound ? 0 : x.m2;
}

// vscale and wscale: the scales of the pass (Engine::value_scale_ and
// weight_scale_); room: where the sums as they are are made when they differ
// from the table's.
static Moments cell_moments(const Set &s, int pos, const Crossing &c, int a, const Table &t, uint32_t cell,
                            const std::vector<double> &shift, const std::vector<int32_t> &vscale, int32_t wscale,
                            void *room) {
  Moments m;
  // The slot of the position in this crossing (a: the set's place among the crossing's sets).
  if (a >= (int)c.slot_of.size() || pos < 0 || pos >= (int)c.slot_of[a].size()) return m;
  auto [kind, slot] = c.slot_of[a][pos];
  auto vs = [&](int col) { return (size_t)col < vscale.size() ? vscale[(size_t)col] : 0; };
  m.weight_scale = wscale;
  m.value_scale = 0;
  if (kind == 1) {
    const PairSums &p = t.pairs[(size_t)cell * t.plan->pairs.size() + slot];
    const Plan::PairSlot &ps = t.plan->pairs[(size_t)slot];
    const int k = vs(ps.col_x) + vs(ps.col_y) + 2 * wscale;
    m.kind = Moments::Pair;
    m.n = p.n;
    m.pair_sum = at_scale(p.s.rounded(), -k);
    m.pair_shifted = at_scale(p.sv.rounded(), -k);
    m.pair_comoment = at_scale(p.c, -k);
    m.pair_kept = p.c;
    return m;
  }
  if (kind != 0) return m;
  const Plan::AccSlot &sl = t.plan->accs[slot];
  if (sl.counts()) {
    const CountSums &x = t.counts[(size_t)cell * t.plan->ncount + (size_t)sl.place];
    m.kind = Moments::Counts;
    m.n = x.n;
    m.nmiss = x.nmiss;
    m.sumw = at_scale(x.sw.rounded(), -wscale);
    m.sumw_lo = at_scale(low_beyond_rounded(x.sw), -wscale);
    m.sumw2_kept = x.sw2.rounded();
    m.sumw2_kept_lo = low_beyond_rounded(x.sw2);
    m.sumw2 = at_scale(m.sumw2_kept, -2 * wscale);
    return m;
  }
  const Sums &kept = t.accs[(size_t)cell * t.plan->nfull + (size_t)sl.place];
  m.value_scale = vs(sl.col);
  m.kept = &kept;
  const Sums *x = &kept;
  if (m.value_scale != 0 || wscale != 0) x = new (room) Sums(unscaled(kept, m.value_scale, wscale));
  m.kind = Moments::Full;
  m.x = x;
  m.n = x->n;
  m.nmiss = x->nmiss;
  m.sumw = x->sw.rounded();
  m.sumw2 = x->sw2.rounded();
  m.sumw_lo = low_beyond_rounded(x->sw);
  m.sumw2_kept = kept.sw2.rounded();
  m.sumw2_kept_lo = low_beyond_rounded(kept.sw2);
  m.shift = (size_t)sl.col < shift.size() ? shift[(size_t)sl.col] : 0;
  if (m.n <= 0) return m;
  m.mean = x->mean.rounded();
  m.css = css_above_tolerance(s, *x, m.shift, m.sumw);
  m.css_kept =
      x == &kept ? m.css : css_above_tolerance(s, kept, std::ldexp(m.shift, m.value_scale), kept.sw.rounded());
  return m;
}

// sum w y = sumw mean.
static double weighted_sum(const Sums &x) { return twice_product(x.sw, x.mean).hi; }

// mean - K formed exactly to twice the precision.
static TwiceDouble deviation(const Sums &x, double K) {
  TwiceDouble d = two_sum(x.mean.hi, -K);
  d.add(x.mean.lo);
  return d;
}

// sum w (y - K) = sumw (mean - K).
static double weighted_deviation(const Sums &x, double K) { return twice_product(x.sw, deviation(x, K)).hi; }

// mean - K to twice the precision, its high part the rounded value.
static TwiceDouble mean_about(const Sums &x, double K) {
  return deviation(x, K).normalized();
}

// Statistic `code` of a position from its moments (see engine.h for the codes).
static double moment_statistic(const Moments &m, int code) {
  const double M = missing_value();
  switch (m.kind) {
    case Moments::None: return M;
    case Moments::Pair:
      return code == 1 ? m.n : code == 12 ? m.pair_sum : code == 31 && m.n > 0 ? m.pair_shifted
                                                       : code == 60 && m.n > 0 ? m.pair_comoment
                                                       : code == 72 && m.n > 0 ? m.pair_kept
                                                                              : M;
    case Moments::Counts:
    case Moments::Full: break;
  }
  switch (code) {
    case 1: return m.n;
    case 2: return m.nmiss;
    case 6: return m.sumw;
    case 7: return m.sumw2;
    case 65: return m.value_scale;
    case 66: return m.weight_scale;
    case 71: return m.sumw2_kept;
    case 73: return m.sumw_lo;
    case 74: return m.sumw2_kept_lo;
    case 75: return m.residual_ratio;
    default: break;
  }
  if (m.kind == Moments::Counts || m.n <= 0) return M;
  const Sums &x = *m.x;
  // The mean about the shift, d = mean - K, to the precision of the mean.
  auto about_shift = [&] { return (x.mean.hi - m.shift) + x.mean.lo; };
  switch (code) {
    case 3: return x.min;
    case 4: return x.max;
    case 5: return x.max - x.min;
    case 8: return weighted_sum(x);
    case 10: return x.crw + m.mean * m.sumw2;
    case 11: return x.crr + m.mean * (2 * x.crw + m.mean * m.sumw2);
    case 15: return x.m2 + m.mean * weighted_sum(x);
    case 13: return m.sumw > 0 ? m.mean : M;
    case 14: return m.css;
    case 26: return m.shift;
    case 27: return weighted_deviation(x, m.shift);
    case 28: {
      const double d = about_shift();
      return nonneg(x.crr + d * (2 * x.crw + d * x.cww));
    }
    case 29: return x.crw + about_shift() * x.cww;
    case 30: return x.cww;
    case 56: return mean_about(x, m.shift).hi;
    case 57: return mean_about(x, m.shift).lo;
    case 58: return x.crr;
    case 59: return x.crw;
    case 67: return m.css_kept;
    case 68: return m.kept->crr;
    case 69: return m.kept->crw;
    case 70: return m.kept->cww;
    default: break;
  }
  if (m.n < 2) return M;
  const double mean = m.mean, n = m.n;
  if (code == 16) return m.css / (n - 1);
  const double sd = std::sqrt(m.css / (n - 1)), se = m.sumw > 0 ? sd / std::sqrt(m.sumw) : M;
  switch (code) {
    case 18: return sd;
    case 19: return mean != 0 ? 100 * sd / mean : M;
    case 20: return se;
    case 21: return se > 0 ? mean / se : M;
    case 22: return se > 0 ? t_two_sided(mean / se, n - 1) : M;
    case 24: return m.sumw > 0 ? mean + t_quantile(0.975, n - 1) * se : M;
    case 25: return m.sumw > 0 ? mean - t_quantile(0.975, n - 1) * se : M;
    default: return M;
  }
}

// The order column of slot `ord_slot` as the selection `v` sees it: the
// crossing's values, and the listing position in the selection of every
// cell of the crossing (made on the selection's first read of an order set).
OrderColumn *Engine::order_column(Crossing &c, View &v, int ord_slot) {
  if (v.columns.empty()) {
    const Table &own = *c.cells;
    v.cell_of.assign(own.ncells, UINT32_MAX);
    if (v.table == c.cells) {
      for (uint32_t b = 0; b < own.ncells; ++b) v.cell_of[b] = v.pos_of[b];
    } else {
      std::vector<uint32_t> key(v.cols.size() + 1);
      for (uint32_t b = 0; b < own.ncells; ++b) {
        for (size_t j = 0; j < v.cols.size(); ++j) key[j] = own.keys[(size_t)b * own.nkeys + v.cols[j]];
        const uint32_t d = v.table->ready_index().find(key.data(), v.table->keys, v.table->nkeys);
        if (d != UINT32_MAX) v.cell_of[b] = v.pos_of[d];
      }
    }
    // Values kept with the parent's cells: their positions through the
    // crossing's own cells.  A parent whose values a derived crossing keeps
    // reads that one's columns, whose cells past its own are rows that did
    // not enter it.
    const Crossing *holder = &c;
    for (const Crossing &o : crossings_)
      if (&o.base == c.cells) holder = &o;
    const Table *values = &own;
    if (holder->parent_cells) {
      std::vector<uint32_t> by_own = std::move(v.cell_of);
      v.cell_of.assign(holder->value_cell.size(), UINT32_MAX);
      for (size_t x = 0; x < holder->value_cell.size(); ++x)
        if (holder->value_cell[x] < by_own.size()) v.cell_of[x] = by_own[holder->value_cell[x]];
    } else if (holder->values_of >= 0) {
      values = &crossings_[(size_t)holder->values_of].base;
    }
    v.columns.assign(c.plan.ords.size(), OrderColumn{});
    for (size_t k = 0; k < v.columns.size(); ++k) {
      OrderColumn &col = v.columns[k];
      if (k < values->columns.size()) values->columns[k].describe(&col);
      col.cell_count = (uint32_t)v.order.size();
      col.cell_of = v.cell_of.data();
      col.cell_count_all = (uint32_t)v.cell_of.size();
    }
  }
  return &v.columns[(size_t)ord_slot];
}

void Engine::build_read_plans(Crossing &c) {
  c.read_plans.assign(c.sets.size(), ReadPlan());
  c.buffer_end = 0;
  for (size_t a = 0; a < c.sets.size(); ++a) {
    const Set &s = sets_[c.sets[a]];
    if (s.kind != SetKind::Sum) continue;
    ReadPlan &rp = c.read_plans[a];
    // The positions in the order of their first request.
    std::unordered_map<int, size_t> place;
    for (const Request &r : s.requests) {
      const ReadPlan::Req q{(int16_t)r.code, r.to_buffer, r.offset, r.dest};
      if (r.to_buffer) c.buffer_end = std::max<int64_t>(c.buffer_end, (int64_t)r.offset + (int64_t)sizeof(double));
      if (r.code == 34 || r.code == 35) {
        rp.cell.push_back(q);
        continue;
      }
      auto [at, added] = place.try_emplace(r.pos, rp.positions.size());
      if (added) rp.positions.push_back(ReadPlan::Pos{r.pos, {}});
      rp.positions[at->second].reqs.push_back(q);
    }
  }
}

void Engine::read_sums(const Crossing &c, const Table &t, uint32_t cell, void *buffer, bool bound,
                       const uint8_t *codes) const {
  alignas(Sums) unsigned char room[sizeof(Sums)];  // the sums of a pass at scale as they are (cell_moments)
  for (size_t a = 0; a < c.sets.size(); ++a) {
    const Set &s = sets_[c.sets[a]];
    if (s.kind != SetKind::Sum) continue;
    const ReadPlan &rp = c.read_plans[a];
    auto wanted = [&](const ReadPlan::Req &q) { return q.to_buffer ? buffer && (!codes || codes[q.code]) : bound; };
    auto put = [&](const ReadPlan::Req &q, double x) {
      if (q.to_buffer)
        std::memcpy(static_cast<char *>(buffer) + q.offset, &x, sizeof x);
      else
        *q.dest = x;
    };
    for (const ReadPlan::Req &q : rp.cell)
      if (wanted(q)) put(q, q.code == 34 ? t.n34[cell] : t.freq[cell]);
    for (const ReadPlan::Pos &p : rp.positions) {
      bool any = false;
      for (const ReadPlan::Req &q : p.reqs) any = any || wanted(q);
      if (!any) continue;
      Moments m = cell_moments(s, p.pos, c, (int)a, t, cell, shift_, value_scale_, weight_scale_, &room);
      m.residual_ratio = missing_value();
      if (s.vars[(size_t)p.pos].residual == 1) {
        const Residual &r = residuals_[(size_t)residual_of_col_[(size_t)s.vars[(size_t)p.pos].col]];
        if (r.fixed) m.residual_ratio = r.ratio;
      }
      for (const ReadPlan::Req &q : p.reqs)
        if (wanted(q)) put(q, moment_statistic(m, q.code));
    }
  }
}

int32_t Engine::read_into(Crossing &c, View &v, uint32_t cell, void *buffer) {
  const Table &t = *v.table;
  read_sums(c, t, cell, buffer, true);
  for (size_t a = 0; a < c.sets.size(); ++a) {
    const Set &s = sets_[c.sets[a]];
    switch (s.kind) {
      case SetKind::Sum: break;
      case SetKind::Order:
        for (size_t p = 0; p < s.vars.size(); ++p)
          if (s.tree_dest[p]) {
            OrderColumn *col = order_column(c, v, c.slot_of[a][p].second);
            col->cell = v.pos_of[cell];
            *s.tree_dest[p] = col;
          }
        break;
      case SetKind::Value:
        for (size_t p = 0; p < s.vars.size(); ++p)
          if (s.value_dest[p]) {
            const ValCell &vc = t.vals[(size_t)cell * t.plan->vals.size() + c.slot_of[a][p].second];
            *s.value_dest[p] = vc.row == UINT64_MAX ? missing_value() : vc.value;
          }
        break;
    }
  }
  return 0;
}

int32_t Engine::read_cell(int32_t crossing, void *buffer) {
  if (!ran_) return status(ST_NOT_RUN);
  if (!valid_crossing(crossing)) return status(ST_BAD_CROSSING);
  Crossing &c = crossings_[crossing];
  if (!c.current || c.current->cursor == SIZE_MAX || c.current->cursor >= c.current->order.size())
    return status(ST_NO_CURRENT_CELL);
  return read_into(c, *c.current, c.current->order[c.current->cursor], buffer);
}

int32_t Engine::read_cells(int32_t crossing, int64_t first, int64_t count, void *buffer, int64_t bytes, int64_t stride,
                           int32_t *keys, int64_t key_room, double *freqs, int64_t freq_room,
                           const uint8_t *codes, const int32_t *positions, int64_t position_room) const {
  if (!ran_) return status(ST_NOT_RUN);
  if (!valid_crossing(crossing)) return status(ST_BAD_CROSSING);
  const Crossing &c = crossings_[crossing];
  if (!c.current) return status(ST_BAD_RANGE);
  const View &v = *c.current;
  const int64_t cells = (int64_t)v.order.size(), width = key_width();
  if (positions) {
    if (first < 0 || count < 0 || first > position_room || count > position_room - first) return status(ST_BAD_RANGE);
    for (int64_t i = 0; i < count; ++i)
      if (positions[first + i] < 0 || positions[first + i] >= cells) return status(ST_BAD_RANGE);
  } else if (first < 0 || count < 0 || first > cells || count > cells - first) {
    return status(ST_BAD_RANGE);
  }
  if (count == 0) return 0;
  // Every cell's statistics and key within the room given, the cells apart.
  if (buffer && (stride < c.buffer_end || stride <= 0 || count > (bytes - c.buffer_end) / stride + 1 ||
                 bytes < c.buffer_end))
    return status(ST_BAD_RANGE);
  if (keys && (width > 0 && count > key_room / width)) return status(ST_BAD_RANGE);
  if (freqs && count > freq_room) return status(ST_BAD_RANGE);
  for (int64_t i = 0; i < count; ++i) {
    const uint32_t cell = v.order[(size_t)(positions ? positions[first + i] : first + i)];
    if (keys) write_key(c, v, cell, keys + i * width);
    if (freqs) freqs[i] = v.table->freq[cell];
    if (buffer) read_sums(c, *v.table, cell, static_cast<char *>(buffer) + i * stride, false, codes);
  }
  return 0;
}

int32_t Engine::read_set_totals(int32_t set, void *buffer) {
  if (!ran_) return status(ST_NOT_RUN);
  if (!valid_set(set)) return status(ST_BAD_SET);
  if (sets_[set].kind != SetKind::Sum) return status(ST_SET_KIND);
  Crossing &c = crossings_[sets_[set].totals];
  View *v = make_view(c, {});
  return read_into(c, *v, v->order.empty() ? 0 : v->order[0], buffer);
}

}  // namespace qum::summary
