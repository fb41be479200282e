/*
 * Records exchanged between the ORVANTIS module and the QUM host.
 *
 * Everything here is a plain C record: the module and the host are built
 * separately (the module is a shared library the host loads by name), so the
 * layouts are fixed.  Records whose layout the host reads byte for byte carry
 * static size and offset checks in host_api.cpp and in the unit tests.
 */
#ifndef ORV_HOST_TYPES_H
#define ORV_HOST_TYPES_H

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>
#include <setjmp.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Status words                                                              */
/* ------------------------------------------------------------------------ */

/* A host status word is a negative 32-bit value: message group in bits 11
 * to 21, message number in bits 0 to 10.  Zero and positive values are
 * successes (a few methods give a positive value of their own meaning). */
#define HOST_STATUS(group, number) \
  ((int32_t)(0x80000000u | (((uint32_t)(group) & 0x7FFu) << 11) | ((uint32_t)(number) & 0x7FFu)))
#define HOST_STATUS_GROUP(st) ((int32_t)((((uint32_t)(st)) >> 11) & 0x7FFu))
#define HOST_STATUS_NUMBER(st) ((int32_t)(((uint32_t)(st)) & 0x7FFu))

#define HOSTST_NO_METHOD ((int32_t)0x80008001u)      /* group 16, number 1 */
#define HOSTST_NO_CELL 336108                         /* summary_find_cell: no such cell */
#define HOSTST_NV_NOT_FOUND ((int32_t)0x803fc26au)   /* name/value key absent */
#define HOSTST_WRONG_TYPE ((int32_t)0x803fc264u)     /* name/value entry of another type */
#define HOSTST_NOT_AVAILABLE ((int32_t)0x803fc009u)  /* service or object not available */
#define HOSTST_NULL_POINTER ((int32_t)0x803fc00bu)   /* a needed block could not be had */
#define HOSTST_FAILED ((int32_t)0x803fc001u)         /* generic host failure */
#define HOST_STATUS_BENIGN_GROUP 63
#define HOST_STATUS_BENIGN_NUMBER 53
#define HOSTST_NO_VARIABLE HOST_STATUS(63, 116)      /* variable number not in the data set */
#define HOSTST_GROUP_READ_FAILED HOST_STATUS(63, 40)  /* a BY group could not be read */
/* summary_run: the cells of the crossings limited by ARGKEY_CELLS_LIMIT would pass it */
#define HOSTST_CELLS_PAST_LIMIT HOST_STATUS(164, 23)
/* The status of a next-row request (REQ_NEXT_ROW) when the BY group has no
 * further row: the end of the data.  Any other nonzero status of that
 * request is a failed read. */
#define HOSTST_END_OF_GROUP HOST_STATUS(212, 100)

/* ------------------------------------------------------------------------ */
/* Missing values                                                            */
/* ------------------------------------------------------------------------ */

/* A missing value is a NaN whose bits 48 to 63 are all ones, bits 40 to 47
 * hold its kind and bits 0 to 39 are zero.  Kinds: the ordinary missing value
 * ".", the underscore missing value "._", and the letters ".A" to ".Z" (the
 * one's complement of the upper-case letter); ".I" and ".M" stand for plus
 * and minus infinity. */
#define MISSING_CODE_STD 0xD1u
#define MISSING_CODE_UNDERSCORE 0xD2u
#define MISSING_CODE_LETTER(ch) ((uint8_t)~(uint8_t)(ch))
#define HOST_MISSING_BITS(code) (0xFFFF000000000000ull | ((uint64_t)(uint8_t)(code) << 40))

/* ------------------------------------------------------------------------ */
/* Opaque host handles                                                       */
/* ------------------------------------------------------------------------ */

typedef struct HostTask HostTask;               /* HostTaskHandle: a task (step) of the host */
typedef HostTask *HostTaskHandle;
typedef struct HostString *HostStringHandle;    /* a text handle */
typedef struct HostStrPool HostStrPool;         /* a string pool */
typedef struct HostMacroTable HostMacroTable;   /* macro symbol table of a task */
typedef struct UtilityFile UtilityFile;         /* a scratch file */
typedef struct HostEvent HostEvent;
typedef struct HostThread HostThread;
typedef struct HostKernel HostKernel;
typedef struct HostObject HostObject;
typedef struct HostClass HostClass;
typedef struct HostDataRef *DataReference;     /* the data of a bound output table (graphs) */

