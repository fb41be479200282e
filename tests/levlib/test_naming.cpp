// Column names and labels: short labels of terms, the per-effect naming, the
// full naming pass with its records and valid names, and the name tools.
#include "levlib_test.h"

namespace levlib_test {
namespace {

// Checks the texts that name design columns, from whole passes down to the helpers that join, cut
// and clean them. The term and per-effect passes run on a NamedDesign, whose vectors own the
// memory its specs point into and which must be finished before a naming call; other tests
// levelize a small data set through a Request or fill the naming records themselves. Name and
// label fields are blank padded to a fixed width, so field() trims them before a comparison. The
// VALIDVARNAME option is state shared through the runtime, which is why tests that set it also
// erase it.
class Naming : public LevTest {
 protected:
  // Erases the option here as well, because a failed ASSERT leaves a test before its own erase is
  // reached.
  void TearDown() override {
    rt().settings().options.erase("VALIDVARNAME");
    LevTest::TearDown();
  }
};

// Takes exactly n bytes, as the fields need no terminator. For an all-blank field find_last_not_of
// gives npos, and npos + 1 wraps to 0, so the whole string is erased.
std::string field(const char *f, int n) {
  std::string s(f, (size_t)n);
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

// Cuts each text by its stored length, not at a terminator, and shows a null entry as a marker
// text, so that a missing label differs from an empty one.
std::vector<std::string> labels_of(const ConstructedTerm &t) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < t.column_count; ++i)
    out.push_back(t.pooled_texts[i] ? std::string(t.pooled_texts[i], (size_t)t.pooled_lengths[i]) : "<null>");
  return out;
}

// A design by hand whose class variables carry names and level texts.
struct NamedDesign {
  std::vector<VarDescriptor> vars;
  std::vector<std::vector<std::string>> texts;
  std::vector<std::vector<char *>> text_ptrs;
  std::vector<ClassVarSpec> classes;
  std::vector<ContinuousVarSpec> continuous;
  std::vector<ConstructedTerm> terms;
  std::vector<EffectSpec> effects;
  std::vector<std::vector<int32_t>> lists;
  LevelizerHead head = zeroed<LevelizerHead>();
  DesignSpec design = zeroed<DesignSpec>();
  Levelizer lev = zeroed<Levelizer>();
  // A class spec keeps a pointer to an element of vars, so vars must not reallocate: a seventeenth
  // variable would leave the earlier pointers dangling. The other three vectors reserved here give
  // out only pointers into their inner buffers, which survive a move of the outer vector.
  NamedDesign() {
    vars.reserve(16);
    texts.reserve(16);
    text_ptrs.reserve(16);
    lists.reserve(64);
  }
  VarDescriptor *var(const std::string &name) {
    vars.push_back(zeroed<VarDescriptor>());
    VarDescriptor &v = vars.back();
    v.name_length = (int16_t)name.size();
    std::memcpy(v.name, name.data(), name.size());
    v.var_type = VAR_TYPE_CHARACTER;
    return &v;
  }
  // Returns the class index that effects and terms use. Levels are blank padded to width, so a1 is
  // stored as eight characters by default; a level longer than width is cut.
  int32_t add_class(const std::string &name, std::vector<std::string> levels, int32_t param, int32_t width = 8) {
    ClassVarSpec c = zeroed<ClassVarSpec>();
    c.var = var(name);
    c.level_count = (int32_t)levels.size();
    c.width = width;
    c.param = param;
    c.reference = c.level_count - 1;
    c.cprefix = c.lprefix = -1;
    for (auto &t : levels) t.resize((size_t)width, ' ');
    texts.push_back(levels);
    text_ptrs.emplace_back();
    // The pointers must go into the copy held by texts, since the parameter levels is gone on
    // return.
    for (auto &t : texts.back()) text_ptrs.back().push_back(t.data());
    c.level_texts = text_ptrs.back().data();
    classes.push_back(c);
    return (int32_t)classes.size() - 1;
  }
  int32_t *list(std::vector<int32_t> v) {
    lists.push_back(std::move(v));
    return lists.back().data();
  }
  // An effect over class members with its column table given row by row.
  void add_effect(const char *name, std::vector<int32_t> members, std::vector<int32_t> term_members,
                  std::vector<std::vector<int32_t>> table) {
    EffectSpec e = zeroed<EffectSpec>();
    e.name = name;
    e.class_member_count = e.crossed_count = (int32_t)members.size();
    e.class_members = e.crossed_members = list(members);
    e.term_member_count = (int32_t)term_members.size();
    e.term_members = list(term_members);
    e.column_count = e.combination_count = (int32_t)table.size();
    // A table row has one cell per member: LongerName in PerEffectNaming has three class members,
    // so its row {1, 0, 0} gives width 3 and picks a2, s and b1.
    e.column_table_width = (int32_t)(members.size() + term_members.size());
    std::vector<int32_t> flat;
    for (auto &r : table) flat.insert(flat.end(), r.begin(), r.end());
    e.column_table = list(flat);
    effects.push_back(e);
  }
  // Call it after the last class, term and effect is added: it stores data() of the vectors, and a
  // later push_back could move their contents.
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
    // Running start of each effect: the column counts 2, 1, 1, 1 of PerEffectNaming give first
    // columns 0, 2, 3, 4 and a total of 5.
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
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (int32_t c = 0; c < design.column_count; ++c) out.push_back(design.column_names[c] ? design.column_names[c] : "<null>");
    return out;
  }
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (int32_t c = 0; c < design.column_count; ++c)
      out.push_back(design.column_labels[c] ? design.column_labels[c] : "<null>");
    return out;
  }
};

