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

#ifdef __cplusplus
}
#endif

#endif