/* ------------------------------------------------------------------------ */
/* Memory pools                                                              */
/* ------------------------------------------------------------------------ */

/* Allocation flags.  Bit 0x2 asks for a zero-filled block; the other bits are
 * accepted and ignored (0x3006, 0x3004, 0x2006, 0x2004, 0x1006 are the words
 * the module passes).  Kernel pools take 0x80000000 or 0 and always zero-fill. */
#define POOL_ZERO_FILL 0x2u

typedef struct HostPool HostPool;
typedef struct HostPoolOps {
  void *(*alloc)(HostPool *pool, size_t bytes, uint32_t flags); /* null when exhausted */
  void (*free)(HostPool *pool, void *block, int64_t a, int32_t b); /* (pool, block, -1 or 0, 4) */
  void (*destroy)(HostPool *pool);                              /* frees every block */
} HostPoolOps;
struct HostPool {
  const HostPoolOps *ops;
};

static inline void *host_pool_alloc(HostPool *pool, size_t bytes, uint32_t flags) {
  return pool->ops->alloc(pool, bytes, flags);
}
static inline void host_pool_free(HostPool *pool, void *block, int64_t a, int32_t b) {
  if (block) pool->ops->free(pool, block, a, b);
}

/* ------------------------------------------------------------------------ */
/* Procedure instance: per-step slots the host keeps for the module          */
/* ------------------------------------------------------------------------ */

typedef struct ProcedureInstance {
  HostStrPool *message_save_pool; /* the message-save pool of zmsgsav */
  void *statement_state;          /* the module's StatementState */
  void *proc_context;             /* the module's ProcContext of the step */
  void *user[5];
} ProcedureInstance;

/* ------------------------------------------------------------------------ */
/* Variables                                                                 */
/* ------------------------------------------------------------------------ */

#define VAR_TYPE_NUMERIC 1
#define VAR_TYPE_CHARACTER 2
#define VAR_NAME_MAX 32

/* The host's description of a variable: 192 bytes.  The name is blank-free
 * and NUL-terminated; the label text belongs to the host and lives as long as
 * the data set it describes. */
typedef struct VarDescriptor {
  int16_t name_length;        /* 0x00 */
  int16_t label_length;       /* 0x02: 0 = no label */
  uint8_t var_type;           /* 0x04: 1 numeric, 2 character */
  uint8_t reserved0[3];       /* 0x05 */
  int32_t var_number;         /* 0x08: 1-based number in its data set */
  int32_t length;             /* 0x0C: bytes of the stored value (8 for numbers) */
  int32_t raw_length;         /* 0x10: bytes of the raw value */
  int16_t formatted_width;    /* 0x14: width of the formatted value */
  int16_t format_decimals;    /* 0x16 */
  int16_t format_ind1;        /* 0x18: nonzero when a format is attached */
  int16_t format_ind2;        /* 0x1A: nonzero when a format is attached */
  int32_t binding_id;         /* 0x1C: format binding of host_bind_formats */
  void *bound_format;         /* 0x20 */
  const char *label;          /* 0x28 */
  char name[VAR_NAME_MAX + 1];    /* 0x30 */
  char format_name[VAR_NAME_MAX + 1]; /* 0x51: e.g. "BEST", "$CHAR", "" for default */
  uint8_t reserved1[2];       /* 0x72 */
  int16_t format_width;       /* 0x74: width given with the format (0 = default) */
  int16_t format_width_decimals; /* 0x76: decimals given with the format */
  void *host_private;         /* 0x78 */
  uint8_t reserved2[64];      /* 0x80 */
} VarDescriptor;

/* ------------------------------------------------------------------------ */
/* Data sets, readers and requests                                           */
/* ------------------------------------------------------------------------ */

typedef struct HostReader HostReader;
typedef HostReader HostDataSet; /* a data-set reference is its own reader */

