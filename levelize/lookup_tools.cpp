// Queries over a levelized design: the columns of a term that the current
// row sets, the level or combination that formatted texts name, the width of
// an effect's level tuples, and the continuous effect member of a name.
#include <stdlib.h>
#include <string.h>

#include "frame/text_helpers.h"
#include "levelize/levelize_internal.h"

namespace {

// The text without its leading and trailing blanks.
void strip(const char *text, int64_t length, const char **start, int64_t *stripped) {
  // A null text counts as empty. Nothing is copied: the result points into the caller's text and
  // lives as long as it does.
  if (!text) {
    *start = "";
    *stripped = 0;
    return;
  }
  int64_t a = 0;
  while (a < length && text[a] == ' ') ++a;
  *start = text + a;
  *stripped = trimmed_length(text + a, length - a);
}

// Blanks at both ends are ignored, so "  A " equals "A"; blanks inside the text still count.
bool equal_texts(const char *a, int64_t la, const char *b, int64_t lb) {
  const char *sa, *sb;
  int64_t na, nb;
  strip(a, la, &sa, &na);
  strip(b, lb, &sb, &nb);
  return compare_padded(sa, na, sb, nb) == 0;
}

int64_t given_length(const char *text) { return text ? text_length(text) : 0; }

bool empty_text(const char *text) {
  const char *s;
  int64_t n;
  strip(text, given_length(text), &s, &n);
  return n == 0;
}

}  // namespace

