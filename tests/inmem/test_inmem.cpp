// The in-memory path of whole steps against values computed independently
// from the formulas: geometric means exp(mean of log y) with the delta-method
// standard error and limits, post-stratified means and totals (weights
// w N_g / sum_g w) with the post-stratified Taylor variance, the
// post-stratified weights output data set, and the messages of bad values and
// bad controls.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/math/distributions/students_t.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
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

struct Row {
  int st, psu;
  double w, y;
  int ps, grp;
};

// 30 observations in 3 strata of 3, 2 and 4 PSUs, three post-strata.
const std::vector<Row> kRows = {
    {1, 1, 4.79, 3.9, 1, 1}, {1, 1, 1.38, 5.8, 2, 1}, {1, 1, 1.15, 2.5, 2, 1}, {1, 2, 2.7, 8.3, 3, 1},
    {1, 2, 3.52, 5.8, 2, 1}, {1, 2, 2.59, 9.8, 1, 1}, {1, 2, 2.16, 1.4, 3, 1}, {1, 3, 4.26, 1.8, 3, 1},
    {1, 3, 1.75, 1.0, 2, 1}, {1, 3, 1.24, 2.1, 2, 1}, {1, 3, 4.11, 7.7, 1, 1}, {2, 4, 1.99, 1.8, 3, 1},
    {2, 4, 3.3, 5.3, 2, 1},  {2, 4, 2.8, 6.1, 2, 1},  {2, 5, 1.66, 3.4, 1, 1}, {2, 5, 1.16, 6.7, 3, 2},
    {2, 5, 4.16, 8.2, 3, 2}, {3, 6, 2.99, 8.0, 1, 2}, {3, 6, 4.78, 4.7, 2, 2}, {3, 6, 3.92, 3.1, 2, 2},
    {3, 6, 4.29, 2.8, 1, 2}, {3, 7, 1.09, 4.6, 3, 2}, {3, 7, 2.97, 2.2, 2, 2}, {3, 7, 1.99, 3.9, 3, 2},
    {3, 8, 2.8, 5.5, 3, 2},  {3, 8, 4.46, 2.8, 2, 2}, {3, 9, 4.54, 9.6, 1, 2}, {3, 9, 1.61, 6.6, 1, 2},
    {3, 9, 1.73, 2.8, 2, 2}, {3, 9, 2.48, 5.7, 3, 2},
};

std::string csv_of(const std::vector<Row> &rows) {
  std::string s = "st,psu,w,y,ps,grp\n";
  for (const Row &r : rows)
    s += std::to_string(r.st) + "," + std::to_string(r.psu) + "," + csv_number(r.w) + "," + csv_number(r.y) + "," +
         std::to_string(r.ps) + "," + std::to_string(r.grp) + "\n";
  return s;
}

double tq(double p, double df) { return boost::math::quantile(boost::math::students_t(df), p); }

// The stratified with-replacement variance of a total of linearized values z
// (one per row), units = PSUs.
// The same from the units' totals, per stratum and unit.
double strata_variance(const std::map<int, std::map<int, double>> &units) {
  double v = 0;
  for (auto &[h, us] : units) {
    const double n = (double)us.size();
    if (n < 2) continue;
    double mean = 0, ss = 0;
    for (auto &[u, t] : us) mean += t / n;
    for (auto &[u, t] : us) ss += (t - mean) * (t - mean);
    v += n / (n - 1) * ss;
  }
  return v;
}

double taylor_variance(const std::vector<Row> &rows, const std::vector<double> &z) {
  std::map<int, std::map<int, double>> units;
  for (size_t i = 0; i < rows.size(); ++i) units[rows[i].st][rows[i].psu] += z[i];
  return strata_variance(units);
}

double df_of(const std::vector<Row> &rows) {
  std::set<int> psus, strata;
  for (const Row &r : rows) {
    psus.insert(r.psu);
    strata.insert(r.st);
  }
  return (double)psus.size() - (double)strata.size();
}

struct Geo {
  double gm, se, lower, upper;
};

Geo geometric_mean(const std::vector<Row> &rows, double alpha = 0.05) {
  double W = 0, L = 0;
  for (const Row &r : rows) {
    W += r.w;
    L += r.w * std::log(r.y);
  }
  const double m = L / W;
  std::vector<double> z;
  for (const Row &r : rows) z.push_back(r.w * (std::log(r.y) - m) / W);
  const double se = std::sqrt(taylor_variance(rows, z)), t = tq(1 - alpha / 2, df_of(rows));
  return {std::exp(m), std::exp(m) * se, std::exp(m - t * se), std::exp(m + t * se)};
}

