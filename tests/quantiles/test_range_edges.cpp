// Quantiles and geometric means at the edges of the range of numbers, each
// printed right (against the definitions worked in exact arithmetic, and
// exactly 2^k times the results of the data unscaled, whatever the order of
// the rows) or missing with a WARNING that names it.  One table per fault:
//
//  - a variable whose values span many orders (1 to 4 beside 1e17): the
//    estimates, distribution values and half widths near 0 were compared
//    with the rounding of the largest value (about 22), which printed the
//    10th percentile and the median as 0 with standard errors 0 (Taylor and
//    the jackknife);
//  - values near 2^-1000, or weights near 2^-700: the replicate quantiles'
//    standard errors and the geometric mean's printed 0 (their squares lie
//    below the range of numbers), Taylor quantiles without CLUSTER had no
//    standard error; a standard error that lies below the normal numbers
//    itself is missing and named;
//  - values near 2^1020 (weights near 2^700): the replicate quantiles' and
//    geometric means' standard errors were missing unnamed, the replicate
//    quantiles lost replicates whose interpolation overflowed (printing
//    wrong standard errors, or 0), the Taylor geometric mean's standard
//    error was 0 once the total overflowed; values of both signs near
//    2^1023 printed infinities (Taylor) or 0 with limits 0 (DOMAIN levels);
//    a standard error or limit beyond the largest number is missing and
//    named;
//  - values at the largest number: the Taylor geometric mean's limits were
//    infinities (the host's exp passes the largest number within the last
//    bits of its log);
//  - Taylor geometric means whose limits leave the range (values spread
//    wide, near the edges): a limit beyond the largest number took the
//    standard error and the other limits with it, one below the normal
//    numbers printed 0; that limit alone is missing and named.
#include <gtest/gtest.h>

#include <boost/math/distributions/students_t.hpp>

#include <cfloat>
#include <cmath>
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
using orv_test::ProgramOutput;
using orv_test::table_number;
using orv_test::exact::Big;
using orv_test::exact::Q;

struct Row {
  int st = 1, psu = 1;
  double w = 1, y = 0;
};

// The rows with y times 2^ky and w times 2^kw, and the supplied replicate
// weights of the delete-one-PSU jackknife (rw1 .. rw4: PSU r left out, the
// other PSU of its stratum doubled), whose coefficients are 1/2.
std::string csv_of(const std::vector<Row> &rows, int ky = 0, int kw = 0) {
  std::string s = "st,psu,w,y,rw1,rw2,rw3,rw4\n";
  std::map<int, int> stratum_of;
  for (const Row &r : rows) stratum_of[r.psu] = r.st;
  for (const Row &r : rows) {
    const double w = std::ldexp(r.w, kw);
    s += std::to_string(r.st) + "," + std::to_string(r.psu) + "," + csv_number(w) + "," + csv_number(std::ldexp(r.y, ky));
    for (int d = 1; d <= 4; ++d) s += "," + csv_number(r.psu == d ? 0 : stratum_of[d] == r.st ? 2 * w : w);
    s += "\n";
  }
  return s;
}

// ---- The definitions in exact arithmetic ----

Big big(const Q &q) { return Big(q); }

using Dist = orv_test::exact::WeightedDist;

std::vector<std::pair<Q, Q>> values_of(const std::vector<Row> &rows) {
  std::vector<std::pair<Q, Q>> v;
  for (const Row &r : rows) v.push_back({Q(r.y), Q(r.w)});
  return v;
}

double t_quantile(double df) { return boost::math::quantile(boost::math::students_t(df), 0.975); }

struct Expected {
  double estimate = NAN, se = NAN, lower = NAN, upper = NAN;
};

// Quantile p under Taylor: the Taylor variance of F(Yp) over the strata and
// (with `cluster`) PSUs, Woodruff's standard error and symmetric limits
// (missing when F -/+ t se(F) leaves 0 to 1), `df` degrees of freedom.
Expected taylor_quantile(const std::vector<Row> &rows, const Q &p, bool cluster, double df) {
  const Dist d(values_of(rows));
  Expected e;
  const Q yp = d.inverse(p * d.W), F = d.cdf(yp);
  e.estimate = (double)yp;
  orv_test::exact::UnitSums units;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Q z = Q(rows[i].w) * ((Q(rows[i].y) <= yp ? Q(1) : Q(0)) - F) / d.W;
    auto &s = units[rows[i].st][cluster ? rows[i].psu : (long)i];
    s.first += z;
    s.second += z;
  }
  const double seF = orv_test::exact::root(orv_test::exact::stratified_covariance(units));
  const auto w = orv_test::exact::woodruff(d, yp, F, seF, t_quantile(df));
  e.se = w.se, e.lower = w.lower, e.upper = w.upper;
  return e;
}

// The jackknife's replicate quantiles: NAIVEQVAR (0) uses each replicate's
// quantile, FULLER1 (1) and FULLER3 (3) smooth it over its replicate's
// distribution within sqrt(p (1 - p) / m) (twice that for FULLER3) of its
// own F; the standard error about the full sample's estimate (NAIVEQVAR) or
// the replicates' mean, each replicate with the coefficient 1/2 (two PSUs a
// stratum).
Big replicate_quantile(const Dist &d, const Q &p, int mode) {
  const Q q = d.inverse(p * d.W);
  if (mode == 0) return big(q);
  const Big bp = big(p), Fr = big(d.cdf(q)), s = sqrt(bp * (1 - bp) / d.n) * (mode == 3 ? 2 : 1);
  const Big lo = std::max(big(d.c[0] / d.W), Fr - s), hi = std::min(Big(1), Fr + s);
  if (!(hi - lo > 0)) return big(q);
  const Big W = big(d.W), qlo = d.inverse(lo * W), qhi = d.inverse(hi * W);
  return qlo + (bp - lo) * (qhi - qlo) / (hi - lo);
}

