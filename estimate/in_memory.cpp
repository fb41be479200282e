// The in-memory estimation of the whole sample from the store's StoreRow
// file: post-stratified weights, means and totals with their post-stratified
// Taylor variances, and geometric means (the mean of the logarithms with its
// Taylor variance, turned into the geometric mean, its standard error and
// limits).  Two passes over the file: weights and means, then the linearized
// values per PSU or per stratum.
#include <math.h>
#include <string.h>

#include "estimate/doda_vector.h"
#include "estimate/in_memory.h"
#include "frame/missing_values.h"
#include "frame/return_codes.h"
#include "numeric/exp_pow.h"
#include "numeric/tdist.h"
#include "replicate/design_context.h"
#include "replicate/in_memory_store.h"
#include "replicate/store.h"

namespace {

// The natural logarithm of the largest finite double; exp of anything above it overflows, so
// finalize returns missing values instead.
constexpr double kLogMax = 709.782712893384;
// About the square root of the largest double: two factors no larger than this multiply without
// overflow.
constexpr double kProductBound = 1.3407807929942596e154;

// The state both passes and finalize share. The work arrays hang off w, and one that the requested
// options do not need stays null.
struct Pass {
  ProcContext *ctx;
  InMemoryStore *s;
  InMemoryWork *w;
  // V counts the continuous variables, H the strata (at least 1), U the PSU levels and P the
  // poststrata; they are the dimensions of the work arrays.
  int32_t V = 0, H = 1, U = 0, P = 0;
  // mismatch is set where the store has more stratum or cluster levels than the context counts;
  // PSUs without a stratum are then skipped instead of being an error.
  bool strata = false, clusters = false, ps = false, geo = false, mismatch = false;
  int32_t rows = 0;  // rows of the store's file after pass one

