/*
 * Host extensions loaded by name (kernel_load_extension), and the bound
 * formats of host_bind_formats.
 *
 * Every extension object starts with its HostObject header (release it with
 * host_release_object or object_release) followed by a table of operations.
 * The objects an extension makes (trees, associative arrays, formatters) are
 * records with an operation table as well; the module calls the operations
 * directly, so a call costs no more than a function call.
 *
 *   "zqeavl"  balanced (AVL) trees of caller-owned nodes
 *   "zqeaa"   associative arrays of fixed-length byte keys
 *   "zqefmt"  formats: formatter instances; formats are bound per variable
 *             by host_bind_formats
 *
 * All of these may be used from any thread; one tree, array or bound format
 * is used by one thread at a time.
 */
#ifndef ORV_HOST_EXTENSIONS_H
#define ORV_HOST_EXTENSIONS_H

#include "host/host_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* "zqeavl": balanced trees                                                  */
/* ------------------------------------------------------------------------ */

/* Key kinds of a tree's key description. */
#define AVL_KEY_BYTES 1   /* element_count bytes, compared as unsigned bytes */
#define AVL_KEY_DOUBLE 8  /* one double: missing values first (._ . .A-.Z), then numbers */
#define AVL_KEY_INT32 9   /* element_count signed 32-bit integers, compared in order */

/* The key description: four 32-bit values. */
typedef struct AvlKeyDescription {
  int32_t element_count; /* bytes (kind 1), 1 (kind 8) or integers (kind 9) */
  int32_t key_position;  /* byte offset of the key in a node */
  int32_t key_kind;      /* AVL_KEY_ */
  int32_t reserved;      /* 1 at every call site; not read */
} AvlKeyDescription;

/* A node store a tree may carry (the trees of this host never carry one;
 * the field exists so that callers can empty a tree the documented way). */
typedef struct AvlNodeStore AvlNodeStore;
typedef struct AvlNodeStoreOps {
  void (*reset)(AvlNodeStore *store, int32_t a, int32_t b);
  void (*release)(AvlNodeStore *store);
} AvlNodeStoreOps;
struct AvlNodeStore {
  const AvlNodeStoreOps *ops;
};

/* Nodes belong to the caller and start with two pointer-sized words that the
 * tree uses (the node must be 8-byte aligned); the key lies at key_position.
 * A node is in at most one tree at a time. */
typedef struct AvlTree AvlTree;
typedef struct AvlTreeOps {
  /* Inserts node; returns the node already holding an equal key (the tree is
   * then unchanged) or node itself.  root is the tree's root field. */
  void *(*insert)(AvlTree *tree, void **root, void *node);
  /* The node whose key equals the key at `key` (a key laid out as in a node,
   * without the node around it), or null. */
  void *(*find)(AvlTree *tree, const void *key);
  /* In-order walk: the first node (null when empty), then the successor of a
   * node (null after the last).  The tree must not change during a walk. */
  void *(*first)(AvlTree *tree, void **root);
  void *(*next)(AvlTree *tree, void *node);
  /* Frees the tree record; the nodes stay the caller's. */
  void (*destroy)(AvlTree *tree);
} AvlTreeOps;
struct AvlTree {
  const AvlTreeOps *ops;
  void *root;             /* null when empty; clearing it empties the tree */
  AvlNodeStore *attached; /* always null here */
  AvlKeyDescription key;
};

typedef struct AvlExtension AvlExtension;
typedef struct AvlExtensionOps {
  /* A new empty tree, or null for a key description it cannot serve
   * (unknown kind, element count below 1, kind 8 with a count other than 1,
   * negative position) or when memory is short. */
  AvlTree *(*create_tree)(AvlExtension *extension, const AvlKeyDescription *key);
} AvlExtensionOps;
struct AvlExtension {
  HostObject object;
  const AvlExtensionOps *ops;
};

/* ------------------------------------------------------------------------ */
/* "zqeaa": associative arrays                                               */
/* ------------------------------------------------------------------------ */

