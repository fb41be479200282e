// Statistics of designs whose weights or values lie far from 1, or whose
// DOMAIN levels lie far apart: each is that of the data as they were times
// the exact power of 2 (a common factor of the weights leaves means,
// standard errors, design effects and t as they are; values times 2^k scale
// means and standard errors by it, variances by its square), or missing
// with a WARNING that names it; the data as they were are checked against
// exact rational arithmetic.
//
// They were wrong: weights near 2^508 without clusters gave a standard
// error of 0 (the square of the weight total overflowed), a domain's and a
// ratio's wrong ones; weights of 2^700 lost every variance of the levels of
// a CLASS variable and the ratio's, unnamed; a DOMAIN level whose values
// lay 2^1000 below another's lost its design effect unnamed, and under
// post-strata its standard error and covariances (printed 0); a ratio's
// variance past the largest number was missing unnamed; a level whose
// weights lay 2^1080 below the others' lost every statistic, unnamed; the
// levels after one of values 2^60 larger printed standard errors of 0; a
// level of small weights under post-strata, and rows of small weights
// beside large ones without clusters, printed wrong ones, unnamed.
#include <gtest/gtest.h>

#include <boost/math/distributions/students_t.hpp>

#include <climits>
#include <cmath>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/exact.h"
#include "support/exact_quantile.h"
#include "support/program_output.h"
#include "support/program_test.h"

