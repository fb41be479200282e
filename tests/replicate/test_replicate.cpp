// Replication variance methods of whole steps, checked against replicate
// estimates computed the long way (replicate_reference.h: every replicate's
// row weights and the estimator applied to them), never against the
// procedure's own output.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "procedure/by_group.h"
#include "quantiles/quantile_reference.h"
#include "replicate/quantile_files_internal.h"
#include "replicate/replicate_reference.h"
#include "replicate/replication.h"
#include "qum/parallel.h"
#include "support/exact.h"
#include "support/exact_quantile.h"
#include "support/program_output.h"
#include "support/program_test.h"
#include "support/test_host.h"

namespace {

using orv_test::ProgramOutput;
using qum::data::JsonValue;
using rep_ref::Row;

// 3 strata of 3, 2 and 4 PSUs; y missing twice, x once, g once.
std::vector<Row> stratified_rows() {
  const int st[] = {1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
  const int psu[] = {1, 1, 2, 2, 3, 3, 3, 4, 4, 5, 5, 5, 6, 6, 7, 7, 8, 8, 8, 9, 9, 9};
  const double w[] = {2.5, 2.5, 3.1, 3.1, 1.7, 1.7, 1.7, 4.0, 4.0, 2.2, 2.2, 2.2, 1.3, 1.3, 3.3, 3.3, 2.8, 2.8, 2.8, 1.9, 1.9, 1.9};
  const double y[] = {12.5, 9.1, 14.2, NAN, 8.8, 11.0, 10.4, 15.3, 13.9, 7.7, 9.9, 12.1, 10.1, 11.8, 16.2, 14.4, 9.5, NAN, 8.1, 12.9, 13.3, 11.1};
  const double x[] = {3.1, 2.2, 4.0, 3.5, 2.4, 2.9, 2.6, 4.2, 3.8, 1.9, 2.8, 3.3, 2.7, 3.0, 4.4, NAN, 2.5, 2.1, 2.0, 3.4, 3.6, 2.9};
  const char *g[] = {"a", "b", "a", "c", "b", "b", "a", "c", "a", "b", "", "a", "c", "a", "b", "b", "a", "c", "a", "b", "c", "a"};
  const char *sex = "FMFMMFMFFMFMMFFMMFMFMF";
  std::vector<Row> rows;
  for (int i = 0; i < 22; ++i) {
    Row r;
    r.st = st[i];
    r.psu = psu[i];
    r.w = w[i];
    r.y = y[i];
    r.x = x[i];
    r.g = g[i];
    r.sex = std::string(1, sex[i]);
    rows.push_back(r);
  }
  return rows;
}

// 4 strata of 2 PSUs each.
std::vector<Row> paired_rows() {
  std::vector<Row> rows;
  const double y[] = {4.1, 5.3, 6.2, 3.9, 7.7, 2.8, 5.5, 6.6, 4.4, 3.3, 8.1, 5.0, 6.9, 4.7, 5.8, 3.6, 7.2, 4.9};
  const double w[] = {1.5, 1.5, 2.0, 2.0, 2.0, 1.1, 1.1, 3.0, 3.0, 2.5, 2.5, 2.5, 1.8, 1.8, 2.2, 2.2, 1.4, 1.4};
  const int psu[] = {1, 1, 2, 2, 2, 3, 3, 4, 4, 5, 5, 5, 6, 6, 7, 7, 8, 8};
  for (int i = 0; i < 18; ++i) {
    Row r;
    r.psu = psu[i];
    r.st = (psu[i] + 1) / 2;
    r.w = w[i];
    r.y = y[i];
    r.x = 1 + 0.1 * i;
    rows.push_back(r);
  }
  return rows;
}

// A number as a CSV field (17 significant digits; empty for NaN).
std::string num(double v) { return orv_test::csv_number(v); }

std::string csv_of(const std::vector<Row> &rows) {
  const size_t k = rows.empty() ? 0 : rows[0].rw.size();
  std::string s = "st,psu,w,y,x,g,sex";
  for (size_t j = 0; j < k; ++j) s += ",rw" + std::to_string(j + 1);
  s += "\n";
  for (const Row &r : rows) {
    s += std::to_string(r.st) + "," + std::to_string(r.psu) + "," + num(r.w) + "," + num(r.y) + "," + num(r.x) + "," +
         r.g + "," + r.sex;
    for (double v : r.rw) s += "," + num(v);
    s += "\n";
  }
  return s;
}

std::string without_spill_note(std::string json);

// The bytes of a file (empty when it cannot be read).
std::string text_of(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class Replication : public orv_test::ProgramTest {
 protected:
  Replication() : ProgramTest("orv-replicate") {}
  // The program in memory (MEMSIZE of 512 MB) and at each smaller MEMSIZE:
  // listing and JSON the same to the byte (but for the note that the
  // quantiles' values went to utility files).
  void expect_same_past_memsize(const std::string &program,
                                std::initializer_list<const char *> memsizes = {"4096"}) const {
    SCOPED_TRACE(program);
    ProgramOutput kept = run("options memsize=536870912; " + program);
    ASSERT_EQ(kept.return_code(), 0) << kept.log;
    for (const char *memsize : memsizes) {
      ProgramOutput spilled = run(std::string("options memsize=") + memsize + "; " + program);
      ASSERT_EQ(spilled.return_code(), 0) << spilled.log;
      EXPECT_EQ(spilled.listing, kept.listing) << memsize;
      EXPECT_EQ(without_spill_note(spilled.json_text), kept.json_text) << memsize;
    }
  }
  void SetUp() override {
    rows_ = stratified_rows();
    write("d", csv_of(rows_));
  }
  std::vector<Row> rows_;
};

// The number in `column` of the first row of `table` whose key columns hold
// the given texts (trailing blanks ignored); NaN, with a failure, when none.
double cell(const ProgramOutput &out, const std::string &table, const std::vector<std::pair<std::string, std::string>> &keys,
            const std::string &column, size_t occurrence = 0) {
  auto tables = out.outputs(table);
  if (occurrence >= tables.size()) {
    ADD_FAILURE() << "no table " << table;
    return NAN;
  }
  const JsonValue &t = *tables[occurrence];
  auto col = [&](const std::string &name) {
    const JsonValue *cols = t.member("columns");
    for (size_t i = 0; cols && i < cols->items.size(); ++i)
      if (cols->items[i].member("name")->text == name) return (int)i;
    return -1;
  };
  auto trimmed = [](std::string v) {
    while (!v.empty() && v.back() == ' ') v.pop_back();
    while (!v.empty() && v.front() == ' ') v.erase(v.begin());
    return v;
  };
  const int c = col(column);
  for (const JsonValue &r : t.member("rows")->items) {
    bool ok = c >= 0;
    for (auto &[k, v] : keys) ok = ok && col(k) >= 0 && trimmed(r.items[(size_t)col(k)].text) == v;
    if (ok) return r.items[(size_t)c].type == JsonValue::Number ? r.items[(size_t)c].number : NAN;
  }
  ADD_FAILURE() << "no such row or column " << column << " in " << table;
  return NAN;
}

void expect_close(double got, double want, const std::string &what, double tol = 1e-10) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << ": " << got;
    return;
  }
  EXPECT_NEAR(got, want, tol * std::max(1.0, std::fabs(want))) << what;
}

// The program's JSON without the note that the whole sample's values for
// the quantiles went to utility files (a run past MEMSIZE gives it).
std::string without_spill_note(std::string json) {
  const size_t note = json.find("{\"severity\":\"NOTE\",\"group\":164,\"number\":21,");
  if (note == std::string::npos || note == 0) return json;
  const size_t end = json.find("\"}", note) + 2;
  // The message and its separator: the comma and line after it, or before
  // it when it is the last (the line only when it is alone).
  if (json.compare(end, 2, ",\n") == 0)
    json.erase(note, end + 2 - note);
  else if (note >= 2 && json.compare(note - 2, 2, ",\n") == 0)
    json.erase(note - 2, end - (note - 2));
  else
    json.erase(note - 1, end - (note - 1));
  return json;
}

auto Y = [](const Row &r) { return r.y; };
auto X = [](const Row &r) { return r.x; };
std::function<double(const Row &)> level(const std::string &l) {
  return [l](const Row &r) { return r.g.empty() ? NAN : r.g == l ? 1.0 : 0.0; };
}

// Checks a row of the Statistics table: mean, its standard error and
// limits, the total and its standard deviation.
void expect_statistics(const ProgramOutput &out, const std::vector<Row> &rows, const rep_ref::Replicates &R,
                       const std::string &var, std::function<double(const Row &)> v, const std::string &lev = "",
                       bool centered = false) {
  const std::string what = var + (lev.empty() ? "" : "=" + lev);
  const double mean = rep_ref::mean_of(v)(rows, rep_ref::full_weights(rows));
  const double se = std::sqrt(rep_ref::variance(rows, R, rep_ref::mean_of(v), centered));
  const double sd = std::sqrt(rep_ref::variance(rows, R, rep_ref::total_of(v), centered));
  const double q = rep_ref::tq(0.975, R.df);
  expect_close(out.value("Statistics", var, "Mean", lev), mean, what + " Mean");
  expect_close(out.value("Statistics", var, "StdErr", lev), se, what + " StdErr");
  expect_close(out.value("Statistics", var, "DF", lev), R.df, what + " DF");
  if (lev.empty() && out.has_column("Statistics", "LowerCLMean")) {
    expect_close(out.value("Statistics", var, "LowerCLMean", lev), mean - q * se, what + " LowerCLMean");
    expect_close(out.value("Statistics", var, "UpperCLMean", lev), mean + q * se, what + " UpperCLMean");
  }
  expect_close(out.value("Statistics", var, "StdDev", lev), sd, what + " StdDev");
}

// ---------------------------------------------------------------------------

TEST_F(Replication, StratifiedJackknifeOfMeansTotalsAndProportions) {
  // About the full-sample estimate unless CENTER=REPS asks for the
  // replicates' mean.
  for (const char *center : {"", "(center=sample)", "(center=reps)"}) {
    SCOPED_TRACE(center);
    const bool centered = std::string(center) == "(center=reps)";
    ProgramOutput out = run(std::string("proc orvantis data=d varmethod=jk") + center +
                            " mean stderr sum std df clm; strata st; cluster psu; weight w; class g; var y x g; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    const rep_ref::Replicates R = rep_ref::jackknife(rows_, true);
    expect_statistics(out, rows_, R, "y", Y, "", centered);
    expect_statistics(out, rows_, R, "x", X, "", centered);
    for (const char *l : {"a", "b", "c"}) expect_statistics(out, rows_, R, "g", level(l), l, centered);
    const JsonValue *reps = out.entry("VarianceEstimation", "Number of Replicates");
    ASSERT_NE(reps, nullptr);
    EXPECT_EQ(reps->number, 9);
    // The factoid says when the deviations are taken about the replicates' mean.
    const JsonValue *about = out.entry("VarianceEstimation", "Replicate Variance");
    EXPECT_EQ(about != nullptr, centered);
    if (about) EXPECT_EQ(about->text, "About the Replicate Mean");
  }
}

TEST_F(Replication, JackknifeOfClustersReadInManySmallBlocks) {
  // Rows in blocks of 64, each PSU's rows in two halves: the second half of
  // PSU p comes right after the first half of PSU p + 1, so that the rows of
  // a PSU met before follow those of one met for the first time, within a
  // block and across blocks; rows of no weight cut some runs.
  qum::set_chunk_shape({64, 256});
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<std::vector<Row>> halves;
  for (int p = 1; p <= 40; ++p) {
    std::vector<Row> psu;
    const int size = 30 + (p * 37) % 60;
    for (int k = 0; k < size; ++k) {
      Row r;
      r.st = 1 + (p - 1) / 10;
      r.psu = p;
      r.w = k % 29 == 20 ? 0.0 : 1 + 4 * u(gen);
      r.y = 50 + 10 * u(gen) + p;
      r.x = u(gen) < 0.05 ? NAN : 1 + u(gen);
      psu.push_back(r);
    }
    halves.emplace_back(psu.begin(), psu.begin() + size / 2);
    halves.emplace_back(psu.begin() + size / 2, psu.end());
  }
  std::vector<Row> rows;
  for (size_t p = 0; p < 40; ++p) {
    rows.insert(rows.end(), halves[2 * p].begin(), halves[2 * p].end());
    if (p > 0) rows.insert(rows.end(), halves[2 * p - 1].begin(), halves[2 * p - 1].end());
  }
  rows.insert(rows.end(), halves[79].begin(), halves[79].end());
  write("blocks", csv_of(rows));
  ProgramOutput out = run("proc orvantis data=blocks varmethod=jk mean stderr sum std df; strata st; cluster psu;"
                          " weight w; var y x; run;");
  qum::set_chunk_shape({});
  ASSERT_EQ(out.return_code(), 0) << out.log;
  const rep_ref::Replicates R = rep_ref::jackknife(rows, true);
  expect_statistics(out, rows, R, "y", Y);
  expect_statistics(out, rows, R, "x", X);
}

TEST_F(Replication, JackknifeWithoutStrataOrClusters) {
  // Every observation is a PSU of one stratum: R = n, coefficients (n-1)/n.
  std::vector<Row> rows = rows_;
  for (size_t i = 0; i < rows.size(); ++i) rows[i].psu = (int)i + 1, rows[i].st = 1;
  ProgramOutput out = run("proc orvantis data=d varmethod=jk mean stderr sum std df; weight w; var y x; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  const rep_ref::Replicates R = rep_ref::jackknife(rows, false);
  expect_statistics(out, rows, R, "y", Y);
  expect_statistics(out, rows, R, "x", X);
}

TEST_F(Replication, JackknifeWithinDomainLevelsAndRatios) {
  ProgramOutput out = run(
      "proc orvantis data=d varmethod=jk mean stderr sum std df ratio; strata st; cluster psu; weight w;"
      " var y x; domain sex; ratio y / x; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  const rep_ref::Replicates R = rep_ref::jackknife(rows_, true);
  auto tables = out.outputs("Domain");
  ASSERT_EQ(tables.size(), 1u);
  for (const char *s : {"F", "M"}) {
    rep_ref::Pred D = [s](const Row &r) { return r.sex == s; };
    const double se = std::sqrt(rep_ref::variance(rows_, R, rep_ref::mean_of(Y, D)));
    const double sd = std::sqrt(rep_ref::variance(rows_, R, rep_ref::total_of(Y, D)));
    const std::string what = std::string("domain ") + s;
    expect_close(cell(out, "Domain", {{"sex", s}, {"VarName", "y"}}, "StdErr"), se, what + " StdErr");
    expect_close(cell(out, "Domain", {{"sex", s}, {"VarName", "y"}}, "StdDev"), sd, what + " StdDev");
    expect_close(cell(out, "Domain", {{"sex", s}, {"VarName", "y"}}, "DF"), R.df, what + " DF");
  }
  const double ratio = rep_ref::ratio_of(Y, X)(rows_, rep_ref::full_weights(rows_));
  expect_close(cell(out, "Ratio", {{"NumeratorName", "y"}}, "Ratio"), ratio, "ratio");
  expect_close(cell(out, "Ratio", {{"NumeratorName", "y"}}, "StdErr"),
               std::sqrt(rep_ref::variance(rows_, R, rep_ref::ratio_of(Y, X))), "ratio StdErr");
}

TEST_F(Replication, ReplicateWeightsWithCoefficientsAndWithout) {
  // Four replicate weights built from the jackknife of a three-PSU design.
  std::vector<Row> rows = rows_;
  const double factors[4][3] = {{0, 1.5, 1.5}, {1.5, 0, 1.5}, {1.5, 1.5, 0}, {1.2, 0.9, 0.9}};
  for (Row &r : rows) {
    const int third = r.psu % 3;
    for (int k = 0; k < 4; ++k) r.rw.push_back(r.w * factors[k][third]);
  }
  write("rwd", csv_of(rows));
  write("coefs", "JKCoefficient\n0.5\n0.25\n0.125\n0.75\n");
  struct Case {
    const char *program;
    std::vector<double> coef;
    double scale;
    double df;
  } cases[] = {
      {"proc orvantis data=rwd mean stderr sum std df; weight w; var y x; repweights rw1-rw4 / jkcoefs=0.6;",
       {0.6, 0.6, 0.6, 0.6}, 1, 4},
      {"proc orvantis data=rwd mean stderr sum std df; weight w; var y x; repweights rw1-rw4 / jkcoefs=coefs df=7;",
       {0.5, 0.25, 0.125, 0.75}, 1, 7},
      {"proc orvantis data=rwd varmethod=brr mean stderr sum std df; weight w; var y x; repweights rw1-rw4;", {}, 0.25, 4},
      {"proc orvantis data=rwd mean stderr sum std df; weight w; var y x; repweights rw1-rw4;",
       {0.75, 0.75, 0.75, 0.75}, 1, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.program);
    ProgramOutput out = run(std::string(c.program) + " run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    rep_ref::Replicates R = rep_ref::supplied(rows, c.coef, c.scale);
    R.df = c.df;
    expect_statistics(out, rows, R, "y", Y);
    expect_statistics(out, rows, R, "x", X);
  }
}

TEST_F(Replication, CoefficientDataSetsWithByVariablesGiveEachGroupItsOwn) {
  // The same four replicate weights in two BY groups; the coefficient data
  // set gives group 1 a coefficient per replicate and group 2 one for all.
  std::vector<Row> rows = rows_;
  const double factors[4][3] = {{0, 1.5, 1.5}, {1.5, 0, 1.5}, {1.5, 1.5, 0}, {1.2, 0.9, 0.9}};
  for (Row &r : rows)
    for (int k = 0; k < 4; ++k) r.rw.push_back(r.w * factors[k][r.psu % 3]);
  const std::string body = csv_of(rows);
  const std::string header = body.substr(0, body.find('\n') + 1), data = body.substr(body.find('\n') + 1);
  std::string csv = "grp," + header;
  for (const char *g : {"1", "2"}) {
    std::istringstream lines(data);
    for (std::string line; std::getline(lines, line);) csv += std::string(g) + "," + line + "\n";
  }
  write("byrw", csv);
  write("bycoef", "grp,JKCoefficient\n1,0.5\n1,0.25\n1,0.125\n1,0.75\n2,0.4\n");
  write("byrep", "grp,RepCoefs\n1,0.5\n1,0.25\n1,0.125\n1,0.75\n2,0.4\n");
  for (const char *option : {"jkcoefs=bycoef", "repcoefs=byrep"}) {
    SCOPED_TRACE(option);
    ProgramOutput out = run(std::string("proc orvantis data=byrw mean stderr sum std df; by grp; weight w; var y x; "
                                        "repweights rw1-rw4 / ") + option + "; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    const std::vector<double> coef[2] = {{0.5, 0.25, 0.125, 0.75}, {0.4, 0.4, 0.4, 0.4}};
    for (size_t g = 0; g < 2; ++g) {
      rep_ref::Replicates R = rep_ref::supplied(rows, coef[g], 1);
      const std::string what = "group " + std::to_string(g + 1);
      expect_close(out.value("Statistics", "y", "StdErr", "", g),
                   std::sqrt(rep_ref::variance(rows, R, rep_ref::mean_of(Y))), what + " y StdErr");
      expect_close(out.value("Statistics", "x", "StdDev", "", g),
                   std::sqrt(rep_ref::variance(rows, R, rep_ref::total_of(X))), what + " x StdDev");
    }
  }
  // A group that the data set does not name ends with an ERROR.
  write("bycoef1", "grp,JKCoefficient\n1,0.5\n");
  ProgramOutput out = run("proc orvantis data=byrw mean stderr; by grp; weight w; var y; "
                          "repweights rw1-rw4 / jkcoefs=bycoef1; run;");
  EXPECT_TRUE(out.has_message(836, 323)) << out.log;
}

TEST_F(Replication, WithoutAWeightStatementARowWeighsTheMeanOfItsReplicateWeights) {
  // The factors do not average to 1, so a row's mean replicate weight is not
  // its w (a column the step must not read).  Row 3's replicate weights are
  // all 0 and row 5 misses one: their weights are not positive or missing,
  // and both rows are left out as they would be with a WEIGHT statement.
  std::vector<Row> rows = rows_;
  const double factors[4][3] = {{0, 1.5, 1.4}, {1.6, 0, 1.5}, {1.5, 1.3, 0}, {1.2, 0.9, 1.1}};
  for (Row &r : rows)
    for (int k = 0; k < 4; ++k) r.rw.push_back(r.w * factors[k][r.psu % 3]);
  rows[3].rw.assign(4, 0.0);
  rows[5].rw[2] = NAN;
  write("mw", csv_of(rows));
  write("coefs", "JKCoefficient\n0.5\n0.25\n0.125\n0.75\n");
  std::vector<Row> kept;
  double weight_total = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i == 3 || i == 5) continue;
    Row r = rows[i];
    r.w = (r.rw[0] + r.rw[1] + r.rw[2] + r.rw[3]) / 4;
    weight_total += r.w;
    kept.push_back(r);
  }
  struct Case {
    const char *program;
    std::vector<double> coef;
    double scale, df;
  } cases[] = {
      {"proc orvantis data=mw mean stderr sum std df clm; class g; var y x g; repweights rw1-rw4 / jkcoefs=0.6;",
       {0.6, 0.6, 0.6, 0.6}, 1, 4},
      {"proc orvantis data=mw varmethod=brr mean stderr sum std df; var y x; repweights rw1-rw4;", {}, 0.25, 4},
      {"proc orvantis data=mw mean stderr sum std df geomean gmstderr; var y x; domain sex; ratio y / x;"
       " repweights rw1-rw4 / jkcoefs=coefs df=7;",
       {0.5, 0.25, 0.125, 0.75}, 1, 7},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.program);
    ProgramOutput out = run(std::string(c.program) + " run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    EXPECT_TRUE(out.has_message(836, 360)) << out.log;
    EXPECT_TRUE(out.has_message(625, 730)) << out.log;
    EXPECT_TRUE(out.has_message(625, 9101)) << out.log;
    const JsonValue *used = out.entry("Summary", "Number of Observations Used");
    const JsonValue *sum = out.entry("Summary", "Sum of Weights");
    ASSERT_TRUE(used && sum) << out.log;
    EXPECT_EQ(used->number, (double)kept.size());
    expect_close(sum->number, weight_total, "Sum of Weights");
    rep_ref::Replicates R = rep_ref::supplied(kept, c.coef, c.scale);
    R.df = c.df;
    expect_statistics(out, kept, R, "y", Y);
    expect_statistics(out, kept, R, "x", X);
    const std::string program = c.program;
    if (program.find("class g") != std::string::npos)
      for (const char *l : {"a", "b", "c"}) expect_statistics(out, kept, R, "g", level(l), l);
    if (program.find("domain") == std::string::npos) continue;
    for (const char *s : {"F", "M"}) {
      rep_ref::Pred D = [s](const Row &r) { return r.sex == s; };
      const std::string what = std::string("domain ") + s;
      expect_close(cell(out, "Domain", {{"sex", s}, {"VarName", "y"}}, "Mean"),
                   rep_ref::mean_of(Y, D)(kept, rep_ref::full_weights(kept)), what + " Mean");
      expect_close(cell(out, "Domain", {{"sex", s}, {"VarName", "y"}}, "StdErr"),
                   std::sqrt(rep_ref::variance(kept, R, rep_ref::mean_of(Y, D))), what + " StdErr");
    }
    expect_close(cell(out, "Ratio", {{"NumeratorName", "y"}}, "Ratio"),
                 rep_ref::ratio_of(Y, X)(kept, rep_ref::full_weights(kept)), "ratio");
    expect_close(cell(out, "Ratio", {{"NumeratorName", "y"}}, "StdErr"),
                 std::sqrt(rep_ref::variance(kept, R, rep_ref::ratio_of(Y, X))), "ratio StdErr");
    // The geometric means come from the observation store, which weighs its
    // rows by the same means.
    expect_close(cell(out, "GeometricMeans", {{"VarName", "y"}}, "GeoMean"),
                 rep_ref::geomean_of(Y)(kept, rep_ref::full_weights(kept)), "GeoMean");
    expect_close(cell(out, "GeometricMeans", {{"VarName", "y"}}, "GMStdErr"),
                 std::sqrt(rep_ref::variance(kept, R, rep_ref::geomean_of(Y))), "GMStdErr");
  }
}

TEST_F(Replication, ReplicateWeightsOverManyBlocksAndADomainLevelPerRow) {
  // Thousands of rows, read in several blocks, with a domain level for
  // every row: a block then touches more sums than it holds by itself (each
  // row is added straight to the group's), while the short last block keeps
  // its own; neither may change a number, nor may the threads.
  std::mt19937_64 gen(20261215);
  std::uniform_real_distribution<double> u(0, 1);
  const int n = 9000, reps = 25;
  std::vector<Row> rows((size_t)n);
  for (int i = 0; i < n; ++i) {
    Row &r = rows[(size_t)i];
    r.psu = i / 3 + 1;
    r.w = 1 + 9 * u(gen);
    r.y = 1e3 + 100 * u(gen);
    r.x = u(gen) < 0.02 ? NAN : 2 + u(gen);
    r.sex = "d" + std::to_string(i + 1);
    // No replicate leaves a level empty (an empty one would be left out).
    for (int k = 0; k < reps; ++k) r.rw.push_back(r.w * (r.psu % reps == k ? 0.5 : 1 + 0.5 / (reps - 1)));
  }
  std::string csv = csv_of(rows);
  write("many", csv);
  const std::string step = "proc orvantis data=many mean stderr sum std df; weight w; var y x; domain sex;"
                           " repweights rw1-rw25 / jkcoefs=0.96; run;";
  ProgramOutput out = run("options threads cpucount=1; " + step);
  ASSERT_EQ(out.return_code(), 0) << out.log;
  const rep_ref::Replicates R = [&] {
    rep_ref::Replicates r = rep_ref::supplied(rows, std::vector<double>((size_t)reps, 0.96));
    r.df = reps;
    return r;
  }();
  expect_statistics(out, rows, R, "y", Y);
  expect_statistics(out, rows, R, "x", X);
  for (int i : {0, 4095, 4096, 8999}) {
    const std::string level = "d" + std::to_string(i + 1);
    rep_ref::Pred D = [level](const Row &r) { return r.sex == level; };
    const double sd = std::sqrt(rep_ref::variance(rows, R, rep_ref::total_of(Y, D)));
    expect_close(cell(out, "Domain", {{"sex", level}, {"VarName", "y"}}, "StdDev"), sd, "domain " + level);
  }
  EXPECT_EQ(run("options threads cpucount=8; " + step).json_text, out.json_text);
}

TEST_F(Replication, ReplicatesWithoutANonzeroWeightAreLeftOut) {
  // rw4 (and rw5) are 0 for every observation: the jackknife's default
  // coefficients become (n-1)/n of the n replicates left.
  std::vector<Row> rows = rows_;
  const double factors[3][3] = {{0, 1.5, 1.5}, {1.5, 0, 1.5}, {1.5, 1.5, 0}};
  for (Row &r : rows) {
    for (int k = 0; k < 3; ++k) r.rw.push_back(r.w * factors[k][r.psu % 3]);
    r.rw.push_back(0);
    r.rw.push_back(0);
  }
  write("empty", csv_of(rows));
  struct Case {
    const char *vars;
    int note_group, note_number;
  } cases[] = {{"rw1-rw4", 626, 535}, {"rw1-rw5", 836, 534}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.vars);
    ProgramOutput out = run(std::string("proc orvantis data=empty mean stderr sum std df; weight w; var y x; repweights ") +
                            c.vars + "; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    EXPECT_TRUE(out.has_message(c.note_group, c.note_number)) << out.log;
    // The replicates counted are those used; the factoid names the data set
    // of the replicate weights.
    const JsonValue *reps = out.entry("VarianceEstimation", "Number of Replicates");
    ASSERT_NE(reps, nullptr);
    EXPECT_EQ(reps->number, 3);
    const JsonValue *data = out.entry("VarianceEstimation", "Replicate Weights");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(orv_test::trim(data->text), "empty");
    std::vector<Row> kept = rows;
    for (Row &r : kept) r.rw.resize(3);
    rep_ref::Replicates R = rep_ref::supplied(kept, {2.0 / 3, 2.0 / 3, 2.0 / 3});
    R.df = 3;
    expect_statistics(out, kept, R, "y", Y);
    expect_statistics(out, kept, R, "x", X);
  }
}

// Columns 1 to 4 of the Sylvester matrix of order 8 (orthogonal, balanced)
// as a HADAMARD= data set; their signs per replicate in signs.
std::string hadamard_csv(std::vector<std::vector<int>> &signs) {
  signs.clear();
  std::string h = "c1,c2,c3,c4\n";
  for (int r = 0; r < 8; ++r) {
    std::vector<int> s;
    for (int c = 1; c <= 4; ++c) s.push_back(std::popcount((unsigned)(r & c)) % 2 ? -1 : 1);
    signs.push_back(s);
    h += std::to_string(s[0]) + "," + std::to_string(s[1]) + "," + std::to_string(s[2]) + "," + std::to_string(s[3]) + "\n";
  }
  return h;
}

TEST_F(Replication, BalancedRepeatedReplicationWithFayAndAHadamardDataSet) {
  std::vector<Row> rows = paired_rows();
  write("p", csv_of(rows));
  std::vector<std::vector<int>> signs;
  write("had", hadamard_csv(signs));
  for (double rho : {0.0, 0.5, 0.3}) {
    SCOPED_TRACE(rho);
    std::string method = rho == 0 ? "brr(hadamard=had)" : "brr(hadamard=had fay=" + num(rho) + ")";
    ProgramOutput out = run("proc orvantis data=p varmethod=" + method +
                            " mean stderr sum std df clm; strata st; cluster psu; weight w; var y x; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    const rep_ref::Replicates R = rep_ref::brr(rows, signs, rho);
    expect_statistics(out, rows, R, "y", Y);
    expect_statistics(out, rows, R, "x", X);
  }
}

TEST_F(Replication, HadamardDataSetsAreUsedAsGiven) {
  // The matrix as textbooks print it (its first column all +1) gives
  // stratum 1 the same PSU in every replicate: a NOTE names the column, and
  // about the full sample that stratum keeps its share of the variance (the
  // total's is sum_h (t_h1 - t_h2)^2); about the replicates' mean it loses it.
  // Columns that are not orthogonal are used as they stand after a WARNING
  // naming the first such pair.
  std::vector<Row> rows = paired_rows();
  write("p", csv_of(rows));
  std::vector<std::vector<int>> normal, skew = {{1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}};
  std::string csv = "c1,c2,c3,c4\n";
  for (int r = 0; r < 8; ++r) {
    std::vector<int> s;
    for (int c = 0; c < 4; ++c) s.push_back(std::popcount((unsigned)(r & c)) % 2 ? -1 : 1);
    normal.push_back(s);
    csv += std::to_string(s[0]) + "," + std::to_string(s[1]) + "," + std::to_string(s[2]) + "," + std::to_string(s[3]) + "\n";
  }
  write("hnormal", csv);
  write("hskew", "c1,c2,c3,c4\n1,1,1,1\n1,1,1,1\n1,1,-1,-1\n1,-1,-1,1\n");
  std::map<int, std::vector<double>> t;
  for (auto &[h, psus] : rep_ref::psus_by_stratum(rows))
    for (int p : psus) {
      double sum = 0;
      for (const Row &r : rows)
        if (r.psu == p) sum += r.w * r.y;
      t[h].push_back(sum);
    }
  double paired = 0, without_first = 0;
  for (auto &[h, s] : t) {
    paired += (s[0] - s[1]) * (s[0] - s[1]);
    if (h != 1) without_first += (s[0] - s[1]) * (s[0] - s[1]);
  }
  const std::string design = " mean stderr sum std df; strata st; cluster psu; weight w; var y x; run;";
  for (const char *center : {"", " center=reps"}) {
    SCOPED_TRACE(center);
    const bool centered = *center != 0;
    ProgramOutput out = run(std::string("proc orvantis data=p varmethod=brr(hadamard=hnormal") + center + ")" + design);
    ASSERT_EQ(out.return_code(), 0) << out.log;
    EXPECT_TRUE(out.has_message(836, 2606)) << out.log;
    EXPECT_NE(out.log.find("The column 1 of the HADAMARD= data set"), std::string::npos) << out.log;
    EXPECT_FALSE(out.has_message(836, 2603)) << out.log;
    expect_statistics(out, rows, rep_ref::brr(rows, normal, 0), "y", Y, "", centered);
    expect_statistics(out, rows, rep_ref::brr(rows, normal, 0), "x", X, "", centered);
    expect_close(out.value("Statistics", "y", "StdDev"), std::sqrt(centered ? without_first : paired), "paired StdDev");
    const JsonValue *data = out.entry("VarianceEstimation", "Hadamard Data Set");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(orv_test::trim(data->text), "hnormal");
  }
  ProgramOutput out = run("proc orvantis data=p varmethod=brr(hadamard=hskew)" + design);
  ASSERT_EQ(out.return_code(), 4) << out.log;
  EXPECT_TRUE(out.has_message(836, 2603)) << out.log;
  EXPECT_NE(out.log.find("The columns 1 and 2 of the HADAMARD= data set"), std::string::npos) << out.log;
  expect_statistics(out, rows, rep_ref::brr(rows, skew, 0), "y", Y);
  expect_statistics(out, rows, rep_ref::brr(rows, skew, 0), "x", X);
}

TEST_F(Replication, BalancedRepeatedReplicationOfTotalsIsThePairedVarianceWhateverTheMatrix) {
  // With a balanced set the BRR variance of a total is sum_h (t_h1 - t_h2)^2,
  // and so is Fay's, for any Hadamard matrix the procedure builds: orders 8
  // and 12 for 4 strata, large orders whose rows are read by their first
  // entries only (2^17, Sylvester; 131112, Paley I), 236 (a stored matrix,
  // the smallest order above 233) for 233 strata, and 456 (twice the Paley
  // order 228) for 451 strata, since 452 has no construction.
  auto strata_of_two = [](int H) {
    std::vector<Row> rows;
    for (int h = 1; h <= H; ++h)
      for (int k = 0; k < 4; ++k) {
        Row r;
        r.st = h;
        r.psu = 2 * h - 1 + k / 2;
        r.w = 1 + 0.25 * ((h + k) % 5);
        r.y = 3 + 0.5 * ((h * 7 + k * 3) % 11);
        rows.push_back(r);
      }
    return rows;
  };
  const std::vector<Row> many = strata_of_two(233), more = strata_of_two(451);
  const std::vector<Row> paired = paired_rows();
  write("p", csv_of(paired));
  write("many", csv_of(many));
  write("more", csv_of(more));
  struct Case {
    const char *data, *method;
    const std::vector<Row> *rows;
    int replicates;
  };
  const Case cases[] = {{"p", "brr", &paired, 8},
                        {"p", "brr(fay)", &paired, 8},
                        {"p", "brr(reps=12 fay=0.25)", &paired, 12},
                        {"p", "brr(reps=131072)", &paired, 131072},
                        {"p", "brr(reps=131112 fay=0.5)", &paired, 131112},
                        {"many", "brr", &many, 236},
                        {"more", "brr", &more, 456}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.data) + " " + c.method);
    double v = 0;
    for (auto &[h, psus] : rep_ref::psus_by_stratum(*c.rows)) {
      double t[2] = {0, 0};
      for (const Row &r : *c.rows)
        if (r.st == h) t[r.psu == psus[0] ? 0 : 1] += r.w * r.y;
      v += (t[0] - t[1]) * (t[0] - t[1]);
    }
    ProgramOutput out = run(std::string("proc orvantis data=") + c.data + " varmethod=" + c.method +
                            " sum std; strata st; cluster psu; weight w; var y; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    expect_close(out.value("Statistics", "y", "StdDev"), std::sqrt(v), "StdDev");
    const JsonValue *reps = out.entry("VarianceEstimation", "Number of Replicates");
    ASSERT_NE(reps, nullptr);
    EXPECT_EQ(reps->number, c.replicates);
  }
}

TEST_F(Replication, DebugLinesCountTheRowsThatEveryReplicateWeighs) {
  // Stratum 1 holds PSUs 1 (3 rows) and 2 (2 rows), stratum 2 PSUs 3 (1 row)
  // and 4 (4 rows), in that reading order; one more row of PSU 1 has no
  // weight and is left out.  BRR's matrix is Sylvester's of order 4 (the
  // smallest multiple of 4 above 2 strata); its rows 0 .. 3 give the strata
  // the signs (+, +), (-, +), (+, -), (-, -), + selecting the first PSU:
  // 3 + 1, 2 + 1, 3 + 4 and 2 + 4 rows.  The jackknife deletes the PSUs in
  // reading order: 10 - 3, 10 - 2, 10 - 1 and 10 - 4 rows.  With Fay's
  // coefficient, the bootstrap and replicate weights every replicate weighs
  // all 10 rows.
  const int psu[] = {1, 1, 2, 1, 2, 3, 4, 4, 1, 4, 4};
  std::vector<Row> rows;
  for (int i = 0; i < 11; ++i) {
    Row r;
    r.psu = psu[i];
    r.st = psu[i] <= 2 ? 1 : 2;
    r.w = i == 3 ? NAN : 1 + 0.5 * (i % 3);
    r.y = 2 + i;
    r.x = 1 + 0.25 * i;
    r.sex = i % 2 ? "F" : "M";
    r.rw = {r.w * 0.5, r.w * 1.5};
    rows.push_back(r);
  }
  write("dbg", csv_of(rows));
  std::vector<Row> whole(rows);
  whole.erase(whole.begin() + 3);
  write("dbg_whole", csv_of(whole));
  // The same rows with the PSUs' labels swapped within each stratum, so that
  // the order of reading (2, 1, 4, 3) is not the order of the labels: the
  // jackknife deletes by label (2, 3, 4 and 1 rows), BRR still takes a
  // stratum's PSUs in the order met.
  std::vector<Row> swapped(rows);
  for (Row &r : swapped) r.psu = r.psu % 2 ? r.psu + 1 : r.psu - 1;
  write("dbg_swapped", csv_of(swapped));
  struct Case {
    std::string data, method, extra;
    std::vector<int> written;  // per replicate
    int full;                  // rows of the full sample's line (-1: none)
    int deleted;
  };
  const Case cases[] = {
      {"dbg", "brr", "strata st; cluster psu;", {4, 3, 7, 6}, -1, 1},
      {"dbg", "brr(fay=0.3)", "strata st; cluster psu;", {10, 10, 10, 10}, -1, 1},
      {"dbg", "jk", "strata st; cluster psu;", {7, 8, 9, 6}, -1, 1},
      {"dbg", "jk", "strata st; cluster psu; domain sex; ratio y / x;", {7, 8, 9, 6}, 10, 1},
      {"dbg", "taylor", "strata st; cluster psu; domain sex; ratio y / x;", {}, 10, 1},
      {"dbg", "bootstrap(reps=3 seed=5)", "strata st; cluster psu;", {10, 10, 10}, -1, 1},
      {"dbg", "jk", "repweights rw1-rw2 / jkcoefs=0.5;", {10, 10}, -1, 1},
      {"dbg_whole", "jk", "strata st; cluster psu;", {7, 8, 9, 6}, -1, 0},
      {"dbg_swapped", "jk", "strata st; cluster psu;", {8, 7, 6, 9}, -1, 1},
      {"dbg_swapped", "brr", "strata st; cluster psu;", {4, 3, 7, 6}, -1, 1},
      // Without strata and clusters every row is a PSU of its own.
      {"dbg_whole", "jk", "", std::vector<int>(10, 9), -1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.data + " " + c.method + " " + c.extra);
    ProgramOutput out = run("proc orvantis data=" + c.data + " varmethod=" + c.method +
                            " debugbrr mean; weight w; var y x; " + c.extra + " run;");
    ASSERT_LE(out.return_code(), 4) << out.log;
    std::vector<std::string> want;
    auto deleted = [&] {
      if (c.deleted > 0)
        want.push_back("There are " + std::to_string(c.deleted) +
                       " observations deleted due to missing values in weight, freq, strata, or cluster variables"
                       " in this utility file.");
    };
    if (c.full >= 0) {
      want.push_back("debug note:");
      want.push_back("There are " + std::to_string(c.full) + " observations written to the full sample utility file.");
      deleted();
    }
    for (size_t r = 0; r < c.written.size(); ++r) {
      want.push_back("------This is the " + std::to_string(r) + "  replication. ");
      want.push_back("-------");
      want.push_back("debug note:");
      want.push_back("There are " + std::to_string(c.written[r]) + " observations written to the " +
                     std::to_string(r) + "-th utility file.");
      deleted();
    }
    // The log's lines of these kinds, in order.
    std::vector<std::string> got;
    std::istringstream log(out.log);
    for (std::string line; std::getline(log, line);)
      if (line.rfind("------", 0) == 0 || line == "debug note:" || line.rfind("There are ", 0) == 0) got.push_back(line);
    EXPECT_EQ(got, want) << out.log;
  }
}

TEST_F(Replication, PostStratifiedReplicatesReproduceTheControls) {
  // Every replicate's weights are post-stratified to the controls of the
  // full sample: totals 40 (F) and 60 (M), or the same as percentages.
  for (const char *controls : {"posttotal=(40 60)", "postpct=(40 60)"}) {
    SCOPED_TRACE(controls);
    ProgramOutput out = run(std::string("proc orvantis data=d varmethod=jk mean stderr sum std df; strata st; cluster psu;"
                                        " weight w; var y x; poststrata sex / ") + controls + "; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    std::vector<Row> rows = rows_;
    rep_ref::Replicates R = rep_ref::jackknife(rows, true);
    double total = 0;
    for (const Row &r : rows) total += r.w;
    const bool pct = std::string(controls).find("pct") != std::string::npos;
    rep_ref::poststratify(rows, R, [](const Row &r) { return r.sex; },
                          {{"F", pct ? 0.4 * total : 40}, {"M", pct ? 0.6 * total : 60}});
    expect_statistics(out, rows, R, "y", Y);
    expect_statistics(out, rows, R, "x", X);
  }
}

// The data file of the step under way, moved away while the group's
// estimates are made (after the summary engine's pass) and back after.
std::string g_moved_file;
void move_data_file_away(int32_t phase) {
  if (phase == 2) std::filesystem::rename(g_moved_file, g_moved_file + ".away");
  if (phase == 3) std::filesystem::rename(g_moved_file + ".away", g_moved_file);
}

// The group pass of every method takes the columns it reads from those the
// summary engine's pass kept for it, without reading the data file again:
// the step gives the same output when the file is gone after the engine's
// pass.  Designs with each kind of column the pass reads, and a variable in
// two roles.  (Replicate weights beside a WEIGHT statement are not among
// them: the engine's pass does not read those weights, so the group pass
// reads the file.)
TEST_F(Replication, TheGroupPassReadsNoneButTheColumnsKeptForIt) {
  std::vector<Row> paired = paired_rows();
  for (size_t i = 0; i < paired.size(); ++i) {
    paired[i].sex = i % 3 ? "F" : "M";
    paired[i].g = i % 4 ? "a" : "b";
  }
  write("p", csv_of(paired));
  std::vector<Row> weighted = rows_;
  for (Row &r : weighted)
    for (int k = 0; k < 4; ++k) r.rw.push_back(r.w * (r.psu % 4 == k ? 0 : 1.25));
  write("rwd", csv_of(weighted));
  const char *programs[] = {
      "data=d varmethod=jk(center=sample) mean ratio; strata st; cluster psu; weight w; class g; var y x g;"
      " domain sex; ratio y / x;",
      "data=d varmethod=jk(center=sample) median; strata st; cluster psu; weight w; var y x;"
      " poststrata sex / posttotal=(40 60);",
      "data=d varmethod=jk(center=sample) mean; strata st; cluster psu; weight w; class g; var y g; domain sex st*sex;",
      "data=p varmethod=brr(center=sample) mean q1 ratio; strata st; cluster psu; weight w; class g; var y x g;"
      " domain sex; ratio y / x;",
      "data=p varmethod=brr(fay=0.3 center=sample) mean; strata st; cluster psu; weight w; var y x;"
      " poststrata sex / posttotal=(10 90);",
      "data=d varmethod=bootstrap(reps=25 seed=7 center=sample) mean median; strata st; cluster psu; weight w;"
      " class sex; var y sex; domain g;",
      "data=rwd mean median ratio; class g; var y x g; repweights rw1-rw4 / jkcoefs=0.6; domain sex; ratio y / x;",
      "data=rwd varmethod=brr(center=sample) mean; var y x; repweights rw1-rw4; poststrata sex / posttotal=(40 60);",
  };
  for (const char *body : programs) {
    const std::string program = std::string("proc orvantis ") + body + " run;";
    SCOPED_TRACE(program);
    const std::string data = std::string(body).substr(5, std::string(body).find(' ') - 5);
    const ProgramOutput read = run(program);
    ASSERT_EQ(read.return_code(), 0) << read.log;
    g_moved_file = dir_ + "/" + data + ".csv";
    process_by_group_phase_hook = move_data_file_away;
    const ProgramOutput kept = run(program);
    process_by_group_phase_hook = nullptr;
    ASSERT_TRUE(std::filesystem::exists(g_moved_file));
    EXPECT_EQ(kept.return_code(), 0) << kept.log;
    EXPECT_EQ(kept.listing, read.listing);
    EXPECT_EQ(kept.json_text, read.json_text);
  }
}

// The rows of a CSV file, the header first.
std::vector<std::vector<std::string>> read_csv(const std::string &path) {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::string cur;
    for (char c : line) {
      if (c == ',') {
        f.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    f.push_back(cur);
    out.push_back(f);
  }
  return out;
}

TEST_F(Replication, ReplicateWeightsAndCoefficientsAreWrittenOut) {
  ProgramOutput out = run(
      "proc orvantis data=d varmethod=jk(outweights=ow outjkcoefs=jc) mean; strata st; cluster psu; weight w; var y;"
      " run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  const rep_ref::Replicates R = rep_ref::jackknife(rows_, true);
  auto ow = read_csv(dir_ + "/ow.csv");
  ASSERT_EQ(ow.size(), rows_.size() + 1);
  ASSERT_EQ(ow[0].size(), 7 + R.w.size());
  EXPECT_EQ(ow[0][7], "RepWt_1");
  for (size_t i = 0; i < rows_.size(); ++i)
    for (size_t r = 0; r < R.w.size(); ++r)
      expect_close(std::strtod(ow[i + 1][7 + r].c_str(), nullptr), R.w[r][i],
                   "row " + std::to_string(i) + " RepWt_" + std::to_string(r + 1));
  auto jc = read_csv(dir_ + "/jc.csv");
  ASSERT_EQ(jc.size(), R.w.size() + 1);
  EXPECT_EQ(jc[0], (std::vector<std::string>{"Replicate", "DonorStratum", "JKCoefficient"}));
  const int donors[] = {1, 1, 1, 2, 2, 3, 3, 3, 3};
  for (size_t r = 0; r < R.w.size(); ++r) {
    EXPECT_EQ(jc[r + 1][0], std::to_string(r + 1));
    EXPECT_EQ(jc[r + 1][1], std::to_string(donors[r]));
    expect_close(std::strtod(jc[r + 1][2].c_str(), nullptr), R.mult[r], "JKCoefficient");
  }
  // An observation without a usable weight has no row.
  std::vector<Row> rows = rows_;
  rows[4].w = -1;
  write("neg", csv_of(rows));
  ProgramOutput out2 = run("proc orvantis data=neg varmethod=jk(outweights=ow2) mean; strata st; cluster psu; weight w;"
                           " var y; run;");
  ASSERT_LE(out2.return_code(), 4) << out2.log;
  EXPECT_EQ(read_csv(dir_ + "/ow2.csv").size(), rows_.size());
  // The kept rows in a utility file (MEMSIZE of 512 bytes, below what the
  // whole sample's values for the medians take as well): the same weights,
  // byte for byte, and the same replicate medians.
  const std::string step =
      "proc orvantis data=neg varmethod=jk(outweights=ow3) mean median; strata st; cluster psu; weight w; var y x; run;";
  ProgramOutput kept = run(step);
  ASSERT_LE(kept.return_code(), 4) << kept.log;
  const std::string in_memory = text_of(dir_ + "/ow3.csv");
  ProgramOutput spilled = run("options memsize=512; " + step);
  ASSERT_LE(spilled.return_code(), 4) << spilled.log;
  EXPECT_EQ(text_of(dir_ + "/ow3.csv"), in_memory);
  // The JSON too, but for the note that the whole sample's values for the
  // quantiles went to utility files.
  EXPECT_NE(spilled.json_text.find("{\"severity\":\"NOTE\",\"group\":164,\"number\":21,"), std::string::npos);
  EXPECT_EQ(without_spill_note(spilled.json_text), kept.json_text);
}

TEST_F(Replication, BootstrapWeightsWrittenOutGiveTheReportedSpread) {
  // Enough replicates to be drawn and summed in several batches: the
  // weights written for each replicate are those of the totals behind the
  // standard errors, and the median's replicates use them too.
  for (const char *threads : {"options threads cpucount=1;", "options threads cpucount=8;"}) {
    SCOPED_TRACE(threads);
    ProgramOutput out = run(std::string(threads) +
                            " proc orvantis data=d varmethod=bootstrap(reps=70 seed=31 outweights=bw) mean sum std;"
                            " strata st; cluster psu; weight w; var y x; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    auto bw = read_csv(dir_ + "/bw.csv");
    ASSERT_EQ(bw.size(), rows_.size() + 1);
    ASSERT_EQ(bw[0].size(), 7u + 70u);
    rep_ref::Replicates R;
    for (size_t r = 0; r < 70; ++r) {
      rep_ref::Weights w;
      for (size_t i = 0; i < rows_.size(); ++i) w.push_back(std::strtod(bw[i + 1][7 + r].c_str(), nullptr));
      R.w.push_back(w);
      R.mult.push_back(1.0);
    }
    R.scale = 1.0 / 70;
    const std::vector<std::pair<std::string, std::function<double(const Row &)>>> vars = {{"y", Y}, {"x", X}};
    for (const auto &[name, v] : vars) {
      expect_close(out.value("Statistics", name, "StdDev"), std::sqrt(rep_ref::variance(rows_, R, rep_ref::total_of(v))),
                   name + " StdDev", 1e-9);
      expect_close(out.value("Statistics", name, "StdErr"), std::sqrt(rep_ref::variance(rows_, R, rep_ref::mean_of(v))),
                   name + " StdErr", 1e-9);
    }
  }
}

TEST_F(Replication, TheHadamardTableHoldsTheSignsOfTheReplicates) {
  std::vector<Row> rows = paired_rows();
  write("p", csv_of(rows));
  ProgramOutput out = run(
      "proc orvantis data=p varmethod=brr(printh outweights=ow) mean; strata st; cluster psu; weight w; var y; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  auto tables = out.outputs("HadamardMatrix");
  ASSERT_EQ(tables.size(), 1u);
  const JsonValue *trows = tables[0]->member("rows");
  ASSERT_NE(trows, nullptr);
  // 4 strata need an order of at least 5: 8 replicates.
  ASSERT_EQ(trows->items.size(), 8u);
  std::vector<std::vector<int>> signs;
  for (const JsonValue &r : trows->items) {
    std::vector<int> s;
    for (const JsonValue &c : r.items) s.push_back((int)c.number);
    ASSERT_EQ(s.size(), 4u);
    signs.push_back(s);
  }
  // Balanced: the columns are orthogonal.
  for (int a = 0; a < 4; ++a)
    for (int b = a + 1; b < 4; ++b) {
      int dot = 0;
      for (auto &s : signs) dot += s[(size_t)a] * s[(size_t)b];
      EXPECT_EQ(dot, 0) << a << " " << b;
    }
  // The weights written out are those of the table's signs.
  const rep_ref::Replicates R = rep_ref::brr(rows, signs, 0);
  auto ow = read_csv(dir_ + "/ow.csv");
  ASSERT_EQ(ow.size(), rows.size() + 1);
  for (size_t i = 0; i < rows.size(); ++i)
    for (size_t r = 0; r < 8; ++r) expect_close(std::strtod(ow[i + 1][7 + r].c_str(), nullptr), R.w[r][i], "weight");
}

TEST_F(Replication, ByGroupsHaveTheirOwnReplicates) {
  // Two BY groups: the jackknife of each, and one replicate-weight data set
  // whose columns are the larger group's replicates.
  std::vector<Row> both = rows_;
  std::string csv = "grp," + csv_of(rows_).substr(0, csv_of(rows_).find('\n') + 1);
  std::vector<Row> second = paired_rows();
  for (const Row &r : rows_) csv += "1," + csv_of({r}).substr(csv_of({r}).find('\n') + 1);
  for (const Row &r : second) csv += "2," + csv_of({r}).substr(csv_of({r}).find('\n') + 1);
  write("by", csv);
  ProgramOutput out = run(
      "proc orvantis data=by varmethod=jk(outweights=ow) mean stderr; by grp; strata st; cluster psu; weight w; var y;"
      " run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  auto tables = out.outputs("Statistics");
  ASSERT_EQ(tables.size(), 2u);
  expect_close(out.value("Statistics", "y", "StdErr", "", 0),
               std::sqrt(rep_ref::variance(rows_, rep_ref::jackknife(rows_, true), rep_ref::mean_of(Y))), "group 1");
  expect_close(out.value("Statistics", "y", "StdErr", "", 1),
               std::sqrt(rep_ref::variance(second, rep_ref::jackknife(second, true), rep_ref::mean_of(Y))), "group 2");
  auto ow = read_csv(dir_ + "/ow.csv");
  ASSERT_EQ(ow.size(), rows_.size() + second.size() + 1);
  EXPECT_EQ(ow[0].size(), 8u + 9u);  // grp, the seven variables, RepWt_1 .. RepWt_9
  EXPECT_EQ(ow.back()[8 + 8], "0");  // the second group has 8 replicates
}

// The weighted distribution of y under the weights w.
qref::Dist distribution(const std::vector<Row> &rows, const rep_ref::Weights &w) {
  std::vector<qref::Obs> obs;
  for (size_t i = 0; i < rows.size(); ++i) {
    qref::Obs o;
    o.w = w[i];
    o.y = rows[i].y;
    obs.push_back(o);
  }
  return qref::Dist(obs);
}

// FULLER2 for the median: the replicate variance of the distribution
// function at the full sample's median, turned into a half-width h of the
// limits by inverting the full sample's distribution at F -/+ t s.
struct Fuller2 {
  double median, h, t;
  double lo = NAN, hi = NAN;  // the full sample's quantiles at F -/+ t s
};
Fuller2 fuller2_median(const std::vector<Row> &rows, const rep_ref::Replicates &R) {
  const qref::Dist full = distribution(rows, rep_ref::full_weights(rows));
  const double median = full.inverse(0.5);
  rep_ref::Stat F = [median](const std::vector<Row> &rs, const rep_ref::Weights &w) {
    return distribution(rs, w).cdf(median);
  };
  const double s = std::sqrt(rep_ref::variance(rows, R, F)), t = rep_ref::tq(0.975, R.df);
  const double F0 = full.cdf(median);
  const double lo = full.inverse(F0 - t * s), hi = full.inverse(F0 + t * s);
  return {median, (hi - lo) / 2, t, lo, hi};
}

TEST_F(Replication, QuantilesAndGeometricMeansOfTheReplicates) {
  // NAIVEQVAR and FULLER2 take their spread about the full sample's values
  // whatever CENTER= says; the geometric mean follows CENTER=.
  const rep_ref::Replicates R = rep_ref::jackknife(rows_, true);
  for (const char *center : {"", " center=reps", " center=sample"}) {
    SCOPED_TRACE(center);
    ProgramOutput out = run(std::string("proc orvantis data=d varmethod=jk(naiveqvar") + center +
                            ") median q1 geomean gmstderr; strata st; cluster psu; weight w; var y; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    // A replicate's quantile is the quantile of the rows with a positive
    // replicate weight; its variance the spread of the replicate quantiles
    // about the full sample's.
    for (double p : {0.5, 0.25}) {
      rep_ref::Stat q = [p](const std::vector<Row> &rows, const rep_ref::Weights &w) {
        return distribution(rows, w).inverse(p);
      };
      const double se = std::sqrt(rep_ref::variance(rows_, R, q));
      const JsonValue *t = out.outputs("Quantiles").at(0);
      bool found = false;
      for (const JsonValue &r : t->member("rows")->items) {
        const JsonValue *cols = t->member("columns");
        double pct = NAN, stderr_ = NAN;
        for (size_t c = 0; c < cols->items.size(); ++c) {
          const std::string &name = cols->items[c].member("name")->text;
          if (name == "Percentile") pct = r.items[c].number;
          if (name == "StdErr") stderr_ = r.items[c].number;
        }
        if (std::fabs(pct - 100 * p) > 1e-9) continue;
        found = true;
        expect_close(stderr_, se, "StdErr of the quantile " + num(p));
      }
      EXPECT_TRUE(found) << p;
    }
    // FULLER2: the replicate variance of the distribution function at the
    // median, turned into limits by inverting the full sample's distribution.
    ProgramOutput cdf = run(std::string("proc orvantis data=d varmethod=jk(fuller2") + center +
                            ") median; strata st; cluster psu; weight w; var y; run;");
    ASSERT_EQ(cdf.return_code(), 0) << cdf.log;
    {
      const Fuller2 f = fuller2_median(rows_, R);
      expect_close(cell(cdf, "Quantiles", {{"VarName", "y"}}, "StdErr"), f.h / f.t, "FULLER2 StdErr");
      expect_close(cell(cdf, "Quantiles", {{"VarName", "y"}}, "LowerCL"), f.median - f.h, "FULLER2 LowerCL");
    }
    const double gse = std::sqrt(rep_ref::variance(rows_, R, rep_ref::geomean_of(Y), std::string(center) == " center=reps"));
    expect_close(cell(out, "GeometricMeans", {{"VarName", "y"}}, "GMStdErr"), gse, "GMStdErr");
  }
}

TEST_F(Replication, SmoothedReplicateQuantilesDoNotDependOnTheOrderOfTiedRows) {
  // Three rows share the smallest value 5 with weights 2.5, 4.0 and 1.3 in
  // that data order.  The smoothing interval starts at the first weight of
  // the replicate's column sorted by value and then by weight (the smallest
  // of the three that the replicate keeps), whatever order the rows come in.
  std::vector<Row> rows = rows_;
  for (size_t i : {0u, 7u, 13u}) rows[i].y = 5;
  std::vector<Row> reversed(rows.rbegin(), rows.rend());
  const double p = 0.25;
  rep_ref::Stat smoothed = [p](const std::vector<Row> &rs, const rep_ref::Weights &w) {
    std::vector<std::pair<double, double>> kept;  // (value, weight)
    std::vector<qref::Obs> obs;
    for (size_t i = 0; i < rs.size(); ++i)
      if (w[i] > 0 && !std::isnan(rs[i].y)) {
        kept.push_back({rs[i].y, w[i]});
        qref::Obs o;
        o.w = w[i];
        o.y = rs[i].y;
        obs.push_back(o);
      }
    std::sort(kept.begin(), kept.end());
    const qref::Dist d(obs);
    const double q = d.inverse(p), F = d.cdf(q), s = 2 * std::sqrt(p * (1 - p) / (double)kept.size());
    const double lo = std::max(kept[0].second / d.W, F - s), hi = std::min(1.0, F + s);
    if (!(hi > lo)) return q;
    const double qlo = d.inverse(lo), qhi = d.inverse(hi);
    return qlo + (p - lo) * (qhi - qlo) / (hi - lo);
  };
  const rep_ref::Replicates R = rep_ref::jackknife(rows, true);
  const double se = std::sqrt(rep_ref::variance(rows, R, smoothed, true));
  for (const std::vector<Row> *data : {&rows, &reversed}) {
    write("ties", csv_of(*data));
    ProgramOutput out =
        run("proc orvantis data=ties varmethod=jk q1; strata st; cluster psu; weight w; var y; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    expect_close(cell(out, "Quantiles", {{"VarName", "y"}}, "StdErr"), se,
                 data == &rows ? "StdErr" : "StdErr, rows reversed");
  }
}

TEST_F(Replication, Fuller2LimitsInvertThePostStratifiedDistribution) {
  // With post-strata the median, its distribution function and the limits
  // all come from the post-stratified weights; the controls (10 and 90)
  // move the weights far from the design's.
  ProgramOutput out = run(
      "proc orvantis data=d varmethod=jk(fuller2) median; strata st; cluster psu; weight w; var y;"
      " poststrata sex / posttotal=(10 90); run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  std::vector<Row> rows = rows_;
  rep_ref::Replicates R = rep_ref::jackknife(rows, true);
  rep_ref::poststratify(rows, R, [](const Row &r) { return r.sex; }, {{"F", 10}, {"M", 90}});
  const Fuller2 f = fuller2_median(rows, R);
  expect_close(cell(out, "Quantiles", {{"VarName", "y"}}, "Estimate"), f.median, "median");
  expect_close(cell(out, "Quantiles", {{"VarName", "y"}}, "StdErr"), f.h / f.t, "StdErr");
  expect_close(cell(out, "Quantiles", {{"VarName", "y"}}, "LowerCL"), f.median - f.h, "LowerCL");
  expect_close(cell(out, "Quantiles", {{"VarName", "y"}}, "UpperCL"), f.median + f.h, "UpperCL");
}

TEST(ReplicationQuantiles, Fuller2LimitsOfAClusterSampleAreTheMedianPlusMinusHalfTheInvertedInterval) {
  // apiclus1, the jackknife of its 15 clusters: the replicate variance of
  // the distribution function at the full sample's median, inverted on the
  // full sample's distribution at F -/+ t s.  The inverted quantiles (550.81
  // and 715.57) are not symmetric about the median 651.75; the standard error
  // is half their distance over t, and the limits are the median plus and
  // minus that half distance, as for every replicate quantile.
  std::vector<Row> rows;
  const auto csv = read_csv(orv_test::data_path("apiclus1.csv"));
  ASSERT_GT(csv.size(), 1u);
  auto column = [&](const std::string &name) {
    for (size_t c = 0; c < csv[0].size(); ++c)
      if (csv[0][c] == "\"" + name + "\"") return c;
    ADD_FAILURE() << "no column " << name;
    return (size_t)0;
  };
  const size_t dnum = column("dnum"), pw = column("pw"), api00 = column("api00");
  for (size_t i = 1; i < csv.size(); ++i) {
    Row r;
    r.psu = std::stoi(csv[i][dnum]);
    r.w = std::stod(csv[i][pw]);
    r.y = std::stod(csv[i][api00]);
    rows.push_back(r);
  }
  ASSERT_EQ(rows.size(), 183u);
  const rep_ref::Replicates R = rep_ref::jackknife(rows, false);
  ASSERT_EQ(R.df, 14);
  const Fuller2 f = fuller2_median(rows, R);
  EXPECT_NEAR(f.median, 651.75, 1e-12);
  EXPECT_NEAR(f.lo, 550.81, 0.005);
  EXPECT_NEAR(f.hi, 715.57, 0.005);
  ProgramOutput out = orv_test::run_program_output(
      "proc orvantis data=apiclus1 varmethod=jk(fuller2) median; cluster dnum; weight pw; var api00; run;",
      orv_test::data_dir());
  ASSERT_EQ(out.return_code(), 0) << out.log;
  const std::vector<std::pair<std::string, std::string>> key = {{"VarName", "api00"}};
  EXPECT_NEAR(cell(out, "Quantiles", key, "Estimate"), f.median, 1e-9);
  EXPECT_NEAR(cell(out, "Quantiles", key, "StdErr"), f.h / f.t, 1e-9);
  EXPECT_NEAR(cell(out, "Quantiles", key, "LowerCL"), f.median - f.h, 1e-9);
  EXPECT_NEAR(cell(out, "Quantiles", key, "UpperCL"), f.median + f.h, 1e-9);
  EXPECT_NEAR(cell(out, "Quantiles", key, "LowerCL"), 569.37, 0.005);
  EXPECT_NEAR(cell(out, "Quantiles", key, "UpperCL"), 734.13, 0.005);
}

// A replicate's quantile of fraction p of y within the rows D, as the modes
// define it, in exact arithmetic: the weighted quantile of the rows with a
// positive weight (NAIVEQVAR), or that quantile smoothed (FULLER1, and
// FULLER3 with an interval twice as wide): with q the quantile, F its
// distribution function (the weight at or below q as it is) and s = sqrt(p
// (1 - p) / n) over the n rows, the line through the quantiles at lo =
// max(w_min / W, F - s) and hi = min(1, F + s), w_min the smallest weight
// among the rows of the smallest value (those shares the numbers they are).
enum class Smoothing { None, Single, Double };
double replicate_quantile_of(const std::vector<Row> &rows, const rep_ref::Weights &w, double p, Smoothing m,
                             const rep_ref::Pred &D) {
  using orv_test::exact::Q;
  std::vector<std::pair<double, double>> kept;  // (value, weight)
  std::vector<std::pair<Q, Q>> yw;
  for (size_t i = 0; i < rows.size(); ++i)
    if (D(rows[i]) && w[i] > 0 && !std::isnan(rows[i].y)) {
      kept.push_back({rows[i].y, w[i]});
      yw.push_back({Q(rows[i].y), Q(w[i])});
    }
  const orv_test::exact::WeightedDist d(yw);
  const Q q = d.inverse(Q(p) * d.W);
  if (m == Smoothing::None) return (double)q;
  std::sort(kept.begin(), kept.end());
  const double s = (m == Smoothing::Double ? 2 : 1) * std::sqrt(p * (1 - p) / (double)kept.size());
  const double F = (double)d.cdf(q), lo = std::max((double)(Q(kept[0].second) / d.W), F - s),
               hi = std::min(1.0, F + s);
  if (!(hi > lo)) return (double)q;
  const Q qlo = d.inverse(Q(lo) * d.W), qhi = d.inverse(Q(hi) * d.W);
  return (double)(qlo + (Q(p) - Q(lo)) * (qhi - qlo) / (Q(hi) - Q(lo)));
}

// The standard error of quantile p of y within D: the replicate quantiles'
// spread about the full sample's (NAIVEQVAR) or, smoothed, about their mean,
// or under FULLER2 the half width of the limits
// found by inverting the full sample's distribution at F -/+ t s, s the
// spread of the replicates' distribution functions at the full sample's
// quantile, divided by t (none when those limits leave [0, 1]).
double replicate_quantile_stderr(const std::vector<Row> &rows, const rep_ref::Replicates &R, double p,
                                 const std::string &mode, const rep_ref::Pred &D) {
  if (mode == "fuller2") {
    auto dist = [&D](const std::vector<Row> &rs, const rep_ref::Weights &w) {
      std::vector<qref::Obs> obs;
      for (size_t i = 0; i < rs.size(); ++i)
        if (D(rs[i])) {
          qref::Obs o;
          o.w = w[i];
          o.y = rs[i].y;
          obs.push_back(o);
        }
      return qref::Dist(obs);
    };
    const qref::Dist full = dist(rows, rep_ref::full_weights(rows));
    const double q = full.inverse(p), F0 = full.cdf(q);
    rep_ref::Stat F = [&](const std::vector<Row> &rs, const rep_ref::Weights &w) { return dist(rs, w).cdf(q); };
    const double s = std::sqrt(rep_ref::variance(rows, R, F)), t = rep_ref::tq(0.975, R.df);
    if (F0 - t * s < 0 || F0 + t * s > 1) return NAN;  // limits beyond the distribution
    return (full.inverse(F0 + t * s) - full.inverse(F0 - t * s)) / 2 / t;
  }
  const Smoothing m = mode == "naiveqvar" ? Smoothing::None : mode == "fuller1" ? Smoothing::Single : Smoothing::Double;
  rep_ref::Stat q = [&](const std::vector<Row> &rs, const rep_ref::Weights &w) {
    return replicate_quantile_of(rs, w, p, m, D);
  };
  return std::sqrt(rep_ref::variance(rows, R, q, m != Smoothing::None));
}

TEST_F(Replication, ReplicateQuantilesOfEveryMethodAndModeFromTheRows) {
  // The quartiles' standard errors of the whole sample and of a DOMAIN
  // level, each replicate's weights applied to the rows and the quantile
  // formed from them: the jackknife with strata and clusters, without strata
  // and without clusters (the jackknife's sums of units and strata), Fay's
  // BRR with a Hadamard data set, supplied replicate weights (a pass over
  // the rows each) and post-stratified jackknife replicates (the sums of
  // units and strata per post-stratum), with strata, without strata and
  // clusters, and on tied values.
  std::vector<Row> unclustered = rows_;
  for (size_t i = 0; i < unclustered.size(); ++i) unclustered[i].psu = (int)i + 1;
  write("u", csv_of(unclustered));
  // Whole values: runs of tied rows that the quantiles fall in.
  std::vector<Row> tied = rows_;
  for (Row &r : tied) r.y = std::round(r.y / 2);
  write("t", csv_of(tied));
  std::vector<Row> paired = paired_rows();
  for (size_t i = 0; i < paired.size(); ++i) paired[i].sex = i % 3 ? "F" : "M";
  write("p", csv_of(paired));
  std::vector<std::vector<int>> signs;
  write("had", hadamard_csv(signs));
  std::vector<Row> weighted = rows_;
  const double factors[5][3] = {{0, 1.5, 1.5}, {1.5, 0, 1.5}, {1.5, 1.5, 0}, {1.2, 0.9, 0.9}, {0.7, 1.1, 1.3}};
  for (Row &r : weighted)
    for (int k = 0; k < 5; ++k) r.rw.push_back(r.w * factors[k][r.psu % 3]);
  write("rwq", csv_of(weighted));
  std::vector<Row> post = rows_;
  rep_ref::Replicates post_R = rep_ref::jackknife(post, true);
  rep_ref::poststratify(post, post_R, [](const Row &r) { return r.sex; }, {{"F", 10}, {"M", 90}});
  std::vector<Row> post_u = unclustered;
  rep_ref::Replicates post_u_R = rep_ref::jackknife(post_u, false);
  rep_ref::poststratify(post_u, post_u_R, [](const Row &r) { return r.sex; }, {{"F", 10}, {"M", 90}});
  std::vector<Row> post_t = tied;
  rep_ref::Replicates post_t_R = rep_ref::jackknife(post_t, true);
  rep_ref::poststratify(post_t, post_t_R, [](const Row &r) { return r.sex; }, {{"F", 10}, {"M", 90}});
  // Tied values under Fay's BRR with post-strata.
  std::vector<Row> tied_brr = paired;
  for (Row &r : tied_brr) r.y = std::round(r.y);
  write("tp", csv_of(tied_brr));
  rep_ref::Replicates tied_brr_R = rep_ref::brr(tied_brr, signs, 0.3);
  rep_ref::poststratify(tied_brr, tied_brr_R, [](const Row &r) { return r.sex; }, {{"F", 10}, {"M", 90}});
  struct Case {
    std::string data, method, design;
    const std::vector<Row> *rows;
    rep_ref::Replicates R;
  };
  const std::vector<Case> cases = {
      {"d", "jk", "strata st; cluster psu; weight w;", &rows_, rep_ref::jackknife(rows_, true)},
      {"d", "jk", "cluster psu; weight w;", &rows_, rep_ref::jackknife(rows_, false)},
      {"t", "jk", "strata st; cluster psu; weight w;", &tied, rep_ref::jackknife(tied, true)},
      {"tp", "brr(hadamard=had fay=0.3", "strata st; cluster psu; weight w; poststrata sex / posttotal=(10 90);",
       &tied_brr, tied_brr_R},
      {"u", "jk", "strata st; weight w;", &unclustered, rep_ref::jackknife(unclustered, true)},
      {"p", "brr(hadamard=had fay=0.3", "strata st; cluster psu; weight w;", &paired, rep_ref::brr(paired, signs, 0.3)},
      {"rwq", "jk", "weight w; repweights rw1-rw5 / jkcoefs=0.8;", &weighted,
       rep_ref::supplied(weighted, {0.8, 0.8, 0.8, 0.8, 0.8})},
      {"d", "jk", "strata st; cluster psu; weight w; poststrata sex / posttotal=(10 90);", &post, post_R},
      {"u", "jk", "weight w; poststrata sex / posttotal=(10 90);", &post_u, post_u_R},
      {"t", "jk", "strata st; cluster psu; weight w; poststrata sex / posttotal=(10 90);", &post_t, post_t_R},
  };
  const std::pair<double, const char *> quartiles[] = {{0.25, "Q1"}, {0.5, "Median"}, {0.75, "Q3"}};
  for (const Case &c : cases) {
    rep_ref::Replicates R = c.R;
    if (c.data == "rwq") R.df = 5;
    for (const std::string mode : {"naiveqvar", "fuller1", "fuller2", "fuller3"}) {
      std::string method = c.method;
      method += method.back() == ')' ? "" : method.find('(') != std::string::npos ? " " + mode + ")" : "(" + mode + ")";
      const std::string program = "proc orvantis data=" + c.data + " varmethod=" + method + " quartiles; " + c.design +
                                  " var y; domain sex; run;";
      SCOPED_TRACE(program);
      ProgramOutput out = run("options memsize=536870912; " + program);
      ASSERT_EQ(out.return_code(), 0) << out.log;
      // The columns in utility files where they pass MEMSIZE (4 KB): the same.
      ProgramOutput spilled = run("options memsize=4096; " + program);
      ASSERT_EQ(spilled.return_code(), 0) << spilled.log;
      EXPECT_EQ(spilled.listing, out.listing);
      EXPECT_EQ(without_spill_note(spilled.json_text), out.json_text);
      for (const auto &[p, label] : quartiles) {
        const std::string what = mode + " " + label;
        expect_close(cell(out, "Quantiles", {{"VarName", "y"}, {"PercentileLabel", label}}, "StdErr"),
                     replicate_quantile_stderr(*c.rows, R, p, mode, rep_ref::all()), what);
        for (const char *s : {"F", "M"}) {
          rep_ref::Pred D = [s](const Row &r) { return r.sex == s; };
          expect_close(cell(out, "DomainQuantiles", {{"sex", s}, {"VarName", "y"}, {"PercentileLabel", label}}, "StdErr"),
                       replicate_quantile_stderr(*c.rows, R, p, mode, D), what + " in sex=" + s);
        }
      }
    }
  }
}

TEST_F(Replication, ReplicateQuantilesPastMemsizeGiveTheSameOutput) {
  // The replicates' quantiles from the sorted columns in utility files
  // (MEMSIZE of 4 KB) against the columns in memory: listing and JSON the
  // same to the byte, for every method, with and without clusters and
  // post-strata, within DOMAIN levels, on values with long runs of ties
  // and missing values, over several batches of replicates.
  std::vector<Row> rows;
  std::mt19937 gen(2026);
  int psu = 0;
  for (int h = 1; h <= 30; ++h)
    for (int k = 0; k < 2; ++k) {
      ++psu;
      const int n = 3 + (int)(gen() % 6);
      const double w = 1 + (double)(gen() % 400) / 100;
      for (int i = 0; i < n; ++i) {
        Row r;
        r.st = h;
        r.psu = psu;
        r.w = i == n - 1 && psu % 7 == 0 ? 0 : w;  // a few rows of weight 0
        const uint32_t u = gen();
        r.y = u % 23 == 0 ? NAN : (double)(u % 40) / 2;  // steps of 0.5: long runs of ties
        r.x = 100 + (double)(gen() % 100000) / 997;
        r.sex = gen() % 3 ? "F" : "M";
        r.g = std::string(1, (char)('a' + gen() % 3));
        for (int j = 0; j < 6; ++j) r.rw.push_back(w * (j == psu % 6 ? 0 : 1.2));
        rows.push_back(r);
      }
    }
  std::vector<Row> unclustered = rows;
  for (size_t i = 0; i < unclustered.size(); ++i) unclustered[i].psu = (int)i + 1;
  write("m", csv_of(rows));
  write("mu", csv_of(unclustered));
  const std::string ps = " poststrata sex / posttotal=(300 200);";
  const std::vector<std::string> steps = {
      "data=m varmethod=brr quantile=(0.25 0.5 0.9); strata st; cluster psu; weight w; var y x; domain g;",
      "data=m varmethod=brr(fay=0.3 fuller2) median; strata st; cluster psu; weight w; var y;" + ps,
      "data=m varmethod=brr(naiveqvar) mean q1 q3; strata st; cluster psu; weight w; var y x; domain g sex;",
      "data=m varmethod=jk quartiles; strata st; cluster psu; weight w; var y x; domain g;",
      "data=m varmethod=jk(fuller1) quantile=(0.1 0.5); cluster psu; weight w; var y;" + ps + " domain g;",
      "data=mu varmethod=jk(fuller2) quartiles; strata st; weight w; var y x; domain sex;",
      "data=mu varmethod=jk median; weight w; var y;" + ps,
      "data=m varmethod=bootstrap(reps=37 seed=5) quartiles; strata st; cluster psu; weight w; var y x; domain g;",
      "data=mu varmethod=bootstrap(reps=21 seed=8 center=reps) median q3; strata st; weight w; var y; domain g;",
      "data=m varmethod=bootstrap(reps=19 seed=2) median; strata st; cluster psu; weight w; var x;" + ps,
      "data=m varmethod=jk(naiveqvar) median q3; weight w; var y x; domain g; repweights rw1-rw6 / jkcoefs=0.8;",
  };
  for (const std::string &step : steps) expect_same_past_memsize("proc orvantis " + step + " run;");
}

TEST_F(Replication, UnitsWithoutClustersPastMemsizeGiveTheSameOutput) {
  // Without CLUSTER every row is a unit.  Past their share of MEMSIZE the
  // units' components go to a utility file: read in turn by the jackknife,
  // ordered by stratum for BRR and the bootstrap (the strata interleaved in
  // the data here, so that the file is sorted), whose draws are then made
  // again from the stream a stratum at a time, over batches of replicates
  // and windows of a stratum's units.  Listing and JSON are the same to the
  // byte at every MEMSIZE; rows whose analysis values are all missing have
  // no component (rows of weight 0 are no units).
  std::mt19937 gen(4242);
  std::vector<Row> rows;
  for (int i = 0; i < 420; ++i) {
    Row r;
    r.st = 1 + (int)(gen() % 6);
    r.psu = i + 1;
    r.w = i % 53 == 0 ? 0 : 1 + (double)(gen() % 500) / 100;
    const bool empty = i % 41 == 7;
    r.y = empty || gen() % 17 == 0 ? NAN : (double)(gen() % 10000) / 100;
    r.x = empty ? NAN : 1 + (double)(gen() % 900) / 100;
    r.g = empty ? "" : std::string(1, (char)('a' + gen() % 3));
    r.sex = gen() % 2 ? "F" : "M";
    for (int j = 0; j < 5; ++j) r.rw.push_back(r.w * (j == i % 5 ? 0 : 1.25));
    rows.push_back(r);
  }
  write("nu", csv_of(rows));
  std::vector<Row> by_sex = rows;
  std::stable_sort(by_sex.begin(), by_sex.end(), [](const Row &a, const Row &b) { return a.sex < b.sex; });
  write("nus", csv_of(by_sex));
  // BRR: 24 strata of two rows each, in the data out of stratum order, and
  // 32 replicates: column h of the Sylvester matrix of order 32 (the parity
  // of r AND h) for stratum h.
  std::vector<Row> paired;
  for (int i = 0; i < 48; ++i) {
    Row r = rows[(size_t)i + 1];
    r.st = 1 + (i * 7) % 24;
    r.psu = i + 1;
    if (i == 5) r.y = r.x = NAN, r.g = "";
    paired.push_back(r);
  }
  write("nb", csv_of(paired));
  std::vector<std::vector<int>> signs;
  std::string had;
  for (int h = 1; h <= 24; ++h) had += (h > 1 ? ",c" : "c") + std::to_string(h);
  for (int r = 0; r < 32; ++r) {
    std::vector<int> s;
    for (int h = 1; h <= 24; ++h) s.push_back(std::popcount((unsigned)(r & h)) % 2 ? -1 : 1);
    signs.push_back(s);
    had += "\n";
    for (int h = 0; h < 24; ++h) had += (h ? "," : "") + std::to_string(s[(size_t)h]);
  }
  write("had", had + "\n");
  const std::string stats = " mean sum ratio; weight w; class g; var y x g; ratio y / x; domain sex;";
  const std::vector<std::string> steps = {
      "data=nb varmethod=brr(hadamard=had center=sample)" + stats + " strata st;",
      "data=nb varmethod=brr(hadamard=had fay=0.3 center=sample)" + stats + " strata st;",
      "data=nu varmethod=jk(center=sample)" + stats + " strata st;",
      "data=nu varmethod=jk(center=reps)" + stats,
      "data=nu varmethod=bootstrap(reps=37 seed=11 center=sample)" + stats + " strata st;",
      "data=nu varmethod=bootstrap(reps=23 seed=12 center=reps)" + stats,
      "data=nus varmethod=bootstrap(reps=9 seed=13 center=sample) mean; strata st; weight w; var y x; by sex;",
      "data=nu varmethod=jk(center=sample) mean; repweights rw1-rw5 / jkcoefs=0.8; weight w; var y x; domain sex;",
      "data=nb varmethod=brr(hadamard=had center=sample) median mean; strata st; weight w; var y;",
      "data=nu varmethod=jk(center=sample) quartiles; strata st; weight w; var y x; domain sex;",
      "data=nu varmethod=bootstrap(reps=15 seed=14 center=sample) median; strata st; weight w; var y; domain sex;",
  };
  for (const std::string &step : steps) expect_same_past_memsize("proc orvantis " + step + " run;", {"4096", "49152"});
  // The spilled runs against replicates formed the long way.
  ProgramOutput jk = run("options memsize=4096; proc orvantis data=nu varmethod=jk(center=sample) mean stderr sum std"
                         " df ratio; strata st; weight w; var y x; ratio y / x; run;");
  ASSERT_EQ(jk.return_code(), 0) << jk.log;
  std::vector<Row> units;
  std::copy_if(rows.begin(), rows.end(), std::back_inserter(units), [](const Row &r) { return r.w > 0; });
  const rep_ref::Replicates J = rep_ref::jackknife(units, true);
  expect_statistics(jk, units, J, "y", Y);
  expect_statistics(jk, units, J, "x", X);
  expect_close(cell(jk, "Ratio", {{"NumeratorName", "y"}}, "StdErr"),
               std::sqrt(rep_ref::variance(units, J, rep_ref::ratio_of(Y, X))), "jackknife ratio StdErr");
  ProgramOutput brr = run("options memsize=4096; proc orvantis data=nb varmethod=brr(hadamard=had fay=0.3"
                          " center=sample) mean stderr sum std df; strata st; weight w; var y x; run;");
  ASSERT_EQ(brr.return_code(), 0) << brr.log;
  const rep_ref::Replicates B = rep_ref::brr(paired, signs, 0.3);
  expect_statistics(brr, paired, B, "y", Y);
  expect_statistics(brr, paired, B, "x", X);
  // The bootstrap's replicate weights written out (every unit's draws kept):
  // the same file (MEMSIZE set again: the runs before set it small).
  const std::string boot = "proc orvantis data=nu varmethod=bootstrap(reps=12 seed=15 center=sample outweights=bw)"
                           " mean; strata st; weight w; var y; run;";
  ProgramOutput in_memory = run("options memsize=536870912; " + boot);
  ASSERT_EQ(in_memory.return_code(), 0) << in_memory.log;
  const std::string weights = text_of(dir_ + "/bw.csv");
  ProgramOutput spilled = run("options memsize=4096; " + boot);
  ASSERT_EQ(spilled.return_code(), 0) << spilled.log;
  EXPECT_EQ(text_of(dir_ + "/bw.csv"), weights);
  EXPECT_EQ(spilled.listing, in_memory.listing);
}

TEST_F(Replication, UnitsOfManyDomainLevelsPastMemsizeGiveTheSameOutput) {
  // 16 strata of two PSUs and a DOMAIN variable of 60 levels, each PSU
  // holding a few of them: every unit's components for every level would
  // pass the share of MEMSIZE that they may take at once, so a unit keeps
  // only the components its rows touch, and past that share too its sums go
  // to a utility file (while the rows are read: early at 4096 bytes, midway
  // at 49152).  Listing and JSON are the same to the byte at every MEMSIZE,
  // for the rows in PSU order and shuffled (each PSU's rows scattered, its
  // units met out of their order).
  std::mt19937 gen(3939);
  std::vector<Row> rows;
  for (int psu = 1; psu <= 32; ++psu) {
    const int n = 4 + (int)(gen() % 5);
    const double w = 1 + (double)(gen() % 300) / 100;
    for (int i = 0; i < n; ++i) {
      Row r;
      r.st = (psu + 1) / 2;
      r.psu = psu;
      r.w = w;
      r.y = 10 + (double)(gen() % 5000) / 100;
      r.x = gen() % 13 == 0 ? NAN : 1 + (double)(gen() % 700) / 100;
      r.g = std::string(1, (char)('a' + gen() % 3));
      const int lev = 1 + (int)(gen() % 60);
      r.sex = std::string("L") + (lev < 10 ? "0" : "") + std::to_string(lev);
      rows.push_back(r);
    }
  }
  std::vector<Row> shuffled = rows;
  std::shuffle(shuffled.begin(), shuffled.end(), gen);
  write("dl", csv_of(rows));
  write("dls", csv_of(shuffled));
  // 8 strata of 4 PSUs: a stratum's sums add more than two units, in rank
  // order whatever the order met.
  std::vector<Row> fours = shuffled;
  for (Row &r : fours) r.st = (r.psu + 3) / 4;
  write("dl4", csv_of(fours));
  const std::string stats = " mean sum ratio; strata st; cluster psu; weight w; class g; var y x g; ratio y / x;";
  // BRR's and the bootstrap's replicates from the units' file come a batch
  // at a time: its totals and the bootstrap's counts of draws (per unit of
  // the largest stratum) stay within the batch's room, or one replicate's
  // when that passes it.
  orv_rep::streamed_batch_excess = INT64_MIN;
  for (const char *data : {"dl", "dls"}) {
    const std::string on = std::string("data=") + data;
    const std::vector<std::string> steps = {
        on + " varmethod=jk" + stats + " domain sex;",
        on + " varmethod=jk(center=reps)" + stats + " domain sex st;",
        on + " varmethod=bootstrap(reps=23 seed=9)" + stats + " domain sex;",
        on + " varmethod=bootstrap(reps=17 seed=4 center=reps)" + stats + " domain sex;",
        on + " varmethod=brr" + stats + " domain sex;",
        on + " varmethod=brr(fay=0.3 center=reps)" + stats + " domain sex;",
        on + " varmethod=jk mean median; cluster psu; weight w; var y; domain sex;"
             " poststrata g / posttotal=(120 100 90);",
    };
    for (const std::string &step : steps)
      expect_same_past_memsize("proc orvantis " + step + " run;", {"4096", "49152", "524288"});
  }
  for (const char *method : {"jk", "bootstrap(reps=29 seed=21)", "bootstrap(reps=13 seed=22 center=reps)"})
    expect_same_past_memsize(std::string("proc orvantis data=dl4 varmethod=") + method + stats + " domain sex; run;",
                             {"4096", "49152", "524288"});
  EXPECT_GT(orv_rep::streamed_batch_excess, INT64_MIN);
  EXPECT_LE(orv_rep::streamed_batch_excess, 0);
  // The level means past MEMSIZE against replicates formed the long way:
  // the stratified jackknife about the full sample and about the
  // replicates' mean, and BRR with Fay's coefficient on the columns of the
  // Sylvester matrix of order 32 (the parity of r AND h for stratum h).
  std::string had;
  std::vector<std::vector<int>> signs;
  for (int h = 1; h <= 16; ++h) had += (h > 1 ? ",c" : "c") + std::to_string(h);
  for (int r = 0; r < 32; ++r) {
    std::vector<int> sg;
    for (int h = 1; h <= 16; ++h) sg.push_back(std::popcount((unsigned)(r & h)) % 2 ? -1 : 1);
    had += "\n";
    for (int h = 0; h < 16; ++h) had += (h ? "," : "") + std::to_string(sg[(size_t)h]);
    signs.push_back(sg);
  }
  write("hadl", had + "\n");
  // Levels in two PSUs or more: no replicate leaves them empty.
  std::map<std::string, std::set<int>> psus_of;
  for (const Row &r : rows) psus_of[r.sex].insert(r.psu);
  std::vector<std::string> checked;
  for (const auto &[lev, psus] : psus_of)
    if (psus.size() >= 2 && checked.size() < 12) checked.push_back(lev);
  ASSERT_GE(checked.size(), 10u);
  struct Method {
    const char *option;
    rep_ref::Replicates R;
    bool centered;
  };
  const std::vector<Method> methods = {{"jk", rep_ref::jackknife(shuffled, true), false},
                                       {"jk(center=reps)", rep_ref::jackknife(shuffled, true), true},
                                       {"brr(hadamard=hadl fay=0.3)", rep_ref::brr(shuffled, signs, 0.3), false}};
  for (const Method &m : methods) {
    SCOPED_TRACE(m.option);
    ProgramOutput out = run(std::string("options memsize=4096; proc orvantis data=dls varmethod=") + m.option +
                            " mean stderr sum std df; strata st; cluster psu; weight w; var y; domain sex; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    for (const std::string &lev : checked) {
      const rep_ref::Pred D = [lev](const Row &r) { return r.sex == lev; };
      const std::vector<std::pair<std::string, std::string>> key = {{"sex", lev}, {"VarName", "y"}};
      expect_close(cell(out, "Domain", key, "Mean"), rep_ref::mean_of(Y, D)(shuffled, rep_ref::full_weights(shuffled)),
                   lev + " Mean");
      expect_close(cell(out, "Domain", key, "StdErr"),
                   std::sqrt(rep_ref::variance(shuffled, m.R, rep_ref::mean_of(Y, D), m.centered)), lev + " StdErr");
      expect_close(cell(out, "Domain", key, "StdDev"),
                   std::sqrt(rep_ref::variance(shuffled, m.R, rep_ref::total_of(Y, D), m.centered)), lev + " StdDev");
    }
  }
  // Many strata and many levels: 60 strata of two PSUs (and 30 of four),
  // 240 DOMAIN levels, each PSU touching a few.  The strata's sums for every
  // level pass their share of MEMSIZE and are kept only where a stratum's
  // units touch them (the jackknife's sums of the strata before and after
  // each one and what its sums lost to rounding with them): with the units'
  // sums still dense (the jackknife at 25165824), sparse (1048576) or in a
  // utility file (4096, 65536).  The same to the byte as at the default MEMSIZE,
  // for rows in PSU order and shuffled.
  std::vector<Row> wide;
  for (int psu = 1; psu <= 120; ++psu) {
    const int n = 3 + (int)(gen() % 4);
    const double w = 1 + (double)(gen() % 400) / 100;
    for (int i = 0; i < n; ++i) {
      Row r;
      r.st = (psu + 1) / 2;
      r.psu = psu;
      r.w = w;
      r.y = 5 + (double)(gen() % 9000) / 100;
      r.x = gen() % 11 == 0 ? NAN : 1 + (double)(gen() % 900) / 100;
      r.g = std::string(1, (char)('a' + gen() % 3));
      const int lev = 1 + (int)(gen() % 240);
      r.sex = std::string("L") + (lev < 100 ? "0" : "") + (lev < 10 ? "0" : "") + std::to_string(lev);
      wide.push_back(r);
    }
  }
  std::vector<Row> wide_shuffled = wide;
  std::shuffle(wide_shuffled.begin(), wide_shuffled.end(), gen);
  std::vector<Row> wide_fours = wide_shuffled;
  for (Row &r : wide_fours) r.st = (r.psu + 3) / 4;
  write("wd", csv_of(wide));
  write("wds", csv_of(wide_shuffled));
  write("wd4", csv_of(wide_fours));
  for (const char *data : {"wd", "wds"})
    for (const char *method : {"jk", "jk(center=reps)", "bootstrap(reps=19 seed=5)", "bootstrap(reps=11 seed=6 center=reps)",
                               "brr", "brr(fay=0.3)", "brr(fay=0.45 center=reps)"})
      expect_same_past_memsize(std::string("proc orvantis data=") + data + " varmethod=" + method + stats +
                                   " domain sex; run;",
                               {"4096", "65536", "1048576", "25165824"});
  for (const char *method : {"jk", "jk(center=reps)", "bootstrap(reps=15 seed=8)"})
    expect_same_past_memsize(std::string("proc orvantis data=wd4 varmethod=") + method + stats + " domain sex; run;",
                             {"4096", "65536", "1048576", "25165824"});
  // Without CLUSTER every row is a unit, and the strata's sums past their
  // share are formed from the units' after the pass, for rows in stratum
  // order and out of it (the units' sums then read through the strata's
  // lists, or from their file in unit order; the jackknife's walk over the
  // strata starts again from the nearest of its marks).  BRR: 100 strata of
  // two rows, a stratum's rows 100 rows apart.
  std::vector<Row> pairs(wide_shuffled.begin(), wide_shuffled.begin() + 200);
  for (size_t i = 0; i < pairs.size(); ++i) pairs[i].st = 1 + (int)(i % 100);
  write("wdp", csv_of(pairs));
  const std::string rows_as_units = " mean sum ratio; strata st; weight w; class g; var y x g; ratio y / x; domain sex;";
  for (const char *data : {"wd", "wds"})
    for (const char *method : {"jk", "jk(center=reps)", "bootstrap(reps=13 seed=7)"})
      expect_same_past_memsize(std::string("proc orvantis data=") + data + " varmethod=" + method + rows_as_units + " run;",
                               {"4096", "65536", "1048576", "25165824"});
  for (const char *method : {"brr", "brr(fay=0.3 center=reps)"})
    expect_same_past_memsize(std::string("proc orvantis data=wdp varmethod=") + method + rows_as_units + " run;",
                             {"4096", "65536", "1048576"});
  // A row that holds all but a sliver of its stratum's weight: the
  // jackknife's replicate that deletes it forms the rest of the stratum
  // again with what the stratum's sums lost to rounding.
  std::vector<Row> heavy = wide_shuffled;
  heavy[3].w = 1e10;
  write("wdh", csv_of(heavy));
  expect_same_past_memsize("proc orvantis data=wdh varmethod=jk" + rows_as_units + " run;", {"4096", "1048576"});
}

TEST_F(Replication, CovariancesAndDifferencesOfDomainMeans) {
  const rep_ref::Replicates R = rep_ref::jackknife(rows_, true);
  auto D = [](const char *s) { return rep_ref::Pred([s](const Row &r) { return r.sex == s; }); };
  for (const char *center : {"", "(center=reps)"}) {
    SCOPED_TRACE(center);
    const bool centered = std::string(center) == "(center=reps)";
    ProgramOutput out = run(std::string("proc orvantis data=d varmethod=jk") + center +
                            " mean; strata st; cluster psu; weight w; var y; domain sex / cov diffmeans; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    // The covariance of two level means: the replicates' cross products about
    // the full sample's means (or about the replicates' means).
    auto cov = [&](const char *a, const char *b) {
      std::vector<double> ta, tb;
      for (const auto &w : R.w) {
        ta.push_back(rep_ref::mean_of(Y, D(a))(rows_, w));
        tb.push_back(rep_ref::mean_of(Y, D(b))(rows_, w));
      }
      double ma = rep_ref::mean_of(Y, D(a))(rows_, rep_ref::full_weights(rows_));
      double mb = rep_ref::mean_of(Y, D(b))(rows_, rep_ref::full_weights(rows_));
      if (centered) {
        ma = mb = 0;
        for (size_t r = 0; r < ta.size(); ++r) ma += ta[r] / ta.size(), mb += tb[r] / tb.size();
      }
      double c = 0;
      for (size_t r = 0; r < ta.size(); ++r) c += R.mult[r] * (ta[r] - ma) * (tb[r] - mb);
      return c;
    };
    const char *levels[] = {"F", "M"};
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < 2; ++k)
        expect_close(cell(out, "DomainMeanCov", {{"Levels", "Cov" + std::to_string(j + 1)}}, "Cov" + std::to_string(k + 1)),
                     cov(levels[j], levels[k]), std::string("cov ") + levels[j] + levels[k]);
    const double diff = rep_ref::mean_of(Y, D("F"))(rows_, rep_ref::full_weights(rows_)) -
                        rep_ref::mean_of(Y, D("M"))(rows_, rep_ref::full_weights(rows_));
    const double se = std::sqrt(cov("F", "F") + cov("M", "M") - 2 * cov("F", "M"));
    expect_close(cell(out, "DomainDiffs", {{"sex", "F"}, {"_sex", "M"}}, "DiffEst"), diff, "DiffEst");
    expect_close(cell(out, "DomainDiffs", {{"sex", "F"}, {"_sex", "M"}}, "StdErr"), se, "StdErr of the difference");
  }
}

TEST(ReplicationDomains, JackknifeCovariancesKeepTheirCoefficientsWhenALevelIsEmptyInSomeReplicates) {
  // apiclus1, the jackknife of its 15 clusters without strata, DOMAIN cname:
  // 8 of the 15 replicates leave some county without a school, and the cross
  // products are summed over the other 7 with the replicates' coefficients
  // 14/15 and nothing more.  Los Angeles and San Diego lie in clusters of
  // their own, so the covariance of their means is 0 and each diagonal is the
  // variance of the level's mean in the Domain table.  Values from exact
  // rational arithmetic over the rows.
  ProgramOutput out = orv_test::run_program_output(
      "proc orvantis data=apiclus1 varmethod=jk mean stderr; cluster dnum; weight pw; var api00;"
      " domain cname / cov diffmeans; run;",
      orv_test::data_dir());
  ASSERT_EQ(out.return_code(), 0) << out.log;
  const std::vector<std::pair<std::string, std::string>> pair = {{"cname", "Los Angeles"}, {"_cname", "San Diego"}};
  expect_close(cell(out, "DomainDiffs", pair, "DiffEst"), -12.16969696969697, "DiffEst");
  expect_close(cell(out, "DomainDiffs", pair, "StdErr"), 87.3816124102507, "StdErr of the difference");
  // Los Angeles is the 4th county, San Diego the 9th.
  expect_close(cell(out, "DomainMeanCov", {{"Levels", "Cov4"}}, "Cov4"), 7613.3327407407405, "variance, Los Angeles");
  expect_close(cell(out, "DomainMeanCov", {{"Levels", "Cov9"}}, "Cov9"), 22.213446674537582, "variance, San Diego");
  expect_close(cell(out, "DomainMeanCov", {{"Levels", "Cov9"}}, "Cov4"), 0.0, "covariance");
  expect_close(cell(out, "Domain", {{"cname", "Los Angeles"}}, "StdErr"), 87.25441387540656, "StdErr, Los Angeles");
  expect_close(cell(out, "Domain", {{"cname", "San Diego"}}, "StdErr"), 4.713114328608801, "StdErr, San Diego");
  // Fresno's schools lie in one cluster: every replicate that keeps them
  // leaves their mean where it is, to the last bit or not.
  EXPECT_EQ(cell(out, "Domain", {{"cname", "Fresno"}}, "StdErr"), 0.0);
  EXPECT_EQ(cell(out, "DomainDiffs", {{"cname", "Alameda"}, {"_cname", "Fresno"}}, "StdErr"), 0.0);
}

TEST_F(Replication, ACategoryAbsentFromADomainLevelHasAProportionOfZeroWithoutSpread) {
  // Every row of category c is of sex M: within F the proportion of c is 0
  // in the full sample and in every replicate, so its variance is 0, as under
  // Taylor; within M it spreads like any other proportion.
  std::vector<Row> rows = rows_;
  for (Row &r : rows)
    if (r.g == "c") r.sex = "M";
  write("absent", csv_of(rows));
  const rep_ref::Replicates R = rep_ref::jackknife(rows, true);
  for (const char *method : {"jk", "jk(center=reps)", "taylor"}) {
    SCOPED_TRACE(method);
    ProgramOutput out = run(std::string("proc orvantis data=absent varmethod=") + method +
                            " mean stderr var sum std; strata st; cluster psu; weight w; class g; var g; domain sex; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    for (const char *column : {"Mean", "StdErr", "Var", "Sum", "StdDev"})
      expect_close(cell(out, "Domain", {{"sex", "F"}, {"VarLevel", "c"}}, column), 0.0, std::string("F c ") + column);
    if (std::string(method) == "taylor") continue;
    rep_ref::Pred M = [](const Row &r) { return r.sex == "M"; };
    const bool centered = std::string(method) == "jk(center=reps)";
    expect_close(cell(out, "Domain", {{"sex", "M"}, {"VarLevel", "c"}}, "StdErr"),
                 std::sqrt(rep_ref::variance(rows, R, rep_ref::mean_of(level("c"), M), centered)), "M c StdErr");
  }
}

TEST_F(Replication, ADomainInsideOnePsuHasNoSpreadInItsMean) {
  // Ten PSUs of one row each; the domain is the single row of PSU 4.  The
  // replicate that drops PSU 4 leaves the domain empty; every other
  // replicate weighs it by 10/9, so its mean and its total are the same in
  // all of them: about their mean the variances are exactly 0, however
  // far the totals lie from the full sample's.
  std::string csv = "psu,w,y,dom\n";
  for (int i = 1; i <= 10; ++i)
    csv += std::to_string(i) + "," + num(2.5 + 0.25 * i) + "," + num(i == 4 ? 98765.4321 : 100.0 + 7.5 * i) + "," +
           (i == 4 ? "a" : "b") + "\n";
  write("one", csv);
  // About the full sample's estimates the mean keeps no spread; the total
  // does (10/9 of it in every replicate), as do the bootstrap's.
  for (const char *method : {"jk(center=reps)", "jk", "bootstrap(reps=40 seed=3)"}) {
    SCOPED_TRACE(method);
    ProgramOutput out = run(std::string("proc orvantis data=one varmethod=") + method +
                            " mean stderr sum std t; cluster psu; weight w; var y; domain dom; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    EXPECT_EQ(cell(out, "Domain", {{"dom", "a"}}, "StdErr"), 0.0);
    if (std::string(method) == "jk(center=reps)") EXPECT_EQ(cell(out, "Domain", {{"dom", "a"}}, "StdDev"), 0.0);
  }
}

TEST_F(Replication, OneExtremeWeightKeepsTheJackknifeReplicateThatDropsIt) {
  // Nine weights of 1 to 5 and one of 1e300 (1e308), ten units.  The
  // replicate that drops the extreme unit is the mean of the other nine,
  // 286/25 = 11.44 against the full sample's 12; every other replicate's
  // mean is 12 to the last bit.  So the variance of the mean is
  // 9/10 x 0.56^2 (units in one stratum), or with two strata of five, the
  // extreme unit in the second, (4/5) (31/55)^2: the other units of its
  // stratum weigh 5/4, (172 + 5/4 114) / (15 + 5/4 10) - 12 = -31/55.  The
  // total's variance overflows and is missing, and the WARNING says so of
  // it alone; its standard deviation, formed at a power of 2, is that of
  // exact arithmetic (it was missing with the variance).
  using orv_test::exact::Q;
  const double w[] = {1, 2, 3, 4, 5, 1, 2, 3, 4};
  const double y[] = {10, 12, 9, 14, 11, 13, 8, 15, 10, 12};
  // The jackknife's standard deviation of the total of the rows (w, y),
  // one unit each, in strata of `per` units: per unit dropped, the others
  // of its stratum weigh n/(n-1); coefficient (n-1)/n.
  auto total_sd = [](const std::vector<double> &wt, const std::vector<double> &yv, size_t per) {
    Q T = 0, v = 0;
    for (size_t i = 0; i < wt.size(); ++i) T += Q(wt[i]) * Q(yv[i]);
    for (size_t j = 0; j < wt.size(); ++j) {
      const size_t h = j / per;
      const Q n = (long)per;
      Q r = 0;
      for (size_t i = 0; i < wt.size(); ++i)
        if (i / per != h)
          r += Q(wt[i]) * Q(yv[i]);
        else if (i != j)
          r += n / (n - 1) * Q(wt[i]) * Q(yv[i]);
      v += (n - 1) / n * (r - T) * (r - T);
    }
    return orv_test::exact::root(v);
  };
  for (const char *big : {"1e300", "1e308"}) {
    SCOPED_TRACE(big);
    const double scale = std::string(big) == "1e308" ? 0.01 : 1;  // w y stays finite
    std::string csv = "st,psu,w,y\n";
    for (int i = 0; i < 10; ++i)
      csv += std::to_string(i < 5 ? 1 : 2) + "," + std::to_string(i + 1) + "," + (i < 9 ? num(w[i]) : big) + "," +
             num(scale * y[i]) + "\n";
    write("extreme", csv);
    std::vector<double> wt(w, w + 9), yv;
    wt.push_back(std::stod(big));
    for (double v : y) yv.push_back(scale * v);
    struct Case {
      const char *design;
      double var;
      size_t per;  // units a stratum
    } cases[] = {{"cluster psu;", 0.9 * 0.56 * 0.56, 10},
                 {"", 0.9 * 0.56 * 0.56, 10},
                 {"strata st; cluster psu;", 0.8 * (31.0 / 55) * (31.0 / 55), 5}};
    for (const Case &c : cases) {
      SCOPED_TRACE(c.design);
      ProgramOutput out = run(std::string("proc orvantis data=extreme varmethod=jk mean stderr sum std var varsum; ") +
                              c.design + " weight w; var y; run;");
      ASSERT_EQ(out.return_code(), 4) << out.log;
      expect_close(out.value("Statistics", "y", "Mean"), 12 * scale, "Mean");
      expect_close(out.value("Statistics", "y", "StdErr"), scale * std::sqrt(c.var), "StdErr");
      EXPECT_TRUE(std::isnan(out.value("Statistics", "y", "VarSum")));
      expect_close(out.value("Statistics", "y", "StdDev"), total_sd(wt, yv, c.per), "StdDev", 1e-12);
      EXPECT_TRUE(out.has_message(625, 3090)) << out.log;
      EXPECT_NE(out.log.find("missing: the variance of the total.\n"), std::string::npos) << out.log;
    }
  }
  // Supplied replicate weights whose total's variance overflows: missing,
  // with the same WARNING; the standard deviation that of exact arithmetic,
  // the coefficient times the sum of the squared deviations of the
  // replicates' totals (the jackknife's default (R - 1)/R, BRR's 1/R).
  std::string csv = "w,y,rw1,rw2,rw3\n";
  std::vector<std::vector<double>> rows;
  for (int i = 0; i < 9; ++i) rows.push_back({w[i], y[i] / 100, w[i], 1.2 * w[i], 0.8 * w[i]});
  rows.push_back({1e307, 0.12, 1e307, 5e306, 1.1e307});
  for (const auto &r : rows) csv += num(r[0]) + "," + num(r[1]) + "," + num(r[2]) + "," + num(r[3]) + "," + num(r[4]) + "\n";
  write("extremerw", csv);
  for (const auto &[method, coefficient] : {std::pair<const char *, Q>{"", Q(2, 3)}, {"varmethod=brr ", Q(1, 3)}}) {
    SCOPED_TRACE(method);
    ProgramOutput out = run(std::string("proc orvantis data=extremerw ") + method +
                            "mean stderr sum std varsum; weight w; var y; repweights rw1-rw3; run;");
    ASSERT_EQ(out.return_code(), 4) << out.log;
    Q T = 0, v = 0;
    for (const auto &r : rows) T += Q(r[0]) * Q(r[1]);
    for (int k = 2; k <= 4; ++k) {
      Q Tr = 0;
      for (const auto &r : rows) Tr += Q(r[(size_t)k]) * Q(r[1]);
      v += coefficient * (Tr - T) * (Tr - T);
    }
    EXPECT_TRUE(std::isnan(out.value("Statistics", "y", "VarSum")));
    expect_close(out.value("Statistics", "y", "StdDev"), orv_test::exact::root(v), "StdDev", 1e-12);
    EXPECT_FALSE(std::isnan(out.value("Statistics", "y", "StdErr")));
    EXPECT_NE(out.log.find("missing: the variance of the total.\n"), std::string::npos) << out.log;
  }
}

TEST_F(Replication, ALargeCommonOffsetDoesNotMoveTheStandardErrors) {
  std::vector<Row> shifted = rows_;
  for (Row &r : shifted) r.y += 1e9;
  write("s", csv_of(shifted));
  ProgramOutput a = run("proc orvantis data=d varmethod=jk mean stderr; strata st; cluster psu; weight w; var y; run;");
  ProgramOutput b = run("proc orvantis data=s varmethod=jk mean stderr; strata st; cluster psu; weight w; var y; run;");
  ASSERT_EQ(a.return_code(), 0) << a.log;
  ASSERT_EQ(b.return_code(), 0) << b.log;
  expect_close(b.value("Statistics", "y", "StdErr"), a.value("Statistics", "y", "StdErr"), "StdErr", 1e-8);
}

TEST_F(Replication, BootstrapIsReproducibleAndSpreadsLikeTheDesign) {
  // The rescaling bootstrap with m_h = n_h - 1: the expected variance of a
  // total is sum_h n_h/(n_h-1) sum_i (t_hi - tbar_h)^2.
  std::map<int, std::map<int, double>> t;
  for (const Row &r : rows_)
    if (!std::isnan(r.y)) t[r.st][r.psu] += r.w * r.y;
  double v = 0;
  for (auto &[h, us] : t) {
    const double n = (double)us.size();
    double m = 0;
    for (auto &[p, s] : us) m += s / n;
    for (auto &[p, s] : us) v += n / (n - 1) * (s - m) * (s - m);
  }
  const std::string step =
      "proc orvantis data=d varmethod=bootstrap(reps=4000 seed=4711) sum std; strata st; cluster psu; weight w;"
      " var y; run;";
  ProgramOutput a = run(step);
  ASSERT_EQ(a.return_code(), 0) << a.log;
  const double sd = a.value("Statistics", "y", "StdDev");
  EXPECT_NEAR(sd * sd, v, 0.1 * v);
  // The same seed gives the same replicates, whatever the threads.
  ProgramOutput b = run("options threads cpucount=4; %let _testthread=1; " + step);
  ASSERT_EQ(b.return_code(), 0) << b.log;
  EXPECT_EQ(b.value("Statistics", "y", "StdDev"), sd);
  ProgramOutput c = run(
      "proc orvantis data=d varmethod=bootstrap(reps=4000 seed=4712) sum std; strata st; cluster psu; weight w;"
      " var y; run;");
  EXPECT_NE(c.value("Statistics", "y", "StdDev"), sd);
  const JsonValue *seed = a.entry("VarianceEstimation", "Random Number Seed");
  ASSERT_NE(seed, nullptr);
  EXPECT_EQ(seed->number, 4711);
}

TEST_F(Replication, BootstrapSampleSizesAndSamplingRates) {
  // With m_h PSUs drawn in stratum h and the sampling rate f, the rescaled
  // replicates give a total the expected variance
  // sum_h (1 - f) n_h/(n_h-1) sum_i (t_hi - tbar_h)^2 whatever m_h.
  std::map<int, std::map<int, double>> t;
  for (const Row &r : rows_)
    if (!std::isnan(r.y)) t[r.st][r.psu] += r.w * r.y;
  double v = 0;
  for (auto &[h, us] : t) {
    const double n = (double)us.size();
    double m = 0;
    for (auto &[p, s] : us) m += s / n;
    for (auto &[p, s] : us) v += n / (n - 1) * (s - m) * (s - m);
  }
  write("sizes", "st,_NSIZE_\n1,2\n2,1\n3,2\n");
  struct Case {
    const char *options;
    double f;
  } cases[] = {{"mh=1", 0}, {"mh=(2 1 2)", 0}, {"mh=sizes", 0}, {"", 0.3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options);
    ProgramOutput out = run(std::string("proc orvantis data=d varmethod=bootstrap(reps=6000 seed=99 ") + c.options +
                            ")" + (c.f > 0 ? " rate=" + num(c.f) : std::string()) +
                            " sum std; strata st; cluster psu; weight w; var y; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    const double sd = out.value("Statistics", "y", "StdDev");
    EXPECT_NEAR(sd * sd, (1 - c.f) * v, 0.1 * (1 - c.f) * v);
  }
  // A sample size as large as the PSUs of its stratum.
  ProgramOutput bad = run(
      "proc orvantis data=d varmethod=bootstrap(mh=2) sum; strata st; cluster psu; weight w; var y; run;");
  EXPECT_EQ(bad.return_code(), 1008);
  EXPECT_TRUE(bad.has_message(836, 704)) << bad.log;
}

TEST_F(Replication, AdjustedDegreesOfFreedomCountTheStrataWithData) {
  std::vector<Row> rows = paired_rows();
  for (Row &r : rows)
    if (r.st == 4) r.x = NAN;
  write("p", csv_of(rows));
  ProgramOutput out = run(
      "proc orvantis data=p varmethod=brr(dfadj) mean df; strata st; cluster psu; weight w; var y x; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  EXPECT_EQ(out.value("Statistics", "y", "DF"), 4);
  EXPECT_EQ(out.value("Statistics", "x", "DF"), 3);
  // The jackknife and the bootstrap take the full sample's: the PSUs with
  // data less the strata with data (9 - 3 for y; x has none in stratum 2,
  // whose 2 PSUs drop out: 7 - 2), without DOMAIN or RATIO statements too.
  std::vector<Row> gap = rows_;
  for (Row &r : gap)
    if (r.st == 2) r.x = NAN;
  write("gap", csv_of(gap));
  struct Case {
    const char *method;
    double y, x;
  } cases[] = {{"jk(dfadj)", 6, 5}, {"bootstrap(dfadj reps=20 seed=5)", 6, 5}, {"jk", 6, 6}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.method);
    ProgramOutput o = run(std::string("proc orvantis data=gap varmethod=") + c.method +
                          " mean df; strata st; cluster psu; weight w; var y x; run;");
    ASSERT_EQ(o.return_code(), 0) << o.log;
    EXPECT_EQ(o.value("Statistics", "y", "DF"), c.y);
    EXPECT_EQ(o.value("Statistics", "x", "DF"), c.x);
  }
}

TEST_F(Replication, AReplicateWeightMissingOrNegativeInALaterBlockEndsTheStep) {
  // Blocks of 64 rows: the weights of a block after the first are checked
  // where they are summed, for the rows that count; a missing one of a row
  // without a weight counts for nothing.
  qum::set_chunk_shape({64, 256});
  std::vector<Row> rows;
  for (int i = 0; i < 1000; ++i) {
    Row r;
    r.psu = i + 1;
    r.w = 1 + (i % 7);
    r.y = 10 + (i % 13);
    r.x = 1;
    r.rw = {r.w, 2 * r.w, 0.5 * r.w, r.w, r.w};
    rows.push_back(r);
  }
  struct Case {
    int row, replicate;
    double value;
    bool weighted;
    int rc, number;
  } cases[] = {
      {700, 1, NAN, true, 1008, 554},
      {701, 4, -2, true, 1008, 555},
      {964, 0, NAN, true, 1008, 554},
      {700, 1, NAN, false, 0, 0},
      {702, 3, -2, false, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.row) + " " + std::to_string(c.value));
    std::vector<Row> bad = rows;
    bad[(size_t)c.row].rw[(size_t)c.replicate] = c.value;
    if (!c.weighted) bad[(size_t)c.row].w = NAN;
    write("late", csv_of(bad));
    ProgramOutput out = run("proc orvantis data=late mean; weight w; var y; repweights rw1-rw5; run;");
    EXPECT_EQ(out.return_code(), c.rc) << out.log;
    if (c.number) {
      EXPECT_TRUE(out.has_message(836, c.number)) << out.log;
      EXPECT_TRUE(out.outputs("Statistics").empty());
    } else {
      EXPECT_FALSE(out.outputs("Statistics").empty());
    }
  }
  qum::set_chunk_shape({});
}

TEST_F(Replication, BadInputEndsTheStepWithAClearMessage) {
  std::vector<Row> paired = paired_rows();
  write("p", csv_of(paired));
  for (Row &r : paired)
    if (r.psu == 8) r.st = 5;
  write("lone", csv_of(paired));
  std::vector<Row> rw = rows_;
  for (Row &r : rw) r.rw = {r.w, 2 * r.w, r.w};
  rw[3].rw[1] = NAN;
  write("rwmiss", csv_of(rw));
  rw[3].rw[1] = -1;
  write("rwneg", csv_of(rw));
  write("had2", "c1,c2,c3,c4\n1,1,1,1\n1,-1,1,-1\n1,1,-1,-1\n1,-1,-1,1\n1,1,1,0.5\n");
  write("hadnarrow", "c1,c2\n1,1\n1,-1\n1,1\n1,-1\n");
  write("threecoef", "JKCoefficient\n0.5\n0.5\n");
  write("twice", "st,_NSIZE_\n1,2\n2,1\n3,2\n1,.\n");
  write("chars", "st,psu,w,y,rw1,rw2\n1,1,1,2,a,b\n1,2,1,3,c,d\n");
  struct Case {
    const char *program;
    int rc;
    int group, number;
  } cases[] = {
      // BRR needs exactly two PSUs in every stratum.
      {"proc orvantis data=d varmethod=brr; strata st; cluster psu; weight w; var y;", 1008, 836, 2380},
      // A stratum of one PSU under the jackknife.
      {"proc orvantis data=lone varmethod=jk; strata st; cluster psu; weight w; var y;", 1008, 836, 110},
      {"proc orvantis data=lone varmethod=bootstrap; strata st; cluster psu; weight w; var y;", 1008, 836, 111},
      {"proc orvantis data=lone varmethod=brr; strata st; cluster psu; weight w; var y;", 1008, 836, 2380},
      // More replicates than can be formed, the value named as given.
      {"proc orvantis data=p varmethod=brr(reps=2000000); strata st; cluster psu; weight w; var y;", 3000, 836, 2264},
      {"proc orvantis data=p varmethod=brr(reps=2147483648); strata st; cluster psu; weight w; var y;", 3000, 836, 2264},
      {"proc orvantis data=d varmethod=bootstrap(reps=2147483647); strata st; cluster psu; weight w; var y;", 3000, 836,
       2264},
      // A Fay coefficient whose deviations would be rounding alone.
      {"proc orvantis data=p varmethod=brr(fay=0.99999999999999); strata st; cluster psu; weight w; var y;", 3000, 836,
       2263},
      // Bootstrap sample sizes: one per stratum, whole numbers of at least 1,
      // each stratum once in a data set.
      {"proc orvantis data=d varmethod=bootstrap(mh=(1 1 1 1 1 1 1 1 1)); strata st; cluster psu; weight w; var y;",
       3000, 836, 2257},
      {"proc orvantis data=d varmethod=bootstrap(mh=(1 1.5 1)); strata st; cluster psu; weight w; var y;", 1008, 836,
       5356},
      {"proc orvantis data=d varmethod=bootstrap(mh=(1 -1 1)); strata st; cluster psu; weight w; var y;", 1008, 836,
       2256},
      {"proc orvantis data=d varmethod=bootstrap(mh=twice); strata st; cluster psu; weight w; var y;", 1008, 836, 5362},
      // HADAMARD= data sets that are not Hadamard matrices or too small.
      {"proc orvantis data=p varmethod=brr(hadamard=had2 reps=5); strata st; cluster psu; weight w; var y;", 1008, 836, 2360},
      {"proc orvantis data=p varmethod=brr(hadamard=hadnarrow); strata st; cluster psu; weight w; var y;", 3000, 836, 2331},
      // Replicate weights that are missing, negative, or not numeric.
      {"proc orvantis data=rwmiss; weight w; var y; repweights rw1-rw3;", 1008, 836, 554},
      {"proc orvantis data=rwneg; weight w; var y; repweights rw1-rw3;", 1008, 836, 555},
      {"proc orvantis data=chars; weight w; var y; repweights rw1-rw2;", 3000, 836, 2060},
      // A coefficient data set with too few rows.
      {"proc orvantis data=rwmiss; weight w; var y; repweights rw1-rw3 / jkcoefs=threecoef;", 3000, 836, 301},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.program);
    ProgramOutput out = run(std::string(c.program) + " run;");
    EXPECT_EQ(out.return_code(), c.rc) << out.log;
    EXPECT_TRUE(out.has_message(c.group, c.number)) << out.log;
    EXPECT_TRUE(out.outputs("Statistics").empty());
    if (std::string(c.program).find("reps=2147483648") != std::string::npos)
      EXPECT_NE(out.log.find("REPS=2147483648 asks"), std::string::npos) << out.log;
    if (c.number == 5362) EXPECT_NE(out.log.find("for the stratum st=1;"), std::string::npos) << out.log;
  }
}

TEST_F(Replication, AnOutputDataSetThatCannotBeWrittenEndsTheStep) {
  ProgramOutput out = run(
      "proc orvantis data=d varmethod=jk(outweights='/nonexistent-dir/out') mean; strata st; cluster psu; weight w;"
      " var y; run;");
  EXPECT_GE(out.return_code(), 1012) << out.log;
  EXPECT_TRUE(out.has_message(212, 21)) << out.log;
}

// A replicate's kept row skips its searches (none_reached) only where the
// side of every target still searched for says the row reaches none of
// them: running sums up to 200 units in the last place below each target
// and a few above it, with and without low parts, summed to twice the
// precision; and it does skip them well below the targets.
TEST(ReplicateSearch, ARowSkipsTheSearchesOnlyWhereEveryTargetLiesAboveIt) {
  namespace qd = orv_rep::quantile_files_detail;
  // Weights 3, 1e-17 (lost by plain addition) and 5.
  RunningSum W;
  for (double x : {3.0, 1e-17, 5.0}) W = plus(W, x);
  qd::Stats st;
  st.n = 3;
  st.total = W;
  st.first = {1.0, plus(RunningSum{}, 1e-3)};
  st.last = 9;
  qd::LaneSearch ls;
  ls.add_quantile(0.25, st, 0, true);
  ls.add_quantile(0.5, st, 1, true);
  ls.add_quantile(0.3, st, 2, false);
  ASSERT_EQ(ls.searching, 3);
  int skipped = 0, tried = 0;
  for (const qd::Search &at : ls.qs)
    for (int k = -200; k <= 6; ++k)
      for (double lo : {0.0, 1e-17, -1e-17, 0x1p-60}) {
        RunningSum c;
        c.hi = at.T.approx;
        for (int i = 0; i < std::abs(k); ++i) c.hi = std::nextafter(c.hi, k < 0 ? 0.0 : 100.0);
        c.lo = lo;
        ++tried;
        if (!ls.none_reached(c)) continue;
        ++skipped;
        for (const qd::Search &q : ls.qs) EXPECT_EQ(orv_quant::side(q.T, c), 1) << k << " " << lo;
      }
  // Sums a few units below the least target skip; those at it do not.
  EXPECT_GT(skipped, 0);
  EXPECT_LT(skipped, tried);
  EXPECT_TRUE(ls.none_reached(RunningSum{1.0, 0, 0}));
  EXPECT_FALSE(ls.none_reached(RunningSum{2.0, 0, 0}));
  EXPECT_FALSE(ls.none_reached(RunningSum{std::nan(""), 0, 0}));  // cannot tell
  // The least target searched for follows the searches: the first two
  // rows reach 2 (the first quartile and 0.3's share), the median remains.
  EXPECT_EQ(ls.next_target(), 2.0);
  ls.feed(1.0, RunningSum{1.5, 0, 0});
  ls.feed(2.0, RunningSum{3.0, 0, 0});
  EXPECT_EQ(ls.searching, 1);
  EXPECT_EQ(ls.next_target(), 4.0);
  EXPECT_TRUE(ls.none_reached(RunningSum{3.5, 0, 0}));
  ls.end();
  EXPECT_EQ(ls.next_target(), orv_rep::kNone);
}

}  // namespace

namespace {

// The running sums of the covariance of two DOMAIN level means against
// exact rationals, about 0 and about the levels' own means (the replicates
// that hold a level, some of them without the other): deviations that share
// an offset 1e6 times their spread, a first one far from the rest, and
// deviations whose scale moves (2^-300 among ordinary ones: the sums follow
// their Acc's power of 2).
TEST(ReplicationSums, LevelCovarianceSumsAgreeWithExactArithmetic) {
  using orv_test::exact::Q;
  struct Case {
    const char *name;
    std::vector<double> a, b;  // NaN: the replicate does not hold the level
  };
  std::vector<Case> cases;
  {
    Case c{"offset 1e6 times the spread", {}, {}};
    for (int r = 0; r < 40; ++r) {
      c.a.push_back(1e6 + (r * 7 % 11) * 0.25);
      c.b.push_back(r % 9 == 4 ? NAN : -3e6 + (r * 5 % 13) * 0.5);
    }
    cases.push_back(c);
  }
  {
    Case c{"a first deviation far from the rest", {1e8}, {-2e8}};
    for (int r = 1; r < 30; ++r) c.a.push_back(1 + r * 1e-3), c.b.push_back(r % 7 == 3 ? NAN : 2 - r * 2e-3);
    cases.push_back(c);
  }
  {
    Case c{"a scale that moves", {}, {}};
    for (int r = 0; r < 24; ++r) {
      c.a.push_back(r < 12 ? std::ldexp(1 + r * 0.125, -300) : 3 + r);
      c.b.push_back(r % 5 == 2 ? NAN : 5 - r * 0.25);
    }
    cases.push_back(c);
  }
  for (const Case &c : cases)
    for (bool centred : {false, true}) {
      orv_rep::Acc A(centred), B(centred);
      orv_rep::Group::CovSums s;
      int32_t ka = 0, kb = 0;
      const double x = 0.75;
      for (size_t r = 0; r < c.a.size(); ++r) {
        A.add(x, c.a[r]);
        if (!std::isnan(c.b[r])) B.add(x, c.b[r]);
        if (A.k != ka) s.rescale(0, A.k - ka), ka = A.k;
        if (B.k != kb) s.rescale(1, B.k - kb), kb = B.k;
        if (!std::isnan(c.b[r])) s.add(x, A.scaled(c.a[r]), B.scaled(c.b[r]), centred);
      }
      // Exact: about each level's mean over the replicates that hold it.
      Q ma = 0, mb = 0, sum = 0;
      int na = 0, nb = 0;
      for (size_t r = 0; r < c.a.size(); ++r) {
        ma += Q(c.a[r]), ++na;
        if (!std::isnan(c.b[r])) mb += Q(c.b[r]), ++nb;
      }
      ma /= na;
      mb /= nb;
      for (size_t r = 0; r < c.a.size(); ++r)
        if (!std::isnan(c.b[r]))
          sum += Q(x) * (centred ? (Q(c.a[r]) - ma) * (Q(c.b[r]) - mb) : Q(c.a[r]) * Q(c.b[r]));
      const double got = std::ldexp(s.about(centred, centred ? A.mu : 0, centred ? B.mu : 0), -(A.k + B.k));
      const double want = (double)sum;
      EXPECT_NEAR(got, want, 1e-12 * std::fabs(want)) << c.name << (centred ? ", about the means" : ", about 0");
      EXPECT_EQ(s.n, nb) << c.name;
    }
}

}  // namespace