TEST_F(Naming, ShortLabelsOfTerms) {
  NamedDesign h;
  std::vector<std::string> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back("L" + std::to_string(i));
  int32_t a = h.add_class("A", twelve, PARAM_OEFF);
  int32_t b = h.add_class("B", {"low  ", "high"}, PARAM_REF);
  h.continuous.resize(2, zeroed<ContinuousVarSpec>());
  h.continuous[0].var = h.var("x");
  h.continuous[1].var = h.var("z");
  ConstructedTerm coll = zeroed<ConstructedTerm>();
  coll.type = TERM_COLLECTION;
  coll.continuous_member_count = 1;
  coll.continuous_members = h.list({0});
  coll.class_member_count = 2;
  coll.class_members = h.list({a, b});
  // One column for x, eleven for A's twelve levels and one for B's two: both codings have one
  // column fewer than levels.
  coll.column_count = 1 + 11 + 1;
  KnotSpec one = zeroed<KnotSpec>(), two = zeroed<KnotSpec>(), split = zeroed<KnotSpec>();
  one.columns_per_variable = two.columns_per_variable = 3;
  split.split = 1;
  ConstructedTerm s1 = zeroed<ConstructedTerm>();
  s1.type = TERM_SPLINE;
  s1.continuous_member_count = 1;
  s1.continuous_members = h.list({0});
  s1.knots = &one;
  s1.column_count = 3;
  // Copied from s1, so only what differs is set: two variables of three columns each make six.
  ConstructedTerm s2 = s1;
  s2.continuous_member_count = 2;
  s2.continuous_members = h.list({0, 1});
  s2.knots = &two;
  s2.column_count = 6;
  ConstructedTerm s3 = s1;
  s3.knots = &split;
  s3.column_count = 1;
  LookupSpec lookup = zeroed<LookupSpec>();
  lookup.value_var = b;
  ConstructedTerm lk = zeroed<ConstructedTerm>();
  lk.type = TERM_LOOKUP;
  lk.lookup = &lookup;
  lk.column_count = 1;
  h.terms = {coll, s1, s2, s3, lk};
  h.finish(DESIGN_CODED);
  build_short_labels_for_terms(&h.lev, 0, nullptr);
  std::vector<std::string> expected = {"x"};
  // Text 0 is x, so text i is OEFF number i, and the indexes 9 and 10 checked below are OEFF9 and
  // OEFF10.
  for (int i = 1; i <= 11; ++i) expected.push_back("A:OEFF" + std::to_string(i));
  expected.push_back("B:low");
  EXPECT_EQ(labels_of(h.terms[0]), expected);
  // "A:" and the code part: number 9 is five characters, number 10 six.
  EXPECT_EQ(h.terms[0].pooled_lengths[9], 2 + 5);
  EXPECT_EQ(h.terms[0].pooled_lengths[10], 2 + 6);
  EXPECT_EQ(h.terms[0].pooled_max_length, 8);
  EXPECT_EQ(labels_of(h.terms[1]), (std::vector<std::string>{"1", "2", "3"}));
  // With more than one variable the column numbers repeat, so the variable's name goes in front; a
  // single variable gets the bare number.
  EXPECT_EQ(labels_of(h.terms[2]), (std::vector<std::string>{"x:1", "x:2", "x:3", "z:1", "z:2", "z:3"}));
  EXPECT_EQ(labels_of(h.terms[3]), (std::vector<std::string>{"<null>"}));
  EXPECT_EQ(labels_of(h.terms[4]), (std::vector<std::string>{"low"}));
  // Built once: a second call keeps them.
  char **before = h.terms[0].pooled_texts;
  build_level_short_labels(&h.lev, &h.terms[0]);
  EXPECT_EQ(h.terms[0].pooled_texts, before);
}

