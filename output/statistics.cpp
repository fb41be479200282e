// The Statistics table: plain (one row per analysis column, with the
// percentile columns when quantiles are wanted) and stacked (one row).
#include <string.h>

#include "estimate/doda_vector.h"
#include "estimate/engine_calls.h"
#include "output/output_builders.h"
#include "output/quantile_tables.h"
#include "frame/missing_values.h"
#include "output/table_calls.h"
#include "setup/setup.h"

using namespace orv_output;

namespace {


// Levels count from 1 while missing_flags is indexed from 0, so level 3 reads missing_flags[2].
// Absent flags or a level out of range mean not missing.
bool is_missing_level(const ClassVarEntry *e, int32_t l) {
  return e->missing_flags && l >= 1 && l <= e->level_count && e->missing_flags[l - 1];
}

// These three codes get no column in the plain table. The stacked table tests valid_code alone and
// so does give them columns.
bool skipped_code(int32_t code) { return code == DODA_MEDIAN || code == DODA_Q1 || code == DODA_Q3; }
// A code is used as an index into DODA_CODE_COUNT doubles, so it has to pass here before the
// address of its entry is taken.
bool valid_code(int32_t code) { return code >= 0 && code < DODA_CODE_COUNT; }

// True means failure, so callers return on it. int_max keeps a higher rc that was set earlier.
bool engine_failed(ProcContext *ctx, int32_t st) {
  if (st >= 0) return false;
  host_report_status(nullptr, st);
  ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
  return true;
}

}  // namespace

