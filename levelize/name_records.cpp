// The naming records of the full naming pass: per naming variable its level
// records with their prefixed labels, cleaned coded names and valid names,
// and per design column its composed name and label.
#include <string.h>

#include "frame/text_helpers.h"
#include "levelize/levelize_internal.h"

namespace {

// n: the host's longest name, within the 32-byte name fields.
int32_t name_width() {
  // A host answer that is not positive or exceeds the field falls back to NAME_FIELD, so the
  // result can be used as a byte count for the name fields.
  int32_t n = host_max_name_length();
  if (n <= 0 || n > NAME_FIELD) n = NAME_FIELD;
  return n;
}

int32_t length_in(const char *field, int32_t width) { return (int32_t)trimmed_length(field, width); }

// The fitting of a prefix (pl), separator (sl) and text (tl) into 256
// characters: the room is split when the three are too long, then the
// longer of prefix and text gives up characters one at a time (never below
// 8), and the separator when it is the longest.
void fit_label(int32_t &pl, int32_t &sl, int32_t &tl) {
  if (pl + tl + sl <= LABEL_FIELD) return;
  // With a separator of 3, a prefix and text of 200 each become 128 and 125. A prefix of 100 keeps
  // its length and the text is cut to 153, while a text of 20 stays and a prefix of 250 is cut to
  // 233.
  if (tl > 128 - sl) {
    if (pl > 128) {
      tl = 128 - sl;
      pl = 128;
    } else {
      tl = LABEL_FIELD - pl - sl;
    }
  } else if (pl > 128) {
    pl = LABEL_FIELD - tl - sl;
  }
  if (tl < 0) tl = 0;
  if (pl < 0) pl = 0;
  // The cuts above already add up to 256, so the loop works only after a negative length was
  // raised to 0, which takes a very long separator. Prefix 200, separator 200 and text 10 arrive
  // here as 128, 200 and 0; 36 rounds shorten prefix and separator by one each, to 92 and 164. The
  // guard ends the loop when no part can shrink further.
  for (int32_t guard = 0; pl + tl + sl > LABEL_FIELD && guard < 4 * LABEL_FIELD + sl; ++guard) {
    if (pl >= tl) {
      if (pl > 8) --pl;
      if (pl <= tl && tl > 8) --tl;
    } else if (tl > 8) {
      --tl;
    }
    if (sl > pl && sl > tl && sl > 8) --sl;
  }
}

// prefix (pl) + separator (sl) + text (tl), blank-padded to 256, built in
// the scratch field and copied to out.
void build_label(char *scratch, char *out, const char *prefix, int32_t pl, const char *separator, int32_t sl,
                 const char *text, int32_t tl) {
  // The detour through scratch is needed because make_valid_names passes the same field as text
  // and out; writing straight to out would overwrite the text before it is read. A null separator
  // yields blanks.
  memset(scratch, ' ', LABEL_FIELD);
  int32_t at = 0;
  for (int32_t i = 0; i < pl && at < LABEL_FIELD; ++i) scratch[at++] = prefix[i];
  for (int32_t i = 0; i < sl && at < LABEL_FIELD; ++i) scratch[at++] = separator ? separator[i] : ' ';
  for (int32_t i = 0; i < tl && at < LABEL_FIELD; ++i) scratch[at++] = text[i];
  memcpy(out, scratch, LABEL_FIELD);
}

// A field whose first NUL and everything after it within width become blanks.
void blank_after_nul(char *field, int32_t width) {
  // The search stays within width, so a field without a NUL is left unchanged.
  void *nul = memchr(field, 0, (size_t)width);
  if (nul) {
    char *p = static_cast<char *>(nul);
    memset(p, ' ', (size_t)(field + width - p));
  }
}

// Appends a chunk to a label part with the separator between two nonempty
// texts; writing stops at 256 characters, and a separator that reaches the
// 256th character leaves the chunk out.
void append_label(char *part, const char *chunk, int32_t chunk_length, const char *sep, int32_t sep_length) {
  // The end is found by trimming, so trailing blanks of an earlier chunk are overwritten and do
  // not separate anything.
  int32_t at = length_in(part, LABEL_FIELD);
  // An empty chunk returns before the separator is written, so no separator is left dangling.
  if (chunk_length <= 0) return;
  if (at > 0) {
    for (int32_t i = 0; i < sep_length; ++i) {
      if (at >= LABEL_FIELD) return;
      part[at++] = sep[i];
    }
    if (at >= LABEL_FIELD) return;
  }
  for (int32_t i = 0; i < chunk_length && at < LABEL_FIELD; ++i) part[at++] = chunk[i];
}

// Appends a chunk to a name part, cut to n.
void append_name(char *part, const char *chunk, int32_t chunk_length, int32_t n) {
  // The part must have been blank-filled beforehand, as its end is found by trimming. No separator
  // is added.
  int32_t at = length_in(part, n);
  for (int32_t i = 0; i < chunk_length && at < n; ++i) part[at++] = chunk[i];
}

}  // namespace

