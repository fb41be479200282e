// The files of the replicate quantiles (quantile_files.h): every asked
// column's kept rows written to its variable's utility file and sorted there
// by the host, and the bytes the columns would take in memory instead.
#include "replicate/quantile_files_internal.h"

#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "frame/host_sort.h"

namespace orv_rep {

using namespace quantile_files_detail;

int64_t quantile_memory_bytes(const Group &g, const QuantileRequest &q, int64_t rows) {
  const Layout &L = g.lay;
  std::vector<uint8_t> var((size_t)L.V, 0);
  int64_t column_rows = 0;
  for (int32_t i = 0; i < L.V; ++i) {
    bool any = false;
    if (q.column_of[(size_t)i] >= 0) {
      ++column_rows;
      any = true;
    }
    for (int32_t e = 0; e < L.E; ++e) {
      bool level = false;
      for (int32_t t = L.first_target[(size_t)e]; t < L.first_target[(size_t)e] + L.level_count[(size_t)e]; ++t)
        level = level || q.column_of[(size_t)t * (size_t)L.V + (size_t)i] >= 0;
      if (level) ++column_rows;
      any = any || level;
    }
    var[(size_t)i] = any;
  }
  int64_t vars = 0;
  for (uint8_t a : var) vars += a;
  // Per row while the columns are built: weight, unit, post-stratum,
  // targets, values, supplied weights, and a variable's sort (two copies of
  // (value, row)); per row of a column: value, weight, unit, post-stratum,
  // row, and the jackknife's running sums (twice the precision: 16 bytes
  // each) and indexes.
  const int64_t R = q.repweights ? g.R : 0;
  const int64_t per_row = 8 + 4 + (q.poststrata ? 4 : 0) + 4 * L.E + 8 * vars + 8 * R + 32;
  const int64_t per_column_row = 20 + (q.poststrata ? 4 : 0) + (q.repweights ? 4 : 0) +
                                 (q.jackknife ? 56 + (q.poststrata ? 40 : 0) : 0);
  const double bytes = (double)rows * (double)per_row + (double)rows * (double)column_rows * (double)per_column_row;
  return bytes > 9e18 ? INT64_MAX : (int64_t)bytes;
}

int32_t build_quantile_files(ProcContext *ctx, Group &g, QuantileRequest &q, std::shared_ptr<QuantileFiles> *out) {
  const Layout &L = g.lay;
  const int32_t V = L.V, T = L.T, E = L.E;
  auto f = std::make_shared<QuantileFiles>();
  const int32_t R = q.repweights ? g.R : 0;
  f->stride = kHead + (size_t)R;
  f->files.assign((size_t)V, nullptr);
  f->cols.resize(q.asked.size());
  const bool strata = q.jackknife && g.stratified && !q.poststrata;
  for (QuantileFiles::Column &c : f->cols) {
    if (strata) c.strata.assign((size_t)g.H, 0);
    if (q.poststrata) c.keys.assign((size_t)L.P, 0);  // as flags until the end
  }
  std::vector<std::vector<double>> pending((size_t)V);
  std::vector<int64_t> file_rows((size_t)V, 0);
  for (size_t c = 0; c < q.asked.size(); ++c) {
    const int32_t i = q.asked[c].var;
    f->cols[c].file = i;
    if (f->files[(size_t)i]) continue;
    UtilityFile *file = nullptr;
    int32_t st = host_utilfile_create(&file, nullptr);
    if (st >= 0) st = host_utilfile_seek(file, UTILFILE_SEEK_START_WRITE);
    if (st < 0) {
      if (file) host_utilfile_close(file, 1);
      return utility_file_failure(st);
    }
    f->files[(size_t)i] = file;
  }
  // With post-strata every kept row once more, into a file of its own
  // (QuantileFiles::all_rows).
  if (q.poststrata) {
    int32_t st = host_utilfile_create(&f->all_rows, nullptr);
    if (st >= 0) st = host_utilfile_seek(f->all_rows, UTILFILE_SEEK_START_WRITE);
    if (st < 0) return utility_file_failure(st);
  }
  std::vector<double> all_pending;
  // Every kept row into the files of its variables: one row per column it
  // lies in (the whole sample's, its DOMAIN levels').
  constexpr size_t kWriteRows = 1024;
  int32_t write_st = 0;
  auto flush_all = [&] {
    if (!all_pending.empty() && write_st >= 0)
      write_st = host_utilfile_write(f->all_rows, all_pending.data(), (int64_t)(all_pending.size() * sizeof(double)));
    all_pending.clear();
  };
  auto flush = [&](int32_t i) {
    std::vector<double> &buf = pending[(size_t)i];
    if (!buf.empty() && write_st >= 0)
      write_st = host_utilfile_write(f->files[(size_t)i], buf.data(), (int64_t)(buf.size() * sizeof(double)));
    buf.clear();
  };
  const size_t width = (size_t)g.rows.width();
  const int32_t value_column = 4 + L.E + L.K;
  int32_t st = g.rows.each_block([&](const double *block, int64_t rows) {
    for (int64_t k = 0; k < rows; ++k) {
      const double *rw = block + (size_t)k * width;
      const double weight = rw[0];
      const int32_t unit = (int32_t)rw[2];
      const int32_t post = q.poststrata ? (int32_t)rw[3] : 0;
      if (q.poststrata) {
        const size_t at = all_pending.size();
        all_pending.resize(at + f->stride);
        double *d = &all_pending[at];
        d[0] = d[1] = 0;
        d[2] = weight;
        memcpy(&d[3], &unit, sizeof unit);
        memcpy(reinterpret_cast<char *>(&d[3]) + sizeof(int32_t), &post, sizeof post);
        if (R > 0) std::copy(rw + g.rep_column, rw + g.rep_column + R, d + kHead);
        ++f->all_rows_n;
        if (all_pending.size() >= kWriteRows * f->stride) flush_all();
      }
      for (int32_t i = 0; i < V; ++i) {
        if (!f->files[(size_t)i]) continue;
        const double y = rw[value_column + i];
        if (!finite(y)) continue;
        auto put = [&](int32_t c, int32_t t) {
          std::vector<double> &buf = pending[(size_t)i];
          const size_t at = buf.size();
          buf.resize(at + f->stride);
          double *d = &buf[at];
          d[0] = (double)t;
          d[1] = y;
          d[2] = weight;
          memcpy(&d[3], &unit, sizeof unit);
          memcpy(reinterpret_cast<char *>(&d[3]) + sizeof(int32_t), &post, sizeof post);
          if (R > 0) std::copy(rw + g.rep_column, rw + g.rep_column + R, d + kHead);
          QuantileFiles::Column &col = f->cols[(size_t)c];
          ++col.n;
          ++file_rows[(size_t)i];
          if (strata) col.strata[(size_t)g.unit_stratum[(size_t)unit]] = 1;
          if (q.poststrata && post >= 0 && post < L.P) col.keys[(size_t)post] = 1;
          if (buf.size() >= kWriteRows * f->stride) flush(i);
        };
        const int32_t whole = q.column_of[(size_t)i];
        if (whole >= 0) put(whole, 0);
        for (int32_t e = 0; e < E; ++e) {
          const double tv = rw[4 + e];
          const int32_t t = tv >= 1 && tv < T ? (int32_t)tv : -1;
          if (t < 0) continue;
          const int32_t c = q.column_of[(size_t)t * (size_t)V + (size_t)i];
          if (c >= 0) put(c, t);
        }
      }
    }
    // A file that failed ends the step: the rows after it are not read.
    return write_st >= 0;
  });
  for (int32_t i = 0; i < V; ++i)
    if (f->files[(size_t)i]) flush(i);
  if (q.poststrata) flush_all();
  if (st != 0) return st;
  if (write_st < 0) return utility_file_failure(write_st);
  std::vector<std::vector<double>>().swap(pending);
  if (!g.weights_output && !(ctx->ratio_count > 0 && ctx->domain_count > 0)) g.rows.release();
  // Each file in value order within each target (tied rows in data order:
  // the host sort keeps the order of equal keys).
  for (int32_t i = 0; i < V; ++i) {
    if (!f->files[(size_t)i] || file_rows[(size_t)i] == 0) continue;
    if (sort_utility_file_by_leading_doubles(&f->files[(size_t)i], (int64_t)(f->stride * sizeof(double)),
                                             file_rows[(size_t)i], 2) != 0)
      return RC_HOST_ERROR;
  }
  // The columns' rows in their files: the targets in ascending order.
  std::vector<int64_t> next((size_t)V, 0);
  for (int32_t t = 0; t < T; ++t)
    for (int32_t i = 0; i < V; ++i) {
      const int32_t c = q.column_of[(size_t)t * (size_t)V + (size_t)i];
      if (c < 0) continue;
      QuantileFiles::Column &col = f->cols[(size_t)c];
      col.first = next[(size_t)i];
      next[(size_t)i] += col.n;
      if (q.poststrata) {
        std::vector<int32_t> present;
        for (int32_t p = 0; p < L.P; ++p)
          if (col.keys[(size_t)p]) present.push_back(p);
        col.keys.swap(present);
      }
    }
  if (strata) {
    f->base.assign(q.asked.size() * (size_t)q.F, MS());
    f->base_lo.assign(q.asked.size() * (size_t)q.F, 0);
    f->base_done.assign(q.asked.size(), 0);
  }
  // A batch of replicates: as many as their searches' states (and the
  // bootstrap's unit factors) hold in an eighth of MEMSIZE.
  f->work = std::max<int64_t>(8 << 20, kept_rows_budget() / 4);
  const double per = 1024.0 + 4.0 * (double)q.F * (double)sizeof(Search) +
                     (q.bootstrap ? 8.0 * (double)g.U : 0.0) + (q.poststrata ? 8.0 * (double)L.P : 0.0);
  const double limit = std::max(1.0, std::min(1e6, (double)f->work / 2 / per));
  q.batch_limit = (int32_t)limit;
  *out = f;
  return 0;
}

}  // namespace orv_rep
