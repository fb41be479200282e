// Level collection of a large data set: one thread against worker threads on
// all cores.  The data set (10 million rows unless QUM_BENCH_ROWS says
// otherwise) has a stratum, a cluster code, a character class variable and
// a formatted numeric class variable; it is generated in a temporary folder.
// Each iteration levelizes the four class variables (level collection and
// the count of observed combinations of strata x clusters).
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "bench/step_bench.h"
#include "host/host_api.h"
#include "levelize/levelize.h"

namespace {

// Times levelize_design on one generated data set, with the macro _TESTTHREADZLEV set to 0 or 1.
// run takes the folder from data(), which writes the files on first use and keeps them until the
// process ends, then writes its options into the shared Runtime and calls levelize_once in the
// timed loop. That opens the set by name, fills a Levelizer by hand with four class variables and
// one crossed effect, and returns the summed level counts, or -1 on failure.
struct Data {
  std::string dir;
  int64_t rows = 0;
  ~Data() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

const Data &data() {
  static std::unique_ptr<Data> held = [] {
    auto d = std::make_unique<Data>();
    d->rows = bench::rows_or(10'000'000);
    d->dir = bench::temp_dir("levelize");
    std::FILE *f = std::fopen((d->dir + "/big.csv").c_str(), "wb");
    std::string buf = "stratum,cluster,region,score\n";
    uint32_t seed = 1;
    char line[96];
    for (int64_t r = 0; r < d->rows; ++r) {
      seed = seed * 1103515245u + 12345u;
      // The low bits of this generator repeat with short periods (the lowest one just alternates),
      // so they are shifted out before the remainders are taken. Region, cluster and score share
      // a, and 5 divides 2000, so a cluster code occurs with one region: a = 2007 gives C0007 and
      // East.
      uint32_t a = seed >> 8;
      static const char *regions[] = {"North", "South", "East", "West", "Centre"};
      // With 10,000,000 rows the divisor is 200,001, so the stratum climbs from 1 to 50 in
      // consecutive blocks; the + 1 keeps the divisor above zero for fewer than 50 rows.
      int n = std::snprintf(line, sizeof line, "%u,C%04u,%s,%.2f\n", (unsigned)(1 + r / (d->rows / 50 + 1)),
                            (unsigned)(a % 2000), regions[a % 5], (double)(a % 5000) / 37.0);
      buf.append(line, (size_t)n);
      if (buf.size() > (1 << 20)) {
        std::fwrite(buf.data(), 1, buf.size(), f);
        buf.clear();
      }
    }
    // Writes the rest that never passed the 1 MiB mark; for a small set this is the whole file,
    // header included.
    std::fwrite(buf.data(), 1, buf.size(), f);
    std::fclose(f);
    std::FILE *m = std::fopen((d->dir + "/big.meta.json").c_str(), "wb");
    std::fputs(R"({"variables": {"score": {"format": "8.1"}}})", m);
    std::fclose(m);
    return d;
  }();
  return *held;
}

void *take(HostPool *pool, size_t bytes) { return host_pool_alloc(pool, bytes ? bytes : 1, 0x3006); }

// Levelizes the data set once; the number of levels found.
int64_t levelize_once() {
  qum::Runtime &rt = qum::Runtime::instance();
  rt.begin_step("BENCH");
  HostDataSet *ds = qum::data::open_input("big", false);
  HostPool *pool = host_task_pool(nullptr);
  auto *lev = static_cast<Levelizer *>(take(pool, sizeof(Levelizer)));
  lev->head = static_cast<LevelizerHead *>(take(pool, sizeof(LevelizerHead)));
  lev->head->reader = ds;
  lev->head->pool = pool;
  auto *d = lev->design = static_cast<DesignSpec *>(take(pool, sizeof(DesignSpec)));
  d->flags = DESIGN_NO_NAMES | DESIGN_NO_STANDARDIZE | DESIGN_NO_INTERCEPT;
  d->flags5 = DESIGN5_KEEP_MISSING;
  d->default_order = 'I';
  const char *names[] = {"stratum", "cluster", "region", "score"};
  d->class_count = 4;
  d->class_vars = static_cast<ClassVarSpec *>(take(pool, 4 * sizeof(ClassVarSpec)));
  for (int k = 0; k < 4; ++k) {
    ClassVarSpec &c = d->class_vars[k];
    // This number is the variable's place in the data set, unlike the members of the effect below,
    // which are zero-based places in class_vars.
    int32_t number = qum::data::find_variable(ds, names[k]);
    host_get_var_descriptor(ds, number, &c.var);
    c.var->var_number = number;
    c.width = c.var->var_type == VAR_TYPE_CHARACTER ? c.var->length : k == 3 ? c.var->formatted_width : 16;
    c.order = 'I';
    c.reference = REFLEV_LAST;
  }
  d->effect_count = 1;
  d->effects = static_cast<EffectSpec *>(take(pool, sizeof(EffectSpec)));
  d->effect_values = static_cast<EffectRowValue *>(take(pool, sizeof(EffectRowValue)));
  auto *members = static_cast<int32_t *>(take(pool, 4 * sizeof(int32_t)));
  // Stratum and cluster; both member lists of the effect point to this one array.
  members[0] = 0;
  members[1] = 1;
  d->effects[0].class_members = d->effects[0].crossed_members = members;
  d->effects[0].class_member_count = d->effects[0].crossed_count = 2;
  int32_t rc = levelize_design(lev);
  // Summed before end_step, so that nothing of the design is read once the step has ended.
  int64_t levels = rc == LEVELIZE_OK ? d->class_vars[0].level_count + d->class_vars[1].level_count +
                                           d->class_vars[2].level_count + d->class_vars[3].level_count
                                     : -1;
  rt.end_step();
  return levels;
}

void run(benchmark::State &state, bool threaded) {
  const Data &d = data();
  qum::Runtime &rt = bench::step_runtime(d.dir);
  // May be 0 where the count is unknown; CPUCOUNT then becomes 1, while 16 cores give 8.
  unsigned cpus = std::thread::hardware_concurrency();
  rt.settings().options["THREADS"] = "1";
  // Two workers per CPU: CPUCOUNT half the cores keeps every core busy.
  rt.settings().options["CPUCOUNT"] = std::to_string(cpus > 1 ? cpus / 2 : 1);
  // The one setting in which the two benchmarks differ.
  rt.settings().macros["_TESTTHREADZLEV"] = threaded ? "1" : "0";
  int64_t levels = 0;
  for (auto _ : state) levels = levelize_once();
  state.counters["levels"] = (double)levels;
  state.counters["rows_per_s"] = benchmark::Counter((double)d.rows, benchmark::Counter::kIsIterationInvariantRate);
  if (levels < 0) state.SkipWithError("levelization failed");
}

void BM_LevelizeOneThread(benchmark::State &state) { run(state, false); }
void BM_LevelizeAllCores(benchmark::State &state) { run(state, true); }

// Wall time is needed here: the default CPU time covers the main thread alone and would leave out
// the workers.
BENCHMARK(BM_LevelizeOneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_LevelizeAllCores)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
