// Quantiles where the cumulative weight of a value equals p W in exact
// rational arithmetic, while the running sums in floating point meet it
// only to their rounding: the quantile is that value, on every path (the
// summary engine's order columns in memory and in utility files, the
// observation store under NOMCAR, a DOMAIN level from the order values and
// from the store, with and without CLUSTER, the jackknife's replicate
// quantiles and its replicate distribution functions), in every row order
// and with values and weights scaled by powers of 2; the standard errors and
// limits are those of exact arithmetic.
//
// Three ties:
//  - the example data (apistrat, api99, strata by school type with their
//    population totals): the weight at 460 is a tenth of the whole, while
//    0.1 W in floating point lies a hair below the running sum there;
//  - fourteen rows whose upper seven weights are the lower seven's in
//    another order: the median meets the seventh value exactly, while the
//    weights' running sums round;
//  - 25 rows of weight 1: 0.28 W and 0.56 W are 7 and 14 exactly, while
//    0.28 times 25 in floating point lies a hair above 7.
// (The order columns' search interpolated from the rounded target: api99's
// 10th percentile was 459.9999999999999, whose distribution value left out
// 460, so that its standard error was 15.98 where the store's was 16.18;
// the 28th percentile of 1 .. 25 was 7.000000000000001.)
#include <gtest/gtest.h>

#include <boost/math/distributions/students_t.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "setup/setup.h"
#include "support/exact.h"
#include "support/exact_quantile.h"
#include "support/program_output.h"
#include "support/program_test.h"
#include "support/test_host.h"

