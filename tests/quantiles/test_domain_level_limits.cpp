// Quantiles and Woodruff limits of DOMAIN levels that lie in a few strata
// and PSUs of many (each level's variance then reads only some of the
// strata), against the weighted quantiles and limits computed from their
// definition (quantile_reference.h): a request of many levels and one of a
// few, with strata and clusters, strata alone and clusters alone, through
// the summary engine's order values, the observation store in memory and
// the utility files past the memory setting, on one and eight threads.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "quantile_reference.h"
#include "setup/setup.h"
#include "support/program_output.h"
#include "support/program_test.h"

namespace {

using orv_test::column;
using orv_test::number;
using orv_test::ProgramOutput;
using qum::data::JsonValue;

struct Row {
  int st, psu;
  double w, y;
  int many, few;  // the levels of the two DOMAIN variables
};

// Twelve strata of 2 to 4 PSUs, 5 to 12 rows a PSU.  Stratum h holds the
// levels 10h .. 10h + 9 of `many` (about seven rows each, in some of its
// PSUs, the first PSU among them or not) and a row in 12 belongs to a level
// of another stratum; `few` has 9 levels, each in four strata or so.
// Values with one decimal, so that ties occur.
std::vector<Row> make_rows() {
  std::mt19937 gen(4711);
  auto uniform = [&](int n) { return (int)(gen() % (unsigned)n); };
  std::vector<Row> rows;
  for (int h = 0; h < 12; ++h)
    for (int p = 0; p < 2 + h % 3; ++p)
      for (int i = 0, n = 5 + uniform(8); i < n; ++i) {
        Row r;
        r.st = h + 1;
        r.psu = 10 * (h + 1) + p;
        r.w = 1 + uniform(400) / 100.0;
        r.y = (200 + uniform(400)) / 10.0;
        // Each PSU holds about half of its stratum's levels.
        const int home = (p * 5 + uniform(6)) % 10;
        r.many = 10 * h + home;
        if (uniform(12) == 0) {
          const int other = uniform(12);
          r.many = 10 * other + uniform(10);
        }
        r.few = (h / 3 + 3 * uniform(3)) % 9;
        rows.push_back(r);
      }
  return rows;
}

std::string csv_of(const std::vector<Row> &rows) {
  std::ostringstream s;
  s.precision(17);
  s << "st,psu,w,y,many,few\n";
  for (const Row &r : rows) s << r.st << "," << r.psu << "," << r.w << "," << r.y << "," << r.many << "," << r.few << "\n";
  return s.str();
}

void expect_close(double got, double want, const std::string &what) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << ": " << got;
    return;
  }
  EXPECT_NEAR(got, want, 1e-9 * std::max(1.0, std::fabs(want))) << what;
}

class DomainLevelLimits : public orv_test::ProgramTest {
 protected:
  DomainLevelLimits() : ProgramTest("orv-domlim") {}
  void TearDown() override {
    domain_quantiles_from_store_only = 0;
    run("options memsize=536870912;");
  }
};

TEST_F(DomainLevelLimits, LevelsInAFewOfManyStrataAsTheFormulasGiveThem) {
  const std::vector<Row> rows = make_rows();
  write("d", csv_of(rows));
  struct Design {
    const char *statements;
    bool strata, cluster;
  } designs[] = {
      {"strata st; cluster psu;", true, true},
      {"strata st;", true, false},
      {"cluster psu;", false, true},
  };
  struct Route {
    const char *options;
    bool store_only;
  } routes[] = {
      {"options threads cpucount=8;", false},
      {"options threads cpucount=1;", false},
      {"options threads cpucount=8;", true},
      {"options threads cpucount=8 memsize=1;", false},
  };
  const double fractions[] = {0.25, 0.5, 0.75};
  for (const Design &design : designs) {
    // The reference of every level of both requests at every fraction.
    qref::Design d;
    d.cluster = design.cluster;
    std::map<std::pair<std::string, int>, std::vector<qref::Quantile>> want;
    for (const char *var : {"many", "few"})
      for (int level = 0; level < 120; ++level) {
        std::vector<qref::Obs> obs;
        bool any = false;
        for (const Row &r : rows) {
          qref::Obs o;
          o.stratum = design.strata ? r.st : 1;
          o.psu = r.psu;
          o.y = r.y;
          // A row of another level stays a unit of its PSU or stratum, with no weight.
          const bool in = (std::string(var) == "many" ? r.many : r.few) == level;
          o.w = in ? r.w : 0;
          any = any || in;
          obs.push_back(o);
        }
        if (!any) continue;
        for (double p : fractions) want[{var, level}].push_back(qref::quantile(obs, d, p));
      }
    for (const Route &route : routes) {
      SCOPED_TRACE(std::string(design.statements) + " " + route.options + (route.store_only ? " store" : ""));
      domain_quantiles_from_store_only = route.store_only ? 1 : 0;
      const ProgramOutput out = run(std::string(route.options) + "\nproc orvantis data=d q1 median q3; " +
                                    design.statements + " weight w; var y; domain many few; run;");
      domain_quantiles_from_store_only = 0;
      ASSERT_EQ(out.return_code(), 0) << out.log;
      const auto tables = out.outputs("DomainQuantiles");
      ASSERT_EQ(tables.size(), 2u) << out.log;
      size_t checked = 0, with_limits = 0;
      for (size_t ti = 0; ti < 2; ++ti) {
        const JsonValue &t = *tables[ti];
        const std::string var = ti == 0 ? "many" : "few";
        const size_t kc = column(t, var), qc = column(t, "Quantile"), ec = column(t, "Estimate"),
                     sc = column(t, "StdErr"), lc = column(t, "LowerCL"), uc = column(t, "UpperCL");
        ASSERT_NE(kc, SIZE_MAX);
        for (const JsonValue &r : t.member("rows")->items) {
          // A level column holds the level's formatted text.
          ASSERT_LT(kc, r.items.size());
          ASSERT_EQ(r.items[kc].type, JsonValue::String) << var;
          const int level = std::stoi(r.items[kc].text);
          const double p = number(r, qc);
          const auto it = want.find({var, level});
          ASSERT_NE(it, want.end()) << var << "=" << level;
          size_t j = 0;
          while (j < 3 && std::fabs(fractions[j] - p) > 1e-12) ++j;
          ASSERT_LT(j, 3u) << p;
          const qref::Quantile &q = it->second[j];
          const std::string at = var + "=" + std::to_string(level) + " p=" + std::to_string(p);
          expect_close(number(r, ec), q.estimate, at + " Estimate");
          expect_close(number(r, sc), q.se, at + " StdErr");
          expect_close(number(r, lc), q.lower, at + " LowerCL");
          expect_close(number(r, uc), q.upper, at + " UpperCL");
          ++checked;
          with_limits += std::isnan(q.se) ? 0 : 1;
        }
      }
      // Every level at every fraction, many of them with limits.
      EXPECT_EQ(checked, 3 * want.size());
      EXPECT_GT(with_limits, checked / 4);
    }
  }
}

}  // namespace
