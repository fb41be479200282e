// Replicate quantiles from sorted utility files (see quantile_files.h).
//
// Every search here is the search of replicate_quantiles.cpp on the same
// running sums: the first kept row from the second on whose running sum
// reaches the target, its neighbours, and the run of near-equal values
// around it (consecutive kept rows whose values are within the tolerance of
// each other), read in one pass over the rows instead of by halving.  A
// search is a small state machine fed the replicate's kept rows in order
// (LaneSearch); the two scans differ in how they form a kept row's running
// sum and in which rows they feed.
#include "replicate/quantile_files.h"

#include <string.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>

#include "frame/host_ranges.h"
#include "frame/host_sort.h"
#include "frame/missing_values.h"
#include "frame/return_codes.h"
#include "quantile/quantile.h"

namespace orv_rep {

namespace {

// Rows of a column read at a time.
constexpr int64_t kChunk = 4096;
// Rows of a jackknife scan between two looks at the post-stratified bounds.
constexpr int64_t kSub = 256;
// Doubles of a file row before its supplied replicate weights: the target,
// the value, the design weight, and the unit and post-stratum (two int32).
constexpr size_t kHead = 4;
// The relative slack of the bounds that start a jackknife search: far above
// the rounding of any running sum of the column.
constexpr double kSlack = 1e-6;

inline bool near(double a, double b) { return quant_near(a, b, kEps) != 0; }
// A running sum s has reached the target T.
inline bool reached(double T, double s) { return near(T, s) || s > T; }
// A value y lies at or below x, within the tolerance.
inline bool within(double x, double y) { return near(x, y) || x > y; }

int32_t host_failure(int32_t st) {
  host_report_status(nullptr, st);
  return RC_HOST_ERROR;
}

// A row of a column file.
struct Row {
  const double *d;
  double value() const { return d[1]; }
  double weight() const { return d[2]; }
  int32_t unit() const {
    int32_t u;
    memcpy(&u, &d[3], sizeof u);
    return u;
  }
  int32_t ps() const {
    int32_t p;
    memcpy(&p, reinterpret_cast<const char *>(&d[3]) + sizeof(int32_t), sizeof p);
    return p;
  }
  double rep(int32_t r) const { return d[kHead + (size_t)r]; }
};

}  // namespace

// The files of a group's replicate quantiles.
struct QuantileFiles {
  size_t stride = kHead;              // doubles of a row
  std::vector<UtilityFile *> files;   // per continuous variable (null when none of its columns is asked)
  struct Column {
    int32_t file = -1;
    int64_t first = 0, n = 0;         // its rows in the file
    std::vector<uint8_t> strata;      // jackknife with strata, without post-strata: the strata it reaches
    std::vector<int32_t> keys;        // with post-strata: the post-strata it reaches, ascending
  };
  std::vector<Column> cols;
  // The jackknife with strata: the whole sample's deviations of each column
  // (F each), which a replicate whose stratum the column lacks takes.
  std::vector<double> base;
  std::vector<uint8_t> base_done;
  int64_t work = 0;                   // bytes a batch's searches may take
  QuantileFiles() = default;
  QuantileFiles(const QuantileFiles &) = delete;
  QuantileFiles &operator=(const QuantileFiles &) = delete;
  ~QuantileFiles() {
    for (UtilityFile *f : files)
      if (f) host_utilfile_close(f, 1);
  }
};

namespace {

// The rows of one column in its file, read a chunk at a time.
struct Source {
  UtilityFile *file = nullptr;
  int64_t first = 0, n = 0;
  size_t stride = kHead;
  std::vector<double> buf;
  // Rows [from, from + count) into buf; 0, or RC_HOST_ERROR after the message.
  int32_t read(int64_t from, int64_t count) {
    buf.resize((size_t)count * stride);
    const int64_t bytes = (int64_t)(stride * sizeof(double));
    int32_t st = host_utilfile_seek(file, (first + from) * bytes);
    if (st >= 0) st = host_utilfile_read(file, buf.data(), count * bytes);
    return st < 0 ? host_failure(st) : 0;
  }
  Row row(int64_t k) const { return Row{buf.data() + (size_t)k * stride}; }
  // The rows of column ci of the files.
  void open(const QuantileFiles &files, int32_t ci) {
    const QuantileFiles::Column &col = files.cols[(size_t)ci];
    file = files.files[(size_t)col.file];
    first = col.first;
    n = col.n;
    stride = files.stride;
  }
};

// ---------------------------------------------------------------------------
// A replicate's kept rows in order, and the searches they answer.

struct Point {
  double value = 0, cum = 0;
};

// Where a replicate's kept rows stand: the count fed, the last one, and the
// run of near-equal values that holds it (its first row cs, and the kept
// row max(1, cs) - 1 before it).
struct Tracker {
  int64_t m = 0;
  Point prev;
  int64_t cs = 0;
  Point cb;
};

enum : uint8_t { kSearching, kChaining, kDone };

// A quantile search (array_quantile_at_fraction, or the replicate's own
// quantile_at, which gives up where the other moves on; see feed).
struct Search {
  double p = 0, T = 0;
  bool fraction = false;
  uint8_t state = kDone;
  int32_t slot = 0;
  int64_t i = 0, cs = 0, j = 0;  // the kept row found, its run's start, the run's last row so far
  Point lo, hi, cb, at_j;
  double result = 0;
  int64_t block = 0;             // passes: the first block it reads
};

// The running sum at the last kept row at or below x (within the tolerance).
struct CdfSearch {
  double x = 0;
  int32_t slot = 0;
  bool done = false;
  double acc = 0;
  int64_t block = 0;
};

// What a replicate's distribution is: its kept rows, their total weight,
// its first kept row, its last value, and the smallest weight of the rows of
// its first value (replicate_quantiles.cpp, first_weight).
struct Stats {
  int64_t n = 0;
  double W = 0;
  Point first;
  double last = 0;
  double fw = kNone;
};

struct LaneSearch {
  Tracker tr;
  std::vector<Search> qs;
  std::vector<CdfSearch> cdf;
  int32_t searching = 0, chaining = 0, cdf_open = 0;
  int64_t n = 0;
  double W = 0;

