// Quantiles whose targets meet a cumulative weight, and the smoothing of
// replicate quantiles, checked against exact rational arithmetic: the
// replicate weights the rationals their definitions give (the jackknife's
// n / (n - 1), Fay's 1.7 and 0.3 as 17/10 and 3/10), every quantile, share
// and distribution function formed without rounding, the smoothing's
// half-width from 50 digits.  Each case has a twin a step of one weight away
// from the tie, which the same reference decides.
#include <gtest/gtest.h>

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

using orv_test::ProgramOutput;
using orv_test::exact::Big;
using orv_test::exact::Q;
using orv_test::exact::WeightedDist;
using qum::data::JsonValue;

struct Unit {
  int st = 1, psu = 0;
  double w = 1, y = 0;
};

std::string csv_of(const std::vector<Unit> &rows) {
  std::string s = "st,psu,w,y\n";
  for (const Unit &r : rows)
    s += std::to_string(r.st) + "," + std::to_string(r.psu) + "," + orv_test::csv_number(r.w) + "," +
         orv_test::csv_number(r.y) + "\n";
  return s;
}

// The root of a rational to 50 digits, as a rational.
Q root_q(const Q &x) { return Q(sqrt(Big(x))); }

// A replicate's quantile of fraction p from its (value, weight) rows: as it
// is (widen 0), or smoothed (FULLER1: widen 1; FULLER3: widen 2) along the
// line through the quantiles at lo = max(w0 / W, F - s) and hi = min(1,
// F + s), F the share at or below the quantile, s = widen sqrt(p (1 - p) /
// n) over the n rows of positive weight, w0 the smallest weight of the
// smallest value's rows.
Q replicate_quantile(const std::vector<std::pair<Q, Q>> &yw, const Q &p, int widen) {
  const WeightedDist d(yw);
  const Q q = d.inverse(p * d.W);
  if (widen == 0) return q;
  const Q s = widen * root_q(p * (1 - p) / d.n);
  Q w0 = -1;
  for (const auto &[y, w] : yw)
    if (w > 0 && y == d.x[0] && (w0 < 0 || w < w0)) w0 = w;
  const Q F = d.cdf(q), lo = std::max(w0 / d.W, F - s), hi = std::min(Q(1), F + s);
  if (!(hi > lo)) return q;
  const Q qlo = d.inverse(lo * d.W), qhi = d.inverse(hi * d.W);
  return qlo + (p - lo) * (qhi - qlo) / (hi - lo);
}

// Replicate weights as rationals, with each replicate's multiplier and the
// variance's scale.
struct Reps {
  std::vector<std::vector<Q>> w;
  std::vector<Q> mult;
  Q scale = 1;
};

// The delete-one-PSU jackknife within strata: n_h / (n_h - 1) exactly.
Reps jackknife(const std::vector<Unit> &rows) {
  std::map<int, std::vector<int>> psus;
  for (const Unit &r : rows)
    if (std::find(psus[r.st].begin(), psus[r.st].end(), r.psu) == psus[r.st].end()) psus[r.st].push_back(r.psu);
  Reps R;
  for (auto &[h, list] : psus) {
    std::sort(list.begin(), list.end());
    const Q n = (long)list.size();
    for (int del : list) {
      std::vector<Q> w;
      for (const Unit &r : rows) w.push_back(r.st != h ? Q(r.w) : r.psu == del ? Q(0) : Q(r.w) * n / (n - 1));
      R.w.push_back(w);
      R.mult.push_back((n - 1) / n);
    }
  }
  return R;
}

