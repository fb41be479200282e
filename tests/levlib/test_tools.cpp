// The query tools of a levelized design: the columns of a term that a row
// sets, levels named by texts, the width of level tuples, continuous members
// by name; and the level-score rule of effect columns.
#include "levlib_test.h"

namespace levlib_test {
namespace {

// Each test assembles a small design by hand in a ToolDesign, with no data file and no levelizing
// pass, and calls one query routine on it directly. The vectors of the ToolDesign own the storage,
// and the design and levelizer structs hold raw pointers into them. A test therefore adds its
// variables, terms and effects first, then calls finish to connect the pointers and counts. After
// that it changes the current row by assigning levels and checks the returned number together with
// the output array.
class Tools : public LevTest {};

// Holds pointers into itself once finish has run, so a copy would still refer to the vectors and
// the design of the object it was copied from.
struct ToolDesign {
  std::vector<VarDescriptor> vars;
  std::vector<std::vector<std::string>> texts;
  std::vector<std::vector<char *>> ptrs;
  std::vector<ClassVarSpec> classes;
  std::vector<ContinuousVarSpec> continuous;
  std::vector<ConstructedTerm> terms;
  std::vector<EffectSpec> effects;
  std::vector<std::vector<int32_t>> lists;
  std::vector<int32_t> levels;
  std::vector<double> values;
  DesignSpec design = zeroed<DesignSpec>();
  Levelizer lev = zeroed<Levelizer>();
  ToolDesign() {
    // var returns the address of an element of vars, so that vector must not reallocate; a
    // seventeenth variable would leave the earlier pointers dangling.
    vars.reserve(16);
    texts.reserve(16);
    ptrs.reserve(16);
    lists.reserve(32);
  }
  // Keeps an index list alive as long as the design and returns its data. Moving the inner vector
  // leaves its buffer in place, so the pointer stays valid as more lists are added.
  int32_t *list(std::vector<int32_t> v) {
    lists.push_back(std::move(v));
    return lists.back().data();
  }
  VarDescriptor *var(const std::string &name, int32_t number) {
    vars.push_back(zeroed<VarDescriptor>());
    VarDescriptor &v = vars.back();
    // The copy below is unchecked and brings no terminator, so the name has to fit the
    // descriptor's array and its end is known from this length.
    v.name_length = (int16_t)name.size();
    std::memcpy(v.name, name.data(), name.size());
    v.var_number = number;
    return &v;
  }
  // Adds a class variable and returns its index, which the tests use in member lists. Each level
  // text is brought to exactly width characters, so "x" is stored as x and five blanks, and a
  // longer text would be cut.
  int32_t add_class(std::vector<std::string> level_texts, int32_t width = 6) {
    ClassVarSpec c = zeroed<ClassVarSpec>();
    c.level_count = (int32_t)level_texts.size();
    c.width = width;
    for (auto &t : level_texts) t.resize((size_t)width, ' ');
    texts.push_back(level_texts);
    ptrs.emplace_back();
    // The pointers must come from the stored copy in texts; level_texts is destroyed on return.
    for (auto &t : texts.back()) ptrs.back().push_back(t.data());
    c.level_texts = ptrs.back().data();
    classes.push_back(c);
    return (int32_t)classes.size() - 1;
  }
  // Call it after the last variable, term and effect is added: growing one of these vectors later
  // could move its data away from the pointer taken here, and the counts would be stale.
  void finish() {
    design.class_count = (int32_t)classes.size();
    design.class_vars = classes.data();
    design.continuous_count = (int32_t)continuous.size();
    design.continuous_vars = continuous.data();
    design.term_count = (int32_t)terms.size();
    design.terms = terms.data();
    design.effect_count = (int32_t)effects.size();
    design.effects = effects.data();
    // Routines such as find_level_by_text receive only an effect, so this link is how they reach
    // the design's terms and class variables.
    for (auto &e : effects) e.design = &design;
    // The tests later assign rows of this same size, which reuses the buffer, so row_levels keeps
    // seeing the current row.
    levels.resize(classes.size());
    // The extra element gives row_values real storage even when there is no continuous variable.
    values.resize(continuous.size() + 1);
    lev.design = &design;
    lev.row_levels = levels.data();
    lev.row_values = values.data();
  }
};

TEST_F(Tools, TermColumnsOfTheRow) {
  ToolDesign h;
  int32_t a = h.add_class({"x", "y"}), b = h.add_class({"p", "q", "r"}), c = h.add_class({"1", "2", "3", "4"});
  h.continuous.resize(1, zeroed<ContinuousVarSpec>());
  std::vector<int32_t> map_a = {0, 1}, map_b = {1, 2, 3};
  std::vector<int32_t *> maps = {map_a.data(), map_b.data()};
  ConstructedTerm mm = zeroed<ConstructedTerm>();
  mm.type = TERM_MULTI_MEMBER;
  mm.class_member_count = 2;
  mm.class_members = h.list({a, b});
  mm.member_level_maps = maps.data();
  mm.column_count = 4;
  ConstructedTerm coll = zeroed<ConstructedTerm>();
  coll.type = TERM_COLLECTION;
  coll.continuous_member_count = 1;
  coll.class_member_count = 2;
  coll.class_members = h.list({b, c});
  LookupSpec lookup = zeroed<LookupSpec>();
  ConstructedTerm lk = zeroed<ConstructedTerm>();
  lk.type = TERM_LOOKUP;
  lk.lookup = &lookup;
  ConstructedTerm poly = zeroed<ConstructedTerm>();
  poly.type = TERM_POLYNOMIAL;
  h.terms = {mm, coll, lk, poly};
  h.finish();
  std::vector<int32_t> out(8, 99);
  uint8_t scratch[8];
  // Both members on pooled level 1: written once.
  h.levels = {1, 0, 0};
  // The maps send level 1 of a and level 0 of b both to pooled level 1, so the count is 1, not 2.
  EXPECT_EQ(term_row_columns(&h.lev, &h.terms[0], out.data(), scratch), 1);
  EXPECT_EQ(out[0], 1);
  h.levels = {0, 2, 0};
  EXPECT_EQ(term_row_columns(&h.lev, &h.terms[0], out.data(), scratch), 2);
  EXPECT_EQ(std::vector<int32_t>(out.begin(), out.begin() + 2), (std::vector<int32_t>{0, 3}));
  // A continuous member, then members of 3 and 4 levels at levels 2 and 1.
  h.levels = {0, 2, 1};
  EXPECT_EQ(term_row_columns(&h.lev, &h.terms[1], out.data(), scratch), 2);
  // Column 0 belongs to the continuous member and is not reported. The first class block starts at
  // 1, giving 1 + 2 = 3, and the second after its 3 levels, giving 1 + 3 + 1 = 5.
  EXPECT_EQ(std::vector<int32_t>(out.begin(), out.begin() + 2), (std::vector<int32_t>{3, 5}));
  h.levels = {0, -1, 1};
  // A member without a level drops out, while the other keeps its column 5 because the block
  // offsets do not depend on the row.
  EXPECT_EQ(term_row_columns(&h.lev, &h.terms[1], out.data(), scratch), 1);
  EXPECT_EQ(out[0], 5);
  // The term in h.terms is a copy but still points to this local lookup, so the change is seen
  // without another finish.
  lookup.current_level = 2;
  EXPECT_EQ(term_row_columns(&h.lev, &h.terms[2], out.data(), scratch), 1);
  EXPECT_EQ(out[0], 2);
  lookup.current_level = -1;
  EXPECT_EQ(term_row_columns(&h.lev, &h.terms[2], out.data(), scratch), -1);
  // A polynomial term has no columns picked by a level, and the answer is -1, the same as for a
  // lookup without a current level, rather than a count of 0.
  EXPECT_EQ(term_row_columns(&h.lev, &h.terms[3], out.data(), scratch), -1);
}

TEST_F(Tools, LevelsNamedByTexts) {
  ToolDesign h;
  int32_t a = h.add_class({"x", "y"}), b = h.add_class({"p", "q", "r"});
  h.continuous.resize(1, zeroed<ContinuousVarSpec>());
  std::vector<std::string> pooled = {"left", "right"};
  std::vector<char *> pooled_ptrs = {pooled[0].data(), pooled[1].data()};
  std::vector<int32_t> pooled_lengths = {4, 5};
  ConstructedTerm mm = zeroed<ConstructedTerm>();
  mm.type = TERM_MULTI_MEMBER;
  mm.class_member_count = 2;
  mm.class_members = h.list({a, b});
  mm.column_count = 2;
  mm.pooled_texts = pooled_ptrs.data();
  mm.pooled_lengths = pooled_lengths.data();
  ConstructedTerm coll = zeroed<ConstructedTerm>();
  coll.type = TERM_COLLECTION;
  coll.continuous_member_count = 1;
  coll.class_member_count = 2;
  coll.class_members = h.list({a, b});
  h.terms = {mm, coll};
  EffectSpec e = zeroed<EffectSpec>();
  e.term_member_count = 2;
  e.term_members = h.list({0, 1});
  e.class_member_count = e.crossed_count = 2;
  e.class_members = e.crossed_members = h.list({a, b});
  // Two observed combinations, one pair of levels each: (x, p) as number 0 and (y, r) as number 1.
  e.observed_table = h.list({0, 0, 1, 2});
  e.observed_count = e.combination_count = 2;
  h.effects = {e};
  h.finish();
  const EffectSpec *ef = &h.effects[0];
  std::vector<const char *> t = {"  right "};
  // The second argument picks a part of the effect: 0 and 1 are its term members in order, 2 is
  // its own class members taken together, and 3 is out of range.
  EXPECT_EQ(find_level_by_text(ef, 0, t.data(), 1), 1) << "a short label surrounded by blanks";
  t = {"up"};
  EXPECT_EQ(find_level_by_text(ef, 0, t.data(), 1), -1);
  EXPECT_EQ(find_level_by_text(ef, 0, t.data(), 0), -1);
  // A collection: exactly one nonempty text names a level of its member.
  t = {"", " r"};
  // The result is a column of the whole term: one continuous column, the two levels of a, then
  // level 2 of b, which makes 5.
  EXPECT_EQ(find_level_by_text(ef, 1, t.data(), 2), 1 + 2 + 2);
  t = {"y", nullptr};
  // A null text counts as empty, so only "y" is left to name a level.
  EXPECT_EQ(find_level_by_text(ef, 1, t.data(), 2), 1 + 1);
  t = {"y", "r"};
  EXPECT_EQ(find_level_by_text(ef, 1, t.data(), 2), -1) << "two nonempty texts";
  t = {"", ""};
  EXPECT_EQ(find_level_by_text(ef, 1, t.data(), 2), -1);
  // The effect's own members: an observed combination.
  t = {"y", "r"};
  EXPECT_EQ(find_level_by_text(ef, 2, t.data(), 2), 1);
  t = {"x", "r"};
  // Both texts name existing levels, but the pair (0, 2) is not in the observed table.
  EXPECT_EQ(find_level_by_text(ef, 2, t.data(), 2), -1);
  EXPECT_EQ(find_level_by_text(ef, 2, t.data(), 1), -1) << "fewer texts than members";
  EXPECT_EQ(find_level_by_text(ef, 3, t.data(), 2), -1);
  // Level entries of a tuple: one per multi-member class member, the
  // collection's class members, the effect's own.
  EXPECT_EQ(effect_key_width(ef), 2 + 2 + 2);
}

// Weight belongs to the effect itself and Age only to its polynomial term, so the search has to
// cover both. Unused is in the design but in neither of them, and is not found.
TEST_F(Tools, ContinuousMembersByName) {
  ToolDesign h;
  h.continuous.resize(3, zeroed<ContinuousVarSpec>());
  h.continuous[0].var = h.var("Weight", 4);
  h.continuous[1].var = h.var("Age", -7);
  h.continuous[2].var = h.var("Unused", 9);
  ConstructedTerm t = zeroed<ConstructedTerm>();
  t.type = TERM_POLYNOMIAL;
  t.continuous_member_count = 1;
  t.continuous_members = h.list({1});
  h.terms = {t};
  EffectSpec e = zeroed<EffectSpec>();
  e.continuous_member_count = 1;
  e.continuous_members = h.list({0});
  e.term_member_count = 1;
  e.term_members = h.list({0});
  h.effects = {e};
  h.finish();
  struct Case {
    std::string name;
    int32_t number, index;
  };
  // Case and trailing blanks do not matter, but a leading blank does. Age is stored with number -7
  // and reported as 7, so a negative result can only mean that the name was not found.
  for (Case c : std::vector<Case>{{"Weight", 4, 0},
                                  {"weight  ", 4, 0},
                                  {"AGE", 7, 1},
                                  {" Age", -1, -1},
                                  {"Unused", -1, -1}}) {
    // Starting at -1 lets the failing cases pass whether the routine writes the index or leaves it
    // alone.
    int32_t index = -1;
    EXPECT_EQ(find_effect_continuous_by_name(&h.design, c.name.data(), (int32_t)c.name.size(), &index), c.number)
        << c.name;
    EXPECT_EQ(index, c.index) << c.name;
  }
  // An empty name gives 0, distinct from the -1 of an unknown name, and the index pointer may be
  // null.
  EXPECT_EQ(find_effect_continuous_by_name(&h.design, "", 0, nullptr), 0);
  h.effects[0].continuous_member_count = 0;
  h.effects[0].term_member_count = 0;
  EXPECT_EQ(find_effect_continuous_by_name(&h.design, "Age", 3, nullptr), 0) << "no continuous member at all";
}

// Level scores: an outer member with scores multiplies each column by the
// score of the level the column stands for; one without keeps only the
// columns of the row's level.
TEST_F(Tools, LevelScoresInEffectColumns) {
  ToolDesign h;
  int32_t a = h.add_class({"x", "y", "z"}), b = h.add_class({"p", "q"});
  EffectSpec e = zeroed<EffectSpec>();
  e.class_member_count = e.outer_count = 2;
  e.class_members = e.outer_members = h.list({a, b});
  e.crossed_members = e.class_members;
  e.column_count = e.combination_count = 6;
  e.column_table_width = 2;
  std::vector<int32_t> table;
  // Row j of the table holds the levels of a and b for column j, with a varying fastest: column 4
  // is (1, 1).
  for (int32_t j = 0; j < 6; ++j) {
    table.push_back(j % 3);
    table.push_back(j / 3);
  }
  e.column_table = table.data();
  h.effects = {e};
  h.finish();
  std::vector<EffectRowValue> ev(1, zeroed<EffectRowValue>());
  ev[0].value = 2.0;
  // finish does not set the effect values, so they are attached here.
  h.design.effect_values = ev.data();
  double scores_a[3] = {10, 20, 30};
  double *scores[2] = {scores_a, nullptr};
  h.lev.level_scores = scores;
  h.levels = {1, 1};
  // The fill of 9 shows that columns which do not apply are overwritten with 0.
  std::vector<double> out(6, 9.0);
  EXPECT_EQ(compute_effect_columns(&h.lev, 0, out.data()), 1);
  // b has no scores and is at level 1, which leaves columns 3 to 5. There the effect value 2 is
  // multiplied by the scores 10, 20 and 30, and the row's own level of a plays no part.
  EXPECT_EQ(out, (std::vector<double>{0, 0, 0, 20, 40, 60}));
}

}  // namespace
}  // namespace levlib_test
