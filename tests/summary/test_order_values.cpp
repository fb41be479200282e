// The order values of the summary engine: the sample sort leaves every
// value, in the order by value, weight and cell, whatever the number of
// threads; a column that went to a utility file comes back from the host
// sort in the same order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "qum/data/utilfile.h"
#include "qum/summary/order_values.h"
#include "support/test_host.h"

namespace {

using qum::summary::kOrderPage;
using qum::summary::OrderValues;

// Values with long runs of ties in value and in weight, a block of one value
// (a bucket of its own), negative values and zeros of both signs.
std::vector<OrderValue> sample(size_t n) {
  std::mt19937_64 gen(77);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<OrderValue> v(n);
  for (size_t i = 0; i < n; ++i) {
    double x = std::round(u(gen) * 5000) / 10 - 100;
    if (i % 9 == 0) x = 42.5;
    if (i % 101 == 0) x = (i % 2) ? -0.0 : 0.0;
    v[i] = OrderValue{x, 1 + (double)(gen() % 4), (uint32_t)(gen() % 70000)};
  }
  return v;
}

// The expected order, written out: value, then weight, then the cell's
// bytes as memcmp compares them.
std::vector<OrderValue> sorted_copy(std::vector<OrderValue> v) {
  std::stable_sort(v.begin(), v.end(), [](const OrderValue &a, const OrderValue &b) {
    if (a.value != b.value) return a.value < b.value;
    if (a.weight != b.weight) return a.weight < b.weight;
    return std::memcmp(&a.cell, &b.cell, 4) < 0;
  });
  return v;
}

bool same(const OrderValue &a, const OrderValue &b) {
  return a.value == b.value && a.weight == b.weight && a.cell == b.cell;
}

std::vector<OrderValue> contents(const OrderValues &col) {
  OrderColumn c{};
  col.describe(&c);
  std::vector<OrderValue> out((size_t)c.count);
  if (c.pages) {
    for (int64_t i = 0; i < c.count; ++i) out[(size_t)i] = c.pages[i / (int64_t)kOrderPage][i % (int64_t)kOrderPage];
  } else {
    EXPECT_TRUE(qum::data::UtilFile::from(c.file)->read_at(0, out.data(), c.count * (int64_t)sizeof(OrderValue)));
  }
  return out;
}

class OrderValuesTest : public orv_test::HostTest {};

TEST_F(OrderValuesTest, SortedInTheTotalOrderInMemoryOnAnyThreadsAndSpilled) {
  // Small columns are sorted in one piece, large ones through buckets.
  for (size_t n : {size_t(1), size_t(1000), size_t(700'000)}) {
    SCOPED_TRACE(n);
    const std::vector<OrderValue> in = sample(n), want = sorted_copy(in);
    for (int threads : {1, 2, 8, 0}) {
      SCOPED_TRACE(threads);
      OrderValues col;
      // Appended in pieces that do not end on page boundaries.
      for (size_t at = 0; at < n; at += 777) ASSERT_TRUE(col.append(in.data() + at, std::min<size_t>(777, n - at)));
      if (threads == 0) ASSERT_TRUE(col.spill());
      ASSERT_TRUE(col.sort(threads ? threads : 4));
      EXPECT_EQ(col.spilled(), threads == 0);
      const std::vector<OrderValue> got = contents(col);
      ASSERT_EQ(got.size(), n);
      size_t bad = 0;
      for (size_t i = 0; i < n; ++i) bad += !same(got[i], want[i]);
      EXPECT_EQ(bad, 0u);
    }
  }
}

TEST_F(OrderValuesTest, CellsRewrittenInMemoryAndInTheFile) {
  const std::vector<OrderValue> in = sample(5000);
  for (bool spill : {false, true}) {
    OrderValues col;
    ASSERT_TRUE(col.append(in.data(), in.size()));
    if (spill) ASSERT_TRUE(col.spill());
    ASSERT_TRUE(col.remap_cells([](uint32_t c) { return c / 7; }));
    ASSERT_TRUE(col.sort(2));
    std::vector<OrderValue> want = in;
    for (OrderValue &v : want) v.cell /= 7;
    want = sorted_copy(want);
    const std::vector<OrderValue> got = contents(col);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(same(got[i], want[i])) << i;
  }
}

}  // namespace
