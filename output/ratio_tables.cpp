// The Ratio tables (one per RATIO statement) and the DomainRatio tables (one
// per DOMAIN request and RATIO statement), with the confidence limits of each
// pair confined to the statement's bounds.
#include <string.h>

#include "estimate/doda_vector.h"
#include "output/output_builders.h"
#include "frame/missing_values.h"
#include "output/table_calls.h"
#include "design/design_context.h"

using namespace orv_output;

extern "C" {
// Prints the ratio tables, for the whole sample and for each domain request, from the pairs that
// each_shown_pair selects. Each table is built in two passes over the same pairs.
// count_truncations first finds which confidence limits the bounds cut, since ratio_columns and
// bind_ratio use the counts to decide on asterisk columns and the note. The second pass loads each
// pair into the statement's row cells, cuts its limits again and adds the row. The columns are
// bound to those shared cells, so only one pair can be loaded at a time.
bool define_domain_var_columns(ProcContext *ctx, HostObject *t, int32_t d, bool header);
void set_domain_var_cells(ProcContext *ctx, int32_t d, const int32_t *key);
}

namespace {

// True for an ordinary number. A bound or limit holding a special value counts as absent, and
// comparisons with it are skipped.
inline bool present(double x) { return !is_special_value(x); }

// Indexes both the statement's truncations and the flags array of a row. The order is that of the
// flag parameters of truncate_ratio_limits.
enum { FLAG_LOWER, FLAG_L1, FLAG_UPPER, FLAG_U1 };

// The statement's cells for the row of a pair.
void load_pair(RatioStatement *s, const RatioPair *p) {
  // Copies without padding: bytes of the cell beyond the given length keep their content. A null
  // cell, a null text or a zero length copies nothing.
  auto copy = [](char *cell, const char *from, int32_t length) {
    if (cell && from && length > 0) memcpy(cell, from, (size_t)length);
  };
  copy(s->work_text[0], p->num_name, p->num_name_len);
  copy(s->work_text[1], p->num_label, p->num_label_len);
  copy(s->work_text[2], p->den_name, p->den_name_len);
  copy(s->work_text[3], p->den_label, p->den_label_len);
  copy(s->work_text[4], p->num_level_text, p->num_level_width);
  copy(s->work_text[5], p->den_level_text, p->den_level_width);
  // The vector is copied because truncate_ratio_limits changes row_stats in place. The pair keeps
  // its uncut limits, so the counting pass and the row pass start from the same numbers.
  if (p->stats) memcpy(s->row_stats, p->stats, sizeof(DodaVector));
  s->unused_reps = p->missing_reps;
}

// Passed on as lower_to_zero: such a pair gets 0 as its lower bound when the statement gave none.
// One side of kind 2 is not enough.
inline bool both_levels(const RatioPair *p) { return p->num_kind == 2 && p->den_kind == 2; }

// Calls f(pair) for every pair that a table of statement i shows: the
// statement's own (d < 0) or the shown levels' copies of request d.
template <class F>
void each_shown_pair(ProcContext *ctx, int32_t i, int32_t d, F f) {
  // There is no early exit: f is called for all remaining pairs even after a failure, so callers
  // that add rows keep their own ok flag. Pairs come grouped by level, which
  // print_domain_ratio_table uses to set the domain cells once per level. The level passed to f is
  // -1 for the statement's own pairs.
  RatioStatement *s = &ctx->ratio_statements[i];
  if (d < 0) {
    for (int32_t q = 0; q < s->pair_count; ++q)
      if (s->pairs[q].active) f(&s->pairs[q], -1);
    return;
  }
  for (int32_t l = 0; l < ctx->domain_level_counts[d]; ++l) {
    const DomainLevel &lev = ctx->domain_levels[d][l];
    if (!lev.in_comparisons || !lev.ratio_pairs || !lev.ratio_pairs[i]) continue;
    for (int32_t q = 0; q < s->pair_count; ++q)
      if (lev.ratio_pairs[i][q].active) f(&lev.ratio_pairs[i][q], l);
  }
}

// The statement's cells and statistic columns of a Ratio or DomainRatio table.
bool ratio_columns(ProcContext *ctx, HostObject *t, RatioStatement *s, int32_t *flags) {
  auto chars = [&](const char *name, int32_t lab, int32_t length, const void *cell) {
    Args a;
    a.opt(ARGKEY_CELL_TYPE, 6).str(ARGKEY_NAME, hs(name)).str(ARGKEY_LABEL, label(lab));
    a.opt(ARGKEY_CHAR_LENGTH, length).cell(cell);
    return call(ctx, t, table_define_column, a);
  };
  // Widths and texts are numbered differently: the numerator label is work_width[2] with
  // work_text[1], and the denominator name is work_width[1] with work_text[2]. A zero width drops
  // a label or level column, while the two name columns are always defined.
  if (!chars("NumeratorName", 3020, s->work_width[0], s->work_text[0])) return false;
  if (s->work_width[2] && !chars("NumeratorLabel", 3022, s->work_width[2], s->work_text[1])) return false;
  if (s->work_width[4] && !chars("NumeratorLevel", 3024, s->work_width[4], s->work_text[4])) return false;
  if (!chars("DenominatorName", 3030, s->work_width[1], s->work_text[2])) return false;
  if (s->work_width[3] && !chars("DenominatorLabel", 3032, s->work_width[3], s->work_text[3])) return false;
  if (s->work_width[5] && !chars("DenominatorLevel", 3034, s->work_width[5], s->work_text[5])) return false;
  // The statistic columns are bound straight to the slots of row_stats, so whatever load_pair and
  // truncate_ratio_limits leave there is what the next row shows.
  double *V = s->row_stats->slot;
  int32_t defined = 0;
  // Columns follow the order of the requested keywords. Codes outside the switch are skipped and
  // do not count as defined.
  for (int32_t i = 0; i < ctx->doda_keyword_count; ++i) {
    const int32_t code = ctx->doda_codes[i];
    const char *rename = nullptr, *asterisk = nullptr;
    int32_t flag = -1, count = 0;
    switch (code) {
      case DODA_NOBS:
      case DODA_SUMWGT:
      case DODA_VAR:
      case DODA_STDERR:
      case DODA_T:
      case DODA_PROBT:
      case DODA_DF:
      case DODA_NCLU: break;
      case DODA_MEAN: rename = "Ratio"; break;
      case DODA_UPPERCLMEAN: rename = "UpperCL", asterisk = "UpperCLAsterisk", flag = FLAG_UPPER; break;
      // The slot of DODA_CLM holds the two-sided lower limit; its upper partner has a code of its
      // own, DODA_UPPERCLMEAN.
      case DODA_CLM: rename = "LowerCL", asterisk = "LowerCLAsterisk", flag = FLAG_LOWER; break;
      case DODA_LCLM: rename = "L1SideCL", asterisk = "L1SideCLAsterisk", flag = FLAG_L1; break;
      case DODA_UCLM: rename = "U1SideCL", asterisk = "U1SideCLAsterisk", flag = FLAG_U1; break;
      default: continue;
    }
    const char *dchars;
    int32_t dlength;
    if (!statistic_name(ctx, code, &dchars, &dlength)) return false;
    HostStringHandle name = rename ? hs(rename) : host_make_string(dchars, dlength);
    Args a;
    a.opt(ARGKEY_CELL_TYPE, 5).str(ARGKEY_NAME, name).str(ARGKEY_LABEL, name);
    if (code == DODA_NCLU) a.opt(ARGKEY_WIDTH, 8).opt(ARGKEY_DECIMALS, 99);
    a.cell(&V[code]);
    if (!call(ctx, t, table_define_column, a)) return false;
    ++defined;
    // Uses the counts of count_truncations, which must have run for this table. A limit that no
    // shown pair had cut gets no asterisk column.
    if (flag >= 0) count = s->truncations[flag];
    if (asterisk && count > 0) {
      Args b;
      b.opt(ARGKEY_CELL_TYPE, 3).str(ARGKEY_NAME, hs(asterisk)).cell(&flags[flag]);
      if (!call(ctx, t, table_define_column, b)) return false;
    }
  }
  if (ctx->var_method != VARMETHOD_TAYLOR && ctx->unused_reps) {
    Args a;
    a.opt(ARGKEY_CELL_TYPE, 4).str(ARGKEY_NAME, hs("UnusedReps")).str(ARGKEY_LABEL, label(3036)).cell(&s->unused_reps);
    if (!call(ctx, t, table_define_column, a)) return false;
    ++defined;
  }
  // With nothing defined above, the table falls back to the ratio and its standard error. An
  // UnusedReps column counts as defined and prevents the fallback.
  if (defined == 0) {
    Args a, b;
    a.opt(ARGKEY_CELL_TYPE, 5).str(ARGKEY_NAME, hs("Ratio")).str(ARGKEY_LABEL, hs("Ratio")).cell(&V[DODA_MEAN]);
    b.opt(ARGKEY_CELL_TYPE, 5).str(ARGKEY_NAME, hs("StdErr")).str(ARGKEY_LABEL, hs("StdErr")).cell(&V[DODA_STDERR]);
    if (!call(ctx, t, table_define_column, a) || !call(ctx, t, table_define_column, b)) return false;
  }
  return call0(ctx, t, table_end_columns);
}

// Binds a Ratio or DomainRatio table: with an asterisk column, with the note.
bool bind_ratio(ProcContext *ctx, HostObject *t, RatioStatement *s, const char *word, HostStringHandle note) {
  // The note is added only if a limit was cut and its keyword was requested. If only the one-sided
  // upper limit was cut but just DODA_CLM is requested, no asterisk column exists and the note is
  // left out.
  bool asterisks = false;
  for (int32_t f = 0; f < 4; ++f) asterisks = asterisks || s->truncations[f] > 0;
  if (asterisks) {
    bool any = false;
    for (int32_t i = 0; i < ctx->doda_keyword_count; ++i) {
      const int32_t c = ctx->doda_codes[i];
      any = any || (c == DODA_UPPERCLMEAN && s->truncations[FLAG_UPPER]) || (c == DODA_CLM && s->truncations[FLAG_LOWER]) ||
            (c == DODA_LCLM && s->truncations[FLAG_L1]) || (c == DODA_UCLM && s->truncations[FLAG_U1]);
    }
    asterisks = any;
  }
  char path[96];
  host_snprintf(path, sizeof path, "Vorn.Orvantis.%s", word);
  Args a;
  a.object(0, nullptr).object(0, t);
  if (asterisks) a.str(ARGKEY_NOTE_TEXT, note).opt(ARGKEY_K619, s->pair_count + 2);
  a.str(ARGKEY_TEMPLATE, hs(path));
  if (!call(ctx, ctx->output_manager, manager_bind_template, a)) return false;
  // The first argument is passed in as null and holds the output handle after the call, so it must
  // stay first in the chain.
  ctx->output_handle = a.a[0].value.obj;
  return true;
}

// The counting pass of a table: truncation counts of the pairs it shows.
void count_truncations(ProcContext *ctx, int32_t i, int32_t d) {
  // Runs the same cut as the row pass and adds up the flags, so a count is the number of shown
  // pairs whose limit will carry an asterisk. It overwrites row_stats, which load_pair fills again
  // for the rows.
  RatioStatement *s = &ctx->ratio_statements[i];
  memset(s->truncations, 0, sizeof s->truncations);
  each_shown_pair(ctx, i, d, [&](const RatioPair *p, int32_t) {
    if (p->stats) memcpy(s->row_stats, p->stats, sizeof(DodaVector));
    int32_t f[4];
    truncate_ratio_limits(s, both_levels(p), &f[FLAG_LOWER], &f[FLAG_L1], &f[FLAG_UPPER], &f[FLAG_U1]);
    for (int32_t k = 0; k < 4; ++k) s->truncations[k] += f[k];
  });
}

bool set_attributes(ProcContext *ctx, HostObject *t, HostStringHandle table_label) {
  Args a, b, c;
  a.str(ARGKEY_ATTR_NAME, hs("TableLabel")).str(ARGKEY_VALUE, table_label);
  b.str(ARGKEY_ATTR_NAME, hs("numberOfNumColumns")).integer(ARGKEY_VALUE, 1);
  c.str(ARGKEY_ATTR_NAME, hs("numberOfDenColumns")).integer(ARGKEY_VALUE, 1);
  return call(ctx, t, table_set_attribute, a) && set_confidence(ctx, t) && call(ctx, t, table_set_attribute, b) &&
         call(ctx, t, table_set_attribute, c);
}

bool label_column(ProcContext *ctx, HostObject *t, RatioStatement *s, char *cell) {
  // A statement without a label gets no column, and that is a success. The callers allocate the
  // cell under the same condition.
  if (s->label_length <= 0) return true;
  Args a;
  a.opt(ARGKEY_CELL_TYPE, 6).str(ARGKEY_NAME, hs("RatioLabel")).str(ARGKEY_LABEL, label(3014));
  a.opt(ARGKEY_CHAR_LENGTH, s->label_length).cell(cell);
  return call(ctx, t, table_define_column, a);
}

}  // namespace

