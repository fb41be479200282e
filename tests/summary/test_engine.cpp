// The summary engine on a small stratified, clustered, weighted design with
// missing values: cells, statistics, level orders, selections and order columns.
#include <gtest/gtest.h>

#include <bit>
#include <boost/math/distributions/students_t.hpp>
#include <cmath>
#include <functional>
#include <map>
#include <thread>

#include "client.h"
#include "qum/data/utilfile.h"
#include "support/test_host.h"

using namespace orv_test;

namespace {

enum { H = 1, C = 2, W = 3, Y = 4, G = 5 };

struct Row {
  double h, c, w, y;
  const char *g;
};

const double M = missing('.');

// Three strata (rows of stratum 2 first), two PSUs in each; a missing y, a
// blank g, a zero weight, a missing weight and a missing stratum.
const std::vector<Row> kRows = {
    {2, 1, 3.0, 20, "F"}, {2, 1, 1.0, 22, " "}, {2, 2, 2.0, 18, "M"}, {2, 2, 0.0, 30, "F"},
    {1, 1, 1.0, 10, "F"}, {1, 1, 2.0, 12, "M"}, {1, 2, 1.5, M, "F"},   {1, 2, 0.5, 8, "M"},
    {M, 1, 1.0, 100, "F"}, {3, 1, 1.0, 5, "M"}, {3, 2, 2.5, 7, "M"},   {3, 2, M, 9, "F"},
    {3, 1, 4.0, 5, "F"},
};

std::vector<TestColumn> columns(const std::vector<Row> &rows) {
  TestColumn h{H}, c{C}, w{W}, y{Y}, g{G, false, 1, 1};
  // Stratum labels whose alphabetical order is 2, 3, 1.
  h.format = [](double x, const std::string &) -> std::string {
    if (std::isnan(x)) return ".";
    return x == 1 ? "C-one" : x == 2 ? "A-two" : "B-three";
  };
  h.width = 8;
  for (const Row &r : rows) {
    h.num.push_back(r.h);
    c.num.push_back(r.c);
    w.num.push_back(r.w);
    y.num.push_back(r.y);
    g.chars.push_back(r.g);
  }
  return {h, c, w, y, g};
}

// Statistics of y over the rows that count, computed in two passes.
struct Ref {
  double n = 0, nmiss = 0, min = INFINITY, max = -INFINITY, sw = 0, sw2 = 0, sum = 0, s10 = 0, s11 = 0, uss = 0,
         css = 0, mean = 0;
};
Ref reference(const std::vector<Row> &rows, const std::function<bool(const Row &)> &in) {
  Ref r;
  long double sw = 0, sum = 0;
  for (const Row &x : rows) {
    if (!in(x) || !(x.w > 0)) continue;
    if (std::isnan(x.y)) {
      r.nmiss += 1;
      continue;
    }
    r.n += 1;
    r.min = std::min(r.min, x.y);
    r.max = std::max(r.max, x.y);
    sw += x.w;
    sum += (long double)x.w * x.y;
    r.sw2 += x.w * x.w;
    r.s10 += x.w * x.w * x.y;
    r.s11 += x.w * x.w * x.y * x.y;
    r.uss += x.w * x.y * x.y;
  }
  long double mean = sum / sw, css = 0;
  for (const Row &x : rows)
    if (in(x) && x.w > 0 && !std::isnan(x.y)) css += (long double)x.w * (x.y - mean) * (x.y - mean);
  r.sw = (double)sw;
  r.sum = (double)sum;
  r.mean = (double)mean;
  r.css = (double)css;
  return r;
}

const std::vector<int> kCodes = {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 13, 14, 15, 16, 18, 19, 20, 21, 22, 24, 25, 34};

struct Design {
  HostObject *engine = nullptr;
  int32_t sum = -1, wset = -1, ord = -1;
  int32_t ih = -1, ic = -1, ig = -1, iw = -1;
  int32_t strata = -1, psu = -1, catvar = -1;
  double cell_w = 0, cell_w2 = 0, cell_n = 0, set34 = 0, set1 = 0, set35 = 0;
  void *tree = nullptr;
  std::vector<uint8_t> flags;
  int key_width = 0;
};

// Declares what the procedure declares for STRATA h, CLUSTER c, WEIGHT w,
// VAR y g (g categorical) with quantiles.
void declare(Design &d, Client &k, int order = 3, bool g_missing_level = false) {
  d.ih = k.declare(H, false);
  d.ic = k.declare(C, false);
  d.ig = k.declare(G, g_missing_level);
  d.iw = k.declare(W, false, {barg(true, ARGKEY_K3998), barg(true, ARGKEY_K3999)});
  d.key_width = 4;
  d.flags.assign(d.key_width, 0);
  d.sum = k.sum_set();
  EXPECT_EQ(k.call(summary_set_tolerance, {iarg(d.sum), [] {
                     MethodArg a{};
                     a.type = ARGTYPE_DOUBLE;
                     a.value.d = 1.232595164407832e-32;
                     return a;
                   }()}),
            0);
  d.wset = k.sum_set();
  MethodArg wopt = iarg(W, ARGKEY_WEIGHT_VAR);
  EXPECT_EQ(object_set_options(d.engine, 1, &wopt), 0);
  int32_t wp = k.add_sum_var(d.wset, W);
  k.bind(d.wset, 34, wp, &d.set34);
  k.bind(d.wset, 1, wp, &d.set1);
  k.bind(d.wset, 35, wp, &d.set35);
  d.ord = k.order_set();
  // y: every statistic at offsets 0, 8, ...; g: counts and weights; y*y: 12.
  int32_t py = k.add_sum_var(d.sum, Y);
  int32_t qy = k.out1(summary_add_order_var, {iarg(d.ord), iarg(Y)});
  EXPECT_EQ(k.call(summary_request_set_statistic, {iarg(d.ord), iarg(55)}), 0);
  EXPECT_EQ(k.call(summary_bind_statistic, {iarg(d.ord), iarg(55), iarg(qy), parg(&d.tree)}), 0);
  for (size_t i = 0; i < kCodes.size(); ++i) k.request(d.sum, kCodes[i], py, (int32_t)(8 * i));
  int32_t pg = k.add_sum_var(d.sum, G);
  int base = 8 * (int)kCodes.size();
  for (int i : {0, 1, 2, 3}) k.request(d.sum, std::vector<int>{1, 2, 6, 7}[i], pg, base + 8 * i);
  int32_t pp = k.add_sum_var(d.sum, Y, Y);
  k.request(d.sum, 12, pp, base + 32);
  int32_t pw = k.add_sum_var(d.sum, W);
  k.bind(d.sum, 6, pw, &d.cell_w);
  k.bind(d.sum, 7, pw, &d.cell_w2);
  k.bind(d.sum, 1, pw, &d.cell_n);

  auto crossing = [&](std::vector<int32_t> vars, bool order_set) {
    int32_t x = k.crossing();
    std::vector<uint8_t> keys(d.key_width, 0);
    for (int32_t v : vars) keys[k.add_class(x, v, order) - 1] = 1;
    k.add_class(x, d.iw);
    EXPECT_EQ(k.call(summary_attach_sum_set, {iarg(x), iarg(d.sum)}), 0);
    if (order_set) {
      EXPECT_EQ(k.call(summary_attach_order_set, {iarg(x), iarg(d.ord)}), 0);
    }
    EXPECT_EQ(k.call(summary_set_crossing_keys, {iarg(x), parg(keys.data(), ARGTYPE_FLAG_VECTOR)}), 0);
    return x;
  };
  d.strata = crossing({d.ih}, true);
  d.psu = crossing({d.ih, d.ic}, false);
  d.catvar = crossing({d.ih, d.ic, d.ig}, false);
}

class Engine : public HostTest {
 protected:
  Design d;
  std::unique_ptr<Client> k;
  TestRows *rows = nullptr;
  std::vector<double> buf = std::vector<double>(40, -1);