extern "C" {

// Returns null for a count that is not positive, a null pool or a failed allocation. The records
// belong to the pool.
ColumnNameRecord *alloc_column_name_records(int32_t count, HostPool *pool) {
  if (count <= 0 || !pool) return nullptr;
  auto *r = static_cast<ColumnNameRecord *>(host_pool_alloc(pool, sizeof(ColumnNameRecord) * (size_t)count, 0x3006));
  if (!r) return nullptr;
  int32_t n = name_width();
  for (int32_t i = 0; i < count; ++i) {
    memset(r[i].name, ' ', (size_t)n);
    memset(r[i].scratch_label, ' ', LABEL_FIELD);
    memset(r[i].label, ' ', LABEL_FIELD);
    // -1 asks for automatic lengths: name_prefix_length then works out the name prefix, and
    // make_valid_names fits the label parts with fit_label.
    r[i].cprefix = -1;
    r[i].lprefix = -1;
  }
  return r;
}

// How many characters of the variable name go in front of a level name. With width 32, cprefix -1
// and nfl 5, 27 are available and "TEMP" gives 4; with name_width_limit 8 only 3 remain, which
// gives "TEM".
int32_t name_prefix_length(const ColumnNameRecord *r) {
  int32_t n = name_width();
  int32_t w = r->name_width_limit > 0 && r->name_width_limit < n ? r->name_width_limit : n;
  int32_t q = r->cprefix;
  if (q < 0) {
    // At least two characters are kept for the level part, even if nfl is smaller.
    int32_t room = r->nfl > 2 ? r->nfl : 2;
    q = w - (room < w ? room : w);
  }
  // A prefix length of 0 skips this step and stays 0; other lengths are cut to the actual length
  // of the name.
  if (q != 0) {
    int32_t length = length_in(r->name, n);
    if (length < q) q = length;
  }
  return q < 0 ? 0 : q;
}

// Rewrites number-like texts in place so that their signs and points become letters. Nothing
// changes when the host option VALIDVARNAME reads ANY; if the option cannot be read, the text is
// cleaned.
void clean_name_text(char *text, int32_t width) {
  char value[8];
  int32_t length = (int32_t)sizeof value;
  if (host_get_option_text("VALIDVARNAME", 12, 0, 0, 0, value, &length, 0, host_current_task()) == 0) {
    if (length > (int32_t)sizeof value) length = (int32_t)sizeof value;
    if (length >= 3 && compare_names_caseblind(value, 3, "ANY", 3, nullptr) == 0) return;
  }
  int32_t L = length_in(text, width);
  static const char kNumberChars[] = "1234567890.-+E";
  // One character outside the set leaves the whole text as it is. "-1.5" becomes "N1D5" and "1E+3"
  // becomes "1EP3", but "A-1" is unchanged. The size less one keeps the set's own ending NUL out
  // of the search.
  for (int32_t i = 0; i < L; ++i)
    if (!memchr(kNumberChars, text[i], sizeof kNumberChars - 1)) return;
  if (L > 0 && text[0] == 'E') return;
  for (int32_t i = 0; i < L; ++i) {
    if (text[i] == '+') text[i] = 'P';
    if (text[i] == '-') text[i] = 'N';
    if (text[i] == '.') text[i] = 'D';
  }
}

// Works in place and puts the prefix in front of the existing labels, so a second run over the
// same records would add it again. compose_column_names reads the results and has to come after
// it.
void make_valid_names(ColumnNameRecord *records, int32_t count) {
  int32_t n = name_width();
  for (int32_t v = 0; v < count; ++v) {
    ColumnNameRecord &r = records[v];
    if (r.numeric) {
      // Numeric labels move left together by the smallest indent among them, which keeps them
      // aligned: "  5" and " 10" become " 5" and "10". A label of blanks alone has an indent of
      // 256 and does not lower the minimum.
      int32_t m = LABEL_FIELD;
      for (LevelNameRecord *l = r.levels; l; l = l->next) {
        int32_t lead = 0;
        while (lead < LABEL_FIELD && l->label[lead] == ' ') ++lead;
        if (lead < m) m = lead;
      }
      if (m > 0 && m < LABEL_FIELD)
        for (LevelNameRecord *l = r.levels; l; l = l->next) {
          memmove(l->label, l->label + m, (size_t)(LABEL_FIELD - m));
          memset(l->label + LABEL_FIELD - m, ' ', (size_t)m);
        }
    }
    int32_t q = name_prefix_length(&r);
    int32_t name_length = length_in(r.name, n);
    if (q > name_length) q = name_length;
    for (LevelNameRecord *l = r.levels; l; l = l->next) {
      int32_t ll = length_in(l->label, LABEL_FIELD);
      // A NUL in the first byte marks a missing coded label; its length is then 0, and the field
      // receives the prefix and separator alone.
      int32_t cl = l->coded_label[0] == 0 ? 0 : length_in(l->coded_label, LABEL_FIELD);
      int32_t pl = length_in(r.label, LABEL_FIELD);
      if (r.lprefix >= 0 && r.lprefix < pl) pl = r.lprefix;
      int32_t sl = 0;
      const char *sep = " ";
      // The separator is used only behind a nonempty prefix, so lprefix 0 leaves the level text
      // without a leading separator.
      if (pl > 0) {
        if (r.sepnv && r.sepnv_length > 0) {
          sl = r.sepnv_length;
          sep = r.sepnv;
        } else {
          sl = 1;
        }
      }
      // fit_label changes its arguments, so the prefix length is saved for the coded label, whose
      // text has a length of its own.
      int32_t pl_first = pl;
      // With an explicit lprefix nothing is balanced, and build_label simply cuts the end at 256
      // characters.
      if (r.lprefix == -1) fit_label(pl, sl, ll);
      build_label(r.scratch_label, l->label, r.label, pl, sep, sl, l->label, ll);
      int32_t pc = pl_first, sc = sl;
      if (r.lprefix == -1) fit_label(pc, sc, cl);
      build_label(r.scratch_label, l->coded_label, r.label, pc, sep, sc, l->coded_label, cl);
      if (l->coded_name[0] != 0) {
        justify_in_field(l->coded_name, n, 'l', nullptr, nullptr);
        blank_after_nul(l->coded_name, n);
        clean_name_text(l->coded_name, n);
      }
      // The cleaning works on a copy because class_text must keep the original level text, which
      // the dump of these records prints.
      char copy[NAME_FIELD];
      memcpy(copy, l->class_text, (size_t)n);
      justify_in_field(copy, n, 'l', nullptr, nullptr);
      blank_after_nul(copy, n);
      clean_name_text(copy, n);
      // The valid name is the prefix followed by the cleaned level, cut to n: "TEMP" with level
      // "-1.5" gives "TEMPN1D5" under the cleaning rule, before the host normalizes it.
      memset(l->valid_name, ' ', NAME_FIELD);
      int32_t at = 0;
      for (int32_t i = 0; i < q && at < n; ++i) l->valid_name[at++] = r.name[i];
      int32_t cleaned = length_in(copy, n);
      for (int32_t i = 0; i < cleaned && at < n; ++i) l->valid_name[at++] = copy[i];
      host_normalize_name(nullptr, l->valid_name, n);
    }
  }
}

// The class members and the continuous variables are composed into separate parts and joined at
// the end, so continuous_first can swap the two without touching the order inside either.
void compose_column_names(DesignColumnNameRecord *columns, int32_t count) {
  int32_t n = name_width();
  for (int32_t c = 0; c < count; ++c) {
    DesignColumnNameRecord &col = columns[c];
    char class_name[NAME_FIELD], quant_name[NAME_FIELD], class_label[LABEL_FIELD], quant_label[LABEL_FIELD];
    memset(class_name, ' ', sizeof class_name);
    memset(quant_name, ' ', sizeof quant_name);
    memset(class_label, ' ', sizeof class_label);
    memset(quant_label, ' ', sizeof quant_label);
    const char *sep = col.sepint && col.sepint_length > 0 ? col.sepint : " * ";
    int32_t sep_length = col.sepint && col.sepint_length > 0 ? col.sepint_length : 3;
    for (int32_t i = 0; i < col.nways && col.members; ++i) {
      const LevelNameRecord *r = col.members[i];
      if (!r) continue;
      // A coded name carries no variable prefix yet, so the owner's prefix is put in front of it
      // here; valid_name already contains its prefix.
      if (i < col.coded_count) {
        char chunk[2 * NAME_FIELD];
        int32_t at = 0;
        if (r->owner) {
          int32_t q = name_prefix_length(r->owner);
          for (int32_t k = 0; k < q; ++k) chunk[at++] = r->owner->name[k];
        }
        int32_t cn = length_in(r->coded_name, n);
        for (int32_t k = 0; k < cn && at < n; ++k) chunk[at++] = r->coded_name[k];
        append_name(class_name, chunk, at < n ? at : n, n);
        append_label(class_label, r->coded_label, length_in(r->coded_label, LABEL_FIELD), sep, sep_length);
      } else {
        append_name(class_name, r->valid_name, length_in(r->valid_name, n), n);
        append_label(class_label, r->label, length_in(r->label, LABEL_FIELD), sep, sep_length);
      }
    }
    for (int32_t i = 0; i < col.continuous_count && col.continuous; ++i) {
      const ContinuousNameRecord *v = col.continuous[i];
      if (!v) continue;
      // One character is held back for every continuous variable still to come. With n = 32, 20
      // characters used and three variables, the first may take 32 - 20 - 2 = 10.
      int32_t room = n - (length_in(class_name, n) + length_in(quant_name, n)) - (col.continuous_count - i - 1);
      if (room > 0) {
        int32_t take = room < n ? room : n;
        int32_t length = length_in(v->name, take);
        append_name(quant_name, v->name, length, n);
      }
      // The name replaces a blank label only when the column has other parts. For a single
      // continuous variable the label stays blank.
      if (all_chars_equal(' ', v->label, LABEL_FIELD) && (col.continuous_count > 1 || col.nways > 0)) {
        append_label(quant_label, v->name, length_in(v->name, n), sep, sep_length);
      } else {
        append_label(quant_label, v->label, length_in(v->label, LABEL_FIELD), sep, sep_length);
      }
    }
    const char *first_name = col.continuous_first ? quant_name : class_name;
    const char *second_name = col.continuous_first ? class_name : quant_name;
    const char *first_label = col.continuous_first ? quant_label : class_label;
    const char *second_label = col.continuous_first ? class_label : quant_label;
    memset(col.name, ' ', NAME_FIELD);
    append_name(col.name, first_name, length_in(first_name, n), n);
    append_name(col.name, second_name, length_in(second_name, n), n);
    memset(col.label, ' ', LABEL_FIELD);
    // A separator appears between the halves only if both have text, as append_label adds none to
    // an empty part or for an empty chunk.
    append_label(col.label, first_label, length_in(first_label, LABEL_FIELD), sep, sep_length);
    append_label(col.label, second_label, length_in(second_label, LABEL_FIELD), sep, sep_length);
  }
}

}  // extern "C"
