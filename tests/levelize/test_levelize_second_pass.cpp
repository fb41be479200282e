// The second data pass: knots, moment sums, polynomial standardization and
// pooled levels, on values whose results are worked out by hand.
#include <cmath>

#include "levelize_test.h"

namespace lev_test {
namespace {

// Small data sets are written as CSV, a design is built over them, and levelize_design runs the
// pass that fills in knots, moments, centres and pooled levels. The tests zero each specification,
// set the inputs they need and read the results back from the same specification or from the
// Levelizer's design. The design refers to knot, polynomial and moment specifications on the
// test's stack by pointer, so these must stay alive until the last result is read. Bad input shows
// as LEVELIZE_SECOND_PASS with a numbered message, while a mere disagreement between members gives
// a message and a successful return.
class SecondPass : public LevTest {
 protected:
  // A design over z with one spline term of the given knots.
  Levelizer *spline(HostDataSet *ds, KnotSpec *knots, bool with_frequency = false) {
    // The request ends with this function while the Levelizer is used afterwards, so nothing the
    // caller reads may live in the request itself.
    Request req(ds);
    req.flags = DESIGN_NO_NAMES | DESIGN_NO_STANDARDIZE;
    req.add_continuous("z");
    // Looked up only on demand, because not every data set used with this helper has a column f.
    if (with_frequency) req.frequency = var(ds, "f");
    ConstructedTerm t;
    std::memset(&t, 0, sizeof t);
    t.type = TERM_SPLINE;
    t.continuous_member_count = 1;
    // The index is never assigned, so this relies on take giving zeroed memory: 0 is z, the first
    // continuous variable.
    t.continuous_members = req.take<int32_t>(1);
    t.variable_count = 1;
    t.needs_sorted_values = 1;
    t.knots = knots;
    req.terms.push_back(t);
    // The fourth list holds term numbers, here the spline pushed just before.
    req.add_effect({}, {}, {}, {0});
    return req.build();
  }
  // Meaningful only after levelize_design has succeeded; before that the callers' zeroed
  // specification has no knot vectors.
  static std::vector<double> knots_of(Levelizer *lev) {
    const KnotSpec *k = lev->design->terms[0].knots;
    return std::vector<double>(k->knot_vectors[0], k->knot_vectors[0] + k->knots_per_variable[0]);
  }
};

TEST_F(SecondPass, PercentileKnots) {
  write("p.csv", "z,f\n40,1\n10,2.7\n30,1\n20,0.9\n");
  HostDataSet *ds = open("p");
  ASSERT_NE(ds, nullptr);
  struct Case {
    int32_t count, mode;
    std::vector<double> percents;
    bool frequency;
    std::vector<double> knots;
  };
  // The sorted values are 10 20 30 40. Mode 2 spaces the percentiles evenly: one knot falls at 50
  // percent, (20 + 30) / 2 = 25, and three fall at 25, 50 and 75 percent, giving 15, 25 and 35.
  // Mode 0 takes the percentages listed, so 0 and 100 give the minimum and maximum. With
  // frequencies the median is (10 + 30) / 2 = 20.
  std::vector<Case> cases = {
      {1, 2, {}, false, {25}},
      {3, 2, {}, false, {15, 25, 35}},
      {2, 0, {0, 100}, false, {10, 40}},
      // Frequencies 2.7 and 0.9 count 2 and 0: the values are 10 10 30 40.
      {1, 2, {}, true, {20}},
  };
  for (Case &c : cases) {
    KnotSpec k;
    std::memset(&k, 0, sizeof k);
    k.method = KNOT_PERCENTILES;
    k.knot_count = c.count;
    k.percentile_mode = c.mode;
    k.percents = c.percents.data();
    Levelizer *lev = spline(ds, &k, c.frequency);
    ASSERT_EQ(levelize_design(lev), LEVELIZE_OK);
    EXPECT_EQ(knots_of(lev), c.knots);
    EXPECT_EQ(k.columns_per_variable, c.count);
    EXPECT_EQ(lev->design->terms[0].column_count, c.count);
    EXPECT_EQ(lev->design->column_count, c.count);
  }
}

TEST_F(SecondPass, RangeKnots) {
  write("e.csv", "z\n0\n8\n4\n");
  HostDataSet *ds = open("e");
  KnotSpec k;
  std::memset(&k, 0, sizeof k);
  k.method = KNOT_EQUAL;
  k.knot_count = 3;
  k.degree = 3;
  k.poly_part = 2;
  Levelizer *lev = spline(ds, &k);
  ASSERT_EQ(levelize_design(lev), LEVELIZE_OK);
  // The range 0 to 8 is cut into 3 + 1 equal parts of width 2, so the ends themselves are not
  // knots.
  EXPECT_EQ(knots_of(lev), (std::vector<double>{2, 4, 6}));
  // Three knots, the degree 3 and one more column.
  EXPECT_EQ(k.columns_per_variable, 3 + 3 + 1);
  double listed[2] = {0, 8};
  KnotSpec l;
  std::memset(&l, 0, sizeof l);
  l.method = KNOT_LIST;
  l.knot_count = 2;
  l.listed = listed;
  l.natural = 1;
  l.poly_part = 1;
  lev = spline(ds, &l);
  ASSERT_EQ(levelize_design(lev), LEVELIZE_OK) << "listed knots at the minimum and maximum";
  EXPECT_EQ(l.columns_per_variable, 1) << "a natural spline with two knots keeps its linear column";
  // The specification points at this array, so the change reaches the next design; -1 lies below
  // the data's minimum 0.
  listed[0] = -1;
  lev = spline(ds, &l);
  EXPECT_EQ(levelize_design(lev), LEVELIZE_SECOND_PASS);
  EXPECT_TRUE(has_message(174, 63));
  EXPECT_GE(lev->design->status, 112);
  // All four knots lie within 0 to 8, so it is the repeated 2 that is refused, with a message of
  // its own.
  double repeated[4] = {1, 2, 2, 3};
  l.listed = repeated;
  l.knot_count = 4;
  lev = spline(ds, &l);
  EXPECT_EQ(levelize_design(lev), LEVELIZE_SECOND_PASS);
  EXPECT_TRUE(has_message(174, 89));
}

TEST_F(SecondPass, MomentSumsAndPolynomialStandardization) {
  write("m.csv", "z,w\n10,1\n20,1\n30,1\n40,1\n");
  HostDataSet *ds = open("m");
  // Every weight is 1, so the weighted and unweighted turns must reach the same numbers by their
  // separate settings.
  for (int weighted : {0, 1}) {
    Request req(ds);
    req.flags = DESIGN_NO_NAMES | DESIGN_NO_STANDARDIZE;
    req.add_continuous("z");
    req.weights = {var(ds, "w")};
    ConstructedTerm t;
    std::memset(&t, 0, sizeof t);
    t.type = TERM_POLYNOMIAL;
    t.continuous_member_count = 1;
    t.continuous_members = req.take<int32_t>(1);
    t.variable_count = 1;
    t.label = "P";
    t.label_length = 1;
    PolySpec poly;
    std::memset(&poly, 0, sizeof poly);
    double location = 0, scale = 0;
    poly.centring = weighted ? 2 : 1;
    poly.locations = &location;
    poly.scales = &scale;
    t.poly = &poly;
    req.terms.push_back(t);
    Levelizer *lev = req.build();
    MomentSums moments;
    std::memset(&moments, 0, sizeof moments);
    // Starting at 99 shows that the pass replaces what the arrays held instead of adding to it.
    double sums[1] = {99}, sumsq[1] = {99};
    int32_t vars[1] = {0};
    moments.sums = sums;
    moments.sumsq = sumsq;
    moments.var_count = 1;
    moments.vars = vars;
    (weighted ? lev->design->weighted_moments : lev->design->moments) = &moments;
    // The moments are attached to the built design, which has to happen before this call.
    ASSERT_EQ(levelize_design(lev), LEVELIZE_OK);
    // Deviations from the centre 25: -15 -5 5 15.
    EXPECT_EQ(sums[0], 0.0);
    // 225 + 25 + 25 + 225 = 500.
    EXPECT_EQ(sumsq[0], 500.0);
    EXPECT_EQ(moments.row_count, 4.0);
    EXPECT_EQ(moments.freq_sum, 4.0);
    EXPECT_EQ(moments.total, 4.0);
    EXPECT_EQ(location, 25.0);
    // The divisor is the row count less one, 4 - 1 = 3.
    EXPECT_DOUBLE_EQ(scale, std::sqrt(500.0 / 3.0));
  }
  // Every weight 0: no row counts, the location has no total.
  write("zero.csv", "z,w\n10,0\n20,0\n");
  HostDataSet *zero = open("zero");
  Request req(zero);
  req.flags = DESIGN_NO_NAMES | DESIGN_NO_STANDARDIZE;
  req.add_continuous("z");
  req.weights = {var(zero, "w")};
  ConstructedTerm t;
  std::memset(&t, 0, sizeof t);
  t.type = TERM_POLYNOMIAL;
  t.continuous_member_count = 1;
  t.continuous_members = req.take<int32_t>(1);
  t.variable_count = 1;
  t.label = "P";
  t.label_length = 1;
  PolySpec poly;
  std::memset(&poly, 0, sizeof poly);
  double location = 0;
  // The same centring as in the weighted turn above; a weighted mean would divide by 0 + 0.
  poly.centring = 2;
  poly.locations = &location;
  t.poly = &poly;
  req.terms.push_back(t);
  Levelizer *lev = req.build();
  MomentSums moments;
  std::memset(&moments, 0, sizeof moments);
  double sums[1], sumsq[1];
  int32_t vars[1] = {0};
  moments.sums = sums;
  moments.sumsq = sumsq;
  moments.var_count = 1;
  moments.vars = vars;
  lev->design->weighted_moments = &moments;
  EXPECT_EQ(levelize_design(lev), LEVELIZE_SECOND_PASS);
  EXPECT_TRUE(has_message(174, 70));
}

TEST_F(SecondPass, PooledLevelsOfMultiMemberTerms) {
  write("mm.csv", "a,b\nx,y\ny,z\nx,z\n");
  HostDataSet *ds = open("mm");
  Request req(ds);
  req.add_class("a");
  req.add_class("b");
  ConstructedTerm t;
  std::memset(&t, 0, sizeof t);
  t.type = TERM_MULTI_MEMBER;
  t.name = "AB";
  t.name_length = 2;
  t.class_member_count = 2;
  t.class_members = req.take<int32_t>(2);
  // Member 0 is left as taken, so it stands for a, and member 1 is b.
  t.class_members[1] = 1;
  req.terms.push_back(t);
  // The copy shares the member array with the first term, so both terms cover a and b and differ
  // only in type.
  ConstructedTerm collection = t;
  collection.type = TERM_COLLECTION;
  req.terms.push_back(collection);
  req.add_effect({}, {}, {}, {0});
  req.add_effect({}, {}, {}, {1});
  // Only a is changed, which creates the disagreement; it must be set before build.
  req.classes[0].missing_level = 1;
  Levelizer *lev = req.build();
  ASSERT_EQ(levelize_design(lev), LEVELIZE_OK);
  // The members disagree on missing levels: a message and the step's end
  // code, and the levelization goes on.
  EXPECT_TRUE(has_message(174, 85));
  EXPECT_EQ(host_procedure_end_code(), 3000);
  const ConstructedTerm &term = lev->design->terms[0];
  ASSERT_EQ(term.column_count, 3);
  std::vector<std::string> pooled;
  // The texts are read by their stored lengths, without relying on a terminator.
  for (int32_t i = 0; i < term.column_count; ++i) pooled.emplace_back(term.pooled_texts[i], (size_t)term.pooled_lengths[i]);
  EXPECT_EQ(pooled, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(term.pooled_max_length, 1);
  // Each map turns a member's own level number into its pooled one: a has x y, giving 0 1, and b
  // has y z, giving 1 2, so the shared y is column 1 in both.
  EXPECT_EQ(std::vector<int32_t>(term.member_level_maps[0], term.member_level_maps[0] + 2), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(std::vector<int32_t>(term.member_level_maps[1], term.member_level_maps[1] + 2), (std::vector<int32_t>{1, 2}));
  // Nothing is merged here: 2 levels of a plus 2 of b, with y counted twice.
  EXPECT_EQ(lev->design->terms[1].column_count, 4) << "the members' levels side by side";
  EXPECT_EQ(lev->design->effects[0].column_count, 3);
  // The first effect fills columns 0 to 2, so the second starts at 3 and the total is 3 + 4 = 7.
  EXPECT_EQ(lev->design->effects[1].first_column, 3);
  EXPECT_EQ(lev->design->column_count, 7);
}

}  // namespace
}  // namespace lev_test
