// The shifted statistics of the summary engine (26 to 31) on values near 1e9
// and 2e9 with varied weights, delivered in small blocks and taken from
// finer crossings: the shift, sum w (y - K), the co-moments of u = w (y - K)
// and w, and sum w^2 (x - Kx)(y - Ky), each against the same sums formed in
// 50-digit arithmetic from the rows; and the moments about a cell's own
// means (56 to 60) for cells far from the shift and from one another.
#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_bin_float.hpp>
#include <cmath>
#include <vector>

#include "design_rows.h"
#include "qum/parallel.h"

using namespace orv_test;
using Big = boost::multiprecision::cpp_bin_float_50;

namespace {

// 600 rows in 3 strata of 4 PSUs; the weights on a grid of 1/8 (equal
// within PSU 2 of every stratum), the values 1e9 + k/64 and 2e9 + k/32 (exact
// doubles, their spread far below their size); a few missing values and
// rows with a weight of 0 that do not count.
std::vector<Row> rows() {
  std::vector<Row> out;
  uint32_t seed = 12345;
  auto next = [&](uint32_t m) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % m;
  };
  for (int i = 0; i < 600; ++i) {
    Row r;
    r.h = 1 + i % 3;
    r.c = 1 + (i / 3) % 4;
    r.w = r.c == 2 ? 1.5 : 0.5 + next(24) / 8.0;
    if (i % 97 == 5) r.w = 0;
    r.y = i % 53 == 7 ? missing('.') : 1e9 + next(4096) / 64.0;
    r.x = i % 61 == 3 ? missing('.') : 2e9 + next(4096) / 32.0;
    out.push_back(r);
  }
  return out;
}

struct Want {
  double K = NAN, sumdev = 0, cuu = 0, cuw = 0, cww = 0, pair = 0;
};

// The statistics of the rows of stratum h (0: every row) from their definitions.
Want reference(const std::vector<Row> &data, double h) {
  Want w;
  double Kx = NAN;
  for (const Row &r : data) {
    if (!(r.w > 0)) continue;
    if (std::isnan(w.K) && !std::isnan(r.y)) w.K = r.y;
    if (std::isnan(Kx) && !std::isnan(r.x)) Kx = r.x;
  }
  Big n = 0, su = 0, sw = 0, pair = 0;
  for (const Row &r : data)
    if (r.w > 0 && !std::isnan(r.y) && (h == 0 || r.h == h)) {
      n += 1;
      su += Big(r.w) * (Big(r.y) - w.K);
      sw += r.w;
    }
  const Big mu = su / n, mw = sw / n;
  Big cuu = 0, cuw = 0, cww = 0;
  for (const Row &r : data) {
    if (!(r.w > 0) || (h != 0 && r.h != h)) continue;
    if (!std::isnan(r.y)) {
      const Big u = Big(r.w) * (Big(r.y) - w.K) - mu, e = Big(r.w) - mw;
      cuu += u * u;
      cuw += u * e;
      cww += e * e;
    }
    if (!std::isnan(r.y) && !std::isnan(r.x)) pair += Big(r.w) * r.w * (Big(r.x) - Kx) * (Big(r.y) - w.K);
  }
  w.sumdev = (double)su;
  w.cuu = (double)cuu;
  w.cuw = (double)cuw;
  w.cww = (double)cww;
  w.pair = (double)pair;
  return w;
}

class ShiftedStatistics : public HostTest {};

