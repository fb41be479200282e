// The group pass of the replication methods: one read of the BY group's
// rows that codes each row in the summary engine's numbering and sums its
// linear components per unit, per stratum and for the whole sample (see
// replication.h), followed by the design checks of the method: the number
// of PSUs of every stratum.  Its pieces: the row layout and its reader
// (pass_reader.cpp), the rows of a block by themselves (block_rows.cpp), the
// blocks' sums of supplied replicate weights (replicate_weight_sums.cpp);
// here the component layout, the rows taken in data order into the units'
// and strata's sums, the units put in the engine's order, and the checks.
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "design/design_context.h"
#include "estimate/doda_vector.h"
#include "estimate/variance_scales.h"
#include "frame/host_objects.h"
#include "frame/missing_values.h"
#include "frame/reader_rows.h"
#include "frame/return_codes.h"
#include "replicate/group_pass_internal.h"
#include "replicate/replicate.h"
#include "replicate/replication.h"
#include "setup/setup.h"
#include "store/in_memory_store.h"
#include "store/store.h"

namespace orv_rep {

using namespace group_pass;

// The component layout.

int32_t build_layout(ProcContext *ctx, Group &g) {
  Layout &L = g.lay;
  L.V = ctx->continuous_count;
  L.K = ctx->categorical_count;
  L.E = ctx->domain_count;
  L.geo = ctx->geometric_requested != 0;
  L.cont_stride = L.geo ? 3 : 2;
  int32_t off = L.V * L.cont_stride;
  L.cat_offset.assign((size_t)L.K, 0);
  L.cat_levels.assign((size_t)L.K, 0);
  for (int32_t k = 0; k < L.K; ++k) {
    L.cat_offset[(size_t)k] = off;
    L.cat_levels[(size_t)k] = ctx->categorical_vars[k].level_count;
    off += 1 + L.cat_levels[(size_t)k];
  }
  L.combos.clear();
  for (int32_t s = 0; s < ctx->ratio_count; ++s) {
    const RatioStatement &st = ctx->ratio_statements[s];
    for (int32_t a = 0; a < st.num_count; ++a) {
      if (st.num_index[a] < 0) continue;
      for (int32_t b = 0; b < st.den_count; ++b) {
        if (st.den_index[b] < 0) continue;
        RatioCombo c;
        c.statement = s;
        c.num_kind = st.num_kind[a];
        c.num_index = st.num_index[a];
        c.den_kind = st.den_kind[b];
        c.den_index = st.den_index[b];
        c.num_width = c.num_kind == 1 ? 1 : ctx->categorical_vars[c.num_index].level_count;
        c.den_width = c.den_kind == 1 ? 1 : ctx->categorical_vars[c.den_index].level_count;
        c.offset = off;
        off += 1 + c.num_width + c.den_width;
        if (c.num_kind == 1 && c.den_kind == 1) c.residual = off++;
        L.combos.push_back(c);
      }
    }
  }
  L.B = off > 0 ? off : 1;
  L.T = 1;
  L.first_target.assign((size_t)L.E, 0);
  L.level_count.assign((size_t)L.E, 0);
  for (int32_t e = 0; e < L.E; ++e) {
    L.first_target[(size_t)e] = L.T;
    L.level_count[(size_t)e] = ctx->domain_level_counts[e];
    L.T += ctx->domain_level_counts[e];
  }
  L.poststrata = poststratified(ctx);
  L.P = L.poststrata && ctx->store->poststratum_levels > 0 ? ctx->store->poststratum_levels : 1;
  L.M = (int64_t)L.P * L.T * L.B;
  L.psw = -1;
  if (L.poststrata) {
    L.psw = L.M;
    L.M += L.P;
  }
  return 0;
}

bool read_row(HostReader *reader, int32_t *failure) {
  HostRequest req;
  if (reader_next_row(reader, &req)) return reader->current_row != nullptr;
  const int32_t status = reader->last_status;
  if (failure && status != 0 && status != HOSTST_END_OF_GROUP) *failure = status;
  return false;
}

std::vector<int32_t> stratum_key(ProcContext *ctx, int32_t h) {
  std::vector<int32_t> key;
  if (!ctx->stratum_dictionary || h < 0 || ctx->strata_count <= 0) return key;
  MethodArg a[2];
  memset(a, 0, sizeof a);
  a[0].type = ARGTYPE_INT;
  a[0].value.i = h;
  a[1].type = ARGTYPE_INT_VECTOR;
  if (invoke_method(ctx->stratum_dictionary, nullptr, assoc_find, 2, a) != 0 || !a[1].address ||
      a[1].length != (uint64_t)ctx->strata_count)
    return key;
  const int32_t *levels = static_cast<const int32_t *>(a[1].address);
  key.assign(levels, levels + ctx->strata_count);
  return key;
}

std::string stratum_name(ProcContext *ctx, int32_t h) {
  std::vector<int32_t> key = stratum_key(ctx, h);
  if (key.empty()) return std::to_string(h + 1);
  std::string out;
  for (int32_t i = 0; i < ctx->strata_count; ++i) {
    ClassVarEntry *e = &ctx->class_vars[ctx->strata_table[i].class_index];
    const int32_t n = level_text(ctx, e, key[(size_t)i]);
    if (!out.empty()) out += ", ";
    out.append(e->descriptor->name, (size_t)e->descriptor->name_length);
    out += '=';
    out.append(e->value_buffer, (size_t)(n > 0 ? n : 0));
  }
  return out;
}

// The checks of the method on the PSUs of every stratum.
int32_t check_design(ProcContext *ctx, Group &g) {
  DesignContext *d = ctx->design;
  const int32_t method = d->method;
  if (d->repweights || method == VARMETHOD_TAYLOR) return 0;
  if (g.kept == 0) {
    host_issue_message(836, 114);
    return RC_HOST_ERROR;
  }
  if (g.stratified) {
    for (int32_t h = 0; h < g.H; ++h) {
      const size_t n = g.stratum_units[(size_t)h].size();
      if (n == 0) {
        std::string s = stratum_name(ctx, h);
        if (method == VARMETHOD_BRR) host_issue_message(836, 112, (int32_t)s.size(), s.c_str());
        else if (method == VARMETHOD_JACKKNIFE) host_issue_message(836, 113, (int32_t)s.size(), s.c_str());
        else host_issue_message(836, 2601, (int32_t)s.size(), s.c_str());
        return design_error(ctx);
      }
      if (method == VARMETHOD_BRR && n != 2) {
        std::string s = stratum_name(ctx, h);
        host_issue_message(836, 2380, (int32_t)s.size(), s.c_str(), (int32_t)n);
        return design_error(ctx);
      }
      if (n == 1 && (method == VARMETHOD_JACKKNIFE || method == VARMETHOD_BOOTSTRAP)) {
        std::string s = stratum_name(ctx, h);
        host_issue_message(836, method == VARMETHOD_JACKKNIFE ? 110 : 111, (int32_t)s.size(), s.c_str());
        return design_error(ctx);
      }
    }
  }
  if (g.U < 2 && (method == VARMETHOD_JACKKNIFE || method == VARMETHOD_BOOTSTRAP)) {
    host_issue_message(836, method == VARMETHOD_JACKKNIFE ? 100 : 101, g.U);
    return design_error(ctx);
  }
  return 0;
}

namespace {

constexpr uint8_t kCentrePending = 1, kGeoCentrePending = 2;

// The targets whose centre (or geometric centre) of column v waits for the whole
// sample's take it, now that it is found.
void settle_pending_centres(Group &g, int32_t v, uint8_t which) {
  const size_t V = (size_t)g.lay.V;
  for (int32_t t = 1; t < g.lay.T; ++t) {
    uint8_t &pending = g.center_pending[(size_t)t * V + (size_t)v];
    if (!(pending & which)) continue;
    pending = (uint8_t)(pending & ~which);
    if (which == kCentrePending)
      g.center[(size_t)t * V + (size_t)v] = g.center[(size_t)v];
    else
      g.geo_center[(size_t)t * V + (size_t)v] = g.geo_center[(size_t)v];
  }
}

// Every DOMAIN level's centres (see read_group_rows): its full-sample mean
// and geometric mean where it has them, else the whole
// sample's, at once when known or when found.
void centre_domain_levels(const ProcContext *ctx, Group &g) {
  const Layout &L = g.lay;
  const size_t V = (size_t)L.V;
  for (int32_t e = 0; e < L.E; ++e)
    for (int32_t l = 0; l < L.level_count[(size_t)e]; ++l) {
      const int32_t t = L.first_target[(size_t)e] + l;
      const DomainLevel *level = ctx->domain_levels && ctx->domain_levels[e] ? &ctx->domain_levels[e][l] : nullptr;
      for (size_t v = 0; v < V; ++v) {
        const DodaVector *s = level && level->stats && (int32_t)v < ctx->column_count ? level->stats[v] : nullptr;
        const double m = s ? s->slot[DODA_MEAN] : missing_std();
        const double gm = s ? s->slot[DODA_GEOMEAN] : missing_std();
        const size_t at = (size_t)t * V + v;
        uint8_t pending = 0;
        if (!is_special_value(m))
          g.center[at] = m;
        else
          pending |= kCentrePending;
        if (L.geo && !is_special_value(gm) && gm > 0)
          g.geo_center[at] = gm;
        else if (L.geo)
          pending |= kGeoCentrePending;
        g.center_pending[at] = pending;
      }
    }
  for (int32_t v = 0; v < L.V; ++v) {
    if (g.center_set[(size_t)v] >= 1) settle_pending_centres(g, v, kCentrePending);
    if (g.center_set[(size_t)v] >= 2) settle_pending_centres(g, v, kGeoCentrePending);
  }
}

// The units' components kept so far, to the unit file; the vectors' memory
// goes back.
int32_t spill_units(Group &g) {
  if (int32_t st = g.unit_file.open(); st != 0) return st;
  const int32_t n = (int32_t)g.unit_ptr.size() - 1;
  for (int32_t u = 0; u < n; ++u) {
    const int64_t b = g.unit_ptr[(size_t)u], e = g.unit_ptr[(size_t)u + 1];
    if (int32_t st = g.unit_file.append(g.unit_stratum[(size_t)u], u, g.unit_idx.data() + b, g.unit_val.data() + b, e - b);
        st != 0)
      return st;
  }
  std::vector<int64_t>().swap(g.unit_ptr);
  std::vector<int32_t>().swap(g.unit_idx);
  std::vector<double>().swap(g.unit_val);
  return 0;
}

}  // namespace

namespace {

// The units of a clustered design in the order of the engine's strata and
// cluster levels, once the pass has met them all (in the order met, their
// keys unit_keys): their strata, row counts, kept rows and sums follow them,
// and the strata's sums are formed from theirs.
int32_t order_units(ProcContext *ctx, Group &g, UnitSums &sums, const std::vector<std::string> &unit_keys, int64_t M,
                    bool rounding) {
  g.U = (int32_t)unit_keys.size();
  std::vector<int32_t> order((size_t)g.U);
  for (int32_t u = 0; u < g.U; ++u) order[(size_t)u] = u;
  std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    const std::string &x = unit_keys[(size_t)a], &y = unit_keys[(size_t)b];
    const size_t n = x.size() / 4;
    for (size_t i = 0; i < n; ++i) {
      int32_t xa, yb;
      memcpy(&xa, x.data() + 4 * i, 4);
      memcpy(&yb, y.data() + 4 * i, 4);
      if (xa != yb) return xa < yb;
    }
    return a < b;
  });
  std::vector<int32_t> rank((size_t)g.U);
  for (int32_t u = 0; u < g.U; ++u) rank[(size_t)order[(size_t)u]] = u;
  // Each unit's stratum and row count follow it to its rank.
  std::vector<int32_t> stratum((size_t)g.U);
  std::vector<int64_t> rows((size_t)g.U);
  for (int32_t u = 0; u < g.U; ++u) {
    stratum[(size_t)rank[(size_t)u]] = g.unit_stratum[(size_t)u];
    rows[(size_t)rank[(size_t)u]] = g.unit_rows[(size_t)u];
  }
  g.unit_stratum.swap(stratum);
  g.unit_rows.swap(rows);
  for (auto &list : g.stratum_units)
    for (int32_t &u : list) u = rank[(size_t)u];
  if (g.keep_rows) g.rows.renumber(2, rank);
  if (int32_t st2 = sums.finish(rank, g.unit_stratum, &g.unit_totals, &g.unit_ptr, &g.unit_idx, &g.unit_val,
                                &g.unit_file);
      st2 != 0)
    return st2;
  g.dense_units = sums.form() == UnitSums::kDense;
  if (int32_t st2 = form_stratum_sums(g, M, rounding); st2 != 0) return st2;
  if (M > 0 && g.unit_file.active()) {
    // BRR (a stratum's first and second PSUs) and the bootstrap (whose
    // draws number a stratum's PSUs so) read a stratum's units in the
    // order met; the jackknife deletes them in turn by rank.
    const int32_t method = ctx->design->method;
    if (method == VARMETHOD_BRR || method == VARMETHOD_BOOTSTRAP) {
      std::vector<int32_t> place((size_t)g.U);
      int32_t p = 0;
      bool moved = false;
      for (const auto &list : g.stratum_units)
        for (int32_t u : list) {
          moved = moved || u != p;
          place[(size_t)u] = p++;
        }
      if (moved)
        if (int32_t st2 = g.unit_file.order_by_unit({}, place, &g.unit_stratum); st2 != 0) return st2;
    }
  }
  return 0;
}

}  // namespace

