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
// And the mean within a DOMAIN variable of thousands of levels, on 40,000
// rows whatever QUM_BENCH_ROWS (each row's level drawn at random, so that a
// PSU holds few of the levels): 100 strata of 2,000 PSUs and 16,000 levels
// (the jackknife, the bootstrap's 200 replicates, beside Taylor), and
// 40,000 PSUs of one row and 10,000 levels (the jackknife).
//
// Counters: the step's seconds (step_s), its ratio to the Taylor step on the
// same data (x_taylor, on the method's benchmark), and the step's peak
// resident memory above what the process held before (peak_MB), which must
// not grow with the number of replicates times the rows.
#include <cmath>
#include <map>
#include <random>
#include <string>

#include "bench/step_bench.h"

namespace {

const int64_t kRows = bench::rows_or(1'000'000);
constexpr int kRepWeights = 80;

// Writes a design: `strata` strata of `clusters / strata` PSUs each, rows in
// cluster order; with replicate weights, kRepWeights of them.
void write_design(const std::string &dir, const std::string &name, int strata, int clusters, bool repweights) {
  std::string header = "stratum,cluster,weight,y1,y2,y3,c";
  for (int k = 1; repweights && k <= kRepWeights; ++k) header += ",rw" + std::to_string(k);
  bench::CsvWriter csv(dir + "/" + name + ".csv", header);
  std::mt19937_64 gen(2031);
  std::uniform_real_distribution<double> u(0, 1);
  const int per_stratum = clusters / strata;
  for (int64_t i = 0; i < kRows; ++i) {
    const int64_t cluster = i * clusters / kRows;
    const double w = 10 + (double)(cluster % 37);
    csv.number((double)(1 + cluster / per_stratum), 0);
    csv.number((double)(1 + cluster % per_stratum), 0);
    csv.number(w, 0);
    csv.number(1000 + 50 * u(gen) + (double)(cluster % 17), 4);
    if (u(gen) >= 0.02) csv.number(100 * u(gen), 4);
    else csv.empty();
    csv.number(20 + 100 * u(gen), 4);
    csv.number(std::floor(4 * u(gen)), 0);
    for (int k = 0; repweights && k < kRepWeights; ++k) {
      if (cluster % kRepWeights == k)
        csv.number(0, 0);
      else
        csv.number(w * kRepWeights / (kRepWeights - 1), 2);
    }
    csv.end_row();
  }
}

// Writes a design of 40,000 rows for the DOMAIN levels: 100 strata of
// `psus / 100` PSUs each, rows in PSU order, and a DOMAIN variable d of
// `levels` levels.
void write_domain_design(const std::string &dir, const std::string &name, int psus, int levels) {
  constexpr int64_t kDomainRows = 40'000;
  bench::CsvWriter csv(dir + "/" + name + ".csv", "stratum,cluster,weight,y,d");
  std::mt19937_64 gen(2032);
  std::uniform_real_distribution<double> u(0, 1);
  const int per_stratum = psus / 100;
  for (int64_t i = 0; i < kDomainRows; ++i) {
    const int64_t cluster = i * psus / kDomainRows;
    csv.number((double)(1 + cluster / per_stratum), 0);
    csv.number((double)(1 + cluster), 0);
    csv.number(10 + (double)(cluster % 37) + u(gen), 4);
    csv.number(1000 + 50 * u(gen) + (double)(cluster % 17), 4);
    csv.number((double)(1 + (int64_t)(u(gen) * levels)), 0);
    csv.end_row();
  }
}

struct Data {
  std::string dir = bench::temp_dir("replication");
  Data() {
    write_design(dir, "brr", 80, 160, false);
    write_design(dir, "jk", 200, 2000, false);
    write_design(dir, "rw", 200, 2000, true);
    write_domain_design(dir, "dom", 2000, 16000);
    write_domain_design(dir, "dom1", 40000, 10000);
  }
  ~Data() { std::filesystem::remove_all(dir); }
};

Data &data() {
  static Data d;
  return d;
}

std::map<std::string, double> g_taylor;

const char *kDesign = " strata stratum; cluster cluster;";
const char *kStatements = " mean stderr sum std; weight weight; class c; var y1 y2 y3 c; ratio y1 / y3;";

// Times `program` over the state's iterations; a Taylor run (taylor) keeps
// its time under taylor_key, a replication run is given as a multiple of it.
void time_program(benchmark::State &state, const std::string &program, bool taylor, const std::string &taylor_key) {
  qum::Runtime &rt = bench::step_runtime(data().dir);
  double seconds = 0;
  bench::PeakMemory peak;
  for (auto _ : state) {
    bench::StepRun r = bench::run_program(rt, program);
    seconds += r.seconds;
    if (r.status != 0 || r.return_code != 0) state.SkipWithError("the step did not end with 0");
  }
  const double step = seconds / (double)state.iterations();
  state.counters["step_s"] = step;
  state.counters["peak_MB"] = peak.megabytes();
  if (taylor)
    g_taylor[taylor_key] = step;
  else if (g_taylor.count(taylor_key))
    state.counters["x_taylor"] = step / g_taylor[taylor_key];
}

void run_step(benchmark::State &state, const std::string &data_name, const std::string &method,
              const std::string &extra, const std::string &taylor_key) {
  // Replicate weights stand for the design: no STRATA or CLUSTER with them.
  const bool repweights = extra.find("repweights") != std::string::npos;
  const std::string program = "proc orvantis data=" + data_name + (method.empty() ? "" : " varmethod=" + method) +
                              kStatements + (repweights ? "" : kDesign) + extra + " run;";
  time_program(state, program, method.empty() && !repweights, taylor_key);
}

// The mean of y within the levels of d.
void run_domain_step(benchmark::State &state, const std::string &data_name, const std::string &method,
                     const std::string &taylor_key) {
  const std::string program = "proc orvantis data=" + data_name + (method.empty() ? "" : " varmethod=" + method) +
                              " mean; strata stratum; cluster cluster; weight weight; var y; domain d; run;";
  time_program(state, program, method.empty(), taylor_key);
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
void BM_TaylorDomainLevels(benchmark::State &s) { run_domain_step(s, "dom", "", "dom"); }
void BM_JackknifeDomainLevels(benchmark::State &s) { run_domain_step(s, "dom", "jk", "dom"); }
void BM_BootstrapDomainLevels(benchmark::State &s) { run_domain_step(s, "dom", "bootstrap(reps=200 seed=1)", "dom"); }
void BM_JackknifeOneRowPsusDomainLevels(benchmark::State &s) { run_domain_step(s, "dom1", "jk", "dom1"); }

}  // namespace

BENCHMARK(BM_TaylorBrrDesign)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Brr80)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_TaylorJackknifeDesign)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Jackknife2000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Bootstrap500)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_TaylorRepWeightsData)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_RepWeights80)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_TaylorDomainLevels)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_JackknifeDomainLevels)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BootstrapDomainLevels)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_JackknifeOneRowPsusDomainLevels)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
