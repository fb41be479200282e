// Two properties of every estimate and standard error, on every path (the
// summary engine's Taylor estimates of means, totals, ratios and DOMAIN
// levels; the ratios within the levels; the observation store's
// post-stratified estimates and covariances of the level means; the
// replication methods):
//
// Order.  Rows of tiny weight whose values lie far from the rest give the
// same results first in the BY group or last.  For each layout (five rows
// in two strata as the smallest case; 41 rows without strata, with strata,
// with strata and clusters; two light rows far apart), in both orders, the
// estimates agree with exact rational arithmetic to 1e-13 and the standard
// errors to 1e-9 of their values; so do they over three chunks of the
// summary engine with a light far row first in each, whatever the threads.
// (With the light row first, the sums about its value lost up to half of
// the digits of the standard errors, and the means their last five.)
//
// Scale.  Values multiplied by 2^k give every estimate, limit and standard
// error multiplied by exactly 2^k and every variance by 2^2k, for k from
// -70 to 70; values near 1e-17 have their standard errors, and tiny
// replicate coefficients scale the variances as they should.  Ratios within
// DOMAIN levels of x, y and weights each in units of 2^k take their exact
// variances under every method, scaled as the formula says, over any
// denominator total that is not 0, however small beside its terms (under
// Taylor, and the replication methods where the units are clusters); over a
// total of 0 a level has no ratio, and a WARNING says so.  (A denominator
// total within 1.1e-14 of 0 took none: x in units of 2^-60 left every
// level's ratio a standard error of 0; later one within 1.1e-14 of its
// terms' sizes kept its ratio with a standard error of 0.)  (Variance
// terms below 2^-106 counted as 0 whatever the values' size: values near
// 1e-17 had a standard error of 0, an infinite t and limits on the mean.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/csv_fields.h"
#include "support/exact.h"
#include "support/program_output.h"
#include "support/program_test.h"

namespace {

using orv_test::csv_number;
using orv_test::ProgramOutput;
using qum::data::JsonValue;
using orv_test::exact::Q;
using orv_test::exact::root;

constexpr int kReps = 4;  // replicate-weight columns

struct Row {
  int st = 1, psu = 1, dom = 1, c = 1;  // c: the post-stratum
  double w = 1, y = 0, x = 1;
  double rw[kReps] = {};
};

struct Layout {
  const char *name;
  bool strata, cluster;
  std::vector<Row> rows;  // the light rows first
  int light;              // how many
};

// The replicate weights: w times 0, 1/2, 1 or 3/2 by row and replicate (the
// light rows keep theirs in three of the four).
void add_replicate_weights(std::vector<Row> &rows) {
  for (size_t i = 0; i < rows.size(); ++i)
    for (int r = 0; r < kReps; ++r) rows[i].rw[r] = rows[i].w * (0.5 * (double)((i * 3 + (size_t)r + 1) % 4));
}

// Five rows in two strata: y = 1e9 of weight 1e-5 beside 10 to 45.
Layout five_rows() {
  Layout l{"five rows in two strata", true, false, {}, 1};
  const double w[] = {1e-5, 2.0, 1.5, 2.5, 1.0}, y[] = {1e9, 10, 25, 30, 45}, x[] = {7.25, 3.5, 9.125, 6.0, 11.5};
  const int st[] = {1, 1, 1, 2, 2}, dom[] = {1, 2, 1, 2, 1};
  for (int i = 0; i < 5; ++i) {
    Row r;
    r.st = st[i];
    r.psu = i + 1;
    r.dom = dom[i];
    r.c = 1 + i % 2;
    r.w = w[i];
    r.y = y[i];
    r.x = x[i];
    l.rows.push_back(r);
  }
  add_replicate_weights(l.rows);
  return l;
}

// n rows: 3 strata of 3 PSUs each (9 PSUs, PSU p in stratum 1 + p % 3),
// two DOMAIN levels and two post-strata; weights on a grid of 1/8 from 0.5
// to 3, y from 10 to 45 and x from 5 to 25 on grids of 1/64.  The first row
// has y = 1e9 and weight 1e-5; with `two`, the second y = -3e8, x = 4e8 and
// weight 2e-6.
Layout many_rows(const char *name, bool strata, bool cluster, bool two) {
  Layout l{name, strata, cluster, {}, two ? 2 : 1};
  uint32_t seed = 2718;
  auto next = [&](uint32_t m) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 9) % m;
  };
  for (int i = 0; i < 41; ++i) {
    Row r;
    r.psu = 1 + i % 9;
    r.st = strata ? 1 + r.psu % 3 : 1;
    r.dom = 1 + (int)next(2);
    r.c = 1 + (int)next(2);
    r.w = 0.5 + next(21) / 8.0;
    r.y = 10 + next(35 * 64) / 64.0;
    r.x = 5 + next(20 * 64) / 64.0;
    l.rows.push_back(r);
  }
  l.rows[0].y = 1e9;
  l.rows[0].w = 1e-5;
  l.rows[0].dom = 1;
  if (two) {
    l.rows[1].y = -3e8;
    l.rows[1].x = 4e8;
    l.rows[1].w = 2e-6;
  }
  add_replicate_weights(l.rows);
  return l;
}

std::vector<Layout> layouts() {
  return {five_rows(),
          many_rows("41 rows without strata", false, false, false),
          many_rows("41 rows in three strata", true, false, false),
          many_rows("41 rows in three strata of three clusters", true, true, false),
          many_rows("two light rows far apart, in three strata", true, false, true)};
}

// ---- Exact references ----

using In = std::function<bool(const Row &)>;
using Side = std::function<Q(const Row &)>;
const Side kY = [](const Row &r) { return Q(r.y); }, kX = [](const Row &r) { return Q(r.x); },
           kOne = [](const Row &) { return Q(1); };
const In kAll = [](const Row &) { return true; };
In in_level(int k) {
  return [k](const Row &r) { return r.dom == k; };
}

// The ratio of the sums of a num and a den over the rows with in(row), for
// the row weights a.
Q ratio_of(const std::vector<Row> &rows, const std::vector<Q> &a, const In &in, const Side &num, const Side &den) {
  Q Y = 0, X = 0;
  for (size_t i = 0; i < rows.size(); ++i)
    if (in(rows[i])) Y += a[i] * num(rows[i]), X += a[i] * den(rows[i]);
  return Y / X;
}

// The total of a y over the rows with in(row).
Q total_of(const std::vector<Row> &rows, const std::vector<Q> &a, const In &in) {
  Q Y = 0;
  for (size_t i = 0; i < rows.size(); ++i)
    if (in(rows[i])) Y += a[i] * Q(rows[i].y);
  return Y;
}

// The units of the design: (stratum, unit) of every row.
std::vector<std::pair<int, long>> units_of(const Layout &l) {
  std::vector<std::pair<int, long>> u;
  for (size_t i = 0; i < l.rows.size(); ++i)
    u.push_back({l.strata ? l.rows[i].st : 0, l.cluster ? l.rows[i].psu : (long)i});
  return u;
}