extern "C" {

// Works in place on row_stats. Each limit is first moved to its bound, then dropped if it ends up
// on the wrong side of the ratio. With an upper bound of 1, a ratio of 0.9 and a limit of 1.2 give
// 1 and a flag; a ratio of 1.3 and a limit of 1.5 give 1 at first, then missing without a flag.
// The four flags are set on every call, so none carry over from the previous pair.
void truncate_ratio_limits(RatioStatement *s, int32_t lower_to_zero, int32_t *lower_flag, int32_t *l1_flag,
                           int32_t *upper_flag, int32_t *u1_flag) {
  double *V = s->row_stats->slot;
  double &U = V[DODA_UPPERCLMEAN], &L = V[DODA_CLM], &U1 = V[DODA_UCLM], &L1 = V[DODA_LCLM];
  const double R = V[DODA_MEAN];
  *lower_flag = *l1_flag = *upper_flag = *u1_flag = 0;
  const double upper = s->upper_bound;
  // A lower bound given in the statement takes precedence over the zero.
  const double lower = !s->lower_given && lower_to_zero ? 0.0 : s->lower_bound;
  if (present(upper)) {
    if (present(U) && U > upper) U = upper, *upper_flag = 1;
    if (present(U1) && U1 > upper) U1 = upper, *u1_flag = 1;
  }
  // Must follow the cut above, since it is the bound that can push the limit below the ratio. A
  // limit equal to the ratio is kept.
  if (present(U) && present(R) && R > U) U = missing_std();
  if (present(U1) && present(R) && R > U1) U1 = missing_std();
  if (present(lower)) {
    if (present(L) && L < lower) L = lower, *lower_flag = 1;
    if (present(L1) && L1 < lower) L1 = lower, *l1_flag = 1;
  }
  if (present(L) && present(R) && L > R) L = missing_std();
  if (present(L1) && present(R) && L1 > R) L1 = missing_std();
  // Matters only when the ratio is missing: with a ratio present, the checks above already leave L
  // at or below it and U at or above it. The one-sided limits are not compared with each other.
  if (present(U) && present(L) && L > U) U = L = missing_std();
  // A limit that became missing loses its flag, so it is neither counted nor marked with an
  // asterisk.
  if (!present(L)) *lower_flag = 0;
  if (!present(U)) *upper_flag = 0;
  if (!present(L1)) *l1_flag = 0;
  if (!present(U1)) *u1_flag = 0;
}

// Makes one table per statement that has row_stats, and goes on only while rc is no worse than a
// warning. The steps depend on each other: the counts come before the columns, binding comes after
// the columns are ended, and rows come last.
void print_ratio_table(ProcContext *ctx) {
  for (int32_t i = 0; i < ctx->ratio_count && ctx->rc <= RC_WARNING; ++i) {
    RatioStatement *s = &ctx->ratio_statements[i];
    if (!s->row_stats) continue;
    HostStringHandle T = s->label_length ? host_message_format_string(625, 3012, s->label_length, s->label)
                                         : host_message_string(0, 3010);
    count_truncations(ctx, i, -1);
    // The confidence level in percent: an alpha of 0.05 gives 95.
    HostStringHandle note = host_message_format_string(625, 4018, 100 * (1 - ctx->alpha));
    // This field also holds the handle in print_domain_ratio_table, so each table is closed before
    // the next is created.
    HostObject *&t = ctx->domain_ratio_table;
    char *label_cell = s->label_length > 0 ? static_cast<char *>(group_alloc(ctx, (size_t)s->label_length)) : nullptr;
    if (s->label_length > 0 && !label_cell) return;
    if (!create_table(ctx, &t, "Ratio", 3010) || !set_attributes(ctx, t, T) || !label_column(ctx, t, s, label_cell))
      return;
    int32_t flags[4] = {0, 0, 0, 0};
    if (!ratio_columns(ctx, t, s, flags)) return;
    // ratio_columns ended the columns; binding follows.
    if (!bind_ratio(ctx, t, s, "Ratio", note)) return;
    bool ok = true;
    each_shown_pair(ctx, i, -1, [&](const RatioPair *p, int32_t) {
      if (!ok) return;
      // Copies the statement's label_length, so a pair's stmt_label must hold at least that many
      // bytes.
      if (label_cell && p->stmt_label) memcpy(label_cell, p->stmt_label, (size_t)s->label_length);
      load_pair(s, p);
      truncate_ratio_limits(s, both_levels(p), &flags[FLAG_LOWER], &flags[FLAG_L1], &flags[FLAG_UPPER], &flags[FLAG_U1]);
      ok = call0(ctx, t, table_add_row);
    });
    if (!ok) return;
    // Issued once per statement after its rows, only for the Taylor method with strata. Of the
    // four message numbers, a design with clusters adds 1 and a labelled statement adds 2 to 364.
    // The list is passed twice because the message takes it twice.
    if (s->single_psu_in_group && s->single_psu_list && ctx->stratum_count > 0 && ctx->var_method == VARMETHOD_TAYLOR) {
      const char *chars = "";
      int32_t length = 0;
      host_string_chars(nullptr, s->single_psu_list, &chars, &length);
      const bool clusters = ctx->psu_count != 0;
      if (s->label_length)
        host_issue_message(625, clusters ? 367 : 366, length, chars, s->label_length, s->label, length, chars);
      else
        host_issue_message(625, clusters ? 365 : 364, length, chars, length, chars);
    }
    if (!close_table(ctx, &t)) return;
  }
}

// Puts the tables of all requests into one group. A break leaves only the loop over statements:
// the next request is still tried if rc is no worse than a warning. Label cells come from a child
// pool that lasts until the group is released.
void print_domain_ratio_table(ProcContext *ctx) {
  HostPool *pool = nullptr;
  if (host_pool_create_child(&pool, nullptr, 1024, 4102, host_current_task()) < 0) {
    ctx->rc = int_max(ctx->rc, RC_SETUP_FAILED);
    return;
  }
  {
    Args g;
    g.object(ARGKEY_NEW_OBJECT, nullptr).str(ARGKEY_NAME, hs("DomainRatio"));
    g.next(ARGKEY_K286, ARGTYPE_BOOL).value.i = 0;
    g.str(ARGKEY_LABEL, host_message_format_string(625, 3016));
    if (call(ctx, ctx->output_manager, manager_create_group, g)) ctx->domain_groups = g.a[0].value.obj;
  }
  for (int32_t d = 0; d < ctx->domain_count && ctx->rc <= RC_WARNING && ctx->domain_groups; ++d) {
    HostStringHandle N = host_format_string("%*s", 3, (int)ctx->domain_name_lengths[d], ctx->domain_names[d]);
    for (int32_t i = 0; i < ctx->ratio_count && ctx->rc <= RC_WARNING; ++i) {
      RatioStatement *s = &ctx->ratio_statements[i];
      if (!s->row_stats) continue;
      count_truncations(ctx, i, d);
      HostStringHandle note = host_message_format_string(625, 4018, 100 * (1 - ctx->alpha));
      HostStringHandle A, B;
      if (s->label_length) {
        A = host_message_format_string(625, 3061, s->label_length, s->label, ctx->domain_name_lengths[d],
                                       ctx->domain_names[d]);
        B = host_message_format_string(625, 3062, s->label_length, s->label, N);
      } else {
        A = host_message_format_string(625, 3017, N);
        // An unlabelled statement is told apart by its number, counted from 1, so i = 1 shows as
        // 2. A single statement needs no number.
        B = ctx->ratio_count == 1 ? N : host_message_format_string(625, 4010, (double)(i + 1), N);
      }
      HostObject *&t = ctx->domain_ratio_table;
      Args a;
      a.text(ARGKEY_PACKAGE, "pex").text(ARGKEY_CLASS, "data").object(ARGKEY_NEW_OBJECT, nullptr).opt(ARGKEY_K148, -1);
      a.str(ARGKEY_NAME, hs("DomainRatio")).str(ARGKEY_ALT_LABEL, B).str(ARGKEY_LABEL, A);
      if (!call(ctx, ctx->output_manager, manager_create_table, a)) break;
      t = a.a[2].value.obj;
      char *label_cell = s->label_length > 0 ? static_cast<char *>(pool_alloc(pool, (uint32_t)s->label_length)) : nullptr;
      if (!set_attributes(ctx, t, A)) break;
      {
        Args b;
        b.opt(ARGKEY_CELL_TYPE, 6).str(ARGKEY_NAME, hs("DomainLabel")).str(ARGKEY_LABEL, label(3064));
        // Bound directly to the request's label, which is the same in all rows of the table, so no
        // row has to fill it.
        b.opt(ARGKEY_CHAR_LENGTH, ctx->domain_label_lengths[d]).cell(ctx->domain_labels[d]);
        if (!call(ctx, t, table_define_column, b)) break;
      }
      int32_t flags[4] = {0, 0, 0, 0};
      if (!label_column(ctx, t, s, label_cell) || !define_domain_var_columns(ctx, t, d, true) ||
          !ratio_columns(ctx, t, s, flags) || !bind_ratio(ctx, t, s, "DomainRatio", note))
        break;
      bool ok = true;
      // No level has index -1, so the first pair always sets the domain cells; after that they
      // change only when the level does.
      int32_t last = -1;
      each_shown_pair(ctx, i, d, [&](const RatioPair *p, int32_t l) {
        if (!ok) return;
        if (l != last) {
          set_domain_var_cells(ctx, d, ctx->domain_levels[d][l].level_key);
          last = l;
        }
        if (label_cell && p->stmt_label) memcpy(label_cell, p->stmt_label, (size_t)s->label_length);
        load_pair(s, p);
        truncate_ratio_limits(s, both_levels(p), &flags[FLAG_LOWER], &flags[FLAG_L1], &flags[FLAG_UPPER],
                              &flags[FLAG_U1]);
        ok = call0(ctx, t, table_add_row);
      });
      if (!ok || !close_table(ctx, &t)) break;
    }
  }
  // Reached after a break as well as after a full run. The pool goes last, since the tables' label
  // cells lie in it.
  release_domain_group(ctx);
  host_pool_destroy(pool);
}

}  // extern "C"
