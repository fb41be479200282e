// Replicate variances within DOMAIN levels whose values lie far from the
// rest of the sample (1e3 beside 1e13, 1e4 beside 1e11, 1 to 9 beside 1e15,
// 1e-6 beside 1e4): every level's means, totals, proportions and ratio keep
// their own spread.  Each is checked against exact rational arithmetic on
// the replicates' row weights (the jackknife's from the design, BRR's and
// the bootstrap's as the step writes them with OUTWEIGHTS=, the supplied
// ones), for every method, without and with post-strata, with the rows in
// their order, reversed and shuffled, in memory and past a MEMSIZE of 4 KB.
// (Taken about the whole sample's mean, a ratio within the level near 1e3
// had a jackknife standard error of 4048 against an exact 0.0075, and the
// level near 1 beside 1e15 a standard error of 0.)
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/csv_fields.h"
#include "support/exact.h"
#include "support/program_output.h"
#include "support/program_test.h"

namespace {

using orv_test::csv_number;
using orv_test::ProgramOutput;
using orv_test::exact::Q;
using orv_test::exact::root;

constexpr int kSupplied = 4;  // supplied replicate-weight columns
const double kCoefs[kSupplied] = {0.25, 0.5, 0.75, 1.0};

struct Row {
  int id = 0, st = 1, psu = 1, d = 1, ps = 1;
  char c = 'a';
  double w = 1, y = 0, x = 1;
  double rw[kSupplied] = {};
};

struct Layout {
  const char *name;
  bool cluster;  // false: every row a unit
  bool pairs;    // every stratum of two units (BRR takes it)
  std::vector<Row> rows;
};

// Strata of the given numbers of units, `per` rows a unit (every row a unit
// without clusters); DOMAIN level 1 of values near scale1, level 2 near
// scale2 (alternating within a unit, or from row to row without clusters),
// both categories of c and both post-strata in each level (and in each
// PSU, so that no replicate empties a post-stratum).  Weights on a
// grid of 1/8, values with every digit used; the supplied replicate weights
// w times 1/2, 1 or 3/2 by unit and replicate.
Layout make_layout(const char *name, bool cluster, const std::vector<int> &units, int per, double scale1,
                   double scale2, uint32_t seed) {
  Layout l{name, cluster, true, {}};
  auto next = [&](uint32_t m) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 9) % m;
  };
  int psu = 0, id = 0;
  for (size_t h = 0; h < units.size(); ++h) {
    l.pairs = l.pairs && units[h] == 2;
    for (int u = 0; u < units[h]; ++u, ++psu)
      for (int k = 0; k < (cluster ? per : 1); ++k) {
        Row r;
        r.id = ++id;
        r.st = (int)h + 1;
        r.psu = psu + 1;
        r.d = 1 + (cluster ? k % 2 : (int)(id % 2));
        r.c = (h + (size_t)u + (size_t)id / 2) % 2 ? 'a' : 'b';
        r.ps = 1 + (cluster ? (k + u) % 2 : (int)((id / 3) % 2));
        r.w = 0.5 + next(28) / 8.0;
        const double scale = r.d == 1 ? scale1 : scale2;
        r.y = scale * (1 + next(8 << 12) * 0x1p-12);
        r.x = r.y * (0.75 + next(1 << 12) * 0x1p-13);
        for (int j = 0; j < kSupplied; ++j) r.rw[j] = r.w * 0.5 * (double)(1 + (psu + j) % 3);
        l.rows.push_back(r);
      }
  }
  return l;
}

std::vector<Layout> layouts() {
  return {
      make_layout("a level near 1e3 beside one near 1e13, 2 strata of 2 PSUs", true, {2, 2}, 2, 1e3, 1e13, 11),
      make_layout("small firms near 1e4 beside large ones near 1e11, 20 strata of 2 PSUs", true,
                  std::vector<int>(20, 2), 3, 1e4, 1e11, 12),
      make_layout("a level of 1 to 9 beside one near 1e15, 4 strata of 2 PSUs", true, {2, 2, 2, 2}, 3, 1, 1e15, 13),
      make_layout("every row a unit, near 1e-6 beside near 1e4, strata of 3 and 5", false, {3, 5, 3, 5, 3, 5}, 1,
                  1e-6, 1e4, 14),
  };
}

