// Statistic and quantile requests, and the statistic dictionary.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "frame/host_objects.h"
#include "setup/setup.h"
#include "support/step_fixture.h"

namespace {

using orv_test::StepTest;

// A null pointer gives an empty vector, so a list that was not built compares equal to an empty
// one. The values are copied because the tests compare them after the step has ended.
std::vector<int32_t> codes(const int32_t *p, int32_t n) { return p ? std::vector<int32_t>(p, p + n) : std::vector<int32_t>(); }
std::vector<double> fractions(const double *p, int32_t n) { return p ? std::vector<double>(p, p + n) : std::vector<double>(); }

class Statistics : public StepTest {
 protected:
  // The requests of one step; plots are off so that no graph fractions join.
  struct Requests {
    std::vector<int32_t> requested, evaluated, geometric;
    std::vector<double> fractions, listed;
    bool quantiles = false, deff = false, table = false;
    int32_t rc = -1;
  };
  // Copies everything out of the context inside the callback; if the callback is not reached, the
  // lists stay empty and the flags false. Messages are read from step() afterwards, so a test
  // checks them before it starts another run.
  Requests requests(const std::string &options, const std::string &statements = "var y x;") {
    Requests r;
    run_program("proc orvantis data=sample plots=none " + options + ";\n" + statements + "\nrun;", [&](ProcContext &c) {
      r.requested = codes(c.doda_codes, c.doda_keyword_count);
      r.evaluated = codes(c.eval_doda_codes, c.eval_doda_count);
      r.geometric = codes(c.geo_codes, c.geo_code_count);
      r.fractions = fractions(c.quantile.pctl_fractions, c.quantile.pctl_count);
      r.listed = fractions(c.quantile.pctl_fraction_list, c.quantile.pctl_fraction_count);
      r.quantiles = c.quantile.quantiles_requested;
      r.deff = c.deff_requested;
      r.table = c.doda_table_requested;
    });
    r.rc = step().rc;
    return r;
  }
};

using V = std::vector<int32_t>;
using F = std::vector<double>;

// The codes of the keywords come first, in keyword order and without repeats, then their
// companions. For "sum t clsum" that is 8, 21, 113 followed by 18, 22, 112. Keywords may share a
// code: PRT and PROBT both give 22, once. ALL leaves out 100 without CLUSTER and 6 without WEIGHT.
TEST_F(Statistics, RequestedCodesWithTheirCompanions) {
  struct Case {
    const char *options;
    const char *statements;
    V requested;
  } cases[] = {
      {"mean", "var y;", {13, 20}},
      {"mean mean clm", "var y;", {13, 25, 20, 24}},
      {"", "var y;", {1, 13, 20, 25, 24}},
      {"sum t clsum", "var y;", {8, 21, 113, 18, 22, 112}},
      {"ratio", "var y;", {13, 20}},
      {"prt probt", "var y;", {22}},
      {"nclu", "var y;", {1, 13, 20, 25, 24}},  // nothing left: the default request
      {"nclu sumwgt", "var y; cluster psu; weight w;", {100, 6}},
      {"all", "var y;", {1, 2, 3, 4, 5, 32, 13, 20, 16, 21, 22, 25, 24, 114, 115, 131, 19, 8, 18, 102, 113, 112, 116, 117, 123}},
      {"all", "var y; cluster psu; weight w;",
       {1, 2, 100, 3, 4, 5, 6, 32, 13, 20, 16, 21, 22, 25, 24, 114, 115, 131, 19, 8, 18, 102, 113, 112, 116, 117, 123}},
  };
  for (const Case &c : cases) {
    Requests r = requests(c.options, c.statements);
    // Vector equality makes the order of the codes part of the expectation, not just their
    // presence.
    EXPECT_EQ(r.requested, c.requested) << c.options << " / " << c.statements << "\n" << log();
  }
  // The left operand of && runs first, so step() on the right already describes this run.
  EXPECT_TRUE(requests("nclu", "var y;").rc == 0 && step().has(625, 220));
  EXPECT_TRUE(step().has(625, 220));
  requests("sumwgt", "var y;");
  EXPECT_TRUE(step().has(625, 222));
  requests("ratio", "var y;");
  EXPECT_TRUE(step().has(625, 224));
}

TEST_F(Statistics, TheEvaluationListFollowsTheRequestedCodes) {
  // Only MEAN is requested, yet many more statistics are evaluated: the requested codes 13 and 20
  // lead the list and the others follow.
  Requests r = requests("mean");
  V start(r.evaluated.begin(), r.evaluated.begin() + 12);
  EXPECT_EQ(start, (V{13, 20, 3, 4, 5, 1, 2, 6, 7, 8, 10, 16}));
  EXPECT_EQ(r.evaluated.size(), 58u);  // the requested 13 and 20 are among the 58 evaluated
  // The engine statistics from which the means and variances are formed:
  // the shift, the co-moment of the weights, the cell's mean about the
  // shift to twice the precision, the co-moments about the cell's mean and
  // the rest of the sum of weights; then, without clusters, the powers of 2
  // of the values and weights in the engine's sums of squares of the rows,
  // those sums at them and the rest of the squared weights' sum.
  EXPECT_EQ(V(r.evaluated.end() - 15, r.evaluated.end()),
            (V{26, 30, 56, 57, 58, 59, 73, 65, 66, 67, 68, 69, 70, 71, 74}));
  // With CLUSTER the list ends in cluster statistics instead of the row-level ones checked above.
  Requests c = requests("mean", "var y; cluster psu;");
  EXPECT_EQ(V(c.evaluated.end() - 3, c.evaluated.end()), (V{100, 119, 121}));
  EXPECT_TRUE(r.table);
  // A quantile keyword alone does not ask for the table of statistics, whereas MEAN does.
  EXPECT_FALSE(requests("median").table);
}

TEST_F(Statistics, GeometricMeans) {
  // Geometric keywords go to a list of their own and count as a request, so the requested codes
  // stay empty instead of falling back to the default 1, 13, 20, 25, 24.
  Requests a = requests("allgeo");
  EXPECT_TRUE(a.requested.empty());
  EXPECT_EQ(a.geometric, (V{125, 126, 128, 127, 129, 130}));
  EXPECT_TRUE(a.deff);
  // Here a companion directly follows its keyword's code, unlike in the requested list: GMCLM
  // gives 128, 127, then GEOMEAN 125, 126, and the repeated GMCLM adds nothing.
  Requests g = requests("gmclm geomean gmclm");
  EXPECT_EQ(g.geometric, (V{128, 127, 125, 126}));
  EXPECT_TRUE(g.requested.empty());
  EXPECT_EQ(requests("geomean", "var sex;").rc, 3000);  // only geometric means, only a categorical variable
  EXPECT_TRUE(step().has(625, 247));
}

// Percentiles are divided by 100 and merged with the quantiles in ascending order without repeats,
// so 50 and .5 give a single 0.5. MIN and MAX become the fractions 0 and 1 only beside a quantile
// request; MIN alone leaves the list empty.
TEST_F(Statistics, QuantileFractions) {
  struct Case {
    const char *options;
    F fractions;
    bool quantiles;
  } cases[] = {
      {"median", {0.5}, true},
      {"median min max", {0, 0.5, 1}, true},
      {"min", {}, false},
      {"percentile=(5 50 95) quantile=(.5)", {0.05, 0.5, 0.95}, true},
      {"quartiles", {0.25, 0.5, 0.75}, true},
      {"deciles q1", {0.1, 0.2, 0.25, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9}, true},
      {"percentile=(0 to 100 by 25)", {0, 0.25, 0.5, 0.75, 1}, true},
  };
  for (const Case &c : cases) {
    Requests r = requests(c.options);
    EXPECT_EQ(r.fractions, c.fractions) << c.options;
    // With plots off the full list and the requested list must be the same; they differ only once
    // graphs add fractions.
    EXPECT_EQ(r.listed, c.fractions) << c.options;
    EXPECT_EQ(r.quantiles, c.quantiles) << c.options;
  }
  Requests bad = requests("percentile=(150)");
  EXPECT_EQ(bad.rc, 3000);
  EXPECT_NE(log().find("The percentile 150 (item 0 of PERCENTILE=, counted from 0) is not between 0 and 100."),
            std::string::npos);
  EXPECT_EQ(requests("quantile=(0.5 1.5)").rc, 3000);
  EXPECT_TRUE(step().has(625, 241));
  EXPECT_EQ(requests("percentile=(.)").rc, 3000);  // a missing value is no percentile
}

TEST_F(Statistics, GraphFractionsJoinTheRequestedOnes) {
  graphs_on() = true;
  // The host's output manager produces graphs only when asked to.
  {
    // The runtime's settings are shared, so the option is set under their mutex. The inner block
    // releases the lock before the runs and before the destructor below takes it again.
    std::lock_guard<std::mutex> g(qum::Runtime::instance().settings_mutex());
    qum::Runtime::instance().settings().options["GRAPHICS"] = "1";
  }
  // Removes the option when the test is left, on any path, so that later tests in this process do
  // not inherit it.
  struct Off {
    ~Off() {
      std::lock_guard<std::mutex> g(qum::Runtime::instance().settings_mutex());
      qum::Runtime::instance().settings().options.erase("GRAPHICS");
    }
  } off;
  F requested, all;
  run_program("proc orvantis data=sample median; var y; run;", [&](ProcContext &c) {
    requested = fractions(c.quantile.pctl_fraction_list, c.quantile.pctl_fraction_count);
    all = fractions(c.quantile.pctl_fractions, c.quantile.pctl_count);
  });
  EXPECT_EQ(requested, (F{0.5}));
  // The requested 0.5 stays in front and the graph's five fractions are appended as they are, so
  // 0.5 appears twice and the list is not sorted overall.
  EXPECT_EQ(all, (F{0.5, 0, 0.25, 0.5, 0.75, 1}));
  bool only = false;
  run_program("proc orvantis data=sample plots=boxplot mean; var y; run;", [&](ProcContext &c) {
    all = fractions(c.quantile.pctl_fractions, c.quantile.pctl_count);
    only = c.plot_quantiles_only;
  });
  // MEAN requests no quantile, so the list holds just the five fractions of the box plot, and the
  // flag records that they serve the plot alone.
  EXPECT_EQ(all, (F{0, 0.25, 0.5, 0.75, 1}));
  EXPECT_TRUE(only);
}

// However often keywords repeat, the requested codes stay within their block.
TEST_F(Statistics, ManyRepeatedKeywordsDoNotOverflow) {
  std::string many;
  // Four keywords repeated 400 times give 1600, of which just four distinct codes and their four
  // companions may remain.
  for (int i = 0; i < 400; ++i) many += " mean clm sum t";
  Requests r = requests(many);
  EXPECT_EQ(r.rc, 0) << log();
  EXPECT_EQ(r.requested, (V{13, 25, 8, 21, 20, 24, 18, 22}));
  int32_t capacity = 0;
  run_program("proc orvantis data=sample" + many + "; var y; run;", [&](ProcContext &c) { capacity = c.doda_codes_capacity; });
  // Room for every keyword plus one companion each, 3200 codes, before repeats are dropped.
  EXPECT_GE(capacity, 2 * 1600);
}

TEST_F(Statistics, TheDictionary) {
  HostObject *dict = nullptr;
  run_program("proc orvantis data=sample; var y; run;", [&](ProcContext &c) {
    dict = c.statistic_dictionary;
    struct Case {
      const char *keyword;
      int32_t code;
    } cases[] = {{"RATIO   ", 13}, {"MEAN    ", 13}, {"FRAC    ", 101}, {"T       ", 21},
                 {"PRT     ", 22}, {"PROBT   ", 22}, {"NCLUSTER", 100}, {"STD     ", 18}};
    for (const Case &k : cases) {
      // The starting -1 shows whether the lookup stored a code. The keywords are padded with
      // blanks to eight characters.
      int32_t code = -1;
      EXPECT_GE(lookup_statistic_keyword(dict, k.keyword, &code), 0) << k.keyword;
      EXPECT_EQ(code, k.code) << k.keyword;
    }
    struct Name {
      int32_t code;
      const char *column;
    } names[] = {{24, "UpperCLMean"}, {112, "UpperCLSum"}, {127, "UpperCLGM"}, {21, "t"}, {1, "N"}, {109, "mPSUsum"}};
    for (const Name &n : names) {
      MethodArg args[2] = {};
      args[0].type = ARGTYPE_INT;
      args[0].value.i = n.code;
      args[1].type = ARGTYPE_TEXT;
      // The second argument is an output: the call fills in address and length. A failed find
      // would leave the address null, hence ASSERT, which leaves only the callback.
      ASSERT_GE(invoke_method(dict, nullptr, assoc_find, 2, args), 0) << n.code;
      EXPECT_EQ(std::string(static_cast<const char *>(args[1].address), args[1].length), n.column);
    }
  });
  // The pointer is only compared with null here; the lookups are made while the step is still
  // running.
  EXPECT_NE(dict, nullptr);
}

}  // namespace
