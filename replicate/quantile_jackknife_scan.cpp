// The jackknife's scan of a column's file (quantile_files.h).
//
// The jackknife: replicate r leaves out unit r and weighs the other units of
// its stratum h by f.  Its running sum at a kept row is formed from the
// column's running sums there (all rows C, stratum h's, unit r's, and per
// post-stratum) exactly as replicate_quantiles.cpp forms it.
#include "replicate/quantile_files_internal.h"

#include <algorithm>
#include <cmath>
#include <queue>
#include <vector>

namespace orv_rep {

namespace quantile_files_detail {

namespace {

// Rows of a jackknife scan between two looks at the post-stratified bounds.
constexpr int64_t kSub = 256;
// The relative slack of the bounds that start a jackknife search: far above
// the rounding of any running sum of the column.
constexpr double kSlack = 1e-6;

// The smallest weights of the rows of the column's smallest value, as the
// scan meets them: per stratum the smallest unit minimum (and its unit) and
// the smallest of the other units' minima; then (close) quantile_files.h's
// FirstRun of them.
struct FirstRunSums {
  std::vector<double> m1, m2;
  std::vector<int32_t> u1;
  std::vector<int32_t> touched;  // strata met
  FirstRun run;
  int32_t unit = -1;
  bool many = false;
  void reset(int32_t H) {
    m1.assign((size_t)H, kNone);
    m2.assign((size_t)H, kNone);
    u1.assign((size_t)H, -1);
    touched.clear();
    run = FirstRun();
  }
  void add(int32_t h, int32_t u, double w) {
    if (u1[(size_t)h] < 0) {
      touched.push_back(h);
      m1[(size_t)h] = w;
      u1[(size_t)h] = u;
    } else if (u == u1[(size_t)h]) {
      m1[(size_t)h] = std::min(m1[(size_t)h], w);
    } else if (w < m1[(size_t)h]) {
      m2[(size_t)h] = m1[(size_t)h];
      m1[(size_t)h] = w;
      u1[(size_t)h] = u;
    } else {
      m2[(size_t)h] = std::min(m2[(size_t)h], w);
    }
  }
  void close() {
    std::sort(touched.begin(), touched.end());
    run = FirstRun();
    for (int32_t h : touched) {
      FirstRun::Stratum x;
      x.h = h;
      x.u1 = u1[(size_t)h];
      x.m1 = m1[(size_t)h];
      x.m2 = m2[(size_t)h];
      run.strata.push_back(x);
    }
    run.close();
  }
};

struct JackLane {
  // (What each row of the scan reads of the lanes it feeds comes first.)
  int32_t r = -1, h = -1;  // the unit left out and its stratum (-1: none)
  int32_t b = -1;          // its place in the batch (-1: the whole sample's distribution)
  bool whole = false;      // without strata: every row is in the unit's stratum
  bool active = false, parked = false, waiting_first = false;
  JkScale f;  // the factor of its stratum, its sums at the scale
  const double *psf = nullptr;
  double gmax = 1;         // with post-strata: the largest factor of the column's post-strata
  double target = kNone;   // the smallest target searched for
  // The bound of its running sums: mult x (C, or the post-strata's sums
  // weighed by gmax) + extra.
  double mult = 1, extra = 0, margin = 0;
  // Per scan: the sums of the unit's rows read so far, and at the start of
  // the current run of near-equal values (stamped with the run).
  RunningSum cu, cu_ps;
  int64_t uc = 0, last_r = -2;
  int64_t stamp = -1;
  RunningSum cu_seg, cu_ps_seg;
  int64_t uc_seg = 0;
  LaneSearch s;
  // The last kept row before the unit's rows in progress.
  bool has_snap = false;
  Point snap;
  // A break of the run of near-equal values where the unit's rows end.
  int64_t brk_seg = -1, brk_m = 0;
  Point brk;
  int32_t gen = 0;
  double cu_tot = 0, cu_ps_tot = 0;
  // A scan that decides exactly (JackScan::exact_searches): the exact total
  // and running sum of its weights.
  orv_quant::ExactNumber exact_total;
  ExactScale exact_scale;
  ExactCum exact_run;
  bool fw_special = false, fw_any = false;
  RunningSum fw_min;
  Stats st;
};

struct JackScan {
  const Group *g = nullptr;
  const QuantileFiles *files = nullptr;
  Source src;
  bool ps = false;
  int32_t H = 1, P = 1;
  std::vector<int32_t> keys;   // the column's post-strata
  std::vector<JackLane> lanes;
  int32_t umin = 0;
  std::vector<int32_t> lane_of;  // unit - umin -> lane, or -1
  // The column's running sums (weight_sums.h), and their values at the start
  // of the current run of near-equal values (seg) where stamped with it.
  RunningSum C, C_seg;
  std::vector<RunningSum> Ch, Ch_seg, cp, cp_seg, cph, cph_seg;
  std::vector<int64_t> Ch_stamp, cp_stamp, cph_stamp;
  int64_t seg = -1, seg_start = 0;
  double seg_prev_value = 0;
  int32_t segsnap_lane = -1;
  bool segsnap_has = false;
  Point segsnap;
  // Totals of the first scan.
  double C_tot = 0;
  std::vector<double> Ch_tot, cph_tot;
  FirstRunSums fr;
  std::vector<FirstRunSums> fr_ps;
  // Scan state.
  double y_prev = 0;
  int32_t u_prev = -1, lane_prev = -1;
  std::vector<int32_t> active, parked, nearby, waiting;
  struct Pending {
    double at;
    int32_t lane, gen;
    bool operator>(const Pending &o) const { return at > o.at || (at == o.at && lane > o.lane); }
  };
  std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> heap;
  struct CdfAt {
    TwiceDouble x;
    int32_t lane, index;
  };
  std::vector<CdfAt> cdfs;
  size_t cdf_next = 0;
  std::vector<double> sub;   // post-strata: the weights of the current stretch of kSub rows
  int64_t sub_at = -1;