// ---- Exact references ----

using Weights = std::vector<Q>;

// The weighted sums of a target (0: the whole sample, 1 and 2: the DOMAIN
// levels) from which its statistics are formed: weight, y, x, and the
// weights of the categories a and b of c.
struct Sums {
  Q W, Y, X, A, B;
};
using TargetSums = std::array<Sums, 3>;

// The rows' values as exact numbers, once.
struct ExactRow {
  Q y, x;
  int d, ps;
  char c;
};

std::vector<ExactRow> exact_rows(const std::vector<Row> &rows) {
  std::vector<ExactRow> e;
  for (const Row &r : rows) e.push_back({Q(r.y), Q(r.x), r.d, r.ps, r.c});
  return e;
}

TargetSums sums_of(const std::vector<ExactRow> &rows, const std::vector<Q> &a) {
  TargetSums s;
  for (size_t i = 0; i < rows.size(); ++i) {
    const ExactRow &r = rows[i];
    const Q ay = a[i] * r.y, ax = a[i] * r.x;
    for (int t : {0, r.d}) {
      Sums &u = s[(size_t)t];
      u.W += a[i];
      u.Y += ay;
      u.X += ax;
      (r.c == 'a' ? u.A : u.B) += a[i];
    }
  }
  return s;
}

// A statistic of the step's tables: where it is shown and its value from
// its target's sums.
struct Stat {
  std::string table;
  std::vector<std::pair<std::string, std::string>> keys;
  std::string estimate, stderr_column;
  int target;
  std::function<Q(const Sums &)> f;
};

std::vector<Stat> statistics() {
  std::vector<Stat> s;
  for (int t = 0; t <= 2; ++t) {
    const std::string table = t == 0 ? "Statistics" : "Domain";
    std::vector<std::pair<std::string, std::string>> keys;
    if (t > 0) keys.push_back({"d", std::to_string(t)});
    auto with = [&keys](std::vector<std::pair<std::string, std::string>> more) {
      auto k = keys;
      k.insert(k.end(), more.begin(), more.end());
      return k;
    };
    s.push_back({table, with({{"VarName", "y"}}), "Mean", "StdErr", t, [](const Sums &u) { return u.Y / u.W; }});
    s.push_back({table, with({{"VarName", "y"}}), "Sum", "StdDev", t, [](const Sums &u) { return u.Y; }});
    s.push_back({table, with({{"VarName", "x"}}), "Mean", "StdErr", t, [](const Sums &u) { return u.X / u.W; }});
    s.push_back({table, with({{"VarName", "x"}}), "Sum", "StdDev", t, [](const Sums &u) { return u.X; }});
    s.push_back({table, with({{"VarName", "c"}, {"VarLevel", "a"}}), "Mean", "StdErr", t,
                 [](const Sums &u) { return u.A / u.W; }});
    s.push_back(
        {table, with({{"VarName", "c"}, {"VarLevel", "a"}}), "Sum", "StdDev", t, [](const Sums &u) { return u.A; }});
    s.push_back({table, with({{"VarName", "c"}, {"VarLevel", "b"}}), "Mean", "StdErr", t,
                 [](const Sums &u) { return u.B / u.W; }});
    s.push_back(
        {table, with({{"VarName", "c"}, {"VarLevel", "b"}}), "Sum", "StdDev", t, [](const Sums &u) { return u.B; }});
    s.push_back({t == 0 ? "Ratio" : "DomainRatio", t == 0 ? with({{"NumeratorName", "y"}}) : keys, "Ratio", "StdErr", t,
                 [](const Sums &u) { return u.Y / u.X; }});
  }
  return s;
}

