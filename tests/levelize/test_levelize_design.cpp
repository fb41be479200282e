// levelize_design and read_design_row on small data sets whose levels,
// orders, combinations and row statuses are worked out by hand.
#include <filesystem>

#include "levelize_test.h"
#include "design/design_context.h"

namespace lev_test {
namespace {

class LevelizeDesign : public LevTest {};

// Reads every row of the Levelizer's current BY group.
struct RowResult {
  std::vector<int32_t> levels;
  std::vector<int32_t> combinations;
  std::vector<double> values;
  int32_t status;
};

std::vector<RowResult> read_rows(Levelizer *lev, bool outputs = false) {
  std::vector<RowResult> out;
  DesignSpec *d = lev->design;
  std::vector<double> responses((size_t)lev->response_count + 1);
  double weight = 0, frequency = 0;
  lev->rewind(lev);
  while (lev->next_row(lev)) {
    RowResult r;
    r.status = outputs ? read_design_row(lev, responses.data(), &weight, &frequency)
                       : read_design_row(lev, nullptr, nullptr, nullptr);
    r.levels.assign(lev->row_levels, lev->row_levels + d->class_count);
    for (int32_t e = 0; e < d->effect_count; ++e) r.combinations.push_back(d->effect_values[e].combination);
    r.values.assign(lev->row_values, lev->row_values + d->continuous_count);
    out.push_back(r);
  }
  return out;
}

TEST_F(LevelizeDesign, StrataAndClusterLevelizer) {
  // Strata 1..3, clusters B..F; the last row has no stratum.
  write("design.csv",
        "stratum,psu,y\n"
        "2,B,3\n"
        "1,C,4\n"
        "2,B,5\n"
        "1,D,\n"
        "3,E,6\n"
        "1,C,7\n"
        ",F,8\n");
  HostDataSet *ds = open("design");
  ASSERT_NE(ds, nullptr);
  int32_t strata[1] = {var(ds, "stratum")};
  int32_t clusters[2] = {var(ds, "stratum"), var(ds, "psu")};
  Request req(ds);
  Levelizer *lev = req.take<Levelizer>(1);
  ASSERT_EQ(create_variable_levelizer(lev, req.pool, ds, 1, strata, 0, 'I', 0, 0, 2, clusters, 'I'), 0);
  ASSERT_EQ(levelize_design(lev), LEVELIZE_OK);
  DesignSpec *d = lev->design;
  ASSERT_EQ(d->class_count, 2);
  EXPECT_EQ(level_texts(d->class_vars[0]), (std::vector<std::string>{"1", "2", "3"}));
  // The missing stratum forms no level (missing values are no level here),
  // but its cluster does.
  EXPECT_EQ(level_texts(d->class_vars[1]), (std::vector<std::string>{"B", "C", "D", "E", "F"}));
  EXPECT_EQ(d->class_vars[0].reference, 2);
  EXPECT_EQ(d->class_vars[1].reference, 4);
  EXPECT_EQ(d->class_vars[0].raw_levels[1].value.number, 2.0);
  ASSERT_EQ(d->effect_count, 2);
  EXPECT_EQ(d->effects[0].observed_count, 3);
  EXPECT_EQ(observed(d->effects[0]), (std::vector<std::vector<int32_t>>{{0}, {1}, {2}}));
  // (stratum, cluster): (2,B) (1,C) (1,D) (3,E); the row without a stratum
  // has a negative level and counts for no combination.
  EXPECT_EQ(d->effects[1].observed_count, 4);
  EXPECT_EQ(observed(d->effects[1]), (std::vector<std::vector<int32_t>>{{0, 1}, {0, 2}, {1, 0}, {2, 3}}));
  EXPECT_EQ(d->effects[0].strides, nullptr);
  EXPECT_EQ(d->effects[1].column_count, 4);
  EXPECT_EQ(d->column_count, 7);

  std::vector<RowResult> rows = read_rows(lev);
  ASSERT_EQ(rows.size(), 7u);
  std::vector<std::vector<int32_t>> levels = {{1, 0}, {0, 1}, {1, 0}, {0, 2}, {2, 3}, {0, 1}, {-1, 4}};
  std::vector<std::vector<int32_t>> combos = {{1, 2}, {0, 0}, {1, 2}, {0, 1}, {2, 3}, {0, 0}, {3, 4}};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].levels, levels[i]) << "row " << i;
    EXPECT_EQ(rows[i].combinations, combos[i]) << "row " << i;
  }
  for (size_t i = 0; i + 1 < rows.size(); ++i) EXPECT_EQ(rows[i].status, 0) << "row " << i;
  // No stratum: an unknown level, and combinations that are not in the tables.
  EXPECT_EQ(rows[6].status, ROWFLAG_UNKNOWN_LEVEL | ROWFLAG_DESIGN_MISSING | ROWFLAG_EFFECT_MISSING);

  // With missing values as levels the missing stratum is a level of its own
  // (ordered first by its internal value) and the row counts.
  Request req2(ds);
  Levelizer *lev2 = req2.take<Levelizer>(1);
  ASSERT_EQ(create_variable_levelizer(lev2, req2.pool, ds, 1, strata, 1, 'I', 0, 0, 2, clusters, 'I'), 0);
  ASSERT_EQ(levelize_design(lev2), LEVELIZE_OK);
  EXPECT_EQ(level_texts(lev2->design->class_vars[0]), (std::vector<std::string>{".", "1", "2", "3"}));
  EXPECT_EQ(lev2->design->effects[1].observed_count, 5);
}

