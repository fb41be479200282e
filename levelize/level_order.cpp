// Class-level ordering and coding: the permanent level tables of a class
// variable from its collected levels, ordered by its ORDER letter, with the
// reference level resolved and placed, the coding matrix of the orthogonal
// parameterizations, and the byte-ordered search table.
#include <float.h>
#include <math.h>
#include <string.h>

#include <algorithm>

#include "frame/missing_values.h"
#include "frame/return_codes.h"
#include "frame/text_helpers.h"
#include "frame/trees.h"
#include "levelize/levelize_internal.h"

namespace {

// Copies the bytes out with memcpy because a key may sit at any offset in a record, where a direct
// int64_t load could break alignment or aliasing rules.
int64_t read_i64(const char *p) {
  int64_t v;
  memcpy(&v, p, 8);
  return v;
}

double read_f64(const char *p) {
  double v;
  memcpy(&v, p, 8);
  return v;
}

// The rank of a missing value among missing values, as the host orders
// them: ._ first, then ., then .A to .Z (a NaN of no kind counts as .).
int missing_rank(double x) {
  int kind = missing_kind_index(x);
  return kind < 1 ? 2 : kind;
}

// Compares two doubles: every missing value before every number, missing
// values by their rank.
int compare_doubles(double x, double y) {
  bool mx = isnan(x), my = isnan(y);
  if (mx || my) {
    if (mx != my) return mx ? -1 : 1;
    int rx = missing_rank(x), ry = missing_rank(y);
    return rx < ry ? -1 : rx > ry;
  }
  return x < y ? -1 : x > y;
}

// Compares two keys of one kind: 'L' signed 64-bit, 'D' doubles (missing
// values first, by rank), 'S' unsigned bytes.
int compare_key(char kind, const char *a, const char *b, int32_t length) {
  // Each case returns exactly -1, 0 or 1, so callers can multiply the result by a sign to reverse
  // the order.
  switch (kind) {
    case 'L': {
      int64_t x = read_i64(a), y = read_i64(b);
      return x < y ? -1 : x > y;
    }
    case 'D': return compare_doubles(read_f64(a), read_f64(b));
    case 'S': {
      // A zero-length byte key makes all records equal, which happens for a character variable
      // whose raw length is 0.
      if (length <= 0) return 0;
      int c = memcmp(a, b, (size_t)length);
      return c < 0 ? -1 : c > 0;
    }
  }
  // A kind outside the three cases compares equal; an empty second key parses to kind 0 and ends
  // here, so it never decides anything.
  return 0;
}

// A parsed key specification: kind selects the comparison and sign is 1 for ascending or -1 for
// descending.
struct SortKind {
  char kind;
  int sign;
};

// A leading minus reverses the key, so "-S" gives {'S', -1} and "L" gives {'L', 1}; null or empty
// text gives kind 0.
SortKind parse_kind(const char *k) {
  if (!k || !*k) return {0, 1};
  if (k[0] == '-') return {k[1], -1};
  return {k[0], 1};
}

// Whether record a sorts after record b.
bool sorts_after(const char *a, const char *b, SortKind p, SortKind s, int32_t key_length) {
  // Kind 'X' is a composite: a signed 64-bit integer in the first 8 bytes, then the second key at
  // offset 8. Each part has its own sign, so "-X" with "S" puts larger integers first and breaks
  // ties by ascending bytes.
  if (p.kind == 'X') {
    int c = compare_key('L', a, b, 8) * p.sign;
    if (c != 0) return c > 0;
    // key_length covers both parts, so a byte tie-breaker gets what is left after the first 8; 'L'
    // and 'D' keys are 8 bytes wide.
    int32_t rest = s.kind == 'S' ? key_length - 8 : 8;
    return compare_key(s.kind, a + 8, b + 8, rest) * s.sign > 0;
  }
  return compare_key(p.kind, a, b, key_length) * p.sign > 0;
}

// Rounds up to a multiple of 8, so 21 becomes 24 and 16 stays 16.
int32_t round8(int32_t n) { return (n + 7) & ~7; }

}  // namespace

