// The gate that lets a clustered DOMAIN level skip reading its PSUs' totals
// for its variance scales (products_may_scale): wherever it says no, every
// bound of the units' totals those PSUs could give (from the least the
// largest can be, |sum| / units, up to m W) leaves both scales as they are
// without one.  Checked over a grid of magnitudes on both sides of the
// 2^+-253 where the gate turns, with cases on either side: some where a
// bound does move a scale (the gate must then say yes), some where it says
// no.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "estimate/doda_vector.h"
#include "estimate/variance_scales.h"

namespace {

struct Scales {
  double var = 0, varsum = 0;
  bool operator==(const Scales &o) const { return var == o.var && varsum == o.varsum; }
};

Scales scales_with(double m, double W, double sum, double products) {
  DodaVector v;
  std::memset(&v, 0, sizeof v);
  v.slot[DODA_LINMEAN] = sum / W;
  ColumnMagnitudes c;
  c.largest = m, c.weight_total = W, c.rows = 1000, c.products = products;
  set_variance_scales(v.slot, true, c);
  return Scales{v.slot[DODA_VAR_SCALE], v.slot[DODA_VARSUM_SCALE]};
}

TEST(ProductsGate, WhereItSaysNoNoBoundOfTheUnitsMovesAScale) {
  std::vector<int> near;
  for (int e = 245; e <= 262; ++e) near.push_back(e), near.push_back(-e);
  for (int e : {-40, -1, 0, 1, 40}) near.push_back(e);
  int gated_off = 0, moved = 0;
  for (int em : near)
    for (int ew : near) {
      if (std::abs(em + ew) > 1000) continue;
      const double m = std::ldexp(1.5, em), W = std::ldexp(1.25, ew);
      for (int below = 0; below <= 12; ++below) {
        // The column's total |sum| over `units` units: the least the
        // largest unit's total can be, a power of 2 at or below m W.
        const int ep = em + ew - below * 40;
        if (ep < -1000) continue;
        const double units = 8, sum = std::ldexp(1.0, ep) * units;
        const bool gate = products_may_scale(m, W, sum, units);
        const Scales plain = scales_with(m, W, sum, 0);
        for (int e = ep; e <= em + ew + 1; ++e) {
          const Scales with = scales_with(m, W, sum, std::ldexp(1.75, e));
          if (with == plain) continue;
          ++moved;
          EXPECT_TRUE(gate) << "m 2^" << em << ", W 2^" << ew << ", least 2^" << ep << ": a bound 2^" << e
                            << " moves a scale";
        }
        if (!gate) ++gated_off;
      }
    }
  // Both sides were tried.
  EXPECT_GT(moved, 0);
  EXPECT_GT(gated_off, 0);
}

}  // namespace