// Levels of a variable under every ORDER letter (values 3 -1 10 3 2 10 10 -1
// and b a c b d c c a: frequencies 2 2 3 1, first appearances 0 1 2 3).
TEST_F(LevelizeDesign, EveryOrderLetter) {
  write("orders.csv", "x,c\n3,b\n-1,a\n10,c\n3,b\n2,d\n10,c\n10,c\n-1,a\n");
  HostDataSet *ds = open("orders");
  ASSERT_NE(ds, nullptr);
  struct Case {
    char order;
    int32_t descending;
    std::vector<std::string> numeric, character;
  };
  // The formatted numbers are right-aligned, so their text order is 2 3 -1 10;
  // ORDER F leaves equal frequencies as the sort of that order leaves them.
  std::vector<Case> cases = {
      {'D', 0, {"3", "-1", "10", "2"}, {"b", "a", "c", "d"}},
      {'D', 1, {"2", "10", "-1", "3"}, {"d", "c", "a", "b"}},
      {'F', 0, {"10", "-1", "3", "2"}, {"c", "b", "a", "d"}},
      {'I', 0, {"-1", "2", "3", "10"}, {"a", "b", "c", "d"}},
      {'I', 1, {"10", "3", "2", "-1"}, {"d", "c", "b", "a"}},
      {'M', 0, {"-1", "2", "3", "10"}, {"a", "b", "c", "d"}},
      {'M', 1, {"10", "3", "2", "-1"}, {"d", "c", "b", "a"}},
      {'X', 0, {"10", "3", "-1", "2"}, {"c", "a", "b", "d"}},
      {'Y', 0, {"10", "3", "-1", "2"}, {"c", "b", "a", "d"}},
      {'Z', 0, {"10", "-1", "3", "2"}, {"c", "a", "b", "d"}},
      {'Z', 1, {"2", "3", "-1", "10"}, {"d", "b", "a", "c"}},
  };
  for (const Case &c : cases) {
    Request req(ds);
    req.order = c.order;
    req.add_class("x");
    req.add_class("c");
    req.classes[0].descending = c.descending;
    req.classes[1].descending = c.descending;
    req.add_effect({0});
    Levelizer *lev = req.build();
    ASSERT_EQ(levelize_design(lev), LEVELIZE_OK) << c.order;
    EXPECT_EQ(level_texts(lev->design->class_vars[0]), c.numeric) << c.order << c.descending;
    EXPECT_EQ(level_texts(lev->design->class_vars[1]), c.character) << c.order << c.descending;
    // A numeric variable without a format in ORDER M is ordered by value,
    // which differs from its formatted order here: the order note is due.
    EXPECT_EQ(lev->design->class_vars[0].order_note, c.order == 'M' && c.descending == 0) << c.order;
    EXPECT_EQ(lev->design->class_vars[1].order_note, 0);
  }
  // An invalid letter takes the design's default.
  Request req(ds);
  req.order = 'Q';
  req.add_class("c");
  Levelizer *lev = req.build();
  lev->design->default_order = 'D';
  ASSERT_EQ(levelize_design(lev), LEVELIZE_OK);
  EXPECT_EQ(lev->design->class_vars[0].order, 'D');
  EXPECT_EQ(level_texts(lev->design->class_vars[0]), (std::vector<std::string>{"b", "a", "c", "d"}));
}

