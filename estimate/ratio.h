// Ratio estimation through the summary engine: R = Y / X of every numerator
// column over every denominator column of a RATIO statement, with the Taylor
// variance of the linearized values (y - R x) / X over strata and PSUs.
#ifndef ORV_ESTIMATE_RATIO_H
#define ORV_ESTIMATE_RATIO_H

#include <stdint.h>

#include "estimate/doda_vector.h"
#include "setup/proc_context.h"

#ifdef __cplusplus
extern "C" {
#endif

// Estimates every pair of RATIO statement i into its RatioPair array (sized
// by the caller); pair_count becomes the number of pairs filled.  ctx->rc.
int32_t estimate_ratio(ProcContext *ctx, int32_t statement);
// One linearization pass over the units of a pair crossing; the statement's
// whole-sample vector holds X in DODA_SUM and R in DODA_MEAN.  A class entry
// and 1-based level of each categorical side, -1 for a continuous side.
int32_t run_ratio_pass(ProcContext *ctx, RatioStatement *s, CrossingDesc *x, int32_t num_entry, int32_t den_entry,
                       int32_t num_level, int32_t den_level);
void reset_ratio_accumulators(RatioStatement *s, int32_t stratum_count);
// Copies the statement's current pair into pair `index`; 0.
int32_t copy_ratio_result(ProcContext *ctx, RatioStatement *s, int32_t index);
// A ratio a / b whose quotient lies outside the range of numbers while a and
// b do not (2^600 over 2^-600) is worked at a power of 2: its passes take
// R times 2^-k, its variance and standard error at the same power, so that
// t and p are formed as for any other ratio.  held_quotient returns R times
// 2^-k (k = 0, and the quotient itself, for a quotient that is a normal
// number, 0 or no number) and in *shown the ratio as a table shows it:
// missing where it lies outside the range, but for a quotient below the
// normal numbers that the number shown is exactly.
double held_quotient(double a, double b, int32_t *k, double *shown);
// The same into a pair's vector s: DODA_MEAN the ratio shown, and the ratio
// the passes take in DODA_HELD_RATIO and DODA_HELD_RATIO_SCALE.
void hold_ratio(double *s, double a, double b);
// The ratio the passes of a pair's vector s take, and its power k.
double held_ratio(const double *s, int32_t *k);
// After a pass formed the standard error, limits, t and p of the ratio it
// took, and before unscale_variances: for a ratio worked at a power of 2,
// its standard error and limits as they are, missing where they lie outside
// the range of numbers, the variance's scale taken back with them, and the
// DODA_OVERFLOW bits of what is missing (the ratio itself, DODA_..._MEAN;
// the standard error, DODA_..._VAR; a limit alone, DODA_..._RATIO_LIMITS).
void take_back_held_ratio(double *s);

// The WARNINGs of a pair whose variance, or the ratio itself, lies below the
// range of numbers or above it (the DODA_UNDERFLOW_ and DODA_OVERFLOW_ bits
// of the mean, the variance and its value in `bits`, of its vectors'
// DODA_OVERFLOW slots):
// for the whole sample (domain -1) or the levels of DOMAIN effect `domain`.
// Raises ctx->rc to a warning when it issues one.
void report_ratio_range(ProcContext *ctx, const RatioPair *p, double bits, int32_t domain);

// What one result of a pair of statement s takes: its RatioPair, its
// vector and its texts, in the group's pool.
int64_t ratio_result_bytes(const ProcContext *ctx, const RatioStatement *s);
// Whether `results` pairs' results taking `bytes` (a statement's pairs of
// columns, or their copies in the levels of a DOMAIN effect) fit what the
// RATIO pairs may still take (ratio_pairs_room: MEMSIZE, and at least its
// default, less the pairs themselves, their sums held and the group's
// results so far): then they count with the results
// (ctx->ratio_results_bytes) and the pairs' cells may take the rest; else
// 625/2009 and RC_OUT_OF_MEMORY in ctx->rc, before they are taken.
int ratio_results_fit(ProcContext *ctx, int64_t results, int64_t bytes);

// Every RATIO pair within every DOMAIN level, from the kept rows of the
// group pass (begin_replication_group): the ratio, its observations and
// weight total, and under Taylor linearization its variance, degrees of
// freedom, t test and limits.  Nothing with post-strata (the in-memory pass
// estimates those).  group_rc.
int32_t estimate_ratios_from_file(ProcContext *ctx);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string>

// Pair p named as the tables name its sides: "y / x", a level side as
// "variable=level".
std::string ratio_pair_label(const RatioPair *p);
// A WARNING (message `number`) naming pair p and the levels of DOMAIN
// effect d it concerns.
void warn_ratio_pair_levels(ProcContext *ctx, const RatioPair *p, int32_t number, int32_t d);
#endif

#endif
