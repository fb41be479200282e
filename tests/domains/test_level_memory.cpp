// What a DOMAIN level takes beside its statistic vectors, and that sharing
// that memory mixes nothing between levels and variables.
//
// The quantile arrays of every level of an effect come from one block: each
// level's seven arrays of P doubles per variable (the quantiles and the rests
// of their exact values, standard errors, limits, F and its variance) lie
// apart, within 56 bytes per variable and fraction and a little per level.
// A covariance cell of DOMAIN COV takes 12 bytes a variable whatever the
// design's strata (it held a sum per stratum and variable: 300 levels in
// 1,000 strata took 361 MB a variable).  And on every path that fills them
// (Taylor from the sorted values and from the observation store, with
// post-strata, NOMCAR, the replication methods), each variable of a step
// of four has, in every level, the digits it has in a step of its own.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "design/design_context.h"
#include "estimate/domain.h"
#include "host/host_api.h"
#include "qum/pool.h"
#include "quantile/file_quantiles_internal.h"
#include "setup/proc_context.h"
#include "support/program_output.h"
#include "support/program_test.h"
#include "support/test_host.h"

namespace {

using orv_test::csv_number;
using orv_test::ProgramOutput;
using qum::data::JsonValue;

class LevelMemory : public orv_test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    pool_ = host_pool_create(nullptr, 1024, 0x1006);
    ASSERT_NE(pool_, nullptr);
  }
  void TearDown() override {
    host_pool_destroy(pool_);
    HostTest::TearDown();
  }
  size_t in_use() const { return qum::Pool::from(pool_)->bytes_in_use(); }
  HostPool *pool_ = nullptr;
};

TEST_F(LevelMemory, QuantileArraysOfEveryLevelApartInOneBlock) {
  // (10 levels of 3 variables and 5 fractions take one block past the
  // pool's arena size: the sanitizer build sees any write past it.)
  constexpr int32_t L = 10, V = 3, P = 5;
  std::vector<DomainLevel> levels(L), other(2);
  for (int32_t l = 0; l < L; ++l) levels[(size_t)l].level_index = l;
  for (int32_t l = 0; l < 2; ++l) other[(size_t)l].domain_index = 1, other[(size_t)l].level_index = l;
  DomainLevel *by_effect[] = {levels.data(), other.data()};
  int32_t counts[] = {L, 2};
  ProcContext ctx{};
  ctx.group_pool = pool_;
  ctx.domain_levels = by_effect;
  ctx.domain_level_counts = counts;
  ctx.domain_count = 2;

  // A level's first use gives every level of its effect its arrays, and
  // no other effect's.
  const size_t before = in_use();
  ASSERT_TRUE(orv_file_quantiles::level_arrays(&ctx, &levels[3], V, P));
  const size_t taken = in_use() - before;
  EXPECT_LE(taken, (size_t)L * (56 * V * (P + 1) + 96));
  for (const DomainLevel &lv : levels) ASSERT_NE(lv.pctl, nullptr);
  for (const DomainLevel &lv : other) EXPECT_EQ(lv.pctl, nullptr);
  ASSERT_TRUE(orv_file_quantiles::level_arrays(&ctx, &levels[7], V, P));
  EXPECT_EQ(in_use() - before, taken);
  ASSERT_TRUE(orv_file_quantiles::level_arrays(&ctx, &other[1], V, P));
  EXPECT_NE(other[0].pctl, nullptr);

  // Every element of every array of every level is its own: a value
  // written to each is read back from each, and every array starts at 0.
  auto arrays = [](const PctlArrays *a) {
    return std::vector<double **>{a->pctl_estimate, a->pctl_stderr, a->pctl_lower, a->pctl_upper,
                                  a->pctl_cdf,      a->pctl_cdf_aux, a->pctl_cdf_var};
  };
  double next = 1;
  for (const DomainLevel &lv : levels)
    for (double **arr : arrays(lv.pctl))
      for (int32_t k = 0; k < V; ++k)
        for (int32_t j = 0; j < P; ++j) {
          ASSERT_EQ(arr[k][j], 0.0);
          arr[k][j] = next++;
        }
  next = 1;
  for (const DomainLevel &lv : levels)
    for (double **arr : arrays(lv.pctl))
      for (int32_t k = 0; k < V; ++k)
        for (int32_t j = 0; j < P; ++j) ASSERT_EQ(arr[k][j], next++);
}

