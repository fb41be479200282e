// Tools around fixed-width names and lists of fixed-width items: suffixes,
// joins, justification, cleaning of level texts, list comparisons and
// searches, chains of counted texts, and the debug dumps of the naming
// records.
#include <string.h>

#include <vector>

#include "frame/text_helpers.h"
#include "levelize/levelize_internal.h"

namespace {

int32_t name_width() {
  int32_t n = host_max_name_length();
  if (n <= 0 || n > NAME_FIELD) n = NAME_FIELD;
  return n;
}

// The offset is computed in 64 bits, so long lists of wide items do not overflow it.
const char *item(const void *list, int32_t i, int32_t width) {
  return static_cast<const char *>(list) + (int64_t)i * width;
}

// Bytewise, so case and padding count: both items must be filled to width in the same way.
bool equal_items(const void *a, const void *b, int32_t width) { return memcmp(a, b, (size_t)width) == 0; }

// The relation encoded from the count of list a's items that found a match.
int32_t relation(int32_t found, int32_t count_a, int32_t count_b) {
  // 0 means that found reaches both counts, -1 that it reaches only that of a, 1 only that of b,
  // and 999 neither. With two items in a and three in b, found = 2 gives -1; with two in each and
  // found = 1 the result is 999.
  if (found >= count_a) return found >= count_b ? 0 : -1;
  return found >= count_b ? 1 : 999;
}

// A rule: a line of 51 dashes.
void rule() {
  // The line mode is -1 while a line is put together from pieces and goes back to 0 after it; the
  // two have to stay paired, here and in the dumps below.
  host_log_line_mode(nullptr, -1);
  host_log_put_repeated(nullptr, "-", 1, 51, 0);
  host_log_end_line(nullptr);
  host_log_line_mode(nullptr, 0);
}

// Writes the full width including trailing blanks, so that names in successive lines stand under
// each other.
void put_name(const char *field) { host_log_put_text(nullptr, field, name_width(), 0); }

}  // namespace

