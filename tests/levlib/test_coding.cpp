// Class-level coding by parameterization, coded level tables, effect
// columns and design rows, against the defining formulas.
#include "levlib_test.h"

namespace levlib_test {
namespace {

// Checks the design-coding routines at three depths: the coding of one class level, the tables and
// columns of one effect, and whole design rows with their crossproducts. Two tests run
// levelization on small CSV data, one to get a coding matrix and one to reach the column limit;
// the others fill records by hand and call a routine directly. For a design, members and effects
// come first, then finish links them and lays out the columns, and after that a test sets the
// row's levels, values and combinations. Expected numbers are written out or recomputed from
// definitions, and output buffers often start with a filler value so that an unwritten column
// shows.
class Coding : public LevTest {};

// Every non-matrix parameterization against its table of codings.
TEST_F(Coding, CodingOfEveryDirectParameterization) {
  // A level's coding has L - 1 columns, so each case lists L rows of L - 1 numbers, already
  // multiplied by scale. With numeric false, HandClass stores 0, 1, 2 as raw values, yet the
  // polynomial case expects powers of 1, 2, 3: a character variable is coded from its level number
  // counted from one.
  struct Case {
    const char *what;
    int32_t L, param, reference;
    bool numeric;
    std::vector<double> values;
    double scale;
    std::vector<std::vector<double>> rows;  // per level
  };
  const double R = 0.75;  // sqrt(1.5 * 3 / (9 - 1))
  // In the scaled numeric case, value -2 with scale 3 gives 3 * -2 = -6 and 3 * 4 = 12: the scale
  // multiplies the finished power and is not raised with it. The references at the first and
  // middle level show that later levels move down one column, as level 2 with reference 1 uses
  // column 1.
  std::vector<Case> cases = {
      {"effect, reference last", 3, PARAM_EFF, 2, false, {}, 1.0, {{1, 0}, {0, 1}, {-1, -1}}},
      {"effect, reference first", 3, PARAM_EFF, 0, false, {}, 1.0, {{-1, -1}, {1, 0}, {0, 1}}},
      {"effect, scaled", 3, PARAM_EFF, 1, false, {}, 2.5, {{2.5, 0}, {-2.5, -2.5}, {0, 2.5}}},
      {"reference, middle", 3, PARAM_REF, 1, false, {}, 1.0, {{1, 0}, {0, 0}, {0, 1}}},
      {"thermometer", 4, PARAM_ORD, 3, false, {}, 2.0, {{0, 0, 0}, {2, 0, 0}, {2, 2, 0}, {2, 2, 2}}},
      {"balanced thermometer", 3, PARAM_BATH, 2, false, {}, 1.0, {{-R, -R}, {R, -R}, {R, R}}},
      {"powers of the level number", 3, PARAM_POLY, 2, false, {}, 1.0, {{1, 1}, {2, 4}, {3, 9}}},
      {"powers of the level value", 3, PARAM_POLY, 2, true, {-2, 0, 0.5}, 3.0, {{-6, 12}, {0, 0}, {1.5, 0.75}}},
  };
  for (const Case &c : cases) {
    HandClass cls(c.L, c.param, c.reference, c.numeric, c.values);
    for (int32_t j = 0; j < c.L; ++j) {
      // 99 is no expected coding value, so a column that the routine skips fails the comparison,
      // zeros included.
      std::vector<double> out((size_t)c.L - 1, 99.0);
      code_class_level(&cls.spec, out.data(), j, c.L - 1, c.scale);
      for (int32_t i = 0; i < c.L - 1; ++i) EXPECT_DOUBLE_EQ(out[(size_t)i], c.rows[(size_t)j][(size_t)i]) << c.what << " level " << j << " column " << i;
    }
  }
  // No column: the output keeps what it held.
  HandClass one(1, PARAM_EFF, 0);
  double keep = 42;
  // A one-level variable has L - 1 = 0 columns, so the output pointer may refer to storage the
  // caller still uses.
  code_class_level(&one.spec, &keep, 0, 0, 1.0);
  EXPECT_EQ(keep, 42);
}

// The orthogonal parameterizations: the base coding's columns centred,
// orthonormalized left to right and scaled by sqrt(L), built here from the
// definition and compared with the levelized variable's coding.
std::vector<std::vector<double>> orthogonal_coding(std::vector<std::vector<double>> base) {
  // base arrives by value and is reworked in place, indexed as base[level][column]. Its columns
  // must stay linearly independent after centring, which limits n to L - 1; otherwise a norm below
  // becomes zero or mere rounding noise. For L = 2 and base {0}, {1}, centring gives -0.5 and 0.5,
  // normalizing gives -0.7071 and 0.7071, and scaling by sqrt(2) gives -1 and 1.
  size_t L = base.size(), n = base[0].size();
  for (size_t i = 0; i < n; ++i) {
    double mean = 0;
    for (size_t j = 0; j < L; ++j) mean += base[j][i];
    mean /= (double)L;
    for (size_t j = 0; j < L; ++j) base[j][i] -= mean;
  }
  // Gram-Schmidt from left to right. Columns before i already have length one, so the projection s
  // needs no division. Taking s from the partly reduced column i, instead of the original one,
  // keeps rounding errors smaller. The order matters, since another column order gives a different
  // basis.
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < i; ++k) {
      double s = 0;
      for (size_t j = 0; j < L; ++j) s += base[j][i] * base[j][k];
      for (size_t j = 0; j < L; ++j) base[j][i] -= s * base[j][k];
    }
    double norm = 0;
    for (size_t j = 0; j < L; ++j) norm += base[j][i] * base[j][i];
    norm = std::sqrt(norm);
    for (size_t j = 0; j < L; ++j) base[j][i] /= norm;
  }
  // Each column had a sum of squares of 1, so afterwards it is L, an average of 1 per level.
  for (auto &row : base)
    for (double &v : row) v *= std::sqrt((double)L);
  return base;
}

