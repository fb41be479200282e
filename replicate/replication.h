// The replication engine's state of one BY group, shared by its files.
//
// One pass over the group's rows (the group pass) codes every kept row in
// the summary engine's numbering (stratum, unit, DOMAIN levels, categorical
// levels) and adds its weighted values to a vector of linear components:
// weight totals, centred weighted sums and centred log sums of the
// continuous columns, weight totals of the categorical levels, and the joint
// sums of the RATIO pairs, per target (the whole sample and every DOMAIN
// level) and per post-stratum.  The components of each unit (a PSU), of
// each stratum and of the whole sample are kept.  A replicate reweights
// units, so its components are a combination of unit and stratum totals:
// no replicate needs a pass over the rows.  Supplied replicate weights are
// the exception; their replicate components are summed in the same pass.
#ifndef ORV_REPLICATE_REPLICATION_H
#define ORV_REPLICATE_REPLICATION_H

#include <float.h>
#include <stdint.h>

#include <cmath>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "design/design_context.h"
#include "frame/missing_values.h"
#include "estimate/doda_vector.h"
#include "frame/twice_precision.h"
#include "quantile/weight_sums.h"
#include "replicate/kept_rows.h"
#include "replicate/level_ratio_sums.h"
#include "replicate/unit_file.h"
#include "replicate/unit_sums.h"
#include "setup/proc_context.h"

