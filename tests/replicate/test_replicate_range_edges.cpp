// Replicate variances at the edges of the range of numbers, every method
// (the jackknife and the bootstrap with and without CLUSTER, BRR, Fay's BRR,
// supplied replicate weights): each statistic of a scaled run is the
// unscaled run's times the exact power of 2, or missing with a WARNING that
// names it; no WARNING names a statistic that is printed.
//
// - Values times 2^900 with weights times 2^-900 (and the reverse): the
//   rows' components were formed as the values times 2^k before the weight
//   (k bringing the weights' total near 1), past the largest number, so that
//   every replicate deviation was no number: the DOMAIN levels' standard
//   errors, limits, t, p, CV, design effects and totals' spreads were
//   missing without a word, the covariances of the level means and the
//   standard errors of their differences printed 0.
// - Weights times 2^700 without CLUSTER: the Taylor pass of the levels said
//   their variances overflowed while the replicates gave every standard
//   error and limit.
// - Values spanning 1e-9 to 3e11: the geometric mean's replicate standard
//   error (a number) was lost with its limits, one of which lies past the
//   largest number and the other below the normal numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/program_output.h"
#include "support/program_test.h"

namespace {

using orv_test::csv_number;
using orv_test::keyed_number;
using orv_test::ProgramOutput;
using orv_test::range_warnings;
using Keys = std::vector<std::pair<std::string, std::string>>;

struct Method {
  const char *name;
  const char *option;  // on the PROC statement
  const char *design;  // the design statements
};

const Method kMethods[] = {
    {"JK with CLUSTER", "varmethod=jk", "strata st; cluster psu;"},
    {"JK without CLUSTER", "varmethod=jk", "strata st;"},
    {"BRR", "varmethod=brr", "strata st; cluster psu;"},
    {"Fay's BRR", "varmethod=brr(fay=0.3)", "strata st; cluster psu;"},
    {"bootstrap with CLUSTER", "varmethod=bootstrap(reps=20 seed=4321)", "strata st; cluster psu;"},
    {"bootstrap without CLUSTER", "varmethod=bootstrap(reps=20 seed=4321)", "strata st;"},
    {"replicate weights", "", "repweights rw1-rw4;"},
};

// Three strata of two PSUs of three rows; DOMAIN levels p, q, r in every
// PSU; values and weights exact in binary.
struct Row {
  int st, psu;
  double w, y;
  char d;
};
const Row kRows[] = {
    {1, 1, 2.5, 16.5, 'p'},  {1, 1, 12.25, -3.5, 'q'}, {1, 1, 2, 11.25, 'r'},  {1, 2, 3.25, 9.125, 'p'},
    {1, 2, 5.5, 4.75, 'q'},  {1, 2, 7, 19.5, 'r'},     {2, 3, 1.75, 6.25, 'p'}, {2, 3, 4.5, 13, 'q'},
    {2, 3, 9.75, -2.25, 'r'}, {2, 4, 6, 8.5, 'p'},     {2, 4, 3.5, 1.5, 'q'},   {2, 4, 2.75, 14.625, 'r'},
    {3, 5, 8.25, 5.5, 'p'},  {3, 5, 1.5, 17.75, 'q'},  {3, 5, 4, 3.125, 'r'},   {3, 6, 10.5, 12.5, 'p'},
    {3, 6, 2.25, 0.5, 'q'},  {3, 6, 5.25, 7.875, 'r'},
};

// The rows with y times 2^ky and the weights (and the supplied replicate
// weights: w times 1/2, 1 or 3/2 by PSU and replicate) times 2^kw.
std::string data_csv(int ky, int kw) {
  std::string csv = "st,psu,w,y,d,rw1,rw2,rw3,rw4\n";
  for (const Row &r : kRows) {
    csv += std::to_string(r.st) + "," + std::to_string(r.psu) + "," + csv_number(std::ldexp(r.w, kw)) + "," +
           csv_number(std::ldexp(r.y, ky)) + "," + r.d;
    for (int j = 0; j < 4; ++j) csv += "," + csv_number(std::ldexp(r.w * 0.5 * (1 + (r.psu + j) % 3), kw));
    csv += "\n";
  }
  return csv;
}

// The rows with y of level p times 2^-k and of level q times 2^k.
std::string apart_csv(int k) {
  std::string csv = "st,psu,w,y,d,rw1,rw2,rw3,rw4\n";
  for (const Row &r : kRows) {
    const int e = r.d == 'p' ? -k : r.d == 'q' ? k : 0;
    csv += std::to_string(r.st) + "," + std::to_string(r.psu) + "," + csv_number(r.w) + "," +
           csv_number(std::ldexp(r.y, e)) + "," + r.d;
    for (int j = 0; j < 4; ++j) csv += "," + csv_number(r.w * 0.5 * (1 + (r.psu + j) % 3));
    csv += "\n";
  }
  return csv;
}

std::string domain_step(const Method &m, const std::string &data) {
  return std::string("proc orvantis data=") + data + " " + m.option + " all;\n  " + m.design +
         "\n  weight w;\n  var y; domain d / cov diffmeans cldiff;\nrun;\n";
}

// Whether x times 2^e lies within the normal numbers.
bool in_range(double x, int e) {
  if (x == 0) return true;
  const int b = std::ilogb(x) + e;
  return b >= -1022 && b <= 1023;
}

// The WARNING of the DOMAIN levels of y that names `what` as overflowing or
// underflowing.
bool named(const std::string &warnings, const std::string &what) {
  size_t at = 0;
  while ((at = warnings.find("In the levels of the domain d, statistics of y", at)) != std::string::npos) {
    const size_t end = warnings.find('\n', at);
    const std::string line = warnings.substr(at, end - at);
    const size_t list = line.find("missing: ");
    if (list != std::string::npos) {
      const std::string items = "; " + line.substr(list + 9, line.size() - list - 10) + ";";
      if (items.find("; " + what + ";") != std::string::npos) return true;
    }
    at = end;
  }
  return false;
}

// A cell of the scaled run against the unscaled one times 2^e: equal to
// 1e-12 where that is a normal number, else missing and named by one of
// `names` (with `lost`, missing and named is right in the range too: a
// design effect whose simple-random-sampling variance lies outside it).
void expect_scaled(double scaled, double unscaled, int e, const std::string &warnings,
                   const std::vector<std::string> &names, const std::string &what, bool lost = false) {
  if (std::isnan(unscaled)) return;
  if (in_range(unscaled, e) && !(lost && std::isnan(scaled))) {
    const double want = std::ldexp(unscaled, e);
    EXPECT_LE(std::fabs(scaled - want), 1e-12 * std::fabs(want)) << what << ": " << scaled << " for " << want;
    return;
  }
  EXPECT_TRUE(std::isnan(scaled)) << what << " lies outside the range of numbers: " << scaled;
  if (!std::isnan(scaled)) return;
  bool any = false;
  for (const std::string &n : names) any = any || named(warnings, n);
  EXPECT_TRUE(any) << what << " is missing and no WARNING names it:\n" << warnings;
}

class ReplicateRangeEdges : public orv_test::ProgramTest {
 protected:
  ReplicateRangeEdges() : ProgramTest("orv-rep-range") {}
};

const std::string kVarMean = "the variance of the mean (its standard error and limits)";
const std::string kVarMeanValue = "the variance of the mean";
const std::string kVarTotal = "the variance of the total (its standard deviation and limits)";
const std::string kVarTotalValue = "the variance of the total";
const std::string kCov = "the covariances of the level means";
const std::string kDeff = "the design effect";
const std::string kDiff = "the variances of the differences of the level means (their standard errors and limits)";

// Values near 2^900 with weights near 2^-900, and the reverse: every level's
// statistics, the covariances of the level means and the differences.
TEST_F(ReplicateRangeEdges, DomainLevelsOfLargeValuesAndSmallWeights) {
  struct Case {
    int ky, kw;
  };
  const Case cases[] = {{900, -900}, {-900, 900}};
  write("BASE", data_csv(0, 0));
  for (const Case &c : cases) {
    write("SCALED", data_csv(c.ky, c.kw));
    for (const Method &m : kMethods) {
      SCOPED_TRACE(std::string(m.name) + ", y times 2^" + std::to_string(c.ky) + ", w times 2^" +
                   std::to_string(c.kw));
      const ProgramOutput base = run(domain_step(m, "BASE")), out = run(domain_step(m, "SCALED"));
      const std::string warnings = range_warnings(out);
      EXPECT_EQ(range_warnings(base), "");
      const auto &lt = *base.outputs("Domain").at(0), &st = *out.outputs("Domain").at(0);
      const struct {
        const char *column;
        int e;  // power of 2: of ky, of ky + kw, or none
        std::vector<std::string> names;
      } columns[] = {
          {"StdErr", c.ky, {kVarMean}},
          {"LowerCLMean", c.ky, {kVarMean}},
          {"U1SideCLMean", c.ky, {kVarMean}},
          {"Var", 2 * c.ky, {kVarMean, kVarMeanValue}},
          {"t", 0, {}},
          {"Probt", 0, {}},
          {"CV", 0, {}},
          {"DEFF", 0, {kDeff}},
          {"StdDev", c.ky + c.kw, {kVarTotal}},
          {"VarSum", 2 * (c.ky + c.kw), {kVarTotal, kVarTotalValue}},
          {"UpperCLSum", c.ky + c.kw, {kVarTotal}},
          {"CVSUM", 0, {}},
      };
      for (const char *level : {"p", "q", "r"})
        for (const auto &col : columns) {
          const Keys keys{{"d", level}, {"VarName", "y"}};
          expect_scaled(keyed_number(st, keys, col.column), keyed_number(lt, keys, col.column), col.e, warnings,
                        col.names, std::string("level ") + level + " " + col.column,
                        std::string(col.column) == "DEFF");
        }
      const auto &lc = *base.outputs("DomainMeanCov").at(0), &sc = *out.outputs("DomainMeanCov").at(0);
      for (const char *level : {"p", "q", "r"})
        for (const char *cov : {"Cov1", "Cov2", "Cov3"}) {
          const Keys keys{{"d", level}, {"VarName", "y"}};
          expect_scaled(keyed_number(sc, keys, cov), keyed_number(lc, keys, cov), 2 * c.ky, warnings, {kCov},
                        std::string("level ") + level + " " + cov);
        }
      const auto &ld = *base.outputs("DomainDiffs").at(0), &sd = *out.outputs("DomainDiffs").at(0);
      for (const auto &pair : {std::pair<const char *, const char *>{"p", "q"}, {"p", "r"}, {"q", "r"}})
        for (const auto &col : {std::pair<const char *, int>{"StdErr", c.ky}, {"tValue", 0}, {"Lower", c.ky}}) {
          const Keys keys{{"d", pair.first}, {"_d", pair.second}, {"VarName", "y"}};
          expect_scaled(keyed_number(sd, keys, col.first), keyed_number(ld, keys, col.first), col.second, warnings,
                        {kDiff}, std::string(pair.first) + " - " + pair.second + " " + col.first);
        }
    }
  }
}

// Level p's values times 2^-500 beside level q's times 2^500: each level's
// standard error at its own power of 2, its design effect as it was or
// missing and named (the simple-random-sampling variance of p lies below
// the range of numbers at the column's power of 2); never missing unnamed.
TEST_F(ReplicateRangeEdges, DomainLevelsFarApartKeepOrNameTheirDesignEffects) {
  write("BASE", data_csv(0, 0));
  write("APART", apart_csv(500));
  for (const Method &m : kMethods) {
    SCOPED_TRACE(m.name);
    const ProgramOutput base = run(domain_step(m, "BASE")), out = run(domain_step(m, "APART"));
    const std::string warnings = range_warnings(out);
    const auto &lt = *base.outputs("Domain").at(0), &st = *out.outputs("Domain").at(0);
    for (const auto &level : {std::pair<const char *, int>{"p", -500}, {"q", 500}, {"r", 0}}) {
      const Keys keys{{"d", level.first}, {"VarName", "y"}};
      for (const auto &col : {std::pair<const char *, int>{"StdErr", level.second}, {"Var", 2 * level.second},
                              {"DEFF", 0}, {"CV", 0}})
        expect_scaled(keyed_number(st, keys, col.first), keyed_number(lt, keys, col.first), col.second, warnings,
                      {kDeff, kVarMeanValue}, std::string("level ") + level.first + " " + col.first,
                      std::string(col.first) == "DEFF");
    }
  }
}

// Weights times 2^700 without CLUSTER: the levels' standard errors and
// limits are printed, right, and no WARNING says otherwise; the variance of
// the total (2^1400 beyond) is missing and named as such.
TEST_F(ReplicateRangeEdges, LargeWeightsNameNoPrintedStatistic) {
  write("BASE", data_csv(0, 0));
  write("SCALED", data_csv(0, 700));
  for (const Method &m : {kMethods[1], kMethods[5], kMethods[6]}) {
    SCOPED_TRACE(m.name);
    const ProgramOutput base = run(domain_step(m, "BASE")), out = run(domain_step(m, "SCALED"));
    const std::string warnings = range_warnings(out);
    EXPECT_FALSE(named(warnings, kVarMean)) << warnings;
    EXPECT_FALSE(named(warnings, kVarTotal)) << warnings;
    EXPECT_TRUE(named(warnings, kVarTotalValue)) << warnings;
    const auto &lt = *base.outputs("Domain").at(0), &st = *out.outputs("Domain").at(0);
    for (const char *level : {"p", "q", "r"}) {
      const Keys keys{{"d", level}, {"VarName", "y"}};
      for (const char *col : {"StdErr", "LowerCLMean", "UpperCLMean", "t"})
        EXPECT_EQ(keyed_number(st, keys, col), keyed_number(lt, keys, col)) << level << " " << col;
      EXPECT_EQ(keyed_number(st, keys, "StdDev"), std::ldexp(keyed_number(lt, keys, "StdDev"), 700)) << level;
      EXPECT_TRUE(std::isnan(keyed_number(st, keys, "VarSum"))) << level;
    }
  }
}

// A geometric mean of values from 1e-9 to 3e11 under the bootstrap: its
// standard error is a number (so is that of the values times 2^20, 2^20
// times it); of its limits the upper lies past the largest number, the
// lower below the normal numbers: missing, each named, never 0.
TEST_F(ReplicateRangeEdges, GeometricMeanKeepsItsStandardErrorBesideLostLimits) {
  const double values[] = {1e-9, 3e11, 2.5, 7e3, 1.25e5, 0.004, 9e8, 60, 1.5e10, 0.3, 42, 8e6};
  auto csv = [&](int k) {
    std::string s = "st,w,y\n";
    for (size_t i = 0; i < sizeof values / sizeof values[0]; ++i)
      s += std::to_string(1 + i % 2) + "," + std::to_string(1 + i % 3) + "," + csv_number(std::ldexp(values[i], k)) +
           "\n";
    return s;
  };
  write("G", csv(0));
  write("G20", csv(20));
  for (const Method &m : {kMethods[5]}) {
    SCOPED_TRACE(m.name);
    auto step = [&](const char *data) {
      return std::string("proc orvantis data=") + data + " " + m.option + " mean allgeo;\n  strata st;\n" +
             "  weight w;\n  var y;\nrun;\n";
    };
    const ProgramOutput out = run(step("G")), out20 = run(step("G20"));
    const auto &t = *out.outputs("GeometricMeans").at(0), &t20 = *out20.outputs("GeometricMeans").at(0);
    const Keys keys{{"VarName", "y"}};
    const double se = keyed_number(t, keys, "GMStdErr");
    EXPECT_TRUE(std::isfinite(se) && se > 0) << se;
    // (Through logarithms and exponentials: to 1e-12.)
    EXPECT_NEAR(keyed_number(t20, keys, "GMStdErr"), std::ldexp(se, 20), 1e-12 * std::ldexp(se, 20));
    for (const char *col : {"LowerCLGM", "UpperCLGM", "L1SideCLGM", "U1SideCLGM"})
      EXPECT_TRUE(std::isnan(keyed_number(t, keys, col))) << col;
    const std::string warnings = range_warnings(out);
    EXPECT_NE(warnings.find("Statistics of y overflow the range of numbers and are shown as missing: the limits of "
                            "the geometric mean."),
              std::string::npos)
        << warnings;
    EXPECT_NE(warnings.find("Statistics of y underflow the range of numbers and are shown as missing: the limits "
                            "of the geometric mean."),
              std::string::npos)
        << warnings;
    EXPECT_EQ(warnings.find("standard error of the geometric mean"), std::string::npos) << warnings;
  }
}

}  // namespace
