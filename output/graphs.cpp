// The graphs of a BY group: per continuous variable a histogram, a box plot
// or a summary panel showing both, and per DOMAIN effect the domain plots.
// The numbers reach the output manager in hidden tables (the phantom data
// sets, sent to data-set destinations only); the graphs are requests to
// graph templates that name columns of those tables.
//
// Output state is never left behind: whatever way a builder returns, the
// "DS" selection is ended, an open phantom table is closed with its handle
// released, and the graph group is released, so that a failing graph cannot
// hide or regroup the output of later BY groups.
#include <math.h>
#include <string.h>

#include "frame/missing_values.h"
#include "estimate/doda_vector.h"
#include "frame/text_helpers.h"
#include "output/output_builders.h"
#include "output/table_calls.h"
#include "store/in_memory_store.h"
#include "setup/setup.h"

namespace {

using namespace orv_output;

// Absolute tolerance for matching a requested quantile fraction with one in kStatFractions. An
// exact comparison would drop a 0.25 whose last bits differ through rounding.
constexpr double PCTL_LABEL_EPS = 1.110223024625157e-15;
// The first five statistics are quantiles and the last two come from the DODA slots.
// box_statistics relies on this order: it matches fractions for indexes 0 to 4 and writes 5 and 6
// directly, so kStatNames and kStatFractions must be reordered together with it.
constexpr int32_t kStatCount = 7;
// The statistic rows of the box-plot data, with the quantile fraction each
// takes (-1: not a quantile).
const char kStatNames[kStatCount][9] = {"MIN     ", "MAX     ", "Q1      ", "Q3      ",
                                        "MEDIAN  ", "MEAN    ", "STD     "};
const double kStatFractions[kStatCount] = {0, 1, 0.25, 0.75, 0.5, -1, -1};

// A graph request's argument list of up to N elements.  A graph has at most
// 27 elements of its own; the further list of a panel 10 per plot, for at
// most six plots.
template <int N>
struct GraphArgsOf : ArgList<N> {
  using ArgList<N>::str;
  using ArgList<N>::next;
  // A pair takes two list elements. The summary panel is the largest graph: 5 elements from head
  // and 11 pairs make 27, within the 32 of GraphArgs. Count again before adding pairs.
  void pair(const char *name, HostStringHandle value) {
    str(ARGKEY_ATTR_NAME, hs(name));
    str(ARGKEY_VALUE, value);
  }
  void pair_int(const char *name, int32_t value) {
    str(ARGKEY_ATTR_NAME, hs(name));
    next(ARGKEY_VALUE, ARGTYPE_OPTION_INT).value.i = value;
  }
  void pair_bool(const char *name, bool value) {
    str(ARGKEY_ATTR_NAME, hs(name));
    next(ARGKEY_VALUE, ARGTYPE_BOOL).value.w.second = value ? 1 : 0;
  }
  void pair_double(const char *name, double value) {
    str(ARGKEY_ATTR_NAME, hs(name));
    next(ARGKEY_VALUE, ARGTYPE_DOUBLE).value.d = value;
  }
  // Name, title, label, template and data references: the head of every graph.
  void head(const char *name, HostStringHandle title, HostStringHandle label, const char *tmpl, void **refs,
            int32_t ref_count) {
    str(ARGKEY_NAME, hs(name));
    str(ARGKEY_ALT_LABEL, title);
    str(ARGKEY_LABEL, label);
    str(ARGKEY_TEMPLATE, hs(tmpl));
    // The element holds the address of the caller's array of references and its count, so that
    // array must stay in place until the graph has been emitted.
    MethodArg &m = next(ARGKEY_GRAPH_DATA, ARGTYPE_DATA_REFS);
    m.length = (uint64_t)ref_count;
    m.address = refs;
  }
};

using GraphArgs = GraphArgsOf<32>;
using PanelArgs = GraphArgsOf<64>;

// What a builder may have open, ended on every way out.
struct OpenOutput {
  ProcContext *ctx;
  // True from a successful select_ds until close_phantom takes over ending the selection.
  bool ds = false;
  // Set by create_phantom and cleared by close_phantom; non-null means that the table still needs
  // table_close.
  HostObject *table = nullptr;
  // The handle that bind_phantom received from manager_bind_template, to be given back with
  // manager_release_handle.
  HostObject *handle = nullptr;
  explicit OpenOutput(ProcContext *c) : ctx(c) {}
  // Copying is ruled out because two destructors would then close the same table and release the
  // same handle.
  OpenOutput(const OpenOutput &) = delete;
  OpenOutput &operator=(const OpenOutput &) = delete;
  // Ends what is still open after a failure; the failure was reported.
  ~OpenOutput() {
    // The order is that of close_phantom: table, handle, selection. Statuses are dropped here, so
    // ctx->rc keeps the code set by the failure that led to this exit.
    if (table) invoke_method(table, nullptr, table_close, 0, nullptr);
    if (handle) {
      MethodArg a{};
      a.type = ARGTYPE_OBJECT;
      a.value.obj = handle;
      invoke_method(ctx->output_manager, nullptr, manager_release_handle, 1, &a);
    }
    if (ds) invoke_method(ctx->output_manager, nullptr, manager_select_destinations, 0, nullptr);
    // This runs on success too, and it releases whatever group ctx holds at that moment. A phantom
    // builder must therefore not be called while a graph group is in use; both entry points build
    // their tables before the first create_group.
    release_group(ctx);
  }
  static void release_group(ProcContext *ctx) {
    // Clearing the pointer makes a second call harmless, which matters because create_group and
    // the destructor both come here.
    if (ctx->graph_groups) object_release(ctx->graph_groups);
    ctx->graph_groups = nullptr;
  }
};

bool failed(ProcContext *ctx, int32_t status) {
  // Negative statuses are failures; zero and positive ones pass. On a failure ctx->rc is only
  // raised, so a more severe code set earlier survives.
  if (status >= 0) return false;
  host_report_status(nullptr, status);
  ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
  return true;
}

// A block of the step's pool; null after reporting (rc 1016).
void *step_block(ProcContext *ctx, size_t bytes) {
  // The pool takes a 32-bit size, so a larger request is treated as out of memory instead of being
  // cut by the cast. A request for zero bytes becomes one byte, so that a null result can only
  // mean failure.
  void *p = bytes > 0xFFFFFFFFu ? nullptr : pool_alloc(ctx->step_pool, (uint32_t)(bytes ? bytes : 1));
  if (!p) {
    host_report_no_memory((int64_t)bytes);
    ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
  }
  return p;
}

bool select_ds(ProcContext *ctx, OpenOutput &open) {
  Args a;
  a.text(ARGKEY_DESTINATIONS, "DS");
  if (!call(ctx, ctx->output_manager, manager_select_destinations, a)) return false;
  // Set after the call has succeeded, so that the destructor does not end a selection that was not
  // made.
  open.ds = true;
  return true;
}

// manager_create_table of a phantom table (no row count, the K336 key).
bool create_phantom(ProcContext *ctx, OpenOutput &open, const char *name, HostStringHandle label) {
  Args a;
  // The new-object element must stay third in the list: the created table is read back from a.a[2]
  // below. An argument inserted before it would shift that index.
  a.text(ARGKEY_PACKAGE, "pex").text(ARGKEY_CLASS, "data").object(ARGKEY_NEW_OBJECT, nullptr).opt(ARGKEY_K148, -1);
  a.str(ARGKEY_NAME, hs(name)).str(ARGKEY_LABEL, label).integer(ARGKEY_K336, 0);
  if (!call(ctx, ctx->output_manager, manager_create_table, a)) return false;
  // From here the table belongs to `open`, which closes it if a later step fails.
  open.table = a.a[2].value.obj;
  return true;
}

// Ends the columns and binds the phantom table for graphs: *ref receives its
// data reference.
bool bind_phantom(ProcContext *ctx, OpenOutput &open, const char *path, void **ref) {
  // The columns must all be defined before this call; rows are added only after the binding.
  if (!call0(ctx, open.table, table_end_columns)) return false;
  Args a;
  // Positions matter again: element 0 receives the handle and element 4 the data reference, and
  // both are read back by index after the call.
  a.object(0, nullptr).object(0, open.table).str(ARGKEY_TEMPLATE, hs(path));
  a.next(ARGKEY_K2640, ARGTYPE_BOOL).value.w.second = 1;
  a.next(ARGKEY_DATA_REF, ARGTYPE_DATA_REF_OUT);
  if (!call(ctx, ctx->output_manager, manager_bind_template, a)) return false;
  // The handle is stored at once, so that a failure while rows are being added still releases it.
  open.handle = a.a[0].value.obj;
  *ref = a.a[4].value.p;
  return true;
}

// Closes the phantom table, releases its handle and ends the "DS" window.
bool close_phantom(ProcContext *ctx, OpenOutput &open) {
  HostObject *t = open.table;
  // Each member is cleared before the call that ends it, so the destructor does not repeat a call
  // that failed. If table_close fails, the handle and the selection are still recorded and the
  // destructor ends them.
  open.table = nullptr;
  if (!call0(ctx, t, table_close)) return false;
  Args a;
  a.object(0, open.handle);
  open.handle = nullptr;
  if (!call(ctx, ctx->output_manager, manager_release_handle, a)) return false;
  open.ds = false;
  return call0(ctx, ctx->output_manager, manager_select_destinations);
}

bool define_double(ProcContext *ctx, HostObject *t, HostStringHandle name, HostStringHandle lab, const double *cell,
                   const char *tmpl_column = nullptr) {
  Args a;
  // The column is tied to the address of `cell`, not to its present value: callers store a row's
  // value there and then call table_add_row. The cell must therefore outlive the table, which is
  // why the callers take cells from the step pool.
  a.opt(ARGKEY_CELL_TYPE, 5).str(ARGKEY_NAME, name).str(ARGKEY_LABEL, lab);
  if (tmpl_column) a.str(ARGKEY_TEMPLATE, hs(tmpl_column));
  a.cell(cell);
  return call(ctx, t, table_define_column, a);
}

bool define_chars(ProcContext *ctx, HostObject *t, HostStringHandle name, HostStringHandle lab, int32_t length,
                  const char *cell) {
  Args a;
  // The width is passed as `length`, so the cell needs no terminating zero; callers allocate
  // exactly that many bytes and pad short texts with blanks.
  a.opt(ARGKEY_CELL_TYPE, 6).str(ARGKEY_NAME, name).str(ARGKEY_LABEL, lab).opt(ARGKEY_CHAR_LENGTH, length).cell(cell);
  return call(ctx, t, table_define_column, a);
}

// The texts of a continuous variable.
struct VarTexts {
  const VarDescriptor *v;
  HostStringHandle name;
  HostStringHandle label;  // the label, or the name
  bool has_label;
};
VarTexts var_texts(const ProcContext *ctx, int32_t i) {
  const VarDescriptor *v = ctx->continuous_vars[i].descriptor;
  // has_label is kept apart from the label because the label falls back to the name: templates get
  // a usable text either way, while the message wording depends on whether a real label exists.
  VarTexts t{v, host_make_string(v->name, v->name_length), nullptr, v->label_length != 0};
  t.label = t.has_label ? host_make_string(v->label, v->label_length) : t.name;
  return t;
}

// The seven statistics of variable m: quantile estimates at 0, 1, 0.25, 0.75
// and 0.5 (the last matching requested fraction wins; none: missing), the
// mean and the standard error of the mean.
void box_statistics(const ProcContext *ctx, const PctlArrays *pctl, const DodaVector *v, int32_t m,
                    double out[kStatCount]) {
  const QuantileState &q = ctx->quantile;
  // Starting from missing covers every gap: no quantile arrays, a fraction that was not requested,
  // or no statistics for the variable.
  for (int32_t s = 0; s < kStatCount; ++s) out[s] = missing_std();
  const double *estimate = pctl && pctl->pctl_estimate ? pctl->pctl_estimate[m] : nullptr;
  // Example: with requested fractions 0.1, 0.25 and 0.5, j = 1 matches kStatFractions[2], so
  // estimate[1] becomes Q1, and j = 2 matches index 4, so estimate[2] becomes the median. The
  // minimum, maximum and Q3 stay missing.
  for (int32_t j = 0; estimate && j < q.pctl_count; ++j)
    for (int32_t s = 0; s < 5; ++s)
      if (fabs(q.pctl_fractions[j] - kStatFractions[s]) <= PCTL_LABEL_EPS) out[s] = estimate[j];
  if (v) {
    out[5] = v->slot[DODA_MEAN];
    out[6] = v->slot[DODA_STDERR];
  }
}

// ---- Variable graphs ----

bool histogram_phantom(ProcContext *ctx, void **ref) {
  OpenOutput open(ctx);
  const int32_t V = ctx->continuous_count;
  InMemoryStore *s = ctx->store;
  // Checked before anything is opened: the rows below are read from the store's file into the
  // store's own row buffer.
  if (!s || !s->store_file || !s->row) {
    host_internal_error("The observation store of the histograms is missing.");
    ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
    return false;
  }
  // One cell per variable, and the weight in the extra cell at index V.
  double *cells = static_cast<double *>(step_block(ctx, sizeof(double) * (size_t)(V + 1)));
  if (!cells) return false;
  if (!select_ds(ctx, open) || !create_phantom(ctx, open, "HistogramPhantom", label(3140))) return false;
  for (int32_t i = 0; i < V; ++i) {
    VarTexts t = var_texts(ctx, i);
    // Column names count from 1, Val1 to ValV, and build_histogram_boxplot_graphs forms the same
    // names for its requests; change both together. The number after a format is the length of the
    // format text, here the 5 characters of "Val%d", and must follow any change to it.
    if (!define_double(ctx, open.table, host_format_string("Val%d", 5, i + 1), t.label, &cells[i], "Variable"))
      return false;
  }
  HostStringHandle weight_label;
  // The label tells where the weights come from: a weight variable, with a different message once
  // adjusted weights are stored; replicate weights standing in for one; or neither.
  const VarDescriptor *w = ctx->weight_var ? ctx->weight_var[0] : nullptr;
  if (w) weight_label = host_message_format_string(625, s->adjusted_weights_stored ? 3131 : 3130, (int32_t)w->name_length, w->name);
  else if (repweights_stand_in(ctx)) weight_label = host_message_format_string(625, 3133);
  else weight_label = host_message_format_string(625, 3132);
  if (!define_double(ctx, open.table, hs("Weight"), weight_label, &cells[V], "WeightVar")) return false;
  if (!bind_phantom(ctx, open, "Vorn.Orvantis.Phantom.HistogramData", ref)) return false;

  // One row per stored observation, streamed through the store's row buffer.
  if (failed(ctx, host_utilfile_seek(s->store_file, 0))) return false;
  // This is the store's shared buffer, and each read overwrites it. Its values are copied to the
  // cells before the row is added.
  double *row = s->row;
  const int32_t first = s->continuous_vars.first_column;
  for (int32_t r = 0; r < s->rows_used; ++r) {
    if (failed(ctx, host_utilfile_read(s->store_file, row, s->row_bytes))) return false;
    // The row's weight counts its frequency too, as every estimate from the store does.
    cells[V] = s->adjusted_weights_stored ? row[s->adjusted_weight_column] : row[0] * row[1];
    // The continuous variables lie side by side in the stored row: with first_column 4, variable 2
    // is taken from row[6].
    for (int32_t i = 0; i < V; ++i) cells[i] = row[first + i];
    if (!call0(ctx, open.table, table_add_row)) return false;
  }
  return close_phantom(ctx, open);
}

bool boxplot_phantom(ProcContext *ctx, void **ref) {
  OpenOutput open(ctx);
  const int32_t V = ctx->continuous_count;
  // One block serves two uses: the first V doubles are the cells of the current row, the rest a V
  // x 7 matrix of statistics. With V = 2, statistic 3 of variable 1 is at 2 + 1 * 7 + 3 = 12, and
  // the block ends at index 15.
  double *cells = static_cast<double *>(step_block(ctx, sizeof(double) * (size_t)V * (kStatCount + 1)));
  char *stat_cell = static_cast<char *>(step_block(ctx, 8));
  if (!cells || !stat_cell) return false;
  double *stats = cells + V;  // V x 7
  if (!select_ds(ctx, open) || !create_phantom(ctx, open, "BoxplotPhantom", label(3138))) return false;
  for (int32_t i = 0; i < V; ++i) {
    VarTexts t = var_texts(ctx, i);
    char *name_cell = static_cast<char *>(step_block(ctx, (size_t)t.v->name_length));
    if (!name_cell) return false;
    // The variable's name is the same in all rows, so its cell is filled once and not touched by
    // the row loop.
    memcpy(name_cell, t.v->name, (size_t)t.v->name_length);
    if (!define_chars(ctx, open.table, host_format_string("Var%d", 5, i + 1), t.label, t.v->name_length, name_cell) ||
        !define_double(ctx, open.table, host_format_string("Doda%d", 6, i + 1),
                       host_message_format_string(625, 3077, (int32_t)t.v->name_length, t.v->name), &cells[i]))
      return false;
  }
  if (!define_chars(ctx, open.table, hs("DodaName"), label(3133), 8, stat_cell) ||
      !bind_phantom(ctx, open, "Vorn.Orvantis.Phantom.BoxPlotData", ref))
    return false;
  // Statistics are computed variable by variable but output statistic by statistic, so the whole
  // matrix is filled before the first row is added.
  for (int32_t i = 0; i < V; ++i) box_statistics(ctx, &ctx->quantile.arrays, &ctx->column_stats[i], i, stats + (size_t)i * kStatCount);
  for (int32_t k = 0; k < kStatCount; ++k) {
    // Copies the 8 characters without the terminating zero; the names are blank-padded to that
    // width.
    memcpy(stat_cell, kStatNames[k], 8);
    for (int32_t i = 0; i < V; ++i) cells[i] = stats[(size_t)i * kStatCount + k];
    if (!call0(ctx, open.table, table_add_row)) return false;
  }
  return close_phantom(ctx, open);
}

bool create_group(ProcContext *ctx, HostStringHandle name, HostStringHandle group_label) {
  // ctx has room for one group, so an earlier one is released before its pointer is overwritten.
  OpenOutput::release_group(ctx);
  Args a;
  a.object(ARGKEY_NEW_OBJECT, nullptr).str(ARGKEY_NAME, name);
  a.next(ARGKEY_K286, ARGTYPE_BOOL).value.w.second = 0;
  a.str(ARGKEY_LABEL, group_label);
  if (!call(ctx, ctx->output_manager, manager_create_group, a)) return false;
  // Read from element 0, the new-object argument. ctx holds the group until the caller releases it
  // at the end of its graphs, or OpenOutput does after a failure.
  ctx->graph_groups = a.a[0].value.obj;
  return true;
}

// The label of a variable's graph: message `with_label` with the name and
// label strings, or `plain` with the name.
HostStringHandle graph_label(const VarTexts &t, int32_t with_label, int32_t plain) {
  // The two messages take different arguments: `with_label` two string handles, `plain` a length
  // and a character pointer. The message numbers cannot be swapped.
  return t.has_label ? host_message_format_string(625, with_label, t.name, t.label)
                     : host_message_format_string(625, plain, (int32_t)t.v->name_length, t.v->name);
}

bool emit(ProcContext *ctx, GraphArgs &g) {
  return !failed(ctx, invoke_method(ctx->output_manager, nullptr, manager_emit_graph, g.n, g.a));
}

// ---- Domain plots ----

// The plots of one series packed into panels: rows x columns places, the
// number of panels and the height of each.
struct PanelLayout {
  int32_t rows, cols, panels, height;
};
// Chooses a grid for S plots. S = 0 means no packing and gives one 1 x 1 panel. S = 2 gives one
// row of two at height 360. S = 7 takes 2 x 2 and (7 + 3) / 4 = 2 panels, holding 4 and 3 plots
// where a 2 x 3 grid would leave 6 and 1. S = 9 takes 2 x 3 and 2 panels. A grid has at most six
// places, and the size of PanelArgs depends on that.
PanelLayout panel_layout(int32_t S) {
  PanelLayout p{1, 1, S > 0 ? S : 1, 480};
  if (S <= 0) return p;
  if (S <= 2) p.rows = 1, p.cols = S;
  else if (S == 3 || S == 4 || S == 7 || S == 8) p.rows = 2, p.cols = 2;
  else p.rows = 2, p.cols = 3;
  const int32_t places = p.rows * p.cols;
  p.panels = (S + places - 1) / places;
  p.height = p.rows == 1 && p.cols > 1 ? 360 : 480;
  return p;
}

// The class variables of all effects lie in one flat array, and the offsets mark where each effect
// starts. With offsets 0 and 2, variable 0 of effect 1 is element 2. The result indexes
// ctx->class_vars.
int32_t domain_entry(const ProcContext *ctx, int32_t X, int32_t k) {
  return ctx->domain_effect_class_index[ctx->domain_effect_var_offsets[X] + k];
}

// Gives the width of an effect's level column, which is fixed before any level text is written. A
// numeric variable without a format and a 3-character name counts 3 + 14 = 17; one with a
// 5-character name and formatted width 8 counts 5 + 8 + 2 = 15; together 32.
int32_t level_text_length(const ProcContext *ctx, int32_t X) {
  int32_t n = 0;
  for (int32_t k = 0; k < ctx->domain_effect_var_counts[X]; ++k) {
    const ClassVarEntry &e = ctx->class_vars[domain_entry(ctx, X, k)];
    const bool program_printed = e.descriptor->var_type == VAR_TYPE_NUMERIC && !e.formatted;
    n += e.descriptor->name_length + (program_printed ? 14 : e.formatted_width + 2);
  }
  // The "Full Sample" rows share this column, and their text needs 11 characters.
  if (!ctx->plot_domain_exclude && n < 11) n = 11;
  return n;
}

// Writes the level text of a level into the blanked cell of `length` bytes:
// each variable's level text without trailing blanks and one blank.
void write_level_text(ProcContext *ctx, int32_t X, const DomainLevel &lv, char *cell, int32_t length) {
  int32_t at = 0;
  for (int32_t k = 0; k < ctx->domain_effect_var_counts[X]; ++k) {
    const int32_t entry = domain_entry(ctx, X, k);
    const ClassVarEntry &e = ctx->class_vars[entry];
    // Key positions count from 1, hence the subtraction; the level number found there counts from
    // 1 as well.
    const int32_t L = lv.level_key[ctx->domaxing[X]->key_position[entry] - 1];
    // A level number outside the variable's range has no text to look up, so the variable is left
    // out, its separating blank included.
    if (L < 1 || L > e.level_count) continue;
    char text[64];
    const char *from;
    int32_t n;
    if (e.descriptor->var_type == VAR_TYPE_NUMERIC && !e.formatted) {
      host_snprintf(text, sizeof text, "%g", e.raw_values ? e.raw_values[L - 1] : missing_std());
      n = (int32_t)strnlen(text, 12);
      from = text;
    } else {
      // The level texts are fixed-width slots without separators: at width 8, level 3 starts at
      // byte 16. Only the trailing blanks of the slot are cut.
      from = e.level_texts ? e.level_texts + (int64_t)(L - 1) * e.formatted_width : "";
      n = e.level_texts ? (int32_t)trimmed_length(from, e.formatted_width) : 0;
    }
    if (at >= length) break;
    // Cuts the text at the end of the cell, so that the copy cannot run past `length`.
    if (n > length - at) n = length - at;
    memcpy(cell + at, from, (size_t)n);
    // Steps over one byte to leave a blank, which is there only because the caller blanked the
    // cell beforehand. "North" and then "2" move `at` from 0 to 6 to 8 and leave "North 2".
    at += n + 1;
  }
}

// Work areas shared by the tables of all effects. The cells can be reused because domain_phantom
// closes one effect's table before the next is opened; the references are kept for the graph
// requests that follow.
struct DomainPhantoms {
  void **refs;        // per effect
  double *values;     // V doubles: the "_Doda_" cells
  double *stats;      // V x 7
  char *stat_cell;    // 8 characters, shared by the "_DodaName_" columns
};

// Adds the seven rows of one level. The statistics come either as one pointer per variable
// (level_stats) or as one array of vectors (full_stats, used when level_stats is null), so one of
// the two must be given. The caller sets the level text first, and it stays the same for all seven
// rows.
bool add_block(ProcContext *ctx, HostObject *t, DomainPhantoms &d, const PctlArrays *pctl, DodaVector *const *level_stats,
               const DodaVector *full_stats) {
  const int32_t V = ctx->continuous_count;
  for (int32_t m = 0; m < V; ++m)
    box_statistics(ctx, pctl, level_stats ? level_stats[m] : &full_stats[m], m, d.stats + (size_t)m * kStatCount);
  for (int32_t k = 0; k < kStatCount; ++k) {
    memcpy(d.stat_cell, kStatNames[k], 8);
    for (int32_t m = 0; m < V; ++m) d.values[m] = d.stats[(size_t)m * kStatCount + k];
    if (!call0(ctx, t, table_add_row)) return false;
  }
  return true;
}

bool domain_phantom(ProcContext *ctx, DomainPhantoms &d, int32_t X) {
  OpenOutput open(ctx);
  const int32_t V = ctx->continuous_count;
  const int32_t length = level_text_length(ctx, X);
  // The length is zero only for an effect without class variables when the full sample is
  // excluded; then there is no text to hold and the cell stays null.
  char *level_cell = length > 0 ? static_cast<char *>(step_block(ctx, (size_t)length)) : nullptr;
  if (length > 0 && !level_cell) return false;
  if (!select_ds(ctx, open) ||
      !create_phantom(ctx, open, "DomainPlotPhantom", host_message_format_string(625, 3141, (int64_t)X)))
    return false;
  HostStringHandle level_label =
      host_message_format_string(625, 3152, (int32_t)ctx->domain_name_lengths[X], ctx->domain_names[X]);
  for (int32_t m = 0; m < V; ++m) {
    VarTexts t = var_texts(ctx, m);
    char *name_cell = static_cast<char *>(step_block(ctx, (size_t)t.v->name_length));
    if (!name_cell) return false;
    memcpy(name_cell, t.v->name, (size_t)t.v->name_length);
    // Here the numbers count from 0, unlike Val1 or Var1, and three of the four names also carry
    // the effect X. single_plot and plot_pairs build the same names again, so the formats must
    // agree in all three places.
    if (!define_chars(ctx, open.table, host_format_string("_Var_%d", 7, m), t.label, t.v->name_length, name_cell) ||
        !define_double(ctx, open.table, host_format_string("_Doda_%d_%d", 11, X, m),
                       host_message_format_string(625, 3077, (int32_t)t.v->name_length, t.v->name), &d.values[m]) ||
        !define_chars(ctx, open.table, host_format_string("_DodaName_%d_%d", 15, X, m), label(3133), 8, d.stat_cell) ||
        !define_chars(ctx, open.table, host_format_string("_DomainLevel_%d_%d", 18, X, m), level_label, length,
                      level_cell))
      return false;
  }
  // Stored per effect, because the graphs are requested only after the tables of all effects have
  // been built.
  if (!bind_phantom(ctx, open, "Vorn.Orvantis.Phantom.DomainPlotData", &d.refs[X])) return false;
  if (!ctx->plot_domain_exclude) {
    // The full-sample rows come first and use the overall quantiles and column statistics. Without
    // the exclusion the length is at least 11, so level_cell is not null here.
    fill_chars(level_cell, length, "Full Sample", 11);
    if (!add_block(ctx, open.table, d, &ctx->quantile.arrays, nullptr, ctx->column_stats)) return false;
  }
  for (int32_t l = 0; l < ctx->domain_level_counts[X]; ++l) {
    const DomainLevel &lv = ctx->domain_levels[X][l];
    // Blanked anew for each level; otherwise the tail of a longer previous text would show behind
    // a shorter one.
    fill_chars(level_cell, length, nullptr, 0);
    // Levels left out of the comparisons get no rows at all, so they do not appear in the plots.
    if (!lv.in_comparisons) continue;
    write_level_text(ctx, X, lv, level_cell, length);
    if (!add_block(ctx, open.table, d, lv.pctl, lv.stats, nullptr)) return false;
  }
  return close_phantom(ctx, open);
}

HostStringHandle domain_name(const ProcContext *ctx, int32_t X) {
  return host_format_string("%*s", 3, (int)ctx->domain_name_lengths[X], ctx->domain_names[X]);
}
HostStringHandle domain_label(const ProcContext *ctx, int32_t X) {
  return host_format_string("%*s", 3, (int)ctx->domain_label_lengths[X], ctx->domain_labels[X]);
}

// The numbered pairs of plot k of a panel: effect X, variable m.
void plot_pairs(PanelArgs &more, int32_t k, int32_t X, int32_t m) {
  // k is the place in the panel, counted from 1, and goes into the attribute name; X and m count
  // from 0 and go into the column name. For k = 2, X = 0 and m = 3 the pair is EstDoda2 and
  // _Doda_0_3. These are six of the at most ten elements per plot.
  more.str(ARGKEY_ATTR_NAME, host_format_string("DomainLevel%d", 13, k));
  more.str(ARGKEY_VALUE, host_format_string("_DomainLevel_%d_%d", 18, X, m));
  more.str(ARGKEY_ATTR_NAME, host_format_string("EstDoda%d", 9, k));
  more.str(ARGKEY_VALUE, host_format_string("_Doda_%d_%d", 11, X, m));
  more.str(ARGKEY_ATTR_NAME, host_format_string("DodaName%d", 10, k));
  more.str(ARGKEY_VALUE, host_format_string("_DodaName_%d_%d", 15, X, m));
}

void layout_pairs(GraphArgs &g, int32_t nplots, const PanelLayout &p) {
  // nplots is the number of plots really present, which may be less than nrows * ncols in the last
  // panel.
  g.pair_int("nplots", nplots);
  g.pair_int("nrows", p.rows);
  g.pair_int("ncols", p.cols);
  g.pair_int("height", p.height);
}

bool single_plot(ProcContext *ctx, DomainPhantoms &d, int32_t X, int32_t m) {
  VarTexts t = var_texts(ctx, m);
  HostStringHandle dn = domain_name(ctx, X);
  HostStringHandle lab = t.has_label ? host_message_format_string(625, 3151, t.name, t.label, dn)
                                     : host_message_format_string(625, 3150, t.name, dn);
  GraphArgs g;
  g.head("DomainPlot", t.name, lab, "Vorn.Orvantis.Graphics.DomainPlot", &d.refs[X], 1);
  g.pair("DomainName", dn);
  // The unpacked graph has a fixed 1 x 1 layout, the same values that panel_layout returns for
  // zero plots.
  layout_pairs(g, 1, PanelLayout{1, 1, 1, 480});
  g.pair("VariableName1", t.name);
  g.pair("VariableLabel1", t.label);
  g.pair("DomainLevel1", host_format_string("_DomainLevel_%d_%d", 18, X, m));
  g.pair("EstDoda1", host_format_string("_Doda_%d_%d", 11, X, m));
  g.pair("DodaName1", host_format_string("_DodaName_%d_%d", 15, X, m));
  return emit(ctx, g);
}

// Panel p of effect X packed by variable.
bool panel_by_variable(ProcContext *ctx, DomainPhantoms &d, int32_t X, const PanelLayout &lay, int32_t p) {
  const int32_t places = lay.rows * lay.cols;
  // The last panel may be partly filled: 7 variables on a 2 x 2 grid give panel 1 the range 4 to
  // 6, three plots.
  const int32_t first = p * places, end = int_min(first + places, ctx->continuous_count);
  HostStringHandle title = nullptr;
  PanelArgs more;
  for (int32_t m = first; m < end; ++m) {
    VarTexts t = var_texts(ctx, m);
    const int32_t k = m - first + 1;
    // The title grows by one name per plot, "A", then "A, B", each time formatted from the
    // previous string.
    title = m == first ? host_format_string("%k", 2, t.name) : host_format_string("%k, %k", 6, title, t.name);
    plot_pairs(more, k, X, m);
    more.str(ARGKEY_ATTR_NAME, host_format_string("VariableName%d", 14, k));
    more.str(ARGKEY_VALUE, t.name);
    more.str(ARGKEY_ATTR_NAME, host_format_string("VariableLabel%d", 15, k));
    more.str(ARGKEY_VALUE, t.label);
  }
  GraphArgs g;
  g.head("DomainPlot", title, host_message_format_string(625, 3150, title, domain_label(ctx, X)),
         "Vorn.Orvantis.Graphics.DomainPlot", &d.refs[X], 1);
  g.pair("DomainName", domain_name(ctx, X));
  layout_pairs(g, end - first, lay);
  // The numbered pairs travel as a nested list, by address. `more` must still be alive when emit
  // runs, so both lists are locals of this function.
  MethodArg &m = g.next(ARGKEY_MORE_ARGS, ARGTYPE_ARG_LIST);
  m.length = (uint64_t)more.n;
  m.address = more.a;
  return emit(ctx, g);
}

// Panel p of variable m packed by domain.
bool panel_by_domain(ProcContext *ctx, DomainPhantoms &d, int32_t m, const PanelLayout &lay, int32_t p) {
  const int32_t places = lay.rows * lay.cols;
  const int32_t first = p * places, end = int_min(first + places, ctx->domain_count);
  VarTexts t = var_texts(ctx, m);
  HostStringHandle title = nullptr, labels = nullptr;
  PanelArgs more;
  for (int32_t X = first; X < end; ++X) {
    const int32_t k = X - first + 1;
    const int nl = (int)ctx->domain_name_lengths[X], ll = (int)ctx->domain_label_lengths[X];
    // Names and labels are joined in parallel: the names become the title and the labels go into
    // the graph's label.
    title = X == first ? host_format_string("%*s", 3, nl, ctx->domain_names[X])
                       : host_format_string("%k, %*s", 7, title, nl, ctx->domain_names[X]);
    labels = X == first ? host_format_string("%*s", 3, ll, ctx->domain_labels[X])
                        : host_format_string("%k, %*s", 7, labels, ll, ctx->domain_labels[X]);
    plot_pairs(more, k, X, m);
    more.str(ARGKEY_ATTR_NAME, host_format_string("DomainName%d", 12, k));
    more.str(ARGKEY_VALUE, domain_name(ctx, X));
  }
  HostStringHandle lab = t.has_label ? host_message_format_string(625, 3151, t.name, t.label, labels)
                                     : host_message_format_string(625, 3150, t.name, labels);
  GraphArgs g;
  // Each effect has its own table, so this graph needs one reference per plot, where a panel by
  // variable needs one in all. With 8 effects on a 2 x 2 grid, panel 1 passes the four references
  // from d.refs[4] on.
  g.head("DomainPlot", title, lab, "Vorn.Orvantis.Graphics.PackDomainPlot", d.refs + first, end - first);
  g.pair("VariableName", t.name);
  g.pair("VariableLabel", t.label);
  layout_pairs(g, end - first, lay);
  MethodArg &a = g.next(ARGKEY_MORE_ARGS, ARGTYPE_ARG_LIST);
  a.length = (uint64_t)more.n;
  a.address = more.a;
  return emit(ctx, g);
}

// The group that holds the graphs of one effect, used when plots are not packed by domain.
bool effect_group(ProcContext *ctx, int32_t X) {
  const int32_t n = ctx->domain_name_lengths[X];
  return create_group(ctx, host_make_name_string(ctx->domain_names[X], n),
                      host_message_format_string(625, 3156, n, ctx->domain_names[X]));
}

}  // namespace

