// The tables of the DOMAIN requests: per request an output group with the
// Domain table (one row per shown level and analysis column) and, when asked
// for, the DomainDiffs table of every continuous variable; with STACKING one
// Domain table per request with a row per level.
#include <float.h>
#include <math.h>
#include <string.h>

#include <algorithm>

#include "estimate/cell_moments.h"
#include "estimate/doda_vector.h"
#include "estimate/engine_calls.h"
#include "output/output_builders.h"
#include "frame/missing_values.h"
#include "numeric/tdist.h"
#include "output/table_calls.h"
#include "design/design_context.h"
#include "setup/setup.h"

using namespace orv_output;

namespace {


// Turns the domain statistics kept in ctx into output tables. Each request gets its own group; a
// table's columns are tied to shared buffers, which are refilled before each added row. The Domain
// table comes first, then for each continuous variable the covariance table and the differences,
// in that order because the first may blank variances that the second reads. Engine walks share
// key_flags and cell_key in ctx, so a lookup made inside a walk has to restore the selection and
// the position. Trouble is recorded in ctx->rc, and a new request starts only while it is at most
// RC_WARNING.
inline bool special(double x) { return is_special_value(x) != 0; }
// The median and the quartiles get no column in the Domain table; the stacked table leaves them
// out for continuous variables only.
bool skipped_code(int32_t code) { return code == DODA_MEDIAN || code == DODA_Q1 || code == DODA_Q3; }
bool valid_code(int32_t code) { return code >= 0 && code < DODA_CODE_COUNT; }
// Levels count from 1 and the flags from 0, so level 3 reads missing_flags[2]. An entry without
// flags, or a level outside 1..level_count, counts as not missing.
bool is_missing_level(const ClassVarEntry *e, int32_t l) {
  return e->missing_flags && l >= 1 && l <= e->level_count && e->missing_flags[l - 1];
}
// Negative statuses are failures: they are reported, and ctx->rc is raised but not lowered, so an
// earlier, graver code survives. The caller has only to leave when this returns true.
bool engine_failed(ProcContext *ctx, int32_t st) {
  if (st >= 0) return false;
  host_report_status(nullptr, st);
  ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
  return true;
}

// The previous request's group is released before the new one is made, so ctx->domain_groups holds
// one group at a time and a loop over requests needs a release of its own only after the last.
// Nothing is created once ctx->rc is above a warning.
bool open_group(ProcContext *ctx, const char *name, HostStringHandle label_text) {
  release_domain_group(ctx);
  if (ctx->rc > RC_WARNING) return false;
  Args a;
  a.object(ARGKEY_NEW_OBJECT, nullptr).str(ARGKEY_NAME, hs(name));
  a.next(ARGKEY_K286, ARGTYPE_BOOL).value.i = 0;
  a.str(ARGKEY_LABEL, label_text);
  if (!call(ctx, ctx->output_manager, manager_create_group, a)) return false;
  ctx->domain_groups = a.a[0].value.obj;
  return true;
}

}  // namespace

extern "C" {

// The class entries of request d, in order.
int32_t domain_var_entry(const ProcContext *ctx, int32_t d, int32_t j) {
  // The class indexes of all requests lie end to end in one array: with an offset of 3 for request
  // d, its second variable (j = 1) is element 4. j must stay below domain_effect_var_counts[d], or
  // the next request's entries are read.
  return ctx->domain_effect_class_index[ctx->domain_effect_var_offsets[d] + j];
}

// Ties one column per domain variable to the cell inside its class entry, raw_value or
// value_buffer, which set_domain_var_cells later fills. Tables that share these entries must
// therefore refill the cells before each row. With header false the HeaderText attribute is left
// out, as the stacked table wants it.
bool define_domain_var_columns(ProcContext *ctx, HostObject *t, int32_t d, bool header) {
  for (int32_t j = 0; j < ctx->domain_effect_var_counts[d]; ++j) {
    ClassVarEntry *e = &ctx->class_vars[domain_var_entry(ctx, d, j)];
    VarDescriptor *v = e->descriptor;
    HostStringHandle name = host_make_string(v->name, v->name_length);
    HostStringHandle lab = v->label_length ? host_make_string(v->label, v->label_length) : name;
    // With var_header 2 the heading is the label, with 3 it is name and label, as in "AGE (Age
    // group)", and otherwise the name. A variable without a label falls back to its name in each
    // case, since lab is then the name itself.
    HostStringHandle head = ctx->var_header == 2                        ? lab
                            : ctx->var_header == 3 && v->label_length ? host_format_string("%k (%k)", 7, name, lab)
                                                                      : name;
    Args a;
    if (v->var_type == VAR_TYPE_NUMERIC) {
      a.str(ARGKEY_TEMPLATE, hs("DomainVar")).variable(v);
      // The width of the variable's level texts, at which distinct values show distinct.
      if (!e->formatted) a.opt(ARGKEY_WIDTH, e->formatted_width).opt(ARGKEY_DECIMALS, 99);
      a.cell(&e->raw_value);
    } else {
      a.opt(ARGKEY_CELL_TYPE, 6).str(ARGKEY_NAME, name).str(ARGKEY_LABEL, lab).str(ARGKEY_TEMPLATE, hs("DomainVar"));
      // The declared length is the formatted width, the same number of bytes that
      // set_domain_var_cells copies, so a shorter text must come already padded in level_texts.
      a.cell(e->value_buffer).opt(ARGKEY_CHAR_LENGTH, e->formatted_width);
    }
    if (header) a.attr("HeaderText", head);
    if (!call(ctx, t, table_define_column, a)) return false;
  }
  return true;
}

// Loads the values of one domain level into the cells that define_domain_var_columns tied to the
// table. The key must be laid out as in the request's own crossing, domaxing[d], because its
// positions are looked up there.
void set_domain_var_cells(ProcContext *ctx, int32_t d, const int32_t *key) {
  for (int32_t j = 0; j < ctx->domain_effect_var_counts[d]; ++j) {
    const int32_t entry = domain_var_entry(ctx, d, j);
    ClassVarEntry *e = &ctx->class_vars[entry];
    // Key positions count from 1, and so do the level numbers stored in the key: position 2 reads
    // key[1], and a level number of 3 there picks element 2 of the level values.
    const int32_t k = key[ctx->domaxing[d]->key_position[entry] - 1];
    // Guards the two lookups below, which index by k - 1.
    if (k < 1 || k > e->level_count) continue;
    if (e->descriptor->var_type == VAR_TYPE_NUMERIC && e->raw_values)
      e->raw_value = e->raw_values[k - 1];
    else if (e->level_texts && e->value_buffer)
      memcpy(e->value_buffer, e->level_texts + (int64_t)(k - 1) * e->formatted_width, (size_t)e->formatted_width);
  }
}

}  // extern "C"

