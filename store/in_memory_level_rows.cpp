// The group's rows that pass one of the in-memory estimation keeps for the
// DOMAIN levels: a level's passes visit its own rows from them instead of
// every row of the store's file, and the sums that every level of a request
// shares are added once, by the request's first level, and copied to the
// others.  Held in memory within half of MEMSIZE; past it in a utility file
// in row order and, per request, one ordered by level through the host sort
// (which is stable, so that a level's rows keep their order and every sum
// is the held rows' to the bit), each read a block at a time.
#include <string.h>

#include <new>

#include "frame/host_sort.h"
#include "host/host_api.h"
#include "store/in_memory_pass.h"

namespace orv_inmem {

namespace {

// The most bytes of a block of the kept rows read from a file: larger
// blocks read no faster, and the host sort before them takes its own
// quarter of MEMSIZE.
constexpr double kKeptBlockBytes = 16 << 20;

// Writes the records waiting in the kept rows' block to its file.
bool flush_kept(Pass &p) {
  KeptRows &k = p.kept;
  if (k.block.empty()) return true;
  const int32_t st = host_utilfile_write(k.rows, k.block.data(), (int64_t)(k.block.size() * sizeof(double)));
  k.block.clear();
  if (st < 0) {
    host_failure(p.ctx, st);
    return false;
  }
  return true;
}

// Per request each held row's level, and its held rows by level in row
// order: counted, then placed.
void index_held_levels(Pass &p) {
  KeptRows &k = p.kept;
  const int32_t D = k.requests;
  k.level.assign((size_t)D, {});
  k.start.assign((size_t)D, {});
  k.order.assign((size_t)D, {});
  const RowBlock b = held_block(k);
  for (int32_t d = 0; d < D; ++d) {
    const int32_t L = p.ctx->domain_level_counts[d];
    std::vector<int32_t> &level = k.level[(size_t)d], &start = k.start[(size_t)d], &order = k.order[(size_t)d];
    level.resize(k.count);
    start.assign((size_t)(L > 0 ? L : 0) + 1, 0);
    for (size_t r = 0; r < k.count; ++r) {
      level[r] = domain_level_of(p, b.row(r), d);
      if (level[r] >= 0) ++start[(size_t)level[r] + 1];
    }
    for (int32_t j = 0; j < L; ++j) start[(size_t)j + 1] += start[(size_t)j];
    order.resize((size_t)start[(size_t)(L > 0 ? L : 0)]);
    std::vector<int32_t> next(start.begin(), start.end() - 1);
    for (size_t r = 0; r < k.count; ++r)
      if (level[r] >= 0) order[(size_t)next[(size_t)level[r]]++] = (int32_t)r;
  }
}

}  // namespace

bool begin_kept_rows(Pass &p) {
  KeptRows &k = p.kept;
  k.close();
  k.on = k.held = false;
  k.count = 0;
  k.requests = p.ctx->domain_count;
  if (p.ctx->domain_count <= 0 || p.s->rows_used <= 0 || p.s->row_bytes <= 0) return false;
  int64_t memory = 0;
  host_memory_setting(&memory, 0);
  const size_t rows = (size_t)p.s->rows_used;
  k.width = ((size_t)p.s->row_bytes + sizeof(double) - 1) / sizeof(double);
  k.stride = k.width + kDesignDoubles;
  // Held: the rows, their designs, every request's list of them and each
  // row's level in it.
  const double bytes = (double)rows * ((double)k.width * sizeof(double) + sizeof(RowDesign)) +
                       (double)rows * (double)k.requests * 2 * sizeof(int32_t);
  if (memory > 0 && bytes <= (double)memory / 2) {
    try {
      k.held_rows.reserve(rows * k.width);
      k.held_design.reserve(rows);
      k.held = k.on = true;
      return true;
    } catch (const std::bad_alloc &) {
      LargeVector<double>().swap(k.held_rows);
      std::vector<RowDesign>().swap(k.held_design);
    }
  }
  // In files: a block of records and their levels within a quarter of
  // MEMSIZE and kKeptBlockBytes (one record at least).
  const double per_row = (double)k.stride * sizeof(double) + (double)k.requests * sizeof(int32_t);
  const double fit = memory > 0 ? std::min((double)memory / 4, kKeptBlockBytes) / per_row : 1;
  k.block_rows = fit < 1 ? 1 : fit > (double)rows ? rows : (size_t)fit;
  int32_t st = host_utilfile_create(&k.rows, nullptr);
  if (st >= 0) st = host_utilfile_seek(k.rows, UTILFILE_SEEK_START_WRITE);
  if (st < 0) {
    host_failure(p.ctx, st);
    k.close();
    return false;
  }
  k.block.reserve(std::min(k.block_rows, (size_t)4096) * k.stride);
  // (Counted as the rows come, in the order of the sort: the records of no
  // level, each level's, those past the levels.)
  k.file_start.assign((size_t)k.requests, {});
  for (int32_t d = 0; d < k.requests; ++d)
    k.file_start[(size_t)d].assign((size_t)std::max(p.ctx->domain_level_counts[d], 0) + 2, 0);
  k.on = true;
  return true;
}

bool keep_row(Pass &p, const double *row, const RowDesign &g) {
  KeptRows &k = p.kept;
  if (k.held) {
    // Within the room reserved: pass one keeps at most the store's rows.
    if (k.held_design.size() >= k.held_design.capacity()) return true;
    k.held_rows.insert(k.held_rows.end(), row, row + k.width);
    k.held_design.push_back(g);
    ++k.count;
    return true;
  }
  for (int32_t d = 0; d < k.requests; ++d) {
    std::vector<size_t> &count = k.file_start[(size_t)d];
    const double x = row[p.s->domain_vars[d].first_column], L = (double)(count.size() - 2);
    ++count[x >= 0 && x < L ? (size_t)x + 1 : x >= L ? count.size() - 1 : 0];
  }
  const double design[kDesignDoubles] = {g.a, (double)g.h, (double)g.u, (double)g.ps};
  if (k.block.size() + k.stride > k.block.capacity() && !flush_kept(p)) return false;
  k.block.insert(k.block.end(), row, row + k.width);
  k.block.insert(k.block.end(), design, design + kDesignDoubles);
  ++k.count;
  return true;
}

int32_t end_kept_rows(Pass &p) {
  KeptRows &k = p.kept;
  if (!k.on) return p.ctx->rc;
  if (k.held) {
    index_held_levels(p);
    return p.ctx->rc;
  }
  if (!flush_kept(p)) return p.ctx->rc;
  LargeVector<double>().swap(k.block);
  // The counts become first records: level j's at file_start[d][j], the
  // first past the levels at file_start[d][L].
  for (std::vector<size_t> &starts : k.file_start) {
    size_t at = 0;
    for (size_t &c : starts) {
      const size_t n = c;
      c = at;
      at += n;
    }
    starts.erase(starts.begin());
  }
  // Per request the records ordered by its level (the row's column holds
  // the level's number, or -1 for none: those come first, and are passed by).
  k.by_level.assign((size_t)k.requests, nullptr);
  for (int32_t d = 0; d < k.requests && k.count > 0; ++d) {
    SortKeySpec key;
    memset(&key, 0, sizeof key);
    key.offset = (uint32_t)(sizeof(double) * (size_t)p.s->domain_vars[d].first_column);
    key.length = 8;
    key.kind = 1;
    key.ascending = 1;
    if (sort_utility_file_into(k.rows, &k.by_level[(size_t)d], (int64_t)(k.stride * sizeof(double)),
                               (int64_t)k.count, &key, 1) != 0)
      return p.ctx->rc = int_max(p.ctx->rc, RC_HOST_ERROR);
  }
  return p.ctx->rc;
}

bool read_kept_block(Pass &p, UtilityFile *file, size_t first, size_t n, RowBlock &out) {
  KeptRows &k = p.kept;
  const int64_t bytes = (int64_t)(k.stride * sizeof(double));
  k.block.resize(n * k.stride);
  int32_t st = host_utilfile_seek(file, (int64_t)first * bytes);
  if (st >= 0) st = host_utilfile_read(file, k.block.data(), (int64_t)n * bytes);
  if (st < 0) {
    host_failure(p.ctx, st);
    return false;
  }
  k.block_design.resize(n);
  for (size_t r = 0; r < n; ++r) {
    const double *g = k.block.data() + r * k.stride + k.width;
    k.block_design[r] = RowDesign{g[0], (int32_t)g[1], (int32_t)g[2], (int32_t)g[3]};
  }
  k.block_level.resize((size_t)k.requests);
  out = RowBlock{k.block.data(), k.stride, k.block_design.data(), n, k.block_level.data()};
  for (int32_t d = 0; d < k.requests; ++d) {
    std::vector<int32_t> &level = k.block_level[(size_t)d];
    level.resize(n);
    for (size_t r = 0; r < n; ++r) level[r] = domain_level_of(p, out.row(r), d);
  }
  return true;
}

void slice_block(const Pass &, int32_t d, const RowBlock &b, std::vector<LevelSlice> &out) {
  out.clear();
  const std::vector<int32_t> &level = b.levels[d];
  for (size_t r = 0; r < b.count;) {
    const int32_t j = level[r];
    const size_t first = r;
    while (r < b.count && level[r] == j) ++r;
    if (j >= 0) out.push_back(LevelSlice{j, nullptr, (int32_t)first, (int32_t)r});
  }
}

void held_slices(const Pass &p, int32_t d, std::vector<LevelSlice> &out) {
  const KeptRows &k = p.kept;
  out.clear();
  const std::vector<int32_t> &start = k.start[(size_t)d], &order = k.order[(size_t)d];
  for (int32_t j = 0; j < p.ctx->domain_level_counts[d]; ++j)
    if (start[(size_t)j] < start[(size_t)j + 1])
      out.push_back(LevelSlice{j, order.data(), start[(size_t)j], start[(size_t)j + 1]});
}

// The sums of pass one that every row of the request adds to every level
// alike (accumulate_continuous's kSharedPart).
void copy_shared_sums(const Pass &p, const Set &from, Set &to) {
  const size_t V = (size_t)p.V, H = (size_t)p.H, U = (size_t)p.U, P = (size_t)p.P;
  if (from.units_h && to.units_h) memcpy(to.units_h, from.units_h, sizeof(double) * V * H);
  if (from.psu_seen && to.psu_seen && to.psu_seen != from.psu_seen) memcpy(to.psu_seen, from.psu_seen, V * U);
  if (!p.ps) return;
  for (size_t i = 0; i < V * P; ++i) to.post[i].a = from.post[i].a;
  if (from.w->ps_sumwgt && to.w->ps_sumwgt) memcpy(to.w->ps_sumwgt, from.w->ps_sumwgt, sizeof(double) * V * P);
}

}  // namespace orv_inmem