// Frequencies count by row, each truncated: 1.99 + 1.99 is 2, not 3 or 4;
// a negative or missing frequency counts 0 and the level still exists.
TEST_F(LevelizeDesign, FrequenciesAreTruncatedPerRow) {
  write("freq.csv", "c,f\nx,1.99\ny,3\nx,1.99\nz,2.5\nz,-1\nz,\nw,1\nv,0.5\n");
  HostDataSet *ds = open("freq");
  ASSERT_NE(ds, nullptr);
  Request req(ds);
  req.order = 'Y';
  req.add_class("c");
  req.frequency = var(ds, "f");
  Levelizer *lev = req.build();
  ASSERT_EQ(levelize_design(lev), LEVELIZE_OK);
  // Frequencies y 3, x 2 (first seen before z), z 2, w 1, v 0.
  EXPECT_EQ(level_texts(lev->design->class_vars[0]), (std::vector<std::string>{"y", "x", "z", "w", "v"}));
}

TEST_F(LevelizeDesign, ReferenceLevelPlacement) {
  write("ref.csv", "c\nE\nB\nA\nD\nB\n");
  HostDataSet *ds = open("ref");
  ASSERT_NE(ds, nullptr);
  struct Case {
    int32_t reference;
    const char *text;
    int32_t keep_position;
    uint8_t flags;
    std::vector<std::string> levels;
    int32_t index;
  };
  std::vector<Case> cases = {
      // Without coded columns the reference level moves last, and the
      // variable's reference keeps the index it had before the move.
      {REFLEV_BY_TEXT, "B", 0, 0, {"A", "D", "E", "B"}, 1},
      {REFLEV_BY_TEXT, "B  ", 0, 0, {"A", "D", "E", "B"}, 1},
      {REFLEV_FIRST, nullptr, 0, 0, {"B", "D", "E", "A"}, 0},
      {REFLEV_LAST, nullptr, 0, 0, {"A", "B", "D", "E"}, 3},
      {REFLEV_BY_TEXT, "B", 1, 0, {"A", "B", "D", "E"}, 1},
      {REFLEV_BY_TEXT, "B", 0, DESIGN_CODED, {"A", "B", "D", "E"}, 1},
      {7, nullptr, 0, 0, {"A", "B", "D", "E"}, 3},
  };
  for (const Case &c : cases) {
    Request req(ds);
    req.reference = c.reference;
    req.flags = (uint8_t)(DESIGN_NO_NAMES | c.flags);
    req.add_class("c");
    req.classes[0].reference_text = c.text;
    req.classes[0].keep_reference_position = c.keep_position;
    req.add_effect({0});
    Levelizer *lev = req.build();
    ASSERT_EQ(levelize_design(lev), LEVELIZE_OK) << c.reference;
    EXPECT_EQ(level_texts(lev->design->class_vars[0]), c.levels) << c.reference << " " << (c.text ? c.text : "");
    EXPECT_EQ(lev->design->class_vars[0].reference, c.index) << c.reference;
    // Levels are found by their texts whatever their order.
    char text[1] = {'B'};
    EXPECT_GE(find_level_index(lev->head, &lev->design->class_vars[0], text), 0);
  }
  // A reference text that is not a level.
  Request req(ds);
  req.reference = REFLEV_BY_TEXT;
  req.add_class("c");
  req.classes[0].reference_text = "Q";
  req.add_effect({0});
  Levelizer *lev = req.build();
  EXPECT_EQ(levelize_design(lev), LEVELIZE_BAD_REFERENCE);
  EXPECT_TRUE(has_message(172, 394));
  EXPECT_GE(lev->design->status, 112);
  EXPECT_EQ(lev->row_levels, nullptr);
  EXPECT_EQ(read_design_row(lev, nullptr, nullptr, nullptr), ROWFLAG_DESIGN_MISSING);
}

