// Rows handed to a Levelizer as records: the levels, observed combinations
// and each row's levels and combinations are those the Levelizer finds when
// it reads the same rows one by one from the data set (its row callbacks and
// read_design_row), however the rows are handed in (one block or many) and
// whether they are numbered on the host's threads or on one; a value that
// first shows late in the rows still takes its place in order of first
// appearance.  Past the memory setting nothing is kept, and the rows read
// again through the caller's reader give the same levels.
#include <cmath>
#include <map>
#include <random>

#include "frame/trees.h"
#include "levelize_test.h"

using namespace lev_test;

namespace {

struct Record {
  double a;
  char b[8];
  double w;
};
static_assert(sizeof(Record) == 24);

// Rows whose A values mostly repeat within a stretch of rows, with new
// values showing up to the end (some missing); B from a few texts (blank:
// missing); weights some of which are not positive.
std::vector<Record> sample(size_t n) {
  std::mt19937_64 gen(7);
  std::vector<Record> rows(n);
  for (size_t i = 0; i < n; ++i) {
    Record &r = rows[i];
    const uint64_t u = gen();
    r.a = u % 97 == 0 ? NAN : (double)((i / 300) * 7 % 1000) + (double)(u % 5) * 0.5;
    if (i > 30000 && u % 211 == 1) r.a = -1.0 - (double)i;
    const char *texts[] = {"delta", "alpha", "", "kilo", "bravo"};
    const char *t = texts[(u >> 20) % (i < 20000 ? 3 : 5)];
    std::memset(r.b, ' ', 8);
    std::memcpy(r.b, t, std::strlen(t));
    r.w = (u >> 40) % 50 == 0 ? 0.0 : 1.0 + (double)((u >> 30) % 100);
  }
  return rows;
}

std::string csv_of(const std::vector<Record> &rows) {
  std::string s = "a,b,w\n";
  char buf[64];
  for (const Record &r : rows) {
    if (std::isnan(r.a)) {
      s += ",";
    } else {
      std::snprintf(buf, sizeof buf, "%.17g,", r.a);
      s += buf;
    }
    std::string b(r.b, 8);
    b.erase(b.find_last_not_of(' ') + 1);
    std::snprintf(buf, sizeof buf, ",%.17g\n", r.w);
    s += b + buf;
  }
  return s;
}

const std::vector<Record> *g_rows = nullptr;
int64_t g_next = 0;

// The caller's reader of the records (from the first row when asked).
int32_t read_records(void *, void *out, int64_t *count, const int64_t *max_rows, int64_t stride) {
  if (*count < 0) g_next = 0;
  *count = 0;
  auto *to = static_cast<char *>(out);
  while (*count < *max_rows && g_next < (int64_t)g_rows->size()) {
    std::memcpy(to + *count * stride, &(*g_rows)[(size_t)g_next++], sizeof(Record));
    ++*count;
  }
  return g_next >= (int64_t)g_rows->size() ? 1 : 0;
}

class LevelizeRecords : public LevTest {
 protected:
  // A request of the class variables A (first appearance) and B (raw
  // order), missing values no level, with the effects A and A*B.
  Levelizer *request(Request &req) {
    req.flags = DESIGN_NO_NAMES;
    req.flags5 = DESIGN5_KEEP_MISSING;
    req.order = 'D';
    req.add_class("a");
    req.order = 'I';
    req.add_class("b");
    req.add_effect({0});
    req.add_effect({0, 1});
    req.weights = {var(req.data, "w")};
    return req.build();
  }
  // What the Levelizer gives of each row read through read_design_row.
  struct Rows {
    std::vector<int32_t> a, b, ea, eab;
    std::vector<double> w;
    bool operator==(const Rows &o) const { return a == o.a && b == o.b && ea == o.ea && eab == o.eab && w == o.w; }
  };
  Rows read_rows(Levelizer *lev) {
    Rows r;
    lev->rewind(lev);
    while (lev->next_row(lev)) {
      double w = 0;
      read_design_row(lev, nullptr, &w, nullptr);
      r.a.push_back(lev->row_levels[0]);
      r.b.push_back(lev->row_levels[1]);
      r.ea.push_back(lev->design->effect_values[0].combination);
      r.eab.push_back(lev->design->effect_values[1].combination);
      r.w.push_back(w);
    }
    return r;
  }
  // The data set of `rows` (B a character variable), written and opened.
  HostDataSet *open_records(const std::vector<Record> &rows) {
    write("rec.csv", csv_of(rows));
    write("rec.meta.json", R"({"variables": {"b": {"type": "character", "length": 8}}})");
    return open("rec");
  }
  // A record layout of A, B and the weight, records `bytes` apart, read
  // again through read_records from `rows`; its format pool released with it.
  struct RecordLayout {
    int32_t offsets[2] = {(int32_t)offsetof(Record, a), (int32_t)offsetof(Record, b)};
    int32_t weight_offset = (int32_t)offsetof(Record, w);
    int32_t slots[2] = {0, 1};
    FormatPool *pool = nullptr;
    LevelizerRecordLayout layout{};
    ~RecordLayout() {
      if (pool) release_format_pool(&pool);
    }
  };
  void record_layout(HostDataSet *ds, const std::vector<Record> &rows, int32_t bytes, RecordLayout &r) {
    const int32_t vars[] = {var(ds, "a"), var(ds, "b")};
    int32_t status = 0;
    r.pool = create_format_pool(ds, vars, 2, 1, &status, -1);
    ASSERT_NE(r.pool, nullptr);
    r.layout.record_bytes = bytes;
    r.layout.class_offsets = r.offsets;
    r.layout.weight_offsets = &r.weight_offset;
    r.layout.frequency_offset = -1;
    r.layout.format_pool = r.pool;
    r.layout.format_slots = r.slots;
    r.layout.reader = read_records;
    g_rows = &rows;
  }
  Rows kept_rows(Levelizer *lev, int64_t n) {
    Rows r;
    r.a.resize((size_t)n);
    r.b.resize((size_t)n);
    r.ea.resize((size_t)n);
    r.eab.resize((size_t)n);
    r.w.resize((size_t)n);
    EXPECT_EQ(read_kept_levels(lev, 0, 0, n, r.a.data()), 0);
    EXPECT_EQ(read_kept_levels(lev, 1, 0, n, r.b.data()), 0);
    EXPECT_EQ(read_kept_combinations(lev, 0, 0, n, r.ea.data()), 0);
    EXPECT_EQ(read_kept_combinations(lev, 1, 0, n, r.eab.data()), 0);
    EXPECT_EQ(read_kept_values(lev, KEPT_WEIGHT, 0, 0, n, r.w.data()), 0);
    return r;
  }
};

TEST_F(LevelizeRecords, RecordsLevelizeAsTheRowsReadOneByOne) {
  const std::vector<Record> rows = sample(60000);
  const int64_t n = (int64_t)rows.size();
  HostDataSet *ds = open_records(rows);
  ASSERT_NE(ds, nullptr);
  // The Levelizer reading the data set's rows.
  Request by_rows(ds);
  Levelizer *reader = request(by_rows);
  ASSERT_EQ(levelize_design(reader), LEVELIZE_OK);
  const Rows want = read_rows(reader);
  ASSERT_EQ((int64_t)want.a.size(), n);
  // A is numbered in order of first appearance, -1 where missing.
  std::map<uint64_t, int32_t> first;
  for (size_t i = 0; i < rows.size(); ++i) {
    uint64_t bits;
    std::memcpy(&bits, &rows[i].a, 8);
    if (!std::isnan(rows[i].a) && !first.count(bits)) first.emplace(bits, (int32_t)first.size());
    ASSERT_EQ(want.a[i], std::isnan(rows[i].a) ? -1 : first.at(bits)) << i;
  }
  EXPECT_EQ(level_texts(reader->design->class_vars[1]), (std::vector<std::string>{"alpha", "bravo", "delta", "kilo"}));
  // A record: A, B and the weight; read again through read_records.
  RecordLayout records;
  record_layout(ds, rows, sizeof(Record), records);
  ASSERT_FALSE(HasFatalFailure());
  LevelizerRecordLayout &layout = records.layout;
  for (const char *threads : {"1", "0"})
    for (size_t block : {rows.size(), (size_t)9000, (size_t)1000}) {
      SCOPED_TRACE(std::string("THREADS ") + threads + ", blocks of " + std::to_string(block));
      set_option("THREADS", threads);
      set_option("CPUCOUNT", "8");
      Request by_records(ds);
      Levelizer *lev = request(by_records);
      ASSERT_EQ(levelizer_use_records(lev, &layout), LEVELIZE_OK);
      ASSERT_EQ(levelizer_begin_records(lev), LEVELIZE_OK);
      for (size_t i = 0; i < rows.size(); i += block)
        ASSERT_EQ(levelizer_add_records(lev, &rows[i], (int64_t)std::min(block, rows.size() - i), sizeof(Record)), 0);
      ASSERT_EQ(levelize_design(lev), LEVELIZE_OK);
      for (int32_t k = 0; k < 2; ++k)
        EXPECT_EQ(level_texts(lev->design->class_vars[k]), level_texts(reader->design->class_vars[k])) << k;
      for (int32_t e = 0; e < 2; ++e)
        EXPECT_EQ(observed(lev->design->effects[e]), observed(reader->design->effects[e])) << e;
      ASSERT_TRUE(levelizer_records_kept(lev));
      EXPECT_TRUE(kept_rows(lev, n) == want);
      // The rows read again through the reader, a row at a time.
      EXPECT_TRUE(read_rows(lev) == want);
      // The bulk reads stay within the rows.
      int32_t levels[11];
      EXPECT_NE(read_kept_levels(lev, 0, n - 10, 11, levels), 0);
      release_levelizer_parts(lev, RELEASE_SOURCE | RELEASE_CALLBACKS);
    }
  // Past the memory setting no row is kept; the rows read again give the
  // same levels.
  const std::string memsize = rt().settings().options["MEMSIZE"];
  set_option("MEMSIZE", "4096");
  Request small(ds);
  Levelizer *lev = request(small);
  ASSERT_EQ(levelizer_use_records(lev, &layout), LEVELIZE_OK);
  ASSERT_EQ(levelizer_begin_records(lev), LEVELIZE_OK);
  ASSERT_EQ(levelizer_add_records(lev, rows.data(), n, sizeof(Record)), 0);
  set_option("MEMSIZE", memsize);
  ASSERT_EQ(levelize_design(lev), LEVELIZE_OK);
  EXPECT_FALSE(levelizer_records_kept(lev));
  int32_t level = 0;
  EXPECT_NE(read_kept_levels(lev, 0, 0, 1, &level), 0);
  EXPECT_TRUE(read_rows(lev) == want);
  release_levelizer_parts(lev, RELEASE_SOURCE | RELEASE_CALLBACKS);
}

// The rows are kept while they fit in the memory setting to the byte: 4
// bytes a row for each class variable's number (A, B) and each effect of
// several variables (A*B), 8 for each double (the weight), 20 in all; rows
// handed in blocks keep their room growing with them, and past the setting
// by one byte none is kept, and the rows are read again.
TEST_F(LevelizeRecords, RowsKeptWithinTheMemorySettingToTheByte) {
  const std::vector<Record> rows = sample(25000);
  const int64_t n = (int64_t)rows.size();
  HostDataSet *ds = open_records(rows);
  ASSERT_NE(ds, nullptr);
  Request by_rows(ds);
  Levelizer *reader = request(by_rows);
  ASSERT_EQ(levelize_design(reader), LEVELIZE_OK);
  const Rows want = read_rows(reader);
  RecordLayout records;
  record_layout(ds, rows, sizeof(Record), records);
  ASSERT_FALSE(HasFatalFailure());
  LevelizerRecordLayout &layout = records.layout;
  const std::string memsize = rt().settings().options["MEMSIZE"];
  for (int64_t bytes : {20 * n, 20 * n - 1}) {
    const bool fits = bytes == 20 * n;
    SCOPED_TRACE("MEMSIZE " + std::to_string(bytes));
    set_option("MEMSIZE", std::to_string(bytes));
    Request req(ds);
    Levelizer *lev = request(req);
    ASSERT_EQ(levelizer_use_records(lev, &layout), LEVELIZE_OK);
    ASSERT_EQ(levelizer_begin_records(lev), LEVELIZE_OK);
    for (int64_t i = 0; i < n; i += 7000)
      ASSERT_EQ(levelizer_add_records(lev, &rows[(size_t)i], std::min<int64_t>(7000, n - i), sizeof(Record)), 0);
    set_option("MEMSIZE", memsize);
    ASSERT_EQ(levelize_design(lev), LEVELIZE_OK);
    EXPECT_EQ(levelizer_records_kept(lev) != 0, fits);
    EXPECT_EQ(levelizer_record_count(lev), n);
    if (fits) EXPECT_TRUE(kept_rows(lev, n) == want);
    EXPECT_TRUE(read_rows(lev) == want);
    release_levelizer_parts(lev, RELEASE_SOURCE | RELEASE_CALLBACKS);
  }
}

// Wide records read again (past the memory setting) come a page of fewer
// rows at a time (a page holds at most 4 MiB of records: 512 of 8 KiB), the
// last page part full, and give the levels of the rows read one by one.
TEST_F(LevelizeRecords, WideRecordsReadAgainInPagesOfFewerRows) {
  constexpr int64_t kWide = 8192;
  const std::vector<Record> rows = sample(1300);
  const int64_t n = (int64_t)rows.size();
  HostDataSet *ds = open_records(rows);
  ASSERT_NE(ds, nullptr);
  Request by_rows(ds);
  Levelizer *reader = request(by_rows);
  ASSERT_EQ(levelize_design(reader), LEVELIZE_OK);
  const Rows want = read_rows(reader);
  RecordLayout records;
  record_layout(ds, rows, kWide, records);
  ASSERT_FALSE(HasFatalFailure());
  LevelizerRecordLayout &layout = records.layout;
  // The records, each at the start of its 8 KiB.
  std::vector<unsigned char> wide((size_t)(n * kWide), 0);
  for (int64_t i = 0; i < n; ++i) std::memcpy(&wide[(size_t)(i * kWide)], &rows[(size_t)i], sizeof(Record));
  const std::string memsize = rt().settings().options["MEMSIZE"];
  set_option("MEMSIZE", "4096");
  Request req(ds);
  Levelizer *lev = request(req);
  ASSERT_EQ(levelizer_use_records(lev, &layout), LEVELIZE_OK);
  ASSERT_EQ(levelizer_begin_records(lev), LEVELIZE_OK);
  ASSERT_EQ(levelizer_add_records(lev, wide.data(), n, kWide), 0);
  set_option("MEMSIZE", memsize);
  ASSERT_EQ(levelize_design(lev), LEVELIZE_OK);
  EXPECT_FALSE(levelizer_records_kept(lev));
  for (int32_t k = 0; k < 2; ++k)
    EXPECT_EQ(level_texts(lev->design->class_vars[k]), level_texts(reader->design->class_vars[k])) << k;
  EXPECT_TRUE(read_rows(lev) == want);
  release_levelizer_parts(lev, RELEASE_SOURCE | RELEASE_CALLBACKS);
}

// Only designs of class variables that keep missing values take records.
TEST_F(LevelizeRecords, OtherDesignsAreRefused) {
  write("d.csv", "a,x\n1,2\n");
  HostDataSet *ds = open("d");
  ASSERT_NE(ds, nullptr);
  Request req(ds);
  req.add_class("a");
  req.add_effect({0});
  Levelizer *lev = req.build();
  const int32_t offset = 0;
  LevelizerRecordLayout layout{};
  layout.record_bytes = 8;
  layout.class_offsets = &offset;
  EXPECT_EQ(levelizer_use_records(lev, &layout), LEVELIZE_HOST_FAILED);
  EXPECT_EQ(lev->records, nullptr);
}

// The ordering walks the level tree in order ('T') or follows the level
// list ('L'): the same levels in the same order under every ORDER letter.
TEST_F(LevelizeRecords, OrderingFromTheTreeOrTheList) {
  write("o.csv", "x,c\n3,b\n-1,a\n10,c\n3,b\n2,d\n10,c\n,e\n-1,a\n");
  HostDataSet *ds = open("o");
  ASSERT_NE(ds, nullptr);
  for (int32_t order : {'D', 'F', 'I', 'M', 'X', 'Y', 'Z'}) {
    SCOPED_TRACE(std::string(1, (char)order));
    Request listed(ds), walked(ds);
    for (Request *r : {&listed, &walked}) {
      r->order = order;
      r->missing_level = 1;
      r->add_class("x");
      r->add_class("c");
      r->add_effect({0});
    }
    Levelizer *a = listed.build();
    ASSERT_EQ(levelize_design(a), LEVELIZE_OK);
    // The collection of the same rows, each variable ordered from its tree.
    Levelizer *b = walked.build();
    DesignSpec *d = b->design;
    LevelizeContext *ctx = create_levelize_context(ds, d);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(collect_levels(ds, ctx, d), 0);
    for (int32_t k = 0; k < d->class_count; ++k) {
      ClassVarSpec &c = d->class_vars[k];
      const int32_t L = ctx->level_counts[k];
      auto **texts = walked.take<char *>((size_t)L);
      c.raw_levels = walked.take<RawLevel>((size_t)L);
      int32_t i = 0;
      for (auto *n = static_cast<LevelNode *>(ZTREORD(ctx->level_trees[k])); n;
           n = static_cast<LevelNode *>(ZTREORD(ctx->level_trees[k])), ++i) {
        texts[i] = walked.take<char>((size_t)c.width);
        std::memcpy(texts[i], n->text, (size_t)c.width);
        justify_level_text(texts[i], c.width, c.keep_justification);
        if (c.var->var_type == VAR_TYPE_NUMERIC) {
          c.raw_levels[i].value.number = n->raw_value.number;
        } else {
          c.raw_levels[i].value.chars = n->raw_value.chars;
          c.raw_levels[i].length = n->raw_length;
        }
      }
      ASSERT_EQ(i, L);
      ASSERT_EQ(order_and_code_levels(walked.pool, ctx, d, k, texts, 'T'), 0);
      c.level_texts = texts;
      c.level_count = L;
      EXPECT_EQ(level_texts(c), level_texts(a->design->class_vars[k])) << k;
      EXPECT_EQ(L, 5);
    }
    host_pool_destroy(ctx->pool);
  }
}

}  // namespace
