// The engine's growing arrays (Paged) across their blocks, those of 2 MiB
// and more mapped on their own: every element where it was put, new
// elements value-initialized, nothing moved by growing, and moves that hand
// the blocks over; an array that starts small keeps its values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "qum/summary/big_memory.h"

namespace {

struct Item {
  double a = 1.5;
  int64_t b = -3;
};

TEST(BigMemory, PagedKeepsItsElementsAcrossBlocksOfHugePages) {
  qum::summary::Paged<Item> p;
  EXPECT_EQ(p.size(), 0u);
  // Past 2 MiB of elements (16 bytes each), growing by uneven steps.
  const size_t total = (size_t(5) << 20) / sizeof(Item);
  std::vector<const Item *> where;
  size_t grown = 0;
  for (size_t step = 1; grown < total; step = step * 3 + 1) {
    const size_t n = std::min(step, total - grown);
    p.grow(n);
    for (size_t i = grown; i < grown + n; ++i) {
      EXPECT_EQ(p[i].a, 1.5);
      EXPECT_EQ(p[i].b, -3);
      p[i].a = (double)i;
      p[i].b = (int64_t)(i * 7);
      where.push_back(&p[i]);
    }
    grown += n;
  }
  ASSERT_EQ(p.size(), total);
  EXPECT_GE(p.bytes(), total * sizeof(Item));
  for (size_t i = 0; i < total; ++i) {
    ASSERT_EQ(&p[i], where[i]) << i;  // growing moved nothing
    ASSERT_EQ(p[i].a, (double)i);
    ASSERT_EQ(p[i].b, (int64_t)(i * 7));
  }
  // Emptied, its blocks stay: growing again makes fresh elements in them.
  const size_t bytes = p.bytes();
  p.clear();
  p.grow(total);
  EXPECT_EQ(p.bytes(), bytes);
  EXPECT_EQ(p[total - 1].a, 1.5);
  EXPECT_EQ(&p[total - 1], where[total - 1]);
  // A move hands the blocks over.
  qum::summary::Paged<Item> q(std::move(p));
  EXPECT_EQ(p.size(), 0u);
  EXPECT_EQ(p.bytes(), 0u);
  ASSERT_EQ(q.size(), total);
  EXPECT_EQ(&q[12345], where[12345]);
  p = std::move(q);
  EXPECT_EQ(&p[0], where[0]);
}

// Made with small_first, an array of a few elements takes their memory
// alone (not a page's); its elements keep their values as it grows past the
// first page and across blocks; from a full first page, or once given fixed
// room, nothing moves.
TEST(BigMemory, PagedStartsSmallAndKeepsItsValues) {
  using qum::summary::Paged;
  const size_t page_bytes = Paged<Item>::kPage * sizeof(Item);
  struct Case {
    const char *what;
    size_t fixed;   // fix_room before growing (0: never)
    size_t first;   // elements grown first, then one at a time to `total`
    size_t total;
    size_t bytes;   // the array's bytes after its first growth
  } cases[] = {
      {"one element", 0, 1, 1, sizeof(Item)},
      {"three, then to a page and past it", 0, 3, 600, 4 * sizeof(Item)},
      {"a page at once", 0, 256, 300, page_bytes},
      {"fixed room from the start", 300, 1, 300, page_bytes},
      {"past a huge page", 0, 5, (size_t(3) << 20) / sizeof(Item), 8 * sizeof(Item)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Paged<Item> p(true);
    EXPECT_EQ(p.bytes(), 0u);
    if (c.fixed) p.fix_room(c.fixed);
    p.grow(c.first);
    EXPECT_EQ(p.bytes(), c.bytes);
    std::vector<const Item *> where;
    for (size_t i = 0; i < c.total; ++i) {
      if (i >= c.first) p.grow(1);
      ASSERT_EQ(p.size(), std::max(c.first, i + 1));
      EXPECT_EQ(p[i].a, 1.5);
      EXPECT_EQ(p[i].b, -3);
      p[i].a = (double)i;
      p[i].b = (int64_t)(i * 7);
      where.push_back(&p[i]);
    }
    for (size_t i = 0; i < c.total; ++i) {
      ASSERT_EQ(p[i].a, (double)i) << i;
      ASSERT_EQ(p[i].b, (int64_t)(i * 7)) << i;
      // Elements of whole pages stayed where they were put.
      if (c.fixed || c.first >= Paged<Item>::kPage || i >= Paged<Item>::kPage) ASSERT_EQ(&p[i], where[i]) << i;
    }
    // Given fixed room now, nothing moves as it grows within it.
    const size_t n = p.size();
    p.fix_room(n + 100);
    const Item *first = &p[0];
    p.grow(100);
    EXPECT_EQ(&p[0], first);
    EXPECT_EQ(p[n].a, 1.5);
    EXPECT_EQ(p[n - 1].a, (double)(n - 1));
  }
}

// Room made for a known number of elements (a table whose caller doubles
// its own room) takes the pages that number needs, in one block: not the
// block twice the array's pages that growing one at a time adds, which would
// double the room twice.  The elements keep their values.
TEST(BigMemory, RoomMadeForAKnownSizeIsThePagesItNeeds) {
  using qum::summary::Paged;
  const size_t page = Paged<Item>::kPage, page_bytes = page * sizeof(Item);
  for (size_t want : {size_t(3), size_t(100), size_t(256), size_t(600), size_t(1536), size_t(5000)}) {
    SCOPED_TRACE(want);
    Paged<Item> room(true), grown(true);
    room.grow(1);
    room[0].a = 7;
    room.make_room_for(want);
    grown.grow(want);
    const size_t pages = (want + page - 1) / page;
    EXPECT_EQ(room.bytes(), want < page ? want * sizeof(Item) : pages * page_bytes);
    EXPECT_LE(room.bytes(), grown.bytes());
    if (want == 1536) EXPECT_LT(room.bytes(), grown.bytes()) << "six pages, not eight";
    const size_t made = room.bytes();
    room.grow(want - 1);
    EXPECT_EQ(room.bytes(), made);
    EXPECT_EQ(room[0].a, 7);
  }
}

TEST(BigMemory, LargeBlocksAreRoundedToWholeHugePages) {
  using qum::summary::big_room;
  using qum::summary::kHugeBlock;
  EXPECT_EQ(big_room(100), 100u);
  EXPECT_EQ(big_room(kHugeBlock - 1), kHugeBlock - 1);
  EXPECT_EQ(big_room(kHugeBlock), kHugeBlock);
  EXPECT_EQ(big_room(kHugeBlock + 1), 2 * kHugeBlock);
  for (size_t bytes : {size_t(64), kHugeBlock, 3 * kHugeBlock + 5}) {
    auto *p = static_cast<unsigned char *>(qum::summary::big_allocate(bytes));
    ASSERT_NE(p, nullptr);
    if (bytes >= kHugeBlock) EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kHugeBlock, 0u);
    // The whole room is writable.
    const size_t room = big_room(bytes);
    p[0] = 1;
    p[room - 1] = 2;
    EXPECT_EQ(p[0] + p[room - 1], 3);
    qum::summary::big_free(p, bytes);
  }
}

}  // namespace
