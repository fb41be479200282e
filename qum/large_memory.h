// Regions of memory for the host's own large buffers (the summary engine's
// order values and their sort), taken from the system directly rather than
// from malloc.
//
// A Linux-specific detail of the host, kept here: the regions are anonymous
// mappings aligned to 2 MB and advised MADV_HUGEPAGE, so that where the
// system allows transparent huge pages (also in its "madvise" mode) a first
// touch costs one fault per 2 MB rather than one per 4 KB page.  On virtual
// machines a 4 KB fault costs tens of microseconds, so that fresh memory
// touched page by page was most of the time of a quantile step.  Unmapping
// a region gives its memory back at once, without malloc_trim.  Elsewhere
// (or when the system refuses the advice) the regions are ordinary memory.
#pragma once

#include <cstddef>

namespace qum {

// The alignment and granularity of a region: its size is rounded up to it.
constexpr size_t kLargeRegionAlign = size_t(2) << 20;

// A new region of at least `bytes` bytes (rounded up to kLargeRegionAlign),
// aligned to kLargeRegionAlign, its contents unspecified until written.
// Throws std::bad_alloc when the system gives none.
void *map_large_region(size_t bytes);
// Gives back a region of map_large_region (the same `bytes`); null is ignored.
void unmap_large_region(void *region, size_t bytes);

}  // namespace qum
