// The replication block of a BY group: the group pass, the method's
// replicates, the loop over the replicates and the finalisation, with the
// group's state held by the design context between the calls.
#include <float.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "frame/host_ranges.h"
#include "frame/missing_values.h"
#include "frame/return_codes.h"
#include "replicate/replicate.h"
#include "replicate/replication.h"
#include "rng/rng_stream.h"
#include "store/in_memory_store.h"
#include "store/store.h"

namespace orv_rep {

Group *group_of(DesignContext *d) { return d ? static_cast<Group *>(d->replication_group) : nullptr; }

namespace {

// Runs a step of the group, turning an exhausted allocation into 1016.
template <class F>
int32_t guarded(F &&f) {
  try {
    return f();
  } catch (const std::bad_alloc &) {
    host_report_no_memory(host_failed_request_size());
    return RC_OUT_OF_MEMORY;
  } catch (const std::length_error &) {
    host_report_no_memory(host_failed_request_size());
    return RC_OUT_OF_MEMORY;
  }
}

bool debug(const DesignContext *d) { return d->option_slots[opt_debug_bit] == 1; }

// A catalogue text as a log line.
template <class... Args>
void log_text(int32_t number, Args... args) {
  host_log_printf("%k", host_message_format_string(836, number, args...));
}

// The debug lines of a pass over the group's rows: the rows it weighs
// (replicate r, or the full sample when r < 0) and the rows left out.
void log_rows(const Group &g, int32_t r, int64_t rows) {
  log_text(2324);
  if (r < 0)
    log_text(2325, rows);
  else
    log_text(2326, rows, r);
  if (g.deleted > 0) log_text(2327, g.deleted);
}

// What the replicate-weight output needs of replicate r later: its
// post-stratification factors and the bootstrap's draws.
void keep_for_weights_output(ProcContext *ctx, Group &g, int32_t r, const double *totals) {
  const Layout &L = g.lay;
  const int32_t R = ctx->design->replicate_count;
  if (L.poststrata) {
    if (g.ps_factor.empty()) g.ps_factor.assign((size_t)R * (size_t)L.P, 1.0);
    for (int32_t p = 0; p < L.P; ++p) {
      const double s = totals[L.psw + p];
      g.ps_factor[(size_t)r * (size_t)L.P + (size_t)p] =
          s != 0 && (size_t)p < g.ps_controls.size() ? std::ldexp(g.ps_controls[(size_t)p] / s, -g.ps_scale) : 1.0;
    }
  }
  if (ctx->design->method == VARMETHOD_BOOTSTRAP && !ctx->design->repweights) {
    if (g.boot_tally.empty()) g.boot_tally.assign((size_t)R * (size_t)g.U, 0);
    for (int32_t u = 0; u < g.U; ++u)
      g.boot_tally[(size_t)r * (size_t)g.U + (size_t)u] = (uint16_t)std::min(g.tally[unit_place(g, u)], 65535.0);
  }
}

// Per post-stratum of the store, its control total, and the store's
// post-stratum of every level tuple of the POSTSTRATA variables.
int32_t poststratum_controls(ProcContext *ctx, Group &g) {
  InMemoryStore *s = ctx->store;
  if (!g.lay.poststrata || !s) return 0;
  g.ps_controls.assign(s->control_totals, s->control_totals + s->poststratum_levels);
  // The controls' total, 2^e at most: each below 2^(em + 1), P of them.
  double largest = 0;
  for (double c : g.ps_controls)
    if (!is_special_value(c) && std::fabs(c) > largest) largest = std::fabs(c);
  g.ps_scale = 0;
  if (largest > 0 && largest <= DBL_MAX) {
    const size_t P = g.ps_controls.size();
    const int32_t e = std::ilogb(largest) + 1 + (int32_t)std::ceil(std::log2((double)(P > 1 ? P : 1)));
    if (e > 256) g.ps_scale = -e;
  }
  if (g.ps_scale != 0)
    for (double &c : g.ps_controls)
      if (!is_special_value(c)) c = std::ldexp(c, g.ps_scale);
  return 0;
}

}  // namespace

}  // namespace orv_rep

