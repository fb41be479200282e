// The Levelizer: the object on which levelization and design coding run.  A
// caller allocates it zero-filled with its LevelizerHead and DesignSpec,
// fills the request part and calls levelize_design; the driver completes it.
#ifndef ORV_LEVELIZE_LEVELIZER_H
#define ORV_LEVELIZE_LEVELIZER_H

#include <stdint.h>

#include "host/host_api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Levelizer Levelizer;
typedef struct LevelizeThreads LevelizeThreads;  // thread state of threaded levelization
typedef struct LevelizeRecords LevelizeRecords;  // rows handed in as records (levelizer_use_records)
typedef struct LevelizeRowMemo LevelizeRowMemo;  // the last row's lookups (read_design_row)
typedef struct KnotSpec KnotSpec;
typedef struct PolySpec PolySpec;
typedef struct LookupSpec LookupSpec;
typedef struct MatrixCacheEntry MatrixCacheEntry;
typedef struct ContrastSpec ContrastSpec;
typedef struct ContrastResult ContrastResult;
struct DesignSpec;

// Design flags (DesignSpec.flags).
enum {
  DESIGN_NO_NAMES = 0x1,
  DESIGN_FROM_STORE = 0x2,
  DESIGN_NO_ORDER_NOTE = 0x4,
  DESIGN_NO_RESPONSE_CHECK = 0x8,
  DESIGN_CODED = 0x10,
  DESIGN_NO_STANDARDIZE = 0x20,
  DESIGN_NO_INTERCEPT = 0x40,
};

// Further design flags (DesignSpec.flags5).
enum {
  DESIGN5_ALLOW_ZERO_WEIGHT = 0x10,
  DESIGN5_KEEP_MISSING = 0x40,
  DESIGN5_NAMES_RENUMBERED = 0x80,
};

// Reference levels (ClassVarSpec.reference before levelization).
enum {
  REFLEV_FIRST = -1,
  REFLEV_LAST = -2,
  REFLEV_BY_TEXT = -3,
};

// Parameterizations (ClassVarSpec.param).
enum {
  PARAM_EFF = 0,
  PARAM_OEFF = 1,
  PARAM_REF = 2,
  PARAM_OREF = 3,
  PARAM_POLY = 4,
  PARAM_OPOLY = 5,
  PARAM_CODE6 = 6,
  PARAM_ORD = 7,
  PARAM_OORD = 8,
  PARAM_BATH = 9,
  PARAM_OBATH = 10,
};

// Level orders (ClassVarSpec.order and DesignSpec.default_order).
enum {
  ORDER_DATA = 'D',
  ORDER_FREQ = 'F',
  ORDER_INTERNAL = 'I',
  ORDER_FORMATTED = 'M',
  ORDER_FREQ_FORMATTED = 'X',
  ORDER_FREQ_DATA = 'Y',
  ORDER_FREQ_INTERNAL = 'Z',
};

// Constructed-term types (ConstructedTerm.type).
enum {
  TERM_MULTI_MEMBER = 1,
  TERM_COLLECTION = 2,
  TERM_SPLINE = 3,
  TERM_POLYNOMIAL = 4,
  TERM_LOOKUP = 5,
};

// The raw value of one level: a double for a numeric variable, the bytes of
// a character value otherwise.
typedef struct RawLevel {
  union {
    double number;
    const char *chars;
  } value;
  int32_t length;
  int32_t reserved;
} RawLevel;

// One class variable of a design (160 bytes).
typedef struct ClassVarSpec {
  VarDescriptor *var;            // null marks an empty slot
  int32_t level_count;           // 0 in the first class variable asks for a new levelization
  int32_t reserved0;
  char **level_texts;            // formatted level texts in level order, `width` bytes each
  char **sorted_texts;           // the same texts in byte order
  int32_t *sorted_index;         // level index of each sorted text
  int32_t width;                 // bytes of a formatted value
  int32_t label_width;
  int32_t raw_width;
  int32_t offset;                // position of the formatted value in the class-value part of a row
  int32_t order;                 // ORDER_ letter; any other value takes the design's default
  int32_t keep_justification;
  int32_t order_note;
  int32_t width_warned;
  int32_t width_msg[2];          // message group and number of the width warning; 0: (172, 14)
  int32_t param;                 // PARAM_ code
  int32_t missing_level;
  int32_t missing_level2;
  int32_t reserved1;
  const char *reference_text;
  int32_t reference;             // REFLEV_ before levelization, the reference level after
  int32_t reference_request;
  int32_t keep_reference_position;
  int32_t descending;
  int32_t cprefix;
  int32_t lprefix;
  double *coding_matrix;
  RawLevel *raw_levels;
  int32_t omit_in_labels;        // nonzero: left out of per-effect labels and their widths
  uint8_t reserved2[12];
} ClassVarSpec;

// A variable of the responses, weights, frequency and extra slots; it
// occupies the space of a ClassVarSpec (160 bytes).
typedef struct VarEntry {
  VarDescriptor *var;
  double value;                  // the current row's value (extra slots)
  uint8_t reserved[144];
} VarEntry;

