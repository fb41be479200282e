// Logarithms about a centre and exponentials back (numeric/log_scale.h),
// against 50-digit arithmetic.
#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_bin_float.hpp>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>

#include "frame/missing_values.h"
#include "numeric/log_scale.h"

namespace {

using Big = boost::multiprecision::cpp_bin_float_50;

// |got - want| in units of 2^-52 of want.
double ulps(double got, const Big &want) { return (double)(abs(Big(got) - want) / abs(want)) / 0x1p-52; }

// ln(y / c) to a few units in its own last place on both sides of the
// branches at y / c = 1/2 and 2 (from y - c within them, from the quotient
// beyond), for values close together far from 0 and for quotients outside
// the range of numbers; 0 for y = c.
TEST(LogScale, LogRatioKeepsTheDigitsOfTheValuesDistance) {
  const double c7 = 1e7, up = std::nextafter(c7, 2e7);
  const struct {
    double y, c;
  } cases[] = {
      {1e12 + 1, 1e12},
      {1e12, 1e12 + 99},
      {up, c7},
      {c7, up},
      {1.7e9 + 999, 1.7e9},
      {2, 1},
      {std::nextafter(2.0, 3.0), 1},
      {0.5, 1},
      {std::nextafter(0.5, 0.0), 1},
      {2 * 0.3, 0.3},
      {std::nextafter(2 * 0.3, 1.0), 0.3},
      {0.5 * 0.3, 0.3},
      {std::nextafter(0.5 * 0.3, 0.0), 0.3},
      {3, 1},
      {0.1, 0.3},
      {7, 0.1},
      {1e-300, 1e300},
      {1e300, 1e-300},
      {5e-324, 1},
      {1, 5e-324},
      {1e-310, 3e-310},
      {1e-310, 1.03e-310},
      {1.79e308, 1.7e308},
      {DBL_MAX, std::nextafter(DBL_MAX, 0.0)},
  };
  for (const auto &k : cases) {
    const Big want = log(Big(k.y) / Big(k.c));
    EXPECT_LE(ulps(log_ratio(k.y, k.c), want), 4) << k.y << " over " << k.c;
  }
  // A sweep of quotients from 1 +- 2^-52 to 1 +- 2 over centres of every
  // size: the worst error in units of the result's last place.
  double worst = 0;
  for (double c : {1.0, 0.3, 1e12, 1.7e9, 1e-300, 3e300})
    for (int e = -52; e <= 0; ++e)
      for (double f : {1.0, 1.37, 1.999, -1.0, -1.61, -1.999}) {
        const double y = c * (1 + f * std::ldexp(1.0, e));
        if (!(y > 0)) continue;
        worst = std::max(worst, ulps(log_ratio(y, c), log(Big(y) / Big(c))));
      }
  EXPECT_LE(worst, 4);
  for (double x : {5.0, 0.1, 2024.0, 1e7, 5e-324, DBL_MAX}) EXPECT_EQ(log_ratio(x, x), 0) << x;
  // Taken of the values themselves, the logarithms of 1e12 + 1 and 1e12
  // differ from 1e-12 by 4e-4 of it.
  EXPECT_GT(ulps(std::log(1e12 + 1) - std::log(1e12), log(Big(1e12 + 1) / Big(1e12))), 1e11);
}

// c e^d: the product where it is a number, the logarithms near the range's
// ends; past the largest number an infinity.
TEST(LogScale, ExpAboutTheCentre) {
  const struct {
    double c, d;
  } cases[] = {{1e12, 3e-13}, {1e7, -1.8e-16}, {0.1, 0}, {5, 1.5}, {1e300, 18}, {1e-300, -2}, {2.5e-300, 12}};
  for (const auto &k : cases) EXPECT_LE(ulps(exp_about(k.c, k.d), Big(k.c) * exp(Big(k.d))), 2) << k.c << " " << k.d;
  EXPECT_EQ(exp_about(0.1, 0), 0.1);
  EXPECT_EQ(exp_about(1e300, 30), HUGE_VAL);
  // e^d beyond the range, the product within it.
  EXPECT_LE(ulps(exp_about(1e-300, 1000), Big(1e-300) * exp(Big(1000))), 700 * 2);
}

// A limit G e^h lies on its side of G however small h is, G itself for h
// = 0; past the range's ends it is missing and says which end; a missing h
// gives a missing limit and no end.
TEST(LogScale, GeometricLimitsOnEitherSide) {
  int32_t range = 7;
  for (double G : {1e7, 5.0, 0.1, 2024.0, 1e-300, 1e300})
    for (double h : {1e-20, 1e-300, 3e-17, 0.0}) {
      const double up = geometric_limit(G, std::log(G), h, &range);
      EXPECT_EQ(range, 0);
      const double down = geometric_limit(G, std::log(G), -h, &range);
      EXPECT_GE(up, G) << G << " " << h;
      EXPECT_LE(down, G) << G << " " << h;
      if (h == 0) {
        EXPECT_EQ(up, G);
        EXPECT_EQ(down, G);
      }
    }
  EXPECT_LE(ulps(geometric_limit(3.5, std::log(3.5), 0.25, &range), Big(3.5) * exp(Big(0.25))), 2);
  EXPECT_TRUE(std::isnan(geometric_limit(1e300, std::log(1e300), 100, &range)));
  EXPECT_EQ(range, 1);
  EXPECT_TRUE(std::isnan(geometric_limit(1e-300, std::log(1e-300), -100, &range)));
  EXPECT_EQ(range, -1);
  // e^h past the range, the limit within it.
  const double x = geometric_limit(1e-300, std::log(1e-300), 1000, &range);
  EXPECT_EQ(range, 0);
  EXPECT_LE(ulps(x, Big(1e-300) * exp(Big(1000))), 700 * 2);
  EXPECT_TRUE(is_missing_value(geometric_limit(5, std::log(5), missing_std(), &range)));
  EXPECT_EQ(range, 0);
}

}  // namespace