namespace {

using orv_test::csv_number;
using orv_test::range_warnings;
using orv_test::table_number;
using orv_test::ProgramOutput;
using orv_test::exact::Big;
using orv_test::exact::Q;
using orv_test::exact::root;
using Keys = std::vector<std::pair<std::string, std::string>>;

// Two strata of two PSUs of three rows; every DOMAIN level (d) and CLASS
// level (c) in each PSU's stratum, two post-strata (ps).
struct Row {
  int st, psu;
  double w, y, x;
  const char *c, *d, *ps;
};
const Row kRows[] = {{1, 1, 10, 3, 1.5, "a", "p", "u"},  {1, 1, 12, 5, 2, "b", "q", "v"},   {1, 1, 9, 4, 1.25, "a", "r", "u"},
                     {1, 2, 11, 8, 3.5, "b", "p", "v"},  {1, 2, 7, 6, 2.25, "a", "q", "u"},  {1, 2, 14, 2, 0.75, "b", "r", "v"},
                     {2, 3, 8, 9, 3.25, "a", "p", "u"},  {2, 3, 13, 7, 2.5, "b", "q", "v"},  {2, 3, 6, 1, 1.75, "a", "r", "v"},
                     {2, 4, 15, 4, 3, "b", "p", "u"},    {2, 4, 5, 10, 2.75, "a", "q", "v"}, {2, 4, 9, 3, 1, "b", "r", "u"}};

using LevelPower = std::function<int(const std::string &)>;
int none(const std::string &) { return 0; }

// The rows with the weights times `wf` 2^kw(level) and y times 2^ky(level);
// x as it is.
std::string rows_csv(double wf, const LevelPower &ky = none, const LevelPower &kw = none) {
  std::string csv = "st,psu,w,y,x,c,d,ps\n";
  for (const Row &r : kRows)
    csv += std::to_string(r.st) + "," + std::to_string(r.psu) + "," + csv_number(std::ldexp(r.w * wf, kw(r.d))) + "," +
           csv_number(std::ldexp(r.y, ky(r.d))) + "," + csv_number(r.x) + "," + r.c + "," + r.d + "," + r.ps + "\n";
  return csv;
}
std::string weights_csv(int kw) { return rows_csv(std::ldexp(1.0, kw)); }
std::string values_csv(int ky) {
  return rows_csv(1, [ky](const std::string &) { return ky; });
}
// Level p's values times 2^-K, level q's times 2^K, level r's as they are
// (and with `spread` the weights the other way: p's times 2^K, q's 2^-K).
LevelPower apart(int K) {
  return [K](const std::string &d) { return d == "p" ? -K : d == "q" ? K : 0; };
}
std::string levels_apart_csv(int K, bool spread = false) { return rows_csv(1, apart(K), spread ? apart(-K) : none); }

// The Taylor variance of the mean of y with clusters, of DOMAIN level d or
// (null) of the whole sample, the rows as levels_apart_csv(K, spread) has
// them, in exact arithmetic: z = w (y - ybar) / W summed per PSU.
Q taylor_level_variance(int K, bool spread, const char *d) {
  auto w = [&](const Row &r) { return Q(std::ldexp(r.w, spread ? apart(-K)(r.d) : 0)); };
  auto y = [&](const Row &r) { return Q(std::ldexp(r.y, apart(K)(r.d))); };
  auto in = [&](const Row &r) { return !d || std::string(r.d) == d; };
  Q W = 0, Y = 0;
  for (const Row &r : kRows)
    if (in(r)) W += w(r), Y += w(r) * y(r);
  orv_test::exact::UnitSums units;
  for (const Row &r : kRows) {
    auto &u = units[r.st][r.psu];
    if (in(r)) u.first += w(r) * (y(r) - Y / W) / W;
    u.second = u.first;
  }
  return orv_test::exact::stratified_covariance(units);
}

// The Taylor variance of the mean of y without clusters (each row a unit
// of its stratum), in exact arithmetic: z = w (y - ybar) / W.
Q taylor_mean_variance_rows() {
  Q W = 0, Y = 0;
  for (const Row &r : kRows) W += Q(r.w), Y += Q(r.w) * Q(r.y);
  orv_test::exact::UnitSums units;
  long i = 0;
  for (const Row &r : kRows) {
    const Q z = Q(r.w) * (Q(r.y) - Y / W) / W;
    units[r.st][i++] = {z, z};
  }
  return orv_test::exact::stratified_covariance(units);
}

// The Taylor variance of the ratio y / x with clusters: z = w (y - R x) / X
// summed per PSU.
Q taylor_ratio_variance_clusters(const std::vector<Q> &y) {
  Q Y = 0, X = 0;
  for (size_t i = 0; i < y.size(); ++i) Y += Q(kRows[i].w) * y[i], X += Q(kRows[i].w) * Q(kRows[i].x);
  const Q R = Y / X;
  orv_test::exact::UnitSums units;
  for (size_t i = 0; i < y.size(); ++i) {
    auto &s = units[kRows[i].st][kRows[i].psu];
    s.first += Q(kRows[i].w) * (y[i] - R * Q(kRows[i].x)) / X;
    s.second = s.first;
  }
  return orv_test::exact::stratified_covariance(units);
}

// A cell of a table and what it must be: the cell of the data as they
// were times 2^power (kMissing: missing), to the bit or, where `near` is
// given, within that relative difference; and, where given, its exact value.
constexpr int kMissing = INT_MIN;
struct Cell {
  std::string table;
  Keys keys;
  std::string column;
  int power;
  double exact = NAN;
  double near = 0;
};

struct Case {
  const char *name;
  std::string csv;       // the data set "s"
  std::string base_csv;  // the data as they were (the data set "b"), or none
  std::string statements;
  std::string warnings;  // the WARNINGs about the range of numbers
  std::vector<Cell> cells;
};

class FarScales : public orv_test::ProgramTest {
 protected:
  FarScales() : ProgramTest("orv-far-scales") {}
  void check(const Case &c) {
    SCOPED_TRACE(c.name);
    write("s", c.csv);
    const ProgramOutput out = run("proc orvantis data=s " + c.statements + " run;");
    EXPECT_EQ(out.return_code(), c.warnings.empty() ? 0 : 4) << out.log;
    EXPECT_EQ(range_warnings(out), c.warnings) << out.log;
    ProgramOutput base;
    if (!c.base_csv.empty()) {
      write("b", c.base_csv);
      base = run("proc orvantis data=b " + c.statements + " run;");
      ASSERT_EQ(base.return_code(), 0) << base.log;
      ASSERT_EQ(range_warnings(base), "");
    }
    for (const Cell &n : c.cells) {
      const std::string what = n.table + " " + n.keys.front().second + " " + n.column;
      const double got = table_number(out, n.table, n.keys, n.column);
      if (n.power == kMissing) {
        EXPECT_TRUE(std::isnan(got)) << what << ": " << got;
        continue;
      }
      if (!c.base_csv.empty()) {
        const double was = table_number(base, n.table, n.keys, n.column);
        ASSERT_TRUE(std::isfinite(was)) << what;
        if (n.near > 0)
          EXPECT_NEAR(got, std::ldexp(was, n.power), n.near * std::fabs(std::ldexp(was, n.power))) << what;
        else
          EXPECT_EQ(got, std::ldexp(was, n.power)) << what;
        if (!std::isnan(n.exact)) EXPECT_NEAR(was, n.exact, 1e-12 * std::fabs(n.exact)) << what;
        if (!std::isnan(n.exact) && n.near > 0) EXPECT_NEAR(got, n.exact, 1e-12 * std::fabs(n.exact)) << what;
      } else {
        EXPECT_NEAR(got, n.exact, 1e-12 * std::fabs(n.exact)) << what;
      }
    }
  }
};

const Keys kY = {{"VarName", "y"}}, kRatio = {{"NumeratorName", "y"}};
Keys level(const char *d) { return {{"d", d}, {"VarName", "y"}}; }
Keys class_level(const char *c) { return {{"VarName", "c"}, {"VarLevel", c}}; }
Keys level_ratio(const char *d) { return {{"d", d}, {"NumeratorName", "y"}}; }

// The cells of the mean of keys in `table` that a factor of the weights
// leaves as they are.
std::vector<Cell> mean_cells(const std::string &table, const Keys &keys, double se = NAN) {
  std::vector<Cell> cells;
  for (const char *col : {"Mean", "StdErr", "Var", "t", "Probt", "DEFF", "CV", "LowerCLMean", "UpperCLMean"})
    cells.push_back({table, keys, col, 0, std::string(col) == "StdErr" ? se : NAN});
  return cells;
}
std::vector<Cell> ratio_cells(const std::string &table, const Keys &keys, int power, bool var_shown) {
  std::vector<Cell> cells;
  for (const char *col : {"Ratio", "StdErr", "t", "Probt", "LowerCL", "UpperCL"})
    cells.push_back({table, keys, col, std::string(col) == "t" || std::string(col) == "Probt" ? 0 : power});
  cells.push_back({table, keys, "Var", var_shown ? 2 * power : kMissing});
  return cells;
}
std::vector<Cell> joined(std::initializer_list<std::vector<Cell>> parts) {
  std::vector<Cell> all;
  for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST_F(FarScales, LargeWeightsWithoutClusters) {
  // Weights near 2^508 (their squares' sums past the largest number) and
  // 2^700, and 1e153 (no power of 2: to 1e-12 of the exact values).
  const double se = root(taylor_mean_variance_rows());
  const std::string design = " strata st; weight w;";
  const std::string stats = "mean stderr var t deff cv clm";
  Q W = 0, Y = 0;
  for (const Row &r : kRows) W += Q(r.w), Y += Q(r.w) * Q(r.y);
  const std::vector<Cell> near_1e153 = {{"Statistics", kY, "Mean", 0, (double)(Y / W)},
                                        {"Statistics", kY, "StdErr", 0, se}};
  // The levels of c: their totals take the weights' factor (their
  // variances' past the largest number, named).
  std::vector<Cell> levels;
  for (const char *l : {"a", "b"}) {
    const auto m = mean_cells("Statistics", class_level(l));
    levels.insert(levels.end(), m.begin(), m.end());
    for (const char *col : {"Sum", "StdDev", "LowerCLSum", "UpperCLSum"}) levels.push_back({"Statistics", class_level(l), col, 700});
    levels.push_back({"Statistics", class_level(l), "CVSUM", 0});
    levels.push_back({"Statistics", class_level(l), "VarSum", kMissing});
  }
  const std::string total_lost =
      "WARNING: Statistics of c overflow the range of numbers and are shown as missing: the variance of the total.\n";
  const Case cases[] = {
      {"the mean, weights times 2^508", weights_csv(508), weights_csv(0), stats + ";" + design + " var y;", "",
       mean_cells("Statistics", kY, se)},
      {"the mean, weights times 1e153", rows_csv(1e153), "", stats + ";" + design + " var y;", "", near_1e153},
      {"DOMAIN levels, weights times 2^508", weights_csv(508), weights_csv(0),
       stats + ";" + design + " var y; domain d;", "",
       joined({mean_cells("Domain", level("p")), mean_cells("Domain", level("q")), mean_cells("Domain", level("r"))})},
      {"a ratio, weights times 2^508", weights_csv(508), weights_csv(0),
       "ratio stderr var t clm;" + design + " var y x; ratio y / x;", "", ratio_cells("Ratio", kRatio, 0, true)},
      {"a CLASS variable, weights times 2^700", weights_csv(700), weights_csv(0),
       stats + " sum std varsum clsum cvsum;" + design + " class c; var c;", total_lost, levels},
      {"a ratio, weights times 2^700", weights_csv(700), weights_csv(0),
       "ratio stderr var t clm;" + design + " var y x; ratio y / x;", "", ratio_cells("Ratio", kRatio, 0, true)},
  };
  for (const Case &c : cases) check(c);
}

TEST_F(FarScales, DomainLevelsFarApart) {
  // Level p's values times 2^-500, level q's times 2^500: each level's
  // statistics are its own scaled, its covariance with another level at the
  // sum of their powers.  Without clusters the variance of level p is
  // formed from the squares of its rows near 2^-990: normal numbers that keep
  // their digits, so it is shown too (it was missing, named as underflowing).
  const int K = 500;
  auto level_cells = [&](const char *d, int k, bool variance) {
    std::vector<Cell> cells = {{"Domain", level(d), "Mean", k}};
    if (!variance) {
      for (const char *col : {"StdErr", "Var", "DEFF"}) cells.push_back({"Domain", level(d), col, kMissing});
      return cells;
    }
    cells.push_back({"Domain", level(d), "StdErr", k});
    cells.push_back({"Domain", level(d), "Var", 2 * k});
    cells.push_back({"Domain", level(d), "t", 0});
    cells.push_back({"Domain", level(d), "DEFF", 0});
    return cells;
  };
  auto covariances = [&](bool p_shown) {
    std::vector<Cell> cells = {{"DomainMeanCov", level("p"), "Cov1", p_shown ? -2 * K : kMissing},
                               {"DomainMeanCov", level("p"), "Cov3", -K},
                               {"DomainMeanCov", level("q"), "Cov2", 2 * K},
                               {"DomainMeanCov", level("q"), "Cov3", K},
                               {"DomainMeanCov", level("r"), "Cov1", -K}};
    return cells;
  };
  const std::string stats = "mean stderr var t deff;";
  const Case cases[] = {
      {"Taylor", levels_apart_csv(K), levels_apart_csv(0), stats + " strata st; cluster psu; weight w; var y; domain d / cov;",
       "", joined({level_cells("p", -K, true), level_cells("q", K, true), level_cells("r", 0, true), covariances(true)})},
      {"Taylor without clusters", levels_apart_csv(K), levels_apart_csv(0),
       stats + " strata st; weight w; var y; domain d / cov;", "",
       joined({level_cells("p", -K, true), level_cells("q", K, true), level_cells("r", 0, true), covariances(true)})},
      {"post-strata", levels_apart_csv(K), levels_apart_csv(0),
       stats + " strata st; cluster psu; weight w; var y; domain d / cov; poststrata ps / posttotal=(100 120);", "",
       joined({level_cells("p", -K, true), level_cells("q", K, true), covariances(true)})},
      {"post-strata without clusters", levels_apart_csv(K), levels_apart_csv(0),
       stats + " strata st; weight w; var y; domain d / cov; poststrata ps / posttotal=(100 120);", "",
       joined({level_cells("p", -K, true), level_cells("q", K, true), covariances(true)})},
  };
  for (const Case &c : cases) check(c);

  // Values times 2^900 and weights times 2^-900: the design effects of the
  // whole sample and of the levels as they were.
  std::string csv = "st,psu,w,y,d\n", base = csv;
  for (const Row &r : kRows) {
    const std::string design = std::to_string(r.st) + "," + std::to_string(r.psu) + ",";
    csv += design + csv_number(std::ldexp(r.w, -900)) + "," + csv_number(std::ldexp(r.y, 900)) + "," + r.d + "\n";
    base += design + csv_number(r.w) + "," + csv_number(r.y) + "," + r.d + "\n";
  }
  for (const char *cluster : {" cluster psu;", ""}) {
    const Case c = {"y times 2^900, w times 2^-900", csv, base,
                    std::string("mean stderr deff; strata st;") + cluster + " weight w; var y; domain d;", "",
                    {{"Statistics", kY, "DEFF", 0},
                     {"Statistics", kY, "StdErr", 900},
                     {"Domain", level("p"), "DEFF", 0},
                     {"Domain", level("q"), "DEFF", 0},
                     {"Domain", level("r"), "DEFF", 0}}};
    check(c);
  }
}

TEST_F(FarScales, LargeValuesInTheFirstLevel) {
  // Level p's values times 2^K, level q's times 2^-K, with CLUSTER: the
  // variable's shift (its first value, p's) lies far above q's and r's
  // means, which once left their standard errors 0 and t infinite (q's
  // from K = 60, r's at 300).  With the weights spread the other way (p's
  // times 2^-K, q's 2^K) every cell's mean lies far below the shift, and
  // the whole sample's standard error was 0 from K = 50.  Each is its
  // exact value.
  const std::string stats = "mean stderr t; strata st; cluster psu; weight w; var y; domain d;";
  auto se = [](int K, bool spread, const char *d) { return root(taylor_level_variance(K, spread, d)); };
  struct Apart {
    int K;
    bool spread;
  } const cases[] = {{60, false}, {300, false}, {50, true}, {100, true}};
  for (const Apart &a : cases) {
    SCOPED_TRACE("K = " + std::to_string(a.K) + (a.spread ? ", weights spread" : ""));
    // (The large values in the first level: levels_apart_csv's -K.)
    write("s", levels_apart_csv(-a.K, a.spread));
    const ProgramOutput out = run("proc orvantis data=s " + stats + " run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    ASSERT_EQ(range_warnings(out), "");
    const double whole = se(-a.K, a.spread, nullptr);
    EXPECT_NEAR(table_number(out, "Statistics", kY, "StdErr"), whole, 1e-12 * whole);
    for (const char *d : {"p", "q", "r"}) {
      const double want = se(-a.K, a.spread, d), got = table_number(out, "Domain", level(d), "StdErr");
      EXPECT_NEAR(got, want, 1e-12 * want) << d;
      // t as it was: the level's mean over its standard error.
      Q W = 0, Y = 0;
      for (const Row &r : kRows)
        if (std::string(r.d) == d) W += Q(r.w), Y += Q(r.w) * Q(r.y);
      const double t = (double)(Y / W) / se(0, false, d);
      EXPECT_NEAR(table_number(out, "Domain", level(d), "t"), t, 1e-12 * t) << d;
    }
  }
}

TEST_F(FarScales, DomainLevelFarBelowTheTotalWeight) {
  // Level p's weights 1 to 3 times 2^-540, level q's 1 to 3 times 2^540:
  // p's share of the weight total lies below 2^-1074.  Every method and
  // DOMAIN path keeps p's statistics: its means, standard errors, design
  // effects, geometric means, ratios and quantiles as they were, its totals
  // and sums of weights times 2^-540; without clusters its variances, from
  // the squares of its rows (2^-1080), are missing and named.
  struct FarRow {
    int st, psu;
    const char *d, *c;
    double w, y, x;
  };
  const FarRow rows[] = {{1, 1, "p", "a", 1, 3, 1.5},  {1, 1, "q", "b", 2, 6, 2},   {1, 2, "p", "b", 2, 4, 1.25},
                         {1, 2, "q", "a", 3, 2, 3.5},  {2, 3, "p", "a", 3, 5, 2.25}, {2, 3, "q", "b", 1, 7, 0.75},
                         {2, 4, "p", "b", 1, 1, 3.25}, {2, 4, "q", "a", 2, 5, 2.5}};
  const int K = 540;
  auto csv = [&](int k) {
    std::string out = "st,psu,d,c,w,y,x\n";
    for (const FarRow &r : rows)
      out += std::to_string(r.st) + "," + std::to_string(r.psu) + "," + r.d + "," + r.c + "," +
             csv_number(std::ldexp(r.w, std::string(r.d) == "p" ? -k : k)) + "," + csv_number(r.y) + "," +
             csv_number(r.x) + "\n";
    return out;
  };
  // Level p as it was, in exact arithmetic: W = 7, its total 27, the Taylor
  // variance of its mean from z = w (y - 27/7) / 7 summed per PSU.
  Q W = 0, Y = 0;
  for (const FarRow &r : rows)
    if (std::string(r.d) == "p") W += Q(r.w), Y += Q(r.w) * Q(r.y);
  orv_test::exact::UnitSums units;
  for (const FarRow &r : rows) {
    auto &u = units[r.st][r.psu];
    if (std::string(r.d) == "p") u.first += Q(r.w) * (Q(r.y) - Y / W) / W;
    u.second = u.first;
  }
  const double se = root(orv_test::exact::stratified_covariance(units));
  const Keys p = level("p"), q = level("q");
  const Keys pa = {{"d", "p"}, {"c", "a"}, {"VarName", "y"}}, pb = {{"d", "p"}, {"c", "b"}, {"VarName", "y"}};
  auto kept = [&](const Keys &k, bool se_shown) {
    std::vector<Cell> cells = {{"Domain", k, "Mean", 0}, {"Domain", k, "SumWgt", -K}};
    cells.push_back({"Domain", k, "StdErr", se_shown ? 0 : kMissing});
    return cells;
  };
  const std::string design = " strata st; cluster psu; weight w;";
  const Case cases[] = {
      {"Taylor", csv(K), csv(0), "mean sum sumwgt stderr var deff;" + design + " var y; domain d;", "",
       {{"Domain", p, "Mean", 0, (double)(Y / W)},
        {"Domain", p, "Sum", -K, (double)Y},
        {"Domain", p, "SumWgt", -K, (double)W},
        {"Domain", p, "StdErr", 0, se},
        {"Domain", p, "Var", 0},
        {"Domain", p, "DEFF", 0},
        {"Domain", q, "Mean", 0},
        {"Domain", q, "SumWgt", K},
        {"Domain", q, "StdErr", 0}}},
      {"Taylor, a crossing", csv(K), csv(0), "mean sumwgt stderr;" + design + " var y; domain d*c;", "",
       joined({kept(pa, true), kept(pb, true)})},
      {"Taylor without clusters", csv(K), csv(0), "mean sum stderr; strata st; weight w; var y; domain d;",
       "WARNING: In the levels of the domain d, statistics of y underflow the range of numbers and are shown as "
       "missing: the variance of the mean (its standard error and limits); the variance of the total (its standard "
       "deviation and limits).\n",
       {{"Domain", p, "Mean", 0}, {"Domain", p, "Sum", -K}, {"Domain", p, "StdErr", kMissing}}},
      {"jackknife", csv(K), csv(0), "varmethod=jk mean sumwgt stderr;" + design + " var y; domain d;", "",
       kept(p, true)},
      {"BRR", csv(K), csv(0), "varmethod=brr mean sumwgt stderr;" + design + " var y; domain d;", "", kept(p, true)},
      {"bootstrap", csv(K), csv(0), "varmethod=bootstrap(reps=20 seed=7) mean sumwgt stderr;" + design + " var y; domain d;",
       "", kept(p, true)},
      {"geometric means", csv(K), csv(0), "geomean gmstderr;" + design + " var y; domain d;", "",
       {{"DomainGeoMeans", p, "GeoMean", 0}, {"DomainGeoMeans", p, "GMStdErr", 0}}},
      {"a ratio", csv(K), csv(0), "ratio stderr;" + design + " var y x; ratio y / x; domain d;", "",
       {{"DomainRatio", level_ratio("p"), "Ratio", 0}, {"DomainRatio", level_ratio("p"), "StdErr", 0}}},
      {"a median", csv(K), csv(0), "median;" + design + " var y; domain d;", "",
       {{"DomainQuantiles", p, "Estimate", 0}}},
  };
  for (const Case &c : cases) check(c);
  // Post-strata c to totals 100 and 120: level p's post-stratified weights
  // are its weights times 100 or 120 over the post-stratum's weight, near
  // 2^-1080 at k = 540 (they printed a sum of weights 1.5E-323, a mean 3.33
  // for 3.6, no WARNING): missing and named with its totals, variances and
  // ratios; level q's right.  At k = 510 (near 2^-1020) level p's right.
  auto poststratified = [&](int k, const char *level) {
    std::map<std::string, Q> ps_weight;
    for (const FarRow &r : rows) ps_weight[r.c] += Q(std::ldexp(r.w, std::string(r.d) == "p" ? -k : k));
    Q Wd = 0, Yd = 0;
    for (const FarRow &r : rows)
      if (std::string(r.d) == level) {
        const Q w = Q(std::ldexp(r.w, std::string(r.d) == "p" ? -k : k)) *
                    Q(std::string(r.c) == "a" ? 100 : 120) / ps_weight[r.c];
        Wd += w, Yd += w * Q(r.y);
      }
    return std::vector<Q>{Wd, Yd};
  };
  const std::string ps = " domain d; poststrata c / posttotal=(100 120);";
  const std::string p_lost =
      "WARNING: In the levels of the domain d, statistics of y underflow the range of numbers and are shown as "
      "missing: the mean; the total; the variance of the mean (its standard error and limits); the variance of the "
      "total (its standard deviation and limits); the sum of the weights.\n";
  // (RATIO STDERR asks for no statistic of the totals' variances.)
  auto means_lost = [](const char *var) {
    return std::string("WARNING: In the levels of the domain d, statistics of ") + var +
           " underflow the range of numbers and are shown as missing: the mean; the total; the variance of the mean "
           "(its standard error and limits).\n";
  };
  const std::string ratio_lost =
      means_lost("y") + means_lost("x") +
      "WARNING: In the levels of the domain d, statistics of y / x underflow the range of numbers and are shown as "
      "missing: the ratio; the variance of the ratio (its standard error and limits).\n";
  for (int k : {510, 540}) {
    const bool lost = k == 540;
    std::vector<Cell> cells;
    for (const char *d : {"p", "q"}) {
      const std::vector<Q> e = poststratified(k, d);
      const bool gone = lost && std::string(d) == "p";
      cells.push_back({"Domain", level(d), "Mean", gone ? kMissing : 0, (double)(e[1] / e[0])});
      cells.push_back({"Domain", level(d), "SumWgt", gone ? kMissing : 0, (double)e[0]});
      cells.push_back({"Domain", level(d), "Sum", gone ? kMissing : 0, (double)e[1]});
    }
    if (lost) cells.push_back({"Domain", p, "StdErr", kMissing});
    for (const char *method : {"", "varmethod=jk "}) {
      check({"post-strata", csv(k), "", std::string(method) + "mean sum sumwgt stderr;" + design + " var y;" + ps,
             lost ? p_lost : "", cells});
      check({"post-strata without clusters", csv(k), "",
             std::string(method) + "mean sum sumwgt stderr; strata st; weight w; var y;" + ps, lost ? p_lost : "",
             cells});
    }
    if (lost)
      check({"post-strata, a ratio", csv(k), "", "ratio stderr;" + design + " var y x; ratio y / x;" + ps, ratio_lost,
             {{"DomainRatio", level_ratio("p"), "Ratio", kMissing},
              {"DomainRatio", level_ratio("p"), "StdErr", kMissing}}});
    // Level p's geometric mean and quantiles, formed from its rows'
    // post-stratified weights (at k = 540 they printed a geometric mean
    // e = 2.718 and a median 2.5, no WARNING): missing and named with the
    // rest; at k = 510 those of the weights' shares within the level, as at
    // k = 300 and exact.
    std::map<std::string, Q> ps_weight;
    for (const FarRow &r : rows) ps_weight[r.c] += Q(std::ldexp(r.w, std::string(r.d) == "p" ? -k : k));
    std::vector<std::pair<Q, Q>> yw;
    for (const FarRow &r : rows)
      if (std::string(r.d) == "p")
        yw.push_back({Q(r.y), Q(std::ldexp(r.w, -k)) * Q(std::string(r.c) == "a" ? 100 : 120) / ps_weight[r.c]});
    const orv_test::exact::WeightedDist dist(yw);
    double log_mean = 0;
    for (const auto &[y, w] : yw) log_mean += (double)(w / dist.W) * std::log((double)y);
    const std::string geo_lost =
        "WARNING: In the levels of the domain d, statistics of y underflow the range of numbers and are shown as "
        "missing: the mean; the total; the variance of the mean (its standard error and limits); the geometric "
        "mean (its standard error and limits); the quantiles (their standard errors and limits).\n";
    // Level p's geometric standard error and limits under Taylor, exact: z
    // = a (e (ln y - m) - L_c) / W with a the post-stratified weights, m the
    // level's mean logarithm and L_c its post-stratum's mean of e (ln y - m),
    // summed per PSU (or per row without clusters); the limits G e^(-+t s).
    // At k = 510 a post-stratum's L_c lies near 2^-1020, where the low parts
    // of its sums to twice the precision fall below the normal numbers: there
    // these keep their digits to the last few, not to the bit.
    auto exact_geo = [&](bool clusters) {
      std::map<std::string, Big> total;
      auto weight = [&](const FarRow &r) { return Big(std::ldexp(r.w, std::string(r.d) == "p" ? -k : k)); };
      for (const FarRow &r : rows) total[r.c] += weight(r);
      std::vector<Big> a, g;
      Big W = 0, m = 0;
      for (const FarRow &r : rows) {
        a.push_back(weight(r) * (std::string(r.c) == "a" ? 100 : 120) / total[r.c]);
        g.push_back(log(Big(r.y)));
        if (std::string(r.d) == "p") W += a.back(), m += a.back() * g.back();
      }
      m /= W;
      std::map<std::string, Big> share, L;
      for (size_t i = 0; i < std::size(rows); ++i) {
        share[rows[i].c] += a[i];
        if (std::string(rows[i].d) == "p") L[rows[i].c] += a[i] * (g[i] - m);
      }
      std::map<int, std::map<int, Big>> units;
      for (size_t i = 0; i < std::size(rows); ++i) {
        const Big e = std::string(rows[i].d) == "p" ? g[i] - m : Big(0);
        units[rows[i].st][clusters ? rows[i].psu : (int)i] += a[i] * (e - L[rows[i].c] / share[rows[i].c]) / W;
      }
      Big v = 0;
      int df = 0;
      for (const auto &[h, us] : units) {
        Big mean = 0, ss = 0;
        for (const auto &[u, z] : us) mean += z;
        mean /= (int)us.size();
        for (const auto &[u, z] : us) ss += (z - mean) * (z - mean);
        v += ss * (int)us.size() / ((int)us.size() - 1);
        df += (int)us.size() - 1;
      }
      const Big G = exp(m), se = sqrt(v), t = boost::math::quantile(boost::math::students_t(df), 0.975);
      return std::map<std::string, double>{{"GMStdErr", (double)(G * se)},
                                           {"LowerCLGM", (double)(G * exp(-t * se))},
                                           {"UpperCLGM", (double)(G * exp(t * se))}};
    };
    for (const char *method : {"", "varmethod=jk "})
      for (const std::string &clusters : {std::string(" cluster psu;"), std::string()}) {
        std::vector<Cell> geo;
        const std::map<std::string, double> taylor = exact_geo(!clusters.empty());
        for (const char *col : {"GeoMean", "GMStdErr", "LowerCLGM", "UpperCLGM"}) {
          const bool shown = std::string(col) != "GeoMean" && !*method && !lost;
          geo.push_back({"DomainGeoMeans", p, col, lost ? kMissing : 0,
                         std::string(col) == "GeoMean" ? std::exp(log_mean) : shown ? taylor.at(col) : NAN,
                         shown ? 2e-15 : 0});
        }
        for (const char *pct : {"25", "50", "75"}) {
          Keys keys = p;
          keys.push_back({"Percentile", pct});
          const Q t = Q(std::stoi(pct)) / 100 * dist.W;
          geo.push_back({"DomainQuantiles", keys, "Estimate", lost ? kMissing : 0, (double)dist.inverse(t)});
          // (Under Taylor Woodruff's limits of level p leave 0 to 1.)
          if (*method)
            for (const char *col : {"StdErr", "LowerCL", "UpperCL"})
              geo.push_back({"DomainQuantiles", keys, col, lost ? kMissing : 0});
        }
        geo.push_back({"DomainGeoMeans", q, "GeoMean", 0});
        check({"post-strata, geometric means and quantiles", csv(k), csv(300),
               std::string(method) + "geomean gmstderr gmclm quartiles; strata st;" + clusters + " weight w; var y;" + ps,
               lost ? geo_lost : "", geo});
      }
  }
}

// A method of the ratio tables: its name, PROC options and design statements.
struct Method {
  const char *name, *option, *design;
  bool replicates;
};

TEST_F(FarScales, RatioVariancePastTheLargestNumber) {
  // y times 2^700, x as it is: the ratio and its standard error times
  // 2^700, its variance (2^1400 times) missing and named, on every method,
  // the whole sample's and the DOMAIN levels'.
  const int k = 700;
  const std::string whole =
      "WARNING: Statistics of y / x overflow the range of numbers and are shown as missing: the variance of the ratio.\n";
  const std::string levels =
      "WARNING: In the levels of the domain d, statistics of y / x overflow the range of numbers and are shown as "
      "missing: the variance of the ratio.\n";
  // (The mean of y, asked for with it: its variance past the largest number too.)
  const std::string mean = "WARNING: Statistics of y overflow the range of numbers and are shown as missing: the variance of the mean.\n";
  const std::string level_mean =
      "WARNING: In the levels of the domain d, statistics of y overflow the range of numbers and are shown as missing: "
      "the variance of the mean.\n";
  std::vector<Q> y;
  for (const Row &r : kRows) y.push_back(Q(r.y));
  const double se = root(taylor_ratio_variance_clusters(y));
  const Method methods[] = {{"Taylor", "", " strata st; cluster psu;", false},
                            {"Taylor without clusters", "", " strata st;", false},
                            {"jackknife", " varmethod=jk", " strata st; cluster psu;", true},
                            {"BRR", " varmethod=brr", " strata st; cluster psu;", true},
                            {"bootstrap", " varmethod=bootstrap(reps=20 seed=7)", " strata st; cluster psu;", true}};
  for (const Method &m : methods) {
    const std::string base = std::string("ratio stderr var t clm") + m.option + ";" + m.design + " weight w; var y x;";
    std::vector<Cell> whole_cells = ratio_cells("Ratio", kRatio, k, false);
    if (std::string(m.name) == "Taylor") whole_cells.push_back({"Ratio", kRatio, "StdErr", k, se});
    const Case whole_case = {m.name, values_csv(k), values_csv(0), base + " ratio y / x;", mean + whole, whole_cells};
    check(whole_case);
    // The replication methods report the levels' variances of the mean
    // after those of the ratios.
    const std::string domain_warnings =
        m.replicates ? mean + whole + levels + level_mean : mean + whole + level_mean + levels;
    const Case domain_case = {m.name, values_csv(k), values_csv(0), base + " ratio y / x; domain d;", domain_warnings,
                              joined({ratio_cells("DomainRatio", level_ratio("p"), k, false),
                                      ratio_cells("DomainRatio", level_ratio("r"), k, false)})};
    check(domain_case);
  }

  // y spanning 1e-200 to 1e200: the ratio's variance (about 1e398) past
  // the largest number, named; its standard error to 1e-12 of the exact
  // one.
  const double spread[] = {1e-200, 3e-150, 5e100, 2e200, 7e-100, 1e150, 4e-180, 6e190, 2e-120, 8e170, 1e-10, 3e199};
  std::string csv = "st,psu,w,y,x\n";
  std::vector<Q> wide;
  for (size_t i = 0; i < std::size(kRows); ++i) {
    const Row &r = kRows[i];
    csv += std::to_string(r.st) + "," + std::to_string(r.psu) + "," + csv_number(r.w) + "," + csv_number(spread[i]) + "," +
           csv_number(r.x) + "\n";
    wide.push_back(Q(spread[i]));
  }
  const Case spanning = {"y from 1e-200 to 1e200", csv, "",
                         "ratio stderr var; strata st; cluster psu; weight w; var y x; ratio y / x;",
                         "WARNING: Statistics of y overflow the range of numbers and are shown as missing: the variance "
                         "of the mean.\n" + whole,
                         {{"Ratio", kRatio, "StdErr", 0, root(taylor_ratio_variance_clusters(wide))},
                          {"Ratio", kRatio, "Var", kMissing}}};
  check(spanning);
}

TEST_F(FarScales, RatiosWhoseQuotientLeavesTheRange) {
  // y times 2^600 and x times 2^-600: their totals are numbers, but y / x
  // lies near 2^1200 and x / y near 2^-1200.  Each ratio, its standard
  // error, variance and limits are missing and named (past the largest
  // number, below the normal numbers: never an infinity or 0), and t and p
  // are those of the data as they were, on every method, for the whole
  // sample and within DOMAIN levels.  (They printed an infinity and 0, their
  // standard errors missing unnamed, or 0.)
  const int K = 600;
  // The rows with y times 2^ky and x times 2^kx, and four replicate weights
  // (each PSU left out of one, its stratum's others weighted twice).
  auto csv_of = [](const std::vector<Row> &rows, int ky, int kx) {
    std::string csv = "st,psu,w,y,x,d,rw1,rw2,rw3,rw4\n";
    for (const Row &r : rows) {
      csv += std::to_string(r.st) + "," + std::to_string(r.psu) + "," + csv_number(r.w) + "," +
             csv_number(std::ldexp(r.y, ky)) + "," + csv_number(std::ldexp(r.x, kx)) + "," + r.d;
      for (int j = 1; j <= 4; ++j)
        csv += "," + csv_number(r.psu == j ? 0 : (r.st == 1) == (j <= 2) ? 2 * r.w : r.w);
      csv += "\n";
    }
    return csv;
  };
  const std::vector<Row> rows(std::begin(kRows), std::end(kRows));
  const Keys yx = {{"NumeratorName", "y"}, {"DenominatorName", "x"}};
  const Keys xy = {{"NumeratorName", "x"}, {"DenominatorName", "y"}};
  auto at_level = [](const Keys &k, const char *d) {
    Keys l = {{"d", d}};
    l.insert(l.end(), k.begin(), k.end());
    return l;
  };
  // A pair's cells: the ratio as it was times 2^ratio (kMissing: missing),
  // its standard error, variance and limits missing, t and p as they were.
  auto pair_cells = [](const std::string &table, const Keys &keys, int ratio) {
    std::vector<Cell> cells = {{table, keys, "Ratio", ratio}, {table, keys, "t", 0}, {table, keys, "Probt", 0}};
    for (const char *col : {"StdErr", "Var", "LowerCL", "UpperCL"}) cells.push_back({table, keys, col, kMissing});
    return cells;
  };
  auto warning = [](bool levels, const std::string &what, const char *way, const std::string &list) {
    return std::string(levels ? "WARNING: In the levels of the domain d, statistics of " : "WARNING: Statistics of ") +
           what + " " + way + " the range of numbers and are shown as missing: " + list + ".\n";
  };
  const std::string ratio_lost = "the ratio; the variance of the ratio (its standard error and limits)",
                    var_lost = "the variance of the ratio (its standard error and limits)",
                    mean_var = "the variance of the mean";
  // (The means' variances lie outside the range too.)
  auto warnings = [&](bool levels, const char *y_way, const char *x_way, const std::string &yx_list,
                      const std::string &xy_list, bool ratios_first) {
    const std::string means = warning(levels, "y", y_way, mean_var) + warning(levels, "x", x_way, mean_var);
    const std::string ratios =
        warning(levels, "y / x", y_way, yx_list) + warning(levels, "x / y", x_way, xy_list);
    return ratios_first ? ratios + means : means + ratios;
  };
  // The exact t of y / x of the data as they were under Taylor with
  // clusters.
  Q Y = 0, X = 0;
  std::vector<Q> y;
  for (const Row &r : kRows) Y += Q(r.w) * Q(r.y), X += Q(r.w) * Q(r.x), y.push_back(Q(r.y));
  const double t_exact = (double)(Big(Y / X) / sqrt(Big(taylor_ratio_variance_clusters(y))));
  const Method methods[] = {{"Taylor", "", " strata st; cluster psu;", false},
                            {"Taylor without clusters", "", " strata st;", false},
                            {"jackknife", " varmethod=jk", " strata st; cluster psu;", true},
                            {"jackknife without clusters", " varmethod=jk", " strata st;", true},
                            {"BRR", " varmethod=brr", " strata st; cluster psu;", true},
                            {"Fay", " varmethod=brr(fay=0.3)", " strata st; cluster psu;", true},
                            {"bootstrap", " varmethod=bootstrap(reps=20 seed=7)", " strata st; cluster psu;", true},
                            {"bootstrap without clusters", " varmethod=bootstrap(reps=20 seed=7)", " strata st;", true},
                            {"replicate weights", "", " repweights rw1-rw4;", true}};
  for (const Method &m : methods) {
    const std::string base =
        std::string(m.option) + " ratio stderr var t clm;" + m.design + " weight w; var y x; ratio y x / x y;";
    const std::string whole = warnings(false, "overflow", "underflow", ratio_lost, ratio_lost, false);
    std::vector<Cell> cells = joined({pair_cells("Ratio", yx, kMissing), pair_cells("Ratio", xy, kMissing)});
    if (std::string(m.name) == "Taylor") cells.push_back({"Ratio", yx, "t", 0, t_exact});
    check({m.name, csv_of(rows, K, -K), csv_of(rows, 0, 0), base, whole, cells});
    std::vector<Cell> levels;
    for (const char *d : {"p", "q", "r"})
      for (const Keys &k : {yx, xy}) {
        const auto c = pair_cells("DomainRatio", at_level(k, d), kMissing);
        levels.insert(levels.end(), c.begin(), c.end());
      }
    check({m.name, csv_of(rows, K, -K), csv_of(rows, 0, 0), base + " domain d;",
           whole + warnings(true, "overflow", "underflow", ratio_lost, ratio_lost, m.replicates), levels});
  }

  // A quotient below the normal numbers that the number shown is exactly:
  // 3/4 (sums of weights 64) times 2^-1060 is shown; its standard error,
  // below the normal numbers, is missing and named; x / y, 4/3 times 2^1060,
  // is missing and named.
  const std::vector<Row> quarters = {{1, 1, 16, 1, 2, "", "p", ""},
                                     {1, 2, 16, 2, 1, "", "p", ""},
                                     {2, 3, 16, 3, 3, "", "p", ""},
                                     {2, 4, 16, 0, 2, "", "p", ""}};
  const int k = 530;
  for (const Method &m : {methods[0], methods[2]}) {
    const std::string base =
        std::string(m.option) + " ratio stderr var t clm;" + m.design + " weight w; var y x; ratio y x / x y;";
    std::vector<Cell> cells = joined({pair_cells("Ratio", yx, -2 * k), pair_cells("Ratio", xy, kMissing)});
    cells.push_back({"Ratio", yx, "Ratio", -2 * k, 0.75});
    check({m.name, csv_of(quarters, -k, k), csv_of(quarters, 0, 0), base,
           warnings(false, "underflow", "overflow", var_lost, ratio_lost, false), cells});
  }
}

TEST_F(FarScales, ValuesAndWeightsSpreadApart) {
  // Level p's values times 2^K and weights times 2^-K, level q's the other
  // way: every product w y is what it was (the total 69), while the weights
  // span 2^-K to 2^K.  The whole sample's total, mean and their variances
  // on every method are those of exact arithmetic (with the replicates' the
  // totals' are those of the rows as they were), or missing and named where
  // they lie below the range.  (From K = 500 the variances printed 0; from
  // K = 540 the total 30, the rows of small weights dropped, with a WARNING
  // that the mean overflowed.)
  struct Spread {
    int st, psu;
    double w, y;
    bool p;
  };
  const Spread rows[] = {{1, 1, 1, 5, true}, {1, 1, 2, 3, false}, {1, 2, 3, 4, true}, {1, 2, 1, 6, false},
                         {2, 3, 2, 7, true}, {2, 3, 3, 2, false}, {2, 4, 1, 8, true}, {2, 4, 2, 6, false}};
  auto w_of = [](const Spread &r, int K) { return std::ldexp(r.w, r.p ? -K : K); };
  auto y_of = [](const Spread &r, int K) { return std::ldexp(r.y, r.p ? K : -K); };
  // (With `grouped` each stratum's rows of level p first: two rows of small
  // weights summed together.)
  auto csv_of = [&](int K, bool grouped = false) {
    std::string csv = "st,psu,w,y,d,rw1,rw2,rw3,rw4\n";
    for (int st = 1; st <= 2; ++st)
      for (int pass = 0; pass < (grouped ? 2 : 1); ++pass)
        for (const Spread &r : rows) {
          if (r.st != st || (grouped && r.p != (pass == 0))) continue;
          const double w = w_of(r, K);
          csv += std::to_string(r.st) + "," + std::to_string(r.psu) + "," + csv_number(w) + "," +
                 csv_number(y_of(r, K)) + "," + (r.p ? "p" : "q");
          for (int j = 1; j <= 4; ++j) csv += "," + csv_number(r.psu == j ? 0 : (r.st == 1) == (j <= 2) ? 2 * w : w);
          csv += "\n";
        }
    return csv;
  };
  // The exact mean, total and the variances of both: Taylor's from the units'
  // linearized values, the jackknife's from its replicates (a unit left out,
  // its stratum's others weighted n / (n - 1)); a unit is a PSU, or a row.
  struct Exact {
    Q mean, total, var, var_total;
  };
  // (Taylor's of DOMAIN level p or q with `level` 1 or 2.)
  auto exact = [&](int K, bool clusters, bool jackknife, int level = 0) {
    auto in = [&](const Spread &r) { return level == 0 || r.p == (level == 1); };
    Q W = 0, T = 0;
    for (const Spread &r : rows)
      if (in(r)) W += Q(w_of(r, K)), T += Q(w_of(r, K)) * Q(y_of(r, K));
    Exact e{T / W, T, 0, 0};
    auto unit = [&](int i) { return clusters ? (long)rows[i].psu : (long)i; };
    if (!jackknife) {
      orv_test::exact::UnitSums mean, total;
      for (int i = 0; i < (int)std::size(rows); ++i) {
        const Q w = in(rows[i]) ? Q(w_of(rows[i], K)) : Q(0), y = Q(y_of(rows[i], K));
        auto &m = mean[rows[i].st][unit(i)];
        auto &t = total[rows[i].st][unit(i)];
        m.first += w * (y - e.mean) / W, m.second = m.first;
        t.first += w * y, t.second = t.first;
      }
      e.var = orv_test::exact::stratified_covariance(mean);
      e.var_total = orv_test::exact::stratified_covariance(total);
      return e;
    }
    std::map<int, std::set<long>> units;
    for (int i = 0; i < (int)std::size(rows); ++i) units[rows[i].st].insert(unit(i));
    for (const auto &[h, us] : units)
      for (long u : us) {
        const Q n = (long)us.size();
        Q Wr = 0, Tr = 0;
        for (int i = 0; i < (int)std::size(rows); ++i) {
          const Q f = rows[i].st != h ? Q(1) : unit(i) == u ? Q(0) : n / (n - 1);
          Wr += f * Q(w_of(rows[i], K)), Tr += f * Q(w_of(rows[i], K)) * Q(y_of(rows[i], K));
        }
        e.var += (n - 1) / n * (Tr / Wr - e.mean) * (Tr / Wr - e.mean);
        e.var_total += (n - 1) / n * (Tr - T) * (Tr - T);
      }
    return e;
  };
  struct ExactMethod {
    const char *name, *option, *design;
    bool clusters, jackknife;
  } const exact_methods[] = {{"Taylor", "", " strata st; cluster psu;", true, false},
                             {"Taylor without clusters", "", " strata st;", false, false},
                             {"jackknife", " varmethod=jk", " strata st; cluster psu;", true, true},
                             {"jackknife without clusters", " varmethod=jk", " strata st;", false, true}};
  for (int K : {500, 540}) {
    // At 2^540 the variance of the mean (near 2^-1080) lies below the
    // normal numbers: missing and named, its standard error shown.
    const bool var_lost = K == 540;
    for (const ExactMethod &m : exact_methods) {
      const Exact e = exact(K, m.clusters, m.jackknife);
      std::vector<Cell> cells = {{"Statistics", kY, "Mean", 0, (double)e.mean},
                                 {"Statistics", kY, "StdErr", 0, root(e.var)},
                                 {"Statistics", kY, "Sum", 0, (double)e.total},
                                 {"Statistics", kY, "StdDev", 0, root(e.var_total)},
                                 {"Statistics", kY, "VarSum", 0, (double)e.var_total}};
      cells.push_back({"Statistics", kY, "Var", var_lost ? kMissing : 0, (double)e.var});
      const std::string statements =
          std::string(m.option) + " mean stderr var sum std varsum;" + m.design + " weight w; var y;";
      const std::string lost =
          "WARNING: Statistics of y underflow the range of numbers and are shown as missing: the variance of the "
          "mean.\n";
      check({m.name, csv_of(K), "", statements, var_lost ? lost : "", cells});
    }
    // The other replication methods: the totals and their variances of the
    // rows as they were (each replicate's products w y are theirs), to the
    // rounding of their sums.
    const std::pair<const char *, const char *> others[] = {
        {" varmethod=brr", " strata st; cluster psu;"},
        {" varmethod=brr(fay=0.3)", " strata st; cluster psu;"},
        {" varmethod=bootstrap(reps=20 seed=7)", " strata st; cluster psu;"},
        {" varmethod=bootstrap(reps=20 seed=7)", " strata st;"},
        {"", " repweights rw1-rw4;"}};
    for (const auto &[option, design] : others) {
      const std::string statements = std::string(option) + " sum std varsum;" + design + " weight w; var y;";
      write("b", csv_of(0));
      const ProgramOutput base = run("proc orvantis data=b " + statements + " run;");
      ASSERT_EQ(base.return_code(), 0) << base.log;
      std::vector<Cell> cells = {{"Statistics", kY, "Sum", 0, 69.0}};
      for (const char *col : {"StdDev", "VarSum"})
        cells.push_back({"Statistics", kY, col, 0, table_number(base, "Statistics", kY, col)});
      check({option, csv_of(K), "", statements, "", cells});
    }
  }
  // Taylor without clusters, two rows of small weights summed together
  // (grouped), or a DOMAIN level of them: at K = 540 the co-moments of their
  // weights lose their digits beside the large weights' (the standard
  // deviation printed 10.21 for 9.71, level p's standard error 2.586E162
  // for 2.825E162): missing and named; at K = 500 right.
  const std::string design = " strata st; weight w; var y;", stats = "mean stderr var sum std varsum;";
  const std::string whole_lost =
      "WARNING: Statistics of y underflow the range of numbers and are shown as missing: the variance of the mean "
      "(its standard error and limits); the variance of the total (its standard deviation and limits).\n";
  for (int K : {500, 540}) {
    const bool lost = K == 540;
    auto cells_of = [&](const std::string &table, const Keys &keys, int level, bool var_shown, bool kept) {
      const Exact e = exact(K, false, false, level);
      std::vector<Cell> cells = {{table, keys, "Mean", 0, (double)e.mean}, {table, keys, "Sum", 0, (double)e.total}};
      for (const auto &[col, x] : {std::pair<const char *, Q>{"StdErr", e.var}, {"StdDev", e.var_total}})
        cells.push_back({table, keys, col, kept ? 0 : kMissing, root(x)});
      cells.push_back({table, keys, "VarSum", kept ? 0 : kMissing, (double)e.var_total});
      cells.push_back({table, keys, "Var", kept && var_shown ? 0 : kMissing, (double)e.var});
      return cells;
    };
    check({"grouped rows of small weights", csv_of(K, true), "", stats + design,
           lost ? whole_lost : "", cells_of("Statistics", kY, 0, true, !lost)});
    const Keys p = {{"d", "p"}, {"VarName", "y"}}, q = {{"d", "q"}, {"VarName", "y"}};
    // (Level q's variance of the mean lies below the normal numbers, named
    // once with level p's; with the DOMAIN statement the whole sample's
    // variances are named too.)
    const std::string levels_lost =
        "WARNING: In the levels of the domain d, statistics of y underflow the range of numbers and are shown as "
        "missing: the variance of the mean (its standard error and limits); the variance of the total (its standard "
        "deviation and limits).\n";
    check({"a level of small weights", csv_of(K), "", stats + design + " domain d;",
           lost ? whole_lost + levels_lost : "",
           joined({cells_of("Domain", p, 1, !lost, !lost), cells_of("Domain", q, 2, !lost, true)})});
  }
}

}  // namespace

TEST_F(FarScales, KeptRowFarAboveTheLevelsBelow) {
  // Under MISSING a row whose STRATA value is missing is kept, its stratum a
  // level of its own, and its 1e300 takes the engine's sums of the other
  // rows down to about 2^-490 (without clusters the variances come from
  // them).  Levels whose rows spread as ordinary values keep the digits of
  // their sums of squares there, and their standard errors are exact (they
  // were missing, named as underflowing); a level whose values lie within
  // 1e-10 of each other has squares below the normal numbers at that
  // scale, and its standard error is missing and named.
  struct KeptRow {
    int st;  // 0: missing
    double w, y;
    const char *d;
  };
  auto rows_of = [](bool close) {
    const double q[] = {5, 7.5, 4, 9, 5.5}, near[] = {5, 5.0000000001, 4.9999999999, 5.0000000002, 5};
    const double *y = close ? near : q;
    return std::vector<KeptRow>{{1, 1, y[0], "q"}, {1, 2, y[1], "q"}, {1, 1, y[2], "q"},  {2, 1, y[3], "q"},
                                {2, 3, y[4], "q"}, {1, 1, 20, "r"},   {1, 2, 42, "r"},    {2, 1, 7, "r"},
                                {2, 1, 28, "r"},   {0, 1, 1e300, "p"}, {1, 1, 3, "p"}};
  };
  // The level's Taylor variance of the mean, each row a unit of its
  // stratum (the missing one a stratum too): z = w (y - ybar) / W.
  auto se = [](const std::vector<KeptRow> &rows, const char *d) {
    Q W = 0, Y = 0;
    for (const KeptRow &r : rows)
      if (std::string(r.d) == d) W += Q(r.w), Y += Q(r.w) * Q(r.y);
    orv_test::exact::UnitSums units;
    long i = 0;
    for (const KeptRow &r : rows) {
      const Q z = std::string(r.d) == d ? Q(r.w) * (Q(r.y) - Y / W) / W : Q(0);
      units[r.st][i++] = {z, z};
    }
    return root(orv_test::exact::stratified_covariance(units));
  };
  for (bool close : {false, true}) {
    const std::vector<KeptRow> rows = rows_of(close);
    std::string csv = "st,w,y,d\n";
    for (const KeptRow &r : rows)
      csv += (r.st ? std::to_string(r.st) : std::string()) + "," + csv_number(r.w) + "," + csv_number(r.y) + "," +
             r.d + "\n";
    Case c{close ? "q's values within 1e-10" : "q's values spread", csv, "", "missing mean stderr; strata st; weight w; var y; domain d;",
           close ? "WARNING: In the levels of the domain d, statistics of y underflow the range of numbers and are shown as "
                   "missing: the variance of the mean (its standard error and limits).\n"
                 : "",
           {}};
    for (const char *d : {"p", "q", "r"})
      c.cells.push_back({"Domain", level(d), "StdErr", close && std::string(d) == "q" ? kMissing : 0, se(rows, d)});
    check(c);
  }
}
