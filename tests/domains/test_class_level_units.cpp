// The units of a CLASS variable's proportions and totals within DOMAIN
// levels under Taylor linearization: rows outside the level are units of
// the value 0 whether or not they have the variable; without NOMCAR only a
// unit (a PSU, or a row without CLUSTER) whose rows all lie in the level and
// all miss the variable drops out, and with NOMCAR every unit counts.  The
// degrees of freedom stay the whole sample's for the variable.  Checked by
// hand on a small sample and against exact rational arithmetic on designs
// with and without strata and clusters, of a character and of a numeric
// variable.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/exact.h"
#include "support/program_output.h"
#include "support/program_test.h"

namespace {

using orv_test::csv_number;
using orv_test::ProgramOutput;
using orv_test::table_number;
using orv_test::exact::Q;
using orv_test::exact::root;
using Keys = std::vector<std::pair<std::string, std::string>>;

class ClassLevelUnits : public orv_test::ProgramTest {
 protected:
  ClassLevelUnits() : ProgramTest("orv-class-level-units") {}
};

// Ten rows of weight 1, no strata or clusters; k misses in a row of p and in
// one of q.  Level p, k = a: the mean 2/3, its rows' values (1/9, -2/9, 1/9)
// and 0 in the six rows outside p, q's row without k among them, while p's
// own row without k is no unit: 9 units, SE sqrt(9/8 * 6/81); its total's
// values (1, 0, 1), SE sqrt(9/8 (2 - 9 (2/9)^2)) = sqrt(7/4).  Level q alike;
// r misses k nowhere: 10 units, SE sqrt(10/9 * 1/8) and its total's 1.
// With NOMCAR every row is a unit: p and q sqrt(10/9 * 6/81).  DF: the 8
// rows with k less 1 (NOMCAR: 10 less 1).
TEST_F(ClassLevelUnits, RowsOutsideTheLevelCountWithOrWithoutTheVariable) {
  write("mk", "d,k,y\np,a,1\np,b,2\np,a,3\np,,4\nq,a,5\nq,b,6\nq,,7\nq,b,8\nr,a,9\nr,b,10\n");
  for (bool nomcar : {false, true}) {
    SCOPED_TRACE(nomcar ? "NOMCAR" : "without NOMCAR");
    const ProgramOutput out = run(std::string("proc orvantis data=mk mean stderr sum std df") +
                                  (nomcar ? " nomcar" : "") + "; class k; var k; domain d; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    const double pq = nomcar ? std::sqrt(10.0 / 9 * 6 / 81) : std::sqrt(9.0 / 8 * 6 / 81);
    const double pq_total = nomcar ? std::sqrt(10.0 / 9 * (2 - 10 * 0.2 * 0.2)) : std::sqrt(7.0 / 4);
    const struct {
      const char *level, *k;
      double mean, se, total_se;
    } want[] = {{"p", "a", 2.0 / 3, pq, pq_total},       {"p", "b", 1.0 / 3, pq, NAN},
                {"q", "a", 1.0 / 3, pq, NAN},            {"q", "b", 2.0 / 3, pq, NAN},
                {"r", "a", 0.5, std::sqrt(10.0 / 72), 1}, {"r", "b", 0.5, std::sqrt(10.0 / 72), 1}};
    for (const auto &w : want) {
      const Keys keys = {{"d", w.level}, {"VarName", "k"}, {"VarLevel", w.k}};
      const std::string where = std::string(w.level) + " " + w.k;
      EXPECT_NEAR(table_number(out, "Domain", keys, "Mean"), w.mean, 1e-15) << where;
      EXPECT_NEAR(table_number(out, "Domain", keys, "StdErr"), w.se, 1e-15) << where;
      if (!std::isnan(w.total_se)) EXPECT_NEAR(table_number(out, "Domain", keys, "StdDev"), w.total_se, 1e-14) << where;
      EXPECT_EQ(table_number(out, "Domain", keys, "DF"), nomcar ? 9 : 7) << where;
    }
  }
}

// ---- Exact arithmetic ----

struct Row {
  int st, psu, dom, k;  // dom, k: 0 missing
  double w;
};

// 54 rows in 3 strata of 3, 2 and 4 PSUs of 6 rows, in an order of their
// own.  k misses in every row of PSU 2 (all in level 1: no unit of level 1,
// one of level 2), of PSU 5 (in both levels: a unit of both), of PSU 7 (in
// level 2 but for a row of no level: a unit of both) and of PSU 8 (all in
// level 2: a unit of level 1 only), and in a sixth of the other rows; the
// DOMAIN value misses in an eighth of the rows of the other PSUs.
std::vector<Row> exact_rows() {
  uint32_t seed = 7707;
  auto next = [&](uint32_t m) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 9) % m;
  };
  const int psu_stratum[] = {1, 1, 1, 2, 2, 3, 3, 3, 3};
  std::vector<Row> rows;
  for (int i = 0; i < 54; ++i) {
    Row r;
    r.psu = 1 + i % 9;
    r.st = psu_stratum[r.psu - 1];
    r.dom = 1 + (int)next(2);
    r.k = 1 + (int)next(3);
    r.w = 0.5 + next(21) / 8.0;
    if (next(6) == 0) r.k = 0;
    if (next(8) == 0) r.dom = 0;
    switch (r.psu) {
      case 2: r.dom = 1, r.k = 0; break;
      case 5: r.dom = 1 + i / 9 % 2, r.k = 0; break;
      case 7: r.dom = i < 9 ? 0 : 2, r.k = 0; break;
      case 8: r.dom = 2, r.k = 0; break;
      default: break;
    }
    rows.push_back(r);
  }
  std::shuffle(rows.begin(), rows.end(), std::mt19937(77));
  return rows;
}