struct PostStratified {
  double mean, se, sum, sd;
  std::vector<double> weights;
};

// Controls N_g by post-stratum (1, 2, 3).
PostStratified post_stratified(const std::vector<Row> &rows, std::map<int, double> N) {
  std::map<int, double> wsum;
  for (const Row &r : rows) wsum[r.ps] += r.w;
  PostStratified out;
  double W = 0, Y = 0;
  std::map<int, double> ga, gy;
  for (const Row &r : rows) {
    const double a = r.w * N[r.ps] / wsum[r.ps];
    out.weights.push_back(a);
    W += a;
    Y += a * r.y;
    ga[r.ps] += a;
    gy[r.ps] += a * r.y;
  }
  out.mean = Y / W;
  std::vector<double> z;
  for (size_t i = 0; i < rows.size(); ++i) z.push_back(out.weights[i] * (rows[i].y - gy[rows[i].ps] / ga[rows[i].ps]) / W);
  out.se = std::sqrt(taylor_variance(rows, z));
  out.sum = W * out.mean;
  out.sd = W * out.se;
  return out;
}

class InMemoryStep : public orv_test::ProgramTest {
 protected:
  InMemoryStep() : ProgramTest("orv-inmem") {}
  void SetUp() override { write("d", csv_of(kRows)); }
  std::string read(const std::string &name) { return scratch_.read(name + ".csv"); }
};

void expect_close(double got, double want, const std::string &what) {
  EXPECT_NEAR(got, want, 1e-9 * std::max(1.0, std::fabs(want))) << what;
}

