#include "quantile/level_rows_sort.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "frame/host_ranges.h"
#include "frame/large_array.h"

namespace orv_quant {

namespace {

struct RowLess {
  bool operator()(const LevelRow &a, const LevelRow &b) const { return row_less(a, b); }
};

// A cut of rows [lo, hi): [lo, mid) the rows before `pivot`, [mid, end)
// the rows like it, [end, hi) the rows after it.
struct Cut {
  size_t mid, end;
};

// The pivot of rows [lo, hi): the middle row of an evenly spaced sample.
LevelRow pick_pivot(const LevelRow *base, size_t lo, size_t hi) {
  constexpr size_t kSample = 63;
  LevelRow sample[kSample];
  const size_t n = hi - lo;
  for (size_t k = 0; k < kSample; ++k) sample[k] = base[lo + (2 * k + 1) * n / (2 * kSample)];
  std::nth_element(sample, sample + kSample / 2, sample + kSample, RowLess());
  return sample[kSample / 2];
}

// Moves the rows of [lo, hi) for which `first` holds before the others, on
// the host's threads (parts partitioned each on its own, then the rows on
// the wrong side of the split exchanged); the split.
template <class Pred>
size_t partition_shared(LevelRow *base, size_t lo, size_t hi, Pred first) {
  const size_t n = hi - lo, parts = std::min<size_t>(64, n / kShareRows);
  if (parts < 2) return (size_t)(std::partition(base + lo, base + hi, first) - base);
  auto part_lo = [&](size_t p) { return lo + p * n / parts; };
  std::vector<size_t> split(parts);
  run_host_ranges((int64_t)parts, 1, [&](int64_t b, int64_t e) {
    for (int64_t p = b; p < e; ++p)
      split[(size_t)p] = (size_t)(std::partition(base + part_lo((size_t)p), base + part_lo((size_t)p + 1), first) - base);
  });
  size_t mid = lo;
  for (size_t p = 0; p < parts; ++p) mid += split[p] - part_lo(p);
  // The rows of the first kind right of mid and of the other kind left of
  // it, in ranges: as many of each.
  struct Range {
    size_t at, n;
  };
  std::vector<Range> left, right;
  for (size_t p = 0; p < parts; ++p) {
    const size_t a = part_lo(p), s = split[p], z = part_lo(p + 1);
    if (s < mid) left.push_back({s, std::min(z, mid) - s});
    if (s > mid) right.push_back({std::max(a, mid), s - std::max(a, mid)});
  }
  size_t wrong = 0;
  for (const Range &r : left) wrong += r.n;
  run_host_ranges((int64_t)wrong, (int64_t)kShareRows, [&](int64_t b, int64_t e) {
    // The b-th wrong row of each side, then the exchanges in order.
    auto locate = [&](const std::vector<Range> &v, size_t k, size_t &i, size_t &off) {
      for (i = 0; k >= v[i].n; ++i) k -= v[i].n;
      off = k;
    };
    size_t li, lo_off, ri, ro_off;
    locate(left, (size_t)b, li, lo_off);
    locate(right, (size_t)b, ri, ro_off);
    for (int64_t k = b; k < e; ++k) {
      std::swap(base[left[li].at + lo_off], base[right[ri].at + ro_off]);
      if (++lo_off == left[li].n) ++li, lo_off = 0;
      if (++ro_off == right[ri].n) ++ri, ro_off = 0;
    }
  });
  return mid;
}

// Cuts rows [lo, hi) about their pivot, on the host's threads: the rows
// like the pivot are set apart only when no row comes before it (else they
// stay with the rows after it, which are cut again).
Cut cut_shared(LevelRow *base, size_t lo, size_t hi) {
  const LevelRow pivot = pick_pivot(base, lo, hi);
  const size_t mid = partition_shared(base, lo, hi, [&](const LevelRow &r) { return row_less(r, pivot); });
  if (mid > lo) return {mid, mid};
  const size_t end = partition_shared(base, mid, hi, [&](const LevelRow &r) { return !row_less(pivot, r); });
  return {mid, end};
}

// A key of a row's value whose order as an unsigned number is the order of
// the values (0 and -0 alike, as row_less has them).
inline uint64_t value_key(double v) {
  if (v == 0) v = 0;
  uint64_t bits;
  memcpy(&bits, &v, sizeof bits);
  return bits & 0x8000000000000000ull ? ~bits : bits | 0x8000000000000000ull;
}

// Sorts n rows into row_less order: by the keys of their values, 11 bits at
// a time from the lowest (a pass whose bits all rows share is left out),
// through `scratch`, then the runs of equal values by the rest of row_less.
void sort_piece(LevelRow *a, size_t n, std::vector<LevelRow> &scratch) {
  if (n < 512) {
    std::sort(a, a + n, RowLess());
    return;
  }
  scratch.resize(n);
  LevelRow *from = a, *to = scratch.data();
  constexpr int kBits = 11;
  constexpr size_t kDigits = size_t(1) << kBits;
  std::vector<size_t> count(kDigits);
  for (int shift = 0; shift < 64; shift += kBits) {
    std::fill(count.begin(), count.end(), 0);
    for (size_t i = 0; i < n; ++i) ++count[(size_t)(value_key(from[i].value) >> shift) & (kDigits - 1)];
    if (*std::max_element(count.begin(), count.end()) == n) continue;
    size_t at = 0;
    for (size_t &c : count) {
      const size_t k = c;
      c = at;
      at += k;
    }
    for (size_t i = 0; i < n; ++i) to[count[(size_t)(value_key(from[i].value) >> shift) & (kDigits - 1)]++] = from[i];
    std::swap(from, to);
  }
  if (from != a) memcpy(a, from, sizeof(LevelRow) * n);
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && a[j].value == a[i].value) ++j;
    if (j - i > 1) std::sort(a + i, a + j, RowLess());
    i = j;
  }
}

