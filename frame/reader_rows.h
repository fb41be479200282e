// The next row of a host reader by the host's request protocol.
#ifndef ORV_FRAME_READER_ROWS_H
#define ORV_FRAME_READER_ROWS_H

#include "host/host_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// Requests the next row into *req (proxied readers through the host's proxy
// call); true when it made a row current (reader->current_row).  The status is
// left in reader->last_status; a failed request, or the group's end, is
// recorded with the host.
bool reader_next_row(HostReader *reader, HostRequest *req);

#ifdef __cplusplus
}
#endif

#endif
