// Quantiles whose tolerances follow the data's own scale: the cumulative
// weights are compared within a share of the total weight, the values within
// a share of the values' magnitude, so that
//
//  - values near 1e-15, or weights near 1e-100, give the quantiles, standard
//    errors and limits the definition gives (exact rational arithmetic:
//    the weighted distribution interpolated between the cumulative weights
//    at the end of each run of equal values, the Taylor variance of F(Yp)
//    and Woodruff's inversion), for the whole sample and DOMAIN levels, and
//    the Quantiles table's Min and Max are the Statistics table's;
//  - values multiplied by 2^k give every quantile, standard error and limit
//    multiplied by exactly 2^k, and weights multiplied by 2^k leave them
//    as they are, for k from -300 to 300, on every path: Taylor (the
//    summary engine's order columns, the DOMAIN levels from its order values
//    and from the observation store, post-strata), every replication method
//    with NAIVEQVAR, FULLER1, FULLER2 and FULLER3, in memory and past
//    MEMSIZE; and a DOMAIN level's results are its own whatever the scale
//    of the other level's values (2^60 times its own).
//
// (With tolerances of an amount below 100 in the values' or the weights'
// units, values near 1e-15 had a median and a Min and Max of 0, weights of
// 1e-100 a median of the largest value with a standard error of 0, weights
// times 2^-40 moved the standard errors of DOMAIN levels in the fourth
// digit, values times 2^-300 lost the replicate limits, and FULLER2 made
// the half width of a level's limits 0 when the other level's values were
// 1e10 times larger.)
#include <gtest/gtest.h>

#include <boost/math/distributions/students_t.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "setup/setup.h"
#include "support/exact.h"
#include "support/exact_quantile.h"
#include "support/program_output.h"
#include "support/program_test.h"

namespace {

using orv_test::csv_number;
using orv_test::column;
using orv_test::number;
using orv_test::ProgramOutput;
using orv_test::exact::Q;
using qum::data::JsonValue;

constexpr int kReps = 4;  // replicate-weight columns

struct Row {
  int st = 1, psu = 1, d = 1, c = 1;  // c: the post-stratum
  double w = 1, y = 0;
  double rw[kReps] = {};
};

std::string csv_of(const std::vector<Row> &rows) {
  std::string s = "st,psu,d,c,w,y";
  for (int r = 0; r < kReps; ++r) s += ",rw" + std::to_string(r + 1);
  s += "\n";
  for (const Row &r : rows) {
    s += std::to_string(r.st) + "," + std::to_string(r.psu) + "," + std::to_string(r.d) + "," + std::to_string(r.c) +
         "," + csv_number(r.w) + "," + csv_number(r.y);
    for (int k = 0; k < kReps; ++k) s += "," + csv_number(r.rw[k]);
    s += "\n";
  }
  return s;
}

// ---- The quantile definition in exact arithmetic ----

struct Expected {
  double estimate = NAN, se = NAN, lower = NAN, upper = NAN;
};

// The weighted distribution of the rows with in(row).
template <class In>
orv_test::exact::WeightedDist exact_dist(const std::vector<Row> &rows, In in) {
  std::vector<std::pair<Q, Q>> v;
  for (const Row &r : rows)
    if (in(r)) v.push_back({Q(r.y), Q(r.w)});
  return orv_test::exact::WeightedDist(std::move(v));
}

// Quantile p of the rows with in(row): the estimate, and for 0 < p < 1 the
// Taylor variance of F(Yp) over the units (strata and PSUs as flagged; a
// row outside the target is a unit, or in one, with the value 0) and
// Woodruff's standard error and symmetric limits with `df` degrees of
// freedom (missing when F -/+ t se(F) leaves 0 to 1).
template <class In>
Expected exact_quantile(const std::vector<Row> &rows, In in, bool strata, bool cluster, double p, double df) {
  const auto dist = exact_dist(rows, in);
  Expected e;
  const Q yp = dist.inverse(Q(p) * dist.W);
  e.estimate = (double)yp;
  if (p <= 0 || p >= 1) return e;
  const Q F = dist.cdf(yp);
  orv_test::exact::UnitSums units;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row &r = rows[i];
    const Q z = in(r) ? Q(r.w) * ((Q(r.y) <= yp ? Q(1) : Q(0)) - F) / dist.W : Q(0);
    auto &s = units[strata ? r.st : 0][cluster ? r.psu : (long)i];
    s.first += z;
    s.second += z;
  }
  const double se = orv_test::exact::root(orv_test::exact::stratified_covariance(units));
  const auto w = orv_test::exact::woodruff(dist, yp, F, se, boost::math::quantile(boost::math::students_t(df), 0.975));
  e.se = w.se, e.lower = w.lower, e.upper = w.upper;
  return e;
}