TEST_F(Naming, PerEffectNaming) {
  NamedDesign h;
  std::vector<std::string> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back(std::to_string(i));
  int32_t a = h.add_class("A", {"a1", "a2"}, PARAM_EFF);
  int32_t b = h.add_class("B", {"b1"}, PARAM_EFF);
  int32_t o = h.add_class("O", twelve, PARAM_OEFF);
  int32_t om = h.add_class("Skip", {"s"}, PARAM_EFF);
  // An omitted member keeps its cell in the column table; only its text is left out of the label.
  h.classes[(size_t)om].omit_in_labels = 1;
  h.add_effect("A", {a}, {}, {{0}, {1}});
  h.add_effect("LongerName", {a, om, b}, {}, {{1, 0, 0}});
  // Table cells count from zero and the coding columns in labels from one, so 9 reads OEFF10.
  h.add_effect("O", {o}, {}, {{9}});
  h.add_effect("Omitted", {om}, {}, {{0}});
  h.finish();
  h.design.per_effect_naming = 1;
  h.design.class_separator = '*';
  name_columns_of_effects(&h.lev, 0, nullptr);
  // Level parts start after the longest effect name (10 characters); an
  // omitted member still moves on and the next member gets the separator.
  const std::string pad(9, ' ');
  EXPECT_EQ(h.labels(), (std::vector<std::string>{"A" + pad + " a1", "A" + pad + " a2", "LongerName a2*b1",
                                                   "O" + pad + " OEFF10", "Omitted   "}));
  // From the O column: ten characters of padded name, the blank and the six of OEFF10.
  EXPECT_EQ(h.design.max_label_length, 17);
  EXPECT_EQ(h.names()[0], "A" + std::string(10, '_') + "a1") << "the label through the host's naming rules";
  // Level parts right after each name.
  h.design.per_effect_naming = 2;
  name_columns_of_effects(&h.lev, 0, nullptr);
  EXPECT_EQ(h.labels(), (std::vector<std::string>{"A a1", "A a2", "LongerName a2*b1", "O OEFF10", "Omitted"}));
  // A label longer than 32 characters gives a name of its first 32.
  NamedDesign longer;
  int32_t v = longer.add_class("V", {"abcdefghijklmnopqrstuvwxyz"}, PARAM_EFF, 26);
  longer.add_effect("Effect12345", {v}, {}, {{0}});
  longer.finish();
  longer.design.per_effect_naming = 2;
  name_columns_of_effects(&longer.lev, 0, nullptr);
  EXPECT_EQ(longer.labels()[0], "Effect12345 abcdefghijklmnopqrstuvwxyz");
  // The label has 11 + 1 + 26 = 38 characters; 32 leave room for the effect name, the blank turned
  // underscore, and 20 letters, a to t.
  EXPECT_EQ(longer.names()[0], "Effect12345_abcdefghijklmnopqrst");
  EXPECT_EQ(longer.design.max_name_length, 32);
  // Numbered names restart in every effect.
  h.design.numbered_names = 1;
  name_columns_of_effects(&h.lev, 0, nullptr);
  // No prefix is set, so _X stands in; the two columns of A count to 2 and each later effect
  // starts at 1 again.
  EXPECT_EQ(h.names(), (std::vector<std::string>{"_X1", "_X2", "_X1", "_X1", "_X1"}));
  h.design.name_prefix = "Col";
  // The size counts the terminator: three letters and one.
  h.design.name_prefix_size = 4;
  name_columns_of_effects(&h.lev, 0, nullptr);
  EXPECT_EQ(h.names(), (std::vector<std::string>{"Col1", "Col2", "Col1", "Col1", "Col1"}));
  // The per-column tools.
  char tail[64];
  // The 1 selects an effect, not a design column: effect 1 is LongerName, while design column 1
  // belongs to A and ends in a2.
  int32_t n = write_column_label_tail(&h.design, 1, tail, (int32_t)sizeof tail, 0);
  EXPECT_EQ(std::string(tail, (size_t)n), " a2*b1");
  EXPECT_GE(column_label_tail_length(&h.design, 1, 0), n);
  EXPECT_EQ(write_column_label_tail(&h.design, 1, tail, 3, 0), 3) << "never past the capacity";
  n = write_column_label_tail(&h.design, 2, tail, (int32_t)sizeof tail, 0);
  EXPECT_EQ(std::string(tail, (size_t)n), " OEFF10");
  EXPECT_EQ(column_label_tail_length(&h.design, 2, 0), 7);
}

TEST_F(Naming, ColumnClassValues) {
  write("v.csv", "n,c\n1.5,x\n2,yy\n");
  HostDataSet *ds = open("v");
  Request req(ds);
  req.flags = DESIGN_NO_INTERCEPT;
  req.add_class("n");
  req.add_class("c");
  // c goes in twice so that one effect shows both forms: the raw level text and, once the param is
  // changed after the build, the coding column.
  req.add_class("c");
  req.add_effect({0, 1, 2});
  Levelizer *lev = req.build();
  lev->design->class_vars[2].param = PARAM_OEFF;
  ASSERT_EQ(levelize_design(lev), LEVELIZE_OK);
  const EffectSpec &e = lev->design->effects[0];
  ASSERT_EQ(e.column_count, 2);
  char t1[40], t2[40];
  // Filler dots show where a write ends: the dot after yy must survive. The coded text in t2 is
  // read as a terminated string instead.
  std::memset(t1, '.', sizeof t1);
  std::memset(t2, '.', sizeof t2);
  char *texts[3] = {nullptr, t1, t2};
  double numbers[3] = {0, 0, 0};
  // The table's rows: (level of n, level of c, coding column of c).
  int32_t row = e.observed_table[0] == 1 ? 0 : 1;  // the row of n = 2
  write_column_class_values(lev->design, 0, row, texts, numbers);
  EXPECT_EQ(numbers[0], 2.0);
  EXPECT_EQ(std::string(t1, 3), "yy.") << "the raw bytes at their stored length";
  EXPECT_EQ(std::string(t2), "OEFF2");
}

