// Statistic and quantile requests: the requested statistic codes with their
// companions, the codes the estimation evaluates, the geometric-mean codes
// and the sorted quantile fractions.
#include <cmath>
#include <cstring>

#include "frame/int_lists.h"
#include "quantile/weight_sums.h"
#include "setup/setup.h"
#include "design/design_context.h"

namespace {

// Under ALL the codes are stored in this order. The geometric codes 125 to 130 are not among them,
// so ALL by itself asks for no geometric mean.
const int32_t kAllList[] = {1, 2, 100, 3, 4, 5, 6, 32, 13, 20, 16, 21, 22, 25, 24, 114, 115, 131, 19, 8, 18, 102,
                            113, 112, 116, 117, 123};
// Used for membership only, so its order has no effect. A request for CLSUM alone, codes 113 and
// 112, finds no match here and leaves doda_table_requested at 0.
const int32_t kTableList[] = {1, 2, 100, 3, 4, 5, 32, 13, 20, 16, 6, 21, 22, 131, 19, 8, 18, 25, 24, 114, 115, 102,
                              123};
// Evaluated whatever the user asked for, after the requested codes; a code already present is not
// added twice.
const int32_t kEvalList[] = {3,   4,   5,   1,   2,   6,   7,   8,   10,  13,  16,  18,  20,  19,  11,
                             15,  14,  101, 103, 102, 105, 106, 107, 104, 108, 109, 110, 111, 21,  22,
                             32,  24,  25,  114, 115, 113, 112, 118, 120, 123, 116, 117, 131, 26,  30,
                             56,  57,  58,  59,  73};
const int32_t kEvalClusterList[] = {100, 119, 121};
// Without clusters: the engine's sums of squares of the rows at its scales.
const int32_t kEvalRowsList[] = {65, 66, 67, 68, 69, 70, 71, 74};
// With DEFF: the engine's CSS at its scales.
const int32_t kEvalDeffList[] = {65, 66, 67};
// Six codes; the room for geometric codes and the fixed count of 6 in step 9 depend on that
// number.
const int32_t kAllGeoList[] = {125, 126, 128, 127, 129, 130};
// N, the mean, its standard error and both confidence limits, for a step that asks for nothing.
const int32_t kDefaultList[] = {1, 13, 20, 25, 24};

// The least room for statistic codes. ALL writes its 27 codes however few keywords there are, and
// the default writes 5, so the room may not shrink to fit the keywords alone.
constexpr int32_t kCodeRoom = 264;
constexpr int32_t kGraphFractions = 5;
constexpr int32_t kExtraFractions = 20;  // room beyond the requested fractions

bool same(const char *kw, const char *text) { return std::memcmp(kw, text, 8) == 0; }
// Three characters are compared, so ALLGEO matches as well as ALL. Neither is in the dictionary,
// and this test keeps both away from the lookup.
bool begins_all(const char *kw) { return std::memcmp(kw, "ALL", 3) == 0; }

bool in(const int32_t *list, size_t n, int32_t code) {
  for (size_t i = 0; i < n; ++i)
    if (list[i] == code) return true;
  return false;
}

// Depends on the geometric codes being consecutive, 125 to 130. A new one outside that range would
// be taken for an ordinary statistic.
bool geometric(int32_t code) { return code >= 125 && code <= 130; }

// Reports a failure and joins it to the return code, so callers just return ctx->rc when the
// status is negative.
int32_t lookup(ProcContext *ctx, const char *kw, int32_t *code) {
  int32_t st = lookup_statistic_keyword(ctx->statistic_dictionary, kw, code);
  if (st < 0) {
    host_report_status(nullptr, st);
    join_rc(ctx, RC_HOST_ERROR);
  }
  return st;
}

// Gathers the percentages, the quantiles and the fractions wanted by keywords in one array, then
// sorts it and removes duplicates. The want flags must be set beforehand, which the first scan of
// build_statistic_requests does.
int32_t build_fractions(ProcContext *ctx) {
  QuantileState &q = ctx->quantile;
  StatementNode *opt = ctx->option_record;
  int32_t np = cell_count(opt, 11), nq = cell_count(opt, 29);
  double *pct = cell_numbers(opt, 11), *qnt = cell_numbers(opt, 29);
  double *work = nullptr;
  int32_t k = 0, capacity = 0;
  if (np > 0 || nq > 0) {
    q.quantiles_requested = 1;
    for (int32_t i = 0; i < np; ++i) {
      double v = pct[i];
      // Written as a negated range test so that a NaN, for which both comparisons are false, is
      // refused too. The limits 0 and 100 themselves are allowed.
      if (!(v >= 0 && v <= 100)) {
        host_issue_message(625, 240, v, i);
        join_rc(ctx, RC_CONFLICT);
        return ctx->rc;
      }
      // The decimal the percentage is written as, divided by 100 at once
      // (33.3 is 333 / 1000, not 33.3 rounded and then divided), so that the
      // fraction reads as the decimal it is (weight_sums.h).
      double m = v, t = 1;
      orv_quant::decimal_of(v, &m, &t);
      // For 2.5 the decimal is 25 over 10, giving 25 / 1000 = 0.025. With a scale above 1e20 the
      // plain division by 100 is used instead.
      pct[i] = t <= 1e20 ? m / (t * 100) : v / 100;
    }
    for (int32_t i = 0; i < nq; ++i) {
      if (!(qnt[i] >= 0 && qnt[i] <= 1)) {
        host_issue_message(625, 241, qnt[i]);
        join_rc(ctx, RC_CONFLICT);
        return ctx->rc;
      }
    }
    // The spare 20 places cover the five keyword fractions and the nine deciles, 14 at most, and
    // still leave room for the five graph fractions.
    capacity = np + nq + kExtraFractions;
    work = static_cast<double *>(setup_alloc(ctx->step_pool, sizeof(double) * (size_t)capacity));
    if (!work) return join_rc(ctx, RC_OUT_OF_MEMORY), ctx->rc;
    for (int32_t i = 0; i < np; ++i) work[k++] = pct[i];
    for (int32_t i = 0; i < nq; ++i) work[k++] = qnt[i];
    if (q.want_median) work[k++] = 0.5;
    if (q.want_q1) work[k++] = 0.25;
    if (q.want_q3) work[k++] = 0.75;
    if (q.want_min_fraction) work[k++] = 0;
    if (q.want_max_fraction) work[k++] = 1;
  } else {
    // MIN and MAX are left out of this sum: alone they do not start any quantile work. Their
    // fractions 0 and 1 are added only when another quantile is wanted.
    int32_t n = q.want_median + q.want_q1 + q.want_q3 + q.deciles_requested;
    if (n == 0) {
      q.pctl_count = 0;
      q.quantiles_requested = 0;
      return ctx->rc;
    }
    capacity = kExtraFractions;
    work = static_cast<double *>(setup_alloc(ctx->step_pool, sizeof(double) * (size_t)capacity));
    if (!work) return join_rc(ctx, RC_OUT_OF_MEMORY), ctx->rc;
    if (q.want_min_fraction) work[k++] = 0;
    if (q.want_q1) work[k++] = 0.25;
    if (q.want_median) work[k++] = 0.5;
    if (q.want_q3) work[k++] = 0.75;
    if (q.want_max_fraction) work[k++] = 1;
  }
  // The order of adding does not matter and overlaps are harmless: the fifth decile, 0.5, equals
  // the median and is dropped by the sort that follows.
  if (q.deciles_requested)
    for (int d = 1; d <= 9; ++d) work[k++] = d / 10.0;
  int32_t count = sort_unique_percentiles(work, k);
  // A negative count signals lack of memory, not an empty list.
  if (count < 0) return join_rc(ctx, RC_OUT_OF_MEMORY), ctx->rc;
  // This array keeps spare room and may later take the graph fractions. The copy made below is cut
  // to the exact count and stays as the user's own request.
  q.pctl_fractions = work;
  q.pctl_count = count;
  ctx->pctl_capacity = capacity;
  if (count > 0) {
    q.pctl_fraction_list = static_cast<double *>(setup_alloc(ctx->step_pool, sizeof(double) * (size_t)count));
    if (!q.pctl_fraction_list) return join_rc(ctx, RC_OUT_OF_MEMORY), ctx->rc;
    std::memcpy(q.pctl_fraction_list, work, sizeof(double) * (size_t)count);
    q.pctl_fraction_count = count;
  } else {
    q.pctl_fraction_list = nullptr;
    q.pctl_fraction_count = 0;
  }
  return ctx->rc;
}

}  // namespace

