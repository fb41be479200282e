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

}  // namespace orv_level_units

#endif
