// The in-memory observation store of a step, used when a requested statistic
// needs every observation of a BY group (post-strata, geometric means,
// quantiles from files, domain covariances, NOMCAR analyses).  The statement
// set-up allocates it and fills its lists and options; the store (store/)
// prepares, loads and releases it, its levels numbered by the levelization
// library (levelize/).
#ifndef ORV_STORE_IN_MEMORY_STORE_H
#define ORV_STORE_IN_MEMORY_STORE_H

#include <stddef.h>
#include <stdint.h>

#include "host/host_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FieldCopy FieldCopy;

// List kinds.
enum {
  STORE_LIST_WEIGHT = 1,
  STORE_LIST_FREQ = 2,
  STORE_LIST_STRATA = 3,
  STORE_LIST_CLUSTER = 4,
  STORE_LIST_DOMAIN = 5,
  STORE_LIST_POSTSTRATA = 6,
  STORE_LIST_CONTINUOUS = 7,
  STORE_LIST_CATEGORICAL = 8,
  STORE_LIST_CLASS = 9,
  STORE_LIST_ROLE1 = 10,
};

typedef struct StoreVarList {
  int32_t kind;             // STORE_LIST_
  int32_t var_count;
  int32_t *var_numbers;     // DATA= variable numbers
  int32_t first_column;     // the list's first StoreRow column
  int32_t reserved;
} StoreVarList;

typedef struct InMemoryStore {
  int32_t status;
  uint8_t debug;
  HostReader *data_reader;
  HostReader *control_reader;
  HostPool *pool;
  uint8_t has_control_data_set;
  void *record_buffer;
  int32_t record_bytes;
  int32_t order_letter;
  uint8_t missing_levels;
  HostDataSet *weights_out_spec;
  DataSetWriter *weights_writer;
  HostRequest data_request;
  HostRequest *weights_request;
  double adjusted_weight_value;
  UtilityFile *adjusted_weight_file;
  uint8_t percent_controls;
  double *statement_controls;
  int32_t statement_control_count;
  int32_t poststratum_levels;
  int32_t cluster_levels;
  int32_t stratum_levels;
  int32_t *cluster_stratum;
  double singularity;
  int32_t current_domain;
  int32_t domain_count;
  int32_t rows_excluded;
  int32_t rows_used;
  int32_t rows_read;
  double control_value;
  double *control_totals;
  double *adjust_factors;
  double *weight_sums;
  double total_weight;
  uint8_t adjusted_weights_stored;
  // The power of 2 at which the in-memory passes hold the post-stratified
  // weights in their sums (InMemoryWork's weight sums): 0 but for controls
  // past 2^256 (the file keeps the weights as they are).
  int32_t held_weight_scale;
  StoreVarList weight_vars;
  StoreVarList freq_vars;
  StoreVarList strata_vars;
  StoreVarList cluster_vars;
  StoreVarList poststrata_vars;
  StoreVarList continuous_vars;
  StoreVarList categorical_vars;
  StoreVarList spare_continuous_vars;
  StoreVarList spare_class_vars;
  StoreVarList *control_vars;
  StoreVarList single_domain_vars;
  StoreVarList *domain_vars;  // one per DOMAIN request (single_domain_vars when fewer than 2)
  void *levelizer;           // the store's levelization (store/store.cpp)
  uint8_t has_weight;
  uint8_t has_freq;
  uint8_t has_strata;
  uint8_t has_cluster;
  uint8_t has_domains;
  uint8_t has_poststrata;
  uint8_t by_groups;
  uint8_t skip_group;
  RowView *row_view;
  FieldCopy *field_copies;
  void *row_view_buffer;
  int32_t registration_count;
  int32_t class_var_count;
  int32_t *class_var_numbers;
  RowView *control_row_view;
  int32_t poststrata_bytes;
  void *control_row_buffer;
  int32_t *poststrata_offsets;
  UtilityFile *store_file;
  int32_t row_columns;
  double *row;
  int32_t row_bytes;
  uint8_t nomcar;
  int32_t categorical_count;
  int32_t continuous_count;
  uint8_t *continuous_missing;
  uint8_t *categorical_missing;
  int32_t adjusted_weight_column;
  // The row source of the store (fetch_observations_callback of the step
  // driver): the fields copied from each row, whether rows whose weight is
  // missing or not positive are dropped, and the reset of the reader.
  int32_t field_copy_count;
  uint8_t screen_weights;
  uint8_t reserved_fetch[3];
  void (*reset_reader)(struct InMemoryStore *store);
  // The format pool of the classification variables: the levelizer's
  // levels are their formatted values.
  void *format_pool;
  // Per BY group, recorded by the load: per store stratum the store levels
  // of the STRATA variables, and per DOMAIN request and store level the
  // store levels of the request's variables.
  int32_t *strata_tuples;
  int32_t **domain_tuples;
  int32_t *domain_level_counts;  // per DOMAIN request, the store's level count
  int32_t *poststrata_tuples;    // per post-stratum, the store levels of the POSTSTRATA variables
  // Per BY group, after the engine's pass (map_store_levels): the store's
  // stratum, DOMAIN level and categorical level indexes in the engine's
  // numbering (the stratum index, the DomainLevel index, the 0-based level
  // of the class variable); -1 where the engine has none.  map_store_row
  // applies them to a row read from the store file.
  int32_t *stratum_map;
  int32_t **domain_map;
  int32_t **categorical_map;
  int32_t *categorical_level_counts;
  uint8_t levels_mapped;
  // Replicate weights standing in for a missing WEIGHT statement: weight_vars
  // then names one of them, and the row's weight in its place in the row view
  // is the mean of all of them, their sum over repweight_divisor, formed as
  // the summary engine forms it (store_weigh_row).
  StoreVarList repweight_vars;
  double repweight_divisor;
  int32_t *repweight_view_offsets;  // per replicate weight, its place in the row view
  int32_t weight_view_offset;       // the weight's place in the row view
} InMemoryStore;

// One field of a store row: `length` bytes of variable `var_number` from
// `source_offset` of the row buffer to `dest_offset` of the output row.
struct FieldCopy {
  int32_t source_offset;
  int32_t dest_offset;
  int32_t length;
  int32_t var_number;
};

#ifdef __cplusplus
}
#endif

#endif
