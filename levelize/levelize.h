// Levelization: completing a Levelizer request (levelize_design), reading
// its data row by row (read_design_row), and the routines around them that
// other subsystems call.
#ifndef ORV_LEVELIZE_LEVELIZE_H
#define ORV_LEVELIZE_LEVELIZE_H

#include <stdint.h>

#include "levelize/levelizer.h"

#ifdef __cplusplus
extern "C" {
#endif

// Results of levelize_design.
enum {
  LEVELIZE_OK = 0,
  LEVELIZE_EMPTY = 1,            // a class variable has no level, or a continuous variable no value
  LEVELIZE_BAD_REFERENCE = 2,    // a reference text is not a level (message 172/394)
  LEVELIZE_SECOND_PASS = 6,      // the second data pass failed
  LEVELIZE_READ_FAILED = 8,      // a read of the data source failed (reported; the step ends with 1012)
  LEVELIZE_HOST_FAILED = 12,     // a host service failed (reported; the step ends with 1012)
  LEVELIZE_NO_MEMORY = 16,       // memory ran out (reported; the step ends with 1016)
};

// Status bits of a design row (read_design_row).
enum {
  ROWFLAG_WEIGHT = 0x1,              // weight or frequency missing or not positive
  ROWFLAG_DESIGN_MISSING = 0x2,      // design information missing
  ROWFLAG_RESPONSE_MISSING = 0x4,    // a response (or a response's class level) missing
  ROWFLAG_UNKNOWN_LEVEL = 0x8,       // a class value that is not a level
  ROWFLAG_CONTINUOUS_MISSING = 0x10, // a continuous value missing
  ROWFLAG_EFFECT_MISSING = 0x20,     // an effect value or combination missing
  ROWFLAG_NO_MEMBER_LEVEL = 0x40,    // a multi-member term without a known member level
};

// Parts of release_levelizer_parts.
enum {
  RELEASE_LEVELS = 0x01,
  RELEASE_ROW_BUFFERS = 0x02,
  RELEASE_CALLBACKS = 0x04,
  RELEASE_CACHED = 0x08,
  RELEASE_SOURCE = 0x10,
  RELEASE_POOL = 0x20,
  RELEASE_THREADS = 0x40,
};

// Completes a Levelizer whose request part the caller filled: levels,
// reference levels, ranges, observed level combinations, second data pass,
// column counts, names, per-row buffers and row readers.  A LEVELIZE_ result.
int32_t levelize_design(Levelizer *lev);

// Turns the current row (made current by the Levelizer's next_row) into
// row_levels, row_values, class_texts, effect values and combinations, and
// the outputs that are not null (responses: response_count doubles; weight;
// frequency).  Returns the row's ROWFLAG_ bits (0: a complete row).
int32_t read_design_row(Levelizer *lev, double *responses, double *weight, double *frequency);

// The level index of a formatted value of `width` bytes (left-justified in
// place first unless keep_justification), or -1 when it is not a level.
int32_t find_level_index(LevelizerHead *head, ClassVarSpec *cls, char *text);

// Frees or resets parts of a Levelizer (RELEASE_ bits); 0.  A null Levelizer does nothing.
int32_t release_levelizer_parts(Levelizer *lev, int32_t flags);

// Whether every constructed term of an effect can be evaluated for the
// current row: 1, or 0 with ROWFLAG_DESIGN_MISSING | ROWFLAG_EFFECT_MISSING.
int32_t evaluate_effect_terms(int32_t *status, Levelizer *lev, DesignSpec *design, int32_t effect);
// Links each response that is also a class variable to its row_levels entry.
int32_t map_response_class_slots(Levelizer *lev);

// A failed read, rewind or row layout of a Levelizer's data source, or memory
// that ran out during one of its passes: the first one is kept in the
// Levelizer's read_status, reported, and ends the step (1016 when memory ran
// out, else 1012), so that it cannot pass for the end of the data.  A
// next_row or rewind callback of a caller's own calls it when its read fails.
void note_read_failure(Levelizer *lev, int32_t status);

// The row source layer.
int32_t get_row_fields(Levelizer *lev, const char *letters, ...);
int32_t next_row_from_reader(Levelizer *lev);
int32_t next_row_from_store(Levelizer *lev);
int32_t rewind_reader(Levelizer *lev);
int32_t rewind_row_store(Levelizer *lev);
int32_t count_reader_rows(HostReader *reader, int32_t reposition);
int32_t max_rows_over_groups(HostReader *reader);
int32_t effect_column_count(DesignSpec *design, int32_t effect);
int32_t setup_reader_fields(Levelizer *lev, HostPool *pool);

// Tree comparators of the levelization (key length in bytes, key offset).
int32_t compare_int_tuples(const void *a, const void *b, int32_t length, int32_t offset);
int32_t compare_padded_strings(const void *a, const void *b, int32_t length, int32_t offset);

// Pool forwarders of the levelization library.
void *pool_alloc_flags(HostPool *pool, int64_t size, uint32_t flags);
int32_t pool_free_block(HostPool *pool, void *block, int64_t a, int32_t b);

// The second data pass: 0, or 3 (knots), 4 (polynomial standardization), 5 (lookup tables).
int32_t design_second_pass(Levelizer *lev);

// Issues message 172/398 for every class variable with a single level; 0.
int32_t warn_single_level_class_vars(Levelizer *lev);

#ifdef __cplusplus
}
#endif

#endif
