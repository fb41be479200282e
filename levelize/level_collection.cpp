// Level collection: one pass over a data source that collects the distinct
// formatted values of every class variable (with frequency, raw value and
// first appearance) and the range of every continuous variable; and the
// lookup of a formatted value among the levels afterwards.
#include <float.h>
#include <string.h>

#include "frame/missing_values.h"
#include "frame/text_helpers.h"
#include "levelize/levelize_internal.h"

namespace {

// Reads rows through three replaceable callbacks and keeps one tree of level nodes per class
// variable, keyed by the formatted text. For each row the values go into buffers of the context,
// the row is tested for missing values, and only then are its levels inserted or counted and the
// ranges widened. Failures collect in ctx->failure, where the first one stays and ends the pass.
// The context must be created before a pass, since creation also settles the class widths that
// serve as key lengths. The search at the end works on sorted arrays in the class variable, not on
// the trees.
bool keep_missing(const DesignSpec *spec) { return (spec->flags5 & DESIGN5_KEEP_MISSING) != 0; }

// A request for zero bytes gives null without a failure, so an empty list of variables is no
// error. Callers may make several requests and test ctx->failure once afterwards.
void *ctx_alloc(LevelizeContext *ctx, size_t bytes) {
  if (bytes == 0) return nullptr;
  void *p = host_pool_alloc(ctx->pool, bytes, 0x3006);
  if (!p && !ctx->failure) {
    host_report_no_memory((int64_t)bytes);
    ctx->failure = HOSTST_NULL_POINTER;
  }
  return p;
}

// Default callbacks of a context that reads a host reader directly.
int32_t begin_reader_pass(LevelizeContext *ctx, DesignSpec *spec) {
  auto *reader = static_cast<HostReader *>(ctx->reader);
  for (int32_t k = 0; k < spec->class_count; ++k) {
    const VarDescriptor *v = spec->class_vars[k].var;
    if (v && v->var_number > 0) {
      int32_t number = v->var_number;
      host_register_read_vars(reader, 70, &number, 1);
    }
  }
  return host_reader_reposition(reader, REPOS_GROUP_START) != 0 ? 1 : 0;
}

// Returns 0 at the end of the rows, which stops the loop in collect_levels; a read failure is
// passed on through ctx->failure.
int32_t levelize_next_row(LevelizeContext *ctx, DesignSpec *) {
  auto *reader = static_cast<HostReader *>(ctx->reader);
  if (!reader) return 0;
  int32_t failure = 0;
  int32_t row = host_reader_next_row(reader, &failure);
  if (failure && !ctx->failure) ctx->failure = failure;
  return row;
}

// Overwrites the context's buffers with the current row. Whatever must outlive the row has to be
// copied, as copy_raw_bytes does for character values.
int32_t read_class_values(LevelizeContext *ctx, DesignSpec *spec) {
  auto *reader = static_cast<HostReader *>(ctx->reader);
  for (int32_t i = 0; i < spec->continuous_count; ++i) {
    const VarDescriptor *v = spec->continuous_vars[i].var;
    if (v) host_get_num_value(reader, v->var_number, &ctx->cont_values[i]);
  }
  for (int32_t k = 0; k < spec->class_count; ++k) {
    ClassVarSpec &c = spec->class_vars[k];
    if (!c.var) continue;
    warn_class_width(&c);
    host_get_formatted_value(reader, c.var->var_number, c.width, ctx->formatted_values[k]);
    // Raw values are packed by type, so the slot is a position among the numeric or among the
    // character variables, not k.
    int32_t slot = ctx->raw_slot[k];
    if (c.var->var_type == VAR_TYPE_NUMERIC) {
      host_get_num_value(reader, c.var->var_number, &ctx->numeric_raw_values[slot]);
    } else {
      CharValue &cv = ctx->char_raw_values[slot];
      host_get_char_value(reader, c.var->var_number, cv.length, cv.buffer);
    }
  }
  if (spec->frequency_entry && spec->frequency_entry->var)
    host_get_num_value(reader, spec->frequency_entry->var->var_number, &spec->frequency_value);
  return 1;
}

// Keeps the preferred raw value of a character level in the node.
void prefer_char_raw(LevelizeContext *ctx, LevelNode *node, const CharValue &row) {
  int32_t n = row.length < node->raw_length ? row.length : node->raw_length;
  // The bytewise smaller value wins, compared over the shorter of the two lengths, so the node's
  // buffer never has to grow.
  if (memcmp(row.buffer, node->raw_value.chars, (size_t)n) < 0) memcpy(node->raw_value.chars, row.buffer, (size_t)n);
}

}  // namespace

