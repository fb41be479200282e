// The ProcContext: the one record of a procedure step, and the variable
// tables and small records that hang off it.
//
// The record lives on procedure_main's frame for one step and starts
// zero-filled.  Memory it points at comes from its three pools: setup_pool
// (set-up scratch), step_pool (the step) and group_pool (one BY group;
// destroyed and nulled at the end of every group, so group-area pointers are
// stale between groups).  Fields are in the record's order; a name in quotes
// in a field's comment is another name the field goes by.
#ifndef ORV_SETUP_PROC_CONTEXT_H
#define ORV_SETUP_PROC_CONTEXT_H

#include <stddef.h>
#include <stdint.h>

#include "host/host_api.h"
#include "host/host_parser.h"
#include "levelize/levelizer.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DesignContext DesignContext;
typedef struct InMemoryStore InMemoryStore;
typedef struct DodaVector DodaVector;          // 132 doubles indexed by statistic code (estimation)
typedef struct DomainLevel DomainLevel;        // results of one level of a DOMAIN effect (estimation)
typedef struct DomainCovCell DomainCovCell;    // covariances of domain means (estimation)
typedef struct RatioPair RatioPair;            // one numerator/denominator pair (estimation)
typedef struct InMemoryWork InMemoryWork;      // work arrays of the in-memory path (estimation)

#define DODA_CODE_COUNT 132

// Where each statistic of one analysis variable lands in the engine's cell
// buffer: entry s is the byte offset of statistic s (0: no slot).
typedef struct DodaSlotTable {
  int32_t offset[DODA_CODE_COUNT];
} DodaSlotTable;

// A counted name: 32-bit length and the text (a pool copy).
typedef struct NameInfo {
  int32_t length;
  const char *text;
} NameInfo;

// An entry of the CLASS, STRATA, STRATA-plus-CLUSTER, POSTSTRATA and domain
// variable tables.
typedef struct VarListEntry {
  VarDescriptor *descriptor;  // the entry's own copy
  int32_t class_index;        // position in the ClassVarEntry table; -1 until known
  int32_t reserved;
} VarListEntry;

typedef struct ContinuousVar {
  VarDescriptor *descriptor;  // own copy
  DodaSlotTable *slots;       // "slot_table"
  uint8_t single_unit_note;   // the column has a stratum with exactly one unit
  uint8_t reserved[7];
} ContinuousVar;

typedef struct CategoricalVar {
  VarDescriptor *descriptor;  // own copy
  int32_t class_index;        // its ClassVarEntry ("class_var_index")
  int32_t first_column;       // analysis column of its first level
  DodaSlotTable *slots;
  double nobs;                // observations of the variable in the group
  int32_t psu_count;          // PSUs holding the variable
  uint8_t single_unit_note;
  uint8_t reserved[3];
  int32_t level_count;        // levels in the group, the missing-value level included
  int32_t analysis_level_count;
  int32_t *level_columns;     // per analysis level, its analysis column
  int32_t *store_level_of;    // per level, its index in the store's class-level column
  // Per BY group (the per-group driver):
  double levelless_obs;       // observations without a level (missing values that form none)
  int32_t *inverse_map;       // per level, its listing position ("level_columns" is the listing map)
} CategoricalVar;

// A class variable of the main summary engine.
typedef struct ClassVarEntry {
  VarDescriptor *descriptor;  // shared with the list entry it came from
  int32_t engine_var;         // the summary engine's index of the variable
  int32_t formatted_width;
  char *value_buffer;         // formatted_width bytes ("level_buffer")
  uint8_t formatted;          // a format is attached: levels are told apart by their texts
  uint8_t reserved0[3];
  int32_t text_length;        // length of the current text
  int32_t level_count;        // levels in the BY group
  int32_t missing_level_count;
  char *level_texts;          // level_count x formatted_width bytes, blank-filled
  uint8_t *missing_flags;     // per level, 1 for a level of missing values
  double *raw_values;         // per level, numeric variables only
  double raw_value;           // the current raw value
} ClassVarEntry;

