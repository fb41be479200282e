// Argument lists and calls of the output manager, its tables and factoids,
// shared by the output builders.
#ifndef ORV_OUTPUT_TABLE_CALLS_H
#define ORV_OUTPUT_TABLE_CALLS_H

#include <string.h>

#include "frame/host_objects.h"
#include "frame/return_codes.h"
#include "output/output_builders.h"
#include "setup/proc_context.h"

namespace orv_output {

// A method's argument list of up to N elements, built in order.
template <int N>
struct ArgList {
  MethodArg a[N];
  int n = 0;
  MethodArg &next(uint16_t key, uint8_t type) {
    MethodArg &m = a[n < N ? n++ : N - 1];
    memset(&m, 0, sizeof m);
    m.key = key;
    m.type = type;
    return m;
  }
  ArgList &text(uint16_t key, const char *t) {
    MethodArg &m = next(key, ARGTYPE_TEXT);
    m.address = const_cast<char *>(t);
    m.length = strlen(t);
    return *this;
  }
  ArgList &str(uint16_t key, HostStringHandle s) {
    next(key, ARGTYPE_HOST_STRING).value.str = s;
    return *this;
  }
  ArgList &opt(uint16_t key, int32_t v) {
    next(key, ARGTYPE_OPTION_INT).value.i = v;
    return *this;
  }
  ArgList &integer(uint16_t key, int32_t v) {
    next(key, ARGTYPE_INT).value.i = v;
    return *this;
  }
  ArgList &dbl(uint16_t key, double v) {
    next(key, ARGTYPE_DOUBLE).value.d = v;
    return *this;
  }
  ArgList &cell(const void *cp) {
    void *p = const_cast<void *>(cp);
    MethodArg &m = next(ARGKEY_CELL, ARGTYPE_BUFFER);
    m.value.p = p;
    m.address = p;
    return *this;
  }
  ArgList &variable(VarDescriptor *d) {
    MethodArg &m = next(ARGKEY_VARIABLE, ARGTYPE_ADDRESS);
    m.value.p = d;
    m.address = d;
    return *this;
  }
  ArgList &object(uint16_t key, HostObject *o) {
    next(key, ARGTYPE_OBJECT).value.obj = o;
    return *this;
  }
  ArgList &attr(const char *name, HostStringHandle value) {
    str(ARGKEY_ATTR_NAME, host_make_string(name, (int32_t)strlen(name)));
    return str(ARGKEY_VALUE, value);
  }
};
using Args = ArgList<24>;

// A fixed text as a host string.
inline HostStringHandle hs(const char *t) { return host_make_string(t, (int32_t)strlen(t)); }
inline HostStringHandle label(int32_t number) { return host_message_string(0, number); }

// Calls a method; a failure is reported and raises rc to 1012.  True on success.
inline bool call(ProcContext *ctx, HostObject *o, int32_t method, Args &args) {
  int32_t st = invoke_method(o, nullptr, method, args.n, args.n ? args.a : nullptr);
  if (st < 0) {
    host_report_status(nullptr, st);
    ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
    return false;
  }
  return true;
}
inline bool call0(ProcContext *ctx, HostObject *o, int32_t method) {
  Args none;
  return call(ctx, o, method, none);
}

// Creates a data table (name, label message) into *slot; more: keys between.
inline bool create_table(ProcContext *ctx, HostObject **slot, const char *name, int32_t label_number,
                         int32_t row_count = -1) {
  Args a;
  a.text(ARGKEY_PACKAGE, "pex").text(ARGKEY_CLASS, "data").object(ARGKEY_NEW_OBJECT, nullptr).opt(ARGKEY_K148, -1);
  if (row_count >= 0) a.opt(ARGKEY_ROW_COUNT, row_count);
  a.str(ARGKEY_NAME, hs(name)).str(ARGKEY_LABEL, label(label_number));
  if (!call(ctx, ctx->output_manager, manager_create_table, a)) return false;
  *slot = a.a[2].value.obj;
  return *slot != nullptr;
}

// Ends the columns and binds the template ("Vorn.Orvantis." + word).
inline bool bind_table(ProcContext *ctx, HostObject *table, const char *word) {
  if (!call0(ctx, table, table_end_columns)) return false;
  char path[96];
  host_snprintf(path, sizeof path, "Vorn.Orvantis.%s", word);
  Args a;
  a.object(0, nullptr).object(0, table).str(ARGKEY_TEMPLATE, hs(path));
  if (!call(ctx, ctx->output_manager, manager_bind_template, a)) return false;
  ctx->output_handle = a.a[0].value.obj;
  return true;
}

// Closes a bound table and releases its handle.
inline bool close_table(ProcContext *ctx, HostObject **slot) {
  bool ok = call0(ctx, *slot, table_close);
  *slot = nullptr;
  if (ok && ctx->output_handle) {
    Args a;
    a.object(0, ctx->output_handle);
    ok = call(ctx, ctx->output_manager, manager_release_handle, a);
  }
  ctx->output_handle = nullptr;
  return ok;
}

// The "Confidence" attribute of a statistic table.
inline bool set_confidence(ProcContext *ctx, HostObject *table) {
  Args a;
  a.str(ARGKEY_ATTR_NAME, hs("Confidence")).dbl(ARGKEY_VALUE, 100 * (1 - ctx->alpha));
  return call(ctx, table, table_set_attribute, a);
}

// A pool of an output builder's own while it builds its tables (rc raised to
// RC_SETUP_FAILED when it cannot be made): blocks of at least one byte filled
// with `fill`, or null after the shortage is reported (rc raised to
// RC_OUT_OF_MEMORY).
struct Pool {
  HostPool *pool = nullptr;
  ProcContext *ctx;
  explicit Pool(ProcContext *c) : ctx(c) {
    if (host_pool_create_child(&pool, nullptr, 1024, 4102, host_current_task()) < 0) {
      pool = nullptr;
      ctx->rc = int_max(ctx->rc, RC_SETUP_FAILED);
    }
  }
  ~Pool() {
    if (pool) host_pool_destroy(pool);
  }
  Pool(const Pool &) = delete;
  Pool &operator=(const Pool &) = delete;
  void *get(size_t bytes, int fill) {
    if (!pool) return nullptr;
    void *p = pool_alloc(pool, (uint32_t)(bytes ? bytes : 1));
    if (!p) {
      host_report_no_memory((int64_t)bytes);
      ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
    } else {
      memset(p, fill, bytes ? bytes : 1);
    }
    return p;
  }
};

// A character column named `name` (its label the message `message`) of
// `width` bytes, showing `cell`.
inline bool define_char_column(ProcContext *ctx, HostObject *t, const char *name, int32_t message, int32_t width,
                               const char *cell) {
  Args a;
  a.opt(ARGKEY_CELL_TYPE, 6).str(ARGKEY_NAME, hs(name)).str(ARGKEY_LABEL, label(message));
  a.opt(ARGKEY_CHAR_LENGTH, width).cell(cell);
  return call(ctx, t, table_define_column, a);
}

// The widths of the cells that show an analysis variable's name and label:
// the longest name and label of the continuous analysis variables, and of the
// categorical ones when asked.
inline void variable_text_widths(const ProcContext *ctx, bool categorical, int32_t *name_width, int32_t *label_width) {
  int32_t n = 0, l = 0;
  auto widen = [&](const VarDescriptor *d) {
    if (d->name_length > n) n = d->name_length;
    if (d->label_length > l) l = d->label_length;
  };
  for (int32_t i = 0; i < ctx->continuous_count; ++i) widen(ctx->continuous_vars[i].descriptor);
  for (int32_t k = 0; categorical && k < ctx->categorical_count; ++k) widen(ctx->categorical_vars[k].descriptor);
  *name_width = n;
  *label_width = l;
}

// The columns that name an analysis column: VarName, VarLevel (with
// categorical variables) and VarLabel (when its width is positive).
inline bool define_variable_columns(ProcContext *ctx, HostObject *t, int32_t name_width, char *name_cell,
                                    int32_t level_width, char *level_cell, int32_t label_width, char *label_cell) {
  if (!define_char_column(ctx, t, "VarName", 3065, name_width, name_cell)) return false;
  if (ctx->categorical_count > 0 && !define_char_column(ctx, t, "VarLevel", 3067, level_width, level_cell))
    return false;
  return label_width <= 0 || define_char_column(ctx, t, "VarLabel", 3066, label_width, label_cell);
}

// Releases the open domain group (a bounded number of tries).
inline void release_domain_group(ProcContext *ctx) {
  if (!ctx->domain_groups) return;
  for (int tries = 0; tries < 3; ++tries) {
    int32_t st = object_release(ctx->domain_groups);
    if (st >= 0) break;
    host_report_status(nullptr, st);
    ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
  }
  ctx->domain_groups = nullptr;
}

// A blank-padded character cell of `width` bytes holding the text.
inline void fill_chars(char *cell, int32_t width, const char *text, int32_t length) {
  if (!cell || width <= 0) return;
  memset(cell, ' ', (size_t)width);
  if (text && length > 0) memcpy(cell, text, (size_t)(length < width ? length : width));
}

// The column name of a statistic code from the statistic dictionary; false
// (reported) when the lookup fails.
inline bool statistic_name(ProcContext *ctx, int32_t code, const char **chars, int32_t *length) {
  Args a;
  a.integer(0, code);
  a.next(0, ARGTYPE_TEXT);
  if (!call(ctx, ctx->statistic_dictionary, assoc_find, a)) return false;
  *chars = static_cast<const char *>(a.a[1].address);
  *length = (int32_t)a.a[1].length;
  if (!*chars) {
    *chars = "";
    *length = 0;
  }
  return true;
}

// The statistic columns of a geometric means table, each showing its entry
// of the row vector: the requested codes in order, named from the statistic
// dictionary, labelled by their messages.
inline bool define_geomean_columns(ProcContext *ctx, HostObject *t, double *row) {
  static const struct {
    const char *name;
    int32_t label;
  } kGeo[] = {{"GeoMean", 3111},   {"GMStdErr", 3115},   {"LowerCLGM", 3117},
              {"UpperCLGM", 3118}, {"L1SideCLGM", 3119}, {"U1SideCLGM", 3120}};
  for (int32_t i = 0; i < ctx->geo_code_count; ++i) {
    const int32_t code = ctx->geo_codes[i];
    const char *chars;
    int32_t length;
    if (!statistic_name(ctx, code, &chars, &length)) return false;
    int32_t label_number = 0;
    for (const auto &g : kGeo)
      if ((int32_t)strlen(g.name) == length && memcmp(g.name, chars, (size_t)length) == 0) label_number = g.label;
    Args a;
    a.opt(ARGKEY_CELL_TYPE, 5).str(ARGKEY_NAME, host_make_string(chars, length));
    a.str(ARGKEY_LABEL, label_number ? label(label_number) : host_make_string(chars, length));
    a.cell(&row[code]);
    if (!call(ctx, t, table_define_column, a)) return false;
  }
  return true;
}

}  // namespace orv_output

#endif
