#include "replicate/twice_lanes.h"

#include <string.h>

#include "replicate/wide_passes.h"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define ORV_TWICE_LANES_WIDE 1
#endif

namespace orv_rep {

namespace {

#ifdef ORV_TWICE_LANES_WIDE

#define ORV_WIDE __attribute__((target("avx2,fma")))
#define ORV_INLINE inline __attribute__((always_inline))

// Four lanes, and two (the rest of a unit's components after the fours).
typedef double V4 __attribute__((vector_size(32)));
typedef long long V4i __attribute__((vector_size(32)));
typedef double V2 __attribute__((vector_size(16)));
typedef long long V2i __attribute__((vector_size(16)));
template <class V>
struct Mask;
template <>
struct Mask<V4> {
  typedef V4i type;
};
template <>
struct Mask<V2> {
  typedef V2i type;
};

// a b + c rounded once.
ORV_WIDE ORV_INLINE V4 fused(V4 a, V4 b, V4 c) { return (V4)_mm256_fmadd_pd((__m256d)a, (__m256d)b, (__m256d)c); }
ORV_WIDE ORV_INLINE V2 fused(V2 a, V2 b, V2 c) { return (V2)_mm_fmadd_pd((__m128d)a, (__m128d)b, (__m128d)c); }

template <class V>
ORV_WIDE ORV_INLINE V all(double x) {
  V v;
  for (size_t i = 0; i < sizeof(V) / sizeof(double); ++i) v[i] = x;
  return v;
}
template <class V>
ORV_WIDE ORV_INLINE V load(const double *p) {
  V v;
  memcpy(&v, p, sizeof v);
  return v;
}
template <class V>
ORV_WIDE ORV_INLINE void store(double *p, V v) {
  memcpy(p, &v, sizeof v);
}

// hi + lo += a kh, lane by lane as TwiceDouble::add_product(a, kh): the
// exact product a kh, its error from a fused multiply-add (exact_product's
// error, the same number; -p flips the sign alone), added by add_to.
template <class V>
ORV_WIDE ORV_INLINE void add_product(V &hi, V &lo, V a, V kh) {
  const V p = a * kh;
  add_to(hi, lo, Twice<V>{p, fused(a, kh, -p)});
}

// hi + lo += a (kh + kl): TwiceDouble::add_product(a, k).
template <class V>
ORV_WIDE ORV_INLINE void add_product(V &hi, V &lo, V a, V kh, V kl) {
  add_product(hi, lo, a, kh);
  lo = lo + a * kl;
}

// One vector of components at c; with Out, out += coef v as well.
template <class V, bool Out>
ORV_WIDE ORV_INLINE void add_lanes(double *out, double *hi, double *lo, const double *v, double coef, TwiceDouble k,
                                   int64_t c) {
  const V x = load<V>(v + c);
  if constexpr (Out) store(out + c, load<V>(out + c) + all<V>(coef) * x);
  V h = load<V>(hi + c), l = load<V>(lo + c);
  add_product(h, l, x, all<V>(k.hi), all<V>(k.lo));
  store(hi + c, h);
  store(lo + c, l);
}

// Four components a vector, then two, then one (the same terms: the fused
// multiply-add the processor's here too).
template <bool Out>
ORV_WIDE ORV_INLINE void add_scaled_lanes(double *out, double *hi, double *lo, const double *v, double coef,
                                          TwiceDouble k, int64_t n) {
  int64_t c = 0;
  for (; c + 4 <= n; c += 4) add_lanes<V4, Out>(out, hi, lo, v, coef, k, c);
  if (c + 2 <= n) {
    add_lanes<V2, Out>(out, hi, lo, v, coef, k, c);
    c += 2;
  }
  if (c < n) {
    if constexpr (Out) out[c] += coef * v[c];
    twice_add_one(hi[c], lo[c], v[c], k);
  }
}

ORV_WIDE void add_scaled_wide(double *hi, double *lo, const double *v, TwiceDouble k, int64_t n) {
  add_scaled_lanes<false>(nullptr, hi, lo, v, 0, k, n);
}

// (twice_product's fused multiply-add the processor's here as well.)
ORV_WIDE void add_unit_wide(double *out, double *hi, double *lo, const double *v, double coef, TwiceDouble a,
                            TwiceDouble b, int64_t n) {
  add_scaled_lanes<true>(out, hi, lo, v, coef, twice_product(a, b), n);
}

// One vector of components' sums at c less t k + lost k.hi; those whose t
// and lost are both 0 as they were.
template <class V>
ORV_WIDE ORV_INLINE void subtract_lanes(double *hi, double *lo, const double *t, const double *lost, TwiceDouble k,
                                        int64_t c) {
  typedef typename Mask<V>::type Vi;
  const V tv = load<V>(t + c), lv = load<V>(lost + c), zero = all<V>(0);
  const V h0 = load<V>(hi + c), l0 = load<V>(lo + c);
  V h = h0, l = l0;
  add_product(h, l, -tv, all<V>(k.hi), all<V>(k.lo));
  add_product(h, l, -lv, all<V>(k.hi));
  const Vi none = (tv == zero) & (lv == zero);
  store(hi + c, (V)(((Vi)h0 & none) | ((Vi)h & ~none)));
  store(lo + c, (V)(((Vi)l0 & none) | ((Vi)l & ~none)));
}

ORV_WIDE void subtract_scaled_wide(double *hi, double *lo, const double *t, const double *lost, TwiceDouble k,
                                   int64_t n) {
  int64_t c = 0;
  for (; c + 4 <= n; c += 4) subtract_lanes<V4>(hi, lo, t, lost, k, c);
  if (c + 2 <= n) {
    subtract_lanes<V2>(hi, lo, t, lost, k, c);
    c += 2;
  }
  if (c < n) twice_subtract_one(hi[c], lo[c], t[c], lost[c], k);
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

void twice_add_unit(double *out, double *hi, double *lo, const double *v, double coef, TwiceDouble a, TwiceDouble b,
                    int64_t n) {
#ifdef ORV_TWICE_LANES_WIDE
  if (wide_passes()) return add_unit_wide(out, hi, lo, v, coef, a, b, n);
#endif
  for (int64_t c = 0; c < n; ++c) out[c] += coef * v[c];
  twice_add_scaled(hi, lo, v, twice_product(a, b), n);
}

}  // namespace orv_rep
