// Quantiles from the sorted observation store: for the whole sample with
// post-strata or NOMCAR (the store's weights and units), and for every DOMAIN
// level.  Per continuous variable the host sorts the store file on the value;
// the kept rows give the weighted distribution, the Taylor variance of F(Yp)
// comes from the rows' linearized values summed per PSU or stratum, and the
// Woodruff inversion gives the standard errors and limits.  The levels of a
// Taylor step come from the summary engine's order values of the DOMAIN
// crossings where they can.  Here: the entry points; the pieces are named in
// file_quantiles_internal.h.
#include "quantile/file_quantiles_internal.h"

#include <new>

#include "frame/host_ranges.h"
#include "frame/host_sort.h"
#include "store/in_memory.h"

namespace orv_file_quantiles {

namespace {

bool start(ProcContext *ctx, Work &w) {
  InMemoryStore *s = ctx->store;
  QuantileState &q = ctx->quantile;
  if (!s || !s->store_file || ctx->continuous_count <= 0 || q.pctl_count <= 0 || !q.arrays.pctl_estimate ||
      !q.qtree_slots)
    return false;
  if (map_store_levels(ctx) > RC_WARNING) return false;
  w.V = ctx->continuous_count;
  w.P = q.pctl_count;
  w.strata = ctx->stratum_count > 0;
  w.H = ctx->stratum_count > 1 ? ctx->stratum_count : 1;
  w.clusters = ctx->psu_count > 0 && s->has_cluster && s->cluster_levels > 0;
  w.U = w.clusters ? s->cluster_levels : 0;
  w.PS = s->poststratum_levels;
  w.cluster_stratum = s->cluster_stratum;
  w.ps_lin = ctx->poststrata_opts && ctx->adjust_quantiles && w.PS > 0;
  if (host_pool_create_child(&w.pool, nullptr, 1024, 4102, host_current_task()) < 0 || !w.pool) {
    w.pool = nullptr;
    ctx->rc = int_max(ctx->rc, RC_SETUP_FAILED);
    return false;
  }
  return true;
}

}  // namespace

}  // namespace orv_file_quantiles

using namespace orv_file_quantiles;