#define REQ_REWIND_STORE 1
#define REQ_NEXT_ROW 11
#define REQFLAG_COUNT 0x40

/* The 80-byte request block of a reader. */
typedef struct HostRequest {
  HostReader *reader;   /* 0x00 */
  void *result;         /* 0x08: the row delivered */
  uint32_t flags;       /* 0x10: 0x40 = count successes and record failures */
  int32_t code;         /* 0x14: 11 next row, 1 rewind */
  int32_t status;       /* 0x18 */
  int32_t reserved0;
  void *reserved[6];    /* 0x20 */
} HostRequest;

typedef int32_t (*HostRequestRoutine)(HostRequest *request);
typedef struct HostReaderOps {
  HostRequestRoutine perform; /* performs a request */
} HostReaderOps;

#define READER_PROXIED 0x1u
#define READER_ALWAYS_FAIL 0x2u /* end reached: every request fails */

/* What the module sees of a reader; the host keeps the rest behind it. */
struct HostReader {
  const HostReaderOps *ops;  /* routine table; the first performs a request */
  void *current_row;         /* null when no row is current */
  int32_t last_status;
  uint32_t flags;            /* READER_PROXIED, READER_ALWAYS_FAIL */
  void *proxied_result;      /* row of a proxied request, or null */
  int64_t success_count;     /* successful requests */
  void *host_private;
};

/* Rows of a data set in columns (host_read_group_blocks): per column, in the
 * order asked for, `rows` doubles for a numeric variable (numbers[k]; texts[k]
 * null) or `rows` values of lengths[k] blank-padded bytes for a character
 * variable (texts[k]; numbers[k] null). */
typedef struct HostRowBlock {
  int32_t rows;
  int32_t columns;
  const double *const *numbers;
  const char *const *texts;
  const int32_t *lengths;
  int32_t slot; /* the block's buffer: two blocks read at one time never share
                   one; below HOST_BLOCK_SLOTS */
} HostRowBlock;
#define HOST_BLOCK_SLOTS 64
/* Receives the blocks of host_read_group_blocks; nonzero stops the reading. */
typedef int32_t (*HostBlockConsumer)(void *context, const HostRowBlock *block);
/* One share of host_run_ranges' work: the items [begin, end). */
typedef void (*HostRangeWork)(void *context, int64_t begin, int64_t end);

/* Attribute codes of host_dataset_attr. */
#define DSATTR_ROWS_INT32 2   /* int32: rows that can be read */
#define DSATTR_USABLE 23      /* int32: at least 1 when the data set has variables and rows to use */
#define DSATTR_NOBS_INT64 3   /* int64: observation count, < 1 when unknown */
#define DSATTR_VAR_NAME 81    /* given a variable's handle: int16 length + name */
#define DSATTR_NVARS 95       /* int32 */
#define DSATTR_NOBS 97        /* int32 */
#define DSATTR_NAME 166       /* struct { int16 length; const char *text; } */

typedef struct DsNameAttr {
  int16_t length;
  const char *text;
} DsNameAttr;

/* Reposition codes. */
#define REPOS_GROUP_START 'B'  /* first row of the current BY group */
#define REPOS_GROUP_RESTART 'b' /* back to the start of the current BY group after a count */
#define REPOS_FIRST_GROUP 'F'  /* first BY group of the data set */
#define REPOS_FIRST_GROUP_RESTART 'f'

/* Row views and writers share a header so that host_release_row_view can
 * release either. */
#define VIEW_KIND_ROW 1
#define VIEW_KIND_WRITER 2
#define VIEW_DIRECT_FILL 0x1u

#define VALUE_KIND_FORMATTED 4
#define VALUE_KIND_RAW 8

typedef struct RowView RowView;
struct RowView {
  uint32_t kind;                 /* VIEW_KIND_ROW */
  uint32_t flags;                /* bit 0: fill through direct_fill */
  void (*direct_fill)(RowView *view);
  void *destination;             /* row buffer for direct_fill */
  void *source;                  /* current source row for direct_fill */
  void *host_private;
};

