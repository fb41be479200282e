// The scales of a group's sums: after a pass, the powers of 2 at which a
// second pass takes the values and the weights whose squares and products
// lie near or below the smallest normal number (1e-308), or weights, and
// values whose products with the weights, so large that their squares would
// overflow (no further than keeps the smallest a number), so that the sums
// of squares of the rows keep every digit; the statistics read from them are
// the same numbers, and statistics 65 to 72 give them at their scales.
#include <algorithm>
#include <cfloat>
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
// Values taken up for their products' sake stay below 2^kValuesUp: their
// sums of w y^2 (the products times the values) stay numbers.
constexpr int kValuesUp = 900;
// Weights kept for their products' sake stay below 2^kWeightSums in every
// cell's sum.
constexpr int kWeightSums = 1000;

// The power of 2 that brings a magnitude 2^e near 1 (at most 2^1000, which
// brings the smallest subnormal number to 2^-74).
int32_t bring_near_one(int e) { return std::min(-e, 1000); }

// The room of magnitudes summed `rows` times: the largest exponent e at
// which that many squares of 2^e sum below 2^1020, so that sums of squares
// at a scale that keeps the largest magnitude at or below 2^e are numbers.
int square_room(double rows) { return (1020 - (int)std::ceil(std::log2(rows))) / 2; }

// The floor of a scale down (a power of 2 at or below 0): the lowest scale
// s that keeps magnitudes whose smallest other than 0 is 2^smallest, whose
// smallest cell's is 2^smallest_cell and whose largest is 2^largest
//  - normal numbers: smallest + s >= -1022, so that the extremes read at
//    the scale are the numbers they were (this bound always holds);
//  - with their squares' digits: 2 (smallest_cell + s) >= -kCellSquares, so
//    that a cell's sums of squared deviations keep their digits, as long as
//    largest + s <= room (the largest's sums of squares stay numbers);
//    where the two cannot both hold, the room wins: the magnitudes span more
//    than about room + kCellSquares / 2 binary places.
// A scale at or above the floor keeps those bounds; the caller takes the
// larger of the floor and the scale it wants.
int scale_floor(int smallest, int smallest_cell, int largest, int room) {
  return std::max(-1022 - smallest, std::min(-kCellSquares / 2 - smallest_cell, room - largest));
}

// ilogb of a positive finite magnitude, else `otherwise`.
int magnitude_exponent(double m, int otherwise) { return m > 0 && std::isfinite(m) ? std::ilogb(m) : otherwise; }

}  // namespace

bool Engine::choose_scales() {
  // The largest magnitude of each column's values and of the weights, over
  // every cell of the caller's crossings: from the extremes of the columns
  // whose values are summed, and the weight sums of every cell (each at
  // least the largest weight of its rows).  A set's totals count every row
  // of the group, also those that enter none of the caller's crossings (a
  // row whose design value is missing, left out of the analysis): they set
  // a column's scale, or the weights', only where no crossing of the
  // caller's sums it, so that a row left out never takes the digits of the
  // rows kept.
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
  // Per column, and for the weights: whether the caller's crossings hold it
  // (a cell with rows).
  std::vector<uint8_t> held(col_info_.size(), 0);
  bool weights_held = false;
  auto scan = [&](bool totals) {
    // (The totals take only what the caller's crossings do not hold.)
    const bool weights = !totals || !weights_held;
    auto weigh = [&](double sw, double n) {
      if (!weights) return;
      weight = std::max(weight, sw);
      if (sw > 0) lightest = std::min(lightest, sw);
      cell_rows = std::max(cell_rows, n);
    };
    const std::vector<uint8_t> taken = held;
    for (const Crossing &c : crossings_) {
      if ((c.totals_of >= 0) != totals) continue;
      for (const Table *t : {&c.base, &c.residual}) {
        const Plan &p = *t->plan;
        table_rows.assign(col_info_.size(), 0.0);
        double table_weight_rows = 0;
        for (uint32_t cell = 0; cell < t->ncells; ++cell, table_weight_rows += cell_rows) {
          cell_rows = 0;
          for (const Plan::AccSlot &s : p.accs) {
            if (s.counts()) {
              const CountSums &x = t->counts[(size_t)cell * p.ncount + (size_t)s.place];
              weigh(x.sw.rounded(), x.n);
              continue;
            }
            const Sums &x = t->accs[(size_t)cell * p.nfull + (size_t)s.place];
            if (!(x.n > 0)) continue;
            weigh(x.sw.rounded(), x.n);
            const size_t col = (size_t)s.col;
            if (totals && taken[col]) continue;
            held[col] = 1;
            table_rows[col] += x.n;
            double &m = largest[col];
            m = std::max({m, std::fabs(x.min), std::fabs(x.max)});
            const double cell_magnitude = std::max(std::fabs(x.min), std::fabs(x.max));
            if (cell_magnitude > 0) smallest_cell[col] = std::min(smallest_cell[col], cell_magnitude);
            for (double e : {x.min, x.max})
              if (e != 0) smallest[col] = std::min(smallest[col], std::fabs(e));
          }
        }
        for (size_t col = 0; col < rows.size(); ++col) rows[col] = std::max(rows[col], table_rows[col]);
        if (weights) weight_rows = std::max(weight_rows, table_weight_rows);
        weights_held = weights_held || (!totals && t->ncells > 0);
      }
    }
  };
  scan(false);
  scan(true);
  ScaleInputs &in = scale_inputs_;
  in.weight = weight_col_ >= 0 ? magnitude_exponent(weight, 0) : 0;
  in.lightest = magnitude_exponent(lightest, in.weight);
  in.weight_rows = weight_rows;
  in.summed.resize(col_info_.size());
  in.largest.resize(col_info_.size());
  in.smallest.resize(col_info_.size());
  in.smallest_cell.resize(col_info_.size());
  for (size_t c = 0; c < col_info_.size(); ++c) {
    in.summed[c] = largest[c] > 0;
    in.largest[c] = magnitude_exponent(largest[c], 0);
    in.smallest[c] = magnitude_exponent(smallest[c], -1022);
    in.smallest_cell[c] = magnitude_exponent(smallest_cell[c], 1022);
  }
  in.rows = std::move(rows);
  in.held = std::move(held);
  in.weights_held = weights_held;
  set_scales(false);
  bool any = weight_scale_ != 0;
  for (int32_t k : value_scale_) any = any || k != 0;
  return any;
}