// Units less strata.
double df_of(const std::vector<Row> &rows, bool strata, bool cluster) {
  std::set<std::pair<int, long>> units;
  std::set<int> st;
  for (size_t i = 0; i < rows.size(); ++i) {
    units.insert({strata ? rows[i].st : 0, cluster ? rows[i].psu : (long)i});
    st.insert(strata ? rows[i].st : 0);
  }
  return (double)units.size() - (double)st.size();
}

// ---- The tables ----

// The row of a quantile table at fraction p (and level `level` of the
// DOMAIN variable d, when not empty).
const JsonValue *quantile_row(const JsonValue &t, double p, const std::string &level = "") {
  const size_t qc = column(t, "Quantile"), dc = column(t, "d");
  for (const JsonValue &r : t.member("rows")->items)
    if (std::fabs(number(r, qc) - p) < 1e-12 && (level.empty() || orv_test::trim(orv_test::cell_text(r.items[dc])) == level))
      return &r;
  return nullptr;
}

void expect_close(double got, double want, const std::string &what) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << ": " << got;
    return;
  }
  EXPECT_NEAR(got, want, 1e-9 * std::fabs(want)) << what;
}

void expect_row(const JsonValue &t, const JsonValue *r, const Expected &e, const std::string &what) {
  ASSERT_NE(r, nullptr) << what;
  expect_close(number(*r, column(t, "Estimate")), e.estimate, what + " Estimate");
  expect_close(number(*r, column(t, "StdErr")), e.se, what + " StdErr");
  expect_close(number(*r, column(t, "LowerCL")), e.lower, what + " LowerCL");
  expect_close(number(*r, column(t, "UpperCL")), e.upper, what + " UpperCL");
}

class QuantileScale : public orv_test::ProgramTest {
 protected:
  QuantileScale() : ProgramTest("orv-quantile-scale") {}
  void TearDown() override {
    domain_quantiles_from_store_only = 0;
    run("options memsize=536870912;");
  }

 public:
  void write_data(const std::string &csv) const { write("d", csv); }
  ProgramOutput run_program(const std::string &program) const { return run(program); }
};

// The ways of a step to its quantiles: the engine's order columns and order
// values in memory, the DOMAIN levels from the observation store, and both
// past MEMSIZE (utility files).
struct Route {
  const char *name, *options;
  bool store_only;
};
const Route kRoutes[] = {
    {"in memory", "options memsize=536870912;", false},
    {"DOMAIN levels from the store", "options memsize=536870912;", true},
    {"past MEMSIZE", "options memsize=1;", false},
};

// ---- Small values and light weights against the definition ----

struct Case {
  const char *name;
  std::vector<Row> rows;
  bool strata, cluster, domain;
};

std::vector<Case> small_cases() {
  std::vector<Case> cases;
  {
    // y = 1e-15 .. 2e-14, unweighted: the median 1e-14, Min 1e-15, Max 2e-14.
    Case c{"values near 1e-15", {}, false, false, false};
    for (int i = 1; i <= 20; ++i) {
      Row r;
      r.psu = i;
      r.y = std::stod(std::to_string(i) + "e-15");
      c.rows.push_back(r);
    }
    cases.push_back(c);
  }
  {
    // y = 1 .. 10 with weights of 1e-100: the quantiles of equal weights
    // (the median 5, its standard error 5/3).
    Case c{"weights of 1e-100", {}, false, false, false};
    for (int i = 1; i <= 10; ++i) {
      Row r;
      r.psu = i;
      r.w = 1e-100;
      r.y = i;
      c.rows.push_back(r);
    }
    cases.push_back(c);
  }
  // 60 rows in 5 strata of 3 PSUs, two DOMAIN levels, values near 1e-15
  // with ties, and weights of a few units times 2^-40 or near 1e-100.
  for (const auto &[name, scale_w] : {std::pair<const char *, double>{"DOMAIN levels, weights times 2^-40", 0x1p-40},
                                      {"DOMAIN levels, weights near 1e-100", 1e-100}}) {
    Case c{name, {}, true, true, true};
    uint32_t seed = 97;
    auto next = [&](uint32_t m) {
      seed = seed * 1664525u + 1013904223u;
      return (seed >> 9) % m;
    };
    for (int i = 0; i < 60; ++i) {
      Row r;
      r.psu = 1 + i % 15;
      r.st = 1 + r.psu % 5;
      r.d = 1 + (int)next(2);
      r.w = (1 + next(400) / 100.0) * scale_w;
      r.y = (1 + next(30) / 4.0) * 1e-15;
      c.rows.push_back(r);
    }
    cases.push_back(c);
  }
  return cases;
}