extern "C" {

// Changes the names in place and leaves them all alone when the suffix is missing or empty.
void append_column_name_suffix(DesignColumnNameRecord *columns, int32_t count, int32_t width, const char *suffix,
                               int32_t suffix_length, int32_t replace) {
  if (!suffix || suffix_length <= 0) return;
  // A width that is not positive means the host's name width, and one beyond the field is cut to
  // NAME_FIELD.
  if (width <= 0 || width > NAME_FIELD) width = width <= 0 ? name_width() : NAME_FIELD;
  if (suffix_length > width) suffix_length = width;
  for (int32_t c = 0; c < count; ++c) {
    char *name = columns[c].name;
    int32_t L = (int32_t)trimmed_length(name, width);
    int32_t at;
    if (replace) {
      // Replacing overwrites the last characters: "HEIGHT" with "_X" becomes "HEIG_X". A name
      // shorter than the suffix gives a negative start, which is raised to 0 below.
      at = L - suffix_length;
    } else {
      // Appending gives up the end of the name when room is short: in width 8, "HEIGHTS" with "_X"
      // becomes "HEIGHT_X".
      at = L + suffix_length < width ? L : width - suffix_length;
    }
    // The suffix stays inside the field.
    if (at < 0) at = 0;
    if (at + suffix_length > width) at = width - suffix_length;
    memcpy(name + at, suffix, (size_t)suffix_length);
  }
}

// Blanks inside the texts go too: "A B" and " C" give "ABC". The field is blanked before a and b
// are read, so it must not overlap either; a null text counts as empty.
void concat_without_blanks(char *field, const char *a, const char *b, int32_t width, int32_t length_a,
                           int32_t length_b) {
  if (width <= 0) return;
  memset(field, ' ', (size_t)width);
  int32_t at = 0;
  for (int32_t i = 0; a && i < length_a && at < width; ++i)
    if (a[i] != ' ') field[at++] = a[i];
  for (int32_t i = 0; b && i < length_b && at < width; ++i)
    if (b[i] != ' ') field[at++] = b[i];
}

// Reading runs at or ahead of writing, so source and target may be the same field. A NUL ends the
// text, and the rest of the target is filled with blanks.
void left_justify_name(const char *source, char *target) {
  int32_t n = name_width();
  int32_t i = 0;
  while (i < n && source[i] == ' ') ++i;
  int32_t at = 0;
  while (i < n && source[i] != 0) target[at++] = source[i++];
  while (at < n) target[at++] = ' ';
}

// The separator goes in only between two nonempty texts. If it fills the field, the function
// returns with the part that fitted in place and the text left out.
void append_with_separator(char *field, const char *text, int32_t width, int32_t text_length, const char *separator,
                           int32_t separator_length) {
  int32_t p = (int32_t)trimmed_length(field, width);
  int32_t k = text ? (int32_t)trimmed_length(text, text_length) : 0;
  if (p > 0 && k > 0) {
    for (int32_t i = 0; i < separator_length && separator; ++i) {
      if (p >= width) return;
      field[p++] = separator[i];
    }
  }
  for (int32_t i = 0; i < k && p < width; ++i) field[p++] = text[i];
}

int32_t clean_level_text(HostTask *context, char *text, int32_t length, int32_t normalize) {
  // The host's return code is passed on from this path alone; the local cleaning below returns 0,
  // also for a null or empty text, and does not use context.
  if (normalize) return host_normalize_name(context, text, length);
  if (!text || length <= 0) return 0;
  justify_in_field(text, length, 'l', nullptr, nullptr);
  // What follows a NUL is blanked before clean_name_text runs, since that function gives up on the
  // first character that cannot belong to a number.
  void *nul = memchr(text, 0, (size_t)length);
  if (nul) {
    char *p = static_cast<char *>(nul);
    memset(p, ' ', (size_t)(text + length - p));
  }
  clean_name_text(text, length);
  return 0;
}

// A column with both class members and continuous variables gets two lines, CLASS and QUANT. The
// heading and the closing rule appear only for two or more columns.
int32_t dump_column_name_records(const DesignColumnNameRecord *columns, int32_t count) {
  int32_t n = name_width();
  if (count >= 2) {
    rule();
    host_log_printf("Name (func num,effect num,nways) -> vars -> levels");
    rule();
  }
  for (int32_t c = 0; c < count; ++c) {
    const DesignColumnNameRecord &col = columns[c];
    if (col.nways) {
      host_log_line_mode(nullptr, -1);
      host_log_put_text(nullptr, "CLASS: ", 7, 0);
      put_name(col.name);
      host_log_put_text(nullptr, " (", 2, 0);
      host_log_put_int(nullptr, col.func_num, -5, 0);
      host_log_put_text(nullptr, ",", 1, 0);
      host_log_put_int(nullptr, col.effect_num, -5, 0);
      host_log_put_text(nullptr, ",", 1, 0);
      host_log_put_int(nullptr, col.nways, -5, 0);
      host_log_put_text(nullptr, ") ->", 4, 0);
      for (int32_t i = 0; i < col.nways && col.members; ++i) {
        host_log_put_text(nullptr, " ", 1, 0);
        const LevelNameRecord *r = col.members[i];
        // A missing record or owner is written as n blanks, so the entries after it keep their
        // place in the line.
        if (r && r->owner) {
          put_name(r->owner->name);
        } else {
          host_log_put_repeated(nullptr, " ", 1, n, 0);
        }
      }
      host_log_put_text(nullptr, " ->", 3, 0);
      // The members are walked a second time, now for their level texts, in the same order as the
      // variable names before the arrow.
      for (int32_t i = 0; i < col.nways && col.members; ++i) {
        host_log_put_text(nullptr, " ", 1, 0);
        const LevelNameRecord *r = col.members[i];
        if (r) {
          put_name(r->class_text);
        } else {
          host_log_put_repeated(nullptr, " ", 1, n, 0);
        }
      }
      host_log_end_line(nullptr);
      host_log_line_mode(nullptr, 0);
    }
    if (col.continuous_count) {
      host_log_line_mode(nullptr, -1);
      host_log_put_text(nullptr, "QUANT: ", 7, 0);
      put_name(col.name);
      host_log_put_text(nullptr, " (", 2, 0);
      host_log_put_int(nullptr, col.func_num, -5, 0);
      host_log_put_text(nullptr, ",", 1, 0);
      host_log_put_int(nullptr, col.effect_num, -5, 0);
      host_log_put_text(nullptr, ",", 1, 0);
      host_log_put_int(nullptr, col.continuous_count, -5, 0);
      host_log_put_text(nullptr, ") ->", 4, 0);
      for (int32_t i = 0; i < col.continuous_count && col.continuous; ++i) {
        host_log_put_text(nullptr, " ", 1, 0);
        if (col.continuous[i]) put_name(col.continuous[i]->name);
      }
      host_log_end_line(nullptr);
      host_log_line_mode(nullptr, 0);
    }
    host_log_printf("sepint   = %*s.", col.sepint ? col.sepint_length : 0, col.sepint ? col.sepint : "");
  }
  if (count >= 2) rule();
  return 0;
}

int32_t dump_variable_name_records(const ColumnNameRecord *records, int32_t count) {
  int32_t n = name_width();
  for (int32_t v = 0; v < count; ++v) {
    const ColumnNameRecord &r = records[v];
    rule();
    host_log_printf("name     = %*s.", n, r.name);
    // A NUL in the first byte marks an unset reference level, which is printed as an empty text.
    host_log_printf("reflev   = %*s.", r.reflev[0] == 0 ? 0 : n, r.reflev[0] == 0 ? "" : r.reflev);
    host_log_printf("label    = %*s.", (int32_t)trimmed_length(r.label, LABEL_FIELD), r.label);
    host_log_printf("nfl      = %d.", r.nfl);
    host_log_printf("nflen    = %d.", r.nflen);
    host_log_printf("cprefix  = %d.", r.cprefix);
    host_log_printf("lprefix  = %d.", r.lprefix);
    host_log_printf("sepnv    = %*s.", r.sepnv ? r.sepnv_length : 0, r.sepnv ? r.sepnv : "");
    // An unset order would put a NUL character into the log text, so a blank takes its place.
    host_log_printf("order    = %c.", r.order ? r.order : ' ');
    host_log_printf("varnum   = %d.", r.varnum);
    host_log_printf("nclasses = %d.", r.nclasses);
    host_log_printf("classnum = %d.", r.classnum);
    host_log_printf("index    = %d.", r.index);
    host_log_printf("numeric  = %d.", r.numeric);
    host_log_printf("reflevfound= %d.", r.reflevfound);
    host_log_printf("firstinfun= %d.", r.firstinfun);
    host_log_printf("orthcoding= %d.", r.orthcoding);
    for (const LevelNameRecord *l = r.levels; l; l = l->next) {
      rule();
      host_log_printf("  class    = %*s.", n, l->class_text);
      host_log_printf("  label    = %*s.", (int32_t)trimmed_length(l->label, LABEL_FIELD), l->label);
      host_log_printf("  freq     = %g.", l->freq);
      host_log_printf("   addflag = %d.", l->addflag);
      host_log_printf("  next     = %p.", (const void *)l->next);
    }
    rule();
  }
  return 0;
}

// Each comparison adds 0 or 1, so repeated items are counted as often as they occur.
int32_t count_name(const void *list, int32_t count, const void *x, int32_t width) {
  int32_t n = 0;
  for (int32_t i = 0; i < count; ++i) n += equal_items(item(list, i, width), x, width);
  return n;
}

// Returns the index of the first match, or count when there is none, so callers test the result
// against count. A negative count gives 0.
int32_t find_name(const void *list, int32_t count, const void *x, int32_t width) {
  for (int32_t i = 0; i < count; ++i)
    if (equal_items(item(list, i, width), x, width)) return i;
  return count < 0 ? 0 : count;
}

// Counts the items of a that occur anywhere in b, and repeated items count each time: {X, X}
// against {X, Y} finds 2 and gives 0, although Y is missing from a.
int32_t compare_name_lists(const void *a, int32_t count_a, const void *b, int32_t count_b, int32_t width) {
  int32_t found = 0;
  for (int32_t i = 0; i < count_a; ++i)
    if (find_name(b, count_b, item(a, i, width), width) < count_b) ++found;
  return relation(found, count_a, count_b);
}

// Stricter than compare_name_lists: an item is found only if it occurs equally often in both
// lists. {X, X} against {X, Y} has X twice and once, so found is 0 and the result 999.
int32_t compare_name_counts(const void *a, int32_t count_a, const void *b, int32_t count_b, int32_t width) {
  int32_t found = 0;
  for (int32_t i = 0; i < count_a; ++i) {
    const char *x = item(a, i, width);
    if (count_name(a, count_a, x, width) == count_name(b, count_b, x, width)) ++found;
  }
  return relation(found, count_a, count_b);
}

// Lists every matching pair, ordered by the index in a and then in b: {X, Y, X} against {X, X}
// gives (0,0), (0,1), (2,0), (2,1). The arrays need room for up to count_a * count_b pairs; either
// may be null, so a call without them gives the size needed.
int32_t find_all_name_matches(const void *a, int32_t count_a, int32_t *indices_a, const void *b, int32_t count_b,
                              int32_t *indices_b, int32_t width) {
  int32_t pairs = 0;
  for (int32_t i = 0; i < count_a; ++i)
    for (int32_t j = 0; j < count_b; ++j)
      if (equal_items(item(a, i, width), item(b, j, width), width)) {
        if (indices_a) indices_a[pairs] = i;
        if (indices_b) indices_b[pairs] = j;
        ++pairs;
      }
  return pairs;
}

// Returns 0 and sets text and length, or returns 1 and leaves both untouched when the number is
// negative or past the chain. The text is not NUL-terminated and points into the block.
int32_t block_chain_entry(const NameBlock *first, int32_t number, const unsigned char **text, int32_t *length) {
  if (number < 0) return 1;
  int32_t first_number = 0;
  const NameBlock *block = first;
  // last_number counts through the whole chain, so a block starts one after its predecessor's
  // last. With last numbers 4 and 9, entry 6 is in the second block, which starts at 5.
  while (block && block->last_number < number) {
    first_number = block->last_number + 1;
    block = block->next;
  }
  if (!block) return 1;
  const unsigned char *p = block->entries;
  // An entry is a length byte followed by its text, so entries can be reached only by stepping
  // over those before them; the unsigned byte allows lengths up to 255.
  for (int32_t i = first_number; i < number; ++i) p += 1 + p[0];
  *length = p[0];
  *text = p + 1;
  return 0;
}

// Returns the number of the first equal entry, or count when there is none or the chain ends
// early. Every step walks the chain from its start again, so the cost grows faster than the number
// of entries.
int32_t find_in_block_chain(const NameBlock *first, int32_t count, const unsigned char *text, int32_t length) {
  for (int32_t i = 0; i < count; ++i) {
    const unsigned char *entry = nullptr;
    int32_t entry_length = 0;
    if (block_chain_entry(first, i, &entry, &entry_length) != 0) return count;
    // Lengths are compared first, and an empty text matches an empty entry without text being
    // read.
    if (entry_length == length && (length == 0 || memcmp(entry, text, (size_t)length) == 0)) return i;
  }
  return count;
}

}  // extern "C"
