// Passes over a column's file (quantile_files.h): every replicate sums its
// own row weights.  BRR, the bootstrap, supplied replicate weights,
// post-stratified replicates and the full sample's distribution.
#include "replicate/quantile_files_internal.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "frame/host_ranges.h"

namespace orv_rep {

namespace quantile_files_detail {

namespace {

struct PassScan {
  const ProcContext *ctx = nullptr;
  const Group *g = nullptr;
  bool exact = false;  // running sums to twice the precision, else plain (weight_sums.h)
  Source src;
  std::vector<PassLane *> lanes;
  int64_t block_rows = kChunk, blocks = 0;
  std::vector<double> first_value, last_value;  // per block

  // The lane's weight of a row, formed as the passes in memory form it
  // (exact: to twice the precision).
  RunningSum weight(const PassLane &l, const Row &row) const {
    RunningSum w;
    const double f = l.rep >= 0 || !l.by_unit ? 1 : l.fac ? l.fac[row.unit()] : unit_factor(ctx, *g, l.r, row.unit());
    const double x = l.rep >= 0 ? row.rep(l.rep) : row.weight();
    if (!exact) {
      w.hi = l.rep >= 0 || !l.by_unit ? x : x * f;
      if (l.psf) w.hi *= l.psf[row.ps()];
      return w;
    }
    w = l.rep >= 0 || !l.by_unit ? RunningSum{x, 0, 0} : orv_quant::product(x, f);
    if (l.psf) w = orv_quant::times(w, l.psf[row.ps()]);
    return w;
  }
  // s + w: plain, or to twice the precision.
  RunningSum add(RunningSum s, const RunningSum &w) const {
    if (exact) return orv_quant::plus(s, w);
    s.hi += w.hi;
    return s;
  }

  const Tracker &state_after(const PassLane &l, int64_t b) const { return b + 1 < blocks ? l.ck[(size_t)b + 1] : l.fin; }

  // Every lane over every row: its distribution, its state at every block,
  // and the searches set before (the distribution function at given values).
  int32_t first_pass() {
    blocks = (src.n + block_rows - 1) / block_rows;
    first_value.assign((size_t)blocks, 0);
    last_value.assign((size_t)blocks, 0);
    for (PassLane *l : lanes) {
      l->ck.assign((size_t)blocks, Tracker());
      l->s.tr = Tracker();
      l->st = Stats();
      l->fw_open = false;
    }
    for (int64_t b = 0; b < blocks; ++b) {
      for (PassLane *l : lanes) l->ck[(size_t)b] = l->s.tr;
      const int64_t end = std::min(src.n, (b + 1) * block_rows);
      for (int64_t from = b * block_rows; from < end; from += kChunk) {
        const int64_t count = std::min(kChunk, end - from);
        if (int32_t st = src.read(from, count); st != 0) return st;
        if (from == b * block_rows) first_value[(size_t)b] = src.row(0).value();
        last_value[(size_t)b] = src.row(count - 1).value();
        run_host_ranges((int64_t)lanes.size(), kGroup, [&](int64_t l0, int64_t l1) {
          for (int64_t a = l0; a < l1;) {
            int64_t b = a;
            while (b < l1 && b - a < kGroup && groupable(*lanes[(size_t)a], *lanes[(size_t)b])) ++b;
            if (b - a >= 2) {
              if (lanes[(size_t)a]->psf)
                first_rows_group<true>(&lanes[(size_t)a], (int)(b - a), count);
              else
                first_rows_group<false>(&lanes[(size_t)a], (int)(b - a), count);
              a = b;
            } else {
              first_rows(*lanes[(size_t)a++], count);
            }
          }
        });
      }
    }
    for (PassLane *l : lanes) {
      l->fin = l->s.tr;
      l->st.n = l->fin.m;
      l->st.total = l->fin.m > 0 ? l->fin.prev.cum : RunningSum{};
      l->st.W = l->st.total.hi;
      l->st.window = exact ? 0 : orv_quant::plain_window(l->st.n, l->st.W);
      l->st.last = l->fin.prev.value;
      l->s.end();
    }
    return 0;
  }