// Fay's BRR of strata 1..4 of two PSUs (2h - 1, 2h) from the signs of a
// Hadamard matrix of order 8 (column h: the first PSU of stratum h chosen
// where +1): the chosen PSU's weights times 2 - rho, the other's times rho.
std::vector<std::vector<int>> signs8() {
  std::vector<std::vector<int>> s;
  for (int r = 0; r < 8; ++r) {
    std::vector<int> row;
    for (int c = 1; c <= 4; ++c) row.push_back(__builtin_popcount((unsigned)(r & c)) % 2 ? -1 : 1);
    s.push_back(row);
  }
  return s;
}
std::string hadamard_csv() {
  std::string h = "c1,c2,c3,c4\n";
  for (const auto &row : signs8())
    h += std::to_string(row[0]) + "," + std::to_string(row[1]) + "," + std::to_string(row[2]) + "," +
         std::to_string(row[3]) + "\n";
  return h;
}
Reps fay(const std::vector<Unit> &rows, const Q &rho) {
  Reps R;
  for (const auto &s : signs8()) {
    std::vector<Q> w;
    for (const Unit &r : rows) {
      const int chosen = s[(size_t)r.st - 1] > 0 ? 2 * r.st - 1 : 2 * r.st;
      w.push_back(Q(r.w) * (r.psu == chosen ? 2 - rho : rho));
    }
    R.w.push_back(w);
    R.mult.push_back(1);
  }
  R.scale = 1 / (Q(8) * (1 - rho) * (1 - rho));
  return R;
}

// The standard error of quantile p: the replicate quantiles (smoothed or
// not) about the full sample's quantile (NAIVEQVAR) or about their mean.
double replicate_stderr(const std::vector<Unit> &rows, const Reps &R, const Q &p, int widen) {
  auto pairs = [&](const std::vector<Q> &w) {
    std::vector<std::pair<Q, Q>> yw;
    for (size_t i = 0; i < rows.size(); ++i) yw.push_back({Q(rows[i].y), w[i]});
    return yw;
  };
  std::vector<Q> full;
  for (const Unit &r : rows) full.push_back(Q(r.w));
  std::vector<Q> qs;
  for (const auto &w : R.w) qs.push_back(replicate_quantile(pairs(w), p, widen));
  Q centre = replicate_quantile(pairs(full), p, 0);
  if (widen > 0) {
    centre = 0;
    for (const Q &q : qs) centre += q;
    centre /= (long)qs.size();
  }
  Q v = 0;
  for (size_t r = 0; r < qs.size(); ++r) v += R.mult[r] * (qs[r] - centre) * (qs[r] - centre);
  return (double)sqrt(Big(v * R.scale));
}

// The number in `column` of the Quantiles row of fraction p.
double quantile_cell(const ProgramOutput &out, double p, const std::string &column) {
  auto tables = out.outputs("Quantiles");
  if (tables.empty()) {
    ADD_FAILURE() << "no Quantiles table\n" << out.log;
    return NAN;
  }
  const JsonValue &t = *tables[0];
  const JsonValue *cols = t.member("columns");
  int cq = -1, cc = -1;
  for (size_t i = 0; i < cols->items.size(); ++i) {
    if (cols->items[i].member("name")->text == "Quantile") cq = (int)i;
    if (cols->items[i].member("name")->text == column) cc = (int)i;
  }
  for (const JsonValue &r : t.member("rows")->items)
    if (cq >= 0 && cc >= 0 && r.items[(size_t)cq].number == p)
      return r.items[(size_t)cc].type == JsonValue::Number ? r.items[(size_t)cc].number : NAN;
  ADD_FAILURE() << "no row " << p << " or column " << column;
  return NAN;
}

class QuantileTies : public orv_test::ProgramTest {
 protected:
  QuantileTies() : ProgramTest("orv-quantile-ties") {}
  ~QuantileTies() override { run("options memsize=536870912;"); }
  // Runs the step in memory and with its quantiles' columns in utility
  // files (a small MEMSIZE): both must give `want` at fraction p.
  void expect_stderr(const std::string &step, double p, double want, const std::string &what) const {
    for (const char *memsize : {"536870912", "4096"}) {
      SCOPED_TRACE(what + " MEMSIZE=" + memsize);
      const ProgramOutput out = run(std::string("options memsize=") + memsize + "; " + step);
      ASSERT_EQ(out.return_code(), 0) << out.log;
      EXPECT_NEAR(quantile_cell(out, p, "StdErr"), want, 1e-12 * want);
    }
  }
};