// The full naming pass over a levelized design.
TEST_F(Naming, FullNamingPass) {
  // Three of the four pairs of Dose and g occur; 1.5 with b does not, so the nested effect has
  // three columns, not four.
  write("f.csv", "Dose,g,x,w\n1.5,a,1,0\n2,b,3,1\n2,a,2,1\n");
  HostDataSet *ds = open("f");
  // Names of crossed members by their coded names, outer members by their valid names.
  for (bool any : {false, true}) {
    if (any) set_option("VALIDVARNAME", "ANY");
    Request req(ds);
    req.flags = 0;
    int32_t dose = req.add_class("Dose");
    int32_t g = req.add_class("g");
    for (auto &c : req.classes) c.cprefix = c.lprefix = -1;
    int32_t x = req.add_continuous("x");
    int32_t w = req.add_continuous("w");
    req.add_effect({});
    req.add_effect({dose});
    // Dose within g: the columns run through the doses seen with g = a first, then those with g =
    // b.
    req.add_effect({dose}, {g});
    req.add_effect({}, {}, {x});
    req.add_effect({}, {}, {x, w});
    Levelizer *lev = req.build();
    ASSERT_EQ(levelize_design(lev), LEVELIZE_OK);
    DesignSpec *d = lev->design;
    std::vector<std::string> names, labels;
    for (int32_t c = 0; c < d->column_count; ++c) {
      names.push_back(d->column_names[c]);
      labels.push_back(d->column_labels[c]);
    }
    if (!any) {
      EXPECT_EQ(names, (std::vector<std::string>{"Intercept", "Dose1D5", "Dose2", "Dose1D5ga", "Dose2ga", "Dose2gb",
                                                 "x", "xw"}));
    } else {
      EXPECT_EQ(names, (std::vector<std::string>{"Intercept", "Dose1.5", "Dose2", "Dose1.5ga", "Dose2ga", "Dose2gb",
                                                 "x", "xw"}));
    }
    // The option touches names only, so both runs expect the same labels. x has no label of its
    // own, which leaves its column's label empty, whereas the product falls back on the names.
    EXPECT_EQ(labels, (std::vector<std::string>{"Intercept", "Dose 1.5", "Dose 2", "Dose 1.5 * g a", "Dose 2 * g a",
                                                "Dose 2 * g b", "", "x * w"}));
    EXPECT_EQ(d->max_name_length, 9);
    EXPECT_EQ(d->max_label_length, 14);
    rt().settings().options.erase("VALIDVARNAME");
  }
  // Coded columns by their code labels, a separator of the design's own.
  Request req(ds);
  req.flags = DESIGN_CODED;
  int32_t dose = req.add_class("Dose");
  int32_t g = req.add_class("g");
  for (auto &c : req.classes) c.cprefix = c.lprefix = -1;
  req.classes[0].param = PARAM_OEFF;
  req.add_effect({});
  req.add_effect({dose, g});
  Levelizer *lev = req.build();
  // Set before levelize_design, which composes the names and labels in the same call. Here too the
  // size counts the terminator.
  lev->design->interaction_separator = " x ";
  lev->design->interaction_separator_size = 4;
  ASSERT_EQ(levelize_design(lev), LEVELIZE_OK);
  DesignSpec *d = lev->design;
  // The intercept and one product: each of the two classes has two levels and so one coded column.
  ASSERT_EQ(d->column_count, 2);
  EXPECT_EQ(std::string(d->column_names[1]), "DoseOEFF1ga");
  EXPECT_EQ(std::string(d->column_labels[1]), "Dose OEFF 1 x g a");
}

