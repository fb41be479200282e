// The in-memory estimation's records and helpers, shared by its files: the
// pass's dimensions and work arrays (in_memory_work.cpp), what it reads of a
// row (in_memory_row_values.cpp), the first pass (in_memory_first_pass.cpp),
// the linearized values (in_memory_linearize.cpp), the variances and final
// statistics (in_memory_finish.cpp), the covariances of DOMAIN level means
// (in_memory_domain_cov.cpp) and the rows kept for the DOMAIN levels
// (in_memory_level_rows.cpp); the entry points are in in_memory.cpp.
#ifndef ORV_STORE_IN_MEMORY_PASS_H
#define ORV_STORE_IN_MEMORY_PASS_H

#include <stdint.h>
#include <stddef.h>

#include <algorithm>
#include <vector>

#include "design/design_context.h"
#include "estimate/cell_moments.h"
#include "frame/host_ranges.h"
#include "frame/large_array.h"
#include "estimate/doda_vector.h"
#include "estimate/estimate.h"
#include "estimate/level_units.h"
#include "frame/missing_values.h"
#include "frame/return_codes.h"
#include "frame/twice_precision.h"
#include "host/host_api.h"
#include "numeric/log_scale.h"
#include "setup/proc_context.h"
#include "store/in_memory.h"
#include "store/in_memory_store.h"
#include "store/store.h"

