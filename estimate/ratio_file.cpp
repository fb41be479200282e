// Ratios within DOMAIN levels, from the kept rows of the group pass
// (replicate/): every pair of every RATIO statement within every level of
// every DOMAIN effect.  Under Taylor linearization also the variance, with
// the units of the pair's sample outside the level entering as zeros; under
// a replication method only the estimate, whose variance comes from the
// replicates.
//
// One effect and one pair at a time (a job): a pass over the rows gives
// every level's sums; a second pass gives each row of the pair's sample its
// cell (stratum, unit, level) and its linearized value, and the rows are
// sorted by stratum and unit (in memory, within the rows' share of MEMSIZE,
// by one counting pass; else in a utility file through the host sort, by
// stratum and unit; both keep the rows of a unit in data order, so that the
// sums are the same to the last bit).  One sweep of the sorted rows
// then forms each cell's residual total, each stratum's units and, per
// level, the spread of its units' values about their stratum mean.  The
// work follows the rows and the cells that occur, not the levels times the
// units.
#include <float.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "estimate/cell_moments.h"
#include "estimate/doda_vector.h"
#include "estimate/domain.h"
#include "estimate/ratio.h"
#include "estimate/variance_scales.h"
#include "frame/host_sort.h"
#include "frame/missing_values.h"
#include "frame/return_codes.h"
#include "numeric/tdist.h"
#include "replicate/kept_rows.h"
#include "replicate/replication.h"
#include "setup/setup.h"