  int32_t lane_index(int32_t u) const {
    const int64_t k = (int64_t)u - umin;
    return k >= 0 && k < (int64_t)lane_of.size() ? lane_of[(size_t)k] : -1;
  }

  // The lane's running sum at the row just read (the sums include it), by
  // quantile_files.h's rule.
  RunningSum sum_now(const JackLane &L) const {
    if (!ps)
      return replicate_sum(L.r, L.f, C, L.whole ? C : (L.r >= 0 ? Ch[(size_t)L.h] : RunningSum{}),
                           L.r >= 0 ? L.cu : RunningSum{});
    auto each = [&](auto visit) {
      for (int32_t p : keys) {
        const RunningSum &c = cp[(size_t)p];
        visit(L.psf[p], c, L.r < 0 ? RunningSum{} : L.whole ? c : cph[(size_t)p * (size_t)H + (size_t)L.h]);
      }
    };
    return replicate_sum_ps(L.r, L.f, each, L.cu_ps);
  }
  // The same from the sums at the start of the current run.
  RunningSum sum_seg(const JackLane &L) const {
    const bool own = L.stamp == seg;
    if (!ps) {
      RunningSum ch;
      if (L.whole)
        ch = C_seg;
      else if (L.r >= 0)
        ch = Ch_stamp[(size_t)L.h] == seg ? Ch_seg[(size_t)L.h] : Ch[(size_t)L.h];
      return replicate_sum(L.r, L.f, C_seg, ch, L.r >= 0 ? (own ? L.cu_seg : L.cu) : RunningSum{});
    }
    auto each = [&](auto visit) {
      for (int32_t p : keys) {
        const RunningSum &c = cp_stamp[(size_t)p] == seg ? cp_seg[(size_t)p] : cp[(size_t)p];
        const size_t at = (size_t)p * (size_t)H + (size_t)L.h;
        visit(L.psf[p], c,
              L.r < 0 ? RunningSum{} : L.whole ? c : (cph_stamp[at] == seg ? cph_seg[at] : cph[at]));
      }
    };
    return replicate_sum_ps(L.r, L.f, each, own ? L.cu_ps_seg : L.cu_ps);
  }
  // The lane's weight of a row (replicate_quantiles.cpp, weight_at).
  RunningSum weight_at(const JackLane &L, const Row &row) const {
    return replicate_weight(row.weight(), L.r >= 0 && (L.whole || g->unit_stratum[(size_t)row.unit()] == L.h), L.f,
                            L.psf ? L.psf[row.ps()] : 1.0, L.psf != nullptr);
  }
  // The kept row before row k of the scan: its count, and the row.
  int64_t before(const JackLane &L, int64_t k, Point *at) const {
    const int64_t m = L.r >= 0 ? k - L.uc : k;
    if (m > 0) *at = L.r >= 0 && L.last_r == k - 1 ? L.snap : Point{y_prev, sum_now(L)};
    return m;
  }

