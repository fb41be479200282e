// Routines on the step record shared by the estimation and output of a
// BY group: the group's memory and the texts of class levels.
#include "setup/proc_context.h"

#include <string.h>

#include "frame/missing_values.h"
#include "frame/return_codes.h"
#include "frame/text_helpers.h"

extern "C" {

void *group_alloc(ProcContext *ctx, size_t bytes) {
  if (bytes == 0) bytes = 1;
  void *p = ctx->group_pool ? host_pool_alloc(ctx->group_pool, bytes, 0x3006) : nullptr;
  if (!p) {
    host_report_no_memory((int64_t)bytes);
    ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
    return nullptr;
  }
  // The group pool fills the block with zeros (flag 0x2); a large block's
  // pages are then not touched until used (stratum vectors of many levels
  // of which the estimation keeps few).
  return p;
}

int32_t level_text(ProcContext *ctx, ClassVarEntry *e, int32_t level) {
  const int32_t w = e->formatted_width;
  if (!e->value_buffer || w <= 0 || level < 1 || level > e->level_count || !e->level_texts) return 0;
  memcpy(e->value_buffer, e->level_texts + (int64_t)(level - 1) * w, (size_t)w);
  int32_t length = 0;
  if (e->descriptor->var_type == VAR_TYPE_NUMERIC && !e->formatted)
    justify_in_field(e->value_buffer, w, 'l', &length, nullptr);
  else
    length = (int32_t)trimmed_length(e->value_buffer, w);
  e->text_length = length;
  return length;
}

}  // extern "C"
