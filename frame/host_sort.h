// Glue between the procedure and the host sort of a utility file
// (SortRequest): the thunks the host calls around the sort.
#ifndef ORV_FRAME_HOST_SORT_H
#define ORV_FRAME_HOST_SORT_H

#include <stdint.h>

#include "host/host_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Hands the sort job to the host's sort engine: makes the thunks the host
// calls, runs host_sort_run, releases the thunks.  Returns the sort's status
// (0 on success).
int32_t run_host_sort(SortRequest *request);

// The host calls it (through its thunk) with the request part at offset 0x20:
// calls the saved first engine routine, then makes thunks of the request's
// routine slots.  Returns the saved routine's result.
int64_t sort_input_wrapper(void *request_part, int64_t x, int64_t y, int64_t z);

// Sorts the first `rows` rows of `row_length` bytes of *file by the keys
// into a new utility file, which takes the place of *file (the old one is
// closed).  0, or the host's status after its message (host_report_status),
// *file then left as it was.
int32_t sort_utility_file(UtilityFile **file, int64_t row_length, int64_t rows, const SortKeySpec *keys,
                          int32_t key_count);

// The same, the sorted rows into a new utility file *sorted; `file` stays
// as it was.  0, or the host's status after its message (*sorted null).
int32_t sort_utility_file_into(UtilityFile *file, UtilityFile **sorted, int64_t row_length, int64_t rows,
                               const SortKeySpec *keys, int32_t key_count);

// sort_utility_file by the row's first `key_count` doubles (at most 4), each
// ascending.
int32_t sort_utility_file_by_leading_doubles(UtilityFile **file, int64_t row_length, int64_t rows,
                                             int32_t key_count);


#ifdef __cplusplus
}
#endif

#endif
