// Knot vectors of B-spline terms and the values of every kind of
// constructed term, against their definitions.
#include "levlib_test.h"

namespace levlib_test {
namespace {

constexpr double kEps0 = 1.110223024625157e-13;

class Terms : public LevTest {
 protected:
  // A design over z (values as given) with one spline term, values not
  // standardized; the knot spec stays the caller's.
  Levelizer *spline_design(const std::string &name, const std::vector<double> &zs, KnotSpec *k,
                           int32_t *result = nullptr) {
    std::string text = "z\n";
    for (double z : zs) text += std::to_string(z) + "\n";
    write(name + ".csv", text);
    HostDataSet *ds = open(name);
    Request req(ds);
    req.flags = DESIGN_NO_NAMES | DESIGN_NO_STANDARDIZE;
    req.add_continuous("z");
    ConstructedTerm t = zeroed<ConstructedTerm>();
    t.type = TERM_SPLINE;
    t.continuous_member_count = 1;
    t.continuous_members = req.take<int32_t>(1);
    t.variable_count = 1;
    t.needs_sorted_values = 1;
    t.knots = k;
    req.terms.push_back(t);
    req.add_effect({}, {}, {}, {0});
    Levelizer *lev = req.build();
    int32_t rc = levelize_design(lev);
    if (result) *result = rc;
    else EXPECT_EQ(rc, LEVELIZE_OK);
    return lev;
  }
  static KnotSpec bspline(int32_t method, int32_t n, int32_t degree) {
    KnotSpec k = zeroed<KnotSpec>();
    k.bspline = 1;
    k.method = (uint8_t)method;
    k.knot_count = n;
    k.degree = degree;
    k.lower_bound = missing_std();
    k.upper_bound = missing_std();
    return k;
  }
  static std::vector<double> knots_of(const KnotSpec &k) {
    return std::vector<double>(k.knot_vectors[0], k.knot_vectors[0] + k.knots_per_variable[0]);
  }
  // The term's values at x.
  static std::vector<double> values_at(Levelizer *lev, double x) {
    ConstructedTerm &t = lev->design->terms[0];
    lev->row_values[0] = x;
    t.values_done = 0;
    compute_term_values(lev, &t);
    return span(t.values, t.value_count);
  }
};

// The knot vectors of the B-spline methods, worked out by hand.
TEST_F(Terms, BsplineKnotVectors) {
  const double lo1 = -kEps0, hi1 = 10 + kEps0;
  ASSERT_NE(10 + kEps0, 10.0);
  struct Case {
    const char *what;
    int32_t method, n, degree;
    uint8_t repeat;
    double lower;
    std::vector<double> knots;
    int32_t columns;
  };
  std::vector<Case> cases = {
      {"equal spacing extended beyond the range", KNOT_EQUAL, 1, 3, 0, missing_std(), {-10, -5, lo1, 5, hi1, 15, 20}, 5},
      {"the alternative code alike", KNOT_EQUAL_ALT, 1, 3, 0, missing_std(), {-10, -5, lo1, 5, hi1, 15, 20}, 5},
      {"repeated boundary", KNOT_EQUAL, 1, 3, 1, missing_std(), {lo1, lo1, lo1, 5, hi1, hi1, hi1}, 5},
      {"a lower bound below the range", KNOT_EQUAL, 1, 3, 0, -6, {-6, -6 + (lo1 + 6) / 2, lo1, 5, hi1, 15, 20}, 5},
      {"a lower bound at the range is ignored", KNOT_EQUAL, 1, 3, 0, 0.0, {-10, -5, lo1, 5, hi1, 15, 20}, 5},
  };
  for (const Case &c : cases) {
    KnotSpec k = bspline(c.method, c.n, c.degree);
    k.repeat_boundary = c.repeat;
    k.lower_bound = c.lower;
    Levelizer *lev = spline_design("b", {0, 10, 5}, &k);
    EXPECT_EQ(knots_of(k), c.knots) << c.what;
    EXPECT_EQ(k.columns_per_variable, c.columns) << c.what;
    EXPECT_EQ(lev->design->terms[0].column_count, c.columns) << c.what;
  }
  // Degree 0: the upper part is one widened boundary.
  KnotSpec zero = bspline(KNOT_EQUAL, 2, 0);
  spline_design("z", {0, 3}, &zero);
  EXPECT_EQ(knots_of(zero), (std::vector<double>{1, 2, 3 + kEps0}));
  EXPECT_EQ(zero.columns_per_variable, 3);
  // Degree 12 widens by eps0 times 100.
  KnotSpec twelve = bspline(KNOT_EQUAL, 1, 12);
  twelve.repeat_boundary = 1;
  spline_design("t", {0, 10}, &twelve);
  EXPECT_NEAR(twelve.knot_vectors[0][0], -1.110223024625157e-11, 1e-26);
  // At 1e300 the step grows by powers of ten until it changes the value.
  KnotSpec big = bspline(KNOT_EQUAL, 1, 1);
  big.repeat_boundary = 1;
  spline_design("g", {1e300, 2e300}, &big);
  double step = kEps0, expected = 1e300;
  for (int j = 0; j < 400 && expected == 1e300; ++j, step *= 10) expected = 1e300 - step;
  EXPECT_LT(big.knot_vectors[0][0], 1e300);
  EXPECT_EQ(big.knot_vectors[0][0], expected);
}

TEST_F(Terms, ListedKnotsOutsideTheRange) {
  double at_range[2] = {0, 10}, below[2] = {-1, 10};
  KnotSpec ok = bspline(KNOT_LIST, 2, 2);
  ok.listed = at_range;
  spline_design("l", {0, 10}, &ok);
  EXPECT_EQ(ok.columns_per_variable, 2 + 2 + 2 + 1 - 2);
  KnotSpec bad = bspline(KNOT_LIST, 2, 2);
  bad.listed = below;
  int32_t rc = 0;
  Levelizer *lev = spline_design("l", {0, 10}, &bad, &rc);
  EXPECT_EQ(rc, LEVELIZE_SECOND_PASS);
  EXPECT_TRUE(has_message(174, 63));
  EXPECT_GE(lev->design->status, 112);
  // A whole listed vector whose first interior knot lies below the range.
  double vector[7] = {-3, -2, -1, 5, 10, 12, 13};
  KnotSpec whole = bspline(KNOT_LIST_WITH_BOUNDARY, 7, 2);
  whole.listed = vector;
  lev = spline_design("l", {0, 10}, &whole, &rc);
  EXPECT_EQ(rc, LEVELIZE_SECOND_PASS);
  EXPECT_TRUE(has_message(174, 91));
  vector[2] = 0;
  KnotSpec fine = bspline(KNOT_LIST_WITH_BOUNDARY, 7, 2);
  fine.listed = vector;
  spline_design("l", {0, 10}, &fine);
  EXPECT_EQ(knots_of(fine), std::vector<double>(vector, vector + 7));
  EXPECT_EQ(fine.columns_per_variable, 7 + 1 - 2);
}

// B-spline values by the textbook Cox-de Boor recursion, on the knot vector
// extended by one knot at each end (the outermost columns belong to the
// splines that reach past the vector).
double cox_de_boor(const std::vector<double> &t, int i, int k, double x) {
  if (k == 0) return t[(size_t)i] <= x && x < t[(size_t)i + 1] ? 1.0 : 0.0;
  double a = 0, b = 0;
  double da = t[(size_t)i + k] - t[(size_t)i], db = t[(size_t)i + k + 1] - t[(size_t)i + 1];
  if (da > 0) a = (x - t[(size_t)i]) / da * cox_de_boor(t, i, k - 1, x);
  if (db > 0) b = (t[(size_t)i + k + 1] - x) / db * cox_de_boor(t, i + 1, k - 1, x);
  return a + b;
}

TEST_F(Terms, BsplineBasisIsTheCoxDeBoorBasis) {
  double listed[3] = {1, 2.5, 7};
  for (int32_t degree : {1, 2, 3}) {
    KnotSpec k = bspline(KNOT_LIST, 3, degree);
    k.listed = listed;
    Levelizer *lev = spline_design("s", {0, 10, 4}, &k);
    std::vector<double> t = knots_of(k);
    // Extended: one knot below and one above.
    std::vector<double> ext;
    ext.push_back(t.front() - 5);
    ext.insert(ext.end(), t.begin(), t.end());
    ext.push_back(t.back() + 5);
    int32_t columns = k.columns_per_variable;
    ASSERT_EQ(columns, (int32_t)t.size() + 1 - degree);
    for (double x : {0.0, 0.3, 1.0, 2.5, 4.0, 6.99, 7.0, 9.5, 10.0}) {
      std::vector<double> v = values_at(lev, x);
      ASSERT_EQ((int32_t)v.size(), columns);
      double sum = 0;
      for (double b : v) sum += b;
      EXPECT_NEAR(sum, 1.0, 1e-14) << "degree " << degree << " x " << x;
      // Column c is the spline starting at extended knot c.
      for (int32_t c = 0; c < columns; ++c)
        EXPECT_NEAR(v[(size_t)c], cox_de_boor(ext, c, degree, x), 1e-14) << "degree " << degree << " x " << x
                                                                         << " column " << c;
    }
  }
}

TEST_F(Terms, TruncatedPowerAndNaturalBases) {
  auto pos = [](double u, int h) { return u > 0 ? std::pow(u, h) : 0.0; };
  double two_knots[2] = {2, 5};
  KnotSpec k = zeroed<KnotSpec>();
  k.method = KNOT_LIST;
  k.knot_count = 2;
  k.listed = two_knots;
  k.degree = 2;
  k.poly_part = 2;
  Levelizer *lev = spline_design("p", {0, 10}, &k);
  auto near = [](const std::vector<double> &got, const std::vector<double> &expected, double x) {
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], expected[i], 1e-13 * std::max(1.0, std::fabs(expected[i]))) << x << " column " << i;
  };
  for (double x : {0.0, 3.0, 7.5}) near(values_at(lev, x), {1, x, x * x, pos(x - 2, 2), pos(x - 5, 2)}, x);
  // A repeated knot lowers the power: degree 1 gives a step column.
  double repeated[2] = {4, 4};
  KnotSpec step = zeroed<KnotSpec>();
  step.method = KNOT_LIST;
  step.knot_count = 2;
  step.listed = repeated;
  step.degree = 1;
  lev = spline_design("p", {0, 10}, &step);
  EXPECT_EQ(values_at(lev, 5), (std::vector<double>{1, 1}));
  EXPECT_EQ(values_at(lev, 3), (std::vector<double>{0, 0}));
  // The restricted cubic basis over the last two knots.
  double four[4] = {0, 1, 2, 3};
  KnotSpec natural = zeroed<KnotSpec>();
  natural.natural = 1;
  natural.method = KNOT_LIST;
  natural.knot_count = 4;
  natural.listed = four;
  natural.poly_part = 2;
  lev = spline_design("n", {0, 3}, &natural);
  for (double x : {-1.0, 0.0, 0.5, 1.5, 2.5, 3.0}) {
    double f = pos(x - 3, 3), g = (pos(x - 2, 3) - f) / (3 - 2);
    std::vector<double> expected = {1, x, (pos(x - 0, 3) - f) / (3 - 0) - g, (pos(x - 1, 3) - f) / (3 - 1) - g};
    std::vector<double> got = values_at(lev, x);
    near(got, expected, x);
    if (x <= 0) EXPECT_TRUE(got[2] == 0 && got[3] == 0) << "both spline columns are 0 below the first knot";
  }
  double only_two[2] = {0, 3};
  KnotSpec short_natural = natural;
  short_natural.knot_count = 2;
  short_natural.listed = only_two;
  lev = spline_design("n", {0, 3}, &short_natural);
  EXPECT_EQ(values_at(lev, 2), (std::vector<double>{1, 2}));
}

