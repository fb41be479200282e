// The stratum totals or rates data set (TOTAL=, RATE=): its variable, the
// STRATA variables matched in it, and the second summary engine that keeps
// one total or rate per stratum.
#include "setup/totals_rates.h"

#include <string.h>

#include "frame/method_args.h"
#include "frame/return_codes.h"
#include "setup/setup.h"

namespace {

// Raises ctx->rc to the worse of its present value and code but returns code itself, so a lesser
// failure never hides an earlier, higher one.
int32_t fail(ProcContext *ctx, int32_t code) {
  ctx->rc = int_max(ctx->rc, code);
  return code;
}

// The memory comes from the step pool and is not released here. A failed request is reported at
// this point, so callers only have to return RC_OUT_OF_MEMORY.
void *alloc(ProcContext *ctx, size_t bytes) {
  void *p = host_pool_alloc(ctx->step_pool, bytes, 0x3006);
  if (!p) host_report_no_memory((int64_t)bytes);
  return p;
}

}  // namespace

extern "C" {

// Works in two halves: first the secondary data set is checked against the main one, then an
// engine is declared over it. The dataset, its info, strata_table, class_vars and the level
// options must already be set in ctx. The first failure ends the call, and ctx keeps whatever was
// stored up to then.
int32_t load_total_rate_data(ProcContext *ctx) {
  // 1, 2: the total or rate variable.
  const char *name = ctx->total_given ? "_TOTAL_ " : "_RATE_  ";
  HostDataSet *data = ctx->total_given ? ctx->total_dataset : ctx->rate_dataset;
  const NameInfo info = ctx->total_given ? ctx->total_dataset_info : ctx->rate_dataset_info;
  const NameInfo in = ctx->dataset_info;
  int32_t number = 0;
  // The name is blank-padded to the 8 bytes passed as its length. A zero number counts as not
  // found even when the status is 0.
  if (host_find_variable(data, name, 8, &number, 0) != 0 || number == 0) {
    host_issue_message(625, 400, 8, name, info.length, info.text);
    return fail(ctx, RC_CONFLICT);
  }
  VarDescriptor *value = nullptr;
  if (host_get_var_descriptor(data, number, &value) != 0 || !value) {
    host_issue_message(625, 400, 8, name, info.length, info.text);
    return fail(ctx, RC_CONFLICT);
  }
  // The totals or rates are numbers: a character variable is named here.
  if (value->var_type != VAR_TYPE_NUMERIC) {
    host_issue_message(625, 9111, (int32_t)value->name_length, value->name, ctx->total_given ? "TOTAL" : "RATE",
                       info.length, info.text);
    return fail(ctx, RC_DATA_ERROR);
  }
  ctx->total_var_number = number;
  // The data sets count as the same when their names agree byte for byte. Lengths 9 and 10 differ
  // without a memcmp, and two empty names are equal.
  const int same = info.length == in.length && (info.length == 0 || memcmp(info.text, in.text, (size_t)info.length) == 0);
  // 3: the BY variables must agree.
  if (check_by_variables_in(ctx, data, ctx->total_given ? "TOTAL" : "RATE", &info) != 0)
    return fail(ctx, RC_DATA_ERROR);
  // Without STRATA there is no key to match, but the engine is still built: its crossing then has
  // no class variables and the key loop below does not run.
  const int32_t H = ctx->strata_count;
  if (H <= 0) {
    ctx->rate_key_flags = nullptr;
    ctx->rate_cell_key = nullptr;
  } else {
    // 5: class-variable entries of the STRATA variables in the secondary data set.
    if (same) {
      // The array is shared, not copied, so a change through either pointer shows in both. It
      // relies on the STRATA variables being the first H entries of class_vars, in strata_table
      // order.
      ctx->rate_class_vars = ctx->class_vars;
    } else {
      ctx->rate_class_vars = (ClassVarEntry *)alloc(ctx, sizeof(ClassVarEntry) * (size_t)H);
      if (!ctx->rate_class_vars) return fail(ctx, RC_OUT_OF_MEMORY);
      for (int32_t i = 0; i < H; ++i) {
        const VarDescriptor *mine = ctx->strata_table[i].descriptor;
        int32_t n = 0;
        VarDescriptor *theirs = nullptr;
        // Variables are matched by name, since their numbers may differ between the two data sets.
        if (host_find_variable(data, mine->name, mine->name_length, &n, 0) != 0 || n == 0 ||
            host_get_var_descriptor(data, n, &theirs) != 0 || !theirs) {
          host_issue_message(625, 420, (int32_t)mine->name_length, mine->name, info.length, info.text);
          return fail(ctx, RC_DATA_ERROR);
        }
        if (theirs->var_type != mine->var_type) {
          host_issue_message(625, 430, (int32_t)mine->name_length, mine->name, in.length, in.text, info.length, info.text);
          return fail(ctx, RC_DATA_ERROR);
        }
        if (host_register_read_vars(data, 'F', &n, 1) != 0) {
          host_issue_message(625, 431, (int32_t)mine->name_length, mine->name, info.length, info.text);
          return fail(ctx, RC_VARIABLE_FAILED);
        }
        ClassVarEntry *e = &ctx->rate_class_vars[i];
        e->formatted = theirs->format_ind1 != 0 || theirs->format_ind2 != 0;
        // Equal types are not enough: formatted widths of 8 and 10 for the same variable end the
        // step with RC_DATA_ERROR.
        if (theirs->formatted_width != mine->formatted_width) {
          host_issue_message(625, 432, (int32_t)mine->name_length, mine->name, in.length, in.text, info.length, info.text);
          return fail(ctx, RC_DATA_ERROR);
        }
        e->descriptor = (VarDescriptor *)alloc(ctx, sizeof(VarDescriptor));
        if (!e->descriptor) return fail(ctx, RC_OUT_OF_MEMORY);
        // The entry gets its own flat copy of the descriptor; any pointers inside it still lead to
        // the data set's memory.
        memcpy(e->descriptor, theirs, sizeof(VarDescriptor));
        int32_t w = theirs->formatted_width;
        // A character value needs no more bytes than it stores: length 5 with formatted width 8
        // gives w = 5. A numeric variable keeps its formatted width.
        if (theirs->var_type != VAR_TYPE_NUMERIC && theirs->length < w) w = theirs->length;
        e->formatted_width = w;
        if (w < 1) {
          host_issue_message(625, 170, (int32_t)mine->name_length, mine->name);
          return fail(ctx, RC_VARIABLE_FAILED);
        }
        // Exactly w bytes, with no room for a terminator. The check above keeps w at 1 or more.
        e->value_buffer = (char *)alloc(ctx, (size_t)w);
        if (!e->value_buffer) return fail(ctx, RC_OUT_OF_MEMORY);
      }
    }
    // 6: the crossing's key.
    ctx->rate_key_flags = (uint8_t *)alloc(ctx, (size_t)H);
    ctx->rate_cell_key = (int32_t *)alloc(ctx, sizeof(int32_t) * (size_t)H);
    if (!ctx->rate_key_flags || !ctx->rate_cell_key) return fail(ctx, RC_OUT_OF_MEMORY);
  }
  // 7: the engine over the secondary data set.
  MethodArg pool = pointer_arg(ctx->step_pool, ARGTYPE_BUFFER, ARGKEY_POOL);
  // Engine calls fail only on a negative status, unlike the lookups above, where any nonzero
  // status is a failure.
  if (create_host_object(ctx->object_factory, "vorn", "summary", 1, &pool, &ctx->rate_engine) < 0)
    return fail(ctx, RC_HOST_ERROR);
  HostObject *engine = ctx->rate_engine;
  MethodArg input = pointer_arg(data, ARGTYPE_ADDRESS, ARGKEY_INPUT_DATA);
  if (object_set_options(engine, 1, &input) < 0) return fail(ctx, RC_HOST_ERROR);
  // 8: the crossing "ratexing".
  CrossingDesc *x = (CrossingDesc *)alloc(ctx, sizeof(CrossingDesc));
  if (!x) return fail(ctx, RC_OUT_OF_MEMORY);
  if (H > 0 && !(x->key_position = (int32_t *)alloc(ctx, sizeof(int32_t) * (size_t)H))) return fail(ctx, RC_OUT_OF_MEMORY);
  x->kind = CROSSING_KIND_RATE;
  memcpy(x->name, "ratexing", 8);
  ctx->ratexing = x;
  // The -1 is a placeholder: the call puts the new crossing's id in this argument, and it is read
  // back below.
  MethodArg id[1] = {int_arg(-1)};
  if (invoke_method(engine, nullptr, summary_create_crossing, 1, id) < 0) return fail(ctx, RC_HOST_ERROR);
  x->crossing_id = id[0].value.i;
  // 9, 10: the STRATA variables as its keys.
  for (int32_t i = 0; i < H; ++i) {
    ClassVarEntry *e = &ctx->rate_class_vars[i];
    // The variable number comes from the secondary data set's descriptor, because this engine
    // reads that data set. The engine's own number for the variable comes back in d[1] and is what
    // the crossing needs next.
    MethodArg d[5] = {int_arg(e->descriptor->var_number), int_arg(-1),
                      int_arg(ctx->order_code, ARGKEY_LEVEL_ORDER_DECL, ARGTYPE_OPTION_INT),
                      bool_arg(ARGKEY_MISSING_LEVEL, ctx->missing_as_level), bool_arg(ARGKEY_K2314, 1)};
    if (invoke_method(engine, nullptr, summary_declare_class_var, 5, d) < 0) return fail(ctx, RC_HOST_ERROR);
    e->engine_var = d[1].value.i;
    MethodArg a[3] = {int_arg(x->crossing_id), int_arg(e->engine_var), int_arg(-1, ARGKEY_KEY_POSITION)};
    if (invoke_method(engine, nullptr, summary_add_class_var, 3, a) < 0) return fail(ctx, RC_HOST_ERROR);
    // The engine decides where the key goes, so its position is stored rather than taken to be i.
    x->key_position[i] = a[2].value.i;
    ctx->rate_key_flags[i] = 1;
  }
  // 11: the value set of the total or rate.
  MethodArg vs[3] = {int_arg(-1), int_arg(1, ARGKEY_K785, ARGTYPE_SHORT), bool_arg(ARGKEY_MISSING_LEVEL, 1)};
  // The argument is typed as a short, so its short member is set explicitly.
  vs[1].value.s = 1;
  if (invoke_method(engine, nullptr, summary_create_value_set, 3, vs) < 0) return fail(ctx, RC_HOST_ERROR);
  ctx->rate_value_set_id = vs[0].value.i;
  MethodArg at[2] = {int_arg(x->crossing_id), int_arg(ctx->rate_value_set_id)};
  if (invoke_method(engine, nullptr, summary_attach_value_set, 2, at) < 0) return fail(ctx, RC_HOST_ERROR);
  // The value set must exist before the variable joins it, and the position returned in av[2] is
  // needed for the binding that follows.
  MethodArg av[3] = {int_arg(ctx->rate_value_set_id), int_arg(ctx->total_var_number), int_arg(-1)};
  if (invoke_method(engine, nullptr, summary_add_value_var, 3, av) < 0) return fail(ctx, RC_HOST_ERROR);
  ctx->rate_value_position = av[2].value.i;
  // The engine is given the address of ctx->rate_cell_value, so ctx must stay at the same place in
  // memory while the engine can still write to it.
  MethodArg bv[4] = {int_arg(ctx->rate_value_set_id), int_arg(ctx->rate_value_position), int_arg(1),
                     pointer_arg(&ctx->rate_cell_value, ARGTYPE_DOUBLE_REF)};
  if (invoke_method(engine, nullptr, summary_bind_value, 4, bv) < 0) return fail(ctx, RC_HOST_ERROR);
  // Closes the declarations, so any new class variable, value set or binding has to go above this
  // call.
  if (invoke_method(engine, nullptr, summary_end_declarations, 0, nullptr) < 0) return fail(ctx, RC_HOST_ERROR);
  // Returns the accumulated code, so a nonzero ctx->rc from before the call comes back even when
  // everything here succeeded.
  return ctx->rc;
}

}  // extern "C"
