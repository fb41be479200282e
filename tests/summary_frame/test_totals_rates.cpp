// The stratum totals and rates data set: its checks, its engine, and the
// levels of that engine copied into class-variable entries.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "setup/class_levels.h"
#include "frame/host_objects.h"
#include "frame/return_codes.h"
#include "setup/totals_rates.h"
#include "qum/data/dataset.h"
#include "support/test_host.h"

namespace {

// Each test builds its own context: input() attaches the input data set with one STRATA variable,
// totals() attaches the totals, and load_total_rate_data then works from ctx alone. The context
// holds bare pointers to the members below, so a test that replaces ctx must set them again
// through these helpers.
class TotalsRates : public orv_test::HostTest {
 protected:
  std::string dir;
  ProcContext ctx{};
  VarDescriptor strata_desc{};
  VarListEntry strata{};
  ClassVarEntry entry{};
  char buffer[64];

  void SetUp() override {
    HostTest::SetUp();
    // The process id keeps test processes that run at the same time out of each other's files.
    dir = std::filesystem::temp_directory_path() / ("orv-totals-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ctx.step_pool = host_task_pool(nullptr);
    ASSERT_EQ(host_create_object_factory(&ctx.object_factory, 0), 0);
    ctx.order_code = 3;
  }
  void TearDown() override {
    // The engine goes before the factory. Both pointers are checked because a test can stop before
    // either exists, and some tests release the factory themselves and set it to null.
    if (ctx.rate_engine) object_release(ctx.rate_engine);
    if (ctx.object_factory) host_release_object(ctx.object_factory);
    std::filesystem::remove_all(dir);
    HostTest::TearDown();
  }
  std::string write(const std::string &name, const std::string &text) {
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before a caller opens it.
    std::ofstream(dir + "/" + name) << text;
    return dir + "/" + name;
  }
  HostDataSet *open(const std::string &path) { return qum::data::open_input(path, true); }
  NameInfo info(HostDataSet *ds) {
    // NameInfo carries a bare pointer to the characters, so the fixture keeps the string. It sits
    // on the heap because a short string stores its characters inside itself, and growth of the
    // vector would otherwise move them.
    std::string *n = new std::string(qum::data::data_set_name(ds));
    names.emplace_back(n);
    return NameInfo{(int32_t)n->size(), n->c_str()};
  }
  std::vector<std::unique_ptr<std::string>> names;
  // The input data set with STRATA variable `var`.
  void input(HostDataSet *ds, const char *var) {
    ctx.dataset = ds;
    ctx.dataset_info = info(ds);
    int32_t n = qum::data::find_variable(ds, var);
    ASSERT_GT(n, 0);
    // The STRATA table and the class entry both point to this one copy of the descriptor.
    strata_desc = *qum::data::variable(ds, n);
    strata = VarListEntry{&strata_desc, 0, 0};
    entry.descriptor = &strata_desc;
    entry.formatted_width = strata_desc.formatted_width;
    entry.value_buffer = buffer;
    ctx.strata_table = &strata;
    ctx.strata_count = 1;
    ctx.class_vars = &entry;
    ctx.class_var_count = 1;
  }
  void totals(HostDataSet *ds) {
    ctx.total_given = 1;
    ctx.total_dataset = ds;
    ctx.total_dataset_info = info(ds);
  }
};

TEST_F(TotalsRates, OneTotalPerStratumFromTheEngine) {
  input(open(orv_test::data_path("apistrat.csv")), "stype");
  totals(open(orv_test::data_path("strtot.csv")));
  ASSERT_EQ(load_total_rate_data(&ctx), 0) << log_text();
  EXPECT_EQ(ctx.total_var_number, 2);
  // The totals come from a different data set than the input, so the rate engine gets class
  // entries of its own. TheInputDataSetItselfReusesItsEntries covers the opposite case.
  ASSERT_NE(ctx.rate_class_vars, ctx.class_vars);
  EXPECT_EQ(std::memcmp(ctx.ratexing->name, "ratexing", 8), 0);
  EXPECT_EQ(ctx.ratexing->kind, CROSSING_KIND_RATE);
  EXPECT_EQ(ctx.rate_key_flags[0], 1);
  // The load only prepares the engine; the run must come before its levels and cells are read.
  ASSERT_EQ(invoke_method(ctx.rate_engine, nullptr, summary_run, 0, nullptr), 0);
  ASSERT_EQ(load_engine_levels(&ctx.rate_class_vars[0], ctx.rate_engine, nullptr, 0), 0);
  ClassVarEntry &e = ctx.rate_class_vars[0];
  ASSERT_EQ(e.level_count, 3);
  // The level texts lie end to end without separators, one character each here: E is level 1, H
  // level 2 and M level 3.
  EXPECT_EQ(std::string(e.level_texts, 3), "EHM");
  EXPECT_EQ(e.missing_level_count, 0);
  MethodArg sel[2] = {};
  sel[0].type = ARGTYPE_INT;
  sel[0].value.i = ctx.ratexing->crossing_id;
  sel[1].type = ARGTYPE_FLAG_VECTOR;
  sel[1].value.p = ctx.rate_key_flags;
  ASSERT_EQ(invoke_method(ctx.rate_engine, nullptr, summary_select_crossing, 2, sel), 0);
  const double want[] = {4421, 755, 1018};
  for (int32_t level = 1; level <= 3; ++level) {
    // Keys hold level numbers from 1, while want is indexed from 0: key 2 finds the cell of H,
    // whose total is want[1] = 755.
    ctx.rate_cell_key[0] = level;
    MethodArg f[2] = {};
    f[0] = sel[0];
    f[1].type = ARGTYPE_INT_VECTOR;
    f[1].length = 1;
    f[1].address = ctx.rate_cell_key;
    ASSERT_EQ(invoke_method(ctx.rate_engine, nullptr, summary_find_cell, 2, f), 0);
    MethodArg r[1] = {sel[0]};
    // No buffer is passed: the value arrives in ctx.rate_cell_value, so it must be checked before
    // the next read.
    ASSERT_EQ(invoke_method(ctx.rate_engine, nullptr, summary_read_cell, 1, r), 0);
    EXPECT_EQ(ctx.rate_cell_value, want[level - 1]);
  }
}

// The input has stratum M but the totals do not. The levels are those of the totals, so there are
// two.
TEST_F(TotalsRates, AStratumWithoutATotalHasNoCell) {
  input(open(orv_test::data_path("apistrat.csv")), "stype");
  totals(open(write("partial.csv", "stype,_TOTAL_\nE,4421\nH,755\n")));
  ASSERT_EQ(load_total_rate_data(&ctx), 0) << log_text();
  ASSERT_EQ(invoke_method(ctx.rate_engine, nullptr, summary_run, 0, nullptr), 0);
  ASSERT_EQ(load_engine_levels(&ctx.rate_class_vars[0], ctx.rate_engine, nullptr, 0), 0);
  EXPECT_EQ(ctx.rate_class_vars[0].level_count, 2);
  MethodArg a[3] = {};
  a[0].type = ARGTYPE_INT;
  a[0].value.i = ctx.rate_class_vars[0].engine_var;
  a[1].type = ARGTYPE_INT;
  a[2].key = ARGKEY_LEVEL_TEXT;
  a[2].type = ARGTYPE_TEXT;
  a[2].length = 1;
  a[2].address = const_cast<char *>("M");
  // An unknown level is no error: the call returns 0 and the level number comes back as 0. A
  // caller has to test the number, not the status.
  ASSERT_EQ(invoke_method(ctx.rate_engine, nullptr, summary_find_level, 3, a), 0);
  EXPECT_EQ(a[1].value.i, 0);
}

TEST_F(TotalsRates, DataSetWithoutItsVariable) {
  for (bool total : {true, false}) {
    SCOPED_TRACE(total);
    input(open(orv_test::data_path("apistrat.csv")), "stype");
    // The column is called rate, which is neither _TOTAL_ nor _RATE_, so the same text serves both
    // passes.
    HostDataSet *r = open(write(total ? "t.csv" : "r.csv", "stype,rate\nE,0.1\n"));
    ctx.total_given = total;
    (total ? ctx.total_dataset : ctx.rate_dataset) = r;
    (total ? ctx.total_dataset_info : ctx.rate_dataset_info) = info(r);
    // Cleared so that the second pass cannot succeed on the code left by the first.
    ctx.rc = 0;
    EXPECT_EQ(load_total_rate_data(&ctx), RC_CONFLICT);
    EXPECT_EQ(ctx.rc, RC_CONFLICT);
    EXPECT_TRUE(has_message(625, 400));
    std::string log = log_text();
    EXPECT_NE(log.find(total ? "variable _TOTAL_ is" : "variable _RATE_ is"), std::string::npos) << log;
    // The refusal comes before an engine exists, so there is nothing to release.
    EXPECT_EQ(ctx.rate_engine, nullptr);
  }
}

TEST_F(TotalsRates, StrataVariablesThatDoNotMatch) {
  struct Case {
    const char *input, *meta, *secondary;
    int message;
    int32_t code;
  };
  const Case cases[] = {
      // Numeric in the input data set, character in the totals.
      {"h,y\n1,5\n2,6\n", nullptr, "h,_TOTAL_\na,10\n", 430, RC_DATA_ERROR},
      // Both numeric, formatted widths 12 and 8.
      {"h,y\n1,5\n2,6\n", R"({"variables": [{"name": "h", "format": "8.2"}]})", "h,_TOTAL_\n1,10\n", 432,
       RC_DATA_ERROR},
      // The STRATA variable is not in the totals.
      {"h,y\n1,5\n2,6\n", nullptr, "g,_TOTAL_\n1,10\n", 420, RC_DATA_ERROR},
  };
  int k = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    // The first pass finds the factory made by SetUp. It must be released before ctx is
    // overwritten, which would lose the pointer to it.
    if (ctx.object_factory) host_release_object(ctx.object_factory);
    ctx = ProcContext{};
    ctx.step_pool = host_task_pool(nullptr);
    host_create_object_factory(&ctx.object_factory, 0);
    // The increment sits in the second name, so both get the same number: in0 with sec0, then in1
    // with sec1.
    std::string in = "in" + std::to_string(k), sec = "sec" + std::to_string(k++);
    write(in + ".csv", c.input);
    write(sec + ".csv", c.secondary);
    // The description shares the stem of the data file and has to be on disk before that file is
    // opened.
    if (c.meta) write(sec + ".meta.json", c.meta);
    input(open(dir + "/" + in + ".csv"), "h");
    HostDataSet *s = open(dir + "/" + sec + ".csv");
    ASSERT_NE(s, nullptr) << log_text();
    totals(s);
    EXPECT_EQ(load_total_rate_data(&ctx), c.code);
    EXPECT_TRUE(has_message(625, c.message));
    host_release_object(ctx.object_factory);
    // Set to null so that neither the next pass nor TearDown releases the factory again.
    ctx.object_factory = nullptr;
  }
}

TEST_F(TotalsRates, TheInputDataSetItselfReusesItsEntries) {
  // Stratum 1 gives its total of 100 on two rows; the repeat adds no level, so the run ends with
  // two levels.
  std::string path = write("self.csv", "h,y,_TOTAL_\n1,5,100\n1,6,100\n2,7,50\n");
  input(open(path), "h");
  entry.engine_var = 0;  // the main engine's first class variable
  totals(open(path));
  ASSERT_EQ(load_total_rate_data(&ctx), 0) << log_text();
  EXPECT_EQ(ctx.rate_class_vars, ctx.class_vars);
  // Sharing the entries must not disturb the variable number that the main engine assigned.
  EXPECT_EQ(ctx.class_vars[0].engine_var, 0);
  ASSERT_EQ(invoke_method(ctx.rate_engine, nullptr, summary_run, 0, nullptr), 0);
  ASSERT_EQ(load_engine_levels(&ctx.class_vars[0], ctx.rate_engine, nullptr, 0), 0);
  EXPECT_EQ(ctx.class_vars[0].level_count, 2);
  // raw_values is indexed from 0, so the second level, h = 2, is at index 1.
  EXPECT_EQ(ctx.class_vars[0].raw_values[1], 2);
}

// With missing values as levels, a class variable whose values are all
// missing has as many missing levels as levels: the standard and the
// special missing value (numeric), the blank value (character).
TEST_F(TotalsRates, LevelsOfMissingValuesOnly) {
  // The expected level counts follow from the distinct missing values: the numeric rows hold ., .A
  // and . again, which makes two, while the empty and the one-blank text are the same blank value,
  // which makes one.
  struct Case {
    const char *name, *rows, *meta;
    int32_t levels;
  };
  const Case cases[] = {
      {"num", "h,y,_TOTAL_\n.,5,100\n.A,6,100\n.,7,100\n", nullptr, 2},
      {"chr", "h,y,_TOTAL_\n,5,100\n ,6,100\n", R"({"variables": [{"name": "h", "type": "character", "length": 3}]})",
       1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Released at the start of a pass, engine first, because the reset of ctx drops both pointers.
    // The objects of the last pass are left to TearDown.
    if (ctx.rate_engine) object_release(ctx.rate_engine);
    if (ctx.object_factory) host_release_object(ctx.object_factory);
    ctx = ProcContext{};
    entry = ClassVarEntry{};
    ctx.step_pool = host_task_pool(nullptr);
    ASSERT_EQ(host_create_object_factory(&ctx.object_factory, 0), 0);
    // This has to follow the reset of ctx, which clears it.
    ctx.missing_as_level = 1;
    std::string path = write(std::string(c.name) + ".csv", c.rows);
    if (c.meta) write(std::string(c.name) + ".meta.json", c.meta);
    input(open(path), "h");
    entry.engine_var = 0;
    totals(open(path));
    ASSERT_EQ(load_total_rate_data(&ctx), 0) << log_text();
    ASSERT_EQ(invoke_method(ctx.rate_engine, nullptr, summary_run, 0, nullptr), 0);
    ASSERT_EQ(load_engine_levels(&ctx.class_vars[0], ctx.rate_engine, nullptr, 0), 0);
    const ClassVarEntry &e = ctx.class_vars[0];
    ASSERT_EQ(e.level_count, c.levels);
    EXPECT_EQ(e.missing_level_count, c.levels);
    for (int32_t i = 0; i < c.levels; ++i) EXPECT_EQ(e.missing_flags[i], 1) << i;
  }
}

TEST_F(TotalsRates, WithoutStrataTheWholeDataSetIsOneCell) {
  std::string path = write("plain.csv", "y\n5\n6\n");
  // The context is filled by hand because input() requires a STRATA variable.
  ctx.dataset = open(path);
  ctx.dataset_info = info(ctx.dataset);
  totals(open(write("tot.csv", "_TOTAL_\n500\n")));
  ASSERT_EQ(load_total_rate_data(&ctx), 0) << log_text();
  EXPECT_EQ(ctx.rate_key_flags, nullptr);
  ASSERT_EQ(invoke_method(ctx.rate_engine, nullptr, summary_run, 0, nullptr), 0);
  MethodArg a[4] = {};
  a[0].type = ARGTYPE_INT;
  a[0].value.i = ctx.ratexing->crossing_id;
  a[1].type = ARGTYPE_OPTION_INT;
  // With no key there is nothing to select: the first cell is asked for directly, and 0 in the
  // second argument means that there is one.
  ASSERT_EQ(invoke_method(ctx.rate_engine, nullptr, summary_first_cell, 2, a), 0);
  EXPECT_EQ(a[1].value.i, 0);
  ASSERT_EQ(invoke_method(ctx.rate_engine, nullptr, summary_read_cell, 1, a), 0);
  EXPECT_EQ(ctx.rate_cell_value, 500);
}

}  // namespace