struct Piece {
  size_t lo, hi;
};

// Deals rows [0, n) in place into ranges of values, in their order: the
// ranges are cut at the values of an evenly spaced sample (rows of one value
// stay together), the rows' ranges found on the host's threads, then every
// row moved once to the place of its range (each range filled from its
// start; a row displaced is carried on to its own range).  The ranges, in
// order.
std::vector<Piece> deal_by_value(LevelRow *base, size_t n, size_t ranges) {
  constexpr size_t kSamplesPerRange = 16;
  const size_t samples = ranges * kSamplesPerRange;
  std::vector<uint64_t> cuts(samples);
  for (size_t k = 0; k < samples; ++k) cuts[k] = value_key(base[(2 * k + 1) * n / (2 * samples)].value);
  std::sort(cuts.begin(), cuts.end());
  std::vector<uint64_t> at_cut;
  for (size_t k = kSamplesPerRange; k < samples; k += kSamplesPerRange) at_cut.push_back(cuts[k]);
  at_cut.erase(std::unique(at_cut.begin(), at_cut.end()), at_cut.end());
  const size_t R = at_cut.size() + 1;
  // Each row's range: the number of cuts at or below its value, found by a
  // search without branches (the cuts padded to a power of two less one by
  // keys above every value's).
  size_t width = 1;
  while (width <= at_cut.size()) width *= 2;
  at_cut.resize(width, ~uint64_t(0));
  LargeVector<uint16_t> range_of(n);  // every row's written below
  const size_t parts = std::max<size_t>(1, std::min<size_t>(64, n / kShareRows));
  auto part_lo = [&](size_t p) { return p * n / parts; };
  std::vector<std::vector<size_t>> counts(parts);
  run_host_ranges((int64_t)parts, 1, [&](int64_t b, int64_t e) {
    for (int64_t p = b; p < e; ++p) {
      std::vector<size_t> &c = counts[(size_t)p];
      c.assign(R, 0);
      for (size_t i = part_lo((size_t)p); i < part_lo((size_t)p + 1); ++i) {
        const uint64_t key = value_key(base[i].value);
        size_t r = 0;
        for (size_t step = width / 2; step > 0; step /= 2) r += at_cut[r + step - 1] <= key ? step : 0;
        range_of[i] = (uint16_t)r;
        ++c[r];
      }
    }
  });
  std::vector<size_t> start(R + 1, 0), next(R);
  for (size_t r = 0; r < R; ++r) {
    size_t rows = 0;
    for (size_t p = 0; p < parts; ++p) rows += counts[p][r];
    start[r + 1] = start[r] + rows;
    next[r] = start[r];
  }
  for (size_t r = 0; r < R; ++r)
    while (next[r] < start[r + 1]) {
      LevelRow row = base[next[r]];
      uint16_t to = range_of[next[r]];
      while (to != r) {
        const size_t j = next[to]++;
        std::swap(row, base[j]);
        std::swap(to, range_of[j]);
      }
      base[next[r]] = row;
      range_of[next[r]++] = to;
    }
  std::vector<Piece> out;
  for (size_t r = 0; r < R; ++r)
    if (start[r + 1] > start[r]) out.push_back({start[r], start[r + 1]});
  return out;
}

}  // namespace

