// The DomainGeoMeans tables: in one "DomainGeometricMean" group, per DOMAIN
// request one table with a row per shown level and continuous variable,
// holding the geometric-mean statistics of the level.
#include <string.h>

#include "estimate/doda_vector.h"
#include "output/output_builders.h"
#include "output/table_calls.h"

using namespace orv_output;

extern "C" {

// Fills one output group with a table for each domain request. Columns are tied to a few pool
// buffers, the domain variables' cells and the statistics row, so a table row is made by refilling
// these and then calling table_add_row. The two functions declared here define the domain
// variables' columns and load a level's values into them. A step that fails clears ok, which ends
// the loops but still lets the group be released and the pool destroyed at the end.
bool define_domain_var_columns(ProcContext *ctx, HostObject *t, int32_t d, bool header);
void set_domain_var_cells(ProcContext *ctx, int32_t d, const int32_t *key);

void print_domain_geo_means(ProcContext *ctx) {
  if (ctx->continuous_count <= 0) return;
  HostPool *pool = nullptr;
  if (host_pool_create_child(&pool, nullptr, 1024, 4102, host_current_task()) < 0) {
    ctx->rc = int_max(ctx->rc, RC_SETUP_FAILED);
    return;
  }
  int32_t name_w = 0, label_w = 0;
  variable_text_widths(ctx, false, &name_w, &label_w);
  // A failed allocation is reported and raises ctx->rc, while the caller still gets the null
  // pointer; the one test of ctx->rc after the three allocations then keeps the tables from being
  // started.
  auto cell = [&](uint32_t bytes) -> char * {
    char *p = static_cast<char *>(pool_alloc(pool, bytes ? bytes : 1));
    if (!p) {
      host_report_no_memory(bytes);
      ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
    }
    return p;
  };
  char *name_cell = cell((uint32_t)(name_w > 0 ? name_w : 1));
  char *label_cell = label_w > 0 ? cell((uint32_t)label_w) : nullptr;
  auto *row = reinterpret_cast<double *>(cell(sizeof(double) * DODA_CODE_COUNT));
  bool ok = ctx->rc <= RC_WARNING;
  if (ok) {
    Args g;
    g.object(ARGKEY_NEW_OBJECT, nullptr).str(ARGKEY_NAME, hs("DomainGeometricMean"));
    g.next(ARGKEY_K286, ARGTYPE_BOOL).value.i = 0;
    g.str(ARGKEY_LABEL, host_message_format_string(625, 3113));
    ok = call(ctx, ctx->output_manager, manager_create_group, g);
    if (ok) ctx->domain_groups = g.a[0].value.obj;
  }
  for (int32_t d = 0; ok && d < ctx->domain_count; ++d) {
    HostStringHandle N = host_format_string("%*s", 3, (int)ctx->domain_name_lengths[d], ctx->domain_names[d]);
    HostStringHandle A = host_message_format_string(625, 3112, N);
    HostObject *&t = ctx->domain_geomeans_table;
    Args a;
    a.text(ARGKEY_PACKAGE, "pex").text(ARGKEY_CLASS, "data").object(ARGKEY_NEW_OBJECT, nullptr).opt(ARGKEY_K148, -1);
    a.str(ARGKEY_NAME, hs("DomainGeoMeans")).str(ARGKEY_ALT_LABEL, N).str(ARGKEY_LABEL, A);
    if (!(ok = call(ctx, ctx->output_manager, manager_create_table, a))) break;
    // The new object comes back in the third argument of the chain (package, class, new object),
    // hence index 2; an argument put before it would move the index.
    t = a.a[2].value.obj;
    {
      Args b;
      b.str(ARGKEY_ATTR_NAME, hs("TableLabel")).str(ARGKEY_VALUE, A);
      ok = call(ctx, t, table_set_attribute, b) && set_confidence(ctx, t);
    }
    ok = ok && define_char_column(ctx, t, "DomainLabel", 3064, ctx->domain_label_lengths[d], ctx->domain_labels[d]) &&
         define_domain_var_columns(ctx, t, d, true) && define_char_column(ctx, t, "VarName", 3065, name_w, name_cell) &&
         (label_w == 0 || define_char_column(ctx, t, "VarLabel", 3066, label_w, label_cell));
    ok = ok && define_geomean_columns(ctx, t, row);
    if (ok) ok = bind_table(ctx, t, "DomainGeoMeans");
    for (int32_t l = 0; ok && l < ctx->domain_level_counts[d]; ++l) {
      const DomainLevel &lv = ctx->domain_levels[d][l];
      if (!lv.in_comparisons) continue;
      set_domain_var_cells(ctx, d, lv.level_key);
      for (int32_t i = 0; ok && i < ctx->continuous_count; ++i) {
        const VarDescriptor *v = ctx->continuous_vars[i].descriptor;
        fill_chars(name_cell, name_w, v->name, v->name_length);
        if (label_cell) fill_chars(label_cell, label_w, v->label, v->label_length);
        // The whole slot vector is copied before the nosparse test, because that test reads the
        // count from the row; a level with no observations is then passed over before anything is
        // added.
        memcpy(row, lv.stats[i]->slot, sizeof(double) * DODA_CODE_COUNT);
        if (row[DODA_NOBS] == 0 && ctx->nosparse) continue;
        ok = call0(ctx, t, table_add_row);
      }
    }
    if (ok) ok = close_table(ctx, &t);
  }
  release_domain_group(ctx);
  host_pool_destroy(pool);
}

}  // extern "C"