// A set of replicates: each one's row weights (in the layout's order) and
// multiplier, and the scale of the sum of squares.
struct Replicates {
  std::vector<Weights> w;
  std::vector<Q> mult;
  Q scale = 1;
};

Weights full_weights(const std::vector<Row> &rows) {
  Weights a;
  for (const Row &r : rows) a.push_back(Q(r.w));
  return a;
}

// The delete-one-unit jackknife of the design: the other units of the
// deleted one's stratum weighed n/(n - 1), multiplier (n - 1)/n.
Replicates jackknife(const Layout &l) {
  std::map<int, std::map<int, std::vector<size_t>>> units;
  for (size_t i = 0; i < l.rows.size(); ++i) units[l.rows[i].st][l.cluster ? l.rows[i].psu : l.rows[i].id].push_back(i);
  Replicates R;
  const Weights w0 = full_weights(l.rows);
  for (auto &[h, us] : units) {
    const Q n = (long)us.size();
    for (auto &[k, rows] : us) {
      Weights w(w0);
      for (auto &[k2, rows2] : us)
        for (size_t i : rows2) w[i] *= k2 == k ? Q(0) : n / (n - 1);
      R.w.push_back(w);
      R.mult.push_back((n - 1) / n);
    }
  }
  return R;
}

Replicates supplied(const Layout &l) {
  Replicates R;
  for (int j = 0; j < kSupplied; ++j) {
    Weights w;
    for (const Row &r : l.rows) w.push_back(Q(r.rw[j]));
    R.w.push_back(w);
    R.mult.push_back(Q(kCoefs[j]));
  }
  return R;
}

// The replicates whose weights the step wrote (OUTWEIGHTS=), each row's
// found by its id, with multiplier 1 and the given scale per replicate.
Replicates written(const Layout &l, const std::string &path, double rho_scale) {
  const auto csv = orv_test::read_csv_fields(path);
  Replicates R;
  if (csv.size() != l.rows.size() + 1) {
    ADD_FAILURE() << path << ": " << csv.size() << " lines";
    return R;
  }
  const auto &head = csv[0];
  const size_t id_at = (size_t)(std::find(head.begin(), head.end(), "id") - head.begin());
  std::vector<size_t> reps;
  for (size_t j = 0; j < head.size(); ++j)
    if (head[j].rfind("RepWt_", 0) == 0) reps.push_back(j);
  std::map<int, size_t> index;
  for (size_t i = 0; i < l.rows.size(); ++i) index[l.rows[i].id] = i;
  R.w.assign(reps.size(), Weights(l.rows.size()));
  for (size_t n = 1; n < csv.size(); ++n) {
    const size_t i = index.at(std::atoi(csv[n][id_at].c_str()));
    for (size_t r = 0; r < reps.size(); ++r) R.w[r][i] = Q(std::strtod(csv[n][reps[r]].c_str(), nullptr));
  }
  R.mult.assign(reps.size(), Q(1));
  R.scale = Q(1) / (Q((long)reps.size()) * Q(rho_scale));
  return R;
}

// The post-stratification: controls of 5/4 and 3/4 of the post-strata's
// weight totals; within each post-stratum a set of weights is scaled to
// the control.
std::pair<double, double> controls(const std::vector<Row> &rows) {
  double S[3] = {0, 0, 0};
  for (const Row &r : rows) S[r.ps] += r.w;
  return {S[1] * 1.25, S[2] * 0.75};
}

Weights poststratified(const std::vector<Row> &rows, const Weights &w, std::pair<double, double> ctl) {
  Q S[3];
  for (size_t i = 0; i < rows.size(); ++i) S[rows[i].ps] += w[i];
  const Q c[3] = {0, Q(ctl.first), Q(ctl.second)};
  Weights a;
  for (size_t i = 0; i < rows.size(); ++i) a.push_back(w[i] * c[rows[i].ps] / S[rows[i].ps]);
  return a;
}

