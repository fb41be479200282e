// The declarations of the main summary engine: crossings, keys, slot tables,
// weight sums and ratio pairs, checked by running the engine they declare.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "frame/host_objects.h"
#include "frame/return_codes.h"
#include "setup/setup.h"
#include "setup/summary_decls.h"
#include "qum/data/dataset.h"
#include "support/test_host.h"

namespace {

// u: stratum, c: cluster, wt: weight, y and z continuous, g categorical.
const char *kData =
    "u,c,wt,y,z,g\n"
    "1,1,2,10,1,a\n"
    "1,1,1,12,2,b\n"
    "1,2,1,8,3,a\n"
    "2,1,3,20,4,b\n"
    "2,2,1,22,,a\n"
    "2,2,2,18,6,b\n";

class SummaryDecls : public orv_test::HostTest {
 protected:
  std::string dir, path;
  ProcContext ctx{};
  VarDescriptor du{}, dc{}, dw{}, dy{}, dz{}, dg{};
  VarDescriptor *weight[3] = {};
  VarListEntry strata[1]{}, design[2]{};
  ClassVarEntry cls[3]{};
  ContinuousVar cont[2]{};
  CategoricalVar cat[1]{};
  RatioStatement ratio{};
  int32_t num_index[1] = {0}, num_kind[1] = {1}, den_index[2] = {0, 1}, den_kind[2] = {1, 1};
  int32_t codes[9] = {1, 2, 6, 8, 13, 35, 16, 32, 100};
  void *trees[2] = {};
  double fractions[2] = {0.25, 0.5};

