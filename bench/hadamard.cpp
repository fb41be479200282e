// Time to serve every row of one Hadamard order through a cache, as the
// replicate writer does: orders 8 (Sylvester), 96 (Paley I widened by a
// Kronecker product), 100 (Williamson) and 1060 (Paley II over GF(23^2)).
#include <benchmark/benchmark.h>

#include <cstring>

#include "hadamard/hadamard.h"
#include "qum/pool.h"

namespace {

void BM_AllRows(benchmark::State &state) {
  const int32_t n = (int32_t)state.range(0);
  HostPool *pool = qum::make_pool(nullptr, 64 * 1024);
  for (auto _ : state) {
    HadamardCache *cache = (HadamardCache *)host_pool_alloc(pool, sizeof(HadamardCache), 0x3006);
    std::memset(cache, 0, sizeof *cache);
    int64_t sum = 0;
    for (int32_t r = 0; r < n; ++r) {
      const int32_t *row = get_hadamard(pool, n, r, cache, 'c');
      if (!row) {
        state.SkipWithError("no row");
        break;
      }
      sum += row[n - 1];
    }
    benchmark::DoNotOptimize(sum);
    state.PauseTiming();
    qum::Pool::from(pool)->reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)n * n);
  pool->ops->destroy(pool);
}

BENCHMARK(BM_AllRows)->Arg(8)->Arg(96)->Arg(100)->Arg(1060)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