// The Taylor covariance of two linearized values z (per row) over the
// layout's units.
Q covariance(const Layout &l, const std::vector<Q> &za, const std::vector<Q> &zb) {
  const auto u = units_of(l);
  orv_test::exact::UnitSums units;
  for (size_t i = 0; i < u.size(); ++i) {
    auto &s = units[u[i].first][u[i].second];
    s.first += za[i];
    s.second += zb[i];
  }
  return orv_test::exact::stratified_covariance(units);
}

// The linearized values of the ratio R of num to den over the rows with
// in(row), for the weights a, with post-strata (post) or without:
// a (e (num - R den) - M_c) / X, e the row's indicator of in and M_c the
// a-weighted mean of e (num - R den) over the row's post-stratum (0 without
// post-strata).  A mean is the ratio to 1.
std::vector<Q> ratio_z(const std::vector<Row> &rows, const std::vector<Q> &a, bool post, const In &in, const Side &num,
                       const Side &den) {
  const Q R = ratio_of(rows, a, in, num, den);
  Q X = 0, M[3], A[3];
  std::vector<Q> r(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (in(rows[i])) r[i] = num(rows[i]) - R * den(rows[i]), X += a[i] * den(rows[i]);
    M[rows[i].c] += a[i] * r[i];
    A[rows[i].c] += a[i];
  }
  std::vector<Q> z;
  for (size_t i = 0; i < rows.size(); ++i) z.push_back(a[i] * (r[i] - (post ? M[rows[i].c] / A[rows[i].c] : Q(0))) / X);
  return z;
}

// The linearized values of the total of y over the rows with in(row):
// a (e y - the post-stratum's a-weighted mean of e y).
std::vector<Q> total_z(const std::vector<Row> &rows, const std::vector<Q> &a, bool post, const In &in) {
  Q Y[3], A[3];
  for (size_t i = 0; i < rows.size(); ++i) {
    if (in(rows[i])) Y[rows[i].c] += a[i] * Q(rows[i].y);
    A[rows[i].c] += a[i];
  }
  std::vector<Q> z;
  for (size_t i = 0; i < rows.size(); ++i)
    z.push_back(a[i] * ((in(rows[i]) ? Q(rows[i].y) : Q(0)) - (post ? Y[rows[i].c] / A[rows[i].c] : Q(0))));
  return z;
}

// The post-stratification: controls of 5/4 and 3/4 of the post-strata's
// weight totals, so that the factors and the weights formed from them are
// exact.
const Q kPostFactor[] = {0, Q(5, 4), Q(3, 4)};

std::string post_totals(const std::vector<Row> &rows) {
  double S[3] = {0, 0, 0};
  for (const Row &r : rows) S[r.c] += r.w;
  return "posttotal=(" + csv_number(S[1] * 1.25) + " " + csv_number(S[2] * 0.75) + ")";
}

std::vector<Q> weights(const std::vector<Row> &rows, bool post) {
  std::vector<Q> a;
  for (const Row &r : rows) a.push_back(Q(r.w) * (post ? kPostFactor[r.c] : Q(1)));
  return a;
}

// An estimate as a function of the row weights.
using Estimate = std::function<Q(const std::vector<Q> &)>;

// The jackknife's variance: per unit deleted, the other units of its
// stratum weighted n/(n-1); coefficient (n-1)/n.
Q jackknife_variance(const Layout &l, const Estimate &f) {
  const auto u = units_of(l);
  std::map<int, std::map<long, std::vector<size_t>>> units;
  for (size_t i = 0; i < u.size(); ++i) units[u[i].first][u[i].second].push_back(i);
  const std::vector<Q> w0 = weights(l.rows, false);
  const Q full = f(w0);
  Q v = 0;
  for (auto &[h, us] : units) {
    const Q n = (long)us.size();
    for (auto &[k, rows] : us) {
      std::vector<Q> w(w0);
      for (auto &[k2, rows2] : us)
        for (size_t i : rows2) w[i] *= k2 == k ? Q(0) : n / (n - 1);
      const Q d = f(w) - full;
      v += (n - 1) / n * d * d;
    }
  }
  return v;
}

// The replicate weights' variance: sum over the replicates of their
// coefficient times the squared deviation from the full sample's estimate.
const double kRepCoefs[kReps] = {0.25, 0.5, 0.75, 1.0};

Q replicate_weights_variance(const Layout &l, const Estimate &f, const double *coefs = kRepCoefs) {
  const Q full = f(weights(l.rows, false));
  Q v = 0;
  for (int r = 0; r < kReps; ++r) {
    std::vector<Q> w;
    for (const Row &row : l.rows) w.push_back(Q(row.rw[r]));
    const Q d = f(w) - full;
    v += Q(coefs[r]) * d * d;
  }
  return v;
}

std::string repcoefs(const double *coefs) {
  std::string out;
  for (int r = 0; r < kReps; ++r) out += (out.empty() ? "" : " ") + csv_number(coefs[r]);
  return "repcoefs=(" + out + ")";
}


// ---- The program's tables ----

using orv_test::cell_text;

// The number of a table's row by its keys.
double at(const JsonValue &t, const std::vector<std::pair<std::string, std::string>> &keys, const std::string &column) {
  return orv_test::keyed_number(t, keys, column);
}

const JsonValue &table(const ProgramOutput &out, const std::string &name) {
  static const JsonValue none;
  const auto t = out.outputs(name);
  if (t.empty()) {
    ADD_FAILURE() << "no table " << name;
    return none;
  }
  return *t[0];
}

class OrderAndScale : public orv_test::ProgramTest {
 protected:
  OrderAndScale() : ProgramTest("orv-order-scale") {}
  void write_rows(const std::vector<Row> &rows) {
    std::string csv = "st,psu,dom,c,w,y,x";
    for (int r = 0; r < kReps; ++r) csv += ",rw" + std::to_string(r + 1);
    csv += "\n";
    for (const Row &r : rows) {
      csv += std::to_string(r.st) + "," + std::to_string(r.psu) + "," + std::to_string(r.dom) + "," +
             std::to_string(r.c) + "," + csv_number(r.w) + "," + csv_number(r.y) + "," + csv_number(r.x);
      for (double v : r.rw) csv += "," + csv_number(v);
      csv += "\n";
    }
    write("light", csv);
  }
};

// What a path's program shows and how each number is found exactly: an
// estimate (checked to 1e-13 of its value), a standard error (to 1e-9) or a
// covariance (to 2e-9 of `scale`, the root of the product of the two
// variances: it may be a small difference of large terms).
enum Kind { kEstimate, kStdErr, kCovariance };
struct Check {
  std::string table;
  std::vector<std::pair<std::string, std::string>> keys;
  std::string column;
  Q exact;  // the estimate or covariance, or the variance whose root the column shows
  Kind kind;
  double scale = 0;
};

struct Path {
  const char *name;
  // The statements after the design's; the checks of a layout.
  std::function<std::string(const Layout &)> program;
  std::function<std::vector<Check>(const Layout &)> checks;
};

const std::vector<std::pair<std::string, std::string>> kVarY = {{"VarName", "y"}}, kNumY = {{"NumeratorName", "y"}};
std::vector<std::pair<std::string, std::string>> level_keys(int k, bool var = true) {
  std::vector<std::pair<std::string, std::string>> keys = {{"dom", std::to_string(k)}};
  if (var) keys.push_back({"VarName", "y"});
  return keys;
}

