// The covariances of the DOMAIN level means (COV) and the differences of the
// level means (DIFFMEANS) near the ends of the range of numbers.
//
// Values times 2^-900 (about 1e-271) have covariances far below the smallest
// double: the table showed them all missing without a word, and the standard
// error, t, p and limits of every difference missing too, though the
// standard error (about 1e-271) is an ordinary number.  The covariances are
// now held at a power of 2 that keeps their products numbers, which changes
// no digit: the differences' standard errors are those of exact rational
// arithmetic, exactly 2^k times those of the values as they were, with t
// and p unchanged; a covariance that lies below the normal numbers (values
// times 2^-530, covariances near 1e-320) is missing and named, one that is a
// normal number (times 2^-500) is shown.  Values times 2^+900 have
// covariances past the largest double, missing and named; the differences'
// standard errors, formed at a power of 2 as well, are those of exact
// arithmetic, exactly 2^900 times those of the values as they were (they
// were missing beside the covariances).
//
// Levels far apart in size keep their covariances: two levels 1e16 apart,
// perfectly correlated, have the covariance of exact arithmetic (the root
// of the product of their variances) under Taylor and the jackknife, y
// times 2^k giving it times 2^2k exactly.  (The table took a covariance
// within 64 units in the last place of the sum of the two variances for 0:
// 4166666666.67 beside a variance of 4.2e25 showed 0.)
#include <gtest/gtest.h>

#include <cctype>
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

constexpr int kLevels = 3;
constexpr double kTiny = DBL_MIN;

struct Row {
  int st, psu, d, ps;
  double w, y;
};

// 30 rows in 3 strata of 2 PSUs (a design BRR takes), three DOMAIN levels
// and two post-strata in every stratum, rows in no order of their strata;
// weights on a grid of 1/8, y on one of 1/64, so that every scaled value is
// exact.  With `apart` the values of level 3 are 2^33 (about 1e10) times
// those of the others.
std::vector<Row> base_rows(bool apart) {
  std::vector<Row> rows;
  uint32_t seed = 977;
  auto next = [&](uint32_t m) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 9) % m;
  };
  for (int i = 0; i < 30; ++i) {
    Row r{};
    r.psu = 1 + (i * 5) % 6;
    r.st = 1 + (r.psu - 1) / 2;
    r.d = 1 + i % kLevels;
    r.ps = 1 + (int)next(2);
    r.w = 0.5 + next(21) / 8.0;
    r.y = 1 + next(9 * 64) / 64.0;
    if (apart && r.d == 3) r.y = std::ldexp(r.y, 33);
    rows.push_back(r);
  }
  return rows;
}

// The rows with y times 2^k.
std::vector<Row> scaled(bool apart, int k) {
  std::vector<Row> rows = base_rows(apart);
  for (Row &r : rows) r.y = std::ldexp(r.y, k);
  return rows;
}

// ---- Exact references ----

// The weighted mean of y in level l with weights a.
Q level_mean(const std::vector<Row> &rows, const std::vector<Q> &a, int l) {
  Q Y = 0, W = 0;
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].d == l) Y += a[i] * Q(rows[i].y), W += a[i];
  return Y / W;
}

// The Taylor covariance of the means of levels la and lb: per row the
// linearized value of a level's mean a (e - M_ps) / W, e = 1{d = l} (y -
// mean), M_ps the post-stratum's a-weighted mean of e (0 without post), a
// the row's weight (post-stratified with post); summed per PSU (per row
// without clusters), the units' covariance per stratum.
Q taylor_covariance(const std::vector<Row> &rows, int la, int lb, bool strata, bool cluster, bool post) {
  std::vector<Q> a;
  for (const Row &r : rows) a.push_back(Q(r.w) * (post ? kPostFactor[r.ps] : Q(1)));
  auto values = [&](int l) {
    const Q m = level_mean(rows, a, l);
    Q W = 0, M[3], A[3];
    std::vector<Q> e(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].d == l) e[i] = Q(rows[i].y) - m, W += a[i];
      M[rows[i].ps] += a[i] * e[i];
      A[rows[i].ps] += a[i];
    }
    std::vector<Q> z(rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
      z[i] = a[i] * (e[i] - (post ? M[rows[i].ps] / A[rows[i].ps] : Q(0))) / W;
    return z;
  };
  const std::vector<Q> za = values(la), zb = values(lb);
  orv_test::exact::UnitSums units;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto &u = units[strata ? rows[i].st : 1][cluster ? rows[i].psu : (long)i];
    u.first += za[i];
    u.second += zb[i];
  }
  return orv_test::exact::stratified_covariance(units);
}