// Two strata of ten one-row PSUs of weight 1, values 1..10 and 11..20: a
// jackknife replicate of either stratum weighs nine rows 10/9 beside ten
// rows of 1, so that the first nine or ten rows make up exactly half of its
// weight and its median is a value, whose rows the distribution function
// counts.  The twin's weight 1 - 2^-53 of the largest value takes every
// replicate's half below those rows: its medians lie just below the values.
std::vector<Unit> jackknife_tie_rows(bool twin) {
  std::vector<Unit> rows;
  for (int h = 1; h <= 2; ++h)
    for (int j = 0; j < 10; ++j) rows.push_back(Unit{h, 10 * h + j, 1.0, (double)(10 * (h - 1) + j + 1)});
  if (twin) rows.back().w = std::nextafter(1.0, 0.0);
  return rows;
}

TEST_F(QuantileTies, JackknifeTenNinthsMeetACumulativeWeightExactly) {
  for (bool twin : {false, true}) {
    const std::vector<Unit> rows = jackknife_tie_rows(twin);
    write("jt", csv_of(rows));
    const Reps R = jackknife(rows);
    for (const auto &[option, widen] : std::vector<std::pair<std::string, int>>{{"jk", 2}, {"jk(fuller1)", 1}, {"jk(naiveqvar)", 0}}) {
      const std::string step = "proc orvantis data=jt varmethod=" + option +
                               " median; strata st; cluster psu; weight w; var y; run;";
      expect_stderr(step, 0.5, replicate_stderr(rows, R, Q(1, 2), widen), (twin ? "twin " : "tie ") + option);
    }
  }
  // The tie and its twin lie apart (FULLER3: 1.0281 and 0.9833), and a
  // rounded 10/9 gives neither (0.9013).
  const double tie = replicate_stderr(jackknife_tie_rows(false), jackknife(jackknife_tie_rows(false)), Q(1, 2), 2),
               twin = replicate_stderr(jackknife_tie_rows(true), jackknife(jackknife_tie_rows(true)), Q(1, 2), 2);
  EXPECT_GT(std::fabs(twin - tie), 0.04 * tie);
}

TEST_F(QuantileTies, FaysFactorsAreSeventeenAndThreeTenths) {
  // Whole weights 1 to 5 in four strata of two PSUs; in one replicate the
  // rows through 6 weigh exactly half, 17/10 and 3/10 as they are, and a
  // hair more with the doubles 1.7 and 0.3.  The twin moves the weight of 6
  // a step.
  const int w[] = {4, 4, 4, 2, 1, 1, 4, 1, 5, 3, 3, 4, 5, 5, 3, 5};
  const int y[] = {8, 2, 16, 7, 14, 5, 4, 6, 1, 9, 13, 12, 11, 10, 15, 3};
  write("had", hadamard_csv());
  for (bool twin : {false, true}) {
    std::vector<Unit> rows;
    for (int i = 0; i < 16; ++i) rows.push_back(Unit{i / 4 + 1, i / 2 + 1, (double)w[i], (double)y[i]});
    if (twin) rows[7].w = std::nextafter(1.0, 2.0);
    write("fy", csv_of(rows));
    const Reps R = fay(rows, Q(3, 10));
    for (const auto &[option, widen] : std::vector<std::pair<std::string, int>>{{"", 2}, {" fuller1", 1}, {" naiveqvar", 0}}) {
      const std::string step = "proc orvantis data=fy varmethod=brr(hadamard=had fay=0.3" + option +
                               ") median; strata st; cluster psu; weight w; var y; run;";
      expect_stderr(step, 0.5, replicate_stderr(rows, R, Q(1, 2), widen), (twin ? "twin" : "tie") + option);
    }
  }
}

