// The quantiles' standard errors and limits of 200,000 rows (100 strata of 2
// PSUs, a DOMAIN variable of 3 levels, 3 post-strata, values missing in 1%
// of the rows for NOMCAR, 8 supplied replicate weights) with every weight
// 0.1, beside the same rows with every weight 1: on every quantile path the
// two must agree to 1e-12 (the same quantities, formed from sums of one kind
// to twice the precision; plain sums of 0.1 lose digits from the first
// rows).  Counters: the largest relative difference of the standard errors
// and limits of the quartiles (rel_diff; 0 where they are the same to the
// bit), the quantiles compared, and the steps' seconds (both data sets).
// QUM_BENCH_ROWS sets another number of rows.
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/step_bench.h"
#include "qum/data/json.h"
#include "qum/output/output.h"

namespace {

// Runs the same quantile step on two data sets that differ in the scale of their weights and
// measures how far the results lie apart. Each benchmark hands run_path a MEMSIZE setting, PROC
// options and statements; run_path builds the program for w01 and w1, run_on executes it with JSON
// output, and numbers_of pulls the standard errors and limits out of that text. The two lists are
// compared by position, so both steps must yield the same tables, rows and columns in the same
// order. Data writes the files once, on first use, and removes the folder at exit.
const int64_t kRows = bench::rows_or(200'000);
constexpr int kStrata = 100;

struct Data {
  std::string dir = bench::temp_dir("quantile-weights");
  Data() {
    for (const char *name : {"w01", "w1"}) {
      // The second character tells the files apart: '0' in w01 selects 0.1, '1' in w1 selects 1.
      const double weight = name[1] == '0' ? 0.1 : 1;
      bench::CsvWriter csv(dir + "/" + name + ".csv",
                           "st,psu,lev,ps,w,y,rw1,rw2,rw3,rw4,rw5,rw6,rw7,rw8");
      // Seeded anew for each file, so both hold the same y values; a generator shared by the two
      // would make the comparison meaningless.
      std::mt19937_64 gen(2028);
      std::uniform_real_distribution<double> u(0, 1);
      for (int64_t i = 0; i < kRows; ++i) {
        // PSU numbers run on across strata: i = 7 gives psu 7, written as stratum 4 and PSU 8.
        // Each stratum thus holds exactly two PSUs when there are at least 200 rows, the pairing
        // that BRR relies on.
        const int psu = (int)(i % (2 * kStrata));
        csv.number(1 + psu / 2, 0);
        csv.number(1 + psu, 0);
        csv.number(1 + (double)(i % 3), 0);
        csv.number(1 + (double)((i / 7) % 3), 0);
        csv.number(weight, 1);
        // Drawn before the test for a missing value, so a row left empty still uses up its number
        // and the later rows do not shift.
        const double y = 1000 + 100 * u(gen);
        // As 100 divides the 200 PSUs, these rows are the ones with psu 17 or 117.
        if (i % 100 == 17)
          csv.empty();
        else
          csv.number(y, 6);
        // A grouped jackknife of 8 groups of strata.
        for (int r = 0; r < 8; ++r) {
          const int group = (psu / 2) % 8;
          // In replicate r, a stratum of group r drops its odd psu and doubles the even one, which
          // keeps the pair's total weight; other strata keep theirs. For psu 6 and 7 the group is
          // 3, so rw4 holds 2 and 0 times the weight and the other seven columns hold it
          // unchanged.
          const double f = group != r ? 1 : psu % 2 ? 0 : 2;
          // One decimal is enough, as the products are 0, 0.1 or 0.2 in one file and 0, 1 or 2 in
          // the other.
          csv.number(weight * f, 1);
        }
        csv.end_row();
      }
    }
  }
  ~Data() { std::filesystem::remove_all(dir); }
};

Data &data() {
  static Data d;
  return d;
}

// The standard errors and limits of every quantile table of the JSON output
// of a step, in order.
std::vector<double> numbers_of(const std::string &json) {
  qum::data::JsonValue root;
  std::string error;
  std::vector<double> out;
  // Text that does not parse gives an empty list, which run_path reports as an error.
  if (!qum::data::parse_json(json, root, error)) return out;
  const qum::data::JsonValue *steps = root.member("steps");
  for (size_t s = 0; steps && s < steps->items.size(); ++s) {
    const qum::data::JsonValue *outputs = steps->items[s].member("outputs");
    for (size_t o = 0; outputs && o < outputs->items.size(); ++o) {
      const qum::data::JsonValue &t = outputs->items[o];
      const qum::data::JsonValue *name = t.member("name");
      if (!name || (name->text != "Quantiles" && name->text != "DomainQuantiles")) continue;
      const qum::data::JsonValue *cols = t.member("columns");
      // Positions of the wanted columns in this table, found by name, since the tables may carry
      // other columns too.
      std::vector<size_t> at;
      for (size_t c = 0; cols && c < cols->items.size(); ++c) {
        const std::string &n = cols->items[c].member("name")->text;
        if (n == "StdErr" || n == "LowerCL" || n == "UpperCL") at.push_back(c);
      }
      for (const qum::data::JsonValue &r : t.member("rows")->items)
        for (size_t c : at) out.push_back(r.items[c].type == qum::data::JsonValue::Number ? r.items[c].number : NAN);
    }
  }
  return out;
}

// The step on one data set: its numbers and seconds.
std::vector<double> run_on(qum::Runtime &rt, const std::string &program, double *seconds) {
  // Both data sets use this one path, so the text has to be read back before the next run.
  const std::string json = data().dir + "/out.json";
  qum::output::Config config;
  std::FILE *listing = std::fopen("/dev/null", "w");
  config.listing = listing;
  config.json_path = json;
  std::string why;
  qum::output::configure(config, why);
  const bench::StepRun r = bench::run_program(rt, program);
  std::vector<std::string> errors;
  // Output is finished before the listing it was given is closed and before the JSON file is read;
  // run_path's total grows by the step's own seconds, without this work.
  qum::output::finish(errors);
  std::fclose(listing);
  *seconds += r.seconds;
  std::ifstream in(json, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return numbers_of(text);
}

// A path: system options, PROC statement options and statements besides
// the design's.
void run_path(benchmark::State &state, const std::string &options, const std::string &proc,
              const std::string &statements, bool design = true) {
  qum::Runtime &rt = bench::step_runtime(data().dir);
  double seconds = 0, worst = 0, compared = 0;
  for (auto _ : state) {
    std::vector<double> got[2];
    int d = 0;
    for (const char *name : {"w01", "w1"}) {
      // The closing options statement puts MEMSIZE back, so a run with a tiny one does not pass it
      // on to the next program. With design false the STRATA and CLUSTER statements are left out,
      // as the paths with supplied replicate weights want.
      const std::string program = "options " + options + "; proc orvantis data=" + name + " quartiles " + proc + ";" +
                                  (design ? " strata st; cluster psu;" : "") + " weight w; var y; " + statements +
                                  " run; options memsize=536870912;";
      got[d++] = run_on(rt, program, &seconds);
    }
    // Two empty lists have equal sizes too, so emptiness is tested as well; otherwise a run
    // without any quantile table would show a difference of 0.
    if (got[0].size() != got[1].size() || got[0].empty()) state.SkipWithError("the steps' tables differ");
    for (size_t i = 0; i < got[0].size() && i < got[1].size(); ++i) {
      const double a = got[0][i], b = got[1][i];
      // Missing on one side only counts as an infinite difference, while missing on both sides is
      // passed over and not counted as compared.
      if (std::isnan(a) != std::isnan(b)) worst = INFINITY;
      if (std::isnan(a) || std::isnan(b)) continue;
      ++compared;
      // Equal values are left out first, which avoids 0 / 0 when both are zero. Otherwise the
      // larger magnitude divides: 4 against 5 gives 0.2.
      if (a != b) worst = std::fmax(worst, std::fabs(a - b) / std::fmax(std::fabs(a), std::fabs(b)));
    }
  }
  // Values compared and seconds add up over the iterations and are averaged, whereas rel_diff is a
  // maximum and stays as it is.
  const double n = (double)state.iterations();
  state.counters["rel_diff"] = worst;
  state.counters["compared"] = compared / n;
  state.counters["step_s"] = seconds / n;
}

// 512 MiB against a single byte, to run the same statements with ample memory and with next to
// none.
const char *kMem = "memsize=536870912", *kFiles = "memsize=1";

void BM_Taylor(benchmark::State &s) { run_path(s, kMem, "", ""); }
void BM_TaylorPastMemsize(benchmark::State &s) { run_path(s, kFiles, "", ""); }
void BM_TaylorDomainOrderValues(benchmark::State &s) { run_path(s, kMem, "", "domain lev;"); }
// Same program as the benchmark above but for MEMSIZE.
void BM_TaylorDomainStore(benchmark::State &s) { run_path(s, kFiles, "", "domain lev;"); }
void BM_TaylorNomcar(benchmark::State &s) { run_path(s, kMem, "nomcar", ""); }
// One percentage for each of the three levels of ps, 100 in total.
void BM_TaylorPoststrata(benchmark::State &s) { run_path(s, kMem, "", "poststrata ps / postpct=(30 30 40);"); }
void BM_JackknifeNaive(benchmark::State &s) { run_path(s, kMem, "varmethod=jk(naiveqvar)", ""); }
void BM_JackknifeFuller2(benchmark::State &s) { run_path(s, kMem, "varmethod=jk(fuller2)", ""); }
void BM_JackknifeFuller3(benchmark::State &s) { run_path(s, kMem, "varmethod=jk", ""); }
void BM_JackknifeFuller3PastMemsize(benchmark::State &s) { run_path(s, kFiles, "varmethod=jk", ""); }
void BM_JackknifeDomain(benchmark::State &s) { run_path(s, kMem, "varmethod=jk", "domain lev;"); }
void BM_JackknifePoststrata(benchmark::State &s) {
  run_path(s, kMem, "varmethod=jk", "poststrata ps / postpct=(30 30 40);");
}
void BM_Brr(benchmark::State &s) { run_path(s, kMem, "varmethod=brr", ""); }
void BM_BrrFuller2(benchmark::State &s) { run_path(s, kMem, "varmethod=brr(fuller2)", ""); }
void BM_BrrPastMemsize(benchmark::State &s) { run_path(s, kFiles, "varmethod=brr", ""); }
void BM_Fay(benchmark::State &s) { run_path(s, kMem, "varmethod=brr(fay)", ""); }
// The fixed seed gives both data sets the same random draws; with different ones the results would
// differ for reasons other than the weights.
void BM_Bootstrap(benchmark::State &s) { run_path(s, kMem, "varmethod=bootstrap(reps=50 seed=7)", ""); }
void BM_RepWeights(benchmark::State &s) {
  // The coefficient equals 7/8, in line with the 8 replicate columns of the grouped jackknife.
  run_path(s, kMem, "", "repweights rw1-rw8 / jkcoefs=0.875;", false);
}
void BM_RepWeightsNaivePastMemsize(benchmark::State &s) {
  run_path(s, kFiles, "varmethod=jk(naiveqvar)", "repweights rw1-rw8 / jkcoefs=0.875;", false);
}

}  // namespace

// One iteration already runs two whole steps. Whichever benchmark comes first also generates the
// files, but before its timed loop.
BENCHMARK(BM_Taylor)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TaylorPastMemsize)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TaylorDomainOrderValues)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TaylorDomainStore)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TaylorNomcar)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TaylorPoststrata)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_JackknifeNaive)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_JackknifeFuller2)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_JackknifeFuller3)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_JackknifeFuller3PastMemsize)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_JackknifeDomain)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_JackknifePoststrata)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Brr)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BrrFuller2)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BrrPastMemsize)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Fay)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Bootstrap)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RepWeights)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RepWeightsNaivePastMemsize)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
