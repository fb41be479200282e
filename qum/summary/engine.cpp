// The summary engine: declarations, the pass over a BY group, levels, cells,
// selections, statistics and order columns.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#ifdef __GLIBC__
#endif
#include <exception>
#include <functional>
#include <mutex>
#include <numeric>
#include <thread>

#include <boost/math/distributions/students_t.hpp>

#include "qum/data/common.h"
#include "qum/parallel.h"
#include "qum/runtime.h"
#include "qum/summary/engine_impl.h"

namespace qum::summary {

// ---------------------------------------------------------------------------
// Accumulators

// x, or 0 for a negative rounding residue (NaN stays: an overflow shows).
static inline double nonneg(double x) { return x < 0 ? 0 : x; }

// K + c to twice the precision, and (K + c) - m for a mean m to twice the
// precision, without losing digits however far K lies from m.
static DD shifted_mean(double K, double c) {
  DD m{K, 0};
  m.add(c);
  return m;
}
static double gap_from_shift(double K, double c, const DD &m) {
  const double s = K - m.hi, bp = s - K;
  const double s_lo = (K - (s - bp)) + (-m.hi - bp);
  return (s + c) + (s_lo - m.lo);
}

// The moments of a part of a cell's rows, about the part's own weighted mean.
struct Part {
  double n, W;  // rows that count, sum w
  double m2, crr, crw, cww, wbar;
};

// Merges part b into the moments of part a (a.sw and a.n are a's alone):
// `delta` is mean b - mean a, formed by the caller without losing digits,
// and mean_b b's mean to twice the precision.  The merged mean moves from
// a's mean by delta times b's share, or, where a weighs next to nothing
// beside b (see kAnchorRatio), from b's mean by delta times a's share: a
// light part far away then moves it by no more than its share, and costs
// none of its digits.  Either part's co-moments are first moved to the
// merged mean (r + delta_p w, delta_p = mean p - merged mean), then merged
// about the plain means.
static void merge_part(Sums &a, double na, const Part &b, double delta, const DD &mean_b) {
  const double Wa = a.sw.value(), W = Wa + b.W, fa = Wa / W, fb = b.W / W;
  const double da = -delta * fb, db = delta * fa;
  if (b.W > kAnchorRatio * Wa) {
    a.mean = mean_b;
    a.mean.add(-db);
  } else {
    a.mean.add(delta * fb);
  }
  a.m2 += b.m2 + delta * delta * Wa * fb;
  const double crr_a = a.crr + da * (2 * a.crw + da * a.cww), crw_a = a.crw + da * a.cww;
  const double crr_b = b.crr + db * (2 * b.crw + db * b.cww), crw_b = b.crw + db * b.cww;
  const double n = na + b.n, g = na * b.n / n;
  const double dr = db * b.wbar - da * a.wbar, dw = b.wbar - a.wbar;
  a.crr = crr_a + crr_b + dr * dr * g;
  a.crw = crw_a + crw_b + dr * dw * g;
  a.cww = a.cww + b.cww + dw * dw * g;
  a.wbar += dw * (b.n / n);
}

// Folds the open block into the accumulator.  The block's sums are
// deviations from K (the cell's running mean, or its first value) and Kw, so
// no sum carries the size of the values.
void acc_fold(Acc &a) {
  if (a.bn == 0) return;
  if (a.bw > 0) {
    const double m = a.bn, c = a.bwd / a.bw, mwd = a.bwd / m, me = a.be / m;
    // Co-moments of (w d, e) about their plain means, then of r = w d - c w.
    const double c_uu = nonneg(a.bw2dd - a.bwd * mwd), c_ee = nonneg(a.bee - a.be * me);
    const double c_ue = a.bwde - a.bwd * me;
    Part b;
    b.n = m;
    b.W = a.bw;
    b.m2 = nonneg(a.bwdd - a.bwd * c);
    b.crr = nonneg(c_uu - c * (2 * c_ue - c * c_ee));
    b.crw = c_ue - c * c_ee;
    b.cww = c_ee;
    b.wbar = a.Kw + me;
    const double na = a.n - m;  // a.n counts the block's rows already
    const DD mean_b = shifted_mean(a.K, c);
    if (!(a.sw.value() > 0)) {
      a.mean = mean_b;
      a.m2 = b.m2;
      a.crr = b.crr;
      a.crw = b.crw;
      a.cww = b.cww;
      a.wbar = b.wbar;
    } else {
      // The block's deviations were taken from K (the high part of the mean,
      // or a row's value).
      merge_part(a, na, b, gap_from_shift(a.K, c, a.mean), mean_b);
    }
  }
  a.sw.add(a.bw);
  a.sw2.add(a.bw2);
  a.bn = 0;
  a.bw = a.bwd = a.bwdd = a.bw2 = a.bw2dd = a.be = a.bee = a.bwde = 0;
}

void acc_merge(Sums &d, const Sums &s) {
  const double Ws = s.sw.value();
  if (Ws > 0) {
    if (!(d.sw.value() > 0)) {
      d.mean = s.mean;
      d.m2 = s.m2;
      d.crr = s.crr;
      d.crw = s.crw;
      d.cww = s.cww;
      d.wbar = s.wbar;
    } else {
      const double delta = (s.mean.hi - d.mean.hi) + (s.mean.lo - d.mean.lo);
      merge_part(d, d.n, Part{s.n, Ws, s.m2, s.crr, s.crw, s.cww, s.wbar}, delta, s.mean);
    }
  }
  d.n += s.n;
  d.nmiss += s.nmiss;
  if (s.min < d.min) d.min = s.min;
  if (s.max > d.max) d.max = s.max;
  d.sw.add(s.sw);
  d.sw2.add(s.sw2);
}

// Merges the co-moment of part b (weight Wb, means mbx and mby, q, lx, ly,
// c) into pair a: each part is moved to the merged means (x - m = (x - mp) -
// (m - mp)), then the two are added.  dx = mean x of b - mean x of a, dy
// likewise, formed by the caller without losing digits; mbx and mby b's
// means to twice the precision (the merged means move from b's where a
// weighs next to nothing beside b, as in merge_part).
static void merge_pair_part(PairSums &a, double Wb, double qb, double lxb, double lyb, double cb, double dx,
                            double dy, const DD &mbx, const DD &mby) {
  const double Wa = a.W.value(), W = Wa + Wb, fa = Wa / W, fb = Wb / W;
  // The merged means less each part's: a's move by (dx, dy) fb, b's by -(dx, dy) fa.
  const double ax = dx * fb, ay = dy * fb, bx = -dx * fa, by = -dy * fa;
  a.c = (a.c - ay * a.lx - ax * a.ly + ax * ay * a.q) + (cb - by * lxb - bx * lyb + bx * by * qb);
  a.lx = (a.lx - ax * a.q) + (lxb - bx * qb);
  a.ly = (a.ly - ay * a.q) + (lyb - by * qb);
  a.q += qb;
  if (Wb > kAnchorRatio * Wa) {
    a.mx = mbx;
    a.mx.add(bx);
    a.my = mby;
    a.my.add(by);
  } else {
    a.mx.add(ax);
    a.my.add(ay);
  }
  a.W.add(Wb);
}

// mean b - mean a of two means to twice the precision.
static double mean_gap(const DD &b, const DD &a) { return (b.hi - a.hi) + (b.lo - a.lo); }

// Merges pair src into pair dst (both folded).
static void pair_merge(PairSums &d, const PairSums &s) {
  d.n += s.n;
  d.s.add(s.s);
  d.sv.add(s.sv);
  const double Ws = s.W.value();
  if (!(Ws > 0)) return;
  if (!(d.W.value() > 0)) {
    d.W = s.W;
    d.mx = s.mx;
    d.my = s.my;
    d.q = s.q;
    d.lx = s.lx;
    d.ly = s.ly;
    d.c = s.c;
    return;
  }
  merge_pair_part(d, Ws, s.q, s.lx, s.ly, s.c, mean_gap(s.mx, d.mx), mean_gap(s.my, d.my), s.mx, s.my);
}

static void pair_fold(PairAcc &p) {
  p.s.add(p.b);
  p.sv.add(p.bv);
  p.b = p.bv = 0;
  if (p.bn > 0 && p.bw > 0) {
    // The block about its own means Kx + cx, Ky + cy.
    const double cx = p.bwx / p.bw, cy = p.bwy / p.bw;
    const double lx = p.bqx - cx * p.bq, ly = p.bqy - cy * p.bq;
    const double c = p.bqxy - cy * p.bqx - cx * p.bqy + cx * cy * p.bq;
    const DD mbx = shifted_mean(p.Kx, cx), mby = shifted_mean(p.Ky, cy);
    if (!(p.W.value() > 0)) {
      p.W = DD{p.bw, 0};
      p.mx = mbx;
      p.my = mby;
      p.q = p.bq;
      p.lx = lx;
      p.ly = ly;
      p.c = c;
    } else {
      // The block's deviations were taken from Kx (the high part of the
      // mean, or a row's value), and from Ky.
      merge_pair_part(p, p.bw, p.bq, lx, ly, c, gap_from_shift(p.Kx, cx, p.mx), gap_from_shift(p.Ky, cy, p.my), mbx,
                      mby);
    }
  }
  p.bn = 0;
  p.bw = p.bwx = p.bwy = p.bq = p.bqx = p.bqy = p.bqxy = 0;
}

// ---------------------------------------------------------------------------
// Indexes

uint32_t KeyIndex::find(const uint32_t *key, uint64_t h, const std::vector<uint32_t> &keys, int nkeys) const {
  if (slots_.empty()) return UINT32_MAX;
  size_t mask = slots_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    uint32_t s = slots_[i];
    if (s == 0) return UINT32_MAX;
    const uint32_t *k = keys.data() + (size_t)(s - 1) * nkeys;
    int j = 0;
    while (j < nkeys && k[j] == key[j]) ++j;
    if (j == nkeys) return s - 1;
  }
}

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

void KeyIndex::insert(uint32_t cell, uint64_t h, const std::vector<uint32_t> &keys, int nkeys) {
  if ((used_ + 1) * 2 > slots_.size()) grow(keys, nkeys);
  size_t mask = slots_.size() - 1;
  size_t i = h & mask;
  while (slots_[i]) i = (i + 1) & mask;
  slots_[i] = cell + 1;
  ++used_;
}

// Mixes all 64 bits of a double's pattern into the low bits (the low
// mantissa bits of small whole numbers are all zero).
static inline uint64_t mix64(uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}

uint32_t NumIndex::find(uint64_t bits) const {
  if (slots_.empty()) return UINT32_MAX;
  size_t mask = slots_.size() - 1;
  for (size_t i = mix64(bits) & mask;; i = (i + 1) & mask) {
    if (slots_[i].id == 0) return UINT32_MAX;
    if (slots_[i].bits == bits) return slots_[i].id - 1;
  }
}

void NumIndex::insert(uint64_t bits, uint32_t id) {
  grow_when_half_full(slots_, used_, [&](const Slot &s) { insert(s.bits, s.id - 1); });
  size_t mask = slots_.size() - 1;
  size_t i = mix64(bits) & mask;
  while (slots_[i].id) i = (i + 1) & mask;
  slots_[i] = Slot{bits, id + 1};
  ++used_;
}

// ---------------------------------------------------------------------------
// Declarations

Engine::~Engine() = default;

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

