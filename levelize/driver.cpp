// The levelization driver: completes a Levelizer request in one call.
#include <math.h>
#include <string.h>

#include <initializer_list>

#include "frame/missing_values.h"
#include "frame/return_codes.h"
#include "frame/text_helpers.h"
#include "frame/thread_options.h"
#include "frame/trees.h"
#include "levelize/levelize_internal.h"

namespace {

// A node of an effect's combination tree: the tree links, then the key
// (the levels of the outer members, then of the crossed members).
constexpr int32_t kKeyOffset = 24;

// A node of the tree that makes column names unique.
struct NameNode {
  // The links take 24 bytes, so with the two 4-byte counters the text pointer lands at offset 32,
  // which the static_assert below holds in place.
  ZTreeNode links;
  // The last number given out for this name. It starts at 1, so the first repeat of a name gets 2.
  int32_t counter;
  int32_t reserved;
  char *text;  // the key (compare_padded_strings reads the pointer at offset 32)
};
constexpr int32_t kNameKeyOffset = 32;
static_assert(__builtin_offsetof(NameNode, text) == kNameKeyOffset, "name key offset");

// Ends the levelization after a failure that the step cannot go on from.
int32_t failed(int32_t code) {
  // Only these three codes end the procedure. Codes such as LEVELIZE_EMPTY or
  // LEVELIZE_BAD_REFERENCE are returned by the steps directly, with the procedure left running.
  if (code == LEVELIZE_NO_MEMORY) host_end_procedure(RC_OUT_OF_MEMORY, 0);
  if (code == LEVELIZE_READ_FAILED || code == LEVELIZE_HOST_FAILED) host_end_procedure(RC_HOST_ERROR, 0);
  return code;
}

// The result of a pass whose source read or row layout failed.
int32_t read_failure_code(const Levelizer *lev) {
  // A read_status of HOSTST_NULL_POINTER is taken as a failed allocation, and every other status
  // as a failed read.
  return lev->read_status == HOSTST_NULL_POINTER ? LEVELIZE_NO_MEMORY : LEVELIZE_READ_FAILED;
}

// A request for 0 bytes gives null without counting as a failure. Once *out_of_memory is set,
// later calls take nothing, so a caller can make several requests in a row and test the flag once
// at the end.
void *take(HostPool *pool, size_t bytes, uint32_t flags, bool *out_of_memory) {
  if (bytes == 0 || *out_of_memory) return nullptr;
  void *p = host_pool_alloc(pool, bytes, flags);
  if (!p) {
    host_report_no_memory((int64_t)bytes);
    *out_of_memory = true;
  }
  return p;
}

// Accepts null, so buffers that were never taken can be handed in as they are.
void give_back(HostPool *pool, void *block) {
  if (block) host_pool_free(pool, block, -1, 4);
}

// Fills the slot with a callback for the routine only when it is empty; a routine already there
// stays. Callers pass one status to a run of installs and test it once afterwards.
template <typename T>
bool install_default(T &slot, void *routine, int32_t *status) {
  if (slot) return true;
  slot = reinterpret_cast<T>(make_callback_thunk(routine, status));
  return slot != nullptr;
}

// Frees the four callbacks first and the pool last, since the steps before it still work through
// ctx. Nothing taken from ctx->pool may be used after this call.
void release_context(LevelizeContext *ctx) {
  release_callback_thunk(reinterpret_cast<void **>(&ctx->begin_pass));
  release_callback_thunk(reinterpret_cast<void **>(&ctx->next_row));
  release_callback_thunk(reinterpret_cast<void **>(&ctx->get_values));
  release_callback_thunk(reinterpret_cast<void **>(&ctx->row_hook));
  if (ctx->threads) {
    // The thread record belongs to the Levelizer; the context is gone now.
    ctx->threads = nullptr;
  }
  host_pool_destroy(ctx->pool);
}

// Whether the reference text of class variable k is among the collected
// levels (both left-justified unless the variable keeps justification).
// 1 yes, 0 no, -1 when memory ran out.
int32_t reference_text_found(LevelizeContext *ctx, const ClassVarSpec &c, int32_t k) {
  // A missing reference text counts as an empty one: rl and t are then 0, and it matches a level
  // whose trimmed length is also 0.
  const char *rt = c.reference_text ? c.reference_text : "";
  int64_t rl = text_length(rt);
  int32_t w = c.width;
  HostPool *pool = ctx->pool;
  char *ref = static_cast<char *>(host_pool_alloc(pool, (size_t)rl + 1, 0x3006));
  char *level = static_cast<char *>(host_pool_alloc(pool, (size_t)w + 1, 0x3006));
  if (!ref || !level) {
    host_report_no_memory(rl + w + 2);
    return -1;
  }
  memcpy(ref, rt, (size_t)rl);
  justify_level_text(ref, (int32_t)rl, c.keep_justification);
  int64_t t = trimmed_length(ref, rl);
  void *root = ctx->level_trees[k];
  int32_t found = 0;
  bool first = true;
  for (auto *node = static_cast<LevelNode *>(ZTREORD(root)); node; node = static_cast<LevelNode *>(ZTREORD(root))) {
    first = false;
    memset(level, ' ', (size_t)w);
    memcpy(level, node->text, (size_t)w);
    justify_level_text(level, w, c.keep_justification);
    // Trailing blanks do not count: the lengths without them must agree before the bytes are
    // compared. A level "A" held in a width of 8 has trimmed length 1 and so equals the reference
    // "A".
    if (trimmed_length(level, w) == t && (t == 0 || memcmp(level, ref, (size_t)t) == 0)) {
      found = 1;
      // Leaving the loop before the last node leaves the walk of this tree open, so it has to be
      // ended explicitly.
      ztree_end_walk(root);
      break;
    }
  }
  if (first && root) {
    // The walk could not start: its stack could not be had.
    host_report_no_memory((int64_t)sizeof(ZTreeWalk));
    return -1;
  }
  return found;
}

// The levelization pass.  LEVELIZE_OK, or the result to return.
int32_t levelization_pass(Levelizer *lev) {
  DesignSpec *d = lev->design;
  LevelizerHead *h = lev->head;
  LevelizeContext *ctx = create_levelize_context(h->reader, d);
  if (!ctx) return failed(LEVELIZE_NO_MEMORY);
  // The slots are overwritten just below. Callbacks the new context already holds are released
  // first, as their pointers would otherwise be lost.
  release_callback_thunk(reinterpret_cast<void **>(&ctx->begin_pass));
  release_callback_thunk(reinterpret_cast<void **>(&ctx->next_row));
  release_callback_thunk(reinterpret_cast<void **>(&ctx->get_values));
  release_callback_thunk(reinterpret_cast<void **>(&ctx->row_hook));
  int32_t st = 0;
  ctx->begin_pass = reinterpret_cast<ContextPassRoutine>(make_callback_thunk((void *)&begin_levelize_pass, &st));
  ctx->next_row = reinterpret_cast<ContextPassRoutine>(make_callback_thunk((void *)&forward_next_row, &st));
  ctx->get_values = reinterpret_cast<ContextPassRoutine>(make_callback_thunk((void *)&get_class_values, &st));
  if (lev->filter)
    ctx->row_hook = reinterpret_cast<ContextHookRoutine>(make_callback_thunk((void *)&call_levelizer_filter, &st));
  ctx->reader = lev;
  if (st) {
    release_context(ctx);
    return failed(LEVELIZE_HOST_FAILED);
  }
  if (lev->records) {
    // Rows handed in as records were numbered as they came (on the host's
    // threads when levelizer_begin_records decided so): each distinct value
    // is collected once, with its rows' frequency, instead of each row.
    collect_levels_from_records(lev, ctx);
  } else {
    int32_t running = 0;
    // A positive switch forces the threaded setup, 0 forbids it, and a negative value leaves the
    // choice to lev->threaded.
    int32_t sw = read_test_thread_switch("zlev", 4);
    if (sw > 0) {
      lev->threaded = 1;
      running = setup_levelize_threads(lev, ctx);
    } else if (sw == 0) {
      lev->threaded = 0;
    } else if (lev->threaded) {
      running = setup_levelize_threads(lev, ctx);
    }
    // When the thread setup did not take over, the class variables with a positive number are
    // registered with the reader before it is read on this thread.
    if (!running && h->reader) {
      for (int32_t k = 0; k < d->class_count; ++k) {
        const VarDescriptor *v = d->class_vars[k].var;
        if (v && v->var_number > 0) {
          int32_t number = v->var_number;
          host_register_read_vars(h->reader, 70, &number, 1);
        }
      }
    }
    collect_levels(h->reader, ctx, d);
  }
  // A setup that ended with no threads clears the flag, so observed_combinations will not try a
  // threaded pass later.
  if (ctx->threads && ctx->threads->thread_count == 0) lev->threaded = 0;
  if (lev->read_status || ctx->failure) {
    // The code is worked out before release_context, because ctx->failure cannot be read
    // afterwards. A read failure takes precedence over a failure of the context.
    int32_t code = lev->read_status ? read_failure_code(lev)
                                    : ctx->failure == HOSTST_NULL_POINTER ? LEVELIZE_NO_MEMORY : LEVELIZE_HOST_FAILED;
    release_context(ctx);
    return failed(code);
  }
  for (int32_t k = 0; k < d->class_count; ++k) {
    ClassVarSpec &c = d->class_vars[k];
    // The first levelization saves the reference in reference_request, and a later one restores it
    // from there. A change made to c.reference in between therefore does not carry over into the
    // next levelization. A request of 0 means nothing has been saved yet.
    if (c.reference_request != 0) {
      c.reference = c.reference_request;
    } else {
      c.reference_request = c.reference;
    }
    // A variable without collected levels is not checked, so an empty variable is not reported as
    // having a bad reference.
    if (c.reference == REFLEV_BY_TEXT && ctx->level_counts[k] > 0) {
      int32_t found = reference_text_found(ctx, c, k);
      if (found < 0) {
        release_context(ctx);
        return failed(LEVELIZE_NO_MEMORY);
      }
      if (!found) {
        host_issue_message(172, 394, (int32_t)c.var->name_length, c.var->name);
        // The design status is only ever raised here; a status already above 112 stays.
        if (d->status < 112) d->status = 112;
        release_context(ctx);
        return LEVELIZE_BAD_REFERENCE;
      }
    }
  }
  HostPool *pool = h->pool;
  for (int32_t k = 0; k < d->class_count; ++k) {
    ClassVarSpec &c = d->class_vars[k];
    if (ctx->level_counts[k] > 0) {
      // The level tables go into the Levelizer's pool, not the context's, because they must
      // outlive release_context below. A negative result means memory ran out.
      int32_t L = build_class_levels(pool, ctx, d, k, &c.level_texts);
      if (L < 0) {
        release_context(ctx);
        return failed(LEVELIZE_NO_MEMORY);
      }
      c.level_count = L;
    } else {
      // No levels were collected, so the tables are cleared along with the count; pointers from an
      // earlier levelization would otherwise stay beside a count of 0.
      c.level_count = 0;
      c.level_texts = nullptr;
      c.sorted_texts = nullptr;
      c.sorted_index = nullptr;
      c.raw_levels = nullptr;
      c.coding_matrix = nullptr;
    }
  }
  if (lev->records && record_levels_found(lev) != LEVELIZE_OK) {
    release_context(ctx);
    return failed(LEVELIZE_NO_MEMORY);
  }
  for (int32_t i = 0; i < d->continuous_count; ++i) {
    ContinuousVarSpec &c = d->continuous_vars[i];
    // The routine is handed the present centre and half range, so a value it does not write stays
    // as it was.
    double out[2] = {c.centre, c.half_range};
    c.range_status = continuous_centre_range(pool, ctx, d, i, out);
    c.centre = out[0];
    c.half_range = out[1];
  }
  release_context(ctx);
  return LEVELIZE_OK;
}

// The mixed-radix strides of the effects' level combinations (they
// are not kept).
void compute_strides(DesignSpec *d) {
  for (int32_t e = 0; e < d->effect_count; ++e) {
    EffectSpec &ef = d->effects[e];
    if (ef.class_member_count == 0) continue;
    int64_t product = 1;
    // Strides run from the last member to the first, crossed members before outer ones, with the
    // product carried from one walk to the next. Crossed members with 3 and 4 levels get strides 4
    // and 1, and the last outer member then starts at 12.
    auto walk = [&](const int32_t *members, int32_t count, int32_t first_slot) {
      for (int32_t i = count - 1; i >= 0 && ef.strides; --i) {
        int32_t l = d->class_vars[members[i]].level_count;
        ef.strides[first_slot + i] = (int32_t)product;
        // The limit keeps the product within 32 bits. With a product of 12 it is 2147483647 / 12 -
        // 1 = 178956969 levels; a member with more drops the strides, which also stops both walks.
        int64_t limit = product < 1 ? 0x7ffffffe : 0x7fffffff / product - 1;
        if (l > limit) {
          ef.strides = nullptr;
          break;
        }
        product *= l > 0 ? l : 1;
      }
    };
    walk(ef.crossed_members, ef.crossed_count, 0);
    walk(ef.outer_members, ef.outer_count, ef.crossed_count);
    ef.strides = nullptr;
  }
}

// The per-row buffers.
int32_t allocate_row_buffers(Levelizer *lev) {
  DesignSpec *d = lev->design;
  HostPool *pool = lev->head->pool;
  // The lookups of rows read before hold for the levels of before.
  forget_row_memo(lev);
  give_back(pool, lev->row_values);
  give_back(pool, lev->row_levels);
  give_back(pool, lev->class_texts);
  give_back(pool, lev->response_level_slots);
  give_back(pool, lev->level_scratch);
  bool oom = false;
  lev->row_values = static_cast<double *>(take(pool, 8 * (size_t)d->continuous_count, 0x3006, &oom));
  lev->row_levels = static_cast<int32_t *>(take(pool, 4 * (size_t)d->class_count, 0x3006, &oom));
  size_t text_bytes = 0;
  for (int32_t k = 0; k < d->class_count; ++k) text_bytes += d->class_vars[k].width > 0 ? (size_t)d->class_vars[k].width : 0;
  // One block holds the pointers and, right behind them, the texts, so a single give_back frees
  // both. Widths 8 and 3 take two pointers plus 11 bytes, and the second text starts 8 bytes after
  // the first.
  auto **texts = static_cast<char **>(
      take(pool, d->class_count > 0 ? sizeof(char *) * (size_t)d->class_count + text_bytes : 0, 0x3006, &oom));
  if (texts) {
    char *at = reinterpret_cast<char *>(texts + d->class_count);
    for (int32_t k = 0; k < d->class_count; ++k) {
      int32_t w = d->class_vars[k].width;
      // A variable without a positive width has no text buffer. read_design_row checks for the
      // null and does not remember such a variable's lookups.
      texts[k] = w > 0 ? at : nullptr;
      if (w > 0) at += w;
    }
  }
  lev->class_texts = texts;
  lev->response_level_slots = static_cast<int32_t **>(take(pool, sizeof(int32_t *) * (size_t)lev->response_count, 0x3006, &oom));
  int32_t most = 0;
  for (int32_t k = 0; k < d->class_count; ++k)
    if (d->class_vars[k].level_count > most) most = d->class_vars[k].level_count;
  lev->max_level_count = most;
  lev->level_scratch = static_cast<double *>(take(pool, 8 * (size_t)most, 0x3006, &oom));
  // Whatever was taken is already stored in lev, so after a failure the next call gives it back at
  // its start.
  if (oom) return failed(LEVELIZE_NO_MEMORY);
  if (lev->response_level_slots) map_response_class_slots(lev);
  return LEVELIZE_OK;
}

// The combination key of effect e for the current row: the levels of the
// outer members, then of the crossed members.  False when it holds a
// negative level.
bool fill_key(const Levelizer *lev, const EffectSpec &e, int32_t *key) {
  // The key is filled to the end even after a negative level, because without DESIGN5_KEEP_MISSING
  // the caller enters it whatever the result.
  bool negative = false;
  int32_t n = 0;
  for (int32_t i = 0; i < e.outer_count; ++i) {
    key[n] = lev->row_levels[e.outer_members[i]];
    negative |= key[n++] < 0;
  }
  for (int32_t i = 0; i < e.crossed_count; ++i) {
    key[n] = lev->row_levels[e.crossed_members[i]];
    negative |= key[n++] < 0;
  }
  return !negative;
}

// The observed combinations on this thread: the distinct level combinations
// of every effect with class members, over the effects' trees.
int32_t single_thread_combinations(Levelizer *lev, void **roots, HostPool *tp, double *responses, double *weight,
                                   double *frequency) {
  DesignSpec *d = lev->design;
  bool keep = (d->flags5 & DESIGN5_KEEP_MISSING) != 0;
  bool oom = false;
  // Each effect with class members holds one spare tree node. A row's key is written into it, and
  // the node joins the tree only when that key is new.
  auto **keys = static_cast<char **>(take(tp, sizeof(char *) * (size_t)d->effect_count, 0x3006, &oom));
  for (int32_t e = 0; e < d->effect_count && !oom; ++e) {
    // Without an observed table, design_row_status gives these effects combination -1. It would
    // otherwise look the row up in a table that is still being collected and mark it as missing.
    d->effects[e].observed_table = nullptr;
    if (d->effects[e].class_member_count > 0)
      keys[e] = static_cast<char *>(take(tp, kKeyOffset + 4 * (size_t)d->effects[e].class_member_count, 0x3006, &oom));
  }
  if (oom) return failed(LEVELIZE_NO_MEMORY);
  lev->rewind(lev);
  while (!lev->read_status && lev->next_row(lev)) {
    int32_t status = read_design_row(lev, responses, weight, frequency);
    // Only the two bits named here are tolerated. An unknown level normally brings
    // ROWFLAG_DESIGN_MISSING as well, so such a row gets through only when design_row_status found
    // that no effect needs the level and cleared that bit.
    if (!keep && (status & ~(ROWFLAG_UNKNOWN_LEVEL | ROWFLAG_NO_MEMBER_LEVEL))) continue;
    for (int32_t e = 0; e < d->effect_count; ++e) {
      const EffectSpec &ef = d->effects[e];
      if (ef.class_member_count == 0) continue;
      auto *key = reinterpret_cast<int32_t *>(keys[e] + kKeyOffset);
      // When missing rows are kept, an effect skips only its own keys with a negative level; the
      // row still counts for the other effects.
      if (!fill_key(lev, ef, key) && keep) continue;
      void *found = ztrebld(&roots[e], keys[e], 4 * ef.class_member_count, kKeyOffset, compare_int_tuples);
      // Getting the spare node back means the key was new and the node is now part of the tree. It
      // must not be written again, so the effect takes a fresh one. Otherwise the spare is reused
      // for the next row.
      if (found == keys[e]) {
        ++d->effects[e].observed_count;
        keys[e] = static_cast<char *>(take(tp, kKeyOffset + 4 * (size_t)ef.class_member_count, 0x3006, &oom));
        if (oom) return failed(LEVELIZE_NO_MEMORY);
      }
    }
  }
  // The row loop also ends when a read fails, so the end of the rows and a failure are told apart
  // only here.
  if (lev->read_status) return failed(read_failure_code(lev));
  return LEVELIZE_OK;
}

// The observed combinations: the distinct level combinations of the effects.
int32_t observed_combinations(Levelizer *lev) {
  DesignSpec *d = lev->design;
  HostPool *pool = lev->head->pool;
  for (int32_t e = 0; e < d->effect_count; ++e) {
    EffectSpec &ef = d->effects[e];
    // An effect without class members has exactly one combination, which agrees with the
    // combination 0 that design_row_status gives it.
    ef.observed_count = ef.class_member_count > 0 ? 0 : 1;
    // column_tables lets column_table point at the observed or coded table itself when the effect
    // has no terms. Only a table of its own is freed here; the observed table would otherwise be
    // freed twice.
    if (ef.column_table && ef.column_table != ef.observed_table && ef.column_table != ef.coded_table)
      give_back(pool, ef.column_table);
    ef.column_table = nullptr;
    give_back(pool, ef.observed_table);
    ef.observed_table = nullptr;
  }
  if (d->class_count == 0) return LEVELIZE_OK;
  // The trees, their keys and the row scratch live in this temporary pool, so one destroy at the
  // end drops them all.
  HostPool *tp = host_pool_create(nullptr, 1024, 0);
  if (!tp) {
    host_report_no_memory(1024);
    return failed(LEVELIZE_NO_MEMORY);
  }
  bool oom = false;
  auto **roots = static_cast<void **>(take(tp, sizeof(void *) * (size_t)(d->effect_count + 1), 0x3006, &oom));
  double *responses = nullptr, *weight = nullptr, *frequency = nullptr;
  // With DESIGN_NO_RESPONSE_CHECK the three pointers stay null. design_row_status then skips its
  // tests of the response, weight and frequency values, so rows that fail only there still add
  // their combinations.
  if (!(d->flags & DESIGN_NO_RESPONSE_CHECK)) {
    responses = static_cast<double *>(take(tp, 8 * (size_t)lev->response_count, 0x3006, &oom));
    weight = static_cast<double *>(take(tp, 16, 0x3006, &oom));
    if (weight) frequency = weight + 1;
  }
  if (oom) {
    host_pool_destroy(tp);
    return failed(LEVELIZE_NO_MEMORY);
  }
  int32_t rc = LEVELIZE_OK;
  int32_t threaded = 0;
  if (lev->records) {
    // The distinct tuples of the records, numbered as they came, stand for
    // their rows: the observed-combination pass reads no row.
    rc = record_combinations(lev, roots, tp);
    if (rc != LEVELIZE_OK) rc = failed(rc);
    // No thread has run here. The 1 only keeps the single-thread pass below from collecting the
    // rows again.
    threaded = 1;
  } else if (lev->threaded) {
    // A negative result is a failure, 0 leaves the work to the single-thread pass below, and a
    // positive one means the trees are complete.
    threaded = run_threaded_combination_pass(lev, roots, tp);
    if (threaded < 0) rc = failed(read_failure_code(lev));
  }
  if (rc == LEVELIZE_OK && threaded == 0) {
    // On one thread: from the start, whatever a failed threaded pass left.
    for (int32_t e = 0; e < d->effect_count; ++e) {
      roots[e] = nullptr;
      d->effects[e].observed_count = d->effects[e].class_member_count > 0 ? 0 : 1;
    }
    rc = single_thread_combinations(lev, roots, tp, responses, weight, frequency);
  }
  for (int32_t e = 0; e < d->effect_count && rc == LEVELIZE_OK; ++e) {
    EffectSpec &ef = d->effects[e];
    if (ef.class_member_count == 0) continue;
    int32_t n = ef.class_member_count;
    // The tree becomes a list linked through the first pointer of each node. A node's place in
    // that list becomes its row number in the observed table, which is the combination number that
    // rows get later.
    host_tree_to_list(&roots[e]);
    // An effect for which no combination was observed asks for 0 bytes: its table stays null and
    // oom stays false.
    ef.observed_table = static_cast<int32_t *>(take(pool, 4 * (size_t)n * (size_t)ef.observed_count, 0x3004, &oom));
    if (oom) {
      rc = failed(LEVELIZE_NO_MEMORY);
      break;
    }
    int32_t row = 0;
    for (char *node = static_cast<char *>(roots[e]); node && row < ef.observed_count;
         node = *reinterpret_cast<char **>(node), ++row) {
      const int32_t *key = reinterpret_cast<const int32_t *>(node + kKeyOffset);
      int32_t *out = ef.observed_table + (int64_t)row * n;
      // The key has the outer members first, but a table row has the crossed members first. With
      // one of each, key (2, 0) becomes row (0, 2). The rows themselves keep the key's order,
      // outer before crossed, which the binary search in find_combination depends on.
      for (int32_t i = 0; i < ef.crossed_count; ++i) out[i] = key[ef.outer_count + i];
      for (int32_t i = 0; i < ef.outer_count; ++i) out[ef.crossed_count + i] = key[i];
    }
  }
  // The keys were copied into the tables above, so the trees can go. No root may be followed after
  // this.
  host_pool_destroy(tp);
  if (rc == LEVELIZE_OK && lev->records && record_combinations_found(lev) != LEVELIZE_OK) rc = failed(LEVELIZE_NO_MEMORY);
  return rc;
}

// Label widths.
void label_widths(DesignSpec *d) {
  for (int32_t k = 0; k < d->class_count; ++k) {
    ClassVarSpec &c = d->class_vars[k];
    c.label_width = 0;
    c.raw_width = 0;
    // The half keeps the logarithm defined for 0 levels and makes the width grow with the digits.
    // 9 levels give 0.98 + 5.0, cut to 5, and 10 levels give 1.02 + 5.0, cut to 6: the digits of
    // the count plus 4.
    double lg = log10(c.level_count + 0.5);
    switch (c.param) {
      case PARAM_OEFF:
      case PARAM_OREF:
      case PARAM_POLY:
      case PARAM_OORD: c.label_width = (int32_t)(lg + 5.0); break;
      case PARAM_OPOLY:
      case PARAM_OBATH: c.label_width = (int32_t)(lg + 6.0); break;
      default:
        // Only non-numeric variables are measured: the label is as wide as the longest level text
        // without trailing blanks. A numeric variable keeps both widths at 0.
        if (c.var && c.var->var_type != VAR_TYPE_NUMERIC) {
          for (int32_t j = 0; j < c.level_count; ++j) {
            int32_t t = (int32_t)trimmed_length(c.level_texts[j], c.width);
            if (t > c.label_width) c.label_width = t;
            if (c.raw_levels && c.raw_levels[j].length > c.raw_width) c.raw_width = c.raw_levels[j].length;
          }
        }
        break;
    }
  }
}

// The column tables of the effects.
int32_t column_tables(Levelizer *lev) {
  DesignSpec *d = lev->design;
  HostPool *pool = lev->head->pool;
  bool coded = (d->flags & DESIGN_CODED) != 0, oom = false;
  int32_t most = 0;
  for (int32_t e = 0; e < d->effect_count; ++e)
    if (d->effects[e].term_member_count > most) most = d->effects[e].term_member_count;
  // Without terms in any effect this is 0 bytes and radix stays null; every effect then takes the
  // branch that does not use it.
  auto *radix = static_cast<int64_t *>(take(pool, 8 * (size_t)most, 0x3004, &oom));
  if (oom) return failed(LEVELIZE_NO_MEMORY);
  for (int32_t e = 0; e < d->effect_count; ++e) {
    EffectSpec &ef = d->effects[e];
    if (d->term_count == 0 || ef.term_member_count == 0) {
      ef.column_table = coded ? ef.coded_table : ef.observed_table;
      ef.column_table_width = ef.class_member_count;
      continue;
    }
    if (coded && !ef.coded_table && ef.class_member_count > 0) build_coded_level_table(d, pool, e, nullptr);
    const int32_t *table = coded ? ef.coded_table : ef.observed_table;
    int32_t m = ef.term_member_count, n = ef.class_member_count;
    // The class combination runs fastest, then the last term. With 6 combinations and terms of 2
    // and 3 columns, radix is 18 and 6. Column 20 then has term columns 20 / 18 % 2 = 1 and 20 / 6
    // % 3 = 0, and combination 20 % 6 = 2.
    radix[m - 1] = ef.combination_count;
    for (int32_t k = m - 1; k >= 1; --k) radix[k - 1] = radix[k] * d->terms[ef.term_members[k]].column_count;
    ef.column_table_width = n + m;
    ef.column_table = static_cast<int32_t *>(
        take(pool, 4 * (size_t)(n + m) * (size_t)(ef.column_count > 0 ? ef.column_count : 0), 0x3006, &oom));
    if (oom) {
      give_back(pool, radix);
      return failed(LEVELIZE_NO_MEMORY);
    }
    for (int32_t i = 0; i < ef.column_count; ++i) {
      // A row holds the m term columns first, then the n class levels in the order of the source
      // table.
      int32_t *row = ef.column_table + (int64_t)i * (n + m);
      for (int32_t k = 0; k < m; ++k) {
        int32_t cols = d->terms[ef.term_members[k]].column_count;
        // An effect without combinations, or a term without columns, gives column 0 instead of a
        // division by zero.
        row[k] = radix[k] > 0 && cols > 0 ? (int32_t)((i / radix[k]) % cols) : 0;
      }
      if (table && ef.combination_count > 0) {
        const int32_t *combination = table + (int64_t)(i % ef.combination_count) * n;
        memcpy(row + m, combination, 4 * (size_t)n);
      }
    }
  }
  give_back(pool, radix);
  return LEVELIZE_OK;
}

}  // namespace

