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

// One set of work arrays: the whole sample or one DOMAIN level.
struct Set {
  InMemoryWork *w = nullptr;
  DomainLevel *level = nullptr;  // null: the whole sample
  double *units_h = nullptr;     // V x H, a level's units per stratum
  double *cat_units_h = nullptr; // K x H
  uint8_t *psu_seen = nullptr;   // V x U, the PSUs holding the variable (with clusters)
  uint8_t *cat_psu_seen = nullptr;  // K x U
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
  // Per continuous variable its shift K, the engine's (its first value of
  // the BY group): the running means and linearized values are taken of
  // y - K, so that they carry no size of the values.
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

void running_mean(double *mean, double T, double a, double x) {
  if (T != 0) {
    const double r = a / T;
    *mean = (*mean + r * x) / (1 + r);
  } else {
    *mean = x;
  }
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

bool allocate_pair(Pass &p, RatioPair *r) {
  r->var_acc = r->nobs = r->wgt_sum = r->num_sum = r->den_sum = r->num_dev_sum = r->den_dev_sum = 0;
  r->ps_present = nullptr;
  r->psu_total = r->domain_units = 0;
  r->z_psu = r->z_h = r->zss_h = r->units_h = nullptr;
  r->psu_seen = nullptr;
  r->ps_num = r->ps_den = r->ps_wgt = nullptr;
  const size_t H = (size_t)p.H, U = (size_t)p.U, P = (size_t)p.P;
  if (p.clusters) {
    if (!(r->z_psu = p.doubles(U))) return false;
    // One flag per PSU: a PSU lies in one stratum.
    if (!(r->psu_seen = static_cast<int32_t **>(p.alloc(sizeof(int32_t *))))) return false;
    if (!(r->psu_seen[0] = static_cast<int32_t *>(p.alloc(sizeof(int32_t) * U)))) return false;
  }
  if (!(r->z_h = p.doubles(H)) || !(r->zss_h = p.doubles(H)) || !(r->units_h = p.doubles(H))) return false;
  if (p.ps && (!(r->ps_num = p.doubles(P)) || !(r->ps_den = p.doubles(P)) || !(r->ps_wgt = p.doubles(P)) ||
               !(r->ps_present = p.doubles(P))))
    return false;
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
    if (!(w->cont_mean = p.doubles(V)) || !(w->cont_sum = p.doubles(V)) || !(w->cont_sumwgt = p.doubles(V))) return false;
    if (p.geo && !(w->cont_logmean = p.doubles(V))) return false;
    if (p.ps) {
      if (!(w->ps_mean = p.doubles(V * P)) || !(w->ps_sumwgt = p.doubles(V * P))) return false;
      if (p.geo && !(w->ps_logmean = p.doubles(V * P))) return false;
      if (!(w->mean_z_h = p.doubles(V * H)) || !(w->mean_zss_h = p.doubles(V * H))) return false;
      if (!(w->total_z_h = p.doubles(V * H)) || !(w->total_zss_h = p.doubles(V * H))) return false;
      if (p.clusters && (!(w->mean_z_psu = p.doubles(V * U)) || !(w->total_z_psu = p.doubles(V * U)))) return false;
    }
    if (p.geo) {
      if (!(w->log_z_h = p.doubles(V * H)) || !(w->log_zss_h = p.doubles(V * H))) return false;
      if (p.clusters && !(w->log_z_psu = p.doubles(V * U))) return false;
    }
  }
  if (p.ps && (ctx->nomcar || level) && V + K > 0 &&
      (!(w->present_mean = p.doubles((V + K) * P)) || !(w->present_sumwgt = p.doubles((V + K) * P))))
    return false;
  if (p.ps && K > 0) {
    if (!(w->level_prop = p.doubles(LA)) || !(w->level_wgt = p.doubles(LA)) || !(w->cat_sumwgt = p.doubles(K)))
      return false;
    if (!(w->ps_level_prop = p.doubles(LA * P)) || !(w->ps_cat_sumwgt = p.doubles(K * P))) return false;
    if (!(w->level_z_h = p.doubles(LA * H)) || !(w->level_zss_h = p.doubles(LA * H))) return false;
    if (!(w->level_total_z_h = p.doubles(LA * H)) || !(w->level_total_zss_h = p.doubles(LA * H))) return false;
    if (p.clusters && (!(w->level_z_psu = p.doubles(LA * U)) || !(w->level_total_z_psu = p.doubles(LA * U))))
      return false;
  }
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
    if (!level) {
      for (int32_t i = 0; i < ctx->ratio_count; ++i) {
        RatioStatement &st = ctx->ratio_statements[i];
        for (int32_t k = 0; k < st.pair_count; ++k)
          if (!allocate_pair(p, &st.pairs[k])) return false;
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
          if (!allocate_pair(p, &c)) return false;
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

// q (y - K): the value about the variable's shift, 0 for a missing value.
inline double shifted(const Pass &p, int32_t i, double y, double q) { return q == 0 ? 0 : y - p.shift[(size_t)i]; }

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

int32_t accumulate_pair(Pass &p, RatioPair *r, const double *row, double a, int32_t ps, double delta, bool per_level,
                        int32_t h, int32_t u) {
  if (!r->active) return p.ctx->rc;
  double xn, xd, qn, qd;
  bool bad = false;
  if (!side_value(p, row, r->num_kind, r->num_column, r->num_var, r->num_level, &xn, &qn, &bad))
    return bad ? p.ctx->rc : p.ctx->rc;
  if (!side_value(p, row, r->den_kind, r->den_column, r->den_var, r->den_level, &xd, &qd, &bad)) return p.ctx->rc;
  const double q = qn * qd;
  if (q == 0) xn = xd = 0;
  double kn, kd;
  pair_shifts(p, r, &kn, &kd);
  // The sides about their shifts (0 without a value).
  const double xns = q == 0 ? 0 : xn - kn, xds = q == 0 ? 0 : xd - kd;
  const bool in_level = q == 1 && delta != 0;
  if (in_level) {
    r->nobs += 1;
    r->num_sum += a * xn;
    r->den_sum += a * xd;
    r->wgt_sum += a;
    r->num_dev_sum += a * xns;
    r->den_dev_sum += a * xds;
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
  if (p.ctx->ratio_in_memory || !p.ps) return p.ctx->rc;
  if (per_level || r->missing_flag) {
    r->ps_num[ps] += xns * q * delta * a;
    r->ps_den[ps] += xds * q * delta * a;
    r->ps_present[ps] += q * delta * a;
  } else {
    running_mean(&r->ps_num[ps], r->ps_wgt[ps], a, xns);
    running_mean(&r->ps_den[ps], r->ps_wgt[ps], a, xds);
  }
  r->ps_wgt[ps] += a;
  return p.ctx->rc;
}

void accumulate_continuous(Pass &p, Set &t, const double *row, double a, int32_t h, int32_t u, int32_t s, double delta) {
  InMemoryWork *w = t.w;
  const bool level = t.level != nullptr;
  for (int32_t i = 0; i < p.V; ++i) {
    double y, q;
    if (!value_of(p, row, i, &y, &q)) continue;
    if (level) Pass::at(t.units_h, (size_t)i, (size_t)h, (size_t)p.H) += 1;
    if (p.clusters && t.psu_seen && u >= 0 && u < p.U) t.psu_seen[(size_t)i * (size_t)p.U + (size_t)u] = 1;
    const double g = p.geo && q == 1 ? log(y) : 0;
    const double ys = shifted(p, i, y, q);
    if (p.ps) {
      double &T = Pass::at(w->ps_sumwgt, (size_t)i, (size_t)s, (size_t)p.P);
      if (level) {
        running_mean(&Pass::at(w->ps_mean, (size_t)i, (size_t)s, (size_t)p.P), T, a, delta * ys);
        if (p.geo) running_mean(&Pass::at(w->ps_logmean, (size_t)i, (size_t)s, (size_t)p.P), T, a, delta * g);
        running_mean(&Pass::at(w->present_mean, (size_t)i, (size_t)s, (size_t)p.P), T, a, delta * q);
        Pass::at(w->present_sumwgt, (size_t)i, (size_t)s, (size_t)p.P) += delta * q * a;
      } else {
        running_mean(&Pass::at(w->ps_mean, (size_t)i, (size_t)s, (size_t)p.P), T, a, ys);
        if (p.geo) running_mean(&Pass::at(w->ps_logmean, (size_t)i, (size_t)s, (size_t)p.P), T, a, g);
        if (p.flagged(i) && w->present_mean) {
          running_mean(&Pass::at(w->present_mean, (size_t)i, (size_t)s, (size_t)p.P), T, a, q);
          Pass::at(w->present_sumwgt, (size_t)i, (size_t)s, (size_t)p.P) += q * a;
        }
      }
      T += a;
    }
    const double qa = delta * q * a, T = w->cont_sumwgt[i];
    running_mean(&w->cont_mean[i], T, qa, delta * ys);
    if (p.geo) running_mean(&w->cont_logmean[i], T, qa, delta * g);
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
    double *present = w->present_mean ? &Pass::at(w->present_mean, (size_t)(p.V + k), (size_t)s, P) : nullptr;
    if (l >= 0) {
      if (present && (level || flagged)) {
        running_mean(present, T, a, level ? delta : 1);
        Pass::at(w->present_sumwgt, (size_t)(p.V + k), (size_t)s, P) += delta * a;
      }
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
          if (accumulate_pair(p, &st.pairs[k], row, a, ps, 1, false, h, u) > RC_WARNING) return ctx->rc;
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
              if (accumulate_pair(p, &copies[m], row, a, ps, delta, true, h, u) > RC_WARNING) return ctx->rc;
          }
      }
    }
  }
  return ctx->rc;
}

void end_of_pass_one_set(Pass &p, Set &t) {
  ProcContext *ctx = p.ctx;
  InMemoryStore *s = p.s;
  InMemoryWork *w = t.w;
  const bool level = t.level != nullptr;
  for (int32_t i = 0; i < p.V; ++i) {
    double *v = p.vec(t, i)->slot;
    const double T = w->cont_sumwgt[i];
    if (T != 0) {
      if (p.ps) {
        v[DODA_MEAN] = p.shift[(size_t)i] + w->cont_mean[i];
        v[DODA_SUMWGT] = T;
        v[DODA_SUM] = w->cont_sum[i];
      }
    } else {
      if (p.geo) w->cont_logmean[i] = missing_std();
      if (p.ps) {
        w->cont_mean[i] = missing_std();
        if (level) w->cont_sum[i] = missing_std();
        v[DODA_MEAN] = missing_std();
        v[DODA_SUMWGT] = 0;
        v[DODA_SUM] = w->cont_sum[i];
      }
    }
    if (p.ps)
      for (int32_t q = 0; q < p.P; ++q) {
        if (Pass::at(w->ps_sumwgt, (size_t)i, (size_t)q, (size_t)p.P) == 0) {
          Pass::at(w->ps_mean, (size_t)i, (size_t)q, (size_t)p.P) = missing_std();
          if (p.geo) Pass::at(w->ps_logmean, (size_t)i, (size_t)q, (size_t)p.P) = missing_std();
        }
        if (s->debug && !level)
          host_log_printf("The mean for iY=%d in thisPS=%d is %g", i, q,
                          p.shift[(size_t)i] + Pass::at(w->ps_mean, (size_t)i, (size_t)q, (size_t)p.P));
      }
    if (p.geo) v[DODA_GEOMEAN] = w->cont_logmean[i];
    if (level && s->debug) host_log_printf("For continuous var domain mean(iY=%d)=%g", i, p.shift[(size_t)i] + w->cont_mean[i]);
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
        missing_aware_divide(&r.ratio, r.num_sum, r.den_sum);
        if (r.stats) r.stats->slot[DODA_MEAN] = r.ratio;
      }
    }
  }
}

// ---- pass two ----

void add_z(Pass &p, double *psu, double *h_sum, double *h_ss, size_t row, int32_t h, int32_t u, double z) {
  if (special(z)) return;
  if (p.clusters) {
    if (psu && u >= 0 && u < p.U) Pass::at(psu, row, (size_t)u, (size_t)p.U) += z;
  } else {
    Pass::at(h_sum, row, (size_t)h, (size_t)p.H) += z;
    Pass::at(h_ss, row, (size_t)h, (size_t)p.H) += z * z;
  }
}

void linearize_continuous(Pass &p, Set &t, const double *row, double a, int32_t h, int32_t u, int32_t s, double delta) {
  InMemoryWork *w = t.w;
  const bool level = t.level != nullptr;
  for (int32_t i = 0; i < p.V; ++i) {
    double y, q;
    if (!value_of(p, row, i, &y, &q)) continue;
    const double W = w->cont_sumwgt[i], ybar = w->cont_mean[i];
    if (special(w->cont_sum[i]) || special(ybar) || special(W) || W <= 0) continue;
    const bool adjusted = level || p.flagged(i);
    const double g = p.geo && q == 1 ? delta * log(y) : 0;
    const double qd = q * delta;
    if (p.ps) {
      double pbar = 0;
      if (adjusted) {
        pbar = w->present_mean ? Pass::at(w->present_mean, (size_t)i, (size_t)s, (size_t)p.P) : 0;
        if (special(pbar)) continue;
      }
      // About the shift K (the means are means of y - K): a constant
      // added to y leaves z as it is; the total's value keeps K (qd - pbar).
      const double ys = Pass::at(w->ps_mean, (size_t)i, (size_t)s, (size_t)p.P), yk = delta * shifted(p, i, y, q);
      const double A = adjusted ? ybar * (qd - pbar) : 0;
      const double z = special(ys) ? missing_std() : (yk - A - ys) * a / W;
      add_z(p, w->mean_z_psu, w->mean_z_h, w->mean_zss_h, (size_t)i, h, u, z);
      if (adjusted && !special(ys))
        add_z(p, w->total_z_psu, w->total_z_h, w->total_zss_h, (size_t)i, h, u,
              a * ((yk - ys) + p.shift[(size_t)i] * (qd - pbar)));
      if (p.geo) {
        const double gs = Pass::at(w->ps_logmean, (size_t)i, (size_t)s, (size_t)p.P), gbar = w->cont_logmean[i];
        const double B = adjusted ? gbar * (qd - pbar) : 0;
        const double e = special(gs) ? missing_std() : (g - gs - B) * a / W;
        add_z(p, w->log_z_psu, w->log_z_h, w->log_zss_h, (size_t)i, h, u, e);
      }
    } else if (p.geo) {
      const double gbar = w->cont_logmean[i];
      const double e = special(gbar) ? missing_std() : qd * a * (g - gbar) / W;
      add_z(p, w->log_z_psu, w->log_z_h, w->log_zss_h, (size_t)i, h, u, e);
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
        const double pbar = w->present_mean ? Pass::at(w->present_mean, (size_t)(p.V + k), (size_t)s, (size_t)p.P) : 0;
        const double phat = w->level_prop[r];
        if (special(pbar) || special(phat)) continue;
        A = (qd - pbar) * phat;
      }
      const double dv = qd * (l == j ? 1 : 0) - ps_;
      add_z(p, w->level_z_psu, w->level_z_h, w->level_zss_h, r, h, u, (dv - A) * a / W);
      if (adjusted) add_z(p, w->level_total_z_psu, w->level_total_z_h, w->level_total_zss_h, r, h, u, a * dv);
    }
  }
}

