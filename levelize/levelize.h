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

// ---------------------------------------------------------------------------
// Rows handed in as records
//
// A caller that reads its data itself (in blocks, on several threads) hands
// the rows of a group to the Levelizer as fixed-width records instead of
// letting it read them through its row callbacks; levelize_design then
// levelizes those rows.  A record holds the raw value of every class
// variable (8 bytes for a numeric one, the descriptor's length for a
// character one) and the doubles of the responses, weights and frequency at
// the offsets of the layout.  Only designs of class variables and effects
// that keep missing values (DESIGN5_KEEP_MISSING, every row counts) take
// records: no continuous variables, constructed terms or coded columns.
//
// While the rows fit within the memory setting the Levelizer keeps of each
// row its levels and the layout's doubles, which read_kept_* hand out in
// bulk; past it nothing is kept, and a pass over the rows reads them again
// through the layout's reader (the Levelizer's default next_row, rewind and
// get_fields for records), a row at a time through read_design_row.

typedef struct FormatPool FormatPool;

// The caller's reader of the group's records: (ignored, records, in/out
// count, maximum, stride) -> 0 when the buffer is full, 1 at the end of the
// group; a negative count on entry asks for the group from its first row.
typedef int32_t (*LevelizerRecordReader)(void *unused, void *records, int64_t *count, const int64_t *max_rows,
                                         int64_t stride);

typedef struct LevelizerRecordLayout {
  int64_t record_bytes;
  const int32_t *class_offsets;     // per class variable, where its raw value is
  const int32_t *response_offsets;  // per response, where its double is (null without responses)
  const int32_t *weight_offsets;    // per weight variable (null without weights)
  int32_t frequency_offset;         // -1 without a frequency variable
  int32_t reserved;
  FormatPool *format_pool;          // formats the class variables' values
  const int32_t *format_slots;      // per class variable, its variable in the format pool
  LevelizerRecordReader reader;     // reads the group's records again
} LevelizerRecordLayout;

// Kinds of the doubles read_kept_values hands out.
enum {
  KEPT_RESPONSE = 1,
  KEPT_WEIGHT = 2,
  KEPT_FREQUENCY = 3,
};

// Makes the Levelizer take its rows as records of this layout (copied); 0,
// LEVELIZE_HOST_FAILED for a design records cannot serve (reported as an
// internal error), or LEVELIZE_NO_MEMORY.
int32_t levelizer_use_records(Levelizer *lev, const LevelizerRecordLayout *layout);
// Sets the reader through which the rows are read again.
void levelizer_set_record_reader(Levelizer *lev, LevelizerRecordReader reader);
// Starts the rows of a group (the previous group's are forgotten) and
// decides, as the levelization pass does, whether they are numbered on the
// host's threads.  0, or a LEVELIZE_ result.
int32_t levelizer_begin_records(Levelizer *lev);
// Hands in the group's next `count` records, `stride` bytes apart; 0, or
// LEVELIZE_NO_MEMORY.
int32_t levelizer_add_records(Levelizer *lev, const void *records, int64_t count, int64_t stride);
// Forgets the group's rows (what was kept of them, and their values); the
// levels stay.
void levelizer_end_records(Levelizer *lev);
// The rows handed in since levelizer_begin_records, and whether they are kept.
int64_t levelizer_record_count(const Levelizer *lev);
int32_t levelizer_records_kept(const Levelizer *lev);
// Rows [first, first + count) of the kept rows of a levelized Levelizer, as
// read_design_row gives them row by row: class variable k's level (-1 when
// the value is no level); effect e's combination (observed_count when the
// row's levels are no observed combination); a double of the layout (kind
// and index).  0, or -1 when the rows are not kept or out of range.
int32_t read_kept_levels(const Levelizer *lev, int32_t k, int64_t first, int64_t count, int32_t *levels);
int32_t read_kept_combinations(const Levelizer *lev, int32_t e, int64_t first, int64_t count, int32_t *combinations);
int32_t read_kept_values(const Levelizer *lev, int32_t kind, int32_t index, int64_t first, int64_t count,
                         double *values);
// The default callbacks of a Levelizer that takes records: the rows read
// again through the layout's reader, and their fields.
int32_t rewind_records(Levelizer *lev);
int32_t next_row_from_records(Levelizer *lev);
int32_t get_record_fields(Levelizer *lev, const char *letters, ...);

#ifdef __cplusplus
}
#endif

#endif
