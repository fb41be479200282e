// Statistics near the ends of the range of numbers: small values and
// weights keep their standard errors on every variance path, and a
// statistic that cannot be represented is missing with a WARNING that names
// it (no silent 0, and no silent missing value either).
//
// Values times 2^-900 (about 1e-271) have squares far below the smallest
// double: their variances were 0, with an infinite t, p 0 and no message.
// The sums of squares are now formed at a power of 2 that keeps them
// numbers, which changes no digit, so the standard errors are those of
// exact rational arithmetic, and exactly 2^-900 times those of the values as
// they were; the variances themselves (about 2^-1800) are missing and named.
// Without clusters the Taylor variances come from the summary engine's sums
// of squares of the rows, which it forms at such a power of 2 as well.
//
// The design effect, the ratio of the design's variance of the mean to that
// of a simple random sample, is scale-free: it was missing where both
// variances lay below the normal numbers, and wrong for the levels of a
// categorical variable with weights whose squares underflow.  It is now
// formed from both variances at the powers of 2 at which they are held.
//
// With post-strata the total and the variance of the total were missing,
// without a message, as soon as the weight total or the variance passed
// 2^512 (values near 1e100): they are formed at a scale that keeps them
// numbers, and where the variance of the total overflows it alone is missing
// and named, its standard deviation shown.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "post_controls.h"
#include "support/exact.h"
#include "support/program_output.h"
#include "support/program_test.h"

namespace {

using orv_test::csv_number;
using orv_test::range_warnings;
using orv_test::table_number;
using orv_test::kPostFactor;
using orv_test::post_totals;
using orv_test::ProgramOutput;
using orv_test::exact::Q;
using qum::data::JsonValue;

constexpr int kReps = 4;

struct Row {
  int st, psu, d, ps;
  char c;
  double w, y, x;
  double rw[kReps];
};

// 24 rows in 3 strata of 2 PSUs (a design BRR takes), two DOMAIN levels, a
// categorical c, two post-strata; weights on a grid of 1/8, y and x on one
// of 1/64, so that every scaled value is exact; replicate weights w times
// 0, 1/2, 1 or 3/2 by row and replicate.
std::vector<Row> base_rows() {
  std::vector<Row> rows;
  uint32_t seed = 4242;
  auto next = [&](uint32_t m) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 9) % m;
  };
  for (int i = 0; i < 24; ++i) {
    Row r{};
    r.psu = 1 + i % 6;
    r.st = 1 + (r.psu - 1) / 2;
    r.d = 1 + (int)next(2);
    r.ps = 1 + (int)next(2);
    r.c = next(2) ? 'C' : 'A';
    r.w = 0.5 + next(21) / 8.0;
    r.y = 1 + next(9 * 64) / 64.0;
    r.x = 1 + next(4 * 64) / 64.0;
    for (int k = 0; k < kReps; ++k) r.rw[k] = r.w * 0.5 * (double)((i * 3 + k + 1) % 4);
    rows.push_back(r);
  }
  return rows;
}

// The rows with y times 2^ky and the weights (replicate weights too) times 2^kw.
std::vector<Row> scaled(int ky, int kw) {
  std::vector<Row> rows = base_rows();
  for (Row &r : rows) {
    r.y = std::ldexp(r.y, ky);
    r.w = std::ldexp(r.w, kw);
    for (double &v : r.rw) v = std::ldexp(v, kw);
  }
  return rows;
}

// ---- Exact references ----

// A statistic: the ratio of the sums of num and den over the rows with in(row).
struct Statistic {
  std::function<bool(const Row &)> in;
  std::function<Q(const Row &)> num, den;
};
const auto kAll = [](const Row &) { return true; };
const auto kY = [](const Row &r) { return Q(r.y); };
const auto kX = [](const Row &r) { return Q(r.x); };
const auto kOne = [](const Row &) { return Q(1); };

