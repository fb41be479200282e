// Reading a design row: the current row of a levelized Levelizer as level
// indices, lookup results, standardized continuous values, effect values and
// combinations, with a status word of ROWFLAG_ bits.
#include <string.h>

#include "frame/missing_values.h"
#include "frame/text_helpers.h"
#include "frame/trees.h"
#include "levelize/levelize_internal.h"

namespace {

bool masked(const UsageMasks *m, const char *chars, int32_t i) {
  return m && m->active == '1' && chars && chars[i] == '0';
}

// Builds the usage masks of a design (once): which effects, terms,
// continuous and class variables some effect (or response) uses.
UsageMasks *build_usage_masks(Levelizer *lev) {
  DesignSpec *d = lev->design;
  if (d->usage_masks) return d->usage_masks;
  HostPool *pool = lev->head->pool;
  size_t bytes = sizeof(UsageMasks) + (size_t)d->effect_count + d->term_count + d->continuous_count + d->class_count + 4;
  auto *m = static_cast<UsageMasks *>(host_pool_alloc(pool, bytes, 0x3006));
  if (!m) {
    host_report_no_memory((int64_t)bytes);
    return nullptr;
  }
  char *p = reinterpret_cast<char *>(m + 1);
  m->effects = p;
  memset(p, '0', (size_t)d->effect_count);
  p += d->effect_count + 1;
  m->terms = p;
  memset(p, '0', (size_t)d->term_count);
  p += d->term_count + 1;
  m->continuous = p;
  memset(p, '0', (size_t)d->continuous_count);
  p += d->continuous_count + 1;
  m->classes = p;
  memset(p, '0', (size_t)d->class_count);
  m->active = '0';
  for (int32_t e = 0; e < d->effect_count; ++e) {
    const EffectSpec &ef = d->effects[e];
    m->effects[e] = '1';
    for (int32_t i = 0; i < ef.continuous_member_count; ++i) m->continuous[ef.continuous_members[i]] = '1';
    for (int32_t i = 0; i < ef.class_member_count; ++i) m->classes[ef.class_members[i]] = '1';
    for (int32_t i = 0; i < ef.term_member_count; ++i) {
      const ConstructedTerm &t = d->terms[ef.term_members[i]];
      m->terms[ef.term_members[i]] = '1';
      for (int32_t j = 0; j < t.class_member_count; ++j) m->classes[t.class_members[j]] = '1';
      for (int32_t j = 0; j < t.continuous_member_count; ++j) m->continuous[t.continuous_members[j]] = '1';
      if (t.lookup) {
        for (int32_t j = 0; j < t.lookup->key_count; ++j) m->classes[t.lookup->key_vars[j]] = '1';
        if (t.lookup->position_var) m->classes[t.lookup->position_var] = '1';
      }
    }
  }
  for (int32_t j = 0; j < lev->response_count; ++j) {
    const VarDescriptor *r = lev->responses[j].var;
    if (!r) continue;
    for (int32_t k = 0; k < d->class_count; ++k)
      if (d->class_vars[k].var && d->class_vars[k].var->var_number == r->var_number) m->classes[k] = '1';
  }
  d->usage_masks = m;
  return m;
}

// Evaluates a lookup term for the current row: sets current_level; false
// when the lookup failed or found an empty cell.
bool evaluate_lookup(Levelizer *lev, LookupSpec *l) {
  l->current_level = -1;
  if (l->disabled) return false;
  LookupTable *table = &l->table;
  if (l->shared_table) {
    table = l->shared_table;
  } else if (l->zero_table) {
    double s = lev->row_values[l->selector_var];
    if (is_special_value(s)) return false;
    if (s == 0) table = l->zero_table;
  }
  const int32_t *levels = lev->row_levels;
  int32_t r;
  if (!table->tree) {
    r = levels[l->key_vars[0]];
  } else {
    if (!l->key_node) return false;
    for (int32_t i = 0; i < l->key_count; ++i) {
      int32_t v = levels[l->key_vars[i]];
      if (v < 0) return false;
      l->key_node->keys[i] = v;
    }
    auto *node = static_cast<LookupKeyNode *>(
        ztree_find(&table->tree, l->key_node, 4 * l->key_count, LOOKUP_KEY_OFFSET, compare_int_tuples));
    if (!node) return false;
    r = node->row;
  }
  int32_t p = levels[l->position_var];
  if (r < 0 || p < 0 || !table->cells) return false;
  // A key or position beyond the table (a shared table smaller than the
  // key's levels) finds nothing.
  if (p >= l->lag && (r >= (int64_t)table->combination_count || p - l->lag >= l->position_count)) return false;
  l->current_level = p < l->lag ? -2 : table->cells[(p - l->lag) + (int64_t)r * l->position_count] - 1;
  return l->current_level != -1;
}

// Compares row `row` of an effect's observed table with the row's key
// (outer members first, then crossed members).
int compare_combination(const EffectSpec &e, const int32_t *levels, int32_t row) {
  const int32_t *t = e.observed_table + (int64_t)row * e.class_member_count;
  for (int32_t i = 0; i < e.outer_count; ++i) {
    int32_t a = t[e.crossed_count + i], b = levels[e.outer_members[i]];
    if (a != b) return a < b ? -1 : 1;
  }
  for (int32_t i = 0; i < e.crossed_count; ++i) {
    int32_t a = t[i], b = levels[e.crossed_members[i]];
    if (a != b) return a < b ? -1 : 1;
  }
  return 0;
}

int32_t find_combination(const EffectSpec &e, const int32_t *levels) {
  int32_t n = e.observed_count;
  if (n <= 0) return n;
  int32_t lo = 0, hi = n - 1;
  if (compare_combination(e, levels, hi) == 0) return hi;
  if (compare_combination(e, levels, lo) == 0) return lo;
  while (hi - lo > 1) {
    int32_t mid = (lo + hi) / 2;
    int c = compare_combination(e, levels, mid);
    if (c == 0) return mid;
    if (c < 0) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return n;
}

// A weight or frequency that marks the row: missing, or not above 0 (below 0
// when zero weights are allowed).
bool bad_weight(double w, bool allow_zero) {
  if (is_special_value(w)) return true;
  return allow_zero ? w < 0 : !(w > 0);
}

}  // namespace

// The last lookups of read_design_row: per class variable the text it
// looked up (as get_fields gave it) and its level; per effect the levels of
// its members and their combination.  Rows of the same values often come
// together; a row whose text (or members' levels) is the one before takes
// the level (or combination) found before.
struct LevelizeRowMemo {
  char *texts;           // each class variable's width, one after another
  int64_t *text_at;      // per class variable, where its text is in texts
  int32_t *levels;       // per class variable; -2 before the first lookup
  int32_t *keys;         // per effect, its members' levels (class_member_count each)
  int64_t *key_at;       // per effect, where its members' levels are in keys
  int32_t *combinations; // per effect; -2 before the first lookup
};

namespace {

LevelizeRowMemo *row_memo(Levelizer *lev) {
  if (lev->row_memo) return lev->row_memo;
  DesignSpec *d = lev->design;
  int64_t keys = 0;
  for (int32_t e = 0; e < d->effect_count; ++e) keys += d->effects[e].class_member_count;
  int64_t texts = 0;
  for (int32_t k = 0; k < d->class_count; ++k)
    if (d->class_vars[k].width > 0) texts += d->class_vars[k].width;
  const size_t bytes = sizeof(LevelizeRowMemo) + (size_t)texts + 8 * (size_t)d->class_count +
                       4 * (size_t)d->class_count + 4 * (size_t)keys + 8 * (size_t)d->effect_count +
                       4 * (size_t)d->effect_count + 16;
  char *p = static_cast<char *>(host_pool_alloc(lev->head->pool, bytes, 0x3006));
  if (!p) return nullptr;  // the rows are looked up without it
  auto *m = reinterpret_cast<LevelizeRowMemo *>(p);
  p += sizeof(LevelizeRowMemo);
  m->key_at = reinterpret_cast<int64_t *>(p);
  p += 8 * (size_t)d->effect_count;
  m->text_at = reinterpret_cast<int64_t *>(p);
  p += 8 * (size_t)d->class_count;
  m->levels = reinterpret_cast<int32_t *>(p);
  p += 4 * (size_t)d->class_count;
  m->combinations = reinterpret_cast<int32_t *>(p);
  p += 4 * (size_t)d->effect_count;
  m->keys = reinterpret_cast<int32_t *>(p);
  p += 4 * (size_t)keys;
  m->texts = p;
  int64_t text_at = 0;
  for (int32_t k = 0; k < d->class_count; ++k) {
    m->levels[k] = -2;
    m->text_at[k] = text_at;
    if (d->class_vars[k].width > 0) text_at += d->class_vars[k].width;
  }
  int64_t at = 0;
  for (int32_t e = 0; e < d->effect_count; ++e) {
    m->combinations[e] = -2;
    m->key_at[e] = at;
    at += d->effects[e].class_member_count;
  }
  lev->row_memo = m;
  return m;
}

// The combination of the row's levels in an effect's observed table, or
// the one found for the row before when its members' levels are the same.
int32_t remembered_combination(const EffectSpec &ef, int32_t e, const int32_t *levels, LevelizeRowMemo *m) {
  if (!m) return find_combination(ef, levels);
  int32_t *key = m->keys + m->key_at[e];
  bool same = m->combinations[e] != -2;
  for (int32_t i = 0; i < ef.class_member_count; ++i) {
    const int32_t l = levels[ef.class_members[i]];
    same = same && key[i] == l;
    key[i] = l;
  }
  if (!same) m->combinations[e] = find_combination(ef, levels);
  return m->combinations[e];
}

}  // namespace

extern "C" {

void forget_row_memo(Levelizer *lev) {
  if (lev->row_memo && lev->head && lev->head->pool) host_pool_free(lev->head->pool, lev->row_memo, -1, 4);
  lev->row_memo = nullptr;
}

int32_t find_effect_combination(const EffectSpec *effect, const int32_t *levels) {
  return find_combination(*effect, levels);
}

int32_t *levelizer_filter_flags(Levelizer *lev) {
  DesignSpec *d = lev->design;
  if (!lev->filter) return nullptr;
  if (!lev->filter_flags) {
    lev->filter_flags = static_cast<int32_t *>(host_pool_alloc(lev->head->pool, 4 * (size_t)d->class_count + 4, 0x3006));
    if (!lev->filter_flags) {
      host_report_no_memory(4 * (int64_t)d->class_count + 4);
      return nullptr;
    }
  }
  for (int32_t k = 0; k < d->class_count; ++k) lev->filter_flags[k] = 1;
  lev->filter(lev->filter_flags, d->filter_arg);
  return lev->filter_flags;
}

int32_t unknown_level_bits(Levelizer *lev, int32_t k, const int32_t *, int32_t *remember_effect) {
  int32_t *slot = &lev->row_levels[k];
  for (int32_t j = 0; j < lev->response_count; ++j)
    if (lev->response_level_slots && lev->response_level_slots[j] == slot) return ROWFLAG_RESPONSE_MISSING;
  DesignSpec *d = lev->design;
  if (d->flags & DESIGN_CODED) {
    UsageMasks *m = build_usage_masks(lev);
    if (m && m->classes[k] == '1') *remember_effect = 1;
  }
  return ROWFLAG_UNKNOWN_LEVEL | ROWFLAG_DESIGN_MISSING;
}

int32_t design_row_status(Levelizer *lev, double *responses, double *weight, double *frequency, int32_t status,
                          int32_t remembered) {
  DesignSpec *d = lev->design;
  UsageMasks *m = d->usage_masks;
  // Lookup terms.
  if (d->lookups_ready) {
    for (int32_t t = 0; t < d->term_count; ++t) {
      ConstructedTerm &term = d->terms[t];
      if (term.type != TERM_LOOKUP || !term.lookup || masked(m, m ? m->terms : nullptr, t)) continue;
      if (!evaluate_lookup(lev, term.lookup)) status |= ROWFLAG_DESIGN_MISSING;
    }
  }
  // The clearing rule: a missing level or lookup no effect needs does not
  // make the design information missing.
  if ((status & ROWFLAG_DESIGN_MISSING) && d->term_count > 0) {
    bool all = true;
    for (int32_t e = 0; e < d->effect_count && all; ++e) {
      if (masked(m, m ? m->effects : nullptr, e)) continue;
      const EffectSpec &ef = d->effects[e];
      if (ef.term_member_count > 0 && !evaluate_effect_terms(&status, lev, d, e)) all = false;
      for (int32_t i = 0; i < ef.class_member_count && all; ++i)
        if (lev->row_levels[ef.class_members[i]] == -1) all = false;
    }
    if (all) {
      status &= ~ROWFLAG_DESIGN_MISSING;
      remembered = 0;
    }
  }
  // Continuous values.
  for (int32_t i = 0; i < d->continuous_count; ++i) {
    const ContinuousVarSpec &c = d->continuous_vars[i];
    if (!c.var || masked(m, m ? m->continuous : nullptr, i)) continue;
    double &v = lev->row_values[i];
    if (is_special_value(v)) {
      status |= ROWFLAG_CONTINUOUS_MISSING | ROWFLAG_DESIGN_MISSING;
    } else if (!(d->flags & DESIGN_NO_STANDARDIZE)) {
      v = c.half_range > 0 ? (v - c.centre) / c.half_range : 0.0;
    }
  }
  // Extra slots and responses.
  if (lev->extra_design && is_special_value(lev->extra_design->value)) status |= ROWFLAG_DESIGN_MISSING;
  if (lev->extra_analysis2 && is_special_value(lev->extra_analysis2->value)) status |= ROWFLAG_RESPONSE_MISSING;
  if (lev->extra_analysis && is_special_value(lev->extra_analysis->value)) status |= ROWFLAG_RESPONSE_MISSING;
  if (responses && lev->response_count > 0 && any_nan(responses, lev->response_count))
    status |= ROWFLAG_RESPONSE_MISSING;
  // Weight and frequency.
  bool allow_zero = (d->flags5 & DESIGN5_ALLOW_ZERO_WEIGHT) != 0;
  if (weight && lev->weights && bad_weight(*weight, allow_zero)) status |= ROWFLAG_WEIGHT;
  if (frequency && lev->frequency && bad_weight(*frequency, allow_zero)) status |= ROWFLAG_WEIGHT;
  // Effect values.
  for (int32_t e = 0; e < d->effect_count; ++e) {
    if (masked(m, m ? m->effects : nullptr, e)) continue;
    const EffectSpec &ef = d->effects[e];
    if (ef.term_member_count > 0) evaluate_effect_terms(&status, lev, d, e);
    double value = 1.0;
    for (int32_t i = 0; i < ef.continuous_member_count; ++i) {
      const ContinuousVarSpec &c = d->continuous_vars[ef.continuous_members[i]];
      if (!c.var) continue;
      double v = lev->row_values[ef.continuous_members[i]];
      if (is_special_value(value) || is_special_value(v)) {
        value = missing_std();
        status |= ROWFLAG_EFFECT_MISSING;
      } else {
        value *= v;
      }
    }
    if (d->effect_values) d->effect_values[e].value = value;
  }
  // Level combinations.
  if (!(d->flags & DESIGN_CODED)) {
    for (int32_t e = 0; e < d->effect_count; ++e) {
      if (masked(m, m ? m->effects : nullptr, e)) continue;
      const EffectSpec &ef = d->effects[e];
      int32_t combination;
      if (ef.column_count == 0) {
        combination = -1;
      } else if (ef.class_member_count == 0) {
        combination = 0;
      } else if (!ef.observed_table) {
        combination = -1;
      } else {
        combination = remembered_combination(ef, e, lev->row_levels, row_memo(lev));
        if (combination >= ef.observed_count) status |= ROWFLAG_EFFECT_MISSING | ROWFLAG_DESIGN_MISSING;
      }
      if (d->effect_values) d->effect_values[e].combination = combination;
    }
  }
  if (remembered) status |= ROWFLAG_EFFECT_MISSING;
  return status;
}

int32_t read_design_row(Levelizer *lev, double *responses, double *weight, double *frequency) {
  DesignSpec *d = lev ? lev->design : nullptr;
  // A Levelizer whose levelization did not complete has no row buffers.
  if (!d || !lev->head || (d->class_count > 0 && (!lev->row_levels || !lev->class_texts)) ||
      (d->continuous_count > 0 && !lev->row_values))
    return ROWFLAG_DESIGN_MISSING;
  if (!lev->get_fields) {
    int32_t st = 0;
    lev->get_fields = reinterpret_cast<LevelizerFieldsRoutine>(make_callback_thunk((void *)&get_row_fields, &st));
    if (!lev->get_fields) return ROWFLAG_DESIGN_MISSING;
  }
  if (!lev->get_fields(lev, "zcywf", lev->row_values, lev->class_texts, responses, weight, frequency))
    return ROWFLAG_DESIGN_MISSING;
  int32_t status = 0, remembered = 0;
  if (d->class_count > 0) {
    const int32_t *need = levelizer_filter_flags(lev);
    UsageMasks *m = d->usage_masks;
    LevelizeRowMemo *memo = row_memo(lev);
    for (int32_t k = 0; k < d->class_count; ++k) {
      ClassVarSpec &c = d->class_vars[k];
      if (!c.var || masked(m, m ? m->classes : nullptr, k)) continue;
      char *text = lev->class_texts[k];
      int32_t level;
      char *seen = memo && c.width > 0 && text ? memo->texts + memo->text_at[k] : nullptr;
      if (seen && memo->levels[k] != -2 && memcmp(seen, text, (size_t)c.width) == 0) {
        level = memo->levels[k];
        if (!c.keep_justification) justify_in_field(text, c.width, 'l', nullptr, nullptr);
      } else {
        if (seen) memcpy(seen, text, (size_t)c.width);
        level = find_level_index(lev->head, &c, text);
        if (seen) memo->levels[k] = level;
      }
      lev->row_levels[k] = level;
      if (level == -1 && (!need || need[k])) status |= unknown_level_bits(lev, k, need, &remembered);
    }
  }
  return design_row_status(lev, responses, weight, frequency, status, remembered);
}

}  // extern "C"
