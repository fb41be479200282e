// The statement set-up of a step (interpret_statements) and its parts.
#ifndef ORV_SETUP_SETUP_H
#define ORV_SETUP_SETUP_H

#include "frame/host_objects.h"
#include "setup/proc_context.h"
#include "frame/return_codes.h"

#ifdef __cplusplus
extern "C" {
#endif

// Host data-set attributes read by the set-up besides those of host_types.h
// (their meaning is the host's: see qum/data).
#define DSATTR_REPWEIGHT_HINT_A 40
#define DSATTR_REPWEIGHT_HINT_B 35
#define DSATTR_NO_DATA_ORDER 159

// The whole set-up: parse, options, variables, statistics, host objects,
// design and engine declarations.  Returns the running return code.
int32_t interpret_statements(ProcContext *ctx);

// Parts of the set-up, in the order interpret_statements runs them; each
// returns ctx->rc after joining its own codes.
int32_t apply_statement_options(ProcContext *ctx);      // options, DATA=, design, TOTAL=/RATE=
int32_t build_statistic_requests(ProcContext *ctx);     // statistic keywords and fractions
int32_t build_variable_tables(ProcContext *ctx);        // variable roles and tables, POSTSTRATA controls
int32_t apply_plot_and_quantile_checks(ProcContext *ctx); // plots, NONSYMCL, STACKING, NBINS
void finish_label_widths(ProcContext *ctx);
// Adds the quantile fractions 0, 0.25, 0.5, 0.75 and 1 that the graphs need.
int32_t add_graph_fractions(ProcContext *ctx);

// The statistic dictionary: fills a new associative array; the last
// status, or the first negative one (reported).
int32_t build_statistic_dictionary(HostObject *dictionary);
// Looks up an 8-character keyword; the code, or a negative status.
int32_t lookup_statistic_keyword(HostObject *dictionary, const char *keyword8, int32_t *code);

// Variable-table routines.
int32_t check_input_data_set(HostPool *pool, HostDataSet *data_set, NameInfo *info);
// With BY variables, a data set of the option (TOTAL=, RATE=, POSTTOTAL=,
// POSTPCT=, named by info) takes them by name; 0, or 1008 after an ERROR that
// names the BY variable it lacks or holds with the other type.
int32_t check_by_variables_in(ProcContext *ctx, HostDataSet *data_set, const char *option, const NameInfo *info);
int32_t resolve_variable_list(HostPool *pool, HostDataSet *data_set, int32_t count, const int32_t *vars,
                              VarListEntry *table, int32_t message, int32_t *table_count);
int32_t check_variable_not_in_list(HostReader *reader, int32_t var_number, int32_t count, const int32_t *list,
                                   int32_t message);
int32_t check_lists_disjoint(HostReader *reader, int32_t count, const int32_t *list, int32_t count2,
                             const int32_t *list2, int32_t message);
int32_t add_class_variables_to_table(VarListEntry *list, int32_t count, ClassVarEntry *table,
                                     int32_t *table_count, HostPool *pool);

// Pool allocation with the failure report of the set-up: null after
// host_report_no_memory (the caller then uses RC_OUT_OF_MEMORY).
void *setup_alloc(HostPool *pool, size_t bytes);

// The set-up's own view of the option record.
static inline StatementValue *option_cell(const StatementNode *n, int c) {
  return n && c >= 0 && c < n->value_count ? &n->values[c] : (StatementValue *)0;
}
static inline int cell_given(const StatementNode *n, int c) {
  const StatementValue *v = option_cell(n, c);
  return v && v->value_kind != STMT_VALUE_NONE;
}
static inline int option_flag(const StatementNode *n, int f) { return n && STATEMENT_FLAG(n, f); }
static inline int32_t cell_count(const StatementNode *n, int c) {
  const StatementValue *v = option_cell(n, c);
  return v && (v->value_kind == STMT_VALUE_VARIABLES || v->value_kind == STMT_VALUE_NUMBER_LIST ||
               v->value_kind == STMT_VALUE_KEYWORDS || v->value_kind == STMT_VALUE_TEXT_LIST)
             ? v->value.count
             : 0;
}
static inline int32_t *cell_vars(const StatementNode *n, int c) {
  const StatementValue *v = option_cell(n, c);
  return v && v->value_kind == STMT_VALUE_VARIABLES ? (int32_t *)v->items : (int32_t *)0;
}
static inline double *cell_numbers(const StatementNode *n, int c) {
  const StatementValue *v = option_cell(n, c);
  return v && v->value_kind == STMT_VALUE_NUMBER_LIST ? (double *)v->items : (double *)0;
}
static inline HostDataSet *cell_data_set(const StatementNode *n, int c) {
  const StatementValue *v = option_cell(n, c);
  return v && v->value_kind == STMT_VALUE_DATASET ? (HostDataSet *)v->value.pointer : (HostDataSet *)0;
}

// Joins a code into the running code; true when the set-up must end.
static inline int join_rc(ProcContext *ctx, int32_t code) {
  ctx->rc = int_max(ctx->rc, code);
  return ctx->rc > RC_WARNING;
}

// The method's name in messages: BRR, JACKKNIFE, RANDOMGROUP, BOOTSTRAP, TAYLOR.
const char *variance_method_name(int32_t method);

// ---- Steps that the summary-engine declarations, the totals and rates,
// the replication methods and the domain estimation define ----

// Summary-engine input, class variables, weight and sets (declarations
// before the plot checks).
int32_t summary_declare_sets(ProcContext *ctx);
// Key vectors and crossings.
int32_t summary_declare_crossings(ProcContext *ctx);
// A test hook (0 unless a test sets it): the DOMAIN quantiles of every step
// from the observation store, as where the engine's order values cannot give
// them.
extern int32_t domain_quantiles_from_store_only;
// BY groups whose DOMAIN quantiles came from the order values (for tests).
extern int64_t domain_quantile_groups_from_order;
// Slot tables, weight sums, the cell buffer and the end of declarations.
int32_t summary_declare_slots(ProcContext *ctx);
// The replicate weights stand in for a missing WEIGHT statement: the summary
// engine weighs every row by the mean of its replicate weights.
int repweights_stand_in(const ProcContext *ctx);
// The rows carry weights: a WEIGHT statement, or replicate weights standing
// in for it (else every row weighs 1, and a cell's sum of squared weights is
// its sum of weights).
int rows_weighted(const ProcContext *ctx);
// The TOTAL=/RATE= data set and its engine.
int32_t load_total_rate_data(ProcContext *ctx);

#ifdef __cplusplus
}
#endif

#endif