// The Taylor variance of the statistic's linearized values, per row
// a (e (num - R den) - M_ps) / X with a the row's weight (post-stratified
// with post) and M_ps the post-stratum's a-weighted mean of e (num - R
// den) (0 without post), summed per PSU (per row without clusters); a total
// is the statistic whose den is 1 and X 1.
Q taylor_variance(const std::vector<Row> &rows, const Statistic &s, bool strata, bool cluster, bool post,
                  bool total = false) {
  std::vector<Q> a;
  for (const Row &r : rows) a.push_back(Q(r.w) * (post ? kPostFactor[r.ps] : Q(1)));
  Q Y = 0, X = 0;
  for (size_t i = 0; i < rows.size(); ++i)
    if (s.in(rows[i])) Y += a[i] * s.num(rows[i]), X += a[i] * s.den(rows[i]);
  const Q R = total ? Q(0) : Y / X;
  if (total) X = 1;
  std::vector<Q> e(rows.size());
  Q M[3], A[3];
  for (size_t i = 0; i < rows.size(); ++i) {
    if (s.in(rows[i])) e[i] = s.num(rows[i]) - R * s.den(rows[i]);
    M[rows[i].ps] += a[i] * e[i];
    A[rows[i].ps] += a[i];
  }
  orv_test::exact::UnitSums units;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Q z = a[i] * (e[i] - (post ? M[rows[i].ps] / A[rows[i].ps] : Q(0))) / X;
    auto &u = units[strata ? rows[i].st : 1][cluster ? rows[i].psu : (long)i];
    u.first += z;
    u.second = u.first;
  }
  return orv_test::exact::stratified_covariance(units);
}

// The jackknife's variance: per unit deleted, the other units of its
// stratum weighted n/(n-1); coefficient (n-1)/n.
Q jackknife_variance(const std::vector<Row> &rows, const Statistic &s) {
  auto estimate = [&](const std::vector<Q> &a) {
    Q Y = 0, X = 0;
    for (size_t i = 0; i < rows.size(); ++i)
      if (s.in(rows[i])) Y += a[i] * s.num(rows[i]), X += a[i] * s.den(rows[i]);
    return Y / X;
  };
  std::vector<Q> w0;
  for (const Row &r : rows) w0.push_back(Q(r.w));
  const Q full = estimate(w0);
  Q v = 0;
  for (int psu = 1; psu <= 6; ++psu) {
    std::vector<Q> w(w0);
    const int st = 1 + (psu - 1) / 2;
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].st == st) w[i] *= rows[i].psu == psu ? Q(0) : Q(2);
    const Q d = estimate(w) - full;
    v += Q(1, 2) * d * d;
  }
  return v;
}

// ---- The program's tables ----

class RangeOfNumbers : public orv_test::ProgramTest {
 protected:
  RangeOfNumbers() : ProgramTest("orv-range") {}
  void write_rows(const std::vector<Row> &rows) {
    std::string csv = "st,psu,d,ps,c,w,y,x,rw1,rw2,rw3,rw4\n";
    for (const Row &r : rows) {
      csv += std::to_string(r.st) + "," + std::to_string(r.psu) + "," + std::to_string(r.d) + "," +
             std::to_string(r.ps) + "," + r.c + "," + csv_number(r.w) + "," + csv_number(r.y) + "," + csv_number(r.x);
      for (double v : r.rw) csv += "," + csv_number(v);
      csv += "\n";
    }
    write("r", csv);
  }
};

const std::vector<std::pair<std::string, std::string>> kStatY = {{"VarName", "y"}}, kRatio = {{"NumeratorName", "y"}};
std::vector<std::pair<std::string, std::string>> level_y(int k) { return {{"d", std::to_string(k)}, {"VarName", "y"}}; }
std::vector<std::pair<std::string, std::string>> level_ratio(int k) { return {{"d", std::to_string(k)}}; }