  // Where the lane's searches start: the column's running sum C past which
  // its running sum may reach the target (bound: mult x gmax x C + extra).
  double start_at(const JackLane &L) const {
    const double T = L.target;
    if (T == kNone) return kNone;
    const double den = L.mult * L.gmax;
    if (!(den > 0)) return -kNone;
    const double at = (T - kSlack * std::fabs(T) - L.extra - L.margin) / den;
    return std::isnan(at) ? -kNone : at;
  }
  // Without post-strata, the same from the lane's running sum S where the
  // column's is Cs: its sum grows by at most max(den, num) times what the
  // column's does (the rows of other strata count den times, those of its
  // own num times, its unit's not at all), so that it cannot reach its
  // target before the column's passes this.  Far tighter near the target
  // than start_at.
  double start_from(const JackLane &L, double S, double Cs) const {
    const double T = L.target;
    if (T == kNone) return kNone;
    const double at = Cs + (T - kSlack * std::fabs(T) - L.margin - S) / std::max(L.f.den, L.f.num);
    return std::isnan(at) ? -kNone : at;
  }
  void schedule(int32_t a) {
    JackLane &L = lanes[(size_t)a];
    L.target = L.s.next_target();
    if (L.target == kNone) return;
    heap.push({start_at(L), a, ++L.gen});
  }
  // With post-strata: whether the lane's running sum may reach its target
  // before the end of the current stretch of kSub rows.
  bool may_reach(const JackLane &L) const {
    double s = 0;
    for (int32_t p : keys) s += L.psf[p] * (cp[(size_t)p].hi + sub[(size_t)p]);
    return L.mult * s + L.extra + L.margin >= L.target - kSlack * std::fabs(L.target);
  }
  void stretch_sums(int64_t k, int64_t chunk_from, int64_t count) {
    const int64_t s0 = k / kSub * kSub;
    if (s0 == sub_at) return;
    sub_at = s0;
    for (int32_t p : keys) sub[(size_t)p] = 0;
    const int64_t e = std::min(s0 + kSub, chunk_from + count);
    for (int64_t q = s0; q < e; ++q) {
      const Row row = src.row(q - chunk_from);
      sub[(size_t)row.ps()] += row.weight();
    }
  }

  // The lane takes up its searches before row k: its state there.
  void activate(int32_t a, int64_t k) {
    JackLane &L = lanes[(size_t)a];
    Tracker t;
    t.m = before(L, k, &t.prev);
    // The run of near-equal values of row k - 1: from the start of the
    // current run of all rows, or from a break where the unit's rows ended.
    const int64_t uc_seg = L.r < 0 ? 0 : (L.stamp == seg ? L.uc_seg : L.uc);
    const int64_t m_seg = seg_start - uc_seg;
    if (m_seg < t.m) {
      t.cs = m_seg;
      if (m_seg == 0)
        t.cb = L.st.first;
      else if (segsnap_lane == a)
        t.cb = segsnap;
      else
        t.cb = {seg_prev_value, sum_seg(L)};
      if (L.brk_seg == seg && L.brk_m > t.cs) {
        t.cs = L.brk_m;
        t.cb = L.brk;
      }
    }
    // Runs it waited on go on through the kept rows before row k (the run
    // of equal values it waited for has not ended: run_ends comes first).
    if (L.parked)
      for (Search &q : L.s.qs)
        if (q.state == kChaining && t.m - 1 > q.j) {
          q.j = t.m - 1;
          q.at_j = t.prev;
        }
    L.s.tr = t;
    L.active = true;
    L.parked = false;
    active.push_back(a);
  }
  // After the lane's row: whether it searches on, follows its runs row by
  // row, waits for the end of the run, or stops.
  bool after_feed(int32_t a) {
    JackLane &L = lanes[(size_t)a];
    if (L.s.searching > 0) {
      L.target = L.s.next_target();
      if (start_at(L) <= C.hi) return true;
      schedule(a);
    }
    L.active = false;
    if (L.s.chaining > 0) {
      L.parked = true;
      parked.push_back(a);
    }
    return false;
  }
  // The run of equal values ends before row k (k = n: the column ends): the
  // lanes waiting for it learn where their runs of near-equal values end.
  void run_ends(int64_t k, int32_t u, double y) {
    for (int32_t a : parked) {
      JackLane &L = lanes[(size_t)a];
      if (!L.parked) continue;
      L.parked = false;
      Point last;
      const int64_t m = before(L, k, &last);
      Search *any = nullptr;
      for (Search &q : L.s.qs)
        if (q.state == kChaining) {
          if (m - 1 > q.j) {
            q.j = m - 1;
            q.at_j = last;
          }
          any = &q;
        }
      if (!any) continue;
      if (k >= src.n || (u != L.r && !near(y, last.value))) {
        L.s.finish_runs();
        continue;
      }
      // The next kept row decides: followed row by row.
      L.s.tr.m = m;
      L.s.tr.prev = last;
      L.s.tr.cs = any->cs;
      L.s.tr.cb = any->cb;
      L.active = true;
      active.push_back(a);
    }
    parked.clear();
  }
  void resolve_cdf(const CdfAt &e, int64_t k) {
    JackLane &L = lanes[(size_t)e.lane];
    CdfSearch &d = L.s.cdf[(size_t)e.index];
    if (d.done) return;
    Point at;
    const int64_t m = before(L, k, &at);
    d.acc = m > 0 ? at.cum : RunningSum{};
    d.row = m - 1;
    d.done = true;
    --L.s.cdf_open;
  }

