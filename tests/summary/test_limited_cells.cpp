// The tables of cells held within a limit ask their budget before they
// grow: what a growth would take is known before it is taken (the growing
// arrays' growth, predicted without growing them), what the budget was told
// a table keeps is what it holds to the byte, and a budget that refuses
// leaves the table as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "qum/summary/engine_impl.h"

namespace {

using qum::summary::CellsBudget;
using qum::summary::ChunkTable;
using qum::summary::Paged;
using qum::summary::Plan;
using qum::summary::Table;

template <size_t N>
struct Item {
  unsigned char bytes[N] = {};
};

// Paged::growth against what make_room_for does, over sizes that cross the
// small first page, whole pages, blocks that double and huge blocks.
template <size_t N>
void expect_growth_predicted(bool small_first) {
  SCOPED_TRACE(std::to_string(N) + (small_first ? " small first" : ""));
  Paged<Item<N>> p(small_first);
  size_t size = 0;
  const size_t most = (size_t(6) << 20) / N;
  for (size_t want = 1; want < most; want += want / 3 + 1) {
    const auto g = p.growth(want);
    const size_t before = p.bytes();
    p.make_room_for(want);
    const size_t after = p.bytes();
    ASSERT_EQ(after - before, g.made - g.freed) << want;
    // Freed only where a small first page moves to a larger one.
    if (g.freed > 0) {
      EXPECT_TRUE(small_first) << want;
      EXPECT_LE(g.freed, Paged<Item<N>>::kPage * N) << want;
    }
    // Room made: growing to it takes nothing more.
    p.grow(want - size);
    size = want;
    ASSERT_EQ(p.bytes(), after) << want;
    EXPECT_EQ(p.growth(want).made, 0u);
  }
}

TEST(LimitedCells, PagedGrowthIsKnownBeforeItIsTaken) {
  for (bool small_first : {false, true}) {
    expect_growth_predicted<48>(small_first);
    expect_growth_predicted<120>(small_first);
    expect_growth_predicted<216>(small_first);
  }
}

// A budget that keeps account of a table, checks that nothing grew without
// asking, and refuses past `limit` bytes at once.
struct Ledger final : CellsBudget {
  int64_t held = 0, most = 0, limit = INT64_MAX;
  int64_t reserved = 0;  // between reserve and settle
  int asked = 0, refused = 0;
  std::function<size_t()> bytes;
  void reserve(int64_t peak) override {
    ++asked;
    // Nothing grew since the last growth asked for.
    EXPECT_EQ((int64_t)bytes(), held);
    if (held + peak > limit) {
      ++refused;
      throw qum::summary::CellsPastLimit{};
    }
    reserved = peak;
    most = std::max(most, held + peak);
  }
  void settle(int64_t peak, int64_t kept) override {
    EXPECT_EQ(peak, reserved);
    EXPECT_LE(kept, peak);
    held += kept;
    EXPECT_EQ((int64_t)bytes(), held);
  }
};

Plan pair_plan() {
  // Two variables' full sums, one of counts only and their product.
  Plan p;
  p.nfull = 2;
  p.ncount = 1;
  p.pairs.resize(1);
  p.vals.resize(1);
  return p;
}

template <class T>
void expect_counted(int nkeys, uint32_t keys_range, int rows) {
  const Plan plan = pair_plan();
  T t;
  t.reset(&plan, nkeys);
  Ledger ledger;
  ledger.bytes = [&] { return t.bytes(); };
  t.budget = &ledger;
  std::mt19937 rng(7);
  std::vector<uint32_t> key((size_t)nkeys);
  for (int r = 0; r < rows; ++r) {
    for (uint32_t &k : key) k = rng() % keys_range;
    const uint32_t c = t.find_or_add(key.data());
    ASSERT_LT(c, t.ncells);
    ASSERT_EQ((int64_t)t.bytes(), ledger.held) << r;
  }
  EXPECT_GT(ledger.asked, 10);
  EXPECT_GE(ledger.most, ledger.held);
  // Emptied for the next group, the table keeps its memory, still counted,
  // and grows within it as far as it grew before.
  const int asked = ledger.asked;
  const uint32_t cells = t.ncells;
  t.reset(&plan, nkeys);
  for (uint32_t c = 0; c < cells; ++c) {
    for (int j = 0; j < nkeys; ++j) key[(size_t)j] = c + (uint32_t)j;
    t.add_cell(key.data());
  }
  EXPECT_EQ(ledger.asked, asked);
  EXPECT_EQ((int64_t)t.bytes(), ledger.held);
}

TEST(LimitedCells, ATableAsksBeforeItGrowsAndIsCountedToTheByte) {
  expect_counted<ChunkTable>(2, 40, 3000);    // few cells, found again and again
  expect_counted<ChunkTable>(2, 3000, 20000);  // thousands of cells
  expect_counted<Table>(3, 64, 50000);
  expect_counted<Table>(1, 1u << 30, 70000);  // a cell per row, past a huge block
}

// A budget that refuses: the table stays as it was (its cells, its bytes)
// and takes no more than the limit at any moment, however it is refused.
TEST(LimitedCells, ARefusedGrowthTakesNothing) {
  const Plan plan = pair_plan();
  for (int64_t limit : {int64_t(1), int64_t(5000), int64_t(100000), int64_t(3) << 20}) {
    SCOPED_TRACE(limit);
    ChunkTable t;
    t.reset(&plan, 2);
    Ledger ledger;
    ledger.bytes = [&] { return t.bytes(); };
    ledger.limit = limit;
    t.budget = &ledger;
    uint32_t added = 0;
    for (uint32_t c = 0;; ++c) {
      const uint32_t key[2] = {c, c % 7};
      const uint32_t cells = t.ncells;
      const size_t bytes = t.bytes();
      try {
        t.find_or_add(key);
      } catch (const qum::summary::CellsPastLimit &) {
        EXPECT_EQ(t.ncells, cells);
        EXPECT_EQ(t.bytes(), bytes);
        break;
      }
      ++added;
    }
    EXPECT_EQ(ledger.refused, 1);
    EXPECT_LE(ledger.most, limit);
    EXPECT_LE((int64_t)t.bytes(), limit);
    // Its cells are whole and found again.
    for (uint32_t c = 0; c < added; ++c) {
      const uint32_t key[2] = {c, c % 7};
      EXPECT_EQ(t.ready_index().find(key, t.keys, 2), c);
    }
  }
}

}  // namespace