  void clear(const Stats &s) {
    qs.clear();
    cdf.clear();
    searching = chaining = cdf_open = 0;
    n = s.n;
    W = s.W;
  }
  bool open() const { return searching + chaining + cdf_open > 0; }
  // The quantile at fraction p, answered at once where the distribution
  // decides it without a search.
  void add_quantile(double p, const Stats &s, int32_t slot, bool fraction) {
    Search q;
    q.p = p;
    q.slot = slot;
    q.fraction = fraction;
    if (is_special_value(s.W) || s.W < 0 || s.n < 1) {
      q.result = MS();
    } else {
      q.T = p * s.W;
      if ((!near(q.T, s.first.cum) && s.first.cum > q.T) || s.n == 1) {
        q.result = s.first.value;
      } else if (near(p, 1)) {
        q.result = s.last;
      } else {
        q.state = kSearching;
        ++searching;
      }
    }
    qs.push_back(q);
  }
  void add_cdf(double x, int32_t slot) {
    CdfSearch d;
    d.x = x;
    d.slot = slot;
    cdf.push_back(d);
    ++cdf_open;
  }
  void finish(Search &q) {
    double L = q.lo.cum, xL = q.lo.value, H = q.hi.cum, xH = q.hi.value;
    if (q.j > q.i) {
      H = q.at_j.cum;
      xH = q.at_j.value;
    }
    const int64_t k = q.cs > 1 ? q.cs : 1;
    if (k <= q.i - 1) {
      L = q.cb.cum;
      xL = q.cb.value;
    }
    if (near(H, L)) {
      q.result = xL;
    } else {
      const double wf = (double)n * QUANT_FUZZ_REL * (W > 100 ? W : 100);
      if (std::fabs(q.T - H) <= wf)
        q.result = xH;
      else if (std::fabs(q.T - L) <= wf)
        q.result = xL;
      else
        q.result = xL + (xH - xL) * (q.T - L) / (H - L);
    }
    q.state = kDone;
    --chaining;
  }
  void finish_runs() {
    for (Search &q : qs)
      if (q.state == kChaining) finish(q);
  }
  // The next kept row.
  void feed(double v, double c) {
    const int64_t m = tr.m;
    bool linked = false;
    if (m == 0) {
      tr.cs = 0;
      tr.cb = {v, c};
    } else if (near(v, tr.prev.value)) {
      linked = true;
    } else {
      tr.cs = m;
      tr.cb = tr.prev;
    }
    if (chaining > 0)
      for (Search &q : qs) {
        if (q.state != kChaining) continue;
        if (linked) {
          q.j = m;
          q.at_j = {v, c};
        } else {
          finish(q);
        }
      }
    if (searching > 0 && m >= 1)
      for (Search &q : qs) {
        if (q.state != kSearching || !reached(q.T, c)) continue;
        if (!(near(tr.prev.cum, q.T) || q.T > tr.prev.cum)) {
          // The row before passes the target too: the replicate's search
          // gives up, array_quantile_at_fraction moves on.
          if (!q.fraction) {
            q.result = MS();
            q.state = kDone;
            --searching;
          }
          continue;
        }
        q.i = q.j = m;
        q.lo = tr.prev;
        q.hi = q.at_j = {v, c};
        q.cs = tr.cs;
        q.cb = tr.cb;
        q.state = kChaining;
        --searching;
        ++chaining;
      }
    if (cdf_open > 0)
      for (CdfSearch &d : cdf)
        if (!d.done && !within(d.x, v)) {
          d.acc = m > 0 ? tr.prev.cum : 0.0;
          d.done = true;
          --cdf_open;
        }
    tr.prev = {v, c};
    tr.m = m + 1;
  }
  // The end of the column.
  void end() {
    for (Search &q : qs) {
      if (q.state == kChaining) {
        finish(q);
      } else if (q.state == kSearching) {
        q.result = MS();
        q.state = kDone;
        --searching;
      }
    }
    for (CdfSearch &d : cdf)
      if (!d.done) {
        d.acc = tr.m > 0 ? tr.prev.cum : 0.0;
        d.done = true;
        --cdf_open;
      }
  }
  // The smallest target still searched for (kNone when none).
  double next_target() const {
    double t = kNone;
    for (const Search &q : qs)
      if (q.state == kSearching) t = std::min(t, q.T);
    return t;
  }
};

inline double cdf_value(double acc, double W) {
  if (is_special_value(W) || W <= 0) return MS();
  return is_special_value(acc) ? acc : acc / W;
}

// ---------------------------------------------------------------------------
// Passes: every replicate sums its own row weights.

struct PassLane {
  int32_t r = -1;               // the replicate
  int32_t rep = -1;             // its supplied weight in a row, or -1
  bool by_unit = true;          // the design weight times the unit's factor
  const double *fac = nullptr;  // the units' factors (null: formed when read)
  std::vector<double> own_fac;
  const double *psf = nullptr;  // the post-strata's factors, or null
  LaneSearch s;
  Stats st;
  bool fw_open = false;
  std::vector<Tracker> ck;      // its state at the start of every block
  Tracker fin;                  // at the end
  bool live = false;            // s.tr is its state where the scan stands
};

struct PassScan {
  const ProcContext *ctx = nullptr;
  const Group *g = nullptr;
  Source src;
  std::vector<PassLane *> lanes;
  int64_t block_rows = kChunk, blocks = 0;
  std::vector<double> first_value, last_value;  // per block