// The estimates that every replication method shows, and their variances
// by `variance` (of an estimate as a function of the weights).
std::vector<Check> replicate_checks(const Layout &l, const std::function<Q(const Estimate &)> &variance) {
  const std::vector<Row> &rows = l.rows;
  const std::vector<Q> w = weights(rows, false);
  std::vector<Check> c;
  const Estimate mean = [&](const std::vector<Q> &a) { return ratio_of(rows, a, kAll, kY, kOne); };
  const Estimate total = [&](const std::vector<Q> &a) { return total_of(rows, a, kAll); };
  const Estimate ratio = [&](const std::vector<Q> &a) { return ratio_of(rows, a, kAll, kY, kX); };
  c.push_back({"Statistics", kVarY, "Mean", mean(w), kEstimate});
  c.push_back({"Statistics", kVarY, "StdErr", variance(mean), kStdErr});
  c.push_back({"Statistics", kVarY, "Sum", total(w), kEstimate});
  c.push_back({"Statistics", kVarY, "StdDev", variance(total), kStdErr});
  c.push_back({"Ratio", kNumY, "Ratio", ratio(w), kEstimate});
  c.push_back({"Ratio", kNumY, "StdErr", variance(ratio), kStdErr});
  for (int k = 1; k <= 2; ++k) {
    const Estimate m = [&, k](const std::vector<Q> &a) { return ratio_of(rows, a, in_level(k), kY, kOne); };
    const Estimate t = [&, k](const std::vector<Q> &a) { return total_of(rows, a, in_level(k)); };
    c.push_back({"Domain", level_keys(k), "Mean", m(w), kEstimate});
    c.push_back({"Domain", level_keys(k), "StdErr", variance(m), kStdErr});
    c.push_back({"Domain", level_keys(k), "Sum", t(w), kEstimate});
    c.push_back({"Domain", level_keys(k), "StdDev", variance(t), kStdErr});
  }
  return c;
}

std::vector<Path> paths() {
  return {
      {"Taylor",
       [](const Layout &) { return "var y x; domain dom; ratio y / x;"; },
       [](const Layout &l) {
         const std::vector<Row> &rows = l.rows;
         const std::vector<Q> a = weights(rows, false);
         std::vector<Check> c;
         auto var = [&](const std::vector<Q> &z) { return covariance(l, z, z); };
         c.push_back({"Statistics", kVarY, "Mean", ratio_of(rows, a, kAll, kY, kOne), kEstimate});
         c.push_back({"Statistics", kVarY, "StdErr", var(ratio_z(rows, a, false, kAll, kY, kOne)), kStdErr});
         c.push_back({"Statistics", kVarY, "Sum", total_of(rows, a, kAll), kEstimate});
         c.push_back({"Statistics", kVarY, "StdDev", var(total_z(rows, a, false, kAll)), kStdErr});
         c.push_back({"Ratio", kNumY, "Ratio", ratio_of(rows, a, kAll, kY, kX), kEstimate});
         c.push_back({"Ratio", kNumY, "StdErr", var(ratio_z(rows, a, false, kAll, kY, kX)), kStdErr});
         for (int k = 1; k <= 2; ++k) {
           const In in = in_level(k);
           c.push_back({"Domain", level_keys(k), "Mean", ratio_of(rows, a, in, kY, kOne), kEstimate});
           c.push_back({"Domain", level_keys(k), "StdErr", var(ratio_z(rows, a, false, in, kY, kOne)), kStdErr});
           c.push_back({"Domain", level_keys(k), "Sum", total_of(rows, a, in), kEstimate});
           c.push_back({"Domain", level_keys(k), "StdDev", var(total_z(rows, a, false, in)), kStdErr});
           c.push_back({"DomainRatio", level_keys(k, false), "Ratio", ratio_of(rows, a, in, kY, kX), kEstimate});
           c.push_back(
               {"DomainRatio", level_keys(k, false), "StdErr", var(ratio_z(rows, a, false, in, kY, kX)), kStdErr});
         }
         return c;
       }},
      {"store, post-strata",
       [](const Layout &l) { return "var y; domain dom / cov; poststrata c / " + post_totals(l.rows) + ";"; },
       [](const Layout &l) {
         const std::vector<Row> &rows = l.rows;
         const std::vector<Q> a = weights(rows, true);
         std::vector<Check> c;
         auto var = [&](const std::vector<Q> &z) { return covariance(l, z, z); };
         c.push_back({"Statistics", kVarY, "Mean", ratio_of(rows, a, kAll, kY, kOne), kEstimate});
         c.push_back({"Statistics", kVarY, "StdErr", var(ratio_z(rows, a, true, kAll, kY, kOne)), kStdErr});
         c.push_back({"Statistics", kVarY, "Sum", total_of(rows, a, kAll), kEstimate});
         c.push_back({"Statistics", kVarY, "StdDev", var(total_z(rows, a, true, kAll)), kStdErr});
         for (int k = 1; k <= 2; ++k) {
           c.push_back({"Domain", level_keys(k), "Mean", ratio_of(rows, a, in_level(k), kY, kOne), kEstimate});
           c.push_back(
               {"Domain", level_keys(k), "StdErr", var(ratio_z(rows, a, true, in_level(k), kY, kOne)), kStdErr});
         }
         // The covariances of the level means.
         const std::vector<Q> z1 = ratio_z(rows, a, true, in_level(1), kY, kOne),
                              z2 = ratio_z(rows, a, true, in_level(2), kY, kOne);
         const double scale = std::sqrt((double)var(z1) * (double)var(z2));
         c.push_back({"DomainMeanCov", level_keys(1), "Cov1", var(z1), kCovariance, scale});
         c.push_back({"DomainMeanCov", level_keys(1), "Cov2", covariance(l, z1, z2), kCovariance, scale});
         c.push_back({"DomainMeanCov", level_keys(2), "Cov1", covariance(l, z1, z2), kCovariance, scale});
         c.push_back({"DomainMeanCov", level_keys(2), "Cov2", var(z2), kCovariance, scale});
         return c;
       }},
      {"jackknife", [](const Layout &) { return "var y x; domain dom; ratio y / x;"; },
       [](const Layout &l) {
         return replicate_checks(l, [&l](const Estimate &f) { return jackknife_variance(l, f); });
       }},
      {"replicate weights", [](const Layout &) { return ""; },
       [](const Layout &l) {
         return replicate_checks(l, [&l](const Estimate &f) { return replicate_weights_variance(l, f); });
       }},
  };
}

// The statements of a path's step: the method and the design.
std::string step(const Layout &l, const Path &p) {
  const std::string name = p.name;
  std::string s = "proc orvantis data=light mean stderr sum std";
  if (name == "jackknife") s += " varmethod=jk";
  s += "; weight w;";
  if (name == "replicate weights")
    return s + " var y x; domain dom; ratio y / x; repweights rw1-rw" + std::to_string(kReps) + " / " +
           repcoefs(kRepCoefs) + "; run;";
  if (l.strata) s += " strata st;";
  if (l.cluster) s += " cluster psu;";
  return s + " " + p.program(l) + " run;";
}