TEST_F(Naming, ValidNamesAndLabelFitting) {
  HostPool *pool = host_task_pool(nullptr);
  ColumnNameRecord *r = alloc_column_name_records(2, pool);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r[1].cprefix, -1);
  EXPECT_EQ(field(r[1].name, 32), "");
  auto level = [](ColumnNameRecord *owner, const std::string &text) {
    // The caller owns the record and deletes it. Each case needs a fresh one, because
    // make_valid_names writes the composed label back over the level's own.
    auto *l = new LevelNameRecord;
    std::memset(l, 0, sizeof *l);
    copy_to_field(text.data(), (int64_t)text.size(), l->class_text, NAME_FIELD);
    copy_to_field(text.data(), (int64_t)text.size(), l->label, LABEL_FIELD);
    std::memcpy(l->coded_name, l->class_text, NAME_FIELD);
    std::memcpy(l->coded_label, l->label, LABEL_FIELD);
    l->owner = owner;
    return l;
  };
  struct Case {
    const char *text;
    bool any;
    const char *valid;
  };
  copy_to_field("Dose", 4, r[0].name, 32);
  copy_to_field("Dose", 4, r[0].label, LABEL_FIELD);
  // In the valid name a minus turns to N, a plus to P, the period of a number to D and an inner
  // blank to an underscore; letters stay, with their case.
  for (Case c : std::vector<Case>{{"1.5", false, "Dose1D5"},
                                  {"1.5", true, "Dose1.5"},
                                  {"-1.5", false, "DoseN1D5"},
                                  {"+2", false, "DoseP2"},
                                  {"E1", false, "DoseE1"},
                                  {"1E5", false, "Dose1E5"},
                                  {"1e5", false, "Dose1e5"},
                                  {"1 5", false, "Dose1_5"}}) {
    if (c.any) set_option("VALIDVARNAME", "ANY");
    LevelNameRecord *l = level(&r[0], c.text);
    r[0].levels = l;
    make_valid_names(&r[0], 1);
    EXPECT_EQ(field(l->valid_name, 32), c.valid) << c.text;
    EXPECT_EQ(field(l->label, LABEL_FIELD), std::string("Dose ") + c.text);
    delete l;
    rt().settings().options.erase("VALIDVARNAME");
  }
  // Long labels share the 256 characters.
  struct Fit {
    int variable, level, kept_variable, kept_level;
  };
  // One blank joins the parts, so 255 characters are left for both. A variable label of 100 stays
  // whole and the level gets 255 - 100 = 155; at 150 and 200 the split is 128 and 127; 40 and 40
  // fit uncut.
  for (Fit f : std::vector<Fit>{{100, 200, 100, 155}, {150, 200, 128, 127}, {40, 40, 40, 40}}) {
    std::string var_label(f.variable, 'v'), level_label(f.level, 'l');
    std::memset(r[0].label, ' ', LABEL_FIELD);
    std::memcpy(r[0].label, var_label.data(), var_label.size());
    LevelNameRecord *l = level(&r[0], "x");
    std::memset(l->label, ' ', LABEL_FIELD);
    std::memcpy(l->label, level_label.data(), level_label.size());
    r[0].levels = l;
    make_valid_names(&r[0], 1);
    std::string got = field(l->label, LABEL_FIELD);
    EXPECT_EQ(got, std::string(f.kept_variable, 'v') + " " + std::string(f.kept_level, 'l')) << f.variable;
    delete l;
  }
  // Prefix lengths: automatic keeps room for the format's width.
  ColumnNameRecord p = r[1];
  copy_to_field("VeryLongVariableNameOfThirtyOne", 31, p.name, 32);
  EXPECT_EQ(name_prefix_length(&p), 30);
  // With a width of 10, 32 - 10 = 22 characters remain for the prefix. An explicit cprefix, as set
  // below, overrides this, and 0 is a real length, no prefix at all; -1 is what asks for the
  // automatic one.
  p.nfl = 10;
  EXPECT_EQ(name_prefix_length(&p), 22);
  p.cprefix = 3;
  EXPECT_EQ(name_prefix_length(&p), 3);
  p.cprefix = 0;
  EXPECT_EQ(name_prefix_length(&p), 0);
}

