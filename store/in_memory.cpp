// The in-memory estimation from the store's StoreRow file, for the whole
// sample and every DOMAIN level: post-stratified weights, means, totals and
// level proportions with their post-stratified Taylor variances, geometric
// means (the mean of the logarithms with its Taylor variance, turned into the
// geometric mean, its standard error and limits) and RATIO pairs (under
// NOMCAR or with post-strata).  Two passes over the file: weights and means,
// then the linearized values per PSU or per stratum.  A DOMAIN level is a
// subpopulation of the whole design: every row enters its sums, with the
// level indicator 0 outside it.  The covariances of DOMAIN level means
// (estimate_domain_covariance) read the same sums.
//
// Every mean is taken from sums kept to twice the precision (TwiceSum, as
// the Taylor passes do, estimate/taylor_sums.h), and so is every linearized
// value and its sums per PSU, so that the estimates keep their last digits
// whatever the spread of the values within a group: a post-stratum or a
// domain whose values lie far from the BY group's first value, strata far
// apart whose values lie close together.  The tests of designs and value
// layouts in tests/mainroad (FarApartValues) pin it.
#include <math.h>
#include <string.h>

#include <vector>

#include "estimate/doda_vector.h"
#include "estimate/estimate.h"
#include "estimate/taylor_sums.h"
#include "store/in_memory.h"
#include "frame/missing_values.h"
#include "frame/return_codes.h"
#include "numeric/exp_pow.h"
#include "numeric/tdist.h"
#include "design/design_context.h"
#include "store/in_memory_store.h"
#include "store/store.h"

namespace {

constexpr double kLogMax = 709.782712893384;
constexpr double kProductBound = 1.3407807929942596e154;

inline bool special(double x) { return is_special_value(x) != 0; }

// The sums of pass one of a continuous variable in one target, to twice the
// precision, with e = 1 for a row of the target that has a value (else 0) and
// K the variable's shift: overall sum a e, sum a e (y - K) and sum a e ln y;
// per post-stratum also sum a over every row that reaches the variable.
struct ContSums {
  TwiceSum e, y, g;
};
struct PostSums {
  TwiceSum a, e, y, g;
};

// The sums of one RATIO pair in one target, e = 1 for a row of the target
// with both values, Kn and Kd the sides' shifts: sum a e num, sum a e den,
// sum a e, sum a e (num - Kn), sum a e (den - Kd), and per post-stratum
// sum a, sum a e and the two sums about the shifts.  At the end of pass one
// the ratio R and the denominator's total X, the target's means about the
// shifts (dy, dx), and per post-stratum the weighted mean of e r,
// r = (num - Kn - dy) - R (den - Kd - dx) (ps_out), all to twice the
// precision.
struct PairPostSums {
  TwiceSum a, e, ny, nx;
};
struct PairSums {
  TwiceSum num, den, e, ny, nx;
  std::vector<PairPostSums> ps;
  TwiceDouble R, X, dy, dx;
  std::vector<TwiceDouble> ps_out;
  // The rest of the pair's sums of linearized values (as ZArrays): of each
  // PSU sum (psu_lo) and of each stratum's mean of them (h_lo) with
  // clusters; without, per stratum the shift (h_shift, h_lo) and the count.
  std::vector<double> psu_lo, h_lo, h_shift, h_count;
};

// The kinds of linearized values summed per PSU or stratum: the mean's, the
// total's, the mean logarithm's, a level proportion's and a level total's.
enum ZKind { kZMean, kZTotal, kZLog, kZLevel, kZLevelTotal, kZKinds };

// The linearized values are formed to twice the precision and summed so
// that values far from 0 but close to one another keep the digits of their
// spread.  With clusters their sums per PSU are kept to twice the precision
// (psu, psu_lo), and so are the stratum means of those sums (h_sum, h_lo);
// the deviations from them are rounded once.  Without clusters they are
// summed per stratum about the first value added there (the shift: shift,
// h_lo), rounded once when the shift is taken off: the sum and the sum of
// squares of the deviations (h_sum, h_ss) and their count.  A kind's arrays
// in one set; a null array is one that its condition does not call for.
struct ZArrays {
  double *psu, *psu_lo, *h_sum, *h_ss, *h_lo, *shift, *count;
};

// Adds z to the sum hi + lo.
inline void add_twice(double &hi, double &lo, TwiceDouble z) {
  const TwiceDouble s = two_sum(hi, z.hi);
  hi = s.hi;
  lo += s.lo + z.lo;
}

// Adds z to a stratum's sums about its shift (the first value added).
inline void add_shifted(double &sum, double &ss, double &shift, double &shift_lo, double &count, TwiceDouble z) {
  if (count == 0) shift = z.hi, shift_lo = z.lo;
  const double d = twice_difference(z.hi, z.lo, shift, shift_lo);
  sum += d;
  ss += d * d;
  count += 1;
}

// The sum of squared deviations from their mean of the values of n units,
// `count` of them added about `shift` into sum and ss, the others 0: for
// any n, sum z^2 - (sum z)^2 / n.
inline double centred_ss(double sum, double ss, double shift, double count, double n) {
  const double k = n - count, s1 = sum - k * shift;
  return ss + k * shift * shift - s1 * s1 / n;
}

// The mean over n units of a stratum's PSU sums, whose sum is hi + lo:
// turned into it in place.
inline void to_stratum_mean(double &hi, double &lo, double n) {
  const TwiceDouble m = n > 0 ? twice_quotient(two_sum(hi, lo), TwiceDouble{n, 0}) : TwiceDouble{0, 0};
  hi = m.hi;
  lo = m.lo;
}

// One set of work arrays: the whole sample or one DOMAIN level.
struct Set {
  InMemoryWork *w = nullptr;
  DomainLevel *level = nullptr;  // null: the whole sample
  double *units_h = nullptr;     // V x H, a level's units per stratum
  double *cat_units_h = nullptr; // K x H
  uint8_t *psu_seen = nullptr;   // V x U, the PSUs holding the variable (with clusters)
  uint8_t *cat_psu_seen = nullptr;  // K x U
  std::vector<ContSums> cont;    // V
  std::vector<PostSums> post;    // V x P
  std::vector<PairSums> pairs;   // per RATIO statement and pair, in order
  // Per kind of linearized value, its arrays: those of the work arrays and
  // the rest, allocated with them (the mean's lo parts are in the work
  // arrays).
  ZArrays z[kZKinds] = {};
};

struct Pass {
  ProcContext *ctx;
  InMemoryStore *s;
  int32_t V = 0, K = 0, H = 1, U = 0, P = 0, LA = 0;  // LA: levels of all categorical variables
  bool strata = false, clusters = false, ps = false, geo = false, ratios = false;
  int32_t rows = 0;                  // rows of the store's file after pass one
  std::vector<int32_t> lev_off;      // per categorical variable, its first level in the level arrays
  std::vector<Set> sets;             // 0: the whole sample, then every level of every request
  std::vector<int32_t> set_base;     // per DOMAIN request, the set of its first level
  std::vector<int32_t> pair_base;    // per RATIO statement, the index of its first pair in Set::pairs
  // Per continuous variable its shift K, the engine's (its first value of
  // the BY group): the sums of pass one are taken of y - K (formed exactly),
  // so that they carry no size of the values.
  std::vector<double> shift;