void linearize_pair(Pass &p, RatioPair *r, const double *row, double a, int32_t h, int32_t u, int32_t s, double delta,
                    bool per_level) {
  if (!r->active || a <= 0 || special(r->ratio)) return;
  // Everything about the sides' shifts: the residual y - R x of a row is
  // (y - Ky) - R (x - Kx) - g with g = dev_y - R dev_x, the sides' means
  // about their shifts (since ybar = R xbar), so no term carries the size of
  // the values.
  double m = 0, o = 0, pbar = 0;
  if (p.ps) {
    const double n = r->ps_wgt[s];
    if (n <= 0) return;
    if (per_level || r->missing_flag) {
      m = r->ps_num[s] / n;
      o = r->ps_den[s] / n;
      pbar = r->ps_present[s] / n;
    } else {
      m = r->ps_num[s];
      o = r->ps_den[s];
    }
  }
  double xn, xd, qn, qd;
  bool bad = false;
  if (!side_value(p, row, r->num_kind, r->num_column, r->num_var, r->num_level, &xn, &qn, &bad)) return;
  if (!side_value(p, row, r->den_kind, r->den_column, r->den_var, r->den_level, &xd, &qd, &bad)) return;
  const double q = qn * qd;
  double kn, kd;
  pair_shifts(p, r, &kn, &kd);
  const double xns = q == 0 ? 0 : (xn - kn) * delta, xds = q == 0 ? 0 : (xd - kd) * delta;
  const double R = r->ratio, X = r->den_sum;
  const double g = r->wgt_sum > 0 ? (r->num_dev_sum - R * r->den_dev_sum) / r->wgt_sum : 0;
  double z;
  if (p.ctx->ratio_in_memory)
    z = a * q * (xns - R * xds - g * delta) / X;
  else if (per_level || r->missing_flag)
    z = a * ((xns - m) - (xds - o) * R - g * (q * delta - pbar)) / X;
  else
    z = a * ((xns - m) - (xds - o) * R) / X;
  if (special(z)) return;
  if (p.clusters) {
    if (u >= 0 && u < p.U) r->z_psu[u] += z;
  } else {
    r->z_h[h] += z;
    r->zss_h[h] += z * z;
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
        for (int32_t k = 0; k < stm.pair_count; ++k) linearize_pair(p, &stm.pairs[k], row, a, h, u, ps, 1, false);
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
              linearize_pair(p, &copies[m], row, a, h, u, ps, delta, true);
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
void centre(Pass &p, const Set &t, double *psu, double *h_sum, double *h_ss, size_t row, int32_t j, bool require_two) {
  if (!h_sum) return;
  if (p.clusters) {
    if (!psu) return;
    const uint8_t *seen = psus_of_column(p, t, j);
    for (int32_t u = 0; u < p.U; ++u) {
      if (seen && !seen[u]) continue;
      const int32_t h = p.stratum_of_psu(u);
      const double n = h >= 0 && h < p.H ? units(p, t, j, h) : 0;
      if (n > 0) Pass::at(h_sum, row, (size_t)h, (size_t)p.H) += Pass::at(psu, row, (size_t)u, (size_t)p.U) / n;
    }
    for (int32_t u = 0; u < p.U; ++u) {
      if (seen && !seen[u]) continue;
      const int32_t h = p.stratum_of_psu(u);
      if (h < 0 || h >= p.H || (require_two && units(p, t, j, h) <= 1)) continue;
      const double d = Pass::at(psu, row, (size_t)u, (size_t)p.U) - Pass::at(h_sum, row, (size_t)h, (size_t)p.H);
      Pass::at(h_ss, row, (size_t)h, (size_t)p.H) += d * d;
    }
  } else {
    for (int32_t h = 0; h < p.H; ++h) {
      const double n = units(p, t, j, h);
      if (n <= 1) continue;
      const double z = Pass::at(h_sum, row, (size_t)h, (size_t)p.H);
      double &ss = Pass::at(h_ss, row, (size_t)h, (size_t)p.H);
      if (!special(z) && !special(ss)) ss -= z * z / n;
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

void finish_pair(Pass &p, RatioPair *r, bool level) {
  ProcContext *ctx = p.ctx;
  if (!r->active) return;
  // Stratum means and centred sums of squares of the PSU sums.
  if (p.clusters) {
    // PSUs that no row of the pair reached are not units of the pair.
    for (int32_t u = 0; u < p.U; ++u) {
      const int32_t h = p.stratum_of_psu(u);
      if (h < 0 || h >= p.H || !r->psu_seen[0][u]) continue;
      const double m = r->units_h[h];
      if (m > 0) r->z_h[h] += r->z_psu[u] / m;
    }
    if (!special(r->ratio))
      for (int32_t u = 0; u < p.U; ++u) {
        const int32_t h = p.stratum_of_psu(u);
        if (h < 0 || h >= p.H || !r->psu_seen[0][u]) continue;
        const double d = r->z_psu[u] - r->z_h[h];
        r->zss_h[h] += d * d;
      }
  } else {
    for (int32_t h = 0; h < p.H; ++h) {
      const double m = r->units_h[h];
      if (m > 1 && !special(r->ratio) && !special(r->z_h[h]) && !special(r->zss_h[h]))
        r->zss_h[h] -= r->z_h[h] * r->z_h[h] / m;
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
      centre(p, t, w->mean_z_psu, w->mean_z_h, w->mean_zss_h, (size_t)i, i, true);
      v[DODA_VAR] += variance_sum(p, t, w->mean_zss_h, (size_t)i, i);
      if (adjusted) {
        centre(p, t, w->total_z_psu, w->total_z_h, w->total_zss_h, (size_t)i, i, true);
        v[DODA_VARSUM] += variance_sum(p, t, w->total_zss_h, (size_t)i, i);
      }
    }
    if (p.geo && !special(w->cont_logmean[i])) {
      centre(p, t, w->log_z_psu, w->log_z_h, w->log_zss_h, (size_t)i, i, true);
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
        centre(p, t, w->level_z_psu, w->level_z_h, w->level_zss_h, r, j, true);
        v[DODA_VAR] += variance_sum(p, t, w->level_zss_h, r, j);
        if (adjusted) {
          centre(p, t, w->level_total_z_psu, w->level_total_z_h, w->level_total_zss_h, r, j, true);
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
      for (int32_t k = 0; pairs && k < st.pair_count; ++k) finish_pair(p, &pairs[k], t.level != nullptr);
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
// where none).
void level_values(Pass &p, int32_t d, const double *row, double a, int32_t k, int32_t s, double *z) {
  ProcContext *ctx = p.ctx;
  const int32_t L = ctx->domain_level_counts[d];
  for (int32_t j = 0; j < L; ++j) {
    const DomainLevel &lv = ctx->domain_levels[d][j];
    const InMemoryWork *w = lv.inmem;
    for (int32_t i = 0; i < p.V; ++i) {
      double &out = z[(size_t)j * (size_t)p.V + (size_t)i];
      out = missing_std();
      if (!w) continue;
      double y, q;
      if (!value_of(p, row, i, &y, &q)) continue;
      if (special(w->cont_mean[i]) || special(w->cont_sumwgt[i]) || w->cont_sumwgt[i] <= 0) continue;
      const double delta = j == k ? q : 0;  // a missing value leaves the row out of every level
      const double pbar = Pass::at(w->present_mean, (size_t)i, (size_t)s, (size_t)p.P);
      const double ys = Pass::at(w->ps_mean, (size_t)i, (size_t)s, (size_t)p.P);
      if (special(pbar) || special(ys)) continue;
      const double ybar = w->cont_mean[i], W = w->cont_sumwgt[i];
      out = a * (delta * shifted(p, i, y, q) - ybar * (q * delta - pbar) - ys) / W;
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
  // Per level, variable and stratum: the count, mean and sum of squared
  // deviations of its values z (a running mean, so that a level whose
  // values in the stratum lie far from its mean keeps their digits) and the
  // rows without a value (without clusters); per request and stratum its rows;
  // per request and PSU: its rows, its rows without a value of each variable
  // and the levels of its rows (two at most are kept; -2 marks a third).  A
  // row without a level of the request (a missing DOMAIN value) takes no
  // part in it, as in the Domain table.
  std::vector<double> zn(levels * (size_t)V * H, 0), zmean(levels * (size_t)V * H, 0), zss(levels * (size_t)V * H, 0),
      missing(levels * (size_t)V * H, 0);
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
      if (p.clusters && !(w->mean_z_psu = p.doubles((size_t)V * U))) return ctx->rc;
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
        // y less the level's mean K + LINDEV (+ LINDEV_LO), that mean to
        // twice the precision: no digit of y - mean is lost to a K far away.
        const TwiceDouble mean = two_sum(p.shift[(size_t)i], v[DODA_LINDEV]);
        const double z = a * ((y - mean.hi) - (mean.lo + v[DODA_LINDEV_LO])) / v[DODA_SUMWGT];
        if (p.clusters) {
          Pass::at(w->mean_z_psu, (size_t)i, (size_t)u, U) += z;
        } else {
          Pass::at(w->mean_z_h, (size_t)i, (size_t)h, H) += z;
          const double n = at(zn, level, i, (size_t)h) += 1;
          double &m = at(zmean, level, i, (size_t)h);
          const double delta = z - m;
          m += delta / n;
          at(zss, level, i, (size_t)h) += delta * (z - m);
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
      std::vector<double> n_h(H, 0), za(H, 0), zb(H, 0);
      if (p.clusters) {
        // The stratum means of the PSU sums over the pair's units.
        for (int32_t u = 0; u < p.U; ++u) {
          const int32_t h = p.stratum_of_psu(u);
          if (h < 0 || h >= p.H || !psu_counts(d, a, b, i, u)) continue;
          n_h[(size_t)h] += 1;
          za[(size_t)h] += Pass::at(wa->mean_z_psu, (size_t)i, (size_t)u, U);
          zb[(size_t)h] += Pass::at(wb->mean_z_psu, (size_t)i, (size_t)u, U);
        }
        for (size_t h = 0; h < H; ++h)
          if (n_h[h] > 0) {
            za[h] /= n_h[h];
            zb[h] /= n_h[h];
          }
        for (int32_t u = 0; u < p.U; ++u) {
          const int32_t h = p.stratum_of_psu(u);
          if (h < 0 || h >= p.H || n_h[(size_t)h] <= 1 || !psu_counts(d, a, b, i, u)) continue;
          cell.cross_h[i][h] += (Pass::at(wa->mean_z_psu, (size_t)i, (size_t)u, U) - za[(size_t)h]) *
                                (Pass::at(wb->mean_z_psu, (size_t)i, (size_t)u, U) - zb[(size_t)h]);
        }
      } else {
        // Levels share no observation: only a level with itself has
        // products of its own; the centring brings in the stratum sums.  A
        // level's own: sum z^2 - (sum z)^2 / n over its m values and n - m
        // zeros, m2 + zbar^2 m (n - m) / n, with m2 its values' sum of
        // squared deviations from their mean zbar.
        for (size_t h = 0; h < H; ++h) {
          const double n =
              rows_h[(size_t)d * H + h] - at(missing, la, i, h) - (a == b ? 0 : at(missing, lb, i, h));
          n_h[h] = n;
          if (n <= 1) continue;
          if (a == b) {
            const double m = at(zn, la, i, h), zbar = at(zmean, la, i, h);
            cell.cross_h[i][h] = at(zss, la, i, h) + zbar * zbar * m * (n - m) / n;
          } else {
            cell.cross_h[i][h] =
                -Pass::at(wa->mean_z_h, (size_t)i, h, H) * Pass::at(wb->mean_z_h, (size_t)i, h, H) / n;
          }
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
  // without clusters the per-observation cross-products come from one pass.
  const int32_t V = p.V;
  const size_t H = (size_t)p.H, U = (size_t)p.U;
  double *row = s->row;
  if (!p.clusters) {
    int32_t st = host_utilfile_seek(s->store_file, 0);
    if (st < 0) return host_failure(ctx, st);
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
        z.assign((size_t)L * (size_t)V, 0);
        level_values(p, d, row, a, k, ps, z.data());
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
  each_covariance_cell(ctx, [&](int32_t, DomainCovCell &c, const InMemoryWork *wa, const InMemoryWork *wb) {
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
        for (int32_t u = 0; u < p.U; ++u) {
          const int32_t h = p.stratum_of_psu(u);
          if (h < 0 || h >= p.H || n_h(h) <= 1) continue;
          if (seen && !seen[(size_t)i * U + (size_t)u]) continue;
          const double da = Pass::at(wa->mean_z_psu, (size_t)i, (size_t)u, U) - Pass::at(wa->mean_z_h, (size_t)i, (size_t)h, H);
          const double db = Pass::at(wb->mean_z_psu, (size_t)i, (size_t)u, U) - Pass::at(wb->mean_z_h, (size_t)i, (size_t)h, H);
          c.cross_h[i][h] += da * db;
        }
      } else {
        for (int32_t h = 0; h < p.H; ++h) {
          const double n = n_h(h);
          if (n <= 1) continue;
          const double za = Pass::at(wa->mean_z_h, (size_t)i, (size_t)h, H), zb = Pass::at(wb->mean_z_h, (size_t)i, (size_t)h, H);
          if (!special(za) && !special(zb) && !special(c.cross_h[i][h])) c.cross_h[i][h] -= za * zb / n;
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
