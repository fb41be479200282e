// The design-coding library of a levelized design: class-level coding by
// parameterization, coded level tables, design rows and effect columns,
// constructed-term values, spline knots, lookup tables, column names and
// labels, the linear-model methods with their matrix cache, and the query
// tools around them (effect containment, column averages, name lists).
//
// Everything here works on a Levelizer that levelize_design completed (which
// also sets each effect's back link to its design); all lasting memory comes
// from the Levelizer head's pool.
#ifndef ORV_LEVELIZE_DESIGN_CODING_H
#define ORV_LEVELIZE_DESIGN_CODING_H

#include <stdint.h>

#include "levelize/levelizer.h"
#include "levelize/term_specs.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// Class-level coding, coded level tables, design rows

// Writes the coding of level j of a class variable (n columns, times the
// scale) by the variable's parameterization.  n = 0 leaves out untouched; a
// level outside 0 .. L-1 gives zeros.
void code_class_level(const ClassVarSpec *cls, double *out, int32_t level, int32_t n, double scale);

// The coded level combinations of an effect of a DESIGN_CODED design into
// its coded_table: per class-part column, the level (or coding column) of
// each class member; the outer members are the major key.  The scratch holds
// at least 3 x class_count int32 or is null.  0, or 1 when the table is too
// large to exist (the effect's column count cannot be represented) or memory
// ran out (reported).
int32_t build_coded_level_table(DesignSpec *design, HostPool *pool, int32_t effect, int32_t *scratch);
// The column table of one effect (term columns, then the class-level
// combination).  The radix scratch holds the effect's term-member count
// int64 values or is null.  0, or 1 when memory ran out (reported).
int32_t build_effect_column_table(Levelizer *lev, int32_t effect, int64_t *radix, HostPool *pool);
// Coded and column tables of the listed effects (count 0: every effect).
int32_t build_listed_effect_level_tables(Levelizer *lev, int32_t count, const int32_t *effects, HostPool *pool);

// The design row of the current row: column_count doubles.  The continuous
// values and level indices, when given, are first copied into the
// Levelizer.  Returns the effect count.
int32_t compute_design_row(Levelizer *lev, const double *values, const int32_t *levels, double *row);
// The class part of one effect (its own block, combination_count columns)
// at out.  Non-coded: 1 when the row's combination was placed, 0 when it is
// outside the effect; coded: the block's width (1 without crossed members),
// 0 when the block is empty or a level is not valid.
int32_t compute_effect_columns(Levelizer *lev, int32_t effect, double *out);

// x (a values) becomes x Kronecker v (a q values), in place; x holds a q.
void expand_by_vector(double *x, int32_t a, const double *v, int32_t q);
// x (m values) becomes v Kronecker x (q m values), in place; x holds q m.
void expand_vector_blocks(double *x, int32_t m, const double *v, int32_t q);
// The row's combination in the effect's observed table: its index,
// observed_count when it is not there, 0 without class members, -1 without
// a table.
int32_t find_row_combination(const EffectSpec *effect, const int32_t *levels);
// Adds w times the outer product of (design row, extra values) to the packed
// matrix A of order column_count + n.  The update's result on the full-row
// path (coded designs and designs with constructed terms), else 1; -1 when
// the row buffer could not be had (reported).
int32_t accumulate_row_crossproducts(Levelizer *lev, double *A, double w, int32_t n, const double *extra);

// ---------------------------------------------------------------------------
// Constructed-term values

// Fills the term's values for the current row (once per row: values_done).
void compute_term_values(Levelizer *lev, ConstructedTerm *term);
// member_levels of multi-member terms and collection_member_levels of
// collection terms.  0, or 1 when a map would be empty or memory ran out.
int32_t build_term_member_maps(HostPool *pool, DesignSpec *design);
// The member levels of one column of an effect: per term member its class
// members' levels (multi-member and collection terms), then the effect's own
// class-member entries.  out holds effect_key_width entries.  Returns the
// number of plain class entries.
int32_t expand_column_levels(const EffectSpec *effect, int32_t column, int32_t *out);
// Evaluates the effect's terms and writes its columns at its first_column of
// the design row; returns the number of term vectors multiplied in.
int32_t compute_effect_block(Levelizer *lev, int32_t effect, double *row);
// The same for a run of effects (length 0: the effect and the following ones
// that continue its run); returns the run's column count.
int32_t compute_effect_run(Levelizer *lev, int32_t first, int32_t length, double *row);

