// The in-memory estimation from the store's StoreRow file, for the whole
// sample and every DOMAIN level: post-stratified weights, means, totals and
// level proportions with their post-stratified Taylor variances, geometric
// means (the mean of the logarithms with its Taylor variance, turned into the
// geometric mean, its standard error and limits) and RATIO pairs (under
// NOMCAR or with post-strata).  Two passes over the file: weights and means,
// then the linearized values per PSU or per stratum (the DOMAIN levels'
// passes from the rows that pass one keeps, in memory or in utility files
// ordered by level: in_memory_level_rows.cpp).  A DOMAIN level is a
// subpopulation of the whole design: every row enters its sums, with the
// level indicator 0 outside it.  The covariances of DOMAIN level means
// (estimate_domain_covariance) read the same sums.
//
// Every mean is taken from sums kept to twice the precision (TwiceDouble,
// frame/twice_precision.h, as the Taylor passes do), and so is every linearized
// value and its sums per PSU, so that the estimates keep their last digits
// whatever the spread of the values within a group: a post-stratum or a
// domain whose values lie far from the BY group's first value, strata far
// apart whose values lie close together.  The tests of designs and value
// layouts in tests/mainroad (FarApartValues) pin it.
#include <string.h>

#include <new>

#include "estimate/ratio.h"
#include "host/host_api.h"
#include "store/in_memory_pass.h"

using namespace orv_inmem;

namespace {

// The post-stratified totals and variances of the whole sample and of the
// levels of each DOMAIN effect that lie outside the range of numbers: once
// per variable (and per ratio pair) of the whole sample and of an effect;
// without `columns` only those of the ratio pairs (whose columns the Taylor
// pass reports), without `poststrata` of the columns only the geometric
// means' standard errors and limits (the rest is the Taylor pass's).
void report_ranges(Pass &p, bool columns, bool poststrata) {
  ProcContext *ctx = p.ctx;
  const int32_t mine = ~DODA_OVERFLOW_MEAN;  // the mean: the Taylor pass said it
  // (A ratio's are all this pass's.)
  auto all_bits = [&](const DodaVector *v) {
    const double b = v ? v->slot[DODA_OVERFLOW] : 0;
    return special(b) || b <= 0 ? 0 : (int32_t)b;
  };
  auto bits_of = [&](const DodaVector *v) { return all_bits(v) & mine; };
  auto column_bits = [&](const DodaVector *v) {
    return bits_of(v) & (poststrata ? mine
                                    : DODA_UNDERFLOW_GEOMEAN_SE | DODA_OVERFLOW_GEOMEAN_SE |
                                          DODA_UNDERFLOW_GEOMEAN_LIMITS | DODA_OVERFLOW_GEOMEAN_LIMITS);
  };
  const size_t C = (size_t)(ctx->column_count > 0 ? ctx->column_count : 1);
  std::vector<double> bits(C, 0.0);
  for (int32_t j = 0; j < ctx->column_count; ++j) bits[(size_t)j] = column_bits(&ctx->column_stats[j]);
  if (columns) report_column_ranges(ctx, bits.data(), -1);
  for (int32_t d = 0; d < ctx->domain_count && columns; ++d) {
    bits.assign(C, 0.0);
    for (int32_t j = 0; j < ctx->column_count; ++j) {
      int32_t b = 0;
      for (int32_t k = 0; k < ctx->domain_level_counts[d]; ++k)
        if (ctx->domain_levels[d][k].stats) b |= column_bits(ctx->domain_levels[d][k].stats[j]);
      bits[(size_t)j] = b;
    }
    report_column_ranges(ctx, bits.data(), d);
  }
  if (!p.ratios) return;
  for (int32_t s = 0; s < ctx->ratio_count; ++s)
    for (int32_t k = 0; k < ctx->ratio_statements[s].pair_count; ++k) {
      const RatioPair &whole = ctx->ratio_statements[s].pairs[k];
      report_ratio_range(ctx, &whole, all_bits(whole.stats), -1);
      for (int32_t d = 0; d < ctx->domain_count; ++d) {
        int32_t bits = 0;
        const RatioPair *shown = nullptr;
        for (int32_t j = 0; j < ctx->domain_level_counts[d]; ++j) {
          const DomainLevel &l = ctx->domain_levels[d][j];
          if (!l.ratio_pairs || !l.ratio_pairs[s]) continue;
          const int32_t b = all_bits(l.ratio_pairs[s][k].stats);
          if (b) bits |= b, shown = &l.ratio_pairs[s][k];
        }
        if (shown) report_ratio_range(ctx, shown, (double)bits, d);
      }
    }
}

int32_t passes(Pass &p);

}  // namespace

