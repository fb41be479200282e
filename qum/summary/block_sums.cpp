// The sums of a block's rows into the cells of a chunk table: runs of rows
// of one cell summed in registers, two rows at a time.
#include <algorithm>
#include <cmath>

#include "qum/summary/accumulators.h"

namespace qum::summary {

using namespace detail;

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
void Engine::accumulate_block(ChunkState &st, int ci, const uint32_t *cells, const ChunkState::Runs &runs,
                              const RowBlock &b, int n) {
  ChunkTable &t = st.tables[(size_t)ci];
  const Plan &p = *t.plan;
  if (!p.residuals.empty()) form_residuals(st, p, n);  // (b is st.with_residuals)
  const uint8_t *wf = st.wflag.data();
  const int64_t *use = st.use.data();
  const int32_t *weighted_before = st.weighted_before.data();
  // The weights of the order values, and those the sums take (the same but
  // in a pass at scale, see scale_block), and the values the sums take.
  const double *w = weight_col_ >= 0 ? b.num[weight_col_] : nullptr;
  const double *ws = scaled_ ? st.sum_weights : w;
  auto sum_col = [&](int col) { return scaled_ ? st.sum_cols[(size_t)col] : b.num[(size_t)col]; };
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
  if (!ws && st.ones.size() < (size_t)n) st.ones.assign((size_t)n, 1.0);
  const double *ones_or_w = ws ? ws : st.ones.data();
  for (size_t k = 0; k < na; ++k) {
    const Plan::AccSlot &s = p.accs[k];
    if (!s.is_char && !s.values) {
      // Only counts and weight sums are asked of this variable.
      const double *y = sum_col(s.col);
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
    const double *y = sum_col(s.col);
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
    const int cx = p.pairs[k].col_x, cy = p.pairs[k].col_y;
    const double *x = sum_col(cx), *y = sum_col(cy);
    double Kx = shift_[(size_t)cx], Ky = shift_[(size_t)cy];
    if (scaled_) Kx = std::ldexp(Kx, value_scale_[(size_t)cx]), Ky = std::ldexp(Ky, value_scale_[(size_t)cy]);
    for (int r = 0; r < n; ++r) {
      uint32_t c = cells[r];
      if (c == UINT32_MAX || wf[r] != 2 || !std::isfinite(x[r]) || !std::isfinite(y[r])) continue;
      PairAcc &pa = t.pairs[(size_t)c * np + k];
      double wi = ws ? ws[r] : 1.0;
      // A row that would carry the block past its anchor starts the next
      // one (see kAnchorRatio).
      if (pa.bn > 0 && !(pa.bw + wi <= kAnchorRatio * pa.Ka)) pair_fold(pa);
      if (pa.bn == 0) {
        // The block's shifts: the running means, or, when the rows folded
        // weigh too little beside this one, its values.
        const double W = pa.W.rounded();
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

}  // namespace qum::summary