  void make(const std::vector<Row> &data, int order = 3, bool g_missing = false, int block = 5) {
    d.engine = make_object("vorn", "summary");
    k = std::make_unique<Client>(d.engine);
    auto src = std::make_unique<TestRows>(columns(data), block);
    rows = src.get();
    qum::summary::set_row_source(d.engine, std::move(src));
    declare(d, *k, order, g_missing);
    ASSERT_EQ(k->call(summary_end_declarations, {}), 0);
    ASSERT_EQ(k->call(summary_run, {}), 0);
  }
  void TearDown() override {
    if (d.engine) object_release(d.engine);
    HostTest::TearDown();
  }
  std::vector<uint8_t> flags(std::vector<int32_t> idx) {
    std::vector<uint8_t> f(d.key_width, 0);
    for (int32_t i : idx) f[i] = 1;
    return f;
  }
  double stat(int code) {
    for (size_t i = 0; i < kCodes.size(); ++i)
      if (kCodes[i] == code) return buf[i];
    return NAN;
  }
  std::vector<std::string> walk_texts(int32_t crossing, int32_t index) {
    std::vector<std::string> out;
    std::vector<int32_t> key(d.key_width, -1);
    for (bool more = k->step(crossing, true, key); more; more = k->step(crossing, false, key))
      out.push_back(k->level_text(index, key[index], 8));
    return out;
  }
};

TEST_F(Engine, StratumCellsHoldEveryStatisticOfTheRowsThatCount) {
  make(kRows);
  EXPECT_EQ(k->select(d.strata, flags({d.ih})), 3);
  std::vector<int32_t> key(d.key_width, -1);
  double freq = 0;
  const double h_of_cell[] = {1, 2, 3};
  int cell = 0;
  for (bool more = k->step(d.strata, true, key, &freq); more; more = k->step(d.strata, false, key, &freq), ++cell) {
    double h = h_of_cell[cell];
    EXPECT_EQ(key[d.ih], cell + 1);
    EXPECT_EQ(key[d.ic], 0);
    ASSERT_EQ(k->read(d.strata, buf.data()), 0);
    Ref r = reference(kRows, [&](const Row &x) { return x.h == h && x.w > 0; });
    // Rows with a zero or missing weight (and the missing stratum) enter no cell.
    EXPECT_EQ(freq, h == 1 ? 4 : 3);
    EXPECT_EQ(stat(34), freq);
    double n = r.n, var = r.css / (n - 1), sd = std::sqrt(var), se = sd / std::sqrt(r.sw);
    boost::math::students_t t(n - 1);
    double q = boost::math::quantile(t, 0.975);
    double p = 2 * boost::math::cdf(boost::math::complement(t, std::fabs(r.mean / se)));
    std::map<int, double> want = {{1, n},          {2, r.nmiss},     {3, r.min},      {4, r.max},
                                  {5, r.max - r.min}, {6, r.sw},     {7, r.sw2},      {8, r.sum},
                                  {10, r.s10},     {11, r.s11},      {13, r.mean},    {14, r.css},
                                  {15, r.uss},     {16, var},        {18, sd},        {19, 100 * sd / r.mean},
                                  {20, se},        {21, r.mean / se}, {22, p},        {24, r.mean + q * se},
                                  {25, r.mean - q * se}};
    for (auto [code, v] : want) EXPECT_NEAR(stat(code), v, 1e-12 * std::max(1.0, std::fabs(v))) << "code " << code;
    EXPECT_DOUBLE_EQ(buf[kCodes.size() + 4], r.s11);  // the product y * y
    EXPECT_DOUBLE_EQ(d.cell_w, h == 1 ? 5.0 : h == 2 ? 6.0 : 7.5);  // the weight's own sums
  }
  EXPECT_EQ(cell, 3);
  // Hand-computed anchors: stratum 1 has y = 10, 12, 8 with weights 1, 2, 0.5
  // and one missing y (weight 1.5).
  ASSERT_EQ(k->find(d.strata, {1, 0, 0, 0}), 0);
  ASSERT_EQ(k->read(d.strata, buf.data()), 0);
  EXPECT_EQ(stat(1), 3);
  EXPECT_EQ(stat(2), 1);
  EXPECT_DOUBLE_EQ(stat(6), 3.5);
  EXPECT_DOUBLE_EQ(stat(8), 38);
  EXPECT_DOUBLE_EQ(stat(13), 38 / 3.5);
  EXPECT_DOUBLE_EQ(stat(10), 60);
  EXPECT_DOUBLE_EQ(stat(11), 692);
  EXPECT_NEAR(stat(14), 420 - 38.0 * 38 / 3.5, 1e-12);
  EXPECT_DOUBLE_EQ(d.cell_w, 5.0);
  EXPECT_DOUBLE_EQ(d.cell_w2, 1 + 4 + 2.25 + 0.25);
  EXPECT_EQ(d.cell_n, 4);
  // g is character: counts and weights only.  Stratum 1: F, M, F, M.
  EXPECT_EQ(buf[kCodes.size() + 0], 4);
  EXPECT_EQ(buf[kCodes.size() + 1], 0);
  EXPECT_DOUBLE_EQ(buf[kCodes.size() + 2], 5.0);
}

TEST_F(Engine, SetTotalsCountNonPositiveWeightsApart) {
  make(kRows);
  ASSERT_EQ(k->call(summary_read_set_totals, {iarg(d.wset), parg(nullptr, ARGTYPE_BUFFER)}), 0);
  // Twelve rows have a weight; eleven have a positive one; statistic 35
  // counts every row, with a weight or without.
  EXPECT_EQ(d.set34, 12);
  EXPECT_EQ(d.set1, 11);
  EXPECT_EQ(d.set35, (double)kRows.size());
  EXPECT_GT(d.set35, d.set34);
  // Totals of the main set cover every row, whatever its class values.
  ASSERT_EQ(k->call(summary_read_set_totals, {iarg(d.sum), parg(buf.data(), ARGTYPE_BUFFER)}), 0);
  Ref r = reference(kRows, [](const Row &) { return true; });
  EXPECT_EQ(stat(1), r.n);
  EXPECT_DOUBLE_EQ(stat(8), r.sum);
  EXPECT_NEAR(stat(14), r.css, 1e-10);
}

// CSS is kept about the cell's own mean: values a unit in the last place
// apart keep it (it was 0, measured against USS), equal values give 0, and
// a CSS is 0 only within the set's tolerance (2^-106) of both the weight
// total times the squared range of the cell's values and the sum of
// w (y - K)^2 about the shift K (the group's first value, in stratum 1):
// a row of weight 2^-110 at the far end of the range from K keeps it, and
// so does a cell a unit in the last place apart whose values lie 1e7 from K
// (each bound alone takes them for 0); a row of weight 2^-110 beside one of
// weight 1, 1e20 from K, lies within both.  A CSS past the largest number
// is 0 (the uncorrected sum of squares made it so, and callers read it).
TEST_F(Engine, CssOfValuesCloseTogetherAgainstItsOwnKind) {
  const double up = std::nextafter(1e7, 2e7), far = 0x1p-110 / (1 + 0x1p-110);
  const struct {
    const char *name;
    std::vector<Row> rows;
    int cell;    // the stratum cell read, in walk order
    double css;  // exact, rounded once
  } cases[] = {
      // 3 (up - 1e7)^2 (1 - 3/6.5)^2 + 3.5 (up - 1e7)^2 (3/6.5)^2
      {"a unit in the last place", {{1, 1, 2, 1e7, "F"}, {1, 1, 3, up, "F"}, {1, 1, 1.5, 1e7, "F"}}, 0,
       (up - 1e7) * (up - 1e7) * (3.5 * 3 / 6.5)},
      {"equal values", {{1, 1, 2, 0.1, "F"}, {1, 1, 3, 0.1, "F"}, {1, 1, 1.7, 0.1, "F"}}, 0, 0},
      {"weight 2^-110 at the far end", {{1, 1, 1, 0, "F"}, {1, 1, 0x1p-110, 1, "F"}}, 0, far},
      {"a unit in the last place 1e7 from the shift",
       {{1, 1, 1, 0, "F"}, {2, 1, 2, 1e7, "F"}, {2, 1, 3, up, "F"}}, 1, (up - 1e7) * (up - 1e7) * (2.0 * 3 / 5)},
      {"within both bounds", {{1, 1, 1, 1e20, "F"}, {2, 1, 1, 0, "F"}, {2, 1, 0x1p-110, 1, "F"}}, 1, 0},
      // (Past the largest number: 0, as before; the passes read the CSS at
      // the engine's scales.)
      {"past the largest number", {{1, 1, 1, 0x1p1000, "F"}, {1, 1, 1, -0x1p1000, "F"}}, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    make(c.rows);
    ASSERT_GE(k->select(d.strata, flags({d.ih})), c.cell + 1);
    std::vector<int32_t> key(d.key_width, -1);
    bool more = k->step(d.strata, true, key);
    for (int i = 0; i < c.cell && more; ++i) more = k->step(d.strata, false, key);
    ASSERT_TRUE(more);
    ASSERT_EQ(k->read(d.strata, buf.data()), 0);
    if (c.css == 0)
      EXPECT_EQ(stat(14), 0);
    else
      EXPECT_NEAR(stat(14), c.css, 1e-12 * c.css);
    object_release(d.engine);
    d = Design{};
  }
}

TEST_F(Engine, OverallCellExistsEvenForAnEmptyGroup) {
  std::vector<Row> none = {{M, 1, 1, 1, "F"}};
  make(none);
  EXPECT_EQ(k->select(d.strata, flags({})), 1);
  std::vector<int32_t> key(d.key_width, -1);
  double freq = -1;
  EXPECT_TRUE(k->step(d.strata, true, key, &freq));
  EXPECT_EQ(freq, 0);
  ASSERT_EQ(k->read(d.strata, buf.data()), 0);
  EXPECT_EQ(stat(1), 0);
  EXPECT_TRUE(std::isnan(stat(13)));
  EXPECT_EQ(k->select(d.strata, flags({d.ih})), 0);
  EXPECT_FALSE(k->step(d.strata, true, key));
  EXPECT_EQ(k->read(d.strata, buf.data()), HOST_STATUS(qum::summary::kGroup, qum::summary::ST_NO_CURRENT_CELL));
}

TEST_F(Engine, LevelOrdersDataFormattedInternal) {
  struct Case {
    int order;
    std::vector<std::string> texts;
  };
  for (const Case &c : {Case{3, {"C-one   ", "A-two   ", "B-three "}}, Case{1, {"A-two   ", "C-one   ", "B-three "}},
                        Case{2, {"A-two   ", "B-three ", "C-one   "}}}) {
    SCOPED_TRACE(c.order);
    if (d.engine) object_release(d.engine);
    make(kRows, c.order);
    k->select(d.strata, flags({d.ih}));
    EXPECT_EQ(walk_texts(d.strata, d.ih), c.texts);
    // Level numbers follow the same order; values are the raw values.
    int32_t n = k->out1(summary_level_count, {iarg(d.ih)});
    ASSERT_EQ(n, 3);
    for (int32_t l = 1; l <= n; ++l) {
      EXPECT_EQ(k->level_text(d.ih, l, 8), c.texts[l - 1]);
      double v = -1;
      ASSERT_EQ(k->call(summary_level_value, {iarg(d.ih), iarg(l), parg(&v)}), 0);
      EXPECT_EQ(v, c.texts[l - 1][0] == 'C' ? 1 : c.texts[l - 1][0] == 'A' ? 2 : 3);
    }
    int32_t lv = -1;
    std::vector<MethodArg> a = {iarg(d.ih), iarg(-1), targ("B-three", 7, ARGKEY_LEVEL_TEXT)};
    ASSERT_EQ(k->call(summary_find_level, a), 0);
    lv = a[1].value.i;
    EXPECT_EQ(c.texts[lv - 1], "B-three ");
    a = {iarg(d.ih), iarg(-1), targ("B-thre", 6, ARGKEY_LEVEL_TEXT)};
    ASSERT_EQ(k->call(summary_find_level, a), 0);
    EXPECT_EQ(a[1].value.i, 0);
  }
}

TEST_F(Engine, MissingLevelFormsALevelOnlyWhenAsked) {
  make(kRows, 3, false);
  EXPECT_EQ(k->out1(summary_level_count, {iarg(d.ig)}), 2);
  object_release(d.engine);
  make(kRows, 3, true);
  ASSERT_EQ(k->out1(summary_level_count, {iarg(d.ig)}), 3);
  // The blank level sorts first; its raw value is blank.
  EXPECT_EQ(k->level_text(d.ig, 1, 1), " ");
  char raw[4] = "xyz";
  ASSERT_EQ(k->call(summary_level_value, {iarg(d.ig), iarg(1), targ(raw, 3)}), 0);
  EXPECT_EQ(std::string(raw, 3), "   ");
  // The row with the blank g now enters the category crossing: stratum 2, PSU 1.
  k->select(d.catvar, flags({d.ih, d.ic, d.ig}));
  double freq = 0;
  EXPECT_EQ(k->find(d.catvar, {2, 1, 1, 0}, &freq), 0);
  EXPECT_EQ(freq, 1);
}

TEST_F(Engine, FindCellHitsAndMisses) {
  make(kRows);
  k->select(d.psu, flags({d.ih, d.ic}));
  double freq = 0;
  EXPECT_EQ(k->find(d.psu, {3, 2, 0, 0}, &freq), 0);
  EXPECT_EQ(freq, 1);  // the row with the missing weight is not in it
  ASSERT_EQ(k->read(d.psu, buf.data()), 0);
  EXPECT_EQ(stat(3), 7);
  EXPECT_EQ(k->find(d.psu, {2, 3, 0, 0}), HOSTST_NO_CELL);
  EXPECT_EQ(k->find(d.psu, {0, 1, 0, 0}), HOSTST_NO_CELL);
  // Positions that are not selected are ignored.
  EXPECT_EQ(k->find(d.psu, {1, 1, 9, 9}), 0);
  k->select(d.catvar, flags({d.ih, d.ic, d.ig}));
  // F and M are levels 1 and 2 of g; stratum 3, PSU 2 has only an M that counts.
  EXPECT_EQ(k->find(d.catvar, {3, 2, 2, 0}), 0);
  EXPECT_EQ(k->find(d.catvar, {3, 2, 1, 0}), HOSTST_NO_CELL);
  // A key vector shorter than the selection is refused.
  EXPECT_LT(k->find(d.catvar, {3, 2}), 0);
  // A flag on a position that is no key of the crossing is refused.
  std::vector<uint8_t> f = flags({d.iw});
  std::vector<MethodArg> a = {iarg(d.strata), parg(f.data(), ARGTYPE_FLAG_VECTOR)};
  EXPECT_EQ(k->call(summary_select_crossing, a), HOST_STATUS(qum::summary::kGroup, qum::summary::ST_NOT_A_KEY));
}

TEST_F(Engine, ReselectingDuringAWalkContinuesIt) {
  make(kRows);
  std::vector<int32_t> key(d.key_width, 0), other(d.key_width, 0);
  EXPECT_EQ(k->select(d.psu, flags({d.ih, d.ic})), 6);
  ASSERT_TRUE(k->step(d.psu, true, key));
  ASSERT_TRUE(k->step(d.psu, false, key));
  EXPECT_EQ(key[d.ih], 1);
  EXPECT_EQ(key[d.ic], 2);
  // Another selection in between, with its own walk and probes.
  EXPECT_EQ(k->select(d.psu, flags({d.ic})), 2);
  ASSERT_TRUE(k->step(d.psu, true, other));
  EXPECT_EQ(k->find(d.psu, {0, 2, 0, 0}), 0);
  ASSERT_EQ(k->read(d.psu, buf.data()), 0);
  EXPECT_EQ(stat(1), 3);  // PSU 2 of every stratum: y = 8, 18, 7 and a missing one
  EXPECT_EQ(stat(2), 1);
  // Back to the first selection: the walk goes on after (1, 2).
  EXPECT_EQ(k->select(d.psu, flags({d.ih, d.ic})), 6);
  ASSERT_TRUE(k->step(d.psu, false, key));
  EXPECT_EQ(key[d.ih], 2);
  EXPECT_EQ(key[d.ic], 1);
  // A probe positions the walk.
  EXPECT_EQ(k->find(d.psu, {3, 1, 0, 0}), 0);
  ASSERT_TRUE(k->step(d.psu, false, key));
  EXPECT_EQ(key[d.ih], 3);
  EXPECT_EQ(key[d.ic], 2);
  EXPECT_FALSE(k->step(d.psu, false, key));
}

// Reads cells [first, first + count) of the selection (read_cells) into
// rows of 40 doubles, their keys and frequencies; the status.
int32_t read_cells(Client &k, int32_t crossing, int32_t first, int32_t count, std::vector<double> &rows,
                   std::vector<int32_t> &keys, std::vector<double> &freqs, int32_t stride = 320,
                   std::vector<uint8_t> *codes = nullptr) {
  std::vector<MethodArg> a = {iarg(crossing), iarg(first), iarg(count), parg(rows.data(), ARGTYPE_BUFFER), iarg(stride),
                              parg(keys.data(), ARGTYPE_INT_ARRAY_OUT, ARGKEY_CELL_KEY),
                              parg(freqs.data(), ARGTYPE_ADDRESS, ARGKEY_CELL_FREQ)};
  a[3].length = rows.size() * sizeof(double);
  a[5].length = keys.size();
  a[6].length = freqs.size();
  if (codes) {
    a.push_back(parg(codes->data(), ARGTYPE_FLAG_VECTOR));
    a.back().length = codes->size();
  }
  return k.call(summary_read_cells, a);
}

TEST_F(Engine, ReadCellsGivesTheWalksCellsAndLeavesTheWalkAndTheBoundValues) {
  make(kRows);
  // Every cell of the crossing of g walked and read one by one: F and M in
  // both PSUs of stratum 1, M of stratum 2 (the blank is missing, the zero
  // weight out), F and M of PSU 1 and M of PSU 2 in stratum 3.
  ASSERT_EQ(k->select(d.catvar, flags({d.ih, d.ic, d.ig})), 9);
  std::vector<std::vector<double>> rows;
  std::vector<std::vector<int32_t>> keys;
  std::vector<double> freqs, weights;
  std::vector<int32_t> key(d.key_width);
  double f = 0;
  for (bool more = k->step(d.catvar, true, key, &f); more; more = k->step(d.catvar, false, key, &f)) {
    std::fill(buf.begin(), buf.end(), 0.0);
    ASSERT_EQ(k->read(d.catvar, buf.data()), 0);
    rows.push_back(buf);
    keys.push_back(key);
    freqs.push_back(f);
    weights.push_back(d.cell_w);
  }
  ASSERT_EQ(rows.size(), 9u);
  // The walk stands on the third cell; the bound weight holds a mark.
  ASSERT_TRUE(k->step(d.catvar, true, key));
  ASSERT_TRUE(k->step(d.catvar, false, key));
  ASSERT_TRUE(k->step(d.catvar, false, key));
  d.cell_w = -7;
  // Cells 4 to 8 at once, then all of them.
  for (int32_t first : {4, 0}) {
    const int32_t n = 9 - first;
    std::vector<double> got((size_t)n * 40, 0.0), got_freqs((size_t)n, -1);
    std::vector<int32_t> got_keys((size_t)n * (size_t)d.key_width, -1);
    ASSERT_EQ(read_cells(*k, d.catvar, first, n, got, got_keys, got_freqs), 0);
    for (int32_t i = 0; i < n; ++i) {
      const size_t c = (size_t)(first + i);
      EXPECT_EQ(std::memcmp(&got[(size_t)i * 40], rows[c].data(), 40 * sizeof(double)), 0) << "cell " << c;
      EXPECT_EQ(std::vector<int32_t>(got_keys.begin() + i * d.key_width, got_keys.begin() + (i + 1) * d.key_width),
                keys[c]);
      EXPECT_EQ(got_freqs[(size_t)i], freqs[c]);
    }
  }
  EXPECT_EQ(d.cell_w, -7);
  // Only the statistics of the codes asked for (N and SUM): the others stay
  // as they were.
  {
    std::vector<uint8_t> codes(100, 0);
    codes[1] = codes[8] = 1;
    std::vector<double> got(9 * 40, -5.0), got_freqs(9);
    std::vector<int32_t> got_keys(9 * (size_t)d.key_width);
    ASSERT_EQ(read_cells(*k, d.catvar, 0, 9, got, got_keys, got_freqs, 320, &codes), 0);
    for (size_t c = 0; c < 9; ++c)
      for (size_t i = 0; i < 40; ++i) {
        const bool asked = (i < kCodes.size() && (kCodes[i] == 1 || kCodes[i] == 8)) || i == kCodes.size();  // N of g too
        const double want = asked ? rows[c][i] : -5.0;
        EXPECT_EQ(std::memcmp(&got[c * 40 + i], &want, sizeof want), 0) << "cell " << c << " slot " << i;
      }
    std::vector<uint8_t> short_codes(50, 1);
    EXPECT_LT(read_cells(*k, d.catvar, 0, 9, got, got_keys, got_freqs, 320, &short_codes), 0);
  }
  std::vector<int32_t> next(d.key_width);
  ASSERT_TRUE(k->step(d.catvar, false, next));
  EXPECT_EQ(next, keys[3]);
  // Several threads reading the selection at once read the same.
  std::vector<std::vector<double>> by_thread(4, std::vector<double>(360, 0.0));
  std::vector<std::thread> threads;
  for (auto &out : by_thread)
    threads.emplace_back([&] {
      std::vector<int32_t> ks(9 * (size_t)d.key_width);
      std::vector<double> fs(9);
      for (int round = 0; round < 50; ++round) EXPECT_EQ(read_cells(*k, d.catvar, 0, 9, out, ks, fs), 0);
    });
  for (std::thread &t : threads) t.join();
  for (const auto &out : by_thread)
    for (size_t c = 0; c < 9; ++c) EXPECT_EQ(std::memcmp(&out[c * 40], rows[c].data(), 40 * sizeof(double)), 0);
  // Cells outside the selection, rows that overlap, too little room.
  const int32_t bad = HOST_STATUS(qum::summary::kGroup, qum::summary::ST_BAD_RANGE);
  std::vector<double> room(400), fs(10);
  std::vector<int32_t> ks(10 * (size_t)d.key_width);
  EXPECT_EQ(read_cells(*k, d.catvar, 7, 3, room, ks, fs), bad);
  EXPECT_EQ(read_cells(*k, d.catvar, -1, 2, room, ks, fs), bad);
  EXPECT_EQ(read_cells(*k, d.catvar, 0, 2, room, ks, fs, 200), bad);  // the statistics reach byte 216
  std::vector<double> short_room(41);
  EXPECT_EQ(read_cells(*k, d.catvar, 0, 2, short_room, ks, fs), bad);
  std::vector<int32_t> short_keys(d.key_width);
  EXPECT_EQ(read_cells(*k, d.catvar, 0, 2, room, short_keys, fs), bad);
}

// Cells at listing positions (ARGKEY_CELL_POSITIONS): place i takes the cell
// at positions[first + i], the same as a read of that cell alone; positions
// outside the selection or beyond the list are refused.
TEST_F(Engine, ReadCellsAtPositionsGivesThoseCells) {
  make(kRows);
  ASSERT_EQ(k->select(d.catvar, flags({d.ih, d.ic, d.ig})), 9);
  std::vector<double> all(9 * 40, 0.0), all_freqs(9);
  std::vector<int32_t> all_keys(9 * (size_t)d.key_width);
  ASSERT_EQ(read_cells(*k, d.catvar, 0, 9, all, all_keys, all_freqs), 0);
  auto at = [&](const std::vector<int32_t> &positions, int32_t first, int32_t count, std::vector<double> &rows,
                std::vector<double> &freqs) {
    std::vector<MethodArg> a = {iarg(d.catvar), iarg(first), iarg(count), parg(rows.data(), ARGTYPE_BUFFER), iarg(320),
                                parg(const_cast<int32_t *>(positions.data()), ARGTYPE_INT_VECTOR, ARGKEY_CELL_POSITIONS),
                                parg(freqs.data(), ARGTYPE_ADDRESS, ARGKEY_CELL_FREQ)};
    a[3].length = rows.size() * sizeof(double);
    a[5].length = positions.size();
    a[6].length = freqs.size();
    return k->call(summary_read_cells, a);
  };
  const std::vector<int32_t> positions = {8, 2, 2, 5, 0};
  std::vector<double> got(5 * 40, 0.0), freqs(5, -1.0);
  ASSERT_EQ(at(positions, 0, 5, got, freqs), 0);
  for (size_t i = 0; i < positions.size(); ++i) {
    const size_t c = (size_t)positions[i];
    EXPECT_EQ(std::memcmp(&got[i * 40], &all[c * 40], 40 * sizeof(double)), 0) << "place " << i;
    EXPECT_EQ(freqs[i], all_freqs[c]);
  }
  // From the third position on.
  std::vector<double> tail(3 * 40, 0.0), tail_freqs(3);
  ASSERT_EQ(at(positions, 2, 3, tail, tail_freqs), 0);
  EXPECT_EQ(std::memcmp(tail.data(), &got[2 * 40], 3 * 40 * sizeof(double)), 0);
  const int32_t bad = HOST_STATUS(qum::summary::kGroup, qum::summary::ST_BAD_RANGE);
  EXPECT_EQ(at({0, 9}, 0, 2, got, freqs), bad);
  EXPECT_EQ(at({0, -1}, 0, 2, got, freqs), bad);
  EXPECT_EQ(at({0, 1}, 1, 2, got, freqs), bad);
}

TEST_F(Engine, CoarserSelectionsEqualDirectSums) {
  make(kRows);
  // The PSU crossing selected on the strata only gives the strata cells.
  k->select(d.psu, flags({d.ih}));
  std::vector<double> coarse(40);
  ASSERT_EQ(k->find(d.psu, {2, 0, 0, 0}), 0);
  ASSERT_EQ(k->read(d.psu, coarse.data()), 0);
  k->select(d.strata, flags({d.ih}));
  ASSERT_EQ(k->find(d.strata, {2, 0, 0, 0}), 0);
  ASSERT_EQ(k->read(d.strata, buf.data()), 0);
  for (size_t i = 0; i < kCodes.size(); ++i) EXPECT_NEAR(coarse[i], buf[i], 1e-12 * std::fabs(buf[i])) << kCodes[i];
  // Stratum 2 by hand: y = 20, 22, 18 with weights 3, 1, 2 (the zero weight is out).
  EXPECT_DOUBLE_EQ(stat(8), 118);
  EXPECT_NEAR(stat(14), 2332 - 118.0 * 118 / 6, 1e-12);
}

// The values of an order column, in column order.
std::vector<OrderValue> values_of(const OrderColumn *col) {
  std::vector<OrderValue> out((size_t)col->count);
  if (col->pages) {
    const int64_t page = (int64_t)1 << col->page_shift;
    for (int64_t i = 0; i < col->count; ++i) out[(size_t)i] = col->pages[i / page][i % page];
  } else {
    EXPECT_TRUE(qum::data::UtilFile::from(col->file)->read_at(0, out.data(), col->count * (int64_t)sizeof(OrderValue)));
  }
  return out;
}

// The distinct values of the cell last read with the running sums of their
// weights and squared weights, as the quantile code forms them; the column
// must be in ascending order.
struct Node {
  double value, cw, csw;
};
std::vector<Node> nodes_of(const void *p) {
  const auto *col = static_cast<const OrderColumn *>(p);
  std::vector<Node> out;
  double cw = 0, csw = 0, last = -INFINITY;
  for (const OrderValue &v : values_of(col)) {
    // The records are packed: copy the fields before binding references.
    const double value = v.value, weight = v.weight;
    EXPECT_LE(last, value);
    last = value;
    // Cells past the crossing's are rows outside it (values kept once for a
    // crossing and one of fewer keys derived from it).
    if (v.cell >= col->cell_count_all || col->cell_of[v.cell] != col->cell) continue;
    cw += weight;
    csw += weight * weight;
    if (!out.empty() && out.back().value == value)
      out.back() = {value, cw, csw};
    else
      out.push_back({value, cw, csw});
  }
  return out;
}

TEST_F(Engine, OrderColumnsMergeTiesWithCumulativeWeights) {
  make(kRows);
  k->select(d.strata, flags({d.ih}));
  ASSERT_EQ(k->find(d.strata, {3, 0, 0, 0}), 0);
  ASSERT_EQ(k->read(d.strata, buf.data()), 0);
  // Stratum 3: y = 5 (weight 1), 7 (2.5), 5 (4); the missing weight is out.
  auto nodes = nodes_of(d.tree);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].value, 5);
  EXPECT_EQ(nodes[0].cw, 5);
  EXPECT_EQ(nodes[0].csw, 17);
  EXPECT_EQ(nodes[1].value, 7);
  EXPECT_EQ(nodes[1].cw, 7.5);
  EXPECT_EQ(nodes[1].csw, 23.25);
  // The whole sample: values 5, 7, 8, 10, 12, 18, 20, 22 with cumulative weights.
  k->select(d.strata, flags({}));
  std::vector<int32_t> key(d.key_width);
  ASSERT_TRUE(k->step(d.strata, true, key));
  ASSERT_EQ(k->read(d.strata, buf.data()), 0);
  nodes = nodes_of(d.tree);
  std::vector<double> values, cum;
  for (const Node &n : nodes) {
    values.push_back(n.value);
    cum.push_back(n.cw);
  }
  EXPECT_EQ(values, (std::vector<double>{5, 7, 8, 10, 12, 18, 20, 22}));
  EXPECT_EQ(cum, (std::vector<double>{5, 7.5, 8, 9, 11, 13, 16, 17}));
  // Released once read, the column is empty; the cells keep their sums.
  const double n = buf[0];
  ASSERT_EQ(k->call(summary_release_order_values, {}), 0);
  EXPECT_EQ(static_cast<const OrderColumn *>(d.tree)->count, 0);
  ASSERT_TRUE(k->step(d.strata, true, key));
  ASSERT_EQ(k->read(d.strata, buf.data()), 0);
  EXPECT_EQ(static_cast<const OrderColumn *>(d.tree)->count, 0);
  EXPECT_TRUE(nodes_of(d.tree).empty());
  EXPECT_EQ(buf[0], n);
}

