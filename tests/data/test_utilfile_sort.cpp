// Utility files (round trips, short reads reported) and the host sort
// (missing values first, stable for ties, runs merged beyond memory).
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "data_test.h"
#include "qum/data/sort.h"
#include "qum/data/values.h"

using namespace qum::data;

namespace {

class UtilSortTest : public data_test::DataTest {
 protected:
  void TearDown() override {
    set_sort_memory_limit(0);
    data_test::DataTest::TearDown();
  }
  UtilityFile *create() {
    UtilityFileAttrs attrs{};
    std::memset(attrs.name, ' ', 8);
    std::memcpy(attrs.type, "UTILITY ", 8);
    attrs.flags = 0x80000008u;
    UtilityFile *f = nullptr;
    EXPECT_EQ(host_utilfile_create(&f, &attrs), 0);
    EXPECT_EQ(host_utilfile_seek(f, UTILFILE_SEEK_START_WRITE), 0);
    return f;
  }
  // A row of the sorted files: the key, the input position, a byte tag.
  struct Row {
    double key;
    int32_t id;
    char tag[4];
  };
  UtilityFile *file_of(const std::vector<Row> &rows) {
    UtilityFile *f = create();
    for (const Row &r : rows) EXPECT_EQ(host_utilfile_write(f, &r, sizeof r), 0);
    return f;
  }
  std::vector<Row> rows_of(UtilityFile *f) {
    std::vector<Row> out((size_t)(host_utilfile_size(f) / (int64_t)sizeof(Row)));
    EXPECT_EQ(host_utilfile_seek(f, 0), 0);
    for (Row &r : out) EXPECT_EQ(host_utilfile_read(f, &r, sizeof r), 0);
    return out;
  }
  int32_t sort(UtilityFile *in, UtilityFile *out, std::vector<SortKeySpec> keys, int64_t rows = -1) {
    SortRequest q{};
    q.key_description = keys.data();
    q.key_count = (int32_t)keys.size();
    q.input = in;
    q.output = out;
    q.mode = 1;
    q.row_length = sizeof(Row);
    q.row_count = rows;
    int32_t st = host_sort_run(&q);
    EXPECT_EQ(st, q.status);
    return st;
  }
  static SortKeySpec double_key(bool ascending = true) {
    return SortKeySpec{offsetof(Row, key), 8, 1, (uint16_t)(ascending ? 1 : 0), 0};
  }
  static std::vector<int32_t> ids(const std::vector<Row> &rows) {
    std::vector<int32_t> v;
    for (const Row &r : rows) v.push_back(r.id);
    return v;
  }
};

TEST_F(UtilSortTest, UtilityFileRoundTripAndPositionedReads) {
  UtilityFile *f = create();
  double rows[3][2] = {{1, 2}, {3, 4}, {5, 6}};
  for (auto &r : rows) ASSERT_EQ(host_utilfile_write(f, r, sizeof r), 0);
  EXPECT_EQ(host_utilfile_size(f), 48);
  ASSERT_EQ(host_utilfile_seek(f, 0), 0);
  for (auto &r : rows) {
    double got[2] = {0, 0};
    ASSERT_EQ(host_utilfile_read(f, got, sizeof got), 0);
    EXPECT_EQ(got[0], r[0]);
    EXPECT_EQ(got[1], r[1]);
  }
  ASSERT_EQ(host_utilfile_seek(f, 24), 0);
  double one;
  ASSERT_EQ(host_utilfile_read(f, &one, 8), 0);
  EXPECT_EQ(one, 4);
  // Writes append while reading goes on; large writes cross the buffer.
  std::vector<double> big(100000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = (double)i;
  ASSERT_EQ(host_utilfile_write(f, big.data(), (int64_t)(big.size() * 8)), 0);
  ASSERT_EQ(host_utilfile_read(f, &one, 8), 0);
  EXPECT_EQ(one, 5);
  std::vector<double> back(big.size());
  ASSERT_EQ(host_utilfile_seek(f, 48), 0);
  ASSERT_EQ(host_utilfile_read(f, back.data(), (int64_t)(back.size() * 8)), 0);
  EXPECT_EQ(back, big);
  EXPECT_EQ(host_utilfile_close(f, 1), 0);
  EXPECT_NE(host_utilfile_close(f, 1), 0) << "a closed file is gone";
}

// A utility file is held in memory until it passes its write buffer of
// 64 KiB: small work needs no folder.  Past it the file is made, and a
// folder that takes no file fails that write with the ERROR that names the
// cause and the code of a failed host call.
TEST_F(UtilSortTest, AFileStaysInMemoryUntilItPassesItsBuffer) {
  const char *old = std::getenv("QUM_WORK_DIR");
  const std::string saved = old ? old : "";
  const std::string missing = path("missing");
  setenv("QUM_WORK_DIR", missing.c_str(), 1);
  UtilityFile *f = create();
  std::vector<double> rows(8000);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = (double)i * 0.5;
  ASSERT_EQ(host_utilfile_write(f, rows.data(), 64000), 0);
  EXPECT_EQ(host_utilfile_size(f), 64000);
  std::vector<double> back(rows.size(), -1);
  ASSERT_EQ(host_utilfile_seek(f, 0), 0);
  ASSERT_EQ(host_utilfile_read(f, back.data(), 64000), 0);
  EXPECT_EQ(back, rows);
  // Reads at a position, and writes after reads, within the buffer.
  ASSERT_EQ(host_utilfile_seek(f, 8 * 4000), 0);
  double one = -1;
  ASSERT_EQ(host_utilfile_read(f, &one, 8), 0);
  EXPECT_EQ(one, 2000.0);
  const double more = 7.25;
  ASSERT_EQ(host_utilfile_write(f, &more, 8), 0);
  ASSERT_EQ(host_utilfile_seek(f, 64000), 0);
  ASSERT_EQ(host_utilfile_read(f, &one, 8), 0);
  EXPECT_EQ(one, 7.25);
  EXPECT_TRUE(messages().empty()) << messages().front().text;
  EXPECT_EQ(rt().task().end_code, 0);
  EXPECT_EQ(host_utilfile_close(f, 1), 0);

  // Past 64 KiB the file is made: here it cannot be.
  f = create();
  ASSERT_EQ(host_utilfile_write(f, rows.data(), 64000), 0);
  EXPECT_EQ(host_utilfile_write(f, rows.data(), 8000), HOST_STATUS(48, 100));
  ASSERT_TRUE(has_message(48, 1));
  EXPECT_EQ(messages().back().text, "A utility file could not be created: " + missing + ": No such file or directory.");
  EXPECT_EQ(rt().task().end_code, 1012);
  EXPECT_NE(host_utilfile_write(f, rows.data(), 8), 0) << "a failed file stays failed";
  EXPECT_EQ(messages().size(), 1u) << "and says so once";
  host_utilfile_close(f, 1);

  // A folder that takes files: the file made there holds every byte.
  std::filesystem::create_directory(missing);
  f = create();
  std::vector<double> big(100000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = (double)i;
  ASSERT_EQ(host_utilfile_write(f, big.data(), 800000), 0);
  std::vector<double> all(big.size(), -1);
  ASSERT_EQ(host_utilfile_seek(f, 0), 0);
  ASSERT_EQ(host_utilfile_read(f, all.data(), 800000), 0);
  EXPECT_EQ(all, big);
  host_utilfile_close(f, 1);
  if (old) setenv("QUM_WORK_DIR", saved.c_str(), 1);
  else unsetenv("QUM_WORK_DIR");
}

TEST_F(UtilSortTest, ShortReadIsAnErrorNeverSilentZeros) {
  UtilityFile *f = create();
  double v = 7;
  ASSERT_EQ(host_utilfile_write(f, &v, 8), 0);
  ASSERT_EQ(host_utilfile_seek(f, 0), 0);
  double got[2] = {-1, -1};
  EXPECT_EQ(host_utilfile_read(f, got, 16), HOST_STATUS(48, 101));
  EXPECT_EQ(got[0], -1) << "nothing is delivered from a short read";
  ASSERT_TRUE(has_message(48, 3));
  EXPECT_NE(messages().back().text.find("16 bytes at byte 0, but the file holds 8"), std::string::npos)
      << messages().back().text;
  EXPECT_GE(rt().task().end_code, 1020);
  // The file failed: every later call on it fails at once, without a second ERROR.
  const size_t said = messages().size();
  EXPECT_NE(host_utilfile_seek(f, 0), 0);
  EXPECT_NE(host_utilfile_read(f, got, 8), 0);
  EXPECT_NE(host_utilfile_write(f, &v, 8), 0);
  EXPECT_EQ(messages().size(), said);
  host_utilfile_close(f, 1);
  // A seek past the end is an ERROR of its own.
  UtilityFile *g = create();
  ASSERT_EQ(host_utilfile_write(g, &v, 8), 0);
  EXPECT_NE(host_utilfile_seek(g, 9), 0);
  EXPECT_TRUE(has_message(48, 4));
  host_utilfile_close(g, 1);
}

TEST_F(UtilSortTest, SortPutsMissingValuesFirstAndKeepsTiesInOrder) {
  double dot = missing_value(), under = missing_value(MISSING_CODE_UNDERSCORE),
         a = missing_value(MISSING_CODE_LETTER('A'));
  std::vector<Row> rows = {{3, 0, "x"}, {dot, 1, "x"}, {1, 2, "x"},  {under, 3, "x"}, {3, 4, "x"},
                           {a, 5, "x"}, {-2, 6, "x"},  {1, 7, "x"}, {dot, 8, "x"}};
  UtilityFile *in = file_of(rows);
  UtilityFile *up = create();
  ASSERT_EQ(sort(in, up, {double_key()}), 0);
  EXPECT_EQ(ids(rows_of(up)), (std::vector<int32_t>{3, 1, 8, 5, 6, 2, 7, 0, 4}));
  UtilityFile *down = create();
  ASSERT_EQ(sort(in, down, {double_key(false)}), 0);
  EXPECT_EQ(ids(rows_of(down)), (std::vector<int32_t>{0, 4, 2, 7, 6, 5, 1, 8, 3}));
  // A byte key after the double key breaks its ties.
  std::vector<Row> tagged = {{1, 0, "b"}, {1, 1, "a"}, {0, 2, "c"}, {1, 3, "a"}};
  UtilityFile *two = create();
  ASSERT_EQ(sort(file_of(tagged), two, {double_key(), SortKeySpec{offsetof(Row, tag), 1, 2, 1, 0}}), 0);
  EXPECT_EQ(ids(rows_of(two)), (std::vector<int32_t>{2, 1, 3, 0}));
  // Only the first rows when a count is given.
  UtilityFile *part = create();
  ASSERT_EQ(sort(in, part, {double_key()}, 3), 0);
  EXPECT_EQ(ids(rows_of(part)), (std::vector<int32_t>{1, 2, 0}));
}

TEST_F(UtilSortTest, FilesLargerThanTheSortMemoryAreMergedStably) {
  std::mt19937 gen(3);
  std::vector<Row> rows(200000);
  for (size_t i = 0; i < rows.size(); ++i) {
    int k = (int)(gen() % 500) - 20;
    rows[i] = Row{k < 0 ? missing_value(k % 3 == 0 ? MISSING_CODE_STD : MISSING_CODE_LETTER('C')) : k * 0.5,
                  (int32_t)i, "r"};
  }
  set_sort_memory_limit(16 * 1024);  // about 600 rows a run: more runs than one merge takes
  UtilityFile *out = create();
  ASSERT_EQ(sort(file_of(rows), out, {double_key()}), 0);
  // The expected order: missing values (. before .C), then numbers; input order within ties.
  auto rank = [](double v) { return is_missing(v) ? (missing_code(v) == MISSING_CODE_STD ? 0 : 1) : 2; };
  std::vector<Row> want = rows;
  std::stable_sort(want.begin(), want.end(), [&](const Row &x, const Row &y) {
    if (rank(x.key) != rank(y.key)) return rank(x.key) < rank(y.key);
    return rank(x.key) == 2 && x.key < y.key;
  });
  EXPECT_EQ(ids(rows_of(out)), ids(want));
}

// A utility file that fails inside the sort (a sorted run that cannot be
// made, an output that cannot grow: a full device or a file-size limit) is
// one ERROR, that file's, which names the cause: the sort adds none, and
// neither does the module's report of the failed call.  The step ends with
// the code of the file's failure.
TEST_F(UtilSortTest, AFileThatFailsInsideTheSortIsItsOneError) {
  std::vector<Row> rows(200000);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = Row{(double)((i * 7919) % 1000), (int32_t)i, "r"};
  // About 15,000 rows a run: each run's file passes its buffer of 64 KiB.
  set_sort_memory_limit(1 << 20);
  const char *old = std::getenv("QUM_WORK_DIR");
  const std::string saved = old ? old : "";
  struct Case {
    const char *what;
    int group, number;
    std::string text;
    int code;
  } cases[] = {
      {"a run that cannot be made", 48, 1,
       "A utility file could not be created: " + path("missing") + ": No such file or directory.", 1012},
      {"an output that cannot grow", 48, 2, "A utility file could not be written: File too large.", 1020},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    next_step();
    setenv("QUM_WORK_DIR", dir_.c_str(), 1);
    UtilityFile *in = file_of(rows);
    Row last{};
    ASSERT_EQ(host_utilfile_seek(in, (int64_t)((rows.size() - 1) * sizeof(Row))), 0);
    ASSERT_EQ(host_utilfile_read(in, &last, sizeof last), 0);  // the input is in its file whole
    UtilityFile *out = create();
    struct rlimit was {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    void (*xfsz)(int) = ::signal(SIGXFSZ, SIG_IGN);
    if (c.number == 1) {
      setenv("QUM_WORK_DIR", path("missing").c_str(), 1);
    } else {
      // The runs (some 240 KB each) fit; the output (3.2 MB) does not.
      struct rlimit limit = was;
      limit.rlim_cur = 1 << 20;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    const size_t before = messages().size();
    const int32_t status = sort(in, out, {double_key()});
    ::setrlimit(RLIMIT_FSIZE, &was);
    ::signal(SIGXFSZ, xfsz);
    EXPECT_EQ(status, HOST_STATUS(481, 100));
    host_report_status(nullptr, status);
    ASSERT_EQ(messages().size(), before + 1) << messages().back().text;
    EXPECT_EQ(messages().back().group, c.group);
    EXPECT_EQ(messages().back().number, c.number);
    EXPECT_EQ(messages().back().text, c.text);
    EXPECT_EQ(rt().task().end_code, c.code);
    host_utilfile_close(in, 1);
    host_utilfile_close(out, 1);
  }
  if (old) setenv("QUM_WORK_DIR", saved.c_str(), 1);
  else unsetenv("QUM_WORK_DIR");
}

int64_t module_wrapper(void *part, int64_t x, int64_t y, int64_t z) {
  // As the module's wrapper does: call the saved first routine once.
  auto *q = reinterpret_cast<SortRequest *>(static_cast<char *>(part) - offsetof(SortRequest, key_description));
  auto routine = reinterpret_cast<HostSortRoutine>(q->routine_thunks[0]);
  q->routine_thunks[0] = nullptr;
  return routine(part, x, y, z);
}

TEST_F(UtilSortTest, SortRunsThroughTheEngineRoutineAndReportsBadRequests) {
  std::vector<Row> rows = {{2, 0, "x"}, {1, 1, "x"}};
  UtilityFile *in = file_of(rows), *out = create();
  SortKeySpec key = double_key();
  SortRequest q{};
  q.engine_first = [](void *p, int64_t x, int64_t y, int64_t z) { return host_sort_cb_slot5(p, x, y, z); };
  q.wrapper_thunk = reinterpret_cast<void *>(&module_wrapper);
  q.routine_thunks[0] = reinterpret_cast<void *>(q.engine_first);
  q.key_description = &key;
  q.key_count = 1;
  q.input = in;
  q.output = out;
  q.row_length = sizeof(Row);
  q.row_count = -1;
  ASSERT_EQ(host_sort_run(&q), 0);
  EXPECT_EQ(q.routine_thunks[0], nullptr) << "the sort went through the wrapper";
  EXPECT_EQ(ids(rows_of(out)), (std::vector<int32_t>{1, 0}));

  struct Bad {
    SortKeySpec key;
    int64_t rows;
    int number;
  } bad[] = {
      {SortKeySpec{12, 8, 1, 1, 0}, -1, 1},  // the key runs past the row
      {SortKeySpec{0, 4, 1, 1, 0}, -1, 1},   // a double key of 4 bytes
      {SortKeySpec{0, 8, 7, 1, 0}, -1, 1},   // an unknown kind
      {double_key(), 5, 2},                  // more rows than the input holds
  };
  for (const Bad &b : bad) {
    size_t before = messages().size();
    EXPECT_EQ(sort(in, create(), {b.key}, b.rows), HOST_STATUS(481, 100));
    ASSERT_GT(messages().size(), before);
    EXPECT_EQ(messages().back().group, 481);
    EXPECT_EQ(messages().back().number, b.number);
  }
}

}  // namespace
