// The covariances of the DOMAIN level means, from the sums of the in-memory
// passes (with post-strata) or from a pass of their own (without).
#include <string.h>

#include <vector>

#include "host/host_api.h"
#include "store/in_memory_pass.h"

namespace orv_inmem {

// The post-stratified linearized values of the means of every level of
// request d for one row (d_a of the covariance pass), into z (L x V, missing
// where none): the values that pass two sums for the levels.
void level_values(Pass &p, int32_t d, const double *row, double a, int32_t k, int32_t s, TwiceDouble *z) {
  ProcContext *ctx = p.ctx;
  const int32_t L = ctx->domain_level_counts[d];
  for (int32_t j = 0; j < L; ++j) {
    const DomainLevel &lv = ctx->domain_levels[d][j];
    const InMemoryWork *w = lv.inmem;
    for (int32_t i = 0; i < p.V; ++i) {
      TwiceDouble &out = z[(size_t)j * (size_t)p.V + (size_t)i];
      out = TwiceDouble{missing_std(), 0};
      if (!w) continue;
      double y, q;
      if (!value_of(p, row, i, &y, &q)) continue;
      if (special(w->cont_mean[i]) || special(w->cont_sumwgt[i]) || w->cont_sumwgt[i] <= 0) continue;
      const bool e = j == k && q == 1;  // a missing value leaves the row out of every level
      out = mean_value(w->ps_centres[(size_t)i * (size_t)p.P + (size_t)s], e, y, p.shift[(size_t)i],
                       twice_quotient(TwiceDouble{a, 0}, TwiceDouble{w->cont_sumwgt[i], 0}));
    }
  }
}

// The store file's next row, its levels mapped: 1 when it lies in a stratum
// (and a post-stratum), 0 when it is passed over, -1 after a failed read
// (reported, the group's code raised).
int32_t read_mapped_row(Pass &p, double *row, double *a, int32_t *h, int32_t *u, int32_t *s) {
  InMemoryStore *st = p.s;
  memset(row, 0, (size_t)st->row_bytes);
  const int32_t status = host_utilfile_read(st->store_file, row, st->row_bytes);
  if (status < 0) {
    host_failure(p.ctx, status);
    return -1;
  }
  *a = p.row_weight(row);
  if (special(*a) || *a <= 0) return 0;
  map_store_row(st, row);
  *s = p.ps ? (int32_t)row[st->poststrata_vars.first_column] : -1;
  if (p.ps && (*s < 0 || *s >= p.P)) return 0;
  return design_of_row(p, row, h, u) ? 1 : 0;
}

// Every covariance cell of every DOMAIN request whose levels have their
// in-memory sums: visit(request, cell, level a's work, level b's work).
template <class Visit>
void each_covariance_cell(ProcContext *ctx, Visit visit) {
  for (int32_t d = 0; d < ctx->domain_count; ++d) {
    DomainCovCell *cells = ctx->domain_cov_cells[d];
    const int32_t L = ctx->domain_level_counts[d];
    if (!cells) continue;
    for (int64_t c = 0; c < (int64_t)L * (L + 1) / 2; ++c) {
      DomainCovCell &cell = cells[c];
      if (!cell.cov || !cell.level_a_record || !cell.level_b_record) continue;
      const InMemoryWork *wa = cell.level_a_record->inmem, *wb = cell.level_b_record->inmem;
      if (!wa || !wb || !wa->mean_z_h || !wb->mean_z_h) continue;
      visit(d, cell, wa, wb);
    }
  }
}

// The covariances of the DOMAIN level means without post-strata, over the
// units of the domain variances of the domain pass, so that the diagonal is
// the variance of the level mean.  The units are the PSUs of the stratum
// (the observations without clusters) that hold a row of the BY group, less
// those made up only of rows of the two levels without a value of the
// variable (under NOMCAR those count too, with the value 0).  Per level the
// linearized values z = a (y - mean) / W are summed per PSU or per stratum
// (with their squares per stratum), and per stratum
// cov_h = n/(n-1) (1 - f) sum over units (z_a - zbar_a)(z_b - zbar_b).
int32_t plain_domain_covariance(Pass &p) {
  ProcContext *ctx = p.ctx;
  InMemoryStore *s = p.s;
  const int32_t V = p.V, D = ctx->domain_count;
  const size_t H = (size_t)p.H, U = (size_t)p.U;
  double *row = s->row;
  std::vector<size_t> level_base((size_t)D, 0);
  size_t levels = 0;
  for (int32_t d = 0; d < D; ++d) {
    level_base[(size_t)d] = levels;
    levels += (size_t)ctx->domain_level_counts[d];
  }
  // Per level, variable and stratum (without clusters): its values z
  // summed about the first of them, as the in-memory pass sums them (count,
  // shift, sum and sum of squares of the deviations), and the rows without
  // a value; per request and stratum its rows; per request and PSU: its
  // rows, its rows without a value of each variable and the levels of its
  // rows (two at most are kept; -2 marks a third).  A row without a level of
  // the request (a missing DOMAIN value) is a row of its design outside every
  // level (marked L, past the levels), as in the Domain table.  With clusters
  // each level's values are summed per PSU to
  // twice the precision.  The values z of a level are held times 2^k at
  // its own power of 2 (Pass::zscale_of), and the covariance of two levels
  // times 2^(ka + kb) (cov_scale).
  const size_t cells = levels * (size_t)V * H;
  std::vector<double> zn(cells, 0), zshift(cells, 0), zshift_lo(cells, 0), zsum(cells, 0), zss(cells, 0),
      missing(cells, 0);
  // The sums of a level's values per PSU (with clusters, in its work
  // arrays) or per stratum (without, zall), to twice the precision, are
  // formed about the level's mean the domain pass found, then corrected to
  // the mean the rows give: per unit the sums of z = q (y - mean) and q,
  // q = a / W, and their totals over the level, whose quotient is what the
  // mean lacks (0 in exact arithmetic), then sum z - that sum q; so that a
  // stratum's or PSU's share holds its digits where the rows' weights lie
  // far apart (1e-6 beside 2e6: the mean of the summary engine's sums is
  // exact to a unit in the last place of the large weights' products only).
  const size_t unit_cells = levels * (size_t)V * (p.clusters ? U : H);
  std::vector<double> zall(p.clusters ? 0 : cells, 0), zall_lo(p.clusters ? 0 : cells, 0);
  std::vector<double> unit_q(unit_cells, 0), unit_q_lo(unit_cells, 0);
  std::vector<TwiceDouble> level_y(levels * (size_t)V), level_q(levels * (size_t)V);
  std::vector<double> rows_h((size_t)D * H, 0), psu_rows((size_t)D * U, 0), psu_missing((size_t)D * V * U, 0);
  std::vector<int32_t> psu_levels((size_t)D * U * 2, -1);
  auto at = [&](std::vector<double> &a, size_t level, int32_t i, size_t h) -> double & {
    return a[(level * (size_t)V + (size_t)i) * H + h];
  };
  for (int32_t d = 0; d < D; ++d)
    for (int32_t j = 0; j < ctx->domain_level_counts[d]; ++j) {
      InMemoryWork *w = ctx->domain_levels[d][j].inmem;
      if (!w) continue;
      if (!(w->mean_z_h = p.doubles((size_t)V * H))) return ctx->rc;
      if (p.clusters && (!(w->mean_z_psu = p.doubles((size_t)V * U)) || !(w->mean_z_psu_lo = p.doubles((size_t)V * U))))
        return ctx->rc;
    }
  int32_t st = host_utilfile_seek(s->store_file, 0);
  if (st < 0) return host_failure(ctx, st);
  for (int32_t r = 0; r < s->rows_used; ++r) {
    double a;
    int32_t h, u, ps;
    const int32_t got = read_mapped_row(p, row, &a, &h, &u, &ps);
    if (got < 0) return ctx->rc;
    if (got == 0) continue;
    for (int32_t d = 0; d < D; ++d) {
      const int32_t found = domain_level_of(p, row, d), k = found < 0 ? ctx->domain_level_counts[d] : found;
      rows_h[(size_t)d * H + (size_t)h] += 1;
      if (p.clusters) {
        psu_rows[(size_t)d * U + (size_t)u] += 1;
        for (int32_t i = 0; i < V; ++i) {
          double y, q;
          if (!value_of(p, row, i, &y, &q)) psu_missing[((size_t)d * (size_t)V + (size_t)i) * U + (size_t)u] += 1;
        }
        int32_t *kept = &psu_levels[((size_t)d * U + (size_t)u) * 2];
        if (kept[0] == -1)
          kept[0] = k;
        else if (kept[0] != k && kept[0] != -2 && kept[1] == -1)
          kept[1] = k;
        else if (kept[0] != k && kept[1] != k)
          kept[0] = kept[1] = -2;
      }
      if (found < 0) continue;
      const size_t level = level_base[(size_t)d] + (size_t)k;
      const DomainLevel &lv = ctx->domain_levels[d][k];
      InMemoryWork *w = lv.inmem;
      if (!w) continue;
      for (int32_t i = 0; i < V; ++i) {
        double y, q;
        if (!value_of(p, row, i, &y, &q)) {
          at(missing, level, i, (size_t)h) += 1;
          continue;
        }
        if (q == 0) continue;  // NOMCAR: a unit with the value 0
        const double *v = lv.stats[i]->slot;
        if (special(v[DODA_LINDEV]) || special(v[DODA_LINDEV_LO]) || special(v[DODA_SUMWGT]) || v[DODA_SUMWGT] == 0)
          continue;
        // a (y - the level's mean K + LINDEV + LINDEV_LO) / W to twice the
        // precision: no digit of y - mean is lost to a K far away.
        const TwiceDouble qd = twice_quotient(TwiceDouble{a, 0}, TwiceDouble{v[DODA_SUMWGT], 0});
        const TwiceDouble z0 =
            scaled(twice_subtract(two_sum(y, -p.shift[(size_t)i]), TwiceDouble{v[DODA_LINDEV], v[DODA_LINDEV_LO]}), qd);
        if (special(z0.hi) || special(z0.lo)) continue;
        // At the power of 2 of the level's variances.
        const TwiceDouble z = at_power(z0, p.zscale_of(w, kZMean, (size_t)i));
        const size_t li = level * (size_t)V + (size_t)i;
        level_y[li].add(z.hi), level_y[li].lo += z.lo;
        level_q[li].add(qd.hi), level_q[li].lo += qd.lo;
        const size_t uc = li * (p.clusters ? U : H) + (size_t)(p.clusters ? u : h);
        add_joined_to(unit_q[uc], unit_q_lo[uc], qd);
        if (p.clusters) {
          const size_t k2 = (size_t)i * U + (size_t)u;
          add_joined_to(w->mean_z_psu[k2], w->mean_z_psu_lo[k2], z);
        } else {
          add_shifted(at(zsum, level, i, (size_t)h), at(zss, level, i, (size_t)h), at(zshift, level, i, (size_t)h),
                      at(zshift_lo, level, i, (size_t)h), at(zn, level, i, (size_t)h), z);
          add_joined_to(at(zall, level, i, (size_t)h), at(zall_lo, level, i, (size_t)h), z);
        }
      }
    }
  }
  // Each unit's sums about the level's mean (above).
  for (int32_t d = 0; d < D; ++d)
    for (int32_t j = 0; j < ctx->domain_level_counts[d]; ++j) {
      InMemoryWork *w = ctx->domain_levels[d][j].inmem;
      if (!w) continue;
      const size_t level = level_base[(size_t)d] + (size_t)j, n = p.clusters ? U : H;
      for (int32_t i = 0; i < V; ++i) {
        const size_t li = level * (size_t)V + (size_t)i;
        const TwiceDouble Q = level_q[li].normalized();
        const TwiceDouble M = Q.hi > 0 ? twice_quotient(level_y[li].normalized(), Q) : TwiceDouble{0, 0};
        int64_t with_rows = 0;
        for (size_t x = 0; x < n && p.clusters; ++x) with_rows += unit_q[li * n + x] != 0 ? 1 : 0;
        const bool whole = p.clusters && orv_level_units::one_unit_holds_level(with_rows);
        for (size_t x = 0; x < n; ++x) {
          double &hi = p.clusters ? w->mean_z_psu[(size_t)i * U + x] : at(zall, level, i, x);
          double &lo = p.clusters ? w->mean_z_psu_lo[(size_t)i * U + x] : at(zall_lo, level, i, x);
          const TwiceDouble centred =
              whole ? TwiceDouble{0, 0}
                    : twice_subtract(two_sum(hi, lo),
                                     twice_product(M, TwiceDouble{unit_q[li * n + x], unit_q_lo[li * n + x]}));
          hi = centred.hi;
          lo = centred.lo;
        }
      }
    }
  // A PSU is a unit of the pair of levels (a, b) of request d for variable
  // i when it holds rows of the request, unless all of them lie in a or b
  // without a value of i.
  auto psu_counts = [&](int32_t d, int32_t a, int32_t b, int32_t i, int32_t u) {
    const double n = psu_rows[(size_t)d * U + (size_t)u];
    if (n == 0) return false;
    if (psu_missing[((size_t)d * (size_t)V + (size_t)i) * U + (size_t)u] < n) return true;
    const int32_t *kept = &psu_levels[((size_t)d * U + (size_t)u) * 2];
    auto in_pair = [&](int32_t k) { return k == -1 || k == a || k == b; };
    return !(kept[0] != -2 && in_pair(kept[0]) && in_pair(kept[1]));
  };
  each_covariance_cell(ctx, [&](int32_t d, DomainCovCell &cell, const InMemoryWork *wa, const InMemoryWork *wb) {
    const int32_t a = cell.level_a, b = cell.level_b;
    const size_t la = level_base[(size_t)d] + (size_t)a, lb = level_base[(size_t)d] + (size_t)b;
    for (int32_t i = 0; i < V; ++i) {
      std::vector<double> n_h(H, 0), za(H, 0), zb(H, 0), za_lo(H, 0), zb_lo(H, 0);
      // Per stratum the sum of the products, to twice the precision.
      std::vector<TwiceDouble> cross(H);
      if (p.clusters) {
        // The stratum means of the PSU sums over the pair's units, to twice
        // the precision.
        auto psu_sum = [&](const InMemoryWork *w, int32_t u) {
          const size_t k = (size_t)i * U + (size_t)u;
          return TwiceDouble{w->mean_z_psu[k], w->mean_z_psu_lo[k]};
        };
        for (int32_t u = 0; u < p.U; ++u) {
          const int32_t h = p.stratum_of_psu(u);
          if (h < 0 || h >= p.H || !psu_counts(d, a, b, i, u)) continue;
          n_h[(size_t)h] += 1;
          add_joined_to(za[(size_t)h], za_lo[(size_t)h], psu_sum(wa, u));
          add_joined_to(zb[(size_t)h], zb_lo[(size_t)h], psu_sum(wb, u));
        }
        for (size_t h = 0; h < H; ++h) {
          to_stratum_mean(za[h], za_lo[h], n_h[h]);
          to_stratum_mean(zb[h], zb_lo[h], n_h[h]);
        }
        for (int32_t u = 0; u < p.U; ++u) {
          const int32_t h = p.stratum_of_psu(u);
          if (h < 0 || h >= p.H || n_h[(size_t)h] <= 1 || !psu_counts(d, a, b, i, u)) continue;
          const TwiceDouble sa = psu_sum(wa, u), sb = psu_sum(wb, u);
          cross[(size_t)h].add_product(twice_subtract(sa, TwiceDouble{za[(size_t)h], za_lo[(size_t)h]}),
                                       twice_subtract(sb, TwiceDouble{zb[(size_t)h], zb_lo[(size_t)h]}));
        }
      } else {
        // Levels share no observation: only a level with itself has
        // products of its own; the centring brings in the stratum sums.  A
        // level's own: sum z^2 - (sum z)^2 / n over its values and the
        // zeros of the other units, from its sums about the shift.
        auto level_sum = [&](size_t l, size_t h) { return at(zsum, l, i, h) + at(zn, l, i, h) * at(zshift, l, i, h); };
        for (size_t h = 0; h < H; ++h) {
          const double n =
              rows_h[(size_t)d * H + h] - at(missing, la, i, h) - (a == b ? 0 : at(missing, lb, i, h));
          n_h[h] = n;
          Pass::at(wa->mean_z_h, (size_t)i, h, H) = level_sum(la, h);
          if (n <= 1) continue;
          if (a == b)
            cross[h].add(centred_ss(at(zsum, la, i, h), at(zss, la, i, h), at(zshift, la, i, h), at(zn, la, i, h), n));
          else
            cross[h].add_product(TwiceDouble{-at(zall, la, i, h), -at(zall_lo, la, i, h)},
                                 twice_quotient(TwiceDouble{at(zall, lb, i, h), at(zall_lo, lb, i, h)}, TwiceDouble{n, 0}));
        }
      }
      // The level's own stratum means, for the readers of its work arrays.
      if (p.clusters && a == b)
        for (size_t h = 0; h < H; ++h) Pass::at(wa->mean_z_h, (size_t)i, h, H) = za[h];
      // Over the strata to twice the precision: a covariance that is a small
      // difference of the strata's terms keeps its digits.
      TwiceDouble cov;
      for (size_t h = 0; h < H; ++h) {
        const double n = n_h[h];
        if (n <= 1) continue;
        cov.add_product(TwiceDouble{n * (1 - fraction(p, i, (int32_t)h)) / (n - 1), 0}, cross[h].normalized());
      }
      cell.cov[i] += cov.normalized().hi;
      if (cell.cov_scale) cell.cov_scale[i] = p.zscale_of(wa, kZMean, (size_t)i) + p.zscale_of(wb, kZMean, (size_t)i);
    }
  });
  return ctx->rc;
}

namespace {

// Every covariance cell's sums of cross-products per variable and stratum
// (zero, the group's pool), for a pass over the rows that adds into all the
// cells at once; the other passes take a cell's in turn, one variable at a
// time.  False after a shortage (reported, the group's code raised).
bool keep_cross_sums(Pass &p) {
  ProcContext *ctx = p.ctx;
  const size_t V = (size_t)p.V, H = (size_t)p.H;
  for (int32_t d = 0; d < ctx->domain_count; ++d) {
    DomainCovCell *cells = ctx->domain_cov_cells[d];
    if (!cells) continue;
    const int32_t L = ctx->domain_level_counts[d];
    for (int64_t c = 0; c < (int64_t)L * (L + 1) / 2; ++c) {
      DomainCovCell &cell = cells[c];
      if (!cell.cov || cell.cross_h) continue;
      auto **rows = static_cast<double **>(p.alloc(sizeof(double *) * V));
      double *sums = rows ? p.doubles(V * H) : nullptr;
      if (!sums) {
        host_issue_message(625, 60);
        ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
        return false;
      }
      for (size_t i = 0; i < V; ++i) rows[i] = sums + i * H;
      cell.cross_h = rows;
    }
  }
  return true;
}

}  // namespace

}  // namespace orv_inmem

