// Passes over a column's file (quantile_files.h): every replicate sums its
// own row weights, to twice the precision as the passes in memory do.  BRR, the bootstrap, supplied replicate weights,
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
  const QuantileFiles *files = nullptr;
  Source src;
  std::vector<PassLane *> lanes;
  int64_t block_rows = kChunk, blocks = 0;
  std::vector<double> first_value, last_value;  // per block

  // The lane's weight of a row, to twice the precision, as the passes in
  // memory form it.
  RunningSum weight(const PassLane &l, const Row &row) const {
    const double f = l.rep >= 0 || !l.by_unit ? 1 : l.fac ? l.fac[row.unit()] : quantile_unit_factor(ctx, *g, l.r, row.unit());
    const double x = l.rep >= 0 ? row.rep(l.rep) : row.weight();
    RunningSum w = l.rep >= 0 || !l.by_unit ? RunningSum{x, 0, 0} : product(x, f);
    if (l.psf) w = poststratified(w, l.psf[row.ps()]);
    return w;
  }

  // Whether the lane's weights are exact sums' terms as read (a weight, or
  // an exact product): not with post-strata, whose factors are rounded
  // quotients (the passes in memory form no exact sums there either).
  // The bootstrap's rounded factors: their exact values from lambda's
  // double and the draws, at the scale M of its whole numbers
  // (QuantileRequest::boot), where those are at hand.
  // With post-strata: the replicate's or the full sample's, from every row
  // of the group (QuantileFiles::all_rows).
  bool exact_weights(const PassLane &l) const {
    if (l.s.widen > 0 && !l.draws) return false;
    return !l.psf || (files && files->all_rows);
  }
  // The lane's weight of a row before post-stratification, exactly, into
  // the sum s.
  void add_base(orv_quant::ExactSum &s, const PassLane &l, const Row &row) const {
    if (l.rep >= 0) {
      s.add(row.rep(l.rep));
    } else if (!l.by_unit) {
      s.add(row.weight());
    } else if (l.draws) {
      const int32_t u = row.unit();
      l.boot->add_weight(s, row.weight(), g->unit_stratum[(size_t)u], l.draws[u]);
    } else {
      s.add_product(row.weight(), l.fac ? l.fac[row.unit()] : quantile_unit_factor(ctx, *g, l.r, row.unit()));
    }
  }
  // A kept row's weight into the lane's exact running sums.
  void add_exact(ExactCum &x, const PassLane &l, const Row &row) const {
    add_base(x.A[l.psf ? (size_t)row.ps() : 0], l, row);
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
      l->least = INFINITY;
      l->most = 0;
      l->exact_terms = true;
      l->s.exact_low = false;
      l->exact_known = false;
      l->exact_scale = ExactScale();
    }
    for (int64_t b = 0; b < blocks; ++b) {
      for (PassLane *l : lanes) l->ck[(size_t)b] = l->s.tr;
      const int64_t end = std::min(src.n, (b + 1) * block_rows);
      for (int64_t from = b * block_rows; from < end; from += kChunk) {
        const int64_t count = std::min(kChunk, end - from);
        if (int32_t st = src.read(from, count); st != 0) return st;
        if (from == b * block_rows) first_value[(size_t)b] = src.row(0).value();
        last_value[(size_t)b] = src.row(count - 1).value();
        run_host_ranges((int64_t)lanes.size(), 1, [&](int64_t l0, int64_t l1) {
          for (int64_t a = l0; a < l1; ++a) first_rows(*lanes[(size_t)a], count);
        });
      }
    }
    for (PassLane *l : lanes) {
      l->fin = l->s.tr;
      l->s.exact_low = !l->psf && l->s.widen == 0 && l->exact_terms && l->fin.m > 0 &&
                       low_sums_exact((double)l->fin.m, l->least, l->most);
      l->st.n = l->fin.m;
      l->st.total = l->fin.m > 0 ? l->s.seen(l->fin.prev.cum) : RunningSum{};
      l->st.last = l->fin.prev.value;
      l->st.fw = l->s.seen(l->st.fw);  // (the bound the running sums carry)
      l->s.end();
    }
    return 0;
  }

  // The kept rows of a chunk: their running sums, the lane's state and its
  // distribution (the smallest weight of its first value's rows), fed to
  // its searches where it has some.
  void first_rows(PassLane &l, int64_t count) const {
    Tracker &t = l.s.tr;
    const bool searches = l.s.open();
    for (int64_t k = 0; k < count; ++k) {
      const Row row = src.row(k);
      const RunningSum w = weight(l, row);
      if (!(w.hi > 0)) continue;
      l.least = std::min(l.least, w.hi);
      l.most = std::max(l.most, w.hi);
      if (w.lo != 0 || w.err != 0) l.exact_terms = false;
      const double v = row.value();
      const RunningSum c = pass_plus(t.m > 0 ? t.prev.cum : RunningSum{}, w);
      if (t.m == 0) {
        l.st.first = {v, l.s.seen(c), 0};
        l.st.fw = w;
        l.fw_open = true;
      } else if (l.fw_open) {
        if (v == l.st.first.value) {
          if (orv_quant::compare_sums(w, l.st.fw) < 0) l.st.fw = w;
        } else {
          l.fw_open = false;
        }
      }
      if (searches) {
        l.s.feed(v, c);
        continue;
      }
      // No search: the tracker alone, as feed keeps it.
      if (t.m == 0) {
        t.cs = 0;
        t.cb = {v, c, 0};
      } else if (!near(v, t.prev.value)) {
        t.cs = t.m;
        t.cb = t.prev;
      }
      t.prev = {v, c, t.m};
      ++t.m;
    }
  }

  // The searches set on the lanes.  A lane where one of them was decided
  // within the running sums' bound (LaneSearch::doubtful) searches again
  // from its first row with the exact sums, where its weights give them:
  // the common case costs nothing more.
  int32_t search() {
    std::vector<LaneSearch> before;
    before.reserve(lanes.size());
    for (PassLane *l : lanes) before.push_back(l->s);
    if (int32_t st = scan_searches(lanes, false); st != 0) return st;
    std::vector<PassLane *> doubtful, again;
    for (PassLane *l : lanes)
      if (l->s.doubtful && exact_weights(*l)) doubtful.push_back(l);
    if (doubtful.empty()) return 0;
    if (int32_t st = exact_totals(doubtful); st != 0) return st;
    // (A weight that is not a number leaves the bound's decisions.)
    for (size_t a = 0; a < lanes.size(); ++a) {
      PassLane *l = lanes[a];
      if (!l->s.doubtful || !exact_weights(*l) || !l->exact_usable) continue;
      l->s = std::move(before[a]);
      again.push_back(l);
    }
    if (again.empty()) return 0;
    if (int32_t st = exact_starts(again); st != 0) return st;
    for (PassLane *l : again) {
      l->s.exact = &l->exact_total;
      l->s.scale = &l->exact_scale;
    }
    const int32_t st = scan_searches(again, true);
    for (PassLane *l : again) l->s.exact = nullptr, l->s.scale = nullptr;
    return st;
  }

  // The exact sums a lane's exact search starts from: through the rows of
  // its searches' targets' bases (a smoothing interval's ends), and through
  // the kept rows before the block where its searches start (its state
  // there: start), the first of them (cb) too: a pass over the column up to
  // the last of those rows.
  int32_t exact_starts(const std::vector<PassLane *> &in) {
    std::vector<std::vector<std::pair<int64_t, ExactCum *>>> want(in.size());
    std::vector<std::pair<int64_t, SearchExact *>> bases;
    for (size_t a = 0; a < in.size(); ++a) {
      PassLane &l = *in[a];
      bases.clear();
      l.s.base_rows(&bases);
      for (const auto &b : bases) want[a].push_back({b.first, &b.second->base}), b.second->has_base = true;
      l.start_block = start_block(l);
      const Tracker &t = l.ck[(size_t)std::min(l.start_block, blocks - 1)];
      l.start_prev.A.assign(exact_parts(l), orv_quant::ExactSum());
      l.start_cb = l.start_prev;
      if (l.start_block < blocks && t.m > 0) {
        want[a].push_back({t.m - 1, &l.start_prev});
        want[a].push_back({t.cb.row, &l.start_cb});
      }
      std::sort(want[a].begin(), want[a].end());
    }
    std::vector<ExactCum> run(in.size());
    std::vector<int64_t> m(in.size(), 0);
    std::vector<size_t> next(in.size(), 0);
    for (size_t a = 0; a < in.size(); ++a) run[a].A.assign(exact_parts(*in[a]), orv_quant::ExactSum());
    bool open = true;
    for (int64_t from = 0; from < src.n && open; from += kChunk) {
      const int64_t count = std::min(kChunk, src.n - from);
      if (int32_t st = src.read(from, count); st != 0) return st;
      open = false;
      for (size_t a = 0; a < in.size(); ++a) {
        for (int64_t k = 0; k < count && next[a] < want[a].size(); ++k) {
          if (!(weight(*in[a], src.row(k)).hi > 0)) continue;
          add_exact(run[a], *in[a], src.row(k));
          for (; next[a] < want[a].size() && want[a][next[a]].first == m[a]; ++next[a]) *want[a][next[a]].second = run[a];
          ++m[a];
        }
        open = open || next[a] < want[a].size();
      }
    }
    return 0;
  }

  // The exact sums of smoothing intervals decided within the running sums'
  // bound (ExactAsk), for the lanes whose weights give them: the
  // post-strata's sums over every row of the group where not formed yet,
  // then a pass.
  int32_t exact_ends(std::vector<ExactAsk> &asks) {
    std::vector<PassLane *> ps;
    std::vector<ExactScale *> scales;
    for (const ExactAsk &a : asks) {
      PassLane *l = lanes[a.lane];
      if (!l->psf || l->exact_known || !exact_weights(*l) || std::find(ps.begin(), ps.end(), l) != ps.end()) continue;
      ps.push_back(l);
      scales.push_back(&l->exact_scale);
    }
    if (int32_t st = poststratum_sums(*files, *g, (size_t)std::max(g->lay.P, 1), scales,
                                      [&](size_t x, orv_quant::ExactSum &S, const Row &row) { add_base(S, *ps[x], row); });
        st != 0)
      return st;
    return exact_asks(
        src, asks, [&](size_t x) { return exact_weights(*lanes[x]); },
        [&](size_t x, const Row &row) { return weight(*lanes[x], row).hi > 0; },
        [&](size_t x, orv_quant::ExactSum &s, const Row &row) { add_base(s, *lanes[x], row); },
        [&](size_t x, const Row &row) { return lanes[x]->psf ? (size_t)row.ps() : 0; },
        [&](size_t x) -> const ExactScale & { return lanes[x]->exact_scale; });
  }

  // The first block at whose end the lane's running sum may have reached
  // the target T (blocks: none).
  int64_t first_block(const PassLane &l, const Target &T) const {
    int64_t lo = 0, hi = blocks;
    while (lo < hi) {
      const int64_t mid = lo + (hi - lo) / 2;
      const Tracker &e = state_after(l, mid);
      if (e.m > 0 && reached(T, l.s.seen(e.prev.cum)))
        hi = mid;
      else
        lo = mid + 1;
    }
    return lo;
  }
  // The first block of the lane's searches.
  int64_t start_block(const PassLane &l) const {
    int64_t b = blocks;
    for (const Search &q : l.s.qs)
      if (q.state == kSearching) b = std::min(b, first_block(l, q.T));
    return b;
  }

  // The exact sums' room: one sum, or one per post-stratum.
  size_t exact_parts(const PassLane &l) const { return l.psf ? (size_t)std::max(g->lay.P, 1) : 1; }
  // The exact total weights of the lanes that have none yet: a pass over
  // the column, and with post-strata one over every row of the group for
  // the replicate's sums of the post-strata.
  int32_t exact_totals(const std::vector<PassLane *> &in) {
    std::vector<PassLane *> need, ps;
    for (PassLane *l : in)
      if (!l->exact_known) {
        need.push_back(l);
        if (l->psf) ps.push_back(l);
      }
    if (need.empty()) return 0;
    std::vector<ExactCum> total(need.size());
    for (size_t a = 0; a < need.size(); ++a) total[a].A.assign(exact_parts(*need[a]), orv_quant::ExactSum());
    for (int64_t from = 0; from < src.n; from += kChunk) {
      const int64_t count = std::min(kChunk, src.n - from);
      if (int32_t st = src.read(from, count); st != 0) return st;
      for (size_t a = 0; a < need.size(); ++a)
        for (int64_t k = 0; k < count; ++k)
          if (weight(*need[a], src.row(k)).hi > 0) add_exact(total[a], *need[a], src.row(k));
    }
    std::vector<ExactScale *> scales;
    for (PassLane *l : ps) scales.push_back(&l->exact_scale);
    if (int32_t st = poststratum_sums(*files, *g, (size_t)std::max(g->lay.P, 1), scales,
                                      [&](size_t x, orv_quant::ExactSum &S, const Row &row) { add_base(S, *ps[x], row); });
        st != 0)
      return st;
    for (size_t a = 0; a < need.size(); ++a) {
      need[a]->exact_usable = need[a]->exact_scale.usable(total[a]);
      if (need[a]->exact_usable) need[a]->exact_total = need[a]->exact_scale.number(total[a]);
      need[a]->exact_known = true;
    }
    return 0;
  }

  // The searches set on the lanes, each from the block where it ends; with
  // exact, every lane from its first row, its exact running sums formed.
  int32_t scan_searches(const std::vector<PassLane *> &lanes, bool exact) {
    std::vector<PassLane *> open;
    for (PassLane *l : lanes) {
      l->live = false;
      for (Search &q : l->s.qs) {
        if (q.state != kSearching) continue;
        // The first block at whose end the running sum has reached T (with
        // exact, from the lane's start: its exact sums run on from there).
        const int64_t lo = exact ? l->start_block : first_block(*l, q.T);
        if (lo >= blocks) {
          q.result = Quantile::at(MS());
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
          d.acc = RunningSum{};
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
        if (!started && !(exact && l->live)) {
          l->live = false;
          continue;
        }
        if (!l->live) {
          l->s.tr = l->ck[(size_t)b];
          l->live = true;
          if (exact) {
            // (b is its start_block: every search's.)
            l->exact_run = l->start_prev;
            l->s.x_prev = l->start_prev;
            l->s.x_cb = l->start_cb;
          }
        }
        // A block of one value that goes on with the lane's last run: the
        // runs it follows go on through it.
        const Tracker &t = l->s.tr;
        if (!exact && only_runs && t.m > 0 && first_value[(size_t)b] == last_value[(size_t)b] &&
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
          for (int64_t a = l0; a < l1; ++a) search_rows(*run[(size_t)a], count, exact);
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

  void search_rows(PassLane &l, int64_t count, bool exact) const {
    if (!l.s.open()) return;
    Tracker &t = l.s.tr;
    for (int64_t k = 0; k < count; ++k) {
      const Row row = src.row(k);
      const RunningSum w = weight(l, row);
      if (!(w.hi > 0)) continue;
      if (exact) add_exact(l.exact_run, l, row);
      l.s.feed(row.value(), pass_plus(t.m > 0 ? t.prev.cum : RunningSum{}, w), exact ? &l.exact_run : nullptr);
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
                    int32_t ci, std::vector<PassLane> &lanes, const std::vector<double *> &outs,
                    const std::vector<double *> &outs_lo) {
  PassScan scan;
  scan.ctx = ctx;
  scan.g = &g;
  scan.files = &files;
  scan.src.open(files, ci);
  scan.block_rows = block_rows_for(scan.src.n, lanes.size(), files.work / 2);
  std::vector<LaneRef> refs;
  for (size_t a = 0; a < lanes.size(); ++a) {
    scan.lanes.push_back(&lanes[a]);
    refs.push_back({&lanes[a].s, &lanes[a].st, outs[a], outs_lo[a], a});
  }
  return column_searches(
      q, q.asked[(size_t)ci], refs, [&](bool first) { return first ? scan.first_pass() : scan.search(); },
      [&](std::vector<ExactAsk> &asks) { return scan.exact_ends(asks); });
}

// A replicate's unit factors for the passes, formed once when the units are
// few enough.
void unit_factors(const ProcContext *ctx, const Group &g, PassLane &l) {
  if (g.U > (1 << 16)) return;
  l.own_fac.resize((size_t)g.U);
  for (int32_t u = 0; u < g.U; ++u) l.own_fac[(size_t)u] = quantile_unit_factor(ctx, g, l.r, u);
  l.fac = l.own_fac.data();
}

}  // namespace quantile_files_detail

using namespace quantile_files_detail;

int32_t file_full_sample_quantiles(const Group &g, const QuantileRequest &q, QuantileFiles &files, int32_t i,
                                   int32_t t, const double *p, int32_t count, Quantile *out) {
  for (int32_t k = 0; k < count; ++k) out[k] = Quantile::at(MS());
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
  PassScan scan;
  scan.g = &g;
  scan.files = &files;
  scan.src.open(files, ci);
  scan.block_rows = block_rows_for(scan.src.n, 1, files.work / 2);
  scan.lanes.push_back(&l);
  l.s.clear();
  if (int32_t st = scan.first_pass(); st != 0) return st;
  l.s.clear();
  for (int32_t k = 0; k < count; ++k) l.s.add_quantile(p[k], l.st, k, false);
  if (int32_t st = scan.search(); st != 0) return st;
  for (const Search &s : l.s.qs) out[s.slot] = s.result;
  return 0;
}

}  // namespace orv_rep
