// The summary engine's order values (the quantiles' order columns) in
// memory: a column of 1 million values (QUM_BENCH_ROWS) taken over from
// chunks of 16,384 rows as the engine's pass hands them over, then sorted
// on 1 or 8 threads (Arg), the pages given back at the end of each
// iteration.  The values are like y1 of the synthetic design (six decimals,
// about 100 +- 15), the weights one per cluster of 50 rows, 20,000 cells.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "qum/summary/order_values.h"

namespace {

int64_t rows() {
  const char *v = std::getenv("QUM_BENCH_ROWS");
  return v ? std::atoll(v) : 1'000'000;
}

const std::vector<OrderValue> &values() {
  static const std::vector<OrderValue> v = [] {
    std::mt19937_64 gen(2027);
    std::normal_distribution<double> y(105, 15);
    std::uniform_real_distribution<double> w(10, 200);
    std::vector<OrderValue> out((size_t)rows());
    double weight = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      if (i % 50 == 0) weight = std::round(w(gen) * 10) / 10;
      out[i] = OrderValue{std::round(y(gen) * 1e6) / 1e6, weight, (uint32_t)(i / 50 % 20'000)};
    }
    return out;
  }();
  return v;
}

// The column as the pass leaves it: chunks' runs taken over in order.
void fill(qum::summary::OrderValues &col) {
  const std::vector<OrderValue> &v = values();
  constexpr size_t kChunk = 16'384;
  for (size_t at = 0; at < v.size(); at += kChunk) {
    qum::summary::OrderRun run;
    for (size_t i = at; i < std::min(v.size(), at + kChunk); ++i) run.push(v[i]);
    col.take(run);
  }
}

void BM_TakeRuns(benchmark::State &state) {
  values();
  for (auto _ : state) {
    qum::summary::OrderValues col;
    fill(col);
    benchmark::DoNotOptimize(col.count());
  }
  state.counters["values/s"] = benchmark::Counter((double)rows(), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Sort(benchmark::State &state) {
  values();
  for (auto _ : state) {
    state.PauseTiming();
    qum::summary::OrderValues col;
    fill(col);
    state.ResumeTiming();
    col.sort((int)state.range(0));
    benchmark::DoNotOptimize(col.count());
    state.PauseTiming();
    col.clear();
    state.ResumeTiming();
  }
  state.counters["values/s"] = benchmark::Counter((double)rows(), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_TakeRuns)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sort)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