// The level index of a text among 6 and 7 levels (the search bisects above
// five entries and scans below), with leading blanks and absent texts.
TEST_F(LevelizeDesign, FindLevelIndexOnSixAndSevenLevels) {
  for (int32_t L : {6, 7}) {
    const int32_t w = 4;
    // Level texts in level order b f d h j l n (the sorted table orders them).
    std::vector<std::string> texts = {"b   ", "f   ", "d   ", "h   ", "j   ", "l   ", "n   "};
    texts.resize((size_t)L);
    std::vector<std::string> sorted = texts;
    std::sort(sorted.begin(), sorted.end());
    std::vector<char *> sorted_ptr;
    std::vector<int32_t> index;
    for (auto &s : sorted) {
      sorted_ptr.push_back(s.data());
      index.push_back((int32_t)(std::find(texts.begin(), texts.end(), s) - texts.begin()));
    }
    ClassVarSpec c;
    std::memset(&c, 0, sizeof c);
    c.width = w;
    c.level_count = L;
    c.sorted_texts = sorted_ptr.data();
    c.sorted_index = index.data();
    for (int32_t j = 0; j < L; ++j) {
      std::string probe = texts[(size_t)j];
      EXPECT_EQ(find_level_index(nullptr, &c, probe.data()), j) << L << " " << probe;
      std::string shifted = "  " + probe.substr(0, 2);
      EXPECT_EQ(find_level_index(nullptr, &c, shifted.data()), j) << L << " leading blanks";
      EXPECT_EQ(shifted, probe) << "the text is left-justified in place";
    }
    for (std::string absent : {"a   ", "c   ", "g   ", "m   ", "z   ", "    "})
      EXPECT_EQ(find_level_index(nullptr, &c, absent.data()), -1) << L << " " << absent;
    c.keep_justification = 1;
    std::string kept = " b  ";
    EXPECT_EQ(find_level_index(nullptr, &c, kept.data()), -1) << "kept justification compares as it is";
    c.level_count = 0;
    std::string b = "b   ";
    EXPECT_EQ(find_level_index(nullptr, &c, b.data()), -1);
  }
}

// Status bits of rows of a second BY group, read with the levels of the first.
TEST_F(LevelizeDesign, DesignRowStatusBits) {
  write("rows.csv",
        "g,s,r,x,w,f,y\n"
        "1,a,1,0,1,1,1\n"
        "1,b,2,10,1,1,1\n"
        "2,a,1,5,1,1,2\n"    // complete
        "2,a,1,10,0,1,2\n"   // weight 0
        "2,a,1,10,,1,2\n"    // weight missing
        "2,a,1,10,1,-1,2\n"  // frequency negative
        "2,a,1,10,1,1,\n"    // response missing
        "2,z,1,10,1,1,2\n"   // class value not a level
        "2,a,9,10,1,1,2\n"   // level of the class variable that is a response
        "2,a,1,,1,1,2\n");   // continuous value missing
  HostDataSet *ds = open("rows");
  ASSERT_NE(ds, nullptr);
  int32_t g = var(ds, "g");
  ASSERT_TRUE(qum::data::set_by(ds, std::span<const int32_t>(&g, 1)));
  ASSERT_EQ(host_next_by_group(ds), 1);
  for (int flags5 : {0, (int)DESIGN5_ALLOW_ZERO_WEIGHT}) {
    ASSERT_EQ(host_reader_reposition(ds, REPOS_FIRST_GROUP_RESTART), 0);
    ASSERT_EQ(host_next_by_group(ds), 1);
    Request req(ds);
    req.flags5 = (uint8_t)flags5;
    req.add_class("s");
    req.add_class("r");
    req.add_continuous("x");
    req.add_effect({0});
    req.add_effect({}, {}, {0});
    req.responses = {var(ds, "y"), var(ds, "r")};
    req.weights = {var(ds, "w")};
    req.frequency = var(ds, "f");
    Levelizer *lev = req.build();
    ASSERT_EQ(levelize_design(lev), LEVELIZE_OK);
    DesignSpec *d = lev->design;
    EXPECT_EQ(d->continuous_vars[0].centre, 5.0);
    EXPECT_EQ(d->continuous_vars[0].half_range, 5.0);
    EXPECT_EQ(d->continuous_vars[0].range_status, 2);
    ASSERT_NE(lev->response_level_slots, nullptr);
    EXPECT_EQ(lev->response_level_slots[0], nullptr);
    EXPECT_EQ(lev->response_level_slots[1], &lev->row_levels[1]);
    ASSERT_EQ(host_next_by_group(ds), 1);
    std::vector<RowResult> rows = read_rows(lev, true);
    ASSERT_EQ(rows.size(), 8u);
    int32_t zero_weight = flags5 ? 0 : ROWFLAG_WEIGHT;
    std::vector<int32_t> expected = {
        0,
        zero_weight,
        ROWFLAG_WEIGHT,
        ROWFLAG_WEIGHT,
        ROWFLAG_RESPONSE_MISSING,
        ROWFLAG_UNKNOWN_LEVEL | ROWFLAG_DESIGN_MISSING | ROWFLAG_EFFECT_MISSING,
        ROWFLAG_RESPONSE_MISSING,
        ROWFLAG_CONTINUOUS_MISSING | ROWFLAG_DESIGN_MISSING | ROWFLAG_EFFECT_MISSING,
    };
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].status, expected[i]) << "row " << i << " " << (int)flags5;
    // Standardized continuous values: (x - 5) / 5.
    EXPECT_EQ(rows[0].values[0], 0.0);
    EXPECT_EQ(rows[1].values[0], 1.0);
    EXPECT_EQ(rows[0].combinations, (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(rows[5].combinations[0], 2) << "a combination not in the table gives the observed count";
    // Null outputs skip the response, weight and frequency tests.
    std::vector<RowResult> bare = read_rows(lev, false);
    for (size_t i : {1, 2, 3, 4}) EXPECT_EQ(bare[i].status, 0) << "row " << i;
  }
}

