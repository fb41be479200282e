// The host sort of utility files (host_sort_run): a stable sort by double and
// byte keys; inputs larger than the sort's memory are sorted in runs that are
// merged.
#pragma once

#include <cstdint>

#include "host/host_types.h"

namespace qum::data {

// The memory the sort may hold (bytes); 0 restores the default (a quarter of
// the memory setting, at least 8 MiB).  Used by tests to force merges.
void set_sort_memory_limit(int64_t bytes);

class UtilFile;
// Sorts every row of `in` (row_length bytes each) into `out` by the keys, as
// host_sort_run does; false after an ERROR.
bool sort_rows(UtilFile &in, UtilFile &out, int64_t row_length, const SortKeySpec *keys, int32_t key_count);

}  // namespace qum::data