  // The lane's weight of a row, formed as the passes in memory form it.
  double weight(const PassLane &l, const Row &row) const {
    double w;
    if (l.rep >= 0)
      w = row.rep(l.rep);
    else if (l.by_unit)
      w = row.weight() * (l.fac ? l.fac[row.unit()] : unit_factor(ctx, *g, l.r, row.unit()));
    else
      w = row.weight();
    if (l.psf) w *= l.psf[row.ps()];
    return w;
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
      l->st.W = l->fin.m > 0 ? l->fin.prev.cum : 0.0;
      l->st.last = l->fin.prev.value;
      l->s.end();
    }
    return 0;
  }

  // The kept rows of a chunk: their running sums, the lane's state and its
  // distribution, in one tight loop when no search is set (the lane's
  // weight of row k from w(k)).
  template <class Weight>
  void first_rows_tight(PassLane &l, int64_t count, Weight weight_of) const {
    Tracker t = l.s.tr;
    int64_t m = t.m, cs = t.cs;
    double S = m > 0 ? t.prev.cum : 0.0, pv = t.prev.value;
    Point cb = t.cb;
    Stats &st = l.st;
    bool fw_open = l.fw_open;
    for (int64_t k = 0; k < count; ++k) {
      const double w = weight_of(k);
      if (!(w > 0)) continue;
      const double v = src.row(k).value();
      const double c = S + w;
      if (m == 0) {
        st.first = {v, c};
        st.fw = c;
        fw_open = true;
        cs = 0;
        cb = {v, c};
      } else {
        if (v != pv && !near(v, pv)) {
          cs = m;
          cb = {pv, S};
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
    l.s.tr.prev = {pv, S};
    l.s.tr.cs = cs;
    l.s.tr.cb = cb;
  }

  // Lanes weighing the rows by their units' factors, read together: each
  // row is loaded once for up to kGroup lanes.
  static constexpr int64_t kGroup = 8;
  static bool groupable(const PassLane &a, const PassLane &b) {
    auto plain = [](const PassLane &l) { return !l.s.open() && l.rep < 0 && l.by_unit && l.fac; };
    return plain(a) && plain(b) && (a.psf == nullptr) == (b.psf == nullptr);
  }
  template <bool PS>
  void first_rows_group(PassLane *const *ls, int n, int64_t count) const {
    struct State {
      int64_t m, cs;
      double S, pv;
      Point cb;
      bool fw_open;
    } st[kGroup];
    for (int i = 0; i < n; ++i) {
      const Tracker &t = ls[i]->s.tr;
      st[i] = {t.m, t.cs, t.m > 0 ? t.prev.cum : 0.0, t.prev.value, t.cb, ls[i]->fw_open};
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
              ls[i]->st.first = {v, c};
              ls[i]->st.fw = c;
              s.fw_open = true;
              s.cs = 0;
              s.cb = {v, c};
            } else if (v == ls[i]->st.first.value) {
              ls[i]->st.fw = std::min(ls[i]->st.fw, c - s.S);
            } else {
              s.fw_open = false;
            }
          }
        }
        const bool broken = kept & (s.m > 0) & (v != s.pv) & !near(v, s.pv);
        s.cs = broken ? s.m : s.cs;
        s.cb.value = broken ? s.pv : s.cb.value;
        s.cb.cum = broken ? s.S : s.cb.cum;
        s.pv = kept ? v : s.pv;
        s.S = c;
        s.m += kept;
      }
    }
    for (int i = 0; i < n; ++i) {
      Tracker &t = ls[i]->s.tr;
      t.m = st[i].m;
      t.prev = {st[i].pv, st[i].S};
      t.cs = st[i].cs;
      t.cb = st[i].cb;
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
    if (!l.s.open()) {
      if (l.psf)
        first_rows_by_kind<true>(l, count);
      else
        first_rows_by_kind<false>(l, count);
      return;
    }
    Tracker &t = l.s.tr;
    for (int64_t k = 0; k < count; ++k) {
      const Row row = src.row(k);
      const double w = weight(l, row);
      if (!(w > 0)) continue;
      const double v = row.value();
      const double c = (t.m > 0 ? t.prev.cum : 0.0) + w;
      if (t.m == 0) {
        l.st.first = {v, c};
        l.st.fw = c;
        l.fw_open = true;
      } else if (l.fw_open) {
        if (v == l.st.first.value)
          l.st.fw = std::min(l.st.fw, c - t.prev.cum);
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
      const double w = weight(l, row);
      if (!(w > 0)) continue;
      l.s.feed(row.value(), (t.m > 0 ? t.prev.cum : 0.0) + w);
      if (!l.s.open()) {
        l.live = false;
        return;
      }
    }
  }
};

// ---------------------------------------------------------------------------
// The jackknife: replicate r leaves out unit r and weighs the other units of
// its stratum h by f.  Its running sum at a kept row is formed from the
// column's running sums there (all rows C, stratum h's, unit r's, and per
// post-stratum) exactly as replicate_quantiles.cpp forms it.

// The smallest weights of the rows of the column's smallest value, as
// replicate_quantiles.cpp's FirstRun keeps them: per stratum the smallest
// unit minimum (and its unit) and the smallest of the other units' minima.
struct FirstRunSums {
  std::vector<double> m1, m2;
  std::vector<int32_t> u1;
  std::vector<int32_t> touched;  // strata met
  double s1 = kNone, s2 = kNone;
  int32_t h1 = -1;
  int32_t unit = -1;
  bool many = false;
  void reset(int32_t H) {
    m1.assign((size_t)H, kNone);
    m2.assign((size_t)H, kNone);
    u1.assign((size_t)H, -1);
    touched.clear();
    s1 = s2 = kNone;
    h1 = -1;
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
    for (int32_t h : touched) {
      const double m = m1[(size_t)h];
      if (m < s1) {
        s2 = s1;
        s1 = m;
        h1 = h;
      } else if (m < s2) {
        s2 = m;
      }
    }
  }
};

struct JackLane {
  int32_t b = -1;          // its place in the batch (-1: the whole sample's distribution)
  int32_t r = -1, h = -1;  // the unit left out and its stratum (-1: none)
  double f = 1.0;
  bool whole = false;      // without strata: every row is in the unit's stratum
  const double *psf = nullptr;
  double gmax = 1;         // with post-strata: the largest factor of the column's post-strata
  // Per scan: the sums of the unit's rows read so far, and at the start of
  // the current run of near-equal values (stamped with the run).
  double cu = 0, cu_ps = 0;
  int64_t uc = 0, last_r = -2;
  int64_t stamp = -1;
  double cu_seg = 0, cu_ps_seg = 0;
  int64_t uc_seg = 0;
  // The last kept row before the unit's rows in progress.
  bool has_snap = false;
  Point snap;
  // A break of the run of near-equal values where the unit's rows end.
  int64_t brk_seg = -1, brk_m = 0;
  Point brk;
  bool active = false, parked = false, waiting_first = false;
  int32_t gen = 0;
  double target = kNone;   // the smallest target searched for
  // The bound of its running sums: mult x (C, or the post-strata's sums
  // weighed by gmax) + extra.
  double mult = 1, extra = 0, margin = 0;
  double cu_tot = 0, cu_ps_tot = 0;
  bool fw_special = false;
  double fw_min = kNone;
  LaneSearch s;
  Stats st;
};

struct JackScan {
  const Group *g = nullptr;
  Source src;
  bool ps = false;
  int32_t H = 1, P = 1;
  std::vector<int32_t> keys;   // the column's post-strata
  std::vector<JackLane> lanes;
  int32_t umin = 0;
  std::vector<int32_t> lane_of;  // unit - umin -> lane, or -1
  // The column's running sums, and their values at the start of the
  // current run of near-equal values (seg) where stamped with it.
  double C = 0, C_seg = 0;
  std::vector<double> Ch, Ch_seg, cp, cp_seg, cph, cph_seg;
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
    double x;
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

