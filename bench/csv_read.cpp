// Reading a large CSV data set on one core: the opening scan (types and
// checks), the column-block reader of the host's engines, and the module's
// row-request protocol with value getters.  The file (10 million rows of 8
// numeric columns unless QUM_BENCH_ROWS says otherwise) is generated in a
// temporary folder.  The counter maxrss_MB shows that memory stays flat.
#include <sys/resource.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>

#include "bench/step_bench.h"
#include "host/host_api.h"

namespace {

constexpr int kColumns = 8;

struct Data {
  std::string dir, path;
  int64_t rows = 0;
  int64_t bytes = 0;
  ~Data() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

const Data &data() {
  static std::unique_ptr<Data> held = [] {
    auto held = std::make_unique<Data>();
    Data &d = *held;
    d.rows = bench::rows_or(10'000'000);
    d.dir = bench::temp_dir("csv");
    d.path = d.dir + "/big.csv";
    bench::CsvWriter csv(d.path, "stratum,cluster,weight,y1,y2,y3,y4,y5");
    std::mt19937_64 gen(1);
    std::uniform_real_distribution<double> u(0, 1000);
    for (int64_t r = 0; r < d.rows; ++r) {
      // Two small integers (design codes), then decimal values as a survey file has them.
      csv.number((double)(1 + r / (d.rows / 50 + 1)), 0);
      csv.number((double)(1 + (r / 37) % 997), 0);
      for (int c = 2; c < kColumns; ++c) csv.number(std::round(u(gen) * 1e4) / 1e4, 4);
      csv.end_row();
    }
    d.bytes = csv.bytes();
    return held;
  }();
  return *held;
}

double maxrss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (double)ru.ru_maxrss / 1024.0;
}

HostDataSet *opened() {
  static HostDataSet *ds = [] {
    mcn_main(qum::Runtime::instance().vector(), nullptr);
    return qum::data::open_input(data().path, true);
  }();
  return ds;
}

void report(benchmark::State &state) {
  state.SetBytesProcessed((int64_t)state.iterations() * data().bytes);
  state.counters["rows_per_s"] =
      benchmark::Counter((double)state.iterations() * (double)data().rows, benchmark::Counter::kIsRate);
  state.counters["maxrss_MB"] = maxrss_mb();
}

// Opening: the scan that infers the types and checks every row.
void BM_OpenScan(benchmark::State &state) {
  data();
  opened();
  for (auto _ : state) {
    HostDataSet *ds = qum::data::open_input(data().path, true);
    if (!ds || qum::data::observation_count(ds) != data().rows) state.SkipWithError("open failed");
    qum::data::close_data_set(ds);
  }
  report(state);
}

// The engines' path: every column of every row as doubles, in blocks.
void BM_BlockRead(benchmark::State &state) {
  HostDataSet *ds = opened();
  std::vector<int32_t> vars;
  for (int c = 1; c <= kColumns; ++c) vars.push_back(c);
  qum::data::BlockReader br(ds, vars, {});
  for (auto _ : state) {
    host_reader_reposition(ds, 'F');
    double sum = 0;
    int64_t rows = 0;
    while (host_next_by_group(ds) > 0) {
      int32_t n;
      while ((n = br.next()) > 0) {
        rows += n;
        for (int c = 0; c < kColumns; ++c) {
          const double *col = br.column((size_t)c);
          for (int32_t i = 0; i < n; ++i) sum += col[i];
        }
      }
    }
    benchmark::DoNotOptimize(sum);
    if (rows != data().rows) state.SkipWithError("rows lost");
  }
  report(state);
}

// The module's path: one next-row request and eight value getters per row.
void BM_RequestRead(benchmark::State &state) {
  HostDataSet *ds = opened();
  for (auto _ : state) {
    host_reader_reposition(ds, 'F');
    double sum = 0;
    int64_t rows = 0;
    while (host_next_by_group(ds) > 0) {
      while (true) {
        HostRequest q{};
        q.reader = ds;
        q.code = REQ_NEXT_ROW;
        q.flags = REQFLAG_COUNT;
        int32_t st = ds->ops->perform(&q);
        if (st != 0) {
          host_record_request_error(&q, st, 1);
          break;
        }
        ++ds->success_count;
        ds->current_row = q.result;
        ++rows;
        for (int c = 1; c <= kColumns; ++c) {
          double v;
          host_get_num_value(ds, c, &v);
          sum += v;
        }
      }
    }
    benchmark::DoNotOptimize(sum);
    if (rows != data().rows) state.SkipWithError("rows lost");
  }
  report(state);
}

BENCHMARK(BM_OpenScan)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_BlockRead)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RequestRead)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