TEST_F(Engine, RowsArriveInAnyBlockSizeWithTheSameResult) {
  std::vector<std::vector<double>> got;
  for (int block : {1, 2, 13, 100}) {
    if (d.engine) object_release(d.engine);
    make(kRows, 3, false, block);
    k->select(d.psu, flags({d.ih, d.ic}));
    std::vector<int32_t> key(d.key_width);
    std::vector<double> all;
    for (bool more = k->step(d.psu, true, key); more; more = k->step(d.psu, false, key)) {
      k->read(d.psu, buf.data());
      all.insert(all.end(), buf.begin(), buf.begin() + 10);
    }
    got.push_back(all);
  }
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].size(), got[0].size());
  for (size_t i = 1; i < got.size(); ++i)
    for (size_t j = 0; j < got[0].size(); ++j)
      EXPECT_TRUE(got[i][j] == got[0][j] || (std::isnan(got[i][j]) && std::isnan(got[0][j])));
}

TEST_F(Engine, EachDistinctRawValueIsFormattedOnce) {
  make(kRows);
  // h: 1, 2, 3; c: 1, 2; g: F, M.  Missing values that form no level are not formatted.
  EXPECT_EQ(rows->formats, 7);
}

TEST_F(Engine, ResetClearsTheGroupAndKeepsDeclarations) {
  make(kRows);
  ASSERT_EQ(k->call(summary_reset, {barg(false, ARGKEY_K2794)}), 0);
  EXPECT_EQ(k->out1(summary_level_count, {iarg(d.ih)}), 0);
  std::vector<uint8_t> f = flags({d.ih});
  EXPECT_LT(k->call(summary_select_crossing, {iarg(d.strata), parg(f.data(), ARGTYPE_FLAG_VECTOR)}), 0);
  ASSERT_EQ(k->call(summary_run, {}), 0);
  EXPECT_EQ(k->select(d.strata, flags({d.ih})), 3);
}