// ---------------------------------------------------------------------------
// Spline knots and lookup tables

// The B-spline knot vectors and column counts of one spline term: 0, or 1
// after a knot-range error (message 174/63 or 174/91, status 112) or when
// memory ran out.  sorted_files: the second pass's SortedValueFiles.
int32_t compute_spline_knots(ConstructedTerm *term, DesignSpec *design, HostPool *pool, void *sorted_files);

// Collects the key combinations of the lookups' tables in key trees over
// one pass of the rows and numbers them in key order.
void build_lookup_key_trees(Levelizer *lev, int32_t count, LookupSpec **lookups);
// Sizes and fills the tables of one lookup over one pass of the rows: 0, or
// 5 after a message (no key combination, a repeated key and position, a zero
// selector without a missing response).  The two variables, when the first
// is given, name the lookup in the messages instead of its name.
int32_t fill_lookup_table(Levelizer *lev, LookupSpec *lookup, const char *name, int32_t name_length,
                          const VarDescriptor *first_var, const VarDescriptor *second_var);

// ---------------------------------------------------------------------------
// Column names and labels

// Per-effect naming: the label is the effect name followed by one part per
// member, the name that label cut to 32 characters (or a numbered name).
void name_effect_columns(DesignSpec *design, HostPool *pool, int32_t effect, int32_t name_width);
// Names the listed effects' columns (count 0: every effect); with
// per_effect_naming 0 the full naming pass names every column.
void name_columns_of_effects(Levelizer *lev, int32_t count, const int32_t *effects);
// Short labels of the listed terms (count 0: every term) that have none yet.
void build_short_labels_for_terms(Levelizer *lev, int32_t count, const int32_t *terms);
// Short labels of one term (once).
void build_level_short_labels(Levelizer *lev, ConstructedTerm *term);
// The full naming pass: column_names, column_labels and their longest
// lengths.  0, or 1 when memory ran out (reported).
int32_t build_design_column_names(Levelizer *lev);
// The level parts of the label of an effect's column `row`, written at out
// (at most capacity bytes, no terminator); returns the bytes written.
int32_t write_column_label_tail(DesignSpec *design, int32_t effect, char *out, int32_t capacity, int32_t row);
// The bytes the level parts of that column's label need (never fewer than
// write_column_label_tail writes).
int32_t column_label_tail_length(DesignSpec *design, int32_t effect, int32_t row);
// Per class member of the effect, the value that column `row` stands for:
// the code label of a coded parameterization or the raw bytes of a character
// level into texts[class variable] (each at least max(32, the variable's
// length) bytes), the raw number of a numeric level into numbers[class variable].
void write_column_class_values(DesignSpec *design, int32_t effect, int32_t row, char **texts, double *numbers);

// The naming records of the full naming pass.  Name fields are 32 bytes,
// label fields 256, blank-padded.
enum { NAME_FIELD = 32, LABEL_FIELD = 256 };

typedef struct LevelNameRecord LevelNameRecord;

// One naming variable: a constructed term or a class variable.
typedef struct ColumnNameRecord {
  char name[NAME_FIELD];
  char reflev[NAME_FIELD];
  char scratch_label[LABEL_FIELD];
  char label[LABEL_FIELD];
  int32_t nfl;                   // room kept for the level part of an automatic name prefix
  int32_t nflen;
  int32_t cprefix;               // name characters used as prefix, -1 automatic
  int32_t lprefix;               // label characters used as prefix, -1 automatic
  int32_t name_width_limit;      // positive and below the name width: the width of the automatic prefix
  int32_t sepnv_length;          // separator between the variable's label and a level's label
  const char *sepnv;             //   (none: one blank)
  LevelNameRecord *levels;
  char order;
  uint8_t numeric;               // level labels are numbers: common leading blanks go
  uint8_t reflevfound;
  uint8_t firstinfun;
  uint8_t orthcoding;
  uint8_t reserved[3];
  int32_t varnum;
  int32_t nclasses;
  int32_t classnum;
  int32_t index;
} ColumnNameRecord;

// One level (or term column) of a naming variable.
struct LevelNameRecord {
  LevelNameRecord *next;
  char class_text[NAME_FIELD];   // the level text cut to 32
  char label[LABEL_FIELD];       // the level text; the prefixed level label after make_valid_names
  char coded_name[NAME_FIELD];   // name part in coded columns
  char coded_label[LABEL_FIELD]; // label part in coded columns
  ColumnNameRecord *owner;
  char valid_name[NAME_FIELD];   // name prefix plus the cleaned level text
  double freq;
  uint8_t addflag;
  uint8_t reserved[7];
};

