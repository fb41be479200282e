// The Quantiles table of the whole sample and the DomainQuantiles table of a
// domain request: one row per continuous variable and displayed fraction.
#include <math.h>
#include <string.h>

#include <charconv>

#include "estimate/doda_vector.h"
#include "output/output_builders.h"
#include "frame/missing_values.h"
#include "output/quantile_tables.h"
#include "output/table_calls.h"

using namespace orv_output;

namespace {

// Fills and prints the quantile tables of the whole sample and of one domain request. Both
// printers size the name and label cells, create the table, then call define_columns on a
// QuantileRows object, which gives the table the addresses of the object's fields. add_rows then
// overwrites those fields and adds a row for each variable and fraction it shows. So
// define_columns must run before add_rows, and the object and its cells must stay in place until
// the table is closed.
constexpr double kLabelEps = 1.110223024625157e-15;

// The label message of a displayed fraction, 0 when it has none.
int32_t label_message(double p) {
  static const struct {
    double p;
    int32_t number;
  } kLabels[] = {{0, 3091},   {0.1, 3097}, {0.2, 3098}, {0.25, 3092}, {0.3, 3099}, {0.4, 3100}, {0.5, 3094},
                 {0.6, 3102}, {0.7, 3103}, {0.75, 3095}, {0.8, 3104}, {0.9, 3105}, {1, 3096}};
  // The tolerance is 5 times 2^-52, so a fraction that picked up rounding still finds its label:
  // 0.1 + 0.2 gives 0.30000000000000004, about 5.6e-17 from 0.3, and gets message 3099. A fraction
  // such as 0.05 matches no entry, and neither does a NaN.
  for (const auto &l : kLabels)
    if (fabs(p - l.p) <= kLabelEps) return l.number;
  return 0;
}

}  // namespace

