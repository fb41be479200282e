// The final statistics of every analysis column: strata merged into the
// whole-sample vector, variances, the overall fraction, degrees of freedom,
// standard errors, t tests and limits, and the note on single-unit strata.
#include <float.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "estimate/cell_arithmetic.h"
#include "estimate/estimate.h"
#include "frame/missing_values.h"
#include "frame/return_codes.h"
#include "design/design_context.h"
#include "setup/setup.h"

namespace {

inline bool miss(double x) { return is_special_value(x) != 0; }

// The bits of the largest negative total variance taken for rounding: 2^-53 and a little.
constexpr uint64_t kNegativeVarianceBits = 0x3CA0000000000002ull;

bool level_is_missing(const ClassVarEntry *e, int32_t level0) {
  return e->missing_flags && level0 >= 0 && level0 < e->level_count && e->missing_flags[level0];
}

// The categorical variable that owns level column j.
int32_t owner_of(const ProcContext *ctx, int32_t j) {
  int32_t owner = 0;
  for (int32_t v = 0; v < ctx->categorical_count; ++v)
    if (ctx->categorical_vars[v].first_column <= j) owner = v;
  return owner;
}

// Appends a name to the list of the note.
void merge_overflow(DodaVector *to, double bits) {
  if (is_special_value(bits) || bits <= 0) return;
  double *s = to->slot;
  const int32_t have = is_special_value(s[DODA_OVERFLOW]) ? 0 : (int32_t)s[DODA_OVERFLOW];
  s[DODA_OVERFLOW] = (double)(have | (int32_t)bits);
}

void append_name(HostStringHandle *list, const VarDescriptor *d) {
  if (!*list)
    *list = host_make_string(d->name, d->name_length);
  else
    *list = host_format_string("%k, %*s", 7, *list, (int)d->name_length, d->name);
}

}  // namespace

