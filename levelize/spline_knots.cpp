// Knot vectors of B-spline terms: per continuous member, m lower knots, the
// interior knots of the knot method and max(m, 1) upper knots around the
// observed range widened by a hair, or a listed whole knot vector.
#include <math.h>

#include "frame/missing_values.h"
#include "levelize/levelize_internal.h"

namespace {

// Starting step for moving a range end outward; 1000 times the usual rounding unit of a double
// (1.11e-16).
constexpr double kEps0 = 1.110223024625157e-13;
constexpr double kLogSmallestNormal = -708.3964185322641;
constexpr double kLogEps0 = -29.829045290694964;
// Knots a member may have: the vectors are allocated whole.
constexpr int64_t kMostKnots = (int64_t)1 << 27;

// The step that moves a boundary: eps0, times 100 until ln(eps) is no
// longer below -708.396/(2m) (degrees of 12 and more).
double widening_step(int32_t m) {
  double eps = kEps0;
  if (m != 0) {
    // The threshold rises with the degree. At m = 12 it is -29.52, just above ln(1.11e-13) =
    // -29.83, so eps is multiplied once, to about 1.11e-11. At m = 11 it is -32.2 and eps keeps
    // its start value.
    double y = kLogSmallestNormal / (2.0 * m);
    if (y > kLogEps0)
      for (int32_t i = 0; i < 400 && log(eps) < y; ++i) eps *= 100.0;
  }
  return eps;
}

// x moved by the smallest eps 10^j (j >= 0) that changes it, down or up.
double widen(double x, double eps, int32_t direction) {
  double step = eps;
  // Steps are absolute, so a large x needs several tries. At x = 1e6 neighbouring doubles are
  // about 1.16e-10 apart, and the fourth step, about 1.11e-10, is the first to change x. A NaN
  // never compares as moved and ends in the infinity of the direction.
  for (int32_t j = 0; j < 400; ++j, step *= 10.0) {
    double moved = direction < 0 ? x - step : x + step;
    if (direction < 0 ? moved < x : moved > x) return moved;
  }
  return direction < 0 ? -HUGE_VAL : HUGE_VAL;
}

bool present(double bound) { return !is_special_value(bound); }

void range_error(DesignSpec *design, const ContinuousVarSpec &c, int32_t number) {
  const VarDescriptor *v = c.var;
  host_issue_message(174, number, v ? (int32_t)v->name_length : 0, v ? v->name : "");
  // The status is only ever raised, so a more serious one set earlier survives.
  if (design->status < 112) design->status = 112;
}

}  // namespace

