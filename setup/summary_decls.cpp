// Declarations of the main summary engine: its input, the class variables,
// the weight, the sum, weight and order sets, the crossings with their keys,
// and the slot tables of the analysis variables.
#include "setup/summary_decls.h"

#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <iterator>

#include "frame/method_args.h"
#include "frame/return_codes.h"
#include "setup/setup.h"
#include "design/design_context.h"
#include "estimate/doda_vector.h"

namespace {

// Calls a method; a negative status is reported.
int32_t call(HostObject *engine, int32_t id, MethodArg *args, int64_t n) {
  int32_t st = invoke_method(engine, nullptr, id, n, args);
  if (st < 0) host_report_status(nullptr, st);
  return st;
}

// A method whose last positional argument is an integer out.
int32_t call_out(HostObject *engine, int32_t id, MethodArg *args, int64_t n, int32_t *out) {
  int32_t st = call(engine, id, args, n);
  if (st >= 0) *out = args[n - 1].value.i;
  return st;
}

int32_t create_sum_set(ProcContext *ctx, int32_t *id, int pair) {
  MethodArg a[3] = {int_arg(-1), pair_arg(ARGKEY_K1803, 1, 1), pair_arg(ARGKEY_K1803, 2, 1)};
  int32_t st = call(ctx->summary_engine, summary_create_sum_set, a, pair ? 3 : 1);
  if (st >= 0) *id = a[0].value.i;
  return st;
}

int32_t create_order_set(ProcContext *ctx) {
  MethodArg a[1] = {int_arg(-1)};
  return call_out(ctx->summary_engine, summary_create_order_set, a, 1, &ctx->order_set_id);
}

int32_t add_sum_var(ProcContext *ctx, int32_t set, int32_t var, int32_t *position) {
  MethodArg a[3] = {int_arg(set), int_arg(var), int_arg(-1)};
  return call_out(ctx->summary_engine, summary_add_sum_var, a, 3, position);
}

int32_t request_bound(ProcContext *ctx, int32_t set, int32_t code, int32_t position, double *dest) {
  MethodArg a[4] = {int_arg(set), int_arg(code), int_arg(position), pointer_arg(dest, ARGTYPE_DOUBLE_REF)};
  return call(ctx->summary_engine, summary_request_statistic, a, 4);
}

// Adds one class variable to a crossing with the level order; its key position out.
int32_t add_class(ProcContext *ctx, int32_t crossing, int32_t engine_var, int with_order, int32_t *position) {
  MethodArg a[3] = {int_arg(crossing), int_arg(engine_var), int_arg(-1, ARGKEY_KEY_POSITION)};
  MethodArg o = int_arg(ctx->order_code, ARGKEY_LEVEL_ORDER, ARGTYPE_OPTION_INT);
  MethodArg args[4] = {a[0], a[1], o, a[2]};
  int32_t st = with_order ? call(ctx->summary_engine, summary_add_class_var, args, 4)
                          : call(ctx->summary_engine, summary_add_class_var, a, 3);
  if (st >= 0 && position) *position = with_order ? args[3].value.i : a[2].value.i;
  return st;
}

int has_weight(const ProcContext *ctx) { return ctx->weight_var && ctx->weight_var[0]; }

int is_in(const VarListEntry *table, int32_t count, int32_t k) {
  for (int32_t i = 0; i < count; ++i)
    if (table[i].class_index == k) return 1;
  return 0;
}

// True for the ClassVarEntry of a categorical analysis variable.
int is_categorical_entry(const ProcContext *ctx, int32_t k) {
  for (int32_t i = 0; i < ctx->categorical_count; ++i)
    if (ctx->categorical_vars[i].class_index == k) return 1;
  return 0;
}

void *alloc_zero(ProcContext *ctx, size_t bytes) {
  if (!bytes) return nullptr;
  void *p = host_pool_alloc(ctx->step_pool, bytes, 0x3006);
  if (!p) host_report_no_memory((int64_t)bytes);
  return p;
}

// A crossing record with its key-position array.
int32_t make_record(ProcContext *ctx, CrossingDesc **out, int32_t *next) {
  if (*next >= ctx->crossing_count) return RC_SETUP_FAILED;
  CrossingDesc *c = &ctx->crossings[(*next)++];
  *out = c;
  return 0;
}

void set_name(CrossingDesc *c, const char *name) { memcpy(c->name, name, 8); }

int32_t attach_sum(ProcContext *ctx, CrossingDesc *c, int32_t set) {
  MethodArg a[2] = {int_arg(c->crossing_id), int_arg(set)};
  return call(ctx->summary_engine, summary_attach_sum_set, a, 2);
}

int32_t attach_order(ProcContext *ctx, CrossingDesc *c) {
  MethodArg a[2] = {int_arg(c->crossing_id), int_arg(ctx->order_set_id)};
  return call(ctx->summary_engine, summary_attach_order_set, a, 2);
}

int32_t set_keys(ProcContext *ctx, CrossingDesc *c, uint8_t *flags) {
  MethodArg a[2] = {int_arg(c->crossing_id), pointer_arg(flags, ARGTYPE_FLAG_VECTOR)};
  return call(ctx->summary_engine, summary_set_crossing_keys, a, 2);
}

int32_t add_weight(ProcContext *ctx, CrossingDesc *c) {
  if (!has_weight(ctx)) return 0;
  return add_class(ctx, c->crossing_id, ctx->weight_engine_var, 0, nullptr);
}

// Creates the crossing, adds the design variables; a failure is (625, 200).
int32_t begin_crossing(ProcContext *ctx, CrossingDesc *c, int32_t kind, const char *name) {
  c->kind = kind;
  if (name) set_name(c, name);
  MethodArg a[1] = {int_arg(-1)};
  int32_t st = call_out(ctx->summary_engine, summary_create_crossing, a, 1, &c->crossing_id);
  if (st < 0) return RC_HOST_ERROR;
  if (add_class_variables_to_crossing(ctx, c) < 0) {
    host_issue_message(625, 200);
    return RC_SETUP_FAILED;
  }
  return 0;
}

// The weight, a sum set (none when negative) and the key flags that close
// most crossings.
int32_t end_crossing(ProcContext *ctx, CrossingDesc *c, int32_t set, uint8_t *flags) {
  if (add_weight(ctx, c) < 0) {
    host_issue_message(625, 200);
    return RC_SETUP_FAILED;
  }
  if (set >= 0 && attach_sum(ctx, c, set) < 0) return RC_HOST_ERROR;
  if (set_keys(ctx, c, flags ? flags : ctx->key_flags) < 0) return RC_HOST_ERROR;
  return 0;
}

// Adds the variables of DOMAIN effect e over the categorical range [start, end).
int32_t add_effect(ProcContext *ctx, CrossingDesc *c, int32_t e, int32_t start, int32_t end) {
  for (int32_t j = 0; j < ctx->domain_effect_var_counts[e]; ++j) {
    int32_t k = ctx->domain_effect_class_index[ctx->domain_effect_var_offsets[e] + j];
    if (k < 0) continue;
    if (add_class_variable_to_crossing(ctx, c, k, start, end) < 0) {
      host_issue_message(625, 200);
      return RC_SETUP_FAILED;
    }
  }
  return 0;
}

// Adds categorical analysis variable v with its level order and key position.
int32_t add_categorical(ProcContext *ctx, CrossingDesc *c, int32_t v) {
  int32_t k = ctx->categorical_vars[v].class_index;
  int32_t pos = 0;
  if (add_class(ctx, c->crossing_id, ctx->class_vars[k].engine_var, 1, &pos) < 0) {
    host_issue_message(625, 200);
    return RC_SETUP_FAILED;
  }
  c->key_position[k] = pos;
  ctx->key_flags[pos - 1] = 1;
  return 0;
}

// The statistics of the evaluation list that no estimation reads from a cell.
int never_read_from_cells(int32_t code) {
  switch (code) {
    case 5: case 10: case 15: case 18: case 19: case 20: case 21: case 22: case 24: case 25: return 1;
    default: return 0;
  }
}

// One RATIO pair crossing (statement s, numerator i, denominator j).  Its
// sums are a set of its own (pair_sums, declared with the slots): the
// crossing carries the sums of its two sides alone, not those of every
// analysis variable, so that many pairs cost what each pair reads.
int32_t ratio_crossing(ProcContext *ctx, RatioStatement *s, CrossingDesc *c, int32_t i, int32_t j) {
  int32_t ni = s->num_index[i], di = s->den_index[j];
  int32_t nk = s->num_kind[i], dk = s->den_kind[j];
  // Its cells, a unit's sums of the pair, are held within the memory the
  // pairs may take with the other pairs' (a step of many pairs over many
  // units ends with an ERROR rather than take more).
  MethodArg a[2] = {int_arg(-1), bool_arg(ARGKEY_CELLS_LIMITED, 1)};
  if (call(ctx->summary_engine, summary_create_crossing, a, 2) < 0) return RC_HOST_ERROR;
  c->crossing_id = a[0].value.i;
  if (ni < 0 || di < 0 || (nk == 1 && dk == 1 && ni == di)) {
    c->kind = CROSSING_KIND_RATIO_NONE;
    return 0;
  }
  c->kind = 10 * nk + dk;
  c->num_index = ni;
  c->den_index = di;
  if (create_sum_set(ctx, &c->pair_set_id, 1) < 0) return RC_HOST_ERROR;
  if (add_class_variables_to_crossing(ctx, c) < 0) {
    host_issue_message(625, 200);
    return RC_SETUP_FAILED;
  }
  int32_t st = nk == 2 ? add_categorical(ctx, c, ni)
                       : (add_class(ctx, c->crossing_id, ctx->continuous_class_vars[ni], 0, nullptr) < 0 ? RC_SETUP_FAILED : 0);
  if (st) return st;
  if (dk == 1)
    st = add_class(ctx, c->crossing_id, ctx->continuous_class_vars[di], 0, nullptr) < 0 ? RC_SETUP_FAILED : 0;
  else if (!(nk == 2 && ni == di))
    st = add_categorical(ctx, c, di);
  if (st) {
    if (st == RC_SETUP_FAILED && dk == 1) host_issue_message(625, 200);
    return st;
  }
  return end_crossing(ctx, c, c->pair_set_id, nullptr);
}

// What a RATIO pair (of variables: a categorical side's levels share it)
// takes besides its sums and results: the summary engine's crossings, sets
// and their plans, the records of its tables in a chunk's state, and its
// set's totals (about 17 KB before any row is read and 21 KB after the
// pass, measured with STRATA and CLUSTER, bench/README).
constexpr int64_t kPairBytes = 24000;

static int64_t ratio_pair_count(const ProcContext *ctx) {
  int64_t pairs = 0;
  for (int32_t s = 0; s < ctx->ratio_count; ++s)
    pairs += (int64_t)ctx->ratio_statements[s].num_count * ctx->ratio_statements[s].den_count;
  return pairs;
}

// Refuses, before their crossings are declared, RATIO pairs whose memory
// alone would pass what they may take (ratio_pairs_memory): 625/2007 and
// RC_OUT_OF_MEMORY.
int32_t ratio_pairs_fit(ProcContext *ctx) {
  const int64_t pairs = ratio_pair_count(ctx), memory = ratio_pairs_memory();
  if (pairs * kPairBytes <= memory) return 0;
  host_issue_message(625, 2007, (long long)pairs, (long long)(pairs * kPairBytes), (long long)memory);
  return ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
}

// Requests the statistics of slot table t of a variable at position pos of
// sum set `set` into the same places of the cell buffer as its own set's
// (declare_statistic_slots): a read of either set's cell leaves them where
// the estimation reads them.
int32_t request_slot_statistics(ProcContext *ctx, int32_t set, int32_t pos, const DodaSlotTable *t) {
  for (int32_t i = 0; i < ctx->eval_doda_count; ++i) {
    int32_t s = ctx->eval_doda_codes[i];
    if (s == 32 || s >= 100 || s < 0 || (s >= 35 && s <= 54) || never_read_from_cells(s)) continue;
    MethodArg a[4] = {int_arg(set), int_arg(s), int_arg(pos), int_arg(t->offset[s])};
    if (call(ctx->summary_engine, summary_request_statistic, a, 4) < 0) return RC_HOST_ERROR;
  }
  return 0;
}

// Under Taylor linearization, the sums of a continuous pair's residual: the
// numerator less R0 times the denominator (the summary engine's residual
// variable, whose R0 is the ratio of a row of the group), its statistics at
// places of their own in the cell buffer (one slot table for every pair's
// residual: a read of a pair's cell fills its own, as it fills its sides'
// at their variables' places), and without clusters (where the rows are the
// units) its product with the denominator: nearly proportional sides keep
// the digits of their ratio's residuals (run_ratio_pass).
int32_t residual_sums(ProcContext *ctx, CrossingDesc *c) {
  const int32_t set = c->pair_set_id;
  const int32_t y = ctx->continuous_vars[c->num_index].descriptor->var_number,
                x = ctx->continuous_vars[c->den_index].descriptor->var_number;
  const bool placed = ctx->residual_slots != nullptr;
  if (!placed && !(ctx->residual_slots = (DodaSlotTable *)alloc_zero(ctx, sizeof(DodaSlotTable))))
    return RC_OUT_OF_MEMORY;
  DodaSlotTable *t = ctx->residual_slots;
  MethodArg a[5] = {int_arg(set), int_arg(y), int_arg(-1), int_arg(x, ARGKEY_SECOND_VAR), int_arg(1, ARGKEY_RESIDUAL)};
  if (call(ctx->summary_engine, summary_add_sum_var, a, 5) < 0) return RC_HOST_ERROR;
  const int32_t pos = a[2].value.i;
  auto request = [&](int32_t code) {
    if (!placed) {
      t->offset[code] = ctx->cell_buffer_size;
      ctx->cell_buffer_size = (ctx->cell_buffer_size + 15) & ~7;
    }
    MethodArg r[4] = {int_arg(set), int_arg(code), int_arg(pos), int_arg(t->offset[code])};
    return call(ctx->summary_engine, summary_request_statistic, r, 4) >= 0;
  };
  // Of the codes evaluated, those that the ratio's pass reads of the
  // residual (its moments and mean about its shift, their scales, its range
  // and its count: run_ratio_pass), so that a pair holds no request the pass
  // does not read.
  static const int32_t kResidualReads[] = {
      DODA_NOBS,        DODA_MIN,          DODA_MAX,            DODA_SUMWGT,         DODA_SHIFT,
      DODA_CM_WW,       DODA_CELL_DEV,     DODA_CELL_DEV_LO,    DODA_CM_RR,          DODA_CM_RW,
      DODA_VALUE_SCALE, DODA_WEIGHT_SCALE, DODA_CM_RR_AT_SCALE, DODA_CM_RW_AT_SCALE, DODA_CM_WW_AT_SCALE};
  for (int32_t i = 0; i < ctx->eval_doda_count; ++i) {
    const int32_t code = ctx->eval_doda_codes[i];
    if (code == 32 || code >= 100 || code < 0 || (code >= 35 && code <= 54) || never_read_from_cells(code)) continue;
    if (std::find(std::begin(kResidualReads), std::end(kResidualReads), code) == std::end(kResidualReads)) continue;
    if (!request(code)) return RC_HOST_ERROR;
  }
  if (!request(DODA_RESIDUAL_RATIO)) return RC_HOST_ERROR;  // R0
  c->residual_slots = t;
  if (!ctx->moments_at_scale) return 0;  // (with clusters: the units' means alone)
  MethodArg b[5] = {int_arg(set), int_arg(y), int_arg(-1), int_arg(x, ARGKEY_SECOND_VAR), int_arg(2, ARGKEY_RESIDUAL)};
  if (call(ctx->summary_engine, summary_add_sum_var, b, 5) < 0) return RC_HOST_ERROR;
  if (request_bound(ctx, set, 72, b[2].value.i, &c->residual_cross_at_scale) < 0) return RC_HOST_ERROR;
  return 0;
}

// The sums of a RATIO pair crossing: each side as in its own set (a
// continuous side's moments, a level side's counts and weights), the
// product of two continuous sides, and the cells' weight sums.
int32_t pair_sums(ProcContext *ctx, RatioStatement *s, CrossingDesc *c) {
  const int32_t set = c->pair_set_id, ni = c->num_index, di = c->den_index;
  const int32_t nk = c->kind / 10, dk = c->kind % 10;
  MethodArg tol[2] = {int_arg(set), int_arg(0, 0, ARGTYPE_DOUBLE)};
  tol[1].value.d = SUMMARY_SET_TOLERANCE;
  if (call(ctx->summary_engine, summary_set_tolerance, tol, 2) < 0) return RC_HOST_ERROR;
  int32_t pos = 0;
  if (nk == 1) {
    const ContinuousVar &v = ctx->continuous_vars[ni];
    if (add_sum_var(ctx, set, v.descriptor->var_number, &pos) < 0 ||
        request_bound(ctx, set, 2, pos, &s->num_nmiss) < 0 || request_slot_statistics(ctx, set, pos, v.slots) != 0)
      return RC_HOST_ERROR;
  }
  if (dk == 1) {
    const ContinuousVar &v = ctx->continuous_vars[di];
    if (add_sum_var(ctx, set, v.descriptor->var_number, &pos) < 0 ||
        request_bound(ctx, set, 2, pos, &s->den_nmiss) < 0 || request_slot_statistics(ctx, set, pos, v.slots) != 0)
      return RC_HOST_ERROR;
  }
  for (int32_t side = 0; side < 2; ++side) {
    const int32_t kind = side ? dk : nk, index = side ? di : ni;
    if (kind != 2 || (side == 1 && nk == 2 && ni == di)) continue;
    const CategoricalVar &v = ctx->categorical_vars[index];
    if (add_sum_var(ctx, set, v.descriptor->var_number, &pos) < 0 ||
        request_slot_statistics(ctx, set, pos, v.slots) != 0)
      return RC_HOST_ERROR;
  }
  if (c->kind == CROSSING_KIND_RATIO_CONT_CONT) {
    // The sides' product, whose co-moment the variance reads only without
    // clusters (with them the units' means alone form it): with clusters a
    // pair's cells do without its sums.
    if (ctx->moments_at_scale) {
      MethodArg b[4] = {int_arg(set), int_arg(ctx->continuous_vars[ni].descriptor->var_number), int_arg(-1),
                        int_arg(ctx->continuous_vars[di].descriptor->var_number, ARGKEY_SECOND_VAR)};
      if (call(ctx->summary_engine, summary_add_sum_var, b, 4) < 0) return RC_HOST_ERROR;
      if (request_bound(ctx, set, 12, b[2].value.i, &c->cross_sum) < 0 ||
          request_bound(ctx, set, 60, b[2].value.i, &c->cross_comoment) < 0 ||
          request_bound(ctx, set, 72, b[2].value.i, &c->cross_comoment_at_scale) < 0)
        return RC_HOST_ERROR;
    }
    if (ctx->var_method == VARMETHOD_TAYLOR && residual_sums(ctx, c) != 0) return RC_HOST_ERROR;
  }
  return 0;
}

}  // namespace