TEST_F(RangeOfNumbers, SmallValuesKeepTheirTaylorStandardErrors) {
  // Per design and power of 2 of y: the standard errors of the mean, the
  // total and the ratio y / x, in the whole sample and in each level, against
  // exact arithmetic; the variances where they are numbers (y times 2^-500:
  // about 2^-1000), else missing and named.
  struct Case {
    const char *design;
    bool strata, cluster;
    int ky, kw;
  } cases[] = {{"strata st; cluster psu;", true, true, -900, 0}, {"cluster psu;", false, true, -900, 0},
               {"strata st; cluster psu;", true, true, -500, 0}, {"strata st; cluster psu;", true, true, -1000, 0},
               {"strata st;", true, false, -900, 0},           {"", false, false, -900, 0},
               {"strata st;", true, false, -500, 0},           {"", false, false, -1000, 0},
               {"strata st;", true, false, 0, -990},           {"strata st; cluster psu;", true, true, 0, -990},
               // Both small, their products w y (about 2^-1400) far below
               // the range of numbers.
               {"strata st; cluster psu;", true, true, -700, -700}, {"strata st;", true, false, -700, -700},
               {"", false, false, -700, -700},                     {"cluster psu;", false, true, -700, -700}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.design) + " y times 2^" + std::to_string(c.ky) + ", w times 2^" + std::to_string(c.kw));
    const std::vector<Row> rows = scaled(c.ky, c.kw);
    write_rows(rows);
    const ProgramOutput out = run(std::string("proc orvantis data=r mean stderr var sum std varsum; weight w; ") +
                                  c.design + " var y x; domain d; ratio y / x; run;");
    ASSERT_EQ(out.return_code(), c.ky == -500 ? 0 : 4) << out.log;
    struct Check {
      std::string table;
      std::vector<std::pair<std::string, std::string>> keys;
      Statistic s;
      bool total;
    };
    std::vector<Check> checks = {{"Statistics", kStatY, {kAll, kY, kOne}, false},
                                 {"Statistics", kStatY, {kAll, kY, kOne}, true},
                                 {"Ratio", kRatio, {kAll, kY, kX}, false}};
    for (int k = 1; k <= 2; ++k) {
      auto in = [k](const Row &r) { return r.d == k; };
      checks.push_back({"Domain", level_y(k), {in, kY, kOne}, false});
      checks.push_back({"Domain", level_y(k), {in, kY, kOne}, true});
      checks.push_back({"DomainRatio", level_ratio(k), {in, kY, kX}, false});
    }
    for (const Check &k : checks) {
      const Q v = taylor_variance(rows, k.s, c.strata, c.cluster, false, k.total);
      const double se = orv_test::exact::root(v);
      const std::string what = k.table + " " + k.keys.front().second + (k.total ? " total" : "");
      // The estimate itself: the mean or ratio, or the total, which is
      // missing where it lies below the normal numbers.
      Q num = 0, den = 0;
      for (const Row &r : rows)
        if (k.s.in(r)) num += Q(r.w) * k.s.num(r), den += Q(r.w) * (k.total ? Q(1) : k.s.den(r));
      const double estimate = k.total ? (double)num : (double)(num / den);
      const std::string column = k.total ? "Sum" : k.table.find("Ratio") != std::string::npos ? "Ratio" : "Mean";
      const double shown = table_number(out, k.table, k.keys, column);
      if (k.total && !(std::fabs(estimate) >= DBL_MIN))
        EXPECT_TRUE(std::isnan(shown)) << what << ": " << shown;
      else
        EXPECT_NEAR(shown, estimate, 1e-12 * std::fabs(estimate)) << what;
      if (!(se >= DBL_MIN))
        EXPECT_TRUE(std::isnan(table_number(out, k.table, k.keys, k.total ? "StdDev" : "StdErr"))) << what;
      else
        EXPECT_NEAR(table_number(out, k.table, k.keys, k.total ? "StdDev" : "StdErr"), se, 1e-9 * se) << what;
      const double var = table_number(out, k.table, k.keys, k.total ? "VarSum" : "Var");
      if ((double)v >= DBL_MIN)
        EXPECT_NEAR(var, (double)v, 1e-9 * (double)v) << what;
      else
        EXPECT_TRUE(std::isnan(var)) << what << ": " << var;
    }
    const std::string warnings = range_warnings(out);
    if (c.ky == -500) {
      EXPECT_EQ(warnings, "") << out.log;
    } else if (c.kw != 0 && c.ky != 0) {
      // The totals too, named in the whole sample and in the levels.
      EXPECT_NE(warnings.find("WARNING: Statistics of y underflow the range of numbers and are shown as missing: the "
                              "total; the variance of the total (its standard deviation and limits); the variance of "
                              "the mean."),
                std::string::npos)
          << warnings;
      EXPECT_NE(warnings.find("WARNING: In the levels of the domain d, statistics of y underflow the range of numbers "
                              "and are shown as missing: the total;"),
                std::string::npos)
          << warnings;
      EXPECT_NE(warnings.find("statistics of y / x underflow the range of numbers and are shown as missing: the "
                              "variance of the ratio."),
                std::string::npos)
          << warnings;
    } else if (c.kw != 0) {
      // Small weights: only the variances of the totals lie below the range.
      EXPECT_NE(warnings.find("WARNING: Statistics of y underflow the range of numbers and are shown as missing: the "
                              "variance of the total."),
                std::string::npos)
          << warnings;
      EXPECT_EQ(warnings.find("variance of the mean"), std::string::npos) << warnings;
    } else {
      EXPECT_NE(warnings.find("WARNING: Statistics of y underflow the range of numbers and are shown as missing: the "
                              "variance of the mean; the variance of the total."),
                std::string::npos)
          << warnings;
      EXPECT_NE(warnings.find("WARNING: In the levels of the domain d, statistics of y underflow"), std::string::npos)
          << warnings;
      EXPECT_NE(warnings.find("statistics of y / x underflow the range of numbers and are shown as missing: the "
                              "variance of the ratio."),
                std::string::npos)
          << warnings;
    }
  }
}

