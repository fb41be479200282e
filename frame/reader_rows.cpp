// The next row of a host reader by the host's request protocol.
#include "frame/reader_rows.h"

#include <string.h>

extern "C" {

bool reader_next_row(HostReader *reader, HostRequest *req) {
  memset(req, 0, sizeof *req);
  req->reader = reader;
  req->code = REQ_NEXT_ROW;
  req->flags = REQFLAG_COUNT;
  const bool proxied = (reader->flags & READER_PROXIED) != 0;
  const int32_t status = proxied ? host_call_proxied(req) : reader->ops->perform(req);
  reader->last_status = status;
  if (status == 0 && !(reader->flags & READER_ALWAYS_FAIL)) {
    if (!proxied) ++reader->success_count;  // the proxied call counts its own
    reader->current_row = proxied ? reader->proxied_result : req->result;
    return true;
  }
  host_record_request_error(req, status, 1);
  return false;
}

}  // extern "C"