// One RATIO statement.
typedef struct RatioStatement {
  int32_t num_count;
  int32_t den_count;
  int32_t *num_vars;          // the node's own lists, sorted and de-duplicated
  int32_t *den_vars;
  int32_t *num_index;         // kind 1: index into continuous_vars; kind 2: into categorical_vars
  int32_t *num_kind;
  int32_t *den_index;
  int32_t *den_kind;
  const char *label;          // the node's label text, or null
  int32_t label_length;
  int32_t reserved0;
  double lower_bound;         // the standard missing value when not given
  double upper_bound;
  uint8_t lower_given;
  uint8_t upper_given;
  uint8_t reserved1[6];
  // Per BY group (estimation):
  char *work_text[6];         // numerator name, numerator label, denominator name, denominator label,
                              // numerator level text, denominator level text
  int32_t work_width[6];      // numerator name, denominator name, numerator label, denominator label,
                              // numerator level, denominator level
  VarDescriptor *current_num;
  VarDescriptor *current_den;
  DodaVector *stratum_stats;  // one per stratum
  DodaVector *total_stats;    // the whole sample
  char num_separator;
  char den_separator;
  uint8_t single_psu;
  uint8_t reserved2[5];
  HostStringHandle single_psu_list;
  int32_t pair_count;
  int32_t reserved3;
  RatioPair *pairs;
  uint8_t current_num_kind;
  uint8_t current_den_kind;
  uint8_t reserved4[2];
  int32_t current_num_column;
  int32_t current_den_column;
  int32_t reserved5;
  double num_nmiss;           // engine-bound NMISS of a continuous numerator
  double den_nmiss;
  // Output (the Ratio and DomainRatio tables):
  DodaVector *row_stats;      // the row's copy of a pair's vector ("rs_doda_vector"), group pool
  int32_t truncations[4];     // lower, one-sided lower, upper, one-sided upper limits moved to a bound
  int32_t unused_reps;        // cell of the "UnusedReps" column
  uint8_t single_psu_in_group; // single_psu_list was made while this BY group was estimated
  uint8_t reserved6[3];
  // The pair in hand: its numerator's and denominator's means over its
  // sample less their shifts, each to twice the precision (rounded value and
  // rest; a level's proportion and 0), which the linearization is about.
  double side_dev[4];
  // A continuous pair's residual e = y - R0 x (CrossingDesc::residual_slots)
  // over its sample: its shift, and its mean about it to twice the
  // precision; delta = R - R0, its mean over the denominator's, to twice the
  // precision; residual_on where the pass takes the pair's variance from it
  // (run_ratio_pass).
  double residual_dev[3];
  double residual_delta[2];
  uint8_t residual_on;
} RatioStatement;

// A summary-engine crossing.
typedef struct CrossingDesc {
  int32_t kind;               // CROSSING_KIND_
  char name[8];               // named kinds
  int32_t num_index;          // ratio pairs ("index")
  int32_t den_index;
  int32_t domain_index;       // per-effect kinds; kinds 4 and 5 of a categorical variable: the variable
  int32_t categorical_index;
  int32_t crossing_id;
  int32_t reserved;
  int32_t *key_position;      // per ClassVarEntry, its 1-based key position ("key_positions")
  double cross_sum;           // kind 11 ("cross_product")
  int32_t pair_set_id;        // ratio pairs
  int32_t reserved2;
  double cross_comoment;      // kind 11: sum w^2 (x - xbar)(y - ybar) over the unit's rows
  double cross_comoment_at_scale;  // the same times 2^(ax + ay + 2b) (the engine's statistic 72)
  // Kind 11 under Taylor linearization: the residual e = y - R0 x of the
  // pair's numerator on its denominator (the engine's residual variable):
  // its statistics' places in the cell buffer, and its product with x as
  // cross_comoment_at_scale is y's (the engine's statistic 72 of that
  // product); null without.
  struct DodaSlotTable *residual_slots;
  double residual_cross_at_scale;
} CrossingDesc;

enum {
  CROSSING_KIND_CONTINUOUS = 1,
  CROSSING_KIND_CATEGORICAL = 2,
  CROSSING_KIND_CATEGORICAL_VAR = 4,
  CROSSING_KIND_DOMAIN_ANALYSIS = 5,
  CROSSING_KIND_STRATA = 6,
  CROSSING_KIND_CLUSTER = 7,
  CROSSING_KIND_DOMAIN = 8,
  CROSSING_KIND_RATIO_NONE = 10,
  CROSSING_KIND_RATIO_CONT_CONT = 11,
  CROSSING_KIND_RATIO_CONT_CAT = 12,
  CROSSING_KIND_RATIO_CAT_CONT = 21,
  CROSSING_KIND_RATIO_CAT_CAT = 22,
};

