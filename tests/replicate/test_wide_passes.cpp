// The replicate quantiles' passes on the wide vectors (replicate/wide_passes.h)
// against the rule every pass follows, pass_plus one row at a
// time, bit for bit, and their sums against the exact sums of the products
// within the bound they carry; and whole steps of BRR, Fay's BRR and the
// bootstrap with the wide passes and without them, the same output.
#include <gtest/gtest.h>
#include <string.h>

#include <cmath>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "quantile/weight_sums.h"
#include "replicate/wide_passes.h"
#include "support/exact.h"
#include "support/program_test.h"

namespace {

using orv_rep::WideSums;
using orv_test::exact::Q;

constexpr int64_t kBlock = 256;

// Turns the wide passes on (where the processor has them) for a test, and
// back to what they were after it.
struct WideOn {
  bool before = orv_rep::wide_passes();
  WideOn() { orv_rep::set_wide_passes(true); }
  ~WideOn() { orv_rep::set_wide_passes(before); }
};

struct Sums {
  std::vector<double> hi, lo, err;
  std::vector<int64_t> count;
  explicit Sums(size_t n) : hi(n, -1.0), lo(n, -1.0), err(n, -1.0), count(n, -1) {}
};

// The rule: every lane's row weights x f (with the product's rest, or none
// where the products are exact) added by pass_plus in row order, a row of
// no weight passed over; the sum and count at the end of every block.
Sums rule(WideSums kind, const std::vector<double> &w, const std::vector<int32_t> &unit,
          const std::vector<double> &fac, int64_t blocks) {
  Sums out((size_t)(8 * blocks));
  for (int32_t l = 0; l < 8; ++l) {
    RunningSum s;
    int64_t count = 0;
    for (size_t k = 0; k < w.size(); ++k) {
      const double f = fac[(size_t)unit[k] * 8 + (size_t)l];
      const bool split = kind == WideSums::split || kind == WideSums::split_positive;
      const RunningSum x = split ? product(w[k], f) : RunningSum{w[k] * f, 0, 0};
      if (x.hi > 0) {
        s = pass_plus(s, x, kind == WideSums::exact_low);
        ++count;
      }
      if ((int64_t)k % kBlock == kBlock - 1 || k + 1 == w.size()) {
        const size_t at = (size_t)l * (size_t)blocks + (size_t)k / kBlock;
        out.hi[at] = s.hi;
        out.lo[at] = s.lo;
        out.err[at] = s.err;
        out.count[at] = count;
      }
    }
  }
  return out;
}

bool same_bits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

struct PassCase {
  const char *name;
  WideSums kind;
  int64_t rows;
  int32_t units;
  std::function<double(std::mt19937_64 &, int64_t)> weight;
  std::function<double(std::mt19937_64 &, int32_t unit, int32_t lane)> factor;
};

TEST(WidePasses, SameSumsAsTheRuleAndWithinTheirBoundOfTheExactSums) {
  WideOn on;
  if (!orv_rep::wide_passes()) GTEST_SKIP() << "the processor has no AVX2 and FMA";
  auto uniform = [](std::mt19937_64 &g, double a, double b) { return std::uniform_real_distribution<double>(a, b)(g); };
  // Fay's factors (2 - e or e) and BRR's (2 or 0) by a unit's half in a lane.
  auto half = [](int32_t u, int32_t l) { return ((u * 7 + l * 3) / 5 + l) % 2 == 0; };
  const std::vector<PassCase> cases = {
      {"Fay 0.5, weights a tenth", WideSums::split, 1000, 40, [](auto &, int64_t) { return 0.1; },
       [&](auto &, int32_t u, int32_t l) { return half(u, l) ? 1.5 : 0.5; }},
      {"Fay 0.5, weights a tenth, every row kept", WideSums::split_positive, 1000, 40,
       [](auto &, int64_t) { return 0.1; }, [&](auto &, int32_t u, int32_t l) { return half(u, l) ? 1.5 : 0.5; }},
      {"Fay 0.3, weights 1.7e9 + k, every row kept", WideSums::split_positive, 777, 25,
       [](auto &, int64_t k) { return 1.7e9 + (double)k; },
       [&](auto &, int32_t u, int32_t l) { return half(u, l) ? 1.7 : 0.3; }},
      {"factors and weights nearly constant, every row kept", WideSums::split_positive, 513, 9,
       [](auto &, int64_t k) { return 3.0 + (double)(k % 5) * 0x1p-50; },
       [&](auto &g, int32_t, int32_t) { return 1.25 + (double)(g() % 3) * 0x1p-40; }},
      {"Fay 0.3, weights 1.7e9 + k", WideSums::split, 777, 25, [](auto &, int64_t k) { return 1.7e9 + (double)k; },
       [&](auto &, int32_t u, int32_t l) { return half(u, l) ? 1.7 : 0.3; }},
      {"bootstrap factors, weights 1e-6 beside 2e6", WideSums::split, 2048, 60,
       [&](auto &g, int64_t k) { return k % 97 == 0 ? 2e6 * uniform(g, 1, 1.1) : 1e-6 * uniform(g, 1, 3); },
       [&](auto &g, int32_t, int32_t) {
         const int draws = (int)(g() % 4);  // 0 to 3 draws of the unit
         return draws == 0 ? 0.0 : 1 - std::sqrt(0.75) + std::sqrt(0.75) * draws * 4 / 3.0;
       }},
      {"bootstrap factors, weights nearly constant", WideSums::split, 513, 9,
       [](auto &, int64_t k) { return 3.0 + (double)(k % 5) * 0x1p-50; },
       [&](auto &g, int32_t, int32_t) { return uniform(g, 0, 2.5); }},
      {"lanes past the batch's last replicate (factors 0)", WideSums::split, 300, 12,
       [&](auto &g, int64_t) { return uniform(g, 0.5, 50); },
       [&](auto &g, int32_t, int32_t l) { return l >= 5 ? 0.0 : uniform(g, 0.1, 3); }},
      {"BRR 0 and 2, bound added", WideSums::exact, 1500, 30, [&](auto &g, int64_t) { return uniform(g, 1e-3, 1e5); },
       [&](auto &, int32_t u, int32_t l) { return half(u, l) ? 2.0 : 0.0; }},
      {"BRR 0 and 2, low parts without rounding", WideSums::exact_low, 1500, 30,
       [&](auto &g, int64_t) { return 0.1 * (double)(1 + g() % 50); },
       [&](auto &, int32_t u, int32_t l) { return half(u, l) ? 2.0 : 0.0; }},
  };
  for (const PassCase &pc : cases) {
    SCOPED_TRACE(pc.name);
    std::mt19937_64 g(20261217);
    std::vector<double> w((size_t)pc.rows), fac((size_t)pc.units * 8);
    std::vector<int32_t> unit((size_t)pc.rows);
    for (int64_t k = 0; k < pc.rows; ++k) {
      w[(size_t)k] = pc.weight(g, k);
      unit[(size_t)k] = (int32_t)(g() % (uint64_t)pc.units);  // rows of a unit anywhere in the column
    }
    for (int32_t u = 0; u < pc.units; ++u)
      for (int32_t l = 0; l < 8; ++l) fac[(size_t)u * 8 + (size_t)l] = pc.factor(g, u, l);
    const int64_t blocks = (pc.rows + kBlock - 1) / kBlock;
    const Sums want = rule(pc.kind, w, unit, fac, blocks);
    Sums got((size_t)(8 * blocks));
    orv_rep::wide_pass(pc.kind, orv_rep::WidePassColumn{w.data(), unit.data(), pc.rows, fac.data(), kBlock},
                       orv_rep::WidePassCheckpoints{got.hi.data(), got.lo.data(), got.err.data(), got.count.data(),
                                                    blocks});
    for (size_t at = 0; at < want.hi.size(); ++at) {
      ASSERT_TRUE(same_bits(got.hi[at], want.hi[at])) << at << ": " << got.hi[at] << " " << want.hi[at];
      ASSERT_TRUE(same_bits(got.lo[at], want.lo[at])) << at << ": " << got.lo[at] << " " << want.lo[at];
      ASSERT_TRUE(same_bits(got.err[at], want.err[at])) << at << ": " << got.err[at] << " " << want.err[at];
      ASSERT_EQ(got.count[at], want.count[at]) << at;
    }
    // Each lane's total: the exact sum of its positive products within err.
    for (int32_t l = 0; l < 8; ++l) {
      Q sum = 0;
      for (size_t k = 0; k < w.size(); ++k) {
        const Q x = Q(w[k]) * Q(fac[(size_t)unit[k] * 8 + (size_t)l]);
        if (x > 0) sum += x;
      }
      const size_t at = (size_t)l * (size_t)blocks + (size_t)blocks - 1;
      const Q off = abs(Q(got.hi[at]) + Q(got.lo[at]) - sum);
      EXPECT_LE(off, Q(got.err[at])) << "lane " << l;
      if (pc.kind == WideSums::exact_low) EXPECT_EQ(off, 0) << "lane " << l;
    }
  }
}

// Whole steps: 2,400 rows of 12 strata of 2 PSUs (BRR's design), weights of
// a tenth and of 1e-6 beside 2e6, values about 1.7e9 with ties.
class WidePassSteps : public orv_test::ProgramTest {
 protected:
  WidePassSteps() : ProgramTest("orv-wide-passes") {
    std::mt19937_64 g(68);
    std::ostringstream csv;
    csv.precision(17);
    csv << "st,psu,w,tenth,y\n";
    for (int k = 0; k < 2400; ++k) {
      const int st = k % 12 + 1, psu = 2 * st - (k / 12) % 2;
      const double w = k % 150 == 0 ? 2e6 * (1 + (double)(g() % 100) / 1000) : 1e-6 * (1 + (double)(g() % 1000) / 300);
      csv << st << "," << psu << "," << w << ",0.1," << 1.7e9 + (double)(g() % 400) * 0.25 << "\n";
    }
    write("d", csv.str());
  }
};

TEST_F(WidePassSteps, SameOutputWithAndWithoutTheWideVectors) {
  WideOn on;
  if (!orv_rep::wide_passes()) GTEST_SKIP() << "the processor has no AVX2 and FMA";
  const char *methods[] = {"brr", "brr(fay)", "brr(fay=0.3 fuller2)", "brr(naiveqvar)",
                           "bootstrap(reps=37 seed=5)", "bootstrap(reps=19 seed=2)", "brr(fay fuller1)"};
  for (const char *weight : {"w", "tenth"})
    for (const char *m : methods) {
      SCOPED_TRACE(std::string(weight) + " " + m);
      const std::string program = std::string("proc orvantis data=d varmethod=") + m +
                                  " quartiles deciles; strata st; cluster psu; weight " + weight + "; var y; run;";
      expect_same_on_and_off(program, orv_rep::set_wide_passes);
    }
}

}  // namespace
