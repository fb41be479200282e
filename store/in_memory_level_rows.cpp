// The group's rows held in memory for the DOMAIN levels of the in-memory
// passes: a level's pass visits its own rows from them instead of every row
// of the store's file, and the sums that every level of a request shares are
// added once, by the request's first level, and copied to the others.
#include <string.h>

#include <new>

#include "host/host_api.h"
#include "store/in_memory_pass.h"

namespace orv_inmem {

bool begin_held_rows(Pass &p) {
  HeldRows &h = p.held;
  h = HeldRows{};
  if (p.ctx->domain_count <= 0 || p.s->rows_used <= 0 || p.s->row_bytes <= 0) return false;
  int64_t memory = 0;
  host_memory_setting(&memory, 0);
  const size_t rows = (size_t)p.s->rows_used, width = ((size_t)p.s->row_bytes + sizeof(double) - 1) / sizeof(double);
  // The rows, their weights and design in pass two, every request's list of
  // them and each row's level in it.
  const double bytes = (double)rows * (double)(width + 4) * sizeof(double) +
                       (double)rows * (double)p.ctx->domain_count * 2 * sizeof(int32_t);
  if (!(memory > 0) || bytes > (double)memory / 2) return false;
  try {
    h.rows.reserve(rows * width);
    h.design.reserve(rows);
  } catch (const std::bad_alloc &) {
    h = HeldRows{};
    return false;
  }
  h.width = width;
  h.on = true;
  return true;
}

void hold_row(Pass &p, const double *row, const RowDesign &g) {
  HeldRows &h = p.held;
  // Within the room reserved: pass one keeps at most the store's rows.
  if (h.count >= h.design.capacity()) return;
  h.rows.insert(h.rows.end(), row, row + h.width);
  h.design.push_back(g);
  ++h.count;
}

// Per request each held row's level, and its held rows by level in row
// order: counted, then placed.
void index_held_levels(Pass &p) {
  HeldRows &h = p.held;
  const int32_t D = p.ctx->domain_count;
  h.level.assign((size_t)D, {});
  h.start.assign((size_t)D, {});
  h.order.assign((size_t)D, {});
  for (int32_t d = 0; d < D; ++d) {
    const int32_t L = p.ctx->domain_level_counts[d];
    std::vector<int32_t> &level = h.level[(size_t)d], &start = h.start[(size_t)d], &order = h.order[(size_t)d];
    level.resize(h.count);
    start.assign((size_t)(L > 0 ? L : 0) + 1, 0);
    for (size_t r = 0; r < h.count; ++r) {
      level[r] = domain_level_of(p, h.row(r), d);
      if (level[r] >= 0) ++start[(size_t)level[r] + 1];
    }
    for (int32_t j = 0; j < L; ++j) start[(size_t)j + 1] += start[(size_t)j];
    order.resize((size_t)start[(size_t)L]);
    std::vector<int32_t> next(start.begin(), start.end() - 1);
    for (size_t r = 0; r < h.count; ++r)
      if (level[r] >= 0) order[(size_t)next[(size_t)level[r]]++] = (int32_t)r;
  }
}

// The sums of pass one that every row of the request adds to every level
// alike (accumulate_continuous's kSharedPart).
void copy_shared_sums(const Pass &p, const Set &from, Set &to) {
  const size_t V = (size_t)p.V, H = (size_t)p.H, U = (size_t)p.U, P = (size_t)p.P;
  if (from.units_h && to.units_h) memcpy(to.units_h, from.units_h, sizeof(double) * V * H);
  if (from.psu_seen && to.psu_seen) memcpy(to.psu_seen, from.psu_seen, V * U);
  if (!p.ps) return;
  for (size_t i = 0; i < V * P; ++i) to.post[i].a = from.post[i].a;
  if (from.w->ps_sumwgt && to.w->ps_sumwgt) memcpy(to.w->ps_sumwgt, from.w->ps_sumwgt, sizeof(double) * V * P);
}

}  // namespace orv_inmem