TEST_F(Engine, DeclarationErrorsAreStatuses) {
  d.engine = make_object("vorn", "summary");
  Client c(d.engine);
  EXPECT_LT(c.call(summary_add_sum_var, {iarg(5), iarg(1), iarg(-1)}), 0);  // no such set
  int32_t s = c.sum_set();
  EXPECT_LT(c.call(summary_request_statistic, {iarg(s), iarg(8), iarg(0), iarg(0)}), 0);  // no position 0
  EXPECT_EQ(c.call(summary_end_declarations, {}), HOST_STATUS(qum::summary::kGroup, qum::summary::ST_NO_INPUT));
  EXPECT_LT(c.call(summary_run, {}), 0);
  qum::summary::set_row_source(d.engine, std::make_unique<TestRows>(columns(kRows)));
  c.add_sum_var(s, 99);
  EXPECT_EQ(c.call(summary_end_declarations, {}), HOST_STATUS(qum::summary::kGroup, qum::summary::ST_NO_VARIABLE));
}

}  // namespace

namespace {

// More class variables than one word of flags holds: a missing value of the
// 70th rejects the row only from the crossings that hold it.
TEST_F(Engine, ManyClassVariables) {
  std::vector<TestColumn> cols;
  for (int v = 1; v <= 70; ++v) {
    TestColumn c{v};
    for (int r = 0; r < 4; ++r) c.num.push_back(v == 70 && r == 3 ? M : r % 2);
    cols.push_back(c);
  }
  TestColumn y{71};
  y.num = {1, 2, 3, 4};
  cols.push_back(y);
  d.engine = make_object("vorn", "summary");
  Client c(d.engine);
  qum::summary::set_row_source(d.engine, std::make_unique<TestRows>(cols));
  std::vector<int32_t> idx;
  for (int v = 1; v <= 70; ++v) idx.push_back(c.declare(v, false));
  int32_t s = c.sum_set();
  c.request(s, 8, c.add_sum_var(s, 71), 0);
  int32_t both = c.crossing(), first = c.crossing();
  c.add_class(both, idx[0]);
  c.add_class(both, idx[69]);
  c.add_class(first, idx[0]);
  for (int32_t x : {both, first}) ASSERT_EQ(c.call(summary_attach_sum_set, {iarg(x), iarg(s)}), 0);
  ASSERT_EQ(c.call(summary_end_declarations, {}), 0);
  ASSERT_EQ(c.call(summary_run, {}), 0);
  std::vector<uint8_t> f(70, 0);
  std::vector<int32_t> key(70);
  double sum = 0;
  c.select(both, f);
  ASSERT_TRUE(c.step(both, true, key));
  ASSERT_EQ(c.read(both, &sum), 0);
  EXPECT_EQ(sum, 6);
  c.select(first, f);
  ASSERT_TRUE(c.step(first, true, key));
  ASSERT_EQ(c.read(first, &sum), 0);
  EXPECT_EQ(sum, 10);
  EXPECT_EQ(c.out1(summary_level_count, {iarg(idx[69])}), 2);
}

}  // namespace