extern "C" {

void compute_final_statistics(ProcContext *ctx) {
  ctx->single_unit_note = 0;
  for (int32_t v = 0; v < ctx->categorical_count; ++v) ctx->categorical_vars[v].single_unit_note = 0;
  const bool cluster = ctx->psu_count > 0 && ctx->clusxing && ctx->cluster_key_flags;
  const int32_t mode = cluster ? 1 : 0;
  const int32_t H = ctx->stratum_count > 0 && ctx->stratum_stats ? ctx->stratum_count : 0;
  const bool weighted = rows_weighted(ctx);
  const double alpha = ctx->alpha;
  // The codes of the evaluation list that a stratum adds to the whole
  // sample, in their order.
  const std::vector<int32_t> merged = orv_cells::eval_codes_among(
      ctx, {DODA_NOBS, DODA_NMISS, DODA_MIN, DODA_MAX, DODA_SUMWGT, DODA_SUM, DODA_NCLU, DODA_RANGE});

  // Every column's strata, stratum by stratum (a stratum's vectors lie
  // together), each column's in stratum order; then each column finished.
  struct Column {
    bool level;
    int32_t kind;
    CategoricalVar *cat;
    uint8_t *note;
    bool missing_level;
    int32_t empty;
    bool all_single;
    double fraction_sum;
  };
  std::vector<Column> columns((size_t)(ctx->column_count > 0 ? ctx->column_count : 0));
  for (int32_t j = 0; j < ctx->column_count; ++j) {
    Column &c = columns[(size_t)j];
    c.level = j >= ctx->continuous_count;
    c.kind = c.level ? COLKIND_LEVEL : COLKIND_CONTINUOUS;
    c.cat = nullptr;
    if (!c.level) {
      c.missing_level = false;
      ctx->continuous_vars[j].single_unit_note = 0;
      c.note = &ctx->continuous_vars[j].single_unit_note;
    } else {
      c.cat = &ctx->categorical_vars[owner_of(ctx, j)];
      c.missing_level = level_is_missing(&ctx->class_vars[c.cat->class_index], j - c.cat->first_column);
      c.note = &c.cat->single_unit_note;
    }
    c.empty = 0;
    c.all_single = true;
    c.fraction_sum = 0;
  }
  DodaVector formed;
  for (int32_t h = 0; h < H; ++h)
    for (int32_t j = 0; j < ctx->column_count; ++j) {
      Column &c = columns[(size_t)j];
      const bool level = c.level;
      const int32_t kind = c.kind;
      DodaVector *W = &ctx->column_stats[j];
      double *w = W->slot;
      const double *s = whole_stratum_vector(ctx, h, j, &formed)->slot;
      merge_overflow(W, s[DODA_OVERFLOW]);
      double nh, raw;
      if (cluster) {
        nh = s[DODA_NCLU];
        if (level) missing_aware_add(&nh, s[DODA_NCLU_EMPTY]);
        raw = s[DODA_NCLU];
      } else {
        nh = level ? s[DODA_CELL_NOBS] : s[DODA_NOBS];
        raw = c.missing_level ? s[DODA_NMISS] : s[DODA_NOBS];
      }
      if (nh == 0) {
        ++c.empty;
        evaluate_statistic(DODA_NMISS, s[DODA_NMISS], W, kind, mode);
        continue;
      }
      if (nh == 1) {
        ctx->single_unit_note = 1;
        *c.note = 1;
      }
      if ((!miss(nh) && nh > 1) || (ctx->nomcar && s[DODA_NUNITS_ALL] > 1)) c.all_single = false;
      for (const int32_t code : merged) {
        switch (code) {
          case DODA_NOBS:
          case DODA_NMISS:
          case DODA_SUMWGT:
          case DODA_SUM: add_statistic(code, s[code], W, kind, mode); break;
          case DODA_RANGE: evaluate_statistic(code, 0, W, kind, mode); break;
          default: evaluate_statistic(code, s[code], W, kind, mode); break;
        }
      }
      w[DODA_FRACTION] = s[DODA_FRACTION];
      missing_aware_add(&c.fraction_sum, s[DODA_FRACTION]);
      // The stratum's sums of squares, the means they are about (whose
      // uncorrected sums of squares the variance floor is a share of) and
      // the rounding they may carry.
      w[DODA_SSOFCLUS] = s[DODA_SSOFCLUS];
      w[DODA_ZSS] = s[DODA_ZSS];
      w[DODA_MPSUSUM] = s[DODA_MPSUSUM];
      w[DODA_ZMEAN] = s[DODA_ZMEAN];
      w[DODA_SS_NOISE] = s[DODA_SS_NOISE];
      w[DODA_ZSS_NOISE] = s[DODA_ZSS_NOISE];
      if (raw != 0) evaluate_statistic(DODA_VARSUM, nh, W, kind, mode);
      evaluate_statistic(DODA_VAR, nh, W, kind, mode);
      if (ctx->total_or_rate)
        evaluate_statistic(DODA_TOTALPSU, nh, W, kind, mode);
      else
        w[DODA_TOTALPSU] = missing_std();
    }

  for (int32_t j = 0; j < ctx->column_count; ++j) {
    const Column &c = columns[(size_t)j];
    const bool level = c.level;
    const int32_t kind = c.kind;
    DodaVector *W = &ctx->column_stats[j];
    double *w = W->slot;
    CategoricalVar *cat = c.cat;
    const int32_t empty = c.empty;
    const bool all_single = c.all_single;
    const double fraction_sum = c.fraction_sum;
    if (H > 0) {
      if (empty == H) {
        for (int32_t i = 0; i < ctx->doda_keyword_count; ++i) {
          int32_t code = ctx->doda_codes[i];
          if (code >= 0 && code < DODA_CODE_COUNT && code != DODA_NMISS) w[code] = missing_std();
        }
        if (cluster) w[DODA_NCLU] = 0;
        w[DODA_NOBS] = 0;
        continue;
      }
      if (all_single) w[DODA_VARSUM] = w[DODA_VAR] = missing_std();
      if (!ctx->total_or_rate)
        w[DODA_FRACTION] = 0;
      else if (weighted)
        evaluate_statistic(DODA_FRACTION, w[DODA_SUMWGT], W, kind, mode);
      else
        missing_aware_divide(&w[DODA_FRACTION], fraction_sum, (double)(H - empty));
    } else {
      double n;
      if (cluster) {
        n = w[DODA_NCLU];
        if (level) missing_aware_add(&n, w[DODA_NCLU_EMPTY]);
      } else {
        n = level ? w[DODA_CELL_NOBS] : w[DODA_NOBS];
      }
      evaluate_statistic(DODA_VARSUM, n, W, kind, mode);
      evaluate_statistic(DODA_VAR, n, W, kind, mode);
      if (!miss(n) && n == 1 && (!ctx->nomcar || ctx->obs_total == 1)) w[DODA_VARSUM] = w[DODA_VAR] = missing_std();
      if (ctx->total_or_rate)
        evaluate_statistic(DODA_TOTALPSU, n, W, kind, mode);
      else
        w[DODA_TOTALPSU] = missing_std();
      if (!ctx->total_or_rate) w[DODA_FRACTION] = 0;
    }

    double m = cluster ? w[DODA_NCLU] : w[DODA_NOBS];
    if (m == 0 && (!level || !ctx->missing_as_level)) {
      static const int32_t codes[] = {DODA_SUM, DODA_SUMWGT, DODA_DF, DODA_MIN, DODA_MAX};
      for (int32_t c : codes) evaluate_statistic(c, missing_std(), W, kind, mode);
    }
    evaluate_statistic(DODA_RANGE, 0, W, kind, mode);
    evaluate_statistic(DODA_MEAN, 0, W, kind, mode);
    // The mean of a continuous column is its linearization mean, formed about
    // the shift (a total that overflows leaves it as it is).
    if (!level && !miss(w[DODA_LINMEAN]) && !miss(w[DODA_SUMWGT]) && w[DODA_SUMWGT] > 0) w[DODA_MEAN] = w[DODA_LINMEAN];
    evaluate_statistic(DODA_MPSUSUM, 0, W, kind, 99);
    drop_underflowed_variances(w);

    double vs = w[DODA_VARSUM];
    if (!miss(vs) && vs < 0 && -vs > double_from_bits(kNegativeVarianceBits)) {
      host_issue_message(625, 320);
      ctx->rc = RC_NEGATIVE_VARIANCE;
      return;
    }
    // A sum of the strata's terms, each floored already.
    if (!miss(vs) && vs < 0) w[DODA_VARSUM] = 0;

    static const int32_t derived[] = {DODA_STDDEV, DODA_STDERR, DODA_CV, DODA_CVSUM, DODA_T};
    for (int32_t c : derived) evaluate_statistic(c, 0, W, kind, mode);

    if (level) w[DODA_DF] = cluster ? (double)cat->psu_count : cat->nobs;
    evaluate_statistic(DODA_DF, (double)(H - empty), W, kind, mode);
    if (ctx->nomcar)
      w[DODA_DF] = (cluster ? (double)ctx->psu_count : ctx->obs_total) - (H > 0 ? (double)ctx->stratum_count : 1.0);

    evaluate_statistic(DODA_PROBT, 0, W, kind, mode);
    evaluate_statistic(DODA_UPPERCLMEAN, 1 - alpha / 2, W, kind, mode);
    evaluate_statistic(DODA_CLM, alpha / 2, W, kind, mode);
    evaluate_statistic(DODA_UPPERCLSUM, 1 - alpha / 2, W, kind, mode);
    evaluate_statistic(DODA_CLSUM, alpha / 2, W, kind, mode);
    evaluate_statistic(DODA_UCLM, 1 - alpha, W, kind, mode);
    evaluate_statistic(DODA_LCLM, alpha, W, kind, mode);
    evaluate_statistic(DODA_UCLSUM, 1 - alpha, W, kind, mode);
    evaluate_statistic(DODA_LCLSUM, alpha, W, kind, mode);
    // The variances as they are, now that their standard errors are formed.
    unscale_variances(W);
  }
  ctx->missing_level_column = 0;

  // Statistics whose arithmetic overflowed, or whose variances lie outside
  // the range of numbers, are missing: say which (the replication methods
  // say it once their variances are formed, and the post-stratified
  // estimation of its totals and variances).
  if (ctx->var_method == VARMETHOD_TAYLOR) {
    const int32_t own = ctx->poststrata_opts ? DODA_OVERFLOW_MEAN : ~0;
    std::vector<double> bits((size_t)(ctx->column_count > 0 ? ctx->column_count : 1), 0.0);
    for (int32_t j = 0; j < ctx->column_count; ++j) {
      const double b = ctx->column_stats[j].slot[DODA_OVERFLOW];
      bits[(size_t)j] = miss(b) || b <= 0 ? 0 : (double)((int32_t)b & own);
    }
    report_column_ranges(ctx, bits.data(), -1);
  }

  if (ctx->single_unit_note && H > 0 && ctx->var_method == VARMETHOD_TAYLOR) {
    HostStringHandle list = nullptr;
    for (int32_t i = 0; i < ctx->continuous_count; ++i)
      if (ctx->continuous_vars[i].single_unit_note) append_name(&list, ctx->continuous_vars[i].descriptor);
    for (int32_t v = 0; v < ctx->categorical_count; ++v)
      if (ctx->categorical_vars[v].single_unit_note) append_name(&list, ctx->categorical_vars[v].descriptor);
    const char *chars = nullptr;
    int32_t length = 0;
    if (list) host_string_chars(nullptr, list, &chars, &length);
    host_issue_message(625, cluster ? 360 : 361, length, chars ? chars : "");
  }
}

void apply_design_effect(ProcContext *ctx, DodaVector *v) {
  double *s = v->slot;
  const double base = s[DODA_DEFF];
  const double scale = ctx->overall_fraction == 0 ? 1 : ctx->overall_fraction_rest;
  // The variance of the mean as it is, or where it lay outside the range of
  // numbers as it was held (unscale_variances); the base at its own power of 2.
  const int32_t bits = is_special_value(s[DODA_OVERFLOW]) ? 0 : (int32_t)s[DODA_OVERFLOW];
  const int32_t kb = scale_slot(s[DODA_DEFF_SCALE]);
  int32_t kv = 0;
  double var = s[DODA_VAR];
  if (is_special_value(var) && (bits & (DODA_UNDERFLOW_VAR_VALUE | DODA_OVERFLOW_VAR_VALUE)))
    var = s[DODA_HELD_VAR], kv = scale_slot(s[DODA_HELD_VAR_SCALE]);
  s[DODA_DEFF_SCALE] = 0;
  // A simple-random-sampling variance that overflowed (cell_srs_variance)
  // leaves the effect missing, and named.
  if (ctx->deff_requested && is_special_value(base) && !is_missing_value(base) && !is_special_value(var)) {
    s[DODA_DEFF] = missing_std();
    s[DODA_OVERFLOW] = (double)(bits | DODA_OVERFLOW_DEFF);
    return;
  }
  // A simple-random-sampling variance lost below the range of numbers (the
  // summary engine's sums of squares of a DOMAIN level far below the rest
  // of its column, at the column's power of 2) beside a design variance:
  // the effect is missing, and named.
  if (ctx->deff_requested && base == 0 && !is_special_value(var) && var > 0 && scale > 0) {
    s[DODA_DEFF] = missing_std();
    s[DODA_OVERFLOW] = (double)(bits | DODA_UNDERFLOW_DEFF);
    return;
  }
  // A census (overall fraction 1) leaves no denominator: the effect is missing.
  if (!ctx->deff_requested || is_special_value(base) || is_special_value(var) || !(base > 0) || !(scale > 0)) {
    s[DODA_DEFF] = missing_std();
    return;
  }
  // var 2^-kv / (base 2^-kb scale), its exponents apart so that the ratio is
  // formed wherever it is a number (as it is for variances held as they are).
  const double d = base * scale;
  double q;
  if (kv == 0 && kb == 0) {
    q = var / d;
  } else {
    int ev = 0, ed = 0;
    const double mv = frexp(var, &ev), md = frexp(d, &ed);
    q = mv == 0 ? 0.0 : ldexp(mv / md, ev - ed + kb - kv);
  }
  const bool over = !(fabs(q) <= DBL_MAX), under = var != 0 && fabs(q) < DBL_MIN;
  if (over || under) {
    s[DODA_DEFF] = missing_std();
    s[DODA_OVERFLOW] = (double)(bits | (over ? DODA_OVERFLOW_DEFF : DODA_UNDERFLOW_DEFF));
    return;
  }
  s[DODA_DEFF] = q;
}

}  // extern "C"
