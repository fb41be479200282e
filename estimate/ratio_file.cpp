// Ratios within DOMAIN levels, from the kept rows of the group pass
// (replicate/): every pair of every RATIO statement within every level of
// every DOMAIN effect.  Under Taylor linearization also the variance, with
// the units of the pair's sample outside the level entering as zeros; under
// a replication method only the estimate, whose variance comes from the
// replicates.
#include <string.h>

#include <cmath>
#include <new>
#include <vector>

#include "estimate/doda_vector.h"
#include "estimate/ratio.h"
#include "estimate/taylor_sums.h"
#include "frame/missing_values.h"
#include "frame/return_codes.h"
#include "numeric/tdist.h"
#include "replicate/replication.h"

namespace {

inline bool finite(double x) { return !is_special_value(x); }
inline double MS() { return missing_std(); }

// A side of a pair in the row layout of the group pass.
struct Side {
  bool continuous = true;
  int32_t column = 0;   // continuous: its index; level: the categorical variable
  int32_t level = -1;   // the level of a categorical side
};

Side side_of(const ProcContext *ctx, int32_t kind, int32_t analysis_column) {
  Side s;
  if (kind == 1) {
    s.column = analysis_column;
    return s;
  }
  s.continuous = false;
  for (int32_t v = 0; v < ctx->categorical_count; ++v) {
    const CategoricalVar &c = ctx->categorical_vars[v];
    if (analysis_column >= c.first_column && analysis_column < c.first_column + c.level_count) {
      s.column = v;
      s.level = analysis_column - c.first_column;
    }
  }
  return s;
}

// The side's value in a row: false when the row has none.
bool side_value(const orv_rep::Group &g, const double *row, const Side &s, double *value) {
  const orv_rep::Layout &L = g.lay;
  if (s.continuous) {
    const double y = row[4 + L.E + L.K + s.column];
    if (!finite(y)) return false;
    *value = y;
    return true;
  }
  const double l = row[4 + L.E + s.column];
  if (!(l >= 0)) return false;
  *value = (int32_t)l == s.level ? 1.0 : 0.0;
  return true;
}

// One pair within one level: its sums and, under Taylor, its variance.
// wy, wx and w are the sums of w y, w x and w to twice the precision, from
// which the level's means are taken.
struct Work {
  double num = 0, den = 0, nobs = 0, wgt = 0;
  TwiceSum wy, wx, w;
  std::vector<int32_t> unit_stratum_domain, unit_stratum_sample;  // per unit, -1 when absent
  std::vector<double> resid;                                        // per unit
};

int32_t estimate(ProcContext *ctx, orv_rep::Group &g) {
  const orv_rep::Layout &L = g.lay;
  const bool taylor = ctx->design && ctx->design->domain_ratio_file && ctx->var_method == VARMETHOD_TAYLOR;
  const int32_t H = g.H;
  const int32_t units = g.clustered ? g.U : (int32_t)g.row_count;
  const double alpha = ctx->alpha;
  for (int32_t d = 0; d < L.E; ++d) {
    for (int32_t s = 0; s < ctx->ratio_count; ++s) {
      const RatioStatement &st = ctx->ratio_statements[s];
      for (int32_t q = 0; q < st.pair_count; ++q) {
        const RatioPair &src = st.pairs[q];
        const Side num = side_of(ctx, src.num_kind, src.num_column), den = side_of(ctx, src.den_kind, src.den_column);
        const int32_t levels = ctx->domain_level_counts[d];
        std::vector<Work> work((size_t)levels);
        for (Work &w : work) {
          w.unit_stratum_domain.assign((size_t)units, -1);
          if (taylor) {
            w.unit_stratum_sample.assign((size_t)units, -1);
            w.resid.assign((size_t)units, 0.0);
          }
        }
        std::vector<uint8_t> stratum_present((size_t)H, 0);
        std::vector<int32_t> sample_stratum(taylor ? (size_t)units : 0, -1);
        // Pass 1: the sums of the pair within every level.
        for (int64_t i = 0; i < g.row_count; ++i) {
          const double *row = &g.rows[(size_t)i * (size_t)g.row_width];
          double y = 0, x = 0;
          if (!side_value(g, row, num, &y) || !side_value(g, row, den, &x)) continue;
          const double w = row[0];
          const int32_t h = (int32_t)row[1], u = (int32_t)row[2];
          // A row without a level of the effect (a missing DOMAIN value) takes
          // no part in it, as in the Domain table: it is no unit of the pair's
          // sample within this effect.
          const int32_t t = (int32_t)row[4 + d];
          const int32_t l = t < 0 ? -1 : t - L.first_target[(size_t)d];
          if (l < 0 || l >= levels) continue;
          if (taylor) {
            sample_stratum[(size_t)u] = h;
            stratum_present[(size_t)h] = 1;
          }
          Work &wk = work[(size_t)l];
          wk.unit_stratum_domain[(size_t)u] = h;
          wk.nobs += 1;
          wk.wgt += w;
          wk.num += w * y;
          wk.den += w * x;
          wk.wy.add_product(w, y);
          wk.wx.add_product(w, x);
          wk.w.add(w);
        }
        for (int32_t l = 0; l < levels; ++l) {
          DomainLevel &level = ctx->domain_levels[d][l];
          if (!level.ratio_pairs || !level.ratio_pairs[s]) continue;
          RatioPair &p = level.ratio_pairs[s][q];
          Work &wk = work[(size_t)l];
          p.num_column = src.num_column;
          p.den_column = src.den_column;
          p.num_kind = src.num_kind;
          p.den_kind = src.den_kind;
          p.active = src.active;
          p.num_sum = wk.num;
          p.den_sum = wk.den;
          p.nobs = wk.nobs;
          p.wgt_sum = wk.wgt;
          if (!p.stats) continue;
          double *v = p.stats->slot;
          int32_t domain_units = 0;
          for (int32_t h : wk.unit_stratum_domain) domain_units += h >= 0 ? 1 : 0;
          p.domain_units = domain_units;
          v[DODA_NOBS] = wk.nobs;
          if (g.clustered) v[DODA_NCLU] = domain_units;
          v[DODA_SUMWGT] = wk.wgt;
          missing_aware_divide(&v[DODA_MEAN], wk.num, wk.den);
          p.ratio = v[DODA_MEAN];
          if (!taylor) {
            v[DODA_DF] = src.stats ? src.stats->slot[DODA_DF] : MS();
            continue;
          }
          // The Taylor variance: per unit of the pair's sample its residual
          // total w (y - R x) within the level, centred on its stratum.  Taken
          // as w ((y - ybar) - R (x - xbar)) with the level's means to twice
          // the precision, it carries neither the size of the values nor
          // that of R's rounding.
          const double R = p.ratio, X = wk.den;
          const TwiceDouble my = twice_mean(wk.wy, wk.w), mx = twice_mean(wk.wx, wk.w);
          int32_t sample_units = 0;
          std::vector<double> units_h((size_t)H, 0.0), mean_h((size_t)H, 0.0), ss_h((size_t)H, 0.0);
          for (int32_t u = 0; u < units; ++u)
            if (sample_stratum[(size_t)u] >= 0) {
              ++sample_units;
              units_h[(size_t)sample_stratum[(size_t)u]] += 1;
            }
          int32_t strata = H;
          if (g.stratified && ctx->domain_diff_options && ctx->domain_diff_options[d][6]) {
            strata = 0;
            for (uint8_t present : stratum_present) strata += present ? 1 : 0;
          }
          v[DODA_DF] = sample_units - strata;
          p.df = v[DODA_DF];
          v[DODA_VAR] = 0;
          const bool usable = finite(R) && std::fabs(X) > 1.110223024625157e-14;
          if (usable) {
            std::vector<double> resid((size_t)units, 0.0);
            for (int64_t i = 0; i < g.row_count; ++i) {
              const double *row = &g.rows[(size_t)i * (size_t)g.row_width];
              const int32_t t = (int32_t)row[4 + d];
              if (t != L.first_target[(size_t)d] + l) continue;
              double y = 0, x = 0;
              if (!side_value(g, row, num, &y) || !side_value(g, row, den, &x)) continue;
              resid[(size_t)row[2]] += row[0] * (((y - my.hi) - my.lo) - R * ((x - mx.hi) - mx.lo));
            }
            for (int32_t u = 0; u < units; ++u) {
              const int32_t h = sample_stratum[(size_t)u];
              if (h >= 0) mean_h[(size_t)h] += resid[(size_t)u] / X;
            }
            for (int32_t h = 0; h < H; ++h)
              if (units_h[(size_t)h] > 0) mean_h[(size_t)h] /= units_h[(size_t)h];
            for (int32_t u = 0; u < units; ++u) {
              const int32_t h = sample_stratum[(size_t)u];
              if (h < 0) continue;
              const double e = resid[(size_t)u] / X - mean_h[(size_t)h];
              ss_h[(size_t)h] += e * e;
            }
            double var = 0;
            for (int32_t h = 0; h < H; ++h) {
              const double n = units_h[(size_t)h];
              if (n <= 1) continue;
              double f = 0;
              if (ctx->total_or_rate)
                f = g.stratified && ctx->stratum_fractions ? ctx->stratum_fractions[h] : ctx->rate_value;
              var += n / (n - 1) * (1 - f) * ss_h[(size_t)h];
            }
            v[DODA_VAR] = var;
          }
          p.var_acc = v[DODA_VAR];
          bool some = false;
          for (int32_t h = 0; h < H; ++h) some = some || units_h[(size_t)h] > 1;
          // Blank only without DF, ratio or a stratum of two units: at DF 0
          // the variance stands (the t quantile and p-value are then ".").
          if (!finite(v[DODA_DF]) || !finite(R) || !some) {
            static const int32_t codes[] = {DODA_LCLM, DODA_UCLM, DODA_CLM, DODA_UPPERCLMEAN,
                                            DODA_PROBT, DODA_T, DODA_VAR, DODA_STDERR};
            for (int32_t c : codes) v[c] = MS();
            continue;
          }
          missing_aware_sqrt_ratio(&v[DODA_STDERR], v[DODA_VAR], 1.0);
          missing_aware_divide(&v[DODA_T], R, v[DODA_STDERR]);
          t_two_sided_p(&v[DODA_PROBT], v[DODA_T], v[DODA_DF]);
          const double df = v[DODA_DF], se = v[DODA_STDERR];
          v[DODA_UPPERCLMEAN] = t_confidence_limit(1 - alpha / 2, df, R, se);
          v[DODA_CLM] = t_confidence_limit(alpha / 2, df, R, se);
          v[DODA_UCLM] = t_confidence_limit(1 - alpha, df, R, se);
          v[DODA_LCLM] = t_confidence_limit(alpha, df, R, se);
        }
      }
    }
  }
  return ctx->rc;
}

}  // namespace

extern "C" {

int32_t estimate_ratios_from_file(ProcContext *ctx) {
  orv_rep::Group *g = orv_rep::group_of(ctx->design);
  if (!g || ctx->ratio_count == 0 || ctx->domain_count == 0 || ctx->poststrata_opts) return ctx->rc;
  try {
    return estimate(ctx, *g);
  } catch (const std::bad_alloc &) {
    host_report_no_memory(0);
    return ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
  }
}

}  // extern "C"
