// Variable roles and tables: DOMAIN effects with their options and level
// requests, RATIO statements, analysis variables and class variables.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/step_fixture.h"

namespace {

using orv_test::StepTest;

class Variables : public StepTest {};

std::vector<int32_t> ints(const int32_t *p, int32_t n) { return p ? std::vector<int32_t>(p, p + n) : std::vector<int32_t>(); }

TEST_F(Variables, DomainEffectsOptionsAndLevelRequests) {
  bool seen = false;
  run_program("proc orvantis data=sample; var y;\n"
              "domain sex region*grp('1' '2') / cldiff lower upper;\n"
              "domain region*grp sex*region sex / cov adj=bon;\n"
              "run;",
              [&](ProcContext &c) {
                seen = true;
                ASSERT_EQ(c.domain_effect_count, 3);
                EXPECT_EQ(c.domain_statement_count, 2);
                EXPECT_EQ(ints(c.domain_effect_var_counts, 3), (std::vector<int32_t>{1, 2, 2}));
                EXPECT_EQ(ints(c.domain_effect_vars, 5), (std::vector<int32_t>{6, 7, 11, 6, 7}));
                EXPECT_EQ(ints(c.domain_statements[0].effects, c.domain_statements[0].effect_count), (std::vector<int32_t>{0, 1}));
                EXPECT_EQ(ints(c.domain_statements[1].effects, c.domain_statements[1].effect_count), (std::vector<int32_t>{0, 1, 2}));
                EXPECT_STREQ(c.domain_names[1], "region*grp");
                EXPECT_STREQ(c.domain_names[2], "sex*region");
                EXPECT_EQ(c.domain_var_count, 3);
                // sex: LOWER, UPPER and CLDIFF give CLDIFF and DIFFMEANS; COV and ADJUST join from the second.
                const uint8_t *o = c.domain_diff_options[0];
                EXPECT_EQ(std::vector<int>(o, o + 7), (std::vector<int>{0, 0, 1, 1, 1, 1, 0}));
                o = c.domain_diff_options[2];
                EXPECT_EQ(std::vector<int>(o, o + 7), (std::vector<int>{0, 0, 0, 1, 1, 1, 0}));
                EXPECT_TRUE(c.domain_cov_requested);
                EXPECT_TRUE(c.domain_cov_printed);
                EXPECT_FALSE(c.domain_cov_only);
                ASSERT_EQ(c.domain_request_count, 2);
                EXPECT_EQ(c.domain_requests[0].var_number, 11);
                EXPECT_STREQ(c.domain_requests[0].text, "1");
                EXPECT_STREQ(c.domain_requests[1].text, "2");
                EXPECT_EQ(c.domain_requests[1].effects[0], 1);
                EXPECT_EQ(c.domain_level_selected[1], 1);
                EXPECT_EQ(c.domain_level_selected[0], 0);
                // Each effect variable has its class entry.
                for (int k = 0; k < 5; ++k) {
                  int32_t ci = c.domain_effect_class_index[k];
                  ASSERT_GE(ci, 0);
                  EXPECT_EQ(c.class_vars[ci].descriptor->var_number, c.domain_effect_vars[k]);
                }
                EXPECT_EQ(c.domain_levelizer, nullptr);  // Taylor without RATIO
              });
  EXPECT_TRUE(seen) << log();
  EXPECT_EQ(step().rc, 4);  // CLDIFF with LOWER and with UPPER
  EXPECT_EQ(step().count(625, 508), 2);
}

TEST_F(Variables, EqualEffectsAndDomainWithStacking) {
  run_program("proc orvantis data=sample; var y; domain sex*region; domain region*sex sex*region sex*region; run;",
              [](ProcContext &c) {
                EXPECT_EQ(c.domain_effect_count, 2);
                EXPECT_EQ(c.domain_statements[1].effect_count, 2);
              });
  EXPECT_EQ(step().rc, 0) << log();
  run_program("proc orvantis data=sample stacking; var y; domain sex / diffmeans; run;");
  EXPECT_EQ(step().rc, 3000);
  EXPECT_TRUE(step().has(625, 265));
  run_program("proc orvantis data=sample stacking varmethod=jk; var y; domain sex; run;");
  EXPECT_EQ(step().rc, 3000);
  EXPECT_TRUE(step().has(625, 262));
}

TEST_F(Variables, RatioStatements) {
  run_program("proc orvantis data=sample; var y; class grp;\n"
              "ratio 'a' y x / w;\n"
              "ratio grp / y (lower=5 upper=1);\n"
              "ratio / x;\n"
              "run;",
              [](ProcContext &c) {
                ASSERT_EQ(c.ratio_count, 2);
                const RatioStatement &a = c.ratio_statements[0];
                EXPECT_STREQ(a.label, "a");
                EXPECT_EQ(a.num_count, 2);
                EXPECT_EQ(ints(a.num_kind, 2), (std::vector<int32_t>{1, 1}));
                const RatioStatement &b = c.ratio_statements[1];
                EXPECT_EQ(b.num_kind[0], 2);  // grp is a CLASS variable: a new categorical analysis variable
                EXPECT_FALSE(b.lower_given);
                EXPECT_TRUE(std::isnan(b.lower_bound));
                EXPECT_EQ(c.continuous_count, 3);  // y, then x and w from the first RATIO statement
                EXPECT_EQ(c.categorical_count, 1);
                // Three ratio pairs, the continuous crossing, the categorical crossing and
                // the crossing of grp.
                EXPECT_EQ(c.crossing_count, 2 * 1 + 1 * 1 + 1 + 2);
              });
  EXPECT_EQ(step().rc, 4) << log();
  EXPECT_TRUE(step().has(625, 380));
  EXPECT_TRUE(step().has(625, 2010));
  // A RATIO variable that is a BY variable.
  run_program("proc orvantis data=sample; var y; by grp; ratio grp / x; run;");
  EXPECT_EQ(step().rc, 3000);
  EXPECT_TRUE(step().has(625, 140));
}

TEST_F(Variables, AnalysisAndClassVariables) {
  run_program("proc orvantis data=sample; var y sex region x y; class region; strata st; cluster psu; weight w; run;",
              [](ProcContext &c) {
                EXPECT_EQ(c.continuous_count, 2);
                EXPECT_EQ(c.categorical_count, 2);
                EXPECT_EQ(c.categorical_name_width, 6);
                EXPECT_EQ(c.strata_count, 1);
                EXPECT_EQ(c.design_var_count, 2);
                EXPECT_EQ(c.cluster_var_count, 1);
                ASSERT_NE(c.weight_var, nullptr);
                EXPECT_STREQ(c.weight_var[0]->name, "w");
                // Class entries: strata, strata-plus-cluster, CLASS, categorical.
                EXPECT_EQ(c.class_var_count, 4);
                EXPECT_EQ(c.strata_table[0].class_index, 0);
                EXPECT_EQ(c.categorical_vars[0].class_index, 3);  // sex
                EXPECT_EQ(c.categorical_vars[1].class_index, 2);  // region, the CLASS variable
                EXPECT_EQ(c.max_name_length, 6);
              });
  EXPECT_EQ(step().rc, 0) << log();
  // The default list: the numeric variables not used in another role; with
  // REPWEIGHTS the STRATA and CLUSTER variables are not set aside.
  struct Case {
    const char *statements;
    int32_t continuous;
  } cases[] = {{"by grp; strata st; cluster psu; weight w;", 11},
               {"by grp; strata st; cluster psu; weight w; repweights rw1-rw3;", 10}};
  for (const Case &k : cases) {
    int32_t n = -1;
    run_program(std::string("proc orvantis data=sample; ") + k.statements + " run;", [&](ProcContext &c) {
      EXPECT_TRUE(c.var_list_default);
      n = c.continuous_count;
    });
    EXPECT_EQ(n, k.continuous) << k.statements << log();
  }
}

}  // namespace