  void reset_scan(bool first) {
    C = C_seg = RunningSum{};
    Ch.assign((size_t)H, RunningSum{});
    Ch_seg.assign((size_t)H, RunningSum{});
    Ch_stamp.assign((size_t)H, -1);
    if (ps) {
      cp.assign((size_t)P, RunningSum{});
      cp_seg.assign((size_t)P, RunningSum{});
      cp_stamp.assign((size_t)P, -1);
      cph.assign((size_t)P * (size_t)H, RunningSum{});
      cph_seg.assign((size_t)P * (size_t)H, RunningSum{});
      cph_stamp.assign((size_t)P * (size_t)H, -1);
      sub.assign((size_t)P, 0.0);
    }
    sub_at = -1;
    seg = -1;
    seg_start = 0;
    segsnap_lane = -1;
    y_prev = 0;
    u_prev = lane_prev = -1;
    active.clear();
    parked.clear();
    nearby.clear();
    waiting.clear();
    heap = decltype(heap)();
    cdfs.clear();
    cdf_next = 0;
    for (size_t a = 0; a < lanes.size(); ++a) {
      JackLane &L = lanes[a];
      L.cu = L.cu_ps = L.cu_seg = L.cu_ps_seg = RunningSum{};
      L.uc = L.uc_seg = 0;
      L.last_r = -2;
      L.stamp = -1;
      L.has_snap = false;
      L.brk_seg = -1;
      L.active = L.parked = false;
      L.s.tr = Tracker();
      for (size_t i = 0; i < L.s.cdf.size(); ++i)
        if (!L.s.cdf[i].done) cdfs.push_back({L.s.cdf[i].x, (int32_t)a, (int32_t)i});
      if (first) {
        L.st = Stats();
        L.waiting_first = true;
        L.fw_special = L.fw_any = false;
        L.fw_min = RunningSum{kNone, 0, 0};
        waiting.push_back((int32_t)a);
      }
    }
    std::stable_sort(cdfs.begin(), cdfs.end(), [](const CdfAt &x, const CdfAt &y) {
      return x.x.hi != y.x.hi ? x.x.hi < y.x.hi : x.x.lo < y.x.lo;
    });
    if (first) {
      fr.reset(H);
      fr.unit = -1;
      fr.many = false;
      fr_ps.assign(ps ? (size_t)P : 0, FirstRunSums());
      for (FirstRunSums &x : fr_ps) x.reset(H);
    }
  }

