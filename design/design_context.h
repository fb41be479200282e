// The variance design of one procedure step: variance method and replicate
// count, the options of the replication methods, the levelizers of the design
// variables, replicate weights and coefficients, bootstrap state, and the
// work sets and output data sets of the replicate code.
#ifndef ORV_DESIGN_DESIGN_CONTEXT_H
#define ORV_DESIGN_DESIGN_CONTEXT_H

#include <stdint.h>

#include "host/host_api.h"
#include "host/host_parser.h"
#include "frame/int_lists.h"
#include "levelize/levelizer.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RngStream RngStream;
typedef struct HadamardCache HadamardCache;

// Variance methods.
enum {
  VARMETHOD_TAYLOR = 1,
  VARMETHOD_JACKKNIFE = 2,
  VARMETHOD_RANDOMGROUP = 4,
  VARMETHOD_BOOTSTRAP = 5,
  VARMETHOD_BRR = 6,
};

// Calling procedures.
enum {
  PROCCODE_ORVANTIS = 1,
  PROCCODE_FENWOLDT = 2,
  PROCCODE_DUNMARROW = 3,
  PROCCODE_BELVADIR = 4,
  PROCCODE_GARNOCK = 5,
  PROCCODE_OTHER = 6,
};

#define OPTION_SLOT_NONE (-999)

// The option-slot table: per role, the flag-bit or cell number of the calling
// procedure.  After the set-up the five flag entries named below hold 0 or 1.
enum {
  opt_method_bit,
  opt_fay_bit,
  opt_debug_bit,      // a flag after the set-up
  opt_printh_bit,     // a flag after the set-up
  opt_proc_a_bit,     // a flag after the set-up
  opt_proc_b_bit,     // a flag after the set-up
  opt_method_cell,
  opt_brr_reps_cell,
  opt_hadamard_cell,
  opt_fay_cell,
  opt_repweights_cell,
  opt_df_cell,
  opt_weight_cell,
  opt_strata_cell,
  opt_cluster_cell,
  opt_freq_cell,
  opt_outweights_cell,
  opt_coef_values_cell,
  opt_coef_data_cell,
  opt_outjkcoefs_cell,
  opt_poststrata_cell,
  opt_psweights_out_cell,
  opt_jkcoefs_bit,
  opt_repcoefs_bit,
  opt_allow_negative_bit,
  opt_boot_reps_cell,
  opt_seed_cell,
  opt_mh_data_cell,
  opt_mh_values_cell,
  opt_mh_bit,
  opt_replicate_switch_cell,
  opt_code3_bit,      // a flag after the set-up (procedure code 3)
  OPTION_SLOT_COUNT
};

// A counted name (16-bit length and text).
typedef struct DesignName {
  int16_t length;
  const char *text;
} DesignName;

