// Time to serve every row of one Hadamard order through a cache.
//
// BM_AllRows: whole rows, as the library's callers once asked them: orders 8
// (Sylvester), 96 (Paley I widened by a Kronecker product), 100 (Williamson)
// and 1060 (Paley II over GF(23^2)); n steps a row, n * n for the order.
//
// BM_RowPrefixes: the first H + 1 entries of every row (H = 10 strata), as the
// BRR set-up asks them, for orders up to the largest BRR allows (2^20):
// Sylvester orders, Paley I orders (131112, 1048572), a stored matrix widened
// (764 * 1024) and a stored design widened (1060 * 256, Paley II over
// GF(23^2), which builds its whole base row of 1060 entries each time).  The
// time per row (items are rows) stays flat as the order grows: a row costs
// about H + 1 steps (at most a base row of 1060), so that the set-up is
// linear in the replicates.
#include <benchmark/benchmark.h>

#include <cstring>

#include "hadamard/hadamard.h"
#include "qum/pool.h"

namespace {

// Every row of order n through one cache, width entries of each.
void serve_rows(benchmark::State &state, int32_t n, int32_t width) {
  HostPool *pool = qum::make_pool(nullptr, 64 * 1024);
  for (auto _ : state) {
    HadamardCache *cache = (HadamardCache *)host_pool_alloc(pool, sizeof(HadamardCache), 0x3006);
    std::memset(cache, 0, sizeof *cache);
    int64_t sum = 0;
    for (int32_t r = 0; r < n; ++r) {
      const int32_t *row = width == n ? get_hadamard(pool, n, r, cache, 'c')
                                      : get_hadamard_row_prefix(pool, n, r, cache, 'c', width);
      if (!row) {
        state.SkipWithError("no row");
        break;
      }
      sum += row[width - 1];
    }
    benchmark::DoNotOptimize(sum);
    state.PauseTiming();
    qum::Pool::from(pool)->reset();
    state.ResumeTiming();
  }
  pool->ops->destroy(pool);
}

void BM_AllRows(benchmark::State &state) {
  const int32_t n = (int32_t)state.range(0);
  serve_rows(state, n, n);
  state.SetItemsProcessed(state.iterations() * (int64_t)n * n);
}

void BM_RowPrefixes(benchmark::State &state) {
  const int32_t n = (int32_t)state.range(0);
  serve_rows(state, n, 11);
  state.SetItemsProcessed(state.iterations() * (int64_t)n);
}

BENCHMARK(BM_AllRows)->Arg(8)->Arg(96)->Arg(100)->Arg(1060)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RowPrefixes)
    ->Arg(1 << 14)
    ->Arg(1 << 17)
    ->Arg(1 << 20)
    ->Arg(131112)
    ->Arg(1048572)
    ->Arg(764 * 1024)
    ->Arg(1060 * 256)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
