// Sums and central moments keep their digits on data with a large mean and a
// small spread, in the cells and in selections aggregated from them.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "client.h"
#include "support/test_host.h"

using namespace orv_test;

namespace {

class Accuracy : public HostTest {};

// Declares the sums of variable 3 weighted by variable 2 in the cells of
// variable 1, asks `codes` of them (8 bytes apart) and runs over the rows
// given in blocks of `block`; returns the crossing.
int32_t run_cells(HostObject *e, Client &k, std::vector<TestColumn> columns, int block, const std::vector<int> &codes) {
  qum::summary::set_row_source(e, std::make_unique<TestRows>(std::move(columns), block));
  int32_t ih = k.declare(1, false);
  MethodArg wopt = iarg(2, ARGKEY_WEIGHT_VAR);
  EXPECT_EQ(object_set_options(e, 1, &wopt), 0);
  int32_t s = k.sum_set();
  int32_t p = k.add_sum_var(s, 3);
  for (size_t i = 0; i < codes.size(); ++i) k.request(s, codes[i], p, 8 * (int)i);
  int32_t x = k.crossing();
  k.add_class(x, ih);
  EXPECT_EQ(k.call(summary_attach_sum_set, {iarg(x), iarg(s)}), 0);
  EXPECT_EQ(k.call(summary_end_declarations, {}), 0);
  EXPECT_EQ(k.call(summary_run, {}), 0);
  return x;
}

// Reads the cells of crossing x one by one: fn(stratum, values), the strata
// numbered from 1; returns the number of cells.
template <class F>
int each_cell(Client &k, int32_t x, size_t nvalues, F fn) {
  std::vector<double> buf(nvalues);
  std::vector<int32_t> key(1);
  k.select(x, {1});
  int stratum = 1;
  for (bool more = k.step(x, true, key); more; more = k.step(x, false, key), ++stratum) {
    EXPECT_EQ(k.read(x, buf.data()), 0);
    fn(stratum, buf);
  }
  return stratum - 1;
}

TEST_F(Accuracy, LargeMeanSmallSpreadAgreesWithTwoPass) {
  const int n = 200000;
  TestColumn h{1}, w{2}, y{3};
  std::mt19937_64 gen(12345);
  std::uniform_real_distribution<double> u(0, 1), wt(0.5, 2.5);
  for (int i = 0; i < n; ++i) {
    h.num.push_back(1 + (i * 7) % 3);
    w.num.push_back(wt(gen));
    y.num.push_back(1e9 + u(gen));
  }
  HostObject *e = make_object("vorn", "summary");
  Client k(e);
  const std::vector<int> codes = {6, 7, 8, 10, 11, 13, 14, 15, 16};
  const int32_t x = run_cells(e, k, {h, w, y}, 4096, codes);

  auto check = [&](int stratum, const std::vector<double> &got) {
    long double sw = 0, sw2 = 0, sum = 0, s10 = 0, s11 = 0, uss = 0, cnt = 0;
    for (int i = 0; i < n; ++i) {
      if (stratum && h.num[i] != stratum) continue;
      long double a = w.num[i], b = y.num[i];
      cnt += 1;
      sw += a;
      sw2 += a * a;
      sum += a * b;
      s10 += a * a * b;
      s11 += a * a * b * b;
      uss += a * b * b;
    }
    long double mean = sum / sw, css = 0;
    for (int i = 0; i < n; ++i)
      if (!stratum || h.num[i] == stratum) css += w.num[i] * (y.num[i] - mean) * (y.num[i] - mean);
    const long double want[] = {sw, sw2, sum, s10, s11, mean, css, uss, css / (cnt - 1)};
    for (size_t i = 0; i < codes.size(); ++i)
      EXPECT_NEAR(got[i], (double)want[i], 1e-12 * std::fabs((double)want[i])) << "code " << codes[i] << " stratum " << stratum;
  };
  each_cell(k, x, codes.size(), check);
  std::vector<double> buf(codes.size());
  std::vector<int32_t> key(1);
  k.select(x, {0});
  ASSERT_TRUE(k.step(x, true, key));
  ASSERT_EQ(k.read(x, buf.data()), 0);
  check(0, buf);
  object_release(e);
}

// Cells that alternate row by row, with rows that do not count among them (a
// missing value, a zero or missing weight): each cell's count, weight sum,
// sum, mean and corrected sum of squares agree with a two-pass computation
// over its counted rows, whatever the block size (a block of 1000 rows holds
// more than 64 rows of each cell; one of 1 row splits every cell's rows).
TEST_F(Accuracy, AlternatingCellsWithRowsThatDoNotCount) {
  const int n = 3000;
  const double M = std::nan("");
  TestColumn h{1}, w{2}, y{3};
  std::mt19937_64 gen(777);
  std::uniform_real_distribution<double> u(0, 1), wt(0.5, 2.5);
  for (int i = 0; i < n; ++i) {
    h.num.push_back(1 + (i % 4 == 3 ? 0 : i % 3));  // runs of one row and of two
    w.num.push_back(i % 13 == 0 ? 0.0 : i % 17 == 0 ? M : wt(gen));
    y.num.push_back(i % 11 == 0 ? M : 5e6 + 100 * u(gen));
  }
  const std::vector<int> codes = {1, 6, 8, 13, 14};
  for (int block : {1, 1000}) {
    SCOPED_TRACE(block);
    HostObject *e = make_object("vorn", "summary");
    Client k(e);
    const int32_t x = run_cells(e, k, {h, w, y}, block, codes);
    const int cells = each_cell(k, x, codes.size(), [&](int stratum, const std::vector<double> &buf) {
      auto counts = [&](int i) { return h.num[i] == stratum && w.num[i] > 0 && !std::isnan(y.num[i]); };
      long double cnt = 0, sw = 0, sum = 0, css = 0;
      for (int i = 0; i < n; ++i)
        if (counts(i)) {
          cnt += 1;
          sw += w.num[i];
          sum += w.num[i] * (long double)y.num[i];
        }
      const long double mean = sum / sw;
      for (int i = 0; i < n; ++i)
        if (counts(i)) css += w.num[i] * (y.num[i] - mean) * (y.num[i] - mean);
      const long double want[] = {cnt, sw, sum, mean, css};
      for (size_t i = 0; i < codes.size(); ++i)
        EXPECT_NEAR(buf[i], (double)want[i], 1e-12 * std::fabs((double)want[i])) << "code " << codes[i] << " stratum " << stratum;
    });
    EXPECT_EQ(cells, 3);
    object_release(e);
  }
}

}  // namespace
