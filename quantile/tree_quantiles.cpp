// Full-sample quantiles from the summary engine's order columns (a
// variable's values in ascending order with their weights and cells): the
// estimates, the distribution values at them, the Taylor variance of the
// distribution function under the design (the sums of every stratum or PSU
// at the quantiles, from one pass over the column) and Woodruff's standard
// errors and limits.
#include <math.h>
#include <string.h>

#include <vector>

#include "estimate/doda_vector.h"
#include "estimate/engine_calls.h"
#include "estimate/estimate.h"
#include "frame/missing_values.h"
#include "frame/pool_memory.h"
#include "frame/return_codes.h"
#include "numeric/noncentral_t.h"
#include "numeric/tdist.h"
#include "quantile/linearized_values.h"
#include "quantile/order_column.h"
#include "quantile/quantile.h"
#include "quantile/woodruff.h"
#include "design/design_context.h"

namespace {

struct Work {
  ProcContext *ctx;
  HostPool *pool = nullptr;
  int32_t V = 0, P = 0;
  std::vector<orv_quant::ColumnReader> readers;  // per variable: the whole sample's column
  double *total_weight = nullptr;   // per variable
  // Per variable and fraction: the rounding of Yp (quantile_rounding), within
  // which an estimate is 0.
  std::vector<double> yp_fuzz;
  double **aux = nullptr;           // per variable: first-contribution flag

  bool failed() const { return ctx->rc > RC_WARNING; }

