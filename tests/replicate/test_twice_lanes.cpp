// The replicates' shift sums many components at once (replicate/twice_lanes.h)
// against the rule, a TwiceDouble a component, bit for bit and nothing written
// past the components; whole steps of BRR and the bootstrap with the wide
// vectors and without them; and the replicate-weight sums with their
// shortcuts (rows of sums copied, two rows at once) and without them, the
// same output.
#include <gtest/gtest.h>
#include <string.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "frame/twice_precision.h"
#include "qum/parallel.h"
#include "replicate/replication.h"
#include "replicate/twice_lanes.h"
#include "replicate/wide_passes.h"
#include "support/program_test.h"

namespace {

bool same_bits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

// The same bits, or both NaN: of two NaNs an addition passes on the one
// its instruction takes first, which the compiler chooses on either path
// (a sum that met no number prints as none, whatever its sign).
bool same_number(double a, double b) { return same_bits(a, b) || (std::isnan(a) && std::isnan(b)); }

// The wide vectors as asked for a test, and back to what they were after it.
struct Wide {
  bool before = orv_rep::wide_passes();
  explicit Wide(bool on) { orv_rep::set_wide_passes(on); }
  ~Wide() { orv_rep::set_wide_passes(before); }
};

struct LaneCase {
  const char *name;
  std::function<double(std::mt19937_64 &, size_t)> value;
  TwiceDouble k;
};

double signed_zero(std::mt19937_64 &g) { return g() % 2 ? 0.0 : -0.0; }

TEST(TwiceLanes, SameBitsAsATwiceDoubleAComponent) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const TwiceDouble third = twice_quotient(TwiceDouble{1, 0}, TwiceDouble{3, 0});
  const std::vector<LaneCase> cases = {
      {"ordinary", [](std::mt19937_64 &g, size_t) { return (double)(g() % 100000) / 7 - 5000; }, third},
      {"far from 0, close to each other",
       [](std::mt19937_64 &g, size_t) { return 1.7e9 + (double)(g() % 400) * 0.25; }, TwiceDouble{-2.5, 1e-17}},
      {"products that round", [](std::mt19937_64 &g, size_t) { return 1 + (double)(g() >> 11) * 0x1p-53; },
       TwiceDouble{0.1, -5.551115123125783e-18}},
      {"signed zeros", [](std::mt19937_64 &g, size_t) { return signed_zero(g); }, TwiceDouble{-3, 0}},
      {"zeros beside values", [](std::mt19937_64 &g, size_t c) { return c % 3 == 1 ? signed_zero(g) : 1e-3 * (double)c; },
       TwiceDouble{7, 1e-16}},
      {"near the largest", [](std::mt19937_64 &g, size_t) { return 1e300 * (1 + (double)(g() % 100)); },
       TwiceDouble{1e8, 1e-9}},
      {"subnormal products", [](std::mt19937_64 &g, size_t) { return 1e-300 * (1 + (double)(g() % 100)); },
       TwiceDouble{1e-12, 1e-29}},
      {"no numbers", [=](std::mt19937_64 &g, size_t c) { return c % 4 == 0 ? inf : c % 4 == 1 ? -inf : c % 4 == 2 ? nan : 2.0; },
       TwiceDouble{1.5, 1e-17}},
  };
  const bool has_wide = [] {
    Wide on(true);
    return orv_rep::wide_passes();
  }();
  for (const LaneCase &lc : cases)
    for (size_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 16, 19})
      for (bool wide : {false, true}) {
        if (wide && !has_wide) continue;
        SCOPED_TRACE(std::string(lc.name) + ", " + std::to_string(n) + " components" + (wide ? ", wide" : ""));
        Wide w(wide);
        std::mt19937_64 g(69 + n);
        // Sums that start where the earlier terms left them; 4 guards past n.
        const double guard = -1234.5;
        std::vector<double> v(n + 4, guard), t(n + 4, guard), lost(n + 4, guard), hi(n + 4, guard), lo(n + 4, guard);
        for (size_t c = 0; c < n; ++c) {
          v[c] = lc.value(g, c);
          t[c] = lc.value(g, c + 1);
          // What a total lost to rounding: 0 beside a total of 0 now and then,
          // so that both are 0 and the component is left as it is.
          lost[c] = c % 5 == 2 ? 0.0 : (g() % 2 ? t[c] * 0x1p-60 : signed_zero(g));
          if (c % 5 == 2) t[c] = signed_zero(g);
          hi[c] = lc.value(g, c + 2);
          lo[c] = c % 2 ? hi[c] * 0x1p-55 : signed_zero(g);
        }
        std::vector<double> out(n + 4, guard);
        for (size_t c = 0; c < n; ++c) out[c] = lc.value(g, c + 3);
        std::vector<TwiceDouble> want(n);
        std::vector<double> want_out(out);
        for (size_t c = 0; c < n; ++c) want[c] = TwiceDouble{hi[c], lo[c]};
        // A unit drawn 3 times: its factor the product of k and 3.
        const double coef = 3 * lc.k.hi;
        const TwiceDouble three{3, 0}, drawn = twice_product(lc.k, three);
        // Twice over, so that the second terms meet sums the first left.
        for (int round = 0; round < 2; ++round) {
          orv_rep::twice_add_scaled(hi.data(), lo.data(), v.data(), lc.k, (int64_t)n);
          orv_rep::twice_subtract_scaled(hi.data(), lo.data(), t.data(), lost.data(), lc.k, (int64_t)n);
          orv_rep::twice_add_unit(out.data(), hi.data(), lo.data(), t.data(), coef, lc.k, three, (int64_t)n);
          for (size_t c = 0; c < n; ++c) {
            want[c].add_product(v[c], lc.k);
            if (t[c] != 0 || lost[c] != 0) {
              want[c].add_product(-t[c], lc.k);
              want[c].add_product(-lost[c], lc.k.hi);
            }
            want_out[c] += coef * t[c];
            want[c].add_product(t[c], drawn);
          }
        }
        for (size_t c = 0; c < n; ++c) {
          EXPECT_TRUE(same_number(hi[c], want[c].hi)) << c << ": " << hi[c] << " " << want[c].hi;
          EXPECT_TRUE(same_number(lo[c], want[c].lo)) << c << ": " << lo[c] << " " << want[c].lo;
          EXPECT_TRUE(same_number(out[c], want_out[c])) << c << ": " << out[c] << " " << want_out[c];
        }
        for (size_t c = n; c < n + 4; ++c) {
          EXPECT_TRUE(same_bits(hi[c], guard)) << c;
          EXPECT_TRUE(same_bits(lo[c], guard)) << c;
          EXPECT_TRUE(same_bits(out[c], guard)) << c;
        }
      }
}