  // Takes zero-filled memory from the group's pool. An empty request is raised to 8 bytes, so that
  // a null result means failure. The running sums and the null tests on the work arrays rely on
  // the zero fill.
  void *alloc(size_t bytes) {
    if (bytes == 0) bytes = 8;
    void *p = host_pool_alloc(ctx->group_pool, bytes, 0x3006);
    if (!p) {
      host_report_no_memory((int64_t)bytes);
      ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
      return nullptr;
    }
    memset(p, 0, bytes);
    return p;
  }
  double *doubles(size_t n) { return static_cast<double *>(alloc(sizeof(double) * n)); }
  // A flagged variable keeps its rows with a missing value, as value 0 with indicator q = 0; for
  // other variables such a row is dropped.
  bool flagged(int32_t i) const { return s->continuous_missing && s->continuous_missing[i]; }
  // Row-major with n columns per variable; the product is taken in size_t so that large designs do
  // not overflow 32 bits.
  double &at(double *a, int32_t i, int32_t j, int32_t n) const { return a[(size_t)i * (size_t)n + (size_t)j]; }
};

// Folds x with weight a into a weighted mean whose weight so far is T, so T must be raised after
// the call, not before. With T = 2, mean 10, a = 2 and x = 20, r is 1 and the mean becomes 30 / 2
// = 15. With T = 0 the old mean is ignored.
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

// Stops at the first failed allocation. Without continuous variables it succeeds with all arrays
// null, which is harmless because the loops over variables then do not run.
bool allocate(Pass &p) {
  InMemoryWork *w = p.w;
  const size_t V = (size_t)p.V, H = (size_t)p.H, U = (size_t)p.U, P = (size_t)p.P;
  if (V == 0) return true;
  if (!(w->cont_mean = p.doubles(V)) || !(w->cont_sum = p.doubles(V)) || !(w->cont_sumwgt = p.doubles(V))) return false;
  if (p.geo && !(w->cont_logmean = p.doubles(V))) return false;
  if (p.ps) {
    if (!(w->ps_mean = p.doubles(V * P)) || !(w->ps_sumwgt = p.doubles(V * P))) return false;
    if (p.geo && !(w->ps_logmean = p.doubles(V * P))) return false;
    if (p.ctx->nomcar && (!(w->present_mean = p.doubles(V * P)) || !(w->present_sumwgt = p.doubles(V * P)))) return false;
    if (!(w->mean_z_h = p.doubles(V * H)) || !(w->mean_zss_h = p.doubles(V * H))) return false;
    if (!(w->total_z_h = p.doubles(V * H)) || !(w->total_zss_h = p.doubles(V * H))) return false;
    if (p.clusters && (!(w->mean_z_psu = p.doubles(V * U)) || !(w->total_z_psu = p.doubles(V * U)))) return false;
  }
  if (p.geo) {
    if (!(w->log_z_h = p.doubles(V * H)) || !(w->log_zss_h = p.doubles(V * H))) return false;
    if (p.clusters && !(w->log_z_psu = p.doubles(V * U))) return false;
  }
  // finalize adds its variances to these slots with +=, so a value left in them would be counted
  // in.
  for (int32_t i = 0; i < p.V; ++i) {
    double *v = p.ctx->column_stats[i].slot;
    if (p.ps) v[DODA_VAR] = v[DODA_VARSUM] = 0;
    if (p.geo) v[DODA_GMSTDERR] = 0;
  }
  return true;
}

// The value of continuous variable i in the row: q = 0 for a flagged variable's
// missing value; false when the row does not count for the variable.
bool value_of(const Pass &p, const double *row, int32_t i, double *y, double *q) {
  *y = row[p.s->continuous_vars.first_column + i];
  *q = 1;
  if (is_special_value(*y)) {
    if (!p.flagged(i)) return false;
    *y = 0;
    *q = 0;
  }
  return true;
}

// Forms the weighted sums and running means, overall and per poststratum. With post-stratification
// it also writes each kept row, with its adjusted weight, to a new file that becomes the input of
// pass two.
int32_t pass_one(Pass &p) {
  ProcContext *ctx = p.ctx;
  InMemoryStore *s = p.s;
  InMemoryWork *w = p.w;
  double *row = s->row;
  for (int32_t r = 0; r < s->rows_used; ++r) {
    memset(row, 0, (size_t)s->row_bytes);
    host_utilfile_read(s->store_file, row, s->row_bytes);
    const double wt = row[0], f = row[1];
    if (is_special_value(wt) || is_special_value(f) || wt * f <= 0) continue;
    double a = wt * f;
    int32_t q_s = -1;
    if (p.ps) {
      const double sv = row[s->poststrata_vars.first_column];
      q_s = (int32_t)sv;
      // The level indexes the factor and poststratum arrays, so one outside 0 to P - 1 ends the
      // estimation with an error.
      if (q_s < 0 || q_s >= p.P) {
        host_issue_message(836, 2375, p.strata ? (int32_t)row[s->strata_vars.first_column] : 0,
                           p.clusters ? (int32_t)row[s->cluster_vars.first_column] : -1);
        return ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
      }
      const double factor = s->adjust_factors[q_s];
      // A poststratum without a factor drops its rows from the sums and also from the rewritten
      // file, so pass two does not see them.
      if (is_special_value(factor)) continue;
      // For example, factor 1.5, weight 2 and frequency 3 give a = 9; pass two takes this product
      // as the row's whole weight.
      a = factor * wt * f;
      row[s->adjusted_weight_column] = a;
      host_utilfile_write(ctx->poststrat_row_file, row, s->row_bytes);
      ++p.rows;
    }
    for (int32_t i = 0; i < p.V; ++i) {
      double y, q;
      if (!value_of(p, row, i, &y, &q)) continue;
      double g = 0;
      if (p.geo && q == 1) {
        // The logarithm needs a positive value. A flagged missing value, held as 0, does not come
        // here because its q is 0.
        if (!(y > 0)) {
          host_issue_message(625, 3310);
          if (ctx->by_count > 0) ctx->skip_group = 1;
          return ctx->rc = int_max(ctx->rc, RC_DATA_ERROR);
        }
        g = log(y);
      }
      if (p.ps) {
        // T is a reference to the poststratum's weight before this row. The means below all need
        // that old value, so T is raised after the last of them.
        double &T = p.at(w->ps_sumwgt, i, q_s, p.P);
        // The weight here is a, not q * a: a flagged missing value counts as 0 with full weight.
        // Values 10 and missing at equal weights give 5 here, while the overall mean below stays
        // 10.
        running_mean(&p.at(w->ps_mean, i, q_s, p.P), T, a, y);
        if (p.geo) running_mean(&p.at(w->ps_logmean, i, q_s, p.P), T, a, g);
        if (p.flagged(i) && w->present_mean) {
          // The mean of the indicator q is the weighted share of the poststratum that has a value:
          // weight 3 present and 1 missing give 0.75.
          running_mean(&p.at(w->present_mean, i, q_s, p.P), T, a, q);
          p.at(w->present_sumwgt, i, q_s, p.P) += q * a;
        }
        T += a;
      }
      const double qa = q * a, T = w->cont_sumwgt[i];
      // A row of zero weight would not move a mean that already has weight. Before the first
      // weight it sets the mean to 0, which the first weighted row replaces since T is still 0.
      if (qa != 0 || T == 0) {
        running_mean(&w->cont_mean[i], T, qa, y);
        if (p.geo) running_mean(&w->cont_logmean[i], T, qa, g);
      }
      w->cont_sum[i] += qa * y;
      w->cont_sumwgt[i] += qa;
    }
  }
  return ctx->rc;
}

// Turns pass one's sums into results and marks empty cells missing. It must run before pass two,
// which reads the means and the file put in place here.
void end_of_pass_one(Pass &p) {
  ProcContext *ctx = p.ctx;
  InMemoryStore *s = p.s;
  InMemoryWork *w = p.w;
  if (p.ps) {
    // The store takes over the rewritten file and the context's pointer is cleared, so one owner
    // remains. From here on the rows' weights come from the adjusted weight column.
    host_utilfile_close(s->store_file, 1);
    s->store_file = ctx->poststrat_row_file;
    ctx->poststrat_row_file = nullptr;
    s->adjusted_weights_stored = 1;
  }
  for (int32_t i = 0; i < p.V; ++i) {
    double *v = ctx->column_stats[i].slot;
    const double T = w->cont_sumwgt[i];
    if (T != 0) {
      if (p.ps) {
        v[DODA_MEAN] = w->cont_mean[i];
        v[DODA_SUMWGT] = T;
        v[DODA_SUM] = w->cont_sum[i];
      }
    } else {
      if (p.geo) w->cont_logmean[i] = missing_std();
      if (p.ps) {
        w->cont_mean[i] = missing_std();
        v[DODA_MEAN] = missing_std();
        v[DODA_SUMWGT] = 0;
        v[DODA_SUM] = w->cont_sum[i];
      }
    }
    if (p.ps)
      for (int32_t q = 0; q < p.P; ++q) {
        // A poststratum without weight has no mean; the missing mark makes the linearized values
        // formed from it missing, and accumulate drops those.
        if (p.at(w->ps_sumwgt, i, q, p.P) == 0) {
          p.at(w->ps_mean, i, q, p.P) = missing_std();
          if (p.geo) p.at(w->ps_logmean, i, q, p.P) = missing_std();
        }
        if (s->debug) host_log_printf("The mean for iY=%d in thisPS=%d is %g", i, q, p.at(w->ps_mean, i, q, p.P));
      }
    // The slot holds the mean of the logarithms until finalize replaces it with the exponential.
    if (p.geo) v[DODA_GEOMEAN] = w->cont_logmean[i];
  }
}

// With clusters the values are summed per PSU, and centre forms the stratum figures later. Without
// clusters each row is a unit, so its value and its square go straight to the stratum.
void accumulate(Pass &p, double *psu, double *h_sum, double *h_ss, int32_t i, int32_t h, int32_t u, double z) {
  if (is_special_value(z)) return;
  if (p.clusters) {
    if (psu && u >= 0 && u < p.U) p.at(psu, i, u, p.U) += z;
  } else {
    p.at(h_sum, i, h, p.H) += z;
    p.at(h_ss, i, h, p.H) += z * z;
  }
}

// Forms one row's linearized values from pass one's finished means. Without post-stratification it
// serves the geometric mean alone.
void linearize_continuous(Pass &p, const double *row, double a, int32_t h, int32_t u, int32_t q_s) {
  InMemoryWork *w = p.w;
  for (int32_t i = 0; i < p.V; ++i) {
    double y, q;
    if (!value_of(p, row, i, &y, &q)) continue;
    const double W = w->cont_sumwgt[i], ybar = w->cont_mean[i];
    if (is_special_value(w->cont_sum[i]) || is_special_value(ybar) || is_special_value(W) || W <= 0) continue;
    const bool adjusted = p.flagged(i);
    const double g = p.geo && q == 1 ? log(y) : 0;
    if (p.ps) {
      double pbar = 0;
      if (adjusted) {
        pbar = w->present_mean ? p.at(w->present_mean, i, q_s, p.P) : 0;
        if (is_special_value(pbar)) continue;
      }
      const double ys = p.at(w->ps_mean, i, q_s, p.P);
      // For a flagged variable the mean is a ratio of two estimated totals, so ybar times the
      // indicator's own residual is taken off. With ybar = 10, pbar = 0.75 and ys = 7.5, a missing
      // value gives 0 + 7.5 - 7.5 = 0.
      const double A = adjusted ? ybar * (q - pbar) : 0;
      // For an unflagged variable A is 0: y = 12 in a poststratum of mean 10, with a = 3 and W =
      // 60, gives 2 * 3 / 60 = 0.1.
      const double z = is_special_value(ys) ? missing_std() : (q * y - A - ys) * a / W;
      accumulate(p, w->mean_z_psu, w->mean_z_h, w->mean_zss_h, i, h, u, z);
      // The total's values have neither the ratio term nor the division by W. They are gathered
      // for flagged variables only; for the others finalize derives the total's variance from the
      // mean's.
      if (adjusted && !is_special_value(ys)) accumulate(p, w->total_z_psu, w->total_z_h, w->total_zss_h, i, h, u, a * (q * y - ys));
      if (p.geo) {
        const double gs = p.at(w->ps_logmean, i, q_s, p.P), gbar = w->cont_logmean[i];
        const double B = adjusted ? gbar * (q - pbar) : 0;
        const double e = is_special_value(gs) ? missing_std() : (g - gs - B) * a / W;
        accumulate(p, w->log_z_psu, w->log_z_h, w->log_zss_h, i, h, u, e);
      }
    } else if (p.geo) {
      const double gbar = w->cont_logmean[i];
      const double e = is_special_value(gbar) ? missing_std() : q * a * (g - gbar) / W;
      accumulate(p, w->log_z_psu, w->log_z_h, w->log_zss_h, i, h, u, e);
    }
  }
}

// Reads the rows again from the start and adds up their linearized values; pass one must have
// finished, since every value is a deviation from a final mean.
int32_t pass_two(Pass &p) {
  ProcContext *ctx = p.ctx;
  InMemoryStore *s = p.s;
  int32_t st = host_utilfile_seek(s->store_file, 0);
  if (st < 0) return host_failure(ctx, st);
  double *row = s->row;
  // After post-stratification the file holds the rows written in pass one.
  for (int32_t r = 0; r < p.rows; ++r) {
    memset(row, 0, (size_t)s->row_bytes);
    host_utilfile_read(s->store_file, row, s->row_bytes);
    const double a = s->adjusted_weights_stored ? row[s->adjusted_weight_column] : row[0];
    if (is_special_value(a) || a <= 0) continue;
    const int32_t h = p.strata ? (int32_t)row[s->strata_vars.first_column] : 0;
    const int32_t u = p.clusters ? (int32_t)row[s->cluster_vars.first_column] : -1;
    int32_t q_s = -1;
    if (p.ps) {
      q_s = (int32_t)row[s->poststrata_vars.first_column];
      if (q_s < 0 || q_s >= p.P) {
        host_issue_message(836, 2375, h, u);
        return ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
      }
    }
    // A PSU with a negative stratum is left out here; where the level counts agree,
    // estimate_in_memory has already rejected such a PSU.
    if (p.mismatch && p.clusters && p.strata && s->cluster_stratum && u >= 0 && u < s->cluster_levels &&
        s->cluster_stratum[u] < 0)
      continue;
    if (h < 0 || h >= p.H) continue;
    linearize_continuous(p, row, a, h, u, q_s);
  }
  return ctx->rc;
}

// The full sample's unit count of continuous column i in stratum h.
double units(const Pass &p, int32_t i, int32_t h) {
  const ProcContext *ctx = p.ctx;
  const double *v = p.strata && ctx->stratum_stats ? ctx->stratum_stats[(size_t)h * (size_t)ctx->column_count + (size_t)i].slot
                                                   : ctx->column_stats[i].slot;
  // For a flagged variable the units without a value count too, because they enter the variance
  // with q = 0.
  double n = p.clusters ? v[DODA_NCLU] + (p.flagged(i) ? v[DODA_NCLU_EMPTY] : 0)
                        : v[DODA_NOBS] + (p.flagged(i) ? v[DODA_NMISS] : 0);
  return is_special_value(n) ? 0 : n;
}

double fraction(const Pass &p, int32_t i, int32_t h) {
  const ProcContext *ctx = p.ctx;
  const double *v = p.strata && ctx->stratum_stats ? ctx->stratum_stats[(size_t)h * (size_t)ctx->column_count + (size_t)i].slot
                                                   : ctx->column_stats[i].slot;
  const double f = v[DODA_FRACTION];
  // A missing sampling fraction is taken as 0, which leaves out the finite population correction.
  return is_special_value(f) ? 0 : f;
}

// Gives 0 for an unstratified design and -1 where the map does not cover the PSU; the callers skip
// a negative stratum.
int32_t stratum_of_psu(const Pass &p, int32_t u) {
  if (!p.strata) return 0;
  if (p.s->cluster_stratum && u < p.s->cluster_levels) return p.s->cluster_stratum[u];
  return -1;
}

// Turns the sums of pass two into sums of squared deviations within strata. It updates the arrays
// in place, so it may run once per variable and set of arrays, before variance_sum.
void centre(Pass &p, double *psu, double *h_sum, double *h_ss, int32_t i) {
  if (!psu && !h_sum) return;
  if (p.clusters) {
    for (int32_t u = 0; u < p.U; ++u) {
      const int32_t h = stratum_of_psu(p, u);
      const double n = h >= 0 && h < p.H ? units(p, i, h) : 0;
      // With clusters h_sum collects the mean of the PSU totals, not their sum, and the loop after
      // this needs it complete. PSU totals 1 and 3 give mean 2 and a sum of squares of 2.
      if (n > 0) p.at(h_sum, i, h, p.H) += p.at(psu, i, u, p.U) / n;
    }
    for (int32_t u = 0; u < p.U; ++u) {
      const int32_t h = stratum_of_psu(p, u);
      if (h < 0 || h >= p.H || units(p, i, h) <= 1) continue;
      const double d = p.at(psu, i, u, p.U) - p.at(h_sum, i, h, p.H);
      p.at(h_ss, i, h, p.H) += d * d;
    }
  } else {
    for (int32_t h = 0; h < p.H; ++h) {
      const double n = units(p, i, h);
      // A stratum with one unit has no variation to measure, and variance_sum passes over it as
      // well.
      if (n <= 1) continue;
      const double z = p.at(h_sum, i, h, p.H);
      // The shortcut for rows as units: values 1 and 3 have squares summing to 10, and 10 - 16 / 2
      // = 2.
      p.at(h_ss, i, h, p.H) -= z * z / n;
    }
  }
}

double variance_sum(const Pass &p, const double *h_ss, int32_t i) {
  double v = 0;
  for (int32_t h = 0; h < p.H; ++h) {
    const double n = units(p, i, h);
    if (n <= 1) continue;
    // With n = 2, fraction 0.1 and sum of squares 2 the stratum adds 2 * 0.9 / 1 * 2 = 3.6.
    v += n * (1 - fraction(p, i, h)) / (n - 1) * p.at(const_cast<double *>(h_ss), i, h, p.H);
  }
  return v;
}

// Turns the linearized sums into variances, then into the derived statistics. The variance slots
// must be filled before evaluate_statistic runs, and the geometric mean stays on the log scale
// until its limits are formed.
void finalize(Pass &p) {
  ProcContext *ctx = p.ctx;
  InMemoryWork *w = p.w;
  const double alpha = ctx->alpha;
  for (int32_t i = 0; i < p.V; ++i) {
    double *v = ctx->column_stats[i].slot;
    const bool adjusted = p.flagged(i);
    if (p.ps) {
      centre(p, w->mean_z_psu, w->mean_z_h, w->mean_zss_h, i);
      v[DODA_VAR] += variance_sum(p, w->mean_zss_h, i);
      if (adjusted) {
        centre(p, w->total_z_psu, w->total_z_h, w->total_zss_h, i);
        v[DODA_VARSUM] += variance_sum(p, w->total_zss_h, i);
      }
    }
    const bool geo_ok = p.geo && !is_special_value(w->cont_logmean[i]);
    if (geo_ok) {
      centre(p, w->log_z_psu, w->log_z_h, w->log_zss_h, i);
      v[DODA_GMSTDERR] += variance_sum(p, w->log_zss_h, i);
    }
    if (p.ps) {
      // Without degrees of freedom, or with a missing mean, weight or variance, neither variance
      // is reported; the sum from pass one stays.
      if (is_special_value(v[DODA_SUMWGT]) || is_special_value(v[DODA_VAR]) || is_special_value(v[DODA_MEAN]) ||
          v[DODA_DF] == 0) {
        v[DODA_VAR] = v[DODA_VARSUM] = missing_std();
      } else {
        if (v[DODA_SUMWGT] > kProductBound || fabs(v[DODA_MEAN]) > kProductBound)
          v[DODA_SUM] = missing_std();
        else
          missing_aware_multiply(&v[DODA_SUM], v[DODA_SUMWGT], v[DODA_MEAN]);
        // With the poststratified weight total held fixed, the total's variance is SUMWGT squared
        // times the mean's. The two multiplications are checked in turn for overflow: weight 100
        // and variance 0.04 give 4, then 400.
        if (!adjusted) {
          double inner;
          if (v[DODA_SUMWGT] > kProductBound || v[DODA_VAR] > kProductBound) {
            v[DODA_VARSUM] = missing_std();
          } else {
            missing_aware_multiply(&inner, v[DODA_SUMWGT], v[DODA_VAR]);
            if (is_special_value(inner) || inner > kProductBound)
              v[DODA_VARSUM] = missing_std();
            else
              missing_aware_multiply(&v[DODA_VARSUM], v[DODA_SUMWGT], inner);
          }
        }
      }
      const int32_t mode = p.clusters ? 1 : 0;  // units are PSUs with clusters
      // Each code is paired with the probability of its limit, or 0 where it has none: alpha =
      // 0.05 gives 0.975 and 0.025 for two-sided limits, 0.95 and 0.05 for one-sided ones.
      const struct {
        int32_t code;
        double x;
      } steps[] = {{DODA_STDDEV, 0},          {DODA_STDERR, 0},         {DODA_CV, 0},
                   {DODA_CVSUM, 0},           {DODA_T, 0},              {DODA_PROBT, 0},
                   {DODA_UPPERCLMEAN, 1 - alpha / 2}, {DODA_CLM, alpha / 2}, {DODA_UPPERCLSUM, 1 - alpha / 2},
                   {DODA_CLSUM, alpha / 2},   {DODA_UCLM, 1 - alpha},   {DODA_LCLM, alpha},
                   {DODA_UCLSUM, 1 - alpha},  {DODA_LCLSUM, alpha}};
      for (const auto &st : steps) evaluate_statistic(st.code, st.x, &ctx->column_stats[i], COLKIND_CONTINUOUS, mode);
    }
    if (p.geo) {
      const double m = v[DODA_GEOMEAN];
      // Without a log mean, or with one whose exponential overflows, every requested geometric
      // statistic becomes missing.
      if (is_special_value(m) || m > kLogMax) {
        for (int32_t k = 0; k < ctx->geo_code_count; ++k) v[ctx->geo_codes[k]] = missing_std();
        continue;
      }
      double s = v[DODA_GMSTDERR];
      // Up to here the slot held the variance of the log mean; s is its standard error.
      s = is_special_value(s) || s < 0 ? missing_std() : sqrt(s);
      v[DODA_GMSTDERR] = s;
      const struct {
        double prob;
        int32_t slot;
      } limits[] = {{alpha / 2, DODA_GMCLM}, {1 - alpha / 2, DODA_UPPERCLGM}, {alpha, DODA_LGMCLM}, {1 - alpha, DODA_UGMCLM}};
      // The limits are formed around the log mean and then exponentiated, so they are not
      // symmetric about the geometric mean.
      for (const auto &l : limits) {
        const double L = is_special_value(s) ? missing_std() : t_confidence_limit(l.prob, v[DODA_DF], m, s);
        v[l.slot] = is_special_value(L) || L > kLogMax ? missing_std() : exp_with_overflow_trap(L);
      }
      const double G = exp(m);
      v[DODA_GEOMEAN] = G;
      double ss, gg, prod;
      missing_aware_multiply(&ss, s, s);
      missing_aware_multiply(&gg, G, G);
      missing_aware_multiply(&prod, ss, gg);
      // By the delta method the standard error is G * s: s = 0.1 and G = 20 give sqrt(0.01 * 400)
      // = 2.
      v[DODA_GMSTDERR] = is_special_value(prod) ? prod : sqrt(prod);
    }
  }
}

}  // namespace

