// What the pieces of the domain passes share: the record of one level's pass
// (Pass), the units of an effect (UnitIndex, DomainUnits), the levels of a
// round of several levels' visits and their rooms, the small helpers the
// visits' loops inline, and the functions one piece calls in another.
#ifndef ORV_ESTIMATE_DOMAIN_PASS_H
#define ORV_ESTIMATE_DOMAIN_PASS_H

#include <stdint.h>
#include <string.h>

#include <map>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "estimate/cell_arithmetic.h"
#include "estimate/cell_moments.h"
#include "estimate/cell_reads.h"
#include "estimate/doda_vector.h"
#include "estimate/domain.h"
#include "estimate/estimate.h"
#include "estimate/level_columns.h"
#include "estimate/unit_values.h"
#include "estimate/variance_scales.h"
#include "frame/return_codes.h"
#include "setup/proc_context.h"

namespace orv_domain {

using namespace orv_cells;

static inline double cell_value(ProcContext *ctx, const DodaSlotTable *t, int32_t k) { return cell_statistic(ctx, t, k); }

// One variable of the effect: its class entry, its key position (0-based)
// and whether it is a STRATA or CLUSTER variable.
struct Member {
  int32_t entry;
  int32_t pos;
  bool strata;
  bool cluster;
};

// The state of one level's pass.
struct Pass {
  ProcContext *ctx;
  int32_t d, l;
  DomainLevel *rec;
  HostObject *e;
  Member members[64];
  int32_t member_count = 0;
  bool has_strata = false, has_cluster = false;
  bool cluster = false, strata = false, drop_empty = false, missing_level = false;
  int32_t mode = 0, units_flag = 0, nkey = 0, H = 0;
  uint8_t *walk_flags = nullptr;  // the design's unit cells
  int32_t *probe_key = nullptr;   // scratch key of the probes
  struct DomainUnits *units = nullptr;  // the effect's units (designs with strata or clusters)
  // With strata and the effect's units, the pass visits only the strata
  // that hold the level (`sparse`); the others are empty strata of the level,
  // and the counts the continuous columns take from them (observations
  // without clusters, PSUs with) are gathered in `absent_units`.
  bool sparse = false;
  double absent_units = 0;
  // A pass of one of the host's threads: it reports nothing (what fails is
  // done again on the step's thread) and selects nothing.
  bool quiet = false;
  // The continuous columns' visit of the level's units made in a round of
  // several levels' (visit_levels_on_threads): 1 done, its strata met in
  // `round_met`; 2 a piece failed, so the visit is made on the step's
  // thread alone; 0 none.
  int32_t round = 0;
  std::vector<int32_t> round_met;
  // What the units' cells of the pass in hand are read for (null: every
  // statistic, and the whole evaluation list for their cell counts).
  const struct LevelReads *reads = nullptr;
};

// The statistics a level pass reads of a unit's cell of the level, found
// once per pass: `flag`, the codes its reads many at a time ask for (those
// of continuous_unit and what it calls; a statistic left out reads 0), and
// `counting`, the codes of the evaluation list that the cell counts
// (domain_cell_counts) act on, in the list's order.
struct LevelReads {
  uint8_t flag[100] = {};
  std::vector<int32_t> counting;
};

constexpr size_t kUnitWeights = 5;  // the doubles of a unit's weights (UnitIndex::weights)

// The design's units (PSUs with clusters, else strata) of a crossing in walk
// order, and for every level of the effect the units that hold it with the
// places of their cells, found once per effect: a level's pass then visits
// its own units, accounts for the PSUs outside the level (whose values are 0)
// in closed form, and for the strata without the level in the final
// statistics, instead of walking every unit for every level.
struct UnitIndex {
  bool built = false;
  int32_t failure = 0;             // the return code of a failed build, or 0
  int32_t failure_message = 0;     // message (625, n) to issue with it, or 0
  std::vector<int32_t> keys;       // per unit: its key (nkey positions)
  std::vector<double> freq;        // per unit: rows of its cell
  // per unit: its cell weights as a read leaves them (sum, sum of squares,
  // rows, the sum of squares at its scale and the scale), kUnitWeights each
  std::vector<double> weights;
  std::vector<double> counts;      // per unit: N and NMISS of each variable of the index (pairs)
  int32_t count_width = 0;         // doubles a unit in `counts`
  std::vector<int32_t> stratum;    // per unit: its stratum vector (0 without strata)
  std::vector<int32_t> rank;       // per unit: its place among the counted units of its stratum, -1 passed by
  std::vector<double> units;       // per unit: its units of the categorical variable (accumulate_levels)
  std::vector<int32_t> counted;    // per stratum vector: units the walk counts
  std::vector<int32_t> first;      // per stratum vector: its first counted unit, or -1
  std::vector<std::vector<int32_t>> by_rank;  // per stratum vector: its counted units in walk order
  std::vector<std::vector<int32_t>> present;  // per level: its units, in walk order
  std::vector<std::vector<int32_t>> places;   // per level: the listing place of each one's cell of the level
  std::vector<int32_t> done;       // per stratum vector: ranks a level's pass has accounted for (0 between passes)
  bool grouped = false;            // the counted units of each stratum come together in walk order
  // What a stratum without the level gives the continuous columns (its
  // observations without clusters, its counted PSUs with): in all, and by
  // the values of the effect's STRATA members when it has some.
  std::vector<double> outside;     // per stratum vector
  double outside_total = 0;
  std::map<std::vector<int32_t>, double> outside_by_strata;
};

// With clusters, the PSUs none of whose rows has a value of a categorical
// variable (without NOMCAR or MISSING), which the variable's units' index
// leaves out: a level counts each as a unit of the value 0 but where all
// its rows lie in the level (estimate/level_units.h).  Found once per effect
// and variable: their number per stratum vector, and per level and stratum
// vector those of them whose rows all lie in the level.
struct UnitsWithout {
  bool built = false;
  int32_t failure = 0;  // the return code of a failed build, or 0
  std::vector<double> in_stratum;
  std::map<std::pair<int32_t, int32_t>, double> of_level;  // by (level, stratum vector)
  // Those of stratum vector h that level l counts.
  double level_units(int32_t l, int32_t h) const {
    auto it = of_level.find({l, h});
    return in_stratum[(size_t)h] - (it == of_level.end() ? 0 : it->second);
  }
};

struct DomainUnits {
  std::vector<std::vector<int32_t>> level_keys;  // per level of the effect: its key
  std::map<std::pair<int32_t, int32_t>, UnitIndex> index;  // by (crossing, categorical variable or -1)
  std::map<int32_t, UnitsWithout> without;                 // by categorical variable
  bool df_kept = false;            // the degrees-of-freedom units of the continuous columns
  std::vector<double> df;          // (the same for every level without a STRATA member)
  // The stratum vectors of a sparse level's pass, apart from the step's
  // (whose whole-sample values stay as they are): those of the strata the
  // pass changes, in the order they were claimed (`touched`), each stratum's
  // place among them (-1: none; its vectors are 0).
  std::vector<DodaVector> store;
  std::vector<int32_t> place;
  std::vector<int32_t> touched;
};

static inline int32_t host_fail(ProcContext *ctx, int32_t st) {
  (void)st;
  ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
  return ctx->rc;
}
static inline int32_t data_error(ProcContext *ctx, int32_t number) {
  host_issue_message(625, number);
  ctx->rc = int_max(ctx->rc, RC_DATA_ERROR);
  return ctx->rc;
}

static inline bool is_strata_entry(const ProcContext *ctx, int32_t entry) {
  for (int32_t i = 0; i < ctx->strata_count; ++i)
    if (ctx->strata_table[i].class_index == entry) return true;
  return false;
}

static inline bool is_cluster_entry(const ProcContext *ctx, int32_t entry) {
  if (ctx->psu_count == 0) return false;
  if (ctx->cluster_vars) {
    for (int32_t i = 0; i < ctx->cluster_var_count; ++i)
      if (ctx->cluster_vars[i].class_index == entry) return true;
    return false;
  }
  for (int32_t i = ctx->strata_count; i < ctx->design_var_count; ++i)
    if (ctx->design_var_table[i].class_index == entry) return true;
  return false;
}

static inline bool level_is_missing(const ClassVarEntry *e, int32_t level) {
  return e->missing_flags && level >= 1 && level <= e->level_count && e->missing_flags[level - 1];
}

static inline void upd(Pass &p, int32_t code, double x, DodaVector *v, int32_t kind) {
  update_statistic_by_code(code, x, v, kind, p.mode, p.units_flag);
}

// The crossing X of the categorical steps for variable k.
static inline CrossingDesc *cat_crossing(const Pass &p, int32_t k) {
  ProcContext *ctx = p.ctx;
  if (ctx->missing_as_level || ctx->nomcar) return ctx->domain_catexing[p.d];
  return ctx->catvar_domain_crossings[k][p.d];
}

// The whole sample's crossing of the units that a level's crossing sums over
// (k: the categorical variable, -1 the continuous columns), whose cells hold
// every row of the design: a row whose DOMAIN value is missing lies in no
// level, yet is a unit of every level (with zero values), as it is under
// MISSING where it is a level of its own.
static inline int32_t unit_crossing(const Pass &p, int32_t k) {
  ProcContext *ctx = p.ctx;
  if (k < 0) return ctx->contxing->crossing_id;
  if (ctx->missing_as_level || ctx->nomcar) return ctx->catexing->crossing_id;
  return ctx->catvar_crossings[k]->crossing_id;
}

// The level's flags on top of `base` (null: none).
static inline void level_flags(const Pass &p, const uint8_t *base) {
  ProcContext *ctx = p.ctx;
  if (base)
    memcpy(ctx->key_flags, base, (size_t)p.nkey);
  else
    memset(ctx->key_flags, 0, (size_t)p.nkey);
  for (int32_t m = 0; m < p.member_count; ++m) ctx->key_flags[p.members[m].pos] = 1;
}

// The member slot of categorical variable k in the effect, or -1.
static inline int32_t member_of_effect(const Pass &p, int32_t k) {
  int32_t entry = p.ctx->categorical_vars[k].class_index;
  for (int32_t m = 0; m < p.member_count; ++m)
    if (p.members[m].entry == entry) return m;
  return -1;
}

// The stratum vectors of h (claimed first in a sparse pass).
static inline DodaVector *stratum_vectors(Pass &p, int32_t h) {
  const size_t C = (size_t)p.ctx->column_count;
  if (p.sparse) return &p.units->store[(size_t)p.units->place[(size_t)h] * C];
  return p.strata ? &p.ctx->stratum_stats[(size_t)h * C] : p.ctx->column_stats;
}

// A level of a round of several levels' visits (visit_levels_on_threads),
// and where its visit writes and reads while its pass waits: its stratum
// vectors, its work slots per stratum, its column vectors (the level means
// its pass made).
struct RoundLevel {
  Pass *p = nullptr;
  DomainUnits *units = nullptr;
  double **work = nullptr;
  DodaVector *stats = nullptr;
  std::vector<size_t> cut;    // its pieces (level_pieces)
  std::vector<int32_t> done;  // its ranks accounted for per stratum
  std::vector<std::vector<int32_t>> piece_met;
  std::vector<uint8_t> failed;
};

// The stratum vectors and work slots per stratum of the levels of a round
// whose passes wait to finish, each level in a room of its own: room 0 is
// the effect's (the units' vectors and the step's work slots), each other
// one kept apart and swapped in while its level's pass runs on the step's
// thread.  Rooms are made as the rounds need them.
class LevelRooms {
 public:
  LevelRooms(ProcContext *ctx, DomainUnits *units) : ctx_(ctx), units_(units), own_work_(ctx->domain_stratum_work) {}
  // Room k made (false: no memory for it).
  bool make(size_t k) {
    try {
      while (rooms_.size() < k) {
        auto r = std::make_unique<Room>();
        const size_t H = (size_t)(ctx_->stratum_count > 1 ? ctx_->stratum_count : 1);
        const size_t V = (size_t)ctx_->continuous_count;
        if (own_work_) {
          r->work.assign(V * H, 0);
          for (size_t v = 0; v < V; ++v) r->rows.push_back(&r->work[v * H]);
        }
        rooms_.push_back(std::move(r));
      }
    } catch (const std::bad_alloc &) {
      return false;
    }
    return true;
  }
  void enter(size_t k) {
    if (k == 0) return;
    swap(k);
    if (own_work_) ctx_->domain_stratum_work = rooms_[k - 1]->rows.data();
  }
  void leave(size_t k) {
    if (k == 0) return;
    swap(k);
    ctx_->domain_stratum_work = own_work_;
  }
  DomainUnits *units(size_t k) { return k == 0 ? units_ : &rooms_[k - 1]->units; }
  double **work(size_t k) { return k == 0 || !own_work_ ? own_work_ : rooms_[k - 1]->rows.data(); }

