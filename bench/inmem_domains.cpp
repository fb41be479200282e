// The in-memory path by domain level on a generated stratified cluster sample
// (1 million rows, 1,000 strata, 20,000 clusters, a weight, a five-level
// domain, three post-strata): covariances and differences of the domain means,
// the domain medians from the sorted store, and post-stratified domain
// estimates, each as a whole Taylor step from its statements to its tables.
// Counters: rows per second, the step's time and its peak resident memory
// above what the process held before (peak_MB).  QUM_BENCH_ROWS sets another
// number of rows.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "frame/module_entry.h"
#include "qum/data/dataset.h"
#include "qum/program.h"
#include "qum/runtime.h"

namespace {

const int64_t kRows = std::getenv("QUM_BENCH_ROWS") ? std::atoll(std::getenv("QUM_BENCH_ROWS")) : 1'000'000;
constexpr int kStrata = 1000, kClusters = 20'000;

struct CsvFile {
  std::string dir, path;
  CsvFile() {
    char templ[] = "/tmp/qum-bench-inmem-XXXXXX";
    dir = mkdtemp(templ);
    path = dir + "/design.csv";
    std::FILE *f = std::fopen(path.c_str(), "wb");
    std::string buf = "stratum,cluster,weight,y1,y2,dom,ps\n";
    std::mt19937_64 gen(2027);
    std::uniform_real_distribution<double> u(0, 1);
    const int64_t per_cluster = kRows / kClusters > 0 ? kRows / kClusters : 1;
    const int per_stratum = kClusters / kStrata;
    char num[40];
    auto put = [&](double v, bool whole) {
      auto r = whole ? std::to_chars(num, num + sizeof num, (long)v)
                     : std::to_chars(num, num + sizeof num, v, std::chars_format::fixed, 4);
      buf.append(num, r.ptr);
    };
    for (int64_t i = 0; i < kRows; ++i) {
      // Cluster numbers run on across strata, so each cluster lies in one stratum.
      int64_t cluster = (i / per_cluster) % kClusters;
      put((double)(1 + cluster / per_stratum), true);
      buf.push_back(',');
      put((double)(1 + cluster), true);
      buf.push_back(',');
      put(10 + 90 * u(gen), false);
      buf.push_back(',');
      put(1 + 100 * u(gen), false);
      buf.push_back(',');
      put(1000 + 50 * u(gen) + (double)(cluster % 17), false);
      buf.push_back(',');
      put((double)(1 + (i % 5)), true);
      buf.push_back(',');
      put((double)(1 + (i / 7) % 3), true);
      buf.push_back('\n');
      if (buf.size() > (1 << 20)) {
        std::fwrite(buf.data(), 1, buf.size(), f);
        buf.clear();
      }
    }
    std::fwrite(buf.data(), 1, buf.size(), f);
    std::fclose(f);
  }
  ~CsvFile() { std::filesystem::remove_all(dir); }
};

CsvFile &csv() {
  static CsvFile file;
  return file;
}

long status_kb(const char *field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  size_t n = std::strlen(field);
  while (std::getline(f, line))
    if (line.compare(0, n, field) == 0) return std::stol(line.substr(n));
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void run_step(benchmark::State &state, const std::string &program) {
  qum::Runtime &rt = qum::Runtime::instance();
  static bool connected = [] {
    mcn_main(qum::Runtime::instance().vector(), nullptr);
    return true;
  }();
  (void)connected;
  rt.log().set_stream(nullptr);
  qum::data::set_data_dir(csv().dir);
  double step = 0;
  long base = status_kb("VmRSS:");
  reset_peak();
  for (auto _ : state) {
    qum::ProgramRunner runner(rt);
    runner.set_procedure_routine("ORVANTIS", procedure_main);
    auto t0 = std::chrono::steady_clock::now();
    int status = runner.run(program);
    step += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (status != 0 || runner.steps().empty() || runner.steps()[0].return_code != 0)
      state.SkipWithError("the step did not end with 0");
  }
  const double n = (double)state.iterations();
  state.counters["rows/s"] = benchmark::Counter((double)kRows * n, benchmark::Counter::kIsRate);
  state.counters["step_s"] = step / n;
  state.counters["peak_MB"] = (double)(status_kb("VmHWM:") - base) / 1024.0;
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

}  // namespace

BENCHMARK(BM_DomainMeanCovariancesAndDifferences)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DomainMediansFromTheSortedStore)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PostStratifiedDomainMeans)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