typedef struct ContinuousNameRecord {
  char name[NAME_FIELD];
  char label[LABEL_FIELD];
} ContinuousNameRecord;

// One design column: the records of its members.
typedef struct DesignColumnNameRecord {
  char name[NAME_FIELD];
  char label[LABEL_FIELD];
  LevelNameRecord **members;     // term members, then coded class members, then the others
  ContinuousNameRecord **continuous;
  int32_t nways;
  int32_t continuous_count;
  int32_t coded_count;           // members named by coded name and coded label
  int32_t sepint_length;         // separator between member labels (none: " * ")
  const char *sepint;
  uint8_t continuous_first;
  uint8_t reserved[3];
  int32_t func_num;
  int32_t effect_num;
  int32_t reserved1;
} DesignColumnNameRecord;

ColumnNameRecord *alloc_column_name_records(int32_t count, HostPool *pool);
void make_valid_names(ColumnNameRecord *records, int32_t count);
void compose_column_names(DesignColumnNameRecord *columns, int32_t count);
// The number of leading characters of the record's name that prefix its level names.
int32_t name_prefix_length(const ColumnNameRecord *record);
// The VALIDVARNAME cleaning of a level text within length: a number-like
// text gets P, N and D for '+', '-' and '.' unless the option is ANY.
void clean_name_text(char *text, int32_t length);

// ---------------------------------------------------------------------------
// Name lists and name tools

// A chain of blocks holding numbered counted texts (entries numbered from 0
// across the chain): each entry is a length byte followed by its text.
typedef struct NameBlock {
  struct NameBlock *next;
  int32_t last_number;           // number of the block's last entry
  int32_t reserved;
  unsigned char entries[8];      // the entries (the block is allocated larger)
} NameBlock;

void append_column_name_suffix(DesignColumnNameRecord *columns, int32_t count, int32_t width, const char *suffix,
                               int32_t suffix_length, int32_t replace);
void concat_without_blanks(char *field, const char *a, const char *b, int32_t width, int32_t length_a,
                           int32_t length_b);
void left_justify_name(const char *source, char *target);
void append_with_separator(char *field, const char *text, int32_t width, int32_t text_length, const char *separator,
                           int32_t separator_length);
int32_t clean_level_text(HostTask *context, char *text, int32_t length, int32_t normalize);
int32_t dump_column_name_records(const DesignColumnNameRecord *columns, int32_t count);
int32_t dump_variable_name_records(const ColumnNameRecord *records, int32_t count);
int32_t compare_name_lists(const void *a, int32_t count_a, const void *b, int32_t count_b, int32_t width);
int32_t compare_name_counts(const void *a, int32_t count_a, const void *b, int32_t count_b, int32_t width);
int32_t count_name(const void *list, int32_t count, const void *item, int32_t width);
int32_t find_name(const void *list, int32_t count, const void *item, int32_t width);
int32_t find_all_name_matches(const void *a, int32_t count_a, int32_t *indices_a, const void *b, int32_t count_b,
                              int32_t *indices_b, int32_t width);
int32_t block_chain_entry(const NameBlock *first, int32_t number, const unsigned char **text, int32_t *length);
int32_t find_in_block_chain(const NameBlock *first, int32_t count, const unsigned char *text, int32_t length);

// ---------------------------------------------------------------------------
// Effect and level lookup tools

int32_t term_row_columns(Levelizer *lev, ConstructedTerm *term, int32_t *out, uint8_t *scratch);
int32_t find_level_by_text(const EffectSpec *effect, int32_t position, const char *const *texts, int32_t text_count);
int32_t effect_key_width(const EffectSpec *effect);
int32_t find_effect_continuous_by_name(const DesignSpec *design, const char *name, int32_t length, int32_t *index);

// ---------------------------------------------------------------------------
// Effect containment

// The allocator of the result lists when no pool is used.
typedef struct ListAllocator {
  void *(*allocate)(struct ListAllocator *self, int64_t bytes, int32_t zero);
} ListAllocator;

typedef struct EffectContainment {
  Levelizer *levelizer;
  HostPool *pool;
  ListAllocator *allocator;
  int32_t use_pool;
  int32_t mode;                  // 2: class effects; other nonzero (or 0 with mode2 3): all members
  int32_t mode2;
  int32_t reserved;
  int32_t *containing_counts;    // per effect (start at 0)
  int32_t *contained_counts;
  int32_t **containing_lists;
  int32_t **contained_lists;
} EffectContainment;

