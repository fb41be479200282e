// The graphs on a generated stratified sample (1 million rows, 100 strata, a
// weight, two analysis variables, a four-level domain): the same Taylor step
// with graphs off, and with every graph drawn into an HTML page (the
// histogram data streamed from the store to the output manager, the box-plot
// and domain-plot data, the SVG drawing of the page); and the weighted bins
// of a million values alone.  Counters: rows per second, the step's time and
// its peak resident memory above what the process held before (peak_MB).
// QUM_BENCH_ROWS sets another number of rows.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <charconv>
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
#include "qum/output/graphs.h"
#include "qum/output/output.h"
#include "qum/program.h"
#include "qum/runtime.h"

namespace {

const int64_t kRows = std::getenv("QUM_BENCH_ROWS") ? std::atoll(std::getenv("QUM_BENCH_ROWS")) : 1'000'000;

struct CsvFile {
  std::string dir, path;
  CsvFile() {
    char templ[] = "/tmp/qum-bench-graphs-XXXXXX";
    dir = mkdtemp(templ);
    path = dir + "/sample.csv";
    std::FILE *f = std::fopen(path.c_str(), "wb");
    std::string buf = "stratum,weight,y1,y2,dom\n";
    std::mt19937_64 gen(2029);
    std::uniform_real_distribution<double> u(0, 1);
    std::normal_distribution<double> n(500, 80);
    char num[40];
    auto put = [&](double v, int decimals) {
      auto r = std::to_chars(num, num + sizeof num, v, std::chars_format::fixed, decimals);
      buf.append(num, r.ptr);
    };
    for (int64_t i = 0; i < kRows; ++i) {
      put((double)(1 + i % 100), 0);
      buf.push_back(',');
      put(10 + 90 * u(gen), 4);
      buf.push_back(',');
      put(n(gen), 3);
      buf.push_back(',');
      put(std::exp(3 + u(gen) * 4), 3);
      buf.push_back(',');
      put((double)(1 + (i / 3) % 4), 0);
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

void run_step(benchmark::State &state, const std::string &program, bool page) {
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
    qum::output::Config cfg;
    cfg.listing = nullptr;
    if (page) cfg.html_path = csv().dir + "/page.html";
    std::string why;
    qum::output::configure(cfg, why);
    qum::ProgramRunner runner(rt);
    runner.set_procedure_routine("ORVANTIS", procedure_main);
    auto t0 = std::chrono::steady_clock::now();
    int status = runner.run(program);
    qum::output::finish(why);
    step += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (status != 0 || runner.steps().empty() || runner.steps()[0].return_code != 0)
      state.SkipWithError("the step did not end with 0");
  }
  const double n = (double)state.iterations();
  state.counters["rows/s"] = benchmark::Counter((double)kRows * n, benchmark::Counter::kIsRate);
  state.counters["step_s"] = step / n;
  state.counters["peak_MB"] = (double)(status_kb("VmHWM:") - base) / 1024.0;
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