TEST_F(Coding, OrthogonalParameterizationsFollowTheirDefinition) {
  // The rows are out of order and repeat 2,b, so levelization has to sort and merge them into four
  // levels. x and s rise together, which lets the same level index j serve both variables.
  write("o.csv", "x,s\n7,d\n1,a\n2,b\n4,c\n2,b\n");
  HostDataSet *ds = open("o");
  const int32_t L = 4, n = 3;
  const double xs[L] = {1, 2, 4, 7};
  // For L = 4 this is sqrt(6 / 15), about 0.632. A balanced thermometer column is 2R times the
  // plain one minus R, so centring and normalizing remove R and both cases expect the same coding
  // up to rounding.
  const double R = std::sqrt(1.5 * L / (L * L - 1.0));
  struct Case {
    const char *what;
    const char *var;
    int32_t param;
    std::vector<std::vector<double>> base;
  };
  std::vector<std::vector<double>> poly_numeric, poly_char, eff, ref, ord, bath;
  for (int32_t j = 0; j < L; ++j) {
    // Positions are centred and scaled to run from -1 to 1: j = 0, 1, 2, 3 gives c = -1, -1/3,
    // 1/3, 1. The character variable has no numeric value, so its powers are built on these, while
    // the numeric one uses its unevenly spaced values 1, 2, 4, 7.
    double h = (L - 1) / 2.0, c = (j - h) / h;
    poly_numeric.push_back({xs[j], xs[j] * xs[j], xs[j] * xs[j] * xs[j]});
    poly_char.push_back({c, c * c, c * c * c});
    std::vector<double> e(n, 0), r(n, 0), o(n, 0), b(n, 0);
    for (int32_t i = 0; i < n; ++i) {
      // The base codings take the last level as the reference: for j = 3 the effect row is all -1
      // and the reference row below is all 0, because i stops at 2.
      e[i] = j == L - 1 ? -1 : (i == j ? 1 : 0);
      r[i] = i == j ? 1 : 0;
      o[i] = i < j ? 1 : 0;
      b[i] = i < j ? R : -R;
    }
    eff.push_back(e);
    ref.push_back(r);
    ord.push_back(o);
    bath.push_back(b);
  }
  std::vector<Case> cases = {
      {"orthogonal effect", "x", PARAM_OEFF, eff},     {"orthogonal reference", "x", PARAM_OREF, ref},
      {"orthogonal polynomial", "x", PARAM_OPOLY, poly_numeric},
      {"orthogonal polynomial of a character variable", "s", PARAM_OPOLY, poly_char},
      {"orthogonal thermometer", "x", PARAM_OORD, ord}, {"orthogonal balanced thermometer", "x", PARAM_OBATH, bath},
  };
  for (const Case &c : cases) {
    Request req(ds);
    req.add_class(c.var);
    req.classes[0].param = c.param;
    req.add_effect({0});
    Levelizer *lev = req.build();
    ASSERT_EQ(levelize_design(lev), LEVELIZE_OK) << c.what;
    const ClassVarSpec &cls = lev->design->class_vars[0];
    ASSERT_EQ(cls.level_count, L);
    // The orthogonal codings depend on all levels together, so levelization has to leave a matrix
    // here before a single level can be coded.
    ASSERT_NE(cls.coding_matrix, nullptr) << c.what;
    auto expected = orthogonal_coding(c.base);
    for (int32_t j = 0; j < L; ++j) {
      std::vector<double> out(n);
      code_class_level(&cls, out.data(), j, n, 2.0);
      // The matrix and the expected values come from separate computations that may round
      // differently, hence a tolerance in place of exact equality.
      for (int32_t i = 0; i < n; ++i)
        EXPECT_NEAR(out[(size_t)i], 2.0 * expected[(size_t)j][(size_t)i], 1e-12) << c.what << " level " << j;
    }
  }
}