  // The kept rows of a chunk: their plain running sums, the lane's state and
  // its distribution, in one tight loop when no search is set (the lane's
  // weight of row k from w(k)).
  template <class Weight>
  void first_rows_tight(PassLane &l, int64_t count, Weight weight_of) const {
    Tracker t = l.s.tr;
    int64_t m = t.m, cs = t.cs;
    double S = m > 0 ? t.prev.cum.hi : 0.0, pv = t.prev.value;
    Point cb = t.cb;
    Stats &st = l.st;
    bool fw_open = l.fw_open;
    for (int64_t k = 0; k < count; ++k) {
      const double w = weight_of(k);
      if (!(w > 0)) continue;
      const double v = src.row(k).value();
      const double c = S + w;
      if (m == 0) {
        st.first = {v, RunningSum{c, 0, 0}};
        st.fw = c;
        fw_open = true;
        cs = 0;
        cb = {v, RunningSum{c, 0, 0}};
      } else {
        if (v != pv && !near(v, pv)) {
          cs = m;
          cb = {pv, RunningSum{S, 0, 0}};
        }
        if (fw_open) {
          if (v == st.first.value)
            st.fw = std::min(st.fw, c - S);
          else
            fw_open = false;
        }
      }
      pv = v;
      S = c;
      ++m;
    }
    l.fw_open = fw_open;
    l.s.tr.m = m;
    l.s.tr.prev = {pv, RunningSum{S, 0, 0}};
    l.s.tr.cs = cs;
    l.s.tr.cb = cb;
  }

  // Lanes weighing the rows by their units' factors, read together: each
  // row is loaded once for up to kGroup lanes.
  static constexpr int64_t kGroup = 8;
  bool groupable(const PassLane &a, const PassLane &b) const {
    auto plain = [](const PassLane &l) { return !l.s.open() && l.rep < 0 && l.by_unit && l.fac; };
    return !exact && plain(a) && plain(b) && (a.psf == nullptr) == (b.psf == nullptr);
  }
  template <bool PS>
  void first_rows_group(PassLane *const *ls, int n, int64_t count) const {
    struct State {
      int64_t m, cs;
      double S, pv, cbv, cbc;
      bool fw_open;
    } st[kGroup];
    for (int i = 0; i < n; ++i) {
      const Tracker &t = ls[i]->s.tr;
      st[i] = {t.m, t.cs, t.m > 0 ? t.prev.cum.hi : 0.0, t.prev.value, t.cb.value, t.cb.cum.hi, ls[i]->fw_open};
    }
    for (int64_t k = 0; k < count; ++k) {
      const Row row = src.row(k);
      const double v = row.value(), wt = row.weight();
      const int32_t u = row.unit();
      const int32_t p = PS ? row.ps() : 0;
      for (int i = 0; i < n; ++i) {
        double w = wt * ls[i]->fac[u];
        if constexpr (PS) w *= ls[i]->psf[p];
        // Without branches on the row's weight, whose sign follows the
        // units in no order a processor could predict.
        State &s = st[i];
        const bool kept = w > 0;
        const double c = s.S + (kept ? w : 0.0);
        if (s.m == 0 || s.fw_open) {
          if (kept) {
            if (s.m == 0) {
              ls[i]->st.first = {v, RunningSum{c, 0, 0}};
              ls[i]->st.fw = c;
              s.fw_open = true;
              s.cs = 0;
              s.cbv = v;
              s.cbc = c;
            } else if (v == ls[i]->st.first.value) {
              ls[i]->st.fw = std::min(ls[i]->st.fw, c - s.S);
            } else {
              s.fw_open = false;
            }
          }
        }
        const bool broken = kept & (s.m > 0) & (v != s.pv) & !near(v, s.pv);
        s.cs = broken ? s.m : s.cs;
        s.cbv = broken ? s.pv : s.cbv;
        s.cbc = broken ? s.S : s.cbc;
        s.pv = kept ? v : s.pv;
        s.S = c;
        s.m += kept;
      }
    }
    for (int i = 0; i < n; ++i) {
      Tracker &t = ls[i]->s.tr;
      t.m = st[i].m;
      t.prev = {st[i].pv, RunningSum{st[i].S, 0, 0}};
      t.cs = st[i].cs;
      t.cb = {st[i].cbv, RunningSum{st[i].cbc, 0, 0}};
      ls[i]->fw_open = st[i].fw_open;
    }
  }

  template <bool PS>
  void first_rows_by_kind(PassLane &l, int64_t count) const {
    const double *psf = l.psf;
    auto ps = [&](int64_t k, double w) {
      if constexpr (PS) w *= psf[src.row(k).ps()];
      return w;
    };
    if (l.rep >= 0)
      first_rows_tight(l, count, [&](int64_t k) { return ps(k, src.row(k).rep(l.rep)); });
    else if (!l.by_unit)
      first_rows_tight(l, count, [&](int64_t k) { return ps(k, src.row(k).weight()); });
    else if (l.fac)
      first_rows_tight(l, count, [&](int64_t k) {
        const Row row = src.row(k);
        return ps(k, row.weight() * l.fac[row.unit()]);
      });
    else
      first_rows_tight(l, count, [&](int64_t k) {
        const Row row = src.row(k);
        return ps(k, row.weight() * unit_factor(ctx, *g, l.r, row.unit()));
      });
  }

