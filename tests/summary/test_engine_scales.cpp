// The summary engine's sums of squares of small values and weights: where
// the rows' squares would lie below the smallest normal number the group is
// summed at powers of 2 of the values and the weights (statistics 65 and
// 66), and statistics 67 to 72 give the sums of squares at those scales with
// all their digits, against 50-digit sums over the rows; every other
// statistic is the number it is, 2^k times that of the data as they were.
#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_bin_float.hpp>
#include <cmath>
#include <vector>

#include "design_rows.h"

using namespace orv_test;
using Big = boost::multiprecision::cpp_bin_float_50;

namespace {

// 300 rows in 3 strata of 4 PSUs; weights on a grid of 1/8 (equal within
// PSU 2 of every stratum), y and x on grids of 1/64 and 1/32 about 5 and
// 3; a few missing values and rows of weight 0, which do not count.
std::vector<Row> base_rows() {
  std::vector<Row> out;
  uint32_t seed = 777;
  auto next = [&](uint32_t m) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % m;
  };
  for (int i = 0; i < 300; ++i) {
    Row r;
    r.h = 1 + i % 3;
    r.c = 1 + (i / 3) % 4;
    r.w = r.c == 2 ? 1.5 : 0.5 + next(24) / 8.0;
    if (i % 89 == 5) r.w = 0;
    r.y = i % 53 == 7 ? missing('.') : 1 + next(512) / 64.0;
    r.x = i % 61 == 3 ? missing('.') : 1 + next(128) / 32.0;
    out.push_back(r);
  }
  return out;
}

// The sums of a cell from their definitions over its rows where y counts
// (and x for the pair's).
struct Sums50 {
  Big sw, sw2, mean, css, crr, crw, cww, cxy;
};
template <class In>
Sums50 reference_of(const std::vector<Row> &data, In in);
Sums50 reference(const std::vector<Row> &data, double h) {
  return reference_of(data, [h](const Row &r) { return r.w > 0 && !std::isnan(r.y) && (h == 0 || r.h == h); });
}
// The same over the rows for which in(r) holds.
template <class In>
Sums50 reference_of(const std::vector<Row> &data, In in) {
  Big n = 0, sw = 0, sw2 = 0, swy = 0;
  for (const Row &r : data)
    if (in(r)) n += 1, sw += r.w, sw2 += Big(r.w) * r.w, swy += Big(r.w) * r.y;
  Sums50 s;
  s.sw = sw;
  s.sw2 = sw2;
  s.mean = swy / sw;
  const Big wbar = sw / n;
  // The pair's means over the rows where both count.
  Big pw = 0, pwy = 0, pwx = 0;
  for (const Row &r : data)
    if (in(r) && !std::isnan(r.x)) pw += r.w, pwy += Big(r.w) * r.y, pwx += Big(r.w) * r.x;
  const Big py = pwy / pw, px = pwx / pw;
  for (const Row &r : data) {
    if (!in(r)) continue;
    const Big d = Big(r.y) - s.mean, rr = Big(r.w) * d, e = Big(r.w) - wbar;
    s.css += Big(r.w) * d * d;
    s.crr += rr * rr;
    s.crw += rr * e;
    s.cww += e * e;
    if (!std::isnan(r.x)) s.cxy += Big(r.w) * r.w * (Big(r.y) - py) * (Big(r.x) - px);
  }
  return s;
}

// a within `rel` of b, b a 50-digit number of any magnitude.
void near(double a, const Big &b, double rel, const char *what) {
  const Big diff = abs(Big(a) - b), tol = rel * abs(b);
  EXPECT_TRUE(diff <= tol) << what << ": " << a << " against " << b;
}

class EngineScales : public HostTest {};

