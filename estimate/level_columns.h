// The level columns of a categorical variable (its levels' indicators) in
// the Taylor passes: the design effect's simple-random-sampling variance of
// a proportion, the proportion p and 1 - p to twice the precision, a unit's
// linearized value of p, and the sums of squares of a unit's (a stratum's)
// rows from terms of one sign.
#ifndef ORV_ESTIMATE_LEVEL_COLUMNS_H
#define ORV_ESTIMATE_LEVEL_COLUMNS_H

#include <float.h>
#include <math.h>
#include <stdint.h>

#include <cmath>

#include "estimate/cell_moments.h"
#include "estimate/doda_vector.h"
#include "frame/missing_values.h"
#include "frame/twice_precision.h"
#include "setup/proc_context.h"

// The design effect's simple-random-sampling variance of a level's
// proportion, p (1 - p) / (n - 1) with p = w / W, as (w - w^2 / W) / ((n - 1)
// W), or where the weight outside the level o = W - w is known (o >= 0) as
// w (o / W) / ((n - 1) W), which keeps 1 - p to its digits: the weights
// taken at a power of 2 that keeps w^2 a number where they are far from 1
// (it changes no digit).
inline double level_srs_variance(double w, double W, double n, double o = -1) {
  const int32_t e = ilogb(W);
  if (W > 0 && (e < -400 || e > 400)) w = ldexp(w, -e), W = ldexp(W, -e), o = o >= 0 ? ldexp(o, -e) : o;
  if (o >= 0) {
    // (w o / ((n - 1) W^2), formed to twice the precision and rounded once.)
    const TwiceDouble den = twice_product(twice_product(TwiceDouble{W, 0}, TwiceDouble{W, 0}), TwiceDouble{n - 1, 0});
    const TwiceDouble q = twice_quotient(exact_product(w, o), den);
    if (std::isfinite(q.hi) && std::isfinite(q.lo) && den.hi > 0) return q.hi + q.lo;
    return w * (o / W) / ((n - 1) * W);
  }
  return (w - w * w / W) / ((n - 1) * W);
}

// A level's proportion p is held to twice the precision, LINDEV (= LINMEAN)
// and LINDEV_LO, from the weights' sums to twice the precision, so that
// 1 - p, the weight outside the level over the denominator, keeps its
// digits for a level that holds almost all the weight (one row in
// thousands outside it, or weights of 1e-6 outside beside 2e6 in it).

// The proportion Wl / W of two weight sums to twice the precision (their
// parts: SUMWGT and SUMWGT_LO), as LINDEV_LO, its low part beyond `linmean`
// (the rounded proportion the vector holds); 0 where either is no number.
inline double level_proportion_low(TwiceDouble Wl, TwiceDouble W, double linmean) {
  if (is_special_value(Wl.hi) || is_special_value(Wl.lo) || is_special_value(W.hi) || is_special_value(W.lo) ||
      is_special_value(linmean) || !(W.hi > 0))
    return 0;
  const TwiceDouble p = twice_quotient(Wl, W);
  const double r = twice_difference(p.hi, p.lo, linmean, 0);
  return fabs(r) <= 0x1p-40 * fabs(linmean) ? r : 0;
}

// A unit's linearized value of a level's proportion times the denominator,
// y - p u (y the level's weight in the unit, u the unit's, p the proportion,
// each to twice the precision), rounded once: exact however nearly p u
// cancels y (a unit whose rows are all of a level of p near 1).
inline double level_unit_numerator(TwiceDouble y, TwiceDouble u, TwiceDouble p) {
  const TwiceDouble r = twice_subtract(y, twice_product(p, u));
  return r.hi + r.lo;
}

// Whether y - p u (a unit's linearized value of a level's proportion times
// the denominator) loses more than 4 bits to cancellation formed as it
// stands: then it is formed to twice the precision (level_unit_numerator).
inline bool level_numerator_cancels(double y, double u, double p) {
  const double pu = p * u;
  return !(fabs(y - pu) > 0x1p-4 * (fabs(y) + fabs(pu)));
}

// A cell's weights to twice the precision: the sum and its low part, a low
// part that is no number taken as 0.
inline TwiceDouble weight_sum_twice(double hi, double lo) { return TwiceDouble{hi, is_special_value(lo) ? 0 : lo}; }

// The rows of a unit (a stratum without clusters) as the linearized values
// of a level's proportion see them, v = w (l - p) with p and q = 1 - p:
// the level's rows (nl of them, their weights' sum wl and sum of squares
// sl), the other rows with the variable (no, wo, so), and nz rows of value
// 0 (outside a DOMAIN level).  The weights' sums to twice the precision,
// at a common power of 2 (2^b, their squares at 2^2b).
struct LevelUnitRows {
  double nl = 0, no = 0, nz = 0;
  TwiceDouble wl, sl, wo, so;
};

