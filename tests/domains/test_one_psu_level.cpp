// A DOMAIN level whose rows all lie in one PSU: its units' linearized values
// are 0 by the definitions (the PSU's sums are the level's own), so the
// Taylor standard errors of its quantiles and geometric mean, its mean's
// variance and every covariance of its mean are 0, not what rounding leaves of them; beside it
// a level that is two whole PSUs, and the twin whose one-PSU level gains a
// row in another PSU, keep their variances as the formulas give them.
// Weights and values that no power of 2 holds, rows in both orders, through
// the order columns, the observation store and the utility files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

}  // namespace