  // The lane's running sum at the row just read (the sums include it).
  double sum_now(const JackLane &L) const {
    if (!ps) {
      const double ch = L.whole ? C : (L.r >= 0 ? Ch[(size_t)L.h] : 0.0);
      const double cu = L.r >= 0 ? L.cu : 0.0;
      return (C - ch) + L.f * (ch - cu);
    }
    double outside = 0, in = 0;
    for (int32_t p : keys) {
      const double gp = L.psf[p];
      const double c = cp[(size_t)p];
      if (L.r < 0) {
        outside += gp * c;
        continue;
      }
      const double chp = L.whole ? c : cph[(size_t)p * (size_t)H + (size_t)L.h];
      outside += gp * (c - chp);
      in += gp * chp;
    }
    if (L.r < 0) return outside;
    return outside + L.f * (in - L.cu_ps);
  }
  // The same from the sums at the start of the current run.
  double sum_seg(const JackLane &L) const {
    const bool own = L.stamp == seg;
    if (!ps) {
      double ch = 0.0;
      if (L.whole)
        ch = C_seg;
      else if (L.r >= 0)
        ch = Ch_stamp[(size_t)L.h] == seg ? Ch_seg[(size_t)L.h] : Ch[(size_t)L.h];
      const double cu = L.r >= 0 ? (own ? L.cu_seg : L.cu) : 0.0;
      return (C_seg - ch) + L.f * (ch - cu);
    }
    double outside = 0, in = 0;
    for (int32_t p : keys) {
      const double gp = L.psf[p];
      const double c = cp_stamp[(size_t)p] == seg ? cp_seg[(size_t)p] : cp[(size_t)p];
      if (L.r < 0) {
        outside += gp * c;
        continue;
      }
      const size_t at = (size_t)p * (size_t)H + (size_t)L.h;
      const double chp = L.whole ? c : (cph_stamp[at] == seg ? cph_seg[at] : cph[at]);
      outside += gp * (c - chp);
      in += gp * chp;
    }
    if (L.r < 0) return outside;
    return outside + L.f * (in - (own ? L.cu_ps_seg : L.cu_ps));
  }
  // The lane's weight of a row (replicate_quantiles.cpp, weight_at).
  double weight_at(const JackLane &L, const Row &row) const {
    double w = row.weight();
    if (L.r >= 0 && (L.whole || g->unit_stratum[(size_t)row.unit()] == L.h)) w *= L.f;
    if (L.psf) w *= L.psf[row.ps()];
    return w;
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
    for (int32_t p : keys) s += L.psf[p] * (cp[(size_t)p] + sub[(size_t)p]);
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
      if (start_at(L) <= C) return true;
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
    d.acc = before(L, k, &at) > 0 ? at.cum : 0.0;
    d.done = true;
    --L.s.cdf_open;
  }