  // One scan of the column: the first (each lane's distribution, and the
  // searches set before it) or a search.
  int32_t scan(bool first) {
    reset_scan(first);
    if (!first)
      for (size_t a = 0; a < lanes.size(); ++a) schedule((int32_t)a);
    bool first_run = first;
    double y0 = 0;
    int32_t special = -1;
    for (int64_t from = 0; from < src.n; from += kChunk) {
      const int64_t count = std::min(kChunk, src.n - from);
      if (int32_t st = src.read(from, count); st != 0) return st;
      for (int64_t q = 0; q < count; ++q) {
        const int64_t k = from + q;
        const Row row = src.row(q);
        const double y = row.value(), w = row.weight();
        const int32_t u = row.unit();
        const int32_t p = ps ? row.ps() : 0;
        const int32_t h = g->unit_stratum[(size_t)u];
        const int32_t lu = lane_index(u);
        if (k == 0) y0 = y;
        if (k > 0 && y != y_prev) {
          run_ends(k, u, y);
          if (first_run) {
            first_run = false;
            special = close_first_run();
          }
        }
        if (k == 0 || !near(y, y_prev)) {
          ++seg;
          seg_start = k;
          C_seg = C;
          seg_prev_value = y_prev;
          segsnap_lane = -1;
          if (lane_prev >= 0) {
            segsnap_lane = lane_prev;
            segsnap_has = lanes[(size_t)lane_prev].has_snap;
            segsnap = lanes[(size_t)lane_prev].snap;
          }
        }
        // The unit of the row before ends its rows here: a break of its
        // lane's run when the kept rows on both sides are not near.
        if (lane_prev >= 0 && u != u_prev) {
          JackLane &L = lanes[(size_t)lane_prev];
          if (L.has_snap && !near(y, L.snap.value)) {
            L.brk_seg = seg;
            L.brk_m = k - L.uc;
            L.brk = L.snap;
          }
        }
        while (cdf_next < cdfs.size() && !within(cdfs[cdf_next].x, y)) resolve_cdf(cdfs[cdf_next++], k);
        if (!first) {
          const double C_next = C.hi + w;
          while (!heap.empty() && heap.top().at <= C_next) {
            const Pending e = heap.top();
            heap.pop();
            JackLane &L = lanes[(size_t)e.lane];
            if (e.gen != L.gen || L.active) continue;
            if (ps) {
              stretch_sums(k, from, count);
              if (!may_reach(L)) {
                nearby.push_back(e.lane);
                continue;
              }
            } else if (const double at = start_from(L, sum_now(L).hi, C.hi); at > C_next) {
              // Its own sum says the row cannot reach the target yet.
              heap.push({at, e.lane, ++L.gen});
              continue;
            }
            activate(e.lane, k);
          }
          if (ps && !nearby.empty() && k % kSub == 0) {
            stretch_sums(k, from, count);
            size_t keep = 0;
            for (int32_t a : nearby) {
              JackLane &L = lanes[(size_t)a];
              if (L.active || L.s.searching == 0) continue;
              if (may_reach(L))
                activate(a, k);
              else
                nearby[keep++] = a;
            }
            nearby.resize(keep);
          }
        }
        if (lu >= 0) {
          JackLane &L = lanes[(size_t)lu];
          if (L.last_r != k - 1) {
            const int64_t m = k - L.uc;
            L.has_snap = m > 0;
            if (m > 0) L.snap = {y_prev, sum_now(L)};
          }
        }
        // The row into the sums.
        if (Ch_stamp[(size_t)h] != seg) {
          Ch_stamp[(size_t)h] = seg;
          Ch_seg[(size_t)h] = Ch[(size_t)h];
        }
        Ch[(size_t)h] = plus(Ch[(size_t)h], w);
        C = plus(C, w);
        if (ps) {
          if (cp_stamp[(size_t)p] != seg) {
            cp_stamp[(size_t)p] = seg;
            cp_seg[(size_t)p] = cp[(size_t)p];
          }
          cp[(size_t)p] = plus(cp[(size_t)p], w);
          const size_t at = (size_t)p * (size_t)H + (size_t)h;
          if (cph_stamp[at] != seg) {
            cph_stamp[at] = seg;
            cph_seg[at] = cph[at];
          }
          cph[at] = plus(cph[at], w);
        }
        if (lu >= 0) {
          JackLane &L = lanes[(size_t)lu];
          if (L.stamp != seg) {
            L.stamp = seg;
            L.cu_seg = L.cu;
            L.cu_ps_seg = L.cu_ps;
            L.uc_seg = L.uc;
          }
          L.cu = plus(L.cu, w);
          if (L.psf) L.cu_ps = plus(L.cu_ps, poststratified(RunningSum{w, 0, 0}, L.psf[p]));
          ++L.uc;
          L.last_r = k;
        }
        // The lanes searching here.
        if (!active.empty()) {
          size_t keep = 0;
          for (size_t x = 0; x < active.size(); ++x) {
            const int32_t a = active[x];
            JackLane &L = lanes[(size_t)a];
            if (L.r == u) {
              active[keep++] = a;
              continue;
            }
            L.s.feed(y, sum_now(L));
            if (after_feed(a)) active[keep++] = a;
          }
          active.resize(keep);
        }
        if (first) {
          if (!waiting.empty()) {
            size_t keep = 0;
            for (int32_t a : waiting) {
              JackLane &L = lanes[(size_t)a];
              if (L.r == u) {
                waiting[keep++] = a;
                continue;
              }
              L.st.first = {y, sum_now(L)};
              L.waiting_first = false;
            }
            waiting.resize(keep);
          }
          if (first_run && y == y0) {
            fr.add(h, u, w);
            if (fr.unit < 0)
              fr.unit = u;
            else if (u != fr.unit)
              fr.many = true;
            if (ps) fr_ps[(size_t)p].add(h, u, w);
          }
          if (special >= 0) {
            JackLane &L = lanes[(size_t)special];
            if (!L.waiting_first && u != L.r && y == L.st.first.value) {
              const RunningSum x = weight_at(L, row);
              if (!L.fw_any || orv_quant::compare_sums(x, L.fw_min) < 0) L.fw_min = x;
              L.fw_any = true;
            }
          }
        }
        y_prev = y;
        u_prev = u;
        lane_prev = lu;
      }
    }
    // The end of the column.
    run_ends(src.n, -1, 0);
    if (first && first_run) special = close_first_run();
    while (cdf_next < cdfs.size()) resolve_cdf(cdfs[cdf_next++], src.n);
    for (JackLane &L : lanes) {
      if (first) {
        L.st.n = L.r >= 0 ? src.n - L.uc : src.n;
        if (L.st.n > 0) {
          Point last;
          before(L, src.n, &last);
          L.st.total = last.cum;
          L.st.last = last.value;
        }
        L.cu_tot = L.cu.hi;
        L.cu_ps_tot = L.cu_ps.hi;
        L.s.end();
      } else if (L.s.open()) {
        // Active lanes end their runs at their last kept row; the others
        // ended theirs above, and their searches found nothing.
        L.s.end();
      }
    }
    if (first) {
      C_tot = C.hi;
      Ch_tot.resize(Ch.size());
      for (size_t x = 0; x < Ch.size(); ++x) Ch_tot[x] = Ch[x].hi;
      cph_tot.resize(cph.size());
      for (size_t x = 0; x < cph.size(); ++x) cph_tot[x] = cph[x].hi;
      for (size_t a = 0; a < lanes.size(); ++a) {
        JackLane &L = lanes[a];
        L.st.fw = (int32_t)a == special ? L.fw_min : first_weight(L);
        bounds(L);
      }
    }
    return 0;
  }

