// Where a quantile's target T = p W meets the cumulative weight of a value:
// only where it does in exact arithmetic; anywhere else, however near a
// value and however small the weight of the next one, the quantile is
// interpolated.  Both sides on every path (the summary engine's order
// columns in memory and in utility files, DOMAIN levels from the order
// values and from the store, BY groups, NOMCAR, POSTSTRATA, the jackknife
// with each quantile option, BRR, Fay's BRR, the bootstrap and supplied
// replicate weights, in memory and past MEMSIZE, within DOMAIN levels and
// under NOMCAR and POSTSTRATA), against the definition in exact rational
// arithmetic, the standard errors and limits too, in two orders of the rows
// and with the weights times 2^30 and 2^-30; a DOMAIN level and a BY group
// beside one whose weights are 2^34 times as large.
//
// The targets between values lie down to one unit in the last place of the
// total weight above a value whose neighbour weighs 2^-30 (and below the
// plain sums' rounding, beside a weight of 2^-60): the last round's rule
// met a value within the number of values times 1e-16 of the total weight,
// and gave 10 for each of them.  The targets that meet a value do so where
// the running sums in floating point miss it (weights of 0.1), or beside a
// value of tiny weight.
#include <gtest/gtest.h>

#include <boost/math/distributions/students_t.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "support/csv_fields.h"
#include "support/exact.h"
#include "support/exact_quantile.h"
#include "support/program_output.h"
#include "support/program_test.h"