TEST_F(OrderAndScale, LightFarRowsAgreeWithExactArithmeticInEitherOrder) {
  double worst_estimate = 0, worst_se = 0;
  std::string worst_estimate_at, worst_se_at;
  for (const Layout &l : layouts()) {
    for (const Path &p : paths()) {
      const std::vector<Check> checks = p.checks(l);
      for (bool light_last : {false, true}) {
        std::vector<Row> rows = l.rows;
        if (light_last) std::rotate(rows.begin(), rows.begin() + l.light, rows.end());
        write_rows(rows);
        const std::string where =
            std::string(l.name) + ", " + p.name + (light_last ? ", light rows last" : ", light rows first");
        SCOPED_TRACE(where);
        const ProgramOutput out = run(step(l, p));
        ASSERT_EQ(out.return_code(), 0) << out.log;
        for (const Check &c : checks) {
          const double got = at(table(out, c.table), c.keys, c.column);
          const double want = c.kind == kStdErr ? root(c.exact) : (double)c.exact;
          const double e = std::fabs(got - want) / (c.kind == kCovariance ? c.scale : std::fabs(want));
          const std::string what = c.table + " " + c.keys[0].second + " " + c.column;
          const bool se = c.kind != kEstimate;
          double &worst = se ? worst_se : worst_estimate;
          if (e > worst) worst = e, (se ? worst_se_at : worst_estimate_at) = where + ": " + what;
          EXPECT_LE(e, c.kind == kEstimate ? 1e-13 : c.kind == kStdErr ? 1e-9 : 2e-9)
              << what << ": " << got << " against " << want;
        }
      }
    }
  }
  std::printf("light far rows: worst relative error of an estimate %.3g (%s), of a variance or standard error "
              "%.3g (%s)\n",
              worst_estimate, worst_estimate_at.c_str(), worst_se, worst_se_at.c_str());
}

// Over more rows than a chunk of the summary engine holds (16,384), with a
// light far row first in every chunk, in two strata whose rows alternate
// (a cell's rows one at a time) and two levels of 100 consecutive rows: the
// chunks' sums merge without losing digits either, and the results are the
// same bits whatever the number of threads.
TEST_F(OrderAndScale, ALightFarRowAtTheStartOfEveryChunk) {
  Layout l{"33,000 rows in two strata", true, false, {}, 0};
  uint32_t seed = 1729;
  auto next = [&](uint32_t m) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 9) % m;
  };
  for (int i = 0; i < 33000; ++i) {
    Row r;
    r.st = 1 + i % 2;
    r.psu = i + 1;
    r.dom = 1 + (i / 100) % 2;
    r.w = 0.5 + next(21) / 8.0;
    r.y = 10 + next(35 * 64) / 64.0;
    r.x = 5 + next(20 * 64) / 64.0;
    if (i % 16384 == 0) r.y = 1e9 + i, r.w = 1e-5;
    l.rows.push_back(r);
  }
  write_rows(l.rows);
  const std::vector<Q> a = weights(l.rows, false);
  auto var = [&](const std::vector<Q> &z) { return covariance(l, z, z); };
  std::vector<Check> checks = {
      {"Statistics", kVarY, "Mean", ratio_of(l.rows, a, kAll, kY, kOne), kEstimate},
      {"Statistics", kVarY, "StdErr", var(ratio_z(l.rows, a, false, kAll, kY, kOne)), kStdErr},
      {"Statistics", kVarY, "Sum", total_of(l.rows, a, kAll), kEstimate},
      {"Statistics", kVarY, "StdDev", var(total_z(l.rows, a, false, kAll)), kStdErr},
      {"Ratio", kNumY, "Ratio", ratio_of(l.rows, a, kAll, kY, kX), kEstimate},
      {"Ratio", kNumY, "StdErr", var(ratio_z(l.rows, a, false, kAll, kY, kX)), kStdErr}};
  for (int k = 1; k <= 2; ++k) {
    checks.push_back({"Domain", level_keys(k), "Mean", ratio_of(l.rows, a, in_level(k), kY, kOne), kEstimate});
    checks.push_back(
        {"Domain", level_keys(k), "StdErr", var(ratio_z(l.rows, a, false, in_level(k), kY, kOne)), kStdErr});
  }
  std::string first;
  for (int threads : {1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const ProgramOutput out = run("options threads cpucount=" + std::to_string(threads) +
                                  "; proc orvantis data=light mean stderr sum std; weight w; strata st; var y x;"
                                  " domain dom; ratio y / x; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    for (const Check &c : checks) {
      const double got = at(table(out, c.table), c.keys, c.column);
      const double want = c.kind == kStdErr ? root(c.exact) : (double)c.exact;
      EXPECT_NEAR(got, want, (c.kind == kEstimate ? 1e-13 : 1e-9) * std::fabs(want))
          << c.table << " " << c.keys[0].second << " " << c.column;
    }
    // Every cell of the tables, numbers to their last bit.
    std::string numbers;
    for (const char *name : {"Statistics", "Domain", "Ratio"})
      for (const JsonValue &r : table(out, name).member("rows")->items)
        for (const JsonValue &v : r.items) {
          char bits[40];
          std::snprintf(bits, sizeof bits, "%a ", v.number);
          numbers += v.type == JsonValue::Number ? std::string(bits) : cell_text(v) + " ";
        }
    if (first.empty()) first = numbers;
    EXPECT_EQ(numbers, first);
  }
}

// ---- Scale ----

// 41 rows in 3 strata of 2 PSUs each (a design BRR takes), two DOMAIN
// levels and two post-strata, with values whose every digit is used; y
// multiplied by 2^k.
Layout scaled_rows(int k) {
  Layout l{"41 rows in three strata of two clusters", true, true, {}, 0};
  uint32_t seed = 1414;
  auto next = [&](uint32_t m) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 9) % m;
  };
  for (int i = 0; i < 41; ++i) {
    Row r;
    r.psu = 1 + i % 6;
    r.st = 1 + r.psu % 3;
    r.dom = 1 + (int)next(2);
    r.c = 1 + (int)next(2);
    r.w = 0.5 + next(21) / 8.0;
    r.y = std::ldexp(10 + next(1u << 20) * 0x1p-15, k);
    r.x = 5 + next(20 * 64) / 64.0;
    l.rows.push_back(r);
  }
  add_replicate_weights(l.rows);
  return l;
}

// The power of 2^k by which a column of the tables of y scales (-1: a key).
int power_of(const std::string &column) {
  static const std::map<std::string, int> p = {
      {"Mean", 1},   {"StdErr", 1}, {"Sum", 1},     {"StdDev", 1},  {"LowerCLMean", 1}, {"UpperCLMean", 1},
      {"Ratio", 1},  {"LowerCL", 1}, {"UpperCL", 1}, {"Var", 2},    {"VarSum", 2},      {"Cov1", 2},
      {"Cov2", 2},   {"t", 0},      {"Probt", 0}};
  const auto it = p.find(column);
  return it == p.end() ? -1 : it->second;
}

