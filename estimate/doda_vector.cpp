// The statistic evaluator: one rule per statistic code, applied to one
// statistic vector.
#include "estimate/doda_vector.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include <initializer_list>

#include "frame/missing_values.h"
#include "frame/return_codes.h"
#include "numeric/tdist.h"

namespace {

// True for the host's missing values and also for infinities and not-a-numbers, so the guards
// built on it stop an overflowed operand as well as a missing one; overflowed() below tells the
// two apart.
inline bool miss(double x) { return is_special_value(x) != 0; }
inline double M() { return missing_std(); }

// The number of units seen so far in a stratum vector; missing when one of
// its parts is.
double unit_count(const double *s, int32_t kind, int32_t mode, bool domain, int32_t units_flag) {
  // A nonzero mode counts clusters, mode 0 counts rows. A level column also counts its empty
  // clusters, and in a domain pass with units_flag set the units of DODA_NUNITS_ALL too, so that
  // units contributing 0 still enter the means and the divisors.
  double n;
  if (mode != 0) {
    n = s[DODA_NCLU];
    if (kind == COLKIND_LEVEL) {
      missing_aware_add(&n, s[DODA_NCLU_EMPTY]);
      if (domain && units_flag) missing_aware_add(&n, s[DODA_NUNITS_ALL]);
    }
  } else {
    n = kind == COLKIND_LEVEL ? s[DODA_CELL_NOBS] : s[DODA_NOBS];
  }
  return n;
}

// Rule 104 on a running-mean slot.
void running_mean(double *slot, double x, double n) {
  // A missing value sticks: once the slot, a value or the count is missing, later units cannot
  // bring the mean back.
  if (miss(x) || miss(*slot) || miss(n)) {
    *slot = M();
    return;
  }
  // n already includes the unit of x, so the count has to be raised before this runs. With a mean
  // of 4 over two units and x = 10 as the third, (4 + 10 / 2) * (2 / 3) gives 6, the mean of 4, 4
  // and 10.
  if (n < 1) return;
  if (n == 1) {
    *slot = x;
    return;
  }
  *slot = (*slot + x / (n - 1)) * ((n - 1) / n);
}

// Rules 16 and 102: adds the stratum's variance term, from the sum of
// squared deviations ss of its x units' values from their mean `mean`: a
// term whose ss is within the floor's share of the uncorrected sum of
// squares ss + x mean^2, or within the rounding `noise` of the data that
// formed it, adds 0.
void variance_term(double *target, double ss, double mean, double noise, double f, double x, bool sum_missing,
                   bool domain) {
  // The target gathers terms over strata, so a single stratum that cannot be evaluated, one
  // without units included, makes the whole variance missing rather than too small.
  if (miss(ss) || miss(f) || miss(*target) || miss(x) || x < 1 || sum_missing) {
    *target = M();
    return;
  }
  // A lone unit has no x - 1 to divide by: it adds nothing in a domain pass and (1 - f) ss
  // otherwise. For more units, ss = 8, x = 5 and f = 0.2 give 0.8 * 5 * 8 / 4 = 8.
  double t;
  if (x == 1)
    t = domain ? 0.0 : (1 - f) * ss;
  else
    t = (1 - f) * x * ss / (x - 1);
  // Without clusters the total's ss comes from a subtraction, which rounding can carry just below
  // 0; the test of t keeps such a term from lowering the variance.
  if (floor_variance(ss, miss(mean) ? ss : ss + x * mean * mean) == 0 || (!miss(noise) && ss <= noise) || t < 0) t = 0;
  *target = *target + t;
}

// The degrees of freedom, the mean and its standard error must be in their slots first. A level's
// mean is a proportion, so its limits are cut to the range 0 to 1; a missing limit passes through
// uncut.
void limit_of_mean(double *s, int32_t code, double p, int32_t kind) {
  double v = t_confidence_limit(p, s[DODA_DF], s[DODA_MEAN], s[DODA_STDERR]);
  if (kind == COLKIND_LEVEL && !miss(v)) {
    if (v < 0) v = 0;
    if (v > 1) v = 1;
  }
  s[code] = v;
}

// A level's total is a sum of weights, which has no upper bound, so only the lower end is cut at
// 0.
void limit_of_sum(double *s, int32_t code, double p, int32_t kind) {
  double v = t_confidence_limit(p, s[DODA_DF], s[DODA_SUM], s[DODA_STDDEV]);
  if (kind == COLKIND_LEVEL && !miss(v) && v < 0) v = 0;
  s[code] = v;
}

void apply_rule_of(int32_t code, double x, DodaVector *v, int32_t kind, int32_t mode, bool domain, int32_t units_flag);

// A standard error formed from a variance held times 2^2k, as it is: times
// 2^-k.
void unscale(double *se, double k) {
  // The root of 2^2k is 2^k, hence half the variance's shift. A variance of 9 held with k = 3 is
  // 576; its root 24 times 2^-3 is 3.
  if (!miss(*se) && scale_slot(k) != 0) *se = ldexp(*se, -scale_slot(k));
}

// An infinity or a not-a-number that is no missing value of the host: what
// arithmetic gives when it overflows.
inline bool overflowed(double x) { return miss(x) && !is_missing_value(x); }

// The overflow bit of the statistics a rule forms.
int32_t overflow_bit(int32_t code) {
  // Codes that yield 0 are left out of the overflow marking in apply_rule: whatever their rule
  // stores stays as it is.
  switch (code) {
    case DODA_MEAN:
    case DODA_LINMEAN: return DODA_OVERFLOW_MEAN;
    case DODA_SUM: return DODA_OVERFLOW_TOTAL;
    case DODA_ZVALUE:
    case DODA_ZMEAN:
    case DODA_ZSS:
    case DODA_VAR: return DODA_OVERFLOW_VAR;
    case DODA_MPSUSUM:
    case DODA_SSOFCLUS:
    case DODA_TOTALPSU:
    case DODA_VARSUM: return DODA_OVERFLOW_VARSUM;
    // (A standard error taken back from its scale beyond the largest number:
    // its variance lies beyond it too.)
    case DODA_STDERR: return DODA_OVERFLOW_VAR;
    case DODA_STDDEV: return DODA_OVERFLOW_VARSUM;
    default: return 0;
  }
}

// Applies a rule; an input or a result that overflowed marks the vector and
// leaves the ordinary missing value.
void apply_rule(int32_t code, double x, DodaVector *v, int32_t kind, int32_t mode, bool domain, int32_t units_flag) {
  double *s = v->slot;
  const int32_t bit = overflow_bit(code);
  // The variances read the stratum's sums of squares from their slots.
  const double source = code == DODA_VAR ? s[DODA_ZSS] : code == DODA_VARSUM ? s[DODA_SSOFCLUS] : 0;
  // This has to be looked at before the rule runs, since the rule turns an overflowed input into
  // an ordinary missing value and the cause could no longer be told.
  const bool before = bit && (overflowed(x) || overflowed(s[code]) || overflowed(source));
  apply_rule_of(code, x, v, kind, mode, domain, units_flag);
  // The coefficient of variation of a total that overflowed is missing with
  // it, and so are its limits where its standard deviation stands (else
  // named with the variance of the total): they are named as well.
  if (miss(s[code]) && !miss(s[DODA_OVERFLOW]) && ((int32_t)s[DODA_OVERFLOW] & DODA_OVERFLOW_TOTAL)) {
    // When the standard deviation is itself missing, the limits are already covered by the name
    // for the total's variance, so the separate bit is set only where it stands.
    const bool limit = code == DODA_UPPERCLSUM || code == DODA_CLSUM || code == DODA_LCLSUM || code == DODA_UCLSUM;
    const int32_t named = code == DODA_CVSUM                     ? DODA_OVERFLOW_CVSUM
                          : limit && !miss(s[DODA_STDDEV]) ? DODA_OVERFLOW_TOTAL_LIMITS
                                                           : 0;
    s[DODA_OVERFLOW] = (double)((int32_t)s[DODA_OVERFLOW] | named);
  }
  // The bits are merged into those already held, so a mark from an earlier stratum survives. An
  // infinite result is replaced by the ordinary missing value, which later rules then pass on as
  // missing.
  if (bit && (before || overflowed(s[code]))) {
    const int32_t bits = miss(s[DODA_OVERFLOW]) ? 0 : (int32_t)s[DODA_OVERFLOW];
    s[DODA_OVERFLOW] = (double)(bits | bit);
    if (overflowed(s[code])) s[code] = M();
  }
}

void apply_rule_of(int32_t code, double x, DodaVector *v, int32_t kind, int32_t mode, bool domain, int32_t units_flag) {
  // Accumulating codes take x as the amount to add; derived codes ignore x and read other slots of
  // the same vector. The caller must therefore evaluate a code after the codes its rule reads.
  double *s = v->slot;
  switch (code) {
    case DODA_NOBS:
    case DODA_NMISS:
    case DODA_SUMWGT:
    case DODA_SUM:
    case DODA_DENOMWGT:
      missing_aware_add(&s[code], x);
      return;
    case DODA_DOMAIN_NOBS:
      if (domain) missing_aware_add(&s[code], x);
      return;
    // Unlike the plain sums above, a negative cluster count is refused and leaves the slot
    // missing; outside a domain pass the slot is not touched.
    case DODA_DOMAIN_NCLU:
      if (!domain) return;
      if (miss(s[code]) || miss(x) || x < 0)
        s[code] = M();
      else
        missing_aware_add(&s[code], x);
      return;
    // A level column has no extremes and shows the underscore missing value. For a continuous
    // column the code serves both as the slot to fill and as the kind of extreme wanted.
    case DODA_MIN:
    case DODA_MAX:
      if (kind == COLKIND_LEVEL)
        s[code] = make_missing_underscore();
      else
        combine_extreme(code, x, code, v);
      return;
    case DODA_RANGE:
      if (kind == COLKIND_LEVEL)
        s[code] = make_missing_underscore();
      else if (miss(s[DODA_MAX]) || miss(s[DODA_MIN]))
        s[code] = M();
      else
        s[code] = s[DODA_MAX] - s[DODA_MIN];
      return;
    // A level's mean is its linearization mean, so DODA_LINMEAN has to be evaluated first; a
    // continuous column divides by its own sum of weights instead.
    case DODA_MEAN:
      if (kind == COLKIND_LEVEL)
        s[code] = s[DODA_LINMEAN];
      else
        missing_aware_divide(&s[code], s[DODA_SUM], s[DODA_SUMWGT]);
      return;
    // Here x is the number of units in the stratum just finished, and the rule adds that stratum's
    // term. It runs once per stratum, after its sum of squares and fraction are in place.
    case DODA_VAR:
      variance_term(&s[DODA_VAR], s[DODA_ZSS], s[DODA_ZMEAN], s[DODA_ZSS_NOISE], s[DODA_FRACTION], x, false, domain);
      return;
    // Outside a domain pass a missing total also makes its variance missing, whatever the sum of
    // squares holds.
    case DODA_VARSUM:
      variance_term(&s[DODA_VARSUM], s[DODA_SSOFCLUS], s[DODA_MPSUSUM], s[DODA_SS_NOISE], s[DODA_FRACTION], x,
                    !domain && miss(s[DODA_SUM]), domain);
      return;
    // The variance may still be held at its power of 2, so the root is taken first and then
    // brought back. This relies on the scale slot still being set, hence before unscale_variances.
    case DODA_STDDEV:
      missing_aware_sqrt_ratio(&s[code], s[DODA_VARSUM], 1.0);
      unscale(&s[code], s[DODA_VARSUM_SCALE]);
      return;
    case DODA_STDERR:
      missing_aware_sqrt_ratio(&s[code], s[DODA_VAR], 1.0);
      unscale(&s[code], s[DODA_VAR_SCALE]);
      return;
    case DODA_CV:
      missing_aware_divide(&s[code], s[DODA_STDERR], s[DODA_MEAN]);
      return;
    case DODA_T:
      missing_aware_divide(&s[code], s[DODA_MEAN], s[DODA_STDERR]);
      return;
    case DODA_CVSUM:
      missing_aware_divide(&s[code], s[DODA_STDDEV], s[DODA_SUM]);
      return;
    case DODA_PROBT:
      t_two_sided_p(&s[code], s[DODA_T], s[DODA_DF]);
      return;
    case DODA_UPPERCLMEAN:
    case DODA_CLM:
    case DODA_LCLM:
    case DODA_UCLM:
      limit_of_mean(s, code, x, kind);
      return;
    case DODA_UPPERCLSUM:
    case DODA_CLSUM:
    case DODA_LCLSUM:
    case DODA_UCLSUM:
      limit_of_sum(s, code, x, kind);
      return;
    case DODA_DF: {
      // A domain pass leaves the degrees of freedom that the vector already holds.
      if (domain) return;
      if (miss(x) || miss(s[DODA_DF])) {
        s[DODA_DF] = M();
        return;
      }
      // An x of 0 counts as 1. With 40 units, x = 3 gives 37 degrees of freedom and x = 0 gives
      // 39.
      double xp = x == 0 ? 1 : x;
      // A continuous column computes the value afresh from its unit count, so a repeat does no
      // harm. A level column subtracts from what the slot already holds, so there the rule must
      // run only once.
      if (kind == COLKIND_CONTINUOUS) {
        double n = mode != 0 ? s[DODA_NCLU] : s[DODA_NOBS];
        if (miss(n)) {
          s[DODA_DF] = M();
          return;
        }
        s[DODA_DF] = n - xp;
      } else {
        missing_aware_add(&s[DODA_DF], -xp);
      }
      // Exactly 0 degrees of freedom are kept; only a negative number becomes missing.
      if (!miss(s[DODA_DF]) && s[DODA_DF] < 0) s[DODA_DF] = M();
      return;
    }
    case DODA_NCLU:
      if (miss(s[code]) || miss(x) || x < 0)
        s[code] = M();
      else
        s[code] = s[code] + x;
      return;
    // x is the population size: 20 rows out of 100 give 0.2. A population of 0, or one smaller
    // than the number of rows, gives a missing fraction, and the variance terms that use it become
    // missing too.
    case DODA_FRACTION:
      // .I as a population count is treated like every other missing value.
      if (miss(s[DODA_NOBS]) || miss(x) || x == 0 || s[DODA_NOBS] > x)
        s[code] = M();
      else
        s[code] = s[DODA_NOBS] / x;
      return;
    case DODA_LINMEAN:
      missing_aware_divide(&s[code], s[DODA_SUM], s[DODA_DENOMWGT]);
      return;
    // The unit must already be in the count, because the running mean divides by a count that
    // includes it.
    case DODA_ZMEAN:
      running_mean(&s[code], x, unit_count(s, kind, mode, domain, units_flag));
      return;
    // The update is exact when the count includes the new unit but DODA_ZMEAN is still the mean of
    // the earlier ones, so this rule belongs before the one for the mean. For values 2 and 4: d =
    // 4 - 2 = 2, and 1 * 4 / 2 = 2, the sum of squares about 3.
    case DODA_ZSS: {
      double n = unit_count(s, kind, mode, domain, units_flag);
      if (miss(s[DODA_ZVALUE]) || miss(s[DODA_ZSS]) || miss(s[DODA_ZMEAN]) || miss(n) || n < 1) {
        s[code] = M();
        return;
      }
      if (n == 1) {
        s[code] = 0;
        return;
      }
      // Without clusters the slot keeps the sum of squares it was given; only the checks and the
      // single-unit case above apply to it.
      if (mode == 0) return;
      double d = s[DODA_ZVALUE] - s[DODA_ZMEAN];
      s[code] = s[code] + (n - 1) * d * d / n;
      return;
    }
    // The slot holds the unit's sum of weights on entry and its linearized value on return, so it
    // must be refilled for each unit. With weight 4, x = 10, LINDEV = 2 and a denominator of 8,
    // the result is (10 - 4 * 2) / 8 = 0.25.
    case DODA_ZVALUE:
      // x is the unit's sum about the shift, sum w (y - K) (the level
      // weight for a level column), LINDEV the mean about the same shift.
      if (miss(s[DODA_DENOMWGT]) || miss(s[DODA_LINDEV]) || miss(s[DODA_ZVALUE]) || miss(x)) {
        s[code] = M();
        return;
      }
      missing_aware_divide(&s[code], x - s[DODA_ZVALUE] * s[DODA_LINDEV], s[DODA_DENOMWGT]);
      return;
    case DODA_MPSUSUM:
      if (mode < 2) {
        running_mean(&s[code], x, unit_count(s, kind, mode, domain, units_flag));
        return;
      }
      if (miss(s[DODA_SUM]) || miss(s[DODA_TOTALPSU])) {
        s[code] = M();
      } else if (s[DODA_TOTALPSU] == 0) {
        s[code] = s[DODA_SUM] == 0 ? M() : char_to_special_missing(s[DODA_SUM] > 0 ? 'I' : 'M');
      } else {
        s[code] = s[DODA_SUM] / s[DODA_TOTALPSU];
      }
      return;
    case DODA_SSOFCLUS: {
      double n = unit_count(s, kind, mode, domain, units_flag);
      if (miss(x) || miss(s[DODA_SSOFCLUS]) || miss(s[DODA_MPSUSUM]) || miss(n) || n < 1) {
        s[code] = M();
        return;
      }
      if (n == 1) {
        s[code] = 0;
        return;
      }
      // With clusters this is the same update as for DODA_ZSS, and a running mean must likewise
      // not yet include x. Without clusters the slot holds the raw sum of squares and x is the
      // total: values 1, 2, 3 give 14 - 36 / 3 = 2.
      if (mode != 0) {
        double d = x - s[DODA_MPSUSUM];
        s[code] = s[code] + (n - 1) * d * d / n;
      } else {
        s[code] = s[code] - x * x / n;
      }
      return;
    }
    // Each stratum adds its units scaled up by its sampling fraction: 5 units at 0.25 add 20. A
    // fraction of 0 stores the special missing I, and because that counts as missing, the next
    // stratum turns the slot into the ordinary missing value.
    case DODA_TOTALPSU:
      if (miss(x) || miss(s[DODA_FRACTION]) || miss(s[DODA_TOTALPSU]))
        s[code] = M();
      else if (s[DODA_FRACTION] == 0)
        s[code] = make_missing_i();
      else
        s[code] = s[code] + x / s[DODA_FRACTION];
      return;
    default:
      return;
  }
}

}  // namespace