TEST_F(RangeOfNumbers, LevelsOfACategoricalVariableWithSmallWeights) {
  // Weights of about 1e-298: the standard errors of the proportions and the
  // standard deviations of the totals are those of exact arithmetic on every
  // design (without clusters from the engine's sums of squares of the rows),
  // though the variances of the totals (about 1e-596) are no numbers.
  struct Case {
    const char *design;
    bool strata, cluster;
  } cases[] = {{"strata st;", true, false}, {"", false, false}, {"strata st; cluster psu;", true, true}};
  const std::vector<Row> rows = scaled(0, -990);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.design);
    write_rows(rows);
    const ProgramOutput out =
        run(std::string("proc orvantis data=r mean stderr sum std; weight w; class c; ") + c.design + " var c; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    for (char level : {'A', 'C'}) {
      const Statistic s{kAll, [level](const Row &r) { return Q(r.c == level ? 1 : 0); }, kOne};
      const double se = orv_test::exact::root(taylor_variance(rows, s, c.strata, c.cluster, false));
      const std::vector<std::pair<std::string, std::string>> keys = {{"VarName", "c"},
                                                                     {"VarLevel", std::string(1, level)}};
      EXPECT_NEAR(table_number(out, "Statistics", keys, "StdErr"), se, 1e-9 * se) << level;
      const double sd = orv_test::exact::root(taylor_variance(rows, s, c.strata, c.cluster, false, true));
      EXPECT_NEAR(table_number(out, "Statistics", keys, "StdDev"), sd, 1e-9 * sd) << level;
    }
    EXPECT_EQ(range_warnings(out), "") << out.log;
  }
}

// Every standard error, variance and total that a method shows of y and of
// the levels of c, by table, row and column.
std::map<std::string, double> errors_of(const ProgramOutput &out) {
  std::map<std::string, double> e;
  for (const char *name : {"Statistics", "Domain", "Ratio", "DomainRatio"}) {
    const auto t = out.outputs(name);
    if (t.empty()) continue;
    const auto &cols = t[0]->member("columns")->items;
    for (const JsonValue &r : t[0]->member("rows")->items) {
      std::string key = name, var;
      for (size_t i = 0; i < cols.size(); ++i) {
        const std::string col = cols[i].member("name")->text;
        if (col == "d" || col == "VarName" || col == "VarLevel" || col == "NumeratorName")
          key += " " + orv_test::cell_text(r.items[i]);
        if (col == "VarName" || col == "NumeratorName") var = orv_test::cell_text(r.items[i]);
      }
      if (var != "y" && var != "c") continue;
      for (size_t i = 0; i < cols.size(); ++i) {
        const std::string col = cols[i].member("name")->text;
        if (col == "StdErr" || col == "StdDev" || col == "Var" || col == "VarSum" || col == "Sum")
          e[key + ": " + col] = r.items[i].type == JsonValue::Number ? r.items[i].number : NAN;
      }
    }
  }
  return e;
}

// The replication methods, and the statements of their design.
struct Method {
  const char *name, *option, *design;
};
const Method kMethods[] = {
    {"Taylor", "", "strata st; cluster psu;"},
    {"jackknife", " varmethod=jk", "strata st; cluster psu;"},
    {"BRR", " varmethod=brr", "strata st; cluster psu;"},
    {"BRR, Fay", " varmethod=brr(fay)", "strata st; cluster psu;"},
    {"bootstrap", " varmethod=bootstrap(reps=20 seed=11)", "strata st; cluster psu;"},
    {"replicate weights", "", "repweights rw1-rw4 / repcoefs=(0.25 0.5 0.75 1);"},
    {"jackknife without clusters", " varmethod=jk", "strata st;"},
};