extern "C" {

// Returns its result instead of joining it to the context; the caller does that. It works on top
// of what build_fractions left behind, so it must run later.
int32_t add_graph_fractions(ProcContext *ctx) {
  QuantileState &q = ctx->quantile;
  static const double graph[kGraphFractions] = {0, 0.25, 0.5, 0.75, 1};
  if (q.quantiles_requested && q.pctl_fractions) {
    // After build_fractions the room suffices: at most 14 of the 20 spare places are taken, and
    // five more make 19. If it did not, the fractions would move to a larger array from the same
    // pool.
    if (q.pctl_count + kGraphFractions > ctx->pctl_capacity) {
      int32_t capacity = q.pctl_count + kExtraFractions;
      auto *work = static_cast<double *>(setup_alloc(ctx->step_pool, sizeof(double) * (size_t)capacity));
      if (!work) return RC_OUT_OF_MEMORY;
      std::memcpy(work, q.pctl_fractions, sizeof(double) * (size_t)q.pctl_count);
      q.pctl_fractions = work;
      ctx->pctl_capacity = capacity;
    }
    // The five values go at the end, without sorting and even if some are already there. So
    // pctl_fractions is no longer in ascending order, while pctl_fraction_list still holds just
    // the requested fractions.
    std::memcpy(q.pctl_fractions + q.pctl_count, graph, sizeof graph);
    q.pctl_count += kGraphFractions;
    return 0;
  }
  q.quantiles_requested = 1;
  q.want_median = q.want_q1 = q.want_q3 = q.want_min_fraction = q.want_max_fraction = 1;
  // No quantile was asked for, so these exist for the graphs alone. The flag lets STACKING pass,
  // and the empty fraction list set below shows that the user requested none.
  ctx->plot_quantiles_only = 1;
  q.pctl_fractions = static_cast<double *>(setup_alloc(ctx->step_pool, sizeof(double) * kExtraFractions));
  if (!q.pctl_fractions) return RC_OUT_OF_MEMORY;
  ctx->pctl_capacity = kExtraFractions;
  std::memcpy(q.pctl_fractions, graph, sizeof graph);
  q.pctl_count = kGraphFractions;
  q.pctl_fraction_count = 0;
  q.pctl_fraction_list = nullptr;
  return 0;
}

// Turns the keywords into lists of codes in several scans: the first sets the quantile wishes, the
// second sizes and fills the geometric codes, the third adds companions and removes duplicates.
// The statistic dictionary must be filled and apply_statement_options must have run, because the
// design takes part in the weight test.
int32_t build_statistic_requests(ProcContext *ctx) {
  StatementNode *opt = ctx->option_record;
  QuantileState &q = ctx->quantile;
  const StatementValue *kwcell = option_cell(opt, 4);
  // An absent cell, or one that holds something other than keywords, counts as no keywords, and
  // the step may then get the default request.
  int32_t n = kwcell && kwcell->value_kind == STMT_VALUE_KEYWORDS ? kwcell->value.count : 0;
  auto *keywords = n ? static_cast<char(*)[8]>(kwcell->items) : nullptr;
  // Points at the cell's own items, not at a copy.
  ctx->doda_keywords = keywords;
  ctx->doda_keyword_count = n;

  // 1. QUARTILES and DECILES.
  if (option_flag(opt, 18)) q.quartiles_requested = q.want_median = q.want_q1 = q.want_q3 = q.quantiles_requested = 1;
  // DECILES asks for the median as well, but not for the quartiles.
  if (option_flag(opt, 19)) q.deciles_requested = q.want_median = q.quantiles_requested = 1;

  // 2. First scan.
  bool all = false, allgeo = false;
  for (int32_t i = 0; i < n; ++i) {
    const char *kw = keywords[i];
    if (same(kw, "ALL     ")) {
      q.deciles_requested = q.quantiles_requested = 1;
      q.want_median = q.want_q1 = q.want_q3 = q.want_min_fraction = q.want_max_fraction = 1;
      all = true;
    } else if (same(kw, "ALLGEO  ")) {
      ctx->geometric_requested = 1;
      allgeo = true;
    } else if (same(kw, "MEDIAN  ")) {
      q.want_median = q.quantiles_requested = 1;
    } else if (same(kw, "Q1      ")) {
      q.want_q1 = q.quantiles_requested = 1;
    } else if (same(kw, "Q3      ")) {
      q.want_q3 = q.quantiles_requested = 1;
    } else if (same(kw, "MIN     ")) {
      // MIN and MAX are statistics in their own right, so unlike the median and quartiles they do
      // not set quantiles_requested.
      q.want_min_fraction = 1;
    } else if (same(kw, "MAX     ")) {
      q.want_max_fraction = 1;
    }
  }

  // 3. Only order statistics and geometric means.
  static const char *const order_only[] = {"MIN     ", "MAX     ", "RANGE   ", "Q1      ", "Q3      ", "MEDIAN  ",
                                           "ALLGEO  ", "GEOMEAN ", "GMSTDERR", "LGMCLM  ", "UGMCLM  "};
  // False for an empty request and for ALL. The loop stops at the first keyword outside the list.
  ctx->order_stats_only = !all && n > 0;
  for (int32_t i = 0; i < n && ctx->order_stats_only; ++i) {
    bool found = false;
    for (const char *o : order_only) found = found || same(keywords[i], o);
    ctx->order_stats_only = found;
  }

  // 4. Room for the codes.  Every keyword stores one code and may add one
  // companion, so the room grows with the keywords however often they repeat.
  int32_t capacity = kCodeRoom;
  // Guards the doubling below against integer overflow.
  if (n > (INT32_MAX - 64) / 2) return join_rc(ctx, RC_OUT_OF_MEMORY), ctx->rc;
  // With 100 keywords 232 places would do and the minimum of 264 stands; with 200 the room becomes
  // 432.
  if (2 * n + 32 > capacity) capacity = 2 * n + 32;
  ctx->doda_codes = static_cast<int32_t *>(setup_alloc(ctx->step_pool, sizeof(int32_t) * (size_t)capacity));
  if (!ctx->doda_codes) return join_rc(ctx, RC_OUT_OF_MEMORY), ctx->rc;
  ctx->doda_codes_capacity = capacity;
  int32_t geo_room = 0, geo_needed = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (begins_all(keywords[i])) continue;
    int32_t code = 0;
    if (lookup(ctx, keywords[i], &code) < 0) return ctx->rc;
    if (!geometric(code)) continue;
    // Must agree with what the second scan stores: GEOMEAN and GMCLM store two codes, other
    // geometric keywords one, and beside ALLGEO each of them stores six.
    geo_room += allgeo ? 8 : (code == 125 || code == 128) ? 2 : 1;
    geo_needed += allgeo ? 6 : (code == 125 || code == 128) ? 2 : 1;
  }
  // GEOMEAN alone gives 3 * 6 = 18 places. The floor of 6 matters when ALLGEO stands without
  // another geometric keyword, since step 9 still copies six codes into this array.
  int32_t geo_capacity = 3 * (geo_room > 6 ? geo_room : 6);
  if (geo_capacity < geo_needed) geo_capacity = geo_needed;
  ctx->geo_codes = static_cast<int32_t *>(setup_alloc(ctx->step_pool, sizeof(int32_t) * (size_t)geo_capacity));
  if (!ctx->geo_codes) return join_rc(ctx, RC_OUT_OF_MEMORY), ctx->rc;
  ctx->geo_codes_capacity = geo_capacity;

  // 5. Second scan: the codes, DEFF and the geometric codes.
  ctx->deff_requested = 0;
  int32_t geo = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (begins_all(keywords[i])) {
      // The placeholder keeps doda_codes[i] in step with keywords[i]. It is no statistic, and the
      // third scan removes it.
      ctx->doda_codes[i] = -99;
      ctx->deff_requested = 1;
      continue;
    }
    int32_t code = 0;
    if (lookup(ctx, keywords[i], &code) < 0) return ctx->rc;
    ctx->doda_codes[i] = code;
    if (code == 131) ctx->deff_requested = 1;
    if (!geometric(code)) continue;
    if (allgeo) {
      for (int32_t g : kAllGeoList) ctx->geo_codes[geo++] = g;
    } else if (code == 125) {
      // The geometric mean brings its standard error along, as GMCLM below brings the upper limit
      // to the lower one.
      ctx->geo_codes[geo++] = 125;
      ctx->geo_codes[geo++] = 126;
    } else if (code == 128) {
      ctx->geo_codes[geo++] = 128;
      ctx->geo_codes[geo++] = 127;
    } else {
      ctx->geo_codes[geo++] = code;
    }
  }
  if (geo > 0) {
    ctx->geometric_requested = 1;
    // GEOMEAN with GMSTDERR gives 125, 126, 126, of which 125 and 126 remain.
    int32_t kept = remove_duplicate_ints(ctx->geo_codes, geo);
    if (kept < 0) return join_rc(ctx, RC_OUT_OF_MEMORY), ctx->rc;
    ctx->geo_code_count = kept;
  }

  // 6. Cluster and weight.
  bool no_cluster = cell_count(opt, 7) == 0;
  // Weights can also come from the replicate weights or from poststratification, so a missing
  // WEIGHT statement alone is not enough to drop the sum of weights.
  bool no_weight = cell_count(opt, 8) == 0 && !(ctx->design && ctx->design->repwt_as_weights) && !ctx->poststrata_opts;

  // 7. Third scan: the requested codes with their companions.
  int32_t count = 0;
  if (!all && n > 0) {
    int32_t m = 0;
    for (int32_t i = 0; i < n; ++i) {
      const char *kw = keywords[i];
      if (same(kw, "RATIO   ") && ctx->ratio_count == 0) host_issue_message(625, 224);
      if (begins_all(kw)) {
        ctx->doda_codes[m++] = -99;
        continue;
      }
      int32_t code = 0;
      if (lookup(ctx, kw, &code) < 0) return ctx->rc;
      ctx->doda_codes[m++] = code;
    }
    // Companions go behind the requested codes, and the loop ends at n, so they get no companions
    // themselves. MEAN CLM gives 13, 25 and then 20, 24. At most 2 * n codes result, which the
    // room allows for.
    for (int32_t i = 0; i < n; ++i) {
      int32_t code = ctx->doda_codes[i];
      int32_t companion = code == 25 ? 24 : code == 113 ? 112 : code == 13 ? 20 : code == 8 ? 18 : code == 21 ? 22 : 0;
      if (companion) ctx->doda_codes[m++] = companion;
      if (code == 100 && no_cluster) host_issue_message(625, 220);
      if (code == 6 && no_weight) host_issue_message(625, 222);
    }
    // Compacts the array in place. count never exceeds i, so a code is read before its place can
    // be overwritten. The first occurrence of a code is kept, which preserves the order of the
    // request.
    for (int32_t i = 0; i < m; ++i) {
      int32_t code = ctx->doda_codes[i];
      if (code == -99 || (code == 100 && no_cluster) || (code == 6 && no_weight) || geometric(code)) continue;
      if (in(ctx->doda_codes, (size_t)count, code)) continue;
      ctx->doda_codes[count++] = code;
    }
  }

  // 8. ALL.
  if (all) {
    // ALL replaces the individual keywords rather than adding to them. The number of clusters and
    // the sum of weights are left out when the step has no clusters or no weights.
    count = 0;
    for (int32_t code : kAllList) {
      if ((code == 100 && no_cluster) || (code == 6 && no_weight)) continue;
      ctx->doda_codes[count++] = code;
    }
  }
  // From here on the field counts codes, no longer keywords. It can be 0 although keywords were
  // given, as with GEOMEAN alone.
  ctx->doda_keyword_count = count;

  // 9. ALLGEO.
  if (allgeo) {
    ctx->geometric_requested = 1;
    // Overwrites whatever the second scan stored, so the result is the same six codes with or
    // without further geometric keywords.
    std::memcpy(ctx->geo_codes, kAllGeoList, sizeof kAllGeoList);
    ctx->geo_code_count = 6;
  }

  // 10. Fractions.
  if (build_fractions(ctx) > RC_WARNING) return ctx->rc;

  // 11. The default request.
  if (ctx->doda_keyword_count == 0 && !q.quantiles_requested && ctx->geo_code_count == 0) {
    // Reached only after build_fractions, which may have cleared quantiles_requested. A step that
    // asks just for quantiles or geometric means does not get these five statistics.
    std::memcpy(ctx->doda_codes, kDefaultList, sizeof kDefaultList);
    ctx->doda_keyword_count = 5;
  }

  // 12. The codes the estimation evaluates.
  int32_t eval_room = ctx->doda_keyword_count + (int32_t)(sizeof kEvalList / sizeof kEvalList[0]) +
                      (int32_t)(sizeof kEvalRowsList / sizeof kEvalRowsList[0]) +
                      (int32_t)(sizeof kEvalDeffList / sizeof kEvalDeffList[0]) + 3;
  // Sized for the case that nothing coincides: the requested codes, the three fixed lists and the
  // 3 cluster codes.
  ctx->eval_doda_codes = static_cast<int32_t *>(setup_alloc(ctx->step_pool, sizeof(int32_t) * (size_t)eval_room));
  if (!ctx->eval_doda_codes) return join_rc(ctx, RC_OUT_OF_MEMORY), ctx->rc;
  int32_t e = 0;
  // The requested codes come first and in the same order, so the code at position i of doda_codes
  // is also at position i here.
  for (int32_t i = 0; i < ctx->doda_keyword_count; ++i) ctx->eval_doda_codes[e++] = ctx->doda_codes[i];
  auto append = [&](int32_t code) {
    // Skips a code already in the list; with MEAN requested, the 13 in the fixed list is not added
    // again.
    if (!in(ctx->eval_doda_codes, (size_t)e, code)) ctx->eval_doda_codes[e++] = code;
  };
  for (int32_t code : kEvalList) append(code);
  // One of the two lists is used, never both: the cluster codes with clusters, the row sums of
  // squares without.
  if (!no_cluster)
    for (int32_t code : kEvalClusterList) append(code);
  else
    for (int32_t code : kEvalRowsList) append(code);
  ctx->moments_at_scale = no_cluster;
  // The design effect's simple-random-sampling variance, from the engine's
  // CSS at its scales (cell_srs_variance), with clusters too.
  ctx->deff_at_scale = ctx->deff_requested;
  // Without clusters these three codes are already in from the row list, and append adds nothing;
  // with clusters this is where they enter.
  if (ctx->deff_requested)
    for (int32_t code : kEvalDeffList) append(code);
  ctx->eval_doda_count = e;

  // 13. A statistic of the Statistics table.
  ctx->doda_table_requested = 0;
  // One matching code is enough. A request for quantiles or geometric means alone leaves the field
  // 0.
  for (int32_t i = 0; i < ctx->doda_keyword_count; ++i)
    if (in(kTableList, sizeof kTableList / sizeof kTableList[0], ctx->doda_codes[i])) ctx->doda_table_requested = 1;
  return ctx->rc;
}

}  // extern "C"
