// Pass two of the in-memory estimation: each row's linearized values of the
// means, totals, mean logarithms, level proportions and RATIO pairs, summed
// per PSU or per stratum.
#include <float.h>
#include <math.h>
#include <string.h>

#include "estimate/level_units.h"
#include "frame/host_ranges.h"
#include "host/host_api.h"
#include "store/in_memory_pass.h"

namespace orv_inmem {

void add_z(Pass &p, const Set &t, ZKind kind, size_t row, int32_t h, int32_t u, TwiceDouble z) {
  if (special(z.hi) || special(z.lo)) return;
  if (const int32_t k = p.zscale_of(t.w, kind, row)) z = twice_ldexp(z, k);
  const ZArrays &a = t.z[kind];
  if (p.clusters) {
    if (a.psu && u >= 0 && u < p.U) {
      const size_t k = row * (size_t)p.U + (size_t)u;
      add_joined_to(a.psu[k], a.psu_lo[k], z);
    }
  } else {
    const size_t k = row * (size_t)p.H + (size_t)h;
    add_shifted(a.h_sum[k], a.h_ss[k], a.shift[k], a.h_lo[k], a.count[k], z);
  }
}

// Whether the set's sum and mean of continuous variable i are numbers.
bool has_moments(const Set &t, int32_t i) { return !special(t.w->cont_sum[i]) && !special(t.w->cont_mean[i]); }

// Continuous variable i's values (linearize_variable), the set's sums of
// which take them: false for a set without a weight total of i, and for one
// whose sum or mean of i lies beyond the range of numbers unless the pass
// forms geometric means (values near 2^1020 keep their mean logarithm's).
bool linearizes(const Pass &p, const Set &t, int32_t i) {
  const double W = t.w->cont_sumwgt[i];
  if (special(W) || W <= 0) return false;
  return p.geo || has_moments(t, i);
}

// The linearized values of one row for continuous variable i.  With
// post-strata a row of the target (e = 1) has the mean's value a (y - the
// centre of its post-stratum) / W, any other row -a (its post-stratum's mean
// of e (y - the target's mean)) / W (StoreCentres), the centres to twice the
// precision; without, the mean logarithm's value is a (ln(y / c) - its mean)
// / W or 0 (c the target's centre, ContSums).
void linearize_variable(Pass &p, Set &t, const double *row, double a, int32_t h, int32_t u, int32_t s, double delta,
                        int32_t i) {
  if (!linearizes(p, t, i)) return;
  double y, q;
  if (!value_of(p, row, i, &y, &q)) return;
  InMemoryWork *w = t.w;
  const bool level = t.level != nullptr;
  const double W = w->cont_sumwgt[i];
  // A sum beyond the range of numbers (values near 2^1020) leaves the mean
  // and the total without variances, not the mean logarithm.
  const bool moments = has_moments(t, i);
  const bool e = q == 1 && delta != 0;
  const double g = p.geo && e ? log_ratio(y, t.cont[(size_t)i].centre) : 0;
  const TwiceDouble aW = twice_quotient(TwiceDouble{a, 0}, TwiceDouble{W, 0});
  if (e && p.clusters) t.cont[(size_t)i].held.add(u, p.ps ? s : -1);
  if (p.ps) {
    const StoreCentres &c = w->ps_centres[(size_t)i * (size_t)p.P + (size_t)s];
    const double K = p.shift[(size_t)i];
    if (moments) add_z(p, t, kZMean, (size_t)i, h, u, mean_value(c, e, y, K, aW));
    if (moments && (level || p.flagged(i)))
      add_z(p, t, kZTotal, (size_t)i, h, u,
            scaled(centred(y, K, e, c.total, c.total_lo, c.total_out, c.total_out_lo), TwiceDouble{a, 0}));
    if (p.geo) add_z(p, t, kZLog, (size_t)i, h, u, scaled(centred(g, 0, e, c.log, c.log_lo, c.log_out, c.log_out_lo), aW));
  } else if (p.geo) {
    const double gbar = w->cont_logmean[i];
    const TwiceDouble v = special(gbar) ? TwiceDouble{missing_std(), 0}
                          : e           ? twice_subtract(TwiceDouble{g, 0}, TwiceDouble{gbar, w->cont_logmean_lo[i]})
                                        : TwiceDouble{0, 0};
    add_z(p, t, kZLog, (size_t)i, h, u, scaled(v, aW));
  }
}

// The linearized values of one row for the set's continuous variables
// (linearize_variable) and, with post-strata, its categorical levels.
void linearize_continuous(Pass &p, Set &t, const double *row, double a, int32_t h, int32_t u, int32_t s, double delta) {
  InMemoryWork *w = t.w;
  const bool level = t.level != nullptr;
  for (int32_t i = 0; i < p.V; ++i) linearize_variable(p, t, row, a, h, u, s, delta, i);
  if (!p.ps) return;
  for (int32_t k = 0; k < p.K; ++k) {
    const int32_t l = (int32_t)row[p.s->categorical_vars.first_column + k];
    const bool flagged = p.cat_flagged(k);
    if (l < 0 && !flagged) continue;
    const double q = l >= 0 ? 1 : 0, qd = q * delta;
    const bool adjusted = level || flagged;
    const double W = w->cat_sumwgt[k];
    if (special(W) || W <= 0) continue;
    if (qd != 0 && p.clusters && (size_t)k < t.cat_held.size()) t.cat_held[(size_t)k].add(u, s);
    for (int32_t j = 0; j < p.levels(k); ++j) {
      if (!p.analysis_level(k, j)) continue;
      const size_t r = p.lrow(k, j);
      const double ps_ = Pass::at(w->ps_level_prop, r, (size_t)s, (size_t)p.P);
      if (special(ps_)) continue;
      double A = 0;
      if (adjusted) {
        const double pbar = w->present_mean ? Pass::at(w->present_mean, (size_t)k, (size_t)s, (size_t)p.P) : 0;
        const double phat = w->level_prop[r];
        if (special(pbar) || special(phat)) continue;
        A = (qd - pbar) * phat;
      }
      const double dv = qd * (l == j ? 1 : 0) - ps_;
      add_z(p, t, kZLevel, r, h, u, TwiceDouble{(dv - A) * a / W, 0});
      if (adjusted) add_z(p, t, kZLevelTotal, r, h, u, TwiceDouble{a * dv, 0});
    }
  }
}

// The linearized value of a RATIO pair for one row: a (e r - M) / X with r
// = (num - Kn - dy) - R (den - Kd - dx), its parts formed to their last
// digits, M the row's post-stratum's mean of e r (0 without post-strata)
// and X the target's sum of a den.
void linearize_pair(Pass &p, RatioPair *r, PairSums &c, const double *row, double a, int32_t h, int32_t u, int32_t s,
                    double delta) {
  if (!r->active || a <= 0 || special(c.R.hi)) return;
  const TwiceDouble M = c.ps.empty() ? TwiceDouble{0, 0} : c.ps_out[(size_t)s];
  if (special(M.hi)) return;
  double xn, xd, qn, qd;
  bool bad = false;
  if (!side_value(p, row, r->num_kind, r->num_column, r->num_var, r->num_level, &xn, &qn, &bad)) return;
  if (!side_value(p, row, r->den_kind, r->den_column, r->den_var, r->den_level, &xd, &qd, &bad)) return;
  TwiceDouble v{-M.hi, -M.lo};
  if (qn * qd == 1 && delta != 0) {
    if (special(c.dy.hi) || special(c.dx.hi)) return;
    double kn, kd;
    pair_shifts(p, r, &kn, &kd);
    const TwiceDouble dy = twice_subtract(at_power(two_sum(xn, -kn), -c.held), c.dy),
                      dx = twice_subtract(two_sum(xd, -kd), c.dx);
    v = twice_subtract(twice_subtract(dy, twice_product(c.R, dx)), M);
  }
  TwiceDouble z = scaled(v, twice_quotient(TwiceDouble{a, 0}, c.X));
  if (special(z.hi) || special(z.lo)) return;
  if (const int32_t k = Pass::pair_scale(c)) z = twice_ldexp(z, k);
  if (p.clusters) {
    if (u >= 0 && u < p.U) add_joined_to(r->z_psu[u], c.psu_lo[(size_t)u], z);
  } else {
    add_shifted(r->z_h[h], r->zss_h[h], c.h_shift[(size_t)h], c.h_lo[(size_t)h], c.h_count[(size_t)h], z);
  }
}

// The scales of the linearized values (Pass::zscale), from the whole
// sample's values: the largest magnitude m of a continuous variable's values
// and the weight total W of a variable (the post-stratified weights' total,
// which pass one left in the whole sample's vectors: the controls', whatever
// the size of the weights).  The mean's values are at most about m, the
// total's m W, a level total's W (a proportion's and a mean logarithm's need
// none).
void set_scales(Pass &p) {
  ProcContext *ctx = p.ctx;
  for (auto &z : p.zscale) z.assign((size_t)(p.V > p.LA ? p.V : p.LA), 0);
  auto exponent = [](double x) { return x > 0 && x <= DBL_MAX ? ilogb(x) : INT32_MIN / 2; };
  for (int32_t i = 0; i < p.V; ++i) {
    const double *v = ctx->column_stats[i].slot;
    double m = 0;
    for (double x : {v[DODA_MIN], v[DODA_MAX]})
      if (!special(x) && fabs(x) > m) m = fabs(x);
    if (!(m > 0)) continue;
    p.zscale[kZMean][(size_t)i] = variance_scale(exponent(m));
    if (exponent(v[DODA_SUMWGT]) > INT32_MIN / 2)
      p.zscale[kZTotal][(size_t)i] = variance_scale(exponent(m) + exponent(v[DODA_SUMWGT]));
  }
  for (int32_t k = 0; k < p.K; ++k)
    for (int32_t l = 0; l < p.levels(k); ++l) {
      const double W = ctx->column_stats[p.column(k, l)].slot[p.ps ? DODA_SUMWGT : DODA_DENOMWGT];
      if (exponent(W) > INT32_MIN / 2) p.zscale[kZLevelTotal][p.lrow(k, l)] = variance_scale(exponent(W));
    }
  // A DOMAIN level's continuous variables from its own values (the weights
  // are the whole sample's): its values far below or above the others'
  // keep their digits.  (The covariances' pass reads them as they were set.)
  for (const Set &t : p.sets) {
    InMemoryWork *w = t.w;
    if (!t.level || !w || !w->own_zscale || !w->cont_largest) continue;
    for (int32_t i = 0; i < p.V; ++i) {
      const double m = w->cont_largest[i], W = ctx->column_stats[i].slot[DODA_SUMWGT];
      const size_t r = (size_t)i;
      w->own_zscale[r] = m > 0 ? variance_scale(exponent(m)) : p.zscale[kZMean][r];
      w->own_zscale[(size_t)p.V + r] = m > 0 && exponent(W) > INT32_MIN / 2 ? variance_scale(exponent(m) + exponent(W))
                                                                             : p.zscale[kZTotal][r];
    }
  }
}

// The linearized values of one row (pass two) for the whole sample, or for
// level j of DOMAIN request d (delta: the row lies in it); the weight a and
// post-stratum ps read by the caller.
void linearize_row(Pass &p, Set &t, const double *row, double a, int32_t h, int32_t u, int32_t ps, double delta) {
  ProcContext *ctx = p.ctx;
  // (Without post-strata or geometric means the continuous variables have no values here.)
  if (p.ps || p.geo) linearize_continuous(p, t, row, a, h, u, ps, delta);
  if (!p.ratios) return;
  for (int32_t i = 0; i < ctx->ratio_count; ++i) {
    RatioPair *pairs = t.level ? (t.level->ratio_pairs ? t.level->ratio_pairs[i] : nullptr) : ctx->ratio_statements[i].pairs;
    for (int32_t m = 0; pairs && m < ctx->ratio_statements[i].pair_count; ++m)
      linearize_pair(p, &pairs[m], t.pairs[(size_t)(p.pair_base[(size_t)i] + m)], row, a, h, u, ps, delta);
  }
}

// A row's weight, post-stratum and design for pass two; false for a row
// that adds nothing, or (ctx->rc raised) one outside the post-strata.
bool pass_two_row(Pass &p, const double *row, double *a, int32_t *h, int32_t *u, int32_t *ps) {
  InMemoryStore *s = p.s;
  *a = p.row_weight(row);
  if (special(*a) || *a <= 0) return false;
  *ps = -1;
  if (p.ps) {
    *ps = (int32_t)row[s->poststrata_vars.first_column];
    if (*ps < 0 || *ps >= p.P) {
      host_issue_message(836, 2375, p.strata ? (int32_t)row[s->strata_vars.first_column] : 0,
                         p.clusters ? (int32_t)row[s->cluster_vars.first_column] : -1);
      p.ctx->rc = int_max(p.ctx->rc, RC_HOST_ERROR);
      return false;
    }
  }
  return design_of_row(p, row, h, u);
}

// Whether a kept row adds to pass two's sums: pass one placed it in its
// stratum, PSU and post-stratum, but keeps it whatever its weight.
bool adds(const RowDesign &g) { return !special(g.a) && g.a > 0; }

// The geometric means' values of the DOMAIN levels without clusters (no
// post-strata, no ratios): a stratum's sums of a level are kept about the
// first value added there, and every row of the request that reaches the
// variable adds one (0 outside the level).  A stratum whose first such row
// lies in the level is walked whole by that level, in row order; in any
// other the first value is 0, so its sums are the level's own values about
// 0 and its count that of the request's rows: the level adds its own rows
// to them alone.  Each stratum is walked by one level, so the levels cost
// the rows once and their strata each: one pass over the rows in row order
// (the strata's counts, the level of each one's first row, the walks), then
// each level's count of the request's rows in the strata it does not walk,
// then its own rows there, which add to that count one by one as they are
// taken from it (so that it is never 0: the shift stays 0).
void unclustered_levels(Pass &p) {
  ProcContext *ctx = p.ctx;
  const size_t H = (size_t)p.H, V = (size_t)p.V;
  auto reaches = [&](const RowBlock &b, size_t r, int32_t i) {
    double y, q;
    return adds(b.design(r)) && value_of(p, b.row(r), i, &y, &q);
  };
  for (int32_t d = 0; d < ctx->domain_count; ++d) {
    const int32_t L = ctx->domain_level_counts[d];
    if (L <= 0) continue;
    // Per variable and stratum: the request's rows that reach the variable,
    // and the level of the first of them (the level that walks it).
    std::vector<int32_t> n(V * H, 0), walker(V * H, -1);
    if (!each_row_block(p, [&](const RowBlock &b) {
          const std::vector<int32_t> &lv = b.levels[d];
          for (size_t r = 0; r < b.count; ++r) {
            if (lv[r] < 0) continue;
            const RowDesign &g = b.design(r);
            for (int32_t i = 0; i < p.V; ++i) {
              if (!reaches(b, r, i)) continue;
              const size_t k = (size_t)i * H + (size_t)g.h;
              if (n[k]++ == 0) walker[k] = lv[r];
              linearize_variable(p, level_set(p, d, walker[k]), b.row(r), g.a, g.h, g.u, g.ps,
                                 lv[r] == walker[k] ? 1 : 0, i);
            }
          }
        }))
      return;
    run_host_ranges(L, 1, [&](int64_t b, int64_t e) {
      for (int64_t j = b; j < e; ++j) {
        Set &t = level_set(p, d, (int32_t)j);
        for (int32_t i = 0; i < p.V; ++i) {
          const ZArrays &za = t.z[kZLog];
          if (!linearizes(p, t, i) || !za.count) continue;
          for (size_t h = 0; h < H; ++h) {
            const size_t k = (size_t)i * H + h;
            if (n[k] > 0 && walker[k] != j) za.count[k] = n[k];
          }
        }
      }
    });
    each_level_slice(p, d, [&](const LevelSlice &sl, const RowBlock &b) {
      Set &t = level_set(p, d, sl.level);
      const ZArrays &za = t.z[kZLog];
      for (int32_t x = sl.first; x < sl.end; ++x) {
        const size_t r = sl.at(x);
        const RowDesign &g = b.design(r);
        for (int32_t i = 0; i < p.V; ++i) {
          const size_t k = (size_t)i * H + (size_t)g.h;
          if (!reaches(b, r, i) || walker[k] == sl.level) continue;
          if (linearizes(p, t, i) && za.count) za.count[k] -= 1;
          linearize_variable(p, t, b.row(r), g.a, g.h, g.u, g.ps, 1, i);
        }
      }
    });
    if (ctx->rc > RC_WARNING) return;
  }
}

// Whether a DOMAIN level's pass two visits its own rows alone: where a row
// outside the level adds 0 to the level's sums (with clusters, without
// post-strata: a PSU's sum to twice the precision is the same to the bit
// without it).  Else it visits every row of its request in row order, for
// a row outside the level adds its post-stratum's term, or counts in its
// stratum's sums about their first value.
bool visits_own_rows(const Pass &p) { return p.clusters && !p.ps; }

std::vector<LevelBatch> level_batches(const Pass &p) {
  std::vector<LevelBatch> out;
  int64_t memory = 0;
  host_memory_setting(&memory, 0);
  const double room = memory > 0 ? (double)memory / 4 : 0;
  double taken = 0;
  for (size_t k = 1; k < p.sets.size(); ++k) {
    const double bytes = levels_keep_psu_sums(p) ? 0 : (double)psu_doubles(p, p.sets[k]) * sizeof(double);
    if (out.empty() || (taken > 0 && taken + bytes > room)) {
      out.push_back(LevelBatch{k, k});
      taken = 0;
    }
    out.back().end = k + 1;
    taken += bytes;
  }
  return out;
}

// The levels of DOMAIN request d in a batch: [first, end), empty where none.
std::pair<int32_t, int32_t> request_levels(const Pass &p, int32_t d, const LevelBatch &b) {
  const size_t base = (size_t)p.set_base[(size_t)d], L = (size_t)p.ctx->domain_level_counts[d];
  const size_t first = std::max(b.first, base), end = std::min(b.end, base + L);
  return first < end ? std::pair<int32_t, int32_t>((int32_t)(first - base), (int32_t)(end - base))
                     : std::pair<int32_t, int32_t>(0, 0);
}

// Pass two of the DOMAIN levels from the kept rows, a batch of them: each
// level's sums added by one thread in row order, the levels on the host's
// threads (a level's sums are its own: the threads change no bit); its own
// rows or every row of its request (visits_own_rows; without clusters, for
// geometric means alone, unclustered_levels, whose levels have no sums per
// PSU and come in one batch).
void levels_pass_two(Pass &p, const LevelBatch &batch) {
  ProcContext *ctx = p.ctx;
  const bool own = visits_own_rows(p);
  const bool unclustered = !p.clusters && !p.ps && !p.ratios;
  if (unclustered) {
    unclustered_levels(p);
    return;
  }
  if (own) {
    for (int32_t d = 0; d < ctx->domain_count; ++d) {
      const auto [first, end] = request_levels(p, d, batch);
      if (first < end && !each_level_slice(
                             p, d,
                             [&](const LevelSlice &sl, const RowBlock &b) {
                               Set &t = level_set(p, d, sl.level);
                               for (int32_t x = sl.first; x < sl.end; ++x) {
                                 const size_t r = sl.at(x);
                                 const RowDesign &g = b.design(r);
                                 if (adds(g)) linearize_row(p, t, b.row(r), g.a, g.h, g.u, g.ps, 1);
                               }
                             },
                             first, end))
        return;
    }
    return;
  }
  // The levels' request and level, in the order of the sets.
  std::vector<std::pair<int32_t, int32_t>> targets;
  for (int32_t d = 0; d < ctx->domain_count; ++d) {
    const auto [first, end] = request_levels(p, d, batch);
    for (int32_t j = first; j < end; ++j) targets.emplace_back(d, j);
  }
  each_row_block(p, [&](const RowBlock &b) {
    each_target_row(p, targets, b, [&](Set &t, size_t r, double delta) {
      const RowDesign &g = b.design(r);
      if (adds(g)) linearize_row(p, t, b.row(r), g.a, g.h, g.u, g.ps, delta);
    });
  });
}

// The geometric means' units of the DOMAIN levels without post-strata
// (estimate/level_units.h): pass one counted in every level the units that
// hold a value of a variable; a unit without one (a row without clusters, a
// PSU none of whose rows has one) is a unit of the value 0 of every level
// but the one whose rows, all without a value, it alone holds.  Taken row by
// row as the whole sample's pass two walks the kept rows (note_row), before
// any level's pass two: without clusters put in the levels' units per
// stratum (finish); with clusters each PSU's state kept per request
// (Pass::psu_unit_state), which the levels read through their PSU units
// (continuous_psus), so that the levels still share one set of PSU flags.
class GeoLevelUnits {
 public:
  explicit GeoLevelUnits(Pass &p) : p_(p) {
    ProcContext *ctx = p.ctx;
    p.psu_unit_state.clear();
    on_ = p.geo && !p.ps && p.sets.size() > 1;
    for (int32_t i = 0; on_ && i < p.V; ++i) vars_.push_back(!p.flagged(i));
    if (!on_) return;
    if (p.clusters)
      p.psu_unit_state.assign((size_t)ctx->domain_count, std::vector<int32_t>((size_t)p.U, orv_level_units::kNoRow));
    else
      missing_.assign((size_t)p.V * (size_t)p.H, 0);
  }
  // Kept row r of a block (one that adds to the sums).
  void note_row(const RowBlock &b, size_t r) {
    if (!on_) return;
    const RowDesign &g = b.design(r);
    const int32_t D = p_.ctx->domain_count;
    if (p_.clusters) {
      if (g.u < 0 || g.u >= p_.U) return;
      for (int32_t d = 0; d < D; ++d) {
        int32_t &st = p_.psu_unit_state[(size_t)d][(size_t)g.u];
        st = orv_level_units::after_row(st, b.levels[d][r], false);
      }
      return;
    }
    for (int32_t i = 0; i < p_.V; ++i) {
      double y, q;
      if (!vars_[(size_t)i] || value_of(p_, b.row(r), i, &y, &q)) continue;
      missing_[(size_t)i * (size_t)p_.H + (size_t)g.h] += 1;
      for (int32_t d = 0; d < D; ++d) {
        const int32_t l = b.levels[d][r];
        if (l >= 0) Pass::at(level_set(p_, d, l).units_h, (size_t)i, (size_t)g.h, (size_t)p_.H) -= 1;
      }
    }
  }
  // Without clusters: the rows without a value of a stratum, less the
  // level's own (taken off as they came).
  void finish() {
    if (!on_ || p_.clusters) return;
    ProcContext *ctx = p_.ctx;
    const size_t H = (size_t)p_.H;
    for (int32_t d = 0; d < ctx->domain_count; ++d) {
      const int32_t L = ctx->domain_level_counts[d];
      for (int32_t i = 0; i < p_.V; ++i)
        for (size_t h = 0; h < H; ++h) {
          const double m = missing_[(size_t)i * H + h];
          if (!vars_[(size_t)i] || m == 0) continue;
          for (int32_t l = 0; l < L; ++l) Pass::at(level_set(p_, d, l).units_h, (size_t)i, h, H) += m;
        }
    }
  }