extern "C" {

void *pool_alloc_flags(HostPool *pool, int64_t size, uint32_t flags) {
  if (!pool || size < 0) return nullptr;
  return host_pool_alloc(pool, (size_t)size, flags);
}

int32_t pool_free_block(HostPool *pool, void *block, int64_t a, int32_t b) {
  if (pool && block) host_pool_free(pool, block, a, b);
  return 0;
}

// Fractions are cut off: 2.9 counts as 2, while 0.9 and missing values give 0. A row with
// increment 0 still adds its levels, only without frequency.
int64_t frequency_increment(double value) {
  if (is_special_value(value) || value < 1.0 || value > 9.223372036854776e18) return 0;
  return (int64_t)value;
}

// A missing value ranks below every number, and two missing values are ordered by their bits. So
// rows with 5, missing and 3 under one formatted text leave the missing value in the node, and 5
// and 3 alone leave 3.
int32_t numeric_raw_preferred(double stored, double row) {
  bool row_missing = is_special_value(row), stored_missing = is_special_value(stored);
  if (row_missing) return !stored_missing || double_bits(row) < double_bits(stored);
  return !stored_missing && row < stored;
}

void justify_level_text(char *text, int32_t width, int32_t keep) {
  if (!keep && width > 0) justify_in_field(text, width, 'l', nullptr, nullptr);
}

// Judges the raw value, not the formatted text, so a format that prints a label for missing values
// does not hide them. A character value is missing when nothing is left after trimming.
int32_t class_raw_missing(LevelizeContext *ctx, DesignSpec *spec, int32_t k) {
  const ClassVarSpec &c = spec->class_vars[k];
  int32_t slot = ctx->raw_slot[k];
  if (!c.var || slot < 0) return 0;
  if (c.var->var_type == VAR_TYPE_NUMERIC) return is_special_value(ctx->numeric_raw_values[slot]);
  const CharValue &cv = ctx->char_raw_values[slot];
  return trimmed_length(cv.buffer, cv.length) == 0;
}

LevelizeContext *create_levelize_context(HostReader *reader, DesignSpec *spec) {
  HostPool *pool = host_pool_create(nullptr, 1024, 0x1006);
  if (!pool) {
    host_report_no_memory(1024);
    return nullptr;
  }
  auto *ctx = static_cast<LevelizeContext *>(host_pool_alloc(pool, sizeof(LevelizeContext), 0x3006));
  if (!ctx) {
    host_report_no_memory((int64_t)sizeof(LevelizeContext));
    host_pool_destroy(pool);
    return nullptr;
  }
  ctx->pool = pool;
  ctx->key_offset = LEVEL_NODE_TEXT_OFFSET;
  int32_t nc = spec->class_count, nq = spec->continuous_count;
  // The counts and tree roots are used from zero without being set here, so the pool's memory must
  // come zeroed.
  ctx->level_counts = static_cast<int32_t *>(ctx_alloc(ctx, 4 * (size_t)nc));
  ctx->level_trees = static_cast<void **>(ctx_alloc(ctx, sizeof(void *) * (size_t)nc));
  ctx->formatted_values = static_cast<char **>(ctx_alloc(ctx, sizeof(char *) * (size_t)nc));
  ctx->raw_slot = static_cast<int32_t *>(ctx_alloc(ctx, 4 * (size_t)nc));
  ctx->collect_flags = static_cast<int32_t *>(ctx_alloc(ctx, 4 * (size_t)nc));
  ctx->cont_values = static_cast<double *>(ctx_alloc(ctx, 8 * (size_t)nq));
  ctx->cont_min = static_cast<double *>(ctx_alloc(ctx, 8 * (size_t)nq));
  ctx->cont_max = static_cast<double *>(ctx_alloc(ctx, 8 * (size_t)nq));
  for (int32_t i = 0; i < nq && ctx->cont_min && ctx->cont_max; ++i) {
    // Reversed limits let the first value replace both; a variable without any usable value ends
    // with its minimum above its maximum.
    ctx->cont_min[i] = DBL_MAX;
    ctx->cont_max[i] = -DBL_MAX;
  }
  // Counted ahead of the main loop because the raw value arrays are sized by type.
  for (int32_t k = 0; k < nc; ++k) {
    const VarDescriptor *v = spec->class_vars[k].var;
    if (!v) continue;
    if (v->var_type == VAR_TYPE_NUMERIC) ++ctx->numeric_class_count;
    else ++ctx->char_class_count;
  }
  ctx->numeric_raw_values = static_cast<double *>(ctx_alloc(ctx, 8 * (size_t)ctx->numeric_class_count));
  ctx->numeric_class_index = static_cast<int32_t *>(ctx_alloc(ctx, 4 * (size_t)ctx->numeric_class_count));
  ctx->char_raw_values = static_cast<CharValue *>(ctx_alloc(ctx, sizeof(CharValue) * (size_t)ctx->char_class_count));
  ctx->char_class_index = static_cast<int32_t *>(ctx_alloc(ctx, 4 * (size_t)ctx->char_class_count));
  // Must come before the loop below, which writes through these arrays without testing them.
  if (ctx->failure) {
    host_pool_destroy(pool);
    return nullptr;
  }
  spec->total_class_width = 0;
  spec->max_class_width = 0;
  int32_t in = 0, ic = 0;
  for (int32_t k = 0; k < nc; ++k) {
    ClassVarSpec &c = spec->class_vars[k];
    if (c.width == 0) c.width = 16;
    // A negative width asks for the variable's natural width; 0, or a result still below 1,
    // becomes 16.
    if (c.width < 0) c.width = c.var ? natural_class_width(c.var) : 16;
    if (c.width < 1) c.width = 16;
    // Offsets are running sums: widths 8, 16 and 4 give offsets 0, 8 and 24 and a total of 28.
    c.offset = spec->total_class_width;
    spec->total_class_width += c.width;
    if (c.width > spec->max_class_width) spec->max_class_width = c.width;
    ctx->formatted_values[k] = static_cast<char *>(ctx_alloc(ctx, (size_t)c.width));
    ctx->raw_slot[k] = -1;
    if (c.var) {
      if (c.var->var_type == VAR_TYPE_NUMERIC) {
        ctx->numeric_class_index[in] = k;
        ctx->raw_slot[k] = in++;
      } else {
        ctx->char_class_index[ic] = k;
        CharValue &cv = ctx->char_raw_values[ic];
        cv.length = c.var->length > 0 ? c.var->length : 0;
        // The extra byte keeps the request above zero, so a variable of length 0 still gets a
        // buffer.
        cv.buffer = static_cast<char *>(ctx_alloc(ctx, (size_t)cv.length + 1));
        ctx->raw_slot[k] = ic++;
      }
    }
    ctx->collect_flags[k] = 1;
    if (c.reference == 0) c.reference = REFLEV_LAST;
  }
  // All nodes have room for the widest class variable, so a spare node left over from one variable
  // fits the next. The 63 bytes beyond the text must cover the fields in front of it.
  ctx->node_size = (uint32_t)(spec->max_class_width + 63);
  int32_t st = 0;
  ctx->begin_pass = reinterpret_cast<ContextPassRoutine>(make_callback_thunk((void *)&begin_reader_pass, &st));
  ctx->next_row = reinterpret_cast<ContextPassRoutine>(make_callback_thunk((void *)&levelize_next_row, &st));
  ctx->get_values = reinterpret_cast<ContextPassRoutine>(make_callback_thunk((void *)&read_class_values, &st));
  ctx->reader = reader;
  if (ctx->failure || st) {
    // The thunks are released one by one, separately from the pool that holds the context.
    release_callback_thunk(reinterpret_cast<void **>(&ctx->begin_pass));
    release_callback_thunk(reinterpret_cast<void **>(&ctx->next_row));
    release_callback_thunk(reinterpret_cast<void **>(&ctx->get_values));
    host_pool_destroy(pool);
    return nullptr;
  }
  return ctx;
}

// One missing value drops the whole row, for all variables, unless the design keeps missing values
// or the class variable has one of its missing-level flags set.
int32_t row_counts_for_levels(LevelizeContext *ctx, DesignSpec *spec) {
  if (keep_missing(spec)) return 1;
  for (int32_t k = 0; k < spec->class_count; ++k) {
    const ClassVarSpec &c = spec->class_vars[k];
    if (!c.var || c.missing_level || c.missing_level2) continue;
    if (class_raw_missing(ctx, spec, k)) return 0;
  }
  for (int32_t i = 0; i < spec->continuous_count; ++i)
    if (spec->continuous_vars[i].var && is_special_value(ctx->cont_values[i])) return 0;
  return 1;
}

// Returns 0 both for a row that is left out and for a failure; only ctx->failure tells them apart.
int32_t collect_row_levels(HostReader *reader, LevelizeContext *ctx, DesignSpec *spec, LevelNode **last,
                           LevelNode **spare) {
  if (ctx->get_values) {
    if (!ctx->get_values(ctx, spec)) {
      if (!ctx->failure) ctx->failure = HOSTST_FAILED;
      return 0;
    }
  } else {
    read_class_values(ctx, spec);
  }
  // The hook runs after the values are read and may reject the row by returning 0.
  if (ctx->row_hook && !ctx->row_hook(ctx)) return 0;
  if (!row_counts_for_levels(ctx, spec)) return 0;
  bool keep = keep_missing(spec);
  int64_t increment = spec->frequency_entry ? frequency_increment(spec->frequency_value) : 1;
  for (int32_t k = 0; k < spec->class_count; ++k) {
    ClassVarSpec &c = spec->class_vars[k];
    if (!ctx->collect_flags[k] || !c.var) continue;
    // A missing value becomes a level only with missing_level set and missing_level2 not set.
    // Otherwise just this variable is skipped, and the row still counts for the others.
    if (class_raw_missing(ctx, spec, k) && (c.missing_level2 || (keep && !c.missing_level))) continue;
    LevelNode *found = collect_class_value(ctx, spec, k, increment, spare);
    if (!found) return 0;
    *last = found;
  }
  // Comes last, so a row that was left out or failed partway does not widen the ranges.
  update_ranges(ctx, spec);
  return 1;
}

LevelNode *collect_class_value(LevelizeContext *ctx, DesignSpec *spec, int32_t k, int64_t increment,
                               LevelNode **spare) {
  ClassVarSpec &c = spec->class_vars[k];
  LevelNode *node = take_level_node(ctx, spare);
  if (!node) return nullptr;
  // Exactly c.width bytes form the key, with no terminator, and the insertion below compares the
  // same number.
  memcpy(node->text, ctx->formatted_values[k], (size_t)c.width);
  auto *found =
      static_cast<LevelNode *>(host_tree_insert(&ctx->level_trees[k], node, c.width, (int32_t)ctx->key_offset));
  if (!found) {
    if (!ctx->failure) ctx->failure = HOSTST_FAILED;
    return nullptr;
  }
  int32_t slot = ctx->raw_slot[k];
  // Getting our own node back means the text was new. The tree now holds the node, so it must no
  // longer be the spare; otherwise the next value would overwrite it.
  if (found == node) {
    *spare = nullptr;
    if (c.var->var_type == VAR_TYPE_NUMERIC) {
      node->raw_value.number = ctx->numeric_raw_values[slot];
    } else {
      const CharValue &cv = ctx->char_raw_values[slot];
      node->raw_value.chars = copy_raw_bytes(ctx, cv.buffer, cv.length);
      if (!node->raw_value.chars) return nullptr;
      node->raw_length = cv.length;
    }
    node->frequency = increment;
    // Levels are numbered from 0 in order of appearance, and level_counts[k] ends up as the number
    // of distinct levels.
    node->first_seen = ctx->level_counts[k]++;
  } else {
    if (c.var->var_type == VAR_TYPE_NUMERIC) {
      double row = ctx->numeric_raw_values[slot];
      // Rows that share a formatted text may differ in raw value, so the preferred one is chosen
      // anew with each row.
      if (numeric_raw_preferred(found->raw_value.number, row)) found->raw_value.number = row;
    } else {
      prefer_char_raw(ctx, found, ctx->char_raw_values[slot]);
    }
    found->frequency += increment;
  }
  return found;
}

void update_ranges(LevelizeContext *ctx, DesignSpec *spec) {
  for (int32_t i = 0; i < spec->continuous_count; ++i) {
    if (!spec->continuous_vars[i].var) continue;
    double v = ctx->cont_values[i];
    if (is_special_value(v)) continue;
    // Values 3, 7 and 5 leave 3 as the minimum and 7 as the maximum. Missing values never get this
    // far.
    if (is_special_value(ctx->cont_min[i]) || !(ctx->cont_min[i] < v)) ctx->cont_min[i] = v;
    if (is_special_value(ctx->cont_max[i]) || !(ctx->cont_max[i] > v)) ctx->cont_max[i] = v;
  }
}

// Allocates only when the last spare went into a tree, so rows that repeat known levels take no
// new memory.
LevelNode *take_level_node(LevelizeContext *ctx, LevelNode **spare) {
  if (!*spare) *spare = static_cast<LevelNode *>(ctx_alloc(ctx, ctx->node_size));
  return *spare;
}

// The block is one byte longer than the data, so null means only that memory ran out, even for
// length 0.
char *copy_raw_bytes(LevelizeContext *ctx, const char *bytes, int32_t length) {
  char *copy = static_cast<char *>(ctx_alloc(ctx, (size_t)(length > 0 ? length : 0) + 1));
  if (copy && length > 0 && bytes) memcpy(copy, bytes, (size_t)length);
  return copy;
}

// Uses the worker threads if there are any and falls back to a single pass here when they report
// 0. Returns ctx->failure, which is 0 on success.
int32_t collect_levels(HostReader *reader, LevelizeContext *ctx, DesignSpec *spec) {
  if (ctx->threads && ctx->threads->thread_count > 0) {
    if (collect_levels_threaded(ctx, spec)) return ctx->failure;
    // A worker failed: the pass runs again on this thread.
  }
  ctx->single_thread = 1;
  ctx->begin_pass(ctx, spec);
  // The spare node is carried from row to row. The result of collect_row_levels is not looked at,
  // because a row left out is no reason to stop.
  LevelNode *last = nullptr, *spare = nullptr;
  while (!ctx->failure && ctx->next_row(ctx, spec)) collect_row_levels(reader, ctx, spec, &last, &spare);
  return ctx->failure;
}

// Justifies the caller's text in place unless keep_justification is set, so the buffer must be
// writable and hold the full width. Returns -1 when the text is not among the levels or there are
// none.
int32_t find_level_index(LevelizerHead *, ClassVarSpec *cls, char *text) {
  int32_t width = cls->width;
  if (!text || width <= 0) return -1;
  if (!cls->keep_justification) justify_in_field(text, width, 'l', nullptr, nullptr);
  int32_t lo = 0, hi = cls->level_count - 1;
  if (hi < 0 || !cls->sorted_texts) return -1;
  // Halves the range while it has more than six entries, then scans the rest. Both ends stay
  // inside the range: with 20 levels, 0 to 19 may become 0 to 9 and then 4 to 9, which is scanned.
  // This needs sorted_texts in memcmp order.
  while (hi - lo > 5) {
    int32_t mid = (lo + hi) / 2;
    int c = memcmp(text, cls->sorted_texts[mid], (size_t)width);
    // The position in sorted order is translated into the level's own index.
    if (c == 0) return cls->sorted_index[mid];
    if (c < 0) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  for (int32_t i = lo; i <= hi; ++i)
    if (memcmp(text, cls->sorted_texts[i], (size_t)width) == 0) return cls->sorted_index[i];
  return -1;
}

}  // extern "C"