// Unique column names: a repeated name gets the next free number.
extern "C" int32_t make_column_names_unique(Levelizer *lev) {
  DesignSpec *d = lev->design;
  int32_t n = d->column_count;
  if (n <= 0 || !d->column_names) return LEVELIZE_OK;
  int32_t longest = 0;
  for (int32_t i = 0; i < n; ++i) {
    int32_t l = (int32_t)text_length(d->column_names[i]);
    if (l > longest) longest = l;
  }
  // Leaves room behind the longest name for as many digits as n can need. With 12 columns, log10
  // of 13 is 1.11, so 2 characters are added.
  int32_t W = longest + (int32_t)log10f((float)n + 1.0f) + 1;
  int32_t host_max = host_max_name_length();
  // The host's limit may be shorter than the longest name. Names are then cut to W, and cut names
  // that become equal are numbered like other repeats.
  if (host_max > 0 && host_max < W) W = host_max;
  HostPool *tp = host_pool_create(nullptr, 1024, 0);
  if (!tp) {
    host_report_no_memory(1024);
    return failed(LEVELIZE_NO_MEMORY);
  }
  void *root = nullptr;
  bool oom = false;
  for (int32_t i = 0; i < n && !oom; ++i) {
    auto *node = static_cast<NameNode *>(take(tp, sizeof(NameNode) + (size_t)W + 1, 0x3006, &oom));
    if (oom) break;
    node->counter = 1;
    node->text = reinterpret_cast<char *>(node + 1);
    char *text = node->text;
    memset(text, ' ', (size_t)W);
    const char *name = d->column_names[i] ? d->column_names[i] : "";
    int32_t original = (int32_t)text_length(name);
    int32_t h = original < W ? original : W;
    memcpy(text, name, (size_t)h);
    text[h] = 0;
    bool suffixed = false;
    // Each hit raises the counter of the name found, writes that number as suffix and searches
    // again, until the name is free. X, X, X become X, X2, X3. The suffix starts from the original
    // length h, so a new try overwrites the previous suffix instead of adding to it.
    if (i > 0) {
      for (auto *found = static_cast<NameNode *>(ztree_find(&root, node, 0, kNameKeyOffset, compare_padded_strings));
           found; found = static_cast<NameNode *>(ztree_find(&root, node, 0, kNameKeyOffset, compare_padded_strings))) {
        int32_t k = ++found->counter;
        node->counter = k;
        int32_t digits = (int32_t)log10f((float)k) + 1;
        // Without room for the digits, the suffix takes the place of the last characters. With W
        // and h both 8 and number 12, it is written at offset 6.
        int32_t at = W - h >= digits ? h : W - digits;
        if (at < 0) at = 0;
        format_int_in_field(k, text + at, digits);
        text[at + digits] = 0;
        suffixed = true;
      }
    }
    int32_t final_length = (int32_t)text_length(text);
    // Only a name longer than the original needs a new block, and it comes from the Levelizer's
    // pool because tp is destroyed below. A name of the same length or shorter is written over the
    // old one.
    if (final_length > original) {
      char *grown = static_cast<char *>(take(lev->head->pool, (size_t)final_length + 1, 0x3004, &oom));
      if (oom) break;
      d->column_names[i] = grown;
    }
    // A name that had to give its last characters to the suffix is
    // renumbered too, though it did not grow.
    if (suffixed) d->flags5 |= DESIGN5_NAMES_RENUMBERED;
    if (d->column_names[i]) memcpy(d->column_names[i], text, (size_t)final_length + 1);
    // The node goes in under its final name, so later columns are also checked against names that
    // were made here.
    ztrebld(&root, node, 0, kNameKeyOffset, compare_padded_strings);
  }
  host_pool_destroy(tp);
  return oom ? failed(LEVELIZE_NO_MEMORY) : LEVELIZE_OK;
}

