// The exact comparisons of targets with running sums of weights, and the
// value between two of them (weight_sums.h).
#include "quantile/weight_sums.h"

#include "quantile/quantile.h"

namespace orv_quant {

namespace {

// The sum of x[0 .. n) (n <= 8), exactly as a sequence of nonoverlapping
// parts growing in magnitude, then rounded: its sign is the exact sum's, and
// it is 0 only where that is.
double exact_sum(const double *x, int n) {
  double e[8];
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
  double v = 0;
  for (int j = 0; j < m; ++j) v += e[j];
  return v;
}

// a (W.hi + W.lo) - d (S.hi + S.lo) times 2^shift, exactly but for its last
// rounding (a product whose low part underflows aside: below 2^-1070 of W).
double scaled_difference(const Target &T, const RunningSum &S) {
  double x[8];
  int n = 0;
  auto put = [&](double f, double v) {
    const TwiceDouble p = two_product(f, ldexp(v, T.shift));
    x[n++] = p.hi;
    x[n++] = p.lo;
  };
  put(T.a, T.W.hi);
  put(T.a, T.W.lo);
  put(-T.d, S.hi);
  put(-T.d, S.lo);
  return exact_sum(x, n);
}

// What the two sides of scaled_difference may lack: their err, times 2^shift.
double scaled_bound(const Target &T, const RunningSum &S) {
  return ldexp((T.a * T.W.err + T.d * S.err) * (1 + 0x1p-20), T.shift) + 0x1p-1066;
}

Target make_target(double a, double d, double plain, const RunningSum &W) {
  Target T;
  T.a = a;
  T.d = d;
  T.W = W;
  T.plain = plain;
  T.approx = a * W.hi / d;
  T.slack = (fabs(a * W.lo) + a * W.err * (1 + 0x1p-20)) / d * (1 + 0x1p-50) + 0x1p-50 * fabs(T.approx) + 0x1p-1070;
  T.shift = W.hi > 0 && W.hi <= 1.7976931348623157e308 ? -ilogb(W.hi) : 0;
  return T;
}

}  // namespace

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
    const TwiceDouble e = two_product(x, p);
    if (e.hi == a && e.lo == 0) return;
    *m = a;
    *t = p;
    return;
  }
}

Target fraction_target(double p, const RunningSum &W) {
  double a = 0, d = 1;
  decimal_of(p, &a, &d);
  return make_target(a, d, p * W.hi, W);
}

Target share_target(double F, const RunningSum &W) { return make_target(F, 1, F * W.hi, W); }

int32_t side_exact(const Target &T, const RunningSum &S) {
  if (!isfinite(T.approx) || !isfinite(S.hi) || !isfinite(S.lo) || !isfinite(T.W.lo))
    return T.plain > S.hi ? 1 : T.plain < S.hi ? -1 : 0;
  const double v = scaled_difference(T, S);
  if (fabs(v) <= scaled_bound(T, S)) return 0;
  return v > 0 ? 1 : -1;
}

int32_t side_plain(const Target &T, const RunningSum &S) {
  const double d = T.plain - S.hi;
  if (!(fabs(d) > T.window)) T.uncertain = true;
  return d > 0 ? 1 : d < 0 ? -1 : 0;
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

double value_at(const Target &T, double xL, const RunningSum &L, double xH, const RunningSum &H, bool *between) {
  if (between) *between = false;
  if (compare_sums(H, L) == 0) return xL;  // one value: the ties ran back to it
  if (side(T, H) >= 0) return xH;
  if (side(T, L) <= 0) return xL;
  if (between) *between = true;
  const bool inside = L.hi < T.plain && T.plain < H.hi;
  // Plain sums (a replicate's pass) that leave T clear of both: as they are.
  if (T.window > 0 && inside) return quantile_interpolate(xL, xH, T.plain, L.hi, H.hi);
  // T - L and H - L at the scale of W (T.shift), exactly but for their last
  // rounding (their ratio is the sums').
  const double above = scaled_difference(T, L) / T.d;
  const double x[4] = {ldexp(H.hi, T.shift), ldexp(H.lo, T.shift), -ldexp(L.hi, T.shift), -ldexp(L.lo, T.shift)};
  const double exact = quantile_interpolate(xL, xH, above, 0, exact_sum(x, 4));
  // The value the plain parts and p W as plain arithmetic forms it give,
  // where it agrees with this one to 2^-40 of the values it lies between:
  // the number as it always was.
  if (!inside) return exact;
  const double plain = quantile_interpolate(xL, xH, T.plain, L.hi, H.hi);
  return fabs(plain - exact) <= 0x1p-40 * fmax(fabs(xL), fabs(xH)) ? plain : exact;
}

}  // namespace orv_quant
