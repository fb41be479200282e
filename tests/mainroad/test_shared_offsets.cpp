// Data of ordinary magnitude that are hard for floating point: values that
// share a large offset beside a small spread (1e7 and one unit in its last
// place, timestamps 1.7e9 + k, amounts 1e12 + k), a CLASS level that holds
// nearly every row or all but a few rows of weight 1e-6 beside a few of 2e6,
// a sampling rate near 1, DOMAIN levels whose weights lie 2^1800 apart.
// Every statistic is checked against the Taylor formulas evaluated in exact
// rational arithmetic from the very doubles of the data set: within 1e-12 of
// its exact value, never 0 for a nonzero one.  (Sums of squares formed about
// 0, or about a mean rounded first, left standard errors 0 or wrong from the
// 3rd digit on.)
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/exact.h"
#include "support/program_output.h"
#include "support/program_test.h"

namespace {

using orv_test::csv_number;
using orv_test::ProgramOutput;
using orv_test::exact::Q;
using orv_test::exact::root;
using Keys = std::vector<std::pair<std::string, std::string>>;

struct Row {
  int st = 1, psu = 1, d = 1;
  double w = 1, y = 0, x = 1;
  std::string c = "a";
};

struct Design {
  bool strata, cluster, weight;
  std::string statements() const {
    return std::string(strata ? " strata st;" : "") + (cluster ? " cluster psu;" : "") + (weight ? " weight w;" : "");
  }
  std::string name() const {
    return std::string(strata ? "S" : "-") + (cluster ? "C" : "-") + (weight ? "W" : "-");
  }
};

std::vector<Design> all_designs() {
  std::vector<Design> out;
  for (int k = 0; k < 8; ++k) out.push_back(Design{(k & 1) != 0, (k & 2) != 0, (k & 4) != 0});
  return out;
}

using Value = std::function<Q(const Row &)>;
using In = std::function<bool(const Row &)>;

// The exact Taylor variance (or covariance) of linearized values a and b,
// one per row: per stratum (1 - f) n / (n - 1) times the sum over its n units
// (PSUs, or rows without clusters) of the products of their sums' deviations
// from the stratum's means.
Q covariance(const std::vector<Row> &rows, const Design &d, const std::vector<Q> &a, const std::vector<Q> &b,
             const Q &f = 0) {
  std::map<int, std::map<long, std::pair<Q, Q>>> units;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto &u = units[d.strata ? rows[i].st : 0][d.cluster ? rows[i].psu : (long)i];
    u.first += a[i];
    u.second += b[i];
  }
  Q v = 0;
  for (const auto &[h, us] : units) {
    const Q n = (long)us.size();
    if (n < 2) continue;
    Q ma = 0, mb = 0;
    for (const auto &[k, s] : us) ma += s.first, mb += s.second;
    ma /= n, mb /= n;
    Q sum = 0;
    for (const auto &[k, s] : us) sum += (s.first - ma) * (s.second - mb);
    v += (1 - f) * n / (n - 1) * sum;
  }
  return v;
}

Q weight(const Row &r, const Design &d) { return d.weight ? Q(r.w) : Q(1); }

