// Options that few steps give, as docs/language.md describes them: ZELK's
// columns and POSTSTRATA's NOADJQ against R's survey package, UNUSEDREPS
// against the replicates counted by hand, the options that are taken and
// change nothing (with the debug traces, which change only the log), and
// BY ... NOTSORTED's groups as runs of rows.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

#include "support/program_output.h"
#include "support/program_test.h"

namespace {

using orv_test::ProgramOutput;

class RareOptions : public orv_test::ProgramTest {
 protected:
  RareOptions() : ProgramTest("orv-rare-options") {}
  // A program on the example survey data of data/.
  static ProgramOutput on_api(const std::string &program) { return orv_test::run_program_output(program, ORV_DATA_DIR); }
};

void expect_close(double got, double want, const std::string &what, double rel = 1e-10) {
  EXPECT_NEAR(got, want, rel * std::fabs(want)) << what;
}

// The median of enroll in apiclus1 post-stratified by stype.  R 4.1's
// survey, with dclus1 <- svydesign(id = ~dnum, weights = ~pw, data =
// apiclus1), ps <- postStratify(dclus1, ~stype, Freq 4421, 755, 1018), and
// fixed a design of the same clusters whose weights are weights(ps):
// svymean(~I(enroll <= Q), ps) gives F(Q) and its variance, the same of
// `fixed` the variance that NOADJQ takes, and svyquantile with our rule
// (docs/language.md) on each design the standard errors.
TEST_F(RareOptions, ZelkShowsTheDistributionFunctionAndNoadjqTakesThePostStratifiedWeightsAsFixed) {
  const std::string step = "proc orvantis data=apiclus1 median%s; cluster dnum; var enroll; weight pw; "
                           "poststrata stype / posttotal=(4421 755 1018)%s; run;";
  auto program = [&](const char *proc, const char *ps) {
    std::string s = step;
    s.replace(s.find("%s"), 2, proc);
    s.replace(s.find("%s"), 2, ps);
    return s;
  };
  const struct {
    const char *noadjq;
    double var_f, se;
  } cases[] = {{"", 4.7287805258281919e-03, 3.6445820785065145e+01},
               {" noadjq", 4.8226331655632504e-03, 3.6925315837995441e+01}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.noadjq);
    ProgramOutput out = on_api(program(" zelk", c.noadjq));
    ASSERT_EQ(out.return_code(), 0) << out.log;
    expect_close(out.value("Quantiles", "enroll", "Estimate"), 4.6551515429605456e+02, "median");
    expect_close(out.value("Quantiles", "enroll", "FYp"), 4.9489313775235633e-01, "FYp");
    expect_close(out.value("Quantiles", "enroll", "varFYp"), c.var_f, "varFYp");
    expect_close(out.value("Quantiles", "enroll", "StdErr"), c.se, "StdErr");
    // Without ZELK the same figures, and no such columns.
    ProgramOutput plain = on_api(program("", c.noadjq));
    ASSERT_EQ(plain.return_code(), 0) << plain.log;
    EXPECT_FALSE(plain.has_column("Quantiles", "FYp"));
    EXPECT_FALSE(plain.has_column("Quantiles", "varFYp"));
    EXPECT_EQ(plain.value("Quantiles", "enroll", "StdErr"), out.value("Quantiles", "enroll", "StdErr"));
  }
  // The replication methods post-stratify every replicate: NOADJQ changes nothing there.
  const std::string jk = "proc orvantis data=apiclus1 median varmethod=jk; cluster dnum; var enroll; weight pw; "
                         "poststrata stype / posttotal=(4421 755 1018)";
  EXPECT_EQ(on_api(jk + "; run;").listing, on_api(jk + " noadjq; run;").listing);
}

// A ratio whose denominator lies in one PSU: the jackknife's replicate that
// deletes it has no ratio, and UNUSEDREPS counts it, in the whole sample
// and in each DOMAIN level; the variance comes from the 3 others, with
// (m - 1)/m over them.
TEST_F(RareOptions, UnusedrepsCountsTheReplicatesWithoutARatio) {
  write("d", "psu,g,y,x\n1,A,1,2\n1,B,2,3\n2,A,3,0\n2,B,4,0\n3,A,5,0\n3,B,6,0\n4,A,7,0\n4,B,8,0\n");
  const std::string statements = "; cluster psu; var y; ratio y / x; domain g; run;";
  ProgramOutput out = run("proc orvantis data=d varmethod=jk unusedreps" + statements);
  ASSERT_LE(out.return_code(), 4) << out.log;
  auto ratio = out.outputs("Ratio");
  ASSERT_EQ(ratio.size(), 1u);
  EXPECT_EQ(orv_test::keyed_number(*ratio[0], {{"NumeratorName", "y"}}, "UnusedReps"), 1);
  // The ratio 36/5; without PSU 2, 3 or 4: 29/5, 25/5, 21/5.
  const double dev = std::pow(29.0 / 5 - 7.2, 2) + std::pow(25.0 / 5 - 7.2, 2) + std::pow(21.0 / 5 - 7.2, 2);
  expect_close(orv_test::keyed_number(*ratio[0], {{"NumeratorName", "y"}}, "StdErr"), std::sqrt(2.0 / 3 * dev), "StdErr");
  auto levels = out.outputs("DomainRatio");
  ASSERT_EQ(levels.size(), 1u);
  for (const char *g : {"A", "B"})
    EXPECT_EQ(orv_test::keyed_number(*levels[0], {{"g", g}}, "UnusedReps"), 1) << g;
  // Not asked for, and under Taylor linearization: no such column.
  for (const std::string proc : {"proc orvantis data=d varmethod=jk", "proc orvantis data=d unusedreps"}) {
    ProgramOutput o = run(proc + statements);
    EXPECT_EQ(orv_test::column(*o.outputs("Ratio").at(0), "UnusedReps"), SIZE_MAX) << proc;
    EXPECT_EQ(orv_test::column(*o.outputs("DomainRatio").at(0), "UnusedReps"), SIZE_MAX) << proc;
  }
}

