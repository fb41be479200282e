// The summary engine over a data set of the data layer: the survey sample of
// schools, stratified by school type, weighted.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <filesystem>
#include <map>
#include <thread>
#include <fstream>
#include <unistd.h>

#include "client.h"
#include "qum/data/dataset.h"
#include "qum/parallel.h"
#include "support/test_host.h"

using namespace orv_test;

namespace {

class ReaderSource : public HostTest {
 protected:
  void next_step() {
    rt().end_step();
    rt().begin_step("TEST");
  }
  // The chunk shape and processors of the other tests.
  void default_threads() {
    qum::set_chunk_shape({});
    rt().settings().options["CPUCOUNT"] = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
  }
};

TEST_F(ReaderSource, WeightedTotalsAndMeansOfTheStratifiedSample) {
  HostDataSet *ds = qum::data::open_input(data_path("apistrat.csv"), true);
  ASSERT_NE(ds, nullptr);
  int32_t stype = qum::data::find_variable(ds, "stype"), pw = qum::data::find_variable(ds, "pw"),
          api00 = qum::data::find_variable(ds, "api00"), enroll = qum::data::find_variable(ds, "enroll");
  ASSERT_GT(stype * pw * api00 * enroll, 0);
  HostObject *e = make_object("vorn", "summary");
  Client k(e);
  MethodArg opts[2] = {parg(ds, ARGTYPE_ADDRESS, ARGKEY_INPUT_DATA), iarg(pw, ARGKEY_WEIGHT_VAR)};
  ASSERT_EQ(object_set_options(e, 2, opts), 0);
  int32_t is = k.declare(stype, false);
  int32_t s = k.sum_set();
  for (int32_t v : {api00, enroll}) {
    int32_t p = k.add_sum_var(s, v);
    k.request(s, 8, p, 16 * (v == enroll));
    k.request(s, 13, p, 16 * (v == enroll) + 8);
  }
  int32_t x = k.crossing();
  k.add_class(x, is);
  ASSERT_EQ(k.call(summary_attach_sum_set, {iarg(x), iarg(s)}), 0);
  ASSERT_EQ(k.call(summary_end_declarations, {}), 0);
  ASSERT_EQ(k.call(summary_run, {}), 0);
  double buf[4];
  std::vector<int32_t> key(1);
  EXPECT_EQ(k.select(x, {0}), 1);
  ASSERT_TRUE(k.step(x, true, key));
  ASSERT_EQ(k.read(x, buf), 0);
  // Totals and means computed independently for this sample.
  EXPECT_NEAR(buf[0], 4102207.89962, 1e-9 * 4102207.89962);
  EXPECT_NEAR(buf[1], 662.287363159, 1e-9 * 662.287363159);
  EXPECT_NEAR(buf[2], 3687177.53244, 1e-9 * 3687177.53244);
  EXPECT_NEAR(buf[3], 595.282137136, 1e-9 * 595.282137136);
  // Three school types, listed as E, H, M.
  EXPECT_EQ(k.select(x, {1}), 3);
  std::vector<std::string> types;
  for (bool more = k.step(x, true, key); more; more = k.step(x, false, key)) types.push_back(k.level_text(is, key[0], 1));
  EXPECT_EQ(types, (std::vector<std::string>{"E", "H", "M"}));
  object_release(e);
}

}  // namespace