// Whole steps: 1,200 rows of 12 strata of 2 PSUs (psu) or 5 (psu5), weights of a tenth and of
// 1e-6 beside 2e6, values about 1.7e9 with ties and a few missing, a
// categorical variable, and replicate weights of a grouped jackknife of 6
// groups; y2 is y1 but in one row, y1copy is y1, y3 misses where y1 does
// not, z is y1 with -0 for 0.
class ShiftSumSteps : public orv_test::ProgramTest {
 protected:
  ShiftSumSteps() : ProgramTest("orv-twice-lanes") {
    std::mt19937_64 g(69);
    std::ostringstream csv;
    csv.precision(17);
    csv << "st,psu,psu5,w,y1,y1copy,y2,y3,z,cat,dom,rw1,rw2,rw3,rw4,rw5,rw6\n";
    for (int k = 0; k < 1200; ++k) {
      const int st = k % 12 + 1, psu = 2 * st - (k / 12) % 2;
      const double w = k % 150 == 0 ? 2e6 * (1 + (double)(g() % 100) / 1000) : 1e-6 * (1 + (double)(g() % 1000) / 300);
      const double y = k % 97 == 5 ? 0.0 : 1.7e9 + (double)(g() % 400) * 0.25;
      const std::string y1 = k % 211 == 7 ? "" : [&] {
        std::ostringstream o;
        o.precision(17);
        o << y;
        return o.str();
      }();
      const std::string y2 = k == 700 ? "1700000000.125" : y1;
      const std::string y3 = k % 173 == 3 ? "" : y1;
      const std::string z = y == 0.0 && !y1.empty() ? "-0" : y1;
      csv << st << "," << psu << "," << st * 10 + (k / 12) % 5 << "," << w << "," << y1 << "," << y1 << "," << y2 << "," << y3 << "," << z << ","
          << "ABC"[g() % 3] << "," << k % 4;
      const int group = psu % 6;
      for (int r = 0; r < 6; ++r) csv << "," << (r == group ? 0.0 : w * 1.2 * (1 + (double)(g() % 3) * 1e-9));
      csv << "\n";
    }
    write("d", csv.str());
  }
  ~ShiftSumSteps() override {
    qum::set_chunk_shape({});
    orv_rep::set_replicate_sum_shortcuts(true);
  }
};

TEST_F(ShiftSumSteps, BrrAndTheBootstrapTheSameWithAndWithoutTheWideVectors) {
  Wide on(true);
  if (!orv_rep::wide_passes()) GTEST_SKIP() << "the processor has no AVX2 and FMA";
  const std::pair<const char *, const char *> methods[] = {
      {"brr", "psu"},
      {"brr(fay=0.3)", "psu"},
      {"bootstrap(reps=37 seed=5)", "psu5"},
      {"bootstrap(reps=19 seed=2 mh=(1 2 3 4 1 2 3 4 1 2 3 4))", "psu5"},
  };
  for (const auto &[m, cluster] : methods)
    for (const char *extra : {"", " domain dom;"}) {
      SCOPED_TRACE(std::string(m) + extra);
      const std::string program = std::string("proc orvantis data=d varmethod=") + m +
                                  " mean sum; strata st; cluster " + cluster +
                                  "; weight w; class cat; var y1 y2 y3 z cat; ratio y1 / y2;" + extra + " run;";
      expect_same_on_and_off(program, orv_rep::set_wide_passes);
    }
}

TEST_F(ShiftSumSteps, ReplicateWeightsTheSameWithAndWithoutTheShortcuts) {
  // The host's smallest blocks, blocks of 4,096 rows (one), of 64 and of an
  // odd 37: two rows at once up to a tile's or a block's last row.
  const qum::ChunkShape shapes[] = {{1, 4}, {4096, 16384}, {64, 256}, {37, 148}};
  const char *steps[] = {
      "mean sum; weight w; class cat; var y1 y1copy y2 y3 z cat; ratio y1 / y2; ratio y1copy / y3;",
      "mean sum; weight w; class cat; var y1 y1copy y2 y3 z cat; domain dom;",
      "mean; weight w; var y2 y1 y1copy;",
  };
  for (const qum::ChunkShape &shape : shapes)
    for (const char *step : steps) {
      SCOPED_TRACE(std::to_string(shape.block_rows) + " rows a block: " + step);
      qum::set_chunk_shape(shape);
      const std::string program =
          std::string("proc orvantis data=d ") + step + " repweights rw1-rw6 / jkcoefs=0.8333333333333334; run;";
      expect_same_on_and_off(program, orv_rep::set_replicate_sum_shortcuts);
    }
}

}  // namespace