namespace {

// Naming the columns: labels, coded and column tables, names.
int32_t name_columns(Levelizer *lev) {
  DesignSpec *d = lev->design;
  HostPool *pool = lev->head->pool;
  for (int32_t t = 0; t < d->term_count; ++t) build_level_short_labels(lev, &d->terms[t]);
  if (d->flags & DESIGN_CODED) {
    bool oom = false;
    auto *scratch = static_cast<int32_t *>(take(pool, 12 * (size_t)(d->class_count + 1), 0x3006, &oom));
    if (oom) return failed(LEVELIZE_NO_MEMORY);
    for (int32_t e = 0; e < d->effect_count; ++e)
      if (d->effects[e].class_member_count > 0 && build_coded_level_table(d, pool, e, scratch) != 0) {
        give_back(pool, scratch);
        return failed(LEVELIZE_NO_MEMORY);
      }
    give_back(pool, scratch);
  }
  int32_t rc = column_tables(lev);
  if (rc != LEVELIZE_OK) return rc;
  d->max_name_length = 0;
  d->max_label_length = 0;
  if (d->per_effect_naming == 0) {
    if (build_design_column_names(lev) != 0) return failed(LEVELIZE_NO_MEMORY);
  } else {
    bool oom = false;
    d->column_names = static_cast<char **>(take(pool, sizeof(char *) * (size_t)d->column_count, 0x3006, &oom));
    d->column_labels = static_cast<char **>(take(pool, sizeof(char *) * (size_t)d->column_count, 0x3006, &oom));
    if (oom) return failed(LEVELIZE_NO_MEMORY);
    int32_t w = 0;
    // Every effect is named with the same w, the length of the longest effect name, so it has to
    // be known before the first call.
    for (int32_t e = 0; e < d->effect_count; ++e) {
      int32_t l = (int32_t)text_length(d->effects[e].name);
      if (l > w) w = l;
    }
    for (int32_t e = 0; e < d->effect_count; ++e) name_effect_columns(d, pool, e, w);
  }
  // A design with neither class variables nor terms, or with numbered_names set, keeps its names
  // as built, repeats included.
  if ((d->class_count > 0 || d->term_count > 0) && d->numbered_names == 0) return make_column_names_unique(lev);
  return LEVELIZE_OK;
}

int32_t levelize_steps(Levelizer *lev) {
  DesignSpec *d = lev->design;
  LevelizerHead *h = lev->head;
  lev->read_status = 0;
  // While this is 0, design_row_status leaves the lookup terms unevaluated, so rows read in that
  // time get no missing bit from a lookup.
  d->lookups_ready = 0;
  // Members of one multi-member term must agree on missing levels.
  for (int32_t t = 0; t < d->term_count; ++t) {
    const ConstructedTerm &term = d->terms[t];
    if (term.type != TERM_MULTI_MEMBER || term.class_member_count == 0) continue;
    int32_t with = 0;
    for (int32_t i = 0; i < term.class_member_count; ++i)
      if (d->class_vars[term.class_members[i]].missing_level) ++with;
    if (with > 0 && with < term.class_member_count) {
      host_issue_message(174, 85, term.name_length, term.name);
      host_end_procedure(RC_CONFLICT, 0);
    }
  }
  // When both settings are given, missing_level wins and missing_level2 is switched off.
  for (int32_t k = 0; k < d->class_count; ++k)
    if (d->class_vars[k].missing_level && d->class_vars[k].missing_level2) d->class_vars[k].missing_level2 = 0;
  // Sums left from an earlier levelization are cleared, so they do not count towards this one.
  for (MomentSums *m : {d->moments, d->weighted_moments}) {
    if (!m) continue;
    for (int32_t i = 0; i < d->continuous_count; ++i) {
      if (m->sums) m->sums[i] = 0;
      if (m->sumsq) m->sumsq[i] = 0;
    }
  }
  if (lev->frequency && !d->frequency_entry) d->frequency_entry = lev->frequency;
  // Weights given without a count are taken as one weight.
  if (lev->weights && lev->weight_count == 0) lev->weight_count = 1;
  if (!lev->weights) lev->weight_count = 0;
  int32_t st = 0;
  bool from_store = (d->flags & DESIGN_FROM_STORE) != 0;
  // The record routines must be installed first. install_default leaves a filled slot alone, so
  // the calls below supply the store or reader routines only where nothing is set yet.
  if (lev->records) {
    install_default(lev->rewind, (void *)&rewind_records, &st);
    install_default(lev->next_row, (void *)&next_row_from_records, &st);
    install_default(lev->get_fields, (void *)&get_record_fields, &st);
  }
  install_default(lev->rewind, from_store ? (void *)&rewind_row_store : (void *)&rewind_reader, &st);
  install_default(lev->next_row, from_store ? (void *)&next_row_from_store : (void *)&next_row_from_reader, &st);
  install_default(lev->get_fields, (void *)&get_row_fields, &st);
  if (st) return failed(LEVELIZE_HOST_FAILED);
  if (h->reader) {
    // Looks the variable's number up again by name, since the numbers must fit the reader in use
    // now. An entry with a negative number is left as it is.
    auto refresh = [&](VarEntry *entry) {
      if (!entry || !entry->var || entry->var->var_number < 0) return;
      host_find_variable(h->reader, entry->var->name, entry->var->name_length, &entry->var->var_number, 0);
    };
    for (int32_t i = 0; i < lev->response_count; ++i) refresh(&lev->responses[i]);
    for (int32_t i = 0; i < lev->weight_count; ++i) refresh(&lev->weights[i]);
    refresh(lev->frequency);
    refresh(lev->extra_analysis);
    refresh(lev->extra_design);
  }
  // Only the first class variable and the first continuous variable decide whether the pass runs.
  // When both already have their results, the levels and ranges of before are used again.
  if ((d->class_count > 0 && d->class_vars[0].level_count == 0) ||
      (d->continuous_count > 0 && d->continuous_vars[0].range_status == 0)) {
    int32_t rc = levelization_pass(lev);
    if (rc != LEVELIZE_OK) return rc;
  }
  compute_strides(d);
  // A class variable without levels, or a continuous one without a usable centre or range, ends
  // the call with LEVELIZE_EMPTY. With a filter installed, class variables without levels are let
  // through.
  if (!(d->flags5 & DESIGN5_KEEP_MISSING)) {
    if (!lev->filter)
      for (int32_t k = 0; k < d->class_count; ++k)
        if (d->class_vars[k].var && d->class_vars[k].level_count == 0) return LEVELIZE_EMPTY;
    for (int32_t i = 0; i < d->continuous_count; ++i) {
      const ContinuousVarSpec &c = d->continuous_vars[i];
      if (is_special_value(c.centre) || (c.var && c.range_status == 0)) return LEVELIZE_EMPTY;
    }
  }
  // Has to come after the pass, which sets the level counts that size the scratch, and before the
  // observed combinations, which read rows into these buffers.
  int32_t rc = allocate_row_buffers(lev);
  if (rc != LEVELIZE_OK) return rc;
  if (!(d->flags & DESIGN_CODED)) {
    rc = observed_combinations(lev);
    if (rc != LEVELIZE_OK) return rc;
  }
  label_widths(d);
  // The second pass reports one kind of failure; read_status tells whether a failed read was
  // behind it.
  if (design_second_pass(lev) != 0) {
    if (lev->read_status) return failed(read_failure_code(lev));
    return LEVELIZE_SECOND_PASS;
  }
  d->column_count = 0;
  // Summed in 64 bits so that a total beyond 32 bits is noticed before it is narrowed.
  int64_t columns = 0;
  for (int32_t e = 0; e < d->effect_count; ++e) {
    EffectSpec &ef = d->effects[e];
    ef.design = d;
    // The effects' columns lie one after another: counts of 1, 3 and 2 give first columns 0, 1 and
    // 4, and 6 columns in all.
    ef.first_column = (int32_t)columns;
    ef.column_count = effect_column_count(d, e);
    columns += ef.column_count;
    if (ef.column_count < 0 || columns > 0x7fffffff) {
      // A design whose columns cannot be counted cannot be coded.
      ef.column_count = 0;
      host_issue_message(172, 406);
      return failed(LEVELIZE_HOST_FAILED);
    }
    d->column_count = (int32_t)columns;
  }
  if (!(d->flags & DESIGN_NO_NAMES)) {
    rc = name_columns(lev);
    if (rc != LEVELIZE_OK) return rc;
  }
  // st is still 0 here, because a failure in the earlier installs has already returned, so it
  // reports only these two.
  install_default(lev->methods.read_responses, (void *)&read_row_with_responses, &st);
  install_default(lev->methods.read_weight, (void *)&read_row_with_weight, &st);
  if (st) return failed(LEVELIZE_HOST_FAILED);
  lev->methods.response_count = lev->response_count;
  bool oom = false;
  lev->methods.responses = static_cast<double *>(take(h->pool, 8 * (size_t)lev->response_count, 0x3006, &oom));
  if (oom) return failed(LEVELIZE_NO_MEMORY);
  lev->methods.cache = nullptr;
  install_linear_model_methods(&lev->methods);
  return LEVELIZE_OK;
}

}  // namespace

// Checks what the steps use without further tests, runs them, and clears up the threads on success
// and failure alike. The result is LEVELIZE_OK or the code of the first step that failed.
extern "C" int32_t levelize_design(Levelizer *lev) {
  if (!lev || !lev->design || !lev->head || !lev->head->pool) {
    host_internal_error("levelize_design: the Levelizer has no design, head or pool");
    return failed(LEVELIZE_HOST_FAILED);
  }
  int32_t rc = levelize_steps(lev);
  // Whatever the result, no thread, event or kernel pool outlives the call;
  // the thread record stays with the Levelizer for the next levelization.
  if (lev->threads) teardown_combination_threads(lev);
  return rc;
}