TEST_F(QuantileTies, DecimalWeightsDecideTiesOfOneRowAndOfManyAlike) {
  // Weights 0.1, 0.2, 0.3 and 0.7 (none of them a double exactly) in two
  // strata of ten PSUs of two rows: the cumulative weight through 5 lies
  // 4.6e-19 of the total above three tenths of it, and the 0.3 quantile is
  // interpolated just below 5, whose rows its distribution function leaves
  // out (ZELK's FYp), whether each value holds two rows (`many`) or one.
  // The twin moves one weight a step.
  const double ws[] = {0.1, 0.2, 0.3, 0.7};
  for (bool many : {true, false})
    for (bool twin : {false, true}) {
      SCOPED_TRACE(std::string(many ? "two rows a value" : "one row a value") + (twin ? ", twin" : ""));
      std::vector<Unit> rows;
      for (int h = 1; h <= 2; ++h)
        for (int c = 0; c < 10; ++c)
          for (int k = 0; k < 2; ++k)
            rows.push_back(Unit{h, 100 * h + c, ws[(c + k) % 4], c * 2 + k + (many ? 0 : 0.5 * (h - 1))});
      if (twin) rows[5].w = std::nextafter(rows[5].w, 1.0);
      write("dw", csv_of(rows));
      std::vector<std::pair<Q, Q>> yw;
      for (const Unit &r : rows) yw.push_back({Q(r.y), Q(r.w)});
      const WeightedDist d(yw);
      const ProgramOutput out =
          run("proc orvantis data=dw deciles zelk; strata st; cluster psu; weight w; var y; run;");
      ASSERT_EQ(out.return_code(), 0) << out.log;
      for (int j = 1; j <= 9; ++j) {
        const Q p(j, 10);
        const Q q = d.inverse(p * d.W);
        const double est = (double)q, F = (double)d.cdf(q);
        EXPECT_NEAR(quantile_cell(out, j / 10.0, "Estimate"), est, 1e-15 * est) << j;
        EXPECT_NEAR(quantile_cell(out, j / 10.0, "FYp"), F, 1e-15 * F) << j;
      }
      // The jackknife's 10/9 times those weights, whose running sums need
      // the low parts of twice the precision.
      const Reps R = jackknife(rows);
      for (int j : {3, 5, 7})
        expect_stderr("proc orvantis data=dw varmethod=jk deciles; strata st; cluster psu; weight w; var y; run;",
                      j / 10.0, replicate_stderr(rows, R, Q(j, 10), 2), "jackknife decile " + std::to_string(j));
    }
}

TEST_F(QuantileTies, SmoothingKeepsTheDigitsOfFarWeights) {
  // Weights 1e-6 beside 1e6 (the twin: 1e-2 beside 1e2) in four strata of
  // two PSUs of 5 to 9 rows: the ends of a smoothing interval lie shares of
  // about 1e-12 of the total from the small rows' cumulative weights, which
  // an interval of the ordinary precision moves by a part in 1e4 of a gap
  // (the first quartile's standard error 3.6e-6 off).
  for (bool twin : {false, true}) {
    std::vector<Unit> rows;
    uint32_t seed = 7;
    auto next = [&seed] {
      seed = seed * 1103515245u + 12345u;
      return seed >> 16;
    };
    for (int h = 1; h <= 4; ++h)
      for (int c = 0; c < 2; ++c)
        for (uint32_t k = 0, n = 5 + next() % 5; k < n; ++k) {
          const bool big = rows.size() % 7 == 2;
          rows.push_back(Unit{h, 10 * h + c, big ? (twin ? 1e2 : 1e6) : (twin ? 1e-2 : 1e-6), (double)(1 + next() % 60)});
        }
    write("fw", csv_of(rows));
    const Reps R = jackknife(rows);
    for (const auto &[option, widen] : std::vector<std::pair<std::string, int>>{{"jk", 2}, {"jk(fuller1)", 1}})
      for (int j : {1, 2, 3}) {
        const std::string step = "proc orvantis data=fw varmethod=" + option +
                                 " quartiles; strata st; cluster psu; weight w; var y; run;";
        expect_stderr(step, j / 4.0, replicate_stderr(rows, R, Q(j, 4), widen),
                      (twin ? "twin " : "far ") + option + " " + std::to_string(j));
      }
  }
}

}  // namespace