// The rows' sum of squared deviations of v from their mean (at 2^2b), and
// the magnitude of what it carries the rounding of (*terms): within the
// level and the others, q^2 and p^2 times the co-moments of their
// weights, and between the three groups, of means q wl / nl, -p wo / no
// and 0, sum over pairs nl no (m_l - m_o)^2 / n: terms of one sign, so that
// nothing cancels however near p lies to 0 or 1.
inline double level_rows_ss(const LevelUnitRows &r, TwiceDouble p, double q, double *terms) {
  auto comoment = [](double n, TwiceDouble w, TwiceDouble s, double *mag) {
    if (!(n > 0)) return *mag = 0, 0.0;
    const TwiceDouble c = twice_subtract(s, twice_quotient(twice_product(w, w), TwiceDouble{n, 0}));
    *mag = fabs(s.hi);
    return c.hi > 0 ? c.hi : 0;
  };
  double ml = 0, mo = 0;
  const double cl = comoment(r.nl, r.wl, r.sl, &ml), co = comoment(r.no, r.wo, r.so, &mo);
  const double pp = p.hi, n = r.nl + r.no + r.nz;
  const double al = r.nl > 0 ? q * (r.wl.hi / r.nl) : 0, ao = r.no > 0 ? pp * (r.wo.hi / r.no) : 0;
  const double between = n > 0 ? (r.nl * r.no * (al + ao) * (al + ao) + r.nl * r.nz * al * al + r.no * r.nz * ao * ao) / n : 0;
  *terms = q * q * ml + pp * pp * mo + between;
  return q * q * cl + pp * pp * co + between;
}

// The same of the level's total's values w l: the level's co-moment and
// between the level's rows and the rest (others and outside) of value 0.
inline double level_total_rows_ss(const LevelUnitRows &r, double *terms) {
  const double n = r.nl + r.no + r.nz, m = r.nl > 0 ? r.wl.hi / r.nl : 0;
  if (!(r.nl > 0)) return *terms = 0, 0.0;
  const TwiceDouble c = twice_subtract(r.sl, twice_quotient(twice_product(r.wl, r.wl), TwiceDouble{r.nl, 0}));
  const double between = n > 0 ? r.nl * (r.no + r.nz) * m * m / n : 0;
  *terms = fabs(r.sl.hi) + between;
  return (c.hi > 0 ? c.hi : 0) + between;
}

// What a stratum's units (its rows: without clusters) give a level column's
// unit values: their number n, `inside` of them with the variable in what is
// estimated (the whole sample, or a DOMAIN level: the others are units of
// value 0), the sums of their weights and of their squared weights to twice
// the precision (at 2^b and 2^2b), the denominator Wb at 2^b, and the power
// of 2 kz the mean's values are held at.
struct LevelStratumUnits {
  double n = 0, inside = 0;
  TwiceDouble weights, squares;
  double Wb = 0;
  int32_t kz = 0;
};

// Without clusters, the mean's unit values of a level column in a stratum
// whose units are `units`, and the level's rows r (nl, wl, sl: none where
// the stratum lacks the level), into stratum vector slots s: the rows'
// values w (l - p) about their mean from terms of one sign (level_rows_ss),
// p and 1 - p to twice the precision.  False, and nothing formed, where a
// part is no number (or under MISSING, whose sums carry no low parts): the
// closed forms then take them.
inline bool level_rows_of_unit(const ProcContext *ctx, double *s, LevelUnitRows *r, const LevelStratumUnits &units) {
  const double n = units.n, inside = units.inside, Wb = units.Wb;
  const int32_t kz = units.kz;
  const double W2b = Wb * Wb;
  const double parts[] = {n,     inside,  units.weights.hi, units.weights.lo, units.squares.hi, units.squares.lo,
                          W2b,   r->nl,   r->wl.hi,         r->wl.lo,         r->sl.hi,         r->sl.lo,
                          s[DODA_LINDEV], s[DODA_LINDEV_LO]};
  for (const double x : parts)
    if (is_special_value(x)) return false;
  if (ctx->missing_as_level || !(n >= 1) || !(inside <= n) || !(r->nl <= inside) || !(W2b > 0) || !(W2b <= DBL_MAX))
    return false;
  const TwiceDouble p{s[DODA_LINDEV], s[DODA_LINDEV_LO]}, ud = units.weights, qd = units.squares;
  const double q = twice_difference(1, 0, p.hi, p.lo);
  r->no = inside - r->nl;
  r->nz = n - inside;
  r->wo = twice_subtract(ud, r->wl);
  r->so = twice_subtract(qd, r->sl);
  double terms = 0;
  const double ss = level_rows_ss(*r, p, q, &terms);
  s[DODA_ZSS] = at_scale(ss / W2b, 2 * kz);
  s[DODA_ZSS_NOISE] = terms_noise(at_scale(terms / W2b, 2 * kz));
  s[DODA_ZMEAN] = at_scale(level_unit_numerator(r->wl, ud, p) / n / Wb, kz);
  return true;
}

#endif
