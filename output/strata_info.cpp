// The StrataInfo table, plain (one row per stratum and analysis column) and
// stacked (one row per stratum).
#include <math.h>

#include <initializer_list>
#include <string.h>

#include "estimate/doda_vector.h"
#include "estimate/engine_calls.h"
#include "estimate/estimate.h"
#include "output/output_builders.h"
#include "output/table_calls.h"

using namespace orv_output;

namespace {


// The digits needed for count + 1: 8 gives 1, 9 gives 2 and 100 gives 3. The guard keeps log10
// away from zero and negative arguments.
int32_t stratum_width(int32_t count) { return count <= 0 ? 1 : (int32_t)log10((double)count + 1) + 1; }

// Sets the strata variables' current level values for stratum h (from 1).
bool set_strata_levels(ProcContext *ctx, int32_t h) {
  Args a;
  // The dictionary's key is the stratum number from 0. The second argument is left empty for
  // assoc_find to fill with the address and length of the level list.
  a.integer(0, h - 1);
  a.next(0, ARGTYPE_INT_LIST);
  if (!call(ctx, ctx->stratum_dictionary, assoc_find, a)) return false;
  const int32_t *levels = static_cast<const int32_t *>(a.a[1].address);
  // A stratum without a list is not an error; the level cells keep their former values.
  if (!levels) return true;
  for (int32_t j = 0; j < ctx->strata_count && j < (int32_t)a.a[1].length; ++j) {
    ClassVarEntry *e = &ctx->class_vars[ctx->strata_table[j].class_index];
    const int32_t l = levels[j];
    if (l < 1 || l > e->level_count) continue;
    // These are the cells strata_column gave to the table, so changing them here changes what the
    // next rows show.
    if (e->descriptor->var_type == VAR_TYPE_NUMERIC && e->raw_values)
      e->raw_value = e->raw_values[l - 1];
    else if (e->level_texts && e->value_buffer)
      memcpy(e->value_buffer, e->level_texts + (int64_t)(l - 1) * e->formatted_width, (size_t)e->formatted_width);
  }
  return true;
}

// The column of strata variable j.
bool strata_column(ProcContext *ctx, HostObject *t, int32_t j, bool header) {
  ClassVarEntry *e = &ctx->class_vars[ctx->strata_table[j].class_index];
  VarDescriptor *d = ctx->strata_table[j].descriptor;
  Args a;
  a.str(ARGKEY_TEMPLATE, hs("Level")).variable(d);
  if (d->var_type == VAR_TYPE_NUMERIC) {
    // Only an unformatted numeric variable is given an explicit width and decimals.
    if (!e->formatted) a.opt(ARGKEY_WIDTH, e->formatted_width).opt(ARGKEY_DECIMALS, 99);
    a.cell(&e->raw_value);
  } else {
    a.cell(e->value_buffer).opt(ARGKEY_CHAR_LENGTH, e->formatted_width);
  }
  // Only the plain table asks for header text. It is the name, the label when var_header is 2, or
  // both when it is 3, as in REGION (Sales region). A variable without a label keeps its name.
  if (header) {
    HostStringHandle name = host_make_string(d->name, d->name_length);
    HostStringHandle text = name;
    if (d->label_length > 0) {
      HostStringHandle lab = host_make_string(d->label, d->label_length);
      if (ctx->var_header == 2)
        text = lab;
      else if (ctx->var_header == 3)
        text = host_format_string("%k (%k)", 7, name, lab);
    }
    a.attr("HeaderText", text);
  }
  return call(ctx, t, table_define_column, a);
}

// The cells behind the columns common to both tables. The table holds their addresses, so the
// object must live until the table is closed.
struct Common {
  int32_t stratum = 0;
  double nobs = 0, total = 0, rate = 0;
};

// Defines the stratum number, the strata variables and the count, in that order. Rate follows
// whenever a total or rate is in use, and PopulationTotal comes before it only if totals were
// given.
bool common_columns(ProcContext *ctx, HostObject *t, Common &c, bool header) {
  Args a;
  a.opt(ARGKEY_CELL_TYPE, 4).str(ARGKEY_NAME, hs("Stratum")).str(ARGKEY_LABEL, label(810));
  a.opt(ARGKEY_WIDTH, stratum_width(ctx->stratum_count)).cell(&c.stratum);
  if (!call(ctx, t, table_define_column, a)) return false;
  for (int32_t j = 0; j < ctx->strata_count; ++j)
    if (!strata_column(ctx, t, j, header)) return false;
  Args b;
  b.opt(ARGKEY_CELL_TYPE, 5).str(ARGKEY_NAME, hs("nObs")).str(ARGKEY_LABEL, label(830)).opt(ARGKEY_WIDTH, 8);
  b.opt(ARGKEY_DECIMALS, 99).cell(&c.nobs);
  if (!call(ctx, t, table_define_column, b)) return false;
  if (ctx->total_or_rate && ctx->total_given) {
    Args x;
    x.opt(ARGKEY_CELL_TYPE, 5).str(ARGKEY_NAME, hs("PopulationTotal")).str(ARGKEY_LABEL, label(840));
    x.opt(ARGKEY_WIDTH, 10).opt(ARGKEY_DECIMALS, 99).cell(&c.total);
    if (!call(ctx, t, table_define_column, x)) return false;
  }
  if (ctx->total_or_rate) {
    Args x;
    x.opt(ARGKEY_CELL_TYPE, 5).str(ARGKEY_NAME, hs("Rate")).str(ARGKEY_LABEL, label(850)).cell(&c.rate);
    if (!call(ctx, t, table_define_column, x)) return false;
  }
  return true;
}

// h counts from 1 and the arrays from 0. An absent array gives 0.
void fill_common(ProcContext *ctx, Common &c, int32_t h) {
  c.stratum = h;
  c.nobs = ctx->stratum_obs_counts ? ctx->stratum_obs_counts[h - 1] : 0;
  c.total = ctx->stratum_population ? ctx->stratum_population[h - 1] : 0;
  c.rate = ctx->stratum_fractions ? ctx->stratum_fractions[h - 1] : 0;
}

// Turns the level from 1 into an index from 0: level 1 reads missing_flags[0]. Without flags no
// level is missing.
bool is_missing_level(const ClassVarEntry *e, int32_t l) {
  return e->missing_flags && l >= 1 && l <= e->level_count && e->missing_flags[l - 1];
}

// Walks the levels of categorical variable v in engine order: f(level).
template <class F>
bool walk_levels(ProcContext *ctx, int32_t v, F f) {
  CategoricalVar &c = ctx->categorical_vars[v];
  CrossingDesc *x = ctx->catvar_crossings[v];
  const int32_t p = x->key_position[c.class_index] - 1;
  // Only this variable's flag may be set for the selection, so the walk meets its levels alone.
  memset(ctx->key_flags, 0, (size_t)ctx->key_width);
  ctx->key_flags[p] = 1;
  int32_t end = 0;
  int32_t st = engine_select(ctx->summary_engine, x->crossing_id, ctx->key_flags, nullptr);
  // If the selection failed, its status is kept, the loop body never runs and the failure is
  // reported below.
  for (st = st < 0 ? st : engine_walk(ctx->summary_engine, x->crossing_id, 1, &end, ctx->cell_key, nullptr);
       st >= 0 && !end; st = engine_walk(ctx->summary_engine, x->crossing_id, 0, &end, ctx->cell_key, nullptr))
    if (!f(ctx->cell_key[p])) {
      // The flag is cleared on this exit too. f returns false to stop the walk, and the caller
      // sees the same false as for an engine failure.
      ctx->key_flags[p] = 0;
      return false;
    }
  ctx->key_flags[p] = 0;
  if (st < 0) {
    host_report_status(nullptr, st);
    ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

void print_strata_info(ProcContext *ctx) {
  Pool pool(ctx);
  if (!pool.pool) return;
  const int32_t H = ctx->stratum_count;
  int32_t name_w = 0, label_w = 0;
  variable_text_widths(ctx, true, &name_w, &label_w);
  const int32_t level_w = ctx->categorical_width;
  // A width of zero still yields one byte from the pool, so these pointers are null only on a
  // shortage, which the rc test below catches.
  char *name_cell = static_cast<char *>(pool.get((size_t)name_w, ' '));
  char *level_cell = static_cast<char *>(pool.get((size_t)level_w, ' '));
  char *label_cell = label_w > 0 ? static_cast<char *>(pool.get((size_t)label_w, ' ')) : nullptr;
  if (ctx->rc > RC_WARNING) return;
  Common c;
  double n_cell = 0, clusters_cell = 0;
  HostObject *&t = ctx->strata_info_table;
  // The row count is one row per stratum and analysis column: 10 strata and 4 columns give 40.
  // Fewer are added when missing levels are left out.
  if (!create_table(ctx, &t, "StrataInfo", 800, H * ctx->column_count)) return;
  if (!common_columns(ctx, t, c, true)) return;
  if (!define_variable_columns(ctx, t, name_w, name_cell, level_w, level_cell, label_w, label_cell)) return;
  // The cluster count has a column only when there are cluster variables.
  for (int32_t code : {DODA_NOBS, DODA_NCLU}) {
    if (code == DODA_NCLU && ctx->cluster_var_count == 0) continue;
    const char *chars;
    int32_t length;
    if (!statistic_name(ctx, code, &chars, &length)) return;
    HostStringHandle name = host_make_string(chars, length);
    Args a;
    a.opt(ARGKEY_CELL_TYPE, 5).str(ARGKEY_NAME, name).str(ARGKEY_LABEL, name).opt(ARGKEY_WIDTH, 8);
    // Both cells are local variables, refilled before each row is added.
    a.opt(ARGKEY_DECIMALS, 99).cell(code == DODA_NOBS ? &n_cell : &clusters_cell);
    if (!call(ctx, t, table_define_column, a)) return;
  }
  if (!bind_table(ctx, t, "StrataInfo")) return;
  for (int32_t h = 1; h <= H; ++h) {
    // The stratum's cells are set once and serve all its rows, as the loops below change only the
    // name, label, level and count cells.
    fill_common(ctx, c, h);
    if (!set_strata_levels(ctx, h)) return;
    for (int32_t i = 0; i < ctx->continuous_count; ++i) {
      const VarDescriptor *d = ctx->continuous_vars[i].descriptor;
      fill_chars(name_cell, name_w, d->name, d->name_length);
      fill_chars(label_cell, label_w, d->label, d->label_length);
      // Continuous variables have no level, so the cell is blanked.
      fill_chars(level_cell, level_w, nullptr, 0);
      // Stored stratum by stratum: with 5 columns, stratum 3 and i = 2 give entry 2 * 5 + 2 = 12.
      const double *s = ctx->stratum_stats[(int64_t)(h - 1) * ctx->column_count + i].slot;
      n_cell = s[DODA_NOBS];
      clusters_cell = s[DODA_NCLU];
      if (!call0(ctx, t, table_add_row)) return;
    }
    for (int32_t v = 0; v < ctx->categorical_count; ++v) {
      CategoricalVar &cv = ctx->categorical_vars[v];
      ClassVarEntry *e = &ctx->class_vars[cv.class_index];
      fill_chars(name_cell, name_w, cv.descriptor->name, cv.descriptor->name_length);
      fill_chars(label_cell, label_w, cv.descriptor->label, cv.descriptor->label_length);
      bool ok = walk_levels(ctx, v, [&](int32_t l) {
        const int32_t length = level_text(ctx, e, l);
        fill_chars(level_cell, level_w, e->value_buffer, length);
        const bool missing = is_missing_level(e, l);
        // Working space for whole_stratum_vector. It is declared before s and must outlive it,
        // since s may point into it.
        DodaVector formed;
        const double *s = whole_stratum_vector(ctx, h - 1, cv.first_column + l - 1, &formed)->slot;
        // A missing level's observations are counted under DODA_NMISS, so that entry is shown as
        // its count.
        n_cell = missing ? s[DODA_NMISS] : s[DODA_NOBS];
        clusters_cell = s[DODA_NCLU];
        bool ok2 = true;
        // Leaving out a missing level keeps ok2 true, so the walk goes on; only a failed
        // table_add_row ends it.
        if (ctx->missing_as_level || !missing) ok2 = call0(ctx, t, table_add_row);
        fill_chars(level_cell, level_w, nullptr, 0);
        return ok2;
      });
      if (!ok) return;
    }
  }
  close_table(ctx, &t);
}

// Each analysis column has its columns defined once on an entry of rows, and each stratum then
// overwrites rows and adds one row. The array must not move after the columns are defined.
void print_stacking_strata_info(ProcContext *ctx) {
  Pool pool(ctx);
  if (!pool.pool) return;
  const int32_t H = ctx->stratum_count, C = ctx->column_count;
  // Room for at least one vector even without analysis columns. The blanks are only a first fill:
  // the stratum loop overwrites all C vectors before a row is added.
  auto *rows = static_cast<DodaVector *>(pool.get(sizeof(DodaVector) * (size_t)(C > 0 ? C : 1), ' '));
  char *control = static_cast<char *>(pool.get(1, ' '));
  if (ctx->rc > RC_WARNING) return;
  *control = ' ';
  Common c;
  HostObject *&t = ctx->strata_info_table;
  if (!create_table(ctx, &t, "StrataInfo", 800, H)) return;
  {
    Args a;
    a.opt(ARGKEY_CELL_TYPE, 1).str(ARGKEY_NAME, hs("ControlVar")).cell(control);
    if (!call(ctx, t, table_define_column, a)) return;
  }
  if (!common_columns(ctx, t, c, false)) return;
  // The statistic names are looked up once here and used for every analysis column. The cluster
  // name stays empty when there are no cluster variables, and count_columns then never uses it.
  const char *n_chars, *c_chars = "";
  int32_t n_len, c_len = 0;
  if (!statistic_name(ctx, DODA_NOBS, &n_chars, &n_len)) return;
  if (ctx->cluster_var_count > 0 && !statistic_name(ctx, DODA_NCLU, &c_chars, &c_len)) return;
  // Defines the observation count of one analysis column and, with cluster variables, its cluster
  // count. Each name joins the column's name and the statistic's with an underscore.
  auto count_columns = [&](HostStringHandle name, HostStringHandle lab, double *nobs, double *nclu) {
    for (int k = 0; k < (ctx->cluster_var_count > 0 ? 2 : 1); ++k) {
      const char *sc = k ? c_chars : n_chars;
      int32_t sl = k ? c_len : n_len;
      HostStringHandle stat = host_make_string(sc, sl);
      Args a;
      a.opt(ARGKEY_CELL_TYPE, 5).str(ARGKEY_NAME, host_format_string("%k_%k", 5, name, stat));
      a.str(ARGKEY_LABEL, host_message_format_string(625, 3060, sl, sc, lab));
      a.str(ARGKEY_TEMPLATE, stat).opt(ARGKEY_WIDTH, 8).opt(ARGKEY_DECIMALS, 99).cell(k ? nclu : nobs);
      if (!call(ctx, t, table_define_column, a)) return false;
    }
    return true;
  };
  for (int32_t i = 0; i < ctx->continuous_count; ++i) {
    VarDescriptor *d = ctx->continuous_vars[i].descriptor;
    HostStringHandle name = host_make_string(d->name, d->name_length);
    HostStringHandle lab = d->label_length ? host_make_string(d->label, d->label_length) : name;
    Args a;
    a.opt(ARGKEY_CELL_TYPE, 6).str(ARGKEY_NAME, name).str(ARGKEY_LABEL, lab).str(ARGKEY_TEMPLATE, hs("VarName"));
    a.opt(ARGKEY_CHAR_LENGTH, d->name_length).cell(d->name);
    if (!call(ctx, t, table_define_column, a)) return;
    // Continuous variables come first, so variable i is entry i of rows.
    if (!count_columns(name, lab, &rows[i].slot[DODA_NOBS], &rows[i].slot[DODA_NCLU])) return;
  }
  for (int32_t v = 0; v < ctx->categorical_count; ++v) {
    CategoricalVar &cv = ctx->categorical_vars[v];
    ClassVarEntry *e = &ctx->class_vars[cv.class_index];
    VarDescriptor *d = cv.descriptor;
    bool ok = walk_levels(ctx, v, [&](int32_t l) {
      const int32_t m = level_text(ctx, e, l);
      const int32_t width = d->name_length + 1 + m;
      // A buffer for each level, because the column keeps its address until the table is closed. A
      // null result returns false, which ends the walk and then the builder.
      char *text = static_cast<char *>(pool.get((size_t)width + 1, ' '));
      if (!text) return false;
      host_snprintf(text, width + 1, "%*s=%*s", (int)d->name_length, d->name, (int)m, e->value_buffer);
      HostStringHandle name = host_make_string(text, width);
      HostStringHandle lab =
          d->label_length ? host_format_string("%*s=%*s", 7, (int)d->label_length, d->label, (int)m, e->value_buffer)
                          : name;
      Args a;
      a.opt(ARGKEY_CELL_TYPE, 6).str(ARGKEY_NAME, name).str(ARGKEY_LABEL, lab).str(ARGKEY_TEMPLATE, hs("VarName"));
      a.opt(ARGKEY_CHAR_LENGTH, width).cell(text);
      if (!call(ctx, t, table_define_column, a)) return false;
      DodaVector &r = rows[cv.first_column + l - 1];
      // A missing level shows its DODA_NMISS entry as the count. Choosing the address once is
      // enough, because each stratum's copy refills both entries.
      return count_columns(name, lab, &r.slot[is_missing_level(e, l) ? DODA_NMISS : DODA_NOBS], &r.slot[DODA_NCLU]);
    });
    if (!ok) return;
  }
  // The columns depend on the levels met in the walks, so binding must wait until all the walks
  // are done.
  if (!bind_table(ctx, t, "StackingStrataInfo")) return;
  for (int32_t h = 1; h <= H; ++h) {
    fill_common(ctx, c, h);
    if (!set_strata_levels(ctx, h)) return;
    for (int32_t j = 0; j < C; ++j) {
      DodaVector formed;
      // The vector is copied, not pointed to, because the table's cells are fixed addresses within
      // rows and formed ends with this pass.
      memcpy(&rows[j], whole_stratum_vector(ctx, h - 1, j, &formed), sizeof(DodaVector));
    }
    if (!call0(ctx, t, table_add_row)) return;
  }
  close_table(ctx, &t);
}

}  // extern "C"
