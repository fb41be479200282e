// The opening scan on several threads and the chunk reader: the same data
// set whatever the threads (types, lengths, observations, every value read
// chunk by chunk), also when line breaks inside quoted fields mislead the
// threads' guesses of where records start; the first bad row named whatever
// part of the file it lies in; character columns as long as their longest
// value.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <span>
#include <thread>

#include "data_test.h"
#include "qum/data/dataset.h"
#include "qum/parallel.h"

namespace {

using data_test::DataTest;

// About 5.3 MB (the scan uses threads from 4 MB on).  Most rows end with a
// quoted field that holds doubled quotes and a line break near its end, so
// that most line breaks a thread's guess lands after lie inside quotes; the
// character column `code` holds long numbers first and short texts later.
std::string big_csv(int rows) {
  std::string s = "id,x,code,y,note\n";
  s.reserve((size_t)rows * 90);
  for (int i = 0; i < rows; ++i) {
    s += std::to_string(i + 1) + "," + std::to_string((i * 7919) % 100003) + "." + std::to_string(i % 97) + ",";
    s += i < 10 ? "123456789012345678" : i % 2 ? "ab" : "c";
    s += ",";
    if (i % 11) s += std::to_string(i % 1000) + ".25";
    s += ",";
    if (i % 10)
      s += "\"row " + std::to_string(i) + " said \"\"hello\"\", twice, and more\n\"";
    else
      s += "plain note number " + std::to_string(i);
    s += "\n";
  }
  return s;
}

class ChunkScan : public DataTest {
 protected:
  void SetUp() override {
    DataTest::SetUp();
    qum::set_chunk_shape({50, 1000});
  }
  void TearDown() override {
    qum::set_chunk_shape({});
    threads(0);
    DataTest::TearDown();
  }
  // 0: the default (THREADS, every processor).
  void threads(int n) {
    unsigned hw = std::thread::hardware_concurrency();
    rt().settings().options["THREADS"] = "1";
    rt().settings().options["CPUCOUNT"] = std::to_string(n > 0 ? n : hw ? hw : 1);
  }
  // What the data set gives: its variables, observations and every value,
  // read chunk by chunk (or through the BY-group reader).
  std::string digest(const std::string &name, bool by_chunks = true) {
    HostDataSet *ds = open(name);
    if (!ds) return "not opened";
    std::string d = std::to_string(qum::data::observation_count(ds)) + " rows\n";
    std::vector<int32_t> num, chr;
    for (int32_t v = 1; v <= qum::data::variable_count(ds); ++v) {
      const VarDescriptor *vd = qum::data::variable(ds, v);
      bool numeric = vd->var_type == VAR_TYPE_NUMERIC;
      d += std::string(vd->name, (size_t)vd->name_length);
      d += numeric ? " numeric\n" : " character " + std::to_string(vd->length) + "\n";
      (numeric ? num : chr).push_back(v);
    }
    auto add = [&](const qum::data::ColumnBlock &b) {
      char buf[40];
      for (int32_t r = 0; r < b.rows(); ++r) {
        for (size_t c = 0; c < num.size(); ++c) {
          std::snprintf(buf, sizeof buf, "%.17g,", b.column(c)[r]);
          d += buf;
        }
        for (size_t c = 0; c < chr.size(); ++c) d.append(b.text(c, r), (size_t)b.text_length(c)) += ",";
        d += "\n";
      }
    };
    if (by_chunks) {
      int64_t chunks = qum::data::ChunkReader::chunk_count(ds);
      EXPECT_EQ(chunks, (qum::data::observation_count(ds) + 999) / 1000);
      qum::data::ChunkReader reader(ds, num, chr, 50);
      for (int64_t k = 0; k < chunks; ++k) {
        EXPECT_TRUE(reader.start(k));
        while (reader.next() > 0) add(reader);
      }
    } else {
      qum::data::BlockReader reader(ds, num, chr, 50);
      while (reader.next() > 0) add(reader);
    }
    return d;
  }
};

TEST_F(ChunkScan, TheSameDataSetWhateverTheThreads) {
  write("big.csv", big_csv(80000));
  threads(1);
  const std::string one = digest("big");
  ASSERT_NE(one.find("80000 rows\nid numeric\nx numeric\ncode character 18\ny numeric\nnote character 40\n"),
            std::string::npos)
      << one.substr(0, 300);
  EXPECT_EQ(digest("big", false), one);
  for (int n : {2, 3, 8}) {
    threads(n);
    EXPECT_EQ(digest("big"), one) << n << " threads";
  }
}

TEST_F(ChunkScan, TheFirstBadRowIsNamedWhateverTheThreads) {
  struct Case {
    const char *what;
    int row;          // the first bad row (1-based)
    std::string bad;  // what replaces it
    const char *message;  // with the line of the row and the path
  };
  const std::vector<Case> cases = {
      {"a ragged row far into the file", 51234, "1,2,3\n",
       "ERROR: Line %lld of the data set %s does not match its header row: fields on the line: 3; names in the "
       "header: 5."},
      {"a ragged row early and another late", 17, "1,2\n",
       "ERROR: Line %lld of the data set %s does not match its header row: fields on the line: 2; names in the "
       "header: 5."},
      {"text after a closing quote", 40001, "1,2,c,4,\"a\"b\n",
       "ERROR: Line %lld of the data set %s cannot be read: there is text after the closing quote of a field."},
      // The fields match the header: only the line end is wrong.
      {"a lone carriage return far into the file", 51234, "1,2,c\r,4,note\n",
       "ERROR: The lines of the data set %2$s end with a lone carriage return (CR), which is not read as a line "
       "end (the first on line %1$lld): save the file with its lines ending in LF or CR LF."},
      // Row 0: the first record that starts in the third fifth of the file,
      // where the scan on threads cuts a file of this size.
      {"a lone carriage return where a piece starts", 0, "\r1,2,c,4,note\n",
       "ERROR: The lines of the data set %2$s end with a lone carriage return (CR), which is not read as a line "
       "end (the first on line %1$lld): save the file with its lines ending in LF or CR LF."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = big_csv(80000);
    // Row r starts after the header and r - 1 records (quoted line breaks included).
    auto record_start = [&](int r) {
      size_t at = text.find('\n') + 1;
      for (int k = 1; k < r; ++k) {
        bool quoted = false;
        while (quoted || text[at] != '\n') {
          if (text[at] == '"') quoted = !quoted;
          ++at;
        }
        ++at;
      }
      return at;
    };
    int row = c.row;
    if (row == 0) {
      row = 1;
      for (size_t at = record_start(1); at < text.size() / 5 * 2; ++row) {
        bool quoted = false;
        for (; quoted || text[at] != '\n'; ++at)
          if (text[at] == '"') quoted = !quoted;
        ++at;
      }
    }
    size_t a = record_start(row), b = record_start(row + 1);
    text.replace(a, b - a, c.bad);
    if (c.row == 17) text.replace(record_start(50000), record_start(50001) - record_start(50000), "x\n");
    write("bad.csv", text);
    const long long line = 1 + (long long)std::count(text.begin(), text.begin() + (long)a, '\n');
    char expected[512];
    std::snprintf(expected, sizeof expected, c.message, line, path("bad.csv").c_str());
    for (int n : {1, 8}) {
      threads(n);
      log_text();
      EXPECT_EQ(open("bad"), nullptr);
      std::string log = log_text();
      EXPECT_NE(log.find(expected), std::string::npos) << n << " threads:\n" << log;
    }
  }
}

// A module's pass in blocks of columns (host_read_group_blocks): every row
// in data order, the columns in the order asked for, whatever the threads
// that read ahead; a nonzero answer of the module ends the reading with it;
// a file that became shorter after it was opened is a failure in the log.
struct BlockDigest {
  std::string text;
  int64_t blocks = 0, stop_after = -1;
  static int32_t take(void *context, const HostRowBlock *b) {
    auto *d = static_cast<BlockDigest *>(context);
    char buf[40];
    for (int32_t r = 0; r < b->rows; ++r) {
      for (int32_t c = 0; c < b->columns; ++c) {
        if (b->numbers[c]) {
          std::snprintf(buf, sizeof buf, "%.17g,", b->numbers[c][r]);
          d->text += buf;
        } else {
          d->text.append(b->texts[c] + (size_t)r * (size_t)b->lengths[c], (size_t)b->lengths[c]) += ",";
        }
      }
      d->text += "\n";
    }
    return ++d->blocks == d->stop_after ? 77 : 0;
  }
};

TEST_F(ChunkScan, GroupBlocksInDataOrderWhateverTheThreads) {
  write("big.csv", big_csv(80000));
  const std::vector<int32_t> vars = {5, 2, 3, 1, 4};  // note, x, code, id, y
  // What the module's row requests read, row by row.
  threads(1);
  HostDataSet *ds = open("big");
  ASSERT_NE(ds, nullptr);
  std::string rows;
  char buf[40];
  while (next_row(ds)) {
    for (int32_t v : vars) {
      if (qum::data::variable(ds, v)->var_type == VAR_TYPE_NUMERIC) {
        std::snprintf(buf, sizeof buf, "%.17g,", num(ds, v));
        rows += buf;
      } else {
        rows += chars(ds, v, qum::data::variable(ds, v)->length) + ",";
      }
    }
    rows += "\n";
  }
  for (int n : {1, 2, 3, 8}) {
    threads(n);
    HostDataSet *d = open("big");
    ASSERT_NE(d, nullptr);
    BlockDigest got;
    EXPECT_EQ(host_read_group_blocks(d, vars.data(), (int32_t)vars.size(), BlockDigest::take, &got), 0);
    EXPECT_TRUE(got.text == rows) << n << " threads";
    BlockDigest stopped;
    stopped.stop_after = 3;
    EXPECT_EQ(host_read_group_blocks(d, vars.data(), (int32_t)vars.size(), BlockDigest::take, &stopped), 77);
    EXPECT_EQ(stopped.blocks, 3);
    EXPECT_TRUE(rows.compare(0, stopped.text.size(), stopped.text) == 0);
  }
  // A variable that does not exist.
  const int32_t none = 99;
  BlockDigest nothing;
  EXPECT_NE(host_read_group_blocks(ds, &none, 1, BlockDigest::take, &nothing), 0);
  EXPECT_EQ(nothing.blocks, 0);
}

// Blocks prepared on the threads that read them: prepare writes each block's
// digest into its slot (two blocks read at one time never share one), and
// consume takes the slot's digest in data order; a prepare that fails ends
// the reading when its block's turn comes, after every block before it.
struct PreparedDigest {
  std::string slot_text[HOST_BLOCK_SLOTS];
  std::string text;
  std::atomic<int64_t> seen{0};  // prepares run side by side
  int64_t consumed = 0, fail_rows_from = -1;
  static int32_t prepare(void *context, const HostRowBlock *b) {
    auto *d = static_cast<PreparedDigest *>(context);
    if (b->slot < 0 || b->slot >= HOST_BLOCK_SLOTS) return -99;
    d->seen.fetch_add(1);
    BlockDigest one;
    BlockDigest::take(&one, b);
    // A block that starts at the marked id or later fails.
    if (d->fail_rows_from >= 0 && b->rows > 0 && b->numbers[1] && b->numbers[1][0] >= (double)d->fail_rows_from)
      return 55;
    d->slot_text[b->slot] = std::move(one.text);
    return 0;
  }
  static int32_t consume(void *context, const HostRowBlock *b) {
    auto *d = static_cast<PreparedDigest *>(context);
    d->text += d->slot_text[b->slot];
    ++d->consumed;
    return 0;
  }
};

TEST_F(ChunkScan, PreparedGroupBlocksInDataOrderWhateverTheThreads) {
  write("big.csv", big_csv(80000));
  const std::vector<int32_t> vars = {5, 1, 3, 2, 4};  // note, id, code, x, y
  threads(1);
  HostDataSet *ds = open("big");
  ASSERT_NE(ds, nullptr);
  BlockDigest plain;
  ASSERT_EQ(host_read_group_blocks(ds, vars.data(), (int32_t)vars.size(), BlockDigest::take, &plain), 0);
  for (int n : {1, 2, 3, 8}) {
    threads(n);
    HostDataSet *d = open("big");
    ASSERT_NE(d, nullptr);
    PreparedDigest got;
    EXPECT_EQ(host_read_group_blocks_prepared(d, vars.data(), (int32_t)vars.size(), PreparedDigest::prepare,
                                              PreparedDigest::consume, &got),
              0);
    EXPECT_TRUE(got.text == plain.text) << n << " threads";
    EXPECT_EQ(got.consumed, plain.blocks) << n << " threads";
    // The first block that starts at id 40001 or later fails in prepare: the
    // blocks before it are all consumed, none after.
    PreparedDigest failing;
    failing.fail_rows_from = 40001;
    EXPECT_EQ(host_read_group_blocks_prepared(d, vars.data(), (int32_t)vars.size(), PreparedDigest::prepare,
                                              PreparedDigest::consume, &failing),
              55);
    EXPECT_TRUE(failing.consumed > 0 && failing.consumed < plain.blocks) << n << " threads";
    EXPECT_TRUE(plain.text.compare(0, failing.text.size(), failing.text) == 0) << n << " threads";
    EXPECT_EQ(plain.text[failing.text.size() - 1], '\n');
  }
}

TEST_F(ChunkScan, GroupBlocksOfTheCurrentByGroup) {
  write("g.csv", "g,x,t\n1,10,a\n1,11,bb\n2,20,c\n2,21,d\n2,22,e\n3,30,f\n");
  HostDataSet *ds = open("g");
  ASSERT_NE(ds, nullptr);
  bool desc[1] = {false};
  const int32_t g = qum::data::find_variable(ds, "g");
  ASSERT_TRUE(qum::data::set_by(ds, std::span<const int32_t>(&g, 1), std::span<const bool>(desc, 1), false));
  const std::vector<int32_t> vars = {3, 2};
  std::vector<std::string> seen;
  while (host_next_by_group(ds) > 0) {
    ASSERT_TRUE(next_row(ds));  // a row read before is no matter: the group is read from its start
    BlockDigest d;
    ASSERT_EQ(host_read_group_blocks(ds, vars.data(), 2, BlockDigest::take, &d), 0);
    seen.push_back(d.text);
    ASSERT_EQ(host_reader_reposition(ds, REPOS_GROUP_START), 0);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a ,10,\nbb,11,\n", "c ,20,\nd ,21,\ne ,22,\n", "f ,30,\n"}));
  // Values by the variable's format, as a row with them gives them.
  ASSERT_EQ(host_reader_reposition(ds, REPOS_FIRST_GROUP), 0);
  ASSERT_EQ(host_next_by_group(ds), 1);
  ASSERT_TRUE(next_row(ds));
  for (int32_t v : {2, 3}) {
    std::string row(12, '#'), value(12, '#');
    ASSERT_EQ(host_get_formatted_value(ds, v, 12, row.data()), 0);
    ASSERT_EQ(host_format_var_value(ds, v, 10, "a ", 2, 12, value.data()), 0);
    EXPECT_EQ(value, row) << v;
  }
}

TEST_F(ChunkScan, GroupBlocksOfAFileThatBecameShorter) {
  write("big.csv", big_csv(80000));
  for (int n : {1, 8}) {
    threads(n);
    HostDataSet *ds = open("big");
    ASSERT_NE(ds, nullptr);
    const std::string text = read("big.csv");
    write("big.csv", text.substr(0, text.size() / 2));
    log_text();
    const int32_t vars[] = {1};
    BlockDigest d;
    EXPECT_LT(host_read_group_blocks(ds, vars, 1, BlockDigest::take, &d), 0) << n << " threads";
    EXPECT_NE(log_text().find("ERROR"), std::string::npos) << n << " threads";
    write("big.csv", text);
  }
}

// Columns kept from a pass in chunks (host_keep_group_columns): a later read
// of the group's blocks of none but them gives the blocks the file gave, on
// any threads, without reading the file again (here rewritten after the pass
// with other digits, the same length); a count of 0 gives them back.  The
// read goes to the file when the pass did not read every kept column or
// every chunk, or the read asks for a column not kept, and such a read drops
// them (its chunks are not copied there for a later read); nothing is kept
// past a quarter of MEMSIZE.
TEST_F(ChunkScan, KeptColumnsGiveTheBlocksOfThePassWithoutReadingTheFile) {
  const std::string text = big_csv(80000);
  std::string other = text;
  std::replace(other.begin(), other.end(), '7', '8');
  auto digest_of = [&](const std::string &file, const std::vector<int32_t> &vars) {
    write("big.csv", file);
    threads(1);
    HostDataSet *ds = open("big");
    BlockDigest d;
    EXPECT_TRUE(ds && host_read_group_blocks(ds, vars.data(), (int32_t)vars.size(), BlockDigest::take, &d) == 0);
    return d.text;
  };
  // The blocks of a read of the group's blocks, each prepared first.
  auto prepared_digest = [](HostDataSet *ds, const std::vector<int32_t> &vars) {
    PreparedDigest d;
    EXPECT_EQ(host_read_group_blocks_prepared(ds, vars.data(), (int32_t)vars.size(), PreparedDigest::prepare,
                                              PreparedDigest::consume, &d),
              0);
    return d.text;
  };
  struct Case {
    const char *what;
    std::vector<int32_t> pass;  // the columns of the pass in chunks
    bool every_chunk;
    std::vector<int32_t> read;  // the columns of the later read
    const char *memsize;
    bool kept, from_pass;
  };
  const std::vector<int32_t> keep = {5, 1, 3, 2};  // note, id, code, x
  const std::vector<Case> cases = {
      {"the pass reads them and more", {1, 2, 3, 4, 5}, true, {2, 5, 1}, nullptr, true, true},
      {"the read asks for every one", {5, 3, 2, 1}, true, {5, 1, 3, 2}, nullptr, true, true},
      {"the pass misses one", {1, 2, 3, 4}, true, {2, 1}, nullptr, true, false},
      {"the pass reads some chunks", {1, 2, 3, 4, 5}, false, {2, 5, 1}, nullptr, true, false},
      {"the read asks for one not kept", {1, 2, 3, 4, 5}, true, {2, 4}, nullptr, true, false},
      {"past a quarter of MEMSIZE", {1, 2, 3, 4, 5}, true, {2, 5, 1}, "16000000", false, false},
  };
  for (const Case &c : cases) {
    const std::string before = digest_of(text, c.read), after = digest_of(other, c.read);
    ASSERT_NE(before, after);
    for (int n : {1, 8}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(n) + " threads");
      write("big.csv", text);
      threads(n);
      if (c.memsize) rt().settings().options["MEMSIZE"] = c.memsize;
      HostDataSet *ds = open("big");
      ASSERT_NE(ds, nullptr);
      EXPECT_EQ(host_keep_group_columns(ds, keep.data(), (int32_t)keep.size()), c.kept ? 1 : 0);
      rt().settings().options.erase("MEMSIZE");
      // The pass in chunks of 50-row blocks, as the summary engine reads.
      std::vector<int32_t> num, chr;
      for (int32_t v : c.pass) (qum::data::variable(ds, v)->var_type == VAR_TYPE_NUMERIC ? num : chr).push_back(v);
      const int64_t chunks = qum::data::ChunkReader::chunk_count(ds);
      qum::data::ChunkReader reader(ds, num, chr, 50);
      for (int64_t k = c.every_chunk ? 0 : chunks / 2; k < chunks; ++k) {
        ASSERT_TRUE(reader.start(k));
        while (reader.next() > 0) {
        }
      }
      write("big.csv", other);
      EXPECT_TRUE(prepared_digest(ds, c.read) == (c.from_pass ? before : after));
      // Given back: the file again.
      EXPECT_EQ(host_keep_group_columns(ds, nullptr, 0), 0);
      BlockDigest again;
      EXPECT_EQ(host_read_group_blocks(ds, c.read.data(), (int32_t)c.read.size(), BlockDigest::take, &again), 0);
      EXPECT_TRUE(again.text == after);
    }
  }
  // A read of every column after a pass of some chunks goes to the file and
  // leaves nothing kept: the next read of the kept columns goes to the file
  // as well (written back as it was), not to the first read's chunks.
  const std::vector<int32_t> every = {1, 2, 3, 4, 5};
  const std::string kept_before = digest_of(text, keep), every_after = digest_of(other, every);
  for (int n : {1, 8}) {
    SCOPED_TRACE(std::to_string(n) + " threads, a read the kept columns cannot serve");
    write("big.csv", text);
    threads(n);
    HostDataSet *ds = open("big");
    ASSERT_NE(ds, nullptr);
    ASSERT_EQ(host_keep_group_columns(ds, keep.data(), (int32_t)keep.size()), 1);
    const int64_t chunks = qum::data::ChunkReader::chunk_count(ds);
    qum::data::ChunkReader reader(ds, {1, 2, 4}, {3, 5}, 50);
    for (int64_t k = chunks / 2; k < chunks; ++k) {
      ASSERT_TRUE(reader.start(k));
      while (reader.next() > 0) {
      }
    }
    write("big.csv", other);
    EXPECT_TRUE(prepared_digest(ds, every) == every_after);
    write("big.csv", text);
    EXPECT_TRUE(prepared_digest(ds, keep) == kept_before);
  }
  // Bad requests.
  write("big.csv", text);
  HostDataSet *ds = open("big");
  ASSERT_NE(ds, nullptr);
  const int32_t none = 99;
  EXPECT_LT(host_keep_group_columns(ds, &none, 1), 0);
  EXPECT_LT(host_keep_group_columns(ds, nullptr, 2), 0);
}

// A module's work shared out over the threads (host_run_ranges): ranges in
// whole grains that cover every item once, one per thread at most, the
// threads' ranges running at the same time; bad requests refused.
TEST_F(ChunkScan, RangesOfWorkCoverEveryItemOnce) {
  struct Seen {
    std::mutex mu;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    static void take(void *context, int64_t begin, int64_t end) {
      auto *s = static_cast<Seen *>(context);
      std::lock_guard<std::mutex> g(s->mu);
      s->ranges.push_back({begin, end});
    }
  };
  struct Case {
    int threads;
    int64_t count, grain;
    size_t ranges;
  };
  for (const Case c : {Case{1, 80, 8, 1}, Case{3, 80, 8, 3}, Case{8, 80, 8, 8}, Case{8, 84, 8, 8}, Case{8, 20, 8, 3},
                       Case{8, 5, 8, 1}, Case{2, 1, 1, 1}, Case{8, 0, 8, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.threads << " threads, " << c.count << " by " << c.grain);
    threads(c.threads);
    Seen seen;
    ASSERT_EQ(host_run_ranges(c.count, c.grain, Seen::take, &seen), 0);
    std::sort(seen.ranges.begin(), seen.ranges.end());
    ASSERT_EQ(seen.ranges.size(), c.ranges);
    int64_t at = 0;
    for (auto [begin, end] : seen.ranges) {
      EXPECT_EQ(begin, at);
      EXPECT_LT(begin, end);
      EXPECT_EQ(begin % c.grain, 0);
      EXPECT_TRUE(end == c.count || end % c.grain == 0);
      at = end;
    }
    EXPECT_EQ(at, c.count);
  }
  // The ranges run side by side: each waits (a while at most) until all
  // have started.
  threads(4);
  struct Meet {
    std::atomic<int> started{0}, met{0};
    static void take(void *context, int64_t, int64_t) {
      auto *m = static_cast<Meet *>(context);
      m->started.fetch_add(1);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (m->started.load() < 4 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      if (m->started.load() == 4) m->met.fetch_add(1);
    }
  } meet;
  ASSERT_EQ(host_run_ranges(4, 1, Meet::take, &meet), 0);
  EXPECT_EQ(meet.met.load(), 4);
  Seen none;
  EXPECT_LT(host_run_ranges(-1, 8, Seen::take, &none), 0);
  EXPECT_LT(host_run_ranges(80, 0, Seen::take, &none), 0);
  EXPECT_LT(host_run_ranges(80, 8, nullptr, &none), 0);
  EXPECT_LT(host_run_ranges(INT64_MAX, 8, Seen::take, &none), 0);
  EXPECT_TRUE(none.ranges.empty());
}

TEST_F(ChunkScan, ARepeatedTextGivesTheValueOfItsOwnText) {
  // A column's last short text is not read again when it comes back: texts
  // that share a start, differ only in their length or after their eighth
  // byte, longer than sixteen bytes, missing, and two columns side by side,
  // each value against the C library's reading of its own text.
  const std::vector<std::string> texts = {
      "5", "5", "50", "5", "5.0", "-5", "5", "12345678", "123456789", "12345678", "1234567890123456",
      "1234567890123457", "1234567890123456", "12345678901234567", "12345678901234567", "", "", "5", ".", "1e3",
      "1e3", "0.1", "0.10", "0.1", "-0", "0", "-0", "99.25", "99.25"};
  std::string csv = "a,b\n";
  for (size_t i = 0; i < texts.size(); ++i) csv += texts[i] + "," + texts[(i * 7 + 3) % texts.size()] + "\n";
  write("repeats.csv", csv);
  threads(1);
  HostDataSet *ds = open("repeats");
  ASSERT_NE(ds, nullptr);
  qum::data::BlockReader reader(ds, {1, 2}, {}, 1000);
  ASSERT_EQ(reader.next(), (int32_t)texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    for (size_t c = 0; c < 2; ++c) {
      const std::string &t = texts[c == 0 ? i : (i * 7 + 3) % texts.size()];
      const double got = reader.column(c)[i];
      SCOPED_TRACE("row " + std::to_string(i + 1) + " \"" + t + "\"");
      if (t.empty() || t == ".") {
        EXPECT_TRUE(std::isnan(got));
      } else {
        const double want = std::strtod(t.c_str(), nullptr);
        EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want)) << got << " " << want;
      }
    }
  }
}

TEST_F(ChunkScan, CharacterColumnsKeepTheirValuesThatReadAsNumbersWhole) {
  // Without a sidecar "code" is character because of its later values; its
  // length is that of its longest value, the numbers included.
  write("codes.csv", "code,n\n123456789012,1\n7,2\nab,3\n");
  threads(1);
  HostDataSet *ds = open("codes");
  ASSERT_NE(ds, nullptr);
  EXPECT_EQ(qum::data::variable(ds, 1)->var_type, VAR_TYPE_CHARACTER);
  EXPECT_EQ(qum::data::variable(ds, 1)->length, 12);
  ASSERT_TRUE(next_row(ds));
  EXPECT_EQ(chars(ds, 1, 12), "123456789012");
}

}  // namespace
