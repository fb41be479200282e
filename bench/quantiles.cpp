// The median of four continuous variables of a generated stratified cluster
// sample (10 million rows, 1,000 strata, 20,000 clusters, a weight), as a
// whole Taylor step from its statements to its tables, and the geometric
// means of the same variables, which go through the in-memory store.
// Counters: rows per second, the step's time and its peak resident memory
// above what the process held before (peak_MB).  QUM_BENCH_ROWS sets another
// number of rows.
#include <cmath>
#include <random>
#include <string>

#include "bench/step_bench.h"

namespace {

const int64_t kRows = bench::rows_or(10'000'000);
constexpr int kStrata = 1000, kClusters = 20'000;

struct CsvFile {
  std::string dir = bench::temp_dir("quantiles");
  CsvFile() {
    bench::CsvWriter csv(dir + "/design.csv", "stratum,cluster,weight,y1,y2,y3,y4");
    std::mt19937_64 gen(2027);
    std::uniform_real_distribution<double> u(0, 1);
    const int64_t per_cluster = kRows / kClusters > 0 ? kRows / kClusters : 1;
    const int per_stratum = kClusters / kStrata;
    for (int64_t i = 0; i < kRows; ++i) {
      // Cluster numbers run on across strata, so each cluster lies in one stratum.
      int64_t cluster = (i / per_cluster) % kClusters;
      csv.number((double)(1 + cluster / per_stratum), 0);
      csv.number((double)(1 + cluster), 0);
      csv.number(10 + 90 * u(gen), 4);
      csv.number(1 + 100 * u(gen), 4);
      csv.number(1000 + 50 * u(gen) + (double)(cluster % 17), 4);
      csv.number(std::floor(1 + 200 * u(gen)), 0);
      csv.number(1 + u(gen) * u(gen) * 1000, 4);
      csv.end_row();
    }
  }
  ~CsvFile() { std::filesystem::remove_all(dir); }
};

CsvFile &csv() {
  static CsvFile file;
  return file;
}

void run_step(benchmark::State &state, const std::string &program) {
  bench::run_step(state, csv().dir, program, kRows);
}

void BM_MedianOfFourVariables(benchmark::State &state) {
  run_step(state, "proc orvantis data=design median; strata stratum; cluster cluster; weight weight;"
                  " var y1 y2 y3 y4; run;");
}

void BM_GeometricMeansOfFourVariables(benchmark::State &state) {
  run_step(state, "proc orvantis data=design geomean gmclm; strata stratum; cluster cluster; weight weight;"
                  " var y1 y2 y3 y4; run;");
}

}  // namespace

BENCHMARK(BM_MedianOfFourVariables)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GeometricMeansOfFourVariables)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
