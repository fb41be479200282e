// Inputs whose cost must follow their size: a header of many columns, and a
// character variable of long values.
//
//   BM_WideHeader/N       a data set of N columns (every name written alike,
//                         so that the header's names are made unique as x,
//                         x2, ..., xN) and three rows: the step
//                         "mean; var _all_" over every column.  Counter
//                         us/column: the step's time per column, about
//                         constant when the cost is linear.
//   BM_WideKeep/N         60 rows of N columns (y and N - 1 others) read
//                         with KEEP=y: "mean; var y".  Counters: peak_MB
//                         (above what the process held before), file_MB
//                         and peak/file, which stays below 1 when the memory
//                         follows the kept columns and the chunk.
//   BM_WideReadBack/R     the replicate weights of BRR with REPS=R, written
//                         by a step (OUTWEIGHTS=: 24 rows of R + 4 columns
//                         and a sidecar that lists them all), read back whole
//                         by the step "mean; var y; weight w".  Counters:
//                         peak_MB, files_MB (the CSV and its sidecar) and
//                         peak/files.
//   BM_LongValues/R       R rows with a character variable of 8,000 to
//                         32,767 bytes a value, with every graph drawn into an
//                         HTML page (which loads the observation store):
//                         "mean; var y; domain c".  Counters: peak_MB (above
//                         what the process held before) and KB/row, about
//                         constant when the memory follows the rows.
#include <malloc.h>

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

// keepN.csv: y and N - 1 columns x1 ... , 60 rows of small numbers.
std::string keep_file(int64_t columns) {
  const std::string name = "keep" + std::to_string(columns);
  const std::string path = folder().dir + "/" + name + ".csv";
  if (!std::filesystem::exists(path)) {
    std::string header = "y";
    for (int64_t c = 1; c < columns; ++c) header += ",x" + std::to_string(c);
    bench::CsvWriter csv(path, header);
    for (int r = 0; r < 60; ++r) {
      for (int64_t c = 0; c < columns; ++c) csv.number((double)((c * 7 + r * 3) % 100), 0);
      csv.end_row();
    }
  }
  return name;
}

// The bytes of a file, in MB.
double file_mb(const std::string &path) { return (double)std::filesystem::file_size(path) / (1024.0 * 1024.0); }

// Memory the process freed goes back to the system, so that a peak measured
// next is not hidden in pages it still holds.
void release_freed_memory() { malloc_trim(0); }

void BM_WideKeep(benchmark::State &state) {
  const int64_t columns = state.range(0);
  const std::string name = keep_file(columns);
  qum::Runtime &rt = bench::step_runtime(folder().dir);
  release_freed_memory();
  double step = 0;
  bench::PeakMemory peak;
  for (auto _ : state) {
    bench::StepRun r = bench::run_program(rt, "proc orvantis data=" + name + "(keep=y) mean; var y; run;");
    step += r.seconds;
    if (r.status != 0 || r.return_code != 0) state.SkipWithError("the step did not end with 0");
  }
  const double file = file_mb(folder().dir + "/" + name + ".csv");
  state.counters["step_s"] = step / (double)state.iterations();
  state.counters["peak_MB"] = peak.megabytes();
  state.counters["file_MB"] = file;
  state.counters["peak/file"] = peak.megabytes() / file;
}

// owR: the replicate weights of BRR with R replicates on 12 strata of two
// units each, written by a step.
std::string replicate_weights(int64_t reps) {
  const std::string name = "ow" + std::to_string(reps);
  const std::string dir = folder().dir;
  if (!std::filesystem::exists(dir + "/" + name + ".meta.json")) {
    if (!std::filesystem::exists(dir + "/units.csv")) {
      std::ofstream out(dir + "/units.csv", std::ios::binary);
      out << "st,psu,y,w\n";
      for (int s = 0; s < 12; ++s)
        for (int p = 0; p < 2; ++p)
          out << s + 1 << "," << p + 1 << "," << 100 + (s * 37 + p * 11) % 800 << "," << 10 + (s * 7 + p * 3) % 50
              << ".5\n";
    }
    const std::string program = "proc orvantis data=units mean varmethod=brr(reps=" + std::to_string(reps) +
                                " outweights=" + name + "); strata st; cluster psu; var y; weight w; run;";
    bench::StepRun r = bench::run_program(bench::step_runtime(dir), program);
    if (r.status != 0) throw std::runtime_error("the replicate weights were not written");
  }
  return name;
}

void BM_WideReadBack(benchmark::State &state) {
  const int64_t reps = state.range(0);
  const std::string name = replicate_weights(reps);
  qum::Runtime &rt = bench::step_runtime(folder().dir);
  release_freed_memory();
  double step = 0;
  bench::PeakMemory peak;
  for (auto _ : state) {
    bench::StepRun r = bench::run_program(rt, "proc orvantis data=" + name + " mean; var y; weight w; run;");
    step += r.seconds;
    if (r.status != 0 || r.return_code != 0) state.SkipWithError("the step did not end with 0");
  }
  const double files = file_mb(folder().dir + "/" + name + ".csv") + file_mb(folder().dir + "/" + name + ".meta.json");
  state.counters["step_s"] = step / (double)state.iterations();
  state.counters["peak_MB"] = peak.megabytes();
  state.counters["files_MB"] = files;
  state.counters["peak/files"] = peak.megabytes() / files;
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
BENCHMARK(BM_WideKeep)->Arg(65'536)->Arg(262'144)->Arg(524'288)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_WideReadBack)->Arg(65'536)->Arg(262'144)->Arg(1'048'576)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LongValues)->Arg(40)->Arg(400)->Arg(4'000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
