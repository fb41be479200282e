// The order values of the summary engine: the sample sort leaves every
// value, in the order by value, weight and cell, whatever the number of
// threads and however the values came (appended, or taken over from the
// chunks' runs of partly filled pages); a column that went to a utility file
// comes back from the host sort in the same order; every page goes back to
// the pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "qum/large_memory.h"

#include "qum/data/utilfile.h"
#include "qum/summary/order_values.h"
#include "support/test_host.h"

namespace {

using qum::summary::kOrderPage;
using qum::summary::OrderPagePool;
using qum::summary::OrderRun;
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

// The same to the bit (a zero's sign too: records equal in value, weight
// and cell keep the order they came in, in memory as in the host sort).
bool same(const OrderValue &a, const OrderValue &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::vector<OrderValue> contents(const OrderValues &col) {
  OrderColumn c{};
  col.describe(&c);
  std::vector<OrderValue> out((size_t)c.count);
  if (c.pages) {
    for (int64_t i = 0; i < c.count; ++i) out[(size_t)i] = c.pages[i >> c.page_shift][i & ((int64_t(1) << c.page_shift) - 1)];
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

// Values whose keys differ in every byte: magnitudes from the subnormal to
// the largest, of both signs, zeros of both signs, and runs of one value.
std::vector<OrderValue> extremes(size_t n) {
  std::mt19937_64 gen(5);
  const double picks[] = {DBL_MAX, -DBL_MAX, DBL_MIN, -DBL_MIN, 4.9e-324, -4.9e-324, 0.0, -0.0, 1.0, -1.0, 1e300, -1e-300};
  std::vector<OrderValue> v(n);
  for (size_t i = 0; i < n; ++i) {
    double x;
    if (i % 5 == 0) {
      x = picks[gen() % (sizeof picks / sizeof picks[0])];
    } else {
      uint64_t bits = gen();
      std::memcpy(&x, &bits, 8);
      if (!std::isfinite(x)) x = (double)(int64_t)bits;
    }
    v[i] = OrderValue{x, (double)(1 + gen() % 3), (uint32_t)(gen() % 300) * 0x01010101u};
  }
  return v;
}

// Two values (and their zeros' signs): buckets too large for a copy.
std::vector<OrderValue> two_values(size_t n) {
  std::mt19937_64 gen(11);
  std::vector<OrderValue> v(n);
  for (size_t i = 0; i < n; ++i)
    v[i] = OrderValue{(gen() % 2) ? 1.0 : (gen() % 2 ? 0.0 : -0.0), (double)(1 + gen() % 4), (uint32_t)(gen() % 50)};
  return v;
}

TEST_F(OrderValuesTest, TakenFromRunsOfPartlyFilledPagesAndSortedWithEveryPageGivenBack) {
  // Runs of the lengths of chunks' values (a few values, part of a page,
  // several pages and part of one), then a column of one value a run.
  struct Case {
    const char *what;
    std::vector<OrderValue> values;
    std::vector<size_t> runs;
  };
  const std::vector<Case> cases = {
      {"ties and both zeros", sample(300'000), {1, 1023, 1024, 1025, 5000, 16384, 777}},
      {"every byte of the keys", extremes(200'000), {3000, 20000, 1}},
      {"a value a run", extremes(3000), {1}},
      {"two values", two_values(600'000), {16384}},
  };
  ASSERT_EQ(OrderPagePool::instance().held(), 0u);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<OrderValue> want = sorted_copy(c.values);
    for (int threads : {1, 2, 8}) {
      SCOPED_TRACE(threads);
      {
        OrderValues col;
        size_t at = 0;
        for (size_t r = 0; at < c.values.size(); ++r) {
          OrderRun run;
          const size_t len = std::min(c.runs[r % c.runs.size()], c.values.size() - at);
          for (size_t i = 0; i < len; ++i) run.push(c.values[at + i]);
          at += len;
          ASSERT_TRUE(col.take(run));
          EXPECT_TRUE(run.pages().empty());
        }
        ASSERT_EQ(col.count(), (int64_t)c.values.size());
        ASSERT_TRUE(col.sort(threads));
        OrderColumn d{};
        col.describe(&d);
        // Full pages but the last.
        const int64_t pages = (d.count + (int64_t)kOrderPage - 1) / (int64_t)kOrderPage;
        EXPECT_EQ(OrderPagePool::instance().held(), (size_t)pages);
        const std::vector<OrderValue> got = contents(col);
        ASSERT_EQ(got.size(), want.size());
        size_t bad = 0;
        for (size_t i = 0; i < got.size(); ++i) bad += !same(got[i], want[i]);
        EXPECT_EQ(bad, 0u);
      }
      EXPECT_EQ(OrderPagePool::instance().held(), 0u);
    }
  }
}

TEST_F(OrderValuesTest, RunsSpilledAndClearedGiveTheirPagesBack) {
  const std::vector<OrderValue> in = sample(5000);
  {
    OrderValues col;
    OrderRun run;
    for (size_t i = 0; i < 2000; ++i) run.push(in[i]);
    ASSERT_TRUE(col.take(run));
    ASSERT_TRUE(col.spill());
    EXPECT_EQ(OrderPagePool::instance().held(), 0u);
    // Taken into a spilled column: written to its file.
    for (size_t i = 2000; i < in.size(); ++i) run.push(in[i]);
    ASSERT_TRUE(col.take(run));
    EXPECT_EQ(OrderPagePool::instance().held(), 0u);
    ASSERT_TRUE(col.sort(2));
    const std::vector<OrderValue> got = contents(col), want = sorted_copy(in);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(same(got[i], want[i])) << i;
    OrderRun left;
    for (size_t i = 0; i < 3000; ++i) left.push(in[i]);
    EXPECT_EQ(OrderPagePool::instance().held(), 3u);
  }
  EXPECT_EQ(OrderPagePool::instance().held(), 0u);
}

// A column's memory follows its values: a run of a few values holds a page
// about their size (moved into one twice as large as it fills, up to a full
// page, then full pages), a sorted column of fewer than a full page's values
// is one page just large enough, and one that went to a utility file holds a
// buffer about its bytes, not 64 KiB; the values come back in order either way.
TEST_F(OrderValuesTest, AColumnsMemoryFollowsItsValues) {
  constexpr size_t kValue = sizeof(OrderValue), kSmallest = 16 * sizeof(OrderValue);
  for (size_t n : {size_t(1), size_t(6), size_t(16), size_t(17), size_t(300), size_t(1023), size_t(1024),
                   size_t(1025), size_t(5000)}) {
    SCOPED_TRACE(n);
    const std::vector<OrderValue> in = sample(n), want = sorted_copy(in);
    const size_t full_pages = (n + kOrderPage - 1) / kOrderPage;
    const size_t most = n < kOrderPage ? std::max(kSmallest, 2 * n * kValue) : full_pages * kOrderPage * kValue;
    for (bool spill : {false, true}) {
      SCOPED_TRACE(spill);
      OrderValues col;
      OrderRun run;
      for (const OrderValue &v : in) run.push(v);
      EXPECT_LE(run.bytes(), most);
      EXPECT_GE(run.bytes(), n * kValue);
      ASSERT_TRUE(col.take(run));
      if (spill) ASSERT_TRUE(col.spill());
      ASSERT_TRUE(col.sort(1));
      OrderColumn c{};
      col.describe(&c);
      const int shift = n >= kOrderPage ? 10 : std::max(4, (int)std::ceil(std::log2((double)n)));
      EXPECT_EQ(c.page_shift, shift);
      if (spill) {
        EXPECT_EQ(OrderPagePool::instance().held(), 0u);
        EXPECT_LE(qum::data::UtilFile::from(c.file)->buffer_bytes(), std::max<size_t>(2 * n * kValue, 64 * 1024 + 1));
        if (n * kValue < 32 * 1024) EXPECT_LE(qum::data::UtilFile::from(c.file)->buffer_bytes(), 2 * n * kValue);
      } else {
        EXPECT_EQ(OrderPagePool::instance().held(), (n + (size_t(1) << shift) - 1) >> shift);
        EXPECT_LE(col.bytes(), most);
      }
      const std::vector<OrderValue> got = contents(col);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(same(got[i], want[i])) << i;
    }
    EXPECT_EQ(OrderPagePool::instance().held(), 0u);
  }
}

// Past the budget a column goes to a utility file only once its pages take
// more than a file's two 64 KiB buffers (131,072 bytes) would.  Appended,
// values fill pages of 1,024 values (20,480 bytes): 6,144 values (6 pages,
// 122,880 bytes) stay in memory and 6,145 (7 pages, 143,360 bytes) go to a
// file, at the budget or as they come after it.  A chunk's run of 1,500
// values holds two such pages: three runs (6 pages) stay, four (8) go.
// Within the budget none goes, however large.  Either way the values come
// back in order.
TEST_F(OrderValuesTest, PastTheBudgetAColumnGoesToAFileOnceWorthOne) {
  struct Case {
    const char *what;
    size_t before, after;  // values appended before and after the budget passed
    size_t run;            // after it in runs of this length (0: appended)
    bool past_budget, to_file;
  } cases[] = {
      {"a few values", 6, 0, 0, true, false},
      {"six full pages", 6144, 0, 0, true, false},
      {"a value more", 6145, 0, 0, true, true},
      {"six pages, most appended after the budget", 6, 6138, 0, true, false},
      {"a value more after the budget", 6, 6139, 0, true, true},
      {"three runs after the budget", 0, 4500, 1500, true, false},
      {"four runs after the budget", 0, 6000, 1500, true, true},
      {"within the budget", 20000, 0, 0, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<OrderValue> in = sample(c.before + c.after), want = sorted_copy(in);
    {
      OrderValues col;
      ASSERT_TRUE(col.append(in.data(), c.before));
      if (c.past_budget) ASSERT_TRUE(col.past_budget());
      for (size_t at = c.before; at < in.size();) {
        if (c.run == 0) {
          ASSERT_TRUE(col.append(in.data() + at, in.size() - at));
          break;
        }
        OrderRun run;
        for (size_t end = std::min(in.size(), at + c.run); at < end; ++at) run.push(in[at]);
        ASSERT_TRUE(col.take(run));
      }
      EXPECT_EQ(col.spilled(), c.to_file);
      EXPECT_EQ(OrderPagePool::instance().held(), c.to_file ? 0u : col.bytes() / (kOrderPage * sizeof(OrderValue)));
      ASSERT_TRUE(col.sort(2));
      EXPECT_EQ(col.spilled(), c.to_file);
      const std::vector<OrderValue> got = contents(col);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(same(got[i], want[i])) << i;
    }
    EXPECT_EQ(OrderPagePool::instance().held(), 0u);
  }
}

TEST(LargeRegions, AlignedWritableAndGivenBack) {
  for (size_t bytes : {size_t(0), size_t(1), qum::kLargeRegionAlign, qum::kLargeRegionAlign + 1, size_t(9) << 20}) {
    SCOPED_TRACE(bytes);
    char *p = static_cast<char *>(qum::map_large_region(bytes));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % qum::kLargeRegionAlign, 0u);
    const size_t room = std::max<size_t>(bytes, 1);
    std::memset(p, 0x5A, room);
    EXPECT_EQ(p[room - 1], 0x5A);
    qum::unmap_large_region(p, bytes);
  }
}

}  // namespace
