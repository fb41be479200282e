// The design set-up on data: replicate coefficients, HADAMARD=, MH= and
// odd but valid statements.
#include <gtest/gtest.h>

#include <vector>

#include "design/design_context.h"
#include "support/step_fixture.h"

namespace {

using orv_test::StepTest;

// Runs each case as a complete step on "sample", and looks at the design through a callback that
// receives the step's context.
class Design : public StepTest {
 protected:
  // The statements continue the PROC line, so a case that starts with ";" adds no PROC options. If
  // no step ran the result is -1, which no case expects.
  int32_t rc(const std::string &statements, std::function<void(ProcContext &)> check = nullptr) {
    run_program("proc orvantis data=sample " + statements + "\nrun;", std::move(check));
    return step_count() ? step().rc : -1;
  }
};

TEST_F(Design, ReplicateCoefficients) {
  // Four rows for three replicate weights: the first three are used and the rest ignored. The two
  // rows of "fewcoef" are too few and end the step with 3000.
  write_data("coefs", "Coefficient\n0.5\n0.25\n0.125\n0.0625\n");
  write_data("onecoef", "JKCoef\n0.75\n");
  write_data("badcoef", "RepCoef\n1\n-2\n3\n");
  write_data("fewcoef", "Coefficient\n1\n2\n");
  // A single coefficient, from a list or a data set, is repeated for all three replicates, while a
  // list of two is refused. The two DF= cases sit on either side of a lower limit: 1.1e-8 passes
  // and 1e-8 does not. Group 0 means that no message is looked for.
  struct Case {
    const char *statements;
    int32_t rc;
    std::vector<double> coefficients;
    int group, number;
  } cases[] = {
      {";\nvar y;\nrepweights rw1-rw3 / jkcoefs=0.75;", 0, {0.75, 0.75, 0.75}, 0, 0},
      {";\nvar y;\nrepweights rw1-rw3 / jkcoefs=0.5 0.5;", 3000, {}, 836, 300},
      {";\nvar y;\nrepweights rw1-rw3 / repcoefs=coefs;", 0, {0.5, 0.25, 0.125}, 0, 0},
      {";\nvar y;\nrepweights rw1-rw3 / repcoefs=onecoef;", 0, {0.75, 0.75, 0.75}, 836, 1332},
      {";\nvar y;\nrepweights rw1-rw3 / repcoefs=badcoef;", 3000, {}, 836, 1312},
      {";\nvar y;\nrepweights rw1-rw3 / jkcoefs=fewcoef;", 3000, {}, 836, 301},
      {";\nvar y;\nrepweights rw1-rw3 / jkcoefs=1 -1 1;", 3000, {}, 836, 302},
      {"varmethod=brr;\nvar y;\nrepweights rw1-rw3 / repcoefs=1 1 1;", 4, {}, 836, 1304},
      {";\nvar y;\nrepweights rw1-rw3 / df=0;", 3000, {}, 836, 200},
      {";\nvar y;\nrepweights rw1-rw3 / df=1.1e-8;", 0, {}, 0, 0},
      {";\nvar y;\nrepweights rw1-rw3 / df=1e-8;", 3000, {}, 836, 200},
      {";\nvar y;\nrepweights rw1 sex;", 3000, {}, 836, 2060},
      {";\nvar y;\nrepweights rw1;", 3000, {}, 836, 2070},
      {"varmethod=jk(outweights=rwout);\nvar y;\nrepweights rw1-rw3;", 3000, {}, 626, 117},
  };
  for (const Case &c : cases) {
    std::vector<double> got;
    EXPECT_EQ(rc(c.statements, [&](ProcContext &ctx) {
                // The values are copied out during the step, for comparison after it. Without a
                // design or coefficients `got` stays empty, which is what the BRR and DF=1.1e-8
                // cases expect.
                if (ctx.design && ctx.design->rep_coefficients)
                  got.assign(ctx.design->rep_coefficients, ctx.design->rep_coefficients + ctx.design->replicate_count);
              }),
              c.rc)
        << c.statements << "\n" << log();
    // Coefficients are compared only for steps that end with 0 or 4.
    if (c.rc <= 4) EXPECT_EQ(got, c.coefficients) << c.statements;
    if (c.group) EXPECT_TRUE(step().has(c.group, c.number)) << c.statements;
  }
}

TEST_F(Design, HadamardAndBootstrapSampleSizes) {
  // Four rows by two columns: without REPS= the replicate count is 4, REPS=2 takes 2, and REPS=8
  // asks for more than the matrix has and fails with 1012.
  write_data("had", "c1,c2\n1,1\n1,-1\n-1,1\n-1,-1\n");
  write_data("nsz", "st,_nsize_\n1,1\n2,1\n");
  // The same sizes under the column name "count" instead of "_nsize_"; the step ends with 3000.
  write_data("nsz2", "st,count\n1,1\n2,1\n");
  struct Case {
    const char *statements;
    int32_t rc;
    int group, number;
    int32_t replicates;
  } cases[] = {
      {"varmethod=brr(hadamard=had reps=2);\nvar y;\nstrata st;", 0, 836, 2282, 2},
      {"varmethod=brr(hadamard=had);\nvar y;\nstrata st;", 0, 836, 2285, 4},
      {"varmethod=brr(hadamard=had reps=8);\nvar y;\nstrata st;", 1012, 836, 2284, 8},
      {"varmethod=bootstrap(mh=nsz reps=10);\nvar y;\nstrata st;", 0, 0, 0, 10},
      {"varmethod=bootstrap(mh=nsz2);\nvar y;\nstrata st;", 3000, 836, 2259, 250},
      {"varmethod=bootstrap(mh=nsz);\nvar y;", 3000, 836, 5346, 250},
      {"varmethod=bootstrap(mh=(2 3.5));\nvar y;\nstrata st;", 1008, 836, 5356, 250},
      {"varmethod=bootstrap(mh=3 seed=12.5);\nvar y;\nstrata st;", 0, 836, 218, 250},
      {"varmethod=bootstrap(seed=2147483648);\nvar y;\nstrata st;", 0, 836, 219, 250},
      {"varmethod=bootstrap(reps=5);\nvar y;\nrepweights rw1-rw3;", 4, 836, 210, 3},
  };
  for (const Case &c : cases) {
    // Stays -1 if the callback is not reached, so a successful case cannot match by accident.
    int32_t reps = -1;
    EXPECT_EQ(rc(c.statements, [&](ProcContext &ctx) { reps = ctx.design->replicate_count; }), c.rc)
        << c.statements << "\n" << log();
    if (c.group) EXPECT_TRUE(step().has(c.group, c.number)) << c.statements;
    // The replicate number listed for a failing case is not compared.
    if (c.rc <= 4) EXPECT_EQ(reps, c.replicates) << c.statements;
  }
  // A sample size data set gets a levelizer of its own, here with one class variable to go with
  // the one STRATA variable.
  rc("varmethod=bootstrap(mh=nsz);\nvar y;\nstrata st;", [](ProcContext &c) {
    ASSERT_NE(c.design->nsize_levelizer, nullptr);
    EXPECT_EQ(c.design->nsize_levelizer->design->class_count, 1);
    EXPECT_STREQ(c.design->nsize_var->name, "_nsize_");
  });
}

// Odd but valid steps go through the set-up without harm.
TEST_F(Design, OddStatements) {
  // Only the return code is compared. The cases include repeated variables and effects, a ratio
  // with only a label, a zero percentage, quantiles at both ends, and a STRATA variable used again
  // in CLUSTER.
  struct Case {
    const char *statements;
    int32_t rc;
  } cases[] = {
      {";\nvar y;\ndomain sex*sex*sex region*sex sex;", 0},
      {";\nvar y x;\nratio y y / y y;", 0},
      {";\nvar y;\nratio 'l' / ;", 0},
      {";\nvar y;\ndomain sex('a' 'b')('c') region;", 0},
      {"varmethod=jk;\nvar y;\npoststrata region / posttotal=(1 2 3) outpswgt=psout;", 0},
      {";\nvar y;\npoststrata region / pspct=(50 50 0);", 0},
      {"varmethod=brr(fay=0.5 printh);\nvar y;\nstrata st;\ncluster psu;\npoststrata region / posttotal=(1 2 3);", 0},
      {"quantile=(0 1) percentile=(0 100) deciles quartiles all allgeo;\nvar y sex;", 0},
      {"plots=all;\nvar sex;", 4},
      {"varmethod=jk;\nvar y;\nstrata st st;\ncluster st psu;", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(rc(c.statements), c.rc) << c.statements << "\n" << log();
}

}  // namespace
