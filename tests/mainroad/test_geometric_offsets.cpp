// Geometric means of values that lie close together far from 0, against
// their exact values (logarithms and exponentials to 50 digits): identifiers
// 1e12 + k, timestamps 1.7e9 + k, amounts 1e6 + u with every digit of u
// used, a variable equal to 1e7 in every row but one (1e7 plus a unit in the
// last place), DOMAIN levels of equal values (5, 0.1, 2024), and levels 1e10
// apart in scale, under Taylor linearization (with and without clusters and
// post-strata, and past MEMSIZE) and every replication method, the rows in
// their order and shuffled.
//
// The logarithms were taken of the values themselves: their rounding (6e-15
// at ln 1e12) swamped the spread, and the standard errors were wrong from
// the 4th digit (identifiers) or the 9th (timestamps), 0 for the nearly
// constant variable, 7e-32 for a level of equal values; a geometric mean of
// values all 5 was 4.999999999999999, of the nearly constant variable
// 10000000.000000006 (above every value), with both limits below it.
#include <gtest/gtest.h>

#include <boost/math/distributions/students_t.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/csv_fields.h"
#include "support/exact.h"
#include "support/program_output.h"
#include "support/program_test.h"
#include "support/scratch.h"

namespace {

using orv_test::csv_number;
using orv_test::range_warnings;
using orv_test::table_number;
using orv_test::ProgramOutput;
using orv_test::exact::Big;
using Keys = std::vector<std::pair<std::string, std::string>>;

// Three strata (the rows interleaved), four PSUs in each (psu) and two
// (pair, for BRR); four DOMAIN levels and two post-strata crossing them.
struct Row {
  int id, h, psu, pair, lev, ps;
  double w;
  std::map<std::string, double> v;
};

const std::vector<std::string> kVars = {"ids", "ts", "off", "nc", "cv", "sc"};

std::vector<Row> fixture() {
  std::vector<Row> rows;
  uint64_t s = 88172645463325252ull;
  auto next = [&] {
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    return s;
  };
  for (int i = 0; i < 48; ++i) {
    Row r;
    r.id = i;
    r.h = i % 3 + 1;
    r.psu = 10 * r.h + (i / 3) % 4;
    r.pair = 10 * r.h + (i / 3) % 2;
    r.lev = (i / 2) % 4 + 1;
    r.ps = i % 2 + 1;
    r.w = 0.5 + (double)(next() % 100000) / 13711;
    const double k = (double)(next() % 1000);
    r.v["ids"] = 1e12 + (double)(next() % 100);
    r.v["ts"] = 1.7e9 + k;
    r.v["off"] = 1e6 + (double)(next() >> 11) * 0x1p-53;
    r.v["nc"] = i == 5 ? std::nextafter(1e7, 2e7) : 1e7;
    r.v["cv"] = r.lev == 1 ? 5 : r.lev == 2 ? 0.1 : r.lev == 3 ? 2024 : 3 + i % 7;
    r.v["sc"] = r.lev == 2 ? (1.7e9 + k) * 1e10 : 1.7e9 + k;
    rows.push_back(r);
  }
  return rows;
}

std::string csv_of(const std::vector<Row> &rows) {
  std::string s = "id,h,psu,pair,lev,ps,w";
  for (const std::string &v : kVars) s += "," + v;
  s += "\n";
  for (const Row &r : rows) {
    s += std::to_string(r.id) + "," + std::to_string(r.h) + "," + std::to_string(r.psu) + "," +
         std::to_string(r.pair) + "," + std::to_string(r.lev) + "," + std::to_string(r.ps) + "," + csv_number(r.w);
    for (const std::string &v : kVars) s += "," + csv_number(r.v.at(v));
    s += "\n";
  }
  return s;
}

// The targets: the whole sample (level 0) and the DOMAIN levels.
bool in(const Row &r, int level) { return level == 0 || r.lev == level; }
Keys keys_of(const std::string &var, int level) {
  return level == 0 ? Keys{{"VarName", var}} : Keys{{"lev", std::to_string(level)}, {"VarName", var}};
}
const char *table_of(int level) { return level == 0 ? "GeometricMeans" : "DomainGeoMeans"; }

// What a step printed of a target's geometric mean, and its exact values.
struct Printed {
  double G, se, lower, upper, lower1, upper1;
};
Printed printed(const ProgramOutput &out, const std::string &var, int level) {
  const Keys k = keys_of(var, level);
  const char *t = table_of(level);
  return {table_number(out, t, k, "GeoMean"),   table_number(out, t, k, "GMStdErr"),
          table_number(out, t, k, "LowerCLGM"), table_number(out, t, k, "UpperCLGM"),
          table_number(out, t, k, "L1SideCLGM"), table_number(out, t, k, "U1SideCLGM")};
}

// The checks every geometric mean must pass: each printed number within
// 1e-12 of its exact value (a standard error of exactly 0 printed 0, its
// limits the geometric mean itself); the geometric mean within the smallest
// and the largest of the target's values; the limits on their sides of it.
void expect_exact(const Printed &p, Big G, Big se, double df, const std::vector<Row> &rows, const std::string &var,
                  int level, const std::string &where) {
  SCOPED_TRACE(where + ": " + var + (level ? " in level " + std::to_string(level) : ""));
  double lo = INFINITY, hi = -INFINITY;
  for (const Row &r : rows)
    if (in(r, level)) lo = std::min(lo, r.v.at(var)), hi = std::max(hi, r.v.at(var));
  // (An exact 0 comes out of the 50 digits as a residue of their rounding.)
  if (se < Big("1e-40") * G) se = 0;
  EXPECT_NEAR(p.G, (double)G, 1e-12 * (double)G);
  EXPECT_GE(p.G, lo);
  EXPECT_LE(p.G, hi);
  if (se == 0) {
    EXPECT_EQ(p.se, 0);
    for (double x : {p.lower, p.upper, p.lower1, p.upper1}) EXPECT_EQ(x, p.G);
    return;
  }
  EXPECT_NEAR(p.se, (double)se, 1e-12 * (double)se);
  // (Limits G e^(-+t se / G).)
  const boost::math::students_t t(df);
  const Big s = se / G, t2 = boost::math::quantile(t, 0.975), t1 = boost::math::quantile(t, 0.95);
  const struct {
    double got;
    Big want;
  } limits[] = {{p.lower, G * exp(-t2 * s)}, {p.upper, G * exp(t2 * s)}, {p.lower1, G * exp(-t1 * s)},
                {p.upper1, G * exp(t1 * s)}};
  for (const auto &l : limits) EXPECT_NEAR(l.got, (double)l.want, 1e-12 * (double)l.want);
  EXPECT_LE(p.lower, p.lower1);
  EXPECT_LE(p.lower1, p.G);
  EXPECT_LE(p.G, p.upper1);
  EXPECT_LE(p.upper1, p.upper);
}

// A target's weighted geometric mean with weights a, exactly: e^m, m the
// weighted mean of ln y over its rows.
Big log_mean(const std::vector<Row> &rows, const std::vector<Big> &a, const std::string &var, int level) {
  Big W = 0, L = 0;
  for (size_t i = 0; i < rows.size(); ++i)
    if (in(rows[i], level) && a[i] != 0) W += a[i], L += a[i] * log(Big(rows[i].v.at(var)));
  return L / W;
}

// ---- Taylor linearization ----

struct TaylorDesign {
  const char *name, *statements;
  bool strata, clusters, weights, post;
};
const TaylorDesign kTaylor[] = {
    {"strata, weights", " strata h; weight w;", true, false, true, false},
    {"strata, clusters, weights", " strata h; cluster psu; weight w;", true, true, true, false},
    {"clusters only", " cluster psu;", false, true, false, false},
    {"strata, weights, post-strata", " strata h; weight w; poststrata ps / posttotal=(300 500);", true, false, true,
     true},
    {"strata, clusters, weights, post-strata", " strata h; cluster psu; weight w; poststrata ps / posttotal=(300 500);",
     true, true, true, true},
};

// The Taylor standard error of a target's geometric mean, G s with s that
// of its mean logarithm m: z = a (e (ln y - m) - L_p) / W summed per unit
// (PSU, or row without clusters), L_p the target's post-stratum's mean of
// e (ln y - m) (0 without post-strata), a the (post-stratified) weights, W
// the target's total of them; per stratum n / (n - 1) times the squares of
// the units' sums about their mean.
std::pair<Big, Big> taylor_exact(const std::vector<Row> &rows, const TaylorDesign &d, const std::string &var,
                                 int level, int *df) {
  std::vector<Big> a;
  std::map<int, Big> ps_w;
  for (const Row &r : rows) ps_w[r.ps] += d.weights ? Big(r.w) : Big(1);
  for (const Row &r : rows) {
    const Big w = d.weights ? Big(r.w) : Big(1);
    a.push_back(d.post ? w * (r.ps == 1 ? 300 : 500) / ps_w[r.ps] : w);
  }
  const Big m = log_mean(rows, a, var, level);
  Big W = 0;
  std::map<int, Big> L, share;
  for (size_t i = 0; i < rows.size(); ++i) {
    share[rows[i].ps] += a[i];
    if (!in(rows[i], level)) continue;
    W += a[i];
    L[rows[i].ps] += a[i] * (log(Big(rows[i].v.at(var))) - m);
  }
  std::map<int, std::map<int, Big>> units;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row &r = rows[i];
    const Big e = in(r, level) ? log(Big(r.v.at(var))) - m : Big(0);
    const Big z = a[i] * (e - (d.post ? L[r.ps] / share[r.ps] : Big(0))) / W;
    units[d.strata ? r.h : 0][d.clusters ? r.psu : r.id] += z;
  }
  Big v = 0;
  *df = 0;
  for (const auto &[h, us] : units) {
    const int n = (int)us.size();
    Big mean = 0, ss = 0;
    for (const auto &[u, z] : us) mean += z;
    mean /= n;
    for (const auto &[u, z] : us) ss += (z - mean) * (z - mean);
    v += ss * n / (n - 1);
    *df += n - 1;
  }
  const Big G = exp(m);
  return {G, G * sqrt(v)};
}

