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
  qum::summary::set_row_source(e, std::make_unique<TestRows>(std::vector<TestColumn>{h, w, y}, 4096));
  int32_t ih = k.declare(1, false);
  MethodArg wopt = iarg(2, ARGKEY_WEIGHT_VAR);
  ASSERT_EQ(object_set_options(e, 1, &wopt), 0);
  int32_t s = k.sum_set();
  int32_t p = k.add_sum_var(s, 3);
  const std::vector<int> codes = {6, 7, 8, 10, 11, 13, 14, 15, 16};
  for (size_t i = 0; i < codes.size(); ++i) k.request(s, codes[i], p, 8 * (int)i);
  int32_t x = k.crossing();
  k.add_class(x, ih);
  ASSERT_EQ(k.call(summary_attach_sum_set, {iarg(x), iarg(s)}), 0);
  ASSERT_EQ(k.call(summary_end_declarations, {}), 0);
  ASSERT_EQ(k.call(summary_run, {}), 0);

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
  std::vector<double> buf(codes.size());
  std::vector<int32_t> key(1);
  k.select(x, {1});
  int stratum = 1;
  for (bool more = k.step(x, true, key); more; more = k.step(x, false, key), ++stratum) {
    ASSERT_EQ(k.read(x, buf.data()), 0);
    check(stratum, buf);
  }
  k.select(x, {0});
  ASSERT_TRUE(k.step(x, true, key));
  ASSERT_EQ(k.read(x, buf.data()), 0);
  check(0, buf);
  object_release(e);
}

}  // namespace
