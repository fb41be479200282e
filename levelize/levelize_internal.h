// Records and routines shared by the levelization's own files: the context
// of a level-collection pass, the thread state of the threaded passes, the
// format pool, and the steps of the design coding that the driver calls.
#ifndef ORV_LEVELIZE_LEVELIZE_INTERNAL_H
#define ORV_LEVELIZE_LEVELIZE_INTERNAL_H

#include <stdint.h>

#include "host/host_extensions.h"
#include "levelize/design_coding.h"
#include "levelize/levelize.h"
#include "levelize/term_specs.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// Level collection

typedef struct LevelizeContext LevelizeContext;
typedef int32_t (*ContextPassRoutine)(LevelizeContext *ctx, DesignSpec *spec);
typedef int32_t (*ContextHookRoutine)(LevelizeContext *ctx);

// The raw bytes of a character class value of the current row.
typedef struct CharValue {
  char *buffer;
  int32_t length;  // the descriptor's length
  int32_t reserved;
} CharValue;

// One distinct formatted value of a class variable (node of a host tree).
typedef struct LevelNode {
  void *links[3];        // the host tree's; after host_tree_to_list links[0] is the next node
  union {
    double number;
    char *chars;
  } raw_value;           // the raw value that stands for the level
  int32_t raw_length;    // character variables: bytes at raw_value.chars
  int32_t reserved;
  int64_t frequency;
  int64_t first_seen;    // position of the first appearance
  char text[8];          // the formatted value, `width` bytes (the node is allocated larger)
} LevelNode;
#define LEVEL_NODE_TEXT_OFFSET 56

struct LevelizeContext {
  HostPool *pool;
  uint32_t key_offset;           // LEVEL_NODE_TEXT_OFFSET
  uint32_t node_size;            // largest width + 63
  int32_t *level_counts;         // per class variable
  void **level_trees;            // per class variable: root of a host tree of LevelNodes
  LevelizeThreads *threads;      // null: single-threaded
  double *cont_min;
  double *cont_max;
  int32_t numeric_class_count;
  int32_t char_class_count;
  int32_t *numeric_class_index;  // position in class_vars of each numeric class variable
  int32_t *char_class_index;
  int32_t *collect_flags;        // per class variable: collect its value from the current row
  double *cont_values;
  char **formatted_values;       // per class variable, `width` bytes
  double *numeric_raw_values;    // per numeric class variable
  CharValue *char_raw_values;    // per character class variable
  void *reader;                  // the HostReader, or the Levelizer once levelize_design installed its callbacks
  uint8_t single_thread;
  uint8_t reserved0[7];
  ContextPassRoutine begin_pass;
  ContextPassRoutine next_row;
  ContextPassRoutine get_values;
  ContextHookRoutine row_hook;
  // Private: the raw-value slot of each class variable (its index among the
  // numeric or the character ones; -1 without a descriptor), and the
  // failure of the pass (a host status; 0 none).
  int32_t *raw_slot;
  int32_t failure;
  int32_t reserved1;
};

LevelizeContext *create_levelize_context(HostReader *reader, DesignSpec *spec);
int32_t collect_levels(HostReader *reader, LevelizeContext *ctx, DesignSpec *spec);
int32_t collect_row_levels(HostReader *reader, LevelizeContext *ctx, DesignSpec *spec, LevelNode **last,
                           LevelNode **spare);
int32_t build_class_levels(HostPool *pool, LevelizeContext *ctx, DesignSpec *spec, int32_t k, char ***level_texts);
int32_t order_and_code_levels(HostPool *pool, LevelizeContext *ctx, DesignSpec *spec, int32_t k, char **level_texts,
                              int32_t mode);
int32_t continuous_centre_range(HostPool *pool, LevelizeContext *ctx, DesignSpec *spec, int32_t k, double *out);
void shell_sort_records(char *records, int32_t count, int32_t *index, const char *primary, const char *second,
                        int32_t key_length, int32_t width);
int32_t orthonormalize_columns(int32_t rows, int32_t columns, const double *input, double *output, double *work);
void fill_doubles(double value, double *array, int64_t n);
// The natural width of a class variable: its format's width, or its raw length.
int32_t natural_class_width(const VarDescriptor *var);
// The frequency increment of a row: 0 for a missing value, a value below 1
// or above the 64-bit range, else the value truncated.
int64_t frequency_increment(double value);
// Keeps the preferred raw value of a level: a numeric level keeps its
// smallest raw value (a missing value wins and stays); a character level
// its bytewise smallest raw bytes.
int32_t numeric_raw_preferred(double stored, double row);
// Text helpers of the level tables: left-justify in place unless kept.
void justify_level_text(char *text, int32_t width, int32_t keep);