// Every number of the tables of y (not those of x), by table, row keys and
// column: its value and its power.
std::map<std::string, std::pair<double, int>> numbers_of_y(const ProgramOutput &out) {
  std::map<std::string, std::pair<double, int>> numbers;
  for (const char *name : {"Statistics", "Domain", "Ratio", "DomainRatio", "DomainMeanCov"}) {
    const auto tables = out.outputs(name);
    for (size_t n = 0; n < tables.size(); ++n) {
      const auto &cols = tables[n]->member("columns")->items;
      for (const JsonValue &r : tables[n]->member("rows")->items) {
        std::string key = std::string(name) + " " + std::to_string(n);
        bool of_x = false;
        for (size_t i = 0; i < cols.size(); ++i) {
          const std::string col = cols[i].member("name")->text;
          if (power_of(col) >= 0) continue;
          key += " " + cell_text(r.items[i]);
          of_x = of_x || ((col == "VarName" || col == "NumeratorName") && cell_text(r.items[i]) == "x");
        }
        if (of_x) continue;
        for (size_t i = 0; i < cols.size(); ++i) {
          const std::string col = cols[i].member("name")->text;
          if (power_of(col) < 0) continue;
          numbers[key + ": " + col] = {r.items[i].type == JsonValue::Number ? r.items[i].number : NAN, power_of(col)};
        }
      }
    }
  }
  return numbers;
}

TEST_F(OrderAndScale, ValuesScaledByAPowerOfTwoScaleEveryStatisticExactly) {
  struct Method {
    const char *name, *option, *statements;
  };
  const Method methods[] = {
      {"Taylor", "", "strata st; cluster psu; var y x; domain dom / cov; ratio y / x;"},
      {"store, post-strata", "", "strata st; cluster psu; var y; domain dom / cov; poststrata c / "},
      {"jackknife", " varmethod=jk", "strata st; cluster psu; var y x; domain dom / cov; ratio y / x;"},
      {"BRR", " varmethod=brr(fay)", "strata st; cluster psu; var y x; domain dom / cov; ratio y / x;"},
      {"bootstrap", " varmethod=bootstrap(reps=20 seed=5)",
       "strata st; cluster psu; var y x; domain dom / cov; ratio y / x;"},
      {"replicate weights", "", "var y x; domain dom / cov; ratio y / x; repweights rw1-rw4 / "},
  };
  for (const Method &m : methods) {
    SCOPED_TRACE(m.name);
    std::map<std::string, std::pair<double, int>> base;
    for (int k : {0, -70, -40, 40, 70}) {
      SCOPED_TRACE("k = " + std::to_string(k));
      const Layout l = scaled_rows(k);
      write_rows(l.rows);
      std::string statements = m.statements;
      if (statements.back() == ' ')
        statements +=
            (std::string(m.name) == "replicate weights" ? repcoefs(kRepCoefs) : post_totals(l.rows)) + ";";
      const ProgramOutput out = run(std::string("proc orvantis data=light mean stderr var sum std varsum clm t") +
                                    m.option + "; weight w; " + statements + " run;");
      ASSERT_EQ(out.return_code(), 0) << out.log;
      const auto numbers = numbers_of_y(out);
      if (k == 0) {
        base = numbers;
        ASSERT_GT(base.size(), 20u);
        for (auto &[key, v] : base)
          if (key.find("StdErr") != std::string::npos) EXPECT_GT(v.first, 0) << key;
        continue;
      }
      ASSERT_EQ(numbers.size(), base.size());
      for (auto &[key, v] : base) {
        const auto it = numbers.find(key);
        ASSERT_NE(it, numbers.end()) << key;
        EXPECT_EQ(it->second.first, std::ldexp(v.first, v.second * k)) << key << " against " << v.first;
      }
    }
  }
}

TEST_F(OrderAndScale, TinyValuesAndTinyCoefficientsKeepTheirVariances) {
  // Values near 1e-17: the Taylor standard errors of the mean, the total
  // and the ratio against exact arithmetic, and a finite t.
  Layout l = scaled_rows(0);
  for (Row &r : l.rows) r.y *= 1e-17;
  add_replicate_weights(l.rows);
  write_rows(l.rows);
  const std::vector<Q> a = weights(l.rows, false);
  {
    const ProgramOutput out =
        run("proc orvantis data=light mean stderr sum std clm t; weight w; strata st; cluster psu; var y x;"
            " ratio y / x; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    const JsonValue &st = table(out, "Statistics"), &rt = table(out, "Ratio");
    auto se_of = [&](const std::vector<Q> &z) { return root(covariance(l, z, z)); };
    const double se = se_of(ratio_z(l.rows, a, false, kAll, kY, kOne)), sd = se_of(total_z(l.rows, a, false, kAll)),
                 re = se_of(ratio_z(l.rows, a, false, kAll, kY, kX));
    EXPECT_NEAR(at(st, kVarY, "StdErr"), se, 1e-9 * se);
    EXPECT_NEAR(at(st, kVarY, "StdDev"), sd, 1e-9 * sd);
    EXPECT_NEAR(at(rt, kNumY, "StdErr"), re, 1e-9 * re);
    const double mean = (double)ratio_of(l.rows, a, kAll, kY, kOne);
    EXPECT_NEAR(at(st, kVarY, "t"), mean / se, 1e-9 * mean / se);
    EXPECT_LT(at(st, kVarY, "LowerCLMean"), mean);
    EXPECT_GT(at(st, kVarY, "UpperCLMean"), mean);
  }
  // Replicate coefficients of 2^-140 times the usual: every variance 2^-140
  // times, every standard error 2^-70 times, exactly; of 1e-40 times: the
  // variances of exact arithmetic with those coefficients.
  l = scaled_rows(0);
  write_rows(l.rows);
  auto replicate_run = [&](const double *coefs) {
    ProgramOutput out = run("proc orvantis data=light mean stderr var sum std varsum; weight w; var y x; domain dom;"
                            " ratio y / x; repweights rw1-rw4 / " + repcoefs(coefs) + "; run;");
    EXPECT_EQ(out.return_code(), 0) << out.log;
    return out;
  };
  double binary[kReps], decimal[kReps];
  for (int r = 0; r < kReps; ++r) binary[r] = std::ldexp(kRepCoefs[r], -140), decimal[r] = kRepCoefs[r] * 1e-40;
  const auto usual = numbers_of_y(replicate_run(kRepCoefs)), tiny = numbers_of_y(replicate_run(binary));
  ASSERT_EQ(usual.size(), tiny.size());
  for (auto &[key, v] : usual) {
    const std::string column = key.substr(key.rfind(' ') + 1);
    const int p = column == "StdErr" || column == "StdDev" ? -70 : column == "Var" || column == "VarSum" ? -140 : 0;
    EXPECT_EQ(tiny.at(key).first, std::ldexp(v.first, p)) << key;
  }
  const ProgramOutput out = replicate_run(decimal);
  const std::vector<Check> checks = replicate_checks(
      l, [&l, &decimal](const Estimate &f) { return replicate_weights_variance(l, f, decimal); });
  for (const Check &c : checks) {
    if (c.kind != kStdErr) continue;
    const double got = at(table(out, c.table), c.keys, c.column), want = root(c.exact);
    EXPECT_NEAR(got, want, 1e-9 * want) << c.table << " " << c.keys[0].second << " " << c.column;
  }
}

// ---- Ratios within DOMAIN levels in any units ----

// x, y and the weights in other units: times 2^kx, 2^ky and 2^kw.
struct Units {
  int kx, ky, kw;
};

// 60 rows in 3 strata of `psus` PSUs each, two DOMAIN levels; weights on a
// grid of 1/8 from 0.5 to 3, y from 10 to 45 and x from 5 to 25 on grids of
// 1/64, in the units u.  With `cancel`, x is 0 in level 2 but in its first
// two rows, of weight 1 (in u), where it is 1 + 2^-52 and -1: the level's
// denominator total is 2^-52 beside terms of 1, small but exact.
Layout units_rows(const Units &u, int psus, bool cancel) {
  Layout l{"60 rows in three strata", true, true, {}, 0};
  uint32_t seed = 1732;
  auto next = [&](uint32_t m) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 9) % m;
  };
  int cancelled = 0;
  for (int i = 0; i < 60; ++i) {
    Row r;
    r.psu = 1 + i % (3 * psus);
    r.st = 1 + (r.psu - 1) / psus;
    r.dom = 1 + (int)next(2);
    r.w = std::ldexp(0.5 + next(21) / 8.0, u.kw);
    r.y = std::ldexp(10 + next(35 * 64) / 64.0, u.ky);
    r.x = std::ldexp(5 + next(20 * 64) / 64.0, u.kx);
    if (cancel && r.dom == 2) {
      r.x = cancelled == 0 ? std::ldexp(1 + 0x1p-52, u.kx) : cancelled == 1 ? -std::ldexp(1.0, u.kx) : 0.0;
      if (cancelled < 2) r.w = std::ldexp(1.0, u.kw);
      ++cancelled;
    }
    l.rows.push_back(r);
  }
  add_replicate_weights(l.rows);
  return l;
}

