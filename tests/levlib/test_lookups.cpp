// Tables of lookup terms built from the data: key trees numbered in key
// order, cells of (key, position), the lag, the zero-selector table and the
// messages of repeated keys and empty tables.
#include "levlib_test.h"

namespace levlib_test {
namespace {

class Lookups : public LevTest {
 protected:
  // Class variables id (0), time (1), state (2); optionally the selector s
  // (continuous 0) and the response y.
  struct Built {
    Levelizer *lev;
    LookupSpec *lookup;
  };
  Built lookup_design(const std::string &file, bool keyed, bool two_tables, int32_t lag = 1) {
    HostDataSet *ds = open(file);
    Request req(ds);
    req.flags = DESIGN_NO_NAMES | DESIGN_NO_STANDARDIZE;
    req.add_class("id");
    req.add_class("time");
    req.add_class("state");
    if (two_tables) {
      req.add_continuous("s");
      req.responses = {var(ds, "y")};
    }
    auto *l = req.take<LookupSpec>(1);
    l->lag = lag;
    l->key_count = 1;
    l->key_vars = req.take<int32_t>(1);
    l->value_var = 2;
    l->position_var = 1;
    if (two_tables) {
      l->zero_table = req.take<LookupTable>(1);
      l->selector_var = 0;
    }
    ConstructedTerm t = zeroed<ConstructedTerm>();
    t.type = TERM_LOOKUP;
    t.label = "LAGGED";
    t.label_length = 6;
    t.lookup = l;
    req.terms.push_back(t);
    req.add_effect({}, {}, {}, {0});
    Levelizer *lev = req.build();
    if (keyed) {
      auto **list = req.take<LookupSpec *>(1);
      list[0] = l;
      lev->design->keyed_lookups = list;
      lev->design->keyed_lookup_count = 1;
    }
    return {lev, l};
  }
  // The lookup's level and term values for every row.
  struct RowResult {
    int32_t level;
    std::vector<double> values;
  };
  std::vector<RowResult> rows(Levelizer *lev, LookupSpec *l) {
    std::vector<RowResult> out;
    ConstructedTerm &t = lev->design->terms[0];
    lev->rewind(lev);
    while (lev->next_row(lev)) {
      read_design_row(lev, nullptr, nullptr, nullptr);
      RowResult r{l->current_level, {}};
      t.values_done = 0;
      compute_term_values(lev, &t);
      r.values = span(t.values, t.value_count);
      out.push_back(r);
    }
    return out;
  }
  static std::vector<int32_t> cells(const LookupTable &t, int32_t positions) {
    return std::vector<int32_t>(t.cells, t.cells + (size_t)t.combination_count * positions);
  }
};

TEST_F(Lookups, LaggedLevelsWithAndWithoutKeyTree) {
  // Keys b then a in order of appearance; a row without an id stays out.
  write("lag.csv", "id,time,state\nb,1,y\nb,2,x\na,1,x\na,2,y\n,2,x\na,3,x\n");
  for (bool keyed : {false, true}) {
    Built b = lookup_design("lag", keyed, false);
    ASSERT_EQ(levelize_design(b.lev), LEVELIZE_OK) << keyed;
    LookupSpec *l = b.lookup;
    EXPECT_EQ(b.lev->design->lookups_ready, 1);
    EXPECT_EQ(l->position_count, 3);
    EXPECT_EQ(b.lev->design->terms[0].column_count, 2);
    // Key rows in key order (a before b) whether or not a tree holds them.
    EXPECT_EQ(l->table.combination_count, 2u);
    EXPECT_EQ(l->table.tree != nullptr, keyed);
    EXPECT_EQ(cells(l->table, 3), (std::vector<int32_t>{1, 2, 1, 2, 1, 0}));
    std::vector<RowResult> r = rows(b.lev, l);
    ASSERT_EQ(r.size(), 6u);
    std::vector<int32_t> levels;
    for (auto &x : r) levels.push_back(x.level);
    // At position p the level of the same key at p - 1; -2 at the first position.
    EXPECT_EQ(levels, (std::vector<int32_t>{-2, 1, -2, 0, -1, 1})) << keyed;
    EXPECT_EQ(r[1].values, (std::vector<double>{0, 1}));
    EXPECT_EQ(r[0].values, (std::vector<double>{0, 0})) << "before the lag nothing is written";
    EXPECT_TRUE(is_missing_value(r[4].values[0]) && is_missing_value(r[4].values[1]))
        << "a row without a key level gives missing columns";
    EXPECT_EQ(l->current_level, -1) << "the evaluation resets the cached level";
  }
}

TEST_F(Lookups, RepeatedKeyAndPosition) {
  write("dup.csv", "id,time,state\na,1,x\na,1,y\n");
  Built b = lookup_design("dup", false, false);
  EXPECT_EQ(levelize_design(b.lev), LEVELIZE_SECOND_PASS);
  EXPECT_TRUE(has_message(174, 77));
  // The same rows with the second one's value missing still repeat the key
  // (the first row recorded a value).
  write("dup2.csv", "id,time,state\na,1,x\na,1,\n");
  rt().end_step();
  rt().begin_step("TEST");
  b = lookup_design("dup2", true, false);
  EXPECT_EQ(levelize_design(b.lev), LEVELIZE_SECOND_PASS);
  EXPECT_TRUE(has_message(174, 77));
}

TEST_F(Lookups, ZeroSelectorTable) {
  // Rows with s = 0 (or -0) go to the zero table and need a missing
  // response; a missing selector leaves the row out of both tables.
  write("two.csv",
        "id,time,state,s,y\n"
        "a,1,x,1,5\n"
        "a,1,y,0,.\n"
        "b,1,y,-0,.\n"
        "c,1,x,.,3\n"
        "b,2,x,2,4\n");
  Built b = lookup_design("two", true, true, 0);
  ASSERT_EQ(levelize_design(b.lev), LEVELIZE_OK);
  LookupSpec *l = b.lookup;
  // Main table keys a and b (c has no selector), zero table a and b.
  EXPECT_EQ(l->table.combination_count, 2u);
  EXPECT_EQ(l->zero_table->combination_count, 2u);
  EXPECT_EQ(cells(l->table, 2), (std::vector<int32_t>{1, 0, 0, 1}));
  EXPECT_EQ(cells(*l->zero_table, 2), (std::vector<int32_t>{2, 0, 2, 0}));
  std::vector<RowResult> r = rows(b.lev, l);
  std::vector<int32_t> levels;
  for (auto &x : r) levels.push_back(x.level);
  EXPECT_EQ(levels, (std::vector<int32_t>{0, 1, 1, -1, 0}));
  // The selector was delivered unstandardized.
  EXPECT_EQ(b.lev->design->continuous_vars[0].centre, 0.0);
  EXPECT_EQ(b.lev->design->continuous_vars[0].half_range, 1.0);

  struct Bad {
    const char *data;
    int32_t number;
  };
  for (Bad bad : std::vector<Bad>{{"id,time,state,s,y\na,1,x,1,5\na,1,y,3,6\n", 78},
                                  {"id,time,state,s,y\na,1,x,1,5\na,1,x,0,.\na,1,y,0,.\n", 79},
                                  {"id,time,state,s,y\na,1,x,1,5\na,2,x,0,7\n", 92},
                                  {"id,time,state,s,y\na,1,x,0,.\n", 83}}) {
    rt().end_step();
    rt().begin_step("TEST");
    write("bad.csv", bad.data);
    Built bb = lookup_design("bad", true, true, 0);
    EXPECT_EQ(levelize_design(bb.lev), LEVELIZE_SECOND_PASS) << bad.number;
    EXPECT_TRUE(has_message(174, bad.number)) << bad.number;
  }
}

// The library's own entry points: several lookups at once, and the messages
// that name two variables instead of the term.
TEST_F(Lookups, LibraryTablesNamedByVariables) {
  write("lib.csv", "id,time,state\nb,1,y\na,1,x\na,1,y\n");
  HostDataSet *ds = open("lib");
  Request req(ds);
  req.add_class("id");
  req.add_class("time");
  req.add_class("state");
  req.add_effect({0});
  Levelizer *lev = req.build();
  ASSERT_EQ(levelize_design(lev), LEVELIZE_OK);
  int32_t keys[2] = {0, 1};
  LookupSpec single = zeroed<LookupSpec>(), pair = zeroed<LookupSpec>();
  single.key_count = 1;
  single.key_vars = keys;
  single.value_var = 2;
  single.position_var = 1;
  pair = single;
  pair.key_count = 2;
  LookupSpec *both[2] = {&single, &pair};
  build_lookup_key_trees(lev, 2, both);
  // Numbered in key order: a is row 0 though b came first.
  ASSERT_NE(single.table.tree, nullptr);
  single.key_node->keys[0] = 0;
  auto *node = static_cast<LookupKeyNode *>(
      ztree_find(&single.table.tree, single.key_node, 4, LOOKUP_KEY_OFFSET, compare_int_tuples));
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->row, 0);
  EXPECT_EQ(node->count, 2) << "two rows carried the key";
  EXPECT_EQ(pair.table.combination_count, 2u);
  const VarDescriptor *id = lev->design->class_vars[0].var, *state = lev->design->class_vars[2].var;
  EXPECT_EQ(fill_lookup_table(lev, &single, "T", 1, id, state), 5);
  EXPECT_TRUE(has_message(174, 80));
  EXPECT_NE(log_text().find("(id, state)"), std::string::npos);
  // A pair key without a tree has no combination.
  LookupSpec untreed = pair;
  untreed.table.tree = nullptr;
  untreed.table.combination_count = 0;
  EXPECT_EQ(fill_lookup_table(lev, &untreed, "T", 1, id, state), 5);
  EXPECT_TRUE(has_message(174, 84));
  EXPECT_EQ(fill_lookup_table(lev, &untreed, "T", 1, nullptr, nullptr), 5);
  EXPECT_TRUE(has_message(174, 82));
}

}  // namespace
}  // namespace levlib_test

