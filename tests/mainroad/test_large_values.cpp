// Standard errors do not move when a constant is added to the data: for every
// kind of design (weights, strata, clusters, without either) and every place
// a variance is formed (the whole sample, domains, domain covariances,
// post-strata, quantiles), the data plus 0, 1e3, 1e6 and 1e9 give the same
// standard error to 1e-9, the textbook value computed here from the data
// without the constant.  The values lie on a grid of 1/64, so that every
// shifted value is itself an exact double (the data's digits allow the
// comparison at every offset).  Ratios of large values are checked against
// the textbook ratio variance formed in 50-digit arithmetic.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/multiprecision/cpp_bin_float.hpp>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "domains/domain_reference.h"
#include "quantiles/quantile_reference.h"
#include "support/program_output.h"
#include "support/program_test.h"

namespace {

using orv_test::csv_number;

using orv_test::ProgramOutput;
using qum::data::JsonValue;

struct Row {
  int st, psu, dom, ps;
  double w, y, x;
};

// 48 observations in 3 strata of 2, 3 and 3 PSUs; two domains and three
// post-strata; weights between 0.5 and 3 on a grid of 1/8, y on a grid of
// 1/64 in [0, 1) and x on a grid of 1/64 in [1, 2).
std::vector<Row> rows() {
  std::vector<Row> out;
  uint32_t seed = 2718;
  auto next = [&](uint32_t m) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 9) % m;
  };
  const int psus[] = {2, 3, 3};
  int psu = 0;
  for (int h = 1; h <= 3; ++h)
    for (int c = 0; c < psus[h - 1]; ++c) {
      ++psu;
      for (int k = 0; k < 6; ++k) {
        Row r;
        r.st = h;
        r.psu = psu;
        r.dom = 1 + (int)next(2);
        r.ps = 1 + (int)next(3);
        r.w = 0.5 + next(21) / 8.0;
        r.y = next(64) / 64.0;
        r.x = 1 + next(64) / 64.0;
        out.push_back(r);
      }
    }
  return out;
}

// The design of a run: strata and clusters used or not, weights or not.
struct Design {
  const char *name;
  bool strata, cluster, weights;
};

// The textbook Taylor variance of the linearized values z (one per row): per
// stratum n/(n-1) sum (z_u - zbar)^2 over its units (PSUs, or rows).
double taylor_variance(const std::vector<Row> &data, const std::vector<double> &z, const Design &d) {
  std::map<int, std::map<long, double>> units;
  for (size_t i = 0; i < data.size(); ++i) units[d.strata ? data[i].st : 1][d.cluster ? data[i].psu : (long)i] += z[i];
  return domain_ref::stratified_variance(units);
}

double weight(const Row &r, const Design &d) { return d.weights ? r.w : 1; }

// Standard error of the mean of y over the rows with in(r) (a domain is
// estimated over the whole design with zeros outside it).
template <class In>
double mean_se(const std::vector<Row> &data, const Design &d, In in) {
  double W = 0, Y = 0;
  for (const Row &r : data)
    if (in(r)) W += weight(r, d), Y += weight(r, d) * r.y;
  std::vector<double> z;
  for (const Row &r : data) z.push_back(in(r) ? weight(r, d) * (r.y - Y / W) / W : 0);
  return std::sqrt(taylor_variance(data, z, d));
}

// Standard error of the post-stratified mean with the controls N by post-stratum.
double poststratified_se(const std::vector<Row> &data, const Design &d, const std::map<int, double> &N) {
  std::map<int, double> wsum, ga, gy;
  for (const Row &r : data) wsum[r.ps] += weight(r, d);
  std::vector<double> a;
  double W = 0;
  for (const Row &r : data) {
    a.push_back(weight(r, d) * N.at(r.ps) / wsum[r.ps]);
    W += a.back();
    ga[r.ps] += a.back();
    gy[r.ps] += a.back() * r.y;
  }
  std::vector<double> z;
  for (size_t i = 0; i < data.size(); ++i) z.push_back(a[i] * (data[i].y - gy[data[i].ps] / ga[data[i].ps]) / W);
  return std::sqrt(taylor_variance(data, z, d));
}

class LargeValues : public orv_test::ProgramTest {
 protected:
  LargeValues() : ProgramTest("orv-large") {}
  void write(const std::string &name, const std::vector<Row> &data, double offset) {
    std::ofstream o(dir_ + "/" + name + ".csv", std::ios::binary);
    o << "st,psu,dom,ps,w,y,x\n";
    for (const Row &r : data)
      o << r.st << "," << r.psu << "," << r.dom << "," << r.ps << "," << csv_number(r.w) << "," << csv_number(r.y + offset)
        << "," << csv_number(r.x + offset) << "\n";
  }
};

