// Inputs whose cost must follow their size: a header of many columns, and a
// character variable of long values.
//
//   BM_WideHeader/N       a data set of N columns (every name written alike,
//                         so that the header's names are made unique as x,
//                         x2, ..., xN) and three rows: the step
//                         "mean; var _all_" over every column.  Counter
//                         us/column: the step's time per column, about
//                         constant when the cost is linear.
//   BM_LongValues/R       R rows with a character variable of 8,000 to
//                         32,767 bytes a value, with every graph drawn into an
//                         HTML page (which loads the observation store):
//                         "mean; var y; domain c".  Counters: peak_MB (above
//                         what the process held before) and KB/row, about
//                         constant when the memory follows the rows.
#include <string>

#include "bench/step_bench.h"
#include "qum/output/output.h"

namespace {

struct Folder {
  std::string dir = bench::temp_dir("wide-inputs");
  ~Folder() { std::filesystem::remove_all(dir); }
};

Folder &folder() {
  static Folder f;
  return f;
}

// wideN.csv: N columns named x, three rows.
std::string wide_file(int64_t columns) {
  const std::string name = "wide" + std::to_string(columns);
  const std::string path = folder().dir + "/" + name + ".csv";
  if (!std::filesystem::exists(path)) {
    std::string header = "x";
    for (int64_t c = 1; c < columns; ++c) header += ",x";
    bench::CsvWriter csv(path, header);
    for (int r = 0; r < 3; ++r) {
      for (int64_t c = 0; c < columns; ++c) csv.number((double)((c + r) % 10), 0);
      csv.end_row();
    }
  }
  return name;
}

// longR.csv: R rows of a long character value and a number.
std::string long_file(int64_t rows) {
  const std::string name = "long" + std::to_string(rows);
  const std::string path = folder().dir + "/" + name + ".csv";
  if (!std::filesystem::exists(path)) {
    std::ofstream out(path, std::ios::binary);
    out << "c,y\n";
    for (int64_t r = 0; r < rows; ++r)
      out << std::string((size_t)(8000 + (r * 619) % 24768), (char)('a' + r % 20)) << "," << r % 97 << "\n";
  }
  return name;
}

void BM_WideHeader(benchmark::State &state) {
  const int64_t columns = state.range(0);
  const std::string name = wide_file(columns);
  qum::Runtime &rt = bench::step_runtime(folder().dir);
  double step = 0;
  bench::PeakMemory peak;
  for (auto _ : state) {
    bench::StepRun r = bench::run_program(rt, "proc orvantis data=" + name + " mean; var _all_; run;");
    step += r.seconds;
    if (r.status != 0 || r.return_code != 0) state.SkipWithError("the step did not end with 0");
  }
  state.counters["us/column"] = step / (double)state.iterations() / (double)columns * 1e6;
  state.counters["peak_MB"] = peak.megabytes();
}

void BM_LongValues(benchmark::State &state) {
  const int64_t rows = state.range(0);
  const std::string name = long_file(rows);
  qum::Runtime &rt = bench::step_runtime(folder().dir);
  double step = 0;
  bench::PeakMemory peak;
  for (auto _ : state) {
    qum::output::Config cfg;
    cfg.listing = nullptr;
    cfg.html_path = folder().dir + "/page.html";
    std::string why;
    qum::output::configure(cfg, why);
    bench::StepRun r = bench::run_program(rt, "options graphics; proc orvantis data=" + name +
                                                  " mean; var y; domain c; run; options nographics;",
                                          [&] { qum::output::finish(why); });
    step += r.seconds;
    if (r.status != 0 || r.return_code != 0) state.SkipWithError("the step did not end with 0");
  }
  state.counters["step_s"] = step / (double)state.iterations();
  state.counters["peak_MB"] = peak.megabytes();
  state.counters["KB/row"] = peak.megabytes() * 1024.0 / (double)rows;
}

}  // namespace

BENCHMARK(BM_WideHeader)->Arg(10'000)->Arg(20'000)->Arg(40'000)->Arg(80'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongValues)->Arg(40)->Arg(400)->Arg(4'000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
