// The covariances of DOMAIN level means under the replication methods where
// some replicates do not hold a level: the covariance table's diagonal is the
// Domain table's variance of the level's mean (from the replicates that hold
// the level), and the covariance of two levels comes from the replicates that
// hold both.  Checked against exact rational arithmetic on the replicates'
// row weights as the step writes them (OUTWEIGHTS=), under BRR (with and
// without FAY, about the full sample or the replicates' mean), the bootstrap
// and the jackknife, and against R on apiclus1.  (The table took every cell
// from the replicates that hold every level: its diagonal differed from the
// Domain table's variance by 7% under BRR, and on apiclus1, where every
// bootstrap replicate lacks some county, it was missing altogether.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/csv_fields.h"
#include "support/exact.h"
#include "support/program_output.h"
#include "support/program_test.h"
#include "support/test_host.h"

namespace {

using orv_test::csv_number;
using orv_test::ProgramOutput;
using orv_test::exact::Q;

class LevelCovariances : public orv_test::ProgramTest {
 protected:
  LevelCovariances() : ProgramTest("orv-level-cov") {}
};

struct Row {
  int id, st, psu;
  char d;
  double w, y;
};

// 4 strata of 2 PSUs of 4 rows.  Level a lies in every PSU (no replicate
// lacks it), level e too; b only in the first PSU of stratum 1 and the
// second of stratum 3 (a half-sample that keeps neither lacks it); c only
// in the first PSU of stratum 2 (half the half-samples, and the jackknife
// replicate that deletes it, lack it).  The values of each level about a
// scale of its own, one a millionth of the others' and one near 1.7e9.
std::vector<Row> level_rows() {
  uint32_t seed = 468;
  auto next = [&](uint32_t m) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 9) % m;
  };
  std::vector<Row> rows;
  int id = 0;
  for (int st = 1; st <= 4; ++st)
    for (int p = 1; p <= 2; ++p)
      for (int i = 0; i < 4; ++i) {
        Row r{++id, st, 10 * st + p, i % 2 ? 'a' : 'e', 0.5 + next(21) / 8.0, 0};
        if (i == 0 && ((st == 1 && p == 1) || (st == 3 && p == 2))) r.d = 'b';
        if (i == 2 && st == 2 && p == 1) r.d = 'c';
        const double scale = r.d == 'a' ? 1 : r.d == 'b' ? 1e-6 : r.d == 'c' ? 1e4 : 0;
        r.y = r.d == 'e' ? 1.7e9 + next(64) : scale * (1 + next(4096) / 64.0);
        rows.push_back(r);
      }
  return rows;
}

std::string csv_of(const std::vector<Row> &rows) {
  std::string s = "id,st,psu,d,w,y\n";
  for (const Row &r : rows)
    s += std::to_string(r.id) + "," + std::to_string(r.st) + "," + std::to_string(r.psu) + "," + std::string(1, r.d) +
         "," + csv_number(r.w) + "," + csv_number(r.y) + "\n";
  return s;
}

// The replicate weights of the rows as the step wrote them (by id).
std::vector<std::vector<Q>> written(const std::vector<Row> &rows, const std::string &path) {
  const auto csv = orv_test::read_csv_fields(path);
  std::vector<std::vector<Q>> w;
  if (csv.size() != rows.size() + 1) {
    ADD_FAILURE() << path << ": " << csv.size() << " lines";
    return w;
  }
  const auto &head = csv[0];
  const size_t id_at = (size_t)(std::find(head.begin(), head.end(), "id") - head.begin());
  std::vector<size_t> reps;
  for (size_t j = 0; j < head.size(); ++j)
    if (head[j].rfind("RepWt_", 0) == 0) reps.push_back(j);
  w.assign(reps.size(), std::vector<Q>(rows.size()));
  for (size_t n = 1; n < csv.size(); ++n) {
    const size_t i = (size_t)std::atoi(csv[n][id_at].c_str()) - 1;
    for (size_t r = 0; r < reps.size(); ++r) w[r][i] = Q(std::strtod(csv[n][reps[r]].c_str(), nullptr));
  }
  return w;
}

// Level l's mean under weights a; false when the level has no weight there.
bool level_mean(const std::vector<Row> &rows, const std::vector<Q> &a, char l, Q *mean) {
  Q W = 0, Y = 0;
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].d == l) W += a[i], Y += a[i] * Q(rows[i].y);
  if (W == 0) return false;
  *mean = Y / W;
  return true;
}

