// The rows of the DOMAIN levels' quantiles (a value, its weight, unit and
// level) and their sort in memory, on the host's threads, into the total
// order that the host sort gives them in a utility file.
#ifndef ORV_QUANTILE_LEVEL_ROWS_SORT_H
#define ORV_QUANTILE_LEVEL_ROWS_SORT_H

#include <stddef.h>
#include <stdint.h>

namespace orv_quant {

// A row of the store with a value of the variable and a level of the
// request: its value, weight, unit (PSU, or stratum without clusters; -1
// when it has none) and level.
struct LevelRow {
  double value, weight;
  int32_t unit, level;
};
static_assert(sizeof(LevelRow) == 24 && offsetof(LevelRow, unit) == 16 && offsetof(LevelRow, level) == 20);

// Value, then weight, then the bytes of the unit and the level, as the host
// sort's keys compare them: a total order, so that equal values come in one
// order whether they were sorted in memory or in a file.
inline bool row_less(const LevelRow &a, const LevelRow &b) {
  if (a.value != b.value) return a.value < b.value;
  if (a.weight != b.weight) return a.weight < b.weight;
  const uint32_t ua = __builtin_bswap32((uint32_t)a.unit), ub = __builtin_bswap32((uint32_t)b.unit);
  if (ua != ub) return ua < ub;
  return __builtin_bswap32((uint32_t)a.level) < __builtin_bswap32((uint32_t)b.level);
}

// Rows a share of the work on rows takes at least.
constexpr size_t kShareRows = size_t(1) << 16;

// Sorts n rows into row_less order in place on the host's threads.
void sort_level_rows(LevelRow *base, size_t n);

}  // namespace orv_quant

#endif
