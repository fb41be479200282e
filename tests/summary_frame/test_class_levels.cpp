// The class-level map: engine levels tied to the design's levels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "setup/class_levels.h"
#include "frame/host_objects.h"
#include "frame/return_codes.h"
#include "support/test_host.h"

namespace {

class ClassLevelMap : public orv_test::HostTest {
 protected:
  ProcContext ctx{};
  VarDescriptor var{};
  ClassVarEntry entry{};
  CategoricalVar cat{};
  ClassVarSpec spec{};
  std::vector<RawLevel> raw;
  std::vector<std::string> texts;
  std::vector<char *> text_ptrs;
  std::vector<double> engine_values;
  std::string engine_texts;
  char buffer[8];

  void SetUp() override {
    HostTest::SetUp();
    ctx.group_pool = host_task_pool(nullptr);
    ASSERT_EQ(host_create_object_factory(&ctx.object_factory, 0), 0);
    var.var_number = 7;
    std::strcpy(var.name, "g");
    var.name_length = 1;
    var.var_type = VAR_TYPE_NUMERIC;
    entry.descriptor = &var;
    entry.value_buffer = buffer;
    cat.descriptor = &var;
    cat.first_column = 10;
    ctx.class_vars = &entry;
    ctx.categorical_vars = &cat;
    ctx.categorical_count = 1;
    spec.var = &var;
  }
  void TearDown() override {
    host_release_object(ctx.object_factory);
    HostTest::TearDown();
  }
  // Numeric levels: the engine's in its order, the design's in its own.
  void numeric(std::vector<double> eng, std::vector<double> des) {
    engine_values = eng;
    entry.raw_values = engine_values.data();
    entry.level_count = (int32_t)eng.size();
    raw.clear();
    for (double x : des) raw.push_back(RawLevel{{x}, 0, 0});
    spec.raw_levels = raw.data();
    spec.level_count = (int32_t)des.size();
  }
  void text(std::vector<std::string> eng, std::vector<std::string> des, int width) {
    var.var_type = VAR_TYPE_CHARACTER;
    entry.formatted_width = width;
    engine_texts.clear();
    for (auto &t : eng) engine_texts += t + std::string(width - t.size(), ' ');
    entry.level_texts = engine_texts.data();
    entry.level_count = (int32_t)eng.size();
    texts.clear();
    text_ptrs.clear();
    for (auto &t : des) texts.push_back(t + std::string(width - t.size(), ' '));
    for (auto &t : texts) text_ptrs.push_back(t.data());
    spec.level_texts = text_ptrs.data();
    spec.width = width;
    spec.level_count = (int32_t)des.size();
  }
  std::vector<int32_t> lookup(int32_t column) {
    MethodArg a[2] = {};
    a[0].type = ARGTYPE_INT;
    a[0].value.i = column;
    a[1].type = ARGTYPE_INT_LIST;
    EXPECT_EQ(invoke_method(ctx.class_level_map, nullptr, assoc_find, 2, a), 0);
    const int32_t *p = static_cast<int32_t *>(a[1].address);
    return p ? std::vector<int32_t>(p, p + a[1].length) : std::vector<int32_t>();
  }
};

TEST_F(ClassLevelMap, LevelsInAnotherOrderAreFoundByValue) {
  numeric({1, 2, 3}, {3, 1, 2});
  ASSERT_EQ(register_class_level_map(&ctx, &spec, 1, 0), 0) << log_text();
  EXPECT_EQ(lookup(10), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(lookup(11), (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(lookup(12), (std::vector<int32_t>{0, 0}));
}

TEST_F(ClassLevelMap, ValuesCompareExactlyAndTextsWhole) {
  numeric({std::nextafter(std::nextafter(1.0, 2.0), 2.0)}, {1.0});
  EXPECT_EQ(register_class_level_map(&ctx, &spec, 1, 0), RC_HOST_ERROR);
  EXPECT_TRUE(has_message(625, 2120));
  ctx.rc = 0;
  text({"A"}, {"AB", "A"}, 4);
  ASSERT_EQ(register_class_level_map(&ctx, &spec, 1, 0), 0) << log_text();
  EXPECT_EQ(lookup(10), (std::vector<int32_t>{0, 1}));
}

TEST_F(ClassLevelMap, MismatchesEndWithAHostError) {
  numeric({1, 2, 3}, {1, 2});
  EXPECT_EQ(register_class_level_map(&ctx, &spec, 1, 1), RC_HOST_ERROR);
  EXPECT_TRUE(has_message(625, 2110));
  double m = std::nan("");
  numeric({m, 1}, {1, 2});
  EXPECT_EQ(register_class_level_map(&ctx, &spec, 1, 0), RC_HOST_ERROR);
  EXPECT_TRUE(has_message(625, 30));
  VarDescriptor other = var;
  other.var_number = 8;
  spec.var = &other;
  numeric({1}, {1});
  EXPECT_EQ(register_class_level_map(&ctx, &spec, 1, 0), RC_HOST_ERROR);
  EXPECT_TRUE(has_message(625, 2100));
}

}  // namespace
