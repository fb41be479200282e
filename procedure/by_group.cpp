// The work of one BY group: the engine's pass, observation totals, class
// levels and analysis columns, strata and PSUs, the full-sample estimates,
// the replication block, design effects, the output in its fixed order, and
// the end of the group.
#include <string.h>

#include <algorithm>
#include <vector>

#include "estimate/engine_calls.h"
#include "estimate/estimate.h"
#include "store/in_memory.h"
#include "store/store.h"
#include "procedure/by_group.h"
#include "setup/class_levels.h"
#include "estimate/domain.h"
#include "estimate/ratio.h"
#include "replicate/replicate.h"
#include "output/output_builders.h"
#include "quantile/quantile.h"
#include "frame/messages.h"
#include "frame/method_args.h"
#include "frame/missing_values.h"
#include "frame/return_codes.h"
#include "frame/text_helpers.h"
#include "design/design_context.h"
#include "setup/setup.h"
#include "setup/summary_decls.h"

namespace {


// A data error of the group: with BY variables the group is skipped.
void data_error(ProcContext *ctx) {
  if (ctx->by_count > 0)
    ctx->skip_group = 1;
  else
    ctx->rc = int_max(ctx->rc, RC_DATA_ERROR);
}

bool group_ends(const ProcContext *ctx) { return ctx->rc > RC_WARNING || ctx->skip_group; }

int32_t host_error(ProcContext *ctx, int32_t st) {
  host_report_status(nullptr, st);
  ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
  return ctx->rc;
}

// The engine's cell-walk helpers with failures reported.
bool select_reported(ProcContext *ctx, CrossingDesc *c, uint8_t *flags, int32_t *count) {
  int32_t st = engine_select(ctx->summary_engine, c->crossing_id, flags, count);
  if (st < 0) host_error(ctx, st);
  return st >= 0;
}

// The key entries of the STRATA variables in the current cell key.
void strata_key_of_cell(ProcContext *ctx) {
  for (int32_t i = 0; i < ctx->strata_count; ++i)
    ctx->stratum_key[i] = ctx->cell_key[ctx->straxing->key_position[ctx->strata_table[i].class_index] - 1];
}

// ---- The engine's pass, totals, levels, strata, vectors, PSUs ----

// Rows of a crossing as a whole (no key selected): those whose class
// variables of the crossing all have a level.
int32_t crossing_rows(ProcContext *ctx, CrossingDesc *crossing, double *rows) {
  int32_t count = 0, end = 0;
  *rows = 0;
  memset(ctx->key_flags, 0, (size_t)ctx->key_width);
  int32_t st = engine_select(ctx->summary_engine, crossing->crossing_id, ctx->key_flags, &count);
  if (st >= 0) st = engine_walk(ctx->summary_engine, crossing->crossing_id, 1, &end, nullptr, rows);
  if (end) *rows = 0;
  return st;
}

// The rows left out of the group for a missing weight, and (unless missing
// values form levels) for a missing STRATA or CLUSTER value: counted and
// noted, as the rows with a weight that is not positive are.
int32_t rows_left_out(ProcContext *ctx) {
  ctx->group_rows = 0;
  ctx->missing_weight_obs = ctx->missing_design_obs = 0;
  MethodArg a[1] = {int_arg(ctx->sum_set_id)};
  int32_t st = invoke_method(ctx->summary_engine, nullptr, summary_read_set_totals, 1, a);
  if (st < 0) return host_error(ctx, st);
  ctx->group_rows = ctx->cell_rows;
  // Rows with a weight (positive) enter the design's crossings when their
  // design variables have levels.
  double weighted = ctx->group_rows;
  if (rows_weighted(ctx)) {
    ctx->missing_weight_obs = ctx->group_rows - ctx->weight_engine_count;
    if (ctx->missing_weight_obs > 0) host_issue_message(625, 9101, ctx->missing_weight_obs);
    weighted = ctx->weight_engine_count - ctx->nonpositive_weight_obs;
  }
  CrossingDesc *design = ctx->clusxing ? ctx->clusxing : ctx->straxing;
  if (design && !ctx->missing_as_level) {
    double rows = 0;
    if ((st = crossing_rows(ctx, design, &rows)) < 0) return host_error(ctx, st);
    ctx->missing_design_obs = weighted - rows;
    if (ctx->missing_design_obs > 0) {
      host_issue_message(625, ctx->clusxing ? 9103 : 9102, ctx->missing_design_obs);
    }
  }
  return ctx->rc;
}

int32_t observation_totals(ProcContext *ctx) {
  HostObject *e = ctx->summary_engine;
  if (rows_weighted(ctx)) {
    ctx->weight_engine_count = 0;
    ctx->nonpositive_weight_obs = 0;
    MethodArg a[1] = {int_arg(ctx->weight_set_id)};
    int32_t st = invoke_method(e, nullptr, summary_read_set_totals, 1, a);
    if (st < 0) return host_error(ctx, st);
    ctx->nonpositive_weight_obs = ctx->weight_engine_count - ctx->nonpositive_weight_obs;
    if (ctx->nonpositive_weight_obs != 0) host_issue_message(625, 730, ctx->nonpositive_weight_obs);
    // Replicate weights standing in for the weight: their means' total.
    if (repweights_stand_in(ctx)) ctx->crossing_weight_total = ctx->cell_weight_sum;
  }
  // The sum set's totals are read after the weight set's: with replicate
  // weights a total above was taken from bound values this read overwrites.
  const double weight_total = ctx->crossing_weight_total;
  if (rows_left_out(ctx) > RC_WARNING) return ctx->rc;
  ctx->crossing_weight_total = weight_total;
  ctx->obs_total = 0;
  memset(ctx->key_flags, 0, (size_t)ctx->key_width);
  if (ctx->straxing && ctx->strata_count > 0) {
    if (query_crossing_total(ctx, ctx->straxing) < 0) return host_error(ctx, HOSTST_FAILED);
    if (ctx->obs_total == 0) {
      host_issue_message(625, 710);
      data_error(ctx);
      return ctx->rc;
    }
  }
  if (ctx->obs_total == 0 && ctx->clusxing) {
    if (query_crossing_total(ctx, ctx->clusxing) < 0) return host_error(ctx, HOSTST_FAILED);
    if (ctx->obs_total == 0) {
      host_issue_message(625, 710);
      data_error(ctx);
      return ctx->rc;
    }
  }
  if (ctx->obs_total == 0 && ctx->contxing && ctx->continuous_count > 0)
    if (query_crossing_total(ctx, ctx->contxing) < 0) return host_error(ctx, HOSTST_FAILED);
  if (ctx->categorical_count > 0 && ctx->catexing) {
    ctx->missing_level_obs = 0;
    if (query_crossing_total(ctx, ctx->catexing) < 0) return host_error(ctx, HOSTST_FAILED);
    for (int32_t v = 0; v < ctx->categorical_count; ++v) ctx->categorical_vars[v].levelless_obs = ctx->obs_total;
    for (int32_t v = 0; v < ctx->categorical_count; ++v) {
      CategoricalVar &c = ctx->categorical_vars[v];
      if (ctx->missing_as_level)
        c.nobs = ctx->obs_total;
      else if (query_crossing_total(ctx, ctx->catvar_crossings[v]) < 0)
        return host_error(ctx, HOSTST_FAILED);
      c.levelless_obs -= c.nobs;
      if (!ctx->missing_as_level && c.levelless_obs != 0) ctx->missing_level_obs = 1;
    }
  }
  if (ctx->obs_total == 0) {
    host_issue_message(625, 710);
    data_error(ctx);
  }
  return ctx->rc;
}

int32_t class_levels_and_columns(ProcContext *ctx) {
  ctx->class_level_width = 0;
  for (int32_t k = 0; k < ctx->class_var_count; ++k) {
    ClassVarEntry *e = &ctx->class_vars[k];
    int32_t st = load_engine_levels(e, ctx->summary_engine, ctx->group_pool, ctx->missing_as_level || ctx->nomcar);
    if (st == RC_OUT_OF_MEMORY) return ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
    if (st < 0) return host_error(ctx, st);
    if (e->formatted_width > ctx->class_level_width) ctx->class_level_width = e->formatted_width;
  }
  ctx->column_count = ctx->continuous_count;
  for (int32_t v = 0; v < ctx->categorical_count; ++v) {
    CategoricalVar &c = ctx->categorical_vars[v];
    ClassVarEntry *e = &ctx->class_vars[c.class_index];
    const int32_t n = e->level_count, w = e->formatted_width;
    c.first_column = ctx->column_count;
    c.level_columns = c.inverse_map = nullptr;
    if (n > 0) {
      c.level_columns = static_cast<int32_t *>(group_alloc(ctx, sizeof(int32_t) * (size_t)n));
      c.inverse_map = static_cast<int32_t *>(group_alloc(ctx, sizeof(int32_t) * (size_t)n));
      if (!c.level_columns || !c.inverse_map) return ctx->rc;
      for (int32_t l = 0; l < n; ++l) c.level_columns[l] = c.inverse_map[l] = -1;
    }
    int32_t total = 0;
    for (int32_t l = 0; l < n; ++l) total += level_text(ctx, e, l + 1) + 1;
    if (total > ctx->level_label_width) ctx->level_label_width = total;
    if (c.descriptor->name_length > ctx->class_name_width) ctx->class_name_width = c.descriptor->name_length;
    if (ctx->class_name_width > ctx->categorical_name_width) ctx->categorical_name_width = ctx->class_name_width;
    if (w > ctx->categorical_width) ctx->categorical_width = w;
    ctx->column_count += n;
    c.level_count = n;
    // The listing order of the levels.
    int32_t k = 0;
    auto list = [&](int32_t l0) {
      if (l0 < 0 || l0 >= n || c.inverse_map[l0] >= 0) return;
      bool missing = e->missing_flags && e->missing_flags[l0];
      if (missing && !ctx->missing_as_level && ctx->var_method == VARMETHOD_TAYLOR) return;
      c.level_columns[k] = c.first_column + l0;
      c.inverse_map[l0] = k++;
    };
    if (ctx->order_code == 1) {
      for (int32_t l = 0; l < n; ++l) list(l);
    } else if (n > 0) {
      CrossingDesc *x = ctx->catvar_crossings[v];
      int32_t pos = x->key_position[c.class_index] - 1, end = 0;
      memset(ctx->key_flags, 0, (size_t)ctx->key_width);
      ctx->key_flags[pos] = 1;
      if (!select_reported(ctx, x, ctx->key_flags, nullptr)) return ctx->rc;
      int32_t st;
      for (st = engine_walk(ctx->summary_engine, x->crossing_id, 1, &end, ctx->cell_key, nullptr); st >= 0 && !end;
           st = engine_walk(ctx->summary_engine, x->crossing_id, 0, &end, ctx->cell_key, nullptr))
        list(ctx->cell_key[pos] - 1);
      ctx->key_flags[pos] = 0;
      if (st < 0) return host_error(ctx, st);
    }
  }
  return ctx->rc;
}

int32_t strata_of_group(ProcContext *ctx) {
  ctx->stratum_count = 0;
  ctx->stratum_stats = nullptr;
  if (ctx->strata_count <= 0 || !ctx->straxing) return ctx->rc;
  memcpy(ctx->key_flags, ctx->strata_key_flags, (size_t)ctx->key_width);
  int32_t H = 0;
  if (!select_reported(ctx, ctx->straxing, ctx->key_flags, &H)) return ctx->rc;
  if (H == 0) {
    host_issue_message(625, 712);
    return ctx->rc;
  }
  ctx->stratum_obs_counts = static_cast<double *>(group_alloc(ctx, sizeof(double) * (size_t)H));
  if (!ctx->stratum_obs_counts) return ctx->rc;
  MethodArg more[2] = {int_arg(4 * ctx->strata_count, ARGKEY_KEY_LENGTH, ARGTYPE_OPTION_INT),
                       pointer_arg(ctx->group_pool, ARGTYPE_BUFFER, ARGKEY_POOL)};
  int32_t st =
      create_host_object(ctx->object_factory, "collection", "AssociativeArray", 2, more, &ctx->stratum_dictionary);
  if (st < 0) return host_error(ctx, st);
  ctx->stratum_key = static_cast<int32_t *>(group_alloc(ctx, sizeof(int32_t) * (size_t)ctx->strata_count));
  if (!ctx->stratum_key) return ctx->rc;
  ctx->stratum_levels =
      static_cast<int32_t *>(group_alloc(ctx, sizeof(int32_t) * (size_t)ctx->strata_count * (size_t)H));
  if (!ctx->stratum_levels) return ctx->rc;
  memset(ctx->cell_key, 0, sizeof(int32_t) * (size_t)ctx->key_width);
  int32_t end = 0, h = 0;
  double freq = 0;
  for (st = engine_walk(ctx->summary_engine, ctx->straxing->crossing_id, 1, &end, ctx->cell_key, &freq);
       st >= 0 && !end && h < H;
       st = engine_walk(ctx->summary_engine, ctx->straxing->crossing_id, 0, &end, ctx->cell_key, &freq), ++h) {
    strata_key_of_cell(ctx);
    memcpy(ctx->stratum_levels + (size_t)h * (size_t)ctx->strata_count, ctx->stratum_key,
           sizeof(int32_t) * (size_t)ctx->strata_count);
    for (int dir = 0; dir < 2; ++dir) {
      MethodArg a[2];
      memset(a, 0, sizeof a);
      MethodArg &key = a[dir], &value = a[1 - dir];
      key.type = ARGTYPE_INT_VECTOR;
      key.address = ctx->stratum_key;
      key.length = (uint64_t)ctx->strata_count;
      value = int_arg(h);
      int32_t s2 = invoke_method(ctx->stratum_dictionary, nullptr, assoc_add, 2, a);
      if (s2 < 0) return host_error(ctx, s2);
    }
    ctx->stratum_obs_counts[h] = freq;
  }
  if (st < 0) return host_error(ctx, st);
  ctx->stratum_count = H;
  return ctx->rc;
}

int32_t statistic_vectors(ProcContext *ctx) {
  const int32_t C = ctx->column_count, H = ctx->stratum_count;
  size_t bytes = sizeof(DodaVector) * (size_t)(C > 0 ? C : 1);
  ctx->column_stats = static_cast<DodaVector *>(group_alloc(ctx, bytes));
  if (!ctx->column_stats) return ctx->rc;
  if (H > 0 && C > 0) {
    ctx->stratum_stats = static_cast<DodaVector *>(group_alloc(ctx, sizeof(DodaVector) * (size_t)H * (size_t)C));
    if (!ctx->stratum_stats) return ctx->rc;
  }
  ctx->saved_column_stats = ctx->saved_stratum_stats = nullptr;
  if (ctx->ratio_count > 0 || ctx->domain_count > 0) {
    ctx->saved_column_stats = static_cast<DodaVector *>(group_alloc(ctx, bytes));
    if (!ctx->saved_column_stats) return ctx->rc;
    // The domain passes keep the stratum vectors they change apart (see
    // estimate/domain.cpp): only the RATIO statements' take the step's.
    if (ctx->stratum_stats && ctx->ratio_count > 0) {
      ctx->saved_stratum_stats = static_cast<DodaVector *>(group_alloc(ctx, sizeof(DodaVector) * (size_t)H * (size_t)C));
      if (!ctx->saved_stratum_stats) return ctx->rc;
    }
  }
  // The full sample's degrees of freedom per column: for the ratios and
  // domains, and for the replicates' DFADJ.
  ctx->full_sample_df = nullptr;
  if (ctx->ratio_count > 0 || ctx->domain_count > 0 || ctx->jk_dfadj || ctx->boot_dfadj) {
    ctx->full_sample_df = static_cast<double *>(group_alloc(ctx, sizeof(double) * (size_t)(C > 0 ? C : 1)));
    if (!ctx->full_sample_df) return ctx->rc;
  }
  // Work arrays of the domain passes.
  ctx->domain_key_flags = nullptr;
  ctx->domain_key_positions = nullptr;
  ctx->unit_counts = nullptr;
  ctx->domain_stratum_work = nullptr;
  if (ctx->domain_count > 0) {
    const size_t kw = (size_t)(ctx->key_width > 0 ? ctx->key_width : 1);
    const int32_t V = ctx->continuous_count, K = ctx->categorical_count;
    ctx->domain_key_flags = static_cast<uint8_t *>(group_alloc(ctx, kw));
    ctx->domain_key_positions = static_cast<int32_t *>(group_alloc(ctx, sizeof(int32_t) * kw));
    ctx->unit_counts = static_cast<double *>(group_alloc(ctx, sizeof(double) * (size_t)(V + K > 0 ? V + K : 1)));
    if (!ctx->domain_key_flags || !ctx->domain_key_positions || !ctx->unit_counts) return ctx->rc;
    if (V > 0) {
      ctx->domain_stratum_work = static_cast<double **>(group_alloc(ctx, sizeof(double *) * (size_t)V));
      if (!ctx->domain_stratum_work) return ctx->rc;
      for (int32_t v = 0; v < V; ++v)
        if (!(ctx->domain_stratum_work[v] = static_cast<double *>(group_alloc(ctx, sizeof(double) * (size_t)(H > 1 ? H : 1)))))
          return ctx->rc;
    }
  }
  return ctx->rc;
}

int32_t psu_counts(ProcContext *ctx) {
  ctx->psu_count = 0;
  if (!ctx->clusxing || !ctx->cluster_key_flags) return ctx->rc;
  memcpy(ctx->key_flags, ctx->cluster_key_flags, (size_t)ctx->key_width);
  int32_t n = 0;
  if (!select_reported(ctx, ctx->clusxing, ctx->key_flags, &n)) return ctx->rc;
  if (n == 0) {
    host_issue_message(625, 720);
    return ctx->rc;
  }
  ctx->psu_count = n;
  if (ctx->stratum_count > 0) {
    ctx->stratum_psu_counts = static_cast<int32_t *>(group_alloc(ctx, sizeof(int32_t) * (size_t)ctx->stratum_count));
    if (!ctx->stratum_psu_counts) return ctx->rc;
    // Every PSU's key and rows at once; its stratum looked up where the
    // strata's keys change (the PSUs of a stratum come together).
    const size_t kw = (size_t)(ctx->key_width > 0 ? ctx->key_width : 1);
    auto *keys = static_cast<int32_t *>(group_alloc(ctx, sizeof(int32_t) * kw * (size_t)n));
    auto *freqs = static_cast<double *>(group_alloc(ctx, sizeof(double) * (size_t)n));
    if (!keys || !freqs) return ctx->rc;
    int32_t st = engine_read_cells(ctx->summary_engine, ctx->clusxing->crossing_id, 0, n, nullptr, 0, 0, keys,
                                   (int64_t)kw * n, freqs);
    if (st < 0) return host_error(ctx, st);
    int32_t h = -1;
    for (int32_t k = 0; k < n; ++k) {
      if (freqs[k] == 0) {
        host_issue_message(625, 310);
        data_error(ctx);
        return ctx->rc;
      }
      const int32_t *key = keys + (size_t)k * kw;
      bool same = k > 0;
      for (int32_t i = 0; i < ctx->strata_count && same; ++i) {
        const int32_t at = ctx->straxing->key_position[ctx->strata_table[i].class_index] - 1;
        same = key[at] == key[(int64_t)at - (int64_t)kw];
      }
      memcpy(ctx->cell_key, key, sizeof(int32_t) * kw);
      if (!same) {
        h = -1;
        ctx->rc = int_max(ctx->rc, lookup_stratum_index(ctx, &h));
        if (ctx->rc > RC_WARNING) return ctx->rc;
        if (h < 0) {
          host_issue_message(625, 300);
          return ctx->rc = int_max(ctx->rc, RC_DATA_ERROR);
        }
      }
      ctx->stratum_psu_counts[h] += 1;
    }
  }
  for (int32_t v = 0; v < ctx->categorical_count; ++v) {
    CategoricalVar &c = ctx->categorical_vars[v];
    if (ctx->missing_as_level) {
      c.psu_count = ctx->psu_count;
      continue;
    }
    memcpy(ctx->key_flags, ctx->cluster_key_flags, (size_t)ctx->key_width);
    int32_t count = 0;
    if (!select_reported(ctx, ctx->catvar_crossings[v], ctx->key_flags, &count)) return ctx->rc;
    c.psu_count = count;
  }
  return ctx->rc;
}

// ---- The full-sample estimates ----

// The pair array and vectors of RATIO statement i: as many pairs as
// numerator columns times denominator columns.
int32_t allocate_ratio_pairs(ProcContext *ctx, int32_t i) {
  RatioStatement *s = &ctx->ratio_statements[i];
  auto columns = [&](int32_t count, const int32_t *index, const int32_t *kind) {
    int64_t n = 0;
    for (int32_t j = 0; j < count; ++j) {
      if (index[j] < 0) continue;
      n += kind[j] == 2 ? ctx->class_vars[ctx->categorical_vars[index[j]].class_index].level_count : 1;
    }
    return n;
  };
  const int64_t pairs = columns(s->num_count, s->num_index, s->num_kind) * columns(s->den_count, s->den_index, s->den_kind);
  s->pairs = nullptr;
  s->stratum_stats = nullptr;
  s->pair_count = 0;
  if (!ratio_results_fit(ctx, pairs, pairs * ratio_result_bytes(ctx, s))) return ctx->rc;
  s->pair_count = (int32_t)(pairs < INT32_MAX ? pairs : INT32_MAX);
  if (pairs > 0 && !(s->pairs = static_cast<RatioPair *>(group_alloc(ctx, sizeof(RatioPair) * (size_t)pairs)))) return ctx->rc;
  if (ctx->stratum_count > 0 &&
      !(s->stratum_stats = static_cast<DodaVector *>(group_alloc(ctx, sizeof(DodaVector) * (size_t)ctx->stratum_count))))
    return ctx->rc;
  if (!(s->total_stats = static_cast<DodaVector *>(group_alloc(ctx, sizeof(DodaVector))))) return ctx->rc;
  if (!(s->row_stats = static_cast<DodaVector *>(group_alloc(ctx, sizeof(DodaVector))))) return ctx->rc;
  return ctx->rc;
}

// The length of level li's text of a class entry, measured as the listing
// measures it (left-justified numbers without a format, else trimmed).
bool level_text_equals(ProcContext *ctx, ClassVarEntry *e, int32_t li, const char *text, int32_t length) {
  int32_t n = level_text(ctx, e, li);
  if (n != length) return false;
  const char *start = e->value_buffer;
  return n == 0 || memcmp(start, text, (size_t)n) == 0;
}

// The levels that DOMAIN statements list by value: each requested value is
// looked up among the levels of its effects; a level takes part in the
// comparisons when, for every variable of its effect with a requested value,
// its value is one of those requested.  Then the comparison counts.
int32_t select_requested_levels(ProcContext *ctx) {
  const int32_t R = ctx->domain_request_count;
  if (R > 0) {
    // Matched levels per effect-variable slot.
    int32_t slots = 0;
    for (int32_t d = 0; d < ctx->domain_count; ++d) slots += ctx->domain_effect_var_counts[d];
    auto *counts = static_cast<int32_t *>(group_alloc(ctx, sizeof(int32_t) * (size_t)(slots > 0 ? slots : 1)));
    auto **levels = static_cast<int32_t **>(group_alloc(ctx, sizeof(int32_t *) * (size_t)(slots > 0 ? slots : 1)));
    if (!counts || !levels) return ctx->rc;
    for (int32_t d = 0; d < ctx->domain_count; ++d)
      for (int32_t j = 0; j < ctx->domain_effect_var_counts[d]; ++j) {
        const int32_t slot = ctx->domain_effect_var_offsets[d] + j;
        const int32_t n = (ctx->domain_level_counts[d] > 0 ? ctx->domain_level_counts[d] : 0) * R;
        if (n > 0 && !(levels[slot] = static_cast<int32_t *>(group_alloc(ctx, sizeof(int32_t) * (size_t)n)))) return ctx->rc;
      }
    bool any = false;
    // The levels the group lacks are named up to kLackedNamed; the rest are
    // counted in one ERROR after them, so that a long level list that the
    // data do not hold writes a bounded log.
    constexpr int32_t kLackedNamed = 100;
    int64_t lacked = 0;
    for (int32_t r = 0; r < R; ++r) {
      DomainLevelRequest &q = ctx->domain_requests[r];
      if (q.effect_count <= 0) continue;
      if (q.level < 0) {
        const int32_t d0 = q.effects[0];
        if (d0 < 0 || d0 >= ctx->domain_count) continue;
        for (int32_t j = 0; j < ctx->domain_effect_var_counts[d0] && q.level < 0; ++j) {
          const int32_t entry = ctx->domain_effect_class_index[ctx->domain_effect_var_offsets[d0] + j];
          if (entry >= 0 && ctx->class_vars[entry].descriptor->var_number == q.var_number) q.level = entry;
        }
        if (q.level < 0) continue;
      }
      ClassVarEntry *e = &ctx->class_vars[q.level];
      for (int32_t k = 0; k < q.effect_count && k < ctx->domain_count; ++k) {
        const int32_t d = q.effects[k];
        if (d < 0 || d >= ctx->domain_count) continue;
        q.levels[k] = -1;
        for (int32_t L = 0; L < ctx->domain_level_counts[d]; ++L) {
          const DomainLevel &lev = ctx->domain_levels[d][L];
          for (int32_t j = 0; j < ctx->domain_effect_var_counts[d]; ++j) {
            const int32_t slot = ctx->domain_effect_var_offsets[d] + j;
            const int32_t entry = ctx->domain_effect_class_index[slot];
            if (entry != q.level) continue;
            const int32_t li = lev.level_key[ctx->domaxing[d]->key_position[entry] - 1];
            if (!level_text_equals(ctx, e, li, q.text, q.text_length)) continue;
            q.levels[k] = li;
            const int32_t cap = ctx->domain_level_counts[d] * R;
            if (levels[slot] && counts[slot] < cap) levels[slot][counts[slot]++] = li;
            any = true;
          }
        }
        if (q.levels[k] < 0) {
          const VarDescriptor *v = e->descriptor;
          if (++lacked <= kLackedNamed)
            host_issue_message(625, 760, q.text_length, q.text, (int32_t)v->name_length, v->name);
          ctx->deferred_rc = int_max(ctx->deferred_rc, RC_CONFLICT);
        }
      }
    }
    if (lacked > kLackedNamed) host_issue_message(625, 761, (int64_t)(lacked - kLackedNamed), kLackedNamed);
    if (!any) {
      ctx->domain_count = 0;
      return ctx->rc;
    }
    for (int32_t d = 0; d < ctx->domain_count; ++d) {
      if (!ctx->domain_level_selected[d]) continue;
      for (int32_t L = 0; L < ctx->domain_level_counts[d]; ++L) {
        DomainLevel &lev = ctx->domain_levels[d][L];
        bool pass = true;
        for (int32_t j = 0; j < ctx->domain_effect_var_counts[d] && pass; ++j) {
          const int32_t slot = ctx->domain_effect_var_offsets[d] + j;
          if (counts[slot] == 0) continue;
          const int32_t entry = ctx->domain_effect_class_index[slot];
          const int32_t li = lev.level_key[ctx->domaxing[d]->key_position[entry] - 1];
          bool hit = false;
          for (int32_t m = 0; m < counts[slot] && !hit; ++m) hit = levels[slot][m] == li;
          pass = hit;
        }
        lev.in_comparisons = pass;
      }
    }
  }
  for (int32_t d = 0; d < ctx->domain_count; ++d) {
    int64_t m = 0;
    for (int32_t L = 0; L < ctx->domain_level_counts[d]; ++L) m += ctx->domain_levels[d][L].in_comparisons ? 1 : 0;
    ctx->domain_comparisons[d] = (int32_t)(m * (m - 1) / 2);
  }
  return ctx->rc;
}

// The Taylor quantiles whose standard errors or limits lie beyond the range
// of numbers (or that lost their degrees of freedom with an overflowing
// mean): once per variable of the whole sample and of each DOMAIN effect.
void report_quantile_ranges(ProcContext *ctx) {
  const int32_t C = ctx->column_count;
  std::vector<double> bits((size_t)(C > 0 ? C : 1), 0.0);
  auto of = [](const DodaVector *v) {
    const double b = v ? v->slot[DODA_OVERFLOW] : 0;
    return is_special_value(b) || b <= 0 ? 0 : (int32_t)b & DODA_OVERFLOW_QUANTILE_SE;
  };
  for (int32_t j = 0; j < C; ++j) bits[(size_t)j] = of(&ctx->column_stats[j]);
  report_column_ranges(ctx, bits.data(), -1);
  for (int32_t d = 0; d < ctx->domain_count; ++d) {
    std::fill(bits.begin(), bits.end(), 0.0);
    for (int32_t l = 0; l < ctx->domain_level_counts[d]; ++l)
      for (int32_t j = 0; j < C && ctx->domain_levels[d][l].stats; ++j)
        bits[(size_t)j] = (double)((int32_t)bits[(size_t)j] | of(ctx->domain_levels[d][l].stats[j]));
    report_column_ranges(ctx, bits.data(), d);
  }
}

int32_t full_sample_sequence(ProcContext *ctx) {
  ctx->rc = int_max(ctx->rc, compute_stratum_fpc(ctx));
  if (group_ends(ctx)) return ctx->rc;
  ctx->rc = int_max(ctx->rc, estimate_full_sample(ctx));
  if (group_ends(ctx)) return ctx->rc;
  for (int32_t v = 0; v < ctx->categorical_count; ++v) {
    CategoricalVar &c = ctx->categorical_vars[v];
    ClassVarEntry *e = &ctx->class_vars[c.class_index];
    c.analysis_level_count = c.level_count;
    if (ctx->nomcar && !ctx->missing_as_level && ctx->var_method == VARMETHOD_TAYLOR && e->missing_flags)
      for (int32_t l = 0; l < c.level_count; ++l) c.analysis_level_count -= e->missing_flags[l] ? 1 : 0;
  }
  const size_t C = (size_t)ctx->column_count, H = (size_t)ctx->stratum_count;
  if (ctx->saved_column_stats) memcpy(ctx->saved_column_stats, ctx->column_stats, sizeof(DodaVector) * C);
  if (ctx->full_sample_df)
    for (size_t j = 0; j < C; ++j) ctx->full_sample_df[j] = ctx->column_stats[j].slot[DODA_DF];
  // The whole sample's stratum vectors in stratum_stats, in runs of columns
  // (those kept apart are not touched by these passes).
  auto copy_kept = [&](DodaVector *to, const DodaVector *from) {
    for (size_t a = 0; a < C;) {
      if (whole_stratum_vector_apart(ctx, (int32_t)a)) {
        ++a;
        continue;
      }
      size_t b = a + 1;
      while (b < C && !whole_stratum_vector_apart(ctx, (int32_t)b)) ++b;
      for (size_t h = 0; h < H; ++h) memcpy(&to[h * C + a], &from[h * C + a], sizeof(DodaVector) * (b - a));
      a = b;
    }
  };
  if (ctx->saved_stratum_stats) copy_kept(ctx->saved_stratum_stats, ctx->stratum_stats);
  // RATIO statements and DOMAIN effects use the working vectors as scratch;
  // the whole-sample results are put back however these passes end.
  auto restore = [&]() {
    if (ctx->saved_column_stats) memcpy(ctx->column_stats, ctx->saved_column_stats, sizeof(DodaVector) * C);
    if (ctx->saved_stratum_stats) copy_kept(ctx->stratum_stats, ctx->saved_stratum_stats);
  };
  for (int32_t i = 0; i < ctx->ratio_count; ++i) {
    if (allocate_ratio_pairs(ctx, i) > RC_WARNING) return restore(), ctx->rc;
    ctx->rc = int_max(ctx->rc, estimate_ratio(ctx, i));
    if (group_ends(ctx)) return restore(), ctx->rc;
  }
  if (ctx->domain_count > 0) {
    for (int32_t d = 0; d < ctx->domain_count; ++d) {
      ctx->domain_cov_cells[d] = nullptr;
      ctx->rc = int_max(ctx->rc, estimate_domain_effect(ctx, d));
      if (group_ends(ctx)) return restore(), ctx->rc;
      for (int32_t l = 0; l < ctx->domain_level_counts[d]; ++l) ctx->domain_levels[d][l].in_comparisons = 1;
    }
    if (select_requested_levels(ctx) > RC_WARNING) return restore(), ctx->rc;
  }
  restore();
  int32_t store_quantiles = 0;  // DOMAIN quantiles from the order values handed to the store
  if (ctx->quantile.quantiles_requested && ctx->continuous_count > 0) {
    ctx->quantile.rep_coef_sum = 0;
    ctx->rc = int_max(ctx->rc, compute_tree_quantiles(ctx));
    if (group_ends(ctx)) return ctx->rc;
    if (ctx->domain_quantiles_from_order && domain_order_store_fault_hook) {
      store_quantiles = 1;
    } else if (ctx->domain_quantiles_from_order) {
      ctx->rc = int_max(ctx->rc, compute_domain_order_quantiles(ctx, &store_quantiles));
      if (!store_quantiles) ++domain_quantile_groups_from_order;
      if (group_ends(ctx)) return ctx->rc;
    }
    // The engine's order columns are read: their memory goes to what follows
    // (the store's DOMAIN quantiles, the replication methods).
    int32_t st = invoke_method(ctx->summary_engine, nullptr, summary_release_order_values, 0, nullptr);
    if (st < 0) return host_error(ctx, st);
  }
  if (store_quantiles) {
    // A group whose order values cannot give the DOMAIN quantiles takes them
    // from the store, loaded now.
    int32_t st = load_group_store(ctx);
    if (st <= RC_WARNING && domain_order_store_fault_hook && domain_order_store_fault_hook()) {
      // The test's fault: the group's data error as the levelizer reports it.
      host_issue_message(836, 570);
      if (ctx->store->by_groups) ctx->store->skip_group = 1;
      st = ctx->store->status = RC_DATA_ERROR;
    }
    if (st > RC_WARNING) {
      ctx->rc = int_max(ctx->rc, st);
      // A data error of the group skips it and the step goes on, as where the
      // store is loaded before the group's pass.
      if (st == RC_DATA_ERROR && ctx->store->by_groups && ctx->store->skip_group) ctx->skip_group = 1;
      return ctx->rc;
    }
    ctx->rc = int_max(ctx->rc, compute_domain_file_quantiles(ctx));
    if (group_ends(ctx)) return ctx->rc;
  }
  if (ctx->needs_store) {
    // Which RATIO pairs involve a variable with missing values under NOMCAR.
    if (ctx->ratio_count > 0 && (ctx->poststrata_opts || ctx->ratio_in_memory))
      for (int32_t i = 0; i < ctx->ratio_count; ++i)
        for (int32_t k = 0; k < ctx->ratio_statements[i].pair_count; ++k)
          flag_ratio_pair_missing(ctx, &ctx->ratio_statements[i].pairs[k]);
    ctx->rc = int_max(ctx->rc, estimate_in_memory(ctx));
    if (group_ends(ctx)) return ctx->rc;
    if (ctx->quantile.quantiles_requested && (ctx->poststrata_opts || ctx->nomcar)) {
      ctx->rc = int_max(ctx->rc, compute_file_quantiles(ctx, nullptr));
      if (group_ends(ctx)) return ctx->rc;
    }
    if (ctx->quantile.quantiles_requested && ctx->domain_quantiles_from_file) {
      ctx->rc = int_max(ctx->rc, compute_domain_file_quantiles(ctx));
      if (group_ends(ctx)) return ctx->rc;
    }
    if (ctx->domain_cov_requested && ctx->var_method == VARMETHOD_TAYLOR)
      ctx->rc = int_max(ctx->rc, estimate_domain_covariance(ctx));
  }
  if (ctx->quantile.quantiles_requested && ctx->var_method == VARMETHOD_TAYLOR) {
    report_quantile_ranges(ctx);
    report_quantile_limits_outside(ctx, -1);
    for (int32_t d = 0; d < ctx->domain_count; ++d) report_quantile_limits_outside(ctx, d);
  }
  return ctx->rc;
}

// ---- Replication ----

// A status of a replication step: a data error of the group skips it when
// there are BY variables and ends the step with 1008 otherwise; any other
// failure ends the step with its code.
int32_t design_status(ProcContext *ctx, int32_t st, int32_t *last) {
  *last = st;
  if (st == RC_GROUP_DATA_ERROR || st == RC_DATA_ERROR)
    data_error(ctx);
  else if (st != 0)
    ctx->rc = int_max(ctx->rc, st);
  return st;
}

// The replicates take the group's rows in one pass coded in the summary
// engine's level numbering; that pass stands for a second, levelizing pass over
// the data and for tying the engine's levels to that pass's (the class-level
// registry), with the same numbers.
int32_t replication_block(ProcContext *ctx, int32_t *last_design_status) {
  if (design_status(ctx, begin_replication_group(ctx, 0), last_design_status) != 0) return ctx->rc;
  if (design_status(ctx, setup_replicates(ctx), last_design_status) != 0) return ctx->rc;
  if (ctx->ratio_count > 0 && ctx->domain_count > 0) {
    ctx->rc = int_max(ctx->rc, estimate_ratios_from_file(ctx));
    if (group_ends(ctx)) return ctx->rc;
  }
  if (estimate_replicates(ctx) > RC_WARNING) return ctx->rc;
  if (finalize_replicate_statistics(ctx) > RC_WARNING) return ctx->rc;
  if (design_status(ctx, write_replicate_weight_output(ctx), last_design_status) != 0) return ctx->rc;
  return ctx->rc;
}

// ---- Design effects, output and the end of the group ----

void output_sequence(ProcContext *ctx) {
  if (ctx->noprint) return;
  auto run = [&](int32_t kind) {
    ctx->rc = int_max(ctx->rc, print_output(ctx, kind));
    return ctx->rc <= RC_WARNING;
  };
  if (!run(OUTKIND_SUMMARY)) return;
  if (ctx->categorical_count > 0 && !run(OUTKIND_CLASS_VAR_INFO)) return;
  if (ctx->stratum_count > 0 && ctx->strata_list && !run(OUTKIND_STRATA_INFO)) return;
  if (!run(OUTKIND_VARIANCE_ESTIMATION)) return;
  if (ctx->column_count == 0) {
    host_issue_message(625, 3088);
    ctx->rc = int_max(ctx->rc, RC_WARNING);
  } else {
    const int32_t C = ctx->column_count;
    std::vector<double> bits((size_t)C, 0.0);
    // A design effect outside the range of numbers is missing: say whose.
    auto deff_bits = [&](const DodaVector *v) {
      const double b = v->slot[DODA_OVERFLOW];
      return is_special_value(b) || b <= 0 ? 0 : (int32_t)b & (DODA_UNDERFLOW_DEFF | DODA_OVERFLOW_DEFF);
    };
    for (int32_t j = 0; j < C; ++j) {
      apply_design_effect(ctx, &ctx->column_stats[j]);
      bits[(size_t)j] = deff_bits(&ctx->column_stats[j]);
    }
    report_column_ranges(ctx, bits.data(), -1);
    if (!run(OUTKIND_STATISTICS)) return;
    if (ctx->graphs_requested) {
      ctx->rc = int_max(ctx->rc, build_histogram_boxplot_graphs(ctx));
      if (ctx->rc > RC_WARNING) return;
    }
    if (ctx->geometric_requested && !run(OUTKIND_GEOMETRIC_MEANS)) return;
    if (ctx->domain_count > 0) {
      for (int32_t d = 0; d < ctx->domain_count; ++d) {
        std::fill(bits.begin(), bits.end(), 0.0);
        for (int32_t l = 0; l < ctx->domain_level_counts[d]; ++l)
          for (int32_t j = 0; j < C; ++j) {
            DodaVector *v = ctx->domain_levels[d][l].stats[j];
            apply_design_effect(ctx, v);
            bits[(size_t)j] = (double)((int32_t)bits[(size_t)j] | deff_bits(v));
          }
        report_column_ranges(ctx, bits.data(), d);
      }
      if (!run(OUTKIND_DOMAIN)) return;
      if (ctx->graphs_requested) {
        ctx->rc = int_max(ctx->rc, build_domain_plot_graphs(ctx));
        if (ctx->rc > RC_WARNING) return;
      }
    }
    if (ctx->ratio_count > 0 && !run(OUTKIND_RATIO)) return;
    if (ctx->domain_count > 0) {
      if (ctx->geometric_requested && !run(OUTKIND_DOMAIN_GEO_MEANS)) return;
      if (ctx->doda_table_requested && ctx->ratio_count > 0 && !run(OUTKIND_DOMAIN_RATIO)) return;
    }
  }
}

}  // namespace

