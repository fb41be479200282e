// Statistics at the edges of the range of numbers: each is right (to 1e-12
// of exact rational arithmetic, and exactly 2^k times that of the values as
// they were), or missing with a WARNING that names it truly.
//
// Large values (about 1e154, times 2^510): their sums of squares overflow,
// but the variances are held at a power of 2 (the units' values near 1, the
// summary engine's sums of squares of the rows at a scale of its own), so
// that a standard error, a design effect or a coefficient of variation that
// is a number is shown.  They were missing: the ratio's standard error, t,
// p and limits without a word; the design effect without a word; the
// standard deviation, limits and coefficient of variation of the total,
// while a WARNING said the mean's variance, standard error and limits were
// missing, which were shown.  A post-stratified level's variance of the
// total (3.4e307) showed as M.  Post-strata controls of 1e308 left the mean
// missing and the total infinite, without a WARNING: the post-stratified
// weights are held at a power of 2 where their total lies past 2^256.
//
// Small weights (times 2^-700) under post-strata: the levels' totals of a
// categorical variable took their scale from the weights before
// post-stratification, and their variances overflowed at it ("overflow"
// said of an underflow); they are those of the weights 1, 2 and 3, which
// the post-stratified totals are whatever the common factor.
//
// A total past the largest number is missing, and so is its coefficient of
// variation, which a WARNING now names too; so is that of a total below the
// normal numbers (tiny values and weights).
//
// Post-strata controls that total past the largest number under quantiles
// and replication: the post-stratified weights are held at the power of 2
// of the in-memory passes in the quantiles' passes and the replicates' sums
// too, so that the median, the replicate standard errors and the standard
// deviation of the total are those of the controls scaled, or missing and
// named.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/exact.h"
#include "support/program_output.h"
#include "support/program_test.h"

