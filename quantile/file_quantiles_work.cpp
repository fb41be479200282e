// A call's work record and what it reads of the store: the levels' result
// arrays, the sorts of utility files and of the store file, a row's level,
// weight and read, and the work arrays of a pass.
#include "quantile/file_quantiles_internal.h"

#include "frame/host_sort.h"
#include "store/in_memory.h"

namespace orv_file_quantiles {

// The level arrays of a DOMAIN level, made on first use with those of every
// level of its effect that lacks them, in one block of the group's pool (so
// that the levels take no more than their arrays): per level its record and
// the seven arrays that hold its results (the quantiles and the rest of
// their exact values, their standard errors and limits, F at each and its
// variance).
bool level_arrays(ProcContext *ctx, DomainLevel *level, int32_t V, int32_t P) {
  if (level->pctl) return true;
  double **PctlArrays::*const arrays[] = {&PctlArrays::pctl_estimate, &PctlArrays::pctl_stderr,
                                          &PctlArrays::pctl_lower,    &PctlArrays::pctl_upper,
                                          &PctlArrays::pctl_cdf,      &PctlArrays::pctl_cdf_aux,
                                          &PctlArrays::pctl_cdf_var};
  constexpr size_t kArrays = sizeof arrays / sizeof arrays[0];
  // The levels of its effect (the level alone when it is none of an effect's).
  DomainLevel *first = level;
  int32_t count = 1;
  const int32_t d = level->domain_index, l = level->level_index;
  if (ctx->domain_levels && d >= 0 && d < ctx->domain_count && l >= 0 && l < ctx->domain_level_counts[d] &&
      &ctx->domain_levels[d][l] == level) {
    first = ctx->domain_levels[d];
    count = ctx->domain_level_counts[d];
  }
  size_t lacking = 0;
  for (int32_t i = 0; i < count; ++i) lacking += first[i].pctl ? 0 : 1;
  // A level's bytes: its record, then kArrays * v pointers and as many rows
  // of p doubles, rounded up to 16 so that every level's record is aligned
  // as the pool's blocks are.
  const size_t v = V > 0 ? (size_t)V : 0, p = P > 0 ? (size_t)P : 0;
  const size_t most = (SIZE_MAX / lacking - sizeof(PctlArrays) - 15) / (kArrays * sizeof(double));
  if (v > 0 && p + 1 > most / v) {
    host_report_no_memory(INT64_MAX);
    ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
    return false;
  }
  const size_t bytes = (sizeof(PctlArrays) + kArrays * v * (p + 1) * sizeof(double) + 15) / 16 * 16;
  auto *block = static_cast<char *>(zeroed_pool_alloc(ctx->group_pool, bytes * lacking));
  if (!block) {
    ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
    return false;
  }
  for (int32_t i = 0; i < count; ++i) {
    if (first[i].pctl) continue;
    auto *a = reinterpret_cast<PctlArrays *>(block);
    auto **rows = reinterpret_cast<double **>(block + sizeof(PctlArrays));
    auto *values = reinterpret_cast<double *>(rows + kArrays * v);
    for (size_t k = 0; k < kArrays; ++k) {
      a->*arrays[k] = rows + k * v;
      for (size_t j = 0; j < v; ++j) rows[k * v + j] = values + (k * v + j) * p;
    }
    first[i].pctl = a;
    block += bytes;
  }
  return true;
}

// Sorts the first `rows` rows of *file by the keys with the host sort; the
// sorted file takes its place.  False (after the host's message) leaves the
// file as it was.
bool sort_file(Work &w, UtilityFile **file, int64_t row_length, int64_t rows, const SortKeySpec *keys,
               int32_t key_count) {
  if (sort_utility_file(file, row_length, rows, keys, key_count) == 0) return true;
  w.ctx->rc = int_max(w.ctx->rc, RC_HOST_ERROR);
  return false;
}

// Sorts the store file on continuous variable k.
bool sort_store(Work &w, int32_t k) {
  SortKeySpec key;
  memset(&key, 0, sizeof key);
  key.offset = (uint32_t)(8 * (w.s->continuous_vars.first_column + k));
  key.length = 8;
  key.kind = 1;
  key.ascending = 1;
  return sort_file(w, &w.s->store_file, w.s->row_bytes, w.s->rows_used, &key, 1);
}

// The row's level of the level's DOMAIN request: 1 in the level, 0 in
// another level, -1 in none.
int32_t in_level(const Work &w, const double *row) {
  if (!w.level) return 1;
  const int32_t d = w.level->domain_index;
  const int32_t L = w.ctx->domain_level_counts[d];
  const double x = row[w.s->domain_vars[d].first_column];
  const int32_t k = x >= 0 && x < L ? (int32_t)x : -1;
  if (k < 0) return -1;
  return k == w.level->level_index ? 1 : 0;
}

double row_weight(const InMemoryStore *s, const double *row) {
  const double wt = s->adjusted_weights_stored ? row[s->adjusted_weight_column] : row[0] * row[1];
  return s->held_weight_scale == 0 || special(wt) ? wt : ldexp(wt, s->held_weight_scale);
}

PassRow pass_row(const Work &w, const double *row, int32_t col) {
  const InMemoryStore *s = w.s;
  return PassRow{row_weight(s, row), row[col], w.strata ? (int32_t)row[s->strata_vars.first_column] : 0,
                 w.clusters ? (int32_t)row[s->cluster_vars.first_column] : -1,
                 w.ps_lin ? (int32_t)row[s->poststrata_vars.first_column] : -1};
}

bool read_row(Work &w, double *row) {
  InMemoryStore *s = w.s;
  memset(row, 0, (size_t)s->row_bytes);
  const int32_t st = host_utilfile_read(s->store_file, row, s->row_bytes);
  if (st < 0) {
    host_report_status(nullptr, st);
    w.ctx->rc = int_max(w.ctx->rc, RC_HOST_ERROR);
    return false;
  }
  map_store_row(s, row);
  return true;
}

bool hold_sorted_rows(Work &w, int32_t k, SortedRows &out) {
  InMemoryStore *s = w.s;
  ProcContext *ctx = w.ctx;
  out.count = 0;
  int64_t memory = 0;
  host_memory_setting(&memory, 0);
  const size_t rows = (size_t)(s->rows_used > 0 ? s->rows_used : 0);
  const size_t width = ((size_t)s->row_bytes + sizeof(double) - 1) / sizeof(double);
  const bool design = store_exact_applies(w);
  const double bytes = (double)rows * ((double)width * sizeof(double) + sizeof(PassRow)) +
                       (double)rows * (double)ctx->domain_count * 2 * sizeof(int32_t) +
                       (design ? (double)rows * sizeof(out.design[0]) : 0);
  if (rows == 0 || !(memory > 0) || bytes > (double)memory / 2) return false;
  if (!rewind(w)) return false;
  // Each row read once: its fields and its level in each DOMAIN request.
  const int32_t column = s->continuous_vars.first_column + k;
  std::vector<double> row(width);
  out.pass.resize(rows);
  out.design.resize(design ? rows : 0);
  out.level.assign((size_t)ctx->domain_count, std::vector<int32_t>(rows));
  for (size_t r = 0; r < rows; ++r) {
    if (!read_row(w, row.data())) return false;
    out.pass[r] = pass_row(w, row.data(), column);
    if (design) out.design[r] = {row[0], row[1]};
    for (int32_t d = 0; d < ctx->domain_count; ++d) {
      const int32_t L = ctx->domain_level_counts[d];
      const double x = row[(size_t)s->domain_vars[d].first_column];
      out.level[(size_t)d][r] = x >= 0 && x < L ? (int32_t)x : -1;
    }
  }
  out.count = rows;
  out.start.assign((size_t)ctx->domain_count, {});
  out.order.assign((size_t)ctx->domain_count, {});
  for (int32_t d = 0; d < ctx->domain_count; ++d) {
    const int32_t L = ctx->domain_level_counts[d];
    std::vector<int32_t> &start = out.start[(size_t)d], &order = out.order[(size_t)d];
    start.assign((size_t)(L > 0 ? L : 0) + 1, 0);
    const std::vector<int32_t> &level = out.level[(size_t)d];
    for (size_t r = 0; r < rows; ++r)
      if (level[r] >= 0) ++start[(size_t)level[r] + 1];
    for (int32_t l = 0; l < L; ++l) start[(size_t)l + 1] += start[(size_t)l];
    order.resize((size_t)start[(size_t)(L > 0 ? L : 0)]);
    std::vector<int32_t> next(start.begin(), start.end() - 1);
    for (size_t r = 0; r < rows; ++r)
      if (level[r] >= 0) order[(size_t)next[(size_t)level[r]]++] = (int32_t)r;
  }
  return true;
}

bool rewind(Work &w) {
  int32_t st = host_utilfile_seek(w.s->store_file, 0);
  if (st < 0) {
    host_report_status(nullptr, st);
    w.ctx->rc = int_max(w.ctx->rc, RC_HOST_ERROR);
    return false;
  }
  return true;
}

// The work arrays, once per call (reused for every variable and level);
// without `values` those of a target's values and running weights are left
// to the caller.
bool prepare(Work &w, bool values) {
  if (w.prepared) return true;
  const int32_t n_rows = w.s->rows_used;
  if (values) {
    w.values = w.doubles((size_t)(n_rows > 0 ? n_rows : 1));
    w.weights = w.doubles((size_t)(n_rows > 0 ? n_rows : 1));
    w.cumw = static_cast<SumParts *>(w.alloc(sizeof(SumParts) * mark_count((size_t)std::max(n_rows, 0))));
  }
  w.units = w.doubles((size_t)w.H);
  w.seen = w.clusters ? static_cast<uint8_t *>(w.alloc((size_t)w.U)) : nullptr;
  // (Zeroed memory holds empty sums.)
  w.sums = static_cast<CentredSums *>(w.alloc(sizeof(CentredSums) * (size_t)w.P * (size_t)w.H));
  w.Zu = w.clusters ? static_cast<TwiceDouble *>(w.alloc(sizeof(TwiceDouble) * (size_t)w.P * (size_t)w.U)) : nullptr;
  w.A = w.ps_lin ? w.doubles((size_t)w.P * (size_t)w.PS) : nullptr;
  w.B = w.ps_lin ? w.doubles((size_t)w.P * (size_t)w.PS) : nullptr;
  w.T = w.ps_lin ? w.doubles((size_t)w.P) : nullptr;
  w.prepared = (!values || (w.values && w.weights && w.cumw)) && w.units && w.sums && (!w.clusters || (w.seen && w.Zu)) &&
               (!w.ps_lin || (w.A && w.B && w.T));
  return w.prepared;
}

bool host_failed(Work &w, int32_t st) {
  if (st >= 0) return false;
  host_report_status(nullptr, st);
  w.ctx->rc = int_max(w.ctx->rc, RC_HOST_ERROR);
  return true;
}

}  // namespace orv_file_quantiles