typedef struct ContinuousVarSpec {
  VarDescriptor *var;            // null marks an empty slot
  int32_t range_status;          // 0 no value seen, 1 all equal, 2 otherwise
  int32_t reserved;
  double centre;
  double half_range;
} ContinuousVarSpec;

typedef struct ConstructedTerm {
  const char *name;
  int32_t name_length;
  int32_t reserved0;
  const char *label;
  int32_t label_length;
  int32_t type;                  // TERM_ code
  int32_t continuous_member_count;
  int32_t reserved1;
  int32_t *continuous_members;
  int32_t class_member_count;
  int32_t reserved2;
  int32_t *class_members;
  int32_t column_count;
  int32_t value_count;
  int32_t variable_count;
  int32_t reserved3;
  int32_t **member_level_maps;
  int32_t pooled_max_length;
  int32_t reserved4;
  int32_t *pooled_lengths;
  uint8_t column_view;
  uint8_t needs_sorted_values;
  uint8_t blank_first_label;
  uint8_t values_done;
  uint8_t report_no_member_level;
  uint8_t normalize_weights;
  uint8_t reserved5[2];
  char **pooled_texts;
  double *values;
  KnotSpec *knots;
  PolySpec *poly;
  LookupSpec *lookup;
  // Terms that share one value vector: with shared_values the values of a
  // row are computed once, into the term at canonical_term; with alias_flag
  // the effect assembly evaluates that term instead of this one.
  int32_t canonical_term;
  uint8_t alias_flag;
  uint8_t shared_values;
  uint8_t reserved6[2];
  double weight_sum;             // multi-member terms: the row's sum of member weights
  int32_t *member_levels;        // multi-member: per class member, the member level of each term column (-1 none)
  int32_t *collection_member_levels;  // collection: per class member, the member level of each class column (-1 none)
} ConstructedTerm;

// One effect of a design, in column order (216 bytes).
typedef struct EffectSpec {
  const char *name;
  int32_t first_column;
  int32_t column_count;
  int32_t combination_count;
  int32_t continuous_member_count;
  int32_t *continuous_members;
  int32_t crossed_count;
  int32_t reserved0;
  int32_t *crossed_members;
  int32_t outer_count;
  int32_t reserved1;
  int32_t *outer_members;
  int32_t term_member_count;
  int32_t reserved2;
  int32_t *term_members;
  int32_t class_member_count;
  int32_t reserved3;
  int32_t *class_members;        // the crossed members, then the outer members
  int32_t observed_count;
  int32_t column_table_width;
  int32_t *observed_table;
  int32_t *coded_table;
  int32_t *column_table;
  int32_t *strides;              // null after the driver
  uint8_t no_member_level;
  uint8_t continues_run;         // the effect continues the run of the effect before it (compute_effect_run)
  uint8_t reserved4[6];
  double *effect_buffer;         // per column, the effect's condensed values (average_effect_columns)
  struct DesignSpec *design;     // back link, set by the driver
  uint8_t reserved5[56];
} EffectSpec;

// Per effect, the current row's value and level combination.
typedef struct EffectRowValue {
  double value;
  int32_t combination;
  int32_t reserved;
} EffectRowValue;

typedef struct UsageMasks {
  uint8_t active;                // '0' or '1'
  char *effects;
  char *terms;
  char *continuous;
  char *classes;
} UsageMasks;

typedef struct MomentSums {
  double *sums;
  double *sumsq;
  double freq_sum;
  double row_count;
  double total;
  int32_t var_count;
  int32_t reserved;
  int32_t *vars;
} MomentSums;

typedef struct LevelizerHead {
  HostReader *reader;            // the data source, or null when rows come through callbacks
  RowView *class_view;
  RowView *plain_view;
  void *class_view_row;
  void *plain_view_row;
  HostPool *pool;
} LevelizerHead;

typedef struct DesignSpec {
  int32_t column_count;
  uint8_t flags;                 // DESIGN_ flags
  uint8_t flags5;                // DESIGN5_ flags
  uint8_t reserved0[2];
  int32_t class_count;
  int32_t reserved1;
  ClassVarSpec *class_vars;
  int32_t continuous_count;
  int32_t reserved2;
  ContinuousVarSpec *continuous_vars;
  VarEntry *frequency_entry;
  double frequency_value;
  int32_t term_count;
  int32_t reserved3;
  ConstructedTerm *terms;
  int32_t effect_count;
  int32_t reserved4;
  EffectSpec *effects;
  EffectRowValue *effect_values;
  int32_t default_order;         // an ORDER_ letter
  int32_t default_param;         // a PARAM_ code
  int32_t default_missing_level;
  int32_t default_reference;     // a REFLEV_ value
  int32_t default_descending;
  int32_t reserved5;
  char **column_names;
  char **column_labels;
  int32_t max_name_length;
  int32_t max_label_length;
  int32_t max_class_width;
  int32_t total_class_width;
  UsageMasks *usage_masks;
  uint8_t per_effect_naming;     // 0: the full naming pass; 1: per effect, level parts after the padded effect
                                 // names; other values: per effect, level parts right after each effect name
  uint8_t numbered_names;        // per-effect naming: numbered column names (prefix and number)
  char class_separator;          // per-effect labels: put before the second and later class members (0: a blank)
  uint8_t reserved6[5];
  const char *interaction_separator;
  int32_t interaction_separator_size;
  int32_t reserved7;
  MomentSums *moments;
  MomentSums *weighted_moments;
  int32_t keyed_lookup_count;
  int32_t reserved8;
  LookupSpec **keyed_lookups;
  uint8_t lookups_ready;
  uint8_t reserved9[3];
  void *filter_arg;
  int32_t status;                // highest severity met
  int32_t reserved10;
  const char *name_prefix;       // prefix of numbered column names
  int32_t name_prefix_size;      // its length + 1; 0: no prefix ("_X")
  int32_t reserved11;
} DesignSpec;

