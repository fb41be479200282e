#include "replicate/wide_passes.h"

#include <immintrin.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "frame/twice_precision.h"

namespace orv_rep {

namespace {

typedef double V4 __attribute__((vector_size(32)));
typedef long long V4i __attribute__((vector_size(32)));

#define ORV_WIDE __attribute__((target("avx2,fma")))

bool processor_has_wide() {
  __builtin_cpu_init();  // (asked for once, perhaps before the constructors ran)
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

std::atomic<bool> &wide_flag() {
  static std::atomic<bool> on{processor_has_wide()};
  return on;
}

// Four lanes' running sums and counts.
struct Quad {
  V4 hi, lo, err;
  V4i count;
};

// x in the lanes where the row is kept, else 0 (Every: x).
template <bool Every>
ORV_WIDE inline __attribute__((always_inline)) V4 kept_only(V4 x, V4i kept) {
  if constexpr (Every)
    return x;
  else
    return (V4)((V4i)x & kept);
}

// Row weight X times the lanes' factors f into the lanes' sums by the rule
// pass_plus (frame/twice_precision.h) at their width, the weight's low part
// the product's error (exact_product's, from a fused multiply-add: the same
// number), or 0 where the products are exact (pass_add_exact): a lane whose
// weight is not positive passes the row over (split_positive: there is
// none, and no row is counted here).
template <WideSums Kind>
ORV_WIDE inline __attribute__((always_inline)) void add(Quad &q, V4 X, V4 f) {
  constexpr bool every = Kind == WideSums::split_positive;
  const V4 zero = {0.0, 0.0, 0.0, 0.0};
  const V4 w = X * f;
  const V4i kept = w > zero;
  const V4 wh = kept_only<every>(w, kept);
  if constexpr (Kind == WideSums::split || every) {
    const V4 e = (V4)_mm256_fmadd_pd((__m256d)X, (__m256d)f, (__m256d)-w);
    const V4 l1 = pass_add(q.hi, q.lo, wh, kept_only<every>(e, kept));
    q.err = q.err + kept_only<every>(pass_bound(l1, q.lo), kept);
  } else {
    pass_add_exact(q.hi, q.lo, wh);
    if constexpr (Kind == WideSums::exact) q.err = q.err + kept_only<every>(pass_exact_bound(q.lo), kept);
  }
  if constexpr (!every) q.count = q.count - kept;
}

template <WideSums Kind>
ORV_WIDE void pass(const WidePassColumn &c, const WidePassCheckpoints &out) {
  const V4 zero = {0.0, 0.0, 0.0, 0.0};
  Quad a{zero, zero, zero, V4i{0, 0, 0, 0}}, b = a;
  for (int64_t blk = 0, k0 = 0; k0 < c.n; ++blk, k0 += c.block) {
    const int64_t k1 = std::min(c.n, k0 + c.block);
    for (int64_t k = k0; k < k1; ++k) {
      const double x = c.weight[(size_t)k];
      const V4 X = {x, x, x, x};
      const double *f = c.fac + (size_t)c.unit[(size_t)k] * 8;
      V4 f0, f1;
      memcpy(&f0, f, sizeof f0);
      memcpy(&f1, f + 4, sizeof f1);
      add<Kind>(a, X, f0);
      add<Kind>(b, X, f1);
    }
    // Lanes 0 to 3 from a, 4 to 7 from b.
    double hi[8], lo[8], err[8];
    long long count[8];
    memcpy(hi, &a.hi, sizeof a.hi);
    memcpy(hi + 4, &b.hi, sizeof b.hi);
    memcpy(lo, &a.lo, sizeof a.lo);
    memcpy(lo + 4, &b.lo, sizeof b.lo);
    memcpy(err, &a.err, sizeof a.err);
    memcpy(err + 4, &b.err, sizeof b.err);
    memcpy(count, &a.count, sizeof a.count);
    memcpy(count + 4, &b.count, sizeof b.count);
    for (size_t l = 0; l < 8; ++l) {
      const size_t at = l * (size_t)out.blocks + (size_t)blk;
      out.hi[at] = hi[l];
      out.lo[at] = lo[l];
      out.err[at] = err[l];
      out.count[at] = Kind == WideSums::split_positive ? k1 : (int64_t)count[l];
    }
  }
}

}  // namespace

bool wide_passes() { return wide_flag().load(std::memory_order_relaxed); }

void set_wide_passes(bool on) { wide_flag().store(on && processor_has_wide(), std::memory_order_relaxed); }

void wide_pass(WideSums kind, const WidePassColumn &c, const WidePassCheckpoints &out) {
  switch (kind) {
    case WideSums::exact_low:
      pass<WideSums::exact_low>(c, out);
      break;
    case WideSums::exact:
      pass<WideSums::exact>(c, out);
      break;
    case WideSums::split:
      pass<WideSums::split>(c, out);
      break;
    case WideSums::split_positive:
      pass<WideSums::split_positive>(c, out);
      break;
  }
}

}  // namespace orv_rep
