// The units of a DOMAIN level's Taylor variance of a variable, one rule for
// the quantiles and the geometric means of the levels and the proportions and
// totals of a categorical variable's levels within them as for their means
// (docs/language.md, "Missing values (Taylor linearization)"): every unit of
// the whole sample (a PSU, or a row without clusters) that holds a row, its
// rows of other levels or of none (a missing DOMAIN value) of the value 0,
// with the variable or without it; but, without NOMCAR, a unit whose rows
// all lie in the level and all miss the variable is none of the level's
// units.  (Under NOMCAR every unit counts; under POSTSTRATA the units are
// those with data for the variable, within the levels too.)
//
// A unit's rows are taken one by one into its state: no row yet, a unit of
// every level, or a unit of every level but the one whose rows, all without
// the variable, it alone holds.
#ifndef ORV_ESTIMATE_LEVEL_UNITS_H
#define ORV_ESTIMATE_LEVEL_UNITS_H

#include <stdint.h>

namespace orv_level_units {

constexpr int32_t kNoRow = -3, kEveryLevel = -1;

// The state after one more row, of level `level` (-1: none); `counts`: the
// row counts wherever it lies (it has the variable, or NOMCAR keeps it).
inline int32_t after_row(int32_t state, int32_t level, bool counts) {
  if (counts || level < 0) return kEveryLevel;
  return state == kNoRow || state == level ? level : kEveryLevel;
}

// The state of a unit whose rows are those of two states.
inline int32_t merged(int32_t a, int32_t b) {
  if (a == kNoRow) return b;
  if (b == kNoRow) return a;
  return a == b ? a : kEveryLevel;
}

// Whether a unit of that state is one of level l's units.
inline bool unit_of_level(int32_t state, int32_t l) { return state != kNoRow && state != l; }

// The state's level that does not count the unit, or -1.
inline int32_t uncounting_level(int32_t state) { return state >= 0 ? state : -1; }

// Without clusters each row is a unit, of the state after_row(kNoRow, its
// level, counts): of `without` rows that miss the variable, `in_level` of
// them in level l, the level counts those outside it (a row of no level
// among them).
inline double rows_of_level(double without, double in_level) { return without - in_level; }

// A level whose rows with the variable all lie in one unit (a level that is
// one whole PSU): that unit's linearized value is 0 by the definitions, its
// sums being the level's own (B - (B / W) W for F(Yp), the sum of
// w (y - ybar) over every row for the mean), and every other unit's is 0
// too.  With post-strata the same holds where those rows also lie in one
// post-stratum: its adjustment, the level's sum of a e (y - ybar) over the
// post-stratum's weight, is then 0, as is every other post-stratum's (no
// row of the level), so a row outside the level has the value 0 and the
// unit's sum is the level's own again; a level over two post-strata has
// adjustments that are not 0 in general, and values outside it.  The value
// is formed as that 0, not as what rounding leaves of it, so that the
// level's variances and covariances are 0 in every table.
// `units_with_rows`, `poststrata_with_rows`: the units and the post-strata
// that hold a row of the level with the variable (2 for any more than one;
// 1 for the post-strata where none linearize the values).
inline bool one_unit_holds_level(int64_t units_with_rows, int64_t poststrata_with_rows = 1) {
  return units_with_rows == 1 && poststrata_with_rows == 1;
}

// The units that hold a level's rows with a variable, as far as that rule
// asks: none, one (which), or more.
struct UnitsWithRows {
  int32_t unit = -1;  // -1: none yet, -2: more than one
  void add(int32_t u) { unit = unit == -1 || unit == u ? u : -2; }
  int64_t count() const { return unit == -1 ? 0 : unit == -2 ? 2 : 1; }
};

// The units and post-strata (-1 without them) that hold a level's rows
// with a variable, row by row, and whether one_unit_holds_level.
struct LevelRowsHeld {
  UnitsWithRows units, poststrata;
  void add(int32_t unit, int32_t poststratum) {
    units.add(unit);
    if (poststratum >= 0) poststrata.add(poststratum);
  }
  bool one_unit() const {
    const int64_t held = poststrata.count();
    return one_unit_holds_level(units.count(), held == 0 ? 1 : held);  // (0: no post-strata)
  }
};

}  // namespace orv_level_units

#endif