// A design built by hand: class variables, one effect, the row buffers.
struct HandDesign {
  std::vector<ClassVarSpec> classes;
  std::vector<int32_t> members;
  std::vector<int32_t> levels;
  std::vector<double> values;
  std::vector<double> scratch;
  std::vector<EffectSpec> effects;
  std::vector<EffectRowValue> effect_values;
  std::vector<ConstructedTerm> terms;
  std::vector<ContinuousVarSpec> continuous;
  DesignSpec design = zeroed<DesignSpec>();
  Levelizer lev = zeroed<Levelizer>();
  // Call this after the classes, effects, terms and continuous variables are in place: the design
  // keeps raw pointers into these vectors and the effects point back to design. Growing a vector
  // or copying the struct afterwards leaves pointers to the old storage.
  void finish(uint8_t flags) {
    design.flags = flags;
    design.class_count = (int32_t)classes.size();
    design.class_vars = classes.data();
    design.continuous_count = (int32_t)continuous.size();
    design.continuous_vars = continuous.data();
    design.term_count = (int32_t)terms.size();
    design.terms = terms.data();
    design.effect_count = (int32_t)effects.size();
    design.effects = effects.data();
    effect_values.resize(effects.size());
    for (auto &v : effect_values) v = zeroed<EffectRowValue>();
    design.effect_values = effect_values.data();
    int32_t most = 0, columns = 0;
    for (auto &c : classes) most = std::max(most, c.level_count);
    // Effects are laid side by side in their order, so first_column is the sum of the widths
    // before it. Widths 4 and 3 give first columns 0 and 4 and a column_count of 7.
    for (auto &e : effects) {
      e.design = &design;
      e.first_column = columns;
      columns += e.column_count;
    }
    design.column_count = columns;
    scratch.assign((size_t)most + 1, 0.0);
    levels.resize(classes.size());
    // The extra element keeps the vector nonempty, so row_values has storage even in a design with
    // no continuous variable.
    values.resize(continuous.size() + 1);
    lev.design = &design;
    lev.row_levels = levels.data();
    lev.row_values = values.data();
    lev.max_level_count = most;
    lev.level_scratch = scratch.data();
  }
};