typedef struct DataSetWriter DataSetWriter;
struct DataSetWriter {
  uint32_t kind;                 /* VIEW_KIND_WRITER */
  uint32_t flags;
  int32_t (*direct_row)(DataSetWriter *writer); /* used instead of host_write_row when set */
  void *host_private;
};

/* ------------------------------------------------------------------------ */
/* Utility (scratch) files                                                   */
/* ------------------------------------------------------------------------ */

/* The attributes a caller passes to host_utilfile_create; the host reads
 * none of them (the pointer may be null): every utility file is a stream of
 * bytes in a temporary file that is gone when it is closed. */
typedef struct UtilityFileAttrs {
  char name[8];          /* 0:   eight blanks */
  uint8_t reserved0[74];
  char type[8];          /* 82:  "UTILITY " */
  uint8_t reserved1[30];
  uint32_t flags;        /* 120: 0x80000008 */
  uint8_t reserved2[88];
  int32_t option;        /* 212: 1 for replicate files */
  uint8_t reserved3[40];
} UtilityFileAttrs;      /* 256 bytes; the host reads none of it, a null pointer will do */

#define UTILFILE_SEEK_START_WRITE (-2)

/* ------------------------------------------------------------------------ */
/* Host sort                                                                 */
/* ------------------------------------------------------------------------ */

typedef int64_t (*HostSortRoutine)(void *request_part, int64_t x, int64_t y, int64_t z);

/* One key of a sort: byte offset, length, then the 16-bit values 1 and 1
 * (key kind and order as the host reads them), two zero bytes: 12 bytes. */
typedef struct SortKeySpec {
  uint32_t offset;
  uint16_t length;
  uint16_t kind;      /* 1: double key (missing values first); 2: bytes */
  uint16_t ascending; /* 1 ascending, 0 descending */
  uint16_t reserved;
} SortKeySpec;

/* A sort job for host_sort_run.  The host reads, and nothing else:
 *  - input: the utility file whose rows are sorted, read from its start
 *    (its read position is not used or changed);
 *  - output: the utility file the sorted rows are appended to (normally
 *    newly created);
 *  - row_length: bytes of a row (1 or more);
 *  - row_count: rows to sort (the first row_count rows of the input), or -1
 *    for every row of the input, whose size must then be a multiple of
 *    row_length; an input shorter than row_count rows is a failure;
 *  - key_count (1 to 64) keys at key_description, a SortKeySpec array (when
 *    key_description is null, key_spec is read in its place); a key must
 *    lie inside the row, and a double key (kind 1) is 8 bytes long;
 *  - engine_first and wrapper_thunk: when both are set, host_sort_run calls
 *    wrapper_thunk with (address of key_description, 0, 0, 0) once and
 *    expects it to reach host_sort_cb_slot5 with that address, which runs the
 *    sort; otherwise host_sort_run runs the sort itself.
 * The sort is stable: rows with equal keys keep their input order.  Double
 * keys order missing values first (._ . .A to .Z), then numbers; a key with
 * ascending 0 reverses its order.  Inputs larger than memory are sorted in
 * runs and merged.  mode, row_buffer, engine_second, second_thunk and the
 * routine slots are not read; host_sort_cb_slot6 to slot9 do nothing and
 * return 0.  The result is 0, or a negative status that is also stored in
 * status, after an ERROR naming the cause was written to the log. */
typedef struct SortRequest {
  HostSortRoutine engine_first;   /* 0x00 */
  HostSortRoutine engine_second;  /* 0x08 */
  void *wrapper_thunk;            /* 0x10 */
  void *second_thunk;             /* 0x18 */
  const void *key_description;    /* 0x20: SortKeySpec array */
  UtilityFile *input;             /* 0x28 */
  UtilityFile *output;            /* 0x30 */
  int32_t mode;                   /* 0x38 */
  int32_t status;                 /* 0x3C: the host's status word after a failure */
  const void *key_spec;           /* 0x40 */
  int64_t row_length;             /* 0x48 */
  int64_t row_count;              /* 0x50: -1 when the host counts them */
  int32_t key_count;              /* 0x58 */
  int32_t reserved0;
  void *row_buffer;               /* 0x60 */
  uint8_t reserved1[0xB0 - 0x68];
  HostSortRoutine routines[8];    /* 0xB0 */
  void *routine_thunks[8];        /* 0xF0 */
} SortRequest;

