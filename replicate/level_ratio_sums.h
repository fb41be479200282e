// The RATIO pairs within DOMAIN levels to twice the precision, for the
// replicates of the jackknife, BRR (and Fay's) and the bootstrap where the
// units are clusters.  A level's denominator total may be small beside terms
// that cancel (1e16, 1, -1e16 and 15; 1 + 2^-52 and -1): the ordinary sums
// of the replicates then lose its digits.  Here every cluster's sums of w y
// and w x in each level, pair and post-stratum are kept to twice the
// precision with a bound on their rounding, and each replicate's totals are
// formed from them (the jackknife's from the deleted unit's stratum), so
// that a replicate's ratio is that of exact arithmetic, or known to lie
// within its rounding of no denominator (RunningSum's add_joined_bounded
// and the rules built on it, whose bounds ratio_rounding reads).  Past half of MEMSIZE (and of its
// default) they are not kept (a NOTE says so) and the ordinary sums stand,
// as they do with supplied replicate weights and without CLUSTER.
#ifndef ORV_REPLICATE_LEVEL_RATIO_SUMS_H
#define ORV_REPLICATE_LEVEL_RATIO_SUMS_H

#include <stdint.h>

#include <cmath>
#include <vector>

#include "frame/twice_precision.h"

namespace orv_rep {

// A unit's (or stratum's) sums of one key: the key is ((t - 1) Q + q) P + p
// for DOMAIN target t, pair q of Q and post-stratum p of P.
struct LevelRatioCell {
  int64_t key = 0;
  RunningSum num, den;
};

// A pair's numerator and denominator totals within a level, post-stratified
// as the blocks are, and the bounds on their rounding; finite: all of them
// are numbers.
struct LevelRatio {
  TwiceDouble num, den;
  double num_err = 0, den_err = 0;
  bool finite = false;
};

// How far a ratio q of a pair's totals may lie from that of exact
// arithmetic: its sums' rounding relative to them, and the quotient's own.
inline double ratio_rounding(const LevelRatio &l, double q) {
  const double n = std::fabs(l.num.hi);
  return std::fabs(q) * ((n > 0 ? l.num_err / n : 0) + l.den_err / std::fabs(l.den.hi) + 0x1p-100);
}

// The whole sample's ratio of a pair within a DOMAIN level: its totals;
// whether its denominator total lies within its rounding of 0 (not known);
// the ratio to twice the precision and its ratio_rounding.
struct WholeLevelRatio {
  LevelRatio totals;
  bool unknown_denominator = false;
  TwiceDouble ratio;
  double rounding = 0;
};

struct LevelRatioSums {
  bool active = false;
  int32_t Q = 0, P = 1;
  int64_t keys = 0;
  // The whole sample's sums per key.
  std::vector<RunningSum> full_num, full_den;
  // The units' sums (unit u's are [unit_ptr[u], unit_ptr[u + 1]), keys
  // ascending), and for the jackknife the strata's (formed from the units').
  std::vector<int64_t> unit_ptr, stratum_ptr;
  std::vector<LevelRatioCell> unit_cells, stratum_cells;
  // The replicate in hand: its sums per key, and the keys it changed from
  // the whole sample's (the jackknife's; the others change every key).
  std::vector<RunningSum> num, den;
  std::vector<int64_t> changed;
  // BRR and the bootstrap: the sums of each part of the units (parts x 2 x
  // keys), formed on the host's threads.
  std::vector<RunningSum> part_sums;
  // Per target and pair (T x pairs): replicates whose denominator total lies
  // within its rounding of 0 but is not known to be 0.
  std::vector<int32_t> unknown;
  // Per DOMAIN target and pair ((T - 1) x Q, as the keys): the whole
  // sample's ratio, which no replicate changes.
  std::vector<WholeLevelRatio> whole;

  int64_t key(int32_t t, int32_t q, int32_t p) const { return ((int64_t)(t - 1) * Q + q) * P + p; }
};

}  // namespace orv_rep

#endif