extern "C" {

// Checks the store against the context, then runs pass one, the hand-over of the file, pass two
// and finalize in that order. Warnings let it go on; a worse code ends it.
int32_t estimate_in_memory(ProcContext *ctx) {
  InMemoryStore *s = ctx->store;
  if (!s || !s->store_file) return ctx->rc;
  Pass p{ctx, s, nullptr};
  p.V = ctx->continuous_count;
  p.ps = ctx->poststrata_opts != 0;
  p.geo = ctx->geometric_requested != 0;
  // A store with fewer levels than the context counts is an error, while one with more is accepted
  // and the arrays are sized to the larger count.
  if (ctx->stratum_count > s->stratum_levels) {
    host_issue_message(625, 750);
    return ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
  }
  if (ctx->psu_count > s->cluster_levels) {
    host_issue_message(625, 751);
    return ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
  }
  p.mismatch = s->stratum_levels > ctx->stratum_count || s->cluster_levels > ctx->psu_count;
  p.H = s->stratum_levels > ctx->stratum_count ? s->stratum_levels : ctx->stratum_count;
  // An unstratified design is treated as a single stratum 0.
  if (p.H < 1) p.H = 1;
  p.U = s->cluster_levels > ctx->psu_count ? s->cluster_levels : ctx->psu_count;
  p.strata = s->stratum_levels > 0 || ctx->stratum_count > 0;
  p.clusters = ctx->psu_count > 0;
  p.P = s->poststratum_levels;
  int32_t st = host_utilfile_seek(s->store_file, 0);
  if (st < 0) return host_failure(ctx, st);
  // Columns are addressed by position in the row, so the store and the context must agree on the
  // number of variables.
  if (p.V != s->continuous_count || ctx->categorical_count != s->categorical_count) {
    host_issue_message(625, 3300);
    return ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
  }
  if (!(p.w = static_cast<InMemoryWork *>(p.alloc(sizeof(InMemoryWork))))) return ctx->rc;
  ctx->full_sample_work = p.w;
  if (!allocate(p)) {
    host_issue_message(625, 60);
    return ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
  }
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
  // With post-stratification pass one counts the rows it writes; otherwise pass two reads the
  // whole file again.
  p.rows = p.ps ? 0 : s->rows_used;
  // On failure the new file still belongs to the context and is closed here; after end_of_pass_one
  // the store holds it.
  if (pass_one(p) > RC_WARNING || ctx->skip_group) {
    if (ctx->poststrat_row_file) {
      host_utilfile_close(ctx->poststrat_row_file, 1);
      ctx->poststrat_row_file = nullptr;
    }
    return ctx->rc;
  }
  end_of_pass_one(p);
  // With matching level counts every PSU must map to a valid stratum, checked before pass two and
  // centre use the map.
  if (p.clusters && p.strata && !p.mismatch && s->cluster_stratum)
    for (int32_t u = 0; u < s->cluster_levels; ++u)
      if (s->cluster_stratum[u] < 0 || s->cluster_stratum[u] >= p.H) {
        host_issue_message(625, 300);
        return ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
      }
  if (pass_two(p) > RC_WARNING) return ctx->rc;
  finalize(p);
  if (s->weights_writer) {
    st = write_poststrat_weight_output(s);
    if (st != 0) return host_failure(ctx, st);
  }
  return ctx->rc;
}

}  // extern "C"
