// The fold and merge of the engine's accumulators (see Sums, Acc and PairSums
// in engine_impl.h): inline, since the pass folds a block every 64 rows.
#pragma once

#include <cfloat>

#include "qum/summary/engine_impl.h"

namespace qum::summary::detail {

// x, or 0 for a negative rounding residue (NaN stays: an overflow shows).
inline double nonneg(double x) { return x < 0 ? 0 : x; }

// K + c to twice the precision, and (K + c) - m for a mean m to twice the
// precision, without losing digits however far K lies from m.
inline TwiceDouble shifted_mean(double K, double c) {
  TwiceDouble m{K, 0};
  m.add(c);
  return m;
}
inline double gap_from_shift(double K, double c, const TwiceDouble &m) {
  TwiceDouble g{K, 0};
  g.add(-m.hi);
  return (g.hi + c) + (g.lo - m.lo);
}

// The moments of a part of a cell's rows, about the part's own weighted mean.
struct Part {
  double n, W;  // rows that count, sum w
  double m2, crr, crw, cww, wbar;
};

// A part's share of a gap between two means, delta w / W for a part of
// weight w in the merged weight W: delta times w / W, or, where that share
// lies below the normal numbers (a part beside one near 2^1000 times its
// weight, whose mean may lie as far from the other's), delta w over W, so
// that its product with the gap keeps its digits.
inline double share_of_gap(double delta, double w, double W) {
  const double f = w / W;
  return f >= DBL_MIN || (f == 0 && w == 0) ? delta * f : std::fabs(delta) >= 1 ? delta * w / W : delta * f;
}

// Merges part b into the moments of part a (a.sw and a.n are a's alone):
// `delta` is mean b - mean a, formed by the caller without losing digits,
// and mean_b b's mean to twice the precision.  The merged mean moves from
// a's mean by delta times b's share, or, where a weighs next to nothing
// beside b (see kAnchorRatio), from b's mean by delta times a's share: a
// light part far away then moves it by no more than its share, and costs
// none of its digits.  Either part's co-moments are first moved to the
// merged mean (r + delta_p w, delta_p = mean p - merged mean), then merged
// about the plain means.  A part whose weights lie below the range
// (host_weights_below_range) moved by a gap so far that what its co-moments of
// the weights lost counts beside 2^-60 of the merged co-moments, or a part
// so marked, leaves the merged co-moment of the weights -infinity (a sum
// of squares, never negative else): lost, and statistic 30 says so.
inline void merge_part(Sums &a, double na, const Part &b, double delta, const TwiceDouble &mean_b) {
  const double Wa = a.sw.rounded(), W = Wa + b.W, fa = Wa / W, fb = b.W / W;
  const double da = -share_of_gap(delta, b.W, W), db = share_of_gap(delta, Wa, W);
  if (b.W > kAnchorRatio * Wa) {
    a.mean = mean_b;
    a.mean.add(-db);
  } else {
    a.mean.add(-da);
  }
  // (delta^2 Wa Wb / W, from the lighter part's weight where a share lies
  // below the normal numbers: the squared gap may pass the largest number
  // while the term does not.)
  a.m2 += b.m2 + (fa >= DBL_MIN && fb >= DBL_MIN ? delta * delta * Wa * fb
                                                      : delta * (delta * (Wa < b.W ? Wa * fb : b.W * fa)));
  const bool marked = a.cww < 0 || b.cww < 0;
  const double cww_a = a.cww < 0 ? 0 : a.cww, cww_b = b.cww < 0 ? 0 : b.cww;
  const double crr_a = a.crr + da * (2 * a.crw + da * cww_a), crw_a = a.crw + da * cww_a;
  const double crr_b = b.crr + db * (2 * b.crw + db * cww_b), crw_b = b.crw + db * cww_b;
  const double n = na + b.n, g = na * b.n / n;
  const double dr = db * b.wbar - da * a.wbar, dw = b.wbar - a.wbar;
  a.crr = crr_a + crr_b + dr * dr * g;
  a.crw = crw_a + crw_b + dr * dw * g;
  a.cww = cww_a + cww_b + dw * dw * g;
  a.wbar += dw * (b.n / n);
  // (What a moved part's co-moments of the weights may have lost.)
  double lost = 0;
  if (host_weights_below_range(na, Wa)) lost += host_weights_moved_loss(na, da);
  if (host_weights_below_range(b.n, b.W)) lost += host_weights_moved_loss(b.n, db);
  if (marked || host_weights_loss_counts(lost, std::fabs(crr_a) + std::fabs(crr_b) + dr * dr * g))
    a.cww = -std::numeric_limits<double>::infinity();
}

// Folds the open block into the accumulator.  The block's sums are
// deviations from K (the cell's running mean, or its first value) and Kw, so
// no sum carries the size of the values.
inline void acc_fold(Acc &a) {
  if (a.bn == 0) return;
  if (a.bw > 0) {
    const double m = a.bn, c = a.bwd / a.bw, mwd = a.bwd / m, me = a.be / m;
    // Co-moments of (w d, e) about their plain means, then of r = w d - c w.
    const double c_uu = nonneg(a.bw2dd - a.bwd * mwd), c_ee = nonneg(a.bee - a.be * me);
    const double c_ue = a.bwde - a.bwd * me;
    Part b;
    b.n = m;
    b.W = a.bw;
    b.m2 = nonneg(a.bwdd - a.bwd * c);
    b.crr = nonneg(c_uu - c * (2 * c_ue - c * c_ee));
    b.crw = c_ue - c * c_ee;
    b.cww = c_ee;
    b.wbar = a.Kw + me;
    const double na = a.n - m;  // a.n counts the block's rows already
    const TwiceDouble mean_b = shifted_mean(a.K, c);
    if (!(a.sw.rounded() > 0)) {
      a.mean = mean_b;
      a.m2 = b.m2;
      a.crr = b.crr;
      a.crw = b.crw;
      a.cww = b.cww;
      a.wbar = b.wbar;
    } else {
      // The block's deviations were taken from K (the high part of the mean,
      // or a row's value).
      merge_part(a, na, b, gap_from_shift(a.K, c, a.mean), mean_b);
    }
  }
  a.sw.add(a.bw);
  a.sw2.add(a.bw2);
  a.bn = 0;
  a.bw = a.bwd = a.bwdd = a.bw2 = a.bw2dd = a.be = a.bee = a.bwde = 0;
}

inline void acc_merge(Sums &d, const Sums &s) {
  const double Ws = s.sw.rounded();
  if (Ws > 0) {
    if (!(d.sw.rounded() > 0)) {
      d.mean = s.mean;
      d.m2 = s.m2;
      d.crr = s.crr;
      d.crw = s.crw;
      d.cww = s.cww;
      d.wbar = s.wbar;
    } else {
      const double delta = (s.mean.hi - d.mean.hi) + (s.mean.lo - d.mean.lo);
      merge_part(d, d.n, Part{s.n, Ws, s.m2, s.crr, s.crw, s.cww, s.wbar}, delta, s.mean);
    }
  }
  d.n += s.n;
  d.nmiss += s.nmiss;
  if (s.min < d.min) d.min = s.min;
  if (s.max > d.max) d.max = s.max;
  d.sw.add(s.sw);
  d.sw2.add(s.sw2);
}

// Merges the co-moment of part b (weight Wb, means mbx and mby, q, lx, ly,
// c) into pair a: each part is moved to the merged means (x - m = (x - mp) -
// (m - mp)), then the two are added.  dx = mean x of b - mean x of a, dy
// likewise, formed by the caller without losing digits; mbx and mby b's
// means to twice the precision (the merged means move from b's where a
// weighs next to nothing beside b, as in merge_part).
inline void merge_pair_part(PairSums &a, double Wb, double qb, double lxb, double lyb, double cb, double dx,
                            double dy, const TwiceDouble &mbx, const TwiceDouble &mby) {
  const double Wa = a.W.rounded(), W = Wa + Wb;
  // The merged means less each part's: a's move by (dx, dy) fb, b's by -(dx, dy) fa.
  const double ax = share_of_gap(dx, Wb, W), ay = share_of_gap(dy, Wb, W), bx = -share_of_gap(dx, Wa, W),
               by = -share_of_gap(dy, Wa, W);
  a.c = (a.c - ay * a.lx - ax * a.ly + ax * ay * a.q) + (cb - by * lxb - bx * lyb + bx * by * qb);
  a.lx = (a.lx - ax * a.q) + (lxb - bx * qb);
  a.ly = (a.ly - ay * a.q) + (lyb - by * qb);
  a.q += qb;
  if (Wb > kAnchorRatio * Wa) {
    a.mx = mbx;
    a.mx.add(bx);
    a.my = mby;
    a.my.add(by);
  } else {
    a.mx.add(ax);
    a.my.add(ay);
  }
  a.W.add(Wb);
}

// mean b - mean a of two means to twice the precision.
inline double mean_gap(const TwiceDouble &b, const TwiceDouble &a) { return (b.hi - a.hi) + (b.lo - a.lo); }

// Merges pair src into pair dst (both folded).
inline void pair_merge(PairSums &d, const PairSums &s) {
  d.n += s.n;
  d.s.add(s.s);
  d.sv.add(s.sv);
  const double Ws = s.W.rounded();
  if (!(Ws > 0)) return;
  if (!(d.W.rounded() > 0)) {
    d.W = s.W;
    d.mx = s.mx;
    d.my = s.my;
    d.q = s.q;
    d.lx = s.lx;
    d.ly = s.ly;
    d.c = s.c;
    return;
  }
  merge_pair_part(d, Ws, s.q, s.lx, s.ly, s.c, mean_gap(s.mx, d.mx), mean_gap(s.my, d.my), s.mx, s.my);
}

inline void pair_fold(PairAcc &p) {
  p.s.add(p.b);
  p.sv.add(p.bv);
  p.b = p.bv = 0;
  if (p.bn > 0 && p.bw > 0) {
    // The block about its own means Kx + cx, Ky + cy.
    const double cx = p.bwx / p.bw, cy = p.bwy / p.bw;
    const double lx = p.bqx - cx * p.bq, ly = p.bqy - cy * p.bq;
    const double c = p.bqxy - cy * p.bqx - cx * p.bqy + cx * cy * p.bq;
    const TwiceDouble mbx = shifted_mean(p.Kx, cx), mby = shifted_mean(p.Ky, cy);
    if (!(p.W.rounded() > 0)) {
      p.W = TwiceDouble{p.bw, 0};
      p.mx = mbx;
      p.my = mby;
      p.q = p.bq;
      p.lx = lx;
      p.ly = ly;
      p.c = c;
    } else {
      // The block's deviations were taken from Kx (the high part of the
      // mean, or a row's value), and from Ky.
      merge_pair_part(p, p.bw, p.bq, lx, ly, c, gap_from_shift(p.Kx, cx, p.mx), gap_from_shift(p.Ky, cy, p.my), mbx,
                      mby);
    }
  }
  p.bn = 0;
  p.bw = p.bwx = p.bwy = p.bq = p.bqx = p.bqy = p.bqxy = 0;
}

}  // namespace qum::summary::detail