// There is no variable, level text, raw value or coding matrix behind this record, so it suits
// only routines that get by with the level count, parameterization and reference.
ClassVarSpec hand_class(int32_t L, int32_t param, int32_t reference) {
  ClassVarSpec c = zeroed<ClassVarSpec>();
  c.level_count = L;
  c.param = param;
  c.reference = reference;
  return c;
}

// members lists the crossed members first and the outer ones after them; {0, 1} with one of each
// makes 0 crossed and 1 outer. The effect stores pointers into the vector, which is why it comes
// by reference and has to outlive the effect without reallocating.
EffectSpec hand_effect(std::vector<int32_t> &members, int32_t crossed, int32_t outer) {
  EffectSpec e = zeroed<EffectSpec>();
  e.class_members = members.data();
  e.class_member_count = crossed + outer;
  e.crossed_members = members.data();
  e.crossed_count = crossed;
  e.outer_members = members.data() + crossed;
  e.outer_count = outer;
  return e;
}

// A null table gives no rows, so a missing table shows as a failed comparison and not as a read
// through null.
std::vector<std::vector<int32_t>> table_rows(const int32_t *t, int32_t rows, int32_t width) {
  std::vector<std::vector<int32_t>> out;
  for (int32_t r = 0; t && r < rows; ++r) out.emplace_back(t + (size_t)r * width, t + (size_t)(r + 1) * width);
  return out;
}