// Every statistic's exact estimate and variance from a set of replicates,
// post-stratified when `post`.
std::vector<std::pair<Q, Q>> exact_values(const Layout &l, const Replicates &R, bool post) {
  const auto ctl = controls(l.rows);
  const std::vector<ExactRow> rows = exact_rows(l.rows);
  auto weigh = [&](const Weights &w) { return post ? poststratified(l.rows, w, ctl) : w; };
  const std::vector<Stat> stats = statistics();
  const TargetSums full = sums_of(rows, weigh(full_weights(l.rows)));
  std::vector<std::pair<Q, Q>> out;
  for (const Stat &s : stats) out.push_back({s.f(full[(size_t)s.target]), Q(0)});
  for (size_t r = 0; r < R.w.size(); ++r) {
    const TargetSums rep = sums_of(rows, weigh(R.w[r]));
    for (size_t k = 0; k < stats.size(); ++k) {
      const Q d = stats[k].f(rep[(size_t)stats[k].target]) - out[k].first;
      out[k].second += R.mult[r] * d * d;
    }
  }
  for (auto &v : out) v.second *= R.scale;
  return out;
}

// ---- The steps ----

struct Method {
  const char *name;
  const char *option;  // the step's options, with OUTWEIGHTS=ow where its weights are read back
  bool needs_pairs;
  double rho_scale;    // (1 - rho)^2 for BRR, 1 for the bootstrap; 0: weights not read back
};

const Method kMethods[] = {
    {"jackknife", " varmethod=jk", false, 0},
    {"BRR", " varmethod=brr(outweights=ow)", true, 1},
    {"BRR, Fay 0.5", " varmethod=brr(fay=0.5 outweights=ow)", true, 0.25},
    {"bootstrap", " varmethod=bootstrap(reps=20 seed=7 outweights=ow)", false, 1},
    {"replicate weights", "", false, 0},
};

std::string csv_of(const std::vector<Row> &rows) {
  std::string s = "id,st,psu,d,ps,c,w,y,x";
  for (int j = 0; j < kSupplied; ++j) s += ",rw" + std::to_string(j + 1);
  s += "\n";
  for (const Row &r : rows) {
    s += std::to_string(r.id) + "," + std::to_string(r.st) + "," + std::to_string(r.psu) + "," + std::to_string(r.d) +
         "," + std::to_string(r.ps) + "," + std::string(1, r.c) + "," + csv_number(r.w) + "," + csv_number(r.y) + "," +
         csv_number(r.x);
    for (double v : r.rw) s += "," + csv_number(v);
    s += "\n";
  }
  return s;
}

std::string program(const Layout &l, const Method &m, bool post, bool small_memory) {
  std::string s = small_memory ? "options memsize=4096; " : "";
  s += std::string("proc orvantis data=lv mean stderr sum std") + m.option + "; weight w;";
  const bool supplied_weights = std::string(m.name) == "replicate weights";
  if (!supplied_weights) s += l.cluster ? " strata st; cluster psu;" : " strata st;";
  s += " class c; var y x c; ratio y / x; domain d;";
  if (supplied_weights) {
    s += " repweights rw1-rw" + std::to_string(kSupplied) + " / repcoefs=(";
    for (int j = 0; j < kSupplied; ++j) s += (j ? " " : "") + csv_number(kCoefs[j]);
    s += ");";
  }
  if (post) {
    const auto ctl = controls(l.rows);
    s += " poststrata ps / posttotal=(" + csv_number(ctl.first) + " " + csv_number(ctl.second) + ");";
  }
  return s + " run;";
}

class DomainLevelsApart : public orv_test::ProgramTest, public ::testing::WithParamInterface<int> {
 protected:
  DomainLevelsApart() : ProgramTest("orv-levels-apart") {}
};