extern "C" {

int32_t build_histogram_boxplot_graphs(ProcContext *ctx) {
  const int32_t V = ctx->continuous_count;
  if (V == 0) return ctx->rc;
  OpenOutput open(ctx);  // the group on a way out after a failure
  // The summary is one combined graph per variable unless unpacking was asked for; in that case
  // the separate histogram and box plot are requested instead.
  const bool panel = ctx->plot_summary && !ctx->plot_summary_unpack;
  // Zero is only a filler when no bin count was given; the nbinsoption flag sent along tells the
  // two cases apart.
  const int32_t bins = ctx->nbins_given ? ctx->nbins : 0;
  // The confidence level in percent: alpha 0.05 gives 95.
  HostStringHandle confidence = host_message_format_string(625, 3154, 100 * (1 - ctx->alpha));

  void *refs[2] = {nullptr, nullptr};
  // Both tables are complete and closed before the first group is created, since the OpenOutput
  // inside the phantom builders releases any group that ctx holds.
  if (ctx->plot_histogram && !histogram_phantom(ctx, &refs[0])) return ctx->rc;
  if (ctx->plot_box && !boxplot_phantom(ctx, &refs[1])) return ctx->rc;

  for (int32_t i = 0; i < V; ++i) {
    VarTexts t = var_texts(ctx, i);
    const int32_t nl = t.v->name_length;
    if (!create_group(ctx, host_make_name_string(t.v->name, nl), host_message_format_string(625, 3148, nl, t.v->name)))
      return ctx->rc;
    // Must equal the column names defined by the phantom builders, which also use i + 1.
    HostStringHandle val = host_format_string("Val%d", 5, i + 1), var = host_format_string("Var%d", 5, i + 1);
    HostStringHandle doda = host_format_string("Doda%d", 6, i + 1);
    const double *stats = ctx->column_stats[i].slot;
    if (ctx->plot_histogram && !panel) {
      GraphArgs g;
      g.head("Histogram", host_message_format_string(625, 3147), graph_label(t, 4146, 3146),
             "Vorn.Orvantis.Graphics.Histogram", &refs[0], 1);
      g.pair_bool("nbinsoption", ctx->nbins_given);
      g.pair_int("nbinsvalue", bins);
      g.pair("Variable", val);
      g.pair("VariableName", t.name);
      g.pair("VariableLabel", t.label);
      g.pair("WeightVar", hs("Weight"));
      if (!emit(ctx, g)) return ctx->rc;
    }
    if (ctx->plot_box && !panel) {
      GraphArgs g;
      g.head("BoxPlot", host_message_format_string(625, 3125), graph_label(t, 4124, 3124),
             "Vorn.Orvantis.Graphics.Boxplot", &refs[1], 1);
      g.pair("Variable", var);
      g.pair("VariableName", t.name);
      g.pair("VariableLabel", t.label);
      g.pair("EstDoda", doda);
      g.pair("ConfidenceLabel", confidence);
      g.pair_double("LowerCLM", stats[DODA_CLM]);
      g.pair_double("UpperCLM", stats[DODA_UPPERCLMEAN]);
      if (!emit(ctx, g)) return ctx->rc;
    }
    if (ctx->plot_summary && panel) {
      GraphArgs g;
      g.head("SummaryPanel", host_message_format_string(625, 3149), graph_label(t, 4148, 3148),
             "Vorn.Orvantis.Graphics.Summary", refs, 2);
      g.pair("HistVariable", val);
      g.pair("BoxVariable", var);
      g.pair("VariableName", t.name);
      g.pair("VariableLabel", t.label);
      g.pair("EstDoda", doda);
      g.pair("WeightVar", hs("Weight"));
      g.pair("ConfidenceLabel", confidence);
      g.pair_double("LowerCLM", stats[DODA_CLM]);
      g.pair_double("UpperCLM", stats[DODA_UPPERCLMEAN]);
      g.pair_bool("nbinsoption", ctx->nbins_given);
      g.pair_int("nbinsvalue", bins);
      if (!emit(ctx, g)) return ctx->rc;
    }
    HostObject *group = ctx->graph_groups;
    // Cleared before the release, so that the destructor of `open` does not release the same group
    // again if this call fails.
    ctx->graph_groups = nullptr;
    if (failed(ctx, object_release(group))) return ctx->rc;
  }
  return ctx->rc;
}

int32_t build_domain_plot_graphs(ProcContext *ctx) {
  const int32_t V = ctx->continuous_count, D = ctx->domain_count;
  if (V == 0 || !ctx->plot_domain || D == 0) return ctx->rc;
  OpenOutput open(ctx);
  DomainPhantoms d;
  d.refs = static_cast<void **>(step_block(ctx, sizeof(void *) * (size_t)D));
  // Laid out as in boxplot_phantom: V current cells followed by V x 7 statistics, which d.stats
  // points to.
  d.values = static_cast<double *>(step_block(ctx, sizeof(double) * (size_t)V * (kStatCount + 1)));
  d.stat_cell = static_cast<char *>(step_block(ctx, 8));
  if (!d.refs || !d.values || !d.stat_cell) return ctx->rc;
  d.stats = d.values + V;
  // S is the length of the series to be packed: the variables of one effect, the effects of one
  // variable, or 0 for a graph per plot.
  const int32_t S = ctx->plot_domain_packvar ? V : ctx->plot_domain_packdomain ? D : 0;
  const PanelLayout lay = panel_layout(S);

  // All tables come first: a panel by domain refers to the tables of several effects at once, and
  // domain_phantom would release a group that was already open.
  for (int32_t X = 0; X < D; ++X)
    if (!domain_phantom(ctx, d, X)) return ctx->rc;

  // Ends the current group on the normal path. The pointer is cleared first, so a failing release
  // is not repeated by the destructor.
  auto release = [&]() {
    HostObject *group = ctx->graph_groups;
    ctx->graph_groups = nullptr;
    return !failed(ctx, object_release(group));
  };
  // Packing by domain turns the loops round: one group per variable with panels running over the
  // effects. Otherwise there is one group per effect, with panels or single plots running over the
  // variables.
  if (ctx->plot_domain_packdomain) {
    for (int32_t m = 0; m < V; ++m) {
      const VarDescriptor *v = ctx->continuous_vars[m].descriptor;
      if (!create_group(ctx, host_make_name_string(v->name, v->name_length),
                        host_message_format_string(625, 3157, (int32_t)v->name_length, v->name)))
        return ctx->rc;
      for (int32_t p = 0; p < lay.panels; ++p)
        if (!panel_by_domain(ctx, d, m, lay, p)) return ctx->rc;
      if (!release()) return ctx->rc;
    }
    return ctx->rc;
  }
  for (int32_t X = 0; X < D; ++X) {
    if (!effect_group(ctx, X)) return ctx->rc;
    if (ctx->plot_domain_packvar) {
      for (int32_t p = 0; p < lay.panels; ++p)
        if (!panel_by_variable(ctx, d, X, lay, p)) return ctx->rc;
    } else {
      for (int32_t m = 0; m < V; ++m)
        if (!single_plot(ctx, d, X, m)) return ctx->rc;
    }
    if (!release()) return ctx->rc;
  }
  return ctx->rc;
}

}  // extern "C"