  void first_rows(PassLane &l, int64_t count) const {
    if (!l.s.open() && !exact) {
      if (l.psf)
        first_rows_by_kind<true>(l, count);
      else
        first_rows_by_kind<false>(l, count);
      return;
    }
    Tracker &t = l.s.tr;
    for (int64_t k = 0; k < count; ++k) {
      const Row row = src.row(k);
      const RunningSum w = weight(l, row);
      if (!(w.hi > 0)) continue;
      const double v = row.value();
      const RunningSum c = add(t.m > 0 ? t.prev.cum : RunningSum{}, w);
      if (t.m == 0) {
        l.st.first = {v, c};
        l.st.fw = c.hi;
        l.fw_open = true;
      } else if (l.fw_open) {
        if (v == l.st.first.value)
          l.st.fw = std::min(l.st.fw, c.hi - t.prev.cum.hi);
        else
          l.fw_open = false;
      }
      l.s.feed(v, c);
    }
  }

  // The searches set on the lanes, each from the block where it ends.
  int32_t search() {
    std::vector<PassLane *> open;
    for (PassLane *l : lanes) {
      l->live = false;
      for (Search &q : l->s.qs) {
        if (q.state != kSearching) continue;
        // The first block at whose end the running sum has reached T.
        int64_t lo = 0, hi = blocks;
        while (lo < hi) {
          const int64_t mid = lo + (hi - lo) / 2;
          const Tracker &e = state_after(*l, mid);
          if (e.m > 0 && reached(q.T, e.prev.cum))
            hi = mid;
          else
            lo = mid + 1;
        }
        if (lo >= blocks) {
          q.result = MS();
          q.state = kDone;
          --l->s.searching;
        }
        q.block = lo;
      }
      l->s.refresh();
      for (CdfSearch &d : l->s.cdf) {
        if (d.done) continue;
        // The last block whose first value lies at or below x: the first row
        // past x is in it or opens the next.
        const int64_t b = std::partition_point(first_value.begin(), first_value.end(),
                                               [&](double y) { return within(d.x, y); }) -
                          first_value.begin();
        if (b == 0) {
          d.acc = 0.0;
          d.done = true;
          --l->s.cdf_open;
        }
        d.block = b - 1;
      }
      if (l->s.open()) open.push_back(l);
    }
    std::vector<PassLane *> run;
    for (int64_t b = 0; b < blocks && !open.empty(); ++b) {
      run.clear();
      size_t keep = 0;
      for (PassLane *l : open) {
        if (!l->s.open()) continue;
        open[keep++] = l;
        bool started = false, only_runs = true;
        for (const Search &q : l->s.qs)
          if (q.state == kSearching && q.block <= b) started = true, only_runs = false;
          else if (q.state == kChaining) started = true;
        for (const CdfSearch &d : l->s.cdf)
          if (!d.done && d.block <= b) started = true, only_runs = false;
        if (!started) {
          l->live = false;
          continue;
        }
        if (!l->live) {
          l->s.tr = l->ck[(size_t)b];
          l->live = true;
        }
        // A block of one value that goes on with the lane's last run: the
        // runs it follows go on through it.
        const Tracker &t = l->s.tr;
        if (only_runs && t.m > 0 && first_value[(size_t)b] == last_value[(size_t)b] &&
            first_value[(size_t)b] == t.prev.value) {
          const Tracker &e = state_after(*l, b);
          if (e.m > t.m)
            for (Search &q : l->s.qs)
              if (q.state == kChaining) {
                q.j = e.m - 1;
                q.at_j = e.prev;
              }
          l->s.tr = e;
          continue;
        }
        run.push_back(l);
      }
      open.resize(keep);
      if (run.empty()) continue;
      const int64_t end = std::min(src.n, (b + 1) * block_rows);
      for (int64_t from = b * block_rows; from < end; from += kChunk) {
        const int64_t count = std::min(kChunk, end - from);
        if (int32_t st = src.read(from, count); st != 0) return st;
        run_host_ranges((int64_t)run.size(), 1, [&](int64_t l0, int64_t l1) {
          for (int64_t a = l0; a < l1; ++a) search_rows(*run[(size_t)a], count);
        });
      }
    }
    for (PassLane *l : lanes)
      if (l->s.open()) {
        l->s.tr = l->fin;
        l->s.end();
      }
    return 0;
  }