typedef struct DesignContext {
  uint8_t fay_requested;
  uint8_t method_given;
  uint8_t jk_stratified;
  uint8_t repwt_as_weights;
  uint8_t no_weight_statement;
  int32_t method;
  int32_t procedure_code;
  int32_t replicate_count;
  int32_t obs_deleted;
  int32_t replicate_count_setup;
  int32_t *rows_per_replicate;
  int32_t fullsample_rows;
  int32_t fullsample_deleted;
  int32_t current_replicate;
  double fay_coefficient;
  Levelizer *strata_levelizer;
  int32_t strata_var_count;
  int32_t stratum_count;
  int32_t nonempty_strata;
  int32_t psu_count;
  int32_t stratum_levels;
  int32_t cluster_levels;
  Levelizer *psu_levelizer;
  int32_t psu_var_count;
  int32_t cluster_count;
  int32_t obs_used;
  int32_t bootstrap_psu_count;
  int32_t *bootstrap_psus_in_stratum;
  int32_t *bootstrap_psu_number;
  int32_t *bootstrap_psu_stratum;
  int32_t *strata_var_numbers;
  Levelizer *design_levelizer;
  VarEntry *weight_entry;
  VarEntry *freq_entry;
  ClassVarSpec *categorical_var_table;
  ContinuousVarSpec *continuous_var_table;
  int32_t categorical_analysis_count;
  int32_t continuous_analysis_count;
  double *column_df;
  double design_df;
  double *rep_estimate;
  double *rep_weight_sum;
  double *full_mean;
  double *dev_mean;
  double *rep_geomean;
  double *full_geomean;
  double *dev_geomean;
  double **rep_level_estimate;
  double **full_level_mean;
  double **dev_level_mean;
  double *rep_class_weight_sum;
  double *full_total;
  double *dev_total;
  double **full_level_total;
  double **dev_level_total;
  double *jk_coefficients;
  double jk_coefficient_default;
  double variance_factor;
  HostDataSet *data_set;
  HostPool *pool;
  HostDataSet *hadamard_data_set;
  int32_t hadamard_var_count;
  int32_t hadamard_width;
  DesignName hadamard_name;
  DesignName data_set_name;
  HadamardCache *hadamard_cache;
  RowView *hadamard_row_view;
  HostRequest hadamard_request;
  double *hadamard_row_values;
  int32_t *hadamard_signs;
  double *psus_per_stratum;
  int32_t *psu_stratum_map;
  int32_t *psu_number_map;
  HostRequest input_request;
  UtilityFile **replicate_files;
  UtilityFile *fullsample_file;
  double *row_buffer;
  int32_t row_width;
  int32_t domain_column_count;
  Levelizer *domain_levelizer;
  int32_t *brr_first_psu;
  int32_t *brr_second_psu;
  int32_t order_letter;
  double *repwt_values;
  int32_t *repwt_var_numbers;
  VarDescriptor **repwt_descriptors;
  int32_t repwt_count;
  uint8_t repweights;
  uint8_t df_given;
  uint8_t current_replicate_empty;
  int32_t empty_replicate_count;
  RowView *repwt_row_view;
  HostDataSet *coef_data_set;
  RowView *coef_row_view;
  double coef_value;
  VarDescriptor *coef_var;
  uint8_t coef_by_group;
  double repwt_df;
  double *rep_coefficients;
  int32_t rep_coefficient_count;
  uint8_t bootstrap_requested;
  uint8_t jkcoefs_given;
  uint8_t repcoefs_given;
  RngStream *rng_stream;
  double *bootstrap_draws;
  uint8_t domain_ratio_file;
  uint8_t poststrata;
  int32_t poststratum_count;
  double *ps_controls;
  double *ps_weight_sums;
  double *ps_factors;
  int32_t design_class_count;
  uint8_t has_design_levels;
  uint8_t poststrata_kept;
  HostDataSet *psweights_out;
  double repwt_out_psweight;
  UtilityFile *poststrat_weight_file;
  uint8_t repwt_output;
  UtilityFile **repwt_weight_files;
  HostDataSet *repwt_out_data_set;
  DataSetWriter *repwt_writer;
  int32_t *repwt_weight_counts;
  HostRequest *repwt_write_request;
  char (*repwt_out_names)[16];
  double *repwt_out_values;
  int32_t by_var_count;
  int32_t repwt_out_count;
  uint8_t jkcoef_output;
  HostDataSet *jkcoef_out_data_set;
  DataSetWriter *jkcoef_writer;
  HostRequest *jkcoef_write_request;
  double jkcoef_out_replicate;
  double jkcoef_out_donor;
  double jkcoef_out_coefficient;
  int32_t *by_var_numbers;
  uint8_t reject_negative_repwts;
  uint8_t negative_repwts_seen;
  double *mh_values;
  double *resample_sizes;
  double *nsize_values;
  int32_t mh_count;
  int32_t mh_single;
  double total_draws;
  int32_t seed;
  uint8_t mh_given;
  double *sampling_rates;
  double **draw_tallies;
  int32_t replicate_switch;
  double *cen_sum_mean;
  double *cen_xsum_mean;
  double *cen_sum_total;
  double *cen_xsum_total;
  double **cen_sum_level_mean;
  double **cen_xsum_level_mean;
  double **cen_sum_level_total;
  double **cen_xsum_level_total;
  double *cen_sum_geomean;
  double *cen_xsum_geomean;
  double *cen_sum_x_geomean;
  double *cen_sum_x_class;
  double *cen_sum_x;
  Levelizer *nsize_levelizer;
  HostDataSet *nsize_data_set;
  char *nsize_data_set_name;
  int32_t nsize_data_set_name_len;
  VarDescriptor *nsize_var;
  int32_t option_slots[OPTION_SLOT_COUNT];
  // Members of later stages: the per-continuous and per-categorical variable
  // arrays that the statement set-up shares with the ProcContext, and the
  // group record of the sibling procedures' group set-ups.
  double *set_up_continuous[2];
  double *set_up_categorical[2];
  void *group_record;
  // The replication engine's state of the current BY group (replicate/).
  void *replication_group;
} DesignContext;

// Fills the design from the parsed options of a step (see the .cpp).  The
// context is zero-filled and its domain_ratio_file set by the caller.
int32_t init_design_context(DesignContext *design, StatementNode *options, HostDataSet *data, HostPool *pool,
                            int32_t procedure_code, int32_t order_code, int32_t missing_option);

// Configures an empty Levelizer over up to two lists of class variables.
int32_t create_variable_levelizer(Levelizer *lev, HostPool *pool, HostDataSet *data, int32_t first_count,
                                  const int32_t *first, int32_t missing_option, int32_t first_order,
                                  int32_t unused, int32_t keep_formatted, int32_t second_count,
                                  const int32_t *second, int32_t second_order);

// Reads the coefficients of the current BY group from a JKCOEFS=/REPCOEFS=
// data set with the BY variables: one row serves every replicate, several
// rows give one coefficient each.  0, or a return code after an ERROR.
int32_t read_group_coefficients(DesignContext *design);

// Creates the OUTJKCOEFS= data set of the jackknife (the replication
// subsystem builds it).  0, or a return code.
int32_t create_jkcoef_output(DesignContext *design);

#ifdef __cplusplus
}
#endif

#endif