  void *alloc(size_t bytes) { return group_alloc(ctx, bytes ? bytes : 8); }
  double *doubles(size_t n) { return static_cast<double *>(alloc(sizeof(double) * n)); }
  bool flagged(int32_t i) const { return s->continuous_missing && s->continuous_missing[i]; }
  bool cat_flagged(int32_t k) const { return s->categorical_missing && s->categorical_missing[k]; }
  static double &at(double *a, size_t i, size_t j, size_t n) { return a[i * n + j]; }
  int32_t levels(int32_t k) const { return ctx->categorical_vars[k].level_count; }
  // The level arrays' row of level l of categorical variable k.
  size_t lrow(int32_t k, int32_t l) const { return (size_t)lev_off[(size_t)k] + (size_t)l; }
  int32_t column(int32_t k, int32_t l) const { return ctx->categorical_vars[k].first_column + l; }
  // A level of the variable that is an analysis column.
  bool analysis_level(int32_t k, int32_t l) const {
    const ClassVarEntry *e = &ctx->class_vars[ctx->categorical_vars[k].class_index];
    return ctx->missing_as_level || !(e->missing_flags && e->missing_flags[l]);
  }
  DodaVector *vec(const Set &t, int32_t j) const { return t.level ? t.level->stats[j] : &ctx->column_stats[j]; }
  // The whole sample's stratum vector of column j.
  // (The vector of a level column in a stratum without the level is formed
  // into `formed`, valid until the next call.)
  const double *stratum_vec(int32_t j, int32_t h) const {
    return strata && ctx->stratum_stats && h < ctx->stratum_count ? whole_stratum_vector(ctx, h, j, &formed)->slot
                                                                    : ctx->column_stats[j].slot;
  }
  mutable DodaVector formed;
  int32_t stratum_of_psu(int32_t u) const {
    if (!strata) return 0;
    if (s->cluster_stratum && u >= 0 && u < s->cluster_levels) return s->cluster_stratum[u];
    return -1;
  }
};

// A running weighted mean (the categorical variables' shares of rows with a
// level per post-stratum).
void running_mean(double *mean, double T, double a, double x) {
  if (T != 0) {
    const double r = a / T;
    *mean = (*mean + r * x) / (1 + r);
  } else {
    *mean = x;
  }
}

// A row's value about a centre, to twice the precision: for a row of the
// target (e) v - K - (hi + lo) with v - K formed exactly, for any other row
// -(out + out_lo); missing when the centre is.
inline TwiceDouble centred(double v, double K, bool e, double hi, double lo, double out, double out_lo) {
  if (special(hi)) return TwiceDouble{missing_std(), 0};
  if (!e) return TwiceDouble{-out, -out_lo};
  return twice_subtract(two_sum(v, -K), TwiceDouble{hi, lo});
}

// z f to twice the precision (missing when z is): f is a row's weight a,
// or a / W.
inline TwiceDouble scaled(TwiceDouble z, TwiceDouble f) { return special(z.hi) ? z : twice_product(z, f); }

// The post-stratified linearized value of the mean for a row of value y in
// the post-stratum of centres c, aW its weight over the target's.
inline TwiceDouble mean_value(const StoreCentres &c, bool e, double y, double K, TwiceDouble aW) {
  return scaled(centred(y, K, e, c.mean, c.mean_lo, c.mean_out, c.mean_out_lo), aW);
}

int32_t host_failure(ProcContext *ctx, int32_t st) {
  host_report_status(nullptr, st);
  return ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
}

int32_t level_index_error(Pass &p, int32_t k) {
  const VarDescriptor *d = p.ctx->categorical_vars[k].descriptor;
  host_issue_message(836, 2400, (int32_t)d->name_length, d->name);
  return p.ctx->rc = int_max(p.ctx->rc, RC_HOST_ERROR);
}

// ---- allocation ----

bool allocate_pair(Pass &p, RatioPair *r, PairSums &sums) {
  r->var_acc = r->nobs = r->wgt_sum = r->num_sum = r->den_sum = 0;
  r->psu_total = r->domain_units = 0;
  r->z_psu = r->z_h = r->zss_h = r->units_h = nullptr;
  r->psu_seen = nullptr;
  const size_t H = (size_t)p.H, U = (size_t)p.U, P = (size_t)p.P;
  if (p.clusters) {
    if (!(r->z_psu = p.doubles(U))) return false;
    // One flag per PSU: a PSU lies in one stratum.
    if (!(r->psu_seen = static_cast<int32_t **>(p.alloc(sizeof(int32_t *))))) return false;
    if (!(r->psu_seen[0] = static_cast<int32_t *>(p.alloc(sizeof(int32_t) * U)))) return false;
  }
  if (!(r->z_h = p.doubles(H)) || !(r->zss_h = p.doubles(H)) || !(r->units_h = p.doubles(H))) return false;
  if (p.ps && !p.ctx->ratio_in_memory) {
    sums.ps.assign(P, PairPostSums{});
    sums.ps_out.assign(P, TwiceDouble{});
  }
  sums.h_lo.assign(H, 0);
  if (p.clusters) {
    sums.psu_lo.assign(U, 0);
  } else {
    sums.h_shift.assign(H, 0);
    sums.h_count.assign(H, 0);
  }
  return true;
}

bool allocate(Pass &p, Set &t) {
  ProcContext *ctx = p.ctx;
  if (!(t.w = static_cast<InMemoryWork *>(p.alloc(sizeof(InMemoryWork))))) return false;
  InMemoryWork *w = t.w;
  const size_t V = (size_t)p.V, K = (size_t)p.K, H = (size_t)p.H, U = (size_t)p.U, P = (size_t)p.P,
               LA = (size_t)p.LA;
  const bool level = t.level != nullptr;
  if (V > 0) {
    if (!(w->cont_mean = p.doubles(V)) || !(w->cont_mean_lo = p.doubles(V)) || !(w->cont_sum = p.doubles(V)) ||
        !(w->cont_sumwgt = p.doubles(V)))
      return false;
    if (p.geo && (!(w->cont_logmean = p.doubles(V)) || !(w->cont_logmean_lo = p.doubles(V)))) return false;
    t.cont.assign(V, ContSums{});
    if (p.ps) {
      if (!(w->ps_sumwgt = p.doubles(V * P))) return false;
      if (!(w->ps_centres = static_cast<StoreCentres *>(p.alloc(sizeof(StoreCentres) * V * P)))) return false;
      t.post.assign(V * P, PostSums{});
      if (!(w->mean_z_h = p.doubles(V * H)) || !(w->mean_zss_h = p.doubles(V * H))) return false;
      if (!(w->total_z_h = p.doubles(V * H)) || !(w->total_zss_h = p.doubles(V * H))) return false;
      if (p.clusters && (!(w->mean_z_psu = p.doubles(V * U)) || !(w->total_z_psu = p.doubles(V * U)))) return false;
    }
    if (p.geo) {
      if (!(w->log_z_h = p.doubles(V * H)) || !(w->log_zss_h = p.doubles(V * H))) return false;
      if (p.clusters && !(w->log_z_psu = p.doubles(V * U))) return false;
    }
  }
  if (p.ps && (ctx->nomcar || level) && K > 0 && !(w->present_mean = p.doubles(K * P))) return false;
  if (p.ps && K > 0) {
    if (!(w->level_prop = p.doubles(LA)) || !(w->level_wgt = p.doubles(LA)) || !(w->cat_sumwgt = p.doubles(K)))
      return false;
    if (!(w->ps_level_prop = p.doubles(LA * P)) || !(w->ps_cat_sumwgt = p.doubles(K * P))) return false;
    if (!(w->level_z_h = p.doubles(LA * H)) || !(w->level_zss_h = p.doubles(LA * H))) return false;
    if (!(w->level_total_z_h = p.doubles(LA * H)) || !(w->level_total_zss_h = p.doubles(LA * H))) return false;
    if (p.clusters && (!(w->level_z_psu = p.doubles(LA * U)) || !(w->level_total_z_psu = p.doubles(LA * U))))
      return false;
  }
  // The arrays of each kind of linearized value (ZArrays).
  t.z[kZMean] = ZArrays{w->mean_z_psu, nullptr, w->mean_z_h, w->mean_zss_h, nullptr, nullptr, nullptr};
  t.z[kZTotal] = ZArrays{w->total_z_psu, nullptr, w->total_z_h, w->total_zss_h, nullptr, nullptr, nullptr};
  t.z[kZLog] = ZArrays{w->log_z_psu, nullptr, w->log_z_h, w->log_zss_h, nullptr, nullptr, nullptr};
  t.z[kZLevel] = ZArrays{w->level_z_psu, nullptr, w->level_z_h, w->level_zss_h, nullptr, nullptr, nullptr};
  t.z[kZLevelTotal] =
      ZArrays{w->level_total_z_psu, nullptr, w->level_total_z_h, w->level_total_zss_h, nullptr, nullptr, nullptr};
  const size_t rows[kZKinds] = {w->mean_z_h ? V : 0, w->total_z_h ? V : 0, w->log_z_h ? V : 0,
                                w->level_z_h ? LA : 0, w->level_total_z_h ? LA : 0};
  for (int32_t k = 0; k < kZKinds; ++k) {
    ZArrays &z = t.z[k];
    if (rows[k] == 0) continue;
    if (!(z.h_lo = p.doubles(rows[k] * H))) return false;
    if (p.clusters ? !(z.psu_lo = p.doubles(rows[k] * U))
                   : (!(z.shift = p.doubles(rows[k] * H)) || !(z.count = p.doubles(rows[k] * H))))
      return false;
  }
  w->mean_z_psu_lo = t.z[kZMean].psu_lo;
  w->mean_z_h_lo = t.z[kZMean].h_lo;
  if (level) {
    if (V > 0 && !(t.units_h = p.doubles(V * H))) return false;
    if (K > 0 && !(t.cat_units_h = p.doubles(K * H))) return false;
    if (p.clusters && V > 0 && !(t.psu_seen = static_cast<uint8_t *>(p.alloc(V * U)))) return false;
    if (p.clusters && K > 0 && !(t.cat_psu_seen = static_cast<uint8_t *>(p.alloc(K * U)))) return false;
    t.level->inmem = w;
    t.level->units_h = t.units_h;
    t.level->cat_units_h = t.cat_units_h;
    t.level->psu_seen = t.psu_seen;
    t.level->cat_psu_seen = t.cat_psu_seen;
  } else if (p.clusters) {
    if (V > 0 && !(t.psu_seen = static_cast<uint8_t *>(p.alloc(V * U)))) return false;
    if (K > 0 && !(t.cat_psu_seen = static_cast<uint8_t *>(p.alloc(K * U)))) return false;
  }
  // The slots that the finalisation builds as sums.
  for (int32_t j = 0; j < ctx->column_count; ++j) {
    double *v = p.vec(t, j)->slot;
    if (p.ps) v[DODA_VAR] = v[DODA_VARSUM] = 0;
    if (p.geo && j < p.V) v[DODA_GMSTDERR] = 0;
  }
  if (p.ratios) {
    t.pairs.resize((size_t)p.pair_base.back());
    if (!level) {
      for (int32_t i = 0; i < ctx->ratio_count; ++i) {
        RatioStatement &st = ctx->ratio_statements[i];
        for (int32_t k = 0; k < st.pair_count; ++k)
          if (!allocate_pair(p, &st.pairs[k], t.pairs[(size_t)(p.pair_base[(size_t)i] + k)])) return false;
      }
    } else if (t.level->ratio_pairs) {
      for (int32_t i = 0; i < ctx->ratio_count; ++i) {
        RatioStatement &st = ctx->ratio_statements[i];
        RatioPair *copies = t.level->ratio_pairs[i];
        for (int32_t k = 0; copies && k < st.pair_count; ++k) {
          RatioPair &c = copies[k];
          const RatioPair &o = st.pairs[k];
          c.num_kind = o.num_kind;
          c.den_kind = o.den_kind;
          c.num_column = o.num_column;
          c.den_column = o.den_column;
          c.num_var = o.num_var;
          c.num_level = o.num_level;
          c.den_var = o.den_var;
          c.den_level = o.den_level;
          if (!allocate_pair(p, &c, t.pairs[(size_t)(p.pair_base[(size_t)i] + k)])) return false;
        }
      }
    }
  }
  return true;
}

// ---- values of a row ----

// The value of continuous variable i in the row: q = 0 for a flagged variable's
// missing value; false when the row does not count for the variable.
bool value_of(const Pass &p, const double *row, int32_t i, double *y, double *q) {
  *y = row[p.s->continuous_vars.first_column + i];
  *q = 1;
  if (special(*y)) {
    if (!p.flagged(i)) return false;
    *y = 0;
    *q = 0;
  }
  return true;
}


// One side of a RATIO pair: its value and whether it carries one; false when
// the row does not count for the pair; *bad after a level index error.
bool side_value(Pass &p, const double *row, int32_t kind, int32_t column, int32_t var, int32_t level, double *x,
                double *q, bool *bad) {
  *q = 1;
  if (kind == 1) {
    if (column < 0 || column >= p.V) return false;
    return value_of(p, row, column, x, q);
  }
  if (var < 0 || var >= p.K) return false;
  const int32_t l = (int32_t)row[p.s->categorical_vars.first_column + var];
  if (l >= p.levels(var)) {
    level_index_error(p, var);
    *bad = true;
    return false;
  }
  if (l < 0) {
    if (!p.cat_flagged(var)) return false;
    *x = 0;
    *q = 0;
    return true;
  }
  *x = l == level ? 1 : 0;
  return true;
}

// The shifts of a pair's sides: a continuous side's, 0 for a level.
void pair_shifts(const Pass &p, const RatioPair *r, double *kn, double *kd) {
  *kn = r->num_kind == 1 && r->num_column >= 0 && r->num_column < p.V ? p.shift[(size_t)r->num_column] : 0;
  *kd = r->den_kind == 1 && r->den_column >= 0 && r->den_column < p.V ? p.shift[(size_t)r->den_column] : 0;
}

// ---- pass one ----

int32_t accumulate_pair(Pass &p, RatioPair *r, PairSums &sums, const double *row, double a, int32_t ps, double delta,
                        int32_t h, int32_t u) {
  if (!r->active) return p.ctx->rc;
  double xn, xd, qn, qd;
  bool bad = false;
  if (!side_value(p, row, r->num_kind, r->num_column, r->num_var, r->num_level, &xn, &qn, &bad))
    return bad ? p.ctx->rc : p.ctx->rc;
  if (!side_value(p, row, r->den_kind, r->den_column, r->den_var, r->den_level, &xd, &qd, &bad)) return p.ctx->rc;
  const double q = qn * qd;
  double kn, kd;
  pair_shifts(p, r, &kn, &kd);
  const bool in_level = q == 1 && delta != 0;
  // The sides about their shifts, exactly.
  const TwiceDouble yk = in_level ? two_sum(xn, -kn) : TwiceDouble{}, xk = in_level ? two_sum(xd, -kd) : TwiceDouble{};
  if (in_level) {
    r->nobs += 1;
    r->wgt_sum += a;
    sums.num.add_product(a, xn);
    sums.den.add_product(a, xd);
    sums.e.add(a);
    sums.ny.add_product(a, yk);
    sums.nx.add_product(a, xk);
  }
  // PSU flags: 1 reached by the pair, 2 holding a row of the pair within
  // the level (its Clusters, as the file pass counts them).
  if (p.clusters) {
    if (u >= 0 && u < p.U && !(r->psu_seen[0][u] & 1)) {
      r->psu_seen[0][u] |= 1;
      r->units_h[h] += 1;
    }
    if (in_level && u >= 0 && u < p.U && !(r->psu_seen[0][u] & 2)) {
      r->psu_seen[0][u] |= 2;
      r->domain_units += 1;
    }
  } else {
    if (in_level) r->domain_units += 1;
    r->units_h[h] += 1;
  }
  if (sums.ps.empty()) return p.ctx->rc;
  PairPostSums &c = sums.ps[(size_t)ps];
  c.a.add(a);
  if (in_level) {
    c.e.add(a);
    c.ny.add_product(a, yk);
    c.nx.add_product(a, xk);
  }
  return p.ctx->rc;
}

// The sums of pass one of the continuous variables for one row (delta: the
// row lies in the set's level).  Every sum a mean is taken from is kept to
// twice the precision, about the variable's shift, so that a mean is right to
// its last digit however far the values lie from the shift or from one
// another.
void accumulate_continuous(Pass &p, Set &t, const double *row, double a, int32_t h, int32_t u, int32_t s, double delta) {
  InMemoryWork *w = t.w;
  const bool level = t.level != nullptr;
  for (int32_t i = 0; i < p.V; ++i) {
    double y, q;
    if (!value_of(p, row, i, &y, &q)) continue;
    if (level) Pass::at(t.units_h, (size_t)i, (size_t)h, (size_t)p.H) += 1;
    if (p.clusters && t.psu_seen && u >= 0 && u < p.U) t.psu_seen[(size_t)i * (size_t)p.U + (size_t)u] = 1;
    const bool e = q == 1 && delta != 0;
    const double g = p.geo && e ? log(y) : 0;
    const TwiceDouble yk = e ? two_sum(y, -p.shift[(size_t)i]) : TwiceDouble{};
    ContSums &c = t.cont[(size_t)i];
    if (e) {
      c.e.add(a);
      c.y.add_product(a, yk);
      if (p.geo) c.g.add_product(a, g);
    }
    if (p.ps) {
      PostSums &cs = t.post[(size_t)i * (size_t)p.P + (size_t)s];
      cs.a.add(a);
      if (e) {
        cs.e.add(a);
        cs.y.add_product(a, yk);
        if (p.geo) cs.g.add_product(a, g);
      }
      Pass::at(w->ps_sumwgt, (size_t)i, (size_t)s, (size_t)p.P) += a;
    }
    const double qa = delta * q * a;
    w->cont_sum[i] += qa * y;
    w->cont_sumwgt[i] += qa;
  }
}

int32_t accumulate_categorical(Pass &p, Set &t, const double *row, double a, int32_t h, int32_t u, int32_t s,
                               double delta) {
  InMemoryWork *w = t.w;
  const bool level = t.level != nullptr;
  const size_t P = (size_t)p.P;
  for (int32_t k = 0; k < p.K; ++k) {
    const int32_t l = (int32_t)row[p.s->categorical_vars.first_column + k];
    if (l >= p.levels(k)) return level_index_error(p, k);
    const bool flagged = p.cat_flagged(k);
    if (l >= 0 || flagged) {
      if (level) Pass::at(t.cat_units_h, (size_t)k, (size_t)h, (size_t)p.H) += 1;
      if (p.clusters && t.cat_psu_seen && u >= 0 && u < p.U) t.cat_psu_seen[(size_t)k * (size_t)p.U + (size_t)u] = 1;
    }
    double &T = Pass::at(w->ps_cat_sumwgt, (size_t)k, (size_t)s, P);
    double *present = w->present_mean ? &Pass::at(w->present_mean, (size_t)k, (size_t)s, P) : nullptr;
    if (l >= 0) {
      if (present && (level || flagged)) running_mean(present, T, a, level ? delta : 1);
      T += a;
      Pass::at(w->ps_level_prop, p.lrow(k, l), (size_t)s, P) += delta * a;
      w->cat_sumwgt[k] += delta * a;
      w->level_prop[p.lrow(k, l)] += delta * a;
    } else if (flagged) {
      if (present) running_mean(present, T, a, 0);
      T += a;
    }
  }
  return p.ctx->rc;
}

// The row's level of DOMAIN request d that counts, or -1.
int32_t domain_level_of(const Pass &p, const double *row, int32_t d) {
  const int32_t L = p.ctx->domain_level_counts[d];
  const double x = row[p.s->domain_vars[d].first_column];
  const int32_t k = x >= 0 && x < L ? (int32_t)x : -1;
  return L >= 1 ? k : -1;
}

// The row's stratum and PSU; false for a row that lies in no stratum, or
// whose PSU the store puts in another stratum.
bool design_of_row(const Pass &p, const double *row, int32_t *h, int32_t *u) {
  *h = p.strata ? (int32_t)row[p.s->strata_vars.first_column] : 0;
  *u = p.clusters ? (int32_t)row[p.s->cluster_vars.first_column] : -1;
  if (*h < 0 || *h >= p.H) return false;
  if (p.clusters && (*u < 0 || *u >= p.U || p.stratum_of_psu(*u) != *h)) return false;
  return true;
}

// A row with a weight that no stratum and PSU of the design holds: the
// in-memory estimates would leave it out, so the group ends.
int32_t unplaced_row(Pass &p, int32_t r) {
  host_issue_message(836, 2374, r + 1);
  return p.ctx->rc = int_max(p.ctx->rc, RC_HOST_ERROR);
}

int32_t pass_one(Pass &p) {
  ProcContext *ctx = p.ctx;
  InMemoryStore *s = p.s;
  double *row = s->row;
  for (int32_t r = 0; r < s->rows_used; ++r) {
    memset(row, 0, (size_t)s->row_bytes);
    host_utilfile_read(s->store_file, row, s->row_bytes);
    const double wt = row[0], f = row[1];
    if (special(wt) || special(f) || wt * f <= 0) continue;
    double a = wt * f;
    int32_t ps = -1;
    if (p.ps) {
      ps = (int32_t)row[s->poststrata_vars.first_column];
      if (ps < 0 || ps >= p.P) {
        host_issue_message(836, 2375, p.strata ? (int32_t)row[s->strata_vars.first_column] : 0,
                           p.clusters ? (int32_t)row[s->cluster_vars.first_column] : -1);
        return ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
      }
      const double factor = s->adjust_factors[ps];
      if (special(factor)) continue;
      a = factor * wt * f;
      // The rewritten file keeps the store's own level numbers.
      row[s->adjusted_weight_column] = a;
      host_utilfile_write(ctx->poststrat_row_file, row, s->row_bytes);
      ++p.rows;
    }
    map_store_row(s, row);
    int32_t h, u;
    if (!design_of_row(p, row, &h, &u)) return unplaced_row(p, r);
    // Geometric means need positive values, wherever the row lies.
    if (p.geo)
      for (int32_t i = 0; i < p.V; ++i) {
        double y, q;
        if (value_of(p, row, i, &y, &q) && q == 1 && !(y > 0)) {
          const VarDescriptor *d = ctx->continuous_vars[i].descriptor;
          host_issue_message(625, 3310, (int32_t)d->name_length, d->name, y);
          if (ctx->by_count > 0) ctx->skip_group = 1;
          return ctx->rc = int_max(ctx->rc, RC_DATA_ERROR);
        }
      }
    Set &full = p.sets[0];
    accumulate_continuous(p, full, row, a, h, u, ps, 1);
    if (p.ps && p.K > 0 && accumulate_categorical(p, full, row, a, h, u, ps, 1) > RC_WARNING) return ctx->rc;
    if (p.ratios)
      for (int32_t i = 0; i < ctx->ratio_count; ++i) {
        RatioStatement &st = ctx->ratio_statements[i];
        for (int32_t k = 0; k < st.pair_count; ++k)
          if (accumulate_pair(p, &st.pairs[k], full.pairs[(size_t)(p.pair_base[(size_t)i] + k)], row, a, ps, 1, h, u) >
              RC_WARNING)
            return ctx->rc;
      }
    for (int32_t d = 0; d < ctx->domain_count; ++d) {
      const int32_t k = domain_level_of(p, row, d);
      if (k < 0) continue;
      for (int32_t j = 0; j < ctx->domain_level_counts[d]; ++j) {
        Set &t = p.sets[(size_t)p.set_base[(size_t)d] + (size_t)j];
        const double delta = j == k ? 1 : 0;
        accumulate_continuous(p, t, row, a, h, u, ps, delta);
        if (p.ps && p.K > 0 && accumulate_categorical(p, t, row, a, h, u, ps, delta) > RC_WARNING) return ctx->rc;
        if (p.ratios && t.level->ratio_pairs)
          for (int32_t i = 0; i < ctx->ratio_count; ++i) {
            RatioPair *copies = t.level->ratio_pairs[i];
            for (int32_t m = 0; copies && m < ctx->ratio_statements[i].pair_count; ++m)
              if (accumulate_pair(p, &copies[m], t.pairs[(size_t)(p.pair_base[(size_t)i] + m)], row, a, ps, delta, h,
                                  u) > RC_WARNING)
                return ctx->rc;
          }
      }
    }
  }
  return ctx->rc;
}

// The centres of one post-stratum (StoreCentres) from its sums: K the
// variable's shift, D and G the target's means of y - K and of ln y
// (missing when the target has no value).  Every step to twice the
// precision: the post-stratum's mean of e (y - K - D) is a small difference
// of large sums when the target's values lie far from K.
void post_centres(const PostSums &c, double K, TwiceDouble D, TwiceDouble G, bool geo, StoreCentres *out) {
  const double miss = missing_std();
  *out = StoreCentres{miss, 0, miss, 0, miss, 0, miss, 0, miss, 0, miss, 0};
  const TwiceDouble Sa = c.a.value(), Se = c.e.value(), Sy = c.y.value();
  if (!(Sa.hi > 0)) return;
  if (!special(D.hi)) {
    const TwiceDouble M = twice_quotient(twice_subtract(Sy, twice_product(D, Se)), Sa), C = twice_add(D, M);
    out->mean = C.hi;
    out->mean_lo = C.lo;
    out->mean_out = M.hi;
    out->mean_out_lo = M.lo;
  }
  // The mean of e y less K: (sum a e (y - K) - K sum a (1 - e)) / sum a.
  const TwiceDouble T = twice_quotient(twice_subtract(Sy, twice_product(TwiceDouble{K, 0}, twice_subtract(Sa, Se))), Sa),
                    Tk = twice_add(TwiceDouble{K, 0}, T);
  out->total = T.hi;
  out->total_lo = T.lo;
  out->total_out = Tk.hi;
  out->total_out_lo = Tk.lo;
  if (geo && !special(G.hi)) {
    const TwiceDouble L = twice_quotient(twice_subtract(c.g.value(), twice_product(G, Se)), Sa), C = twice_add(G, L);
    out->log = C.hi;
    out->log_lo = C.lo;
    out->log_out = L.hi;
    out->log_out_lo = L.lo;
  }
}

// The ratio R of a pair from its sums, and what its linearized values take
// from them: the target's means about the shifts and, per post-stratum, the
// weighted mean of e ((num - Kn - dy) - R (den - Kd - dx)).
void pair_centres(RatioPair &r, PairSums &c) {
  c.X = c.den.value();
  const TwiceDouble N = c.num.value();
  r.num_sum = N.hi;
  r.den_sum = c.X.hi;
  missing_aware_divide(&r.ratio, N.hi, c.X.hi);
  c.dy = c.dx = c.R = TwiceDouble{missing_std(), 0};
  if (special(r.ratio)) return;
  c.R = twice_quotient(N, c.X);
  r.ratio = c.R.hi;
  c.dy = twice_mean(c.ny, c.e);
  c.dx = twice_mean(c.nx, c.e);
  for (size_t s = 0; s < c.ps.size(); ++s) {
    const PairPostSums &q = c.ps[s];
    const TwiceDouble Sa = q.a.value(), Se = q.e.value();
    if (!(Sa.hi > 0) || special(c.dy.hi) || special(c.dx.hi)) {
      c.ps_out[s] = TwiceDouble{missing_std(), 0};
      continue;
    }
    const TwiceDouble A = twice_subtract(q.ny.value(), twice_product(c.dy, Se));
    const TwiceDouble B = twice_subtract(q.nx.value(), twice_product(c.dx, Se));
    c.ps_out[s] = twice_quotient(twice_subtract(A, twice_product(c.R, B)), Sa);
  }
}

void end_of_pass_one_set(Pass &p, Set &t) {
  ProcContext *ctx = p.ctx;
  InMemoryStore *s = p.s;
  InMemoryWork *w = t.w;
  const bool level = t.level != nullptr;
  for (int32_t i = 0; i < p.V; ++i) {
    double *v = p.vec(t, i)->slot;
    const double T = w->cont_sumwgt[i], K = p.shift[(size_t)i];
    const ContSums &c = t.cont[(size_t)i];
    // The means about K, and of the logarithms, to twice the precision.
    TwiceDouble D{missing_std(), 0}, G{missing_std(), 0};
    if (T != 0) {
      D = twice_mean(c.y, c.e);
      if (p.geo) G = twice_mean(c.g, c.e);
    }
    w->cont_mean[i] = D.hi;
    w->cont_mean_lo[i] = D.lo;
    if (p.geo) {
      w->cont_logmean[i] = G.hi;
      w->cont_logmean_lo[i] = G.lo;
    }
    if (T != 0) {
      if (p.ps) {
        v[DODA_MEAN] = mean_from_shift(K, D.hi, D.lo);
        v[DODA_SUMWGT] = T;
        v[DODA_SUM] = w->cont_sum[i];
      }
    } else if (p.ps) {
      if (level) w->cont_sum[i] = missing_std();
      v[DODA_MEAN] = missing_std();
      v[DODA_SUMWGT] = 0;
      v[DODA_SUM] = w->cont_sum[i];
    }
    if (p.ps)
      for (int32_t q = 0; q < p.P; ++q) {
        StoreCentres *cc = &w->ps_centres[(size_t)i * (size_t)p.P + (size_t)q];
        post_centres(t.post[(size_t)i * (size_t)p.P + (size_t)q], K, D, G, p.geo, cc);
        if (s->debug && !level) host_log_printf("The mean for iY=%d in thisPS=%d is %g", i, q, cc->total_out);
      }
    if (p.geo) v[DODA_GEOMEAN] = w->cont_logmean[i];
    if (level && s->debug)
      host_log_printf("For continuous var domain mean(iY=%d)=%g", i, mean_from_shift(K, D.hi, D.lo));
  }
  if (p.ps)
    for (int32_t k = 0; k < p.K; ++k) {
      const int32_t n = p.levels(k);
      const double W = w->cat_sumwgt[k];
      for (int32_t l = 0; l < n; ++l) {
        const size_t r = p.lrow(k, l);
        if (W != 0) {
          w->level_wgt[r] = w->level_prop[r];
          w->level_prop[r] = w->level_prop[r] / W;
        } else {
          w->level_wgt[r] = w->level_prop[r] = missing_std();
        }
        for (int32_t q = 0; q < p.P; ++q) {
          const double Ts = Pass::at(w->ps_cat_sumwgt, (size_t)k, (size_t)q, (size_t)p.P);
          double &x = Pass::at(w->ps_level_prop, r, (size_t)q, (size_t)p.P);
          x = Ts != 0 ? x / Ts : missing_std();
        }
      }
      if (s->debug) host_log_printf("For categorical var iCateY=%d", k);
      for (int32_t l = 0; l < n; ++l) {
        if (!p.analysis_level(k, l)) continue;
        const size_t r = p.lrow(k, l);
        if (s->debug) host_log_printf("Level=%d,  mean(iY=%d)=%g", l, p.column(k, l), w->level_prop[r]);
        double *v = p.vec(t, p.column(k, l))->slot;
        v[DODA_MEAN] = w->level_prop[r];
        v[DODA_SUM] = w->level_wgt[r];
        v[DODA_SUMWGT] = W;
      }
    }
  if (p.ratios) {
    for (int32_t i = 0; i < ctx->ratio_count; ++i) {
      RatioStatement &st = ctx->ratio_statements[i];
      RatioPair *pairs = level ? (t.level->ratio_pairs ? t.level->ratio_pairs[i] : nullptr) : st.pairs;
      for (int32_t k = 0; pairs && k < st.pair_count; ++k) {
        RatioPair &r = pairs[k];
        if (!r.active) continue;
        pair_centres(r, t.pairs[(size_t)(p.pair_base[(size_t)i] + k)]);
        if (r.stats) r.stats->slot[DODA_MEAN] = r.ratio;
      }
    }
  }
}

// ---- pass two ----

void add_z(Pass &p, const Set &t, ZKind kind, size_t row, int32_t h, int32_t u, TwiceDouble z) {
  if (special(z.hi) || special(z.lo)) return;
  const ZArrays &a = t.z[kind];
  if (p.clusters) {
    if (a.psu && u >= 0 && u < p.U) {
      const size_t k = row * (size_t)p.U + (size_t)u;
      add_twice(a.psu[k], a.psu_lo[k], z);
    }
  } else {
    const size_t k = row * (size_t)p.H + (size_t)h;
    add_shifted(a.h_sum[k], a.h_ss[k], a.shift[k], a.h_lo[k], a.count[k], z);
  }
}

// The linearized values of one row for the set's continuous variables and,
// with post-strata, its categorical levels.  With post-strata a row of the
// target (e = 1) has the mean's value a (y - the centre of its post-stratum)
// / W, any other row -a (its post-stratum's mean of e (y - the target's
// mean)) / W (StoreCentres), the centres to twice the precision; without,
// the mean logarithm's value is a (ln y - its mean) / W or 0.
void linearize_continuous(Pass &p, Set &t, const double *row, double a, int32_t h, int32_t u, int32_t s, double delta) {
  InMemoryWork *w = t.w;
  const bool level = t.level != nullptr;
  for (int32_t i = 0; i < p.V; ++i) {
    double y, q;
    if (!value_of(p, row, i, &y, &q)) continue;
    const double W = w->cont_sumwgt[i];
    if (special(w->cont_sum[i]) || special(w->cont_mean[i]) || special(W) || W <= 0) continue;
    const bool e = q == 1 && delta != 0;
    const double g = p.geo && e ? log(y) : 0;
    const TwiceDouble aW = twice_quotient(TwiceDouble{a, 0}, TwiceDouble{W, 0});
    if (p.ps) {
      const StoreCentres &c = w->ps_centres[(size_t)i * (size_t)p.P + (size_t)s];
      const double K = p.shift[(size_t)i];
      add_z(p, t, kZMean, (size_t)i, h, u, mean_value(c, e, y, K, aW));
      if (level || p.flagged(i))
        add_z(p, t, kZTotal, (size_t)i, h, u,
              scaled(centred(y, K, e, c.total, c.total_lo, c.total_out, c.total_out_lo), TwiceDouble{a, 0}));
      if (p.geo) add_z(p, t, kZLog, (size_t)i, h, u, scaled(centred(g, 0, e, c.log, c.log_lo, c.log_out, c.log_out_lo), aW));
    } else if (p.geo) {
      const double gbar = w->cont_logmean[i];
      const TwiceDouble v = special(gbar) ? TwiceDouble{missing_std(), 0}
                            : e           ? twice_subtract(TwiceDouble{g, 0}, TwiceDouble{gbar, w->cont_logmean_lo[i]})
                                          : TwiceDouble{0, 0};
      add_z(p, t, kZLog, (size_t)i, h, u, scaled(v, aW));
    }
  }
  if (!p.ps) return;
  for (int32_t k = 0; k < p.K; ++k) {
    const int32_t l = (int32_t)row[p.s->categorical_vars.first_column + k];
    const bool flagged = p.cat_flagged(k);
    if (l < 0 && !flagged) continue;
    const double q = l >= 0 ? 1 : 0, qd = q * delta;
    const bool adjusted = level || flagged;
    const double W = w->cat_sumwgt[k];
    if (special(W) || W <= 0) continue;
    for (int32_t j = 0; j < p.levels(k); ++j) {
      if (!p.analysis_level(k, j)) continue;
      const size_t r = p.lrow(k, j);
      const double ps_ = Pass::at(w->ps_level_prop, r, (size_t)s, (size_t)p.P);
      if (special(ps_)) continue;
      double A = 0;
      if (adjusted) {
        const double pbar = w->present_mean ? Pass::at(w->present_mean, (size_t)k, (size_t)s, (size_t)p.P) : 0;
        const double phat = w->level_prop[r];
        if (special(pbar) || special(phat)) continue;
        A = (qd - pbar) * phat;
      }
      const double dv = qd * (l == j ? 1 : 0) - ps_;
      add_z(p, t, kZLevel, r, h, u, TwiceDouble{(dv - A) * a / W, 0});
      if (adjusted) add_z(p, t, kZLevelTotal, r, h, u, TwiceDouble{a * dv, 0});
    }
  }
}

// The linearized value of a RATIO pair for one row: a (e r - M) / X with r
// = (num - Kn - dy) - R (den - Kd - dx), its parts formed to their last
// digits, M the row's post-stratum's mean of e r (0 without post-strata)
// and X the target's sum of a den.
void linearize_pair(Pass &p, RatioPair *r, PairSums &c, const double *row, double a, int32_t h, int32_t u, int32_t s,
                    double delta) {
  if (!r->active || a <= 0 || special(r->ratio)) return;
  const TwiceDouble M = c.ps.empty() ? TwiceDouble{0, 0} : c.ps_out[(size_t)s];
  if (special(M.hi)) return;
  double xn, xd, qn, qd;
  bool bad = false;
  if (!side_value(p, row, r->num_kind, r->num_column, r->num_var, r->num_level, &xn, &qn, &bad)) return;
  if (!side_value(p, row, r->den_kind, r->den_column, r->den_var, r->den_level, &xd, &qd, &bad)) return;
  TwiceDouble v{-M.hi, -M.lo};
  if (qn * qd == 1 && delta != 0) {
    if (special(c.dy.hi) || special(c.dx.hi)) return;
    double kn, kd;
    pair_shifts(p, r, &kn, &kd);
    const TwiceDouble dy = twice_subtract(two_sum(xn, -kn), c.dy), dx = twice_subtract(two_sum(xd, -kd), c.dx);
    v = twice_subtract(twice_subtract(dy, twice_product(c.R, dx)), M);
  }
  const TwiceDouble z = scaled(v, twice_quotient(TwiceDouble{a, 0}, c.X));
  if (special(z.hi) || special(z.lo)) return;
  if (p.clusters) {
    if (u >= 0 && u < p.U) add_twice(r->z_psu[u], c.psu_lo[(size_t)u], z);
  } else {
    add_shifted(r->z_h[h], r->zss_h[h], c.h_shift[(size_t)h], c.h_lo[(size_t)h], c.h_count[(size_t)h], z);
  }
}

int32_t pass_two(Pass &p) {
  ProcContext *ctx = p.ctx;
  InMemoryStore *s = p.s;
  int32_t st = host_utilfile_seek(s->store_file, 0);
  if (st < 0) return host_failure(ctx, st);
  double *row = s->row;
  for (int32_t r = 0; r < p.rows; ++r) {
    memset(row, 0, (size_t)s->row_bytes);
    host_utilfile_read(s->store_file, row, s->row_bytes);
    const double a = s->adjusted_weights_stored ? row[s->adjusted_weight_column] : row[0] * row[1];
    if (special(a) || a <= 0) continue;
    map_store_row(s, row);
    int32_t h, u, ps = -1;
    if (p.ps) {
      ps = (int32_t)row[s->poststrata_vars.first_column];
      if (ps < 0 || ps >= p.P) {
        host_issue_message(836, 2375, p.strata ? (int32_t)row[s->strata_vars.first_column] : 0,
                           p.clusters ? (int32_t)row[s->cluster_vars.first_column] : -1);
        return ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
      }
    }
    if (!design_of_row(p, row, &h, &u)) continue;
    linearize_continuous(p, p.sets[0], row, a, h, u, ps, 1);
    if (p.ratios)
      for (int32_t i = 0; i < ctx->ratio_count; ++i) {
        RatioStatement &stm = ctx->ratio_statements[i];
        for (int32_t k = 0; k < stm.pair_count; ++k)
          linearize_pair(p, &stm.pairs[k], p.sets[0].pairs[(size_t)(p.pair_base[(size_t)i] + k)], row, a, h, u, ps, 1);
      }
    for (int32_t d = 0; d < ctx->domain_count; ++d) {
      const int32_t k = domain_level_of(p, row, d);
      if (k < 0) continue;
      for (int32_t j = 0; j < ctx->domain_level_counts[d]; ++j) {
        Set &t = p.sets[(size_t)p.set_base[(size_t)d] + (size_t)j];
        const double delta = j == k ? 1 : 0;
        linearize_continuous(p, t, row, a, h, u, ps, delta);
        if (p.ratios && t.level->ratio_pairs)
          for (int32_t i = 0; i < ctx->ratio_count; ++i) {
            RatioPair *copies = t.level->ratio_pairs[i];
            for (int32_t m = 0; copies && m < ctx->ratio_statements[i].pair_count; ++m)
              linearize_pair(p, &copies[m], t.pairs[(size_t)(p.pair_base[(size_t)i] + m)], row, a, h, u, ps, delta);
          }
      }
    }
  }
  return ctx->rc;
}

// ---- finalisation ----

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

// Centres the per-unit sums of one array row (column j of the set).
// The PSU flags of column j (a continuous variable or a level of a
// categorical one): the PSUs holding a row that reaches the variable.
const uint8_t *psus_of_column(const Pass &p, const Set &t, int32_t j) {
  if (j < p.V) return t.psu_seen ? t.psu_seen + (size_t)j * (size_t)p.U : nullptr;
  for (int32_t k = 0; k < p.K; ++k) {
    const CategoricalVar &c = p.ctx->categorical_vars[k];
    if (j >= c.first_column && j < c.first_column + c.level_count)
      return t.cat_psu_seen ? t.cat_psu_seen + (size_t)k * (size_t)p.U : nullptr;
  }
  return nullptr;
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
    const uint8_t *seen = psus_of_column(p, t, j);
    for (int32_t u = 0; u < p.U; ++u) {
      if (seen && !seen[u]) continue;
      const int32_t h = p.stratum_of_psu(u);
      if (h >= 0 && h < p.H && units(p, t, j, h) > 0) add_twice(h_sum[h], h_lo[h], TwiceDouble{z[u], z_lo[u]});
    }
    for (int32_t h = 0; h < p.H; ++h) to_stratum_mean(h_sum[h], h_lo[h], units(p, t, j, h));
    for (int32_t u = 0; u < p.U; ++u) {
      if (seen && !seen[u]) continue;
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

void finish_poststratified_column(Pass &p, const Set &t, int32_t j, int32_t kind, bool flagged) {
  ProcContext *ctx = p.ctx;
  DodaVector *dv = p.vec(t, j);
  double *v = dv->slot;
  const double alpha = ctx->alpha;
  if (special(v[DODA_SUMWGT]) || special(v[DODA_VAR]) || special(v[DODA_MEAN]) || v[DODA_DF] == 0) {
    v[DODA_VAR] = v[DODA_VARSUM] = missing_std();
  } else {
    if (v[DODA_SUMWGT] > kProductBound || fabs(v[DODA_MEAN]) > kProductBound)
      v[DODA_SUM] = missing_std();
    else
      missing_aware_multiply(&v[DODA_SUM], v[DODA_SUMWGT], v[DODA_MEAN]);
    if (!t.level && !flagged) {
      double inner;
      if (v[DODA_SUMWGT] > kProductBound || v[DODA_VAR] > kProductBound) {
        v[DODA_VARSUM] = missing_std();
      } else {
        missing_aware_multiply(&inner, v[DODA_SUMWGT], v[DODA_VAR]);
        if (special(inner) || inner > kProductBound)
          v[DODA_VARSUM] = missing_std();
        else
          missing_aware_multiply(&v[DODA_VARSUM], v[DODA_SUMWGT], inner);
      }
    }
  }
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
}

void finish_geometric_mean(Pass &p, const Set &t, int32_t i) {
  ProcContext *ctx = p.ctx;
  double *v = p.vec(t, i)->slot;
  const double alpha = ctx->alpha;
  const double m = v[DODA_GEOMEAN];
  if (special(m) || m > kLogMax) {
    for (int32_t k = 0; k < ctx->geo_code_count; ++k) v[ctx->geo_codes[k]] = missing_std();
    return;
  }
  double s = v[DODA_GMSTDERR];
  s = special(s) || s < 0 ? missing_std() : sqrt(s);
  v[DODA_GMSTDERR] = s;
  const struct {
    double prob;
    int32_t slot;
  } limits[] = {{alpha / 2, DODA_GMCLM}, {1 - alpha / 2, DODA_UPPERCLGM}, {alpha, DODA_LGMCLM}, {1 - alpha, DODA_UGMCLM}};
  for (const auto &l : limits) {
    const double L = special(s) ? missing_std() : t_confidence_limit(l.prob, v[DODA_DF], m, s);
    v[l.slot] = special(L) || L > kLogMax ? missing_std() : exp_with_overflow_trap(L);
  }
  const double G = exp(m);
  v[DODA_GEOMEAN] = G;
  double ss, gg, prod;
  missing_aware_multiply(&ss, s, s);
  missing_aware_multiply(&gg, G, G);
  missing_aware_multiply(&prod, ss, gg);
  v[DODA_GMSTDERR] = special(prod) ? prod : sqrt(prod);
}

void finish_pair(Pass &p, RatioPair *r, PairSums &c, bool level) {
  ProcContext *ctx = p.ctx;
  if (!r->active) return;
  // Stratum means and centred sums of squares of the PSU sums.
  if (p.clusters) {
    // PSUs that no row of the pair reached are not units of the pair.
    for (int32_t u = 0; u < p.U; ++u) {
      const int32_t h = p.stratum_of_psu(u);
      if (h < 0 || h >= p.H || !r->psu_seen[0][u] || !(r->units_h[h] > 0)) continue;
      add_twice(r->z_h[h], c.h_lo[(size_t)h], TwiceDouble{r->z_psu[u], c.psu_lo[(size_t)u]});
    }
    for (int32_t h = 0; h < p.H; ++h) to_stratum_mean(r->z_h[h], c.h_lo[(size_t)h], r->units_h[h]);
    if (!special(r->ratio))
      for (int32_t u = 0; u < p.U; ++u) {
        const int32_t h = p.stratum_of_psu(u);
        if (h < 0 || h >= p.H || !r->psu_seen[0][u]) continue;
        const double d = twice_difference(r->z_psu[u], c.psu_lo[(size_t)u], r->z_h[h], c.h_lo[(size_t)h]);
        r->zss_h[h] += d * d;
      }
  } else {
    for (int32_t h = 0; h < p.H; ++h) {
      const double m = r->units_h[h];
      if (m > 1 && !special(r->ratio) && !special(r->z_h[h]) && !special(r->zss_h[h]))
        r->zss_h[h] = centred_ss(r->z_h[h], r->zss_h[h], c.h_shift[(size_t)h], c.h_count[(size_t)h], m);
      r->z_h[h] += c.h_count[(size_t)h] * c.h_shift[(size_t)h];
    }
  }
  double psu_total = 0;
  for (int32_t h = 0; h < p.H; ++h) {
    const double m = r->units_h[h];
    const double f = !ctx->total_or_rate ? 0 : p.strata && ctx->stratum_fractions ? ctx->stratum_fractions[h] : ctx->rate_value;
    psu_total += m;
    if (m > 1 && !special(r->ratio)) r->var_acc += (1 - f) * m * r->zss_h[h] / (m - 1);
  }
  r->psu_total = (int32_t)psu_total;
  double df = 0;
  for (int32_t h = 0; h < p.H; ++h) df += r->units_h[h] > 1 ? r->units_h[h] : 1;
  df -= p.H;
  r->df = df;
  if (!r->stats) return;
  double *v = r->stats->slot;
  const double alpha = ctx->alpha;
  v[DODA_DF] = df;
  v[DODA_NOBS] = r->nobs;
  // The weight and PSUs of the rows that form the ratio (for a DOMAIN level,
  // its own rows), as without post-strata.
  v[DODA_SUMWGT] = r->wgt_sum;
  v[DODA_MEAN] = r->ratio;
  // No ratio (no row with both values, or a denominator of 0): no variance either.
  v[DODA_VAR] = df <= 0 || special(r->ratio) ? missing_std() : r->var_acc;
  v[DODA_NCLU] = level ? r->domain_units : r->psu_total;
  missing_aware_sqrt_ratio(&v[DODA_STDERR], v[DODA_VAR], 1);
  if (df <= 0)
    v[DODA_T] = missing_std();
  else
    missing_aware_divide(&v[DODA_T], v[DODA_MEAN], v[DODA_STDERR]);
  t_two_sided_p(&v[DODA_PROBT], v[DODA_T], df);
  v[DODA_UPPERCLMEAN] = t_confidence_limit(1 - alpha / 2, df, v[DODA_MEAN], v[DODA_STDERR]);
  v[DODA_CLM] = t_confidence_limit(alpha / 2, df, v[DODA_MEAN], v[DODA_STDERR]);
  v[DODA_UCLM] = t_confidence_limit(1 - alpha, df, v[DODA_MEAN], v[DODA_STDERR]);
  v[DODA_LCLM] = t_confidence_limit(alpha, df, v[DODA_MEAN], v[DODA_STDERR]);
}

void finalize_set(Pass &p, Set &t) {
  ProcContext *ctx = p.ctx;
  InMemoryWork *w = t.w;
  // A level's unit counts become PSU counts with clusters.
  if (t.level && p.clusters) {
    if (t.units_h) {
      memset(t.units_h, 0, sizeof(double) * (size_t)p.V * (size_t)p.H);
      for (int32_t i = 0; i < p.V; ++i)
        for (int32_t u = 0; u < p.U; ++u) {
          const int32_t h = p.stratum_of_psu(u);
          if (h >= 0 && h < p.H && t.psu_seen[(size_t)i * (size_t)p.U + (size_t)u])
            Pass::at(t.units_h, (size_t)i, (size_t)h, (size_t)p.H) += 1;
        }
    }
    if (t.cat_units_h) {
      memset(t.cat_units_h, 0, sizeof(double) * (size_t)p.K * (size_t)p.H);
      for (int32_t k = 0; k < p.K; ++k)
        for (int32_t u = 0; u < p.U; ++u) {
          const int32_t h = p.stratum_of_psu(u);
          if (h >= 0 && h < p.H && t.cat_psu_seen[(size_t)k * (size_t)p.U + (size_t)u])
            Pass::at(t.cat_units_h, (size_t)k, (size_t)h, (size_t)p.H) += 1;
        }
    }
  }
  for (int32_t i = 0; i < p.V; ++i) {
    double *v = p.vec(t, i)->slot;
    const bool adjusted = t.level || p.flagged(i);
    if (p.ps) {
      centre(p, t, kZMean, (size_t)i, i, true);
      v[DODA_VAR] += variance_sum(p, t, w->mean_zss_h, (size_t)i, i);
      if (adjusted) {
        centre(p, t, kZTotal, (size_t)i, i, true);
        v[DODA_VARSUM] += variance_sum(p, t, w->total_zss_h, (size_t)i, i);
      }
    }
    if (p.geo && !special(w->cont_logmean[i])) {
      centre(p, t, kZLog, (size_t)i, i, true);
      v[DODA_GMSTDERR] += variance_sum(p, t, w->log_zss_h, (size_t)i, i);
    }
  }
  if (p.ps)
    for (int32_t k = 0; k < p.K; ++k) {
      const bool adjusted = t.level || p.cat_flagged(k);
      for (int32_t l = 0; l < p.levels(k); ++l) {
        if (!p.analysis_level(k, l)) continue;
        const int32_t j = p.column(k, l);
        const size_t r = p.lrow(k, l);
        double *v = p.vec(t, j)->slot;
        centre(p, t, kZLevel, r, j, true);
        v[DODA_VAR] += variance_sum(p, t, w->level_zss_h, r, j);
        if (adjusted) {
          centre(p, t, kZLevelTotal, r, j, true);
          v[DODA_VARSUM] += variance_sum(p, t, w->level_total_zss_h, r, j);
        }
      }
    }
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
        finish_pair(p, &pairs[k], t.pairs[(size_t)(p.pair_base[(size_t)i] + k)], t.level != nullptr);
    }
}

bool setup(Pass &p) {
  ProcContext *ctx = p.ctx;
  InMemoryStore *s = p.s;
  p.V = ctx->continuous_count;
  p.K = ctx->categorical_count;
  p.ps = ctx->poststrata_opts != 0;
  p.geo = ctx->geometric_requested != 0;
  p.ratios = ctx->ratio_count > 0 && (p.ps || ctx->ratio_in_memory);
  p.H = ctx->stratum_count > 1 ? ctx->stratum_count : 1;
  p.U = s->cluster_levels;
  p.strata = ctx->stratum_count > 0;
  p.clusters = ctx->psu_count > 0 && s->has_cluster && s->cluster_levels > 0;
  p.P = s->poststratum_levels;
  p.shift.assign((size_t)(p.V > 0 ? p.V : 1), 0);
  for (int32_t i = 0; i < p.V; ++i) {
    const double k = ctx->column_stats[i].slot[DODA_SHIFT];
    p.shift[(size_t)i] = special(k) ? 0 : k;
  }
  p.pair_base.assign((size_t)(ctx->ratio_count > 0 ? ctx->ratio_count : 0) + 1, 0);
  for (int32_t i = 0; i < ctx->ratio_count; ++i)
    p.pair_base[(size_t)i + 1] = p.pair_base[(size_t)i] + ctx->ratio_statements[i].pair_count;
  p.lev_off.assign((size_t)(p.K > 0 ? p.K : 1), 0);
  p.LA = 0;
  for (int32_t k = 0; k < p.K; ++k) {
    p.lev_off[(size_t)k] = p.LA;
    p.LA += p.levels(k);
  }
  return true;
}

// ---- covariances of DOMAIN level means ----

// The post-stratified linearized values of the means of every level of
// request d for one row (d_a of the covariance pass), into z (L x V, missing
// where none): the values that pass two sums for the levels.
void level_values(Pass &p, int32_t d, const double *row, double a, int32_t k, int32_t s, TwiceDouble *z) {
  ProcContext *ctx = p.ctx;
  const int32_t L = ctx->domain_level_counts[d];
  for (int32_t j = 0; j < L; ++j) {
    const DomainLevel &lv = ctx->domain_levels[d][j];
    const InMemoryWork *w = lv.inmem;
    for (int32_t i = 0; i < p.V; ++i) {
      TwiceDouble &out = z[(size_t)j * (size_t)p.V + (size_t)i];
      out = TwiceDouble{missing_std(), 0};
      if (!w) continue;
      double y, q;
      if (!value_of(p, row, i, &y, &q)) continue;
      if (special(w->cont_mean[i]) || special(w->cont_sumwgt[i]) || w->cont_sumwgt[i] <= 0) continue;
      const bool e = j == k && q == 1;  // a missing value leaves the row out of every level
      out = mean_value(w->ps_centres[(size_t)i * (size_t)p.P + (size_t)s], e, y, p.shift[(size_t)i],
                       twice_quotient(TwiceDouble{a, 0}, TwiceDouble{w->cont_sumwgt[i], 0}));
    }
  }
}

int32_t read_mapped_row(Pass &p, double *row, double *a, int32_t *h, int32_t *u, int32_t *s) {
  InMemoryStore *st = p.s;
  memset(row, 0, (size_t)st->row_bytes);
  host_utilfile_read(st->store_file, row, st->row_bytes);
  *a = st->adjusted_weights_stored ? row[st->adjusted_weight_column] : row[0] * row[1];
  if (special(*a) || *a <= 0) return 0;
  map_store_row(st, row);
  *s = p.ps ? (int32_t)row[st->poststrata_vars.first_column] : -1;
  if (p.ps && (*s < 0 || *s >= p.P)) return 0;
  return design_of_row(p, row, h, u) ? 1 : 0;
}

// Every covariance cell of every DOMAIN request whose levels have their
// in-memory sums: visit(request, cell, level a's work, level b's work).
template <class Visit>
void each_covariance_cell(ProcContext *ctx, Visit visit) {
  for (int32_t d = 0; d < ctx->domain_count; ++d) {
    DomainCovCell *cells = ctx->domain_cov_cells[d];
    const int32_t L = ctx->domain_level_counts[d];
    if (!cells) continue;
    for (int64_t c = 0; c < (int64_t)L * (L + 1) / 2; ++c) {
      DomainCovCell &cell = cells[c];
      if (!cell.cov || !cell.cross_h || !cell.level_a_record || !cell.level_b_record) continue;
      const InMemoryWork *wa = cell.level_a_record->inmem, *wb = cell.level_b_record->inmem;
      if (!wa || !wb || !wa->mean_z_h || !wb->mean_z_h) continue;
      visit(d, cell, wa, wb);
    }
  }
}

// The covariances of the DOMAIN level means without post-strata, over the
// units of the domain variances of the domain pass, so that the diagonal is
// the variance of the level mean.  The units are the PSUs of the stratum
// (the observations without clusters) that hold a row of the BY group, less
// those made up only of rows of the two levels without a value of the
// variable (under NOMCAR those count too, with the value 0).  Per level the
// linearized values z = a (y - mean) / W are summed per PSU or per stratum
// (with their squares per stratum), and per stratum
// cov_h = n/(n-1) (1 - f) sum over units (z_a - zbar_a)(z_b - zbar_b).
int32_t plain_domain_covariance(Pass &p) {
  ProcContext *ctx = p.ctx;
  InMemoryStore *s = p.s;
  const int32_t V = p.V, D = ctx->domain_count;
  const size_t H = (size_t)p.H, U = (size_t)p.U;
  double *row = s->row;
  std::vector<size_t> level_base((size_t)D, 0);
  size_t levels = 0;
  for (int32_t d = 0; d < D; ++d) {
    level_base[(size_t)d] = levels;
    levels += (size_t)ctx->domain_level_counts[d];
  }
  // Per level, variable and stratum (without clusters): its values z
  // summed about the first of them, as the in-memory pass sums them (count,
  // shift, sum and sum of squares of the deviations), and the rows without
  // a value; per request and stratum its rows; per request and PSU: its
  // rows, its rows without a value of each variable and the levels of its
  // rows (two at most are kept; -2 marks a third).  A row without a level of
  // the request (a missing DOMAIN value) takes no part in it, as in the
  // Domain table.  With clusters each level's values are summed per PSU to
  // twice the precision.
  const size_t cells = levels * (size_t)V * H;
  std::vector<double> zn(cells, 0), zshift(cells, 0), zshift_lo(cells, 0), zsum(cells, 0), zss(cells, 0),
      missing(cells, 0);
  std::vector<double> rows_h((size_t)D * H, 0), psu_rows((size_t)D * U, 0), psu_missing((size_t)D * V * U, 0);
  std::vector<int32_t> psu_levels((size_t)D * U * 2, -1);
  auto at = [&](std::vector<double> &a, size_t level, int32_t i, size_t h) -> double & {
    return a[(level * (size_t)V + (size_t)i) * H + h];
  };
  for (int32_t d = 0; d < D; ++d)
    for (int32_t j = 0; j < ctx->domain_level_counts[d]; ++j) {
      InMemoryWork *w = ctx->domain_levels[d][j].inmem;
      if (!w) continue;
      if (!(w->mean_z_h = p.doubles((size_t)V * H))) return ctx->rc;
      if (p.clusters && (!(w->mean_z_psu = p.doubles((size_t)V * U)) || !(w->mean_z_psu_lo = p.doubles((size_t)V * U))))
        return ctx->rc;
    }
  int32_t st = host_utilfile_seek(s->store_file, 0);
  if (st < 0) return host_failure(ctx, st);
  for (int32_t r = 0; r < s->rows_used; ++r) {
    double a;
    int32_t h, u, ps;
    if (!read_mapped_row(p, row, &a, &h, &u, &ps)) continue;
    for (int32_t d = 0; d < D; ++d) {
      const int32_t k = domain_level_of(p, row, d);
      if (k < 0) continue;
      rows_h[(size_t)d * H + (size_t)h] += 1;
      if (p.clusters) {
        psu_rows[(size_t)d * U + (size_t)u] += 1;
        for (int32_t i = 0; i < V; ++i) {
          double y, q;
          if (!value_of(p, row, i, &y, &q)) psu_missing[((size_t)d * (size_t)V + (size_t)i) * U + (size_t)u] += 1;
        }
        int32_t *kept = &psu_levels[((size_t)d * U + (size_t)u) * 2];
        if (kept[0] == -1)
          kept[0] = k;
        else if (kept[0] != k && kept[0] != -2 && kept[1] == -1)
          kept[1] = k;
        else if (kept[0] != k && kept[1] != k)
          kept[0] = kept[1] = -2;
      }
      const size_t level = level_base[(size_t)d] + (size_t)k;
      const DomainLevel &lv = ctx->domain_levels[d][k];
      InMemoryWork *w = lv.inmem;
      if (!w) continue;
      for (int32_t i = 0; i < V; ++i) {
        double y, q;
        if (!value_of(p, row, i, &y, &q)) {
          at(missing, level, i, (size_t)h) += 1;
          continue;
        }
        if (q == 0) continue;  // NOMCAR: a unit with the value 0
        const double *v = lv.stats[i]->slot;
        if (special(v[DODA_LINDEV]) || special(v[DODA_LINDEV_LO]) || special(v[DODA_SUMWGT]) || v[DODA_SUMWGT] == 0)
          continue;
        // a (y - the level's mean K + LINDEV + LINDEV_LO) / W to twice the
        // precision: no digit of y - mean is lost to a K far away.
        const TwiceDouble z = scaled(twice_subtract(two_sum(y, -p.shift[(size_t)i]), TwiceDouble{v[DODA_LINDEV], v[DODA_LINDEV_LO]}),
                                     twice_quotient(TwiceDouble{a, 0}, TwiceDouble{v[DODA_SUMWGT], 0}));
        if (special(z.hi) || special(z.lo)) continue;
        if (p.clusters) {
          const size_t k2 = (size_t)i * U + (size_t)u;
          add_twice(w->mean_z_psu[k2], w->mean_z_psu_lo[k2], z);
        } else {
          add_shifted(at(zsum, level, i, (size_t)h), at(zss, level, i, (size_t)h), at(zshift, level, i, (size_t)h),
                      at(zshift_lo, level, i, (size_t)h), at(zn, level, i, (size_t)h), z);
        }
      }
    }
  }
  // A PSU is a unit of the pair of levels (a, b) of request d for variable
  // i when it holds rows of the request, unless all of them lie in a or b
  // without a value of i.
  auto psu_counts = [&](int32_t d, int32_t a, int32_t b, int32_t i, int32_t u) {
    const double n = psu_rows[(size_t)d * U + (size_t)u];
    if (n == 0) return false;
    if (psu_missing[((size_t)d * (size_t)V + (size_t)i) * U + (size_t)u] < n) return true;
    const int32_t *kept = &psu_levels[((size_t)d * U + (size_t)u) * 2];
    auto in_pair = [&](int32_t k) { return k == -1 || k == a || k == b; };
    return !(kept[0] != -2 && in_pair(kept[0]) && in_pair(kept[1]));
  };
  each_covariance_cell(ctx, [&](int32_t d, DomainCovCell &cell, const InMemoryWork *wa, const InMemoryWork *wb) {
    const int32_t a = cell.level_a, b = cell.level_b;
    const size_t la = level_base[(size_t)d] + (size_t)a, lb = level_base[(size_t)d] + (size_t)b;
    for (int32_t i = 0; i < V; ++i) {
      std::vector<double> n_h(H, 0), za(H, 0), zb(H, 0), za_lo(H, 0), zb_lo(H, 0);
      if (p.clusters) {
        // The stratum means of the PSU sums over the pair's units, to twice
        // the precision.
        auto psu_sum = [&](const InMemoryWork *w, int32_t u) {
          const size_t k = (size_t)i * U + (size_t)u;
          return TwiceDouble{w->mean_z_psu[k], w->mean_z_psu_lo[k]};
        };
        for (int32_t u = 0; u < p.U; ++u) {
          const int32_t h = p.stratum_of_psu(u);
          if (h < 0 || h >= p.H || !psu_counts(d, a, b, i, u)) continue;
          n_h[(size_t)h] += 1;
          add_twice(za[(size_t)h], za_lo[(size_t)h], psu_sum(wa, u));
          add_twice(zb[(size_t)h], zb_lo[(size_t)h], psu_sum(wb, u));
        }
        for (size_t h = 0; h < H; ++h) {
          to_stratum_mean(za[h], za_lo[h], n_h[h]);
          to_stratum_mean(zb[h], zb_lo[h], n_h[h]);
        }
        for (int32_t u = 0; u < p.U; ++u) {
          const int32_t h = p.stratum_of_psu(u);
          if (h < 0 || h >= p.H || n_h[(size_t)h] <= 1 || !psu_counts(d, a, b, i, u)) continue;
          const TwiceDouble sa = psu_sum(wa, u), sb = psu_sum(wb, u);
          cell.cross_h[i][h] += twice_difference(sa.hi, sa.lo, za[(size_t)h], za_lo[(size_t)h]) *
                                twice_difference(sb.hi, sb.lo, zb[(size_t)h], zb_lo[(size_t)h]);
        }
      } else {
        // Levels share no observation: only a level with itself has
        // products of its own; the centring brings in the stratum sums.  A
        // level's own: sum z^2 - (sum z)^2 / n over its values and the
        // zeros of the other units, from its sums about the shift.
        auto level_sum = [&](size_t l, size_t h) { return at(zsum, l, i, h) + at(zn, l, i, h) * at(zshift, l, i, h); };
        for (size_t h = 0; h < H; ++h) {
          const double n =
              rows_h[(size_t)d * H + h] - at(missing, la, i, h) - (a == b ? 0 : at(missing, lb, i, h));
          n_h[h] = n;
          Pass::at(wa->mean_z_h, (size_t)i, h, H) = level_sum(la, h);
          if (n <= 1) continue;
          if (a == b)
            cell.cross_h[i][h] = centred_ss(at(zsum, la, i, h), at(zss, la, i, h), at(zshift, la, i, h), at(zn, la, i, h), n);
          else
            cell.cross_h[i][h] = -level_sum(la, h) * level_sum(lb, h) / n;
        }
      }
      // The level's own stratum means, for the readers of its work arrays.
      if (p.clusters && a == b)
        for (size_t h = 0; h < H; ++h) Pass::at(wa->mean_z_h, (size_t)i, h, H) = za[h];
      for (size_t h = 0; h < H; ++h) {
        const double n = n_h[h];
        if (n <= 1) continue;
        cell.cov[i] += n * (1 - fraction(p, i, (int32_t)h)) * cell.cross_h[i][h] / (n - 1);
      }
    }
  });
  return ctx->rc;
}

}  // namespace

extern "C" {

int32_t estimate_domain_covariance(ProcContext *ctx) {
  InMemoryStore *s = ctx->store;
  if (!s || !s->store_file || !ctx->domain_cov_cells || ctx->continuous_count <= 0) return ctx->rc;
  Pass p{ctx, s};
  setup(p);
  if (!p.ps) return plain_domain_covariance(p);
  // With post-strata every row has a linearized value for every level: the
  // in-memory pass left their sums per PSU (with clusters) and per stratum;
  // without clusters the per-observation cross-products come from one pass,
  // about each level's first value in the stratum (its shift), with the
  // levels' sums about it and their counts (every level whose mean exists
  // has a value in the same rows).
  const int32_t V = p.V;
  const size_t H = (size_t)p.H, U = (size_t)p.U;
  double *row = s->row;
  std::vector<std::vector<double>> shift((size_t)ctx->domain_count), shift_lo((size_t)ctx->domain_count),
      count((size_t)ctx->domain_count), sum((size_t)ctx->domain_count);
  auto at = [&](std::vector<std::vector<double>> &x, int32_t d, int32_t j, int32_t i, int32_t h) -> double & {
    return x[(size_t)d][((size_t)j * (size_t)V + (size_t)i) * H + (size_t)h];
  };
  if (!p.clusters) {
    for (int32_t d = 0; d < ctx->domain_count; ++d) {
      const size_t n = (size_t)ctx->domain_level_counts[d] * (size_t)V * H;
      shift[(size_t)d].assign(n, 0);
      shift_lo[(size_t)d].assign(n, 0);
      count[(size_t)d].assign(n, 0);
      sum[(size_t)d].assign(n, 0);
    }
    int32_t st = host_utilfile_seek(s->store_file, 0);
    if (st < 0) return host_failure(ctx, st);
    std::vector<TwiceDouble> zt;
    std::vector<double> z;
    for (int32_t r = 0; r < s->rows_used; ++r) {
      double a;
      int32_t h, u, ps;
      if (!read_mapped_row(p, row, &a, &h, &u, &ps)) continue;
      for (int32_t d = 0; d < ctx->domain_count; ++d) {
        const int32_t k = domain_level_of(p, row, d);
        DomainCovCell *cells = ctx->domain_cov_cells[d];
        if (k < 0 || !cells) continue;
        const int32_t L = ctx->domain_level_counts[d];
        zt.assign((size_t)L * (size_t)V, TwiceDouble{});
        z.assign((size_t)L * (size_t)V, 0);
        level_values(p, d, row, a, k, ps, zt.data());
        // Each value less its level's shift, rounded once.
        for (int32_t j = 0; j < L; ++j)
          for (int32_t i = 0; i < V; ++i) {
            const TwiceDouble zj = zt[(size_t)j * (size_t)V + (size_t)i];
            double &dj = z[(size_t)j * (size_t)V + (size_t)i];
            if (special(zj.hi) || special(zj.lo)) {
              dj = missing_std();
              continue;
            }
            double ss = 0;
            add_shifted(at(sum, d, j, i, h), ss, at(shift, d, j, i, h), at(shift_lo, d, j, i, h), at(count, d, j, i, h), zj);
            dj = twice_difference(zj.hi, zj.lo, at(shift, d, j, i, h), at(shift_lo, d, j, i, h));
          }
        for (int32_t b = 0; b < L; ++b)
          for (int32_t a2 = 0; a2 <= b; ++a2) {
            DomainCovCell &c = cells[(size_t)b * (size_t)(b + 1) / 2 + (size_t)a2];
            if (s->debug) host_log_printf("*********** for iDomain=%d, iLevel=%d*******", d, a2);
            if (!c.cross_h) continue;
            for (int32_t i = 0; i < V; ++i) {
              const double za = z[(size_t)a2 * (size_t)V + (size_t)i], zb = z[(size_t)b * (size_t)V + (size_t)i];
              if (!special(za) && !special(zb)) c.cross_h[i][h] += za * zb;
            }
          }
      }
    }
  }
  // The covariances, request by request, cell by cell.
  each_covariance_cell(ctx, [&](int32_t d, DomainCovCell &c, const InMemoryWork *wa, const InMemoryWork *wb) {
    const double *units_a = static_cast<const double *>(c.level_a_record->units_h);
    // The PSUs that the levels' variances count (those holding the variable).
    const uint8_t *seen = static_cast<const uint8_t *>(c.level_a_record->psu_seen);
    for (int32_t i = 0; i < V; ++i) {
      auto n_h = [&](int32_t h) {
        if (units_a) return Pass::at(const_cast<double *>(units_a), (size_t)i, (size_t)h, H);
        const double *v = p.stratum_vec(i, h);
        double m = p.clusters ? v[DODA_NCLU] + (p.flagged(i) ? v[DODA_NCLU_EMPTY] : 0)
                              : v[DODA_NOBS] + (p.flagged(i) ? v[DODA_NMISS] : 0);
        return special(m) ? 0.0 : m;
      };
      if (p.clusters) {
        if (!wa->mean_z_psu || !wb->mean_z_psu) continue;
        // The PSU sums less their stratum means, both to twice the precision.
        auto dev = [&](const InMemoryWork *w, int32_t u, int32_t h) {
          const size_t k = (size_t)i * U + (size_t)u, m = (size_t)i * H + (size_t)h;
          return twice_difference(w->mean_z_psu[k], w->mean_z_psu_lo[k], w->mean_z_h[m], w->mean_z_h_lo[m]);
        };
        for (int32_t u = 0; u < p.U; ++u) {
          const int32_t h = p.stratum_of_psu(u);
          if (h < 0 || h >= p.H || n_h(h) <= 1) continue;
          if (seen && !seen[(size_t)i * U + (size_t)u]) continue;
          c.cross_h[i][h] += dev(wa, u, h) * dev(wb, u, h);
        }
      } else {
        // Centred over the n units, those without a value 0: for any n the
        // sum of the products less the product of the sums over n.
        for (int32_t h = 0; h < p.H; ++h) {
          const double n = n_h(h);
          if (n <= 1 || special(c.cross_h[i][h])) continue;
          const double ca = at(shift, d, c.level_a, i, h), cb = at(shift, d, c.level_b, i, h);
          const double k = n - at(count, d, c.level_a, i, h);
          const double sa = at(sum, d, c.level_a, i, h) - k * ca, sb = at(sum, d, c.level_b, i, h) - k * cb;
          c.cross_h[i][h] += k * ca * cb - sa * sb / n;
        }
      }
      for (int32_t h = 0; h < p.H; ++h) {
        const double n = n_h(h);
        if (n <= 1) continue;
        c.cov[i] += n * (1 - fraction(p, i, h)) * c.cross_h[i][h] / (n - 1);
      }
    }
  });
  return ctx->rc;
}

int32_t flag_ratio_pair_missing(ProcContext *ctx, RatioPair *r) {
  if (!r || !r->active) return ctx->rc;
  const InMemoryStore *s = ctx->store;
  r->missing_flag = 0;
  auto side = [&](int32_t kind, int32_t column, int32_t var) {
    if (!s) return false;
    if (kind == 2) return s->categorical_missing && var >= 0 && var < s->categorical_count && s->categorical_missing[var];
    return s->continuous_missing && column >= 0 && column < s->continuous_count && s->continuous_missing[column];
  };
  if (side(r->num_kind, r->num_column, r->num_var) || side(r->den_kind, r->den_column, r->den_var)) r->missing_flag = 1;
  return ctx->rc;
}

int32_t estimate_in_memory(ProcContext *ctx) {
  InMemoryStore *s = ctx->store;
  if (!s || !s->store_file) return ctx->rc;
  Pass p{ctx, s};
  // The store must hold every stratum and PSU that the engine's pass counted.
  if (ctx->stratum_count > 0 && s->stratum_levels < ctx->stratum_count) {
    host_issue_message(625, 750);
    return ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
  }
  if (ctx->psu_count > 0 && s->cluster_levels < ctx->psu_count) {
    host_issue_message(625, 751);
    return ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
  }
  setup(p);
  int32_t st = host_utilfile_seek(s->store_file, 0);
  if (st < 0) return host_failure(ctx, st);
  if (p.V != s->continuous_count || p.K != s->categorical_count) {
    host_issue_message(625, 3300);
    return ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
  }
  if (map_store_levels(ctx) > RC_WARNING) return ctx->rc;
  // Without post-strata, geometric means, ratios, domain covariances,
  // histograms, NOMCAR or a weights data set nothing reads the sums of these
  // passes: the store serves the DOMAIN quantiles alone, whose pass over it
  // makes the same check that every row lies in a stratum and PSU.
  if (!p.ps && !p.geo && !p.ratios && !ctx->domain_cov_requested && !ctx->plot_histogram && !ctx->nomcar &&
      !s->weights_writer && ctx->domain_quantiles_from_file && ctx->domain_count > 0 && p.V > 0 &&
      ctx->quantile.quantiles_requested && ctx->quantile.pctl_count > 0)
    return ctx->rc;
  // The work arrays of the whole sample and of every DOMAIN level.
  size_t count = 1;
  p.set_base.assign((size_t)(ctx->domain_count > 0 ? ctx->domain_count : 1), 0);
  for (int32_t d = 0; d < ctx->domain_count; ++d) {
    p.set_base[(size_t)d] = (int32_t)count;
    count += (size_t)ctx->domain_level_counts[d];
  }
  p.sets.assign(count, Set{});
  for (int32_t d = 0; d < ctx->domain_count; ++d)
    for (int32_t j = 0; j < ctx->domain_level_counts[d]; ++j)
      p.sets[(size_t)p.set_base[(size_t)d] + (size_t)j].level = &ctx->domain_levels[d][j];
  for (Set &t : p.sets)
    if (!allocate(p, t)) {
      host_issue_message(625, 60);
      return ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
    }
  ctx->full_sample_work = p.sets[0].w;
  if (p.ps) {
    UtilityFileAttrs attrs;
    memset(&attrs, 0, sizeof attrs);
    memset(attrs.name, ' ', sizeof attrs.name);
    memcpy(attrs.type, "UTILITY ", 8);
    attrs.flags = 0x80000008u;
    ctx->poststrat_row_file = nullptr;
    st = host_utilfile_create(&ctx->poststrat_row_file, &attrs);
    if (st >= 0) st = host_utilfile_seek(ctx->poststrat_row_file, UTILFILE_SEEK_START_WRITE);
    if (st < 0) return host_failure(ctx, st);
  }
  p.rows = p.ps ? 0 : s->rows_used;
  if (pass_one(p) > RC_WARNING || ctx->skip_group) {
    if (ctx->poststrat_row_file) {
      host_utilfile_close(ctx->poststrat_row_file, 1);
      ctx->poststrat_row_file = nullptr;
    }
    return ctx->rc;
  }
  if (p.ps) {
    host_utilfile_close(s->store_file, 1);
    s->store_file = ctx->poststrat_row_file;
    ctx->poststrat_row_file = nullptr;
    s->adjusted_weights_stored = 1;
    s->rows_used = p.rows;
  }
  end_of_pass_one_set(p, p.sets[0]);
  for (size_t k = 1; k < p.sets.size(); ++k) {
    if (s->debug) host_log_printf("*********** for iDomain=%d, iLevel=%d*******", p.sets[k].level->domain_index,
                                  p.sets[k].level->level_index);
    end_of_pass_one_set(p, p.sets[k]);
  }
  if (pass_two(p) > RC_WARNING) return ctx->rc;
  for (Set &t : p.sets) finalize_set(p, t);
  if (s->weights_writer) {
    st = write_poststrat_weight_output(s);
    if (st != 0) return host_failure(ctx, st);
  }
  return ctx->rc;
}

}  // extern "C"