TEST_F(Coding, CodedLevelTables) {
  HostPool *pool = host_task_pool(nullptr);
  using Rows = std::vector<std::vector<int32_t>>;
  // Rows hold one entry per member, in member order. For direct codings the entry is a level index
  // that passes over the reference, so reference 0 leaves 1 and 2; for the orthogonal coding it is
  // a column number, so the same reference leaves 0 and 1. An outer member keeps both of its
  // levels, giving 2 * 2 = 4 rows.
  struct Case {
    const char *what;
    std::vector<ClassVarSpec> classes;
    int32_t crossed, outer;
    Rows rows;
  };
  std::vector<Case> cases = {
      {"effect coding, reference last", {hand_class(3, PARAM_EFF, 2)}, 1, 0, {{0}, {1}}},
      {"effect coding, reference first: indices skip it", {hand_class(3, PARAM_EFF, 0)}, 1, 0, {{1}, {2}}},
      {"orthogonal coding: coding columns", {hand_class(3, PARAM_OEFF, 0)}, 1, 0, {{0}, {1}}},
      {"outer member is the major key",
       {hand_class(3, PARAM_EFF, 2), hand_class(2, PARAM_EFF, 1)},
       1,
       1,
       {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
      {"two crossed members", {hand_class(3, PARAM_REF, 2), hand_class(2, PARAM_REF, 1)}, 2, 0, {{0, 0}, {1, 0}}},
  };
  for (Case &c : cases) {
    HandDesign h;
    h.classes = c.classes;
    for (int32_t i = 0; i < (int32_t)c.classes.size(); ++i) h.members.push_back(i);
    h.effects.push_back(hand_effect(h.members, c.crossed, c.outer));
    h.finish(DESIGN_CODED);
    // The table must come out the same whether the caller lends work space, three integers per
    // class variable here, or passes null.
    for (bool with_scratch : {false, true}) {
      std::vector<int32_t> room(3 * c.classes.size());
      // Clearing the pointer makes the second build show its own table, not the one left by the
      // first.
      h.effects[0].coded_table = nullptr;
      ASSERT_EQ(build_coded_level_table(&h.design, pool, 0, with_scratch ? room.data() : nullptr), 0) << c.what;
      EXPECT_EQ(table_rows(h.effects[0].coded_table, (int32_t)c.rows.size(), (int32_t)h.members.size()), c.rows)
          << c.what;
    }
  }
  // A crossed member with one level: no combination, no table.
  HandDesign single;
  // One level under effect coding leaves 1 - 1 = 0 columns, and success with a null table is the
  // expected answer.
  single.classes = {hand_class(1, PARAM_EFF, 0)};
  single.members = {0};
  single.effects.push_back(hand_effect(single.members, 1, 0));
  single.finish(DESIGN_CODED);
  EXPECT_EQ(build_coded_level_table(&single.design, pool, 0, nullptr), 0);
  EXPECT_EQ(single.effects[0].coded_table, nullptr);
  // Without an intercept the first crossed member of the first effect runs
  // over all its levels, as the column count and the design row do.
  HandDesign full;
  full.classes = {hand_class(3, PARAM_EFF, 2)};
  full.members = {0};
  full.effects.push_back(hand_effect(full.members, 1, 0));
  // Three rows are expected, where the same class with an intercept gave two: the reference level
  // 2 gets its own row.
  full.finish(DESIGN_CODED | DESIGN_NO_INTERCEPT);
  ASSERT_EQ(build_coded_level_table(&full.design, pool, 0, nullptr), 0);
  EXPECT_EQ(table_rows(full.effects[0].coded_table, 3, 1), (Rows{{0}, {1}, {2}}));
}

TEST_F(Coding, EffectColumnsOfCodedDesigns) {
  struct Case {
    const char *what;
    std::vector<ClassVarSpec> classes;
    int32_t crossed, outer;
    uint8_t flags;
    std::vector<int32_t> levels;
    std::vector<double> columns;
  };
  // In the Kronecker case level 2 is the reference, coded (-1, -1), and level 0 is (1, 0); their
  // product is (-1*1, -1*0, -1*1, -1*0) = (-1, 0, -1, 0). In the outer case, crossed level 0 gives
  // (1, 0) and outer level 1 puts it in the second block of two columns, leaving zeros in the
  // first.
  std::vector<Case> cases = {
      {"effect coding, level 0", {hand_class(3, PARAM_EFF, 2)}, 1, 0, 0, {0}, {1, 0}},
      {"effect coding, the reference", {hand_class(3, PARAM_EFF, 2)}, 1, 0, 0, {2}, {-1, -1}},
      {"two crossed members: (A0 B0), (A1 B0)",
       {hand_class(3, PARAM_REF, 2), hand_class(2, PARAM_REF, 1)},
       2, 0, 0, {1, 0}, {0, 1}},
      {"two crossed members at a reference", {hand_class(3, PARAM_REF, 2), hand_class(2, PARAM_REF, 1)}, 2, 0, 0,
       {1, 1}, {0, 0}},
      {"Kronecker order: the first member varies slowest",
       {hand_class(3, PARAM_EFF, 2), hand_class(3, PARAM_EFF, 2)},
       2, 0, 0, {2, 0}, {-1, 0, -1, 0}},
      {"an outer level selects its block", {hand_class(3, PARAM_EFF, 2), hand_class(2, PARAM_EFF, 1)}, 1, 1, 0,
       {0, 1}, {0, 0, 1, 0}},
      {"no intercept: an indicator over all levels", {hand_class(3, PARAM_EFF, 2)}, 1, 0, DESIGN_NO_INTERCEPT, {2},
       {0, 0, 1}},
  };
  for (Case &c : cases) {
    HandDesign h;
    h.classes = c.classes;
    for (int32_t i = 0; i < (int32_t)c.classes.size(); ++i) h.members.push_back(i);
    h.effects.push_back(hand_effect(h.members, c.crossed, c.outer));
    h.effects[0].column_count = (int32_t)c.columns.size();
    h.effects[0].combination_count = (int32_t)c.columns.size();
    h.finish(DESIGN_CODED | c.flags);
    // Assigning the vector may move its storage, so the pointer that finish stored is set again.
    h.levels = c.levels;
    h.lev.row_levels = h.levels.data();
    // finish zeroes the effect values; with 1 the expected columns are the plain codings.
    h.effect_values[0].value = 1.0;
    std::vector<double> row(c.columns.size(), 7.0);
    compute_design_row(&h.lev, nullptr, nullptr, row.data());
    EXPECT_EQ(row, c.columns) << c.what;
  }
}

TEST_F(Coding, DesignRowsWithContinuousMembersAndTerms) {
  // Without coding: the row's combination gets the effect's value.
  HandDesign h;
  h.classes = {hand_class(3, PARAM_EFF, 2)};
  h.members = {0};
  h.continuous.resize(4, zeroed<ContinuousVarSpec>());
  // Effect 0: the class variable; effect 1: a continuous member only;
  // effect 2: one collection term of x0, x1, x2; effect 3: two terms (x0, x1) and (x2, x3).
  std::vector<int32_t> c0 = {0}, all = {0, 1, 2}, first = {0, 1}, second = {2, 3};
  h.effects.push_back(hand_effect(h.members, 1, 0));
  h.effects[0].column_count = h.effects[0].combination_count = 3;
  EffectSpec cont = zeroed<EffectSpec>();
  cont.continuous_member_count = 1;
  cont.continuous_members = c0.data();
  cont.column_count = cont.combination_count = 1;
  h.effects.push_back(cont);
  // The term keeps a pointer to the caller's member list, so the list is taken by reference and
  // must live as long as the term.
  auto collection = [](std::vector<int32_t> &members) {
    ConstructedTerm t = zeroed<ConstructedTerm>();
    t.type = TERM_COLLECTION;
    t.continuous_member_count = (int32_t)members.size();
    t.continuous_members = members.data();
    t.column_count = t.value_count = (int32_t)members.size();
    return t;
  };
  h.terms = {collection(all), collection(first), collection(second)};
  // Each term needs its own buffer, with one slot per member, to hold its values for the current
  // row.
  std::vector<double> v0(3), v1(2), v2(2);
  h.terms[0].values = v0.data();
  h.terms[1].values = v1.data();
  h.terms[2].values = v2.data();
  std::vector<int32_t> t0 = {0}, t12 = {1, 2};
  EffectSpec one = zeroed<EffectSpec>();
  one.term_member_count = 1;
  one.term_members = t0.data();
  // The columns of a term lie within a single combination, so column_count is 3 while
  // combination_count stays 1. The two-term effect likewise has 2 * 2 = 4 columns in one
  // combination.
  one.column_count = 3;
  one.combination_count = 1;
  h.effects.push_back(one);
  EffectSpec two = zeroed<EffectSpec>();
  two.term_member_count = 2;
  two.term_members = t12.data();
  two.column_count = 4;
  two.combination_count = 1;
  h.effects.push_back(two);
  h.finish(0);
  h.values = {2.0, 3.0, 5.0, 7.0};
  h.lev.row_values = h.values.data();
  // Combination 1 with value 1 sets column 1 of the class effect's three columns. The continuous
  // effect has the single combination 0, so its value 2.5 lands in column 3.
  h.effect_values[0] = {1.0, 1, 0};
  h.effect_values[1] = {2.5, 0, 0};
  std::vector<double> row((size_t)h.design.column_count, 9.0);
  EXPECT_EQ(compute_design_row(&h.lev, nullptr, nullptr, row.data()), 4);
  EXPECT_EQ(row, (std::vector<double>{0, 1, 0, 2.5, 2, 3, 5, 2 * 5, 2 * 7, 3 * 5, 3 * 7}));
  // A missing continuous value and a combination outside the effect.
  h.effect_values[0].combination = -1;
  h.effect_values[1].value = missing_std();
  // The row still holds the previous result, with a 1 in column 1, so the zeros expected next
  // prove that the class effect's columns are cleared even when no combination applies.
  compute_design_row(&h.lev, nullptr, nullptr, row.data());
  EXPECT_EQ(span(row.data(), 3), (std::vector<double>{0, 0, 0}));
  EXPECT_TRUE(is_missing_value(row[3]));
  // Given inputs are copied into the Levelizer first.
  double given[4] = {1, 1, 1, 1};
  int32_t given_levels[1] = {2};
  h.effect_values[0].combination = 2;
  // With every given value 1, the term columns and their products from column 4 on are all 1.
  // Column 3 is left out of the check, since its effect value was set to missing above.
  compute_design_row(&h.lev, given, given_levels, row.data());
  EXPECT_EQ(h.levels[0], 2);
  EXPECT_EQ(span(row.data() + 4, 7), (std::vector<double>{1, 1, 1, 1, 1, 1, 1}));
}

// Both expansions work in place, so x must have room for the product of the two lengths, with its
// input at the front. The first lets the vector vary fastest: 1*3, 1*4, 1*5, 2*3 and so on. The
// second repeats all of x for each vector element: 1*3, 2*3, 1*4, 2*4. A zero length leaves x as
// it was.
TEST_F(Coding, KroneckerExpansions) {
  std::vector<double> x = {1, 2, 0, 0, 0, 0}, v = {3, 4, 5};
  expand_by_vector(x.data(), 2, v.data(), 3);
  EXPECT_EQ(x, (std::vector<double>{3, 4, 5, 6, 8, 10}));
  x = {1, 2, 0, 0, 0, 0};
  expand_vector_blocks(x.data(), 2, v.data(), 3);
  EXPECT_EQ(x, (std::vector<double>{3, 6, 4, 8, 5, 10}));
  x = {1, 2};
  expand_by_vector(x.data(), 2, v.data(), 0);
  expand_vector_blocks(x.data(), 0, v.data(), 3);
  EXPECT_EQ(x, (std::vector<double>{1, 2}));
}

TEST_F(Coding, RowCombinationSearch) {
  std::vector<int32_t> members = {0, 1};
  EffectSpec e = hand_effect(members, 1, 1);
  // Rows ordered by the outer member, then the crossed one.
  std::vector<int32_t> table = {0, 0, 2, 0, 1, 1, 0, 2, 3, 2};
  e.observed_table = table.data();
  e.observed_count = 5;
  struct Case {
    std::vector<int32_t> levels;  // crossed, outer
    int32_t expected;
  };
  // A combination that is absent gives the row count, 5, whether it would sort inside the table,
  // as (1, 0), or past its end, as (9, 9). Callers therefore have to compare the result with
  // observed_count before using it as a row index.
  for (Case c : std::vector<Case>{{{0, 0}, 0}, {{2, 0}, 1}, {{1, 1}, 2}, {{0, 2}, 3}, {{3, 2}, 4}, {{1, 0}, 5},
                                  {{9, 9}, 5}}) {
    EXPECT_EQ(find_row_combination(&e, c.levels.data()), c.expected);
  }
  std::vector<int32_t> one = {4, 7};
  e.observed_table = one.data();
  e.observed_count = 1;
  int32_t levels[2] = {4, 7};
  EXPECT_EQ(find_row_combination(&e, levels), 0);
  e.observed_table = nullptr;
  // An effect with class members but no table gives -1, distinct from the not-found result, which
  // is the row count.
  EXPECT_EQ(find_row_combination(&e, levels), -1);
  EffectSpec none = zeroed<EffectSpec>();
  // Without class members there is just one combination, so the answer is 0 even though the table
  // is null.
  EXPECT_EQ(find_row_combination(&none, levels), 0);
}

// Two effects whose combinations fall in columns 3 and 5, and one extra value.
TEST_F(Coding, RowCrossproductsOfOneColumnPerEffect) {
  HandDesign h;
  EffectSpec a = zeroed<EffectSpec>(), b = zeroed<EffectSpec>();
  a.column_count = 4;
  b.column_count = 3;
  h.effects = {a, b};
  h.finish(0);
  h.effect_values[0] = {2.0, 3, 0};  // column 3
  h.effect_values[1] = {5.0, 1, 0};  // column 4 + 1 = 5
  const int32_t n = 8;               // 7 design columns and the extra value
  // A packed lower triangle of order n holds n(n + 1)/2 elements, 36 for n = 8.
  std::vector<double> A((size_t)n * (n + 1) / 2, 0.0);
  double extra = 10, w = 0.5;
  EXPECT_EQ(accumulate_row_crossproducts(&h.lev, A.data(), w, 1, &extra), 1);
  std::vector<double> expected(A.size(), 0.0);
  // The row is zero except for 2, 5 and 10 in columns 3, 5 and 7, so six products remain. Indices
  // go larger first because only the lower triangle is stored; element (5, 3) is 0.5 * 5 * 2 = 5.
  // Comparing the whole array also catches a write to any other element.
  expected[packed_index(3, 3)] = w * 2 * 2;
  expected[packed_index(5, 3)] = w * 5 * 2;
  expected[packed_index(5, 5)] = w * 5 * 5;
  expected[packed_index(7, 3)] = w * 10 * 2;
  expected[packed_index(7, 5)] = w * 10 * 5;
  expected[packed_index(7, 7)] = w * 10 * 10;
  EXPECT_EQ(A, expected);
}

}  // namespace
}  // namespace levlib_test

