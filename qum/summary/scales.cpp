// The scales of a group's sums: after a pass, the powers of 2 at which a
// second pass takes the values and the weights whose squares and products
// lie near or below the smallest normal number (1e-308), or weights, and
// values whose products with the weights, so large that their squares would
// overflow (no further than keeps the smallest a number), so that the sums
// of squares of the rows keep every digit; the statistics read from them are
// the same numbers, and statistics 65 to 72 give them at their scales.
#include <algorithm>
#include <cmath>

#include "qum/summary/engine_impl.h"

namespace qum::summary {

namespace {

// Magnitudes below 2^-kSmall are taken at a scale: the square of the
// product of two of them lies above 2^-800, so that a sum of squares of
// deviations 2^-100 of the values keeps its digits.
constexpr int kSmall = 200;
// Products of values and weights above 2^kLarge are taken at a scale: the
// square of one lies below 2^800, so that sums of many stay numbers.
constexpr int kLarge = 400;
// A scale down keeps the squares of every cell's values above 2^-900, 2^122
// above the smallest normal number: room for the digits of deviations far
// below the values.
constexpr int kCellSquares = 900;

// The power of 2 that brings a magnitude 2^e near 1 (at most 2^1000, which
// brings the smallest subnormal number to 2^-74).
int32_t bring_near_one(int e) { return std::min(-e, 1000); }

// ilogb of a positive finite magnitude, else `otherwise`.
int magnitude_exponent(double m, int otherwise) { return m > 0 && std::isfinite(m) ? std::ilogb(m) : otherwise; }

}  // namespace

bool Engine::choose_scales() {
  // The largest magnitude of each column's values and of the weights, over
  // every cell of the group: from the extremes of the columns whose values
  // are summed, and the weight sums of every cell (each at least the
  // largest weight of its rows).
  std::vector<double> largest(col_info_.size(), 0.0);
  // The smallest magnitude of a cell's extremes other than 0, per column:
  // a scale down keeps it a normal number, so that the extremes read from
  // the second pass are the first's.
  std::vector<double> smallest(col_info_.size(), INFINITY);
  // The smallest magnitude of a cell, per column (the larger magnitude of
  // its extremes, other than 0), and the rows of the column: a scale down
  // keeps the squares of that cell's values above 2^-kCellSquares, so that
  // the sums of squared deviations of the cells formed from it (a DOMAIN
  // level whose values lie far below the others') keep their digits.
  std::vector<double> smallest_cell(col_info_.size(), INFINITY), rows(col_info_.size(), 1.0), table_rows;
  // The largest and the smallest positive sum of weights of a cell, and the
  // most rows whose weights a table holds (per cell, those of its variable
  // of the most).
  double weight = 0, lightest = INFINITY, weight_rows = 1, cell_rows = 0;
  auto weigh = [&](double sw, double n) {
    weight = std::max(weight, sw);
    if (sw > 0) lightest = std::min(lightest, sw);
    cell_rows = std::max(cell_rows, n);
  };
  for (const Crossing &c : crossings_)
    for (const Table *t : {&c.base, &c.residual}) {
      const Plan &p = *t->plan;
      table_rows.assign(col_info_.size(), 0.0);
      double table_weight_rows = 0;
      for (uint32_t cell = 0; cell < t->ncells; ++cell, table_weight_rows += cell_rows) {
        cell_rows = 0;
        for (const Plan::AccSlot &s : p.accs) {
          if (s.counts()) {
            const CountSums &x = t->counts[(size_t)cell * p.ncount + (size_t)s.place];
            weigh(x.sw.value(), x.n);
            continue;
          }
          const Sums &x = t->accs[(size_t)cell * p.nfull + (size_t)s.place];
          if (!(x.n > 0)) continue;
          weigh(x.sw.value(), x.n);
          table_rows[(size_t)s.col] += x.n;
          double &m = largest[(size_t)s.col];
          m = std::max({m, std::fabs(x.min), std::fabs(x.max)});
          const double cell_magnitude = std::max(std::fabs(x.min), std::fabs(x.max));
          if (cell_magnitude > 0)
            smallest_cell[(size_t)s.col] = std::min(smallest_cell[(size_t)s.col], cell_magnitude);
          for (double e : {x.min, x.max})
            if (e != 0) smallest[(size_t)s.col] = std::min(smallest[(size_t)s.col], std::fabs(e));
        }
      }
      for (size_t col = 0; col < rows.size(); ++col) rows[col] = std::max(rows[col], table_rows[col]);
      weight_rows = std::max(weight_rows, table_weight_rows);
    }
  // The weights' scale (even, so that a root of a sum of weights is at a
  // power of 2 too) where they are small, or large: a cell's sum of weights
  // past 2^kLarge is taken near 1, so that the squares of the weights, and
  // their sums, are numbers however large the weights; no further, as the
  // values below, than keeps the lightest cell's sum of weights a normal
  // number, or (while the sums of the squares of the heaviest weights stay
  // numbers) its square above 2^-kCellSquares, so that a DOMAIN level whose
  // weights lie far below the others' keeps its sums.  Then each column's
  // where its values are small and so are the products of the values and
  // the weights, or large (below).
  const int ew = weight_col_ >= 0 ? magnitude_exponent(weight, 0) : 0;
  weight_scale_ = 0;
  if (weight_col_ >= 0 && ew < -kSmall) {
    weight_scale_ = (bring_near_one(ew) + 1) & ~1;
  } else if (weight_col_ >= 0 && ew > kLarge) {
    const int el = magnitude_exponent(lightest, ew);
    // (One below the room, so that the even scale rounded up stays in it.)
    const int room = (1020 - (int)std::ceil(std::log2(weight_rows))) / 2 - 1;
    const int floor = std::max(-1022 - el, std::min(-kCellSquares / 2 - el, room - ew));
    weight_scale_ = floor < 0 ? (std::max(bring_near_one(ew), floor) + 1) & ~1 : 0;
  }
  bool any = weight_scale_ != 0;
  // Large values whose products with the weights lie above 2^kLarge are
  // taken down to there, no further than near 1 nor than keeps the
  // smallest extreme a normal number, or (while the sums of the squares of
  // the products stay numbers) the squares of the values of the cell of the
  // smallest values above 2^-kCellSquares: the squares of those products
  // are numbers (or, for a column that spans the whole range, overflow and
  // say so), and values far below them lose no more than they must.
  for (size_t c = 0; c < col_info_.size(); ++c) {
    const int ey = magnitude_exponent(largest[c], 0);
    const int products = ey + std::max(ew + weight_scale_, 0);
    // (The cell of the smallest values yields where the products, so
    // scaled, would leave no room for the sums of their squares.)
    const int room = (1020 - (int)std::ceil(std::log2(rows[c]))) / 2;
    const int floor = std::max(-1022 - magnitude_exponent(smallest[c], -1022),
                               std::min(-kCellSquares / 2 - magnitude_exponent(smallest_cell[c], 1022), room - products));
    value_scale_[c] = ey < -kSmall && ey + ew + weight_scale_ < -kSmall ? bring_near_one(ey)
                      : ey > 0 && products > kLarge && floor < 0     ? std::max({kLarge - products, -ey, floor})
                                                                     : 0;
    any = any || value_scale_[c] != 0;
  }
  return any;
}

}  // namespace qum::summary