extern "C" {

int64_t ratio_pairs_memory_floor = int64_t(512) << 20;

int64_t ratio_pairs_memory(void) {
  int64_t memory = 0;
  host_memory_setting(&memory, 0);
  return memory > ratio_pairs_memory_floor ? memory : ratio_pairs_memory_floor;
}

// What the pairs take but their sums: besides them and their results
// (kPairBytes a pair; the rest of ratio_pairs_memory is what their sums
// and results may take), and their results so far.
static int64_t ratio_pairs_other_bytes(const ProcContext *ctx) {
  return ratio_pair_count(ctx) * kPairBytes + ctx->ratio_results_bytes;
}

int64_t ratio_pairs_room(ProcContext *ctx) {
  double held = 0;
  if (ctx->ratio_count > 0 && ctx->summary_engine) {
    MethodArg a = pointer_arg(&held, ARGTYPE_DOUBLE_REF);
    if (call(ctx->summary_engine, summary_cells_held, &a, 1) < 0) held = 0;
  }
  return ratio_pairs_memory() - ratio_pairs_other_bytes(ctx) - (int64_t)held;
}

int32_t report_ratio_cells_past_limit(ProcContext *ctx) {
  const int64_t memory = ratio_pairs_memory(), other = ratio_pairs_other_bytes(ctx);
  host_issue_message(625, 2008, (long long)(memory > other ? memory - other : 0), (long long)memory, (long long)other);
  return ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
}

int32_t set_ratio_cells_limit(ProcContext *ctx) {
  if (ctx->ratio_count <= 0 || !ctx->summary_engine) return ctx->rc;
  // (At least a byte: no limit is none.)
  const int64_t limit = ratio_pairs_memory() - ratio_pairs_other_bytes(ctx);
  MethodArg a = int_arg(0, ARGKEY_CELLS_LIMIT, ARGTYPE_DOUBLE);
  a.value.d = (double)(limit > 0 ? limit : 1);
  const int32_t st = object_set_options(ctx->summary_engine, 1, &a);
  if (st < 0) {
    host_report_status(nullptr, st);
    ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
  }
  return ctx->rc;
}

int repweights_stand_in(const ProcContext *ctx) {
  return !has_weight(ctx) && ctx->design && ctx->design->repweights && ctx->design->repwt_count > 0 &&
         ctx->design->repwt_var_numbers;
}

int rows_weighted(const ProcContext *ctx) { return has_weight(ctx) || repweights_stand_in(ctx); }

}  // extern "C"

