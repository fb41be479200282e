// Domain estimation: the levels of a DOMAIN effect and the Taylor pass of one
// level.  A level is a subpopulation of the whole design: strata and PSUs are
// the sample's, an observation outside the level enters the variance as a
// unit with a zero value, and the degrees of freedom come from the design's
// units.  The pass reuses the full-sample working vectors as scratch (the
// per-group driver restores them afterwards).
#include "estimate/domain.h"

#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

#include "design/design_context.h"
#include "estimate/domain_pass.h"
#include "estimate/engine_calls.h"
#include "estimate/ratio.h"
#include "frame/pool_memory.h"
#include "setup/setup.h"

namespace orv_domain {

// The accumulation, design-effect bases and final statistics of a level's
// pass begun by begin_level_pass: ctx->rc.
int32_t end_level_pass(Pass &p) {
  ProcContext *ctx = p.ctx;
  const size_t C = (size_t)ctx->column_count;
  const bool cont = ctx->continuous_count > 0 && ctx->domain_contxing;
  const bool cat = ctx->categorical_count > 0;
  if (cont && accumulate_continuous(p) > RC_WARNING) return ctx->rc;
  if (cont && deff_base_continuous(p) > RC_WARNING) return ctx->rc;
  if (cat && accumulate_levels(p) > RC_WARNING) return ctx->rc;
  if (cat && deff_base_levels(p) > RC_WARNING) return ctx->rc;
  if (final_statistics(p) > RC_WARNING) return ctx->rc;
  for (size_t j = 0; j < C; ++j) memcpy(p.rec->stats[j], &ctx->column_stats[j], sizeof(DodaVector));
  return ctx->rc;
}

namespace {

int32_t domain_level_pass(ProcContext *ctx, int32_t d, int32_t l, DomainUnits *units) {
  Pass p;
  if (!begin_level_pass(p, ctx, d, l, units)) return ctx->rc;
  return end_level_pass(p);
}

}  // namespace

}  // namespace orv_domain

using namespace orv_domain;