// The jackknife's covariance: per unit (a PSU, or a row without clusters)
// deleted, the other units of its stratum weighted n/(n-1); coefficient
// (n-1)/n.
Q jackknife_covariance(const std::vector<Row> &rows, int la, int lb, bool cluster) {
  std::vector<Q> w0;
  for (const Row &r : rows) w0.push_back(Q(r.w));
  const Q fa = level_mean(rows, w0, la), fb = level_mean(rows, w0, lb);
  auto unit = [&](size_t i) { return cluster ? (long)rows[i].psu : (long)i; };
  std::map<int, std::map<long, int>> units;
  for (size_t i = 0; i < rows.size(); ++i) units[rows[i].st][unit(i)] = 1;
  Q c = 0;
  for (const auto &[h, us] : units) {
    const Q n = (long)us.size();
    for (const auto &[deleted, one] : us) {
      std::vector<Q> w(w0);
      for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].st == h) w[i] *= unit(i) == deleted ? Q(0) : n / (n - 1);
      c += (n - 1) / n * (level_mean(rows, w, la) - fa) * (level_mean(rows, w, lb) - fb);
    }
  }
  return c;
}

// ---- The program's tables ----

// The layouts of the paths that form the covariances: the observation
// store's Taylor passes (with and without clusters and post-strata) and the
// replication methods' cross products.
enum Reference { kTaylor, kJackknife, kNone };
struct Layout {
  const char *name, *option, *design;
  Reference ref;
  bool strata, cluster, post;
};

class DomainCovScale : public orv_test::ProgramTest, public ::testing::WithParamInterface<Layout> {
 protected:
  DomainCovScale() : ProgramTest("orv-domcov") {}
  void write_rows(const std::vector<Row> &rows) {
    // (With replicate weights w times 0, 1/2, 1 or 3/2 by row and replicate.)
    std::string csv = "st,psu,d,ps,w,y,rw1,rw2,rw3,rw4\n";
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row &r = rows[i];
      csv += std::to_string(r.st) + "," + std::to_string(r.psu) + "," + std::to_string(r.d) + "," +
             std::to_string(r.ps) + "," + csv_number(r.w) + "," + csv_number(r.y);
      for (size_t k = 0; k < 4; ++k) csv += "," + csv_number(r.w * 0.5 * (double)((i * 3 + k + 1) % 4));
      csv += "\n";
    }
    write("r", csv);
  }
};

// What the two tables show: per pair of levels a <= b its covariance, per
// pair a < b its difference's estimate, standard error, t and p.
struct Shown {
  std::map<std::pair<int, int>, double> cov;
  std::map<std::pair<int, int>, std::vector<double>> diff;  // DiffEst, StdErr, tValue, Probt, Lower, Upper
};
Shown shown(const ProgramOutput &out) {
  Shown s;
  for (int a = 1; a <= kLevels; ++a)
    for (int b = a; b <= kLevels; ++b) {
      s.cov[{a, b}] = table_number(out, "DomainMeanCov", {{"d", std::to_string(a)}}, "Cov" + std::to_string(b));
      if (a == b) continue;
      for (const char *col : {"DiffEst", "StdErr", "tValue", "Probt", "Lower", "Upper"})
        s.diff[{a, b}].push_back(
            table_number(out, "DomainDiffs", {{"d", std::to_string(a)}, {"_d", std::to_string(b)}}, col));
    }
  return s;
}