namespace {

using orv_test::column;
using orv_test::csv_number;
using orv_test::number;
using orv_test::ProgramOutput;
using orv_test::exact::Q;
using orv_test::exact::WeightedDist;
using qum::data::JsonValue;

struct Row {
  std::string st;
  int psu = 0;
  double w = 1, y = 0;
};

// A fraction as the program reads it and as exact arithmetic takes it.
struct Fraction {
  const char *text;
  Q exact;
  double value;  // the number the exact quantile is
};

struct Case {
  const char *name;
  std::vector<Row> rows;
  std::map<std::string, double> totals;  // population size per stratum (empty: none)
  std::vector<Fraction> fractions;
};

// The fields of a CSV line (quoted fields may hold commas).
std::vector<std::string> csv_fields(const std::string &line) {
  std::vector<std::string> f(1);
  bool quoted = false;
  for (char ch : line) {
    if (ch == '"')
      quoted = !quoted;
    else if (ch == ',' && !quoted)
      f.emplace_back();
    else if (ch != '\r')
      f.back() += ch;
  }
  return f;
}

std::vector<Row> apistrat_rows() {
  std::ifstream in(orv_test::data_dir() + "/apistrat.csv");
  std::string line;
  std::getline(in, line);
  const std::vector<std::string> head = csv_fields(line);
  auto at = [&](const char *name) { return (size_t)(std::find(head.begin(), head.end(), name) - head.begin()); };
  const size_t st = at("stype"), w = at("pw"), y = at("api99");
  std::vector<Row> rows;
  while (std::getline(in, line)) {
    const std::vector<std::string> f = csv_fields(line);
    rows.push_back(Row{f.at(st), (int)rows.size() + 1, std::stod(f.at(w)), std::stod(f.at(y))});
  }
  return rows;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back(Case{"apistrat api99 at 0.1", apistrat_rows(), {{"E", 4421}, {"H", 755}, {"M", 1018}},
                     {{"0.1", Q(1) / 10, 460}}});
  {
    Case c{"binary weights, median", {}, {}, {{"0.5", Q(1) / 2, 7}}};
    const double lower[] = {1.1, 2.3, 0.001, 0.1, 3.7, 0.7, 0.1}, upper[] = {3.7, 0.1, 0.7, 0.1, 0.001, 1.1, 2.3};
    for (int i = 0; i < 14; ++i)
      c.rows.push_back(Row{i % 2 ? "B" : "A", 1 + i / 2 % 4 + (i % 2) * 4, i < 7 ? lower[i] : upper[i - 7], i + 1.0});
    out.push_back(c);
  }
  {
    Case c{"weights of 1 at 0.28 and 0.56", {}, {}, {{"0.28", Q(28) / 100, 7}, {"0.56", Q(56) / 100, 14}}};
    for (int i = 0; i < 25; ++i) c.rows.push_back(Row{i % 2 ? "B" : "A", 1 + i / 2 % 5 + (i % 2) * 5, 1, i + 1.0});
    out.push_back(c);
  }
  return out;
}

// ---- The definition in exact arithmetic ----

struct Expected {
  double estimate = NAN, se = NAN, lower = NAN, upper = NAN;
};

WeightedDist dist_of(const std::vector<Row> &rows, const std::vector<Q> &w) {
  std::vector<std::pair<Q, Q>> v;
  for (size_t i = 0; i < rows.size(); ++i) v.push_back({Q(rows[i].y), w[i]});
  return WeightedDist(std::move(v));
}

std::vector<Q> weights_of(const std::vector<Row> &rows) {
  std::vector<Q> w;
  for (const Row &r : rows) w.push_back(Q(r.w));
  return w;
}

// A unit of the design: a PSU within its stratum, or a row.
long unit_of(const std::vector<Row> &rows, size_t i, bool cluster) { return cluster ? rows[i].psu : (long)i; }

// Units less strata.
double df_of(const std::vector<Row> &rows, bool cluster) {
  std::set<std::pair<std::string, long>> units;
  std::set<std::string> strata;
  for (size_t i = 0; i < rows.size(); ++i) {
    units.insert({rows[i].st, unit_of(rows, i, cluster)});
    strata.insert(rows[i].st);
  }
  return (double)units.size() - (double)strata.size();
}

double t_quantile(double df) { return boost::math::quantile(boost::math::students_t(df), 0.975); }

// Taylor: the variance of F(Yp) from the units' sums of w (I(y <= Yp) - F) / W,
// per stratum (1 - n/N) n/(n-1) times their sum of squares about their mean;
// Woodruff's standard error and limits.
Expected taylor(const Case &c, const Fraction &p, bool cluster) {
  const WeightedDist d = dist_of(c.rows, weights_of(c.rows));
  const Q yp = d.inverse(p.exact * d.W), F = d.cdf(yp);
  std::map<std::string, std::map<long, Q>> units;
  for (size_t i = 0; i < c.rows.size(); ++i) {
    const Row &r = c.rows[i];
    units[r.st][unit_of(c.rows, i, cluster)] += Q(r.w) * ((Q(r.y) <= yp ? Q(1) : Q(0)) - F) / d.W;
  }
  Q var = 0;
  for (const auto &[h, us] : units) {
    const Q n = (long)us.size();
    if (n < 2) continue;
    Q mean = 0, ss = 0;
    for (const auto &[u, z] : us) mean += z;
    mean /= n;
    for (const auto &[u, z] : us) ss += (z - mean) * (z - mean);
    const auto N = c.totals.find(h);
    const Q f = N == c.totals.end() ? Q(0) : n / Q(N->second);
    var += (1 - f) * n / (n - 1) * ss;
  }
  const auto wd = orv_test::exact::woodruff(d, yp, F, orv_test::exact::root(var), t_quantile(df_of(c.rows, cluster)));
  return Expected{(double)yp, wd.se, wd.lower, wd.upper};
}

// The delete-one-unit jackknife: replicate r leaves out unit r of stratum h
// and weighs the stratum's other rows n/(n-1); its coefficient is (n-1)/n.
// NAIVEQVAR spreads the replicate quantiles about the full sample's; FULLER2
// the replicate distribution functions at the full-sample quantile about its
// F, inverted as Woodruff's limits are.
Expected jackknife(const Case &c, const Fraction &p, bool fuller2) {
  const std::vector<Q> w = weights_of(c.rows);
  const WeightedDist d = dist_of(c.rows, w);
  const Q yp = d.inverse(p.exact * d.W), F = d.cdf(yp);
  std::map<std::string, std::set<size_t>> strata;
  for (size_t i = 0; i < c.rows.size(); ++i) strata[c.rows[i].st].insert(i);
  Q var = 0;
  for (const auto &[h, rows] : strata) {
    const Q n = (long)rows.size();
    for (size_t out : rows) {
      std::vector<Q> wr = w;
      for (size_t i : rows) wr[i] = i == out ? Q(0) : w[i] * n / (n - 1);
      const WeightedDist dr = dist_of(c.rows, wr);
      const Q dev = fuller2 ? dr.cdf(yp) - F : dr.inverse(p.exact * dr.W) - yp;
      var += (n - 1) / n * dev * dev;
    }
  }
  const double t = t_quantile(df_of(c.rows, false)), se = orv_test::exact::root(var);
  if (fuller2) {
    const auto wd = orv_test::exact::woodruff(d, yp, F, se, t);
    return Expected{(double)yp, wd.se, wd.lower, wd.upper};
  }
  return Expected{(double)yp, se, (double)yp - t * se, (double)yp + t * se};
}

// ---- The paths ----

struct Path {
  const char *name;
  const char *options;     // system options before the step
  const char *proc;        // options of the PROC statement
  const char *statements;  // besides STRATA, WEIGHT and VAR
  const char *table;       // Quantiles, or DomainQuantiles (level 1 of `one`)
  enum { kTaylor, kTaylorClusters, kNaive, kFuller2 } variance;
};

const Path kPaths[] = {
    {"order columns in memory", "memsize=536870912", "", "", "Quantiles", Path::kTaylor},
    {"order columns in utility files", "memsize=1", "", "", "Quantiles", Path::kTaylor},
    {"the store (NOMCAR)", "memsize=536870912", "nomcar", "", "Quantiles", Path::kTaylor},
    {"DOMAIN level from the order values", "memsize=536870912", "", "domain one;", "DomainQuantiles", Path::kTaylor},
    {"DOMAIN level from the store", "memsize=1", "", "domain one;", "DomainQuantiles", Path::kTaylor},
    {"DOMAIN level with clusters, order values", "memsize=536870912", "", "cluster psu; domain one;",
     "DomainQuantiles", Path::kTaylorClusters},
    {"DOMAIN level with clusters, store", "memsize=1", "", "cluster psu; domain one;", "DomainQuantiles",
     Path::kTaylorClusters},
    {"whole sample with clusters", "memsize=536870912", "", "cluster psu;", "Quantiles", Path::kTaylorClusters},
    {"jackknife NAIVEQVAR in memory", "memsize=536870912", "varmethod=jk(naiveqvar)", "", "Quantiles", Path::kNaive},
    {"jackknife NAIVEQVAR past MEMSIZE", "memsize=1", "varmethod=jk(naiveqvar)", "", "Quantiles", Path::kNaive},
    {"jackknife FULLER2 in memory", "memsize=536870912", "varmethod=jk(fuller2)", "", "Quantiles", Path::kFuller2},
    {"jackknife FULLER2 past MEMSIZE", "memsize=1", "varmethod=jk(fuller2)", "", "Quantiles", Path::kFuller2},
};

std::string program(const Case &c) {
  std::string fractions;
  for (const Fraction &f : c.fractions) fractions += std::string(" ") + f.text;
  std::string p;
  // The replication methods take no population totals.
  for (const Path &path : kPaths)
    p += std::string("options ") + path.options + ";\nproc orvantis data=d" +
         (c.totals.empty() || path.variance >= Path::kNaive ? "" : " total=tot") +
         " quantile=(" + fractions + ") " + path.proc + "; strata st; weight w; var y; " + path.statements +
         " run;\n";
  return p + "options memsize=536870912;\n";
}

// Rows in another order, their values times 2^ky and weights times 2^kw.
std::vector<Row> arranged(const std::vector<Row> &rows, int order, int ky, int kw) {
  std::vector<Row> out = rows;
  if (order == 1) std::reverse(out.begin(), out.end());
  if (order == 2) std::shuffle(out.begin(), out.end(), std::mt19937(20));
  for (Row &r : out) {
    r.y = std::ldexp(r.y, ky);
    r.w = std::ldexp(r.w, kw);
  }
  return out;
}

std::string csv_of(const std::vector<Row> &rows) {
  std::string s = "st,psu,one,w,y\n";
  for (const Row &r : rows)
    s += r.st + "," + std::to_string(r.psu) + ",1," + csv_number(r.w) + "," + csv_number(r.y) + "\n";
  return s;
}

class QuantileTies : public orv_test::ProgramTest {
 protected:
  QuantileTies() : ProgramTest("orv-quantile-ties") {}
  ~QuantileTies() override { run("options memsize=536870912;"); }
};

// Estimate, StdErr, LowerCL and UpperCL of fraction p in a step's table.
std::vector<double> numbers_of(const ProgramOutput &out, size_t step, const char *table, double p) {
  const auto tables = out.outputs(table, step);
  if (tables.size() != 1) return {};
  const JsonValue &t = *tables[0];
  for (const JsonValue &r : t.member("rows")->items)
    if (std::fabs(number(r, column(t, "Quantile")) - p) < 1e-12)
      return {number(r, column(t, "Estimate")), number(r, column(t, "StdErr")), number(r, column(t, "LowerCL")),
              number(r, column(t, "UpperCL"))};
  return {};
}

void expect_near_exact(double got, double want, const std::string &what) {
  if (std::isnan(want))
    EXPECT_TRUE(std::isnan(got)) << what << ": " << got;
  else
    EXPECT_NEAR(got, want, 1e-9 * std::fabs(want)) << what;
}

TEST_F(QuantileTies, EveryPathGivesTheTiedValueAndTheExactStandardError) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    // The ties are exact: the weight at or below the value is p W itself.
    {
      const WeightedDist d = dist_of(c.rows, weights_of(c.rows));
      for (const Fraction &f : c.fractions) {
        ASSERT_EQ(d.inverse(f.exact * d.W), Q(f.value));
        ASSERT_EQ(d.cdf(Q(f.value)), f.exact);
      }
    }
    if (!c.totals.empty()) {
      std::string tot = "st,_TOTAL_\n";
      for (const auto &[h, N] : c.totals) tot += h + "," + csv_number(N) + "\n";
      write("tot", tot);
    }
    // Per path and fraction: what exact arithmetic gives.
    std::vector<std::vector<Expected>> want;
    for (const Path &path : kPaths) {
      want.emplace_back();
      for (const Fraction &f : c.fractions)
        want.back().push_back(path.variance == Path::kTaylor           ? taylor(c, f, false)
                              : path.variance == Path::kTaylorClusters ? taylor(c, f, true)
                                                                       : jackknife(c, f, path.variance == Path::kFuller2));
    }
    for (int order = 0; order < 3; ++order) {
      std::vector<std::vector<std::vector<double>>> base;  // the unscaled run's numbers
      for (const auto &[ky, kw] : std::vector<std::pair<int, int>>{{0, 0}, {-40, 40}, {300, -300}, {-300, 300}}) {
        SCOPED_TRACE("order " + std::to_string(order) + ", y times 2^" + std::to_string(ky) + ", w times 2^" +
                     std::to_string(kw));
        write("d", csv_of(arranged(c.rows, order, ky, kw)));
        const ProgramOutput out = run(program(c));
        std::vector<std::vector<std::vector<double>>> got;
        for (size_t s = 0; s < std::size(kPaths); ++s) {
          const Path &path = kPaths[s];
          SCOPED_TRACE(path.name);
          ASSERT_EQ(out.return_code(s), 0) << out.log;
          got.emplace_back();
          for (size_t j = 0; j < c.fractions.size(); ++j) {
            const Fraction &f = c.fractions[j];
            const std::vector<double> v = numbers_of(out, s, path.table, std::stod(f.text));
            ASSERT_EQ(v.size(), 4u) << f.text;
            got.back().push_back(v);
            EXPECT_EQ(v[0], std::ldexp(f.value, ky)) << f.text;
            const Expected &e = want[s][j];
            // (The jackknife's FULLER2 limits of the fourteen rows leave 0 to 1.)
            if (path.variance != Path::kFuller2) ASSERT_FALSE(std::isnan(e.se)) << f.text;
            expect_near_exact(v[1], std::ldexp(e.se, ky), std::string(f.text) + " StdErr");
            expect_near_exact(v[2], std::ldexp(e.lower, ky), std::string(f.text) + " LowerCL");
            expect_near_exact(v[3], std::ldexp(e.upper, ky), std::string(f.text) + " UpperCL");
            // Scaled data give the same numbers times 2^ky, to the bit.
            if (!base.empty())
              for (size_t x = 0; x < 4; ++x) {
                const double b = std::ldexp(base[s][j][x], ky);
                if (std::isnan(b))
                  EXPECT_TRUE(std::isnan(v[x])) << f.text << " " << x;
                else
                  EXPECT_EQ(v[x], b) << f.text << " " << x;
              }
          }
        }
        if (base.empty()) base = got;
      }
    }
  }
}

}  // namespace