void Engine::set_scales(bool measured) {
  const ScaleInputs &in = scale_inputs_;
  // The weights' scale ws, even (so that a root of a sum of weights is at a
  // power of 2 too), from the heaviest cell's sum of weights 2^ew and the
  // lightest weight known 2^el: where every weight lies below 2^-kSmall,
  // the heaviest taken near 1; where a cell's sum passes 2^kLarge, the
  // heaviest taken near 1 (ws = -ew), so that the squares of the weights
  // and their sums are numbers however large the weights, unless that takes
  // the lightest below the floor of scale_floor, which then wins.  By the
  // weights' span d = ew - el, with the room r of their rows (about 500):
  //  - d up to kCellSquares / 2: the heaviest near 1;
  //  - up to r + kCellSquares / 2: the lightest's squares at 2^-kCellSquares
  //    (a DOMAIN level whose weights lie far below the others' keeps its
  //    sums, and small weights their products with their values);
  //  - up to r + 1022: the heaviest at the room, the lightest a normal number;
  //  - beyond: the lightest a normal number (the heaviest's sums of squares
  //    overflow and say so), and the heaviest sums no higher than about
  //    2^kWeightSums.
  // A floor at or above 0 (the lightest already at its bounds) leaves the
  // weights as they are.  Then each column's scale (below).
  const int ew = in.weight;
  int32_t ws = 0;
  if (weight_col_ >= 0 && ew < -kSmall) {
    ws = (bring_near_one(ew) + 1) & ~1;
  } else if (weight_col_ >= 0 && ew > kLarge) {
    // (The lightest known: the lightest cell's sum, or once a pass at scale
    // measured the rows, their smallest weight.  The room is one below the
    // rows': the scale rounded up to even rises by at most 1 and stays in
    // it.)
    int el = in.lightest;
    if (measured && smallest_weight_ > 0 && smallest_weight_ <= DBL_MAX)
      el = std::min(el, std::ilogb(smallest_weight_));
    const int floor = std::min(scale_floor(el, el, ew, square_room(in.weight_rows) - 1), kWeightSums - ew);
    ws = floor < 0 ? (std::max(bring_near_one(ew), floor) + 1) & ~1 : 0;
  }
  weight_scale_ = ws;
  // Each column's scale.  Small values whose products with the weights are
  // small too: taken near 1.  Large values whose products with the weights
  // lie above 2^kLarge: the products taken down to 2^kLarge, so that their
  // squares are numbers, unless that takes the values below 1 or below the
  // floor of scale_floor (the smallest extreme a normal number; the squares
  // of the cell of the smallest values above 2^-kCellSquares while the
  // products' sums of squares keep room), which then win: for a column that
  // spans the whole range the sums of squares overflow and say so, and
  // values far below the others lose no more than they must.  The products'
  // magnitude is bounded by the values' and the weights' largest, or, where
  // the rows were measured, is their own largest.
  for (size_t c = 0; c < col_info_.size(); ++c) {
    const int ey = in.largest[c];
    const int32_t ep = measured && in.summed[c] && c < product_exponent_.size() ? product_exponent_[c] : INT32_MIN;
    const bool found = ep != INT32_MIN;
    const int products = found ? ep + ws : ey + std::max(ew + ws, 0);
    const int small_products = found ? ep + ws : ey + ew + ws;
    // (The cell of the smallest values yields where the products, so
    // scaled, would leave no room for the sums of their squares.  The
    // values' scale is not rounded: the whole room is theirs.)
    const int floor = scale_floor(in.smallest[c], in.smallest_cell[c], products, square_room(in.rows[c]));
    value_scale_[c] = ey < -kSmall && small_products < -kSmall ? bring_near_one(ey)
                      : ey > 0 && products > kLarge && floor < 0  ? std::max({kLarge - products, -ey, floor})
                                                                   : 0;
    // Products far below their values' magnitude (small weights beside
    // large values, large weights beside small ones): the values taken up
    // toward bringing the products near 1, no further than keeps them below
    // 2^kValuesUp.
    if (found && value_scale_[c] == 0 && products < -kSmall && ey >= -kSmall)
      value_scale_[c] = std::max(0, std::min(-products, kValuesUp - ey));
  }
}

bool Engine::rechoose_scales() {
  // The smallest weights' squares taken below 2^-kCellSquares, or every
  // product's square of a column below the normal numbers.
  bool lost = smallest_weight_ > 0 && smallest_weight_ <= DBL_MAX &&
              std::ldexp(smallest_weight_, weight_scale_ + kCellSquares / 2) < 1;
  for (size_t c = 0; c < product_exponent_.size() && c < value_scale_.size(); ++c)
    if (scale_inputs_.summed[c] && product_exponent_[c] != INT32_MIN &&
        product_exponent_[c] + weight_scale_ + value_scale_[c] < -kSmall)
      lost = true;
  if (!lost) return false;
  const int32_t ws = weight_scale_;
  const std::vector<int32_t> vs = value_scale_;
  set_scales(true);
  return ws != weight_scale_ || vs != value_scale_;
}

}  // namespace qum::summary