extern "C" {

// Writes the column indices to out and returns how many, or -1 when the term type or its state
// gives none. out needs room for one entry per class member (one for a lookup); scratch needs
// column_count bytes and is used for multi-member terms only.
int32_t term_row_columns(Levelizer *lev, ConstructedTerm *t, int32_t *out, uint8_t *scratch) {
  DesignSpec *d = lev->design;
  const int32_t *levels = lev->row_levels;
  switch (t->type) {
    case TERM_LOOKUP:
      if (t->lookup && t->lookup->current_level >= 0) {
        out[0] = t->lookup->current_level;
        return 1;
      }
      return -1;
    case TERM_MULTI_MEMBER: {
      for (int32_t k = 0; k < t->class_member_count; ++k) out[k] = 0;
      if (t->column_count > 0) memset(scratch, 0, (size_t)t->column_count);
      int32_t n = 0;
      for (int32_t k = 0; k < t->class_member_count; ++k) {
        int32_t j = levels[t->class_members[k]];
        // A member with a negative level or without a level map sets no column.
        if (j < 0 || !t->member_level_maps || !t->member_level_maps[k]) continue;
        int32_t p = t->member_level_maps[k][j];
        // scratch marks the columns already set, so members sharing a level count once: columns 3,
        // 5, 3 give out = 3, 5 and the result 2.
        if (p < 0 || p >= t->column_count || scratch[p]) continue;
        scratch[p] = 1;
        out[n++] = p;
      }
      return n;
    }
    case TERM_COLLECTION: {
      // Columns run through the continuous members first and then the levels of each class in
      // turn. With 2 continuous members and classes of 3 and 4 levels, level 1 of the second class
      // is column 2 + 3 + 1 = 6.
      int32_t offset = t->continuous_member_count, n = 0;
      for (int32_t k = 0; k < t->class_member_count; ++k) {
        int32_t j = levels[t->class_members[k]];
        if (j >= 0) out[n++] = offset + j;
        // The offset advances for a negative level too; otherwise the columns of the later classes
        // would shift.
        offset += d->class_vars[t->class_members[k]].level_count;
      }
      return n;
    }
    default: return -1;
  }
}

// Positions below term_member_count name a term of the effect, and the position right after them
// names its combination of class members. The result is a column index or a combination index, or
// -1 when nothing matches.
int32_t find_level_by_text(const EffectSpec *e, int32_t position, const char *const *texts, int32_t text_count) {
  const DesignSpec *d = e->design;
  if (!d || position < 0 || !texts) return -1;
  if (position < e->term_member_count) {
    const ConstructedTerm &t = d->terms[e->term_members[position]];
    switch (t.type) {
      case TERM_MULTI_MEMBER:
      case TERM_LOOKUP:
        // These terms have one pooled list of level texts, so only texts[0] is compared.
        if (text_count < 1 || !t.pooled_texts) return -1;
        for (int32_t i = 0; i < t.column_count; ++i)
          if (equal_texts(t.pooled_texts[i], t.pooled_texts[i] ? t.pooled_lengths[i] : 0, texts[0],
                          given_length(texts[0])))
            return i;
        return -1;
      case TERM_COLLECTION: {
        int32_t n = t.class_member_count < text_count ? t.class_member_count : text_count;
        int32_t at = -1, nonempty = 0;
        for (int32_t i = 0; i < n; ++i)
          if (!empty_text(texts[i])) {
            ++nonempty;
            at = i;
          }
        // A collection column belongs to a single class, so exactly one text may be nonblank; its
        // place in the list tells which class is meant.
        if (nonempty != 1) return -1;
        int32_t offset = t.continuous_member_count;
        // The same layout as in term_row_columns, so both functions give the same index for a
        // level.
        for (int32_t i = 0; i < at; ++i) offset += d->class_vars[t.class_members[i]].level_count;
        const ClassVarSpec &c = d->class_vars[t.class_members[at]];
        for (int32_t j = 0; j < c.level_count && c.level_texts; ++j)
          if (equal_texts(c.level_texts[j], c.width, texts[at], given_length(texts[at]))) return j + offset;
        return -1;
      }
      default: return -1;
    }
  }
  if (position != e->term_member_count) return -1;
  int32_t n = e->class_member_count;
  if (text_count < n || !e->observed_table) return -1;
  // Both counts bound the search, which keeps it inside the observed rows. The table holds n
  // levels per combination, one combination after another.
  for (int32_t i = 0; i < e->combination_count && i < e->observed_count; ++i) {
    const int32_t *combination = e->observed_table + (int64_t)i * n;
    bool all = true;
    for (int32_t k = 0; k < n && all; ++k) {
      const ClassVarSpec &c = d->class_vars[e->class_members[k]];
      int32_t level = combination[k];
      // A stored level outside the class's range, or a class without texts, makes the combination
      // fail instead of reading past the texts.
      all = level >= 0 && level < c.level_count && c.level_texts &&
            equal_texts(c.level_texts[level], c.width, texts[k], given_length(texts[k]));
    }
    if (all) return i;
  }
  return -1;
}

// Example: a multi-member term with 3 class members, a lookup term and 2 class members of the
// effect give 3 + 1 + 2 = 6. A negative term_member_count gives 0 whatever the class members are.
int32_t effect_key_width(const EffectSpec *e) {
  if (e->term_member_count < 0) return 0;
  const DesignSpec *d = e->design;
  int32_t n = 0;
  for (int32_t k = 0; k < e->term_member_count && d; ++k) {
    const ConstructedTerm &t = d->terms[e->term_members[k]];
    switch (t.type) {
      // A multi-member term's entry expands to one level per class member
      // (expand_column_levels).
      case TERM_MULTI_MEMBER: n += t.class_member_count > 1 ? t.class_member_count : 1; break;
      case TERM_LOOKUP: n += 1; break;
      case TERM_COLLECTION: n += t.class_member_count; break;
      default: break;
    }
  }
  return n + e->class_member_count;
}

// Returns the variable number of the first match, -1 when names were compared without success, and
// 0 when there was nothing to compare. index is written only on a match.
int32_t find_effect_continuous_by_name(const DesignSpec *d, const char *name, int32_t length, int32_t *index) {
  if (!name || length <= 0 || d->effect_count <= 0) return 0;
  bool examined = false;
  int32_t trimmed = (int32_t)trimmed_length(name, length);
  auto matches = [&](int32_t v) -> bool {
    examined = true;
    const VarDescriptor *var = d->continuous_vars[v].var;
    if (!var) return false;
    int32_t vl = var->name_length;
    // Equal lengths are compared whole; otherwise trailing blanks are dropped on both sides, so a
    // stored "X  " matches a given "X".
    if (vl == length) return compare_names_caseblind(var->name, vl, name, length, nullptr) == 0;
    int32_t vt = (int32_t)trimmed_length(var->name, vl);
    return vt == trimmed && compare_names_caseblind(var->name, vt, name, trimmed, nullptr) == 0;
  };
  for (int32_t e = 0; e < d->effect_count; ++e) {
    const EffectSpec &ef = d->effects[e];
    int32_t found = -1;
    // Within an effect the members of its terms come before its own continuous members, and the
    // first hit ends the search.
    for (int32_t k = 0; k < ef.term_member_count && found < 0; ++k) {
      const ConstructedTerm &t = d->terms[ef.term_members[k]];
      for (int32_t i = 0; i < t.continuous_member_count && found < 0; ++i)
        if (matches(t.continuous_members[i])) found = t.continuous_members[i];
    }
    for (int32_t i = 0; i < ef.continuous_member_count && found < 0; ++i)
      if (matches(ef.continuous_members[i])) found = ef.continuous_members[i];
    if (found >= 0) {
      if (index) *index = found;
      // Without the absolute value, a negative variable number could be taken for the result -1.
      return abs(d->continuous_vars[found].var->var_number);
    }
  }
  return examined ? -1 : 0;
}

}  // extern "C"
