// Message texts of the catalogue kept for the procedure's own use, and the
// end of a step after a failed host status.
#ifndef ORV_FRAME_MESSAGES_H
#define ORV_FRAME_MESSAGES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// zmsgsav (0): empties the message-save pool; (-1, initial size): creates it;
// (-2): destroys it; (group, number, buffer or null, n): the text of a
// catalogue message (n > 0: a field of n bytes blank-padded; n < 0: at most
// ~n characters and a NUL; n = 0: the whole text and a NUL).
const char *zmsgsav(int32_t group, ...);

// Prints a failed host status and ends the step with 120, except for the
// benign status (group 63, number 53), which is only printed.
void report_status_and_end(uint32_t status);

// The text used when a message has no text or memory runs out.
extern const char zmsgsav_fallback[5];

#ifdef __cplusplus
}
#endif

#endif
