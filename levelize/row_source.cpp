// The row source layer: the default next-row callbacks of a Levelizer, the
// row layouts (host row views over the data source and their row buffers),
// the letter-coded field getter, and the callbacks through which a
// level-collection pass reads a Levelizer's rows.
#include <stdarg.h>
#include <string.h>

#include "frame/missing_values.h"
#include "frame/return_codes.h"
#include "levelize/levelize_internal.h"

// One next-row request of a host reader.
extern "C" int32_t host_reader_next_row(HostReader *r, int32_t *failure) {
  // A missing reader looks like an empty data source, not like a failure.
  if (!r) return 0;
  if (r->flags & READER_PROXIED) {
    HostRequest q;
    memset(&q, 0, sizeof q);
    q.reader = r;
    q.code = REQ_NEXT_ROW;
    q.flags = REQFLAG_COUNT;
    int32_t st = host_call_proxied(&q);
    // The end of a group is the normal way for a loop to stop, so it never reaches *failure. The
    // caller must set *failure to 0 beforehand, since success does not write it.
    if (st != 0 && st != HOSTST_END_OF_GROUP && failure) *failure = st;
    return r->proxied_result != nullptr;
  }
  HostRequest q;
  memset(&q, 0, sizeof q);
  q.reader = r;
  q.code = REQ_NEXT_ROW;
  q.flags = REQFLAG_COUNT;
  int32_t st = r->ops->perform(&q);
  r->last_status = st;
  if (st != 0 || (r->flags & READER_ALWAYS_FAIL)) {
    host_record_request_error(&q, st, 1);
    if (st != 0 && st != HOSTST_END_OF_GROUP && failure) *failure = st;
  } else {
    ++r->success_count;
    r->current_row = q.result;
  }
  return r->current_row != nullptr;
}

