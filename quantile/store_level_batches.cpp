// The levels of a DOMAIN request with post-stratified linearization past
// half of MEMSIZE, where the sorted store's rows are not held: the rows are
// written once to a utility file in the store's sorted order, each with its
// level and the fields the passes read, and once more ordered by level
// through the host sort (stable: a level's rows keep the sorted order).  The
// levels then go in batches within a quarter of MEMSIZE (one level at
// least): a batch's own rows read from the second file, each level's
// estimates from them on the host's threads; then every row of the first
// file, a block at a time, each level of the batch adding its linearized
// values of F(Yp) on a thread of its own; then the variances, and the
// limits in level order.  Each level's sums take the rows that its pass
// over held rows takes, in the same order, so that every result is that
// pass's to the bit, and the rows are read once a batch rather than once
// a level.
#include "quantile/store_target_phases.h"

#include "frame/host_ranges.h"
#include "frame/host_sort.h"

namespace orv_file_quantiles {

namespace {

// A row of the levels' files: its level of the request (-1: none; the
// sort's key), then its fields.
struct FiledPassRow {
  double level;
  PassRow row;
};
static_assert(sizeof(FiledPassRow) == 40);

// A level's pass in a batch: its Work (its own work arrays) and results.
struct BatchLevel {
  Work w;
  LevelPass pass;
  TargetArrays arrays;
  StoreExact exact;
  explicit BatchLevel(const Work &from) : w(from) {}
};

// The memory of a level's pass besides its rows (its work arrays).
double level_state_bytes(const Work &w) {
  const double H = w.H, U = w.clusters ? w.U : 0, P = w.P, PS = w.ps_lin ? w.PS : 0;
  return 8 * (H + 2 * P * PS + P) + sizeof(CentredSums) * P * H + sizeof(TwiceDouble) * P * U + U +
         sizeof(BatchLevel);
}

// The files of the request's rows: in the sorted store's order, and by level.
struct LevelFiles {
  UtilityFile *rows = nullptr, *by_level = nullptr;
  ~LevelFiles() {
    if (rows) host_utilfile_close(rows, 1);
    if (by_level) host_utilfile_close(by_level, 1);
  }
};

// Reads n records from record `first` of the file into `out`.
bool read_records(Work &w, UtilityFile *file, int64_t first, int64_t n, std::vector<FiledPassRow> &out) {
  out.resize((size_t)n);
  if (n == 0) return true;
  if (host_failed(w, host_utilfile_seek(file, first * (int64_t)sizeof(FiledPassRow)))) return false;
  return !host_failed(w, host_utilfile_read(file, out.data(), n * (int64_t)sizeof(FiledPassRow)));
}

}  // namespace

bool run_level_batches(Work &w, int32_t k, int32_t d) {
  ProcContext *ctx = w.ctx;
  InMemoryStore *s = w.s;
  const int32_t L = ctx->domain_level_counts[d];
  DomainLevel *levels = ctx->domain_levels[d];
  if (L <= 0) return true;
  const int64_t n = s->rows_used > 0 ? s->rows_used : 0;
  int64_t memory = 0;
  host_memory_setting(&memory, 0);
  const double budget = memory > 0 ? (double)memory / 4 : 0;
  // A block of the first file: half of the budget.
  const int64_t block = std::max<int64_t>(1, std::min<int64_t>(n, (int64_t)(budget / 2 / sizeof(FiledPassRow))));
  // The rows, each with its level, in the sorted store's order; the levels' rows counted.
  LevelFiles files;
  if (host_failed(w, host_utilfile_create(&files.rows, nullptr)) ||
      host_failed(w, host_utilfile_seek(files.rows, UTILFILE_SEEK_START_WRITE)) || !rewind(w))
    return false;
  std::vector<int64_t> start((size_t)L + 1, 0);
  {
    const int32_t column = s->continuous_vars.first_column + k, dcol = s->domain_vars[d].first_column;
    std::vector<FiledPassRow> out;
    out.reserve((size_t)std::min<int64_t>(block, 4096));
    auto flush = [&] {
      const bool ok = out.empty() || !host_failed(w, host_utilfile_write(files.rows, out.data(),
                                                                          (int64_t)(out.size() * sizeof(FiledPassRow))));
      out.clear();
      return ok;
    };
    double *row = s->row;
    int64_t none = 0;
    for (int64_t r = 0; r < n; ++r) {
      read_row(w, row);
      const double x = row[dcol];
      const int32_t l = x >= 0 && x < L ? (int32_t)x : -1;
      if (l >= 0)
        ++start[(size_t)l + 1];
      else
        ++none;
      out.push_back(FiledPassRow{(double)l, pass_row(w, row, column)});
      if (out.size() == out.capacity() && !flush()) return false;
    }
    if (!flush()) return false;
    start[0] = none;
    for (int32_t l = 0; l < L; ++l) start[(size_t)l + 1] += start[(size_t)l];
  }
  SortKeySpec key;
  memset(&key, 0, sizeof key);
  key.offset = offsetof(FiledPassRow, level);
  key.length = 8;
  key.kind = 1;
  key.ascending = 1;
  if (sort_utility_file_into(files.rows, &files.by_level, (int64_t)sizeof(FiledPassRow), n, &key, 1) != 0) {
    ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
    return false;
  }
  const double state = level_state_bytes(w), own_row = sizeof(FiledPassRow) + 2 * sizeof(double) + 1;
  std::vector<FiledPassRow> own, rows;
  // The post-stratified weights' exact sums, from the store's file
  // (store_exact_for).
  StoreExactSums sums;
  const bool exact = store_exact_applies(w);
  if (exact) start_store_exact(w, sums);
  for (int32_t l0 = 0; l0 < L && ctx->rc <= RC_WARNING;) {
    // The batch: levels l0 .. l1 - 1 within half of the budget.
    int32_t l1 = l0 + 1;
    double bytes = state + own_row * (double)(start[(size_t)l0 + 1] - start[(size_t)l0]);
    while (l1 < L) {
      const double more = state + own_row * (double)(start[(size_t)l1 + 1] - start[(size_t)l1]);
      if (bytes + more > budget / 2) break;
      bytes += more;
      ++l1;
    }
    const int32_t B = l1 - l0;
    if (!read_records(w, files.by_level, start[(size_t)l0], start[(size_t)l1] - start[(size_t)l0], own)) return false;
    std::vector<BatchLevel> batch;
    batch.reserve((size_t)B);
    for (int32_t b = 0; b < B; ++b) {
      BatchLevel &x = batch.emplace_back(w);
      const size_t m = (size_t)std::max<int64_t>(start[(size_t)(l0 + b) + 1] - start[(size_t)(l0 + b)], 1);
      x.pass.values.resize(m);
      x.pass.weights.resize(m);
      x.pass.cumw.resize(mark_count(m));
      Work &lw = x.w;
      lw.level = &levels[l0 + b];
      lw.held = nullptr;
      lw.values = x.pass.values.data(), lw.weights = x.pass.weights.data(), lw.cumw = x.pass.cumw.data();
      x.arrays.attach(w, lw);
      if (exact) {
        store_exact_for(lw, k, sums, x.exact);
        lw.exact = &x.exact;
      }
    }
    // Each level's estimates from its own rows.
    const int64_t base = start[(size_t)l0];
    run_host_ranges(B, 1, [&](int64_t b0, int64_t b1) {
      for (int64_t b = b0; b < b1; ++b) {
        BatchLevel &x = batch[(size_t)b];
        const int64_t first = start[(size_t)(l0 + b)] - base, end = start[(size_t)(l0 + b) + 1] - base;
        reset_target(x.w, *x.w.level->pctl, k);
        target_estimates(x.w, k, x.pass, [&](auto &&f) {
          for (int64_t i = first; i < end; ++i) f((int32_t)i, own[(size_t)i].row, 1);
          return true;
        });
        if (x.pass.variance) begin_target_variance(x.w);
      }
    });
    std::vector<FiledPassRow>().swap(own);
    // Every row's linearized values, a block of the first file at a time.
    std::vector<int32_t> varied;
    for (int32_t b = 0; b < B; ++b)
      if (batch[(size_t)b].pass.variance) varied.push_back(b);
    for (int64_t first = 0; first < n && !varied.empty(); first += block) {
      if (!read_records(w, files.rows, first, std::min(block, n - first), rows)) return false;
      run_host_ranges((int64_t)varied.size(), 1, [&](int64_t v0, int64_t v1) {
        for (int64_t v = v0; v < v1; ++v) {
          BatchLevel &x = batch[(size_t)varied[(size_t)v]];
          const int32_t mine = x.w.level->level_index;
          for (const FiledPassRow &r : rows) {
            const int32_t l = (int32_t)r.level;
            add_target_row(x.w, k, x.pass, r.row, l < 0 ? -1 : l == mine ? 1 : 0);
          }
        }
      });
    }
    run_host_ranges((int64_t)varied.size(), 1, [&](int64_t v0, int64_t v1) {
      for (int64_t v = v0; v < v1; ++v) {
        BatchLevel &x = batch[(size_t)varied[(size_t)v]];
        end_target_variance(x.w, k, x.pass);
      }
    });
    // The limits in level order on the step's thread (the t quantiles may
    // report to the host).
    for (int32_t b = 0; b < B && ctx->rc <= RC_WARNING; ++b) {
      LevelPass &pass = batch[(size_t)b].pass;
      pass.sorted = SortedValues{pass.values.data()};
      pass.running = RunningWeights::of_weights(pass.cumw.data(), pass.weights.data(), batch[(size_t)b].w.cumw_err,
                                                batch[(size_t)b].w.exact);
      level_limits(w, &levels[l0 + b], k, pass);
    }
    l0 = l1;
  }
  return ctx->rc <= RC_WARNING;
}

}  // namespace orv_file_quantiles