double jackknife_se(const std::vector<Row> &rows, const Q &p, int mode) {
  std::set<int> psus;
  for (const Row &r : rows) psus.insert(r.psu);
  std::vector<Big> reps;
  for (int gone : psus) {
    int st = 0;
    for (const Row &r : rows)
      if (r.psu == gone) st = r.st;
    std::vector<std::pair<Q, Q>> v;
    for (const Row &r : rows) v.push_back({Q(r.y), r.psu == gone ? Q(0) : Q(r.w) * (r.st == st ? 2 : 1)});
    reps.push_back(replicate_quantile(Dist(v), p, mode));
  }
  const Dist full(values_of(rows));
  Big centre = big(full.inverse(p * full.W));
  if (mode != 0) {
    centre = 0;
    for (const Big &r : reps) centre += r;
    centre /= (int)reps.size();
  }
  Big v = 0;
  for (const Big &r : reps) v += (r - centre) * (r - centre) / 2;
  return (double)sqrt(v);
}

// The sum over strata of n/(n - 1) times the spread of the units' values z
// about their stratum's mean (z: stratum -> unit -> value); `units` counts
// the units.
template <class Z>
Big stratified_variance(const Z &z, double *units = nullptr) {
  Big var = 0;
  for (const auto &[h, us] : z) {
    const int n = (int)us.size();
    if (units) *units += n;
    Big mean = 0, ss = 0;
    for (const auto &[u, v] : us) mean += v;
    mean /= n;
    for (const auto &[u, v] : us) ss += (v - mean) * (v - mean);
    var += ss * n / (n - 1);
  }
  return var;
}

// The geometric mean's Taylor standard error: exp(m) times the standard
// error of m, the weighted mean of log y, from its linearized values
// w (log y - m) / W summed per PSU, n/(n - 1) times their spread in each
// stratum; at 50 digits.
double taylor_geomean_se(const std::vector<Row> &rows, int ky) {
  Big W = 0, S = 0;
  const Big shift = Big(ky) * log(Big(2));
  for (const Row &r : rows) {
    W += Big(r.w);
    S += Big(r.w) * (log(Big(r.y)) + shift);
  }
  const Big m = S / W;
  std::map<int, std::map<int, Big>> z;
  for (const Row &r : rows) z[r.st][r.psu] += Big(r.w) * (log(Big(r.y)) + shift - m) / W;
  return (double)(exp(m) * sqrt(stratified_variance(z)));
}

// ---- Reading the tables ----

const std::vector<std::string> kQuantileColumns = {"Estimate", "StdErr", "LowerCL", "UpperCL"};
const std::vector<std::string> kGeoColumns = {"GeoMean", "GMStdErr", "LowerCLGM", "UpperCLGM"};

std::vector<double> quantile_cells(const ProgramOutput &out, const std::string &p) {
  std::vector<double> v;
  for (const std::string &c : kQuantileColumns)
    v.push_back(table_number(out, "Quantiles", {{"VarName", "y"}, {"Quantile", p}}, c));
  return v;
}

std::vector<double> geo_cells(const ProgramOutput &out) {
  std::vector<double> v;
  for (const std::string &c : kGeoColumns) v.push_back(table_number(out, "GeometricMeans", {{"VarName", "y"}}, c));
  return v;
}

void expect_rel(double got, double want, double tol, const std::string &what) {
  if (std::isnan(want))
    EXPECT_TRUE(std::isnan(got)) << what << ": " << got;
  else
    EXPECT_NEAR(got, want, tol * std::fabs(want)) << what;
}

void expect_quantile(const std::vector<double> &got, const Expected &e, const std::string &what) {
  const double want[] = {e.estimate, e.se, e.lower, e.upper};
  for (size_t c = 0; c < 4; ++c) expect_rel(got[c], want[c], 1e-12, what + " " + kQuantileColumns[c]);
}

// Each cell is exactly 2^k times the base's (missing where it is missing).
void expect_scaled(const std::vector<double> &got, const std::vector<double> &base, int k,
                   const std::vector<std::string> &columns, const std::string &what) {
  for (size_t c = 0; c < got.size(); ++c) {
    const double want = std::ldexp(base[c], k);
    if (std::isnan(want))
      EXPECT_TRUE(std::isnan(got[c])) << what << " " << columns[c] << ": " << got[c];
    else
      EXPECT_EQ(got[c], want) << what << " " << columns[c] << " against " << base[c];
  }
}

class RangeEdges : public orv_test::ProgramTest {
 protected:
  RangeEdges() : ProgramTest("orv-range-edges") {}
  ProgramOutput step(const std::string &stats_and_method, const std::string &design) {
    const ProgramOutput out = run("proc orvantis data=d " + stats_and_method + "; " + design + " weight w; var y; run;");
    EXPECT_LE(out.return_code(), 4) << out.log;
    return out;
  }
};

// ---- 1. A variable that spans many orders ----

// Two strata of two PSUs: 1, 2, 3, 4 in stratum 1, 1e17 and 2e17 in
// stratum 2, unit weights.
const std::vector<Row> kWide = {{1, 1, 1, 1}, {1, 1, 1, 2}, {1, 2, 1, 3}, {1, 2, 1, 4}, {2, 3, 1, 1e17}, {2, 4, 1, 2e17}};

