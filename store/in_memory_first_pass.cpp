// Pass one of the in-memory estimation: each row's weight (post-stratified,
// the rows rewritten with it), the sums of the continuous variables, the
// categorical levels and the RATIO pairs for the whole sample and every
// DOMAIN level; at its end each set's means, proportions, ratios and the
// centres of its post-strata.
#include <math.h>
#include <string.h>

#include "frame/host_ranges.h"
#include "estimate/ratio.h"
#include "host/host_api.h"
#include "store/in_memory_pass.h"

namespace orv_inmem {

int32_t accumulate_pair(Pass &p, RatioPair *r, PairSums &sums, const double *row, double a, int32_t ps, double delta,
                        int32_t h, int32_t u) {
  if (!r->active) return p.ctx->rc;
  double xn, xd, qn, qd;
  bool bad = false;
  if (!side_value(p, row, r->num_kind, r->num_column, r->num_var, r->num_level, &xn, &qn, &bad))
    return bad ? p.ctx->rc : p.ctx->rc;
  if (!side_value(p, row, r->den_kind, r->den_column, r->den_var, r->den_level, &xd, &qd, &bad)) return p.ctx->rc;
  const double q = qn * qd;
  double kn, kd;
  pair_shifts(p, r, &kn, &kd);
  const bool in_level = q == 1 && delta != 0;
  // The sides about their shifts, exactly.
  const TwiceDouble yk = in_level ? two_sum(xn, -kn) : TwiceDouble{}, xk = in_level ? two_sum(xd, -kd) : TwiceDouble{};
  if (in_level) {
    r->nobs += 1;
    r->wgt_sum += a;
    sums.num.add_product(a, xn);
    sums.den.add_product(a, xd);
    sums.e.add(a);
    sums.ny.add_product(a, yk);
    sums.nx.add_product(a, xk);
  }
  // PSU flags: 1 reached by the pair, 2 holding a row of the pair within
  // the level (its Clusters, as the file pass counts them).
  if (p.clusters) {
    if (u >= 0 && u < p.U && !(r->psu_seen[0][u] & 1)) {
      r->psu_seen[0][u] |= 1;
      r->units_h[h] += 1;
    }
    if (in_level && u >= 0 && u < p.U && !(r->psu_seen[0][u] & 2)) {
      r->psu_seen[0][u] |= 2;
      r->domain_units += 1;
      r->domain_units_h[h] += 1;
    }
  } else {
    if (in_level) r->domain_units += 1, r->domain_units_h[h] += 1;
    r->units_h[h] += 1;
  }
  if (sums.ps.empty()) return p.ctx->rc;
  PairPostSums &c = sums.ps[(size_t)ps];
  c.a.add(a);
  if (in_level) {
    c.e.add(a);
    c.ny.add_product(a, yk);
    c.nx.add_product(a, xk);
  }
  return p.ctx->rc;
}

// The sums of pass one of the continuous variables for one row (delta: the
// row lies in the set's level), those of `parts` (RowParts: what every level
// of a request adds alike, what only the level's own rows add).  Every sum a
// mean is taken from is kept to twice the precision, about the variable's
// shift, so that a mean is right to its last digit however far the values
// lie from the shift or from one another.
void accumulate_continuous(Pass &p, Set &t, const double *row, double a, int32_t h, int32_t u, int32_t s, double delta,
                           int32_t parts) {
  InMemoryWork *w = t.w;
  const bool level = t.level != nullptr;
  for (int32_t i = 0; i < p.V; ++i) {
    double y, q;
    if (!value_of(p, row, i, &y, &q)) continue;
    const bool shared = (parts & kSharedPart) != 0, own = (parts & kOwnPart) != 0;
    if (shared) {
      if (level) Pass::at(t.units_h, (size_t)i, (size_t)h, (size_t)p.H) += 1;
      if (p.clusters && t.psu_seen && t.owns_seen && u >= 0 && u < p.U)
        t.psu_seen[(size_t)i * (size_t)p.U + (size_t)u] = 1;
    }
    const bool e = own && q == 1 && delta != 0;
    ContSums &c = t.cont[(size_t)i];
    double g = 0;
    if (p.geo && e) {
      if (!(c.centre > 0)) c.centre = y;
      g = log_ratio(y, c.centre);
      if (y < c.least) c.least = y;
      if (y > c.most) c.most = y;
    }
    const TwiceDouble yk = e ? two_sum(y, -p.shift[(size_t)i]) : TwiceDouble{};
    if (e) {
      c.e.add(a);
      c.y.add_product(a, yk);
      if (p.geo) c.g.add_product(a, g);
      if (w->cont_largest && !(fabs(y) <= w->cont_largest[i])) w->cont_largest[i] = fabs(y);
    }
    if (p.ps) {
      PostSums &cs = t.post[(size_t)i * (size_t)p.P + (size_t)s];
      if (shared) cs.a.add(a);
      if (e) {
        cs.e.add(a);
        cs.y.add_product(a, yk);
        if (p.geo) cs.g.add_product(a, g);
      }
      if (shared) Pass::at(w->ps_sumwgt, (size_t)i, (size_t)s, (size_t)p.P) += a;
    }
    if (!own) continue;
    const double qa = delta * q * a;
    w->cont_sum[i] += qa * y;
    w->cont_sumwgt[i] += qa;
  }
}

int32_t accumulate_categorical(Pass &p, Set &t, const double *row, double a, int32_t h, int32_t u, int32_t s,
                               double delta) {
  InMemoryWork *w = t.w;
  const bool level = t.level != nullptr;
  const size_t P = (size_t)p.P;
  for (int32_t k = 0; k < p.K; ++k) {
    const int32_t l = (int32_t)row[p.s->categorical_vars.first_column + k];
    if (l >= p.levels(k)) return level_index_error(p, k);
    const bool flagged = p.cat_flagged(k);
    if (l >= 0 || flagged) {
      if (level) Pass::at(t.cat_units_h, (size_t)k, (size_t)h, (size_t)p.H) += 1;
      if (p.clusters && t.cat_psu_seen && t.owns_seen && u >= 0 && u < p.U)
        t.cat_psu_seen[(size_t)k * (size_t)p.U + (size_t)u] = 1;
    }
    double &T = Pass::at(w->ps_cat_sumwgt, (size_t)k, (size_t)s, P);
    double *present = w->present_mean ? &Pass::at(w->present_mean, (size_t)k, (size_t)s, P) : nullptr;
    if (l >= 0) {
      // (The share of the post-stratum's rows with a level, of the target's
      // under a DOMAIN level, summed as the levels' shares are, so that a
      // level that holds them all has the same share to the bit.)
      if (present && (level || flagged)) *present += level ? delta * a : a;
      T += a;
      Pass::at(w->ps_level_prop, p.lrow(k, l), (size_t)s, P) += delta * a;
      w->cat_sumwgt[k] += delta * a;
      w->level_prop[p.lrow(k, l)] += delta * a;
    } else if (flagged) {
      T += a;
    }
  }
  return p.ctx->rc;
}

// A row with a weight that no stratum and PSU of the design holds: the
// in-memory estimates would leave it out, so the group ends.
int32_t unplaced_row(Pass &p, int32_t r) {
  host_issue_message(836, 2374, r + 1);
  return p.ctx->rc = int_max(p.ctx->rc, RC_HOST_ERROR);
}

// The DOMAIN levels' pass one from the kept rows, the levels on the host's
// threads (a level's sums are its own, each added by one thread in row
// order).  The continuous variables' sums, but with categorical variables
// under post-strata (`split`): the request's first level holds the shared
// sums of all its rows, copied to each other level, and a level adds its
// own rows alone (what the others add to its sums is 0).  The categorical
// variables' sums under post-strata (running means) and the ratios', and
// the continuous variables' where not split: every row of the request in
// row order.  (The whole sample's pass checked every row's levels before:
// no level's check fails here.)
int32_t levels_pass_one(Pass &p, bool split) {
  ProcContext *ctx = p.ctx;
  const bool every_row = !split || (p.ps && p.K > 0) || p.ratios;
  std::vector<std::pair<int32_t, int32_t>> targets;
  for (int32_t d = 0; d < ctx->domain_count; ++d)
    for (int32_t j = 0; j < ctx->domain_level_counts[d]; ++j) {
      targets.emplace_back(d, j);
      if (split && j > 0) copy_shared_sums(p, level_set(p, d, 0), level_set(p, d, j));
    }
  auto visit = [&](Set &t, const RowBlock &b, size_t r, bool continuous, int32_t parts, bool rest, double delta) {
    const double *row = b.row(r);
    const RowDesign &g = b.design(r);
    const double a = g.a;
    if (continuous) accumulate_continuous(p, t, row, a, g.h, g.u, g.ps, delta, parts);
    if (!rest) return;
    if (p.ps && p.K > 0) accumulate_categorical(p, t, row, a, g.h, g.u, g.ps, delta);
    if (p.ratios && t.level->ratio_pairs)
      for (int32_t i = 0; i < ctx->ratio_count; ++i) {
        RatioPair *copies = t.level->ratio_pairs[i];
        for (int32_t m = 0; copies && m < ctx->ratio_statements[i].pair_count; ++m)
          accumulate_pair(p, &copies[m], t.pairs[(size_t)(p.pair_base[(size_t)i] + m)], row, a, g.ps, delta, g.h,
                          g.u);
      }
  };
  for (int32_t d = 0; split && d < ctx->domain_count; ++d)
    if (!each_level_slice(p, d, [&](const LevelSlice &sl, const RowBlock &b) {
          Set &t = level_set(p, d, sl.level);
          for (int32_t x = sl.first; x < sl.end; ++x) visit(t, b, sl.at(x), true, kOwnPart, false, 1);
        }))
      return ctx->rc;
  if (!every_row) return ctx->rc;
  each_row_block(p, [&](const RowBlock &b) {
    each_target_row(p, targets, b,
                    [&](Set &t, size_t r, double delta) { visit(t, b, r, !split, kAllParts, true, delta); });
  });
  return ctx->rc;
}

int32_t pass_one(Pass &p) {
  ProcContext *ctx = p.ctx;
  InMemoryStore *s = p.s;
  double *row = s->row;
  const bool keep = begin_kept_rows(p);
  if (ctx->rc > RC_WARNING) return ctx->rc;
  const bool split = !(p.ps && p.K > 0);
  for (int32_t r = 0; r < s->rows_used; ++r) {
    memset(row, 0, (size_t)s->row_bytes);
    int32_t st = host_utilfile_read(s->store_file, row, s->row_bytes);
    if (st < 0) return host_failure(ctx, st);
    const double wt = row[0], f = row[1];
    if (special(wt) || special(f) || wt * f <= 0) continue;
    double a = wt * f;
    int32_t ps = -1;
    if (p.ps) {
      ps = (int32_t)row[s->poststrata_vars.first_column];
      if (ps < 0 || ps >= p.P) {
        host_issue_message(836, 2375, p.strata ? (int32_t)row[s->strata_vars.first_column] : 0,
                           p.clusters ? (int32_t)row[s->cluster_vars.first_column] : -1);
        return ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
      }
      const double factor = s->adjust_factors[ps];
      if (special(factor)) continue;
      a = factor * wt * f;
      // The rewritten file keeps the store's own level numbers.
      row[s->adjusted_weight_column] = a;
      st = host_utilfile_write(ctx->poststrat_row_file, row, s->row_bytes);
      if (st < 0) return host_failure(ctx, st);
      ++p.rows;
      a = p.scaled_weight(a);
    }
    map_store_row(s, row);
    int32_t h, u;
    if (!design_of_row(p, row, &h, &u)) return unplaced_row(p, r);
    // Geometric means need positive values, wherever the row lies.
    if (p.geo)
      for (int32_t i = 0; i < p.V; ++i) {
        double y, q;
        if (value_of(p, row, i, &y, &q) && q == 1 && !(y > 0)) {
          const VarDescriptor *d = ctx->continuous_vars[i].descriptor;
          host_issue_message(625, 3310, (int32_t)d->name_length, d->name, y);
          if (ctx->by_count > 0) ctx->skip_group = 1;
          return ctx->rc = int_max(ctx->rc, RC_DATA_ERROR);
        }
      }
    Set &full = p.sets[0];
    accumulate_continuous(p, full, row, a, h, u, ps, 1, kAllParts);
    if (p.ps && p.K > 0 && accumulate_categorical(p, full, row, a, h, u, ps, 1) > RC_WARNING) return ctx->rc;
    if (p.ratios)
      for (int32_t i = 0; i < ctx->ratio_count; ++i) {
        RatioStatement &st = ctx->ratio_statements[i];
        for (int32_t k = 0; k < st.pair_count; ++k)
          if (accumulate_pair(p, &st.pairs[k], full.pairs[(size_t)(p.pair_base[(size_t)i] + k)], row, a, ps, 1, h, u) >
              RC_WARNING)
            return ctx->rc;
      }
    if (!keep) continue;
    if (!keep_row(p, row, RowDesign{a, h, u, ps})) return ctx->rc;
    // (Every row, also one whose DOMAIN value is missing: it lies in no
    // level, but its unit and post-stratum are the design's.)
    for (int32_t d = 0; split && d < ctx->domain_count; ++d)
      accumulate_continuous(p, level_set(p, d, 0), row, a, h, u, ps, 0, kSharedPart);
  }
  if (!keep || end_kept_rows(p) > RC_WARNING) return ctx->rc;
  return levels_pass_one(p, split);
}

// The centres of one post-stratum (StoreCentres) from its sums: K the
// variable's shift, D and G the target's means of y - K and of ln(y / c)
// (c its centre; missing when the target has no value).  Every step to twice the
// precision: the post-stratum's mean of e (y - K - D) is a small difference
// of large sums when the target's values lie far from K.
void post_centres(const PostSums &c, double K, TwiceDouble D, TwiceDouble G, bool geo, StoreCentres *out) {
  const double miss = missing_std();
  *out = StoreCentres{miss, 0, miss, 0, miss, 0, miss, 0, miss, 0, miss, 0};
  const TwiceDouble Sa = c.a.normalized(), Se = c.e.normalized(), Sy = c.y.normalized();
  if (!(Sa.hi > 0)) return;
  if (!special(D.hi)) {
    const TwiceDouble M = twice_quotient(twice_subtract(Sy, twice_product(D, Se)), Sa), C = twice_add(D, M);
    out->mean = C.hi;
    out->mean_lo = C.lo;
    out->mean_out = M.hi;
    out->mean_out_lo = M.lo;
  }
  // The mean of e y less K: (sum a e (y - K) - K sum a (1 - e)) / sum a.
  const TwiceDouble T = twice_quotient(twice_subtract(Sy, twice_product(TwiceDouble{K, 0}, twice_subtract(Sa, Se))), Sa),
                    Tk = twice_add(TwiceDouble{K, 0}, T);
  out->total = T.hi;
  out->total_lo = T.lo;
  out->total_out = Tk.hi;
  out->total_out_lo = Tk.lo;
  if (geo && !special(G.hi)) {
    const TwiceDouble L = twice_quotient(twice_subtract(c.g.normalized(), twice_product(G, Se)), Sa), C = twice_add(G, L);
    out->log = C.hi;
    out->log_lo = C.lo;
    out->log_out = L.hi;
    out->log_out_lo = L.lo;
  }
}

// The ratio R of a pair from its sums, and what its linearized values take
// from them: the target's means about the shifts and, per post-stratum, the
// weighted mean of e ((num - Kn - dy) - R (den - Kd - dx)).
void pair_centres(RatioPair &r, PairSums &c) {
  c.X = c.den.normalized();
  const TwiceDouble N = c.num.normalized();
  r.num_sum = N.hi;
  r.den_sum = c.X.hi;
  double shown = 0;
  const double held = held_quotient(N.hi, c.X.hi, &c.held, &shown);
  r.ratio = shown;
  c.dy = c.dx = c.R = TwiceDouble{missing_std(), 0};
  if (special(held)) return;
  c.R = twice_quotient(at_power(N, -c.held), c.X);
  if (c.held == 0) r.ratio = c.R.hi;
  c.dy = at_power(twice_mean(c.ny, c.e), -c.held);
  c.dx = twice_mean(c.nx, c.e);
  for (size_t s = 0; s < c.ps.size(); ++s) {
    const PairPostSums &q = c.ps[s];
    const TwiceDouble Sa = q.a.normalized(), Se = q.e.normalized();
    if (!(Sa.hi > 0) || special(c.dy.hi) || special(c.dx.hi)) {
      c.ps_out[s] = TwiceDouble{missing_std(), 0};
      continue;
    }
    const TwiceDouble A = twice_subtract(at_power(q.ny.normalized(), -c.held), twice_product(c.dy, Se));
    const TwiceDouble B = twice_subtract(q.nx.normalized(), twice_product(c.dx, Se));
    c.ps_out[s] = twice_quotient(twice_subtract(A, twice_product(c.R, B)), Sa);
  }
}

void end_of_pass_one_set(Pass &p, Set &t) {
  ProcContext *ctx = p.ctx;
  InMemoryStore *s = p.s;
  InMemoryWork *w = t.w;
  const bool level = t.level != nullptr;
  for (int32_t i = 0; i < p.V; ++i) {
    double *v = p.vec(t, i)->slot;
    const double T = w->cont_sumwgt[i], K = p.shift[(size_t)i];
    const ContSums &c = t.cont[(size_t)i];
    // The means about K, and of the logarithms about the centre, to twice
    // the precision.
    TwiceDouble D{missing_std(), 0}, G{missing_std(), 0};
    if (T != 0) {
      D = twice_mean(c.y, c.e);
      if (p.geo) G = twice_mean(c.g, c.e);
    }
    w->cont_mean[i] = D.hi;
    w->cont_mean_lo[i] = D.lo;
    if (p.geo) {
      w->cont_logmean[i] = G.hi;
      w->cont_logmean_lo[i] = G.lo;
    }
    if (T != 0) {
      if (p.ps) {
        v[DODA_MEAN] = mean_from_shift(K, D.hi, D.lo);
        v[DODA_SUMWGT] = T;
        v[DODA_SUM] = w->cont_sum[i];
        // A level's post-stratified mean about the shift to twice the
        // precision, as the domain pass leaves its own: the differences of
        // level means (DIFFMEANS) are taken between them.
        if (level) {
          v[DODA_SHIFT] = K;
          v[DODA_LINDEV] = D.hi;
          v[DODA_LINDEV_LO] = D.lo;
        }
      }
    } else if (p.ps) {
      if (level) w->cont_sum[i] = missing_std();
      v[DODA_MEAN] = missing_std();
      v[DODA_SUMWGT] = 0;
      v[DODA_SUM] = w->cont_sum[i];
    }
    if (p.ps)
      for (int32_t q = 0; q < p.P; ++q) {
        StoreCentres *cc = &w->ps_centres[(size_t)i * (size_t)p.P + (size_t)q];
        post_centres(t.post[(size_t)i * (size_t)p.P + (size_t)q], K, D, G, p.geo, cc);
        if (s->debug && !level) host_log_printf("The mean for iY=%d in thisPS=%d is %g", i, q, cc->total_out);
      }
    // (The mean of ln(y / c): in_memory_finish.cpp turns it into c e^m.)
    if (p.geo) v[DODA_GEOMEAN] = w->cont_logmean[i];
    if (level && s->debug)
      host_log_printf("For continuous var domain mean(iY=%d)=%g", i, mean_from_shift(K, D.hi, D.lo));
  }
  if (p.ps)
    for (int32_t k = 0; k < p.K; ++k) {
      const int32_t n = p.levels(k);
      const double W = w->cat_sumwgt[k];
      for (int32_t l = 0; l < n; ++l) {
        const size_t r = p.lrow(k, l);
        if (W != 0) {
          w->level_wgt[r] = w->level_prop[r];
          w->level_prop[r] = w->level_prop[r] / W;
        } else {
          w->level_wgt[r] = w->level_prop[r] = missing_std();
        }
        for (int32_t q = 0; q < p.P; ++q) {
          const double Ts = Pass::at(w->ps_cat_sumwgt, (size_t)k, (size_t)q, (size_t)p.P);
          double &x = Pass::at(w->ps_level_prop, r, (size_t)q, (size_t)p.P);
          x = Ts != 0 ? x / Ts : missing_std();
        }
      }
      for (int32_t q = 0; w->present_mean && q < p.P; ++q) {
        const double Ts = Pass::at(w->ps_cat_sumwgt, (size_t)k, (size_t)q, (size_t)p.P);
        double &x = Pass::at(w->present_mean, (size_t)k, (size_t)q, (size_t)p.P);
        x = Ts != 0 ? x / Ts : 0;
      }
      if (s->debug) host_log_printf("For categorical var iCateY=%d", k);
      for (int32_t l = 0; l < n; ++l) {
        if (!p.analysis_level(k, l)) continue;
        const size_t r = p.lrow(k, l);
        if (s->debug) host_log_printf("Level=%d,  mean(iY=%d)=%g", l, p.column(k, l), w->level_prop[r]);
        double *v = p.vec(t, p.column(k, l))->slot;
        v[DODA_MEAN] = w->level_prop[r];
        v[DODA_SUM] = w->level_wgt[r];
        v[DODA_SUMWGT] = W;
      }
    }
  if (p.ratios) {
    for (int32_t i = 0; i < ctx->ratio_count; ++i) {
      RatioStatement &st = ctx->ratio_statements[i];
      RatioPair *pairs = level ? (t.level->ratio_pairs ? t.level->ratio_pairs[i] : nullptr) : st.pairs;
      for (int32_t k = 0; pairs && k < st.pair_count; ++k) {
        RatioPair &r = pairs[k];
        if (!r.active) continue;
        PairSums &c = t.pairs[(size_t)(p.pair_base[(size_t)i] + k)];
        pair_centres(r, c);
        if (r.stats) {
          double *v = r.stats->slot;
          v[DODA_MEAN] = r.ratio;
          v[DODA_HELD_RATIO] = c.held == 0 ? 0 : c.R.hi;
          v[DODA_HELD_RATIO_SCALE] = c.held;
        }
      }
    }
  }
}

}  // namespace orv_inmem
