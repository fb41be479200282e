// The statistic evaluator's edge cases, the design effect of a census and
// of variances held at powers of 2, and the clearing of the DOMAIN level
// requests at the end of a group.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "estimate/doda_vector.h"
#include "estimate/domain.h"
#include "estimate/estimate.h"
#include "frame/missing_values.h"
#include "support/test_host.h"

namespace {

DodaVector zero() {
  DodaVector v;
  std::memset(&v, 0, sizeof v);
  return v;
}

bool is(double x, uint64_t bits) { return double_bits(x) == bits; }

TEST(StatisticRules, ExtremesFollowTheOrderOfTheSpecialMissingValues) {
  DodaVector v = zero();
  for (double x : {3.0, missing_neg_inf(), 5.0}) evaluate_statistic(DODA_MIN, x, &v, COLKIND_CONTINUOUS, 0);
  EXPECT_TRUE(is(v.slot[DODA_MIN], MISSING_NEG_INF_BITS));
  v = zero();
  for (double x : {3.0, missing_pos_inf()}) evaluate_statistic(DODA_MAX, x, &v, COLKIND_CONTINUOUS, 0);
  EXPECT_TRUE(is(v.slot[DODA_MAX], MISSING_POS_INF_BITS));
  v = zero();
  for (double x : {3.0, missing_std()}) evaluate_statistic(DODA_MIN, x, &v, COLKIND_CONTINUOUS, 0);
  EXPECT_TRUE(is(v.slot[DODA_MIN], MISSING_STD_BITS));
  // A level column has no extremes.
  v = zero();
  evaluate_statistic(DODA_MAX, 7, &v, COLKIND_LEVEL, 0);
  evaluate_statistic(DODA_RANGE, 0, &v, COLKIND_LEVEL, 0);
  EXPECT_TRUE(is(v.slot[DODA_MAX], MISSING_UNDERSCORE_BITS));
  EXPECT_TRUE(is(v.slot[DODA_RANGE], MISSING_UNDERSCORE_BITS));
}

TEST(StatisticRules, VarianceTermsAndTheirThreshold) {
  // t = (1 - f) n ZSS / (n - 1); a ZSS below 2^-106 and a little of the
  // units' uncorrected sum of squares, ZSS + n ZMEAN^2, adds 0, however
  // small the values: the floor is a share, not an amount.
  DodaVector v = zero();
  v.slot[DODA_ZSS] = 2.0;
  v.slot[DODA_FRACTION] = 0.25;
  evaluate_statistic(DODA_VAR, 4, &v, COLKIND_CONTINUOUS, 1);
  EXPECT_DOUBLE_EQ(v.slot[DODA_VAR], 0.75 * 4 * 2.0 / 3);
  // So does a ZSS within the rounding that the data which formed the units'
  // values leave (ZSS_NOISE, SS_NOISE): the residue of values that are 0.
  struct Case {
    double zss, zmean, noise, var;  // var: the term the rule adds with n = 2
  } cases[] = {
      {1e-33, 0, 0, 2e-33},           // small values, all of them deviation: kept
      {1e-300, 0, 0, 2e-300},         // however small
      {1e-33, 1, 0, 0},               // a rounding residue beside ZMEAN^2 = 1
      {3e-32, 1, 0, 6e-32},           // above 2^-106 of 2 + 3e-32
      {1e-20, 707106.78, 0, 0},       // below 2^-106 of about 1e12
      {2e-20, 707106.78, 0, 4e-20},   // above it
      {-1e-40, 0, 0, 0},              // negative
      {2.2e-33, 4.7e-17, 3.2e-33, 0},  // residues of units whose values are 0
      {2.2e-33, 4.7e-17, 2e-33, 4.4e-33},  // above the rounding of the data
      {2.2e-303, 4.7e-152, 3.2e-303, 0},   // however small
  };
  for (const Case &c : cases) {
    v = zero();
    v.slot[DODA_ZSS] = c.zss;
    v.slot[DODA_ZMEAN] = c.zmean;
    v.slot[DODA_ZSS_NOISE] = c.noise;
    evaluate_statistic(DODA_VAR, 2, &v, COLKIND_CONTINUOUS, 1);
    EXPECT_EQ(v.slot[DODA_VAR], c.var) << c.zss << " about " << c.zmean;
    // The same for the variance of the total, from SSOFCLUS about MPSUSUM.
    v = zero();
    v.slot[DODA_SSOFCLUS] = c.zss;
    v.slot[DODA_MPSUSUM] = c.zmean;
    v.slot[DODA_SS_NOISE] = c.noise;
    evaluate_statistic(DODA_VARSUM, 2, &v, COLKIND_CONTINUOUS, 1);
    EXPECT_EQ(v.slot[DODA_VARSUM], c.var) << c.zss << " about " << c.zmean;
  }
  // A unit count below 1 makes the variance missing for good.
  v = zero();
  evaluate_statistic(DODA_VAR, 0, &v, COLKIND_CONTINUOUS, 1);
  evaluate_statistic(DODA_VAR, 5, &v, COLKIND_CONTINUOUS, 1);
  EXPECT_TRUE(is(v.slot[DODA_VAR], MISSING_STD_BITS));
}

TEST(StatisticRules, FractionsDegreesOfFreedomAndMeanUnitTotals) {
  DodaVector v = zero();
  v.slot[DODA_NOBS] = 10;
  evaluate_statistic(DODA_FRACTION, 10, &v, COLKIND_CONTINUOUS, 0);
  EXPECT_EQ(v.slot[DODA_FRACTION], 1.0);
  for (double x : {0.0, 5.0, missing_std()}) {
    evaluate_statistic(DODA_FRACTION, x, &v, COLKIND_CONTINUOUS, 0);
    EXPECT_TRUE(is(v.slot[DODA_FRACTION], MISSING_STD_BITS)) << x;
  }
  // DF without strata: units minus 1; never negative.
  v = zero();
  v.slot[DODA_NCLU] = 7;
  evaluate_statistic(DODA_DF, 0, &v, COLKIND_CONTINUOUS, 1);
  EXPECT_EQ(v.slot[DODA_DF], 6);
  v.slot[DODA_NCLU] = 2;
  evaluate_statistic(DODA_DF, 3, &v, COLKIND_CONTINUOUS, 1);
  EXPECT_TRUE(is(v.slot[DODA_DF], MISSING_STD_BITS));
  // The whole-sample mean unit total with no population units.
  v = zero();
  v.slot[DODA_SUM] = -4;
  evaluate_statistic(DODA_MPSUSUM, 0, &v, COLKIND_CONTINUOUS, 99);
  EXPECT_TRUE(is(v.slot[DODA_MPSUSUM], MISSING_NEG_INF_BITS));
  v.slot[DODA_SUM] = 0;
  evaluate_statistic(DODA_MPSUSUM, 0, &v, COLKIND_CONTINUOUS, 99);
  EXPECT_TRUE(is(v.slot[DODA_MPSUSUM], MISSING_STD_BITS));
}

TEST(StatisticRules, LimitsOfAProportionStayInsideZeroAndOne) {
  DodaVector v = zero();
  v.slot[DODA_MEAN] = 0.05;
  v.slot[DODA_VAR] = 0.04;
  v.slot[DODA_SUM] = 1;
  v.slot[DODA_VARSUM] = 25;
  v.slot[DODA_DF] = 10;
  finish_statistics(&v, COLKIND_LEVEL, 1, 0.05);
  EXPECT_DOUBLE_EQ(v.slot[DODA_STDERR], 0.2);
  EXPECT_EQ(v.slot[DODA_CLM], 0.0);
  EXPECT_LE(v.slot[DODA_UPPERCLMEAN], 1.0);
  EXPECT_EQ(v.slot[DODA_CLSUM], 0.0);
  // Missing letters map as documented.
  EXPECT_TRUE(is(char_to_special_missing('A'), 0xFFFFBE0000000000ull));
  EXPECT_TRUE(is(char_to_special_missing('-'), MISSING_UNDERSCORE_BITS));
  EXPECT_EQ(special_missing_index(char_to_special_missing('Z')), 28);
  EXPECT_EQ(special_missing_index(char_to_special_missing('_')), 1);
  EXPECT_EQ(special_missing_index(3.5), 0);
}

TEST(GroupEnd, DesignEffectOfACensusIsMissingNotADivisionByZero) {
  ProcContext ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.deff_requested = 1;
  DodaVector v = zero();
  v.slot[DODA_VAR] = 2;
  v.slot[DODA_DEFF] = 4;
  ctx.overall_fraction = 0.5;
  ctx.overall_fraction_rest = 0.5;
  apply_design_effect(&ctx, &v);
  EXPECT_DOUBLE_EQ(v.slot[DODA_DEFF], 1.0);
  for (double f : {1.0, 1.25}) {
    v.slot[DODA_DEFF] = 4;
    ctx.overall_fraction = f;
    ctx.overall_fraction_rest = 1 - f;
    apply_design_effect(&ctx, &v);
    EXPECT_TRUE(is(v.slot[DODA_DEFF], MISSING_STD_BITS)) << f;
  }
  v.slot[DODA_DEFF] = 0;  // no variance under simple random sampling
  ctx.overall_fraction = 0;
  apply_design_effect(&ctx, &v);
  EXPECT_TRUE(is(v.slot[DODA_DEFF], MISSING_STD_BITS));
}

TEST(GroupEnd, DesignEffectOfVariancesHeldAtPowersOfTwo) {
  // A variance of the mean held at 2^2k that lies below or above the
  // numbers once unscaled (missing and named by unscale_variances), over a
  // simple-random-sampling variance held at 2^kb: the design effect is their
  // ratio wherever that is a number, else missing with its own bit.
  struct Case {
    double var;
    int32_t k;  // VAR times 2^2k
    double base;
    int32_t kb;  // DEFF times 2^kb
    double fraction;
    double deff;  // NaN: missing
    int32_t bit;  // of the design effect
  } cases[] = {
      {0.75, 900, 0.5, 1800, 0, 1.5, 0},                                   // both about 2^-1800
      {0.75, 900, 0.5, 1800, 0.25, 2.0, 0},                                // over (1 - f)
      {0.75, 520, std::ldexp(0.5, -1000), 0, 0, std::ldexp(1.5, -40), 0},  // the base as it is
      {0, 900, 0.5, 1800, 0, 0.0, 0},                                      // no design variance
      {0.75, -600, 0.5, 0, 0, NAN, DODA_OVERFLOW_DEFF},                    // 1.5 times 2^1200
      {0.75, 600, 0.5, 0, 0, NAN, DODA_UNDERFLOW_DEFF},                    // 1.5 times 2^-1200
      {0.75, 600, 0.5, 1100, 0, std::ldexp(1.5, -100), 0},                 // at scales apart
  };
  ProcContext ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.deff_requested = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.k) + " " + std::to_string(c.kb));
    DodaVector v = zero();
    v.slot[DODA_VAR] = c.var;
    v.slot[DODA_VAR_SCALE] = c.k;
    v.slot[DODA_DEFF] = c.base;
    v.slot[DODA_DEFF_SCALE] = c.kb;
    ctx.overall_fraction = c.fraction;
    ctx.overall_fraction_rest = 1 - c.fraction;
    unscale_variances(&v);
    const int32_t range = c.var == 0 ? 0 : c.k > 0 ? DODA_UNDERFLOW_VAR_VALUE : DODA_OVERFLOW_VAR_VALUE;
    EXPECT_EQ((int32_t)v.slot[DODA_OVERFLOW], range);
    if (range) EXPECT_TRUE(is(v.slot[DODA_VAR], MISSING_STD_BITS));
    apply_design_effect(&ctx, &v);
    if (std::isnan(c.deff))
      EXPECT_TRUE(is(v.slot[DODA_DEFF], MISSING_STD_BITS)) << v.slot[DODA_DEFF];
    else
      EXPECT_EQ(v.slot[DODA_DEFF], c.deff);
    EXPECT_EQ((int32_t)v.slot[DODA_OVERFLOW], range | c.bit);
    EXPECT_EQ(v.slot[DODA_DEFF_SCALE], 0);
  }
}