// The step's numbers against the exact ones: estimates to 1e-12 of their
// values, standard errors to 1e-9; the worst relative error of a standard
// error goes to *worst.
void expect_exact(const ProgramOutput &out, const std::vector<std::pair<Q, Q>> &exact, const std::string &where,
                  double *worst) {
  const std::vector<Stat> stats = statistics();
  for (size_t k = 0; k < stats.size(); ++k) {
    const Stat &s = stats[k];
    const auto tables = out.outputs(s.table);
    if (tables.empty()) {
      ADD_FAILURE() << where << ": no table " << s.table;
      return;
    }
    std::string what = s.table;
    for (const auto &key : s.keys) what += " " + key.second;
    const double est = (double)exact[k].first, se = root(exact[k].second);
    const double got_est = orv_test::keyed_number(*tables[0], s.keys, s.estimate);
    const double got_se = orv_test::keyed_number(*tables[0], s.keys, s.stderr_column);
    EXPECT_NEAR(got_est, est, 1e-12 * std::fabs(est)) << where << ": " << what << " " << s.estimate;
    EXPECT_NEAR(got_se, se, 1e-9 * se) << where << ": " << what << " " << s.stderr_column;
    if (se > 0) *worst = std::max(*worst, std::fabs(got_se - se) / se);
  }
}

TEST_P(DomainLevelsApart, EveryLevelsStandardErrorsAgreeWithExactArithmetic) {
  const Layout l = layouts()[(size_t)GetParam()];
  SCOPED_TRACE(l.name);
  // The rows in their order (in memory and past MEMSIZE), reversed (in
  // memory) and shuffled (past MEMSIZE).
  std::vector<Row> reversed(l.rows.rbegin(), l.rows.rend()), shuffled = l.rows;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(2024));
  struct Order {
    const char *name;
    const std::vector<Row> &rows;
    std::vector<bool> small_memory;
  };
  const Order orders[] = {
      {"in order", l.rows, {false, true}}, {"reversed", reversed, {false}}, {"shuffled", shuffled, {true}}};
  double worst = 0;
  for (const Method &m : kMethods) {
    if (m.needs_pairs && !l.pairs) continue;
    // The jackknife's and the supplied replicates do not depend on the
    // rows' order; BRR's and the bootstrap's units are numbered as met, so
    // their weights are read back from each order's step.
    const bool read_back = m.rho_scale != 0;
    std::vector<std::pair<Q, Q>> exact[2];
    if (!read_back) {
      const Replicates R = std::string(m.name) == "jackknife" ? jackknife(l) : supplied(l);
      for (bool post : {false, true}) exact[post] = exact_values(l, R, post);
    }
    for (const Order &o : orders) {
      write("lv", csv_of(o.rows));
      for (bool post : {false, true})
        for (bool small_memory : o.small_memory) {
          const std::string where = std::string(m.name) + ", rows " + o.name + (post ? ", post-strata" : "") +
                                    (small_memory ? ", MEMSIZE=4096" : "");
          SCOPED_TRACE(where);
          const ProgramOutput out = run(program(l, m, post, small_memory));
          ASSERT_EQ(out.return_code(), 0) << out.log;
          if (read_back && !post && small_memory == o.small_memory[0]) {
            // The weights written without post-strata are the replicates'
            // own (those written with them are post-stratified); the step
            // past MEMSIZE is held to those written in memory.
            const Replicates R = written(l, dir_ + "/ow.csv", m.rho_scale);
            ASSERT_FALSE(R.w.empty());
            for (bool p : {false, true}) exact[p] = exact_values(l, R, p);
          }
          expect_exact(out, exact[post], where, &worst);
        }
    }
  }
  std::printf("%s: worst relative error of a standard error %.3g\n", l.name, worst);
}

INSTANTIATE_TEST_SUITE_P(Layouts, DomainLevelsApart, ::testing::Range(0, (int)layouts().size()));

}  // namespace
