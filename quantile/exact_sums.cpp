// Exact sums of weights and the exact side of a target (exact_sums.h).
#include "quantile/exact_sums.h"

#include <gmp.h>
#include <math.h>
#include <string.h>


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

// x = m 2^e, m a whole number (|m| < 2^53), x finite and not 0: read off
// its bits (a library call per row would cost more than the sum itself).
void split_double(double x, int64_t *m, int *e) {
  uint64_t b = 0;
  memcpy(&b, &x, sizeof b);
  const int biased = (int)((b >> 52) & 0x7ff);
  const int64_t mantissa = (int64_t)(b & ((uint64_t(1) << 52) - 1));
  const int64_t whole = biased == 0 ? mantissa : mantissa | (int64_t(1) << 52);
  *m = (b >> 63) ? -whole : whole;
  *e = (biased == 0 ? 1 : biased) - 1075;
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

struct ExactNumber::Rep {
  mpq_t q;
};

// The rational is made at its first use: a number never used (most
// distributions never ask) costs nothing.
ExactNumber::ExactNumber() : rep_(nullptr) {}
ExactNumber::ExactNumber(const ExactSum &s) : ExactNumber() { add(s); }
ExactNumber::ExactNumber(const ExactNumber &x) : ExactNumber() {
  if (x.rep_) mpq_set(rep()->q, x.rep_->q);
}
ExactNumber &ExactNumber::operator=(const ExactNumber &x) {
  if (this != &x) {
    if (x.rep_)
      mpq_set(rep()->q, x.rep_->q);
    else if (rep_)
      mpq_set_ui(rep_->q, 0, 1);
  }
  return *this;
}
ExactNumber::~ExactNumber() {
  if (!rep_) return;
  mpq_clear(rep_->q);
  delete rep_;
}
ExactNumber::Rep *ExactNumber::rep() const {
  if (!rep_) {
    rep_ = new Rep;
    mpq_init(rep_->q);
  }
  return rep_;
}

namespace {

// The exact sum as a rational.
void to_mpq(const ExactSum &s, mpq_t out) {
  mpz_t z;
  mpz_init(z);
  to_mpz(s, z);
  mpq_set_z(out, z);
  mpz_clear(z);
  mpq_div_2exp(out, out, kLow);
}

}  // namespace

void ExactNumber::add(const ExactSum &s) {
  mpq_t x;
  mpq_init(x);
  to_mpq(s, x);
  mpq_add(rep()->q, rep()->q, x);
  mpq_clear(x);
}

void ExactNumber::add_scaled(double c, const ExactSum &d, const ExactSum &s) {
  mpq_t x, y;
  mpq_inits(x, y, nullptr);
  to_mpq(s, x);
  to_mpq(d, y);
  mpq_div(x, x, y);
  mpq_set_d(y, c);
  mpq_mul(x, x, y);
  mpq_add(rep()->q, rep()->q, x);
  mpq_clears(x, y, nullptr);
}

void ExactNumber::subtract(const ExactNumber &x) { mpq_sub(rep()->q, rep()->q, x.rep()->q); }

int32_t ExactNumber::sign() const { return rep_ ? mpq_sgn(rep_->q) : 0; }

namespace {

// x to twice the precision: rounded toward zero, then what that lacks of it.
TwiceDouble twice_of(const mpq_t x) {
  const double hi = mpq_get_d(x);
  mpq_t rest;
  mpq_init(rest);
  mpq_set_d(rest, hi);
  mpq_sub(rest, x, rest);
  const TwiceDouble r = two_sum(hi, mpq_get_d(rest));
  mpq_clear(rest);
  return r;
}

// (a + a_lo) W + d base - d S: the target's distance above S, times d.
void distance(const Target &T, const ExactNumber &S, const ExactNumber &W, const ExactNumber *base, mpq_t out) {
  mpq_t x;
  mpq_init(x);
  mpq_set_d(x, T.a);
  mpq_mul(out, x, W.rep()->q);
  mpq_set_d(x, T.a_lo);
  mpq_mul(x, x, W.rep()->q);
  mpq_add(out, out, x);
  mpq_set_d(x, T.d);
  mpq_mul(x, x, S.rep()->q);
  mpq_sub(out, out, x);
  if (base || T.base.hi != 0 || T.base.lo != 0) {
    if (base) {
      mpq_set(x, base->rep()->q);
    } else {
      ExactSum b;
      b.add(T.base.hi);
      b.add(T.base.lo);
      to_mpq(b, x);
    }
    mpq_t dd;
    mpq_init(dd);
    mpq_set_d(dd, T.d);
    mpq_mul(x, x, dd);
    mpq_add(out, out, x);
    mpq_clear(dd);
  }
  mpq_clear(x);
}

}  // namespace

int32_t exact_side(const Target &T, const ExactNumber &S, const ExactNumber &W, const ExactNumber *base) {
  mpq_t x;
  mpq_init(x);
  distance(T, S, W, base, x);
  const int32_t v = mpq_sgn(x);
  mpq_clear(x);
  return v > 0 ? 1 : v < 0 ? -1 : 0;
}

TwiceDouble exact_place(const Target &T, const ExactNumber &L, const ExactNumber &H, const ExactNumber &W,
                        const ExactNumber *base) {
  mpq_t above, width, d;
  mpq_inits(above, width, d, nullptr);
  distance(T, L, W, base, above);
  mpq_sub(width, H.rep()->q, L.rep()->q);
  mpq_set_d(d, T.d);
  mpq_mul(width, width, d);
  TwiceDouble r{0, 0};
  if (mpq_sgn(width) > 0) {
    mpq_div(above, above, width);
    r = twice_of(above);
  }
  mpq_clears(above, width, d, nullptr);
  return r;
}

ExactEnds exact_smoothing_ends(const ExactNumber &C, const ExactNumber &W, const ExactNumber &F, const TwiceDouble &s,
                               double m, double t) {
  mpq_t sw, x, lo, hi;
  mpq_inits(sw, x, lo, hi, nullptr);
  mpq_set_d(sw, s.hi);
  mpq_set_d(x, s.lo);
  mpq_add(sw, sw, x);
  mpq_mul(sw, sw, W.rep()->q);
  ExactEnds e;
  mpq_sub(lo, C.rep()->q, sw);
  mpq_add(hi, C.rep()->q, sw);
  if (mpq_cmp(lo, F.rep()->q) < 0) {
    mpq_set(lo, F.rep()->q);
    e.at_first = true;
  }
  if (mpq_cmp(hi, W.rep()->q) >= 0) {
    mpq_set(hi, W.rep()->q);
    e.total = true;
  }
  // r = (p W - lo) / (hi - lo), p = m / t.
  mpq_sub(hi, hi, lo);
  if (mpq_sgn(hi) <= 0) {
    e.empty = true;
  } else {
    mpq_set_d(x, m);
    mpq_mul(x, x, W.rep()->q);
    mpq_set_d(sw, t);
    mpq_div(x, x, sw);
    mpq_sub(x, x, lo);
    mpq_div(x, x, hi);
    e.r = twice_of(x);
  }
  mpq_clears(sw, x, lo, hi, nullptr);
  return e;
}

ExactNumber poststratified_exact(const double *controls, int32_t count, const std::vector<ExactSum> &A,
                                 const std::vector<ExactSum> &S) {
  ExactNumber x;
  for (size_t p = 0; p < A.size(); ++p) {
    if (p < S.size() && S[p].sign() != 0 && (int32_t)p < count)
      x.add_scaled(controls[p], S[p], A[p]);
    else
      x.add(A[p]);
  }
  return x;
}

}  // namespace orv_quant