// One DOMAIN statement: the effects it names.
typedef struct DomainStatement {
  int32_t effect_count;
  int32_t reserved0;
  int32_t *effects;           // effect numbers, ascending, no repeats
  uint8_t flag;               // cleared at set-up
  uint8_t reserved1[7];
} DomainStatement;

// A level value requested in a DOMAIN statement, resolved per group.
typedef struct DomainLevelRequest {
  int32_t *effects;           // one slot per effect: the effect numbers it belongs to, then -1
  int32_t effect_count;
  int32_t reserved0;
  int32_t *levels;            // one slot per effect (-1)
  int32_t var_number;
  int32_t level;              // the variable's class entry: -1 until the first group resolves it
  int64_t matched;            // 0
  char *text;                 // pool copy of the level text
  int32_t text_length;
  int32_t reserved1;
} DomainLevelRequest;

// The per-variable quantile results of the continuous variables (arrays of
// pctl_count doubles per variable).
typedef struct PctlArrays {
  double **pctl_estimate;
  double **pctl_stderr;
  double **pctl_lower;
  double **pctl_upper;
  double **pctl_cdf;
  double **pctl_cdf_aux;
  double **pctl_cdf_var;
  double **pctl_rep_value;
  double **pctl_rep_wsum;
  double **pctl_rep_sum;
} PctlArrays;

// Quantile requests and state (part of the ProcContext).
typedef struct QuantileState {
  uint8_t quantiles_requested;
  uint8_t symmetric_limits;
  uint8_t quartiles_requested;
  uint8_t deciles_requested;
  int32_t pctl_count;
  double *pctl_fractions;       // sorted requested fractions, then the graph fractions
  double *pctl_fraction_list;   // the requested fractions ("pctl_display_fractions")
  int32_t pctl_fraction_count;  // ("pctl_display_count")
  int32_t want_median;
  int32_t want_q1;
  int32_t want_q3;
  int32_t want_min_fraction;
  int32_t want_max_fraction;
  PctlArrays arrays;
  double rep_coef_sum;
  // Per continuous variable: where the summary engine puts the order column
  // of the selection last read (statistic 55), and the whole sample's.
  const OrderColumn **qtree_slots;
  const OrderColumn **qtree_current;
  int32_t current_continuous_index;
  int32_t reserved;
  double total_weight;
} QuantileState;