TEST_F(Naming, ComposedNamesAndLabels) {
  auto column = []() {
    DesignColumnNameRecord c = zeroed<DesignColumnNameRecord>();
    std::memset(c.name, ' ', NAME_FIELD);
    std::memset(c.label, ' ', LABEL_FIELD);
    return c;
  };
  auto quant = [](const char *name, const char *label) {
    ContinuousNameRecord q;
    std::memset(q.name, ' ', NAME_FIELD);
    std::memset(q.label, ' ', LABEL_FIELD);
    std::memcpy(q.name, name, std::strlen(name));
    std::memcpy(q.label, label, std::strlen(label));
    return q;
  };
  ContinuousNameRecord x1 = quant("x1", ""), x2 = quant("x2", ""), labelled = quant("age", "Age in years");
  ContinuousNameRecord *one[1] = {&x1}, *two[2] = {&x1, &x2}, *with_label[1] = {&labelled};
  DesignColumnNameRecord cols[3] = {column(), column(), column()};
  cols[0].continuous = one;
  cols[0].continuous_count = 1;
  cols[1].continuous = two;
  cols[1].continuous_count = 2;
  cols[2].continuous = with_label;
  cols[2].continuous_count = 1;
  compose_column_names(cols, 3);
  EXPECT_EQ(field(cols[0].name, 32), "x1");
  EXPECT_EQ(field(cols[0].label, LABEL_FIELD), "");
  EXPECT_EQ(field(cols[1].name, 32), "x1x2");
  EXPECT_EQ(field(cols[1].label, LABEL_FIELD), "x1 * x2");
  EXPECT_EQ(field(cols[2].label, LABEL_FIELD), "Age in years");
  // A class part of 30 characters leaves one character per continuous member.
  ColumnNameRecord owner = zeroed<ColumnNameRecord>();
  LevelNameRecord level = zeroed<LevelNameRecord>();
  std::memset(level.valid_name, ' ', NAME_FIELD);
  std::memset(level.label, ' ', LABEL_FIELD);
  std::memset(level.valid_name, 'c', 30);
  std::memset(level.label, 'L', 255);
  level.owner = &owner;
  LevelNameRecord *members[1] = {&level};
  DesignColumnNameRecord mixed = column();
  mixed.members = members;
  mixed.nways = 1;
  mixed.continuous = two;
  mixed.continuous_count = 2;
  compose_column_names(&mixed, 1);
  EXPECT_EQ(field(mixed.name, 32), std::string(30, 'c') + "xx");
  // A label part of 255 characters takes the first separator character only.
  EXPECT_EQ(std::string(mixed.label, LABEL_FIELD), std::string(255, 'L') + " ");
}

