// Values far from the BY group's first value, or far from one another: for
// every design (strata, strata and clusters, neither) and every layout of the
// values (a common offset of 1e12; domain levels 1, 1e8 or 1e9 apart; strata
// 1e9 apart; values of both signs far apart), with unequal weights, the
// whole-sample mean, the variance of the total, the domain means, the
// covariances of the domain means, the ratio and the domain ratios keep their
// standard errors to a few units of the last digit: each is checked against
// the textbook Taylor formulas evaluated in exact rational arithmetic from the
// very doubles the data set holds.  (Cells whose values lay far from the
// group's first value lost every digit of some of them.)
#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_bin_float.hpp>
#include <boost/multiprecision/cpp_int.hpp>
#include <cmath>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_output.h"
#include "support/program_test.h"

namespace {

using orv_test::csv_number;
using orv_test::ProgramOutput;
using qum::data::JsonValue;
using Q = boost::multiprecision::cpp_rational;
using Big = boost::multiprecision::cpp_bin_float_50;

struct Row {
  int st, psu, dom, k, c;  // k and c: categorical analysis variables of 2 and 3 levels
  double w, y, x;
};

// 40 rows in 3 strata of 3, 2 and 3 PSUs; three domain levels that cross the
// strata; weights on a grid of 1/8 between 0.5 and 3.  The first row, whose
// values are the shifts, lies in stratum 1 and level 1.  The values come from
// the layout: y = yoff(row) + a / 64 and x = xoff(row) + 1 + b / 64.
std::vector<Row> rows(const std::function<double(const Row &)> &yoff, const std::function<double(const Row &)> &xoff) {
  std::vector<Row> out;
  uint32_t seed = 4242;
  auto next = [&](uint32_t m) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 9) % m;
  };
  const int psu_stratum[] = {1, 1, 1, 2, 2, 3, 3, 3};
  for (int i = 0; i < 40; ++i) {
    Row r;
    r.psu = 1 + i % 8;
    r.st = psu_stratum[r.psu - 1];
    r.dom = i == 0 ? 1 : 1 + (int)next(3);
    r.k = 1 + (int)next(2);
    r.c = 1 + (int)next(3);
    r.w = 0.5 + next(21) / 8.0;
    r.y = yoff(r) + next(64) / 64.0;
    r.x = xoff(r) + 1 + next(64) / 64.0;
    out.push_back(r);
  }
  return out;
}

struct Design {
  const char *name;
  bool strata, cluster;
};

// Linearized values, one per row, as z times a common scale: z on the
// grids of the data (so that the exact sums stay small), the scale 1 / W^2.
struct Lin {
  std::vector<Q> z;
  Q scale = 1;
};

// The Taylor covariance of two linearized values (the variance of one): per
// stratum n/(n-1) sum over its units of the products of the units'
// deviations from their stratum means.
Q covariance(const std::vector<Row> &data, const Lin &a, const Lin &b, const Design &d) {
  std::map<int, std::map<long, std::pair<Q, Q>>> units;
  for (size_t i = 0; i < data.size(); ++i) {
    auto &u = units[d.strata ? data[i].st : 0][d.cluster ? data[i].psu : (long)i];
    u.first += a.z[i];
    u.second += b.z[i];
  }
  Q v = 0;
  for (auto &[h, us] : units) {
    const Q n = (long)us.size();
    if (n < 2) continue;
    Q ma = 0, mb = 0;
    for (auto &[k, z] : us) ma += z.first, mb += z.second;
    ma /= n;
    mb /= n;
    Q s = 0;
    for (auto &[k, z] : us) s += (z.first - ma) * (z.second - mb);
    v += n / (n - 1) * s;
  }
  return v * a.scale * b.scale;
}

double root(const Q &v) { return (double)sqrt(Big(v)); }

// The linearized values of the mean of y over the rows with in(row), zero
// outside them: w (y - Y / W) / W = w (W y - Y) / W^2; and of the ratio of
// num to den there: w (y - R x) / X = w (X y - Y x) / X^2.
using In = std::function<bool(const Row &)>;
using Side = std::function<Q(const Row &)>;