namespace {

inline bool finite(double x) { return !is_special_value(x); }
inline double MS() { return missing_std(); }

// A side of a pair in the row layout of the group pass.
struct Side {
  bool continuous = true;
  int32_t column = 0;   // continuous: its index; level: the categorical variable
  int32_t level = -1;   // the level of a categorical side
};

Side side_of(const ProcContext *ctx, int32_t kind, int32_t analysis_column) {
  Side s;
  if (kind == 1) {
    s.column = analysis_column;
    return s;
  }
  s.continuous = false;
  for (int32_t v = 0; v < ctx->categorical_count; ++v) {
    const CategoricalVar &c = ctx->categorical_vars[v];
    if (analysis_column >= c.first_column && analysis_column < c.first_column + c.level_count) {
      s.column = v;
      s.level = analysis_column - c.first_column;
    }
  }
  return s;
}

// The side's value in a row: false when the row has none.
inline bool side_value(const orv_rep::Group &g, const double *row, const Side &s, double *value) {
  return orv_rep::row_side_value(g.lay, row, s.continuous, s.column, s.level, value);
}

// The sums of a pair within one level.  wy, wx and w are the sums of w y,
// w x and w to twice the precision, from which the level's means are taken;
// wx3 the denominator total to three times it, from which whether the level
// has a denominator is judged.
struct LevelSums {
  double num = 0, den = 0, nobs = 0, wgt = 0;
  TwiceDouble wy, wx, w;
  ThriceSum wx3;
  // The ratio, the denominator total and the level's means, the centres
  // of the residuals (see linearized_value); no_denominator: the level's
  // rows have a denominator total of 0 (see has_no_denominator), and no
  // ratio; usable: the Taylor variance is formed.  A ratio outside the
  // range of numbers is R times 2^-held (held_quotient; `shown` the ratio as
  // shown), and the numerator's values are taken with it.
  double R = 0, X = 0, shown = 0;
  double R_lo = 0;  // the rest of R to twice the precision (0 for a ratio held at a power of 2)
  int32_t held = 0;
  TwiceDouble my, mx;
  bool no_denominator = false;
  bool usable = false;
  // From the sweep: the level's units and the strata that hold them (the
  // last one counted), its variance, and the running moments of its units'
  // values within the stratum in hand.
  int32_t units = 0;
  int32_t strata = 0, last_stratum = -1;
  double var = 0;
  int64_t k = 0;
  double mean = 0, m2 = 0;
  double noise = 0;  // the rounding the stratum's units' values carry (unit_noise)
  // The power of 2 its units' values are held at (variance_scale of R): so
  // small that their squares would underflow, they and var are held times
  // 2^scale, 2^2scale.
  int32_t scale = 0;
};

// Whether a level with rows has no denominator: its total, to three times
// the precision, lies within 2^44 times its own rounding of 0 (an exact 0,
// or terms that cancel to the rounding that formed them).  Any other total,
// however small beside its terms, is known to 2^-44 of itself, and the
// ratio and its variance are formed over it.  Relative to the sums, so that
// x or the weights in other units (times 2^k) leave the answer as it is.
// (Sums that overflowed are no total of 0.)
inline bool has_no_denominator(const LevelSums &ls) {
  const double X = ls.wx3.value().hi, e = ls.wx3.error(ls.nobs);
  return ls.nobs > 0 && std::isfinite(X) && std::isfinite(e) && within_rounding_of_zero(X, e);
}

// The level's ratio and denominator total, R and X: num / den of the plain
// sums, as the whole sample's; where one of them lost more than 2^-44 of
// itself to cancellation, from the sums to twice the precision (the
// denominator's to three times it).
inline void level_ratio(LevelSums &ls) {
  ls.held = 0;
  ls.R_lo = 0;
  if (ls.no_denominator) {
    ls.R = ls.shown = MS();
    ls.X = ls.den;
    return;
  }
  const TwiceDouble Y = ls.wy.normalized(), X = ls.wx3.value();
  if (!std::isfinite(ls.num) || !std::isfinite(ls.den) || (agrees_to_2p44(ls.den, X.hi) && agrees_to_2p44(ls.num, Y.hi))) {
    ls.R = held_quotient(ls.num, ls.den, &ls.held, &ls.shown);
    ls.X = ls.den;
  } else {
    const TwiceDouble q = twice_quotient(Y, X);
    const double m = std::fabs(q.hi);
    ls.R = ls.shown = finite(q.hi) ? q.hi : MS();
    if (q.hi != 0 && !(m >= DBL_MIN && m <= DBL_MAX))
      ls.R = held_quotient(Y.hi, X.hi, &ls.held, &ls.shown);
    ls.X = X.hi;
  }
  // R (held at 2^-held) to twice the precision, from the sums to twice the
  // precision, for the residuals (linearized_value).
  const TwiceDouble qh = twice_quotient(twice_ldexp(Y, -ls.held), X);
  if (finite(ls.R) && finite(qh.hi) && finite(qh.lo)) {
    const double r = twice_difference(qh.hi, qh.lo, ls.R, 0);
    if (std::fabs(r) <= 0x1p-40 * std::fabs(ls.R)) ls.R_lo = r;
  }
}

// The magnitude of a row's term (see linearized_value) in 32 bits: the
// leading half of its double (sign, exponent and 20 bits of its fraction),
// rounded up, so that it bounds the magnitude to 2^-20 of it.  A row keeps
// it in the room its level leaves, at no cost.
inline uint32_t packed_magnitude(double a) {
  uint64_t b;
  memcpy(&b, &a, sizeof b);
  uint32_t hi = (uint32_t)(b >> 32);
  if ((uint32_t)b != 0 && hi < 0x7FEFFFFFu) ++hi;
  return hi;
}
inline double unpacked_magnitude(uint32_t m) {
  const uint64_t b = (uint64_t)m << 32;
  double a;
  memcpy(&a, &b, sizeof a);
  return a;
}

// A row of the pair's sample in memory, in its place among the rows sorted
// by stratum and unit (its key, the unit with clusters or the stratum
// without, where every row is a unit of its own, is that of the run of
// rows it lies in): its level, the magnitude of its term (packed) and its
// term of the unit's residual total.
struct CellRow {
  uint32_t l, a;
  double c;
};
static_assert(sizeof(CellRow) == 16, "two doubles");
// The same in a utility file, with the stratum and the unit as numbers,
// which the host sort orders as numbers (and keeps the rows of a unit in
// data order).
struct FiledCellRow {
  double h, u, c;
  uint32_t l, a;
};
static_assert(sizeof(FiledCellRow) == 32, "four doubles");

// One job: pair q of RATIO statement s within the levels of effect d.
struct Job {
  ProcContext *ctx;
  orv_rep::Group &g;
  int32_t d, s, q;
  Side num, den;
  int32_t levels;
  bool taylor;
  std::vector<LevelSums> sums;
  // From the sweep: per stratum, the pair's sample units in it; those of
  // all strata; whether a stratum has two.
  std::vector<int64_t> stratum_units;
  int64_t sample_units = 0;
  bool some = false;
  // Per key of a row in memory (see CellRow), the place of its first row
  // among the sorted rows: counted in pass 1, the rows placed in pass 2.
  std::vector<int64_t> key_start;
  // The rows' weights are taken times 2^wb (weight_total_scale of the
  // group's weight total): their products with small values stay numbers,
  // and the ratios, their residuals over X and the variances are the same.
  int32_t wb = 0;