typedef struct ProcContext {
  // --- statement results and options ------------------------------------
  StatementNode *option_record;
  uint8_t total_given;
  uint8_t rate_given;
  uint8_t noprint;              // "skip_output"
  uint8_t strata_nocollapse;
  uint8_t strata_list;          // "strata_info_wanted"
  uint8_t missing_as_level;     // "missing_levels"
  uint8_t stacking;
  uint8_t nomcar;
  uint8_t nosparse;             // "omit_empty_rows"
  uint8_t hidden_flag_16;       // ZELK; "show_cdf_columns"
  uint8_t debug_quantiles;      // "quantile_debug"
  uint8_t unused_reps;          // "unused_reps_wanted"
  uint8_t direct_ratio;
  uint8_t geometric_requested;  // "geomean_requested", "geomeans_wanted"
  uint8_t no_statistic_columns; // output-time flag of the statistics builders
  uint8_t repq_plain;
  int32_t repq_mode;
  int32_t *domain_has_strata;   // per DOMAIN effect ("domain_has_strata_var")
  int32_t *domain_has_cluster;  // ("domain_has_cluster_var")
  uint8_t ratio_in_memory;      // "inmem_ratios"
  uint8_t reserved0[7];
  DesignContext *design;
  int32_t var_method;           // "variance_method"
  int32_t var_header;           // "domain_header_style"
  HostObject *class_level_map;
  uint8_t jk_dfadj;
  uint8_t brr_dfadj;
  uint8_t boot_dfadj;
  uint8_t reserved1[5];
  double *set_up_continuous[2]; // arrays shared with the DesignContext
  double *set_up_categorical[2];
  double **level_work_a;        // per design class variable, one double per design level (class-level
  double **level_work_b;        // registry, group pool)
  uint8_t first_group;
  // The evaluation list holds the engine's powers of 2 and its sums of
  // squares at them (DODA_VALUE_SCALE to DODA_SUMSQWGT_AT_SCALE): without
  // CLUSTER, where the variances come from the engine's sums of squares of
  // the rows (estimate/cell_reads.h reads them; with clusters the units' sums).
  uint8_t moments_at_scale;
  // The evaluation list holds the engine's powers of 2 and its CSS at them
  // (DODA_VALUE_SCALE, DODA_WEIGHT_SCALE, DODA_CSS_AT_SCALE) for the design
  // effect's simple-random-sampling variance (DEFF requested).
  uint8_t deff_at_scale;
  uint8_t reserved2[1];
  int32_t eval_doda_count;      // "doda_list_count"
  char (*doda_keywords)[8];
  int32_t *eval_doda_codes;     // "doda_list"
  int32_t doda_keyword_count;   // "requested_count", "doda_code_count"
  int32_t doda_codes_capacity;
  int32_t *doda_codes;          // "requested_codes"
  int32_t *geo_codes;           // "gm_doda_codes", "geomean_codes", "geomean_doda_codes"
  int32_t geo_code_count;
  int32_t geo_codes_capacity;

  // --- data sets, fractions and BY variables ---------------------------
  double rate_value;            // "overall_rate"
  double total_value;
  double overall_fraction;
  // 1 - overall_fraction formed from the strata's 1 - f_h, not after the
  // overall fraction is rounded (the design effect's base); read only where
  // overall_fraction is not 0.
  double overall_fraction_rest;
  HostDataSet *total_dataset;   // "total_data"
  NameInfo total_dataset_info;  // "total_data_name"
  HostDataSet *rate_dataset;    // "rate_data"
  NameInfo rate_dataset_info;   // "rate_data_name"
  int32_t total_var_number;
  int32_t reserved3;
  double *stratum_fractions;    // "stratum_rates"
  double *stratum_population;   // "stratum_totals", "totals_by_stratum"
  double alpha;
  int32_t order_code;           // "level_order"
  uint8_t deff_requested;
  uint8_t reserved4[3];
  HostDataSet *dataset;         // "input_data"
  NameInfo dataset_info;        // "data_name"
  int32_t by_count;             // "by_var_count"
  int32_t deferred_rc;
  int32_t *by_vars;
  VarListEntry *class_table;
  int32_t class_count;

  // --- group bookkeeping of strata, clusters and widths ----------------
  int32_t level_label_width;    // "level_list_width"
  int32_t class_name_width;
  int32_t class_level_width;
  VarListEntry *strata_table;   // "strata_vars"
  int32_t strata_count;         // "strata_var_count"
  int32_t strata_key_count;
  int32_t stratum_count;        // strata of the group (not strata_count above)
  int32_t reserved5;
  uint8_t *strata_key_flags;
  double *stratum_obs_counts;   // "stratum_nobs"
  int32_t *stratum_psu_counts;  // "stratum_psus"
  VarListEntry *design_var_table; // STRATA then CLUSTER ("strata_cluster_vars")
  int32_t design_var_count;     // "strata_cluster_count"
  int32_t psu_count;            // PSUs of the group ("cluster_count")
  uint8_t *cluster_key_flags;   // "strata_cluster_key_flags"

  // --- weights and analysis variables ----------------------------------
  VarDescriptor **weight_var;   // a block of three pointers; the first is the WEIGHT descriptor copy
  VarEntry *repweight_descs;
  int32_t weight_engine_var;
  int32_t weight_statement_state;
  int32_t *continuous_class_vars;
  double cell_weight_sum;       // "cell_sumwgt"
  double cell_weight_sq_sum;    // "cell_sumsqwgt"
  double crossing_weight_total; // "group_sumwgt", "sum_of_weights"
  int32_t weight_set_id;
  int32_t reserved6;
  double cell_weight_n;         // "cell_nobs"
  // The cell's sum of squared weights times 2^2b, and b, the power of 2 of
  // the weights in the summary engine's sums of squares (its statistics 71
  // and 66: b is 0 but for weights whose squares would underflow).
  double cell_weight_sq_sum_at_scale;
  double cell_weight_scale;
  CategoricalVar *categorical_vars;
  int32_t categorical_count;
  uint8_t missing_level_obs;    // "categorical_nmiss_seen"
  uint8_t reserved7[3];
  int32_t categorical_name_width;
  int32_t categorical_width;    // "level_text_width"
  ContinuousVar *continuous_vars;
  int32_t continuous_count;
  int32_t reserved8;
  DodaVector *stratum_stats;    // "stratum_doda_vectors"
  DodaVector *column_stats;     // "full_doda_vectors"
  DodaVector *saved_column_stats;
  DodaVector *saved_stratum_stats;
  void *level_strata;           // stratum vectors of many-level columns kept apart (estimate/full_sample.cpp)
  double *full_sample_df;       // "column_df"
  int32_t column_count;         // "analysis_column_count"
  int32_t reserved9;

  // --- DOMAIN tables ----------------------------------------------------
  void *domain_passes;
  int32_t *domain_key_positions; // "level_key", "domain_cell_key"
  uint8_t *domain_key_flags;     // "level_key_flags"
  DomainLevel **domain_levels;
  DomainLevelRequest *domain_requests;
  int32_t domain_request_count;
  int32_t reserved10;
  int32_t *domain_level_selected; // "domain_levels_listed"
  int32_t *domain_level_counts;
  uint8_t *domain_single_unit;    // per effect ("domain_single_psu_note")
  uint8_t **domain_single_unit_cont; // per effect, a byte per continuous variable
  uint8_t **domain_single_unit_cat;  // per effect, a byte per categorical variable
  double **domain_stratum_work;   // per continuous variable, a double per stratum ("stratum_units")
  uint8_t var_list_default;
  uint8_t reserved11[3];
  int32_t domain_count;
  uint8_t (*domain_diff_options)[7]; // "domain_options"
  int32_t *domain_comparisons;
  int32_t domain_effect_count;
  int32_t reserved12;
  int32_t *domain_effect_var_counts;  // "domain_member_counts", "domain_var_counts"
  int32_t *domain_effect_vars;
  int32_t *domain_effect_class_index; // "domain_members", "domain_var_entries"
  int32_t *domain_match_counts;       // per effect-variable entry
  int64_t *domain_match_levels;       // per effect-variable entry
  int32_t *domain_match_entries;
  int64_t *domain_match_work;         // per effect-variable entry
  int32_t *domain_effect_var_offsets; // "domain_first_member", "domain_var_first"
  int32_t domain_var_count;           // "domain_class_count"
  int32_t reserved13;
  VarListEntry *domain_var_table;     // "domain_class_vars"
  uint8_t domain_dfadj;
  uint8_t reserved14[7];
  Levelizer *domain_levelizer;
  DesignSpec *domain_design_spec;
  LevelizerHead *domain_levelizer_head;
  int32_t *row_domain_levels;         // per effect, scratch of the replicate domain pass

  // --- RATIO tables and statement counts --------------------------------
  int32_t estimate_count;
  int32_t estimate_label_width;
  int32_t ratio_count;                // "ratio_statement_count"
  int32_t reserved15;
  RatioStatement *ratio_statements;
  void *ratio_totals;                 // a record whose first field is a DodaVector
  // What the BY group's results of the RATIO pairs take (their records,
  // vectors and texts, of the whole sample and of the DOMAIN levels),
  // counted against the memory the pairs may take (ratio_results_fit).
  int64_t ratio_results_bytes;
  int32_t diffests_count;

  // --- return codes and group state --------------------------------------
  int32_t rc;                         // "group_rc"
  int32_t max_rc;
  uint8_t skip_group;
  uint8_t total_or_rate;              // "fraction_given", "fpc_in_use"
  uint8_t reserved16[2];
  double obs_total;                   // "nobs_total", "obs_used"
  double nonpositive_weight_obs;      // "obs_excluded"
  double weight_engine_count;         // "obs_read"
  // Rows of the BY group (engine statistic 35 of the sum set's totals, read
  // through cell_rows, which every read of a sum-set cell overwrites), and
  // those left out for a missing weight or a missing STRATA or CLUSTER value.
  double cell_rows;
  double group_rows;
  double missing_weight_obs;
  double missing_design_obs;

  // --- pools, crossings and engine keys ---------------------------------
  HostPool *group_pool;
  HostPool *step_pool;
  HostPool *setup_pool;
  CrossingDesc *crossings;
  CrossingDesc *ratexing;             // "rate_crossing"
  int32_t crossing_count;
  int32_t reserved17;
  CrossingDesc *straxing;             // "strata_crossing"
  CrossingDesc *clusxing;             // "cluster_crossing"
  CrossingDesc **domaxing;            // per effect ("domain_crossings")
  CrossingDesc *contxing;             // "continuous_crossing"
  CrossingDesc **domain_contxing;     // per effect
  CrossingDesc **catvar_crossings;    // per categorical variable
  CrossingDesc *catexing;             // "categorical_crossing"
  CrossingDesc **domain_catexing;     // per effect
  CrossingDesc ***catvar_domain_crossings; // per categorical variable and effect
  CrossingDesc ***ratio_pair_crossings;    // per RATIO statement, numerators x denominators
  int32_t order_set_id;
  int32_t sum_set_id;
  int32_t cat_set_id;                 // the categorical variables' sums (-1 without them)
  int32_t rate_value_set_id;
  int32_t rate_value_position;
  double rate_cell_value;             // the bound _TOTAL_/_RATE_ value ("rate_value")
  void *cell_buffer;                  // "engine_cell_buffer"
  int32_t class_var_count;
  int32_t key_width;                  // "key_position_count"
  uint8_t *key_flags;
  uint8_t *rate_key_flags;
  int32_t *stratum_key;
  int32_t *stratum_levels;            // per stratum of the group, its STRATA variables' level indexes (its key)
  int32_t *cell_key;
  int32_t *saved_cell_key;            // a further key vector
  int32_t *rate_cell_key;             // "rate_key"
  void *set_up_work[2];
  ClassVarEntry *class_vars;          // "class_var_table"
  ClassVarEntry *rate_class_vars;
  int32_t cell_buffer_size;
  int32_t cell_weights_offset;        // the cell's weight statistics in the cell buffer (see summary_declare_slots)
  // The places of the RATIO pairs' residual statistics in the cell buffer,
  // one table for every pair (a read fills those of the pair read, as the
  // sides' own places are their variables'); null before the first pair.
  struct DodaSlotTable *residual_slots;

  // --- host objects and output ------------------------------------------
  HostObject *object_factory;
  HostObject *output_manager;
  HostObject *summary_factoid;        // output objects while their builders fill them
  HostObject *varest_factoid;
  HostObject *class_var_info_table;
  HostObject *geomeans_table;
  HostObject *strata_info_table;
  HostObject *statistics_table;
  HostObject *quantiles_table;
  HostObject *domain_quantiles_table;
  HostObject *domain_table;
  HostObject *domain_mean_cov_table;
  HostObject *domain_diffs_table;
  HostObject *domain_ratio_table;
  HostObject *domain_geomeans_table;
  HostObject *summary_engine;         // "main_engine"
  HostObject *rate_engine;            // "totals_engine"
  HostObject *statistic_dictionary;
  HostObject *stratum_dictionary;
  HostObject *output_handle;
  HostObject *domain_groups;          // "domain_group"
  HostObject *graph_groups;           // "graph_group"
  char **domain_labels;               // per effect, NUL-terminated
  int32_t *domain_label_lengths;
  char **domain_names;                // per effect, NUL-terminated
  int32_t *domain_name_lengths;
  int32_t **domain_effect_statements; // per effect, a flag per DOMAIN statement
  int32_t domain_statement_count;
  int32_t reserved19;
  DomainStatement *domain_statements;
  DomainCovCell **domain_cov_cells;
  uint8_t domain_cov_requested;
  uint8_t domain_cov_printed;
  uint8_t domain_diff_adjust;         // (byte) some effect asks for ADJUST=BON
  uint8_t domain_lower_requested;
  uint8_t domain_upper_requested;
  uint8_t domain_cov_only;
  uint8_t reserved20[2];
  int32_t ***domain_rep_flags;        // "domain_invalid_flags"
  int32_t **domain_rep_counts;        // "domain_invalid_counts"
  double *rep_continuous_work;        // "invalid_replicates"
  double *rep_categorical_work;       // "invalid_replicates_class"
  uint8_t domain_unusable_note;       // "invalid_replicate_seen"
  uint8_t graphs_requested;           // "graphics_enabled"
  uint8_t reserved21[2];
  int32_t max_name_length;
  int32_t max_label_length;
  uint8_t any_label;
  uint8_t doda_table_requested;       // "ratio_stats_wanted"
  uint8_t reserved22[2];

  // --- quantile area ----------------------------------------------------
  QuantileState quantile;

  // --- replicate weights, post-strata, store and graphs -----------------
  double repweight_column_count;
  uint8_t domain_quantiles_from_file; // "domain_quantiles"
  uint8_t poststrata_opts;            // "poststrata", "poststrata_wanted"
  uint8_t outpswgt_given;
  uint8_t poststrata_control_dataset;
  uint8_t adjust_quantiles;           // "quantile_ps_linearization"
  uint8_t reserved23[3];
  int32_t poststrata_count;           // POSTSTRATA variables
  int32_t reserved24;
  VarListEntry *poststrata_table;
  HostDataSet *outpswgt_dataset;
  HostDataSet *poststrata_total_dataset;
  NameInfo poststrata_total_info;
  HostDataSet *poststrata_pct_dataset;
  NameInfo poststrata_pct_info;
  int32_t poststrata_control_count;   // control values; from each group on, the store's post-strata
                                      // ("poststratum_count"; not poststrata_count above)
  int32_t reserved25;
  double *poststrata_control_values;
  InMemoryWork *full_sample_work;     // the in-memory path's full-sample work arrays
  InMemoryStore *store;
  UtilityFile *linearized_file;
  uint8_t plots_given;
  uint8_t plot_box;                   // "plot_boxplot"
  uint8_t plot_summary;               // "plot_summary_panel"
  uint8_t plot_histogram;
  uint8_t plot_summary_unpack;        // "plot_unpack_panel"
  uint8_t plot_domain;
  uint8_t plots_none;
  uint8_t plots_all;
  uint8_t plots_unpack;
  uint8_t plots_only;
  uint8_t plot_domain_unpack;
  uint8_t plot_domain_exclude;        // "plot_omit_full_sample"
  uint8_t plot_domain_packvar;        // "plot_pack_by_variable"
  uint8_t plot_domain_packdomain;     // "plot_pack_by_domain"
  uint8_t nbins_given;
  uint8_t reserved26;
  int32_t nbins;
  uint8_t plot_quantiles_only;        // "quantiles_for_plots_only", "plot_quantiles"
  uint8_t needs_store;                // "store_needed"

  // --- fields that other subsystems use beyond the above ---
  uint8_t store_estimates;            // the whole-sample estimates come from the store
  uint8_t domain_quantiles_from_order; // DOMAIN quantiles from the engine's order values of the
                                      // DOMAIN crossings (the store only where they cannot be)
  uint8_t missing_level_column;       // the level column in hand is the missing-value level
                                      // ("missing_level_mode")
  uint8_t single_unit_note;           // some analysis column has a stratum with one unit
  // Set-up state.
  uint8_t default_plots;              // no particular plot was asked for and NONE was not given
  uint8_t data_order_restricted;      // the data set does not allow ORDER=DATA for class levels
  uint8_t order_stats_only;           // only order statistics and geometric means were requested
  double *unit_counts;                // per analysis variable, unit count of the current domain cell
  UtilityFile *poststrat_row_file;    // the rewritten store file of the in-memory path
  VarListEntry *cluster_vars;         // the CLUSTER entries of design_var_table (after the STRATA ones)
  int32_t cluster_var_count;
  int32_t pctl_capacity;              // room of quantile.pctl_fractions
  uint8_t all_requested;              // the keyword ALL was given
  uint8_t deff_requested_step;        // DEFF as the set-up left it (each BY group starts from it)
  uint8_t reserved28[6];
} ProcContext;