extern "C" {

int32_t compute_domain_file_quantiles(ProcContext *ctx) {
  Work w{ctx, ctx->store, nullptr};
  if (!start(ctx, w)) return ctx->rc;
  for (int32_t d = 0; d < ctx->domain_count; ++d)
    for (int32_t l = 0; l < ctx->domain_level_counts[d]; ++l)
      if (!level_arrays(ctx, &ctx->domain_levels[d][l], w.V, w.P)) {
        host_pool_destroy(w.pool);
        return ctx->rc;
      }
  // The rows of the levels in memory within the memory setting, else in a
  // utility file; with post-stratified linearization the levels take their
  // passes over the store, sorted once per variable: its rows held, or past
  // half of MEMSIZE in utility files (run_levels).
  int64_t memory = 0;
  host_memory_setting(&memory, 0);
  const bool in_memory = level_rows_bytes(w.s->rows_used) <= memory;
  try {
    LevelRows lr;
    SortedRows held;
    for (int32_t k = 0; k < w.V && ctx->rc <= RC_WARNING; ++k) {
      if (w.ps_lin) {
        sort_store(w, k);
        if (ctx->rc > RC_WARNING) break;
      }
      // (The work arrays of a target's values serve the debug log's passes
      // alone, one level after another.)
      if (w.ps_lin && !prepare(w, w.s->debug != 0)) break;
      // The sorted rows in memory where they fit (else in utility files): a
      // level's estimates read its own rows.
      w.held = w.ps_lin && hold_sorted_rows(w, k, held) ? &held : nullptr;
      if (ctx->rc > RC_WARNING) break;
      for (int32_t d = 0; d < ctx->domain_count && ctx->rc <= RC_WARNING; ++d) {
        if (!w.ps_lin) {
          if (!read_level_rows(w, k, d, in_memory, lr) || !request_levels(w, k, d, lr)) break;
          continue;
        }
        run_levels(w, k, d);
      }
    }
  } catch (const std::bad_alloc &) {
    host_report_no_memory(host_failed_request_size());
    ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
  }
  host_pool_destroy(w.pool);
  return ctx->rc;
}

int32_t compute_domain_order_quantiles(ProcContext *ctx, int32_t *to_store) {
  *to_store = 0;
  QuantileState &q = ctx->quantile;
  if (ctx->continuous_count <= 0 || q.pctl_count <= 0 || !q.arrays.pctl_estimate || !q.qtree_slots ||
      !ctx->domain_contxing)
    return ctx->rc;
  Work w{ctx, ctx->store, nullptr};
  w.V = ctx->continuous_count;
  w.P = q.pctl_count;
  w.strata = ctx->stratum_count > 0;
  w.H = ctx->stratum_count > 1 ? ctx->stratum_count : 1;
  w.clusters = ctx->psu_count > 0 && ctx->design_var_count > ctx->strata_count;
  OrderPsus psus;
  if (!number_psus(w, psus)) return ctx->rc;
  w.U = (int32_t)psus.stratum.size();
  if (w.clusters && w.U == 0) return *to_store = 1, ctx->rc;
  w.cluster_stratum = w.strata && w.clusters ? psus.stratum.data() : nullptr;
  // The whole sample's units, rows whose DOMAIN value is missing among them.
  WholeUnits whole;
  if (!whole_unit_rows(w, psus, whole, to_store)) return ctx->rc;
  for (int32_t d = 0; d < ctx->domain_count; ++d)
    for (int32_t l = 0; l < ctx->domain_level_counts[d]; ++l)
      if (!level_arrays(ctx, &ctx->domain_levels[d][l], w.V, w.P)) return ctx->rc;
  if (host_pool_create_child(&w.pool, nullptr, 1024, 4102, host_current_task()) < 0 || !w.pool) {
    ctx->rc = int_max(ctx->rc, RC_SETUP_FAILED);
    return ctx->rc;
  }
  try {
    LevelRows lr;
    OrderCells cells;
    cells.whole = &whole;
    bool done = false, scan_lists = false;
    // Variable by variable as the store's path goes; the crossing's cells
    // are walked again for each request, its read binding the order
    // columns (of every variable: one request's walk serves them all).
    bool ok = true;
    int32_t walked = -1;  // the request whose cells were walked last
    // With clusters the levels are read from the columns, with one DOMAIN
    // request every variable at once (their limits in the same order).
    const bool scan = w.clusters && !w.s->debug;
    if (scan && ctx->domain_count == 1) {
      bool lists = false;
      ok = order_cells(w, 0, psus, cells, to_store);
      walked = 0;
      ok = ok && scan_request_levels(w, 0, 0, w.V, cells, to_store, &lists);
      if (!ok && lists && !*to_store) scan_lists = true, ok = true;
      else done = true;
    }
    for (int32_t k = 0; k < w.V && ok && !done && ctx->rc <= RC_WARNING; ++k)
      for (int32_t d = 0; d < ctx->domain_count && ok && ctx->rc <= RC_WARNING; ++d) {
        if (walked != d) ok = order_cells(w, d, psus, cells, to_store), walked = d;
        bool lists = scan_lists || !scan;
        if (ok && !lists) {
          ok = scan_request_levels(w, d, k, k + 1, cells, to_store, &lists);
          if (ok || !lists || *to_store) continue;
          ok = true;
        }
        ok = ok && order_level_rows(w, k, d, cells, lr, to_store);
        ok = ok && request_levels(w, k, d, lr);
      }
  } catch (const std::bad_alloc &) {
    host_report_no_memory(host_failed_request_size());
    ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
  }
  host_pool_destroy(w.pool);
  return ctx->rc;
}

int32_t compute_file_quantiles(ProcContext *ctx, DomainLevel *level) {
  QuantileState &q = ctx->quantile;
  if (level && !level_arrays(ctx, level, ctx->continuous_count, q.pctl_count)) return ctx->rc;
  Work w{ctx, ctx->store, level};
  if (!start(ctx, w)) return ctx->rc;
  run(w, 0, w.V, true);
  host_pool_destroy(w.pool);
  return ctx->rc;
}

}  // extern "C"