TEST_F(LevelMemory, ACovarianceCellTakesItsVariablesWhateverTheStrata) {
  constexpr int32_t V = 7;
  for (int32_t method : {VARMETHOD_TAYLOR, VARMETHOD_JACKKNIFE})
    for (int32_t strata : {1, 1000}) {
      SCOPED_TRACE(std::to_string(strata) + " strata, method " + std::to_string(method));
      ProcContext ctx{};
      ctx.continuous_count = V;
      ctx.stratum_count = strata;
      ctx.var_method = method;
      std::vector<DomainCovCell> cells(3);
      const size_t before = in_use();
      for (DomainCovCell &c : cells) ASSERT_EQ(allocate_domain_pair_buffers(&ctx, &c, pool_), 0);
      EXPECT_LE(in_use() - before, cells.size() * (12 * V + 16));
      for (size_t c = 0; c < cells.size(); ++c)
        for (int32_t i = 0; i < V; ++i) {
          ASSERT_EQ(cells[c].cov[i], 0.0);
          ASSERT_EQ(cells[c].cov_scale[i], 0);
          cells[c].cov[i] = (double)(c * V + i) + 0.5;
          cells[c].cov_scale[i] = -(int32_t)(c * V + i);
        }
      for (size_t c = 0; c < cells.size(); ++c)
        for (int32_t i = 0; i < V; ++i) {
          EXPECT_EQ(cells[c].cov[i], (double)(c * V + i) + 0.5);
          EXPECT_EQ(cells[c].cov_scale[i], -(int32_t)(c * V + i));
        }
    }
}

// ---- Each variable among many as alone ----

class ManyVariablesInLevels : public orv_test::ProgramTest {
 protected:
  ManyVariablesInLevels() : ProgramTest("orv-level-memory") {}
};

// 3 strata of 4 PSUs, 6 DOMAIN levels and 2 post-strata, 96 rows in no
// order of their design: y1 ordinary, in level 3 1e10 times larger; y2 an
// offset the values share (1.7e9 + k); y3 nearly constant (1 + k 2^-40);
// y4 small (1e-6 k); about 1 value in 12 missing.
std::string many_variables_csv() {
  std::string csv = "st,psu,d,ps,w,y1,y2,y3,y4\n";
  uint32_t seed = 71;
  auto next = [&](uint32_t m) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 9) % m;
  };
  for (int i = 0; i < 96; ++i) {
    const int psu = 1 + (i * 7) % 12, d = 1 + (int)next(6), ps = 1 + (int)next(2);
    const double w = 0.5 + next(24) / 8.0, k = (double)next(1000);
    std::string row = std::to_string(1 + (psu - 1) / 4) + "," + std::to_string(psu) + "," + std::to_string(d) + "," +
                      std::to_string(ps) + "," + csv_number(w);
    const double y[] = {(1 + k / 64) * (d == 3 ? 1e10 : 1), 1.7e9 + k, 1 + std::ldexp(k, -40), 1e-6 * (k + 1)};
    for (double v : y) row += "," + (next(12) == 0 ? std::string() : csv_number(v));
    csv += row + "\n";
  }
  return csv;
}

