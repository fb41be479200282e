// Routines on the step record shared by the estimation and output of a
// BY group: the group's memory and the texts of class levels.
#include "setup/proc_context.h"

#include <string.h>

#include "frame/method_args.h"
#include "frame/missing_values.h"
#include "frame/pool_memory.h"
#include "frame/return_codes.h"
#include "frame/text_helpers.h"

extern "C" {

void *group_alloc(ProcContext *ctx, size_t bytes) {
  // A request for zero bytes asks for one, so an empty table does not depend on how the pool
  // treats size 0.
  void *p = zeroed_pool_alloc(ctx->group_pool, bytes ? bytes : 1);
  // The maximum keeps a higher code already in rc.
  if (!p) ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
  return p;
}

int32_t level_text(ProcContext *ctx, ClassVarEntry *e, int32_t level) {
  const int32_t w = e->formatted_width;
  // This early return leaves the buffer and text_length as the previous call set them, so go by
  // the returned 0.
  if (!e->value_buffer || w <= 0 || level < 1 || level > e->level_count || !e->level_texts) return 0;
  // Level 3 at width 8 starts at byte 16; the product is formed in 64 bits because levels times
  // width could overflow 32.
  memcpy(e->value_buffer, e->level_texts + (int64_t)(level - 1) * w, (size_t)w);
  int32_t length = 0;
  if (e->descriptor->var_type == VAR_TYPE_NUMERIC && !e->formatted)
    justify_in_field(e->value_buffer, w, 'l', &length, nullptr);
  else
    length = (int32_t)trimmed_length(e->value_buffer, w);
  e->text_length = length;
  return length;
}

int32_t find_stratum_index(ProcContext *ctx, int32_t *key, int32_t count, int32_t *index) {
  // The second argument receives the index, which is read back only on status 0.
  MethodArg a[2] = {int_arg(0, 0, ARGTYPE_INT_VECTOR), int_arg(-1)};
  a[0].address = key;
  a[0].length = (uint64_t)count;
  const int32_t st = invoke_method(ctx->stratum_dictionary, nullptr, assoc_find, 2, a);
  *index = st == 0 ? a[1].value.i : -1;
  return st;
}

}  // extern "C"
