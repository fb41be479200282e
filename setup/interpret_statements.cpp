// The statement set-up of a step, in order: parse, options, statistic
// dictionary and requests, variable tables, host objects, engine
// declarations, the in-memory store, and the design's work arrays.
#include <cstring>

#include "setup/setup.h"
#include "frame/messages.h"
#include "frame/method_args.h"
#include "setup/statement_parse.h"
#include "design/design_context.h"
#include "store/in_memory_store.h"

namespace {

// Turns the statements of a step into a ready ProcContext. interpret_statements runs setup_steps,
// whose numbered steps build on one another: the parse yields the statement records, the pools
// come before whatever is allocated from them, and the variable tables give the counts that size
// the work arrays and the store's lists. Results and the return code are kept in the shared
// context, and a failing step ends the sequence early. The set-up pool is destroyed afterwards on
// either outcome.
MethodArg option_int(uint16_t key, int32_t v) { return int_arg(v, key, ARGTYPE_OPTION_INT); }

// Creates a host object of (package, class) with further keyed arguments.
int32_t create_object(ProcContext *ctx, const char *package, const char *cls, MethodArg *more, int n,
                      HostObject **out) {
  const int32_t st = create_host_object(ctx->object_factory, package, cls, n, more, out);
  if (st < 0) host_report_status(nullptr, st);
  return st;
}

void *alloc_work(HostPool *pool, size_t bytes, bool *failed) {
  // A request for zero bytes gives null without counting as a failure. The flag is only ever set,
  // never cleared, so a caller can make several requests and test it once.
  if (!bytes) return nullptr;
  void *p = host_pool_alloc(pool, bytes, 0x3004);
  if (!p) {
    host_report_no_memory((int64_t)bytes);
    *failed = true;
  } else {
    std::memset(p, 0, bytes);
  }
  return p;
}

// A variable-number list of the store from a table of entries.
int32_t store_list(HostPool *pool, StoreVarList &l, int32_t kind, int32_t count, const VarDescriptor *const *descs,
                   size_t stride) {
  l.kind = kind;
  l.var_count = count;
  // An empty list keeps its kind and count but gets no number array. Since descs is not read in
  // this case, it may be null when the count is zero.
  if (count <= 0) return 0;
  l.var_numbers = static_cast<int32_t *>(setup_alloc(pool, sizeof(int32_t) * (size_t)count));
  if (!l.var_numbers) return RC_OUT_OF_MEMORY;
  auto *p = reinterpret_cast<const char *>(descs);
  // descs points at the descriptor member of the first table entry, so a step of one entry size
  // lands on the same member of the next: entry 2 is read 2 * stride bytes on. The stride must
  // therefore be the size of the table's entry type.
  for (int32_t i = 0; i < count; ++i) l.var_numbers[i] = (*reinterpret_cast<VarDescriptor *const *>(p + stride * (size_t)i))->var_number;
  return 0;
}

// Replicate weights standing in for a missing WEIGHT statement: the store
// weighs its rows by their mean, as the summary engine does.  The weight's
// place is one of them that is no analysis variable (an analysis variable's
// values stay its own).
int32_t store_repweight_lists(ProcContext *ctx, InMemoryStore *s) {
  const DesignContext *d = ctx->design;
  const int32_t R = d->repwt_count;
  auto analysed = [&](int32_t number) {
    for (int32_t i = 0; i < ctx->continuous_count; ++i)
      if (ctx->continuous_vars[i].descriptor->var_number == number) return true;
    for (int32_t i = 0; i < ctx->categorical_count; ++i)
      if (ctx->categorical_vars[i].descriptor->var_number == number) return true;
    return false;
  };
  // Needs at least one replicate weight. The first one is the fallback when every replicate weight
  // is also an analysis variable.
  int32_t place = d->repwt_var_numbers[0];
  // Running downwards leaves the lowest index that qualifies. With numbers 7, 8, 9 and 7 analysed,
  // place becomes 9, then 8, and stays 8.
  for (int32_t i = R - 1; i >= 0; --i)
    if (!analysed(d->repwt_var_numbers[i])) place = d->repwt_var_numbers[i];
  s->weight_vars.kind = s->repweight_vars.kind = STORE_LIST_WEIGHT;
  s->weight_vars.var_count = 1;
  s->repweight_vars.var_count = R;
  s->weight_vars.var_numbers = static_cast<int32_t *>(setup_alloc(ctx->step_pool, sizeof(int32_t)));
  s->repweight_vars.var_numbers = static_cast<int32_t *>(setup_alloc(ctx->step_pool, sizeof(int32_t) * (size_t)R));
  if (!s->weight_vars.var_numbers || !s->repweight_vars.var_numbers) return RC_OUT_OF_MEMORY;
  s->weight_vars.var_numbers[0] = place;
  memcpy(s->repweight_vars.var_numbers, d->repwt_var_numbers, sizeof(int32_t) * (size_t)R);
  s->repweight_divisor = ctx->repweight_column_count;
  return 0;
}

// The in-memory observation store: the lists and options it is set up from.
int32_t fill_store(ProcContext *ctx) {
  HostPool *pool = ctx->step_pool;
  auto *s = static_cast<InMemoryStore *>(setup_alloc(pool, sizeof(InMemoryStore)));
  if (!s) return RC_OUT_OF_MEMORY;
  // Set before the lists are built, so after a failure ctx->store points to a partly filled store
  // and the return code must be checked before it is used.
  ctx->store = s;
  StatementNode *opt = ctx->option_record;
  s->data_reader = ctx->dataset;
  s->has_control_data_set = ctx->poststrata_control_dataset;
  // When both control data sets are present, the percent one is taken and the total one is
  // ignored.
  s->control_reader = ctx->poststrata_pct_dataset ? ctx->poststrata_pct_dataset : ctx->poststrata_total_dataset;
  s->weights_out_spec = ctx->outpswgt_given ? ctx->outpswgt_dataset : nullptr;
  s->statement_controls = ctx->poststrata_control_values;
  s->statement_control_count = ctx->poststrata_control_count;
  s->poststratum_levels = ctx->poststrata_control_count;
  s->percent_controls = ctx->poststrata_opts && (cell_given(opt, 36) || cell_given(opt, 38));
  s->order_letter = ctx->order_code == 1 ? 'D' : ctx->order_code == 2 ? 'M' : 'I';
  s->missing_levels = ctx->missing_as_level;
  s->nomcar = ctx->nomcar;
  s->singularity = 1.110223024625157e-12;
  s->debug = option_flag(opt, 27);
  s->by_groups = ctx->by_count > 0;
  int32_t st = 0;
  // A weight variable comes first, replicate weights stand in only without one, and otherwise only
  // the kind of the list is set.
  if (ctx->weight_var) st = store_list(pool, s->weight_vars, STORE_LIST_WEIGHT, 1, ctx->weight_var, sizeof(void *));
  else if (repweights_stand_in(ctx)) st = store_repweight_lists(ctx, s);
  else s->weight_vars.kind = STORE_LIST_WEIGHT;
  s->freq_vars.kind = STORE_LIST_FREQ;
  // The tests of st chain the calls: after the first failure the remaining lists are left unbuilt,
  // and the code is returned below.
  if (!st) st = store_list(pool, s->strata_vars, STORE_LIST_STRATA, ctx->strata_count,
                           ctx->strata_table ? &ctx->strata_table[0].descriptor : nullptr, sizeof(VarListEntry));
  if (!st) st = store_list(pool, s->cluster_vars, STORE_LIST_CLUSTER, ctx->design_var_count,
                           ctx->design_var_table ? &ctx->design_var_table[0].descriptor : nullptr, sizeof(VarListEntry));
  // Without poststratification options the count is forced to zero, even if a table exists.
  if (!st) st = store_list(pool, s->poststrata_vars, STORE_LIST_POSTSTRATA, ctx->poststrata_opts ? ctx->poststrata_count : 0,
                           ctx->poststrata_table ? &ctx->poststrata_table[0].descriptor : nullptr, sizeof(VarListEntry));
  if (!st) st = store_list(pool, s->continuous_vars, STORE_LIST_CONTINUOUS, ctx->continuous_count,
                           ctx->continuous_vars ? &ctx->continuous_vars[0].descriptor : nullptr, sizeof(ContinuousVar));
  if (!st) st = store_list(pool, s->categorical_vars, STORE_LIST_CATEGORICAL, ctx->categorical_count,
                           ctx->categorical_vars ? &ctx->categorical_vars[0].descriptor : nullptr, sizeof(CategoricalVar));
  s->spare_continuous_vars.kind = STORE_LIST_CONTINUOUS;
  s->spare_class_vars.kind = STORE_LIST_CLASS;
  if (st) return st;
  int32_t E = ctx->domain_effect_count;
  s->domain_count = E;
  // A single effect uses the list embedded in the store, so the loop below can treat one and
  // several effects alike without an extra allocation.
  if (E >= 2) {
    s->domain_vars = static_cast<StoreVarList *>(setup_alloc(pool, sizeof(StoreVarList) * (size_t)E));
    if (!s->domain_vars) return RC_OUT_OF_MEMORY;
  } else {
    s->domain_vars = &s->single_domain_vars;
  }
  for (int32_t e = 0; e < E; ++e) {
    StoreVarList &l = s->domain_vars[e];
    l.kind = STORE_LIST_DOMAIN;
    l.var_count = ctx->domain_effect_var_counts[e];
    // At least one element is requested, so that an effect without variables does not ask for zero
    // bytes and a null result can be read as a failure.
    l.var_numbers = static_cast<int32_t *>(setup_alloc(pool, sizeof(int32_t) * (size_t)(l.var_count ? l.var_count : 1)));
    if (!l.var_numbers) return RC_OUT_OF_MEMORY;
    // The variables of all effects lie in one flat array. With offsets 0, 2 and counts 2, 1,
    // effect 1 takes the single number at index 2.
    std::memcpy(l.var_numbers, ctx->domain_effect_vars + ctx->domain_effect_var_offsets[e],
                sizeof(int32_t) * (size_t)l.var_count);
  }
  if (E == 0) s->single_domain_vars.kind = STORE_LIST_DOMAIN;
  return 0;
}

// Work arrays of the replication methods and of the domain passes.
int32_t replication_work_arrays(ProcContext *ctx) {
  HostPool *pool = ctx->step_pool;
  bool failed = false;
  int32_t V = ctx->continuous_count, K = ctx->categorical_count, E = ctx->domain_effect_count;
  // Only methods other than Taylor get these arrays. A count of zero leaves the pointer null,
  // which is no error.
  if (ctx->var_method != VARMETHOD_TAYLOR) {
    ctx->rep_continuous_work = static_cast<double *>(alloc_work(pool, sizeof(double) * (size_t)V, &failed));
    ctx->rep_categorical_work = static_cast<double *>(alloc_work(pool, sizeof(double) * (size_t)K, &failed));
  }
  if (V > 0 && E > 0) {
    ctx->domain_rep_counts = static_cast<int32_t **>(alloc_work(pool, sizeof(void *) * (size_t)E, &failed));
    ctx->domain_single_unit_cont = static_cast<uint8_t **>(alloc_work(pool, sizeof(void *) * (size_t)E, &failed));
    // An existing outer table is kept, but the loop below gives each of its rows a new array.
    if (!ctx->domain_rep_flags) ctx->domain_rep_flags = static_cast<int32_t ***>(alloc_work(pool, sizeof(void *) * (size_t)E, &failed));
    // Testing failed before each pass keeps the loop from indexing an outer table that could not
    // be allocated. Rows are per effect, with one element per continuous variable.
    for (int32_t e = 0; e < E && !failed; ++e) {
      ctx->domain_single_unit_cont[e] = static_cast<uint8_t *>(alloc_work(pool, (size_t)V, &failed));
      ctx->domain_rep_flags[e] = static_cast<int32_t **>(alloc_work(pool, sizeof(void *) * (size_t)V, &failed));
      ctx->domain_rep_counts[e] = static_cast<int32_t *>(alloc_work(pool, sizeof(int32_t) * (size_t)V, &failed));
    }
  }
  if (K > 0 && E > 0) {
    ctx->domain_single_unit_cat = static_cast<uint8_t **>(alloc_work(pool, sizeof(void *) * (size_t)E, &failed));
    for (int32_t e = 0; e < E && !failed; ++e)
      ctx->domain_single_unit_cat[e] = static_cast<uint8_t *>(alloc_work(pool, (size_t)K, &failed));
  }
  return failed ? RC_OUT_OF_MEMORY : 0;
}

int32_t setup_steps(ProcContext *ctx) {
  StatementState *state = current_statement_state();
  ProcedureInstance *inst = host_procedure_instance(nullptr);

  // 1. Codes, the parser's callbacks, the context in the instance.
  ctx->rc = ctx->deferred_rc = ctx->max_rc = 0;
  ProcOptionBlock block;
  std::memset(&block, 0, sizeof block);
  block.stop_callback = on_parse_stop;
  block.statement_callback = on_weight_statement;
  state->option_block = &block;
  inst->proc_context = ctx;

  // 2. Grammar and parse.
  GrammarDescriptor *grammar = build_statement_grammar();
  if (!grammar) return join_rc(ctx, RC_OUT_OF_MEMORY), ctx->rc;
  int32_t st = run_statement_parser(grammar, &block);
  // A host error is recorded here only when the parser left no status of its own; a parse status
  // is handed to the host on the next line instead.
  if (st == RC_HOST_ERROR && !state->parse_status) join_rc(ctx, RC_HOST_ERROR);
  if (state->parse_status) host_end_procedure(state->parse_status, 0);
  // The block is a local variable, so the state must not keep its address once the parse is over.
  state->option_block = nullptr;
  // A warning does not stop the set-up; only codes above RC_WARNING do, here and in the later
  // steps that make the same comparison.
  if (ctx->rc > RC_WARNING) return ctx->rc;

  // 3. The object factory.
  if (host_create_object_factory(&ctx->object_factory, 0) < 0) return join_rc(ctx, RC_SETUP_FAILED), ctx->rc;
  if (state->parse_status) host_end_procedure(state->parse_status, 0);

  // 4, 5. The message-save pool; the option record.
  zmsgsav(-1, -1);
  ctx->option_record = state->statements;
  if (!ctx->option_record) {
    host_issue_message(625, 180);
    return join_rc(ctx, RC_SETUP_FAILED), ctx->rc;
  }

  // 6. Statement counts.
  for (StatementNode *n = ctx->option_record->next; n; n = n->next) {
    if (std::memcmp(n->statement_name, "ESTIMATE", 8) == 0) {
      ++ctx->estimate_count;
      int32_t w = cell_given(n, 1) ? option_cell(n, 1)->value.count : 0;
      // Keeps the widest label: widths 12, 20 and 8 leave 20. A statement without the cell counts
      // as width 0.
      if (w > ctx->estimate_label_width) ctx->estimate_label_width = w;
    } else if (std::memcmp(n->statement_name, "DIFFESTS", 8) == 0) {
      ++ctx->diffests_count;
    } else if (std::memcmp(n->statement_name, "RATIO", 5) == 0) {
      ++ctx->ratio_count;
    } else if (std::memcmp(n->statement_name, "DOMAIN", 6) == 0 || std::memcmp(n->statement_name, "SUBGROUP", 8) == 0) {
      ++ctx->domain_statement_count;
    }
  }
  // ESTIMATE and DIFFESTS are read as the grammar has them and have no
  // output: one note for the step, whose return code they leave alone.
  if (ctx->estimate_count > 0 || ctx->diffests_count > 0) host_issue_message(625, 3089);

  // 7. Pools.
  HostTask *root = host_root_task();
  // The step pool holds what the context keeps using, such as the dictionary, work arrays and
  // store. The set-up pool is scratch, destroyed by interpret_statements.
  if (host_pool_create_child(&ctx->step_pool, nullptr, 1024, 4102, root) < 0 ||
      host_pool_create_child(&ctx->setup_pool, nullptr, 1024, 4102, root) < 0)
    return join_rc(ctx, RC_SETUP_FAILED), ctx->rc;

  // 8. Options, DATA=, the design, TOTAL= and RATE=.
  if (apply_statement_options(ctx) > RC_WARNING) return ctx->rc;

  // 9. The statistic dictionary.
  MethodArg more[4] = {option_int(ARGKEY_KEY_LENGTH, 8), option_int(ARGKEY_K159, 53), option_int(ARGKEY_K160, 100),
                       pointer_arg(ctx->step_pool, ARGTYPE_BUFFER, ARGKEY_POOL)};
  if (create_object(ctx, "collection", "AssociativeArray", more, 4, &ctx->statistic_dictionary) < 0)
    return join_rc(ctx, RC_HOST_ERROR), ctx->rc;
  ctx->quantile.quantiles_requested = 0;
  if (build_statistic_dictionary(ctx->statistic_dictionary) < 0) return join_rc(ctx, RC_HOST_ERROR), ctx->rc;
  const StatementValue *kw = option_cell(ctx->option_record, 4);
  // Keywords lie one after another in blank-padded cells of 8 bytes without terminators, so
  // keyword i starts at byte 8 * i and the comparison includes the blanks. The loop does not run
  // when the option is absent or holds another kind of value.
  for (int32_t i = 0; kw && kw->value_kind == STMT_VALUE_KEYWORDS && i < kw->value.count; ++i)
    if (std::memcmp(static_cast<const char *>(kw->items) + 8 * i, "ALL     ", 8) == 0) ctx->all_requested = 1;

  // 10, 11. Statistic requests; variable tables.
  if (build_statistic_requests(ctx) > RC_WARNING) return ctx->rc;
  if (build_variable_tables(ctx) > RC_WARNING) return ctx->rc;

  // 12. Work arrays of the replication methods and domain passes.
  if (join_rc(ctx, replication_work_arrays(ctx))) return ctx->rc;

  // 13. The summary engine and the output manager.
  MethodArg engine_pool = pointer_arg(ctx->step_pool, ARGTYPE_BUFFER, ARGKEY_POOL);
  if (create_object(ctx, "vorn", "summary", &engine_pool, 1, &ctx->summary_engine) < 0)
    return join_rc(ctx, RC_HOST_ERROR), ctx->rc;
  MethodArg group = option_int(ARGKEY_MESSAGE_GROUP, 625);
  if (create_object(ctx, "pex", "manager", &group, 1, &ctx->output_manager) < 0)
    return join_rc(ctx, RC_HOST_ERROR), ctx->rc;

  // 14. Engine declarations with the plot and quantile checks between.
  if (join_rc(ctx, summary_declare_sets(ctx))) return ctx->rc;
  if (apply_plot_and_quantile_checks(ctx) > RC_WARNING) return ctx->rc;
  if (join_rc(ctx, summary_declare_crossings(ctx))) return ctx->rc;

  // 15. The in-memory store.
  QuantileState &q = ctx->quantile;
  // True only when quantiles and a DOMAIN effect are both present and the order values are not to
  // supply them. It is settled before needs_store, which reads it.
  ctx->domain_quantiles_from_file =
      q.quantiles_requested && ctx->domain_effect_count > 0 && !ctx->domain_quantiles_from_order;
  ctx->needs_store = ctx->domain_quantiles_from_file || ctx->poststrata_opts || ctx->geometric_requested ||
                     ctx->ratio_in_memory || ctx->plot_histogram || (q.quantiles_requested && ctx->nomcar) ||
                     ctx->domain_cov_requested;
  // With the DOMAIN quantiles from the order values the store is set up but
  // loaded only for a group whose order values cannot give them.
  if ((ctx->needs_store || ctx->domain_quantiles_from_order) && join_rc(ctx, fill_store(ctx))) return ctx->rc;

  // 16. Quantile pointers, slot tables and the end of the declarations.
  if (q.quantiles_requested && ctx->continuous_count > 0) {
    // One slot per continuous variable in both arrays. They are made only when there is such a
    // variable, which avoids a request for zero bytes.
    size_t V = (size_t)ctx->continuous_count;
    q.qtree_slots = static_cast<const OrderColumn **>(setup_alloc(ctx->step_pool, sizeof(void *) * V));
    q.qtree_current = static_cast<const OrderColumn **>(setup_alloc(ctx->step_pool, sizeof(void *) * V));
    if (!q.qtree_slots || !q.qtree_current)
      return join_rc(ctx, RC_OUT_OF_MEMORY), ctx->rc;
  }
  ctx->cell_buffer_size = 0;
  ctx->residual_slots = nullptr;
  if (join_rc(ctx, summary_declare_slots(ctx))) return ctx->rc;

  // 17. TOTAL=/RATE= data.
  if ((ctx->total_dataset || ctx->rate_dataset) && join_rc(ctx, load_total_rate_data(ctx))) return ctx->rc;

  // 18. Label widths.
  finish_label_widths(ctx);
  return ctx->rc;
}

}  // namespace

extern "C" {

int32_t interpret_statements(ProcContext *ctx) {
  // The result can be dropped because each way out of setup_steps returns ctx->rc, which is read
  // again below.
  setup_steps(ctx);
  // 22. The set-up's scratch pool goes, however the set-up ended.
  if (ctx->setup_pool) {
    host_pool_destroy(ctx->setup_pool);
    ctx->setup_pool = nullptr;
  }
  return ctx->rc;
}

}  // extern "C"