  // A search scan, and again, exactly, for the lanes where one of its
  // decisions lay within the running sums' bound (LaneSearch::doubtful):
  // the common case costs nothing more.
  int32_t search_scan() {
    std::vector<LaneSearch> before;
    before.reserve(lanes.size());
    for (const JackLane &L : lanes) before.push_back(L.s);
    if (int32_t st = scan(false); st != 0) return st;
    std::vector<int32_t> again;
    for (size_t a = 0; a < lanes.size(); ++a)
      if (lanes[a].s.doubtful && (!lanes[a].psf || files->all_rows)) {
        lanes[a].s = std::move(before[a]);
        again.push_back((int32_t)a);
      }
    return again.empty() ? 0 : exact_searches(again);
  }
  // The lane's weight of a row before post-stratification as an exact
  // sum's term: the design weight times its factor at the replicate's scale
  // (n_h or n_h - 1; 0 in unit r).
  void add_base(orv_quant::ExactSum &s, const JackLane &L, const Row &row) const {
    const int32_t u = row.unit();
    if (L.r >= 0 && u == L.r) return;
    const bool in = L.r >= 0 && (L.whole || g->unit_stratum[(size_t)u] == L.h);
    s.add_product(row.weight(), in ? L.f.num : L.f.den);
  }
  size_t exact_parts(const JackLane &L) const { return L.psf ? (size_t)std::max(P, 1) : 1; }
  // The lanes' searches fed every kept row from the first, the running sums
  // as scan forms them and the exact sums beside them: a pass for the exact
  // totals (with post-strata one more over every row of the group for the
  // replicate's sums of the post-strata), then the searches.
  int32_t exact_searches(const std::vector<int32_t> &in) {
    std::vector<ExactCum> total(in.size());
    // The rows of the searches' targets' bases (a smoothing interval's
    // ends), whose exact sums pass 0 keeps.
    std::vector<std::vector<std::pair<int64_t, SearchExact *>>> want(in.size());
    std::vector<int64_t> kept(in.size(), 0);
    std::vector<size_t> next(in.size(), 0);
    for (size_t x = 0; x < in.size(); ++x) {
      lanes[(size_t)in[x]].s.base_rows(&want[x]);
      std::sort(want[x].begin(), want[x].end());
    }
    std::vector<JackLane *> ps_lanes;
    std::vector<ExactScale *> scales;
    for (size_t x = 0; x < in.size(); ++x) {
      JackLane &L = lanes[(size_t)in[x]];
      total[x].A.assign(exact_parts(L), orv_quant::ExactSum());
      L.exact_run.A.assign(exact_parts(L), orv_quant::ExactSum());
      L.exact_scale = ExactScale();
      if (L.psf) {
        ps_lanes.push_back(&L);
        scales.push_back(&L.exact_scale);
      }
      L.s.tr = Tracker();
    }
    if (int32_t st = poststratum_sums(*files, *g, (size_t)std::max(P, 1), scales,
                                      [&](size_t x, orv_quant::ExactSum &S, const Row &row) { add_base(S, *ps_lanes[x], row); });
        st != 0)
      return st;
    for (int pass = 0; pass < 2; ++pass) {
      C = RunningSum{};
      Ch.assign((size_t)H, RunningSum{});
      if (ps) {
        cp.assign((size_t)P, RunningSum{});
        cph.assign((size_t)P * (size_t)H, RunningSum{});
      }
      for (size_t x = 0; x < in.size(); ++x) {
        JackLane &L = lanes[(size_t)in[x]];
        L.cu = L.cu_ps = RunningSum{};
        // (A weight that is not a number leaves the bound's decisions: the
        // rows fed alike.)
        if (pass == 1 && L.exact_scale.usable(total[x])) {
          L.exact_total = L.exact_scale.number(total[x]);
          L.s.exact = &L.exact_total;
          L.s.scale = &L.exact_scale;
        }
      }
      for (int64_t from = 0; from < src.n; from += kChunk) {
        const int64_t count = std::min(kChunk, src.n - from);
        if (int32_t st = src.read(from, count); st != 0) return st;
        for (int64_t q = 0; q < count; ++q) {
          const Row row = src.row(q);
          const double w = row.weight();
          const int32_t u = row.unit(), h = g->unit_stratum[(size_t)u], p = ps ? row.ps() : 0;
          if (pass == 1) {
            Ch[(size_t)h] = plus(Ch[(size_t)h], w);
            C = plus(C, w);
            if (ps) {
              cp[(size_t)p] = plus(cp[(size_t)p], w);
              const size_t at = (size_t)p * (size_t)H + (size_t)h;
              cph[at] = plus(cph[at], w);
            }
          }
          for (size_t x = 0; x < in.size(); ++x) {
            JackLane &L = lanes[(size_t)in[x]];
            ExactCum &into = pass == 0 ? total[x] : L.exact_run;
            if (L.r == u) {
              if (pass == 1) {
                L.cu = plus(L.cu, w);
                if (L.psf) L.cu_ps = plus(L.cu_ps, poststratified(RunningSum{w, 0, 0}, L.psf[p]));
              }
              continue;
            }
            if (pass == 1 && !L.s.open()) continue;
            add_base(into.A[L.psf ? (size_t)p : 0], L, row);
            if (pass == 1) {
              L.s.feed(row.value(), sum_now(L), &L.exact_run);
              continue;
            }
            for (; next[x] < want[x].size() && want[x][next[x]].first == kept[x]; ++next[x]) {
              want[x][next[x]].second->base = into;
              want[x][next[x]].second->has_base = true;
            }
            ++kept[x];
          }
        }
      }
    }
    for (int32_t a : in) {
      JackLane &L = lanes[(size_t)a];
      if (L.s.open()) L.s.end();
      L.s.exact = nullptr;
      L.s.scale = nullptr;
    }
    return 0;
  }

