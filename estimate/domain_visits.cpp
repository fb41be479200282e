// The visits of a level's units: what one unit's cell of the level adds to
// its stratum vectors (continuous and level columns), the walk of the units
// (alone, in pieces of whole strata on the host's threads, or several
// levels' pieces in one round), and the accumulations they make.
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>
#include <vector>

#include "estimate/cell_batch.h"
#include "estimate/domain_pass.h"
#include "estimate/engine_calls.h"
#include "estimate/level_units.h"
#include "frame/host_ranges.h"
#include "frame/missing_values.h"
#include "setup/setup.h"

namespace orv_domain {

namespace {

double stratum_fraction(const ProcContext *ctx, int32_t h) {
  if (!ctx->total_or_rate) return 0;
  if (!stratified(ctx) || !ctx->stratum_fractions) return ctx->rate_value;
  return ctx->stratum_fractions[h];
}

// The working vectors of the cell just walked: stratum h, or the whole sample.
int32_t target_vectors(Pass &p, int32_t *h, DodaVector **base) {
  ProcContext *ctx = p.ctx;
  *h = 0;
  if (!p.strata) {
    *base = ctx->column_stats;
    return ctx->rc;
  }
  int32_t s = -1;
  ctx->rc = int_max(ctx->rc, lookup_stratum_index(ctx, &s));
  if (ctx->rc > RC_WARNING) return ctx->rc;
  if (s < 0) return data_error(ctx, 300);
  *h = s;
  *base = &ctx->stratum_stats[(int64_t)s * ctx->column_count];
  return ctx->rc;
}

// A PSU of the level joins stratum vector V: its sum y, w the weight its
// linearized value is formed with, and x the sum that value is formed from
// (y, or for a continuous column the sum about the variable's shift), at the
// scales of the column's sums of squares; yt: y at the total's scale, for a
// continuous column about the stratum's centre (unit_total_about_centre).
void psu_update(Pass &p, DodaVector *V, int32_t kind, double yt, double w, double x) {
  const int32_t kz = scale_slot(V->slot[DODA_VAR_SCALE]);
  upd(p, DODA_SSOFCLUS, yt, V, kind);
  upd(p, DODA_MPSUSUM, yt, V, kind);
  V->slot[DODA_ZVALUE] = at_scale(w, kz);
  upd(p, DODA_ZVALUE, at_scale(x, kz), V, kind);
  upd(p, DODA_ZSS, 0, V, kind);
  upd(p, DODA_ZMEAN, V->slot[DODA_ZVALUE], V, kind);
}

// A PSU with zero values for the level (continuous or level column): its
// total 0 is -c about the stratum's centre c.
void zero_psu(Pass &p, DodaVector *V, int32_t kind) {
  upd(p, DODA_NCLU, 1, V, kind);
  V->slot[DODA_ZVALUE] = 0;
  upd(p, DODA_ZSS, 0, V, kind);
  upd(p, DODA_ZMEAN, V->slot[DODA_ZVALUE], V, kind);
  const double c = V->slot[DODA_TOTAL_CENTRE];
  upd(p, DODA_SSOFCLUS, -c, V, kind);
  upd(p, DODA_MPSUSUM, -c, V, kind);
}

void copy_means(Pass &p, DodaVector *V, int32_t column) {
  if (!p.strata) return;
  copy_linearization_means(V, &p.ctx->column_stats[column]);
}

// The outside rule of the continuous columns: the stratum or PSU holds no
// observation of the level.
void outside_continuous(Pass &p, DodaVector *base, double freq) {
  ProcContext *ctx = p.ctx;
  for (int32_t v = 0; v < ctx->continuous_count; ++v) {
    DodaVector *V = &base[v];
    copy_means(p, V, v);
    if (p.cluster) {
      zero_psu(p, V, COLKIND_CONTINUOUS);
    } else {
      V->slot[DODA_DOMAIN_NOBS] = 0;
      if (!p.drop_empty) V->slot[DODA_NOBS] = freq;
    }
  }
}

// Membership of the walked cell: puts the level's values at the members'
// key positions.  0 inside, 1 a stratum outside the level, 2 a PSU outside.
int32_t membership(Pass &p) {
  ProcContext *ctx = p.ctx;
  for (int32_t m = 0; m < p.member_count; ++m) {
    const Member &mb = p.members[m];
    ctx->key_flags[mb.pos] = 1;
    const int32_t want = p.rec->level_key[mb.pos];
    if (p.has_strata && mb.strata && ctx->cell_key[mb.pos] != want) return 1;
    if (p.has_cluster && mb.cluster && ctx->cell_key[mb.pos] != want) return 2;
    ctx->cell_key[mb.pos] = want;
  }
  return 0;
}

// k PSUs outside the level, whose values are 0, join stratum vector V in
// one step: the count grows by k and the running means and sums of squares
// of the z values and of the PSU sums take k zeros as a group (Chan, Golub
// and LeVeque), which is what k updates with 0 give to rounding.  A vector
// with a missing or fractional part takes them one by one.
void zero_run(Pass &p, DodaVector *V, int32_t kind, int64_t k) {
  if (k <= 0) return;
  double *s = V->slot;
  double n0 = s[DODA_NCLU];
  if (kind == COLKIND_LEVEL) {
    n0 = add(n0, s[DODA_NCLU_EMPTY]);
    if (p.units_flag) n0 = add(n0, s[DODA_NUNITS_ALL]);
  }
  const double parts[] = {s[DODA_NCLU], n0, s[DODA_ZMEAN], s[DODA_ZSS], s[DODA_MPSUSUM], s[DODA_SSOFCLUS]};
  bool plain = n0 >= 0 && n0 == (double)(int64_t)n0 && n0 < 9e15 && s[DODA_NCLU] < 9e15;
  for (double x : parts) plain = plain && !miss(x);
  if (!plain) {
    for (int64_t i = 0; i < k; ++i) zero_psu(p, V, kind);
    return;
  }
  const double n = n0 + (double)k;
  double zss = 0, zmean = 0, ss = 0, mean = 0;
  if (n0 != 0) {
    const double share = n0 * (double)k / n;
    zss = s[DODA_ZSS] + s[DODA_ZMEAN] * s[DODA_ZMEAN] * share;
    zmean = s[DODA_ZMEAN] * (n0 / n);
    // (Zeros about the centre c are -c.)
    const double c = s[DODA_TOTAL_CENTRE], g = s[DODA_MPSUSUM] + c;
    ss = s[DODA_SSOFCLUS] + g * g * share;
    mean = c == 0 ? s[DODA_MPSUSUM] * (n0 / n) : g * (n0 / n) - c;
    if (!std::isfinite(zss) || !std::isfinite(ss)) {
      // An overflow: the PSUs one by one mark it as the rules do.
      for (int64_t i = 0; i < k; ++i) zero_psu(p, V, kind);
      return;
    }
  }
  s[DODA_NCLU] += (double)k;
  s[DODA_ZVALUE] = 0;
  s[DODA_ZSS] = zss;
  s[DODA_ZMEAN] = zmean;
  s[DODA_SSOFCLUS] = ss;
  s[DODA_MPSUSUM] = mean;
}

// Puts the step on unit u of the index as a walk of the units that read its
// cell would leave it: the walk's key flags, the unit's key and its cell
// weights (the counts of its variables are in the index).
void take_unit(Pass &p, const UnitIndex &ix, int32_t u) {
  ProcContext *ctx = p.ctx;
  memcpy(ctx->key_flags, p.walk_flags, (size_t)p.nkey);
  memcpy(ctx->cell_key, &ix.keys[(size_t)u * (size_t)p.nkey], sizeof(int32_t) * (size_t)p.nkey);
  const double *w = &ix.weights[(size_t)u * kUnitWeights];
  ctx->cell_weight_sum = w[0];
  if (rows_weighted(ctx)) {
    ctx->cell_weight_sq_sum = w[1];
    ctx->cell_weight_n = w[2];
    ctx->cell_weight_sq_sum_at_scale = w[3];
    ctx->cell_weight_scale = w[4];
  }
}

// ---- Continuous accumulation ----
void domain_cell_counts(ProcContext *ctx, DodaVector *v, const DodaSlotTable *t, int32_t column, double a, double b,
                        const int32_t *codes, int32_t count);

// What a level pass reads of its units' cells (LevelReads): the counts, the
// sum, the weights (of the weight variable: sum, sum of squares and rows;
// without one the rows, statistic 34), the mean's deviation about the shift
// (unit_mean_sum), what the cell counts read, the engine's powers of 2 and
// its sums of squares at them (cell_spread, the sums of squared weights),
// and without clusters the moments about the shift (cell_moments).  The
// cell counts' rules of the
// sums of squares do nothing in a level pass: only their reads stay, for the
// overflow marks a read leaves; the uncorrected sum of squares neither acts
// nor marks.
LevelReads level_reads(const Pass &p) {
  LevelReads r;
  static const int32_t kRead[] = {DODA_NOBS,        DODA_NMISS,        DODA_MIN,          DODA_MAX,
                                  DODA_SUMWGT,      DODA_SUMSQWGT,     DODA_SUM,          DODA_SUMSQWGT_X2,
                                  DODA_CSS,         DODA_CELL_DEV,     DODA_CELL_DEV_LO,  34,
                                  DODA_VALUE_SCALE, DODA_WEIGHT_SCALE, DODA_CSS_AT_SCALE, DODA_SUMSQWGT_AT_SCALE,
                                  DODA_CM_RR,       DODA_CM_RR_AT_SCALE};
  static const int32_t kMoments[] = {DODA_SHIFT,          DODA_CM_WW,          DODA_CM_RR,
                                     DODA_CM_RW,          DODA_CM_WW_AT_SCALE, DODA_CM_RR_AT_SCALE,
                                     DODA_CM_RW_AT_SCALE};
  for (int32_t c : kRead) r.flag[c] = 1;
  if (!p.cluster)
    for (int32_t c : kMoments) r.flag[c] = 1;
  r.counting = eval_codes_among(p.ctx, {DODA_NOBS, DODA_NMISS, DODA_MIN, DODA_MAX, DODA_SUMSQWGT_X2, DODA_CSS,
                                        DODA_RANGE, DODA_SUMWGT, DODA_SUM, DODA_NCLU, DODA_DOMAIN_NCLU, DODA_LINMEAN,
                                        DODA_DENOMWGT, DODA_DOMAIN_NOBS});
  return r;
}

// p.reads the level pass's reads (level_reads) while it lives.
struct PassReads {
  LevelReads reads;
  Pass &p;
  explicit PassReads(Pass &q) : reads(level_reads(q)), p(q) { p.reads = &reads; }
  ~PassReads() { p.reads = nullptr; }
  PassReads(const PassReads &) = delete;
  PassReads &operator=(const PassReads &) = delete;
};

// The cell counts of a level pass: under the codes of p.reads when set.
void level_cell_counts(const Pass &p, DodaVector *v, const DodaSlotTable *t, int32_t column, double a, double b) {
  ProcContext *ctx = p.ctx;
  if (p.reads)
    domain_cell_counts(ctx, v, t, column, a, b, p.reads->counting.data(), (int32_t)p.reads->counting.size());
  else
    domain_cell_counts(ctx, v, t, column, a, b, ctx->eval_doda_codes, ctx->eval_doda_count);
}

// One unit of the walk (freq: its rows; h: its stratum vector, or -1 to look
// it up from the cell key; counts: N and NMISS of each continuous variable in
// its cell).  fetch() puts the level's cell of the unit in hand: 1, or 0 when
// the unit has none, or what to answer.  The answer: 0, a negative host
// status, or the return code after an error.
template <class Fetch>
int32_t continuous_unit(Pass &p, double freq, int32_t h, const double *counts, Fetch fetch) {
  ProcContext *ctx = p.ctx;
  const int32_t V = ctx->continuous_count;
  int32_t st;
  if (rows_weighted(ctx)) {
    if (ctx->cell_weight_n == 0) return 0;
  } else {
    ctx->cell_weight_n = freq;
  }
  DodaVector *base = nullptr;
  if (h >= 0)
    base = stratum_vectors(p, h);
  else if (target_vectors(p, &h, &base) > RC_WARNING)
    return ctx->rc;
  for (int32_t v = 0; v < V; ++v) {
    ctx->unit_counts[v] = p.cluster ? counts[2 * v] : sub(ctx->cell_weight_n, counts[2 * v + 1]);
    double units = freq;
    if (rows_weighted(ctx) && freq > ctx->cell_weight_n) units = ctx->cell_weight_n;
    ctx->domain_stratum_work[v][h] = units;
  }
  int32_t where = membership(p);
  if (where == 1) {
    for (int32_t v = 0; v < V; ++v) base[v].slot[DODA_DOMAIN_NOBS] = 0;
  } else if (where == 2) {
    outside_continuous(p, base, freq);
  } else {
    st = fetch();
    if (st == 0) {
      outside_continuous(p, base, freq);
    } else if (st != 1) {
      return st;
    } else {
      if (!rows_weighted(ctx) && ctx->missing_as_level) ctx->cell_weight_sq_sum = ctx->cell_weight_sum;
      for (int32_t v = 0; v < V; ++v) {
        const DodaSlotTable *t = ctx->continuous_vars[v].slots;
        DodaVector *Vv = &base[v];
        double *s = Vv->slot;
        double m = cell_value(ctx, t, DODA_NMISS);
        double cnt = p.cluster ? cell_value(ctx, t, DODA_NOBS) : ctx->unit_counts[v];
        double &units = ctx->domain_stratum_work[v][h];
        if (!ctx->nomcar) units = sub(units, m);
        if (miss(cnt) || miss(m)) return p.quiet ? RC_DATA_ERROR : data_error(ctx, 340);
        ctx->missing_level_column = 0;
        if (cnt != 0) {
          level_cell_counts(p, Vv, t, v, 0, ctx->unit_counts[v]);
          if (ctx->rc > RC_WARNING) {
            host_issue_message(625, 352);
            return ctx->rc;
          }
          const double y = cell_value(ctx, t, DODA_SUM);
          if (p.cluster) {
            // The level mean's unit value: the PSU's sum of w (y - mean),
            // formed from its mean about the shift to its last digits,
            // with the weights near 1 (times 2^b).
            // Its total about the stratum's centre.
            const int32_t b = weight_total_scale(s[DODA_DENOMWGT]), kt = scale_slot(s[DODA_VARSUM_SCALE]);
            const double x = unit_mean_sum(ctx, t, s, b);
            double y_terms = 0;
            const double yt = unit_total_about_centre(
                s, at_scale(y, kt), cell_value(ctx, t, DODA_SUMWGT),
                TwiceDouble{cell_value(ctx, t, DODA_CELL_DEV), cell_value(ctx, t, DODA_CELL_DEV_LO)}, kt, &y_terms);
            add_unit_noise(s, {.y = y_terms,
                               .x_terms = unit_mean_sum_terms(ctx, t, s, x, b),
                               .spread = cell_spread(ctx, t),
                               .b = b,
                               .mean_spread = cell_spread(ctx, t, b)});
            // (Over the denominator weight times 2^b too.)
            const double den = s[DODA_DENOMWGT];
            s[DODA_DENOMWGT] = at_scale(den, b);
            psu_update(p, Vv, COLKIND_CONTINUOUS, yt, 0, x);
            s[DODA_DENOMWGT] = den;
          } else {
            // Every observation of the stratum a unit, those outside the
            // level with the value 0: the sums of squared deviations of the
            // level's values from the stratum's co-moments about the shift,
            // plus the part of the level's sum against the zero units.
            // (The engine's sums of squares at 2^(2a + 2b), those of the
            // total held at 2^2kt and the mean's at 2^2kz, as with clusters.)
            const double n = units, Wt = s[DODA_DENOMWGT], d = s[DODA_LINDEV], d_lo = s[DODA_LINDEV_LO];
            const CellMoments m = cell_moments(ctx, t);
            const bool usable = !cell_weights_lost(s, m, d, d_lo) && cell_moments_usable(m) && m.n > 0 && !miss(n) &&
                                n > 0 && !miss(d) && !miss(d_lo) && !miss(Wt) && Wt > 0;
            const int32_t kz = scale_slot(s[DODA_VAR_SCALE]), kt = scale_slot(s[DODA_VARSUM_SCALE]);
            const int32_t to_total = 2 * kt - moments_scale(m), to_mean = 2 * kz - 2 * m.a;
            const double yt = at_scale(y, kt), Wb = at_scale(Wt, m.b);
            const double keep = s[DODA_NOBS];
            s[DODA_NOBS] = n;
            update_statistic_by_code(DODA_MPSUSUM, yt, Vv, COLKIND_CONTINUOUS, 0, p.units_flag);
            rows_total_centre(s);
            s[DODA_NOBS] = keep;
            if (usable) {
              const double outside = 1 / m.n - 1 / n;  // sum^2 (1/n_in - 1/n): the zero units' share
              s[DODA_SSOFCLUS] =
                  n <= 1 ? 0 : at_scale(cell_total_ss(m), to_total) + (outside > 0 ? yt * yt * outside : 0);
              s[DODA_SS_NOISE] = terms_noise(at_scale(cell_total_ss_terms(m), to_total));
              const double zsum = at_scale(cell_mean_sum(m, d, d_lo) / Wb, kz);
              s[DODA_ZMEAN] = zsum / n;
              s[DODA_ZSS] = over_square_at_scale(cell_mean_ss(m, d, d_lo), Wb, to_mean) +
                            (outside > 0 ? zsum * zsum * outside : 0);
              s[DODA_ZSS_NOISE] = terms_noise(over_square_at_scale(cell_mean_ss_terms(m, d, d_lo), Wb, to_mean));
            } else {
              s[DODA_SSOFCLUS] = s[DODA_ZMEAN] = s[DODA_ZSS] = MS();
            }
          }
          s[DODA_FRACTION] = stratum_fraction(ctx, h);
        } else if (m != 0) {
          if (p.cluster) s[DODA_NCLU_EMPTY] += 1;
          upd(p, DODA_NMISS, m, Vv, COLKIND_CONTINUOUS);
          if (units != 0) {
            if (p.strata) {
              copy_means(p, Vv, v);
              if (!p.drop_empty) s[DODA_NOBS] = freq;
            }
            if (p.cluster)
              zero_psu(p, Vv, COLKIND_CONTINUOUS);
            else
              s[DODA_DOMAIN_NOBS] = 0;
          }
        }
      }
    }
  }
  return 0;
}


// The units present[from, to) of a level's pass on `q` (whole strata when
// the pass is sparse), as for_level_units visits them, with the runs of the
// PSUs outside the level of each stratum met (all of the stratum's when
// `whole` says the range ends its strata); `met` receives the strata of the
// units visited, in order (repeats allowed); done_of: the ranks accounted
// for per stratum (ix.done, or a level's own in a round of several levels).
// 0, or what unit answered.
template <class UnitFn, class RunFn>
int32_t visit_units(Pass &q, int32_t id, UnitIndex &ix, size_t from, size_t to, CellBatch *cells,
                    std::vector<int32_t> &met, UnitFn &unit, RunFn &runs, std::vector<int32_t> &done_of) {
  ProcContext *ctx = q.ctx;
  const std::vector<int32_t> &present = ix.present[(size_t)q.l], &places = ix.places[(size_t)q.l];
  auto upto = [&](int32_t h, int32_t r) {
    int32_t &done = done_of[(size_t)h];
    if (r > done) runs(q, ix, h, done, r);
    done = r;
  };
  void *const own = ctx->cell_buffer;
  std::vector<uint8_t> flags;
  if (cells) {
    flags.assign(q.walk_flags, q.walk_flags + q.nkey);
    for (int32_t m = 0; m < q.member_count; ++m) flags[(size_t)q.members[m].pos] = 1;
  }
  size_t batch_at = 0, batch_end = from;  // the units of `present` whose cells the batch holds
  int32_t st = 0;
  for (size_t i = from; i < to && st == 0; ++i) {
    const int32_t u = present[i], h = ix.stratum[(size_t)u], r = ix.rank[(size_t)u];
    if (r < 0) continue;
    if (cells && i >= batch_end) {
      batch_at = i;
      batch_end = std::min(to, i + (size_t)cells->capacity());
      // The selection stays current while the threads of a pass read it.
      if (!q.quiet) {
        memcpy(ctx->key_flags, flags.data(), flags.size());
        if ((st = engine_select(q.e, id, ctx->key_flags, nullptr)) < 0) break;
      }
      if ((st = cells->read_at(&places[i], (int32_t)(batch_end - batch_at))) < 0) break;
    }
    if (met.empty() || met.back() != h) met.push_back(h);
    if (q.cluster) upto(h, r);
    take_unit(q, ix, u);
    st = unit(q, &ix, u, ix.freq[(size_t)u], cells, cells ? (int32_t)(i - batch_at) : -1);
    ctx->cell_buffer = own;
    if (st == 0 && q.cluster) done_of[(size_t)h] = r + 1;
  }
  if (st == 0 && q.cluster && q.strata)
    for (int32_t h : met) upto(h, ix.counted[(size_t)h]);
  return st;
}

}  // namespace

constexpr size_t kPiece = 1024;  // units a piece of a visit on the threads takes at least

// The pieces of level l's units for the host's threads, piece k from
// cut[k] to cut[k + 1], each ending where a stratum ends (units passed by
// have no stratum); none when the level has too few units or the units of
// a stratum do not come together.
std::vector<size_t> level_pieces(const UnitIndex &ix, int32_t l) {
  const std::vector<int32_t> &present = ix.present[(size_t)l];
  std::vector<size_t> cut;
  if (present.size() < 4 * kPiece || !ix.grouped) return cut;
  auto stratum_at = [&](size_t i) {
    const int32_t u = present[i];
    return ix.rank[(size_t)u] < 0 ? -1 : ix.stratum[(size_t)u];
  };
  cut.push_back(0);
  for (size_t i = kPiece; i < present.size();) {
    size_t j = i;
    int32_t h = -1;
    while (j > cut.back() && (h = stratum_at(j - 1)) < 0) --j;
    while (i < present.size() && (stratum_at(i) < 0 || stratum_at(i) == h)) ++i;
    if (i < present.size()) cut.push_back(i);
    i += kPiece;
  }
  cut.push_back(present.size());
  return cut;
}

namespace {

// Makes the cells of the levels' units current for the threads' batches
// (the walk's keys and the effect's: the same for every level of it).
bool select_level_cells(Pass &p, int32_t id) {
  ProcContext *ctx = p.ctx;
  std::vector<uint8_t> flags(p.walk_flags, p.walk_flags + p.nkey);
  for (int32_t m = 0; m < p.member_count; ++m) flags[(size_t)p.members[m].pos] = 1;
  memcpy(ctx->key_flags, flags.data(), flags.size());
  return engine_select(p.e, id, ctx->key_flags, nullptr) >= 0;
}

// What a host thread visits units with: a batch of cells (of the
// statistics p.reads names) on a copy of the step record, with scratch of
// its own.
struct ThreadVisit {
  CellBatch cells;
  std::vector<uint8_t> key_flags;
  std::vector<double> unit_counts;
  ThreadVisit(ProcContext *ctx, int32_t id, const Pass &p, size_t units)
      : cells(ctx, id, (int32_t)std::min<size_t>(256, units), false, p.reads ? p.reads->flag : nullptr),
        key_flags((size_t)(p.nkey > 0 ? p.nkey : 1)),
        unit_counts((size_t)(ctx->continuous_count + ctx->categorical_count + 1)) {
    cells.ctx()->key_flags = key_flags.data();
    cells.ctx()->unit_counts = unit_counts.data();
  }
};

// Back to the state a pass started from after a failed piece: every
// stratum in `met` zero (its vectors, and its work slots in `work`).
void clear_visited(Pass &p, double **work, const std::vector<int32_t> &met) {
  const size_t C = (size_t)p.ctx->column_count;
  for (int32_t h : met) {
    memset(stratum_vectors(p, h), 0, sizeof(DodaVector) * C);
    if (work)
      for (int32_t v = 0; v < p.ctx->continuous_count; ++v) work[v][h] = 0;
  }
}

// A level's pass over many units of many strata: its units in pieces of
// whole strata on the host's threads, each piece on a copy of the step
// record with scratch of its own (its cells read many at a time from the
// selection made current before), so that every stratum's vectors are
// formed by one thread in the order of its units, as one thread alone would.
// Nothing is reported there: a piece that fails leaves its strata as they
// were and the pass is done again on the step's thread, which reports what
// it meets.  True when the pass is done; `met` as visit_units leaves it.
template <class UnitFn, class RunFn>
bool visit_units_on_threads(Pass &p, int32_t id, UnitIndex &ix, std::vector<int32_t> &met, UnitFn &unit,
                            RunFn &runs) {
  ProcContext *ctx = p.ctx;
  const std::vector<size_t> cut = level_pieces(ix, p.l);
  if (cut.empty()) return false;
  const size_t pieces = cut.size() - 1;
  std::vector<std::vector<int32_t>> piece_met(pieces);
  std::vector<uint8_t> failed(pieces, 0);
  if (!select_level_cells(p, id)) return false;
  run_host_ranges((int64_t)pieces, 1, [&](int64_t a, int64_t z) {
    ThreadVisit t(ctx, id, p, cut[(size_t)z] - cut[(size_t)a]);
    ProcContext *mine = t.cells.ctx();
    Pass q = p;
    q.ctx = mine;
    q.quiet = true;
    for (int64_t k = a; k < z; ++k) {
      mine->rc = 0;
      if (visit_units(q, id, ix, cut[(size_t)k], cut[(size_t)k + 1], &t.cells, piece_met[(size_t)k], unit, runs,
                      ix.done) != 0 ||
          mine->rc > RC_WARNING)
        failed[(size_t)k] = 1;
    }
  });
  for (size_t k = 0; k < pieces; ++k) met.insert(met.end(), piece_met[k].begin(), piece_met[k].end());
  bool ok = true;
  for (uint8_t f : failed) ok = ok && !f;
  if (ok) return true;
  clear_visited(p, ctx->domain_stratum_work, met);
  for (int32_t h : met) ix.done[(size_t)h] = 0;
  met.clear();
  return false;
}

// The continuous visits of several levels of an effect in one round on the
// host's threads, each (level, piece) a task handed to the next thread
// free, so that the threads end together.  Each level's strata are formed as
// its own visit on the threads forms them (its vectors apart from the other
// levels', each stratum's by one thread in the order of its units); each
// level's pass is left to finish on the step's thread (Pass::round).  A
// level whose piece fails has its strata zero again and its visit made on
// the step's thread, which reports what it meets.
template <class UnitFn, class RunFn>
void visit_levels_on_threads(int32_t id, UnitIndex &ix, std::vector<RoundLevel> &levels, UnitFn &unit,
                             RunFn &runs) {
  std::vector<std::pair<size_t, size_t>> tasks;  // (level, piece)
  for (size_t i = 0; i < levels.size(); ++i) {
    RoundLevel &r = levels[i];
    r.p->round = 2;
    r.p->round_met.clear();
    const size_t pieces = r.cut.size() - 1;
    r.done.assign(ix.done.size(), 0);
    r.piece_met.assign(pieces, {});
    r.failed.assign(pieces, 0);
    for (size_t k = 0; k < pieces; ++k) tasks.emplace_back(i, k);
  }
  Pass &first = *levels[0].p;
  ProcContext *ctx = first.ctx;
  if (!select_level_cells(first, id)) return;
  std::atomic<size_t> next{0};
  run_host_ranges((int64_t)tasks.size(), 1, [&](int64_t, int64_t) {
    ThreadVisit t(ctx, id, first, 256);
    ProcContext *mine = t.cells.ctx();
    for (size_t n; (n = next.fetch_add(1)) < tasks.size();) {
      RoundLevel &r = levels[tasks[n].first];
      const size_t k = tasks[n].second;
      Pass q = *r.p;
      q.ctx = mine;
      q.quiet = true;
      q.units = r.units;
      mine->column_stats = r.stats;
      mine->domain_stratum_work = r.work;
      mine->rc = 0;
      if (visit_units(q, id, ix, r.cut[k], r.cut[k + 1], &t.cells, r.piece_met[k], unit, runs, r.done) != 0 ||
          mine->rc > RC_WARNING)
        r.failed[k] = 1;
    }
  });
  for (RoundLevel &r : levels) {
    std::vector<int32_t> &met = r.p->round_met;
    for (const std::vector<int32_t> &m : r.piece_met) met.insert(met.end(), m.begin(), m.end());
    bool ok = true;
    for (uint8_t f : r.failed) ok = ok && !f;
    if (ok) {
      r.p->round = 1;
      continue;
    }
    Pass q = *r.p;
    q.units = r.units;
    clear_visited(q, r.work, met);
    met.clear();
  }
}

// Calls unit for every unit of the whole sample (unit_crossing) that a
// level's pass visits, its cells of the level in crossing `id`.
// With the effect's units (strata or clusters): the units that hold the
// level, the step put on each (take_unit), unit(q, &index, u, freq, cells,
// slot) with its cell of the level at `slot` of `cells` when `cells` is
// given (read a batch at a time), else slot -1; with clusters the others of
// each stratum as runs(q, index, h, from, to) of ranks between them; the
// strata without the level are left to the final statistics (Pass::sparse).
// A sparse pass of the continuous columns over many units runs on the
// host's threads (visit_units_on_threads), q then a pass of a thread.  Else
// every unit of the walk, its whole cell read: unit(p, nullptr, -1, freq,
// nullptr, -1).  k: the categorical variable of the units' index, -1 for the
// continuous columns.  unit answers 0, a negative host status, or the return
// code after an error.
template <class UnitFn, class RunFn>
int32_t for_level_units(Pass &p, int32_t id, int32_t k, CellBatch *cells, UnitFn unit, RunFn runs) {
  ProcContext *ctx = p.ctx;
  int32_t end = 0, st = 0;
  double freq = 0;
  if (p.units && (p.cluster || p.strata)) {
    UnitIndex *ix = unit_index(p, id, k);
    if (ix->failure) return index_failure(p, *ix);
    std::vector<int32_t> met;  // strata of the units visited, in order (repeats allowed)
    // The strata the pass will change have their vectors before it starts
    // (the threads of a pass must not make any).
    // A visit made in a round of several levels' has its strata.
    const int32_t round = k < 0 ? p.round : 0;
    if (k < 0) p.round = 0;
    if (round == 1) met.swap(p.round_met);
    if (p.sparse && round != 1) claim_level_strata(p, *ix, p.l);
    const bool threads =
        round == 1 || (round == 0 && p.sparse && cells && k < 0 && visit_units_on_threads(p, id, *ix, met, unit, runs));
    if (!threads)
      st = visit_units(p, id, *ix, 0, ix->present[(size_t)p.l].size(), cells, met, unit, runs, ix->done);
    if (st == 0 && p.cluster && !p.strata && stratum_of_level(p, *ix, 0)) {
      int32_t &done = ix->done[0];
      if (ix->counted[0] > done) runs(p, *ix, 0, done, ix->counted[0]);
    }
    for (int32_t h : met) ix->done[(size_t)h] = 0;
    ix->done[0] = 0;
    if (st != 0) return st < 0 ? host_fail(ctx, st) : ctx->rc;
    // Without clusters a stratum without the level counts its rows only
    // when empty strata are kept.
    if (p.sparse && k < 0) p.absent_units = p.cluster || !p.drop_empty ? outside_of_level(p, *ix, met) : 0;
    return ctx->rc;
  }
  // The whole sample's units walked, each level's cell of one found in `id`.
  const int32_t whole = unit_crossing(p, k);
  memcpy(ctx->key_flags, p.walk_flags, (size_t)p.nkey);
  if ((st = engine_select(p.e, whole, ctx->key_flags, nullptr)) < 0) return host_fail(ctx, st);
  for (st = engine_walk(p.e, whole, 1, &end, ctx->cell_key, &freq); st >= 0 && !end;
       st = engine_walk(p.e, whole, 0, &end, ctx->cell_key, &freq)) {
    if (freq == 0) return data_error(ctx, 310);
    if ((st = engine_read(p.e, whole, ctx->cell_buffer)) < 0) break;
    if ((st = unit(p, nullptr, -1, freq, nullptr, -1)) != 0) {
      if (st > 0) return ctx->rc;
      break;
    }
    memcpy(ctx->key_flags, p.walk_flags, (size_t)p.nkey);
    if ((st = engine_select(p.e, whole, ctx->key_flags, nullptr)) < 0) break;
  }
  if (st < 0) return host_fail(ctx, st);
  return ctx->rc;
}

// The continuous columns' unit for for_level_units (counts: scratch of a
// walk without the units' index).
auto continuous_visit_unit(int32_t id, std::vector<double> &counts) {
  return [id, &counts](Pass &q, const UnitIndex *ix, int32_t u, double freq, CellBatch *batch, int32_t slot) {
    ProcContext *c = q.ctx;
    const int32_t V = c->continuous_count;
    if (ix)
      return continuous_unit(q, freq, ix->stratum[(size_t)u], &ix->counts[(size_t)u * (size_t)ix->count_width],
                             [&]() -> int32_t {
                               batch->take_into(slot, c);
                               return 1;
                             });
    for (int32_t v = 0; v < V; ++v) {
      counts[(size_t)(2 * v)] = cell_value(c, c->continuous_vars[v].slots, DODA_NOBS);
      counts[(size_t)(2 * v + 1)] = cell_value(c, c->continuous_vars[v].slots, DODA_NMISS);
    }
    return continuous_unit(q, freq, -1, counts.data(), [&]() -> int32_t {
      int32_t st = engine_select(q.e, id, c->key_flags, nullptr);
      if (st < 0) return st;
      st = engine_find(q.e, id, c->cell_key, q.nkey, nullptr);
      if (st == HOSTST_NO_CELL) return 0;
      if (st < 0 || (st = engine_read(q.e, id, c->cell_buffer)) < 0) {
        host_report_status(nullptr, st);
        return host_fail(c, st);
      }
      return 1;
    });
  };
}

// The continuous columns' PSUs outside the level for for_level_units.
auto continuous_visit_runs() {
  return [](Pass &q, const UnitIndex &, int32_t h, int32_t from, int32_t to) {
    DodaVector *base = stratum_vectors(q, h);
    for (int32_t v = 0; v < q.ctx->continuous_count; ++v) {
      copy_means(q, &base[v], v);
      zero_run(q, &base[v], COLKIND_CONTINUOUS, to - from);
    }
  };
}

}  // namespace

int32_t accumulate_continuous(Pass &p) {
  ProcContext *ctx = p.ctx;
  const int32_t id = ctx->domain_contxing[p.d]->crossing_id, V = ctx->continuous_count;
  std::vector<double> counts((size_t)(2 * V + 1));
  // The level's cells of the units, many at a time.
  UnitIndex *ix = p.units && (p.cluster || p.strata) ? unit_index(p, id, -1) : nullptr;
  const size_t present = ix && !ix->failure ? ix->present[(size_t)p.l].size() : 1;
  const PassReads in(p);
  CellBatch cells(ctx, id, (int32_t)std::min<size_t>(256, present), false, in.reads.flag);
  return for_level_units(p, id, -1, &cells, continuous_visit_unit(id, counts), continuous_visit_runs());
}

// The continuous visits of several levels' passes (each with its set-up
// done, waiting to finish) in one round on the host's threads; each pass
// then finds its visit made (Pass::round).  Every level reads its units'
// cells for the same statistics (level_reads depends on the design alone).
void continuous_round(int32_t id, std::vector<RoundLevel> &levels) {
  Pass &first = *levels[0].p;
  UnitIndex *ix = unit_index(first, id, -1);
  if (ix->failure) return;
  std::vector<double> counts((size_t)(2 * first.ctx->continuous_count + 1));
  auto unit = continuous_visit_unit(id, counts);
  auto runs = continuous_visit_runs();
  const LevelReads reads = level_reads(first);
  for (RoundLevel &r : levels) r.p->reads = &reads;
  visit_levels_on_threads(id, *ix, levels, unit, runs);
  for (RoundLevel &r : levels) r.p->reads = nullptr;
}

namespace {

// ---- Categorical accumulation ----
// Without clusters (the rows the units), the rows of a stratum that miss
// categorical variable k and that a level counts as units of the value 0
// (estimate/level_units.h): those outside the level.  From the rows of the
// stratum and of the level there, all and with k; the level's rows in the
// strata of its pass are read at once, from the effect's cells indexed by
// the units of k (whose visits meet them in the same order).
class RowsWithout {
 public:
  // Set up for level p.l's pass over the units of k: the return code.
  int32_t begin(Pass &p, int32_t k) {
    ProcContext *ctx = p.ctx;
    p_ = &p;
    const int32_t dom = ctx->domaxing[p.d]->crossing_id;
    std::vector<uint8_t> flags(p.walk_flags, p.walk_flags + p.nkey);
    for (int32_t m = 0; m < p.member_count; ++m) flags[(size_t)p.members[m].pos] = 1;
    int32_t st = 0;
    if (p.units && p.strata) {
      cells_ = unit_index(p, dom, k);
      if (cells_->failure) return index_failure(p, *cells_);
      const std::vector<int32_t> &places = cells_->places[(size_t)p.l];
      level_rows_.assign(places.size(), 0);
      if ((st = engine_select(p.e, dom, flags.data(), nullptr)) >= 0 && !places.empty())
        st = engine_read_cells_at(p.e, dom, places.data(), (int32_t)places.size(), nullptr, 0, 0, level_rows_.data());
    } else {
      // The whole sample, one unit.
      st = engine_select(p.e, dom, flags.data(), nullptr);
      if (st >= 0) st = find(dom, p.rec->level_key, &level_rows_one_);
      std::vector<uint8_t> none((size_t)p.nkey, 0);
      if (st >= 0 && (st = engine_select(p.e, ctx->catexing->crossing_id, none.data(), nullptr)) >= 0)
        st = find(ctx->catexing->crossing_id, p.rec->level_key, &rows_one_);
    }
    return st < 0 ? host_fail(ctx, st) : ctx->rc;
  }
  // Of unit u of k's index (-1: the whole sample) in stratum vector h, of
  // rows_with rows with k, level_rows_with of the level's.
  double of_unit(int32_t u, int32_t h, double rows_with, double level_rows_with) {
    double rows = rows_one_, level_rows = level_rows_one_;
    if (cells_) {
      const std::vector<int32_t> &present = cells_->present[(size_t)p_->l];
      while (at_ < present.size() && present[at_] < u) ++at_;
      level_rows = at_ < present.size() && present[at_] == u ? level_rows_[at_] : 0;
      rows = p_->ctx->stratum_obs_counts[h];
    }
    return orv_level_units::rows_of_level(sub(rows, rows_with), sub(level_rows, level_rows_with));
  }

