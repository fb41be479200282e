// The output dispatcher, the pool allocation every builder uses, the
// Summary and VarianceEstimation factoids, and the ClassVarInfo and
// GeometricMeans tables.
#include <string.h>

#include "estimate/doda_vector.h"
#include "estimate/engine_calls.h"
#include "output/output_builders.h"
#include "frame/missing_values.h"
#include "output/table_calls.h"
#include "design/design_context.h"
#include "setup/setup.h"

using namespace orv_output;

namespace {


// A factoid of (name, label message group and number).
bool create_factoid(ProcContext *ctx, HostObject **slot, const char *name, HostStringHandle title) {
  Args a;
  // The chain order matters: ARGKEY_NEW_OBJECT goes in third because the created object is read
  // back from a.a[2] after the call. An argument added ahead of it would shift that index.
  a.text(ARGKEY_PACKAGE, "pex").text(ARGKEY_CLASS, "factoid").object(ARGKEY_NEW_OBJECT, nullptr).opt(ARGKEY_K148, -1);
  a.str(ARGKEY_TEMPLATE, hs("Vorn.Orvantis.Factoid")).str(ARGKEY_TITLE, title).str(ARGKEY_NAME, hs(name));
  a.str(ARGKEY_LABEL, title);
  if (!call(ctx, ctx->output_manager, manager_create_table, a)) return false;
  *slot = a.a[2].value.obj;
  // A call that succeeds but leaves no object counts as a failure too, so callers may use *slot
  // without testing it when this returns true.
  return *slot != nullptr;
}

// Like its two siblings, returns false when the host call fails. Callers carry the result in `ok`,
// so the first failed entry stops the ones after it.
bool entry_int(ProcContext *ctx, HostObject *f, HostStringHandle label_text, int32_t v) {
  Args a;
  a.str(ARGKEY_LABEL, label_text).integer(ARGKEY_VALUE, v).opt(ARGKEY_WIDTH, 10).opt(ARGKEY_DECIMALS, 0);
  return call(ctx, f, factoid_add_entry, a);
}
// The observation counts of the Summary factoid come through here rather than entry_int, as do the
// weight total and the Fay coefficient.
bool entry_double(ProcContext *ctx, HostObject *f, HostStringHandle label_text, double v) {
  Args a;
  a.str(ARGKEY_LABEL, label_text).dbl(ARGKEY_VALUE, v).opt(ARGKEY_WIDTH, 10).opt(ARGKEY_DECIMALS, 99);
  return call(ctx, f, factoid_add_entry, a);
}
bool entry_text(ProcContext *ctx, HostObject *f, HostStringHandle label_text, HostStringHandle v) {
  Args a;
  a.str(ARGKEY_LABEL, label_text).str(ARGKEY_VALUE, v);
  return call(ctx, f, factoid_add_entry, a);
}

// Closes the factoid, then gives up the reference held in *slot. If the close fails, the slot
// keeps its object; once the release has been tried, the slot is cleared whatever its status, so a
// released object is not reached again through ctx.
bool close_factoid(ProcContext *ctx, HostObject **slot) {
  if (!call0(ctx, *slot, table_close)) return false;
  int32_t st = object_release(*slot);
  *slot = nullptr;
  if (st < 0) {
    host_report_status(nullptr, st);
    // int_max only ever raises the return code, so an earlier, more serious code survives.
    ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
    return false;
  }
  return true;
}

// `f` is a reference to the field in ctx, so the handle is visible there from creation until
// close_factoid clears it. The design entries come first and appear only for the statements in
// use, then the observation counts, then the sum of weights.
void summary_factoid(ProcContext *ctx) {
  HostObject *&f = ctx->summary_factoid;
  if (!create_factoid(ctx, &f, "Summary", label(870))) return;
  const double excluded = ctx->nonpositive_weight_obs;
  // The count of nonpositive weights matters only when rows are weighted. A special value also
  // counts as "some", so it is shown rather than dropped.
  const bool excluded_some = rows_weighted(ctx) && (is_special_value(excluded) || excluded != 0);
  // Rows left out for a missing weight or design value count among the
  // observations read, like those with a weight that is not positive.
  const bool missing_some = ctx->missing_weight_obs > 0 || ctx->missing_design_obs > 0;
  bool ok = true;
  if (ok && ctx->strata_count > 0) ok = entry_int(ctx, f, label(880), ctx->stratum_count);
  if (ok && ctx->cluster_var_count > 0) ok = entry_int(ctx, f, label(900), ctx->psu_count);
  if (ok && ctx->poststrata_opts) ok = entry_int(ctx, f, label(882), ctx->poststrata_control_count);
  // When rows were left out, label 1010 carries the wider count and label 1000 carries obs_total.
  // With group_rows 100, obs_total 95 and missing_weight_obs 5, the entries are 100, 95 and, under
  // label 1041, 5. The wider count is group_rows if a weight or design value was missing, else
  // weight_engine_count.
  if (ok && (excluded_some || missing_some)) {
    ok = entry_double(ctx, f, label(1010), missing_some ? ctx->group_rows : ctx->weight_engine_count) &&
         entry_double(ctx, f, label(1000), ctx->obs_total);
    if (ok && excluded_some) ok = entry_double(ctx, f, label(1040), excluded);
    if (ok && ctx->missing_weight_obs > 0) ok = entry_double(ctx, f, label(1041), ctx->missing_weight_obs);
    if (ok && ctx->missing_design_obs > 0) ok = entry_double(ctx, f, label(1042), ctx->missing_design_obs);
  } else if (ok) {
    // Nothing was left out, so obs_total stands alone under label 1010, the label that holds the
    // wider count in the branch above.
    ok = entry_double(ctx, f, label(1010), ctx->obs_total);
  }
  // Replicate weights without a WEIGHT statement also give a weight total worth showing, even if
  // rows_weighted says no.
  const bool repweight_sum = ctx->design && ctx->design->repweights && ctx->design->no_weight_statement;
  if (ok && (rows_weighted(ctx) || repweight_sum)) ok = entry_double(ctx, f, label(920), ctx->crossing_weight_total);
  if (ok) close_factoid(ctx, &f);
}

// Names the variance method, then adds the settings that apply to it. Replicate settings are
// entered only for methods other than Taylor and only with a design context; the entries on
// missing values apply to every method.
void variance_factoid(ProcContext *ctx) {
  const DesignContext *d = ctx->design;
  const int32_t method = ctx->var_method;
  HostStringHandle m;
  // A bootstrap request is tested before var_method and so decides the text whatever the method
  // code is. A code with no branch of its own falls through to the same text as Taylor.
  if (d && d->bootstrap_requested)
    m = host_message_string(625, 2208);
  else if (method == VARMETHOD_BRR)
    m = host_message_string(626, 116);
  else if (method == VARMETHOD_JACKKNIFE)
    m = host_message_string(626, 517);
  else if (method == VARMETHOD_RANDOMGROUP)
    m = label(2206);
  else
    m = host_message_string(626, 512);
  // Taylor without NOMCAR has its factoid built under a "DS" destination selection. The selection
  // has to precede create_factoid and stay in force until the factoid is closed.
  const bool hidden = method == VARMETHOD_TAYLOR && !ctx->nomcar;
  if (hidden) {
    Args a;
    a.text(0, "DS");
    if (!call(ctx, ctx->output_manager, manager_select_destinations, a)) return;
  }
  HostObject *&f = ctx->varest_factoid;
  if (!create_factoid(ctx, &f, "VarianceEstimation", host_message_string(626, 510))) return;
  bool ok = entry_text(ctx, f, host_message_string(626, 511), m);
  if (ok && method != VARMETHOD_TAYLOR && d) {
    // CENTER=REPS: the deviations about the replicates' mean.
    if (ok && d->replicate_switch != 0)
      ok = entry_text(ctx, f, host_message_format_string(626, 628), host_message_format_string(626, 629));
    if (ok && d->repweights)
      ok = entry_text(ctx, f, host_message_format_string(626, 522),
                      host_format_string("%*s", 3, (int)d->data_set_name.length, d->data_set_name.text));
    // Replicates without a nonzero weight in the group are not counted.
    const int32_t used = d->replicate_count - (d->repweights ? d->empty_replicate_count : 0);
    // The empty replicates are subtracted only with replicate weights: 50 replicates of which 2
    // are empty give 48, but without replicate weights 50 stays 50.
    ok = ok && entry_int(ctx, f, host_message_string(626, 514), used);
    // With replicate weights the Hadamard data set is not named, even if one was given.
    if (ok && method == VARMETHOD_BRR && d->hadamard_data_set && !d->repweights)
      ok = entry_text(ctx, f, host_message_string(626, 515),
                      host_format_string("%*s", 3, (int)d->hadamard_name.length, d->hadamard_name.text));
    if (ok && method == VARMETHOD_BRR && d->fay_requested)
      ok = entry_double(ctx, f, host_message_string(626, 516), d->fay_coefficient);
    if (ok && method == VARMETHOD_BOOTSTRAP) ok = entry_int(ctx, f, host_message_string(626, 622), d->seed);
  }
  if (ok && ctx->missing_as_level)
    ok = entry_text(ctx, f, host_message_format_string(626, 518), host_message_format_string(626, 519));
  if (ok && ctx->nomcar) ok = entry_text(ctx, f, host_message_format_string(626, 520), hs("NOMCAR"));
  if (!ok) return;
  // The same sequence as close_factoid, except that the destination selection is reset between the
  // close and the release.
  if (!call0(ctx, f, table_close)) return;
  if (hidden && !call0(ctx, ctx->output_manager, manager_select_destinations)) return;
  int32_t st = object_release(f);
  f = nullptr;
  if (st < 0) {
    host_report_status(nullptr, st);
    ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
  }
}

// A cell of the group pool; null after reporting the failure.
char *group_cell(ProcContext *ctx, int32_t bytes) {
  // A zero or negative size gives null without any report, so null alone does not mean failure.
  // Callers test ctx->rc instead.
  if (bytes <= 0) return nullptr;
  char *p = static_cast<char *>(pool_alloc(ctx->group_pool, (uint32_t)bytes));
  if (!p) {
    host_report_no_memory(bytes);
    ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
  }
  return p;
}

// Builds one row per categorical variable. The columns are bound to the addresses of the cells and
// of the locals `levels` and `nmiss`; each pass refills these in place before adding the row, so
// they must all outlive the table's use.
void class_var_info(ProcContext *ctx) {
  if (ctx->categorical_count == 0) return;
  const int32_t name_w = ctx->categorical_name_width, list_w = ctx->level_label_width;
  int32_t label_w = 0;
  // The label column is as wide as the longest label: lengths 0, 12 and 7 give 12. If no variable
  // has a label the width stays 0 and the column is not defined.
  for (int32_t v = 0; v < ctx->categorical_count; ++v)
    if (ctx->categorical_vars[v].descriptor->label_length > label_w)
      label_w = ctx->categorical_vars[v].descriptor->label_length;
  char *name_cell = name_w > 0 ? group_cell(ctx, name_w) : nullptr;
  char *label_cell = label_w > 0 ? group_cell(ctx, label_w) : nullptr;
  char *list_cell = group_cell(ctx, list_w + 1);
  // One test covers the three allocations, since a null name or label cell may just mean a width
  // of 0.
  if (ctx->rc > RC_WARNING) return;
  int32_t levels = 0;
  double nmiss = 0;
  HostObject *&t = ctx->class_var_info_table;
  if (!create_table(ctx, &t, "ClassVarInfo", 1050)) return;
  {
    Args a;
    a.opt(ARGKEY_CELL_TYPE, 6).str(ARGKEY_NAME, hs("ClassVar")).str(ARGKEY_LABEL, label(1060)).cell(name_cell);
    a.opt(ARGKEY_CHAR_LENGTH, name_w);
    if (!call(ctx, t, table_define_column, a)) return;
  }
  if (label_w > 0) {
    Args a;
    a.opt(ARGKEY_CELL_TYPE, 6).str(ARGKEY_NAME, hs("ClassVarLabel")).str(ARGKEY_LABEL, label(1061)).cell(label_cell);
    a.opt(ARGKEY_CHAR_LENGTH, label_w);
    if (!call(ctx, t, table_define_column, a)) return;
  }
  {
    Args a;
    a.opt(ARGKEY_CELL_TYPE, 4).str(ARGKEY_NAME, hs("Levels")).str(ARGKEY_LABEL, label(1070)).cell(&levels);
    if (!call(ctx, t, table_define_column, a)) return;
  }
  {
    // The Nmiss column is always defined; only its Printing attribute depends on whether missing
    // levels were seen.
    Args a;
    a.opt(ARGKEY_CELL_TYPE, 5).str(ARGKEY_NAME, hs("Nmiss")).str(ARGKEY_LABEL, label(1071)).opt(ARGKEY_WIDTH, 8);
    a.opt(ARGKEY_DECIMALS, 99).cell(&nmiss).attr("Printing", hs(ctx->missing_level_obs ? "ON" : "OFF"));
    if (!call(ctx, t, table_define_column, a)) return;
  }
  {
    Args a;
    // A cell of fixed length (blanks after the list), not one that ends at
    // its first NUL byte: a level's text may hold one.
    a.opt(ARGKEY_CELL_TYPE, 6).str(ARGKEY_NAME, hs("Values")).str(ARGKEY_LABEL, label(1080)).cell(list_cell);
    a.opt(ARGKEY_CHAR_LENGTH, list_w + 1);
    if (!call(ctx, t, table_define_column, a)) return;
  }
  if (!bind_table(ctx, t, "ClassVarInfo")) return;
  // From here on at most one flag is set at a time: each pass sets its variable's flag, selects
  // and walks, then clears it.
  memset(ctx->key_flags, 0, (size_t)ctx->key_width);
  for (int32_t v = 0; v < ctx->categorical_count; ++v) {
    CategoricalVar &c = ctx->categorical_vars[v];
    ClassVarEntry *e = &ctx->class_vars[c.class_index];
    CrossingDesc *x = ctx->catvar_crossings[v];
    // key_position counts from 1, while key_flags and cell_key are indexed from 0, so position 2
    // becomes p = 1.
    const int32_t p = x->key_position[c.class_index] - 1;
    ctx->key_flags[p] = 1;
    int32_t st = engine_select(ctx->summary_engine, x->crossing_id, ctx->key_flags, nullptr);
    if (st < 0) {
      host_report_status(nullptr, st);
      ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
      return;
    }
    // The blanks serve as separators and as the tail. Without this reset, a short list would show
    // the end of the previous variable's longer one.
    memset(list_cell, ' ', (size_t)list_w + 1);
    fill_chars(name_cell, name_w, c.descriptor->name, c.descriptor->name_length);
    if (label_cell) fill_chars(label_cell, label_w, c.descriptor->label, c.descriptor->label_length);
    levels = e->level_count;
    nmiss = c.levelless_obs;
    int32_t position = 0, end = 0;
    // The third argument is 1 to start the walk and 0 to continue it. The loop ends either at the
    // last cell or on a negative status, which is told apart after the loop.
    for (st = engine_walk(ctx->summary_engine, x->crossing_id, 1, &end, ctx->cell_key, nullptr); st >= 0 && !end;
         st = engine_walk(ctx->summary_engine, x->crossing_id, 0, &end, ctx->cell_key, nullptr)) {
      const int32_t l = ctx->cell_key[p];
      // level_text leaves the text in e->value_buffer and returns its length; the copy below
      // relies on both.
      const int32_t length = level_text(ctx, e, l);
      // Level numbers start at 1, so the flag is at l - 1. The range test keeps any other key
      // value from indexing the array, which may also be null.
      const bool missing = e->missing_flags && l >= 1 && l <= e->level_count && e->missing_flags[l - 1];
      // Unless missing values form levels, a missing level is kept out of the list. Under NOMCAR
      // it also leaves the count: level_count 4 with one such level met in the walk ends as 3.
      if (!ctx->missing_as_level && missing) {
        if (ctx->nomcar) --levels;
        continue;
      }
      // The list was measured from the same texts; stay inside it all the same.
      if (position + length > list_w) continue;
      // The step of length + 1 skips over one blank. Texts "A" and "BC" go to offsets 0 and 2 and
      // give "A BC", which exactly fits a list_w of 4; the extra byte of the cell stays blank.
      memcpy(list_cell + position, e->value_buffer, (size_t)length);
      position += length + 1;
    }
    // Cleared before the status is tested, so a failed walk does not leave the flag set either.
    ctx->key_flags[p] = 0;
    if (st < 0) {
      host_report_status(nullptr, st);
      ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
      return;
    }
    if (!call0(ctx, t, table_add_row)) return;
  }
  close_table(ctx, &t);
}

// Works like class_var_info, one row per continuous variable, but its cells live in a child pool
// of its own that is destroyed on the way out.
void geometric_means(ProcContext *ctx) {
  HostPool *pool = nullptr;
  if (host_pool_create_child(&pool, nullptr, 1024, 4102, host_current_task()) < 0) {
    ctx->rc = int_max(ctx->rc, RC_SETUP_FAILED);
    return;
  }
  int32_t name_w = 0, label_w = 0;
  variable_text_widths(ctx, false, &name_w, &label_w);
  // Reports a failed allocation and raises ctx->rc; the test of ctx->rc before create_table then
  // keeps the table from being started.
  auto cell = [&](uint32_t bytes) -> char * {
    char *p = static_cast<char *>(pool_alloc(pool, bytes));
    if (!p) {
      host_report_no_memory(bytes);
      ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
    }
    return p;
  };
  char *name_cell = name_w > 0 ? cell((uint32_t)name_w) : nullptr;
  char *label_cell = label_w > 0 ? cell((uint32_t)label_w) : nullptr;
  auto *row = reinterpret_cast<double *>(cell(sizeof(double) * DODA_CODE_COUNT));
  HostObject *&t = ctx->geomeans_table;
  bool ok = ctx->rc <= RC_WARNING && create_table(ctx, &t, "GeometricMeans", 3110) && set_confidence(ctx, t);
  ok = ok && define_char_column(ctx, t, "VarName", 3065, name_w, name_cell);
  // Having no labels counts as success here, so the chain goes on without a label column.
  ok = ok && (label_w <= 0 || define_char_column(ctx, t, "VarLabel", 3066, label_w, label_cell));
  ok = ok && define_geomean_columns(ctx, t, row);
  if (ok) ok = bind_table(ctx, t, "GeoMeans");
  for (int32_t i = 0; ok && i < ctx->continuous_count; ++i) {
    const VarDescriptor *d = ctx->continuous_vars[i].descriptor;
    fill_chars(name_cell, name_w, d->name, d->name_length);
    if (label_cell) fill_chars(label_cell, label_w, d->label, d->label_length);
    // The columns are bound to `row`, not to the variable's own statistics, so the whole vector is
    // copied in for each variable.
    memcpy(row, ctx->column_stats[i].slot, sizeof(double) * DODA_CODE_COUNT);
    // Under NOSPARSE a variable with no observations gets no row; otherwise it gets one like the
    // rest.
    if (row[DODA_NOBS] == 0 && ctx->nosparse) continue;
    ok = call0(ctx, t, table_add_row);
  }
  // The table is closed before the pool goes, because its columns point into cells of that pool.
  if (ok) close_table(ctx, &t);
  host_pool_destroy(pool);
}

}  // namespace

