// Large buffers of the module backed by huge pages where the system allows.
#ifndef ORV_FRAME_HUGE_PAGES_H
#define ORV_FRAME_HUGE_PAGES_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Asks the system to back the 2 MB-aligned part of [p, p + bytes) with
// transparent huge pages (its "madvise" mode among them), so that memory not
// yet touched costs one fault per 2 MB rather than one per 4 KB page (tens of
// microseconds each on a busy virtual machine).  Call it after allocating a
// large buffer and before writing it; a buffer under 4 MB, or a system that
// refuses, is left as it is.  The contents and the buffer's ownership do not
// change.
void advise_huge_pages(void *p, size_t bytes);

#ifdef __cplusplus
}
#endif

#endif