// DIRECTRATIO, STRATA's NOCOLLAPSE, the bootstrap's NEGATIVE and PLOTS(ONLY)
// with a request are taken and change no table; DEBUGPQ and DEBUGZQPS write
// their traces to the log and change no table either.  ZELK, which adds two
// columns, shows that the comparison sees a change.
TEST_F(RareOptions, OptionsTakenWithoutEffectChangeNoTable) {
  const struct {
    const char *base, *with, *trace;
    bool changes;
  } cases[] = {
      {"proc orvantis data=apistrat mean ratio; strata stype; weight pw; var api00; ratio api00 / api99; "
       "domain awards; run;",
       "proc orvantis data=apistrat mean ratio directratio; strata stype; weight pw; var api00; "
       "ratio api00 / api99; domain awards; run;",
       nullptr, false},
      {"proc orvantis data=apistrat mean; strata stype / list; weight pw; var api00; run;",
       "proc orvantis data=apistrat mean; strata stype / list nocollapse; weight pw; var api00; run;", nullptr,
       false},
      {"proc orvantis data=apistrat mean median varmethod=bootstrap(reps=20 seed=5); strata stype; weight pw; "
       "var api00; run;",
       "proc orvantis data=apistrat mean median varmethod=bootstrap(reps=20 seed=5 negative); strata stype; "
       "weight pw; var api00; run;",
       nullptr, false},
      {"options graphics; proc orvantis data=apistrat mean plots=boxplot; weight pw; var api00; run;",
       "options graphics; proc orvantis data=apistrat mean plots(only)=boxplot; weight pw; var api00; run;", nullptr,
       false},
      {"proc orvantis data=apistrat median; strata stype; weight pw; var enroll; domain awards; run;",
       "proc orvantis data=apistrat median debugpq; strata stype; weight pw; var enroll; domain awards; run;",
       "first value=119, last value=3156, cumSW=6194", false},
      {"proc orvantis data=apiclus1 mean median; cluster dnum; weight pw; var enroll; "
       "poststrata stype / posttotal=(4421 755 1018); domain awards; run;",
       "proc orvantis data=apiclus1 mean median debugzqps; cluster dnum; weight pw; var enroll; "
       "poststrata stype / posttotal=(4421 755 1018); domain awards; run;",
       "The population control = 4421", false},
      {"proc orvantis data=apistrat median; strata stype; weight pw; var enroll; run;",
       "proc orvantis data=apistrat median zelk; strata stype; weight pw; var enroll; run;", nullptr, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.with);
    ProgramOutput base = on_api(c.base), with = on_api(c.with);
    ASSERT_LE(base.return_code(), 0) << base.log;
    ASSERT_LE(with.return_code(), 0) << with.log;
    EXPECT_EQ(base.listing == with.listing, !c.changes) << base.listing << with.listing;
    EXPECT_EQ(base.json_text == with.json_text, !c.changes);  // the graphs too
    if (c.trace) {
      EXPECT_NE(with.log.find(c.trace), std::string::npos) << with.log;
      EXPECT_EQ(base.log.find(c.trace), std::string::npos) << base.log;
    }
  }
}

// NOTSORTED: a group is a run of rows with the same values, so a value that
// comes back after another is a group of its own.
TEST_F(RareOptions, NotsortedMakesAGroupOfEachRunOfRows) {
  write("d", "g,y\nA,1\nA,3\nB,10\nA,5\nC,7\nC,8\nB,20\n");
  ProgramOutput out = run("proc orvantis data=d mean; by g notsorted; var y; run;");
  ASSERT_EQ(out.return_code(), 0) << out.log;
  auto tables = out.outputs("Statistics");
  const struct {
    const char *g;
    double mean;
  } runs[] = {{"A", 2}, {"B", 10}, {"A", 5}, {"C", 7.5}, {"B", 20}};
  ASSERT_EQ(tables.size(), std::size(runs)) << out.listing;
  for (size_t i = 0; i < std::size(runs); ++i) {
    const qum::data::JsonValue *by = tables[i]->member("by");
    ASSERT_TRUE(by && by->items.size() == 1 && by->items[0].member("formatted")) << i;
    EXPECT_EQ(by->items[0].member("formatted")->text, runs[i].g) << i;
    EXPECT_EQ(orv_test::keyed_number(*tables[i], {{"VarName", "y"}}, "Mean"), runs[i].mean) << i;
  }
  // The 3 school types of apistrat alternate: as many groups as runs of
  // stype, the file's second field, counted here (128 of its 200 rows).
  std::ifstream csv(std::string(ORV_DATA_DIR) + "/apistrat.csv");
  std::string line, last;
  size_t count = 0;
  std::getline(csv, line);
  while (std::getline(csv, line)) {
    const size_t a = line.find(','), b = line.find(',', a + 1);
    const std::string stype = line.substr(a + 1, b - a - 1);
    if (stype != last) ++count, last = stype;
  }
  EXPECT_EQ(count, 128u);
  ProgramOutput api = on_api("proc orvantis data=apistrat mean; by stype notsorted; var api00; run;");
  ASSERT_EQ(api.return_code(), 0) << api.log;
  EXPECT_EQ(api.outputs("Statistics").size(), count);
}

}  // namespace