namespace {

using orv_test::csv_number;
using orv_test::range_warnings;
using orv_test::table_number;
using orv_test::ProgramOutput;
using orv_test::exact::Q;
using orv_test::exact::root;
using Keys = std::vector<std::pair<std::string, std::string>>;

// The rows of a design (st, psu, w, y, x), of the post-strata of a DOMAIN
// (w, y, d, ps) and of post-strata (w, y, g); y (and x) in the design's
// rows and y in the domain's times 2^k.
struct DesignRow {
  int st, psu;
  double w, y, x;
};
const DesignRow kDesign[] = {{1, 1, 10, 3, 1.5},  {1, 1, 12, 5, 2},     {1, 2, 9, 4, 1.25}, {1, 2, 11, 8, 3.5},
                             {2, 3, 7, 6, 2.25},  {2, 3, 14, 2, 0.75},  {2, 4, 8, 9, 3.25}, {2, 4, 13, 7, 2.5}};
struct DomainRow {
  double w, y;
  const char *d, *ps;
};
const DomainRow kDomain[] = {{10, 3, "A", "u"}, {12, 5, "B", "v"}, {9, 4, "A", "v"},  {11, 8, "B", "u"},
                             {7, 6, "A", "u"},  {14, 2, "B", "v"}, {8, 9, "A", "v"},  {13, 7, "B", "u"}};

std::string design_csv(int k) {
  std::string csv = "st,psu,w,y,x\n";
  for (const DesignRow &r : kDesign)
    csv += std::to_string(r.st) + "," + std::to_string(r.psu) + "," + csv_number(r.w) + "," +
           csv_number(std::ldexp(r.y, k)) + "," + csv_number(std::ldexp(r.x, k)) + "\n";
  return csv;
}

std::string domain_csv(int k) {
  std::string csv = "w,y,d,ps\n";
  for (const DomainRow &r : kDomain)
    csv += csv_number(r.w) + "," + csv_number(std::ldexp(r.y, k)) + "," + r.d + "," + r.ps + "\n";
  return csv;
}

// ---- Exact references ----

// The Taylor variance of linearized values z (per row) over units[row]
// (stratum, unit).
Q taylor(const std::vector<std::pair<int, long>> &units, const std::vector<Q> &z) {
  orv_test::exact::UnitSums sums;
  for (size_t i = 0; i < z.size(); ++i) {
    auto &s = sums[units[i].first][units[i].second];
    s.first += z[i];
    s.second = s.first;
  }
  return orv_test::exact::stratified_covariance(sums);
}

std::vector<std::pair<int, long>> design_units() {
  std::vector<std::pair<int, long>> u;
  for (const DesignRow &r : kDesign) u.push_back({r.st, r.psu});
  return u;
}

// Every row a unit of one stratum.
std::vector<std::pair<int, long>> row_units(size_t n) {
  std::vector<std::pair<int, long>> u;
  for (size_t i = 0; i < n; ++i) u.push_back({1, (long)i});
  return u;
}

// The design's rows as exact numbers, values times 2^k.
struct Sums {
  std::vector<Q> w, y, x;
  Q W, Y, X;
};
Sums design_sums(int k) {
  Sums s;
  const Q f = Q(boost::multiprecision::cpp_int(1) << k);
  for (const DesignRow &r : kDesign) {
    s.w.push_back(Q(r.w));
    s.y.push_back(Q(r.y) * f);
    s.x.push_back(Q(r.x) * f);
    s.W += s.w.back();
    s.Y += s.w.back() * s.y.back();
    s.X += s.w.back() * s.x.back();
  }
  return s;
}

// The jackknife's variance of the mean of y: per PSU dropped, the others of
// its stratum weigh n/(n-1); coefficient (n-1)/n.
Q jackknife_mean_variance(const Sums &s) {
  const Q full = s.Y / s.W, n = 2;  // PSUs a stratum
  Q v = 0;
  for (int psu = 1; psu <= 4; ++psu) {
    const int st = psu <= 2 ? 1 : 2;
    Q W = 0, Y = 0;
    for (size_t i = 0; i < s.w.size(); ++i) {
      const DesignRow &r = kDesign[i];
      const Q a = r.st != st ? s.w[i] : r.psu == psu ? Q(0) : s.w[i] * n / (n - 1);
      W += a, Y += a * s.y[i];
    }
    v += (n - 1) / n * (Y / W - full) * (Y / W - full);
  }
  return v;
}

// The quantile of p of Student's t with 2 degrees of freedom, and its
// two-sided p-value of t, in closed form.
double t2_quantile(double p) { return (2 * p - 1) * std::sqrt(2 / (4 * p * (1 - p))); }
double t2_two_sided(double t) { return 1 - std::fabs(t) / std::sqrt(t * t + 2); }

// The simple-random-sampling variance of the mean: sum w (y - ybar)^2 /
// ((n - 1) W).
Q srs_mean_variance(const Sums &s) {
  Q css = 0;
  for (size_t i = 0; i < s.w.size(); ++i) css += s.w[i] * (s.y[i] - s.Y / s.W) * (s.y[i] - s.Y / s.W);
  return css / ((Q((long)s.w.size()) - 1) * s.W);
}

// The post-stratified weights a = w N_g / W_g and, per row, the linearized
// values of the total of e y (e: the row's indicator of the target):
// a (e y - the post-stratum's a-weighted mean of e y).
std::vector<Q> poststratified_weights(const std::vector<Q> &w, const std::vector<std::string> &g,
                                      const std::map<std::string, Q> &N) {
  std::map<std::string, Q> Wg;
  for (size_t i = 0; i < w.size(); ++i) Wg[g[i]] += w[i];
  std::vector<Q> a;
  for (size_t i = 0; i < w.size(); ++i) a.push_back(w[i] * N.at(g[i]) / Wg[g[i]]);
  return a;
}
std::vector<Q> poststratified_total_z(const std::vector<Q> &a, const std::vector<std::string> &g,
                                      const std::vector<Q> &ey) {
  std::map<std::string, Q> A, M;
  for (size_t i = 0; i < a.size(); ++i) A[g[i]] += a[i], M[g[i]] += a[i] * ey[i];
  std::vector<Q> z;
  for (size_t i = 0; i < a.size(); ++i) z.push_back(a[i] * (ey[i] - M[g[i]] / A[g[i]]));
  return z;
}

// ---- The table of cases ----

// A number a step shows: its exact value (NaN: missing), and its power of
// 2 against the step of the unscaled values (-1: none to compare).
struct Number {
  std::string table;
  Keys keys;
  std::string column;
  double exact;
  int power = -1;
};

struct Case {
  const char *name;
  std::string csv;       // the data set "s"
  std::string base_csv;  // its values as they were (the data set "b"), or none
  int k;                 // the power of 2 between them
  std::string statements;
  int rc;
  std::string warnings;
  std::vector<Number> numbers;
};

class NumberRangeEdges : public orv_test::ProgramTest {
 protected:
  NumberRangeEdges() : ProgramTest("orv-range-edges") {}
  void check(const Case &c) {
    SCOPED_TRACE(c.name);
    write("s", c.csv);
    const ProgramOutput out = run("proc orvantis data=s " + c.statements + " run;");
    EXPECT_EQ(out.return_code(), c.rc) << out.log;
    EXPECT_EQ(range_warnings(out), c.warnings) << out.log;
    ProgramOutput base;
    if (!c.base_csv.empty()) {
      write("b", c.base_csv);
      base = run("proc orvantis data=b " + c.statements + " run;");
      ASSERT_EQ(base.return_code(), 0) << base.log;
    }
    for (const Number &n : c.numbers) {
      const std::string what = n.table + " " + n.keys.back().second + " " + n.column;
      const double got = table_number(out, n.table, n.keys, n.column);
      if (std::isnan(n.exact)) {
        EXPECT_TRUE(std::isnan(got)) << what << ": " << got;
        continue;
      }
      EXPECT_NEAR(got, n.exact, 1e-12 * std::fabs(n.exact)) << what;
      if (n.power >= 0 && !c.base_csv.empty())
        EXPECT_EQ(got, std::ldexp(table_number(base, n.table, n.keys, n.column), n.power * c.k)) << what;
    }
  }
};

const Keys kY = {{"VarName", "y"}}, kRatio = {{"NumeratorName", "y"}};
constexpr double kMissing = NAN;

TEST_F(NumberRangeEdges, LargeValuesAndControls) {
  const int k = 510;
  const Sums s = design_sums(k);
  const auto units = design_units();
  // The ratio y / x: z = w (y - R x) / X.
  const Q R = s.Y / s.X;
  std::vector<Q> zr, zm, zt;
  for (size_t i = 0; i < s.w.size(); ++i) {
    zr.push_back(s.w[i] * (s.y[i] - R * s.x[i]) / s.X);
    zm.push_back(s.w[i] * (s.y[i] - s.Y / s.W) / s.W);
    zt.push_back(s.w[i] * s.y[i]);
  }
  const Q vr = taylor(units, zr), vm = taylor(units, zm), vt = taylor(units, zt);
  const double sd = root(vt), q = t2_quantile(0.975);  // 4 PSUs in 2 strata
  const std::string design = " strata st; cluster psu; weight w;";

  // Post-strata of a DOMAIN, y times 2^503: the levels' variances of the total.
  const int kd = 503;
  std::vector<Q> dw, dy;
  std::vector<std::string> dps;
  for (const DomainRow &r : kDomain) {
    dw.push_back(Q(r.w));
    dy.push_back(Q(r.y) * Q(boost::multiprecision::cpp_int(1) << kd));
    dps.push_back(r.ps);
  }
  const std::vector<Q> da = poststratified_weights(dw, dps, {{"u", Q(100)}, {"v", Q(100)}});
  auto level_varsum = [&](const char *level) {
    std::vector<Q> ey;
    for (size_t i = 0; i < dy.size(); ++i) ey.push_back(kDomain[i].d == std::string(level) ? dy[i] : Q(0));
    return taylor(row_units(dy.size()), poststratified_total_z(da, dps, ey));
  };
  const Q vA = level_varsum("A"), vB = level_varsum("B");

  // Post-strata with controls of 1e308: the mean 23/5, its standard error
  // and the standard deviation of the total (9.2e308, past the largest
  // double).
  const double pw[] = {1, 2, 1, 3, 1, 2, 1, 3};
  std::vector<Q> gw, gy;
  std::vector<std::string> gg;
  std::string pcsv = "w,y,g\n";
  for (int i = 0; i < 8; ++i) {
    gw.push_back(Q(pw[i]));
    gy.push_back(Q(i + 1));
    gg.push_back(i % 2 ? "b" : "a");
    pcsv += csv_number(pw[i]) + "," + std::to_string(i + 1) + "," + gg.back() + "\n";
  }
  const std::vector<Q> ga = poststratified_weights(gw, gg, {{"a", Q(1e308)}, {"b", Q(1e308)}});
  Q GW = 0, GY = 0;
  for (size_t i = 0; i < ga.size(); ++i) GW += ga[i], GY += ga[i] * gy[i];
  const Q vpt = taylor(row_units(8), poststratified_total_z(ga, gg, gy));
  ASSERT_EQ(GY / GW, Q(23, 5));

  // Three values near the largest double: their total (3.7e308) overflows;
  // the jackknife's variance of it, each row a unit (the others weigh 3/2,
  // coefficient 2/3), has a root that is a number.
  const Q big[] = {Q(1e308), Q(1e308), Q(1.7e308)};
  const Q big_total = big[0] + big[1] + big[2];
  Q big_jk = 0;
  for (const Q &y : big) big_jk += Q(2, 3) * (Q(3, 2) * (big_total - y) - big_total) * (Q(3, 2) * (big_total - y) - big_total);

  const Keys kA = {{"d", "A"}, {"VarName", "y"}}, kB = {{"d", "B"}, {"VarName", "y"}};
  const Case cases[] = {
      {"a ratio of large values",
       design_csv(k),
       design_csv(0),
       k,
       "ratio var t clm;" + design + " var y x; ratio y / x;",
       0,
       "",
       {{"Ratio", kRatio, "Ratio", (double)R, 0},
        {"Ratio", kRatio, "StdErr", root(vr), 0},
        {"Ratio", kRatio, "Var", (double)vr, 0},
        {"Ratio", kRatio, "t", (double)R / root(vr), 0},
        {"Ratio", kRatio, "Probt", t2_two_sided((double)R / root(vr)), 0},
        {"Ratio", kRatio, "LowerCL", (double)R - q * root(vr), 0},
        {"Ratio", kRatio, "UpperCL", (double)R + q * root(vr), 0}}},
      {"the design effect of large values",
       design_csv(k),
       design_csv(0),
       k,
       "mean stderr deff;" + design + " var y;",
       0,
       "",
       {{"Statistics", kY, "DEFF", (double)(vm / srs_mean_variance(s)), 0}}},
      {"the design effect of large values, jackknife",
       design_csv(k),
       design_csv(0),
       k,
       "varmethod=jk mean stderr deff;" + design + " var y;",
       0,
       "",
       {{"Statistics", kY, "DEFF", (double)(jackknife_mean_variance(s) / srs_mean_variance(s)), 0}}},
      {"the mean and total of large values",
       design_csv(k),
       design_csv(0),
       k,
       "mean var stderr clm sum std varsum clsum cvsum;" + design + " var y;",
       4,
       "WARNING: Statistics of y overflow the range of numbers and are shown as missing: the variance of the "
       "total.\n",
       {{"Statistics", kY, "Mean", (double)(s.Y / s.W), 1},
        {"Statistics", kY, "Var", (double)vm, 2},
        {"Statistics", kY, "StdErr", root(vm), 1},
        {"Statistics", kY, "LowerCLMean", (double)(s.Y / s.W) - q * root(vm), 1},
        {"Statistics", kY, "Sum", (double)s.Y, 1},
        {"Statistics", kY, "StdDev", sd, 1},
        {"Statistics", kY, "VarSum", kMissing},
        {"Statistics", kY, "LowerCLSum", (double)s.Y - q * sd, 1},
        {"Statistics", kY, "UpperCLSum", (double)s.Y + q * sd, 1},
        {"Statistics", kY, "CVSUM", sd / (double)s.Y, 0}}},
      {"the post-stratified totals of DOMAIN levels of large values",
       domain_csv(kd),
       domain_csv(0),
       kd,
       "sum varsum; weight w; var y; domain d; poststrata ps / posttotal=(100 100);",
       0,
       "",
       {{"Domain", kA, "VarSum", (double)vA, 2}, {"Domain", kB, "VarSum", (double)vB, 2}}},
      {"post-strata controls of 1e308",
       pcsv,
       "",
       0,
       "mean sum stderr std; weight w; var y; poststrata g / posttotal=(1e308 1e308);",
       4,
       "WARNING: Statistics of y overflow the range of numbers and are shown as missing: the total.\n",
       {{"Statistics", kY, "Mean", 4.6},
        {"Statistics", kY, "StdErr", root(vpt / (GW * GW))},
        {"Statistics", kY, "Sum", kMissing},
        {"Statistics", kY, "StdDev", root(vpt)}}},
      {"a total past the largest number",
       "y\n1e308\n1e308\n1.7e308\n",
       "",
       0,
       "mean sum std cvsum clsum; var y;",
       4,
       "WARNING: Statistics of y overflow the range of numbers and are shown as missing: the total; the variance "
       "of the total (its standard deviation and limits); the coefficient of variation of the total.\n",
       {{"Statistics", kY, "Mean", (double)(big_total / 3)},
        {"Statistics", kY, "Sum", kMissing},
        {"Statistics", kY, "CVSUM", kMissing},
        {"Statistics", kY, "LowerCLSum", kMissing}}},
      {"a total past the largest number, jackknife",
       "y\n1e308\n1e308\n1.7e308\n",
       "",
       0,
       "varmethod=jk mean sum std cvsum clsum; var y;",
       4,
       "WARNING: Statistics of y overflow the range of numbers and are shown as missing: the total; the "
       "coefficient of variation of the total; the limits of the total.\n",
       {{"Statistics", kY, "Sum", kMissing},
        {"Statistics", kY, "StdDev", root(big_jk)},
        {"Statistics", kY, "CVSUM", kMissing},
        {"Statistics", kY, "LowerCLSum", kMissing}}},
  };
  for (const Case &c : cases) check(c);

  // The jackknife's replicate median of values times 2^700, whose squared
  // deviations overflow: its standard error and limits those of the values
  // as they were, times 2^700 (the deviations are held at a power of 2).
  const Keys median = {{"VarName", "y"}, {"PercentileLabel", "Median"}};
  write("s", design_csv(700));
  write("b", design_csv(0));
  const std::string statements = "varmethod=jk median;" + design + " var y; run;";
  const ProgramOutput big_run = run("proc orvantis data=s " + statements), base = run("proc orvantis data=b " + statements);
  ASSERT_EQ(big_run.return_code(), 0) << big_run.log;
  for (const char *column : {"Estimate", "StdErr", "LowerCL", "UpperCL"}) {
    const double want = std::ldexp(table_number(base, "Quantiles", median, column), 700);
    ASSERT_FALSE(std::isnan(want)) << column;
    EXPECT_EQ(table_number(big_run, "Quantiles", median, column), want) << column;
  }
}

TEST_F(NumberRangeEdges, TinyTotalsNameTheirCoefficientOfVariation) {
  // The design's rows with y times 2^-1000 and w times 2^-100 (and a DOMAIN
  // g): the rows' products w y lie below the normal numbers, so the total
  // and its variance are missing and named; its coefficient of variation,
  // missing with them, was named by none.  The mean and its standard error
  // are 2^-1000 times those of the rows as they were.
  auto csv = [](int ky, int kw) {
    std::string out = "st,psu,w,y,g\n";
    int i = 0;
    for (const DesignRow &r : kDesign)
      out += std::to_string(r.st) + "," + std::to_string(r.psu) + "," + csv_number(std::ldexp(r.w, kw)) + "," +
             csv_number(std::ldexp(r.y, ky)) + "," + (i++ % 2 ? "b" : "a") + "\n";
    return out;
  };
  const Sums s = design_sums(0);
  const double mean = std::ldexp((double)(s.Y / s.W), -1000);
  const double se = std::ldexp(root(taylor(design_units(), [&] {
                                  std::vector<Q> z;
                                  for (size_t i = 0; i < s.w.size(); ++i) z.push_back(s.w[i] * (s.y[i] - s.Y / s.W) / s.W);
                                  return z;
                                }())),
                               -1000);
  const double jk_se = std::ldexp(root(jackknife_mean_variance(s)), -1000);
  const std::string design = " strata st; cluster psu; weight w; var y;";
  const std::string lost =
      "WARNING: Statistics of y underflow the range of numbers and are shown as missing: the total; the variance of "
      "the total (its standard deviation and limits)";
  const Number sum = {"Statistics", kY, "Sum", kMissing}, cvsum = {"Statistics", kY, "CVSUM", kMissing},
               shown_mean = {"Statistics", kY, "Mean", mean, 1};
  auto stderr_of = [](double v) { return Number{"Statistics", kY, "StdErr", v, 1}; };
  const Keys kA = {{"g", "a"}, {"VarName", "y"}};
  const Case cases[] = {
      {"Taylor", csv(-1000, -100), csv(0, 0), -1000, "sum cvsum mean stderr;" + design, 4,
       lost + "; the coefficient of variation of the total.\n", {sum, cvsum, shown_mean, stderr_of(se)}},
      {"jackknife", csv(-1000, -100), csv(0, 0), -1000, "varmethod=jk sum cvsum mean stderr;" + design, 4,
       lost + "; the coefficient of variation of the total.\n", {sum, cvsum, shown_mean, stderr_of(jk_se)}},
      {"BRR", csv(-1000, -100), csv(0, 0), -1000, "varmethod=brr sum cvsum mean stderr;" + design, 4,
       lost + "; the coefficient of variation of the total.\n", {sum, cvsum, shown_mean}},
      {"without CVSUM asked for", csv(-1000, -100), csv(0, 0), -1000, "sum mean stderr;" + design, 4, lost + ".\n",
       {sum, shown_mean}},
      {"DOMAIN levels", csv(-1000, -100), csv(0, 0), -1000, "sum cvsum mean;" + design + " domain g;", 4,
       lost + "; the coefficient of variation of the total.\n" +
           "WARNING: In the levels of the domain g, statistics of y underflow the range of numbers and are shown as "
           "missing: the total; the variance of the total (its standard deviation and limits); the coefficient of "
           "variation of the total.\n",
       {{"Domain", kA, "Sum", kMissing}, {"Domain", kA, "CVSUM", kMissing}}},
  };
  for (const Case &c : cases) check(c);
}

TEST_F(NumberRangeEdges, QuantilesAndReplicatesUnderHugeControls) {
  // Post-strata whose controls total past the largest number, with the
  // median (Taylor) and under replication: a post-stratified mean, median
  // and their standard errors and limits ignore a common factor of the
  // controls, totals and their standard deviations take it.  With controls
  // 2^1023 each every such number is 2^1023 times that with controls 1 to
  // the bit, or missing and named; with 1e308, to 1e-12.  (The medians were
  // missing, their standard errors and limits 0 under Taylor; the
  // replicates' mean standard errors, the medians and their standard errors
  // were missing unnamed; a standard deviation past the largest number was
  // an infinity.)
  const std::string csv = "st,w,y,g\n1,1,1,a\n1,2,2,b\n2,1,3,a\n2,3,4,b\n3,1,5,a\n3,2,6,b\n4,1,7,a\n4,3,8,b\n";
  write("s", csv);
  const Keys median = {{"VarName", "y"}, {"Quantile", "0.5"}};
  struct Shown {
    const char *table, *column;
    int power;           // of the controls' factor
    const char *named;   // the WARNING's name of it when missing
  } const shown[] = {{"Statistics", "Mean", 0, ""},
                     {"Statistics", "StdErr", 0, ""},
                     {"Statistics", "Sum", 1, "the total"},
                     {"Statistics", "StdDev", 1, "the variance of the total (its standard deviation and limits)"},
                     {"Quantiles", "Estimate", 0, ""},
                     {"Quantiles", "StdErr", 0, ""},
                     {"Quantiles", "LowerCL", 0, ""},
                     {"Quantiles", "UpperCL", 0, ""}};
  const char *const methods[] = {"", "varmethod=jk", "varmethod=jk(naiveqvar)", "varmethod=brr",
                                 "varmethod=bootstrap(reps=10 seed=3)"};
  for (const char *method : methods) {
    auto step = [&](const std::string &controls) {
      return run(std::string("proc orvantis data=s mean stderr sum std median ") + method +
                 "; strata st; weight w; var y; poststrata g / posttotal=(" + controls + "); run;");
    };
    const ProgramOutput base = step("1 1");
    ASSERT_EQ(base.return_code(), 0) << base.log;
    const struct {
      const char *controls;
      double factor;
    } scales[] = {{"8.98846567431158e307 8.98846567431158e307", std::ldexp(1, 1023)}, {"1e308 1e308", 1e308}};
    for (const auto &sc : scales) {
      SCOPED_TRACE(std::string(method) + ", controls " + sc.controls);
      const ProgramOutput out = step(sc.controls);
      EXPECT_LE(out.return_code(), 4) << out.log;
      const std::string warnings = range_warnings(out);
      for (const Shown &n : shown) {
        const Keys &keys = std::string(n.table) == "Quantiles" ? median : kY;
        const double b = table_number(base, n.table, keys, n.column), got = table_number(out, n.table, keys, n.column);
        ASSERT_FALSE(std::isnan(b)) << n.column;
        const double want = n.power == 0 ? b : b * sc.factor;
        if (!(std::fabs(want) <= DBL_MAX)) {
          EXPECT_TRUE(std::isnan(got)) << n.column << ": " << got;
          EXPECT_NE(warnings.find(n.named), std::string::npos) << n.column << ": " << warnings;
        } else if (sc.factor == std::ldexp(1, 1023)) {
          EXPECT_EQ(got, want) << n.column;
        } else {
          EXPECT_NEAR(got, want, 1e-12 * std::fabs(want)) << n.column;
        }
      }
      // Only the total, and a standard deviation past the largest number, are
      // named.
      EXPECT_EQ(warnings.find("mean"), std::string::npos) << warnings;
      EXPECT_EQ(warnings.find("quantile"), std::string::npos) << warnings;
    }
  }
}

TEST_F(NumberRangeEdges, SmallWeightsUnderPostStrata) {
  // (ps, c, dom, w): the levels' totals of c in the levels of dom, their
  // weights post-stratified to 10 and 20.
  struct Row {
    int ps;
    const char *c, *dom;
    double w;
  } const rows[] = {{1, "p", "A", 1}, {2, "q", "A", 2}, {1, "q", "B", 3}, {2, "p", "B", 1},
                    {1, "p", "A", 2}, {2, "q", "B", 3}, {1, "q", "A", 1}, {2, "p", "A", 2}};
  auto csv = [&](int k) {
    std::string out = "ps,c,dom,w\n";
    for (const Row &r : rows)
      out += std::to_string(r.ps) + "," + r.c + "," + r.dom + "," + csv_number(std::ldexp(r.w, k)) + "\n";
    return out;
  };
  std::vector<Q> w;
  std::vector<std::string> g;
  for (const Row &r : rows) w.push_back(Q(r.w)), g.push_back(std::to_string(r.ps));
  // (A common factor of the weights leaves the post-stratified weights.)
  const std::vector<Q> a = poststratified_weights(w, g, {{"1", Q(10)}, {"2", Q(20)}});
  std::vector<Number> numbers;
  for (const char *dom : {"A", "B"})
    for (const char *c : {"p", "q"}) {
      std::vector<Q> e;
      for (const Row &r : rows) e.push_back(std::string(r.dom) == dom && std::string(r.c) == c ? Q(1) : Q(0));
      const Q v = taylor(row_units(8), poststratified_total_z(a, g, e));
      const Keys keys = {{"dom", dom}, {"VarName", "c"}, {"VarLevel", c}};
      numbers.push_back({"Domain", keys, "StdDev", root(v), 0});
      numbers.push_back({"Domain", keys, "VarSum", (double)v, 0});
    }
  const std::string statements =
      "sum std varsum clsum; weight w; class c; var c; domain dom; poststrata ps / posttotal=(10 20);";
  const Case cases[] = {
      {"weights times 2^-700", csv(-700), csv(0), 0, statements, 0, "", numbers},
  };
  for (const Case &c : cases) check(c);
}

}  // namespace
