// Calls of the main summary engine's per-group methods, shared by the
// per-group driver, the estimators and the output builders.  Each returns the
// method's status (negative on failure; not reported here).
#ifndef ORV_ESTIMATE_ENGINE_CALLS_H
#define ORV_ESTIMATE_ENGINE_CALLS_H

#include <stdint.h>

#include "frame/method_args.h"

// A pointer the engine reads from the value slot or from the address.
static inline MethodArg engine_pointer_arg(uint16_t key, uint8_t type, void *p) {
  MethodArg a = pointer_arg(p, type, key);
  a.address = p;
  return a;
}

// Selects the crossing with the key flags; the cell count when `count` is not null.
static inline int32_t engine_select(HostObject *e, int32_t crossing, uint8_t *flags, int32_t *count) {
  MethodArg a[3] = {int_arg(crossing), engine_pointer_arg(0, ARGTYPE_FLAG_VECTOR, flags),
                    engine_pointer_arg(ARGKEY_CELL_COUNT, ARGTYPE_ADDRESS, count)};
  return invoke_method(e, 0, summary_select_crossing, count ? 3 : 2, a);
}

// First (first != 0) or next cell: end flag, key (or null), frequency (or null).
static inline int32_t engine_walk(HostObject *e, int32_t crossing, int first, int32_t *end, int32_t *key,
                                  double *freq) {
  MethodArg a[4];
  int n = 0;
  a[n++] = int_arg(crossing);
  a[n++] = engine_pointer_arg(0, ARGTYPE_ADDRESS, end);
  if (key) a[n++] = engine_pointer_arg(ARGKEY_CELL_KEY, ARGTYPE_INT_ARRAY_OUT, key);
  if (freq) a[n++] = engine_pointer_arg(ARGKEY_CELL_FREQ, ARGTYPE_ADDRESS, freq);
  return invoke_method(e, 0, first ? summary_first_cell : summary_next_cell, n, a);
}

// Positions on the cell with this key (key_count level indexes): 0, or
// HOSTST_NO_CELL, or a negative status.
static inline int32_t engine_find(HostObject *e, int32_t crossing, int32_t *key, int32_t key_count, double *freq) {
  MethodArg a[3];
  int n = 0;
  a[n++] = int_arg(crossing);
  a[n] = engine_pointer_arg(0, ARGTYPE_INT_VECTOR, key);
  a[n++].length = (uint64_t)key_count;
  if (freq) a[n++] = engine_pointer_arg(ARGKEY_CELL_FREQ, ARGTYPE_ADDRESS, freq);
  return invoke_method(e, 0, summary_find_cell, n, a);
}

// Reads the current cell into the buffer (or only the bound destinations).
static inline int32_t engine_read(HostObject *e, int32_t crossing, void *buffer) {
  MethodArg a[2] = {int_arg(crossing), engine_pointer_arg(0, ARGTYPE_BUFFER, buffer)};
  return invoke_method(e, 0, summary_read_cell, buffer ? 2 : 1, a);
}

// Reads cells [first, first + count) of the crossing's current selection in
// its listing order, without moving its walk: cell i's statistics into
// buffer + i * stride (buffer `bytes` long, or null; only those of the codes
// flagged in codes[0..99] when codes is not null), its key into
// keys + i * key_width (`key_room` entries, or null), its frequency into
// freqs[i] (or null).  The bound statistics (ctx->cell_weight_sum and the
// rest) are not written.  Several threads may read one selection at once.
static inline int32_t engine_read_cells(HostObject *e, int32_t crossing, int32_t first, int32_t count, void *buffer,
                                        int64_t bytes, int32_t stride, int32_t *keys, int64_t key_room,
                                        double *freqs, const uint8_t *codes = 0) {
  MethodArg a[8];
  int n = 0;
  a[n++] = int_arg(crossing);
  a[n++] = int_arg(first);
  a[n++] = int_arg(count);
  a[n] = engine_pointer_arg(0, ARGTYPE_BUFFER, buffer);
  a[n++].length = buffer ? (uint64_t)bytes : 0;
  a[n++] = int_arg(stride);
  if (codes) {
    a[n] = engine_pointer_arg(0, ARGTYPE_FLAG_VECTOR, (void *)codes);
    a[n++].length = 100;
  }
  if (keys) {
    a[n] = engine_pointer_arg(ARGKEY_CELL_KEY, ARGTYPE_INT_ARRAY_OUT, keys);
    a[n++].length = (uint64_t)key_room;
  }
  if (freqs) {
    a[n] = engine_pointer_arg(ARGKEY_CELL_FREQ, ARGTYPE_ADDRESS, freqs);
    a[n++].length = (uint64_t)count;
  }
  return invoke_method(e, 0, summary_read_cells, n, a);
}

// The same for the cells at listing positions positions[0 .. count) of the
// selection, place i taking positions[i]: statistics (only those of the
// codes flagged when `codes` is not null) and frequencies when `freqs` is
// not null.
static inline int32_t engine_read_cells_at(HostObject *e, int32_t crossing, const int32_t *positions, int32_t count,
                                           void *buffer, int64_t bytes, int32_t stride, double *freqs,
                                           const uint8_t *codes = 0) {
  MethodArg a[8];
  int n = 0;
  a[n++] = int_arg(crossing);
  a[n++] = int_arg(0);
  a[n++] = int_arg(count);
  a[n] = engine_pointer_arg(0, ARGTYPE_BUFFER, buffer);
  a[n++].length = buffer ? (uint64_t)bytes : 0;
  a[n++] = int_arg(stride);
  if (codes) {
    a[n] = engine_pointer_arg(0, ARGTYPE_FLAG_VECTOR, (void *)codes);
    a[n++].length = 100;
  }
  a[n] = engine_pointer_arg(ARGKEY_CELL_POSITIONS, ARGTYPE_INT_VECTOR, (void *)positions);
  a[n++].length = (uint64_t)count;
  if (freqs) {
    a[n] = engine_pointer_arg(ARGKEY_CELL_FREQ, ARGTYPE_ADDRESS, freqs);
    a[n++].length = (uint64_t)count;
  }
  return invoke_method(e, 0, summary_read_cells, n, a);
}

#endif