typedef struct AssocParams {
  int32_t value_size; /* bytes of a value (4 at every call site) */
  int32_t key_length; /* bytes of every key */
  int32_t a;          /* 12; not read */
  int32_t b;          /* 2; not read */
  int32_t c;          /* 5; not read */
  int32_t reserved;
  int64_t memory;     /* the memory setting; not read */
} AssocParams;

typedef struct AssocArray AssocArray;
typedef struct AssocArrayOps {
  /* Stores value_size bytes from value under the key (a key already present
   * takes the new value).  0, or a negative status (key length other than
   * the array's, no memory). */
  int32_t (*add)(AssocArray *array, const void *value, const void *key, int32_t key_length);
  /* 0 and *value = the address of the stored value when the key is present;
   * HOSTST_NV_NOT_FOUND when it is not; another negative status on misuse.
   * The address stays valid until the array is released. */
  int32_t (*find)(AssocArray *array, const void *key, int32_t key_length, void **value);
  void (*release)(AssocArray *array);
} AssocArrayOps;
struct AssocArray {
  const AssocArrayOps *ops;
  int64_t count; /* keys held */
};

typedef struct AssocExtension AssocExtension;
typedef struct AssocExtensionOps {
  /* A new empty array, or null for a value size or key length below 1, or
   * when memory is short. */
  AssocArray *(*create)(AssocExtension *extension, const AssocParams *params);
} AssocExtensionOps;
struct AssocExtension {
  HostObject object;
  const AssocExtensionOps *ops;
};

/* ------------------------------------------------------------------------ */
/* "zqefmt": formats                                                         */
/* ------------------------------------------------------------------------ */

#define FORMAT_TEXT_8BIT 1  /* 8-bit text in the session encoding (UTF-8) */
#define FORMAT_TEXT_UTF16 2 /* UTF-16 text; the formats of this host never use it */

/* A variable's format bound by host_bind_formats.  The caller sets width,
 * decimals, input, input_length, output and output_capacity, then calls
 * format(bound, 0): the formatted text (exactly `width` characters, blank
 * padded; numbers right-aligned, characters left-aligned) goes to output
 * and its length to output_length.  A numeric variable's input is the
 * address of a double (input_length 8); a character variable's input is
 * its bytes.  The result is 0, or a negative status with output_length 0
 * (no output area, width below 1).  A width above output_capacity is cut
 * to the capacity. */
typedef struct BoundFormat BoundFormat;
typedef int32_t (*BoundFormatRoutine)(BoundFormat *format, int32_t zero);
struct BoundFormat {
  int32_t width;           /* output width; preset to the variable's formatted width */
  int32_t decimals;        /* preset to the variable's format decimals */
  const void *input;
  int32_t input_length;
  int32_t input_kind;      /* FORMAT_TEXT_8BIT */
  void *output;
  int32_t output_capacity;
  int32_t output_length;
  int32_t output_kind;     /* FORMAT_TEXT_8BIT */
  int32_t var_type;        /* VAR_TYPE_NUMERIC or VAR_TYPE_CHARACTER */
  BoundFormatRoutine format;
  HostObject *attached;    /* release it (object_release) when done with the binding */
  void *host_private;
};

typedef struct Formatter Formatter;
typedef struct FormatterOps {
  /* 0 for the session encoding of host_session_encoding; a negative status otherwise. */
  int32_t (*set_encoding)(Formatter *formatter, int32_t encoding);
} FormatterOps;
struct Formatter {
  HostObject object; /* released with object_release */
  const FormatterOps *ops;
  int32_t encoding;
};

typedef struct FormatExtension FormatExtension;
typedef struct FormatExtensionOps {
  Formatter *(*make_formatter)(FormatExtension *extension);
} FormatExtensionOps;
struct FormatExtension {
  HostObject object;
  const FormatExtensionOps *ops;
};