struct WideCase {
  const char *name, *method;
  int mode;  // -1 Taylor, else the jackknife's replicate quantiles (0, 1, 3)
};

TEST_F(RangeEdges, QuantilesOfAVariableThatSpansManyOrders) {
  const WideCase cases[] = {{"Taylor", "", -1},
                            {"jackknife, FULLER3", " varmethod=jk", 3},
                            {"jackknife, NAIVEQVAR", " varmethod=jk(naiveqvar)", 0}};
  const std::pair<const char *, Q> fractions[] = {{"0.1", Q(1, 10)}, {"0.5", Q(1, 2)}, {"0.7", Q(7, 10)}};
  const double df = 2, t = t_quantile(df);
  for (const WideCase &c : cases) {
    std::map<std::string, std::vector<double>> base;
    // The values times 2^-1000, the weights times 2^-700 and the rows in
    // the reverse order change no digit but the values' exponent.
    struct Variant {
      int ky, kw;
      bool reversed;
    };
    for (const Variant &v : {Variant{0, 0, false}, {-1000, 0, false}, {0, -700, false}, {0, 0, true}}) {
      const int ky = v.ky, kw = v.kw;
      SCOPED_TRACE(std::string(c.name) + ", y times 2^" + std::to_string(ky) + ", w times 2^" + std::to_string(kw) +
                   (v.reversed ? ", rows reversed" : ""));
      write("d", csv_of(v.reversed ? std::vector<Row>(kWide.rbegin(), kWide.rend()) : kWide, ky, kw));
      const ProgramOutput out =
          step(std::string("quantile=(0.1 0.5 0.7)") + c.method, "strata st; cluster psu;");
      EXPECT_EQ(out.return_code(), 0) << out.log;
      for (const auto &[text, p] : fractions) {
        const std::vector<double> got = quantile_cells(out, text);
        if (ky != 0 || kw != 0 || v.reversed) {
          expect_scaled(got, base[text], ky, kQuantileColumns, std::string("p=") + text);
          continue;
        }
        base[text] = got;
        Expected e = taylor_quantile(kWide, p, true, df);
        if (c.mode >= 0) {
          // The replicate standard error, the limits t of it about the estimate.
          e.se = jackknife_se(kWide, p, c.mode);
          e.lower = e.estimate - t * e.se;
          e.upper = e.estimate + t * e.se;
        }
        expect_quantile(got, e, std::string("p=") + text);
      }
    }
  }
  // (The 10th percentile and the median are 1 and 3, whose F -/+ t se(F)
  // leave 0 to 1 under Taylor; the 70th's F has no variance, its limits are
  // the estimate.)
  EXPECT_EQ(taylor_quantile(kWide, Q(1, 10), true, df).estimate, 1);
  EXPECT_EQ(taylor_quantile(kWide, Q(1, 2), true, df).estimate, 3);
  EXPECT_EQ(taylor_quantile(kWide, Q(7, 10), true, df).se, 0);
}

// ---- 2. Values near 2^-1000, weights near 2^-700 ----

const std::vector<Row> kEight = {{1, 1, 10, 3}, {1, 1, 12, 5}, {1, 2, 9, 4},  {1, 2, 11, 8},
                                 {2, 3, 7, 6},  {2, 3, 14, 2}, {2, 4, 8, 9}, {2, 4, 13, 7}};

struct Method {
  const char *name, *options, *design;
  int mode;  // the jackknife's replicate quantiles with an exact standard error (-1: none)
};

// Every method on the eight rows: the design given by PSUs, or the
// jackknife's replicate weights of csv_of.
constexpr const char *kClusters = "strata st; cluster psu;";
const Method kMethods[] = {{"Taylor", "", kClusters, -1},
                           {"jackknife, NAIVEQVAR", " varmethod=jk(naiveqvar)", kClusters, 0},
                           {"jackknife, FULLER1", " varmethod=jk(fuller1)", kClusters, 1},
                           {"jackknife, FULLER3", " varmethod=jk", kClusters, 3},
                           {"BRR", " varmethod=brr", kClusters, -1},
                           {"Fay", " varmethod=brr(fay=0.5)", kClusters, -1},
                           {"bootstrap", " varmethod=bootstrap(reps=20 seed=7)", kClusters, -1},
                           {"replicate weights", " varmethod=jk(naiveqvar)", "repweights rw1-rw4 / jkcoefs=0.5;", 0}};