namespace {

// The Taylor moments of a stratum in closed form from statistics 1, 6, 7, 8,
// 10 and 11 equal the sum of squared deviations of the linearized values
// z = w (y - ybar) / W about their stratum mean, formed row by row.
TEST_F(Engine, ClosedFormTaylorMomentsMatchTheLinearizedValues) {
  make(kRows);
  k->select(d.strata, flags({}));
  std::vector<int32_t> key(d.key_width);
  ASSERT_TRUE(k->step(d.strata, true, key));
  ASSERT_EQ(k->read(d.strata, buf.data()), 0);
  const double W = stat(6), ybar = stat(8) / stat(6);
  k->select(d.strata, flags({d.ih}));
  for (double h : {1.0, 2.0, 3.0}) {
    ASSERT_EQ(k->find(d.strata, {(int32_t)h, 0, 0, 0}), 0);
    ASSERT_EQ(k->read(d.strata, buf.data()), 0);
    const double N = stat(1);
    const double zbar = (stat(8) - ybar * stat(6)) / (W * N);
    const double zss = (stat(11) - 2 * ybar * stat(10) + ybar * ybar * stat(7)) / (W * W) - N * zbar * zbar;
    long double m = 0, ss = 0;
    int n = 0;
    for (const Row &r : kRows)
      if (r.h == h && r.w > 0 && !std::isnan(r.y)) m += r.w * (r.y - ybar) / W, ++n;
    m /= n;
    for (const Row &r : kRows)
      if (r.h == h && r.w > 0 && !std::isnan(r.y)) {
        long double z = r.w * (r.y - ybar) / W;
        ss += (z - m) * (z - m);
      }
    EXPECT_EQ(N, n);
    EXPECT_NEAR(zbar, (double)m, 1e-15);
    EXPECT_NEAR(zss, (double)ss, 1e-13 * (double)ss);
  }
}

}  // namespace