namespace orv_rep {

// Running sums of the deviations d = (replicate - full) of one statistic
// over the replicates that give it, each with its multiplier x, for the
// variance about the full sample's estimate (CENTER=SAMPLE) or about the
// mean of the replicates' estimates (CENTER=REPS, `centred`):
//   about 0:        u2 = sum x e^2, to twice the precision (u2 + u2_lo);
//   about the mean: e taken about the first deviation s, the replicates'
//                   running mean mu of e and, about it, q2 = sum x (e - mu)^2
//                   and p1 = sum x (e - mu), updated as each replicate moves
//                   the mean (Welford's way), so that deviations far from 0
//                   but close to each other, or a first one far from the
//                   rest, lose no digits, and mu keeps the digits of their
//                   spread (the covariances of level means are centred on
//                   it);
// with bx = sum x and n replicates.  They hold e = d m (about the mean:
// (d - s) m), m = 2^k (1 unless
// the largest deviation so far, top, lies below 2^-256 or above 2^256), so
// that squares of deviations however small or large are ordinary numbers:
// u2, q2 times m^2, mu and p1 times m; a power of 2 changes no digit.  An
// infinite deviation (an overflow) makes the sums infinite.
struct Acc {
  bool centred = false;
  double u2 = 0, u2_lo = 0, s = 0, s_lo = 0, mu = 0, q2 = 0, p1 = 0, bx = 0;
  bool infinite = false;
  int32_t n = 0;
  double m = 1, top = 0;
  int32_t k = 0;
  Acc() = default;
  explicit Acc(bool about_mean) : centred(about_mean) {}
  // (lo: the rest of a deviation known to twice the precision, which a
  // spread about the mean keeps.)
  void add(double x, double d, double lo = 0) {
    if (d == 0 && !centred) {
      // (The common deviation of a target that a replicate leaves as it
      // was: it adds nothing to the squares.)
      ++n;
      bx += x;
      return;
    }
    add_any(x, d, lo);
  }
  void add_any(double x, double d, double lo = 0) {
    // (Between 2^-256 and 2^256 no deviation needs a scale: nothing more to
    // look at there.)
    if ((top < 0x1p-256 || std::fabs(d) > 0x1p256) && !(std::fabs(d) <= top)) widen(std::fabs(d));
    if (!std::isfinite(d) || !std::isfinite(lo)) lo = 0;
    if (centred && n == 0 && std::isfinite(d)) s = d, s_lo = lo;
    const double e = scaled(d, lo);
    if (std::isinf(e)) infinite = true;
    ++n;
    if (!centred) {
      add_to(u2, u2_lo, x * e * e);
      bx += x;
      return;
    }
    const double before = mu;
    mu += (e - mu) / n;
    const double delta = mu - before, r = e - mu;
    q2 += delta * (delta * bx - 2 * p1) + x * r * r;
    p1 += x * r - delta * bx;
    bx += x;
  }
  // A deviation d (+ lo) as the sums hold it, at their scale: about the
  // first, d - s exact where they lie near each other.
  double scaled(double d, double lo = 0) const { return (centred ? (d - s) + (lo - s_lo) : d) * m; }
  // A deviation of magnitude ad beyond the largest so far: the sums move to
  // the scale that brings it near 1, when it needs one (those of smaller
  // deviations before it may then lose what lies below the range of numbers,
  // nothing beside it).
  void widen(double ad) {
    if (!(ad <= DBL_MAX)) return;  // an overflow: the sums show it
    top = ad;
    const int32_t want = variance_scale(std::ilogb(ad));
    if (want == k) return;
    u2 = std::ldexp(u2, 2 * (want - k));
    u2_lo = std::ldexp(u2_lo, 2 * (want - k));
    q2 = std::ldexp(q2, 2 * (want - k));
    mu = std::ldexp(mu, want - k);
    p1 = std::ldexp(p1, want - k);
    k = want;
    m = std::ldexp(1.0, k);
  }
  // sum x (d - c)^2 about the replicates' mean of d (centered: those of an
  // Acc that keeps it) or about 0, times m^2.
  double squares(bool centered) const {
    if (infinite) return HUGE_VAL;
    if (centered && centred) return q2;
    return u2 + u2_lo;
  }
  // The magnitude of the terms whose difference `squares` is (times m^2):
  // the sum of squares about 0 (about the mean: as q2 and the mean about
  // the first deviation give it).
  double magnitude(bool centered) const {
    if (!centered || !centred) return squares(false);
    return q2 + std::fabs(2 * mu * p1) + mu * mu * bx;
  }
};

// The joint sums of one RATIO statement's numerator variable over one of
// its denominator variables: the rows where both are present.
struct RatioCombo {
  int32_t statement = 0;
  int32_t num_kind = 1, num_index = 0;  // 1: continuous index; 2: categorical index
  int32_t den_kind = 1, den_index = 0;
  int32_t offset = 0;                   // block offset of [weight, numerator sums, denominator sums]
  int32_t num_width = 1, den_width = 1; // 1, or the categorical variable's level count
  // Continuous over continuous: the block offset of the sum of the rows'
  // residuals y - rho x about the target's reference ratio rho
  // (ratio_reference), after the denominator sums; else -1.
  int32_t residual = -1;
};

// Where a component lies in a component vector.
struct Layout {
  int32_t V = 0, K = 0, E = 0;  // continuous and categorical analysis variables, DOMAIN effects
  int32_t T = 1;                // targets: the whole sample, then every DOMAIN level
  int32_t P = 1;                // post-strata (1 without)
  bool geo = false;
  bool poststrata = false;
  int32_t cont_stride = 2;      // per continuous column: weight, centred sum (, centred log sum)
  std::vector<int32_t> cat_offset, cat_levels;  // per categorical variable: [weight, level weights...]
  std::vector<RatioCombo> combos;
  std::vector<int32_t> first_target;            // per DOMAIN effect, the target of its level 0
  std::vector<int32_t> level_count;             // per DOMAIN effect
  int32_t B = 0;                // components of one target in one post-stratum
  int64_t M = 0;                // components of a vector
  int64_t psw = -1;             // first of the P post-stratum weight totals (whole sample, every row)
  int64_t at(int32_t p, int32_t t, int32_t off) const { return ((int64_t)p * T + t) * B + off; }
};

// Group::ratio_refs from the centres, once they are known (block_rows.cpp).
struct Group;
void settle_ratio_references(Group &g);

// The reference ratio rho 2^k of RATIO combination c within a target whose
// centres of the continuous columns are `centre`: the quotient of the two
// columns' centres (their means within the target), as rho near 1 and its
// power of 2 *k, about which the rows' residuals y - rho 2^k x are summed
// (RatioReference), so that a replicate's ratio deviation keeps the digits of
// a proportion that the two columns share, and a factor of the columns
// changes no digit of it; rho is 0 where the combination has no residual or
// a centre is 0 or no number (its deviations are then formed from the two
// sides).
double ratio_reference(const double *centre, const RatioCombo &c, int32_t *k);

// A reference ratio rho 2^k as the rows' residuals are formed from it:
// rho 2^k itself where that is a normal number (y - rho 2^k x then rounds as
// y - rho (2^k x) does), else rho and k.
struct RatioReference {
  double rho = 0;     // 0: none
  int32_t k = 0;
  double scaled = 0;  // rho 2^k, or 0
  RatioReference() = default;
  RatioReference(double r, int32_t p) : rho(r), k(p) {
    const double s = r == 0 ? 0 : std::ldexp(r, p);
    scaled = std::fabs(s) >= DBL_MIN && std::fabs(s) <= DBL_MAX ? s : 0;
  }
  // A row's residual y - rho 2^k x, rounded once.
  double residual(double y, double x) const {
    return scaled != 0 ? std::fma(-scaled, x, y) : std::fma(-rho, std::ldexp(x, k), y);
  }
};

// A side of a ratio pair in a kept row: continuous column `index`, or
// whether categorical column `index` holds `level`; false when the row has
// none.
inline bool row_side_value(const Layout &L, const double *row, bool continuous, int32_t index, int32_t level,
                           double *value) {
  if (continuous) {
    const double y = row[4 + L.E + L.K + index];
    if (is_special_value(y)) return false;
    *value = y;
    return true;
  }
  const double l = row[4 + L.E + index];
  if (!(l >= 0)) return false;
  *value = (int32_t)l == level ? 1.0 : 0.0;
  return true;
}

// A class variable of the summary engine read from the rows: the row's raw
// value to the engine's 0-based level (-1 for none), through a cache of raw
// values and the engine's formatted level texts.
struct ClassReader {
  int32_t entry = -1;           // ClassVarEntry index
  int32_t var_number = 0;
  bool numeric = true;
  int32_t length = 8;           // bytes of the raw value in the row view
  int32_t view_offset = 0;
  std::unordered_map<uint64_t, int32_t> numbers;  // numbers, and texts of at most 8 bytes, by their bits
  std::unordered_map<std::string, int32_t> chars;
  std::unordered_map<std::string, int32_t> texts;  // right-trimmed engine text -> level
  bool texts_built = false;
  bool has_last = false;
  std::string last_raw;
  uint64_t last_bits = 0;
  int32_t last_level = -1;
  // The last values met (numbers, and texts of at most 8 bytes, by their bits).
  static constexpr int32_t kRecent = 8;
  uint64_t recent_bits[kRecent] = {};
  int32_t recent_level[kRecent] = {};
  int32_t recent_count = 0, recent_next = 0;
};

struct ReplicateQuantiles;

// The group's state, created by the group pass and released at the end of
// the group.
struct Group {
  Layout lay;
  // Design.
  bool stratified = false, clustered = false;
  int32_t H = 1;                          // strata (1 without STRATA)
  int32_t U = 0;                          // units
  std::vector<int32_t> unit_stratum;      // per unit
  std::vector<std::vector<int32_t>> stratum_units;  // per stratum, its units in reading order
  // Clustered designs: the units' components in unit_totals (U x M) while
  // they fit an eighth of MEMSIZE (dense_units); past it only those that a
  // unit's rows touch, in unit_ptr, unit_idx and unit_val below, or, past
  // that too, in unit_file (unit_sums.h).
  bool dense_units = false;
  std::vector<double> unit_totals;
  // Without clusters every kept row is a unit: its weighted components,
  // sparse (unit u's entries are [unit_ptr[u], unit_ptr[u + 1])).
  bool sparse_units = false;
  // For BRR and the bootstrap, which read the units stratum by stratum, the
  // entries are put in stratum order (reading order within a stratum) and
  // unit u's place is unit_at[u]; empty: the places are the units.
  std::vector<int64_t> unit_ptr;
  std::vector<int32_t> unit_idx;
  std::vector<double> unit_val;
  std::vector<int32_t> unit_at;
  // Past their share of MEMSIZE (unit_budget bytes) the units' components go
  // to unit_file (unit_file.h) and the vectors above stay empty; the
  // jackknife then reads them in turn through unit_cursor.
  int64_t unit_budget = 0;
  UnitFile unit_file;
  std::unique_ptr<UnitFile::Cursor> unit_cursor;
  UnitFile::Unit unit_read;
  std::vector<int64_t> unit_rows;         // clustered designs: per unit, its kept rows
  std::vector<double> stratum_totals;     // H x M (empty when sparse_strata)
  // When H x M sums pass their share of MEMSIZE (formed from the units'
  // after the pass): per stratum only the components its units touch,
  // ascending (stratum h's are [stratum_ptr[h], stratum_ptr[h + 1])), each
  // summed in the order of the units as the dense form would, and for
  // the jackknife and the bootstrap what each lost to rounding (stratum_lost) and the sum of
  // the later strata there (stratum_after); jk_first holds the sums of every
  // stratum after the first, added from the last.
  bool sparse_strata = false;
  std::vector<int64_t> stratum_ptr;
  std::vector<int32_t> stratum_idx;
  std::vector<double> stratum_val, stratum_lost, stratum_after;
  std::vector<double> jk_first;
  // The jackknife's walk over the sparse strata: the stratum it stands in,
  // the sums of the strata before and after it and its own sums and
  // rounding, dense (M each).
  int32_t jk_at = -1;
  std::vector<double> jk_before, jk_after, jk_here, jk_here_lost;
  // Units out of stratum order: the walk's sums before and after as it
  // arrived at every jk_every-th stratum (M each), where a walk back starts.
  int32_t jk_every = 0;
  std::vector<double> jk_mark_before, jk_mark_after;
  std::vector<double> full;               // M: the whole sample
  // The power of 2 every component is taken at (weight_total_scale of the
  // group's weight total, 0 with post-strata): sums of small weights times
  // small values stay numbers.  The sums are those of the weights times
  // 2^item_scale, which leaves means, proportions and ratios as they are;
  // the totals' deviations are taken back (set_variances).
  int32_t item_scale = 0;
  // The centres of the continuous columns' sums, per target and column
  // (T x V, the whole sample's first; the centres of the logarithms so only
  // with geometric means, else the whole sample's V): each target's sums are
  // taken about its own centre, so that a DOMAIN level far from the rest
  // keeps its own spread in its replicates; its logarithms are those of its
  // values over its geometric centre (log_ratio), so that values close
  // together keep the digits of their spread.  center_set is the whole
  // sample's, per column: 1 its centre is known, 2 its geometric centre too.
  std::vector<double> center, geo_center;
  std::vector<uint8_t> center_set;
  // Per target and column: whether its centre (bit 1) or geometric centre
  // (bit 2) waits for the whole sample's, copied when that is found (a level
  // without a mean of its own).
  std::vector<uint8_t> center_pending;
  // Per target and RATIO combination, its reference ratio
  // (ratio_reference), found once the centres are known.
  std::vector<RatioReference> ratio_refs;
  double centre(int32_t t, int32_t i) const { return center[(size_t)t * (size_t)lay.V + (size_t)i]; }
  double geo_centre(int32_t t, int32_t i) const { return geo_center[(size_t)t * (size_t)lay.V + (size_t)i]; }
  int64_t kept = 0, deleted = 0;
  // The kept rows, when a later step needs them (kept_rows.h): per row the
  // weight, the stratum, the unit, the post-stratum, the target of every
  // DOMAIN effect, the categorical levels and the continuous values
  // (row_width numbers); then, when the replicate quantiles or the
  // replicate-weight output need them, the row's supplied replicate weights
  // (R numbers from rep_column) and, for that output, the row's number among
  // the group's input rows (input_column).  Kept for the replicate
  // quantiles alone, they are dropped once their columns are built
  // (row_count stays).  With rows_only the pass keeps the rows and sums
  // nothing (ratios within domains under Taylor linearization).
  bool keep_rows = false;
  bool rows_only = false;
  int32_t row_width = 0;
  int32_t rep_column = -1, input_column = -1;
  KeptRows rows;
  int64_t row_count = 0;
  // Supplied replicate weights: their components (M x R, replicate fastest),
  // which replicates have a nonzero weight, and each row's weights when the
  // replicate quantiles need them (row x R, made from the kept rows).
  int32_t R = 0;
  std::vector<double> rep_totals;
  // M x R: the components summed with (replicate weight - weight), and
  // what those of weights (a value of 1) lost to rounding.
  std::vector<double> rep_shift, rep_shift_lo;
  std::vector<uint8_t> rep_nonempty;
  std::vector<double> row_repweights;
  // Post-strata: per post-stratum the control total (the store's numbering),
  // held times 2^ps_scale: 0 but for controls that total past 2^256, which
  // come near 1 so that the post-stratified sums stay numbers.  Means,
  // proportions, ratios and quantiles are as they are; the totals'
  // deviations are taken back (set_variances), and so are the weights
  // written out.
  std::vector<double> ps_controls;
  int32_t ps_scale = 0;
  // Replicates.
  std::vector<double> multiplier;         // per replicate
  std::vector<uint8_t> skip;              // empty replicates of supplied weights
  int32_t empty = 0;
  std::vector<int32_t> brr_first, brr_second;  // per stratum (BRR)
  std::vector<int8_t> signs;              // R x H (BRR): +1 selects the stratum's first unit
  std::vector<double> boot_lambda, boot_scale, boot_m;  // per stratum (bootstrap)
  // Where every stratum's lambda is 1: the least common multiple of the
  // m_h, which makes every factor (n_h / m_h) t a whole number; else 0.
  double boot_whole_scale = 0;
  // The same lambda and scale to twice the precision (the replicates' shifts).
  std::vector<TwiceDouble> boot_lambda2, boot_scale2;
  std::vector<double> draws;              // the current replicate's uniforms
  std::vector<double> tally;              // per unit's place (unit_place): draws of the current replicate
  std::vector<double> prefix, suffix;     // jackknife: sums of the strata before and after h
  std::vector<double> stratum_rounding;   // jackknife, bootstrap: per stratum, what its totals lost to rounding
  std::vector<double> jk_others;          // jackknife: the current replicate's sums of the other strata
  // The deviation sums of the replicates (per target t = 0 .. T-1).
  int32_t processed = 0;                  // replicates estimated
  std::vector<double> full_blocks;        // T x B: the whole sample's components, post-stratified
  // With the jackknife, whose deviations are formed from the replicates'
  // shifts (quotients_by_shift): the whole sample's components from the
  // strata's sums and what they lost to rounding, summed to twice the
  // precision and rounded once (M), which the shifts are exact against, and
  // post-stratified (T x B); else empty.
  std::vector<double> full_exact, full_exact_blocks;
  // The current replicate's post-stratified components and shifts (T x B
  // each; add_replicate's room, kept from one replicate to the next).
  std::vector<double> replicate_blocks, shift_blocks;
  std::vector<Acc> mean_acc, total_acc, geo_acc;  // T x V
  // T x V, with the geometric means: the whole sample's geometric mean at its
  // scale (gf 2^-k, with gf's log within the range of numbers: geo_live) and
  // the scale k its deviations are summed at.
  std::vector<uint8_t> geo_live;
  std::vector<double> geo_scaled;
  std::vector<int32_t> geo_scale;
  std::vector<int32_t> cont_invalid;      // T x V: replicates without weight in the column
  std::vector<int32_t> level_base;        // per categorical variable, its first level in the level arrays
  int32_t level_total = 0;
  std::vector<Acc> prop_acc, ltotal_acc;  // T x level_total
  std::vector<int32_t> cat_invalid;       // T x K
  struct PairRef {
    int32_t statement, pair, combo, num_level, den_level;
  };
  std::vector<PairRef> pairs;             // every pair of every RATIO statement
  std::vector<Acc> ratio_acc;             // T x pairs
  std::vector<int32_t> ratio_invalid;     // T x pairs
  std::vector<int32_t> ratio_held;        // T x pairs: the power of 2 the ratio is held at (hold_ratio)
  LevelRatioSums level_ratio;             // the pairs within DOMAIN levels to twice the precision
  // The covariances of the DOMAIN level means: per effect, cell (a, b) of
  // its lower triangle (a < b) and variable, the sums over the replicates
  // that hold both levels of the deviations e of the level means as their
  // mean_acc holds them (Acc::scaled: at its power of 2, about its first
  // deviation with CENTER=REPS), as the Acc's own: about 0,
  // ab = sum x e_a e_b to twice the precision (ab + ab_lo); about the
  // replicates' running means of e_a and e_b over these replicates (mean),
  // ab = sum x (e_a - mean_a)(e_b - mean_b) and p = sum x (e - mean) of
  // each side, updated as each replicate moves the means (Welford's way);
  // x = sum x and n replicates.  A level's variance, the cell (a, a), is
  // its mean_acc's, as in the Domain table; k per level and variable the
  // power of 2 of its deviations that the sums are at.
  struct CovSums {
    double ab = 0, ab_lo = 0, mean[2] = {0, 0}, p[2] = {0, 0}, x = 0;
    int32_t n = 0;
    // One replicate's deviations of the two sides, with multiplier w.
    void add(double w, double ea, double eb, bool centred) {
      ++n;
      if (!centred) {
        add_to(ab, ab_lo, w * ea * eb);
        x += w;
        return;
      }
      const double ma = mean[0] + (ea - mean[0]) / n, mb = mean[1] + (eb - mean[1]) / n;
      const double da = ma - mean[0], db = mb - mean[1], ra = ea - ma, rb = eb - mb;
      ab += da * (db * x - p[1]) - db * p[0] + w * ra * rb;
      p[0] += w * ra - da * x;
      p[1] += w * rb - db * x;
      mean[0] = ma, mean[1] = mb;
      x += w;
    }
    // Side 0 (a) or 1 (b) moved to a power of 2 `by` higher.
    void rescale(int side, int32_t by) {
      ab = std::ldexp(ab, by);
      ab_lo = std::ldexp(ab_lo, by);
      mean[side] = std::ldexp(mean[side], by);
      p[side] = std::ldexp(p[side], by);
    }
    // sum x (e_a - ca)(e_b - cb) about the levels' own means ca and cb
    // (centred) or about 0.
    double about(bool centred, double ca, double cb) const {
      if (!centred) return ab + ab_lo;
      const double sa = mean[0] - ca, sb = mean[1] - cb;
      return ab + sb * p[0] + sa * p[1] + sa * sb * x;
    }
  };
  std::vector<std::vector<CovSums>> cov_sum;   // per DOMAIN effect: cells x V
  std::vector<std::vector<int32_t>> cov_k;     // per DOMAIN effect: levels x V
  // Replicate quantiles: the sorted columns and the replicates waiting for
  // their quantiles (replicate_quantiles.cpp), and the deviation sums.
  bool quantiles = false;
  std::shared_ptr<ReplicateQuantiles> rq;
  std::vector<Acc> quant_acc;             // T x V x fractions
  // For the replicate-weight output: every replicate's post-stratification
  // factors (R x P) and the bootstrap's draws of every replicate (R x U).
  bool weights_output = false;
  std::vector<double> ps_factor;
  std::vector<uint16_t> boot_tally;
  std::vector<int32_t> jk_stratum;        // per replicate: the stratum of the deleted unit
  std::vector<double> jk_factor;          // per replicate: the reweighting factor of that stratum
  std::vector<double> jk_units;           // per replicate: the units n of that stratum (jk_factor n / (n - 1))
};

// Allocation failures of the containers end the group with 1016.
struct NoMemory {};

Group *group_of(DesignContext *d);

// group_pass.cpp
int32_t build_layout(ProcContext *ctx, Group &g);
int32_t read_group_rows(ProcContext *ctx, Group &g);
int32_t check_design(ProcContext *ctx, Group &g);
// replicate_weight_sums.cpp: whether a block's replicate-weight sums take
// their shortcuts (rows of sums with the same items copied, two rows of the
// same components summed at once: the same sums);
// set_replicate_sum_shortcuts(false) sums every row and item by itself (the
// tests compare the two).
bool replicate_sum_shortcuts();
void set_replicate_sum_shortcuts(bool on);
// Reads the next row of a reader by the host's request protocol: false at
// the end of its BY group, or after a failed read, whose status goes to
// *failure (when not null).
bool read_row(HostReader *reader, int32_t *failure);
// The STRATA levels (from 1) of the engine's stratum h; empty when unknown.
std::vector<int32_t> stratum_key(ProcContext *ctx, int32_t h);
// "NAME=value, ..." of stratum h for messages, or its number.
std::string stratum_name(ProcContext *ctx, int32_t h);

// stratum_sums.cpp
// Whether the method keeps what the strata's sums lost to rounding (the
// jackknife and the bootstrap, whose replicates' shifts subtract them).
bool strata_rounding(const ProcContext *ctx);
// Whether the strata's sums (H x M, four such arrays with `rounding`)
// pass a quarter of the units' share of MEMSIZE.
bool strata_past_share(const Group &g, int64_t M, bool rounding);
// The strata's sums from the units' after the pass: dense while they fit
// their share, else sparse; with `rounding` what they lost to rounding as
// well.  0, or a return code after the host's message.
int32_t form_stratum_sums(Group &g, int64_t M, bool rounding);
// The dense strata's sums from the units' in unit order (the sums the rows'
// pass adds), and with `rounding` what each lost to rounding (stratum_rounding).
int32_t dense_stratum_sums(Group &g, bool rounding);

// variance.cpp
int32_t begin_deviations(ProcContext *ctx, Group &g);
int32_t add_replicate(ProcContext *ctx, Group &g, int32_t r, const double *totals, const double *shift);
int32_t finish_variances(ProcContext *ctx, Group &g);
// The factor of post-stratum p in a component vector (as the post-stratified
// blocks are formed): its control over its weight total, 1 when the weights
// sum to 0 or the design has no post-strata.
double poststratum_factor(const Group &g, const double *vec, int32_t p);

// level_ratio_sums.cpp
// The sums of the RATIO pairs within DOMAIN levels to twice the precision,
// from the kept rows (after setup_method and the pairs of begin_deviations);
// inactive without such pairs, without CLUSTER, with supplied replicate
// weights, and past half of the pairs' memory (after a NOTE).  0, or a
// return code from reading the kept rows.
int32_t begin_level_ratio_sums(ProcContext *ctx, Group &g);
// Replicate r's sums (the bootstrap's from its current draws).
void level_ratio_replicate(ProcContext *ctx, Group &g, int32_t r);
// Pair q's totals within DOMAIN target t: the replicate's (`replicate`) or
// the whole sample's, post-stratified with the factors of the component
// vector vec.
LevelRatio level_ratio_of(const Group &g, int32_t t, int32_t q, const double *vec, bool replicate);

// replicate_quantiles.cpp
// The sorted columns of the replicate quantiles (every continuous column and
// target whose quantiles are asked for); 0, or a return code after its
// message when the work would not end in reasonable time.
int32_t begin_replicate_quantiles(ProcContext *ctx, Group &g);
// Takes replicate r (its component vector in totals) for the quantiles; the
// replicates taken are estimated together, on the host's threads, and their
// deviations added in replicate order.
// 0, or a return code after its message.
int32_t take_replicate_quantiles(ProcContext *ctx, Group &g, int32_t r, const double *totals);
// Estimates the replicates still waiting; after the last replicate.  0, or
// a return code after its message.
int32_t flush_replicate_quantiles(ProcContext *ctx, Group &g);
// The quantile arrays of target t (the whole sample or a DOMAIN level), or null.
PctlArrays *target_pctl(ProcContext *ctx, const Group &g, int32_t t);
// The quantiles at the shares[0 .. count) of the full sample's weighted
// distribution of column i within target t (the weights post-stratified
// with post-strata; quantile_at_share of distribution_search.h) into out,
// missing when the column is not kept.  0, or a return code after its
// message.
int32_t full_sample_quantiles(const Group &g, int32_t i, int32_t t, const double *shares, int32_t count,
                              orv_quant::Quantile *out);

// replicate_methods.cpp
// The method's replicates for the group: their number, multipliers and
// degrees of freedom; 0, or a return code after its message.
int32_t setup_method(ProcContext *ctx, Group &g);
// Draws what replicate r needs (the bootstrap's resample) and writes its
// component vector into out (M doubles) and its shift, the replicate's
// components less the whole sample's, into shift (M doubles): formed from
// the units' values so that what they share cancels (the jackknife's
// stratum total to twice the precision, BRR's difference of a stratum's two
// units, the bootstrap's values about their stratum's centres, supplied
// weights less the row's weight), never as the difference of the totals.
int32_t replicate_totals(ProcContext *ctx, Group &g, int32_t r, double *out, double *shift);
// The bootstrap's replicates in two steps: the draws of the next replicate
// from the step's stream, as a count per unit's place (0, or a return code after its
// message), and the replicate's totals from those counts.
int32_t bootstrap_tally(ProcContext *ctx, Group &g, double *tally);
void bootstrap_totals(const Group &g, const double *tally, double *out, double *shift);
// With the units' components in their file, BRR and the bootstrap form
// their replicates' totals a batch at a time from one read of the file:
// replicates r0 .. r0 + nb - 1 into out and their shifts into shift (nb x M
// each).  The bootstrap's counts
// of draws per unit come from tallies (nb x U) or, when null, are drawn
// again from the step's stream stratum by stratum (redraws_bootstrap), the
// stream left as after every draw of the batch, and with starts the state
// of the stream at each replicate's first draw into *starts (nb states of
// its state_length bytes).  0, or a return code after its message.
int32_t streamed_totals(ProcContext *ctx, Group &g, int32_t r0, int32_t nb, const double *tallies, double *out,
                        double *shift, std::vector<uint8_t> *starts = nullptr);
// The bytes that a batch of streamed replicates may take (their totals and
// the bootstrap's counts): half of the units' share of MEMSIZE.
int64_t streamed_room(const Group &g);
// The bytes that one replicate of such a batch takes: its totals, shift and the
// bootstrap's counts of draws (`kept`: per unit, as numbers; `redrawn`: per
// unit of the largest stratum); a batch holds as many as its room holds,
// and at least one.
int64_t streamed_replicate_bytes(const Group &g, bool kept, bool redrawn);
// The test count of the most bytes that a batch of streamed replicates took
// beyond what it may take (its room, or one replicate's bytes when those
// pass it), since the program began: 0 or less (INT64_MIN before any).
extern int64_t streamed_batch_excess;
// Whether the bootstrap's draws are made again from the stream rather than
// kept per unit: its units in their file and a stream that replays its
// draws from its state.
bool redraws_bootstrap(const ProcContext *ctx, const Group &g);
// The rows that replicate r weighs (those a file of the replicate would
// hold): without Fay's coefficient BRR leaves out the rows of the unit not
// selected in each stratum and the jackknife those of the deleted unit;
// every other replicate weighs every kept row.
int64_t replicate_rows(const ProcContext *ctx, const Group &g, int32_t r);
// The factor that replicate r (the current one for the bootstrap) gives
// the weights of unit u.
double unit_factor(const ProcContext *ctx, const Group &g, int32_t r, int32_t u);
// The same times a scale of replicate r that makes every factor of it a
// whole number where its definition is a rational one (Fay's 2 - f and f
// for the decimal f, the bootstrap's n / m times its counts where lambda is
// 1; BRR's 2 and 0 as they are), else unit_factor: the weights a replicate
// quantile reads, whose quantiles and shares no common scale changes.  The
// jackknife's replicates scale by n - 1 (jk_scale).
double quantile_unit_factor(const ProcContext *ctx, const Group &g, int32_t r, int32_t u);
// out += coef x the components of unit u.
void add_unit(const Group &g, int32_t u, double coef, double *out);
// Where unit u's components are in unit_ptr (its place).
// Stratum h's sum of component c, in either form.
double stratum_total(const Group &g, int32_t h, int64_t c);
// Adds coef x stratum h's sums to out (M), component by component.
void add_stratum(const Group &g, int32_t h, double coef, double *out);

inline size_t unit_place(const Group &g, int32_t u) { return g.unit_at.empty() ? (size_t)u : (size_t)g.unit_at[(size_t)u]; }

}  // namespace orv_rep

#endif