using namespace orv_inmem;

extern "C" {

int32_t estimate_domain_covariance(ProcContext *ctx) {
  InMemoryStore *s = ctx->store;
  if (!s || !s->store_file || !ctx->domain_cov_cells || ctx->continuous_count <= 0) return ctx->rc;
  Pass p{ctx, s};
  setup(p);
  // The linearized values at the powers of 2 of the level variances (those
  // the in-memory pass summed at, from the whole sample's values).
  set_scales(p);
  if (!p.ps) return plain_domain_covariance(p);
  // With post-strata every row has a linearized value for every level: the
  // in-memory pass left their sums per PSU (with clusters) and per stratum;
  // without clusters the per-observation cross-products come from one pass,
  // about each level's first value in the stratum (its shift), with the
  // levels' sums about it and their counts (every level whose mean exists
  // has a value in the same rows).
  const int32_t V = p.V;
  const size_t H = (size_t)p.H, U = (size_t)p.U;
  double *row = s->row;
  std::vector<std::vector<double>> shift((size_t)ctx->domain_count), shift_lo((size_t)ctx->domain_count),
      count((size_t)ctx->domain_count), sum((size_t)ctx->domain_count);
  auto at = [&](std::vector<std::vector<double>> &x, int32_t d, int32_t j, int32_t i, int32_t h) -> double & {
    return x[(size_t)d][((size_t)j * (size_t)V + (size_t)i) * H + (size_t)h];
  };
  if (!p.clusters) {
    if (!keep_cross_sums(p)) return ctx->rc;
    for (int32_t d = 0; d < ctx->domain_count; ++d) {
      const size_t n = (size_t)ctx->domain_level_counts[d] * (size_t)V * H;
      shift[(size_t)d].assign(n, 0);
      shift_lo[(size_t)d].assign(n, 0);
      count[(size_t)d].assign(n, 0);
      sum[(size_t)d].assign(n, 0);
    }
    int32_t st = host_utilfile_seek(s->store_file, 0);
    if (st < 0) return host_failure(ctx, st);
    std::vector<TwiceDouble> zt;
    std::vector<double> z;
    for (int32_t r = 0; r < s->rows_used; ++r) {
      double a;
      int32_t h, u, ps;
      const int32_t got = read_mapped_row(p, row, &a, &h, &u, &ps);
      if (got < 0) return ctx->rc;
      if (got == 0) continue;
      for (int32_t d = 0; d < ctx->domain_count; ++d) {
        // (k -1, a missing DOMAIN value: the row's values are those of a row
        // outside every level.)
        const int32_t k = domain_level_of(p, row, d);
        DomainCovCell *cells = ctx->domain_cov_cells[d];
        if (!cells) continue;
        const int32_t L = ctx->domain_level_counts[d];
        zt.assign((size_t)L * (size_t)V, TwiceDouble{});
        z.assign((size_t)L * (size_t)V, 0);
        level_values(p, d, row, a, k, ps, zt.data());
        // Each value less its level's shift, rounded once.
        for (int32_t j = 0; j < L; ++j)
          for (int32_t i = 0; i < V; ++i) {
            const TwiceDouble zs = zt[(size_t)j * (size_t)V + (size_t)i];
            double &dj = z[(size_t)j * (size_t)V + (size_t)i];
            if (special(zs.hi) || special(zs.lo)) {
              dj = missing_std();
              continue;
            }
            const TwiceDouble zj = at_power(zs, p.zscale_of(ctx->domain_levels[d][j].inmem, kZMean, (size_t)i));
            double ss = 0;
            add_shifted(at(sum, d, j, i, h), ss, at(shift, d, j, i, h), at(shift_lo, d, j, i, h), at(count, d, j, i, h), zj);
            dj = twice_difference(zj.hi, zj.lo, at(shift, d, j, i, h), at(shift_lo, d, j, i, h));
          }
        for (int32_t b = 0; b < L; ++b)
          for (int32_t a2 = 0; a2 <= b; ++a2) {
            DomainCovCell &c = cells[(size_t)b * (size_t)(b + 1) / 2 + (size_t)a2];
            if (s->debug) host_log_printf("*********** for iDomain=%d, iLevel=%d*******", d, a2);
            if (!c.cross_h) continue;
            for (int32_t i = 0; i < V; ++i) {
              const double za = z[(size_t)a2 * (size_t)V + (size_t)i], zb = z[(size_t)b * (size_t)V + (size_t)i];
              if (!special(za) && !special(zb)) c.cross_h[i][h] += za * zb;
            }
          }
      }
    }
  }
  // The covariances, request by request, cell by cell (with clusters a
  // cell's sums of cross-products are taken here, one variable at a time).
  std::vector<double> psu_cross(p.clusters ? H : 0);
  each_covariance_cell(ctx, [&](int32_t d, DomainCovCell &c, const InMemoryWork *wa, const InMemoryWork *wb) {
    const double *units_a = static_cast<const double *>(c.level_a_record->units_h);
    // The PSUs that the levels' variances count (under post-strata those
    // holding the variable, the flags a request's levels share).
    const uint8_t *flags = static_cast<const uint8_t *>(c.level_a_record->psu_seen);
    for (int32_t i = 0; i < V; ++i) {
      const PsuUnits seen{flags ? flags + (size_t)i * U : nullptr};
      if (p.clusters) psu_cross.assign(H, 0);
      double *cross_h = p.clusters ? psu_cross.data() : c.cross_h[i];
      auto n_h = [&](int32_t h) {
        if (units_a) return Pass::at(const_cast<double *>(units_a), (size_t)i, (size_t)h, H);
        const double *v = p.stratum_vec(i, h);
        double m = p.clusters ? v[DODA_NCLU] + (p.flagged(i) ? v[DODA_NCLU_EMPTY] : 0)
                              : v[DODA_NOBS] + (p.flagged(i) ? v[DODA_NMISS] : 0);
        return special(m) ? 0.0 : m;
      };
      if (p.clusters) {
        if (!wa->mean_z_psu || !wb->mean_z_psu) continue;
        // The PSU sums less their stratum means, both to twice the precision.
        auto dev = [&](const InMemoryWork *w, int32_t u, int32_t h) {
          const size_t k = (size_t)i * U + (size_t)u, m = (size_t)i * H + (size_t)h;
          return twice_difference(w->mean_z_psu[k], w->mean_z_psu_lo[k], w->mean_z_h[m], w->mean_z_h_lo[m]);
        };
        for (int32_t u = 0; u < p.U; ++u) {
          const int32_t h = p.stratum_of_psu(u);
          if (h < 0 || h >= p.H || n_h(h) <= 1) continue;
          if (!seen(u)) continue;
          cross_h[h] += dev(wa, u, h) * dev(wb, u, h);
        }
      } else {
        // Centred over the n units, those without a value 0: for any n the
        // sum of the products less the product of the sums over n.
        for (int32_t h = 0; h < p.H; ++h) {
          const double n = n_h(h);
          if (n <= 1 || special(cross_h[h])) continue;
          const double ca = at(shift, d, c.level_a, i, h), cb = at(shift, d, c.level_b, i, h);
          const double k = n - at(count, d, c.level_a, i, h);
          const double sa = at(sum, d, c.level_a, i, h) - k * ca, sb = at(sum, d, c.level_b, i, h) - k * cb;
          cross_h[h] += k * ca * cb - sa * sb / n;
        }
      }
      for (int32_t h = 0; h < p.H; ++h) {
        const double n = n_h(h);
        if (n <= 1) continue;
        c.cov[i] += n * (1 - fraction(p, i, h)) * cross_h[h] / (n - 1);
      }
      // (With clusters, the in-memory pass's PSU sums are held at the same
      // powers, each level's its own.)
      if (c.cov_scale) c.cov_scale[i] = p.zscale_of(wa, kZMean, (size_t)i) + p.zscale_of(wb, kZMean, (size_t)i);
    }
  });
  return ctx->rc;
}

}  // extern "C"
