// The procedure step driver: the step's context, its set-up, and its end.
// The BY-group loop is built on this entry by the BY-group driver; until then
// a step ends after its set-up.
#include <cstring>
#include <initializer_list>

#include "frame/messages.h"
#include "frame/module_entry.h"
#include "frame/setup.h"
#include "frame/statement_parse.h"
#include "replicate/design_pending.h"

namespace {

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

}  // namespace

extern "C" {

int32_t procedure_main(void *a, void *b, void *c, void *d) {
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
  interpret_statements(ctx);
  int32_t code = int_max(int_max(ctx->max_rc, ctx->rc), ctx->deferred_rc);
  ctx->max_rc = code;
  return host_end_procedure(code, 0);
}

}  // extern "C"