TEST_F(EngineScales, SmallValuesAndWeightsKeepTheirSumsOfSquares) {
  // Per case y and x times 2^ky, the weights times 2^kw; per stratum and the
  // whole sample: the scales, the sums of squares at them against the
  // rows' (after their powers of 2 are taken out), and the mean, the weight
  // sum and the extremes exactly 2^k times those of the data as they were.
  struct Case {
    int ky, kw;
  } cases[] = {{0, 0}, {-900, 0}, {0, -990}, {-500, -500}, {-1060, 0}, {-100, -100}, {200, -700}};
  const std::vector<Row> plain = base_rows();
  std::vector<double> base(19 * 4, 0);
  for (const Case &c : cases) {
    SCOPED_TRACE("y times 2^" + std::to_string(c.ky) + ", w times 2^" + std::to_string(c.kw));
    std::vector<Row> data = plain;
    for (Row &r : data) {
      r.y = std::ldexp(r.y, c.ky);
      r.x = std::ldexp(r.x, c.ky);
      r.w = std::ldexp(r.w, c.kw);
    }
    for (int block : {7, 1000}) {
      HostObject *e = engine_over(data, block);
      Client k(e);
      const int32_t ih = k.declare(H, false), ic = k.declare(C, false);
      const int32_t iw = k.declare(W, false, {barg(true, ARGKEY_K3998), barg(true, ARGKEY_K3999)});
      MethodArg wopt = iarg(W, ARGKEY_WEIGHT_VAR);
      ASSERT_EQ(object_set_options(e, 1, &wopt), 0);
      const int32_t set = k.sum_set();
      const int32_t py = k.add_sum_var(set, Y);
      const int codes[] = {13, 6, 3, 4, 65, 66, 67, 68, 69, 70, 71, 14, 58, 59, 30, 7};
      for (int i = 0; i < 16; ++i) k.request(set, codes[i], py, 8 * i);
      // x a sum variable of its values too, as every variable of a product
      // is where the procedure sums one: its scale is the product's.
      const int32_t px = k.add_sum_var(set, X);
      k.request(set, 65, px, 8 * 17);
      k.request(set, 13, px, 8 * 18);
      const int32_t pp = k.add_sum_var(set, X, Y);
      k.request(set, 72, pp, 8 * 16);
      const int32_t psu = k.crossing(), strata = k.crossing();
      for (int32_t v : {ih, ic, iw}) k.add_class(psu, v);
      for (int32_t v : {ih, iw}) k.add_class(strata, v);
      for (int32_t x : {psu, strata}) ASSERT_EQ(k.call(summary_attach_sum_set, {iarg(x), iarg(set)}), 0);
      ASSERT_EQ(k.call(summary_end_declarations, {}), 0);
      ASSERT_EQ(k.call(summary_run, {}), 0);
      std::vector<double> buf(19, -1);
      for (double h : {0.0, 1.0, 2.0, 3.0}) {
        SCOPED_TRACE("stratum " + std::to_string(h) + ", blocks of " + std::to_string(block));
        std::vector<int32_t> key(3, 0);
        if (h == 0) {
          k.select(strata, {0, 0, 0});
          ASSERT_TRUE(k.step(strata, true, key));
        } else {
          k.select(strata, {1, 0, 0});
          ASSERT_EQ(k.find(strata, {(int32_t)h, 0, 0}), 0);
        }
        ASSERT_EQ(k.read(strata, buf.data()), 0);
        const Sums50 s = reference(data, h);
        const int a = (int)buf[4], b = (int)buf[5], ax = (int)buf[17];
        // The scales bring the largest values and weights near 1 where
        // their squares would otherwise lie near or below 2^-1022.
        EXPECT_EQ(b % 2, 0);
        if (c.kw < -250) EXPECT_GT(b, -c.kw - 20);
        if (c.kw >= -100) EXPECT_EQ(b, 0);
        if (c.ky < -250 && c.kw == 0) EXPECT_GT(a, std::min(-c.ky - 20, 990));
        if (c.ky >= -100 && c.ky + c.kw >= -200) EXPECT_EQ(a, 0);
        auto at = [](const Big &x, int k) { return ldexp(x, k); };
        near(buf[6], at(s.css, 2 * a + b), 1e-13, "CSS");
        near(buf[7], at(s.crr, 2 * a + 2 * b), 1e-13, "sum r^2");
        near(buf[8], at(s.crw, a + 2 * b), 1e-13 * (double)sqrt(s.crr * s.cww / s.crw / s.crw), "sum r (w - wbar)");
        near(buf[9], at(s.cww, 2 * b), 1e-13, "sum (w - wbar)^2");
        near(buf[10], at(s.sw2, 2 * b), 1e-14, "sum w^2");
        near(buf[16], at(s.cxy, a + ax + 2 * b), 1e-12, "sum r_x r_y");
        const size_t at_h = (size_t)h * 19;
        if (c.ky == 0 && c.kw == 0) {
          // As they are: the same numbers as the unscaled statistics.
          EXPECT_EQ(a, 0);
          EXPECT_EQ(b, 0);
          EXPECT_EQ(buf[6], buf[11]);
          EXPECT_EQ(buf[7], buf[12]);
          EXPECT_EQ(buf[8], buf[13]);
          EXPECT_EQ(buf[9], buf[14]);
          EXPECT_EQ(buf[10], buf[15]);
          std::copy(buf.begin(), buf.end(), base.begin() + (std::ptrdiff_t)at_h);
          continue;
        }
        // The statistics as they are: the mean, the weight sum and the
        // extremes of the scaled data are those of the data times 2^k.
        EXPECT_EQ(buf[0], std::ldexp(base[at_h + 0], c.ky));
        EXPECT_EQ(buf[1], std::ldexp(base[at_h + 1], c.kw));
        EXPECT_EQ(buf[2], std::ldexp(base[at_h + 2], c.ky));
        EXPECT_EQ(buf[3], std::ldexp(base[at_h + 3], c.ky));
        // The sums of squares where they are numbers: their scaled forms.
        if (2 * c.ky + 2 * c.kw > -900) EXPECT_EQ(buf[12], std::ldexp(buf[7], -2 * a - 2 * b));
      }
      object_release(e);
    }
  }
}

