// The replication methods as whole steps on generated samples of 1 million
// rows (QUM_BENCH_ROWS sets another number), each beside the Taylor step on
// the same data and statements (three means, a total, a ratio and a
// four-level categorical variable):
//
//   BRR:          80 strata of 2 PSUs, 80 replicates.
//   Jackknife:    200 strata, 2,000 PSUs (2,000 replicates).
//   Bootstrap:    the jackknife's design, 500 replicates.
//   RepWeights:   80 replicate weights supplied with the data: a grouped
//                 jackknife of the jackknife's design (the PSUs in 80 groups
//                 by their number; replicate k gives group k the weight 0
//                 and the other rows w * 80 / 79), coefficient 79 / 80.
//
// Counters: the step's seconds (step_s), its ratio to the Taylor step on the
// same data (x_taylor, on the method's benchmark), and the step's peak
// resident memory above what the process held before (peak_MB), which must
// not grow with the number of replicates times the rows.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "frame/module_entry.h"
#include "qum/data/dataset.h"
#include "qum/program.h"
#include "qum/runtime.h"

namespace {

const int64_t kRows = std::getenv("QUM_BENCH_ROWS") ? std::atoll(std::getenv("QUM_BENCH_ROWS")) : 1'000'000;
constexpr int kRepWeights = 80;

// Writes a design: `strata` strata of `clusters / strata` PSUs each, rows in
// cluster order; with replicate weights, kRepWeights of them.
std::string write_design(const std::string &dir, const std::string &name, int strata, int clusters, bool repweights) {
  const std::string path = dir + "/" + name + ".csv";
  std::FILE *f = std::fopen(path.c_str(), "wb");
  std::string buf = "stratum,cluster,weight,y1,y2,y3,c";
  for (int k = 1; repweights && k <= kRepWeights; ++k) buf += ",rw" + std::to_string(k);
  buf += "\n";
  std::mt19937_64 gen(2031);
  std::uniform_real_distribution<double> u(0, 1);
  const int per_stratum = clusters / strata;
  char num[40];
  auto put = [&](double v, int decimals) {
    auto r = decimals == 0 ? std::to_chars(num, num + sizeof num, (long)v)
                           : std::to_chars(num, num + sizeof num, v, std::chars_format::fixed, decimals);
    buf.append(num, r.ptr);
  };
  for (int64_t i = 0; i < kRows; ++i) {
    const int64_t cluster = i * clusters / kRows;
    const double w = 10 + (double)(cluster % 37);
    put((double)(1 + cluster / per_stratum), 0);
    buf.push_back(',');
    put((double)(1 + cluster % per_stratum), 0);
    buf.push_back(',');
    put(w, 0);
    buf.push_back(',');
    put(1000 + 50 * u(gen) + (double)(cluster % 17), 4);
    buf.push_back(',');
    if (u(gen) >= 0.02) put(100 * u(gen), 4);
    buf.push_back(',');
    put(20 + 100 * u(gen), 4);
    buf.push_back(',');
    put(std::floor(4 * u(gen)), 0);
    for (int k = 0; repweights && k < kRepWeights; ++k) {
      buf.push_back(',');
      if (cluster % kRepWeights == k)
        buf.push_back('0');
      else
        put(w * kRepWeights / (kRepWeights - 1), 2);
    }
    buf.push_back('\n');
    if (buf.size() > (1 << 20)) {
      std::fwrite(buf.data(), 1, buf.size(), f);
      buf.clear();
    }
  }
  std::fwrite(buf.data(), 1, buf.size(), f);
  std::fclose(f);
  return path;
}

struct Data {
  std::string dir;
  Data() {
    char templ[] = "/tmp/qum-bench-replication-XXXXXX";
    dir = mkdtemp(templ);
    write_design(dir, "brr", 80, 160, false);
    write_design(dir, "jk", 200, 2000, false);
    write_design(dir, "rw", 200, 2000, true);
  }
  ~Data() { std::filesystem::remove_all(dir); }
};

Data &data() {
  static Data d;
  return d;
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

std::map<std::string, double> g_taylor;

const char *kDesign = " strata stratum; cluster cluster;";
const char *kStatements = " mean stderr sum std; weight weight; class c; var y1 y2 y3 c; ratio y1 / y3;";

void run_step(benchmark::State &state, const std::string &data_name, const std::string &method,
              const std::string &extra, const std::string &taylor_key) {
  qum::Runtime &rt = qum::Runtime::instance();
  static bool connected = [] {
    mcn_main(qum::Runtime::instance().vector(), nullptr);
    return true;
  }();
  (void)connected;
  rt.log().set_stream(nullptr);
  qum::data::set_data_dir(data().dir);
  // Replicate weights stand for the design: no STRATA or CLUSTER with them.
  const bool repweights = extra.find("repweights") != std::string::npos;
  const std::string program = "proc orvantis data=" + data_name + (method.empty() ? "" : " varmethod=" + method) +
                              kStatements + (repweights ? "" : kDesign) + extra + " run;";
  double seconds = 0;
  long base = status_kb("VmRSS:");
  reset_peak();
  for (auto _ : state) {
    qum::ProgramRunner runner(rt);
    runner.set_procedure_routine("ORVANTIS", procedure_main);
    auto t0 = std::chrono::steady_clock::now();
    int status = runner.run(program);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (status != 0 || runner.steps().empty() || runner.steps()[0].return_code != 0)
      state.SkipWithError("the step did not end with 0");
  }
  const double step = seconds / (double)state.iterations();
  state.counters["step_s"] = step;
  state.counters["peak_MB"] = (double)(status_kb("VmHWM:") - base) / 1024.0;
  if (method.empty() && !repweights) {
    g_taylor[taylor_key] = step;
  } else if (g_taylor.count(taylor_key)) {
    state.counters["x_taylor"] = step / g_taylor[taylor_key];
  }
}

void BM_TaylorBrrDesign(benchmark::State &s) { run_step(s, "brr", "", "", "brr"); }
void BM_Brr80(benchmark::State &s) { run_step(s, "brr", "brr", "", "brr"); }
void BM_TaylorJackknifeDesign(benchmark::State &s) { run_step(s, "jk", "", "", "jk"); }
void BM_Jackknife2000(benchmark::State &s) { run_step(s, "jk", "jk", "", "jk"); }
void BM_Bootstrap500(benchmark::State &s) { run_step(s, "jk", "bootstrap(reps=500 seed=1)", "", "jk"); }
void BM_TaylorRepWeightsData(benchmark::State &s) { run_step(s, "rw", "", "", "rw"); }
void BM_RepWeights80(benchmark::State &s) {
  run_step(s, "rw", "", " repweights rw1-rw" + std::to_string(kRepWeights) + " / jkcoefs=0.9875;", "rw");
}

}  // namespace

BENCHMARK(BM_TaylorBrrDesign)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Brr80)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_TaylorJackknifeDesign)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Jackknife2000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Bootstrap500)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_TaylorRepWeightsData)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_RepWeights80)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_MAIN();