 private:
  Pass &p_;
  bool on_ = false;
  std::vector<uint8_t> vars_;    // per variable: whether its levels' units change (not NOMCAR's)
  std::vector<double> missing_;  // without clusters, per variable and stratum: rows without a value
};

// The whole sample's pass two, from the kept rows in row order (with the
// DOMAIN levels' geometric means' units, GeoLevelUnits) or from the store's
// file (without DOMAIN requests pass one keeps no rows).
int32_t whole_sample_pass_two(Pass &p) {
  ProcContext *ctx = p.ctx;
  InMemoryStore *s = p.s;
  if (p.kept.on) {
    GeoLevelUnits geo_units(p);
    const bool read = each_row_block(p, [&](const RowBlock &b) {
      for (size_t r = 0; r < b.count; ++r) {
        const RowDesign &g = b.design(r);
        if (!adds(g)) continue;
        linearize_row(p, p.sets[0], b.row(r), g.a, g.h, g.u, g.ps, 1);
        geo_units.note_row(b, r);
      }
    });
    if (read) geo_units.finish();
    return ctx->rc;
  }
  int32_t st = host_utilfile_seek(s->store_file, 0);
  if (st < 0) return host_failure(ctx, st);
  double *row = s->row;
  for (int32_t r = 0; r < p.rows; ++r) {
    memset(row, 0, (size_t)s->row_bytes);
    st = host_utilfile_read(s->store_file, row, s->row_bytes);
    if (st < 0) return host_failure(ctx, st);
    double a;
    int32_t h, u, ps;
    map_store_row(s, row);
    if (!pass_two_row(p, row, &a, &h, &u, &ps)) {
      if (ctx->rc > RC_WARNING) return ctx->rc;
      continue;
    }
    linearize_row(p, p.sets[0], row, a, h, u, ps, 1);
  }
  return ctx->rc;
}

// Pass two of the DOMAIN levels from the held rows, each level on one
// thread in turn with room of that thread's for its sums per PSU: its rows
// (its own, or every row of its request: visits_own_rows) added there, then
// turned into its strata's sums (centre_set), so that the levels take the
// sums per PSU of one level a thread whatever their number.
void held_levels_pass_two(Pass &p) {
  ProcContext *ctx = p.ctx;
  const KeptRows &k = p.kept;
  const RowBlock b = held_block(k);
  std::vector<std::pair<int32_t, int32_t>> targets;
  for (int32_t d = 0; d < ctx->domain_count; ++d)
    for (int32_t j = 0; j < ctx->domain_level_counts[d]; ++j) targets.emplace_back(d, j);
  run_host_ranges((int64_t)targets.size(), 1, [&](int64_t x0, int64_t x1) {
    std::vector<double> room;
    for (int64_t x = x0; x < x1; ++x) {
      const auto [d, j] = targets[(size_t)x];
      Set &t = level_set(p, d, j);
      room.assign(psu_doubles(p, t), 0.0);
      attach_psu_sums(p, t, room.data());
      auto add = [&](size_t r, double delta) {
        const RowDesign &g = b.design(r);
        if (adds(g)) linearize_row(p, t, b.row(r), g.a, g.h, g.u, g.ps, delta);
      };
      if (visits_own_rows(p)) {
        const std::vector<int32_t> &start = k.start[(size_t)d], &order = k.order[(size_t)d];
        for (int32_t i = start[(size_t)j]; i < start[(size_t)j + 1]; ++i) add((size_t)order[(size_t)i], 1);
      } else {
        const std::vector<int32_t> &lv = b.levels[d];
        for (size_t r = 0; r < b.count; ++r) add(r, lv[r] == j ? 1.0 : 0.0);
      }
      centre_set(p, t);
      attach_psu_sums(p, t, nullptr);
    }
  });
}

int32_t pass_two(Pass &p) {
  ProcContext *ctx = p.ctx;
  set_scales(p);
  if (whole_sample_pass_two(p) > RC_WARNING) return ctx->rc;
  finalize_set(p, p.sets[0]);
  // Without post-strata, geometric means or ratios a level's linearized
  // values go nowhere: its statistics are ended from its pass one alone.
  const bool levels = p.kept.on && (p.ps || p.geo || p.ratios);
  if (levels && p.clusters && p.kept.held && !levels_keep_psu_sums(p) && p.sets.size() > 1) {
    held_levels_pass_two(p);
  } else {
    std::vector<double> room;
    for (const LevelBatch &b : level_batches(p)) {
      if (!levels_keep_psu_sums(p)) {
        size_t n = 0;
        for (size_t k = b.first; k < b.end; ++k) n += psu_doubles(p, p.sets[k]);
        room.assign(n, 0.0);
        double *next = room.data();
        for (size_t k = b.first; k < b.end; ++k) {
          attach_psu_sums(p, p.sets[k], next);
          next += psu_doubles(p, p.sets[k]);
        }
      }
      if (levels) levels_pass_two(p, b);
      if (ctx->rc > RC_WARNING) return ctx->rc;
      if (levels_keep_psu_sums(p) || !p.clusters) continue;
      run_host_ranges((int64_t)(b.end - b.first), 1, [&](int64_t x0, int64_t x1) {
        for (int64_t x = x0; x < x1; ++x) {
          Set &t = p.sets[b.first + (size_t)x];
          centre_set(p, t);
          attach_psu_sums(p, t, nullptr);
        }
      });
    }
  }
  for (size_t k = 1; k < p.sets.size(); ++k) finalize_set(p, p.sets[k]);
  return ctx->rc;
}

}  // namespace orv_inmem
