// Rows whose DOMAIN value is missing lie in no level of the effect, yet in the
// design of every level: units (or rows of PSUs) outside the level, whose
// values are 0.  A level's standard errors and degrees of freedom are then
// those it has under MISSING, where such rows form a level of their own, and
// those of R's domain estimates over the whole design.  Checked here under
// Taylor linearization on every path (designs, TOTAL=/RATE=, DFADJ, CLASS
// variables, ratios, quantiles, geometric means, covariances and
// differences, NOMCAR, POSTSTRATA, design effects, BY groups, past MEMSIZE)
// against MISSING and an explicit level, against R's figures on the
// repository's samples, and against exact rational arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/exact.h"
#include "support/program_output.h"
#include "support/program_test.h"
#include "support/test_host.h"

namespace {

using orv_test::csv_number;
using orv_test::ProgramOutput;
using orv_test::exact::Q;
using orv_test::exact::root;
using qum::data::JsonValue;

class MissingDomainValues : public orv_test::ProgramTest {
 protected:
  MissingDomainValues() : ProgramTest("orv-missing-domain") {}
};

// ---- The repository's samples against R ----

// A CSV file of the repository's data as lines of fields (no field of
// these files holds a comma; quoted fields keep their quotes).
std::vector<std::vector<std::string>> data_fields(const std::string &file) {
  std::ifstream in(orv_test::data_path(file));
  std::vector<std::vector<std::string>> out;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f(1);
    for (char c : line) {
      if (c == ',')
        f.emplace_back();
      else
        f.back() += c;
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::string csv_text(const std::vector<std::vector<std::string>> &lines) {
  std::string s;
  for (const auto &f : lines) {
    for (size_t i = 0; i < f.size(); ++i) s += (i ? "," : "") + f[i];
    s += "\n";
  }
  return s;
}

size_t field(const std::vector<std::string> &header, const std::string &name) {
  const size_t at = (size_t)(std::find(header.begin(), header.end(), "\"" + name + "\"") - header.begin());
  EXPECT_LT(at, header.size()) << name;
  return at;
}

// apisrs with yr.rnd kept in its first 20 rows of "No" and left empty in
// the other 180; apistrat and apiclus1 with dv, awards where acs.core has a
// value and empty where it has none (94 rows of apistrat).
std::string srs_blanked() {
  auto lines = data_fields("apisrs.csv");
  const size_t yr = field(lines[0], "yr.rnd");
  int kept = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string &v = lines[i][yr];
    if (v == "\"No\"" && kept < 20)
      ++kept;
    else
      v.clear();
  }
  EXPECT_EQ(kept, 20);
  return csv_text(lines);
}

std::string with_dv(const std::string &file, int *blanks) {
  auto lines = data_fields(file);
  const size_t awards = field(lines[0], "awards"), core = field(lines[0], "acs.core");
  lines[0].push_back("\"dv\"");
  *blanks = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const bool none = lines[i][core].empty();
    *blanks += none;
    lines[i].push_back(none ? "" : lines[i][awards]);
  }
  return csv_text(lines);
}

double at(const ProgramOutput &out, const std::string &table, const std::vector<std::pair<std::string, std::string>> &keys,
          const std::string &column, size_t step = 0) {
  const auto tables = out.outputs(table, step);
  if (tables.empty()) {
    ADD_FAILURE() << "no table " << table;
    return NAN;
  }
  return orv_test::keyed_number(*tables[0], keys, column);
}

// R 4.1's survey package on the designs of all the rows (the figures with
// 12 significant digits): svyby(~api00, ~yr.rnd, svydesign(id = ~1,
// weights = ~pw, fpc = ~fpc, data = apisrs), svytotal) and svymean; with
// strata = ~stype for apistrat, id = ~dnum and no fpc for apiclus1;
// svyby(~api00, ~dv, denominator = ~api99, d, svyratio); and within a level
// svyquantile(~api00, subset(d, dv == "Yes"), c(0.25, 0.5), qrule =
// qrule_orvantis, ci = TRUE, df = degf(d)) with the rule of
// docs/language.md.  Before, the rows without a value left the design of
// the levels: apisrs's "No" had DF 19 and a total's standard error of
// 14062.5, apistrat DF 103, apiclus1 DF 11.
TEST_F(MissingDomainValues, TheLevelsOfTheApiSamplesAreRsOverTheWholeDesign) {
  write("srs", srs_blanked());
  int strat_blanks = 0, clus_blanks = 0;
  write("strat", with_dv("apistrat.csv", &strat_blanks));
  write("clus", with_dv("apiclus1.csv", &clus_blanks));
  EXPECT_EQ(strat_blanks, 94);
  std::ifstream strtot(orv_test::data_path("strtot.csv"));
  write("strtot", std::string(std::istreambuf_iterator<char>(strtot), std::istreambuf_iterator<char>()));
  ProgramOutput out = run(
      "proc orvantis data=srs total=6194 mean sum df; weight pw; var api00; domain yr_rnd; run;"
      "proc orvantis data=strat total=strtot mean sum df q1 median; strata stype; weight pw; var api00 api99;"
      " domain dv; ratio api00 / api99; run;"
      "proc orvantis data=clus mean sum df median; cluster dnum; weight pw; var api00; domain dv; run;");
  ASSERT_EQ(out.status, 0) << out.log;
  auto expect = [](double got, double want, const std::string &what) {
    EXPECT_NEAR(got, want, 1e-10 * std::fabs(want)) << what;
  };
  const std::vector<std::pair<std::string, std::string>> no = {{"yr_rnd", "No"}, {"VarName", "api00"}};
  EXPECT_EQ(at(out, "Domain", no, "DF"), 199);
  expect(at(out, "Domain", no, "StdDev"), 77065.239564, "apisrs: the total's standard error in No");
  expect(at(out, "Domain", no, "StdErr"), 22.1841128414, "apisrs: the mean's standard error in No");
  const struct {
    const char *level;
    double total_se, mean_se, ratio_se, q1_se, median_se;
  } strat[] = {{"No", 61064.8639639, 13.3972539654, 0.00354039115463, 21.234378397, 25.075390815},
               {"Yes", 83865.4708886, 18.2888807521, 0.00673724425744, 32.8970258393, 18.9554828310}};
  for (const auto &s : strat) {
    const std::string what = std::string("apistrat, dv ") + s.level;
    const std::vector<std::pair<std::string, std::string>> keys = {{"dv", s.level}, {"VarName", "api00"}};
    EXPECT_EQ(at(out, "Domain", keys, "DF", 1), 197) << what;
    expect(at(out, "Domain", keys, "StdDev", 1), s.total_se, what + ": the total's standard error");
    expect(at(out, "Domain", keys, "StdErr", 1), s.mean_se, what + ": the mean's standard error");
    expect(at(out, "DomainRatio", {{"dv", s.level}}, "StdErr", 1), s.ratio_se, what + ": api00 / api99");
    EXPECT_EQ(at(out, "DomainRatio", {{"dv", s.level}}, "DF", 1), 197) << what;
    expect(at(out, "DomainQuantiles", {{"dv", s.level}, {"VarName", "api00"}, {"Quantile", "0.25"}}, "StdErr", 1),
           s.q1_se, what + ": Q1");
    expect(at(out, "DomainQuantiles", {{"dv", s.level}, {"VarName", "api00"}, {"Quantile", "0.5"}}, "StdErr", 1),
           s.median_se, what + ": median");
  }
  const struct {
    const char *level;
    double total_se, mean_se, median_se;
  } clus[] = {{"No", 116312.372695, 30.2759762548, 49.6913490525}, {"Yes", 112776.645468, 32.6263784602, 48.112073104}};
  for (const auto &c : clus) {
    const std::string what = std::string("apiclus1, dv ") + c.level;
    const std::vector<std::pair<std::string, std::string>> keys = {{"dv", c.level}, {"VarName", "api00"}};
    EXPECT_EQ(at(out, "Domain", keys, "DF", 2), 14) << what;
    expect(at(out, "Domain", keys, "StdDev", 2), c.total_se, what + ": the total's standard error");
    expect(at(out, "Domain", keys, "StdErr", 2), c.mean_se, what + ": the mean's standard error");
    expect(at(out, "DomainQuantiles", {{"dv", c.level}, {"VarName", "api00"}, {"Quantile", "0.5"}}, "StdErr", 2),
           c.median_se, what + ": median");
  }
}

// ---- Every path against MISSING and an explicit level ----

// 4 strata of 4 to 7 PSUs of 1 to 6 rows; d (the DOMAIN variable: a, b, c)
// is missing in every row of the second PSU of each stratum, in stratum 4
// altogether, and in a fifth of the other rows; y is missing in a tenth of
// the rows; x, g (a CLASS variable without missing values) and ps (two
// post-strata) are never missing; two BY groups of the same rows.
// `filled`: the missing values of d written "zz", a level of its own that
// sorts after the others.
std::string path_rows(bool filled) {
  std::mt19937 gen(68);
  std::uniform_real_distribution<double> u(0, 1);
  std::string rows;
  for (int st = 1; st <= 4; ++st)
    for (int p = 1; p <= 3 + st; ++p) {
      const int n = 1 + (int)(u(gen) * 6);
      for (int i = 0; i < n; ++i) {
        std::string d = std::string(1, "abc"[(int)(u(gen) * 3)]);
        if (p == 2 || st == 4 || u(gen) < 0.2) d = filled ? "zz" : "";
        const double y = u(gen) < 0.1 ? NAN : std::round(u(gen) * 99000) / 1000 + 1;
        const double x = std::round(u(gen) * 45000) / 1000 + 5;
        const char g = "pqr"[(int)(u(gen) * 3)];
        const char *ps = u(gen) < 0.5 ? "P1" : "P2";
        const double w = std::round(u(gen) * 36) / 4 + 1;
        rows += std::to_string(st) + "," + std::to_string(st * 100 + p) + "," + csv_number(w) + "," + csv_number(y) +
                "," + csv_number(x) + "," + std::string(1, g) + "," + d + "," + ps + "\n";
      }
    }
  std::string s = "grp,st,psu,w,y,x,g,d,ps\n";
  for (const char *grp : {"1,", "2,"}) {
    std::istringstream in(rows);
    for (std::string line; std::getline(in, line);) s += grp + line + "\n";
  }
  return s;
}

// The tables of a step's output, rows by their cells; with `drop` the rows
// of the DOMAIN variable's level `drop` are left out, and in the
// covariance table its column too (the later ones renumbered), so that
// what remains is the other levels'.
struct Table {
  std::string name;
  std::vector<std::string> columns;
  std::vector<std::vector<const JsonValue *>> rows;
};

std::vector<Table> tables_of(const ProgramOutput &out, const char *drop) {
  std::vector<Table> tables;
  for (size_t s = 0; s < out.json.member("steps")->items.size(); ++s)
    for (const JsonValue &o : out.step(s).member("outputs")->items) {
      const JsonValue *type = o.member("type");
      if (!type || type->text != "table") continue;
      Table t;
      t.name = o.member("name")->text;
      for (const JsonValue &c : o.member("columns")->items) t.columns.push_back(c.member("name")->text);
      auto column = [&](const std::string &n) {
        return (size_t)(std::find(t.columns.begin(), t.columns.end(), n) - t.columns.begin());
      };
      const size_t d = column("d"), d2 = column("_d"), levels = column("Levels");
      size_t gone = SIZE_MAX;  // the column of the level left out
      int gone_level = 0;
      for (const JsonValue &r : o.member("rows")->items) {
        auto text = [&](size_t c) { return c < r.items.size() ? orv_test::trim(r.items[c].text) : std::string("-"); };
        if (drop && (text(d) == drop || text(d2) == drop)) {
          if (levels < t.columns.size()) {
            gone_level = std::stoi(text(levels).substr(3));
            gone = column("Cov" + std::to_string(gone_level));
          }
          continue;
        }
        std::vector<const JsonValue *> cells;
        for (const JsonValue &c : r.items) cells.push_back(&c);
        t.rows.push_back(cells);
      }
      if (gone < t.columns.size()) {
        for (auto &r : t.rows) r.erase(r.begin() + (long)gone);
        t.columns.erase(t.columns.begin() + (long)gone);
      }
      // The levels past it, numbered one less.
      t.name += gone_level ? "/" + std::to_string(gone_level) : "";
      tables.push_back(std::move(t));
    }
  return tables;
}

// Two outputs agree table by table, cell by cell: texts alike (the
// covariance table's level numbers one less past a dropped level), numbers
// to 1e-13 of the larger.
void expect_same_tables(const ProgramOutput &a, const char *drop_a, const ProgramOutput &b, const char *drop_b,
                        const std::string &where, double *worst) {
  const std::vector<Table> ta = tables_of(a, drop_a), tb = tables_of(b, drop_b);
  ASSERT_EQ(ta.size(), tb.size()) << where;
  for (size_t i = 0; i < ta.size(); ++i) {
    auto base = [](const std::string &n) { return n.substr(0, n.find('/')); };
    ASSERT_EQ(base(ta[i].name), base(tb[i].name)) << where;
    const std::string what = where + ", " + base(ta[i].name);
    ASSERT_EQ(ta[i].rows.size(), tb[i].rows.size()) << what;
    auto gone = [](const std::string &n) { return n.find('/') == std::string::npos ? 0 : std::stoi(n.substr(n.find('/') + 1)); };
    const int ga = gone(ta[i].name), gb = gone(tb[i].name);
    auto renumbered = [](std::string s, int g) {
      if (g && s.rfind("Cov", 0) == 0 && std::stoi(s.substr(3)) > g) s = "Cov" + std::to_string(std::stoi(s.substr(3)) - 1);
      return s;
    };
    for (size_t r = 0; r < ta[i].rows.size(); ++r) {
      const auto &x = ta[i].rows[r], &y = tb[i].rows[r];
      ASSERT_EQ(x.size(), y.size()) << what;
      for (size_t c = 0; c < x.size(); ++c) {
        if (x[c]->type == JsonValue::Number && y[c]->type == JsonValue::Number) {
          const double u = x[c]->number, v = y[c]->number, m = std::max(std::fabs(u), std::fabs(v));
          const double e = m == 0 ? 0 : std::fabs(u - v) / m;
          *worst = std::max(*worst, e);
          EXPECT_LE(e, 1e-13) << what << " row " << r << " " << ta[i].columns[c] << ": " << u << " against " << v;
        } else {
          EXPECT_EQ(x[c]->type, y[c]->type) << what << " row " << r << " " << ta[i].columns[c];
          EXPECT_EQ(renumbered(orv_test::trim(x[c]->text), ga), renumbered(orv_test::trim(y[c]->text), gb))
              << what << " row " << r << " " << ta[i].columns[c];
        }
      }
    }
  }
}

TEST_F(MissingDomainValues, EveryTaylorPathGivesALevelTheFiguresItHasWithMissing) {
  write("blank", path_rows(false));
  write("filled", path_rows(true));
  const char *designs[] = {"", " strata st;", " cluster psu;", " strata st; cluster psu;"};
  struct Path {
    const char *name, *options, *statements;
  };
  const Path paths[] = {
      {"means and totals", "mean sum df", " var y; domain d;"},
      {"RATE=", "mean sum df rate=0.1", " var y; domain d;"},
      {"TOTAL=", "mean sum df total=500", " var y; domain d;"},
      {"DFADJ", "mean sum df", " var y; domain d / dfadj;"},
      {"a CLASS variable, design effects", "mean sum df deff", " class g; var y g; domain d;"},
      {"NOMCAR", "mean sum df nomcar", " class g; var y g; domain d;"},
      {"ratios", "mean df", " var y x; ratio y / x; domain d;"},
      {"quantiles", "mean df q1 median q3", " var y x; domain d;"},
      {"quantiles, NOMCAR", "mean df median nomcar", " var y; domain d;"},
      {"quantiles, DFADJ", "mean df median", " var y; domain d / dfadj;"},
      {"geometric means", "mean df geomean gmstderr gmclm", " var y x; domain d;"},
      {"covariances and differences", "mean df", " var y x; domain d / diffmeans cldiff cov;"},
      {"post-strata", "mean sum df median", " class g; var y g; domain d / cov; poststrata ps / postpct=(0.4 0.6);"},
      {"post-strata, ratios", "mean df", " var y x; ratio y / x; domain d; poststrata ps / postpct=(0.4 0.6);"},
      {"crossed effects", "mean sum df", " var y; domain d*g g*d;"},
      {"all at once", "mean sum df median geomean deff", " class g; var y x g; ratio y / x; domain d / diffmeans cov;"},
  };
  double worst = 0;
  for (const char *design : designs)
    for (const Path &p : paths)
      for (bool by : {false, true})
        for (const char *memsize : {"", "options memsize=4096; "}) {
          if ((by || *memsize) && std::string(p.name) != "all at once" && std::string(p.name) != "post-strata") continue;
          const std::string where = std::string(p.name) + "," + design + (by ? " BY groups" : "") + " " + memsize;
          SCOPED_TRACE(where);
          auto step = [&](const char *data, const char *missing) {
            return std::string(memsize) + "proc orvantis data=" + data + " " + p.options + missing + ";" +
                   (by ? " by grp;" : "") + design + " weight w;" + p.statements + " run;";
          };
          const ProgramOutput blank = run(step("blank", "")), with_missing = run(step("blank", " missing")),
                              filled = run(step("filled", ""));
          ASSERT_EQ(blank.status, 0) << blank.log;
          ASSERT_EQ(with_missing.status, 0) << with_missing.log;
          ASSERT_EQ(filled.status, 0) << filled.log;
          // Every level but the missing values' as under MISSING (where they
          // are a level, the first) and as with them written as one.
          expect_same_tables(blank, nullptr, with_missing, "", where + " against MISSING", &worst);
          expect_same_tables(blank, nullptr, filled, "zz", where + " against a level zz", &worst);
        }
  std::printf("missing DOMAIN values: worst relative difference %.3g\n", worst);
}

// ---- Exact arithmetic ----

struct Row {
  int st, psu, dom;  // dom 0: missing
  double w, y, x;
};

// 48 rows in 3 strata of 3, 2 and 3 PSUs, in an order of their own: the
// DOMAIN variable missing in every row of PSU 2 (of stratum 1), in a sixth
// of the others, or nowhere (`none`); the values from the layout.
std::vector<Row> exact_rows(const std::function<double(const Row &, int)> &y, bool none) {
  uint32_t seed = 6868;
  auto next = [&](uint32_t m) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 9) % m;
  };
  const int psu_stratum[] = {1, 1, 1, 2, 2, 3, 3, 3};
  std::vector<Row> rows;
  for (int i = 0; i < 48; ++i) {
    Row r;
    r.psu = 1 + i % 8;
    r.st = psu_stratum[r.psu - 1];
    r.dom = 1 + (int)next(2);
    if (!none && (r.psu == 2 || next(6) == 0)) r.dom = 0;
    r.w = 0.5 + next(21) / 8.0;
    r.y = y(r, (int)next(64));
    r.x = 1 + next(64) / 64.0;
    rows.push_back(r);
  }
  std::shuffle(rows.begin(), rows.end(), std::mt19937(7));
  return rows;
}