// The rows of every table of a step that name variable `var` (its VarName):
// per row its table and texts, and its numbers (but ControlVar, which marks
// the rows that begin a variable after the first for the listing's layout),
// each with the largest magnitude of its row.
struct Rows {
  std::vector<std::string> texts;
  std::vector<double> numbers, scales;
};
Rows rows_of(const ProgramOutput &out, const std::string &var) {
  Rows rows;
  for (const char *table : {"Domain", "DomainQuantiles", "DomainMeanCov", "DomainDiffs"})
    for (const JsonValue *t : out.outputs(table)) {
      const size_t c = orv_test::column(*t, "VarName"), control = orv_test::column(*t, "ControlVar");
      const JsonValue *items = t->member("rows");
      if (c == SIZE_MAX || !items) continue;
      for (const JsonValue &r : items->items) {
        if (c >= r.items.size() || orv_test::trim(r.items[c].text) != var) continue;
        std::string text = table;
        double scale = 0;
        const size_t first = rows.numbers.size();
        for (size_t k = 0; k < r.items.size(); ++k) {
          if (k == control) continue;
          const JsonValue &v = r.items[k];
          if (v.type == JsonValue::Number) rows.numbers.push_back(v.number), scale = std::fmax(scale, std::fabs(v.number));
          text += "|" + (v.type == JsonValue::Number ? std::string("#") : orv_test::trim(v.text));
        }
        rows.scales.resize(rows.numbers.size(), scale);
        for (size_t k = first; k < rows.numbers.size(); ++k) rows.scales[k] = scale;
        rows.texts.push_back(text);
      }
    }
  return rows;
}

TEST_F(ManyVariablesInLevels, EachVariableHasTheDigitsItHasAlone) {
  write("m", many_variables_csv());
  const std::string post = " poststrata ps / posttotal=(300 500);";
  // ulps: how far a number may lie from the variable's alone, in units in
  // the last place of the largest number of its row.  Under post-strata
  // without clusters the covariances (from the observation store's one
  // pass over the rows, with the quantiles) round differently with other
  // variables beside them, as they did before the levels' memory was
  // shared: a variance 1.2954407144004898 exactly, 1.2954407144004894 among
  // four variables, ...887 alone; the differences' standard errors beside
  // a level 1e10 times larger some 80 units in the last place apart.
  const struct {
    const char *name, *options, *statements;
    bool post;
    int ulps;
  } paths[] = {
      {"Taylor, strata and clusters", "", "strata st; cluster psu;", false, 0},
      {"Taylor, strata", "", "strata st;", false, 0},
      {"Taylor, clusters, NOMCAR", " nomcar", "cluster psu;", false, 0},
      {"Taylor, post-strata and clusters", "", "strata st; cluster psu;", true, 0},
      {"Taylor, post-strata", "", "strata st;", true, 1024},
      {"jackknife", " varmethod=jk", "strata st; cluster psu;", false, 0},
      {"bootstrap", " varmethod=bootstrap(reps=12 seed=3)", "strata st; cluster psu;", false, 0},
  };
  for (const auto &p : paths) {
    SCOPED_TRACE(p.name);
    auto step = [&](const std::string &vars) {
      return run(std::string("proc orvantis data=m mean stderr quartiles") + p.options + "; weight w; " +
                 p.statements + " var " + vars + "; domain d / cov diffmeans;" + (p.post ? post : "") + " run;");
    };
    const ProgramOutput all = step("y1 y2 y3 y4");
    ASSERT_LE(all.return_code(), 4) << all.log;
    for (const char *var : {"y1", "y2", "y3", "y4"}) {
      SCOPED_TRACE(var);
      const ProgramOutput alone = step(var);
      ASSERT_EQ(alone.return_code(), all.return_code()) << alone.log;
      const Rows want = rows_of(alone, var), got = rows_of(all, var);
      ASSERT_EQ(got.texts, want.texts);
      ASSERT_EQ(got.numbers.size(), want.numbers.size());
      bool quantiles = false, covariances = false;
      for (const std::string &t : want.texts) {
        quantiles = quantiles || t.rfind("DomainQuantiles", 0) == 0;
        covariances = covariances || t.rfind("DomainMeanCov", 0) == 0;
      }
      EXPECT_TRUE(quantiles && covariances);
      for (size_t k = 0; k < want.numbers.size(); ++k) {
        const double a = got.numbers[k], b = want.numbers[k];
        if (p.ulps == 0 || std::isnan(b))
          EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << "number " << k << ": " << a << " for " << b;
        else
          EXPECT_NEAR(a, b, p.ulps * DBL_EPSILON * want.scales[k]) << "number " << k;
      }
    }
  }
}

}  // namespace