double cell(const JsonValue &t, const JsonValue &row, const std::string &column) {
  const JsonValue *cols = t.member("columns");
  for (size_t i = 0; cols && i < cols->items.size(); ++i)
    if (cols->items[i].member("name")->text == column)
      return row.items[i].type == JsonValue::Number ? row.items[i].number : NAN;
  ADD_FAILURE() << "no column " << column;
  return NAN;
}

void expect_same(double got, double want, const std::string &what) {
  EXPECT_NEAR(got, want, 1e-9 * want) << what;
}

TEST_F(LargeValues, StandardErrorsStayTheSameWhenAConstantIsAdded) {
  const std::vector<Row> data = rows();
  const Design designs[] = {{"weights, strata and clusters", true, true, true},
                            {"weights and strata", true, false, true},
                            {"weights and clusters", false, true, true},
                            {"weights only", false, false, true},
                            {"strata without weights", true, false, false}};
  const std::map<int, double> N = {{1, 70}, {2, 50}, {3, 30}};
  for (const Design &d : designs)
    for (double offset : {0.0, 1e3, 1e6, 1e9}) {
      const std::string what = std::string(d.name) + " + " + csv_number(offset);
      SCOPED_TRACE(what);
      write("big", data, offset);
      std::string design = std::string(d.strata ? " strata st;" : "") + (d.cluster ? " cluster psu;" : "") +
                           (d.weights ? " weight w;" : "");
      ProgramOutput out = run("proc orvantis data=big mean stderr median;" + design +
                              " var y; domain dom / cov; run;"
                              "proc orvantis data=big mean stderr;" + design +
                              " var y; poststrata ps / posttotal=(70 50 30); run;");
      ASSERT_EQ(out.return_code(0), 0) << out.log;
      ASSERT_EQ(out.return_code(1), 0) << out.log;
      // The whole sample.
      expect_same(out.value("Statistics", "y", "StdErr"), mean_se(data, d, [](const Row &) { return true; }),
                  "StdErr of the mean");
      // The domains, and the diagonal of their covariances.
      const JsonValue &dt = *out.outputs("Domain").at(0);
      const JsonValue &cov = *out.outputs("DomainMeanCov").at(0);
      for (int k = 1; k <= 2; ++k) {
        const double se = mean_se(data, d, [k](const Row &r) { return r.dom == k; });
        const JsonValue &r = dt.member("rows")->items.at((size_t)k - 1);
        expect_same(cell(dt, r, "StdErr"), se, "StdErr of domain " + std::to_string(k));
        const JsonValue &c = cov.member("rows")->items.at((size_t)k - 1);
        expect_same(cell(cov, c, "Cov" + std::to_string(k)), se * se, "variance of domain " + std::to_string(k));
      }
      // The median: Woodruff's standard error from the distribution at the
      // median, on the data without the constant (which the standard error
      // does not depend on: the reference's interpolations in plain
      // arithmetic would round at the constant's scale, 1e-7 at 1e9).
      std::vector<qref::Obs> obs;
      for (const Row &r : data) {
        qref::Obs o;
        o.stratum = d.strata ? r.st : 1;
        o.psu = r.psu;
        o.w = weight(r, d);
        o.y = r.y;
        obs.push_back(o);
      }
      qref::Design qd;
      qd.cluster = d.cluster;
      const qref::Quantile q = qref::quantile(obs, qd, 0.5);
      const JsonValue &qt = *out.outputs("Quantiles").at(0);
      expect_same(cell(qt, qt.member("rows")->items.at(0), "StdErr"), q.se, "StdErr of the median");
      // Post-strata (the observation store).
      expect_same(out.value("Statistics", "y", "StdErr", "", 0, 1), poststratified_se(data, d, N),
                  "StdErr of the post-stratified mean");
    }
}

