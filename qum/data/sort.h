// The host sort of utility files (host_sort_run): a stable sort by double and
// byte keys; inputs larger than the sort's memory are sorted in runs that are
// merged.
#pragma once

#include <cstdint>

namespace qum::data {

// The memory the sort may hold (bytes); 0 restores the default (a quarter of
// the memory setting, at least 8 MiB).  Used by tests to force merges.
void set_sort_memory_limit(int64_t bytes);

}  // namespace qum::data