// A mean (or proportion, or ratio to x) over the rows with in(row): its value
// and linearized values w e (v - m den) / Den, e the row's indicator.
struct Linear {
  Q value;
  std::vector<Q> z;
};
Linear ratio(const std::vector<Row> &rows, const Design &d, const Value &num, const Value &den, const In &in) {
  Q N = 0, D = 0;
  for (const Row &r : rows)
    if (in(r)) N += weight(r, d) * num(r), D += weight(r, d) * den(r);
  Linear l{N / D, {}};
  for (const Row &r : rows) l.z.push_back(in(r) ? weight(r, d) * (num(r) - l.value * den(r)) / D : Q(0));
  return l;
}
Linear mean(const std::vector<Row> &rows, const Design &d, const Value &v, const In &in) {
  return ratio(rows, d, v, [](const Row &) { return Q(1); }, in);
}
// A total: its value and the rows' w e v.
Linear total(const std::vector<Row> &rows, const Design &d, const Value &v, const In &in) {
  Linear l{0, {}};
  for (const Row &r : rows) {
    l.z.push_back(in(r) ? weight(r, d) * v(r) : Q(0));
    l.value += l.z.back();
  }
  return l;
}
Q variance(const std::vector<Row> &rows, const Design &d, const Linear &l, const Q &f = 0) {
  return covariance(rows, d, l.z, l.z, f);
}
// The simple-random-sampling variance of the mean, the design effect's base:
// sum w (v - m)^2 / ((n - 1) W) over the rows with in(row).
Q srs_variance(const std::vector<Row> &rows, const Design &d, const Value &v, const In &in) {
  const Q m = mean(rows, d, v, in).value;
  Q W = 0, ss = 0, n = 0;
  for (const Row &r : rows)
    if (in(r)) W += weight(r, d), ss += weight(r, d) * (v(r) - m) * (v(r) - m), n += 1;
  return ss / ((n - 1) * W);
}

const In kAll = [](const Row &) { return true; };
const Value kY = [](const Row &r) { return Q(r.y); };
In level_of(int d) {
  return [d](const Row &r) { return r.d == d; };
}
Value is(const std::string &c) {
  return [c](const Row &r) { return Q(r.c == c ? 1 : 0); };
}

class SharedOffsets : public orv_test::ProgramTest {
 protected:
  SharedOffsets() : ProgramTest("orv-shared-offsets") {}
  void write_rows(const std::vector<Row> &rows, const std::string &name = "s") {
    std::string csv = "st,psu,d,w,y,x,c\n";
    for (const Row &r : rows)
      csv += std::to_string(r.st) + "," + std::to_string(r.psu) + "," + std::to_string(r.d) + "," + csv_number(r.w) +
             "," + csv_number(r.y) + "," + csv_number(r.x) + "," + r.c + "\n";
    write(name, csv);
  }
  // A printed number against its exact value: within `tolerance` of it,
  // and 0 only where it is 0.
  void expect(double got, const Q &exact, const std::string &what, double tolerance = 1e-12) {
    const double want = (double)exact;
    if (want == 0) {
      EXPECT_EQ(got, 0) << what;
      return;
    }
    EXPECT_NE(got, 0) << what << ": exact " << want;
    EXPECT_NEAR(got, want, tolerance * std::fabs(want)) << what;
  }
  void expect_root(double got, const Q &exact, const std::string &what, double tolerance = 1e-12) {
    if (exact == 0) {
      EXPECT_EQ(got, 0) << what;
      return;
    }
    const double want = root(exact);
    EXPECT_NE(got, 0) << what << ": exact " << want;
    EXPECT_NEAR(got, want, tolerance * want) << what;
  }
};

// A variable equal to 1e7 in every row but one, 1e7 plus a unit in its last
// place: the standard errors, variances and coefficients of variation of the
// mean and of the total are those of that one unit (the exact standard error
// of the mean here 6.2e-11), on every design; a variable equal to 1e7 in
// every row keeps them 0.  (They were 0, and t an infinity.)
TEST_F(SharedOffsets, AUnitInTheLastPlaceOfALargeValueIsItsSpread) {
  const double ulp = std::nextafter(1e7, 2e7) - 1e7;
  for (const bool constant : {false, true}) {
    std::vector<Row> rows;
    for (int i = 0; i < 30; ++i) {
      Row r;
      r.st = 1 + i % 3;
      r.psu = 1 + i / 2;
      r.w = i % 4 == 0 ? 1.5 : 2.0;
      r.y = i == 7 && !constant ? 1e7 + ulp : 1e7;
      r.d = 1 + i % 2;
      rows.push_back(r);
    }
    write_rows(rows);
    for (const Design &d : all_designs()) {
      SCOPED_TRACE(d.name() + (constant ? " constant" : ""));
      const ProgramOutput out =
          run("proc orvantis data=s mean stderr var cv sum std varsum cvsum t; " + d.statements() + " var y; run;");
      ASSERT_EQ(out.return_code(), 0) << out.log;
      auto cell = [&](const char *column) { return orv_test::table_number(out, "Statistics", {{"VarName", "y"}}, column); };
      const Linear m = mean(rows, d, kY, kAll), t = total(rows, d, kY, kAll);
      const Q vm = variance(rows, d, m), vt = variance(rows, d, t);
      EXPECT_EQ(vm == 0, constant);
      expect_root(cell("StdErr"), vm, "StdErr");
      expect(cell("Var"), vm, "Var");
      expect_root(cell("StdDev"), vt, "StdDev");
      expect(cell("VarSum"), vt, "VarSum");
      if (!constant) {
        expect(cell("CV"), Q(root(vm)) / m.value, "CV");
        expect(cell("CVSUM"), Q(root(vt)) / t.value, "CVSUM");
        expect(cell("t"), m.value / Q(root(vm)), "t");
      }
    }
  }
}