// The power of 2^(ky - kx) by which a column of a ratio table scales (-1: a
// key; 0: t, its p-value and the marks of truncated limits).
int ratio_power(const std::string &column) {
  static const std::map<std::string, int> p = {{"Ratio", 1},          {"StdErr", 1},         {"LowerCL", 1},
                                               {"UpperCL", 1},        {"t", 0},              {"Probt", 0},
                                               {"LowerCLAsterisk", 0}, {"UpperCLAsterisk", 0}};
  const auto it = p.find(column);
  return it == p.end() ? -1 : it->second;
}

// Every number of the Ratio and DomainRatio tables by table, row keys and
// column: its value and its power.
std::map<std::string, std::pair<double, int>> ratio_numbers(const ProgramOutput &out) {
  std::map<std::string, std::pair<double, int>> numbers;
  for (const char *name : {"Ratio", "DomainRatio"})
    for (const JsonValue *t : out.outputs(name)) {
      const auto &cols = t->member("columns")->items;
      for (const JsonValue &r : t->member("rows")->items) {
        std::string key = name;
        for (size_t i = 0; i < cols.size(); ++i)
          if (ratio_power(cols[i].member("name")->text) < 0) key += " " + cell_text(r.items[i]);
        for (size_t i = 0; i < cols.size(); ++i) {
          const std::string col = cols[i].member("name")->text;
          if (ratio_power(col) >= 0)
            numbers[key + ": " + col] = {r.items[i].type == JsonValue::Number ? r.items[i].number : NAN,
                                         ratio_power(col)};
        }
      }
    }
  return numbers;
}

// Every number of `base` in `numbers` too, times 2^(e shift) for the power e
// ratio_numbers gives it; a missing one missing.
void expect_scaled(const std::map<std::string, std::pair<double, int>> &base,
                   const std::map<std::string, std::pair<double, int>> &numbers, int shift) {
  ASSERT_EQ(numbers.size(), base.size());
  for (const auto &[key, v] : base) {
    const auto it = numbers.find(key);
    ASSERT_NE(it, numbers.end()) << key;
    if (std::isnan(v.first))
      EXPECT_TRUE(std::isnan(it->second.first)) << key;
    else
      EXPECT_EQ(it->second.first, std::ldexp(v.first, v.second * shift)) << key << " against " << v.first;
  }
}

TEST_F(OrderAndScale, DomainRatiosTakeTheirVariancesInAnyUnits) {
  struct Method {
    const char *name, *option;
    int psus;  // per stratum
    bool exact;  // checked against exact arithmetic (else its scaling only)
  };
  const Method methods[] = {
      {"Taylor", "", 12, true},
      {"jackknife", " varmethod=jk", 12, true},
      {"replicate weights", "", 12, true},
      {"bootstrap", " varmethod=bootstrap(reps=20 seed=5)", 12, false},
      {"BRR", " varmethod=brr(fay)", 2, false},
  };
  // x in small units (its level totals near 2^-50 once), everything in
  // small units, tiny and large weights, large and mixed units.
  const Units units[] = {{0, 0, 0}, {-60, 0, 0}, {-40, -40, -40}, {0, 0, -70}, {60, 0, 0}, {0, 70, 0}, {30, -50, 40}};
  for (const Method &m : methods) {
    SCOPED_TRACE(m.name);
    std::map<std::string, std::pair<double, int>> base;
    // The units in turn, then (Taylor, against exact arithmetic) level 2's
    // x and y 1e10 times level 1's, the rows in reverse order.
    for (size_t n = 0; n <= std::size(units); ++n) {
      const bool apart = n == std::size(units);
      if (apart && std::string(m.name) != "Taylor") break;
      const Units u = apart ? Units{0, 0, 0} : units[n];
      SCOPED_TRACE(apart ? std::string("levels 1e10 apart, rows reversed")
                         : "x, y, w times 2^" + std::to_string(u.kx) + ", 2^" + std::to_string(u.ky) + ", 2^" +
                               std::to_string(u.kw));
      Layout l = units_rows(u, m.psus, false);
      if (apart) {
        for (Row &r : l.rows)
          if (r.dom == 2) r.x *= 1e10, r.y *= 1e10;
        std::reverse(l.rows.begin(), l.rows.end());
      }
      write_rows(l.rows);
      const bool rw = std::string(m.name) == "replicate weights";
      const ProgramOutput out =
          run(std::string("proc orvantis data=light mean stderr ratio clm t") + m.option + "; weight w;" +
              (rw ? " repweights rw1-rw4 / " + repcoefs(kRepCoefs) + ";" : std::string(" strata st; cluster psu;")) +
              " var y x; domain dom; ratio y / x; run;");
      ASSERT_EQ(out.return_code(), 0) << out.log;
      // Against exact arithmetic on the rows in these units.
      const std::vector<Q> a = weights(l.rows, false);
      for (int k = 1; k <= 2 && m.exact; ++k) {
        const In in = in_level(k);
        const Estimate ratio = [&, in](const std::vector<Q> &w) { return ratio_of(l.rows, w, in, kY, kX); };
        const Q v = std::string(m.name) == "Taylor" ? covariance(l, ratio_z(l.rows, a, false, in, kY, kX),
                                                                 ratio_z(l.rows, a, false, in, kY, kX))
                    : rw ? replicate_weights_variance(l, ratio)
                         : jackknife_variance(l, ratio);
        const JsonValue &t = table(out, "DomainRatio");
        const double R = (double)ratio(a), se = root(v);
        EXPECT_NEAR(at(t, level_keys(k, false), "Ratio"), R, 1e-13 * R) << "level " << k;
        EXPECT_NEAR(at(t, level_keys(k, false), "StdErr"), se, 1e-9 * se) << "level " << k;
      }
      if (apart) continue;
      // Every number of the ratio tables as in the first units, times 2^(ky - kx).
      const auto numbers = ratio_numbers(out);
      if (u.kx == 0 && u.ky == 0 && u.kw == 0) {
        base = numbers;
        ASSERT_GE(base.size(), 18u);
        continue;
      }
      expect_scaled(base, numbers, u.ky - u.kx);
    }
  }
}

