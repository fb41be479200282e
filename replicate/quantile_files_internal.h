// What the pieces of the replicate quantiles in files (quantile_files.h)
// share: the rows of a column's file, the files, a replicate's searches of
// its kept rows in order, and the steps one piece takes from another.
//  - quantile_file_store.cpp: the columns written to the files and sorted;
//  - quantile_column_searches.cpp: a column's searches for a set of
//    replicates, whichever scan feeds them;
//  - quantile_file_passes.cpp: the passes, where every replicate sums its
//    own row weights (and the full sample's distribution);
//  - quantile_jackknife_scan.cpp: the jackknife's scan of running sums;
//  - quantile_files.cpp: a batch of replicates, column by column.
//
// Every search of the scans is distribution_search.h's on the same running
// sums as replicate_quantiles.cpp forms them: the first kept row from the
// second on whose running sum reaches the target, its neighbours, and the
// run of near-equal values around it (consecutive kept rows whose values
// are within the tolerance of each other), read in one pass over the rows
// instead of by halving, and resolved as that search resolves them
// (resolve).  A search is a small state machine fed the replicate's kept
// rows in order (LaneSearch, inline here: the scans feed it every row); the
// two scans differ in how they form a kept row's running sum and in which
// rows they feed.
#ifndef ORV_REPLICATE_QUANTILE_FILES_INTERNAL_H
#define ORV_REPLICATE_QUANTILE_FILES_INTERNAL_H

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "frame/missing_values.h"
#include "frame/return_codes.h"
#include "host/host_api.h"
#include "quantile/quantile.h"
#include "quantile/distribution_search.h"
#include "quantile/exact_sums.h"
#include "quantile/weight_sums.h"
#include "replicate/quantile_files.h"