TEST_F(RangeEdges, TinyValuesAndWeightsKeepTheirStandardErrors) {
  const std::string stats = "median geomean gmstderr gmclm";
  for (const Method &m : kMethods) {
    SCOPED_TRACE(m.name);
    write("d", csv_of(kEight));
    const ProgramOutput plain = step(stats + m.options, m.design);
    write("d", csv_of(kEight, -1000));
    const ProgramOutput tiny = step(stats + m.options, m.design);
    EXPECT_EQ(tiny.return_code(), 0) << tiny.log;
    EXPECT_EQ(orv_test::range_warnings(tiny), "");
    // The median, its standard error and limits: 2^-1000 times those of
    // the values unscaled, to the bit.
    const std::vector<double> q = quantile_cells(plain, "0.5");
    expect_scaled(quantile_cells(tiny, "0.5"), q, -1000, kQuantileColumns, "median");
    if (m.mode >= 0) {
      EXPECT_EQ(q[0], 4.75);
      expect_rel(q[1], jackknife_se(kEight, Q(1, 2), m.mode), 1e-12, "median StdErr");
    }
    if (m.mode == 0) EXPECT_NEAR(q[1], 1.7141780226610777, 1e-12);
    if (m.options[0] != '\0') EXPECT_GT(q[1], 0);
    // The geometric mean, its standard error and limits: 2^-1000 times
    // those unscaled, to a few units in the last place (exp and log).
    const std::vector<double> gp = geo_cells(plain), gt = geo_cells(tiny);
    for (size_t c = 0; c < gp.size(); ++c) {
      EXPECT_GT(gp[c], 0) << kGeoColumns[c];
      expect_rel(gt[c], std::ldexp(gp[c], -1000), 1e-13, "geometric " + kGeoColumns[c]);
    }
    EXPECT_LT(gt[2], gt[0]);
    EXPECT_GT(gt[3], gt[0]);
    if (m.options[0] == '\0') {
      expect_rel(gp[1], taylor_geomean_se(kEight, 0), 1e-12, "geometric Taylor StdErr");
      expect_rel(gt[1], taylor_geomean_se(kEight, -1000), 1e-12, "geometric Taylor StdErr, tiny");
      EXPECT_NEAR(gp[1], 1.2528354119598192, 1e-12);
    }
  }

  // Taylor quantiles without CLUSTER: weights times 2^-700 and 2^700 give
  // the median, its standard error and limits of the weights as they are,
  // to the bit, which are those of the definition.
  std::vector<Row> ten;
  const double w[] = {1, 2, 3, 1, 2, 3, 1, 2, 3, 1}, y[] = {3, 7, 1, 9, 4, 6, 2, 8, 5, 10};
  for (int i = 0; i < 10; ++i) ten.push_back({1 + i % 2, i + 1, w[i], y[i]});
  write("d", csv_of(ten));
  const std::vector<double> base = quantile_cells(step("median", "strata st;"), "0.5");
  expect_quantile(base, taylor_quantile(ten, Q(1, 2), false, 8), "median, weights as they are");
  EXPECT_NEAR(base[1], 1.08293288, 1e-8);
  for (int kw : {-700, 700}) {
    write("d", csv_of(ten, 0, kw));
    expect_scaled(quantile_cells(step("median", "strata st;"), "0.5"), base, 0, kQuantileColumns,
                  "median, weights times 2^" + std::to_string(kw));
  }

  // Values 2^-1000 (1 + k 2^-40): standard errors near 2^-1040, below the
  // normal numbers, are missing with their limits and named.
  std::vector<Row> close = kEight;
  for (Row &r : close) r.y = std::ldexp(1 + std::ldexp(r.y, -40), -1000);
  write("d", csv_of(close));
  for (const char *method : {"", " varmethod=jk(naiveqvar)"}) {
    SCOPED_TRACE(std::string("standard errors below the normal numbers,") + method);
    const ProgramOutput out = step(stats + method, kClusters);
    EXPECT_EQ(out.return_code(), 4);
    const std::vector<double> g = geo_cells(out);
    EXPECT_GT(g[0], 0);
    for (size_t c = 1; c < 4; ++c) EXPECT_TRUE(std::isnan(g[c])) << kGeoColumns[c] << ": " << g[c];
    std::string want = "the standard error of the geometric mean (its limits)";
    if (method[0] != '\0') {
      const std::vector<double> q = quantile_cells(out, "0.5");
      EXPECT_GT(q[0], 0);
      for (size_t c = 1; c < 4; ++c) EXPECT_TRUE(std::isnan(q[c])) << kQuantileColumns[c] << ": " << q[c];
      want = "the standard errors of the quantiles (their limits); " + want;
    }
    EXPECT_EQ(orv_test::range_warnings(out),
              "WARNING: Statistics of y underflow the range of numbers and are shown as missing: " + want + ".\n");
  }
}

// ---- 3. Values near 2^1020, weights near 2^700 ----

const char *const kQuantileSeNames = "the standard errors of the quantiles (their limits)";
const char *const kGeoSeNames = "the standard error of the geometric mean (its limits)";

// Whether the WARNINGs about the range of numbers name `what`.
bool names(const ProgramOutput &out, const std::string &what) {
  return orv_test::range_warnings(out).find(what) != std::string::npos;
}

// The eight rows of two signs near 2^1023 (v: 1.9 times 2^ky): each
// stratum's first PSU at -v, its second at +v, unit weights.
std::vector<Row> flip_rows(int ky) {
  const double v = std::ldexp(1.9, ky);
  std::vector<Row> rows;
  for (int psu = 1; psu <= 4; ++psu)
    for (int i = 0; i < 2; ++i) rows.push_back({(psu + 1) / 2, psu, 1, psu % 2 ? -v : v});
  return rows;
}

