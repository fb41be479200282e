// Class-level coding by parameterization, the coded level tables of coded
// designs, design rows and effect columns, and the small vector and
// crossproduct routines under them.
#include <math.h>
#include <string.h>

#include "frame/missing_values.h"
#include "frame/packed_matrix.h"
#include "frame/return_codes.h"
#include "levelize/levelize_internal.h"

namespace {

// An entry is left out when the masks are active and its own character is '0'. A null mask block
// or a null character array leaves everything in use.
bool masked(const UsageMasks *m, const char *chars, int32_t i) {
  return m && m->active == '1' && chars && chars[i] == '0';
}

// The first crossed member of the first effect of a design without an
// intercept keeps all its levels (an indicator over every level).
bool full_first_member(const DesignSpec *d, int32_t effect, int32_t member) {
  return effect == 0 && member == 0 && (d->flags & DESIGN_NO_INTERCEPT);
}

// The term whose values a term member stands for.
ConstructedTerm *value_term(DesignSpec *d, ConstructedTerm *t) {
  // One hop only: the canonical term's own canonical_term is not followed. An index outside the
  // term array falls back to the term itself.
  if ((t->shared_values || t->alias_flag) && t->canonical_term >= 0 && t->canonical_term < d->term_count)
    return &d->terms[t->canonical_term];
  return t;
}

}  // namespace

