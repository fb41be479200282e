// The summary engine's pass over 10 million rows (1,000 strata, 20,000
// clusters, 4 analysis variables, weights) next to merely reading the rows.
//
//   BM_ReadCsv / BM_EnginePassCsv: the rows of a CSV data set (written once to
//     a temporary folder) through the data layer's block reader: reading every
//     value, and the engine's pass over the same data set.
//   BM_ReadRows / BM_EnginePass: the same rows held in memory (sorted by
//     stratum and cluster, or shuffled): the engine's own cost.
// QUM_BENCH_ROWS sets another number of rows.  Counters: rows per second and
// the peak resident memory the pass added (peak_MB).
#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>

#include "bench/step_bench.h"
#include "frame/method_args.h"
#include "qum/summary/engine.h"
#include "summary/rows.h"
// The in-memory row source of the unit tests, built into this program.
#include "summary/rows.cpp"

namespace {

const int kRows = (int)bench::rows_or(10'000'000);
constexpr int kStrata = 1000, kClusters = 20'000;

// Columns 1 stratum, 2 cluster, 3 weight, 4-7 analysis variables; sorted by
// stratum and cluster (shuffled = false) or in random order.
std::vector<orv_test::TestColumn> make_data(bool shuffled) {
  std::vector<orv_test::TestColumn> c(7);
  for (int i = 0; i < 7; ++i) c[i].number = i + 1;
  std::mt19937_64 gen(2026);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<int> order(kRows);
  std::iota(order.begin(), order.end(), 0);
  if (shuffled) std::shuffle(order.begin(), order.end(), gen);
  for (auto &col : c) col.num.resize(kRows);
  const int per_cluster = kRows / kClusters, per_stratum = kClusters / kStrata;
  for (int r = 0; r < kRows; ++r) {
    int i = order[r];
    int cluster = i / per_cluster;
    c[0].num[r] = 1 + cluster / per_stratum;
    c[1].num[r] = 1 + cluster % per_stratum;
    c[2].num[r] = 10 + 90 * u(gen);
    c[3].num[r] = 1e6 + u(gen);
    c[4].num[r] = u(gen) < 0.02 ? orv_test::missing('.') : 100 * u(gen);
    c[5].num[r] = std::floor(5 * u(gen));
    c[6].num[r] = -50 + 100 * u(gen);
  }
  return c;
}

const std::vector<orv_test::TestColumn> &data(bool shuffled) {
  static std::vector<orv_test::TestColumn> sorted = make_data(false);
  static std::vector<orv_test::TestColumn> mixed = make_data(true);
  return shuffled ? mixed : sorted;
}

int32_t call(HostObject *e, int32_t id, std::vector<MethodArg> &a) {
  return invoke_method(e, nullptr, id, (int64_t)a.size(), a.empty() ? nullptr : a.data());
}
int32_t out(HostObject *e, int32_t id, std::vector<MethodArg> a) {
  a.push_back(int_arg(-1));
  if (call(e, id, a) < 0) std::abort();
  return a.back().value.i;
}

// The declarations of STRATA, CLUSTER, WEIGHT and four VAR variables with
// the default statistics.
struct Engine {
  HostObject *e;
  double w_sum = 0, w_sq = 0, w_n = 0, w34 = 0, w1 = 0;
  // Rows held in memory (shuffled or not), or the rows of a data set.
  explicit Engine(bool shuffled, HostDataSet *ds = nullptr) {
    int32_t st = 0;
    std::vector<MethodArg> none;
    e = qum::Runtime::instance().create_object("vorn", "summary", nullptr, 0, &st);
    if (ds) {
      MethodArg in = pointer_arg(ds, ARGTYPE_ADDRESS, ARGKEY_INPUT_DATA);
      object_set_options(e, 1, &in);
    } else {
      qum::summary::set_row_source(e, std::make_unique<orv_test::TestRows>(data(shuffled), 4096));
    }
    auto declare = [&](int var, std::vector<MethodArg> more) {
      std::vector<MethodArg> a = {int_arg(var), int_arg(-1), bool_arg(ARGKEY_MISSING_LEVEL, false)};
      a.insert(a.end(), more.begin(), more.end());
      if (call(e, summary_declare_class_var, a) < 0) std::abort();
      return a[1].value.i;
    };
    int32_t hs = declare(1, {bool_arg(ARGKEY_K2314, true)}), cs = declare(2, {bool_arg(ARGKEY_K2314, true)});
    int32_t ws = declare(3, {bool_arg(ARGKEY_K3998, true), bool_arg(ARGKEY_K3999, true)});
    int32_t sum = out(e, summary_create_sum_set, {});
    int32_t wset = out(e, summary_create_sum_set, {});
    MethodArg wopt = int_arg(3, ARGKEY_WEIGHT_VAR);
    object_set_options(e, 1, &wopt);
    int32_t wp = out(e, summary_add_sum_var, {int_arg(wset), int_arg(3)});
    std::vector<MethodArg> r1 = {int_arg(wset), int_arg(34), int_arg(wp), pointer_arg(&w34, ARGTYPE_DOUBLE_REF)};
    std::vector<MethodArg> r2 = {int_arg(wset), int_arg(1), int_arg(wp), pointer_arg(&w1, ARGTYPE_DOUBLE_REF)};
    call(e, summary_request_statistic, r1);
    call(e, summary_request_statistic, r2);
    int offset = 0;
    for (int v = 4; v <= 7; ++v) {
      int32_t p = out(e, summary_add_sum_var, {int_arg(sum), int_arg(v)});
      for (int code : {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 13, 14, 15, 16}) {
        std::vector<MethodArg> a = {int_arg(sum), int_arg(code), int_arg(p), int_arg(offset)};
        call(e, summary_request_statistic, a);
        offset += 8;
      }
    }
    int32_t pw = out(e, summary_add_sum_var, {int_arg(sum), int_arg(3)});
    for (auto [code, dest] : {std::pair{6, &w_sum}, std::pair{7, &w_sq}, std::pair{1, &w_n}}) {
      std::vector<MethodArg> a = {int_arg(sum), int_arg(code), int_arg(pw), pointer_arg(dest, ARGTYPE_DOUBLE_REF)};
      call(e, summary_request_statistic, a);
    }
    auto crossing = [&](std::vector<int32_t> keys) {
      int32_t x = out(e, summary_create_crossing, {});
      uint8_t flags[3] = {0, 0, 0};
      for (int32_t k : keys) {
        std::vector<MethodArg> a = {int_arg(x), int_arg(k), int_arg(-1, ARGKEY_KEY_POSITION)};
        call(e, summary_add_class_var, a);
        flags[a[2].value.i - 1] = 1;
      }
      std::vector<MethodArg> a = {int_arg(x), int_arg(ws), int_arg(-1, ARGKEY_KEY_POSITION)};
      call(e, summary_add_class_var, a);
      std::vector<MethodArg> b = {int_arg(x), int_arg(sum)};
      call(e, summary_attach_sum_set, b);
      std::vector<MethodArg> c = {int_arg(x), pointer_arg(flags, ARGTYPE_FLAG_VECTOR)};
      call(e, summary_set_crossing_keys, c);
    };
    crossing({hs});      // strata
    crossing({hs, cs});  // strata by cluster
    crossing({hs, cs});  // continuous variables
    if (call(e, summary_end_declarations, none) < 0) std::abort();
  }
  ~Engine() { object_release(e); }
};

void BM_ReadRows(benchmark::State &state) {
  orv_test::TestRows rows(data(state.range(0)), 4096);
  rows.prepare({1, 2, 3, 4, 5, 6, 7});
  for (auto _ : state) {
    // Every value of every row is fetched once (a sum per column).
    rows.begin_group();
    qum::summary::RowBlock b;
    double s[7] = {};
    for (int n; (n = rows.next_block(&b)) > 0;)
      for (int c = 0; c < 7; ++c)
        for (int r = 0; r < n; ++r) s[c] += b.num[c][r];
    benchmark::DoNotOptimize(s);
  }
  state.counters["rows/s"] = benchmark::Counter((double)kRows * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_EnginePass(benchmark::State &state) {
  Engine eng(state.range(0));
  std::vector<MethodArg> none;
  bench::PeakMemory peak;
  for (auto _ : state) {
    if (call(eng.e, summary_run, none) < 0) std::abort();
  }
  state.counters["rows/s"] = benchmark::Counter((double)kRows * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["peak_MB"] = peak.megabytes();
}

// The same rows as a CSV data set (sorted by stratum and cluster).
struct CsvFile {
  std::string dir = bench::temp_dir("summary"), path = dir + "/design.csv";
  CsvFile() {
    bench::CsvWriter csv(path, "stratum,cluster,weight,y1,y2,y3,y4");
    const auto &c = data(false);
    for (int r = 0; r < kRows; ++r) {
      for (int k = 0; k < 7; ++k) {
        double v = c[k].num[r];
        if (std::isnan(v)) csv.empty();  // an empty field is a missing value
        else csv.number(v, k < 2 ? 0 : 6);
      }
      csv.end_row();
    }
  }
  ~CsvFile() { std::filesystem::remove_all(dir); }
};

HostDataSet *csv_data_set() {
  static CsvFile file;
  static HostDataSet *ds = qum::data::open_input(file.path, true);
  return ds;
}

void BM_ReadCsv(benchmark::State &state) {
  HostDataSet *ds = csv_data_set();
  if (!ds) return state.SkipWithError("the data set did not open");
  qum::data::BlockReader br(ds, {1, 2, 3, 4, 5, 6, 7}, {});
  for (auto _ : state)
    if (bench::read_seven_columns(br) != kRows) state.SkipWithError("rows lost");
  state.counters["rows/s"] = benchmark::Counter((double)kRows * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_EnginePassCsv(benchmark::State &state) {
  HostDataSet *ds = csv_data_set();
  if (!ds) return state.SkipWithError("the data set did not open");
  Engine eng(false, ds);
  std::vector<MethodArg> none;
  bench::PeakMemory peak;
  for (auto _ : state)
    if (call(eng.e, summary_run, none) < 0) std::abort();
  state.counters["rows/s"] = benchmark::Counter((double)kRows * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["peak_MB"] = peak.megabytes();
}

// Reading the group's results: a walk over the 20,000 PSU cells that reads
// each one and probes it again by its key, as the estimation does.
void BM_WalkCells(benchmark::State &state) {
  Engine eng(false);
  std::vector<MethodArg> none;
  if (call(eng.e, summary_run, none) < 0) std::abort();
  std::vector<double> buffer(4 * 14);
  uint8_t flags[3] = {1, 1, 0};
  int32_t key[3];
  double freq = 0;
  int64_t cells = 0;
  for (auto _ : state) {
    std::vector<MethodArg> sel = {int_arg(1), pointer_arg(flags, ARGTYPE_FLAG_VECTOR)};
    call(eng.e, summary_select_crossing, sel);
    for (int32_t id = summary_first_cell;; id = summary_next_cell) {
      std::vector<MethodArg> a = {int_arg(1), int_arg(0), pointer_arg(key, ARGTYPE_INT_ARRAY_OUT, ARGKEY_CELL_KEY),
                                  pointer_arg(&freq, ARGTYPE_DOUBLE_REF, ARGKEY_CELL_FREQ)};
      a[1].type = ARGTYPE_OPTION_INT;
      call(eng.e, id, a);
      if (a[1].value.i) break;
      MethodArg k{};
      k.type = ARGTYPE_INT_VECTOR;
      k.length = 3;
      k.address = key;
      std::vector<MethodArg> f = {int_arg(1), k};
      if (call(eng.e, summary_find_cell, f) != 0) std::abort();
      std::vector<MethodArg> r = {int_arg(1), pointer_arg(buffer.data(), ARGTYPE_BUFFER)};
      call(eng.e, summary_read_cell, r);
      ++cells;
    }
  }
  state.counters["cells/s"] = benchmark::Counter((double)cells, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ReadCsv)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EnginePassCsv)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EnginePass)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WalkCells)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