extern "C" {

void (*process_by_group_phase_hook)(int32_t phase) = nullptr;
int32_t (*domain_order_store_fault_hook)(void) = nullptr;

int32_t load_group_store(ProcContext *ctx) {
  InMemoryStore *store = ctx->store;
  if (host_reader_reposition(ctx->dataset, REPOS_GROUP_START) != 0) {
    host_report_status(nullptr, ctx->dataset->last_status < 0 ? ctx->dataset->last_status : HOSTST_GROUP_READ_FAILED);
    return RC_HOST_ERROR;
  }
  if (store->reset_reader) store->reset_reader(store);
  store_reset_group(store);
  const int32_t s = load_store_group(store);
  if (s <= RC_WARNING) ctx->poststrata_control_count = store->poststratum_levels;
  return s;
}

int32_t process_by_group(ProcContext *ctx) {
  int32_t last_design_status = 0;
  // Per-group areas of the previous group are gone with its pool.
  ctx->stratum_fractions = ctx->stratum_population = nullptr;
  ctx->stratum_stats = ctx->column_stats = ctx->saved_column_stats = ctx->saved_stratum_stats = nullptr;
  release_level_strata(ctx);
  ctx->stratum_obs_counts = nullptr;
  ctx->stratum_psu_counts = nullptr;
  ctx->stratum_dictionary = nullptr;
  ctx->stratum_key = nullptr;
  ctx->stratum_levels = nullptr;
  ctx->stratum_count = 0;
  ctx->psu_count = 0;
  ctx->column_count = 0;
  ctx->overall_fraction = 0;
  ctx->deff_requested = ctx->deff_requested_step;

  if (host_pool_create_child(&ctx->group_pool, nullptr, 1024, 0x1006, host_current_task()) < 0) {
    ctx->group_pool = nullptr;
    ctx->rc = int_max(ctx->rc, RC_SETUP_FAILED);
    goto end_of_group;
  }
  ctx->domain_count = ctx->domain_effect_count;

  // The RATIO pairs' sums may take what the pairs may take less what they
  // take before any row is read, until the group's results take their part.
  ctx->ratio_results_bytes = 0;
  if (set_ratio_cells_limit(ctx) > RC_WARNING) goto end_of_group;
  {
    if (process_by_group_phase_hook) process_by_group_phase_hook(1);
    // The replicates' group pass reads the columns the engine's pass reads.
    if (ctx->var_method != VARMETHOD_TAYLOR && ctx->design) keep_replication_columns(ctx);
    int32_t st = invoke_method(ctx->summary_engine, nullptr, summary_run, 0, nullptr);
    if (process_by_group_phase_hook) process_by_group_phase_hook(2);
    if (st == HOSTST_CELLS_PAST_LIMIT) {
      // The RATIO pairs' sums per unit (the only crossings so limited).
      report_ratio_cells_past_limit(ctx);
      goto end_of_group;
    }
    if (st < 0) {
      host_error(ctx, st);
      goto end_of_group;
    }
  }
  if (observation_totals(ctx) > RC_WARNING || ctx->skip_group) goto end_of_group;
  if (class_levels_and_columns(ctx) > RC_WARNING) goto end_of_group;
  if (strata_of_group(ctx) > RC_WARNING) goto end_of_group;
  if (statistic_vectors(ctx) > RC_WARNING) goto end_of_group;
  if (psu_counts(ctx) > RC_WARNING || ctx->skip_group) goto end_of_group;

  if (full_sample_sequence(ctx) > RC_WARNING || ctx->skip_group) goto end_of_group;
  if (ctx->var_method != VARMETHOD_TAYLOR && ctx->design) {
    if (replication_block(ctx, &last_design_status) > RC_WARNING || ctx->skip_group) goto end_of_group;
  }
  // Ratios within domains under Taylor come from the group's rows.
  if (ctx->design && ctx->design->domain_ratio_file && ctx->ratio_count > 0 && ctx->domain_count > 0 &&
      !ctx->poststrata_opts && !ctx->ratio_in_memory && ctx->var_method == VARMETHOD_TAYLOR) {
    if (design_status(ctx, begin_replication_group(ctx, 1), &last_design_status) != 0) goto end_of_group;
    ctx->rc = int_max(ctx->rc, estimate_ratios_from_file(ctx));
    if (group_ends(ctx)) goto end_of_group;
  }
  if (ctx->design && ctx->design->jkcoef_output && ctx->var_method == VARMETHOD_JACKKNIFE)
    design_status(ctx, write_jk_coefficient_output_rows(ctx), &last_design_status);
  if (group_ends(ctx)) goto end_of_group;
  drop_lost_weight_statistics(ctx);
  output_sequence(ctx);
  if (!ctx->noprint && ctx->rc <= RC_WARNING && ctx->var_method == VARMETHOD_BRR)
    ctx->rc = int_max(ctx->rc, output_hadamard_table(ctx));

end_of_group:
  if (process_by_group_phase_hook) process_by_group_phase_hook(3);
  if (ctx->var_method != VARMETHOD_TAYLOR && ctx->design && ctx->dataset) host_keep_group_columns(ctx->dataset, nullptr, 0);
  release_level_strata(ctx);
  if (ctx->rate_engine && invoke_method(ctx->rate_engine, nullptr, summary_reset, 0, nullptr) < 0)
    ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
  if (ctx->summary_engine) {
    MethodArg keep = bool_arg(ARGKEY_K2794, 0);
    if (invoke_method(ctx->summary_engine, nullptr, summary_reset, 1, &keep) < 0)
      ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
  }
  end_replication_group(ctx->design);
  if (ctx->group_pool) host_pool_destroy(ctx->group_pool);
  ctx->group_pool = nullptr;
  ctx->stratum_dictionary = nullptr;
  clear_domain_level_requests(ctx);
  return ctx->rc;
}

}  // extern "C"