// Reads the group's rows once.
int32_t read_group_rows(ProcContext *ctx, Group &g) {
  DesignContext *d = ctx->design;
  const Layout &L = g.lay;
  Reader rd;
  if (int32_t st = build_reader(ctx, g, rd); st != 0) return st;
  g.stratified = ctx->strata_count > 0 && ctx->stratum_count > 0 && !d->repweights;
  g.clustered = ctx->cluster_var_count > 0 && !d->repweights;
  g.H = g.stratified ? ctx->stratum_count : 1;
  g.center.assign((size_t)L.T * (size_t)L.V, 0);
  g.geo_center.assign(L.geo ? (size_t)L.T * (size_t)L.V : (size_t)L.V, 0);
  g.center_set.assign((size_t)L.V, 0);
  g.center_pending.assign((size_t)L.T * (size_t)L.V, 0);
  // A continuous variable's centre is its full-sample mean where the pass
  // before gave one: the components then carry the values' distance from
  // their mean, whatever row comes first (a first value far from the rest,
  // of tiny weight, cost the replicates' deviations the digits of that
  // distance).  Otherwise its first value, found below.
  // So too its geometric centre: its full-sample geometric mean (the
  // in-memory pass's), else its first positive value.
  if (ctx->column_stats)
    for (int32_t v = 0; v < L.V && v < ctx->column_count; ++v) {
      const double m = ctx->column_stats[v].slot[DODA_MEAN];
      if (is_special_value(m)) continue;
      g.center[(size_t)v] = m;
      g.center_set[(size_t)v] = 1;
      const double gm = ctx->column_stats[v].slot[DODA_GEOMEAN];
      if (!L.geo || is_special_value(gm) || !(gm > 0)) continue;
      g.geo_center[(size_t)v] = gm;
      g.center_set[(size_t)v] = 2;
    }
  // A DOMAIN level's centres are its own full-sample mean (and geometric
  // mean): about the whole sample's, a level far from the rest lost its
  // spread in the difference of large sums (1e3 beside 1e13: its ratio's
  // standard error 1e4 times too large), about its first value the same
  // with a far first row.  A level without one takes the whole sample's.
  centre_domain_levels(ctx, g);
  g.item_scale =
      L.poststrata || !rows_weighted(ctx) ? 0 : weight_total_scale(ctx->crossing_weight_total);
  const int64_t M = g.rows_only ? 0 : L.M;
  const bool rounding = strata_rounding(ctx);
  g.unit_budget = kept_rows_budget();
  // The strata's sums: without clusters added as the rows come while they
  // fit their share of MEMSIZE; else, and with clusters, formed from the
  // units' sums after the pass (form_stratum_sums).
  const bool strata_after = g.clustered || (g.sparse_units && strata_past_share(g, M, rounding));
  g.stratum_totals.assign(strata_after ? 0 : (size_t)g.H * (size_t)M, 0.0);
  g.stratum_units.assign((size_t)g.H, {});
  g.row_width = 4 + L.E + L.K + L.V;
  // The kept rows (see KeptRows::begin for their room) and what they hold
  // beyond the row's layout.
  const bool keep_repweights = g.keep_rows && d->repweights && (ctx->quantile.quantiles_requested || g.weights_output);
  int32_t kept_width = g.row_width;
  g.rep_column = keep_repweights ? kept_width : -1;
  kept_width += keep_repweights ? g.R : 0;
  g.input_column = g.weights_output ? kept_width : -1;
  kept_width += g.weights_output ? 1 : 0;
  if (g.keep_rows) {
    const int64_t group_rows = ctx->group_rows > 0 && ctx->group_rows < 1e12 ? (int64_t)ctx->group_rows : 0;
    g.rows.begin(kept_width, kept_rows_budget(), group_rows);
  }
  std::vector<double> kept_row((size_t)kept_width);
  RowItems late;  // a row's components, of a block prepared before the centres were known
  // With clusters, the units' sums: dense while they fit an eighth of
  // MEMSIZE, else sparse within half of it, else in a utility file
  // (unit_sums.h).
  UnitSums sums;
  sums.begin(g.clustered ? M : 0, g.unit_budget / 4, g.unit_budget);
  std::vector<int32_t> spill_idx;
  std::vector<double> spill_val;
  if (d->repweights) {
    g.rep_totals.assign((size_t)L.M * (size_t)g.R, 0.0);
    g.rep_shift.assign((size_t)L.M * (size_t)g.R, 0.0);
    g.rep_shift_lo.assign((size_t)L.M * (size_t)g.R, 0.0);
    g.rep_nonempty.assign((size_t)g.R, 0);
  }
  std::unordered_map<std::string, int32_t> units;  // clustered: (stratum, cluster levels) -> unit
  std::vector<std::string> unit_keys;
  std::vector<int32_t> strata_levels((size_t)ctx->strata_count);
  std::string ukey;
  std::vector<int32_t> last_unit_levels;
  int32_t last_unit = -1, last_unit_stratum = -1, last_stratum = -1;
  bool have_last_stratum = false;
  std::vector<int32_t> last_strata_levels;
  HostReader *reader = ctx->dataset;
  if (host_reader_reposition(reader, REPOS_GROUP_START) != 0) {
    host_report_status(nullptr, reader->last_status ? reader->last_status : HOSTST_FAILED);
    return RC_HOST_ERROR;
  }
  int32_t result = 0;
  std::vector<double> wr((size_t)g.R);
  const bool stand_in = repweights_stand_in(ctx) && g.R > 0;
  const size_t ncl = g.clustered ? rd.cluster_reader.size() : 0;
  const size_t nst = g.stratified ? rd.strata_reader.size() : 0;
  // A continuous variable without a full-sample mean takes the first value of
  // the group's kept rows as its centre; once each has one (none changes
  // later), a block's components can be found where the block is prepared.
  std::atomic<bool> centres_final{L.V == 0};
  bool centres_moved = false;  // a centre found in the block at hand
  settle_ratio_references(g);
  auto all_centres_set = [&] {
    for (int32_t v = 0; v < L.V; ++v)
      if (g.center_set[(size_t)v] < (L.geo ? 2 : 1)) return false;
    return true;
  };

  // A block's rows: what each row gives by itself (its weight, levels,
  // post-stratum, DOMAIN targets and values, and its components when the
  // centres are known) is found on the thread that read the block; then, in
  // the order of the rows, which rows are kept and the centres, and the
  // units and the sums, so that every sum adds the rows in the order of the
  // data whatever the threads.
  auto block_rows = [&](BlockRows &br) -> int32_t {
    const int32_t n = br.n;
    // Kept rows and strata, in order.
    for (int32_t i = 0; i < n; ++i) {
      int8_t &state = br.state[(size_t)i];
      if (state == kWeightBad) {
        state = kDropped;
        continue;
      }
      int32_t h = 0;
      if (g.stratified) {
        const int32_t *lv = br.strata.data() + (size_t)i * nst;
        bool ok = true, same = have_last_stratum;
        for (size_t k = 0; k < nst; ++k) {
          ok = ok && lv[k] >= 1;
          same = same && lv[k] == last_strata_levels[k];
          strata_levels[k] = lv[k];
        }
        if (ok && same) {
          h = last_stratum;
        } else {
          h = ok ? stratum_of(rd, strata_levels) : -1;
          if (h == -2) return RC_HOST_ERROR;
          if (ok) {
            last_strata_levels = strata_levels;
            last_stratum = h;
            have_last_stratum = true;
          }
        }
        if (h < 0) {
          state = kDropped;
          continue;
        }
      }
      br.h[(size_t)i] = h;
      if (state == kUnitBad || state == kPostStratumBad) {
        state = kDropped;
        continue;
      }
      if (centres_final.load(std::memory_order_relaxed)) continue;
      const double *y = br.ys.data() + (size_t)i * (size_t)L.V;
      for (int32_t v = 0; v < L.V; ++v) {
        if (!finite(y[v])) continue;
        if (!g.center_set[(size_t)v]) {
          g.center[(size_t)v] = y[v];
          g.center_set[(size_t)v] = 1;
          settle_pending_centres(g, v, kCentrePending);
          centres_moved = true;
        }
        if (L.geo && y[v] > 0 && g.center_set[(size_t)v] < 2) {
          g.geo_center[(size_t)v] = y[v];
          g.center_set[(size_t)v] = 2;
          settle_pending_centres(g, v, kGeoCentrePending);
        }
      }
      if (all_centres_set()) {
        settle_ratio_references(g);
        centres_moved = false;
        centres_final.store(true, std::memory_order_release);
      }
    }
    // (The rows below take their residuals about the centres found so far.)
    if (centres_moved) settle_ratio_references(g);
    centres_moved = false;
    // A block prepared before the centres were known: each row's components
    // are found as the row is taken below (no arrays of them), but for the
    // block's replicate sums.
    if (!br.components && !g.rows_only && d->repweights) br.find_components(g);
    // Units and sums, in order.
    // The block's kept rows are written in place where they stay in memory.
    double *room = nullptr;
    if (g.keep_rows) {
      int64_t kept_here = 0;
      for (int32_t i = 0; i < n; ++i) kept_here += br.state[(size_t)i] == kKept;
      room = g.rows.room(kept_here);
    }
    // A run of a unit met for the first time takes its sums at once; the
    // rest of its rows are then only counted, unless each row is kept or
    // spilled by itself.
    size_t next_run = 0;
    int32_t summed_until = 0;
    const bool rows_by_themselves = g.keep_rows || g.sparse_units;
    for (int32_t i = 0; i < n; ++i) {
      if (br.state[(size_t)i] != kKept) {
        ++g.deleted;
        continue;
      }
      const double w = br.w[(size_t)i];
      const double ws = scaled_weight(g, w);
      const int32_t h = br.h[(size_t)i];
      int32_t unit;
      bool fresh = false;
      if (g.clustered) {
        const int32_t *cl = br.clusters.data() + (size_t)i * ncl;
        bool same = last_unit >= 0 && h == last_unit_stratum;
        for (size_t k = 0; k < ncl && same; ++k) same = cl[k] == last_unit_levels[k];
        if (same) {
          unit = last_unit;  // the previous row's unit
        } else {
          ukey.assign(reinterpret_cast<const char *>(&h), sizeof h);
          ukey.append(reinterpret_cast<const char *>(cl), sizeof(int32_t) * ncl);
          last_unit_stratum = h;
          last_unit_levels.assign(cl, cl + ncl);
          auto it = units.find(ukey);
          if (it == units.end()) {
            it = units.emplace(ukey, (int32_t)unit_keys.size()).first;
            unit_keys.push_back(ukey);
            g.unit_stratum.push_back(h);
            g.stratum_units[(size_t)h].push_back(it->second);
            if (int32_t st = sums.add_unit(); st != 0) return st;
            g.unit_rows.push_back(0);
            fresh = true;
          }
          unit = it->second;
          last_unit = unit;
        }
        ++g.unit_rows[(size_t)unit];
      } else {
        unit = (int32_t)g.kept;
        if (!d->repweights) {
          g.unit_stratum.push_back(h);
          g.stratum_units[(size_t)h].push_back(unit);
        }
      }
      // Replicate weights.
      // Most blocks have only usable weights: the row's are taken only when
      // its rows are kept with them; else one loop takes them, and the checks
      // below run for a row with a missing or negative one.  Which replicates
      // have a nonzero weight is seen where they are summed.
      bool check_repweights = false;
      if (d->repweights && (!br.usable || keep_repweights)) {
        for (int32_t r = 0; r < g.R; ++r) {
          const double v = rd.repweight_columns[(size_t)r][i];
          check_repweights |= !finite(v) || v < 0;
          wr[(size_t)r] = v;
        }
      }
      if (check_repweights) {
        for (int32_t r = 0; r < g.R; ++r) {
          const double v = rd.repweight_columns[(size_t)r][i];
          const VarDescriptor *desc = d->repwt_descriptors[r];
          if (!finite(v)) {
            host_issue_message(836, 554, (int32_t)desc->name_length, desc->name);
            result = design_error(ctx);
            break;
          }
          if (v < 0) {
            if (d->reject_negative_repwts) {
              host_issue_message(836, 555, (int32_t)desc->name_length, desc->name);
              result = design_error(ctx);
              break;
            }
            d->negative_repwts_seen = 1;
          }
          if (v != 0) g.rep_nonempty[(size_t)r] = 1;
          wr[(size_t)r] = v;
        }
        if (result) return result;
      }
      // The components (none with rows_only).
      const std::pair<int64_t, double> *items_begin = nullptr, *items_end = nullptr;
      if (br.components) {
        items_begin = br.items_of(i);
        items_end = items_begin + br.item_count[(size_t)i];
      } else if (M > 0) {
        late.used = 0;
        const uint32_t count =
            row_components(g, br.p[(size_t)i], br.targets.data() + (size_t)i * (size_t)(L.E + 1), L.E + 1,
                           br.cats.data() + (size_t)i * (size_t)L.K, br.ys.data() + (size_t)i * (size_t)L.V, late);
        items_begin = late.data();
        items_end = items_begin + count;
      }
      // A unit's sums outside the dense form are added one by one (sparse).
      const bool sparse = M > 0 && g.clustered && sums.form() != UnitSums::kDense;
      double *dest = M == 0 || sparse ? nullptr
                     : g.clustered    ? sums.row(unit)
                     : strata_after   ? nullptr
                                      : &g.stratum_totals[(size_t)h * (size_t)M];
      if (fresh && br.runs_found) {
        // Every row of a run is kept or dropped with the first (one stratum).
        while (next_run < br.runs.size() && br.runs[next_run].end <= i) ++next_run;
        if (next_run < br.runs.size() && br.runs[next_run].begin == i) {
          const BlockRows::Run &run = br.runs[next_run];
          for (size_t k = run.sums_begin; k < run.sums_end; ++k) {
            if (!sparse)
              dest[br.run_sums[k].first] += br.run_sums[k].second;
            else if (int32_t st = sums.add(unit, br.run_sums[k].first, br.run_sums[k].second); st != 0)
              return st;
          }
          summed_until = run.end;
        }
      }
      if (i >= summed_until && (sparse || dest)) {
        if (!sparse)
          for (auto it = items_begin; it != items_end; ++it) dest[it->first] += ws * it->second;
        else
          for (auto it = items_begin; it != items_end; ++it)
            if (int32_t st = sums.add(unit, it->first, ws * it->second); st != 0) return st;
      }
      if (g.sparse_units) {
        if (g.unit_file.active()) {
          spill_idx.clear();
          spill_val.clear();
          for (auto it = items_begin; it != items_end; ++it) {
            spill_idx.push_back((int32_t)it->first);
            spill_val.push_back(ws * it->second);
          }
          if (int32_t st = g.unit_file.append(h, unit, spill_idx.data(), spill_val.data(), (int64_t)spill_idx.size());
              st != 0)
            return st;
        } else {
          if (g.unit_ptr.empty()) g.unit_ptr.push_back(0);
          for (auto it = items_begin; it != items_end; ++it) {
            g.unit_idx.push_back((int32_t)it->first);
            g.unit_val.push_back(ws * it->second);
          }
          g.unit_ptr.push_back((int64_t)g.unit_idx.size());
          if ((int64_t)(g.unit_ptr.size() * sizeof(int64_t) + g.unit_idx.size() * (sizeof(int32_t) + sizeof(double))) >
              g.unit_budget)
            if (int32_t st = spill_units(g); st != 0) return st;
        }
      }
      if (g.keep_rows) {
        double *r = room ? room : kept_row.data();
        r[0] = w;
        r[1] = h;
        r[2] = unit;
        r[3] = br.p[(size_t)i];
        const int32_t *t = br.targets.data() + (size_t)i * (size_t)(L.E + 1);
        for (int32_t e = 0; e < L.E; ++e) r[4 + e] = t[e + 1];
        const int32_t *c = br.cats.data() + (size_t)i * (size_t)L.K;
        for (int32_t k = 0; k < L.K; ++k) r[4 + L.E + k] = c[k];
        const double *y = br.ys.data() + (size_t)i * (size_t)L.V;
        for (int32_t v = 0; v < L.V; ++v) r[4 + L.E + L.K + v] = y[v];
        if (g.rep_column >= 0) std::copy(wr.begin(), wr.end(), r + g.rep_column);
        if (g.input_column >= 0) r[g.input_column] = (double)(g.kept + g.deleted);
        if (room)
          room += kept_width;
        else if (int32_t st = g.rows.append(r); st != 0)
          return st;
        ++g.row_count;
      }
      ++g.kept;
      if (i + 1 < summed_until && !rows_by_themselves) {
        // The run's rows are kept with its first, in its unit.
        const int32_t rest = summed_until - (i + 1);
        g.unit_rows[(size_t)unit] += rest;
        g.kept += rest;
        i = summed_until - 1;
      }
    }
    return 0;
  };
  struct Pass {
    Reader *rd;
    Group *g;
    bool stand_in, repweights;
    size_t nst, ncl;
    std::atomic<bool> *centres_final;
    std::vector<std::unique_ptr<BlockRows>> slots;
    decltype(block_rows) *body;
    std::exception_ptr thrown;
    std::mutex mu;                      // guards unplaced: a failure before a slot had its rows
    std::exception_ptr unplaced;
  } pass{&rd, &g, stand_in, d->repweights != 0, nst, ncl, &centres_final, {}, &block_rows, nullptr, {}, nullptr};
  pass.slots.resize(HOST_BLOCK_SLOTS);
  constexpr int32_t kThrown = 1 << 30;
  // On the thread that read the block; a slot's blocks come one at a time.
  auto prepare = [](void *context, const HostRowBlock *block) -> int32_t {
    Pass &ps = *static_cast<Pass *>(context);
    if (block->slot < 0 || block->slot >= HOST_BLOCK_SLOTS || block->columns != (int32_t)ps.rd->vars.size())
      return RC_HOST_ERROR;
    std::unique_ptr<BlockRows> &slot = ps.slots[(size_t)block->slot];
    try {
      if (!slot) {
        slot = std::make_unique<BlockRows>();
        slot->rd = prepare_reader(*ps.rd);
      }
      const size_t skip_from = ps.rd->first_repweight_column >= 0 ? (size_t)ps.rd->first_repweight_column : 0;
      for (size_t k = skip_from; ps.rd->first_repweight_column >= 0 && k < skip_from + (size_t)ps.g->R; ++k)
        if (k >= (size_t)block->columns || !block->numbers[k]) return RC_HOST_ERROR;
      slot->thrown = nullptr;
      slot->begin(block->rows, ps.nst, ps.ncl, ps.g->lay);
      // Once the centres are known they stay so: this block's replicate
      // weights are then checked where they are summed, below.
      const bool sum_here = ps.repweights && ps.centres_final->load(std::memory_order_acquire);
      slot->describe(*ps.g, *ps.rd, block, ps.stand_in, !sum_here);
      if (ps.centres_final->load(std::memory_order_acquire) && !ps.g->rows_only) {
        slot->find_components(*ps.g);
        // Which rows are kept is known here: with replicate weights no row
        // is left out for its stratum or cluster.
        if (ps.repweights) slot->sum_replicates(*ps.g, block->numbers + skip_from);
        if (ps.g->clustered && !ps.g->sparse_units) slot->find_runs(*ps.g);
      }
    } catch (...) {
      if (slot) {
        slot->thrown = std::current_exception();
      } else {
        std::lock_guard<std::mutex> lock(ps.mu);
        if (!ps.unplaced) ps.unplaced = std::current_exception();
      }
      return kThrown;
    }
    return 0;
  };
  auto consume = [](void *context, const HostRowBlock *block) -> int32_t {
    Pass &ps = *static_cast<Pass *>(context);
    Reader &r = *ps.rd;
    BlockRows &br = *ps.slots[(size_t)block->slot];
    const size_t n = r.vars.size();
    const size_t skip_from = r.first_repweight_column >= 0 ? (size_t)r.first_repweight_column : n;
    const size_t skip_to = skip_from + r.repweight_columns.size();
    for (size_t k = skip_from; k < skip_to && k < n; ++k) r.repweight_columns[k - skip_from] = block->numbers[k];
    try {
      if (int32_t st = (*ps.body)(br); st != 0) return st;
      // The block's replicate sums, while its columns are there.
      if (ps.repweights) {
        if (br.rep_state == 0) br.sum_replicates(*ps.g, r.repweight_columns.data());
        br.add_replicate_sums(*ps.g, r.repweight_columns.data());
      }
    } catch (...) {
      ps.thrown = std::current_exception();
      return kThrown;
    }
    return 0;
  };
  const int32_t st =
      host_read_group_blocks_prepared(reader, rd.vars.data(), (int32_t)rd.vars.size(), prepare, consume, &pass);
  // The columns kept for this read (keep_replication_columns) are done with.
  host_keep_group_columns(reader, nullptr, 0);
  for (const auto &slot : pass.slots)
    if (!pass.thrown && slot && slot->thrown) pass.thrown = slot->thrown;
  if (!pass.thrown && st == kThrown) pass.thrown = pass.unplaced;
  if (pass.thrown) {
    host_reader_reposition(reader, REPOS_GROUP_START);
    std::rethrow_exception(pass.thrown);
  }
  if (st < 0) {
    if (st != HOSTST_GROUP_READ_FAILED) host_report_status(nullptr, st);
    result = RC_HOST_ERROR;
  } else {
    result = st;
  }
  host_reader_reposition(reader, REPOS_GROUP_START);
  if (result) return result;
  if (g.keep_rows)
    if (int32_t st2 = g.rows.finish(); st2 != 0) return st2;
  if (int32_t st2 = g.unit_file.finish(); st2 != 0) return st2;
  if (g.clustered) {
    if (int32_t st2 = order_units(ctx, g, sums, unit_keys, M, rounding); st2 != 0) return st2;
  } else {
    g.U = (int32_t)g.kept;
    if (strata_after)
      if (int32_t st2 = form_stratum_sums(g, M, rounding); st2 != 0) return st2;
  }
  g.full.assign((size_t)M, 0.0);
  for (int32_t h = 0; h < g.H && M > 0; ++h) add_stratum(g, h, 1.0, g.full.data());
  return 0;
}

}  // namespace orv_rep