/* ------------------------------------------------------------------------ */
/* Co-moments of weights below the normal numbers (statistic 30)            */
/* ------------------------------------------------------------------------ */

/* Whether a part of n rows whose weights sum to W (at the engine's scale)
 * holds its co-moments of the weights below the normal numbers: two or more
 * rows whose weights' deviations, at most W, have squares within 2^53 of
 * the smallest normal number.  Those co-moments are then exact to no more
 * than n 2^-1073. */
static inline int host_weights_below_range(double n, double W) { return n >= 2 && W < 0x1p-484; }
/* What such a part's co-moments may lose when moved by a gap d: n 2^-1073
 * times d^2 in sum r^2, times d in sum r (w - mean w)... */
static inline double host_weights_moved_loss(double n, double d) {
  return n * 0x1p-1073 * (d * d + (d < 0 ? -d : d));
}
/* ...and whether that loss counts beside the terms `against` it adds to:
 * then the co-moment of the weights is lost (the engine gives statistic 30
 * as -infinity) and the variances formed from it with it. */
static inline int host_weights_loss_counts(double loss, double against) { return loss > 0x1p-60 * against; }

/* ------------------------------------------------------------------------ */
/* Order columns of the summary engine                                       */
/* ------------------------------------------------------------------------ */

/* One counted value of an order variable: the value, its row's weight and
 * the row's cell in the crossing's own numbering (20 bytes, 4-aligned). */
#pragma pack(push, 4)
typedef struct OrderValue {
  double value;
  double weight;
  uint32_t cell;
} OrderValue;
#pragma pack(pop)

/* The weighted distribution of an order variable in a selection of a
 * crossing (statistic 55 of an order set): every counted value of the
 * crossing's rows, ascending, in pages of 2^page_shift values (the last one
 * partly filled) held in memory, or, past the memory budget (MEMSIZE), as
 * OrderValue rows of a utility file.  A value belongs to the selection's
 * cell at listing position cell_of[value.cell] (from 0, the order of the
 * cell walk); a value whose cell is cell_count_all or more is of a row
 * outside the crossing (a crossing of fewer keys derived from it keeps the
 * values of both once).  `cell` is the listing position of the cell last
 * read.  The
 * record and what it points to stay valid until the engine runs again or
 * is reset. */
typedef struct OrderColumn {
  int64_t count;                      /* values */
  const OrderValue *const *pages;     /* null when the values are in `file` */
  UtilityFile *file;
  int32_t page_shift;
  uint32_t cell_count;                /* cells of the selection */
  const uint32_t *cell_of;            /* per crossing cell (cell_count_all of them) */
  uint32_t cell_count_all;            /* cells of the crossing */
  uint32_t cell;
} OrderColumn;

/* ------------------------------------------------------------------------ */
/* Host objects with numbered methods                                        */
/* ------------------------------------------------------------------------ */

/* One element of a method's argument array: 32 bytes. */
typedef struct MethodArg {
  uint16_t key;          /* 0x00: ARGKEY_ code, 0 for a positional argument */
  uint8_t type;          /* 0x02: ARGTYPE_ code */
  uint8_t reserved[5];   /* 0x03 */
  union {                /* 0x08: value slot */
    int16_t s;
    int32_t i;
    double d;
    void *p;
    HostObject *obj;
    HostStringHandle str;
    struct {
      int32_t first;     /* 0x08 */
      uint32_t second;   /* 0x0C: flag of a boolean, second integer of a pair */
    } w;
  } value;
  uint64_t length;       /* 0x10: length or element count */
  void *address;         /* 0x18: characters or elements */
} MethodArg;

typedef int64_t (*HostMethodRoutine)(HostObject *object, void *context, int32_t flags, int64_t count,
                                     MethodArg *args);

