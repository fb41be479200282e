// The degrees of freedom of DOMAIN levels and what none leave: a level takes
// the whole sample's (the units with data less the strata that hold them) in
// every table; DFADJ and an effect of STRATA variables count the level's
// strata, for ratios as for means; on 0 degrees of freedom no variance is
// estimated, and where a standard error is missing so are t and its p-value.
// Checked against values by hand and R's figures on the repository's samples.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/program_output.h"
#include "support/program_test.h"
#include "support/test_host.h"

namespace {

using orv_test::keyed_number;
using orv_test::ProgramOutput;
using qum::data::JsonValue;
using Keys = std::vector<std::pair<std::string, std::string>>;

class LevelDegreesOfFreedom : public orv_test::ProgramTest {
 protected:
  LevelDegreesOfFreedom() : ProgramTest("orv-level-df") {}
  // A program on the repository's samples (data/).
  static ProgramOutput on_samples(const std::string &program) {
    return orv_test::run_program_output(program, orv_test::data_dir());
  }
};

const JsonValue &table(const ProgramOutput &out, const std::string &name, size_t occurrence = 0) {
  return *out.outputs(name).at(occurrence);
}

void expect_close(double got, double want, const std::string &what, double tol = 1e-12) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << ": " << got;
    return;
  }
  EXPECT_NEAR(got, want, tol * std::max(1.0, std::fabs(want))) << what;
}

// Three strata: 1 holds PSUs 1-3, 2 holds PSUs 4-5, both with y; 3 holds
// PSU 6, whose rows have x but no y.  Two rows a PSU; `all` is one level of
// every row, `e` two levels.
const char *kThirdStratumWithoutY =
    "st,psu,w,y,x,all,e\n"
    "1,1,1.5,2,1,A,p\n1,1,2,3.5,1.5,A,q\n"
    "1,2,2.5,4,2,A,q\n1,2,1,3,2.5,A,p\n"
    "1,3,1,3,1.5,A,p\n1,3,3,5.5,2,A,q\n"
    "2,4,3,6,2.5,A,p\n2,4,1,4,1,A,p\n"
    "2,5,2,5,2,A,q\n2,5,2,7,3,A,q\n"
    "3,6,1,,1,A,p\n3,6,2,,3,A,q\n";

