// The in-memory observation store's operations (see store.cpp).
#ifndef ORV_STORE_STORE_H
#define ORV_STORE_STORE_H

#include "levelize/levelize.h"
#include "store/in_memory_store.h"

#ifdef __cplusplus
extern "C" {
#endif

// Prepares the store before the BY groups: the levelizer of its
// classification variables and their effects, the row view and the
// post-stratification controls.  Its status.
int32_t setup_survey_design(InMemoryStore *store);
// The rows a batch of the store's rows takes at most (the group's load,
// a block of the store file read), when a row takes `row_bytes` in it:
// within a quarter of MEMSIZE and 64 MiB (at least 256 rows, at most 2^18),
// so that a batch's memory follows its width (many variables make batches
// of fewer rows); a user takes no more than the group's rows.
int64_t store_batch_rows(int64_t row_bytes);
// Puts the reader of the group's records into the levelizer (it reads the
// rows again past the memory setting).
void store_install_reader(InMemoryStore *store, LevelizerRecordReader reader);
// Forgets the previous group's observations (before every load).
void store_reset_group(InMemoryStore *store);
// Loads the current BY group into the store's StoreRow file.  Its status:
// 0, 1008 (skip_group tells whether the step goes on), 1012 or 1016.
int32_t load_store_group(InMemoryStore *store);
// Fills the row view with the reader's current row; with replicate weights
// standing in for the weight, puts their mean in the weight's place.
void store_fill_row(InMemoryStore *store);
// The weight of the row in the row view (1 without a weight).
double store_row_weight(const InMemoryStore *store);
// Copies the input's variables to the writer of an output data set that
// holds the post-stratified weights (the OUT= data set of POSTSTRATA, or the
// replicate weights): all of them but a _PSWt_ the input already has (an
// earlier output read again), which the new weights of add_psweight_variable
// replace, with a NOTE naming the data set `out`.  The copy's host status,
// or -1 when memory ran out (reported).
int32_t copy_input_for_psweights(DataSetWriter *writer, HostReader *input, HostDataSet *out, HostPool *pool);
// Adds the post-stratified weight _PSWt_, labelled, read from *value.
int32_t add_psweight_variable(DataSetWriter *writer, double *value);
// Writes the group's rows to the post-stratified weights data set once the
// adjusted weights are stored; 0 or a failed write's status.
int32_t write_poststrat_weight_output(InMemoryStore *store);
// The text of a store level of a classification variable of the store (the
// variable's formatted value, blank-padded to *width bytes); null when the
// variable or the level is unknown.
const char *store_level_text(InMemoryStore *store, int32_t var_number, int32_t level, int32_t *width);
// The store's level count of a classification variable; -1 when unknown.
int32_t store_level_count(InMemoryStore *store, int32_t var_number);
// Releases the store at the end of the step; its status.
int32_t release_survey_design(InMemoryStore *store);

#ifdef __cplusplus
}
#endif

#endif