class GeometricOffsets : public orv_test::ProgramTest {
 protected:
  GeometricOffsets() : ProgramTest("orv-geo-offsets") {}
};

TEST_F(GeometricOffsets, TaylorAgreesWithExactArithmetic) {
  const std::vector<Row> rows = fixture();
  const std::vector<Row> shuffled = [&] {
    std::vector<Row> s = rows;
    std::shuffle(s.begin(), s.end(), std::mt19937(69));
    return s;
  }();
  for (const TaylorDesign &d : kTaylor)
    for (const auto &[order, data] : {std::pair{"in order", &rows}, std::pair{"shuffled", &shuffled}})
      for (const char *memsize : {"", "options memsize=4096; "}) {
        const std::string where = std::string(d.name) + ", rows " + order + (*memsize ? ", MEMSIZE=4096" : "");
        write("g", csv_of(*data));
        const ProgramOutput out = run(std::string(memsize) + "proc orvantis data=g allgeo;" + d.statements +
                                      " var ids ts off nc cv sc; domain lev; run;");
        ASSERT_EQ(out.return_code(), 0) << where << "\n" << out.log;
        EXPECT_EQ(range_warnings(out), "") << where;
        for (const std::string &var : kVars)
          for (int level = 0; level <= 4; ++level) {
            int df = 0;
            const auto [G, se] = taylor_exact(rows, d, var, level, &df);
            expect_exact(printed(out, var, level), G, se, df, rows, var, level, where);
          }
      }
}

