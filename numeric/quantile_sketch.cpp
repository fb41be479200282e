/*
 * Summarises a weighted stream in k cells and reads approximate quantiles from them. Until k
 * observations have arrived they are kept sorted, each with its own weight. The k-th one turns the
 * weights into cumulative positions, and from then on an addition shifts positions and lets the
 * inner heights drift towards their ideal places, so the position array can be read only after
 * testing the count. A merge replays the cells of one sketch into a copy of the other, and a
 * missing first height marks a sketch as invalid.
 */
#include "numeric/quantile_sketch.h"

#include <cmath>
#include <cstring>

#include "frame/missing_values.h"

namespace {

const double kFuzz = 1.110223024625157e-13;
const double kMaxWeight = 9007199254740992.0;  // 2^53

inline double *heights(QuantileSketch *s) { return s->markers; }
inline double *positions(QuantileSketch *s, int32_t k) { return s->markers + k; }
inline const double *heights(const QuantileSketch *s) { return s->markers; }
inline const double *positions(const QuantileSketch *s, int32_t k) { return s->markers + k; }

bool invalid(const QuantileSketch *s) { return double_bits(s->markers[0]) == MISSING_STD_BITS; }

// The weight that the stored cell i stands for.
double cell_weight(const QuantileSketch *s, int32_t k, int32_t i) {
  const double *pos = positions(s, k);
  if (s->count < k) return pos[i];
  return i == 0 ? pos[0] : pos[i] - pos[i - 1];
}

void adjust_markers(QuantileSketch *s, int32_t k) {
  double *h = heights(s), *n = positions(s, k);
  double W = s->total_weight;
  for (int32_t i = 1; i <= k - 2; ++i) {
    // Inner markers aim at evenly spaced positions: with k = 5 and W = 11, marker 2 belongs at 6.
    // Only whole steps are taken, so a gap below 1 leaves the marker alone.
    double desired = 1 + i * (W - 1) / (k - 1);
    double delta = desired - n[i];
    double d = std::floor(std::fabs(delta) + kFuzz);
    if (delta < 0) d = -d;
    // Bounded by the room that the neighbours leave.
    while (d > 0 && !(n[i + 1] - n[i] > d)) d -= 1;
    while (d < 0 && !(n[i] - n[i - 1] > -d)) d += 1;
    if (d == 0) continue;
    double parabolic = h[i] + d / (n[i + 1] - n[i - 1]) *
                                  ((n[i] - n[i - 1] + d) * (h[i + 1] - h[i]) / (n[i + 1] - n[i]) +
                                   (n[i + 1] - n[i] - d) * (h[i] - h[i - 1]) / (n[i] - n[i - 1]));
    // The parabola can overshoot a neighbour and break the ascending order; a straight line is
    // used then. With positions 1, 3, 7, heights 0, 2, 10 and d = 1, the parabola gives 3.5 and
    // the line would give 4.
    if (parabolic > h[i - 1] + kFuzz && parabolic < h[i + 1] - kFuzz) {
      h[i] = parabolic;
    } else {
      int32_t s2 = d > 0 ? 1 : -1;
      h[i] = h[i] + d * (h[i + s2] - h[i]) / (n[i + s2] - n[i]);
    }
    n[i] += d;
  }
}

}  // namespace