// ---- A DOMAIN ratio over a small denominator total ----

// Four PSUs, each with a row of both levels; level 1's x as `x1` (y 1, 2, 3
// and 5), level 2's x 3 to 6 (y 1 to 4), in the units u.
Layout four_psus(const Units &u, const std::vector<double> &x1) {
  Layout l{"four PSUs", false, true, {}, 0};
  const double y1[] = {1, 2, 3, 5};
  for (int i = 0; i < 8; ++i) {
    Row r;
    r.psu = 1 + i / 2;
    r.dom = 1 + i % 2;
    r.w = std::ldexp(1.0, u.kw);
    r.y = std::ldexp(r.dom == 1 ? y1[i / 2] : 1 + i / 2, u.ky);
    r.x = std::ldexp(r.dom == 1 ? x1[(size_t)(i / 2)] : 3 + i / 2, u.kx);
    l.rows.push_back(r);
  }
  add_replicate_weights(l.rows);
  return l;
}

// A level's ratio has a denominator when its denominator total is a number
// other than 0, however small beside its terms: the ratio and its standard
// error are then those of exact arithmetic (Taylor and the jackknife), in
// any units (x, y, w times 2^kx, 2^ky, 2^kw: every number of the ratio
// tables times 2^(ky - kx) exactly), also where the plain sum of the terms
// cancels to another total.  A total of 0 is none: the level's ratio, its
// standard error, t and limits are missing, and a WARNING names the ratio
// and the domain.  (A total within 1.1e-14 of the sum of its terms' sizes
// counted as none but kept its ratio with a standard error of 0: 16 over
// terms of 1e15 showed 0.6875 with a standard error of 0.)
TEST_F(OrderAndScale, ADomainRatioOverASmallDenominatorTotal) {
  struct Case {
    const char *name;
    std::function<Layout(const Units &)> layout;
    const char *design;
    int level;  // the level of the small total
    bool none;  // its total is 0
    bool jackknife;  // checked under the jackknife too
  };
  const Case cases[] = {
      {"terms of 1e15 totalling 16",
       [](const Units &u) { return four_psus(u, {1e15, -999999999999992, 1e15, -999999999999992}); }, " cluster psu;", 1,
       false, true},
      {"terms whose plain sum is 15, not 16", [](const Units &u) { return four_psus(u, {1e16, 1, -1e16, 15}); },
       " cluster psu;", 1, false, true},
      {"1 + 2^-52 and -1 in 60 rows of 3 strata", [](const Units &u) { return units_rows(u, 12, true); },
       " strata st; cluster psu;", 2, false, true},
      {"terms totalling 0", [](const Units &u) { return four_psus(u, {1, -1, 2, -2}); }, " cluster psu;", 1, true,
       true},
  };
  const Units units[] = {{0, 0, 0}, {-60, 0, 0}, {30, -50, 40}, {0, 0, -70}};
  for (const Case &c : cases)
    for (const char *method : {"", " varmethod=jk"}) {
      if (*method && !c.jackknife) continue;
      SCOPED_TRACE(std::string(c.name) + (*method ? ", jackknife" : ", Taylor"));
      std::map<std::string, std::pair<double, int>> base;
      for (const Units &u : units) {
        SCOPED_TRACE("x, y, w times 2^" + std::to_string(u.kx) + ", 2^" + std::to_string(u.ky) + ", 2^" +
                     std::to_string(u.kw));
        const Layout l = c.layout(u);
        write_rows(l.rows);
        const ProgramOutput out = run(std::string("proc orvantis data=light ratio clm t") + method + "; weight w;" +
                                      c.design + " var y x; domain dom; ratio y / x; run;");
        ASSERT_EQ(out.return_code(), c.none ? 4 : 0) << out.log;
        EXPECT_EQ(out.has_message(625, 3190), c.none) << out.log;
        const JsonValue &t = table(out, "DomainRatio");
        const std::vector<Q> a = weights(l.rows, false);
        for (int k = 1; k <= 2; ++k) {
          const auto keys = level_keys(k, false);
          if (k == c.level && c.none) {
            for (const char *column : {"Ratio", "StdErr", "t", "LowerCL", "UpperCL"})
              EXPECT_TRUE(std::isnan(at(t, keys, column))) << column;
            continue;
          }
          const In in = in_level(k);
          const Estimate ratio = [&, in](const std::vector<Q> &w) { return ratio_of(l.rows, w, in, kY, kX); };
          const std::vector<Q> z = ratio_z(l.rows, a, false, in, kY, kX);
          const double R = (double)ratio(a), se = root(*method ? jackknife_variance(l, ratio) : covariance(l, z, z));
          EXPECT_NEAR(at(t, keys, "Ratio"), R, 1e-13 * std::fabs(R)) << "level " << k;
          EXPECT_NEAR(at(t, keys, "StdErr"), se, 1e-12 * se) << "level " << k;
        }
        // Every number of the ratio tables as in the first units, times
        // 2^(ky - kx); a missing one missing.
        const auto numbers = ratio_numbers(out);
        if (base.empty()) {
          base = numbers;
          continue;
        }
        expect_scaled(base, numbers, u.ky - u.kx);
      }
    }
}

// ---- A DOMAIN ratio over a small denominator total, under every method ----

// The replicate weights a step wrote (OUTWEIGHTS=ow): per replicate, each
// row's weight, the rows in their order.
std::vector<std::vector<Q>> written_weights(const std::string &path, size_t rows) {
  const auto csv = orv_test::read_csv_fields(path);
  std::vector<std::vector<Q>> w;
  if (csv.size() != rows + 1) {
    ADD_FAILURE() << path << ": " << csv.size() << " lines";
    return w;
  }
  for (size_t j = 0; j < csv[0].size(); ++j) {
    if (csv[0][j].rfind("RepWt_", 0) != 0) continue;
    w.emplace_back();
    for (size_t i = 1; i <= rows; ++i) w.back().push_back(Q(std::strtod(csv[i][j].c_str(), nullptr)));
  }
  return w;
}