extern "C" {

void fill_doubles(double value, double *array, int64_t n) {
  for (int64_t i = 0; i < n; ++i) array[i] = value;
}

// Shell sort in place with gaps count/2, halved down to 1; 10 records use gaps 5, 2 and 1. The
// optional index is exchanged in step with the records, so if it starts as 0, 1, 2... it ends by
// naming each record's original position. Equal records may change their relative order, because
// the larger gaps can carry one past another.
void shell_sort_records(char *records, int32_t count, int32_t *index, const char *primary, const char *second,
                        int32_t key_length, int32_t width) {
  if (count < 2) return;
  SortKind p = parse_kind(primary), s = parse_kind(second);
  char swap[512];
  for (int32_t gap = count / 2; gap >= 1; gap /= 2) {
    for (int32_t i = gap; i < count; ++i) {
      for (int32_t j = i - gap; j >= 0; j -= gap) {
        char *a = records + (int64_t)j * width, *b = records + (int64_t)(j + gap) * width;
        // Stopping is right here because the records further down this gap chain are already in
        // order; equal records also stop, which avoids needless exchanges.
        if (!sorts_after(a, b, p, s, key_length)) break;
        // Exchange the two records in chunks (records may be wider than the buffer).
        for (int32_t off = 0; off < width; off += (int32_t)sizeof swap) {
          int32_t n = width - off < (int32_t)sizeof swap ? width - off : (int32_t)sizeof swap;
          memcpy(swap, a + off, (size_t)n);
          memcpy(a + off, b + off, (size_t)n);
          memcpy(b + off, swap, (size_t)n);
        }
        if (index) {
          int32_t t = index[j];
          index[j] = index[j + gap];
          index[j + gap] = t;
        }
      }
    }
  }
}

// Modified Gram-Schmidt on a row-major rows by columns matrix; output may be the same array as
// input. work needs columns*(columns+1)/2 doubles and receives the triangular factor by rows:
// entry (k, j) is the coefficient of output column j in input column k. Returns the number of
// dependent columns, which are left as zeros.
int32_t orthonormalize_columns(int32_t rows, int32_t columns, const double *input, double *output, double *work) {
  int32_t m = rows, n = columns;
  if (output != input) memcpy(output, input, sizeof(double) * (size_t)m * (size_t)n);
  auto at = [&](int32_t i, int32_t j) -> double & { return output[(int64_t)i * n + j]; };
  auto packed = [&](int32_t i, int32_t j) -> double & { return work[(int64_t)i * (i + 1) / 2 + j]; };
  fill_doubles(0.0, work, (int64_t)n * (n + 1) / 2);
  auto column_norm = [&](int32_t j) {
    double s = 0;
    for (int32_t i = 0; i < m; ++i) s += at(i, j) * at(i, j);
    return sqrt(s);
  };
  // Scaling every column to unit length first makes the dependence test below relative to the
  // column's own size. A column (3, 4) has norm 5 and becomes (0.6, 0.8), with 5 kept on the
  // diagonal.
  for (int32_t j = 0; j < n; ++j) {
    double norm = column_norm(j);
    if (norm > 1.491668147e-154) {
      packed(j, j) = norm;
      for (int32_t i = 0; i < m; ++i) at(i, j) /= norm;
    } else {
      for (int32_t i = 0; i < m; ++i) at(i, j) = 0;
    }
  }
  int32_t dependent = 0;
  for (int32_t j = 0; j < n; ++j) {
    // This is the length left after the earlier columns' projections were removed. Near zero means
    // the column is a combination of them; one zeroed in the first pass also fails the test.
    double b = column_norm(j);
    if (b > 1.110223024625157e-13) {
      packed(j, j) *= b;
      for (int32_t i = 0; i < m; ++i) at(i, j) /= b;
      // Removing column j from all later columns at once, rather than projecting each against its
      // original form, limits the build-up of rounding error.
      for (int32_t k = j + 1; k < n; ++k) {
        double s = 0;
        for (int32_t i = 0; i < m; ++i) s += at(i, j) * at(i, k);
        for (int32_t i = 0; i < m; ++i) at(i, k) -= s * at(i, j);
        // packed(k, k) still holds column k's original norm here, since it is multiplied by b only
        // when j reaches k; this turns the coefficient back to the scale of the input.
        packed(k, j) = s * packed(k, k);
      }
    } else {
      for (int32_t i = 0; i < m; ++i) at(i, j) = 0;
      for (int32_t k = 0; k <= j; ++k) packed(j, k) = 0;
      ++dependent;
    }
  }
  return dependent;
}

// Writes the midpoint and half-range of continuous variable k and returns how many of the two are
// usable. Limits 2 and 10 give 6 and 4 and return 2; limits 5 and 5 give 5 and 0 and return 1. A
// minimum equal to DBL_MAX returns 0 and leaves out untouched.
int32_t continuous_centre_range(HostPool *, LevelizeContext *ctx, DesignSpec *, int32_t k, double *out) {
  double lo = ctx->cont_min[k], hi = ctx->cont_max[k];
  if (lo == DBL_MAX) return 0;
  out[0] = (hi + lo) * 0.5;
  out[1] = (hi - lo) * 0.5;
  return out[1] == 0 ? 1 : 2;
}

// Sorts an index over the level nodes, applies it to texts and c.raw_levels together, resolves the
// reference and then builds the coding matrix. On entry texts and c.raw_levels must be in the same
// order as the nodes. Returns -1 when memory runs out; an unmatched reference text or an oversized
// matrix ends the procedure through the host and returns 0.
int32_t order_and_code_levels(HostPool *pool, LevelizeContext *ctx, DesignSpec *spec, int32_t k, char **texts,
                              int32_t mode) {
  ClassVarSpec &c = spec->class_vars[k];
  int32_t L = ctx->level_counts[k];
  int32_t w = c.width;
  // The separate test for 0 is needed because strchr also finds the string's terminating null, so
  // it would accept 0 as a valid letter.
  if (!strchr("DFIMXYZ", c.order) || c.order == 0) c.order = spec->default_order;
  // Apart from the three special codes, a reference is a position from 0 to L-1 in the sorted
  // order; anything else falls back to the last level.
  if (c.reference != REFLEV_FIRST && c.reference != REFLEV_LAST && c.reference != REFLEV_BY_TEXT &&
      (c.reference < 0 || c.reference >= L))
    c.reference = REFLEV_LAST;
  if (c.descending != 0 && c.descending != 1) c.descending = 0;
  bool numeric = c.var && c.var->var_type == VAR_TYPE_NUMERIC;
  bool formatted = c.var && (c.var->format_ind1 || c.var->format_ind2);
  int32_t r = c.var ? c.var->raw_length : 0;
  if (r < 0) r = 0;
  char order = (char)c.order;
  bool note_check = false;
  // An unformatted numeric variable is ordered by its value instead of its text, and the sort is
  // later checked for whether that made a difference.
  if (order == 'M' && numeric && !formatted) {
    order = 'I';
    note_check = true;
  }
  // The levels in text order: the level list ('L'), or the level tree
  // walked in order ('T'); both give the same order.
  auto **nodes = static_cast<LevelNode **>(host_pool_alloc(pool, sizeof(LevelNode *) * (size_t)(L > 0 ? L : 1), 0x3004));
  int32_t *index = static_cast<int32_t *>(host_pool_alloc(pool, 4 * (size_t)(L > 0 ? L : 1), 0x3004));
  if (!nodes || !index) {
    host_report_no_memory(8 * (int64_t)L);
    return -1;
  }
  {
    int32_t i = 0;
    void *root = ctx->level_trees[k];
    if (mode == 'T') {
      for (auto *n = static_cast<LevelNode *>(ZTREORD(root)); n; n = static_cast<LevelNode *>(ZTREORD(root))) {
        // More nodes than the recorded count would overrun the array; a walk left early has to be
        // closed explicitly.
        if (i == L) {
          ztree_end_walk(root);
          break;
        }
        nodes[i++] = n;
      }
      if (root && i == 0 && L > 0) {
        // The walk could not start: its stack could not be had.
        host_report_no_memory((int64_t)sizeof(ZTreeWalk));
        return -1;
      }
    } else {
      for (auto *n = static_cast<LevelNode *>(root); n && i < L; n = static_cast<LevelNode *>(n->links[0])) nodes[i++] = n;
    }
    // From here on L is the number of nodes found, which may be lower than the recorded count.
    L = i;
  }
  for (int32_t i = 0; i < L; ++i) index[i] = i;
  if (order == 'M' && L > 1) {
    // The formatted order: the texts without their leading and trailing
    // blanks (a numeric format right-aligns its text), then the raw values,
    // as the summary engine orders formatted levels.  No two levels compare
    // equal, so any sort gives this order.
    const bool desc = c.descending == 1;
    // Gives the start and length of the text without outer blanks; "  10 " yields "10" with length
    // 2. An all-blank text yields length 0.
    auto trimmed = [&](const LevelNode *n, int32_t *length) {
      int32_t a = 0, b = w;
      while (a < b && n->text[a] == ' ') ++a;
      while (b > a && n->text[b - 1] == ' ') --b;
      *length = b - a;
      return reinterpret_cast<const unsigned char *>(n->text + a);
    };
    auto compare = [&](int32_t i, int32_t j) {
      const LevelNode *x = nodes[i], *y = nodes[j];
      int32_t lx, ly;
      const unsigned char *tx = trimmed(x, &lx), *ty = trimmed(y, &ly);
      int c0 = memcmp(tx, ty, (size_t)(lx < ly ? lx : ly));
      // When one text is a prefix of the other the shorter goes first, so "1" comes before "10".
      if (c0 == 0 && lx != ly) c0 = lx < ly ? -1 : 1;
      if (c0 != 0) return c0 < 0 ? -1 : 1;
      if (numeric) return compare_doubles(x->raw_value.number, y->raw_value.number);
      int32_t n = x->raw_length < y->raw_length ? x->raw_length : y->raw_length;
      int c1 = n > 0 ? memcmp(x->raw_value.chars, y->raw_value.chars, (size_t)n) : 0;
      if (c1 == 0 && x->raw_length != y->raw_length) c1 = x->raw_length < y->raw_length ? -1 : 1;
      return c1 < 0 ? -1 : c1 > 0;
    };
    // Descending tests for > 0 rather than negating the ascending test, because std::sort requires
    // that an element never sorts before itself.
    std::sort(index, index + L, [&](int32_t i, int32_t j) { return desc ? compare(i, j) > 0 : compare(i, j) < 0; });
  } else if (L > 1) {
    const char *primary = "L", *second = "";
    int32_t key = 8, width = 8;
    bool desc = c.descending == 1;
    switch (order) {
      case 'D': primary = desc ? "-L" : "L"; break;
      // Frequency runs the other way from the other keys: the default puts the most frequent level
      // first, and descending puts the least frequent first. The composite orders below treat
      // their frequency part the same way.
      case 'F': primary = desc ? "L" : "-L"; break;
      case 'I':
        if (numeric) {
          primary = desc ? "-D" : "D";
        } else {
          primary = desc ? "-S" : "S";
          key = r;
          // The record is padded to a multiple of 8 and is never empty, while the key stays at r
          // bytes, so padding is not compared.
          width = round8(r > 0 ? r : 1);
        }
        break;
      // Frequency, then level text: with w = 13 the key is 21 bytes in a 24-byte record. By
      // default, equal frequencies fall in ascending text order.
      case 'X':
        primary = desc ? "X" : "-X";
        second = desc ? "-S" : "S";
        key = 8 + w;
        width = round8(8 + w);
        break;
      // Frequency, then first_seen, so levels of equal frequency keep the order in which
      // first_seen ranks them.
      case 'Y':
        primary = desc ? "X" : "-X";
        second = desc ? "-L" : "L";
        key = width = 16;
        break;
      // Frequency, then raw value, compared as a double for numeric variables and as r bytes
      // otherwise.
      case 'Z':
        primary = desc ? "X" : "-X";
        if (numeric) {
          second = desc ? "-D" : "D";
          key = width = 16;
        } else {
          second = desc ? "-S" : "S";
          key = 8 + r;
          width = round8(8 + r);
        }
        break;
    }
    char *records = static_cast<char *>(host_pool_alloc(pool, (size_t)width * (size_t)L, 0x3006));
    if (!records) {
      host_report_no_memory((int64_t)width * L);
      return -1;
    }
    for (int32_t i = 0; i < L; ++i) {
      char *rec = records + (int64_t)i * width;
      const LevelNode *n = nodes[i];
      // Writes a raw value into a record; a character value is cut at r bytes, the room the key
      // reserves for it.
      auto put_raw = [&](char *at) {
        if (numeric) {
          memcpy(at, &n->raw_value.number, 8);
        } else if (n->raw_value.chars) {
          memcpy(at, n->raw_value.chars, (size_t)(n->raw_length < r ? n->raw_length : r));
        }
      };
      switch (order) {
        case 'D': memcpy(rec, &n->first_seen, 8); break;
        case 'F': memcpy(rec, &n->frequency, 8); break;
        case 'I': put_raw(rec); break;
        case 'X':
          memcpy(rec, &n->frequency, 8);
          memcpy(rec + 8, n->text, (size_t)w);
          break;
        case 'Y':
          memcpy(rec, &n->frequency, 8);
          memcpy(rec + 8, &n->first_seen, 8);
          break;
        case 'Z':
          memcpy(rec, &n->frequency, 8);
          put_raw(rec + 8);
          break;
      }
    }
    shell_sort_records(records, L, index, primary, second, key, width);
    host_pool_free(pool, records, -1, 4);
    // The nodes came in text order, so an index that is no longer 0, 1, 2... means sorting by
    // value moved a level. If the text order is 10, 9, the index becomes 1, 0 and order_note is
    // set. This must run before index is reused for the reference move.
    if (note_check && c.descending == 0 && !(spec->flags & DESIGN_NO_ORDER_NOTE) && c.order_note == 0) {
      for (int32_t i = 0; i < L; ++i)
        if (index[i] != i) {
          c.order_note = 1;
          break;
        }
    }
  }
  // Reorder the level texts and raw values: position i takes the level at index[i].
  char **old_texts = reinterpret_cast<char **>(nodes);  // the node list is no longer needed
  RawLevel *old_raw = static_cast<RawLevel *>(host_pool_alloc(pool, sizeof(RawLevel) * (size_t)(L > 0 ? L : 1), 0x3004));
  if (!old_raw) {
    host_report_no_memory((int64_t)sizeof(RawLevel) * L);
    return -1;
  }
  // Moves texts and raw values together so that position i keeps describing one level; perm {2, 0,
  // 1} turns a, b, c into c, a, b. It overwrites the node list, so nodes must not be read after
  // this point.
  auto permute = [&](const int32_t *perm) {
    for (int32_t i = 0; i < L; ++i) {
      old_texts[i] = texts[i];
      old_raw[i] = c.raw_levels[i];
    }
    for (int32_t i = 0; i < L; ++i) {
      texts[i] = old_texts[perm[i]];
      c.raw_levels[i] = old_raw[perm[i]];
    }
  };
  permute(index);
  // The reference level.
  int32_t ref = c.reference;
  if (ref == REFLEV_FIRST) {
    ref = 0;
  } else if (ref == REFLEV_LAST) {
    // With no levels this gives -1, which the tests on ref below have to allow for.
    ref = L - 1;
  } else if (ref == REFLEV_BY_TEXT) {
    ref = -1;
    const char *rt = c.reference_text ? c.reference_text : "";
    int64_t rl = text_length(rt);
    // The text is compared as the level texts are kept: left-justified unless kept.
    char *copy = static_cast<char *>(host_pool_alloc(pool, (size_t)rl + 1, 0x3004));
    if (!copy) {
      host_report_no_memory(rl + 1);
      return -1;
    }
    memcpy(copy, rt, (size_t)rl);
    justify_level_text(copy, (int32_t)rl, c.keep_justification);
    int64_t t = trimmed_length(copy, rl);
    for (int32_t j = 0; j < L && ref < 0; ++j) {
      // Trailing blanks are ignored on both sides, and an empty reference text matches an
      // all-blank level. The first match in sorted order wins.
      if (trimmed_length(texts[j], w) == t && (t == 0 || memcmp(texts[j], copy, (size_t)t) == 0)) ref = j;
    }
    host_pool_free(pool, copy, -1, 4);
    if (ref < 0) {
      host_issue_message(172, 394, (int32_t)c.var->name_length, c.var->name);
      host_end_procedure(RC_CONFLICT, 0);
      host_pool_free(pool, old_raw, -1, 4);
      return 0;
    }
  }
  // Stores the position in the sorted list, before the move below.
  c.reference = ref;
  if (!(spec->flags & DESIGN_CODED) && ref >= 0 && ref != L - 1 && !c.keep_reference_position) {
    // Moves the reference to the end and closes the gap, keeping the other levels in order: L = 4
    // and ref = 1 give 0, 2, 3, 1.
    for (int32_t i = 0; i < L; ++i) index[i] = i < L - 1 ? (i < ref ? i : i + 1) : ref;
    permute(index);
  }
  host_pool_free(pool, old_raw, -1, 4);
  // The coding matrix of the orthogonal parameterizations.
  c.coding_matrix = nullptr;
  int32_t p = c.param;
  // These parameterizations, and a variable with fewer than two levels, leave coding_matrix null.
  if (p == PARAM_EFF || p == PARAM_REF || p == PARAM_POLY || p == PARAM_ORD || p == PARAM_BATH || L <= 1) return 0;
  // Computed in double so that the check itself cannot overflow. 16384 levels need 2147352576
  // bytes and pass; 16385 need 2147614720 and are refused.
  double size = (double)L * 8.0 * (double)(L - 1);
  if (size > 2147483647.0) {
    host_issue_message(172, 405, size);
    host_end_procedure(RC_HOST_ERROR, 0);
    return 0;
  }
  int32_t n = L - 1;
  auto *m = static_cast<double *>(host_pool_alloc(pool, sizeof(double) * (size_t)L * (size_t)n, 0x3006));
  if (!m) {
    host_report_no_memory((int64_t)(sizeof(double) * (size_t)L * (size_t)n));
    return -1;
  }
  // The magnitude of the PARAM_OBATH entries: 1 for two levels, 0.75 for three.
  double R = sqrt(1.5 * L / ((double)L * L - 1.0));
  for (int32_t j = 0; j < L; ++j) {
    // One row per level and L-1 columns, stored by rows.
    double *row = m + (int64_t)j * n;
    switch (p) {
      case PARAM_OEFF:
      case PARAM_OREF:
        // Each level other than the reference owns one column, and levels after the reference
        // shift down by one to skip it. With L = 3 and ref = 1, levels 0 and 2 set columns 0 and
        // 1, while level 1 is a row of -1 under PARAM_OEFF.
        if (j < ref) {
          row[j] = 1;
        } else if (j == ref) {
          if (p == PARAM_OEFF) fill_doubles(-1.0, row, n);
        } else {
          row[j - 1] = 1;
        }
        break;
      case PARAM_OPOLY: {
        double x;
        if (numeric) {
          x = c.raw_levels[j].value.number;
        } else {
          // Character levels have no numeric value, so they get equally spaced scores from -1 to
          // 1: four levels give -1, -1/3, 1/3 and 1. The middle of an odd count is exactly 0.
          double h = (L - 1) / 2.0;
          x = 2 * j == L - 1 ? 0.0 : (j - h) / h;
        }
        // Column i holds the power i + 1; there is no constant column, so a score of 0 has nothing
        // to write.
        if (x != 0)
          for (int32_t i = 0; i < n; ++i) row[i] = pow(x, i + 1);
        break;
      }
      case PARAM_OORD:
        // Level j has ones in its first j columns: level 0 has none and the last level has them
        // all.
        for (int32_t i = 0; i < j && i < n; ++i) row[i] = 1;
        break;
      case PARAM_OBATH:
        for (int32_t i = 0; i < n; ++i) row[i] = i < j ? R : -R;
        break;
      default: break;
    }
  }
  // Centring has to come before the orthonormalization: it makes the columns orthogonal to a
  // constant, and combining centred columns keeps them so.
  for (int32_t i = 0; i < n; ++i) {
    double mean = 0;
    for (int32_t j = 0; j < L; ++j) mean += m[(int64_t)j * n + i];
    mean /= L;
    for (int32_t j = 0; j < L; ++j) m[(int64_t)j * n + i] -= mean;
  }
  // The two scratch arrays come from the general pool and are released here, while m stays in the
  // caller's pool because the class variable keeps it.
  HostPool *gp = host_general_pool();
  size_t out_bytes = sizeof(double) * (size_t)L * (size_t)n, work_bytes = sizeof(double) * ((size_t)n * (n + 1) / 2);
  auto *out = static_cast<double *>(host_pool_alloc(gp, out_bytes, 0x3004));
  auto *work = static_cast<double *>(host_pool_alloc(gp, work_bytes, 0x3004));
  if (!out || !work) {
    host_pool_free(gp, out, -1, 4);
    host_pool_free(gp, work, -1, 4);
    host_report_no_memory((int64_t)(out_bytes + work_bytes));
    return -1;
  }
  orthonormalize_columns(L, n, m, out, work);
  // Unit-length columns times sqrt(L) have a mean square of 1 over the levels. For L = 2, a column
  // (1, -1) is normalized to about (0.707, -0.707) and scaled back to (1, -1).
  double scale = sqrt((double)L);
  for (int64_t i = 0; i < (int64_t)L * n; ++i) m[i] = out[i] * scale;
  host_pool_free(gp, out, -1, 4);
  host_pool_free(gp, work, -1, 4);
  c.coding_matrix = m;
  return 0;
}

// Copies one class variable's levels out of the tree into arrays, has order_and_code_levels put
// them in final order, then passes the final positions to the value cache and builds the search
// table. Returns the number of levels, or -1 when memory runs out.
int32_t build_class_levels(HostPool *pool, LevelizeContext *ctx, DesignSpec *spec, int32_t k, char ***level_texts) {
  ClassVarSpec &c = spec->class_vars[k];
  // Must come first: the loops here and in mode 'L' follow links[0] as the next pointer.
  host_tree_to_list(&ctx->level_trees[k]);
  int32_t L = ctx->level_counts[k];
  int32_t w = c.width;
  size_t n = (size_t)(L > 0 ? L : 1);
  auto **texts = static_cast<char **>(host_pool_alloc(pool, sizeof(char *) * n, 0x3004));
  auto **sorted = static_cast<char **>(host_pool_alloc(pool, sizeof(char *) * n, 0x3004));
  auto *sorted_index = static_cast<int32_t *>(host_pool_alloc(pool, 4 * n, 0x3004));
  // One block holds all texts in slots of w bytes without terminators; later steps move only the
  // pointers into it.
  auto *buffers = static_cast<char *>(host_pool_alloc(pool, (size_t)w * n, 0x3004));
  auto *raw = static_cast<RawLevel *>(host_pool_alloc(pool, sizeof(RawLevel) * n, 0x3006));
  if (!texts || !sorted || !sorted_index || !buffers || !raw) {
    host_report_no_memory((int64_t)((sizeof(char *) * 2 + 4 + w + sizeof(RawLevel)) * n));
    return -1;
  }
  bool numeric = c.var && c.var->var_type == VAR_TYPE_NUMERIC;
  int32_t i = 0;
  for (auto *node = static_cast<LevelNode *>(ctx->level_trees[k]); node && i < L;
       node = static_cast<LevelNode *>(node->links[0]), ++i) {
    texts[i] = buffers + (int64_t)i * w;
    memcpy(texts[i], node->text, (size_t)w);
    justify_level_text(texts[i], w, c.keep_justification);
    if (numeric) {
      raw[i].value.number = node->raw_value.number;
    } else {
      // Each character value gets its own copy, so the raw levels do not point into the nodes. The
      // extra byte keeps the request above zero for an empty value.
      char *copy = static_cast<char *>(host_pool_alloc(pool, (size_t)node->raw_length + 1, 0x3006));
      if (!copy) {
        host_report_no_memory(node->raw_length + 1);
        return -1;
      }
      if (node->raw_value.chars) memcpy(copy, node->raw_value.chars, (size_t)node->raw_length);
      raw[i].value.chars = copy;
      raw[i].length = node->raw_length;
    }
  }
  L = i;
  // Must be set before the ordering call, which permutes c.raw_levels in place alongside texts.
  c.raw_levels = raw;
  c.level_texts = texts;
  ctx->level_counts[k] = L;
  if (order_and_code_levels(pool, ctx, spec, k, texts, 'L') < 0) return -1;
  // Thread 0's value caches learn the final level index of their texts.
  LevelizeThreads *t = ctx->threads;
  if (t && t->keep_caches && t->work && t->work[0].value_caches && t->work[0].value_caches[k] &&
      t->assoc_extension) {
    // A temporary map from level text to final position: keys of w bytes, values of 4 bytes for
    // the int32_t index. It can only be filled once the order is final.
    AssocParams params;
    memset(&params, 0, sizeof params);
    params.value_size = 4;
    params.key_length = w;
    params.a = 12;
    params.b = 2;
    params.c = 5;
    host_memory_setting(&params.memory, 0);
    AssocArray *a = t->assoc_extension->ops->create(t->assoc_extension, &params);
    if (!a) {
      host_report_no_memory((int64_t)L * w);
      return -1;
    }
    for (int32_t j = 0; j < L; ++j) {
      if (a->ops->add(a, &j, texts[j], w) != 0) {
        a->ops->release(a);
        host_report_no_memory((int64_t)L * w);
        return -1;
      }
    }
    AvlTree *cache = t->work[0].value_caches[k];
    // The text sits at a fixed offset in numeric cache entries, but after a key of max_char_length
    // bytes in character ones.
    int32_t text_at = numeric ? CACHE_NUM_TEXT : CACHE_CHAR_KEY + t->max_char_length;
    for (char *node = static_cast<char *>(cache->ops->first(cache, nullptr)); node;
         node = static_cast<char *>(cache->ops->next(cache, node))) {
      void *found = nullptr;
      // A cached text that is not among the levels is marked -1.
      int32_t level = -1;
      if (a->ops->find(a, node + text_at, w, &found) == 0 && found) memcpy(&level, found, 4);
      memcpy(node + (numeric ? CACHE_NUM_LEVEL : CACHE_CHAR_LEVEL), &level, 4);
    }
    a->ops->release(a);
  }
  for (int32_t j = 0; j < L; ++j) {
    sorted[j] = texts[j];
    sorted_index[j] = j;
  }
  // Shell sort by raw bytes of pointers only, so c.level_texts keeps the final level order.
  // sorted_index follows each text: B, C, A sorts to A, B, C with indexes 2, 0, 1, which lead from
  // a found text back to its level.
  for (int32_t gap = L / 2; gap >= 1; gap /= 2) {
    for (int32_t a = gap; a < L; ++a) {
      for (int32_t b = a - gap; b >= 0 && memcmp(sorted[b], sorted[b + gap], (size_t)w) > 0; b -= gap) {
        char *ts = sorted[b];
        sorted[b] = sorted[b + gap];
        sorted[b + gap] = ts;
        int32_t ti = sorted_index[b];
        sorted_index[b] = sorted_index[b + gap];
        sorted_index[b + gap] = ti;
      }
    }
  }
  c.sorted_texts = sorted;
  c.sorted_index = sorted_index;
  if (level_texts) *level_texts = texts;
  return L;
}

}  // extern "C"