extern "C" {

size_t sketch_size(int32_t k) { return sizeof(QuantileSketch) + 2 * (size_t)(k > 0 ? k : 0) * sizeof(double); }

void sketch_init(QuantileSketch *s, int32_t k) {
  std::memset(s, 0, sketch_size(k));
  s->lower_extreme = missing_std();
  s->upper_extreme = missing_std();
}

int32_t sketch_add(QuantileSketch *s, int32_t k, double x, double w) {
  if (kMaxWeight - s->total_weight < w) {
    s->total_weight = missing_std();
    return SKETCH_STATUS_WEIGHT_OVERFLOW;
  }
  s->total_weight += w;
  s->count += 1;
  double *h = heights(s), *pos = positions(s, k);
  if (s->count <= k) {
    // Insertion from the top into the sorted observations.
    int32_t i = s->count - 1;
    while (i > 0 && h[i - 1] > x && !(std::fabs(h[i - 1] - x) <= kFuzz)) {
      h[i] = h[i - 1];
      pos[i] = pos[i - 1];
      --i;
    }
    h[i] = x;
    pos[i] = w;
    if (s->count == k) {
      // The sums must be formed before pos[0] is set: weights 2, 1, 3 become 2, 3, 6 and then 1,
      // 3, 6. The other order would alter the last position, which has to match the total weight.
      for (int32_t j = 1; j < k; ++j) pos[j] += pos[j - 1];
      pos[0] = 1;
    }
    return 0;
  }
  int32_t cell;
  if (x < h[0] - kFuzz) {
    if (is_special_value(s->lower_extreme)) {
      s->lower_extreme = x;
    } else {
      // The lowest value is held outside the markers and the first height takes the runner-up:
      // with h[0] = 10, adding 4, 7 and 2 gives extremes 4, 4, 2 and first heights 10, 7, 4.
      double lo = x < s->lower_extreme ? x : s->lower_extreme, other = x < s->lower_extreme ? s->lower_extreme : x;
      s->lower_extreme = lo;
      h[0] = other;
    }
    cell = 0;
  } else if (x > h[k - 1] + kFuzz) {
    if (is_special_value(s->upper_extreme)) {
      s->upper_extreme = x;
    } else {
      double hi = x > s->upper_extreme ? x : s->upper_extreme, other = x > s->upper_extreme ? s->upper_extreme : x;
      s->upper_extreme = hi;
      h[k - 1] = other;
    }
    cell = k - 2;
  } else {
    int32_t lo = 0, hi = k - 1;  // h[lo] <= x < h[hi]
    while (hi - lo > 1) {
      int32_t mid = (lo + hi) / 2;
      if (h[mid] < x - kFuzz || std::fabs(h[mid] - x) <= kFuzz) lo = mid;
      else hi = mid;
    }
    cell = lo > k - 2 ? k - 2 : lo;
  }
  // A position counts the weight up to its marker, so those above the cell of x rise by w.
  for (int32_t j = cell + 1; j < k; ++j) pos[j] += w;
  adjust_markers(s, k);
  return 0;
}

double percentile_position(int32_t t, double n, double p, double *lower, double *upper) {
  double phi = 1.110223024625157e-13 * n;
  if (phi > 1e-6) phi = 1e-6;
  double m = t == 4 ? (n + 1) * p : n * p;
  // Adding phi lets a product such as 2.9999999999999996 count as 3; g is then slightly negative
  // and is set to 0.
  double j = std::floor(m + phi);
  double g = m - j;
  bool zeroed = !(g > phi);
  if (zeroed) g = 0;
  double lo = j, hi = j + 1, weight = g;
  switch (t) {
    case 2: {
      double r = std::floor(m + 0.5);
      if (std::fabs(m - (std::floor(m) + 0.5)) <= phi) {
        r = std::floor(m);
        if (std::fmod(r, 2.0) != 0) r += 1;
      }
      lo = hi = r;
      weight = 0;
      break;
    }
    case 3: weight = zeroed ? 0 : 1; break;
    // With n = 4, p = 0.5 lands exactly on 2 and averages the zero-based ranks 1 and 2, while p =
    // 0.3 gives 1.2 and takes rank 1 alone.
    case 5: weight = zeroed ? 0.5 : 1; break;
    case 6:
      *lower = m - phi;
      *upper = m + phi;
      return 0.5;
    default: break;
  }
  auto clamp = [n](double v) {
    double r = (v < n ? v : n) - 1;
    return r < 0 ? 0.0 : r;
  };
  *lower = clamp(lo);
  *upper = clamp(hi);
  return weight;
}

int32_t sketch_quantile(const QuantileSketch *s, int32_t k, double p, double *result, int32_t definition) {
  if (invalid(s) || s->count == 0) {
    *result = missing_std();
    return 0;
  }
  const double *h = heights(s);
  double lo, hi, g;
  if (s->count > k) {
    // Past k observations the heights are read as k order statistics and the requested definition
    // is not used: k = 5 and p = 0.5 pick h[2].
    g = percentile_position(5, k, p, &lo, &hi);
    int32_t a = (int32_t)lo, b = (int32_t)hi;
    *result = (1 - g) * h[a] + g * h[b];
    return 0;
  }
  int32_t stored = s->count < k ? s->count : k;
  g = percentile_position(definition, s->total_weight, p, &lo, &hi);
  auto locate = [&](double position) {
    double cum = 0;
    for (int32_t i = 0; i < stored; ++i) {
      cum += cell_weight(s, k, i);
      // Positions are zero-based ranks in units of weight: with weights 2, 1, 3, position 2 falls
      // in the second cell, where the running sum reaches 3.
      if (cum >= position + 1) return i;
    }
    return stored - 1;
  };
  *result = (1 - g) * h[locate(lo)] + g * h[locate(hi)];
  return 0;
}

int32_t sketch_merge(QuantileSketch *target, const QuantileSketch *source, int32_t k, QuantileSketch *scratch) {
  if (!target || !source || !scratch) return SKETCH_STATUS_MERGE_FAILED;
  if (invalid(source)) {
    target->markers[0] = missing_std();
    return 0;
  }
  if (invalid(target)) return 0;
  const QuantileSketch *base = target, *other = source;
  if (source->count > target->count) {
    std::memcpy(scratch, source, sketch_size(k));
    base = scratch;
    other = target;
  } else {
    std::memcpy(scratch, target, sketch_size(k));
  }
  QuantileSketch *b = scratch;
  (void)base;
  if (b->count < k && other->count < k) {
    int32_t i5 = (int32_t)(0.05 * k), i95 = (int32_t)(0.95 * k);
    const double *hb = heights(b), *ho = heights(other);
    int32_t nb = b->count, no = other->count;
    if (i95 >= nb) i95 = nb - 1;
    int32_t j95 = i95 >= no ? no - 1 : i95;
    // Two partial sketches that barely overlap, with the 95% cell of one below the 5% cell of the
    // other, make the target invalid although the call returns 0.
    if (nb > 0 && no > 0 && (ho[j95] < hb[i5 < nb ? i5 : nb - 1] || hb[i95] < ho[i5 < no ? i5 : no - 1])) {
      target->markers[0] = missing_std();
      return 0;
    }
  }
  int32_t stored = other->count < k ? other->count : k;
  bool other_full = other->count >= k;
  // From the middle cell outwards, alternating below and above; every added
  // observation counts, so the counts add up.
  int32_t mid = stored / 2;
  for (int32_t off = 0; off <= stored; ++off) {
    int32_t cells[2] = {mid - off, off ? mid + off : -1};
    for (int32_t i : cells) {
      if (i < 0 || i >= stored) continue;
      double w = other_full ? cell_weight(other, k, i) : positions(other, k)[i];
      // Only the scratch copy has changed so far, so a failure leaves the target as it was.
      if (sketch_add(b, k, heights(other)[i], w) != 0) return SKETCH_STATUS_MERGE_FAILED;
    }
  }
  std::memcpy(target, b, sketch_size(k));
  return 0;
}

}  // extern "C"
