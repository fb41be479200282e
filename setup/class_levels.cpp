// The class levels a summary engine found, copied into a class-variable
// entry, and the registry that ties them to a design's levels.
#include "setup/class_levels.h"

#include <math.h>
#include <string.h>

#include "design/design_context.h"
#include "frame/method_args.h"
#include "frame/pool_memory.h"
#include "frame/return_codes.h"
#include "frame/text_helpers.h"

namespace {

// Copies the class levels a summary engine found into a ClassVarEntry and ties them to the levels
// of a design. load_engine_levels fills the entries; the matching then reads their counts, texts
// and raw values, so it has to run first. register_class_levels makes the map from analysis column
// to design level, then zeroed work arrays per level, and last finds each domain level's row among
// the observed combinations of its effect. The entries' value buffers and current values are
// shared scratch state that the matching overwrites. Failures travel up as return codes, which
// map_fail also merges into ctx->rc.
void *alloc(HostPool *pool, size_t bytes) {
  void *p = host_pool_alloc(pool, bytes, 0x3006);
  if (!p) host_report_no_memory((int64_t)bytes);
  return p;
}

// Tests only the exponent bits, so every NaN and both infinities count as missing, whatever their
// sign or payload.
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
  // An existing value buffer is kept, while the level arrays below are allocated anew on each
  // call. A width of zero or less is taken as 1, here and in w, so no request is for zero bytes.
  if (!e->value_buffer && !(e->value_buffer = (char *)alloc(pool, (size_t)(e->formatted_width > 0 ? e->formatted_width : 1))))
    return RC_OUT_OF_MEMORY;
  // The second argument is an output: the engine puts the level count into c[1], and a count below
  // zero is read as no levels.
  MethodArg c[2] = {int_arg(e->engine_var), int_arg(0)};
  int32_t st = invoke_method(engine, nullptr, summary_level_count, 2, c);
  if (st < 0) return st;
  const int32_t L = c[1].value.i > 0 ? c[1].value.i : 0;
  e->level_count = L;
  const int32_t w = e->formatted_width > 0 ? e->formatted_width : 1;
  const int32_t len = e->descriptor->length;
  // A raw character value needs the variable's length, which may exceed the format's width: width
  // 3 and length 8 give d = 8.
  const int32_t d = w > len ? w : len;
  const int numeric = e->descriptor->var_type == VAR_TYPE_NUMERIC;
  e->level_texts = nullptr;
  e->missing_flags = nullptr;
  e->raw_values = nullptr;
  e->missing_level_count = 0;
  if (L > 0) {
    // One block holds all texts in cells of w bytes without terminators. Level i, counted from 1,
    // starts at (i - 1) * w, so with w = 5 level 3 starts at byte 10.
    if (!(e->level_texts = (char *)alloc(pool, (size_t)L * (size_t)w))) return RC_OUT_OF_MEMORY;
    memset(e->level_texts, ' ', (size_t)L * (size_t)w);
    if (!(e->missing_flags = (uint8_t *)alloc(pool, (size_t)L))) return RC_OUT_OF_MEMORY;
    memset(e->missing_flags, 0, (size_t)L);
  }
  char *scratch = nullptr;
  if (numeric) {
    // With no levels there is nothing to fetch, and raw_values stays null.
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
    // The engine writes each text into the shared value buffer, so it must be copied out before
    // the next level is asked for. After the loop the buffer still holds the last level's text.
    MethodArg t[3] = {int_arg(e->engine_var), int_arg(i), text_arg(0, e->value_buffer, (size_t)w)};
    if ((st = invoke_method(engine, nullptr, summary_level_text, 3, t)) < 0) return st;
    memcpy(e->level_texts + (size_t)(i - 1) * (size_t)w, e->value_buffer, (size_t)w);
    if (numeric) {
      // The engine writes the number through this address straight into the level's slot, which
      // the missing test then reads.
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
      // A character value is missing when its first len bytes are all blank. With len 8 and d 12,
      // bytes 8 to 11 are not looked at.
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

// Trailing blanks are ignored, so "A" in a field of 3 equals "A" in a field of 8. Leading blanks
// still count.
bool same_text(const char *a, size_t la, const char *b, size_t lb) {
  la = trimmed(a, la);
  lb = trimmed(b, lb);
  return la == lb && memcmp(a, b, la) == 0;
}

// ctx->rc keeps the larger code, while the caller gets the code of this failure, so the two can
// differ when a worse code was already stored.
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
    // Design variable k and categorical variable k are paired by position, and the variable number
    // confirms the pairing. A design variable without a descriptor fails with no message, as there
    // is no name to print.
    if (!dv || k >= ctx->categorical_count || ctx->categorical_vars[k].descriptor->var_number != dv->var_number) {
      if (dv) host_issue_message(625, 2100, (int32_t)dv->name_length, dv->name);
      return map_fail(ctx, RC_HOST_ERROR);
    }
    const CategoricalVar &cv = ctx->categorical_vars[k];
    ClassVarEntry &e = ctx->class_vars[cv.class_index];
    const int32_t Lc = e.level_count, L = d.level_count;
    // The design may have levels this engine did not meet, but not fewer than the engine. This
    // check also keeps the index j - 1 used below inside the design's arrays.
    if (Lc > L) {
      if (debug) host_issue_message(625, 2110, (int32_t)dv->name_length, dv->name);
      return map_fail(ctx, RC_HOST_ERROR);
    }
    if (L == 0 || Lc == 0) continue;
    const int32_t w = e.formatted_width;
    const bool by_value = e.descriptor->var_type == VAR_TYPE_NUMERIC && !e.formatted;
    for (int32_t j = 1; j <= Lc; ++j) {
      int32_t p = -1;
      // The design level at the same position is tried first, which settles the match at once when
      // both lists run in step. Only otherwise are all design levels scanned.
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
          // Takes the first equal design level. With engine levels 1, 3 and design levels 1, 2, 3,
          // j = 2 compares 3 with 2, then scans and ends with p = 2. A missing engine value
          // matches only a missing design value.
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
        // The level is compared through the value buffer, so whatever text the entry held there is
        // lost.
        memcpy(e.value_buffer, e.level_texts + (size_t)(j - 1) * (size_t)w, (size_t)w);
        const char *same = d.level_texts[j - 1];
        if (same && same_text(e.value_buffer, (size_t)w, same, (size_t)d.width)) p = j - 1;
        for (int32_t i = 0; i < L && p < 0; ++i)
          if (d.level_texts[i] && same_text(e.value_buffer, (size_t)w, d.level_texts[i], (size_t)d.width)) p = i;
      }
      // An engine level with no partner ends the whole registration, so the map may already hold
      // the earlier levels.
      if (p < 0) {
        host_issue_message(625, 2120, (int32_t)dv->name_length, dv->name);
        return map_fail(ctx, RC_HOST_ERROR);
      }
      int32_t pair[2] = {k, p};
      MethodArg add[2];
      memset(add, 0, sizeof add);
      add[0].type = ARGTYPE_INT;
      // The key is the analysis column: with first_column 4, level j = 2 gets column 5. The value
      // is the pair {k, p}, both counted from 0.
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
  // This may be a code stored before the call, so a non-zero result alone does not mean the map
  // failed.
  return ctx->rc;
}

namespace {

// Per design class variable k, an array of design[k].level_count zero
// doubles (none for no level) in slot k of `list`.
int32_t fill_level_list(ProcContext *ctx, double **list, const ClassVarSpec *design, int32_t count) {
  for (int32_t k = 0; k < count; ++k) {
    const int32_t L = design[k].level_count;
    // Cleared first because a list may be filled again: a variable without levels must end with a
    // null slot, not a pointer from an earlier filling.
    list[k] = nullptr;
    if (L > 0 && !(list[k] = static_cast<double *>(group_alloc(ctx, sizeof(double) * (size_t)L))))
      return map_fail(ctx, RC_OUT_OF_MEMORY);
  }
  return 0;
}

// A new list of `count` slots from the group pool in *list, filled.
int32_t new_level_list(ProcContext *ctx, double ***list, const ClassVarSpec *design, int32_t count) {
  if (!(*list = static_cast<double **>(group_alloc(ctx, sizeof(double *) * (size_t)count))))
    return map_fail(ctx, RC_OUT_OF_MEMORY);
  return fill_level_list(ctx, *list, design, count);
}

// A list of the DesignContext, which lives for the step: made from the
// design's pool when it has none yet, then filled.
int32_t design_level_list(ProcContext *ctx, double ***list, const ClassVarSpec *design, int32_t count) {
  if (!*list) {
    const size_t bytes = sizeof(double *) * (size_t)count;
    HostPool *pool = ctx->design->pool ? ctx->design->pool : ctx->step_pool;
    if (!(*list = static_cast<double **>(zeroed_pool_alloc(pool, bytes)))) return map_fail(ctx, RC_OUT_OF_MEMORY);
  }
  // Even a list that already exists is filled again, since its table outlives the arrays its slots
  // point to.
  return fill_level_list(ctx, *list, design, count);
}

// Phase 2: the per-level work arrays of the group.
int32_t register_level_arrays(ProcContext *ctx, const ClassVarSpec *design, int32_t n) {
  DesignContext *d = ctx->design;
  // A non-null rep_level_estimate doubles as the switch for the replicate lists, so it has to be
  // set before this call. The other lists of the design are made here on first use.
  const bool own = d->rep_level_estimate != nullptr;
  const bool centring = own && d->replicate_switch != 0;
  int32_t st = 0;
  if (ctx->categorical_count > 0) {
    if ((st = new_level_list(ctx, &ctx->level_work_a, design, n)) || (st = new_level_list(ctx, &ctx->level_work_b, design, n)))
      return st;
  }
  if (own) {
    double ***lists[] = {&d->rep_level_estimate, &d->full_level_mean, &d->dev_level_mean, &d->cen_sum_level_mean,
                         &d->cen_xsum_level_mean, &d->cen_sum_level_total, &d->cen_xsum_level_total};
    // The order in the array matters: the first three lists are wanted whenever own holds, the
    // last four only with centring.
    for (int i = 0; i < (centring ? 7 : 3); ++i)
      if ((st = design_level_list(ctx, lists[i], design, n))) return st;
  }
  for (int32_t e = 0; e < ctx->domain_count && ctx->domain_levels && ctx->domain_level_counts; ++e) {
    for (int32_t l = 0; l < ctx->domain_level_counts[e] && ctx->domain_levels[e]; ++l) {
      DomainLevel &lev = ctx->domain_levels[e][l];
      double ***lists[] = {&lev.full_level_sum,         &lev.level_sum_ss,          &lev.rep_level_prop,
                           &lev.full_level_mean,        &lev.level_mean_ss,         &lev.cen_sum_level_mean,
                           &lev.cen_xsum_level_mean,    &lev.cen_sum_level_total,   &lev.cen_xsum_level_total};
      for (int i = 0; i < 9; ++i) {
        // The position decides the condition: 0 and 1 need categorical variables, 2 to 4 need own,
        // 5 to 8 need centring. With categorical variables and own but no centring, lists 0 to 4
        // are made. A new member must go into the matching range.
        const bool wanted = i < 2 ? ctx->categorical_count > 0 : i < 5 ? own : centring;
        if (wanted && (st = new_level_list(ctx, lists[i], design, n))) return st;
      }
    }
  }
  return 0;
}

// The largest absolute difference of two raw values of one level in
// phase 3: 1.110223024625157e-15 (a few units in the last place of 1).
double combination_tolerance() {
  const uint64_t bits = 0x3CD4000000000002ull;
  double x;
  memcpy(&x, &bits, sizeof x);
  return x;
}

// The same test as by_value in register_class_level_map. A numeric variable with a format is
// matched by its text, since different numbers may share one formatted level.
bool by_raw_value(const ClassVarEntry &e) { return e.descriptor->var_type == VAR_TYPE_NUMERIC && !e.formatted; }

// The length of a level text in `field`: left-justified first for a
// numeric variable, trailing blanks dropped for a character one.
int32_t measured_length(char *field, int32_t width, bool numeric) {
  if (width <= 0) return 0;
  if (!numeric) return (int32_t)trimmed_length(field, width);
  int32_t length = 0;
  // The text is shifted within the field itself, so callers pass a copy, the value buffer or the
  // scratch area, and never the stored level text.
  justify_in_field(field, width, 'l', &length, nullptr);
  return length;
}

// For a domain level's row (phase 3): the engine level `level` (from 1) of a member variable as
// its current value: the raw value, or the text in the value buffer and its
// length.  False when the level is not one of the entry's.
bool load_member_level(ClassVarEntry &e, int32_t level) {
  if (level < 1 || level > e.level_count) return false;
  if (by_raw_value(e)) {
    if (!e.raw_values) return false;
    e.raw_value = e.raw_values[level - 1];
    return true;
  }
  const int32_t w = e.formatted_width;
  if (!e.level_texts || !e.value_buffer || w <= 0) return false;
  // The offset is computed in 64 bits, as level times width could exceed 32. The entry has one
  // buffer, so the loaded level stays current only until the next load.
  memcpy(e.value_buffer, e.level_texts + (int64_t)(level - 1) * w, (size_t)w);
  e.text_length = measured_length(e.value_buffer, w, e.descriptor->var_type == VAR_TYPE_NUMERIC);
  return true;
}

// Whether design level p of c is the current level of the member v: 1 or
// 0; -1 after (625, 30), a missing value while missing values form no level.
int32_t member_matches(const ProcContext *ctx, const ClassVarSpec &c, int32_t p, const ClassVarEntry &v, char *scratch) {
  if (p < 0 || p >= c.level_count) return 0;
  if (by_raw_value(v)) {
    if (!c.raw_levels) return 0;
    const double a = v.raw_value, b = c.raw_levels[p].value.number;
    const bool am = is_missing_number(a), bm = is_missing_number(b);
    if ((am || bm) && !ctx->missing_as_level) {
      host_issue_message(625, 30);
      return -1;
    }
    // Two missing values match whatever their kind; a missing and a present value do not.
    if (am || bm) return am && bm;
    // The tolerance is absolute. It allows small rounding differences near 1 but amounts to exact
    // equality between values of 8 and more, where neighbouring doubles are at least 1.78e-15
    // apart.
    return fabs(a - b) <= combination_tolerance();
  }
  if (!c.level_texts || !c.level_texts[p] || c.width <= 0 || !v.value_buffer) return 0;
  // The scratch area must hold c.width bytes. Working on a copy leaves the design's own text
  // unshifted.
  memcpy(scratch, c.level_texts[p], (size_t)c.width);
  const int32_t length = measured_length(scratch, c.width, v.descriptor->var_type == VAR_TYPE_NUMERIC);
  // Both sides are measured the same way, so a numeric "  12" in a field of 4 matches "12" in a
  // field of 2.
  return length == v.text_length && memcmp(scratch, v.value_buffer, (size_t)length) == 0;
}

// Phase 3: each domain level's row among its effect's level combinations.
int32_t register_domain_combinations(ProcContext *ctx) {
  const DesignSpec *spec = ctx->domain_design_spec;
  if (!ctx->domain_effect_var_offsets || !ctx->domain_effect_var_counts || !ctx->domain_effect_class_index ||
      !ctx->domaxing) {
    host_issue_message(625, 2152);
    return map_fail(ctx, RC_HOST_ERROR);
  }
  // The widest level text of the domain variables, engine's or design's.
  int32_t width = 1;
  for (int32_t i = 0; i < ctx->domain_count; ++i)
    for (int32_t j = 0; j < ctx->domain_effect_var_counts[i]; ++j) {
      const int32_t entry = ctx->domain_effect_class_index[ctx->domain_effect_var_offsets[i] + j];
      if (entry >= 0) width = int_max(width, ctx->class_vars[entry].formatted_width);
    }
  for (int32_t k = 0; spec && k < spec->class_count; ++k) width = int_max(width, spec->class_vars[k].width);
  char *scratch = static_cast<char *>(group_alloc(ctx, (size_t)width));
  if (!scratch) return map_fail(ctx, RC_OUT_OF_MEMORY);
  for (int32_t e = 0; e < ctx->domain_count; ++e) {
    const int32_t levels = ctx->domain_level_counts[e];
    const int32_t n = ctx->domain_effect_var_counts[e];
    const int32_t first = ctx->domain_effect_var_offsets[e];
    const EffectSpec *E = spec && e < spec->effect_count ? &spec->effects[e] : nullptr;
    // Domain effect e is paired with design effect e by position. The design must have observed at
    // least as many combinations as there are domain levels, over the same number of variables.
    if (!E || levels > E->observed_count || E->class_member_count != n) {
      host_issue_message(625, 2152);
      return map_fail(ctx, RC_HOST_ERROR);
    }
    // An effect without levels is passed over before its tables are required, so those may be null
    // here.
    if (levels <= 0) continue;
    const CrossingDesc *X = ctx->domaxing[e];
    if (!E->observed_table || !ctx->domain_levels[e] || !X || !X->key_position) {
      host_issue_message(625, 2152);
      return map_fail(ctx, RC_HOST_ERROR);
    }
    // Member m of the design's effect: the effect's class-variable entry
    // of the same variable.
    int32_t *member_entry = static_cast<int32_t *>(group_alloc(ctx, sizeof(int32_t) * (size_t)(n > 0 ? n : 1)));
    if (!member_entry) return map_fail(ctx, RC_OUT_OF_MEMORY);
    for (int32_t m = 0; m < n; ++m) {
      const int32_t c = E->class_members[m];
      const VarDescriptor *v = c >= 0 && c < spec->class_count ? spec->class_vars[c].var : nullptr;
      if (!v) {
        host_issue_message(625, 2152);
        return map_fail(ctx, RC_HOST_ERROR);
      }
      // The design may list an effect's variables in another order, so members are paired by
      // variable number. If the domain has A, B and the design B, A, member 0 gets the entry of B.
      member_entry[m] = -1;
      for (int32_t j = 0; j < n && member_entry[m] < 0; ++j) {
        const int32_t entry = ctx->domain_effect_class_index[first + j];
        if (entry >= 0 && ctx->class_vars[entry].descriptor->var_number == v->var_number) member_entry[m] = entry;
      }
      if (member_entry[m] < 0) {
        host_issue_message(625, 2153, (int32_t)v->name_length, v->name);
        return map_fail(ctx, RC_HOST_ERROR);
      }
    }
    for (int32_t l = 0; l < levels; ++l) {
      DomainLevel &lev = ctx->domain_levels[e][l];
      // Makes this domain level's key the context's current one. Both arrays hold key_width
      // elements.
      if (ctx->domain_key_positions && ctx->domain_key_flags && lev.level_key && lev.level_key_flags) {
        memcpy(ctx->domain_key_positions, lev.level_key, sizeof(int32_t) * (size_t)ctx->key_width);
        memcpy(ctx->domain_key_flags, lev.level_key_flags, (size_t)ctx->key_width);
      }
      // Each member's level of this domain level into its entry.
      bool loaded = lev.level_key != nullptr;
      for (int32_t j = 0; j < n && loaded; ++j) {
        const int32_t entry = ctx->domain_effect_class_index[first + j];
        // Key positions count from 1, so position 3 reads index 2, and position 0 becomes -1 and
        // is rejected below.
        const int32_t pos = entry >= 0 ? X->key_position[entry] - 1 : -1;
        loaded = pos >= 0 && pos < ctx->key_width && load_member_level(ctx->class_vars[entry], lev.level_key[pos]);
      }
      int32_t found = -1;
      for (int32_t i = 0; loaded && i < E->observed_count && found < 0; ++i) {
        // The table is stored row by row with n levels each: for n = 3, row 4 starts at element
        // 12.
        const int32_t *row = E->observed_table + (int64_t)i * n;
        int32_t all = 1;
        for (int32_t m = 0; m < n && all == 1; ++m)
          all = member_matches(ctx, spec->class_vars[E->class_members[m]], row[m], ctx->class_vars[member_entry[m]], scratch);
        // A negative result is an error already reported by member_matches, not a mismatch, so the
        // search ends at once.
        if (all < 0) return map_fail(ctx, RC_HOST_ERROR);
        if (all == 1) found = i;
      }
      // Covers both a key whose levels could not be loaded and a combination the design never
      // observed.
      if (found < 0) {
        host_issue_message(625, 2152);
        return map_fail(ctx, RC_HOST_ERROR);
      }
      lev.levelizer_level = found;
    }
  }
  return 0;
}

}  // namespace

int32_t register_class_levels(ProcContext *ctx) {
  DesignContext *d = ctx->design;
  const int32_t n = d && d->categorical_var_table ? d->categorical_analysis_count : 0;
  // The categorical analysis variables follow the design's own class variables in one table: with
  // design_class_count 2 they start at index 2.
  const ClassVarSpec *design = n > 0 ? d->categorical_var_table + d->design_class_count : nullptr;
  ctx->level_work_a = nullptr;
  ctx->level_work_b = nullptr;
  if (n > 0) {
    int32_t st = register_class_level_map(ctx, design, n, d->option_slots[opt_debug_bit] == 1);
    // Only these two codes mean the map failed. The call returns ctx->rc, which may carry an
    // earlier warning that must not stop the work here.
    if (st == RC_HOST_ERROR || st == RC_OUT_OF_MEMORY) return st;
    if ((st = register_level_arrays(ctx, design, n))) return st;
  } else {
    ctx->class_level_map = nullptr;
  }
  // Does not depend on n: domain levels are matched even when there is no categorical analysis
  // variable.
  if (ctx->domain_count > 0 && ctx->domain_levels && ctx->domain_level_counts) {
    if (const int32_t st = register_domain_combinations(ctx)) return st;
  }
  return ctx->rc;
}

}  // extern "C"
