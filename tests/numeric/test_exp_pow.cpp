// Exponential and power with overflow traps.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

#include "frame/missing_values.h"
#include "numeric/exp_pow.h"
#include "support/test_host.h"

namespace {

class ExpPow : public orv_test::HostTest {
 protected:
  // Records the platform exceptions and lets execution continue.
  void SetUp() override {
    HostTest::SetUp();
    rt().set_exception_handler([this](uint32_t code, uint32_t flags) {
      raised.push_back(code);
      EXPECT_EQ(flags, 0u);
      return true;
    });
  }
  void TearDown() override {
    rt().set_exception_handler(nullptr);
    HostTest::TearDown();
  }
  std::vector<uint32_t> raised;
};

TEST_F(ExpPow, ExponentialEdgesAndAccuracy) {
  EXPECT_TRUE(std::isfinite(exp_with_overflow_trap(709.78)));
  EXPECT_TRUE(raised.empty());
  EXPECT_EQ(double_bits(exp_with_overflow_trap(-708.4)), 0u);
  EXPECT_EQ(exp_with_overflow_trap(1e-21), 1.0);
  EXPECT_EQ(exp_with_overflow_trap(0), 1.0);
  EXPECT_TRUE(std::isnan(exp_with_overflow_trap(missing_std())));
  // Cody and Waite with ln 2 as one double: a few units in the last place.
  double worst = 0;
  for (double x = -708; x < 709.7; x += 0.731) worst = std::max(worst, std::fabs(exp_with_overflow_trap(x) / std::exp(x) - 1));
  // Measured 8.0e-14: the rounding of n ln 2 in one double grows with |x| (2e-16 near 0).
  EXPECT_LT(worst, 1e-13);
  EXPECT_TRUE(raised.empty());
  double r = exp_with_overflow_trap(709.783);
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], EXCEPTION_FLT_OVERFLOW);
  EXPECT_TRUE(std::isinf(r));  // computed on after the handler continued
}

TEST_F(ExpPow, OverflowEndsTheStepWithoutAHandler) {
  rt().set_exception_handler(nullptr);
  EXPECT_THROW(exp_with_overflow_trap(800), qum::StepAbort);
  EXPECT_NE(log_text().find("floating-point overflow"), std::string::npos);
}

TEST_F(ExpPow, PowerEdgeCases) {
  struct Case { double x, y; uint64_t expect; uint32_t exception; } cases[] = {
      {0, 0, double_bits(1.0), 0}, {0, -2, double_bits(0.0), 0}, {-0.0, 3, double_bits(0.0), 0},
      {2, 10, double_bits(1024.0), 0}, {2, -2, double_bits(0.25), 0}, {-3, 3, double_bits(-27.0), 0},
      {-2, 0.5, double_bits(DBL_MAX), EXCEPTION_NEGATIVE_BASE_POWER},
      {-2, 3e9, double_bits(DBL_MAX), EXCEPTION_NEGATIVE_BASE_POWER},
      {4, 0.5, double_bits(2.0), 0}, {1, 2.5, double_bits(1.0), 0},
      {2, 3e9, double_bits(DBL_MAX), EXCEPTION_FLT_OVERFLOW}, {0.5, 3e9, double_bits(0.0), 0},
      {10, 400.5, MISSING_STD_BITS, 0}, {10, -400.5, double_bits(0.0), 0}};
  for (const Case &c : cases) {
    raised.clear();
    double r = pow_with_overflow_trap(c.x, c.y);
    EXPECT_EQ(double_bits(r), c.expect) << c.x << "^" << c.y;
    if (c.exception) {
      ASSERT_EQ(raised.size(), 1u) << c.x << "^" << c.y;
      EXPECT_EQ(raised[0], c.exception);
    } else {
      EXPECT_TRUE(raised.empty()) << c.x << "^" << c.y;
    }
  }
  // The integral power that leaves the range goes to the platform layer too.
  raised.clear();
  EXPECT_TRUE(std::isinf(pow_with_overflow_trap(10, 400)));
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], EXCEPTION_FLT_OVERFLOW);
}

TEST_F(ExpPow, FractionalPowerAccuracy) {
  // The final step uses ln 2 as one double: a little less than correctly rounded.
  double worst = 0;
  for (double x = 1e-3; x < 1e3; x *= 1.37)
    for (double y = -40.3; y < 40; y += 2.9) {
      double ref = std::pow(x, y);
      if (ref == 0 || std::isinf(ref)) continue;
      worst = std::max(worst, std::fabs(pow_with_overflow_trap(x, y) / ref - 1));
    }
  EXPECT_LT(worst, 1e-15);  // measured 2.2e-16
  EXPECT_EQ(exp_minus_one(0), 0);
  EXPECT_NEAR(exp_minus_one(1e-5), std::expm1(1e-5), 1e-20);
  EXPECT_NEAR(exp_minus_one(0.5), std::expm1(0.5), 1e-15);
}

}  // namespace