// ---- Replication ----

struct Method {
  const char *name, *option, *design;
  enum { kJackknife, kBrr, kBootstrap } kind;
  double fay;
  bool centre_reps;
};
const Method kMethods[] = {
    {"jackknife", "jk(outweights=ow outjkcoefs=co)", " strata h; cluster psu;", Method::kJackknife, 0, false},
    {"jackknife, CENTER=REPS", "jk(center=reps outweights=ow outjkcoefs=co)", " strata h; cluster psu;",
     Method::kJackknife, 0, true},
    {"jackknife without clusters", "jk(outweights=ow outjkcoefs=co)", " strata h;", Method::kJackknife, 0, false},
    {"BRR", "brr(outweights=ow)", " strata h; cluster pair;", Method::kBrr, 0, false},
    {"BRR, Fay 0.3", "brr(fay=0.3 outweights=ow)", " strata h; cluster pair;", Method::kBrr, 0.3, false},
    {"bootstrap", "bootstrap(reps=25 seed=7 outweights=ow)", " strata h; cluster psu;", Method::kBootstrap, 0, false},
};

// The replicates a step wrote (OUTWEIGHTS=, and the jackknife's
// coefficients OUTJKCOEFS=): per replicate the weight of every row (by id)
// and its coefficient.
struct Replicates {
  std::vector<std::vector<Big>> w;
  std::vector<Big> coef;
};
Replicates written(const std::string &dir, size_t n, const Method &m) {
  Replicates R;
  const auto csv = orv_test::read_csv_fields(dir + "/ow.csv");
  if (csv.size() != n + 1) {
    ADD_FAILURE() << "ow.csv: " << csv.size() << " lines";
    return R;
  }
  const auto &head = csv[0];
  const size_t id_at = (size_t)(std::find(head.begin(), head.end(), "id") - head.begin());
  std::vector<size_t> reps;
  for (size_t j = 0; j < head.size(); ++j)
    if (head[j].rfind("RepWt_", 0) == 0) reps.push_back(j);
  R.w.assign(reps.size(), std::vector<Big>(n));
  for (size_t line = 1; line < csv.size(); ++line) {
    const size_t i = (size_t)std::atoi(csv[line][id_at].c_str());
    for (size_t r = 0; r < reps.size(); ++r) R.w[r][i] = Big(std::strtod(csv[line][reps[r]].c_str(), nullptr));
  }
  const Big R_count = (int)reps.size();
  R.coef.assign(reps.size(), m.kind == Method::kBrr ? 1 / (R_count * (1 - Big(m.fay)) * (1 - Big(m.fay)))
                                                    : 1 / R_count);
  if (m.kind == Method::kJackknife) {
    const auto co = orv_test::read_csv_fields(dir + "/co.csv");
    for (size_t line = 1; line < co.size(); ++line)
      R.coef[(size_t)std::atoi(co[line][0].c_str()) - 1] = Big(std::strtod(co[line][2].c_str(), nullptr));
  }
  return R;
}

