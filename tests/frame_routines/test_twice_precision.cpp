// The one twice-precision arithmetic (frame/twice_precision.h): its two exact
// transformations against exact rational arithmetic and the processor's fused
// multiply-add, the bounds its running sums carry against the exact sums of
// their terms, and its rules at the width of vectors against the same rules
// one number at a time, bit for bit.
// (The vectors of four below pass through no call: the rules are always
// inlined.)
#pragma GCC diagnostic ignored "-Wpsabi"

#include <gtest/gtest.h>
#include <string.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "frame/twice_precision.h"
#include "support/exact.h"

namespace {

using orv_test::exact::Q;

bool same_bits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

// Random factors of a range: a mantissa in [1, 2) times 2^e, e in [lo, hi],
// either sign.
struct Range {
  const char *name;
  int lo, hi;
};

double draw(std::mt19937_64 &g, const Range &r) {
  std::uniform_int_distribution<int> e(r.lo, r.hi);
  const double m = 1 + (double)(g() >> 11) * 0x1p-53;
  return (g() & 1 ? -1 : 1) * std::ldexp(m, e(g));
}

TEST(TwicePrecision, ExactProductIsTheProductAndItsExactError) {
  // Both sides of each bound of Dekker's split (factors at 2^995, products at
  // 2^-960 and 2^1000), errors below the normal numbers, and the ordinary.
  const std::vector<std::pair<Range, Range>> ranges = {
      {{"ordinary", -30, 30}, {"ordinary", -30, 30}},
      {{"factor below the split's bound", 990, 994}, {"small", -10, -1}},
      {{"factor past the split's bound", 995, 1000}, {"small", -20, -10}},
      {{"product near 2^-960", -500, -470}, {"small", -500, -470}},
      {{"error below the normal numbers", -540, -520}, {"small", -520, -500}},
      {{"product near 2^1000", 495, 505}, {"large", 495, 505}},
  };
  std::mt19937_64 g(20261218);
  for (const auto &[ra, rb] : ranges)
    for (int i = 0; i < 4000; ++i) {
      const double a = draw(g, ra), b = draw(g, rb);
      const TwiceDouble p = exact_product(a, b);
      const double fused = std::fma(a, b, -p.hi);
      ASSERT_TRUE(same_bits(p.hi, a * b)) << ra.name << " " << a << " " << b;
      // The one exact error, whichever way it is found, its zero +0.
      ASSERT_TRUE(same_bits(p.lo, fused)) << ra.name << " " << a << " " << b;
      if (std::isfinite(p.hi) && std::fabs(p.hi) > 0x1p-960)
        ASSERT_EQ(Q(p.hi) + Q(p.lo), Q(a) * Q(b)) << ra.name << " " << a << " " << b;
    }
  // Products that are exact: an error of +0, as the fused multiply-add gives.
  for (const double a : {3.0, -0.5, 0x1p-600, 0x1p600})
    for (const double b : {-2.0, 0.25, 7.0}) EXPECT_TRUE(same_bits(exact_product(a, b).lo, 0.0)) << a << " " << b;
}

TEST(TwicePrecision, TwoSumIsExact) {
  const std::vector<Range> ranges = {{"near", -3, 3}, {"apart", -60, 60}, {"far apart", -900, 900}};
  std::mt19937_64 g(7);
  for (const Range &r : ranges)
    for (int i = 0; i < 4000; ++i) {
      const double a = draw(g, r), b = draw(g, r);
      const TwiceDouble s = two_sum(a, b);
      ASSERT_TRUE(same_bits(s.hi, a + b));
      ASSERT_EQ(Q(s.hi) + Q(s.lo), Q(a) + Q(b)) << r.name << " " << a << " " << b;
    }
}

// |exact - (hi + lo)| <= err for a running sum, against the exact sum of
// the terms it was given.
void expect_bound_holds(const RunningSum &s, const Q &exact, const char *what, int trial) {
  Q gap = Q(s.hi) + Q(s.lo) - exact;
  if (gap < 0) gap = -gap;
  EXPECT_LE(gap, Q(s.err)) << what << ", trial " << trial;
}

TEST(TwicePrecision, RunningSumsLackNoMoreThanTheirBound) {
  std::mt19937_64 g(11);
  std::uniform_real_distribution<double> u(0, 1);
  // Terms that cancel (1e16, 1, -1e16, 15; 1 + 2^-52 and -1), terms across
  // 2^+-200, and ordinary weights.
  auto term = [&](int trial, int i) {
    switch (trial % 3) {
      case 0: {
        const double seq[] = {1e16, 1, -1e16, 15, 1 + 0x1p-52, -1};
        return seq[i % 6] * (1 + (i / 6) * 0x1p-40);
      }
      case 1: return std::ldexp(u(g) - 0.5, (int)(g() % 400) - 200);
      default: return 0.1 + u(g);
    }
  };
  for (int trial = 0; trial < 30; ++trial) {
    RunningSum found, joined, scaled, twice_scaled;
    Q sum_found = 0, sum_joined = 0, sum_scaled = 0, sum_twice = 0;
    // A factor to twice the precision, as a jackknife's n / (n - 1).
    const TwiceDouble f = twice_quotient(TwiceDouble{7, 0}, TwiceDouble{6, 0});
    for (int i = 0; i < 400; ++i) {
      const double a = term(trial, i), b = 0.5 + u(g);
      found = plus(found, product(a, b));
      sum_found += Q(a) * Q(b);
      joined.add_joined_product(a, b);
      sum_joined += Q(a) * Q(b);
      RunningSum part;
      part.add_joined_product(a, b);
      scaled.add_joined_scaled(0.3, part);
      sum_scaled += Q(0.3) * (Q(part.hi) + Q(part.lo));
      twice_scaled.add_joined_scaled(f, part);
      sum_twice += (Q(f.hi) + Q(f.lo)) * (Q(part.hi) + Q(part.lo));
    }
    expect_bound_holds(found, sum_found, "plus", trial);
    expect_bound_holds(joined, sum_joined, "add_joined_product", trial);
    // (scaled's terms are its parts as they stand; their own err is 0 or
    // carried into the bound by the rule.)
    expect_bound_holds(scaled, sum_scaled, "add_joined_scaled", trial);
    expect_bound_holds(twice_scaled, sum_twice, "add_joined_scaled, a factor to twice the precision", trial);
  }
}

// The rules at the width of a vector of two and of four, against the same
// rules one number at a time: every lane's bits the same.
typedef double V2 __attribute__((vector_size(16)));
typedef double V4 __attribute__((vector_size(32)));

template <class V>
void expect_lanes_as_one_at_a_time(std::mt19937_64 &g) {
  constexpr int L = sizeof(V) / sizeof(double);
  std::uniform_real_distribution<double> u(-1, 1);
  auto value = [&](int i) {
    switch (i % 4) {
      case 0: return g() & 1 ? 0.0 : -0.0;
      case 1: return std::ldexp(u(g), (int)(g() % 120) - 60);
      case 2: return 1.7e9 + u(g);
      default: return u(g);
    }
  };
  V hi{}, lo{}, err{}, bhi{}, blo{};
  double shi[L] = {}, slo[L] = {}, serr[L] = {}, sbhi[L] = {}, sblo[L] = {};
  for (int row = 0; row < 300; ++row) {
    V x, y, a, b;
    for (int l = 0; l < L; ++l) x[l] = value(row + l), y[l] = value(row + 2 * l + 1), a[l] = u(g), b[l] = 3 * u(g);
    // add_to, and pass_plus of a weight whose error comes from the split.
    add_to(hi, lo, x);
    const V p = a * b, e = split_product_error(split_halves(a), split_halves(b), p);
    const V l1 = pass_add(hi, lo, p, e);
    err = err + pass_bound(l1, lo);
    pass_add_exact(bhi, blo, y);
    err = err + pass_exact_bound(blo);
    for (int l = 0; l < L; ++l) {
      add_to(shi[l], slo[l], x[l]);
      const TwiceDouble w = exact_product(a[l], b[l]);
      const double s1 = pass_add(shi[l], slo[l], w.hi, w.lo);
      serr[l] += pass_bound(s1, slo[l]);
      pass_add_exact(sbhi[l], sblo[l], y[l]);
      serr[l] += pass_exact_bound(sblo[l]);
    }
    for (int l = 0; l < L; ++l) {
      ASSERT_TRUE(same_bits(hi[l], shi[l]) && same_bits(lo[l], slo[l]) && same_bits(err[l], serr[l]))
          << "lane " << l << " of " << L << ", row " << row;
      ASSERT_TRUE(same_bits(bhi[l], sbhi[l]) && same_bits(blo[l], sblo[l])) << "lane " << l << ", row " << row;
    }
  }
}

TEST(TwicePrecision, LanesAddAsOneAtATime) {
  std::mt19937_64 g(3);
  expect_lanes_as_one_at_a_time<V2>(g);
  expect_lanes_as_one_at_a_time<V4>(g);
}

}  // namespace