// The variance of the ratio y / x within a level from the written
// replicates: sum (f(w_r) - f(w))^2 over the replicates whose denominator
// total is not 0 (the others have no ratio), over their number times
// `scale` ((1 - rho)^2 for BRR, 1 for the bootstrap).
Q written_variance(const Layout &l, const std::vector<std::vector<Q>> &reps, const In &in, const Q &scale) {
  const Q full = ratio_of(l.rows, weights(l.rows, false), in, kY, kX);
  Q v = 0;
  long used = 0;
  for (const std::vector<Q> &w : reps) {
    Q X = 0;
    for (size_t i = 0; i < l.rows.size(); ++i)
      if (in(l.rows[i])) X += w[i] * Q(l.rows[i].x);
    if (X == 0) continue;
    const Q d = ratio_of(l.rows, w, in, kY, kX) - full;
    v += d * d;
    ++used;
  }
  return v / (Q(used) * scale);
}

// The replication methods take a level's ratio over a denominator total
// that is small beside terms that cancel where the units are clusters (the
// jackknife, BRR, Fay's BRR and the bootstrap with CLUSTER): its standard
// error is that of exact arithmetic on the method's replicate weights (the
// jackknife's from the design, BRR's, Fay's and the bootstrap's as the step
// wrote them), in any units.  Where a replicate's total lies within the
// rounding of its terms of 0 without being known to be 0 (1, -1, 2^-60 and
// 5, the PSU of 5 deleted: the deleted unit's stratum total less its own),
// the standard error is missing and a WARNING names the ratio and the
// domain.  (The replicates were formed from sums of the ordinary precision:
// 1e16, 1, -1e16 and 15 took a jackknife standard error of 3.67 against an
// exact 4.68.)  Supplied replicate weights and designs without CLUSTER keep
// the ordinary sums: there the step runs with neither the WARNING nor the
// NOTE of sums dropped, the level's ratio exact and every number of the
// ratio tables scaled by 2^(ky - kx) with the units, and no standard error
// is claimed exact.
TEST_F(OrderAndScale, ADomainRatioOverASmallDenominatorTotalUnderEveryMethod) {
  struct Case {
    const char *name;
    std::function<Layout(const Units &)> layout;  // four PSUs without strata, or 60 rows in 3 strata of 2 PSUs
    int level;     // the level of the small total
    bool unknown;  // a jackknife replicate's total is not known
  };
  const Case cases[] = {
      {"terms of 1e15 totalling 16",
       [](const Units &u) { return four_psus(u, {1e15, -999999999999992, 1e15, -999999999999992}); }, 1, false},
      {"terms whose plain sum is 15, not 16", [](const Units &u) { return four_psus(u, {1e16, 1, -1e16, 15}); }, 1,
       false},
      {"1 + 2^-52 and -1 in 60 rows", [](const Units &u) { return units_rows(u, 2, true); }, 2, false},
      {"the same, each PSU's rows together",
       [](const Units &u) {
         Layout l = units_rows(u, 2, true);
         std::stable_sort(l.rows.begin(), l.rows.end(), [](const Row &a, const Row &b) { return a.psu < b.psu; });
         return l;
       },
       2, false},
      {"a replicate's total within its rounding of 0",
       [](const Units &u) { return four_psus(u, {1, -1, 0x1p-60, 5}); }, 1, true},
  };
  enum Design { kClusters, kRows, kSupplied };
  struct Method {
    const char *name, *option;
    Design design;     // CLUSTER psu; every row a unit; REPWEIGHTS rw1-rw4
    double rho_scale;  // (1 - rho)^2 for BRR, 1 for the bootstrap; 0: no weights written
  };
  const Method methods[] = {
      {"jackknife", " varmethod=jk", kClusters, 0},
      {"BRR", " varmethod=brr(outweights=ow)", kClusters, 1},
      {"BRR, Fay 0.5", " varmethod=brr(fay=0.5 outweights=ow)", kClusters, 0.25},
      {"bootstrap", " varmethod=bootstrap(reps=20 seed=5 outweights=ow)", kClusters, 1},
      {"jackknife without CLUSTER", " varmethod=jk", kRows, 0},
      {"bootstrap without CLUSTER", " varmethod=bootstrap(reps=20 seed=5)", kRows, 0},
      {"replicate weights", "", kSupplied, 0},
  };
  const Units units[] = {{0, 0, 0}, {30, -50, 40}, {-60, 0, 0}};
  for (const Case &c : cases)
    for (const Method &m : methods) {
      std::map<std::string, std::pair<double, int>> base;
      for (const Units &u : units) {
        const std::string method = m.name;
        SCOPED_TRACE(std::string(c.name) + ", " + method + ", x, y, w times 2^" + std::to_string(u.kx) + ", 2^" +
                     std::to_string(u.ky) + ", 2^" + std::to_string(u.kw));
        Layout l = c.layout(u);
        if (method.rfind("BRR", 0) == 0 && !l.strata) {
          // Two strata of two PSUs.
          l.strata = true;
          for (Row &r : l.rows) r.st = r.psu <= 2 ? 1 : 2;
        }
        const bool exact = m.design == kClusters, unknown = c.unknown && method == "jackknife";
        write_rows(l.rows);
        const std::string strata = l.strata ? " strata st;" : "";
        const std::string design = m.design == kSupplied ? " repweights rw1-rw4 / " + repcoefs(kRepCoefs) + ";"
                                   : m.design == kRows   ? strata
                                                         : strata + " cluster psu;";
        const ProgramOutput out = run(std::string("proc orvantis data=light ratio clm t") + m.option + "; weight w;" +
                                      design + " var y x; domain dom; ratio y / x; run;");
        ASSERT_EQ(out.return_code(), unknown ? 4 : 0) << out.log;
        EXPECT_EQ(out.has_message(625, 3191), unknown) << out.log;
        EXPECT_FALSE(out.has_message(625, 3190)) << out.log;
        EXPECT_FALSE(out.has_message(625, 3193)) << out.log;
        const std::vector<std::vector<Q>> reps = m.rho_scale > 0 ? written_weights(dir_ + "/ow.csv", l.rows.size())
                                                                 : std::vector<std::vector<Q>>();
        const JsonValue &t = table(out, "DomainRatio");
        const std::vector<Q> a = weights(l.rows, false);
        for (int k = 1; k <= 2; ++k) {
          const In in = in_level(k);
          const Estimate ratio = [&, in](const std::vector<Q> &w) { return ratio_of(l.rows, w, in, kY, kX); };
          const double R = (double)ratio(a);
          EXPECT_NEAR(at(t, level_keys(k, false), "Ratio"), R, 1e-13 * std::fabs(R)) << "level " << k;
          if (!exact) continue;
          if (unknown && k == c.level) {
            for (const char *column : {"StdErr", "t", "LowerCL", "UpperCL"})
              EXPECT_TRUE(std::isnan(at(t, level_keys(k, false), column))) << column;
            continue;
          }
          const Q v = method == "jackknife" ? jackknife_variance(l, ratio) : written_variance(l, reps, in, Q(m.rho_scale));
          const double se = root(v);
          EXPECT_NEAR(at(t, level_keys(k, false), "StdErr"), se, 1e-12 * se) << "level " << k;
        }
        // Every number of the ratio tables as in the first units, times
        // 2^(ky - kx); a missing one missing.
        const auto numbers = ratio_numbers(out);
        if (base.empty()) {
          base = numbers;
          continue;
        }
        expect_scaled(base, numbers, u.ky - u.kx);
      }
    }
}

}  // namespace
