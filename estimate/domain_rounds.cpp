// The rounds of several levels' passes: which levels join a round of
// continuous visits on the host's threads, and how the passes that waited
// for it finish, in the levels' order.
#include <string.h>

#include <vector>

#include "estimate/domain_pass.h"
#include "frame/host_ranges.h"

namespace orv_domain {

// A level's continuous visit can join a round of several levels' visits
// (the conditions of visit_units_on_threads): a sparse pass over many units
// of many strata, with the units' index built.
bool joins_round(Pass &p) {
  ProcContext *ctx = p.ctx;
  if (!(ctx->continuous_count > 0 && ctx->domain_contxing) || !p.sparse) return false;
  UnitIndex *ix = unit_index(p, ctx->domain_contxing[p.d]->crossing_id, -1);
  return !ix->failure && !level_pieces(*ix, p.l).empty();
}

namespace {

// Finishes the passes of levels of continuous columns alone whose visits
// were all made in the round: first the accumulation and design-effect
// bases of each level in order, without its final statistics (with the
// visits made they neither read what a
// level's final statistics change, its column vectors aside, nor report
// anything but a failure of the engine); then the final statistics of
// every level beside each other on the host's threads, each from its own
// column vectors and room, reporting nothing; then taken in the levels'
// order.  A level whose final statistics fail has them made again on the
// step's thread, which reports it and ends the passes.
int32_t finish_together(ProcContext *ctx, std::vector<WaitingLevel> &waiting, LevelRooms &rooms) {
  const size_t C = (size_t)ctx->column_count, n = waiting.size();
  size_t ready = 0;
  for (; ready < n && ctx->rc <= RC_WARNING; ++ready) {
    Pass &p = waiting[ready].p;
    rooms.enter(ready);
    memcpy(ctx->column_stats, waiting[ready].stats.data(), sizeof(DodaVector) * C);
    // (as the final statistics of the level before leave it)
    ctx->missing_level_column = 0;
    if (accumulate_continuous(p) <= RC_WARNING) deff_base_continuous(p);
    memcpy(waiting[ready].stats.data(), ctx->column_stats, sizeof(DodaVector) * C);
    rooms.leave(ready);
    if (ctx->rc > RC_WARNING) break;
  }
  struct Final {
    std::vector<DodaVector> stats;
    std::vector<uint8_t> single;  // per continuous column: a stratum of one unit
    bool any_single = false;
    int32_t rc = 0;
  };
  std::vector<Final> finals(ready);
  const size_t V = (size_t)ctx->continuous_count, D = (size_t)ctx->domain_effect_count;
  for (size_t i = 0; i < ready; ++i) {
    finals[i].stats = waiting[i].stats;
    finals[i].single.assign(V > 0 ? V : 1, 0);
  }
  run_host_ranges((int64_t)ready, 1, [&](int64_t a, int64_t z) {
    for (int64_t i = a; i < z; ++i) {
      Final &f = finals[(size_t)i];
      ProcContext mine = *ctx;
      uint8_t single = 0;
      std::vector<uint8_t> flags(D > 0 ? D : 1, 0);
      std::vector<uint8_t *> rows(D > 0 ? D : 1, f.single.data());
      mine.rc = 0;
      mine.column_stats = f.stats.data();
      mine.domain_stratum_work = rooms.work((size_t)i);
      mine.domain_single_unit = flags.data();
      if (ctx->domain_single_unit_cont) mine.domain_single_unit_cont = rows.data();
      Pass q = waiting[(size_t)i].p;
      q.ctx = &mine;
      q.units = rooms.units((size_t)i);
      q.quiet = true;
      f.rc = final_statistics(q);
      for (uint8_t b : flags) single |= b;
      f.any_single = single != 0;
    }
  });
  for (size_t i = 0; i < ready; ++i) {
    Pass &p = waiting[i].p;
    if (finals[i].rc > RC_WARNING) {
      rooms.enter(i);
      memcpy(ctx->column_stats, waiting[i].stats.data(), sizeof(DodaVector) * C);
      ctx->rc = int_max(ctx->rc, final_statistics(p));
      rooms.leave(i);
      break;
    }
    ctx->rc = int_max(ctx->rc, finals[i].rc);
    if (finals[i].any_single) ctx->domain_single_unit[p.d] = 1;
    if (ctx->domain_single_unit_cont)
      for (size_t j = 0; j < V; ++j)
        if (finals[i].single[j]) ctx->domain_single_unit_cont[p.d][j] = 1;
    memcpy(ctx->column_stats, finals[i].stats.data(), sizeof(DodaVector) * C);
    for (size_t j = 0; j < C; ++j) memcpy(p.rec->stats[j], &ctx->column_stats[j], sizeof(DodaVector));
  }
  ctx->missing_level_column = 0;
  waiting.clear();
  return ctx->rc;
}

}  // namespace

// Finishes the waiting levels' passes in their order after one round of
// their continuous visits (level i in room i): ctx->rc.
int32_t finish_waiting(ProcContext *ctx, int32_t d, std::vector<WaitingLevel> &waiting, LevelRooms &rooms) {
  const size_t C = (size_t)ctx->column_count;
  if (waiting.size() > 1) {
    std::vector<RoundLevel> round(waiting.size());
    for (size_t i = 0; i < waiting.size(); ++i) {
      RoundLevel &r = round[i];
      r.p = &waiting[i].p;
      r.units = rooms.units(i);
      r.work = rooms.work(i);
      r.stats = waiting[i].stats.data();
      r.cut = level_pieces(*unit_index(*r.p, ctx->domain_contxing[d]->crossing_id, -1), r.p->l);
    }
    continuous_round(ctx->domain_contxing[d]->crossing_id, round);
  }
  bool together = waiting.size() > 1 && ctx->categorical_count == 0 && ctx->column_count == ctx->continuous_count &&
                  ctx->rc <= RC_WARNING;
  for (const WaitingLevel &w : waiting) together = together && w.p.round == 1;
  if (together) return finish_together(ctx, waiting, rooms);
  for (size_t i = 0; i < waiting.size() && ctx->rc <= RC_WARNING; ++i) {
    rooms.enter(i);
    memcpy(ctx->column_stats, waiting[i].stats.data(), sizeof(DodaVector) * C);
    ctx->rc = int_max(ctx->rc, end_level_pass(waiting[i].p));
    rooms.leave(i);
  }
  waiting.clear();
  return ctx->rc;
}

}  // namespace orv_domain
