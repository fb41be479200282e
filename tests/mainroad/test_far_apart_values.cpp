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

#include <cctype>
#include <cfloat>
#include <cmath>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/exact.h"
#include "support/program_output.h"
#include "support/program_test.h"

namespace {

using orv_test::csv_number;
using orv_test::ProgramOutput;
using qum::data::JsonValue;
using orv_test::exact::Big;
using orv_test::exact::Q;
using orv_test::exact::root;

struct Row {
  int st, psu, dom, k, c;  // k and c: categorical analysis variables of 2 and 3 levels
  double w, y, x;
  double yh = NAN;  // y with holes (the store's NOMCAR estimates)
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

// The Taylor covariance of two linearized values (the variance of one) over
// the design's units.
Q covariance(const std::vector<Row> &data, const Lin &a, const Lin &b, const Design &d) {
  orv_test::exact::UnitSums units;
  for (size_t i = 0; i < data.size(); ++i) {
    auto &u = units[d.strata ? data[i].st : 0][d.cluster ? data[i].psu : (long)i];
    u.first += a.z[i];
    u.second += b.z[i];
  }
  return orv_test::exact::stratified_covariance(units) * a.scale * b.scale;
}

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

using orv_test::cell_text;

// The number of a table's row by its keys.
double at(const JsonValue &t, const std::vector<std::pair<std::string, std::string>> &keys, const std::string &column) {
  return orv_test::keyed_number(t, keys, column);
}

class FarApartValues : public orv_test::ProgramTest {
 protected:
  FarApartValues() : ProgramTest("orv-far") {}
  void write_rows(const std::vector<Row> &data) {
    std::string csv = "st,psu,dom,k,c,w,y,x,yh\n";
    for (const Row &r : data)
      csv += std::to_string(r.st) + "," + std::to_string(r.psu) + "," + std::to_string(r.dom) + "," + std::to_string(r.k) +
             "," + std::to_string(r.c) + "," + csv_number(r.w) + "," + csv_number(r.y) + "," + csv_number(r.x) + "," +
             csv_number(r.yh) + "\n";
    write("far", csv);
  }
};

// The offsets of y and of x.  Where they move with the levels, x moves
// otherwise than y: values whose ratio is the same in every cell (y - R x a
// millionth of the values' spread within a cell) would leave the ratio's
// variance, a difference of second moments, to rounding whatever the care.
struct Layout {
  const char *name;
  std::function<double(const Row &)> y, x;
  bool equal = false;  // equal weights (see the store's test)
};

std::vector<Layout> layouts() {
  static const double level_signs[] = {0, -1e9, 3, 2e8};
  return {
      {"common offset 1e12", [](const Row &) { return 1e12; }, [](const Row &) { return 1e12; }},
      {"domain levels 1 apart", [](const Row &r) { return (double)r.dom; }, [](const Row &r) { return 5.0 - r.dom; }},
      {"domain levels 1e8 apart", [](const Row &r) { return 1e8 * r.dom; }, [](const Row &r) { return 1e8 * (4 - r.dom); }},
      {"domain levels 1e9 apart", [](const Row &r) { return 1e9 * (r.dom - 1); },
       [](const Row &r) { return 1e9 * (r.dom == 2 ? 0 : 1); }},
      {"strata 1e9 apart", [](const Row &r) { return 1e9 * (r.st - 1); }, [](const Row &r) { return 1e9 * (r.st % 2); }},
      {"mixed signs", [](const Row &r) { return level_signs[r.dom] + (r.st == 2 ? -5e7 : 0); },
       [](const Row &r) { return 1e8 * r.st; }},
  };
}

const Design kDesigns[] = {{"strata", true, false}, {"strata and clusters", true, true}, {"neither", false, false}};

TEST_F(FarApartValues, StandardErrorsAgreeWithExactArithmetic) {
  double worst = 0;
  std::string worst_at;
  for (const Layout &l : layouts()) {
    const std::vector<Row> data = rows(l.y, l.x);
    write_rows(data);
    for (const Design &d : kDesigns) {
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

// ---- The observation store's estimates ----

// The post-stratified weights a = w f_c: the controls are the post-strata's
// weight totals times 5/4, 3/4 and 3/2, so that the factors and the weights
// the program forms from them are exact.
const Q kPostFactor[] = {0, Q(5, 4), Q(3, 4), Q(3, 2)};

std::string post_totals(const std::vector<Row> &data) {
  double S[4] = {0, 0, 0, 0};
  for (const Row &r : data) S[r.c] += r.w;
  std::string out;
  for (int c = 1; c <= 3; ++c)
    if (S[c] > 0) out += (out.empty() ? "" : " ") + csv_number(S[c] * (double)kPostFactor[c]);
  return "posttotal=(" + out + ")";
}

// The weights of the rows: w, or with post-strata w f_c.
std::vector<Q> weights(const std::vector<Row> &data, bool post) {
  std::vector<Q> a;
  for (const Row &r : data) a.push_back(Q(r.w) * (post ? kPostFactor[r.c] : Q(1)));
  return a;
}

// The linearized values of the ratio R = Y / X of num to den over the rows
// with in(row) (Y = sum a num, X = sum a den there): z = a (e r - M_c) / X
// with e the row's indicator of in, r = num - R den and, with post-strata
// (post), M_c the a-weighted mean of e r over the rows of the row's
// post-stratum (0 without).  A mean is the ratio to 1.
Lin store_ratio_z(const std::vector<Row> &data, const std::vector<Q> &a, bool post, const In &in, Q *ratio,
                  const Side &num, const Side &den) {
  Q X = 0, Y = 0;
  for (size_t i = 0; i < data.size(); ++i)
    if (in(data[i])) X += a[i] * den(data[i]), Y += a[i] * num(data[i]);
  *ratio = Y / X;
  std::vector<Q> r(data.size());
  Q M[4], A[4];
  for (size_t i = 0; i < data.size(); ++i) {
    if (in(data[i])) r[i] = num(data[i]) - *ratio * den(data[i]);
    M[data[i].c] += a[i] * r[i];
    A[data[i].c] += a[i];
  }
  Lin l;
  for (size_t i = 0; i < data.size(); ++i) l.z.push_back(a[i] * (r[i] - (post ? M[data[i].c] / A[data[i].c] : Q(0))));
  l.scale = 1 / X;
  return l;
}

// The linearized values of the total of e num: a (e num - mean_c(e num)),
// the post-stratum means as above.
Lin store_total_z(const std::vector<Row> &data, const std::vector<Q> &a, bool post, const In &in, const Side &num) {
  Q Y[4], A[4];
  for (size_t i = 0; i < data.size(); ++i) {
    if (in(data[i])) Y[data[i].c] += a[i] * num(data[i]);
    A[data[i].c] += a[i];
  }
  Lin l;
  for (size_t i = 0; i < data.size(); ++i)
    l.z.push_back(a[i] * ((in(data[i]) ? num(data[i]) : Q(0)) - (post ? Y[data[i].c] / A[data[i].c] : Q(0))));
  return l;
}

// The rows' values as exact rationals: y, y with holes, x, and the
// logarithm of x to 50 digits.
const Side kY = [](const Row &r) { return Q(r.y); }, kYh = [](const Row &r) { return Q(std::isnan(r.yh) ? 0 : r.yh); },
           kX = [](const Row &r) { return Q(r.x); }, kOne = [](const Row &) { return Q(1); };
Q log_of(double x) { return Q(log(Big(x))); }

// The jackknife variance of the (post-stratified) mean of y: per unit
// deleted, the other units of its stratum weighted n/(n-1), the weights
// post-stratified again to the same controls; coefficient (n-1)/n.  The
// program's replicate weights are doubles: *slack is what relative errors
// of 4 units in the last place of every weight may move the standard error.
Q jackknife_variance(const std::vector<Row> &data, const Design &d, bool post, double *slack) {
  std::map<int, std::map<long, std::vector<size_t>>> units;
  for (size_t i = 0; i < data.size(); ++i) units[d.strata ? data[i].st : 0][d.cluster ? data[i].psu : (long)i].push_back(i);
  double bound = 0;  // of the replicate's mean, from the rounding of its weights
  auto mean = [&](const std::vector<Q> &w) {
    Q S[4], T[4], Y = 0, W = 0;
    std::vector<Q> a(data.size());
    for (size_t i = 0; i < data.size(); ++i) S[data[i].c] += w[i], T[data[i].c] += Q(data[i].w);
    for (size_t i = 0; i < data.size(); ++i) {
      a[i] = post ? w[i] * T[data[i].c] * kPostFactor[data[i].c] / S[data[i].c] : w[i];
      Y += a[i] * Q(data[i].y), W += a[i];
    }
    Q spread = 0;
    for (size_t i = 0; i < data.size(); ++i) spread += a[i] * abs(Q(data[i].y) - Y / W);
    bound = 4 * DBL_EPSILON * (double)(spread / W);
    return Y / W;
  };
  std::vector<Q> w0;
  for (const Row &r : data) w0.push_back(Q(r.w));
  const Q full = mean(w0);
  Q v = 0;
  double b2 = 0;
  for (auto &[h, us] : units) {
    const Q n = (long)us.size();
    for (auto &[k, rows] : us) {
      std::vector<Q> w(w0);
      for (auto &[k2, rows2] : us)
        for (size_t i : rows2) w[i] *= k2 == k ? Q(0) : n / (n - 1);
      const Q dev = mean(w) - full;
      v += (n - 1) / n * dev * dev;
      b2 += (double)((n - 1) / n) * bound * bound;
    }
  }
  *slack = std::sqrt(b2);
  return v;
}

// The layouts of the test above, and two of the store's own; the
// post-strata c cross the strata and the domain levels.  Every estimate of
// the observation store is checked: post-stratified means, totals,
// proportions, domain means and their covariances, ratios; domain
// covariances without post-strata; NOMCAR (yh: y with a sixth of its values
// missing) means, ratios and domain covariances, with and without
// post-strata; geometric means of x; the jackknife's full-sample mean with
// post-strata.  In the first of the store's own layouts the post-strata lie
// 1e9 apart (a post-stratum's centre, a running mean about the first value,
// kept eight digits fewer than its values' spread).  The last has equal
// weights and one post-stratum, and its first domain level takes the first
// two strata whole: the linearized values of a stratum then lie close
// together far from 0 (a sum of squares less the square of the sum lost
// every digit of the standard errors, and the values rounded once lost
// eight).  One test per layout.
std::vector<Layout> store_layouts() {
  std::vector<Layout> table = layouts();
  table.push_back({"post-strata 1e9 apart", [](const Row &r) { return 1e9 * r.c; },
                   [](const Row &r) { return 1e9 * (4 - r.c); }});
  table.push_back({"strata 1e9 apart, equal weights, one post-stratum", [](const Row &r) { return 1e9 * (r.st - 1); },
                   [](const Row &r) { return 1e9 * (r.st % 2); }, true});
  return table;
}

class StoreFarApartValues : public FarApartValues, public ::testing::WithParamInterface<size_t> {};

TEST_P(StoreFarApartValues, EstimatesAgreeWithExactArithmetic) {
  const std::vector<Layout> table = store_layouts();
  double worst = 0;
  std::string worst_at;
  {
    const Layout &l = table.at(GetParam());
    std::vector<Row> data = rows(l.y, l.x);
    // Values with every digit used (on a coarse grid the rounding errors of
    // the linearized values would repeat from row to row and cancel), and y
    // missing in every sixth row (not the first) of yh.
    uint32_t seed = 77;
    for (size_t i = 0; i < data.size(); ++i) {
      Row &r = data[i];
      for (double *v : {&r.y, &r.x}) {
        seed = seed * 1664525u + 1013904223u;
        *v += (seed >> 12) * 0x1p-26;
      }
      if (l.equal) r.w = 1, r.c = 1, r.dom = r.st < 3 ? 1 : 1 + r.k;
      r.yh = i % 6 == 4 ? NAN : r.y;
    }
    write_rows(data);
    for (const Design &d : kDesigns) {
      const std::string where = std::string(l.name) + ", " + d.name;
      SCOPED_TRACE(where);
      const std::string design = std::string(d.strata ? " strata st;" : "") + (d.cluster ? " cluster psu;" : "");
      // Errors relative to the exact value, or to `scale`; `slack` is what
      // the rounding of the data alone may cause.
      auto check = [&](double got, double want, const std::string &what, double scale = 0, double slack = 0) {
        const double e = std::fabs(got - want) / (scale > 0 ? scale : std::fabs(want));
        if (slack == 0 && e > worst) worst = e, worst_at = where + ": " + what;
        EXPECT_LE(std::fabs(got - want), 1e-14 * (scale > 0 ? scale : std::fabs(want)) + slack)
            << what << ": " << got << " against " << want;
      };
      auto all = [](const Row &) { return true; };
      // The variables: y (no missing value) and yh (under NOMCAR).
      struct Var {
        const char *name;
        Side value;
        In has;
      };
      const Var vars[] = {{"y", kY, all}, {"yh", kYh, [](const Row &r) { return !std::isnan(r.yh); }}};
      // The whole-sample mean, its standard error and the variance of the
      // total; the levels' means, standard errors and variances of the
      // totals (with `levels`) and the covariances of their means; the
      // ratio to x over the sample and within the levels.
      auto check_var = [&](const ProgramOutput &out, const std::vector<Q> &a, bool post, const Var &v, bool levels,
                           size_t ratio_table) {
        const std::string what = std::string(post ? "post-strata, " : "") + v.name + ": ";
        if (levels) {
          const JsonValue &st = *out.outputs("Statistics").at(0);
          Q mean;
          const Lin z = store_ratio_z(data, a, post, v.has, &mean, v.value, kOne);
          check(at(st, {{"VarName", v.name}}, "Mean"), (double)mean, what + "Mean");
          check(at(st, {{"VarName", v.name}}, "StdErr"), root(covariance(data, z, z, d)), what + "StdErr");
          const Lin t = store_total_z(data, a, post, v.has, v.value);
          check(at(st, {{"VarName", v.name}}, "VarSum"), (double)covariance(data, t, t, d), what + "VarSum");
        }
        const JsonValue &dt = *out.outputs("Domain").at(0);
        const JsonValue &cov = *out.outputs("DomainMeanCov").at(v.name[1] ? 1 : 0);
        std::vector<Lin> zd(4);
        for (int k = 1; k <= 3; ++k) {
          const std::string lv = std::to_string(k);
          const In in = [&v, k](const Row &r) { return r.dom == k && v.has(r); };
          Q m;
          zd[(size_t)k] = store_ratio_z(data, a, post, in, &m, v.value, kOne);
          if (!levels) continue;
          check(at(dt, {{"dom", lv}, {"VarName", v.name}}, "Mean"), (double)m, what + "Mean of domain " + lv);
          check(at(dt, {{"dom", lv}, {"VarName", v.name}}, "StdErr"),
                root(covariance(data, zd[(size_t)k], zd[(size_t)k], d)), what + "StdErr of domain " + lv);
          const Lin t = store_total_z(data, a, post, in, v.value);
          check(at(dt, {{"dom", lv}, {"VarName", v.name}}, "VarSum"), (double)covariance(data, t, t, d),
                what + "VarSum of domain " + lv);
        }
        // An off-diagonal covariance may be a small difference of large
        // products: its error is held to the scale of the two variances.
        for (int x = 1; x <= 3; ++x)
          for (int y = 1; y <= 3; ++y) {
            const double scale = std::sqrt((double)covariance(data, zd[(size_t)x], zd[(size_t)x], d) *
                                           (double)covariance(data, zd[(size_t)y], zd[(size_t)y], d));
            check(at(cov, {{"dom", std::to_string(x)}, {"VarName", v.name}}, "Cov" + std::to_string(y)),
                  (double)covariance(data, zd[(size_t)x], zd[(size_t)y], d),
                  what + "Cov" + std::to_string(y) + " of domain " + std::to_string(x), scale);
          }
        Q R;
        const Lin zr = store_ratio_z(data, a, post, v.has, &R, v.value, kX);
        const JsonValue &rt = *out.outputs("Ratio").at(ratio_table);
        check(at(rt, {{"NumeratorName", v.name}}, "Ratio"), (double)R, what + "Ratio");
        check(at(rt, {{"NumeratorName", v.name}}, "StdErr"), root(covariance(data, zr, zr, d)), what + "StdErr of the ratio");
        const JsonValue &drt = *out.outputs("DomainRatio").at(ratio_table);
        for (int k = 1; k <= 3; ++k) {
          Q Rk;
          const In in = [&v, k](const Row &r) { return r.dom == k && v.has(r); };
          const Lin zk = store_ratio_z(data, a, post, in, &Rk, v.value, kX);
          const std::string lv = std::to_string(k);
          check(at(drt, {{"dom", lv}}, "Ratio"), (double)Rk, what + "Ratio in domain " + lv);
          check(at(drt, {{"dom", lv}}, "StdErr"), root(covariance(data, zk, zk, d)), what + "StdErr of the ratio in domain " + lv);
        }
      };
      // Post-strata (y; yh under NOMCAR) and the level proportions of k.
      {
        const std::vector<Q> a = weights(data, true);
        ProgramOutput out = run("proc orvantis data=far nomcar mean stderr varsum;" + design +
                                " weight w; class k; var y yh x k; domain dom / cov; ratio y / x; ratio yh / x;"
                                " ratio k / x; poststrata c / " + post_totals(data) + "; run;");
        ASSERT_EQ(out.return_code(), 0) << out.log;
        check_var(out, a, true, vars[0], true, 0);
        check_var(out, a, true, vars[1], true, 1);
        const JsonValue &st = *out.outputs("Statistics").at(0);
        const JsonValue &lt = *out.outputs("Ratio").at(2);
        for (int k = 1; k <= 2; ++k) {
          const Side is_k = [k](const Row &r) { return Q(r.k == k ? 1 : 0); };
          const std::string lv = std::to_string(k);
          Q p, Rk;
          const Lin zk = store_ratio_z(data, a, true, all, &p, is_k, kOne);
          check(at(st, {{"VarName", "k"}, {"VarLevel", lv}}, "Mean"), (double)p, "post-strata: proportion " + lv);
          check(at(st, {{"VarName", "k"}, {"VarLevel", lv}}, "StdErr"), root(covariance(data, zk, zk, d)),
                "post-strata: StdErr of proportion " + lv);
          const Lin zr = store_ratio_z(data, a, true, all, &Rk, is_k, kX);
          check(at(lt, {{"NumeratorLevel", lv}}, "Ratio"), (double)Rk, "post-strata: ratio of level " + lv);
          check(at(lt, {{"NumeratorLevel", lv}}, "StdErr"), root(covariance(data, zr, zr, d)),
                "post-strata: StdErr of the ratio of level " + lv);
        }
      }
      // Without post-strata the store gives the covariances of the domain
      // means and, under NOMCAR, the ratios (the Statistics and Domain
      // tables come from the summary engine's cells).
      {
        const std::vector<Q> a = weights(data, false);
        ProgramOutput out = run("proc orvantis data=far nomcar mean stderr;" + design +
                                " weight w; var y yh x; domain dom / cov; ratio y / x; ratio yh / x; run;");
        ASSERT_EQ(out.return_code(), 0) << out.log;
        check_var(out, a, false, vars[0], false, 0);
        check_var(out, a, false, vars[1], false, 1);
      }
      // Geometric means of x, without and with post-strata.  The logarithms
      // carry only the digits of their doubles: a cell whose values lie close
      // together in relative terms has no more, and the error allowed is
      // what the rounding of each logarithm alone may cause.
      for (bool post : {false, true}) {
        const std::string what = post ? "geometric, post-strata: " : "geometric: ";
        const std::vector<Q> a = weights(data, post);
        ProgramOutput out = run("proc orvantis data=far geomean gmstderr;" + design + " weight w; var x; domain dom;" +
                                (post ? " poststrata c / " + post_totals(data) + ";" : "") + " run;");
        ASSERT_EQ(out.return_code(), 0) << out.log;
        const Side g = [](const Row &r) { return log_of(r.x); };
        auto geo = [&](const JsonValue &table, const std::vector<std::pair<std::string, std::string>> &keys, const In &in,
                       const std::string &name) {
          Q m;
          const Lin z = store_ratio_z(data, a, post, in, &m, g, kOne);
          const double G = (double)exp(Big(m)), se = root(covariance(data, z, z, d));
          // The standard error of the logarithms' rounding, a half unit in
          // the last place each, summed per unit without sign.
          Q W = 0, bound = 0;
          for (size_t i = 0; i < data.size(); ++i) W += in(data[i]) ? a[i] : Q(0);
          std::map<long, Q> units;
          for (size_t i = 0; i < data.size(); ++i) {
            const double lx = std::log(data[i].x);
            if (in(data[i])) units[d.cluster ? data[i].psu : (long)i] += a[i] * Q((std::nextafter(lx, INFINITY) - lx) / 2) / W;
          }
          for (auto &[k, b] : units) bound += 2 * b * b;
          check(at(table, keys, "GeoMean"), G, what + name + "GeoMean", 0, G * 1e-14);
          check(at(table, keys, "GMStdErr"), G * se, what + name + "GMStdErr", 0, 2 * G * root(bound));
        };
        geo(*out.outputs("GeometricMeans").at(0), {{"VarName", "x"}}, all, "");
        for (int k = 1; k <= 3; ++k)
          geo(*out.outputs("DomainGeoMeans").at(0), {{"dom", std::to_string(k)}}, [k](const Row &r) { return r.dom == k; },
              "domain " + std::to_string(k) + " ");
      }
      // The jackknife with post-strata: the full-sample mean comes from the
      // store, the replicates' deviations are about it.
      {
        ProgramOutput out = run("proc orvantis data=far varmethod=jk mean stderr;" + design +
                                " weight w; var y; poststrata c / " + post_totals(data) + "; run;");
        ASSERT_EQ(out.return_code(), 0) << out.log;
        const JsonValue &st = *out.outputs("Statistics").at(0);
        Q mean;
        store_ratio_z(data, weights(data, true), true, all, &mean, kY, kOne);
        check(at(st, {{"VarName", "y"}}, "Mean"), (double)mean, "jackknife, post-strata: Mean");
        double slack;
        const Q v = jackknife_variance(data, d, true, &slack);
        check(at(st, {{"VarName", "y"}}, "StdErr"), root(v), "jackknife, post-strata: StdErr", 0, slack);
      }
    }
  }
  std::printf("far-apart values in the store: worst relative error %.3g (%s)\n", worst, worst_at.c_str());
}

INSTANTIATE_TEST_SUITE_P(Layouts, StoreFarApartValues, ::testing::Range<size_t>(0, store_layouts().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                           std::string name;
                           for (char ch : std::string(store_layouts()[info.param].name))
                             if (std::isalnum((unsigned char)ch)) name += ch;
                             else if (!name.empty() && name.back() != '_') name += '_';
                           return name;
                         });

}  // namespace
