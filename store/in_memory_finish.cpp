// The end of the in-memory estimation: the units of each stratum, the
// variances from the sums of linearized values, and the final statistics of
// the post-stratified columns, the geometric means and the RATIO pairs.
#include <float.h>
#include <math.h>
#include <string.h>

#include "estimate/domain.h"
#include "estimate/ratio.h"
#include "numeric/tdist.h"
#include "store/in_memory_pass.h"

namespace orv_inmem {

constexpr double kLogMax = 709.782712893384;

// The unit count of column j in stratum h for the set.
double units(const Pass &p, const Set &t, int32_t j, int32_t h) {
  if (t.level) {
    if (j < p.V) return t.units_h ? Pass::at(t.units_h, (size_t)j, (size_t)h, (size_t)p.H) : 0;
    for (int32_t k = 0; k < p.K; ++k) {
      const CategoricalVar &c = p.ctx->categorical_vars[k];
      if (j >= c.first_column && j < c.first_column + c.level_count)
        return t.cat_units_h ? Pass::at(t.cat_units_h, (size_t)k, (size_t)h, (size_t)p.H) : 0;
    }
    return 0;
  }
  const double *v = p.stratum_vec(j, h);
  double n;
  if (j < p.V) {
    n = p.clusters ? v[DODA_NCLU] + (p.flagged(j) ? v[DODA_NCLU_EMPTY] : 0) : v[DODA_NOBS] + (p.flagged(j) ? v[DODA_NMISS] : 0);
  } else {
    bool flagged = false;
    for (int32_t k = 0; k < p.K; ++k) {
      const CategoricalVar &c = p.ctx->categorical_vars[k];
      if (j >= c.first_column && j < c.first_column + c.level_count) flagged = p.cat_flagged(k);
    }
    n = flagged ? v[DODA_NUNITS_ALL] : p.clusters ? v[DODA_NCLU] + v[DODA_NCLU_EMPTY] : v[DODA_CELL_NOBS];
  }
  return special(n) ? 0 : n;
}

double fraction(const Pass &p, int32_t j, int32_t h) {
  const double f = p.stratum_vec(j, h)[DODA_FRACTION];
  return special(f) ? 0 : f;
}

PsuUnits continuous_psus(const Pass &p, const Set &t, int32_t i) {
  PsuUnits out{t.psu_seen ? t.psu_seen + (size_t)i * (size_t)p.U : nullptr};
  if (out.seen && t.level && !p.flagged(i) && t.request >= 0 && (size_t)t.request < p.psu_unit_state.size()) {
    out.state = p.psu_unit_state[(size_t)t.request].data();
    out.level = t.number;
  }
  return out;
}

PsuUnits categorical_psus(const Pass &p, const Set &t, int32_t k) {
  return PsuUnits{t.cat_psu_seen ? t.cat_psu_seen + (size_t)k * (size_t)p.U : nullptr};
}

// Centres the per-unit sums of one array row (column j of the set).
// The PSUs of column j (a continuous variable or a level of a categorical
// one): those that the set's variance of the variable counts.
PsuUnits psus_of_column(const Pass &p, const Set &t, int32_t j) {
  if (j < p.V) return continuous_psus(p, t, j);
  for (int32_t k = 0; k < p.K; ++k) {
    const CategoricalVar &c = p.ctx->categorical_vars[k];
    if (j >= c.first_column && j < c.first_column + c.level_count) return categorical_psus(p, t, k);
  }
  return PsuUnits{};
}

// Stratum means and sums of squares of the PSU sums of column j over the
// PSUs that hold the variable, the units that units() counts: a PSU without
// any of its rows is no unit and adds no square.
void centre(Pass &p, const Set &t, ZKind kind, size_t row, int32_t j, bool require_two) {
  const ZArrays &za = t.z[kind];
  double *psu = za.psu, *h_sum = za.h_sum + row * (size_t)p.H, *h_ss = za.h_ss + row * (size_t)p.H;
  if (!za.h_sum) return;
  if (p.clusters) {
    if (!psu) return;
    const double *z = psu + row * (size_t)p.U, *z_lo = za.psu_lo + row * (size_t)p.U;
    double *h_lo = za.h_lo + row * (size_t)p.H;
    const PsuUnits seen = psus_of_column(p, t, j);
    for (int32_t u = 0; u < p.U; ++u) {
      if (!seen(u)) continue;
      const int32_t h = p.stratum_of_psu(u);
      if (h >= 0 && h < p.H && units(p, t, j, h) > 0) add_joined_to(h_sum[h], h_lo[h], TwiceDouble{z[u], z_lo[u]});
    }
    for (int32_t h = 0; h < p.H; ++h) to_stratum_mean(h_sum[h], h_lo[h], units(p, t, j, h));
    for (int32_t u = 0; u < p.U; ++u) {
      if (!seen(u)) continue;
      const int32_t h = p.stratum_of_psu(u);
      if (h < 0 || h >= p.H || (require_two && units(p, t, j, h) <= 1)) continue;
      const double d = twice_difference(z[u], z_lo[u], h_sum[h], h_lo[h]);
      h_ss[h] += d * d;
    }
  } else {
    // The sums about the shift become the sum and the centred sum of squares.
    const double *shift = za.shift + row * (size_t)p.H, *count = za.count + row * (size_t)p.H;
    for (int32_t h = 0; h < p.H; ++h) {
      const double n = units(p, t, j, h);
      if (n > 1 && !special(h_sum[h]) && !special(h_ss[h])) h_ss[h] = centred_ss(h_sum[h], h_ss[h], shift[h], count[h], n);
      h_sum[h] += count[h] * shift[h];
    }
  }
}

double variance_sum(const Pass &p, const Set &t, const double *h_ss, size_t row, int32_t j) {
  double v = 0;
  for (int32_t h = 0; h < p.H; ++h) {
    const double n = units(p, t, j, h);
    if (n <= 1) continue;
    v += n * (1 - fraction(p, j, h)) / (n - 1) * h_ss[row * (size_t)p.H + (size_t)h];
  }
  return v;
}

// x / y times 2^k, formed from their exponents apart: missing where it lies
// outside the normal numbers (0 stays 0).
double quotient_at(double x, double y, int32_t k) {
  int ex = 0, ey = 0;
  const double mx = frexp(x, &ex), my = frexp(y, &ey);
  if (my == 0) return missing_std();
  const double q = mx == 0 ? 0.0 : ldexp(mx / my, ex - ey + k);
  return q == 0 || (fabs(q) >= DBL_MIN && fabs(q) <= DBL_MAX) ? q : missing_std();
}

// The coefficient of variation and the limits of a total that lies past the
// largest number, T = held times 2^e, from its standard deviation: each
// formed at 2^-e, where it is a number, and missing and named where it is
// not (DODA_OVERFLOW_CVSUM, DODA_OVERFLOW_TOTAL_LIMITS).
void total_past_range(double *v, double held, int32_t e, int32_t kind, double alpha) {
  int32_t bits =
      special(v[DODA_OVERFLOW]) ? 0 : (int32_t)v[DODA_OVERFLOW] & ~(DODA_OVERFLOW_CVSUM | DODA_OVERFLOW_TOTAL_LIMITS);
  v[DODA_CVSUM] = quotient_at(v[DODA_STDDEV], held, -e);
  if (special(v[DODA_CVSUM])) bits |= DODA_OVERFLOW_CVSUM;
  const double sd = ldexp(v[DODA_STDDEV], -e);
  const struct {
    int32_t code;
    double p;
  } limits[] = {{DODA_UPPERCLSUM, 1 - alpha / 2}, {DODA_CLSUM, alpha / 2}, {DODA_UCLSUM, 1 - alpha}, {DODA_LCLSUM, alpha}};
  for (const auto &l : limits) {
    double x = t_confidence_limit(l.p, v[DODA_DF], held, sd);
    if (!special(x)) {
      if (kind == COLKIND_LEVEL && x < 0) x = 0;
      x = ldexp(x, e);
      if (!(fabs(x) <= DBL_MAX)) x = missing_std(), bits |= DODA_OVERFLOW_TOTAL_LIMITS;
    }
    v[l.code] = x;
  }
  v[DODA_OVERFLOW] = (double)bits;
}

// Whether the post-stratified weights of a cell of n rows, whose sum is W
// as the pass holds it (times 2^ka), lie below the normal numbers on
// average (a cell whose weights lie far below its post-strata's totals):
// formed row by row below the range, they lost their digits, and every sum
// of the cell with them.
static bool poststratified_weights_lost(const Pass &p, double W, double n) {
  if (special(W) || special(n) || !(n > 0) || !(W > 0)) return false;
  return ldexp(W, -p.ka()) / n < DBL_MIN;
}

// The statistics of a post-stratified column from its variances, held at
// the scales of its linearized values (DODA_VAR_SCALE, DODA_VARSUM_SCALE).
// The total W m and, for a whole-sample column without missing values, the
// variance of the total W^2 VAR are formed at scales that keep them numbers
// (W as 2^e times a number of [1, 2), W itself held times 2^ka): what lies
// outside the range of numbers is missing and named (the standard
// deviation, W times the standard error, stands where it is a number).
void finish_poststratified_column(Pass &p, const Set &t, int32_t j, int32_t kind, bool flagged) {
  ProcContext *ctx = p.ctx;
  DodaVector *dv = p.vec(t, j);
  double *v = dv->slot;
  const double alpha = ctx->alpha;
  int32_t bits = special(v[DODA_OVERFLOW]) ? 0 : (int32_t)v[DODA_OVERFLOW];
  // Rows whose products w y lie below the range of numbers (the Taylor pass
  // said so): the post-stratified sums lost their digits.
  const bool lost = (bits & DODA_UNDERFLOW_TOTAL) != 0;
  const bool weights_lost = poststratified_weights_lost(p, v[DODA_SUMWGT], v[DODA_NOBS]);
  bits &= DODA_OVERFLOW_MEAN;  // what the Taylor pass said of the rest, these replace
  // Sums of squares that overflowed.
  auto overflowed = [](double x) { return special(x) && !is_missing_value(x); };
  if (overflowed(v[DODA_VAR])) bits |= DODA_OVERFLOW_VAR | (!t.level && !flagged ? DODA_OVERFLOW_VARSUM : 0);
  if (overflowed(v[DODA_VARSUM])) bits |= DODA_OVERFLOW_VARSUM;
  // A number times 2^-ka: missing, and marked with `bit`, where that
  // overflows.
  auto taken_back = [&](double x, int32_t bit) {
    if (p.ka() == 0 || special(x)) return x;
    const double y = ldexp(x, -p.ka());
    if (fabs(y) <= DBL_MAX) return y;
    bits |= bit;
    return missing_std();
  };
  // A total past the largest number, as held_total times 2^total_e: its
  // coefficient of variation and limits are formed from it so.
  double held_total = missing_std();
  int32_t total_e = 0;
  if (special(v[DODA_SUMWGT]) || special(v[DODA_VAR]) || special(v[DODA_MEAN]) || v[DODA_DF] == 0) {
    v[DODA_VAR] = v[DODA_VARSUM] = missing_std();
    v[DODA_SUM] = taken_back(v[DODA_SUM], DODA_OVERFLOW_TOTAL);
  } else {
    const double W = v[DODA_SUMWGT];
    const int32_t e = W > 0 && W <= DBL_MAX ? ilogb(W) : 0;
    const double Wm = ldexp(W, -e);
    v[DODA_SUM] = ldexp(Wm * v[DODA_MEAN], e - p.ka());
    if (!(fabs(v[DODA_SUM]) <= DBL_MAX)) {
      v[DODA_SUM] = missing_std(), bits |= DODA_OVERFLOW_TOTAL;
      held_total = Wm * v[DODA_MEAN], total_e = e - p.ka();
    }
    if (!t.level && !flagged) {
      v[DODA_VARSUM] = Wm * (Wm * v[DODA_VAR]);
      v[DODA_VARSUM_SCALE] = v[DODA_VAR_SCALE] - e + p.ka();
    }
  }
  v[DODA_SUMWGT] = taken_back(v[DODA_SUMWGT], DODA_OVERFLOW_SUMWGT);
  if (lost || weights_lost) {
    v[DODA_MEAN] = v[DODA_SUM] = v[DODA_VAR] = v[DODA_VARSUM] = missing_std();
    bits |= DODA_UNDERFLOW_MEAN | DODA_UNDERFLOW_TOTAL | DODA_UNDERFLOW_VAR | DODA_UNDERFLOW_VARSUM;
  }
  if (weights_lost) v[DODA_SUMWGT] = missing_std(), bits |= DODA_UNDERFLOW_SUMWGT;
  v[DODA_OVERFLOW] = bits;
  const int32_t mode = p.clusters ? 1 : 0;
  const struct {
    int32_t code;
    double x;
  } steps[] = {{DODA_STDDEV, 0},         {DODA_STDERR, 0},          {DODA_CV, 0},
               {DODA_CVSUM, 0},          {DODA_T, 0},               {DODA_PROBT, 0},
               {DODA_UPPERCLMEAN, 1 - alpha / 2}, {DODA_CLM, alpha / 2}, {DODA_UPPERCLSUM, 1 - alpha / 2},
               {DODA_CLSUM, alpha / 2},  {DODA_UCLM, 1 - alpha},    {DODA_LCLM, alpha},
               {DODA_UCLSUM, 1 - alpha}, {DODA_LCLSUM, alpha}};
  for (const auto &st : steps) evaluate_statistic(st.code, st.x, dv, kind, mode);
  if (!special(held_total) && !special(v[DODA_STDDEV])) total_past_range(v, held_total, total_e, kind, alpha);
  unscale_variances(dv);
}

namespace {

// Whether geometric-mean statistic `code` is shown.
bool geo_requested(const ProcContext *ctx, int32_t code) {
  for (int32_t k = 0; k < ctx->geo_code_count; ++k)
    if (ctx->geo_codes[k] == code) return true;
  return false;
}

}  // namespace

// The geometric mean G = c e^m of the target's values (m the mean of ln(y /
// c), c its centre: ContSums), its standard error G s (s the standard error
// of m) and its limits G e^(t s) (geometric_limit).  G lies within the
// smallest and the largest value (the rounding of c e^m may pass them by a
// unit in the last place: it is held to them), and a target whose values are
// all equal has that value and no spread (its logarithms about a centre
// near, not at, the value would leave a residue of their last digits).
void finish_geometric_mean(Pass &p, const Set &t, int32_t i) {
  ProcContext *ctx = p.ctx;
  double *v = p.vec(t, i)->slot;
  const ContSums &c = t.cont[(size_t)i];
  const double alpha = ctx->alpha;
  const double d = v[DODA_GEOMEAN];
  const double m = special(d) || !(c.centre > 0) ? missing_std() : log(c.centre) + d;
  double G = special(m) || m > kLogMax ? missing_std() : exp_about(c.centre, d);
  if (special(G) || !(G <= DBL_MAX)) {
    for (int32_t k = 0; k < ctx->geo_code_count; ++k) v[ctx->geo_codes[k]] = missing_std();
    return;
  }
  const bool equal = c.least == c.most;
  if (G < c.least) G = c.least;
  if (G > c.most) G = c.most;
  // (None on 0 degrees of freedom, whatever the values.)
  double s = v[DODA_GMSTDERR];
  s = special(s) || s < 0 || v[DODA_DF] == 0 ? missing_std() : equal ? 0 : sqrt(s);
  v[DODA_GMSTDERR] = s;
  const struct {
    double prob;
    int32_t slot;
  } limits[] = {{alpha / 2, DODA_GMCLM}, {1 - alpha / 2, DODA_UPPERCLGM}, {alpha, DODA_LGMCLM}, {1 - alpha, DODA_UGMCLM}};
  // A limit beyond the largest number, or below the normal numbers (a
  // standard error of the mean logarithm far above the room left by G), is
  // missing alone, and named where it is shown.
  int32_t limit_bits = 0;
  for (const auto &l : limits) {
    int32_t range = 0;
    const double h = special(s) ? missing_std() : t_confidence_limit(l.prob, v[DODA_DF], 0, s);
    v[l.slot] = geometric_limit(G, m, h, &range);
    if (range != 0 && geo_requested(ctx, l.slot))
      limit_bits |= range > 0 ? DODA_OVERFLOW_GEOMEAN_LIMITS : DODA_UNDERFLOW_GEOMEAN_LIMITS;
  }
  v[DODA_GEOMEAN] = G;
  // G s, formed as the root of s^2 G^2 with G at a power of 2 near 1 where
  // it lies far from 1 (the square of a G near 2^-1000 is below the range of
  // numbers): a standard error below the normal numbers is missing, named.
  const int32_t e = G > 0 && (G < 0x1p-256 || G > 0x1p256) ? ilogb(G) : 0;
  const double Gs = ldexp(G, -e);
  double ss, gg, prod;
  missing_aware_multiply(&ss, s, s);
  missing_aware_multiply(&gg, Gs, Gs);
  missing_aware_multiply(&prod, ss, gg);
  double se = special(prod) ? prod : sqrt(prod);
  if (e != 0 && !special(se)) se = ldexp(se, e);
  // Beyond the largest number once taken back (G near 2^1020), or below the
  // normal numbers: missing with the limits, named.
  int32_t range = 0;
  if (!special(s) && e != 0 && !(se <= DBL_MAX)) range = DODA_OVERFLOW_GEOMEAN_SE;
  if (!special(se) && se > 0 && se < DBL_MIN) range = DODA_UNDERFLOW_GEOMEAN_SE;
  if (range) {
    se = missing_std();
    for (int32_t slot : {DODA_GMCLM, DODA_UPPERCLGM, DODA_LGMCLM, DODA_UGMCLM}) v[slot] = missing_std();
    limit_bits = 0;  // named with the standard error
  }
  if (range | limit_bits) {
    const int32_t bits = special(v[DODA_OVERFLOW]) ? 0 : (int32_t)v[DODA_OVERFLOW];
    v[DODA_OVERFLOW] = (double)(bits | range | limit_bits);
  }
  v[DODA_GMSTDERR] = se;
}

void finish_pair(Pass &p, RatioPair *r, PairSums &c, const DomainLevel *lv) {
  ProcContext *ctx = p.ctx;
  const bool level = lv != nullptr;
  if (!r->active) return;
  // Stratum means and centred sums of squares of the PSU sums.
  if (p.clusters) {
    // PSUs that no row of the pair reached are not units of the pair.
    for (int32_t u = 0; u < p.U; ++u) {
      const int32_t h = p.stratum_of_psu(u);
      if (h < 0 || h >= p.H || !r->psu_seen[0][u] || !(r->units_h[h] > 0)) continue;
      add_joined_to(r->z_h[h], c.h_lo[(size_t)h], TwiceDouble{r->z_psu[u], c.psu_lo[(size_t)u]});
    }
    for (int32_t h = 0; h < p.H; ++h) to_stratum_mean(r->z_h[h], c.h_lo[(size_t)h], r->units_h[h]);
    if (!special(c.R.hi))
      for (int32_t u = 0; u < p.U; ++u) {
        const int32_t h = p.stratum_of_psu(u);
        if (h < 0 || h >= p.H || !r->psu_seen[0][u]) continue;
        const double d = twice_difference(r->z_psu[u], c.psu_lo[(size_t)u], r->z_h[h], c.h_lo[(size_t)h]);
        r->zss_h[h] += d * d;
      }
  } else {
    for (int32_t h = 0; h < p.H; ++h) {
      const double m = r->units_h[h];
      if (m > 1 && !special(c.R.hi) && !special(r->z_h[h]) && !special(r->zss_h[h]))
        r->zss_h[h] = centred_ss(r->z_h[h], r->zss_h[h], c.h_shift[(size_t)h], c.h_count[(size_t)h], m);
      r->z_h[h] += c.h_count[(size_t)h] * c.h_shift[(size_t)h];
    }
  }
  double psu_total = 0;
  for (int32_t h = 0; h < p.H; ++h) {
    const double m = r->units_h[h];
    const double f = !ctx->total_or_rate ? 0 : p.strata && ctx->stratum_fractions ? ctx->stratum_fractions[h] : ctx->rate_value;
    psu_total += m;
    if (m > 1 && !special(c.R.hi)) r->var_acc += (1 - f) * m * r->zss_h[h] / (m - 1);
  }
  r->psu_total = (int32_t)psu_total;
  // The whole sample's units of the pair less the strata that hold them
  // (DFADJ: that hold the level's), of the level's strata for an effect of
  // STRATA variables.
  const bool dfadj = level && p.strata && ctx->domain_diff_options && ctx->domain_diff_options[lv->domain_index][6];
  double units = 0, with_data = 0, holding = 0;
  for (int32_t h = 0; h < p.H; ++h) {
    if (!(r->units_h[h] > 0) || (level && p.strata && !stratum_in_level(ctx, lv, h))) continue;
    units += r->units_h[h];
    with_data += 1;
    if (r->domain_units_h[h] > 0) holding += 1;
  }
  const double df = level_degrees_of_freedom(units, with_data, holding, dfadj, !level || r->nobs > 0);
  r->df = df;
  if (!r->stats) return;
  double *v = r->stats->slot;
  const double alpha = ctx->alpha;
  v[DODA_DF] = df;
  v[DODA_NOBS] = r->nobs;
  // The weight and PSUs of the rows that form the ratio (for a DOMAIN level,
  // its own rows), as without post-strata.
  v[DODA_SUMWGT] = special(r->wgt_sum) ? r->wgt_sum : ldexp(r->wgt_sum, -p.ka());
  // (A ratio outside the range of numbers is shown as held_quotient shows
  // it, and worked at 2^-c.held.)
  v[DODA_MEAN] = r->ratio;
  v[DODA_HELD_RATIO] = c.held == 0 ? 0 : c.R.hi;
  v[DODA_HELD_RATIO_SCALE] = c.held;
  int32_t held = 0;
  const double R = held_ratio(v, &held);
  // No ratio (no row with both values, or a denominator of 0): no variance
  // either.  The variance is held at the scale of the linearized values.
  v[DODA_VAR] = !(df > 0) || special(c.R.hi) ? missing_std() : r->var_acc;
  v[DODA_VAR_SCALE] = Pass::pair_scale(c);
  v[DODA_OVERFLOW] = 0;
  v[DODA_NCLU] = level ? r->domain_units : r->psu_total;
  missing_aware_sqrt_ratio(&v[DODA_STDERR], v[DODA_VAR], 1);
  if (v[DODA_VAR_SCALE] != 0 && !special(v[DODA_STDERR]))
    v[DODA_STDERR] = ldexp(v[DODA_STDERR], -scale_slot(v[DODA_VAR_SCALE]));
  if (!(df > 0))
    v[DODA_T] = missing_std();
  else
    missing_aware_divide(&v[DODA_T], R, v[DODA_STDERR]);
  t_two_sided_p(&v[DODA_PROBT], v[DODA_T], df);
  v[DODA_UPPERCLMEAN] = t_confidence_limit(1 - alpha / 2, df, R, v[DODA_STDERR]);
  v[DODA_CLM] = t_confidence_limit(alpha / 2, df, R, v[DODA_STDERR]);
  v[DODA_UCLM] = t_confidence_limit(1 - alpha, df, R, v[DODA_STDERR]);
  v[DODA_LCLM] = t_confidence_limit(alpha, df, R, v[DODA_STDERR]);
  take_back_held_ratio(v);
  const bool scaled = v[DODA_VAR_SCALE] != 0;
  unscale_variances(r->stats);
  if (scaled) r->var_acc = v[DODA_VAR];
  // A side whose rows' products w v lie below the range of numbers (the
  // Taylor pass marked its column's total): these sums lost their digits,
  // and the ratio is missing and named with its variance.
  auto lost = [&](int32_t column) {
    if (column < 0 || column >= ctx->column_count) return false;
    const double b = ctx->column_stats[column].slot[DODA_OVERFLOW];
    return !special(b) && b > 0 && ((int32_t)b & DODA_UNDERFLOW_TOTAL) != 0;
  };
  if (lost(r->num_column) || lost(r->den_column) || (p.ps && poststratified_weights_lost(p, r->wgt_sum, r->nobs))) {
    static const int32_t codes[] = {DODA_MEAN, DODA_VAR,         DODA_STDERR, DODA_T,    DODA_PROBT,
                                    DODA_CLM,  DODA_UPPERCLMEAN, DODA_UCLM,   DODA_LCLM};
    for (int32_t code : codes) v[code] = missing_std();
    r->ratio = r->var_acc = missing_std();
    v[DODA_OVERFLOW] = DODA_UNDERFLOW_MEAN | DODA_UNDERFLOW_VAR;
  }
}

void centre_set(Pass &p, Set &t) {
  InMemoryWork *w = t.w;
  t.centred = true;
  // A level's unit counts become PSU counts with clusters.
  if (t.level && p.clusters) {
    if (t.units_h) {
      memset(t.units_h, 0, sizeof(double) * (size_t)p.V * (size_t)p.H);
      for (int32_t i = 0; i < p.V; ++i) {
        const PsuUnits seen = continuous_psus(p, t, i);
        for (int32_t u = 0; u < p.U; ++u) {
          const int32_t h = p.stratum_of_psu(u);
          if (h >= 0 && h < p.H && seen(u)) Pass::at(t.units_h, (size_t)i, (size_t)h, (size_t)p.H) += 1;
        }
      }
    }
    if (t.cat_units_h) {
      memset(t.cat_units_h, 0, sizeof(double) * (size_t)p.K * (size_t)p.H);
      for (int32_t k = 0; k < p.K; ++k) {
        const PsuUnits seen = categorical_psus(p, t, k);
        for (int32_t u = 0; u < p.U; ++u) {
          const int32_t h = p.stratum_of_psu(u);
          if (h >= 0 && h < p.H && seen(u)) Pass::at(t.cat_units_h, (size_t)k, (size_t)h, (size_t)p.H) += 1;
        }
      }
    }
  }
  // A level whose rows with the variable lie in one PSU (and, with
  // post-strata, one post-stratum): its mean's, mean logarithm's and
  // proportions' values are 0 (level_units.h); its totals' are not.
  auto zero_level_values = [&](ZKind kind, size_t row, const orv_level_units::LevelRowsHeld &held) {
    const ZArrays &z = t.z[kind];
    if (!t.level || !p.clusters || !z.psu || !held.one_unit()) return;
    for (int32_t u = 0; u < p.U; ++u) z.psu[row * (size_t)p.U + (size_t)u] = z.psu_lo[row * (size_t)p.U + (size_t)u] = 0;
  };
  for (int32_t i = 0; i < p.V; ++i) {
    if (p.ps) {
      zero_level_values(kZMean, (size_t)i, t.cont[(size_t)i].held);
      centre(p, t, kZMean, (size_t)i, i, true);
      // (Of values of the weights held times 2^ka.)
      if (t.level || p.flagged(i)) centre(p, t, kZTotal, (size_t)i, i, true);
    }
    if (p.geo && !special(w->cont_logmean[i])) {
      zero_level_values(kZLog, (size_t)i, t.cont[(size_t)i].held);
      centre(p, t, kZLog, (size_t)i, i, true);
    }
  }
  if (p.ps)
    p.each_analysis_level([&](int32_t k, int32_t, int32_t j, size_t r) {
      if ((size_t)k < t.cat_held.size()) zero_level_values(kZLevel, r, t.cat_held[(size_t)k]);
      centre(p, t, kZLevel, r, j, true);
      if (t.level || p.cat_flagged(k)) centre(p, t, kZLevelTotal, r, j, true);
    });
}

void finalize_set(Pass &p, Set &t) {
  ProcContext *ctx = p.ctx;
  InMemoryWork *w = t.w;
  if (!t.centred) centre_set(p, t);
  for (int32_t i = 0; i < p.V; ++i) {
    double *v = p.vec(t, i)->slot;
    const bool adjusted = t.level || p.flagged(i);
    if (p.ps) {
      v[DODA_VAR] += variance_sum(p, t, w->mean_zss_h, (size_t)i, i);
      v[DODA_VAR_SCALE] = p.zscale_of(w, kZMean, (size_t)i);
      v[DODA_VARSUM_SCALE] = 0;
      if (adjusted) {
        v[DODA_VARSUM] += variance_sum(p, t, w->total_zss_h, (size_t)i, i);
        v[DODA_VARSUM_SCALE] = p.zscale_of(w, kZTotal, (size_t)i) + p.ka();
      }
    }
    if (p.geo && !special(w->cont_logmean[i])) v[DODA_GMSTDERR] += variance_sum(p, t, w->log_zss_h, (size_t)i, i);
  }
  if (p.ps)
    p.each_analysis_level([&](int32_t k, int32_t, int32_t j, size_t r) {
      double *v = p.vec(t, j)->slot;
      v[DODA_VAR] += variance_sum(p, t, w->level_zss_h, r, j);
      v[DODA_VAR_SCALE] = p.zscale[kZLevel][r];
      v[DODA_VARSUM_SCALE] = 0;
      if (t.level || p.cat_flagged(k)) {
        v[DODA_VARSUM] += variance_sum(p, t, w->level_total_zss_h, r, j);
        v[DODA_VARSUM_SCALE] = p.zscale[kZLevelTotal][r] + p.ka();
      }
    });
  for (int32_t i = 0; i < p.V; ++i) {
    if (p.ps) finish_poststratified_column(p, t, i, COLKIND_CONTINUOUS, p.flagged(i));
    if (p.geo) finish_geometric_mean(p, t, i);
  }
  if (p.ps)
    for (int32_t k = 0; k < p.K; ++k)
      for (int32_t l = 0; l < p.levels(k); ++l)
        if (p.analysis_level(k, l)) finish_poststratified_column(p, t, p.column(k, l), COLKIND_LEVEL, p.cat_flagged(k));
  if (p.ratios)
    for (int32_t i = 0; i < ctx->ratio_count; ++i) {
      RatioStatement &st = ctx->ratio_statements[i];
      RatioPair *pairs = t.level ? (t.level->ratio_pairs ? t.level->ratio_pairs[i] : nullptr) : st.pairs;
      for (int32_t k = 0; pairs && k < st.pair_count; ++k)
        finish_pair(p, &pairs[k], t.pairs[(size_t)(p.pair_base[(size_t)i] + k)], t.level);
    }
}

}  // namespace orv_inmem