TEST_F(QuantileScale, SmallValuesAndLightWeightsGiveTheQuantilesOfTheDefinition) {
  const double fractions[] = {0.25, 0.5, 0.75};
  for (const Case &c : small_cases()) {
    write("d", csv_of(c.rows));
    const double df = df_of(c.rows, c.strata, c.cluster);
    auto all = [](const Row &) { return true; };
    for (const Route &route : kRoutes) {
      SCOPED_TRACE(std::string(c.name) + ", " + route.name);
      domain_quantiles_from_store_only = route.store_only ? 1 : 0;
      const ProgramOutput out = run(std::string(route.options) + "\nproc orvantis data=d q1 median q3 min max; " +
                                    (c.strata ? "strata st; " : "") + (c.cluster ? "cluster psu; " : "") +
                                    "weight w; var y; " + (c.domain ? "domain d; " : "") + "run;");
      domain_quantiles_from_store_only = 0;
      ASSERT_EQ(out.return_code(), 0) << out.log;
      const auto q = out.outputs("Quantiles");
      ASSERT_EQ(q.size(), 1u);
      for (double p : fractions) {
        const Expected e = exact_quantile(c.rows, all, c.strata, c.cluster, p, df);
        if (p == 0.5) EXPECT_FALSE(std::isnan(e.se));
        expect_row(*q[0], quantile_row(*q[0], p), e, "p=" + csv_number(p));
      }
      // Min and Max: the smallest and largest values, as MIN and MAX give them.
      const auto dist = exact_dist(c.rows, all);
      const auto stats = out.outputs("Statistics");
      ASSERT_EQ(stats.size(), 1u);
      const JsonValue &srow = stats[0]->member("rows")->items.at(0);
      const double min = number(srow, column(*stats[0], "Min")), max = number(srow, column(*stats[0], "Max"));
      EXPECT_EQ(min, (double)dist.x.front());
      EXPECT_EQ(max, (double)dist.x.back());
      for (const auto &[p, want] : {std::pair<double, double>{0, min}, {1, max}}) {
        const JsonValue *r = quantile_row(*q[0], p);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(number(*r, column(*q[0], "Estimate")), want) << "p=" << p;
      }
      if (!c.domain) continue;
      const auto dq = out.outputs("DomainQuantiles");
      ASSERT_EQ(dq.size(), 1u);
      size_t with_se = 0;
      for (int level : {1, 2})
        for (double p : fractions) {
          const Expected e = exact_quantile(c.rows, [level](const Row &r) { return r.d == level; }, c.strata,
                                            c.cluster, p, df);
          with_se += std::isnan(e.se) ? 0 : 1;
          expect_row(*dq[0], quantile_row(*dq[0], p, std::to_string(level)), e,
                     "d=" + std::to_string(level) + " p=" + csv_number(p));
        }
      EXPECT_GT(with_se, 3u);
    }
  }
}

// ---- Values and weights scaled by powers of 2 ----

// 48 rows in 6 strata of 2 PSUs (a design BRR takes), two DOMAIN levels and
// two post-strata; values on a grid of 1/4 with ties, decimal weights, and
// replicate weights of 0, 1/2, 1 or 3/2 times the weight.  y times 2^ky
// (level 2's times 2^(ky + k2)), the weights times 2^kw.
std::vector<Row> scaled_rows(int ky, int kw, int k2) {
  std::vector<Row> rows;
  uint32_t seed = 4242;
  auto next = [&](uint32_t m) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 9) % m;
  };
  for (int i = 0; i < 48; ++i) {
    Row r;
    r.psu = 1 + i % 12;
    r.st = 1 + r.psu % 6;
    r.d = 1 + (int)next(2);
    r.c = 1 + (int)next(2);
    const double w = 1 + next(400) / 100.0;
    r.w = std::ldexp(w, kw);
    r.y = std::ldexp(-5 + next(64) / 4.0, ky + (r.d == 2 ? k2 : 0));
    for (int k = 0; k < kReps; ++k) r.rw[k] = std::ldexp(w * (0.5 * (double)((i * 3 + k + 1) % 4)), kw);
    rows.push_back(r);
  }
  return rows;
}