namespace {

// Eight PSUs in four strata, each of the rows 1 (weights 1 and 2^-60), y2
// (2^-112; 2 or 2.5 by PSU), 3 (1 and 2^-60) and in the twin 3 once more
// (2^-112): every cumulative weight at 1 and at y2 lies closer to half the
// total (of a replicate too) than the running sums' bound, which the low
// parts' 2^-60 sets, so that only the exact sums of the rows tell whether
// half the total lies at, between or beyond them.  `reversed`: each PSU's
// rows in the other order (the PSUs keep theirs, which BRR's replicates
// follow).
std::vector<Unit> far_tie_rows(bool twin, bool reversed) {
  const double t = std::ldexp(1.0, -60), u = std::ldexp(1.0, -112);
  std::vector<Unit> rows;
  for (int h = 1; h <= 4; ++h)
    for (int c = 0; c < 2; ++c) {
      const int psu = 2 * h - 1 + c;
      const double y2 = (h + c) % 2 == 0 ? 2 : 2.5;
      std::vector<Unit> own = {{h, psu, 1, 1}, {h, psu, t, 1}, {h, psu, u, y2}, {h, psu, 1, 3}, {h, psu, t, 3}};
      if (twin) own.push_back({h, psu, u, 3});
      if (reversed) std::reverse(own.begin(), own.end());
      rows.insert(rows.end(), own.begin(), own.end());
    }
  return rows;
}

// The rows with BRR's replicate weights (fay(rows, 0)) as variables rw1-rw8.
std::string with_replicate_weights(const std::vector<Unit> &rows, const Reps &R) {
  std::string s = "st,psu,w,y";
  for (size_t r = 0; r < R.w.size(); ++r) s += ",rw" + std::to_string(r + 1);
  s += "\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    s += std::to_string(rows[i].st) + "," + std::to_string(rows[i].psu) + "," + orv_test::csv_number(rows[i].w) + "," +
         orv_test::csv_number(rows[i].y);
    for (const auto &w : R.w) s += "," + orv_test::csv_number((double)w[i]);
    s += "\n";
  }
  return s;
}

TEST_F(QuantileTies, FarWeightsDecideTiesFromTheRows) {
  write("had", hadamard_csv());
  for (bool twin : {false, true})
    for (bool reversed : {false, true}) {
      const std::vector<Unit> rows = far_tie_rows(twin, reversed);
      write("ft", csv_of(rows));
      const Reps brr = fay(rows, 0), jk = jackknife(rows);
      write("fr", with_replicate_weights(rows, brr));
      std::vector<std::pair<Q, Q>> yw;
      for (const Unit &r : rows) yw.push_back({Q(r.y), Q(r.w)});
      const WeightedDist d(yw);
      const double median = (double)d.inverse(Q(1, 2) * d.W);
      struct Case {
        std::string step;
        const Reps *R;
        int widen;
      };
      const std::string design = " median; strata st; cluster psu; weight w; var y;";
      const std::vector<Case> cases = {
          {"data=ft varmethod=brr(hadamard=had naiveqvar)" + design, &brr, 0},
          {"data=ft varmethod=brr(hadamard=had)" + design, &brr, 2},
          {"data=ft varmethod=brr(hadamard=had fuller1)" + design, &brr, 1},
          {"data=fr varmethod=brr(naiveqvar) median; weight w; var y; repweights rw1-rw8;", &brr, 0},
          {"data=ft varmethod=jk(naiveqvar)" + design, &jk, 0},
          {"data=ft varmethod=jk" + design, &jk, 2},
      };
      {
        // Taylor's estimate and the distribution function at it (the order
        // columns' search).
        const ProgramOutput out = run("proc orvantis data=ft zelk" + design + " run;");
        ASSERT_EQ(out.return_code(), 0) << out.log;
        EXPECT_EQ(quantile_cell(out, 0.5, "Estimate"), median);
        EXPECT_EQ(quantile_cell(out, 0.5, "FYp"), (double)d.cdf(Q(median)));
      }
      {
        // The same rows as a DOMAIN level beside a level of other rows (the
        // levels read from the order column, with clusters and without).
        std::string csv = "st,psu,w,y,d\n";
        for (const Unit &r : rows)
          csv += std::to_string(r.st) + "," + std::to_string(r.psu) + "," + orv_test::csv_number(r.w) + "," +
                 orv_test::csv_number(r.y) + ",a\n";
        for (int h = 1; h <= 4; ++h)
          for (int k = 0; k < 2; ++k) csv += std::to_string(h) + "," + std::to_string(2 * h - 1 + k) + ",3,7,b\n";
        write("fd", csv);
        for (const std::string cluster : {"cluster psu; ", ""}) {
          SCOPED_TRACE("DOMAIN, " + cluster);
          const ProgramOutput out =
              run("proc orvantis data=fd zelk median; strata st; " + cluster + "weight w; var y; domain d; run;");
          ASSERT_EQ(out.return_code(), 0) << out.log;
          const std::vector<std::pair<std::string, std::string>> key = {{"d", "a"}, {"PercentileLabel", "Median"}};
          EXPECT_EQ(orv_test::table_number(out, "DomainQuantiles", key, "Estimate"), median);
          EXPECT_EQ(orv_test::table_number(out, "DomainQuantiles", key, "FYp"), (double)d.cdf(Q(median)));
        }
      }
      // In memory, and with the quantiles' columns in utility files (their
      // passes and the jackknife's scan decide the same ties exactly).
      for (const std::string memsize : {"options memsize=536870912; ", "options memsize=256; "})
        for (const Case &c : cases) {
          SCOPED_TRACE(std::string(twin ? "twin" : "tie") + (reversed ? " reversed: " : ": ") + memsize + c.step);
          const ProgramOutput out = run(memsize + "proc orvantis " + c.step + " run;");
          ASSERT_EQ(out.return_code(), 0) << out.log;
          EXPECT_EQ(quantile_cell(out, 0.5, "Estimate"), median);
          // (The reference's roots hold 50 digits: a spread of 1e-34 is 0.)
          const double want = replicate_stderr(rows, *c.R, Q(1, 2), c.widen);
          EXPECT_NEAR(quantile_cell(out, 0.5, "StdErr"), want, 1e-12 * want + 1e-30 * median);
        }
    }
}

}  // namespace