// Values that share an offset 1e7, 1.7e9 (timestamps) or 1e12 beside a
// spread of a few units, with equal weights (whose units' totals share the
// offset too) and unequal ones, and the same data about 0, where nothing may
// move: the mean, the total and their standard errors, the design effect, and
// the DOMAIN levels' means and totals with theirs, on every design.  (The
// total's standard deviation with clusters and equal weights was off by 3e-8
// at 1.7e9 and by 5e-5 at 1e12.)
TEST_F(SharedOffsets, ValuesSharingAnOffsetKeepTheirStandardErrors) {
  for (const double offset : {0.0, 1e7, 1.7e9, 1e12})
    for (const bool equal : {true, false}) {
      std::vector<Row> rows;
      uint32_t seed = 4711;
      auto next = [&](uint32_t m) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 9) % m;
      };
      for (int i = 0; i < 60; ++i) {
        Row r;
        r.st = 1 + i % 3;
        r.psu = 1 + i / 3;
        r.w = equal ? 2.0 : 0.5 + next(8) / 4.0;
        r.y = offset + next(21) / 4.0;
        r.d = 1 + (next(5) < 2);
        rows.push_back(r);
      }
      write_rows(rows);
      for (const Design &d : all_designs()) {
        SCOPED_TRACE(d.name() + " offset " + std::to_string(offset) + (equal ? " equal weights" : ""));
        const ProgramOutput out =
            run("proc orvantis data=s mean stderr sum std deff; " + d.statements() + " var y; domain d; run;");
        ASSERT_EQ(out.return_code(), 0) << out.log;
        auto cell = [&](const char *column) { return orv_test::table_number(out, "Statistics", {{"VarName", "y"}}, column); };
        const Linear m = mean(rows, d, kY, kAll), t = total(rows, d, kY, kAll);
        const Q vm = variance(rows, d, m);
        expect(cell("Mean"), m.value, "Mean");
        expect_root(cell("StdErr"), vm, "StdErr");
        expect(cell("Sum"), t.value, "Sum");
        expect_root(cell("StdDev"), variance(rows, d, t), "StdDev");
        expect(cell("DEFF"), vm / srs_variance(rows, d, kY, kAll), "DEFF");
        for (int l = 1; l <= 2; ++l) {
          const Keys keys = {{"d", std::to_string(l)}, {"VarName", "y"}};
          auto dcell = [&](const char *column) { return orv_test::table_number(out, "Domain", keys, column); };
          const Linear ml = mean(rows, d, kY, level_of(l)), tl = total(rows, d, kY, level_of(l));
          expect(dcell("Mean"), ml.value, "Mean of level " + std::to_string(l));
          expect_root(dcell("StdErr"), variance(rows, d, ml), "StdErr of level " + std::to_string(l));
          expect(dcell("Sum"), tl.value, "Sum of level " + std::to_string(l));
          expect_root(dcell("StdDev"), variance(rows, d, tl), "StdDev of level " + std::to_string(l));
        }
      }
    }
}