  void SetUp() override {
    HostTest::SetUp();
    dir = std::filesystem::temp_directory_path() / ("orv-decls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    path = dir + "/d.csv";
    std::ofstream(path) << kData;
    HostDataSet *ds = qum::data::open_input(path, true);
    ASSERT_NE(ds, nullptr);
    ctx.dataset = ds;
    ctx.step_pool = host_task_pool(nullptr);
    ASSERT_EQ(host_create_object_factory(&ctx.object_factory, 0), 0);
    ctx.order_code = 3;
    auto var = [&](const char *n, VarDescriptor &d) { d = *qum::data::variable(ds, qum::data::find_variable(ds, n)); };
    var("u", du), var("c", dc), var("wt", dw), var("y", dy), var("z", dz), var("g", dg);
    VarDescriptor *cd[3] = {&du, &dc, &dg};
    for (int k = 0; k < 3; ++k) {
      cls[k].descriptor = cd[k];
      cls[k].formatted_width = cd[k]->formatted_width;
    }
    ctx.class_vars = cls;
    ctx.class_var_count = 3;
    cont[0].descriptor = &dy;
    cont[1].descriptor = &dz;
    ctx.continuous_vars = cont;
    ctx.continuous_count = 2;
    ctx.eval_doda_codes = codes;
    ctx.eval_doda_count = 9;
    ctx.var_method = 1;
  }
  void design_and_weight() {
    strata[0] = VarListEntry{&du, 0, 0};
    design[0] = VarListEntry{&du, 0, 0};
    design[1] = VarListEntry{&dc, 1, 0};
    ctx.strata_table = strata;
    ctx.strata_count = 1;
    ctx.design_var_table = design;
    ctx.design_var_count = 2;
    cat[0].descriptor = &dg;
    cat[0].class_index = 2;
    ctx.categorical_vars = cat;
    ctx.categorical_count = 1;
    weight[0] = &dw;
    ctx.weight_var = weight;
    ratio.num_count = 1;
    ratio.den_count = 2;
    ratio.num_index = num_index;
    ratio.num_kind = num_kind;
    ratio.den_index = den_index;
    ratio.den_kind = den_kind;
    ctx.ratio_statements = &ratio;
    ctx.ratio_count = 1;
    ctx.quantile.quantiles_requested = 1;
    ctx.quantile.pctl_count = 2;
    ctx.quantile.pctl_fractions = fractions;
    ctx.quantile.qtree_slots = reinterpret_cast<const OrderColumn **>(static_cast<void *>(trees));
  }
  void declare() {
    MethodArg a[4] = {};
    a[0].key = ARGKEY_PACKAGE, a[0].type = ARGTYPE_TEXT, a[0].length = 4, a[0].address = (void *)"vorn";
    a[1].key = ARGKEY_CLASS, a[1].type = ARGTYPE_TEXT, a[1].length = 7, a[1].address = (void *)"summary";
    a[2].key = ARGKEY_NEW_OBJECT, a[2].type = ARGTYPE_OBJECT;
    a[3].key = ARGKEY_POOL, a[3].type = ARGTYPE_BUFFER, a[3].value.p = ctx.step_pool;
    ASSERT_EQ(invoke_method(ctx.object_factory, nullptr, factory_create_object, 4, a), 0);
    ctx.summary_engine = a[2].value.obj;
    ASSERT_EQ(summary_declare_sets(&ctx), 0) << log_text();
    ASSERT_EQ(summary_declare_crossings(&ctx), 0) << log_text();
    ASSERT_EQ(summary_declare_slots(&ctx), 0) << log_text();
    ASSERT_EQ(invoke_method(ctx.summary_engine, nullptr, summary_run, 0, nullptr), 0);
  }
  void TearDown() override {
    if (ctx.summary_engine) object_release(ctx.summary_engine);
    if (ctx.object_factory) host_release_object(ctx.object_factory);
    std::filesystem::remove_all(dir);
    HostTest::TearDown();
  }
  int32_t select(CrossingDesc *c, const uint8_t *flags, int32_t *count = nullptr) {
    MethodArg a[3] = {};
    a[0].type = ARGTYPE_INT, a[0].value.i = c->crossing_id;
    a[1].type = ARGTYPE_FLAG_VECTOR, a[1].value.p = (void *)flags;
    a[2].key = ARGKEY_CELL_COUNT, a[2].type = ARGTYPE_INT;
    int32_t st = invoke_method(ctx.summary_engine, nullptr, summary_select_crossing, 3, a);
    if (count) *count = a[2].value.i;
    return st;
  }
  bool first(CrossingDesc *c) {
    MethodArg a[2] = {};
    a[0].type = ARGTYPE_INT, a[0].value.i = c->crossing_id;
    a[1].type = ARGTYPE_OPTION_INT;
    EXPECT_EQ(invoke_method(ctx.summary_engine, nullptr, summary_first_cell, 2, a), 0);
    return a[1].value.i == 0;
  }
  void read(CrossingDesc *c) {
    MethodArg a[2] = {};
    a[0].type = ARGTYPE_INT, a[0].value.i = c->crossing_id;
    a[1].type = ARGTYPE_BUFFER, a[1].value.p = ctx.cell_buffer;
    ASSERT_EQ(invoke_method(ctx.summary_engine, nullptr, summary_read_cell, 2, a), 0);
  }
  double slot(int var, int code) {
    double v;
    std::memcpy(&v, (char *)ctx.cell_buffer + cont[var].slots->offset[code], 8);
    return v;
  }
};

TEST_F(SummaryDecls, OneVariableWithoutDesignHasOneCrossing) {
  ctx.continuous_count = 1;
  declare();
  EXPECT_EQ(ctx.crossing_count, 1);
  EXPECT_EQ(ctx.contxing->kind, CROSSING_KIND_CONTINUOUS);
  EXPECT_EQ(std::memcmp(ctx.contxing->name, "contxing", 8), 0);
  // Slots in the order of the evaluation list, 8 bytes apart; the quantile
  // code takes a slot without a request; DF and codes of 100 and above none.
  const DodaSlotTable &t = *cont[0].slots;
  EXPECT_EQ(t.offset[1], 0);
  EXPECT_EQ(t.offset[2], 8);
  EXPECT_EQ(t.offset[6], 16);
  EXPECT_EQ(t.offset[8], 24);
  EXPECT_EQ(t.offset[13], 32);
  EXPECT_EQ(t.offset[35], 40);
  EXPECT_EQ(t.offset[16], 48);
  EXPECT_EQ(t.offset[32], 0);
  EXPECT_EQ(t.offset[100], 0);
  // Then the cell's weights (five slots: sum, sum of squares, rows, the sum
  // of squares at the engine's scale and that scale), which the reads of
  // many cells at once put in the buffer rather than in the bound
  // ctx->cell_weight_sum.
  EXPECT_EQ(ctx.cell_weights_offset, 56);
  EXPECT_EQ(ctx.cell_buffer_size, 56 + 40);
  // Statistic 34 of position 0 counts the rows of the cell.
  ASSERT_EQ(select(ctx.contxing, ctx.key_flags), 0);
  ASSERT_TRUE(first(ctx.contxing));
  read(ctx.contxing);
  EXPECT_EQ(ctx.cell_weight_sum, 6);
  double in_buffer = 0;
  std::memcpy(&in_buffer, (char *)ctx.cell_buffer + ctx.cell_weights_offset, 8);
  EXPECT_EQ(in_buffer, 6);
  EXPECT_EQ(slot(0, 1), 6);
  EXPECT_DOUBLE_EQ(slot(0, 8), 90);
}

TEST_F(SummaryDecls, DesignCategoricalWeightQuantilesAndRatios) {
  design_and_weight();
  declare();
  // strata, clusters, contxing, catexing, the variable's crossing, two pairs.
  EXPECT_EQ(ctx.crossing_count, 7);
  EXPECT_EQ(ctx.key_width, 3 + 1 + 2);
  int32_t pu = ctx.straxing->key_position[0], pc = ctx.clusxing->key_position[1];
  ASSERT_GT(pu, 0);
  ASSERT_GT(pc, 0);
  EXPECT_EQ(ctx.strata_key_flags[pu - 1], 1);
  EXPECT_EQ(ctx.strata_key_flags[pc - 1], 0);
  EXPECT_EQ(ctx.cluster_key_flags[pu - 1], 1);
  EXPECT_EQ(ctx.cluster_key_flags[pc - 1], 1);
  // The strata crossing keys the strata only: the cluster flag is refused.
  EXPECT_LT(select(ctx.straxing, ctx.cluster_key_flags), 0);
  int32_t n = 0;
  ASSERT_EQ(select(ctx.clusxing, ctx.cluster_key_flags, &n), 0);
  EXPECT_EQ(n, 4);
  // y over y is no pair; y over z is a pair of continuous variables.
  EXPECT_EQ(ctx.ratio_pair_crossings[0][0]->kind, CROSSING_KIND_RATIO_NONE);
  CrossingDesc *yz = ctx.ratio_pair_crossings[0][1];
  EXPECT_EQ(yz->kind, CROSSING_KIND_RATIO_CONT_CONT);
  EXPECT_EQ(yz->num_index, 0);
  EXPECT_EQ(yz->den_index, 1);
  EXPECT_EQ(ctx.catvar_crossings[0]->kind, CROSSING_KIND_CATEGORICAL_VAR);
  // The overall cell of the continuous crossing: weighted sums and the tree.
  uint8_t none[6] = {};
  ASSERT_EQ(select(ctx.contxing, none), 0);
  ASSERT_TRUE(first(ctx.contxing));
  read(ctx.contxing);
  EXPECT_EQ(ctx.cell_weight_sum, 10);
  EXPECT_EQ(ctx.cell_weight_sq_sum, 20);
  EXPECT_EQ(ctx.cell_weight_n, 6);
  EXPECT_DOUBLE_EQ(slot(0, 8), 2 * 10 + 12 + 8 + 3 * 20 + 22 + 2 * 18);
  EXPECT_EQ(slot(1, 2), 1);  // z is missing once
  EXPECT_NE(trees[0], nullptr);
  EXPECT_NE(trees[1], nullptr);
  EXPECT_NE(ctx.quantile.arrays.pctl_estimate[0], nullptr);
  // With clusters a ratio's variance reads no co-moment of its sides: the
  // pair's cells keep no sums of their product.
  ASSERT_EQ(select(yz, none), 0);
  ASSERT_TRUE(first(yz));
  read(yz);
  EXPECT_EQ(yz->cross_sum, 0);
  EXPECT_EQ(ratio.num_nmiss, 0);
}

// Without clusters (the rows are the units) the variance reads the sides'
// co-moment: the pair's cells keep the sums of their product, over the
// pair's rows (which lack the missing z): sum of w^2 y z over the other five.
TEST_F(SummaryDecls, WithoutClustersARatioPairKeepsItsSidesProduct) {
  design_and_weight();
  ctx.moments_at_scale = 1;
  declare();
  CrossingDesc *yz = ctx.ratio_pair_crossings[0][1];
  ASSERT_EQ(yz->kind, CROSSING_KIND_RATIO_CONT_CONT);
  uint8_t none[6] = {};
  ASSERT_EQ(select(yz, none), 0);
  ASSERT_TRUE(first(yz));
  read(yz);
  EXPECT_DOUBLE_EQ(yz->cross_sum, 4 * 10 * 1 + 1 * 12 * 2 + 1 * 8 * 3 + 9 * 20 * 4 + 4 * 18 * 6);
  EXPECT_EQ(ratio.num_nmiss, 0);
}

}  // namespace