extern "C" {

void print_statistics(ProcContext *ctx) { print_statistics_and_quantiles(ctx); }

// With poststratification options the sum of weights is the row's own DODA_SUM entry. The result 1
// tells the caller not to read the cell from the engine.
int32_t class_level_weights_from_total(const ProcContext *ctx, double *row) {
  if (!ctx->poststrata_opts) return 0;
  row[DODA_SUMWGT] = row[DODA_SUM];
  return 1;
}

// Columns are defined on the addresses of pool buffers, and each row is made by refilling those
// buffers before table_add_row. The buffers must therefore stay in place until close_table.
void print_statistics_and_quantiles(ProcContext *ctx) {
  Pool pool(ctx);
  if (!pool.pool) return;
  QuantileState &q = ctx->quantile;
  // Decides both the percentile columns here and the separate quantiles table at the end.
  const bool quantiles = q.quantiles_requested && ctx->continuous_count > 0 && !ctx->plot_quantiles_only;
  // Stays 1 until a statistic column is defined. While it is 1 the row loops below are skipped.
  ctx->no_statistic_columns = 1;
  // A reference to the context's pointer, so close_table also clears statistics_table.
  HostObject *&t = ctx->statistics_table;
  if (!create_table(ctx, &t, "Statistics", 910) || !set_confidence(ctx, t)) return;
  int32_t N = 0, L = 0;
  variable_text_widths(ctx, true, &N, &L);
  const int32_t W = ctx->categorical_width;
  // A width of zero gets no buffer, and fill_chars does nothing for a null cell.
  char *name_cell = N ? static_cast<char *>(pool.get((size_t)N, ' ')) : nullptr;
  char *level_cell = W ? static_cast<char *>(pool.get((size_t)W, ' ')) : nullptr;
  char *label_cell = L ? static_cast<char *>(pool.get((size_t)L, ' ')) : nullptr;
  auto *row = static_cast<double *>(pool.get(sizeof(double) * DODA_CODE_COUNT, 0));
  // pool.get raises rc on a shortage, so this one test covers all the buffers above. It also stops
  // the build when rc was already above a warning.
  if (ctx->rc > RC_WARNING) return;
  if (!define_variable_columns(ctx, t, N, name_cell, W, level_cell, L, label_cell)) return;
  for (int32_t i = 0; i < ctx->doda_keyword_count; ++i) {
    const int32_t code = ctx->doda_codes[i];
    if (!valid_code(code) || skipped_code(code)) continue;
    const char *chars;
    int32_t length;
    if (!statistic_name(ctx, code, &chars, &length)) return;
    HostStringHandle name = host_make_string(chars, length);
    Args a;
    a.opt(ARGKEY_CELL_TYPE, 5).str(ARGKEY_NAME, name);
    a.str(ARGKEY_LABEL, code == DODA_STDERR ? label(4002) : code == DODA_STDDEV ? label(4004) : name);
    // The cell is chosen by code, not by column order, so a whole slot array can later be copied
    // into row with one memcpy.
    a.cell(&row[code]);
    if (!call(ctx, t, table_define_column, a)) return;
    ctx->no_statistic_columns = 0;
  }
  // Percentile columns: estimate, standard error and limits of each fraction.
  const int32_t P = quantiles ? q.pctl_fraction_count : 0;
  // Indexed pct[c][k], with c the kind (estimate, standard error, lower, upper) and k the
  // fraction. The arrays kNames, kTemplates, kLabels and src must keep the same order of c.
  double *pct[4] = {};
  if (P > 0) {
    for (double *&p : pct)
      if (!(p = static_cast<double *>(pool.get(sizeof(double) * (size_t)P, 0)))) return;
    static const char *const kNames[4] = {"Pctl_%-32g", "StdErr_Pctl_%-32g", "LCL_Pctl_%-32g", "UCL_Pctl_%-32g"};
    static const char *const kTemplates[4] = {"Percentile", "StdErrQntl", "LowerCLQntl", "UpperCLQntl"};
    static const int32_t kLabels[4] = {2162, 2163, 3084, 3086};
    // The four columns of one fraction stand together: with P = 2 the order is pct[0][0] to
    // pct[3][0], then pct[0][1] to pct[3][1].
    for (int32_t k = 0; k < P; ++k) {
      const double v = percent_of_fraction(q.pctl_fraction_list[k]);
      for (int c = 0; c < 4; ++c) {
        Args a;
        a.opt(ARGKEY_CELL_TYPE, 5).str(ARGKEY_NAME, host_format_string(kNames[c], (int32_t)strlen(kNames[c]), v));
        a.str(ARGKEY_LABEL, host_message_format_string(625, kLabels[c], v)).str(ARGKEY_TEMPLATE, hs(kTemplates[c]));
        a.cell(&pct[c][k]);
        if (!call(ctx, t, table_define_column, a)) return;
      }
    }
  }
  // Every column has to be defined by now, because bind_table ends the columns before it binds the
  // template.
  if (!bind_table(ctx, t, "Statistics")) return;
  if (!ctx->no_statistic_columns) {
    for (int32_t i = 0; i < ctx->continuous_count; ++i) {
      const VarDescriptor *d = ctx->continuous_vars[i].descriptor;
      fill_chars(name_cell, N, d->name, d->name_length);
      fill_chars(label_cell, L, d->label, d->label_length);
      // The continuous variables hold the first entries of column_stats, so variable i is entry i.
      memcpy(row, ctx->column_stats[i].slot, sizeof(double) * DODA_CODE_COUNT);
      if (P > 0) {
        PctlArrays &pa = q.arrays;
        double **src[4] = {pa.pctl_estimate, pa.pctl_stderr, pa.pctl_lower, pa.pctl_upper};
        for (int c = 0; c < 4; ++c)
          for (int32_t k = 0; k < P; ++k) pct[c][k] = src[c] && src[c][i] ? src[c][i][k] : missing_std();
      }
      // The test comes after the cells are filled because it needs this row's count. The next row
      // overwrites them.
      if (ctx->nosparse && row[DODA_NOBS] == 0) continue;
      if (!call0(ctx, t, table_add_row)) return;
    }
    // Cleared once here; each variable then sets only its own flag and resets it after its walk,
    // so a selection never carries another variable's flag.
    memset(ctx->key_flags, 0, (size_t)ctx->key_width);
    for (int32_t v = 0; v < ctx->categorical_count; ++v) {
      CategoricalVar &cv = ctx->categorical_vars[v];
      ClassVarEntry *e = &ctx->class_vars[cv.class_index];
      CrossingDesc *x = ctx->catvar_crossings[v];
      // key_position counts from 1, and p is the index from 0 into both key_flags and cell_key.
      const int32_t p = x->key_position[cv.class_index] - 1;
      fill_chars(name_cell, N, cv.descriptor->name, cv.descriptor->name_length);
      fill_chars(label_cell, L, cv.descriptor->label, cv.descriptor->label_length);
      ctx->key_flags[p] = 1;
      int32_t end = 0, st = engine_select(ctx->summary_engine, x->crossing_id, ctx->key_flags, nullptr);
      if (engine_failed(ctx, st)) return;
      // The third argument is 1 to start the walk and 0 to go on. The loop ends at the end mark or
      // on a negative status, which is tested only after the loop.
      for (st = engine_walk(ctx->summary_engine, x->crossing_id, 1, &end, ctx->cell_key, nullptr); st >= 0 && !end;
           st = engine_walk(ctx->summary_engine, x->crossing_id, 0, &end, ctx->cell_key, nullptr)) {
        const int32_t l = ctx->cell_key[p];
        // Keeps the index first_column + l - 1 within this variable's own columns.
        if (l < 1 || l > cv.level_count) continue;
        const int32_t length = level_text(ctx, e, l);
        fill_chars(level_cell, W, e->value_buffer, length);
        // With first_column 4, level 3 is entry 4 + 3 - 1 = 6.
        memcpy(row, ctx->column_stats[cv.first_column + l - 1].slot, sizeof(double) * DODA_CODE_COUNT);
        const bool missing = is_missing_level(e, l);
        // The observations of a missing level are counted as missing, so the two counts change
        // places: 0 and 7 become 7 and 0. This must come before the nosparse test, which would
        // otherwise drop the level as empty.
        if (missing) {
          const double n = row[DODA_NOBS];
          row[DODA_NOBS] = row[DODA_NMISS];
          row[DODA_NMISS] = n;
        }
        bool add = !(ctx->nosparse && row[DODA_NOBS] == 0) && !(missing && !ctx->missing_as_level);
        // Class levels have no percentiles, and without this the cells would still show those of
        // the last continuous variable.
        for (int c = 0; c < 4 && P > 0; ++c)
          for (int32_t k = 0; k < P; ++k) pct[c][k] = missing_std();
        // The weight sum comes from the total under poststratification, else from the engine's
        // current cell when rows are weighted. Otherwise the copied value stands.
        if (!class_level_weights_from_total(ctx, row) && rows_weighted(ctx)) {
          if (engine_failed(ctx, engine_read(ctx->summary_engine, x->crossing_id, ctx->cell_buffer))) return;
          row[DODA_SUMWGT] = ctx->cell_weight_sum;
        }
        if (add && !call0(ctx, t, table_add_row)) return;
        // Blanks the level so that its text cannot remain in the cell for a later row.
        fill_chars(level_cell, W, nullptr, 0);
      }
      ctx->key_flags[p] = 0;
      if (engine_failed(ctx, st)) return;
    }
  }
  // This has to precede the quantiles table, since the context has a single output_handle, which
  // close_table releases and clears.
  if (!close_table(ctx, &t)) return;
  if (quantiles) print_quantiles_table(ctx, pool.pool);
}

// All columns point straight at the descriptors, pool texts and column_stats, so nothing is copied
// and a single table_add_row shows everything.
void print_stacking_statistics(ProcContext *ctx) {
  Pool pool(ctx);
  if (!pool.pool) return;
  ctx->no_statistic_columns = 1;
  HostObject *&t = ctx->statistics_table;
  if (!create_table(ctx, &t, "Statistics", 910) || !set_confidence(ctx, t)) return;
  // One label anywhere gives every analysis column a label column. Those without a label show the
  // single blank of one_blank.
  bool G = false;
  for (int32_t i = 0; i < ctx->continuous_count; ++i) G = G || ctx->continuous_vars[i].descriptor->label_length > 0;
  for (int32_t v = 0; v < ctx->categorical_count; ++v) G = G || ctx->categorical_vars[v].descriptor->label_length > 0;
  char *one_blank = static_cast<char *>(pool.get(1, ' '));
  if (!one_blank) return;
  // Defines the requested statistics of one analysis column on the entries of vec. With own_labels
  // the standard error and standard deviation take messages of their own.
  auto statistic_columns = [&](HostStringHandle name, HostStringHandle lab, DodaVector *vec, bool missing_level,
                               bool own_labels) {
    for (int32_t i = 0; i < ctx->doda_keyword_count; ++i) {
      const int32_t code = ctx->doda_codes[i];
      if (!valid_code(code)) continue;
      const char *chars;
      int32_t length;
      if (!statistic_name(ctx, code, &chars, &length)) return false;
      HostStringHandle stat = host_make_string(chars, length);
      HostStringHandle column_label = own_labels && code == DODA_STDERR ? host_message_format_string(625, 4006, lab)
                                      : own_labels && code == DODA_STDDEV ? host_message_format_string(625, 4008, lab)
                                                      : host_message_format_string(625, 3060, length, chars, lab);
      // For a missing level the two counts are exchanged by choosing the other entry's address:
      // the DODA_NOBS column shows slot[DODA_NMISS]. The values in column_stats stay unchanged.
      int32_t slot = code;
      if (missing_level && code == DODA_NOBS) slot = DODA_NMISS;
      else if (missing_level && code == DODA_NMISS) slot = DODA_NOBS;
      Args a;
      a.opt(ARGKEY_CELL_TYPE, 5).str(ARGKEY_NAME, host_format_string("%k_%k", 5, name, stat));
      a.str(ARGKEY_TEMPLATE, stat).str(ARGKEY_LABEL, column_label).cell(&vec->slot[slot]);
      if (!call(ctx, t, table_define_column, a)) return false;
      ctx->no_statistic_columns = 0;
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
    if (G) {
      Args b;
      b.opt(ARGKEY_CELL_TYPE, 6).str(ARGKEY_NAME, host_format_string("Label_%*s", 9, (int)d->name_length, d->name));
      b.str(ARGKEY_TEMPLATE, hs("Label")).str(ARGKEY_LABEL, host_message_format_string(625, 3000, lab));
      if (d->label_length)
        b.opt(ARGKEY_CHAR_LENGTH, d->label_length).cell(d->label);
      else
        b.opt(ARGKEY_CHAR_LENGTH, 1).cell(one_blank);
      if (!call(ctx, t, table_define_column, b)) return;
    }
    if (!statistic_columns(name, lab, &ctx->column_stats[i], false, true)) return;
  }
  for (int32_t v = 0; v < ctx->categorical_count; ++v) {
    CategoricalVar &cv = ctx->categorical_vars[v];
    ClassVarEntry *e = &ctx->class_vars[cv.class_index];
    VarDescriptor *d = cv.descriptor;
    CrossingDesc *x = ctx->catvar_crossings[v];
    const int32_t p = x->key_position[cv.class_index] - 1;
    memset(ctx->key_flags, 0, (size_t)ctx->key_width);
    ctx->key_flags[p] = 1;
    int32_t end = 0, st = engine_select(ctx->summary_engine, x->crossing_id, ctx->key_flags, nullptr);
    if (engine_failed(ctx, st)) return;
    for (st = engine_walk(ctx->summary_engine, x->crossing_id, 1, &end, ctx->cell_key, nullptr); st >= 0 && !end;
         st = engine_walk(ctx->summary_engine, x->crossing_id, 0, &end, ctx->cell_key, nullptr)) {
      const int32_t l = ctx->cell_key[p];
      if (l < 1 || l > cv.level_count) continue;
      const int32_t m = level_text(ctx, e, l);
      // Name, equals sign and level text: a name of 3 bytes and a level of 1 give 5, as in SEX=F.
      // The buffer has one more byte for the terminator.
      const int32_t width = m + d->name_length + 1;
      // Each level needs its own buffer because its column keeps the address until the row is
      // added. A shared one would show the last level's text in every column.
      char *text = static_cast<char *>(pool.get((size_t)width + 1, ' '));
      if (!text) return;
      host_snprintf(text, width + 1, "%*s=%*s", (int)d->name_length, d->name, (int)m, e->value_buffer);
      HostStringHandle name = host_make_string(text, width);
      HostStringHandle lab = d->label_length
                                 ? host_format_string("%*s=%*s", 7, (int)d->label_length, d->label, (int)m, e->value_buffer)
                                 : name;
      Args a;
      a.opt(ARGKEY_CELL_TYPE, 6).str(ARGKEY_NAME, name).str(ARGKEY_LABEL, lab).str(ARGKEY_TEMPLATE, hs("VarName"));
      a.opt(ARGKEY_CHAR_LENGTH, width).cell(text);
      if (!call(ctx, t, table_define_column, a)) return;
      if (G) {
        Args b;
        b.opt(ARGKEY_CELL_TYPE, 6).str(ARGKEY_NAME, host_format_string("Label_%k", 8, name));
        b.str(ARGKEY_LABEL, host_message_format_string(625, 3001, lab)).str(ARGKEY_TEMPLATE, hs("Label"));
        // Only level 1 shows the variable's label; the other levels show a blank.
        if (l == 1 && d->label_length)
          b.opt(ARGKEY_CHAR_LENGTH, d->label_length).cell(d->label);
        else
          b.opt(ARGKEY_CHAR_LENGTH, 1).cell(one_blank);
        if (!call(ctx, t, table_define_column, b)) return;
      }
      if (!statistic_columns(name, lab, &ctx->column_stats[cv.first_column + l - 1], is_missing_level(e, l), false))
        return;
    }
    ctx->key_flags[p] = 0;
    if (engine_failed(ctx, st)) return;
  }
  if (!bind_table(ctx, t, "StackingStatistics")) return;
  // The only row, added after binding and only if some statistic column was defined.
  if (!ctx->no_statistic_columns && !call0(ctx, t, table_add_row)) return;
  close_table(ctx, &t);
}

}  // extern "C"