// A CLASS level that holds every row but one of 600, and one that holds
// nearly all the weight where most rows weigh 1e-6 and a few 2e6: the
// proportions' and the level totals' standard errors, the two levels of the
// binary variable equal as they are by definition, the design effects, the
// same within DOMAIN levels (whose weights hold no 2e6 row, or one), and the
// covariance of the DOMAIN levels' means.  (1 - p formed after p was
// rounded, and sums of w^2 of the 1e-6 rows lost beside those of the 2e6
// ones: wrong from the 5th digit, some standard errors 0.)
TEST_F(SharedOffsets, ALevelThatHoldsNearlyAllTheWeightKeepsItsRest) {
  struct Layout {
    const char *name;
    int n;
    std::function<void(int, Row &)> make;
  };
  const Layout layouts[] = {
      {"one row of 600 outside", 600,
       [](int i, Row &r) {
         r.w = 1 + (i % 3) * 0.75;
         r.c = i == 123 ? "b" : "a";
         r.d = 1 + (i % 5 == 0);
       }},
      {"weights 1e-6 beside 2e6", 300,
       [](int i, Row &r) {
         const bool big = i == 7 || i == 151 || i == 152;
         r.w = big ? 2e6 : 1e-6;
         r.c = big ? (i == 152 ? "b" : "a") : (i % 7 == 3 ? "a" : "b");
         r.d = big ? (i == 7 ? 2 : 1) : 1 + i % 2;  // level 2: one 2e6 row of a beside 1e-6 ones
       }},
  };
  for (const Layout &layout : layouts) {
    std::vector<Row> rows;
    for (int i = 0; i < layout.n; ++i) {
      Row r;
      r.st = 1 + i % 3;
      r.psu = 1 + i / 3;
      r.y = 1 + (i * 7) % 9 + 0.5;
      layout.make(i, r);
      rows.push_back(r);
    }
    write_rows(rows);
    for (const Design &d : all_designs()) {
      if (!d.weight) continue;
      SCOPED_TRACE(std::string(layout.name) + " " + d.name());
      const ProgramOutput out = run("proc orvantis data=s mean stderr sum std deff; " + d.statements() +
                                    " class c; var c y; domain d / cov; run;");
      ASSERT_EQ(out.return_code(), 0) << out.log;
      double se[2];
      for (int k = 0; k < 2; ++k) {
        const std::string c = k ? "b" : "a";
        const Keys keys = {{"VarName", "c"}, {"VarLevel", c}};
        auto cell = [&](const char *column) { return orv_test::table_number(out, "Statistics", keys, column); };
        const Linear p = mean(rows, d, is(c), kAll), t = total(rows, d, is(c), kAll);
        const Q vp = variance(rows, d, p);
        expect(cell("Mean"), p.value, "proportion of " + c);
        expect_root(cell("StdErr"), vp, "StdErr of " + c);
        expect_root(cell("StdDev"), variance(rows, d, t), "StdDev of " + c);
        expect(cell("DEFF"), vp / srs_variance(rows, d, is(c), kAll), "DEFF of " + c);
        se[k] = cell("StdErr");
        for (int l = 1; l <= 2; ++l) {
          const Keys dkeys = {{"d", std::to_string(l)}, {"VarName", "c"}, {"VarLevel", c}};
          const Linear pl = mean(rows, d, is(c), level_of(l));
          const Q vl = variance(rows, d, pl);
          expect_root(orv_test::table_number(out, "Domain", dkeys, "StdErr"), vl,
                      "StdErr of " + c + " in level " + std::to_string(l));
          const Q base = srs_variance(rows, d, is(c), level_of(l));
          const double deff = orv_test::table_number(out, "Domain", dkeys, "DEFF");
          if (base == 0)
            EXPECT_TRUE(std::isnan(deff)) << "DEFF of " << c << " in level " << l << ": a level of no spread";
          else
            expect(deff, vl / base, "DEFF of " + c + " in level " + std::to_string(l));
          expect_root(orv_test::table_number(out, "Domain", dkeys, "StdDev"),
                      variance(rows, d, total(rows, d, is(c), level_of(l))),
                      "StdDev of " + c + " in level " + std::to_string(l));
        }
      }
      EXPECT_NEAR(se[0], se[1], 1e-12 * se[0]) << "the two levels of a binary variable";
      const Linear m1 = mean(rows, d, kY, level_of(1)), m2 = mean(rows, d, kY, level_of(2));
      expect(orv_test::table_number(out, "DomainMeanCov", {{"d", "1"}, {"VarName", "y"}}, "Cov2"),
             covariance(rows, d, m1.z, m2.z), "Cov2 of level 1");
    }
  }
}

