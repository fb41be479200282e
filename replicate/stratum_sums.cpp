// The strata's sums of the replication methods (Group::stratum_totals, or
// the sparse form past their share of MEMSIZE), formed from the units' sums
// after the group pass.  Every component's terms are added from zero in the
// order of the units, as the rows' pass adds them, so that each form gives
// the same sums to the bit; for the jackknife and the bootstrap also what
// each sum lost to rounding (their replicates' shifts subtract a stratum's
// total from its units' values: see replicate_methods.cpp).
#include <algorithm>
#include <unordered_map>
#include <vector>

#include "frame/twice_precision.h"
#include "replicate/replication.h"

namespace orv_rep {

namespace {

// The strata's sums, sparse, of units in their file out of stratum order:
// each (stratum, component) summed where it is first met as the file is
// read in unit order, then put in order.
int32_t sparse_sums_of_unordered_file(Group &g, bool rounding) {
  std::unordered_map<uint64_t, size_t> at;
  std::vector<uint64_t> keys;
  std::vector<double> sum, lost;
  UnitFile::Cursor cursor(g.unit_file);
  int32_t got;
  while ((got = cursor.next(g.unit_read)) > 0) {
    const uint64_t high = (uint64_t)(uint32_t)g.unit_read.stratum << 32;
    for (size_t i = 0; i < g.unit_read.component.size(); ++i) {
      const double v = g.unit_read.value[i];
      if (v == 0) continue;
      const uint64_t key = high | (uint32_t)g.unit_read.component[i];
      auto [it, fresh] = at.try_emplace(key, keys.size());
      if (fresh) {
        keys.push_back(key);
        sum.push_back(0);
        if (rounding) lost.push_back(0);
      }
      double &a = sum[it->second];
      if (rounding) {
        add_to(a, lost[it->second], v);
      } else {
        a += v;
      }
    }
  }
  if (got < 0) return -got;
  std::unordered_map<uint64_t, size_t>().swap(at);
  std::vector<size_t> order(keys.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  g.stratum_ptr.assign((size_t)g.H + 1, 0);
  g.stratum_idx.resize(order.size());
  g.stratum_val.resize(order.size());
  g.stratum_lost.resize(rounding ? order.size() : 0);
  for (size_t i = 0; i < order.size(); ++i) {
    const size_t k = order[i];
    ++g.stratum_ptr[(size_t)(keys[k] >> 32) + 1];
    g.stratum_idx[i] = (int32_t)(uint32_t)keys[k];
    g.stratum_val[i] = sum[k];
    if (rounding) g.stratum_lost[i] = lost[k] + (sum[k] - sum[k]);
  }
  for (int32_t h = 0; h < g.H; ++h) g.stratum_ptr[(size_t)h + 1] += g.stratum_ptr[(size_t)h];
  return 0;
}

// The strata's sums, sparse (Group::sparse_strata), from the units read
// stratum by stratum: in unit order when they come in stratum order, else
// (units in memory) through each stratum's list of its units, which holds
// them in unit order too.  A zero term changes no sum and is left out.
int32_t sparse_stratum_sums(Group &g, bool rounding, bool in_order) {
  if (g.unit_file.active() && !in_order) return sparse_sums_of_unordered_file(g, rounding);
  const int64_t M = g.lay.M;
  std::vector<double> sum((size_t)M, 0.0), lost(rounding ? (size_t)M : 0, 0.0);
  std::vector<uint8_t> seen((size_t)M, 0);
  std::vector<int32_t> touched;
  g.stratum_ptr.assign((size_t)g.H + 1, 0);
  g.stratum_idx.clear();
  g.stratum_val.clear();
  g.stratum_lost.clear();
  int32_t at = 0;  // the stratum being summed
  auto add = [&](int32_t c, double v) {
    if (v == 0) return;
    if (!seen[(size_t)c]) {
      seen[(size_t)c] = 1;
      touched.push_back(c);
    }
    if (rounding) {
      add_to(sum[(size_t)c], lost[(size_t)c], v);
    } else {
      sum[(size_t)c] += v;
    }
  };
  auto close = [&]() {
    std::sort(touched.begin(), touched.end());
    for (int32_t c : touched) {
      g.stratum_idx.push_back(c);
      g.stratum_val.push_back(sum[(size_t)c]);
      if (rounding) g.stratum_lost.push_back(lost[(size_t)c] + (sum[(size_t)c] - sum[(size_t)c]));
      sum[(size_t)c] = 0;
      if (rounding) lost[(size_t)c] = 0;
      seen[(size_t)c] = 0;
    }
    touched.clear();
    g.stratum_ptr[(size_t)at + 1] = (int64_t)g.stratum_idx.size();
    ++at;
  };
  auto reach = [&](int32_t h) {
    while (at < h) close();
  };
  if (g.unit_file.active()) {
    UnitFile::Cursor cursor(g.unit_file);
    int32_t got;
    while ((got = cursor.next(g.unit_read)) > 0) {
      reach(g.unit_read.stratum);
      for (size_t i = 0; i < g.unit_read.component.size(); ++i) add(g.unit_read.component[i], g.unit_read.value[i]);
    }
    if (got < 0) return -got;
  } else {
    auto unit = [&](int32_t u) {
      if (g.dense_units) {
        const double *t = &g.unit_totals[(size_t)u * (size_t)M];
        for (int64_t c = 0; c < M; ++c) add((int32_t)c, t[c]);
      } else {
        for (int64_t i = g.unit_ptr[(size_t)u]; i < g.unit_ptr[(size_t)u + 1]; ++i)
          add(g.unit_idx[(size_t)i], g.unit_val[(size_t)i]);
      }
    };
    if (in_order) {
      for (int32_t u = 0; u < g.U; ++u) {
        reach(g.unit_stratum[(size_t)u]);
        unit(u);
      }
    } else {
      for (int32_t h = 0; h < g.H; ++h) {
        reach(h);
        for (int32_t u : g.stratum_units[(size_t)h]) unit(u);
      }
    }
  }
  reach(g.H);
  return 0;
}

}  // namespace

bool strata_rounding(const ProcContext *ctx) {
  const DesignContext *d = ctx->design;
  return !d->repweights && (d->method == VARMETHOD_JACKKNIFE || d->method == VARMETHOD_BOOTSTRAP);
}

bool strata_past_share(const Group &g, int64_t M, bool rounding) {
  const int64_t arrays = rounding ? 4 : 1;
  return M > 0 && (double)sizeof(double) * arrays * g.H * (double)M > (double)(g.unit_budget / 4);
}

int32_t dense_stratum_sums(Group &g, bool rounding) {
  const int64_t M = g.lay.M;
  const size_t HM = (size_t)g.H * (size_t)M;
  std::vector<double> &sum = g.stratum_totals;
  std::vector<double> &lost = g.stratum_rounding;
  sum.assign(HM, 0.0);
  lost.assign(rounding ? HM : 0, 0.0);
  auto add = [&](size_t at, double v) {
    if (rounding) {
      add_to(sum[at], lost[at], v);
    } else {
      sum[at] += v;
    }
  };
  if (g.unit_file.active()) {
    UnitFile::Cursor cursor(g.unit_file);
    UnitFile::Unit &unit = g.unit_read;
    int32_t got;
    while ((got = cursor.next(unit)) > 0) {
      const size_t base = (size_t)unit.stratum * (size_t)M;
      for (size_t i = 0; i < unit.component.size(); ++i) add(base + (size_t)unit.component[i], unit.value[i]);
    }
    if (got < 0) return -got;
  } else {
    for (int32_t u = 0; u < g.U; ++u) {
      const size_t base = (size_t)g.unit_stratum[(size_t)u] * (size_t)M;
      if (g.dense_units) {
        const double *t = &g.unit_totals[(size_t)u * (size_t)M];
        for (int64_t c = 0; c < M; ++c) add(base + (size_t)c, t[c]);
      } else {
        const size_t p = unit_place(g, u);
        for (int64_t i = g.unit_ptr[p]; i < g.unit_ptr[p + 1]; ++i)
          add(base + (size_t)g.unit_idx[(size_t)i], g.unit_val[(size_t)i]);
      }
    }
  }
  // A sum that is not finite makes its rounding NaN, as in the sparse form.
  for (size_t i = 0; rounding && i < HM; ++i) lost[i] += sum[i] - sum[i];
  return 0;
}

int32_t form_stratum_sums(Group &g, int64_t M, bool rounding) {
  if (M == 0) return 0;
  g.sparse_strata = strata_past_share(g, M, rounding);
  if (g.sparse_strata)
    return sparse_stratum_sums(g, rounding, std::is_sorted(g.unit_stratum.begin(), g.unit_stratum.end()));
  return dense_stratum_sums(g, rounding);
}

}  // namespace orv_rep