// The continuous ranges of a counted row.
void update_ranges(LevelizeContext *ctx, DesignSpec *spec);
// A level node for the context's trees (the spare one, or a new one).
LevelNode *take_level_node(LevelizeContext *ctx, LevelNode **spare);
// A copy of character raw bytes in the context's pool.
char *copy_raw_bytes(LevelizeContext *ctx, const char *bytes, int32_t length);

// The row-count rules of level collection: 0 when the row is dropped.
int32_t row_counts_for_levels(LevelizeContext *ctx, DesignSpec *spec);
// Whether class variable k's raw value of the current row is missing.
int32_t class_raw_missing(LevelizeContext *ctx, DesignSpec *spec, int32_t k);
// The width warning of a class variable (at most once per variable).
void warn_class_width(ClassVarSpec *cls);

// Callbacks that levelize_design installs in the context.
int32_t begin_levelize_pass(LevelizeContext *ctx, DesignSpec *spec);
int32_t forward_next_row(LevelizeContext *ctx, DesignSpec *spec);
int32_t get_class_values(LevelizeContext *ctx, DesignSpec *spec);
int32_t call_levelizer_filter(LevelizeContext *ctx);

// ---------------------------------------------------------------------------
// Format pool

typedef struct FormatPool FormatPool;

typedef struct FormatCopy {
  char *text;            // the formatted text
  int64_t text_length;   // 0 before formatting and after a failure
  double value;          // numeric value to format
  char *input;           // character value to format
  int32_t input_length;
  int32_t reserved;
  char *work;            // where the format writes
  char16_t *wide_input;  // unused by this host's 8-bit formats
  BoundFormat **formats; // per variable
  FormatPool *owner;
  void *to_session;
  void *to_wide;
} FormatCopy;

struct FormatPool {
  int64_t session_cei;
  int32_t copy_count;
  int32_t var_count;
  int32_t max_width;
  int32_t max_raw;
  int32_t *types;
  int32_t *out_widths;
  int32_t *format_widths;
  int32_t *decimals;
  int32_t *var_numbers;
  HostReader *reader;
  HostPool *pool;
  FormatExtension *format_extension;
  KernelNls *nls;
  FormatCopy *copies;
  Formatter *formatter;
  // Private: the widths the texts are fitted into (see format_value_fitted).
  int32_t *fit_widths;
};

FormatPool *create_format_pool(HostReader *reader, const int32_t *var_numbers, int32_t var_count, int32_t copy_count,
                               int32_t *status, int32_t width_mode);
void release_format_pool(FormatPool **holder);
int32_t format_value_with_pool(FormatCopy *copy, int32_t k);
// Formats variable k of the pool into exactly `width` bytes as the data
// source's formatted values of that width are: the format's text at its own
// width (or at `width` when that is narrower), numbers right-aligned and
// character values left-aligned in `width`.  0, or the failure of
// format_value_with_pool.
int32_t format_value_fitted(FormatCopy *copy, int32_t k, char *out, int32_t width);

// ---------------------------------------------------------------------------
// Threaded passes

typedef struct ThreadWork ThreadWork;

typedef struct RowBlock {
  int32_t row_count;
  int32_t capacity;
  int32_t handoffs;
  int32_t thread_index;
  int32_t stride;
  int32_t reserved;
  int32_t *text_node_sizes;
  int32_t *cache_node_sizes;
  int32_t *offsets;
  int32_t *widths;
  char *buffer;
  char *write_pos;
  uint8_t *row_flags;     // class_count bytes per row, with a row hook
  DesignSpec *spec;
  LevelizeContext *context;
} RowBlock;

struct ThreadWork {
  RowBlock *block;
  FormatCopy *format_copy;
  char **text_blocks;
  char **num_cache_blocks;
  char **char_cache_blocks;
  HostEvent *block_ready;     // posted by the reader: the block is the worker's
  HostEvent *worker_failed;   // posted by the worker with its failure status
  HostEvent *thread_done;     // posted by the host when the thread has ended
  HostEvent *stop_request;    // posted to make the worker leave
  HostEvent *block_free;      // posted by the worker when its block is the reader's again
  HostThread *thread;
  AvlTree **text_trees;
  AvlTree **value_caches;
  HostPool **text_pools;
  HostPool **cache_pools;
  HostRecoveryPoint *recovery;
  int32_t abort_code;
  int32_t index;
  void *abort_handle;
  int32_t *text_capacity;
  int32_t *text_used;
  int32_t *cache_capacity;
  int32_t *cache_used;
  char *key_buffer;
  char **chunks;
  int32_t *row_copy;
  LevelizeThreads *owner;
};