// RATE=0.9999: the design effect's base takes 1 - f formed from the strata's
// 1 - f_h, not after f is rounded (it was 1e-12 off); with RATE=0.5 the same
// steps give it as before.
TEST_F(SharedOffsets, ARateNearOneKeepsTheDesignEffectsRest) {
  std::vector<Row> rows;
  for (int i = 0; i < 90; ++i) {
    Row r;
    r.st = 1 + i % 3;
    r.psu = 1 + i / 3;
    r.w = 1 + (i % 4) * 0.5;
    r.y = (i * 13) % 17 + 0.25;
    rows.push_back(r);
  }
  write_rows(rows);
  for (const char *rate : {"0.9999", "0.5"})
    for (const Design &d : all_designs()) {
      if (!d.strata) continue;
      SCOPED_TRACE(std::string(rate) + " " + d.name());
      const ProgramOutput out = run(std::string("proc orvantis data=s rate=") + rate + " mean stderr deff; " +
                                    d.statements() + " var y; run;");
      ASSERT_EQ(out.return_code(), 0) << out.log;
      const Q f = Q(std::stod(rate));
      const Linear m = mean(rows, d, kY, kAll);
      const Q vm = variance(rows, d, m, f);
      expect_root(orv_test::table_number(out, "Statistics", {{"VarName", "y"}}, "StdErr"), vm, "StdErr");
      expect(orv_test::table_number(out, "Statistics", {{"VarName", "y"}}, "DEFF"),
             vm / ((1 - f) * srs_variance(rows, d, kY, kAll)), "DEFF");
    }
}