struct Method {
  const char *name, *option;
  // The variance of a replicate set's sum of squares (cross products) over
  // its n replicates of the R, each with coefficient x.
  Q x;
  std::function<Q(const Q &sum, int n, int R)> finish;
  bool centred;
  bool lacks;  // some replicate lacks a level (with FAY every replicate keeps every PSU)
};

TEST_F(LevelCovariances, EachLevelsVarianceAndEachPairsCommonReplicates) {
  const std::vector<Row> rows = level_rows();
  write("lc", csv_of(rows));
  std::vector<Q> full;
  for (const Row &r : rows) full.push_back(Q(r.w));
  const Method methods[] = {
      {"BRR", "brr(outweights=ow)", 1, [](const Q &s, int n, int) { return s / n; }, false, true},
      {"BRR, FAY=0.3", "brr(fay=0.3 outweights=ow)", 1, [](const Q &s, int n, int) { return s / (n * Q(49, 100)); }, false,
       false},
      {"BRR, CENTER=REPS", "brr(center=reps outweights=ow)", 1, [](const Q &s, int n, int) { return s / n; }, true, true},
      {"bootstrap", "bootstrap(reps=40 seed=9 outweights=ow)", 1, [](const Q &s, int n, int) { return s / n; }, false,
       true},
      {"bootstrap, CENTER=REPS", "bootstrap(reps=40 seed=9 center=reps outweights=ow)", 1,
       [](const Q &s, int n, int) { return s / n; }, true, true},
      // Two PSUs a stratum: each replicate's coefficient 1/2.
      {"jackknife", "jk(outweights=ow)", Q(1, 2), [](const Q &s, int, int) { return s; }, false, true},
  };
  const char levels[] = {'a', 'b', 'c', 'e'};
  for (const Method &m : methods) {
    SCOPED_TRACE(m.name);
    const ProgramOutput out = run(std::string("proc orvantis data=lc varmethod=") + m.option +
                                  " mean var; strata st; cluster psu; weight w; var y; domain d / cov diffmeans; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    const auto reps = written(rows, dir_ + "/ow.csv");
    ASSERT_FALSE(reps.empty());
    const int R = (int)reps.size();
    // Per level its full-sample mean, its replicate means (none where the
    // replicate lacks it) and their centre.
    std::map<char, Q> centre;
    std::map<char, std::vector<std::pair<bool, Q>>> in;
    for (char l : levels) {
      Q f;
      ASSERT_TRUE(level_mean(rows, full, l, &f));
      Q sum = 0;
      int n = 0;
      for (const auto &a : reps) {
        Q t;
        const bool has = level_mean(rows, a, l, &t);
        in[l].push_back({has, t});
        if (has) sum += t, ++n;
      }
      centre[l] = m.centred ? sum / n : f;
    }
    int lacking = 0;
    for (char l : levels)
      for (const auto &p : in[l]) lacking += !p.first;
    EXPECT_EQ(lacking > 0, m.lacks) << lacking << " replicates lack a level";
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        const char a = levels[i], b = levels[j];
        Q sum = 0;
        int n = 0;
        for (int r = 0; r < R; ++r) {
          const auto &pa = in[a][(size_t)r], &pb = in[b][(size_t)r];
          if (!pa.first || !pb.first) continue;
          sum += m.x * (pa.second - centre[a]) * (pb.second - centre[b]);
          ++n;
        }
        const double want = (double)m.finish(sum, n, R);
        const double got = orv_test::table_number(out, "DomainMeanCov", {{"d", std::string(1, a)}},
                                                  "Cov" + std::to_string(j + 1));
        // A covariance to 1e-9 of the geometric mean of the two variances.
        Q va = 0, vb = 0;
        int na = 0, nb = 0;
        for (int r = 0; r < R; ++r) {
          const auto &pa = in[a][(size_t)r], &pb = in[b][(size_t)r];
          if (pa.first) va += m.x * (pa.second - centre[a]) * (pa.second - centre[a]), ++na;
          if (pb.first) vb += m.x * (pb.second - centre[b]) * (pb.second - centre[b]), ++nb;
        }
        const double scale = std::sqrt((double)m.finish(va, na, R) * (double)m.finish(vb, nb, R));
        EXPECT_NEAR(got, want, 1e-9 * scale) << "Cov(" << a << ", " << b << ") over " << n << " replicates";
        if (a == b) {
          // The diagonal is the Domain table's variance, to the bit.
          EXPECT_EQ(got, orv_test::table_number(out, "Domain", {{"d", std::string(1, a)}}, "Var")) << a;
        }
      }
  }
}

