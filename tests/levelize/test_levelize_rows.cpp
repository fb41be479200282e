// read_design_row with constructed terms, lookups and coded designs.
#include "levelize_test.h"

namespace lev_test {
namespace {

class DesignRows : public LevTest {
 protected:
  // Levelizes over the first BY group and returns the statuses of the
  // second group's rows.
  std::vector<int32_t> second_group_statuses(Levelizer *lev, HostDataSet *ds) {
    EXPECT_EQ(levelize_design(lev), LEVELIZE_OK);
    EXPECT_EQ(host_next_by_group(ds), 1);
    std::vector<int32_t> out;
    lev->rewind(lev);
    while (lev->next_row(lev)) out.push_back(read_design_row(lev, nullptr, nullptr, nullptr));
    return out;
  }
  HostDataSet *grouped(const std::string &name) {
    HostDataSet *ds = open(name);
    int32_t g = var(ds, "g");
    EXPECT_TRUE(qum::data::set_by(ds, std::span<const int32_t>(&g, 1)));
    EXPECT_EQ(host_next_by_group(ds), 1);
    return ds;
  }
};

// A class value that is not a level of a variable no effect needs: with
// constructed terms the design information is complete (the clearing rule),
// without them it is not.
TEST_F(DesignRows, UnknownLevelOfAnUnusedVariable) {
  write("c.csv", "g,a,b\n1,x,p\n1,y,q\n2,x,z\n2,w,p\n");
  for (bool with_term : {true, false}) {
    HostDataSet *ds = grouped("c");
    Request req(ds);
    req.add_class("a");
    req.add_class("b");
    if (with_term) {
      ConstructedTerm t;
      std::memset(&t, 0, sizeof t);
      t.type = TERM_COLLECTION;
      t.class_member_count = 1;
      t.class_members = req.take<int32_t>(1);
      req.terms.push_back(t);
      req.add_effect({}, {}, {}, {0});
    } else {
      req.add_effect({0});
    }
    std::vector<int32_t> st = second_group_statuses(req.build(), ds);
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[0], with_term ? ROWFLAG_UNKNOWN_LEVEL : ROWFLAG_UNKNOWN_LEVEL | ROWFLAG_DESIGN_MISSING);
    // The term's own member unknown: the effect cannot be evaluated.
    EXPECT_EQ(st[1], with_term ? ROWFLAG_UNKNOWN_LEVEL | ROWFLAG_DESIGN_MISSING | ROWFLAG_EFFECT_MISSING
                               : ROWFLAG_UNKNOWN_LEVEL | ROWFLAG_DESIGN_MISSING | ROWFLAG_EFFECT_MISSING);
    rt().end_step();
    rt().begin_step("TEST");
  }
}

// In a coded design an unknown level of a variable that an effect uses
// makes the effect missing; of a variable no effect uses, it does not.
TEST_F(DesignRows, CodedDesignMarksEffectsOfUnknownLevels) {
  write("k.csv", "g,a,b\n1,x,p\n1,y,q\n2,w,p\n2,x,z\n");
  HostDataSet *ds = grouped("k");
  Request req(ds);
  req.flags = DESIGN_NO_NAMES | DESIGN_CODED;
  req.add_class("a");
  req.add_class("b");
  req.add_effect({0});
  Levelizer *lev = req.build();
  std::vector<int32_t> st = second_group_statuses(lev, ds);
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0], ROWFLAG_UNKNOWN_LEVEL | ROWFLAG_DESIGN_MISSING | ROWFLAG_EFFECT_MISSING);
  EXPECT_EQ(st[1], ROWFLAG_UNKNOWN_LEVEL | ROWFLAG_DESIGN_MISSING);
  ASSERT_NE(lev->design->usage_masks, nullptr);
  EXPECT_EQ(std::string(lev->design->usage_masks->classes, 2), "10");
  // Coded: the effect counts levels - 1 columns.
  EXPECT_EQ(lev->design->effects[0].column_count, 1);
}

// A lookup term gives, at position p, the level its key had at position
// p - lag: -2 before the lag, -1 for an empty cell or a disabled lookup,
// which leaves the design information and the effect that uses it missing.
TEST_F(DesignRows, LookupTerms) {
  // Keys u (level 0) and v (level 1); positions 1..3; values a b.
  write("l.csv", "key,pos,val\nu,1,a\nu,2,b\nu,3,a\nv,1,b\nv,3,a\n");
  HostDataSet *ds = open("l");
  for (bool keyed : {false, true}) {
    Request req(ds);
    req.add_class("key");
    req.add_class("pos");
    req.add_class("val");
    req.add_effect({0});
    Levelizer *lev = req.build();
    ASSERT_EQ(levelize_design(lev), LEVELIZE_OK);
    DesignSpec *d = lev->design;
    // The table: cells of (key, position) hold the value's level + 1.
    int32_t cells[6] = {1, 2, 1, 2, 0, 1};
    LookupSpec l;
    std::memset(&l, 0, sizeof l);
    int32_t keys[1] = {0};
    l.lag = 1;
    l.key_count = 1;
    l.key_vars = keys;
    l.value_var = 2;
    l.position_var = 1;
    l.position_count = 3;
    l.table.cells = cells;
    l.table.combination_count = 2;
    // With a key tree the key rows are numbered by the tree: v first here.
    std::vector<LookupKeyNode> nodes(3);
    std::memset(nodes.data(), 0, sizeof(LookupKeyNode) * nodes.size());
    if (keyed) {
      nodes[0].keys[0] = 1;
      nodes[0].row = 0;
      nodes[1].keys[0] = 0;
      nodes[1].row = 1;
      for (int i = 0; i < 2; ++i) ztrebld(&l.table.tree, &nodes[i], 4, LOOKUP_KEY_OFFSET, compare_int_tuples);
      int32_t swapped[6] = {2, 0, 1, 1, 2, 1};
      std::memcpy(cells, swapped, sizeof cells);
      l.key_node = &nodes[2];
    }
    ConstructedTerm t;
    std::memset(&t, 0, sizeof t);
    t.type = TERM_LOOKUP;
    t.lookup = &l;
    d->terms = &t;
    d->term_count = 1;
    d->lookups_ready = 1;
    // The effect uses the term, so a failed lookup leaves its effect missing.
    int32_t term_member = 0;
    d->effects[0].term_members = &term_member;
    d->effects[0].term_member_count = 1;
    std::vector<int32_t> levels, statuses;
    lev->rewind(lev);
    while (lev->next_row(lev)) {
      statuses.push_back(read_design_row(lev, nullptr, nullptr, nullptr));
      levels.push_back(l.current_level);
    }
    // u: -2 at position 1; at 2 the level of u at 1 (a = 0); at 3 u at 2 (b = 1).
    // v: -2; at 3 the cell of v at 2, which is empty.
    EXPECT_EQ(levels, (std::vector<int32_t>{-2, 0, 1, -2, -1})) << keyed;
    int32_t failed = ROWFLAG_DESIGN_MISSING | ROWFLAG_EFFECT_MISSING;
    EXPECT_EQ(statuses, (std::vector<int32_t>{0, 0, 0, 0, failed})) << keyed;
    l.disabled = 1;
    lev->rewind(lev);
    ASSERT_TRUE(lev->next_row(lev));
    EXPECT_EQ(read_design_row(lev, nullptr, nullptr, nullptr), failed);
    EXPECT_EQ(l.current_level, -1);
    d->terms = nullptr;
    d->term_count = 0;
    d->effects[0].term_member_count = 0;
  }
}

}  // namespace
}  // namespace lev_test