struct LevelizeThreads {
  int64_t rows_read;
  uint8_t running;
  uint8_t keep_caches;
  uint8_t setup_done;
  uint8_t blocks_ready;
  uint8_t started;
  uint8_t caches_kept;
  uint8_t force_caches;
  uint8_t reserved0;
  int32_t stride;
  int32_t failure;
  int32_t class_count;
  int32_t thread_count;
  int32_t max_char_length;
  int32_t owned;
  int32_t rows_per_block;
  int32_t reserved1;
  int32_t *offsets;
  int32_t *widths;
  int32_t *text_node_sizes;
  int32_t *cache_node_sizes;
  HostPool *pool;
  HostThread **threads;
  double *numeric_values;
  CharValue *char_values;
  AvlExtension *tree_extension;
  AssocExtension *assoc_extension;
  RowBlock *blocks;
  ThreadWork *work;
  FormatPool *format_pool;
  // Private: the design, the pool the record came from, the events the
  // reading thread waits on (every worker_failed, then every block_free),
  // and the class count the per-class arrays were made for.
  DesignSpec *spec;
  HostPool *record_pool;
  HostEvent **wait_events;   // 2 x work_count
  HostEvent **wait_scratch;  // work_count + 1
  int32_t work_count;        // entries of `work` (thread_count is 0 after a failure)
  int32_t array_class_count; // class variables the per-variable arrays were made for
  int32_t slot_count;        // combination pass: effects with class members
  int32_t reserved2;
  int32_t *slot_effects;     // effect index of each combination slot
};

// Node layouts of the workers' trees (each node starts with the two words
// of a "zqeavl" tree).  A text node: frequency, first row number, raw double,
// raw length, raw bytes, text pointer, then the text (the design's largest
// class width) and, for a character variable, its raw bytes.  A value-cache
// node of a numeric variable: the raw double (the key), the level index, the
// worker's text node of the value, then the cached formatted text; of a
// character variable: the level index, a pointer to the key, the text node,
// the key (the raw bytes blank-padded to the longest character length), then
// the cached text.
enum {
  TEXT_NODE_FREQUENCY = 16,
  TEXT_NODE_FIRST_ROW = 24,
  TEXT_NODE_RAW = 32,
  TEXT_NODE_RAW_LENGTH = 40,
  TEXT_NODE_RAW_BYTES = 48,
  TEXT_NODE_TEXT_POINTER = 56,
  TEXT_NODE_TEXT = 64,
  CACHE_NUM_KEY = 16,
  CACHE_NUM_LEVEL = 24,
  CACHE_NUM_TEXT_NODE = 32,
  CACHE_NUM_TEXT = 40,
  CACHE_CHAR_LEVEL = 16,
  CACHE_CHAR_KEY_POINTER = 24,
  CACHE_CHAR_TEXT_NODE = 32,
  CACHE_CHAR_KEY = 40,
};

// Failure codes of a threaded pass.
enum {
  THREADFAIL_SETUP = 1,
  THREADFAIL_STOPPED = 55,
  THREADFAIL_NO_MEMORY = 56,
};

int32_t setup_levelize_threads(Levelizer *lev, LevelizeContext *ctx);
int32_t collect_levels_threaded(LevelizeContext *ctx, DesignSpec *spec);
void release_levelize_threads(LevelizeThreads *t, DesignSpec *spec, int32_t keep);
int64_t run_levelize_worker(void *work);
int64_t worker_abort_handler(void *resume, void *work, int32_t reason, ...);

int32_t setup_combination_threads(Levelizer *lev);
void teardown_combination_threads(Levelizer *lev);
int64_t run_combination_worker(void *work);
// The threaded observed-combination pass of levelize_design over the
// effects' trees: 1 done; 0 when it did not run to its end (a worker failed,
// or the threads could not be had), after which the caller runs the pass on
// one thread; -1 after a failed read or allocation (lev->read_status).
int32_t run_threaded_combination_pass(Levelizer *lev, void **effect_trees, HostPool *key_pool);

// Waits until one of the events is posted: its index, or -1 when the wait failed.
int32_t wait_for_any(HostEvent **events, int32_t count);
// The failure code of a threaded pass after a worker's abort (its reason + 1).
int32_t failure_from_abort(int32_t failure, int32_t abort_code);

