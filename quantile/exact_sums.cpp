// Exact sums of weights and the exact side of a target (exact_sums.h).
#include "quantile/exact_sums.h"

#include <gmp.h>
#include <math.h>

#include <algorithm>

namespace orv_quant {

namespace {

// The sum is the digits d[k] times 2^(32 k - kLow): every binary place of a
// double (down to 2^-1074, a mantissa of 53 bits below it) lies at or above
// 2^-kLow, and the largest (2^1024) with 2^64 of carries below the top.
constexpr int kLow = 1130;
constexpr int kDigits = 72;
// Additions between two passings-on of the carries: each adds below 2^32 to
// a word, which holds 2^63.
constexpr int64_t kPendingLimit = int64_t(1) << 30;

// x = m 2^e, m a whole number (|m| < 2^53), x finite and not 0.
void split_double(double x, int64_t *m, int *e) {
  int k = 0;
  const double f = frexp(x, &k);
  *m = (int64_t)ldexp(f, 53);
  *e = k - 53;
}

// The big integer m 2^e of one of the sums (value times 2^kLow).
void to_mpz(const ExactSum &s, mpz_t out) {
  if (s.digits().empty()) {
    mpz_set_ui(out, 0);
    return;
  }
  s.normalize();
  const std::vector<int64_t> &d = s.digits();
  uint32_t w[kDigits - 1];
  for (int k = 0; k < kDigits - 1; ++k) w[k] = (uint32_t)d[(size_t)k];
  mpz_import(out, kDigits - 1, -1, sizeof(uint32_t), 0, 0, w);
  if (d[kDigits - 1] < 0) {
    mpz_t top;
    mpz_init(top);
    mpz_ui_pow_ui(top, 2, 32 * (kDigits - 1));
    mpz_sub(out, out, top);
    mpz_clear(top);
  }
}

// A term x S of the comparison, as an integer and its power of 2.
struct Term {
  mpz_t m;
  long e = 0;
  bool used = false;
  Term() { mpz_init(m); }
  ~Term() { mpz_clear(m); }
  Term(const Term &) = delete;
  Term &operator=(const Term &) = delete;
  // x S, S as to_mpz gives it.
  void set(double x, const mpz_t S) {
    used = x != 0;
    if (!used) return;
    int64_t xm = 0;
    int xe = 0;
    split_double(x, &xm, &xe);
    mpz_set_si(m, (long)xm);
    mpz_mul(m, m, S);
    e = xe;
  }
};

}  // namespace

// The digits are made at the first addition: a sum never added to (most
// distributions never ask) costs nothing.
ExactSum::ExactSum() = default;

void ExactSum::make() const {
  if (d_.empty()) d_.assign(kDigits, 0);
}

void ExactSum::add(double x) {
  if (x == 0) return;
  if (!isfinite(x)) {
    ok_ = false;
    return;
  }
  make();
  int64_t m = 0;
  int e = 0;
  split_double(x, &m, &e);
  const int p = e + kLow;  // the place of m's last digit, from 2^-kLow
  const int k = p >> 5, o = p & 31;
  __int128 v = (__int128)m << o;
  d_[(size_t)k] += (int64_t)(uint32_t)(uint64_t)v;
  v >>= 32;
  d_[(size_t)k + 1] += (int64_t)(uint32_t)(uint64_t)v;
  v >>= 32;
  d_[(size_t)k + 2] += (int64_t)v;
  if (++pending_ >= kPendingLimit) normalize();
}

void ExactSum::add_product(double a, double b) {
  const TwiceDouble p = exact_product(a, b);
  add(p.hi);
  add(p.lo);
}

void ExactSum::add(const ExactSum &s) {
  make();
  s.make();
  normalize();
  s.normalize();
  for (size_t k = 0; k < d_.size(); ++k) d_[k] += s.d_[k];
  ok_ = ok_ && s.ok_;
  pending_ = 1;
}

void ExactSum::subtract(const ExactSum &s) {
  make();
  s.make();
  normalize();
  s.normalize();
  for (size_t k = 0; k < d_.size(); ++k) d_[k] -= s.d_[k];
  ok_ = ok_ && s.ok_;
  pending_ = 1;
}

void ExactSum::normalize() const {
  if (pending_ == 0 || d_.empty()) return;
  int64_t carry = 0;
  for (int k = 0; k < kDigits - 1; ++k) {
    const int64_t t = d_[(size_t)k] + carry;
    d_[(size_t)k] = t & 0xFFFFFFFF;
    carry = t >> 32;  // arithmetic: the floor
  }
  d_[kDigits - 1] += carry;
  pending_ = 0;
}

int32_t ExactSum::sign() const {
  if (d_.empty()) return 0;
  normalize();
  if (d_[kDigits - 1] < 0) return -1;
  for (int64_t x : d_)
    if (x != 0) return 1;
  return 0;
}

double ExactSum::approx() const {
  if (d_.empty()) return 0;
  mpz_t z;
  mpz_init(z);
  to_mpz(*this, z);
  long e = 0;
  const double m = mpz_get_d_2exp(&e, z);
  mpz_clear(z);
  return ldexp(m, (int)(e - kLow));
}

namespace {

// The target's distance above S and (where H is given) H's above S, times
// d, as integers at one power of 2: (a + a_lo) W + d base - d S and d H - d S.
struct Distances {
  mpz_t above, width;
  Distances() { mpz_inits(above, width, nullptr); }
  ~Distances() { mpz_clears(above, width, nullptr); }
  Distances(const Distances &) = delete;
  Distances &operator=(const Distances &) = delete;
  void form(const Target &T, const ExactSum &S, const ExactSum &W, const ExactSum *base, const ExactSum *H) {
    mpz_t s, w, b, h;
    mpz_inits(s, w, b, h, nullptr);
    to_mpz(S, s);
    to_mpz(W, w);
    ExactSum own;
    if (!base && (T.base.hi != 0 || T.base.lo != 0)) {
      own.add(T.base.hi);
      own.add(T.base.lo);
      base = &own;
    }
    if (base) to_mpz(*base, b);
    if (H) to_mpz(*H, h);
    Term t[6];
    t[0].set(T.a, w);
    t[1].set(T.a_lo, w);
    if (base) t[2].set(T.d, b);
    t[3].set(-T.d, s);
    if (H) {
      t[4].set(T.d, h);
      t[5].set(-T.d, s);
    }
    long least = 0;
    bool any = false;
    for (const Term &x : t)
      if (x.used) least = any ? std::min(least, x.e) : x.e, any = true;
    for (int k = 0; k < 6; ++k)
      if (t[k].used) {
        mpz_mul_2exp(t[k].m, t[k].m, (mp_bitcnt_t)(t[k].e - least));
        mpz_add(k < 4 ? above : width, k < 4 ? above : width, t[k].m);
      }
    mpz_clears(s, w, b, h, nullptr);
  }
};

}  // namespace

int32_t exact_side(const Target &T, const ExactSum &S, const ExactSum &W, const ExactSum *base) {
  Distances x;
  x.form(T, S, W, base, nullptr);
  const int32_t v = mpz_sgn(x.above);
  return v > 0 ? 1 : v < 0 ? -1 : 0;
}

TwiceDouble exact_place(const Target &T, const ExactSum &L, const ExactSum &H, const ExactSum &W,
                        const ExactSum *base) {
  Distances x;
  x.form(T, L, W, base, &H);
  if (mpz_sgn(x.width) <= 0) return TwiceDouble{0, 0};
  // q = above 2^k / width, about 2^120, truncated: its leading part and the
  // rest, each a double, then times 2^-k.
  const long k = 120 + (long)mpz_sizeinbase(x.width, 2) - (long)mpz_sizeinbase(x.above, 2);
  mpz_t q, hi;
  mpz_inits(q, hi, nullptr);
  if (k >= 0)
    mpz_mul_2exp(q, x.above, (mp_bitcnt_t)k);
  else
    mpz_fdiv_q_2exp(q, x.above, (mp_bitcnt_t)-k);
  mpz_tdiv_q(q, q, x.width);
  const double h = mpz_get_d(q);
  mpz_set_d(hi, h);
  mpz_sub(q, q, hi);
  const double l = mpz_get_d(q);
  mpz_clears(q, hi, nullptr);
  return two_sum(ldexp(h, (int)-k), ldexp(l, (int)-k));
}

}  // namespace orv_quant