/* ------------------------------------------------------------------------ */
/* "zqlev": the levelization extension of the in-memory observation store   */
/* ------------------------------------------------------------------------ */
/*
 * A levelizer reads the observations of one BY group through the caller's
 * observation reader (records of record_bytes bytes), finds the levels of
 * its classification variables and of the effects of its named designs, and
 * then replays the observations: for each one the designs' status words, the
 * variables' current values and levels and the effects' current levels.
 * A level is one formatted value (see LevFormatPoolView), as the summary
 * engine's levels are; its raw value is that of its first observation.
 * Levels are numbered from 0 in the order letter's order ('I' by raw value,
 * missing values first; 'D' by first appearance; 'M' by the formatted text
 * without surrounding blanks, then by raw value, except for unformatted
 * numeric variables, which go by raw value); an effect's levels are the
 * observed combinations of its variables' levels in lexicographic order.
 */

#define LEV_ROLE_CLASS 0
#define LEV_ROLE_1 1
#define LEV_ROLE_ANALYSIS 2
#define LEV_ROLE_WEIGHT 5
#define LEV_ROLE_FREQ 6

#define LEVVAR_WEIGHTED 0x1u
#define LEVVAR_DESIGN 0x8u
#define LEVVAR_FREQ 0x100u

/* Bits of a design's status word that leave the observation out: 0x1 a
 * weight missing or not positive, 0x20 a missing value of an effect's
 * variable that forms no level, 0x100 a frequency missing or below 1. */
#define LEV_ROW_EXCLUDED 0x121u

#define LEV_STATUS_NO_MEMORY ((int32_t)0x827FF001)
#define LEV_STATUS_UNAVAILABLE ((int32_t)0x827FF003)
#define LEV_STATUS_REJECTED ((int32_t)0x827FF005)

/* What the extension reads of the format pool handed in at creation
 * (LevelizerParams.format_pool, the module's format pool of the
 * classification variables): the variables it covers and the data set they
 * belong to.  A classification variable the pool lists has its levels told
 * apart by its formatted values; without a pool, by its raw values. */
typedef struct LevFormatPoolView {
  int64_t session_cei;
  int32_t copy_count;
  int32_t var_count;        /* 12 */
  int32_t max_width;
  int32_t max_raw;
  int32_t *types;
  int32_t *out_widths;
  int32_t *format_widths;
  int32_t *decimals;
  int32_t *var_numbers;     /* 56: var_count variable numbers */
  HostReader *reader;       /* 64: the data set */
} LevFormatPoolView;

/* The creation request. */
typedef struct LevelizerParams {
  int32_t magic;          /* 0: 77 */
  int32_t one_a;          /* 4: 1 */
  int32_t one_b;          /* 8: 1 */
  int32_t reserved0;
  int64_t hundred;        /* 16: 100 */
  int32_t one_c;          /* 24: 1 */
  int32_t reserved1;
  double singularity;     /* 32 */
  int64_t record_bytes;   /* 40 */
  uint8_t flags[4];       /* 48: 1, 1, 1, 1 */
  uint8_t reserved2[4];
  int64_t zero;           /* 56 */
  void *owner;            /* 64: the store */
  void *format_pool;      /* 72 */
  void *format_member;    /* 80 */
  int64_t zero2[2];       /* 88, 96 */
} LevelizerParams;

/* One registered variable (888 bytes). */
typedef struct LevVarSpec {
  int32_t role;             /* 0: LEV_ROLE_ */
  int32_t zero0;            /* 4 */
  uint8_t reserved0[8];
  int32_t order_letter;     /* 16: 'I', 'D' or 'M' */
  int32_t var_type;         /* 20: 1 numeric, 2 character */
  int32_t var_number;       /* 24 */
  int32_t reserved1;
  int32_t formatted_width;  /* 32: classification kinds */
  int32_t value_width;      /* 36: 8, or the character length */
  int32_t missing_levels;   /* 40: missing values form a level */
  int32_t level_flag;       /* 44 */
  int32_t zero1;            /* 48 */
  int32_t name_length;      /* 52 */
  int32_t format_length;    /* 56 */
  uint8_t reserved2[24];
  int16_t format_width;     /* 84 */
  int16_t format_decimals;  /* 86 */
  int32_t record_offset;    /* 88: offset of the value in an observation record */
  int32_t minus_one[2];     /* 92, 96 */
  uint8_t classification;   /* 100 */
  uint8_t has_format;       /* 101 */
  char name[770];           /* 102 */
  const char *format_text;  /* 872 */
  uint8_t reserved3[8];
} LevVarSpec;