// The difference of two DOMAIN level means with POSTSTRATA is taken between
// the post-stratified means about the shift, to twice the precision, as
// without post-strata, on every method: timestamps 1.7e9 + k whose levels'
// means differ by a few units.  (It was formed from the two rounded means,
// 1e-9 off.)
TEST_F(SharedOffsets, DifferencesOfPostStratifiedLevelMeansKeepTheirDigits) {
  std::vector<Row> rows;
  for (int i = 0; i < 60; ++i) {
    Row r;
    r.st = 1 + i % 3;
    r.psu = 1 + (i / 3) % 2;
    r.w = 1 + (i % 4) * 0.5;
    r.y = 1.7e9 + (i * 37) % 50 + (i % 8) / 8.0;
    r.d = 1 + (i % 5 < 2);
    r.c = i % 2 ? "p" : "q";
    rows.push_back(r);
  }
  write_rows(rows);
  // The post-stratified weights w T_c / W_c with T = (100, 200).
  Q W[2] = {0, 0};
  for (const Row &r : rows) W[r.c == "q"] += Q(r.w);
  const Q T[2] = {100, 200};
  Q sum[3][2] = {};
  for (const Row &r : rows) {
    const Q a = Q(r.w) * T[r.c == "q"] / W[r.c == "q"];
    sum[r.d][0] += a * Q(r.y), sum[r.d][1] += a;
  }
  const Q difference = sum[1][0] / sum[1][1] - sum[2][0] / sum[2][1];
  for (const char *method : {"", "varmethod=jk", "varmethod=brr", "varmethod=bootstrap(seed=1)"}) {
    SCOPED_TRACE(method);
    const ProgramOutput out = run(std::string("proc orvantis data=s ") + method +
                                  " mean; strata st; cluster psu; weight w; var y; domain d / diffmeans;"
                                  " poststrata c / posttotal=(100 200); run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    const double got = orv_test::table_number(out, "DomainDiffs", {{"VarName", "y"}}, "DiffEst");
    EXPECT_NEAR(got, (double)difference, 1e-15 * std::fabs((double)difference));
    const double se = orv_test::table_number(out, "DomainDiffs", {{"VarName", "y"}}, "StdErr");
    EXPECT_EQ(orv_test::table_number(out, "DomainDiffs", {{"VarName", "y"}}, "tValue"), got / se);
  }
}

// Two DOMAIN levels whose weights are 2^-900 and 2^900 and whose values are
// scaled the other way: their means' variances lie outside the range of
// numbers (missing, and named), while their covariance is an ordinary number
// (here 0.04343894675925926), printed as it is on every method, not 0.
TEST_F(SharedOffsets, ACovarianceOfLevelsFarApartInScaleIsShown) {
  std::vector<Row> rows;
  for (int i = 0; i < 24; ++i) {
    Row r;
    r.d = 1 + i % 2;
    r.st = 1 + i / 12;
    r.psu = 1 + i / 4;
    r.w = std::ldexp(1.0 + i % 3, r.d == 1 ? -900 : 900);
    r.y = std::ldexp(1 + (i * 5) % 9 + 0.25, r.d == 1 ? 900 : -900);
    rows.push_back(r);
  }
  write_rows(rows);
  const Design d{true, true, true};
  const Linear m1 = mean(rows, d, kY, level_of(1)), m2 = mean(rows, d, kY, level_of(2));
  const Q cov = covariance(rows, d, m1.z, m2.z);
  for (const char *method : {"", "varmethod=jk", "varmethod=bootstrap(seed=2)"}) {
    SCOPED_TRACE(method);
    const ProgramOutput out = run(std::string("proc orvantis data=s ") + method + " mean; " + d.statements() +
                                  " var y; domain d / cov; run;");
    EXPECT_EQ(out.return_code(), 4) << out.log;
    if (*method == 0) expect(orv_test::table_number(out, "DomainMeanCov", {{"d", "1"}, {"VarName", "y"}}, "Cov2"), cov,
                              "Cov2 of level 1");
    const double c12 = orv_test::table_number(out, "DomainMeanCov", {{"d", "1"}, {"VarName", "y"}}, "Cov2");
    EXPECT_TRUE(c12 != 0 && std::isfinite(c12)) << c12;
    EXPECT_EQ(orv_test::table_number(out, "DomainMeanCov", {{"d", "2"}, {"VarName", "y"}}, "Cov1"), c12);
    EXPECT_TRUE(std::isnan(orv_test::table_number(out, "DomainMeanCov", {{"d", "1"}, {"VarName", "y"}}, "Cov1")));
    EXPECT_TRUE(std::isnan(orv_test::table_number(out, "DomainMeanCov", {{"d", "2"}, {"VarName", "y"}}, "Cov2")));
    EXPECT_NE(out.log.find("the covariances of the level means"), std::string::npos) << out.log;
  }
}

// A DOMAIN level whose values lie 2^120 below the first row's (the shift),
// the other level's: its design effect, whose base is the summary engine's
// CSS of its cells, is its exact value (the CSS was taken as rounding beside
// the squares about the shift, and the effect was missing).
TEST_F(SharedOffsets, ALevelFarBelowTheShiftKeepsItsSpread) {
  std::vector<Row> rows;
  for (int i = 0; i < 36; ++i) {
    Row r;
    r.st = 1 + i % 3;
    r.psu = 1 + i / 3;
    r.d = 1 + (i % 4 == 1 || i % 4 == 2);
    r.w = 1 + (i % 5) * 0.25;
    r.y = std::ldexp(3 + (i * 7) % 11, r.d == 1 ? 60 : -60);
    rows.push_back(r);
  }
  write_rows(rows);
  for (const Design &d : all_designs()) {
    SCOPED_TRACE(d.name());
    const ProgramOutput out =
        run("proc orvantis data=s mean stderr deff; " + d.statements() + " var y; domain d; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    for (int l = 1; l <= 2; ++l) {
      const Linear m = mean(rows, d, kY, level_of(l));
      const Q v = variance(rows, d, m);
      const Keys keys = {{"d", std::to_string(l)}, {"VarName", "y"}};
      expect_root(orv_test::table_number(out, "Domain", keys, "StdErr"), v, "StdErr of level " + std::to_string(l));
      expect(orv_test::table_number(out, "Domain", keys, "DEFF"), v / srs_variance(rows, d, kY, level_of(l)),
             "DEFF of level " + std::to_string(l));
    }
  }
}

// RATIO y / x of sides nearly proportional, y = x (1 + k eps), k in -3..3:
// the ratio's standard error (exactly 3.7e-9 at eps 1e-8), over the whole
// sample and within DOMAIN levels, with and without strata and clusters.
// Without clusters the residuals y - R x come from the summary engine's
// residual e = y - R0 x (R0 a row's ratio) and are exact; with clusters the
// units' residuals are formed to twice the precision from the sides' means,
// exact to their spread: 1e-12 where the ratios share their offset up to
// 1e6 times their spread, 1e-9 up to 1e12 times.  (It printed 0 without
// clusters at eps 1e-8, and lost 1e-5 at 1e-6.)  A first row whose ratio
// lies 1/32 from R takes the residual, one 1/8 from it the sides' own sums
// (both exact on such data).
TEST_F(SharedOffsets, RatiosOfNearlyProportionalSidesKeepTheirResiduals) {
  struct Family {
    double eps;
    double first;  // the first row's y / x over the others' (1: one of them)
    bool proportional;
  } families[] = {{1e-8, 1, true}, {1e-6, 1, true}, {0, 1 + 1.0 / 32, false}, {0, 1 + 1.0 / 8, false}};
  for (const Family &f : families) {
    std::vector<Row> rows;
    uint32_t seed = 77;
    auto next = [&](uint32_t m) {
      seed = seed * 1664525u + 1013904223u;
      return (seed >> 9) % m;
    };
    for (int i = 0; i < 48; ++i) {
      Row r;
      r.st = 1 + i % 3;
      r.psu = 1 + i / 3;
      r.d = 1 + i % 2;
      r.w = 0.75 + next(12) / 4.0;
      r.x = (1.5 + next(40) / 8.0) * (1 + next(64) / 64.0);
      const int k = (int)next(7) - 3;
      r.y = f.proportional ? r.x * (1 + k * f.eps) : 3 * r.x + next(17) / 16.0;
      if (i == 0 && !f.proportional) r.y = 3 * f.first * r.x;
      rows.push_back(r);
    }
    write_rows(rows);
    const Value x = [](const Row &r) { return Q(r.x); };
    for (const Design &d : all_designs()) {
      if (!d.weight) continue;
      SCOPED_TRACE(std::to_string(f.eps) + " " + std::to_string(f.first) + " " + d.name());
      const ProgramOutput out =
          run("proc orvantis data=s ratio stderr; " + d.statements() + " var y x; ratio y / x; domain d; run;");
      ASSERT_EQ(out.return_code(), 0) << out.log;
      const double tolerance = d.cluster && f.eps == 1e-8 ? 1e-9 : 1e-12;
      const Linear R = ratio(rows, d, kY, x, kAll);
      expect(orv_test::table_number(out, "Ratio", {{"NumeratorName", "y"}}, "Ratio"), R.value, "Ratio");
      expect_root(orv_test::table_number(out, "Ratio", {{"NumeratorName", "y"}}, "StdErr"), variance(rows, d, R),
                  "StdErr", tolerance);
      for (int l = 1; l <= 2; ++l)
        expect_root(orv_test::table_number(out, "DomainRatio", {{"d", std::to_string(l)}}, "StdErr"),
                    variance(rows, d, ratio(rows, d, kY, x, level_of(l))), "StdErr in level " + std::to_string(l));
    }
  }
}

}  // namespace
