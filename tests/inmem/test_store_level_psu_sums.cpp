// The DOMAIN levels' sums per PSU of the observation store's passes
// (geometric means, post-stratified means and totals) on a clustered design
// of many levels that each hold a few of its PSUs: a level's sums per PSU
// are taken one level a thread from the held rows, and a batch of levels at
// a time within a quarter of MEMSIZE from rows in utility files.  Each
// level's estimates against the Taylor linearization computed here from its
// definition (exact rationals; the logarithms to 50 digits), with the rows
// in the design's order and shuffled, held and in files (one level a batch,
// a few); the geometric means of levels whose rows miss y or their level,
// against the same definition with its units; and the batches' sizes.
#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_bin_float.hpp>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "store/in_memory_pass.h"
#include "support/exact.h"
#include "support/program_output.h"
#include "support/program_test.h"
#include "support/test_host.h"

namespace {

using orv_test::csv_number;
using orv_test::ProgramOutput;
using orv_test::exact::Big;
using orv_test::exact::Q;

struct Row {
  int st, psu, d, ps;
  double w, y;
};

constexpr int kLevels = 16;
const double kControls[] = {300, 420};

// 96 rows: 4 strata of 6 PSUs of 4 rows; a row's level (1 to 16) from its
// PSU and place, so that each level holds rows of two to four PSUs (level 16
// one PSU's, in stratum 4 alone); weights and values dyadic (exact in
// binary), two post-strata.
std::vector<Row> layout() {
  std::vector<Row> out;
  for (int i = 0; i < 96; ++i) {
    Row r;
    r.psu = i / 4 + 1;
    r.st = (r.psu - 1) / 6 + 1;
    r.d = (r.psu * 7 + (i % 4 < 2 ? 0 : 4)) % 15 + 1;
    if (r.psu == 23 && i % 4 == 3) r.d = 16;
    r.ps = i * 7 % 3 == 0 ? 1 : 2;
    r.w = 1 + (double)(i * 11 % 9) * 0.25;
    r.y = 2 + (double)(i * 37 % 29) * 0.125 + r.st;
    out.push_back(r);
  }
  return out;
}

std::string csv_of(const std::vector<Row> &rows) {
  std::string s = "st,psu,d,ps,w,y\n";
  for (const Row &r : rows)
    s += std::to_string(r.st) + "," + std::to_string(r.psu) + "," + std::to_string(r.d) + "," + std::to_string(r.ps) +
         "," + csv_number(r.w) + "," + csv_number(r.y) + "\n";
  return s;
}

// Per stratum n/(n-1) times the squares of its PSUs' sums about their mean.
template <class T>
T stratified(const std::map<int, std::map<int, T>> &units) {
  T v = 0;
  for (const auto &[h, us] : units) {
    const T n = (long)us.size();
    if (us.size() < 2) continue;
    T mean = 0, ss = 0;
    for (const auto &[u, z] : us) mean += z;
    mean /= n;
    for (const auto &[u, z] : us) ss += (z - mean) * (z - mean);
    v += n / (n - 1) * ss;
  }
  return v;
}

struct Expected {
  double gm, gm_se, mean, se, sum, sd;
};

// Level g's geometric mean G = e^m, m = sum w ln y / sum w over its rows,
// with standard error G sqrt(v), v the variance of the values w (ln y - m) /
// W of its rows (0 for the others, whose PSUs count); and, post-stratified
// (a = w N_s / sum_s w), its mean Y = sum a y / W with the values
// a (e (y - Y) - M_s) / W, M_s = sum_s a e (y - Y) / sum_s a, and its total
// T with the values a (e y - sum_s a e y / sum_s a) (e = 1 in the level).
Expected expected(const std::vector<Row> &rows, int g) {
  Expected out{};
  Big W = 0, L = 0;
  for (const Row &r : rows)
    if (r.d == g) W += r.w, L += Big(r.w) * log(Big(r.y));
  const Big m = L / W;
  std::map<int, std::map<int, Big>> logs;
  for (const Row &r : rows) logs[r.st][r.psu] += r.d == g ? Big(r.w) * (log(Big(r.y)) - m) / W : Big(0);
  const Big G = exp(m);
  out.gm = (double)G;
  out.gm_se = (double)(G * sqrt(stratified(logs)));
  Q ws[2] = {0, 0};
  for (const Row &r : rows) ws[r.ps - 1] += Q(r.w);
  auto a = [&](const Row &r) { return Q(r.w) * Q(kControls[r.ps - 1]) / ws[r.ps - 1]; };
  Q Wa = 0, Ty = 0;
  for (const Row &r : rows)
    if (r.d == g) Wa += a(r), Ty += a(r) * Q(r.y);
  const Q Y = Ty / Wa;
  Q A[2] = {0, 0}, D[2] = {0, 0}, S[2] = {0, 0};
  for (const Row &r : rows) {
    A[r.ps - 1] += a(r);
    if (r.d == g) D[r.ps - 1] += a(r) * (Q(r.y) - Y), S[r.ps - 1] += a(r) * Q(r.y);
  }
  std::map<int, std::map<int, Q>> means, totals;
  for (const Row &r : rows) {
    const int s = r.ps - 1;
    const Q e = r.d == g ? 1 : 0;
    means[r.st][r.psu] += a(r) * (e * (Q(r.y) - Y) - D[s] / A[s]) / Wa;
    totals[r.st][r.psu] += a(r) * (e * Q(r.y) - S[s] / A[s]);
  }
  out.mean = (double)Y;
  out.se = orv_test::exact::root(stratified(means));
  out.sum = (double)Ty;
  out.sd = orv_test::exact::root(stratified(totals));
  return out;
}

class StoreLevelPsuSums : public orv_test::ProgramTest {
 protected:
  StoreLevelPsuSums() : ProgramTest("orv-levpsu") {}
  void SetUp() override {
    rows_ = layout();
    write("ordered", csv_of(rows_));
    std::vector<Row> shuffled = rows_;
    std::mt19937 gen(719);
    for (size_t i = shuffled.size() - 1; i > 0; --i) std::swap(shuffled[i], shuffled[gen() % (uint32_t)(i + 1)]);
    write("shuffled", csv_of(shuffled));
  }
  std::vector<Row> rows_;
};

// Every level's estimates, whatever the rows' order and wherever they are:
// held (the levels one a thread, and on one thread), in files with one
// level a batch (MEMSIZE 1) and with a few (MEMSIZE 12000: a quarter holds
// the sums per PSU of seven levels' geometric means, of three levels' means
// and totals under post-strata); the same outputs to the bit for the same
// rows.
TEST_F(StoreLevelPsuSums, LevelsInFewPsusAgainstTheLinearization) {
  const std::string design = " strata st; cluster psu; weight w; var y; domain d;";
  const std::string geo = "geomean gmstderr;" + design;
  const std::string ps = "mean stderr sum std;" + design + " poststrata ps / posttotal=(300 420);";
  for (const char *data : {"ordered", "shuffled"}) {
    SCOPED_TRACE(data);
    std::string first_geo, first_ps;
    for (const char *options : {"memsize=536870912 threads cpucount=8", "memsize=536870912 threads cpucount=1",
                                "memsize=1 threads cpucount=8", "memsize=12000 threads cpucount=8"}) {
      SCOPED_TRACE(options);
      const std::string head = std::string("options ") + options + "; proc orvantis data=" + data + " ";
      ProgramOutput g = run(head + geo + " run;");
      ProgramOutput p = run(head + ps + " run;");
      ASSERT_EQ(g.return_code(), 0) << g.log;
      ASSERT_EQ(p.return_code(), 0) << p.log;
      auto outputs = [](const ProgramOutput &o) { return o.json_text.substr(o.json_text.find("\"outputs\":")); };
      if (first_geo.empty()) {
        first_geo = outputs(g), first_ps = outputs(p);
      } else {
        EXPECT_EQ(first_geo, outputs(g));
        EXPECT_EQ(first_ps, outputs(p));
      }
      const auto gt = g.outputs("DomainGeoMeans"), pt = p.outputs("Domain");
      ASSERT_EQ(gt.size(), 1u);
      ASSERT_EQ(pt.size(), 1u);
      for (int d = 1; d <= kLevels; ++d) {
        SCOPED_TRACE("level " + std::to_string(d));
        const Expected e = expected(rows_, d);
        const std::vector<std::pair<std::string, std::string>> key = {{"d", std::to_string(d)}, {"VarName", "y"}};
        auto near = [](double got, double want, double rel) { EXPECT_NEAR(got, want, rel * std::fabs(want)); };
        near(orv_test::keyed_number(*gt[0], key, "GeoMean"), e.gm, 1e-14);
        near(orv_test::keyed_number(*gt[0], key, "GMStdErr"), e.gm_se, 1e-12);
        near(orv_test::keyed_number(*pt[0], key, "Mean"), e.mean, 1e-14);
        near(orv_test::keyed_number(*pt[0], key, "StdErr"), e.se, 1e-12);
        near(orv_test::keyed_number(*pt[0], key, "Sum"), e.sum, 1e-14);
        near(orv_test::keyed_number(*pt[0], key, "StdDev"), e.sd, 1e-12);
      }
    }
  }
}

// The layout with rows that miss y or their DOMAIN value (d 0): in stratum
// 1, PSUs 1 and 3 hold values of level 12, PSUs 2 and 4 of level 4, and PSU
// 5's rows are all of level 12 and all without y, PSU 6's all of level 4
// and all without y (levels 4 and 12 in different batches at MEMSIZE
// 12000); PSU 9's rows all without y in levels 4 and 8, PSU 13's all
// without y in level 2 but one without a level; single rows without y
// elsewhere.
std::vector<Row> layout_with_missing() {
  std::vector<Row> rows = layout();
  for (int i = 8; i < 12; ++i) rows[(size_t)i].d = 12;
  for (int i = 12; i < 16; ++i) rows[(size_t)i].d = 4;
  for (int i = 16; i < 20; ++i) rows[(size_t)i].d = 12, rows[(size_t)i].y = NAN;
  for (int i = 20; i < 24; ++i) rows[(size_t)i].d = 4, rows[(size_t)i].y = NAN;
  for (int i = 32; i < 36; ++i) rows[(size_t)i].y = NAN;
  for (int i = 48; i < 52; ++i) rows[(size_t)i].d = i == 51 ? 0 : 2, rows[(size_t)i].y = NAN;
  for (int i : {2, 41, 70, 87}) rows[(size_t)i].y = NAN;
  rows[77].d = 0;
  return rows;
}

std::string csv_with_missing(const std::vector<Row> &rows) {
  std::string s = "st,psu,d,w,y\n";
  for (const Row &r : rows)
    s += std::to_string(r.st) + "," + std::to_string(r.psu) + "," + (r.d > 0 ? std::to_string(r.d) : "") + "," +
         csv_number(r.w) + "," + (std::isnan(r.y) ? "" : csv_number(r.y)) + "\n";
  return s;
}

// Level g's geometric mean G = e^m, m over its rows with a value of y, and
// its standard error G sqrt(v): the values w (ln y - m) / W of those rows,
// 0 for every other row, over the PSUs but those whose rows all lie in the
// level and all miss y.
std::pair<double, double> geo_with_missing(const std::vector<Row> &rows, int g) {
  Big W = 0, L = 0;
  for (const Row &r : rows)
    if (r.d == g && !std::isnan(r.y)) W += r.w, L += Big(r.w) * log(Big(r.y));
  const Big m = L / W;
  std::map<int, bool> counts;
  for (const Row &r : rows) counts[r.psu] = counts[r.psu] || r.d != g || !std::isnan(r.y);
  std::map<int, std::map<int, Big>> logs;
  for (const Row &r : rows)
    if (counts[r.psu])
      logs[r.st][r.psu] += r.d == g && !std::isnan(r.y) ? Big(r.w) * (log(Big(r.y)) - m) / W : Big(0);
  const Big G = exp(m);
  return {(double)G, (double)(G * sqrt(stratified(logs)))};
}

// Rows without y count as units of the value 0 in the levels but their own
// and a PSU whose rows all lie in one level and all miss y is none of that
// level's units (PSUs 5 and 6 of levels 12 and 4, which the other levels
// count), while the levels share one set of PSU flags: held, and in files
// one level a batch and a few, the same outputs and the definition's (the
// standard errors within 1e-12 of the geometric mean: a level in one PSU
// has none).
TEST_F(StoreLevelPsuSums, GeometricMeansOfLevelsWithRowsWithoutValues) {
  const std::vector<Row> rows = layout_with_missing();
  write("gaps", csv_with_missing(rows));
  std::vector<Row> shuffled = rows;
  std::mt19937 gen(971);
  for (size_t i = shuffled.size() - 1; i > 0; --i) std::swap(shuffled[i], shuffled[gen() % (uint32_t)(i + 1)]);
  write("gaps_shuffled", csv_with_missing(shuffled));
  for (const char *data : {"gaps", "gaps_shuffled"}) {
    SCOPED_TRACE(data);
    std::string first;
    for (const char *options : {"memsize=536870912 threads cpucount=8", "memsize=536870912 threads cpucount=1",
                                "memsize=1 threads cpucount=8", "memsize=12000 threads cpucount=8"}) {
      SCOPED_TRACE(options);
      ProgramOutput g = run(std::string("options ") + options + "; proc orvantis data=" + data +
                            " geomean gmstderr; strata st; cluster psu; weight w; var y; domain d; run;");
      ASSERT_EQ(g.return_code(), 0) << g.log;
      const std::string outputs = g.json_text.substr(g.json_text.find("\"outputs\":"));
      if (first.empty()) first = outputs;
      else EXPECT_EQ(first, outputs);
      const auto gt = g.outputs("DomainGeoMeans");
      ASSERT_EQ(gt.size(), 1u);
      for (int d = 1; d <= kLevels; ++d) {
        SCOPED_TRACE("level " + std::to_string(d));
        const auto [gm, se] = geo_with_missing(rows, d);
        const std::vector<std::pair<std::string, std::string>> key = {{"d", std::to_string(d)}, {"VarName", "y"}};
        EXPECT_NEAR(orv_test::keyed_number(*gt[0], key, "GeoMean"), gm, 1e-14 * gm);
        EXPECT_NEAR(orv_test::keyed_number(*gt[0], key, "GMStdErr"), se, 1e-12 * gm);
      }
    }
  }
}

class LevelBatches : public orv_test::HostTest {};

// The batches of levels whose sums per PSU pass two holds at once from rows
// in files: consecutive, every level in one, as many as a quarter of
// MEMSIZE holds (one at least); all in one without clusters, and where the
// covariances of post-stratified means keep them.
TEST_F(LevelBatches, AsManyLevelsAsAQuarterOfMemsizeHolds) {
  ProcContext ctx{};
  const struct {
    const char *name;
    int64_t memsize;
    int32_t psus, levels;
    bool clusters, post, cov;
    size_t per_batch;  // levels a batch but the last
  } cases[] = {
      // 20,000 PSUs: 320,000 bytes a level (one kind, hi and lo), 52 in 16 MiB.
      {"geometric means, 64 MiB", 67108864, 20000, 2000, true, false, false, 52},
      {"post-strata, 64 MiB", 67108864, 20000, 2000, true, true, false, 26},
      {"a level past the quarter", 1000000, 20000, 5, true, false, false, 1},
      {"MEMSIZE 1", 1, 20, 7, true, false, false, 1},
      {"without clusters", 1, 20000, 300, false, false, false, 300},
      {"covariances", 1, 20000, 300, true, true, true, 300},
  };
  const std::string memsize = rt().settings().options["MEMSIZE"];
  double stand_in = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    rt().settings().options["MEMSIZE"] = std::to_string(c.memsize);
    ctx.domain_cov_requested = c.cov ? 1 : 0;
    orv_inmem::Pass p{&ctx, nullptr};
    p.V = 1;
    p.U = c.psus;
    p.clusters = c.clusters;
    p.ps = c.post;
    p.geo = !c.post;
    p.sets.resize((size_t)c.levels + 1);
    // (A kind of linearized value is summed where its stratum sums are.)
    for (orv_inmem::Set &t : p.sets) {
      if (c.post) t.z[orv_inmem::kZMean].h_sum = t.z[orv_inmem::kZTotal].h_sum = &stand_in;
      else t.z[orv_inmem::kZLog].h_sum = &stand_in;
    }
    const std::vector<orv_inmem::LevelBatch> batches = orv_inmem::level_batches(p);
    ASSERT_FALSE(batches.empty());
    size_t next = 1;
    for (size_t b = 0; b < batches.size(); ++b) {
      EXPECT_EQ(batches[b].first, next);
      ASSERT_GT(batches[b].end, batches[b].first);
      if (b + 1 < batches.size()) EXPECT_EQ(batches[b].end - batches[b].first, c.per_batch) << b;
      else EXPECT_LE(batches[b].end - batches[b].first, c.per_batch);
      next = batches[b].end;
    }
    EXPECT_EQ(next, p.sets.size());
    const size_t bytes = orv_inmem::psu_doubles(p, p.sets[1]) * sizeof(double);
    EXPECT_EQ(bytes, c.clusters ? (c.post ? 4u : 2u) * 8u * (size_t)c.psus : 0u);
    if (c.per_batch > 1 && c.clusters && !c.cov) {
      EXPECT_LE(bytes * c.per_batch, (size_t)c.memsize / 4);
      EXPECT_GT(bytes * (c.per_batch + 1), (size_t)c.memsize / 4);
    }
  }
  rt().settings().options["MEMSIZE"] = memsize;
}

}  // namespace