// A design by hand for the term routines that read only the current row.
struct TermDesign {
  std::vector<ClassVarSpec> classes;
  std::vector<ContinuousVarSpec> continuous;
  std::vector<ConstructedTerm> terms;
  std::vector<EffectSpec> effects;
  std::vector<EffectRowValue> effect_values;
  std::vector<int32_t> levels;
  std::vector<double> values;
  DesignSpec design = zeroed<DesignSpec>();
  Levelizer lev = zeroed<Levelizer>();
  void finish(uint8_t flags = 0) {
    design.flags = flags;
    design.class_count = (int32_t)classes.size();
    design.class_vars = classes.data();
    design.continuous_count = (int32_t)continuous.size();
    design.continuous_vars = continuous.data();
    design.term_count = (int32_t)terms.size();
    design.terms = terms.data();
    design.effect_count = (int32_t)effects.size();
    design.effects = effects.data();
    effect_values.assign(effects.size(), zeroed<EffectRowValue>());
    for (auto &v : effect_values) v.value = 1.0;
    design.effect_values = effect_values.data();
    int32_t columns = 0;
    for (auto &e : effects) {
      e.design = &design;
      e.first_column = columns;
      columns += e.column_count;
    }
    design.column_count = columns;
    levels.resize(classes.size());
    values.resize(continuous.size() + 1);
    lev.design = &design;
    lev.row_levels = levels.data();
    lev.row_values = values.data();
  }
  std::vector<double> evaluate(int32_t t) {
    terms[(size_t)t].values_done = 0;
    if (terms[(size_t)t].shared_values) terms[(size_t)terms[(size_t)t].canonical_term].values_done = 0;
    compute_term_values(&lev, &terms[(size_t)t]);
    return span(terms[(size_t)t].values, terms[(size_t)t].value_count);
  }
};