typedef struct HostOperation {
  HostMethodRoutine routine; /* 0x00 */
  void *reserved;            /* 0x08 */
  uint32_t flags;            /* 0x10 */
  uint32_t reserved2;
} HostOperation;

typedef struct HostMethodEntry HostMethodEntry;
struct HostMethodEntry {
  HostMethodEntry *next;       /* 0x00 */
  void *context;               /* 0x08 */
  const HostOperation *operation; /* 0x10 */
  uint32_t method_id;          /* 0x18 */
  uint32_t reserved;
};

struct HostClass {
  void *reserved0;                   /* 0x00 */
  const HostClass *parent;           /* 0x08 */
  HostMethodEntry **buckets;         /* 0x10 */
  void *reserved1;                   /* 0x18 */
  const HostOperation *set_options;  /* 0x20 */
  void *set_options_context;         /* 0x28 */
  const HostOperation *get_options;  /* 0x30 */
  void *get_options_context;         /* 0x38 */
  void *reserved2[2];                /* 0x40 */
  const HostOperation *release;      /* 0x50 */
  void *release_context;             /* 0x58 */
  void *reserved3[4];                /* 0x60 */
  uint32_t bucket_mask;              /* 0x80 */
  uint32_t reserved4;
  const char *name;                  /* 0x88: the host's own: package.class */
};

struct HostObject {
  const HostClass *cls; /* first word: the object's class */
};

/* ------------------------------------------------------------------------ */
/* Host kernel object                                                        */
/* ------------------------------------------------------------------------ */

typedef struct ThreadStart {
  int64_t (*routine)(void *argument);
  void *argument;
  void *reserved0;
  HostEvent *done_event; /* posted by the host when the thread has ended */
  uint32_t word;         /* 0x80000000 */
  uint8_t reserved[28];
} ThreadStart;

typedef struct HostEventOps {
  void (*release)(HostEvent *event);
  void (*reset)(HostEvent *event);
  void (*post)(HostEvent *event, int32_t status);
  int32_t (*test)(HostEvent *event, int32_t *status); /* low byte nonzero while posted */
} HostEventOps;
struct HostEvent {
  const HostEventOps *ops;
};

/* A thread's recovery point: the thread sets it itself, in a routine that is
 * still running when it is resumed there.  HOST_SET_RECOVERY_POINT answers 0
 * when it sets the point and the resume value when the thread comes back to
 * it through an abort handler. */
typedef struct HostRecoveryPoint {
  jmp_buf context;
} HostRecoveryPoint;
#define HOST_SET_RECOVERY_POINT(point) setjmp((point)->context)

/* The resume object an abort handler is handed: resume continues the calling
 * thread at the recovery point with the value (1 when the value is 0) and
 * does not return. */
typedef struct HostResume HostResume;
typedef struct HostResumeOps {
  void (*resume)(HostResume *resume, HostRecoveryPoint *point, int32_t value);
} HostResumeOps;
struct HostResume {
  const HostResumeOps *ops;
};

/* Abort handler: called on the aborted thread with (resume object, argument,
 * reason).  The host aborts a thread only when it waits (HostThreadOps.wait);
 * a handler that returns lets the wait go on. */
typedef int64_t (*HostAbortHandler)(void *resume, void *argument, int32_t reason, ...);

typedef struct HostThreadOps {
  void *(*add_abort_handler)(HostThread *thread, HostAbortHandler routine, void *argument, int32_t zero);
  void (*remove_abort_handler)(HostThread *thread, void *handle);
  int32_t (*control)(HostThread *thread, int32_t a, int32_t b);
  void (*release)(HostThread *thread);
  /* Waits until one (wait_all 0) or all of the objects are posted; the index
   * of the posted object, or count when none was; timeout -1 = no limit (ms). */
  int32_t (*wait)(HostThread *thread, int32_t count, HostEvent **objects, int32_t *index, uint8_t wait_all,
                  int32_t timeout);
} HostThreadOps;
struct HostThread {
  const HostThreadOps *ops;
  uint64_t words[8]; /* word 7 is a varying per-thread value */
};

