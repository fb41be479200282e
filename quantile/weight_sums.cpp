// The exact comparisons of targets with running sums of weights, the shares
// of two sums, and the quantiles between two values (weight_sums.h).
#include "quantile/weight_sums.h"

#include <float.h>

#include <utility>

#include "frame/missing_values.h"
#include "quantile/quantile.h"

namespace orv_quant {

namespace {

// The nonoverlapping parts, growing in magnitude, of the exact sum of
// x[0 .. n) (n <= 16) into e; their number.
int expansion(const double *x, int n, double *e) {
  int m = 0;
  for (int i = 0; i < n; ++i) {
    double q = x[i];
    if (q == 0) continue;
    int k = 0;
    for (int j = 0; j < m; ++j) {
      const TwiceDouble s = two_sum(q, e[j]);
      q = s.hi;
      if (s.lo != 0) e[k++] = s.lo;
    }
    e[k++] = q;
    m = k;
  }
  return m;
}

// The sum of x[0 .. n) (n <= 16), exactly as a sequence of nonoverlapping
// parts, then rounded: its sign is the exact sum's, and it is 0 only where
// that is.
double exact_sum(const double *x, int n) {
  double e[16];
  const int m = expansion(x, n, e);
  double v = 0;
  for (int j = 0; j < m; ++j) v += e[j];
  return v;
}

// The same to twice the precision: the rounded sum and the rounded rest;
// *beyond (when asked) what those two lack of the exact sum, rounded.
TwiceDouble exact_sum2(const double *x, int n, double *beyond = nullptr) {
  double e[17];
  const int m = expansion(x, n, e);
  double v = 0;
  for (int j = 0; j < m; ++j) v += e[j];
  e[m] = -v;
  double f[18];
  const int k = expansion(e, m + 1, f);
  double rest = 0;
  for (int j = 0; j < k; ++j) rest += f[j];
  if (beyond) {
    f[k] = -rest;
    double g[19];
    const int q = expansion(f, k + 1, g);
    double b = 0;
    for (int j = 0; j < q; ++j) b += g[j];
    *beyond = b;
  }
  return TwiceDouble{v, rest};
}

// The products f v 2^shift of the sums' parts, exactly (a product whose low
// part underflows aside: below 2^-1070 of W), into x at n.
void put(double *x, int &n, double f, double v, int32_t shift) {
  const TwiceDouble p = exact_product(f, ldexp(v, shift));
  x[n++] = p.hi;
  x[n++] = p.lo;
}

// The eight exact terms of a (A.hi + A.lo) - d (B.hi + B.lo), times 2^shift,
// into x.
void put_difference(double *x, double a, const RunningSum &A, double d, const RunningSum &B, int32_t shift) {
  int n = 0;
  put(x, n, a, A.hi, shift);
  put(x, n, a, A.lo, shift);
  put(x, n, -d, B.hi, shift);
  put(x, n, -d, B.lo, shift);
}
// The exact terms (at most 16) of (a + a_lo) W + d base - d S, times
// 2^shift, into x: the target's distance above S times d; their number.
int put_target_difference(double *x, const Target &T, const RunningSum &S) {
  put_difference(x, T.a, T.W, T.d, S, T.shift);
  int n = 8;
  if (T.a_lo != 0) {
    put(x, n, T.a_lo, T.W.hi, T.shift);
    put(x, n, T.a_lo, T.W.lo, T.shift);
  }
  if (T.base.hi != 0 || T.base.lo != 0) {
    put(x, n, T.d, T.base.hi, T.shift);
    put(x, n, T.d, T.base.lo, T.shift);
  }
  return n;
}

// (a + a_lo) (W.hi + W.lo) + d base - d (S.hi + S.lo) times 2^shift,
// exactly but for its last rounding.
double scaled_difference(const Target &T, const RunningSum &S) {
  double x[16];
  const int n = put_target_difference(x, T, S);
  return exact_sum(x, n);
}

// What the two sides of scaled_difference may lack: their err, times 2^shift.
double scaled_bound(const Target &T, const RunningSum &S) {
  return ldexp(((fabs(T.a) + fabs(T.a_lo)) * T.W.err + T.d * (S.err + T.base.err)) * (1 + 0x1p-20), T.shift) +
         0x1p-1066;
}

Target make_target(double a, double d, const RunningSum &W, double a_lo = 0) {
  Target T;
  T.a = a;
  T.d = d;
  T.a_lo = a_lo;
  T.W = W;
  T.approx = (a * W.hi + a_lo * W.hi) / d;
  T.slack = ((fabs(a * W.lo) + fabs(a_lo * W.lo)) + (a + fabs(a_lo)) * W.err * (1 + 0x1p-20)) / d * (1 + 0x1p-50) +
            0x1p-50 * fabs(T.approx) + 0x1p-1070;
  T.shift = W.hi > 0 && W.hi <= DBL_MAX ? -ilogb(W.hi) : 0;
  return T;
}

// The power of 2 that brings the larger magnitude of the quantiles' values
// near 1 where their distances may leave the range of numbers (values past
// 2^1000), else 0.
int32_t value_scale(double a, double b) {
  const double m = fmax(fabs(a), fabs(b));
  return m > 0x1p1000 && m <= DBL_MAX ? ilogb(m) : 0;
}

// The interpolation's distance from x0 to twice the precision, the values
// times 2^-k: (x1 - x0) r.
TwiceDouble offset(const Quantile &q, int32_t k) {
  if (q.r == 0 && q.r_lo == 0) return TwiceDouble{};
  const TwiceDouble g = two_sum(ldexp(q.x1, -k), -ldexp(q.x0, -k));
  return twice_product(g, TwiceDouble{q.r, q.r_lo});
}

}  // namespace

RunningSum whole_combination(double a, const RunningSum &A, double b, const RunningSum &B, double c,
                             const RunningSum &C) {
  const double err = fabs(a) * A.err + fabs(b) * B.err + fabs(c) * C.err;
  double x[12];
  int n = 0;
  for (const auto &[f, s] : {std::pair<double, const RunningSum *>{a, &A}, {b, &B}, {c, &C}})
    for (double v : {s->hi, s->lo}) {
      if (f == 0 || v == 0) continue;
      const TwiceDouble p = exact_product(f, v);
      if (!isfinite(p.hi) || !isfinite(p.lo)) {
        // Past the range of numbers: the plain arithmetic's sums.
        RunningSum r = plus(plus(times(A, a), times(B, b)), times(C, c));
        return r;
      }
      x[n++] = p.hi;
      if (p.lo != 0) x[n++] = p.lo;
    }
  // hi the rounded sum, lo the rounded rest, err what those two lack.
  double beyond = 0;
  const TwiceDouble v = exact_sum2(x, n, &beyond);
  RunningSum r{{v.hi, v.lo}, err};
  if (beyond != 0) r.err += fabs(beyond) * (1 + 0x1p-50) + 0x1p-1074;
  return r;
}

void decimal_of(double x, double *m, double *t) {
  *m = x;
  *t = 1;
  if (!(x > 0) || !(x < 0x1p52)) return;
  double p = 1;
  for (int k = 0; k <= 22; ++k, p *= 10) {
    const double a = nearbyint(x * p);
    if (!(a < 0x1p53)) return;
    if (a / p != x) continue;
    // x is that decimal exactly: the number itself.
    const TwiceDouble e = exact_product(x, p);
    if (e.hi == a && e.lo == 0) return;
    *m = a;
    *t = p;
    return;
  }
}

Target fraction_target(double p, const RunningSum &W) {
  double a = 0, d = 1;
  decimal_of(p, &a, &d);
  return make_target(a, d, W);
}

Target share_target(double F, const RunningSum &W) { return make_target(F, 1, W); }
Target moved_target(const RunningSum &B, const TwiceDouble &a, const RunningSum &W) {
  Target T = make_target(0, 1, W);
  T.a = a.hi;
  T.a_lo = a.lo;
  T.base = B;
  const double aw = a.hi * W.hi + a.lo * W.hi;
  T.approx = B.hi + aw;
  T.slack = (fabs(B.lo) + B.err + fabs(a.hi * W.lo) + fabs(a.lo * W.lo) +
             (fabs(a.hi) + fabs(a.lo)) * W.err * (1 + 0x1p-20)) *
                (1 + 0x1p-50) +
            0x1p-50 * (fabs(B.hi) + fabs(aw)) + 0x1p-1070;
  return T;
}

TwiceDouble target_weight(const Target &T) {
  double x[16];
  const int n = put_target_difference(x, T, RunningSum{});
  const TwiceDouble v = exact_sum2(x, n);
  return T.d == 1 ? v : twice_quotient(v, TwiceDouble{T.d, 0});
}

Target share_target(const TwiceDouble &F, const RunningSum &W) {
  const TwiceDouble f = F.normalized();
  return make_target(f.hi, 1, W, isfinite(f.lo) ? f.lo : 0);
}

TwiceDouble share_parts(const RunningSum &part, const RunningSum &total) {
  if (is_special_value(total.hi) || !(total.hi > 0)) return TwiceDouble{missing_std(), 0};
  if (is_special_value(part.hi)) return TwiceDouble{part.hi, 0};
  if (!(total.hi <= DBL_MAX) || !(fabs(part.hi) <= DBL_MAX) || !isfinite(part.lo) || !isfinite(total.lo))
    return TwiceDouble{part.hi / total.hi, 0};
  if (compare_sums(part, total) == 0) return TwiceDouble{1, 0};
  // Both at the scale that brings the total near 1.
  const int32_t s = -ilogb(total.hi);
  const TwiceDouble n = twice_ldexp(part, s).normalized();
  const TwiceDouble d = twice_ldexp(total, s).normalized();
  return twice_quotient(n, d);
}

double share_of(const RunningSum &part, const RunningSum &total) {
  const TwiceDouble q = share_parts(part, total);
  return q.hi + q.lo;
}

int32_t side_exact(const Target &T, const RunningSum &S) {
  if (!isfinite(T.approx) || !isfinite(S.hi) || !isfinite(S.lo) || !isfinite(T.W.lo)) {
    const double plain = T.a * T.W.hi / T.d;
    return plain > S.hi ? 1 : plain < S.hi ? -1 : 0;
  }
  const double v = scaled_difference(T, S);
  if (fabs(v) <= scaled_bound(T, S)) return 0;
  return v > 0 ? 1 : -1;
}

int32_t compare_sums(const RunningSum &a, const RunningSum &b) {
  if (!isfinite(a.hi) || !isfinite(b.hi) || !isfinite(a.lo) || !isfinite(b.lo))
    return a.hi > b.hi ? 1 : a.hi < b.hi ? -1 : 0;
  const double m = fmax(fabs(a.hi), fabs(b.hi));
  const int32_t k = m > 0 ? -ilogb(m) : 0;
  const double x[4] = {ldexp(a.hi, k), ldexp(a.lo, k), -ldexp(b.hi, k), -ldexp(b.lo, k)};
  const double v = exact_sum(x, 4);
  if (fabs(v) <= ldexp((a.err + b.err) * (1 + 0x1p-20), k) + 0x1p-1066) return 0;
  return v > 0 ? 1 : -1;
}

bool Quantile::missing() const { return is_special_value(x0) != 0; }

TwiceDouble value_parts(const Quantile &q) {
  if (q.missing() || (q.r == 0 && q.r_lo == 0)) return TwiceDouble{q.x0, 0};
  const int32_t k = value_scale(q.x0, q.x1);
  const TwiceDouble o = offset(q, k);
  const double x[3] = {ldexp(q.x0, -k), o.hi, o.lo};
  const TwiceDouble v = exact_sum2(x, 3);
  if (k == 0) return v;
  const double hi = ldexp(v.hi, k);
  return TwiceDouble{hi, fabs(hi) <= DBL_MAX ? ldexp(v.lo, k) : 0};
}

double value_of(const Quantile &q) { return value_parts(q).hi; }

namespace {

// The exact terms of (a - b) 2^-k, and of (a - (hi + lo)) 2^-k.
void put_quantile_difference(double *x, const Quantile &a, const Quantile &b, int32_t k) {
  const TwiceDouble oa = offset(a, k), ob = offset(b, k);
  const double t[6] = {ldexp(a.x0, -k), -ldexp(b.x0, -k), oa.hi, oa.lo, -ob.hi, -ob.lo};
  for (int i = 0; i < 6; ++i) x[i] = t[i];
}
void put_difference_from(double *x, const Quantile &a, double hi, double lo, int32_t k) {
  const TwiceDouble oa = offset(a, k);
  const double t[5] = {ldexp(a.x0, -k), -ldexp(hi, -k), oa.hi, oa.lo, is_special_value(lo) ? 0 : -ldexp(lo, -k)};
  for (int i = 0; i < 5; ++i) x[i] = t[i];
}

}  // namespace

double difference(const Quantile &a, const Quantile &b, int32_t k) {
  if (a.missing() || b.missing()) return missing_std();
  double x[6];
  put_quantile_difference(x, a, b, k);
  return exact_sum(x, 6);
}

TwiceDouble difference_parts(const Quantile &a, const Quantile &b, int32_t k) {
  if (a.missing() || b.missing()) return TwiceDouble{missing_std(), 0};
  double x[6];
  put_quantile_difference(x, a, b, k);
  return exact_sum2(x, 6);
}

double difference_from(const Quantile &a, double hi, double lo, int32_t k) {
  if (a.missing() || is_special_value(hi)) return missing_std();
  double x[5];
  put_difference_from(x, a, hi, lo, k);
  return exact_sum(x, 5);
}

TwiceDouble difference_from_parts(const Quantile &a, double hi, double lo, int32_t k) {
  if (a.missing() || is_special_value(hi)) return TwiceDouble{missing_std(), 0};
  double x[5];
  put_difference_from(x, a, hi, lo, k);
  return exact_sum2(x, 5);
}

Quantile value_at(const Target &T, double xL, const RunningSum &L, double xH, const RunningSum &H, bool *between) {
  if (between) *between = false;
  if (compare_sums(H, L) == 0) return Quantile::at(xL);  // one value: the ties ran back to it
  if (side(T, H) >= 0) return Quantile::at(xH);
  if (side(T, L) <= 0) return Quantile::at(xL);
  if (between) *between = true;
  return value_between(T, xL, L, xH, H);
}

Quantile value_between(const Target &T, double xL, const RunningSum &L, double xH, const RunningSum &H) {
  // r = (a W - d L) / (d (H - L)), both at the scale of W (T.shift),
  // exactly but for their last rounding to twice the precision.
  double x[16];
  const TwiceDouble above = exact_sum2(x, put_target_difference(x, T, L));
  put_difference(x, T.d, H, T.d, L, T.shift);
  const TwiceDouble width = exact_sum2(x, 8);
  return place_between(xL, xH, twice_quotient(above, width));
}

Quantile place_between(double xL, double xH, TwiceDouble r) {
  // Within the two values: 0 < r < 1 in exact arithmetic.  A place that
  // rounds to xL counts xL's rows as xL itself does; one that rounds to 1
  // stays below xH (its rest negative), so that xH's rows are not counted
  // at it, however near it lies.
  if (!(r.hi > 0)) return Quantile::at(xL);
  if (r.hi > 1 || (r.hi == 1 && !(r.lo < 0))) r = TwiceDouble{1, -0x1p-106};
  return Quantile{xL, xH, r.hi, r.lo};
}

}  // namespace orv_quant