TEST_F(Naming, NameTools) {
  auto ints = [](std::vector<int32_t> v) { return v; };
  struct ListCase {
    std::vector<int32_t> a, b;
    int32_t relation;
  };
  // The relation compares sets and ignores order: 0 for equal, -1 when the first lies inside the
  // second, 1 for the reverse and 999 when each holds an item that the other lacks, as 1 and 3 in
  // {1, 2} and {2, 3}.
  for (ListCase c : std::vector<ListCase>{{{}, {}, 0},
                                          {{}, {1}, -1},
                                          {{1}, {}, 1},
                                          {{1, 2}, {2, 3}, 999},
                                          {{1, 2}, {2, 1}, 0},
                                          {{1}, {1, 2}, -1},
                                          {{1, 2, 3}, {3, 1}, 1}}) {
    EXPECT_EQ(compare_name_lists(c.a.data(), (int32_t)c.a.size(), c.b.data(), (int32_t)c.b.size(), 4), c.relation);
  }
  std::vector<int32_t> a = ints({1, 1, 2}), b = ints({1, 2, 2});
  EXPECT_EQ(compare_name_counts(a.data(), 3, b.data(), 3, 4), 999) << "same items, different multiplicities";
  EXPECT_EQ(compare_name_counts(a.data(), 3, a.data(), 3, 4), 0);
  EXPECT_EQ(count_name(a.data(), 3, &a[0], 4), 2);
  EXPECT_EQ(find_name(a.data(), 3, &b[2], 4), 2);
  // On an empty list the answer is 0, which equals the count and is no valid index; a caller has
  // to compare with the count before using it.
  EXPECT_EQ(find_name(a.data(), 0, &b[2], 4), 0);
  // Nine slots hold the worst case, 3 x 3 pairs. Here the two 1s of a meet one 1 of b and its
  // single 2 meets two, so 2 + 2 = 4 pairs come out, in the order of a.
  int32_t ia[9], ib[9];
  EXPECT_EQ(find_all_name_matches(a.data(), 3, ia, b.data(), 3, ib, 4), 4);
  EXPECT_EQ(std::vector<int32_t>(ia, ia + 4), (std::vector<int32_t>{0, 1, 2, 2}));
  EXPECT_EQ(std::vector<int32_t>(ib, ib + 4), (std::vector<int32_t>{0, 0, 1, 2}));
  EXPECT_EQ(find_all_name_matches(a.data(), 3, nullptr, b.data(), 3, nullptr, 4), 4);

  char f[10];
  std::memset(f, ' ', sizeof f);
  append_with_separator(f, "abc", 10, 3, ", ", 2);
  EXPECT_EQ(std::string(f, 10), "abc       ") << "no separator on an empty field";
  append_with_separator(f, "defgh", 10, 5, ", ", 2);
  EXPECT_EQ(std::string(f, 10), "abc, defgh");
  append_with_separator(f, "x", 10, 1, ", ", 2);
  EXPECT_EQ(std::string(f, 10), "abc, defgh") << "a full field takes nothing";
  std::memcpy(f, "abcdefgh  ", 10);
  append_with_separator(f, "x", 10, 1, ", ", 2);
  EXPECT_EQ(std::string(f, 10), "abcdefgh, ") << "the field fills during the separator: no text";

  // Blanks inside the parts go too, and the rest of the field is blanked, so nothing of the
  // earlier text remains.
  concat_without_blanks(f, " a b ", "c  d", 10, 5, 4);
  EXPECT_EQ(std::string(f, 10), "abcd      ");
  char name[32], target[32];
  std::memset(name, ' ', 32);
  std::memcpy(name, "   padded", 9);
  left_justify_name(name, target);
  EXPECT_EQ(field(target, 32), "padded");

  DesignColumnNameRecord cols[2];
  std::memset(cols, 0, sizeof cols);
  std::memset(cols[0].name, ' ', NAME_FIELD);
  std::memset(cols[1].name, ' ', NAME_FIELD);
  std::memset(cols[0].name, 'n', 30);
  std::memcpy(cols[1].name, "ab", 2);
  // 30 + 4 is past 32, so the name gives way and keeps 28 characters while the suffix stays whole.
  // The short name ab has room and just grows.
  append_column_name_suffix(cols, 2, 32, "_sfx", 4, 0);
  EXPECT_EQ(field(cols[0].name, 32), std::string(28, 'n') + "_sfx");
  EXPECT_EQ(field(cols[1].name, 32), "ab_sfx");
  // With the last argument 1 the suffix replaces the end of the name: the four characters of _sfx
  // become XYZW and the length stays 6.
  append_column_name_suffix(cols + 1, 1, 32, "XYZW", 4, 1);
  EXPECT_EQ(field(cols[1].name, 32), "abXYZW");
  std::memset(cols[1].name, ' ', NAME_FIELD);
  std::memcpy(cols[1].name, "ab", 2);
  // Six characters laid over the end of a name of two would start before the field; they have to
  // begin at its first character.
  append_column_name_suffix(cols + 1, 1, 32, "LONGER", 6, 1);
  EXPECT_EQ(field(cols[1].name, 32), "LONGER") << "a suffix longer than the name stays in the field";

  struct Clean {
    const char *in;
    bool any;
    const char *out;
  };
  // E.5 does not begin like a number and keeps its period, while 2.50 changes, and the sign of -3
  // turns to N once the leading blanks are dropped.
  for (Clean c : std::vector<Clean>{{"2.50", false, "2D50"}, {"  -3", false, "N3"}, {"2.50", true, "2.50"},
                                    {"E.5", false, "E.5"}}) {
    if (c.any) set_option("VALIDVARNAME", "ANY");
    char text[8];
    std::memset(text, ' ', sizeof text);
    std::memcpy(text, c.in, std::strlen(c.in));
    clean_level_text(nullptr, text, 8, 0);
    EXPECT_EQ(field(text, 8), c.out) << c.in;
    rt().settings().options.erase("VALIDVARNAME");
  }

  // A chain of two blocks: entries 0-1 in the first, 2-3 in the second.
  alignas(NameBlock) unsigned char b1[64] = {}, b2[64] = {};
  auto *first = reinterpret_cast<NameBlock *>(b1);
  auto *second = reinterpret_cast<NameBlock *>(b2);
  first->next = second;
  // The highest entry number in the block, counted along the chain: a search for entry 2 can pass
  // over the first block without reading its entries.
  first->last_number = 1;
  second->last_number = 3;
  // Each entry is a length byte and its characters, with no terminator: 2, a, b is entry 0 and 1,
  // c is entry 1.
  const unsigned char e1[] = {2, 'a', 'b', 1, 'c'}, e2[] = {3, 'd', 'e', 'f', 2, 'g', 'h'};
  std::memcpy(first->entries, e1, sizeof e1);
  std::memcpy(second->entries, e2, sizeof e2);
  const unsigned char *text = nullptr;
  int32_t length = -1;
  ASSERT_EQ(block_chain_entry(first, 2, &text, &length), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(text), (size_t)length), "def");
  ASSERT_EQ(block_chain_entry(first, 3, &text, &length), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(text), (size_t)length), "gh");
  EXPECT_EQ(block_chain_entry(first, 4, &text, &length), 1);
  EXPECT_EQ(block_chain_entry(nullptr, 0, &text, &length), 1);
  EXPECT_EQ(find_in_block_chain(first, 4, reinterpret_cast<const unsigned char *>("c"), 1), 1);
  EXPECT_EQ(find_in_block_chain(first, 4, reinterpret_cast<const unsigned char *>("zz"), 2), 4);
  // A miss returns the count passed in, 4 or 9, not the number of entries; with 9 the walk must
  // also stop at the end of the chain.
  EXPECT_EQ(find_in_block_chain(first, 9, reinterpret_cast<const unsigned char *>("zz"), 2), 9);
}