namespace {

// A crossing with an order set beside a finer one: its columns hold the
// finer cells' values and the rows only it holds (a missing cluster).
TEST_F(Engine, OrderColumnsOfACrossingBesideAFinerOne) {
  std::vector<Row> rows = kRows;
  rows.push_back({1, M, 2.0, 9, "F"});
  d.engine = make_object("vorn", "summary");
  k = std::make_unique<Client>(d.engine);
  qum::summary::set_row_source(d.engine, std::make_unique<TestRows>(columns(rows), 3));
  int32_t ih = k->declare(H, false), ic = k->declare(C, false);
  MethodArg wopt = iarg(W, ARGKEY_WEIGHT_VAR);
  ASSERT_EQ(object_set_options(d.engine, 1, &wopt), 0);
  int32_t ord = k->order_set(), q = k->out1(summary_add_order_var, {iarg(ord), iarg(Y)});
  void *tree = nullptr;
  ASSERT_EQ(k->call(summary_bind_statistic, {iarg(ord), iarg(55), iarg(q), parg(&tree)}), 0);
  int32_t fine = k->crossing(), coarse = k->crossing();
  k->add_class(fine, ih);
  k->add_class(fine, ic);
  k->add_class(coarse, ih);
  for (int32_t x : {fine, coarse}) ASSERT_EQ(k->call(summary_attach_order_set, {iarg(x), iarg(ord)}), 0);
  ASSERT_EQ(k->call(summary_end_declarations, {}), 0);
  ASSERT_EQ(k->call(summary_run, {}), 0);
  std::vector<uint8_t> f = {1, 0};
  k->select(coarse, f);
  ASSERT_EQ(k->find(coarse, {1, 0}), 0);
  ASSERT_EQ(k->read(coarse, nullptr), 0);
  // Stratum 1: y = 10 (weight 1), 12 (2), 8 (0.5) and 9 (2) from the row without a cluster.
  std::vector<double> values, cum;
  for (const Node &n : nodes_of(tree)) {
    values.push_back(n.value);
    cum.push_back(n.cw);
  }
  EXPECT_EQ(values, (std::vector<double>{8, 9, 10, 12}));
  EXPECT_EQ(cum, (std::vector<double>{0.5, 2.5, 3.5, 5.5}));
  // The finer crossing does not hold that row.
  std::vector<uint8_t> g = {1, 1};
  k->select(fine, g);
  ASSERT_EQ(k->find(fine, {1, 2}), 0);
  ASSERT_EQ(k->read(fine, nullptr), 0);
  EXPECT_EQ(nodes_of(tree).size(), 1u);
}

}  // namespace