 private:
  int32_t find(int32_t id, int32_t *key, double *freq) {
    const int32_t st = engine_find(p_->e, id, key, p_->nkey, freq);
    if (st == HOSTST_NO_CELL) *freq = 0;
    return st == HOSTST_NO_CELL ? 0 : st;
  }
  Pass *p_ = nullptr;
  const UnitIndex *cells_ = nullptr;  // the effect's cells by unit of k and level
  std::vector<double> level_rows_;    // the level's rows in each unit of cells_->present[l]
  size_t at_ = 0;                     // where the visits are among them
  double rows_one_ = 0, level_rows_one_ = 0;
};

// One unit of the walk for categorical variable k (freq: its rows; h: its
// stratum vector, or -1 to look it up from the cell key; counts: N and NMISS
// of the variable in its cell): 0, a negative host status, or the return code
// after an error.
int32_t level_unit(Pass &p, int32_t k, int32_t id, double freq, int32_t h, const double *counts, int32_t u,
                   RowsWithout *without) {
  ProcContext *ctx = p.ctx;
  const int32_t V0 = ctx->continuous_count;
  CategoricalVar &cv = ctx->categorical_vars[k];
  ClassVarEntry *ce = &ctx->class_vars[cv.class_index];
  const DodaSlotTable *t = cv.slots;
  const int32_t pos = cat_crossing(p, k)->key_position[cv.class_index] - 1;
  const bool member = member_of_effect(p, k) >= 0;
  double &units = ctx->unit_counts[V0 + k];
  const double rows_with = freq;  // the unit's rows with a value of the variable
  int32_t st;
  if (rows_weighted(ctx))
    freq = ctx->cell_weight_n;
  else
    ctx->cell_weight_n = freq;
  units = p.cluster ? (ctx->missing_as_level ? add(counts[0], counts[1]) : counts[0]) : freq;
  if (rows_weighted(ctx) && ctx->cell_weight_n == 0) return 0;
  {
    DodaVector *base = nullptr;
    if (h >= 0)
      base = stratum_vectors(p, h);
    else if (target_vectors(p, &h, &base) > RC_WARNING)
      return ctx->rc;
    const double f = stratum_fraction(ctx, h);
    for (int32_t i = 0; i < cv.level_count; ++i) base[cv.first_column + i].slot[DODA_FRACTION] = f;
    int32_t where = membership(p);
    if (where == 1) {
      if (cv.level_count > 0) base[cv.first_column].slot[DODA_DOMAIN_NOBS] = 0;
      return 0;
    }
    bool found = false;
    double level_rows_with = 0;  // the level's rows in the unit with a value of the variable
    if (where == 0) {
      if ((st = engine_select(p.e, id, ctx->key_flags, nullptr)) < 0) return st;
      st = engine_find(p.e, id, ctx->cell_key, p.nkey, &level_rows_with);
      if (st == 0)
        found = true;
      else if (st != HOSTST_NO_CELL) {
        host_report_status(nullptr, st);
        return host_fail(ctx, st);
      }
    }
    if (!found) {
      for (int32_t i = 0; i < cv.level_count; ++i) {
        DodaVector *Vv = &base[cv.first_column + i];
        copy_means(p, Vv, cv.first_column + i);
        Vv->slot[DODA_CELL_NOBS] = units;
        if (p.cluster) {
          zero_psu(p, Vv, COLKIND_LEVEL);
        } else {
          Vv->slot[DODA_DOMAIN_NOBS] = 0;
        }
      }
      return 0;
    }
    if ((st = engine_read(p.e, id, ctx->cell_buffer)) < 0) return st;
    if (without) units = add(units, without->of_unit(u, h, rows_with, level_rows_with));
    // The unit's sum of weights and of squared weights, these times 2^2b (b
    // the power of 2 of the engine's squares of the weights, for weights so
    // small that their squares would underflow; 0 else).
    double q, u;
    const int32_t b = !rows_weighted(ctx) ? 0
                      : ctx->missing_as_level ? cell_weights_scale(ctx)
                                              : cell_weight_scale(ctx, t);
    if (ctx->missing_as_level) {
      if (!rows_weighted(ctx)) ctx->cell_weight_sq_sum = ctx->cell_weight_sum;
      q = cell_weight_squares_at_scale(ctx);
      u = ctx->cell_weight_sum;
    } else {
      q = cell_sum_at_scale(ctx, t, DODA_SUMSQWGT_AT_SCALE);
      u = cell_value(ctx, t, DODA_SUMWGT);
    }
    // Their low parts beyond their rounded values (0 under MISSING).
    const double u_lo = weight_sum_low(ctx, t), q_lo = weight_squares_low(ctx, t);
    double e = miss(u) ? 0
               : ctx->missing_as_level ? add(cell_value(ctx, t, DODA_NOBS), cell_value(ctx, t, DODA_NMISS))
                                       : cell_value(ctx, t, DODA_NOBS);
    if (e != 0) {
      ctx->key_flags[pos] = 1;
      if ((st = engine_select(p.e, id, ctx->key_flags, nullptr)) < 0) return st;
      for (int32_t i = 1; i <= cv.level_count; ++i) {
        const int32_t j = cv.first_column + i - 1;
        DodaVector *Vv = &base[j];
        double *s = Vv->slot;
        ctx->missing_level_column = level_is_missing(ce, i);
        s[DODA_CELL_NOBS] = units;
        if (member && i != p.rec->level_key[pos]) continue;
        ctx->cell_key[pos] = i;
        st = engine_find(p.e, id, ctx->cell_key, p.nkey, nullptr);
        bool absent = st == HOSTST_NO_CELL;
        if (st < 0 && !absent) {
          host_report_status(nullptr, st);
          return host_fail(ctx, st);
        }
        if (!absent) {
          if ((st = engine_read(p.e, id, ctx->cell_buffer)) < 0) {
            host_report_status(nullptr, st);
            return host_fail(ctx, st);
          }
          absent = miss(ctx->cell_weight_sum);
        }
        double g, S = 0;  // the level's weight in the unit, its squares' sum at 2^2b
        double g_lo = 0, S_lo = 0, nl = 0;  // their low parts; the level's rows in the unit
        if (absent) {
          if (p.cluster) s[DODA_NCLU] = add(s[DODA_NCLU], 1);
          copy_means(p, Vv, j);
          upd(p, DODA_SUMWGT, u, Vv, COLKIND_LEVEL);
          s[DODA_DOMAIN_ZERO_UNITS] = add(s[DODA_DOMAIN_ZERO_UNITS], e);
          g = 0;
          ctx->cell_weight_sum = ctx->cell_weight_sq_sum = 0;
        } else {
          if (!ctx->missing_as_level) {
            ctx->cell_weight_sum = cell_value(ctx, t, DODA_SUMWGT);
            ctx->cell_weight_sq_sum = cell_value(ctx, t, DODA_SUMSQWGT);
            S = cell_sum_at_scale(ctx, t, DODA_SUMSQWGT_AT_SCALE);
          } else if (!rows_weighted(ctx)) {
            ctx->cell_weight_sq_sum = S = ctx->cell_weight_sum;
          } else {
            S = cell_weight_squares_at_scale(ctx);
          }
          level_cell_counts(p, Vv, t, j, u, units);
          if (ctx->rc > RC_WARNING) {
            host_issue_message(625, 353);
            return ctx->rc;
          }
          g = ctx->missing_as_level ? ctx->cell_weight_sum : cell_value(ctx, t, DODA_SUMWGT);
          g_lo = weight_sum_low(ctx, t);
          S_lo = weight_squares_low(ctx, t);
          nl = cell_value(ctx, t, DODA_NOBS);
          if (!p.cluster) {
            // (The total's unit values at 2^kt: the weights at 2^b, then at
            // 2^(kt - b).)
            const int32_t to_total = 2 * (scale_slot(s[DODA_VARSUM_SCALE]) - b);
            const double gb = at_scale(g, b);
            s[DODA_SSOFCLUS] = at_scale(sub(S, dvd(mul(gb, gb), s[DODA_CELL_NOBS])), to_total);
            s[DODA_SS_NOISE] = terms_noise(at_scale(fabs(S) + gb * gb / s[DODA_CELL_NOBS], to_total));
          }
        }
        const TwiceDouble pd{s[DODA_LINDEV], s[DODA_LINDEV_LO]};
        if (p.cluster && !ctx->missing_as_level && !absent && !miss(g) && !miss(u) && !miss(pd.hi) &&
            !miss(pd.lo) && level_numerator_cancels(g, u, pd.hi)) {
          // g - p u to twice the precision where it cancels (as the whole
          // sample's units, psu_moments): a unit whose share of the level
          // lies near p keeps its digits; it carries the rounding of
          // (1 - p) g and p (u - g).
          const TwiceDouble gd = weight_sum_twice(g, g_lo), ud = weight_sum_twice(u, u_lo);
          const double one_minus_p = twice_difference(1, 0, pd.hi, pd.lo);
          add_unit_noise(s, {.y = g, .x_terms = fabs(one_minus_p * g) + fabs(pd.hi * twice_subtract(ud, gd).hi)});
          psu_update(p, Vv, COLKIND_LEVEL, at_scale(g, scale_slot(s[DODA_VARSUM_SCALE])), 0,
                     level_unit_numerator(gd, ud, pd));
        } else if (p.cluster) {
          // (A PSU without the level adds -p u / W, no difference of sums.)
          if (!absent) add_unit_noise(s, {.y = g, .w = u, .x_terms = fabs(g)});
          psu_update(p, Vv, COLKIND_LEVEL, at_scale(g, scale_slot(s[DODA_VARSUM_SCALE])), u, g);
        } else {
          // The mean's unit values (of no unit of weight), from the weights
          // at 2^b, held at 2^kz.
          const int32_t kz = scale_slot(s[DODA_VAR_SCALE]);
          const double pr = s[DODA_LINMEAN], W = at_scale(s[DODA_DENOMWGT], b), n = s[DODA_CELL_NOBS];
          // The level's rows, the others of the DOMAIN level and the units
          // outside it (of value 0) from terms of one sign, p and 1 - p to
          // twice the precision (level_rows_of_unit).
          LevelUnitRows r;
          r.nl = absent ? 0 : nl;
          r.wl = weight_sum_twice(at_scale(g, b), at_scale(g_lo, b));
          r.sl = weight_sum_twice(S, S_lo);
          if (level_rows_of_unit(ctx, s, &r,
                                 LevelStratumUnits{n, e, {at_scale(u, b), at_scale(u_lo, b)}, {q, q_lo}, W, kz})) {
            if (!absent) {
              const int32_t to_total = 2 * (scale_slot(s[DODA_VARSUM_SCALE]) - b);
              double terms = 0;
              const double ss = level_total_rows_ss(r, &terms);
              s[DODA_SSOFCLUS] = at_scale(ss, to_total);
              s[DODA_SS_NOISE] = terms_noise(at_scale(terms, to_total));
            }
            continue;
          }
          const double zm = dvd(sub(at_scale(g, b), mul(at_scale(u, b), pr)), mul(W, n));
          s[DODA_ZMEAN] = at_scale(zm, kz);
          const double num = add(mul(sub(1, mul(2, pr)), S), mul(mul(pr, pr), q));
          s[DODA_ZSS] = at_scale(add(mul(-n, mul(zm, zm)), dvd(num, mul(W, W))), 2 * kz);
          s[DODA_ZSS_NOISE] =
              terms_noise(at_scale(fabs(n * zm * zm) + (fabs((1 - 2 * pr) * S) + fabs(pr * pr * q)) / (W * W), 2 * kz));
        }
      }
      ctx->missing_level_column = 0;
    } else if (!ctx->missing_as_level && ctx->nomcar && p.cluster) {
      for (int32_t i = 0; i < cv.level_count; ++i) {
        const int32_t j = cv.first_column + i;
        DodaVector *Vv = &base[j];
        double *s = Vv->slot;
        s[DODA_NUNITS_ALL] += 1;
        copy_means(p, Vv, j);
        s[DODA_CELL_NOBS] = units;
        s[DODA_ZVALUE] = 0;
        upd(p, DODA_ZSS, 0, Vv, COLKIND_LEVEL);
        upd(p, DODA_ZMEAN, s[DODA_ZVALUE], Vv, COLKIND_LEVEL);
        upd(p, DODA_SSOFCLUS, 0, Vv, COLKIND_LEVEL);
        upd(p, DODA_MPSUSUM, 0, Vv, COLKIND_LEVEL);
      }
    }
  }
  return 0;
}

// With clusters, the PSUs without a row having categorical variable k, which
// its units' index leaves out: in each stratum of the level's units, those
// the level counts join the level columns as PSUs of the value 0
// (UnitsWithout).
int32_t psus_without_variable(Pass &p, int32_t k, int32_t id) {
  ProcContext *ctx = p.ctx;
  const CategoricalVar &cv = ctx->categorical_vars[k];
  if (!p.cluster || !p.units || ctx->nomcar || ctx->missing_as_level || cv.levelless_obs == 0) return ctx->rc;
  const UnitsWithout &w = units_without(p, k);
  if (w.failure) return ctx->rc = int_max(ctx->rc, w.failure);
  const UnitIndex *ix = unit_index(p, id, k);
  if (ix->failure) return index_failure(p, *ix);
  std::vector<int32_t> strata;
  for (int32_t u : ix->present[(size_t)p.l])
    if (ix->rank[(size_t)u] >= 0) strata.push_back(ix->stratum[(size_t)u]);
  std::sort(strata.begin(), strata.end());
  strata.erase(std::unique(strata.begin(), strata.end()), strata.end());
  for (int32_t h : strata) {
    const double n = w.level_units(p.l, h);
    if (!(n > 0)) continue;
    DodaVector *base = stratum_vectors(p, h);
    for (int32_t i = 0; i < cv.level_count; ++i) {
      DodaVector *Vv = &base[cv.first_column + i];
      copy_means(p, Vv, cv.first_column + i);
      zero_run(p, Vv, COLKIND_LEVEL, (int64_t)n);
    }
  }
  return ctx->rc;
}

}  // namespace

int32_t accumulate_levels(Pass &p) {
  ProcContext *ctx = p.ctx;
  const PassReads in(p);
  for (int32_t k = 0; k < ctx->categorical_count; ++k) {
    CategoricalVar &cv = ctx->categorical_vars[k];
    CrossingDesc *X = cat_crossing(p, k);
    const int32_t id = X->crossing_id, pos = X->key_position[cv.class_index] - 1;
    if (p.cluster && p.units && !p.sparse) {
      // Every stratum with a counted PSU has the fraction of its strata (a
      // sparse pass sets it in the strata it visits, the only ones read).
      const UnitIndex *ix = unit_index(p, id, k);
      if (ix->failure) return index_failure(p, *ix);
      for (size_t h = 0; h < ix->first.size(); ++h) {
        if (ix->first[h] < 0) continue;
        DodaVector *base = stratum_vectors(p, (int32_t)h);
        for (int32_t i = 0; i < cv.level_count; ++i)
          base[cv.first_column + i].slot[DODA_FRACTION] = stratum_fraction(ctx, (int32_t)h);
      }
    }
    RowsWithout without;
    RowsWithout *rows = nullptr;
    if (!p.cluster && !ctx->nomcar && !ctx->missing_as_level && cv.levelless_obs != 0) {
      if (without.begin(p, k) > RC_WARNING) return ctx->rc;
      rows = &without;
    }
    int32_t rc = for_level_units(
        p, id, k, nullptr,
        [&](Pass &, const UnitIndex *ix, int32_t u, double freq, CellBatch *, int32_t) {
          double counts[2];
          if (!ix) {
            counts[0] = cell_value(ctx, cv.slots, DODA_NOBS);
            counts[1] = cell_value(ctx, cv.slots, DODA_NMISS);
          }
          int32_t st = ix ? level_unit(p, k, id, freq, ix->stratum[(size_t)u], &ix->counts[(size_t)u * 2], u, rows)
                          : level_unit(p, k, id, freq, -1, counts, -1, rows);
          ctx->cell_key[pos] = 0;
          return st;
        },
        [&](Pass &, const UnitIndex &ix, int32_t h, int32_t from, int32_t to) {
          // PSUs outside the level: zeros in every level column.
          DodaVector *base = stratum_vectors(p, h);
          const double units = ix.units[(size_t)ix.by_rank[(size_t)h][(size_t)to - 1]];
          for (int32_t i = 0; i < cv.level_count; ++i) {
            DodaVector *Vv = &base[cv.first_column + i];
            copy_means(p, Vv, cv.first_column + i);
            Vv->slot[DODA_CELL_NOBS] = units;
            zero_run(p, Vv, COLKIND_LEVEL, to - from);
          }
        });
    ctx->missing_level_column = 0;
    if (rc > RC_WARNING) return rc;
    if ((rc = psus_without_variable(p, k, id)) > RC_WARNING) return rc;
  }
  return ctx->rc;
}

namespace {

// The cell counts of one unit's cell of the level under `codes` (the
// evaluation list, or those of it that act here: LevelReads::counting).
void domain_cell_counts(ProcContext *ctx, DodaVector *v, const DodaSlotTable *t, int32_t column, double a, double b,
                        const int32_t *codes, int32_t count) {
  const bool level = column >= ctx->continuous_count;
  const int32_t kind = level ? COLKIND_LEVEL : COLKIND_CONTINUOUS;
  const bool cluster = clustered(ctx);
  const int32_t mode = cluster ? 1 : 0, flag = ctx->nomcar;
  double cnt = cluster ? cell_value(ctx, t, DODA_NOBS) : b;
  double m = cell_value(ctx, t, DODA_NMISS);
  if (miss(cnt) || miss(m)) {
    data_error(ctx, 340);
    return;
  }
  if (ctx->missing_level_column) {
    cnt = m;
    m = 0;
  }
  const DodaVector *whole = &ctx->column_stats[column];
  if (cnt == 0) {
    if (m == 0) return;
    if (!level) {
      if (whole->slot[DODA_DENOMWGT] == 0) {
        static const int32_t codes[] = {DODA_SUM, DODA_VAR, DODA_VARSUM, DODA_MIN, DODA_MAX, DODA_SUMWGT, DODA_DF};
        for (int32_t c : codes) update_statistic_by_code(c, MS(), v, kind, mode, flag);
      }
      update_statistic_by_code(DODA_NMISS, m, v, kind, mode, flag);
      return;
    }
  }
  auto rule = [&](int32_t code, double x) { update_statistic_by_code(code, x, v, kind, mode, flag); };
  double *s = v->slot;
  // The rules that add their input, at once when the slot, the input and
  // their sum are ordinary numbers (what the rule itself does first).
  auto sum = [&](int32_t code, double x) {
    if (!add_ordinary(&v->slot[code], x)) rule(code, x);
  };
  for (int32_t i = 0; i < count; ++i) {
    const int32_t code = codes[i];
    switch (code) {
      case DODA_NOBS: sum(code, cnt); break;
      case DODA_NMISS: sum(code, cell_value(ctx, t, code)); break;
      // The rules of the extremes, the range and the PSU counts, taken at
      // once (none of them marks an overflow).
      case DODA_MIN:
      case DODA_MAX:
        if (level)
          rule(code, cell_value(ctx, t, code));
        else
          combine_extreme(code, cell_value(ctx, t, code), code, v);
        break;
      // No rule of these in a domain pass: the read only, for the overflow
      // marks it leaves.
      case DODA_SUMSQWGT_X2:
      case DODA_CSS: (void)cell_value(ctx, t, code); break;
      case DODA_RANGE:
        if (level)
          rule(code, 0);
        else
          s[code] = miss(s[DODA_MAX]) || miss(s[DODA_MIN]) ? MS() : s[DODA_MAX] - s[DODA_MIN];
        break;
      case DODA_SUMWGT: sum(code, level ? a : cell_value(ctx, t, DODA_SUMWGT)); break;
      case DODA_SUM:
        sum(code, !level                   ? cell_value(ctx, t, DODA_SUM)
                  : ctx->missing_as_level ? ctx->cell_weight_sum
                                          : cell_value(ctx, t, DODA_SUMWGT));
        break;
      case DODA_NCLU:
        if (miss(s[code]))
          s[code] = MS();
        else
          s[code] = s[code] + (cnt == 0 ? 0 : 1);
        break;
      case DODA_DOMAIN_NCLU:
        if (miss(s[code]))
          s[code] = MS();
        else
          missing_aware_add(&s[code], cnt == 0 ? 0 : 1);
        break;
      case DODA_LINMEAN: copy_linearization_means(v, whole); break;
      case DODA_DENOMWGT: v->slot[code] = whole->slot[code]; break;
      case DODA_DOMAIN_NOBS:
        sum(code, ctx->missing_level_column ? cell_value(ctx, t, DODA_NMISS) : cell_value(ctx, t, DODA_NOBS));
        break;
      default: break;
    }
  }
}

}  // namespace

}  // namespace orv_domain

extern "C" {

void accumulate_domain_cell_counts(ProcContext *ctx, DodaVector *v, const DodaSlotTable *t, int32_t column, double a,
                                   double b) {
  orv_domain::domain_cell_counts(ctx, v, t, column, a, b, ctx->eval_doda_codes, ctx->eval_doda_count);
}

}  // extern "C"
