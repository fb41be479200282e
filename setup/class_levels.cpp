// The class levels a summary engine found, copied into a class-variable entry.
#include "setup/class_levels.h"

#include <string.h>

#include "frame/method_args.h"
#include "frame/return_codes.h"

namespace {

void *alloc(HostPool *pool, size_t bytes) {
  void *p = host_pool_alloc(pool, bytes, 0x3006);
  if (!p) host_report_no_memory((int64_t)bytes);
  return p;
}

int is_missing_number(double x) {
  uint64_t bits;
  memcpy(&bits, &x, sizeof bits);
  return (bits & 0x7FF0000000000000ull) == 0x7FF0000000000000ull;
}

}  // namespace

extern "C" {

int32_t load_engine_levels(ClassVarEntry *e, HostObject *engine, HostPool *pool, int32_t) {
  if (!e || !engine) return 0;
  if (!pool) pool = host_general_pool();
  if (!e->value_buffer && !(e->value_buffer = (char *)alloc(pool, (size_t)(e->formatted_width > 0 ? e->formatted_width : 1))))
    return RC_OUT_OF_MEMORY;
  MethodArg c[2] = {int_arg(e->engine_var), int_arg(0)};
  int32_t st = invoke_method(engine, nullptr, summary_level_count, 2, c);
  if (st < 0) return st;
  const int32_t L = c[1].value.i > 0 ? c[1].value.i : 0;
  e->level_count = L;
  const int32_t w = e->formatted_width > 0 ? e->formatted_width : 1;
  const int32_t len = e->descriptor->length;
  const int32_t d = w > len ? w : len;
  const int numeric = e->descriptor->var_type == VAR_TYPE_NUMERIC;
  e->level_texts = nullptr;
  e->missing_flags = nullptr;
  e->raw_values = nullptr;
  e->missing_level_count = 0;
  if (L > 0) {
    if (!(e->level_texts = (char *)alloc(pool, (size_t)L * (size_t)w))) return RC_OUT_OF_MEMORY;
    memset(e->level_texts, ' ', (size_t)L * (size_t)w);
    if (!(e->missing_flags = (uint8_t *)alloc(pool, (size_t)L))) return RC_OUT_OF_MEMORY;
    memset(e->missing_flags, 0, (size_t)L);
  }
  char *scratch = nullptr;
  if (numeric) {
    if (L == 0) return st;
    if (!(e->raw_values = (double *)alloc(pool, sizeof(double) * (size_t)L))) return RC_OUT_OF_MEMORY;
  } else {
    // Two blank buffers of the larger of the width and the length; the first
    // stays blank.
    char *blank = (char *)alloc(pool, (size_t)d);
    scratch = (char *)alloc(pool, (size_t)d);
    if (!blank || !scratch) return RC_OUT_OF_MEMORY;
    memset(blank, ' ', (size_t)d);
    memset(scratch, ' ', (size_t)d);
  }
  for (int32_t i = 1; i <= L; ++i) {
    MethodArg t[3] = {int_arg(e->engine_var), int_arg(i), text_arg(0, e->value_buffer, (size_t)w)};
    if ((st = invoke_method(engine, nullptr, summary_level_text, 3, t)) < 0) return st;
    memcpy(e->level_texts + (size_t)(i - 1) * (size_t)w, e->value_buffer, (size_t)w);
    if (numeric) {
      MethodArg v[3] = {int_arg(e->engine_var), int_arg(i), pointer_arg(&e->raw_values[i - 1], ARGTYPE_ADDRESS)};
      if ((st = invoke_method(engine, nullptr, summary_level_value, 3, v)) < 0) return st;
      if (is_missing_number(e->raw_values[i - 1])) {
        e->missing_flags[i - 1] = 1;
        ++e->missing_level_count;
      }
    } else {
      MethodArg v[3] = {int_arg(e->engine_var), int_arg(i), text_arg(0, scratch, (size_t)d)};
      if ((st = invoke_method(engine, nullptr, summary_level_value, 3, v)) < 0) return st;
      int blank = 1;
      for (int32_t b = 0; b < len && blank; ++b) blank = scratch[b] == ' ';
      if (blank) {
        e->missing_flags[i - 1] = 1;
        ++e->missing_level_count;
      }
    }
  }
  return st;
}

namespace {

size_t trimmed(const char *t, size_t n) {
  while (n > 0 && t[n - 1] == ' ') --n;
  return n;
}

bool same_text(const char *a, size_t la, const char *b, size_t lb) {
  la = trimmed(a, la);
  lb = trimmed(b, lb);
  return la == lb && memcmp(a, b, la) == 0;
}

int32_t map_fail(ProcContext *ctx, int32_t code) {
  ctx->rc = int_max(ctx->rc, code);
  return code;
}

}  // namespace

int32_t register_class_level_map(ProcContext *ctx, const ClassVarSpec *design, int32_t count, int debug) {
  ctx->class_level_map = nullptr;
  if (count <= 0) return ctx->rc;
  MethodArg more[2] = {int_arg(8, ARGKEY_KEY_LENGTH), pointer_arg(ctx->group_pool, ARGTYPE_BUFFER, ARGKEY_POOL)};
  if (create_host_object(ctx->object_factory, "collection", "AssociativeArray", 2, more, &ctx->class_level_map) < 0)
    return map_fail(ctx, RC_HOST_ERROR);
  HostObject *map = ctx->class_level_map;
  for (int32_t k = 0; k < count; ++k) {
    const ClassVarSpec &d = design[k];
    const VarDescriptor *dv = d.var;
    if (!dv || k >= ctx->categorical_count || ctx->categorical_vars[k].descriptor->var_number != dv->var_number) {
      if (dv) host_issue_message(625, 2100, (int32_t)dv->name_length, dv->name);
      return map_fail(ctx, RC_HOST_ERROR);
    }
    const CategoricalVar &cv = ctx->categorical_vars[k];
    ClassVarEntry &e = ctx->class_vars[cv.class_index];
    const int32_t Lc = e.level_count, L = d.level_count;
    if (Lc > L) {
      if (debug) host_issue_message(625, 2110, (int32_t)dv->name_length, dv->name);
      return map_fail(ctx, RC_HOST_ERROR);
    }
    if (L == 0 || Lc == 0) continue;
    const int32_t w = e.formatted_width;
    const bool by_value = e.descriptor->var_type == VAR_TYPE_NUMERIC && !e.formatted;
    for (int32_t j = 1; j <= Lc; ++j) {
      int32_t p = -1;
      if (by_value) {
        double ev = e.raw_values[j - 1];
        double dv0 = d.raw_levels[j - 1].value.number;
        bool em = is_missing_number(ev), dm = is_missing_number(dv0);
        if (!em && !dm && ev == dv0) {
          p = j - 1;
        } else if ((em || dm) && !ctx->missing_as_level) {
          host_issue_message(625, 30);
          return map_fail(ctx, RC_HOST_ERROR);
        } else if (em && dm) {
          p = j - 1;
        } else {
          for (int32_t i = 0; i < L && p < 0; ++i) {
            double x = d.raw_levels[i].value.number;
            bool xm = is_missing_number(x);
            if (xm && !ctx->missing_as_level) {
              host_issue_message(625, 30);
              return map_fail(ctx, RC_HOST_ERROR);
            }
            if (em ? xm : (!xm && x == ev)) p = i;
          }
        }
      } else {
        memcpy(e.value_buffer, e.level_texts + (size_t)(j - 1) * (size_t)w, (size_t)w);
        const char *same = d.level_texts[j - 1];
        if (same && same_text(e.value_buffer, (size_t)w, same, (size_t)d.width)) p = j - 1;
        for (int32_t i = 0; i < L && p < 0; ++i)
          if (d.level_texts[i] && same_text(e.value_buffer, (size_t)w, d.level_texts[i], (size_t)d.width)) p = i;
      }
      if (p < 0) {
        host_issue_message(625, 2120, (int32_t)dv->name_length, dv->name);
        return map_fail(ctx, RC_HOST_ERROR);
      }
      int32_t pair[2] = {k, p};
      MethodArg add[2];
      memset(add, 0, sizeof add);
      add[0].type = ARGTYPE_INT;
      add[0].value.i = cv.first_column + j - 1;
      add[1].type = ARGTYPE_INT_LIST;
      add[1].length = 2;
      add[1].address = pair;
      int32_t st = invoke_method(map, nullptr, assoc_add, 2, add);
      if (st < 0) {
        host_report_status(nullptr, st);
        return map_fail(ctx, RC_HOST_ERROR);
      }
    }
  }
  return ctx->rc;
}

}  // extern "C"