TEST_F(EngineScales, ARowThatEntersNoCrossingSetsNoScale) {
  // One row more, whose STRATA value is missing: left out of the crossings
  // (its value or weight far from the others' counted only by the set's
  // totals) it sets no scale, and the rows kept keep every digit of their
  // sums of squares; kept as a level of its own (the missing value a level)
  // it sets the scales, its 1e300 value taking the others' down to about
  // 2^-490, where their sums still keep their digits.
  struct Case {
    const char *what;
    double w, y;
    bool kept;
  } cases[] = {{"y 1e300 left out", 1.0, 1e300, false},
               {"w 1e300 left out", 1e300, 2.0, false},
               {"y 1e300 kept as a level", 1.0, 1e300, true},
               {"w 1e300 kept as a level", 1e300, 2.0, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Row> data = base_rows();
    // (Near the start, so that it is in the first block of rows.)
    data.insert(data.begin() + 2, Row{missing('.'), 1, c.w, c.y, 1});
    for (int block : {7, 1000}) {
      SCOPED_TRACE("blocks of " + std::to_string(block));
      HostObject *e = engine_over(data, block);
      Client k(e);
      const int32_t ih = k.declare(H, c.kept);
      const int32_t iw = k.declare(W, false, {barg(true, ARGKEY_K3998), barg(true, ARGKEY_K3999)});
      MethodArg wopt = iarg(W, ARGKEY_WEIGHT_VAR);
      ASSERT_EQ(object_set_options(e, 1, &wopt), 0);
      const int32_t set = k.sum_set(), py = k.add_sum_var(set, Y);
      const int codes[] = {6, 65, 66, 67, 68, 69, 70, 71};
      for (int i = 0; i < 8; ++i) k.request(set, codes[i], py, 8 * i);
      const int32_t strata = k.crossing();
      for (int32_t v : {ih, iw}) k.add_class(strata, v);
      ASSERT_EQ(k.call(summary_attach_sum_set, {iarg(strata), iarg(set)}), 0);
      ASSERT_EQ(k.call(summary_end_declarations, {}), 0);
      ASSERT_EQ(k.call(summary_run, {}), 0);
      std::vector<double> buf(8, -1);
      std::vector<int32_t> key(2, 0);
      k.select(strata, {0, 0});
      ASSERT_TRUE(k.step(strata, true, key));
      ASSERT_EQ(k.read(strata, buf.data()), 0);
      const int a = (int)buf[1], b = (int)buf[2];
      // The scales: none for the ordinary rows kept; the far value's or
      // weight's where its row is kept.
      if (c.kept) {
        EXPECT_LT(c.y > 1e100 ? a : b, -400);
      } else {
        EXPECT_EQ(a, 0);
        EXPECT_EQ(b, 0);
      }
      // (Weights 1e300 beside 0.5 to 3.5 in one group: the small ones'
      // squares at its scale lie below the range, as the engine's rule
      // says; only the scale is checked.)
      if (c.kept && c.w > 1e100) {
        object_release(e);
        continue;
      }
      auto check = [&](const Sums50 &s) {
        EXPECT_EQ(Big(buf[0]), s.sw);
        auto at = [](const Big &x, int k) { return ldexp(x, k); };
        near(buf[3], at(s.css, 2 * a + b), 1e-13, "CSS");
        near(buf[4], at(s.crr, 2 * a + 2 * b), 1e-13, "sum r^2");
        if (s.crw == 0)
          EXPECT_EQ(buf[5], 0);
        else
          near(buf[5], at(s.crw, a + 2 * b), 1e-13 * (double)sqrt(s.crr * s.cww / s.crw / s.crw), "sum r (w - wbar)");
        near(buf[6], at(s.cww, 2 * b), 1e-13, "sum (w - wbar)^2");
        near(buf[7], at(s.sw2, 2 * b), 1e-14, "sum w^2");
      };
      // The whole crossing, then each cell: a stratum (known by its weight
      // sum), or the missing level, the one row.
      auto counts = [&](const Row &r) { return r.w > 0 && !std::isnan(r.y); };
      check(reference_of(data, [&](const Row &r) { return counts(r) && (c.kept || !std::isnan(r.h)); }));
      k.select(strata, {1, 0});
      int cells = 0;
      for (bool first = true; k.step(strata, first, key); first = false, ++cells) {
        ASSERT_EQ(k.read(strata, buf.data()), 0);
        double h = -1;
        for (double g : {1.0, 2.0, 3.0})
          if (Big(buf[0]) == reference(data, g).sw) h = g;
        SCOPED_TRACE("stratum " + std::to_string(h));
        check(h > 0 ? reference(data, h) : reference_of(data, [&](const Row &r) { return std::isnan(r.h); }));
      }
      EXPECT_EQ(cells, c.kept ? 4 : 3);
      object_release(e);
    }
  }
}

}  // namespace