typedef struct KernelLog KernelLog;
typedef struct KernelLogOps {
  int32_t (*format)(KernelLog *log, const char16_t *format, int32_t format_length, char16_t *buffer,
                    int32_t capacity, int32_t *length, va_list args);
  int32_t (*line)(KernelLog *log, int32_t level, const char16_t *format, int32_t format_length, va_list args);
  int32_t (*status)(KernelLog *log, int32_t level, int32_t status, va_list args);
} KernelLogOps;
struct KernelLog {
  const KernelLogOps *ops;
};

typedef struct KernelTranscoder KernelTranscoder;
typedef struct KernelTranscoderOps {
  /* 8-bit source to UTF-16; capacity and written are in bytes. */
  int32_t (*convert)(KernelTranscoder *converter, const char *source, int32_t source_length,
                     char16_t *destination, int32_t capacity, int32_t *written, int32_t zero);
} KernelTranscoderOps;
struct KernelTranscoder {
  const KernelTranscoderOps *ops;
};

/* National-language object: upper-casing of characters above 127. */
typedef struct KernelNls KernelNls;
typedef struct KernelNlsOps {
  char16_t (*upcase)(KernelNls *nls, char16_t ch);
  char16_t (*downcase)(KernelNls *nls, char16_t ch);
} KernelNlsOps;
struct KernelNls {
  const KernelNlsOps *ops;
};

/* Kernel system-query codes and the class words the module uses. */
#define KQUERY_TIME 16       /* class 0x10800000: two doubles; time = first - second (seconds) */
#define KQUERY_DATETIME 8    /* class 0x10000000: 25 64-bit words */
#define KQUERY_U32 33        /* class 0x10000000: one 32-bit value */
#define KQUERY_CPUINFO 16    /* class 0x10200000: 44 64-bit words; word 43 -> CpuIdentification */

/* Processor identification block that word 43 of the CPU record points at. */
typedef struct CpuIdentification {
  uint32_t status;        /* 0 when the rest is valid */
  uint32_t leaf1_eax;
  uint32_t leaf1_ebx;
  uint32_t leaf1_ecx;     /* bit 30: hardware random numbers (RDRAND) */
  uint32_t leaf1_edx;
  uint32_t leaf7_ebx;
  char vendor[16];
} CpuIdentification;

/* Name/value entry types. */
#define NV_TYPE_DOUBLE 2
#define NV_TYPE_INT64 3
#define NV_TYPE_TEXT 4

typedef struct HostKernelOps {
  HostPool *(*create_pool)(HostKernel *kernel, uint32_t flags, int32_t zero, const char *name);
  HostEvent *(*create_event)(HostKernel *kernel, const void *attributes32, int32_t a, int32_t b);
  HostThread *(*start_thread)(HostKernel *kernel, ThreadStart *start, int32_t a, int32_t b);
  HostThread *(*current_thread)(HostKernel *kernel);
  HostObject *(*load_extension)(HostKernel *kernel, const char16_t *name, int32_t length, int32_t zero);
  int32_t (*name_value_get)(HostKernel *kernel, const char16_t *key, int32_t key_length, int32_t type,
                            void *buffer, int64_t *size);
  int32_t (*name_value_set)(HostKernel *kernel, const char16_t *key, int32_t key_length, int32_t one,
                            int32_t type, const void *value, int64_t size, int32_t a, int32_t b);
  int32_t (*name_value_exists)(HostKernel *kernel, const char16_t *key, int32_t key_length);
  int32_t (*format_wide)(HostKernel *kernel, void *context2, const char16_t *format, int32_t format_length,
                         char16_t *buffer, int32_t capacity, int32_t *length, int32_t zero, va_list args);
  int32_t (*system_query)(int32_t code, void *record, uint32_t class_word);
} HostKernelOps;

struct HostKernel {
  const HostKernelOps *ops;
  KernelLog *log;                 /* may be null */
  KernelTranscoder *transcoder;
  KernelNls *nls;                 /* may be null */
  HostThread *fallback_thread;    /* may be null */
};

/* Extensions the host loads by name: each is a host object; the interface of
 * each is declared with the subsystem that uses it. */

#ifdef __cplusplus
}
#endif

#endif