namespace {

using orv_test::column;
using orv_test::csv_number;
using orv_test::number;
using orv_test::ProgramOutput;
using orv_test::exact::Q;
using orv_test::exact::WeightedDist;
using qum::data::JsonValue;

// A row of a case: its PSU (1 and 2 in stratum A, 3 and 4 in B), weight
// and value.
struct Row {
  int psu;
  double w, y;
};

std::string stratum_of(int psu) { return psu <= 2 ? "A" : "B"; }

// A fraction as the program reads it and as exact arithmetic takes it.
struct Fraction {
  const char *text;
  Q exact;
  Q want = -1;  // the quantile, worked by hand (-1: the definition's, below)
};

struct Case {
  std::string name;
  std::vector<Row> rows;
  std::vector<Fraction> fractions;
  // The rows' plain total is exact in any order, so that POSTTOTAL= of
  // twice it post-stratifies by 2 exactly.
  bool poststrata = true;
  // The standard errors' and limits' relative distance from the exact ones
  // (smoothed: of FULLER1's and FULLER3's, where the smoothed quantiles may
  // lie far from the estimate and close to each other).
  double tolerance = 1e-9, smoothed = -1;
  // Every order and scale of the weights, or (large cases) two of them.
  bool every_layout = true;
  // Cases of one twin name give the same numbers to 1e-12 on every path
  // (the same rows, their weights all scaled alike).
  std::string twin;
};

// Ten rows at 10 of weight 1 and nine at 2000 in PSUs 2 to 4 (4 and 2, 2
// and 4, 3 and 3 of them), and in PSU 1 one at 10, 1000 of weight c and
// 2000 of weight 1 + 2 delta - c: the total is 20 + 2 delta, the median's
// target delta above the cumulative weight of 10 and c - delta below that
// of 1000.
Case tiny_value(const std::string &name, double c, double delta, const Q &want) {
  Case k{name, {{1, 1, 10}, {1, c, 1000}, {1, 1 + 2 * delta - c, 2000}}, {{"0.5", Q(1) / 2, want}}};
  const int tens[] = {4, 2, 3};
  for (int psu = 2; psu <= 4; ++psu)
    for (int i = 0; i < 6; ++i) k.rows.push_back({psu, 1, i < tens[psu - 2] ? 10.0 : 2000.0});
  return k;
}

// Cases that the standard errors and limits meet to 1e-12 of the exact
// ones (the definition gives their quantiles):
//  - a few hundred rows of weight 0.1, and the same rows of weight 1: one
//    kind of running sum for every share and target, so that the two give
//    the same numbers (plain sums of 0.1 lose digits from the first rows);
//  - values that share an offset: 4e7 + k (an offset 1e6 times their
//    spread), 1.7e9 + k, 2^40 + j and IDs 1e12 + j, and values 1,024 and 1
//    units in the last place apart: the differences of quantiles (the
//    Woodruff interval's width, the replicate deviations) cancel the offset;
//  - rows of 1e-6 beside two of 2e6 (the median's F(Yp) 7.5e-13, with a
//    standard error of 5.9e-13: no Woodruff limits, where the rounded
//    median gave a variance of 0 and the standard error 0);
//  - weights 0.1, 0.3, 0.2 and 0.2 whose jackknife replicates' medians miss
//    the value 2 by a few units in the last place of it (their standard
//    error 7.4e-17, not the 0 or 1.6e-16 of their rounded values).
std::vector<Case> new_cases() {
  std::vector<Case> out;
  // Values and weights drawn alike for every case of many rows.
  auto drawn = [](const std::string &name, int n, double weight, auto value) {
    Case k{name, {}, {{"0.5", Q(1) / 2}, {"0.25", Q(1) / 4}}};
    uint32_t seed = 97;
    auto next = [&](uint32_t m) {
      seed = seed * 1664525u + 1013904223u;
      return (seed >> 8) % m;
    };
    for (int i = 0; i < n; ++i) k.rows.push_back({1 + i % 4, weight, value((int)next(1000), i)});
    k.tolerance = 1e-12;
    return k;
  };
  for (const double weight : {0.1, 1.0}) {
    Case k = drawn(std::string("240 rows of weight ") + (weight == 1 ? "1" : "0.1"), 240, weight,
                   [](int v, int) { return 0.5 + v / 8.0; });
    k.poststrata = weight == 1;  // (the plain total of 0.1s is not exact in every order)
    k.every_layout = false;
    k.twin = "240 rows";
    out.push_back(k);
  }
  const struct {
    const char *name;
    double offset, step;
  } offsets[] = {{"4e7 + k", 4e7, 1},
                 {"1.7e9 + k", 1.7e9, 1},
                 {"2^40 + j", 0x1p40, 1},
                 {"1e12 + j", 1e12, 1},
                 {"1,024 units in the last place apart", 0x1p20, 1024 * 0x1p-32},
                 {"a unit in the last place apart", 3.0, 0x1p-51}};
  for (const auto &o : offsets) {
    Case k = drawn(std::string("values ") + o.name, 40, 1, [&](int, int i) { return o.offset + ((i * 7) % 40) * o.step; });
    for (size_t i = 0; i < k.rows.size(); ++i) k.rows[i].w = 1 + (double)((i * 5) % 7) / 2;
    out.push_back(k);
  }
  {
    // Three rows of weight 1e-6 below two of 2e6 in one PSU: the median lies
    // 7.5e-13 of the total short of the first heavy row, F(Yp) is 7.5e-13
    // with the standard error 5.9e-13 (not the 0.5 that the rounded median,
    // the heavy row's value itself, gives, with a variance of 0), so that
    // Woodruff's limits leave 0 to 1; the replicates' medians differ by less
    // than the values' rounding.
    Case k{"rows of 1e-6 beside two of 2e6 at 1.7e9 + k",
           {{1, 1e-6, 1.7e9 + 1}, {2, 1e-6, 1.7e9 + 2}, {3, 1e-6, 1.7e9 + 3}, {4, 2e6, 1.7e9 + 4}, {4, 2e6, 1.7e9 + 5}},
           {{"0.5", Q(1) / 2}}};
    k.poststrata = false;
    k.tolerance = 1e-12;
    // (The smoothed replicate medians lie 0.24 from the median and 1e-11 of
    // that from each other: their spread keeps the digits that their
    // rounding to numbers leaves, about 1e-5 of it.)
    k.smoothed = 1e-4;
    out.push_back(k);
  }
  {
    Case k{"jackknife medians a few units in the last place from 2",
           {{4, 0.1, 1}, {3, 0.3, 2}, {1, 0.2, 3}, {2, 0.2, 4}},
           {{"0.5", Q(1) / 2}}};
    k.poststrata = false;
    k.tolerance = 1e-12;
    out.push_back(k);
  }
  return out;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  // (2^-48 is a unit in the last place of the total, 20 + 2^-47.)
  out.push_back(tiny_value("one unit in the last place of W above 10, 1000 of weight 2^-30 next", 0x1p-30, 0x1p-48,
                           Q(10) + Q(990) / Q(262144)));
  out.push_back(tiny_value("three units above 10, 1000 of weight 2^-44 next", 0x1p-44, 3 * 0x1p-48,
                           Q(1565) / Q(8)));
  out.push_back(tiny_value("half the total at 10 exactly, 1000 of weight 2^-30 next", 0x1p-30, 0, Q(10)));
  out.push_back(tiny_value("half the total at 1000 of weight 2^-30", 0x1p-30, 0x1p-30, Q(1000)));
  {
    // The plain running sums lose 2^-60 and 2^-61 beside 10: the target,
    // 3 2^-62 above the cumulative weight of 10, lies three quarters of the
    // way to that of 1000.
    Case k = tiny_value("below the plain sums' rounding, 1000 of weight 2^-60 next", 0, 0, Q(1505) / 2);
    k.rows[1].w = 0x1p-60;
    k.rows[2] = {1, 0x1p-61, 2000};
    k.rows.push_back({1, 1, 2000});
    k.poststrata = false;
    out.push_back(k);
  }
  {
    // Ten weights of 0.1: the plain running sums miss 5 and 3 tenths of the
    // total (0.49999999999999994 against 0.5, 0.29999999999999993 against
    // 0.30000000000000004).
    Case k{"weights of 0.1, half and three tenths of the total", {}, {{"0.5", Q(1) / 2, 5}, {"0.3", Q(3) / 10, 3}}};
    const int psu[] = {1, 2, 3, 4, 1, 2, 3, 4, 1, 2};
    for (int y = 1; y <= 10; ++y) k.rows.push_back({psu[y - 1], 0.1, (double)y});
    out.push_back(k);
  }
  {
    // Half the total weight, 2 + 5e-151, lies half way between the
    // cumulative weights 2 and 2 + 1e-150.
    Case k{"1, 2, 1000, 2000 of weights 1, 1, 1e-150, 2", {{1, 1, 1}, {2, 1, 2}, {3, 1e-150, 1000}, {4, 2, 2000}},
           {{"0.5", Q(1) / 2, 501}}};
    k.poststrata = false;
    out.push_back(k);
  }
  for (Case &k : new_cases()) out.push_back(k);
  return out;
}

// ---- The definition in exact arithmetic ----

struct Obs {
  std::string st;
  int psu;
  Q w, y;
};

WeightedDist dist_of(const std::vector<Obs> &o, const std::vector<Q> &w) {
  std::vector<std::pair<Q, Q>> v;
  for (size_t i = 0; i < o.size(); ++i) v.push_back({o[i].y, w[i]});
  return WeightedDist(std::move(v));
}

std::vector<Q> weights_of(const std::vector<Obs> &o) {
  std::vector<Q> w;
  for (const Obs &x : o) w.push_back(x.w);
  return w;
}

double t_quantile(double df) { return boost::math::quantile(boost::math::students_t(df), 0.975); }

struct Want {
  double estimate = NAN, se = NAN, lower = NAN, upper = NAN;
};

// Taylor (strata, clusters, no population totals): the variance of F(Yp)
// from the PSUs' sums of w (I(y <= Yp) - F) / W, Woodruff's limits.
Want taylor(const std::vector<Obs> &o, const Q &p) {
  const WeightedDist d = dist_of(o, weights_of(o));
  const Q yp = d.inverse(p * d.W), F = d.cdf(yp);
  orv_test::exact::UnitSums units;
  for (const Obs &x : o) {
    const Q z = x.w * ((x.y <= yp ? Q(1) : Q(0)) - F) / d.W;
    units[x.st == "A" ? 0 : 1][x.psu].first += z;
    units[x.st == "A" ? 0 : 1][x.psu].second += z;
  }
  const auto wd = orv_test::exact::woodruff(d, yp, F, orv_test::exact::root(orv_test::exact::stratified_covariance(units)),
                                            t_quantile(2));
  return Want{(double)yp, wd.se, wd.lower, wd.upper};
}

// A replicate: its weight of every row and its coefficient.
struct Replicate {
  std::vector<Q> w;
  Q coef;
};

enum Mode { kNaive, kFuller1, kFuller2, kFuller3 };

// The replicate's quantile smoothed (FULLER1, `wide` FULLER3): along the
// line through its quantiles at F - s and F + s, F its distribution
// function at its quantile, s = sqrt(p (1 - p) / n) (doubled for FULLER3),
// the lower end at least its first value's smallest weight over its total;
// every share exact, s to 50 digits.
Q smoothed(const std::vector<Obs> &o, const std::vector<Q> &w, const Q &p, bool wide) {
  const WeightedDist d = dist_of(o, w);
  const Q q = d.inverse(p * d.W);
  const Q F = d.cdf(q);
  const Q s = (wide ? 2 : 1) * Q(sqrt(orv_test::exact::Big(p * (1 - p) / d.n)));
  Q first = -1;
  for (size_t i = 0; i < o.size(); ++i)
    if (w[i] > 0 && o[i].y == d.x[0] && (first < 0 || w[i] < first)) first = w[i];
  const Q lo = std::max(first / d.W, F - s), hi = std::min(Q(1), F + s);
  if (!(hi > lo)) return q;
  const Q qlo = d.inverse(lo * d.W), qhi = d.inverse(hi * d.W);
  return qlo + (p - lo) * (qhi - qlo) / (hi - lo);
}

// The replicate variance (sum of the coefficients times the squared
// deviations, over `divisor`) of the mode's replicate values and the
// standard error and limits it gives.
Want replicated(const std::vector<Obs> &o, const Q &p, const std::vector<Replicate> &reps, const Q &divisor,
                double df, Mode mode) {
  const WeightedDist d = dist_of(o, weights_of(o));
  const Q yp = d.inverse(p * d.W), F = d.cdf(yp);
  const double t = t_quantile(df);
  Q var = 0;
  if (mode == kFuller2) {
    for (const Replicate &r : reps) {
      const Q dev = dist_of(o, r.w).cdf(yp) - F;
      var += r.coef * dev * dev;
    }
    const auto wd = orv_test::exact::woodruff(d, yp, F, orv_test::exact::root(var / divisor), t);
    return Want{(double)yp, wd.se, wd.lower, wd.upper};
  }
  std::vector<Q> values;
  for (const Replicate &r : reps) {
    if (mode == kNaive) {
      const WeightedDist dr = dist_of(o, r.w);
      values.push_back(dr.inverse(p * dr.W));
    } else {
      values.push_back(smoothed(o, r.w, p, mode == kFuller3));
    }
  }
  // NAIVEQVAR about the full sample's quantile, FULLER1 and FULLER3 about
  // the mean of the smoothed ones.
  Q centre = yp;
  if (mode != kNaive) {
    centre = 0;
    for (const Q &v : values) centre += v;
    centre /= Q((long)values.size());
  }
  for (size_t r = 0; r < reps.size(); ++r) var += reps[r].coef * (values[r] - centre) * (values[r] - centre);
  const double se = orv_test::exact::root(var / divisor), y = (double)yp;
  return Want{y, se, y - t * se, y + t * se};
}

// The delete-one-PSU jackknife: the other PSU of the stratum weighs twice
// its weight, the coefficient is 1/2.
std::vector<Replicate> jackknife(const std::vector<Obs> &o) {
  std::vector<Replicate> reps;
  for (int drop = 1; drop <= 4; ++drop) {
    Replicate r{{}, Q(1) / 2};
    for (const Obs &x : o)
      r.w.push_back(x.psu == drop ? Q(0) : x.st == stratum_of(drop) ? 2 * x.w : x.w);
    reps.push_back(r);
  }
  return reps;
}

// The supplied replicate weights rw1-rw4: those of the jackknife.
double supplied_factor(int k, int psu) { return psu == k ? 0 : stratum_of(psu) == stratum_of(k) ? 2 : 1; }

// The replicates a step wrote (OUTWEIGHTS=), rows `rows` of the file: each
// replicate's factor of a row (its weight over the row's) taken as the
// nearest of `factors` where there are some (Fay's 2 - rho and rho, which the
// written products round), else as it is; coefficient 1.
std::vector<Replicate> written(const std::string &path, const std::vector<size_t> &rows, const std::vector<Obs> &o,
                               const std::vector<Q> &factors) {
  const auto csv = orv_test::read_csv_fields(path);
  std::vector<Replicate> reps;
  if (csv.empty()) {
    ADD_FAILURE() << path << " is empty";
    return reps;
  }
  for (size_t j = 0; j < csv[0].size(); ++j) {
    if (csv[0][j].rfind("RepWt_", 0) != 0) continue;
    Replicate r{{}, 1};
    for (size_t i = 0; i < rows.size(); ++i) {
      const Q v(std::strtod(csv.at(rows[i] + 1).at(j).c_str(), nullptr));
      if (factors.empty()) {
        r.w.push_back(v);
        continue;
      }
      const Q f = v / o[i].w;
      Q best = factors[0];
      for (const Q &c : factors)
        if (abs(f - c) < abs(f - best)) best = c;
      r.w.push_back(best * o[i].w);
    }
    reps.push_back(r);
  }
  return reps;
}

// ---- The paths ----

enum Data { kOne, kLevels, kGroups };  // the case; with a level (group) of 2^34 times its weights
enum Kind { kTaylor, kJackknife, kBrr, kFay, kBootstrap, kSupplied };

struct Path {
  const char *name;
  const char *options;     // system options before the step
  const char *proc;        // options of the PROC statement
  const char *statements;  // besides WEIGHT, VAR and (but with supplied weights) STRATA and CLUSTER
  Data data;
  Kind kind;
  Mode mode;
  bool poststrata = false;  // POSTSTRATA ps with a total of twice the weights
};

const Path kPaths[] = {
    {"Taylor, order columns in memory", "memsize=536870912", "", "", kOne, kTaylor, kNaive},
    {"Taylor, order columns in utility files", "memsize=1", "", "", kOne, kTaylor, kNaive},
    {"Taylor, DOMAIN levels from the order values", "memsize=536870912", "", "domain lev;", kLevels, kTaylor, kNaive},
    {"Taylor, DOMAIN levels from the store", "memsize=1", "", "domain lev;", kLevels, kTaylor, kNaive},
    {"Taylor, BY groups", "memsize=536870912", "", "by g;", kGroups, kTaylor, kNaive},
    {"Taylor, NOMCAR", "memsize=536870912", "nomcar", "", kOne, kTaylor, kNaive},
    {"Taylor, POSTSTRATA", "memsize=536870912", "", "", kOne, kTaylor, kNaive, true},
    {"jackknife NAIVEQVAR", "memsize=536870912", "varmethod=jk(naiveqvar)", "", kOne, kJackknife, kNaive},
    {"jackknife NAIVEQVAR past MEMSIZE", "memsize=1", "varmethod=jk(naiveqvar)", "", kOne, kJackknife, kNaive},
    {"jackknife FULLER1", "memsize=536870912", "varmethod=jk(fuller1)", "", kOne, kJackknife, kFuller1},
    {"jackknife FULLER2", "memsize=536870912", "varmethod=jk(fuller2)", "", kOne, kJackknife, kFuller2},
    {"jackknife FULLER2 past MEMSIZE", "memsize=1", "varmethod=jk(fuller2)", "", kOne, kJackknife, kFuller2},
    {"jackknife (FULLER3)", "memsize=536870912", "varmethod=jk", "", kOne, kJackknife, kFuller3},
    {"jackknife past MEMSIZE", "memsize=1", "varmethod=jk", "", kOne, kJackknife, kFuller3},
    {"jackknife, DOMAIN levels", "memsize=536870912", "varmethod=jk", "domain lev;", kLevels, kJackknife, kFuller3},
    {"jackknife, BY groups", "memsize=536870912", "varmethod=jk(naiveqvar)", "by g;", kGroups, kJackknife, kNaive},
    {"jackknife, POSTSTRATA", "memsize=536870912", "varmethod=jk", "", kOne, kJackknife, kFuller3, true},
    {"jackknife past MEMSIZE, POSTSTRATA", "memsize=1", "varmethod=jk", "", kOne, kJackknife, kFuller3, true},
    {"BRR", "memsize=536870912", "varmethod=brr(outweights=ow)", "", kOne, kBrr, kFuller3},
    {"BRR past MEMSIZE", "memsize=1", "varmethod=brr(outweights=ow)", "", kOne, kBrr, kFuller3},
    {"BRR NAIVEQVAR, NOMCAR", "memsize=536870912", "varmethod=brr(naiveqvar outweights=ow) nomcar", "", kOne, kBrr,
     kNaive},
    {"BRR, DOMAIN levels", "memsize=536870912", "varmethod=brr(outweights=ow)", "domain lev;", kLevels, kBrr,
     kFuller3},
    {"BRR past MEMSIZE, DOMAIN levels", "memsize=1", "varmethod=brr(outweights=ow)", "domain lev;", kLevels, kBrr,
     kFuller3},
    {"Fay's BRR", "memsize=536870912", "varmethod=brr(fay outweights=ow)", "", kOne, kFay, kFuller3},
    {"Fay's BRR FULLER2 past MEMSIZE", "memsize=1", "varmethod=brr(fay fuller2 outweights=ow)", "", kOne, kFay,
     kFuller2},
    {"bootstrap", "memsize=536870912", "varmethod=bootstrap(reps=8 seed=7 outweights=ow)", "", kOne, kBootstrap,
     kFuller3},
    {"bootstrap past MEMSIZE", "memsize=1", "varmethod=bootstrap(reps=8 seed=7 outweights=ow)", "", kOne, kBootstrap,
     kFuller3},
    {"supplied replicate weights", "memsize=536870912", "", "repweights rw1-rw4 / jkcoefs=0.5;", kOne, kSupplied,
     kFuller3},
    {"supplied replicate weights NAIVEQVAR past MEMSIZE", "memsize=1", "varmethod=jk(naiveqvar)",
     "repweights rw1-rw4 / jkcoefs=0.5;", kOne, kSupplied, kNaive},
};

// The weight scale of the second DOMAIN level and BY group.
constexpr int kFar = 34;

const char *data_name(Data d) { return d == kOne ? "d" : d == kLevels ? "dl" : "dg"; }

// The data sets of a case: its rows (in `order`, weights times 2^kw) and,
// for the levels and groups, the same rows again with their values doubled
// and weights times 2^(kw + 34): a level's one after each of the case's, a
// group's after them all.
struct Layout {
  std::vector<Row> rows;        // the case's, in the data's order
  std::vector<Row> far;         // the second level's (group's), the same order
  double total = 0;             // the plain total of the case's weights
};

Layout arranged(const Case &c, int order, int kw) {
  Layout l;
  l.rows = c.rows;
  if (order == 1) std::reverse(l.rows.begin(), l.rows.end());
  for (Row &r : l.rows) {
    r.w = std::ldexp(r.w, kw);
    l.far.push_back({r.psu, std::ldexp(r.w, kFar), 2 * r.y});
    l.total += r.w;
  }
  return l;
}

std::string csv_of(const Layout &l, Data d) {
  std::string s = "g,lev,st,psu,ps,w,y,rw1,rw2,rw3,rw4\n";
  auto line = [&](const Row &r, int level) {
    s += std::to_string(level) + "," + std::to_string(level) + "," + stratum_of(r.psu) + "," +
         std::to_string(r.psu) + ",1," + csv_number(r.w) + "," + csv_number(r.y);
    for (int k = 1; k <= 4; ++k) s += "," + csv_number(r.w * supplied_factor(k, r.psu));
    s += "\n";
  };
  for (size_t i = 0; i < l.rows.size(); ++i) {
    line(l.rows[i], 1);
    if (d == kLevels) line(l.far[i], 2);
  }
  if (d == kGroups)
    for (const Row &r : l.far) line(r, 2);
  return s;
}

std::string program(const Case &c, const Layout &l) {
  std::string fractions;
  for (const Fraction &f : c.fractions) fractions += std::string(" ") + f.text;
  std::string p;
  for (size_t s = 0; s < std::size(kPaths); ++s) {
    const Path &path = kPaths[s];
    p += std::string("options ") + path.options + ";\nproc orvantis data=" + data_name(path.data) + " quantile=(" +
         fractions + ") " + path.proc + ";" + (path.kind == kSupplied ? "" : " strata st; cluster psu;") +
         " weight w; var y; " + path.statements;
    if (path.poststrata) p += " poststrata ps / posttotal=(" + csv_number(2 * l.total) + ");";
    p += " run;\n";
    // Each step's replicate weights in a data set of its own.
    const std::string::size_type at = p.rfind("outweights=ow");
    if (at != std::string::npos && at > p.rfind("proc orvantis")) p.insert(at + 13, std::to_string(s));
  }
  return p + "options memsize=536870912;\n";
}

class QuantileTargets : public orv_test::ProgramTest {
 protected:
  QuantileTargets() : ProgramTest("orv-quantile-targets") {}
  ~QuantileTargets() override { run("options memsize=536870912;"); }
};

// Estimate, StdErr, LowerCL and UpperCL of the fraction in a table (of the
// DOMAIN level `level`, when given).
std::vector<double> numbers_of(const JsonValue &t, const char *fraction, const char *level) {
  const double p = std::stod(fraction);
  for (const JsonValue &r : t.member("rows")->items) {
    if (level && orv_test::cell_text(r.items[column(t, "lev")]) != level) continue;
    if (number(r, column(t, "Quantile")) != p) continue;
    return {number(r, column(t, "Estimate")), number(r, column(t, "StdErr")), number(r, column(t, "LowerCL")),
            number(r, column(t, "UpperCL"))};
  }
  return {};
}

std::vector<Obs> obs_of(const std::vector<Row> &rows) {
  std::vector<Obs> o;
  for (const Row &r : rows) o.push_back({stratum_of(r.psu), r.psu, Q(r.w), Q(r.y)});
  return o;
}

// What exact arithmetic gives on a path for rows `rows` (the positions
// `at` of the step's data set) at fraction f.
Want expected(const Path &path, size_t step, const std::string &dir, const std::vector<Row> &rows,
              const std::vector<size_t> &at, const Fraction &f) {
  const std::vector<Obs> o = obs_of(rows);
  const std::string ow = dir + "/ow" + std::to_string(step) + ".csv";
  switch (path.kind) {
    case kTaylor:
      return taylor(o, f.exact);
    case kJackknife:
      return replicated(o, f.exact, jackknife(o), 1, 2, path.mode);
    case kSupplied: {
      std::vector<Replicate> reps;
      for (int k = 1; k <= 4; ++k) {
        Replicate r{{}, Q(1) / 2};
        for (const Obs &x : o) r.w.push_back(x.w * Q(supplied_factor(k, x.psu)));
        reps.push_back(r);
      }
      return replicated(o, f.exact, reps, 1, 4, path.mode);
    }
    case kBrr:
    case kFay:
    case kBootstrap: {
      const Q rho = path.kind == kFay ? Q(1) / 2 : Q(0);
      const std::vector<Replicate> reps =
          written(ow, at, o, path.kind == kFay ? std::vector<Q>{2 - rho, rho} : std::vector<Q>{});
      const Q R((long)reps.size());
      return replicated(o, f.exact, reps, path.kind == kBootstrap ? R : R * (1 - rho) * (1 - rho), 2, path.mode);
    }
  }
  return {};
}

void expect_near_exact(double got, double want, const std::string &what, double tolerance) {
  if (std::isnan(want))
    EXPECT_TRUE(std::isnan(got)) << what << ": " << got;
  else
    EXPECT_NEAR(got, want, tolerance * std::fabs(want)) << what;
}

TEST_F(QuantileTargets, AValueOnlyWhereExactArithmeticMeetsItOnEveryPath) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    // The definition gives the hand-worked values (or, not worked by hand,
    // the quantile the step must give to its last bit).
    std::vector<Q> wants;
    {
      const std::vector<Obs> o = obs_of(c.rows);
      const WeightedDist d = dist_of(o, weights_of(o));
      for (const Fraction &f : c.fractions) {
        wants.push_back(d.inverse(f.exact * d.W));
        if (f.want >= 0) ASSERT_EQ(wants.back(), f.want) << f.text;
      }
    }
    std::map<std::string, std::vector<double>> base;  // the first run's numbers
    static std::map<std::string, std::vector<double>> twins;  // a twin's numbers, by path and layout
    for (int order = 0; order < 2; ++order)
      for (const int kw : {0, 30, -30}) {
        if (!c.every_layout && !(order == 0 && kw == 0) && !(order == 1 && kw == 30)) continue;
        SCOPED_TRACE("order " + std::to_string(order) + ", weights times 2^" + std::to_string(kw));
        const Layout l = arranged(c, order, kw);
        for (Data d : {kOne, kLevels, kGroups}) write(data_name(d), csv_of(l, d));
        const ProgramOutput out = run(program(c, l));
        for (size_t s = 0; s < std::size(kPaths); ++s) {
          const Path &path = kPaths[s];
          if (path.poststrata && !c.poststrata) continue;
          SCOPED_TRACE(path.name);
          ASSERT_EQ(out.return_code(s), 0) << out.log;
          // The targets: the case's rows, and the far level or group.
          for (int target = 1; target <= (path.data == kOne ? 1 : 2); ++target) {
            const std::vector<Row> &rows = target == 1 ? l.rows : l.far;
            std::vector<size_t> at;  // their rows in the step's data set
            for (size_t i = 0; i < rows.size(); ++i)
              at.push_back(path.data == kOne     ? i
                           : path.data == kLevels ? 2 * i + (size_t)(target - 1)
                                                  : i + (size_t)(target - 1) * rows.size());
            const JsonValue *t = nullptr;
            if (path.data == kLevels) {
              const auto tables = out.outputs("DomainQuantiles", s);
              ASSERT_EQ(tables.size(), 1u);
              t = tables[0];
            } else {
              const auto tables = out.outputs("Quantiles", s);
              ASSERT_EQ(tables.size(), path.data == kGroups ? 2u : 1u);
              t = tables[(size_t)target - 1];
            }
            const char *level = path.data == kLevels ? (target == 1 ? "1" : "2") : nullptr;
            for (size_t fi = 0; fi < c.fractions.size(); ++fi) {
              const Fraction &f = c.fractions[fi];
              const std::string what = std::string(f.text) + (target == 2 ? " (far)" : "");
              const std::vector<double> v = numbers_of(*t, f.text, level);
              ASSERT_EQ(v.size(), 4u) << what;
              // The quantile itself to the last bit: the value where the
              // target meets it, the interpolation where it does not.
              EXPECT_EQ(v[0], (double)wants[fi] * (target == 2 ? 2 : 1)) << what;
              const Want e = expected(path, s, dir_, rows, at, f);
              const double tol =
                  (path.mode == kFuller1 || path.mode == kFuller3) && c.smoothed > 0 ? c.smoothed : c.tolerance;
              expect_near_exact(v[1], e.se, what + " StdErr", tol);
              expect_near_exact(v[2], e.lower, what + " LowerCL", tol);
              expect_near_exact(v[3], e.upper, what + " UpperCL", tol);
              if (!c.twin.empty()) {
                const std::string key = c.twin + " " + std::to_string(s) + " " + what + " " + std::to_string(order) +
                                        " " + std::to_string(kw);
                if (twins.count(key))
                  for (size_t x = 1; x < 4; ++x) expect_near_exact(v[x], twins[key][x], what + " twin", 1e-12);
                else
                  twins[key] = v;
              }
              // Another order of the rows, or weights of other units, give the
              // same numbers to the bit (BRR's and the bootstrap's replicates
              // those of the same order: the order numbers the PSUs).
              const bool drawn = path.kind == kBrr || path.kind == kFay || path.kind == kBootstrap;
              const std::string key = std::to_string(s) + " " + what + (drawn ? " " + std::to_string(order) : "");
              if (!base.count(key)) {
                base[key] = v;
                continue;
              }
              for (size_t x = 0; x < 4; ++x) {
                if (std::isnan(base[key][x]))
                  EXPECT_TRUE(std::isnan(v[x])) << what << " " << x;
                else
                  EXPECT_EQ(v[x], base[key][x]) << what << " " << x;
              }
            }
          }
        }
      }
  }
}

}  // namespace

