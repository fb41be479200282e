/*
 * Sorts a host utility file by handing the host a SortRequest and managing the thunks it needs.
 * The calls nest: sort_utility_file_by_leading_doubles builds keys for sort_utility_file, which
 * swaps files around sort_utility_file_into, which fills the request for run_host_sort. During
 * host_sort_run the host may call back into sort_input_wrapper, and the two share slot 0 of
 * routine_thunks: it carries the saved first routine in and a real thunk out.
 */
#include "frame/host_sort.h"

#include <string.h>

#include <cstddef>

#include "host/host_api.h"

static_assert(offsetof(SortRequest, key_description) == 0x20, "the host reads the request from 0x20 on");

namespace {

// The host passes the address of key_description, so stepping back by that field's offset (0x20)
// recovers the whole request.
SortRequest *request_of(void *part) {
  return reinterpret_cast<SortRequest *>(static_cast<char *>(part) - offsetof(SortRequest, key_description));
}

void release_thunk_slot(void **slot) {
  if (*slot) {
    host_release_thunk(*slot);
    *slot = nullptr;
  }
}

}  // namespace

extern "C" {

int64_t sort_input_wrapper(void *request_part, int64_t x, int64_t y, int64_t z) {
  SortRequest *r = request_of(request_part);
  HostSortRoutine first = reinterpret_cast<HostSortRoutine>(r->routine_thunks[0]);
  // Emptied before the call, because from here on the slot may hold only a thunk, which
  // run_host_sort releases.
  r->routine_thunks[0] = nullptr;
  if (!first) return HOSTST_NULL_POINTER;
  int64_t result = first(request_part, x, y, z);
  // Runs after the first routine has returned, so entries it puts into routines are picked up too;
  // empty entries get no thunk.
  for (int i = 0; i < 8; ++i) {
    if (r->routines[i])
      host_make_thunk(reinterpret_cast<void *>(r->routines[i]), &r->routine_thunks[i], host_current_task(),
                      module_handle);
  }
  return result;
}

int32_t run_host_sort(SortRequest *r) {
  void *saved_first = reinterpret_cast<void *>(r->engine_first);
  r->routine_thunks[0] = saved_first;
  host_make_thunk(reinterpret_cast<void *>(&sort_input_wrapper), &r->wrapper_thunk, host_current_task(),
                  module_handle);
  if (r->engine_second)
    host_make_thunk(reinterpret_cast<void *>(r->engine_second), &r->second_thunk, host_current_task(), module_handle);
  int32_t status = host_sort_run(r);
  // When the host never called the wrapper, slot 0xF0 still holds the saved
  // routine itself, which is no thunk: it is cleared, not released.
  if (r->routine_thunks[0] == saved_first) r->routine_thunks[0] = nullptr;
  // Empty slots are skipped, so this also suits a sort that failed before all the thunks were
  // made.
  for (int i = 7; i >= 0; --i) release_thunk_slot(&r->routine_thunks[i]);
  release_thunk_slot(&r->second_thunk);
  release_thunk_slot(&r->wrapper_thunk);
  return status;
}

int32_t sort_utility_file_into(UtilityFile *file, UtilityFile **sorted, int64_t row_length, int64_t rows,
                               const SortKeySpec *keys, int32_t key_count) {
  *sorted = nullptr;
  UtilityFileAttrs attrs;
  memset(&attrs, 0, sizeof attrs);
  // The name is a blank-padded field, not a C string; the type below likewise fills its 8 bytes
  // without a terminator.
  memset(attrs.name, ' ', sizeof attrs.name);
  memcpy(attrs.type, "UTILITY ", 8);
  attrs.flags = 0x80000008u;
  UtilityFile *out = nullptr;
  int32_t st = host_utilfile_create(&out, &attrs);
  if (st >= 0) st = host_utilfile_seek(out, UTILFILE_SEEK_START_WRITE);
  if (st < 0) {
    host_report_status(nullptr, st);
    if (out) host_utilfile_close(out, 1);
    return st;
  }
  SortRequest r;
  memset(&r, 0, sizeof r);
  r.key_description = keys;
  r.input = file;
  r.output = out;
  r.row_length = row_length;
  r.row_count = rows;
  r.key_count = key_count;
  st = run_host_sort(&r);
  // Unlike the create and seek above, a positive status fails here too; the request's own status,
  // when set, is the one reported.
  if (st != 0) {
    st = r.status ? r.status : st;
    host_report_status(nullptr, st);
    host_utilfile_close(out, 1);
    return st;
  }
  *sorted = out;
  return 0;
}

int32_t sort_utility_file(UtilityFile **file, int64_t row_length, int64_t rows, const SortKeySpec *keys,
                          int32_t key_count) {
  UtilityFile *out = nullptr;
  const int32_t st = sort_utility_file_into(*file, &out, row_length, rows, keys, key_count);
  if (st != 0) return st;
  // The old file is closed only once the sorted one exists, so a failure leaves the caller's file
  // usable.
  host_utilfile_close(*file, 1);
  *file = out;
  return 0;
}

int32_t sort_utility_file_by_leading_doubles(UtilityFile **file, int64_t row_length, int64_t rows,
                                             int32_t key_count) {
  SortKeySpec keys[4];
  memset(keys, 0, sizeof keys);
  if (key_count > 4) key_count = 4;
  for (int32_t i = 0; i < key_count; ++i) {
    // Keys are adjacent 8-byte columns: the third (i = 2) starts at byte 16.
    keys[i].offset = (uint32_t)(8 * i);
    keys[i].length = 8;
    keys[i].kind = 1;
    keys[i].ascending = 1;
  }
  return sort_utility_file(file, row_length, rows, keys, key_count);
}

}  // extern "C"
