// A DOMAIN level whose rows all lie in one PSU: its units' linearized values
// are 0 by the definitions (the PSU's sums are the level's own), so the
// Taylor standard errors of its quantiles and geometric mean, its mean's
// variance and every covariance of its mean are 0, not what rounding leaves of them; beside it
// a level that is two whole PSUs, and the twin whose one-PSU level gains a
// row in another PSU, keep their variances as the formulas give them.
// Weights and values that no power of 2 holds, rows in both orders, through
// the order columns, the observation store and the utility files; and
// with post-strata, a level in one PSU and one post-stratum beside its twin
// over two post-strata.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../quantiles/quantile_reference.h"
#include "domain_reference.h"
#include "setup/setup.h"
#include "support/program_output.h"
#include "support/program_test.h"

namespace {

using orv_test::keyed_number;
using orv_test::ProgramOutput;
using qum::data::JsonValue;

// Three strata of three PSUs, 4 to 7 rows a PSU.  "solo" is every row of
// PSU 21; "pair" every row of PSUs 11 and 12; the others p or q.  The twin moves one row of PSU 31 into "solo".
std::vector<domain_ref::Row> make_rows(bool twin) {
  std::mt19937 gen(202);
  auto uniform = [&](int n) { return (int)(gen() % (unsigned)n); };
  const double weights[] = {1.1, 2.3, 3.7};
  std::vector<domain_ref::Row> rows;
  for (int h = 1; h <= 3; ++h)
    for (int c = 0; c < 3; ++c) {
      const int psu = 10 * h + c;
      for (int i = 0, n = 4 + uniform(4); i < n; ++i) {
        domain_ref::Row r;
        r.st = h;
        r.psu = psu;
        r.w = weights[uniform(3)];
        r.y = 1 + uniform(90000) / 1000.0;
        r.sex = psu == 21 ? "solo" : psu == 11 || psu == 12 ? "pair" : uniform(2) ? "p" : "q";
        rows.push_back(r);
      }
    }
  if (twin)
    for (domain_ref::Row &r : rows)
      if (r.psu == 31) {
        r.sex = "solo";
        break;
      }
  return rows;
}

class OnePsuLevel : public orv_test::ProgramTest {
 protected:
  OnePsuLevel() : ProgramTest("orv-one-psu") {}
  void TearDown() override {
    domain_quantiles_from_store_only = 0;
    run("options memsize=536870912;");
  }
};

TEST_F(OnePsuLevel, VariancesOfALevelThatIsOneWholePsuAreZero) {
  const char *levels[] = {"p", "pair", "q", "solo"};
  struct Route {
    const char *options;
    bool store_only;
  } routes[] = {
      {"options threads cpucount=4;", false},
      {"options threads cpucount=1;", true},
      {"options memsize=1;", false},
  };
  for (bool twin : {false, true})
    for (bool reversed : {false, true}) {
      std::vector<domain_ref::Row> rows = make_rows(twin);
      if (reversed) std::reverse(rows.begin(), rows.end());
      write("d", domain_ref::level_csv(rows));
      domain_ref::Design dd;
      auto in = [](const std::string &level) { return [level](const domain_ref::Row &r) { return r.sex == level; }; };
      auto y = [](const domain_ref::Row &r) { return r.y; };
      for (const Route &route : routes) {
        SCOPED_TRACE(std::string(twin ? "twin " : "") + (reversed ? "reversed " : "") + route.options +
                     (route.store_only ? " store" : ""));
        domain_quantiles_from_store_only = route.store_only ? 1 : 0;
        const ProgramOutput out = run(std::string(route.options) +
                                      "\nproc orvantis data=d mean stderr quartiles geomean gmstderr; strata st; cluster psu; "
                                      "weight w; var y; domain d / cov; run;");
        domain_quantiles_from_store_only = 0;
        ASSERT_EQ(out.return_code(), 0) << out.log;
        const JsonValue &dq = *out.outputs("DomainQuantiles").at(0), &dm = *out.outputs("Domain").at(0),
                        &cov = *out.outputs("DomainMeanCov").at(0), &gm = *out.outputs("DomainGeoMeans").at(0);
        for (int a = 0; a < 4; ++a) {
          const std::string la = levels[a];
          const bool zero = la == "solo" && !twin;
          // The level's quantiles' standard errors (Woodruff's, where F(Yp)
          // leaves room for limits).
          std::vector<qref::Obs> obs;
          for (const domain_ref::Row &r : rows) obs.push_back(qref::Obs{r.st, r.psu, r.sex == la ? r.w : 0.0, r.y});
          qref::Design qd;
          qd.cluster = true;
          for (const char *q : {"Q1", "Median", "Q3"}) {
            const double p = std::string(q) == "Q1" ? 0.25 : std::string(q) == "Median" ? 0.5 : 0.75;
            const double se = keyed_number(dq, {{"d", la}, {"PercentileLabel", q}}, "StdErr");
            if (std::isnan(se)) continue;  // no limits at this fraction
            if (zero)
              EXPECT_EQ(se, 0.0) << la << " " << q;
            else {
              const double want = qref::quantile(obs, qd, p).se;
              EXPECT_GT(se, 0) << la << " " << q;
              EXPECT_NEAR(se, want, 1e-9 * want) << la << " " << q;
            }
          }
          const double se = keyed_number(dm, {{"d", la}}, "StdErr");
          if (zero) EXPECT_EQ(se, 0.0) << la;
          // The geometric mean's: its own times that of the mean logarithm.
          const double gse = keyed_number(gm, {{"d", la}}, "GMStdErr");
          auto log_y = [](const domain_ref::Row &r) { return std::log(r.y); };
          double lw = 0, lsum = 0;
          for (const domain_ref::Row &r : rows)
            if (r.sex == la) lw += r.w, lsum += r.w * std::log(r.y);
          const double gwant = std::exp(lsum / lw) * std::sqrt(domain_ref::domain_covariance(rows, in(la), in(la), log_y, dd));
          if (zero)
            EXPECT_EQ(gse, 0.0) << la << " geometric mean";
          else
            EXPECT_NEAR(gse, gwant, 1e-9 * gwant) << la << " geometric mean";
          // The covariances of its mean, the diagonal its variance.
          for (int b = 0; b < 4; ++b) {
            const double c = keyed_number(cov, {{"d", la}}, "Cov" + std::to_string(b + 1));
            if (zero || (std::string(levels[b]) == "solo" && !twin)) {
              EXPECT_EQ(c, 0.0) << la << " with " << levels[b];
              continue;
            }
            // Relative to the levels' variances: a covariance whose exact
            // value is 0 (levels whose units' values never meet) is what
            // the reference's rounding leaves.
            const double want = domain_ref::domain_covariance(rows, in(la), in(levels[b]), y, dd);
            const double scale = std::sqrt(domain_ref::domain_covariance(rows, in(la), in(la), y, dd) *
                                           domain_ref::domain_covariance(rows, in(levels[b]), in(levels[b]), y, dd));
            if (a == b) EXPECT_GT(c, 0) << la;
            EXPECT_NEAR(c, want, 1e-9 * scale) << la << " with " << levels[b];
          }
        }
      }
    }
}

// With post-strata (reg 1 or 2, to the totals 100 and 120), a row of
// post-stratum s has the mean's linearized value a (e (v - vbar) - M_s) / W,
// a the post-stratified weight, W the level's sum of them and M_s the mean
// of e (v - vbar) over s weighted by a: the covariance of two levels' means
// from those values, summed per PSU, long double throughout.
double poststratified_covariance(const std::vector<domain_ref::Row> &rows, const std::string &la, const std::string &lb,
                                 const std::function<double(const domain_ref::Row &)> &v) {
  const long double total[] = {0, 100, 120};
  long double wsum[3] = {0, 0, 0};
  for (const domain_ref::Row &r : rows) wsum[r.reg] += r.w;
  auto a = [&](const domain_ref::Row &r) { return r.w * total[r.reg] / wsum[r.reg]; };
  auto values = [&](const std::string &l) {
    long double W = 0, Y = 0;
    for (const domain_ref::Row &r : rows)
      if (r.sex == l) W += a(r), Y += a(r) * v(r);
    const long double mean = Y / W;
    long double M[3] = {0, 0, 0}, A[3] = {0, 0, 0};
    for (const domain_ref::Row &r : rows) {
      A[r.reg] += a(r);
      if (r.sex == l) M[r.reg] += a(r) * (v(r) - mean);
    }
    std::map<int, std::map<int, long double>> z;  // stratum, PSU
    for (const domain_ref::Row &r : rows)
      z[r.st][r.psu] += a(r) * ((r.sex == l ? v(r) - mean : 0) - M[r.reg] / A[r.reg]) / W;
    return z;
  };
  auto za = values(la), zb = values(lb);
  long double c = 0;
  for (auto &[h, us] : za) {
    const long double n = (long double)us.size();
    long double ma = 0, mb = 0, s = 0;
    for (auto &[u, x] : us) ma += x / n, mb += zb[h][u] / n;
    for (auto &[u, x] : us) s += (x - ma) * (zb[h][u] - mb);
    c += n / (n - 1) * s;
  }
  return (double)c;
}

// A level in one PSU and one post-stratum: its post-stratum's adjustment and
// every other's are 0, so its mean's and mean logarithm's values are 0 in
// every unit; the twin that puts one of its rows into the other post-stratum
// keeps the variances the formula gives.  Every level but "solo" spans both
// post-strata.
TEST_F(OnePsuLevel, PostStratifiedLevelInOnePsuAndOnePostStratum) {
  const char *levels[] = {"p", "pair", "q", "solo"};
  const char *routes[] = {"options threads cpucount=4;", "options threads cpucount=1;", "options memsize=1;"};
  for (bool twin : {false, true})
    for (bool reversed : {false, true}) {
      std::vector<domain_ref::Row> rows = make_rows(false);
      // "solo" in post-stratum 1 (the twin's second row in 2); the others'
      // rows by their PSU, every third row in the other post-stratum.
      int solo_rows = 0;
      for (size_t i = 0; i < rows.size(); ++i) {
        domain_ref::Row &r = rows[i];
        if (r.sex == "solo")
          r.reg = twin && solo_rows++ == 1 ? 2 : 1;
        else
          r.reg = i % 3 == 0 ? 2 - r.psu % 2 : 1 + r.psu % 2;
      }
      if (reversed) std::reverse(rows.begin(), rows.end());
      std::ostringstream csv;
      csv.precision(17);
      // A class variable c (x, y, z) of every level.
      for (size_t i = 0; i < rows.size(); ++i) rows[i].g = std::string(1, "xyz"[(i * 7 + (size_t)rows[i].psu) % 3]);
      csv << "st,psu,w,y,d,pst,c\n";
      for (const domain_ref::Row &r : rows)
        csv << r.st << "," << r.psu << "," << r.w << "," << r.y << "," << r.sex << "," << r.reg << "," << r.g << "\n";
      write("d", csv.str());
      for (const char *route : routes) {
        SCOPED_TRACE(std::string(twin ? "twin " : "") + (reversed ? "reversed " : "") + route);
        const ProgramOutput out = run(std::string(route) +
                                      "\nproc orvantis data=d mean stderr quartiles geomean gmstderr; strata st; "
                                      "cluster psu; weight w; class c; var y c; domain d / cov; "
                                      "poststrata pst / posttotal=(100 120); run;");
        ASSERT_EQ(out.return_code(), 0) << out.log;
        const JsonValue &dq = *out.outputs("DomainQuantiles").at(0), &dm = *out.outputs("Domain").at(0),
                        &cov = *out.outputs("DomainMeanCov").at(0), &gm = *out.outputs("DomainGeoMeans").at(0);
        auto y = [](const domain_ref::Row &r) { return r.y; };
        auto log_y = [](const domain_ref::Row &r) { return std::log(r.y); };
        for (int a = 0; a < 4; ++a) {
          const std::string la = levels[a];
          const bool zero = la == "solo" && !twin;
          for (const char *q : {"Q1", "Median", "Q3"}) {
            const double se = keyed_number(dq, {{"d", la}, {"PercentileLabel", q}}, "StdErr");
            if (zero) EXPECT_EQ(se, 0.0) << la << " " << q;
          }
          const double se = keyed_number(dm, {{"d", la}, {"VarName", "y"}}, "StdErr");
          const double want = std::sqrt(poststratified_covariance(rows, la, la, y));
          if (zero)
            EXPECT_EQ(se, 0.0) << la;
          else
            EXPECT_NEAR(se, want, 1e-9 * want) << la;
          // The proportions of c's levels within it: the means of their
          // indicators.
          for (const char *cl : {"x", "y", "z"}) {
            auto is = [cl](const domain_ref::Row &r) { return r.g == cl ? 1.0 : 0.0; };
            const double pse = keyed_number(dm, {{"d", la}, {"VarName", "c"}, {"VarLevel", cl}}, "StdErr");
            const double pwant = std::sqrt(poststratified_covariance(rows, la, la, is));
            if (zero)
              EXPECT_EQ(pse, 0.0) << la << " c=" << cl;
            else
              EXPECT_NEAR(pse, pwant, 1e-9 * pwant) << la << " c=" << cl;
          }
          // The geometric mean's: its own times that of the mean logarithm,
          // both with the post-stratified weights.
          const double total[] = {0, 100, 120};
          double wsum[3] = {0, 0, 0}, lw = 0, lsum = 0;
          for (const domain_ref::Row &r : rows) wsum[r.reg] += r.w;
          for (const domain_ref::Row &r : rows)
            if (r.sex == la) {
              const double pw = r.w * total[r.reg] / wsum[r.reg];
              lw += pw, lsum += pw * std::log(r.y);
            }
          const double gse = keyed_number(gm, {{"d", la}}, "GMStdErr");
          const double gwant = std::exp(lsum / lw) * std::sqrt(poststratified_covariance(rows, la, la, log_y));
          if (zero)
            EXPECT_EQ(gse, 0.0) << la << " geometric mean";
          else
            EXPECT_NEAR(gse, gwant, 1e-9 * gwant) << la << " geometric mean";
          for (int b = 0; b < 4; ++b) {
            const double c = keyed_number(cov, {{"d", la}, {"VarName", "y"}}, "Cov" + std::to_string(b + 1));
            if (zero || (std::string(levels[b]) == "solo" && !twin)) {
              EXPECT_EQ(c, 0.0) << la << " with " << levels[b];
              continue;
            }
            const double cwant = poststratified_covariance(rows, la, levels[b], y);
            const double scale = std::sqrt(poststratified_covariance(rows, la, la, y) *
                                           poststratified_covariance(rows, levels[b], levels[b], y));
            EXPECT_NEAR(c, cwant, 1e-9 * scale) << la << " with " << levels[b];
          }
        }
      }
    }
}

}  // namespace
