// Statistic vectors: 132 doubles indexed by statistic code, one per analysis
// column (whole sample, stratum, domain level, ratio pair), and the rules that
// accumulate and finish them.
#ifndef ORV_ESTIMATE_DODA_VECTOR_H
#define ORV_ESTIMATE_DODA_VECTOR_H

#include <float.h>
#include <stdint.h>

#include "frame/missing_values.h"
#include "setup/proc_context.h"

#ifdef __cplusplus
extern "C" {
#endif

struct DodaVector {
  double slot[DODA_CODE_COUNT];
};

enum {
  DODA_MINMAX_STATE = 0,
  DODA_NOBS = 1,
  DODA_NMISS = 2,
  DODA_MIN = 3,
  DODA_MAX = 4,
  DODA_RANGE = 5,
  DODA_SUMWGT = 6,
  DODA_SUMSQWGT = 7,
  DODA_SUM = 8,
  DODA_LINDEV = 9,  // LINMEAN - SHIFT: the linearization mean about the shift (LINMEAN for level columns), rounded
  DODA_SUMSQWGT_X = 10,
  DODA_SUMSQWGT_X2 = 11,
  DODA_MEAN = 13,
  DODA_CSS = 14,
  DODA_USS = 15,
  DODA_VAR = 16,
  DODA_STDDEV = 18,
  DODA_CV = 19,
  DODA_STDERR = 20,
  DODA_T = 21,
  DODA_PROBT = 22,
  DODA_UPPERCLMEAN = 24,
  DODA_CLM = 25,
  // Engine statistics: the variable's shift K in the BY group (its first
  // value that counts), about which the means are taken so that large values
  // keep their digits (SHIFT is also kept in the vectors that LINDEV is), and
  // the co-moment of the weights (with DODA_CM_RR and DODA_CM_RW below).
  DODA_SHIFT = 26,  // K
  DODA_CM_WW = 30,  // sum (w - mean w)^2
  DODA_DF = 32,
  DODA_OVERFLOW = 33,  // vector only: DODA_OVERFLOW_ bits of the statistics whose arithmetic overflowed
  DODA_MEDIAN = 35,
  DODA_Q1 = 37,
  DODA_Q3 = 38,
  // Engine statistics of a cell whose digits do not depend on how far its
  // values lie from K: d = mean - K to twice the precision (CELL_DEV its
  // rounded value, CELL_DEV_LO its low part), and with r = w (y - mean) the
  // co-moments sum r^2 and sum r (w - mean w) (with DODA_CM_WW).
  DODA_CELL_DEV = 56,
  DODA_CELL_DEV_LO = 57,
  DODA_CM_RR = 58,
  DODA_CM_RW = 59,
  // Vector only: the low part of LINDEV, so that LINDEV + LINDEV_LO is the
  // linearization mean about the shift to twice the precision (0 for level
  // columns).
  DODA_LINDEV_LO = 60,
  // Vector only: the rounding error that the stratum's ZSS and SSOFCLUS may
  // carry (see unit_noise and terms_noise): a sum of squares within it is
  // the residue of unit values that are equal, and adds no variance.
  DODA_ZSS_NOISE = 61,
  DODA_SS_NOISE = 62,
  // Vector only: the powers of 2 k by which the units' linearized values of
  // the mean (ZVALUE, ZMEAN, ZSS, ZSS_NOISE) and of the total (MPSUSUM,
  // SSOFCLUS, SS_NOISE) are held, so that the squares of small values do not
  // underflow; VAR and VARSUM are then held times 2^2k until
  // unscale_variances.  0 for values whose squares are ordinary numbers
  // (variance_scale): the same bits as without.
  DODA_VAR_SCALE = 63,
  DODA_VARSUM_SCALE = 64,
  // Engine statistics: the powers of 2 a and b by which the summary engine
  // takes a variable's values and the weights into its sums of squares (0
  // but for values or weights whose squares would underflow; the same in
  // every cell of a BY group), and those sums at those scales: CSS times
  // 2^(2a + b), CM_RR times 2^(2a + 2b), CM_RW times 2^(a + 2b), CM_WW and
  // SUMSQWGT times 2^2b (cell_reads.h reads them).
  DODA_VALUE_SCALE = 65,
  DODA_WEIGHT_SCALE = 66,
  DODA_CSS_AT_SCALE = 67,
  DODA_CM_RR_AT_SCALE = 68,
  DODA_CM_RW_AT_SCALE = 69,
  DODA_CM_WW_AT_SCALE = 70,
  DODA_SUMSQWGT_AT_SCALE = 71,
  // Engine statistics: the low parts of SUMWGT and of SUMSQWGT_AT_SCALE beyond
  // their rounded values (the weights' sums to twice the precision), so that
  // the weight of a cell's rows outside a level, its sum less the level's,
  // keeps its digits beside weights far larger.
  DODA_SUMWGT_LO = 73,
  DODA_SUMSQWGT_AT_SCALE_LO = 74,
  // Engine statistic of a residual variable e = y - R0 x (a RATIO pair's,
  // CrossingDesc::residual_slots): R0.
  DODA_RESIDUAL_RATIO = 75,
  // Vector only: the power of 2 at which DEFF holds the simple-random-
  // sampling variance until apply_design_effect (0: as it is), and a
  // variance of the mean that lay outside the range of numbers as it was
  // held before unscale_variances (HELD_VAR, times 2^HELD_VAR_SCALE), so
  // that the design effect, a ratio of the two, is formed at their scales.
  // Vector only, of a ratio pair: a ratio whose quotient lies outside the
  // range of numbers while its numerator and denominator do not (2^600 over
  // 2^-600) is worked at a power of 2, HELD_RATIO = R times 2^-k and k in
  // HELD_RATIO_SCALE (see hold_ratio); 0 in both for any other ratio.
  // Vector only, of a stratum of a continuous column: the centre c the
  // total's unit values are held about (MPSUSUM is the mean of t - c,
  // TOTAL_CENTRE c, both at 2^VARSUM_SCALE), so that values that share an
  // offset keep the digits of their spread; with clusters c is the total of
  // the stratum's first unit, of weight CENTRE_WEIGHT (0: no centre yet) and
  // mean about the shift CENTRE_DEV + CENTRE_DEV_LO (unit_values.h,
  // unit_total_about_centre).  0 in all four for level columns.
  DODA_CENTRE_WEIGHT = 91,
  DODA_CENTRE_DEV = 92,
  DODA_CENTRE_DEV_LO = 93,
  DODA_TOTAL_CENTRE = 94,
  DODA_HELD_RATIO = 95,
  DODA_HELD_RATIO_SCALE = 96,
  DODA_DEFF_SCALE = 97,
  DODA_HELD_VAR = 98,
  DODA_HELD_VAR_SCALE = 99,
  DODA_NCLU = 100,
  DODA_FRACTION = 101,
  DODA_VARSUM = 102,
  DODA_LINMEAN = 103,
  DODA_ZMEAN = 104,
  DODA_DENOMWGT = 105,
  DODA_ZSS = 106,
  DODA_ZVALUE = 107,
  DODA_MPSUSUM = 109,
  DODA_SSOFCLUS = 110,
  DODA_TOTALPSU = 111,
  DODA_UPPERCLSUM = 112,
  DODA_CLSUM = 113,
  DODA_LCLM = 114,
  DODA_UCLM = 115,
  DODA_LCLSUM = 116,
  DODA_UCLSUM = 117,
  DODA_CELL_NOBS = 118,
  DODA_NCLU_EMPTY = 119,
  DODA_DOMAIN_NOBS = 120,
  DODA_DOMAIN_NCLU = 121,
  DODA_DOMAIN_ZERO_UNITS = 122,
  DODA_CVSUM = 123,
  DODA_NUNITS_ALL = 124,
  DODA_GEOMEAN = 125,
  DODA_GMSTDERR = 126,
  DODA_UPPERCLGM = 127,
  DODA_GMCLM = 128,
  DODA_LGMCLM = 129,
  DODA_UGMCLM = 130,
  DODA_DEFF = 131,
};

// Column kinds.
enum { COLKIND_CONTINUOUS = 1, COLKIND_LEVEL = 2 };

// What overflowed the range of numbers in a vector (its slot DODA_OVERFLOW):
// the statistic is then missing, and the passes say which.
enum {
  DODA_OVERFLOW_MEAN = 1,      // the mean
  DODA_OVERFLOW_TOTAL = 2,     // the total
  DODA_OVERFLOW_VAR = 4,       // the variance of the mean
  DODA_OVERFLOW_VARSUM = 8,    // the variance of the total
  // Underflows: the sums of squares lost their digits below the range of
  // numbers (the variance, its standard error and limits missing) ...
  DODA_UNDERFLOW_VAR = 16,
  DODA_UNDERFLOW_VARSUM = 32,
  // ... or only the variance itself lies outside it, below the normal
  // numbers or above the largest, while its standard error is a number.
  DODA_UNDERFLOW_VAR_VALUE = 64,
  DODA_UNDERFLOW_VARSUM_VALUE = 128,
  DODA_OVERFLOW_VAR_VALUE = 256,
  DODA_OVERFLOW_VARSUM_VALUE = 512,
  // The covariances of the DOMAIN level means, which lie outside the range
  // of numbers (below the normal numbers, or their sums overflowed), and
  // the variances of the differences of the level means, whose sums
  // overflowed: named by the tables that show them (no vector holds these).
  DODA_UNDERFLOW_COV = 1024,
  DODA_OVERFLOW_COV = 2048,
  DODA_OVERFLOW_DIFF_VAR = 4096,
  // The total lies below the range of numbers, or its rows' products w y
  // do (their sum lost its digits): the total is missing.
  DODA_UNDERFLOW_TOTAL = 8192,
  // The same rows' products with post-strata, whose estimation forms the
  // mean from them: the mean and every variance are missing too.
  DODA_UNDERFLOW_MEAN = 16384,
  // The design effect (the ratio of two variances that are numbers at their
  // scales) lies below the normal numbers or above the largest.
  DODA_UNDERFLOW_DEFF = 32768,
  DODA_OVERFLOW_DEFF = 65536,
  // Standard errors formed at a power of 2 that lie below the normal
  // numbers once taken back: those of the quantiles (replication) and of the
  // geometric mean, missing with their limits.
  DODA_UNDERFLOW_QUANTILE_SE = 131072,
  DODA_UNDERFLOW_GEOMEAN_SE = 262144,
  // The same standard errors beyond the largest number once taken back
  // (values near 2^1020), or a quantile's limits beyond it: missing
  // together.
  DODA_OVERFLOW_QUANTILE_SE = 4194304,
  DODA_OVERFLOW_GEOMEAN_SE = 8388608,
  // The post-stratified weights' total lies above the largest number; the
  // coefficient of variation of a total that does is missing with it (with
  // post-strata, formed at a power of 2, where it too lies past the range),
  // and so are the limits of such a total formed so.
  DODA_OVERFLOW_SUMWGT = 524288,
  DODA_OVERFLOW_CVSUM = 1048576,
  DODA_OVERFLOW_TOTAL_LIMITS = 2097152,
  // The coefficient of variation of a total that lies below the range of
  // numbers (DODA_UNDERFLOW_TOTAL), missing with it: named where it is shown
  // (shown_range_bits adds it; no vector holds it).
  DODA_UNDERFLOW_CVSUM = 16777216,
  // Not a range: a Taylor quantile of the requested fractions whose limits
  // of F(Yp), F(Yp) -/+ t times its standard error, leave 0 to 1 (an
  // extreme fraction of a small sample, a row that holds almost all the
  // weight near it), so that Woodruff's limits cannot be formed and its
  // standard error and limits are missing; named by a NOTE of the quantiles'
  // report, never by the range reports.
  DODA_QUANTILE_LIMITS_OUTSIDE = 33554432,
  // Post-stratified weights of a cell that lie below the normal numbers (a
  // level whose weights lie far below its post-strata's totals): they lost
  // their digits, and the cell's sum of weights is missing with its mean,
  // total and variances (DODA_UNDERFLOW_MEAN and the rest).
  DODA_UNDERFLOW_SUMWGT = 67108864,
  // A limit of the geometric mean beyond the largest number, or below the
  // normal numbers, whose standard error is a number: the limit alone is
  // missing.
  DODA_OVERFLOW_GEOMEAN_LIMITS = 134217728,
  DODA_UNDERFLOW_GEOMEAN_LIMITS = 268435456,
  // The same of a ratio worked at a power of 2 (DODA_HELD_RATIO) whose
  // ratio and standard error are shown.
  DODA_OVERFLOW_RATIO_LIMITS = 536870912,
  DODA_UNDERFLOW_RATIO_LIMITS = 1073741824,
};

// The power of 2 k that brings values whose magnitude is 2^e near 1, so that
// their squares and those of their differences are ordinary numbers rather
// than below the range of numbers or above it; 0 where they are without it
// (e from -256 to 256; at most 2^1000, a number itself, for subnormal
// magnitudes).
static inline int32_t variance_scale(int32_t e) { return e < -256 ? (e < -1000 ? 1000 : -e) : e > 256 ? -e : 0; }
// The power of 2 a DODA_VAR_SCALE or DODA_VARSUM_SCALE slot holds (0 for a
// missing one).
static inline int32_t scale_slot(double k) { return is_special_value(k) ? 0 : (int32_t)k; }

// A variance term counts as 0 when it is negative or below this share (the
// double just above 2^-106) of the magnitude of the terms whose difference
// forms it (for a sum of squared deviations from a mean, the uncorrected sum
// of squares): a share, not an amount, so that data scaled by a power of 2
// scale every variance by its square, however small or large, and the
// rounding residue of a variance that is 0 stays 0.
#define DODA_VARIANCE_FLOOR 1.232595164407832e-32

// v, or 0 when v is negative or below the floor's share of `magnitude` (a
// missing v stays as it is; a magnitude that is no finite number counts as
// 0: it overflowed, and v with it).
static inline double floor_variance(double v, double magnitude) {
  const double m = magnitude <= DBL_MAX ? magnitude : 0.0;
  return v < 0 || v < DODA_VARIANCE_FLOOR * m ? 0.0 : v;
}

// The rounding error of a sum of squares, measured against the data that
// formed it rather than against the unit values themselves (which are
// residues when they are 0 or equal).  A unit's value formed from terms of
// magnitude a (the sums whose difference it is, and its rows'
// contributions) is exact to DODA_RESIDUE_SHARE of a, so that the squares of
// such errors add up to unit_noise(a) a unit; a sum of squares formed at
// once from terms of magnitude T (co-moments about a mean) is exact to
// terms_noise(T).  Shares, not amounts: data scaled by 2^k scale the noise by
// 2^2k exactly.
#define DODA_RESIDUE_SHARE 1.7763568394002505e-15 /* 2^-49: 16 units of 2^-53 */
static inline double unit_noise(double a) {
  const double e = DODA_RESIDUE_SHARE * a;
  return e * e <= DBL_MAX ? e * e : 0.0;
}
static inline double terms_noise(double T) {
  const double e = DODA_RESIDUE_SHARE * T;
  return e <= DBL_MAX ? e : 0.0;
}

// Applies the rule of `code` to the vector with input x; kind COLKIND_;
// cluster_mode 0 (units are observations), 1 (PSUs) or 2 and above (the
// whole-sample mean unit total).  Never fails: what cannot be computed
// becomes a missing value.
void evaluate_statistic(int32_t code, double x, DodaVector *v, int32_t kind, int32_t cluster_mode);
// The rule of a statistic that adds its input (DODA_NOBS, DODA_NMISS,
// DODA_SUMWGT, DODA_SUM, DODA_DENOMWGT) at once when the slot and the input
// and their sum are ordinary numbers, else through evaluate_statistic: the
// same result either way.
static inline void add_statistic(int32_t code, double x, DodaVector *v, int32_t kind, int32_t cluster_mode) {
  if (!add_ordinary(&v->slot[code], x)) evaluate_statistic(code, x, v, kind, cluster_mode);
}
// The same rules for the domain pass (no DF rule; rules 120 and 121; the
// units-without-values flag adds NUNITS_ALL to a level column's unit count).
void update_statistic_by_code(int32_t code, double x, DodaVector *v, int32_t kind, int32_t cluster_mode,
                              int32_t units_without_values);
// Folds x into the MIN (3) or MAX (4) slot.
void combine_extreme(int32_t slot, double x, int32_t extreme, DodaVector *v);
// The finishing sequence of a vector whose MEAN, SUM, VAR, VARSUM and DF are final.
void finish_statistics(DodaVector *v, int32_t kind, int32_t cluster_mode, double alpha);

// The names of the statistics of the DODA_OVERFLOW_ bits, for a message
// (a host string, or null for none); underflow_names those of the
// DODA_UNDERFLOW_ bits.
HostStringHandle overflow_names(double bits);
HostStringHandle underflow_names(double bits);
// The bits of a vector's DODA_OVERFLOW slot that name a statistic the step
// shows: those of a variance whose standard error stands only when the
// variance (VAR, VARSUM) is requested; with the coefficient of variation of
// a total below the range of numbers where it is requested; those of limits
// alone where limits are requested; the design effect's where it is
// requested; the total's variance where a statistic formed from it is.
double shown_range_bits(const ProcContext *ctx, double bits);
// The WARNINGs of the statistics of a variable (descriptor d) that overflow
// or underflow the range of numbers, from the bits of its vectors'
// DODA_OVERFLOW slots (those of the statistics shown, shown_range_bits):
// for the whole sample (domain -1) or the levels of DOMAIN effect `domain`.
// Raises ctx->rc to a warning when it issues one.
void report_range_bits(ProcContext *ctx, const VarDescriptor *d, double bits, int32_t domain);
// The same for every analysis variable of the step, from bits[j], the
// DODA_OVERFLOW bits of analysis column j (a categorical variable's from
// those of its levels' columns).
void report_column_ranges(ProcContext *ctx, const double *bits, int32_t domain);
// A continuous variable's column, of the whole sample or of a DOMAIN level,
// whose post-stratified weights lost their digits (DODA_UNDERFLOW_SUMWGT)
// shows its geometric mean and quantiles, formed from those weights, as
// missing with their standard errors and limits (report_column_ranges names
// them with the column's underflows): called once every estimate is made.
void drop_lost_weight_statistics(ProcContext *ctx);
// A column whose variances underflowed (DODA_UNDERFLOW_VAR, _VARSUM) shows
// them, and their standard errors and limits, as missing, and one whose
// total did (DODA_UNDERFLOW_TOTAL) the total: called before the standard
// errors are formed.
// (What overflowed in their arithmetic came of the underflow: a weight total
// whose square is 0.)
static inline void drop_underflowed_variances(double *s) {
  int32_t bits = is_special_value(s[DODA_OVERFLOW]) ? 0 : (int32_t)s[DODA_OVERFLOW];
  if (bits & DODA_UNDERFLOW_VAR) s[DODA_VAR] = missing_std(), bits &= ~DODA_OVERFLOW_VAR;
  if (bits & DODA_UNDERFLOW_VARSUM) s[DODA_VARSUM] = missing_std(), bits &= ~DODA_OVERFLOW_VARSUM;
  if (bits & DODA_UNDERFLOW_TOTAL) s[DODA_SUM] = missing_std(), bits &= ~DODA_OVERFLOW_TOTAL;
  if (bits & (DODA_UNDERFLOW_VAR | DODA_UNDERFLOW_VARSUM | DODA_UNDERFLOW_TOTAL)) s[DODA_OVERFLOW] = (double)bits;
}
// VAR and VARSUM (and SSOFCLUS) held times 2^2k (DODA_VAR_SCALE,
// DODA_VARSUM_SCALE) as they are: a variance that lies outside the range of
// numbers becomes missing and sets its DODA_..._VALUE bit.  The scales
// become 0.  Called once the standard errors are formed.
void unscale_variances(DodaVector *v);

double make_missing_underscore(void);
double make_missing_i(void);
double char_to_special_missing(int32_t ch);
int32_t special_missing_index(double value);

#ifdef __cplusplus
}
#endif

#endif