const Layout kLayouts[] = {
    {"Taylor, clusters", "", "strata st; cluster psu;", kTaylor, true, true, false},
    {"Taylor, strata", "", "strata st;", kTaylor, true, false, false},
    {"Taylor, clusters without strata", "", "cluster psu;", kTaylor, false, true, false},
    {"Taylor, simple", "", "", kTaylor, false, false, false},
    {"Taylor, post-strata and clusters", "", "strata st; cluster psu;", kTaylor, true, true, true},
    {"Taylor, post-strata", "", "strata st;", kTaylor, true, false, true},
    {"jackknife", " varmethod=jk", "strata st; cluster psu;", kJackknife, true, true, false},
    {"jackknife without clusters", " varmethod=jk", "strata st;", kJackknife, true, false, false},
    {"BRR", " varmethod=brr", "strata st; cluster psu;", kNone, true, true, false},
    {"BRR, Fay", " varmethod=brr(fay)", "strata st; cluster psu;", kNone, true, true, false},
    {"bootstrap", " varmethod=bootstrap(reps=20 seed=7)", "strata st; cluster psu;", kNone, true, true, false},
    {"replicate weights", "", "repweights rw1-rw4 / repcoefs=(0.25 0.5 0.75 1);", kNone, false, false, false},
};

const char kUnderflow[] =
    "WARNING: In the levels of the domain d, statistics of y underflow the range of numbers and are shown as "
    "missing: the covariances of the level means.\n";
const char kOverflow[] =
    "WARNING: In the levels of the domain d, statistics of y overflow the range of numbers and are shown as "
    "missing: the covariances of the level means.\n";

TEST_P(DomainCovScale, CovariancesAndDifferencesAtEitherEndOfTheRangeOfNumbers) {
  // Per layout (levels alike, or one of them 1e10 times the others) and
  // power of 2 of y: the covariances and the standard errors of the
  // differences against exact arithmetic where the method has a reference,
  // and against those of y as it is times 2^k (2^2k for a covariance), to
  // the last bit, on every path; t and p unchanged.
  const Layout &lay = GetParam();
  for (bool apart : {false, true}) {
    SCOPED_TRACE(std::string(lay.name) + (apart ? ", levels 1e10 apart" : ""));
    auto program = [&](const std::vector<Row> &rows) {
      write_rows(rows);
      return run(std::string("proc orvantis data=r") + lay.option + " mean stderr; weight w; " + lay.design +
                 " var y; domain d / diffmeans cov cldiff;" +
                 (lay.post ? " poststrata ps / " + post_totals(rows) + ";" : "") + " run;");
    };
    const ProgramOutput base_out = program(scaled(apart, 0));
    ASSERT_EQ(base_out.return_code(), 0) << base_out.log;
    const Shown base = shown(base_out);
    for (int k : {-900, -530, -500, 900}) {
      SCOPED_TRACE("y times 2^" + std::to_string(k));
      const std::vector<Row> rows = scaled(apart, k);
      const ProgramOutput out = program(rows);
      const Shown s = shown(out);
      // The exact covariances of this method, where it has them.
      std::map<std::pair<int, int>, Q> exact;
      if (lay.ref != kNone)
        for (const auto &[ab, v] : base.cov)
          exact[ab] = lay.ref == kTaylor
                          ? taylor_covariance(rows, ab.first, ab.second, lay.strata, lay.cluster, lay.post)
                          : jackknife_covariance(rows, ab.first, ab.second, lay.cluster);
      bool under = false;
      for (const auto &[ab, v] : base.cov) {
        const std::string what = "cov " + std::to_string(ab.first) + "," + std::to_string(ab.second);
        const double want = std::ldexp(v, 2 * k);
        if (k > 0 && v != 0) {
          EXPECT_TRUE(std::isnan(s.cov.at(ab))) << what << ": " << s.cov.at(ab);
        } else if (k > 0) {
          // (A covariance 0 from sums of 0: the levels of a simple
          // random sample.)
          EXPECT_TRUE(std::isnan(s.cov.at(ab)) || s.cov.at(ab) == 0) << what << ": " << s.cov.at(ab);
        } else if (v != 0 && std::ilogb(v) + 2 * k < std::ilogb(kTiny)) {
          EXPECT_TRUE(std::isnan(s.cov.at(ab))) << what << ": " << s.cov.at(ab);
          under = true;
        } else {
          EXPECT_EQ(s.cov.at(ab), want) << what;
          if (lay.ref != kNone) {
            // (Within 1e-9 of the bound of the covariance, the product of
            // the two standard errors.)
            const double bound = orv_test::exact::root(exact.at({ab.first, ab.first})) *
                                 orv_test::exact::root(exact.at({ab.second, ab.second}));
            EXPECT_NEAR(s.cov.at(ab), (double)exact.at(ab), 1e-9 * bound) << what;
          }
        }
      }
      for (const auto &[ab, b] : base.diff) {
        const std::string what = "diff " + std::to_string(ab.first) + "-" + std::to_string(ab.second);
        const std::vector<double> &d = s.diff.at(ab);
        EXPECT_EQ(d[0], std::ldexp(b[0], k)) << what;
        EXPECT_EQ(d[1], std::ldexp(b[1], k)) << what << " standard error";
        EXPECT_EQ(d[2], b[2]) << what << " t";
        EXPECT_EQ(d[3], b[3]) << what << " p";
        EXPECT_NEAR(d[4], std::ldexp(b[4], k), 1e-12 * std::ldexp(std::fabs(b[4]) + b[1], k)) << what << " lower";
        EXPECT_NEAR(d[5], std::ldexp(b[5], k), 1e-12 * std::ldexp(std::fabs(b[5]) + b[1], k)) << what << " upper";
        if (lay.ref != kNone) {
          const auto x = [&](int a2, int b2) { return exact.at({a2, b2}); };
          const double se = orv_test::exact::root(x(ab.first, ab.first) + x(ab.second, ab.second) -
                                                  2 * x(ab.first, ab.second));
          EXPECT_NEAR(d[1], se, 1e-9 * se) << what << " standard error, exact";
        }
      }
      const std::string warnings = range_warnings(out);
      if (k > 0) {
        EXPECT_EQ(out.return_code(), 4);
        EXPECT_NE(warnings.find(kOverflow), std::string::npos) << warnings;
      } else {
        EXPECT_EQ(out.return_code(), under ? 4 : 0) << out.log;
        EXPECT_EQ(warnings, under ? kUnderflow : "") << out.log;
      }
    }
  }
}