  // The exact sums of smoothing intervals decided within the running sums'
  // bound (ExactAsk): the replicates' post-strata's sums over every row of
  // the group where they have post-strata, then a pass.
  int32_t exact_ends(std::vector<ExactAsk> &asks) {
    auto exact = [&](size_t x) { return !lanes[x].psf || files->all_rows; };
    std::vector<size_t> ps;
    std::vector<ExactScale *> scales;
    for (const ExactAsk &a : asks)
      if (lanes[a.lane].psf && exact(a.lane) && std::find(ps.begin(), ps.end(), a.lane) == ps.end()) {
        ps.push_back(a.lane);
        scales.push_back(&lanes[a.lane].exact_scale);
      }
    if (int32_t st = poststratum_sums(*files, *g, (size_t)std::max(P, 1), scales,
                                      [&](size_t x, orv_quant::ExactSum &S, const Row &row) { add_base(S, lanes[ps[x]], row); });
        st != 0)
      return st;
    return exact_asks(
        src, asks, exact, [&](size_t x, const Row &row) { return lanes[x].r < 0 || row.unit() != lanes[x].r; },
        [&](size_t x, orv_quant::ExactSum &s, const Row &row) { add_base(s, lanes[x], row); },
        [&](size_t x, const Row &row) { return lanes[x].psf ? (size_t)row.ps() : 0; },
        [&](size_t x) -> const ExactScale & { return lanes[x].exact_scale; });
  }