  void *alloc(size_t bytes) {
    void *p = zeroed_pool_alloc(pool, bytes ? bytes : 8);
    if (!p) ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
    return p;
  }
};

double cell_value(const ProcContext *ctx, const DodaSlotTable *t, int32_t k) {
  double v;
  memcpy(&v, static_cast<const char *>(ctx->cell_buffer) + t->offset[k], sizeof v);
  return v;
}

bool host_failed(ProcContext *ctx, int32_t st) {
  if (st >= 0) return false;
  host_report_status(nullptr, st);
  ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
  return true;
}

bool report(ProcContext *ctx, int32_t number, int32_t rc) {
  host_issue_message(625, number);
  ctx->rc = int_max(ctx->rc, rc);
  return false;
}

// (1 - f) n / (n - 1), 0 for n <= 1.
double factor(double f, double n) { return n > 1 ? (1 - f) * n / (n - 1) : 0; }

// One pass over the cells of the continuous crossing with these key flags;
// visit(cell) for each cell after its read.  False when the pass failed.
template <class Visit>
bool cell_pass(ProcContext *ctx, const uint8_t *flags, Visit visit) {
  HostObject *e = ctx->summary_engine;
  const int32_t id = ctx->contxing->crossing_id;
  memcpy(ctx->key_flags, flags, (size_t)ctx->key_width);
  if (host_failed(ctx, engine_select(e, id, ctx->key_flags, nullptr))) return false;
  int32_t end = 0;
  double freq = 0;
  int32_t st = engine_walk(e, id, 1, &end, ctx->cell_key, &freq);
  for (; st >= 0 && !end; st = engine_walk(e, id, 0, &end, ctx->cell_key, &freq)) {
    if (freq == 0) return report(ctx, 310, RC_DATA_ERROR);
    if (host_failed(ctx, engine_read(e, id, ctx->cell_buffer))) return false;
    if (!visit()) return false;
  }
  return !host_failed(ctx, st);
}

// The stratum of the current cell; false (reported) when there is none.
bool stratum_of_cell(ProcContext *ctx, int32_t *h) {
  *h = -1;
  ctx->rc = int_max(ctx->rc, lookup_stratum_index(ctx, h));
  if (ctx->rc > RC_WARNING) return false;
  if (*h < 0 || *h >= ctx->stratum_count) return report(ctx, 300, RC_DATA_ERROR);
  return true;
}

// Variable k's quantile at the target T of fraction (or share) p; *from
// (when asked) the magnitude of the values it was formed from.
orv_quant::Quantile quantile_at(Work &w, int32_t k, const orv_quant::Target &T, double p, double *from = nullptr) {
  orv_quant::Quantile q;
  if (!w.readers[(size_t)k].quantile_at(T, p, &q)) return orv_quant::Quantile::at(0);
  if (from) *from = fmax(fabs(q.x0), fabs(q.x1));
  return q;
}

bool estimates(Work &w) {
  ProcContext *ctx = w.ctx;
  QuantileState &q = ctx->quantile;
  PctlArrays &a = q.arrays;
  HostObject *e = ctx->summary_engine;
  const int32_t id = ctx->contxing->crossing_id;
  memset(ctx->key_flags, 0, (size_t)ctx->key_width);
  if (host_failed(ctx, engine_select(e, id, ctx->key_flags, nullptr))) return false;
  int32_t end = 0;
  if (host_failed(ctx, engine_walk(e, id, 1, &end, ctx->cell_key, nullptr))) return false;
  if (host_failed(ctx, engine_read(e, id, ctx->cell_buffer))) return false;
  for (int32_t k = 0; k < w.V; ++k) {
    const OrderColumn *col = q.qtree_slots[k];
    q.qtree_current[k] = col;
    const DodaSlotTable *t = ctx->continuous_vars[k].slots;
    const double sw = cell_value(ctx, t, DODA_SUMWGT), n = cell_value(ctx, t, DODA_NOBS);
    if (is_special_value(sw) || !(sw > 0) || n == 0) continue;
    if (!col) return report(ctx, 2168, RC_OUT_OF_MEMORY);
    orv_quant::ColumnReader &r = w.readers[(size_t)k];
    if (!r.open(ctx, col)) return false;
    const double W = r.total().hi;
    w.total_weight[k] = W;
    if (r.count() == 0 || !(W > 0)) return report(ctx, 2160, RC_DATA_ERROR);
    if (ctx->debug_quantiles)
      host_log_printf("first value=%g, last value=%g, cumSW=%g", r.first_value, r.last_value, W);
    for (int32_t j = 0; j < w.P; ++j) {
      const double p = q.pctl_fractions[j];
      double from = 0;
      const orv_quant::Quantile yq = quantile_at(w, k, orv_quant::fraction_target(p, r.total()), p, &from);
      if (w.failed()) return false;
      // The estimate and the rest of its exact value (replicate deviations
      // are taken from both).
      const TwiceDouble parts = orv_quant::value_parts(yq);
      const double yp = parts.hi;
      a.pctl_estimate[k][j] = yp;
      if (a.pctl_cdf_aux && a.pctl_cdf_aux[k]) a.pctl_cdf_aux[k][j] = parts.lo;
      if (ctx->debug_quantiles) host_log_printf("pctl=%g Yp=%g", p, yp);
      // (The rounding of the values it lies between, not of the variable's
      // largest: values 1 to 4 beside 1e17 are not all within 22 of 0.)
      w.yp_fuzz[(size_t)k * (size_t)w.P + (size_t)j] = quantile_rounding(from);
      // F(Yp): the weight of the values at or below Yp as it is, not as it
      // is rounded.
      RunningSum cw, csw;
      if (!r.sums_at_value(parts, &cw, &csw)) return false;
      const double F = orv_quant::share_of(cw, r.total());
      a.pctl_cdf[k][j] = F;
      if (ctx->debug_quantiles) host_log_printf("pctl=%g Yp=%g and F(Yp)=%g", p, yp, F);
    }
  }
  return true;
}

// Whether variable k's F(Yp) at fraction j takes part in the variance.
bool usable(const Work &w, int32_t k, int32_t j) {
  const PctlArrays &a = w.ctx->quantile.arrays;
  return orv_quant::whole_sample_limits(w.ctx->quantile.pctl_fractions[j]) && !is_special_value(a.pctl_estimate[k][j]) &&
         !is_special_value(a.pctl_cdf[k][j]) && w.total_weight[k] > 0;
}

bool variance_unstratified(Work &w) {
  ProcContext *ctx = w.ctx;
  QuantileState &q = ctx->quantile;
  PctlArrays &a = q.arrays;
  const double f = ctx->total_or_rate ? ctx->rate_value : 0;
  for (int32_t k = 0; k < w.V; ++k) {
    const double n = ctx->column_stats[k].slot[DODA_NOBS];
    if (n == 0 || is_special_value(n) || !q.qtree_current[k]) continue;
    orv_quant::ColumnReader &r = w.readers[(size_t)k];
    if (!r.sum_squares()) return false;
    for (int32_t j = 0; j < w.P; ++j) {
      if (!usable(w, k, j)) continue;
      RunningSum cw, cw2;
      if (!r.sums_at_value(orv_quant::estimate_parts(a, k, j), &cw, &cw2)) return false;
      // The rows are the units: their linearized values' sum of squares
      // about their mean, from the sums (the squares' at the reader's scale).
      a.pctl_cdf_var[k][j] = factor(f, n) * orv_quant::rows_squares(cw, cw2, r.total(), r.total_squares(),
                                                                     a.pctl_cdf[k][j], r.total(), r.square_factor(), n);
    }
  }
  return true;
}

// The cells of a selection of the continuous crossing, in listing order: per
// cell its stratum (when asked for) and per variable its number of values;
// per variable the selection's order column.
struct Cells {
  int32_t count = 0;
  std::vector<int32_t> stratum;
  std::vector<double> n;  // cell x variable
  std::vector<const OrderColumn *> column;
};

bool walk_cells(Work &w, const uint8_t *flags, bool strata, Cells &cells) {
  ProcContext *ctx = w.ctx;
  cells.column.assign((size_t)w.V, nullptr);
  return cell_pass(ctx, flags, [&]() {
    int32_t h = 0;
    if (strata && !stratum_of_cell(ctx, &h)) return false;
    cells.stratum.push_back(h);
    for (int32_t k = 0; k < w.V; ++k) {
      const double n = cell_value(ctx, ctx->continuous_vars[k].slots, DODA_NOBS);
      cells.n.push_back(n);
      if (n == 0 || is_special_value(n)) continue;
      const OrderColumn *col = ctx->quantile.qtree_slots[k];
      if (!col || (cells.column[(size_t)k] && cells.column[(size_t)k] != col))
        return report(ctx, 2168, RC_OUT_OF_MEMORY);
      cells.column[(size_t)k] = col;
    }
    ++cells.count;
    return true;
  });
}

// Variable k's sums of every cell at its quantiles Yp (with `squares`, of
// the squared weights too), from one pass over its column.  False when they
// cannot be had (reported).
bool sums_of_cells(Work &w, const Cells &cells, int32_t k, bool squares, orv_quant::CellSums *out) {
  ProcContext *ctx = w.ctx;
  const OrderColumn *col = cells.column[(size_t)k];
  orv_quant::ColumnReader &r = w.readers[(size_t)k];
  if (!col || !r.column() || col->count != r.count() || col->cell_count != (uint32_t)cells.count)
    return report(ctx, 2168, RC_OUT_OF_MEMORY);
  if (squares && !r.sum_squares()) return false;
  std::vector<uint8_t> use((size_t)w.P);
  std::vector<TwiceDouble> yp((size_t)w.P);
  for (int32_t j = 0; j < w.P; ++j) {
    use[(size_t)j] = usable(w, k, j);
    yp[(size_t)j] = orv_quant::estimate_parts(ctx->quantile.arrays, k, j);
  }
  return orv_quant::cell_sums_at(r, col, yp.data(), use.data(), w.P, squares, out);
}

// Calls visit(k, m, g, n) for every variable k and every cell m where it has
// values (n of them), in listing order, with g the cells' sums at the
// variable's quantiles (with `squares`, of the squared weights too).
template <class Visit>
bool each_cell(Work &w, const Cells &cells, bool squares, Visit visit) {
  for (int32_t k = 0; k < w.V; ++k) {
    if (!cells.column[(size_t)k]) continue;
    orv_quant::CellSums g;
    if (!sums_of_cells(w, cells, k, squares, &g)) return false;
    for (int32_t m = 0; m < cells.count; ++m) {
      const double n = cells.n[(size_t)m * (size_t)w.V + (size_t)k];
      if (n == 0 || is_special_value(n)) continue;
      visit(k, m, g, n);
    }
  }
  return true;
}

bool variance_strata(Work &w) {
  ProcContext *ctx = w.ctx;
  QuantileState &q = ctx->quantile;
  PctlArrays &a = q.arrays;
  Cells cells;
  if (!walk_cells(w, ctx->strata_key_flags, true, cells)) return false;
  for (int32_t k = 0; k < w.V; ++k) memset(w.aux[k], 0, sizeof(double) * (size_t)w.P);
  return each_cell(w, cells, true, [&](int32_t k, int32_t m, const orv_quant::CellSums &g, double n) {
    const int32_t h = cells.stratum[(size_t)m];
    const double f = ctx->total_or_rate && ctx->stratum_fractions ? ctx->stratum_fractions[h] : 0;
    const orv_quant::ColumnReader &r = w.readers[(size_t)k];
    for (int32_t j = 0; j < w.P; ++j) {
      if (!usable(w, k, j)) continue;
      const size_t at = (size_t)j * (size_t)cells.count + (size_t)m;
      if (ctx->debug_quantiles) host_log_printf("getcumF= %g for %g", g.cw[at].hi, q.pctl_fractions[j]);
      // The stratum's rows are its units.
      const double term = orv_quant::rows_squares(g.cw[at], g.cw2[at], g.S[(size_t)m], g.S2[(size_t)m],
                                                  a.pctl_cdf[k][j], r.total(), r.square_factor(), n);
      if (w.aux[k][j] == 0) {
        w.aux[k][j] = 1;
        a.pctl_cdf_var[k][j] = factor(f, n) * term;
      } else {
        a.pctl_cdf_var[k][j] += factor(f, n) * term;
      }
    }
  });
}

bool df_usable(const ProcContext *ctx, int32_t k) {
  const double *s = ctx->column_stats[k].slot;
  return s[DODA_NOBS] != 0 && !is_special_value(s[DODA_DF]) && s[DODA_DF] != 0;
}

// A PSU's linearized value of F(Yp) for fraction j: (its weights at Yp - F
// times its weights) / W, rounded once.
double psu_value(const Work &w, const orv_quant::CellSums &g, int32_t cells, int32_t m, int32_t k, int32_t j) {
  const size_t at = (size_t)j * (size_t)cells + (size_t)m;
  return orv_quant::linearized(g.cw[at], g.S[(size_t)m], w.ctx->quantile.arrays.pctl_cdf[k][j],
                               w.readers[(size_t)k].total());
}

// With clusters: the PSUs' values summed per stratum (one stratum without
// STRATA) and fraction about the stratum's first, then each stratum's sum of
// squares about its mean.
bool variance_psus(Work &w, bool strata) {
  ProcContext *ctx = w.ctx;
  QuantileState &q = ctx->quantile;
  PctlArrays &a = q.arrays;
  const int32_t H = strata ? ctx->stratum_count : 1;
  const size_t per = (size_t)w.V * (size_t)w.P;
  std::vector<orv_quant::CentredSums> sums((size_t)H * per);
  std::vector<int32_t> count((size_t)H * (size_t)w.V, 0);
  Cells cells;
  if (!walk_cells(w, ctx->cluster_key_flags, strata, cells)) return false;
  if (!each_cell(w, cells, false, [&](int32_t k, int32_t m, const orv_quant::CellSums &g, double) {
        const int32_t h = cells.stratum[(size_t)m];
        ++count[(size_t)h * (size_t)w.V + (size_t)k];
        for (int32_t j = 0; j < w.P; ++j)
          if (usable(w, k, j)) sums[(size_t)h * per + (size_t)k * (size_t)w.P + (size_t)j].add(psu_value(w, g, cells.count, m, k, j));
      }))
    return false;
  for (int32_t k = 0; k < w.V; ++k) memset(w.aux[k], 0, sizeof(double) * (size_t)w.P);
  for (int32_t h = 0; h < H; ++h) {
    const double f = !ctx->total_or_rate ? 0 : strata ? (ctx->stratum_fractions ? ctx->stratum_fractions[h] : 0)
                                                      : ctx->rate_value;
    for (int32_t k = 0; k < w.V; ++k) {
      const int32_t m = count[(size_t)h * (size_t)w.V + (size_t)k];
      if (m == 0 || (strata && ctx->column_stats[k].slot[DODA_DF] == 0)) continue;
      // (Without strata and degrees of freedom, the sum of squares as it is:
      // no limits follow.)
      const double c = strata || df_usable(ctx, k) ? factor(f, m) : 1;
      for (int32_t j = 0; j < w.P; ++j) {
        if (!usable(w, k, j)) continue;
        const double ss = sums[(size_t)h * per + (size_t)k * (size_t)w.P + (size_t)j].squares(m);
        if (w.aux[k][j] == 0) {
          w.aux[k][j] = 1;
          a.pctl_cdf_var[k][j] = c * ss;
        } else {
          a.pctl_cdf_var[k][j] += c * ss;
        }
      }
    }
  }
  return true;
}

bool woodruff(Work &w) {
  ProcContext *ctx = w.ctx;
  QuantileState &q = ctx->quantile;
  PctlArrays &a = q.arrays;
  for (int32_t k = 0; k < w.V; ++k) {
    mark_quantile_limits_outside(&ctx->column_stats[k], 0);
    // No variance of F(Yp) on 0 degrees of freedom either.
    if (ctx->column_stats[k].slot[DODA_DF] == 0 && a.pctl_cdf_var && a.pctl_cdf_var[k])
      for (int32_t j = 0; j < w.P; ++j) a.pctl_cdf_var[k][j] = missing_std();
    if (!df_usable(ctx, k) || w.total_weight[k] == 0) continue;
    const double df = ctx->column_stats[k].slot[DODA_DF];
    double t = 0;
    noncentral_t_quantile(1 - ctx->alpha / 2, df, 0, &t);
    const RunningSum total = w.readers[(size_t)k].total();
    for (int32_t j = 0; j < w.P; ++j) {
      // An estimate within its own rounding of 0 (that of the values it lies
      // between) is 0.
      double &yp = a.pctl_estimate[k][j];
      if (!is_special_value(yp) && fabs(yp) <= w.yp_fuzz[(size_t)k * (size_t)w.P + (size_t)j]) {
        yp = 0;
        if (a.pctl_cdf_aux && a.pctl_cdf_aux[k]) a.pctl_cdf_aux[k][j] = 0;
      }
      bool failed = false;
      const orv_quant::Woodruff end = orv_quant::woodruff_limits(
          &a, k, j, a.pctl_cdf[k][j], a.pctl_cdf_var[k][j], df, ctx->alpha, t, q.symmetric_limits,
          [&](double share, orv_quant::Quantile *out) {
            *out = quantile_at(w, k, orv_quant::share_target(share, total), share);
            return !w.failed();
          },
          &failed);
      if (failed) return false;
      // Named when it is a quantile shown (not one the graphs alone take).
      if (end == orv_quant::Woodruff::kOutside && j < q.pctl_fraction_count)
        mark_quantile_limits_outside(&ctx->column_stats[k], 1);
      if (end == orv_quant::Woodruff::kOverflow) mark_quantile_overflow(&ctx->column_stats[k]);
    }
  }
  return true;
}

void run(Work &w) {
  ProcContext *ctx = w.ctx;
  QuantileState &q = ctx->quantile;
  PctlArrays &a = q.arrays;
  w.V = ctx->continuous_count;
  w.P = q.pctl_count;
  w.readers.resize((size_t)w.V);
  w.yp_fuzz.assign((size_t)w.V * (size_t)(w.P > 0 ? w.P : 1), 0.0);
  w.total_weight = static_cast<double *>(w.alloc(sizeof(double) * (size_t)w.V));
  w.aux = static_cast<double **>(w.alloc(sizeof(double *) * (size_t)w.V));
  if (!w.total_weight || !w.aux) return;
  for (int32_t k = 0; k < w.V; ++k) {
    if (!(w.aux[k] = static_cast<double *>(w.alloc(sizeof(double) * (size_t)(w.P > 0 ? w.P : 1))))) return;
    double *arrays[] = {a.pctl_estimate[k], a.pctl_cdf[k], a.pctl_upper[k], a.pctl_lower[k], a.pctl_cdf_var[k],
                        a.pctl_stderr[k]};
    for (double *arr : arrays)
      for (int32_t j = 0; j < w.P; ++j) arr[j] = missing_std();
    if (a.pctl_cdf_aux && a.pctl_cdf_aux[k])
      for (int32_t j = 0; j < w.P; ++j) a.pctl_cdf_aux[k][j] = 0;
    q.qtree_current[k] = nullptr;
  }
  if (!estimates(w)) return;
  const bool strata = ctx->strata_count > 0, clusters = ctx->cluster_var_count > 0;
  bool ok;
  if (!strata && !clusters)
    ok = variance_unstratified(w);
  else if (strata && !clusters)
    ok = variance_strata(w);
  else
    ok = variance_psus(w, strata);
  if (!ok || !woodruff(w)) return;
  if (ctx->var_method != VARMETHOD_TAYLOR)
    for (int32_t k = 0; k < w.V; ++k)
      for (int32_t j = 0; j < w.P; ++j) a.pctl_stderr[k][j] = a.pctl_cdf_var[k][j] = 0;
}

}  // namespace

extern "C" {

int32_t compute_tree_quantiles(ProcContext *ctx) {
  QuantileState &q = ctx->quantile;
  if (!q.arrays.pctl_estimate || !q.qtree_slots || ctx->continuous_count <= 0 || q.pctl_count <= 0) return ctx->rc;
  Work w{ctx};
  if (host_pool_create_child(&w.pool, nullptr, 1024, 4102, host_current_task()) < 0 || !w.pool) {
    ctx->rc = int_max(ctx->rc, RC_SETUP_FAILED);
    return ctx->rc;
  }
  run(w);
  host_pool_destroy(w.pool);
  return ctx->rc;
}

}  // extern "C"