  void reset_scan(bool first) {
    C = C_seg = 0;
    Ch.assign((size_t)H, 0.0);
    Ch_seg.assign((size_t)H, 0.0);
    Ch_stamp.assign((size_t)H, -1);
    if (ps) {
      cp.assign((size_t)P, 0.0);
      cp_seg.assign((size_t)P, 0.0);
      cp_stamp.assign((size_t)P, -1);
      cph.assign((size_t)P * (size_t)H, 0.0);
      cph_seg.assign((size_t)P * (size_t)H, 0.0);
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
      L.cu = L.cu_ps = L.cu_seg = L.cu_ps_seg = 0;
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
        L.fw_special = false;
        L.fw_min = kNone;
        waiting.push_back((int32_t)a);
      }
    }
    std::stable_sort(cdfs.begin(), cdfs.end(), [](const CdfAt &x, const CdfAt &y) { return x.x < y.x; });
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
          const double C_next = C + w;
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
        Ch[(size_t)h] += w;
        C += w;
        if (ps) {
          if (cp_stamp[(size_t)p] != seg) {
            cp_stamp[(size_t)p] = seg;
            cp_seg[(size_t)p] = cp[(size_t)p];
          }
          cp[(size_t)p] += w;
          const size_t at = (size_t)p * (size_t)H + (size_t)h;
          if (cph_stamp[at] != seg) {
            cph_stamp[at] = seg;
            cph_seg[at] = cph[at];
          }
          cph[at] += w;
        }
        if (lu >= 0) {
          JackLane &L = lanes[(size_t)lu];
          if (L.stamp != seg) {
            L.stamp = seg;
            L.cu_seg = L.cu;
            L.cu_ps_seg = L.cu_ps;
            L.uc_seg = L.uc;
          }
          L.cu += w;
          if (L.psf) L.cu_ps += w * L.psf[p];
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
            if (!L.waiting_first && u != L.r && y == L.st.first.value) L.fw_min = std::min(L.fw_min, weight_at(L, row));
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
          L.st.W = last.cum;
          L.st.last = last.value;
        }
        L.cu_tot = L.cu;
        L.cu_ps_tot = L.cu_ps;
        L.s.end();
      } else if (L.s.open()) {
        // Active lanes end their runs at their last kept row; the others
        // ended theirs above, and their searches found nothing.
        L.s.end();
      }
    }
    if (first) {
      C_tot = C;
      Ch_tot = Ch;
      cph_tot = cph;
      for (size_t a = 0; a < lanes.size(); ++a) {
        JackLane &L = lanes[a];
        L.st.fw = (int32_t)a == special ? L.fw_min : first_weight(L);
        bounds(L);
      }
    }
    return 0;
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
  double first_run_min(const FirstRunSums &x, const JackLane &L) const {
    double m = x.h1 == L.h && L.r >= 0 ? x.s2 : x.s1;
    if (L.r >= 0 && L.h >= 0 && L.h < H && x.u1[(size_t)L.h] >= 0) {
      const double in = x.u1[(size_t)L.h] == L.r ? x.m2[(size_t)L.h] : x.m1[(size_t)L.h];
      if (in != kNone) m = std::min(m, in * L.f);
    }
    return m;
  }
  double first_weight(const JackLane &L) const {
    if (!ps) return first_run_min(fr, L);
    double m = kNone;
    for (int32_t p = 0; p < P; ++p) {
      const double mp = first_run_min(fr_ps[(size_t)p], L);
      if (mp != kNone) m = std::min(m, mp * L.psf[p]);
    }
    return m;
  }
  // The bound of the lane's running sums from the totals.
  void bounds(JackLane &L) const {
    const double af = std::fabs(L.f);
    if (L.r < 0) {
      L.mult = 1;
      L.extra = 0;
    } else if (!ps) {
      L.mult = L.whole ? af : 1.0;
      L.extra = L.whole ? af * L.cu_tot : std::fabs(L.f - 1) * Ch_tot[(size_t)L.h] + af * L.cu_tot;
    } else {
      L.mult = L.whole ? af : 1.0;
      double in = 0;
      if (!L.whole)
        for (int32_t p : keys) in += L.psf[p] * cph_tot[(size_t)p * (size_t)H + (size_t)L.h];
      L.extra = L.whole ? af * L.cu_ps_tot : std::fabs(L.f - 1) * in + af * L.cu_ps_tot;
    }
    L.gmax = 1;
    if (ps) {
      L.gmax = 0;
      for (int32_t p : keys) L.gmax = std::max(L.gmax, L.psf[p]);
    }
    L.margin = kSlack * (L.mult * L.gmax * C_tot + L.extra) + 1e-300;
  }
};

// ---------------------------------------------------------------------------
// A column's searches for a set of replicates, in the order
// replicate_quantiles.cpp takes them (column_deviations): the distribution;
// in the distribution-function mode its value at the full sample's
// quantiles; else the replicate's quantiles and, in the smoothing modes, the
// distribution function there and the quantiles at the ends of the
// smoothing interval.

struct LaneRef {
  LaneSearch *s;
  Stats *st;
  double *out;  // F deviations
};