TEST_F(RangeEdges, LargeValuesKeepTheirStandardErrors) {
  const std::string stats = "quantile=(0.25 0.5) geomean gmstderr gmclm";
  const std::pair<const char *, Q> fractions[] = {{"0.25", Q(1, 4)}, {"0.5", Q(1, 2)}};
  for (const Method &m : kMethods) {
    SCOPED_TRACE(m.name);
    write("d", csv_of(kEight));
    const ProgramOutput plain = step(stats + m.options, m.design);
    for (const auto &[text, p] : fractions)
      if (m.mode >= 0) expect_rel(quantile_cells(plain, text)[1], jackknife_se(kEight, p, m.mode), 1e-12, "StdErr");
    const std::vector<double> gp = geo_cells(plain);
    // Squared deviations of values near 2^1000 overflow; 2^1020 leaves the
    // largest value 9 2^1020 a factor 1.7 below the largest number.
    for (int ky : {1000, 1020}) {
      SCOPED_TRACE("y times 2^" + std::to_string(ky));
      write("d", csv_of(kEight, ky));
      const ProgramOutput big = step(stats + m.options, m.design);
      EXPECT_FALSE(names(big, kQuantileSeNames) || names(big, kGeoSeNames)) << orv_test::range_warnings(big);
      // The quantiles, their standard errors and limits: 2^ky times those
      // of the values unscaled, to the bit.
      for (const auto &[text, p] : fractions)
        expect_scaled(quantile_cells(big, text), quantile_cells(plain, text), ky, kQuantileColumns,
                      std::string("p=") + text);
      // The geometric mean's: to a few units in the last place (exp, log).
      const std::vector<double> gb = geo_cells(big);
      for (size_t c = 0; c < gp.size(); ++c) {
        EXPECT_GT(gp[c], 0) << kGeoColumns[c];
        expect_rel(gb[c], std::ldexp(gp[c], ky), 1e-12, "geometric " + kGeoColumns[c]);
      }
      if (m.options[0] == '\0') expect_rel(gb[1], taylor_geomean_se(kEight, ky), 1e-12, "geometric Taylor StdErr");
    }
  }

  // Taylor quantiles without CLUSTER (whose limits of F leave 0 to 1 less
  // often): values times 2^1020 with weights times 2^700 or 2^-700.
  std::vector<Row> ten;
  const double w[] = {1, 2, 3, 1, 2, 3, 1, 2, 3, 1}, y[] = {3, 7, 1, 9, 4, 6, 2, 8, 5, 10};
  for (int i = 0; i < 10; ++i) ten.push_back({1 + i % 2, i + 1, w[i], y[i]});
  write("d", csv_of(ten));
  const ProgramOutput base = step("median geomean gmstderr gmclm", "strata st;");
  expect_quantile(quantile_cells(base, "0.5"), taylor_quantile(ten, Q(1, 2), false, 8), "median");
  for (int kw : {0, 700, -700}) {
    SCOPED_TRACE("y times 2^1020, w times 2^" + std::to_string(kw));
    write("d", csv_of(ten, 1020, kw));
    const ProgramOutput out = step("median geomean gmstderr gmclm", "strata st;");
    EXPECT_FALSE(names(out, kQuantileSeNames) || names(out, kGeoSeNames)) << orv_test::range_warnings(out);
    expect_scaled(quantile_cells(out, "0.5"), quantile_cells(base, "0.5"), 1020, kQuantileColumns, "median");
    const std::vector<double> g = geo_cells(out), g0 = geo_cells(base);
    for (size_t c = 0; c < g.size(); ++c) expect_rel(g[c], std::ldexp(g0[c], 1020), 1e-12, kGeoColumns[c]);
  }
}