TEST_F(ShiftedStatistics, KeepTheirDigitsForLargeValues) {
  const std::vector<Row> data = rows();
  for (int block : {7, 64, 1000}) {
    SCOPED_TRACE("block of " + std::to_string(block));
    HostObject *e = engine_over(data, block);
    Client k(e);
    const int32_t ih = k.declare(H, false), ic = k.declare(C, false);
    const int32_t iw = k.declare(W, false, {barg(true, ARGKEY_K3998), barg(true, ARGKEY_K3999)});
    MethodArg wopt = iarg(W, ARGKEY_WEIGHT_VAR);
    ASSERT_EQ(object_set_options(e, 1, &wopt), 0);
    const int32_t set = k.sum_set();
    const int32_t py = k.add_sum_var(set, Y);
    const int codes[] = {26, 27, 28, 29, 30};
    for (int i = 0; i < 5; ++i) k.request(set, codes[i], py, 8 * i);
    const int32_t pp = k.add_sum_var(set, X, Y);
    k.request(set, 31, pp, 40);
    // PSU cells are summed row by row; strata and the whole sample come from them.
    const int32_t psu = k.crossing(), strata = k.crossing();
    for (int32_t v : {ih, ic, iw}) k.add_class(psu, v);
    for (int32_t v : {ih, iw}) k.add_class(strata, v);
    for (int32_t x : {psu, strata}) ASSERT_EQ(k.call(summary_attach_sum_set, {iarg(x), iarg(set)}), 0);
    ASSERT_EQ(k.call(summary_end_declarations, {}), 0);
    ASSERT_EQ(k.call(summary_run, {}), 0);
    std::vector<double> buf(6, -1);
    for (double h : {0.0, 1.0, 2.0, 3.0}) {
      SCOPED_TRACE("stratum " + std::to_string(h));
      std::vector<int32_t> key(3, 0);
      if (h == 0) {
        k.select(strata, {0, 0, 0});
        ASSERT_TRUE(k.step(strata, true, key));
      } else {
        k.select(strata, {1, 0, 0});
        ASSERT_EQ(k.find(strata, {(int32_t)h, 0, 0}), 0);
      }
      ASSERT_EQ(k.read(strata, buf.data()), 0);
      const Want w = reference(data, h);
      EXPECT_EQ(buf[0], w.K);
      EXPECT_NEAR(buf[1], w.sumdev, 1e-12 * std::fabs(w.sumdev));
      EXPECT_NEAR(buf[2], w.cuu, 1e-12 * w.cuu);
      EXPECT_NEAR(buf[3], w.cuw, 1e-12 * std::sqrt(w.cuu * w.cww));
      EXPECT_NEAR(buf[4], w.cww, 1e-12 * w.cww);
      EXPECT_NEAR(buf[5], w.pair, 1e-12 * std::fabs(w.pair));
    }
    object_release(e);
  }
}

}  // namespace

namespace {

// Statistics 56 to 60 on values whose PSUs lie 1e9 apart (y) and 5e8 apart
// the other way (x), so that a stratum's cells are far from one another and
// from the shift: the mean about the shift to twice the precision, the
// co-moments of r = w (y - ybar) and w, and the pair's co-moment about its
// means, each against 50-digit sums over the rows.
TEST_F(ShiftedStatistics, MomentsAboutTheCellsOwnMeans) {
  std::vector<Row> data = rows();
  for (Row &r : data) {
    if (!std::isnan(r.y)) r.y = 1e9 * r.c + (r.y - 1e9);
    if (!std::isnan(r.x)) r.x = -5e8 * r.c + (r.x - 2e9);
  }
  for (int block : {7, 1000}) {
    SCOPED_TRACE("block of " + std::to_string(block));
    HostObject *e = engine_over(data, block);
    Client k(e);
    const int32_t ih = k.declare(H, false), ic = k.declare(C, false);
    const int32_t iw = k.declare(W, false, {barg(true, ARGKEY_K3998), barg(true, ARGKEY_K3999)});
    const int32_t iy = k.declare(Y, false, {barg(true, ARGKEY_K3998)}), ix = k.declare(X, false, {barg(true, ARGKEY_K3998)});
    MethodArg wopt = iarg(W, ARGKEY_WEIGHT_VAR);
    ASSERT_EQ(object_set_options(e, 1, &wopt), 0);
    const int32_t set = k.sum_set();
    const int32_t py = k.add_sum_var(set, Y);
    const int codes[] = {26, 56, 57, 58, 59, 30};
    for (int i = 0; i < 6; ++i) k.request(set, codes[i], py, 8 * i);
    const int32_t pp = k.add_sum_var(set, X, Y);
    k.request(set, 60, pp, 48);
    // The rows where both values count: x and y filter the crossings.
    const int32_t psu = k.crossing(), strata = k.crossing();
    for (int32_t v : {ih, ic, iw, iy, ix}) k.add_class(psu, v);
    for (int32_t v : {ih, iw, iy, ix}) k.add_class(strata, v);
    for (int32_t x : {psu, strata}) ASSERT_EQ(k.call(summary_attach_sum_set, {iarg(x), iarg(set)}), 0);
    ASSERT_EQ(k.call(summary_end_declarations, {}), 0);
    ASSERT_EQ(k.call(summary_run, {}), 0);
    std::vector<double> buf(7, -1);
    double K = NAN;
    for (const Row &r : data)
      if (r.w > 0 && !std::isnan(r.y) && !std::isnan(r.x)) {
        K = r.y;
        break;
      }
    // Every stratum cell (its PSUs 1e9 apart), the whole sample, and the PSU
    // cells (values within 64 of one another, up to 3e9 from K).
    struct Cell {
      double h, c;
    };
    std::vector<Cell> cells = {{0, 0}, {1, 0}, {2, 0}, {3, 0}};
    for (double h : {1.0, 2.0, 3.0})
      for (double c : {1.0, 2.0, 3.0, 4.0}) cells.push_back({h, c});
    for (const Cell &cell : cells) {
      SCOPED_TRACE("stratum " + std::to_string(cell.h) + ", PSU " + std::to_string(cell.c));
      std::vector<int32_t> key(5, 0);
      if (cell.h == 0) {
        k.select(strata, {0, 0, 0, 0, 0});
        ASSERT_TRUE(k.step(strata, true, key));
        ASSERT_EQ(k.read(strata, buf.data()), 0);
      } else if (cell.c == 0) {
        k.select(strata, {1, 0, 0, 0, 0});
        ASSERT_EQ(k.find(strata, {(int32_t)cell.h, 0, 0, 0, 0}), 0);
        ASSERT_EQ(k.read(strata, buf.data()), 0);
      } else {
        k.select(psu, {1, 1, 0, 0, 0});
        ASSERT_EQ(k.find(psu, {(int32_t)cell.h, (int32_t)cell.c, 0, 0, 0}), 0);
        ASSERT_EQ(k.read(psu, buf.data()), 0);
      }
      // The reference over the cell's rows where both values count.
      auto in = [&](const Row &r) {
        return r.w > 0 && !std::isnan(r.y) && !std::isnan(r.x) && (cell.h == 0 || r.h == cell.h) &&
               (cell.c == 0 || r.c == cell.c);
      };
      Big n = 0, sw = 0, swy = 0, swx = 0;
      double lo = INFINITY, hi = -INFINITY;
      for (const Row &r : data)
        if (in(r)) {
          n += 1, sw += r.w, swy += Big(r.w) * r.y, swx += Big(r.w) * r.x;
          lo = std::min(lo, r.y);
          hi = std::max(hi, r.y);
        }
      const Big ybar = swy / sw, xbar = swx / sw, wbar = sw / n;
      Big crr = 0, crw = 0, cww = 0, cxy = 0;
      for (const Row &r : data)
        if (in(r)) {
          const Big ry = Big(r.w) * (Big(r.y) - ybar), rx = Big(r.w) * (Big(r.x) - xbar), e = Big(r.w) - wbar;
          crr += ry * ry;
          crw += ry * e;
          cww += e * e;
          cxy += ry * rx;
        }
      EXPECT_EQ(buf[0], K);
      // The mean about the shift: rounded, and with its rest exact to the
      // last digits of the values' spread in the cell, however far from K.
      const Big d = ybar - K;
      EXPECT_EQ(buf[1], (double)d);
      EXPECT_LT((double)abs(Big(buf[1]) + Big(buf[2]) - d), 1e-15 * (hi - lo));
      EXPECT_NEAR(buf[3], (double)crr, 1e-13 * (double)crr);
      EXPECT_NEAR(buf[4], (double)crw, 1e-13 * (double)sqrt(crr * cww));
      EXPECT_NEAR(buf[5], (double)cww, 1e-13 * (double)cww);
      EXPECT_NEAR(buf[6], (double)cxy, 1e-13 * std::fabs((double)cxy));
    }
    object_release(e);
  }
}

}  // namespace