extern "C" int32_t compute_spline_knots(ConstructedTerm *term, DesignSpec *design, HostPool *pool,
                                        void *sorted_files) {
  KnotSpec &k = *term->knots;
  int32_t m = k.degree < 0 ? 0 : k.degree;
  int32_t upper = m > 1 ? m : 1;
  // Shifting in 64 bits keeps 2^31 positive, so the size test below can refuse it; only the low
  // five bits of the exponent count, so 33 gives 2 knots.
  int64_t n64 = k.knot_count_log2 ? (int64_t)1 << (*k.knot_count_log2 & 31) : (int64_t)k.knot_count;
  if (n64 < 0) n64 = 0;
  int32_t members = term->continuous_member_count;
  auto take = [&](int64_t bytes) -> void * {
    if (bytes <= 0) return nullptr;
    void *p = host_pool_alloc(pool, (size_t)bytes, 0x3006);
    if (!p) levlib_no_memory(bytes);
    return p;
  };
  // Must come before the narrowing to 32 bits: past this test n and m + upper + n both fit an
  // int32_t.
  if (n64 + 2 * (int64_t)upper > kMostKnots) {
    levlib_no_memory(8 * (n64 + 2 * (int64_t)upper));
    return 1;
  }
  int32_t n = (int32_t)n64;
  k.total_knots = 0;
  k.bspline_work = m > 0 ? static_cast<double *>(take(16 * (int64_t)m)) : nullptr;
  k.knots_per_variable = static_cast<int32_t *>(take(4 * (int64_t)members));
  k.knot_vectors = static_cast<double **>(take(8 * (int64_t)members));
  // take() also returns null for a size of zero, so null counts as a failure only where something
  // was requested.
  if ((m > 0 && !k.bspline_work) || (members > 0 && (!k.knots_per_variable || !k.knot_vectors))) return 1;
  int32_t u = 0;
  // Cubic with 5 interior knots: 3 + 3 + 5 = 11 knots per member.
  if (k.method >= KNOT_EQUAL && k.method <= KNOT_PERCENTILES) u = m + upper + n;
  if (k.method == KNOT_LIST_WITH_BOUNDARY) u = n;
  double eps = widening_step(m);
  for (int32_t i = 0; i < members; ++i) {
    const ContinuousVarSpec &c = design->continuous_vars[term->continuous_members[i]];
    double lo = c.centre - c.half_range, hi = c.centre + c.half_range;
    double lo1 = widen(lo, eps, -1), hi1 = widen(hi, eps, 1);
    // n interior knots cut the range into n + 1 parts: 0 to 10 with n = 4 gives s = 2 and knots 2,
    // 4, 6, 8.
    double s = (hi - lo) / (n + 1.0);
    bool equal = k.method == KNOT_EQUAL || k.method == KNOT_EQUAL_ALT;
    double *t = nullptr;
    if (k.method == KNOT_LIST_WITH_BOUNDARY) {
      // The first m and last max(m, 1) entries are boundary knots and may lie outside the data.
      // With m = 3 and n = 11 entries 3 and 7 are tested; those between rely on the ascending
      // order.
      int32_t first = m, last = n - upper - 1;
      if (k.listed && ((first < n && k.listed[first] < lo) || (last >= 0 && last < n && k.listed[last] > hi))) {
        range_error(design, c, 91);
        return 1;
      }
      // Not copied: the members all point at the same listed vector.
      t = k.listed;
    } else if (k.method >= KNOT_EQUAL && k.method <= KNOT_PERCENTILES) {
      if (k.method == KNOT_LIST && n > 0 && (!k.listed || k.listed[0] < lo || k.listed[n - 1] > hi)) {
        range_error(design, c, 63);
        return 1;
      }
      t = static_cast<double *>(take(8 * (int64_t)u));
      if (!t) return 1;
      // Lower part.
      if (m > 0) {
        if (present(k.lower_bound) && k.lower_bound < lo1) {
          t[0] = k.lower_bound;
          // Even steps from the bound up to the widened minimum: m = 3, bound -2 and minimum 0
          // give -2, -1 and about 0. For m = 1 the loop is empty, so m - 1 never divides as zero.
          for (int32_t j = 1; j < m - 1; ++j) t[j] = k.lower_bound + j * (lo1 - k.lower_bound) / (m - 1);
          if (m >= 2) t[m - 1] = lo1;
        } else if (equal && !k.repeat_boundary) {
          // Continues the interior spacing below the range: lo = 0, s = 2, m = 3 gives -4, -2 and
          // a last knot just under 0.
          for (int32_t j = 0; j < m - 1; ++j) t[j] = lo - (m - 1 - j) * s;
          t[m - 1] = lo1;
        } else {
          for (int32_t j = 0; j < m; ++j) t[j] = lo1;
        }
      }
      // Interior.
      double *inner = t + m;
      switch (k.method) {
        case KNOT_EQUAL:
        case KNOT_EQUAL_ALT:
          for (int32_t j = 0; j < n; ++j) inner[j] = lo + (j + 1) * s;
          break;
        case KNOT_LIST:
          for (int32_t j = 0; j < n; ++j) inner[j] = k.listed[j];
          break;
        case KNOT_RANGE_FRACTIONS:
          for (int32_t j = 0; j < n; ++j) inner[j] = lo + (k.listed ? k.listed[j] : 0.0) * (hi - lo);
          break;
        case KNOT_PERCENTILES:
          if (!term->needs_sorted_values || !sorted_files ||
              percentile_knots_from_files(static_cast<SortedValueFiles *>(sorted_files), &k,
                                          term->continuous_members[i], n, inner) != 0)
            return 1;
          break;
        default: break;
      }
      // Upper part.
      double *top = inner + n;
      if (present(k.upper_bound) && k.upper_bound > hi1) {
        if (m < 2) {
          top[0] = k.upper_bound;
        } else {
          for (int32_t j = 0; j < m - 1; ++j) top[j] = hi1 + j * (k.upper_bound - hi1) / (m - 1);
          top[m - 1] = k.upper_bound;
        }
      } else if (equal && !k.repeat_boundary) {
        top[0] = hi1;
        // Same spacing carried on above the range: with lo = 0, s = 2, n = 4 and m = 3 the knots
        // after hi1 are 12 and 14.
        for (int32_t j = 1; j < upper; ++j) top[j] = lo + (n + 1 + j) * s;
      } else {
        for (int32_t j = 0; j < upper; ++j) top[j] = hi1;
      }
    }
    if (!t) continue;
    k.knots_per_variable[i] = u;
    k.total_knots += u;
    k.knot_vectors[i] = t;
  }
  // A cubic with 11 knots has 11 + 1 - 3 = 9 columns, which is n + m + 1 for n = 5. Degree 0 has
  // one column per knot.
  int32_t columns = m != 0 ? u + 1 - m : u;
  if (u == 0 || columns < 0) columns = 0;
  k.columns_per_variable = columns;
  k.work = static_cast<double *>(take(8 * (int64_t)(m + 1)));
  if (!k.work) return 1;
  // Tested in 64 bits before the 32-bit product below, which could otherwise overflow.
  if ((int64_t)columns * members > kMostKnots) {
    levlib_no_memory(8 * (int64_t)columns * members);
    return 1;
  }
  term->column_count = members > 0 ? columns * members : 0;
  return 0;
}