Lin ratio_z(const std::vector<Row> &data, const In &in, Q *ratio, const Side &num, const Side &den) {
  Q X = 0, Y = 0;
  for (const Row &r : data)
    if (in(r)) X += Q(r.w) * den(r), Y += Q(r.w) * num(r);
  *ratio = Y / X;
  Lin l;
  for (const Row &r : data) l.z.push_back(in(r) ? Q(r.w) * (X * num(r) - Y * den(r)) : Q(0));
  l.scale = 1 / (X * X);
  return l;
}

Lin ratio_z(const std::vector<Row> &data, const In &in, Q *ratio) {
  return ratio_z(data, in, ratio, [](const Row &r) { return Q(r.y); }, [](const Row &r) { return Q(r.x); });
}

Lin mean_z(const std::vector<Row> &data, const In &in, Q *mean) {
  return ratio_z(data, in, mean, [](const Row &r) { return Q(r.y); }, [](const Row &) { return Q(1); });
}

std::string text_of(const JsonValue &v) {
  if (v.type != JsonValue::Number) return orv_test::trim(v.text);
  std::ostringstream o;
  o << v.number;
  return o.str();
}

// The number in column `column` of the row of table t whose key columns
// hold the given texts (NaN, and a failure, when there is none).
double at(const JsonValue &t, const std::vector<std::pair<std::string, std::string>> &keys, const std::string &column) {
  const auto &cols = t.member("columns")->items;
  auto index = [&](const std::string &name) {
    for (size_t i = 0; i < cols.size(); ++i)
      if (cols[i].member("name")->text == name) return (int)i;
    return -1;
  };
  const int c = index(column);
  for (const JsonValue &r : t.member("rows")->items) {
    bool ok = c >= 0;
    for (auto &[k, want] : keys) ok = ok && index(k) >= 0 && text_of(r.items[(size_t)index(k)]) == want;
    if (ok) return r.items[(size_t)c].type == JsonValue::Number ? r.items[(size_t)c].number : NAN;
  }
  ADD_FAILURE() << "no row for column " << column;
  return NAN;
}

class FarApartValues : public orv_test::ProgramTest {
 protected:
  FarApartValues() : ProgramTest("orv-far") {}
  void write_rows(const std::vector<Row> &data) {
    std::string csv = "st,psu,dom,k,c,w,y,x\n";
    for (const Row &r : data)
      csv += std::to_string(r.st) + "," + std::to_string(r.psu) + "," + std::to_string(r.dom) + "," + std::to_string(r.k) +
             "," + std::to_string(r.c) + "," + csv_number(r.w) + "," + csv_number(r.y) + "," + csv_number(r.x) + "\n";
    write("far", csv);
  }
};