namespace {

// A residual variable (ARGKEY_RESIDUAL): e = y - R0 x of values y = x (1 +
// 1e-9 k), R0 the ratio of the first row where both count with a positive
// weight, formed with one rounding (fma): statistic 75 is R0, and e's mean
// about its shift, its co-moment and its product with x (the residual
// product) are those of those e to the last digits, whatever the blocks and
// the threads, the first row's too (delivered alone in a block of 1 or
// among 1000); rows where x or y is missing have no e.  With them, the
// weights' sums to twice the precision (statistics 73 and 74): a stratum's
// cell, aggregated from its PSUs', holds their sum to 1e-30 of it.  (Statistic
// 58 asked without 28 to 30 took its rows' squares as 0.)
TEST_F(ShiftedStatistics, AResidualKeepsTheDigitsOfNearlyProportionalValues) {
  std::vector<Row> data = rows();
  uint32_t seed = 31337;
  auto next = [&](uint32_t m) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 9) % m;
  };
  for (Row &r : data) {
    r.w = r.w > 0 ? 0.1 + next(50) / 10.0 : 0;
    if (!std::isnan(r.x)) r.x = 1 + next(4096) / 1000.0;
    if (!std::isnan(r.y) && !std::isnan(r.x)) r.y = r.x * (1 + ((int)next(7) - 3) * 1e-9);
  }
  double R0 = NAN;
  for (const Row &r : data)
    if (std::isnan(R0) && r.w > 0 && !std::isnan(r.y) && !std::isnan(r.x) && r.x != 0) R0 = r.y / r.x;
  for (int block : {1, 1000}) {
    for (const std::pair<int, int> &shape : {std::pair<int, int>{64, 512}, std::pair<int, int>{0, 0}}) {
      SCOPED_TRACE("block of " + std::to_string(block) + ", chunks of " + std::to_string(shape.first));
      if (shape.first) qum::set_chunk_shape({shape.first, shape.second});
      HostObject *e = engine_over(data, block);
      Client k(e);
      const int32_t ih = k.declare(H, false), ic = k.declare(C, false);
      const int32_t iw = k.declare(W, false, {barg(true, ARGKEY_K3998), barg(true, ARGKEY_K3999)});
      MethodArg wopt = iarg(W, ARGKEY_WEIGHT_VAR);
      ASSERT_EQ(object_set_options(e, 1, &wopt), 0);
      const int32_t set = k.sum_set();
      std::vector<MethodArg> a = {iarg(set), iarg(Y), iarg(-1), iarg(X, ARGKEY_SECOND_VAR), iarg(1, ARGKEY_RESIDUAL)};
      ASSERT_EQ(k.call(summary_add_sum_var, a), 0);
      const int32_t pe = a[2].value.i;
      const int codes[] = {75, 26, 56, 57, 58, 1, 6, 73};
      for (int i = 0; i < 8; ++i) k.request(set, codes[i], pe, 8 * i);
      std::vector<MethodArg> b = {iarg(set), iarg(Y), iarg(-1), iarg(X, ARGKEY_SECOND_VAR), iarg(2, ARGKEY_RESIDUAL)};
      ASSERT_EQ(k.call(summary_add_sum_var, b), 0);
      k.request(set, 60, b[2].value.i, 64);
      const int32_t psu = k.crossing(), strata = k.crossing();
      for (int32_t v : {ih, ic, iw}) k.add_class(psu, v);
      for (int32_t v : {ih, iw}) k.add_class(strata, v);
      for (int32_t x : {psu, strata}) ASSERT_EQ(k.call(summary_attach_sum_set, {iarg(x), iarg(set)}), 0);
      ASSERT_EQ(k.call(summary_end_declarations, {}), 0);
      ASSERT_EQ(k.call(summary_run, {}), 0);
      if (shape.first) qum::set_chunk_shape({});
      std::vector<double> buf(9, -1);
      for (int32_t h = 1; h <= 3; ++h) {
        SCOPED_TRACE("stratum " + std::to_string(h));
        k.select(strata, {1, 0, 0});
        ASSERT_EQ(k.find(strata, {h, 0, 0}), 0);
        ASSERT_EQ(k.read(strata, buf.data()), 0);
        EXPECT_EQ(buf[0], R0);
        // The reference: the e of the stratum's rows where both count.
        Big n = 0, sw = 0, swe = 0, swx = 0;
        double K = NAN;
        for (const Row &r : data) {
          if (!(r.w > 0) || std::isnan(r.y) || std::isnan(r.x)) continue;
          const double ev = std::fma(-R0, r.x, r.y);
          if (std::isnan(K)) K = ev;
          if (r.h != h) continue;
          n += 1, sw += r.w, swe += Big(r.w) * ev, swx += Big(r.w) * r.x;
        }
        const Big me = swe / sw, mx = swx / sw;
        Big cee = 0, cex = 0;
        for (const Row &r : data)
          if (r.w > 0 && !std::isnan(r.y) && !std::isnan(r.x) && r.h == h) {
            const Big re = Big(r.w) * (Big(std::fma(-R0, r.x, r.y)) - me), rx = Big(r.w) * (Big(r.x) - mx);
            cee += re * re;
            cex += re * rx;
          }
        EXPECT_EQ(buf[1], K);
        EXPECT_LT((double)abs(Big(buf[2]) + Big(buf[3]) - (me - K)), 1e-15 * (double)abs(me - K));
        EXPECT_NEAR(buf[4], (double)cee, 1e-13 * (double)cee);
        EXPECT_EQ(buf[5], (double)n);
        EXPECT_NEAR(buf[8], (double)cex, 1e-12 * std::fabs((double)cex));
        // The stratum's weights to twice the precision: its PSUs' sums'
        // sum, each PSU's to twice the precision too.
        const Big stratum = Big(buf[6]) + Big(buf[7]);
        Big psus = 0;
        k.select(psu, {1, 1, 0});
        for (int32_t c = 1; c <= 4; ++c) {
          if (k.find(psu, {h, c, 0}) != 0) continue;
          std::vector<double> pb(9, -1);
          ASSERT_EQ(k.read(psu, pb.data()), 0);
          psus += Big(pb[6]) + Big(pb[7]);
        }
        EXPECT_LT((double)abs(stratum - psus), 1e-30 * (double)stratum);
        EXPECT_NEAR((double)stratum, (double)sw, 1e-15 * (double)sw);
      }
      object_release(e);
    }
  }
}

}  // namespace
