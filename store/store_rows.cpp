// The row source of the in-memory observation store: copies the current BY
// group's usable rows into the store's output rows.
#include <string.h>

#include "frame/missing_values.h"
#include "frame/reader_rows.h"
#include "setup/proc_context.h"
#include "store/in_memory_store.h"
#include "store/store.h"

extern "C" {

// Fills up to *max_rows output rows (stride bytes apart) from the store's
// reader; *row_count out.  A negative count on entry starts the group again
// from its first row.  0 when the buffer is full, 1 when the group has no
// more rows.
int32_t fetch_observations_callback(void *, void *rows, int64_t *row_count, const int64_t *max_rows,
                                    int64_t stride) {
  ProcContext *ctx = current_proc_context();
  InMemoryStore *store = ctx ? ctx->store : nullptr;
  if (!store || !store->data_reader) {
    *row_count = 0;
    return 1;
  }
  if (*row_count < 0) host_reader_reposition(store->data_reader, REPOS_GROUP_START);
  *row_count = 0;
  char *out = static_cast<char *>(rows);
  const int64_t limit = max_rows ? *max_rows : 0;
  if (limit <= 0) return 0;
  HostRequest req;
  for (;;) {
    if (!reader_next_row(store->data_reader, &req)) return 1;
    store_fill_row(store);
    if (store->screen_weights && store->row_view_buffer) {
      const double w = store_row_weight(store);
      if (is_special_value(w) || !(w > 0)) continue;
    }
    const FieldCopy *f = store->field_copies;
    for (int32_t i = 0; f && i < store->field_copy_count; ++i)
      memcpy(out + f[i].dest_offset, static_cast<const char *>(store->row_view_buffer) + f[i].source_offset,
             (size_t)f[i].length);
    if (++*row_count >= limit) return 0;
    out += stride;
  }
}

}  // extern "C"