namespace orv_file_quantiles {

bool store_exact_applies(const Work &w) {
  const InMemoryStore *s = w.s;
  return s->has_poststrata && s->adjusted_weights_stored && s->poststratum_levels > 0;
}

void start_store_exact(const Work &w, StoreExactSums &sums) {
  const InMemoryStore *s = w.s;
  sums.controls.assign((size_t)s->poststratum_levels, 0);
  for (int32_t p = 0; p < s->poststratum_levels; ++p)
    if (!special(s->adjust_factors[p])) sums.controls[(size_t)p] = ldexp(s->control_totals[p], s->held_weight_scale);
}

void store_exact_for(const Work &w, int32_t k, StoreExactSums &sums, StoreExact &x) {
  x.ctx = w.ctx;
  x.s = w.s;
  x.level = w.level;
  x.held = w.held && !w.held->design.empty() ? w.held : nullptr;
  x.strata = w.strata;
  x.clusters = w.clusters;
  x.column = w.s->continuous_vars.first_column + k;
  x.sums = &sums;
}

bool StoreExact::through(int64_t i, orv_quant::ExactNumber *out) const {
  Work w{ctx, s, level};
  w.strata = strata, w.clusters = clusters, w.ps_lin = true;
  const size_t P = sums->controls.size();
  std::vector<double> row(((size_t)s->row_bytes + sizeof(double) - 1) / sizeof(double));
  // f(fields, place in the level, weight and frequency) of every row of the
  // store in sorted order, or (own) of the target's own rows, until f says
  // false; false after a failed read.
  auto each = [&](bool own, auto &&f) {
    if (held) {
      const std::vector<int32_t> *levels = level ? &held->level[(size_t)level->domain_index] : nullptr;
      auto take = [&](size_t r) {
        const int32_t l = levels ? (*levels)[r] : 0;
        return f(held->pass[r], l < 0 ? -1 : l == (level ? level->level_index : 0) ? 1 : 0, held->design[r]);
      };
      if (own && level) {
        const std::vector<int32_t> &start = held->start[(size_t)level->domain_index];
        const std::vector<int32_t> &order = held->order[(size_t)level->domain_index];
        const size_t l = (size_t)level->level_index;
        for (int32_t x = start[l]; x < start[l + 1]; ++x)
          if (!take((size_t)order[(size_t)x])) break;
      } else {
        for (size_t r = 0; r < held->count; ++r)
          if (!take(r)) break;
      }
      return true;
    }
    if (!rewind(w)) return false;
    for (int32_t r = 0; r < s->rows_used; ++r) {
      if (!read_row(w, row.data())) return false;
      if (!f(pass_row(w, row.data(), column), in_level(w, row.data()), std::array<double, 2>{row[0], row[1]})) break;
    }
    return true;
  };
  // S formed once; one reader of the store's file at a time (held rows
  // are read by every thread at once).
  std::unique_lock<std::mutex> hold(sums->lock);
  if (sums->state == 0) {
    // The sums the factors divide: the weights of every row of the store
    // (the frequencies are not summed there).
    std::vector<orv_quant::ExactSum> S(P);
    bool ok = each(false, [&](const PassRow &v, int32_t, const std::array<double, 2> &d) {
      if (v.g >= 0 && (size_t)v.g < P) S[(size_t)v.g].add(d[0]);
      return true;
    });
    // (Normalized now: the threads then only read them.)
    for (const orv_quant::ExactSum &x : S) ok = ok && x.ok(), x.normalize();
    sums->S.swap(S);
    sums->state = ok ? 1 : -1;
  }
  if (sums->state < 0) return false;
  if (held) hold.unlock();
  // The kept rows through row i, as target_estimates keeps them.
  std::vector<orv_quant::ExactSum> A(P);
  int64_t m = 0;
  bool good = true;
  bool ok = each(true, [&](const PassRow &v, int32_t in, const std::array<double, 2> &d) {
    if (m > i) return false;
    if (special(v.wt) || v.wt <= 0 || special(v.x) || in != 1) return true;
    if (v.g < 0 || (size_t)v.g >= P) return good = false;
    A[(size_t)v.g].add_product(d[0], d[1]);
    ++m;
    return true;
  }) && good;
  for (const orv_quant::ExactSum &x : A) ok = ok && x.ok();
  if (!ok) return false;
  *out = orv_quant::poststratified_exact(sums->controls.data(), (int32_t)P, A, sums->S);
  return true;
}

}  // namespace orv_file_quantiles