namespace {

// Crossings whose cells alternate from row to row: a categorical variable of
// 150 levels and a numeric one of 100 (more than the engine keeps at hand
// for the last key) within the PSUs of a sorted design, rows rejected from
// some crossings in between (a missing stratum, a blank text, a missing
// level), weights that do not count.  The rows and weight sums of every cell
// equal those counted directly, whatever the block size.
TEST_F(Engine, CellsOfAlternatingLevelsEqualDirectCounts) {
  enum { Hv = 1, Cv = 2, Wv = 3, Yv = 4, Gv = 5, Kv = 6 };
  TestColumn h{Hv}, c{Cv}, w{Wv}, y{Yv}, g{Gv, false, 4, 4}, kk{Kv};
  uint32_t seed = 12345;
  auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 8; };
  for (int hv = 1; hv <= 3; ++hv)
    for (int cv = 1; cv <= 4; ++cv)
      for (int r = 0, rows = 40 + 13 * cv; r < rows; ++r) {
        const uint32_t u = next();
        h.num.push_back(u % 97 == 0 ? M : hv);
        c.num.push_back(cv);
        w.num.push_back(u % 31 == 0 ? 0.0 : u % 37 == 0 ? M : 0.25 * (1 + u % 16));
        y.num.push_back(u % 23 == 0 ? M : (double)(u % 1000));
        char text[8];
        std::snprintf(text, sizeof text, "g%03u", (u >> 4) % 150);
        g.chars.push_back(u % 19 == 0 ? "    " : text);
        kk.num.push_back(u % 29 == 0 ? M : (double)((u >> 9) % 100));
      }
  const size_t nrows = h.num.size();
  for (int block : {1, 7, 1000}) {
    SCOPED_TRACE(block);
    HostObject *e = make_object("vorn", "summary");
    Client cl(e);
    qum::summary::set_row_source(e, std::make_unique<TestRows>(std::vector<TestColumn>{h, c, w, y, g, kk}, block));
    const int32_t ih = cl.declare(Hv, false), ic = cl.declare(Cv, false), ig = cl.declare(Gv, false),
                  ik = cl.declare(Kv, false);
    MethodArg wopt = iarg(Wv, ARGKEY_WEIGHT_VAR);
    ASSERT_EQ(object_set_options(e, 1, &wopt), 0);
    // One set per crossing, so that each takes its rows itself: strata by
    // PSU; by g too (the former's keys and one more); g by k; k; k, c, g.
    struct X {
      std::vector<int32_t> keys;
      int var;
      int32_t id = -1;
    };
    std::vector<X> xs = {{{ih, ic}, Yv}, {{ih, ic, ig}, Wv}, {{ig, ik}, Yv}, {{ik}, Wv}, {{ik, ic, ig}, Yv}};
    for (X &x : xs) {
      const int32_t s = cl.sum_set(), pos = cl.add_sum_var(s, x.var);
      cl.request(s, 1, pos, 0);
      cl.request(s, 6, pos, 8);
      x.id = cl.crossing();
      for (int32_t v : x.keys) cl.add_class(x.id, v);
      ASSERT_EQ(cl.call(summary_attach_sum_set, {iarg(x.id), iarg(s)}), 0);
    }
    ASSERT_EQ(cl.call(summary_end_declarations, {}), 0);
    ASSERT_EQ(cl.call(summary_run, {}), 0);
    auto text_of = [&](int32_t v, size_t r) -> std::string {
      const double x = v == ih ? h.num[r] : v == ic ? c.num[r] : kk.num[r];
      if (v == ig) return g.chars[r];
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.10g", x);
      return buf;
    };
    for (const X &x : xs) {
      // Directly: a row enters when none of the crossing's variables is
      // missing; it counts when its weight is positive and its value there.
      std::map<std::vector<std::string>, std::pair<double, double>> want;
      for (size_t r = 0; r < nrows; ++r) {
        bool in = true;
        std::vector<std::string> key;
        for (int32_t v : x.keys) {
          in = in && !(v == ih && std::isnan(h.num[r])) && !(v == ik && std::isnan(kk.num[r])) &&
               !(v == ig && g.chars[r] == "    ");
          key.push_back(text_of(v, r));
        }
        if (!in) continue;
        auto &cell = want[key];
        const double value = x.var == Yv ? y.num[r] : w.num[r];
        if (w.num[r] > 0 && !std::isnan(value)) {
          cell.first += 1;
          cell.second += w.num[r];
        }
      }
      std::vector<uint8_t> f(4, 0);
      for (int32_t v : x.keys) f[(size_t)v] = 1;
      EXPECT_EQ(cl.select(x.id, f), (int32_t)want.size());
      std::vector<int32_t> key(4);
      std::vector<double> got(2);
      size_t cells = 0;
      for (bool more = cl.step(x.id, true, key); more; more = cl.step(x.id, false, key), ++cells) {
        std::vector<std::string> texts;
        for (int32_t v : x.keys) {
          std::string t = cl.level_text(v, key[(size_t)v], v == ig ? 4 : 12);
          t.erase(0, t.find_first_not_of(' '));
          t.erase(t.find_last_not_of(' ') + 1);
          texts.push_back(t);
        }
        ASSERT_EQ(cl.read(x.id, got.data()), 0);
        ASSERT_TRUE(want.count(texts));
        EXPECT_EQ(got[0], want[texts].first);
        EXPECT_EQ(got[1], want[texts].second);
      }
      EXPECT_EQ(cells, want.size());
    }
    object_release(e);
  }
}

}  // namespace