// A stratum where the variable has no row is not subtracted from the levels'
// degrees of freedom, as it is not from the whole sample's: with CLUSTER 5
// PSUs less 2 strata for y (x: 6 less 3), without 10 rows less 2 (x: 12 less
// 3).  The level that holds every row is the whole sample in every table:
// its means, ratios, quantiles and geometric means, their standard errors,
// degrees of freedom and limits are the whole sample's.
TEST_F(LevelDegreesOfFreedom, ALevelTakesTheWholeSamplesInEveryTable) {
  write("f", kThirdStratumWithoutY);
  for (bool cluster : {true, false}) {
    SCOPED_TRACE(cluster ? "CLUSTER" : "no CLUSTER");
    ProgramOutput out = run(std::string("proc orvantis data=f mean stderr df clm median geomean gmclm; strata st; ") +
                            (cluster ? "cluster psu; " : "") + "weight w; var y x; ratio y / x; domain all e; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    const double df_y = cluster ? 3 : 8, df_x = cluster ? 3 : 9;
    EXPECT_EQ(out.value("Statistics", "y", "DF"), df_y);
    EXPECT_EQ(out.value("Statistics", "x", "DF"), df_x);
    const Keys ratio = {{"NumeratorName", "y"}};
    EXPECT_EQ(keyed_number(table(out, "Ratio"), ratio, "DF"), df_y);  // the pair's rows: those with y
    for (size_t effect : {0, 1})
      for (const char *level : {"A", "p", "q"}) {
        const std::string var = effect ? "e" : "all";
        if ((effect == 0) != (std::string(level) == "A")) continue;
        SCOPED_TRACE(level);
        EXPECT_EQ(keyed_number(table(out, "Domain", effect), {{var, level}, {"VarName", "y"}}, "DF"), df_y);
        EXPECT_EQ(keyed_number(table(out, "Domain", effect), {{var, level}, {"VarName", "x"}}, "DF"), df_x);
        EXPECT_EQ(keyed_number(table(out, "DomainRatio", effect), {{var, level}}, "DF"), df_y);
      }
    const JsonValue &dom = table(out, "Domain");
    for (const char *v : {"y", "x"})
      for (const char *c : {"Mean", "StdErr", "DF", "LowerCLMean", "UpperCLMean"})
        expect_close(keyed_number(dom, {{"all", "A"}, {"VarName", v}}, c), out.value("Statistics", v, c),
                     std::string("Domain ") + v + " " + c);
    for (const char *c : {"Ratio", "StdErr", "DF", "LowerCL", "UpperCL"})
      expect_close(keyed_number(table(out, "DomainRatio"), {{"all", "A"}}, c),
                   keyed_number(table(out, "Ratio"), ratio, c), std::string("DomainRatio ") + c);
    for (const char *c : {"Estimate", "StdErr", "LowerCL", "UpperCL"})
      expect_close(keyed_number(table(out, "DomainQuantiles"), {{"all", "A"}, {"VarName", "y"}}, c),
                   out.value("Quantiles", "y", c), std::string("DomainQuantiles ") + c);
    for (const char *c : {"GeoMean", "GMStdErr", "LowerCLGM", "UpperCLGM"})
      expect_close(keyed_number(table(out, "DomainGeoMeans"), {{"all", "A"}, {"VarName", "y"}}, c),
                   out.value("GeometricMeans", "y", c), std::string("DomainGeoMeans ") + c);
  }
}

// Level b lies in stratum 1 alone, level a in all three.  DFADJ subtracts
// only the strata that hold the level, from the whole sample's units: b has
// 7 - 1 = 6 degrees of freedom for its mean and for its ratio, a 7 - 3 = 4;
// without DFADJ both have 4.  The same with post-strata (their pass forms
// the ratios apart) and with CLUSTER (PSUs of two rows: 4 - 1 and 4 - 3).
// The standard errors stay as they are.
TEST_F(LevelDegreesOfFreedom, RatiosWithinLevelsFollowDfadjAsMeansDo) {
  write("g",
        "st,psu,w,y,x,d,ps\n"
        "1,1,1.5,2,1,a,1\n1,2,2.5,4,2,a,2\n1,3,1,3,1.5,b,1\n1,3,2,5,2,b,2\n"
        "2,4,3,6,2.5,a,2\n2,4,2,5,2,a,1\n3,5,1,7,1,a,2\n3,5,2,8,3,a,1\n");
  for (bool cluster : {false, true})
    for (const char *extra : {"", "poststrata ps / posttotal=(10 12);"}) {
      const std::string design = std::string("strata st; ") + (cluster ? "cluster psu; " : "") + "weight w; ";
      SCOPED_TRACE(design + extra);
      ProgramOutput plain = run("proc orvantis data=g mean stderr df; " + design + "var y; ratio y / x; domain d; " +
                                extra + " run;");
      ProgramOutput adj = run("proc orvantis data=g mean stderr df; " + design +
                              "var y; ratio y / x; domain d / dfadj; " + extra + " run;");
      ASSERT_EQ(plain.return_code(), 0) << plain.log;
      ASSERT_EQ(adj.return_code(), 0) << adj.log;
      const double units = cluster ? 5 : 8;
      for (const char *level : {"a", "b"}) {
        SCOPED_TRACE(level);
        const double held = std::string(level) == "a" ? 3 : 1;
        for (const ProgramOutput *out : {&plain, &adj}) {
          const double df = units - (out == &adj ? held : 3);
          EXPECT_EQ(keyed_number(table(*out, "Domain"), {{"d", level}, {"VarName", "y"}}, "DF"), df);
          EXPECT_EQ(keyed_number(table(*out, "DomainRatio"), {{"d", level}}, "DF"), df);
        }
        for (const char *t : {"Domain", "DomainRatio"}) {
          Keys k = {{"d", level}};
          if (std::string(t) == "Domain") k.push_back({"VarName", "y"});
          expect_close(keyed_number(table(adj, t), k, "StdErr"), keyed_number(table(plain, t), k, "StdErr"),
                       std::string(t) + " StdErr");
        }
      }
    }
}

// Strata are the crossings of s1 and s2.  The effect s1*d holds a STRATA
// variable: a level counts the units and strata of its own s1, and of those
// only the strata with data.  s1 = 1 has 3 PSUs with y in (1, 1) and one
// without y in (1, 2): 3 - 1 = 2 (where every stratum of s1 = 1 subtracted
// would give 1); s1 = 2 has 2 + 2 PSUs in two strata: 4 - 2 = 2.  The ratio
// y / x, whose rows are those with y, the same, also with post-strata.
TEST_F(LevelDegreesOfFreedom, AnEffectOfStrataVariablesCountsTheLevelsOwnStrataWithData) {
  write("s",
        "s1,s2,psu,w,y,x,d,ps\n"
        "1,1,1,1,2,1,a,1\n1,1,2,2,4,2,a,2\n1,1,3,1,3,1,b,1\n1,2,4,2,,3,a,2\n"
        "2,1,5,1,6,2,a,1\n2,1,6,2,5,2,b,2\n2,2,7,1,7,1,a,1\n2,2,8,3,8,3,b,2\n");
  for (const char *extra : {"", "poststrata ps / posttotal=(10 12);"}) {
    SCOPED_TRACE(extra);
    ProgramOutput out = run(std::string("proc orvantis data=s mean stderr df; strata s1 s2; cluster psu; weight w; "
                                        "var y; ratio y / x; domain s1*d s1; ") +
                            extra + " run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    for (const char *s1 : {"1", "2"}) {
      for (const char *d : {"a", "b"}) {
        SCOPED_TRACE(std::string(s1) + d);
        EXPECT_EQ(keyed_number(table(out, "Domain"), {{"s1", s1}, {"d", d}, {"VarName", "y"}}, "DF"), 2);
        EXPECT_EQ(keyed_number(table(out, "DomainRatio"), {{"s1", s1}, {"d", d}}, "DF"), 2);
      }
      EXPECT_EQ(keyed_number(table(out, "Domain", 1), {{"s1", s1}, {"VarName", "y"}}, "DF"), 2);
      EXPECT_EQ(keyed_number(table(out, "DomainRatio", 1), {{"s1", s1}}, "DF"), 2);
    }
  }
}

// R's degrees of freedom of the design restricted to the level's strata
// give the level's limits: degf(subset(d, stype == "E")) is 99 and
// confint(svymean(~api00, subset(d, stype == "E" & awards == "No")), df = 99)
// 608.688027470384 710.941602159246, with d the design of apistrat and its
// fpc.  The ratio api00 / enroll in the level takes the same 99.
TEST_F(LevelDegreesOfFreedom, AStratumLevelsLimitsAsRGivesThem) {
  ProgramOutput out = on_samples(
      "proc orvantis data=apistrat total=strtot mean stderr clm df; strata stype; weight pw; var api00; "
      "ratio api00 / enroll; domain stype*awards; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  const Keys level = {{"stype", "E"}, {"awards", "No"}};
  Keys row = level;
  row.push_back({"VarName", "api00"});
  EXPECT_EQ(keyed_number(table(out, "Domain"), row, "DF"), 99);
  expect_close(keyed_number(table(out, "Domain"), row, "StdErr"), 25.7667324651944, "StdErr", 1e-13);
  expect_close(keyed_number(table(out, "Domain"), row, "LowerCLMean"), 608.688027470384, "LowerCLMean", 1e-13);
  expect_close(keyed_number(table(out, "Domain"), row, "UpperCLMean"), 710.941602159246, "UpperCLMean", 1e-13);
  EXPECT_EQ(keyed_number(table(out, "DomainRatio"), level, "DF"), 99);
  EXPECT_EQ(keyed_number(table(out, "DomainRatio"), {{"stype", "H"}, {"awards", "Yes"}}, "DF"), 49);
}

// Where a standard error is missing, so are t and its p-value and limits;
// and, t's own rule, where they are shown the standard error is a number.
void expect_no_test_without_standard_error(const ProgramOutput &out) {
  const JsonValue &step = out.step();
  for (const JsonValue &o : step.member("outputs")->items) {
    const JsonValue *rows = o.member("rows");
    if (!rows || orv_test::column(o, "StdErr") == SIZE_MAX) continue;
    for (const JsonValue &r : rows->items) {
      if (!std::isnan(orv_test::number(r, orv_test::column(o, "StdErr")))) continue;
      for (const char *c : {"t", "Probt", "LowerCLMean", "UpperCLMean", "LowerCL", "UpperCL"})
        EXPECT_TRUE(std::isnan(orv_test::number(r, orv_test::column(o, c))))
            << o.member("name")->text << " " << c << " with a missing standard error";
    }
  }
}

// On 0 degrees of freedom no variance is estimated, in every table: group 1
// holds three farms in three strata (each stratum one unit), whose DF are 0;
// its estimates stand and DF shows 0, its variances (a quantile's of F(Yp)
// too), standard errors, t, p-values and limits are missing, with no NOTE that blames Woodruff's
// interval for the quantiles'.  Group 2, 30 farms in three strata (27 DF),
// is the twin where they are all numbers.
TEST_F(LevelDegreesOfFreedom, NoVarianceOnZeroDegreesOfFreedomInAnyTable) {
  std::string farms = "g,st,w,y,x,d\n1,1,2,3,1,a\n1,2,3,5,2,a\n1,3,4,7,3,b\n";
  for (int i = 0; i < 30; ++i)
    farms += "2," + std::to_string(i % 3 + 1) + "," + std::to_string(1 + i % 3) + "," + std::to_string(1 + i * 7 % 11) +
             "," + std::to_string(1 + i % 4) + "," + (i % 2 ? "a" : "b") + "\n";
  write("farms", farms);
  ProgramOutput out = run("proc orvantis data=farms mean stderr var df t clm median zelk geomean gmclm; by g; "
                          "strata st; weight w; var y; ratio y / x; domain d / diffmeans cov; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  EXPECT_FALSE(out.has_message(625, 3170)) << out.log;
  struct Cell {
    const char *table;
    Keys keys;
    const char *estimate;
    std::vector<const char *> blank;
  };
  const std::vector<Cell> cells = {
      {"Statistics", {{"VarName", "y"}}, "Mean", {"StdErr", "Var", "t", "Probt", "LowerCLMean", "UpperCLMean"}},
      {"Domain", {{"d", "a"}, {"VarName", "y"}}, "Mean", {"StdErr", "Var", "t", "Probt", "LowerCLMean", "UpperCLMean"}},
      {"Ratio", {{"NumeratorName", "y"}}, "Ratio", {"StdErr", "Var", "t", "Probt", "LowerCL", "UpperCL"}},
      {"DomainRatio", {{"d", "a"}}, "Ratio", {"StdErr", "Var", "t", "Probt", "LowerCL", "UpperCL"}},
      {"Quantiles", {{"VarName", "y"}}, "Estimate", {"StdErr", "LowerCL", "UpperCL", "varFYp"}},
      {"DomainQuantiles", {{"d", "a"}, {"VarName", "y"}}, "Estimate", {"StdErr", "LowerCL", "UpperCL", "varFYp"}},
      {"GeometricMeans", {{"VarName", "y"}}, "GeoMean", {"GMStdErr", "LowerCLGM", "UpperCLGM"}},
      {"DomainGeoMeans", {{"d", "b"}, {"VarName", "y"}}, "GeoMean", {"GMStdErr", "LowerCLGM", "UpperCLGM"}},
      {"DomainMeanCov", {{"d", "a"}, {"VarName", "y"}}, "", {"Cov1", "Cov2"}},
      {"DomainDiffs", {{"d", "a"}, {"VarName", "y"}}, "DiffEst", {"StdErr", "tValue", "Probt"}},
  };
  for (size_t group : {0, 1}) {
    SCOPED_TRACE(group ? "DF 27" : "DF 0");
    for (const Cell &c : cells) {
      SCOPED_TRACE(c.table);
      // (The covariances and differences have a table per variable, y first.)
      auto tables = out.outputs(c.table);
      ASSERT_TRUE(tables.size() == 2u || tables.size() == 4u) << tables.size();
      const JsonValue &t = *tables[group * tables.size() / 2];
      if (*c.estimate) EXPECT_FALSE(std::isnan(keyed_number(t, c.keys, c.estimate)));
      if (orv_test::column(t, "DF") != SIZE_MAX) EXPECT_EQ(keyed_number(t, c.keys, "DF"), group ? 27 : 0);
      for (const char *b : c.blank) EXPECT_EQ(std::isnan(keyed_number(t, c.keys, b)), group == 0) << b;
    }
  }
  expect_no_test_without_standard_error(out);
}

// Under the jackknife a level held by one of the two PSUs of the only
// stratum loses the replicate without it and has 0 degrees of freedom: its
// total, mean, ratio, quantile and geometric mean have no standard error
// (the one replicate left would give the mean 0 and the total a number);
// level b, in both PSUs, keeps its 1 and its standard errors.  And a variable
// observed in one row only has 0 degrees of freedom in the whole sample and
// its level: no t or p where no standard error.
TEST_F(LevelDegreesOfFreedom, AReplicateLevelAndALoneObservationOnZeroDegreesOfFreedom) {
  write("two", "st,psu,w,y,x,d\n1,1,2,3,1,a\n1,1,3,5,2,b\n1,2,4,7,3,b\n1,2,1,2,2,b\n");
  ProgramOutput out = run("proc orvantis data=two sum std mean stderr df t median geomean varmethod=jk; "
                          "strata st; cluster psu; weight w; var y; ratio y / x; domain d; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  for (const char *level : {"a", "b"}) {
    SCOPED_TRACE(level);
    const bool none = std::string(level) == "a";
    const Keys y = {{"d", level}, {"VarName", "y"}};
    EXPECT_EQ(keyed_number(table(out, "Domain"), y, "DF"), none ? 0 : 1);
    EXPECT_EQ(keyed_number(table(out, "DomainRatio"), {{"d", level}}, "DF"), none ? 0 : 1);
    for (const char *c : {"StdErr", "StdDev"}) EXPECT_EQ(std::isnan(keyed_number(table(out, "Domain"), y, c)), none);
    EXPECT_EQ(std::isnan(keyed_number(table(out, "DomainRatio"), {{"d", level}}, "StdErr")), none);
    EXPECT_EQ(std::isnan(keyed_number(table(out, "DomainQuantiles"), y, "StdErr")), none);
    EXPECT_EQ(std::isnan(keyed_number(table(out, "DomainGeoMeans"), y, "GMStdErr")), none);
  }
  expect_no_test_without_standard_error(out);
  write("lone", "w,y,d\n1,4,a\n2,,a\n3,,b\n");
  ProgramOutput lone = run("proc orvantis data=lone mean stderr df t; weight w; var y; domain d; run;");
  ASSERT_EQ(lone.return_code(), 0) << lone.log;
  EXPECT_EQ(lone.value("Statistics", "y", "DF"), 0);
  EXPECT_EQ(keyed_number(table(lone, "Domain"), {{"d", "a"}, {"VarName", "y"}}, "DF"), 0);
  expect_no_test_without_standard_error(lone);
}

// A level whose rows all miss the variable has no estimate of it under any
// method: N 0 and its NMISS, every other statistic missing, its degrees of
// freedom too; its ratio of the variable likewise.
TEST_F(LevelDegreesOfFreedom, ALevelWhoseRowsAllMissTheVariableHasNoEstimate) {
  write("m", "st,psu,w,y,x,d\n1,1,2,3,1,a\n1,1,3,,2,b\n1,2,4,7,3,a\n1,2,1,,2,b\n"
             "2,3,2,3,1,a\n2,3,3,5,2,a\n2,4,4,7,3,a\n2,4,1,2,2,a\n");
  for (const char *method : {"taylor", "jk", "brr", "bootstrap(seed=1 reps=20)"}) {
    SCOPED_TRACE(method);
    ProgramOutput out = run(std::string("proc orvantis data=m nobs nmiss sum std mean stderr df t clm varmethod=") +
                            method + "; strata st; cluster psu; weight w; var y; ratio y / x; domain d; run;");
    ASSERT_EQ(out.return_code(), 0) << out.log;
    const Keys b = {{"d", "b"}, {"VarName", "y"}};
    EXPECT_EQ(keyed_number(table(out, "Domain"), b, "N"), 0);
    EXPECT_EQ(keyed_number(table(out, "Domain"), b, "NMiss"), 2);
    for (const char *c : {"Sum", "StdDev", "Mean", "StdErr", "DF", "t", "LowerCLMean", "UpperCLMean"})
      EXPECT_TRUE(std::isnan(keyed_number(table(out, "Domain"), b, c))) << c;
    for (const char *c : {"Ratio", "StdErr", "DF", "t", "LowerCL", "UpperCL"})
      EXPECT_TRUE(std::isnan(keyed_number(table(out, "DomainRatio"), {{"d", "b"}}, c))) << c;
  }
}

// Los Angeles in apiclus1 has rows in 2 districts and acs_core in 3 rows of
// one: under the jackknife the replicate without those rows gives no total
// of acs_core, and R's totals of the replicates that hold them give the
// standard error 758.373287248616 on 13 degrees of freedom (T = 2944.68867874146).
TEST_F(LevelDegreesOfFreedom, AJackknifeLevelWhoseRowsWithTheVariableLieInOneCluster) {
  ProgramOutput out = on_samples(
      "proc orvantis data=apiclus1 varmethod=jk sum std df; cluster dnum; weight pw; var acs_core; "
      "ratio acs_core / enroll; domain cname('Los Angeles'); run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  const Keys la = {{"cname", "Los Angeles"}, {"VarName", "acs_core"}};
  expect_close(keyed_number(table(out, "Domain"), la, "Sum"), 2944.68867874146, "Sum", 1e-13);
  expect_close(keyed_number(table(out, "Domain"), la, "StdDev"), 758.373287248616, "StdDev", 1e-12);
  EXPECT_EQ(keyed_number(table(out, "Domain"), la, "DF"), 13);
  EXPECT_EQ(keyed_number(table(out, "DomainRatio"), {{"cname", "Los Angeles"}}, "DF"), 13);
}

// The covariance of two level means of a variable with missing values
// counts the units of the pair: R's from the design without the two levels'
// rows that miss it, 0.00422800972348361 in apistrat (fpc the fractions of
// all the stratum's rows) and 0.791876101737597 in apiclus1 (clusters).
TEST_F(LevelDegreesOfFreedom, TheCovarianceOfTwoLevelMeansCountsThePairsUnits) {
  struct Case {
    const char *program;
    double cov;
  } cases[] = {
      {"proc orvantis data=apistrat total=strtot mean; strata stype; weight pw; var acs_core; "
       "domain awards / cov; run;",
       0.00422800972348361},
      {"proc orvantis data=apiclus1 mean; cluster dnum; weight pw; var acs_core; domain awards / cov; run;",
       0.791876101737597},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.program);
    ProgramOutput out = on_samples(c.program);
    ASSERT_EQ(out.return_code(), 0) << out.log;
    expect_close(keyed_number(table(out, "DomainMeanCov"), {{"awards", "No"}}, "Cov2"), c.cov, "Cov(No, Yes)", 1e-12);
    expect_close(keyed_number(table(out, "DomainMeanCov"), {{"awards", "Yes"}}, "Cov1"), c.cov, "Cov(Yes, No)", 1e-12);
  }
}

// POSTPCT= percentages are shares of the sum of the weights of every row
// used, whatever its analysis values, and every jackknife replicate is
// post-stratified to the same control totals: R's postStratify with Freq the
// percentages of sum(weights(design)), the means of acs_core (NOMCAR, as R's
// na.rm) and enroll and their standard errors.
TEST_F(LevelDegreesOfFreedom, PostpctPercentagesAreOfTheRowsUsed) {
  ProgramOutput taylor = on_samples(
      "proc orvantis data=apiclus1 nomcar mean stderr; cluster dnum; weight pw; var acs_core enroll; "
      "poststrata stype / postpct=(70 12 18); run;");
  ProgramOutput jk = on_samples(
      "proc orvantis data=apiclus1 varmethod=jk mean stderr; cluster dnum; weight pw; var acs_core enroll; "
      "poststrata stype / postpct=(70 12 18); run;");
  ASSERT_EQ(taylor.return_code(), 0) << taylor.log;
  ASSERT_EQ(jk.return_code(), 0) << jk.log;
  expect_close(taylor.value("Statistics", "acs_core", "Mean"), 27.7546586749073, "acs_core Mean", 1e-13);
  expect_close(taylor.value("Statistics", "acs_core", "StdErr"), 0.937667783906112, "acs_core StdErr", 1e-12);
  expect_close(taylor.value("Statistics", "enroll", "Mean"), 600.221802380952, "enroll Mean", 1e-13);
  expect_close(taylor.value("Statistics", "enroll", "StdErr"), 66.7833740524474, "enroll StdErr", 1e-12);
  expect_close(jk.value("Statistics", "acs_core", "StdErr"), 1.12461265690158, "jk acs_core StdErr", 1e-12);
  expect_close(jk.value("Statistics", "enroll", "StdErr"), 77.6140151779648, "jk enroll StdErr", 1e-12);
}

}  // namespace