ClassVarSpec levels_only(int32_t L) {
  ClassVarSpec c = zeroed<ClassVarSpec>();
  c.level_count = L;
  c.param = PARAM_EFF;
  c.reference = L - 1;
  return c;
}

TEST_F(Terms, MultiMemberTerms) {
  TermDesign h;
  h.classes = {levels_only(2), levels_only(2)};
  h.continuous.resize(2, zeroed<ContinuousVarSpec>());
  // Pooled levels: member 0's levels are pooled 0 and 1, member 1's 1 and 2.
  std::vector<int32_t> map0 = {0, 1}, map1 = {1, 2}, members = {0, 1}, weights = {0, 1};
  std::vector<int32_t *> maps = {map0.data(), map1.data()};
  std::vector<double> v(3);
  ConstructedTerm t = zeroed<ConstructedTerm>();
  t.type = TERM_MULTI_MEMBER;
  t.class_member_count = 2;
  t.class_members = members.data();
  t.member_level_maps = maps.data();
  t.values = v.data();
  t.value_count = t.column_count = 3;
  h.terms = {t};
  h.finish();
  // Unweighted: a shared pooled level gathers both members.
  h.levels = {1, 0};
  EXPECT_EQ(h.evaluate(0), (std::vector<double>{0, 2, 0}));
  h.levels = {-1, 1};
  EXPECT_EQ(h.evaluate(0), (std::vector<double>{0, 0, 1}));
  // Weighted by the continuous members, normalized by the weight sum.
  h.terms[0].continuous_member_count = 2;
  h.terms[0].continuous_members = weights.data();
  h.terms[0].normalize_weights = 1;
  h.levels = {0, 1};
  h.values = {3, 1};
  EXPECT_EQ(h.evaluate(0), (std::vector<double>{0.75, 0, 0.25}));
  EXPECT_EQ(h.terms[0].weight_sum, 4);
  // Weights that cancel exactly keep their entries; a tiny sum clears them.
  h.values = {1, -1};
  EXPECT_EQ(h.evaluate(0), (std::vector<double>{1, 0, -1}));
  h.values = {1e-13, 0};
  EXPECT_EQ(h.evaluate(0), (std::vector<double>{0, 0, 0}));
}

