// The replicate variances: every replicate's estimates are formed from its
// component vector, their deviations from the whole sample's estimates are
// summed with the replicate's multiplier, and the sums become variances,
// degrees of freedom, standard errors and limits in the statistic vectors
// of the whole sample, of every DOMAIN level and of every RATIO pair.
//
// A deviation is formed from centred sums, never as the difference of two
// estimates: a mean's is S'_r / W_r - S' / W with S' the weighted sum of
// (y - c), c the target's centre of the column (a DOMAIN level's its own
// mean), so that a large common offset of the data, or of one level from
// the rest, does not cost digits of the spread.
#include <float.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "estimate/doda_vector.h"
#include "estimate/ratio.h"
#include "frame/missing_values.h"
#include "frame/return_codes.h"
#include "numeric/log_scale.h"
#include "numeric/noncentral_t.h"
#include "numeric/tdist.h"
#include "quantile/quantile.h"
#include "quantile/woodruff.h"
#include "replicate/replicate.h"
#include "replicate/replication.h"

namespace orv_rep {

double poststratum_factor(const Group &g, const double *vec, int32_t p) {
  const Layout &L = g.lay;
  if (!L.poststrata) return 1.0;
  const double s = vec[L.psw + p];
  return s != 0 && !is_special_value(s) && (size_t)p < g.ps_controls.size() ? g.ps_controls[(size_t)p] / s : 1.0;
}

namespace {

inline bool finite(double x) { return !is_special_value(x); }
inline double MS() { return missing_std(); }
constexpr double kLogLimit = 709.782712893384;

// The post-stratified blocks (T x B) of a component vector: within each
// post-stratum the weights are scaled to the post-stratum's control; a
// post-stratum whose weights sum to 0 keeps them.
void combine(const Group &g, const double *vec, double *blocks) {
  const Layout &L = g.lay;
  const size_t TB = (size_t)L.T * (size_t)L.B;
  if (!L.poststrata) {
    memcpy(blocks, vec, sizeof(double) * TB);
    return;
  }
  memset(blocks, 0, sizeof(double) * TB);
  for (int32_t p = 0; p < L.P; ++p) {
    const double f = poststratum_factor(g, vec, p);
    const double *b = vec + (size_t)p * TB;
    for (size_t i = 0; i < TB; ++i) blocks[i] += f * b[i];
  }
}

// The difference a - b of a replicate's estimate a and the full sample's b,
// 0 where it lies within the rounding of the two: a replicate that only
// rescales a target's weights (a DOMAIN level inside one unit, or untouched
// by the replicate) leaves its mean where it was, whatever the last bits.
inline double beyond_rounding(double a, double b) {
  const double d = a - b;
  return std::fabs(d) <= 8 * 2.220446049250313e-16 * std::max(std::fabs(a), std::fabs(b)) ? 0.0 : d;
}

// The post-stratified shift blocks (T x B) of a replicate, whose components
// are vec and whose shift from the whole sample's (`full`) is `shift`: within
// post-stratum p, with the factors f_r = C / W_r and f = C / W,
//   f_r (x + dx) - f x = f_r (dx - (dW / W) x),
// so that what every replicate scales back to the control (the
// post-stratum's weights) shifts by nothing to the last digit.  A
// post-stratum without weight in the replicate or in the whole sample keeps
// its weights: its part is the plain difference.
void combine_shift(const Group &g, const double *full, const double *vec, const double *shift, double *blocks) {
  const Layout &L = g.lay;
  const size_t TB = (size_t)L.T * (size_t)L.B;
  if (!L.poststrata) {
    memcpy(blocks, shift, sizeof(double) * TB);
    return;
  }
  memset(blocks, 0, sizeof(double) * TB);
  for (int32_t p = 0; p < L.P; ++p) {
    const double W = full[L.psw + p], Wr = vec[L.psw + p], dW = shift[L.psw + p];
    const double fr = poststratum_factor(g, vec, p);
    const double *x = full + (size_t)p * TB, *dx = shift + (size_t)p * TB, *xr = vec + (size_t)p * TB;
    if (W != 0 && Wr != 0 && finite(W) && finite(Wr) && (size_t)p < g.ps_controls.size()) {
      // (The post-stratum's weight itself, and a target's or column's
      // weight that is all of it, shift by nothing to the last digit.)
      const double q = dW / W;
      for (size_t i = 0; i < TB; ++i) blocks[i] += fr * (x[i] == W ? dx[i] - dW : dx[i] - q * x[i]);
    } else {
      const double f = poststratum_factor(g, full, p);
      for (size_t i = 0; i < TB; ++i) blocks[i] += fr * xr[i] - f * x[i];
    }
  }
}

// The deviation of a replicate's quotient S_r / W_r from the whole
// sample's S / W, from the shifts dS = S_r - S and dW = W_r - W:
//   (dS - (S / W) dW) / W_r,
// where whatever S and W share cancels before any rounding (S a sum about
// a centre near the quotient, so that S / W is small).  0 where it lies
// within the rounding of the two quotients, as beyond_rounding.
double quotient_shift(double S, double W, double dS, double dW, double Sr, double Wr) {
  if (dS == 0 && dW == 0) return 0;  // (a target the replicate leaves as it was)
  const double q = S / W, qr = Sr / Wr;
  const double d = (dS - q * dW) / Wr;
  if (!finite(d)) return beyond_rounding(qr, q);
  return std::fabs(d) <= 8 * 2.220446049250313e-16 * std::max(std::fabs(q), std::fabs(qr)) ? 0.0 : d;
}

// The deviation of a replicate's proportion N_r / C_r from the whole
// sample's N / C, where C = N + rest (the weights of the variable's other
// levels): ((rest / C) dN - (N / C) drest) / C_r, so that a level that
// holds all but a sliver of the weight keeps the digits of the sliver.  The
// rest and its shift are the other levels' sums where the level holds more
// than half of the weight (C - N would cancel), else C - N and dC - dN.  0
// within the rounding of the two proportions.
double proportion_shift(const double *fb, const double *rb, const double *db, int32_t o, int32_t levels, int32_t j) {
  const double C = fb[o], Cr = rb[o], dC = db[o];
  const double N = fb[o + 1 + j], dN = db[o + 1 + j];
  double rest = C - N, drest = dC - dN;
  if (N > rest) {
    rest = drest = 0;
    for (int32_t k = 0; k < levels; ++k)
      if (k != j) rest += fb[o + 1 + k], drest += db[o + 1 + k];
  }
  const double p = N / C, pr = rb[o + 1 + j] / Cr;
  const double d = ((rest / C) * dN - p * drest) / Cr;
  if (!finite(d)) return beyond_rounding(pr, p);
  return std::fabs(d) <= 8 * 2.220446049250313e-16 * std::max(std::fabs(p), std::fabs(pr)) ? 0.0 : d;
}

// The deviation of a replicate's proportion N_r / C_r from the whole
// sample's N / C from the two (no shifts), with the weights of the other
// levels rest = C - N and rest_r = C_r - N_r:
//   (rest N_r - N rest_r) / (C C_r),
// so that a level that holds all but a sliver of the weight keeps the
// digits of the sliver; a rest is the other levels' sums where the level
// holds more than half of the weight.  0 within the rounding of the two.
double proportion_deviation(const double *fb, const double *rb, int32_t o, int32_t levels, int32_t j) {
  auto rest_of = [&](const double *b) {
    const double C = b[o], N = b[o + 1 + j];
    if (N <= C - N) return C - N;
    double rest = 0;
    for (int32_t k = 0; k < levels; ++k)
      if (k != j) rest += b[o + 1 + k];
    return rest;
  };
  const double C = fb[o], Cr = rb[o], N = fb[o + 1 + j], Nr = rb[o + 1 + j];
  const double p = N / C, pr = Nr / Cr;
  const double d = ((rest_of(fb) / C) * Nr - p * rest_of(rb)) / Cr;
  if (!finite(d)) return beyond_rounding(pr, p);
  return std::fabs(d) <= 8 * 2.220446049250313e-16 * std::max(std::fabs(p), std::fabs(pr)) ? 0.0 : d;
}

// Whether the replicates' quotients (means, proportions, ratios) deviate
// by their shifts: the jackknife's replicate totals hold the sums of every
// other stratum, whose rounding its shift, of the deleted unit's stratum
// alone, does without.  BRR and the bootstrap form a replicate's totals from
// the units it weighs, and supplied weights from every row as the whole
// sample's are (what a replicate leaves as it was rounds alike in both),
// while a shift holds the rounding of every unit's sums (a replicate without
// most of a target's weight would lose digits to the units it leaves out):
// their deviations are those of the replicates' own quotients.
bool quotients_by_shift(const ProcContext *ctx) {
  return !ctx->design->repweights && ctx->design->method == VARMETHOD_JACKKNIFE;
}

// The ratio of a pair from target t's block: numerator and denominator as
// (centre x joint weight + centred sum) with their parts, about the
// target's centres.
struct RatioParts {
  double wj = 0, ns = 0, ds = 0, cn = 0, cd = 0;
  double num() const { return cn * wj + ns; }
  double den() const { return cd * wj + ds; }
};

RatioParts ratio_parts(const Group &g, const Group::PairRef &pr, int32_t t, const double *block) {
  const RatioCombo &c = g.lay.combos[(size_t)pr.combo];
  RatioParts r;
  r.wj = block[c.offset];
  if (c.num_kind == 1) {
    r.ns = block[c.offset + 1];
    r.cn = g.centre(t, c.num_index);
  } else {
    r.ns = pr.num_level >= 0 && pr.num_level < c.num_width ? block[c.offset + 1 + pr.num_level] : 0;
  }
  if (c.den_kind == 1) {
    r.ds = block[c.offset + 1 + c.num_width];
    r.cd = g.centre(t, c.den_index);
  } else {
    r.ds = pr.den_level >= 0 && pr.den_level < c.den_width ? block[c.offset + 1 + c.num_width + pr.den_level] : 0;
  }
  return r;
}

// (num_r / den_r) - (num / den), formed so that the products of the centres
// cancel exactly.
double ratio_deviation(const RatioParts &r, const RatioParts &f) {
  const double top = r.cn * (r.wj * f.ds - f.wj * r.ds) + r.cd * (r.ns * f.wj - f.ns * r.wj) + (r.ns * f.ds - f.ns * r.ds);
  return top / (r.den() * f.den());
}

// The power of 2 that brings a magnitude far from 1 (beyond 2^+-200) near
// it; 0 for any other, and for 0 or no number.
int32_t toward_one(double m) {
  m = std::fabs(m);
  return m > 0 && finite(m) && (m < 0x1p-200 || m > 0x1p200) ? -std::ilogb(m) : 0;
}

// The parts with the weights times 2^b, the numerator's values times 2^a
// and the denominator's times 2^c.
RatioParts scaled_parts(const RatioParts &p, int32_t a, int32_t c, int32_t b) {
  return RatioParts{std::ldexp(p.wj, b), std::ldexp(p.ns, a + b), std::ldexp(p.ds, c + b), std::ldexp(p.cn, a),
                    std::ldexp(p.cd, c)};
}

// A replicate's ratio deviation and the two ratios (*qr, *qf) at the
// powers of 2 that keep the products above within the range of numbers
// (weights or values beyond 2^+-200 would leave it, ratios that are
// numbers with them): formed at 2^(a - c), then taken back, which changes
// no digit; all three times 2^-held, the power at which the pair's ratio is
// held (hold_ratio: 0 but for a ratio outside the range of numbers).  With
// ds (the parts of the replicate's shift) the deviation is the quotients'
// shift (quotient_shift, 0 within the rounding of the two ratios), else
// ratio_deviation.
double ratio_deviation_at_scale(const RatioParts &r, const RatioParts &f, const RatioParts *ds, int32_t held,
                                double *qr, double *qf) {
  const double wj = f.wj, nm = f.num() / wj, dm = f.den() / wj;
  const int32_t b = toward_one(wj), a = toward_one(nm), c = toward_one(dm);
  auto deviation = [&](const RatioParts &rs, const RatioParts &fs, const RatioParts *dss) {
    return dss ? quotient_shift(fs.num(), fs.den(), dss->num(), dss->den(), rs.num(), rs.den()) : ratio_deviation(rs, fs);
  };
  if (a == 0 && b == 0 && c == 0 && finite(nm) && finite(dm) && held == 0) {
    *qr = r.num() / r.den();
    *qf = f.num() / f.den();
    return deviation(r, f, ds);
  }
  // The means themselves from the parts at the weights' scale, where they
  // were no numbers.
  const RatioParts rw = scaled_parts(r, 0, 0, b), fw = scaled_parts(f, 0, 0, b);
  const int32_t a2 = finite(nm) ? a : toward_one(fw.num() / fw.wj), c2 = finite(dm) ? c : toward_one(fw.den() / fw.wj);
  const RatioParts rs = scaled_parts(rw, a2, c2, 0), fs = scaled_parts(fw, a2, c2, 0);
  RatioParts dss;
  if (ds) dss = scaled_parts(scaled_parts(*ds, 0, 0, b), a2, c2, 0);
  *qr = std::ldexp(rs.num() / rs.den(), c2 - a2 - held);
  *qf = std::ldexp(fs.num() / fs.den(), c2 - a2 - held);
  return std::ldexp(deviation(rs, fs, ds ? &dss : nullptr), c2 - a2 - held);
}

// A replicate's deviation of pair pr within target t (f and rr its parts in
// the whole sample and the replicate, fb and rb their blocks, db the
// target's shift block or null) from the residuals about the reference
// ratio rho 2^k (N = rho 2^k D + Z, so that R_r - R = Z_r / D_r - Z / D, a
// deviation of small quotients whatever proportion the two sides share),
// times 2^-held (hold_ratio): with db the quotients' shift (quotient_shift),
// else the difference of the replicate's quotient and the whole sample's, 0
// within their rounding.  False where the pair has no residual.
bool ratio_from_parts(const Group &g, const Group::PairRef &pr, int32_t t, const RatioParts &f, const RatioParts &rr,
                      const double *fb, const double *rb, const double *db, int32_t held, double *d) {
  const RatioCombo &c = g.lay.combos[(size_t)pr.combo];
  int32_t k = 0;
  if (ratio_reference(&g.center[(size_t)t * (size_t)g.lay.V], c, &k) == 0) return false;
  // At the power of 2 the ratio is held at, as its deviations are summed.
  const double Z = std::ldexp(fb[c.residual], -held), Zr = std::ldexp(rb[c.residual], -held);
  *d = db ? quotient_shift(Z, f.den(), std::ldexp(db[c.residual], -held), ratio_parts(g, pr, t, db).den(), Zr, rr.den())
          : beyond_rounding(Zr / rr.den(), Z / f.den());
  return true;
}

// How a replicate's deviation of a ratio within a DOMAIN level is formed.
enum LevelDeviation {
  kPlain,               // from the ordinary sums, which agree with the exact ones
  kTwice,               // from the sums to twice the precision
  kNoDenominator,       // the replicate's denominator total is 0
  kUnknownDenominator,  // it, or the whole sample's, lies within its rounding of 0: not known
};

// Replicate r (its component vector `totals`) of pair q within DOMAIN target
// t, whose ordinary parts are f (the whole sample) and rr: where the
// ordinary numerator and denominator totals of both lie within 2^-44 of
// those to twice the precision the ordinary deviation stands (kPlain);
// else the deviation of the ratios to twice the precision (*d, kTwice), 0
// where it lies within the rounding of the two (a replicate that only
// rescales the level's weights leaves its ratio as it was).  A denominator
// total within 2^44 times its rounding bound of 0 (or 0) is none, as the
// level's own (ratio_file.cpp) is.
int32_t level_deviation(const Group &g, int32_t t, int32_t q, const double *totals, const RatioParts &f,
                        const RatioParts &rr, int32_t held, double *d) {
  const WholeLevelRatio &w = g.level_ratio.whole[(size_t)(t - 1) * (size_t)g.level_ratio.Q + (size_t)q];
  const LevelRatio &lf = w.totals;
  const LevelRatio lr = level_ratio_of(g, t, q, totals, true);
  if (!lf.finite || !lr.finite) return kPlain;
  if (lr.den.hi == 0) return kNoDenominator;
  if (within_rounding_of_zero(lr.den.hi, lr.den_err)) return kUnknownDenominator;
  if (w.unknown_denominator) return kUnknownDenominator;
  // (A ratio held at a power of 2 lies outside the range of numbers: its
  // deviations are formed at that power.)
  if (held != 0) return kPlain;
  if (agrees_to_2p44(f.num(), lf.num.hi) && agrees_to_2p44(f.den(), lf.den.hi) && agrees_to_2p44(rr.num(), lr.num.hi) &&
      agrees_to_2p44(rr.den(), lr.den.hi))
    return kPlain;
  const TwiceDouble qr = twice_quotient(lr.num, lr.den);
  if (!finite(qr.hi) || !finite(w.ratio.hi)) return kPlain;
  // How far each ratio may lie from that of exact arithmetic (ratio_rounding).
  const double dq = twice_subtract(qr, w.ratio).hi;
  *d = std::fabs(dq) <= ratio_rounding(lr, qr.hi) + w.rounding ? 0.0 : dq;
  return kTwice;
}

// The categorical variable and level of an analysis column of a level.
bool level_of_column(const ProcContext *ctx, int32_t column, int32_t *k, int32_t *level) {
  for (int32_t v = 0; v < ctx->categorical_count; ++v) {
    const CategoricalVar &c = ctx->categorical_vars[v];
    if (column >= c.first_column && column < c.first_column + c.level_count) {
      *k = v;
      *level = column - c.first_column;
      return true;
    }
  }
  return false;
}

// The targets' DodaVector of analysis column j.
DodaVector *vector_of(ProcContext *ctx, const Group &g, int32_t t, int32_t j) {
  if (t == 0) return &ctx->column_stats[j];
  for (int32_t e = 0; e < g.lay.E; ++e) {
    const int32_t first = g.lay.first_target[(size_t)e];
    if (t >= first && t < first + g.lay.level_count[(size_t)e]) return ctx->domain_levels[e][t - first].stats[j];
  }
  return nullptr;
}

DomainLevel *level_of_target(ProcContext *ctx, const Group &g, int32_t t) {
  for (int32_t e = 0; e < g.lay.E; ++e) {
    const int32_t first = g.lay.first_target[(size_t)e];
    if (t >= first && t < first + g.lay.level_count[(size_t)e]) return &ctx->domain_levels[e][t - first];
  }
  return nullptr;
}

// Pair pr of target t: the statement's pair for the whole sample, the
// level's copy for a DOMAIN level (null where it has none).
RatioPair *pair_of_target(ProcContext *ctx, const Group &g, const Group::PairRef &pr, int32_t t) {
  if (t == 0) return &ctx->ratio_statements[pr.statement].pairs[pr.pair];
  DomainLevel *level = level_of_target(ctx, g, t);
  return level && level->ratio_pairs && level->ratio_pairs[pr.statement] ? &level->ratio_pairs[pr.statement][pr.pair]
                                                                        : nullptr;
}

// The powers of 2 at which the pairs' ratios are held (hold_ratio), per
// target and pair, from their vectors: the replicates' deviations are
// formed at them.
void hold_pair_ratios(ProcContext *ctx, Group &g) {
  const size_t Q = g.pairs.size();
  g.ratio_held.assign((size_t)g.lay.T * Q, 0);
  for (int32_t t = 0; t < g.lay.T; ++t)
    for (size_t q = 0; q < Q; ++q) {
      const RatioPair *p = pair_of_target(ctx, g, g.pairs[q], t);
      if (p && p->stats) held_ratio(p->stats->slot, &g.ratio_held[(size_t)t * Q + q]);
    }
}

// Target t's whole-sample mean of ln(y / c) of column i, c its geometric
// centre, as the replicates' deviations are formed from it (no number for a
// target without weight).
double geomean_log_about_centre(const Group &g, int32_t t, int32_t i) {
  const double *fb = &g.full_blocks[(size_t)t * (size_t)g.lay.B];
  const int32_t o = i * g.lay.cont_stride;
  return fb[o] == 0 ? MS() : fb[o + 2] / fb[o];
}

}  // namespace

int32_t begin_deviations(ProcContext *ctx, Group &g) {
  const Layout &L = g.lay;
  const size_t T = (size_t)L.T, V = (size_t)L.V, K = (size_t)L.K;
  g.processed = 0;
  g.full_blocks.assign(T * (size_t)L.B, 0.0);
  combine(g, g.full.data(), g.full_blocks.data());
  g.full_exact.clear();
  g.full_exact_blocks.clear();
  if (quotients_by_shift(ctx) && L.M > 0) {
    std::vector<TwiceDouble> sums((size_t)L.M);
    for (int32_t h = 0; h < g.H; ++h) {
      auto add = [&](size_t c, double t, double lost) {
        sums[c].add(t);
        sums[c].add(lost);
      };
      if (g.sparse_strata) {
        for (int64_t i = g.stratum_ptr[(size_t)h]; i < g.stratum_ptr[(size_t)h + 1]; ++i)
          add((size_t)g.stratum_idx[(size_t)i], g.stratum_val[(size_t)i], g.stratum_lost[(size_t)i]);
      } else {
        const size_t M = (size_t)L.M, b = (size_t)h * M;
        for (size_t c = 0; c < M; ++c) add(c, g.stratum_totals[b + c], g.stratum_rounding[b + c]);
      }
    }
    g.full_exact.resize((size_t)L.M);
    for (size_t c = 0; c < sums.size(); ++c) g.full_exact[c] = sums[c].rounded();
    g.full_exact_blocks.assign(T * (size_t)L.B, 0.0);
    combine(g, g.full_exact.data(), g.full_exact_blocks.data());
  }
  // The deviations' sums about the mean of the replicates' estimates with
  // CENTER=REPS, else about the full sample's (see finish_variances).
  const Acc fresh(ctx->design->replicate_switch != 0);
  g.mean_acc.assign(T * V, fresh);
  g.total_acc.assign(T * V, fresh);
  g.geo_acc.assign(L.geo ? T * V : 0, fresh);
  // The whole sample's geometric means at the scales their replicates'
  // deviations are summed at: the power of 2 that brings gf near 1 where it
  // lies beyond 2^256, else 0 (as for a quantile's deviations).
  g.geo_live.assign(L.geo ? T * V : 0, 0);
  g.geo_scaled.assign(L.geo ? T * V : 0, 0.0);
  g.geo_scale.assign(L.geo ? T * V : 0, 0);
  if (L.geo)
    for (size_t t = 0; t < T; ++t)
      for (size_t i = 0; i < V; ++i) {
        const size_t at = t * V + i;
        const double c = g.geo_centre((int32_t)t, (int32_t)i),
                     d = geomean_log_about_centre(g, (int32_t)t, (int32_t)i);
        if (!(c > 0) || !(std::log(c) + d <= kLogLimit)) continue;
        const double gf = exp_about(c, d);
        if (!(gf <= DBL_MAX)) continue;
        const int32_t k = quantile_deviation_scale(gf);
        g.geo_live[at] = 1;
        g.geo_scaled[at] = k == 0 ? gf : std::ldexp(gf, -k);
        g.geo_scale[at] = k;
      }
  g.cont_invalid.assign(T * V, 0);
  g.level_base.assign(K, 0);
  g.level_total = 0;
  for (size_t k = 0; k < K; ++k) {
    g.level_base[k] = g.level_total;
    g.level_total += L.cat_levels[k];
  }
  g.prop_acc.assign(T * (size_t)g.level_total, fresh);
  g.ltotal_acc.assign(T * (size_t)g.level_total, fresh);
  g.cat_invalid.assign(T * K, 0);
  // The RATIO pairs and their joint sums.
  g.pairs.clear();
  for (int32_t s = 0; s < ctx->ratio_count; ++s) {
    const RatioStatement &st = ctx->ratio_statements[s];
    for (int32_t q = 0; q < st.pair_count; ++q) {
      const RatioPair &rp = st.pairs[q];
      Group::PairRef ref{s, q, -1, -1, -1};
      int32_t nk = -1, dk = -1, nl = -1, dl = -1;
      int32_t num_var = rp.num_column, den_var = rp.den_column;
      if (rp.num_kind == 2 && level_of_column(ctx, rp.num_column, &nk, &nl)) num_var = nk;
      if (rp.den_kind == 2 && level_of_column(ctx, rp.den_column, &dk, &dl)) den_var = dk;
      for (size_t c = 0; c < L.combos.size(); ++c) {
        const RatioCombo &rc = L.combos[c];
        if (rc.statement == s && rc.num_kind == (rp.num_kind == 1 ? 1 : 2) && rc.num_index == num_var &&
            rc.den_kind == (rp.den_kind == 1 ? 1 : 2) && rc.den_index == den_var) {
          ref.combo = (int32_t)c;
          break;
        }
      }
      ref.num_level = nl;
      ref.den_level = dl;
      g.pairs.push_back(ref);
    }
  }
  g.ratio_acc.assign(T * g.pairs.size(), fresh);
  g.ratio_invalid.assign(T * g.pairs.size(), 0);
  g.ratio_held.clear();  // (known once the ratios within DOMAIN levels are)
  if (int32_t st = begin_level_ratio_sums(ctx, g); st != 0) return st;
  // Covariances of the DOMAIN level means.
  g.cov_sum.assign((size_t)L.E, {});
  g.cov_k.assign((size_t)L.E, {});
  if (ctx->domain_cov_requested && V > 0)
    for (int32_t e = 0; e < L.E; ++e) {
      const size_t n = (size_t)L.level_count[(size_t)e];
      g.cov_sum[(size_t)e].assign(n * (n - 1) / 2 * V, Group::CovSums());
      g.cov_k[(size_t)e].assign(n * V, 0);
    }
  // Replicate quantiles.
  g.quantiles = ctx->quantile.quantiles_requested && V > 0 && ctx->quantile.pctl_count > 0 && g.keep_rows;
  if (g.quantiles) {
    if (int32_t st = begin_replicate_quantiles(ctx, g); st != 0) return st;
    // (Smoothed replicate quantiles spread about their mean, the others
    // about the full sample's: finish_quantiles.)
    g.quant_acc.assign(T * V * (size_t)ctx->quantile.pctl_count,
                       Acc(!ctx->repq_plain && ctx->repq_mode != REPQ_MODE_CDF));
  }
  return 0;
}

int32_t add_replicate(ProcContext *ctx, Group &g, int32_t r, const double *totals, const double *shift) {
  const Layout &L = g.lay;
  const int32_t T = L.T, V = L.V, K = L.K, B = L.B;
  if (g.ratio_held.size() != (size_t)T * g.pairs.size()) hold_pair_ratios(ctx, g);
  const double x = g.multiplier[(size_t)r];
  level_ratio_replicate(ctx, g, r);
  // The replicate's post-stratified components (whether a target has
  // weight, the replicate's own quotients) and their shifts from the whole
  // sample's (the deviations); without post-strata the vectors themselves.
  const bool by_shift = quotients_by_shift(ctx);
  std::vector<double> &blocks = g.replicate_blocks, &shifts = g.shift_blocks;
  if (L.poststrata) {
    blocks.resize((size_t)T * (size_t)B);
    shifts.resize((size_t)T * (size_t)B);
    combine(g, totals, blocks.data());
    combine_shift(g, by_shift ? g.full_exact.data() : g.full.data(), totals, shift, shifts.data());
  }
  const double *replicate_blocks = L.poststrata ? blocks.data() : totals;
  const double *shift_blocks = L.poststrata ? shifts.data() : shift;
  std::vector<double> dmean((size_t)T * (size_t)V, MS());
  for (int32_t t = 0; t < T; ++t) {
    const double *fb = &g.full_blocks[(size_t)t * (size_t)B], *rb = replicate_blocks + (size_t)t * (size_t)B;
    const double *db = shift_blocks + (size_t)t * (size_t)B;
    // (The whole sample's components the shifts are exact against.)
    const double *fx = by_shift ? &g.full_exact_blocks[(size_t)t * (size_t)B] : fb;
    for (int32_t i = 0; i < V; ++i) {
      const size_t at = (size_t)t * (size_t)V + (size_t)i;
      const int32_t o = i * L.cont_stride;
      const double Wf = fb[o], Wr = rb[o];
      if (Wr == 0 || !finite(Wr)) {
        ++g.cont_invalid[at];
        continue;
      }
      const double c = g.centre(t, i);
      g.total_acc[at].add(x, c * db[o] + db[o + 1]);
      if (Wf == 0) continue;
      const double d = by_shift ? quotient_shift(fx[o + 1], fx[o], db[o + 1], db[o], rb[o + 1], Wr)
                                : beyond_rounding(rb[o + 1] / Wr, fb[o + 1] / Wf);
      dmean[at] = d;
      g.mean_acc[at].add(x, d);
      if (L.geo) {
        // gf (e^(lr - lf) - 1), the replicate's geometric mean less the
        // whole sample's gf, with gf near 2^1000 at its scale (geo_scale):
        // a replicate's geometric mean beyond the largest number is a
        // deviation too.  A gf beyond it has no standard error.
        if (!g.geo_live[at]) continue;
        const double dl = by_shift ? quotient_shift(fx[o + 2], fx[o], db[o + 2], db[o], rb[o + 2], Wr)
                                   : beyond_rounding(rb[o + 2] / Wr, fb[o + 2] / Wf);
        g.geo_acc[at].add(x, g.geo_scaled[at] * std::expm1(dl));
      }
    }
    for (int32_t k = 0; k < K; ++k) {
      const int32_t o = L.cat_offset[(size_t)k];
      const double Cf = fb[o], Cr = rb[o];
      if (Cr == 0 || !finite(Cr)) {
        ++g.cat_invalid[(size_t)t * (size_t)K + (size_t)k];
        continue;
      }
      const size_t base = (size_t)t * (size_t)g.level_total + (size_t)g.level_base[(size_t)k];
      const int32_t levels = L.cat_levels[(size_t)k];
      // (A target the replicate leaves as it was: no shift, no deviation.)
      bool still = db[o] == 0;
      for (int32_t j = 0; j < levels && still; ++j) still = db[o + 1 + j] == 0;
      for (int32_t j = 0; j < levels; ++j) {
        g.ltotal_acc[base + (size_t)j].add(x, db[o + 1 + j]);
        if (Cf != 0)
          g.prop_acc[base + (size_t)j].add(x, still      ? 0.0
                                              : by_shift ? proportion_shift(fx, rb, db, o, levels, j)
                                                         : proportion_deviation(fb, rb, o, levels, j));
      }
    }
    for (size_t q = 0; q < g.pairs.size(); ++q) {
      const Group::PairRef &pr = g.pairs[q];
      if (pr.combo < 0) continue;
      const RatioParts f = ratio_parts(g, pr, t, fb), rr = ratio_parts(g, pr, t, rb);
      const size_t at = (size_t)t * g.pairs.size() + q;
      // Within a DOMAIN level the totals to twice the precision judge the
      // ordinary ones (see level_deviation).
      if (t > 0 && g.level_ratio.active && rr.wj != 0) {
        double dr = 0;
        const int32_t how = level_deviation(g, t, (int32_t)q, totals, f, rr, g.ratio_held[at], &dr);
        if (how == kNoDenominator) {
          ++g.ratio_invalid[at];
          continue;
        }
        if (how == kUnknownDenominator) {
          ++g.level_ratio.unknown[at];
          continue;
        }
        if (how == kTwice) {
          g.ratio_acc[at].add(x, dr);
          continue;
        }
      }
      if (rr.den() == 0 || rr.wj == 0 || !finite(rr.den())) {
        ++g.ratio_invalid[at];
        continue;
      }
      if (f.den() == 0 || f.wj == 0) continue;
      double dr = 0;
      const RatioParts fe = by_shift ? ratio_parts(g, pr, t, fx) : f;
      if (!ratio_from_parts(g, pr, t, fe, rr, fx, rb, by_shift ? db : nullptr, g.ratio_held[at], &dr)) {
        double qr, qf;
        if (by_shift) {
          const RatioParts ds = ratio_parts(g, pr, t, db);
          dr = ratio_deviation_at_scale(rr, fe, &ds, g.ratio_held[at], &qr, &qf);
        } else {
          // A deviation within the rounding of the two ratios is none.
          dr = ratio_deviation_at_scale(rr, f, nullptr, g.ratio_held[at], &qr, &qf);
          if (beyond_rounding(qr, qf) == 0) dr = 0;
        }
      }
      g.ratio_acc[at].add(x, dr);
    }
  }
  // Cross products of the DOMAIN level means, of each pair of levels over
  // the replicates that hold both (a level's deviations dmean, those its
  // mean_acc took just now: about its shift and at its power of 2).
  for (int32_t e = 0; e < L.E; ++e) {
    std::vector<Group::CovSums> &sums = g.cov_sum[(size_t)e];
    if (g.cov_k[(size_t)e].empty()) continue;
    const int32_t first = L.first_target[(size_t)e], n = L.level_count[(size_t)e];
    auto off_diagonal = [](int32_t a, int32_t b) { return (size_t)b * (size_t)(b - 1) / 2 + (size_t)a; };  // a < b
    for (int32_t i = 0; i < V; ++i) {
      // A level whose deviations moved to another power of 2: so do the
      // sums that hold them.
      for (int32_t l = 0; l < n; ++l) {
        const Acc &A = g.mean_acc[(size_t)(first + l) * (size_t)V + (size_t)i];
        int32_t &had = g.cov_k[(size_t)e][(size_t)l * (size_t)V + (size_t)i];
        if (A.k == had) continue;
        const int32_t by = A.k - had;
        for (int32_t o = 0; o < n; ++o) {
          if (o == l) continue;
          sums[off_diagonal(std::min(l, o), std::max(l, o)) * (size_t)V + (size_t)i].rescale(l < o ? 0 : 1, by);
        }
        had = A.k;
      }
      for (int32_t b = 1; b < n; ++b) {
        const double db = dmean[(size_t)(first + b) * (size_t)V + (size_t)i];
        if (!finite(db)) continue;
        const Acc &B = g.mean_acc[(size_t)(first + b) * (size_t)V + (size_t)i];
        const double eb = B.scaled(db);
        for (int32_t a = 0; a < b; ++a) {
          const double da = dmean[(size_t)(first + a) * (size_t)V + (size_t)i];
          if (!finite(da)) continue;
          const Acc &A = g.mean_acc[(size_t)(first + a) * (size_t)V + (size_t)i];
          sums[off_diagonal(a, b) * (size_t)V + (size_t)i].add(x, A.scaled(da), eb, A.centred);
        }
      }
    }
  }
  ++g.processed;
  return take_replicate_quantiles(ctx, g, r, totals);
}

// ---------------------------------------------------------------------------
// Finalisation.

namespace {

struct Rules {
  int32_t method = 0;
  int32_t R = 0;                 // replicates estimated
  double rho = 0;
  bool centered = false;
  bool jk_simple = false;        // unstratified jackknife with the default coefficients
  bool df_given = false;
  double factor = 1;             // BRR and bootstrap: 1 / (R (1 - rho)^2), 1 / R
};

// A variance (or the covariance of two DOMAIN level means) from its sum of
// x times the squared deviations (the cross products) over the replicates
// usable for it, e of the R replicates not (without the level, or without
// one of the two levels): BRR and the bootstrap divide by the n replicates
// used; the jackknife keeps its replicates' coefficients, but without
// STRATA and with its default coefficients takes (n - 1)/n for (R - 1)/R.
// MISSING_STD when none was usable.
double covariance_of(const Rules &u, double sum, int32_t e) {
  const int32_t n = u.R - e;
  if (n <= 0) return MS();
  if (u.method == VARMETHOD_BRR) return sum / (n * (1 - u.rho) * (1 - u.rho));
  if (u.method == VARMETHOD_BOOTSTRAP) return sum / n;
  return u.jk_simple && e > 0 && u.R > 1 ? sum * u.R * (n - 1.0) / ((u.R - 1.0) * n) : sum;
}

// The variance of a statistic from its sums, with e of the R replicates
// unusable for it, times 2^2k (*k the power of the sums' scale, Acc::m);
// MISSING_STD when none was usable.
double scaled_variance_of(const Rules &u, const Acc &a, int32_t e, int32_t *k) {
  *k = a.k;
  const bool centered = u.centered && a.n > 0;
  return covariance_of(u, floor_variance(a.squares(centered), a.magnitude(centered)), e);
}

// The same as it is (below the range of numbers for deviations that small).
double variance_of(const Rules &u, const Acc &a, int32_t e) {
  int32_t k = 0;
  const double v = scaled_variance_of(u, a, e, &k);
  return k == 0 || !finite(v) ? v : std::ldexp(v, -2 * k);
}

// Where a standard error lies against the range of numbers.
enum class Range { kIn, kBelow, kAbove };

// A standard error formed at a scale that lies below the normal numbers
// once taken back.
inline bool below_normal(double se) { return finite(se) && se > 0 && se < DBL_MIN; }

// Its root, the standard error, of deviations summed at 2^-scale (those of
// a quantile near 2^1000, quantile_deviation_scale): taken at the sums' own
// scale and then back, so that deviations whose squares lie below the range
// of numbers (values near 2^-1000) or beyond it keep their standard error.
// MISSING_STD for no replicate or a negative variance; with *range kBelow
// one that lies below the normal numbers once taken back, with kAbove one
// beyond the largest number, or whose sums overflowed (deviations far from
// their estimate's scale).
double deviation_of(const Rules &u, const Acc &a, int32_t e, int32_t scale, Range *range) {
  *range = Range::kIn;
  int32_t k = 0;
  const double v = scaled_variance_of(u, a, e, &k);
  if (!finite(v) && !is_missing_value(v)) *range = Range::kAbove;
  if (!finite(v) || !(v >= 0)) return MS();
  const double se = k == 0 && scale == 0 ? std::sqrt(v) : std::ldexp(std::sqrt(v), scale - k);
  if (!(se <= DBL_MAX)) *range = Range::kAbove;
  if (below_normal(se)) *range = Range::kBelow;
  return *range == Range::kIn ? se : MS();
}

// Sets or clears `bit` in a vector's overflow slot.
void set_range_bit(DodaVector *v, int32_t bit, bool on) {
  double *s = v->slot;
  const int32_t bits = is_special_value(s[DODA_OVERFLOW]) ? 0 : (int32_t)s[DODA_OVERFLOW];
  if (on || (bits & bit)) s[DODA_OVERFLOW] = (double)(on ? bits | bit : bits & ~bit);
}


double df_of(const Rules &u, double df, int32_t e) {
  if (!finite(df)) return df;
  if (u.R - e <= 0) return MS();
  if (e > 0 && !u.df_given) df = u.method == VARMETHOD_JACKKNIFE ? df - e : std::min((double)(u.R - e), df);
  return df;
}

// A column's variances of the mean and of the total from their sums, held
// with the powers of 2 of their scales until the standard errors are formed
// (finish_statistics); the totals' sums are at the components' scale
// (Group::item_scale, and the controls' Group::ps_scale).
void set_variances(DodaVector *v, const Rules &u, const Acc &mean, const Acc &total, int32_t e, int32_t item_scale) {
  double *s = v->slot;
  int32_t k = 0;
  s[DODA_VAR] = scaled_variance_of(u, mean, e, &k);
  s[DODA_VAR_SCALE] = k;
  s[DODA_VARSUM] = scaled_variance_of(u, total, e, &k);
  s[DODA_VARSUM_SCALE] = k + item_scale;
}

// A standard deviation of the total that lies below the normal numbers
// (small values with small weights) is missing, with its variance, and the
// vector's overflow slot says so: after mark_overflow.
void drop_small_deviation(DodaVector *v) {
  double *s = v->slot;
  const double x = s[DODA_VARSUM];
  const int32_t k = scale_slot(s[DODA_VARSUM_SCALE]);
  if (k == 0 || !finite(x) || !(x > 0) || std::ldexp(std::sqrt(x), -k) >= DBL_MIN) return;
  s[DODA_VARSUM] = MS();
  const int32_t bits = is_special_value(s[DODA_OVERFLOW]) ? 0 : (int32_t)s[DODA_OVERFLOW];
  s[DODA_OVERFLOW] = (double)(bits | DODA_UNDERFLOW_VARSUM);
}

// A column whose post-stratified mean was lost below the range of numbers
// (DODA_UNDERFLOW_MEAN: its components are not scaled) has no variances
// either: after mark_overflow.
void drop_lost_variances(DodaVector *v) {
  double *s = v->slot;
  const int32_t bits = is_special_value(s[DODA_OVERFLOW]) ? 0 : (int32_t)s[DODA_OVERFLOW];
  if (!(bits & DODA_UNDERFLOW_MEAN)) return;
  s[DODA_VAR] = s[DODA_VARSUM] = MS();
  s[DODA_OVERFLOW] = (double)(bits | DODA_UNDERFLOW_VAR | DODA_UNDERFLOW_VARSUM);
}

// Geometric-mean statistics of a column from the sums of its replicate
// geometric means' deviations: a standard error that lies outside the range
// of numbers once taken back (from the scale 2^-k the deviations were summed
// at, geo_scale) is missing with the limits, and named; a limit beyond the
// largest number or below the normal numbers (a standard error far larger
// than the geometric mean) is missing alone, and named.
void finish_geomean(ProcContext *ctx, DodaVector *v, const Rules &u, const Acc &acc, int32_t e, int32_t k) {
  double *s = v->slot;
  const double g = s[DODA_GEOMEAN];
  for (int32_t bit : {DODA_UNDERFLOW_GEOMEAN_SE, DODA_OVERFLOW_GEOMEAN_SE, DODA_UNDERFLOW_GEOMEAN_LIMITS,
                      DODA_OVERFLOW_GEOMEAN_LIMITS})
    set_range_bit(v, bit, false);
  if (!finite(g) || !(g <= DBL_MAX)) {
    for (int32_t i = 0; i < ctx->geo_code_count; ++i) {
      const int32_t c = ctx->geo_codes[i];
      if (c >= 0 && c < DODA_CODE_COUNT) s[c] = MS();
    }
    return;
  }
  // None on 0 degrees of freedom.
  if (s[DODA_DF] == 0) {
    s[DODA_GMSTDERR] = s[DODA_GMCLM] = s[DODA_UPPERCLGM] = s[DODA_LGMCLM] = s[DODA_UGMCLM] = MS();
    return;
  }
  Range range = Range::kIn;
  const double sd = deviation_of(u, acc, e, k, &range);
  if (range != Range::kIn) {
    s[DODA_GMSTDERR] = s[DODA_GMCLM] = s[DODA_UPPERCLGM] = s[DODA_LGMCLM] = s[DODA_UGMCLM] = MS();
    set_range_bit(v, range == Range::kBelow ? DODA_UNDERFLOW_GEOMEAN_SE : DODA_OVERFLOW_GEOMEAN_SE, true);
    return;
  }
  double se = MS();
  missing_aware_divide(&se, sd, g);
  const double a = ctx->alpha, df = s[DODA_DF], lg = std::log(g);
  // g e^(t se / g): on either side of g (geometric_limit).
  auto limit = [&](double p, int32_t code) {
    int32_t range = 0;
    s[code] = geometric_limit(g, lg, t_confidence_limit(p, df, 0, se), &range);
    const bool shown = std::find(ctx->geo_codes, ctx->geo_codes + ctx->geo_code_count, code) !=
                       ctx->geo_codes + ctx->geo_code_count;
    if (shown && range != 0)
      set_range_bit(v, range > 0 ? DODA_OVERFLOW_GEOMEAN_LIMITS : DODA_UNDERFLOW_GEOMEAN_LIMITS, true);
  };
  s[DODA_GMSTDERR] = sd;
  limit(a / 2, DODA_GMCLM);
  limit(1 - a / 2, DODA_UPPERCLGM);
  limit(a, DODA_LGMCLM);
  limit(1 - a, DODA_UGMCLM);
}

// What the replicate variances say of the range of numbers beyond the
// level passes' own overflows of the means and totals (and a total or a sum
// of post-stratified weights below it, which the level passes found).
constexpr int32_t kReplicateRangeBits = DODA_OVERFLOW_VAR | DODA_OVERFLOW_VARSUM | DODA_UNDERFLOW_VAR |
                                        DODA_UNDERFLOW_VARSUM | DODA_UNDERFLOW_VAR_VALUE |
                                        DODA_UNDERFLOW_VARSUM_VALUE | DODA_OVERFLOW_VAR_VALUE |
                                        DODA_OVERFLOW_VARSUM_VALUE | DODA_UNDERFLOW_TOTAL | DODA_UNDERFLOW_SUMWGT |
                                        DODA_UNDERFLOW_MEAN | DODA_UNDERFLOW_QUANTILE_SE |
                                        DODA_UNDERFLOW_GEOMEAN_SE | DODA_OVERFLOW_QUANTILE_SE |
                                        DODA_OVERFLOW_GEOMEAN_SE | DODA_UNDERFLOW_GEOMEAN_LIMITS |
                                        DODA_OVERFLOW_GEOMEAN_LIMITS;

// A variance whose sum overflowed the range of numbers becomes the missing
// value, and the vector's overflow slot says so (replacing what the Taylor
// pass said of its own variances).
void mark_overflow(DodaVector *v) {
  double *s = v->slot;
  int32_t bits = is_special_value(s[DODA_OVERFLOW]) ? 0 : (int32_t)s[DODA_OVERFLOW];
  bits &= ~(DODA_OVERFLOW_VAR | DODA_OVERFLOW_VARSUM | DODA_UNDERFLOW_VAR | DODA_UNDERFLOW_VARSUM |
            DODA_UNDERFLOW_VAR_VALUE | DODA_UNDERFLOW_VARSUM_VALUE | DODA_OVERFLOW_VAR_VALUE | DODA_OVERFLOW_VARSUM_VALUE);
  auto check = [&](int32_t code, int32_t bit) {
    if (is_special_value(s[code]) && !is_missing_value(s[code])) {
      s[code] = MS();
      bits |= bit;
    }
  };
  check(DODA_VAR, DODA_OVERFLOW_VAR);
  check(DODA_VARSUM, DODA_OVERFLOW_VARSUM);
  s[DODA_OVERFLOW] = bits;
}

// The missing-value level flag of analysis column j (a level column).
bool missing_level(const ProcContext *ctx, int32_t k, int32_t level) {
  const ClassVarEntry &e = ctx->class_vars[ctx->categorical_vars[k].class_index];
  return e.missing_flags && level >= 0 && level < e.level_count && e.missing_flags[level];
}

// The quantiles of target t: standard errors and limits.
int32_t finish_quantiles(ProcContext *ctx, Group &g, const Rules &u, int32_t t) {
  const Layout &L = g.lay;
  // What the full sample's Woodruff pass said of its own limits of F(Yp)
  // gives way to what the replicates give.
  for (int32_t i = 0; i < L.V; ++i)
    if (DodaVector *v = vector_of(ctx, g, t, i)) mark_quantile_limits_outside(v, 0);
  PctlArrays *pa = target_pctl(ctx, g, t);
  if (!g.quantiles || !pa || !pa->pctl_estimate) return ctx->rc;
  const int32_t nf = ctx->quantile.pctl_count;
  const double alpha = ctx->alpha;
  std::vector<int32_t> inverted;   // fractions whose limits invert the distribution
  std::vector<double> limits;      // their limits of F(Yp) (lo, hi)
  std::vector<orv_quant::Quantile> at;  // and the quantiles there
  for (int32_t i = 0; i < L.V; ++i) {
    if (!pa->pctl_estimate[i]) continue;
    DodaVector *target = vector_of(ctx, g, t, i);
    bool underflow = false;  // a standard error below the normal numbers
    bool overflow = false;   // one beyond the largest number, or its limits
    const DodaVector *whole = &ctx->column_stats[i];
    const double nobs = whole->slot[DODA_NOBS];
    const int32_t e = g.cont_invalid[(size_t)t * (size_t)L.V + (size_t)i];
    // The degrees of freedom of the target's column (finish_target: the
    // replicates it lost taken off once); none estimated on 0 of them.
    const double df = target ? target->slot[DODA_DF] : df_of(u, whole->slot[DODA_DF], e);
    auto set_missing = [&](int32_t j) {
      pa->pctl_stderr[i][j] = pa->pctl_upper[i][j] = pa->pctl_lower[i][j] = MS();
      if (pa->pctl_cdf_var && pa->pctl_cdf_var[i]) pa->pctl_cdf_var[i][j] = MS();
    };
    if (!(nobs > 0) || !finite(df) || df == 0) {
      for (int32_t j = 0; j < nf; ++j) set_missing(j);
      continue;
    }
    double tq = 0;
    if (noncentral_t_quantile(1 - alpha / 2, df, 0, &tq) != 0) tq = MS();
    inverted.clear();
    limits.clear();
    for (int32_t j = 0; j < nf; ++j) {
      const double yp = pa->pctl_estimate[i][j];
      if (!finite(yp)) {
        set_missing(j);
        continue;
      }
      const Acc &a = g.quant_acc[((size_t)t * (size_t)L.V + (size_t)i) * (size_t)nf + (size_t)j];
      // Smoothed replicate quantiles are spread about their own mean; the
      // replicate quantiles themselves (NAIVEQVAR) and the distribution
      // function's values (FULLER2) about the full sample's, whatever CENTER=.
      Rules v = u;
      v.centered = !ctx->repq_plain && ctx->repq_mode != REPQ_MODE_CDF;
      if (ctx->repq_plain || ctx->repq_mode != REPQ_MODE_CDF) {
        // The standard error from the deviations' scale (those of values
        // near 2^1000 summed at 2^-k, quantile_deviation_scale) and the sums'
        // own (squares below the range of numbers for values near 2^-1000);
        // one outside the range of numbers once taken back, or whose limits
        // are, is missing with them, named.
        const int32_t k = quantile_deviation_scale(yp);
        Range range = Range::kIn;
        const double se = deviation_of(v, a, e, k, &range);
        if (range != Range::kIn) {
          set_missing(j);
          (range == Range::kBelow ? underflow : overflow) = true;
          continue;
        }
        if (!finite(se)) {
          set_missing(j);
          continue;
        }
        // The limits at the same scale: yp -/+ tq se to the bit.
        const double ys = std::ldexp(yp, -k), ss = std::ldexp(se, -k);
        const double hi = finite(tq) ? std::ldexp(ys + tq * ss, k) : MS();
        const double lo = finite(tq) ? std::ldexp(ys - tq * ss, k) : MS();
        if (finite(tq) && !(std::fabs(hi) <= DBL_MAX && std::fabs(lo) <= DBL_MAX)) {
          set_missing(j);
          overflow = true;
          continue;
        }
        if (pa->pctl_cdf_var && pa->pctl_cdf_var[i]) {
          // The variance itself, where it is a number.
          const double var = std::ldexp(variance_of(v, a, e), 2 * k);
          pa->pctl_cdf_var[i][j] = !finite(var) || below_normal(var) || (var == 0 && se > 0) ? MS() : var;
        }
        pa->pctl_stderr[i][j] = se;
        pa->pctl_upper[i][j] = hi;
        pa->pctl_lower[i][j] = lo;
        continue;
      }
      const double var = variance_of(v, a, e);
      if (!finite(var)) {
        set_missing(j);
        continue;
      }
      // The distribution function's variance, inverted through the target's
      // own weighted distribution.
      if (pa->pctl_cdf_var && pa->pctl_cdf_var[i]) pa->pctl_cdf_var[i][j] = var;
      const double F = pa->pctl_cdf && pa->pctl_cdf[i] ? pa->pctl_cdf[i][j] : MS();
      const double s = std::sqrt(var);
      const double lo = t_confidence_limit(alpha / 2, df, F, s), hi = t_confidence_limit(1 - alpha / 2, df, F, s);
      if (!finite(lo) || !finite(hi) || lo < 0 || hi > 1) {
        pa->pctl_stderr[i][j] = pa->pctl_upper[i][j] = pa->pctl_lower[i][j] = MS();
        // Woodruff's limits cannot be formed: named where it is a quantile
        // shown (not one the graphs alone take).
        if (target && finite(lo) && finite(hi) && j < ctx->quantile.pctl_fraction_count)
          mark_quantile_limits_outside(target, 1);
        continue;
      }
      inverted.push_back(j);
      limits.push_back(lo);
      limits.push_back(hi);
    }
    // The full sample's distribution at the limits: post-stratified with
    // post-strata, as the estimate and its distribution function were.
    if (!inverted.empty()) {
      at.assign(limits.size(), orv_quant::Quantile::at(MS()));
      if (int32_t st = full_sample_quantiles(g, i, t, limits.data(), (int32_t)limits.size(), at.data()); st != 0)
        return ctx->rc = int_max(ctx->rc, st);
    }
    for (size_t a = 0; a < inverted.size(); ++a) {
      // Woodruff's limits from the two quantiles (their half distance formed
      // from their parts, woodruff.h).
      const int32_t j = inverted[a];
      if (orv_quant::limits_from(pa, i, j, at[2 * a], at[2 * a + 1], finite(tq) ? tq : 0,
                                 ctx->quantile.symmetric_limits) == orv_quant::Woodruff::kOverflow)
        overflow = true;
    }
    if (target) {
      set_range_bit(target, DODA_UNDERFLOW_QUANTILE_SE, underflow);
      set_range_bit(target, DODA_OVERFLOW_QUANTILE_SE, overflow);
    }
  }
  return ctx->rc;
}

// Ratio pairs of target t (the statement's pairs for the whole sample, the
// level's copies for a DOMAIN level).
bool finish_ratios(ProcContext *ctx, Group &g, const Rules &u, int32_t t) {
  bool invalid_seen = false;
  const double alpha = ctx->alpha;
  for (size_t q = 0; q < g.pairs.size(); ++q) {
    const Group::PairRef &pr = g.pairs[q];
    RatioPair *p = pair_of_target(ctx, g, pr, t);
    if (!p || !p->stats) continue;
    double *s = p->stats->slot;
    const size_t at = (size_t)t * g.pairs.size() + q;
    const int32_t e = g.ratio_invalid[at];
    p->missing_reps = e;
    if (e > 0) invalid_seen = true;
    double df = df_of(u, ctx->design->design_df, e);
    if (finite(df) && df < 0) df = MS();
    p->df = df;
    s[DODA_DF] = df;
    // (A ratio outside the range of numbers as its deviations were formed,
    // times 2^-held.)
    int32_t held = 0;
    const double ratio = held_ratio(s, &held);
    // A replicate whose denominator is not known leaves the variance unknown.
    const bool unknown = t > 0 && !g.level_ratio.unknown.empty() && g.level_ratio.unknown[at] > 0;
    if (!finite(df) || df == 0 || !finite(ratio) || pr.combo < 0 || unknown) {
      s[DODA_VAR] = s[DODA_STDERR] = s[DODA_T] = s[DODA_PROBT] = MS();
      s[DODA_UPPERCLMEAN] = s[DODA_CLM] = s[DODA_UCLM] = s[DODA_LCLM] = MS();
      take_back_held_ratio(s);
      continue;
    }
    int32_t k = 0;
    const double v = scaled_variance_of(u, g.ratio_acc[at], e, &k);
    s[DODA_OVERFLOW] = 0;  // what the Taylor pass said of its own variance
    missing_aware_sqrt_ratio(&s[DODA_STDERR], v, 1.0);
    if (k != 0 && finite(s[DODA_STDERR])) s[DODA_STDERR] = std::ldexp(s[DODA_STDERR], -k);
    s[DODA_VAR] = v;
    s[DODA_VAR_SCALE] = k;
    missing_aware_divide(&s[DODA_T], ratio, s[DODA_STDERR]);
    t_two_sided_p(&s[DODA_PROBT], s[DODA_T], df);
    const double se = s[DODA_STDERR];
    s[DODA_UPPERCLMEAN] = t_confidence_limit(1 - alpha / 2, df, ratio, se);
    s[DODA_CLM] = t_confidence_limit(alpha / 2, df, ratio, se);
    s[DODA_UCLM] = t_confidence_limit(1 - alpha, df, ratio, se);
    s[DODA_LCLM] = t_confidence_limit(alpha, df, ratio, se);
    take_back_held_ratio(s);
    unscale_variances(p->stats);
    p->var_acc = s[DODA_VAR];
  }
  return invalid_seen;
}

// The WARNINGs of the ratio pairs whose variances lie below the range of
// numbers in targets [first, first + count) (a DOMAIN effect's levels, or
// the whole sample): once per pair.
void report_pair_ranges(ProcContext *ctx, const Group &g, int32_t first, int32_t count, int32_t effect) {
  for (size_t q = 0; q < g.pairs.size(); ++q) {
    const Group::PairRef &pr = g.pairs[q];
    const RatioPair *shown = nullptr;
    int32_t bits = 0;
    for (int32_t t = first; t < first + count; ++t) {
      const RatioPair *p = pair_of_target(ctx, g, pr, t);
      if (!p || !p->stats) continue;
      const double b = p->stats->slot[DODA_OVERFLOW];
      if (finite(b) && b > 0) bits |= (int32_t)b, shown = p;
    }
    if (shown) report_ratio_range(ctx, shown, (double)bits, effect);
  }
}

// The WARNING of the pairs whose variance some level of DOMAIN effect e
// lost to a replicate whose denominator is not known: once per pair.
void report_unknown_denominators(ProcContext *ctx, const Group &g, int32_t e) {
  if (g.level_ratio.unknown.empty()) return;
  const int32_t first = g.lay.first_target[(size_t)e];
  for (size_t q = 0; q < g.pairs.size(); ++q) {
    const Group::PairRef &pr = g.pairs[q];
    for (int32_t l = 0; l < g.lay.level_count[(size_t)e]; ++l) {
      const DomainLevel &level = ctx->domain_levels[e][l];
      if (!level.ratio_pairs || !level.ratio_pairs[pr.statement]) continue;
      const RatioPair &p = level.ratio_pairs[pr.statement][pr.pair];
      const size_t at = (size_t)(first + l) * g.pairs.size() + q;
      if (g.level_ratio.unknown[at] == 0 || !p.stats || !finite(p.stats->slot[DODA_MEAN])) continue;
      warn_ratio_pair_levels(ctx, &p, 3191, e);
      break;
    }
  }
}

// Every statistic of target t; whether some replicate could not be used.
bool finish_target(ProcContext *ctx, Group &g, const Rules &u, int32_t t) {
  const Layout &L = g.lay;
  DesignContext *d = ctx->design;
  bool invalid_seen = false;
  for (int32_t i = 0; i < L.V; ++i) {
    DodaVector *v = vector_of(ctx, g, t, i);
    if (!v) continue;
    double *s = v->slot;
    const size_t at = (size_t)t * (size_t)L.V + (size_t)i;
    const int32_t e = g.cont_invalid[at];
    if (e > 0) invalid_seen = true;
    s[DODA_DF] = df_of(u, d->column_df ? d->column_df[i] : d->design_df, e);
    set_variances(v, u, g.mean_acc[at], g.total_acc[at], e, g.item_scale + g.ps_scale);
    mark_overflow(v);
    drop_small_deviation(v);
    drop_lost_variances(v);
    ctx->missing_level_column = 0;
    if (!(s[DODA_NOBS] >= 1) || s[DODA_DF] == 0) s[DODA_VAR] = s[DODA_VARSUM] = MS();
    finish_statistics(v, COLKIND_CONTINUOUS, 0, ctx->alpha);
    if (L.geo) finish_geomean(ctx, v, u, g.geo_acc[at], e, g.geo_scale[at]);
  }
  for (int32_t k = 0; k < L.K; ++k) {
    const CategoricalVar &c = ctx->categorical_vars[k];
    const int32_t e = g.cat_invalid[(size_t)t * (size_t)L.K + (size_t)k];
    if (e > 0) invalid_seen = true;
    for (int32_t j = 0; j < L.cat_levels[(size_t)k]; ++j) {
      DodaVector *v = vector_of(ctx, g, t, c.first_column + j);
      if (!v) continue;
      double *s = v->slot;
      const size_t at = (size_t)t * (size_t)g.level_total + (size_t)g.level_base[(size_t)k] + (size_t)j;
      s[DODA_DF] = df_of(u, d->column_df ? d->column_df[L.V + k] : d->design_df, e);
      set_variances(v, u, g.prop_acc[at], g.ltotal_acc[at], e, g.item_scale + g.ps_scale);
      mark_overflow(v);
      drop_small_deviation(v);
      drop_lost_variances(v);
      const bool missing = missing_level(ctx, k, j);
      ctx->missing_level_column = missing;
      // A level without observations in the whole sample has no variance; within a
      // DOMAIN level a category that does not occur is a proportion of 0 in every
      // replicate, as under Taylor.
      if (t == 0 && (missing ? !(s[DODA_NMISS] >= 1) : !(s[DODA_NOBS] >= 1))) s[DODA_VAR] = s[DODA_VARSUM] = MS();
      // None on 0 degrees of freedom.
      if (s[DODA_DF] == 0) s[DODA_VAR] = s[DODA_VARSUM] = MS();
      finish_statistics(v, COLKIND_LEVEL, 0, ctx->alpha);
    }
  }
  ctx->missing_level_column = 0;
  if (finish_quantiles(ctx, g, u, t) > RC_WARNING) return invalid_seen;
  return invalid_seen;
}

}  // namespace

int32_t finish_variances(ProcContext *ctx, Group &g) {
  DesignContext *d = ctx->design;
  Rules u;
  u.method = d->repweights ? d->method : d->method;
  u.R = g.processed;
  u.rho = d->method == VARMETHOD_BRR && d->fay_requested ? d->fay_coefficient : 0;
  u.centered = d->replicate_switch != 0;
  u.df_given = d->repweights && d->df_given;
  u.jk_simple = d->method == VARMETHOD_JACKKNIFE && !d->rep_coefficients && !(g.stratified && d->jk_stratified);
  if (d->method == VARMETHOD_BRR)
    d->variance_factor = 1 / (u.R * (1 - u.rho) * (1 - u.rho));
  else if (d->method == VARMETHOD_BOOTSTRAP)
    d->variance_factor = 1.0 / u.R;
  else
    d->variance_factor = 1;
  const Layout &L = g.lay;
  // The whole sample.
  ctx->domain_unusable_note = 0;
  bool invalid = finish_target(ctx, g, u, 0);
  if (ctx->rc > RC_WARNING) return ctx->rc;
  // Statistics whose arithmetic overflowed, or whose variances lie outside
  // the range of numbers, are missing: say which.
  {
    std::vector<double> bits((size_t)(ctx->column_count > 0 ? ctx->column_count : 1), 0.0);
    for (int32_t j = 0; j < ctx->column_count; ++j) bits[(size_t)j] = ctx->column_stats[j].slot[DODA_OVERFLOW];
    report_column_ranges(ctx, bits.data(), -1);
  }
  report_quantile_limits_outside(ctx, -1);
  bool ratio_invalid = finish_ratios(ctx, g, u, 0);
  report_pair_ranges(ctx, g, 0, 1, -1);
  if (invalid) host_issue_message(625, 2123);
  // Every DOMAIN level.
  for (int32_t e = 0; e < L.E; ++e) {
    bool seen = false;
    for (int32_t l = 0; l < L.level_count[(size_t)e]; ++l) {
      const int32_t t = L.first_target[(size_t)e] + l;
      seen = finish_target(ctx, g, u, t) || seen;
      if (ctx->rc > RC_WARNING) return ctx->rc;
      ratio_invalid = finish_ratios(ctx, g, u, t) || ratio_invalid;
    }
    report_unknown_denominators(ctx, g, e);
    // Covariances of the level means: a level's variance is its Domain
    // table's, a covariance comes from the replicates that hold both levels.
    if (!g.cov_k[(size_t)e].empty() && ctx->domain_cov_cells && ctx->domain_cov_cells[e]) {
      const int32_t n = L.level_count[(size_t)e], first = L.first_target[(size_t)e];
      DomainCovCell *cells = ctx->domain_cov_cells[e];
      size_t cell = 0;
      for (int32_t b = 0; b < n; ++b)
        for (int32_t a = 0; a <= b; ++a, ++cell) {
          DomainCovCell &c = cells[cell];
          if (!c.cov) continue;
          for (int32_t i = 0; i < L.V; ++i) {
            const size_t at_a = (size_t)(first + a) * (size_t)L.V + (size_t)i;
            const Acc &A = g.mean_acc[at_a], &B = g.mean_acc[(size_t)(first + b) * (size_t)L.V + (size_t)i];
            if (c.cov_scale) c.cov_scale[i] = A.k + B.k;
            if (a == b) {
              int32_t k = 0;
              c.cov[i] = scaled_variance_of(u, A, g.cont_invalid[at_a], &k);
              continue;
            }
            const Group::CovSums &s = g.cov_sum[(size_t)e][((size_t)b * (size_t)(b - 1) / 2 + (size_t)a) * (size_t)L.V + (size_t)i];
            // About the replicates' means of the two level means (each the
            // centre of its own variance), or about 0; all of it at the
            // levels' powers of 2, the covariance times 2^(ka + kb).
            const bool centred = u.centered && A.n > 0 && B.n > 0;
            c.cov[i] = covariance_of(u, s.about(A.centred, centred ? A.mu : 0, centred ? B.mu : 0), u.R - s.n);
          }
        }
    }
    report_pair_ranges(ctx, g, L.first_target[(size_t)e], L.level_count[(size_t)e], e);
    // The variances of some level that lie outside the range of numbers:
    // once per variable of the effect (the level passes said what overflowed
    // in their sums).
    {
      std::vector<double> bits((size_t)(ctx->column_count > 0 ? ctx->column_count : 1), 0.0);
      for (int32_t j = 0; j < ctx->column_count; ++j) {
        int32_t b = 0;
        for (int32_t l = 0; l < L.level_count[(size_t)e]; ++l) {
          const DodaVector *v = vector_of(ctx, g, L.first_target[(size_t)e] + l, j);
          const double x = v ? v->slot[DODA_OVERFLOW] : 0;
          if (finite(x) && x > 0) b |= (int32_t)x & kReplicateRangeBits;
        }
        bits[(size_t)j] = b;
      }
      report_column_ranges(ctx, bits.data(), e);
    }
    report_quantile_limits_outside(ctx, e);
    if (seen) host_issue_message(625, 2124, ctx->domain_label_lengths ? ctx->domain_label_lengths[e] : 0,
                                 ctx->domain_labels ? ctx->domain_labels[e] : "");
  }
  if (ratio_invalid) host_issue_message(625, 2122);
  return ctx->rc;
}

}  // namespace orv_rep
