// The procedure step driver: the step's context, its set-up, the walk over
// the BY groups of the input data set, and the end of the step.
#include <cstring>
#include <initializer_list>

#include "procedure/by_group.h"
#include "replicate/replicate.h"
#include "setup/setup.h"
#include "frame/messages.h"
#include "frame/method_args.h"
#include "frame/module_entry.h"
#include "setup/statement_parse.h"
#include "design/design_context.h"
#include "store/in_memory_store.h"
#include "store/store.h"

extern "C" int32_t fetch_observations_callback(void *, void *rows, int64_t *row_count, const int64_t *max_rows,
                                               int64_t stride);

namespace {

// The store's files of the group, discarded after it.
void close_store_files(InMemoryStore *store) {
  for (UtilityFile **f : {&store->store_file, &store->adjusted_weight_file})
    if (*f) {
      host_utilfile_close(*f, 1);
      *f = nullptr;
    }
}

[[maybe_unused]] ProcContext *context_of_task() {
  ProcedureInstance *inst = host_procedure_instance(nullptr);
  return inst ? static_cast<ProcContext *>(inst->proc_context) : nullptr;
}

// Releases the step's host objects, store and pools; called by the host when
// the step ends, however it ends.
void release_procedure_context(void *argument) {
  ProcedureInstance *inst = host_procedure_instance(nullptr);
  auto *ctx = static_cast<ProcContext *>(inst && inst->proc_context ? inst->proc_context : argument);
  if (!ctx) return;
  for (HostObject **engine : {&ctx->rate_engine, &ctx->summary_engine}) {
    if (!*engine) continue;
    int32_t st = object_release(*engine);
    *engine = nullptr;
    if (st < 0) report_status_and_end((uint32_t)st);
  }
  if (ctx->store) release_survey_design(ctx->store);
  end_replication_group(ctx->design);
  for (HostPool **pool : {&ctx->setup_pool, &ctx->group_pool, &ctx->step_pool}) {
    if (*pool) host_pool_destroy(*pool);
    *pool = nullptr;
  }
  for (HostObject **object : {&ctx->object_factory, &ctx->output_manager}) {
    if (*object) host_release_object(*object);
    *object = nullptr;
  }
  if (inst) inst->proc_context = nullptr;
}

// The step's heading on the output manager.
void set_heading(ProcContext *ctx) {
  MethodArg a[4] = {int_arg(1, ARGKEY_K440, ARGTYPE_OPTION_INT), bool_arg(ARGKEY_K2558, 1),
                    int_arg(-1, ARGKEY_K148, ARGTYPE_OPTION_INT), int_arg(0, ARGKEY_TEXT, ARGTYPE_HOST_STRING)};
  a[3].value.str = host_message_string(0, 10);
  int32_t st = invoke_method(ctx->output_manager, nullptr, manager_set_heading, 4, a);
  if (st < 0) report_status_and_end((uint32_t)st);
}

// Data sets that name a BY group of DATA=: the TOTAL= or RATE= data set.
HostDataSet *matching_data_set(ProcContext *ctx, NameInfo *name) {
  if (ctx->total_dataset) {
    *name = ctx->total_dataset_info;
    return ctx->total_dataset;
  }
  if (ctx->rate_dataset) {
    *name = ctx->rate_dataset_info;
    return ctx->rate_dataset;
  }
  return nullptr;
}

int32_t run_step(ProcContext *ctx, bool setup_only) {
  interpret_statements(ctx);
  if (setup_only) return ctx->rc;
  if (ctx->rc > RC_WARNING) return ctx->rc;
  ctx->deff_requested_step = ctx->deff_requested;

  // 5. Something usable in DATA=.
  int32_t usable = 0;
  if (host_dataset_attr(ctx->dataset, DSATTR_USABLE, &usable) != 0 || usable < 1) {
    host_issue_message(625, 12);
    ctx->rc = int_max(ctx->rc, RC_DATA_ERROR);
    return ctx->rc;
  }
  // 6, 7, 8.
  set_heading(ctx);
  DesignContext *d = ctx->design;
  if (d && ctx->var_method != VARMETHOD_TAYLOR && ctx->by_count > 0 && d->repwt_output && !d->repweights &&
      !(d->method == VARMETHOD_BRR && d->hadamard_data_set)) {
    int32_t st = create_replicate_weight_output(ctx);
    if (st > RC_WARNING) return ctx->rc = int_max(ctx->rc, st);
  }
  ctx->first_group = 1;
  // 9. The in-memory store.
  if (ctx->needs_store || ctx->domain_quantiles_from_order) {
    int32_t st = setup_survey_design(ctx->store);
    if (st > RC_WARNING) return ctx->rc = int_max(ctx->rc, st);
    store_install_reader(ctx->store, fetch_observations_callback);
    if (ctx->store) ctx->store->status = 0;
  }
  // 10. The BY groups.
  for (;;) {
    int32_t more = host_next_by_group(ctx->dataset);
    if (more < 0) {
      host_report_status(nullptr, more);
      ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
      return ctx->rc;
    }
    if (more == 0) break;
    ctx->skip_group = 0;
    ctx->max_rc = int_max(ctx->max_rc, ctx->rc);
    ctx->rc = 0;
    if (ctx->store) ctx->store->status = 0;
    NameInfo other{};
    if (HostDataSet *aux = matching_data_set(ctx, &other)) {
      if (host_match_by_group(ctx->dataset, aux) != 0) {
        // The group is skipped; its ERROR says so, and the step's code is
        // left as the other groups make it.
        host_issue_message(625, 14, ctx->dataset_info.length, ctx->dataset_info.text, other.length, other.text);
        continue;
      }
    }
    if (host_reader_reposition(ctx->dataset, REPOS_GROUP_START) != 0) {
      host_report_status(nullptr, ctx->dataset->last_status < 0 ? ctx->dataset->last_status : HOSTST_GROUP_READ_FAILED);
      ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
      return ctx->rc;
    }
    if (ctx->needs_store) {
      InMemoryStore *store = ctx->store;
      if (store->reset_reader) store->reset_reader(store);
      store_reset_group(store);
      int32_t s = load_store_group(store);
      if (s > RC_WARNING) {
        close_store_files(store);
        ctx->rc = int_max(ctx->rc, s);
        // A data error of the group lets the step go on with the next group.
        if (ctx->rc == RC_DATA_ERROR && store->by_groups && store->skip_group) continue;
        return ctx->rc;
      }
      ctx->poststrata_control_count = store->poststratum_levels;
    }
    int32_t g = process_by_group(ctx);
    if (ctx->store) close_store_files(ctx->store);
    // A group skipped for a data error shows in the step's code as a warning.
    if (ctx->skip_group) g = int_max(g, RC_WARNING);
    ctx->max_rc = int_max(ctx->max_rc, g);
    if (g > RC_WARNING && !ctx->skip_group) {
      ctx->rc = int_max(ctx->rc, g);
      return ctx->rc;
    }
    if (ctx->skip_group) ctx->rc = 0;
  }
  // 11. The store's row view (the design's is the replication work's).
  if (ctx->store && ctx->store->row_view) {
    host_release_row_view(ctx->store->row_view);
    ctx->store->row_view = nullptr;
  }
  return ctx->rc;
}

}  // namespace

extern "C" {


namespace {

int32_t run_procedure(bool setup_only) {
  if (prepare_statement_state() != 0) return host_procedure_end_code();
  // The context is taken from the step's pool, not from this frame: the host
  // calls the clean-up routine when the step ends, after this routine has
  // returned, and the routine must still find the context then.
  auto *ctx = static_cast<ProcContext *>(host_pool_alloc(host_task_pool(nullptr), sizeof(ProcContext), 0x3006));
  if (!ctx) {
    host_report_no_memory((int64_t)sizeof(ProcContext));
    return host_end_procedure(RC_OUT_OF_MEMORY, 0);
  }
  std::memset(ctx, 0, sizeof *ctx);
  host_procedure_instance(nullptr)->proc_context = ctx;
  host_register_cleanup(nullptr, release_procedure_context, ctx);
  run_step(ctx, setup_only);
  int32_t code = int_max(int_max(ctx->max_rc, ctx->rc), ctx->deferred_rc);
  ctx->max_rc = code;
  return host_end_procedure(code, 0);
}

}  // namespace

int32_t procedure_main(void *, void *, void *, void *) { return run_procedure(false); }

int32_t procedure_setup_only(void *, void *, void *, void *) { return run_procedure(true); }

}  // extern "C"