namespace levlib_test {
namespace {

// A shared table that holds fewer key rows than the key has levels: the
// rows beyond it are left out of the fill and find nothing when read.
TEST_F(Lookups, SharedTableSmallerThanTheKey) {
  write("sh.csv", "id,time,state\na,1,x\nb,1,y\nc,1,x\nc,2,y\n");
  HostDataSet *ds = open("sh");
  Request req(ds);
  req.add_class("id");
  req.add_class("time");
  req.add_class("state");
  req.add_effect({0});
  Levelizer *lev = req.build();
  ASSERT_EQ(levelize_design(lev), LEVELIZE_OK);
  int32_t key[1] = {0};
  LookupTable shared = zeroed<LookupTable>();
  shared.combination_count = 2;
  LookupSpec l = zeroed<LookupSpec>();
  l.key_count = 1;
  l.key_vars = key;
  l.value_var = 2;
  l.position_var = 1;
  l.shared_table = &shared;
  ASSERT_EQ(fill_lookup_table(lev, &l, "T", 1, nullptr, nullptr), 0);
  EXPECT_EQ(std::vector<int32_t>(shared.cells, shared.cells + 4), (std::vector<int32_t>{1, 0, 2, 0}));
  ConstructedTerm t = zeroed<ConstructedTerm>();
  t.type = TERM_LOOKUP;
  t.lookup = &l;
  double values[2];
  t.values = values;
  t.value_count = t.column_count = 2;
  DesignSpec *d = lev->design;
  d->terms = &t;
  d->term_count = 1;
  d->lookups_ready = 1;
  std::vector<int32_t> levels;
  lev->rewind(lev);
  while (lev->next_row(lev)) {
    read_design_row(lev, nullptr, nullptr, nullptr);
    levels.push_back(l.current_level);
    t.values_done = 0;
    l.current_level = -1;
    compute_term_values(lev, &t);
  }
  EXPECT_EQ(levels, (std::vector<int32_t>{0, 1, -1, -1}));
  d->terms = nullptr;
  d->term_count = 0;
}

}  // namespace
}  // namespace levlib_test