TEST_F(RangeOfNumbers, SmallValuesAndWeightsScaleEveryStandardErrorExactly) {
  // Per method: y times 2^-900 scales every standard error of y (means,
  // totals, ratios, in the whole sample and in the levels) by exactly
  // 2^-900; weights times 2^-990 (about 1e-298) scale the totals' (of y and
  // of the levels of c) by 2^-990 and leave the others as they are, to the
  // last bit; both times 2^-700 (their products w y below the range of
  // numbers) scale those of y by 2^-700 and its totals by 2^-1400, which is
  // no number.  The variances and totals that fall below the normal numbers
  // are missing and named.
  const std::string statements = " mean stderr var sum std varsum; weight w; class c; ";
  for (const Method &m : kMethods) {
    SCOPED_TRACE(m.name);
    auto errors = [&](int ky, int kw) {
      write_rows(scaled(ky, kw));
      const ProgramOutput out = run(std::string("proc orvantis data=r") + m.option + statements + m.design +
                                    " var y x c; domain d; ratio y / x; run;");
      EXPECT_LE(out.return_code(), 4) << out.log;
      return std::make_pair(errors_of(out), range_warnings(out));
    };
    const auto [base, quiet] = errors(0, 0);
    ASSERT_GT(base.size(), 40u);
    EXPECT_EQ(quiet, "");
    for (const auto &[ky, kw] : std::vector<std::pair<int, int>>{{-900, 0}, {0, -990}, {-700, -700}}) {
      SCOPED_TRACE("y times 2^" + std::to_string(ky) + ", w times 2^" + std::to_string(kw));
      const auto [small, warnings] = errors(ky, kw);
      ASSERT_EQ(small.size(), base.size());
      bool missing = false;
      for (const auto &[key, v] : base) {
        const bool total = key.find("StdDev") != std::string::npos || key.find("VarSum") != std::string::npos ||
                           key.find(": Sum") != std::string::npos;
        const bool variance = key.find(": Var") != std::string::npos;
        const bool of_y = key.find(" y") != std::string::npos;
        const int k = (of_y ? ky : 0) + (total ? kw : 0);
        const double want = std::ldexp(v, variance ? 2 * k : k);
        if (!(std::fabs(want) >= DBL_MIN)) {
          EXPECT_TRUE(std::isnan(small.at(key))) << key;
          missing = true;
        } else {
          EXPECT_EQ(small.at(key), want) << key << " against " << v;
        }
      }
      EXPECT_EQ(warnings.find("underflow the range of numbers") != std::string::npos, missing) << warnings;
      if (kw != 0)  // the levels' totals of c, named by their variable
        EXPECT_NE(warnings.find("WARNING: Statistics of c underflow the range of numbers and are shown as missing: "
                                "the variance of the total.\n"),
                  std::string::npos)
            << warnings;
      if (kw != 0 && ky != 0)  // y's totals, in the whole sample and in the levels
        for (const char *line : {"WARNING: Statistics of y underflow the range of numbers and are shown as missing: "
                                 "the total; the variance of the total (its standard deviation and limits)",
                                 "WARNING: In the levels of the domain d, statistics of y underflow the range of "
                                 "numbers and are shown as missing: the total; the variance of the total (its "
                                 "standard deviation and limits)"})
          EXPECT_NE(warnings.find(line), std::string::npos) << line << "\n" << warnings;
    }
  }
}

// The simple-random-sampling variance of the mean of the statistic's num
// (den 1) over the rows with in(row), the design effect's denominator:
// sum w (y - ybar)^2 / ((n - 1) W), of the n rows and their weight total W.
// For an indicator it is p (1 - p) / (n - 1).
Q srs_variance(const std::vector<Row> &rows, const Statistic &s) {
  Q W = 0, Y = 0, n = 0;
  for (const Row &r : rows)
    if (s.in(r)) W += Q(r.w), Y += Q(r.w) * s.num(r), n += 1;
  const Q mean = Y / W;
  Q css = 0;
  for (const Row &r : rows)
    if (s.in(r)) css += Q(r.w) * (s.num(r) - mean) * (s.num(r) - mean);
  return css / ((n - 1) * W);
}

// Every design effect a step shows of y and of the levels of c, by table and row.
std::map<std::string, double> design_effects_of(const ProgramOutput &out) {
  std::map<std::string, double> e;
  for (const char *name : {"Statistics", "Domain"}) {
    const auto t = out.outputs(name);
    if (t.empty()) continue;
    const auto &cols = t[0]->member("columns")->items;
    for (const JsonValue &r : t[0]->member("rows")->items) {
      std::string key = name;
      double deff = NAN;
      for (size_t i = 0; i < cols.size(); ++i) {
        const std::string col = cols[i].member("name")->text;
        if (col == "d" || col == "VarName" || col == "VarLevel") key += " " + orv_test::cell_text(r.items[i]);
        if (col == "DEFF") deff = r.items[i].type == JsonValue::Number ? r.items[i].number : NAN;
      }
      e[key] = deff;
    }
  }
  return e;
}