template <class Scan>
int32_t column_searches(const QuantileRequest &q, const QuantileRequest::Asked &a, std::vector<LaneRef> &lanes,
                        Scan scan) {
  const int32_t F = q.F, i = a.var;
  const PctlArrays *pa = a.pa;
  const bool cdf_mode = !q.plain && q.mode == REPQ_MODE_CDF;
  for (LaneRef &l : lanes) {
    for (int32_t j = 0; j < F; ++j) l.out[j] = MS();
    l.s->clear(*l.st);
    if (cdf_mode)
      for (int32_t j = 0; j < F; ++j)
        if (finite(pa->pctl_estimate[i][j]) && pa->pctl_cdf && pa->pctl_cdf[i] && finite(pa->pctl_cdf[i][j]))
          l.s->add_cdf(pa->pctl_estimate[i][j], j);
  }
  if (int32_t st = scan(true); st != 0) return st;
  std::vector<LaneRef> live;
  for (LaneRef &l : lanes)
    if (l.st->n > 0 && l.st->W > 0) live.push_back(l);
  if (cdf_mode) {
    for (LaneRef &l : live)
      for (const CdfSearch &d : l.s->cdf) {
        const double Fv = cdf_value(d.acc, l.st->W);
        if (finite(Fv)) l.out[d.slot] = Fv - pa->pctl_cdf[i][d.slot];
      }
    return 0;
  }
  // The replicates' quantiles.
  for (LaneRef &l : live) {
    l.s->clear(*l.st);
    for (int32_t j = 0; j < F; ++j)
      if (finite(pa->pctl_estimate[i][j])) l.s->add_quantile(q.p[(size_t)j], *l.st, j, false);
  }
  if (int32_t st = scan(false); st != 0) return st;
  const size_t n = live.size();
  std::vector<double> rep(n * (size_t)F, MS());
  for (size_t x = 0; x < n; ++x)
    for (const Search &s : live[x].s->qs) rep[x * (size_t)F + (size_t)s.slot] = s.result;
  const bool smooth = !q.plain && (q.mode == REPQ_MODE_SMOOTH || q.mode == REPQ_MODE_SMOOTH_WIDE);
  if (smooth) {
    // The distribution function at the replicate's quantiles.
    for (size_t x = 0; x < n; ++x) {
      live[x].s->clear(*live[x].st);
      for (int32_t j = 0; j < F; ++j) {
        const double qv = rep[x * (size_t)F + (size_t)j];
        if (finite(qv) && !q.repeat[(size_t)j]) live[x].s->add_cdf(qv, j);
      }
    }
    if (int32_t st = scan(false); st != 0) return st;
    // The ends of the smoothing intervals.
    std::vector<double> lo(n * (size_t)F, 0), hi(n * (size_t)F, 0);
    std::vector<uint8_t> ends(n * (size_t)F, 0);
    for (size_t x = 0; x < n; ++x) {
      LaneSearch &s = *live[x].s;
      const Stats &st = *live[x].st;
      std::vector<CdfSearch> cdf = s.cdf;
      s.clear(st);
      for (const CdfSearch &d : cdf) {
        const size_t at = x * (size_t)F + (size_t)d.slot;
        const double pj = q.p[(size_t)d.slot];
        const double Fv = cdf_value(d.acc, st.W);
        double sd = std::sqrt(pj * (1 - pj) / (double)st.n);
        if (q.mode == REPQ_MODE_SMOOTH_WIDE) sd *= 2;
        lo[at] = std::max(st.fw / st.W, Fv - sd);
        hi[at] = std::min(1.0, Fv + sd);
        if (!(hi[at] - lo[at] > 0)) continue;
        ends[at] = 1;
        s.add_quantile(lo[at], st, 2 * d.slot, false);
        s.add_quantile(hi[at], st, 2 * d.slot + 1, false);
      }
    }
    if (int32_t st = scan(false); st != 0) return st;
    for (size_t x = 0; x < n; ++x) {
      std::vector<double> qlo((size_t)F, MS()), qhi((size_t)F, MS());
      for (const Search &s : live[x].s->qs) (s.slot % 2 ? qhi : qlo)[(size_t)(s.slot / 2)] = s.result;
      for (int32_t j = 0; j < F; ++j) {
        const size_t at = x * (size_t)F + (size_t)j;
        if (!ends[at]) continue;
        const double pj = q.p[(size_t)j];
        rep[at] = qlo[(size_t)j] + (pj - lo[at]) * (qhi[(size_t)j] - qlo[(size_t)j]) / (hi[at] - lo[at]);
      }
    }
  }
  for (size_t x = 0; x < n; ++x)
    for (int32_t j = 0; j < F; ++j) {
      const double est = pa->pctl_estimate[i][j];
      const double r = rep[x * (size_t)F + (size_t)j];
      if (finite(est) && finite(r)) live[x].out[j] = r - est;
    }
  return 0;
}

// The block of a pass: as many rows as keep the lanes' states within the
// batch's share.
int64_t block_rows_for(int64_t n, size_t lanes, int64_t share) {
  const double per = (double)lanes * (double)sizeof(Tracker);
  const double rows = std::ceil((double)n * per / (double)std::max<int64_t>(share, 1 << 20));
  return std::max<int64_t>(1024, (int64_t)rows);
}

int32_t pass_column(const ProcContext *ctx, const Group &g, const QuantileRequest &q, QuantileFiles &files,
                    int32_t ci, std::vector<PassLane> &lanes, std::vector<double *> outs) {
  PassScan scan;
  scan.ctx = ctx;
  scan.g = &g;
  scan.src.open(files, ci);
  scan.block_rows = block_rows_for(scan.src.n, lanes.size(), files.work / 2);
  std::vector<LaneRef> refs;
  for (size_t a = 0; a < lanes.size(); ++a) {
    scan.lanes.push_back(&lanes[a]);
    refs.push_back({&lanes[a].s, &lanes[a].st, outs[a]});
  }
  return column_searches(q, q.asked[(size_t)ci], refs,
                         [&](bool first) { return first ? scan.first_pass() : scan.search(); });
}

}  // namespace

int64_t quantile_memory_bytes(const Group &g, const QuantileRequest &q, int64_t rows) {
  const Layout &L = g.lay;
  std::vector<uint8_t> var((size_t)L.V, 0);
  int64_t column_rows = 0;
  for (int32_t i = 0; i < L.V; ++i) {
    bool any = false;
    if (q.column_of[(size_t)i] >= 0) {
      ++column_rows;
      any = true;
    }
    for (int32_t e = 0; e < L.E; ++e) {
      bool level = false;
      for (int32_t t = L.first_target[(size_t)e]; t < L.first_target[(size_t)e] + L.level_count[(size_t)e]; ++t)
        level = level || q.column_of[(size_t)t * (size_t)L.V + (size_t)i] >= 0;
      if (level) ++column_rows;
      any = any || level;
    }
    var[(size_t)i] = any;
  }
  int64_t vars = 0;
  for (uint8_t a : var) vars += a;
  // Per row while the columns are built: weight, unit, post-stratum,
  // targets, values, supplied weights, and a variable's sort (two copies of
  // (value, row)); per row of a column: value, weight, unit, post-stratum,
  // row, and the jackknife's running sums and indexes.
  const int64_t R = q.repweights ? g.R : 0;
  const int64_t per_row = 8 + 4 + (q.poststrata ? 4 : 0) + 4 * L.E + 8 * vars + 8 * R + 32;
  const int64_t per_column_row = 20 + (q.poststrata ? 4 : 0) + (q.repweights ? 4 : 0) +
                                 (q.jackknife ? 32 + (q.poststrata ? 24 : 0) : 0);
  const double bytes = (double)rows * (double)per_row + (double)rows * (double)column_rows * (double)per_column_row;
  return bytes > 9e18 ? INT64_MAX : (int64_t)bytes;
}