// Controls of 5/4 and 3/4 of the post-strata's weight totals.
std::string post_totals(const std::vector<Row> &rows) {
  double S[3] = {0, 0, 0};
  for (const Row &r : rows) S[r.c] += r.w;
  return "poststrata c / posttotal=(" + csv_number(S[1] * 1.25) + " " + csv_number(S[2] * 0.75) + ");";
}

// The methods whose steps a program holds: every design of the Taylor
// method; the jackknife (its running sums per unit and stratum) with each
// way of its replicate quantiles; and the methods whose replicates weigh
// every row (BRR, the bootstrap, supplied replicate weights).
enum class Methods { kTaylor, kJackknife, kRowWeights };

// The steps of one program: (the method's options, the statements), a
// trailing "P" asking for the post-strata.
std::vector<std::pair<std::string, std::string>> steps(Methods m) {
  const std::string cl = "strata st; cluster psu; domain d;", rw = "domain d; repweights rw1-rw4 / jkcoefs=0.75;";
  switch (m) {
    case Methods::kTaylor:
      return {{"", "domain d;"}, {"", "strata st; domain d;"}, {"", "cluster psu; domain d;"}, {"", cl}, {"", cl + " P"}};
    case Methods::kJackknife:
      return {{" varmethod=jk(naiveqvar)", cl},
              {" varmethod=jk(fuller1)", cl},
              {" varmethod=jk(fuller2)", cl},
              {" varmethod=jk", cl + " P"}};
    case Methods::kRowWeights:
      return {{" varmethod=brr(naiveqvar)", cl},
              {" varmethod=brr(fay fuller2)", cl},
              {" varmethod=brr", cl + " P"},
              {" varmethod=bootstrap(reps=20 seed=5)", cl},
              {" varmethod=jk(naiveqvar)", rw},
              {" varmethod=jk(fuller2)", rw}};
  }
  return {};
}

std::string program(const std::vector<Row> &rows, Methods m) {
  std::string p;
  for (const auto &[option, statements] : steps(m)) {
    std::string st = statements;
    if (st.back() == 'P') st = st.substr(0, st.size() - 1) + post_totals(rows);
    p += "proc orvantis data=d q1 median q3 min max" + option + "; weight w; var y; " + st + " run;\n";
  }
  return p;
}

// Every estimate, standard error and limit of the quantile tables of every
// step, by step, table, row and column, with its DOMAIN level (0: the whole
// sample).
std::map<std::string, std::pair<double, int>> quantile_numbers(const ProgramOutput &out, size_t steps) {
  std::map<std::string, std::pair<double, int>> numbers;
  for (size_t s = 0; s < steps; ++s)
    for (const char *name : {"Quantiles", "DomainQuantiles"}) {
      const auto tables = out.outputs(name, s);
      for (size_t n = 0; n < tables.size(); ++n) {
        const JsonValue &t = *tables[n];
        const size_t dc = column(t, "d");
        const auto &rows = t.member("rows")->items;
        for (size_t r = 0; r < rows.size(); ++r) {
          const int level = dc == SIZE_MAX ? 0 : std::stoi(orv_test::cell_text(rows[r].items.at(dc)));
          for (const char *col : {"Estimate", "StdErr", "LowerCL", "UpperCL"})
            numbers["step " + std::to_string(s) + " " + name + " " + std::to_string(n) + " row " + std::to_string(r) +
                    " " + col] = {number(rows[r], column(t, col)), level};
        }
      }
    }
  return numbers;
}

