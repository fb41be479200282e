// Replicate variances of data that are hard for floating point, against
// exact rational arithmetic on the replicates' definitions: values that
// share a large offset with a small spread (timestamps 1.7e9 + k,
// identifiers 1e12 + k, a variable of 1e7 in every row but one), RATIO pairs
// whose two sides share a proportion (y = x (1 + k 1e-8)), weights of 1e-6
// beside 2e6, a CLASS level that holds all but one row, a first row far from
// the rest, post-strata whose controls lie far from the sample, and DOMAIN
// levels of weights 2^-900 and 2^900.  Every method: the jackknife from the
// design, BRR and the bootstrap from the weights the step writes
// (OUTWEIGHTS=, read back as the factors that made them: BRR's 2 - rho or
// rho, the bootstrap's draws times n/m), supplied replicate weights as
// given; the rows in their order and reversed.  (Formed as differences of
// replicate and full-sample estimates, or of sums that share the offset,
// such statistics lost from their 9th digit to all of them, or printed 0.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/csv_fields.h"
#include "support/exact.h"
#include "support/program_output.h"
#include "support/program_test.h"
#include "support/scratch.h"

namespace {

using orv_test::csv_number;
using orv_test::ProgramOutput;
using orv_test::exact::Big;
using orv_test::exact::Q;

constexpr int kSupplied = 4;

struct Row {
  int id = 0, st = 1, psu = 1, d = 1, ps = 1;
  char c = 'a';
  double w = 1, y = 0, x = 1;  // x NaN: missing
  double rw[kSupplied] = {};
};

struct Layout {
  std::string name;
  bool cluster = true;             // false: every row a unit
  std::vector<Row> rows;
  double tol = 1e-12;              // relative, of every standard error and covariance
  double controls[2] = {0, 0};     // POSTTOTAL= of ps 1 and 2 (0: no post-strata)
  std::string warnings;            // the WARNINGs about the range of numbers
  bool own_weights = false;        // its supplied replicate weights are its own (supply_weights: not)
  bool pairs() const {
    std::map<int, std::set<int>> units;
    for (const Row &r : rows) units[r.st].insert(cluster ? r.psu : r.id);
    for (auto &[h, u] : units)
      if (u.size() != 2) return false;
    return true;
  }
};

// A small deterministic generator.
struct Lcg {
  uint32_t s;
  uint32_t next(uint32_t m) {
    s = s * 1664525u + 1013904223u;
    return (s >> 8) % m;
  }
};

// H strata of `units` units each, `per` rows a unit (every row a unit
// without clusters), levels d and c and post-strata alternating; weights
// on a grid of 1/8 or all 2; y and x from the given makers (row index and
// generator).
template <class Y, class X>
Layout make(std::string name, bool cluster, int H, int units, int per, bool equal_weights, Y y, X x, uint32_t seed) {
  Layout l;
  l.name = std::move(name);
  l.cluster = cluster;
  Lcg g{seed};
  int id = 0;
  for (int h = 1; h <= H; ++h)
    for (int u = 0; u < units; ++u)
      for (int k = 0; k < per; ++k) {
        Row r;
        r.id = ++id;
        r.st = h;
        r.psu = (h - 1) * units + u + 1;
        r.d = 1 + (int)g.next(2);
        r.c = g.next(2) ? 'a' : 'b';
        r.ps = 1 + (int)g.next(2);
        r.w = equal_weights ? 2 : 0.5 + g.next(40) / 8.0;
        r.y = y(id - 1, g);
        r.x = x(id - 1, g);
        l.rows.push_back(r);
      }
  return l;
}

// Supplied replicate weights of two kinds: two that delete one unit and
// weigh the rest of its stratum n/(n - 1) (they move little of the weight),
// two that weigh each unit by its draws of n - 1 from its stratum times
// n/(n - 1) (they move most of it).
void supply_weights(Layout &l) {
  std::map<int, std::vector<int>> units;
  for (const Row &r : l.rows) {
    auto &v = units[r.st];
    const int u = l.cluster ? r.psu : r.id;
    if (std::find(v.begin(), v.end(), u) == v.end()) v.push_back(u);
  }
  Lcg g{99};
  for (int j = 0; j < kSupplied; ++j) {
    std::map<int, double> factor;
    if (j < 2) {
      const auto &in = units[1 + j % (int)units.size()];
      const int del = in[(size_t)j % in.size()];
      const double n = (double)in.size();
      for (int u : in) factor[u] = u == del ? 0 : n / (n - 1);
    } else {
      for (auto &[h, in] : units) {
        const double n = (double)in.size();
        std::map<int, int> draws;
        for (size_t k = 0; k + 1 < in.size(); ++k) ++draws[in[g.next((uint32_t)in.size())]];
        for (int u : in) factor[u] = n / (n - 1) * draws[u];
      }
    }
    for (Row &r : l.rows) {
      const int u = l.cluster ? r.psu : r.id;
      r.rw[j] = r.w * (factor.count(u) ? factor[u] : 1.0);
    }
  }
}

// ---- Exact references ----

// The sums of a target (0 the whole sample, 1 and 2 the DOMAIN levels)
// within a post-stratum: weights and weighted sums of y and x over the rows
// that have them, of both over the rows that have both, the weights of c
// and of its level a.
struct Sums {
  Q Wy, Y, Wx, X, J, YJ, XJ, C, A;
  void add(const Sums &o, const Q &f) {
    Wy += f * o.Wy, Y += f * o.Y, Wx += f * o.Wx, X += f * o.X, J += f * o.J;
    YJ += f * o.YJ, XJ += f * o.XJ, C += f * o.C, A += f * o.A;
  }
};

// Per unit, its sums by target and post-stratum, and its post-strata's weights.
struct Unit {
  int st = 0;
  Sums s[3][2];
  Q psw[2];
};

struct Units {
  std::vector<Unit> units;
  std::map<int, size_t> of_row;  // row id -> unit
};

Units units_of(const Layout &l) {
  Units U;
  std::map<int, size_t> index;
  for (const Row &r : l.rows) {
    const int key = l.cluster ? r.psu : r.id;
    auto it = index.find(key);
    if (it == index.end()) {
      it = index.emplace(key, U.units.size()).first;
      U.units.push_back(Unit{});
      U.units.back().st = r.st;
    }
    U.of_row[r.id] = it->second;
    Unit &u = U.units[it->second];
    const Q w(r.w), y(r.y);
    const int p = r.ps - 1;
    u.psw[p] += w;
    for (int t : {0, r.d}) {
      Sums &s = u.s[t][p];
      s.Wy += w, s.Y += w * y, s.C += w;
      if (r.c == 'a') s.A += w;
      if (!std::isnan(r.x)) {
        const Q x(r.x);
        s.Wx += w, s.X += w * x, s.J += w, s.YJ += w * y, s.XJ += w * x;
      }
    }
  }
  return U;
}

// A replicate: per unit the change of its factor (f - 1; units without one
// keep theirs) beyond that of its stratum's units, if any (the jackknife's
// n/(n - 1) - 1 of the deleted unit's stratum), and its multiplier.
struct Replicate {
  std::map<size_t, Q> delta;
  int stratum = 0;  // 0: none
  Q stratum_delta = 0;
  Q mult = 1;
};

struct Replicates {
  std::vector<Replicate> reps;
  Q scale = 1;      // BRR 1 / (R (1 - rho)^2), the bootstrap 1 / R
  bool centered = false;
};

// The sums of every target and post-stratum, and the post-strata's
// weights, of the whole sample; a replicate's are those plus its units'
// changes.
struct Raw {
  Sums s[2][3];
  Q psw[2];
};

// The sums of the units of stratum h (0: of every unit).
Raw raw_of(const Units &U, int h) {
  Raw r;
  for (const Unit &u : U.units)
    if (h == 0 || u.st == h)
      for (int p = 0; p < 2; ++p) {
        r.psw[p] += u.psw[p];
        for (int t = 0; t < 3; ++t) r.s[p][t].add(u.s[t][p], Q(1));
      }
  return r;
}

// The target sums of the whole sample (r null) or of a replicate,
// post-stratified to the layout's controls when it has them.
std::vector<Sums> target_sums(const Layout &l, const Units &U, const Raw &full, const std::map<int, Raw> &strata,
                              const Replicate *r) {
  Raw raw = full;
  if (r && r->stratum > 0) {
    const Raw &h = strata.at(r->stratum);
    for (int p = 0; p < 2; ++p) {
      raw.psw[p] += r->stratum_delta * h.psw[p];
      for (int t = 0; t < 3; ++t) raw.s[p][t].add(h.s[p][t], r->stratum_delta);
    }
  }
  if (r)
    for (const auto &[k, d] : r->delta)
      for (int p = 0; p < 2; ++p) {
        raw.psw[p] += d * U.units[k].psw[p];
        for (int t = 0; t < 3; ++t) raw.s[p][t].add(U.units[k].s[t][p], d);
      }
  std::vector<Sums> out(3);
  for (int p = 0; p < 2; ++p) {
    const Q f = l.controls[0] > 0 && raw.psw[p] != 0 ? Q(l.controls[p]) / raw.psw[p] : Q(1);
    for (int t = 0; t < 3; ++t) out[(size_t)t].add(raw.s[p][t], f);
  }
  return out;
}

// The statistics compared: where each is shown, and its value from a
// target's sums (none where the target has no weight for it).
struct Stat {
  std::string table;
  std::vector<std::pair<std::string, std::string>> keys;
  std::string column;  // the standard error's
  int target;
  bool (*f)(const Sums &, Q *);
};

std::vector<Stat> statistics() {
  std::vector<Stat> s;
  for (int t = 0; t <= 2; ++t) {
    const std::string table = t == 0 ? "Statistics" : "Domain";
    std::vector<std::pair<std::string, std::string>> k;
    if (t > 0) k.push_back({"d", std::to_string(t)});
    auto with = [&k](std::vector<std::pair<std::string, std::string>> more) {
      auto out = k;
      out.insert(out.end(), more.begin(), more.end());
      return out;
    };
    s.push_back({table, with({{"VarName", "y"}}), "StdErr", t, [](const Sums &u, Q *v) {
                   return u.Wy != 0 && (*v = u.Y / u.Wy, true);
                 }});
    s.push_back({table, with({{"VarName", "y"}}), "StdDev", t, [](const Sums &u, Q *v) {
                   return u.Wy != 0 && (*v = u.Y, true);
                 }});
    s.push_back({table, with({{"VarName", "x"}}), "StdErr", t, [](const Sums &u, Q *v) {
                   return u.Wx != 0 && (*v = u.X / u.Wx, true);
                 }});
    s.push_back({table, with({{"VarName", "x"}}), "StdDev", t, [](const Sums &u, Q *v) {
                   return u.Wx != 0 && (*v = u.X, true);
                 }});
    s.push_back({table, with({{"VarName", "c"}, {"VarLevel", "a"}}), "StdErr", t, [](const Sums &u, Q *v) {
                   return u.C != 0 && (*v = u.A / u.C, true);
                 }});
    s.push_back({table, with({{"VarName", "c"}, {"VarLevel", "a"}}), "StdDev", t, [](const Sums &u, Q *v) {
                   return u.C != 0 && (*v = u.A, true);
                 }});
    s.push_back({table, with({{"VarName", "c"}, {"VarLevel", "b"}}), "StdErr", t, [](const Sums &u, Q *v) {
                   return u.C != 0 && (*v = (u.C - u.A) / u.C, true);
                 }});
    s.push_back({table, with({{"VarName", "c"}, {"VarLevel", "b"}}), "StdDev", t, [](const Sums &u, Q *v) {
                   return u.C != 0 && (*v = u.C - u.A, true);
                 }});
    s.push_back({t == 0 ? "Ratio" : "DomainRatio", t == 0 ? with({{"NumeratorName", "y"}}) : k, "StdErr", t,
                 [](const Sums &u, Q *v) { return u.XJ != 0 && u.J != 0 && (*v = u.YJ / u.XJ, true); }});
  }
  return s;
}

// The variance of every statistic, and the covariance of the two DOMAIN
// levels' means of y (last), to 50 digits: the replicates that give it (for the
// covariance, those that give both), about the full sample's estimate or
// their mean, with the jackknife's (n - 1)/n, BRR's and the bootstrap's
// scale; missing (false) where no replicate gives one.
std::vector<std::pair<bool, Big>> exact_variances(const Layout &l, const Replicates &R) {
  const Units U = units_of(l);
  const Raw raw = raw_of(U, 0);
  std::map<int, Raw> strata;
  for (const Replicate &r : R.reps)
    if (r.stratum > 0 && !strata.count(r.stratum)) strata[r.stratum] = raw_of(U, r.stratum);
  const std::vector<Stat> stats = statistics();
  const std::vector<Sums> full = target_sums(l, U, raw, strata, nullptr);
  const size_t S = stats.size();
  std::vector<Q> theta(S + 2);
  std::vector<std::vector<std::pair<bool, Q>>> reps;
  for (size_t k = 0; k < S; ++k) stats[k].f(full[(size_t)stats[k].target], &theta[k]);
  auto mean_y = [](const Sums &u, Q *v) { return u.Wy != 0 && (*v = u.Y / u.Wy, true); };
  mean_y(full[1], &theta[S]);
  mean_y(full[2], &theta[S + 1]);
  for (const Replicate &r : R.reps) {
    const std::vector<Sums> t = target_sums(l, U, raw, strata, &r);
    std::vector<std::pair<bool, Q>> v(S + 2);
    for (size_t k = 0; k < S; ++k) v[k].first = stats[k].f(t[(size_t)stats[k].target], &v[k].second);
    v[S].first = mean_y(t[1], &v[S].second);
    v[S + 1].first = mean_y(t[2], &v[S + 1].second);
    reps.push_back(v);
  }
  // The deviations from the full sample's estimates are exact, their sums
  // of squares and products to 50 digits (the replicates' mean of rationals
  // of ever larger denominators would take long exactly).
  auto spread = [&](size_t a, size_t b) -> std::pair<bool, Big> {
    std::vector<std::pair<Big, Big>> d;
    std::vector<Big> x;
    for (size_t r = 0; r < reps.size(); ++r)
      if (reps[r][a].first && reps[r][b].first) {
        d.push_back({Big(reps[r][a].second - theta[a]), Big(reps[r][b].second - theta[b])});
        x.push_back(Big(R.reps[r].mult));
      }
    if (d.empty()) return {false, Big(0)};
    Big ca = 0, cb = 0;
    const Big n = (long)d.size();
    if (R.centered)
      for (const auto &p : d) ca += p.first / n, cb += p.second / n;
    Big sum = 0;
    for (size_t r = 0; r < d.size(); ++r) sum += x[r] * (d[r].first - ca) * (d[r].second - cb);
    // BRR and the bootstrap divide by the replicates that give it.
    return {true, R.scale == 1 ? sum : sum * Big(R.scale) * Big((long)reps.size()) / n};
  };
  std::vector<std::pair<bool, Big>> out;
  for (size_t k = 0; k < S; ++k) out.push_back(spread(k, k));
  out.push_back(spread(S, S + 1));
  return out;
}

// The delete-one-unit jackknife of the design (the whole sample one stratum
// without STRATA is not used here).
Replicates jackknife(const Layout &l, bool centered) {
  const Units U = units_of(l);
  std::map<int, std::vector<size_t>> strata;
  for (size_t k = 0; k < U.units.size(); ++k) strata[U.units[k].st].push_back(k);
  Replicates R;
  R.centered = centered;
  for (auto &[h, in] : strata) {
    const Q n = (long)in.size();
    for (size_t del : in) {
      // The stratum's units weigh n/(n - 1), the deleted one 0.
      Replicate r;
      r.stratum = h;
      r.stratum_delta = n / (n - 1) - 1;
      r.delta[del] = -n / (n - 1);
      r.mult = (n - 1) / n;
      R.reps.push_back(r);
    }
  }
  return R;
}

Replicates supplied(const Layout &l, const double *coefs) {
  const Units U = units_of(l);
  Replicates R;
  for (int j = 0; j < kSupplied; ++j) {
    Replicate r;
    for (const Row &row : l.rows)
      if (row.rw[j] != row.w) r.delta[U.of_row.at(row.id)] = Q(row.rw[j]) / Q(row.w) - 1;
    r.mult = Q(coefs[j]);
    R.reps.push_back(r);
  }
  return R;
}

// BRR's or the bootstrap's replicates as the factors that made the weights
// the step wrote: BRR's 2 - rho where a unit's weight grew, else rho; the
// bootstrap's draws (the written factor times m/n, rounded) times n/m, with
// m = n - 1.
Replicates written(const Layout &l, const std::string &path, bool brr, double rho) {
  const auto csv = orv_test::read_csv_fields(path);
  const Units U = units_of(l);
  Replicates R;
  if (csv.size() != l.rows.size() + 1) {
    ADD_FAILURE() << path << ": " << csv.size() << " lines";
    return R;
  }
  const auto &head = csv[0];
  const size_t id_at = (size_t)(std::find(head.begin(), head.end(), "id") - head.begin());
  std::vector<size_t> cols;
  for (size_t j = 0; j < head.size(); ++j)
    if (head[j].rfind("RepWt_", 0) == 0) cols.push_back(j);
  std::map<int, const Row *> rows;
  for (const Row &r : l.rows) rows[r.id] = &r;
  std::map<int, long> stratum_units;
  for (const Unit &u : U.units) ++stratum_units[u.st];
  R.reps.assign(cols.size(), Replicate{});
  for (size_t i = 1; i < csv.size(); ++i) {
    const Row &row = *rows.at(std::atoi(csv[i][id_at].c_str()));
    const size_t u = U.of_row.at(row.id);
    const Q n = stratum_units[row.st];
    for (size_t j = 0; j < cols.size(); ++j) {
      const double f = std::strtod(csv[i][cols[j]].c_str(), nullptr) / row.w;
      R.reps[j].delta[u] = brr ? (f > 1 ? Q(1) - Q(rho) : Q(rho) - Q(1))
                               : n / (n - 1) * Q(std::lround(f * (double)(stratum_units[row.st] - 1) /
                                                             (double)stratum_units[row.st])) -
                                     1;
    }
  }
  const Q one_less = Q(1) - Q(rho);
  R.scale = Q(1) / (Q((long)cols.size()) * (brr ? one_less * one_less : Q(1)));
  return R;
}

// ---- The steps ----

struct Method {
  const char *name;
  const char *option;  // with OUTWEIGHTS=ow where the weights are read back
  enum Kind { kJackknife, kBrr, kBootstrap, kSupplied } kind;
  double rho;
  bool centered;
};

const Method kMethods[] = {
    {"jackknife", " varmethod=jk", Method::kJackknife, 0, false},
    {"jackknife, CENTER=REPS", " varmethod=jk(center=reps)", Method::kJackknife, 0, true},
    {"BRR", " varmethod=brr(outweights=ow)", Method::kBrr, 0, false},
    {"BRR, Fay 0.3", " varmethod=brr(fay=0.3 outweights=ow)", Method::kBrr, 0.3, false},
    {"bootstrap", " varmethod=bootstrap(reps=24 seed=5 outweights=ow)", Method::kBootstrap, 0, false},
    {"bootstrap, CENTER=REPS", " varmethod=bootstrap(reps=24 seed=5 center=reps outweights=ow)",
     Method::kBootstrap, 0, true},
    {"replicate weights", "", Method::kSupplied, 0, false},
};
const double kCoefs[kSupplied] = {0.75, 0.5, 0.25, 1.0};

std::string csv_of(const Layout &l) {
  std::string s = "id,st,psu,d,ps,c,w,y,x";
  for (int j = 0; j < kSupplied; ++j) s += ",rw" + std::to_string(j + 1);
  s += "\n";
  for (const Row &r : l.rows) {
    s += std::to_string(r.id) + "," + std::to_string(r.st) + "," + std::to_string(r.psu) + "," + std::to_string(r.d) +
         "," + std::to_string(r.ps) + "," + std::string(1, r.c) + "," + csv_number(r.w) + "," + csv_number(r.y) + "," +
         csv_number(r.x);
    for (double v : r.rw) s += "," + csv_number(v);
    s += "\n";
  }
  return s;
}

std::string program(const Layout &l, const Method &m) {
  std::string s = std::string("proc orvantis data=so mean stderr sum std") + m.option + "; weight w;";
  if (m.kind != Method::kSupplied) s += l.cluster ? " strata st; cluster psu;" : " strata st;";
  s += " class c; var y x c; ratio y / x; domain d / cov;";
  if (m.kind == Method::kSupplied) {
    s += " repweights rw1-rw" + std::to_string(kSupplied) + " / repcoefs=(";
    for (int j = 0; j < kSupplied; ++j) s += (j ? " " : "") + csv_number(kCoefs[j]);
    s += ");";
  }
  if (l.controls[0] > 0)
    s += " poststrata ps / posttotal=(" + csv_number(l.controls[0]) + " " + csv_number(l.controls[1]) + ");";
  return s + " run;";
}

class SharedOffsets : public orv_test::ProgramTest, public ::testing::WithParamInterface<int> {
 protected:
  SharedOffsets() : ProgramTest("orv-shared-offsets") {}
};

// The step's standard errors and covariance against the exact ones, to the
// layout's tolerance; a missing exact one must be missing.
void expect_exact(const ProgramOutput &out, const Layout &l, const std::vector<std::pair<bool, Big>> &exact,
                  const std::string &where) {
  const std::vector<Stat> stats = statistics();
  for (size_t k = 0; k <= stats.size(); ++k) {
    std::string table = "DomainMeanCov", column = "Cov2", what = "Cov y 1 2";
    std::vector<std::pair<std::string, std::string>> keys = {{"d", "1"}, {"VarName", "y"}};
    if (k < stats.size()) {
      table = stats[k].table, column = stats[k].column, keys = stats[k].keys, what = table;
      for (const auto &key : keys) what += " " + key.second;
      what += " " + column;
    }
    const auto tables = out.outputs(table);
    if (tables.empty()) {
      ADD_FAILURE() << where << ": no table " << table;
      return;
    }
    const double got = orv_test::keyed_number(*tables[0], keys, column);
    if (!exact[k].first) {
      EXPECT_TRUE(std::isnan(got)) << where << ": " << what << " " << got;
      continue;
    }
    const bool variance = k == stats.size();
    const double want = (double)(variance ? exact[k].second : sqrt(exact[k].second));
    if (!(std::fabs(want) <= DBL_MAX) || (want != 0 && std::fabs(want) < DBL_MIN)) {
      // Outside the range of numbers: missing (the WARNINGs name it).
      EXPECT_TRUE(std::isnan(got)) << where << ": " << what << " " << got;
      continue;
    }
    EXPECT_NEAR(got, want, l.tol * std::fabs(want)) << where << ": " << what;
    EXPECT_FALSE(want != 0 && got == 0) << where << ": " << what;
  }
}

// DOMAIN level 1 of weights near 2^-900 and values near 2^900, level 2 the
// other way round: each level's totals, and the covariance of the two
// levels' means, are ordinary numbers, while the variances of the means lie
// beyond the largest number and below the normal ones.
Layout far_levels() {
  Layout l = make("DOMAIN levels of weights 2^-900 and 2^900, 4 strata of 2 PSUs", true, 4, 2, 5, false,
                  [](int, Lcg &g) { return 1 + g.next(4096) / 4096.0; }, [](int, Lcg &g) { return 1 + g.next(64) / 8.0; },
                  19);
  for (Row &r : l.rows) {
    const int k = r.d == 1 ? 900 : -900;
    r.w = std::ldexp(r.w, -k);
    r.y = std::ldexp(r.y, k);
  }
  // (Each level's variance, the diagonal of the covariances of the level
  // means, lies outside the range of numbers; the cell of the two levels
  // is shown.)
  for (const char *way : {"overflow", "underflow"})
    l.warnings += std::string("WARNING: In the levels of the domain d, statistics of y ") + way +
                  " the range of numbers and are shown as missing: the covariances of the level means.\n";
  return l;
}

std::vector<Layout> layouts() {
  std::vector<Layout> out;
  auto linear = [](int, Lcg &g) { return 10 + g.next(1 << 16) / 4096.0; };
  // RATIO pairs whose sides share a proportion to 1e-8 and to 1e-6.
  for (double eps : {1e-8, 1e-6}) {
    std::vector<double> xs;
    Layout l = make(
        std::string("y = x (1 + k ") + (eps < 1e-7 ? "1e-8" : "1e-6") + "), 8 strata of 2 PSUs", true, 8, 2, 3, false,
        [&](int i, Lcg &g) {
          const double x = 100 + g.next(90000) / 100.0;
          xs.push_back(x);
          return x * (1 + (double)((int)g.next(7) - 3) * eps);
        },
        [&](int i, Lcg &) { return xs[(size_t)i]; }, 11);
    out.push_back(l);
  }
  // Equal weights: timestamps 1.7e9 + k beside amounts 1e7 + cents, without
  // clusters and with them.
  auto ts = [](int, Lcg &g) { return 1.7e9 + g.next(86400); };
  auto amounts = [](int, Lcg &g) { return 1e7 + g.next(10000) / 100.0; };
  out.push_back(make("timestamps and amounts, equal weights, 5 strata of 60 one-row units", false, 5, 60, 1, true, ts,
                     amounts, 12));
  out.push_back(
      make("timestamps and amounts, equal weights, 6 strata of 2 PSUs", true, 6, 2, 25, true, ts, amounts, 13));
  // 1e7 in every row but one, which holds 1e7 + 1 unit in the last place,
  // beside identifiers 1e12 + k (offsets 1e9 times their spread and more:
  // to 1e-9).
  out.push_back(make(
      "1e7 in every row but one, identifiers, equal weights, 5 strata of 40 one-row units", false, 5, 40, 1, true,
      [](int i, Lcg &) { return i == 17 ? std::nextafter(1e7, 2e7) : 1e7; },
      [](int, Lcg &g) { return 1e12 + g.next(1000); }, 14));
  out.back().tol = 1e-9;
  out.push_back(make(
      "1e7 in every row but one, amounts, equal weights, 6 strata of 2 PSUs", true, 6, 2, 20, true,
      [](int i, Lcg &) { return i == 17 ? std::nextafter(1e7, 2e7) : 1e7; }, amounts, 21));
  out.back().tol = 1e-9;
  // Weights of 1e-6 beside 2e6 in a few rows, all of level a and of DOMAIN
  // level 1: level a's proportion lies within 1e-12 of 1.
  {
    Layout l = make("weights 1e-6 beside 2e6, 4 strata of 2 PSUs", true, 4, 2, 12, false, linear, linear, 15);
    for (size_t i = 0; i < l.rows.size(); ++i) {
      Row &r = l.rows[i];
      r.w = i % 23 == 5 ? 2e6 : 1e-6 * (1 + (double)(i % 5));
      if (r.w > 1) r.c = 'a', r.d = 1;
    }
    out.push_back(l);
  }
  // A CLASS level that holds all but one row, equal weights, every row a
  // unit.
  {
    Layout l =
        make("a level of all rows but one, 6 strata of 500 one-row units", false, 6, 500, 1, true, linear, linear, 16);
    for (Row &r : l.rows) r.c = r.id == 1500 ? 'b' : 'a';
    out.push_back(l);
  }
  // Values 1e7 + k whose first row lies 1e6 away, every row a unit.
  out.push_back(make(
      "1e7 + k and a first row 1e6 away, 8 strata of 60 one-row units", false, 8, 60, 1, false,
      [](int i, Lcg &g) { return 1e7 + (i == 0 ? 1e6 : 0) + g.next(10); },
      [](int i, Lcg &g) { return 1.7e9 + (i == 0 ? -1e8 : 0) + g.next(86400); }, 17));
  // Post-strata whose controls are a million times and a hundred-thousandth
  // of the sample's weights, timestamps with clusters; x missing once.
  {
    Layout l =
        make("post-strata far from the sample, timestamps, 6 strata of 2 PSUs", true, 6, 2, 20, false, ts, amounts, 18);
    l.rows[7].x = NAN;
    double W[2] = {0, 0};
    for (const Row &r : l.rows) W[r.ps - 1] += r.w;
    l.controls[0] = W[0] * 1e6;
    l.controls[1] = W[1] * 1e-5;
    out.push_back(l);
  }
  out.push_back(far_levels());
  for (Layout &l : out)
    if (!l.own_weights) supply_weights(l);
  // Supplied replicates that leave most rows as they were: each deletes
  // one row of timestamps and weighs the rest of its stratum n/(n - 1), so
  // that a DOMAIN level's mean moves by a sliver of its values' spread.  And
  // supplied replicates of which one takes its heavy rows from DOMAIN level
  // 1: formed from its shift, the rounding of the heavy rows' sums would
  // swamp what is left of the level.
  {
    Layout l = make("supplied weights deleting a row each, timestamps, equal weights, 4 strata of 150 one-row units",
                    false, 4, 150, 1, true, ts, amounts, 20);
    for (int j = 0; j < kSupplied; ++j)
      for (Row &r : l.rows) {
        const int del = 150 * j + 2;  // the second row of stratum j + 1
        const bool same = (r.id - 1) / 150 == j;
        r.rw[j] = r.id == del ? 0 : same ? r.w * 150 / 149 : r.w;
      }
    l.own_weights = true;
    out.push_back(l);
  }
  {
    Layout l = out[6];  // weights of 1e-6 beside 2e6
    l.name = "supplied weights taking the heavy rows from DOMAIN level 1, weights 1e-6 beside 2e6";
    for (int j = 0; j < kSupplied; ++j)
      for (Row &r : l.rows) r.rw[j] = j == 0 && r.w > 1 ? 0 : j == 0 ? r.w : r.w * (1 + 0.25 * ((r.id + j) % 3));
    l.own_weights = true;
    out.push_back(l);
  }
  return out;
}

TEST_P(SharedOffsets, StandardErrorsAgreeWithExactArithmetic) {
  const Layout family = layouts()[(size_t)GetParam()];
  SCOPED_TRACE(family.name);
  // The rows in their order and reversed (BRR's and the bootstrap's units
  // are numbered as met: their weights are read back from each order's step).
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "rows reversed" : "rows in order");
    Layout l = family;
    if (reversed) std::reverse(l.rows.begin(), l.rows.end());
    write("so", csv_of(l));
    for (const Method &m : kMethods) {
      if (m.kind == Method::kBrr && !l.pairs()) continue;
      SCOPED_TRACE(m.name);
      Replicates R;
      // (Supplied weights are the rows' own: every row a unit.)
      Layout as_rows = l;
      as_rows.cluster = false;
      const Layout &design = m.kind == Method::kSupplied ? as_rows : l;
      switch (m.kind) {
        case Method::kJackknife: R = jackknife(l, m.centered); break;
        case Method::kSupplied: R = supplied(as_rows, kCoefs); break;
        default: {
          // The weights of the same replicates without post-strata (with
          // them the step writes them post-stratified).
          Layout plain = l;
          plain.controls[0] = plain.controls[1] = 0;
          const ProgramOutput w = run(program(plain, m));
          ASSERT_EQ(w.return_code(), l.warnings.empty() ? 0 : 4) << w.log;
          R = written(l, dir_ + "/ow.csv", m.kind == Method::kBrr, m.rho);
        }
      }
      const ProgramOutput out = run(program(l, m));
      ASSERT_EQ(out.return_code(), l.warnings.empty() ? 0 : 4) << out.log;
      EXPECT_EQ(orv_test::range_warnings(out), l.warnings);
      R.centered = m.centered;
      ASSERT_FALSE(R.reps.empty());
      expect_exact(out, l, exact_variances(design, R), m.name);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Families, SharedOffsets, ::testing::Range(0, (int)layouts().size()));

// The jackknife's shift of a stratum, (T_h - n T_u)/(n - 1), is formed at
// 2^-64 where n T_u might pass the largest number (values beyond 2^960):
// values of both signs near 2^955 to 2^1022, on both sides of that bound
// and where n T_u does pass it (ten units, one of 1.25 2^1022: the shift
// itself a number), keep the exact standard deviation of their total and
// standard error of their mean.
TEST(SharedOffsetsJackknife, ShiftsOfStrataNearTheLargestNumber) {
  // Stratum 1 of ten rows, stratum 2 of three, one unit each.
  std::vector<std::pair<int, double>> rows = {{1, 1.25}};
  for (int i = 1; i < 10; ++i) rows.push_back({1, (i % 2 ? -1 : 1) * (1 + i / 8.0) / 16});
  for (int i = 0; i < 3; ++i) rows.push_back({2, (i % 2 ? -1 : 1) * (1.5 + i / 4.0) / 16});
  for (int k : {955, 959, 961, 966, 1022}) {
    SCOPED_TRACE(k);
    orv_test::ScratchDir scratch("orv-jk-largest");
    std::string csv = "st,w,y\n";
    std::vector<Q> y;
    Q T = 0;
    for (const auto &[h, v] : rows) {
      csv += std::to_string(h) + ",1," + csv_number(std::ldexp(v, k)) + "\n";
      y.push_back(Q(std::ldexp(v, k)));
      T += y.back();
    }
    scratch.write("big.csv", csv);
    const ProgramOutput out = orv_test::run_program_output(
        "proc orvantis data=big varmethod=jk mean stderr sum std; strata st; weight w; var y; run;", scratch.dir());
    ASSERT_EQ(out.return_code(), 0) << out.log;
    // Deleting row i: the other rows of its stratum of n weigh n/(n - 1);
    // coefficient (n - 1)/n.
    const Q W = (long)rows.size();
    Q vt = 0, vm = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      const Q n = rows[i].first == 1 ? 10 : 3;
      Q Tr = 0, Wr = 0;
      for (size_t j = 0; j < rows.size(); ++j) {
        const Q f = j == i ? Q(0) : rows[j].first == rows[i].first ? n / (n - 1) : Q(1);
        Tr += f * y[j], Wr += f;
      }
      vt += (n - 1) / n * (Tr - T) * (Tr - T);
      vm += (n - 1) / n * (Tr / Wr - T / W) * (Tr / Wr - T / W);
    }
    const double sd = (double)sqrt(Big(vt)), se = (double)sqrt(Big(vm));
    EXPECT_NEAR(out.value("Statistics", "y", "StdDev"), sd, 1e-14 * sd);
    EXPECT_NEAR(out.value("Statistics", "y", "StdErr"), se, 1e-14 * se);
  }
}

}  // namespace