TEST_F(RangeEdges, LargeStandardErrorsBeyondTheRangeAreMissingAndNamed) {
  const std::string cluster = "strata st; cluster psu;";
  // Values -/+1.9 2^1023: the replicate medians swing from one to the
  // other, and the smoothed ones lie beyond them (near -2.25 2^1023).  With
  // ALPHA=0.99 the limits lie close to the estimate: the standard errors,
  // 2^1023 times those of -/+1.9, are numbers; with the usual 0.05 the
  // limits are not, and the three are missing and named.
  const struct {
    const char *name, *options;
    int mode;
  } methods[] = {{"jackknife, NAIVEQVAR", " varmethod=jk(naiveqvar)", 0},
                 {"jackknife, FULLER1", " varmethod=jk(fuller1)", 1},
                 {"jackknife, FULLER3", " varmethod=jk", 3},
                 {"jackknife, FULLER2", " varmethod=jk(fuller2)", -1},
                 {"BRR", " varmethod=brr", -1}};
  for (const auto &m : methods) {
    SCOPED_TRACE(m.name);
    write("d", csv_of(flip_rows(0)));
    const ProgramOutput small = step(std::string("median alpha=0.99") + m.options, cluster);
    const std::vector<double> q = quantile_cells(small, "0.5");
    EXPECT_EQ(q[0], -1.9);
    // (The smoothing's reference above takes no ties: NAIVEQVAR's alone.)
    if (m.mode == 0) expect_rel(q[1], jackknife_se(flip_rows(0), Q(1, 2), 0), 1e-12, "StdErr");
    EXPECT_GT(q[1], 0);
    write("d", csv_of(flip_rows(1023)));
    const ProgramOutput near = step(std::string("median alpha=0.99") + m.options, cluster);
    EXPECT_FALSE(names(near, kQuantileSeNames)) << orv_test::range_warnings(near);
    expect_scaled(quantile_cells(near, "0.5"), q, 1023, kQuantileColumns, "median");
    // The same with the values kept for quantiles in utility files.
    const ProgramOutput files = run("options memsize=1; proc orvantis data=d median alpha=0.99" +
                                    std::string(m.options) + "; " + cluster + " weight w; var y; run;");
    expect_scaled(quantile_cells(files, "0.5"), q, 1023, kQuantileColumns, "median, in files");
    const ProgramOutput beyond = step(std::string("median") + m.options, cluster);
    const std::vector<double> b = quantile_cells(beyond, "0.5");
    EXPECT_EQ(b[0], std::ldexp(-1.9, 1023));
    for (size_t c = 1; c < 4; ++c) EXPECT_TRUE(std::isnan(b[c])) << kQuantileColumns[c] << ": " << b[c];
    // (FULLER2's limits of F leave 0 to 1 for -/+1.9 already: missing, with
    // nothing to name.)
    write("d", csv_of(flip_rows(0)));
    const bool formed = !std::isnan(quantile_cells(step(std::string("median") + m.options, cluster), "0.5")[1]);
    EXPECT_EQ(names(beyond, kQuantileSeNames), formed) << orv_test::range_warnings(beyond);
    EXPECT_EQ(formed, m.mode >= 0 || m.options == std::string(" varmethod=brr"));
  }

  // Taylor (strata, no clusters): the median's half width spans both signs
  // near 2^1023 (its difference overflowed, and printed infinities), and
  // the DOMAIN levels' standard errors, which printed 0 with limits 0 once
  // the levels' means overflowed, are missing and named.
  std::vector<Row> ten;
  const double w[] = {1, 2, 3, 1, 2, 3, 1, 2, 3, 1}, y[] = {3, 7, 1, 9, 4, 6, 2, 8, 5, 10};
  for (int i = 0; i < 10; ++i) ten.push_back({1 + i % 2, i + 1, w[i], (y[i] - 5.5) / 4});
  write("d", csv_of(ten));
  const std::vector<double> base = quantile_cells(step("median", "strata st;"), "0.5");
  EXPECT_GT(base[1], 0);
  write("d", csv_of(ten, 1023));
  const ProgramOutput whole = step("median", "strata st;");
  expect_scaled(quantile_cells(whole, "0.5"), base, 1023, kQuantileColumns, "median");
  EXPECT_FALSE(names(whole, kQuantileSeNames));
  // (A level's standard error is 2^1023 times that of the values unscaled,
  // or missing and named.)
  auto with_domain = [](const std::string &data) {
    std::string out;
    for (size_t at = 0, line = 0; at < data.size(); ++line) {
      const size_t end = data.find('\n', at);
      out += data.substr(at, end - at) + (line == 0 ? ",dom" : "," + std::to_string(1 + (line - 1) / 5)) + "\n";
      at = end + 1;
    }
    return out;
  };
  write("d", with_domain(csv_of(ten)));
  const ProgramOutput unscaled = step("median alpha=0.99", "strata st; domain dom;");
  write("d", with_domain(csv_of(ten, 1023)));
  const ProgramOutput domains = step("median alpha=0.99", "strata st; domain dom;");
  for (const char *level : {"1", "2"}) {
    const std::vector<std::pair<std::string, std::string>> key = {{"dom", level}, {"Quantile", "0.5"}};
    const double se = table_number(domains, "DomainQuantiles", key, "StdErr");
    const double se0 = table_number(unscaled, "DomainQuantiles", key, "StdErr");
    EXPECT_GT(se0, 0) << "level " << level;
    if (std::isnan(se))
      EXPECT_TRUE(names(domains, "In the levels of the domain dom, statistics of y overflow the range of numbers "
                                 "and are shown as missing: the standard errors of the quantiles (their limits)."))
          << orv_test::range_warnings(domains);
    else
      EXPECT_EQ(se, std::ldexp(se0, 1023)) << "level " << level;
  }

  // Geometric means near 2^1023 whose one-sided lower limit (ALPHA=0.99
  // puts it above the mean) lies beyond the largest number: under Taylor and
  // under replication that limit alone is missing, named as such (the
  // standard error and the two-sided limits are numbers, printed); without
  // it asked for, all are printed.
  const double wide[] = {1.9, 0.001, 1.5, 0.01, 1.8, 0.002, 1.2, 0.05};
  std::vector<Row> rows = kEight;
  for (size_t i = 0; i < rows.size(); ++i) rows[i].y = std::ldexp(wide[i], 1023);
  write("d", csv_of(rows));
  for (const char *method : {"", " varmethod=jk"}) {
    SCOPED_TRACE(std::string("geometric mean,") + method);
    const ProgramOutput shown = step(std::string("geomean gmclm alpha=0.99") + method, cluster);
    EXPECT_FALSE(names(shown, kGeoSeNames));
    for (double g : geo_cells(shown)) EXPECT_GT(g, std::ldexp(1, 1000));
    const ProgramOutput out = step(std::string("geomean gmclm lgmclm alpha=0.99") + method, cluster);
    const std::vector<double> g = geo_cells(out);
    EXPECT_GT(g[0], 0);
    const double lower = table_number(out, "GeometricMeans", {{"VarName", "y"}}, "L1SideCLGM");
    EXPECT_TRUE(std::isnan(lower)) << lower;
    const std::vector<double> g0 = geo_cells(shown);
    for (size_t c = 1; c < 4; ++c) EXPECT_EQ(g[c], g0[c]) << kGeoColumns[c];
    EXPECT_FALSE(names(out, kGeoSeNames)) << orv_test::range_warnings(out);
    EXPECT_TRUE(names(out, "the limits of the geometric mean.")) << orv_test::range_warnings(out);
  }
}

// ---- 4. Geometric means at the largest number ----

