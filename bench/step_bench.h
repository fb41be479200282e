// What the whole-step benchmarks share: the number of rows, the temporary
// folder and CSV writer of the generated data, the module connected to the
// runtime once, one step of a program timed, and the peak resident memory
// of the steps above what the process held before them.
#ifndef ORV_BENCH_STEP_BENCH_H
#define ORV_BENCH_STEP_BENCH_H

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "frame/module_entry.h"
#include "qum/data/dataset.h"
#include "qum/program.h"
#include "qum/runtime.h"

namespace bench {

// QUM_BENCH_ROWS, or the benchmark's own number of rows.
inline int64_t rows_or(int64_t fallback) {
  const char *v = std::getenv("QUM_BENCH_ROWS");
  return v ? std::atoll(v) : fallback;
}

// A new folder /tmp/qum-bench-NAME-XXXXXX.
inline std::string temp_dir(const std::string &name) {
  std::string templ = "/tmp/qum-bench-" + name + "-XXXXXX";
  if (!mkdtemp(templ.data())) throw std::runtime_error("no temporary folder for " + name);
  return templ;
}

// A CSV file written through a buffer of about 1 MiB: fields are added to the
// current row, which end_row closes.
class CsvWriter {
 public:
  CsvWriter(const std::string &path, const std::string &header) : f_(std::fopen(path.c_str(), "wb")) {
    if (!f_) throw std::runtime_error("cannot write " + path);
    buf_ = header + "\n";
  }
  ~CsvWriter() {
    std::fwrite(buf_.data(), 1, buf_.size(), f_);
    std::fclose(f_);
  }
  CsvWriter(const CsvWriter &) = delete;
  CsvWriter &operator=(const CsvWriter &) = delete;

  // A number with `decimals` digits after the point; 0 writes it as a whole number.
  void number(double v, int decimals) {
    separate();
    char num[40];
    auto r = decimals == 0 ? std::to_chars(num, num + sizeof num, (long)v)
                           : std::to_chars(num, num + sizeof num, v, std::chars_format::fixed, decimals);
    buf_.append(num, r.ptr);
  }
  // An empty field: a missing value.
  void empty() { separate(); }
  void end_row() {
    buf_.push_back('\n');
    fields_ = 0;
    if (buf_.size() > (1 << 20)) {
      std::fwrite(buf_.data(), 1, buf_.size(), f_);
      written_ += (int64_t)buf_.size();
      buf_.clear();
    }
  }
  // The bytes of the file so far, the buffer's included.
  int64_t bytes() const { return written_ + (int64_t)buf_.size(); }

 private:
  void separate() {
    if (fields_++) buf_.push_back(',');
  }
  std::FILE *f_;
  std::string buf_;
  int fields_ = 0;
  int64_t written_ = 0;
};

// A field of the process's status file, in kB.
inline long status_kb(const char *field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  size_t n = std::strlen(field);
  while (std::getline(f, line))
    if (line.compare(0, n, field) == 0) return std::stol(line.substr(n));
  return 0;
}

// One read of every value of the first seven columns of the data set through
// the block reader (a sum per column); the rows read.
inline int64_t read_seven_columns(qum::data::BlockReader &br) {
  br.rewind();
  double s[7] = {};
  int64_t rows = 0;
  for (int n; (n = br.next()) > 0;) {
    rows += n;
    for (int c = 0; c < 7; ++c)
      for (int r = 0; r < n; ++r) s[c] += br.column(c)[r];
  }
  benchmark::DoNotOptimize(s);
  return rows;
}

// The peak resident memory from its construction on, above the resident
// memory at that time.
class PeakMemory {
 public:
  PeakMemory() : base_(status_kb("VmRSS:")) { std::ofstream("/proc/self/clear_refs") << "5"; }
  double megabytes() const { return (double)(status_kb("VmHWM:") - base_) / 1024.0; }

 private:
  long base_;
};

// The runtime with the module connected (once per process), its log silenced
// and its data sets read from data_dir.
inline qum::Runtime &step_runtime(const std::string &data_dir) {
  qum::Runtime &rt = qum::Runtime::instance();
  static bool connected = [] {
    mcn_main(qum::Runtime::instance().vector(), nullptr);
    return true;
  }();
  (void)connected;
  rt.log().set_stream(nullptr);
  qum::data::set_data_dir(data_dir);
  return rt;
}

// One run of the program by a new runner with the module's procedure, timed
// together with `then` (run after it, when given).
struct StepRun {
  double seconds = 0;
  int status = -1;       // the runner's status
  int return_code = -1;  // the first step's return code, -1 when no step ran
};

inline StepRun run_program(qum::Runtime &rt, const std::string &program, const std::function<void()> &then = {}) {
  StepRun out;
  qum::ProgramRunner runner(rt);
  runner.set_procedure_routine("ORVANTIS", procedure_main);
  auto t0 = std::chrono::steady_clock::now();
  out.status = runner.run(program);
  if (then) then();
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!runner.steps().empty()) out.return_code = runner.steps()[0].return_code;
  return out;
}

// The counters of a step benchmark: rows per second, the step's seconds (of
// `seconds` over every iteration) and peak_MB.
inline void step_counters(benchmark::State &state, int64_t rows, double seconds, const PeakMemory &peak) {
  const double n = (double)state.iterations();
  state.counters["rows/s"] = benchmark::Counter((double)rows * n, benchmark::Counter::kIsRate);
  state.counters["step_s"] = seconds / n;
  state.counters["peak_MB"] = peak.megabytes();
}

// The benchmark's loop over one program: each iteration a step that must end
// with 0.  Counters: rows per second, the step's seconds and peak_MB.
inline void run_step(benchmark::State &state, const std::string &data_dir, const std::string &program, int64_t rows) {
  qum::Runtime &rt = step_runtime(data_dir);
  double step = 0;
  PeakMemory peak;
  for (auto _ : state) {
    StepRun r = run_program(rt, program);
    step += r.seconds;
    if (r.status != 0 || r.return_code != 0) state.SkipWithError("the step did not end with 0");
  }
  step_counters(state, rows, step, peak);
}

}  // namespace bench

#endif
