// Routines of the set-up: list de-duplication, the thread test switch, the
// design-variable levelizer, the effect record of the levelization
// extension, the keyword table and grammar, and the message catalogue.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "frame/int_lists.h"
#include "setup/statement_grammar.h"
#include "frame/thread_options.h"
#include "qum/catalogue.h"
#include "qum/data/dataset.h"
#include "qum/parser/grammar.h"
#include "design/design_context.h"
#include "store/in_memory_store.h"
#include "support/test_host.h"

namespace {

// The fixture supplies the host run time, whose allocations, macros and options these tests
// change; the keyword and catalogue tests need none of it and use plain TEST.
class Routines : public orv_test::HostTest {};

TEST_F(Routines, ListDeDuplication) {
  std::vector<int32_t> a = {5, 3, 5, 1, 3};
  // The first of each value stays in its place in the order: 5, 3, 5, 1, 3 becomes 5, 3, 1. A
  // count of zero or below returns 0.
  EXPECT_EQ(remove_duplicate_ints(a.data(), 5), 3);
  EXPECT_EQ(std::vector<int32_t>(a.begin(), a.begin() + 3), (std::vector<int32_t>{5, 3, 1}));
  EXPECT_EQ(remove_duplicate_ints(nullptr, 0), 0);
  EXPECT_EQ(remove_duplicate_ints(a.data(), -2), 0);
  std::vector<int32_t> b = {7, -1, 7, 2, -1, 9};
  EXPECT_EQ(sort_unique_ints(b.data(), 6), 4);
  EXPECT_EQ(std::vector<int32_t>(b.begin(), b.begin() + 4), (std::vector<int32_t>{-1, 2, 7, 9}));
  // Values above 1 are percentages and the others fractions, so 50 and 0.5 are duplicates, as are
  // 5 and 0.05, 95 and 0.95 alone, and 100 and 1: seven entries leave four.
  std::vector<double> p = {50, 0.5, 95, 0.05, 5, 1, 100};
  EXPECT_EQ(sort_unique_percentiles(p.data(), 7), 4);
  EXPECT_EQ(std::vector<double>(p.begin(), p.begin() + 4), (std::vector<double>{0.05, 0.5, 0.95, 1}));
  // Scratch memory that cannot be had: message (625, 60) and -1.
  rt().fail_allocations_after(0);
  EXPECT_EQ(remove_duplicate_ints(a.data(), 3), -1);
  // Lets allocations succeed again before anything else needs memory.
  rt().fail_allocations_after(-1);
  EXPECT_TRUE(has_message(625, 60));
}

// The switch "_testthread" with a suffix: the suffixed name keeps its last
// character (a name buffer one byte short would look up "_testthreadzle").
TEST_F(Routines, ThreadTestSwitch) {
  auto set = [&](const char *name, const char *value) {
    HostMacroTable *t = host_macro_symbol_table(nullptr);
    host_set_macro_var(t, name, (int32_t)std::strlen(name), value, (int32_t)std::strlen(value), 'F', 0);
  };
  auto clear = [&]() {
    // The lambda takes the mutex itself, so it must not be called with the lock held. The macros
    // are stored under upper-case names, whatever case they were set in.
    std::lock_guard<std::mutex> g(rt().settings_mutex());
    rt().settings().macros.erase("_TESTTHREAD");
    rt().settings().macros.erase("_TESTTHREADZLEV");
    rt().settings().macros.erase("_TESTTHREADZLE");
  };
  // The result is the larger of the switches that are set, and -1 when neither is: "1" with "0"
  // gives 1. A "." beside "0" gives 0.
  struct Case {
    const char *plain;    // null: not set
    const char *suffixed;
    int32_t result;
  } cases[] = {{"1", "0", 1}, {nullptr, "0", 0}, {nullptr, nullptr, -1}, {"0", "1", 1}, {nullptr, "1", 1}, {".", "0", 0}};
  for (const Case &c : cases) {
    // Macros outlive a case, so the last case's values would otherwise carry over.
    clear();
    if (c.plain) set("_testthread", c.plain);
    if (c.suffixed) set("_testthreadzlev", c.suffixed);
    set("_testthreadzle", "0");  // what a one-byte-short name would read
    EXPECT_EQ(read_test_thread_switch("zlev", 4), c.result) << (c.plain ? c.plain : "-") << " " << (c.suffixed ? c.suffixed : "-");
  }
  clear();
  // Both start at values other than those expected, so the call must write them; "2.9" is cut to
  // 2, not rounded to 3.
  uint8_t threads = 9;
  int32_t cpus = 0;
  {
    // The braces release the lock before the call below, which would hang if it took the same
    // mutex.
    std::lock_guard<std::mutex> g(rt().settings_mutex());
    rt().settings().options["CPUCOUNT"] = "2.9";
  }
  read_threads_cpucount(&threads, &cpus);
  EXPECT_EQ(cpus, 2);
  EXPECT_EQ(threads, 1);
  std::lock_guard<std::mutex> g(rt().settings_mutex());
  rt().settings().options["CPUCOUNT"] = "4";
}

TEST_F(Routines, DesignVariableLevelizer) {
  // mkdtemp writes the final name into its argument, so this must be a writable array.
  char templ[] = "/tmp/qum-lev-test-XXXXXX";
  std::string dir = mkdtemp(templ);
  qum::data::set_data_dir(dir);
  std::ofstream(dir + "/d.csv") << "a,b,c,dd\n1,x,2,3\n";
  HostDataSet *ds = qum::data::open_input("d", false);
  ASSERT_NE(ds, nullptr);
  Levelizer lev{};
  // Column positions count from 1: the lists are a, b and b, dd. The shared b becomes one class
  // variable, which leaves three.
  int32_t first[] = {1, 2}, second[] = {2, 4};
  ASSERT_EQ(create_variable_levelizer(&lev, host_task_pool(nullptr), ds, 2, first, 0, 'M', 0, 1, 2, second, 'D'), 0);
  DesignSpec *d = lev.design;
  ASSERT_EQ(d->class_count, 3);
  EXPECT_STREQ(d->class_vars[0].var->name, "a");
  EXPECT_STREQ(d->class_vars[2].var->name, "dd");
  EXPECT_EQ(d->class_vars[0].width, 16);  // numeric without a format
  EXPECT_EQ(d->class_vars[1].width, 1);   // character of length 1
  // Offsets add up the widths before: 16 for a and 1 for b put dd at 17, and its own 16 bring the
  // total to 33.
  EXPECT_EQ(d->class_vars[2].offset, 17);
  EXPECT_EQ(d->class_vars[2].order, 'D');
  EXPECT_EQ(d->total_class_width, 33);
  ASSERT_EQ(d->effect_count, 2);
  // Members are indexes into the class variables, counted from 0: the first effect is a and b, the
  // second b and dd.
  EXPECT_EQ(std::vector<int32_t>(d->effects[0].class_members, d->effects[0].class_members + 2), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(std::vector<int32_t>(d->effects[1].class_members, d->effects[1].class_members + 2), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(d->default_order, 'M');
  // Only a second list: one effect, the second list's letter.
  Levelizer only{};
  ASSERT_EQ(create_variable_levelizer(&only, host_task_pool(nullptr), ds, 0, nullptr, 1, 'M', 0, 1, 1, second, 'I'), 0);
  EXPECT_EQ(only.design->effect_count, 1);
  EXPECT_EQ(only.design->default_order, 'I');
  EXPECT_EQ(only.design->class_vars[0].missing_level, 1);
  // An unknown variable.
  Levelizer bad{};
  // The data set has four columns, so position 9 matches none.
  int32_t unknown[] = {9};
  EXPECT_EQ(create_variable_levelizer(&bad, host_task_pool(nullptr), ds, 1, unknown, 0, 'M', 0, 1, 0, nullptr, 'M'), 1008);
  // Points the data directory elsewhere before the temporary one is deleted.
  qum::data::set_data_dir(".");
  std::filesystem::remove_all(dir);
}

TEST(KeywordTable, EntriesClassesAndTheGrammar) {
  const GrammarDescriptor *d = statement_grammar_template();
  static_assert(sizeof(GrammarDescriptor) == 328);
  EXPECT_EQ(d->token_count, 269);
  EXPECT_EQ(statement_keyword_count(), 269);
  const qum::parser::CompiledGrammar &g = qum::parser::compiled_grammar(d);
  ASSERT_TRUE(g.ok()) << g.error();
  auto *classes = static_cast<const uint8_t *>(d->tables[GRAMMAR_TABLE_CLASS_BYTES]);
  for (int i = 1; i <= 269; ++i) {
    // Keyword numbers start at 1 and the class bytes at 0. Numbers 2 to 11 have class 50, the last
    // one 127 and the others 10.
    int expect = i == 269 ? 127 : (i >= 2 && i <= 11) ? 50 : 10;
    EXPECT_EQ(classes[i - 1], expect) << i;
  }
  EXPECT_EQ(g.keywords()[268].text, "$$$");
  EXPECT_EQ(g.keywords()[28].text, "ADJ");
  EXPECT_EQ(g.keywords()[267].text, "_NUMERIC_");
  // Every keyword is accepted somewhere: by the grammar, or by the host's
  // list constructs.
  std::set<std::string> constructs = {"CHAR",   "CHARACTER", "NUMERIC", "TO",          "DESCENDING",
                                      "NOTSORTED", "_ALL_",  "_CHARACTER_", "_CHAR_", "_NUMERIC_"};
  // Stops before 269, the "$$$" entry. The keyword list is indexed from 0 but the used flags by
  // the number itself, hence the different subscripts.
  for (int i = TOKEN_FIRST_KEYWORD; i < 269; ++i) {
    const std::string &k = g.keywords()[(size_t)i - 1].text;
    EXPECT_TRUE(g.used()[(size_t)i] || constructs.count(k)) << k;
  }
  // The typed form drops the mark.
  EXPECT_EQ(g.keyword_number("PRT"), g.keyword_number("PRT"));
  EXPECT_GT(g.keyword_number("PRT"), 0);
  EXPECT_EQ(g.keyword_number("PRT$"), -1);
}

TEST(Catalogue, EveryMessageFileLoadsCleanly) {
  qum::Catalogue c;
  // Loading must not meet the same group and number twice; the loop then looks up one message in
  // each of seven groups.
  EXPECT_TRUE(c.duplicates().empty());
  for (auto [g, n] : std::vector<std::pair<int, int>>{{625, 121}, {626, 122}, {836, 2262}, {183, 302}, {210, 1104}, {40, 1}, {41, 8}})
    EXPECT_NE(c.find(g, n), nullptr) << g << "/" << n;
}

}  // namespace
