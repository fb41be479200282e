// Names and labels of design columns: short labels of constructed terms,
// the per-effect naming (effect name plus one part per member), the full
// naming pass over naming records, and the per-column label tools.
#include <math.h>
#include <string.h>

#include "frame/text_helpers.h"
#include "levelize/levelize_internal.h"

namespace {

// The code word of a coded parameterization, or null for the codes that
// label a level by its text.
const char *code_word(int32_t param) {
  // Callers test the null result to choose between a code and the level's own text, so a case
  // added here changes labels, reserved room and column names together.
  switch (param) {
    case PARAM_OEFF: return "OEFF";
    case PARAM_OREF: return "OREF";
    case PARAM_POLY: return "POLY";
    case PARAM_OPOLY: return "OPOLY";
    case PARAM_OORD: return "OORD";
    case PARAM_OBATH: return "OBATH";
    default: return nullptr;
  }
}

// The code label of number k (from 1), "OEFF%d" (or "OEFF %d" when spaced),
// into out (at least 32 bytes); its length.
int32_t code_label(int32_t param, int32_t k, bool spaced, char *out, int32_t capacity) {
  const char *word = code_word(param);
  // The callers here test code_word first; for a parameterization without a code word the result
  // is 0 and out stays untouched.
  if (!word) return 0;
  int32_t n = host_snprintf(out, capacity, spaced ? "%s %d" : "%s%d", word, k);
  // The print may report the length it wanted, so a cut text is clamped to the bytes that stand
  // before the terminator.
  return n < capacity ? n : capacity - 1;
}

// The room reserved for a coded variable's code labels: letters plus the
// digits of its level count.
int32_t code_room(const ClassVarSpec &c) {
  const char *word = code_word(c.param);
  // Adding 0.5 keeps powers of ten on the right side and avoids log10(0): 9 levels give
  // floor(0.98) + 1 = 1 digit, 10 give floor(1.02) + 1 = 2. With OEFF and 12 levels the room is 1
  // + 4 + 1 = 6, as "OEFF12" needs. The parameterization must have a code word, since strlen takes
  // the result unchecked.
  return (int32_t)(floor(log10(c.level_count + 0.5)) + (double)strlen(word) + 1.0);
}

// Level texts have the fixed width c.width, so the length without trailing blanks is worked out
// here. Missing texts or a level out of range, such as the -1 of tuple_entry, count as an empty
// text.
int32_t trimmed_level(const ClassVarSpec &c, int32_t level) {
  if (!c.level_texts || level < 0 || level >= c.level_count) return 0;
  return (int32_t)trimmed_length(c.level_texts[level], c.width);
}

// The per-term short labels, built once: collection and lookup terms label
// their class members' coding columns, spline terms their basis columns.
void term_short_labels(Levelizer *lev, ConstructedTerm *t) {
  DesignSpec *d = lev->design;
  HostPool *pool = lev->head->pool;
  // A set pooled_texts marks the term as labelled, so repeated calls keep the existing strings and
  // allocate nothing.
  if (t->pooled_texts) return;
  int32_t n = t->column_count;
  if (n <= 0) return;
  t->pooled_texts = static_cast<char **>(host_pool_alloc(pool, sizeof(char *) * (size_t)n, 0x3006));
  t->pooled_lengths = static_cast<int32_t *>(host_pool_alloc(pool, 4 * (size_t)n, 0x3006));
  if (!t->pooled_texts || !t->pooled_lengths) {
    // Twelve bytes a column: an 8-byte pointer and a 4-byte length, so 5 columns report 60.
    levlib_no_memory(12 * (int64_t)n);
    // Both arrays are dropped together because readers test pooled_texts and then index
    // pooled_lengths without a test of its own. The null also lets a later call try again.
    t->pooled_texts = nullptr;
    t->pooled_lengths = nullptr;
    return;
  }
  bool coded = (d->flags & DESIGN_CODED) != 0;
  // The next column to label, shared by all members of the term: the labels must be added in the
  // order of the term's columns.
  int32_t at = 0;
  bool failed = false;
  // One label: prefix (a variable name and a colon, or nothing) and text.
  auto add = [&](const char *prefix, int32_t prefix_length, const char *text, int32_t length) {
    // Labels past the column count are dropped, which keeps the two arrays within bounds. After a
    // failed allocation the remaining labels are skipped, so the shortage is reported once.
    if (at >= n || failed) return;
    // The colon is counted only with a prefix: "AGE" and "12" give 3 + 1 + 2 = 6 for "AGE:12",
    // while "12" alone gives 2.
    int32_t total = (prefix_length > 0 ? prefix_length + 1 : 0) + length;
    char *label = static_cast<char *>(host_pool_alloc(pool, (size_t)total + 1, 0x3004));
    if (!label) {
      levlib_no_memory(total + 1);
      failed = true;
      return;
    }
    int32_t k = 0;
    if (prefix_length > 0) {
      memcpy(label, prefix, (size_t)prefix_length);
      label[prefix_length] = ':';
      k = prefix_length + 1;
    }
    if (length > 0) memcpy(label + k, text, (size_t)length);
    label[total] = 0;
    t->pooled_texts[at] = label;
    t->pooled_lengths[at] = total;
    // tail_room reserves space from this maximum, and write_tail leaves out a term whose maximum
    // is 0.
    if (total > t->pooled_max_length) t->pooled_max_length = total;
    ++at;
  };
  // The labels of a class variable's coding columns.
  auto class_columns = [&](const ClassVarSpec &c, bool named) {
    // In a coded design a variable has one column fewer than levels: with 4 levels, columns 0 to 2
    // are labelled and the last level gets no label.
    int32_t columns = c.level_count - (coded ? 1 : 0);
    const char *name = named && c.var ? c.var->name : nullptr;
    int32_t name_length = named && c.var ? c.var->name_length : 0;
    char buffer[40];
    for (int32_t k = 0; k < columns; ++k) {
      if (code_word(c.param)) {
        int32_t length = code_label(c.param, k + 1, false, buffer, (int32_t)sizeof buffer);
        add(name, name_length, buffer, length);
      } else {
        add(name, name_length, c.level_texts ? c.level_texts[k] : "", trimmed_level(c, k));
      }
    }
  };
  switch (t->type) {
    case TERM_COLLECTION:
      // The maximum is reset here because add only ever raises it. Continuous members are labelled
      // before class members, which fixes their column positions.
      t->pooled_max_length = 0;
      for (int32_t k = 0; k < t->continuous_member_count; ++k) {
        const VarDescriptor *v = d->continuous_vars[t->continuous_members[k]].var;
        add(nullptr, 0, v ? v->name : "", v ? v->name_length : 0);
      }
      for (int32_t k = 0; k < t->class_member_count; ++k) class_columns(d->class_vars[t->class_members[k]], true);
      break;
    case TERM_SPLINE: {
      // Spline terms without knots, with split knots or with a column view leave before the reset,
      // so their pooled_max_length keeps the value it had.
      if (!t->knots || t->knots->split || t->column_view) break;
      t->pooled_max_length = 0;
      char number[16];
      for (int32_t m = 0; m < t->continuous_member_count; ++m) {
        const VarDescriptor *v = d->continuous_vars[t->continuous_members[m]].var;
        // A spline of one variable is labelled by the basis number alone ("1", "2"); with several
        // variables the name is needed to tell them apart ("x:1", "z:1").
        bool named = t->continuous_member_count > 1 && v;
        for (int32_t k = 1; k <= t->knots->columns_per_variable; ++k) {
          int32_t length = host_snprintf(number, (int64_t)sizeof number, "%d", k);
          add(named ? v->name : nullptr, named ? v->name_length : 0, number, length);
        }
      }
      break;
    }
    case TERM_LOOKUP:
      if (!t->lookup) break;
      t->pooled_max_length = 0;
      // The levels of the lookup's value variable are labelled without the variable's name.
      class_columns(d->class_vars[t->lookup->value_var], false);
      break;
    default:
      // Polynomial terms have no labels (the first one is empty when
      // blank_first_label is set); multi-member terms have their pooled levels.
      break;
  }
}

// The entry of row `row` of an effect's column table at position k, or -1.
int32_t tuple_entry(const EffectSpec &e, int32_t row, int32_t k) {
  // The table is stored row by row, with the term members first in a row and the class members
  // after them. With width 3, row 2 and position 1 are found at 2 * 3 + 1 = 7. A missing table, a
  // row out of range or a position past the width gives -1, which callers treat as no level; k
  // must not be negative.
  if (!e.column_table || row < 0 || row >= e.column_count || k >= e.column_table_width) return -1;
  return e.column_table[(int64_t)row * e.column_table_width + k];
}

// Writes the level parts of one column's label; returns the bytes written
// (at most capacity).
int32_t write_tail(const DesignSpec *d, const EffectSpec &e, int32_t row, char *out, int32_t capacity) {
  int32_t at = 0;
  // Bytes past the capacity are dropped silently and no terminator is written, so the caller must
  // end the text at the returned length.
  auto put = [&](const char *text, int32_t length) {
    for (int32_t i = 0; i < length && at < capacity; ++i) out[at++] = text[i];
  };
  for (int32_t k = 0; k < e.term_member_count; ++k) {
    const ConstructedTerm &t = d->terms[e.term_members[k]];
    // A term without labels writes nothing, not even its blank, although tail_room and
    // column_label_tail_length both count one byte for it.
    if (t.pooled_max_length == 0) continue;
    put(" ", 1);
    int32_t entry = tuple_entry(e, row, k);
    if (t.pooled_texts && entry >= 0 && entry < t.column_count && t.pooled_texts[entry])
      put(t.pooled_texts[entry], t.pooled_lengths[entry]);
  }
  // A class_separator of 0 means a blank.
  char separator = d->class_separator ? d->class_separator : ' ';
  for (int32_t i = 0; i < e.class_member_count; ++i) {
    const ClassVarSpec &c = d->class_vars[e.class_members[i]];
    if (c.omit_in_labels) continue;
    // With separator '*' and levels "1" and "2" of two class variables, the part written is "
    // 1*2": a blank before the first member, the separator before the next.
    put(i == 0 ? " " : &separator, 1);
    int32_t entry = tuple_entry(e, row, e.term_member_count + i);
    if (code_word(c.param)) {
      char buffer[40];
      // Table entries count from 0 and codes from 1, so entry 2 is written as "OEFF3". An entry of
      // -1 gives length 0, and the unset buffer is then not read.
      int32_t length = entry >= 0 ? code_label(c.param, entry + 1, false, buffer, NAME_FIELD) : 0;
      put(buffer, length);
    } else if (entry >= 0 && entry < c.level_count && c.level_texts) {
      put(c.level_texts[entry], trimmed_level(c, entry));
    }
  }
  return at;
}

// The effect's label parts' widths: terms, then class members.
int32_t tail_room(const DesignSpec *d, const EffectSpec &e) {
  // An upper bound for what write_tail writes for any row, each part with one byte for its
  // separator: a term whose longest label has 6 bytes and a class variable whose widest level has
  // 3 give 7 + 4 = 11. It rests on pooled_max_length, so the short labels must be built first.
  int64_t terms = 0, classes = 0;
  for (int32_t k = 0; k < e.term_member_count; ++k) terms += d->terms[e.term_members[k]].pooled_max_length + 1;
  for (int32_t i = 0; i < e.class_member_count; ++i) {
    const ClassVarSpec &c = d->class_vars[e.class_members[i]];
    if (c.omit_in_labels) continue;
    int32_t width = 0;
    if (code_word(c.param)) {
      width = code_room(c);
    } else {
      for (int32_t j = 0; j < c.level_count; ++j) {
        int32_t l = trimmed_level(c, j);
        if (l > width) width = l;
      }
    }
    classes += width + 1;
  }
  if (terms < 0) terms = 0;
  if (classes < 0) classes = 0;
  return (int32_t)(terms + classes);
}

}  // namespace