// apiclus1 under the bootstrap of its 15 districts: every one of the 50
// replicates lacks some county, and the covariance of the means of Los
// Angeles and Santa Clara comes from the 43 that hold both: 1292.816924 in
// R from the replicate weights the step wrote (docs/language.md gives the
// code), where the table had no covariance at all.
TEST_F(LevelCovariances, ApiClus1UnderTheBootstrapAsRGivesThem) {
  const ProgramOutput out = orv_test::run_program_output(
      "proc orvantis data=apiclus1 varmethod=bootstrap(reps=50 seed=1) mean var; cluster dnum; weight pw; var api00;"
      " domain cname / cov; run;",
      orv_test::data_dir());
  ASSERT_EQ(out.return_code(), 0) << out.log;
  // Los Angeles is the 4th county, San Diego the 9th, Santa Clara the 11th.
  const double la_sc = orv_test::table_number(out, "DomainMeanCov", {{"cname", "Los Angeles"}}, "Cov11");
  EXPECT_NEAR(la_sc, 1292.816924, 1e-6 * 1292.816924);
  EXPECT_EQ(orv_test::table_number(out, "DomainMeanCov", {{"cname", "Santa Clara"}}, "Cov4"), la_sc);
  for (const char *county : {"Los Angeles", "San Diego", "Santa Clara"}) {
    const std::string k = county == std::string("Los Angeles") ? "4" : county == std::string("San Diego") ? "9" : "11";
    EXPECT_EQ(orv_test::table_number(out, "DomainMeanCov", {{"cname", county}}, "Cov" + k),
              orv_test::table_number(out, "Domain", {{"cname", county}}, "Var"))
        << county;
  }
  EXPECT_NEAR(orv_test::table_number(out, "DomainMeanCov", {{"cname", "Santa Clara"}}, "Cov11"), 3515.156238,
              1e-6 * 3515.156238);
}

// Two strata of two PSUs; level b in the first PSU of each stratum, a in
// every PSU, BRR of four half-samples.  a's means deviate by -20 and +20 in
// the two half-samples that take one PSU of b, 0 in the others; b's by -20
// and +20 in those, and the half-sample of the second PSUs lacks it.  So
// a's variance is 800 / 4 = 200 (as the Domain table has it), b's and the
// covariance 800 / 3: the difference's variance 200 + 800/3 - 1600/3 is
// below 0, and its standard error, t value and limits are missing with a
// WARNING.  (The table took a's variance from the three replicates too,
// 800/3, and gave the difference the standard error 0.)
TEST_F(LevelCovariances, ADifferenceWithANegativeVarianceIsMissingWithAWarning) {
  write("neg", "st,psu,w,y,d\n1,11,1,10,a\n1,11,1,30,b\n1,12,1,50,a\n2,21,1,90,a\n2,21,1,70,b\n2,22,1,50,a\n");
  const ProgramOutput out = run(
      "proc orvantis data=neg varmethod=brr mean var; strata st; cluster psu; weight w; var y;"
      " domain d / cov diffmeans cldiff; run;");
  ASSERT_EQ(out.return_code(), 4) << out.log;
  EXPECT_TRUE(out.has_message(625, 4019)) << out.log;
  EXPECT_NEAR(orv_test::table_number(out, "Domain", {{"d", "a"}}, "Var"), 200, 1e-12 * 200);
  EXPECT_NEAR(orv_test::table_number(out, "DomainMeanCov", {{"d", "a"}}, "Cov1"), 200, 1e-12 * 200);
  EXPECT_NEAR(orv_test::table_number(out, "DomainMeanCov", {{"d", "a"}}, "Cov2"), 800.0 / 3, 1e-12 * 800 / 3);
  EXPECT_NEAR(orv_test::table_number(out, "DomainMeanCov", {{"d", "b"}}, "Cov2"), 800.0 / 3, 1e-12 * 800 / 3);
  for (const char *column : {"StdErr", "tValue", "Probt", "Lower", "Upper"})
    EXPECT_TRUE(std::isnan(orv_test::table_number(out, "DomainDiffs", {{"d", "a"}, {"_d", "b"}}, column))) << column;
  // Where the variance of a difference is positive nothing is said.
  write("lc", csv_of(level_rows()));
  const ProgramOutput kept = run(
      "proc orvantis data=lc varmethod=brr mean var; strata st; cluster psu; weight w; var y; domain d / diffmeans; run;");
  ASSERT_EQ(kept.return_code(), 0) << kept.log;
  EXPECT_FALSE(kept.has_message(625, 4019));
  EXPECT_GT(orv_test::table_number(kept, "DomainDiffs", {{"d", "b"}, {"_d", "c"}}, "StdErr"), 0);
}

}  // namespace