TEST_F(Terms, CollectionPolynomialAndSharedTerms) {
  TermDesign h;
  h.classes = {levels_only(3), levels_only(2)};
  h.classes[1].param = PARAM_REF;
  h.classes[1].reference = 1;
  h.continuous.resize(3, zeroed<ContinuousVarSpec>());
  std::vector<int32_t> cont = {0}, members = {0, 1}, poly_vars = {1, 2};
  std::vector<double> cv(6), pv(5), sv(6);
  ConstructedTerm c = zeroed<ConstructedTerm>();
  c.type = TERM_COLLECTION;
  c.continuous_member_count = 1;
  c.continuous_members = cont.data();
  c.class_member_count = 2;
  c.class_members = members.data();
  c.values = cv.data();
  c.value_count = c.column_count = 6;
  // Two variables to degree 2: z0, z1, z0 z0, z0 z1, z1 z1.
  PolySpec ps = zeroed<PolySpec>();
  std::vector<int32_t> ends = {2, 5}, starts = {0, 1};
  std::vector<double> locations = {1, 0}, scales = {2, 1};
  ps.degree = 2;
  ps.degree_ends = ends.data();
  ps.start_index = starts.data();
  ps.locations = locations.data();
  ps.scales = scales.data();
  ps.standardize = POLY_SUBTRACT_LOCATION | POLY_DIVIDE_BY_SCALE;
  ConstructedTerm p = zeroed<ConstructedTerm>();
  p.type = TERM_POLYNOMIAL;
  p.continuous_member_count = 2;
  p.continuous_members = poly_vars.data();
  p.variable_count = 2;
  p.poly = &ps;
  p.values = pv.data();
  p.value_count = p.column_count = 5;
  // A term that shares the collection's values.
  ConstructedTerm shared = c;
  shared.values = sv.data();
  shared.shared_values = 1;
  shared.canonical_term = 0;
  h.terms = {c, p, shared};
  h.finish();
  h.values = {4.5, 5, 3};
  h.levels = {2, 0};
  EXPECT_EQ(h.evaluate(0), (std::vector<double>{4.5, 0, 0, 1, 1, 0}));
  // The first member without a level: its block stays zero, the second's
  // indicator lands in its own block.
  h.levels = {-1, 1};
  EXPECT_EQ(h.evaluate(0), (std::vector<double>{4.5, 0, 0, 0, 0, 1}));
  // Coded: each member's coding, L - 1 columns.
  h.design.flags = DESIGN_CODED;
  h.terms[0].value_count = 4;
  h.levels = {2, 0};
  EXPECT_EQ(h.evaluate(0), (std::vector<double>{4.5, -1, -1, 1}));
  h.design.flags = 0;
  h.terms[0].value_count = 6;
  // The polynomial: z0 = (5 - 1) / 2 = 2, z1 = 3.
  EXPECT_EQ(h.evaluate(1), (std::vector<double>{2, 3, 4, 6, 9}));
  h.values[2] = missing_std();
  std::vector<double> missing = h.evaluate(1);
  EXPECT_EQ(missing[0], 2);
  EXPECT_TRUE(std::isnan(missing[1]));
  EXPECT_EQ(missing[2], 4);
  EXPECT_TRUE(is_missing_value(missing[3]) && is_missing_value(missing[4]));
  EXPECT_EQ(double_bits(missing[3]), double_bits(missing_std()));
  // Shared values are computed once per row, into the canonical term.
  h.values = {1, 1, 1};
  h.levels = {0, 0};
  for (auto &t : h.terms) t.values_done = 0;
  compute_term_values(&h.lev, &h.terms[2]);
  EXPECT_EQ(span(cv.data(), 6), (std::vector<double>{1, 1, 0, 0, 1, 0}));
  EXPECT_EQ(h.terms[0].values_done, 1);
  h.values[0] = 99;
  compute_term_values(&h.lev, &h.terms[0]);
  EXPECT_EQ(cv[0], 1) << "computed once per row";
}