int32_t build_quantile_files(ProcContext *ctx, Group &g, QuantileRequest &q, std::shared_ptr<QuantileFiles> *out) {
  const Layout &L = g.lay;
  const int32_t V = L.V, T = L.T, E = L.E;
  auto f = std::make_shared<QuantileFiles>();
  const int32_t R = q.repweights ? g.R : 0;
  f->stride = kHead + (size_t)R;
  f->files.assign((size_t)V, nullptr);
  f->cols.resize(q.asked.size());
  const bool strata = q.jackknife && g.stratified && !q.poststrata;
  for (QuantileFiles::Column &c : f->cols) {
    if (strata) c.strata.assign((size_t)g.H, 0);
    if (q.poststrata) c.keys.assign((size_t)L.P, 0);  // as flags until the end
  }
  std::vector<std::vector<double>> pending((size_t)V);
  std::vector<int64_t> file_rows((size_t)V, 0);
  for (size_t c = 0; c < q.asked.size(); ++c) {
    const int32_t i = q.asked[c].var;
    f->cols[c].file = i;
    if (f->files[(size_t)i]) continue;
    UtilityFile *file = nullptr;
    int32_t st = host_utilfile_create(&file, nullptr);
    if (st >= 0) st = host_utilfile_seek(file, UTILFILE_SEEK_START_WRITE);
    if (st < 0) {
      if (file) host_utilfile_close(file, 1);
      return host_failure(st);
    }
    f->files[(size_t)i] = file;
  }
  // Every kept row into the files of its variables: one row per column it
  // lies in (the whole sample's, its DOMAIN levels').
  constexpr size_t kWriteRows = 1024;
  int32_t write_st = 0;
  auto flush = [&](int32_t i) {
    std::vector<double> &buf = pending[(size_t)i];
    if (!buf.empty() && write_st >= 0)
      write_st = host_utilfile_write(f->files[(size_t)i], buf.data(), (int64_t)(buf.size() * sizeof(double)));
    buf.clear();
  };
  const size_t width = (size_t)g.rows.width();
  const int32_t value_column = 4 + L.E + L.K;
  int32_t st = g.rows.each_block([&](const double *block, int64_t rows) {
    for (int64_t k = 0; k < rows; ++k) {
      const double *rw = block + (size_t)k * width;
      const double weight = rw[0];
      const int32_t unit = (int32_t)rw[2];
      const int32_t post = q.poststrata ? (int32_t)rw[3] : 0;
      for (int32_t i = 0; i < V; ++i) {
        if (!f->files[(size_t)i]) continue;
        const double y = rw[value_column + i];
        if (!finite(y)) continue;
        auto put = [&](int32_t c, int32_t t) {
          std::vector<double> &buf = pending[(size_t)i];
          const size_t at = buf.size();
          buf.resize(at + f->stride);
          double *d = &buf[at];
          d[0] = (double)t;
          d[1] = y;
          d[2] = weight;
          memcpy(&d[3], &unit, sizeof unit);
          memcpy(reinterpret_cast<char *>(&d[3]) + sizeof(int32_t), &post, sizeof post);
          if (R > 0) std::copy(rw + g.rep_column, rw + g.rep_column + R, d + kHead);
          QuantileFiles::Column &col = f->cols[(size_t)c];
          ++col.n;
          ++file_rows[(size_t)i];
          if (strata) col.strata[(size_t)g.unit_stratum[(size_t)unit]] = 1;
          if (q.poststrata && post >= 0 && post < L.P) col.keys[(size_t)post] = 1;
          if (buf.size() >= kWriteRows * f->stride) flush(i);
        };
        const int32_t whole = q.column_of[(size_t)i];
        if (whole >= 0) put(whole, 0);
        for (int32_t e = 0; e < E; ++e) {
          const double tv = rw[4 + e];
          const int32_t t = tv >= 1 && tv < T ? (int32_t)tv : -1;
          if (t < 0) continue;
          const int32_t c = q.column_of[(size_t)t * (size_t)V + (size_t)i];
          if (c >= 0) put(c, t);
        }
      }
    }
  });
  for (int32_t i = 0; i < V; ++i)
    if (f->files[(size_t)i]) flush(i);
  if (st != 0) return st;
  if (write_st < 0) return host_failure(write_st);
  std::vector<std::vector<double>>().swap(pending);
  if (!g.weights_output && !(ctx->ratio_count > 0 && ctx->domain_count > 0)) g.rows.release();
  // Each file in value order within each target (tied rows in data order:
  // the host sort keeps the order of equal keys).
  for (int32_t i = 0; i < V; ++i) {
    if (!f->files[(size_t)i] || file_rows[(size_t)i] == 0) continue;
    if (sort_utility_file_by_leading_doubles(&f->files[(size_t)i], (int64_t)(f->stride * sizeof(double)),
                                             file_rows[(size_t)i], 2) != 0)
      return RC_HOST_ERROR;
  }
  // The columns' rows in their files: the targets in ascending order.
  std::vector<int64_t> next((size_t)V, 0);
  for (int32_t t = 0; t < T; ++t)
    for (int32_t i = 0; i < V; ++i) {
      const int32_t c = q.column_of[(size_t)t * (size_t)V + (size_t)i];
      if (c < 0) continue;
      QuantileFiles::Column &col = f->cols[(size_t)c];
      col.first = next[(size_t)i];
      next[(size_t)i] += col.n;
      if (q.poststrata) {
        std::vector<int32_t> present;
        for (int32_t p = 0; p < L.P; ++p)
          if (col.keys[(size_t)p]) present.push_back(p);
        col.keys.swap(present);
      }
    }
  if (strata) {
    f->base.assign(q.asked.size() * (size_t)q.F, MS());
    f->base_done.assign(q.asked.size(), 0);
  }
  // A batch of replicates: as many as their searches' states (and the
  // bootstrap's unit factors) hold in an eighth of MEMSIZE.
  f->work = std::max<int64_t>(8 << 20, kept_rows_budget() / 4);
  const double per = 1024.0 + 4.0 * (double)q.F * (double)sizeof(Search) +
                     (q.bootstrap ? 8.0 * (double)g.U : 0.0) + (q.poststrata ? 8.0 * (double)L.P : 0.0);
  const double limit = std::max(1.0, std::min(1e6, (double)f->work / 2 / per));
  q.batch_limit = (int32_t)limit;
  *out = f;
  return 0;
}