extern "C" {

int32_t flag_ratio_pair_missing(ProcContext *ctx, RatioPair *r) {
  if (!r || !r->active) return ctx->rc;
  const InMemoryStore *s = ctx->store;
  r->missing_flag = 0;
  auto side = [&](int32_t kind, int32_t column, int32_t var) {
    if (!s) return false;
    if (kind == 2) return s->categorical_missing && var >= 0 && var < s->categorical_count && s->categorical_missing[var];
    return s->continuous_missing && column >= 0 && column < s->continuous_count && s->continuous_missing[column];
  };
  if (side(r->num_kind, r->num_column, r->num_var) || side(r->den_kind, r->den_column, r->den_var)) r->missing_flag = 1;
  return ctx->rc;
}

int32_t estimate_in_memory(ProcContext *ctx) {
  InMemoryStore *s = ctx->store;
  if (!s || !s->store_file) return ctx->rc;
  Pass p{ctx, s};
  // The store must hold every stratum and PSU that the engine's pass counted.
  if (ctx->stratum_count > 0 && s->stratum_levels < ctx->stratum_count) {
    host_issue_message(625, 750);
    return ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
  }
  if (ctx->psu_count > 0 && s->cluster_levels < ctx->psu_count) {
    host_issue_message(625, 751);
    return ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
  }
  setup(p);
  int32_t st = host_utilfile_seek(s->store_file, 0);
  if (st < 0) return host_failure(ctx, st);
  if (p.V != s->continuous_count || p.K != s->categorical_count) {
    host_issue_message(625, 3300);
    return ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
  }
  if (map_store_levels(ctx) > RC_WARNING) return ctx->rc;
  // Without post-strata, geometric means, ratios, domain covariances,
  // histograms, NOMCAR or a weights data set nothing reads the sums of these
  // passes: the store serves the DOMAIN quantiles alone, whose pass over it
  // makes the same check that every row lies in a stratum and PSU.
  if (!p.ps && !p.geo && !p.ratios && !ctx->domain_cov_requested && !ctx->plot_histogram && !ctx->nomcar &&
      !s->weights_writer && ctx->domain_quantiles_from_file && ctx->domain_count > 0 && p.V > 0 &&
      ctx->quantile.quantiles_requested && ctx->quantile.pctl_count > 0)
    return ctx->rc;
  // The work arrays of the whole sample and of every DOMAIN level.
  size_t count = 1;
  p.set_base.assign((size_t)(ctx->domain_count > 0 ? ctx->domain_count : 1), 0);
  for (int32_t d = 0; d < ctx->domain_count; ++d) {
    p.set_base[(size_t)d] = (int32_t)count;
    count += (size_t)ctx->domain_level_counts[d];
  }
  p.sets.assign(count, Set{});
  for (int32_t d = 0; d < ctx->domain_count; ++d)
    for (int32_t j = 0; j < ctx->domain_level_counts[d]; ++j) {
      Set &t = level_set(p, d, j);
      t.level = &ctx->domain_levels[d][j];
      t.request = d;
      t.number = j;
    }
  // (A request's later levels share its first level's PSU flags.)
  std::vector<const Set *> first(count, nullptr);
  for (int32_t d = 0; d < ctx->domain_count; ++d)
    for (int32_t j = 1; j < ctx->domain_level_counts[d]; ++j)
      first[(size_t)p.set_base[(size_t)d] + (size_t)j] = &level_set(p, d, 0);
  for (size_t k = 0; k < count; ++k)
    if (!allocate(p, p.sets[k], first[k])) {
      host_issue_message(625, 60);
      return ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
    }
  ctx->full_sample_work = p.sets[0].w;
  if (p.ps) {
    UtilityFileAttrs attrs;
    memset(&attrs, 0, sizeof attrs);
    memset(attrs.name, ' ', sizeof attrs.name);
    memcpy(attrs.type, "UTILITY ", 8);
    attrs.flags = 0x80000008u;
    ctx->poststrat_row_file = nullptr;
    st = host_utilfile_create(&ctx->poststrat_row_file, &attrs);
    if (st >= 0) st = host_utilfile_seek(ctx->poststrat_row_file, UTILFILE_SEEK_START_WRITE);
    if (st < 0) return host_failure(ctx, st);
  }
  p.rows = p.ps ? 0 : s->rows_used;
  try {
    return passes(p);
  } catch (const std::bad_alloc &) {
    if (ctx->poststrat_row_file) host_utilfile_close(ctx->poststrat_row_file, 1);
    ctx->poststrat_row_file = nullptr;
    host_report_no_memory(host_failed_request_size());
    return ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
  }
}

}  // extern "C"

namespace {

// The two passes and the end of the estimation (the DOMAIN levels' from the
// rows that pass one keeps).
int32_t passes(Pass &p) {
  ProcContext *ctx = p.ctx;
  InMemoryStore *s = p.s;
  int32_t st = 0;
  if (pass_one(p) > RC_WARNING || ctx->skip_group) {
    if (ctx->poststrat_row_file) {
      host_utilfile_close(ctx->poststrat_row_file, 1);
      ctx->poststrat_row_file = nullptr;
    }
    return ctx->rc;
  }
  if (p.ps) {
    host_utilfile_close(s->store_file, 1);
    s->store_file = ctx->poststrat_row_file;
    ctx->poststrat_row_file = nullptr;
    s->adjusted_weights_stored = 1;
    s->rows_used = p.rows;
  }
  end_of_pass_one_set(p, p.sets[0]);
  for (size_t k = 1; k < p.sets.size(); ++k) {
    if (s->debug) host_log_printf("*********** for iDomain=%d, iLevel=%d*******", p.sets[k].level->domain_index,
                                  p.sets[k].level->level_index);
    end_of_pass_one_set(p, p.sets[k]);
  }
  // (Pass two ends each set with its final statistics.)
  if (pass_two(p) > RC_WARNING) return ctx->rc;
  if ((p.ps || p.ratios || p.geo) && ctx->var_method == VARMETHOD_TAYLOR) report_ranges(p, p.ps || p.geo, p.ps);
  if (s->weights_writer) {
    st = write_poststrat_weight_output(s);
    if (st != 0) return host_failure(ctx, st);
  }
  return ctx->rc;
}

}  // namespace