// A weighted geometric mean lies between the smallest and the largest value,
// so values up to the largest number keep it a number: all of them the
// largest number (the Taylor limits, the mean itself, were infinities), or
// the largest number beside 2^1023.  Each cell is 2^1023 times that of the
// values in [1, 2), or, a limit asked for beyond the largest number, that
// limit alone missing, and named.
TEST_F(RangeEdges, GeometricMeansAtTheLargestNumber) {
  const double top = 2 - std::ldexp(1, -52);  // times 2^1023: the largest number
  auto rows_of = [&](bool mixed) {
    std::vector<Row> rows = kEight;
    for (size_t i = 0; i < rows.size(); ++i) rows[i].y = mixed && i % 2 ? 1 : top;
    return rows;
  };
  const struct {
    const char *name, *stats;
    bool mixed;
  } cases[] = {{"all the largest number", "geomean gmstderr gmclm", false},
               {"the largest number beside 2^1023", "geomean gmstderr", true},
               {"the largest number beside 2^1023, limits", "geomean gmstderr gmclm", true}};
  for (const auto &c : cases)
    for (const Method &m : kMethods) {
      SCOPED_TRACE(std::string(c.name) + ", " + m.name);
      const std::vector<Row> rows = rows_of(c.mixed);
      const bool limits = std::string(c.stats).find("gmclm") != std::string::npos;
      // (Without the limits asked for, the table has the first two columns.)
      auto cells = [&](const ProgramOutput &out) {
        std::vector<double> v = {NAN, NAN, NAN, NAN};
        for (size_t col = 0; col < (limits ? 4u : 2u); ++col)
          v[col] = table_number(out, "GeometricMeans", {{"VarName", "y"}}, kGeoColumns[col]);
        return v;
      };
      write("d", csv_of(rows));
      const std::vector<double> plain = cells(step(c.stats + std::string(m.options), m.design));
      write("d", csv_of(rows, 1023));
      const ProgramOutput out = step(c.stats + std::string(m.options), m.design);
      const std::vector<double> got = cells(out);
      bool beyond = false;  // a limit asked for lies beyond the largest number
      for (size_t col = 2; col < 4 && limits; ++col) beyond = beyond || !(std::ldexp(plain[col], 1023) <= DBL_MAX);
      EXPECT_FALSE(names(out, kGeoSeNames)) << orv_test::range_warnings(out);
      EXPECT_EQ(names(out, "the limits of the geometric mean"), beyond) << orv_test::range_warnings(out);
      for (size_t col = 0; col < got.size(); ++col) {
        if (col >= 2 && limits && !(std::ldexp(plain[col], 1023) <= DBL_MAX)) {
          EXPECT_TRUE(std::isnan(got[col])) << kGeoColumns[col] << ": " << got[col];
          continue;
        }
        if (col >= 2 && !limits) continue;
        EXPECT_LE(got[col], DBL_MAX) << kGeoColumns[col];
        expect_rel(got[col], std::ldexp(plain[col], 1023), 1e-12, kGeoColumns[col]);
      }
      if (m.options[0] == '\0') expect_rel(got[1], taylor_geomean_se(rows, 1023), 1e-12, "Taylor GMStdErr");
      if (!c.mixed) EXPECT_EQ(got[1], 0);
    }
}

}  // namespace