  void search_rows(PassLane &l, int64_t count) const {
    if (!l.s.open()) return;
    Tracker &t = l.s.tr;
    for (int64_t k = 0; k < count; ++k) {
      const Row row = src.row(k);
      const RunningSum w = weight(l, row);
      if (!(w.hi > 0)) continue;
      l.s.feed(row.value(), add(t.m > 0 ? t.prev.cum : RunningSum{}, w));
      if (!l.s.open()) {
        l.live = false;
        return;
      }
    }
  }
};

// The block of a pass: as many rows as keep the lanes' states within the
// batch's share.
int64_t block_rows_for(int64_t n, size_t lanes, int64_t share) {
  const double per = (double)lanes * (double)sizeof(Tracker);
  const double rows = std::ceil((double)n * per / (double)std::max<int64_t>(share, 1 << 20));
  return std::max<int64_t>(1024, (int64_t)rows);
}

}  // namespace

int32_t pass_column(const ProcContext *ctx, const Group &g, const QuantileRequest &q, QuantileFiles &files,
                    int32_t ci, std::vector<PassLane> &lanes, std::vector<double *> outs) {
  // Plain running sums first; the lanes they leave uncertain once more
  // with sums to twice the precision.
  std::vector<size_t> doing(lanes.size());
  for (size_t a = 0; a < lanes.size(); ++a) doing[a] = a;
  for (const bool exact : {false, true}) {
    PassScan scan;
    scan.ctx = ctx;
    scan.g = &g;
    scan.exact = exact;
    scan.src.open(files, ci);
    scan.block_rows = block_rows_for(scan.src.n, doing.size(), files.work / 2);
    std::vector<LaneRef> refs;
    for (size_t a : doing) {
      lanes[a].s.uncertain = false;
      scan.lanes.push_back(&lanes[a]);
      refs.push_back({&lanes[a].s, &lanes[a].st, outs[a]});
    }
    if (int32_t st = column_searches(q, q.asked[(size_t)ci], refs,
                                     [&](bool first) { return first ? scan.first_pass() : scan.search(); });
        st != 0)
      return st;
    size_t kept = 0;
    for (size_t a : doing)
      if (lanes[a].s.any_uncertain()) doing[kept++] = a;
    doing.resize(kept);
    if (doing.empty()) break;
  }
  return 0;
}

// A replicate's unit factors for the passes, formed once when the units are
// few enough.
void unit_factors(const ProcContext *ctx, const Group &g, PassLane &l) {
  if (g.U > (1 << 16)) return;
  l.own_fac.resize((size_t)g.U);
  for (int32_t u = 0; u < g.U; ++u) l.own_fac[(size_t)u] = unit_factor(ctx, g, l.r, u);
  l.fac = l.own_fac.data();
}

}  // namespace quantile_files_detail

using namespace quantile_files_detail;

int32_t file_full_sample_quantiles(const Group &g, const QuantileRequest &q, QuantileFiles &files, int32_t i,
                                   int32_t t, const double *p, int32_t count, double *out) {
  for (int32_t k = 0; k < count; ++k) out[k] = MS();
  const Layout &L = g.lay;
  const int32_t ci = q.column_of[(size_t)t * (size_t)L.V + (size_t)i];
  if (ci < 0 || files.cols[(size_t)ci].n == 0) return 0;
  std::vector<double> factor((size_t)L.P, 1.0);
  if (L.poststrata)
    for (int32_t s = 0; s < L.P; ++s) {
      const double w = (size_t)s < g.ps_controls.size() ? g.full[(size_t)(L.psw + s)] : 0;
      if (w != 0 && finite(w)) factor[(size_t)s] = g.ps_controls[(size_t)s] / w;
    }
  PassLane l;
  l.by_unit = false;
  if (L.poststrata) l.psf = factor.data();
  // Plain running sums, or (where they leave a target uncertain) sums to
  // twice the precision.
  for (const bool exact : {false, true}) {
    PassScan scan;
    scan.g = &g;
    scan.exact = exact;
    scan.src.open(files, ci);
    scan.block_rows = block_rows_for(scan.src.n, 1, files.work / 2);
    scan.lanes.push_back(&l);
    l.s.clear();
    l.s.uncertain = false;
    if (int32_t st = scan.first_pass(); st != 0) return st;
    l.s.clear();
    for (int32_t k = 0; k < count; ++k) l.s.add_quantile(p[k], l.st, k, true, false);
    if (int32_t st = scan.search(); st != 0) return st;
    for (const Search &s : l.s.qs) out[s.slot] = s.result;
    if (!l.s.any_uncertain()) break;
  }
  return 0;
}

}  // namespace orv_rep
