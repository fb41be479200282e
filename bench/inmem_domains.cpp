// The in-memory path by domain level on a generated stratified cluster sample
// (1 million rows, 1,000 strata, 20,000 clusters, a weight, a five-level
// domain, a domain of 2,000 levels, three post-strata): covariances and
// differences of the domain means, the domain medians from the sorted store,
// post-stratified domain estimates, and geometric means of the 2,000 levels
// with the store's rows in utility files (MEMSIZE of 16 MiB), each as a
// whole Taylor step from its statements to its tables.
// Counters: rows per second, the step's time and its peak resident memory
// above what the process held before (peak_MB).  QUM_BENCH_ROWS sets another
// number of rows.
#include <random>
#include <string>

#include "bench/step_bench.h"

namespace {

const int64_t kRows = bench::rows_or(1'000'000);
constexpr int kStrata = 1000, kClusters = 20'000;

struct CsvFile {
  std::string dir = bench::temp_dir("inmem");
  CsvFile() {
    bench::CsvWriter csv(dir + "/design.csv", "stratum,cluster,weight,y1,y2,dom,ps,many");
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
      csv.number((double)(1 + (i % 5)), 0);
      csv.number((double)(1 + (i / 7) % 3), 0);
      csv.number((double)(1 + (i * 7919) % 2000), 0);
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

void BM_DomainMeanCovariancesAndDifferences(benchmark::State &state) {
  run_step(state, "proc orvantis data=design mean; strata stratum; cluster cluster; weight weight;"
                  " var y1 y2; domain dom / cov diffmeans cldiff adjust=bon; run;");
}

void BM_DomainMediansFromTheSortedStore(benchmark::State &state) {
  run_step(state, "proc orvantis data=design median; strata stratum; cluster cluster; weight weight;"
                  " var y1 y2; domain dom; run;");
}

void BM_PostStratifiedDomainMeans(benchmark::State &state) {
  run_step(state, "proc orvantis data=design mean; strata stratum; cluster cluster; weight weight;"
                  " var y1 y2; domain dom; poststrata ps / postpct=(30 30 40); run;");
}

// (The step sets MEMSIZE back to its default for the steps after it.)
void BM_GeometricMeansOfManyLevelsPastMemsize(benchmark::State &state) {
  run_step(state, "options memsize=16777216; proc orvantis data=design geomean; strata stratum; cluster cluster;"
                  " weight weight; var y1; domain many; run; options memsize=536870912;");
}

}  // namespace

BENCHMARK(BM_DomainMeanCovariancesAndDifferences)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DomainMediansFromTheSortedStore)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PostStratifiedDomainMeans)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_GeometricMeansOfManyLevelsPastMemsize)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