extern "C" {

int32_t add_class_variables_to_crossing(ProcContext *ctx, CrossingDesc *c) {
  memset(ctx->key_flags, 0, (size_t)ctx->key_width);
  int32_t st = 0, pos = 0;
  for (int32_t i = 0; i < ctx->strata_count; ++i) {
    int32_t k = ctx->strata_table[i].class_index;
    if ((st = add_class(ctx, c->crossing_id, ctx->class_vars[k].engine_var, 1, &pos)) < 0) return st;
    c->key_position[k] = pos;
    ctx->key_flags[pos - 1] = 1;
  }
  for (int32_t i = 0; i < ctx->design_var_count; ++i) {
    int32_t k = ctx->design_var_table[i].class_index;
    if (is_in(ctx->strata_table, ctx->strata_count, k)) continue;
    if ((st = add_class(ctx, c->crossing_id, ctx->class_vars[k].engine_var, 1, &pos)) < 0) return st;
    c->key_position[k] = pos;
    ctx->key_flags[pos - 1] = 1;
  }
  if (ctx->poststrata_opts) {
    for (int32_t i = 0; i < ctx->poststrata_count; ++i) {
      int32_t k = ctx->poststrata_table[i].class_index;
      if (is_in(ctx->strata_table, ctx->strata_count, k) || is_in(ctx->design_var_table, ctx->design_var_count, k))
        continue;
      if ((st = add_class(ctx, c->crossing_id, ctx->class_vars[k].engine_var, 1, &pos)) < 0) return st;
      c->key_position[k] = pos;
    }
  }
  return st;
}

int32_t add_class_variable_to_crossing(ProcContext *ctx, CrossingDesc *c, int32_t k, int32_t start, int32_t end) {
  if (is_in(ctx->strata_table, ctx->strata_count, k) || is_in(ctx->design_var_table, ctx->design_var_count, k))
    return 0;
  if (ctx->poststrata_opts && is_in(ctx->poststrata_table, ctx->poststrata_count, k)) {
    if (c->key_position[k] > 0) ctx->key_flags[c->key_position[k] - 1] = 1;
    return 0;
  }
  if (start >= 0)
    for (int32_t v = start; v < end && v < ctx->categorical_count; ++v)
      if (ctx->categorical_vars[v].class_index == k) return 0;
  int32_t pos = 0;
  int32_t st = add_class(ctx, c->crossing_id, ctx->class_vars[k].engine_var, 1, &pos);
  if (st < 0) return st;
  c->key_position[k] = pos;
  ctx->key_flags[pos - 1] = 1;
  return st;
}

int32_t summary_crossing_count(const ProcContext *ctx) {
  int32_t pairs = 0;
  for (int32_t s = 0; s < ctx->ratio_count; ++s) pairs += ctx->ratio_statements[s].num_count * ctx->ratio_statements[s].den_count;
  int32_t E = ctx->domain_effect_count, C = ctx->categorical_count;
  int32_t n = pairs + (ctx->strata_count > 0) + (ctx->design_var_count > ctx->strata_count);
  n += ctx->continuous_count > 0 ? 2 * E + 1 : E;
  if (C > 0) n += C + E * (C + 1) + 1;
  return n;
}

int32_t declare_statistic_slots(ProcContext *ctx, int32_t set, int32_t var_number, DodaSlotTable *table) {
  int32_t p = 0, q = 0, st = 0;
  QuantileState *qs = &ctx->quantile;
  if ((st = add_sum_var(ctx, set, var_number, &p)) < 0) return st;
  int order = qs->quantiles_requested && qs->current_continuous_index >= 0;
  if (order) {
    MethodArg a[3] = {int_arg(ctx->order_set_id), int_arg(var_number), int_arg(-1)};
    if ((st = call_out(ctx->summary_engine, summary_add_order_var, a, 3, &q)) < 0) return st;
  }
  for (int32_t i = 0; i < ctx->eval_doda_count; ++i) {
    int32_t s = ctx->eval_doda_codes[i];
    if (s == 32 || s >= 100 || s < 0) continue;
    // Slots of every code; the engine computes only what the estimation reads
    // from a cell (every read computes every statistic requested of every
    // variable of the crossing): not its own t tests and limits (codes 21,
    // 22, 24, 25, a t quantile per cell), nor the range, the sum of w^2 y, USS,
    // the standard deviation, CV and the standard error (5, 10, 15, 18, 19,
    // 20), which the estimation forms for its tables itself.
    if ((s < 35 || s > 54) && !never_read_from_cells(s)) {
      MethodArg a[4] = {int_arg(set), int_arg(s), int_arg(p), int_arg(ctx->cell_buffer_size)};
      if ((st = call(ctx->summary_engine, summary_request_statistic, a, 4)) < 0) return st;
    }
    table->offset[s] = ctx->cell_buffer_size;
    ctx->cell_buffer_size = (ctx->cell_buffer_size + 15) & ~7;
  }
  if (order) {
    MethodArg a[2] = {int_arg(ctx->order_set_id), int_arg(55)};
    if ((st = call(ctx->summary_engine, summary_request_set_statistic, a, 2)) < 0) return st;
    MethodArg b[4] = {int_arg(ctx->order_set_id), int_arg(55), int_arg(q),
                      pointer_arg(&qs->qtree_slots[qs->current_continuous_index], ARGTYPE_ADDRESS)};
    if ((st = call(ctx->summary_engine, summary_bind_statistic, b, 4)) < 0) return st;
  }
  return st;
}

// Input data, class variables, the weight, the sum, weight and order sets.
int32_t summary_declare_sets(ProcContext *ctx) {
  HostObject *e = ctx->summary_engine;
  MethodArg in[2] = {pointer_arg(ctx->dataset, ARGTYPE_ADDRESS, ARGKEY_INPUT_DATA), pair_arg(ARGKEY_K1803, 1, 1)};
  int32_t st = object_set_options(e, 2, in);
  if (st < 0) return host_report_status(nullptr, st), RC_HOST_ERROR;
  for (int32_t k = 0; k < ctx->class_var_count; ++k) {
    ClassVarEntry *c = &ctx->class_vars[k];
    int missing = ctx->missing_as_level || (ctx->nomcar && is_categorical_entry(ctx, k));
    MethodArg a[4] = {int_arg(c->descriptor->var_number), int_arg(-1), bool_arg(ARGKEY_MISSING_LEVEL, missing),
                      bool_arg(ARGKEY_K2314, 1)};
    if (call(e, summary_declare_class_var, a, 4) < 0) return RC_HOST_ERROR;
    c->engine_var = a[1].value.i;
  }
  if (has_weight(ctx)) {
    MethodArg a[5] = {int_arg(ctx->weight_var[0]->var_number), int_arg(-1), bool_arg(ARGKEY_MISSING_LEVEL, 0),
                      bool_arg(ARGKEY_K3998, 1), bool_arg(ARGKEY_K3999, 1)};
    if (call(e, summary_declare_class_var, a, 5) < 0) return RC_HOST_ERROR;
    ctx->weight_engine_var = a[1].value.i;
  }
  // The sums of the continuous variables, and those of the categorical ones
  // in a set of their own: the crossings of the categorical variables (a
  // cell per level) hold only what is read of them, the levels' counts and
  // weights, and the continuous variables are summed per unit and stratum.
  ctx->cat_set_id = -1;
  for (int32_t *set : {&ctx->sum_set_id, &ctx->cat_set_id}) {
    if (set == &ctx->cat_set_id && ctx->categorical_count == 0) break;
    if (create_sum_set(ctx, set, 0) < 0) return RC_HOST_ERROR;
    MethodArg tol[2] = {int_arg(*set), int_arg(0, 0, ARGTYPE_DOUBLE)};
    tol[1].value.d = SUMMARY_SET_TOLERANCE;
    if (call(e, summary_set_tolerance, tol, 2) < 0) return RC_HOST_ERROR;
  }
  int32_t pos = 0;
  if (has_weight(ctx)) {
    int32_t w = ctx->weight_var[0]->var_number;
    if (create_sum_set(ctx, &ctx->weight_set_id, 0) < 0) return RC_HOST_ERROR;
    MethodArg o = int_arg(w, ARGKEY_WEIGHT_VAR);
    if ((st = object_set_options(e, 1, &o)) < 0) return host_report_status(nullptr, st), RC_HOST_ERROR;
    if (add_sum_var(ctx, ctx->weight_set_id, w, &pos) < 0 ||
        request_bound(ctx, ctx->weight_set_id, 34, pos, &ctx->weight_engine_count) < 0 ||
        request_bound(ctx, ctx->weight_set_id, 1, pos, &ctx->nonpositive_weight_obs) < 0)
      return RC_HOST_ERROR;
  } else if (repweights_stand_in(ctx)) {
    DesignContext *d = ctx->design;
    if (create_sum_set(ctx, &ctx->weight_set_id, 0) < 0) return RC_HOST_ERROR;
    MethodArg v = int_arg(0, ARGKEY_K5006, ARGTYPE_INT_VECTOR);
    v.length = (uint64_t)d->repwt_count;
    v.address = d->repwt_var_numbers;
    if ((st = object_set_options(e, 1, &v)) < 0) return host_report_status(nullptr, st), RC_HOST_ERROR;
    MethodArg c = pointer_arg(&ctx->repweight_column_count, ARGTYPE_ADDRESS, ARGKEY_K5659);
    if ((st = object_set_options(e, 1, &c)) < 0) return host_report_status(nullptr, st), RC_HOST_ERROR;
    if (add_sum_var(ctx, ctx->weight_set_id, d->repwt_var_numbers[0], &pos) < 0 ||
        request_bound(ctx, ctx->weight_set_id, 34, pos, &ctx->weight_engine_count) < 0 ||
        request_bound(ctx, ctx->weight_set_id, 6, pos, &ctx->cell_weight_sum) < 0 ||
        request_bound(ctx, ctx->weight_set_id, 1, pos, &ctx->nonpositive_weight_obs) < 0)
      return RC_HOST_ERROR;
  }
  ctx->order_set_id = -1;
  if (ctx->quantile.quantiles_requested && create_order_set(ctx) < 0) return RC_HOST_ERROR;
  // The cells of the RATIO pairs' crossings (ratio_crossing) are held within
  // the memory the pairs may take, less what they take before any row is
  // read.
  ctx->ratio_results_bytes = 0;
  return set_ratio_cells_limit(ctx);
}

// Whether the DOMAIN quantiles come from the order values of the DOMAIN
// crossings: with the Taylor method when nothing else needs the store and the
// store's rows would be the crossings' rows numbered alike (levels in their
// internal order, one CLUSTER variable, no missing-value levels, no NOMCAR).
int32_t domain_quantiles_from_store_only = 0;
int64_t domain_quantile_groups_from_order = 0;

static uint8_t domain_quantiles_from_order_values(const ProcContext *ctx) {
  if (domain_quantiles_from_store_only) return 0;
  const QuantileState &q = ctx->quantile;
  const StatementNode *opt = ctx->option_record;
  return q.quantiles_requested && ctx->domain_effect_count > 0 && ctx->continuous_count > 0 &&
         ctx->var_method == VARMETHOD_TAYLOR && ctx->order_code == 3 && !ctx->poststrata_opts &&
         !ctx->geometric_requested && !ctx->ratio_in_memory && !ctx->plot_histogram && !ctx->nomcar &&
         !ctx->domain_cov_requested && !ctx->missing_as_level && ctx->design_var_count - ctx->strata_count <= 1 &&
         !option_flag(opt, 27);
}

// Key vectors and the crossings, in their fixed order.
int32_t summary_declare_crossings(ProcContext *ctx) {
  // The plot checks that run between the sets and the crossings may ask for
  // quantiles (for the graphs) after the sets were declared.
  if (ctx->quantile.quantiles_requested && ctx->order_set_id < 0 && create_order_set(ctx) < 0) return RC_HOST_ERROR;
  const int32_t K = ctx->class_var_count;
  ctx->key_width = K + (has_weight(ctx) ? 1 : 0) + (ctx->ratio_count > 0 ? ctx->continuous_count : 0);
  size_t kw = (size_t)(ctx->key_width > 0 ? ctx->key_width : 1);
  ctx->key_flags = (uint8_t *)alloc_zero(ctx, kw);
  ctx->cell_key = (int32_t *)alloc_zero(ctx, kw * 4);
  ctx->saved_cell_key = (int32_t *)alloc_zero(ctx, kw * 4);
  ctx->set_up_work[0] = alloc_zero(ctx, kw * 4);
  ctx->set_up_work[1] = alloc_zero(ctx, kw * 4);
  if (!ctx->key_flags || !ctx->cell_key || !ctx->saved_cell_key || !ctx->set_up_work[0] || !ctx->set_up_work[1])
    return RC_OUT_OF_MEMORY;
  ctx->crossing_count = summary_crossing_count(ctx);
  if (ctx->crossing_count > 0) {
    ctx->crossings = (CrossingDesc *)alloc_zero(ctx, sizeof(CrossingDesc) * (size_t)ctx->crossing_count);
    if (!ctx->crossings) return RC_OUT_OF_MEMORY;
    for (int32_t i = 0; i < ctx->crossing_count; ++i) {
      ctx->crossings[i].key_position = (int32_t *)alloc_zero(ctx, sizeof(int32_t) * (size_t)(K > 0 ? K : 1));
      if (!ctx->crossings[i].key_position) return RC_OUT_OF_MEMORY;
    }
  }
  const int32_t E = ctx->domain_effect_count, C = ctx->categorical_count;
  int32_t next = 0, st = 0;
  CrossingDesc *c = nullptr;
  // 1, 2: the strata and the strata by clusters.
  if (ctx->strata_count > 0) {
    make_record(ctx, &c, &next);
    ctx->straxing = c;
    if ((st = begin_crossing(ctx, c, CROSSING_KIND_STRATA, "straxing")) != 0) return st;
    ctx->strata_key_flags = (uint8_t *)alloc_zero(ctx, kw);
    if (!ctx->strata_key_flags) return RC_OUT_OF_MEMORY;
    for (int32_t i = 0; i < ctx->strata_count; ++i) {
      int32_t k = ctx->strata_table[i].class_index;
      ctx->strata_key_flags[c->key_position[k] - 1] = 1;
    }
    ctx->strata_key_count = ctx->strata_count;
    if ((st = end_crossing(ctx, c, ctx->sum_set_id, ctx->strata_key_flags)) != 0) return st;
  }
  if (ctx->design_var_count > ctx->strata_count) {
    make_record(ctx, &c, &next);
    ctx->clusxing = c;
    if ((st = begin_crossing(ctx, c, CROSSING_KIND_CLUSTER, "clusxing")) != 0) return st;
    ctx->cluster_key_flags = (uint8_t *)alloc_zero(ctx, kw);
    if (!ctx->cluster_key_flags) return RC_OUT_OF_MEMORY;
    memcpy(ctx->cluster_key_flags, ctx->key_flags, kw);
    if ((st = end_crossing(ctx, c, ctx->sum_set_id, ctx->cluster_key_flags)) != 0) return st;
  }
  // 3: one crossing per DOMAIN effect, without sums.
  if (E > 0) {
    ctx->domaxing = (CrossingDesc **)alloc_zero(ctx, sizeof(void *) * (size_t)E);
    if (!ctx->domaxing) return RC_OUT_OF_MEMORY;
  }
  for (int32_t e = 0; e < E; ++e) {
    make_record(ctx, &c, &next);
    ctx->domaxing[e] = c;
    c->domain_index = e;
    if ((st = begin_crossing(ctx, c, CROSSING_KIND_DOMAIN, "domaxing")) != 0) return st;
    if ((st = add_effect(ctx, c, e, -1, 0)) != 0) return st;
    if ((st = end_crossing(ctx, c, -1, nullptr)) != 0) return st;
  }
  // 4, 5: the continuous variables, overall and per effect.
  QuantileState *q = &ctx->quantile;
  ctx->domain_quantiles_from_order = domain_quantiles_from_order_values(ctx);
  if (ctx->continuous_count > 0) {
    make_record(ctx, &c, &next);
    ctx->contxing = c;
    if ((st = begin_crossing(ctx, c, CROSSING_KIND_CONTINUOUS, "contxing")) != 0) return st;
    if ((st = end_crossing(ctx, c, ctx->sum_set_id, nullptr)) != 0) return st;
    if (q->quantiles_requested) {
      if (attach_order(ctx, c) < 0) return RC_HOST_ERROR;
      size_t bytes = sizeof(double *) * (size_t)ctx->continuous_count;
      double ***arrays[] = {&q->arrays.pctl_estimate, &q->arrays.pctl_stderr, &q->arrays.pctl_lower,
                            &q->arrays.pctl_upper,    &q->arrays.pctl_cdf,    &q->arrays.pctl_cdf_aux,
                            &q->arrays.pctl_cdf_var};
      for (double ***a : arrays)
        if (!(*a = (double **)alloc_zero(ctx, bytes))) return RC_OUT_OF_MEMORY;
      if (ctx->var_method != VARMETHOD_TAYLOR || ctx->poststrata_opts) {
        double ***reps[] = {&q->arrays.pctl_rep_value, &q->arrays.pctl_rep_wsum, &q->arrays.pctl_rep_sum};
        for (double ***a : reps)
          if (!(*a = (double **)alloc_zero(ctx, bytes))) return RC_OUT_OF_MEMORY;
      }
    }
    if (E > 0) {
      ctx->domain_contxing = (CrossingDesc **)alloc_zero(ctx, sizeof(void *) * (size_t)E);
      if (!ctx->domain_contxing) return RC_OUT_OF_MEMORY;
    }
    for (int32_t e = 0; e < E; ++e) {
      make_record(ctx, &c, &next);
      ctx->domain_contxing[e] = c;
      c->domain_index = e;
      if ((st = begin_crossing(ctx, c, CROSSING_KIND_DOMAIN_ANALYSIS, "contxing")) != 0) return st;
      if ((st = add_effect(ctx, c, e, -1, 0)) != 0) return st;
      if ((st = end_crossing(ctx, c, ctx->sum_set_id, nullptr)) != 0) return st;
      // The domains' quantiles from the effect's own order values, or (no
      // order set) from the store.
      if (ctx->domain_quantiles_from_order && attach_order(ctx, c) < 0) return RC_HOST_ERROR;
    }
  }
  // 6 - 8: the categorical variables.
  if (C > 0) {
    make_record(ctx, &c, &next);
    ctx->catexing = c;
    if ((st = begin_crossing(ctx, c, CROSSING_KIND_CATEGORICAL, "catexing")) != 0) return st;
    if ((st = end_crossing(ctx, c, ctx->cat_set_id, nullptr)) != 0) return st;
    if (E > 0) {
      ctx->domain_catexing = (CrossingDesc **)alloc_zero(ctx, sizeof(void *) * (size_t)E);
      if (!ctx->domain_catexing) return RC_OUT_OF_MEMORY;
    }
    for (int32_t e = 0; e < E; ++e) {
      make_record(ctx, &c, &next);
      ctx->domain_catexing[e] = c;
      c->domain_index = e;
      if ((st = begin_crossing(ctx, c, CROSSING_KIND_DOMAIN_ANALYSIS, "catexing")) != 0) return st;
      for (int32_t v = 0; v < C; ++v)
        if ((st = add_categorical(ctx, c, v)) != 0) return st;
      if ((st = add_effect(ctx, c, e, 0, C)) != 0) return st;
      if ((st = end_crossing(ctx, c, ctx->cat_set_id, nullptr)) != 0) return st;
    }
    ctx->catvar_crossings = (CrossingDesc **)alloc_zero(ctx, sizeof(void *) * (size_t)C);
    if (!ctx->catvar_crossings) return RC_OUT_OF_MEMORY;
    if (E > 0) {
      ctx->catvar_domain_crossings = (CrossingDesc ***)alloc_zero(ctx, sizeof(void *) * (size_t)C);
      if (!ctx->catvar_domain_crossings) return RC_OUT_OF_MEMORY;
    }
    for (int32_t v = 0; v < C; ++v) {
      make_record(ctx, &c, &next);
      ctx->catvar_crossings[v] = c;
      c->categorical_index = v;
      if ((st = begin_crossing(ctx, c, CROSSING_KIND_CATEGORICAL_VAR, nullptr)) != 0) return st;
      if ((st = add_categorical(ctx, c, v)) != 0) return st;
      if ((st = end_crossing(ctx, c, ctx->cat_set_id, nullptr)) != 0) return st;
      if (E > 0) {
        ctx->catvar_domain_crossings[v] = (CrossingDesc **)alloc_zero(ctx, sizeof(void *) * (size_t)E);
        if (!ctx->catvar_domain_crossings[v]) return RC_OUT_OF_MEMORY;
      }
      for (int32_t e = 0; e < E; ++e) {
        make_record(ctx, &c, &next);
        ctx->catvar_domain_crossings[v][e] = c;
        c->domain_index = e;
        c->categorical_index = v;
        if ((st = begin_crossing(ctx, c, CROSSING_KIND_DOMAIN_ANALYSIS, nullptr)) != 0) return st;
        if ((st = add_categorical(ctx, c, v)) != 0) return st;
        if ((st = add_effect(ctx, c, e, v, v + 1)) != 0) return st;
        if ((st = end_crossing(ctx, c, ctx->cat_set_id, nullptr)) != 0) return st;
      }
    }
  }
  // 9: RATIO statements.
  if (ctx->ratio_count > 0) {
    if ((st = ratio_pairs_fit(ctx)) != 0) return st;
    ctx->ratio_totals = alloc_zero(ctx, sizeof(void *) + sizeof(double) * DODA_CODE_COUNT);
    if (!ctx->ratio_totals) return RC_OUT_OF_MEMORY;
    *(void **)ctx->ratio_totals = (char *)ctx->ratio_totals + sizeof(void *);
    if (ctx->continuous_count > 0) {
      ctx->continuous_class_vars = (int32_t *)alloc_zero(ctx, sizeof(int32_t) * (size_t)ctx->continuous_count);
      if (!ctx->continuous_class_vars) return RC_OUT_OF_MEMORY;
    }
    for (int32_t i = 0; i < ctx->continuous_count; ++i) {
      MethodArg a[3] = {int_arg(ctx->continuous_vars[i].descriptor->var_number), int_arg(-1),
                        bool_arg(ARGKEY_MISSING_LEVEL, 0)};
      if (call(ctx->summary_engine, summary_declare_class_var, a, 3) < 0) return RC_HOST_ERROR;
      ctx->continuous_class_vars[i] = a[1].value.i;
    }
    ctx->ratio_pair_crossings = (CrossingDesc ***)alloc_zero(ctx, sizeof(void *) * (size_t)ctx->ratio_count);
    if (!ctx->ratio_pair_crossings) return RC_OUT_OF_MEMORY;
    for (int32_t s = 0; s < ctx->ratio_count; ++s) {
      RatioStatement *r = &ctx->ratio_statements[s];
      int32_t n = r->num_count * r->den_count;
      if (n <= 0) continue;
      ctx->ratio_pair_crossings[s] = (CrossingDesc **)alloc_zero(ctx, sizeof(void *) * (size_t)n);
      if (!ctx->ratio_pair_crossings[s]) return RC_OUT_OF_MEMORY;
      for (int32_t i = 0; i < r->num_count; ++i)
        for (int32_t j = 0; j < r->den_count; ++j) {
          make_record(ctx, &c, &next);
          ctx->ratio_pair_crossings[s][i * r->den_count + j] = c;
          if ((st = ratio_crossing(ctx, r, c, i, j)) != 0) return st;
        }
    }
  }
  return ctx->rc;
}

// Slot tables, the weight sums of the cells, the cell buffer and the end of
// the declarations.
int32_t summary_declare_slots(ProcContext *ctx) {
  QuantileState *q = &ctx->quantile;
  for (int32_t i = 0; i < ctx->continuous_count; ++i) {
    ContinuousVar *v = &ctx->continuous_vars[i];
    if (!v->slots && !(v->slots = (DodaSlotTable *)alloc_zero(ctx, sizeof(DodaSlotTable)))) return RC_OUT_OF_MEMORY;
    q->current_continuous_index = i;
    if (q->quantiles_requested && q->pctl_count > 0) {
      size_t bytes = sizeof(double) * (size_t)q->pctl_count;
      double **arrays[] = {q->arrays.pctl_estimate, q->arrays.pctl_stderr, q->arrays.pctl_lower, q->arrays.pctl_upper,
                           q->arrays.pctl_cdf,      q->arrays.pctl_cdf_aux, q->arrays.pctl_cdf_var,
                           q->arrays.pctl_rep_value, q->arrays.pctl_rep_wsum, q->arrays.pctl_rep_sum};
      for (double **a : arrays)
        if (a && !(a[i] = (double *)alloc_zero(ctx, bytes))) return RC_OUT_OF_MEMORY;
    }
    if (declare_statistic_slots(ctx, ctx->sum_set_id, v->descriptor->var_number, v->slots) < 0) {
      host_issue_message(625, 190);
      return RC_SETUP_FAILED;
    }
  }
  q->current_continuous_index = -999;
  for (int32_t i = 0; i < ctx->categorical_count; ++i) {
    CategoricalVar *v = &ctx->categorical_vars[i];
    if (!v->slots && !(v->slots = (DodaSlotTable *)alloc_zero(ctx, sizeof(DodaSlotTable)))) return RC_OUT_OF_MEMORY;
    if (declare_statistic_slots(ctx, ctx->cat_set_id, v->descriptor->var_number, v->slots) < 0) {
      host_issue_message(625, 190);
      return RC_SETUP_FAILED;
    }
  }
  // The cells' weight sums, bound from either set (both give the cell's),
  // and the same in the cell buffer (sum, sum of squares, rows, and without
  // clusters the sum of squares at the engine's scale and the scale), where
  // the reads of many cells at once, which leave the bound ones be, put
  // them.
  int32_t w = has_weight(ctx) ? ctx->weight_var[0]->var_number
                              : repweights_stand_in(ctx) ? ctx->design->repwt_var_numbers[0] : 0;
  ctx->cell_weights_offset = ctx->cell_buffer_size;
  ctx->cell_buffer_size += 5 * (int32_t)sizeof(double);
  auto to_buffer = [&](int32_t set, int32_t code, int32_t pos, int32_t k) {
    MethodArg a[4] = {int_arg(set), int_arg(code), int_arg(pos),
                      int_arg(ctx->cell_weights_offset + k * (int32_t)sizeof(double))};
    return call(ctx->summary_engine, summary_request_statistic, a, 4);
  };
  // The cells' weight sums in set `set`: false on a failure (reported).
  auto weight_sums = [&](int32_t set) {
    int32_t pos = 0;
    if (w <= 0) return request_bound(ctx, set, 34, 0, &ctx->cell_weight_sum) >= 0 && to_buffer(set, 34, 0, 0) >= 0;
    return add_sum_var(ctx, set, w, &pos) >= 0 && request_bound(ctx, set, 6, pos, &ctx->cell_weight_sum) >= 0 &&
           request_bound(ctx, set, 7, pos, &ctx->cell_weight_sq_sum) >= 0 &&
           request_bound(ctx, set, 1, pos, &ctx->cell_weight_n) >= 0 && to_buffer(set, 6, pos, 0) >= 0 &&
           to_buffer(set, 7, pos, 1) >= 0 && to_buffer(set, 1, pos, 2) >= 0 &&
           (!ctx->moments_at_scale ||
            (request_bound(ctx, set, 71, pos, &ctx->cell_weight_sq_sum_at_scale) >= 0 &&
             request_bound(ctx, set, 66, pos, &ctx->cell_weight_scale) >= 0 && to_buffer(set, 71, pos, 3) >= 0 &&
             to_buffer(set, 66, pos, 4) >= 0));
  };
  for (int32_t set : {ctx->sum_set_id, ctx->cat_set_id})
    if (set >= 0 && !weight_sums(set)) return RC_HOST_ERROR;
  // The RATIO pairs' own sets.
  for (int32_t s = 0; s < ctx->ratio_count; ++s) {
    RatioStatement *r = &ctx->ratio_statements[s];
    CrossingDesc **crossings = ctx->ratio_pair_crossings ? ctx->ratio_pair_crossings[s] : nullptr;
    for (int32_t k = 0; crossings && k < r->num_count * r->den_count; ++k) {
      CrossingDesc *c = crossings[k];
      if (!c || c->kind == CROSSING_KIND_RATIO_NONE) continue;
      if (pair_sums(ctx, r, c) != 0 || !weight_sums(c->pair_set_id)) return RC_HOST_ERROR;
    }
  }
  // Every row of a cell: of the set's totals, the rows of the BY group, which
  // the group's counts of rows left out start from.
  if (request_bound(ctx, ctx->sum_set_id, 35, 0, &ctx->cell_rows) < 0) return RC_HOST_ERROR;
  size_t bytes = (size_t)(ctx->cell_buffer_size > 0 ? ctx->cell_buffer_size : 8);
  ctx->cell_buffer = host_pool_alloc(ctx->step_pool, bytes, 0x2002);
  if (!ctx->cell_buffer) return host_report_no_memory((int64_t)bytes), RC_OUT_OF_MEMORY;
  if (call(ctx->summary_engine, summary_end_declarations, nullptr, 0) < 0) return RC_HOST_ERROR;
  return ctx->rc;
}

}  // extern "C"