TEST_F(FarApartValues, StandardErrorsAgreeWithExactArithmetic) {
  // The offsets of y and of x.  Where they move with the levels, x moves
  // otherwise than y: values whose ratio is the same in every cell (y - R x
  // a millionth of the values' spread within a cell) would leave the ratio's
  // variance, a difference of second moments, to rounding whatever the care.
  struct Layout {
    const char *name;
    std::function<double(const Row &)> y, x;
  };
  const double level_signs[] = {0, -1e9, 3, 2e8};
  const Layout layouts[] = {
      {"common offset 1e12", [](const Row &) { return 1e12; }, [](const Row &) { return 1e12; }},
      {"domain levels 1 apart", [](const Row &r) { return (double)r.dom; }, [](const Row &r) { return 5.0 - r.dom; }},
      {"domain levels 1e8 apart", [](const Row &r) { return 1e8 * r.dom; }, [](const Row &r) { return 1e8 * (4 - r.dom); }},
      {"domain levels 1e9 apart", [](const Row &r) { return 1e9 * (r.dom - 1); },
       [](const Row &r) { return 1e9 * (r.dom == 2 ? 0 : 1); }},
      {"strata 1e9 apart", [](const Row &r) { return 1e9 * (r.st - 1); }, [](const Row &r) { return 1e9 * (r.st % 2); }},
      {"mixed signs", [&](const Row &r) { return level_signs[r.dom] + (r.st == 2 ? -5e7 : 0); },
       [](const Row &r) { return 1e8 * r.st; }},
  };
  const Design designs[] = {{"strata", true, false}, {"strata and clusters", true, true}, {"neither", false, false}};
  double worst = 0;
  std::string worst_at;
  for (const Layout &l : layouts) {
    const std::vector<Row> data = rows(l.y, l.x);
    write_rows(data);
    for (const Design &d : designs) {
      const std::string where = std::string(l.name) + ", " + d.name;
      SCOPED_TRACE(where);
      const std::string design = std::string(d.strata ? " strata st;" : "") + (d.cluster ? " cluster psu;" : "");
      ProgramOutput out = run("proc orvantis data=far mean stderr varsum;" + design +
                              " weight w; class k c; var y x k c; domain dom / cov; ratio y / x; ratio k / x;"
                              " ratio y / k; ratio k / c; run;");
      ASSERT_EQ(out.return_code(), 0) << out.log;
      // Errors relative to the exact value, or to `scale`.
      auto check = [&](double got, double want, const std::string &what, double scale = 0) {
        const double e = std::fabs(got - want) / (scale > 0 ? scale : std::fabs(want));
        if (e > worst) worst = e, worst_at = where + ": " + what;
        EXPECT_LT(e, 1e-14) << what << ": " << got << " against " << want;
      };
      auto all = [](const Row &) { return true; };
      // The whole sample: the mean and its standard error; the total's variance.
      Q mean;
      const Lin z = mean_z(data, all, &mean);
      const JsonValue &st = *out.outputs("Statistics").at(0);
      check(at(st, {{"VarName", "y"}}, "Mean"), (double)mean, "Mean");
      check(at(st, {{"VarName", "y"}}, "StdErr"), root(covariance(data, z, z, d)), "StdErr");
      Lin t;
      for (const Row &r : data) t.z.push_back(Q(r.w) * Q(r.y));
      check(at(st, {{"VarName", "y"}}, "VarSum"), (double)covariance(data, t, t, d), "VarSum");
      // The domains, and the covariances of their means.
      const JsonValue &dt = *out.outputs("Domain").at(0);
      const JsonValue &cov = *out.outputs("DomainMeanCov").at(0);
      std::vector<Lin> zd(4);
      for (int k = 1; k <= 3; ++k) {
        Q m;
        zd[(size_t)k] = mean_z(data, [k](const Row &r) { return r.dom == k; }, &m);
        const std::string level = std::to_string(k);
        check(at(dt, {{"dom", level}, {"VarName", "y"}}, "Mean"), (double)m, "Mean of domain " + level);
        check(at(dt, {{"dom", level}, {"VarName", "y"}}, "StdErr"), root(covariance(data, zd[(size_t)k], zd[(size_t)k], d)),
              "StdErr of domain " + level);
      }
      for (int a = 1; a <= 3; ++a)
        for (int b = 1; b <= 3; ++b) {
          const std::string what = "Cov" + std::to_string(b) + " of domain " + std::to_string(a);
          const double want = (double)covariance(data, zd[(size_t)a], zd[(size_t)b], d);
          const double got = at(cov, {{"dom", std::to_string(a)}}, "Cov" + std::to_string(b));
          // An off-diagonal covariance may be a small difference of large
          // products: its error is held to the scale of the two variances.
          const double scale = std::sqrt((double)covariance(data, zd[(size_t)a], zd[(size_t)a], d) *
                                         (double)covariance(data, zd[(size_t)b], zd[(size_t)b], d));
          check(got, want, what, scale);
        }
      // The ratio, over the whole sample and within each domain.
      Q R;
      const Lin zr = ratio_z(data, all, &R);
      const JsonValue &rt = *out.outputs("Ratio").at(0);
      check(at(rt, {{"NumeratorName", "y"}}, "Ratio"), (double)R, "Ratio");
      check(at(rt, {{"NumeratorName", "y"}}, "StdErr"), root(covariance(data, zr, zr, d)), "StdErr of the ratio");
      const JsonValue &drt = *out.outputs("DomainRatio").at(0);
      for (int k = 1; k <= 3; ++k) {
        Q Rk;
        const Lin zk = ratio_z(data, [k](const Row &r) { return r.dom == k; }, &Rk);
        const std::string level = std::to_string(k);
        check(at(drt, {{"dom", level}}, "Ratio"), (double)Rk, "Ratio in domain " + level);
        check(at(drt, {{"dom", level}}, "StdErr"), root(covariance(data, zk, zk, d)), "StdErr of the ratio in domain " + level);
      }
      // Ratios with a level as a side: k over x, y over k, k over c.
      auto is = [](int Row::*v, int l) { return [v, l](const Row &r) { return Q(r.*v == l ? 1 : 0); }; };
      const Side y = [](const Row &r) { return Q(r.y); }, x = [](const Row &r) { return Q(r.x); };
      struct LevelRatio {
        size_t table;
        std::vector<std::pair<std::string, std::string>> keys;
        Side num, den;
      };
      const LevelRatio level_ratios[] = {
          {1, {{"NumeratorLevel", "1"}}, is(&Row::k, 1), x},
          {1, {{"NumeratorLevel", "2"}}, is(&Row::k, 2), x},
          {2, {{"DenominatorLevel", "1"}}, y, is(&Row::k, 1)},
          {2, {{"DenominatorLevel", "2"}}, y, is(&Row::k, 2)},
          {3, {{"NumeratorLevel", "1"}, {"DenominatorLevel", "1"}}, is(&Row::k, 1), is(&Row::c, 1)},
          {3, {{"NumeratorLevel", "2"}, {"DenominatorLevel", "3"}}, is(&Row::k, 2), is(&Row::c, 3)},
      };
      for (const LevelRatio &lr : level_ratios) {
        Q Rl;
        const Lin zl = ratio_z(data, all, &Rl, lr.num, lr.den);
        const JsonValue &lt = *out.outputs("Ratio").at(lr.table);
        const std::string what = "ratio " + std::to_string(lr.table) + " " + lr.keys.back().first + " " + lr.keys.back().second;
        check(at(lt, lr.keys, "Ratio"), (double)Rl, what);
        check(at(lt, lr.keys, "StdErr"), root(covariance(data, zl, zl, d)), "StdErr of " + what);
      }
    }
  }
  std::printf("far-apart values: worst relative error %.3g (%s)\n", worst, worst_at.c_str());
}