TEST_F(RangeOfNumbers, DesignEffectsOfSmallValuesAndWeightsAgreeWithExactArithmetic) {
  // Per design and method, y times 2^ky and weights times 2^kw: the design
  // effects of the mean of y and of the proportions of the levels of c, in
  // the whole sample and in the levels of d, against exact arithmetic (the
  // design's variance over the simple-random-sampling variance).  They were
  // missing for y times 2^-900, whose variances lie below the normal numbers
  // (as the variance of the mean still is, and named alone), and for the
  // levels of c with weights times 2^-990 p / (n - 1) in place of
  // p (1 - p) / (n - 1).
  struct Case {
    const char *design;
    bool strata, cluster, jackknife;
  } designs[] = {{"strata st; cluster psu;", true, true, false}, {"cluster psu;", false, true, false},
                 {"strata st;", true, false, false},            {"", false, false, false},
                 {"strata st; cluster psu;", true, true, true}};
  const std::pair<int, int> scales[] = {{0, 0}, {-900, 0}, {0, -990}, {-1000, 0}};
  for (const Case &c : designs)
    for (const auto &[ky, kw] : scales) {
      SCOPED_TRACE(std::string(c.jackknife ? "jackknife " : "") + c.design + " y times 2^" + std::to_string(ky) +
                   ", w times 2^" + std::to_string(kw));
      const std::vector<Row> rows = scaled(ky, kw);
      write_rows(rows);
      const ProgramOutput out =
          run(std::string("proc orvantis data=r") + (c.jackknife ? " varmethod=jk" : "") +
              " mean stderr deff var; weight w; class c; " + c.design + " var y c; domain d; run;");
      ASSERT_LE(out.return_code(), 4) << out.log;
      const std::map<std::string, double> deff = design_effects_of(out);
      std::vector<std::pair<std::string, Statistic>> checks;
      for (int k = 0; k <= 2; ++k) {
        const std::function<bool(const Row &)> in = [k](const Row &r) { return k == 0 || r.d == k; };
        const std::string at = k == 0 ? "Statistics" : "Domain " + std::to_string(k);
        checks.push_back({at + " y ", {in, kY, kOne}});  // (no level)
        for (char level : {'A', 'C'}) {
          const auto of = [level](const Row &r) { return Q(r.c == level ? 1 : 0); };
          checks.push_back({at + " c " + level, {in, of, kOne}});
        }
      }
      for (const auto &[key, s] : checks) {
        const Q design =
            c.jackknife ? jackknife_variance(rows, s) : taylor_variance(rows, s, c.strata, c.cluster, false);
        const double want = (double)(design / srs_variance(rows, s));
        ASSERT_EQ(deff.count(key), 1u) << key;
        EXPECT_NEAR(deff.at(key), want, 1e-9 * want) << key;
      }
      // The variance of the mean of y alone is missing, and named.
      const std::string warnings = range_warnings(out);
      EXPECT_EQ(warnings.find("design effect"), std::string::npos) << warnings;
      EXPECT_EQ(warnings.find("underflow the range of numbers and are shown as missing: the variance of the mean.") !=
                    std::string::npos,
                ky < 0)
          << warnings;
    }
}

TEST_F(RangeOfNumbers, SmallValuesAndWeightsLeaveEveryDesignEffectAsItIs) {
  // Per method, the design effects of y and of the levels of c (whole
  // sample and levels of d) of y times 2^-900 and of weights times 2^-990
  // are those of the rows as they are, to the last bit; and those are the
  // method's variance of the mean over the simple-random-sampling variance
  // of exact arithmetic.
  for (const Method &m : kMethods) {
    SCOPED_TRACE(m.name);
    auto effects = [&](int ky, int kw) {
      write_rows(scaled(ky, kw));
      const ProgramOutput out = run(std::string("proc orvantis data=r") + m.option +
                                    " mean stderr deff var; weight w; class c; " + m.design +
                                    " var y c; domain d; run;");
      EXPECT_LE(out.return_code(), 4) << out.log;
      return std::make_pair(design_effects_of(out), errors_of(out));
    };
    const auto [base, variances] = effects(0, 0);
    ASSERT_EQ(base.size(), 9u);
    const std::vector<Row> rows = base_rows();
    for (const auto &[key, v] : base) {
      const bool domain = key.rfind("Domain", 0) == 0;
      const int k = domain ? key[7] - '0' : 0;
      const bool level = key.find(" c ") != std::string::npos;
      const char which = key.back();
      const Statistic s{[k](const Row &r) { return k == 0 || r.d == k; },
                        [level, which](const Row &r) { return level ? Q(r.c == which ? 1 : 0) : Q(r.y); }, kOne};
      const double want = variances.at(key + ": Var") / (double)srs_variance(rows, s);
      EXPECT_NEAR(v, want, 1e-12 * want) << key;
    }
    for (const auto &[ky, kw] : std::vector<std::pair<int, int>>{{-900, 0}, {0, -990}}) {
      SCOPED_TRACE("y times 2^" + std::to_string(ky) + ", w times 2^" + std::to_string(kw));
      const auto small = effects(ky, kw).first;
      ASSERT_EQ(small.size(), base.size());
      for (const auto &[key, v] : base) EXPECT_EQ(small.at(key), v) << key;
    }
  }
}

