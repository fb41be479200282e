// Releasing a Levelizer's parts, and the small callbacks of the
// levelization: tree comparators, the begin-pass callback and the two
// default rewinds.
#include <string.h>

#include "frame/text_helpers.h"
#include "levelize/levelize_internal.h"

namespace {

// Frees the parts of a Levelizer chosen by flag bits, and supplies small callbacks that run a
// levelization. The release goes from dependents to owners: tables, row buffers, thunks and row
// views are handed back while the head's pool still exists, and the pool itself is destroyed after
// them. Pointers are cleared as their blocks go, so a later call with the same flags finds null
// and skips them. The begin-pass callback picks the row layout and then calls the rewind stored in
// the Levelizer, and both default rewinds pass failures to note_read_failure.
void free_block(HostPool *pool, void *block) {
  if (pool && block) host_pool_free(pool, block, -1, 4);
}

// Goes through a void pointer copy because the slots have different function pointer types. An
// empty slot is left as it is.
template <typename T>
void release_slot(T *&slot) {
  void *p = reinterpret_cast<void *>(slot);
  release_callback_thunk(&p);
  slot = nullptr;
}

}  // namespace

extern "C" {

int32_t release_levelizer_parts(Levelizer *lev, int32_t flags) {
  if (!lev) return 0;
  DesignSpec *d = lev->design;
  HostPool *pool = lev->head ? lev->head->pool : nullptr;
  if ((flags & RELEASE_LEVELS) && d) {
    forget_row_memo(lev);  // its levels and combinations go with them
    d->column_count = 0;
    for (int32_t e = 0; e < d->effect_count; ++e) {
      EffectSpec &ef = d->effects[e];
      ef.observed_table = nullptr;
      if (ef.column_table && ef.column_table != ef.coded_table && ef.column_table != ef.observed_table)
        free_block(pool, ef.column_table);
      ef.column_table = nullptr;
      free_block(pool, ef.coded_table);
      ef.coded_table = nullptr;
      free_block(pool, ef.effect_buffer);
      ef.effect_buffer = nullptr;
    }
    for (int32_t k = 0; k < d->class_count; ++k) d->class_vars[k].level_count = 0;
    for (int32_t i = 0; i < d->continuous_count; ++i) d->continuous_vars[i].range_status = 0;
    for (int32_t t = 0; t < d->term_count; ++t) {
      ConstructedTerm &term = d->terms[t];
      if (term.type == TERM_POLYNOMIAL && !term.alias_flag) continue;
      // The second pass takes these texts from the head's pool, so with RELEASE_POOL they are not
      // freed one by one; destroying the pool below takes them all at once.
      if (!(flags & RELEASE_POOL) && term.pooled_texts) {
        for (int32_t i = 0; i < term.column_count; ++i) free_block(pool, term.pooled_texts[i]);
        free_block(pool, term.pooled_texts);
        free_block(pool, term.pooled_lengths);
      }
      term.pooled_texts = nullptr;
      term.pooled_lengths = nullptr;
    }
    lev->max_level_count = 0;
    lev->rows_used = 0;
  }
  if (flags & RELEASE_ROW_BUFFERS) {
    forget_row_memo(lev);
    free_block(pool, lev->row_levels);
    free_block(pool, lev->row_values);
    free_block(pool, lev->class_texts);
    free_block(pool, lev->level_scratch);
    free_block(pool, lev->response_level_slots);
    lev->row_levels = nullptr;
    lev->row_values = nullptr;
    lev->class_texts = nullptr;
    lev->level_scratch = nullptr;
    lev->response_level_slots = nullptr;
  }
  if (flags & RELEASE_CALLBACKS) {
    LinearModelMethods &m = lev->methods;
    release_slot(m.read_responses);
    release_slot(m.read_weight);
    release_slot(m.crossproducts);
    release_slot(m.factor);
    release_slot(m.coefficients);
    release_slot(m.residual_sscp);
    release_slot(m.response_sscp);
    release_slot(m.contrast);
    release_slot(lev->rewind);
    release_slot(lev->next_row);
    release_slot(lev->get_fields);
    release_slot(lev->filter);
    release_slot(lev->spare_callback);
    release_slot(lev->design_row_hook);
  }
  // Clears the method slots without releasing any thunk. When RELEASE_CALLBACKS is given too, the
  // block above has already released them.
  if (flags & RELEASE_CACHED) memset(&lev->methods, 0, sizeof lev->methods);
  if ((flags & RELEASE_SOURCE) && lev->head) {
    LevelizerHead *h = lev->head;
    // Must make the same choice as row_buffer_pool, which allocated these buffers: the head's
    // pool, or the general pool when there is none.
    HostPool *rows = pool ? pool : host_general_pool();
    free_block(rows, h->class_view_row);
    free_block(rows, h->plain_view_row);
    h->class_view_row = nullptr;
    h->plain_view_row = nullptr;
    if (h->class_view) host_release_row_view(h->class_view);
    if (h->plain_view) host_release_row_view(h->plain_view);
    h->class_view = nullptr;
    h->plain_view = nullptr;
    lev->owner = nullptr;
  }
  if (flags & RELEASE_SOURCE) free_levelizer_records(lev);
  if ((flags & RELEASE_POOL) && pool) {
    if (d) d->usage_masks = nullptr;
    lev->filter_flags = nullptr;
    lev->row_memo = nullptr;
    lev->head->pool = nullptr;
    host_pool_destroy(pool);
  }
  if ((flags & RELEASE_THREADS) && lev->threads) {
    teardown_combination_threads(lev);
    LevelizeThreads *t = lev->threads;
    // A record that is not owned stays attached to the Levelizer after its teardown.
    if (t->owned) {
      host_pool_free(t->record_pool ? t->record_pool : host_general_pool(), t, -1, 4);
      lev->threads = nullptr;
    }
  }
  return 0;
}

// The length counts bytes, not integers, and a tail shorter than 4 bytes is ignored. With length
// 8, (1, 5) against (1, 7) ties on the first integer and gives -1 on the second. The memcpy calls
// allow keys at unaligned offsets.
int32_t compare_int_tuples(const void *a, const void *b, int32_t length, int32_t offset) {
  const char *pa = static_cast<const char *>(a) + offset, *pb = static_cast<const char *>(b) + offset;
  for (int32_t i = 0; i + 4 <= length; i += 4) {
    int32_t x, y;
    memcpy(&x, pa + i, 4);
    memcpy(&y, pb + i, 4);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// The key field holds a pointer to the text, not the text itself, so the tree's key length is of
// no use here and is ignored.
int32_t compare_padded_strings(const void *a, const void *b, int32_t, int32_t offset) {
  const char *ta, *tb;
  memcpy(&ta, static_cast<const char *>(a) + offset, sizeof ta);
  memcpy(&tb, static_cast<const char *>(b) + offset, sizeof tb);
  int32_t c = compare_padded(ta, text_length(ta), tb, text_length(tb));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int32_t begin_levelize_pass(LevelizeContext *ctx, DesignSpec *) {
  auto *lev = static_cast<Levelizer *>(ctx->reader);
  // Set before any row is read, because get_class_values chooses between formatted and raw-only
  // fields by this flag.
  lev->use_class_view = ctx->single_thread;
  return lev->rewind(lev);
}

// Returns 0 even after a failed rewind; the failure shows in read_status, which the reading loop
// has to test.
int32_t rewind_row_store(Levelizer *lev) {
  HostRequest q;
  memset(&q, 0, sizeof q);
  q.reader = lev->head ? lev->head->reader : nullptr;
  q.code = REQ_REWIND_STORE;
  int32_t st = host_rowstore_rewind(&q);
  note_read_failure(lev, st);
  return 0;
}

int32_t rewind_reader(Levelizer *lev) {
  HostReader *r = lev->head ? lev->head->reader : nullptr;
  // A Levelizer without a reader gives 1 with no status noted, so here the return value is the
  // sole sign.
  if (!r) return 1;
  int32_t st = host_reader_reposition(r, REPOS_GROUP_START);
  if (st != 0) {
    note_read_failure(lev, st);
    return 1;
  }
  return 0;
}

int32_t warn_single_level_class_vars(Levelizer *lev) {
  DesignSpec *d = lev->design;
  for (int32_t k = 0; k < d->class_count; ++k) {
    const ClassVarSpec &c = d->class_vars[k];
    // A variable with no levels at all is passed over as well; the message needs the text of level
    // 0, so level_texts must exist.
    if (c.level_count != 1 || !c.var || !c.level_texts) continue;
    host_issue_message(172, 398, (int32_t)c.var->name_length, c.var->name, c.width, c.level_texts[0]);
  }
  return 0;
}

}  // extern "C"