namespace orv_inmem {

inline bool special(double x) { return is_special_value(x) != 0; }

// The sums of pass one of a continuous variable in one target, to twice the
// precision, with e = 1 for a row of the target that has a value (else 0) and
// K the variable's shift: overall sum a e, sum a e (y - K) and sum a e ln(y /
// c); per post-stratum also sum a over every row that reaches the variable.
// With geometric means c is the target's centre (log_ratio): its mean from
// the engine's pass where that is a positive number, else its first value;
// least and most are its smallest and largest values (pass one).
struct ContSums {
  TwiceDouble e, y, g;
  double centre = 0, least = HUGE_VAL, most = 0;
  // With clusters, the PSUs and (with post-strata) the post-strata that
  // hold the target's rows with the variable (pass two), whose linearized
  // values are 0 where they are one of each (level_units.h).
  orv_level_units::LevelRowsHeld held;
};
struct PostSums {
  TwiceDouble a, e, y, g;
};

// The sums of one RATIO pair in one target, e = 1 for a row of the target
// with both values, Kn and Kd the sides' shifts: sum a e num, sum a e den,
// sum a e, sum a e (num - Kn), sum a e (den - Kd), and per post-stratum
// sum a, sum a e and the two sums about the shifts.  At the end of pass one
// the ratio R and the denominator's total X, the target's means about the
// shifts (dy, dx), and per post-stratum the weighted mean of e r,
// r = (num - Kn - dy) - R (den - Kd - dx) (ps_out), all to twice the
// precision.
struct PairPostSums {
  TwiceDouble a, e, ny, nx;
};
struct PairSums {
  TwiceDouble num, den, e, ny, nx;
  std::vector<PairPostSums> ps;
  TwiceDouble R, X, dy, dx;
  // A ratio outside the range of numbers is taken times 2^-held
  // (held_quotient), and R, dy, the post-strata's means and the numerator's
  // terms with it; 0 for any other.
  int32_t held = 0;
  std::vector<TwiceDouble> ps_out;
  // The rest of the pair's sums of linearized values (as ZArrays): of each
  // PSU sum (psu_lo) and of each stratum's mean of them (h_lo) with
  // clusters; without, per stratum the shift (h_shift, h_lo) and the count.
  std::vector<double> psu_lo, h_lo, h_shift, h_count;
};

// The kinds of linearized values summed per PSU or stratum: the mean's, the
// total's, the mean logarithm's, a level proportion's and a level total's.
enum ZKind { kZMean, kZTotal, kZLog, kZLevel, kZLevelTotal, kZKinds };

// The linearized values are formed to twice the precision and summed so
// that values far from 0 but close to one another keep the digits of their
// spread.  With clusters their sums per PSU are kept to twice the precision
// (psu, psu_lo, added by add_joined_to), and so are the stratum means of
// those sums (h_sum, h_lo);
// the deviations from them are rounded once.  Without clusters they are
// summed per stratum about the first value added there (the shift: shift,
// h_lo), rounded once when the shift is taken off: the sum and the sum of
// squares of the deviations (h_sum, h_ss) and their count.  A kind's arrays
// in one set; a null array is one that its condition does not call for.
struct ZArrays {
  double *psu, *psu_lo, *h_sum, *h_ss, *h_lo, *shift, *count;
};

// Adds z to a stratum's sums about its shift (the first value added).
inline void add_shifted(double &sum, double &ss, double &shift, double &shift_lo, double &count, TwiceDouble z) {
  if (count == 0) shift = z.hi, shift_lo = z.lo;
  const double d = twice_difference(z.hi, z.lo, shift, shift_lo);
  sum += d;
  ss += d * d;
  count += 1;
}

// The sum of squared deviations from their mean of the values of n units,
// `count` of them added about `shift` into sum and ss, the others 0: for
// any n, sum z^2 - (sum z)^2 / n.
inline double centred_ss(double sum, double ss, double shift, double count, double n) {
  const double k = n - count, s1 = sum - k * shift;
  return ss + k * shift * shift - s1 * s1 / n;
}

// The mean over n units of a stratum's PSU sums, whose sum is hi + lo:
// turned into it in place.
inline void to_stratum_mean(double &hi, double &lo, double n) {
  const TwiceDouble m = n > 0 ? twice_quotient(TwiceDouble{hi, lo}.normalized(), TwiceDouble{n, 0}) : TwiceDouble{0, 0};
  hi = m.hi;
  lo = m.lo;
}

// One set of work arrays: the whole sample or one DOMAIN level.
struct Set {
  InMemoryWork *w = nullptr;
  DomainLevel *level = nullptr;  // null: the whole sample
  int32_t request = -1, number = -1;  // a DOMAIN level's request and its number there
  double *units_h = nullptr;     // V x H, a level's units per stratum
  double *cat_units_h = nullptr; // K x H
  uint8_t *psu_seen = nullptr;   // V x U, the PSUs holding the variable (with clusters)
  uint8_t *cat_psu_seen = nullptr;  // K x U
  // Whether the set adds the PSU flags above: every level of a request
  // shares its first level's (the rows of the whole request set them).
  // Read through continuous_psus and categorical_psus.
  bool owns_seen = true;
  // Whether its sums of linearized values are its strata's (centre_set).
  bool centred = false;
  std::vector<ContSums> cont;    // V
  // Per categorical variable, as ContSums::held (with post-strata).
  std::vector<orv_level_units::LevelRowsHeld> cat_held;  // K
  std::vector<PostSums> post;    // V x P
  std::vector<PairSums> pairs;   // per RATIO statement and pair, in order
  // Per kind of linearized value, its arrays: those of the work arrays and
  // the rest, allocated with them (the mean's lo parts are in the work
  // arrays).
  ZArrays z[kZKinds] = {};
};

// What a row adds to a DOMAIN level's sums of pass one: the parts that every
// level of the request adds alike (the units and PSUs that hold a variable,
// the post-strata's weights) and the parts only the level's own rows add.
enum RowParts { kSharedPart = 1, kOwnPart = 2, kAllParts = 3 };

// The group's rows that pass one keeps for the DOMAIN levels' passes, so
// that a level visits its own rows: each row mapped, with its weight a (as
// the passes hold it), stratum, PSU and post-stratum (-1 without
// post-strata) as pass one found them (in a file after the row, as 4
// doubles).  Within half of MEMSIZE they are held in memory, with per
// request each row's level and their numbers level by level in row order
// (one counting sort); past it they are in a utility file in row order,
// and per request in one ordered by level through the host sort (stable:
// a level's rows stay in row order), read a block at a time within a
// quarter of MEMSIZE.  Either way a level's sums take the same rows in the
// same order (in_memory_level_rows.cpp).
struct RowDesign {
  double a;
  int32_t h, u, ps;
};
constexpr size_t kDesignDoubles = 4;

// Kept rows in memory: the held rows, or a block read from a file (row r
// at rows + r * stride, its design designs[r]).  levels[d][r] is row r's
// level of DOMAIN request d (-1: none).
struct RowBlock {
  const double *rows = nullptr;
  size_t stride = 0;
  const RowDesign *designs = nullptr;
  size_t count = 0;
  const std::vector<int32_t> *levels = nullptr;
  const double *row(size_t r) const { return rows + r * stride; }
  const RowDesign &design(size_t r) const { return designs[r]; }
};

// A level's rows in a block: positions first .. end, each the block's
// record order[x] (the held rows' lists) or x (a block of a file ordered
// by level).
struct LevelSlice {
  int32_t level = 0;
  const int32_t *order = nullptr;
  int32_t first = 0, end = 0;
  size_t at(int32_t x) const { return order ? (size_t)order[x] : (size_t)x; }
};

struct KeptRows {
  bool on = false, held = false;
  size_t width = 0, stride = 0;  // doubles of a row, of a record in a file
  size_t count = 0;              // rows kept
  int32_t requests = 0;
  // Held: the rows and their designs, per request each row's level and the
  // lists of level j's rows order[start[j] .. start[j + 1]).
  LargeVector<double> held_rows;
  std::vector<RowDesign> held_design;
  std::vector<std::vector<int32_t>> level, start, order;
  // In files: the records in row order (rows), and per request by level;
  // the records a block holds, and the block read (its designs and levels).
  UtilityFile *rows = nullptr;
  std::vector<UtilityFile *> by_level;
  // Per request, the first record of each level in its file ordered by
  // level (after the records of no level), and the count past the last.
  std::vector<std::vector<size_t>> file_start;
  size_t block_rows = 0;
  LargeVector<double> block;
  std::vector<RowDesign> block_design;
  std::vector<std::vector<int32_t>> block_level;
  KeptRows() = default;
  KeptRows(const KeptRows &) = delete;
  KeptRows &operator=(const KeptRows &) = delete;
  ~KeptRows() { close(); }
  void close() {
    if (rows) host_utilfile_close(rows, 1);
    rows = nullptr;
    for (UtilityFile *f : by_level)
      if (f) host_utilfile_close(f, 1);
    by_level.clear();
  }
};

struct Pass {
  ProcContext *ctx;
  InMemoryStore *s;
  int32_t V = 0, K = 0, H = 1, U = 0, P = 0, LA = 0;  // LA: levels of all categorical variables
  bool strata = false, clusters = false, ps = false, geo = false, ratios = false;
  int32_t rows = 0;                  // rows of the store's file after pass one
  std::vector<int32_t> lev_off;      // per categorical variable, its first level in the level arrays
  std::vector<Set> sets;             // 0: the whole sample, then every level of every request
  std::vector<int32_t> set_base;     // per DOMAIN request, the set of its first level
  std::vector<int32_t> pair_base;    // per RATIO statement, the index of its first pair in Set::pairs
  KeptRows kept;
  // With clusters, for the DOMAIN levels' geometric means without
  // post-strata: per request, each PSU's state of estimate/level_units.h
  // (empty else), taken as pass two walks the whole sample, before the
  // levels' passes; what a level's PSU units add to the shared flags.
  std::vector<std::vector<int32_t>> psu_unit_state;
  // Per continuous variable its shift K, the engine's (its first value of
  // the BY group): the sums of pass one are taken of y - K (formed exactly),
  // so that they carry no size of the values.
  std::vector<double> shift;
  // Per kind of linearized value and row of its arrays (a continuous
  // variable, or a level of the level arrays), the power of 2 k its values
  // are summed at: so small that their squares would underflow, they are
  // held times 2^k and their variances times 2^2k (variance_scale; 0 else).
  std::vector<int32_t> zscale[kZKinds];
  // The power of 2 of row `row` of a kind of linearized value in the set of
  // work arrays w: a DOMAIN level's own for the means and totals of its
  // continuous variables (InMemoryWork::own_zscale), else zscale.
  int32_t zscale_of(const InMemoryWork *w, int32_t kind, size_t row) const {
    if (w && w->own_zscale && (kind == kZMean || kind == kZTotal) && row < (size_t)V)
      return w->own_zscale[(size_t)kind * (size_t)V + row];
    return zscale[kind][row];
  }
  // The power of 2 k at which the passes hold the post-stratified weights
  // (0 but for controls whose total lies above 2^256: it brings that total
  // near 1, so that the sums of the weights and of their products with the
  // values stay numbers).  Means, proportions and ratios do not see it; the
  // totals are taken back from it, their variances held at it.  The store's
  // file keeps the weights as they are.  Held in the store
  // (held_weight_scale, set by setup), for its other passes.
  int32_t ka() const { return s->held_weight_scale; }
  double scaled_weight(double a) const { return ka() == 0 ? a : ldexp(a, ka()); }
  // A stored row's weight as the passes hold it: the adjusted weight where
  // the store keeps one, else weight times frequency, times 2^ka.
  double row_weight(const double *row) const {
    return scaled_weight(s->adjusted_weights_stored ? row[s->adjusted_weight_column] : row[0] * row[1]);
  }
  // The same for a RATIO pair's values, from its ratio R (0 for none).
  static int32_t pair_scale(const PairSums &c) {
    const double R = c.R.hi;
    return !is_special_value(R) && R != 0 ? variance_scale(ilogb(R < 0 ? -R : R)) : 0;
  }