namespace {

// The pool of the row buffers: the Levelizer's, or the host's general pool.
HostPool *row_buffer_pool(Levelizer *lev) {
  return lev->head && lev->head->pool ? lev->head->pool : host_general_pool();
}

// Reads c.var without a test, so callers skip class variables that have no descriptor first.
int32_t class_raw_width(const ClassVarSpec &c) {
  return c.var->var_type == VAR_TYPE_NUMERIC ? 8 : c.var->length;
}

// Sums the row buffer size. It must count the same slots that build_one_layout places and
// get_row_fields walks, or the view would write past the buffer. With 2 continuous variables, 1
// response, no weights and one numeric class variable of width 5, the plain layout takes 16 + 8 +
// 8 + 8 + 8 = 48 bytes and the class layout 53.
int32_t layout_bytes(Levelizer *lev, int32_t with_class_values) {
  DesignSpec *d = lev->design;
  int64_t n = 8 * (int64_t)d->continuous_count;
  if (lev->extra_design) n += 8;
  n += 8 * (int64_t)lev->response_count;
  if (lev->extra_analysis) n += 8;
  if (lev->extra_analysis2) n += 8;
  for (int32_t k = 0; k < d->class_count; ++k) {
    const ClassVarSpec &c = d->class_vars[k];
    if (!c.var) continue;
    if (with_class_values && c.width > 0) n += c.width;
    n += class_raw_width(c);
  }
  // One weight slot is kept even when there are no weights, and the frequency slot below is
  // unconditional too, so the offsets after them do not depend on whether a frequency exists.
  n += 8 * (int64_t)(lev->weight_count > 0 ? lev->weight_count : 1);
  n += 8;
  return (int32_t)n;
}

// Fails a layout: the failure is kept and reported (note_read_failure).
int32_t layout_failed(Levelizer *lev, int32_t status) {
  note_read_failure(lev, status);
  return 0;
}

// Builds one layout: its row buffer and its view.  1, or 0 after a failure.
int32_t build_one_layout(Levelizer *lev, int32_t with_class_values) {
  LevelizerHead *h = lev->head;
  DesignSpec *d = lev->design;
  HostReader *reader = h->reader;
  RowView **view = with_class_values ? &h->class_view : &h->plain_view;
  void **row = with_class_values ? &h->class_view_row : &h->plain_view_row;
  HostPool *pool = row_buffer_pool(lev);
  int32_t bytes = layout_bytes(lev, with_class_values);
  // A buffer can be left from an earlier attempt whose view failed, because the failure path below
  // drops just the view.
  if (*row) {
    host_pool_free(pool, *row, -1, 4);
    *row = nullptr;
  }
  if (bytes > 0) {
    *row = host_pool_alloc(pool, (size_t)bytes, 0x3006);
    if (!*row) return layout_failed(lev, HOSTST_NULL_POINTER);
  }
  // Upper bound on the columns defined below. The closing 2 makes room for the frequency and for
  // extra_analysis2, which have no term of their own in this sum.
  int32_t capacity = lev->response_count + lev->weight_count + d->continuous_count +
                     d->class_count * (with_class_values ? 2 : 1) + (lev->extra_design ? 1 : 0) +
                     (lev->extra_analysis ? 1 : 0) + 2;
  int32_t st = host_create_row_view(reader, capacity, view);
  // A zero status with no view is also treated as a failure, since the columns below are defined
  // on *view.
  if (st != 0 || !*view) return layout_failed(lev, st ? st : HOSTST_FAILED);
  int64_t at = 0;
  // Defines a column at the current offset, which it sees by reference. A null variable or a width
  // below 1 defines nothing and counts as success; the caller still advances the offset, so the
  // slot stays reserved and later fields keep their places.
  auto define = [&](const VarDescriptor *v, int32_t width, int32_t kind) -> int32_t {
    if (!v || width < 1) return 0;
    return host_define_view_column(*view, v->var_number, at, nullptr, width, kind, 0, 0);
  };
  for (int32_t i = 0; i < d->continuous_count && st == 0; ++i, at += 8)
    st = define(d->continuous_vars[i].var, 8, VALUE_KIND_RAW);
  if (lev->extra_design && st == 0) {
    st = define(lev->extra_design->var, 8, VALUE_KIND_RAW);
    at += 8;
  }
  for (int32_t i = 0; i < lev->response_count && st == 0; ++i, at += 8) {
    const VarDescriptor *v = lev->responses[i].var;
    // A character response gets no column, yet its 8 bytes are still stepped over, so responses
    // stay indexed by their position.
    if (v && v->var_type == VAR_TYPE_NUMERIC) st = define(v, 8, VALUE_KIND_RAW);
  }
  if (lev->extra_analysis && st == 0) {
    st = define(lev->extra_analysis->var, 8, VALUE_KIND_RAW);
    at += 8;
  }
  if (lev->extra_analysis2 && st == 0) {
    st = define(lev->extra_analysis2->var, 8, VALUE_KIND_RAW);
    at += 8;
  }
  // Formatted class values exist in the class layout alone. They have odd widths, so the numbers
  // after them may be unaligned, which is why get_row_fields copies with memcpy instead of
  // casting.
  if (with_class_values) {
    for (int32_t k = 0; k < d->class_count && st == 0; ++k) {
      ClassVarSpec &c = d->class_vars[k];
      if (!c.var) continue;
      warn_class_width(&c);
      int32_t number = c.var->var_number;
      host_register_read_vars(reader, 70, &number, 1);
      if (c.width > 0) {
        st = define(c.var, c.width, VALUE_KIND_FORMATTED);
        at += c.width;
      }
    }
  }
  // The slot count follows weight_count, so get_row_fields settles that count before any layout is
  // built. A layout built under another count would not match the later walk.
  int32_t weight_slots = lev->weight_count > 0 ? lev->weight_count : 1;
  for (int32_t i = 0; i < weight_slots && st == 0; ++i, at += 8)
    if (lev->weight_count > 0) st = define(lev->weights[i].var, 8, VALUE_KIND_RAW);
  if (st == 0 && lev->frequency) st = define(lev->frequency->var, 8, VALUE_KIND_RAW);
  at += 8;
  for (int32_t k = 0; k < d->class_count && st == 0; ++k) {
    ClassVarSpec &c = d->class_vars[k];
    if (!c.var) continue;
    int32_t w = class_raw_width(c);
    st = define(c.var, w, VALUE_KIND_RAW);
    at += w;
    // The class layout has already given this warning in its formatted loop; the plain layout
    // gives it here, for numeric variables.
    if (!with_class_values && c.var->var_type == VAR_TYPE_NUMERIC) warn_class_width(&c);
  }
  if (st == 0) st = host_finish_row_view(*view);
  // Clearing the view makes the next get_row_fields call try the build again rather than use a
  // half-defined view.
  if (st != 0) {
    host_release_row_view(*view);
    *view = nullptr;
    return layout_failed(lev, st);
  }
  return 1;
}

}  // namespace