 private:
  struct Room {
    DomainUnits units;
    std::vector<double> work;
    std::vector<double *> rows;
  };
  void swap(size_t k) {
    DomainUnits &r = rooms_[k - 1]->units;
    units_->store.swap(r.store);
    units_->place.swap(r.place);
    units_->touched.swap(r.touched);
  }
  ProcContext *ctx_;
  DomainUnits *units_;
  double **own_work_;
  std::vector<std::unique_ptr<Room>> rooms_;  // rooms 1, 2, ...
};

// A level's pass waiting for the round of its continuous visit.
struct WaitingLevel {
  Pass p;
  std::vector<DodaVector> stats;  // its column vectors as its set-up left them
};

// The functions of one piece that the others call, by the file that holds
// them.

// ---- The effect's units (domain_units.cpp) ----
// The units of the level crossing `id` for categorical variable k (-1: the
// continuous columns), built at the first level that asks: the units of the
// whole sample (unit_crossing) and each level's cells of them in `id`.
UnitIndex *unit_index(Pass &p, int32_t id, int32_t k);
// The PSUs without a row having categorical variable k (with clusters),
// built at the first level that asks (a failure in `failure`).
const UnitsWithout &units_without(Pass &p, int32_t k);
int32_t index_failure(Pass &p, const UnitIndex &ix);
bool stratum_of_level(const Pass &p, const UnitIndex &ix, int32_t h);
void claim_level_strata(Pass &p, const UnitIndex &ix, int32_t l);
double outside_of_level(const Pass &p, const UnitIndex &ix, std::vector<int32_t> &met);

// ---- The set-up of a level's pass (domain_level_setup.cpp) ----
bool begin_level_pass(Pass &p, ProcContext *ctx, int32_t d, int32_t l, DomainUnits *units);

// ---- The visits of the level's units (domain_visits.cpp) ----
std::vector<size_t> level_pieces(const UnitIndex &ix, int32_t l);
int32_t accumulate_continuous(Pass &p);
void continuous_round(int32_t id, std::vector<RoundLevel> &levels);
int32_t accumulate_levels(Pass &p);

// ---- The design-effect bases and final statistics (domain_final.cpp) ----
int32_t deff_base_continuous(Pass &p);
int32_t deff_base_levels(Pass &p);
int32_t final_statistics(Pass &p);

// ---- The rounds of several levels' visits (domain_rounds.cpp) ----
bool joins_round(Pass &p);
int32_t finish_waiting(ProcContext *ctx, int32_t d, std::vector<WaitingLevel> &waiting, LevelRooms &rooms);

// ---- The end of a level's pass (domain.cpp) ----
int32_t end_level_pass(Pass &p);

}  // namespace orv_domain

#endif