struct Design {
  const char *name, *statements;
  bool strata, cluster;
};

// A row's unit: its PSU with clusters, else itself.
std::pair<int, long> unit_of(const std::vector<Row> &rows, size_t i, const Design &d) {
  return {d.strata ? rows[i].st : 0, d.cluster ? rows[i].psu : (long)i};
}

// The variance of the values z (one per row) of level `level`: over the
// units of the design that the level counts, each the sum of its rows'
// values; a unit whose rows all lie in the level and all miss k is none
// of them (but under NOMCAR).
Q level_variance(const std::vector<Row> &rows, const std::vector<Q> &z, int level, const Design &d, bool nomcar) {
  std::map<std::pair<int, long>, bool> outside_or_with;  // a row outside the level or with k
  for (size_t i = 0; i < rows.size(); ++i) outside_or_with[unit_of(rows, i, d)] |= rows[i].dom != level || rows[i].k;
  orv_test::exact::UnitSums units;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto u = unit_of(rows, i, d);
    if (!nomcar && !outside_or_with[u]) continue;
    units[u.first][u.second].first += z[i];
    units[u.first][u.second].second += z[i];
  }
  return orv_test::exact::stratified_covariance(units);
}

TEST_F(ClassLevelUnits, StandardErrorsAgreeWithExactArithmetic) {
  const std::vector<Row> rows = exact_rows();
  const char *names[] = {"", "a", "b", "c"};
  std::string csv = "st,psu,dom,w,k,n\n";
  for (const Row &r : rows)
    csv += std::to_string(r.st) + "," + std::to_string(r.psu) + "," + (r.dom ? std::to_string(r.dom) : "") + "," +
           csv_number(r.w) + "," + names[r.k] + "," + (r.k ? std::to_string(r.k) : "") + "\n";
  write("ex", csv);
  const Design designs[] = {{"neither", "", false, false},
                            {"strata", " strata st;", true, false},
                            {"clusters", " cluster psu;", false, true},
                            {"strata and clusters", " strata st; cluster psu;", true, true}};
  double worst = 0;
  for (const Design &d : designs)
    for (bool nomcar : {false, true}) {
      const std::string where = std::string(d.name) + (nomcar ? ", NOMCAR" : "");
      SCOPED_TRACE(where);
      const ProgramOutput out = run(std::string("proc orvantis data=ex mean stderr sum std df") +
                                    (nomcar ? " nomcar" : "") + ";" + d.statements +
                                    " weight w; class k n; var k n; domain dom; run;");
      ASSERT_EQ(out.return_code(), 0) << out.log;
      // The degrees of freedom: the units with a row that has k less the
      // strata that hold them (NOMCAR: every unit less every stratum).
      std::set<std::pair<int, long>> units;
      std::set<int> strata;
      for (size_t i = 0; i < rows.size(); ++i)
        if (nomcar || rows[i].k) units.insert(unit_of(rows, i, d)), strata.insert(d.strata ? rows[i].st : 0);
      const double df = (double)units.size() - (double)strata.size();
      for (int level = 1; level <= 2; ++level)
        for (int c = 1; c <= 3; ++c) {
          Q W = 0, Wc = 0;
          for (const Row &r : rows)
            if (r.dom == level && r.k) W += Q(r.w), Wc += r.k == c ? Q(r.w) : Q(0);
          const Q p = Wc / W;
          std::vector<Q> zm, zt;
          for (const Row &r : rows) {
            const bool in = r.dom == level && r.k;
            zm.push_back(in ? Q(r.w) * (Q(r.k == c ? 1 : 0) - p) / W : Q(0));
            zt.push_back(in && r.k == c ? Q(r.w) : Q(0));
          }
          for (const char *var : {"k", "n"}) {
            const Keys keys = {{"dom", std::to_string(level)},
                               {"VarName", var},
                               {"VarLevel", *var == 'k' ? names[c] : std::to_string(c)}};
            const std::string what = std::string(var) + "=" + names[c] + " in " + std::to_string(level);
            auto check = [&](const char *column, const Q &want) {
              const double got = table_number(out, "Domain", keys, column), w = (double)want;
              const double e = std::fabs(got - w) / std::fabs(w);
              worst = std::max(worst, e);
              EXPECT_LT(e, 1e-13) << what << " " << column << ": " << got << " against " << w;
            };
            check("Mean", p);
            check("StdErr", Q(root(level_variance(rows, zm, level, d, nomcar))));
            check("StdDev", Q(root(level_variance(rows, zt, level, d, nomcar))));
            EXPECT_EQ(table_number(out, "Domain", keys, "DF"), df) << what;
          }
        }
    }
  std::printf("class levels within DOMAIN levels against exact arithmetic: worst relative error %.3g\n", worst);
}

}  // namespace