namespace orv_rep {

namespace quantile_files_detail {

using orv_quant::Target;

// Rows of a column read at a time.
constexpr int64_t kChunk = 4096;
// Doubles of a file row before its supplied replicate weights: the target,
// the value, the design weight, and the unit and post-stratum (two int32).
constexpr size_t kHead = 4;

inline bool near(double a, double b) { return orv_quant::same_value(a, b); }
// A running sum s has reached the target T.
inline bool reached(const Target &T, const RunningSum &s) { return orv_quant::reaches(T, s); }
// A value y lies at or below the quantile x (its two parts).
inline bool within(const TwiceDouble &x, double y) { return orv_quant::at_or_below(x, y); }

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

}  // namespace quantile_files_detail

// The files of a group's replicate quantiles.
struct QuantileFiles {
  size_t stride = quantile_files_detail::kHead;  // doubles of a row
  std::vector<UtilityFile *> files;   // per continuous variable (null when none of its columns is asked)
  struct Column {
    int32_t file = -1;
    int64_t first = 0, n = 0;         // its rows in the file
    std::vector<uint8_t> strata;      // jackknife with strata, without post-strata: the strata it reaches
    std::vector<int32_t> keys;        // with post-strata: the post-strata it reaches, ascending
  };
  std::vector<Column> cols;
  // The jackknife with strata: the whole sample's deviations of each column
  // (F each, and their rests), which a replicate whose stratum the column
  // lacks takes.
  std::vector<double> base, base_lo;
  std::vector<uint8_t> base_done;
  int64_t work = 0;                   // bytes a batch's searches may take
  // With post-strata: every row of the group (its weight, unit, post-stratum
  // and supplied weights, as a column's rows), for the replicates' exact
  // sums of their post-strata where a search asks for them.
  UtilityFile *all_rows = nullptr;
  int64_t all_rows_n = 0;
  QuantileFiles() = default;
  QuantileFiles(const QuantileFiles &) = delete;
  QuantileFiles &operator=(const QuantileFiles &) = delete;
  ~QuantileFiles() {
    for (UtilityFile *f : files)
      if (f) host_utilfile_close(f, 1);
    if (all_rows) host_utilfile_close(all_rows, 1);
  }
};

namespace quantile_files_detail {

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
    return st < 0 ? utility_file_failure(st) : 0;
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


using orv_quant::Point;
using orv_quant::Quantile;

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

// A quantile search (quantile_of of distribution_search.h, fed the rows in
// order) of the target T of fraction (or share) p (weight_sums.h).
struct Search {
  double p = 0;
  Target T;
  uint8_t state = kDone;
  int32_t slot = 0;
  int64_t i = 0, cs = 0, j = 0;  // the kept row found, its run's start, the run's last row so far
  Point lo, hi, cb, at_j;
  Quantile result;
  int64_t block = 0;             // passes: the first block it reads
};

// The exact running sums of a replicate's kept rows' weights (exact_sums.h),
// each weight as its definition gives it: one sum, or with post-strata one
// per post-stratum of the weights before the post-strata's factors.
struct ExactCum {
  std::vector<orv_quant::ExactSum> A;
};
// What makes an ExactCum the exact cumulative weight: with post-strata the
// controls and the replicate's exact sums S of each post-stratum over every
// row of the group (poststratified_exact).
struct ExactScale {
  const double *controls = nullptr;
  int32_t count = 0;
  std::vector<orv_quant::ExactSum> S;  // empty: no post-strata
  // Whether x's sums (and S) are numbers (no weight an infinity).
  bool usable(const ExactCum &x) const {
    for (const orv_quant::ExactSum &a : x.A)
      if (!a.ok()) return false;
    for (const orv_quant::ExactSum &a : S)
      if (!a.ok()) return false;
    return true;
  }
  orv_quant::ExactNumber number(const ExactCum &x) const {
    if (S.empty()) return orv_quant::ExactNumber(x.A[0]);
    return poststratified_exact(controls, count, x.A, S);
  }
};
// The exact sums of the replicates' post-strata over every row of the group
// (QuantileFiles::all_rows) into scales[x] (P post-strata), with the
// controls: add(x, S, row) adds replicate x's weight of the row before
// post-stratification to S.  0, or RC_HOST_ERROR after the message.
template <class Add>
int32_t poststratum_sums(const QuantileFiles &files, const Group &g, size_t P, const std::vector<ExactScale *> &scales,
                         Add add) {
  for (ExactScale *x : scales) {
    x->controls = g.ps_controls.data();
    x->count = (int32_t)g.ps_controls.size();
    x->S.assign(P, orv_quant::ExactSum());
  }
  if (scales.empty()) return 0;
  Source all;
  all.file = files.all_rows;
  all.n = files.all_rows_n;
  all.stride = files.stride;
  for (int64_t from = 0; from < all.n; from += kChunk) {
    const int64_t count = std::min(kChunk, all.n - from);
    if (int32_t st = all.read(from, count); st != 0) return st;
    for (size_t x = 0; x < scales.size(); ++x)
      for (int64_t k = 0; k < count; ++k) {
        const Row row = all.row(k);
        if ((size_t)row.ps() < P) add(x, scales[x]->S[(size_t)row.ps()], row);
      }
  }
  return 0;
}

// A smoothing interval decided within the running sums' bound
// (column_searches): lane's exact sums through its kept row `row` (-1:
// none, C = 0), in all, and the least weight of its first value's rows
// (ok: formed), which decide it again (exact_smoothing_ends).
struct ExactAsk {
  size_t lane = 0;
  int64_t row = -1;
  orv_quant::ExactNumber C, W, F;
  bool ok = false;
};
// The asks' exact sums from one pass over the column, of the lanes whose
// weights give them (exact(lane); the others' asks stay not ok):
// kept(lane, row) says whether the lane keeps a row, add(lane, s, row) adds
// its weight before post-stratification exactly into s, part(lane, row)
// the sum (post-stratum) it goes to, scale(lane) makes the sums exact
// weights (ExactScale, its post-strata's sums formed).  0, or the read's
// return code.
template <class Exact, class Kept, class Add, class Part, class Scale>
int32_t exact_asks(Source &src, std::vector<ExactAsk> &asks, Exact exact, Kept kept, Add add, Part part, Scale scale) {
  struct Run {
    size_t lane = 0;
    ExactCum x;
    int64_t m = 0;
    LeastWeight least{1};
    bool first_open = true;
    double v0 = 0;
    std::vector<std::pair<int64_t, size_t>> rows;  // (kept row, ask), in order
    size_t next = 0;
  };
  std::vector<Run> runs;
  const size_t none = (size_t)-1;
  std::vector<size_t> run_of(asks.size(), none);
  for (size_t a = 0; a < asks.size(); ++a) {
    if (!exact(asks[a].lane)) continue;
    size_t r = 0;
    while (r < runs.size() && runs[r].lane != asks[a].lane) ++r;
    if (r == runs.size()) {
      Run x;
      x.lane = asks[a].lane;
      const size_t P = std::max<size_t>(scale(x.lane).S.size(), 1);
      x.x.A.assign(P, orv_quant::ExactSum());
      x.least = LeastWeight(P);
      runs.push_back(std::move(x));
    }
    run_of[a] = r;
    runs[r].rows.push_back({asks[a].row, a});
  }
  for (Run &u : runs) std::sort(u.rows.begin(), u.rows.end());
  for (int64_t from = 0; from < src.n; from += kChunk) {
    const int64_t count = std::min(kChunk, src.n - from);
    if (int32_t st = src.read(from, count); st != 0) return st;
    for (size_t r = 0; r < runs.size(); ++r) {
      Run &u = runs[r];
      for (int64_t k = 0; k < count; ++k) {
        const Row row = src.row(k);
        if (!kept(u.lane, row)) continue;
        const size_t p = part(u.lane, row);
        if (p >= u.x.A.size()) continue;
        add(u.lane, u.x.A[p], row);
        if (u.first_open) {
          if (u.m == 0) u.v0 = row.value();
          if (row.value() == u.v0) {
            orv_quant::ExactSum w;
            add(u.lane, w, row);
            u.least.add(p, w);
          } else {
            u.first_open = false;
          }
        }
        for (; u.next < u.rows.size() && u.rows[u.next].first <= u.m; ++u.next)
          if (u.rows[u.next].first == u.m && scale(u.lane).usable(u.x)) asks[u.rows[u.next].second].C = scale(u.lane).number(u.x);
        ++u.m;
      }
    }
  }
  for (size_t a = 0; a < asks.size(); ++a) {
    if (run_of[a] == none) continue;
    const Run &u = runs[run_of[a]];
    const ExactScale &sc = scale(u.lane);
    if (!sc.usable(u.x) || (asks[a].row >= u.m)) continue;
    asks[a].W = sc.number(u.x);
    asks[a].ok = u.least.get(
        [&](const std::vector<orv_quant::ExactSum> &A, orv_quant::ExactNumber *x) {
          const ExactCum c{A};
          if (!sc.usable(c)) return false;
          *x = sc.number(c);
          return true;
        },
        &asks[a].F);
  }
  return 0;
}

// A search's exact sums through the rows of lo, hi, at_j and cb, which the
// bracket's resolution may ask for (LaneSearch::exact).
struct SearchExact {
  ExactCum lo, hi, at_j, cb;
  ExactCum base;  // through the row of its target's base (T.base_row), where has_base
  bool has_base = false;
};

// A search's bracket as a distribution of distribution_search.h that gives
// the exact sums of the rows it holds (and the exact total), so that its
// resolution decides as the search of the rows in memory does.
struct BracketSums {
  const Search &q;
  const SearchExact &x;
  const ExactScale &scale;
  const orv_quant::ExactNumber &W;
  bool exact_cum(int64_t i, orv_quant::ExactNumber *s) const {
    const std::pair<const Point *, const ExactCum *> at[] = {
        {&q.hi, &x.hi}, {&q.lo, &x.lo}, {&q.at_j, &x.at_j}, {&q.cb, &x.cb}};
    for (const auto &a : at)
      if (a.first->row == i && i >= 0) {
        if (!scale.usable(*a.second)) return false;
        *s = scale.number(*a.second);
        return true;
      }
    if (x.has_base && q.T.base_row == i && scale.usable(x.base)) {
      *s = scale.number(x.base);
      return true;
    }
    return false;
  }
  bool exact_total(orv_quant::ExactNumber *s) const {
    *s = W;
    return true;
  }
};

// The running sum at the last kept row at or below the quantile x (its two
// parts).
struct CdfSearch {
  TwiceDouble x;
  int32_t slot = 0;
  bool done = false;
  RunningSum acc;
  int64_t row = -1;  // the kept row whose running sum acc is (-1: none)
  int64_t block = 0;
};

// What a replicate's distribution is: its kept rows, their total weight,
// its first kept row, its last value, and the smallest weight of the rows of
// its first value (replicate_quantiles.cpp, first_weight).
struct Stats {
  int64_t n = 0;
  RunningSum total;
  Point first;
  double last = 0;
  RunningSum fw{kNone, 0, 0};
};

struct LaneSearch {
  int32_t searching = 0, chaining = 0, cdf_open = 0;
  // A target that lies within the running sums' bound of a row's running
  // sum (exact_sums.h's within_bound) is decided by the exact sums where
  // the feeder forms them: exact, the exact total weight, set for a scan
  // that feeds every kept row from the first with the exact sum through
  // it.  Without them such a decision stands as the bound takes it, and
  // doubtful says that one was taken (the feeder may then scan again,
  // exactly).
  const orv_quant::ExactNumber *exact = nullptr;
  const ExactScale *scale = nullptr;  // with exact
  bool doubtful = false;
  // The share of a running sum that the rounding of its weights' factors
  // may move it by (the bootstrap's, QuantileRequest::boot): the sums fed
  // are as added, and every comparison sees them widened by it (seen), as
  // the passes in memory see theirs.
  double widen = 0;
  // The sums fed are exact (exact weights whose running sums' low parts add
  // without rounding: low_sums_exact, as the passes in memory judge theirs):
  // no bound at all, so that a tie is decided by the sums themselves.
  bool exact_low = false;
  RunningSum seen(RunningSum s) const {
    if (exact_low) s.err = 0;
    if (widen > 0) s.err += widen * std::fabs(s.hi);
    return s;
  }
  ExactCum x_prev, x_cb;  // exact: through the last row fed, through tr.cb
  std::vector<SearchExact> xq;  // exact: per search
  // The searches still searching (refresh): the least of their targets and
  // the most slack.  A running sum clear below them all reaches none of
  // them (none_reached), and feed visits no search.
  double least_approx = kNone, most_slack = -1;
  Tracker tr;
  std::vector<Search> qs;
  std::vector<CdfSearch> cdf;