namespace {

TEST_F(QuantileTies, BootstrapFactorsAreExactForLambdasDouble) {
  // Twenty one-row PSUs of weight 1, values 1 to 20, and MH=18 (lambda
  // sqrt(18/19), irrational): a replicate whose draws fall nine among the
  // ten smallest values puts exactly half its weight at or below 10, for
  // lambda's double as for any lambda (n/m times nine draws, ten factors
  // 1 - lambda each), and its median is 10, whose row its distribution
  // function counts; factors rounded one by one miss that by a few units of
  // their last place.  The twin (the weight of 20 a part in 2^20 more)
  // makes no such tie.  The draws are read back from OUTWEIGHTS=.  With
  // RATE=0.5 too (lambda sqrt(9/19)).
  const double n = 20, m = 18;
  for (const double rate : {0.0, 0.5})
    for (bool twin : {false, true}) {
      SCOPED_TRACE(std::string(twin ? "twin" : "ties") + (rate > 0 ? " rate=0.5" : ""));
      const double lambda = std::sqrt(m * (1 - rate) / (n - 1));
      std::vector<Unit> rows;
      for (int i = 1; i <= 20; ++i)
        rows.push_back(Unit{1, i, i == 20 && twin ? 1 + std::ldexp(1.0, -20) : 1.0, (double)i});
      std::string csv = "psu,w,y\n";
      for (const Unit &r : rows)
        csv += std::to_string(r.psu) + "," + orv_test::csv_number(r.w) + "," + orv_test::csv_number(r.y) + "\n";
      write("bs", csv);
      // In memory, and with the quantiles' columns in utility files.
      for (const std::string memsize : {"options memsize=536870912; ", "options memsize=256; "}) {
        SCOPED_TRACE(memsize);
        const ProgramOutput out =
            run(memsize + "proc orvantis data=bs varmethod=bootstrap(reps=40 seed=7 mh=18 outweights=bw) median" +
                (rate > 0 ? " rate=0.5" : "") + "; cluster psu; weight w; var y; run;");
        ASSERT_EQ(out.return_code(), 0) << out.log;
        const auto fields = orv_test::read_csv_fields(dir_ + "/bw.csv");
        ASSERT_EQ(fields.size(), rows.size() + 1);
        // Each row's draws t from its replicate weight w (1 - lambda + lambda
        // (n/m) t), and the replicate weights exactly, lambda the double.
        Reps R;
        const size_t first = fields[0].size() - 40;
        int ties = 0;
        for (size_t r = 0; r < 40; ++r) {
          std::vector<Q> w;
          int below = 0;
          for (size_t i = 0; i < rows.size(); ++i) {
            const double v = std::stod(fields[i + 1][first + r]) / rows[i].w;
            const double t = std::nearbyint((v - (1 - lambda)) / (lambda * n / m));
            if (i < 10) below += (int)t;
            w.push_back(Q(rows[i].w) * (1 - Q(lambda) + Q(lambda) * Q(n) * Q(t) / Q(m)));
          }
          ties += below == 9;
          R.w.push_back(w);
          R.mult.push_back(1);
        }
        R.scale = Q(1, 40);
        EXPECT_GT(ties, 2);  // the fixture holds ties
        const double want = replicate_stderr(rows, R, Q(1, 2), 2);
        EXPECT_NEAR(quantile_cell(out, 0.5, "StdErr"), want, 1e-12 * want);
      }
    }
}

}  // namespace

