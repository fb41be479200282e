// A block's sums of the supplied replicate weights: for each component the
// kept rows touch and each replicate, the sum of w_r times the component's
// value and its shift, the sum of (w_r - w) times it, summed in lanes of
// replicates (two, or four where the processor has AVX) a tile of rows at a
// time, rows of the same items two at once, and rows of sums whose items
// are the same copied (every sum as one row at a time gives it, bit for
// bit); added to the group's sums in the blocks' order.
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "frame/twice_precision.h"
#include "replicate/group_pass_internal.h"

namespace orv_rep {
namespace group_pass {

namespace {

// acc[r] += w[r] * v for r < n, Lanes at a time (a multiple, then one by
// one): each element rounds as the plain loop's does, as no multiply and
// add are fused, and w[r] * 1 is w[r].
#if defined(__GNUC__)
template <int Lanes>
struct LaneOf;
template <>
struct LaneOf<2> {
  typedef double type __attribute__((vector_size(16)));
};
template <>
struct LaneOf<4> {
  typedef double type __attribute__((vector_size(32)));
};
#endif

template <int Lanes>
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void add_scaled_lanes(double *__restrict acc, const double *__restrict w, double v, int32_t n) {
  int32_t r = 0;
#if defined(__GNUC__)
  if constexpr (Lanes > 1) {
    typedef typename LaneOf<Lanes>::type Lane;
    Lane vv;
    for (int i = 0; i < Lanes; ++i) vv[i] = v;
    if (v == 1.0) {
      for (; r + Lanes <= n; r += Lanes) {
        Lane a, b;
        memcpy(&a, acc + r, sizeof a);
        memcpy(&b, w + r, sizeof b);
        a += b;
        memcpy(acc + r, &a, sizeof a);
      }
    } else {
      for (; r + Lanes <= n; r += Lanes) {
        Lane a, b;
        memcpy(&a, acc + r, sizeof a);
        memcpy(&b, w + r, sizeof b);
        a += b * vv;
        memcpy(acc + r, &a, sizeof a);
      }
    }
  }
#endif
  for (; r < n; ++r) acc[r] += w[r] * v;
}

// The replicate sums: for component c and replicate r, the sum over the
// kept rows of w_r * value, and its shift, the sum of (w_r - w) * value
// (w the row's weight), which the replicate's deviations are formed from:
// a row that a replicate weighs as the full sample does adds nothing to it,
// whatever the values share.  Each block of the host's rows is summed by
// itself, from zero and in the order of its rows, into sums of the
// components that it touches, and the blocks' sums are added to the group's
// in the order of the blocks.  A block's sums depend on its rows alone,
// wherever they are formed, and the host cuts blocks by rows, so no sum
// depends on the threads.
constexpr size_t kTileRows = 256;
// A block whose sums would take more than this many doubles (many
// components touched, times the replicates) is summed row by row straight
// into the group's sums on the pass's thread instead.
constexpr size_t kMaxBlockSums = size_t(1) << 18;

struct RepRows {
  const double *const *columns;  // per replicate, the block's column of weights
  int32_t R;
  const int32_t *rows;           // the kept rows, in order
  size_t count;
  const size_t *item_begin;      // per row of the block: its first item
  const uint32_t *item_count;
  const std::pair<int64_t, double> *items;
  const int32_t *local_of;       // component -> row of sums; null: the component itself
  const int32_t *alike;          // per row of sums: the earlier row it copies (alike_sums), -1: none; or null
  bool pairs;                    // rows may be summed two at a time (no component twice in a row)
  double *sums;                  // rows of R sums
  double *shifts;                // rows of R shifts, as the sums
  double *shift_lo;              // what the shifts of weights (a value of 1) lost to rounding
  const double *weights;         // per row of the block: its weight
  uint8_t *nonzero;              // per replicate: a nonzero weight met
  double *tile;                  // kTileRows by R
  double *shift_tile;            // the same of w_r - w
  bool *bad;                     // set when a weight is missing, infinite or negative
  int32_t scale;                 // the weights are summed times 2^scale (Group::item_scale)
};

// Rows [i0, i0 + height) of the kept rows into the tile, row by row, with
// which replicates have a nonzero weight among them and whether a weight is
// missing, infinite or negative: one value at a time.
inline void fill_tile_plain(const RepRows &a, size_t i0, size_t height, size_t r_from) {
  const size_t R = (size_t)a.R;
  bool bad = false;
  for (size_t r = r_from; r < R; ++r) {
    const double *column = a.columns[r];
    bool nz = false;
    for (size_t i = 0; i < height; ++i) {
      const double v = column[a.rows[i0 + i]];
      a.tile[i * R + r] = a.scale != 0 ? std::ldexp(v, a.scale) : v;
      nz |= v != 0;
      bad |= !(v >= 0) | (v > DBL_MAX);
    }
    a.nonzero[r] |= nz;
  }
  *a.bad |= bad;
}

// hi[r] + lo[r] += x[r] for r < n, to twice the precision: the shifts of
// weight totals, whose terms w_r - w of a replicate that moves few weights
// cancel to what the rounding of the others would swamp: the rule add_to
// (frame/twice_precision.h) at the lanes' width.
template <int Lanes>
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void add_twice(double *__restrict hi, double *__restrict lo, const double *__restrict x, int32_t n) {
  int32_t r = 0;
#if defined(__GNUC__)
  if constexpr (Lanes > 1) {
    typedef typename LaneOf<Lanes>::type Lane;
    for (; r + Lanes <= n; r += Lanes) {
      Lane a, b, l;
      memcpy(&a, hi + r, sizeof a);
      memcpy(&b, x + r, sizeof b);
      memcpy(&l, lo + r, sizeof l);
      add_to(a, l, b);
      memcpy(hi + r, &a, sizeof a);
      memcpy(lo + r, &l, sizeof l);
    }
  }
#endif
  for (; r < n; ++r) add_to(hi[r], lo[r], x[r]);
}

// The shift tile of rows [i0, i0 + height) from the tile: w_r - w, at the
// tile's power of 2 (formed before it, so that nothing rounds but the
// difference).
template <int Lanes>
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void fill_shift_tile(const RepRows &a, size_t i0, size_t height) {
  const size_t R = (size_t)a.R;
  for (size_t i = 0; i < height; ++i) {
    const int32_t row = a.rows[i0 + i];
    const double w = a.weights[row];
    double *to = a.shift_tile + i * R;
    if (a.scale == 0) {
      const double *from = a.tile + i * R;
      size_t r = 0;
#if defined(__GNUC__)
      if constexpr (Lanes > 1) {
        typedef typename LaneOf<Lanes>::type Lane;
        Lane ww;
        for (int j = 0; j < Lanes; ++j) ww[j] = w;
        for (; r + Lanes <= R; r += Lanes) {
          Lane f;
          memcpy(&f, from + r, sizeof f);
          f -= ww;
          memcpy(to + r, &f, sizeof f);
        }
      }
#endif
      for (; r < R; ++r) to[r] = from[r] - w;
    } else {
      for (size_t r = 0; r < R; ++r) to[r] = std::ldexp(a.columns[r][row] - w, a.scale);
    }
  }
}

// One row's item of value v into a component's sums and shifts (rows of
// n): sum[r] += t[r] v, and shift[r] += x[r] v, to twice the precision
// (with lo) where v is 1 (add_twice); one pass over the lanes doing as
// add_scaled_lanes and add_twice would one after the other, bit for bit.
template <int Lanes>
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void add_item(double *__restrict sum, double *__restrict shift, double *__restrict lo, const double *__restrict t,
                     const double *__restrict x, double v, int32_t n) {
  int32_t r = 0;
#if defined(__GNUC__)
  if constexpr (Lanes > 1) {
    typedef typename LaneOf<Lanes>::type Lane;
    Lane vv;
    for (int i = 0; i < Lanes; ++i) vv[i] = v;
    if (v == 1.0) {
      for (; r + Lanes <= n; r += Lanes) {
        Lane a, b, h, l, y;
        memcpy(&a, sum + r, sizeof a);
        memcpy(&b, t + r, sizeof b);
        memcpy(&h, shift + r, sizeof h);
        memcpy(&l, lo + r, sizeof l);
        memcpy(&y, x + r, sizeof y);
        a += b;
        add_to(h, l, y);
        memcpy(sum + r, &a, sizeof a);
        memcpy(shift + r, &h, sizeof h);
        memcpy(lo + r, &l, sizeof l);
      }
    } else {
      for (; r + Lanes <= n; r += Lanes) {
        Lane a, b, h, y;
        memcpy(&a, sum + r, sizeof a);
        memcpy(&b, t + r, sizeof b);
        memcpy(&h, shift + r, sizeof h);
        memcpy(&y, x + r, sizeof y);
        a += b * vv;
        h += y * vv;
        memcpy(sum + r, &a, sizeof a);
        memcpy(shift + r, &h, sizeof h);
      }
    }
  }
#endif
  add_scaled_lanes<1>(sum + r, t + r, v, n - r);
  if (v == 1.0)
    add_twice<1>(shift + r, lo + r, x + r, n - r);
  else
    add_scaled_lanes<1>(shift + r, x + r, v, n - r);
}

// One row's term of an item in a lane (a double or a vector of them):
// sum += t v and shift += x v, the shift to twice the precision with lo
// where v is 1 (One), each rounded as add_item rounds it.
template <bool One, class L>
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void item_term(L &a, L &h, L &l, const L &t, const L &x, const L &v) {
  if constexpr (One) {
    a += t;
    add_to(h, l, x);
  } else {
    a += t * v;
    h += x * v;
  }
}

// The same item of two rows one after the other (values v0 and v1, tile
// rows t0, x0 and t1, x1): each lane's sums loaded and stored once, its
// terms added in the rows' order, so that every sum is add_item's twice,
// bit for bit.
template <int Lanes, bool One0, bool One1>
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void add_item_pair_as(double *__restrict sum, double *__restrict shift, double *__restrict lo,
                             const double *__restrict t0, const double *__restrict x0, double v0,
                             const double *__restrict t1, const double *__restrict x1, double v1, int32_t n) {
  int32_t r = 0;
#if defined(__GNUC__)
  if constexpr (Lanes > 1) {
    typedef typename LaneOf<Lanes>::type Lane;
    Lane w0, w1;
    for (int i = 0; i < Lanes; ++i) w0[i] = v0, w1[i] = v1;
    for (; r + Lanes <= n; r += Lanes) {
      Lane a, h, l = {}, ta, xa, tb, xb;
      memcpy(&a, sum + r, sizeof a);
      memcpy(&h, shift + r, sizeof h);
      if constexpr (One0 || One1) memcpy(&l, lo + r, sizeof l);
      memcpy(&ta, t0 + r, sizeof ta);
      memcpy(&xa, x0 + r, sizeof xa);
      memcpy(&tb, t1 + r, sizeof tb);
      memcpy(&xb, x1 + r, sizeof xb);
      item_term<One0>(a, h, l, ta, xa, w0);
      item_term<One1>(a, h, l, tb, xb, w1);
      memcpy(sum + r, &a, sizeof a);
      memcpy(shift + r, &h, sizeof h);
      if constexpr (One0 || One1) memcpy(lo + r, &l, sizeof l);
    }
  }
#endif
  for (; r < n; ++r) {
    double a = sum[r], h = shift[r], l = lo[r];
    item_term<One0>(a, h, l, t0[r], x0[r], v0);
    item_term<One1>(a, h, l, t1[r], x1[r], v1);
    sum[r] = a;
    shift[r] = h;
    lo[r] = l;
  }
}

template <int Lanes>
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void add_item_pair(double *sum, double *shift, double *lo, const double *t0, const double *x0, double v0,
                          const double *t1, const double *x1, double v1, int32_t n) {
  if (v0 == 1.0) {
    if (v1 == 1.0)
      add_item_pair_as<Lanes, true, true>(sum, shift, lo, t0, x0, v0, t1, x1, v1, n);
    else
      add_item_pair_as<Lanes, true, false>(sum, shift, lo, t0, x0, v0, t1, x1, v1, n);
  } else if (v1 == 1.0) {
    add_item_pair_as<Lanes, false, true>(sum, shift, lo, t0, x0, v0, t1, x1, v1, n);
  } else {
    add_item_pair_as<Lanes, false, false>(sum, shift, lo, t0, x0, v0, t1, x1, v1, n);
  }
}

// The tile's rows' items into their sums; two rows one after the other
// whose items are of the same components in the same order are summed
// together (add_item_pair), each component's terms still in the rows'
// order.
template <int Lanes>
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void sum_tile_rows(const RepRows &a, size_t i0, size_t height) {
  const size_t R = (size_t)a.R;
  auto place = [&a](int64_t c) -> int64_t { return a.local_of ? a.local_of[c] : c; };
  auto copied = [&a](int64_t at) { return a.alike && a.alike[at] >= 0; };
  for (size_t i = 0; i < height;) {
    const size_t row = (size_t)a.rows[i0 + i];
    const auto *it = a.items + a.item_begin[row];
    const uint32_t n = a.item_count[row];
    if (a.pairs && i + 1 < height) {
      const size_t next = (size_t)a.rows[i0 + i + 1];
      const auto *jt = a.items + a.item_begin[next];
      bool same_items = a.item_count[next] == n;
      for (uint32_t k = 0; k < n && same_items; ++k) same_items = it[k].first == jt[k].first;
      if (same_items) {
        for (uint32_t k = 0; k < n; ++k) {
          const int64_t at = place(it[k].first);
          if (copied(at)) continue;
          add_item_pair<Lanes>(a.sums + (size_t)at * R, a.shifts + (size_t)at * R, a.shift_lo + (size_t)at * R,
                               a.tile + i * R, a.shift_tile + i * R, it[k].second, a.tile + (i + 1) * R,
                               a.shift_tile + (i + 1) * R, jt[k].second, a.R);
        }
        i += 2;
        continue;
      }
    }
    for (uint32_t k = 0; k < n; ++k) {
      const int64_t at = place(it[k].first);
      if (copied(at)) continue;
      add_item<Lanes>(a.sums + (size_t)at * R, a.shifts + (size_t)at * R, a.shift_lo + (size_t)at * R, a.tile + i * R,
                      a.shift_tile + i * R, it[k].second, a.R);
    }
    ++i;
  }
}

#if defined(__GNUC__) && defined(__x86_64__)
// The tile from four rows and four replicates at a time (one transposition
// of four vectors) where the kept rows follow one another in the block.
__attribute__((target("avx"))) void fill_tile_avx(const RepRows &a, size_t i0, size_t height) {
  const size_t R = (size_t)a.R, R4 = R & ~(size_t)3;
  const int32_t first = a.rows[i0];
  if (R4 == 0 || a.scale != 0 || height % 4 != 0 || a.rows[i0 + height - 1] - first != (int32_t)height - 1) {
    fill_tile_plain(a, i0, height, 0);
    return;
  }
  const __m256d zero = _mm256_setzero_pd(), largest = _mm256_set1_pd(DBL_MAX);
  __m256d bad = zero;
  for (size_t r = 0; r < R4; r += 4) {
    const double *c0 = a.columns[r] + first, *c1 = a.columns[r + 1] + first, *c2 = a.columns[r + 2] + first,
                 *c3 = a.columns[r + 3] + first;
    __m256d nz0 = zero, nz1 = zero, nz2 = zero, nz3 = zero;
    for (size_t i = 0; i < height; i += 4) {
      const __m256d x0 = _mm256_loadu_pd(c0 + i), x1 = _mm256_loadu_pd(c1 + i), x2 = _mm256_loadu_pd(c2 + i),
                    x3 = _mm256_loadu_pd(c3 + i);
      nz0 = _mm256_or_pd(nz0, _mm256_cmp_pd(x0, zero, _CMP_NEQ_UQ));
      nz1 = _mm256_or_pd(nz1, _mm256_cmp_pd(x1, zero, _CMP_NEQ_UQ));
      nz2 = _mm256_or_pd(nz2, _mm256_cmp_pd(x2, zero, _CMP_NEQ_UQ));
      nz3 = _mm256_or_pd(nz3, _mm256_cmp_pd(x3, zero, _CMP_NEQ_UQ));
      // Missing (NaN), negative or infinite: not (0 <= x <= DBL_MAX).
      const __m256d lo = _mm256_min_pd(_mm256_min_pd(x0, x1), _mm256_min_pd(x2, x3));
      const __m256d hi = _mm256_max_pd(_mm256_max_pd(x0, x1), _mm256_max_pd(x2, x3));
      bad = _mm256_or_pd(bad, _mm256_or_pd(_mm256_cmp_pd(lo, zero, _CMP_LT_OQ), _mm256_cmp_pd(hi, largest, _CMP_GT_OQ)));
      bad = _mm256_or_pd(bad, _mm256_or_pd(_mm256_cmp_pd(x0, x1, _CMP_UNORD_Q), _mm256_cmp_pd(x2, x3, _CMP_UNORD_Q)));
      const __m256d t0 = _mm256_unpacklo_pd(x0, x1), t1 = _mm256_unpackhi_pd(x0, x1),
                    t2 = _mm256_unpacklo_pd(x2, x3), t3 = _mm256_unpackhi_pd(x2, x3);
      double *to = a.tile + i * R + r;
      _mm256_storeu_pd(to, _mm256_permute2f128_pd(t0, t2, 0x20));
      _mm256_storeu_pd(to + R, _mm256_permute2f128_pd(t1, t3, 0x20));
      _mm256_storeu_pd(to + 2 * R, _mm256_permute2f128_pd(t0, t2, 0x31));
      _mm256_storeu_pd(to + 3 * R, _mm256_permute2f128_pd(t1, t3, 0x31));
    }
    a.nonzero[r] |= _mm256_movemask_pd(nz0) != 0;
    a.nonzero[r + 1] |= _mm256_movemask_pd(nz1) != 0;
    a.nonzero[r + 2] |= _mm256_movemask_pd(nz2) != 0;
    a.nonzero[r + 3] |= _mm256_movemask_pd(nz3) != 0;
  }
  *a.bad |= _mm256_movemask_pd(bad) != 0;
  fill_tile_plain(a, i0, height, R4);
}

// Four at a time on processors with AVX (without fused multiply-add).
__attribute__((target("avx"))) void sum_rep_rows_avx(const RepRows &a) {
  for (size_t i0 = 0; i0 < a.count; i0 += kTileRows) {
    const size_t height = std::min(kTileRows, a.count - i0);
    fill_tile_avx(a, i0, height);
    fill_shift_tile<4>(a, i0, height);
    sum_tile_rows<4>(a, i0, height);
  }
}
const bool kHasAvx = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx") != 0;
}();
#endif

void sum_rep_rows(const RepRows &a) {
#if defined(__GNUC__) && defined(__x86_64__)
  if (kHasAvx) return sum_rep_rows_avx(a);
#endif
  for (size_t i0 = 0; i0 < a.count; i0 += kTileRows) {
    const size_t height = std::min(kTileRows, a.count - i0);
    fill_tile_plain(a, i0, height, 0);
    fill_shift_tile<2>(a, i0, height);
    sum_tile_rows<2>(a, i0, height);
  }
}

// replicate_sum_shortcuts.
std::atomic<bool> &sum_shortcuts() {
  static std::atomic<bool> on{true};
  return on;
}

}  // namespace

void BlockRows::alike_row(int64_t k, const std::pair<int64_t, double> *begin, const std::pair<int64_t, double> *end) {
  auto same = [](double a, double b) { return memcmp(&a, &b, sizeof a) == 0; };
  for (auto *it = begin; it != end; ++it) {
    const size_t l = (size_t)local_of[(size_t)it->first];
    Alike &e = alike[l];
    if (e.seen == k) alike_distinct = false;
    e.seen = k;
    e.value = it->second;
    ++e.count;
    if (e.first == -2) {
      e.first = -1;
      for (auto *before = begin; before != it; ++before)
        if (same(before->second, it->second)) {
          e.first = local_of[(size_t)before->first];
          break;
        }
    } else if (e.first >= 0) {
      const Alike &f = alike[(size_t)e.first];
      if (f.seen != k || !same(f.value, it->second)) e.first = -1;
    }
  }
}

void BlockRows::alike_sums() {
  const size_t C = rep_components.size();
  rep_alike.assign(C, -1);
  if (!alike_distinct) return;
  for (size_t l = 0; l < C; ++l) {
    const int32_t f = alike[l].first;
    if (f >= 0 && alike[(size_t)f].count == alike[l].count) rep_alike[l] = f;
  }
}

void BlockRows::sum_replicates(const Group &g, const double *const *columns) {
  const size_t R = (size_t)g.R;
  if (local_of.size() != (size_t)g.lay.M) local_of.assign((size_t)g.lay.M, -1);
  kept_rows.clear();
  rep_components.clear();
  alike.clear();
  alike_distinct = true;
  for (int32_t i = 0; i < n; ++i) {
    if (state[(size_t)i] != kKept) continue;
    const int64_t k = (int64_t)kept_rows.size();
    kept_rows.push_back(i);
    const auto *begin = items_of(i), *end = begin + item_count[(size_t)i];
    for (auto *it = begin; it != end; ++it) {
      int32_t &local = local_of[(size_t)it->first];
      if (local >= 0) continue;
      local = (int32_t)rep_components.size();
      rep_components.push_back(it->first);
      alike.emplace_back();
    }
    alike_row(k, begin, end);
  }
  const bool fits = rep_components.size() * R <= kMaxBlockSums;
  if (fits) {
    rep_sums.assign(rep_components.size() * R, 0.0);
    rep_shifts.assign(rep_components.size() * R, 0.0);
    rep_shift_lo.assign(rep_components.size() * R, 0.0);
    rep_nonzero.assign(R, 0);
    rep_tile.resize(kTileRows * R);
    rep_shift_tile.resize(kTileRows * R);
    const bool shortcuts = replicate_sum_shortcuts();
    if (shortcuts)
      alike_sums();
    else
      rep_alike.assign(rep_components.size(), -1);
    bool bad = false;
    sum_rep_rows(RepRows{columns, g.R, kept_rows.data(), kept_rows.size(), item_begin.data(), item_count.data(),
                         items.data(), local_of.data(), rep_alike.data(), shortcuts && alike_distinct, rep_sums.data(),
                         rep_shifts.data(), rep_shift_lo.data(), w.data(), rep_nonzero.data(), rep_tile.data(), rep_shift_tile.data(), &bad,
                         g.item_scale});
    for (size_t k = 0; k < rep_alike.size(); ++k) {
      if (rep_alike[k] < 0) continue;
      const size_t from = (size_t)rep_alike[k] * R, to = k * R;
      std::copy_n(rep_sums.begin() + (ptrdiff_t)from, R, rep_sums.begin() + (ptrdiff_t)to);
      std::copy_n(rep_shifts.begin() + (ptrdiff_t)from, R, rep_shifts.begin() + (ptrdiff_t)to);
      std::copy_n(rep_shift_lo.begin() + (ptrdiff_t)from, R, rep_shift_lo.begin() + (ptrdiff_t)to);
    }
    // Only the kept rows' weights are checked, as only theirs count.
    usable = usable && !bad;
  } else {
    for (int32_t i : kept_rows)
      for (size_t r = 0; r < R; ++r) {
        const double v = columns[r][i];
        usable = usable && v >= 0 && v <= DBL_MAX;
      }
  }
  for (int64_t c : rep_components) local_of[(size_t)c] = -1;
  rep_state = fits ? 1 : 2;
}

void BlockRows::add_replicate_sums(Group &g, const double *const *columns) {
  const size_t R = (size_t)g.R;
  if (rep_state == 2) {
    rep_tile.resize(kTileRows * R);
    rep_shift_tile.resize(kTileRows * R);
    bool bad = false;
    sum_rep_rows(RepRows{columns, g.R, kept_rows.data(), kept_rows.size(), item_begin.data(), item_count.data(),
                         items.data(), nullptr, nullptr, false, g.rep_totals.data(), g.rep_shift.data(), g.rep_shift_lo.data(), w.data(),
                         g.rep_nonempty.data(), rep_tile.data(), rep_shift_tile.data(), &bad, g.item_scale});
    return;
  }
  for (size_t k = 0; k < rep_components.size(); ++k) {
    double *to = &g.rep_totals[(size_t)rep_components[k] * R];
    double *to_shift = &g.rep_shift[(size_t)rep_components[k] * R], *to_lo = &g.rep_shift_lo[(size_t)rep_components[k] * R];
    const double *from = &rep_sums[k * R], *from_shift = &rep_shifts[k * R], *from_lo = &rep_shift_lo[k * R];
    for (size_t r = 0; r < R; ++r) to[r] += from[r];
    for (size_t r = 0; r < R; ++r) to_lo[r] += from_lo[r];
    add_twice<2>(to_shift, to_lo, from_shift, (int32_t)R);
  }
  for (size_t r = 0; r < R; ++r) g.rep_nonempty[r] |= rep_nonzero[r];
}

}  // namespace group_pass

bool replicate_sum_shortcuts() { return group_pass::sum_shortcuts().load(std::memory_order_relaxed); }
void set_replicate_sum_shortcuts(bool on) { group_pass::sum_shortcuts().store(on, std::memory_order_relaxed); }

}  // namespace orv_rep