/* A named design. */
typedef struct LevDesignRecord {
  const char16_t *name;     /* 0 */
  int32_t name_length;      /* 8 */
  uint8_t flags12;          /* 12 */
  uint8_t flags13;          /* 13 */
  uint8_t reserved0[7];
  uint8_t one21;            /* 21 */
  uint8_t reserved1[2];
  void *weight_var;         /* 24: a variable record, or null */
  void *freq_var;           /* 32 */
  uint8_t reserved2[16];
  void **analysis_vars;     /* 56 */
  int32_t analysis_count;   /* 64 */
  uint8_t one68;            /* 68 */
  uint8_t reserved3[3];
} LevDesignRecord;

/* The variable record the levelizer hands out. */
typedef struct LevVariable {
  uint8_t host0[72];
  uint32_t flags;           /* 72: LEVVAR_ bits the caller may OR in */
  uint32_t host_pad;        /* 76 */
  /* 80: after a pass, a classification variable's level texts: level_count
   * texts of level_text_width bytes, blank-padded, in level order (the
   * variable's formatted values, as the summary engine forms its levels). */
  const char *level_texts;
  int32_t level_count;      /* 88 */
  int32_t level_text_width; /* 92 */
  uint8_t host1[808];
  double value;             /* 904: the current observation's value */
  int32_t level;            /* 912: its level, negative for a missing value without a level */
  uint8_t host2[12];
  uint8_t control_missing;  /* 928: the current control row's value is missing */
  uint8_t host3[7];
} LevVariable;

/* An effect's level information and the effect. */
typedef struct LevLevelInfo {
  uint8_t host0[44];
  int32_t level_count;      /* 44 */
  uint8_t host1[16];
  int32_t current_level;    /* 64 */
  int32_t reserved;
} LevLevelInfo;
typedef struct LevEffect {
  uint8_t host0[16];
  LevLevelInfo *levels;     /* 16 */
} LevEffect;

/* A design handle: the status word of the observation last evaluated. */
typedef struct LevDesign {
  uint8_t host0[120];
  uint32_t status;          /* 120 */
  uint32_t reserved;
} LevDesign;

/* The caller's observation reader: (ignored, records, in/out count, maximum,
 * stride) -> 0 when the buffer is full, 1 at the end of the group; a
 * negative count on entry asks for the group from its first row. */
typedef int32_t (*LevObservationReader)(void *unused, void *records, int64_t *count, const int64_t *max_rows,
                                        int64_t stride);
typedef struct LevReaderRecord {
  LevObservationReader read; /* set by the caller */
} LevReaderRecord;