extern "C" {

void build_level_short_labels(Levelizer *lev, ConstructedTerm *term) { term_short_labels(lev, term); }

// A count of 0 means every term of the design and ignores the list; a negative count does nothing.
// Term numbers out of range are skipped.
void build_short_labels_for_terms(Levelizer *lev, int32_t count, const int32_t *terms) {
  DesignSpec *d = lev->design;
  if (d->term_count <= 0 || count < 0) return;
  int32_t n = count > 0 ? count : d->term_count;
  for (int32_t i = 0; i < n; ++i) {
    int32_t t = count > 0 ? terms[i] : i;
    if (t >= 0 && t < d->term_count) term_short_labels(lev, &d->terms[t]);
  }
}

// Builds each column's label first, then its name, either cut from the label or numbered. The
// arrays column_names and column_labels must already exist, as name_columns_of_effects arranges,
// and the effect number is not checked. The strings belong to the pool, and the two maxima are
// only raised here, never reset.
void name_effect_columns(DesignSpec *d, HostPool *pool, int32_t effect, int32_t name_width) {
  const EffectSpec &e = d->effects[effect];
  if (!d->column_names || !d->column_labels) return;
  const char *ename = e.name ? e.name : "";
  int32_t own = (int32_t)text_length(ename);
  // The effect's own name wins over a smaller requested width, so copying it always fits.
  int32_t width = name_width > own ? name_width : own;
  int32_t size = width + tail_room(d, e) + 1;
  for (int32_t m = 0; m < e.column_count; ++m) {
    int32_t column = e.first_column + m;
    if (column < 0 || column >= d->column_count) break;
    char *label = static_cast<char *>(host_pool_alloc(pool, (size_t)size, 0x3004));
    if (!label) {
      levlib_no_memory(size);
      return;
    }
    // The blanks fill the gap between a short effect name and the common width when the tails are
    // aligned.
    memset(label, ' ', (size_t)size - 1);
    label[size - 1] = 0;
    memcpy(label, ename, (size_t)own);
    // With alignment on, name "A" and width 3, the tail " 1" starts at position 3 and the label is
    // "A   1"; otherwise it follows the name directly as "A 1".
    int32_t at = d->per_effect_naming == 1 ? width : own;
    // One byte is held back from the tail's capacity for the terminator set next.
    at += write_tail(d, e, m, label + at, size - 1 - at);
    label[at] = 0;
    d->column_labels[column] = label;
    if (at > d->max_label_length) d->max_label_length = at;
    char *name;
    int32_t length;
    if (!d->numbered_names) {
      // An unnumbered name is the first NAME_FIELD bytes of the label, passed through the host's
      // name rules. The cut can fall on blanks, so the final length is measured after that.
      int32_t k = at < NAME_FIELD ? at : NAME_FIELD;
      name = static_cast<char *>(host_pool_alloc(pool, (size_t)k + 1, 0x3004));
      if (!name) {
        levlib_no_memory(k + 1);
        return;
      }
      memcpy(name, label, (size_t)k);
      name[k] = 0;
      if (k > 0) host_normalize_name(nullptr, name, k);
      length = (int32_t)trimmed_length(name, k);
      name[length] = 0;
    } else {
      int32_t prefix = d->name_prefix_size > 0 ? d->name_prefix_size : 2;
      // Room for digits, prefix and terminator: 12 columns with the default prefix take 1 + 2 + 2
      // = 5, which holds "_X12" and its end.
      int32_t capacity = (int32_t)floor(log10(e.column_count + 0.5)) + 2 + prefix;
      name = static_cast<char *>(host_pool_alloc(pool, (size_t)capacity, 0x3004));
      if (!name) {
        levlib_no_memory(capacity);
        return;
      }
      if (d->name_prefix_size > 0 && d->name_prefix) {
        // name_prefix_size counts the prefix's terminator, hence the - 1: size 4 with "COL" gives
        // "COL1" for the first column. Numbering starts again at 1 in each effect.
        length = host_snprintf(name, capacity, "%*s%d", d->name_prefix_size - 1, d->name_prefix, m + 1);
      } else {
        length = host_snprintf(name, capacity, "_X%d", m + 1);
      }
      if (length >= capacity) length = capacity - 1;
      name[length] = 0;
    }
    d->column_names[column] = name;
    if (length > d->max_name_length) d->max_name_length = length;
  }
}

void name_columns_of_effects(Levelizer *lev, int32_t count, const int32_t *effects) {
  DesignSpec *d = lev->design;
  HostPool *pool = lev->head->pool;
  // Both naming paths only raise these maxima, so they must be cleared before either one starts.
  d->max_name_length = 0;
  d->max_label_length = 0;
  // Here the list of effects is ignored and all design columns are named. A failure of that pass
  // shows in the null name and label arrays.
  if (d->per_effect_naming == 0) {
    build_design_column_names(lev);
    return;
  }
  d->column_names = nullptr;
  d->column_labels = nullptr;
  if (d->column_count > 0) {
    d->column_names = static_cast<char **>(host_pool_alloc(pool, sizeof(char *) * (size_t)d->column_count, 0x3006));
    d->column_labels = static_cast<char **>(host_pool_alloc(pool, sizeof(char *) * (size_t)d->column_count, 0x3006));
    if (!d->column_names || !d->column_labels) {
      // Sixteen bytes a column stand for the two 8-byte pointers.
      levlib_no_memory(16 * (int64_t)d->column_count);
      d->column_names = nullptr;
      d->column_labels = nullptr;
      return;
    }
  }
  // A negative count names no column, while a count of 0 means all effects in their order.
  if (count < 0 || d->column_count == 0) return;
  int32_t n = count > 0 ? count : d->effect_count;
  auto effect_at = [&](int32_t i) { return count > 0 ? effects[i] : i; };
  int32_t width = 0;
  // The widest name must be known before any label is built, hence two passes. It is taken over
  // the chosen effects only, so another selection can move the tails.
  for (int32_t i = 0; i < n; ++i) {
    int32_t e = effect_at(i);
    if (e < 0 || e >= d->effect_count) continue;
    int32_t l = (int32_t)text_length(d->effects[e].name);
    if (l > width) width = l;
  }
  for (int32_t i = 0; i < n; ++i) {
    int32_t e = effect_at(i);
    if (e >= 0 && e < d->effect_count) name_effect_columns(d, pool, e, width);
  }
}

// The text gets no terminator; the result is the number of bytes written. column_label_tail_length
// gives a capacity that holds the whole tail.
int32_t write_column_label_tail(DesignSpec *d, int32_t effect, char *out, int32_t capacity, int32_t row) {
  if (!out || capacity <= 0) return 0;
  return write_tail(d, d->effects[effect], row, out, capacity);
}

int32_t column_label_tail_length(DesignSpec *d, int32_t effect, int32_t row) {
  const EffectSpec &e = d->effects[effect];
  int64_t n = 0;
  for (int32_t k = 0; k < e.term_member_count; ++k) {
    const ConstructedTerm &t = d->terms[e.term_members[k]];
    // The separator is counted even for a term that write_tail leaves out, so the result can
    // exceed the bytes written.
    n += 1;
    int32_t entry = tuple_entry(e, row, k);
    if (t.pooled_max_length != 0 && t.pooled_texts && entry >= 0 && entry < t.column_count)
      n += t.pooled_lengths[entry];
  }
  for (int32_t i = 0; i < e.class_member_count; ++i) {
    const ClassVarSpec &c = d->class_vars[e.class_members[i]];
    if (c.omit_in_labels) continue;
    int32_t v = tuple_entry(e, row, e.term_member_count + i);
    if (code_word(c.param)) {
      // Digits of v + 1, plus the separator and the letters: entry 9 is written as "OEFF10" and
      // counts 1 + 2 + 4 = 7. A missing entry is measured as if it were 0.
      n += (int64_t)floor(log10((v > 0 ? v : 0) + 1.5)) + 2 + (int64_t)strlen(code_word(c.param));
    } else {
      n += trimmed_level(c, v) + 1;
    }
  }
  return (int32_t)n;
}

// Both arrays are indexed by the class variable's number in the design, not by its position in the
// effect, and slots of variables without a value keep their content. Either array may be null. A
// coded slot must hold NAME_FIELD bytes.
void write_column_class_values(DesignSpec *d, int32_t effect, int32_t row, char **texts, double *numbers) {
  const EffectSpec &e = d->effects[effect];
  for (int32_t i = 0; i < e.class_member_count; ++i) {
    int32_t k = e.class_members[i];
    const ClassVarSpec &c = d->class_vars[k];
    int32_t entry = tuple_entry(e, row, e.term_member_count + i);
    if (code_word(c.param)) {
      if (texts && texts[k] && entry >= 0) code_label(c.param, entry + 1, false, texts[k], NAME_FIELD);
      continue;
    }
    if (entry < 0 || entry >= c.level_count || !c.raw_levels) continue;
    const RawLevel &raw = c.raw_levels[entry];
    // The variable's type decides which member of the raw value is valid; a class variable without
    // a descriptor is read as characters.
    if (c.var && c.var->var_type == VAR_TYPE_NUMERIC) {
      if (numbers) numbers[k] = raw.value.number;
    } else if (texts && texts[k] && raw.value.chars && raw.length > 0) {
      // Cutting to the variable's length lets a slot of that size suffice. The copy is neither
      // padded nor terminated, so the caller prepares the slot beforehand.
      int32_t length = c.var && raw.length > c.var->length ? c.var->length : raw.length;
      memcpy(texts[k], raw.value.chars, (size_t)length);
    }
  }
}

// ---------------------------------------------------------------------------
// The full naming pass

int32_t build_design_column_names(Levelizer *lev) {
  DesignSpec *d = lev->design;
  // The pass gathers everything in records of a scratch pool, links each column to the records of
  // its levels, has the names composed, and copies only the finished strings into this pool. It
  // returns 0, or 1 when memory ran out.
  HostPool *out_pool = lev->head->pool;
  int32_t n = host_max_name_length();
  // The host's limit is used only within the record's field size, since the name fields hold
  // NAME_FIELD bytes.
  if (n <= 0 || n > NAME_FIELD) n = NAME_FIELD;
  d->column_names = nullptr;
  d->column_labels = nullptr;
  HostPool *tp = host_pool_create(nullptr, 1024, 0);
  if (!tp) {
    levlib_no_memory(1024);
    return 1;
  }
  bool oom = false;
  auto take = [&](size_t bytes) -> void * {
    // A request for 0 bytes returns null without counting as a failure; the loops below test the
    // pointer for that reason.
    if (bytes == 0 || oom) return nullptr;
    void *p = host_pool_alloc(tp, bytes, 0x3006);
    if (!p) {
      levlib_no_memory((int64_t)bytes);
      oom = true;
    }
    return p;
  };
  // Record fields have fixed width and are padded with blanks, so their lengths are found later by
  // trimming.
  auto blank_level = [](LevelNameRecord &l, ColumnNameRecord *owner) {
    memset(l.class_text, ' ', NAME_FIELD);
    memset(l.label, ' ', LABEL_FIELD);
    memset(l.coded_name, ' ', NAME_FIELD);
    memset(l.coded_label, ' ', LABEL_FIELD);
    memset(l.valid_name, ' ', NAME_FIELD);
    l.owner = owner;
  };
  // Terms come first and class variables after them: with 2 terms, class variable 3 has record 5.
  int32_t records = d->term_count + d->class_count;
  ColumnNameRecord *vars = records > 0 ? alloc_column_name_records(records, tp) : nullptr;
  if (records > 0 && !vars) {
    levlib_no_memory((int64_t)sizeof(ColumnNameRecord) * records);
    oom = true;
  }
  // Constructed terms: one level record per column, from the short labels.
  for (int32_t t = 0; t < d->term_count && !oom; ++t) {
    const ConstructedTerm &term = d->terms[t];
    ColumnNameRecord &r = vars[t];
    r.index = t;
    copy_to_field(term.name, term.name_length, r.name, n);
    copy_to_field(term.name, term.name_length, r.label, LABEL_FIELD);
    r.nfl = 0;
    int32_t count = term.column_count > 0 ? term.column_count : 0;
    auto *levels = static_cast<LevelNameRecord *>(take(sizeof(LevelNameRecord) * (size_t)count));
    for (int32_t k = 0; levels && k < count; ++k) {
      LevelNameRecord &l = levels[k];
      blank_level(l, &r);
      l.next = k + 1 < count ? &levels[k + 1] : nullptr;
      // The texts come from term_short_labels; a column without one keeps blank fields.
      if (term.pooled_texts && term.pooled_texts[k]) {
        copy_to_field(term.pooled_texts[k], term.pooled_lengths[k], l.class_text, NAME_FIELD);
        copy_to_field(term.pooled_texts[k], term.pooled_lengths[k], l.label, LABEL_FIELD);
      }
      memcpy(l.coded_name, l.class_text, NAME_FIELD);
      memcpy(l.coded_label, l.label, LABEL_FIELD);
    }
    r.levels = levels;
  }
  // Class variables: one level record per level.
  for (int32_t k = 0; k < d->class_count && !oom; ++k) {
    const ClassVarSpec &c = d->class_vars[k];
    ColumnNameRecord &r = vars[d->term_count + k];
    r.index = k;
    if (c.level_count <= 0 || !c.var) continue;
    copy_to_field(c.var->name, c.var->name_length, r.name, n);
    if (c.var->label_length > 0 && c.var->label) {
      copy_to_field(c.var->label, c.var->label_length, r.label, LABEL_FIELD);
    } else {
      copy_to_field(c.var->name, c.var->name_length, r.label, LABEL_FIELD);
    }
    r.nfl = c.var->format_ind1;
    r.cprefix = c.cprefix;
    r.lprefix = c.lprefix;
    auto *levels = static_cast<LevelNameRecord *>(take(sizeof(LevelNameRecord) * (size_t)c.level_count));
    for (int32_t j = 0; levels && j < c.level_count; ++j) {
      LevelNameRecord &l = levels[j];
      blank_level(l, &r);
      l.next = j + 1 < c.level_count ? &levels[j + 1] : nullptr;
      if (c.level_texts) {
        copy_to_field(c.level_texts[j], c.width, l.class_text, NAME_FIELD);
        copy_to_field(c.level_texts[j], c.width, l.label, LABEL_FIELD);
      }
      char buffer[LABEL_FIELD + 1];
      if (code_word(c.param)) {
        // Name and label differ by a blank, "OEFF1" against "OEFF 1", while class_text keeps the
        // formatted level.
        int32_t length = code_label(c.param, j + 1, false, buffer, NAME_FIELD);
        copy_to_field(buffer, length, l.coded_name, NAME_FIELD);
        length = code_label(c.param, j + 1, true, buffer, LABEL_FIELD);
        copy_to_field(buffer, length, l.coded_label, LABEL_FIELD);
      } else if (c.param >= PARAM_EFF && c.param <= PARAM_OBATH && c.param != PARAM_CODE6) {
        memcpy(l.coded_name, l.class_text, NAME_FIELD);
        memcpy(l.coded_label, l.label, LABEL_FIELD);
      }
    }
    r.levels = levels;
  }
  // Continuous variables.
  auto *quants = static_cast<ContinuousNameRecord *>(take(sizeof(ContinuousNameRecord) * (size_t)d->continuous_count));
  for (int32_t i = 0; quants && i < d->continuous_count; ++i) {
    const VarDescriptor *v = d->continuous_vars[i].var;
    memset(quants[i].name, ' ', NAME_FIELD);
    memset(quants[i].label, ' ', LABEL_FIELD);
    if (!v) continue;
    copy_to_field(v->name, v->name_length, quants[i].name, NAME_FIELD);
    // A continuous variable without a label keeps a blank one, unlike a class variable, which
    // falls back to its name.
    if (v->label && v->label_length > 0) copy_to_field(v->label, v->label_length, quants[i].label, LABEL_FIELD);
  }
  // Design columns.
  int32_t columns = d->column_count;
  auto *cols = static_cast<DesignColumnNameRecord *>(take(sizeof(DesignColumnNameRecord) * (size_t)columns));
  for (int32_t c = 0; cols && c < columns; ++c) {
    memset(cols[c].name, ' ', NAME_FIELD);
    memset(cols[c].label, ' ', LABEL_FIELD);
  }
  // The level record `entry` of a record's chain (an array in level order).
  auto level_record = [](const ColumnNameRecord &r, int32_t entry, int32_t count) -> LevelNameRecord * {
    if (!r.levels || entry < 0 || entry >= count) return nullptr;
    return &r.levels[entry];
  };
  for (int32_t e = 0; e < d->effect_count && cols && !oom; ++e) {
    const EffectSpec &ef = d->effects[e];
    // Members are placed as in the column table: terms, crossed, then outer. With m = 1, nc = 2
    // and no = 1, position 0 is the term, 1 and 2 are crossed and 3 is outer, and coded_count is
    // 3.
    int32_t m = ef.term_member_count, nc = ef.crossed_count, no = ef.outer_count;
    for (int32_t j = 0; j < ef.column_count && !oom; ++j) {
      int32_t column = ef.first_column + j;
      if (column < 0 || column >= columns) break;
      DesignColumnNameRecord &col = cols[column];
      if (d->interaction_separator_size != 0 && d->interaction_separator) {
        col.sepint = d->interaction_separator;
        // The stored size includes the terminator, so a one-character separator has size 2 and
        // length 1.
        col.sepint_length = d->interaction_separator_size - 1;
      }
      col.nways = m + ef.class_member_count;
      col.continuous_count = ef.continuous_member_count;
      col.coded_count = m + nc;
      col.effect_num = e;
      // The extra element keeps the request above 0 bytes for a column without members, such as an
      // intercept. The loops below fill m + nc + no places, so class_member_count must cover the
      // crossed and outer members.
      col.members = static_cast<LevelNameRecord **>(take(sizeof(LevelNameRecord *) * (size_t)(col.nways + 1)));
      col.continuous =
          static_cast<ContinuousNameRecord **>(take(sizeof(ContinuousNameRecord *) * (size_t)(col.continuous_count + 1)));
      if (oom) break;
      for (int32_t k = 0; k < m; ++k) {
        int32_t t = ef.term_members[k];
        col.members[k] = level_record(vars[t], tuple_entry(ef, j, k), d->terms[t].column_count);
      }
      for (int32_t i = 0; i < nc + no; ++i) {
        int32_t v = i < nc ? ef.crossed_members[i] : ef.outer_members[i - nc];
        col.members[m + i] =
            level_record(vars[d->term_count + v], tuple_entry(ef, j, m + i), d->class_vars[v].level_count);
      }
      for (int32_t i = 0; i < col.continuous_count; ++i)
        col.continuous[i] = quants ? &quants[ef.continuous_members[i]] : nullptr;
    }
  }
  if (!oom) {
    // The columns point at the level records of these variables, so the records are completed
    // before the columns are composed from them.
    for (int32_t r = 0; r < records; ++r) make_valid_names(&vars[r], 1);
    if (cols) compose_column_names(cols, columns);
  }
  if (!oom && columns > 0) {
    d->column_names = static_cast<char **>(host_pool_alloc(out_pool, sizeof(char *) * (size_t)columns, 0x3006));
    d->column_labels = static_cast<char **>(host_pool_alloc(out_pool, sizeof(char *) * (size_t)columns, 0x3006));
    if (!d->column_names || !d->column_labels) {
      levlib_no_memory(16 * (int64_t)columns);
      oom = true;
    }
    bool intercept = !(d->flags & DESIGN_NO_INTERCEPT);
    for (int32_t c = 0; c < columns && !oom; ++c) {
      // Column 0 is the intercept unless the design has none, and its fixed name replaces whatever
      // was composed.
      const char *source = c == 0 && intercept ? "Intercept" : cols[c].name;
      // Trimming within n rather than the whole field applies a host limit shorter than
      // NAME_FIELD.
      int32_t length = c == 0 && intercept ? 9 : (int32_t)trimmed_length(cols[c].name, n);
      char *name = static_cast<char *>(host_pool_alloc(out_pool, (size_t)length + 1, 0x3004));
      if (!name) {
        levlib_no_memory(length + 1);
        oom = true;
        break;
      }
      memcpy(name, source, (size_t)length);
      name[length] = 0;
      if (length != 0) {
        host_normalize_name(nullptr, name, length);
        // Normalizing may change the end of the name, so its length is measured again before it
        // enters the maximum.
        length = (int32_t)trimmed_length(name, length);
        name[length] = 0;
      }
      d->column_names[c] = name;
      if (length > d->max_name_length) d->max_name_length = length;
      // The intercept has no composed label and takes its finished name instead.
      const char *ltext = c == 0 && intercept ? name : cols[c].label;
      int32_t llength = c == 0 && intercept ? length : (int32_t)trimmed_length(cols[c].label, LABEL_FIELD);
      char *label = static_cast<char *>(host_pool_alloc(out_pool, (size_t)llength + 1, 0x3004));
      if (!label) {
        levlib_no_memory(llength + 1);
        oom = true;
        break;
      }
      memcpy(label, ltext, (size_t)llength);
      label[llength] = 0;
      d->column_labels[c] = label;
      if (llength > d->max_label_length) d->max_label_length = llength;
    }
  }
  // The scratch records can go only now, after the names and labels have been copied out of them.
  host_pool_destroy(tp);
  if (oom) {
    // Dropping both arrays keeps callers from seeing a partly filled set; strings already made
    // stay with the output pool.
    d->column_names = nullptr;
    d->column_labels = nullptr;
    return 1;
  }
  return 0;
}

}  // extern "C"