// ---------------------------------------------------------------------------
// Records (record_source.cpp): the steps of levelize_design for a Levelizer
// that takes its rows as records.

// The levelization pass's collection: every distinct value of every class variable, formatted
// once, collected with the frequency of its rows.  0, or the pass's failure
// (a host status, also in ctx->failure).
int32_t collect_levels_from_records(Levelizer *lev, LevelizeContext *ctx);
// After the level tables: the level of every distinct value.  0, or
// LEVELIZE_NO_MEMORY.
int32_t record_levels_found(Levelizer *lev);
// The observed combinations' trees: every distinct level combination of the rows inserted
// into its effect's tree (observed_count counts them), key buffers from the
// pass's pool.  0, or LEVELIZE_NO_MEMORY.
int32_t record_combinations(Levelizer *lev, void **roots, HostPool *key_pool);
// After the observed tables: the combination of every distinct tuple of
// values.  0, or LEVELIZE_NO_MEMORY.
int32_t record_combinations_found(Levelizer *lev);
// Frees what the Levelizer holds of its records (RELEASE_SOURCE).
void free_levelizer_records(Levelizer *lev);

// Collects one value of class variable k of the current row: its formatted
// text in ctx->formatted_values[k], its raw value in the context's raw slot,
// with the row's frequency increment.  The level's node, or null after a
// failure (ctx->failure).
LevelNode *collect_class_value(LevelizeContext *ctx, DesignSpec *spec, int32_t k, int64_t increment,
                               LevelNode **spare);
// The row of an effect's observed table that holds the levels of its class
// members (levels indexed by class variable), or observed_count.
int32_t find_effect_combination(const EffectSpec *effect, const int32_t *levels);

// ---------------------------------------------------------------------------
// Design rows

// Makes the design's column names unique: a repeated name gets the next
// free number as a suffix (DESIGN5_NAMES_RENUMBERED).  A LEVELIZE_ result.
int32_t make_column_names_unique(Levelizer *lev);

// Class level of the current row, and the bits a level not found gives:
// the part of read_design_row after the class texts are looked up.
int32_t design_row_status(Levelizer *lev, double *responses, double *weight, double *frequency, int32_t status,
                          int32_t remembered_effect_bit);
// Forgets the lookups read_design_row keeps of the rows before (their
// memory stays in the head's pool until the pool goes).
void forget_row_memo(Levelizer *lev);

// The bits of class variable k whose level was not found (-1).
int32_t unknown_level_bits(Levelizer *lev, int32_t k, const int32_t *need_flags, int32_t *remember_effect);
// The need flags of the current row from the Levelizer's filter (null without one).
int32_t *levelizer_filter_flags(Levelizer *lev);

// ---------------------------------------------------------------------------
// Steps of the design coding that the driver and the second pass call (the
// rest of the library: levelize/design_coding.h).

// The sorted value files of percentile knots (second data pass).
typedef struct SortedValueFiles {
  int32_t count;
  int32_t reserved;
  int32_t *prepared_vars;   // prepared index -> continuous variable
  int32_t *prepared_index;  // continuous variable -> prepared index, -1 when not prepared
  UtilityFile **raw_files;
  UtilityFile **sorted_files;
  double row_count;
  double freq_sum;
  uint8_t with_frequency;
  uint8_t reserved1[7];
} SortedValueFiles;

// The n percentile knots of continuous variable v from its sorted file: 0;
// 3 when the variable has no sorted file or a file failed (reported, the
// step ends with 1020).
int32_t percentile_knots_from_files(SortedValueFiles *files, const KnotSpec *knots, int32_t v, int32_t n,
                                    double *out);

// Memory that ran out in the design-coding library: reported, and the step
// ends with 1016.
void levlib_no_memory(int64_t bytes);

// Key trees of the design's keyed lookups (in the second data pass): 0.
int32_t prepare_lookup_key_trees(Levelizer *lev);
// Column count, values and table of one lookup term (per-term step): 0, or 5.
int32_t build_lookup_table(Levelizer *lev, ConstructedTerm *term);

// One next-row request of a host reader: 1 while a row is current; a failed
// request (a status other than the end of the group) goes to *failure.
int32_t host_reader_next_row(HostReader *reader, int32_t *failure);

// Thunks of the module's routines (the host's calling convention for callbacks).
void *make_callback_thunk(void *routine, int32_t *status);
void release_callback_thunk(void **slot);

#ifdef __cplusplus
}
#endif

#endif