extern "C" {

int32_t run_domain_pass(ProcContext *ctx, int32_t d, int32_t l) { return domain_level_pass(ctx, d, l, nullptr); }

bool stratum_in_level(const ProcContext *ctx, const DomainLevel *lv, int32_t h) {
  const int32_t d = lv->domain_index;
  if (!ctx->domain_has_strata || !ctx->domain_has_strata[d] || !ctx->stratum_levels || h < 0 ||
      h >= ctx->stratum_count)
    return true;
  const int32_t first = ctx->domain_effect_var_offsets[d], count = ctx->domain_effect_var_counts[d];
  const int32_t *key = ctx->stratum_levels + (size_t)h * (size_t)ctx->strata_count;
  for (int32_t i = 0; i < ctx->strata_count; ++i) {
    const int32_t entry = ctx->strata_table[i].class_index;
    for (int32_t j = 0; j < count; ++j) {
      if (ctx->domain_effect_class_index[first + j] != entry) continue;
      const int32_t pos = ctx->domaxing[d]->key_position[entry] - 1;
      if (pos >= 0 && lv->level_key[pos] != key[i]) return false;
    }
  }
  return true;
}

double level_degrees_of_freedom(double units, double strata_with_data, double strata_holding_level, bool dfadj,
                                bool level_has_data) {
  if (!level_has_data) return missing_std();
  const double df = units - (dfadj ? strata_holding_level : strata_with_data);
  return df < 0 ? missing_std() : df;
}

int32_t allocate_domain_pair_buffers(ProcContext *ctx, DomainCovCell *cell, HostPool *pool) {
  const size_t V = (size_t)ctx->continuous_count;
  if (V == 0) return ctx->rc;
  // The covariances and their powers of 2 in one block.  The sums of
  // cross-products per stratum are the Taylor covariance pass's own: it
  // keeps them per cell only where its pass over the rows adds into every
  // cell at once (estimate_domain_covariance), so that a cell does not hold
  // the design's strata for every variable.
  void *b = zeroed_pool_alloc(pool, (sizeof(double) + sizeof(int32_t)) * V);
  if (!b) return ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
  cell->cov = static_cast<double *>(b);
  cell->cov_scale = reinterpret_cast<int32_t *>(cell->cov + V);
  return ctx->rc;
}

int32_t estimate_domain_effect(ProcContext *ctx, int32_t d) {
  const int32_t V = ctx->continuous_count, K = ctx->categorical_count, C = ctx->column_count, nkey = ctx->key_width;
  HostObject *e = ctx->summary_engine;
  // 1, 2: single-unit flags; STRATA and CLUSTER members.
  ctx->domain_single_unit[d] = 0;
  if (V > 0 && ctx->domain_single_unit_cont) memset(ctx->domain_single_unit_cont[d], 0, (size_t)V);
  if (K > 0 && ctx->domain_single_unit_cat) memset(ctx->domain_single_unit_cat[d], 0, (size_t)K);
  const int32_t first = ctx->domain_effect_var_offsets[d], count = ctx->domain_effect_var_counts[d];
  bool has_strata = false, has_cluster = false;
  for (int32_t j = 0; j < count; ++j) {
    const int32_t entry = ctx->domain_effect_class_index[first + j];
    has_strata = has_strata || is_strata_entry(ctx, entry);
    has_cluster = has_cluster || is_cluster_entry(ctx, entry);
  }
  ctx->domain_has_strata[d] = has_strata;
  ctx->domain_has_cluster[d] = has_cluster;
  // 3: a STRATA variable in the effect.
  if (has_strata && ctx->var_method == VARMETHOD_TAYLOR)
    host_issue_message(625, 3224, ctx->domain_label_lengths[d], ctx->domain_labels[d]);
  // 4, 5: the level flags and the number of levels.
  CrossingDesc *X = ctx->domaxing[d];
  uint8_t *flags = ctx->domain_key_flags;
  memset(flags, 0, (size_t)nkey);
  for (int32_t j = 0; j < count; ++j) {
    const int32_t entry = ctx->domain_effect_class_index[first + j];
    if (entry >= 0 && X->key_position[entry] > 0) flags[X->key_position[entry] - 1] = 1;
  }
  int32_t L = 0, st = engine_select(e, X->crossing_id, flags, &L);
  if (st < 0) return ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
  ctx->domain_levels[d] = nullptr;
  ctx->domain_level_counts[d] = 0;
  const bool ratio_copies = ctx->ratio_count > 0 &&
                            (ctx->var_method != VARMETHOD_TAYLOR || (ctx->design && ctx->design->domain_ratio_file));
  if (ratio_copies) {
    // Every level's copies of the pairs, refused before they are taken
    // when they would pass the memory the pairs may take.
    int64_t pairs = 0, bytes = 0;
    for (int32_t i = 0; i < ctx->ratio_count; ++i)
      if (ctx->ratio_statements[i].pairs) {
        pairs += ctx->ratio_statements[i].pair_count;
        bytes += ctx->ratio_statements[i].pair_count * ratio_result_bytes(ctx, &ctx->ratio_statements[i]);
      }
    if (!ratio_results_fit(ctx, pairs * L, bytes * L)) return ctx->rc;
  }
  DomainLevel *levels = nullptr;
  if (L > 0) {
    levels = static_cast<DomainLevel *>(group_alloc(ctx, sizeof(DomainLevel) * (size_t)L));
    if (!levels) return ctx->rc;
  }
  ctx->domain_levels[d] = levels;
  ctx->domain_level_counts[d] = L;
  // 6: one record per cell.  With strata or clusters the passes share the
  // effect's units, which need every level's key first.
  int32_t end = 0, l = 0;
  int32_t *key = ctx->domain_key_positions;
  DomainUnits units;
  DomainUnits *shared = nullptr;
  if (clustered(ctx) || stratified(ctx)) {
    try {
      for (st = engine_walk(e, X->crossing_id, 1, &end, key, nullptr); st >= 0 && !end;
           st = engine_walk(e, X->crossing_id, 0, &end, key, nullptr))
        units.level_keys.emplace_back(key, key + nkey);
    } catch (const std::bad_alloc &) {
      host_report_no_memory((int64_t)sizeof(int32_t) * nkey * L);
      return ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
    }
    if (st < 0) return ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
    shared = &units;
  }
  // The levels whose continuous visits run on the threads wait after the set-up
  // of their passes and have their visits made in one round, as many levels
  // at a time as their stratum vectors apart fit kRoundBytes; then each
  // pass finishes in the levels' order.
  constexpr size_t kRoundBytes = (size_t)64 << 20, kRoundLevels = 8;
  const size_t room_bytes = (size_t)(ctx->stratum_count > 1 ? ctx->stratum_count : 1) *
                            (sizeof(DodaVector) * (size_t)C + sizeof(double) * (size_t)V + sizeof(int32_t));
  const size_t most = shared && V > 0 && ctx->domain_contxing && stratified(ctx)
                          ? std::min(kRoundLevels, kRoundBytes / room_bytes)
                          : 0;
  LevelRooms rooms(ctx, shared);
  std::vector<WaitingLevel> waiting;
  auto finish = [&]() { return waiting.empty() ? ctx->rc : finish_waiting(ctx, d, waiting, rooms); };
  for (st = engine_walk(e, X->crossing_id, 1, &end, key, nullptr); st >= 0 && !end;
       st = engine_walk(e, X->crossing_id, 0, &end, key, nullptr), ++l) {
    if (l >= L) {
      finish();
      host_issue_message(625, 3220);
      return ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
    }
    DomainLevel *r = &levels[l];
    if (C > 0 && !(r->level_df = static_cast<double *>(group_alloc(ctx, sizeof(double) * (size_t)C)))) return ctx->rc;
    r->domain_index = d;
    r->level_index = l;
    r->levelizer_level = -1;
    r->level_key_flags = static_cast<uint8_t *>(group_alloc(ctx, (size_t)nkey));
    r->level_key = static_cast<int32_t *>(group_alloc(ctx, sizeof(int32_t) * (size_t)nkey));
    r->stats = static_cast<DodaVector **>(group_alloc(ctx, sizeof(DodaVector *) * (size_t)(C > 0 ? C : 1)));
    DodaVector *block = static_cast<DodaVector *>(group_alloc(ctx, sizeof(DodaVector) * (size_t)(C > 0 ? C : 1)));
    if (!r->level_key_flags || !r->level_key || !r->stats || !block) return ctx->rc;
    memcpy(r->level_key_flags, flags, (size_t)nkey);
    memcpy(r->level_key, key, sizeof(int32_t) * (size_t)nkey);
    for (int32_t j = 0; j < C; ++j) r->stats[j] = &block[j];
    if (ratio_copies) {
      r->ratio_pairs = static_cast<RatioPair **>(group_alloc(ctx, sizeof(RatioPair *) * (size_t)ctx->ratio_count));
      if (!r->ratio_pairs) return ctx->rc;
      for (int32_t i = 0; i < ctx->ratio_count; ++i) {
        const RatioStatement &s = ctx->ratio_statements[i];
        if (s.pair_count <= 0 || !s.pairs) continue;
        RatioPair *copies = static_cast<RatioPair *>(group_alloc(ctx, sizeof(RatioPair) * (size_t)s.pair_count));
        if (!copies) return ctx->rc;
        for (int32_t q = 0; q < s.pair_count; ++q) {
          const RatioPair &src = s.pairs[q];
          RatioPair &dst = copies[q];
          dst.num_name_len = src.num_name_len;
          dst.den_name_len = src.den_name_len;
          dst.num_label_len = src.num_label_len;
          dst.den_label_len = src.den_label_len;
          dst.num_level_width = src.num_level_width;
          dst.den_level_width = src.den_level_width;
          dst.stmt_label_len = src.stmt_label_len;
          dst.num_sep = src.num_sep;
          dst.den_sep = src.den_sep;
          dst.active = src.active;
          struct {
            char *const *from;
            char **to;
            int32_t width;
          } texts[] = {{&src.stmt_label, &dst.stmt_label, src.stmt_label_len},
                       {&src.num_name, &dst.num_name, src.num_name_len},
                       {&src.num_label, &dst.num_label, src.num_label_len},
                       {&src.den_name, &dst.den_name, src.den_name_len},
                       {&src.den_label, &dst.den_label, src.den_label_len},
                       {&src.num_level_text, &dst.num_level_text, src.num_level_width},
                       {&src.den_level_text, &dst.den_level_text, src.den_level_width}};
          for (auto &t : texts) {
            if (t.width <= 0 || !*t.from) continue;
            if (!(*t.to = static_cast<char *>(group_alloc(ctx, (size_t)t.width)))) return ctx->rc;
            memcpy(*t.to, *t.from, (size_t)t.width);
          }
          if (!(dst.stats = static_cast<DodaVector *>(group_alloc(ctx, sizeof(DodaVector))))) return ctx->rc;
          if (src.stats) memcpy(dst.stats, src.stats, sizeof(DodaVector));
        }
        r->ratio_pairs[i] = copies;
      }
    }
    if (most < 2) {
      ctx->rc = int_max(ctx->rc, domain_level_pass(ctx, d, l, shared));
    } else {
      // The level's pass in the next room free (room 0 when none waits).
      if (!waiting.empty() && !rooms.make(waiting.size()) && finish() > RC_WARNING) return ctx->rc;
      const size_t k = waiting.size();
      const int32_t rc0 = ctx->rc;
      WaitingLevel &w = waiting.emplace_back();
      rooms.enter(k);
      const bool on = begin_level_pass(w.p, ctx, d, l, shared);
      const bool joins = on && ctx->rc <= RC_WARNING && joins_round(w.p);
      if (joins) claim_level_strata(w.p, *unit_index(w.p, ctx->domain_contxing[d]->crossing_id, -1), l);
      if (on) w.stats.assign(ctx->column_stats, ctx->column_stats + C);
      rooms.leave(k);
      if (joins) {
        if (waiting.size() >= most && finish() > RC_WARNING) return ctx->rc;
      } else {
        // The level's pass goes on alone, after the passes that wait.
        WaitingLevel alone = std::move(waiting.back());
        waiting.pop_back();
        const int32_t rc = ctx->rc;
        ctx->rc = rc0;
        if (finish() > RC_WARNING) return ctx->rc;
        ctx->rc = int_max(ctx->rc, rc);
        if (on && ctx->rc <= RC_WARNING) {
          rooms.enter(k);
          memcpy(ctx->column_stats, alone.stats.data(), sizeof(DodaVector) * (size_t)C);
          ctx->rc = int_max(ctx->rc, end_level_pass(alone.p));
          rooms.leave(k);
        }
      }
    }
    if (ctx->rc > RC_WARNING) return ctx->rc;
    if ((st = engine_select(e, X->crossing_id, flags, nullptr)) < 0) break;
  }
  if (!waiting.empty()) {
    if (finish() > RC_WARNING) return ctx->rc;
    if (st >= 0) st = engine_select(e, X->crossing_id, flags, nullptr);
  }
  if (st < 0) return ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
  // Statistics of some level whose arithmetic overflowed, or whose variances
  // lie outside the range of numbers, are missing: say which, once per
  // variable of the effect (the replication methods say what their own
  // variances give, their own overflows of them too).
  const int32_t own = ctx->var_method != VARMETHOD_TAYLOR ? DODA_OVERFLOW_MEAN | DODA_OVERFLOW_TOTAL
                      : ctx->poststrata_opts ? DODA_OVERFLOW_MEAN
                                             : ~0;
  std::vector<double> bits((size_t)(C > 0 ? C : 1), 0.0);
  for (int32_t j = 0; j < C; ++j) {
    int32_t b = 0;
    for (int32_t k = 0; k < L && levels; ++k) {
      const double x = levels[k].stats ? levels[k].stats[j]->slot[DODA_OVERFLOW] : 0;
      if (!miss(x) && x > 0) b |= (int32_t)x & own;
    }
    bits[(size_t)j] = b;
  }
  report_column_ranges(ctx, bits.data(), d);
  // 7: the covariance cells.
  if (ctx->domain_cov_requested) {
    ctx->domain_cov_cells[d] = nullptr;
    const int64_t cells = (int64_t)L * (L + 1) / 2;
    if (cells > 0) {
      // The cells live as long as the group's levels (the group pool), so
      // that many BY groups do not pile them up in the step's pool.
      auto *c = static_cast<DomainCovCell *>(host_pool_alloc(ctx->group_pool, sizeof(DomainCovCell) * (size_t)cells, 0x3006));
      if (!c) {
        host_report_no_memory((int64_t)(sizeof(DomainCovCell) * (size_t)cells));
        return ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
      }
      memset(c, 0, sizeof(DomainCovCell) * (size_t)cells);
      ctx->domain_cov_cells[d] = c;
      if (V > 0) {
        int32_t n = 0;
        for (int32_t b = 0; b < L; ++b)
          for (int32_t a = 0; a <= b; ++a, ++n) {
            DomainCovCell &cell = c[n];
            cell.domain = d;
            cell.level_a = a;
            cell.level_b = b;
            cell.level_a_record = &levels[a];
            cell.level_b_record = &levels[b];
            cell.cell_index = n;
            if (allocate_domain_pair_buffers(ctx, &cell, ctx->group_pool) > RC_WARNING) {
              host_issue_message(625, 60);
              return ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
            }
          }
      }
    }
  }
  return ctx->rc;
}

void clear_domain_level_requests(ProcContext *ctx) {
  for (int32_t r = 0; r < ctx->domain_request_count; ++r) {
    DomainLevelRequest *q = &ctx->domain_requests[r];
    if (!q->levels) continue;
    // The found levels are one per effect the request names, never more.
    int32_t n = q->effect_count < ctx->domain_effect_count ? q->effect_count : ctx->domain_effect_count;
    for (int32_t k = 0; k < n; ++k) q->levels[k] = -1;
  }
}

}  // extern "C"