class RangeNames : public orv_test::HostTest {};

TEST_F(RangeNames, TheDesignEffectIsNamedBesideTheVariances) {
  auto text = [](HostStringHandle h) {
    const char *chars = nullptr;
    int32_t length = 0;
    if (h) host_string_chars(nullptr, h, &chars, &length);
    return std::string(chars ? chars : "", (size_t)length);
  };
  EXPECT_EQ(text(underflow_names(DODA_UNDERFLOW_VAR_VALUE | DODA_UNDERFLOW_DEFF)),
            "the variance of the mean; the design effect");
  EXPECT_EQ(text(overflow_names(DODA_OVERFLOW_DEFF)), "the design effect");
  // A variance missing with its standard error, whose value is requested,
  // is named once (it was named twice); its value alone as before.
  ProcContext ctx;
  std::memset(&ctx, 0, sizeof ctx);
  int32_t codes[] = {DODA_VAR, DODA_VARSUM};
  ctx.doda_codes = codes;
  ctx.doda_keyword_count = 2;
  auto shown = [&](int32_t bits) { return shown_range_bits(&ctx, bits); };
  EXPECT_EQ(text(underflow_names(shown(DODA_UNDERFLOW_VAR | DODA_UNDERFLOW_VAR_VALUE | DODA_UNDERFLOW_VARSUM |
                                       DODA_UNDERFLOW_VARSUM_VALUE))),
            "the variance of the mean (its standard error and limits); the variance of the total (its standard "
            "deviation and limits)");
  EXPECT_EQ(text(overflow_names(shown(DODA_OVERFLOW_VAR | DODA_OVERFLOW_VAR_VALUE | DODA_OVERFLOW_VARSUM_VALUE))),
            "the variance of the mean (its standard error and limits); the variance of the total");
  EXPECT_EQ(text(underflow_names(shown(DODA_UNDERFLOW_VAR_VALUE))), "the variance of the mean");
  // The total's variance is named only beside a statistic formed from it:
  // none with MEAN STDERR alone, each of them on its own names it.
  const int32_t both = DODA_UNDERFLOW_VAR | DODA_UNDERFLOW_VARSUM | DODA_OVERFLOW_VARSUM;
  int32_t mean_only[] = {DODA_MEAN, DODA_STDERR};
  ctx.doda_codes = mean_only;
  ctx.doda_keyword_count = 2;
  EXPECT_EQ(text(underflow_names(shown(both))), "the variance of the mean (its standard error and limits)");
  EXPECT_EQ(text(overflow_names(shown(both))), "");
  for (int32_t code : {DODA_VARSUM, DODA_STDDEV, DODA_CVSUM, DODA_UPPERCLSUM, DODA_CLSUM, DODA_LCLSUM, DODA_UCLSUM}) {
    int32_t one[] = {DODA_MEAN, code};
    ctx.doda_codes = one;
    EXPECT_EQ(text(underflow_names(shown(both))),
              "the variance of the mean (its standard error and limits); the variance of the total (its standard "
              "deviation and limits)")
        << code;
    EXPECT_EQ(text(overflow_names(shown(both))), "the variance of the total (its standard deviation and limits)")
        << code;
  }
}

TEST(GroupEnd, LevelRequestsAreClearedWithinTheirOwnArrays) {
  // A request that names one effect of three: only its own slot is reset
  // (the array is exactly one int long; a sanitizer build catches a write past it).
  ProcContext ctx;
  std::memset(&ctx, 0, sizeof ctx);
  std::vector<int32_t> *one = new std::vector<int32_t>(1, 5);
  std::vector<int32_t> two(2, 7);
  DomainLevelRequest requests[2];
  std::memset(requests, 0, sizeof requests);
  requests[0].effect_count = 1;
  requests[0].levels = one->data();
  requests[1].effect_count = 2;
  requests[1].levels = two.data();
  ctx.domain_requests = requests;
  ctx.domain_request_count = 2;
  ctx.domain_count = 3;
  ctx.domain_effect_count = 3;
  clear_domain_level_requests(&ctx);
  EXPECT_EQ((*one)[0], -1);
  EXPECT_EQ(two[0], -1);
  EXPECT_EQ(two[1], -1);
  delete one;
}

}  // namespace