namespace orv_output {

// Rounds by way of text: the product is printed and read back, so 0.07 gives 7.000000000000001,
// then 7.00000000000000e+00, then exactly 7. If either conversion fails, the plain product is
// returned.
double percent_of_fraction(double p) {
  const double x = 100 * p;
  // Zero, infinities and NaN have no digits to round and are returned as they are.
  if (x == 0 || !isfinite(x)) return x;
  char text[40];
  // Precision 14 counts the digits after the point; the one before it makes 15. to_chars writes no
  // terminating null, so the number ends at to.ptr.
  const auto to = std::to_chars(text, text + sizeof text, x, std::chars_format::scientific, 14);
  if (to.ec != std::errc()) return x;
  double y = x;
  const auto from = std::from_chars(text, to.ptr, y);
  return from.ec == std::errc() ? y : x;
}

bool QuantileRows::define_columns(ProcContext *ctx, HostObject *t, bool with_label) {
  const QuantileState &q = ctx->quantile;
  has_label_column = false;
  // One labelled fraction is enough for the PercentileLabel column: with 0.05 and 0.5 displayed,
  // the column exists and its cell is blank in the 0.05 row. add_rows relies on the flag set here.
  for (int32_t k = 0; k < q.pctl_fraction_count; ++k)
    if (label_message(q.pctl_fraction_list[k])) has_label_column = true;
  auto define = [&](Args &a) { return call(ctx, t, table_define_column, a); };
  if (!define_char_column(ctx, t, "VarName", 3065, name_width, name_cell)) return false;
  if (with_label && !define_char_column(ctx, t, "VarLabel", 3066, label_width, label_cell)) return false;
  {
    Args a;
    a.opt(ARGKEY_CELL_TYPE, 5).str(ARGKEY_NAME, hs("Percentile")).str(ARGKEY_LABEL, host_message_string(625, 3072));
    a.opt(ARGKEY_WIDTH, 8).opt(ARGKEY_DECIMALS, 99).cell(&percent);
    if (!define(a)) return false;
  }
  if (has_label_column) {
    Args a;
    a.opt(ARGKEY_CELL_TYPE, 6).str(ARGKEY_NAME, hs("PercentileLabel")).str(ARGKEY_LABEL, host_message_string(625, 3074));
    a.opt(ARGKEY_CHAR_LENGTH, 6).cell(pct_label);
    if (!define(a)) return false;
  }
  {
    Args a;
    a.opt(ARGKEY_CELL_TYPE, 5).str(ARGKEY_NAME, hs("Quantile")).str(ARGKEY_LABEL, host_message_string(625, 3075));
    a.opt(ARGKEY_WIDTH, 32).opt(ARGKEY_DECIMALS, 99).cell(&fraction);
    if (!define(a)) return false;
  }
  static const struct {
    const char *name;
    int32_t label;
  } kCols[] = {{"Estimate", 3076}, {"StdErr", 3078}, {"LowerCL", 3080}, {"UpperCL", 3082}};
  for (int c = 0; c < 4; ++c) {
    Args a;
    a.opt(ARGKEY_CELL_TYPE, 5).str(ARGKEY_NAME, hs(kCols[c].name)).str(ARGKEY_LABEL, host_message_string(625, kCols[c].label));
    a.cell(&values[c]);
    if (!define(a)) return false;
  }
  if (ctx->hidden_flag_16) {
    Args a;
    a.opt(ARGKEY_CELL_TYPE, 5).str(ARGKEY_NAME, hs("varFYp")).str(ARGKEY_LABEL, hs("varFYp")).cell(&cdf_var);
    if (!define(a)) return false;
    Args b;
    b.opt(ARGKEY_CELL_TYPE, 5).str(ARGKEY_NAME, hs("FYp")).str(ARGKEY_LABEL, hs("FYp")).cell(&cdf);
    if (!define(b)) return false;
  }
  Args a;
  a.opt(ARGKEY_CELL_TYPE, 1).str(ARGKEY_NAME, hs("ControlVar")).cell(&control);
  return define(a);
}

// Works through the fields bound by define_columns: each row is written into them and then added
// by a call that takes no values itself. Stops with false at the first row that fails.
bool QuantileRows::add_rows(ProcContext *ctx, HostObject *t, const PctlArrays &arrays, const DodaVector *vectors) {
  const QuantileState &q = ctx->quantile;
  const int32_t P = q.pctl_fraction_count;
  control = ' ';
  for (int32_t i = 0; i < ctx->continuous_count; ++i) {
    const VarDescriptor *d = ctx->continuous_vars[i].descriptor;
    fill_chars(name_cell, name_width, d->name, d->name_length);
    if (label_cell) fill_chars(label_cell, label_width, d->label, d->label_length);
    // Marks the first row of each later variable. With two variables and three fractions, the six
    // rows carry blank, blank, blank, '1', blank, blank. With a single fraction no row is marked.
    if (i > 0 && P > 1) control = '1';
    // Under nosparse a variable with no observations gets no rows. A caller that passes null
    // vectors keeps all variables.
    if (ctx->nosparse && vectors && vectors[i].slot[DODA_NOBS] == 0) continue;
    for (int32_t k = 0; k < P; ++k) {
      const double p = q.pctl_fraction_list[k];
      percent = percent_of_fraction(p);
      fraction = p;
      if (has_label_column) {
        // Blanks first, because the cell still holds the previous row's label, and a text shorter
        // than 6 characters overwrites only its own length. Longer texts are cut at 6.
        memset(pct_label, ' ', 6);
        const int32_t number = label_message(p);
        const char *chars = nullptr;
        int32_t length = 0;
        if (number && host_message_text(625, number, &chars, &length) == 0 && chars && length > 0)
          memcpy(pct_label, chars, (size_t)(length < 6 ? length : 6));
      }
      // Both the array and its entry for this variable may be null; the cell then shows a missing
      // value, so the columns stay the same whatever was computed.
      double *const src[4] = {arrays.pctl_estimate ? arrays.pctl_estimate[i] : nullptr,
                              arrays.pctl_stderr ? arrays.pctl_stderr[i] : nullptr,
                              arrays.pctl_lower ? arrays.pctl_lower[i] : nullptr,
                              arrays.pctl_upper ? arrays.pctl_upper[i] : nullptr};
      for (int c = 0; c < 4; ++c) values[c] = src[c] ? src[c][k] : missing_std();
      cdf = arrays.pctl_cdf && arrays.pctl_cdf[i] ? arrays.pctl_cdf[i][k] : missing_std();
      cdf_var = arrays.pctl_cdf_var && arrays.pctl_cdf_var[i] ? arrays.pctl_cdf_var[i][k] : missing_std();
      if (!call0(ctx, t, table_add_row)) return false;
      // Cleared after each row, so the mark stays on the variable's first row only.
      control = ' ';
    }
  }
  return true;
}

}  // namespace orv_output