typedef struct Levelizer Levelizer_;
/* Operation slots of a levelizer (the table at its byte offset 16). */
enum {
  LEVOP_QUERY = 0, LEVOP_RELEASE = 1, LEVOP_RESET_GROUP = 2, LEVOP_ADD_VARIABLE = 4, LEVOP_END_VARIABLES = 6,
  LEVOP_VARIABLE = 7, LEVOP_CREATE_DESIGN = 8, LEVOP_ADD_EFFECT = 9, LEVOP_FINISH_DESIGN = 10, LEVOP_RUN_PASS = 11,
  LEVOP_BEGIN_PASS = 12, LEVOP_ADD_RECORDS = 13, LEVOP_END_PASS = 20, LEVOP_EFFECT_ROWS = 21,
  LEVOP_VARIABLE_ROWS = 22, LEVOP_DESIGN_ROWS = 23,
  LEVOP_REWIND = 14, LEVOP_NEXT_ROW = 15, LEVOP_EVALUATE_ROW = 16, LEVOP_DESIGN_ROLE_VARIABLE = 17,
  LEVOP_MAP_VALUE = 18, LEVOP_ROLE_VARIABLE = 19, LEVOP_EFFECT_LEVEL = 25, LEVOP_FIND_EFFECT = 26,
  LEVOP_SLOT_COUNT = 27
};
typedef struct LevOps {
  int32_t (*query)(void *lev, int32_t code, void **out, int32_t zero);                    /* 0 */
  void (*release)(void **lev);                                                            /* 1 */
  void (*reset_group)(void *lev);                                                         /* 2 */
  void *unused3;
  int32_t (*add_variable)(void *lev, const LevVarSpec *spec);                             /* 4 */
  void *unused5;
  int32_t (*end_variables)(void *lev);                                                    /* 6 */
  LevVariable *(*variable)(void *lev, int32_t a, int32_t b, int32_t var_number);          /* 7 */
  LevDesign *(*create_design)(void *lev, const LevDesignRecord *record);                  /* 8 */
  int32_t (*add_effect)(void *lev, LevDesign *design, const void *effect_record);         /* 9 */
  int32_t (*finish_design)(void *lev, LevDesign *design);                                 /* 10 */
  int32_t (*run_pass)(void *lev);                                                         /* 11 */
  /* The pass with the rows handed in rather than read through the reader:
   * begin_pass (rows: how many the group may have, 0 when not known), then
   * add_records with the group's rows in order (count records of
   * record_bytes, stride bytes apart), then end_pass; a replay past MEMSIZE
   * reads the rows again through the reader. */
  int32_t (*begin_pass)(void *lev, int64_t rows);                                         /* 12 */
  int32_t (*add_records)(void *lev, const void *records, int64_t count, int64_t stride);  /* 13 */
  void (*rewind)(void *lev);                                                              /* 14 */
  int32_t (*next_row)(void *lev);                                                         /* 15 */
  int32_t (*evaluate_row)(void *lev, LevDesign *design);                                  /* 16 */
  LevVariable *(*design_role_variable)(void *lev, LevDesign *design, int32_t role, int32_t zero); /* 17 */
  int32_t (*map_value)(void *lev, LevVariable *variable);                                 /* 18 */
  LevVariable *(*role_variable)(void *lev, int32_t zero, int32_t role, int32_t index);    /* 19 */
  int32_t (*end_pass)(void *lev);                                                         /* 20 */
  /* Rows [first, first + count) of the pass in bulk, what evaluate_row and
   * next_row give row by row: an effect's levels, a variable's values and
   * levels (either array may be null), a design's status words.  -1 past
   * MEMSIZE, where the rows are not kept. */
  int32_t (*effect_rows)(void *lev, LevEffect *effect, int64_t first, int64_t count, int32_t *levels); /* 21 */
  int32_t (*variable_rows)(void *lev, LevVariable *variable, int64_t first, int64_t count, double *values,
                           int32_t *levels);                                              /* 22 */
  int32_t (*design_rows)(void *lev, LevDesign *design, int64_t first, int64_t count, uint32_t *status); /* 23 */
  void *unused24;
  int32_t (*effect_level)(void *lev, LevDesign *design, void *work, LevLevelInfo *info);  /* 25 */
  LevEffect *(*find_effect)(void *lev, LevDesign *design, const char16_t *name, int32_t length); /* 26 */
} LevOps;

/* The levelizer object. */
typedef struct LevelizerObject {
  HostObject object;          /* 0 */
  void *host;                 /* 8 */
  const LevOps *ops;          /* 16 */
  LevReaderRecord *reader;    /* 24 */
} LevelizerObject;

/* The extension object: slot 2 unloads, slot 10 creates a levelizer. */
typedef struct LevExtensionOps {
  void *unused0, *unused1;
  void (*unload)(void *extension);                                                         /* 2 */
  void *unused3, *unused4, *unused5, *unused6, *unused7, *unused8, *unused9;
  LevelizerObject *(*create_levelizer)(void *extension, const LevelizerParams *params, int32_t zero); /* 10 */
} LevExtensionOps;
typedef struct LevExtension {
  HostObject object;
  const LevExtensionOps *ops;
} LevExtension;

#ifdef __cplusplus
}
#endif

#endif