  // The smallest weights of the rows of the column's smallest value are
  // known: the lane whose unit holds all of them, if any.
  int32_t close_first_run() {
    fr.close();
    for (FirstRunSums &x : fr_ps) x.close();
    if (fr.many || fr.unit < 0) return -1;
    const int32_t a = lane_index(fr.unit);
    if (a < 0) return -1;
    lanes[(size_t)a].fw_special = true;
    return a;
  }
  // The smallest weight among the lane's kept rows of the smallest kept
  // value (replicate_quantiles.cpp, first_weight).
  RunningSum first_weight(const JackLane &L) const {
    RunningSum m{kNone, 0, 0};
    if (!ps) {
      first_run_min(fr.run, L.r, L.h, L.f, 1.0, false, &m);
      return m;
    }
    bool any = false;
    for (int32_t p = 0; p < P; ++p) {
      RunningSum x;
      if (!first_run_min(fr_ps[(size_t)p].run, L.r, L.h, L.f, L.psf[p], true, &x)) continue;
      if (!any || orv_quant::compare_sums(x, m) < 0) m = x;
      any = true;
    }
    return m;
  }
  // The bound of the lane's running sums from the totals.
  void bounds(JackLane &L) const {
    // At the lane's scale: its stratum's rows num times, the others den.
    const double af = std::fabs(L.f.num), d = L.f.den;
    if (L.r < 0) {
      L.mult = 1;
      L.extra = 0;
    } else if (!ps) {
      L.mult = L.whole ? af : d;
      L.extra = L.whole ? af * L.cu_tot : std::fabs(L.f.num - d) * Ch_tot[(size_t)L.h] + af * L.cu_tot;
    } else {
      L.mult = L.whole ? af : d;
      double in = 0;
      if (!L.whole)
        for (int32_t p : keys) in += L.psf[p] * cph_tot[(size_t)p * (size_t)H + (size_t)L.h];
      L.extra = L.whole ? af * L.cu_ps_tot : std::fabs(L.f.num - d) * in + af * L.cu_ps_tot;
    }
    L.gmax = 1;
    if (ps) {
      L.gmax = 0;
      for (int32_t p : keys) L.gmax = std::max(L.gmax, L.psf[p]);
    }
    L.margin = kSlack * (L.mult * L.gmax * C_tot + L.extra) + 1e-300;
  }
};

}  // namespace

int32_t jackknife_column(const ProcContext *ctx, const Group &g, const QuantileRequest &q, QuantileFiles &files,
                         int32_t ci, std::vector<double> &devs, std::vector<double> &devs_lo) {
  const QuantileFiles::Column &col = files.cols[(size_t)ci];
  const size_t F = (size_t)q.F, nb = q.reps.size();
  const int32_t P = g.lay.P;
  const bool strata = !col.strata.empty();
  JackScan scan;
  scan.g = &g;
  scan.files = &files;
  scan.src.open(files, ci);
  scan.ps = q.poststrata;
  scan.H = g.H;
  scan.P = P;
  scan.keys = col.keys;
  std::vector<PassLane> passes;
  std::vector<double *> pass_outs, pass_outs_lo;
  std::vector<int32_t> with_base;
  std::vector<double *> outs, outs_lo;
  for (size_t b = 0; b < nb; ++b) {
    const int32_t r = q.reps[b];
    const int32_t h = g.jk_stratum[(size_t)r];
    if (strata && (h < 0 || h >= g.H || !col.strata[(size_t)h])) {
      with_base.push_back((int32_t)b);
      continue;
    }
    const double *psf = q.poststrata ? &q.psf[b * (size_t)P] : nullptr;
    if (psf) {
      // A factor that is not positive leaves rows out, which only a pass sees.
      bool positive = true;
      for (int32_t p = 0; p < P; ++p) positive = positive && psf[p] > 0 && finite(psf[p]);
      if (!positive) {
        PassLane l;
        l.r = r;
        l.psf = psf;
        passes.push_back(std::move(l));
        pass_outs.push_back(&devs[b * F]);
        pass_outs_lo.push_back(&devs_lo[b * F]);
        continue;
      }
    }
    JackLane L;
    L.b = (int32_t)b;
    L.r = r;
    L.h = h;
    L.f = jk_scale(g, r);
    L.whole = !g.stratified;
    L.psf = psf;
    scan.lanes.push_back(L);
    outs.push_back(&devs[b * F]);
    outs_lo.push_back(&devs_lo[b * F]);
  }
  std::vector<double> base_out, base_out_lo;
  if (!with_base.empty() && !files.base_done[(size_t)ci]) {
    JackLane L;  // the whole sample's distribution
    scan.lanes.push_back(L);
    base_out.assign(F, MS());
    base_out_lo.assign(F, 0);
    outs.push_back(base_out.data());
    outs_lo.push_back(base_out_lo.data());
  }
  if (!scan.lanes.empty()) {
    int32_t umin = INT32_MAX, umax = -1;
    for (const JackLane &L : scan.lanes)
      if (L.r >= 0) {
        umin = std::min(umin, L.r);
        umax = std::max(umax, L.r);
      }
    if (umax >= 0) {
      scan.umin = umin;
      scan.lane_of.assign((size_t)(umax - umin) + 1, -1);
      for (size_t a = 0; a < scan.lanes.size(); ++a)
        if (scan.lanes[a].r >= 0) scan.lane_of[(size_t)(scan.lanes[a].r - umin)] = (int32_t)a;
    }
    std::vector<LaneRef> refs;
    for (size_t a = 0; a < scan.lanes.size(); ++a)
      refs.push_back({&scan.lanes[a].s, &scan.lanes[a].st, outs[a], outs_lo[a], a});
    if (int32_t st = column_searches(
            q, q.asked[(size_t)ci], refs,
            [&](bool first) { return first ? scan.scan(true) : scan.search_scan(); },
            [&](std::vector<ExactAsk> &asks) { return scan.exact_ends(asks); });
        st != 0)
      return st;
  }
  if (!base_out.empty()) {
    std::copy(base_out.begin(), base_out.end(), files.base.begin() + (ptrdiff_t)((size_t)ci * F));
    std::copy(base_out_lo.begin(), base_out_lo.end(), files.base_lo.begin() + (ptrdiff_t)((size_t)ci * F));
    files.base_done[(size_t)ci] = 1;
  }
  for (int32_t b : with_base) {
    std::copy(files.base.begin() + (ptrdiff_t)((size_t)ci * F), files.base.begin() + (ptrdiff_t)((size_t)ci * F + F),
              devs.begin() + (ptrdiff_t)((size_t)b * F));
    std::copy(files.base_lo.begin() + (ptrdiff_t)((size_t)ci * F),
              files.base_lo.begin() + (ptrdiff_t)((size_t)ci * F + F), devs_lo.begin() + (ptrdiff_t)((size_t)b * F));
  }
  if (!passes.empty()) {
    for (PassLane &l : passes) unit_factors(ctx, g, l);
    return pass_column(ctx, g, q, files, ci, passes, pass_outs, pass_outs_lo);
  }
  return 0;
}

}  // namespace quantile_files_detail

}  // namespace orv_rep