int32_t Engine::add_set_var(int32_t set, SetKind kind, int32_t number, int32_t second, int32_t *pos) {
  if (ended_) return status(ST_PHASE);
  if (!valid_set(set)) return status(ST_BAD_SET);
  Set &s = sets_[set];
  if (s.kind != kind) return status(ST_SET_KIND);
  if (number < 1 || (second != -1 && second < 1)) return status(ST_NO_VARIABLE);
  s.vars.push_back(SumVarDecl{number, second});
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
  s.requests.push_back(Request{code, pos, to_buffer, offset, dest});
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
    if (r.code == 7 || r.code == 10 || r.code == 11 || (r.code >= 28 && r.code <= 30)) sq[(size_t)r.pos] = 1;
    if (r.code != 1 && r.code != 2 && r.code != 6 && r.code != 7 && r.code != 34 && r.code != 35)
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
          if (d.second > 0) {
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
}

// A crossing whose variables, keys and sets lie within another's takes its
// cells from that crossing after the pass (plus the rows that enter it
// alone).  Order sets do not count: a crossing keeps the values of its order
// slots itself, from every row that enters it.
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
  auto sum_sets = [&](const Crossing &c) {
    std::vector<int> out;
    for (int x : c.sets)
      if (sets_[(size_t)x].kind != SetKind::Order) out.push_back(x);
    return out;
  };
  roots_.clear();
  deriveds_.clear();
  root_pos_.assign(crossings_.size(), -1);
  for (int ci : idx) {
    Crossing &c = crossings_[ci];
    int best = -1;
    for (int ri : roots_) {
      const Crossing &r = crossings_[ri];
      if (!subset(c.vars, r.vars) || !subset(c.key_vars, r.key_vars) || !subset(sum_sets(c), sum_sets(r))) continue;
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
  for (size_t i = 0; i < cells_order_.size(); ++i) {
    Crossing &c = crossings_[(size_t)roots_[(size_t)cells_order_[i]]];
    c.prefix_root = -1;
    if (c.key_vars.size() < 2) continue;
    for (size_t j = 0; j < i && c.prefix_root < 0; ++j) {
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
  for (Crossing &c : crossings_) build_read_plans(c);
  ended_ = true;
  return 0;
}

// ---------------------------------------------------------------------------
// The pass

static bool all_blank(const char *p, int32_t n) {
  for (int32_t i = 0; i < n; ++i)
    if (p[i] != ' ' && p[i] != '\0') return false;
  return true;
}

// The chunk's level of row r for variable v (a new one for a value not met
// before in the chunk whose formatted text is new too).
uint32_t Engine::level_of(ChunkState &st, const ClassVar &v, LevelTable &lt, const RowBlock &b, int r,
                          bool *missing) {
  std::string &fmt = st.fmt_buf;
  if (v.info.numeric) {
    double x = b.num[v.col][r];
    *missing = std::isnan(x);
    if (!v.needs_levels || (*missing && !v.missing_level)) return 0;
    uint64_t bits = std::bit_cast<uint64_t>(x);
    if (lt.last_id != UINT32_MAX && bits == lt.last_bits) return lt.last_id;
    uint32_t id = lt.num_index.find(bits);
    if (id == UINT32_MAX) {
      fmt.assign((size_t)v.info.formatted_width, ' ');
      source_->format(v.col, x, nullptr, fmt.data(), v.info.formatted_width);
      id = lt.text_index.find(fmt, lt.levels);
      if (id == UINT32_MAX) {
        id = (uint32_t)lt.levels.size();
        Level l;
        l.text = fmt;
        l.number = x;
        l.missing = *missing;
        lt.levels.push_back(std::move(l));
        lt.text_index.insert(id, lt.levels);
      }
      lt.num_index.insert(bits, id);
    }
    lt.last_bits = bits;
    lt.last_id = id;
    return id;
  }
  const char *p = b.chars[v.col] + (size_t)r * v.info.length;
  *missing = all_blank(p, v.info.length);
  if (!v.needs_levels || (*missing && !v.missing_level)) return 0;
  // A value of at most 8 bytes is found by its bytes as a number.
  const bool short_value = v.info.length <= 8;
  uint64_t packed = 0;
  if (short_value) {
    std::memcpy(&packed, p, (size_t)v.info.length);
    if (lt.last_id != UINT32_MAX && packed == lt.last_bits) return lt.last_id;
    uint32_t id = lt.num_index.find(packed);
    if (id != UINT32_MAX) {
      lt.last_bits = packed;
      lt.last_id = id;
      return id;
    }
  } else {
    if (lt.last_id != UINT32_MAX && std::memcmp(lt.last_raw.data(), p, (size_t)v.info.length) == 0)
      return lt.last_id;
    auto it = lt.char_index.find(std::string_view(p, (size_t)v.info.length));
    if (it != lt.char_index.end()) {
      lt.last_raw.assign(p, (size_t)v.info.length);
      lt.last_id = it->second;
      return it->second;
    }
  }
  std::string raw(p, (size_t)v.info.length);
  fmt.assign((size_t)v.info.formatted_width, ' ');
  source_->format(v.col, 0, p, fmt.data(), v.info.formatted_width);
  uint32_t id = lt.text_index.find(fmt, lt.levels);
  if (id == UINT32_MAX) {
    id = (uint32_t)lt.levels.size();
    Level l;
    l.text = fmt;
    l.chars = raw;
    l.missing = *missing;
    lt.levels.push_back(std::move(l));
    lt.text_index.insert(id, lt.levels);
  }
  lt.last_id = id;
  if (short_value) {
    lt.last_bits = packed;
    lt.num_index.insert(packed, id);
  } else {
    lt.last_raw = raw;
    lt.char_index.emplace(std::move(raw), id);
  }
  return id;
}

typedef double v2d __attribute__((vector_size(16)));
typedef long long v2di __attribute__((vector_size(16)));

// The lane sums of a run (see add_run), about the block's shifts K and Kw:
// w, w d, w d^2 (d = y - K) and, with squared weights, w^2, w^2 d^2, and
// e, e^2, w d e (e = w - Kw), from which the fold forms the co-moments.  A
// lane that does not count adds w = d = e = 0.
struct Lanes {
  v2d kwv;
  v2d bw = {0, 0}, bd = {0, 0}, bdd = {0, 0};
  v2d s = {0, 0}, u = {0, 0}, e1 = {0, 0}, e2 = {0, 0}, ue = {0, 0};
  // wi: the weights (any value in lanes that do not count); ok: all ones
  // in the lanes that count; d: y - K there, 0 elsewhere.
  template <bool Sq>
  void add(v2d wi, v2di ok, v2d d) {
    const v2d wsel = (v2d)((v2di)wi & ok), wd = wsel * d;
    bw += wsel;
    bd += wd;
    bdd += wd * d;
    if (Sq) {
      s += wsel * wsel;
      u += wd * wd;
      const v2d ev = (v2d)((v2di)(wi - kwv) & ok);
      e1 += ev;
      e2 += ev * ev;
      ue += wd * ev;
    }
  }
};

// Whether a block may start about the cell's running mean for a first row
// of weight wi (its rows folded weigh enough beside it, see kAnchorRatio).
static inline bool mean_anchors(const Acc &a, double wi) { return a.sw.hi > 0 && wi <= kAnchorRatio * a.sw.hi; }

// Adds one row that counts (x finite, wi positive) to the accumulator: the
// open block is folded first when the row would carry it past its anchor,
// and a block starts about the cell's running mean or, when the rows folded
// weigh too little beside wi, about x.
template <bool Sq>
static inline void add_row(Acc &a, double x, double wi) {
  if (a.bn > 0 && a.bw + wi > kAnchorRatio * a.Ka) acc_fold(a);
  if (a.bn == 0) {
    const bool mean = mean_anchors(a, wi);
    a.K = mean ? a.mean.hi : x;
    a.Ka = mean ? a.sw.hi : wi;
    a.Kw = wi;
  }
  const double d = x - a.K, wd = wi * d;
  if (Sq) {
    const double ev = wi - a.Kw;
    a.bw2 += wi * wi;
    a.bw2dd += wd * wd;
    a.be += ev;
    a.bee += ev * ev;
    a.bwde += wd * ev;
  }
  a.n += 1;
  if (x < a.min) a.min = x;
  if (x > a.max) a.max = x;
  a.bw += wi;
  a.bwd += wd;
  a.bwdd += wd * d;
  if (++a.bn >= kBlock) acc_fold(a);
}

// Adds rows [r, e) of column y, all of one cell, to the accumulator: the
// run is summed in registers (without branches) and added to the open block;
// a run that would carry the block past its anchor is added row by row
// instead (add_row).  w: the weights (ones without a weight variable); Sq:
// with the sums of squared weights.
template <bool Sq>
static void add_run(Acc &a, const double *y, const double *w, const int64_t *use_of, int r, int e) {
  const int m = e - r;
  if (m == 1) {
    // One row (the cells of a crossing often alternate): the same sums as
    // the lanes below form for it, without the lanes.
    const double x = y[r];
    if (!use_of[r]) return;
    if (!std::isfinite(x)) {
      a.nmiss += 1;
      return;
    }
    add_row<Sq>(a, x, w[r]);
    return;
  }
  double K = a.K, Kw = a.Kw, Ka = a.Ka;
  if (a.bn == 0) {
    // The block's shifts: the cell's running mean (or the first counted
    // value) and the first counted weight.
    int i = r;
    while (i < e && !(use_of[i] && std::isfinite(y[i]))) ++i;
    K = a.sw.hi > 0 ? a.mean.hi : i < e ? y[i] : 0;
    Ka = a.sw.hi > 0 ? a.sw.hi : i < e ? w[i] : 0;
    Kw = i < e ? w[i] : 0;
  }
  // One sweep over pairs of rows (two lanes), without branches: a lane counts
  // when its value is finite and its weight positive (the rows' use: a
  // finite positive weight); a lane that does not adds zeros, so that no
  // missing value enters a sum.  A run of odd length ends with a pair padded
  // with such a lane.
  Lanes l;
  l.kwv = v2d{Kw, Kw};
  const v2d kv = {K, K};
  const v2di abs_mask = {0x7FFFFFFFFFFFFFFFll, 0x7FFFFFFFFFFFFFFFll};
  const v2d inf = {HUGE_VAL, HUGE_VAL};
  v2d mnv = {a.min, a.min}, mxv = {a.max, a.max};
  v2di cntv = {0, 0}, nmv = {0, 0};
  int i = 0;
  for (; i + 1 < m; i += 2) {
    v2d x, wi;
    v2di use;
    std::memcpy(&x, &y[r + i], sizeof x);
    std::memcpy(&wi, &w[r + i], sizeof wi);
    std::memcpy(&use, &use_of[r + i], sizeof use);
    // |x| < infinity: false for infinities and NaNs (a comparison of doubles,
    // which SSE2 has, where one of 64-bit integers is emulated).
    const v2di fin = (v2di)((v2d)((v2di)x & abs_mask) < inf);
    const v2di ok = fin & use;
    cntv -= ok;
    nmv -= use & ~fin;
    // The extremes see x as a NaN in the lanes that do not count (a
    // comparison with a NaN is false, so that the extreme stays).
    const v2d xm = (v2d)((v2di)x | ~ok);
    mnv = xm < mnv ? xm : mnv;
    mxv = xm > mxv ? xm : mxv;
    l.add<Sq>(wi, ok, (v2d)((v2di)(x - kv) & ok));
  }
  int cnt = (int)(cntv[0] + cntv[1]), nmiss = (int)(nmv[0] + nmv[1]);
  double mn = std::min(mnv[0], mnv[1]), mx = std::max(mxv[0], mxv[1]);
  if (i < m) {
    double x = y[r + i];
    bool fin = std::isfinite(x), use = use_of[r + i] != 0;
    bool ok = fin & use;
    cnt += ok;
    nmiss += use & !fin;
    if (ok) {
      mn = std::min(mn, x);
      mx = std::max(mx, x);
    }
    const v2d wi = {w[r + i], 0.0}, d = {ok ? x - K : 0.0, 0.0};
    const v2di oks = {ok ? -1ll : 0ll, 0};
    l.add<Sq>(wi, oks, d);
  }
  const double run_w = l.bw[0] + l.bw[1];
  if (cnt > 0 && !(a.bw + run_w <= kAnchorRatio * Ka)) {
    // The run outweighs the block's anchor: row by row.
    for (int j = r; j < e; ++j) {
      if (!use_of[j]) continue;
      if (std::isfinite(y[j]))
        add_row<Sq>(a, y[j], w[j]);
      else
        a.nmiss += 1;
    }
    return;
  }
  a.nmiss += nmiss;
  if (cnt == 0) return;
  if (Sq) {
    a.bw2 += l.s[0] + l.s[1];
    a.bw2dd += l.u[0] + l.u[1];
    a.be += l.e1[0] + l.e1[1];
    a.bee += l.e2[0] + l.e2[1];
    a.bwde += l.ue[0] + l.ue[1];
  }
  a.K = K;
  a.Kw = Kw;
  a.Ka = Ka;
  a.n += cnt;
  a.min = mn;
  a.max = mx;
  a.bw += l.bw[0] + l.bw[1];
  a.bwd += l.bd[0] + l.bd[1];
  a.bwdd += l.bdd[0] + l.bdd[1];
  a.bn += cnt;
  if (a.bn >= kBlock) acc_fold(a);
}

// Adds the rows of the one-row runs from ru on that are of one cell (the
// runs of a cell taken together, see accumulate_block) to its accumulator,
// the open block's sums held in registers: the same additions in the same
// order as add_run makes for them one by one.  Returns the first run left.
template <bool Sq>
static const ChunkState::Run *add_single_rows(Acc &a, const double *y, const double *w, const int64_t *use_of,
                                              const ChunkState::Run *ru, const ChunkState::Run *end) {
  const uint32_t cell = ru->cell;
  auto single = [&](const ChunkState::Run *q) { return q != end && q->cell == cell && q->to - q->from == 1; };
  while (single(ru)) {
    double K = a.K, Kw = a.Kw, Ka = a.Ka, n = a.n, nmiss = a.nmiss, mn = a.min, mx = a.max;
    double bw = a.bw, bwd = a.bwd, bwdd = a.bwdd, bw2 = a.bw2, bw2dd = a.bw2dd, be = a.be, bee = a.bee,
           bwde = a.bwde;
    int32_t bn = a.bn;
    // The most the open block may weigh (see kAnchorRatio).
    double limit = kAnchorRatio * Ka;
    bool full = false;
    for (; single(ru); ++ru) {
      const int r = ru->from;
      const double x = y[r];
      if (!use_of[r]) continue;
      if (!std::isfinite(x)) {
        nmiss += 1;
        continue;
      }
      const double wi = w[r];
      if (bn > 0 && !(bw + wi <= limit)) {
        // The row would carry the block past its anchor: the block is
        // folded, and the row starts the next one.
        full = true;
        break;
      }
      if (bn == 0) {
        // The block's shifts: the cell's running mean (or this value) and
        // this weight.
        const bool mean = mean_anchors(a, wi);
        K = mean ? a.mean.hi : x;
        Ka = mean ? a.sw.hi : wi;
        limit = kAnchorRatio * Ka;
        Kw = wi;
      }
      const double d = x - K, wd = wi * d;
      if (Sq) {
        const double ev = wi - Kw;
        bw2 += wi * wi;
        bw2dd += wd * wd;
        be += ev;
        bee += ev * ev;
        bwde += wd * ev;
      }
      n += 1;
      if (x < mn) mn = x;
      if (x > mx) mx = x;
      bw += wi;
      bwd += wd;
      bwdd += wd * d;
      if (++bn >= kBlock) {
        ++ru;
        full = true;
        break;
      }
    }
    a.K = K;
    a.Kw = Kw;
    a.Ka = Ka;
    a.n = n;
    a.nmiss = nmiss;
    a.min = mn;
    a.max = mx;
    a.bw = bw;
    a.bwd = bwd;
    a.bwdd = bwdd;
    a.bw2 = bw2;
    a.bw2dd = bw2dd;
    a.be = be;
    a.bee = bee;
    a.bwde = bwde;
    a.bn = bn;
    if (full) acc_fold(a);
  }
  return ru;
}

// Adds the rows of a block that enter table t (cells[r] is the row's cell,
// or UINT32_MAX) column by column, in runs of rows of one cell.
// The values of order variable y of the rows with a cell (a positive weight
// and a finite value), each with its cell and `flag`.
static void keep_values(OrderRun &out, const double *y, const double *w, const uint8_t *wf,
                        const uint32_t *cells, int n, uint32_t flag) {
  for (int r = 0; r < n; ++r) {
    const uint32_t c = cells[r];
    if (c == UINT32_MAX || wf[r] != 2 || !std::isfinite(y[r])) continue;
    out.push(OrderValue{y[r], w ? w[r] : 1.0, c | flag});
  }
}

void Engine::accumulate_block(ChunkState &st, int ci, const uint32_t *cells, const ChunkState::Runs &runs,
                              const RowBlock &b, int n) {
  ChunkTable &t = st.tables[(size_t)ci];
  const Plan &p = *t.plan;
  const uint8_t *wf = st.wflag.data();
  const int64_t *use = st.use.data();
  const int32_t *weighted_before = st.weighted_before.data();
  const double *w = weight_col_ >= 0 ? b.num[weight_col_] : nullptr;
  const size_t nruns = runs.size();
  for (size_t j = 0; j < nruns; ++j) {
    const ChunkState::Run &u = runs[j];
    if (j + 16 < nruns) {
      __builtin_prefetch(&t.freq[runs[j + 16].cell]);
      __builtin_prefetch(&t.n34[runs[j + 16].cell]);
    }
    const int with_weight = weighted_before[u.to] - weighted_before[u.from];
    t.freq[u.cell] += u.to - u.from;
    t.n34[u.cell] += with_weight;
  }
  // Where the cells alternate (most runs are a row or two), the runs of each
  // cell are taken together, in their rows' order: every sum of a cell adds
  // the same rows in the same order, and the cell's accumulator stays at
  // hand across its runs.  Cells of a block are numbered near each other,
  // else the runs stay as they are.
  const ChunkState::Run *order = runs.begin();
  if (nruns > 1 && nruns * 2 > (size_t)n) {
    uint32_t lo = UINT32_MAX, hi = 0;
    for (const ChunkState::Run &u : runs) {
      lo = std::min(lo, u.cell);
      hi = std::max(hi, u.cell);
    }
    const size_t range = (size_t)(hi - lo) + 1;
    if (range <= 4 * nruns) {
      std::vector<uint32_t> &start = st.cell_starts;
      start.assign(range + 1, 0);
      for (const ChunkState::Run &u : runs) ++start[u.cell - lo + 1];
      for (size_t c = 1; c <= range; ++c) start[c] += start[c - 1];
      st.runs_by_cell.resize(nruns);
      ChunkState::Run *grouped = st.runs_by_cell.data();
      for (const ChunkState::Run &u : runs) grouped[start[u.cell - lo]++] = u;
      order = grouped;
    }
  }
  const ChunkState::Run *const order_end = order + nruns;
  const size_t na = p.accs.size(), nf = p.nfull, nc = p.ncount;
  if (!w && st.ones.size() < (size_t)n) st.ones.assign((size_t)n, 1.0);
  const double *ones_or_w = w ? w : st.ones.data();
  for (size_t k = 0; k < na; ++k) {
    const Plan::AccSlot &s = p.accs[k];
    if (!s.is_char && !s.values) {
      // Only counts and weight sums are asked of this variable.
      const double *y = b.num[s.col];
      const v2di abs_mask = {0x7FFFFFFFFFFFFFFFll, 0x7FFFFFFFFFFFFFFFll};
      const v2d inf = {HUGE_VAL, HUGE_VAL};
      for (const ChunkState::Run *ru = order; ru != order_end; ++ru) {
        const ChunkState::Run &u = *ru;
        const int e = u.to;
        CountAcc &a = t.counts[(size_t)u.cell * nc + (size_t)s.place];
        if (e - u.from == 1) {
          // One row (the cells of a crossing often alternate): the sums the
          // loops below form for it.
          const bool fin = std::isfinite(y[u.from]), use = wf[u.from] == 2, ok = fin & use;
          const double wi = ok ? ones_or_w[u.from] : 0.0;
          a.n += (double)ok;
          a.nmiss += (double)(use & !fin);
          a.bw += wi;
          a.bw2 += wi * wi;
          a.bn += ok;
          if (a.bn >= kBlock) count_fold(a);
          continue;
        }
        v2di cntv = {0, 0}, nmv = {0, 0};
        v2d swv = {0, 0}, sw2v = {0, 0};
        int i = u.from;
        // Two rows at a time: a lane counts when its value is finite and
        // its weight positive (else its weight is 0).
        for (; i + 1 < e; i += 2) {
          v2d x, wi;
          v2di used;
          std::memcpy(&x, &y[i], sizeof x);
          std::memcpy(&wi, &ones_or_w[i], sizeof wi);
          std::memcpy(&used, &use[i], sizeof used);
          const v2di fin = (v2di)((v2d)((v2di)x & abs_mask) < inf), ok = fin & used;
          const v2d wsel = (v2d)((v2di)wi & ok);
          cntv -= ok;
          nmv -= used & ~fin;
          swv += wsel;
          sw2v += wsel * wsel;
        }
        int64_t cnt = cntv[0] + cntv[1], nm = nmv[0] + nmv[1];
        double sw = swv[0] + swv[1], sw2 = sw2v[0] + sw2v[1];
        for (; i < e; ++i) {
          bool fin = std::isfinite(y[i]), use = wf[i] == 2;
          double wi = (fin & use) ? ones_or_w[i] : 0.0;
          cnt += fin & use;
          nm += use & !fin;
          sw += wi;
          sw2 += wi * wi;
        }
        a.n += (double)cnt;
        a.nmiss += (double)nm;
        a.bw += sw;
        a.bw2 += sw2;
        a.bn += (int32_t)std::min<int64_t>(cnt, kBlock);
        if (a.bn >= kBlock) count_fold(a);
      }
      continue;
    }
    if (s.is_char) {
      const int32_t len = col_info_[s.col].length;
      const char *col = b.chars[s.col];
      for (const ChunkState::Run *ru = order; ru != order_end; ++ru) {
        const ChunkState::Run &u = *ru;
        CountAcc &a = t.counts[(size_t)u.cell * nc + (size_t)s.place];
        for (int r = u.from; r < u.to; ++r) {
          if (wf[r] != 2) continue;
          if (len == 1 ? col[r] == ' ' || col[r] == '\0' : all_blank(col + (size_t)r * len, len))
            a.nmiss += 1;
          else
            acc_add_count(a, ones_or_w[r]);
        }
      }
      continue;
    }
    // Runs of at most a block of rows.
    const double *y = b.num[s.col];
    for (size_t j = 0; j < nruns;) {
      const ChunkState::Run &u = order[j];
      // Rows of scattered cells: fetch the accumulator of a later run early,
      // every cache line of it (a one-row run writes the open block's sums at
      // its end, and an accumulator need not start a line).
      if (j + 8 < nruns) {
        const char *ahead = reinterpret_cast<const char *>(&t.accs[(size_t)order[j + 8].cell * nf + (size_t)s.place]);
        for (size_t off = 0; off < sizeof(Acc); off += 64) __builtin_prefetch(ahead + off);
        __builtin_prefetch(ahead + sizeof(Acc) - 1);
      }
      Acc &a = t.accs[(size_t)u.cell * nf + (size_t)s.place];
      if (u.to - u.from == 1) {
        const ChunkState::Run *next = s.sq ? add_single_rows<true>(a, y, ones_or_w, use, order + j, order_end)
                                           : add_single_rows<false>(a, y, ones_or_w, use, order + j, order_end);
        j = (size_t)(next - order);
        continue;
      }
      for (int r = u.from; r < u.to; r += kBlock) {
        if (s.sq)
          add_run<true>(a, y, ones_or_w, use, r, std::min(u.to, r + kBlock));
        else
          add_run<false>(a, y, ones_or_w, use, r, std::min(u.to, r + kBlock));
      }
      ++j;
    }
  }
  const size_t np = p.pairs.size();
  for (size_t k = 0; k < np; ++k) {
    const double *x = b.num[p.pairs[k].col_x], *y = b.num[p.pairs[k].col_y];
    const double Kx = shift_[(size_t)p.pairs[k].col_x], Ky = shift_[(size_t)p.pairs[k].col_y];
    for (int r = 0; r < n; ++r) {
      uint32_t c = cells[r];
      if (c == UINT32_MAX || wf[r] != 2 || !std::isfinite(x[r]) || !std::isfinite(y[r])) continue;
      PairAcc &pa = t.pairs[(size_t)c * np + k];
      double wi = w ? w[r] : 1.0;
      // A row that would carry the block past its anchor starts the next
      // one (see kAnchorRatio).
      if (pa.bn > 0 && !(pa.bw + wi <= kAnchorRatio * pa.Ka)) pair_fold(pa);
      if (pa.bn == 0) {
        // The block's shifts: the running means, or, when the rows folded
        // weigh too little beside this one, its values.
        const double W = pa.W.value();
        const bool some = W > 0 && wi <= kAnchorRatio * W;
        pa.Kx = some ? pa.mx.hi : x[r];
        pa.Ky = some ? pa.my.hi : y[r];
        pa.Ka = some ? W : wi;
      }
      pa.n += 1;
      pa.b += wi * wi * x[r] * y[r];
      pa.bv += wi * wi * (x[r] - Kx) * (y[r] - Ky);
      const double dx = x[r] - pa.Kx, dy = y[r] - pa.Ky, wq = wi * wi;
      pa.bw += wi;
      pa.bwx += wi * dx;
      pa.bwy += wi * dy;
      pa.bq += wq;
      pa.bqx += wq * dx;
      pa.bqy += wq * dy;
      pa.bqxy += wq * dx * dy;
      if (++pa.bn == kBlock) pair_fold(pa);
    }
  }
  const size_t nv = p.vals.size();
  for (size_t k = 0; k < nv; ++k) {
    const double *x = b.num[p.vals[k].col];
    for (int r = 0; r < n; ++r) {
      uint32_t c = cells[r];
      if (c == UINT32_MAX) continue;
      ValCell &vc = t.vals[(size_t)c * nv + k];
      if (vc.row != UINT64_MAX) continue;
      if (!std::isnan(x[r]) || p.vals[k].missing_counts) {
        vc.value = x[r];
        vc.row = st.row_ordinal + (uint64_t)r;
      }
    }
  }
  // A root whose derived crossing keeps its order slots' values keeps none.
  if (crossings_[(size_t)ci].values_of >= 0) return;
  for (size_t k = 0; k < p.ords.size(); ++k) keep_values(t.order_values[k], b.num[p.ords[k].col], w, wf, cells, n, 0);
}

// The bytes of a text of at most 8 bytes as a number (as memcpy into 0).
static inline uint64_t packed_bytes(const char *p, size_t len) {
  uint64_t v = 0;
  switch (len) {
    case 1: v = (uint8_t)p[0]; break;
    case 2: std::memcpy(&v, p, 2); break;
    case 3: std::memcpy(&v, p, 3); break;
    case 4: std::memcpy(&v, p, 4); break;
    case 5: std::memcpy(&v, p, 5); break;
    case 6: std::memcpy(&v, p, 6); break;
    case 7: std::memcpy(&v, p, 7); break;
    default: std::memcpy(&v, p, 8); break;
  }
  return v;
}

// The level of every row of a block for one class variable (column by
// column: each distinct raw value of a run is looked up once), and the rows
// it rejects.
void Engine::levels_of_column(ChunkState &st, const ClassVar &v, int vi, const RowBlock &b, int n, uint32_t *ids,
                              uint64_t *invalid) {
  LevelTable &lt = st.levels[(size_t)vi];
  const uint64_t bit = 1ull << (vi % 64);
  uint64_t *inv = invalid + (size_t)(vi / 64) * n;
  if (v.info.numeric) {
    const double *x = b.num[v.col];
    const bool keep_missing = v.missing_level, positive_only = v.positive_only;
    if (!v.needs_levels) {
      for (int r = 0; r < n; ++r) {
        bool bad = std::isnan(x[r]) ? !keep_missing : (positive_only && !(x[r] > 0));
        if (bad) inv[r] |= bit;
      }
      return;
    }
    // The previous row's value, its level and whether it is missing.
    uint64_t prev_bits = 0;
    uint32_t prev_id = UINT32_MAX;
    bool prev_miss = false;
    for (int r = 0; r < n; ++r) {
      uint64_t bits = std::bit_cast<uint64_t>(x[r]);
      bool miss;
      uint32_t id;
      if (prev_id != UINT32_MAX && bits == prev_bits) {
        id = prev_id;
        miss = prev_miss;
      } else if (const LevelTable::Recent &e = lt.recent[LevelTable::recent_slot(bits)]; e.set && e.bits == bits) {
        id = e.id;
        miss = e.missing;
      } else {
        id = recent_level(st, v, lt, b, r, bits, &miss);
      }
      prev_bits = bits;
      prev_id = id;
      prev_miss = miss;
      bool bad = (miss && !keep_missing) || (!miss && positive_only && !(x[r] > 0));
      if (bad)
        inv[r] |= bit;
      else
        ids[r] = id;
    }
    return;
  }
  const size_t len = (size_t)v.info.length;
  const char *col = b.chars[v.col];
  const bool keep_missing = v.missing_level;
  // Texts of at most 8 bytes, by their bytes as a number (pack).
  auto short_texts = [&](auto pack) {
    for (int r = 0; r < n; ++r) {
      const uint64_t packed = pack(col + (size_t)r * len);
      bool miss;
      uint32_t id;
      if (const LevelTable::Recent &e = lt.recent[LevelTable::recent_slot(packed)]; e.set && e.bits == packed) {
        id = e.id;
        miss = e.missing;
      } else {
        id = recent_level(st, v, lt, b, r, packed, &miss);
      }
      if (miss && !keep_missing)
        inv[r] |= bit;
      else
        ids[r] = id;
    }
  };
  if (len == 1) {
    short_texts([](const char *p) { return (uint64_t)(uint8_t)*p; });
  } else if (len <= 8) {
    short_texts([len](const char *p) { return packed_bytes(p, len); });
  } else {
    for (int r = 0; r < n; ++r) {
      bool miss;
      const uint32_t id = level_of(st, v, lt, b, r, &miss);
      if (miss && !keep_missing)
        inv[r] |= bit;
      else
        ids[r] = id;
    }
  }
}

// level_of through the values met last (`bits`: the row's raw value).
uint32_t Engine::recent_level(ChunkState &st, const ClassVar &v, LevelTable &lt, const RowBlock &b, int r,
                              uint64_t bits, bool *missing) {
  LevelTable::Recent &e = lt.recent[LevelTable::recent_slot(bits)];
  if (e.set && e.bits == bits) {
    *missing = e.missing;
    return e.id;
  }
  const uint32_t id = level_of(st, v, lt, b, r, missing);
  e = LevelTable::Recent{bits, id, *missing, true};
  return id;
}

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

void Engine::process_block(ChunkState &st, const RowBlock &source_block) {
  const RowBlock &b = weigh_block(st, source_block);
  const size_t nw = mask_words_;
  const int n = b.rows;
  st.root_cells.resize(roots_.size() * (size_t)n);
  st.derived_cells.assign(deriveds_.size() * (size_t)n, UINT32_MAX);
  st.root_hits.assign(roots_.size(), 0);
  st.derived_hits.assign(deriveds_.size(), 0);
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
  st.root_runs.resize(roots_.size());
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
  // Cells of the crossings accumulated row by row.
  for (int i : cells_order_) {
    const Crossing &c = crossings_[roots_[(size_t)i]];
    st.key_cols.clear();
    for (int k : c.key_vars) st.key_cols.push_back(row_ids + (size_t)k * n);
    const uint32_t *prefix_cells = c.prefix_root >= 0 ? st.root_cells.data() + (size_t)c.prefix_root * n : nullptr;
    auto enters_c = [&](int r) { return enters(c, r); };
    uint32_t *cells = st.root_cells.data() + (size_t)i * n;
    ChunkTable &t = st.tables[(size_t)roots_[(size_t)i]];
    st.root_hits[(size_t)i] =
        rejects ? cells_of_rows<true>(t, st.key_cols, prefix_cells, any.data(), n, enters_c, tuple, cells,
                                      st.root_runs[(size_t)i])
                : cells_of_rows<false>(t, st.key_cols, prefix_cells, any.data(), n, enters_c, tuple, cells,
                                       st.root_runs[(size_t)i]);
  }
  // A derived crossing takes a row of its own only when the row enters it
  // but not its parent, which needs some rejecting class variable.
  for (int r = 0; r < n; ++r) {
    if (!any[r]) continue;
    for (size_t i = 0; i < deriveds_.size(); ++i) {
      const Crossing &c = crossings_[deriveds_[i]];
      if (enters(c, r) && !enters(crossings_[c.parent], r)) {
        const size_t nk = c.key_vars.size();
        for (size_t k = 0; k < nk; ++k) tuple[k] = row_ids[(size_t)c.key_vars[k] * n + r];
        st.derived_cells[i * n + r] = st.tables[(size_t)deriveds_[i]].find_or_add(tuple);
        ++st.derived_hits[i];
      }
    }
  }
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
      keep_values(t.order_values[k], b.num[c.plan.ords[k].col], w, st.wflag.data(), st.root_cells.data() + pi * n, n,
                  kParentCell);
  }
  // Tables that no row of the block entered are skipped (derived crossings
  // usually take no rows of their own).
  for (size_t i = 0; i < roots_.size(); ++i)
    if (st.root_hits[i])
      accumulate_block(st, roots_[i], st.root_cells.data() + i * n, st.root_runs[i], b, n);
  for (size_t i = 0; i < deriveds_.size(); ++i) {
    if (!st.derived_hits[i]) continue;
    const uint32_t *cells = st.derived_cells.data() + i * n;
    st.runs.start();
    for (int r = 0; r < n; ++r)
      if (cells[r] != UINT32_MAX) st.runs.add(cells[r], r);
    accumulate_block(st, deriveds_[i], cells, st.runs, b, n);
  }
  st.row_ordinal += (uint64_t)n;
  st.rows += n;
}

// The shift of a numeric column: its first value in the BY group that
// counts (a finite value with a positive weight), before any cell sums it.
void Engine::find_shifts(const uint8_t *wflag, const RowBlock &b, int n) {
  for (size_t c = 0; c < col_info_.size(); ++c) {
    if (shift_set_[c] || !col_info_[c].numeric || (int)c == weight_col_ || !b.num[c]) continue;
    const double *y = b.num[c];
    for (int r = 0; r < n; ++r)
      if (wflag[r] == 2 && std::isfinite(y[r])) {
        shift_[c] = y[r];
        shift_set_[c] = 1;
        break;
      }
  }
}

// The first counted value of every numeric column in a chunk's rows, which
// merge_chunk makes the shift of the columns that have none yet (the chunks
// are merged in data order).
void Engine::first_values(ChunkState &st, const uint8_t *wflag, const RowBlock &b, int n) {
  for (size_t c = 0; c < col_info_.size(); ++c) {
    if (st.first_set[c] || !col_info_[c].numeric || (int)c == weight_col_ || !b.num[c]) continue;
    const double *y = b.num[c];
    for (int r = 0; r < n; ++r)
      if (wflag[r] == 2 && std::isfinite(y[r])) {
        st.first[c] = y[r];
        st.first_set[c] = 1;
        --st.shifts_open;
        break;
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
  auto all_found = [&] {
    for (size_t c = 0; c < needed.size(); ++c)
      if (needed[c] && !shift_set_[c]) return false;
    return true;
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
      const RowBlock &wb = weigh_block(scratch, b);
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
  for (size_t ci = 0; ci < crossings_.size(); ++ci)
    st.tables[ci].reset(&crossings_[ci].plan, (int)crossings_[ci].key_vars.size());
  st.tuple.assign(tuple_.size(), 0);
  st.first.assign(col_info_.size(), 0);
  st.first_set.assign(col_info_.size(), 0);
  st.shifts_open = 0;
  for (size_t c = 0; c < col_info_.size(); ++c)
    if (col_info_[c].numeric && (int)c != weight_col_) ++st.shifts_open;
  st.row_ordinal = first_row;
  st.rows = 0;
}

// Folds the sums of cell c of a chunk and merges them into cell d of the
// group's table (copies them into a cell the group did not have yet).
void Engine::merge_cell_sums(Table &dst, uint32_t d, bool fresh, ChunkTable &src, uint32_t c) {
  const Plan &p = *src.plan;
  const size_t na = p.accs.size(), np = p.pairs.size(), nv = p.vals.size();
  const size_t nf = p.nfull, nc = p.ncount;
  dst.freq[d] += src.freq[c];
  dst.n34[d] += src.n34[c];
  for (size_t k = 0; k < na; ++k) {
    const Plan::AccSlot &sl = p.accs[k];
    if (sl.counts()) {
      CountAcc &a = src.counts[c * nc + (size_t)sl.place];
      count_fold(a);
      CountSums &x = dst.counts[d * nc + (size_t)sl.place];
      if (fresh) {
        x = CountSums{a.n, a.nmiss, a.sw, a.sw2};
      } else {
        x.n += a.n;
        x.nmiss += a.nmiss;
        x.sw.add(a.sw);
        x.sw2.add(a.sw2);
      }
      continue;
    }
    Acc &a = src.accs[c * nf + (size_t)sl.place];
    acc_fold(a);
    if (fresh)
      dst.accs[d * nf + (size_t)sl.place] = static_cast<const Sums &>(a);
    else
      acc_merge(dst.accs[d * nf + (size_t)sl.place], a);
  }
  for (size_t k = 0; k < np; ++k) {
    PairAcc &q = src.pairs[c * np + k];
    pair_fold(q);
    PairSums &x = dst.pairs[d * np + k];
    if (fresh)
      x = static_cast<const PairSums &>(q);
    else
      pair_merge(x, q);
  }
  for (size_t k = 0; k < nv; ++k) {
    const ValCell &y = src.vals[c * nv + k];
    ValCell &x = dst.vals[d * nv + k];
    if (y.row < x.row) x = y;
  }
}

// Adds a chunk's cells to the group's, in their order.
void Engine::merge_table(Table &dst, ChunkTable &src, const std::vector<int> &key_vars,
                         const std::vector<std::vector<uint32_t>> &level_map, std::vector<uint32_t> &cell_map,
                         const std::vector<uint32_t> *parent_map) {
  const int nk = src.nkeys;
  uint32_t *key = tuple_.data();
  cell_map.resize(src.ncells);
  for (uint32_t c = 0; c < src.ncells; ++c) {
    bool fresh = false;
    for (int j = 0; j < nk; ++j) {
      const size_t vi = (size_t)key_vars[(size_t)j];
      key[j] = level_map[vi][src.keys[(size_t)c * nk + j]];
      fresh |= key[j] >= levels_before_[vi];
    }
    const uint32_t before = dst.ncells;
    const uint32_t d = fresh ? dst.add_new(key) : dst.find_or_add(key);
    cell_map[c] = d;
    merge_cell_sums(dst, d, d >= before, src, c);
  }
  dst.last = UINT32_MAX;
  if (!src.plan->ords.empty()) keep_order_values(dst, src, cell_map, parent_map);
}

// Adds a chunk's order values to the group's columns (in the chunk's row
// order, each with its cell in the group's numbering: the column takes over
// the chunk's pages); when the columns of all the crossings together pass
// the budget, they go to utility files.
bool Engine::keep_order_values(Table &dst, ChunkTable &src, const std::vector<uint32_t> &cell_map,
                               const std::vector<uint32_t> *parent_map) {
  for (size_t k = 0; k < src.order_values.size(); ++k) {
    OrderRun &run = src.order_values[k];
    for (const OrderPageFill &p : run.pages())
      for (OrderValue *e = p.values, *end = p.values + p.count; e != end; ++e)
        e->cell = e->cell & kParentCell ? (*parent_map)[e->cell & ~kParentCell] | kParentCell : cell_map[e->cell];
    if (order_failed_)
      run.clear();
    else if (!dst.columns[k].take(run))
      order_failed_ = true;
  }
  if (order_spilled_ || order_failed_) return !order_failed_;
  int64_t bytes = 0;
  for (Crossing &c : crossings_)
    for (Table *t : {&c.base, &c.residual})
      for (const OrderValues &col : t->columns) bytes += (int64_t)col.bytes();
  if (bytes <= order_budget_) return true;
  order_spilled_ = true;
  qum::data::message(kGroup, 21, (long long)order_budget_);
  for (Crossing &c : crossings_)
    for (Table *t : {&c.base, &c.residual})
      for (OrderValues &col : t->columns)
        if (!col.spill()) order_failed_ = true;
  return !order_failed_;
}

int32_t Engine::sort_order_columns() {
  if (order_failed_) return status(ST_ORDER_FILE);
  const int threads = qum::thread_count();
  for (Crossing &c : crossings_) {
    // A derived crossing's values: from its parent's cells and its own rows'
    // cells to the cells aggregated from them.
    if (!c.root && c.cells != &c.base) {
      // It shows the cells of another derived crossing with the same slots,
      // whose columns hold the same values.
      c.residual.columns.clear();
    } else if (!c.root && !c.plan.ords.empty()) {
      const Crossing &p = crossings_[(size_t)c.parent];
      const int nk = c.base.nkeys;
      std::vector<uint32_t> key((size_t)nk + 1), from_parent(p.base.ncells), from_own(c.residual.ncells);
      for (uint32_t pc = 0; pc < p.base.ncells; ++pc) {
        for (int j = 0; j < nk; ++j) key[(size_t)j] = p.base.keys[(size_t)pc * p.base.nkeys + c.parent_col[(size_t)j]];
        from_parent[pc] = c.base.ready_index().find(key.data(), c.base.keys, nk);
      }
      for (uint32_t rc = 0; rc < c.residual.ncells; ++rc)
        from_own[rc] = c.base.ready_index().find(c.residual.keys.data() + (size_t)rc * nk, c.base.keys, nk);
      c.base.columns = std::move(c.residual.columns);
      c.residual.columns.clear();
      if (c.parent_cells) {
        // The parent's cells kept, its own rows' cells after them; sorted on
        // those, the values equal in value and weight but of other cells
        // change places only, which changes no sum.
        const uint32_t np = p.base.ncells;
        c.value_cell = std::move(from_parent);
        c.value_cell.insert(c.value_cell.end(), from_own.begin(), from_own.end());
        for (OrderValues &col : c.base.columns)
          if (!col.remap_cells([&](uint32_t x) { return x & kParentCell ? x & ~kParentCell : np + x; }, threads))
            return status(ST_ORDER_FILE);
      } else {
        for (OrderValues &col : c.base.columns)
          if (!col.remap_cells(
                  [&](uint32_t x) { return x & kParentCell ? from_parent[x & ~kParentCell] : from_own[x]; }, threads))
            return status(ST_ORDER_FILE);
      }
    }
    for (OrderValues &col : c.base.columns)
      if (!col.sort(threads)) return status(ST_ORDER_FILE);
  }
  return 0;
}

// Adds a chunk to the BY group: its new levels (in their order of first
// appearance), then its cells (those of the crossings merged in parts are
// left to merge_part).
void Engine::merge_chunk(ChunkState &st) {
  st.group_level.resize(cvars_.size());
  levels_before_.resize(cvars_.size());
  for (size_t vi = 0; vi < cvars_.size(); ++vi) {
    ClassVar &v = cvars_[vi];
    levels_before_[vi] = (uint32_t)v.levels.size();
    const std::vector<Level> &local = st.levels[vi].levels;
    std::vector<uint32_t> &map = st.group_level[vi];
    map.resize(local.size());
    // The first chunk of a pass on threads tells how many levels the group
    // may have (as merge_chunk's tables).
    // (The index of their texts gets room for as many, up to
    // kIndexRoom, so that it is not rehashed at each doubling.)
    if (v.levels.empty() && group_chunks_ > 1) {
      v.levels.reserve(local.size() * (size_t)group_chunks_);
      v.text_index.reserve(std::min(local.size() * (size_t)group_chunks_, Table::kIndexRoom));
    }
    for (size_t id = 0; id < local.size(); ++id) {
      const Level &l = local[id];
      uint32_t g = v.text_index.find(l.text, v.levels);
      if (g == UINT32_MAX) {
        g = (uint32_t)v.levels.size();
        v.levels.push_back(l);
        v.levels.back().used = false;
        v.text_index.insert(g, v.levels);
      }
      if (l.used) v.levels[g].used = true;
      map[id] = g;
    }
  }
  for (size_t c = 0; c < st.first_set.size(); ++c)
    if (st.first_set[c] && !shift_set_[c]) {
      shift_[c] = st.first[c];
      shift_set_[c] = 1;
    }
  chunk_cells_.resize(crossings_.size());
  st.group_cell.resize(crossings_.size());
  st.new_from.resize(crossings_.size());
  for (int ci : parted_) {
    // The chunk's cells numbered in the group's table, their sums left to
    // the parts (merge_part).
    Table &dst = crossings_[ci].base;
    const ChunkTable &src = st.tables[(size_t)ci];
    const std::vector<int> &key_vars = crossings_[ci].key_vars;
    const int nk = src.nkeys;
    std::vector<uint32_t> &cells = st.group_cell[(size_t)ci];
    cells.resize(src.ncells);
    st.new_from[(size_t)ci] = dst.ncells;
    // The keys and their hashes first, so that the index's slots (scattered
    // over a large table) are asked of memory some cells ahead of their use.
    chunk_keys_.resize((size_t)src.ncells * (size_t)nk);
    chunk_hashes_.resize(src.ncells);
    chunk_fresh_.resize(src.ncells);
    for (uint32_t c = 0; c < src.ncells; ++c) {
      uint32_t *key = chunk_keys_.data() + (size_t)c * nk;
      bool fresh = false;
      for (int j = 0; j < nk; ++j) {
        const size_t vi = (size_t)key_vars[(size_t)j];
        key[j] = st.group_level[vi][src.keys[(size_t)c * nk + j]];
        fresh |= key[j] >= levels_before_[vi];
      }
      chunk_hashes_[c] = KeyIndex::hash(key, nk);
      chunk_fresh_[c] = fresh;
    }
    constexpr uint32_t kAhead = 16;
    const KeyIndex &index = dst.ready_index();
    for (uint32_t c = 0; c < std::min(kAhead, src.ncells); ++c) index.prefetch(chunk_hashes_[c]);
    for (uint32_t c = 0; c < src.ncells; ++c) {
      if (c + kAhead < src.ncells) index.prefetch(chunk_hashes_[c + kAhead]);
      const uint32_t *key = chunk_keys_.data() + (size_t)c * nk;
      cells[c] = chunk_fresh_[c] ? dst.add_new(key, true, chunk_hashes_[c]) : dst.find_or_add(key, true, chunk_hashes_[c]);
    }
    dst.last = UINT32_MAX;
  }
  for (int ci : roots_) {
    if (std::find(parted_.begin(), parted_.end(), ci) != parted_.end()) continue;
    // The first chunk of a pass on threads tells how many cells the group
    // may have (its cells in every chunk, at most a chunk's rows each): the
    // arrays of whole cells get that room, untouched, so that they are not
    // copied as they grow.
    Table &dst = crossings_[ci].base;
    if (dst.ncells == 0 && group_chunks_ > 1)
      dst.reserve_cells((size_t)std::min<int64_t>((int64_t)st.tables[(size_t)ci].ncells, qum::chunk_shape().chunk_rows) *
                        (size_t)group_chunks_);
    merge_table(dst, st.tables[(size_t)ci], crossings_[ci].key_vars, st.group_level, chunk_cells_[(size_t)ci], nullptr);
  }
  for (int ci : deriveds_)
    merge_table(crossings_[ci].residual, st.tables[(size_t)ci], crossings_[ci].key_vars, st.group_level,
                chunk_cells_[(size_t)ci], &chunk_cells_[(size_t)crossings_[ci].parent]);
}

// A root crossing whose chunks hold many cells (a sixteenth of a chunk's
// rows in the first) has its sums merged in parts, unless some crossing keeps
// order values (their cells are numbered as the chunks are merged).
bool Engine::start_parts(const ChunkState &first, int parts) {
  parted_.clear();
  parted_room_.clear();
  if (parts < 2) return false;
  for (const Crossing &c : crossings_)
    if (!c.plan.ords.empty()) return false;
  const int64_t chunk_rows = qum::chunk_shape().chunk_rows;
  for (int ci : roots_) {
    const int64_t cells = first.tables[(size_t)ci].ncells;
    if (crossings_[ci].key_vars.empty() || cells * 16 < chunk_rows) continue;
    parted_.push_back(ci);
    parted_room_.push_back(0);
  }
  room_for(first);
  return !parted_.empty();
}

bool Engine::has_room_for(const ChunkState &st) const {
  for (size_t r = 0; r < parted_.size(); ++r)
    if (crossings_[parted_[r]].base.ncells + (size_t)st.tables[(size_t)parted_[r]].ncells > parted_room_[r]) return false;
  return true;
}

// Room for the cells the group may have, as merge_chunk gives its tables
// (the cells of the chunk in every chunk), or twice the room there was.
void Engine::room_for(const ChunkState &st) {
  for (size_t r = 0; r < parted_.size(); ++r) {
    Table &dst = crossings_[parted_[r]].base;
    const size_t cells = st.tables[(size_t)parted_[r]].ncells;
    size_t &room = parted_room_[r];
    room = std::max({2 * room, dst.ncells + cells,
                     (size_t)std::min<int64_t>((int64_t)cells, qum::chunk_shape().chunk_rows) * (size_t)group_chunks_});
    dst.reserve_cells(room, true);
  }
}

// The cells of a root of parted_ are numbered by merge_chunk, in order of
// first appearance; part p of `parts` takes the sums of the cells whose
// numbers fall in it, chunk after chunk, so that each cell gets the same
// sums merged in the same order as merge_table gives it.  (The parts are
// runs of 64 cells in turn, apart in memory.)
void Engine::merge_part(int part, int parts, ChunkState &st) {
  for (int ci : parted_) {
    ChunkTable &src = st.tables[(size_t)ci];
    Table &dst = crossings_[ci].base;
    const std::vector<uint32_t> &cells = st.group_cell[(size_t)ci];
    const uint32_t new_from = st.new_from[(size_t)ci];
    for (uint32_t c = 0; c < src.ncells; ++c) {
      const uint32_t d = cells[c];
      if ((int)((d >> 6) % (uint32_t)parts) == part) merge_cell_sums(dst, d, d >= new_from, src, c);
    }
  }
}

// The rows of `b` from row `from`, `n` of them.
static RowBlock slice(const RowBlock &b, int32_t from, int32_t n, const std::vector<VarInfo> &cols) {
  RowBlock part;
  part.rows = n;
  part.num.assign(b.num.size(), nullptr);
  part.chars.assign(b.chars.size(), nullptr);
  for (size_t i = 0; i < b.num.size(); ++i)
    if (b.num[i]) part.num[i] = b.num[i] + from;
  for (size_t i = 0; i < b.chars.size(); ++i)
    if (b.chars[i]) part.chars[i] = b.chars[i] + (size_t)from * (size_t)cols[i].length;
  return part;
}

// One reader of the whole group (next_block): its rows cut into chunks here.
int32_t Engine::run_sequential() {
  group_chunks_ = 0;
  const int64_t chunk_rows = qum::chunk_shape().chunk_rows;
  ChunkState &st = solo();
  begin_chunk(st, 0);
  RowBlock b;
  for (;;) {
    int32_t n = source_->next_block(&b);
    if (n < 0) return status(ST_READ_FAILED);
    if (n == 0) break;
    b.rows = n;
    for (int32_t done = 0; done < n;) {
      int32_t take = (int32_t)std::min<int64_t>(n - done, chunk_rows - st.rows);
      process_block(st, take == n ? b : slice(b, done, take, col_info_));
      done += take;
      if (st.rows == chunk_rows) {
        merge_chunk(st);
        begin_chunk(st, st.row_ordinal);
      }
    }
  }
  if (st.rows > 0) merge_chunk(st);
  return 0;
}

int32_t Engine::run_chunks(int64_t chunks, size_t *freed) {
  group_chunks_ = chunks;
  const int threads = (int)std::min<int64_t>(std::max(qum::thread_count(), 1), chunks);
  std::vector<std::unique_ptr<ChunkRows>> readers((size_t)threads);
  for (auto &r : readers)
    if (!(r = source_->chunk_reader())) return status(ST_READ_FAILED);
  int32_t failure = 0;
  if (!fix_shifts(*readers[0], chunks, &failure)) {
    group_chunks_ = 0;
    if (failure < 0) {
      readers[0]->report_failure();
      return failure;
    }
    shift_.assign(col_info_.size(), 0);
    shift_set_.assign(col_info_.size(), 0);
    return run_sequential();
  }
  shifts_fixed_ = true;
  auto summarise = [&](ChunkState &st, ChunkRows &rows, int64_t k) -> int32_t {
    uint64_t first = 0;
    if (rows.start(k, &first) < 0) return status(ST_READ_FAILED);
    begin_chunk(st, first);
    RowBlock b;
    for (;;) {
      int32_t n = rows.next_block(&b);
      if (n < 0) return status(ST_READ_FAILED);
      if (n == 0) return 0;
      b.rows = n;
      process_block(st, b);
    }
  };
  if (threads == 1) {
    ChunkState &st = solo();
    for (int64_t k = 0; k < chunks; ++k) {
      int32_t r = summarise(st, *readers[0], k);
      if (r < 0) {
        readers[0]->report_failure();
        return r;
      }
      merge_chunk(st);
    }
    return 0;
  }

  // Threads summarise chunks in increasing order; this thread merges them in
  // that order.  At most `window` chunks are ahead of the merge (several per
  // thread, so that a thread the system holds back does not stop the others
  // at the next chunk to merge), and a new chunk state is made only while
  // all of them together stay within the budget (a chunk whose rows spread
  // over many cells has a large one).
  //
  // With many cells a chunk (start_parts), this thread merges a chunk's
  // levels only, and the cells are merged in parts: a thread that finds a
  // part idle with chunks to merge takes them (before new chunks to
  // summarise), so that each part merges the chunks in order, one thread at
  // a time.  A chunk's state is free once every part has merged it.
  const int64_t window = 2 * (int64_t)threads;
  constexpr size_t kStateBudget = size_t(32) << 20;
  struct Done {
    std::unique_ptr<ChunkState> st;
    int32_t status = 0;
    int worker = 0;
    bool ready = false;
  };
  std::vector<Done> done((size_t)window);
  std::vector<std::unique_ptr<ChunkState>> spare;
  std::vector<size_t> counted;  // per state made: the bytes it was counted with
  size_t made = 0, state_bytes = 0;
  int64_t next = 0, merged = 0;
  bool stop = false;
  // The merge in parts: the chunks whose levels are merged (their states
  // held until every part has merged them), and per part the chunks it has
  // merged and whether a thread is merging it.
  bool in_parts = false;
  int64_t leveled = 0;
  std::vector<std::unique_ptr<ChunkState>> held((size_t)window);
  std::vector<int64_t> part_done((size_t)threads, 0);
  std::vector<uint8_t> part_busy((size_t)threads, 0);
  std::mutex mu;
  std::condition_variable cv;
  // Merges the chunks waiting for an idle part, if any (called and left with
  // the lock held): whether there were some.
  auto merge_a_part = [&](std::unique_lock<std::mutex> &lk) {
    if (!in_parts) return false;
    for (int p = 0; p < threads; ++p) {
      if (part_busy[(size_t)p] || part_done[(size_t)p] >= leveled) continue;
      part_busy[(size_t)p] = 1;
      const int64_t from = part_done[(size_t)p], to = leveled;
      lk.unlock();
      // The states of these chunks stay in `held` until this part has
      // merged them (merging allocates nothing).
      for (int64_t k = from; k < to; ++k) merge_part(p, threads, *held[(size_t)(k % window)]);
      lk.lock();
      part_busy[(size_t)p] = 0;
      part_done[(size_t)p] = to;
      const int64_t all = *std::min_element(part_done.begin(), part_done.end());
      for (; merged < all; ++merged) spare.push_back(std::move(held[(size_t)(merged % window)]));
      cv.notify_all();
      return true;
    }
    return false;
  };
  auto worker = [&](int w) {
    for (;;) {
      std::unique_ptr<ChunkState> st;
      int64_t k;
      {
        std::unique_lock<std::mutex> lk(mu);
        for (;;) {
          if (stop) return;
          if (merge_a_part(lk)) continue;
          if (next >= chunks) {
            // Idle parts wait for the levels of the chunks still to merge.
            if (!in_parts || merged >= chunks) return;
          } else if (next - merged < window && (!spare.empty() || made == 0 || state_bytes < kStateBudget)) {
            break;
          }
          cv.wait(lk);
        }
        k = next++;
        if (!spare.empty()) {
          st = std::move(spare.back());
          spare.pop_back();
        } else {
          st = std::make_unique<ChunkState>();
          st->id = made++;
          counted.push_back(0);
        }
      }
      int32_t r;
      try {
        r = summarise(*st, *readers[(size_t)w], k);
      } catch (const std::bad_alloc &) {
        r = status(ST_NO_MEMORY);
      } catch (...) {
        r = status(ST_READ_FAILED);
      }
      size_t bytes = st->bytes();
      std::lock_guard<std::mutex> g(mu);
      state_bytes += bytes - counted[st->id];
      counted[st->id] = bytes;
      done[(size_t)(k % window)] = Done{std::move(st), r, w, true};
      cv.notify_all();
    }
  };
  // The threads end however this function is left.
  qum::StoppableThreads pool(mu, cv, stop);
  if (pool.start(threads, worker) == 0) return status(ST_NO_MEMORY);
  for (int64_t k = 0; k < chunks; ++k) {
    Done d;
    {
      std::unique_lock<std::mutex> lk(mu);
      // This thread merges parts too while it waits.
      while (!done[(size_t)(k % window)].ready)
        if (!merge_a_part(lk)) cv.wait(lk);
      d = std::move(done[(size_t)(k % window)]);
      done[(size_t)(k % window)].ready = false;
    }
    if (d.status < 0) {
      pool.stop();
      if (d.status == status(ST_READ_FAILED)) readers[(size_t)d.worker]->report_failure();
      return d.status;
    }
    if (k == 0) {
      const bool parts = start_parts(*d.st, threads);
      std::lock_guard<std::mutex> g(mu);
      in_parts = parts;
    } else if (in_parts && !has_room_for(*d.st)) {
      // The tables' arrays move as they get more room: once no part merges.
      std::unique_lock<std::mutex> lk(mu);
      auto busy = [&] {
        for (int p = 0; p < threads; ++p)
          if (part_busy[(size_t)p] || part_done[(size_t)p] < leveled) return true;
        return false;
      };
      while (busy())
        if (!merge_a_part(lk)) cv.wait(lk);
      room_for(*d.st);
    }
    merge_chunk(*d.st);
    std::lock_guard<std::mutex> g(mu);
    if (in_parts) {
      held[(size_t)(k % window)] = std::move(d.st);
      leveled = k + 1;
    } else {
      ++merged;
      spare.push_back(std::move(d.st));
    }
    cv.notify_all();
  }
  {
    std::unique_lock<std::mutex> lk(mu);
    while (merged < chunks)
      if (!merge_a_part(lk)) cv.wait(lk);
  }
  *freed = state_bytes;
  pool.stop();
  // The chunk states are freed on a thread of their own: unmapping their
  // memory takes a while that the group's estimation need not wait for.
  try {
    std::thread([states = std::move(spare)]() mutable { states.clear(); }).detach();
  } catch (...) {
    // Without a thread they are freed here.
  }
  return 0;
}

int32_t Engine::run() {
  if (!ended_) return status(ST_PHASE);
  int32_t st = reset();
  if (st < 0) return st;
  size_t maxk = 1;
  for (Crossing &c : crossings_) {
    maxk = std::max(maxk, c.key_vars.size());
    c.base.reset(&c.plan, (int)c.key_vars.size());
    c.residual.reset(&c.plan, (int)c.key_vars.size());
  }
  order_budget_ = qum::memsize();
  order_spilled_ = order_failed_ = false;
  tuple_.assign(maxk, 0);
  repweight_divisor_ = repweight_count_ && *repweight_count_ >= 1 ? *repweight_count_ : (double)repweight_cols_.size();
  shift_.assign(col_info_.size(), 0);
  shift_set_.assign(col_info_.size(), 0);
  shifts_fixed_ = false;
  parted_.clear();
  if (source_->begin_group() < 0) return status(ST_READ_FAILED);
  int64_t chunks = source_->chunk_count();
  size_t freed = 0;
  st = chunks > 0 ? run_chunks(chunks, &freed) : run_sequential();
  // The chunk states were freed into the threads' heaps, where they would
  // stay resident beside the group's tables: given back when large.
  give_back_freed(freed);
  if (st < 0) return st;
  source_->end_group();
  finish_run();
  if ((st = sort_order_columns()) < 0) return st;
  ran_ = true;
  return 0;
}

int32_t Engine::reset() {
  for (ClassVar &v : cvars_) v.clear_group();
  for (Crossing &c : crossings_) {
    c.base.reset(&c.plan, (int)c.key_vars.size());
    c.residual.reset(&c.plan, (int)c.key_vars.size());
    c.sorted.clear();
    c.views.clear();
    c.current = nullptr;
  }
  ran_ = false;
  return 0;
}

// Forgets the values of the group's order columns (their quantiles taken),
// in memory or in utility files; every order column reads as empty until the
// next run.
int32_t Engine::release_order_values() {
  for (Crossing &c : crossings_)
    for (Table *t : {&c.base, &c.residual})
      for (OrderValues &col : t->columns) col.clear();
  for (Crossing &c : crossings_)
    for (auto &v : c.views)
      for (size_t k = 0; c.cells && k < v->columns.size() && k < c.cells->columns.size(); ++k)
        c.cells->columns[k].describe(&v->columns[k]);
  // Their pages went back to the order-page pool, which gives its memory
  // back to the system once no column holds any.
  return 0;
}

// ---------------------------------------------------------------------------
// Levels

static int missing_rank(double x) {
  uint64_t bits = std::bit_cast<uint64_t>(x);
  if ((bits >> 48) != 0xFFFF) return 1;
  uint8_t code = (uint8_t)(bits >> 40);
  if (code == MISSING_CODE_UNDERSCORE) return 0;
  if (code == MISSING_CODE_STD) return 1;
  uint8_t letter = (uint8_t)~code;
  if (letter >= 'A' && letter <= 'Z') return 2 + (letter - 'A');
  return 1;
}

static std::string_view left_trimmed(const std::string &s) {
  size_t a = 0, b = s.size();
  while (a < b && s[a] == ' ') ++a;
  while (b > a && s[b - 1] == ' ') --b;
  return std::string_view(s).substr(a, b - a);
}

bool Engine::level_less(const ClassVar &v, int order, uint32_t a, uint32_t b) const {
  const Level &x = v.levels[a], &y = v.levels[b];
  if (order == 1) return a < b;
  if (order == 2 && !(v.info.numeric && !v.info.has_format)) {
    int c = left_trimmed(x.text).compare(left_trimmed(y.text));
    if (c != 0) return c < 0;
  }
  if (v.info.numeric) {
    bool mx = std::isnan(x.number), my = std::isnan(y.number);
    if (mx != my) return mx;
    if (mx) {
      int rx = missing_rank(x.number), ry = missing_rank(y.number);
      if (rx != ry) return rx < ry;
    } else if (x.number != y.number) {
      return x.number < y.number;
    }
  } else {
    int c = std::memcmp(x.chars.data(), y.chars.data(), std::min(x.chars.size(), y.chars.size()));
    if (c != 0) return c < 0;
  }
  return a < b;
}

void Engine::number_levels(ClassVar &v, int) {
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < v.levels.size(); ++i)
    if (v.levels[i].used) ids.push_back(i);
  // Levels met in their order (data sorted by them) need no sort.
  auto less = [&](uint32_t a, uint32_t b) { return level_less(v, v.numbering, a, b); };
  if (!std::is_sorted(ids.begin(), ids.end(), less)) std::stable_sort(ids.begin(), ids.end(), less);
  v.by_final = ids;
  for (uint32_t k = 0; k < ids.size(); ++k) v.levels[ids[k]].final = k + 1;
}

// ---------------------------------------------------------------------------
// After the pass: levels, derived crossings, listing order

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

// The plans keep the same statistics in the same slots; with `but_orders`,
// but for the order slots of a, when b has none (a crossing without order
// slots reads none of a table's order columns).
static bool same_slots(const Plan &a, const Plan &b, bool but_orders = false) {
  auto acc = [](const Plan::AccSlot &x, const Plan::AccSlot &y) {
    return x.set == y.set && x.pos == y.pos && x.col == y.col && x.is_char == y.is_char && x.sq == y.sq &&
           x.values == y.values;
  };
  auto pair = [](const Plan::PairSlot &x, const Plan::PairSlot &y) {
    return x.set == y.set && x.pos == y.pos && x.col_x == y.col_x && x.col_y == y.col_y;
  };
  auto val = [](const Plan::ValSlot &x, const Plan::ValSlot &y) {
    return x.set == y.set && x.pos == y.pos && x.col == y.col && x.missing_counts == y.missing_counts;
  };
  auto ord = [](const Plan::OrdSlot &x, const Plan::OrdSlot &y) {
    return x.set == y.set && x.pos == y.pos && x.col == y.col;
  };
  return std::equal(a.accs.begin(), a.accs.end(), b.accs.begin(), b.accs.end(), acc) &&
         std::equal(a.pairs.begin(), a.pairs.end(), b.pairs.begin(), b.pairs.end(), pair) &&
         std::equal(a.vals.begin(), a.vals.end(), b.vals.begin(), b.vals.end(), val) &&
         (but_orders ? b.ords.empty() : std::equal(a.ords.begin(), a.ords.end(), b.ords.begin(), b.ords.end(), ord));
}

static bool no_slots(const Plan &p) { return p.accs.empty() && p.pairs.empty() && p.vals.empty() && p.ords.empty(); }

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

// Runs body(i) for i in [0, n) on the host's threads (on this one when the
// work is small: `cells`, the cells it reads in all, below a chunk's rows;
// waking the threads would cost more); the first exception (in the order of
// i) is thrown again on this thread.
template <class F>
static void on_threads(int64_t n, F &&body, int64_t cells = INT64_MAX) {
  std::vector<std::exception_ptr> failed((size_t)n);
  const int threads = cells < qum::chunk_shape().chunk_rows ? 1 : qum::thread_count();
  qum::parallel_for(threads, n, [&](int64_t i, int) {
    try {
      body(i);
    } catch (...) {
      failed[(size_t)i] = std::current_exception();
    }
  });
  for (const std::exception_ptr &e : failed)
    if (e) std::rethrow_exception(e);
}

// The parts of an aggregation of src over the keys `cols`: one a thread from
// as many source cells as a chunk has rows on (the size of the work a thread
// takes in the pass), when it has keys (a total is one sum in order).
static int aggregate_parts(const Table &src, const std::vector<int> &cols) {
  const bool many = (int64_t)src.ncells >= qum::chunk_shape().chunk_rows;
  return many && !cols.empty() ? std::min(std::max(qum::thread_count(), 1), 255) : 1;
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

// Sorts (key, cell) pairs by key, a byte at a time from the lowest (the bytes
// that all keys share skipped).
static void radix_sort(std::vector<std::pair<uint64_t, uint32_t>> &a, int bits) {
  std::vector<std::pair<uint64_t, uint32_t>> b(a.size());
  for (int shift = 0; shift < bits; shift += 8) {
    size_t count[257] = {};
    for (const auto &x : a) ++count[((x.first >> shift) & 255) + 1];
    bool one = false;
    for (int d = 1; d <= 256 && !one; ++d) one = count[d] == a.size();
    if (one) continue;
    for (int d = 0; d < 256; ++d) count[d + 1] += count[d];
    for (const auto &x : a) b[count[(x.first >> shift) & 255]++] = x;
    a.swap(b);
  }
}

// Sorts (key, cell) pairs by key by insertion when they are nearly in order
// (cells met in order but for their last keys); false, leaving them in some
// order, when that takes more than a few moves a pair.
static bool sort_nearly_sorted(std::vector<std::pair<uint64_t, uint32_t>> &a) {
  size_t moves = 0;
  const size_t budget = 8 * a.size();
  for (size_t i = 1; i < a.size(); ++i) {
    const auto x = a[i];
    size_t j = i;
    for (; j > 0 && a[j - 1].first > x.first; --j) a[j] = a[j - 1];
    a[j] = x;
    if ((moves += i - j) > budget) return false;
  }
  return true;
}

void Engine::sort_cells(const Crossing &c, const std::vector<int> &cols, const Table &t, std::vector<uint32_t> &order) {
  order.resize(t.ncells);
  std::iota(order.begin(), order.end(), 0u);
  // Rank of every level number under the crossing's order of each key.
  std::vector<std::vector<uint32_t>> rank(cols.size());
  std::vector<int> width(cols.size(), 0);
  int bits = 0;
  for (size_t j = 0; j < cols.size(); ++j) {
    const ClassVar &v = cvars_[c.key_vars[cols[j]]];
    width[j] = std::bit_width((uint64_t)v.by_final.size());
    bits += width[j];
    int ord = c.key_orders[cols[j]];
    if (ord == v.numbering) continue;
    std::vector<uint32_t> ids = v.by_final;
    std::stable_sort(ids.begin(), ids.end(), [&](uint32_t a, uint32_t b) { return level_less(v, ord, a, b); });
    rank[j].assign(ids.size() + 1, 0);
    for (uint32_t k = 0; k < ids.size(); ++k) rank[j][v.levels[ids[k]].final] = k + 1;
  }
  const int nk = t.nkeys;
  auto ranked = [&](uint32_t cell, int j) {
    const uint32_t x = t.keys[(size_t)cell * nk + j];
    return rank[j].empty() ? x : rank[j][x];
  };
  // The keys of a cell as one number when they fit (most significant first):
  // cells in order already stay; else sorted by those numbers.  The keys of
  // the cells differ, so that every sort gives the same order.
  if (bits <= 64 && (size_t)nk == cols.size()) {
    std::vector<std::pair<uint64_t, uint32_t>> keyed(t.ncells);
    bool sorted = true;
    for (uint32_t cell = 0; cell < t.ncells; ++cell) {
      uint64_t k = 0;
      for (int j = 0; j < nk; ++j) k = (width[j] < 64 ? k << width[j] : 0) | ranked(cell, j);
      keyed[cell] = {k, cell};
      sorted = sorted && (cell == 0 || keyed[cell - 1].first < k);
    }
    if (sorted) return;
    if (!sort_nearly_sorted(keyed)) radix_sort(keyed, bits);
    for (uint32_t i = 0; i < t.ncells; ++i) order[i] = keyed[i].second;
    return;
  }
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    for (int j = 0; j < nk; ++j) {
      const uint32_t x = ranked(a, j), y = ranked(b, j);
      if (x != y) return x < y;
    }
    return false;
  });
}

void Engine::finish_run() {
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
      continue;
    }
    if (c.residual.ncells == 0)
      for (int oi : owners) {
        Crossing &o = crossings_[oi];
        if (o.residual.ncells == 0 && o.parent == c.parent && o.parent_col == c.parent_col &&
            same_slots(o.plan, c.plan)) {
          c.cells = &o.base;
          break;
        }
      }
    if (c.cells == &c.base) owners.push_back(ci);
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
  auto of_pass = [&](const Crossing &c) {
    for (int ci : roots_)
      if (c.cells == &crossings_[ci].base) return true;
    return false;
  };
  // A crossing that shows the same cells as an earlier one under the same
  // keys in the same orders takes that one's order (a DOMAIN effect's
  // crossing of keys only and the crossing whose cells it reads).
  std::vector<int> same_order(crossings_.size(), -1);
  for (size_t ci = 0; ci < crossings_.size(); ++ci)
    for (size_t oi = 0; oi < ci && same_order[ci] < 0; ++oi) {
      const Crossing &c = crossings_[ci], &o = crossings_[oi];
      if (same_order[oi] < 0 && c.cells == o.cells && c.key_vars == o.key_vars && c.key_orders == o.key_orders)
        same_order[ci] = (int)oi;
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
  // The parts and the sorts' work were freed into the threads' heaps: given
  // back, when large, rather than kept resident beside the group's tables.
  give_back_freed(part_bytes);
}

// ---------------------------------------------------------------------------
// Selections and cells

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
  if (cols.size() == c.key_vars.size()) {
    v->table = c.cells;
    v->order = c.sorted;
  } else if (same) {
    v->table = same->table;
    v->order = same->order;
  } else if (derived) {
    v->table = derived;
    sort_cells(c, cols, *derived, v->order);
  } else {
    v->own = std::make_unique<Table>();
    v->own->reset(&c.plan, (int)cols.size());
    aggregate_parallel(*v->own, *c.cells, cols);
    if (cols.empty() && v->own->ncells == 0) v->own->add_cell(nullptr);
    v->table = v->own.get();
    sort_cells(c, cols, *v->own, v->order);
  }
  v->pos_of.assign(v->order.size(), 0);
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

// ---------------------------------------------------------------------------
// Statistics

static double t_quantile(double p, double df) {
  boost::math::students_t dist(df);
  return boost::math::quantile(dist, p);
}

static double t_two_sided(double t, double df) {
  boost::math::students_t dist(df);
  return 2 * boost::math::cdf(boost::math::complement(dist, std::fabs(t)));
}

static Moments cell_moments(const Set &s, int pos, const Crossing &c, int a, const Table &t, uint32_t cell,
                            const std::vector<double> &shift) {
  Moments m;
  // The slot of the position in this crossing (a: the set's place among the crossing's sets).
  if (a >= (int)c.slot_of.size() || pos < 0 || pos >= (int)c.slot_of[a].size()) return m;
  auto [kind, slot] = c.slot_of[a][pos];
  if (kind == 1) {
    const PairSums &p = t.pairs[(size_t)cell * t.plan->pairs.size() + slot];
    m.kind = Moments::Pair;
    m.n = p.n;
    m.pair_sum = p.s.value();
    m.pair_shifted = p.sv.value();
    m.pair_comoment = p.c;
    return m;
  }
  if (kind != 0) return m;
  const Plan::AccSlot &sl = t.plan->accs[slot];
  if (sl.counts()) {
    const CountSums &x = t.counts[(size_t)cell * t.plan->ncount + (size_t)sl.place];
    m.kind = Moments::Counts;
    m.n = x.n;
    m.nmiss = x.nmiss;
    m.sumw = x.sw.value();
    m.sumw2 = x.sw2.value();
    return m;
  }
  const Sums &x = t.accs[(size_t)cell * t.plan->nfull + (size_t)sl.place];
  m.kind = Moments::Full;
  m.x = &x;
  m.n = x.n;
  m.nmiss = x.nmiss;
  m.sumw = x.sw.value();
  m.sumw2 = x.sw2.value();
  m.shift = (size_t)sl.col < shift.size() ? shift[(size_t)sl.col] : 0;
  if (m.n <= 0) return m;
  m.mean = x.mean.value();
  m.css = x.m2;
  // A CSS at the rounding level of the uncorrected sum of squares is 0.
  if (m.css <= s.tolerance * (x.m2 + m.mean * m.mean * m.sumw)) m.css = 0;
  return m;
}

// The product of two double-double numbers, rounded once.
static double dd_product(const DD &a, const DD &b) {
  const double p = a.hi * b.hi;
  return p + (std::fma(a.hi, b.hi, -p) + (a.hi * b.lo + a.lo * b.hi));
}

// sum w y = sumw mean.
static double weighted_sum(const Sums &x) { return dd_product(x.sw, x.mean); }

// mean - K formed exactly to twice the precision.
static DD deviation(const Sums &x, double K) {
  DD d;
  d.hi = x.mean.hi - K;
  const double bp = d.hi - x.mean.hi;
  d.lo = (x.mean.hi - (d.hi - bp)) + (-K - bp);
  d.add(x.mean.lo);
  return d;
}

// sum w (y - K) = sumw (mean - K).
static double weighted_deviation(const Sums &x, double K) { return dd_product(x.sw, deviation(x, K)); }

// mean - K to twice the precision, its high part the rounded value.
static DD mean_about(const Sums &x, double K) {
  const DD d = deviation(x, K);
  const double s = d.hi + d.lo, bp = s - d.hi;
  return DD{s, (d.hi - (s - bp)) + (d.lo - bp)};
}

// Statistic `code` of a position from its moments (see engine.h for the codes).
static double moment_statistic(const Moments &m, int code) {
  const double M = missing_value();
  switch (m.kind) {
    case Moments::None: return M;
    case Moments::Pair:
      return code == 1 ? m.n : code == 12 ? m.pair_sum : code == 31 && m.n > 0 ? m.pair_shifted
                                                       : code == 60 && m.n > 0 ? m.pair_comoment
                                                                              : M;
    case Moments::Counts:
    case Moments::Full: break;
  }
  switch (code) {
    case 1: return m.n;
    case 2: return m.nmiss;
    case 6: return m.sumw;
    case 7: return m.sumw2;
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
      const ReadPlan::Req q{r.code, r.to_buffer, r.offset, r.dest};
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
      const Moments m = cell_moments(s, p.pos, c, (int)a, t, cell, shift_);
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

int32_t Engine::level_count(int32_t index, int32_t *count) {
  if (index < 0 || (size_t)index >= cvars_.size()) return status(ST_BAD_CLASS_VAR);
  *count = ran_ ? (int32_t)cvars_[index].by_final.size() : 0;
  return 0;
}

int32_t Engine::level_text(int32_t index, int32_t level, char *out, int64_t width) {
  if (index < 0 || (size_t)index >= cvars_.size()) return status(ST_BAD_CLASS_VAR);
  const ClassVar &v = cvars_[index];
  if (!ran_ || level < 1 || (size_t)level > v.by_final.size()) return status(ST_BAD_LEVEL);
  if (!out) return status(ST_MISSING_ARG);
  const std::string &text = v.levels[v.by_final[level - 1]].text;
  size_t n = std::min((size_t)std::max<int64_t>(width, 0), text.size());
  std::memcpy(out, text.data(), n);
  if (width > (int64_t)n) std::memset(out + n, ' ', (size_t)width - n);
  return 0;
}

int32_t Engine::level_value(int32_t index, int32_t level, void *out, int64_t capacity, bool text_arg) {
  if (index < 0 || (size_t)index >= cvars_.size()) return status(ST_BAD_CLASS_VAR);
  const ClassVar &v = cvars_[index];
  if (!ran_ || level < 1 || (size_t)level > v.by_final.size()) return status(ST_BAD_LEVEL);
  if (!out) return status(ST_MISSING_ARG);
  const Level &l = v.levels[v.by_final[level - 1]];
  if (v.info.numeric) {
    if (text_arg && capacity < (int64_t)sizeof(double)) return status(ST_MISSING_ARG);
    std::memcpy(out, &l.number, sizeof(double));
    return 0;
  }
  size_t cap = text_arg ? (size_t)std::max<int64_t>(capacity, 0) : l.chars.size();
  size_t n = std::min(cap, l.chars.size());
  std::memcpy(out, l.chars.data(), n);
  if (cap > n) std::memset(static_cast<char *>(out) + n, ' ', cap - n);
  return 0;
}

int32_t Engine::find_level(int32_t index, const char *text, int64_t length, int32_t *level) {
  if (index < 0 || (size_t)index >= cvars_.size()) return status(ST_BAD_CLASS_VAR);
  if (!text && length > 0) return status(ST_MISSING_ARG);
  const ClassVar &v = cvars_[index];
  *level = 0;
  auto trim = [](std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  };
  std::string_view want = trim(std::string_view(text ? text : "", (size_t)std::max<int64_t>(length, 0)));
  if (!ran_) return 0;
  for (size_t k = 0; k < v.by_final.size(); ++k)
    if (trim(v.levels[v.by_final[k]].text) == want) {
      *level = (int32_t)k + 1;
      break;
    }
  return 0;
}

}  // namespace qum::summary