  uint32_t key_of(const double *row) const { return g.clustered ? (uint32_t)row[2] : (uint32_t)row[1]; }

  // The row's level of the effect (-1 for none) and its sides' values;
  // false when the row is not in the pair's sample.
  bool sample_row(const double *row, int32_t *level, double *y, double *x) const {
    if (!side_value(g, row, num, y) || !side_value(g, row, den, x)) return false;
    const int32_t t = (int32_t)row[4 + d];
    const int32_t l = t < 0 ? -1 : t - g.lay.first_target[(size_t)d];
    *level = l >= 0 && l < levels ? l : -1;
    return true;
  }

  // Calls f(row, level, y, x) for every row of the pair's sample, in data
  // order; 0, or the code of a failed read.
  template <class F>
  int32_t each_sample_row(F f) const {
    return g.rows.each_block([&](const double *rows, int64_t n) {
      const size_t width = (size_t)g.rows.width();
      for (int64_t i = 0; i < n; ++i) {
        const double *row = rows + (size_t)i * width;
        int32_t l;
        double y = 0, x = 0;
        if (sample_row(row, &l, &y, &x)) f(row, l, y, x);
      }
    });
  }
};

// A row of the pair's sample in no level of the effect (a missing DOMAIN
// value): its unit is a unit of every level, outside it, as in the Domain
// table.
constexpr uint32_t kNoLevel = UINT32_MAX;

// Pass 1: the sums of the pair within every level.
int32_t level_sums(Job &job, int64_t *sample_rows) {
  *sample_rows = 0;
  return job.each_sample_row([&](const double *row, int32_t l, double y, double x) {
    ++job.key_start[(size_t)job.key_of(row) + 1];
    ++*sample_rows;
    if (l < 0) return;
    const double w = at_scale(row[0], job.wb);
    LevelSums &ls = job.sums[(size_t)l];
    ls.nobs += 1;
    ls.wgt += w;
    ls.num += w * y;
    ls.den += w * x;
    ls.wy.add_product(w, y);
    ls.wx.add_product(w, x);
    ls.wx3.add_product(w, x);
    ls.w.add(w);
  });
}

// The row's term of its unit's residual total within level l, taken as
// w ((y - ybar) - R (x - xbar)) with the level's means and R to twice the
// precision, the residual formed to twice the precision: it carries neither
// the size of the values nor that of R's rounding, and sides nearly
// proportional (y = x (1 + 1e-8 k)) keep the digits of their residuals.
// Its magnitude: that of the residual, the rounding of its parts to twice
// the precision, and a unit in the last place of the means' twice precision
// (2^-53 of the means), so that the rows of a level whose ratio is the same
// in every unit give residues however exact.
inline double linearized_value(const LevelSums &ls, const double *row, int32_t wb, double y, double x,
                               double *magnitude) {
  const double w = at_scale(row[0], wb);
  const TwiceDouble ey = twice_subtract(two_sum(y, -ls.my.hi), TwiceDouble{ls.my.lo, 0}),
                    ex = twice_subtract(two_sum(x, -ls.mx.hi), TwiceDouble{ls.mx.lo, 0});
  const TwiceDouble dy{at_scale(ey.hi, -ls.held), at_scale(ey.lo, -ls.held)};
  const TwiceDouble r = twice_subtract(dy, twice_product(TwiceDouble{ls.R, ls.R_lo}, ex));
  const double centres = 0x1p-53 * (std::fabs(at_scale(ls.my.hi, -ls.held)) + std::fabs(ls.R * ls.mx.hi));
  *magnitude = std::fabs(w) * (std::fabs(r.hi) + 0x1p-50 * (std::fabs(dy.hi) + std::fabs(ls.R * ex.hi)) + centres);
  return w * (r.hi + r.lo);
}

// Pass 2: every row of the pair's sample with its cell, term and the
// magnitude of the term's parts, in data order, to `out(row, l, c, a)` (l
// kNoLevel, c and a 0, for a row in no level).
template <class Out>
int32_t cell_rows(const Job &job, Out out) {
  return job.each_sample_row([&](const double *row, int32_t l, double y, double x) {
    if (l < 0) return out(row, kNoLevel, 0.0, 0.0);
    const LevelSums &ls = job.sums[(size_t)l];
    double a = 0;
    const double c = job.taylor && ls.usable ? linearized_value(ls, row, job.wb, y, x, &a) : 0.0;
    out(row, (uint32_t)l, c, a);
  });
}

// The sweep of the rows in the order of their strata and units (the rows
// of a unit together, in data order): a cell's residual total r from its
// rows in data order; within a stratum the units' values r / X of every
// level, taken unit by unit and, within a unit, level by level, whose
// running moments (Welford's) are completed at the end of the stratum with
// the zeros of the stratum's other sample units.
struct Sweep {
  Job &job;
  std::vector<double> unit_r;      // per level: the unit's residual total
  std::vector<double> unit_a;      // per level: the magnitude of its rows' terms
  std::vector<uint8_t> in_unit;    // per level: the unit has rows in it
  std::vector<int32_t> unit_levels, touched;  // levels of the unit, of the stratum
  bool open = false;
  uint32_t h = 0, u = 0;
  int64_t units_h = 0;  // sample units of the stratum in hand