// A ratio without clusters over more rows than one chunk of the summary
// engine holds (16,384): the pair's co-moment of every chunk counts (the sum
// of products about the shifts kept only the first chunk's, and the
// standard error was wrong for every larger group).
TEST_F(FarApartValues, ARatioOverManyChunksCountsEveryChunk) {
  std::vector<Row> data;
  uint32_t seed = 99;
  auto next = [&](uint32_t m) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 9) % m;
  };
  for (int i = 0; i < 40000; ++i) {
    Row r;
    r.st = 1 + (i * 7 / 40000);  // strata of consecutive rows, across the chunks
    r.psu = 0;
    r.dom = r.k = r.c = 1;
    r.w = 0.5 + next(21) / 8.0;
    r.x = 10 + next(640) / 64.0;
    r.y = 3 * r.x + next(512) / 64.0;
    data.push_back(r);
  }
  write_rows(data);
  ProgramOutput out = run("proc orvantis data=far ratio stderr; strata st; weight w; var y x; ratio y / x; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  Q R;
  const Lin z = ratio_z(data, [](const Row &) { return true; }, &R);
  const JsonValue &rt = *out.outputs("Ratio").at(0);
  EXPECT_NEAR(at(rt, {{"NumeratorName", "y"}}, "Ratio"), (double)R, 1e-15 * (double)R);
  const double se = root(covariance(data, z, z, Design{"strata", true, false}));
  EXPECT_NEAR(at(rt, {{"NumeratorName", "y"}}, "StdErr"), se, 1e-13 * se);
}

}  // namespace
