// A DOMAIN level whose weights and values spread apart (every other row
// weighted near 1e-290 with a value near 1e290, the others ordinary, their
// products alike): the Taylor standard errors of its mean and total are the
// formulas', not 0, as the whole sample's are, in memory and past MEMSIZE,
// without clusters and with them (the PSUs of a level light and heavy in
// turn, a light one first in its stratum in one order or the other).  The
// twin, whose far rows are ordinary (the same products), keeps them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "domain_reference.h"
#include "support/program_output.h"
#include "support/program_test.h"

namespace {

using orv_test::keyed_number;
using orv_test::ProgramOutput;
using qum::data::JsonValue;

// Four strata of 18 rows in 6 PSUs, the levels p q r in turn; every other row far (twin: the same
// weight times 1e290 and value over it), the others w 1 to 4, y 1 to 99.
std::vector<domain_ref::Row> make_rows(bool twin) {
  std::mt19937 gen(77);
  auto uniform = [&](int n) { return (int)(gen() % (unsigned)n); };
  std::vector<domain_ref::Row> rows;
  for (int h = 1; h <= 4; ++h)
    for (int i = 0; i < 18; ++i) {
      domain_ref::Row r;
      r.st = h;
      r.psu = 10 * h + i / 3;
      r.sex = std::string(1, "pqr"[i % 3]);  // each level three rows of either kind a stratum
      const double w = 1 + uniform(31) / 10.0, y = 1 + uniform(9800) / 100.0;
      if (i % 2 == 1) {
        const double v = 1 + uniform(800) / 100.0;  // 1 to 9
        r.w = twin ? w : w * 1e-290;
        r.y = twin ? v : v * 1e290;
      } else {
        r.w = w;
        r.y = y;
      }
      rows.push_back(r);
    }
  return rows;
}

class FarProductsLevel : public orv_test::ProgramTest {
 protected:
  FarProductsLevel() : ProgramTest("orv-far-products") {}
  void TearDown() override { run("options memsize=536870912;"); }
};

TEST_F(FarProductsLevel, LevelStandardErrorsOfWeightsAndValuesSpreadApart) {
  for (bool clustered : {false, true})
    for (bool twin : {false, true})
      for (bool reversed : {false, true}) {
        std::vector<domain_ref::Row> rows = make_rows(twin);
        if (reversed) std::reverse(rows.begin(), rows.end());
        write("d", domain_ref::level_csv(rows));
        domain_ref::Design dd;
        dd.cluster = clustered;
        for (const char *options : {"options threads cpucount=4;", "options memsize=1;"}) {
          SCOPED_TRACE(std::string(clustered ? "clusters " : "") + (twin ? "twin " : "") +
                       (reversed ? "reversed " : "") + options);
          const ProgramOutput out =
              run(std::string(options) + "\nproc orvantis data=d mean stderr sum std; strata st; " +
                  (clustered ? "cluster psu; " : "") + "weight w; var y; domain d; run;");
          ASSERT_EQ(out.return_code(), 0) << out.log;
          EXPECT_EQ(out.log.find("WARNING"), std::string::npos) << out.log;
          const JsonValue &dm = *out.outputs("Domain").at(0);
          for (const char *level : {"p", "q", "r"}) {
            const std::string l = level;
            const domain_ref::Est e = domain_ref::domain_estimate(
                rows, [l](const domain_ref::Row &r) { return r.sex == l; },
                [](const domain_ref::Row &r) { return r.y; }, dd);
            ASSERT_GT(e.se, 1) << l;
            EXPECT_NEAR(keyed_number(dm, {{"d", l}}, "StdErr"), e.se, 1e-9 * e.se) << l;
            EXPECT_NEAR(keyed_number(dm, {{"d", l}}, "StdDev"), e.sd, 1e-9 * e.sd) << l;
          }
        }
      }
}

}  // namespace