  void *alloc(size_t bytes) { return group_alloc(ctx, bytes ? bytes : 8); }
  double *doubles(size_t n) { return static_cast<double *>(alloc(sizeof(double) * n)); }
  bool flagged(int32_t i) const { return s->continuous_missing && s->continuous_missing[i]; }
  bool cat_flagged(int32_t k) const { return s->categorical_missing && s->categorical_missing[k]; }
  static double &at(double *a, size_t i, size_t j, size_t n) { return a[i * n + j]; }
  int32_t levels(int32_t k) const { return ctx->categorical_vars[k].level_count; }
  // The level arrays' row of level l of categorical variable k.
  size_t lrow(int32_t k, int32_t l) const { return (size_t)lev_off[(size_t)k] + (size_t)l; }
  int32_t column(int32_t k, int32_t l) const { return ctx->categorical_vars[k].first_column + l; }
  // A level of the variable that is an analysis column.
  bool analysis_level(int32_t k, int32_t l) const {
    const ClassVarEntry *e = &ctx->class_vars[ctx->categorical_vars[k].class_index];
    return ctx->missing_as_level || !(e->missing_flags && e->missing_flags[l]);
  }
  // f(k, l, column, level row) for every level of the categorical variables
  // that is an analysis column.
  template <class F>
  void each_analysis_level(F &&f) const {
    for (int32_t k = 0; k < K; ++k)
      for (int32_t l = 0; l < levels(k); ++l)
        if (analysis_level(k, l)) f(k, l, column(k, l), lrow(k, l));
  }
  DodaVector *vec(const Set &t, int32_t j) const { return t.level ? t.level->stats[j] : &ctx->column_stats[j]; }
  // The whole sample's stratum vector of column j.
  // (The vector of a level column in a stratum without the level is formed
  // into `formed`, valid until the next call.)
  const double *stratum_vec(int32_t j, int32_t h) const {
    return strata && ctx->stratum_stats && h < ctx->stratum_count ? whole_stratum_vector(ctx, h, j, &formed)->slot
                                                                    : ctx->column_stats[j].slot;
  }
  mutable DodaVector formed;
  int32_t stratum_of_psu(int32_t u) const {
    if (!strata) return 0;
    if (s->cluster_stratum && u >= 0 && u < s->cluster_levels) return s->cluster_stratum[u];
    return -1;
  }
};

// A row's value about a centre, to twice the precision: for a row of the
// target (e) v - K - (hi + lo) with v - K formed exactly, for any other row
// -(out + out_lo); missing when the centre is.
inline TwiceDouble centred(double v, double K, bool e, double hi, double lo, double out, double out_lo) {
  if (special(hi)) return TwiceDouble{missing_std(), 0};
  if (!e) return TwiceDouble{-out, -out_lo};
  return twice_subtract(two_sum(v, -K), TwiceDouble{hi, lo});
}

// z f to twice the precision (missing when z is): f is a row's weight a,
// or a / W.
inline TwiceDouble scaled(TwiceDouble z, TwiceDouble f) { return special(z.hi) ? z : twice_product(z, f); }

// The post-stratified linearized value of the mean for a row of value y in
// the post-stratum of centres c, aW its weight over the target's.
inline TwiceDouble mean_value(const StoreCentres &c, bool e, double y, double K, TwiceDouble aW) {
  return scaled(centred(y, K, e, c.mean, c.mean_lo, c.mean_out, c.mean_out_lo), aW);
}

inline int32_t host_failure(ProcContext *ctx, int32_t st) {
  host_report_status(nullptr, st);
  return ctx->rc = int_max(ctx->rc, RC_HOST_ERROR);
}

// The PSUs that a set's variance of a variable counts (with clusters): those
// its flags mark, the PSUs holding a row that reaches the variable (null:
// every PSU); and, for a DOMAIN level's geometric means without post-strata,
// a PSU whose rows all miss the variable where the level counts it as a
// unit of the value 0 (estimate/level_units.h: its state, from
// Pass::psu_unit_state).  Every reader of the PSU flags asks this.
struct PsuUnits {
  const uint8_t *seen = nullptr;   // the variable's row of the flags
  const int32_t *state = nullptr;  // per PSU (null: the flags alone)
  int32_t level = -1;
  bool operator()(int32_t u) const {
    return !seen || seen[u] || (state && orv_level_units::unit_of_level(state[u], level));
  }
};
PsuUnits continuous_psus(const Pass &p, const Set &t, int32_t i);
PsuUnits categorical_psus(const Pass &p, const Set &t, int32_t k);

// The pass's dimensions from the context and the store (in_memory_work.cpp).
bool setup(Pass &p);
// The work arrays of one set; false when memory runs out.  A DOMAIN level
// other than its request's first shares that one's PSU flags (`first`); a
// level's sums per PSU are attached by pass two, a batch of levels at a
// time (but where levels_keep_psu_sums).
bool allocate(Pass &p, Set &t, const Set *first);
// The doubles that the set's sums per PSU take (with clusters, for each
// kind of linearized value it sums: its rows times the PSUs, hi and lo).
size_t psu_doubles(const Pass &p, const Set &t);
// Gives the set's kinds of linearized values their sums per PSU from
// `room` (psu_doubles of them, zeroed), or takes them away (null).
void attach_psu_sums(const Pass &p, Set &t, double *room);
// Whether the DOMAIN levels keep their sums per PSU past pass two: the
// covariances of their post-stratified means read them.
bool levels_keep_psu_sums(const Pass &p);

// What the passes read of a row (in_memory_row_values.cpp).
int32_t level_index_error(Pass &p, int32_t k);
bool value_of(const Pass &p, const double *row, int32_t i, double *y, double *q);
bool side_value(Pass &p, const double *row, int32_t kind, int32_t column, int32_t var, int32_t level, double *x,
                double *q, bool *bad);
void pair_shifts(const Pass &p, const RatioPair *r, double *kn, double *kd);
int32_t domain_level_of(const Pass &p, const double *row, int32_t d);
bool design_of_row(const Pass &p, const double *row, int32_t *h, int32_t *u);

// The kept rows (in_memory_level_rows.cpp): whether the group's rows are
// kept (held in memory, room made for them, or a file begun); a row of
// pass one kept (false after a failed write, ctx->rc raised); after pass
// one, the levels' lists made or the files ordered by level (ctx->rc).
bool begin_kept_rows(Pass &p);
bool keep_row(Pass &p, const double *row, const RowDesign &g);
int32_t end_kept_rows(Pass &p);
// each_row_block and each_level_slice (below) visit them.
// The sums of pass one that every level of a request shares, copied from
// its first level, which alone adds them.
void copy_shared_sums(const Pass &p, const Set &from, Set &to);
// The set of level j of DOMAIN request d.
inline Set &level_set(Pass &p, int32_t d, int32_t j) { return p.sets[(size_t)p.set_base[(size_t)d] + (size_t)j]; }

// Pass one: weights, sums and means, then each set's centres
// (in_memory_first_pass.cpp).
int32_t pass_one(Pass &p);
void end_of_pass_one_set(Pass &p, Set &t);

// Pass two: the linearized values per PSU or stratum, and each set's final
// statistics from them (finalize_set): the whole sample's, then the DOMAIN
// levels' a batch at a time, each batch's sums per PSU within a quarter of
// MEMSIZE (in_memory_linearize.cpp); set_scales, which it calls first, sets
// Pass::zscale from the whole sample.
int32_t pass_two(Pass &p);
// The DOMAIN levels' sets sets[first .. end) whose sums per PSU pass two
// attaches together where its rows are in files: as many as fit in a
// quarter of MEMSIZE (one at least), in set order; every level in one
// where they take none or keep them (levels_keep_psu_sums).
struct LevelBatch {
  size_t first, end;
};
std::vector<LevelBatch> level_batches(const Pass &p);
void set_scales(Pass &p);

// z times 2^k, to twice the precision (a power of 2 changes no digit).
inline TwiceDouble at_power(TwiceDouble z, int32_t k) {
  return k == 0 ? z : twice_ldexp(z, k);
}

// The variances and final statistics of a set (in_memory_finish.cpp).
double fraction(const Pass &p, int32_t j, int32_t h);
// A set's sums of linearized values per PSU (with clusters) or about their
// shifts (without) turned into its strata's means and centred sums of
// squares, a DOMAIN level's unit counts into PSU counts first: once, by
// finalize_set, or before a level's sums per PSU are taken away (on the
// thread of its pass: it reads nothing that another level writes).
void centre_set(Pass &p, Set &t);
void finalize_set(Pass &p, Set &t);

// ---- the kept rows' blocks (in_memory_level_rows.cpp) ----

// Reads n records of the kept rows' file from record `first` into the
// block, with each row's level of every request; false after a failed read
// (ctx->rc raised).
bool read_kept_block(Pass &p, UtilityFile *file, size_t first, size_t n, RowBlock &out);
// The slices of the levels of DOMAIN request d in a block of its file
// ordered by level (its rows without a level left out).
void slice_block(const Pass &p, int32_t d, const RowBlock &b, std::vector<LevelSlice> &out);
// The slices of the held rows' levels of DOMAIN request d that have rows.
void held_slices(const Pass &p, int32_t d, std::vector<LevelSlice> &out);
inline RowBlock held_block(const KeptRows &k) {
  return RowBlock{k.held_rows.data(), k.width, k.held_design.data(), k.count, k.level.data()};
}

// Calls f(block) for the kept rows in row order, a block at a time (the
// held rows: one block); false after a failed read (ctx->rc raised).
template <class F>
bool each_row_block(Pass &p, F f) {
  KeptRows &k = p.kept;
  if (k.held) {
    f(held_block(k));
    return true;
  }
  for (size_t first = 0; first < k.count; first += k.block_rows) {
    RowBlock b;
    if (!read_kept_block(p, k.rows, first, std::min(k.block_rows, k.count - first), b)) return false;
    f(static_cast<const RowBlock &>(b));
  }
  return true;
}

// Calls f(slice, block) for every level of DOMAIN request d that has rows
// in a block (of those in [first, end) alone, where given), on the host's
// threads (a level's call on one thread), the blocks in turn: so each
// level's rows come in row order; false after a failed read.  f must not
// call host services.
template <class F>
bool each_level_slice(Pass &p, int32_t d, F f, int32_t first = 0, int32_t end = INT32_MAX) {
  KeptRows &k = p.kept;
  std::vector<LevelSlice> slices;
  auto run = [&](const RowBlock &b) {
    if (first > 0 || end < INT32_MAX)
      slices.erase(std::remove_if(slices.begin(), slices.end(),
                                  [&](const LevelSlice &sl) { return sl.level < first || sl.level >= end; }),
                   slices.end());
    run_host_ranges((int64_t)slices.size(), 1, [&](int64_t x0, int64_t x1) {
      for (int64_t x = x0; x < x1; ++x) f(static_cast<const LevelSlice &>(slices[(size_t)x]), b);
    });
  };
  if (k.held) {
    held_slices(p, d, slices);
    run(held_block(k));
    return true;
  }
  // (In the file ordered by level, the records of levels first .. end - 1
  // alone where given.)
  const std::vector<size_t> &starts = k.file_start[(size_t)d];
  const size_t L = starts.size() - 1;
  const size_t lo = first > 0 ? starts[std::min((size_t)first, L)] : 0,
               hi = end < INT32_MAX ? starts[std::min((size_t)std::max(end, 0), L)] : k.count;
  for (size_t at = lo; at < hi; at += k.block_rows) {
    RowBlock b;
    if (!read_kept_block(p, k.by_level[(size_t)d], at, std::min(k.block_rows, hi - at), b)) return false;
    slice_block(p, d, b, slices);
    run(b);
  }
  return true;
}

// Calls f(set, row, delta) for each (request, level) of `targets` and each
// row of the block, delta 1 for the level's own rows and 0 for the others (a
// row whose DOMAIN value is missing lies in no level of the request, yet in
// its design as in the whole sample's); the levels on the host's threads (a
// level's rows on one thread, in row order).  f must not call host services.
template <class F>
void each_target_row(Pass &p, const std::vector<std::pair<int32_t, int32_t>> &targets, const RowBlock &b, F f) {
  run_host_ranges((int64_t)targets.size(), 1, [&](int64_t begin, int64_t end) {
    for (int64_t x = begin; x < end; ++x) {
      const auto [d, j] = targets[(size_t)x];
      Set &t = level_set(p, d, j);
      const std::vector<int32_t> &lv = b.levels[d];
      for (size_t r = 0; r < b.count; ++r) f(t, r, lv[r] == j ? 1.0 : 0.0);
    }
  });
}

}  // namespace orv_inmem

#endif
