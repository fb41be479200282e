// The class-level registry: engine levels tied to the design's levels, the
// per-level work arrays and the domain levels' design combinations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "setup/class_levels.h"
#include "design/design_context.h"
#include "frame/host_objects.h"
#include "frame/return_codes.h"
#include "support/test_host.h"

namespace {

// The map's value for an analysis column: (design variable, design level).
std::vector<int32_t> map_entry(HostObject *map, int32_t column) {
  MethodArg a[2] = {};
  a[0].type = ARGTYPE_INT;
  a[0].value.i = column;
  a[1].type = ARGTYPE_INT_LIST;
  EXPECT_EQ(invoke_method(map, nullptr, assoc_find, 2, a), 0);
  const int32_t *p = static_cast<int32_t *>(a[1].address);
  return p ? std::vector<int32_t>(p, p + a[1].length) : std::vector<int32_t>();
}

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
  std::vector<int32_t> lookup(int32_t column) { return map_entry(ctx.class_level_map, column); }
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

// The whole registry of a BY group.  Class entries: 0 the categorical
// analysis variable "c" (variable 7), 1 and 2 the domain variables "a"
// (variable 3) and "b" (variable 4) of one DOMAIN effect, at key positions 1
// and 2.  The design's class-variable list holds a STRATA entry before "c".
class ClassLevelRegistry : public orv_test::HostTest {
 protected:
  struct Var {
    VarDescriptor desc{};
    std::vector<double> values;       // engine levels, in the engine's order
    std::string texts;                // engine level texts, width bytes each
    std::vector<RawLevel> raw;        // design levels
    std::vector<std::string> design_texts;
    std::vector<char *> design_ptrs;
    char buffer[16];
  };
  ProcContext ctx{};
  DesignContext design{};
  Var vars[3];
  ClassVarEntry entries[3]{};
  ClassVarSpec design_list[2]{};      // STRATA, "c"
  CategoricalVar cat{};
  DesignSpec domain_design{};
  ClassVarSpec domain_specs[2]{};     // the domain levelizer's "a", "b"
  EffectSpec effect{};
  std::vector<int32_t> members, table;
  CrossingDesc domaxing{};
  CrossingDesc *domaxing_list[1] = {&domaxing};
  int32_t key_position[3] = {0, 1, 2};
  int32_t effect_entries[2] = {1, 2};
  int32_t effect_var_count = 2, effect_offset = 0, level_count = 0;
  std::vector<DomainLevel> levels;
  std::vector<std::vector<int32_t>> keys;
  std::vector<std::vector<uint8_t>> key_flags;
  DomainLevel *level_list[1] = {nullptr};
  int32_t scratch_key[2];
  uint8_t scratch_flags[2];