namespace {

// A replicate's unit factors for the passes, formed once when the units are
// few enough.
void unit_factors(const ProcContext *ctx, const Group &g, PassLane &l) {
  if (g.U > (1 << 16)) return;
  l.own_fac.resize((size_t)g.U);
  for (int32_t u = 0; u < g.U; ++u) l.own_fac[(size_t)u] = unit_factor(ctx, g, l.r, u);
  l.fac = l.own_fac.data();
}

int32_t jackknife_column(const ProcContext *ctx, const Group &g, const QuantileRequest &q, QuantileFiles &files,
                         int32_t ci, std::vector<double> &devs) {
  const QuantileFiles::Column &col = files.cols[(size_t)ci];
  const size_t F = (size_t)q.F, nb = q.reps.size();
  const int32_t P = g.lay.P;
  const bool strata = !col.strata.empty();
  JackScan scan;
  scan.g = &g;
  scan.src.open(files, ci);
  scan.ps = q.poststrata;
  scan.H = g.H;
  scan.P = P;
  scan.keys = col.keys;
  std::vector<PassLane> passes;
  std::vector<double *> pass_outs;
  std::vector<int32_t> with_base;
  std::vector<double *> outs;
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
        continue;
      }
    }
    JackLane L;
    L.b = (int32_t)b;
    L.r = r;
    L.h = h;
    L.f = g.jk_factor[(size_t)r];
    L.whole = !g.stratified;
    L.psf = psf;
    scan.lanes.push_back(L);
    outs.push_back(&devs[b * F]);
  }
  std::vector<double> base_out;
  if (!with_base.empty() && !files.base_done[(size_t)ci]) {
    JackLane L;  // the whole sample's distribution
    scan.lanes.push_back(L);
    base_out.assign(F, MS());
    outs.push_back(base_out.data());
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
    for (size_t a = 0; a < scan.lanes.size(); ++a) refs.push_back({&scan.lanes[a].s, &scan.lanes[a].st, outs[a]});
    if (int32_t st = column_searches(q, q.asked[(size_t)ci], refs, [&](bool first) { return scan.scan(first); });
        st != 0)
      return st;
  }
  if (!base_out.empty()) {
    std::copy(base_out.begin(), base_out.end(), files.base.begin() + (ptrdiff_t)((size_t)ci * F));
    files.base_done[(size_t)ci] = 1;
  }
  for (int32_t b : with_base)
    std::copy(files.base.begin() + (ptrdiff_t)((size_t)ci * F), files.base.begin() + (ptrdiff_t)((size_t)ci * F + F),
              devs.begin() + (ptrdiff_t)((size_t)b * F));
  if (!passes.empty()) {
    for (PassLane &l : passes) unit_factors(ctx, g, l);
    return pass_column(ctx, g, q, files, ci, passes, pass_outs);
  }
  return 0;
}

}  // namespace

int32_t run_file_batch(ProcContext *ctx, Group &g, QuantileRequest &q, QuantileFiles &files) {
  const size_t nb = q.reps.size();
  if (nb == 0) return 0;
  const size_t F = (size_t)q.F;
  const int32_t V = g.lay.V, P = g.lay.P;
  std::vector<double> devs;
  std::vector<PassLane> lanes;
  for (size_t ci = 0; ci < q.asked.size(); ++ci) {
    devs.assign(nb * F, MS());
    if (files.cols[ci].n > 0) {
      if (q.jackknife) {
        if (int32_t st = jackknife_column(ctx, g, q, files, (int32_t)ci, devs); st != 0) return st;
      } else {
        lanes.assign(nb, PassLane());
        std::vector<double *> outs;
        for (size_t b = 0; b < nb; ++b) {
          PassLane &l = lanes[b];
          l.r = q.reps[b];
          if (q.repweights) {
            l.rep = l.r;
          } else if (q.bootstrap) {
            l.fac = &q.factors[b * (size_t)g.U];
          } else {
            unit_factors(ctx, g, l);
          }
          if (q.poststrata) l.psf = &q.psf[b * (size_t)P];
          outs.push_back(&devs[b * F]);
        }
        if (int32_t st = pass_column(ctx, g, q, files, (int32_t)ci, lanes, outs); st != 0) return st;
      }
    }
    // The deviations in replicate order.
    const QuantileRequest::Asked &a = q.asked[ci];
    Acc *acc = &g.quant_acc[((size_t)a.target * (size_t)V + (size_t)a.var) * F];
    for (size_t b = 0; b < nb; ++b) {
      const double x = g.multiplier[(size_t)q.reps[b]];
      const double *dev = &devs[b * F];
      for (size_t j = 0; j < F; ++j)
        if (finite(dev[j])) acc[j].add(x, dev[j]);
    }
  }
  return 0;
}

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
  std::vector<PassLane> lanes(1);
  PassLane &l = lanes[0];
  l.by_unit = false;
  if (L.poststrata) l.psf = factor.data();
  PassScan scan;
  scan.g = &g;
  scan.src.open(files, ci);
  scan.block_rows = block_rows_for(scan.src.n, 1, files.work / 2);
  scan.lanes.push_back(&l);
  l.s.clear(l.st);
  if (int32_t st = scan.first_pass(); st != 0) return st;
  l.s.clear(l.st);
  for (int32_t k = 0; k < count; ++k) l.s.add_quantile(p[k], l.st, k, true);
  if (int32_t st = scan.search(); st != 0) return st;
  for (const Search &s : l.s.qs) out[s.slot] = s.result;
  return 0;
}

}  // namespace orv_rep