namespace {

// One pass per BY group: each run summarises the group the reader is on.
TEST_F(ReaderSource, EachRunSummarisesTheCurrentByGroup) {
  std::string dir = std::filesystem::temp_directory_path() / ("orv-by-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/g.csv") << "grp,h,y\n1,1,10\n1,2,20\n1,2,30\n2,1,5\n2,1,7\n";
  HostDataSet *ds = qum::data::open_input(dir + "/g.csv", true);
  ASSERT_NE(ds, nullptr);
  int32_t by[1] = {1};
  ASSERT_TRUE(qum::data::set_by(ds, by));
  HostObject *e = make_object("vorn", "summary");
  Client k(e);
  MethodArg in = parg(ds, ARGTYPE_ADDRESS, ARGKEY_INPUT_DATA);
  ASSERT_EQ(object_set_options(e, 1, &in), 0);
  int32_t ih = k.declare(2, false), s = k.sum_set();
  k.request(s, 8, k.add_sum_var(s, 3), 0);
  int32_t x = k.crossing();
  k.add_class(x, ih);
  ASSERT_EQ(k.call(summary_attach_sum_set, {iarg(x), iarg(s)}), 0);
  ASSERT_EQ(k.call(summary_end_declarations, {}), 0);
  const std::vector<std::vector<double>> want = {{10, 50}, {12}};
  for (const auto &sums : want) {
    ASSERT_GT(host_next_by_group(ds), 0);
    ASSERT_EQ(k.call(summary_run, {}), 0);
    EXPECT_EQ(k.select(x, {1}), (int32_t)sums.size());
    std::vector<int32_t> key(1);
    std::vector<double> got;
    for (bool more = k.step(x, true, key); more; more = k.step(x, false, key)) {
      double v;
      k.read(x, &v);
      got.push_back(v);
    }
    EXPECT_EQ(got, sums);
    // The reader is back on the group's first row for the procedure's own passes.
    double first = 0;
    HostRequest req{};
    req.reader = ds;
    req.code = REQ_NEXT_ROW;
    req.flags = REQFLAG_COUNT;
    ASSERT_EQ(ds->ops->perform(&req), 0);
    ASSERT_EQ(host_get_num_value(ds, 3, &first), 0);
    EXPECT_EQ(first, sums.size() == 2 ? 10 : 5);
  }
  EXPECT_EQ(host_next_by_group(ds), 0);
  object_release(e);
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// The file shortened after the data set was opened: the pass fails once,
// naming the line where the file now ends, whatever the threads.
TEST_F(ReaderSource, AFileShortenedAfterOpeningFailsThePassOnceWhereItNowEnds) {
  std::string dir = std::filesystem::temp_directory_path() / ("orv-short-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/s.csv";
  qum::set_chunk_shape({16, 64});
  for (const char *cpus : {"1", "4"}) {
    SCOPED_TRACE(cpus);
    rt().settings().options["CPUCOUNT"] = cpus;
    std::string rows = "h,y\n";
    for (int i = 0; i < 1000; ++i) rows += std::to_string(1 + i % 3) + "," + std::to_string(i) + ".5\n";
    std::ofstream(path) << rows;
    HostDataSet *ds = qum::data::open_input(path, true);
    ASSERT_NE(ds, nullptr);
    size_t cut = 0;
    for (int line = 0; line < 78; ++line) cut = rows.find('\n', cut) + 1;  // the header and 77 rows
    std::ofstream(path) << rows.substr(0, cut);
    HostObject *e = make_object("vorn", "summary");
    Client k(e);
    MethodArg in = parg(ds, ARGTYPE_ADDRESS, ARGKEY_INPUT_DATA);
    ASSERT_EQ(object_set_options(e, 1, &in), 0);
    int32_t ih = k.declare(1, false), s = k.sum_set();
    k.request(s, 8, k.add_sum_var(s, 2), 0);
    int32_t x = k.crossing();
    k.add_class(x, ih);
    ASSERT_EQ(k.call(summary_attach_sum_set, {iarg(x), iarg(s)}), 0);
    ASSERT_EQ(k.call(summary_end_declarations, {}), 0);
    ASSERT_GT(host_next_by_group(ds), 0);
    log_text();
    EXPECT_LT(k.call(summary_run, {}), 0);
    const std::string log = log_text();
    // The header is line 1, the 77 rows kept lines 2 to 78: the file ends on line 78.
    EXPECT_NE(log.find("ERROR: Line 78 of the data set " + path + " cannot be read: the file is shorter"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("ERROR", log.find("ERROR") + 1), std::string::npos) << log;
    object_release(e);
    next_step();
  }
  default_threads();
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// A crossing whose chunks hold many cells has its sums merged on the threads,
// part by part: each cell gets the same sums, to the last bit, as the one
// thread's merge gives it, and crossings aggregated from its cells the same
// too (one of a few cells, one of as many cells as a chunk has rows or more,
// whose sums are merged in place on the threads, and a selection over one
// key of few levels).  The first chunk holds four cells and later ones hold many new cells
// and cells met before, so that the group's table gets more room as the
// chunks come; counts and weight sums are checked against the rows.
TEST_F(ReaderSource, CellsOfManyChunksMergedOnThreadsAsOnOne) {
  std::string dir = std::filesystem::temp_directory_path() / ("orv-parts-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/p.csv";
  struct Row {
    int h, c, g;
    double w, y;
  };
  std::vector<Row> rows;
  uint32_t x = 12345;
  for (int i = 0; i < 3000; ++i) {
    x = x * 1103515245u + 12345u;
    Row r;
    if (i < 64) {
      r = {1, 1, 1 + i % 4, 0, 0};
    } else {
      r = {1 + (int)((x >> 8) % 5), 1 + (int)((x >> 12) % 40), 1 + (int)((x >> 20) % 4), 0, 0};
    }
    r.w = 1 + (i % 5) * 0.5;
    r.y = 1000 + (double)((i * 37) % 101) / 7;
    rows.push_back(r);
  }
  {
    std::ofstream out(path);
    out << "h,c,g,w,y\n";
    out.precision(17);
    for (const Row &r : rows) out << r.h << ',' << r.c << ',' << r.g << ',' << r.w << ',' << r.y << '\n';
  }
  qum::set_chunk_shape({16, 64});
  // Per crossing (h x c x g, h, h x c, then h x c x g selected on g, and the whole sample), per cell in listing
  // order: its keys and statistics N, SUMWGT, SUM, CSS and MEAN.
  using Cells = std::vector<std::vector<double>>;
  std::vector<std::vector<Cells>> runs;
  for (const char *cpus : {"1", "4", "8"}) {
    SCOPED_TRACE(cpus);
    rt().settings().options["CPUCOUNT"] = cpus;
    HostDataSet *ds = qum::data::open_input(path, true);
    ASSERT_NE(ds, nullptr);
    HostObject *e = make_object("vorn", "summary");
    Client k(e);
    MethodArg opts[2] = {parg(ds, ARGTYPE_ADDRESS, ARGKEY_INPUT_DATA), iarg(4, ARGKEY_WEIGHT_VAR)};
    ASSERT_EQ(object_set_options(e, 2, opts), 0);
    const int32_t ih = k.declare(1, false), ic = k.declare(2, false), ig = k.declare(3, false), s = k.sum_set();
    const int32_t p = k.add_sum_var(s, 5);
    const int32_t codes[] = {1, 6, 8, 14, 13};
    for (int i = 0; i < 5; ++i) k.request(s, codes[i], p, 8 * i);
    const int32_t all = k.crossing(), strata = k.crossing(), units = k.crossing(), whole = k.crossing();
    for (int32_t v : {ih, ic, ig}) k.add_class(all, v);
    k.add_class(strata, ih);
    for (int32_t v : {ih, ic}) k.add_class(units, v);
    for (int32_t c : {all, strata, units, whole}) ASSERT_EQ(k.call(summary_attach_sum_set, {iarg(c), iarg(s)}), 0);
    ASSERT_EQ(k.call(summary_end_declarations, {}), 0);
    ASSERT_GT(host_next_by_group(ds), 0);
    ASSERT_EQ(k.call(summary_run, {}), 0);
    std::vector<Cells> got;
    for (auto [c, flags] : {std::pair{all, std::vector<uint8_t>{1, 1, 1}}, std::pair{strata, std::vector<uint8_t>{1, 0, 0}},
                            std::pair{units, std::vector<uint8_t>{1, 1, 0}}, std::pair{all, std::vector<uint8_t>{0, 0, 1}},
                            std::pair{whole, std::vector<uint8_t>{0}}}) {
      k.select(c, flags);
      Cells cells;
      std::vector<int32_t> key(3);
      for (bool more = k.step(c, true, key); more; more = k.step(c, false, key)) {
        double buf[5];
        ASSERT_EQ(k.read(c, buf), 0);
        std::vector<double> cell(key.begin(), key.end());
        cell.insert(cell.end(), buf, buf + 5);
        cells.push_back(cell);
      }
      got.push_back(cells);
    }
    runs.push_back(got);
    object_release(e);
    next_step();
  }
  default_threads();
  std::filesystem::remove_all(dir);
  // The rows' own cells, counts and weight sums (exact: the weights are
  // halves), and sums of w y to rounding.
  std::map<std::vector<int>, std::array<double, 3>> want;
  std::map<int, std::array<double, 3>> want_h;
  std::map<std::pair<int, int>, std::array<double, 3>> want_hc;
  std::map<int, std::array<double, 3>> want_g;
  std::array<double, 3> want_all{};
  for (const Row &r : rows) {
    for (auto *t : {&want[{r.h, r.c, r.g}], &want_h[r.h], &want_hc[{r.h, r.c}], &want_g[r.g], &want_all}) {
      (*t)[0] += 1;
      (*t)[1] += r.w;
      (*t)[2] += r.w * r.y;
    }
  }
  ASSERT_EQ(runs[0][0].size(), want.size());
  ASSERT_EQ(runs[0][1].size(), want_h.size());
  ASSERT_EQ(runs[0][2].size(), want_hc.size());
  ASSERT_EQ(runs[0][3].size(), want_g.size());
  ASSERT_EQ(runs[0][4].size(), 1u);
  ASSERT_GE(want_hc.size(), 64u);  // as many cells as a chunk's rows
  size_t i = 0;
  for (const auto &[key, t] : want) {
    const std::vector<double> &cell = runs[0][0][i++];
    EXPECT_EQ(cell[0], key[0]);  // level numbers follow the values 1, 2, ...
    EXPECT_EQ(cell[1], key[1]);
    EXPECT_EQ(cell[2], key[2]);
    EXPECT_EQ(cell[3], t[0]);
    EXPECT_EQ(cell[4], t[1]);
    EXPECT_NEAR(cell[5], t[2], 1e-12 * t[2]);
  }
  // The cells of one key (at key position pos) of crossing c.
  auto one_key = [&](const std::map<int, std::array<double, 3>> &w, size_t c, size_t pos) {
    size_t j = 0;
    for (const auto &[level, t] : w) {
      const std::vector<double> &cell = runs[0][c][j++];
      EXPECT_EQ(cell[pos], level);
      EXPECT_EQ(cell[3], t[0]);
      EXPECT_EQ(cell[4], t[1]);
      EXPECT_NEAR(cell[5], t[2], 1e-12 * t[2]);
    }
  };
  one_key(want_h, 1, 0);
  one_key(want_g, 3, 2);
  EXPECT_EQ(runs[0][4][0][3], want_all[0]);
  EXPECT_EQ(runs[0][4][0][4], want_all[1]);
  EXPECT_NEAR(runs[0][4][0][5], want_all[2], 1e-12 * want_all[2]);
  i = 0;
  for (const auto &[hc, t] : want_hc) {
    const std::vector<double> &cell = runs[0][2][i++];
    EXPECT_EQ(cell[0], hc.first);
    EXPECT_EQ(cell[1], hc.second);
    EXPECT_EQ(cell[3], t[0]);
    EXPECT_EQ(cell[4], t[1]);
    EXPECT_NEAR(cell[5], t[2], 1e-12 * t[2]);
  }
  for (size_t r = 1; r < runs.size(); ++r)
    for (size_t c = 0; c < runs[0].size(); ++c) {
      ASSERT_EQ(runs[r][c].size(), runs[0][c].size());
      for (size_t j = 0; j < runs[0][c].size(); ++j)
        for (size_t f = 0; f < runs[0][c][j].size(); ++f)
          EXPECT_EQ(std::bit_cast<uint64_t>(runs[r][c][j][f]), std::bit_cast<uint64_t>(runs[0][c][j][f]))
              << "run " << r << " crossing " << c << " cell " << j << " field " << f;
    }
}

}  // namespace