namespace {

// A DOMAIN level of three rows of weight 1e-6 below two of 2e6 in one PSU
// (values 1.7e9 + k): its median lies 7.5e-13 of its weight short of the
// first heavy row, where F(Yp) is 7.5e-13 with the standard error 5.9e-13,
// so that F(Yp) - t se(F) lies below 0: no standard error or limits, and
// the NOTE that names them (the rounded median, the heavy row's value
// itself, gave F(Yp) 0.5 with a variance of 0, and printed the standard
// error 0).  Beside it an ordinary level keeps its exact standard error, on
// both routes of the levels (the order values and the store).
TEST_F(QuantileTargets, ALevelWhoseMedianLiesJustShortOfAHeavyRowHasNoLimitsAndANote) {
  std::string csv = "lev,st,psu,w,y\n";
  const Row heavy[] = {{1, 1e-6, 1.7e9 + 1}, {2, 1e-6, 1.7e9 + 2}, {3, 1e-6, 1.7e9 + 3}, {4, 2e6, 1.7e9 + 4},
                       {4, 2e6, 1.7e9 + 5}};
  std::vector<Row> ordinary;
  for (int i = 0; i < 24; ++i) ordinary.push_back({1 + i % 4, 1 + (double)((i * 5) % 7) / 2, 1.7e9 + (i * 11) % 24});
  for (const Row &r : heavy) csv += "1," + stratum_of(r.psu) + "," + std::to_string(r.psu) + "," + csv_number(r.w) + "," + csv_number(r.y) + "\n";
  for (const Row &r : ordinary)
    csv += "2," + stratum_of(r.psu) + "," + std::to_string(r.psu) + "," + csv_number(r.w) + "," + csv_number(r.y) + "\n";
  write("lv", csv);
  const Want want = taylor(obs_of(ordinary), Q(1) / 2);
  ASSERT_FALSE(std::isnan(want.se));
  for (const char *memsize : {"536870912", "1"}) {
    SCOPED_TRACE(memsize);
    const ProgramOutput out = run(std::string("options memsize=") + memsize +
                                  "; proc orvantis data=lv median; strata st; cluster psu; weight w; var y; domain lev; "
                                  "run; options memsize=536870912;");
    ASSERT_EQ(out.return_code(0), 0) << out.log;
    const auto tables = out.outputs("DomainQuantiles", 0);
    ASSERT_EQ(tables.size(), 1u);
    const std::vector<double> level1 = numbers_of(*tables[0], "0.5", "1"), level2 = numbers_of(*tables[0], "0.5", "2");
    ASSERT_EQ(level1.size(), 4u);
    ASSERT_EQ(level2.size(), 4u);
    for (size_t x = 1; x < 4; ++x) EXPECT_TRUE(std::isnan(level1[x])) << x << ": " << level1[x];
    EXPECT_TRUE(out.has_message(625, 3173)) << out.log;
    expect_near_exact(level2[1], want.se, "StdErr", 1e-12);
    expect_near_exact(level2[2], want.lower, "LowerCL", 1e-12);
    expect_near_exact(level2[3], want.upper, "UpperCL", 1e-12);
  }
}

}  // namespace