namespace {

TEST_F(QuantileTies, PostStrataControlsDecideTiesAsRationals) {
  // Four PSUs of three rows in each of two post-strata, the first's values
  // (1 to 4.5) below the second's (11 to 14.5).  Post-stratified, each
  // jackknife replicate's cumulative weight at 4.5 is the first control,
  // and half the total is the mean of the controls: with equal controls a
  // tie (the median 4.5, whose rows its distribution function counts),
  // with the second control a step below 10 half the total lies a hair
  // below it (the rows of 4.5 not counted: FULLER3's interval moves), and
  // with the first a step below it a hair above.  The factors 10 / S as
  // doubles lie within their rounding of all three.
  struct Row {
    Unit u;
    int ps;
  };
  std::vector<Row> rows;
  const double ws[] = {1, 2, 3, 1.5};
  for (int psu = 1; psu <= 4; ++psu)
    for (int k = 0; k < 3; ++k) {
      rows.push_back({Unit{1, psu, ws[(psu + k) % 4], psu + 0.25 * k}, 1});
      rows.push_back({Unit{1, psu, ws[(psu + 2 * k) % 4], 10 + psu + 0.25 * k}, 2});
    }
  std::string csv = "psu,ps,w,y\n";
  std::vector<Unit> units;
  for (const Row &r : rows) {
    csv += std::to_string(r.u.psu) + "," + std::to_string(r.ps) + "," + orv_test::csv_number(r.u.w) + "," +
           orv_test::csv_number(r.u.y) + "\n";
    units.push_back(r.u);
  }
  write("ps", csv);
  const double step = std::nextafter(10.0, 0.0);
  for (const auto &[c1, c2] : std::vector<std::pair<double, double>>{{10, 10}, {10, step}, {step, 10}}) {
    SCOPED_TRACE(orv_test::csv_number(c1) + " " + orv_test::csv_number(c2));
    // The jackknife's replicates, each post-stratified to the controls.
    Reps R = jackknife(units);
    for (auto &w : R.w) {
      Q S[3] = {0, 0, 0};
      for (size_t i = 0; i < rows.size(); ++i) S[rows[i].ps] += w[i];
      for (size_t i = 0; i < rows.size(); ++i) w[i] = w[i] * Q(rows[i].ps == 1 ? c1 : c2) / S[rows[i].ps];
    }
    // In memory, and with the quantiles' columns in utility files.
    for (const std::string memsize : {"options memsize=536870912; ", "options memsize=256; "}) {
      SCOPED_TRACE(memsize);
      const ProgramOutput out =
          run(memsize + "proc orvantis data=ps varmethod=jk median; cluster psu; weight w; var y; poststrata ps / "
              "posttotal=(" + orv_test::csv_number(c1) + " " + orv_test::csv_number(c2) + "); run;");
      ASSERT_EQ(out.return_code(), 0) << out.log;
      const double want = replicate_stderr(units, R, Q(1, 2), 2);
      EXPECT_NEAR(quantile_cell(out, 0.5, "StdErr"), want, 1e-12 * want);
    }
  }
}

}  // namespace