extern "C" {

namespace {

// Pairs a range bit with the phrase that a message shows for it; the order of a table is the order
// of the phrases.
struct RangeName {
  int32_t bit;
  const char *name;
};

// Joins the phrases of the set bits with "; ". It returns null when the bits are missing, not
// positive or match no entry, and callers use that null to print no message.
HostStringHandle range_names(double bits, const RangeName *names, size_t count) {
  if (is_special_value(bits) || bits <= 0) return nullptr;
  HostStringHandle list = nullptr;
  for (size_t i = 0; i < count; ++i) {
    const RangeName &n = names[i];
    if (!((int32_t)bits & n.bit)) continue;
    list = list ? host_format_string("%k; %*s", 7, list, (int)strlen(n.name), n.name)
                : host_make_string(n.name, (int64_t)strlen(n.name));
  }
  return list;
}

// Whether the statistic is among the requested codes; shown_range_bits uses it to keep messages to
// statistics that the user sees.
bool requested(const ProcContext *ctx, int32_t code) {
  for (int32_t i = 0; i < ctx->doda_keyword_count; ++i)
    if (ctx->doda_codes[i] == code) return true;
  return false;
}

}  // namespace

// The _VALUE bits stand for a variance that left the range of numbers only when taken back from
// its scale, so their phrases do not mention the standard error and limits, which were formed
// before.
HostStringHandle overflow_names(double bits) {
  static const RangeName kNames[] = {
      {DODA_OVERFLOW_MEAN, "the mean"},
      {DODA_OVERFLOW_TOTAL, "the total"},
      {DODA_OVERFLOW_VAR, "the variance of the mean (its standard error and limits)"},
      {DODA_OVERFLOW_VARSUM, "the variance of the total (its standard deviation and limits)"},
      {DODA_OVERFLOW_VAR_VALUE, "the variance of the mean"},
      {DODA_OVERFLOW_VARSUM_VALUE, "the variance of the total"},
      {DODA_OVERFLOW_COV, "the covariances of the level means"},
      {DODA_OVERFLOW_DIFF_VAR,
       "the variances of the differences of the level means (their standard errors and limits)"},
      {DODA_OVERFLOW_DEFF, "the design effect"},
      {DODA_OVERFLOW_QUANTILE_SE, "the standard errors of the quantiles (their limits)"},
      {DODA_OVERFLOW_GEOMEAN_SE, "the standard error of the geometric mean (its limits)"},
      {DODA_OVERFLOW_GEOMEAN_LIMITS, "the limits of the geometric mean"},
      {DODA_OVERFLOW_SUMWGT, "the sum of the weights"},
      {DODA_OVERFLOW_CVSUM, "the coefficient of variation of the total"},
      {DODA_OVERFLOW_TOTAL_LIMITS, "the limits of the total"}};
  return range_names(bits, kNames, sizeof kNames / sizeof kNames[0]);
}

HostStringHandle underflow_names(double bits) {
  static const RangeName kNames[] = {
      {DODA_UNDERFLOW_MEAN, "the mean"},
      {DODA_UNDERFLOW_TOTAL, "the total"},
      {DODA_UNDERFLOW_VAR, "the variance of the mean (its standard error and limits)"},
      {DODA_UNDERFLOW_VARSUM, "the variance of the total (its standard deviation and limits)"},
      {DODA_UNDERFLOW_VAR_VALUE, "the variance of the mean"},
      {DODA_UNDERFLOW_VARSUM_VALUE, "the variance of the total"},
      {DODA_UNDERFLOW_COV, "the covariances of the level means"},
      {DODA_UNDERFLOW_DEFF, "the design effect"},
      {DODA_UNDERFLOW_QUANTILE_SE, "the standard errors of the quantiles (their limits)"},
      {DODA_UNDERFLOW_GEOMEAN_SE, "the standard error of the geometric mean (its limits)"},
      {DODA_UNDERFLOW_GEOMEAN_LIMITS, "the limits of the geometric mean"},
      {DODA_UNDERFLOW_CVSUM, "the coefficient of variation of the total"},
      {DODA_UNDERFLOW_SUMWGT, "the sum of the weights"}};
  return range_names(bits, kNames, sizeof kNames / sizeof kNames[0]);
}

// Reduces the bits to those worth a message: statistics not requested drop out, then duplicates,
// and the coefficient of variation of an underflowed total is added. The result is for display
// only; the vector's own bits are not changed.
double shown_range_bits(const ProcContext *ctx, double bits) {
  if (is_special_value(bits) || bits <= 0) return 0;
  int32_t b = (int32_t)bits;
  if (!requested(ctx, DODA_VAR)) b &= ~(DODA_UNDERFLOW_VAR_VALUE | DODA_OVERFLOW_VAR_VALUE);
  if (!requested(ctx, DODA_VARSUM)) b &= ~(DODA_UNDERFLOW_VARSUM_VALUE | DODA_OVERFLOW_VARSUM_VALUE);
  if (!requested(ctx, DODA_SUMWGT)) b &= ~(DODA_OVERFLOW_SUMWGT | DODA_UNDERFLOW_SUMWGT);
  // (ALLGEO alone forms the design effect, and shows none.)
  if (!requested(ctx, DODA_DEFF)) b &= ~(DODA_OVERFLOW_DEFF | DODA_UNDERFLOW_DEFF);
  // The total's variance is named where a statistic formed from it is shown.
  bool total_spread = false;
  for (int32_t code : {DODA_VARSUM, DODA_STDDEV, DODA_CVSUM, DODA_UPPERCLSUM, DODA_CLSUM, DODA_LCLSUM, DODA_UCLSUM})
    total_spread = total_spread || requested(ctx, code);
  if (!total_spread) b &= ~(DODA_OVERFLOW_VARSUM | DODA_UNDERFLOW_VARSUM);
  // A variance missing with its standard error is named once, so.
  if (b & DODA_UNDERFLOW_VAR) b &= ~DODA_UNDERFLOW_VAR_VALUE;
  // Both bits carry the same variance, and the phrase of the wider one already includes it, so the
  // narrower bit gives way.
  if (b & DODA_UNDERFLOW_VARSUM) b &= ~DODA_UNDERFLOW_VARSUM_VALUE;
  if (b & DODA_OVERFLOW_VAR) b &= ~DODA_OVERFLOW_VAR_VALUE;
  if (b & DODA_OVERFLOW_VARSUM) b &= ~DODA_OVERFLOW_VARSUM_VALUE;
  if (!requested(ctx, DODA_CVSUM)) b &= ~DODA_OVERFLOW_CVSUM;
  // The CV of a total that is missing below the range of numbers is missing
  // with it.
  if ((b & DODA_UNDERFLOW_TOTAL) && requested(ctx, DODA_CVSUM)) b |= DODA_UNDERFLOW_CVSUM;
  if (!requested(ctx, DODA_CLSUM) && !requested(ctx, DODA_UPPERCLSUM) && !requested(ctx, DODA_LCLSUM) &&
      !requested(ctx, DODA_UCLSUM))
    b &= ~DODA_OVERFLOW_TOTAL_LIMITS;
  if (!requested(ctx, DODA_CLM) && !requested(ctx, DODA_UPPERCLMEAN) && !requested(ctx, DODA_LCLM) &&
      !requested(ctx, DODA_UCLM))
    b &= ~(DODA_OVERFLOW_RATIO_LIMITS | DODA_UNDERFLOW_RATIO_LIMITS);
  return (double)b;
}

namespace {

// The statistics formed from a column's rows' post-stratified weights beside
// its mean (the geometric mean, the quantiles), where those weights lost
// their digits (DODA_UNDERFLOW_SUMWGT): added to the names of the
// underflows.
HostStringHandle with_lost_weight_names(const ProcContext *ctx, HostStringHandle list) {
  // A null entry stands for a statistic that was not requested, and the loop skips it.
  const char *names[] = {ctx->geometric_requested ? "the geometric mean (its standard error and limits)" : nullptr,
                         ctx->quantile.quantiles_requested ? "the quantiles (their standard errors and limits)"
                                                           : nullptr};
  for (const char *n : names)
    if (n)
      list = list ? host_format_string("%k; %*s", 7, list, (int)strlen(n), n) : host_make_string(n, (int64_t)strlen(n));
  return list;
}

// Issues up to two messages for a variable, one for overflows and one for underflows. A negative
// domain means the whole sample; otherwise it indexes the domain label added to the message.
void report_ranges_of(ProcContext *ctx, const VarDescriptor *d, double bits, int32_t domain, bool rows_weights) {
  // Taken before the bits are filtered, because shown_range_bits clears DODA_UNDERFLOW_SUMWGT when
  // the sum of weights was not requested, while the lost weights must still be reported for the
  // statistics built on them.
  const bool lost = rows_weights && !miss(bits) && bits > 0 && ((int32_t)bits & DODA_UNDERFLOW_SUMWGT);
  // (Their standard errors and limits are named with them.)
  if (lost)
    bits = (double)((int32_t)bits & ~(DODA_UNDERFLOW_GEOMEAN_SE | DODA_OVERFLOW_GEOMEAN_SE | DODA_UNDERFLOW_GEOMEAN_LIMITS |
                                      DODA_OVERFLOW_GEOMEAN_LIMITS | DODA_UNDERFLOW_QUANTILE_SE |
                                      DODA_OVERFLOW_QUANTILE_SE));
  bits = shown_range_bits(ctx, bits);
  HostStringHandle under = underflow_names(bits);
  if (lost) under = with_lost_weight_names(ctx, under);
  const struct {
    HostStringHandle what;
    int32_t whole, levels;
  } kinds[] = {{overflow_names(bits), 3090, 3093}, {under, 3160, 3163}};
  for (const auto &k : kinds) {
    if (!k.what) continue;
    if (domain < 0)
      host_issue_message(625, k.whole, (int32_t)d->name_length, d->name, k.what);
    else
      host_issue_message(625, k.levels, (int32_t)d->name_length, d->name, k.what, ctx->domain_label_lengths[domain],
                         ctx->domain_labels[domain]);
    // The return code is only ever raised here: an error already recorded is not lowered to a
    // warning.
    ctx->rc = ctx->rc > RC_WARNING ? ctx->rc : RC_WARNING;
  }
}

}  // namespace

// For bits without the row-weight treatment: a lost sum of weights adds no names of the geometric
// mean or quantiles.
void report_range_bits(ProcContext *ctx, const VarDescriptor *d, double bits, int32_t domain) {
  report_ranges_of(ctx, d, bits, domain, false);
}

// bits is indexed by column: the continuous variables come first, from 0, and each level variable
// occupies level_count entries from first_column. Missing or non-positive entries count as no
// bits.
void report_column_ranges(ProcContext *ctx, const double *bits, int32_t domain) {
  auto of = [&](int32_t j) { return miss(bits[j]) || bits[j] <= 0 ? 0 : (int32_t)bits[j]; };
  for (int32_t i = 0; i < ctx->continuous_count; ++i)
    report_ranges_of(ctx, ctx->continuous_vars[i].descriptor, (double)of(i), domain, true);
  for (int32_t k = 0; k < ctx->categorical_count; ++k) {
    const CategoricalVar &c = ctx->categorical_vars[k];
    // The levels' bits are merged so that a variable gets one message per kind, not one per level.
    int32_t b = 0;
    for (int32_t l = 0; l < c.level_count; ++l) b |= of(c.first_column + l);
    report_range_bits(ctx, c.descriptor, (double)b, domain);
  }
}

// Sets the geometric mean and the quantiles, with their errors and limits, to missing in each
// vector marked with lost weights, for the whole sample and for the domain levels. The marks must
// already be in the vectors when this runs.
void drop_lost_weight_statistics(ProcContext *ctx) {
  if (!ctx->poststrata_opts) return;  // (only post-stratified weights are so lost)
  auto drop = [&](DodaVector *v, const PctlArrays *q, int32_t i) {
    const double b = v ? v->slot[DODA_OVERFLOW] : 0;
    if (miss(b) || b <= 0 || !((int32_t)b & DODA_UNDERFLOW_SUMWGT)) return;
    for (int32_t code : {DODA_GEOMEAN, DODA_GMSTDERR, DODA_GMCLM, DODA_UPPERCLGM, DODA_LGMCLM, DODA_UGMCLM})
      v->slot[code] = M();
    // The quantile arrays are optional at each step: the set, a single array and a variable's row
    // may be null, and the drop goes on with what exists.
    if (!q) return;
    for (double **a : {q->pctl_estimate, q->pctl_stderr, q->pctl_lower, q->pctl_upper, q->pctl_cdf, q->pctl_cdf_var})
      if (a && a[i])
        for (int32_t k = 0; k < ctx->quantile.pctl_count; ++k) a[i][k] = M();
  };
  for (int32_t i = 0; i < ctx->continuous_count; ++i) drop(&ctx->column_stats[i], &ctx->quantile.arrays, i);
  for (int32_t d = 0; d < ctx->domain_count; ++d)
    for (int32_t l = 0; l < ctx->domain_level_counts[d]; ++l) {
      // A level without statistics is skipped by the loop condition. Its quantile arrays are
      // indexed by the same continuous variable number as its vectors.
      const DomainLevel &lv = ctx->domain_levels[d][l];
      for (int32_t i = 0; lv.stats && i < ctx->continuous_count; ++i) drop(lv.stats[i], lv.pctl, i);
    }
}

// Takes both variances from their powers of 2 back to plain numbers and marks those that do not
// fit. It must follow the standard errors, which read the scale slots cleared here. A second call
// leaves the variances alone but resets DODA_HELD_VAR_SCALE, losing the scale of a held variance.
void unscale_variances(DodaVector *v) {
  double *s = v->slot;
  static const struct {
    int32_t code, scale, under, over;
  } kVariances[] = {{DODA_VAR, DODA_VAR_SCALE, DODA_UNDERFLOW_VAR_VALUE, DODA_OVERFLOW_VAR_VALUE},
                    {DODA_VARSUM, DODA_VARSUM_SCALE, DODA_UNDERFLOW_VARSUM_VALUE, DODA_OVERFLOW_VARSUM_VALUE}};
  int32_t bits = 0;
  s[DODA_HELD_VAR_SCALE] = 0;
  for (const auto &c : kVariances) {
    const int32_t k = scale_slot(s[c.scale]);
    if (k == 0) continue;
    // Cleared even if the variance proves missing, so that no later reader scales the slot a
    // second time.
    s[c.scale] = 0;
    // The sum of squares shares the total's scale, so it is brought back along with it, before the
    // test that skips a missing variance.
    if (c.code == DODA_VARSUM && !miss(s[DODA_SSOFCLUS])) s[DODA_SSOFCLUS] = ldexp(s[DODA_SSOFCLUS], -2 * k);
    const double x = s[c.code];
    if (miss(x)) continue;
    const double y = ldexp(x, -2 * k);
    // The negated comparison catches not-a-number as well as infinity. A positive variance that
    // falls below the normal numbers has lost digits and counts as an underflow, while an exact 0
    // stays 0.
    const bool over = !(y <= DBL_MAX), under = x > 0 && y < DBL_MIN;
    if (!over && !under) {
      s[c.code] = y;
      continue;
    }
    s[c.code] = M();
    bits |= over ? c.over : c.under;
    // (The design effect is formed from it at its scale.)
    if (c.code == DODA_VAR) s[DODA_HELD_VAR] = x, s[DODA_HELD_VAR_SCALE] = 2 * k;
  }
  if (bits) s[DODA_OVERFLOW] = (double)((miss(s[DODA_OVERFLOW]) ? 0 : (int32_t)s[DODA_OVERFLOW]) | bits);
}

double make_missing_underscore(void) { return double_from_bits(MISSING_UNDERSCORE_BITS); }
double make_missing_i(void) { return double_from_bits(MISSING_POS_INF_BITS); }

// The code is the complement of the upper-case letter's byte, placed in bits 40 to 47: 'a' and 'A'
// (0x41) both give 0xBE. A hyphen is treated as an underscore, and any other character as the
// plain missing value.
double char_to_special_missing(int32_t ch) {
  uint32_t c = (uint32_t)ch & 0xFFu;
  uint32_t code;
  if (c == 0x5F || c == 0x2D)
    code = 0xD2;
  else if (c == 0x2E)
    code = 0xD1;
  else if (c >= 'a' && c <= 'z')
    code = ~(c - 'a' + 'A') & 0xFFu;
  else if (c >= 'A' && c <= 'Z')
    code = ~c & 0xFFu;
  else
    code = 0xD1;
  return double_from_bits(0xFFFF000000000000ull | ((uint64_t)code << 40));
}

// Undoes that complement to give a position: 0 for an ordinary number, 1 for the underscore, 2 for
// the plain missing value, then 3 for A (65 - 62) up to 28 for Z.
int32_t special_missing_index(double value) {
  if (!is_special_value(value)) return 0;
  uint32_t b = ~(uint32_t)((double_bits(value) >> 40) & 0xFF) & 0xFFu;
  if (b == 0x2D) return 1;
  if (b == 0x2E) return 2;
  return (int32_t)b - 62;
}

// Folds x into a running extreme, where extreme 4 keeps the larger value and any other the
// smaller. A missing x makes the slot missing for good, except for the two infinity codes, which
// take part as values.
void combine_extreme(int32_t slot, double x, int32_t extreme, DodaVector *v) {
  double *s = v->slot;
  double old = s[slot];
  if ((miss(old) && !is_missing_infinity(old)) || (miss(x) && !is_missing_infinity(x))) {
    s[slot] = missing_std();
    return;
  }
  // The state is the sum of the extremes already started: 0, then 3 or 4, then 7 with both. The
  // first value of each is stored without a comparison, so the slot's initial content never
  // competes with the data.
  int32_t state = miss(s[DODA_MINMAX_STATE]) ? 0 : (int32_t)s[DODA_MINMAX_STATE];
  if (state == 0 || (state == 3 && extreme == 4) || (state == 4 && extreme == 3)) {
    s[slot] = x;
    s[DODA_MINMAX_STATE] = (double)(state + extreme);
    return;
  }
  // The infinity codes are mapped to real infinities for the comparison only; the slot receives x
  // in its original form.
  auto key = [](double y) { return is_missing_pos_inf(y) ? INFINITY : is_missing_neg_inf(y) ? -INFINITY : y; };
  double a = key(old), b = key(x);
  if (extreme == 4 ? b > a : b < a) s[slot] = x;
}

// Entry point for passes over the whole design. An unknown code or a null vector is ignored
// without a sign to the caller.
void evaluate_statistic(int32_t code, double x, DodaVector *v, int32_t kind, int32_t cluster_mode) {
  if (code < 0 || code >= DODA_CODE_COUNT || !v) return;
  apply_rule(code, x, v, kind, cluster_mode, false, 0);
}

// The domain counterpart: it turns on the domain counters, lets a stratum with one unit add 0 and
// leaves the degrees of freedom alone. units_without_values adds DODA_NUNITS_ALL to a level's unit
// count under clusters.
void update_statistic_by_code(int32_t code, double x, DodaVector *v, int32_t kind, int32_t cluster_mode,
                              int32_t units_without_values) {
  if (code < 0 || code >= DODA_CODE_COUNT || !v) return;
  apply_rule(code, x, v, kind, cluster_mode, true, units_without_values);
}

// Expects the means, totals, variances and degrees of freedom to be complete. The order of the
// list matters: the ratios need the standard errors, and the p-value needs T.
void finish_statistics(DodaVector *v, int32_t kind, int32_t cluster_mode, double alpha) {
  static const int32_t derived[] = {DODA_STDDEV, DODA_STDERR, DODA_CV, DODA_CVSUM, DODA_T, DODA_PROBT};
  for (int32_t c : derived) evaluate_statistic(c, 0, v, kind, cluster_mode);
  // With alpha = 0.05 the two-sided limits use the probabilities 0.975 and 0.025, and the
  // one-sided ones further down use 0.95 and 0.05.
  evaluate_statistic(DODA_UPPERCLMEAN, 1 - alpha / 2, v, kind, cluster_mode);
  evaluate_statistic(DODA_CLM, alpha / 2, v, kind, cluster_mode);
  evaluate_statistic(DODA_UPPERCLSUM, 1 - alpha / 2, v, kind, cluster_mode);
  evaluate_statistic(DODA_CLSUM, alpha / 2, v, kind, cluster_mode);
  evaluate_statistic(DODA_UCLM, 1 - alpha, v, kind, cluster_mode);
  evaluate_statistic(DODA_LCLM, alpha, v, kind, cluster_mode);
  evaluate_statistic(DODA_UCLSUM, 1 - alpha, v, kind, cluster_mode);
  evaluate_statistic(DODA_LCLSUM, alpha, v, kind, cluster_mode);
  // Comes last so that the roots above are taken from the scaled variances, which keeps a standard
  // error that is a normal number even where its variance is not.
  unscale_variances(v);
}

}  // extern "C"
