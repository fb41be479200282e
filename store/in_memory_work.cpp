// The in-memory pass's dimensions (setup) and the work arrays of the whole
// sample and of each DOMAIN level (allocate), with their RATIO pairs.
#include <float.h>

#include "store/in_memory_pass.h"

namespace orv_inmem {

namespace {

// The rows of kind k's arrays in the set: its continuous variables or its
// categorical levels, where it sums that kind (its stratum sums are there).
size_t z_rows(const Pass &p, const Set &t, int32_t k) {
  // Whether a kind is summed is read from its stratum sums, so allocate must have filled t.z
  // before this is asked; until then a kind counts no rows.
  if (!t.z[k].h_sum) return 0;
  return (size_t)(k == kZLevel || k == kZLevelTotal ? p.LA : p.V);
}

}  // namespace

// Each summed kind takes one block of sums and an equal block of low parts, hence the factor 2.
// With V = 3, U = 10 and only the mean and total kinds summed, that is 2 * (2 * 3 * 10) = 120
// doubles.
size_t psu_doubles(const Pass &p, const Set &t) {
  if (!p.clusters) return 0;
  size_t n = 0;
  for (int32_t k = 0; k < kZKinds; ++k) n += 2 * z_rows(p, t, k) * (size_t)p.U;
  return n;
}

// Carves room up in the same kind order and sizes as psu_doubles, so room must hold at least that
// many doubles. Only pointers are set, in both t.z and the work struct; the contents are not
// cleared. A null room detaches the sums of every kind.
void attach_psu_sums(const Pass &p, Set &t, double *room) {
  InMemoryWork *w = t.w;
  double **psu[kZKinds] = {&w->mean_z_psu, &w->total_z_psu, &w->log_z_psu, &w->level_z_psu, &w->level_total_z_psu};
  for (int32_t k = 0; k < kZKinds; ++k) {
    ZArrays &z = t.z[k];
    const size_t n = p.clusters ? z_rows(p, t, k) * (size_t)p.U : 0;
    z.psu = room && n > 0 ? room : nullptr;
    z.psu_lo = room && n > 0 ? room + n : nullptr;
    *psu[k] = z.psu;
    // With 30 doubles per block, the first kind has its sums at 0 and low parts at 30, and the
    // next summed kind starts at 60. A kind without rows takes no room.
    if (room) room += 2 * n;
  }
  w->mean_z_psu_lo = t.z[kZMean].psu_lo;
}

// When this is false, allocate leaves a clustered level without PSU sums, and they have to be
// attached before they are used.
bool levels_keep_psu_sums(const Pass &p) { return p.ps && p.ctx->domain_cov_requested; }

// Serves the whole sample's pairs and the levels' copies alike. The counters and pointers are
// reset first, so a failed allocation leaves nulls rather than stale pointers behind. What the
// pair describes (kinds, columns, variables, levels) is left as the caller set it.
bool allocate_pair(Pass &p, RatioPair *r, PairSums &sums) {
  r->var_acc = r->nobs = r->wgt_sum = r->num_sum = r->den_sum = 0;
  r->psu_total = r->domain_units = 0;
  r->z_psu = r->z_h = r->zss_h = r->units_h = r->domain_units_h = nullptr;
  r->psu_seen = nullptr;
  const size_t H = (size_t)p.H, U = (size_t)p.U, P = (size_t)p.P;
  if (p.clusters) {
    if (!(r->z_psu = p.doubles(U))) return false;
    // One flag per PSU: a PSU lies in one stratum.
    if (!(r->psu_seen = static_cast<int32_t **>(p.alloc(sizeof(int32_t *))))) return false;
    if (!(r->psu_seen[0] = static_cast<int32_t *>(p.alloc(sizeof(int32_t) * U)))) return false;
  }
  if (!(r->z_h = p.doubles(H)) || !(r->zss_h = p.doubles(H)) || !(r->units_h = p.doubles(H)) ||
      !(r->domain_units_h = p.doubles(H)))
    return false;
  // setup turns ratios on for post-stratification or for ratio_in_memory; these accumulators are
  // needed only when the former alone brought the pairs in.
  if (p.ps && !p.ctx->ratio_in_memory) {
    sums.ps.assign(P, PairPostSums{});
    sums.ps_out.assign(P, TwiceDouble{});
  }
  sums.h_lo.assign(H, 0);
  if (p.clusters) {
    sums.psu_lo.assign(U, 0);
  } else {
    // Without clusters there are no sums per PSU, so a shift and a count per stratum take their
    // place; allocate makes the same choice for the ZArrays.
    sums.h_shift.assign(H, 0);
    sums.h_count.assign(H, 0);
  }
  return true;
}

// Needs the dimensions from setup. Returns false at the first allocation that fails, without
// releasing what was already taken. A non-null first is a level's set whose PSU flags this level
// shares.
bool allocate(Pass &p, Set &t, const Set *first) {
  ProcContext *ctx = p.ctx;
  // Pointers for parts not requested are never assigned below, yet t.z copies them, so this block
  // has to start zeroed.
  if (!(t.w = static_cast<InMemoryWork *>(p.alloc(sizeof(InMemoryWork))))) return false;
  InMemoryWork *w = t.w;
  // Widened before multiplying: 50,000 variables by 50,000 strata is 2.5e9 cells, beyond an
  // int32_t.
  const size_t V = (size_t)p.V, K = (size_t)p.K, H = (size_t)p.H, U = (size_t)p.U, P = (size_t)p.P,
               LA = (size_t)p.LA;
  const bool level = t.level != nullptr;
  if (V > 0) {
    if (!(w->cont_mean = p.doubles(V)) || !(w->cont_mean_lo = p.doubles(V)) || !(w->cont_sum = p.doubles(V)) ||
        !(w->cont_sumwgt = p.doubles(V)))
      return false;
    if (p.geo && (!(w->cont_logmean = p.doubles(V)) || !(w->cont_logmean_lo = p.doubles(V)))) return false;
    t.cont.assign(V, ContSums{});
    // The centres of the logarithms: the target's mean from the engine's
    // pass, near its values whatever row comes first (a first value far
    // from the rest would leave the rest its logarithms' rounding); a
    // target without one takes its first value (pass one).
    for (size_t i = 0; p.geo && i < V; ++i) {
      const double m = p.vec(t, (int32_t)i)->slot[DODA_MEAN];
      // 0 marks a target without a centre: a special mean, or one not above 0, has no usable
      // logarithm.
      t.cont[i].centre = !special(m) && m > 0 ? m : 0;
    }
    if (level && (!(w->cont_largest = p.doubles(V)) ||
                  !(w->own_zscale = static_cast<int32_t *>(p.alloc(sizeof(int32_t) * 2 * V)))))
      return false;
    if (p.ps) {
      if (!(w->ps_sumwgt = p.doubles(V * P))) return false;
      if (!(w->ps_centres = static_cast<StoreCentres *>(p.alloc(sizeof(StoreCentres) * V * P)))) return false;
      t.post.assign(V * P, PostSums{});
      // These stratum arrays exist only with post-stratification, and their presence is what makes
      // the mean and total kinds count as summed later on.
      if (!(w->mean_z_h = p.doubles(V * H)) || !(w->mean_zss_h = p.doubles(V * H))) return false;
      if (!(w->total_z_h = p.doubles(V * H)) || !(w->total_zss_h = p.doubles(V * H))) return false;
    }
    if (p.geo) {
      if (!(w->log_z_h = p.doubles(V * H)) || !(w->log_zss_h = p.doubles(V * H))) return false;
    }
  }
  if (p.ps && (ctx->nomcar || level) && K > 0 && !(w->present_mean = p.doubles(K * P))) return false;
  if (p.ps && K > 0) {
    t.cat_held.assign(K, orv_level_units::LevelRowsHeld{});
    if (!(w->level_prop = p.doubles(LA)) || !(w->level_wgt = p.doubles(LA)) || !(w->cat_sumwgt = p.doubles(K)))
      return false;
    if (!(w->ps_level_prop = p.doubles(LA * P)) || !(w->ps_cat_sumwgt = p.doubles(K * P))) return false;
    if (!(w->level_z_h = p.doubles(LA * H)) || !(w->level_zss_h = p.doubles(LA * H))) return false;
    if (!(w->level_total_z_h = p.doubles(LA * H)) || !(w->level_total_zss_h = p.doubles(LA * H))) return false;
  }
  // The arrays of each kind of linearized value (ZArrays); their sums per
  // PSU apart (attach_psu_sums).
  t.z[kZMean] = ZArrays{nullptr, nullptr, w->mean_z_h, w->mean_zss_h, nullptr, nullptr, nullptr};
  t.z[kZTotal] = ZArrays{nullptr, nullptr, w->total_z_h, w->total_zss_h, nullptr, nullptr, nullptr};
  t.z[kZLog] = ZArrays{nullptr, nullptr, w->log_z_h, w->log_zss_h, nullptr, nullptr, nullptr};
  t.z[kZLevel] = ZArrays{nullptr, nullptr, w->level_z_h, w->level_zss_h, nullptr, nullptr, nullptr};
  t.z[kZLevelTotal] =
      ZArrays{nullptr, nullptr, w->level_total_z_h, w->level_total_zss_h, nullptr, nullptr, nullptr};
  // Runs after the t.z assignments because z_rows reads them; kinds left with null stratum sums
  // are skipped.
  for (int32_t k = 0; k < kZKinds; ++k) {
    ZArrays &z = t.z[k];
    const size_t rows = z_rows(p, t, k);
    if (rows == 0) continue;
    if (!(z.h_lo = p.doubles(rows * H))) return false;
    if (!p.clusters && (!(z.shift = p.doubles(rows * H)) || !(z.count = p.doubles(rows * H)))) return false;
  }
  w->mean_z_h_lo = t.z[kZMean].h_lo;
  // The whole sample's sums per PSU for the pass; a DOMAIN level's for its
  // batch of pass two.
  if (p.clusters && (!level || levels_keep_psu_sums(p))) {
    // One block holds the PSU sums of all kinds, sized and then divided by the same walk over t.z.
    double *room = p.doubles(psu_doubles(p, t));
    if (!room) return false;
    attach_psu_sums(p, t, room);
  }
  if (level) {
    if (V > 0 && !(t.units_h = p.doubles(V * H))) return false;
    if (K > 0 && !(t.cat_units_h = p.doubles(K * H))) return false;
    if (first) {
      // Both sets now point at the same bytes, so a flag set through one shows through the other;
      // owns_seen records that this set only borrows them.
      t.psu_seen = first->psu_seen;
      t.cat_psu_seen = first->cat_psu_seen;
      t.owns_seen = false;
    } else {
      if (p.clusters && V > 0 && !(t.psu_seen = static_cast<uint8_t *>(p.alloc(V * U)))) return false;
      if (p.clusters && K > 0 && !(t.cat_psu_seen = static_cast<uint8_t *>(p.alloc(K * U)))) return false;
    }
    // The level gets aliases of the set's arrays, not copies.
    t.level->inmem = w;
    t.level->units_h = t.units_h;
    t.level->cat_units_h = t.cat_units_h;
    t.level->psu_seen = t.psu_seen;
    t.level->cat_psu_seen = t.cat_psu_seen;
  } else if (p.clusters) {
    if (V > 0 && !(t.psu_seen = static_cast<uint8_t *>(p.alloc(V * U)))) return false;
    if (K > 0 && !(t.cat_psu_seen = static_cast<uint8_t *>(p.alloc(K * U)))) return false;
  }
  // The slots that the finalisation builds as sums.
  for (int32_t j = 0; j < ctx->column_count; ++j) {
    double *v = p.vec(t, j)->slot;
    if (p.ps) v[DODA_VAR] = v[DODA_VARSUM] = 0;
    if (p.geo && j < p.V) v[DODA_GMSTDERR] = 0;
  }
  if (p.ratios) {
    // Sized for all statements at once, before references to its elements are handed to
    // allocate_pair.
    t.pairs.resize((size_t)p.pair_base.back());
    if (!level) {
      for (int32_t i = 0; i < ctx->ratio_count; ++i) {
        RatioStatement &st = ctx->ratio_statements[i];
        for (int32_t k = 0; k < st.pair_count; ++k)
          if (!allocate_pair(p, &st.pairs[k], t.pairs[(size_t)(p.pair_base[(size_t)i] + k)])) return false;
      }
    } else if (t.level->ratio_pairs) {
      for (int32_t i = 0; i < ctx->ratio_count; ++i) {
        RatioStatement &st = ctx->ratio_statements[i];
        RatioPair *copies = t.level->ratio_pairs[i];
        // A statement without copies for this level is passed over, and its entries in t.pairs
        // stay as resize made them.
        for (int32_t k = 0; copies && k < st.pair_count; ++k) {
          RatioPair &c = copies[k];
          const RatioPair &o = st.pairs[k];
          c.num_kind = o.num_kind;
          c.den_kind = o.den_kind;
          c.num_column = o.num_column;
          c.den_column = o.den_column;
          c.num_var = o.num_var;
          c.num_level = o.num_level;
          c.den_var = o.den_var;
          c.den_level = o.den_level;
          if (!allocate_pair(p, &c, t.pairs[(size_t)(p.pair_base[(size_t)i] + k)])) return false;
        }
      }
    }
  }
  return true;
}

// Must run before allocate, which takes every dimension from here.
bool setup(Pass &p) {
  ProcContext *ctx = p.ctx;
  InMemoryStore *s = p.s;
  p.V = ctx->continuous_count;
  p.K = ctx->categorical_count;
  p.ps = ctx->poststrata_opts != 0;
  p.geo = ctx->geometric_requested != 0;
  p.ratios = ctx->ratio_count > 0 && (p.ps || ctx->ratio_in_memory);
  // An unstratified sample is treated as one stratum, so H is never 0 and p.strata tells the two
  // cases apart.
  p.H = ctx->stratum_count > 1 ? ctx->stratum_count : 1;
  p.U = s->cluster_levels;
  p.strata = ctx->stratum_count > 0;
  // U may be set while this is false, so code must test p.clusters and not U.
  p.clusters = ctx->psu_count > 0 && s->has_cluster && s->cluster_levels > 0;
  p.P = s->poststratum_levels;
  p.s->held_weight_scale = 0;
  if (p.ps && s->control_totals) {
    // The controls' total, 2^e at most: each below 2^(em + 1), P of them.
    double largest = 0;
    for (int32_t q = 0; q < p.P; ++q)
      if (!special(s->control_totals[q]) && fabs(s->control_totals[q]) > largest) largest = fabs(s->control_totals[q]);
    // Zero has no binary exponent, and an infinite control cannot be scaled; both leave the scale
    // at 0.
    if (largest > 0 && largest <= DBL_MAX) {
      // With a largest control of 1000 and P = 4, e = 9 + 1 + 2 = 12, and the total of at most
      // 4000 is below 2^12 = 4096.
      const int32_t e = ilogb(largest) + 1 + (int32_t)ceil(log2((double)(p.P > 1 ? p.P : 1)));
      if (e > 256) p.s->held_weight_scale = -e;
    }
  }
  p.shift.assign((size_t)(p.V > 0 ? p.V : 1), 0);
  for (int32_t i = 0; i < p.V; ++i) {
    const double k = ctx->column_stats[i].slot[DODA_SHIFT];
    p.shift[(size_t)i] = special(k) ? 0 : k;
  }
  // One entry more than there are statements, so back() is the number of pairs, 0 without ratios.
  // Pair counts 2 and 3 give 0, 2, 5, and pair 2 of statement 1 is at index 4.
  p.pair_base.assign((size_t)(ctx->ratio_count > 0 ? ctx->ratio_count : 0) + 1, 0);
  for (int32_t i = 0; i < ctx->ratio_count; ++i)
    p.pair_base[(size_t)i + 1] = p.pair_base[(size_t)i] + ctx->ratio_statements[i].pair_count;
  p.lev_off.assign((size_t)(p.K > 0 ? p.K : 1), 0);
  p.LA = 0;
  for (int32_t k = 0; k < p.K; ++k) {
    // Variables with 3, 2 and 4 levels start at 0, 3 and 5, and LA ends at 9.
    p.lev_off[(size_t)k] = p.LA;
    p.LA += p.levels(k);
  }
  return true;
}

}  // namespace orv_inmem