  void SetUp() override {
    HostTest::SetUp();
    ctx.group_pool = host_task_pool(nullptr);
    ctx.step_pool = ctx.group_pool;
    ASSERT_EQ(host_create_object_factory(&ctx.object_factory, 0), 0);
    const char *names[] = {"c", "a", "b"};
    const int32_t numbers[] = {7, 3, 4};
    for (int i = 0; i < 3; ++i) {
      std::strcpy(vars[i].desc.name, names[i]);
      vars[i].desc.name_length = 1;
      vars[i].desc.var_number = numbers[i];
      vars[i].desc.var_type = VAR_TYPE_NUMERIC;
      entries[i].descriptor = &vars[i].desc;
      entries[i].value_buffer = vars[i].buffer;
    }
    design.categorical_var_table = design_list;
    design.design_class_count = 1;
    design.categorical_analysis_count = 1;
    design.pool = ctx.step_pool;
    design.option_slots[opt_debug_bit] = 0;
    design_list[1].var = &vars[0].desc;
    cat.descriptor = &vars[0].desc;
    cat.class_index = 0;
    cat.first_column = 4;
    ctx.design = &design;
    ctx.class_vars = entries;
    ctx.class_var_count = 3;
    ctx.categorical_vars = &cat;
    ctx.categorical_count = 1;
    ctx.key_width = 2;
    ctx.domain_key_positions = scratch_key;
    ctx.domain_key_flags = scratch_flags;
    domaxing.key_position = key_position;
    domain_specs[0].var = &vars[1].desc;
    domain_specs[1].var = &vars[2].desc;
    domain_design.class_count = 2;
    domain_design.class_vars = domain_specs;
    domain_design.effect_count = 1;
    domain_design.effects = &effect;
  }
  void TearDown() override {
    host_release_object(ctx.object_factory);
    HostTest::TearDown();
  }
  // Numeric levels of entry i without a format: the engine's and the
  // design's (of the design list's "c" for i = 0, else of the domain
  // levelizer).
  void numeric(int i, std::vector<double> engine, std::vector<double> des) {
    Var &v = vars[i];
    v.values = engine;
    entries[i].raw_values = v.values.data();
    entries[i].level_count = (int32_t)engine.size();
    v.raw.clear();
    for (double x : des) v.raw.push_back(RawLevel{{x}, 0, 0});
    ClassVarSpec &s = i == 0 ? design_list[1] : domain_specs[i - 1];
    s.raw_levels = v.raw.data();
    s.level_count = (int32_t)des.size();
  }
  // Levels told apart by text: a character variable, or a numeric one with a
  // format (texts as the engine and the design give them, padded to width).
  void text(int i, bool character, std::vector<std::string> engine, std::vector<std::string> des, int width) {
    Var &v = vars[i];
    v.desc.var_type = character ? VAR_TYPE_CHARACTER : VAR_TYPE_NUMERIC;
    entries[i].formatted = character ? 0 : 1;
    entries[i].formatted_width = width;
    v.texts.clear();
    for (auto &t : engine) v.texts += t + std::string(width - t.size(), ' ');
    entries[i].level_texts = v.texts.data();
    entries[i].level_count = (int32_t)engine.size();
    v.design_texts.clear();
    v.design_ptrs.clear();
    for (auto &t : des) v.design_texts.push_back(t + std::string(width - t.size(), ' '));
    for (auto &t : v.design_texts) v.design_ptrs.push_back(t.data());
    ClassVarSpec &s = i == 0 ? design_list[1] : domain_specs[i - 1];
    s.level_texts = v.design_ptrs.data();
    s.width = width;
    s.level_count = (int32_t)des.size();
  }
  // The DOMAIN effect: the design's members (indices of domain_specs) and
  // its combinations (a row of design levels per member), and the domain
  // levels as the engine gave them (per level, the engine level of "a" and,
  // for two variables, of "b").
  void domain(std::vector<int32_t> design_members, std::vector<std::vector<int32_t>> combinations,
              std::vector<std::vector<int32_t>> engine_levels) {
    members = design_members;
    table.clear();
    for (auto &row : combinations) table.insert(table.end(), row.begin(), row.end());
    effect.class_member_count = (int32_t)members.size();
    effect.class_members = members.data();
    effect.observed_count = (int32_t)combinations.size();
    effect.observed_table = table.data();
    effect_var_count = engine_levels.empty() ? (int32_t)members.size() : (int32_t)engine_levels[0].size();
    levels.assign(engine_levels.size(), DomainLevel{});
    keys.clear();
    key_flags.clear();
    for (auto &l : engine_levels) {
      keys.push_back({l[0], l.size() > 1 ? l[1] : 1});
      key_flags.push_back({1, (uint8_t)(l.size() > 1)});
    }
    for (size_t l = 0; l < levels.size(); ++l) {
      levels[l].level_key = keys[l].data();
      levels[l].level_key_flags = key_flags[l].data();
      levels[l].levelizer_level = -1;
    }
    level_list[0] = levels.empty() ? nullptr : levels.data();
    level_count = (int32_t)levels.size();
    ctx.domain_count = 1;
    ctx.domain_levels = level_list;
    ctx.domain_level_counts = &level_count;
    ctx.domain_effect_var_counts = &effect_var_count;
    ctx.domain_effect_var_offsets = &effect_offset;
    ctx.domain_effect_class_index = effect_entries;
    ctx.domaxing = domaxing_list;
    ctx.domain_design_spec = &domain_design;
  }
  std::vector<int32_t> combinations() {
    std::vector<int32_t> out;
    for (auto &l : levels) out.push_back(l.levelizer_level);
    return out;
  }
  std::vector<int32_t> lookup(int32_t column) { return map_entry(ctx.class_level_map, column); }
  // The number of the last message issued, (625, n) expected.
  int last_message() {
    if (messages().empty()) return -1;
    EXPECT_EQ(messages().back().group, 625);
    return messages().back().number;
  }
  static bool zeros(const double *a, int n) {
    for (int i = 0; i < n; ++i)
      if (a[i] != 0) return false;
    return true;
  }
};

// The design's "c" stands after the STRATA entry; the engine found its
// levels in another order.  Every per-level list gets one zero per design
// level of "c"; the DesignContext's own lists and the domain levels' copies
// only when it keeps them, the centring ones only with the switch.
TEST_F(ClassLevelRegistry, MapAndPerLevelArraysFollowTheDesignsClassVariables) {
  numeric(0, {1, 2, 3}, {3, 1, 2});
  design_list[0].level_count = 9;  // the STRATA entry, which no list takes
  numeric(1, {1}, {1});
  double *own[1] = {nullptr};
  for (int kept = 0; kept < 3; ++kept) {
    SCOPED_TRACE(kept);
    design.rep_level_estimate = kept ? own : nullptr;
    design.replicate_switch = kept == 2;
    design.full_level_mean = design.dev_level_mean = nullptr;
    design.cen_sum_level_mean = design.cen_xsum_level_mean = nullptr;
    design.cen_sum_level_total = design.cen_xsum_level_total = nullptr;
    domain({0}, {{0}}, {{1}});
    ASSERT_EQ(register_class_levels(&ctx), 0) << log_text();
    EXPECT_EQ(lookup(4), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(lookup(5), (std::vector<int32_t>{0, 2}));
    EXPECT_EQ(lookup(6), (std::vector<int32_t>{0, 0}));
    for (double **list : {ctx.level_work_a, ctx.level_work_b, levels[0].full_level_sum, levels[0].level_sum_ss}) {
      ASSERT_NE(list, nullptr);
      ASSERT_NE(list[0], nullptr);
      EXPECT_TRUE(zeros(list[0], 3));
    }
    EXPECT_NE(ctx.level_work_a[0], ctx.level_work_b[0]);
    double **design_lists[] = {design.rep_level_estimate, design.full_level_mean, design.dev_level_mean,
                               levels[0].rep_level_prop, levels[0].full_level_mean, levels[0].level_mean_ss};
    for (double **list : design_lists) {
      if (!kept) {
        EXPECT_EQ(list, nullptr);
        continue;
      }
      ASSERT_NE(list, nullptr);
      ASSERT_NE(list[0], nullptr);
      EXPECT_TRUE(zeros(list[0], 3));
    }
    double **centring[] = {design.cen_sum_level_mean,    design.cen_xsum_level_mean, design.cen_sum_level_total,
                           design.cen_xsum_level_total,  levels[0].cen_sum_level_mean, levels[0].cen_xsum_level_mean,
                           levels[0].cen_sum_level_total, levels[0].cen_xsum_level_total};
    for (double **list : centring) {
      if (kept != 2) {
        EXPECT_EQ(list, nullptr);
        continue;
      }
      ASSERT_NE(list, nullptr);
      ASSERT_NE(list[0], nullptr);
      EXPECT_TRUE(zeros(list[0], 3));
    }
  }
}

// A design class variable without levels gets no array; without categorical
// analysis variables there are no level_work lists.
TEST_F(ClassLevelRegistry, NoArraysWithoutLevelsOrCategoricalVariables) {
  numeric(0, {}, {});
  ASSERT_EQ(register_class_levels(&ctx), 0) << log_text();
  ASSERT_NE(ctx.level_work_a, nullptr);
  EXPECT_EQ(ctx.level_work_a[0], nullptr);
  numeric(0, {}, {1});
  ctx.categorical_count = 0;
  ctx.categorical_vars = nullptr;
  design.categorical_analysis_count = 0;
  ASSERT_EQ(register_class_levels(&ctx), 0) << log_text();
  EXPECT_EQ(ctx.class_level_map, nullptr);
  EXPECT_EQ(ctx.level_work_a, nullptr);
  EXPECT_EQ(ctx.level_work_b, nullptr);
}

// Without design class variables the map is null and no list is made, but
// the domain levels still find their combinations; without DOMAIN effects
// (and without a domain levelizer) phase 3 has nothing to do.
TEST_F(ClassLevelRegistry, DesignWithoutClassVariablesOrWithoutDomains) {
  design.categorical_analysis_count = 0;
  ctx.categorical_count = 0;
  numeric(1, {2, 1}, {1, 2});
  domain({0}, {{0}, {1}}, {{1}, {2}});
  ctx.rc = 4;
  EXPECT_EQ(register_class_levels(&ctx), 4) << log_text();
  EXPECT_EQ(ctx.class_level_map, nullptr);
  EXPECT_EQ(ctx.level_work_a, nullptr);
  EXPECT_EQ(levels[0].full_level_sum, nullptr);
  // Engine level 1 is the value 2, the design's second level.
  EXPECT_EQ(combinations(), (std::vector<int32_t>{1, 0}));
  ctx.rc = 0;
  ctx.domain_count = 0;
  ctx.domain_design_spec = nullptr;
  EXPECT_EQ(register_class_levels(&ctx), 0) << log_text();
  EXPECT_FALSE(has_message(625, 2152));
}

// Raw values of the domain levels: equal within 1.110223024625157e-15, which
// takes 1 + 5 ulp (5 x 2^-52 = 1.1102230246251565e-15) but not 1 + 6 ulp;
// missing values match missing values when they form levels.
TEST_F(ClassLevelRegistry, DomainLevelsMatchDesignValuesWithinTheTolerance) {
  const double ulp = std::ldexp(1.0, -52);
  const double m = std::nan("");
  ctx.missing_as_level = 1;
  struct Case {
    double engine;
    std::vector<double> design;
    int32_t combination;  // the design level found, -1 for none
  };
  const Case cases[] = {
      {1 + 2 * ulp, {2, 1}, 1},  // 1.0000000000000004 against 1
      {1 + 5 * ulp, {1}, 0},
      {1 - 5 * ulp / 2, {1}, 0},  // 5 units of the last place below 1
      {1 + 6 * ulp, {1}, -1},
      {m, {1, m}, 1},
      {1, {m}, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.engine);
    ctx.rc = 0;
    numeric(1, {c.engine}, c.design);
    std::vector<std::vector<int32_t>> combinations;
    for (int32_t p = 0; p < (int32_t)c.design.size(); ++p) combinations.push_back({p});
    domain({0}, combinations, {{1}});
    design.categorical_analysis_count = 0;
    if (c.combination >= 0) {
      ASSERT_EQ(register_class_levels(&ctx), 0) << log_text();
      EXPECT_EQ(levels[0].levelizer_level, c.combination);
    } else {
      EXPECT_EQ(register_class_levels(&ctx), RC_HOST_ERROR);
      EXPECT_EQ(ctx.rc, RC_HOST_ERROR);
      EXPECT_EQ(last_message(), 2152);
    }
  }
}

// The same two values differ in the map, which compares exactly.
TEST_F(ClassLevelRegistry, TheMapComparesExactly) {
  numeric(0, {1 + 2 * std::ldexp(1.0, -52)}, {1});
  EXPECT_EQ(register_class_levels(&ctx), RC_HOST_ERROR);
  EXPECT_EQ(last_message(), 2120);
}

// Texts match by trimmed length and bytes: "A" is not "AB" in either phase;
// a numeric variable with a format is compared left-justified.
TEST_F(ClassLevelRegistry, TextsMatchWhole) {
  design.categorical_analysis_count = 0;
  text(1, true, {"A", "AB"}, {"AB", "A"}, 4);
  domain({0}, {{0}, {1}}, {{1}, {2}});
  ASSERT_EQ(register_class_levels(&ctx), 0) << log_text();
  EXPECT_EQ(combinations(), (std::vector<int32_t>{1, 0}));

  text(1, true, {"A"}, {"AB"}, 4);
  domain({0}, {{0}}, {{1}});
  EXPECT_EQ(register_class_levels(&ctx), RC_HOST_ERROR);
  EXPECT_EQ(last_message(), 2152);

  ctx.rc = 0;
  design.categorical_analysis_count = 1;
  ctx.categorical_count = 1;
  text(0, true, {"A"}, {"AB"}, 4);
  EXPECT_EQ(register_class_levels(&ctx), RC_HOST_ERROR);
  EXPECT_EQ(last_message(), 2120);

  ctx.rc = 0;
  design.categorical_analysis_count = 0;
  text(1, false, {"   1", "  10"}, {"10  ", "1   "}, 4);
  domain({0}, {{0}, {1}}, {{1}, {2}});
  ASSERT_EQ(register_class_levels(&ctx), 0) << log_text();
  EXPECT_EQ(combinations(), (std::vector<int32_t>{1, 0}));
}

// A crossing a*b whose design members stand in the other order (b, a):
// each member is found among the effect's variables by its number.
TEST_F(ClassLevelRegistry, CrossedMembersAreFoundByVariableNumber) {
  design.categorical_analysis_count = 0;
  numeric(1, {1, 2}, {1, 2});
  text(2, true, {"x", "y"}, {"y", "x"}, 2);
  // Design combinations as (b, a): (y, 1), (x, 2), (x, 1).
  // Domain levels as (a, b): (1, x), (2, x), (1, y).
  domain({1, 0}, {{0, 0}, {1, 1}, {1, 0}}, {{1, 1}, {2, 1}, {1, 2}});
  ASSERT_EQ(register_class_levels(&ctx), 0) << log_text();
  EXPECT_EQ(combinations(), (std::vector<int32_t>{2, 1, 0}));
  // The last domain level's key is left in the ProcContext's scratch key.
  EXPECT_EQ(scratch_key[0], 1);
  EXPECT_EQ(scratch_key[1], 2);
}

TEST_F(ClassLevelRegistry, DomainMismatchesEndWithAHostError) {
  design.categorical_analysis_count = 0;
  for (int c = 0; c < 5; ++c) {
    ctx.rc = 0;
    ctx.missing_as_level = 0;
    numeric(1, {1, 2}, {1, 2});
    numeric(2, {1}, {1});
    domain({0}, {{0}, {1}}, {{1}, {2}});
    int message = 2152;
    switch (c) {
      case 0:  // more domain levels than design combinations
        effect.observed_count = 1;
        break;
      case 1:  // the design's effect has another number of members
        effect_var_count = 2;
        break;
      case 2:  // the design's member is not a variable of the effect
        members[0] = 1;
        message = 2153;
        break;
      case 3:  // a missing value while missing values form no level
        vars[1].values[1] = std::nan("");
        message = 30;
        break;
      case 4:  // no DOMAIN effect in the domain levelizer
        domain_design.effect_count = 0;
        break;
    }
    SCOPED_TRACE(c);
    const size_t before = messages().size();
    EXPECT_EQ(register_class_levels(&ctx), RC_HOST_ERROR);
    EXPECT_EQ(ctx.rc, RC_HOST_ERROR);
    EXPECT_EQ(messages().size(), before + 1);
    EXPECT_EQ(last_message(), message) << log_text();
    domain_design.effect_count = 1;
  }
  EXPECT_NE(log_text().find("The variable b of a domain effect"), std::string::npos);
}

}  // namespace