namespace levlib_test {
namespace {

// Without coding but with a constructed term an effect has several nonzero
// columns: the row's crossproducts are those of its whole design row.
TEST_F(Coding, RowCrossproductsWithATerm) {
  HandDesign h;
  h.continuous.resize(2, zeroed<ContinuousVarSpec>());
  std::vector<int32_t> members = {0, 1};
  ConstructedTerm t = zeroed<ConstructedTerm>();
  t.type = TERM_COLLECTION;
  t.continuous_member_count = 2;
  t.continuous_members = members.data();
  t.column_count = t.value_count = 2;
  std::vector<double> tv(2);
  t.values = tv.data();
  h.terms = {t};
  std::vector<int32_t> term_member = {0};
  EffectSpec intercept = zeroed<EffectSpec>(), e = zeroed<EffectSpec>();
  // With no members, this effect contributes its value, 1, as one constant column ahead of the
  // term's two.
  intercept.column_count = intercept.combination_count = 1;
  e.term_member_count = 1;
  e.term_members = term_member.data();
  e.column_count = 2;
  e.combination_count = 1;
  h.effects = {intercept, e};
  h.finish(0);
  h.values = {3.0, -2.0};
  h.lev.row_values = h.values.data();
  h.effect_values[0].value = h.effect_values[1].value = 1.0;
  const int32_t n = 4;  // 3 design columns and one extra value
  std::vector<double> A((size_t)n * (n + 1) / 2, 0.0);
  double extra = 5, w = 2;
  EXPECT_EQ(accumulate_row_crossproducts(&h.lev, A.data(), w, 1, &extra), 1);
  // The full row: the intercept, the term's two values, then the extra value. Element (2, 1), for
  // example, is 2 * -2 * 3 = -12, a product of two columns within the same effect.
  double x[4] = {1, 3, -2, 5};
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) EXPECT_EQ(A[packed_index(i, j)], w * x[i] * x[j]) << i << "," << j;
}

}  // namespace
}  // namespace levlib_test

namespace levlib_test {
namespace {

// A coded design whose column count passes 2^31 - 1 cannot be coded: a
// message and the step's end, not a wrapped count.
TEST_F(Coding, TooManyColumns) {
  std::string text = "a,b\n";
  // Each variable gets 50,000 levels although only 50,000 pairs occur. Coding crosses the levels
  // regardless of the pairs seen: even at one column fewer than levels, 49,999 * 49,999 =
  // 2,499,900,001 exceeds 2,147,483,647, and a 32-bit count would wrap to a negative number.
  for (int i = 0; i < 50000; ++i) text += std::to_string(i) + "," + std::to_string(i) + "\n";
  write("big.csv", text);
  Request req(open("big"));
  req.flags = DESIGN_NO_NAMES | DESIGN_CODED;
  req.add_class("a");
  req.add_class("b");
  req.add_effect({0, 1});
  Levelizer *lev = req.build();
  EXPECT_EQ(levelize_design(lev), LEVELIZE_HOST_FAILED);
  EXPECT_TRUE(has_message(172, 406));
  EXPECT_EQ(host_procedure_end_code(), 1012);
}

}  // namespace
}  // namespace levlib_test