  explicit Sweep(Job &j)
      : job(j), unit_r((size_t)j.levels, 0.0), unit_a((size_t)j.levels, 0.0), in_unit((size_t)j.levels, 0) {
    for (LevelSums &ls : j.sums) ls.scale = ls.usable && ls.R != 0 ? variance_scale(std::ilogb(std::fabs(ls.R))) : 0;
  }

  void end_cell(int32_t l, double r, double a) {
    LevelSums &ls = job.sums[(size_t)l];
    ls.units += 1;
    if (ls.last_stratum != (int32_t)h) ls.last_stratum = (int32_t)h, ls.strata += 1;
    if (!job.taylor || !ls.usable) return;
    const double v = at_scale(r / ls.X, ls.scale);
    ls.noise += unit_noise(at_scale(a / std::fabs(ls.X), ls.scale));
    if (ls.k == 0) touched.push_back(l);
    ls.k += 1;
    const double delta = v - ls.mean;
    ls.mean += delta / (double)ls.k;
    ls.m2 += delta * (v - ls.mean);
  }

  void end_unit() {
    std::sort(unit_levels.begin(), unit_levels.end());
    for (int32_t l : unit_levels) {
      end_cell(l, unit_r[(size_t)l], unit_a[(size_t)l]);
      in_unit[(size_t)l] = 0;
    }
    unit_levels.clear();
  }

  // The stratum's share of each touched level's variance: the sum of the
  // squared deviations of its n units' values about their mean, k of them
  // the level's, the others 0: m2 + k (n - k) / n mean^2; none when that is
  // within the floor's share of the values' squares or the rounding of the
  // data that formed them (values that are equal).
  void end_stratum() {
    const double n = (double)units_h;
    job.sample_units += units_h;
    job.stratum_units[h] = units_h;
    job.some = job.some || units_h > 1;
    double factor = 0;
    if (n > 1) {
      const ProcContext *ctx = job.ctx;
      double f = 0;
      if (ctx->total_or_rate) f = job.g.stratified && ctx->stratum_fractions ? ctx->stratum_fractions[h] : ctx->rate_value;
      factor = n / (n - 1) * (1 - f);
    }
    for (int32_t t : touched) {
      LevelSums &ls = job.sums[(size_t)t];
      const double k = (double)ls.k;
      double ss = ls.m2 + k * (n - k) / n * ls.mean * ls.mean;
      if (floor_variance(ss, ls.m2 + k * ls.mean * ls.mean) == 0 || ss <= ls.noise) ss = 0;
      if (n > 1) ls.var += factor * ss;
      ls.k = 0;
      ls.mean = ls.m2 = ls.noise = 0;
    }
    touched.clear();
    units_h = 0;
  }