extern "C" {

void note_read_failure(Levelizer *lev, int32_t status) {
  // The first failure is kept and later ones are dropped, so one broken read gives one report. A
  // nonzero read_status also stops the row loop of the second pass.
  if (status == 0 || lev->read_status) return;
  lev->read_status = status;
  // This status stands for failed allocations throughout the levelizer and gets the out-of-memory
  // report; other statuses are reported as host errors.
  if (status == HOSTST_NULL_POINTER) {
    host_report_no_memory(host_failed_request_size());
    host_end_procedure(RC_OUT_OF_MEMORY, 0);
  } else {
    host_report_status(nullptr, status);
    host_end_procedure(RC_HOST_ERROR, 0);
  }
}

// Either format indicator is enough to make the formatted width count; without both, the raw
// length is used. A missing variable has width 0 and so never triggers a width warning.
int32_t natural_class_width(const VarDescriptor *var) {
  if (!var) return 0;
  return var->format_ind1 || var->format_ind2 ? var->formatted_width : var->raw_length;
}

void warn_class_width(ClassVarSpec *cls) {
  if (cls->width_warned || !cls->var) return;
  // Warns when the column is narrower than the value: a natural width of 20 against a width of 16
  // warns, 16 against 16 does not.
  if (natural_class_width(cls->var) <= cls->width) return;
  int32_t group = cls->width_msg[0], number = cls->width_msg[1];
  // The message number is usable only as a pair, so if either half is zero both are replaced.
  if (!group || !number) {
    group = 172;
    number = 14;
  }
  host_issue_message(group, number, (int32_t)cls->var->name_length, cls->var->name, cls->width);
  cls->width_warned = 1;
}

// Counting consumes the rows of the current group. Callers that want to read them afterwards must
// ask for the reposition.
int32_t count_reader_rows(HostReader *reader, int32_t reposition) {
  int32_t n = 0;
  int32_t failure = 0;
  while (host_reader_next_row(reader, &failure)) ++n;
  if (reposition && reader) host_reader_reposition(reader, REPOS_GROUP_RESTART);
  return n;
}

int32_t next_row_from_reader(Levelizer *lev) {
  HostReader *r = lev->head ? lev->head->reader : nullptr;
  int32_t failure = 0;
  int32_t row = host_reader_next_row(r, &failure);
  // A zero failure is ignored there, so this call needs no test for normal rows or the end of a
  // group.
  note_read_failure(lev, failure);
  return row;
}

int32_t next_row_from_store(Levelizer *lev) {
  HostRequest q;
  memset(&q, 0, sizeof q);
  q.reader = lev->head ? lev->head->reader : nullptr;
  q.code = REQ_NEXT_ROW;
  int32_t st = host_rowstore_fetch(&q);
  if (st == 0) return 1;
  // Running out of rows is not noted, which lets the caller tell the end of the data from a failed
  // fetch by looking at read_status.
  if (st != HOSTST_END_OF_GROUP) note_read_failure(lev, st);
  return 0;
}

int32_t max_rows_over_groups(HostReader *reader) {
  int32_t most = 0;
  while (host_next_by_group(reader) > 0) {
    // No reposition here, as the outer loop moves on to the next group by itself. After the last
    // group the reader is sent back to the first one, so the data can be read again. Without any
    // groups the result is 0.
    int32_t n = count_reader_rows(reader, 0);
    if (n > most) most = n;
  }
  host_reader_reposition(reader, REPOS_FIRST_GROUP_RESTART);
  return most;
}

// Copies chosen fields of the current row to the caller; it does not move to another row. Each
// known letter takes one pointer from the argument list, in the order of the letters, so letters
// and arguments must agree exactly. An unknown letter takes no argument. The result is 1, or 0
// when there is no reader or design or when a layout or the fill fails.
int32_t get_row_fields(Levelizer *lev, const char *letters, ...) {
  double *z = nullptr, *y = nullptr, *w = nullptr, *f = nullptr, *u = nullptr;
  char **c = nullptr;
  CharValue *b = nullptr;
  int32_t class_layout = lev->use_class_view;
  va_list ap;
  va_start(ap, letters);
  for (const char *p = letters; p && *p; ++p) {
    switch (*p) {
      case 'z': z = va_arg(ap, double *); break;
      case 'y': y = va_arg(ap, double *); break;
      case 'w': w = va_arg(ap, double *); break;
      case 'f': f = va_arg(ap, double *); break;
      case 'c':
        c = va_arg(ap, char **);
        // Formatted values are present in the class layout alone, so asking for them overrides
        // use_class_view for this call.
        class_layout = 1;
        break;
      case 'u': u = va_arg(ap, double *); break;
      case 'b': b = va_arg(ap, CharValue *); break;
      default: break;
    }
  }
  va_end(ap);
  // Makes the count agree with the pointer before the layouts are sized: weights with a count of 0
  // become one weight, and no weights force the count to 0.
  if (lev->weights && lev->weight_count == 0) lev->weight_count = 1;
  if (!lev->weights) lev->weight_count = 0;
  LevelizerHead *h = lev->head;
  DesignSpec *d = lev->design;
  if (!h || !h->reader || !d) return 0;
  // Layouts are built at first use and kept. The plain one is built even when this call reads the
  // class layout, and a failed build has already been noted.
  if ((class_layout && !h->class_view) || !h->plain_view) {
    if (class_layout && !h->class_view && !build_one_layout(lev, 1)) return 0;
    if (!h->plain_view && !build_one_layout(lev, 0)) return 0;
  }
  RowView *view = class_layout ? h->class_view : h->plain_view;
  char *buffer = static_cast<char *>(class_layout ? h->class_view_row : h->plain_view_row);
  if (!buffer) return 1;
  // The direct route returns no status, so just the general fill below can report a failure.
  if ((view->flags & VIEW_DIRECT_FILL) && view->direct_fill) {
    view->destination = buffer;
    view->direct_fill(view);
  } else {
    int32_t st = host_fill_row_view(view, buffer);
    if (st != 0) return layout_failed(lev, st);
  }
  // From here the pointer walks the buffer in the order in which build_one_layout placed the
  // slots. It advances past a field whether or not the caller asked for it; a change of order in
  // one function must be made in the other and in layout_bytes.
  const char *p = buffer;
  int32_t cc = d->continuous_count;
  if (z && cc > 0) memcpy(z, p, 8 * (size_t)cc);
  p += 8 * (size_t)cc;
  if (lev->extra_design) {
    // Stored in the specification itself on every call, whatever letters were given. The two extra
    // analysis values below behave the same way.
    memcpy(&lev->extra_design->value, p, 8);
    p += 8;
  }
  if (y && lev->response_count > 0) memcpy(y, p, 8 * (size_t)lev->response_count);
  p += 8 * (size_t)lev->response_count;
  if (lev->extra_analysis) {
    memcpy(&lev->extra_analysis->value, p, 8);
    p += 8;
  }
  if (lev->extra_analysis2) {
    memcpy(&lev->extra_analysis2->value, p, 8);
    p += 8;
  }
  if (class_layout) {
    for (int32_t k = 0; k < d->class_count; ++k) {
      const ClassVarSpec &cls = d->class_vars[k];
      if (!cls.var || cls.width <= 0) continue;
      // Copies exactly width bytes and adds no terminator. The array is indexed by class variable,
      // and a null entry skips that variable.
      if (c && c[k]) memcpy(c[k], p, (size_t)cls.width);
      p += cls.width;
    }
  }
  // The reserved slot is stepped over when there are no weights, and the caller's *w keeps its
  // earlier value.
  if (lev->weight_count == 0) {
    if (w && lev->weights) memcpy(w, p, 8);
    p += 8;
  } else {
    if (w) {
      double sum = 0.0;
      for (int32_t i = 0; i < lev->weight_count; ++i) {
        double v;
        memcpy(&v, p + 8 * (size_t)i, 8);
        // Several weights are averaged, and one special value makes the whole result missing: 2
        // and 4 give 3, while 2 and a missing value give missing. Once the sum is special it stays
        // so for the remaining weights.
        if (is_special_value(sum) || is_special_value(v)) {
          sum = missing_std();
        } else {
          sum += v;
        }
      }
      if (!is_special_value(sum)) sum /= lev->weight_count;
      *w = sum;
    }
    p += 8 * (size_t)lev->weight_count;
  }
  // Without a frequency variable *f is left untouched, so callers preset it.
  if (f && lev->frequency) memcpy(f, p, 8);
  p += 8;
  if (u || b) {
    // Numeric and character values are packed into separate arrays, each with its own index. For
    // class variables numeric, character, numeric the targets are u[0], b[0] and u[1], unlike the
    // formatted values, which keep the class variable's index.
    int32_t iu = 0, ib = 0;
    for (int32_t k = 0; k < d->class_count; ++k) {
      const ClassVarSpec &cls = d->class_vars[k];
      if (!cls.var) continue;
      int32_t width = class_raw_width(cls);
      if (cls.var->var_type == VAR_TYPE_NUMERIC) {
        if (u) memcpy(&u[iu], p, 8);
        ++iu;
      } else {
        if (b && b[ib].buffer && width > 0) memcpy(b[ib].buffer, p, (size_t)width);
        ++ib;
      }
      p += width;
    }
  }
  return 1;
}

int32_t forward_next_row(LevelizeContext *ctx, DesignSpec *) {
  auto *lev = static_cast<Levelizer *>(ctx->reader);
  return lev->next_row(lev);
}

int32_t get_class_values(LevelizeContext *ctx, DesignSpec *spec) {
  auto *lev = static_cast<Levelizer *>(ctx->reader);
  int32_t got;
  if (lev->use_class_view == 0) {
    // The pointer order must follow the letters. Without the class view no formatted text is
    // fetched, and ctx->formatted_values is not written by this call.
    got = lev->get_fields(lev, "zub", ctx->cont_values, ctx->numeric_raw_values, ctx->char_raw_values);
  } else {
    got = lev->get_fields(lev, "zcub", ctx->cont_values, ctx->formatted_values, ctx->numeric_raw_values,
                          ctx->char_raw_values);
  }
  // The frequency comes from a second call on the same row. The default getter fills the buffer
  // again but does not advance, so both calls see the same observation.
  if (!spec->frequency_entry) return got;
  if (!got) return 0;
  return lev->get_fields(lev, "f", &spec->frequency_value) != 0;
}

// The filter slot must be filled before this is installed, as it is called without a test.
int32_t call_levelizer_filter(LevelizeContext *ctx) {
  auto *lev = static_cast<Levelizer *>(ctx->reader);
  return lev->filter(ctx->collect_flags, lev->design->filter_arg);
}

// Computes the columns of an effect as a product and stores the combination count on the way. For
// coded designs a crossed variable gives its levels less one and an outer variable its full
// levels: crossed 3 and 4 with outer 2 give 2 * 3 * 2 = 12. For effect 0 without an intercept the
// first crossed variable counts in full, giving 3 * 3 * 2 = 18.
int32_t effect_column_count(DesignSpec *design, int32_t effect) {
  EffectSpec &e = design->effects[effect];
  const int64_t most = 0x7fffffff;
  int64_t part;
  bool over = false;
  auto times = [&](int64_t f) {
    // A variable with no levels would contribute -1; it is taken as 0, so the product cannot turn
    // negative.
    if (f < 0) f = 0;
    part *= f;
    // Checked after each factor, so the 64-bit product of two values below 2^31 cannot overflow.
    // The part then stays 0 and the flag remembers why.
    if (part > most) {
      over = true;
      part = 0;
    }
  };
  if (design->flags & DESIGN_CODED) {
    part = 1;
    for (int32_t i = 0; i < e.crossed_count; ++i) {
      int32_t l = design->class_vars[e.crossed_members[i]].level_count;
      times((effect == 0 && i == 0 && (design->flags & DESIGN_NO_INTERCEPT)) ? l : l - 1);
    }
    for (int32_t i = 0; i < e.outer_count; ++i) times(design->class_vars[e.outer_members[i]].level_count);
  } else {
    part = e.observed_count;
  }
  // Saved before the constructed terms multiply in, so it counts class combinations alone. An
  // overflow stores 0.
  e.combination_count = over ? 0 : (int32_t)part;
  for (int32_t i = 0; i < e.term_member_count; ++i) times(design->terms[e.term_members[i]].column_count);
  // -1: more columns than a design can count.
  return over ? -1 : (int32_t)part;
}

// Gives a Levelizer its head, row buffers and default callbacks. Returns 0 on success, 1 when
// there is no design yet, and -1 after a failed allocation or thunk.
int32_t setup_reader_fields(Levelizer *lev, HostPool *pool) {
  if (!lev->head) {
    lev->head = static_cast<LevelizerHead *>(host_pool_alloc(pool, sizeof(LevelizerHead), 0x3006));
    if (!lev->head) {
      host_report_no_memory((int64_t)sizeof(LevelizerHead));
      return -1;
    }
  }
  DesignSpec *d = lev->design;
  if (!d) return 1;
  lev->use_class_view = 1;
  bool failed = false;
  auto take = [&](size_t bytes) -> void * {
    // A request for 0 bytes gives null without being a failure. After the first failure the
    // remaining requests give null at once, so one test after the group is enough and memory is
    // reported once.
    if (bytes == 0 || failed) return nullptr;
    void *p = host_pool_alloc(pool, bytes, 0x3004);
    if (!p) {
      host_report_no_memory((int64_t)bytes);
      failed = true;
    }
    return p;
  };
  lev->row_values = static_cast<double *>(take(8 * (size_t)d->continuous_count));
  lev->row_levels = static_cast<int32_t *>(take(4 * (size_t)d->class_count));
  size_t text_bytes = 0;
  for (int32_t k = 0; k < d->class_count; ++k) text_bytes += d->class_vars[k].width > 0 ? (size_t)d->class_vars[k].width : 0;
  // The pointer array and the texts share one block, so freeing class_texts frees both. Widths 8,
  // 0 and 5 place the texts at offset 0, nowhere (null) and offset 8 behind the pointers.
  char **texts = static_cast<char **>(take(sizeof(char *) * (size_t)d->class_count + text_bytes));
  if (texts) {
    char *at = reinterpret_cast<char *>(texts + d->class_count);
    for (int32_t k = 0; k < d->class_count; ++k) {
      int32_t wk = d->class_vars[k].width;
      texts[k] = wk > 0 ? at : nullptr;
      if (wk > 0) at += wk;
    }
  }
  lev->class_texts = texts;
  lev->response_level_slots = static_cast<int32_t **>(take(sizeof(int32_t *) * (size_t)lev->response_count));
  if (failed) return -1;
  if (lev->response_level_slots) map_response_class_slots(lev);
  int32_t st = 0;
  // Slots that are already filled are kept, which lets a caller install its own routines first.
  // The thunks made here are given back through release_levelizer_parts with RELEASE_CALLBACKS.
  if (!lev->get_fields) lev->get_fields = reinterpret_cast<LevelizerFieldsRoutine>(make_callback_thunk((void *)&get_row_fields, &st));
  if (!lev->rewind) lev->rewind = reinterpret_cast<LevelizerRowRoutine>(make_callback_thunk((void *)&rewind_reader, &st));
  if (!lev->next_row)
    lev->next_row = reinterpret_cast<LevelizerRowRoutine>(make_callback_thunk((void *)&next_row_from_reader, &st));
  return st ? -1 : 0;
}

void *make_callback_thunk(void *routine, int32_t *status) {
  void *thunk = nullptr;
  int32_t st = host_make_thunk(routine, &thunk, host_current_task(), module_handle);
  if (st != 0 || !thunk) {
    // Several thunks can share one status: the first failure is stored and reported, later ones
    // are silent. Without a status pointer the caller sees just the null result.
    if (status && !*status) {
      *status = st ? st : HOSTST_FAILED;
      host_report_status(nullptr, *status);
    }
    return nullptr;
  }
  return thunk;
}

void release_callback_thunk(void **slot) {
  // Clearing the slot afterwards makes a second release do nothing.
  if (*slot) host_release_thunk(*slot);
  *slot = nullptr;
}

}  // extern "C"
