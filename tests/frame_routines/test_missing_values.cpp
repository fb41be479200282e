// Missing-value encoding, order and missing-aware arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "frame/missing_values.h"

namespace {

// Checks missing values stored in the bits of a double, and arithmetic that puts such a value into
// its result where plain doubles would give an infinity or a NaN. The three constants and the bits
// helper serve the tests below: they run a table of operands through one routine and compare the
// result as a bit pattern. Patterns are needed because a NaN is unequal even to itself, and
// because they tell one kind of missing from another and +0 from -0. The last test covers the
// array routines, where a count of zero or less means no elements.
const double I = missing_pos_inf(), M = missing_neg_inf(), STD = missing_std();
uint64_t bits(double x) { return double_bits(x); }

TEST(MissingValues, BitPatternsAndKinds) {
  // The third byte is the complement of the character: '.' is 0x2E and gives 0xD1, 'A' is 0x41 and
  // gives 0xBE. The underscore breaks this rule: 0x5F would give 0xA0, but its byte is 0xD2.
  EXPECT_EQ(bits(missing_value('.')), 0xFFFFD10000000000ull);
  EXPECT_EQ(bits(missing_value('_')), 0xFFFFD20000000000ull);
  EXPECT_EQ(bits(missing_value('A')), 0xFFFFBE0000000000ull);
  EXPECT_EQ(bits(missing_value('Z')), 0xFFFFA50000000000ull);
  EXPECT_EQ(bits(I), 0xFFFFB60000000000ull);
  EXPECT_EQ(bits(M), 0xFFFFB20000000000ull);
  // Index 0 is an ordinary number, 1 is ._, 2 is the standard missing value and the letters follow
  // from 3, so .I is 3 + 8 = 11 and .Z is 3 + 25 = 28. An IEEE infinity is no missing value: its
  // index is -1, though its letter reads as '.'.
  struct Case { double x; int index; char letter; } cases[] = {
      {1.5, 0, ' '}, {missing_value('_'), 1, '_'}, {STD, 2, '.'}, {missing_value('A'), 3, 'A'},
      {I, 11, 'I'}, {M, 15, 'M'}, {missing_value('Z'), 28, 'Z'},
      {std::numeric_limits<double>::infinity(), -1, '.'}};
  for (const Case &c : cases) {
    EXPECT_EQ(missing_kind_index(c.x), c.index) << c.letter;
    EXPECT_EQ(missing_kind_letter(c.x), c.letter) << c.index;
  }
}

// The expected result is held as bits, so one table can mix numbers and missing values; what
// labels the case when it fails.
struct Binary { double a, b; uint64_t expect; const char *what; };

TEST(MissingValues, Division) {
  // .I and .M act as signed infinities: a nonzero number over zero gives one of them by the sign
  // of the numerator, and the sign of the zero does not count (6/-0 is .I). Indeterminate forms,
  // operands of another missing kind and a true IEEE infinity end as the standard missing value,
  // so a letter such as .A is not carried through.
  Binary cases[] = {
      {6, 0, bits(I), "6/0"}, {-6, 0, bits(M), "-6/0"}, {0, 0, bits(STD), "0/0"}, {6, -0.0, bits(I), "6/-0"},
      {I, 2, bits(I), ".I/2"}, {I, -2, bits(M), ".I/-2"}, {M, -2, bits(I), ".M/-2"}, {I, 0, bits(STD), ".I/0"},
      {5, I, bits(0.0), "5/.I"}, {0, I, bits(STD), "0/.I"}, {I, M, bits(STD), ".I/.M"}, {I, I, bits(STD), ".I/.I"},
      {missing_value('_'), 2, bits(STD), "._/2"}, {2, missing_value('A'), bits(STD), "2/.A"}, {7, 2, bits(3.5), "7/2"},
      {std::numeric_limits<double>::infinity(), 2, bits(STD), "inf/2"}};
  for (const Binary &c : cases) {
    double r;
    missing_aware_divide(&r, c.a, c.b);
    EXPECT_EQ(bits(r), c.expect) << c.what;
  }
}

TEST(MissingValues, AdditionWithCancellationFuzz) {
  // A sum that nearly cancels is set to exactly +0. 0.1 + 0.2 - 0.3 leaves about 5.6e-17 in plain
  // arithmetic and must come out as 0; near 1 a rest of 2^-52 is dropped while 2^-50 stays. 1 +
  // 1e-15 is no cancellation and keeps its small part.
  Binary cases[] = {
      {0.1 + 0.2, -0.3, bits(0.0), "0.1+0.2-0.3"},
      {1, -(1 - std::ldexp(1.0, -52)), bits(0.0), "1-(1-2^-52)"},
      {1, -(1 - std::ldexp(1.0, -50)), bits(std::ldexp(1.0, -50)), "1-(1-2^-50)"},
      {1, 1e-15, bits(1 + 1e-15), "1+1e-15"},
      {0, 0, bits(0.0), "0+0"},
      {I, 5, bits(I), ".I+5"}, {5, M, bits(M), "5+.M"}, {I, M, bits(STD), ".I+.M"}, {M, M, bits(M), ".M+.M"},
      {missing_value('Z'), 1, bits(STD), ".Z+1"}, {1, missing_value('_'), bits(STD), "1+._"}};
  for (const Binary &c : cases) {
    double acc = c.a;
    missing_aware_add(&acc, c.b);
    EXPECT_EQ(bits(acc), c.expect) << c.what;
  }
}

TEST(MissingValues, MultiplicationAndSquareRootOfRatio) {
  // A product that overflows becomes .I or .M by its sign, not an IEEE infinity.
  Binary mul[] = {
      {1e200, 1e200, bits(I), "1e200^2"}, {-1e200, 1e200, bits(M), "-1e200*1e200"},
      {-1e200, -1e200, bits(I), "(-1e200)^2"}, {0.5, 1e308, bits(0.5 * 1e308), "0.5*1e308"},
      {M, -3, bits(I), ".M*-3"}, {0, I, bits(STD), "0*.I"}, {0, M, bits(STD), "0*.M"}, {M, M, bits(I), ".M*.M"},
      {I, M, bits(M), ".I*.M"}, {0.25, 0.5, bits(0.125), "small"}, {0, 0, bits(0.0), "0*0"},
      {missing_value('B'), 2, bits(STD), ".B*2"}};
  for (const Binary &c : mul) {
    double r;
    missing_aware_multiply(&r, c.a, c.b);
    EXPECT_EQ(bits(r), c.expect) << c.what;
  }
  // The ratio's .I or .M passes through the root, so -8/0 gives .M, while the finite negative
  // ratio -8/2 gives the standard missing value.
  Binary roots[] = {{8, 2, bits(2.0), "8/2"}, {-8, 2, bits(STD), "-8/2"}, {8, 0, bits(I), "8/0"},
                    {-8, 0, bits(M), "-8/0"}, {missing_value('A'), 1, bits(STD), ".A/1"}};
  for (const Binary &c : roots) {
    double r;
    missing_aware_sqrt_ratio(&r, c.a, c.b);
    EXPECT_EQ(bits(r), c.expect) << c.what;
  }
}

TEST(MissingValues, ScaleAndArrayTests) {
  double x[3] = {1, missing_value('A'), -2};
  double y[3] = {9, 9, 9};
  // With counts 0 and -1 nothing may be written, so y keeps its 9s.
  scale_values(x, y, 2.0, 0);
  scale_values(x, y, 2.0, -1);
  EXPECT_EQ(y[0], 9);
  scale_values(x, y, 2.0, 3);
  EXPECT_EQ(y[0], 2);
  // Scaling keeps the kind of a missing element, unlike missing_aware_multiply, which turns .B*2
  // into the standard one.
  EXPECT_EQ(bits(y[1]), bits(missing_value('A')));
  EXPECT_EQ(y[2], -4);
  scale_values(x, x, 3.0, 3);  // in place
  EXPECT_EQ(x[2], -6);
  double a[2] = {1, STD}, b[2] = {1, std::numeric_limits<double>::infinity()}, c[1] = {missing_value('Z')};
  EXPECT_EQ(any_special_missing(a, 2), 1);
  EXPECT_EQ(any_special_missing(b, 2), 0);
  EXPECT_EQ(any_special_missing(a, 0), 0);
  EXPECT_EQ(any_nan(c, 1), 1);
  EXPECT_EQ(any_nan(b + 1, 1), 0);
  EXPECT_EQ(any_nan(c, -1), 0);
}

}  // namespace
