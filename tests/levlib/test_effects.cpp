// Effect containment and effect column averages.
#include "levlib_test.h"

namespace levlib_test {
namespace {

class Effects : public LevTest {};

struct EffectDesign {
  std::vector<ClassVarSpec> classes;
  std::vector<ContinuousVarSpec> continuous;
  std::vector<ConstructedTerm> terms;
  std::vector<EffectSpec> effects;
  std::vector<std::vector<int32_t>> lists;
  LevelizerHead head = zeroed<LevelizerHead>();
  DesignSpec design = zeroed<DesignSpec>();
  Levelizer lev = zeroed<Levelizer>();
  EffectDesign() { lists.reserve(64); }
  int32_t *list(std::vector<int32_t> v) {
    lists.push_back(std::move(v));
    return lists.back().data();
  }
  void add(std::vector<int32_t> cls, std::vector<int32_t> cont = {}, std::vector<int32_t> terms_ = {}) {
    EffectSpec e = zeroed<EffectSpec>();
    e.class_member_count = e.crossed_count = (int32_t)cls.size();
    e.class_members = e.crossed_members = list(cls);
    e.continuous_member_count = (int32_t)cont.size();
    e.continuous_members = list(cont);
    e.term_member_count = (int32_t)terms_.size();
    e.term_members = list(terms_);
    effects.push_back(e);
  }
  void finish(uint8_t flags = 0) {
    head.pool = host_task_pool(nullptr);
    design.flags = flags;
    design.class_count = (int32_t)classes.size();
    design.class_vars = classes.data();
    design.continuous_count = (int32_t)continuous.size();
    design.continuous_vars = continuous.data();
    design.term_count = (int32_t)terms.size();
    design.terms = terms.data();
    design.effect_count = (int32_t)effects.size();
    design.effects = effects.data();
    int32_t columns = 0;
    for (auto &e : effects) {
      e.design = &design;
      e.first_column = columns;
      columns += e.column_count;
    }
    design.column_count = columns;
    lev.head = &head;
    lev.design = &design;
  }
};

struct Result {
  std::vector<std::vector<int32_t>> contained, containing;
};

Result containment(EffectDesign &h, int32_t mode, int32_t mode2, int32_t *rc) {
  size_t n = h.effects.size();
  std::vector<int32_t> containing_counts(n, 0), contained_counts(n, 0);
  std::vector<int32_t *> containing(n, nullptr), contained(n, nullptr);
  EffectContainment req = zeroed<EffectContainment>();
  req.levelizer = &h.lev;
  req.pool = host_task_pool(nullptr);
  req.use_pool = 1;
  req.mode = mode;
  req.mode2 = mode2;
  req.containing_counts = containing_counts.data();
  req.contained_counts = contained_counts.data();
  req.containing_lists = containing.data();
  req.contained_lists = contained.data();
  *rc = build_effect_containment(&req);
  Result r;
  for (size_t e = 0; e < n; ++e) {
    r.contained.emplace_back(contained[e], contained[e] + contained_counts[e]);
    r.containing.emplace_back(containing[e], containing[e] + containing_counts[e]);
  }
  return r;
}

TEST_F(Effects, Containment) {
  EffectDesign h;
  h.classes.resize(3, zeroed<ClassVarSpec>());
  h.continuous.resize(2, zeroed<ContinuousVarSpec>());
  PolySpec ps = zeroed<PolySpec>();
  ConstructedTerm poly = zeroed<ConstructedTerm>();
  poly.type = TERM_POLYNOMIAL;
  poly.continuous_member_count = 2;
  poly.continuous_members = h.list({1, 0});
  poly.poly = &ps;
  h.terms = {poly};
  h.add({});            // 0: the intercept
  h.add({0});           // 1: A
  h.add({0, 1});        // 2: A*B
  h.add({0, 1, 2});     // 3: A*B*D
  h.add({1, 0});        // 4: B*A
  h.add({}, {0});       // 5: x
  h.add({}, {0, 1});    // 6: x*z
  h.add({}, {}, {0});   // 7: the polynomial of z and x
  h.finish();
  int32_t rc = -1;
  using L = std::vector<std::vector<int32_t>>;
  Result all = containment(h, 1, 0, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(all.contained, (L{{}, {}, {1}, {1, 2, 4}, {1}, {}, {5}, {5}}));
  EXPECT_EQ(all.containing, (L{{}, {2, 3, 4}, {3}, {}, {3}, {6, 7}, {}, {}}));
  // The class comparator: effects without class members are unrelated.
  Result classes = containment(h, 2, 0, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(classes.contained, (L{{}, {}, {1}, {1, 2, 4}, {1}, {}, {}, {}}));
  // mode 0 with mode2 3 is the full comparator; other modes compute nothing.
  EXPECT_EQ(containment(h, 0, 3, &rc).contained, all.contained);
  EXPECT_EQ(containment(h, 0, 0, &rc).contained, (L(8)));
  EXPECT_EQ(rc, 0);
  // A polynomial kept whole compares as a term.
  ps.expand_members = 1;
  EXPECT_EQ(containment(h, 1, 0, &rc).contained[7], (std::vector<int32_t>{}));
  ps.expand_members = 0;
  // Without an intercept the first effect takes part.
  h.design.flags = DESIGN_NO_INTERCEPT;
  Result no_intercept = containment(h, 1, 0, &rc);
  EXPECT_EQ(no_intercept.containing[0], (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7}))
      << "an effect without members is contained by every other";
  // The comparators themselves.
  std::vector<EffectKeySet> sets(2, zeroed<EffectKeySet>());
  int32_t a[2] = {3, 4}, b[2] = {4, 3};
  sets[0].class_list = a;
  sets[0].class_count = 2;
  sets[1].class_list = b;
  sets[1].class_count = 2;
  EXPECT_EQ(compare_effects_containment(0, 1, sets.data()), 0);
  EXPECT_EQ(compare_effects_containment(1, 1, sets.data()), 0);
  sets[1].class_count = 1;
  EXPECT_EQ(compare_effects_containment(0, 1, sets.data()), 1);
  EXPECT_EQ(compare_effects_containment(1, 0, sets.data()), -1);
  int32_t x[1] = {0};
  sets[1].continuous_list = x;
  sets[1].continuous_count = 1;
  EXPECT_EQ(compare_effects_containment(0, 1, sets.data()), 999) << "more class members, fewer continuous";
  std::vector<EffectKeySet> empty(2, zeroed<EffectKeySet>());
  EXPECT_EQ(compare_class_effects_containment(0, 1, empty.data()), 999);
  EXPECT_EQ(compare_effects_containment(0, 1, empty.data()), 0);
  // No effects at all.
  EffectDesign none;
  none.finish();
  EffectContainment req = zeroed<EffectContainment>();
  req.levelizer = &none.lev;
  req.mode = 1;
  EXPECT_EQ(build_effect_containment(&req), -2);
}

TEST_F(Effects, ColumnAverages) {
  EffectDesign h;
  auto two_levels = []() {
    ClassVarSpec c = zeroed<ClassVarSpec>();
    c.level_count = 2;
    return c;
  };
  h.classes = {two_levels(), two_levels()};
  h.continuous.resize(1, zeroed<ContinuousVarSpec>());
  KnotSpec knots = zeroed<KnotSpec>();
  ConstructedTerm spline = zeroed<ConstructedTerm>();
  spline.type = TERM_SPLINE;
  spline.knots = &knots;
  spline.column_count = 2;
  ConstructedTerm poly = zeroed<ConstructedTerm>();
  poly.type = TERM_POLYNOMIAL;
  poly.column_count = 2;
  ConstructedTerm coll = zeroed<ConstructedTerm>();
  coll.type = TERM_COLLECTION;
  coll.continuous_member_count = 1;
  coll.continuous_members = h.list({0});
  coll.class_member_count = 1;
  coll.class_members = h.list({0});
  coll.column_count = 3;
  h.terms = {spline, poly, coll};
  h.add({0});             // 0: class only, 2 columns
  h.add({0}, {}, {0});    // 1: spline x class, 4 columns
  h.add({0, 1}, {}, {1}); // 2: polynomial x two class variables, 4 columns
  h.add({}, {}, {0});     // 3: spline alone, 2 columns
  h.add({}, {}, {2});     // 4: collection with a continuous member, 3 columns
  int32_t counts[5] = {2, 4, 4, 2, 3}, combos[5] = {2, 2, 2, 1, 1};
  for (int e = 0; e < 5; ++e) {
    h.effects[(size_t)e].column_count = counts[e];
    h.effects[(size_t)e].combination_count = combos[e];
  }
  // Column tables: the term column, then the class combination.
  h.effects[1].column_table = h.list({0, 0, 0, 1, 1, 0, 1, 1});
  h.effects[1].column_table_width = 2;
  h.finish();
  double sentinel[2] = {-1, -1};
  h.effects[0].effect_buffer = sentinel;
  std::vector<double> V = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  std::vector<double> out(5);
  double divisors[5] = {0, missing_std(), 4, 1, 1};
  average_effect_columns(&h.lev, V.data(), out.data(), divisors, 2.0);
  // Totals times 2; a zero or missing divisor leaves the total undivided.
  EXPECT_EQ(out, (std::vector<double>{2 * 3, 2 * 18, 2 * 34 / 4.0, 2 * 23, 2 * 42}));
  EXPECT_EQ(h.effects[0].effect_buffer, sentinel) << "an effect of class members only keeps its buffer";
  // Spline x class: columns with the same spline column share their mean, times 2.
  EXPECT_EQ(span(h.effects[1].effect_buffer, 4), (std::vector<double>{7, 7, 11, 11}));
  // Polynomial x two class variables: block totals times 2, halved.
  EXPECT_EQ(span(h.effects[2].effect_buffer, 4), (std::vector<double>{15, 15, 19, 19}));
  // A spline alone: its columns times 2.
  EXPECT_EQ(span(h.effects[3].effect_buffer, 2), (std::vector<double>{22, 24}));
  // A collection without class members in the effect: 2 M x the continuous
  // column, M for the class columns (M = 2 members).
  EXPECT_EQ(span(h.effects[4].effect_buffer, 3), (std::vector<double>{2 * 2 * 13, 2, 2}));
  // Nothing without the vectors.
  std::vector<double> untouched = {5, 5, 5, 5, 5};
  average_effect_columns(&h.lev, nullptr, untouched.data(), nullptr, 1.0);
  EXPECT_EQ(untouched, (std::vector<double>(5, 5.0)));
}

}  // namespace
}  // namespace levlib_test

namespace levlib_test {
namespace {

// A collection term crossed with a class variable in a coded design: the
// class member's block has level_count - 1 columns, inside the effect.
TEST_F(Effects, CollectionAveragesOfACodedDesign) {
  EffectDesign h;
  ClassVarSpec c = zeroed<ClassVarSpec>();
  c.level_count = 2;
  h.classes = {c, c};
  h.continuous.resize(1, zeroed<ContinuousVarSpec>());
  ConstructedTerm coll = zeroed<ConstructedTerm>();
  coll.type = TERM_COLLECTION;
  coll.continuous_member_count = 1;
  coll.continuous_members = h.list({0});
  coll.class_member_count = 1;
  coll.class_members = h.list({1});
  coll.column_count = 2;
  h.terms = {coll};
  h.add({0}, {}, {0});
  h.effects[0].combination_count = 1;
  h.effects[0].column_count = 2;
  h.finish(DESIGN_CODED);
  double V[2] = {3, 4}, out[1];
  average_effect_columns(&h.lev, V, out, nullptr, 0.5);
  EXPECT_EQ(out[0], 3.5);
  // Each block holds one column: its own value times s and M = 2.
  EXPECT_EQ(span(h.effects[0].effect_buffer, 2), (std::vector<double>{3, 4}));
}

}  // namespace
}  // namespace levlib_test