  void clear() {
    qs.clear();
    cdf.clear();
    searching = chaining = cdf_open = 0;
    doubtful = false;
    xq.clear();
    refresh();
  }
  // T's side of the running sum S (weight_sums.h's side), exactly where it
  // lies within the sums' bound and the exact sum E through S's row is at
  // hand.
  // B: the exact sum through the row of T's base (a smoothing interval's
  // end), where T has one known only to its bound.
  int32_t side_of(const Target &T, const RunningSum &S, const ExactCum *E, const ExactCum *B = nullptr) {
    const int32_t s = orv_quant::side(T, S);
    if (s != 0 || !orv_quant::within_bound(T, S)) return s;
    const bool moved = T.base.hi != 0 || T.base.lo != 0;
    const bool need_base = moved && T.base.err > 0;
    if (!exact || !E || !scale->usable(*E) || (need_base && (!B || !scale->usable(*B)))) {
      doubtful = true;
      return s;
    }
    if (need_base) {
      const orv_quant::ExactNumber b = scale->number(*B);
      return orv_quant::exact_side(T, scale->number(*E), *exact, &b);
    }
    return orv_quant::exact_side(T, scale->number(*E), *exact);
  }
  // The exact sum through the row of search q's base, where known.
  const ExactCum *base_of(const Search &q) const {
    if (!exact) return nullptr;
    const SearchExact &x = xq[(size_t)(&q - qs.data())];
    return x.has_base ? &x.base : nullptr;
  }
  // The bounds of the searches still searching, after one of them stopped
  // or was added.
  void refresh() {
    least_approx = kNone;
    most_slack = -1;
    for (const Search &q : qs) {
      if (q.state != kSearching) continue;
      least_approx = std::min(least_approx, q.T.approx);
      most_slack = std::max(most_slack, q.T.slack);
    }
  }
  // Whether the running sum c reaches no target still searched for, as
  // weight_sums.h's side says it of each: a bound that holds for every one
  // of them.  False where it cannot tell.
  bool none_reached(const RunningSum &c) const {
    return most_slack < 0 || least_approx - c.hi > orv_quant::plain_lim(most_slack, c);
  }
  bool open() const { return searching + chaining + cdf_open > 0; }
  // The quantile at fraction p (`asked`: a fraction asked for, else a share
  // the arithmetic forms), answered at once where the distribution decides
  // it without a search (as quantile_of does).
  void add_quantile(double p, const Stats &s, int32_t slot, bool asked) {
    add_quantile_at(p, s, slot, [&] { return asked ? orv_quant::fraction_target(p, s.total) : orv_quant::share_target(p, s.total); });
  }
  // The same at a smoothing interval's end (`total`: the total weight, the
  // largest value).
  void add_end_quantile(const orv_quant::Target &T, bool total, const Stats &s, int32_t slot) {
    add_quantile_at(total ? 1.0 : 0.0, s, slot, [&] { return T; });
  }
  template <class MakeTarget>
  void add_quantile_at(double p, const Stats &s, int32_t slot, MakeTarget target) {
    Search q;
    q.p = p;
    q.slot = slot;
    if (is_special_value(s.total.hi) || s.total.hi < 0 || s.n < 1) {
      q.result = Quantile::at(MS());
    } else {
      q.T = target();
      // (A first row within the bound of T: the scan decides it, its first
      // kept row fed.)
      if (s.n == 1 || side_of(q.T, s.first.cum, nullptr) < 0) {
        q.result = Quantile::at(s.first.value);
      } else if (near(p, 1)) {
        q.result = Quantile::at(s.last);
      } else {
        q.state = kSearching;
        ++searching;
      }
    }
    qs.push_back(q);
    refresh();
  }
  void add_cdf(const TwiceDouble &x, int32_t slot) {
    CdfSearch d;
    d.x = x;
    d.slot = slot;
    cdf.push_back(d);
    ++cdf_open;
  }
  void finish(Search &q) {
    orv_quant::Bracket b;
    b.i = q.i;
    b.lo = q.lo;
    b.hi = q.hi;
    b.j = q.j;
    b.at_j = q.at_j;
    b.k = q.cs > 1 ? q.cs : 1;
    b.before_k = q.cb;
    if (widen > 0)
      for (Point *x : {&b.lo, &b.hi, &b.at_j, &b.before_k}) x->cum = seen(x->cum);
    if (exact)
      q.result = orv_quant::search_detail::resolve_in(BracketSums{q, xq[(size_t)(&q - qs.data())], *scale, *exact},
                                                      q.T, b);
    else
      q.result = orv_quant::resolve(q.T, b);
    q.state = kDone;
    --chaining;
  }
  void finish_runs() {
    for (Search &q : qs)
      if (q.state == kChaining) finish(q);
  }
  // The next kept row (E: the exact sum through it, where the feeder forms
  // them: exact set).
  void feed(double v, const RunningSum &c, const ExactCum *E = nullptr) {
    if (exact && xq.size() != qs.size()) xq.resize(qs.size());
    const int64_t m = tr.m;
    const Point here{v, c, m};
    bool linked = false;
    if (m == 0) {
      tr.cs = 0;
      tr.cb = here;
      if (exact) x_cb = *E;
    } else if (near(v, tr.prev.value)) {
      linked = true;
    } else {
      tr.cs = m;
      tr.cb = tr.prev;
      if (exact) x_cb = x_prev;
    }
    if (chaining > 0)
      for (Search &q : qs) {
        if (q.state != kChaining) continue;
        if (linked) {
          q.j = m;
          q.at_j = here;
          if (exact) xq[(size_t)(&q - qs.data())].at_j = *E;
        } else {
          finish(q);
        }
      }
    const RunningSum cs_ = seen(c);
    if (searching > 0 && m >= 1 && !none_reached(cs_)) {
      const int32_t before = searching;
      const ExactCum *Ep = exact ? &x_prev : nullptr;
      const RunningSum prev = seen(tr.prev.cum);
      for (Search &q : qs) {
        if (q.state != kSearching) continue;
        const ExactCum *B = base_of(q);
        if (exact && m == 1 && side_of(q.T, prev, Ep, B) < 0) {
          // Below the first row's sum (the search of a target the bound
          // left open there): the first value.
          q.result = Quantile::at(tr.prev.value);
          q.state = kDone;
          --searching;
          continue;
        }
        // (The row before passing the target too, the search moves on, as
        // quantile_of does.)
        if (side_of(q.T, cs_, E, B) > 0 || side_of(q.T, prev, Ep, B) < 0) continue;
        q.i = q.j = m;
        q.lo = tr.prev;
        q.hi = q.at_j = here;
        q.cs = tr.cs;
        q.cb = tr.cb;
        if (exact) {
          SearchExact &x = xq[(size_t)(&q - qs.data())];
          x.lo = x_prev;
          x.hi = x.at_j = *E;
          x.cb = x_cb;
        }
        q.state = kChaining;
        --searching;
        ++chaining;
      }
      if (searching != before) refresh();
    }
    if (cdf_open > 0)
      for (CdfSearch &d : cdf)
        if (!d.done && !within(d.x, v)) {
          d.acc = m > 0 ? seen(tr.prev.cum) : RunningSum{};
          d.row = m - 1;
          d.done = true;
          --cdf_open;
        }
    tr.prev = here;
    tr.m = m + 1;
    if (exact) x_prev = *E;
  }
  // The end of the column.
  void end() {
    for (Search &q : qs) {
      if (q.state == kChaining) {
        finish(q);
      } else if (q.state == kSearching) {
        q.result = Quantile::at(MS());
        q.state = kDone;
        --searching;
      }
    }
    refresh();
    for (CdfSearch &d : cdf)
      if (!d.done) {
        d.acc = tr.m > 0 ? seen(tr.prev.cum) : RunningSum{};
        d.row = tr.m - 1;
        d.done = true;
        --cdf_open;
      }
  }
  // Exact: the searches' slots for the exact sums through the rows of their
  // targets' bases, made ready, as (row, where the sum goes) into out.
  void base_rows(std::vector<std::pair<int64_t, SearchExact *>> *out) {
    xq.assign(qs.size(), SearchExact());
    for (size_t x = 0; x < qs.size(); ++x)
      if (qs[x].state == kSearching && qs[x].T.base_row >= 0 && qs[x].T.base.err > 0)
        out->push_back({qs[x].T.base_row, &xq[x]});
  }
  // The smallest target still searched for, as a number (kNone when none).
  double next_target() const { return searching > 0 ? least_approx : kNone; }
};

// A replicate of a pass (quantile_file_passes.cpp).
struct PassLane {
  int32_t r = -1;               // the replicate
  int32_t rep = -1;             // its supplied weight in a row, or -1
  bool by_unit = true;          // the design weight times the unit's factor
  const double *fac = nullptr;  // the units' factors (null: formed when read)
  std::vector<double> own_fac;
  const double *psf = nullptr;  // the post-strata's factors, or null
  // The bootstrap whose factors are rounded (QuantileRequest::boot): the
  // units' draws where its exact form holds, or null.
  const QuantileRequest::BootstrapFactors *boot = nullptr;
  const double *draws = nullptr;
  LaneSearch s;
  Stats st;
  bool fw_open = false;
  // The first pass's kept weights: the least and the most, and whether each
  // is exact as it is (no low part, no bound): for LaneSearch::exact_low.
  double least = 0, most = 0;
  bool exact_terms = true;
  std::vector<Tracker> ck;      // its state at the start of every block
  Tracker fin;                  // at the end
  bool live = false;            // s.tr is its state where the scan stands
  // The exact sums (exact_sums.h) of its column, formed only where a search
  // needs them: the exact total (exact_known: formed), and the running sum
  // of a scan that decides exactly.
  orv_quant::ExactNumber exact_total;
  ExactScale exact_scale;
  ExactCum exact_run;
  bool exact_known = false, exact_usable = false;
  // An exact search's first block, and the exact sums through the kept rows
  // before it and through its state's cb there (exact_starts).
  int64_t start_block = 0;
  ExactCum start_prev, start_cb;
};

// A replicate's searches, its distribution, and its F deviations out.
struct LaneRef {
  LaneSearch *s;
  Stats *st;
  double *out;     // F deviations
  double *out_lo;  // and their rests (smoothed ones; else 0)
  size_t lane;     // its place among the scan's lanes (ExactAsk)
};

// The column's searches for the lanes (quantile_column_searches.cpp), each
// set of searches answered by scan(first): the first scan of the column, or
// a later one.  0, or the scan's return code.
// The smoothing intervals decided within the running sums' bound are
// decided again from the exact sums exact(asks) forms, where it can
// (ExactAsk::ok).
int32_t column_searches(const QuantileRequest &q, const QuantileRequest::Asked &a, std::vector<LaneRef> &lanes,
                        const std::function<int32_t(bool)> &scan,
                        const std::function<int32_t(std::vector<ExactAsk> &)> &exact);

// The lane's unit factors (quantile_file_passes.cpp).
void unit_factors(const ProcContext *ctx, const Group &g, PassLane &l);

// The deviations of the lanes at column ci into outs (F per lane; their
// rests into outs_lo) from passes over its rows (quantile_file_passes.cpp).
// 0, or RC_HOST_ERROR after the host's message.
int32_t pass_column(const ProcContext *ctx, const Group &g, const QuantileRequest &q, QuantileFiles &files,
                    int32_t ci, std::vector<PassLane> &lanes, const std::vector<double *> &outs,
                    const std::vector<double *> &outs_lo);

// The deviations of the batch's jackknife replicates at column ci into devs
// (F per replicate, in batch order; their rests into devs_lo;
// quantile_jackknife_scan.cpp).  0, or RC_HOST_ERROR after the host's
// message.
int32_t jackknife_column(const ProcContext *ctx, const Group &g, const QuantileRequest &q, QuantileFiles &files,
                         int32_t ci, std::vector<double> &devs, std::vector<double> &devs_lo);

}  // namespace quantile_files_detail

}  // namespace orv_rep

#endif
