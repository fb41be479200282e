// Small list routines of the set-up: de-duplication and sorting of variable
// numbers and of quantile fractions, and the length of a C text.
#ifndef ORV_FRAME_INT_LISTS_H
#define ORV_FRAME_INT_LISTS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Removes later repeats in place, keeping the first occurrences in their
// order; returns the new count (0 for an empty or negative count), or -1
// after message (625, 60) when its scratch block cannot be had.
int32_t remove_duplicate_ints(int32_t *values, int32_t count);

// Sorts ascending and removes repeats in place; the new count, or -1 after
// message (625, 60).
int32_t sort_unique_ints(int32_t *values, int32_t count);

// Divides each value above 1 by 100, sorts ascending and removes repeats in
// place; the new count, or -1 after message (625, 60).
int32_t sort_unique_percentiles(double *values, int32_t count);

// The length of a NUL-terminated text; 0 for null.
int32_t c_string_length(const char *text);

#ifdef __cplusplus
}
#endif

#endif
