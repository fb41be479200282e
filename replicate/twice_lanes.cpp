#include "replicate/twice_lanes.h"

#include "replicate/wide_passes.h"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define ORV_TWICE_LANES_WIDE 1
#endif

namespace orv_rep {

namespace {

#ifdef ORV_TWICE_LANES_WIDE

#define ORV_WIDE __attribute__((target("avx2,fma")))

// -x, as the scalar code negates (0 - x would turn -0 into +0).
ORV_WIDE inline __attribute__((always_inline)) __m256d negated(__m256d x) {
  return _mm256_xor_pd(x, _mm256_set1_pd(-0.0));
}

// hi + lo += a kh, lane by lane as TwiceSum::add_product(a, kh): the
// product's rest from a fused multiply-add, the sum's from two_sum.
ORV_WIDE inline __attribute__((always_inline)) void add_product(__m256d &hi, __m256d &lo, __m256d a, __m256d kh) {
  const __m256d p = _mm256_mul_pd(a, kh);
  const __m256d e = _mm256_fmadd_pd(a, kh, negated(p));
  const __m256d s = _mm256_add_pd(hi, p), bp = _mm256_sub_pd(s, hi);
  const __m256d err = _mm256_add_pd(_mm256_sub_pd(hi, _mm256_sub_pd(s, bp)), _mm256_sub_pd(p, bp));
  hi = s;
  lo = _mm256_add_pd(_mm256_add_pd(lo, err), e);
}

// hi + lo += a (kh + kl): TwiceSum::add_product(a, k).
ORV_WIDE inline __attribute__((always_inline)) void add_product(__m256d &hi, __m256d &lo, __m256d a, __m256d kh,
                                                                  __m256d kl) {
  add_product(hi, lo, a, kh);
  lo = _mm256_add_pd(lo, _mm256_mul_pd(a, kl));
}

// Lanes [0, n) of four: the mask of a masked load and store (the lanes past
// n read as 0, written nowhere).
ORV_WIDE inline __attribute__((always_inline)) __m256i first_lanes(int64_t n) {
  const __m256i at = _mm256_setr_epi64x(0, 1, 2, 3);
  return _mm256_cmpgt_epi64(_mm256_set1_epi64x(n), at);
}

ORV_WIDE void add_scaled_wide(double *hi, double *lo, const double *v, TwiceDouble k, int64_t n) {
  const __m256d kh = _mm256_set1_pd(k.hi), kl = _mm256_set1_pd(k.lo);
  int64_t c = 0;
  for (; c + 4 <= n; c += 4) {
    __m256d h = _mm256_loadu_pd(hi + c), l = _mm256_loadu_pd(lo + c);
    add_product(h, l, _mm256_loadu_pd(v + c), kh, kl);
    _mm256_storeu_pd(hi + c, h);
    _mm256_storeu_pd(lo + c, l);
  }
  if (c == n) return;
  const __m256i m = first_lanes(n - c);
  __m256d h = _mm256_maskload_pd(hi + c, m), l = _mm256_maskload_pd(lo + c, m);
  add_product(h, l, _mm256_maskload_pd(v + c, m), kh, kl);
  _mm256_maskstore_pd(hi + c, m, h);
  _mm256_maskstore_pd(lo + c, m, l);
}

// Four components' sums less t k + lost k.hi; those whose t and lost are
// both 0 as they were.
ORV_WIDE inline __attribute__((always_inline)) void subtract_four(__m256d &h, __m256d &l, __m256d t, __m256d lost,
                                                                    __m256d kh, __m256d kl) {
  const __m256d zero = _mm256_setzero_pd();
  const __m256d h0 = h, l0 = l;
  add_product(h, l, negated(t), kh, kl);
  add_product(h, l, negated(lost), kh);
  const __m256d none = _mm256_and_pd(_mm256_cmp_pd(t, zero, _CMP_EQ_OQ), _mm256_cmp_pd(lost, zero, _CMP_EQ_OQ));
  h = _mm256_blendv_pd(h, h0, none);
  l = _mm256_blendv_pd(l, l0, none);
}

ORV_WIDE void subtract_scaled_wide(double *hi, double *lo, const double *t, const double *lost, TwiceDouble k,
                                   int64_t n) {
  const __m256d kh = _mm256_set1_pd(k.hi), kl = _mm256_set1_pd(k.lo);
  int64_t c = 0;
  for (; c + 4 <= n; c += 4) {
    __m256d h = _mm256_loadu_pd(hi + c), l = _mm256_loadu_pd(lo + c);
    subtract_four(h, l, _mm256_loadu_pd(t + c), _mm256_loadu_pd(lost + c), kh, kl);
    _mm256_storeu_pd(hi + c, h);
    _mm256_storeu_pd(lo + c, l);
  }
  if (c == n) return;
  const __m256i m = first_lanes(n - c);
  __m256d h = _mm256_maskload_pd(hi + c, m), l = _mm256_maskload_pd(lo + c, m);
  subtract_four(h, l, _mm256_maskload_pd(t + c, m), _mm256_maskload_pd(lost + c, m), kh, kl);
  _mm256_maskstore_pd(hi + c, m, h);
  _mm256_maskstore_pd(lo + c, m, l);
}

#endif

}  // namespace

void twice_add_scaled(double *hi, double *lo, const double *v, TwiceDouble k, int64_t n) {
#ifdef ORV_TWICE_LANES_WIDE
  if (wide_passes()) return add_scaled_wide(hi, lo, v, k, n);
#endif
  for (int64_t c = 0; c < n; ++c) twice_add_one(hi[c], lo[c], v[c], k);
}

void twice_subtract_scaled(double *hi, double *lo, const double *t, const double *lost, TwiceDouble k, int64_t n) {
#ifdef ORV_TWICE_LANES_WIDE
  if (wide_passes()) return subtract_scaled_wide(hi, lo, t, lost, k, n);
#endif
  for (int64_t c = 0; c < n; ++c) twice_subtract_one(hi[c], lo[c], t[c], lost[c], k);
}

}  // namespace orv_rep