typedef struct EffectKeySet {
  int32_t class_count;
  int32_t continuous_count;
  int32_t term_count;
  int32_t reserved;
  const int32_t *class_list;
  const int32_t *continuous_list;
  const int32_t *term_list;
} EffectKeySet;

int32_t build_effect_containment(EffectContainment *request);
int32_t compare_effects_containment(int32_t i, int32_t j, const EffectKeySet *sets);
int32_t compare_class_effects_containment(int32_t i, int32_t j, const EffectKeySet *sets);

// ---------------------------------------------------------------------------
// Effect column averages

void average_effect_columns(Levelizer *lev, const double *columns, double *out, const double *divisors, double scale);

// ---------------------------------------------------------------------------
// Linear-model methods and the matrix cache

// Kinds of the matrix cache.
enum {
  CACHE_CROSSPRODUCTS = 0,
  CACHE_SWEPT = 1,
  CACHE_COEFFICIENTS = 2,
  CACHE_CLEAR = 3,
  CACHE_FACTOR = 4,
  CACHE_FACTOR_INVERSE = 5,
  CACHE_RESIDUAL_SSCP = 6,
  CACHE_RESPONSE_SSCP = 7,
  CACHE_MODEL_SSCP = 8,
  CACHE_CONTRAST = 9,
  CACHE_SET = 10,
  CACHE_SWEEP_RECORD = 12,
};

struct MatrixCacheEntry {
  int32_t kind;
  int32_t reserved;
  void *data;
  MatrixCacheEntry *next;
};

// What the sweep of the design pivots found.
typedef struct SweepRecord {
  DesignSpec *design;
  double *dependencies;          // entry (k, i) at k + i x stride: 1 on a swept pivot's diagonal; a
                                 // singular pivot's coefficients on the earlier pivots
  int32_t *pivot_swept;          // per pivot: 1 swept, 0 not
  double tolerance;              // 1e-8
  int32_t stride;                // the design's column count
  int32_t order;                 // n: pivots in pivot_swept
} SweepRecord;

// k rows of p contrast coefficients (row i at i x p).
struct ContrastSpec {
  int64_t reserved;
  int32_t contrast_rows;
  int32_t reserved1;
  const double *coefficients;
};

struct ContrastResult {
  double *hypothesis_sscp;       // 's': packed q x q
  int32_t rank;                  // 'd'
  int32_t estimate_count;        // 'e', 'v'
  double *estimates;             // 'e': k per response
  double *covariance;            // 'v': packed k x k, the contrast matrix before its sweep
};

// kind 2, 6, 7, 8: (int32 index); 9: (ContrastSpec *, int32 response, const
// char *letters); 10: (int32 kind, void *data), the data from the Levelizer's
// pool (the cache frees what it replaces); the others: nothing.
void *get_cached_matrix(Levelizer *lev, int32_t kind, ...);
// One pivot of the sweep: 1 swept, 0 singular (row and column k cleared).
int32_t after_sweep_step(double *A, int32_t k, int32_t n, char *status, double *work, double tolerance,
                         SweepRecord *record);

int32_t install_linear_model_methods(LinearModelMethods *methods);
int32_t read_row_with_responses(Levelizer *lev, double *responses, void *data);
int32_t read_row_with_weight(Levelizer *lev, double *weight, void *data);
double *accumulate_crossproducts(Levelizer *lev);
double *scaled_crossproduct_factor(Levelizer *lev);
double *get_swept_coefficients(Levelizer *lev);
double *get_residual_sscp(Levelizer *lev);
double *get_response_sscp(Levelizer *lev);
ContrastResult *sweep_results(Levelizer *lev, ContrastSpec *contrast, int32_t response, const char *letters);
// The crossproduct row handlers (row: column_count + r doubles).
void add_design_row_crossproducts(Levelizer *lev, LinearModelMethods *m, DesignSpec *design, double *row, double *A,
                                  double w);
void add_effect_row_crossproducts(Levelizer *lev, LinearModelMethods *m, DesignSpec *design, double *row, double *A,
                                  double w);
void add_mapped_effect_row_crossproducts(Levelizer *lev, LinearModelMethods *m, DesignSpec *design, double *row,
                                         double *A, double w);

#ifdef __cplusplus
}
#endif

#endif
