// Calls per second of the confidence limit and the two-sided p-value.
#include <benchmark/benchmark.h>

#include "frame/missing_values.h"
#include "numeric/tdist.h"

namespace {

// The benchmark argument is an index into this table, so its length must agree with the two
// DenseRange(0, 4) registrations below.
const double kDfs[] = {4, 29, 347, 12000, 1e6};

void BM_t_confidence_limit(benchmark::State &state) {
  double df = kDfs[state.range(0)];
  double p = 0.975, sum = 0;
  for (auto _ : state) {
    sum += t_confidence_limit(p, df, 10.0, 2.0);
    // p flips between the two tails, so that consecutive calls differ in their arguments.
    p = p == 0.975 ? 0.025 : 0.975;
  }
  // Without this use of the sum the compiler could drop the calls being timed.
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("df=" + std::to_string(df));
}

void BM_t_two_sided_p(benchmark::State &state) {
  double df = kDfs[state.range(0)];
  double t = 0.3, sum = 0;
  for (auto _ : state) {
    double p;
    t_two_sided_p(&p, t, df);
    sum += p;
    // t steps through 17 values, 0.3, 0.67 and so on up to 6.22, then starts again.
    t = t > 6 ? 0.3 : t + 0.37;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("df=" + std::to_string(df));
}

void BM_t_confidence_limit_infinite_df(benchmark::State &state) {
  double sum = 0;
  for (auto _ : state) sum += t_confidence_limit(0.975, missing_pos_inf(), 10.0, 2.0);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_t_confidence_limit)->DenseRange(0, 4);
BENCHMARK(BM_t_two_sided_p)->DenseRange(0, 4);
BENCHMARK(BM_t_confidence_limit_infinite_df);
BENCHMARK_MAIN();