TEST_F(RangeOfNumbers, ReplicateStandardErrorsOfSmallValuesAgreeWithExactArithmetic) {
  // The jackknife's and the replicate weights' standard errors of the mean
  // of y times 2^-900, from their definitions.
  const std::vector<Row> rows = scaled(-900, 0);
  write_rows(rows);
  const Statistic mean{kAll, kY, kOne};
  {
    const ProgramOutput out = run("proc orvantis data=r varmethod=jk mean stderr; weight w; strata st; cluster psu;"
                                  " var y; run;");
    const double want = orv_test::exact::root(jackknife_variance(rows, mean));
    EXPECT_NEAR(table_number(out, "Statistics", kStatY, "StdErr"), want, 1e-9 * want);
  }
  {
    const ProgramOutput out =
        run("proc orvantis data=r mean stderr; weight w; var y; repweights rw1-rw4 / repcoefs=(0.25 0.5 0.75 1); run;");
    auto estimate = [&](auto weight) {
      Q Y = 0, W = 0;
      for (const Row &r : rows) Y += Q(weight(r)) * Q(r.y), W += Q(weight(r));
      return Y / W;
    };
    const Q full = estimate([](const Row &r) { return r.w; });
    Q v = 0;
    const Q coef[kReps] = {Q(1, 4), Q(1, 2), Q(3, 4), Q(1)};
    for (int k = 0; k < kReps; ++k) {
      const Q d = estimate([k](const Row &r) { return r.rw[k]; }) - full;
      v += coef[k] * d * d;
    }
    const double want = orv_test::exact::root(v);
    EXPECT_NEAR(table_number(out, "Statistics", kStatY, "StdErr"), want, 1e-9 * want);
  }
}

TEST_F(RangeOfNumbers, PostStrataAtEitherEndOfTheRangeOfNumbers) {
  // y times 2^k: below, the post-stratified standard errors against exact
  // arithmetic (and missing, named variances); above, the total and the
  // variance of the total formed at a scale that keeps them numbers (they
  // were missing, without a message, past 2^512), and where the variance of
  // the total overflows (2^509: about 2^1026) it alone is missing and named.
  write_rows(base_rows());
  auto program = [&](const std::vector<Row> &rows) {
    return "proc orvantis data=r mean stderr var sum std varsum; weight w; strata st; cluster psu; var y;"
           " poststrata ps / " +
           post_totals(rows) + "; run;";
  };
  const ProgramOutput base = run(program(base_rows()));
  ASSERT_EQ(base.return_code(), 0) << base.log;
  const double se0 = table_number(base, "Statistics", kStatY, "StdErr"), sd0 = table_number(base, "Statistics", kStatY, "StdDev");
  const double var0 = table_number(base, "Statistics", kStatY, "Var"), varsum0 = table_number(base, "Statistics", kStatY, "VarSum");
  const double sum0 = table_number(base, "Statistics", kStatY, "Sum");
  {
    const Statistic mean{kAll, kY, kOne}, total{kAll, kY, kOne};
    const double se = orv_test::exact::root(taylor_variance(base_rows(), mean, true, true, true));
    const double sd = orv_test::exact::root(taylor_variance(base_rows(), total, true, true, true, true));
    EXPECT_NEAR(se0, se, 1e-9 * se);
    EXPECT_NEAR(sd0, sd, 1e-9 * sd);
  }
  struct Case {
    int k;
    bool varsum_shown;
  } cases[] = {{-900, false}, {256, true}, {330, true}, {480, true}, {509, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE("y times 2^" + std::to_string(c.k));
    const std::vector<Row> rows = scaled(c.k, 0);
    write_rows(rows);
    const ProgramOutput out = run(program(rows));
    EXPECT_EQ(out.return_code(), c.varsum_shown ? 0 : 4) << out.log;
    EXPECT_EQ(table_number(out, "Statistics", kStatY, "StdErr"), std::ldexp(se0, c.k));
    EXPECT_EQ(table_number(out, "Statistics", kStatY, "StdDev"), std::ldexp(sd0, c.k));
    EXPECT_EQ(table_number(out, "Statistics", kStatY, "Sum"), std::ldexp(sum0, c.k));
    const double var = table_number(out, "Statistics", kStatY, "Var"), varsum = table_number(out, "Statistics", kStatY, "VarSum");
    if (c.k < 0) {
      EXPECT_TRUE(std::isnan(var));
      EXPECT_TRUE(std::isnan(varsum));
      EXPECT_EQ(range_warnings(out), "WARNING: Statistics of y underflow the range of numbers and are shown as "
                                     "missing: the variance of the mean; the variance of the total.\n");
    } else {
      EXPECT_EQ(var, std::ldexp(var0, 2 * c.k));
      if (c.varsum_shown) {
        EXPECT_EQ(varsum, std::ldexp(varsum0, 2 * c.k));
        EXPECT_EQ(range_warnings(out), "");
      } else {
        EXPECT_TRUE(std::isnan(varsum));
        EXPECT_EQ(range_warnings(out), "WARNING: Statistics of y overflow the range of numbers and are shown as "
                                       "missing: the variance of the total.\n");
      }
    }
  }
}

}  // namespace