extern "C" {

void *pool_alloc(HostPool *pool, uint32_t size) { return host_pool_alloc(pool, size, 0x3006); }

// With NOPRINT no builder runs and the code comes back unchanged. The builders return nothing and
// report through ctx->rc, which is why it is read after the switch.
int32_t print_output(ProcContext *ctx, int32_t kind) {
  if (ctx->noprint) return ctx->rc;
  switch (kind) {
    case OUTKIND_SUMMARY: summary_factoid(ctx); break;
    case OUTKIND_STRATA_INFO: ctx->stacking ? print_stacking_strata_info(ctx) : print_strata_info(ctx); break;
    case OUTKIND_CLASS_VAR_INFO: class_var_info(ctx); break;
    case OUTKIND_STATISTICS: ctx->stacking ? print_stacking_statistics(ctx) : print_statistics(ctx); break;
    case OUTKIND_DOMAIN: ctx->stacking ? print_stacking_domain(ctx) : print_domain(ctx); break;
    case OUTKIND_RATIO: print_ratio_table(ctx); break;
    case OUTKIND_VARIANCE_ESTIMATION: variance_factoid(ctx); break;
    case OUTKIND_DOMAIN_RATIO: print_domain_ratio_table(ctx); break;
    case OUTKIND_GEOMETRIC_MEANS: geometric_means(ctx); break;
    case OUTKIND_DOMAIN_GEO_MEANS: print_domain_geo_means(ctx); break;
    // A kind without a case builds nothing and is not treated as an error.
    default: break;
  }
  return ctx->rc;
}

}  // extern "C"
