// The graphs on a generated stratified sample (1 million rows, 100 strata, a
// weight, two analysis variables, a four-level domain): the same Taylor step
// with graphs off, and with every graph drawn into an HTML page (the
// histogram data streamed from the store to the output manager, the box-plot
// and domain-plot data, the SVG drawing of the page); and the weighted bins
// of a million values alone.  Counters: rows per second, the step's time and
// its peak resident memory above what the process held before (peak_MB).
// QUM_BENCH_ROWS sets another number of rows.
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "bench/step_bench.h"
#include "qum/output/graphs.h"
#include "qum/output/output.h"

namespace {

const int64_t kRows = bench::rows_or(1'000'000);

struct CsvFile {
  std::string dir = bench::temp_dir("graphs");
  CsvFile() {
    bench::CsvWriter csv(dir + "/sample.csv", "stratum,weight,y1,y2,dom");
    std::mt19937_64 gen(2029);
    std::uniform_real_distribution<double> u(0, 1);
    std::normal_distribution<double> n(500, 80);
    for (int64_t i = 0; i < kRows; ++i) {
      csv.number((double)(1 + i % 100), 0);
      csv.number(10 + 90 * u(gen), 4);
      csv.number(n(gen), 3);
      csv.number(std::exp(3 + u(gen) * 4), 3);
      csv.number((double)(1 + (i / 3) % 4), 0);
      csv.end_row();
    }
  }
  ~CsvFile() { std::filesystem::remove_all(dir); }
};

CsvFile &csv() {
  static CsvFile file;
  return file;
}

void run_step(benchmark::State &state, const std::string &program, bool page) {
  qum::Runtime &rt = bench::step_runtime(csv().dir);
  double step = 0;
  bench::PeakMemory peak;
  for (auto _ : state) {
    qum::output::Config cfg;
    cfg.listing = nullptr;
    if (page) cfg.html_path = csv().dir + "/page.html";
    std::string why;
    qum::output::configure(cfg, why);
    bench::StepRun r = bench::run_program(rt, program, [&] { qum::output::finish(why); });
    step += r.seconds;
    if (r.status != 0 || r.return_code != 0) state.SkipWithError("the step did not end with 0");
  }
  bench::step_counters(state, kRows, step, peak);
}

const char *const kStep =
    "proc orvantis data=sample mean; strata stratum; weight weight; var y1 y2; domain dom; run;";

void BM_StepWithGraphsOff(benchmark::State &state) { run_step(state, kStep, false); }

void BM_StepWithEveryGraphInThePage(benchmark::State &state) {
  run_step(state, std::string("options graphics; ") + kStep + " options nographics;", true);
}

void BM_WeightedBinsOfAMillionValues(benchmark::State &state) {
  std::mt19937_64 gen(7);
  std::normal_distribution<double> n(0, 1);
  std::vector<double> v(1'000'000), w(1'000'000, 1.5);
  for (double &x : v) x = n(gen);
  for (auto _ : state) benchmark::DoNotOptimize(qum::output::weighted_histogram(v, w, 0));
  state.counters["values/s"] = benchmark::Counter(1e6 * (double)state.iterations(), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_StepWithGraphsOff)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StepWithEveryGraphInThePage)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_WeightedBinsOfAMillionValues)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