typedef int32_t (*LevelizerRowRoutine)(Levelizer *lev);
typedef int32_t (*LevelizerFieldsRoutine)(Levelizer *lev, const char *letters, ...);
typedef int32_t (*LevelizerFilterRoutine)(int32_t *need_flags, void *filter_arg);
typedef int32_t (*LevelizerReaderSlot)(Levelizer *lev, double *out, void *data);
typedef double *(*LevelizerMatrixSlot)(Levelizer *lev);
typedef ContrastResult *(*LevelizerContrastSlot)(Levelizer *lev, ContrastSpec *contrast, int32_t response,
                                                  const char *letters);

// Options of the linear-model methods (LinearModelMethods.options).
enum {
  LMOPT_SWEEP_IN_PLACE = 0x1,    // the sweep works on the crossproduct matrix itself
  LMOPT_TOLERANCE_FLOOR = 0x2,   // sweep tolerances are at least tolerance_floor
};

// The linear-model interface of a levelized design: row readers, the
// crossproduct, factor and result slots, and the head of the matrix cache.
typedef struct LinearModelMethods {
  MatrixCacheEntry *cache;       // first entry of the matrix cache, null when empty
  double *responses;             // the current row's responses
  int32_t response_count;
  int32_t design_width;          // p: design columns in the crossproduct matrix
  int32_t *column_map;           // optional position of each design column (negative: left out)
  void *response_reader_data;    // third argument of read_responses
  void *weight_reader_data;      // third argument of read_weight
  uint8_t options;               // LMOPT_ bits
  uint8_t reserved[7];
  double tolerance_floor;
  double weight_threshold;       // a row whose weight is not above it enters with weight 0
  LevelizerReaderSlot read_responses;
  LevelizerReaderSlot read_weight;
  LevelizerMatrixSlot crossproducts;
  LevelizerMatrixSlot factor;
  LevelizerMatrixSlot coefficients;
  LevelizerMatrixSlot residual_sscp;
  LevelizerMatrixSlot response_sscp;
  LevelizerContrastSlot contrast;
} LinearModelMethods;

struct Levelizer {
  LevelizerHead *head;
  int32_t response_count;
  int32_t reserved0;
  VarEntry *responses;
  VarEntry *weights;             // with several, the row weight is their mean
  VarEntry *frequency;
  VarEntry *extra_analysis;
  VarEntry *extra_design;
  VarEntry *extra_analysis2;
  int32_t weight_count;
  int32_t reserved1;
  DesignSpec *design;
  LevelizeThreads *threads;
  int32_t max_level_count;
  int32_t reserved2;
  int32_t *row_levels;
  int32_t **response_level_slots;
  double *row_values;
  double *level_scratch;
  double **level_scores;
  LinearModelMethods methods;
  char **class_texts;
  void *owner;                   // the caller's own context
  int32_t threaded;
  int32_t use_class_view;
  LevelizerRowRoutine rewind;
  LevelizerRowRoutine next_row;
  LevelizerFieldsRoutine get_fields;
  LevelizerFilterRoutine filter;
  void *spare_callback;
  LevelizerRowRoutine design_row_hook;
  // Private to the levelization: the host status of a failed next-row
  // request or rewind of the current pass (0: none), so that a failed read
  // does not pass for the end of the data; a next_row callback of the
  // caller's own sets it too when its read fails.
  int32_t read_status;
  int32_t reserved3;
  int32_t *filter_flags;         // need flags handed to `filter`, one per class variable
  int64_t rows_used;             // rows that entered the crossproducts of the linear-model methods
  // Private: the rows handed in as records by the caller (levelizer_use_records), or null.
  LevelizeRecords *records;
  // Private: what read_design_row looked up for the rows before (their class
  // texts' levels and their effects' combinations), made on first use.
  LevelizeRowMemo *row_memo;
};

#ifdef __cplusplus
static_assert(sizeof(ClassVarSpec) == 160, "a class entry is 160 bytes");
static_assert(sizeof(VarEntry) == sizeof(ClassVarSpec), "a variable entry occupies a class entry's space");
static_assert(sizeof(EffectSpec) == 216, "an effect is 216 bytes");
#endif

#ifdef __cplusplus
}
#endif

#endif
