// The in-memory sort of the DOMAIN levels' rows against std::sort with the
// same order: the same rows in the same places, on inputs large enough to be
// dealt into ranges of values first and on the shapes that push rows past
// those ranges (a value most rows share, one value throughout, few rows).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "quantile/level_rows_sort.h"
#include "support/test_host.h"

namespace {

using orv_quant::LevelRow;

class LevelRowsSort : public orv_test::HostTest {};

// Rows of a survey column: values rounded to two decimals (many ties),
// weights from a few, units and levels from small sets, so that the order
// of tied values rests on the weight, the unit and the level.
std::vector<LevelRow> rows_like_a_column(size_t n, uint32_t seed, double share_of_one_value) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal(50, 20);
  std::uniform_real_distribution<double> u(0, 1);
  const double weights[] = {1, 2, 3.5, 0.25};
  std::vector<LevelRow> rows(n);
  for (LevelRow &r : rows) {
    r.value = u(gen) < share_of_one_value ? 42.5 : std::round(100 * normal(gen)) / 100;
    if (r.value == 0) r.value = 0;  // no negative zero: it ties with 0 yet differs in its bits
    r.weight = weights[gen() % 4];
    r.unit = (int32_t)(gen() % 1001) - 1;  // -1: a row in no unit
    r.level = (int32_t)(gen() % 4);
  }
  return rows;
}

TEST_F(LevelRowsSort, SameOrderAsAComparisonSortOnEveryShape) {
  struct Case {
    const char *what;
    size_t rows;
    double share_of_one_value;
  } cases[] = {
      {"many rows, values spread", 1'300'000, 0},
      {"many rows, most of one value", 1'100'000, 0.6},
      {"many rows, one value throughout", 700'000, 1},
      {"few rows", 40'000, 0},
      {"one row", 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<LevelRow> rows = rows_like_a_column(c.rows, 7 + (uint32_t)c.rows, c.share_of_one_value);
    std::vector<LevelRow> expected = rows;
    std::sort(expected.begin(), expected.end(), orv_quant::row_less);
    orv_quant::sort_level_rows(rows.data(), rows.size());
    size_t differ = 0, first = rows.size();
    for (size_t i = 0; i < rows.size(); ++i)
      if (std::memcmp(&rows[i], &expected[i], sizeof(LevelRow)) != 0 && differ++ == 0) first = i;
    EXPECT_EQ(differ, 0u) << "first at row " << first;
  }
}

// Values of both signs and of very different sizes: the ranges follow the
// order of the numbers, not of their bits.
TEST_F(LevelRowsSort, NegativeAndFarApartValuesKeepTheirOrder) {
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<LevelRow> rows(900'000);
  for (size_t i = 0; i < rows.size(); ++i) {
    const double scale = std::ldexp(1.0, (int)(gen() % 80) - 40);
    rows[i] = LevelRow{u(gen) * scale, 1.0 + (double)(gen() % 3), (int32_t)(gen() % 50), (int32_t)(gen() % 2)};
  }
  std::vector<LevelRow> expected = rows;
  std::sort(expected.begin(), expected.end(), orv_quant::row_less);
  orv_quant::sort_level_rows(rows.data(), rows.size());
  EXPECT_EQ(std::memcmp(rows.data(), expected.data(), rows.size() * sizeof(LevelRow)), 0);
}

}  // namespace
