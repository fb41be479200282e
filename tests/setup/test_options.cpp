// The set-up of a step: option defaults and checks, variable roles, and the
// resolution of the variance method.  Each case runs a whole step through
// the program runner and procedure_main on the data set "sample".
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "design/design_context.h"
#include "support/program_output.h"
#include "support/step_fixture.h"

namespace {

using orv_test::StepTest;

// Each test passes the text that follows "data=sample" and reads the result in two places: the
// context, through a callback during the step, and the return code, messages and log after it.
class SetupOptions : public StepTest {
 protected:
  // Runs one step and returns its code; `check` sees the context.
  int32_t step_rc(const std::string &statements, std::function<void(ProcContext &)> check = nullptr) {
    run_program("proc orvantis data=sample " + statements + "\nrun;", std::move(check));
    // Without any step there is no code to read; -1 differs from every code the tests expect.
    return step_count() ? step().rc : -1;
  }
};

TEST_F(SetupOptions, Defaults) {
  // The expectations in the callback count only if it runs, so the test also checks that it was
  // reached.
  bool seen = false;
  EXPECT_EQ(step_rc(";\nvar y x;", [&](ProcContext &c) {
              seen = true;
              EXPECT_EQ(c.alpha, 0.05);
              EXPECT_EQ(c.order_code, 3);
              EXPECT_EQ(c.var_header, 1);
              EXPECT_EQ(c.repq_mode, 3);
              EXPECT_EQ(c.quantile.symmetric_limits, 1);
              EXPECT_EQ(c.adjust_quantiles, 1);
              EXPECT_EQ(c.nbins, 20);
              EXPECT_EQ(c.var_method, VARMETHOD_TAYLOR);
              EXPECT_EQ(c.total_or_rate, 0);
              // The column count is 1 even though the step has no REPWEIGHTS statement.
              EXPECT_EQ(c.repweight_column_count, 1.0);
              EXPECT_EQ(c.continuous_count, 2);
              EXPECT_EQ(c.categorical_count, 0);
              EXPECT_STREQ(c.dataset_info.text, "sample");
              // Order code 3 goes with the letter 'I'; the option cases below pair code 1 with 'D'
              // and ORDER=FORMATTED with 'M'.
              EXPECT_EQ(c.design->order_letter, 'I');
              EXPECT_EQ(c.design->replicate_count, 0);
              EXPECT_EQ(c.design->design_levelizer, nullptr);
            }),
            0)
      << log();
  EXPECT_TRUE(seen);
}

TEST_F(SetupOptions, OptionValuesAndTheirChecks) {
  // One row for each value of st, for the cases in which TOTAL= names a data set instead of a
  // number.
  write_data("totals", "st,_total_\n1,100\n2,200\n");
  // An ALPHA= of 0 or 1 is moved just inside the open interval, with code 4, and the two
  // replacement values add up to 1. Options that exclude each other, such as RATE= with TOTAL=,
  // end the step with 3000. Those cases have no callback, because the return code and the message
  // are all they look at.
  struct Case {
    const char *statements;
    int32_t rc;
    int group, number;  // a message the step must issue (0: none asked)
    std::function<void(ProcContext &)> check;
  } cases[] = {
      {"alpha=0;\nvar y;", 4, 625, 75, [](ProcContext &c) { EXPECT_EQ(c.alpha, 1.053671212772351e-8); }},
      {"alpha=1;\nvar y;", 4, 625, 76, [](ProcContext &c) { EXPECT_EQ(c.alpha, 0.9999999894632878); }},
      {"alpha=0.1;\nvar y;", 0, 0, 0, [](ProcContext &c) { EXPECT_EQ(c.alpha, 0.1); }},
      {"rate=5;\nvar y;", 0, 0, 0, [](ProcContext &c) {
         // A rate above 1 is read as a percentage, so 5 becomes 0.05; 1 and 0.05 are taken as they
         // are, which makes RATE=1 the whole and not one percent.
         EXPECT_DOUBLE_EQ(c.rate_value, 0.05);
         EXPECT_EQ(c.total_or_rate, 1);
       }},
      {"rate=0.05;\nvar y;", 0, 0, 0, [](ProcContext &c) { EXPECT_EQ(c.rate_value, 0.05); }},
      {"rate=1;\nvar y;", 0, 0, 0, [](ProcContext &c) { EXPECT_EQ(c.rate_value, 1); }},
      {"total=100 total=totals;\nvar y;", 3000, 626, 122, nullptr},
      {"rate=5 total=100;\nvar y;", 3000, 625, 40, nullptr},
      {"total=totals;\nvar y;", 0, 0, 0, [](ProcContext &c) {
         // TOTAL= with a name opens a data set, and the name is kept beside the pointer.
         EXPECT_NE(c.total_dataset, nullptr);
         EXPECT_STREQ(c.total_dataset_info.text, "totals");
       }},
      {"order=data varheader=namelabel;\nvar y;", 0, 0, 0, [](ProcContext &c) {
         EXPECT_EQ(c.order_code, 1);
         EXPECT_EQ(c.var_header, 3);
         EXPECT_EQ(c.design->order_letter, 'D');
       }},
      {"order=formatted;\nvar y;", 0, 0, 0, [](ProcContext &c) { EXPECT_EQ(c.design->order_letter, 'M'); }},
      {"varmethod=jk(fuller1 fuller3);\nvar y;", 0, 0, 0, [](ProcContext &c) { EXPECT_EQ(c.repq_mode, 3); }},
      {"varmethod=jk(fuller1);\nvar y;", 0, 0, 0, [](ProcContext &c) { EXPECT_EQ(c.repq_mode, 1); }},
      {"nomcar varmethod=jk;\nvar y;", 0, 625, 242, [](ProcContext &c) { EXPECT_EQ(c.nomcar, 0); }},
      {"missing nomcar;\nvar y;", 0, 625, 2052, [](ProcContext &c) { EXPECT_EQ(c.nomcar, 1); }},
      {"varmethod=brr(fay=1);\nvar y;\nstrata st;", 3000, 836, 2262, nullptr},
      {"varmethod=brr(fay=0.99);\nvar y;\nstrata st;", 0, 0, 0, [](ProcContext &c) {
         // The coefficient must be below 1: 0.99 is accepted, while 1 in the case before ends the
         // step with 3000. FAY without a value gives 0.5.
         EXPECT_EQ(c.design->fay_coefficient, 0.99);
         EXPECT_EQ(c.design->replicate_count, -1);
       }},
      {"varmethod=brr(fay);\nvar y;\nstrata st;", 0, 0, 0, [](ProcContext &c) { EXPECT_EQ(c.design->fay_coefficient, 0.5); }},
      {"varmethod=jk(outweights=rw);\nvar y;\nrepweights rw1 rw2 rw1;", 3000, 836, 362, nullptr},
      {"varmethod=brr;\nvar y;", 3000, 836, 2250, nullptr},
      {"varmethod=brr;\nvar y;\nstrata st;\ncluster psu;", 0, 0, 0, [](ProcContext &c) {
         // Strata and PSUs are levelized separately here, with no combined design levelizer. One
         // STRATA and one CLUSTER variable make psu_var_count 2.
         EXPECT_NE(c.design->strata_levelizer, nullptr);
         EXPECT_NE(c.design->psu_levelizer, nullptr);
         EXPECT_EQ(c.design->design_levelizer, nullptr);
         EXPECT_EQ(c.design->psu_var_count, 2);
       }},
      {"varmethod=jk(dfadj);\nvar y;\nrepweights rw1-rw3;", 3000, 626, 509, nullptr},
      {"stacking quartiles;\nvar y;", 3000, 625, 264, nullptr},
      {"nonsymcl;\nvar y;", 4, 625, 244, [](ProcContext &c) { EXPECT_EQ(c.quantile.symmetric_limits, 1); }},
  };
  for (const Case &c : cases) {
    // The log is added to a failure because the statements alone do not tell which check stopped
    // the step.
    EXPECT_EQ(step_rc(c.statements, c.check), c.rc) << c.statements << "\n" << log();
    if (c.group) EXPECT_TRUE(step().has(c.group, c.number)) << c.statements;
  }
}

// A fraction too near 0 to be a number is refused as one beyond the range
// of numbers is, not read as 0 (the minimum).
TEST_F(SetupOptions, AQuantileOutOfTheRangeOfNumbersIsAnErrorAtEitherEnd) {
  // A double overflows at 1e999 and underflows to 0 at 1e-400, so a plain conversion would turn
  // the second into a valid quantile.
  for (const char *q : {"1e999", "1e-400"}) {
    EXPECT_EQ(step_rc("quantile=(0.5 " + std::string(q) + ");\nvar y;"), 2000) << q;
    EXPECT_TRUE(step().has(40, 4)) << q;
    // The message quotes the number as it was typed, which a converted value could not give back.
    EXPECT_NE(log().find("ERROR: The step's statement (line 1) cannot be read: The number \"" + std::string(q) +
                         "\" is out of range (line 1)."),
              std::string::npos)
        << q;
  }
  // Here the digits themselves are 0, so the value is exactly 0 and the same exponent is accepted.
  // The check has to tell a true zero from an underflow.
  EXPECT_EQ(step_rc("quantile=(0.5 0e-400);\nvar y;"), 0) << log();
}

TEST_F(SetupOptions, VariableRoleConflicts) {
  // Each case names one variable both in VAR and in another role, and each role has its own
  // message number, from 140 for BY to 145 for DOMAIN.
  struct Case {
    const char *statements;
    int number;
    const char *text;
  } cases[] = {
      {";\nvar x;\nby x;", 140, "ERROR: The variable x cannot be both an analysis variable and a BY variable."},
      {";\nvar y st;\nstrata st;", 141, "and a STRATA variable."},
      {";\nvar y psu;\ncluster psu;", 142, "and a CLUSTER variable."},
      {";\nvar y w;\nweight w;", 143, "and the WEIGHT variable."},
      {";\nvar y region;\npoststrata region / posttotal=(1 2 3);", 144, "and a POSTSTRATA variable."},
      {";\nvar y sex;\ndomain sex;", 145, "and a DOMAIN variable."},
  };
  for (const Case &c : cases) {
    int32_t rc = step_rc(c.statements);
    // Taken after the run, so that it holds the messages of this case's step.
    std::string l = log();
    EXPECT_EQ(rc, 3000) << c.statements << l;
    EXPECT_TRUE(step().has(625, c.number)) << c.statements << l;
    EXPECT_NE(l.find(c.text), std::string::npos) << l;
  }
  // With REPWEIGHTS the STRATA and CLUSTER lists are neither read nor compared.
  EXPECT_EQ(step_rc("varmethod=jk;\nvar y st;\nstrata st;\nrepweights rw1-rw3;", [](ProcContext &c) {
              EXPECT_EQ(c.strata_table, nullptr);
              EXPECT_EQ(c.design->strata_levelizer, nullptr);
            }),
            4)
      << log();
  EXPECT_TRUE(step().has(836, 226));
}

TEST_F(SetupOptions, TheVarianceMethod) {
  // With replicate weights and no VARMETHOD= the jackknife is chosen and note 114 says so, but
  // REPCOEFS= suppresses the note. VARMETHOD=BOOTSTRAP becomes BRR, unless JKCOEFS= is given,
  // which makes it the jackknife. VARMETHOD=TAYLOR with replicate weights is an error, and the
  // bootstrap remains itself only without them.
  struct Case {
    const char *statements;
    int32_t method;
    int32_t rc;
    int note;  // message 626/114 expected
  } cases[] = {
      {";\nvar y;\nrepweights rw1-rw3;", VARMETHOD_JACKKNIFE, 0, 1},
      {"varmethod=bootstrap;\nvar y;\nrepweights rw1-rw3;", VARMETHOD_BRR, 0, 0},
      {"varmethod=bootstrap;\nvar y;\nrepweights rw1-rw3 / jkcoefs=0.5;", VARMETHOD_JACKKNIFE, 0, 0},
      {";\nvar y;\nrepweights rw1-rw3 / repcoefs=1 1 1;", VARMETHOD_JACKKNIFE, 0, 0},
      {"varmethod=taylor;\nvar y;\nrepweights rw1-rw3;", VARMETHOD_TAYLOR, 1012, 0},
      {"varmethod=bootstrap(seed=12345 reps=20);\nvar y;\nstrata st;", VARMETHOD_BOOTSTRAP, 0, 0},
  };
  for (const Case &c : cases) {
    // -1 marks a callback that was not reached; it is compared only when the step ends with 0 or
    // 4.
    int32_t method = -1;
    EXPECT_EQ(step_rc(c.statements, [&](ProcContext &ctx) { method = ctx.var_method; }), c.rc)
        << c.statements << log();
    if (c.rc <= 4) EXPECT_EQ(method, c.method) << c.statements;
    // Checked in both directions: a 0 in the table means that the note must be absent, not that it
    // is ignored.
    EXPECT_EQ(step().has(626, 114), c.note == 1) << c.statements;
  }
  // The bootstrap's stream: the seed given, the replicate count by default.
  step_rc("varmethod=bootstrap(seed=12345);\nvar y;\nstrata st;", [](ProcContext &c) {
    EXPECT_EQ(c.design->seed, 12345);
    // SEED= was given without REPS=, so the count is the default 250, where the table's last case
    // asked for 20.
    EXPECT_EQ(c.design->replicate_count, 250);
    EXPECT_NE(c.design->rng_stream, nullptr);
  });
  // REPWEIGHTS without WEIGHT: the replicate weights take the weight role.
  step_rc(";\nvar y;\nrepweights rw1-rw3 / df=2;", [](ProcContext &c) {
    // The list rw1-rw3 expands to three variables, so the replicate count and the levelizer's
    // weight count are both 3, and index 2 of the descriptors is rw3.
    EXPECT_EQ(c.design->repwt_as_weights, 1);
    EXPECT_EQ(c.design->repwt_df, 2);
    EXPECT_EQ(c.design->replicate_count, 3);
    ASSERT_NE(c.design->design_levelizer, nullptr);
    EXPECT_EQ(c.design->design_levelizer->weight_count, 3);
    ASSERT_NE(c.repweight_descs, nullptr);
    EXPECT_STREQ(c.repweight_descs[2].var->name, "rw3");
  });
  // Read after the run, from the messages of the step just finished.
  EXPECT_TRUE(step().has(836, 360));
}

TEST_F(SetupOptions, BadProgramsEndTheirStepAndTheNextStepRuns) {
  // The errors arise at different points: an unknown option, an unknown variable, a missing file,
  // no DATA= at all, and a comment or quoted string left open. The last two could swallow the text
  // of the next step.
  struct Case {
    const char *step;
    int32_t rc;
    const char *error;
  } cases[] = {
      {"proc orvantis data=sample frobnicate; var y; run;", 2000, "at \"frobnicate\": expected an option"},
      {"proc orvantis data=sample; var y nosuch; run;", 2000, "the variable nosuch does not exist"},
      {"proc orvantis data=nosuch; var y; run;", 2000, "nosuch.csv does not exist."},
      {"proc orvantis; var y; run;", 1008, "No input data set was named: give one with DATA=."},
      {"proc orvantis data=sample; var y; /* open\nrun;", 2000, "A comment that begins on line 1 is never closed"},
      {"proc orvantis data=sample; ratio 'open y / x;\nrun;", 2000, "A quoted string that begins on line 1 is never closed"},
  };
  for (const Case &c : cases) {
    // The faulty step and a good one share a program, so the second shows that reading resumes at
    // the next PROC statement.
    int status = run_program(std::string(c.step) + "\nproc orvantis data=sample; var x; run;");
    std::string l = log();
    // An ASSERT, because step(0) and step(1) below need both steps to exist.
    ASSERT_EQ(step_count(), 2u) << c.step << l;
    EXPECT_EQ(step(0).rc, c.rc) << c.step << l;
    EXPECT_NE(l.find(c.error), std::string::npos) << c.step << l;
    EXPECT_EQ(step(1).rc, 0) << l;
    // One failed step makes the whole program return 1, although the last step succeeded.
    EXPECT_EQ(status, 1);
  }
}

TEST_F(SetupOptions, AnEmptyDataSet) {
  // A header line and no rows: the variables can be found but there are no observations. A step on
  // "sample" still ends with 0; the one that reads this file ends with 1008.
  write_data("empty", "y,x\n");
  EXPECT_EQ(step_rc(";\nvar y;"), 0);
  run_program("proc orvantis data=empty; var y; run;");
  EXPECT_EQ(step().rc, 1008) << log();
}

// ESTIMATE and DIFFESTS are read as the grammar has them; they produce no
// output, one NOTE per step says so, and the return code stays 0.
TEST_F(SetupOptions, EstimateAndDiffestsAreReadWithOneNote) {
  // The second case has three ESTIMATE and two DIFFESTS statements and still expects one note. The
  // third compares labels that no ESTIMATE defines and is accepted too. A statement that cannot be
  // read gives 2000 and no note.
  struct Case {
    const char *statements;
    int32_t rc;
    int notes;
  } cases[] = {
      {";\nvar y;\nestimate 'a' y 1;", 0, 1},
      {";\nvar y x;\nestimate 'a' y 1 x -1 / divisor=2;\nestimate 'b' sex('f') 1 sex('m') -1 / alt;\n"
       "estimate 'c' 1 region('n' 's') 0.5;\ndiffests 'a' - 'b';\ndiffests 'b' - 'c';",
       0, 1},
      {";\nvar y;\ndiffests 'a' - 'b';", 0, 1},
      {";\nvar y;\nestimate y 1;", 2000, 0},        // the label is required
      {";\nvar y;\ndiffests 'a' 'b';", 2000, 0},   // so is the minus sign
      {";\nvar y;", 0, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(step_rc(c.statements), c.rc) << c.statements << "\n" << log();
    // An exact count, so a note issued once per statement would fail.
    EXPECT_EQ(step().count(625, 3089), c.notes) << c.statements;
  }
  // The step's tables are those of the same step without the statements.
  write_data("five", "y\n1\n2\n3\n4\n10\n");
  auto out = orv_test::run_program_output(
      "proc orvantis data=five mean sum; var y; estimate 'e' y 1; diffests 'e' - 'e'; run;", library());
  EXPECT_EQ(out.return_code(), 0) << out.log;
  EXPECT_TRUE(out.has_message(625, 3089));
  EXPECT_NE(out.log.find("NOTE: The ESTIMATE and DIFFESTS statements are read and produce no output."), std::string::npos)
      << out.log;
  // The statements must not raise a warning either, since the step is to end with 0.
  EXPECT_EQ(out.log.find("WARNING"), std::string::npos) << out.log;
  EXPECT_DOUBLE_EQ(out.value("Statistics", "y", "Mean"), 4.0);
  EXPECT_DOUBLE_EQ(out.value("Statistics", "y", "Sum"), 20.0);
}

}  // namespace
