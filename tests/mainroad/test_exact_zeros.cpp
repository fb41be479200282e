// Variances that are exactly 0 print 0, and variances that are not keep
// their digits, on the Taylor paths that form a variance from units'
// linearized values: the whole sample, DOMAIN levels, the levels of a
// categorical variable, ratios and ratios within DOMAIN levels.
//
// A DOMAIN level that lies wholly inside one PSU, and PSUs whose rows are
// the same but for weights times powers of 2 (so that every PSU has the same
// means, proportions and ratios), have unit values that are 0 in exact
// arithmetic; computed, they are rounding residues.  (The variance floor
// measured such a residue against the units' own squares, itself a residue:
// a level inside one PSU had a standard error of 4.68e-17, t 8.8e15, p 7e-17
// and a design effect of 1.8e-32.)  The reference is the stratified variance
// of the linearized values in exact rational arithmetic: 0 where it is 0,
// and otherwise the standard error to 1e-9, also for spreads of 2^-12 of
// the values, which no floor may take; data scaled by powers of 2 keep both.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "support/exact.h"
#include "support/program_output.h"
#include "support/program_test.h"

namespace {

using orv_test::csv_number;
using orv_test::ProgramOutput;
using orv_test::exact::Q;
using qum::data::JsonValue;

struct Row {
  int st, psu, d;
  char c;
  double w, y, x;
};

struct Layout {
  const char *name;
  bool strata;
  std::vector<Row> rows;
};

// The level d = 1 inside PSU 1 (rows psu, d, c, w of the report, with y and
// x beside them); with strata, a second stratum of two PSUs as well.
Layout level_in_one_psu(bool strata) {
  Layout l{strata ? "a level inside one PSU, two strata" : "a level inside one PSU", strata, {}};
  l.rows = {{1, 1, 1, 'A', 2.784, 1.5, 2.25},
            {1, 1, 1, 'C', 1.02, 2.5, 3.125},
            {1, 1, 1, 'C', 0.944, 3.75, 1.5},
            {1, 2, 2, 'A', 1, 4.25, 5.5},
            {1, 2, 2, 'C', 1.75, 0.5, 2}};
  if (strata) {
    l.rows.push_back({2, 3, 2, 'A', 0.5, 7.25, 1.75});
    l.rows.push_back({2, 4, 2, 'C', 2.5, 3.5, 4.5});
    l.rows.push_back({2, 4, 2, 'A', 1.25, 2.75, 6});
  }
  return l;
}

// Three PSUs a stratum whose rows are a template's, with weights times 1,
// 4 and 2^-1 (and times 2^spread in one row of the last PSU: then no
// variance is 0).
Layout scaled_copies(bool strata, int spread = 0) {
  Layout l{strata ? "PSUs that are copies, two strata" : "PSUs that are copies", strata, {}};
  const Row tmpl[] = {{0, 0, 1, 'A', 2.784, 1.5, 2.0},
                      {0, 0, 1, 'C', 1.02, 2.5, 3.0},
                      {0, 0, 2, 'C', 0.944, 3.5, 1.0},
                      {0, 0, 2, 'A', 1.5, 0.3, 0.1},
                      {0, 0, 1, 'C', 0.7, 0.1, 0.3}};
  const double factor[] = {1, 4, 0.5};
  for (int h = 1; h <= (strata ? 2 : 1); ++h)
    for (int p = 0; p < 3; ++p)
      for (const Row &t : tmpl) {
        Row r = t;
        r.st = h;
        r.psu = 10 * h + p;
        r.w = t.w * factor[p];
        l.rows.push_back(r);
      }
  if (spread) {
    l.rows.back().w *= 1 + std::ldexp(1.0, spread);
    l.name = strata ? "copies but one row, two strata" : "copies but one row";
  }
  return l;
}

// ---- Exact references ----

// A statistic: the ratio of the sums of num and den over the rows with
// in(row) (a mean: den 1; a proportion: num the indicator of C).
struct Statistic {
  std::string table;                                        // where the program shows it
  std::vector<std::pair<std::string, std::string>> keys;    // its row there
  std::function<bool(const Row &)> in;
  std::function<Q(const Row &)> num, den;
};

// The stratified variance of the statistic's linearized values
// w e (num - R den) / X summed per PSU.
Q variance(const Layout &l, const Statistic &s) {
  Q Y = 0, X = 0;
  for (const Row &r : l.rows)
    if (s.in(r)) Y += Q(r.w) * s.num(r), X += Q(r.w) * s.den(r);
  const Q R = Y / X;
  orv_test::exact::UnitSums units;
  for (const Row &r : l.rows) {
    auto &u = units[l.strata ? r.st : 1][r.psu];
    if (s.in(r)) u.first += Q(r.w) * (s.num(r) - R * s.den(r)) / X;
    u.second = u.first;
  }
  return orv_test::exact::stratified_covariance(units);
}

std::vector<Statistic> statistics() {
  auto all = [](const Row &) { return true; };
  auto level = [](int k) { return [k](const Row &r) { return r.d == k; }; };
  auto y = [](const Row &r) { return Q(r.y); };
  auto x = [](const Row &r) { return Q(r.x); };
  auto one = [](const Row &) { return Q(1); };
  auto is_c = [](const Row &r) { return Q(r.c == 'C' ? 1 : 0); };
  std::vector<Statistic> s = {
      {"Statistics", {{"VarName", "y"}}, all, y, one},
      {"Statistics", {{"VarName", "c"}, {"VarLevel", "C"}}, all, is_c, one},
      {"Ratio", {{"NumeratorName", "y"}}, all, y, x},
  };
  for (int k = 1; k <= 2; ++k) {
    const std::string d = std::to_string(k);
    s.push_back({"Domain", {{"d", d}, {"VarName", "y"}}, level(k), y, one});
    s.push_back({"Domain", {{"d", d}, {"VarName", "c"}, {"VarLevel", "C"}}, level(k), is_c, one});
    s.push_back({"DomainRatio", {{"d", d}, {"NumeratorName", "y"}}, level(k), y, x});
  }
  return s;
}

class ExactZeros : public orv_test::ProgramTest {
 protected:
  ExactZeros() : ProgramTest("orv-exact-zeros") {}
  // The layout's rows with y and x times 2^ky and w times 2^kw.
  void write_rows(const Layout &l, int ky, int kw) {
    std::string csv = "st,psu,d,c,w,y,x\n";
    for (const Row &r : l.rows)
      csv += std::to_string(r.st) + "," + std::to_string(r.psu) + "," + std::to_string(r.d) + "," + r.c + "," +
             csv_number(std::ldexp(r.w, kw)) + "," + csv_number(std::ldexp(r.y, ky)) + "," +
             csv_number(std::ldexp(r.x, ky)) + "\n";
    write("z", csv);
  }
};

TEST_F(ExactZeros, UnitValuesThatAreZeroGiveAStandardErrorOfZero) {
  const std::vector<Layout> layouts = {level_in_one_psu(false), level_in_one_psu(true), scaled_copies(false),
                                       scaled_copies(true),     scaled_copies(false, -12), scaled_copies(true, -12)};
  const std::vector<Statistic> stats = statistics();
  int zeros = 0, kept = 0;
  for (const Layout &l : layouts) {
    for (const auto &[ky, kw] : std::vector<std::pair<int, int>>{{0, 0}, {-40, 0}, {60, -40}}) {
      SCOPED_TRACE(std::string(l.name) + ", y and x times 2^" + std::to_string(ky) + ", w times 2^" +
                   std::to_string(kw));
      write_rows(l, ky, kw);
      const ProgramOutput out =
          run(std::string("proc orvantis data=z mean stderr t deff; weight w;") + (l.strata ? " strata st;" : "") +
              " cluster psu; class c; var y c; domain d; ratio y / x; run;");
      ASSERT_EQ(out.return_code(), 0) << out.log;
      for (const Statistic &s : stats) {
        const auto t = out.outputs(s.table);
        ASSERT_FALSE(t.empty()) << s.table;
        const double se = orv_test::keyed_number(*t[0], s.keys, "StdErr");
        const Q v = variance(l, s);
        const std::string what = s.table + " " + s.keys.back().second + " of " + s.keys.front().second;
        if (v == 0) {
          ++zeros;
          EXPECT_EQ(se, 0.0) << what;
          // The ratio tables show no t; the others show an infinite one and no
          // design effect beyond 0.
          if (s.table == "Statistics" || s.table == "Domain") {
            EXPECT_EQ(orv_test::keyed_number(*t[0], s.keys, "DEFF"), 0.0) << what;
            EXPECT_EQ(orv_test::keyed_number(*t[0], s.keys, "t"), INFINITY) << what;
          }
        } else {
          ++kept;
          // y and x scaled by 2^ky scale the means' and totals' errors; the
          // proportions' do not move, nor do the ratios'.
          const int power = s.keys.back().second == "C" || s.table.find("Ratio") != std::string::npos ? 0 : ky;
          const double want = std::ldexp(orv_test::exact::root(v), power);
          EXPECT_NEAR(se, want, 1e-9 * want) << what;
        }
      }
    }
  }
  // Both kinds occur (the copies but one row have no zero, the others some).
  EXPECT_GT(zeros, 0);
  EXPECT_GT(kept, 0);
}

}  // namespace
