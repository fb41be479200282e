// The rows of a block of the group pass as they are by themselves, found on
// the thread that read the block: each row's weight, levels, post-stratum,
// DOMAIN targets and values, its components about the targets' centres, and
// the runs of rows of one unit with their sums.
#include <string.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "frame/missing_values.h"
#include "numeric/log_scale.h"
#include "replicate/group_pass_internal.h"

namespace orv_rep {

using namespace group_pass;

// Fills one reference per target and RATIO pair, stored at t * pairs + i, the place row_components
// reads. The references derive from g.center, so read_group_rows calls this again after centres
// move; otherwise residuals would be taken about an outdated ratio.
void settle_ratio_references(Group &g) {
  const Layout &L = g.lay;
  g.ratio_refs.assign((size_t)L.T * L.combos.size(), RatioReference());
  for (int32_t t = 0; t < L.T; ++t)
    for (size_t i = 0; i < L.combos.size(); ++i) {
      int32_t k = 0;
      const double rho = ratio_reference(g.center.data() + (size_t)t * (size_t)L.V, L.combos[i], &k);
      g.ratio_refs[(size_t)t * L.combos.size() + i] = RatioReference(rho, k);
    }
}

// Returns rho and sets k so that the ratio of the two centres is rho * 2^k. Centres 12 and 5 have
// exponents 3 and 2, giving 1.5 / 1.25 = 1.2 with k = 1, and 1.2 * 2 = 2.4.
double ratio_reference(const double *centre, const RatioCombo &c, int32_t *k) {
  *k = 0;
  const double n = centre[c.num_index], d = centre[c.den_index];
  // Zero means no reference: row_components then writes no residual item for the pair.
  if (c.residual < 0 || n == 0 || d == 0 || !finite(n) || !finite(d)) return 0;
  // Taking out both exponents first leaves magnitudes from 1 up to 2, so the division can neither
  // overflow nor underflow however far apart the centres are.
  const int32_t a = std::ilogb(n), b = std::ilogb(d);
  *k = a - b;
  return std::ldexp(n, -a) / std::ldexp(d, -b);
}

namespace group_pass {

// Appends one row's nonzero components to out as (index, value) pairs and returns their count. The
// values carry no weight; callers multiply by the scaled weight when they sum. The centres and
// ratio_refs must be settled for these rows beforehand.
uint32_t row_components(const Group &g, int32_t p, const int32_t *targets, int32_t target_count, const int32_t *cats,
                        const double *ys, RowItems &out) {
  const Layout &L = g.lay;
  const size_t pairs = L.combos.size();
  // At most, per target: two items a continuous column (three with the
  // geometric centre), two a categorical one, four a RATIO pair; then the
  // post-stratum's.
  const size_t most =
      (size_t)target_count * ((size_t)L.V * (L.geo ? 3 : 2) + 2 * (size_t)L.K + 4 * pairs) + 1;
  // Items are written through a bare pointer with no further check, so any new kind of item must
  // also be counted in the bound above.
  std::pair<int64_t, double> *const first = out.room(most);
  std::pair<int64_t, double> *o = first;
  for (int32_t ti = 0; ti < target_count; ++ti) {
    const int32_t t = targets[ti];
    // A negative target means the row belongs to no level of that DOMAIN; its other targets still
    // count.
    if (t < 0) continue;
    const int64_t base = L.at(p, t, 0);
    // The target's own centres and reference ratios.
    const double *centre = g.center.data() + (size_t)t * (size_t)L.V;
    const double *geo_centre = L.geo ? g.geo_center.data() + (size_t)t * (size_t)L.V : nullptr;
    const RatioReference *refs = g.ratio_refs.data() + (size_t)t * pairs;
    for (int32_t i = 0; i < L.V; ++i) {
      const double y = ys[i];
      if (!finite(y)) continue;
      // A column's slots are its count, its sum about the centre and, with geo, its log sum. With
      // a stride of 3, column 2 uses offsets 6, 7 and 8.
      const int64_t at = base + (int64_t)i * L.cont_stride;
      *o++ = {at, 1.0};
      *o++ = {at + 1, y - centre[i]};
      // Only positive values have a logarithm, so zero and negative ones enter the first two slots
      // alone.
      if (L.geo && y > 0) *o++ = {at + 2, log_ratio(y, geo_centre[i])};
    }
    for (int32_t k = 0; k < L.K; ++k) {
      const int32_t j = cats[k];
      // A level outside the layout adds to neither the count nor a level slot, since its index
      // would fall into another component's slots.
      if (j < 0 || j >= L.cat_levels[(size_t)k]) continue;
      const int64_t at = base + L.cat_offset[(size_t)k];
      *o++ = {at, 1.0};
      *o++ = {at + 1 + j, 1.0};
    }
    for (size_t ci = 0; ci < pairs; ++ci) {
      const RatioCombo &rc = L.combos[ci];
      const bool num_present = rc.num_kind == 1 ? finite(ys[rc.num_index]) : cats[rc.num_index] >= 0;
      const bool den_present = rc.den_kind == 1 ? finite(ys[rc.den_index]) : cats[rc.den_index] >= 0;
      // A pair counts a row only when both sides are present, so its count and sums can differ
      // from those of the columns taken singly.
      if (!num_present || !den_present) continue;
      // The slots are the count, then num_width slots, then den_width slots. With a continuous
      // numerator and denominator level 2, the items land at at, at + 1 and at + 4.
      const int64_t at = base + rc.offset;
      *o++ = {at, 1.0};
      if (rc.num_kind == 1)
        *o++ = {at + 1, ys[rc.num_index] - centre[rc.num_index]};
      else if (cats[rc.num_index] < rc.num_width)
        *o++ = {at + 1 + cats[rc.num_index], 1.0};
      if (rc.den_kind == 1)
        *o++ = {at + 1 + rc.num_width, ys[rc.den_index] - centre[rc.den_index]};
      else if (cats[rc.den_index] < rc.den_width)
        *o++ = {at + 1 + rc.num_width + cats[rc.den_index], 1.0};
      // y - rho 2^k x rounded once: what the two values share cancels
      // exactly.
      if (rc.residual >= 0 && refs[ci].rho != 0)
        *o++ = {base + rc.residual, refs[ci].residual(ys[rc.num_index], ys[rc.den_index])};
    }
  }
  // Added once per row, not once per target.
  if (L.psw >= 0) *o++ = {L.psw + p, 1.0};
  const uint32_t count = (uint32_t)(o - first);
  out.used += count;
  return count;
}

// Resets a slot's arrays for its next block. The defaults matter: describe leaves a rejected row
// early, and its remaining entries keep the values set here.
void BlockRows::begin(int32_t rows, size_t strata_vars, size_t cluster_vars, const Layout &L) {
  n = rows;
  nst = strata_vars;
  ncl = cluster_vars;
  E = L.E;
  K = L.K;
  V = L.V;
  const size_t r = (size_t)rows;
  state.assign(r, kKept);
  w.assign(r, 0.0);
  h.assign(r, 0);
  strata.assign(r * nst, 0);
  clusters.assign(r * ncl, 0);
  p.assign(r, 0);
  targets.assign(r * (size_t)(E + 1), -1);
  cats.assign(r * (size_t)K, -1);
  ys.assign(r * (size_t)V, 0.0);
  item_begin.assign(r, 0);
  item_count.assign(r, 0);
  items.used = 0;
  // These marks tell the consuming side which results this block already has; left over from the
  // previous block, they would pass off its sums as this one's.
  components = false;
  rep_state = 0;
  runs_found = false;
  // The last DOMAIN key and target are kept from block to block and start afresh only when the
  // number of DOMAINs changes.
  if (last_domain_key.size() != (size_t)E) {
    last_domain_key.assign((size_t)E, std::string());
    last_domain_target.assign((size_t)E, -2);  // -2: none yet
  }
}

// Copies each row into the reader's buffer and codes it from there. The first failed check sets
// the row's state and skips the rest. Levels are coded through the slot's own reader rd, while
// shared is only searched.
void BlockRows::describe(const Group &g, const Reader &shared, const HostRowBlock *block, bool stand_in, bool check_weights) {
  const Layout &L = g.lay;
  const size_t nv = rd.vars.size();
  const size_t skip_from = rd.first_repweight_column >= 0 ? (size_t)rd.first_repweight_column : nv;
  const size_t skip_to = skip_from + (size_t)(rd.first_repweight_column >= 0 ? g.R : 0);
  // The replicate weights, checked without branches: false for a missing
  // value, an infinity or a negative one.
  usable = true;
  for (size_t c = skip_from; c < skip_to && check_weights; ++c) {
    const double *x = block->numbers[c];
    bool ok = true;
    for (int32_t i = 0; i < n; ++i) ok &= (x[i] >= 0.0) & (x[i] <= DBL_MAX);
    usable = usable && ok;
  }
  for (int32_t i = 0; i < n; ++i) {
    char *buf = rd.buffer.data();
    for (size_t c = 0; c < nv; ++c) {
      if (c == skip_from) {
        // The loop's own step then lands on skip_to: with skipped columns 5 to 8, c becomes 8 and
        // the next one copied is 9.
        c = skip_to - 1;  // read where they are
        continue;
      }
      char *dst = buf + rd.offsets[c];
      if (block->numbers[c]) {
        memcpy(dst, block->numbers[c] + i, 8);
      } else {
        const size_t len = (size_t)block->lengths[c], width = (size_t)rd.widths[c];
        // Text is cut or blank-padded to the reader's width, so a text of 3 bytes in a width of 5
        // gets two blanks and no bytes of an earlier row remain.
        const size_t m = len < width ? len : width;
        memcpy(dst, block->texts[c] + (size_t)i * len, m);
        if (m < width) memset(dst + m, ' ', width - m);
      }
    }
    // The weight: without a WEIGHT statement, the mean of the replicate
    // weights, formed as the summary engine forms it (the sum in the order
    // of the variables over the columns in use), so that the full sample
    // here is the engine's.
    double wi = 1.0;
    if (rd.weight_offset >= 0) {
      wi = at_offset(rd, rd.weight_offset);
    } else if (stand_in) {
      wi = 0.0;
      for (size_t c = skip_from; c < skip_to; ++c) wi += block->numbers[c][i];
      wi /= rd.ctx->repweight_column_count;
    }
    if (!finite(wi) || !(wi > 0)) {
      // block_rows drops such a row before looking up its stratum, unlike rows with a bad unit or
      // post-stratum, whose stratum is looked up first.
      state[(size_t)i] = kWeightBad;
      continue;
    }
    w[(size_t)i] = wi;
    if (nst > 0) {
      int32_t *lv = strata.data() + (size_t)i * nst;
      for (size_t j = 0; j < nst; ++j) {
        ClassReader &c = rd.classes[(size_t)rd.strata_reader[j]];
        // Stored one higher, so 0 or less marks a level not found. The row is not rejected here;
        // block_rows tests for lv >= 1 in row order.
        lv[j] = class_level(rd, c, buf + c.view_offset) + 1;
      }
    }
    if (ncl > 0) {
      int32_t *lv = clusters.data() + (size_t)i * ncl;
      bool ok = true;
      for (size_t j = 0; j < ncl && ok; ++j) {
        ClassReader &c = rd.classes[(size_t)rd.cluster_reader[j]];
        lv[j] = class_level(rd, c, buf + c.view_offset);
        ok = lv[j] >= 0;
      }
      if (!ok) {
        state[(size_t)i] = kUnitBad;
        continue;
      }
    }
    if (L.poststrata) {
      std::string pkey;
      bool ok = true;
      for (int32_t r : rd.ps_reader) {
        ClassReader &c = rd.classes[(size_t)r];
        const int32_t l = class_level(rd, c, buf + c.view_offset);
        ok = ok && l >= 0;
        // The key is the levels' raw bytes, here without the added 1 that DOMAIN keys carry; the
        // keys of the map must be formed the same way to be found.
        pkey.append(reinterpret_cast<const char *>(&l), sizeof l);
      }
      auto it = ok ? shared.ps_keys.find(pkey) : shared.ps_keys.end();
      if (!ok || it == shared.ps_keys.end()) {
        state[(size_t)i] = kPostStratumBad;
        continue;
      }
      p[(size_t)i] = it->second;
    }
    // DOMAIN levels, categorical levels, continuous values.
    int32_t *t = targets.data() + (size_t)i * (size_t)(E + 1);
    // Target 0 is the whole sample, which every row reaching this point belongs to.
    t[0] = 0;
    for (int32_t e = 0; e < E; ++e) {
      rd.key.clear();
      bool ok = true;
      for (size_t j = 0; j < rd.dom_reader[(size_t)e].size() && ok; ++j) {
        ClassReader &c = rd.classes[(size_t)rd.dom_reader[(size_t)e][j]];
        const int32_t l = class_level(rd, c, buf + c.view_offset) + 1;
        ok = l >= 1;
        rd.key.append(reinterpret_cast<const char *>(&l), sizeof l);
      }
      int32_t target = -1;
      // Neighbouring rows often share a key, which saves the map search. A remembered -1 is a
      // valid answer (key not in the map), which is why an empty memory needs the separate value
      // -2.
      if (ok && last_domain_target[(size_t)e] != -2 && rd.key == last_domain_key[(size_t)e]) {
        target = last_domain_target[(size_t)e];
      } else if (ok) {
        auto it = shared.domain_keys[(size_t)e].find(rd.key);
        // Targets number the DOMAINs' levels one after another behind the whole sample: with 3 and
        // 2 levels the first targets are 1 and 4, so entry 1 of the second DOMAIN is target 5.
        if (it != shared.domain_keys[(size_t)e].end()) target = L.first_target[(size_t)e] + it->second;
        last_domain_key[(size_t)e] = rd.key;
        last_domain_target[(size_t)e] = target;
      }
      t[e + 1] = target;
    }
    int32_t *ck = cats.data() + (size_t)i * (size_t)K;
    for (int32_t j = 0; j < K; ++j) {
      ClassReader &c = rd.classes[(size_t)rd.cat_reader[(size_t)j]];
      // A negative level stays as it is: the row is kept and only this variable's items are left
      // out.
      ck[j] = class_level(rd, c, buf + c.view_offset);
    }
    double *y = ys.data() + (size_t)i * (size_t)V;
    for (int32_t v = 0; v < V; ++v) {
      const double x = at_offset(rd, rd.cont_offset[(size_t)v]);
      y[v] = finite(x) ? x : missing_std();
    }
  }
}

// Needs the rows described and the centres settled. Rows not kept are passed over and hold the
// zero count given by begin.
void BlockRows::find_components(const Group &g) {
  items.used = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int8_t st = state[(size_t)i];
    if (st != kKept) continue;
    // Taken before the call, because row_components moves items.used past the row's items.
    item_begin[(size_t)i] = items.used;
    item_count[(size_t)i] = row_components(g, p[(size_t)i], targets.data() + (size_t)i * (size_t)(E + 1), E + 1,
                                           cats.data() + (size_t)i * (size_t)K, ys.data() + (size_t)i * (size_t)V, items);
  }
  components = true;
}

// Groups neighbouring kept rows of equal stratum and cluster levels and sums their weighted items,
// so find_components must have run. block_rows takes a run's sums only when its first row opens a
// new unit; added to a unit already begun, they would change the order of the additions and so the
// rounding.
void BlockRows::find_runs(const Group &g) {
  runs.clear();
  run_sums.clear();
  // Maps a component to its place in the current run's sums, -1 for none. It is filled only when M
  // changes, since each run clears its own entries.
  if (local_of.size() != (size_t)g.lay.M) local_of.assign((size_t)g.lay.M, -1);
  auto alike = [](const int32_t *a, const int32_t *b, size_t k) {
    for (size_t j = 0; j < k; ++j)
      if (a[j] != b[j]) return false;
    return true;
  };
  for (int32_t i = 0; i < n;) {
    if (state[(size_t)i] != kKept) {
      ++i;
      continue;
    }
    const int32_t *st = strata.data() + (size_t)i * nst, *cl = clusters.data() + (size_t)i * ncl;
    int32_t e = i + 1;
    // A row that is not kept ends the run, even when the same unit goes on after it.
    while (e < n && state[(size_t)e] == kKept && alike(strata.data() + (size_t)e * nst, st, nst) &&
           alike(clusters.data() + (size_t)e * ncl, cl, ncl))
      ++e;
    const size_t base = run_sums.size();
    int32_t *const local_at = local_of.data();
    std::pair<int64_t, double> *sums = run_sums.data() + base;
    for (int32_t r = i; r < e; ++r) {
      const double wr = scaled_weight(g, w[(size_t)r]);
      const auto *it = items_of(r), *end = it + item_count[(size_t)r];
      for (; it != end; ++it) {
        int32_t local = local_at[it->first];
        if (local < 0) {
          // A component new to the run.
          local = local_at[it->first] = (int32_t)(run_sums.size() - base);
          run_sums.push_back({it->first, 0.0});
          // push_back may move the vector's storage, so the pointer is taken again.
          sums = run_sums.data() + base;
        }
        sums[local].second += wr * it->second;
      }
    }
    // Clears just the components this run touched, which costs far less than resetting all M
    // entries when runs are short.
    for (size_t k = base; k < run_sums.size(); ++k) local_of[(size_t)run_sums[k].first] = -1;
    // Both ranges exclude their end: rows of units A, A, B give runs 0 to 2 and 2 to 3.
    runs.push_back(Run{i, e, base, run_sums.size()});
    i = e;
  }
  runs_found = true;
}

}  // namespace group_pass
}  // namespace orv_rep