  void take(uint32_t hh, uint32_t uu, uint32_t l, double c, double a) {
    if (!open || hh != h || uu != u) {
      if (open) {
        end_unit();
        if (hh != h) end_stratum();
      }
      open = true;
      h = hh;
      u = uu;
      ++units_h;
    }
    if (l == kNoLevel) return;
    if (!in_unit[l]) {
      in_unit[l] = 1;
      unit_levels.push_back((int32_t)l);
      unit_r[l] = c;
      unit_a[l] = a;
    } else {
      unit_r[l] += c;
      unit_a[l] += a;
    }
  }

  void finish() {
    if (!open) return;
    end_unit();
    end_stratum();
  }
};

// Sorts the job's rows of the pair's sample by cell and sweeps them.
int32_t sweep_cells(Job &job, int64_t sample_rows) {
  orv_rep::Group &g = job.g;
  Sweep sweep(job);
  // In memory: each row straight to its place (a counting sort, which keeps
  // the rows of a key in data order); the rows of key k then end where
  // next[k] stands.
  if (sample_rows * (int64_t)sizeof(CellRow) <= orv_rep::kept_rows_budget()) {
    std::vector<CellRow> cells((size_t)sample_rows);
    std::vector<int64_t> &next = job.key_start;
    for (size_t k = 1; k < next.size(); ++k) next[k] += next[k - 1];
    if (int32_t st = cell_rows(job, [&](const double *row, uint32_t l, double c, double a) {
          cells[(size_t)next[job.key_of(row)]++] = {l, packed_magnitude(a), c};
        });
        st != 0)
      return st;
    size_t i = 0;
    for (size_t k = 0; k + 1 < next.size(); ++k) {
      const size_t end = (size_t)next[k];
      for (; i < end; ++i) {
        const CellRow &c = cells[i];
        // With clusters the key is the unit; without, the stratum, and every
        // row a unit.
        if (g.clustered)
          sweep.take((uint32_t)g.unit_stratum[k], (uint32_t)k, c.l, c.c, unpacked_magnitude(c.a));
        else
          sweep.take((uint32_t)k, (uint32_t)i, c.l, c.c, unpacked_magnitude(c.a));
      }
    }
    sweep.finish();
    return 0;
  }
  // Past it: a utility file, sorted by the host.
  UtilityFile *file = nullptr;
  auto failed = [&](int32_t st) {
    host_report_status(nullptr, st);
    if (file) host_utilfile_close(file, 1);
    return RC_HOST_ERROR;
  };
  int32_t st = host_utilfile_create(&file, nullptr);
  if (st >= 0) st = host_utilfile_seek(file, UTILFILE_SEEK_START_WRITE);
  if (st < 0) return failed(st);
  std::vector<FiledCellRow> block;
  constexpr size_t kBlock = 4096;
  block.reserve(kBlock);
  int32_t write_st = 0;
  auto flush = [&] {
    if (!block.empty() && write_st >= 0)
      write_st = host_utilfile_write(file, block.data(), (int64_t)(block.size() * sizeof(FiledCellRow)));
    block.clear();
  };
  st = cell_rows(job, [&](const double *row, uint32_t l, double c, double a) {
    block.push_back({row[1], row[2], c, l, packed_magnitude(a)});
    if (block.size() == kBlock) flush();
  });
  flush();
  if (st != 0) {
    host_utilfile_close(file, 1);
    return st;
  }
  if (write_st < 0) return failed(write_st);
  if (int32_t sst = sort_utility_file_by_leading_doubles(&file, (int64_t)sizeof(FiledCellRow), sample_rows, 2);
      sst != 0) {
    host_utilfile_close(file, 1);
    return RC_HOST_ERROR;
  }
  st = host_utilfile_seek(file, 0);
  if (st < 0) return failed(st);
  block.resize(kBlock);
  for (int64_t done = 0; done < sample_rows;) {
    const int64_t k = std::min<int64_t>(sample_rows - done, (int64_t)kBlock);
    st = host_utilfile_read(file, block.data(), k * (int64_t)sizeof(FiledCellRow));
    if (st < 0) return failed(st);
    for (int64_t i = 0; i < k; ++i) {
      const FiledCellRow &c = block[(size_t)i];
      sweep.take((uint32_t)c.h, (uint32_t)c.u, c.l, c.c, unpacked_magnitude(c.a));
    }
    done += k;
  }
  host_utilfile_close(file, 1);
  sweep.finish();
  return 0;
}

// The WARNING of pair p in levels of effect d whose denominator total is 0
// (has_no_denominator): named as the tables name its sides, a level side
// as "variable=level".
void report_no_denominator(ProcContext *ctx, const RatioPair &p, int32_t d) {
  warn_ratio_pair_levels(ctx, &p, 3190, d);
}

// The job's statistics into the pair copies of the effect's levels.
void level_statistics(Job &job) {
  ProcContext *ctx = job.ctx;
  orv_rep::Group &g = job.g;
  const RatioPair &src = ctx->ratio_statements[job.s].pairs[job.q];
  const double alpha = ctx->alpha;
  const bool dfadj = g.stratified && ctx->domain_diff_options && ctx->domain_diff_options[job.d][6];
  const bool strata_effect = g.stratified && ctx->domain_has_strata && ctx->domain_has_strata[job.d];
  double all_strata = 0;
  for (int64_t n : job.stratum_units) all_strata += n > 0 ? 1 : 0;
  // The levels' variances below the range of numbers, and the levels
  // without a denominator, said once.
  int32_t bits = 0;
  const RatioPair *shown = nullptr, *without_denominator = nullptr;
  for (int32_t l = 0; l < job.levels; ++l) {
    DomainLevel &level = ctx->domain_levels[job.d][l];
    if (!level.ratio_pairs || !level.ratio_pairs[job.s]) continue;
    RatioPair &p = level.ratio_pairs[job.s][job.q];
    const LevelSums &ls = job.sums[(size_t)l];
    p.num_column = src.num_column;
    p.den_column = src.den_column;
    p.num_kind = src.num_kind;
    p.den_kind = src.den_kind;
    p.active = src.active;
    p.num_sum = at_scale(ls.num, -job.wb);
    p.den_sum = at_scale(ls.den, -job.wb);
    p.nobs = ls.nobs;
    p.wgt_sum = at_scale(ls.wgt, -job.wb);
    if (!p.stats) continue;
    double *v = p.stats->slot;
    p.domain_units = ls.units;
    v[DODA_NOBS] = ls.nobs;
    if (g.clustered) v[DODA_NCLU] = ls.units;
    v[DODA_SUMWGT] = p.wgt_sum;
    v[DODA_MEAN] = ls.shown;
    v[DODA_HELD_RATIO] = ls.held == 0 ? 0 : ls.R;
    v[DODA_HELD_RATIO_SCALE] = ls.held;
    p.ratio = v[DODA_MEAN];
    if (ls.no_denominator) without_denominator = &p;
    if (!job.taylor) {
      v[DODA_DF] = src.stats ? src.stats->slot[DODA_DF] : MS();
      continue;
    }
    // The whole sample's units of the pair less the strata that hold them
    // (DFADJ: that hold the level's), of the level's strata for an effect of
    // STRATA variables.
    double units = (double)job.sample_units, with_data = all_strata;
    if (strata_effect) {
      units = with_data = 0;
      for (int32_t h = 0; h < g.H; ++h) {
        const int64_t n = job.stratum_units[(size_t)h];
        if (n == 0 || !stratum_in_level(ctx, &level, h)) continue;
        units += (double)n;
        with_data += 1;
      }
    }
    v[DODA_DF] = level_degrees_of_freedom(units, with_data, ls.strata, dfadj, ls.nobs > 0);
    p.df = v[DODA_DF];
    v[DODA_VAR] = ls.usable ? ls.var : 0;
    v[DODA_VAR_SCALE] = ls.usable ? ls.scale : 0;
    v[DODA_OVERFLOW] = 0;
    p.var_acc = v[DODA_VAR];
    const double R = ls.R;
    // Blank without DF, ratio (or a denominator total that is a number) or
    // a stratum of two units, and on 0 degrees of freedom.
    if (!finite(v[DODA_DF]) || v[DODA_DF] == 0 || !finite(R) || !ls.usable || !job.some) {
      static const int32_t codes[] = {DODA_LCLM, DODA_UCLM, DODA_CLM, DODA_UPPERCLMEAN,
                                      DODA_PROBT, DODA_T, DODA_VAR, DODA_STDERR};
      for (int32_t c : codes) v[c] = MS();
      // (A ratio outside the range of numbers is named still.)
      take_back_held_ratio(v);
      if (v[DODA_OVERFLOW] > 0) bits |= (int32_t)v[DODA_OVERFLOW], shown = &p;
      continue;
    }
    missing_aware_sqrt_ratio(&v[DODA_STDERR], v[DODA_VAR], 1.0);
    if (v[DODA_VAR_SCALE] != 0 && finite(v[DODA_STDERR]))
      v[DODA_STDERR] = std::ldexp(v[DODA_STDERR], -scale_slot(v[DODA_VAR_SCALE]));
    missing_aware_divide(&v[DODA_T], R, v[DODA_STDERR]);
    t_two_sided_p(&v[DODA_PROBT], v[DODA_T], v[DODA_DF]);
    const double df = v[DODA_DF], se = v[DODA_STDERR];
    v[DODA_UPPERCLMEAN] = t_confidence_limit(1 - alpha / 2, df, R, se);
    v[DODA_CLM] = t_confidence_limit(alpha / 2, df, R, se);
    v[DODA_UCLM] = t_confidence_limit(1 - alpha, df, R, se);
    v[DODA_LCLM] = t_confidence_limit(alpha, df, R, se);
    // The variance as it is, now that its standard error is formed.
    take_back_held_ratio(v);
    unscale_variances(p.stats);
    p.var_acc = v[DODA_VAR];
    if (v[DODA_OVERFLOW] > 0) bits |= (int32_t)v[DODA_OVERFLOW], shown = &p;
  }
  if (shown) report_ratio_range(ctx, shown, (double)bits, job.d);
  if (without_denominator) report_no_denominator(ctx, *without_denominator, job.d);
}

int32_t estimate(ProcContext *ctx, orv_rep::Group &g) {
  const orv_rep::Layout &L = g.lay;
  const bool taylor = ctx->design && ctx->design->domain_ratio_file && ctx->var_method == VARMETHOD_TAYLOR;
  for (int32_t d = 0; d < L.E; ++d) {
    for (int32_t s = 0; s < ctx->ratio_count; ++s) {
      const RatioStatement &st = ctx->ratio_statements[s];
      for (int32_t q = 0; q < st.pair_count; ++q) {
        const RatioPair &src = st.pairs[q];
        Job job{ctx, g, d, s, q, side_of(ctx, src.num_kind, src.num_column), side_of(ctx, src.den_kind, src.den_column),
                ctx->domain_level_counts[d], taylor, {}, {}, 0, false};
        job.wb = rows_weighted(ctx) ? weight_total_scale(ctx->crossing_weight_total) : 0;
        job.sums.assign((size_t)job.levels, LevelSums());
        job.stratum_units.assign((size_t)g.H, 0);
        job.key_start.assign((size_t)(g.clustered ? g.U : g.H) + 1, 0);
        int64_t sample_rows = 0;
        if (int32_t rc = level_sums(job, &sample_rows); rc != 0) return ctx->rc = int_max(ctx->rc, rc);
        for (LevelSums &ls : job.sums) {
          ls.no_denominator = has_no_denominator(ls);
          level_ratio(ls);
          ls.usable = finite(ls.R) && finite(ls.X) && ls.X != 0;
          if (ls.usable) {
            ls.my = twice_mean(ls.wy, ls.w);
            ls.mx = twice_mean(ls.wx, ls.w);
          }
        }
        if (int32_t rc = sweep_cells(job, sample_rows); rc != 0) return ctx->rc = int_max(ctx->rc, rc);
        level_statistics(job);
      }
    }
  }
  return ctx->rc;
}

}  // namespace

extern "C" {

int32_t estimate_ratios_from_file(ProcContext *ctx) {
  orv_rep::Group *g = orv_rep::group_of(ctx->design);
  if (!g || ctx->ratio_count == 0 || ctx->domain_count == 0 || ctx->poststrata_opts) return ctx->rc;
  try {
    return estimate(ctx, *g);
  } catch (const std::bad_alloc &) {
    host_report_no_memory(0);
    return ctx->rc = int_max(ctx->rc, RC_OUT_OF_MEMORY);
  }
}

}  // extern "C"