TEST_F(RangeOfNumbers, ProductsBelowTheRangeWherePassesDoNotScaleThemAreMissingAndNamed) {
  // y and the weights both times 2^-700: their products (about 2^-1400)
  // are no numbers.  The post-stratified passes and the ratios that NOMCAR
  // forms in memory take them as they are: their statistics were wrong
  // without a message (a mean equal to the first value, totals and standard
  // errors of 0, ratios missing); they are missing and named.  (The other
  // statistics of NOMCAR are right: the exact means stand.)
  const std::vector<Row> rows = scaled(-700, -700);
  write_rows(rows);
  struct Case {
    const char *name, *statements;
    bool post;
  } cases[] = {
      {"post-strata, Taylor", "", true},
      {"post-strata, jackknife", " varmethod=jk", true},
      {"NOMCAR", " nomcar", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string program = std::string("proc orvantis data=r") + c.statements +
                          " mean stderr sum std; weight w; strata st; cluster psu; var y x; ratio y / x; domain d;";
    if (c.post) program += " poststrata ps / " + post_totals(rows) + ";";
    const ProgramOutput out = run(program + " run;");
    ASSERT_EQ(out.return_code(), 4) << out.log;
    const std::string warnings = range_warnings(out);
    Q Y = 0, W = 0;
    for (const Row &r : rows) Y += Q(r.w) * Q(r.y), W += Q(r.w);
    const double mean = table_number(out, "Statistics", kStatY, "Mean");
    if (c.post) {
      for (const char *col : {"Mean", "StdErr", "Sum", "StdDev"})
        EXPECT_TRUE(std::isnan(table_number(out, "Statistics", kStatY, col))) << col;
      for (int k = 1; k <= 2; ++k) EXPECT_TRUE(std::isnan(table_number(out, "Domain", level_y(k), "Mean"))) << k;
      for (const char *line : {"WARNING: Statistics of y underflow the range of numbers and are shown as missing: the "
                               "mean; the total; the variance of the mean (its standard error and limits); the "
                               "variance of the total (its standard deviation and limits).\n",
                               "WARNING: In the levels of the domain d, statistics of y underflow the range of "
                               "numbers and are shown as missing: the mean; the total;"})
        EXPECT_NE(warnings.find(line), std::string::npos) << line << "\n" << warnings;
    } else {
      EXPECT_NEAR(mean, (double)(Y / W), 1e-12 * (double)(Y / W));
      EXPECT_TRUE(std::isnan(table_number(out, "Statistics", kStatY, "Sum")));
    }
    for (const char *col : {"Ratio", "StdErr"}) {
      EXPECT_TRUE(std::isnan(table_number(out, "Ratio", kRatio, col))) << col;
      for (int k = 1; k <= 2; ++k) EXPECT_TRUE(std::isnan(table_number(out, "DomainRatio", level_ratio(k), col))) << col;
    }
    for (const char *line : {"WARNING: Statistics of y / x underflow the range of numbers and are shown as missing: "
                             "the ratio; the variance of the ratio (its standard error and limits).\n",
                             "WARNING: In the levels of the domain d, statistics of y / x underflow the range of "
                             "numbers and are shown as missing: the ratio;"})
      EXPECT_NE(warnings.find(line), std::string::npos) << line << "\n" << warnings;
  }
}