TEST_F(Naming, DumpsOfTheNamingRecords) {
  ColumnNameRecord *r = alloc_column_name_records(1, host_task_pool(nullptr));
  copy_to_field("Dose", 4, r->name, 32);
  LevelNameRecord level = zeroed<LevelNameRecord>();
  copy_to_field("1.5", 3, level.class_text, NAME_FIELD);
  copy_to_field("Dose 1.5", 8, level.label, LABEL_FIELD);
  level.owner = r;
  r->levels = &level;
  log_text();
  EXPECT_EQ(dump_variable_name_records(r, 1), 0);
  std::string dump = log_text();
  EXPECT_NE(dump.find("name     = Dose"), std::string::npos);
  EXPECT_NE(dump.find("  label    = Dose 1.5."), std::string::npos);
  EXPECT_NE(dump.find(std::string(51, '-')), std::string::npos);
  LevelNameRecord *members[1] = {&level};
  DesignColumnNameRecord cols[2];
  std::memset(cols, 0, sizeof cols);
  for (auto &c : cols) std::memset(c.name, ' ', NAME_FIELD);
  // cols[1] keeps a null members pointer and zero nways, so the dump also meets a column without
  // class members.
  cols[0].members = members;
  cols[0].nways = 1;
  EXPECT_EQ(dump_column_name_records(cols, 2), 0);
  dump = log_text();
  EXPECT_NE(dump.find("Name (func num,effect num,nways) -> vars -> levels"), std::string::npos);
  EXPECT_NE(dump.find("CLASS: "), std::string::npos);
  EXPECT_NE(dump.find("sepint   = ."), std::string::npos);
}

}  // namespace
}  // namespace levlib_test

namespace levlib_test {
namespace {

// Term columns named through levelize_design: a spline term's columns by
// the term's name and its short labels, a multi-member term's by its pooled
// levels, crossed with a class variable.
TEST_F(Naming, TermColumnsOfALevelizedDesign) {
  write("t.csv", "z,a,b,g\n0,x,y,p\n4,y,z,q\n8,x,z,p\n");
  HostDataSet *ds = open("t");
  Request req(ds);
  req.flags = DESIGN_NO_INTERCEPT;
  int32_t z = req.add_continuous("z");
  req.add_class("a");
  req.add_class("b");
  int32_t g = req.add_class("g");
  for (auto &c : req.classes) c.cprefix = c.lprefix = -1;
  KnotSpec knots = zeroed<KnotSpec>();
  knots.method = KNOT_EQUAL;
  // Two interior knots split the range 0 to 8 of z into thirds, at 8/3 and 16/3, and each gives
  // one truncated line, hence S1 and S2.
  knots.knot_count = 2;
  knots.degree = 1;
  ConstructedTerm spline = zeroed<ConstructedTerm>();
  spline.type = TERM_SPLINE;
  spline.name = "S";
  spline.name_length = 1;
  spline.continuous_member_count = 1;
  spline.continuous_members = req.take<int32_t>(1);
  spline.continuous_members[0] = z;
  spline.variable_count = 1;
  spline.knots = &knots;
  ConstructedTerm pooled = zeroed<ConstructedTerm>();
  pooled.type = TERM_MULTI_MEMBER;
  pooled.name = "AB";
  pooled.name_length = 2;
  pooled.class_member_count = 2;
  pooled.class_members = req.take<int32_t>(2);
  // Member 0 stays at zero, the index of a. The levels x, y of a and y, z of b pool to x, y, z.
  pooled.class_members[1] = 1;
  req.terms = {spline, pooled};
  req.add_effect({}, {}, {}, {0});
  // Three pooled levels times two of g give six columns, ABxgq among them although no row has x
  // together with q.
  req.add_effect({g}, {}, {}, {1});
  Levelizer *lev = req.build();
  ASSERT_EQ(levelize_design(lev), LEVELIZE_OK);
  DesignSpec *d = lev->design;
  std::vector<std::string> names, labels;
  for (int32_t c = 0; c < d->column_count; ++c) {
    names.push_back(d->column_names[c]);
    labels.push_back(d->column_labels[c]);
  }
  // The pooled term varies slowest, the class variable fastest.
  EXPECT_EQ(names, (std::vector<std::string>{"S1", "S2", "ABxgp", "ABxgq", "ABygp", "ABygq", "ABzgp", "ABzgq"}));
  EXPECT_EQ(labels, (std::vector<std::string>{"S 1", "S 2", "AB x * g p", "AB x * g q", "AB y * g p", "AB y * g q",
                                              "AB z * g p", "AB z * g q"}));
  // A row's design columns: the spline's truncated lines, the pooled levels of the row crossed with g.
  lev->rewind(lev);
  ASSERT_TRUE(lev->next_row(lev));
  ASSERT_TRUE(lev->next_row(lev));
  EXPECT_EQ(read_design_row(lev, nullptr, nullptr, nullptr), 0);
  std::vector<double> row((size_t)d->column_count);
  compute_design_row(lev, nullptr, nullptr, row.data());
  // z = 4 standardized: (4 - 4) / 4 = 0 against knots at 8/3 and 16/3 (raw range).
  EXPECT_EQ(span(row.data(), 2), (std::vector<double>{0, 0}));
  // a = y, b = z: pooled y and z, with g = q.
  EXPECT_EQ(span(row.data() + 2, 6), (std::vector<double>{0, 0, 0, 1, 0, 1}));
}

}  // namespace
}  // namespace levlib_test
