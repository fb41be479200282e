// The output of a BY group through the host's output manager: the
// dispatcher and the builders of the Summary and VarianceEstimation
// factoids and the ClassVarInfo, GeometricMeans, StrataInfo and Statistics
// tables.
#ifndef ORV_OUTPUT_OUTPUT_BUILDERS_H
#define ORV_OUTPUT_OUTPUT_BUILDERS_H

#include <stdint.h>

#include "setup/proc_context.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  OUTKIND_SUMMARY = 1,
  OUTKIND_STRATA_INFO = 2,
  OUTKIND_CLASS_VAR_INFO = 3,
  OUTKIND_STATISTICS = 7,
  OUTKIND_DOMAIN = 8,
  OUTKIND_RATIO = 9,
  OUTKIND_VARIANCE_ESTIMATION = 10,
  OUTKIND_DOMAIN_RATIO = 11,
  OUTKIND_GEOMETRIC_MEANS = 12,
  OUTKIND_DOMAIN_GEO_MEANS = 13,
};

// Builds the output of one kind for the current BY group; ctx->rc afterwards.
int32_t print_output(ProcContext *ctx, int32_t kind);
// A block of at least `size` bytes of the pool (not cleared), or null.
void *pool_alloc(HostPool *pool, uint32_t size);

void print_strata_info(ProcContext *ctx);
void print_stacking_strata_info(ProcContext *ctx);
void print_statistics(ProcContext *ctx);
void print_statistics_and_quantiles(ProcContext *ctx);
void print_stacking_statistics(ProcContext *ctx);

// The domain tables: per DOMAIN request a group with the Domain table and the
// DomainDiffs tables; with STACKING the stacked Domain table.
void print_domain(ProcContext *ctx);
void print_domain_tables(ProcContext *ctx);
void print_stacking_domain(ProcContext *ctx);
// The DomainQuantiles table of request d (from the levels' quantile arrays).
void print_domain_quantiles(ProcContext *ctx, int32_t d);
// The statistics of the domain level of request d whose key is `key` into
// one row vector per analysis column; ctx->rc, or 1012 (message 2152) when no
// level has that key.
int32_t load_domain_level_statistics(ProcContext *ctx, const int32_t *key, int32_t d, DodaVector *rows);
// The Ratio and DomainRatio tables.
void print_ratio_table(ProcContext *ctx);
void print_domain_ratio_table(ProcContext *ctx);
// Confines the limits in the statement's row vector to its bounds (a pair of
// two levels is bounded below by 0 unless a lower bound is given) and sets
// the four flags of the limits moved to a bound.
void truncate_ratio_limits(RatioStatement *s, int32_t lower_to_zero, int32_t *lower_flag, int32_t *l1_flag,
                           int32_t *upper_flag, int32_t *u1_flag);

// The sum of the weights of a CLASS variable's level, whose statistics are
// in `row`: under POSTSTRATA the post-stratified weights of its rows, its
// total, set in row[DODA_SUMWGT] (1); else 0, and with a WEIGHT the caller
// reads the input weights of its cell.
int32_t class_level_weights_from_total(const ProcContext *ctx, double *row);

// The quantile tables of the whole sample.
void print_quantiles_table(ProcContext *ctx, HostPool *pool);
// The geometric-means tables of the DOMAIN levels.
void print_domain_geo_means(ProcContext *ctx);
// The histograms, box plots and summary panels of the continuous variables,
// and the domain plots; ctx->rc.
int32_t build_histogram_boxplot_graphs(ProcContext *ctx);
int32_t build_domain_plot_graphs(ProcContext *ctx);

#ifdef __cplusplus
}
#endif

#endif