class DomainCovFarApart : public orv_test::ProgramTest {
 protected:
  DomainCovFarApart() : ProgramTest("orv-domcov-apart") {}
};

TEST_F(DomainCovFarApart, LevelsFarApartKeepTheirCovariance) {
  // Four PSUs, each with a row of both levels: level 2's y 1e16 times
  // level 1's, in the same order.
  const double y1[] = {0.001, 0.002, 0.004, 0.003};
  const struct {
    const char *name, *option;
    Reference ref;
  } methods[] = {{"Taylor", "", kTaylor}, {"jackknife", " varmethod=jk", kJackknife}};
  for (const auto &m : methods) {
    SCOPED_TRACE(m.name);
    double base = NAN;
    for (int k : {0, -40, 40}) {
      SCOPED_TRACE("y times 2^" + std::to_string(k));
      std::vector<Row> rows;
      std::string csv = "psu,d,y\n";
      for (int i = 0; i < 8; ++i) {
        Row r{1, 1 + i / 2, 1 + i % 2, 1, 1.0, std::ldexp(y1[i / 2] * (i % 2 ? 1e16 : 1), k)};
        rows.push_back(r);
        csv += std::to_string(r.psu) + "," + std::to_string(r.d) + "," + csv_number(r.y) + "\n";
      }
      write("apart", csv);
      const ProgramOutput out = run(std::string("proc orvantis data=apart mean stderr") + m.option +
                                    "; cluster psu; var y; domain d / cov; run;");
      ASSERT_EQ(out.return_code(), 0) << out.log;
      const double exact = (double)(m.ref == kTaylor ? taylor_covariance(rows, 1, 2, false, true, false)
                                                     : jackknife_covariance(rows, 1, 2, true));
      ASSERT_GT(exact, 0);
      const double c12 = table_number(out, "DomainMeanCov", {{"d", "1"}}, "Cov2"),
                   c21 = table_number(out, "DomainMeanCov", {{"d", "2"}}, "Cov1");
      EXPECT_NEAR(c12, exact, 1e-12 * exact);
      EXPECT_EQ(c21, c12);
      if (k == 0)
        base = c12;
      else
        EXPECT_EQ(c12, std::ldexp(base, 2 * k));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, DomainCovScale, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout> &info) {
                           std::string name;
                           for (const char *c = info.param.name; *c; ++c)
                             if (std::isalnum((unsigned char)*c)) name += *c;
                           return name;
                         });

}  // namespace