TEST_F(Terms, MemberMapsColumnLevelsAndEffectAssembly) {
  TermDesign h;
  h.classes = {levels_only(2), levels_only(3), levels_only(2)};
  h.continuous.resize(1, zeroed<ContinuousVarSpec>());
  std::vector<int32_t> mm_members = {0, 1}, coll_members = {1}, coll_cont = {0}, own = {2};
  std::vector<int32_t> map0 = {0, 1}, map1 = {1, 2, 3};
  std::vector<int32_t *> maps = {map0.data(), map1.data()};
  std::vector<double> mv(4), cv(4);
  ConstructedTerm mm = zeroed<ConstructedTerm>();
  mm.type = TERM_MULTI_MEMBER;
  mm.class_member_count = 2;
  mm.class_members = mm_members.data();
  mm.member_level_maps = maps.data();
  mm.values = mv.data();
  mm.value_count = mm.column_count = 4;
  ConstructedTerm coll = zeroed<ConstructedTerm>();
  coll.type = TERM_COLLECTION;
  coll.continuous_member_count = 1;
  coll.continuous_members = coll_cont.data();
  coll.class_member_count = 1;
  coll.class_members = coll_members.data();
  coll.values = cv.data();
  coll.value_count = coll.column_count = 4;
  h.terms = {mm, coll};
  // One effect: the two terms crossed with class variable 2 (two observed
  // combinations): 4 x 4 x 2 columns.
  std::vector<int32_t> term_members = {0, 1};
  EffectSpec e = zeroed<EffectSpec>();
  e.term_member_count = 2;
  e.term_members = term_members.data();
  e.class_member_count = 1;
  e.class_members = own.data();
  e.crossed_members = own.data();
  e.crossed_count = 1;
  std::vector<int32_t> observed = {0, 1};
  e.observed_table = observed.data();
  e.observed_count = e.combination_count = 2;
  e.column_count = 32;
  h.effects = {e};
  h.finish();
  ASSERT_EQ(build_term_member_maps(host_task_pool(nullptr), &h.design), 0);
  EXPECT_EQ(std::vector<int32_t>(h.terms[0].member_levels, h.terms[0].member_levels + 8),
            (std::vector<int32_t>{0, 1, -1, -1, -1, 0, 1, 2}));
  EXPECT_EQ(std::vector<int32_t>(h.terms[1].collection_member_levels, h.terms[1].collection_member_levels + 3),
            (std::vector<int32_t>{0, 1, 2}));
  ASSERT_EQ(build_effect_column_table(&h.lev, 0, nullptr, host_task_pool(nullptr)), 0);
  ASSERT_EQ(effect_key_width(&h.effects[0]), 2 + 1 + 1);
  // Column 13: term 0 column 1, term 1 column 2, combination 1.
  std::vector<int32_t> out(4);
  EXPECT_EQ(expand_column_levels(&h.effects[0], 13, out.data()), 1);
  EXPECT_EQ(out, (std::vector<int32_t>{1, 0, 1, 1}));
  // Column 2 of term 1 is the collection's continuous column: no class level.
  EXPECT_EQ(expand_column_levels(&h.effects[0], 0, out.data()), 1);
  EXPECT_EQ(out, (std::vector<int32_t>{0, -1, -1, 0}));
  // The effect's columns: mm (x) coll (x) own block.
  h.levels = {1, 0, 1};
  h.values = {2.0};
  h.effect_values[0] = {1.0, 1, 0};
  std::vector<double> row(32, 5.0);
  EXPECT_EQ(compute_effect_block(&h.lev, 0, row.data()), 2);
  std::vector<double> expected(32, 0.0);
  // mm values: member 0 level 1 -> pooled 1, member 1 level 0 -> pooled 1: (0, 2, 0, 0);
  // coll values: (2, 1, 0, 0).
  double m[4] = {0, 2, 0, 0}, c[4] = {2, 1, 0, 0};
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b) expected[(size_t)(a * 8 + b * 2 + 1)] = m[a] * c[b];
  EXPECT_EQ(row, expected);
  // A run of one effect gives the same columns.
  std::vector<double> run(32, 5.0);
  EXPECT_EQ(compute_effect_run(&h.lev, 0, 0, run.data()), 32);
  EXPECT_EQ(run, expected);
}

}  // namespace
}  // namespace levlib_test