using namespace orv_rep;

extern "C" {

int32_t begin_replication_group(ProcContext *ctx, int32_t rows_only) {
  DesignContext *d = ctx->design;
  end_replication_group(d);
  return guarded([&]() -> int32_t {
    auto *g = new Group();
    d->replication_group = g;
    if (int32_t st = build_layout(ctx, *g); st != 0) return st;
    const int32_t method = d->method;
    g->R = d->repweights ? d->repwt_count : 0;
    const bool clustered = ctx->cluster_var_count > 0 && !d->repweights;
    g->rows_only = rows_only != 0;
    g->weights_output = !rows_only && d->repwt_output && d->repwt_out_data_set;
    g->keep_rows = rows_only || (ctx->quantile.quantiles_requested && ctx->continuous_count > 0) ||
                   g->weights_output || (ctx->ratio_count > 0 && ctx->domain_count > 0);
    g->sparse_units = !rows_only && !clustered && !d->repweights &&
                      (method == VARMETHOD_BRR || method == VARMETHOD_JACKKNIFE || method == VARMETHOD_BOOTSTRAP);
    if (int32_t st = poststratum_controls(ctx, *g); st != 0) return st;
    // One pass codes the rows in the summary engine's numbering: it stands
    // for the design's levelization and its registry against the engine's levels.
    if (int32_t st = read_group_rows(ctx, *g); st != 0) return st;
    if (rows_only) {
      if (debug(d)) log_rows(*g, -1, g->kept);
      return 0;
    }
    const size_t columns = (size_t)(ctx->continuous_count + ctx->categorical_count);
    d->column_df = static_cast<double *>(host_pool_alloc(ctx->group_pool, sizeof(double) * (columns ? columns : 1), 0x3006));
    if (!d->column_df) {
      host_report_no_memory((int64_t)(sizeof(double) * (columns ? columns : 1)));
      return RC_OUT_OF_MEMORY;
    }
    d->stratum_count = g->stratified ? g->H : 0;
    d->cluster_count = g->clustered ? g->U : 0;
    d->psu_count = g->U;
    d->obs_used = (int32_t)g->kept;
    d->obs_deleted = (int32_t)g->deleted;
    if (int32_t st = check_design(ctx, *g); st != 0) return st;
    // Ratios within DOMAIN levels read the full sample's rows.
    if (debug(d) && ctx->ratio_count > 0 && ctx->domain_count > 0) log_rows(*g, -1, g->kept);
    return 0;
  });
}

int32_t setup_replicates(ProcContext *ctx) {
  DesignContext *d = ctx->design;
  Group *g = group_of(d);
  if (!g) return RC_HOST_ERROR;
  return guarded([&]() -> int32_t {
    if (int32_t st = setup_method(ctx, *g); st != 0) return st;
    // Degrees of freedom adjusted per analysis variable (DFADJ).
    const int32_t V = ctx->continuous_count, K = ctx->categorical_count;
    const bool dfadj = !d->repweights && ((d->method == VARMETHOD_JACKKNIFE && ctx->jk_dfadj) ||
                                          (d->method == VARMETHOD_BOOTSTRAP && ctx->boot_dfadj));
    if (dfadj && ctx->full_sample_df) {
      for (int32_t i = 0; i < V; ++i) d->column_df[i] = ctx->full_sample_df[i];
      for (int32_t k = 0; k < K; ++k) d->column_df[V + k] = ctx->full_sample_df[ctx->categorical_vars[k].first_column];
    }
    if (!d->repweights && d->method == VARMETHOD_BRR && ctx->brr_dfadj) {
      // The strata in which the variable has data.
      const Layout &L = g->lay;
      for (int32_t i = 0; i < V; ++i) {
        int32_t n = 0;
        for (int32_t h = 0; h < g->H; ++h) {
          double w = 0;
          for (int32_t p = 0; p < L.P; ++p) w += stratum_total(*g, h, L.at(p, 0, i * L.cont_stride));
          n += w > 0 ? 1 : 0;
        }
        d->column_df[i] = n;
      }
      for (int32_t k = 0; k < K; ++k) {
        int32_t n = 0;
        for (int32_t h = 0; h < g->H; ++h) {
          double w = 0;
          for (int32_t p = 0; p < L.P; ++p) w += stratum_total(*g, h, L.at(p, 0, L.cat_offset[(size_t)k]));
          n += w > 0 ? 1 : 0;
        }
        d->column_df[V + k] = n;
      }
    }
    return begin_deviations(ctx, *g);
  });
}

int32_t estimate_replicates(ProcContext *ctx) {
  DesignContext *d = ctx->design;
  Group *g = group_of(d);
  if (!g) return ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
  int32_t st = guarded([&]() -> int32_t {
    std::vector<double> totals((size_t)g->lay.M), shift((size_t)g->lay.M);
    const int32_t R = d->replicate_count;
    if (d->negative_repwts_seen && ctx->quantile.quantiles_requested) {
      ctx->quantile.quantiles_requested = 0;
      g->quantiles = false;
      if (!ctx->plot_quantiles_only) {
        host_issue_message(625, 249);
        ctx->rc = int_max(ctx->rc, RC_WARNING);
      }
    }
    auto skipped = [&](int32_t r) { return !g->skip.empty() && g->skip[(size_t)r]; };
    auto banner = [](int32_t r) {
      host_log_printf(" ");
      host_log_printf("------This is the %d  replication. %n-------", r);
    };
    // Replicate r from its totals and shift, in the order of the replicates.
    auto take = [&](int32_t r, const double *t, const double *sh) -> int32_t {
      d->current_replicate = r;
      if (debug(d)) {
        banner(r);
        if (r % 50 == 0) host_issue_message(836, 2320, r);
        if (r == R - 1) host_issue_message(836, 2322);
        log_rows(*g, r, replicate_rows(ctx, *g, r));
      }
      if (int32_t s = add_replicate(ctx, *g, r, t, sh); s != 0) return s;
      if (g->weights_output) keep_for_weights_output(ctx, *g, r, t);
      return 0;
    };
    const bool boot = d->method == VARMETHOD_BOOTSTRAP && !d->repweights;
    if (g->unit_file.active() && !d->repweights && (d->method == VARMETHOD_BRR || boot)) {
      // The units' totals in their file: a batch of replicates from each
      // read of it, their totals and the bootstrap's counts of draws (per
      // unit of the largest stratum, or of every unit when kept) within half
      // of the units' share of MEMSIZE.
      const bool redraw = redraws_bootstrap(ctx, *g);
      const size_t U = (size_t)g->U, M = (size_t)g->lay.M;
      const size_t tally_bytes = boot && !redraw ? U * sizeof(double) : 0;
      // The replicate quantiles, the replicate-weight output and the ratios
      // within DOMAIN levels read every unit's draws of the replicate taken:
      // drawn again from its first state.
      const bool replay = redraw && (g->quantiles || g->weights_output || g->level_ratio.active);
      if (boot && (!redraw || replay)) {
        g->draws.assign((size_t)d->total_draws, 0.0);
        g->tally.assign(U, 0.0);
      }
      std::vector<uint8_t> starts, after;
      const int64_t room = streamed_room(*g) / streamed_replicate_bytes(*g, tally_bytes > 0, redraw);
      const int32_t kBatch = (int32_t)std::clamp<int64_t>(room, 1, std::max(R, 1));
      std::vector<double> tallies(tally_bytes ? (size_t)kBatch * U : 0), batch((size_t)kBatch * M),
          shifts((size_t)kBatch * M);
      for (int32_t r0 = 0; r0 < R; r0 += kBatch) {
        const int32_t nb = std::min(kBatch, R - r0);
        for (int32_t k = 0; k < nb && tally_bytes; ++k) {
          d->current_replicate = r0 + k;
          if (int32_t s = bootstrap_tally(ctx, *g, &tallies[(size_t)k * U]); s != 0) return s;
        }
        if (int32_t s = streamed_totals(ctx, *g, r0, nb, tally_bytes ? tallies.data() : nullptr, batch.data(),
                                        shifts.data(), replay ? &starts : nullptr);
            s != 0)
          return s;
        RngStream *stream = d->rng_stream;
        const size_t bytes = replay ? (size_t)stream->state_length : 0;
        if (replay) after.assign((uint8_t *)stream->state, (uint8_t *)stream->state + bytes);
        for (int32_t k = 0; k < nb; ++k) {
          if (tally_bytes) std::copy(&tallies[(size_t)k * U], &tallies[(size_t)k * U] + U, g->tally.begin());
          if (replay) {
            memcpy(stream->state, &starts[(size_t)k * bytes], bytes);
            d->current_replicate = r0 + k;
            const int32_t s = bootstrap_tally(ctx, *g, g->tally.data());
            memcpy(stream->state, after.data(), bytes);
            if (s != 0) return s;
          }
          if (int32_t s = take(r0 + k, &batch[(size_t)k * M], &shifts[(size_t)k * M]); s != 0) return s;
        }
      }
    } else if (boot) {
      // A batch of replicates drawn in order from the stream, their totals
      // formed on the threads, then taken in order as one by one; their
      // counts per unit within the units' share of MEMSIZE.
      const size_t U = (size_t)g->U, M = (size_t)g->lay.M;
      // (at most 64 MB of counts: memory touched for the first time costs
      // more than the threads gain on a larger batch)
      const int64_t room = std::min<int64_t>(g->unit_budget, (int64_t)64 << 20);
      const int32_t kBatch = (int32_t)std::clamp<int64_t>(room / (int64_t)(U * sizeof(double) + 1), 1, 32);
      // Only the replicate quantiles, the replicate-weight output and the
      // ratios within DOMAIN levels read the replicate's own counts back
      // (unit_factor).
      const bool keep_tally = g->quantiles || g->weights_output || g->level_ratio.active;
      std::vector<double> tallies((size_t)kBatch * U), batch((size_t)kBatch * M), shifts((size_t)kBatch * M);
      for (int32_t r0 = 0; r0 < R; r0 += kBatch) {
        const int32_t nb = std::min(kBatch, R - r0);
        for (int32_t k = 0; k < nb; ++k) {
          if (skipped(r0 + k)) continue;
          d->current_replicate = r0 + k;
          if (int32_t s = bootstrap_tally(ctx, *g, &tallies[(size_t)k * U]); s != 0) return s;
        }
        run_host_ranges(nb, 1, [&](int64_t begin, int64_t end) {
          for (int64_t k = begin; k < end; ++k)
            if (!skipped(r0 + (int32_t)k))
              bootstrap_totals(*g, &tallies[(size_t)k * U], &batch[(size_t)k * M], &shifts[(size_t)k * M]);
        });
        for (int32_t k = 0; k < nb; ++k) {
          if (skipped(r0 + k)) continue;
          // What the replicate's weights need of it: its draws.
          if (keep_tally) std::copy(&tallies[(size_t)k * U], &tallies[(size_t)k * U] + U, g->tally.begin());
          if (int32_t s = take(r0 + k, &batch[(size_t)k * M], &shifts[(size_t)k * M]); s != 0) return s;
        }
      }
    } else {
      for (int32_t r = 0; r < R; ++r) {
        d->current_replicate = r;
        if (skipped(r)) {
          // An empty replicate has no rows to weigh.
          if (debug(d)) banner(r);
          continue;
        }
        if (int32_t s = replicate_totals(ctx, *g, r, totals.data(), shift.data()); s != 0) return s;
        if (int32_t s = take(r, totals.data(), shift.data()); s != 0) return s;
      }
    }
    return flush_replicate_quantiles(ctx, *g);
  });
  return ctx->rc = int_max(ctx->rc, st);
}

int32_t finalize_replicate_statistics(ProcContext *ctx) {
  DesignContext *d = ctx->design;
  Group *g = group_of(d);
  if (!g) return ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
  int32_t st = guarded([&]() -> int32_t { return finish_variances(ctx, *g); });
  return ctx->rc = int_max(ctx->rc, st);
}

void end_replication_group(DesignContext *d) {
  if (!d || !d->replication_group) return;
  delete static_cast<Group *>(d->replication_group);
  d->replication_group = nullptr;
  d->column_df = nullptr;
}

}  // extern "C"
