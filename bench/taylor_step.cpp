// A whole Taylor step on a generated stratified cluster sample: 10 million
// rows, 1,000 strata, 20,000 clusters, a weight, three continuous analysis
// variables (one with 2% missing values) and a categorical one of 5 levels,
// as a CSV data set written once to a temporary folder.
//
//   BM_ReadCsv:    reading every value of the rows through the data layer.
//   BM_TaylorStep: the procedure step from its statements to its tables
//                  (MEAN STDERR SUM STD CLM DF DEFF, STRATA, CLUSTER, WEIGHT).
// Counters of BM_TaylorStep: rows per second, the step's peak resident
// memory above what the process held before (peak_MB), and the shares of the
// step's time taken by reading the rows (read_share, from BM_ReadCsv), by the
// summary engine's pass beyond reading (engine_share) and by the estimation
// and output after the pass (estimate_share).  QUM_BENCH_ROWS sets another
// number of rows: the peak memory must stay the same whatever the rows.
#include <chrono>
#include <cmath>
#include <random>
#include <string>

#include "bench/step_bench.h"
#include "procedure/by_group.h"

namespace {

const int64_t kRows = bench::rows_or(10'000'000);
constexpr int kStrata = 1000, kClusters = 20'000;

struct CsvFile {
  std::string dir = bench::temp_dir("taylor"), path = dir + "/design.csv";
  CsvFile() {
    bench::CsvWriter csv(path, "stratum,cluster,weight,y1,y2,y3,c");
    std::mt19937_64 gen(2026);
    std::uniform_real_distribution<double> u(0, 1);
    const int64_t per_cluster = kRows / kClusters > 0 ? kRows / kClusters : 1;
    const int per_stratum = kClusters / kStrata;
    for (int64_t i = 0; i < kRows; ++i) {
      int64_t cluster = (i / per_cluster) % kClusters;
      csv.number((double)(1 + cluster / per_stratum), 0);
      csv.number((double)(1 + cluster % per_stratum), 0);
      csv.number(10 + 90 * u(gen), 4);
      csv.number(1000 + 50 * u(gen) + (double)(cluster % 17), 4);
      if (u(gen) >= 0.02) csv.number(100 * u(gen), 4);
      else csv.empty();
      csv.number(-50 + 100 * u(gen), 4);
      csv.number(std::floor(5 * u(gen)), 0);
      csv.end_row();
    }
  }
  ~CsvFile() { std::filesystem::remove_all(dir); }
};

CsvFile &csv() {
  static CsvFile file;
  return file;
}

double g_read_seconds = 0;

void BM_ReadCsv(benchmark::State &state) {
  HostDataSet *ds = qum::data::open_input(csv().path, true);
  if (!ds) return state.SkipWithError("the data set did not open");
  qum::data::BlockReader br(ds, {1, 2, 3, 4, 5, 6, 7}, {});
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const int64_t rows = bench::read_seven_columns(br);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rows != kRows) state.SkipWithError("rows lost");
  }
  g_read_seconds = seconds / (double)state.iterations();
  state.counters["rows/s"] = benchmark::Counter((double)kRows * state.iterations(), benchmark::Counter::kIsRate);
}

std::chrono::steady_clock::time_point g_marks[4];
void mark(int32_t phase) {
  if (phase >= 1 && phase <= 3) g_marks[phase] = std::chrono::steady_clock::now();
}

void BM_TaylorStep(benchmark::State &state) {
  qum::Runtime &rt = bench::step_runtime(csv().dir);
  const std::string program =
      "proc orvantis data=design mean stderr sum std clm df deff; strata stratum; cluster cluster;"
      " weight weight; class c; var y1 y2 y3 c; run;";
  process_by_group_phase_hook = mark;
  double step = 0, engine = 0, estimate = 0;
  bench::PeakMemory peak;
  for (auto _ : state) {
    bench::StepRun r = bench::run_program(rt, program);
    if (r.status != 0 || r.return_code != 0) state.SkipWithError("the step did not end with 0");
    step += r.seconds;
    engine += std::chrono::duration<double>(g_marks[2] - g_marks[1]).count();
    estimate += std::chrono::duration<double>(g_marks[3] - g_marks[2]).count();
  }
  process_by_group_phase_hook = nullptr;
  const double n = (double)state.iterations();
  bench::step_counters(state, kRows, step, peak);
  state.counters["read_share"] = g_read_seconds / (step / n);
  state.counters["engine_share"] = (engine - g_read_seconds * n) / step;
  state.counters["estimate_share"] = estimate / step;
}

}  // namespace

BENCHMARK(BM_ReadCsv)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_TaylorStep)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_MAIN();