extern "C" {

// Callers here still return a nonzero code after this call, so none of them relies on the host
// ending the procedure at once.
void levlib_no_memory(int64_t bytes) {
  host_report_no_memory(bytes);
  host_end_procedure(RC_OUT_OF_MEMORY, 0);
}

// ---------------------------------------------------------------------------
// Class-level coding

void code_class_level(const ClassVarSpec *c, double *out, int32_t j, int32_t n, double a) {
  // Writes one row of n coding columns for level j, scaled by a. The columns are zeroed first, so
  // a level outside 0..L-1 yields a zero row instead of leaving old contents. The caller must
  // provide room for n doubles.
  if (n <= 0) return;
  for (int32_t i = 0; i < n; ++i) out[i] = 0.0;
  int32_t L = c->level_count;
  if (j < 0 || j >= L) return;
  int32_t r = c->reference;
  switch (c->param) {
    case PARAM_EFF:
      // The reference level has no column, so levels above it move down by one. With 4 levels and
      // reference 1, level 0 gives (a,0,0), level 1 gives (-a,-a,-a), level 2 gives (0,a,0) and
      // level 3 gives (0,0,a).
      if (j < r) {
        if (j < n) out[j] = a;
      } else if (j == r) {
        for (int32_t i = 0; i < n; ++i) out[i] = -a;
      } else if (j - 1 < n) {
        out[j - 1] = a;
      }
      break;
    case PARAM_REF:
      // Same column shift as effect coding, but the reference level matches neither branch and
      // keeps the zero row.
      if (j < r) {
        if (j < n) out[j] = a;
      } else if (j > r && j - 1 < n) {
        out[j - 1] = a;
      }
      break;
    case PARAM_POLY: {
      double w;
      // Numeric variables with stored raw levels use the actual level value, others the 1-based
      // level position. Value 3 with n = 2 and a = 1 gives (3, 9).
      if (c->var && c->var->var_type == VAR_TYPE_NUMERIC && c->raw_levels) {
        w = c->raw_levels[j].value.number;
      } else {
        w = j + 1.0;
      }
      if (w == 0.0) break;
      for (int32_t i = 0; i < n; ++i) out[i] = pow(w, i + 1) * a;
      break;
    }
    case PARAM_ORD:
      // Level j fills the first j columns: with 4 levels, level 0 is all zero, level 2 gives
      // (a,a,0) and level 3 gives (a,a,a).
      for (int32_t i = 0; i < j && i < n; ++i) out[i] = a;
      break;
    case PARAM_BATH: {
      double m = n + 1.0;
      // For three levels n = 2 and m = 3, so R = sqrt(4.5 / 8) * a = 0.75a. Level 0 then gives
      // (-R,-R), level 1 (R,-R) and level 2 (R,R).
      double R = sqrt(1.5 * m / (m * m - 1.0)) * a;
      for (int32_t i = 0; i < n; ++i) out[i] = i < j ? R : -R;
      break;
    }
    default:
      // The matrix codes: a row of the coding matrix of L - 1 columns.
      if (c->coding_matrix && n <= L - 1) {
        const double *row = c->coding_matrix + (int64_t)j * (L - 1);
        for (int32_t i = 0; i < n; ++i) out[i] = a * row[i];
      }
      break;
  }
}

// ---------------------------------------------------------------------------
// Coded level tables

int32_t build_coded_level_table(DesignSpec *d, HostPool *pool, int32_t e, int32_t *scratch) {
  EffectSpec &ef = d->effects[e];
  int32_t nc = ef.crossed_count, no = ef.outer_count, n = ef.class_member_count;
  // The radices and the digit buffer; the caller's scratch when it has room.
  int32_t *own = nullptr;
  int32_t cc = d->class_count;
  // The scratch is cut into three arrays of cc integers, so a caller's buffer must hold 3 *
  // class_count of them. An effect listing more members than there are class variables gets its
  // own buffer.
  if (!scratch || nc > cc || no > cc || n > cc) {
    cc = n > 0 ? n : 1;
    own = static_cast<int32_t *>(host_pool_alloc(pool, 12 * (size_t)cc, 0x3006));
    if (!own) {
      levlib_no_memory(12 * (int64_t)cc);
      return 1;
    }
    scratch = own;
  }
  int32_t *a = scratch, *b = scratch + cc, *digits = scratch + 2 * cc;
  int64_t A = 1, B = 1;
  for (int32_t i = 0; i < nc; ++i) {
    int32_t L = d->class_vars[ef.crossed_members[i]].level_count;
    a[i] = full_first_member(d, e, i) ? L : L - 1;
    // A stays within 32 bits before each multiplication, so the 64-bit product cannot overflow. A
    // factor of zero makes the product zero for good, which leads to the empty case below.
    A *= a[i] > 0 ? a[i] : 0;
    if (A > 0x7fffffff) break;
  }
  for (int32_t k = 0; k < no && A <= 0x7fffffff; ++k) {
    b[k] = d->class_vars[ef.outer_members[k]].level_count;
    B *= b[k] > 0 ? b[k] : 0;
    if (B > 0x7fffffff) break;
  }
  int64_t rows = A * B;
  int32_t rc = 0;
  if (n == 0 || rows == 0) {
    // Nothing to enumerate (a crossed member with a single level): the
    // effect has no class-part column.
  } else if (A > 0x7fffffff || B > 0x7fffffff || rows > 0x7fffffff / (n > 0 ? n : 1) / 4) {
    // More than a table can hold in memory.
    levlib_no_memory(A > 0x7fffffff || B > 0x7fffffff ? INT64_MAX : 4 * rows * n);
    rc = 1;
  } else {
    if (ef.coded_table) {
      // The column table may be the same pointer as the coded table when the effect has no terms,
      // so the alias is dropped before the memory is freed.
      if (ef.column_table == ef.coded_table) ef.column_table = nullptr;
      host_pool_free(pool, ef.coded_table, -1, 4);
      ef.coded_table = nullptr;
    }
    auto *table = static_cast<int32_t *>(host_pool_alloc(pool, 4 * (size_t)rows * (size_t)n, 0x3006));
    if (!table) {
      levlib_no_memory(4 * rows * n);
      rc = 1;
    } else {
      // Rows run with the outer combination y slowest and the last crossed member fastest, the
      // same order in which compute_effect_columns places its blocks. Each row stores the crossed
      // digits first, then the outer levels.
      for (int64_t y = 0; y < B; ++y) {
        int64_t rest = y;
        for (int32_t k = no - 1; k >= 0; --k) {
          digits[k] = (int32_t)(rest % b[k]);
          rest /= b[k];
        }
        for (int64_t x = 0; x < A; ++x) {
          int32_t *row = table + (y * A + x) * n;
          int64_t r = x;
          for (int32_t i = nc - 1; i >= 0; --i) {
            // Peels mixed-radix digits from the right. With radices 2 and 3, x = 4 gives digit 1
            // for the second member and 4 / 3 = 1 for the first.
            int32_t digit = (int32_t)(r % a[i]);
            r /= a[i];
            const ClassVarSpec &c = d->class_vars[ef.crossed_members[i]];
            bool level_index = c.param == PARAM_EFF || c.param == PARAM_REF || c.param == PARAM_ORD;
            // For these codes a digit counts the levels other than the reference, so it must skip
            // over it: with 4 levels and reference 1, digits 0, 1, 2 become levels 0, 2, 3. For
            // the other codes the digit stays a plain column number.
            if (level_index && !full_first_member(d, e, i) && digit >= c.reference) ++digit;
            row[i] = digit;
          }
          for (int32_t k = 0; k < no; ++k) row[nc + k] = digits[k];
        }
      }
      ef.coded_table = table;
    }
  }
  if (own) host_pool_free(pool, own, -1, 4);
  return rc;
}

// Describes each column of the effect by its term column numbers followed by its class levels. The
// optional radix buffer must hold one 64-bit entry per term member; a null pointer makes the
// function allocate its own.
int32_t build_effect_column_table(Levelizer *lev, int32_t e, int64_t *radix, HostPool *pool) {
  DesignSpec *d = lev->design;
  EffectSpec &ef = d->effects[e];
  bool coded = (d->flags & DESIGN_CODED) != 0;
  if (coded && !ef.coded_table && ef.class_member_count > 0) build_coded_level_table(d, pool, e, nullptr);
  const int32_t *table = coded ? ef.coded_table : ef.observed_table;
  int32_t m = ef.term_member_count, n = ef.class_member_count;
  if (d->term_count == 0 || m <= 0) {
    // Without terms the level table already describes the columns, so the pointer is shared, not
    // copied. Whoever frees one of the two must clear the other.
    ef.column_table = const_cast<int32_t *>(table);
    ef.column_table_width = n;
    return 0;
  }
  int64_t *own = nullptr;
  if (!radix) {
    own = static_cast<int64_t *>(host_pool_alloc(pool, 8 * (size_t)m, 0x3006));
    if (!own) {
      levlib_no_memory(8 * (int64_t)m);
      return 1;
    }
    radix = own;
  }
  // The class combination varies fastest, then the last term, and the first term slowest. With 3
  // combinations and terms of 2 and 4 columns the radices are 12 and 3, so column 17 is term
  // columns 1 and 1 with combination 2.
  radix[m - 1] = ef.combination_count;
  for (int32_t k = m - 1; k >= 1; --k) radix[k - 1] = radix[k] * d->terms[ef.term_members[k]].column_count;
  ef.column_table_width = n + m;
  ef.column_table = nullptr;
  int32_t rc = 0;
  if (ef.column_count > 0) {
    ef.column_table =
        static_cast<int32_t *>(host_pool_alloc(pool, 4 * (size_t)(n + m) * (size_t)ef.column_count, 0x3006));
    if (!ef.column_table) {
      levlib_no_memory(4 * (int64_t)(n + m) * ef.column_count);
      rc = 1;
    }
  }
  for (int32_t i = 0; ef.column_table && i < ef.column_count; ++i) {
    int32_t *row = ef.column_table + (int64_t)i * (n + m);
    for (int32_t k = 0; k < m; ++k) {
      int32_t cols = d->terms[ef.term_members[k]].column_count;
      row[k] = radix[k] > 0 && cols > 0 ? (int32_t)((i / radix[k]) % cols) : 0;
    }
    if (table && ef.combination_count > 0)
      memcpy(row + m, table + (int64_t)(i % ef.combination_count) * n, 4 * (size_t)n);
  }
  if (own) host_pool_free(pool, own, -1, 4);
  return rc;
}

// A count of zero or less means every effect, and the list is then not read. Listed indexes out of
// range are skipped, and a failure in one effect does not stop the others.
int32_t build_listed_effect_level_tables(Levelizer *lev, int32_t count, const int32_t *effects, HostPool *pool) {
  DesignSpec *d = lev->design;
  int32_t n = count > 0 ? count : d->effect_count;
  auto effect_at = [&](int32_t i) { return count > 0 ? effects[i] : i; };
  int32_t rc = 0;
  if (d->flags & DESIGN_CODED) {
    auto *scratch = static_cast<int32_t *>(host_pool_alloc(pool, 12 * (size_t)(d->class_count + 1), 0x3006));
    if (!scratch) {
      levlib_no_memory(12 * (int64_t)(d->class_count + 1));
      return 1;
    }
    for (int32_t i = 0; i < n; ++i) {
      int32_t e = effect_at(i);
      if (e >= 0 && e < d->effect_count && d->effects[e].class_member_count > 0)
        rc |= build_coded_level_table(d, pool, e, scratch);
    }
    host_pool_free(pool, scratch, -1, 4);
  }
  // This second pass must follow the coded tables, because the column tables share or copy them.
  for (int32_t i = 0; i < n; ++i) {
    int32_t e = effect_at(i);
    if (e >= 0 && e < d->effect_count) rc |= build_effect_column_table(lev, e, nullptr, pool);
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Effect columns and design rows

void expand_by_vector(double *x, int32_t a, const double *v, int32_t q) {
  if (a <= 0 || q <= 0) return;
  // Spreads the entries from the last one down, so no entry is overwritten before it has been
  // moved.
  for (int32_t i = a - 1; i >= 1; --i) x[(int64_t)i * q] = x[i];
  for (int32_t i = 0; i < a; ++i) {
    double s = x[(int64_t)i * q];
    for (int32_t k = 0; k < q; ++k) x[(int64_t)i * q + k] = s * v[k];
  }
}

// The opposite order to expand_by_vector: x varies fastest, so x = (2,3) and v = (1,10) give
// (2,3,20,30). x needs room for m * q values.
void expand_vector_blocks(double *x, int32_t m, const double *v, int32_t q) {
  if (q <= 0 || m <= 0) return;
  // Block 0 is also the source, so it has to be scaled last.
  for (int32_t i = q - 1; i >= 0; --i) {
    double s = v[i];
    double *block = x + (int64_t)i * m;
    for (int32_t k = 0; k < m; ++k) block[k] = s * x[k];
  }
}

// Returns zero when the row has no usable level or combination for the effect, nonzero otherwise.
// Except under level scores, just the columns concerned are written, so the caller must zero out
// beforehand, as compute_design_row does.
int32_t compute_effect_columns(Levelizer *lev, int32_t e, double *out) {
  DesignSpec *d = lev->design;
  EffectSpec &ef = d->effects[e];
  double value = d->effect_values ? d->effect_values[e].value : 1.0;
  const int32_t *levels = lev->row_levels;
  // The level-score rule: a member whose levels carry scores.
  bool scored = false;
  if (lev->level_scores)
    for (int32_t i = 0; i < ef.class_member_count && !scored; ++i) scored = lev->level_scores[ef.class_members[i]] != nullptr;
  if (scored) {
    int32_t width = ef.column_table_width, m = ef.term_member_count;
    // Every column starts at the effect value, and each member then multiplies it by a factor or
    // sets it to zero.
    for (int32_t j = 0; j < ef.column_count; ++j) out[j] = value;
    if (!ef.column_table) return 1;
    auto apply = [&](int32_t member, int32_t position, bool crossed, int32_t crossed_index) {
      const ClassVarSpec &c = d->class_vars[member];
      const double *scores = lev->level_scores[member];
      int32_t level = levels[member];
      for (int32_t j = 0; j < ef.column_count; ++j) {
        int32_t z = ef.column_table[(int64_t)j * width + position];
        // With scores, the factor comes from the level the column stands for, not from the level
        // of the current row, so columns of other levels stay non-zero.
        if (scores) {
          double s = z >= 0 && z < c.level_count ? scores[z] : missing_std();
          // Missing values are tested before multiplying, so a special value on either side gives
          // the standard missing value.
          out[j] = is_special_value(out[j]) || is_special_value(s) ? missing_std() : out[j] * s;
        } else if (z != level) {
          out[j] = 0.0;
        } else if (crossed) {
          int32_t n = full_first_member(d, e, crossed_index) ? c.level_count : c.level_count - 1;
          double *code = lev->level_scratch;
          if (!code || level < 0 || level >= c.level_count || n <= 0) {
            out[j] = missing_std();
            continue;
          }
          for (int32_t i = 0; i < lev->max_level_count; ++i) code[i] = 0.0;
          code_class_level(&c, code, level, n, 1.0);
          double s = level < n ? code[level] : 0.0;
          out[j] = is_special_value(out[j]) || is_special_value(s) ? missing_std() : out[j] * s;
        }
      }
    };
    for (int32_t i = ef.outer_count - 1; i >= 0; --i) apply(ef.outer_members[i], m + ef.crossed_count + i, false, i);
    for (int32_t i = 0; i < ef.crossed_count; ++i) apply(ef.crossed_members[i], m + i, true, i);
    return 1;
  }
  if (!(d->flags & DESIGN_CODED)) {
    int32_t x = d->effect_values ? d->effect_values[e].combination : -1;
    if (x < 0 || x >= ef.combination_count) return 0;
    out[x] = value;
    return 1;
  }
  // Numbers the outer combination with the last member fastest, as in the coded table. Two outer
  // members with 2 and 3 levels, at levels 1 and 2, give y = 2 + 3 * 1 = 5.
  int64_t y = 0, P = 1;
  for (int32_t i = ef.outer_count - 1; i >= 0; --i) {
    const ClassVarSpec &c = d->class_vars[ef.outer_members[i]];
    int32_t level = levels[ef.outer_members[i]];
    if (level < 0 || level >= c.level_count) return 0;
    y += P * level;
    P *= c.level_count;
  }
  if (ef.crossed_count == 0) {
    out[y] = value;
    return 1;
  }
  // w is the number of columns one outer combination owns, so the block of combination y starts at
  // y * w. A crossed member with a single level leaves no columns.
  int64_t w = 1;
  for (int32_t i = 0; i < ef.crossed_count; ++i) {
    int32_t L = d->class_vars[ef.crossed_members[i]].level_count;
    w *= full_first_member(d, e, i) ? L : L - 1;
  }
  if (w <= 0) return 0;
  double *block = out + y * w;
  const ClassVarSpec &first = d->class_vars[ef.crossed_members[0]];
  int32_t level = levels[ef.crossed_members[0]];
  if (level < 0 || level >= first.level_count) return 0;
  int32_t width;
  if (full_first_member(d, e, 0)) {
    block[level] = value;
    width = first.level_count;
  } else {
    // The effect value enters here once; the later members are coded with a factor of 1.0 and
    // multiplied in.
    code_class_level(&first, block, level, first.level_count - 1, value);
    width = first.level_count - 1;
  }
  for (int32_t i = 1; i < ef.crossed_count; ++i) {
    const ClassVarSpec &c = d->class_vars[ef.crossed_members[i]];
    int32_t l = levels[ef.crossed_members[i]];
    int32_t n = c.level_count - 1;
    if (l < 0 || l >= c.level_count || !lev->level_scratch) {
      // The members handled so far have already filled part of the block, so it is cleared before
      // giving up.
      for (int32_t k = 0; k < width; ++k) block[k] = 0.0;
      return 0;
    }
    for (int32_t k = 0; k < lev->max_level_count; ++k) lev->level_scratch[k] = 0.0;
    code_class_level(&c, lev->level_scratch, l, n, 1.0);
    // Each further member multiplies the width and becomes the fastest-varying one, which keeps
    // the columns in coded table order.
    expand_by_vector(block, width, lev->level_scratch, n);
    width *= n;
  }
  return width;
}

// Fills row with column_count values. Null values or levels mean that those already held in lev
// are used. The result is the effect count, not an error code.
int32_t compute_design_row(Levelizer *lev, const double *values, const int32_t *levels, double *row) {
  DesignSpec *d = lev->design;
  if (values && values != lev->row_values && lev->row_values)
    memcpy(lev->row_values, values, 8 * (size_t)d->continuous_count);
  if (levels && levels != lev->row_levels && lev->row_levels)
    memcpy(lev->row_levels, levels, 4 * (size_t)d->class_count);
  const UsageMasks *m = d->usage_masks;
  // Cleared for all terms, masked ones included, before the first is computed, so no flag from the
  // previous row survives.
  for (int32_t t = 0; t < d->term_count; ++t) d->terms[t].values_done = 0;
  for (int32_t t = 0; t < d->term_count; ++t)
    if (!masked(m, m ? m->terms : nullptr, t)) compute_term_values(lev, &d->terms[t]);
  if (lev->design_row_hook) lev->design_row_hook(lev);
  // Masked effects and columns that compute_effect_columns does not touch rely on this zeroing.
  for (int32_t i = 0; i < d->column_count; ++i) row[i] = 0.0;
  for (int32_t e = 0; e < d->effect_count; ++e) {
    if (masked(m, m ? m->effects : nullptr, e)) continue;
    EffectSpec &ef = d->effects[e];
    if (ef.column_count <= 0) continue;
    double *out = row + ef.first_column;
    int32_t remaining = ef.term_member_count;
    int64_t b;
    // b counts the columns filled so far. An effect made of terms alone starts from its last
    // term's values; any other starts from its class and continuous part, and the terms are
    // multiplied in afterwards.
    if (ef.continuous_member_count > 0 || ef.class_member_count > 0 || ef.term_member_count == 0) {
      compute_effect_columns(lev, e, out);
      b = ef.combination_count;
    } else {
      ConstructedTerm *t = &d->terms[ef.term_members[remaining - 1]];
      const ConstructedTerm *v = value_term(d, t);
      b = t->column_count;
      for (int64_t i = 0; i < b && v->values; ++i) out[i] = v->values[i];
      --remaining;
    }
    // Going from the last term to the first makes the first vary slowest, matching the radices in
    // build_effect_column_table.
    for (int32_t k = remaining - 1; k >= 0; --k) {
      ConstructedTerm *t = &d->terms[ef.term_members[k]];
      const ConstructedTerm *v = value_term(d, t);
      int32_t q = t->column_count;
      if (q > 0 && b > 0 && v->values) expand_vector_blocks(out, (int32_t)b, v->values, q);
      b *= q;
    }
  }
  return d->effect_count;
}

// ---------------------------------------------------------------------------
// Design utility routines

int32_t find_row_combination(const EffectSpec *e, const int32_t *levels) {
  // An effect without class members has the single combination 0. Without a table the answer is
  // -1, and levels that are not found return observed_count, so callers must check the range.
  if (e->class_member_count == 0) return 0;
  if (!e->observed_table) return -1;
  int32_t n = e->observed_count;
  if (n <= 0) return n;
  int32_t hi = n - 1, lo = 0;
  // The stride sum is used as an upper bound on the row position and must not fall below the true
  // one. With 5 rows, strides 3 and 1 and levels 1 and 0, hi drops from 4 to 3.
  if (e->strides) {
    int64_t sum = 0;
    for (int32_t i = 0; i < e->class_member_count; ++i) {
      sum += (int64_t)e->strides[i] * levels[e->class_members[i]];
      if (sum >= hi) break;
    }
    if (sum >= 0 && sum < hi) hi = (int32_t)sum;
  }
  auto compare = [&](int32_t row) {
    const int32_t *t = e->observed_table + (int64_t)row * e->class_member_count;
    for (int32_t i = 0; i < e->outer_count; ++i) {
      int32_t a = t[e->crossed_count + i], b = levels[e->outer_members[i]];
      if (a != b) return a < b ? -1 : 1;
    }
    for (int32_t i = 0; i < e->crossed_count; ++i) {
      int32_t a = t[i], b = levels[e->crossed_members[i]];
      if (a != b) return a < b ? -1 : 1;
    }
    return 0;
  };
  // Both ends are tested first because the bisection looks strictly between them; from here on
  // neither lo nor hi is a match.
  if (compare(hi) == 0) return hi;
  if (compare(lo) == 0) return lo;
  while (hi - lo > 1) {
    int32_t mid = (lo + hi) / 2;
    int c = compare(mid);
    if (c == 0) return mid;
    if (c < 0) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return n;
}

// Adds w times the crossproduct of the design row, extended by the n values of e, to the packed
// symmetric matrix A. Those values occupy positions p to p + n - 1. A failed allocation returns -1
// and leaves A unchanged.
int32_t accumulate_row_crossproducts(Levelizer *lev, double *A, double w, int32_t n, const double *e) {
  DesignSpec *d = lev->design;
  int32_t p = d->column_count;
  // A design row with more than one non-zero column per effect (coded
  // designs, constructed terms) goes through the full row.
  if ((d->flags & DESIGN_CODED) || d->term_count > 0) {
    HostPool *gp = host_general_pool();
    size_t bytes = 8 * ((size_t)p + (size_t)(n > 0 ? n : 0) + 1);
    auto *buffer = static_cast<double *>(host_pool_alloc(gp, bytes, 0x3004));
    if (!buffer) {
      levlib_no_memory((int64_t)bytes);
      return -1;
    }
    // The null pointers make this use the values and levels currently in lev.
    compute_design_row(lev, nullptr, nullptr, buffer);
    for (int32_t k = 0; k < n; ++k) buffer[p + k] = e[k];
    int32_t rc = packed_rank_one_update(buffer, p + n, w, A);
    host_pool_free(gp, buffer, -1, 4);
    return rc;
  }
  // Here an effect has at most one non-zero column. Without effect_values the answer is -1 for
  // each effect, which also keeps the reads of effect_values below from using a null pointer.
  auto column_of = [&](int32_t i) -> int64_t {
    const EffectSpec &ef = d->effects[i];
    int32_t x = d->effect_values ? d->effect_values[i].combination : -1;
    if (x < 0 || x >= ef.column_count) return -1;
    return (int64_t)ef.first_column + x;
  };
  for (int32_t i = 0; i < d->effect_count; ++i) {
    int64_t gi = column_of(i);
    if (gi < 0) continue;
    double vi = d->effect_values[i].value;
    // Each pair of effects is visited once, diagonal included, because packed storage keeps one
    // cell per pair.
    for (int32_t j = 0; j <= i; ++j) {
      int64_t gj = column_of(j);
      if (gj < 0) continue;
      A[packed_index(gi, gj)] += w * vi * d->effect_values[j].value;
    }
  }
  // With p = 5 and n = 2 this fills rows 5 and 6: first against the design columns, then among the
  // extra values up to the diagonal.
  for (int32_t k = 0; k < n; ++k) {
    int64_t rk = (int64_t)p + k;
    for (int32_t j = 0; j < d->effect_count; ++j) {
      int64_t gj = column_of(j);
      if (gj >= 0) A[packed_index(rk, gj)] += w * e[k] * d->effect_values[j].value;
    }
    for (int32_t l = 0; l <= k; ++l) A[packed_index(rk, (int64_t)p + l)] += w * e[k] * e[l];
  }
  return 1;
}

}  // extern "C"