// The result of one numerator column over one denominator column of a RATIO
// statement.  Texts and stats are the pair's own copies (group pool); the
// work arrays belong to the passes that allocate them.
struct RatioPair {
  int32_t num_name_len;
  int32_t den_name_len;
  int32_t num_label_len;      // 0 when no numerator of the statement has a label
  int32_t den_label_len;
  int32_t num_level_width;    // 0 when no numerator of the statement is categorical
  int32_t den_level_width;
  char *num_name;             // blank-padded to its length, no terminator; null for length 0
  char *num_label;
  char *den_name;
  char *den_label;
  char *num_level_text;
  char *den_level_text;
  char *stmt_label;
  int32_t stmt_label_len;
  char num_sep;               // '=' for a level side, else a blank
  char den_sep;
  uint8_t reserved0[2];
  DodaVector *stats;          // the pair's results
  double rep_ratio;           // replication: the ratio of the current replicate
  double var_acc;             // variance accumulator of the replicate, in-memory and file passes
  double df;
  double ratio;               // R of the in-memory and file passes
  double rep_mean_sums[3];
  int32_t missing_reps;
  int32_t num_column;         // analysis columns of the two sides
  int32_t den_column;
  uint8_t num_kind;           // 1 continuous, 2 level
  uint8_t den_kind;
  uint8_t reserved1[2];
  double num_sum;             // in-memory and file passes
  double den_sum;
  double nobs;
  double wgt_sum;
  int32_t domain_units;
  int32_t psu_total;
  int32_t num_var;            // categorical index (design class-variable number after the file pass); -99
  int32_t num_level;          // 0-based level in the same coding
  int32_t den_var;
  int32_t den_level;
  double file_den_total;
  double *stratum_num;        // file pass, per stratum
  double *stratum_den;
  double *domain_units_h;
  double *unit_resid;         // file pass, per unit
  double *sample_units_h;
  int32_t *sample_unit_stratum;
  int32_t *domain_unit_stratum;
  double *z_psu;              // in-memory pass
  double *z_h;
  double *zss_h;
  double *units_h;
  int32_t **psu_seen;
  uint8_t active;             // 1 for a pair that the output shows
  uint8_t missing_flag;
  uint8_t reserved2[2];
  int32_t *psu_present;       // file pass, per PSU
  int32_t *stratum_present;   // file pass, per stratum
};

