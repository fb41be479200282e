// Post-stratified estimates of categorical variables and of DOMAIN levels,
// against the post-stratified Taylor linearization computed here from its
// definition: weights a = w N_g / sum_g w; a domain mean m = sum a d y /
// sum a d has the linearized values a [(d y - ybar_g) - m (d - pbar_g)] / W_d,
// with ybar_g and pbar_g the post-stratum means of d y and of d.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/math/distributions/students_t.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_output.h"
#include "support/program_test.h"

namespace {

using orv_test::csv_number;

using orv_test::ProgramOutput;
using qum::data::JsonValue;

// One sample record: stratum, cluster, weight, analysis value, post-stratum, domain level and a
// one-letter category. The tests write these records out as CSV for the program and also compute
// the expected values from them, so both sides start from the same numbers.
struct Row {
  int st, psu;
  double w, y;
  int ps, grp;
  std::string c;
};

// Builds the 30 fixed records from parallel arrays: entry i of each array, and character i of cs,
// belong to the same record. The loop bound is fixed at 30, so a record can only be added or
// dropped by changing each array, the string and the bound together.
std::vector<Row> rows() {
  const double ws[] = {4.79, 1.38, 1.15, 2.7, 3.52, 2.59, 2.16, 4.26, 1.75, 1.24, 4.11, 1.99, 3.3, 2.8, 1.66,
                       1.16, 4.16, 2.99, 4.78, 3.92, 4.29, 1.09, 2.97, 1.99, 2.8, 4.46, 4.54, 1.61, 1.73, 2.48};
  const double ys[] = {3.9, 5.8, 2.5, 8.3, 5.8, 9.8, 1.4, 1.8, 1.0, 2.1, 7.7, 1.8, 5.3, 6.1, 3.4,
                       6.7, 8.2, 8.0, 4.7, 3.1, 2.8, 4.6, 2.2, 3.9, 5.5, 2.8, 9.6, 6.6, 2.8, 5.7};
  // Read together with psus, this gives stratum 1 clusters 1 to 3, stratum 2 clusters 4 and 5, and
  // stratum 3 clusters 6 to 9. Nine clusters less three strata leave the 6 degrees of freedom that
  // the tests write as a literal, so regrouping records here changes those expectations too.
  const int sts[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
  const int psus[] = {1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 8, 8, 9, 9, 9, 9};
  // Post-strata cut across strata and clusters: cluster 1, for example, holds post-strata 1, 2 and
  // 2. Each of the three values must occur, since the controls name 1, 2 and 3.
  const int pss[] = {1, 2, 2, 3, 2, 1, 3, 3, 2, 2, 1, 3, 2, 2, 1, 3, 3, 1, 2, 2, 1, 3, 2, 3, 3, 2, 1, 1, 2, 3};
  // Both domain levels occur in each of the nine clusters, so restricting the sample to one level
  // still leaves nine clusters in three strata.
  const int grps[] = {1, 2, 1, 1, 2, 2, 1, 2, 1, 1, 2, 1, 2, 2, 1, 2, 1, 1, 2, 1, 2, 2, 1, 1, 2, 1, 2, 1, 2, 2};
  const char *cs = "abcabbcacbacbbaccababcabcacbba";
  std::vector<Row> out;
  for (int i = 0; i < 30; ++i) out.push_back({sts[i], psus[i], ws[i], ys[i], pss[i], grps[i], std::string(1, cs[i])});
  return out;
}

// The header fixes the column order, and the fields appended for each record must follow it. The
// names are the ones the PROC statements in the tests refer to.
std::string csv_of(const std::vector<Row> &rs) {
  std::string s = "st,psu,w,y,ps,grp,c\n";
  for (const Row &r : rs)
    s += std::to_string(r.st) + "," + std::to_string(r.psu) + "," + csv_number(r.w) + "," + csv_number(r.y) + "," +
         std::to_string(r.ps) + "," + std::to_string(r.grp) + "," + r.c + "\n";
  return s;
}

// Lower-tail quantile of Student's t, so a two-sided 95% limit asks for p = 0.975; with 6 degrees
// of freedom that is about 2.447.
double tq(double p, double df) { return boost::math::quantile(boost::math::students_t(df), p); }

// Variance of the total of z under a stratified cluster design. The values are first summed to
// cluster totals, then the spread of those totals about their stratum mean is added up over the
// strata. z must run parallel to rs. Cluster totals of 1 and 3 in one stratum give mean 2, ss 2
// and a contribution of 2 / 1 * 2 = 4.
double taylor_variance(const std::vector<Row> &rs, const std::vector<double> &z) {
  // Keyed by stratum and then cluster, so equal cluster numbers in different strata stay separate
  // units.
  std::map<int, std::map<int, double>> units;
  for (size_t i = 0; i < rs.size(); ++i) units[rs[i].st][rs[i].psu] += z[i];
  double v = 0;
  for (auto &[h, us] : units) {
    const double n = (double)us.size();
    // A stratum with a single cluster has no spread between clusters and would divide by zero
    // below; it contributes nothing.
    if (n < 2) continue;
    double mean = 0, ss = 0;
    for (auto &[u, t] : us) mean += t / n;
    for (auto &[u, t] : us) ss += (t - mean) * (t - mean);
    v += n / (n - 1) * ss;
  }
  return v;
}

// Expected results for one ratio. se belongs to the mean, while sd is the standard error of the
// total sum and is compared with the StdDev column; it isn't the spread of the data.
struct Est {
  double mean, se, sum, sd;
};

// The post-stratified ratio of sum a u over sum a d (d the domain indicator,
// u = d y or d times a level indicator).
Est post_stratified(const std::vector<Row> &rs, const std::map<int, double> &N, const std::vector<double> &u,
                    const std::vector<double> &d) {
  std::map<int, double> wsum, A, U, D;
  // The weight sums must be complete before the next loop, because each adjusted weight divides by
  // the sum of its whole post-stratum.
  for (const Row &r : rs) wsum[r.ps] += r.w;
  std::vector<double> a;
  double W = 0, Y = 0;
  for (size_t i = 0; i < rs.size(); ++i) {
    // Scales the weights so that they add up to the control total in each post-stratum. Weights 4
    // and 6 under a control of 40 become 16 and 24. N.at throws when a post-stratum in the data
    // has no control.
    a.push_back(rs[i].w * N.at(rs[i].ps) / wsum[rs[i].ps]);
    A[rs[i].ps] += a[i];
    U[rs[i].ps] += a[i] * u[i];
    D[rs[i].ps] += a[i] * d[i];
    W += a[i] * d[i];
    Y += a[i] * u[i];
  }
  Est e;
  e.mean = Y / W;
  e.sum = Y;
  std::vector<double> z, t;
  // A second pass is needed because the post-stratum means U/A and D/A and the ratio e.mean are
  // known only after all records have been added up.
  for (size_t i = 0; i < rs.size(); ++i) {
    const int g = rs[i].ps;
    // Centring on the post-stratum means makes these values sum to zero within each post-stratum,
    // which is how the fixed control totals take variation out of the estimate. A record outside
    // the domain has u = d = 0 but still gets a nonzero value in general, so callers must pass the
    // whole sample and not just the domain's records.
    z.push_back(a[i] * ((u[i] - U[g] / A[g]) - e.mean * (d[i] - D[g] / A[g])) / W);
    // The total is no ratio, so its values have neither the e.mean term nor the division by W.
    t.push_back(a[i] * (u[i] - U[g] / A[g]));
  }
  e.se = std::sqrt(taylor_variance(rs, z));
  e.sd = std::sqrt(taylor_variance(rs, t));
  return e;
}

// Keeps the sample in rows_ and writes the same records as data set d before each test, so that
// expectations and program input can't drift apart.
class PostStrataDomains : public orv_test::ProgramTest {
 protected:
  PostStrataDomains() : ProgramTest("orv-inmemd") {}
  void SetUp() override {
    rows_ = rows();
    write("d", csv_of(rows_));
  }
  std::vector<Row> rows_;
};

using orv_test::trim;

// Position of a named column in an output table, or -1 when the table has no such column or no
// column list.
int column(const JsonValue &t, const std::string &name) {
  const JsonValue *cols = t.member("columns");
  for (size_t i = 0; cols && i < cols->items.size(); ++i) {
    const JsonValue *n = cols->items[i].member("name");
    if (n && n->text == name) return (int)i;
  }
  return -1;
}

// Turns a cell into text for key comparison. Numbers go through default stream formatting, so a
// numeric 2 becomes "2" and matches the key "2"; values are cut to six significant digits, which
// suits level codes but not estimates.
std::string text_of(const JsonValue &v) {
  if (v.type == JsonValue::Number) {
    std::ostringstream o;
    o << v.number;
    return o.str();
  }
  return trim(v.text);
}

// Finds the row in which all the key columns have the wanted text. A column that is absent matches
// nothing, and no match gives nullptr, so callers assert on the pointer before using it. A second
// match is reported as a test failure, and the later row is returned.
const JsonValue *row_where(const JsonValue &t, const std::vector<std::pair<std::string, std::string>> &keys) {
  const JsonValue *found = nullptr;
  for (const JsonValue &r : t.member("rows")->items) {
    bool ok = true;
    for (auto &[c, want] : keys) {
      int i = column(t, c);
      // The i >= 0 test has to come before the cell access, since column returns -1 for an unknown
      // name.
      ok = ok && i >= 0 && text_of(r.items[(size_t)i]) == want;
    }
    if (ok) {
      EXPECT_EQ(found, nullptr) << "two rows";
      found = &r;
    }
  }
  return found;
}

// A missing column or a cell that isn't a number gives NAN, which fails the comparison it is
// passed to, so an absent estimate can't pass as a match.
double num(const JsonValue &t, const JsonValue &r, const std::string &col) {
  int i = column(t, col);
  EXPECT_GE(i, 0) << col;
  return i >= 0 && r.items[(size_t)i].type == JsonValue::Number ? r.items[(size_t)i].number : NAN;
}

// The tolerance is relative for expected values above 1 in size and absolute below that: 120
// allows 1.2e-7, while 0.05 allows 1e-9.
void expect_close(double got, double want, const std::string &what) {
  EXPECT_NEAR(got, want, 1e-9 * std::max(1.0, std::fabs(want))) << what;
}

// The same controls as posttotal=(40 55 25) in the PROC statements, whose list is matched to
// post-strata 1, 2 and 3 in that order. They add up to 120, and the two places must be changed
// together.
const std::map<int, double> kN = {{1, 40}, {2, 55}, {3, 25}};

TEST_F(PostStrataDomains, CategoricalProportionsArePostStratified) {
  ProgramOutput out = run("proc orvantis data=d mean stderr sum std; strata st; cluster psu; weight w; var y c;"
                          " class c; poststrata ps / posttotal=(40 55 25); run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  // With d = 1 on each record, D equals A in each post-stratum, so the e.mean term of the
  // linearized values vanishes and W is 40 + 55 + 25 = 120.
  std::vector<double> one(rows_.size(), 1);
  for (const char *lev : {"a", "b", "c"}) {
    std::vector<double> u;
    // The mean of a 0/1 indicator is the weighted proportion of the level, and its sum is the
    // estimated count.
    for (const Row &r : rows_) u.push_back(r.c == lev ? 1 : 0);
    Est e = post_stratified(rows_, kN, u, one);
    const std::string L = lev;
    expect_close(out.value("Statistics", "c", "Mean", L), e.mean, "Mean " + L);
    expect_close(out.value("Statistics", "c", "StdErr", L), e.se, "StdErr " + L);
    expect_close(out.value("Statistics", "c", "Sum", L), e.sum, "Sum " + L);
    // The whole sample's weight total is fixed by the controls: the total's
    // standard error is the total weight times that of the proportion.
    expect_close(out.value("Statistics", "c", "StdDev", L), 120 * e.se, "StdDev " + L);
  }
}

TEST_F(PostStrataDomains, DomainMeansTotalsAndProportionsArePostStratified) {
  ProgramOutput out = run("proc orvantis data=d mean stderr sum std df; strata st; cluster psu; weight w; var y c;"
                          " class c; domain grp; poststrata ps / posttotal=(40 55 25); run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  const JsonValue &t = *out.outputs("Domain").at(0);
  for (int g : {1, 2}) {
    const std::string G = std::to_string(g);
    std::vector<double> d, u;
    // Records of the other group stay in the vectors as zeros; dropping them would change the
    // post-stratum weight sums and means.
    for (const Row &r : rows_) {
      d.push_back(r.grp == g ? 1 : 0);
      u.push_back(r.grp == g ? r.y : 0);
    }
    Est e = post_stratified(rows_, kN, u, d);
    const JsonValue *r = row_where(t, {{"grp", G}, {"VarName", "y"}});
    ASSERT_NE(r, nullptr);
    expect_close(num(t, *r, "Mean"), e.mean, "Mean grp=" + G);
    expect_close(num(t, *r, "StdErr"), e.se, "StdErr grp=" + G);
    expect_close(num(t, *r, "Sum"), e.sum, "Sum grp=" + G);
    // Uses e.sd and not W times e.se: a domain's total weight isn't fixed by the controls, so it
    // varies from sample to sample and the two differ.
    expect_close(num(t, *r, "StdDev"), e.sd, "StdDev grp=" + G);
    // Nine clusters less three strata; the count comes from the design and is the same for both
    // levels.
    EXPECT_EQ(num(t, *r, "DF"), 6);
    for (const char *lev : {"a", "b", "c"}) {
      std::vector<double> ul;
      for (const Row &x : rows_) ul.push_back(x.grp == g && x.c == lev ? 1 : 0);
      // The denominator stays the domain indicator, so p.mean is the share of the level within the
      // domain, and the three shares add up to 1.
      Est p = post_stratified(rows_, kN, ul, d);
      const JsonValue *rl = row_where(t, {{"grp", G}, {"VarName", "c"}, {"VarLevel", lev}});
      ASSERT_NE(rl, nullptr);
      expect_close(num(t, *rl, "Mean"), p.mean, std::string("proportion ") + lev + " grp=" + G);
      expect_close(num(t, *rl, "StdErr"), p.se, std::string("StdErr ") + lev + " grp=" + G);
      expect_close(num(t, *rl, "Sum"), p.sum, std::string("Sum ") + lev + " grp=" + G);
      expect_close(num(t, *rl, "StdDev"), p.sd, std::string("StdDev ") + lev + " grp=" + G);
    }
  }
  // The whole sample keeps its own post-stratified mean.
  std::vector<double> one(rows_.size(), 1), y;
  for (const Row &r : rows_) y.push_back(r.y);
  expect_close(out.value("Statistics", "y", "Mean"), post_stratified(rows_, kN, y, one).mean, "whole-sample Mean");
}

// Geometric means by domain level: exp of the domain mean of log y, with the
// delta-method standard error and limits, with and without post-strata.
TEST_F(PostStrataDomains, DomainGeometricMeans) {
  for (bool ps : {false, true}) {
    SCOPED_TRACE(ps);
    ProgramOutput out = run(std::string("proc orvantis data=d geomean gmstderr gmclm; strata st; cluster psu; "
                                        "weight w; var y; domain grp;") +
                            (ps ? " poststrata ps / posttotal=(40 55 25);" : "") + " run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    auto tables = out.outputs("DomainGeoMeans");
    ASSERT_EQ(tables.size(), 1u);
    const JsonValue &t = *tables[0];
    std::map<int, double> N = kN;
    if (!ps) {
      // Without post-strata: controls equal to the post-strata's own weights.
      N.clear();
      // Controls equal to the existing sums leave each weight as it was, so e.mean becomes the
      // plain weighted mean of the logs.
      for (const Row &r : rows_) N[r.ps] += r.w;
    }
    for (int g : {1, 2}) {
      const std::string G = std::to_string(g);
      std::vector<double> d, u;
      for (const Row &r : rows_) {
        d.push_back(r.grp == g ? 1 : 0);
        // The zero outside the domain is only a filler that d = 0 cancels. Inside the domain a log
        // of 0 is a real value, as for the record with y = 1.0, and d = 1 still counts it.
        u.push_back(r.grp == g ? std::log(r.y) : 0);
      }
      Est e = post_stratified(rows_, N, u, d);
      // Only the mean can be taken from post_stratified here. Even with unchanged weights it
      // centres on post-stratum means, which would give the post-stratified standard error, so
      // e.se is replaced.
      if (!ps) {
        // The plain linearization: a (d log y - m d) / W.
        double W = 0;
        for (size_t i = 0; i < rows_.size(); ++i) W += rows_[i].w * d[i];
        std::vector<double> z;
        for (size_t i = 0; i < rows_.size(); ++i) z.push_back(rows_[i].w * (u[i] - e.mean * d[i]) / W);
        e.se = std::sqrt(taylor_variance(rows_, z));
      }
      const JsonValue *r = row_where(t, {{"grp", G}, {"VarName", "y"}});
      ASSERT_NE(r, nullptr);
      // The limits are formed on the log scale and then exponentiated, so they aren't symmetric
      // about gm; the standard error is instead carried over by the factor gm.
      const double gm = std::exp(e.mean), q = tq(0.975, 6);
      expect_close(num(t, *r, "GeoMean"), gm, "GeoMean grp=" + G);
      expect_close(num(t, *r, "GMStdErr"), gm * e.se, "GMStdErr grp=" + G);
      expect_close(num(t, *r, "LowerCLGM"), std::exp(e.mean - q * e.se), "LowerCLGM grp=" + G);
      expect_close(num(t, *r, "UpperCLGM"), std::exp(e.mean + q * e.se), "UpperCLGM grp=" + G);
    }
  }
}

// Controls from a data set: rows in any order, totals or percentages, per BY
// group, and the errors of a bad control data set.
TEST_F(PostStrataDomains, ControlsFromADataSet) {
  // Hides the fixture's write within this test and puts the given text unchanged into a CSV file
  // in the test directory.
  auto write = [&](const std::string &name, const std::string &csv) {
    std::ofstream(dir_ + "/" + name + ".csv", std::ios::binary) << csv;
  };
  std::vector<double> one(rows_.size(), 1), y;
  for (const Row &r : rows_) y.push_back(r.y);
  double W = 0;
  for (const Row &r : rows_) W += r.w;
  // The records are deliberately out of post-stratum order; matching by position would assign 25
  // to post-stratum 1.
  write("tot", "ps,_PSTOTAL_\n3,25\n1,40\n2,55\n");
  write("pct", "ps,_PSPCT_\n2,50\n3,30\n1,20\n");
  // The same shares as pct, but as fractions adding up to 1 and with the columns swapped; the
  // expected controls are identical.
  write("frac", "_PSPCT_,ps\n0.3,3\n0.2,1\n0.5,2\n");
  struct Case {
    const char *controls;
    std::map<int, double> N;
  } cases[] = {
      {"posttotal=tot", kN},
      {"postpct=pct", {{1, 0.2 * W}, {2, 0.5 * W}, {3, 0.3 * W}}},
      {"postpct=frac", {{1, 0.2 * W}, {2, 0.5 * W}, {3, 0.3 * W}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.controls);
    ProgramOutput out = run(std::string("proc orvantis data=d mean stderr sum; strata st; cluster psu; weight w; "
                                        "var y; poststrata ps / ") + c.controls + "; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    Est e = post_stratified(rows_, c.N, y, one);
    expect_close(out.value("Statistics", "y", "Mean"), e.mean, "Mean");
    expect_close(out.value("Statistics", "y", "StdErr"), e.se, "StdErr");
    expect_close(out.value("Statistics", "y", "Sum"), e.sum, "Sum");
  }
  // BY groups: each group takes its own rows of the control data set.
  write("byt", "grp,ps,_PSTOTAL_\n1,1,10\n1,2,30\n1,3,12\n2,2,20\n2,1,15\n2,3,8\n");
  const std::map<int, std::map<int, double>> Ng = {{1, {{1, 10}, {2, 30}, {3, 12}}}, {2, {{1, 15}, {2, 20}, {3, 8}}}};
  // Sorted by grp: the data set is read in BY groups.
  std::vector<Row> sorted;
  for (int g : {1, 2})
    for (const Row &r : rows_)
      if (r.grp == g) sorted.push_back(r);
  std::ofstream(dir_ + "/ds.csv", std::ios::binary) << csv_of(sorted);
  ProgramOutput bys = run("proc orvantis data=ds mean stderr; by grp; strata st; cluster psu; weight w; var y;"
                          " poststrata ps / posttotal=byt; run;");
  ASSERT_EQ(bys.return_code(), 0) << bys.log;
  auto stats = bys.outputs("Statistics");
  ASSERT_EQ(stats.size(), 2u);
  // The Statistics tables are taken in BY order, group 1 first. Unlike a domain, a BY group is a
  // sample of its own: part leaves out the other group's records altogether, and weights, means
  // and variance come from part alone.
  for (int g : {1, 2}) {
    std::vector<Row> part;
    for (const Row &r : sorted)
      if (r.grp == g) part.push_back(r);
    std::vector<double> py, p1(part.size(), 1);
    for (const Row &r : part) py.push_back(r.y);
    Est e = post_stratified(part, Ng.at(g), py, p1);
    const JsonValue &t = *stats[(size_t)g - 1];
    const JsonValue *r = row_where(t, {{"VarName", "y"}});
    ASSERT_NE(r, nullptr);
    expect_close(num(t, *r, "Mean"), e.mean, "group " + std::to_string(g) + " Mean");
    expect_close(num(t, *r, "StdErr"), e.se, "group " + std::to_string(g) + " StdErr");
  }
  // Bad control data sets.
  write("nov", "ps,total\n1,40\n2,55\n3,25\n");
  write("few", "ps,_PSTOTAL_\n1,40\n2,55\n");
  write("unk", "ps,_PSTOTAL_\n1,40\n2,55\n7,25\n");
  write("dup", "ps,_PSTOTAL_\n1,40\n2,55\n2,25\n");
  write("mis", "ps,_PSTOTAL_\n1,40\n2,\n3,25\n");
  // The percentages still add up to 100 (40 - 5 + 65), so only the sign is at fault; the next data
  // set has valid signs but adds up to 105.
  write("neg", "ps,_PSPCT_\n1,40\n2,-5\n3,65\n");
  write("sum", "ps,_PSPCT_\n1,40\n2,50\n3,15\n");
  // Here the post-stratum variable itself is absent; in the next data set it is present but
  // character, while ps in the sample is numeric.
  write("nops", "q,_PSTOTAL_\n1,40\n2,55\n3,25\n");
  write("chr", "ps,_PSTOTAL_\na,40\nb,55\nc,25\n");
  struct Bad {
    const char *controls;
    int number, rc;
  } bad[] = {
      {"posttotal=nov", 510, 3000}, {"posttotal=few", 528, 1008}, {"posttotal=unk", 525, 1008},
      {"posttotal=dup", 522, 1008}, {"posttotal=mis", 600, 1008}, {"postpct=neg", 501, 1008},
      {"postpct=sum", 503, 3000},   {"posttotal=nops", 515, 1008}, {"posttotal=chr", 518, 1008},
  };
  // Besides the message number and return code, each case requires that no Statistics table was
  // produced, so a rejected control data set can't leave estimates behind.
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.controls);
    ProgramOutput out = run(std::string("proc orvantis data=d mean; weight w; var y; poststrata ps / ") + b.controls +
                            "; run;");
    EXPECT_TRUE(out.has_message(836, b.number)) << out.log;
    EXPECT_EQ(out.return_code(), b.rc);
    EXPECT_TRUE(out.outputs("Statistics").empty());
  }
}

// The store tells levels apart by formatted value, as the summary engine
// does: raw strata 1.01 and 1.04 under the format 4.1 are one stratum, and
// DOMAIN values 1.1 and 1.3 under the format 3. are one level.
TEST_F(PostStrataDomains, StoreLevelsAreFormattedValues) {
  std::string csv = "st,psu,w,y,ps,dv\n";
  for (size_t i = 0; i < rows_.size(); ++i) {
    const Row &r = rows_[i];
    // The offsets are 0.01 to 0.04 on st and 0.1 or 0.3 on dv, too small to round up to another
    // level under the formats. The formatted values therefore group the records just as the
    // integers st and grp do, and the expected values can be computed from rows_ directly.
    csv += csv_number(r.st + 0.01 * (double)(1 + i % 4)) + "," + std::to_string(r.psu) + "," + csv_number(r.w) + "," +
           csv_number(r.y) + "," + std::to_string(r.ps) + "," + csv_number(r.grp + 0.1 * (double)(1 + 2 * (i % 2))) + "\n";
  }
  std::ofstream(dir_ + "/f.csv", std::ios::binary) << csv;
  // Attaches the formats to the variables of data set f. Without them the raw values would make
  // twelve strata and four domain levels.
  std::ofstream(dir_ + "/f.meta.json", std::ios::binary)
      << R"({"variables": {"st": {"format": "4.1"}, "dv": {"format": "3."}}})";
  ProgramOutput out = run("proc orvantis data=f mean geomean gmstderr; strata st; cluster psu; weight w; var y;"
                          " domain dv; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  // Geometric mean: the linearized log values over the three formatted strata.
  double W = 0, L = 0;
  for (const Row &r : rows_) {
    W += r.w;
    L += r.w * std::log(r.y);
  }
  std::vector<double> z;
  for (const Row &r : rows_) z.push_back(r.w * (std::log(r.y) - L / W) / W);
  const double gm = std::exp(L / W);
  expect_close(out.value("GeometricMeans", "y", "GeoMean"), gm, "GeoMean");
  expect_close(out.value("GeometricMeans", "y", "GMStdErr"), gm * std::sqrt(taylor_variance(rows_, z)), "GMStdErr");
  // Domain geometric means by formatted level.
  const JsonValue &t = *out.outputs("DomainGeoMeans").at(0);
  // Two rows show that raw dv values were merged; the loop below then relies on level 1 coming
  // first, since it picks rows by position.
  ASSERT_EQ(t.member("rows")->items.size(), 2u);
  for (int g : {1, 2}) {
    double Wg = 0, Lg = 0;
    for (const Row &r : rows_)
      if (r.grp == g) {
        Wg += r.w;
        Lg += r.w * std::log(r.y);
      }
    std::vector<double> zg;
    // Without post-strata a record outside the level has a linearized value of zero, yet it stays
    // in the vector to keep zg parallel to rows_.
    for (const Row &r : rows_) zg.push_back(r.grp == g ? r.w * (std::log(r.y) - Lg / Wg) / Wg : 0);
    const JsonValue &row = t.member("rows")->items[(size_t)g - 1];
    expect_close(num(t, row, "GeoMean"), std::exp(Lg / Wg), "domain GeoMean " + std::to_string(g));
    expect_close(num(t, row, "GMStdErr"), std::exp(Lg / Wg) * std::sqrt(taylor_variance(rows_, zg)),
                 "domain GMStdErr " + std::to_string(g));
  }
}

// A RATIO with post-strata: R = sum a y / sum a x with the linearized values
// a ((y - ybar_g) - R (x - xbar_g)) / X, ybar_g and xbar_g the post-stratum
// means under the adjusted weights.
TEST_F(PostStrataDomains, PostStratifiedRatios) {
  std::string csv = "st,psu,w,y,x,ps\n";
  std::vector<double> x;
  for (size_t i = 0; i < rows_.size(); ++i) {
    // x is positive for each record, so the denominator X can't be zero, and it varies with both
    // position and y so that the ratio isn't constant.
    x.push_back(1 + 0.7 * (double)(i % 5) + 0.05 * rows_[i].y);
    const Row &r = rows_[i];
    csv += std::to_string(r.st) + "," + std::to_string(r.psu) + "," + csv_number(r.w) + "," + csv_number(r.y) + "," +
           csv_number(x[i]) + "," + std::to_string(r.ps) + "\n";
  }
  std::ofstream(dir_ + "/r.csv", std::ios::binary) << csv;
  ProgramOutput out = run("proc orvantis data=r mean clm; strata st; cluster psu; weight w; var y x; ratio y / x;"
                          " poststrata ps / posttotal=(40 55 25); run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  std::map<int, double> wsum, A, Yg, Xg;
  for (const Row &r : rows_) wsum[r.ps] += r.w;
  std::vector<double> a;
  double Y = 0, X = 0;
  // The same arithmetic as post_stratified with x in the place of the domain indicator, so the
  // post-stratum sums must again be complete before the linearized values are formed.
  for (size_t i = 0; i < rows_.size(); ++i) {
    a.push_back(rows_[i].w * kN.at(rows_[i].ps) / wsum[rows_[i].ps]);
    A[rows_[i].ps] += a[i];
    Yg[rows_[i].ps] += a[i] * rows_[i].y;
    Xg[rows_[i].ps] += a[i] * x[i];
    Y += a[i] * rows_[i].y;
    X += a[i] * x[i];
  }
  const double R = Y / X;
  std::vector<double> z;
  for (size_t i = 0; i < rows_.size(); ++i) {
    const int g = rows_[i].ps;
    z.push_back(a[i] * ((rows_[i].y - Yg[g] / A[g]) - R * (x[i] - Xg[g] / A[g])) / X);
  }
  // Unlike the geometric means, these limits are symmetric about R, with the same 6 degrees of
  // freedom.
  const double se = std::sqrt(taylor_variance(rows_, z)), q = tq(0.975, 6);
  const JsonValue &t = *out.outputs("Ratio").at(0);
  const JsonValue *r = row_where(t, {{"NumeratorName", "y"}});
  ASSERT_NE(r, nullptr);
  expect_close(num(t, *r, "Ratio"), R, "Ratio");
  expect_close(num(t, *r, "StdErr"), se, "StdErr");
  expect_close(num(t, *r, "LowerCL"), R - q * se, "LowerCL");
  expect_close(num(t, *r, "UpperCL"), R + q * se, "UpperCL");
}

}  // namespace