// R = sum w y / sum w x of values near 1e9 whose ratio is near 1: its
// standard error from the residuals w (y - R x) / X in 50-digit arithmetic,
// for the whole sample and within each domain (the units outside the domain
// entering with zero residuals).
TEST_F(LargeValues, RatiosOfLargeValuesKeepTheirStandardErrors) {
  using Big = boost::multiprecision::cpp_bin_float_50;
  const std::vector<Row> data = rows();
  const double offset = 1e9;
  write("big", data, offset);
  // The ratio and its standard error over the rows with in(r).
  auto reference = [&](const Design &d, auto in) {
    Big Y = 0, X = 0;
    for (const Row &r : data)
      if (in(r)) {
        Y += Big(r.w) * (Big(r.y) + offset);
        X += Big(r.w) * (Big(r.x) + offset);
      }
    const Big R = Y / X;
    std::map<int, std::map<int, Big>> units;
    for (size_t i = 0; i < data.size(); ++i) {
      const Row &r = data[i];
      Big &z = units[r.st][d.cluster ? r.psu : (int)i];
      if (in(r)) z += Big(r.w) * ((Big(r.y) + offset) - R * (Big(r.x) + offset)) / X;
    }
    Big v = 0;
    for (auto &[h, us] : units) {
      const Big n = (double)us.size();
      Big m = 0, ss = 0;
      for (auto &[u, z] : us) m += z / n;
      for (auto &[u, z] : us) ss += (z - m) * (z - m);
      v += n / (n - 1) * ss;
    }
    return std::make_pair((double)R, (double)sqrt(v));
  };
  const Design designs[] = {{"strata and clusters", true, true, true}, {"strata", true, false, true}};
  for (const Design &d : designs) {
    SCOPED_TRACE(d.name);
    ProgramOutput out = run(std::string("proc orvantis data=big mean; strata st;") + (d.cluster ? " cluster psu;" : "") +
                            " weight w; var y x; domain dom; ratio y / x; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    const auto [R, se] = reference(d, [](const Row &) { return true; });
    const JsonValue &t = *out.outputs("Ratio").at(0);
    const JsonValue &r = t.member("rows")->items.at(0);
    EXPECT_NEAR(cell(t, r, "Ratio"), R, 1e-15);
    expect_same(cell(t, r, "StdErr"), se, "StdErr of the ratio");
    const JsonValue &dt = *out.outputs("DomainRatio").at(0);
    for (int k = 1; k <= 2; ++k) {
      const auto [Rk, sek] = reference(d, [k](const Row &r) { return r.dom == k; });
      const JsonValue &dr = dt.member("rows")->items.at((size_t)k - 1);
      EXPECT_NEAR(cell(dt, dr, "Ratio"), Rk, 1e-15) << "domain " << k;
      expect_same(cell(dt, dr, "StdErr"), sek, "StdErr of the ratio in domain " + std::to_string(k));
    }
  }
}

// Values near the largest double: a mean that can be represented is
// printed (formed about the shift, not from the total), and each statistic
// that truly overflows is missing with a warning that names it.  The
// standard error of the mean is formed at a power of 2, so that it is that
// of exact arithmetic where its variance overflows (it was missing with
// it); the variance, not asked for, is named by no warning.
TEST_F(LargeValues, OverflowingStatisticsAreNamedAndTheRestIsPrinted) {
  using Big = boost::multiprecision::cpp_bin_float_50;
  struct Case {
    std::vector<double> y;
    bool total_overflows;
  } cases[] = {
      {{1e308, 1e308, 1.7e308}, true},
      {{1e307, 1e307, 1.7e307, 1, 2}, false},
      {{1e150, 1e150, 1.7e150}, false},
  };
  for (const Case &c : cases) {
    std::ostringstream csv;
    csv << "y\n";
    Big sum = 0;
    for (double y : c.y) {
      csv << csv_number(y) << "\n";
      sum += y;
    }
    // The standard error of the mean of a simple random sample, from the
    // deviations of the values (exact as doubles) from their mean.
    const Big n = (double)c.y.size(), mean = sum / n;
    Big ss = 0;
    for (double y : c.y) ss += (Big(y) - mean) * (Big(y) - mean);
    const double se = (double)sqrt(ss / (n * (n - 1)));
    SCOPED_TRACE(csv.str());
    std::ofstream(dir_ + "/ovf.csv", std::ios::binary) << csv.str();
    for (const char *design : {"", " domain one;"}) {
      std::ofstream(dir_ + "/ovf.csv", std::ios::binary) << csv.str();
      if (*design) {
        std::ostringstream d;
        d << "y,one\n";
        for (double y : c.y) d << csv_number(y) << ",1\n";
        std::ofstream(dir_ + "/ovf.csv", std::ios::binary) << d.str();
      }
      ProgramOutput out = run(std::string("proc orvantis data=ovf mean stderr sum;") + design + " var y; run;");
      const bool any = c.total_overflows;
      EXPECT_EQ(out.return_code(), any ? 4 : 0) << out.log;
      EXPECT_NEAR(out.value("Statistics", "y", "Mean"), (double)(sum / c.y.size()), 1e-15 * (double)(sum / c.y.size()));
      const double total = out.value("Statistics", "y", "Sum");
      EXPECT_EQ(std::isnan(total), c.total_overflows) << total;
      if (!c.total_overflows) EXPECT_NEAR(total, (double)sum, 1e-15 * (double)sum);
      EXPECT_NEAR(out.value("Statistics", "y", "StdErr"), se, 1e-12 * se);
      const std::string warning = "WARNING: Statistics of y overflow the range of numbers and are shown as missing: ";
      const size_t at = out.log.find(warning);
      ASSERT_EQ(at != std::string::npos, any) << out.log;
      if (!any) continue;
      const std::string line = out.log.substr(at, out.log.find('\n', at) - at);
      EXPECT_EQ(line.find("the total;") != std::string::npos, c.total_overflows) << line;
      EXPECT_EQ(line.find("the variance of the mean"), std::string::npos) << line;
      if (*design) EXPECT_NE(out.log.find("In the levels of the domain one, statistics of y overflow"), std::string::npos);
    }
  }
}

}  // namespace