// The replicate standard error of a target's geometric mean: the spread of
// the replicates' geometric means e^(sum w_r ln y / sum w_r) about the full
// sample's (or their mean), with the replicates' coefficients.
std::pair<Big, Big> replicate_exact(const std::vector<Row> &byid, const Replicates &R, bool centre_reps,
                                    const std::string &var, int level) {
  std::vector<Big> full;
  for (const Row &r : byid) full.push_back(Big(r.w));
  const Big G = exp(log_mean(byid, full, var, level));
  std::vector<Big> g;
  for (const auto &w : R.w) g.push_back(exp(log_mean(byid, w, var, level)));
  Big c = G;
  if (centre_reps) {
    c = 0;
    for (const Big &x : g) c += x;
    c /= (int)g.size();
  }
  Big v = 0;
  for (size_t r = 0; r < g.size(); ++r) v += R.coef[r] * (g[r] - c) * (g[r] - c);
  return {G, sqrt(v)};
}

TEST_F(GeometricOffsets, ReplicatesAgreeWithExactArithmetic) {
  const std::vector<Row> rows = fixture();
  const std::vector<Row> shuffled = [&] {
    std::vector<Row> s = rows;
    std::shuffle(s.begin(), s.end(), std::mt19937(96));
    return s;
  }();
  for (const Method &m : kMethods)
    for (const auto &[order, data] : {std::pair{"in order", &rows}, std::pair{"shuffled", &shuffled}}) {
      const std::string where = std::string(m.name) + ", rows " + order;
      write("g", csv_of(*data));
      // (DF for the limits.)
      const ProgramOutput out = run(std::string("proc orvantis data=g varmethod=") + m.option + " allgeo df;" +
                                    m.design + " weight w; var ids ts off nc cv sc; domain lev; run;");
      ASSERT_EQ(out.return_code(), 0) << where << "\n" << out.log;
      EXPECT_EQ(range_warnings(out), "") << where;
      const Replicates R = written(dir_, rows.size(), m);
      ASSERT_FALSE(R.w.empty()) << where;
      for (const std::string &var : kVars) {
        const double df = table_number(out, "Statistics", {{"VarName", var}}, "DF");
        for (int level = 0; level <= 4; ++level) {
          const auto [G, se] = replicate_exact(rows, R, m.centre_reps, var, level);
          expect_exact(printed(out, var, level), G, se, df, rows, var, level, where);
        }
      }
      if (m.kind != Method::kBootstrap || data != &rows) continue;
      // The same replicates supplied as weight variables.
      write("s", orv_test::read_file(dir_ + "/ow.csv"));
      const ProgramOutput sup = run("proc orvantis data=s varmethod=bootstrap allgeo df; weight w; repweights RepWt_:;"
                                    " var ids ts off nc cv sc; domain lev; run;");
      ASSERT_EQ(sup.return_code(), 0) << sup.log;
      for (const std::string &var : kVars) {
        const double df = table_number(sup, "Statistics", {{"VarName", var}}, "DF");
        for (int level = 0; level <= 4; ++level) {
          const auto [G, se] = replicate_exact(rows, R, false, var, level);
          expect_exact(printed(sup, var, level), G, se, df, rows, var, level, "supplied replicate weights");
        }
      }
    }
}

