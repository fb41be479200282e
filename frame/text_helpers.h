// Text and character helpers: counted blank-padded fields, NUL-terminated and
// UTF-16 texts.
#ifndef ORV_FRAME_TEXT_HELPERS_H
#define ORV_FRAME_TEXT_HELPERS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// k >= 0: copies min(length, k) bytes and blank-fills up to k bytes;
// k < 0: copies min(length, -k - 1) bytes and appends a NUL.  Returns the
// bytes copied (0 for a null text, which gives k blanks, or an empty
// NUL-terminated text when k < 0).  Overlapping areas are copied correctly.
int32_t copy_to_field(const char *text, int64_t length, char *buffer, int32_t k);

#ifdef __cplusplus
}
#endif

#endif