namespace {

// The buffers that the columns of the domain tables are tied to. They are allocated once in
// print_domain_tables and reused for each request, so they must keep their addresses while a table
// is open. row is indexed by DODA code; NW, LW and W are the widths of name, label and level.
// label stays null when LW is 0, and level when there is no categorical variable.
struct Cells {
  double *row = nullptr;
  char *name = nullptr, *level = nullptr, *label = nullptr;
  int32_t NW = 0, LW = 0, W = 0;
  char *bonferroni = nullptr;
};

// The single-PSU note of a request's Domain table.
void single_unit_note(ProcContext *ctx, int32_t d, const char *name, int32_t name_length) {
  // The note is given only with strata and Taylor variances, and only for a request flagged in
  // domain_single_unit; other variance methods leave at once.
  if (!ctx->domain_single_unit[d] || ctx->stratum_count == 0 || ctx->var_method != VARMETHOD_TAYLOR) return;
  HostStringHandle list = nullptr;
  auto append = [&](const VarDescriptor *v) {
    // The first variable starts the list and later ones are joined to it with a comma, so three
    // flagged variables read "A, B, C". Continuous variables come before categorical ones.
    list = list ? host_format_string("%k, %*s", 7, list, (int)v->name_length, v->name)
                : host_make_string(v->name, v->name_length);
  };
  for (int32_t i = 0; i < ctx->continuous_count; ++i)
    if (ctx->domain_single_unit_cont && ctx->domain_single_unit_cont[d][i]) append(ctx->continuous_vars[i].descriptor);
  for (int32_t k = 0; k < ctx->categorical_count; ++k)
    if (ctx->domain_single_unit_cat && ctx->domain_single_unit_cat[d][k]) append(ctx->categorical_vars[k].descriptor);
  const char *chars = "";
  int32_t length = 0;
  if (list) host_string_chars(nullptr, list, &chars, &length);
  host_issue_message(625, ctx->psu_count ? 362 : 363, name_length, name, length, chars, length, chars);
}

// The Domain table of request d.
bool domain_table(ProcContext *ctx, int32_t d, Cells &c, HostStringHandle table_label, HostStringHandle label_name) {
  // t is a reference to the slot in ctx, so the new table is recorded there as soon as it is
  // assigned, and close_table at the end is given the address of that same slot.
  HostObject *&t = ctx->domain_table;
  Args a;
  a.text(ARGKEY_PACKAGE, "pex").text(ARGKEY_CLASS, "data").object(ARGKEY_NEW_OBJECT, nullptr).opt(ARGKEY_K148, -1);
  a.str(ARGKEY_NAME, hs("Domain")).str(ARGKEY_ALT_LABEL, host_message_string(625, 910)).str(ARGKEY_LABEL, table_label);
  if (!call(ctx, ctx->output_manager, manager_create_table, a)) return false;
  // The new object is the third argument of the chain above, hence index 2.
  t = a.a[2].value.obj;
  {
    Args b;
    b.str(ARGKEY_ATTR_NAME, hs("TableLabel")).str(ARGKEY_VALUE, table_label);
    if (!call(ctx, t, table_set_attribute, b) || !set_confidence(ctx, t)) return false;
  }
  {
    Args b;
    b.opt(ARGKEY_CELL_TYPE, 6).str(ARGKEY_NAME, hs("DomainLabel")).str(ARGKEY_LABEL, label(3064));
    b.opt(ARGKEY_CHAR_LENGTH, ctx->domain_label_lengths[d]).cell(ctx->domain_labels[d]);
    if (!call(ctx, t, table_define_column, b)) return false;
  }
  if (!define_domain_var_columns(ctx, t, d, true)) return false;
  if (!define_variable_columns(ctx, t, c.NW, c.name, c.W, c.level, c.LW, c.label)) return false;
  for (int32_t i = 0; i < ctx->doda_keyword_count; ++i) {
    const int32_t code = ctx->doda_codes[i];
    // The range test must come before the column is tied to c.row[code], since a code outside
    // 0..DODA_CODE_COUNT - 1 would give an address outside the row.
    if (!valid_code(code) || skipped_code(code)) continue;
    const char *chars;
    int32_t length;
    if (!statistic_name(ctx, code, &chars, &length)) return false;
    HostStringHandle name = host_make_string(chars, length);
    Args b;
    b.opt(ARGKEY_CELL_TYPE, 5).str(ARGKEY_NAME, name);
    b.str(ARGKEY_LABEL, code == DODA_STDERR ? label(4002) : code == DODA_STDDEV ? label(4004) : name);
    // Each column points at the slot of its own code, whatever the order of the keywords. Copying
    // a whole slot vector into c.row therefore sets all statistic columns at once.
    b.cell(&c.row[code]);
    if (!call(ctx, t, table_define_column, b)) return false;
  }
  if (!bind_table(ctx, t, "Domain")) return false;
  // Rows.
  memset(ctx->key_flags, 0, (size_t)ctx->key_width);
  // Tells a request whose levels were all left out from one that put some in the table; it is set
  // even when nosparse then drops the rows of the level.
  bool any_shown = false;
  for (int32_t l = 0; l < ctx->domain_level_counts[d]; ++l) {
    DomainLevel &lev = ctx->domain_levels[d][l];
    memcpy(ctx->domain_key_flags, lev.level_key_flags, (size_t)ctx->key_width);
    memcpy(ctx->domain_key_positions, lev.level_key, sizeof(int32_t) * (size_t)ctx->key_width);
    if (!lev.in_comparisons) continue;
    any_shown = true;
    set_domain_var_cells(ctx, d, lev.level_key);
    // Rows of continuous variables leave the level cell alone; it is blank here because the
    // categorical loop blanks it again after each level.
    for (int32_t i = 0; i < ctx->continuous_count; ++i) {
      const VarDescriptor *v = ctx->continuous_vars[i].descriptor;
      fill_chars(c.name, c.NW, v->name, v->name_length);
      fill_chars(c.label, c.LW, v->label, v->label_length);
      memcpy(c.row, lev.stats[i]->slot, sizeof(double) * DODA_CODE_COUNT);
      if (ctx->nosparse && c.row[DODA_NOBS] == 0) continue;
      if (!call0(ctx, t, table_add_row)) return false;
    }
    for (int32_t k = 0; k < ctx->categorical_count; ++k) {
      CategoricalVar &cv = ctx->categorical_vars[k];
      ClassVarEntry *e = &ctx->class_vars[cv.class_index];
      // With missing values as levels, one crossing per request serves all categorical variables;
      // otherwise each variable has its own crossing with the request. The key position is looked
      // up in whichever was chosen, as the two need not agree.
      CrossingDesc *x = ctx->missing_as_level ? ctx->domain_catexing[d] : ctx->catvar_domain_crossings[k][d];
      const int32_t p = x->key_position[cv.class_index] - 1;
      fill_chars(c.name, c.NW, cv.descriptor->name, cv.descriptor->name_length);
      fill_chars(c.label, c.LW, cv.descriptor->label, cv.descriptor->label_length);
      memset(ctx->key_flags, 0, (size_t)ctx->key_width);
      // Only the categorical variable's position is flagged. The walk serves to list its levels,
      // while the statistics shown come from the domain level's own record, lev.stats.
      ctx->key_flags[p] = 1;
      HostObject *eng = ctx->summary_engine;
      int32_t end = 0, st = engine_select(eng, x->crossing_id, ctx->key_flags, nullptr);
      if (engine_failed(ctx, st)) return false;
      // The third argument is 1 to start the walk and 0 to go on. The loop ends on a negative
      // status or at the end of the cells, and the status is looked at only after the loop, where
      // a failure stops the table.
      for (st = engine_walk(eng, x->crossing_id, 1, &end, ctx->cell_key, nullptr); st >= 0 && !end;
           st = engine_walk(eng, x->crossing_id, 0, &end, ctx->cell_key, nullptr)) {
        const int32_t li = ctx->cell_key[p];
        if (li < 1 || li > cv.level_count) continue;
        const int32_t length = level_text(ctx, e, li);
        fill_chars(c.level, c.W, e->value_buffer, length);
        // The vectors of a categorical variable lie together, one per level, from first_column on:
        // with first_column 4, level 2 is stats[5].
        memcpy(c.row, lev.stats[cv.first_column + li - 1]->slot, sizeof(double) * DODA_CODE_COUNT);
        const bool missing = is_missing_level(e, li);
        // A missing level has its observations counted under NMISS, so the two counts change
        // places: NOBS 0 and NMISS 7 are shown as 7 and 0. This must come before the nosparse test
        // below, which would otherwise see 0 and drop the row.
        if (missing) {
          const double n = c.row[DODA_NOBS];
          c.row[DODA_NOBS] = c.row[DODA_NMISS];
          c.row[DODA_NMISS] = n;
        }
        // class_level_weights_from_total is asked first and is given the row itself; the lookup
        // below is made only when it returns false and the rows are weighted.
        if (!class_level_weights_from_total(ctx, c.row) && rows_weighted(ctx)) {
          // The weight of level li within the domain level.
          int32_t *key = static_cast<int32_t *>(ctx->saved_cell_key);
          // The lookup works on a copy of the key, because cell_key still holds the place of the
          // walk and is needed to find that place again.
          memcpy(key, ctx->cell_key, sizeof(int32_t) * (size_t)ctx->key_width);
          memset(ctx->key_flags, 0, (size_t)ctx->key_width);
          // Builds the key of one cell: the domain variables at this level's values and the
          // categorical variable at li. The positions are those of crossing x, so each is looked
          // up again rather than copied at the same index.
          for (int32_t j = 0; j < ctx->domain_effect_var_counts[d]; ++j) {
            const int32_t q = x->key_position[domain_var_entry(ctx, d, j)] - 1;
            ctx->key_flags[q] = 1;
            key[q] = lev.level_key[q];
          }
          ctx->key_flags[p] = 1;
          key[p] = li;
          if (engine_failed(ctx, engine_select(eng, x->crossing_id, ctx->key_flags, nullptr))) return false;
          int32_t f = engine_find(eng, x->crossing_id, key, ctx->key_width, nullptr);
          // No such cell means that no observation falls in both the domain level and level li, so
          // the sum of weights is a plain 0 and not an error. This is tested before engine_failed
          // so that it is not reported as one.
          if (f == HOSTST_NO_CELL) {
            c.row[DODA_SUMWGT] = 0;
          } else {
            if (engine_failed(ctx, f)) return false;
            if (engine_failed(ctx, engine_read(eng, x->crossing_id, ctx->cell_buffer))) return false;
            c.row[DODA_SUMWGT] = ctx->cell_weight_sum;
          }
          // Puts the walk back as it was: first the selection by the categorical variable alone,
          // then the cell it stood on. Without this the next engine_walk step would go on from the
          // lookup's selection.
          memset(ctx->key_flags, 0, (size_t)ctx->key_width);
          ctx->key_flags[p] = 1;
          if (engine_failed(ctx, engine_select(eng, x->crossing_id, ctx->key_flags, nullptr))) return false;
          if (engine_failed(ctx, engine_find(eng, x->crossing_id, ctx->cell_key, ctx->key_width, nullptr))) return false;
        }
        // A missing level is shown only when missing values count as levels. The weight lookup
        // above has by then restored the walk, so leaving out the row does not disturb the next
        // step.
        const bool add = (ctx->missing_as_level || !missing) && !(ctx->nosparse && c.row[DODA_NOBS] == 0);
        if (add && !call0(ctx, t, table_add_row)) return false;
        // Clears the level text so that it does not show in the rows of continuous variables,
        // which come first in the next domain level and do not set this cell.
        fill_chars(c.level, c.W, nullptr, 0);
      }
      if (engine_failed(ctx, st)) return false;
      memset(ctx->key_flags, 0, (size_t)ctx->key_width);
    }
  }
  const char *lchars = "";
  int32_t llength = 0;
  host_string_chars(nullptr, label_name, &lchars, &llength);
  single_unit_note(ctx, d, lchars, llength);
  // Said only for a request marked as having selected levels, when none of them reached the table.
  // The code is raised to a warning, so the remaining requests still run.
  if (ctx->domain_level_selected[d] && ctx->domain_request_count > 0 && !any_shown) {
    host_issue_message(836, 830, ctx->domain_label_lengths[d], ctx->domain_labels[d]);
    ctx->rc = int_max(ctx->rc, RC_WARNING);
  }
  return close_table(ctx, &t);
}

// Rounding noise of a variance of a difference formed from variances va and
// vb: a few units in the last place of their size.  It scales with the
// variances themselves, never with the sum of weights.
double difference_noise(double va, double vb) {
  // A special variance gives no noise at all, so it cannot make a difference count as 0. For va =
  // vb = 1 the bound is about 1.4e-14.
  if (special(va) || special(vb)) return 0;
  return 64 * 1.110223024625157e-16 * (fabs(va) + fabs(vb));
}

// Rounding noise of the covariance of two level means whose variances are
// va and vb: as many units in the last place of the geometric mean of the
// two, the largest covariance they allow (|cov| <= sqrt(va vb)), so that
// levels far apart in size keep a covariance that is small beside the
// larger variance only.
double covariance_noise(double va, double vb) {
  if (special(va) || special(vb)) return 0;
  // The roots are taken before multiplying, so two variances of 1e200 give 1e200 and not an
  // overflow at 1e400. With variances 1e6 and 1e-6 the bound is about 7.1e-15, where
  // difference_noise would allow 7.1e-9.
  return 64 * 1.110223024625157e-16 * (sqrt(fabs(va)) * sqrt(fabs(vb)));
}

// The power of 2 that a covariance cell holds variable i's covariance times.
int32_t cov_scale(const DomainCovCell &c, int32_t i) { return c.cov && c.cov_scale ? c.cov_scale[i] : 0; }

// Whether an off-diagonal covariance held at 2^kc lies within the rounding
// noise of the two variances held at 2^ka and 2^kb (covariance_noise),
// compared at the covariance's own power of 2: levels whose variances lie
// far apart (2^1800 and 2^-1800) keep a covariance of ordinary size, which
// at the power of 2 of the smallest of the three would leave the range of
// numbers.
bool covariance_within_noise(double cv, int32_t kc, double va, int32_t ka, double vb, int32_t kb) {
  // A special value is never within noise; the caller then hands the covariance to cov_value,
  // which keeps it missing instead of turning it into 0.
  if (special(cv) || special(va) || special(vb)) return false;
  // Twice the exponent is kept so that a half power stays a whole number. For kc = 0, ka = 1800
  // and kb = -1800 it is 0, and the noise needs no shift although the variances lie far apart.
  const int64_t twice = 2 * (int64_t)kc - (int64_t)ka - (int64_t)kb;  // 2 (kc - (ka + kb) / 2)
  double noise = covariance_noise(va, vb);
  // With kc = 3, ka = 1 and kb = 2 the factor wanted is 2^1.5: here the noise is multiplied by
  // 2^0.5 / 2 = 2^-0.5, and the exponent below is rounded up to 2, which together make 2^1.5. The
  // same holds for negative odd values: -3 gives an exponent of -1.
  if (twice & 1) noise *= 1.4142135623730951, noise = ldexp(noise, -1);  // (an odd power: 2^(1/2) once)
  const int64_t e = (twice + (twice & 1)) / 2;
  // The limits keep the exponent within an int and change no result: a shift by 2200 already takes
  // the smallest positive double past the largest number, and one by -2200 takes the largest to 0.
  noise = ldexp(noise, (int)std::max<int64_t>(-2200, std::min<int64_t>(2200, e)));
  return fabs(cv) <= noise;
}

// The covariance of cell c of variable i times 2^k (a missing one as it is).
double cov_at(const DomainCovCell &c, int32_t i, int32_t k) {
  // The shift is the wanted power less the one held: a value held at 2^4 and wanted at 2^6 is
  // multiplied by 4.
  return c.cov ? at_scale(c.cov[i], k - cov_scale(c, i)) : missing_std();
}

// The covariance of cell c of variable i as it is: missing where it lies
// outside the range of numbers, with the bit that says which in *bits
// (held at a power of 2, a value below the normal numbers or above the
// largest; or its sums overflowed).
double cov_value(const DomainCovCell &c, int32_t i, int32_t *bits) {
  if (!c.cov) return missing_std();
  const double x = c.cov[i];
  // An ordinary missing value passes through and sets no bit, as it has nothing to do with the
  // range of numbers. The other special values are taken below as sums that overflowed.
  if (is_missing_value(x)) return x;
  if (special(x)) {
    *bits |= DODA_OVERFLOW_COV;
    return missing_std();
  }
  const int32_t k = cov_scale(c, i);
  if (k == 0) return x;
  // Undoes the scaling: 48 held at 2^4 comes back as 3.
  const double y = ldexp(x, -k);
  // Written as a negated comparison so that a NaN is caught along with an infinity.
  if (!(fabs(y) <= DBL_MAX)) {
    *bits |= DODA_OVERFLOW_COV;
    return missing_std();
  }
  // A covariance that is exactly 0 stays 0; only a nonzero one that falls below the normal numbers
  // counts as underflow.
  if (x != 0 && fabs(y) < DBL_MIN) {
    *bits |= DODA_UNDERFLOW_COV;
    return missing_std();
  }
  return y;
}

// Whether a level has no variance of the mean of the variable of vector s:
// no mean, or a variance that is missing for want of units rather than
// because it lies outside the range of numbers (its covariances can then
// still be shown).
bool without_variance(const DodaVector *s) {
  if (special(s->slot[DODA_MEAN])) return true;
  // From here on the variance is missing or otherwise special, and the question is only why.
  if (!special(s->slot[DODA_VAR])) return false;
  const double b = s->slot[DODA_OVERFLOW];
  const int32_t range = DODA_OVERFLOW_VAR | DODA_UNDERFLOW_VAR | DODA_UNDERFLOW_VAR_VALUE | DODA_OVERFLOW_VAR_VALUE;
  // The bit set is itself stored as a double, so a special or nonpositive value is ruled out
  // before the cast. No range bit means that the variance lacks units, and the level counts as
  // having none.
  return special(b) || b <= 0 || !((int32_t)b & range);
}

// The difference of two level means of a continuous variable.  Where both
// means are the variable's shift plus a mean about it, the difference is
// taken between the means about the shift, so that a large common value of
// the variable (years, incomes) costs the difference no digits.
double mean_difference(const DodaVector *a, const DodaVector *b) {
  // The short way is taken only if both levels have the same shift and shift plus deviation gives
  // back each stored mean exactly. With shift 2000 and means 2000.25 and 2000.125 the difference
  // is formed from 0.25 and 0.125. A mean that was formed in another way fails the test, and the
  // stored means are subtracted.
  const double ma = a->slot[DODA_MEAN], mb = b->slot[DODA_MEAN];
  if (special(ma) || special(mb)) return missing_std();
  const double ka = a->slot[DODA_SHIFT], kb = b->slot[DODA_SHIFT];
  const double da = a->slot[DODA_LINDEV], db = b->slot[DODA_LINDEV];
  const double la = a->slot[DODA_LINDEV_LO], lb = b->slot[DODA_LINDEV_LO];
  if (!special(ka) && ka == kb && !special(da) && !special(db) && !special(la) && !special(lb) &&
      mean_from_shift(ka, da, la) == ma && mean_from_shift(kb, db, lb) == mb)
    return twice_difference(da, la, db, lb);
  return ma - mb;
}

// The DomainMeanCov table of continuous variable i in request d: the
// covariance matrix of the shown levels' means.  A level whose mean has a
// missing variance gets a missing diagonal cell, which the DomainDiffs table
// of the same variable then reads.  The cells shown missing because they lie
// outside the range of numbers add their DODA_ bits to *shown_range.
bool mean_cov_table(ProcContext *ctx, Pool &pool, int32_t d, int32_t i, Cells &c, HostStringHandle plain,
                    int32_t *shown_range) {
  const int32_t L = ctx->domain_level_counts[d];
  DomainCovCell *cells = ctx->domain_cov_cells[d];
  // Having no cells is not a failure: true lets the caller go on with the next table or variable.
  if (!cells || L <= 0) return true;
  // Only the lower triangle is stored, row by row, with cell (j, a), a <= j, at j (j + 1) / 2 + a.
  // Three levels need 6 cells, and (2, 1) is number 4.
  const size_t ncells = (size_t)L * (size_t)(L + 1) / 2;
  double *values = static_cast<double *>(pool.get(sizeof(double) * ncells, 0));
  uint8_t *blank = static_cast<uint8_t *>(pool.get((size_t)L, 0));
  double *rowc = static_cast<double *>(pool.get(sizeof(double) * (size_t)L, 0));
  // Per cell, what of the range of numbers made its covariance missing.
  int32_t *range = static_cast<int32_t *>(pool.get(sizeof(int32_t) * ncells, 0));
  if (!values || !blank || !rowc || !range) return false;
  auto cell_of = [&](int32_t j, int32_t a) -> const DomainCovCell & {
    return cells[(size_t)j * (size_t)(j + 1) / 2 + (size_t)a];
  };
  for (int32_t j = 0; j < L; ++j) {
    for (int32_t a = 0; a <= j; ++a) {
      const size_t n = (size_t)j * (size_t)(j + 1) / 2 + (size_t)a;
      // An off-diagonal cell at the noise of the two variances is 0 (the
      // three at the power of 2 of the smallest of theirs).
      const DomainCovCell &ca = cell_of(a, a), &cj = cell_of(j, j);
      // The diagonal of an earlier level may already have been set to missing by this loop. The
      // noise test then says no, and blank[] hides the cell later, so the order does no harm.
      const bool within = a != j && ca.cov && cj.cov && cells[n].cov &&
                          covariance_within_noise(cells[n].cov[i], cov_scale(cells[n], i), ca.cov[i], cov_scale(ca, i),
                                                  cj.cov[i], cov_scale(cj, i));
      values[n] = within ? 0 : cov_value(cells[n], i, &range[n]);
    }
    DomainCovCell &dc = cells[(size_t)j * (size_t)(j + 1) / 2 + (size_t)j];
    // The diagonal cell pairs level j with itself, so its level_a_record is the record of level j.
    const DomainLevel *lv = dc.level_a_record;
    // A level whose variance is missing shows no covariance: one without a
    // mean (no observation with a value) has no variance either.  One whose
    // variance lies outside the range of numbers keeps those that lie
    // within.
    blank[j] = !dc.cov || is_missing_value(dc.cov[i]);
    if (!lv || without_variance(lv->stats[i])) {
      blank[j] = 1;
      // Written into the shared cells, not into the copies in values, so it outlasts this table.
      if (dc.cov) dc.cov[i] = missing_std();
    }
  }
  const VarDescriptor *v = ctx->continuous_vars[i].descriptor;
  HostStringHandle table_label =
      v->label_length ? host_message_format_string(625, 3031, (int32_t)v->name_length, v->name, (int32_t)v->label_length,
                                                   v->label, plain)
                      : host_message_format_string(625, 3029, (int32_t)v->name_length, v->name, plain);
  HostObject *&t = ctx->domain_mean_cov_table;
  {
    Args a;
    a.text(ARGKEY_PACKAGE, "pex").text(ARGKEY_CLASS, "data").object(ARGKEY_NEW_OBJECT, nullptr).opt(ARGKEY_K148, -1);
    a.str(ARGKEY_NAME, hs("DomainMeanCov"));
    a.str(ARGKEY_ALT_LABEL, host_message_format_string(625, 3039, (int32_t)v->name_length, v->name));
    a.str(ARGKEY_LABEL, table_label);
    if (!call(ctx, ctx->output_manager, manager_create_table, a)) return false;
    t = a.a[2].value.obj;
    Args b;
    b.str(ARGKEY_ATTR_NAME, hs("TableLabel")).str(ARGKEY_VALUE, table_label);
    if (!call(ctx, t, table_set_attribute, b)) return false;
  }
  // Twenty characters and the terminator that host_snprintf writes.
  char levels_cell[21];
  memset(levels_cell, ' ', sizeof levels_cell);
  auto chars_col = [&](const char *name, int32_t lab, int32_t length, const void *cell) {
    Args a;
    a.opt(ARGKEY_CELL_TYPE, 6).str(ARGKEY_NAME, hs(name)).str(ARGKEY_LABEL, label(lab));
    a.opt(ARGKEY_CHAR_LENGTH, length).cell(cell);
    return call(ctx, t, table_define_column, a);
  };
  // The number of digits is taken from L + 1, so it is never too small: 8 levels give 1 digit and
  // 9 already give 2. The column then has room for "Cov" and the largest level number.
  const int32_t digits = (int32_t)floor(log10((double)L + 1)) + 1;
  if (!chars_col("Levels", 3033, 3 + (digits > 1 ? digits : 1), levels_cell)) return false;
  if (!chars_col("DomainLabel", 3064, ctx->domain_label_lengths[d], ctx->domain_labels[d])) return false;
  for (int32_t j = 0; j < ctx->domain_effect_var_counts[d]; ++j) {
    ClassVarEntry *e = &ctx->class_vars[domain_var_entry(ctx, d, j)];
    VarDescriptor *dv = e->descriptor;
    HostStringHandle name = host_make_string(dv->name, dv->name_length);
    HostStringHandle lab = dv->label_length ? host_make_string(dv->label, dv->label_length) : name;
    HostStringHandle head = ctx->var_header == 2                         ? lab
                            : ctx->var_header == 3 && dv->label_length ? host_format_string("%k (%k)", 7, name, lab)
                                                                       : name;
    Args a;
    if (dv->var_type == VAR_TYPE_NUMERIC) {
      a.str(ARGKEY_TEMPLATE, hs("DomainVar")).variable(dv).str(ARGKEY_LABEL, lab);
      if (!e->formatted) a.opt(ARGKEY_WIDTH, e->formatted_width).opt(ARGKEY_DECIMALS, 99);
      a.cell(&e->raw_value);
    } else {
      a.opt(ARGKEY_CELL_TYPE, 6).str(ARGKEY_NAME, name).str(ARGKEY_LABEL, lab).str(ARGKEY_TEMPLATE, hs("DomainVar"));
      a.cell(e->value_buffer).opt(ARGKEY_CHAR_LENGTH, e->formatted_width);
    }
    a.attr("HeaderText", head);
    if (!call(ctx, t, table_define_column, a)) return false;
  }
  if (!chars_col("VarName", 3065, c.NW, c.name)) return false;
  // The label is written once before the rows, since one table covers one variable; the name cell
  // was already filled by print_domain_tables.
  if (c.LW > 0) {
    memset(c.label, ' ', (size_t)c.LW);
    if (v->label_length) memcpy(c.label, v->label, (size_t)(v->label_length < c.LW ? v->label_length : c.LW));
    if (!chars_col("VarLabel", 3066, c.LW, c.label)) return false;
  }
  // Each column is headed like its row: Cov1, Cov2, ...
  for (int32_t j = 0; j < L; ++j) {
    // Levels left out get no column, but rowc keeps a place for each level and the names keep the
    // full numbering: without level 2 the columns are Cov1 and Cov3.
    if (!ctx->domain_levels[d][j].in_comparisons) continue;
    char name[32];
    host_snprintf(name, sizeof name, "Cov%d", j + 1);
    Args a;
    a.opt(ARGKEY_CELL_TYPE, 5).str(ARGKEY_NAME, hs(name)).str(ARGKEY_LABEL, hs(name)).str(ARGKEY_TEMPLATE, hs("Cov"));
    a.cell(&rowc[j]);
    if (!call(ctx, t, table_define_column, a)) return false;
  }
  if (!bind_table(ctx, t, "DomainMeanCov")) return false;
  for (int32_t j = 0; j < L; ++j) {
    const DomainLevel &lv = ctx->domain_levels[d][j];
    if (!lv.in_comparisons) continue;
    set_domain_var_cells(ctx, d, lv.level_key);
    memset(levels_cell, ' ', 20);
    host_snprintf(levels_cell, 21, "Cov%d", j + 1);
    // Overwrites the terminator and what follows with blanks, as the column shows a fixed number
    // of characters.
    for (size_t q = strlen(levels_cell); q < 20; ++q) levels_cell[q] = ' ';
    for (int32_t k = 0; k < L; ++k) {
      // The full matrix is read out of the lower triangle by ordering the two indexes: row 0,
      // column 2 has lo = 0, hi = 2 and so n = 3, the same cell as row 2, column 0.
      const size_t lo = (size_t)(k < j ? k : j), hi = (size_t)(k < j ? j : k), n = hi * (hi + 1) / 2 + lo;
      const double x = values[n];
      // Both levels have to be usable, as either one without a variance empties the whole row and
      // column. The range bits are passed on only where the range alone emptied a cell that the
      // table shows.
      if (blank[k] || blank[j] || special(x)) {
        rowc[k] = missing_std();
        // (A column of a level left out of the table shows nothing.)
        if (!blank[k] && !blank[j] && ctx->domain_levels[d][k].in_comparisons) *shown_range |= range[n];
      } else {
        rowc[k] = x;
      }
    }
    if (!call0(ctx, t, table_add_row)) return false;
  }
  return close_table(ctx, &t);
}

// The DomainDiffs table of continuous variable i in request d; the
// DODA_OVERFLOW_DIFF_VAR bit to *range where the sums of a variance of a
// difference overflowed.
bool diffs_table(ProcContext *ctx, Pool &pool, int32_t d, int32_t i, Cells &c, HostStringHandle plain,
                 int32_t *range) {
  // Flags of the request: 0 and 1 ask for one-sided lower and upper limits, 2 for two-sided ones,
  // 5 for Bonferroni columns. Flags 3 and 4, the covariance table and the differences themselves,
  // are read in print_domain_tables.
  const uint8_t *o = ctx->domain_diff_options[d];
  const bool lower = o[0], upper = o[1], two = o[2], bon = o[5];
  const int32_t k = ctx->domain_comparisons[d];
  const VarDescriptor *v = ctx->continuous_vars[i].descriptor;
  const int32_t nv = ctx->domain_effect_var_counts[d];
  // Level-a and level-b cells of every domain variable.
  int32_t widest = 1;
  // Text cells are all given the width of the widest variable, so that a cell is found by its
  // number alone. Starting at 1 keeps the size above 0.
  for (int32_t j = 0; j < nv; ++j) {
    const ClassVarEntry *e = &ctx->class_vars[domain_var_entry(ctx, d, j)];
    if (e->formatted_width > widest) widest = e->formatted_width;
  }
  // A row names two levels at once, so the single cell in each class entry is not enough; every
  // variable has a pair here, level a at 2 j and level b at 2 j + 1.
  double *num = nv ? static_cast<double *>(pool.get(sizeof(double) * 2 * (size_t)nv, 0)) : nullptr;
  char *txt = nv ? static_cast<char *>(pool.get((size_t)widest * 2 * (size_t)nv, ' ')) : nullptr;
  // Without domain variables both pointers are null on purpose, so null is a failure only when nv
  // is not 0.
  if (nv && (!num || !txt)) return false;
  HostStringHandle table_label =
      v->label_length ? host_message_format_string(625, 4028, (int32_t)v->name_length, v->name, (int32_t)v->label_length,
                                                   v->label, plain)
                      : host_message_format_string(625, 3028, (int32_t)v->name_length, v->name, plain);
  HostObject *&t = ctx->domain_diffs_table;
  {
    Args a;
    a.text(ARGKEY_PACKAGE, "pex").text(ARGKEY_CLASS, "data").object(ARGKEY_NEW_OBJECT, nullptr).opt(ARGKEY_K148, -1);
    a.str(ARGKEY_NAME, hs("DomainDiffs"));
    a.str(ARGKEY_ALT_LABEL, host_message_format_string(625, 3038, (int32_t)v->name_length, v->name));
    a.str(ARGKEY_LABEL, table_label);
    if (!call(ctx, ctx->output_manager, manager_create_table, a)) return false;
    t = a.a[2].value.obj;
    Args b;
    b.str(ARGKEY_ATTR_NAME, hs("TableLabel")).str(ARGKEY_VALUE, table_label);
    if (!call(ctx, t, table_set_attribute, b) || !set_confidence(ctx, t)) return false;
  }
  auto chars_col = [&](const char *name, int32_t lab, int32_t length, const void *cell) {
    Args a;
    a.opt(ARGKEY_CELL_TYPE, 6).str(ARGKEY_NAME, hs(name)).str(ARGKEY_LABEL, label(lab));
    a.opt(ARGKEY_CHAR_LENGTH, length).cell(cell);
    return call(ctx, t, table_define_column, a);
  };
  if (!chars_col("DomainLabel", 3064, ctx->domain_label_lengths[d], ctx->domain_labels[d])) return false;
  if (!chars_col("VarName", 3065, c.NW, c.name)) return false;
  for (int32_t j = 0; j < nv; ++j) {
    ClassVarEntry *e = &ctx->class_vars[domain_var_entry(ctx, d, j)];
    VarDescriptor *dv = e->descriptor;
    HostStringHandle n = host_make_string(dv->name, dv->name_length);
    HostStringHandle tl = dv->label_length ? host_make_string(dv->label, dv->label_length) : n;
    // Level b's column takes the variable's name with "_" in front, which keeps the two columns of
    // one variable apart.
    HostStringHandle bname = host_format_string("_%*s", 4, (int)dv->name_length, dv->name);
    HostStringHandle blabel = dv->label_length ? host_format_string("-%*s", 4, (int)dv->label_length, dv->label)
                                               : host_format_string("-%*s", 4, (int)dv->name_length, dv->name);
    HostStringHandle ha, hb;
    if (ctx->var_header == 2) {
      ha = tl;
      hb = blabel;
    } else if (ctx->var_header == 3) {
      // Level b follows the rule of level a with a "-" before the name.
      ha = dv->label_length ? host_format_string("%k (%k)", 7, n, tl) : n;
      hb = dv->label_length ? host_format_string("-%*s (%k)", 9, (int)dv->name_length, dv->name, tl)
                            : host_format_string("-%*s", 4, (int)dv->name_length, dv->name);
    } else {
      ha = n;
      hb = host_format_string("-%*s", 4, (int)dv->name_length, dv->name);
    }
    for (int side = 0; side < 2; ++side) {
      Args a;
      // With widest = 8, level b of the second variable (j = 1, side = 1) starts at character 24.
      void *cell = dv->var_type == VAR_TYPE_NUMERIC ? (void *)&num[2 * j + side] : (void *)&txt[(2 * j + side) * widest];
      if (dv->var_type == VAR_TYPE_NUMERIC) {
        a.str(ARGKEY_TEMPLATE, hs(side ? "_DomainVar" : "DomainVar")).variable(dv);
        if (side) a.str(ARGKEY_NAME, bname);
        a.str(ARGKEY_LABEL, side ? blabel : tl);
        if (!e->formatted) a.opt(ARGKEY_WIDTH, e->formatted_width).opt(ARGKEY_DECIMALS, 99);
        a.cell(cell);
      } else {
        a.opt(ARGKEY_CELL_TYPE, 6).str(ARGKEY_NAME, side ? bname : n).str(ARGKEY_LABEL, side ? blabel : tl);
        a.str(ARGKEY_TEMPLATE, hs(side ? "_DomainVar" : "DomainVar")).cell(cell).opt(ARGKEY_CHAR_LENGTH, e->formatted_width);
      }
      a.attr("HeaderText", side ? hb : ha);
      if (!call(ctx, t, table_define_column, a)) return false;
    }
  }
  // The columns below are tied to these locals, so they must live until close_table. The loop over
  // pairs assigns to them directly, and table_add_row takes what they hold then.
  double diff = 0, se = 0, df = 0, tv = 0, pv = 0, adjp = 0, lo = 0, up = 0, alo = 0, aup = 0;
  bool negative = false;  // some difference's variance below 0
  auto dbl_col = [&](const char *name, int32_t lab, double *cell) {
    Args a;
    a.opt(ARGKEY_CELL_TYPE, 5).str(ARGKEY_NAME, hs(name)).str(ARGKEY_LABEL, label(lab)).cell(cell);
    return call(ctx, t, table_define_column, a);
  };
  if (!dbl_col("DiffEst", 3068, &diff) || !dbl_col("StdErr", 3078, &se) || !dbl_col("DF", 3079, &df) ||
      !dbl_col("tValue", 4200, &tv) || !dbl_col("Probt", 4202, &pv))
    return false;
  if (bon && (!chars_col("Adjustment", 3085, 10, c.bonferroni) || !dbl_col("Adjp", 3087, &adjp))) return false;
  if (lower && (!dbl_col("L1SideCL", 3089, &lo) || (bon && !dbl_col("AdjL1SideCL", 6000, &alo)))) return false;
  if (upper && (!dbl_col("U1SideCL", 3083, &up) || (bon && !dbl_col("AdjU1SideCL", 6002, &aup)))) return false;
  if (two && (!dbl_col("Lower", 3080, &lo) || !dbl_col("Upper", 3082, &up))) return false;
  if (two && bon && (!dbl_col("AdjLower", 6004, &alo) || !dbl_col("AdjUpper", 6006, &aup))) return false;
  if (!bind_table(ctx, t, "DomainDiffs")) return false;
  const int32_t L = ctx->domain_level_counts[d];
  const DomainCovCell *cells = ctx->domain_cov_cells[d];
  const int64_t ncells = (int64_t)L * (L + 1) / 2;
  // Searches by the level numbers stored in the cells, not by a computed place, and gives null
  // when the request has no cells or the pair is not there.
  auto find_cell = [&](int32_t a, int32_t b) -> const DomainCovCell * {
    for (int64_t n = 0; cells && n < ncells; ++n)
      if (cells[n].level_a == a && cells[n].level_b == b) return &cells[n];
    return nullptr;
  };
  // The error rate is shared among the comparisons: alpha 0.05 and 10 comparisons give 0.005 for
  // each adjusted limit. Without a count it stays alpha, which also avoids dividing by 0.
  const double alpha = ctx->alpha, ak = k > 0 ? alpha / k : alpha;
  // Each unordered pair is taken once, with a before b, so 4 levels give at most 6 rows; the
  // difference is level a minus level b.
  for (int32_t a = 0; a + 1 < L; ++a)
    for (int32_t b = a + 1; b < L; ++b) {
      const DomainCovCell *cab = find_cell(a, b), *caa = find_cell(a, a), *cbb = find_cell(b, b);
      if (!cab || !caa || !cbb) continue;
      const DomainLevel *A = cab->level_a_record, *B = cab->level_b_record;
      if (!A->in_comparisons || !B->in_comparisons) continue;
      for (int side = 0; side < 2; ++side) {
        const DomainLevel *lv = side ? B : A;
        for (int32_t j = 0; j < nv; ++j) {
          const int32_t entry = domain_var_entry(ctx, d, j);
          const ClassVarEntry *e = &ctx->class_vars[entry];
          const int32_t li = lv->level_key[ctx->domaxing[d]->key_position[entry] - 1];
          if (li < 1 || li > e->level_count) continue;
          if (e->descriptor->var_type == VAR_TYPE_NUMERIC && e->raw_values) {
            num[2 * j + side] = e->raw_values[li - 1];
          } else if (e->level_texts) {
            char *cell = &txt[(2 * j + side) * widest];
            // Blanked to the full width first, because a variable narrower than the widest fills
            // only the start of its cell.
            memset(cell, ' ', (size_t)widest);
            memcpy(cell, e->level_texts + (int64_t)(li - 1) * e->formatted_width, (size_t)e->formatted_width);
          }
        }
      }
      df = A->stats[i]->slot[DODA_DF];
      diff = mean_difference(A->stats[i], B->stats[i]);
      if (special(diff)) df = missing_std();
      // The variance of the difference at the power of 2 of the smallest of
      // the three (an even one: its root is the standard error times 2^(k/2)),
      // so that small values keep it.
      int32_t k2 = std::min(cov_scale(*cab, i), std::min(cov_scale(*caa, i), cov_scale(*cbb, i)));
      // Clearing the lowest bit rounds down to an even power, for negative values too: 5 becomes 4
      // and -3 becomes -4. The power is then at or below all three, so the covariances are shifted
      // down or not at all.
      k2 -= k2 & 1;
      const double va = cov_at(*caa, i, k2), vb = cov_at(*cbb, i, k2), cv = cov_at(*cab, i, k2);
      double var;
      // On 0 degrees of freedom only the variance goes missing, so DF still shows the 0; in the
      // branch below DF goes missing with it.
      if (!special(diff) && (df == 0 || B->stats[i]->slot[DODA_DF] == 0)) {
        var = missing_std();  // none on 0 degrees of freedom
      } else if (special(diff) || special(va) || special(vb) || special(cv) || va < 0 || vb < 0) {
        df = var = missing_std();
      } else {
        // With variances 4 and 9 and covariance 2 this gives 9, a standard error of 3.
        var = ((va + vb) - cv) - cv;
      }
      // A difference of a level with itself in all but rounding has variance 0.
      if (!special(var) && fabs(var) <= difference_noise(va, vb)) var = 0;
      // Below 0 beyond rounding (replicates that lack a level: the three
      // come from different replicates): missing, and said.
      negative = negative || (!special(var) && var < 0);
      // Sums that overflowed the range of numbers: say so.
      const double formed[] = {va, vb, cv, var};
      if (!special(diff))
        for (double x : formed)
          if (special(x) && !is_missing_value(x)) *range |= DODA_OVERFLOW_DIFF_VAR;
      // Takes the scaling back out through the root: at k2 = 4 a variance of 2.25 is held as 36,
      // its root 6 is multiplied by 2^-2, and the standard error is 1.5.
      se = special(var) || var < 0 ? missing_std() : at_scale(sqrt(var), -k2 / 2);
      // A standard error of 0 gives a missing t, and with it a missing p-value, instead of a
      // division by 0.
      tv = special(diff) || special(se) || !(se > 0) ? missing_std() : diff / se;
      pv = missing_std();
      if (!special(df) && !special(tv) && df > 0) t_two_sided_p(&pv, tv, df);
      // The Bonferroni value is k times p, held to at most 1: with k = 10, p = 0.03 gives 0.3 and
      // p = 0.2 gives 1. A missing p stays missing.
      adjp = special(pv) ? pv : (k * pv < 1 ? k * pv : 1);
      if (two) {
        // With alpha 0.05 these are the 0.975 and 0.025 quantiles. No test for missing input is
        // needed here, since t_confidence_limit gives a missing limit when df, diff or se is
        // missing.
        up = t_confidence_limit(1 - alpha / 2, df, diff, se);
        lo = t_confidence_limit(alpha / 2, df, diff, se);
        aup = t_confidence_limit(1 - ak / 2, df, diff, se);
        alo = t_confidence_limit(ak / 2, df, diff, se);
      }
      if (upper) {
        // A one-sided limit spends the whole of alpha on its side, so 0.05 uses the 0.95 quantile.
        up = t_confidence_limit(1 - alpha, df, diff, se);
        aup = t_confidence_limit(1 - ak, df, diff, se);
      }
      if (lower) {
        lo = t_confidence_limit(alpha, df, diff, se);
        alo = t_confidence_limit(ak, df, diff, se);
      }
      if (!call0(ctx, t, table_add_row)) return false;
    }
  // Said once per table, after the rows are written, and ctx->rc is raised to a warning without
  // lowering a graver code.
  if (negative) {
    host_issue_message(625, 4019, (int32_t)v->name_length, v->name, ctx->domain_label_lengths[d], ctx->domain_labels[d]);
    ctx->rc = ctx->rc > RC_WARNING ? ctx->rc : RC_WARNING;
  }
  return close_table(ctx, &t);
}

}  // namespace