// The equal levels hold their value to the bit, under every method.
TEST_F(GeometricOffsets, LevelsOfEqualValuesHaveThatValueAndNoSpread) {
  write("g", csv_of(fixture()));
  for (const char *method : {"", " varmethod=jk", " varmethod=brr", " varmethod=bootstrap(reps=10 seed=3)"}) {
    const std::string design = std::string(method) == " varmethod=brr" ? " strata h; cluster pair; weight w;"
                                                                         : " strata h; cluster psu; weight w;";
    const ProgramOutput out = run(std::string("proc orvantis data=g") + method + " allgeo;" + design +
                                  " var cv nc; domain lev; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    const struct {
      const char *var;
      int level;
      double value;
    } equal[] = {{"cv", 1, 5}, {"cv", 2, 0.1}, {"cv", 3, 2024}, {"nc", 1, 1e7}, {"nc", 2, 1e7}, {"nc", 4, 1e7}};
    for (const auto &e : equal) {
      SCOPED_TRACE(std::string(method) + " " + e.var + " in level " + std::to_string(e.level));
      const Printed p = printed(out, e.var, e.level);
      EXPECT_EQ(p.G, e.value);
      EXPECT_EQ(p.se, 0);
      for (double x : {p.lower, p.upper, p.lower1, p.upper1}) EXPECT_EQ(x, e.value);
    }
    // Level 3 holds the row a unit in the last place above 1e7: a spread.
    const Printed p = printed(out, "nc", 3);
    EXPECT_GT(p.se, 0) << method;
    EXPECT_GE(p.G, 1e7) << method;
    EXPECT_LE(p.G, std::nextafter(1e7, 2e7)) << method;
  }
}

// ---- The design effect of the nearly constant variable ----

// Its design variance over (1 - f) sum w (y - ybar)^2 / ((n - 1) W), f = 0,
// in exact rational arithmetic; Taylor, strata h, per row or per PSU.
double exact_deff(const std::vector<Row> &rows, const std::string &var, bool weights, bool clusters) {
  using orv_test::exact::Q;
  Q W = 0, Y = 0;
  for (const Row &r : rows) {
    const Q w = weights ? Q(r.w) : Q(1);
    W += w, Y += w * Q(r.v.at(var));
  }
  const Q ybar = Y / W;
  orv_test::exact::UnitSums units;
  Q css = 0;
  for (const Row &r : rows) {
    const Q w = weights ? Q(r.w) : Q(1), d = Q(r.v.at(var)) - ybar;
    auto &u = units[r.h][clusters ? r.psu : r.id];
    u.first += w * d / W;
    u.second = u.first;
    css += w * d * d;
  }
  return (double)(orv_test::exact::stratified_covariance(units) / (css / (Q((long)rows.size() - 1) * W)));
}

TEST_F(GeometricOffsets, DesignEffectOfANearlyConstantVariable) {
  const std::vector<Row> rows = fixture();
  write("g", csv_of(rows));
  // It was missing, with a WARNING that it underflowed the range of numbers.
  const struct {
    const char *statements;
    bool weights, clusters;
  } designs[] = {{" strata h; weight w;", true, false},
                 {" strata h;", false, false},
                 {" strata h; cluster psu; weight w;", true, true}};
  for (const auto &d : designs) {
    SCOPED_TRACE(d.statements);
    const ProgramOutput out = run(std::string("proc orvantis data=g mean deff;") + d.statements + " var nc cv; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    EXPECT_EQ(range_warnings(out), "");
    const double want = exact_deff(rows, "nc", d.weights, d.clusters);
    EXPECT_NEAR(table_number(out, "Statistics", {{"VarName", "nc"}}, "DEFF"), want, 1e-12 * want);
    // A variable that varies is as it was (and so a level of equal values,
    // whose design variance is 0 too, has no design effect: below).
    const double cv = exact_deff(rows, "cv", d.weights, d.clusters);
    EXPECT_NEAR(table_number(out, "Statistics", {{"VarName", "cv"}}, "DEFF"), cv, 1e-12 * cv);
  }
  // ALLGEO alone forms the design effect and shows none: no WARNING about
  // it (there was one, and return code 4).
  const ProgramOutput geo = run("proc orvantis data=g allgeo; strata h; weight w; var nc; domain lev; run;");
  EXPECT_EQ(geo.return_code(), 0) << geo.log;
  EXPECT_EQ(range_warnings(geo), "");
  // A level of equal values: no design variance, no base, no effect, and
  // no WARNING.
  const ProgramOutput eq = run("proc orvantis data=g mean deff; strata h; weight w; var cv; domain lev; run;");
  EXPECT_EQ(eq.return_code(), 0) << eq.log;
  EXPECT_EQ(range_warnings(eq), "");
  EXPECT_TRUE(std::isnan(table_number(eq, "Domain", {{"lev", "1"}, {"VarName", "cv"}}, "DEFF")));
}

}  // namespace