// A class variable without levels, and a second levelization that keeps or
// renews the levels.
TEST_F(LevelizeDesign, EmptyLevelsAndRelevelization) {
  write("groups.csv", "g,s,x\n1,,1\n1,,2\n2,p,3\n2,q,4\n3,q,5\n3,r,5\n");
  HostDataSet *ds = open("groups");
  ASSERT_NE(ds, nullptr);
  int32_t g = var(ds, "g");
  ASSERT_TRUE(qum::data::set_by(ds, std::span<const int32_t>(&g, 1)));
  Request req(ds);
  req.add_class("s");
  req.add_continuous("x");
  req.add_effect({0});
  Levelizer *lev = req.build();
  ASSERT_EQ(host_next_by_group(ds), 1);
  // Every row of group 1 lacks s: no level.
  EXPECT_EQ(levelize_design(lev), LEVELIZE_EMPTY);
  ASSERT_EQ(host_next_by_group(ds), 1);
  lev->design->class_vars[0].level_count = 0;
  ASSERT_EQ(levelize_design(lev), LEVELIZE_OK);
  EXPECT_EQ(level_texts(lev->design->class_vars[0]), (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(lev->design->continuous_vars[0].centre, 3.5);
  ASSERT_EQ(host_next_by_group(ds), 1);
  // The levels stay while the first class variable has them: r is no level,
  // and the combinations are counted again over group 3.
  ASSERT_EQ(levelize_design(lev), LEVELIZE_OK);
  EXPECT_EQ(level_texts(lev->design->class_vars[0]), (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(lev->design->effects[0].observed_count, 1);
  lev->design->class_vars[0].level_count = 0;
  ASSERT_EQ(levelize_design(lev), LEVELIZE_OK);
  EXPECT_EQ(level_texts(lev->design->class_vars[0]), (std::vector<std::string>{"q", "r"}));
  EXPECT_EQ(lev->design->effects[0].observed_count, 2);
  EXPECT_EQ(lev->design->continuous_vars[0].range_status, 1);
  EXPECT_EQ(lev->design->continuous_vars[0].half_range, 0.0);
  // A constant continuous variable standardizes to 0.
  std::vector<RowResult> rows = read_rows(lev);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].values[0], 0.0);
}

// A read of the data source that fails must not pass for its end.
TEST_F(LevelizeDesign, FailedReadIsNoEndOfData) {
  std::string text = "s,x\n";
  for (int i = 0; i < 4000; ++i) text += std::to_string(i % 7) + "," + std::to_string(i) + "\n";
  for (const char *threaded : {"0", "1"}) {
    write("big.csv", text);
    qum::data::set_read_buffer_bytes(512);
    HostDataSet *ds = open("big");
    qum::data::set_read_buffer_bytes(0);
    ASSERT_NE(ds, nullptr);
    set_macro("_TESTTHREADZLEV", threaded);
    std::filesystem::resize_file(path("big.csv"), text.size() / 2);
    Request req(ds);
    req.add_class("s");
    req.add_continuous("x");
    req.add_effect({0});
    Levelizer *lev = req.build();
    EXPECT_EQ(levelize_design(lev), LEVELIZE_READ_FAILED) << threaded;
    EXPECT_NE(lev->read_status, 0);
    EXPECT_GE(host_procedure_end_code(), 1008);
    rt().end_step();
    rt().begin_step("TEST");
  }
}

}  // namespace
}  // namespace lev_test