extern "C" {

void print_domain(ProcContext *ctx) { print_domain_tables(ctx); }

// Allocates the shared cells once and then runs the requests one after another. Leaving the loop
// by break, not by return, makes sure that the last group is released.
void print_domain_tables(ProcContext *ctx) {
  Pool pool(ctx);
  if (!pool.pool) return;
  Cells c;
  c.row = static_cast<double *>(pool.get(sizeof(double) * DODA_CODE_COUNT, 0));
  if (!c.row) return;
  variable_text_widths(ctx, true, &c.NW, &c.LW);
  c.W = ctx->categorical_width;
  c.name = static_cast<char *>(pool.get((size_t)(c.NW > 0 ? c.NW : 1), ' '));
  c.level = ctx->categorical_count ? static_cast<char *>(pool.get((size_t)(c.W > 0 ? c.W : 1), ' ')) : nullptr;
  c.label = c.LW ? static_cast<char *>(pool.get((size_t)c.LW, ' ')) : nullptr;
  c.bonferroni = static_cast<char *>(pool.get(10, ' '));
  if (ctx->rc > RC_WARNING) return;
  // Ten characters with no terminator, exactly the width of the Adjustment column.
  memcpy(c.bonferroni, "Bonferroni", 10);
  for (int32_t d = 0; d < ctx->domain_count && ctx->rc <= RC_WARNING; ++d) {
    HostStringHandle label_name = host_format_string("%*s", 3, (int)ctx->domain_label_lengths[d], ctx->domain_labels[d]);
    HostStringHandle plain = host_format_string("%*s", 3, (int)ctx->domain_name_lengths[d], ctx->domain_names[d]);
    HostStringHandle table_label = host_message_format_string(625, 3081, plain);
    HostStringHandle group_label =
        host_message_format_string(625, 3063, ctx->domain_name_lengths[d], ctx->domain_names[d]);
    if (!open_group(ctx, "DomainAnalysis", group_label)) break;
    const uint8_t *o = ctx->domain_diff_options[d];
    const int32_t k = ctx->domain_comparisons[d];
    // Differences were asked for but there is nothing to compare: this is said, and the test of k
    // further down leaves the differences table out.
    if (o[4] && k == 0) host_issue_message(625, 4016, ctx->domain_label_lengths[d], ctx->domain_labels[d]);
    const bool quantiles = ctx->quantile.quantiles_requested && !ctx->plot_quantiles_only && ctx->continuous_count > 0;
    // Without statistic columns the group holds the quantile tables alone; the Domain, covariance
    // and difference tables are passed over.
    if (ctx->no_statistic_columns) {
      if (quantiles) print_domain_quantiles(ctx, d);
      continue;
    }
    if (!domain_table(ctx, d, c, table_label, label_name)) break;
    const bool diffs = o[4] && k != 0, cov = o[3];
    // Both tables are built from the covariance cells, so without these neither is tried.
    if ((diffs || cov) && ctx->continuous_count > 0 && ctx->domain_cov_cells[d]) {
      bool ok = true;
      for (int32_t i = 0; i < ctx->continuous_count && ok; ++i) {
        const VarDescriptor *v = ctx->continuous_vars[i].descriptor;
        fill_chars(c.name, c.NW, v->name, v->name_length);
        // What the two tables show missing for the range of numbers: said
        // once for the variable.
        int32_t range = 0;
        // The covariance table must come first, as it sets to missing the diagonal cells of levels
        // without a variance, which diffs_table then reads. Both add their bits to the same range,
        // so a problem met in each is reported once.
        if (cov) ok = mean_cov_table(ctx, pool, d, i, c, plain, &range);
        if (ok && diffs) ok = diffs_table(ctx, pool, d, i, c, plain, &range);
        if (ok && range) report_range_bits(ctx, v, (double)range, d);
      }
      if (!ok) break;
    }
    if (quantiles) print_domain_quantiles(ctx, d);
  }
  release_domain_group(ctx);
}

// Here one row is a domain level, and each statistic of each analysis column has a table column of
// its own. The columns are tied to slots in rows, which load_domain_level_statistics overwrites in
// place for each level.
void print_stacking_domain(ProcContext *ctx) {
  Pool pool(ctx);
  if (!pool.pool) return;
  const int32_t C = ctx->column_count, nkey = ctx->key_width;
  auto *flags = static_cast<uint8_t *>(pool.get((size_t)(nkey > 0 ? nkey : 1), 0));
  auto *key = static_cast<int32_t *>(pool.get(sizeof(int32_t) * (size_t)(nkey > 0 ? nkey : 1), 0));
  auto *rows = static_cast<DodaVector *>(pool.get(sizeof(DodaVector) * (size_t)(C > 0 ? C : 1), 0));
  char *one_blank = static_cast<char *>(pool.get(1, ' '));
  if (!flags || !key || !rows || !one_blank) return;
  bool G = false;
  // If any analysis variable has a label, each one gets a Label_ column, so the layout does not
  // depend on which of them are labelled; those without show the single blank.
  for (int32_t i = 0; i < ctx->continuous_count; ++i) G = G || ctx->continuous_vars[i].descriptor->label_length > 0;
  for (int32_t v = 0; v < ctx->categorical_count; ++v) G = G || ctx->categorical_vars[v].descriptor->label_length > 0;
  for (int32_t d = 0; d < ctx->domain_count && ctx->rc <= RC_WARNING; ++d) {
    HostStringHandle plain = host_format_string("%*s", 3, (int)ctx->domain_name_lengths[d], ctx->domain_names[d]);
    HostStringHandle table_label = host_message_format_string(625, 3081, plain);
    HostStringHandle group_label =
        host_message_format_string(625, 3063, ctx->domain_name_lengths[d], ctx->domain_names[d]);
    if (!open_group(ctx, "DomainAnalysis", group_label)) break;
    HostObject *&t = ctx->domain_table;
    {
      Args a;
      a.text(ARGKEY_PACKAGE, "pex").text(ARGKEY_CLASS, "data").object(ARGKEY_NEW_OBJECT, nullptr).opt(ARGKEY_K148, -1);
      a.str(ARGKEY_NAME, hs("Domain")).str(ARGKEY_ALT_LABEL, host_message_string(625, 910)).str(ARGKEY_LABEL, table_label);
      if (!call(ctx, ctx->output_manager, manager_create_table, a)) break;
      t = a.a[2].value.obj;
      Args b;
      b.str(ARGKEY_ATTR_NAME, hs("TableLabel")).str(ARGKEY_VALUE, table_label);
      if (!call(ctx, t, table_set_attribute, b) || !set_confidence(ctx, t)) break;
      Args e;
      e.opt(ARGKEY_CELL_TYPE, 6).str(ARGKEY_NAME, hs("DomainLabel")).str(ARGKEY_LABEL, label(3064));
      e.opt(ARGKEY_CHAR_LENGTH, ctx->domain_label_lengths[d]).cell(ctx->domain_labels[d]);
      if (!call(ctx, t, table_define_column, e)) break;
    }
    if (!define_domain_var_columns(ctx, t, d, false)) break;
    bool ok = true;
    auto statistic_columns = [&](HostStringHandle name, HostStringHandle lab, DodaVector *vec, bool missing_level,
                                 bool own_labels, bool skip_quantiles) {
      for (int32_t i = 0; i < ctx->doda_keyword_count; ++i) {
        const int32_t code = ctx->doda_codes[i];
        if (!valid_code(code) || (skip_quantiles && skipped_code(code))) continue;
        const char *chars;
        int32_t length;
        if (!statistic_name(ctx, code, &chars, &length)) return false;
        HostStringHandle stat = host_make_string(chars, length);
        HostStringHandle column_label = own_labels && code == DODA_STDERR ? host_message_format_string(625, 4006, lab)
                                        : own_labels && code == DODA_STDDEV
                                            ? host_message_format_string(625, 4008, lab)
                                            : host_message_format_string(625, 3060, length, chars, lab);
        int32_t slot = code;
        // The counts of a missing level change places by tying the column to the other slot. In
        // domain_table the values are swapped row by row, but here a column belongs to one level
        // for the whole table, so once is enough.
        if (missing_level && code == DODA_NOBS) slot = DODA_NMISS;
        else if (missing_level && code == DODA_NMISS) slot = DODA_NOBS;
        Args a;
        a.opt(ARGKEY_CELL_TYPE, 5).str(ARGKEY_NAME, host_format_string("%k_%k", 5, name, stat));
        a.str(ARGKEY_TEMPLATE, stat).str(ARGKEY_LABEL, column_label).cell(&vec->slot[slot]);
        if (!call(ctx, t, table_define_column, a)) return false;
      }
      return true;
    };
    for (int32_t i = 0; i < ctx->continuous_count && ok; ++i) {
      VarDescriptor *v = ctx->continuous_vars[i].descriptor;
      HostStringHandle name = host_make_string(v->name, v->name_length);
      HostStringHandle lab = v->label_length ? host_make_string(v->label, v->label_length) : name;
      Args a;
      a.opt(ARGKEY_CELL_TYPE, 6).str(ARGKEY_NAME, name).str(ARGKEY_LABEL, lab).str(ARGKEY_TEMPLATE, hs("VarName"));
      // Tied straight to the name in the descriptor, as it is the same in each row.
      a.opt(ARGKEY_CHAR_LENGTH, v->name_length).cell(v->name);
      ok = call(ctx, t, table_define_column, a);
      if (ok && G) {
        Args b;
        b.opt(ARGKEY_CELL_TYPE, 6).str(ARGKEY_NAME, host_format_string("Label_%*s", 9, (int)v->name_length, v->name));
        b.str(ARGKEY_LABEL, host_message_format_string(625, 3000, lab)).str(ARGKEY_TEMPLATE, hs("Label"));
        if (v->label_length)
          b.opt(ARGKEY_CHAR_LENGTH, v->label_length).cell(v->label);
        else
          b.opt(ARGKEY_CHAR_LENGTH, 1).cell(one_blank);
        ok = call(ctx, t, table_define_column, b);
      }
      // Continuous variable i uses vector i, so the continuous variables have to come first in the
      // order of the analysis columns.
      ok = ok && statistic_columns(name, lab, &rows[i], false, true, true);
    }
    for (int32_t v = 0; v < ctx->categorical_count && ok; ++v) {
      CategoricalVar &cv = ctx->categorical_vars[v];
      ClassVarEntry *e = &ctx->class_vars[cv.class_index];
      VarDescriptor *dv = cv.descriptor;
      // This crossing belongs to the variable alone and not to the request, so the columns cover
      // its levels in the whole data, even those that a domain level lacks.
      CrossingDesc *x = ctx->catvar_crossings[v];
      const int32_t p = x->key_position[cv.class_index] - 1;
      memset(ctx->key_flags, 0, (size_t)nkey);
      ctx->key_flags[p] = 1;
      int32_t end = 0, st = engine_select(ctx->summary_engine, x->crossing_id, ctx->key_flags, nullptr);
      if (engine_failed(ctx, st)) {
        ok = false;
        break;
      }
      for (st = engine_walk(ctx->summary_engine, x->crossing_id, 1, &end, ctx->cell_key, nullptr); st >= 0 && !end && ok;
           st = engine_walk(ctx->summary_engine, x->crossing_id, 0, &end, ctx->cell_key, nullptr)) {
        const int32_t l = ctx->cell_key[p];
        if (l < 1 || l > cv.level_count) continue;
        const int32_t m = level_text(ctx, e, l);
        // Name, equals sign and level text: for "SEX=F" that is 3 + 1 + 1 = 5, with one more
        // character allocated for the terminator.
        const int32_t width = m + dv->name_length + 1;
        // Each level needs its own buffer, because the column keeps pointing at it while
        // value_buffer is overwritten by the next level's text.
        char *text = static_cast<char *>(pool.get((size_t)width + 1, ' '));
        if (!text) {
          ok = false;
          break;
        }
        host_snprintf(text, width + 1, "%*s=%*s", (int)dv->name_length, dv->name, (int)m, e->value_buffer);
        HostStringHandle name = host_make_string(text, width);
        HostStringHandle lab = dv->label_length ? host_format_string("%*s=%*s", 7, (int)dv->label_length, dv->label,
                                                                     (int)m, e->value_buffer)
                                                : name;
        Args a;
        a.opt(ARGKEY_CELL_TYPE, 6).str(ARGKEY_NAME, name).str(ARGKEY_LABEL, lab).str(ARGKEY_TEMPLATE, hs("VarName"));
        a.opt(ARGKEY_CHAR_LENGTH, width).cell(text);
        ok = call(ctx, t, table_define_column, a);
        if (ok && G) {
          Args b;
          b.opt(ARGKEY_CELL_TYPE, 6).str(ARGKEY_NAME, host_format_string("Label_%k", 8, name));
          b.str(ARGKEY_LABEL, host_message_format_string(625, 3001, lab)).str(ARGKEY_TEMPLATE, hs("Label"));
          // The variable's label appears only in the Label_ column of its first level; the columns
          // of later levels show a blank.
          if (l == 1 && dv->label_length)
            b.opt(ARGKEY_CHAR_LENGTH, dv->label_length).cell(dv->label);
          else
            b.opt(ARGKEY_CHAR_LENGTH, 1).cell(one_blank);
          ok = call(ctx, t, table_define_column, b);
        }
        ok = ok && statistic_columns(name, lab, &rows[cv.first_column + l - 1], is_missing_level(e, l), false, false);
      }
      // The walk's status is judged only if the columns went well.
      if (ok && engine_failed(ctx, st)) ok = false;
      ctx->key_flags[p] = 0;
    }
    if (!ok || !bind_table(ctx, t, "StackingDomain")) break;
    // Rows: one per cell of the request's crossing.
    CrossingDesc *X = ctx->domaxing[d];
    // Flags the request's domain variables, so that the walk visits one cell per combination of
    // their levels. It uses flags and key from the pool and leaves ctx->key_flags and
    // ctx->cell_key alone.
    memset(flags, 0, (size_t)nkey);
    for (int32_t j = 0; j < ctx->domain_effect_var_counts[d]; ++j)
      flags[X->key_position[domain_var_entry(ctx, d, j)] - 1] = 1;
    int32_t count = 0, end = 0, st = engine_select(ctx->summary_engine, X->crossing_id, flags, &count);
    if (engine_failed(ctx, st)) break;
    for (st = engine_walk(ctx->summary_engine, X->crossing_id, 1, &end, key, nullptr); st >= 0 && !end;
         st = engine_walk(ctx->summary_engine, X->crossing_id, 0, &end, key, nullptr)) {
      set_domain_var_cells(ctx, d, key);
      ctx->rc = int_max(ctx->rc, load_domain_level_statistics(ctx, key, d, rows));
      // Leaves the walk only; the test after the loop sees the same code and ends the requests.
      if (ctx->rc > RC_WARNING) break;
      if (!call0(ctx, t, table_add_row)) break;
    }
    if (ctx->rc > RC_WARNING || engine_failed(ctx, st)) break;
    single_unit_note(ctx, d, ctx->domain_labels[d], ctx->domain_label_lengths[d]);
    if (!close_table(ctx, &t)) break;
  }
  ctx->domain_table = nullptr;
  release_domain_group(ctx);
}

// Finds the level by comparing the whole key, key_width numbers, so positions outside the request
// must hold the same values in both keys. The copy goes into the caller's vectors, whose addresses
// the columns hold, and rows must have room for column_count of them.
int32_t load_domain_level_statistics(ProcContext *ctx, const int32_t *key, int32_t d, DodaVector *rows) {
  const int32_t L = ctx->domain_level_counts[d];
  if (L <= 0) return ctx->rc;
  for (int32_t l = 0; l < L; ++l) {
    const DomainLevel &lev = ctx->domain_levels[d][l];
    if (memcmp(lev.level_key, key, sizeof(int32_t) * (size_t)ctx->key_width) != 0) continue;
    for (int32_t j = 0; j < ctx->column_count; ++j) memcpy(&rows[j], lev.stats[j], sizeof(DodaVector));
    return ctx->rc;
  }
  // A cell that the engine walked but that matches no stored level is an error: the code is
  // raised, which makes the caller stop before it adds a row with the previous level's figures.
  host_issue_message(625, 2152);
  return ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
}

}  // extern "C"