namespace {

// ---- 5. Taylor geometric means whose limits leave the range ----

struct GeoRow {
  int st, psu;
  double w, y;
  char d;  // the DOMAIN level, p or q
};

std::string geo_csv(const std::vector<GeoRow> &rows, int k) {
  std::string s = "st,psu,w,y,d\n";
  for (const GeoRow &r : rows)
    s += std::to_string(r.st) + "," + std::to_string(r.psu) + "," + csv_number(r.w) + "," +
         csv_number(std::ldexp(r.y, k)) + "," + r.d + "\n";
  return s;
}

// The Taylor geometric mean of the rows of level `d` (0: every row), values
// times 2^k, at 50 digits: m the weighted mean of log y, G = exp(m); s the
// standard error of m from the linearized values w (log y - m) / W of the
// level's rows (0 outside it), summed per PSU (`cluster`) or per row, n/(n-1)
// times their spread in each stratum; the standard error G s (the delta
// method) and the limits exp(m -/+ t s), two-sided at 1 - alpha/2 and
// one-sided at 1 - alpha, with df units less strata.
struct GeoExact {
  Big G, se, limits[4];  // LowerCLGM, UpperCLGM, L1SideCLGM, U1SideCLGM
};

GeoExact taylor_geomean(const std::vector<GeoRow> &rows, int k, char d, bool cluster, double alpha) {
  const Big shift = Big(k) * log(Big(2));
  auto in = [&](const GeoRow &r) { return d == 0 || r.d == d; };
  Big W = 0, S = 0;
  for (const GeoRow &r : rows)
    if (in(r)) W += Big(r.w), S += Big(r.w) * (log(Big(r.y)) + shift);
  const Big m = S / W;
  std::map<int, std::map<long, Big>> z;
  std::set<int> strata;
  for (size_t i = 0; i < rows.size(); ++i) {
    const GeoRow &r = rows[i];
    strata.insert(r.st);
    z[r.st][cluster ? r.psu : (long)i] += in(r) ? Big(r.w) * (log(Big(r.y)) + shift - m) / W : Big(0);
  }
  double units = 0;
  const Big s = sqrt(stratified_variance(z, &units));
  const boost::math::students_t t(units - (double)strata.size());
  const double t2 = boost::math::quantile(t, 1 - alpha / 2), t1 = boost::math::quantile(t, 1 - alpha);
  GeoExact e;
  e.G = exp(m);
  e.se = e.G * s;
  e.limits[0] = exp(m - t2 * s);
  e.limits[1] = exp(m + t2 * s);
  e.limits[2] = exp(m - t1 * s);
  e.limits[3] = exp(m + t1 * s);
  return e;
}

// Whether a range WARNING of the whole sample (`domain` false) or of the
// levels of the domain d says that the limits of the geometric mean of y
// overflow (`kind` "overflow") or underflow.
bool names_geo_limits(const ProgramOutput &out, bool domain, const std::string &kind) {
  const std::string head = domain ? "WARNING: In the levels of the domain d, statistics of y " + kind
                                  : "WARNING: Statistics of y " + kind;
  const std::string lines = orv_test::range_warnings(out);
  for (size_t at = 0; at < lines.size();) {
    const size_t end = lines.find('\n', at);
    const std::string line = lines.substr(at, end - at);
    if (line.rfind(head, 0) == 0 && line.find("the limits of the geometric mean") != std::string::npos) return true;
    at = end + 1;
  }
  return false;
}

// Geometric means under Taylor, with and without CLUSTER, of the whole
// sample and of DOMAIN levels: a limit beyond the largest number or below
// the normal numbers is missing alone and named (the upper one took the
// standard error and the other limits with it; the lower one printed 0),
// while the standard error and the limits that are numbers are printed, to
// 1e-12 of the definition at 50 digits.  Values of ordinary magnitudes
// spread wide (1e-9 to 3e11), and values 2^-30 to 2^30 whose extremes hold
// most of the weight, times 2^k up to the edges of the range.
TEST_F(RangeEdges, TaylorGeometricMeanKeepsItsStandardErrorBesideLostLimits) {
  std::vector<GeoRow> spread;
  const double values[] = {1e-9, 3e11, 2.5, 7e3, 1.25e5, 0.004, 9e8, 60, 1.5e10, 0.3, 42, 8e6};
  for (int i = 0; i < 12; ++i) spread.push_back({1 + i / 4, 1 + i / 2, 1.0 + i % 3, values[i], "pq"[i % 2]});
  const double A = std::ldexp(1, 30), a = std::ldexp(1, -30);
  const std::vector<GeoRow> heavy = {{1, 1, 9, A, 'p'}, {1, 1, 1, 8, 'q'},   {1, 2, 1, 1.0 / 32, 'p'}, {1, 2, 8, a, 'q'},
                                     {2, 3, 1, 2, 'p'}, {2, 3, 9, a, 'p'},   {2, 4, 8, A, 'q'},        {2, 4, 1, 128, 'q'},
                                     {3, 5, 8, A, 'p'}, {3, 5, 1, 0.25, 'q'}, {3, 6, 1, 1, 'p'},      {3, 6, 9, a, 'q'}};
  const struct {
    const char *name;
    const std::vector<GeoRow> &rows;
    double alpha;
    std::vector<int> scales;
  } cases[] = {{"values from 1e-9 to 3e11", spread, 0.05, {0}},
               {"heavy extremes", heavy, 0.01, {0, 930, 950, 970, 980, 986, 990, -930, -950, -970, -978, -984, -990}}};
  const char *const kLimitColumns[] = {"LowerCLGM", "UpperCLGM", "L1SideCLGM", "U1SideCLGM"};
  int kept = 0, over = 0, under = 0;  // limits of each kind met
  for (const auto &c : cases)
    for (int k : c.scales)
      for (bool cluster : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + ", values times 2^" + std::to_string(k) +
                     (cluster ? ", CLUSTER" : ", no CLUSTER"));
        write("d", geo_csv(c.rows, k));
        const ProgramOutput out = run("proc orvantis data=d allgeo alpha=" + csv_number(c.alpha) + "; strata st;" +
                                      (cluster ? " cluster psu;" : "") + " weight w; var y; domain d; run;");
        ASSERT_LE(out.return_code(), 4) << out.log;
        EXPECT_EQ(orv_test::range_warnings(out).find("standard error of the geometric mean"), std::string::npos)
            << orv_test::range_warnings(out);
        for (bool domain : {false, true}) {
          bool lost_over = false, lost_under = false;
          for (char level : domain ? std::vector<char>{'p', 'q'} : std::vector<char>{0}) {
            SCOPED_TRACE(level ? std::string("level ") + level : std::string("whole sample"));
            const GeoExact e = taylor_geomean(c.rows, k, level, cluster, c.alpha);
            auto cell = [&](const char *column) {
              return domain ? table_number(out, "DomainGeoMeans", {{"d", std::string(1, level)}, {"VarName", "y"}},
                                           column)
                            : table_number(out, "GeometricMeans", {{"VarName", "y"}}, column);
            };
            ASSERT_TRUE(e.se < Big(DBL_MAX) && e.se > Big(DBL_MIN));
            expect_rel(cell("GeoMean"), (double)e.G, 1e-12, "GeoMean");
            expect_rel(cell("GMStdErr"), (double)e.se, 1e-12, "GMStdErr");
            for (int l = 0; l < 4; ++l) {
              const Big &x = e.limits[l];
              // (No limit within the rounding of the edges.)
              ASSERT_TRUE(abs(x / Big(DBL_MAX) - 1) > 1e-9 && abs(x / Big(DBL_MIN) - 1) > 1e-9);
              const double got = cell(kLimitColumns[l]);
              if (x > Big(DBL_MAX)) {
                EXPECT_TRUE(std::isnan(got)) << kLimitColumns[l] << ": " << got;
                lost_over = true, ++over;
              } else if (x < Big(DBL_MIN)) {
                EXPECT_TRUE(std::isnan(got)) << kLimitColumns[l] << ": " << got;
                lost_under = true, ++under;
              } else {
                expect_rel(got, (double)x, 1e-12, kLimitColumns[l]);
                ++kept;
              }
            }
          }
          EXPECT_EQ(names_geo_limits(out, domain, "overflow"), lost_over) << orv_test::range_warnings(out);
          EXPECT_EQ(names_geo_limits(out, domain, "underflow"), lost_under) << orv_test::range_warnings(out);
        }
      }
  // Every kind is met.
  EXPECT_GT(kept, 0);
  EXPECT_GT(over, 0);
  EXPECT_GT(under, 0);
}

}  // namespace