extern "C" {

void print_quantiles_table(ProcContext *ctx, HostPool *pool) {
  int32_t N = 0, L = 0;
  bool any_label = false;
  for (int32_t i = 0; i < ctx->continuous_count; ++i) {
    const VarDescriptor *d = ctx->continuous_vars[i].descriptor;
    if (d->label_length > 0) any_label = true;
  }
  variable_text_widths(ctx, true, &N, &L);
  QuantileRows rows;
  rows.name_width = N;
  rows.label_width = L;
  rows.name_cell = N ? static_cast<char *>(pool_alloc(pool, (uint32_t)N)) : nullptr;
  rows.label_cell = L ? static_cast<char *>(pool_alloc(pool, (uint32_t)L)) : nullptr;
  if ((N && !rows.name_cell) || (L && !rows.label_cell)) {
    host_report_no_memory(N + L);
    ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
    return;
  }
  // The label column needs both a width and at least one variable with a label. Without it
  // label_cell is set to null, which tells add_rows not to fill it.
  const bool with_label = L > 0 && any_label;
  if (!with_label) rows.label_cell = nullptr;
  // A reference to the context's field, so that create_table and close_table work on the handle
  // kept there.
  HostObject *&t = ctx->quantiles_table;
  if (!create_table(ctx, &t, "Quantiles", 3070) || !set_confidence(ctx, t)) return;
  if (!rows.define_columns(ctx, t, with_label) || !bind_table(ctx, t, "Quantiles")) return;
  if (!rows.add_rows(ctx, t, ctx->quantile.arrays, ctx->column_stats)) return;
  close_table(ctx, &t);
}

bool define_domain_var_columns(ProcContext *ctx, HostObject *t, int32_t d, bool header);
void set_domain_var_cells(ProcContext *ctx, int32_t d, const int32_t *key);

// All cells come from a child pool that lives for this call only. The pool is destroyed on each
// path after its creation, and at the end only after the table is closed.
void print_domain_quantiles(ProcContext *ctx, int32_t d) {
  HostPool *pool = nullptr;
  if (host_pool_create_child(&pool, nullptr, 1024, 4102, host_current_task()) < 0 || !pool) {
    ctx->rc = int_max(ctx->rc, RC_SETUP_FAILED);
    return;
  }
  int32_t N = 0, L = 0;
  variable_text_widths(ctx, false, &N, &L);
  QuantileRows rows;
  rows.name_width = N;
  rows.label_width = L;
  rows.name_cell = static_cast<char *>(pool_alloc(pool, (uint32_t)(N > 0 ? N : 1)));
  rows.label_cell = L ? static_cast<char *>(pool_alloc(pool, (uint32_t)L)) : nullptr;
  auto *vectors = static_cast<DodaVector *>(pool_alloc(pool, (uint32_t)(sizeof(DodaVector) * (size_t)(ctx->continuous_count > 0 ? ctx->continuous_count : 1))));
  if (!rows.name_cell || (L && !rows.label_cell) || !vectors) {
    host_report_no_memory(N + L);
    ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
    host_pool_destroy(pool);
    return;
  }
  HostStringHandle T =
      host_message_format_string(625, 4000, host_format_string("%*s", 3, (int)ctx->domain_name_lengths[d], ctx->domain_names[d]));
  HostObject *&t = ctx->domain_quantiles_table;
  bool ok;
  {
    Args a;
    a.text(ARGKEY_PACKAGE, "pex").text(ARGKEY_CLASS, "data").object(ARGKEY_NEW_OBJECT, nullptr).opt(ARGKEY_K148, -1);
    a.str(ARGKEY_ALT_LABEL, host_message_string(625, 3070)).str(ARGKEY_NAME, hs("DomainQuantiles")).str(ARGKEY_LABEL, T);
    ok = call(ctx, ctx->output_manager, manager_create_table, a);
    // Index 2 is the ARGKEY_NEW_OBJECT argument, third in the chain above, where the call leaves
    // the new table. Adding an argument before it would shift the index.
    if (ok) t = a.a[2].value.obj;
  }
  if (ok) {
    Args b;
    b.str(ARGKEY_ATTR_NAME, hs("TableLabel")).str(ARGKEY_VALUE, T);
    ok = call(ctx, t, table_set_attribute, b) && set_confidence(ctx, t);
  }
  if (ok) {
    Args b;
    b.opt(ARGKEY_CELL_TYPE, 6).str(ARGKEY_NAME, hs("DomainLabel")).str(ARGKEY_LABEL, label(3064));
    b.opt(ARGKEY_CHAR_LENGTH, ctx->domain_label_lengths[d]).cell(ctx->domain_labels[d]);
    ok = call(ctx, t, table_define_column, b);
  }
  ok = ok && define_domain_var_columns(ctx, t, d, true) && rows.define_columns(ctx, t, L > 0) &&
       bind_table(ctx, t, "DomainQuantiles");
  for (int32_t l = 0; ok && l < ctx->domain_level_counts[d]; ++l) {
    const DomainLevel &lv = ctx->domain_levels[d][l];
    if (!lv.in_comparisons) continue;
    set_domain_var_cells(ctx, d, lv.level_key);
    // add_rows expects one contiguous array indexed by variable, while the level holds a pointer
    // per variable, so the vectors are gathered here for each level.
    for (int32_t i = 0; i < ctx->continuous_count; ++i) memcpy(&vectors[i], lv.stats[i], sizeof(DodaVector));
    // A level without percentile results still gets its rows: with all array pointers null,
    // add_rows shows missing values.
    PctlArrays none;
    memset(&none, 0, sizeof none);
    ok = rows.add_rows(ctx, t, lv.pctl ? *lv.pctl : none, vectors);
  }
  if (ok) close_table(ctx, &t);
  host_pool_destroy(pool);
}

}  // extern "C"