struct Design {
  const char *name, *statements;
  bool strata, cluster;
};

// The Taylor covariance of two sets of linearized values, one per row, over
// every unit of the design (a row whose DOMAIN value is missing among them).
Q covariance(const std::vector<Row> &rows, const std::vector<Q> &a, const std::vector<Q> &b, const Design &d) {
  orv_test::exact::UnitSums units;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto &u = units[d.strata ? rows[i].st : 0][d.cluster ? rows[i].psu : (long)i];
    u.first += a[i];
    u.second += b[i];
  }
  return orv_test::exact::stratified_covariance(units);
}

// The linearized values of the ratio of num to den within level k (zeros
// outside it): w (num - R den) / X.
std::vector<Q> ratio_values(const std::vector<Row> &rows, int k, const std::function<Q(const Row &)> &num,
                            const std::function<Q(const Row &)> &den, Q *ratio) {
  Q Y = 0, X = 0;
  for (const Row &r : rows)
    if (r.dom == k) Y += Q(r.w) * num(r), X += Q(r.w) * den(r);
  *ratio = Y / X;
  std::vector<Q> z;
  for (const Row &r : rows) z.push_back(r.dom == k ? Q(r.w) * (num(r) - *ratio * den(r)) / X : Q(0));
  return z;
}

TEST_F(MissingDomainValues, StandardErrorsAgreeWithExactArithmetic) {
  // y: levels near 1 and near 1e10 (apart by 1e10 in scale); values 1.7e9 + k
  // (one offset); a column constant but for a 2^-30 of its values.
  const struct {
    const char *name;
    std::function<double(const Row &, int)> y;
  } layouts[] = {
      {"levels 1e10 apart in scale", [](const Row &r, int k) { return (r.dom == 2 ? 1e10 : 1.0) * (1 + k / 64.0); }},
      {"values 1.7e9 + k", [](const Row &, int k) { return 1.7e9 + k; }},
      {"nearly constant", [](const Row &, int k) { return 1024 + k * 0x1p-20; }},
  };
  const Design designs[] = {{"neither", "", false, false},
                            {"strata", " strata st;", true, false},
                            {"clusters", " cluster psu;", false, true},
                            {"strata and clusters", " strata st; cluster psu;", true, true}};
  double worst = 0;
  for (const auto &l : layouts)
    for (bool none : {false, true}) {
      const std::vector<Row> rows = exact_rows(l.y, none);
      std::string csv = "st,psu,dom,w,y,x\n";
      for (const Row &r : rows)
        csv += std::to_string(r.st) + "," + std::to_string(r.psu) + "," + (r.dom ? std::to_string(r.dom) : "") + "," +
               csv_number(r.w) + "," + csv_number(r.y) + "," + csv_number(r.x) + "\n";
      write("ex", csv);
      for (const Design &d : designs) {
        const std::string where = std::string(l.name) + (none ? ", no value missing" : "") + ", " + d.name;
        SCOPED_TRACE(where);
        const ProgramOutput out = run(std::string("proc orvantis data=ex mean stderr sum std df;") + d.statements +
                                      " weight w; var y x; ratio y / x; domain dom / cov; run;");
        ASSERT_EQ(out.status, 0) << out.log;
        auto check = [&](double got, const Q &want, const std::string &what, double scale = 0) {
          const double w = (double)want, e = std::fabs(got - w) / (scale > 0 ? scale : std::fabs(w));
          worst = std::max(worst, e);
          EXPECT_LT(e, 1e-13) << what << ": " << got << " against " << w;
        };
        // The degrees of freedom: every unit of the design (all have y) less
        // the strata.
        std::set<std::pair<int, long>> units;
        for (size_t i = 0; i < rows.size(); ++i)
          units.insert({d.strata ? rows[i].st : 0, d.cluster ? rows[i].psu : (long)i});
        const double df = (double)units.size() - (d.strata ? 3 : 1);
        const auto y = [](const Row &r) { return Q(r.y); };
        const auto one = [](const Row &) { return Q(1); };
        const auto x = [](const Row &r) { return Q(r.x); };
        std::vector<Q> zm[3];
        for (int k = 1; k <= 2; ++k) {
          const std::string level = std::to_string(k);
          const std::vector<std::pair<std::string, std::string>> keys = {{"dom", level}, {"VarName", "y"}};
          Q mean, ratio;
          zm[k] = ratio_values(rows, k, y, one, &mean);
          std::vector<Q> zt;
          for (const Row &r : rows) zt.push_back(r.dom == k ? Q(r.w) * Q(r.y) : Q(0));
          check(at(out, "Domain", keys, "Mean"), mean, "mean in " + level);
          check(at(out, "Domain", keys, "StdErr"), root(covariance(rows, zm[k], zm[k], d)), "mean's SE in " + level);
          check(at(out, "Domain", keys, "StdDev"), root(covariance(rows, zt, zt, d)), "total's SE in " + level);
          EXPECT_EQ(at(out, "Domain", keys, "DF"), df) << level;
          const std::vector<Q> zr = ratio_values(rows, k, y, x, &ratio);
          check(at(out, "DomainRatio", {{"dom", level}}, "Ratio"), ratio, "ratio in " + level);
          check(at(out, "DomainRatio", {{"dom", level}}, "StdErr"), root(covariance(rows, zr, zr, d)),
                "ratio's SE in " + level);
          EXPECT_EQ(at(out, "DomainRatio", {{"dom", level}}, "DF"), df) << level;
        }
        for (int a = 1; a <= 2; ++a)
          for (int b = 1; b <= 2; ++b) {
            const double scale = std::sqrt((double)covariance(rows, zm[a], zm[a], d) * (double)covariance(rows, zm[b], zm[b], d));
            check(at(out, "DomainMeanCov", {{"dom", std::to_string(a)}, {"VarName", "y"}}, "Cov" + std::to_string(b)),
                  covariance(rows, zm[a], zm[b], d), "cov " + std::to_string(a) + "," + std::to_string(b), scale);
          }
      }
    }
  std::printf("missing DOMAIN values against exact arithmetic: worst relative error %.3g\n", worst);
}

}  // namespace