// Values times 2^ky and weights times 2^kw, every ky and kw of -300, -40,
// 40 and 300 once: every quantile, standard error and limit is exactly 2^ky
// times that of the data as they are.  Then level 2's values times 2^60
// more: each level's quantiles are its own alone, level 2's times 2^60 (to
// the rounding of the sums of strata whose first row changes level).
void expect_scaled_exactly(QuantileScale &test, const Route &route, Methods m) {
  SCOPED_TRACE(route.name);
  const size_t n_steps = steps(m).size();
  std::map<std::string, std::pair<double, int>> base;
  struct Scale {
    int ky, kw, k2;
  };
  for (const Scale &k : std::vector<Scale>{
           {0, 0, 0}, {-300, 40, 0}, {-40, -300, 0}, {40, 300, 0}, {300, -40, 0}, {-40, 0, 60}}) {
    SCOPED_TRACE("y times 2^" + std::to_string(k.ky) + ", weights times 2^" + std::to_string(k.kw) +
                 ", level 2's y times 2^" + std::to_string(k.k2) + " more");
    const std::vector<Row> rows = scaled_rows(k.ky, k.kw, k.k2);
    test.write_data(csv_of(rows));
    domain_quantiles_from_store_only = route.store_only ? 1 : 0;
    const ProgramOutput out = test.run_program(std::string(route.options) + "\n" + program(rows, m));
    domain_quantiles_from_store_only = 0;
    for (size_t s = 0; s < n_steps; ++s) ASSERT_EQ(out.return_code(s), 0) << "step " << s << "\n" << out.log;
    const auto numbers = quantile_numbers(out, n_steps);
    if (k.ky == 0 && k.kw == 0 && k.k2 == 0) {
      base = numbers;
      // Every step has quantiles with standard errors, whole sample and levels.
      for (size_t s = 0; s < n_steps; ++s)
        for (const char *name : {"Quantiles", "DomainQuantiles"}) {
          size_t positive = 0;
          for (const auto &[key, v] : base)
            if (key.rfind("step " + std::to_string(s) + " " + name + " ", 0) == 0 &&
                key.find("StdErr") != std::string::npos && v.first > 0)
              ++positive;
          EXPECT_GE(positive, 2u) << "step " << s << " " << name;
        }
      continue;
    }
    ASSERT_EQ(numbers.size(), base.size());
    for (const auto &[key, v] : base) {
      const auto it = numbers.find(key);
      ASSERT_NE(it, numbers.end()) << key;
      ASSERT_EQ(it->second.second, v.second) << key;
      if (k.k2 != 0 && v.second == 0) continue;  // the whole sample mixes the levels
      const double want = std::ldexp(v.first, k.ky + (v.second == 2 ? k.k2 : 0)), got = it->second.first;
      if (std::isnan(want))
        EXPECT_TRUE(std::isnan(got)) << key << ": " << got;
      else if (k.k2 == 0)
        EXPECT_EQ(got, want) << key << " against " << v.first;
      else
        EXPECT_NEAR(got, want, 1e-12 * std::fabs(want)) << key << " against " << v.first;
    }
  }
}

// A table of layouts: each route with each kind of method.
struct ScaleLayout {
  const char *name;
  const Route *route;
  Methods methods;
};
const ScaleLayout kScaleLayouts[] = {
    {"TaylorInMemory", &kRoutes[0], Methods::kTaylor},
    {"TaylorLevelsFromTheStore", &kRoutes[1], Methods::kTaylor},
    {"TaylorPastMemsize", &kRoutes[2], Methods::kTaylor},
    {"JackknifeInMemory", &kRoutes[0], Methods::kJackknife},
    {"JackknifePastMemsize", &kRoutes[2], Methods::kJackknife},
    {"RowWeightsInMemory", &kRoutes[0], Methods::kRowWeights},
    {"RowWeightsPastMemsize", &kRoutes[2], Methods::kRowWeights},
};

void PrintTo(const ScaleLayout &l, std::ostream *os) { *os << l.name; }

class QuantileScaleTable : public QuantileScale, public ::testing::WithParamInterface<ScaleLayout> {};

TEST_P(QuantileScaleTable, ValuesAndWeightsScaledByPowersOfTwo) {
  expect_scaled_exactly(*this, *GetParam().route, GetParam().methods);
}

INSTANTIATE_TEST_SUITE_P(Layouts, QuantileScaleTable, ::testing::ValuesIn(kScaleLayouts),
                         [](const ::testing::TestParamInfo<ScaleLayout> &i) { return std::string(i.param.name); });

}  // namespace
