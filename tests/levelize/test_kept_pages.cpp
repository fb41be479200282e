// The columns of the rows a Levelizer keeps (KeptPages): their room follows
// the rows they hold (a few rows take a few bytes, not a page of 2^20 rows;
// the first page doubling up to a quarter of its rows, then whole, and the
// next ones whole; the room at most twice the rows below a quarter of a
// page, four times above, and no more than the caller's limit beyond them),
// every page but the last is full, and the rows written keep their values as
// the column grows, across the pages.
#include <gtest/gtest.h>

#include <vector>

#include "levelize/kept_pages.h"

namespace {

using Column = KeptPages<int32_t>;
constexpr int64_t kPage = Column::kRows;

// Writes the value of row r (its number, cut to 31 bits) into rows [from, to).
void write_rows(Column &c, int64_t from, int64_t to) {
  for (int64_t r = from; r < to;) {
    const int64_t run = Column::run_in_page(r, to - r);
    int32_t *at = &c.at(r);
    for (int64_t i = 0; i < run; ++i) at[i] = (int32_t)((r + i) & 0x7fffffff);
    r += run;
  }
}

TEST(KeptPages, FewRowsTakeRoomForThemselves) {
  Column c;
  EXPECT_EQ(c.room(), 0);
  c.grow(6, int64_t(1) << 40);
  EXPECT_EQ(c.room(), 6);
  ASSERT_EQ(c.pages.size(), 1u);
  EXPECT_EQ(c.pages[0].capacity(), 6u);
  // Rows within the room take nothing more.
  c.grow(4, int64_t(1) << 40);
  EXPECT_EQ(c.room(), 6);
  EXPECT_EQ(c.clear(), 6 * sizeof(int32_t));
  EXPECT_EQ(c.room(), 0);
  EXPECT_EQ(c.clear(), 0u);
}

// Rows that come batch after batch: each grow leaves room for the rows, at
// most twice them, within the limit where the limit holds them, and every
// page but the last full.
TEST(KeptPages, RoomFollowsTheRowsWithinTheLimit) {
  const struct {
    const char *name;
    std::vector<int64_t> rows;  // after each batch
    int64_t limit;
    std::vector<int64_t> room;  // after each batch
  } cases[] = {
      {"doubling", {6, 7, 13, 100, 101}, int64_t(1) << 40, {6, 12, 24, 100, 200}},
      {"the limit stops the doubling", {600, 700, 1000}, 1000, {600, 1000, 1000}},
      {"the limit just above the rows", {600, 1000}, 1001, {600, 1001}},
      {"a limit below the rows gives the rows", {50, 60}, 10, {50, 60}},
      {"doubling up to a quarter of a page", {kPage / 8, kPage / 4 - 1}, int64_t(1) << 40, {kPage / 8, kPage / 4}},
      {"a quarter of a page takes it whole", {kPage / 4 - 1, kPage / 4}, int64_t(1) << 40, {kPage / 4 - 1, kPage}},
      {"a page after a full one whole", {kPage / 4, kPage + 5, kPage + 7}, int64_t(1) << 40,
       {kPage, 2 * kPage, 2 * kPage}},
      {"pages passed in one batch", {3, 2 * kPage + 1}, int64_t(1) << 40, {3, 3 * kPage}},
      {"the limit in the second page", {kPage + 10, kPage + 11, kPage + 16}, kPage + 15,
       {kPage + 15, kPage + 15, kPage + 16}},
      {"the limit in the first page, past a quarter", {kPage / 2}, kPage / 2 + 3, {kPage / 2 + 3}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Column col;
    for (size_t b = 0; b < c.rows.size(); ++b) {
      SCOPED_TRACE("batch " + std::to_string(b + 1));
      col.grow(c.rows[b], c.limit);
      EXPECT_EQ(col.room(), c.room[b]);
      EXPECT_GE(col.room(), c.rows[b]);
      EXPECT_LE(col.room(), (c.rows[b] < kPage / 4 ? 2 : 4) * c.rows[b]);
      if (c.limit >= c.rows[b]) EXPECT_LE(col.room(), c.limit);
      for (size_t p = 0; p + 1 < col.pages.size(); ++p) EXPECT_EQ((int64_t)col.pages[p].size(), kPage) << p;
      // The storage is the room, not more.
      for (const auto &page : col.pages) EXPECT_EQ(page.capacity(), page.size());
    }
  }
}

// Rows written after each batch read back as written once the column has
// grown past two pages.
TEST(KeptPages, RowsKeepTheirValuesAsTheColumnGrows) {
  Column c;
  int64_t rows = 0;
  for (int64_t batch : {int64_t(3), int64_t(1000), int64_t(300000), kPage - 7, int64_t(20), kPage + 100}) {
    c.grow(rows + batch, int64_t(1) << 40);
    write_rows(c, rows, rows + batch);
    rows += batch;
  }
  ASSERT_EQ(c.pages.size(), 3u);
  int64_t wrong = 0;
  for (int64_t r = 0; r < rows; ++r) wrong += c.at(r) != (int32_t)(r & 0x7fffffff);
  EXPECT_EQ(wrong, 0);
  // Runs stop at a page's end.
  EXPECT_EQ(Column::run_in_page(kPage - 3, 10), 3);
  EXPECT_EQ(Column::run_in_page(kPage, 10), 10);
  EXPECT_EQ(Column::run_in_page(5, 2 * kPage), kPage - 5);
}

}  // namespace
