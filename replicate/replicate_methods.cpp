// The four ways of forming replicates, each as a reweighting of the group's
// units: balanced repeated replication (the signs of a Hadamard matrix, with
// Fay's coefficient), the delete-one-unit jackknife, the rescaling bootstrap
// (draws from the step's seeded stream) and replicate weights supplied with
// the data.  A replicate's component vector is formed from the unit and
// stratum totals of the group pass.
#include <string.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "frame/host_objects.h"
#include "frame/host_ranges.h"
#include "frame/missing_values.h"
#include "frame/return_codes.h"
#include "hadamard/hadamard.h"
#include "replicate/quantile_files.h"
#include "replicate/replicate.h"
#include "replicate/replication.h"
#include "replicate/twice_lanes.h"
#include "rng/rng_stream.h"

namespace orv_rep {

namespace {

// Orders of the Hadamard matrices that BRR asks for stay below this: a
// design with more strata is refused rather than searched for without end.
constexpr int32_t kMaxBrrOrder = 1 << 20;

inline bool finite(double x) { return !is_special_value(x); }
int32_t design_error(const ProcContext *ctx) { return ctx->by_count > 0 ? RC_GROUP_DATA_ERROR : RC_DATA_ERROR; }

void set_df(ProcContext *ctx, double df) {
  DesignContext *d = ctx->design;
  d->design_df = df;
  const int32_t n = ctx->continuous_count + ctx->categorical_count;
  for (int32_t i = 0; d->column_df && i < n; ++i) d->column_df[i] = df;
}

// ---- BRR ----

// Reads R rows of the HADAMARD= data set into the signs of the H strata.
int32_t read_hadamard_data_set(ProcContext *ctx, Group &g, int32_t R) {
  DesignContext *d = ctx->design;
  HostDataSet *ds = d->hadamard_data_set;
  const int32_t H = g.H;
  const int32_t name_length = d->hadamard_name.length, data_length = d->data_set_name.length;
  const char *name = d->hadamard_name.text, *data = d->data_set_name.text;
  const int32_t k = d->hadamard_var_count;
  if (k < H) {
    host_issue_message(836, 2331, name_length, name, k, data_length, data, H);
    return RC_CONFLICT;
  }
  if (k > H) host_issue_message(836, 2332, name_length, name, k, H, data_length, data);
  if (R < H) {
    host_issue_message(836, 2330, R, H);
    return RC_CONFLICT;
  }
  std::vector<double> values((size_t)H, 0.0);
  RowView *view = nullptr;
  if (host_create_row_view(ds, H, &view) != 0 || !view) {
    host_report_status(nullptr, HOSTST_FAILED);
    return RC_HOST_ERROR;
  }
  struct ViewGuard {
    RowView *v;
    ~ViewGuard() { host_release_row_view(v); }
  } guard{view};
  int32_t bound = 0;
  for (int32_t pos = 1; pos <= k && bound < H; ++pos) {
    VarDescriptor *desc = nullptr;
    int32_t st = host_get_var_descriptor(ds, pos, &desc);
    if (st == HOSTST_NO_VARIABLE) continue;
    if (st != 0 || !desc) {
      host_report_status(nullptr, st ? st : HOSTST_FAILED);
      return RC_VARIABLE_FAILED;
    }
    if (desc->var_type == VAR_TYPE_CHARACTER) {
      host_issue_message(836, 2340, (int32_t)desc->name_length, desc->name, name_length, name);
      return RC_CONFLICT;
    }
    if ((st = host_define_view_column(view, pos, 0, &values[(size_t)bound], 8, VALUE_KIND_RAW, 8, 0)) != 0) {
      host_report_status(nullptr, st);
      return RC_HOST_ERROR;
    }
    ++bound;
  }
  if (bound < H) {
    host_issue_message(836, 2331, name_length, name, bound, data_length, data, H);
    return RC_CONFLICT;
  }
  if (int32_t st = host_finish_row_view(view); st != 0) {
    host_report_status(nullptr, st);
    return RC_HOST_ERROR;
  }
  if (host_reader_reposition(ds, REPOS_FIRST_GROUP) != 0) {
    host_report_status(nullptr, ds->last_status ? ds->last_status : HOSTST_FAILED);
    return RC_HOST_ERROR;
  }
  g.signs.assign((size_t)R * (size_t)H, 0);
  for (int32_t r = 0; r < R; ++r) {
    int32_t st = 0;
    if (!read_row(ds, &st)) {
      if (st != 0) {
        host_report_status(nullptr, st);
        return RC_HOST_ERROR;
      }
      host_issue_message(836, 2350, name_length, name, r, R);
      return RC_DATA_ERROR;
    }
    if ((view->flags & VIEW_DIRECT_FILL) && view->direct_fill) {
      view->destination = nullptr;
      view->source = ds->current_row;
      view->direct_fill(view);
    } else if ((st = host_fill_row_view(view, nullptr)) != 0) {
      host_report_status(nullptr, st);
      return RC_HOST_ERROR;
    }
    for (int32_t h = 0; h < H; ++h) {
      const double v = values[(size_t)h];
      const double t = finite(v) ? std::trunc(v) : 0;
      if (t != 1 && t != -1) {
        host_issue_message(836, 2360, name_length, name, r + 1, h + 1);
        return RC_DATA_ERROR;
      }
      g.signs[(size_t)r * (size_t)H + (size_t)h] = (int8_t)t;
    }
  }
  // A column of one sign keeps its stratum's first or second PSU in every
  // replicate (as the first column of a matrix in normal form does).
  for (int32_t h = 0; h < H; ++h) {
    bool constant = true;
    for (int32_t r = 1; r < R && constant; ++r) constant = g.signs[(size_t)r * (size_t)H + (size_t)h] == g.signs[(size_t)h];
    if (constant) {
      const std::string s = stratum_name(ctx, h);
      host_issue_message(836, 2606, name_length, name, h + 1, R, (int32_t)s.size(), s.c_str());
      break;
    }
  }
  // The rows are used as given; columns of two strata that are not
  // orthogonal make the replicates unbalanced, which the user is told once.
  for (int32_t a = 0; a < H; ++a)
    for (int32_t b = a + 1; b < H; ++b) {
      int64_t dot = 0;
      for (int32_t r = 0; r < R; ++r)
        dot += g.signs[(size_t)r * (size_t)H + (size_t)a] * g.signs[(size_t)r * (size_t)H + (size_t)b];
      if (dot != 0) {
        host_issue_message(836, 2603, name_length, name, a + 1, b + 1, R);
        ctx->rc = int_max(ctx->rc, RC_WARNING);
        return 0;
      }
    }
  return 0;
}

int32_t setup_brr(ProcContext *ctx, Group &g) {
  DesignContext *d = ctx->design;
  const int32_t H = g.H;
  if (!g.stratified) {
    host_issue_message(836, 2250);
    return RC_CONFLICT;
  }
  g.brr_first.assign((size_t)H, -1);
  g.brr_second.assign((size_t)H, -1);
  for (int32_t h = 0; h < H; ++h) {
    g.brr_first[(size_t)h] = g.stratum_units[(size_t)h][0];
    g.brr_second[(size_t)h] = g.stratum_units[(size_t)h][1];
  }
  int32_t R = d->replicate_count_setup;
  if (d->hadamard_data_set) {
    if (int32_t st = read_hadamard_data_set(ctx, g, R); st != 0) return st;
  } else {
    // The smallest order at or above max(R, H + 1) that is a multiple of 4
    // and that the Hadamard library can build.
    int64_t n = R > H ? R : H + 1;
    while (n % 4 != 0) ++n;
    if (n > kMaxBrrOrder) {
      host_issue_message(836, 2602, (int32_t)(R > H ? R : H + 1), kMaxBrrOrder);
      return RC_CONFLICT;
    }
    auto *cache = static_cast<HadamardCache *>(host_pool_alloc(ctx->group_pool, sizeof(HadamardCache), 0x3006));
    if (!cache) {
      host_report_no_memory((int64_t)sizeof(HadamardCache));
      return RC_OUT_OF_MEMORY;
    }
    memset(cache, 0, sizeof *cache);
    d->hadamard_cache = cache;
    const int32_t *row = nullptr;
    for (; n <= kMaxBrrOrder; ++n) {
      row = get_hadamard(ctx->group_pool, (int32_t)n, 1, cache, 'c');
      if (cache->status != 0) {
        host_issue_message(836, 2287);
        return RC_OUT_OF_MEMORY;
      }
      if (row) break;
    }
    if (!row) {
      host_issue_message(836, 2602, (int32_t)(R > H ? R : H + 1), kMaxBrrOrder);
      return RC_CONFLICT;
    }
    if (n > R && R >= 0) host_issue_message(836, 2310, (int32_t)n, R);
    R = (int32_t)n;
    g.signs.assign((size_t)R * (size_t)H, 0);
    // Only entries 1 to H of a row are read: a row costs about H steps, not R.
    for (int32_t r = 0; r < R; ++r) {
      const int32_t *s = get_hadamard_row_prefix(ctx->group_pool, R, r, cache, 'c', H + 1);
      if (!s || cache->status != 0) {
        host_issue_message(836, 2287);
        return RC_OUT_OF_MEMORY;
      }
      for (int32_t h = 0; h < H; ++h) g.signs[(size_t)r * (size_t)H + (size_t)h] = (int8_t)(s[h + 1] > 0 ? 1 : -1);
    }
  }
  d->replicate_count = R;
  g.multiplier.assign((size_t)R, 1.0);
  set_df(ctx, H);
  return 0;
}

// ---- Jackknife ----

// The jackknife's walk to stratum h over the sparse strata (replicates in
// stratum order; an earlier stratum starts the walk again, from the nearest
// mark before it when there are marks): the strata left behind are added to
// the sums before in their order, and the sums after h are those after the
// previous stratum with h's own components replaced by the values kept for
// them.
void walk_strata(Group &g, int32_t h) {
  const size_t M = (size_t)g.lay.M;
  const int32_t mark = g.jk_every > 0 ? h / g.jk_every * g.jk_every : 0;
  if (g.jk_every > 0 && mark > 0 && (g.jk_at < 0 || h < g.jk_at || g.jk_at < mark)) {
    // The walk's state as it arrived at the mark, kept by mark_strata.
    if (g.jk_at >= 0) {
      for (int64_t i = g.stratum_ptr[(size_t)g.jk_at]; i < g.stratum_ptr[(size_t)g.jk_at + 1]; ++i) {
        const size_t c = (size_t)g.stratum_idx[(size_t)i];
        g.jk_here[c] = 0;
        g.jk_here_lost[c] = 0;
      }
    } else {
      g.jk_here.assign(M, 0.0);
      g.jk_here_lost.assign(M, 0.0);
    }
    const size_t k = (size_t)(mark / g.jk_every);
    g.jk_before.assign(g.jk_mark_before.begin() + (ptrdiff_t)(k * M), g.jk_mark_before.begin() + (ptrdiff_t)((k + 1) * M));
    g.jk_after.assign(g.jk_mark_after.begin() + (ptrdiff_t)(k * M), g.jk_mark_after.begin() + (ptrdiff_t)((k + 1) * M));
    g.jk_at = mark;
    for (int64_t i = g.stratum_ptr[(size_t)mark]; i < g.stratum_ptr[(size_t)mark + 1]; ++i) {
      const size_t c = (size_t)g.stratum_idx[(size_t)i];
      g.jk_here[c] = g.stratum_val[(size_t)i];
      g.jk_here_lost[c] = g.stratum_lost[(size_t)i];
    }
  }
  if (g.jk_at < 0 || h < g.jk_at) {
    g.jk_before.assign(M, 0.0);
    g.jk_after = g.jk_first;
    g.jk_here.assign(M, 0.0);
    g.jk_here_lost.assign(M, 0.0);
    g.jk_at = -1;
  }
  while (g.jk_at < h) {
    if (g.jk_at >= 0)
      for (int64_t i = g.stratum_ptr[(size_t)g.jk_at]; i < g.stratum_ptr[(size_t)g.jk_at + 1]; ++i) {
        const size_t c = (size_t)g.stratum_idx[(size_t)i];
        g.jk_before[c] += g.stratum_val[(size_t)i];
        g.jk_here[c] = 0;
        g.jk_here_lost[c] = 0;
      }
    ++g.jk_at;
    for (int64_t i = g.stratum_ptr[(size_t)g.jk_at]; i < g.stratum_ptr[(size_t)g.jk_at + 1]; ++i) {
      const size_t c = (size_t)g.stratum_idx[(size_t)i];
      g.jk_after[c] = g.stratum_after[(size_t)i];
      g.jk_here[c] = g.stratum_val[(size_t)i];
      g.jk_here_lost[c] = g.stratum_lost[(size_t)i];
    }
  }
}

// out = (stratum h's totals less unit r's) x f, added to the other strata's
// sums already in out.  Where the unit holds all but a sliver of the
// stratum's total the difference has lost its digits: it is formed again
// with what the stratum total lost to rounding.
void remove_unit(const Group &g, int32_t r, const double *t, const double *lost, double f, const double *others,
                 double *out) {
  const int64_t M = g.lay.M;
  auto one = [&](int64_t c, double v) {
    const double rest = t[c] - v;
    if (std::fabs(rest) < std::fabs(t[c]) * 0x1p-26)
      out[c] = others[c] + f * (rest + lost[c]);
    else
      out[c] += -f * v;
  };
  if (g.dense_units) {
    const double *u = &g.unit_totals[(size_t)r * (size_t)M];
    for (int64_t c = 0; c < M; ++c) one(c, u[c]);
  } else if (g.unit_file.active()) {
    const UnitFile::Unit &u = g.unit_read;
    for (size_t i = 0; i < u.component.size(); ++i) one(u.component[i], u.value[i]);
  } else {
    const size_t p = unit_place(g, r);
    for (int64_t i = g.unit_ptr[p]; i < g.unit_ptr[p + 1]; ++i) one(g.unit_idx[(size_t)i], g.unit_val[(size_t)i]);
  }
}

// The shift of the replicate that deletes unit r: only its stratum moves,
// whose other units weigh n/(n - 1), so that each component shifts by
// (T_h - n T_r) / (n - 1), formed from the stratum's total t to twice the
// precision (t + lost) with one rounding, however much the units' values
// share (at 2^-64 where n T_r might pass the largest number).
void jackknife_shift(const Group &g, int32_t r, const double *t, const double *lost, double *shift) {
  const int64_t M = g.lay.M;
  const int32_t h = g.unit_stratum[(size_t)r];
  const double n = g.stratified ? (double)g.stratum_units[(size_t)h].size() : (double)g.U;
  auto one = [&](int64_t c, double v) {
    if (v == 0 && t[c] == 0 && lost[c] == 0) {
      shift[c] = 0;  // (a component of another stratum)
    } else if (std::fabs(v) <= 0x1p960 && std::fabs(t[c]) <= 0x1p960) {
      shift[c] = (std::fma(-n, v, t[c]) + lost[c]) / (n - 1);
    } else {
      const double d = std::fma(-n, std::ldexp(v, -64), std::ldexp(t[c], -64)) + std::ldexp(lost[c], -64);
      shift[c] = std::ldexp(d / (n - 1), 64);
    }
  };
  if (g.dense_units) {
    const double *u = &g.unit_totals[(size_t)r * (size_t)M];
    for (int64_t c = 0; c < M; ++c) one(c, u[c]);
    return;
  }
  for (int64_t c = 0; c < M; ++c) one(c, 0.0);
  if (g.unit_file.active()) {
    const UnitFile::Unit &u = g.unit_read;
    for (size_t i = 0; i < u.component.size(); ++i) one(u.component[i], u.value[i]);
  } else {
    const size_t p = unit_place(g, r);
    for (int64_t i = g.unit_ptr[p]; i < g.unit_ptr[p + 1]; ++i) one(g.unit_idx[(size_t)i], g.unit_val[(size_t)i]);
  }
}

// Replicates out of stratum order (rows out of stratum order without
// clusters) would start the jackknife's walk over the sparse strata again
// at every step back, each time from the first stratum: the walk's sums
// before and after are kept as it arrives at every jk_every-th stratum,
// within a quarter of the units' share of MEMSIZE, for a walk to start
// from.  Replicates in stratum order need no marks.
void mark_strata(Group &g) {
  g.jk_every = 0;
  const size_t M = (size_t)g.lay.M;
  if (M == 0 || std::is_sorted(g.unit_stratum.begin(), g.unit_stratum.end())) return;
  const double per_mark = 2.0 * sizeof(double) * (double)M;
  const int64_t marks = std::max<int64_t>(1, std::min<int64_t>(g.H, (int64_t)((double)(g.unit_budget / 4) / per_mark)));
  const int32_t every = (int32_t)((g.H + marks - 1) / marks);
  const size_t kept = (size_t)((g.H + every - 1) / every);
  g.jk_mark_before.resize(kept * M);
  g.jk_mark_after.resize(kept * M);
  for (int32_t h = 0; h < g.H; h += every) {
    walk_strata(g, h);  // a walk forward from the first stratum, without marks
    const size_t k = (size_t)(h / every);
    std::copy(g.jk_before.begin(), g.jk_before.end(), g.jk_mark_before.begin() + (ptrdiff_t)(k * M));
    std::copy(g.jk_after.begin(), g.jk_after.end(), g.jk_mark_after.begin() + (ptrdiff_t)(k * M));
  }
  g.jk_every = every;
  g.jk_at = -1;
}

int32_t setup_jackknife(ProcContext *ctx, Group &g) {
  DesignContext *d = ctx->design;
  const int32_t R = g.U, H = g.H;
  const int64_t M = g.lay.M;
  d->replicate_count = R;
  g.multiplier.assign((size_t)R, 1.0);
  g.jk_stratum.assign((size_t)R, 0);
  g.jk_factor.assign((size_t)R, 1.0);
  g.jk_units.assign((size_t)R, 0.0);
  for (int32_t r = 0; r < R; ++r) {
    const int32_t h = g.unit_stratum[(size_t)r];
    const double n = g.stratified ? (double)g.stratum_units[(size_t)h].size() : (double)R;
    g.jk_stratum[(size_t)r] = h;
    g.jk_factor[(size_t)r] = n / (n - 1);
    g.jk_units[(size_t)r] = n;
    g.multiplier[(size_t)r] = (n - 1) / n;
  }
  d->jk_coefficient_default = R > 0 ? (double)(R - 1) / R : 0;
  set_df(ctx, d->jk_stratified && g.stratified ? R - H : R - 1);
  if (g.sparse_strata) {
    // Per stratum the sums of the later ones where it has entries (before
    // its own are added, from the last stratum back), and in jk_first those
    // of all but the first: a walk forward over the strata then finds each
    // stratum's suffix by replacing only its own components.
    std::vector<double> q((size_t)M, 0.0);
    g.stratum_after.resize(g.stratum_idx.size());
    for (int32_t h = H - 1; h >= 0; --h) {
      const int64_t b = g.stratum_ptr[(size_t)h], e = g.stratum_ptr[(size_t)h + 1];
      for (int64_t i = b; i < e; ++i) g.stratum_after[(size_t)i] = q[(size_t)g.stratum_idx[(size_t)i]];
      if (h > 0)
        for (int64_t i = b; i < e; ++i) q[(size_t)g.stratum_idx[(size_t)i]] += g.stratum_val[(size_t)i];
    }
    g.jk_first.swap(q);
    g.jk_at = -1;
    mark_strata(g);
    return 0;
  }
  // What the strata lost to rounding first (formed with the strata's sums
  // after the pass, else here: the sums again, with their rounding), before
  // the strata's prefixes and suffixes take their room.
  if (g.stratum_rounding.empty() && M > 0)
    if (int32_t st = dense_stratum_sums(g, true); st != 0) return st;
  // Sums of the strata before and after each stratum.
  g.prefix.assign((size_t)H * (size_t)M, 0.0);
  g.suffix.assign((size_t)H * (size_t)M, 0.0);
  for (int32_t h = 1; h < H; ++h)
    for (int64_t c = 0; c < M; ++c)
      g.prefix[(size_t)h * M + c] = g.prefix[(size_t)(h - 1) * M + c] + g.stratum_totals[(size_t)(h - 1) * M + c];
  for (int32_t h = H - 2; h >= 0; --h)
    for (int64_t c = 0; c < M; ++c)
      g.suffix[(size_t)h * M + c] = g.suffix[(size_t)(h + 1) * M + c] + g.stratum_totals[(size_t)(h + 1) * M + c];
  return 0;
}

// ---- Bootstrap ----

// The sample size of every stratum from the MH= data set: per stratum the
// value of the row whose STRATA values are the stratum's.
int32_t sample_sizes_from_data_set(ProcContext *ctx, Group &g, std::vector<double> &m);

int32_t setup_bootstrap(ProcContext *ctx, Group &g) {
  DesignContext *d = ctx->design;
  const int32_t N = g.H;
  std::vector<double> n((size_t)N), m((size_t)N, 0.0), f((size_t)N, 0.0);
  for (int32_t h = 0; h < N; ++h) n[(size_t)h] = (double)g.stratum_units[(size_t)h].size();
  if (ctx->stratum_fractions) {
    for (int32_t h = 0; h < N; ++h) {
      const double v = ctx->stratum_fractions[h];
      if (!finite(v) || v < 0 || v > 1) {
        std::string s = stratum_name(ctx, h);
        host_issue_message(836, 5352, (int32_t)s.size(), s.c_str(), v);
        return design_error(ctx);
      }
      f[(size_t)h] = v;
    }
  }
  if (d->mh_given && (d->mh_count != 0 || d->nsize_data_set)) {
    if (d->mh_count > 0) {
      if (d->mh_count != N) {
        host_issue_message(836, 2257, d->mh_count, N);
        return RC_CONFLICT;
      }
      for (int32_t h = 0; h < N; ++h) {
        const double v = d->mh_values[h];
        m[(size_t)h] = finite(v) ? std::trunc(v) : n[(size_t)h] - 1;
      }
    } else if (d->mh_count == -2) {
      for (int32_t h = 0; h < N; ++h) m[(size_t)h] = d->mh_single;
    } else if (int32_t st = sample_sizes_from_data_set(ctx, g, m); st != 0) {
      return st;
    }
    for (int32_t h = 0; h < N; ++h)
      if (!(m[(size_t)h] < n[(size_t)h])) {
        if (g.stratified) {
          std::string s = stratum_name(ctx, h);
          host_issue_message(836, 704, (int32_t)s.size(), s.c_str(), m[(size_t)h], n[(size_t)h]);
        } else {
          host_issue_message(836, 706, m[(size_t)h], n[(size_t)h]);
        }
        return design_error(ctx);
      }
  } else {
    for (int32_t h = 0; h < N; ++h) m[(size_t)h] = n[(size_t)h] - 1;
  }
  int64_t total = 0;
  for (int32_t h = 0; h < N; ++h) {
    if (!(m[(size_t)h] >= 1)) {
      host_issue_message(836, 700, N);
      return RC_DATA_ERROR;
    }
    total += (int64_t)m[(size_t)h];
  }
  g.boot_m = m;
  g.boot_lambda.assign((size_t)N, 0.0);
  g.boot_scale.assign((size_t)N, 0.0);
  g.boot_lambda2.assign((size_t)N, TwiceDouble{});
  g.boot_scale2.assign((size_t)N, TwiceDouble{});
  for (int32_t h = 0; h < N; ++h) {
    const double lambda = std::sqrt(m[(size_t)h] * (1 - f[(size_t)h]) / (n[(size_t)h] - 1));
    g.boot_lambda[(size_t)h] = lambda;
    g.boot_scale[(size_t)h] = lambda * n[(size_t)h] / m[(size_t)h];
    if (1 - lambda < 0) {
      host_issue_message(836, 221);
      return RC_DATA_ERROR;
    }
    // lambda = sqrt(m (1 - f) / (n - 1)) and lambda n / m to twice the
    // precision (n and m whole numbers, f as given).
    const TwiceDouble x = twice_quotient(twice_product(TwiceDouble{m[(size_t)h], 0}, two_sum(1, -f[(size_t)h])),
                                         TwiceDouble{n[(size_t)h] - 1, 0});
    const TwiceDouble l = twice_sqrt(x);
    g.boot_lambda2[(size_t)h] = l;
    g.boot_scale2[(size_t)h] = twice_quotient(twice_product(l, TwiceDouble{n[(size_t)h], 0}), TwiceDouble{m[(size_t)h], 0});
  }
  // lambda 1 in every stratum (the default m = n - 1 without a sampling
  // fraction): the factors (n / m) t are whole numbers
  // at the scale lcm(m_h), as long as that stays small.
  g.boot_whole_scale = 1;
  for (int32_t h = 0; h < N && g.boot_whole_scale > 0; ++h) {
    const double mh = m[(size_t)h];
    if (f[(size_t)h] != 0 || mh != n[(size_t)h] - 1 || mh != std::floor(mh) || !(mh >= 1)) {
      g.boot_whole_scale = 0;
      break;
    }
    double a = g.boot_whole_scale, b = mh;
    while (b != 0) a = std::fmod(a, b), std::swap(a, b);
    g.boot_whole_scale = g.boot_whole_scale / a * mh;
    if (g.boot_whole_scale > 0x1p24) g.boot_whole_scale = 0;
  }
  if (!d->rng_stream) {
    host_issue_message(836, 2604);
    return RC_HOST_ERROR;
  }
  d->total_draws = (double)total;
  // With the units in their file the draws are kept only when needed
  // (estimate_replicates).
  if (!g.unit_file.active()) {
    g.draws.assign((size_t)total, 0.0);
    g.tally.assign((size_t)g.U, 0.0);
  }
  const int32_t R = d->replicate_count_setup;
  d->replicate_count = R;
  g.multiplier.assign((size_t)R, 1.0);
  set_df(ctx, g.U - N);
  // What the strata's sums lost to rounding (formed with them after the
  // pass, else here), which the replicates' shifts subtract.
  if (!g.sparse_strata && g.stratum_rounding.empty() && g.lay.M > 0)
    if (int32_t st = dense_stratum_sums(g, true); st != 0) return st;
  return 0;
}

// ---- Replicate weights ----

int32_t setup_repweights(ProcContext *ctx, Group &g) {
  DesignContext *d = ctx->design;
  const int32_t R = g.R;
  d->replicate_count = R;
  g.skip.assign((size_t)R, 0);
  g.empty = 0;
  if (d->coef_by_group) {
    const int32_t st = read_group_coefficients(d);
    if (st > RC_WARNING) return ctx->by_count > 0 ? RC_GROUP_DATA_ERROR : st;
  }
  for (int32_t r = 0; r < R; ++r)
    if (!g.rep_nonempty[(size_t)r]) {
      g.skip[(size_t)r] = 1;
      ++g.empty;
    }
  if (d->rep_coefficients && d->rep_coefficient_count > 0) {
    for (int32_t r = d->rep_coefficient_count; r < R; ++r)
      if (!g.skip[(size_t)r]) {
        host_issue_message(836, d->repcoefs_given ? 1305 : 305, d->rep_coefficient_count, R - g.empty);
        return design_error(ctx);
      }
  }
  const int32_t e = g.empty;
  d->empty_replicate_count = e;
  if (e > 0) {
    if (e >= R) {
      host_issue_message(626, 529, R, e);
      return RC_DATA_ERROR;
    }
    if (R - e == 1) {
      host_issue_message(626, 532, 1, e);
      return RC_DATA_ERROR;
    }
    if (e >= 2)
      host_issue_message(836, 534, e);
    else
      host_issue_message(626, 535, R - e, e);
  }
  const double n = R - e;
  d->jk_coefficient_default = (n - 1) / n;
  g.multiplier.assign((size_t)R, 1.0);
  if (d->method == VARMETHOD_JACKKNIFE) {
    for (int32_t r = 0; r < R; ++r) {
      double c = d->jk_coefficient_default;
      if (d->rep_coefficients) c = d->rep_coefficient_count == 0 || r < d->rep_coefficient_count ? d->rep_coefficients[r] : 1.0;
      g.multiplier[(size_t)r] = c;
    }
  }
  set_df(ctx, d->repwt_df - e);
  return 0;
}

int32_t sample_sizes_from_data_set(ProcContext *ctx, Group &g, std::vector<double> &m) {
  DesignContext *d = ctx->design;
  HostDataSet *ds = d->nsize_data_set;
  const char *set = d->nsize_data_set_name;
  const int32_t set_len = d->nsize_data_set_name_len;
  const int32_t H = g.H, ns = ctx->strata_count;
  // The STRATA variables and the sample size in the MH= data set.
  std::vector<int32_t> vars((size_t)ns);
  for (int32_t i = 0; i < ns; ++i) {
    const VarDescriptor *sd = ctx->strata_table[i].descriptor;
    if (host_find_variable(ds, sd->name, sd->name_length, &vars[(size_t)i], 0) != 0) {
      host_issue_message(836, 5342, (int32_t)sd->name_length, sd->name, set_len, set);
      return RC_CONFLICT;
    }
  }
  const int32_t size_var = d->nsize_var ? d->nsize_var->var_number : 0;
  // Per stratum of the group, the level texts of its STRATA variables.
  std::vector<std::vector<std::string>> texts((size_t)H, std::vector<std::string>((size_t)ns));
  for (int32_t h = 0; h < H; ++h) {
    std::vector<int32_t> key = stratum_key(ctx, h);
    if (key.size() != (size_t)ns) {
      host_report_status(nullptr, HOSTST_FAILED);
      return RC_HOST_ERROR;
    }
    for (int32_t i = 0; i < ns; ++i) {
      ClassVarEntry *e = &ctx->class_vars[ctx->strata_table[i].class_index];
      const int32_t w = e->formatted_width;
      const char *t = e->level_texts + (size_t)(key[(size_t)i] - 1) * (size_t)w;
      size_t n = (size_t)w;
      while (n > 0 && t[n - 1] == ' ') --n;
      texts[(size_t)h][(size_t)i].assign(t, n);
    }
  }
  std::vector<uint8_t> found((size_t)H, 0), seen((size_t)H, 0);
  if (host_reader_reposition(ds, REPOS_FIRST_GROUP) != 0) {
    host_report_status(nullptr, ds->last_status ? ds->last_status : HOSTST_FAILED);
    return RC_HOST_ERROR;
  }
  std::vector<char> buffer;
  for (;;) {
    int32_t failure = 0;
    if (!read_row(ds, &failure)) {
      if (failure == 0) break;
      host_report_status(nullptr, failure);
      return RC_HOST_ERROR;
    }
    double value = missing_std();
    if (host_get_num_value(ds, size_var, &value) != 0) value = missing_std();
    std::vector<std::string> row((size_t)ns);
    for (int32_t i = 0; i < ns; ++i) {
      ClassVarEntry *e = &ctx->class_vars[ctx->strata_table[i].class_index];
      buffer.assign((size_t)(e->formatted_width > 0 ? e->formatted_width : 1), ' ');
      host_get_formatted_value(ds, vars[(size_t)i], (int32_t)buffer.size(), buffer.data());
      size_t n = buffer.size();
      while (n > 0 && buffer[n - 1] == ' ') --n;
      row[(size_t)i].assign(buffer.data(), n);
    }
    for (int32_t h = 0; h < H; ++h) {
      if (row != texts[(size_t)h]) continue;
      // A stratum named twice is an error, whatever its sizes.
      if (seen[(size_t)h]) {
        std::string st = stratum_name(ctx, h);
        host_issue_message(836, 5362, (int32_t)st.size(), st.c_str(), set_len, set);
        return RC_DATA_ERROR;
      }
      seen[(size_t)h] = 1;
      if (!finite(value)) continue;
      if (value - std::floor(value) > 1.110223024625157e-16) {
        const VarDescriptor *v = d->nsize_var;
        host_issue_message(836, 5354, (int32_t)v->name_length, v->name, set_len, set, value);
        return RC_HOST_ERROR;
      }
      m[(size_t)h] = value;
      found[(size_t)h] = 1;
    }
  }
  for (int32_t h = 0; h < H; ++h)
    if (!found[(size_t)h]) {
      std::string s = stratum_name(ctx, h);
      host_issue_message(836, 5360, (int32_t)s.size(), s.c_str(), set_len, set);
      return RC_SETUP_FAILED;
    }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------

namespace {

// out += coef x the components of the unit at place p of unit_ptr.
void add_place(const Group &g, size_t p, double coef, double *out) {
  for (int64_t i = g.unit_ptr[p]; i < g.unit_ptr[p + 1]; ++i) out[g.unit_idx[(size_t)i]] += coef * g.unit_val[(size_t)i];
}

// f(component, value) for every component that unit u holds: all M of a
// dense unit, its entries otherwise (unit_ptr, or the unit just read from
// the unit file).
template <class F>
void each_value(const Group &g, int32_t u, F f) {
  if (g.dense_units) {
    const int64_t M = g.lay.M;
    const double *t = &g.unit_totals[(size_t)u * (size_t)M];
    for (int64_t c = 0; c < M; ++c) f((int32_t)c, t[c]);
  } else if (g.unit_file.active()) {
    const UnitFile::Unit &w = g.unit_read;
    for (size_t i = 0; i < w.component.size(); ++i) f(w.component[i], w.value[i]);
  } else {
    const size_t p = unit_place(g, u);
    for (int64_t i = g.unit_ptr[p]; i < g.unit_ptr[p + 1]; ++i) f(g.unit_idx[(size_t)i], g.unit_val[(size_t)i]);
  }
}

// A replicate's shift summed to twice the precision, component by
// component: BRR's and the bootstrap's terms (f - 1) T over the units and
// strata, however much they cancel, lose nothing but the final rounding.
// Each component's sum hi + lo takes its terms by the rule add_to
// (frame/twice_precision.h); those of a dense unit or stratum many
// components at once (twice_lanes.h).
struct ShiftSums {
  std::vector<double> hi, lo;
  void reset(int64_t M) {
    hi.assign((size_t)M, 0.0);
    lo.assign((size_t)M, 0.0);
  }
  void add_one(size_t c, double v, TwiceDouble k) { twice_add_one(hi[c], lo[c], v, k); }
  // += k x unit u's values.
  void add_unit(const Group &g, int32_t u, TwiceDouble k) {
    if (g.dense_units) {
      const int64_t M = g.lay.M;
      twice_add_scaled(hi.data(), lo.data(), &g.unit_totals[(size_t)u * (size_t)M], k, M);
      return;
    }
    each_value(g, u, [&](int32_t c, double v) { add_one((size_t)c, v, k); });
  }
  void add_unit(const UnitFile::Unit &u, TwiceDouble k) {
    for (size_t i = 0; i < u.component.size(); ++i) add_one((size_t)u.component[i], u.value[i], k);
  }
  // -= k x stratum h's totals (to twice the precision: the sums and what
  // they lost to rounding).
  void subtract_stratum(const Group &g, int32_t h, TwiceDouble k) {
    if (g.sparse_strata) {
      for (int64_t i = g.stratum_ptr[(size_t)h]; i < g.stratum_ptr[(size_t)h + 1]; ++i) {
        const size_t c = (size_t)g.stratum_idx[(size_t)i];
        twice_subtract_one(hi[c], lo[c], g.stratum_val[(size_t)i], g.stratum_lost[(size_t)i], k);
      }
      return;
    }
    const size_t M = hi.size(), b = (size_t)h * M;
    twice_subtract_scaled(hi.data(), lo.data(), &g.stratum_totals[b], &g.stratum_rounding[b], k, (int64_t)M);
  }
  void round_into(double *shift) const {
    for (size_t c = 0; c < hi.size(); ++c) shift[c] = hi[c] + lo[c];
  }
};

// BRR's unit factors less 1: the first unit of a stratum weighs 2 - rho or
// rho, 1 +/- (1 - rho), with 1 - rho to twice the precision.
TwiceDouble brr_shift_factor(double rho, bool plus) {
  const TwiceDouble k = two_sum(1, -rho);
  return plus ? k : TwiceDouble{-k.hi, -k.lo};
}

// The bootstrap's factor of a unit drawn `count` times, less its share of
// 1 (the stratum's -lambda T_h): lambda n / m count, to twice the precision,
// the product of these two (twice_product; twice_add_unit forms it where it
// adds the unit's values).
std::pair<TwiceDouble, TwiceDouble> boot_shift_operands(const Group &g, int32_t h, double count) {
  return {g.boot_scale2[(size_t)h], TwiceDouble{count, 0}};
}
TwiceDouble boot_shift_factor(const Group &g, int32_t h, double count) {
  const auto [a, b] = boot_shift_operands(g, h, count);
  return twice_product(a, b);
}

// Rows out of stratum order would have BRR and the bootstrap read their
// units' components at random: they are put in stratum order once (a
// counting sort of the units by stratum, reading order kept within one), so
// that a replicate reads them in order.  The terms are added in the same
// order as before; only where they lie changes.
void order_units_by_stratum(Group &g) {
  if (g.dense_units || g.unit_file.active() || g.unit_ptr.size() != (size_t)g.U + 1 ||
      std::is_sorted(g.unit_stratum.begin(), g.unit_stratum.end()))
    return;
  const size_t U = (size_t)g.U;
  std::vector<int32_t> at(U, -1), unit_of(U);
  std::vector<int64_t> ptr(U + 1, 0);
  size_t p = 0;
  for (const std::vector<int32_t> &units : g.stratum_units)
    for (int32_t u : units) {
      if (p == U || at[(size_t)u] >= 0) return;  // not a partition of the units: leave them as they are
      at[(size_t)u] = (int32_t)p;
      unit_of[p] = u;
      ptr[p + 1] = ptr[p] + (g.unit_ptr[(size_t)u + 1] - g.unit_ptr[(size_t)u]);
      ++p;
    }
  if (p != U) return;
  // The runs copied to their places on the threads, in ranges of places.
  std::vector<int32_t> idx(g.unit_idx.size());
  std::vector<double> val(g.unit_val.size());
  run_host_ranges((int64_t)U, 4096, [&](int64_t begin, int64_t end) {
    for (int64_t q = begin; q < end; ++q) {
      const int32_t u = unit_of[(size_t)q];
      const int64_t b = g.unit_ptr[(size_t)u], n = g.unit_ptr[(size_t)u + 1] - b, to = ptr[(size_t)q];
      std::copy_n(g.unit_idx.begin() + b, n, idx.begin() + to);
      std::copy_n(g.unit_val.begin() + b, n, val.begin() + to);
    }
  });
  g.unit_ptr.swap(ptr);
  g.unit_idx.swap(idx);
  g.unit_val.swap(val);
  g.unit_at.swap(at);
}

}  // namespace

double stratum_total(const Group &g, int32_t h, int64_t c) {
  if (!g.sparse_strata) return g.stratum_totals[(size_t)h * (size_t)g.lay.M + (size_t)c];
  const auto b = g.stratum_idx.begin() + g.stratum_ptr[(size_t)h], e = g.stratum_idx.begin() + g.stratum_ptr[(size_t)h + 1];
  const auto at = std::lower_bound(b, e, (int32_t)c);
  return at != e && *at == c ? g.stratum_val[(size_t)(at - g.stratum_idx.begin())] : 0.0;
}

void add_stratum(const Group &g, int32_t h, double coef, double *out) {
  if (g.sparse_strata) {
    for (int64_t i = g.stratum_ptr[(size_t)h]; i < g.stratum_ptr[(size_t)h + 1]; ++i)
      out[g.stratum_idx[(size_t)i]] += coef * g.stratum_val[(size_t)i];
    return;
  }
  const int64_t M = g.lay.M;
  const double *t = &g.stratum_totals[(size_t)h * (size_t)M];
  for (int64_t c = 0; c < M; ++c) out[c] += coef * t[c];
}

void add_unit(const Group &g, int32_t u, double coef, double *out) {
  if (coef == 0) return;
  if (g.dense_units) {
    const int64_t M = g.lay.M;
    const double *t = &g.unit_totals[(size_t)u * (size_t)M];
    for (int64_t c = 0; c < M; ++c) out[c] += coef * t[c];
  } else {
    add_place(g, unit_place(g, u), coef, out);
  }
}

int32_t setup_method(ProcContext *ctx, Group &g) {
  DesignContext *d = ctx->design;
  d->empty_replicate_count = 0;
  if (d->repweights) return setup_repweights(ctx, g);
  int32_t st = 0;
  switch (d->method) {
    case VARMETHOD_BRR: st = setup_brr(ctx, g); break;
    case VARMETHOD_JACKKNIFE: return setup_jackknife(ctx, g);
    case VARMETHOD_BOOTSTRAP: st = setup_bootstrap(ctx, g); break;
    default: return 0;
  }
  if (st == 0 && !g.unit_file.active()) order_units_by_stratum(g);
  if (st != 0 || !g.unit_file.active()) return st;
  // BRR and the bootstrap read the units stratum by stratum; rows sorted by
  // stratum are so already.
  if (!std::is_sorted(g.unit_stratum.begin(), g.unit_stratum.end())) st = g.unit_file.sort_by_stratum();
  return st;
}

int64_t streamed_room(const Group &g) { return g.unit_budget / 2; }

static int64_t largest_stratum(const Group &g) {
  int64_t largest = 1;
  for (const auto &units : g.stratum_units) largest = std::max(largest, (int64_t)units.size());
  return largest;
}

int64_t streamed_replicate_bytes(const Group &g, bool kept, bool redrawn) {
  return g.lay.M * (int64_t)(2 * sizeof(double) + sizeof(TwiceDouble)) + (kept ? (int64_t)g.U * (int64_t)sizeof(double) : 0) +
         (redrawn ? largest_stratum(g) * (int64_t)sizeof(uint32_t) : 0);
}

int64_t streamed_batch_excess = INT64_MIN;

bool redraws_bootstrap(const ProcContext *ctx, const Group &g) {
  const DesignContext *d = ctx->design;
  if (!g.unit_file.active() || d->repweights || d->method != VARMETHOD_BOOTSTRAP) return false;
  const RngStream *s = d->rng_stream;
  const RngMethodDescriptor *m = s && s->method ? s->method : s ? &s->descriptor : nullptr;
  // A stream that cannot be replayed is drawn once.
  return m && (m->method_flags & RNG_FLAG_DETERMINISTIC) && s->state && s->state_length > 0;
}

namespace {

// The bootstrap's draws of a batch of replicates made again stratum by
// stratum from the stream: per replicate its stream's state at the start of
// the current stratum, and the draws of that stratum counted per unit in a
// window of the stratum's units.
struct Redraws {
  RngStream *s = nullptr;
  size_t bytes = 0;
  int32_t nb = 0;
  std::vector<uint8_t> start, at_end;  // nb states; the stream after the batch
  std::vector<double> chunk;
  std::vector<uint32_t> tally;  // nb x window

  void load(int32_t k) { memcpy(s->state, &start[(size_t)k * bytes], bytes); }
  void save(int32_t k) { memcpy(&start[(size_t)k * bytes], s->state, bytes); }
  // Draws n uniforms from the stream, f(u) for each.
  template <class F>
  void draw(int64_t n, F f) {
    while (n > 0) {
      const int64_t m = std::min<int64_t>(n, (int64_t)chunk.size());
      std::fill(chunk.begin(), chunk.begin() + m, -1.0);
      s->draw_count = (uint64_t)m;
      s->draw_buffer = chunk.data();
      stream_draw_uniform(s);
      s->draw_count = 1;
      s->draw_buffer = nullptr;
      for (int64_t i = 0; i < m; ++i) f(chunk[(size_t)i]);
      n -= m;
    }
  }
};

}  // namespace

int32_t streamed_totals(ProcContext *ctx, Group &g, int32_t r0, int32_t nb, const double *tallies, double *out,
                        double *shift, std::vector<uint8_t> *starts) {
  DesignContext *d = ctx->design;
  const int64_t M = g.lay.M;
  const size_t U = (size_t)g.U;
  const bool brr = d->method == VARMETHOD_BRR;
  const double rho = d->fay_requested ? d->fay_coefficient : 0;
  memset(out, 0, sizeof(double) * (size_t)nb * (size_t)M);
  auto add = [&](const UnitFile::Unit &u, double coef, double *o) {
    if (coef == 0) return;
    for (size_t i = 0; i < u.component.size(); ++i) o[u.component[i]] += coef * u.value[i];
  };
  std::vector<ShiftSums> sums((size_t)nb);
  for (ShiftSums &one : sums) one.reset(M);
  Redraws rd;
  int64_t window = 1;
  if (!brr && !tallies) {
    rd.s = d->rng_stream;
    rd.bytes = (size_t)rd.s->state_length;
    rd.nb = nb;
    rd.start.resize((size_t)nb * rd.bytes);
    rd.chunk.resize(4096);
    for (int32_t k = 0; k < nb; ++k) {
      rd.save(k);
      rd.draw((int64_t)d->total_draws, [](double) {});
    }
    rd.at_end.assign((uint8_t *)rd.s->state, (uint8_t *)rd.s->state + rd.bytes);
    if (starts) *starts = rd.start;
    // The counts of a window of a stratum's units for every replicate of
    // the batch: the whole stratum (as the batch was counted with) unless
    // it alone passes the room.
    window = std::min(largest_stratum(g), std::max<int64_t>(64, streamed_room(g) / (int64_t)sizeof(uint32_t) / nb));
    rd.tally.resize((size_t)nb * (size_t)window);
  }
  {
    // (What the batch holds: the test count.)
    const bool kept = tallies != nullptr;
    const int64_t taken = nb * M * (int64_t)(2 * sizeof(double) + sizeof(TwiceDouble)) +
                          (kept ? nb * (int64_t)U * (int64_t)sizeof(double) : 0) +
                          (int64_t)(rd.tally.size() * sizeof(uint32_t));
    const int64_t may = std::max(streamed_room(g), streamed_replicate_bytes(g, kept, rd.s != nullptr));
    streamed_batch_excess = std::max(streamed_batch_excess, taken - may);
  }
  UnitFile::Cursor cursor(g.unit_file);
  UnitFile::Unit &unit = g.unit_read;
  UnitFile::Unit second;
  int32_t got = cursor.next(unit);
  auto failed = [&]() -> int32_t {
    if (got < 0) return -got;
    host_report_status(nullptr, HOSTST_FAILED);
    return RC_HOST_ERROR;
  };
  for (int32_t h = 0; h < g.H; ++h) {
    const int64_t n = (int64_t)g.stratum_units[(size_t)h].size();
    if (brr) {
      // The stratum's two units, then every replicate's choice of them.
      if (got <= 0 || unit.stratum != h) return failed();
      std::swap(second, unit);
      got = cursor.next(unit);
      if (got <= 0 || unit.stratum != h) return failed();
      const UnitFile::Unit &first = second, &other = unit;
      for (int32_t k = 0; k < nb; ++k) {
        const bool plus = g.signs[(size_t)(r0 + k) * (size_t)g.H + (size_t)h] > 0;
        double *o = out + (size_t)k * (size_t)M;
        add(plus ? first : other, 2 - rho, o);
        add(plus ? other : first, rho, o);
        sums[(size_t)k].add_unit(plus ? first : other, brr_shift_factor(rho, true));
        sums[(size_t)k].add_unit(plus ? other : first, brr_shift_factor(rho, false));
      }
      got = cursor.next(unit);
      continue;
    }
    const double base = 1 - g.boot_lambda[(size_t)h], scale = g.boot_scale[(size_t)h];
    if (base != 0)
      for (int32_t k = 0; k < nb; ++k) add_stratum(g, h, base, out + (size_t)k * (size_t)M);
    const int64_t m = (int64_t)g.boot_m[(size_t)h];
    if (n == 0 && !tallies)
      for (int32_t k = 0; k < nb; ++k) {
        rd.load(k);
        rd.draw(m, [](double) {});
        rd.save(k);
      }
    for (int64_t a = 0; a < n; a += window) {
      const int64_t b = std::min(n, a + window);
      if (!tallies) {
        // Each replicate's draws of the stratum, counted in [a, b).
        bool bad = false;
        for (int32_t k = 0; k < nb; ++k) {
          uint32_t *tk = &rd.tally[(size_t)k * (size_t)window];
          std::fill(tk, tk + (b - a), 0u);
          rd.load(k);
          rd.draw(m, [&](double x) {
            const double v = x * (double)n;
            const int64_t j = (int64_t)v;
            if (v < 0 || j < 0) bad = true;
            else if (j >= a && j < b) ++tk[j - a];
          });
          if (b == n) rd.save(k);
        }
        if (bad) {
          host_issue_message(836, 702);
          return RC_HOST_ERROR;
        }
      }
      for (int64_t j = a; j < b; ++j) {
        if (got <= 0 || unit.stratum != h) return failed();
        for (int32_t k = 0; k < nb; ++k) {
          const double count = tallies ? tallies[(size_t)k * U + (size_t)unit.unit]
                                       : (double)rd.tally[(size_t)k * (size_t)window + (size_t)(j - a)];
          add(unit, scale * count, out + (size_t)k * (size_t)M);
          if (scale * count != 0) sums[(size_t)k].add_unit(unit, boot_shift_factor(g, h, count));
        }
        got = cursor.next(unit);
      }
    }
    for (int32_t k = 0; k < nb; ++k) sums[(size_t)k].subtract_stratum(g, h, g.boot_lambda2[(size_t)h]);
  }
  for (int32_t k = 0; k < nb; ++k) sums[(size_t)k].round_into(shift + (size_t)k * (size_t)M);
  if (got < 0) return -got;
  if (rd.s) memcpy(rd.s->state, rd.at_end.data(), rd.bytes);
  return 0;
}

int32_t bootstrap_tally(ProcContext *ctx, Group &g, double *tally) {
  DesignContext *d = ctx->design;
  RngStream *stream = d->rng_stream;
  const size_t total = g.draws.size();
  if (total > 0) {
    std::fill(g.draws.begin(), g.draws.end(), -1.0);
    stream->draw_count = total;
    stream->draw_buffer = g.draws.data();
    stream_draw_uniform(stream);
    stream->draw_count = 1;
    stream->draw_buffer = nullptr;
  }
  std::fill(tally, tally + g.U, 0.0);
  size_t next = 0, first = 0;  // first: the place of the stratum's first unit, in stratum order
  const bool placed = !g.unit_at.empty();
  for (int32_t h = 0; h < g.H; ++h) {
    const std::vector<int32_t> &units = g.stratum_units[(size_t)h];
    const double n = (double)units.size();
    const int32_t m = (int32_t)g.boot_m[(size_t)h];
    for (int32_t k = 0; k < m; ++k) {
      const double u = g.draws[next++] * n;
      const int64_t j = (int64_t)u;
      if (u < 0 || j < 0) {
        host_issue_message(836, 702);
        return RC_HOST_ERROR;
      }
      if (j < (int64_t)units.size()) tally[placed ? first + (size_t)j : (size_t)units[(size_t)j]] += 1;
    }
    first += units.size();
  }
  return 0;
}

void bootstrap_totals(const Group &g, const double *tally, double *out, double *shift) {
  const int64_t M = g.lay.M;
  memset(out, 0, sizeof(double) * (size_t)M);
  ShiftSums sums;
  sums.reset(M);
  size_t place = 0;
  for (int32_t h = 0; h < g.H; ++h) {
    const std::vector<int32_t> &units = g.stratum_units[(size_t)h];
    const double base = 1 - g.boot_lambda[(size_t)h];
    if (base != 0) add_stratum(g, h, base, out);
    const double scale = g.boot_scale[(size_t)h];
    for (size_t k = 0; k < units.size(); ++k, ++place) {
      // In stratum order the units' places follow one another.
      const int32_t u = units[k];
      const double count = tally[g.unit_at.empty() ? (size_t)u : place];
      const double coef = scale * count;
      if (coef == 0) continue;
      if (g.dense_units) {
        const int64_t M = g.lay.M;
        const auto [a, b] = boot_shift_operands(g, h, count);
        twice_add_unit(out, sums.hi.data(), sums.lo.data(), &g.unit_totals[(size_t)u * (size_t)M], coef, a, b, M);
        continue;
      }
      if (g.unit_at.empty())
        add_unit(g, u, coef, out);
      else
        add_place(g, place, coef, out);
      sums.add_unit(g, u, boot_shift_factor(g, h, count));
    }
    sums.subtract_stratum(g, h, g.boot_lambda2[(size_t)h]);
  }
  sums.round_into(shift);
}

int32_t replicate_totals(ProcContext *ctx, Group &g, int32_t r, double *out, double *shift) {
  DesignContext *d = ctx->design;
  const int64_t M = g.lay.M;
  memset(out, 0, sizeof(double) * (size_t)M);
  if (d->repweights) {
    const int32_t R = g.R;
    for (int64_t c = 0; c < M; ++c) {
      out[c] = g.rep_totals[(size_t)c * (size_t)R + (size_t)r];
      shift[c] = g.rep_shift[(size_t)c * (size_t)R + (size_t)r] + g.rep_shift_lo[(size_t)c * (size_t)R + (size_t)r];
    }
    return 0;
  }
  switch (d->method) {
    case VARMETHOD_BRR: {
      const int32_t H = g.H;
      const double rho = d->fay_requested ? d->fay_coefficient : 0;
      const int8_t *s = &g.signs[(size_t)r * (size_t)H];
      ShiftSums sums;
      sums.reset(M);
      for (int32_t h = 0; h < H; ++h) {
        const int32_t in = s[h] > 0 ? g.brr_first[(size_t)h] : g.brr_second[(size_t)h];
        const int32_t out_unit = s[h] > 0 ? g.brr_second[(size_t)h] : g.brr_first[(size_t)h];
        add_unit(g, in, 2 - rho, out);
        add_unit(g, out_unit, rho, out);
        sums.add_unit(g, in, brr_shift_factor(rho, true));
        sums.add_unit(g, out_unit, brr_shift_factor(rho, false));
      }
      sums.round_into(shift);
      return 0;
    }
    case VARMETHOD_JACKKNIFE: {
      const int32_t h = g.jk_stratum[(size_t)r];
      const double f = g.jk_factor[(size_t)r];
      const double *p, *q, *t, *lost;
      if (g.sparse_strata) {
        walk_strata(g, h);
        p = g.jk_before.data();
        q = g.jk_after.data();
        t = g.jk_here.data();
        lost = g.jk_here_lost.data();
      } else {
        p = &g.prefix[(size_t)h * (size_t)M];
        q = &g.suffix[(size_t)h * (size_t)M];
        t = &g.stratum_totals[(size_t)h * (size_t)M];
        lost = &g.stratum_rounding[(size_t)h * (size_t)M];
      }
      std::vector<double> &others = g.jk_others;
      others.resize((size_t)M);
      for (int64_t c = 0; c < M; ++c) {
        others[(size_t)c] = p[c] + q[c];
        out[c] = others[(size_t)c] + f * t[c];
      }
      if (g.unit_file.active()) {
        // The replicates delete the units in the order of the file.
        if (!g.unit_cursor) g.unit_cursor = std::make_unique<UnitFile::Cursor>(g.unit_file);
        const int32_t got = g.unit_cursor->next(g.unit_read);
        if (got < 0) return -got;
        if (got == 0 || g.unit_read.unit != r) {
          host_report_status(nullptr, HOSTST_FAILED);
          return RC_HOST_ERROR;
        }
      }
      remove_unit(g, r, t, lost, f, others.data(), out);
      jackknife_shift(g, r, t, lost, shift);
      return 0;
    }
    case VARMETHOD_BOOTSTRAP: {
      if (int32_t st = bootstrap_tally(ctx, g, g.tally.data()); st != 0) return st;
      bootstrap_totals(g, g.tally.data(), out, shift);
      return 0;
    }
    default: return 0;
  }
}

int64_t replicate_rows(const ProcContext *ctx, const Group &g, int32_t r) {
  const DesignContext *d = ctx->design;
  if (d->repweights) return g.kept;
  auto rows_of = [&g](int32_t u) { return g.clustered ? g.unit_rows[(size_t)u] : (int64_t)1; };
  switch (d->method) {
    case VARMETHOD_BRR: {
      if (d->fay_requested) return g.kept;
      int64_t n = 0;
      const int8_t *s = &g.signs[(size_t)r * (size_t)g.H];
      for (int32_t h = 0; h < g.H; ++h) n += rows_of(s[h] > 0 ? g.brr_first[(size_t)h] : g.brr_second[(size_t)h]);
      return n;
    }
    case VARMETHOD_JACKKNIFE: return g.kept - rows_of(r);
    default: return g.kept;
  }
}

double unit_factor(const ProcContext *ctx, const Group &g, int32_t r, int32_t u) {
  const DesignContext *d = ctx->design;
  switch (d->method) {
    case VARMETHOD_BRR: {
      const int32_t h = g.unit_stratum[(size_t)u];
      const double rho = d->fay_requested ? d->fay_coefficient : 0;
      const int8_t s = g.signs[(size_t)r * (size_t)g.H + (size_t)h];
      const int32_t in = s > 0 ? g.brr_first[(size_t)h] : g.brr_second[(size_t)h];
      return u == in ? 2 - rho : rho;
    }
    case VARMETHOD_JACKKNIFE:
      if (u == r) return 0;
      return !g.stratified || g.unit_stratum[(size_t)u] == g.jk_stratum[(size_t)r] ? g.jk_factor[(size_t)r] : 1.0;
    case VARMETHOD_BOOTSTRAP: {
      const int32_t h = g.unit_stratum[(size_t)u];
      return 1 - g.boot_lambda[(size_t)h] + g.boot_scale[(size_t)h] * g.tally[unit_place(g, u)];
    }
    default: return 1.0;
  }
}

double quantile_unit_factor(const ProcContext *ctx, const Group &g, int32_t r, int32_t u) {
  const DesignContext *d = ctx->design;
  switch (d->method) {
    case VARMETHOD_BRR: {
      // 2 - f and f at the scale t of the decimal f = m / t.
      const int32_t h = g.unit_stratum[(size_t)u];
      const int8_t s = g.signs[(size_t)r * (size_t)g.H + (size_t)h];
      const int32_t in = s > 0 ? g.brr_first[(size_t)h] : g.brr_second[(size_t)h];
      double m = 0, t = 1;
      if (d->fay_requested) orv_quant::decimal_of(d->fay_coefficient, &m, &t);
      return u == in ? 2 * t - m : m;
    }
    case VARMETHOD_JACKKNIFE: {
      const JkScale k = jk_scale(g, r);
      if (u == r) return 0;
      return !g.stratified || g.unit_stratum[(size_t)u] == g.jk_stratum[(size_t)r] ? k.num : k.den;
    }
    case VARMETHOD_BOOTSTRAP:
      if (g.boot_whole_scale > 0) {
        const int32_t h = g.unit_stratum[(size_t)u];
        return g.boot_whole_scale / g.boot_m[(size_t)h] * (double)g.stratum_units[(size_t)h].size() * g.tally[unit_place(g, u)];
      }
      return unit_factor(ctx, g, r, u);
    default: return 1.0;
  }
}

}  // namespace orv_rep