// The covariance of the means of two levels a <= b of one DOMAIN effect; an
// effect with L levels has L(L+1)/2 cells, (a, b) at b(b+1)/2 + a.
struct DomainCovCell {
  int32_t domain;
  int32_t level_a;
  int32_t level_b;
  int32_t cell_index;
  DomainLevel *level_a_record;
  DomainLevel *level_b_record;
  // Per continuous variable, per stratum: the sums of cross-products of the
  // Taylor covariance pass where it adds into every cell in one pass over
  // the rows (post-strata without clusters); null else.
  double **cross_h;
  double *cov;                // per continuous variable
  // Per continuous variable, the power of 2 k that cov holds the
  // covariance times (0 but for values so small that its products would
  // underflow), so that the differences of the level means keep their
  // standard errors; the tables take it off.
  int32_t *cov_scale;
};

// One level of one DOMAIN effect in a BY group (group pool, zero-filled).
struct DomainLevel {
  DodaVector **stats;         // per analysis column ("level_doda_vectors")
  // Replicate work (not allocated under Taylor without the domain ratio file).
  double *rep_value;
  double *rep_sumwgt;
  double *full_mean;
  double *mean_ss;
  double *rep_geomean;
  double *full_geomean;
  double *geomean_ss;
  // The per-level lists (per design class variable, one double per design
  // level) get their level arrays from the class-level registry per group:
  // these three when the DesignContext keeps its own (rep_level_estimate
  // ...), full_level_sum and level_sum_ss like the ProcContext's
  // level_work_a and level_work_b.
  double **rep_level_prop;
  double **full_level_mean;
  double **level_mean_ss;
  double *rep_cat_sumwgt;
  double *full_sum;
  double *sum_ss;
  double **full_level_sum;
  double **level_sum_ss;
  void *units_h;              // in-memory work
  void *cat_units_h;
  void *psu_seen;
  void *cat_psu_seen;
  double *empty_rep_count;
  double *cat_empty_rep_count;
  void *repmean_sums[13];
  int32_t *level_key;         // level index (from 1) of every key position
  uint8_t *level_key_flags;   // 1 at the key positions of the effect's variables
  int32_t level_index;
  int32_t domain_index;
  uint8_t in_comparisons;     // the level is shown and compared ("level_shown")
  uint8_t reserved0[3];
  int32_t levelizer_level;    // the design's level combination ("design_combination")
  RatioPair **ratio_pairs;    // per RATIO statement, this level's copies ("level_ratio_pairs")
  InMemoryWork *inmem;        // the in-memory work arrays of this level
  double *level_df;           // per analysis column: units of the degrees of freedom
  PctlArrays *pctl;           // quantile arrays of this level
  // Centring sums of the level proportions and totals (replicate-mean
  // centring): per design class variable, per level, like full_level_mean.
  double **cen_sum_level_mean;
  double **cen_xsum_level_mean;
  double **cen_sum_level_total;
  double **cen_xsum_level_total;
};

// The ProcContext of the current task (set by procedure_main).
ProcContext *current_proc_context(void);

// A zero-filled block of the group's pool; null after reporting the failure
// (host_report_no_memory) with rc raised to 1016.
void *group_alloc(ProcContext *ctx, size_t bytes);
// The text of level `level` (from 1) of a class variable copied into the
// entry's value buffer, left-justified for a numeric variable without a
// format; its length (0 for a level out of range).
int32_t level_text(ProcContext *ctx, ClassVarEntry *e, int32_t level);
// The index (from 0) of the stratum whose STRATA level indexes are the
// `count` entries of key, from the group's stratum dictionary, in *index (-1
// when it has no such stratum); the dictionary's status, not reported.
int32_t find_stratum_index(ProcContext *ctx, int32_t *key, int32_t count, int32_t *index);

#ifdef __cplusplus
}
#endif

#endif
