// Records of the constructed terms of a design: knots of spline terms,
// standardization of polynomial terms, and the tables of lookup terms.
#ifndef ORV_LEVELIZE_TERM_SPECS_H
#define ORV_LEVELIZE_TERM_SPECS_H

#include <stdint.h>

#include "frame/trees.h"
#include "levelize/levelizer.h"

#ifdef __cplusplus
extern "C" {
#endif

// Knot methods (KnotSpec.method).
enum {
  KNOT_EQUAL = 1,               // n knots equally spaced inside the observed range
  KNOT_EQUAL_ALT = 2,           // B-spline knots only, as KNOT_EQUAL
  KNOT_LIST = 3,                // the listed knots, within [min, max]
  KNOT_RANGE_FRACTIONS = 4,     // min + f range for each listed fraction
  KNOT_PERCENTILES = 5,         // percentiles of the (frequency-weighted) values
  KNOT_LIST_WITH_BOUNDARY = 6,  // B-spline knots only: the listed vector is the whole knot vector
};

struct KnotSpec {
  uint8_t natural;          // 1: restricted (natural) cubic basis
  uint8_t method;           // KNOT_ code
  uint8_t bspline;          // 1: B-spline basis, knots by compute_spline_knots
  uint8_t poly_part;        // 0 none; 1 the linear columns; 2 or more also a constant column
  uint8_t split;            // 1: one column here, the others to the following column-view terms
  uint8_t repeat_boundary;  // equal-spaced B-spline knots: 1 repeats the widened boundary
  uint8_t reserved0[2];
  int32_t knot_count;       // n
  int32_t total_knots;      // sum of the per-variable knot counts
  int32_t *knots_per_variable;
  int32_t *knot_count_log2; // B-splines: when set, n = 2^(value mod 32)
  int32_t degree;
  int32_t columns_per_variable;
  double *work;
  double *bspline_work;
  double *listed;           // listed knots or range fractions, ascending
  double **knot_vectors;    // per continuous member
  int32_t percentile_mode;  // 2: the k-th percentile at k/(n+1); otherwise `percents`
  int32_t reserved1;
  double *percents;         // 0 to 100, ascending
  double lower_bound;       // B-splines: optional outer limits (missing: none)
  double upper_bound;
};

// Standardization of polynomial members (PolySpec.standardize).
enum {
  POLY_SUBTRACT_LOCATION = 0x1,
  POLY_DIVIDE_BY_SCALE = 0x2,
};

struct PolySpec {
  uint8_t centring;        // 1 from moments, 2 from weighted moments, 3 from centre and half-range
  uint8_t standardize;     // POLY_ bits applied to the members before the monomials are formed
  uint8_t expand_members;  // 0: effect containment compares the term through its variables
  uint8_t reserved[5];
  double *locations;       // one per standardized variable, or null
  double *scales;
  // The monomials: columns 0 .. n-1 are the n variables; degree step i
  // (1 .. degree-1) appends, per variable k, the variable times each column
  // from start_index[(i-1) n + k] up to degree_ends[i - 1] - 1.
  int32_t degree;
  int32_t reserved1;
  int32_t *degree_ends;    // degree_ends[d - 1]: one past the last column of degree d
  int32_t *start_index;
  double *work;            // one per variable: the standardized values of the row
};

// A key node of a lookup tree: the tree links, the key row the node stands
// for, then key_count 32-bit levels (the key, at LOOKUP_KEY_OFFSET).
typedef struct LookupKeyNode {
  ZTreeNode links;
  int32_t row;
  int32_t count;   // rows that carried the key
  int32_t keys[1];
} LookupKeyNode;
#define LOOKUP_KEY_OFFSET 32

typedef struct LookupTable {
  uint32_t combination_count;  // distinct key combinations
  int32_t reserved;
  int32_t *cells;              // combination_count x position_count; value level + 1, 0 when empty
  void *tree;                  // root of the key tree, or null when a single key's level is the key index
} LookupTable;

struct LookupSpec {
  int32_t lag;
  int32_t key_count;
  int32_t *key_vars;           // class-variable indices of the keys
  int32_t value_var;           // class variable whose level is stored
  int32_t position_var;        // class variable that indexes positions
  int32_t position_count;
  int32_t selector_var;        // continuous variable choosing the zero table
  int32_t current_level;       // the current row's result: level, -1 failed, -2 before the lag
  uint8_t disabled;
  uint8_t reserved[3];
  LookupKeyNode *key_node;     // key buffer of the current row
  LookupTable table;
  LookupTable *zero_table;
  LookupTable *shared_table;
};

#ifdef __cplusplus
static_assert(__builtin_offsetof(LookupKeyNode, keys) == LOOKUP_KEY_OFFSET, "lookup keys follow the links");
#endif

#ifdef __cplusplus
}
#endif

#endif