TEST_F(InMemoryStep, GeometricMeansWithDeltaMethodStandardErrorsAndLimits) {
  for (double alpha : {0.05, 0.1}) {
    SCOPED_TRACE(alpha);
    ProgramOutput out = run("proc orvantis data=d mean geomean gmstderr gmclm alpha=" + csv_number(alpha) +
                            "; strata st; cluster psu; weight w; var y; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    Geo g = geometric_mean(kRows, alpha);
    expect_close(out.value("GeometricMeans", "y", "GeoMean"), g.gm, "GeoMean");
    expect_close(out.value("GeometricMeans", "y", "GMStdErr"), g.se, "GMStdErr");
    expect_close(out.value("GeometricMeans", "y", "LowerCLGM"), g.lower, "LowerCLGM");
    expect_close(out.value("GeometricMeans", "y", "UpperCLGM"), g.upper, "UpperCLGM");
    // The limits are not symmetric about the geometric mean.
    EXPECT_GT(g.upper - g.gm, g.gm - g.lower);
  }
}

TEST_F(InMemoryStep, GeometricMeansOfZeroOrNegativeValuesStopTheGroup) {
  for (double bad : {0.0, -2.5}) {
    SCOPED_TRACE(bad);
    std::vector<Row> rows = kRows;
    rows[20].y = bad;  // in BY group 2
    write("bad", csv_of(rows));
    ProgramOutput out = run("proc orvantis data=bad geomean; strata st; cluster psu; weight w; var y; run;");
    EXPECT_TRUE(out.has_message(625, 3310)) << out.log;
    EXPECT_NE(out.log.find("ERROR: Geometric means need positive values, but the analysis variable y has the value " +
                           std::string(bad == 0 ? "0" : "-2.5") + ".\n"),
              std::string::npos)
        << out.log;
    EXPECT_EQ(out.return_code(), 1008);
    EXPECT_TRUE(out.outputs("GeometricMeans").empty());
    // With BY groups the group with the bad value is skipped, the other shown.
    ProgramOutput by = run("proc orvantis data=bad geomean; by grp; strata st; cluster psu; weight w; var y; run;");
    EXPECT_TRUE(by.has_message(625, 3310));
    ASSERT_EQ(by.outputs("GeometricMeans").size(), 1u) << by.log;
    std::vector<Row> g1;
    for (const Row &r : rows)
      if (r.grp == 1) g1.push_back(r);
    expect_close(by.value("GeometricMeans", "y", "GeoMean"), geometric_mean(g1).gm, "group 1 GeoMean");
  }
}

TEST_F(InMemoryStep, PostStratifiedMeansAndTotalsFromTotalsAndPercentages) {
  std::map<int, double> N = {{1, 40}, {2, 55}, {3, 25}};
  double W = 0;
  for (const Row &r : kRows) W += r.w;
  struct Case {
    std::string controls;
    std::map<int, double> N;
  } cases[] = {
      {"posttotal=(40 55 25)", N},
      {"postpct=(20 50 30)", {{1, 0.2 * W}, {2, 0.5 * W}, {3, 0.3 * W}}},
      {"postpct=(0.2 0.5 0.3)", {{1, 0.2 * W}, {2, 0.5 * W}, {3, 0.3 * W}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.controls);
    ProgramOutput out = run("proc orvantis data=d mean stderr sum std; strata st; cluster psu; weight w; var y;"
                            " poststrata ps / " + c.controls + "; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    PostStratified p = post_stratified(kRows, c.N);
    expect_close(out.value("Statistics", "y", "Mean"), p.mean, "Mean");
    expect_close(out.value("Statistics", "y", "StdErr"), p.se, "StdErr");
    expect_close(out.value("Statistics", "y", "Sum"), p.sum, "Sum");
    expect_close(out.value("Statistics", "y", "StdDev"), p.sd, "StdDev");
  }
}

TEST_F(InMemoryStep, PostStratifiedWeightsOutputDataSet) {
  // A row with a zero weight and one with a missing weight get a missing
  // post-stratified weight; every other row its own adjusted weight.
  std::vector<Row> rows = kRows;
  rows.insert(rows.begin() + 3, Row{1, 1, 0.0, 4.0, 1, 1});
  rows.insert(rows.begin() + 7, Row{1, 2, NAN, 4.0, 2, 1});
  write("dw", csv_of(rows));
  // The store's records kept, and past MEMSIZE read again for the output.
  ProgramOutput out;
  std::string line;
  size_t k = 0;
  for (const char *memsize : {"options memsize=1;", "options memsize=536870912;"}) {
    SCOPED_TRACE(memsize);
    out = run(std::string(memsize) + " proc orvantis data=dw mean; strata st; cluster psu; weight w; var y;"
                                     " poststrata ps / posttotal=(40 55 25) outpswgt=psw; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    PostStratified p = post_stratified(kRows, {{1, 40}, {2, 55}, {3, 25}});
    std::istringstream in(read("psw"));
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_NE(line.find("_PSWt_"), std::string::npos) << line;
    std::vector<std::string> values;
    while (std::getline(in, line)) values.push_back(line.substr(line.rfind(',') + 1));
    ASSERT_EQ(values.size(), rows.size());
    k = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!(rows[i].w > 0)) {
        EXPECT_TRUE(values[i].empty() || values[i] == ".") << "row " << i << ": " << values[i];
        continue;
      }
      expect_close(std::stod(values[i]), p.weights[k++], "row " + std::to_string(i));
    }
  }
  // A rerun on that output with other controls: the new weights replace the
  // old _PSWt_ column, with a note.
  out = run("proc orvantis data=psw mean; strata st; cluster psu; weight w; var y;"
            " poststrata ps / posttotal=(80 110 50) outpswgt=psw2; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  EXPECT_NE(out.log.find("NOTE: The input data set already has a variable _PSWt_; the data set psw2 holds the new "
                         "post-stratified weights under that name, in place of the old ones.\n"),
            std::string::npos)
      << out.log;
  PostStratified twice = post_stratified(kRows, {{1, 80}, {2, 110}, {3, 50}});
  std::istringstream again(read("psw2"));
  ASSERT_TRUE(std::getline(again, line));
  std::string first_header;
  std::istringstream(read("psw")) >> first_header;
  EXPECT_EQ(line, first_header) << "one _PSWt_ column, the last";
  k = 0;
  for (size_t i = 0; std::getline(again, line); ++i) {
    const std::string v = line.substr(line.rfind(',') + 1);
    if (!(rows[i].w > 0)) continue;
    expect_close(std::stod(v), twice.weights[k++], "rerun row " + std::to_string(i));
  }
  EXPECT_EQ(k, twice.weights.size());
}

// A CSV data set read back: its header's names and its rows' fields.
struct Table {
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> rows;
  int column(const std::string &name) const {
    int found = -1;
    for (size_t k = 0; k < names.size(); ++k)
      if (names[k] == name) found = found < 0 ? (int)k : -2;  // -2: twice
    return found;
  }
};

Table table_of(const std::string &csv) {
  Table t;
  std::istringstream in(csv);
  std::string line;
  for (bool header = true; std::getline(in, line); header = false) {
    std::vector<std::string> fields;
    std::istringstream f(line);
    for (std::string x; std::getline(f, x, ',');) fields.push_back(x);
    if (header) t.names = fields;
    else t.rows.push_back(fields);
  }
  return t;
}

// The jackknife's standard error of the post-stratified mean: each replicate
// leaves out one PSU, weighs the others of its stratum by n_h / (n_h - 1),
// and is post-stratified to the controls again; (n_h - 1) / n_h times the
// squared deviations from the full sample's mean.
double jackknife_post_stratified_se(const std::vector<Row> &rows, std::map<int, double> N) {
  const double full = post_stratified(rows, N).mean;
  std::map<int, std::set<int>> units;
  for (const Row &r : rows) units[r.st].insert(r.psu);
  double v = 0;
  for (auto &[h, psus] : units) {
    const double n = (double)psus.size();
    for (int out : psus) {
      std::vector<Row> rep;
      for (Row r : rows) {
        if (r.psu == out) continue;
        if (r.st == h) r.w *= n / (n - 1);
        rep.push_back(r);
      }
      const double d = post_stratified(rep, N).mean - full;
      v += (n - 1) / n * d * d;
    }
  }
  return std::sqrt(v);
}

// With POSTSTRATA the replicate weights are written with _PSWt_, the
// post-stratified full-sample weight: read back as the WEIGHT with the
// replicate weights they give the step's estimate and standard error (the
// input weight gives the mean before post-stratification).  Beside
// OUTWEIGHTS= the OUT= data set of POSTSTRATA is not written, with a
// WARNING that names both as the program wrote them; without OUTWEIGHTS= it
// takes the replicate weights.  An input that has _PSWt_ already (such an
// output post-stratified again) gets the new weights under that name.
TEST_F(InMemoryStep, PostStratifiedWeightsBesideTheReplicateWeights) {
  const std::map<int, double> N = {{1, 40}, {2, 55}, {3, 25}}, N2 = {{1, 80}, {2, 20}, {3, 60}};
  const PostStratified p = post_stratified(kRows, N);
  const double se = jackknife_post_stratified_se(kRows, N);
  ProgramOutput out = run("proc orvantis data=d mean stderr varmethod=jk(outweights=ow outjkcoefs=oc); strata st;"
                          " cluster psu; weight w; var y; poststrata ps / posttotal=(40 55 25) out=pso; run;");
  ASSERT_EQ(out.return_code(), 4) << out.log;
  EXPECT_NE(out.log.find("WARNING: OUTWEIGHTS= and OUT= of POSTSTRATA are both given: the OUTWEIGHTS= data set ow "
                         "holds the replicate weights with the post-stratified weights _PSWt_, and the OUT= data set "
                         "pso of POSTSTRATA is not written.\n"),
            std::string::npos)
      << out.log;
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/pso.csv"));
  expect_close(out.value("Statistics", "y", "Mean"), p.mean, "Mean");
  expect_close(out.value("Statistics", "y", "StdErr"), se, "StdErr");
  const Table ow = table_of(read("ow"));
  const int at = ow.column("_PSWt_");
  ASSERT_GE(at, 0) << ow.names.size();
  EXPECT_EQ(ow.names[(size_t)at + 1], "RepWt_1");
  ASSERT_EQ(ow.rows.size(), kRows.size());
  for (size_t i = 0; i < kRows.size(); ++i) expect_close(std::stod(ow.rows[i][(size_t)at]), p.weights[i], "_PSWt_");
  ProgramOutput back = run("proc orvantis data=ow mean stderr; weight _PSWt_; var y; repweights RepWt_: / jkcoefs=oc;"
                           " run; proc orvantis data=ow mean; weight w; var y; run;");
  ASSERT_EQ(back.return_code(), 0) << back.log;
  expect_close(back.value("Statistics", "y", "Mean"), p.mean, "read back with _PSWt_");
  expect_close(back.value("Statistics", "y", "StdErr"), se, "read back with _PSWt_");
  double W = 0, Y = 0;
  for (const Row &r : kRows) W += r.w, Y += r.w * r.y;
  expect_close(back.value("Statistics", "y", "Mean", "", 0, 1), Y / W, "read back with w");

  // Without OUTWEIGHTS= the OUT= data set of POSTSTRATA takes the replicate weights.
  out = run("proc orvantis data=d mean varmethod=jk; strata st; cluster psu; weight w; var y;"
            " poststrata ps / posttotal=(40 55 25) out=pso; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  const Table pso = table_of(read("pso"));
  ASSERT_GE(pso.column("_PSWt_"), 0);
  EXPECT_EQ(pso.names[(size_t)pso.column("_PSWt_") + 1], "RepWt_1");

  // ow post-stratified again to other controls: one _PSWt_, the new weights.
  out = run("proc orvantis data=ow mean varmethod=jk(outweights=ow2); strata st; cluster psu; weight w; var y;"
            " poststrata ps / posttotal=(80 20 60); run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  EXPECT_NE(out.log.find("NOTE: The input data set already has a variable _PSWt_; the data set ow2 holds the new "
                         "post-stratified weights under that name, in place of the old ones.\n"),
            std::string::npos)
      << out.log;
  const Table ow2 = table_of(read("ow2"));
  const int at2 = ow2.column("_PSWt_");
  ASSERT_GE(at2, 0) << "one _PSWt_ column";
  const PostStratified p2 = post_stratified(kRows, N2);
  ASSERT_EQ(ow2.rows.size(), kRows.size());
  for (size_t i = 0; i < kRows.size(); ++i)
    expect_close(std::stod(ow2.rows[i][(size_t)at2]), p2.weights[i], "new _PSWt_");
}

// kRows with two CLASS variables: c, the DOMAIN variable grp again (so that
// each level of c holds every row of a DOMAIN level), and k, the PSU's
// parity (levels that split the DOMAIN levels).
std::string class_csv() {
  std::string s = "st,psu,w,y,ps,grp,c,k\n";
  for (const Row &r : kRows)
    s += std::to_string(r.st) + "," + std::to_string(r.psu) + "," + csv_number(r.w) + "," + csv_number(r.y) + "," +
         std::to_string(r.ps) + "," + std::to_string(r.grp) + "," + std::to_string(r.grp) + "," +
         std::to_string(r.psu % 2) + "\n";
  return s;
}

// A cell of a domain table: level g of grp, variable `var` at level `level`
// (none: a continuous variable's row).
double domain_cell(const ProgramOutput &out, int g, const std::string &var, const std::string &level,
                   const std::string &col, const char *table = "Domain") {
  auto tables = out.outputs(table);
  if (tables.empty()) return ADD_FAILURE() << "no table " << table, NAN;
  const qum::data::JsonValue &t = *tables[0];
  const size_t gc = orv_test::column(t, "grp"), vc = orv_test::column(t, "VarName"),
               lc = level.empty() ? SIZE_MAX : orv_test::column(t, "VarLevel"), xc = orv_test::column(t, col);
  auto trimmed = [](std::string x) {
    x.erase(0, x.find_first_not_of(' '));
    x.erase(x.find_last_not_of(' ') + 1);
    return x;
  };
  for (const auto &r : t.member("rows")->items) {
    const auto &k = r.items[gc];
    const std::string key = k.type == qum::data::JsonValue::Number ? std::to_string((int)k.number) : trimmed(k.text);
    if (key != std::to_string(g) || trimmed(r.items[vc].text) != var) continue;
    if (lc != SIZE_MAX && trimmed(r.items[lc].text) != level) continue;
    return r.items[xc].type == qum::data::JsonValue::Number ? r.items[xc].number : NAN;
  }
  return ADD_FAILURE() << "no Domain row " << g << " " << var << "=" << level, NAN;
}

// A CLASS variable's level has as its sum of weights that of its rows: under
// POSTSTRATA their post-stratified weights (w N_g / sum_g w, or N_g / n_g
// without a WEIGHT), in the whole sample and within DOMAIN levels, on every
// design and method; without POSTSTRATA their input weights.
TEST_F(InMemoryStep, ClassLevelsSumTheirRowsWeightsPostStratifiedOrNot) {
  write("c", class_csv());
  const std::map<int, double> N = {{1, 40}, {2, 55}, {3, 25}};
  for (const char *design : {"strata st; cluster psu; weight w;", "strata st; weight w;", "weight w;", ""})
    for (const char *method : {"", " varmethod=jk"})
      for (bool ps : {true, false}) {
        const bool weighted = std::strstr(design, "weight") != nullptr;
        if (!ps && !weighted) continue;  // (no sum of weights without a WEIGHT)
        SCOPED_TRACE(std::string(design) + method + (ps ? " poststrata" : ""));
        ProgramOutput out = run(std::string("proc orvantis data=c mean sumwgt") + method + "; " + design +
                                " class c k; var c k;" + (ps ? " poststrata ps / posttotal=(40 55 25);" : "") +
                                " domain grp; run;");
        ASSERT_EQ(out.return_code(), 0) << out.log;
        std::map<int, double> sum;  // per post-stratum its rows' input weights
        std::map<int, int> count;
        for (const Row &r : kRows) sum[r.ps] += weighted ? r.w : 1, count[r.ps] += 1;
        std::map<std::string, double> whole;  // "c=1", ...; "1 k=0": within DOMAIN level 1
        for (const Row &r : kRows) {
          const double a = !ps ? r.w : (weighted ? r.w : 1) * N.at(r.ps) / sum[r.ps];
          whole["c=" + std::to_string(r.grp)] += a;
          whole["k=" + std::to_string(r.psu % 2)] += a;
          whole[std::to_string(r.grp) + " c=" + std::to_string(r.grp)] += a;
          whole[std::to_string(r.grp) + " k=" + std::to_string(r.psu % 2)] += a;
        }
        for (const char *var : {"c", "k"})
          for (int l : {0, 1, 2}) {
            const std::string level = std::to_string(l), key = std::string(var) + "=" + level;
            if (!whole.count(key)) continue;
            expect_close(out.value("Statistics", var, "SumWgt", level), whole[key], key);
            for (int g : {1, 2}) {
              const std::string in = std::to_string(g) + " " + key;
              expect_close(domain_cell(out, g, var, level, "SumWgt"), whole.count(in) ? whole[in] : 0.0, in);
            }
          }
      }
}

// Under POSTSTRATA a CLASS level that holds every row of a DOMAIN level has
// there the proportion 1 and the standard error 0, exactly, and the other
// level 0 and 0; in the whole sample the same levels keep their spread (the
// post-stratified Taylor variance of the level's indicator).
TEST_F(InMemoryStep, PostStratifiedClassLevelThatHoldsADomainLevelHasNoSpreadThere) {
  write("c", class_csv());
  const std::map<int, double> N = {{1, 40}, {2, 55}, {3, 25}};
  for (const char *design : {"strata st; cluster psu; weight w;", "strata st; weight w;", ""}) {
    SCOPED_TRACE(design);
    ProgramOutput out = run(std::string("proc orvantis data=c mean stderr; ") + design +
                            " class c; var c; poststrata ps / posttotal=(40 55 25); domain grp; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    for (int g : {1, 2})
      for (int l : {1, 2}) {
        const std::string level = std::to_string(l), at = std::to_string(g) + " c=" + level;
        EXPECT_EQ(domain_cell(out, g, "c", level, "Mean"), l == g ? 1.0 : 0.0) << at;
        EXPECT_EQ(domain_cell(out, g, "c", level, "StdErr"), 0.0) << at;
      }
    for (int l : {1, 2}) {
      const double se = out.value("Statistics", "c", "StdErr", std::to_string(l));
      EXPECT_GT(se, 1e-3) << l;
      if (std::string(design).find("cluster") == std::string::npos) continue;
      std::vector<Row> indicator = kRows;
      for (Row &r : indicator) r.y = r.grp == l ? 1 : 0;
      expect_close(se, post_stratified(indicator, N).se, "c=" + std::to_string(l));
    }
  }
}

// The geometric mean of y within DOMAIN level g and its standard error from
// the definition: z = w (ln y - m) / W for the level's rows with a value, 0
// for every other row, over the units of the design (PSUs, or rows without
// CLUSTER) but those whose rows all lie in the level and all miss y.
Geo level_geometric_mean(const std::vector<Row> &rows, int g, bool cluster) {
  double W = 0, L = 0;
  for (const Row &r : rows)
    if (r.grp == g && !std::isnan(r.y)) W += r.w, L += r.w * std::log(r.y);
  const double m = L / W;
  std::map<int, std::map<int, double>> units;  // stratum -> unit -> sum of z
  std::map<int, bool> counts;                  // unit -> whether the level counts it
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row &r = rows[i];
    const int u = cluster ? r.psu : (int)i;
    counts[u] = counts[u] || r.grp != g || !std::isnan(r.y);
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row &r = rows[i];
    const int u = cluster ? r.psu : (int)i;
    if (!counts[u]) continue;
    units[r.st][u] += r.grp == g && !std::isnan(r.y) ? r.w * (std::log(r.y) - m) / W : 0;
  }
  const double v = strata_variance(units);
  return {std::exp(m), std::exp(m) * std::sqrt(v), NAN, NAN};
}

// A DOMAIN level's geometric mean counts as units of value 0 the rows that
// miss y outside it, and drops a unit whose rows all lie in it and all miss
// y: with CLUSTER the PSU 4 (every row of level 1, all missing) is none of
// level 1's units and one of level 2's, the PSU 5 (a row of each level
// missing beside one of level 2 with a value) one of both; without CLUSTER
// each missing row a unit of the other level alone.
TEST_F(InMemoryStep, DomainGeometricMeansCountTheUnitsOfRowsWithoutAValue) {
  std::vector<Row> rows = kRows;
  for (size_t i : {11, 12, 13, 14, 15}) rows[i].y = NAN;
  write("m", csv_of(rows));
  for (bool cluster : {true, false}) {
    SCOPED_TRACE(cluster ? "cluster" : "no cluster");
    ProgramOutput out = run(std::string("proc orvantis data=m geomean gmstderr; strata st;") +
                            (cluster ? " cluster psu;" : "") + " weight w; var y; domain grp; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    for (int g : {1, 2}) {
      const Geo want = level_geometric_mean(rows, g, cluster);
      expect_close(domain_cell(out, g, "y", "", "GeoMean", "DomainGeoMeans"), want.gm, "GeoMean " + std::to_string(g));
      expect_close(domain_cell(out, g, "y", "", "GMStdErr", "DomainGeoMeans"), want.se, "GMStdErr " + std::to_string(g));
    }
  }
}

TEST_F(InMemoryStep, BadPostStratumControls) {
  struct Case {
    const char *controls;
    int group, number, rc;
  } cases[] = {
      {"postpct=(0.5 0.6 0.2)", 836, 502, 3000},
      {"postpct=(20 50 31)", 836, 503, 3000},
      {"postpct=(0 50 50)", 836, 501, 3000},
      {"posttotal=(40 -1 25)", 836, 500, 3000},
      {"posttotal=(40 55)", 836, 540, 1008},
      {"posttotal=(40 55 25 10)", 836, 540, 1008},
      {"posttotal=chars", 836, 517, 1008},
      {"postpct=chars", 836, 156, 1008},
  };
  write("chars", "ps,_PSTOTAL_,_PSPCT_\n1,a,b\n2,c,d\n3,e,f\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.controls);
    ProgramOutput out = run(std::string("proc orvantis data=d mean; weight w; var y; poststrata ps / ") + c.controls +
                            "; run;");
    EXPECT_TRUE(out.has_message(c.group, c.number)) << out.log;
    EXPECT_EQ(out.return_code(), c.rc);
  }
  // The messages give the counts, and name the data set and its variable.
  struct Text {
    const char *controls, *text;
  } texts[] = {
      {"posttotal=(40 55)", "ERROR: POSTTOTAL= or POSTPCT= gives 2 controls, but the data have 3 post-strata"},
      {"postpct=(20 20 20 40)", "ERROR: POSTTOTAL= or POSTPCT= gives 4 controls, but the data have 3 post-strata"},
      {"posttotal=chars",
       "ERROR: The variable _PSTOTAL_ of the POSTTOTAL= data set chars is character; post-stratum controls must be "
       "numeric.\n"},
      {"postpct=chars",
       "ERROR: The variable _PSPCT_ of the POSTPCT= data set chars is character; post-stratum controls must be "
       "numeric.\n"},
  };
  for (const Text &t : texts) {
    ProgramOutput out = run(std::string("proc orvantis data=d mean; weight w; var y; poststrata ps / ") + t.controls +
                            "; run;");
    EXPECT_NE(out.log.find(t.text), std::string::npos) << out.log;
  }
}

}  // namespace
