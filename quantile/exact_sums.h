// Exact sums of weights, for the ties that the running sums of
// weight_sums.h cannot decide: where a target lies within their bound of a
// cumulative weight (the weights' digits spanning more than about 100
// binary places, a pass's bounded low parts), the search asks its
// distribution for the exact sums of the kept rows' weights through that
// row and in all, and compares the target with them here, exactly.
//
// ExactSum adds doubles without any rounding: a fixed-point accumulator of
// every binary place a double can hold (2^-1074 to 2^1023 and room for
// carries), in 32-bit digits kept in 64-bit words whose carries are passed
// on only now and then, so that an addition costs a few integer operations.
// A weight formed as a product (a design weight times a replicate's factor)
// is added as its exact product's two parts.  The comparison itself (a
// target a W / d + base against S, for the decimal a / d) takes such sums,
// and their quotients, in GMP's rational arithmetic (ExactNumber).
#ifndef ORV_QUANTILE_EXACT_SUMS_H
#define ORV_QUANTILE_EXACT_SUMS_H

#include <stdint.h>

#include <vector>

#include "quantile/weight_sums.h"

namespace orv_quant {

class ExactSum {
 public:
  ExactSum();
  // += x, x finite (an infinity or NaN leaves the sum unusable: ok() false).
  void add(double x);
  // += a b exactly (its two parts; a product below the normal numbers is
  // taken as the fused multiply-add gives it).
  void add_product(double a, double b);
  // += s and -= s.
  void add(const ExactSum &s);
  void subtract(const ExactSum &s);
  // The sign of the sum: -1, 0, 1.
  int32_t sign() const;
  bool ok() const { return ok_; }
  // The sum rounded toward zero.
  double approx() const;

  // The digits, least first, with carries passed on (the top word holds the
  // sign's carry: 0 or -1); what the comparison reads.
  void normalize() const;
  // (Empty: the sum is 0.)
  const std::vector<int64_t> &digits() const { return d_; }

 private:
  void make() const;
  mutable std::vector<int64_t> d_;
  mutable int64_t pending_ = 0;  // additions since the carries were passed on
  bool ok_ = true;
};

// An exact rational number (GMP's rationals underneath): a cumulative
// weight whose rows' weights have rational factors (a post-stratum's
// control over the replicate's sum), or an exact sum.
class ExactNumber {
 public:
  ExactNumber();
  explicit ExactNumber(const ExactSum &s);
  ExactNumber(const ExactNumber &x);
  ExactNumber &operator=(const ExactNumber &x);
  ~ExactNumber();
  // += c / d times s (d not 0), all exact.
  void add_scaled(double c, const ExactSum &d, const ExactSum &s);
  void add(const ExactSum &s);
  void subtract(const ExactNumber &x);
  int32_t sign() const;
  struct Rep;
  Rep *rep() const;

 private:
  mutable Rep *rep_;
};

// An exact total formed once, at the first call that asks for it:
// form(&x) makes it (false: the distribution forms none, and every call
// says so).
class ExactTotal {
 public:
  template <class Form>
  bool get(ExactNumber *s, Form form) const {
    if (known_ == 0) known_ = form(&x_) ? 1 : -1;
    if (known_ < 0) return false;
    *s = x_;
    return true;
  }

 private:
  mutable ExactNumber x_;
  mutable int32_t known_ = 0;  // 1: x_ formed; -1: none
};

// The exact cumulative weight of rows whose weights before
// post-stratification sum to A[p] in post-stratum p, each post-stratum
// weighed by its control over the exact sum S[p] of the weights the
// post-stratification sums (by 1 where that is 0 or the post-stratum has
// no control, as the factors are): the post-stratified weights as the
// rationals they are.
ExactNumber poststratified_exact(const double *controls, int32_t count, const std::vector<ExactSum> &A,
                                 const std::vector<ExactSum> &S);

// Where the target T lies from the exact cumulative weight S, the target's
// total W exact too (and its base, where T has one: a smoothing interval's
// end; without it T.base's own parts): -1 below it, 0 on it, 1 above it,
// as exact arithmetic says.
int32_t exact_side(const Target &T, const ExactNumber &S, const ExactNumber &W, const ExactNumber *base = nullptr);
// The place r = (T - L) / (H - L) of T between the exact cumulative
// weights L < H, to twice the precision.
TwiceDouble exact_place(const Target &T, const ExactNumber &L, const ExactNumber &H, const ExactNumber &W,
                        const ExactNumber *base = nullptr);
// A smoothing interval of a replicate quantile decided exactly: C the
// cumulative weight at the quantile, W the total, F the smallest weight of
// the first value's rows, s its half width as a share of W (the sum of two
// doubles, exactly), p = m / t the fraction asked for.  The ends C -/+ s W,
// the lower at least F (at_first), the upper at most W (total); empty where
// nothing lies between them; else r, the place of p W between them, to
// twice the precision.
struct ExactEnds {
  bool at_first = false, total = false, empty = false;
  TwiceDouble r{0, 0};
};
ExactEnds exact_smoothing_ends(const ExactNumber &C, const ExactNumber &W, const ExactNumber &F, const TwiceDouble &s,
                               double m, double t);
// Whether side_exact(T, S) may have taken T as meeting S only within the
// sums' bound (their err): the search then asks for the exact sums.
inline bool within_bound(const Target &T, const RunningSum &S) {
  return T.W.err > 0 || S.err > 0 || T.base.err > 0;
}

}  // namespace orv_quant

#endif