// Sorts n rows into row_less order in place on the host's threads: many
// rows are first dealt into ranges of values (deal_by_value); pieces larger
// than kPiece are cut about pivots (the middle row of an evenly spaced
// sample, the rows like it set apart) until each is small, then every piece
// is sorted on its own; a large piece is cut by all threads, smaller ones
// each by one.  row_less is a total order of the rows, so the order does
// not depend on the ranges, the cuts or the threads.
void sort_level_rows(LevelRow *base, size_t n) {
  constexpr size_t kPiece = size_t(1) << 17;     // rows a piece is sorted at
  constexpr size_t kLarge = size_t(1) << 21;     // rows a piece is cut by all threads at
  constexpr size_t kDealt = size_t(1) << 15;     // rows a range of deal_by_value holds about
  // Rows of one piece are sorted here (the threads would have no other).
  if (n <= kPiece) {
    std::vector<LevelRow> scratch;
    if (n > 1) sort_piece(base, n, scratch);
    return;
  }
  std::vector<Piece> open, next, done;
  const std::vector<Piece> first =
      n > 4 * kPiece ? deal_by_value(base, n, std::min<size_t>(n / kDealt, 4096)) : std::vector<Piece>{{0, n}};
  for (const Piece &p : first) {
    if (p.hi - p.lo > kPiece)
      open.push_back(p);
    else if (p.hi - p.lo > 1)
      done.push_back(p);
  }
  // Each round halves the pieces about, so few rounds are needed; pivots
  // that cut off little (many equal values) end the cutting sooner.
  for (int round = 0; !open.empty() && round < 48; ++round) {
    std::vector<Cut> cuts(open.size());
    std::vector<size_t> small;
    for (size_t i = 0; i < open.size(); ++i) {
      if (open[i].hi - open[i].lo >= kLarge)
        cuts[i] = cut_shared(base, open[i].lo, open[i].hi);
      else
        small.push_back(i);
    }
    run_host_ranges((int64_t)small.size(), 1, [&](int64_t b, int64_t e) {
      for (int64_t k = b; k < e; ++k) {
        const Piece p = open[small[(size_t)k]];
        const LevelRow pivot = pick_pivot(base, p.lo, p.hi);
        LevelRow *mid = std::partition(base + p.lo, base + p.hi, [&](const LevelRow &r) { return row_less(r, pivot); });
        LevelRow *end = mid > base + p.lo ? mid
                                          : std::partition(mid, base + p.hi, [&](const LevelRow &r) { return !row_less(pivot, r); });
        cuts[small[(size_t)k]] = {(size_t)(mid - base), (size_t)(end - base)};
      }
    });
    next.clear();
    for (size_t i = 0; i < open.size(); ++i)
      for (const Piece q : {Piece{open[i].lo, cuts[i].mid}, Piece{cuts[i].end, open[i].hi}}) {
        if (q.hi - q.lo > kPiece)
          next.push_back(q);
        else if (q.hi - q.lo > 1)
          done.push_back(q);
      }
    open.swap(next);
  }
  done.insert(done.end(), open.begin(), open.end());
  // The pieces dealt into bins of about as many rows each (the largest
  // first, each to the bin with the fewest), so that the threads' shares of
  // the bins, consecutive bins each, take about as long.
  constexpr size_t kBins = 64;
  std::sort(done.begin(), done.end(), [](const Piece &a, const Piece &b) { return a.hi - a.lo > b.hi - b.lo; });
  std::vector<std::vector<Piece>> bins(kBins);
  std::vector<size_t> load(kBins, 0);
  for (const Piece &p : done) {
    const size_t b = (size_t)(std::min_element(load.begin(), load.end()) - load.begin());
    bins[b].push_back(p);
    load[b] += p.hi - p.lo;
  }
  run_host_ranges((int64_t)kBins, 1, [&](int64_t b, int64_t e) {
    std::vector<LevelRow> scratch;
    for (int64_t i = b; i < e; ++i)
      for (const Piece &p : bins[(size_t)i]) sort_piece(base + p.lo, p.hi - p.lo, scratch);
  });
}

}  // namespace orv_quant
