// The pieces around the driver: thread options, the row source layer,
// effect-term evaluation, release and comparators, unique column names, the
// format pool.
#include <cmath>

#include "frame/missing_values.h"
#include "frame/thread_options.h"
#include "levelize_test.h"

namespace lev_test {
namespace {

class LevelizeParts : public LevTest {};

// An unset macro is a null pointer here. The rows show that any nonzero number in either macro
// wins over a zero in the other, so 1 and 0 give 1 both ways round and -2 also gives 1. Text that
// is no number, such as x, gives -1 just as two unset macros do.
TEST_F(LevelizeParts, TestThreadSwitch) {
  struct Case {
    const char *plain, *suffixed;
    int32_t result;
  };
  std::vector<Case> cases = {
      {"1", "0", 1}, {nullptr, "0", 0}, {nullptr, nullptr, -1}, {"0", "1", 1},
      {"0", nullptr, 0}, {"x", nullptr, -1}, {"-2", nullptr, 1},
  };
  for (const Case &c : cases) {
    // Both macros outlive a case, and a null field below means the macro stays unset, so each case
    // has to start by removing what the one before it set.
    rt().settings().macros.erase("_TESTTHREAD");
    rt().settings().macros.erase("_TESTTHREADZLEV");
    if (c.plain) set_macro("_TESTTHREAD", c.plain);
    if (c.suffixed) set_macro("_TESTTHREADZLEV", c.suffixed);
    // The suffix is passed in lower case with its length, yet it has to find the macro whose name
    // ends in upper-case ZLEV.
    EXPECT_EQ(read_test_thread_switch("zlev", 4), c.result)
        << (c.plain ? c.plain : "-") << " " << (c.suffixed ? c.suffixed : "-");
  }
  rt().settings().macros.erase("_TESTTHREAD");
  set_macro("_TESTTHREADZLEV", "1");
  EXPECT_EQ(read_test_thread_switch(nullptr, 0), -1) << "without a suffix only _testthread counts";
}

TEST_F(LevelizeParts, ThreadsAndCpuCount) {
  // Neither 9 nor -1 is an expected result, so the checks after the first call prove that both
  // outputs were written.
  uint8_t on = 9;
  int32_t cpus = -1;
  set_option("THREADS", "1");
  // A fractional count is truncated, not rounded: 2.9 gives 2.
  set_option("CPUCOUNT", "2.9");
  read_threads_cpucount(&on, &cpus);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(cpus, 2);
  set_option("THREADS", "0");
  read_threads_cpucount(&on, &cpus);
  EXPECT_EQ(on, 0);
  EXPECT_EQ(host_procedure_end_code(), 0);
  // Threads switched off still left the end code at 0; it is the absent CPUCOUNT option that
  // raises it to 1012 and writes to the log.
  rt().settings().options.erase("CPUCOUNT");
  read_threads_cpucount(&on, &cpus);
  EXPECT_EQ(host_procedure_end_code(), 1012);
  EXPECT_NE(log_text().find("problem with global cpucount option"), std::string::npos);
}

TEST_F(LevelizeParts, ThreadOptionsOfPerformStatements) {
  set_option("THREADS", "1");
  set_option("CPUCOUNT", "3");
  // Builds a zeroed statement with its two flag bytes. The name field takes exactly 8 characters
  // without a terminator, so each name passed in must be padded with blanks to that length.
  auto node = [](const char *name, uint8_t f, uint8_t g) {
    StatementNode n;
    std::memset(&n, 0, sizeof n);
    std::memcpy(n.statement_name, name, 8);
    n.option_flags[0] = f;
    n.option_flags[1] = g;
    return n;
  };
  ThreadOptions o;
  // With every flag bit set, this statement would change the result if its name were not checked.
  // Since it is not a PERFORM statement, the switch and the count come from the THREADS and
  // CPUCOUNT options.
  StatementNode other = node("VAR     ", 0xFF, 0xFF);
  read_thread_options(&other, &o, 3, "ABC");
  EXPECT_EQ(o.perform, nullptr);
  EXPECT_EQ(o.threads_on, 1);
  EXPECT_EQ(o.cpu_count, 3);
  EXPECT_GE(o.host_cpu_count, 1);
  struct Case {
    uint8_t f, g;
    double value;
    int32_t threads_on, cpu_count;
    std::vector<uint8_t> flags;
  };
  // Saved now because the loop overwrites o, and the third case expects the host's own count as
  // its result.
  int32_t host = o.host_cpu_count;
  // Columns are the two flag bytes, the statement's number, then the expected switch, count and
  // five output flags. The fourth row keeps the count of 3 from the CPUCOUNT option, and the last
  // takes its count from the statement's value, where 6.7 is truncated to 6.
  std::vector<Case> cases = {
      {0x40 | 0x10, 0x00, 0, 1, 1, {0, 0, 0, 0, 0}},
      {0x40 | 0x20 | 0x08, 0x00, 0, 0, 1024, {0, 0, 0, 0, 0}},
      {0x04 | 0x02, 0x40, 0, 1, host, {1, 1, 1, 0, 0}},
      {0x02 | 0x01, 0x80 | 0x20, 0, 1, 3, {1, 0, 0, 1, 1}},
      {0x00, 0x00, 6.7, 1, 6, {0, 0, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    StatementNode first = node("PERFORM ", 0, 0), second = node("PERFORM ", c.f, c.g);
    StatementValue value;
    std::memset(&value, 0, sizeof value);
    if (c.value != 0) {
      value.value_kind = STMT_VALUE_NUMBER;
      value.value.number = c.value;
      second.values = &value;
      second.value_count = 1;
    }
    // The chain is PERFORM, VAR, PERFORM: the walk has to pass over the foreign statement, and the
    // later PERFORM is the one that ends up in o.perform.
    first.next = &other;
    other.next = &second;
    read_thread_options(&first, &o, 3, "ABC");
    // second and its value die with this iteration while other lives on, so the link is cut before
    // it can dangle.
    other.next = nullptr;
    EXPECT_EQ(o.perform, &second);
    EXPECT_EQ(o.threads_on, c.threads_on) << (int)c.f;
    EXPECT_EQ(o.cpu_count, c.cpu_count) << (int)c.f;
    EXPECT_EQ(std::vector<uint8_t>(o.flags, o.flags + 5), c.flags) << (int)c.f;
  }
  EXPECT_TRUE(has_message(210, 1300)) << "two PERFORM statements";
}

// Weights are averaged; a letter the getter does not know takes no argument.
TEST_F(LevelizeParts, RowFieldsAndWeights) {
  write("w.csv", "z,y,w1,w2,w3\n1,5,2,4,\n2,6,2,4,6\n3,7,-2,2,0\n");
  HostDataSet *ds = open("w");
  ASSERT_NE(ds, nullptr);
  Request req(ds);
  req.add_continuous("z");
  req.responses = {var(ds, "y")};
  req.weights = {var(ds, "w1"), var(ds, "w2"), var(ds, "w3")};
  Levelizer *lev = req.build();
  std::vector<double> z, y, w;
  while (next_row_from_reader(lev)) {
    double zz = -1, yy = -1, ww = -1;
    // Four letters but three destinations: x consumes no pointer, so y and w still land in yy and
    // ww. If the unknown letter took a pointer, everything after it would shift by one.
    ASSERT_EQ(get_row_fields(lev, "zxyw", &zz, &yy, &ww), 1);
    z.push_back(zz);
    y.push_back(yy);
    w.push_back(ww);
  }
  EXPECT_EQ(z, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(y, (std::vector<double>{5, 6, 7}));
  // One missing weight makes the whole average missing: 2, 4 and missing do not average to 3.
  // Comparing bits holds the result to one exact missing value. The next rows give (2 + 4 + 6) / 3
  // = 4 and (-2 + 2 + 0) / 3 = 0.
  EXPECT_EQ(double_bits(w[0]), MISSING_STD_BITS);
  EXPECT_EQ(w[1], 4.0);
  EXPECT_EQ(w[2], 0.0);
  EXPECT_EQ(lev->read_status, 0);
  // Without weight entries the destination keeps its value (a slot is still
  // skipped: the frequency after it is read right).
  Request plain(ds);
  plain.frequency = var(ds, "y");
  Levelizer *bare = plain.build();
  // Both Levelizers read through the same data set, and the loop above ran it to its end, so
  // without this step there would be no row to fetch.
  host_reader_reposition(ds, REPOS_GROUP_START);
  ASSERT_TRUE(next_row_from_reader(bare));
  double keep = 42, frequency = 0;
  ASSERT_EQ(get_row_fields(bare, "wf", &keep, &frequency), 1);
  EXPECT_EQ(keep, 42.0);
  EXPECT_EQ(frequency, 5.0);
  EXPECT_EQ(bare->weight_count, 0);
  host_reader_reposition(ds, REPOS_GROUP_START);
  // The second argument decides where the reader is left. With 1 it returns to the start of the
  // group, so the next count finds 3 rows again; with 0 it stays at the end, so the count after
  // that finds none.
  EXPECT_EQ(count_reader_rows(ds, 1), 3);
  EXPECT_EQ(count_reader_rows(ds, 0), 3) << "repositioned to the start of the group";
  EXPECT_EQ(count_reader_rows(ds, 0), 0);
}

// A class variable whose formatted values are wider than its width is
// warned about once, and a numeric one whichever layout comes first.
TEST_F(LevelizeParts, WidthWarningOnce) {
  write("n.csv", "x,c\n1.5,abcdefgh\n2.5,ab\n");
  // Format 8.2 makes the values of x 8 characters wide against a class width of 5, and gives them
  // the two decimals seen in 1.50.
  write("n.meta.json", R"({"variables": {"x": {"format": "8.2"}}})");
  HostDataSet *ds = open("n");
  Request req(ds);
  req.add_class("x", 5);
  req.add_class("c", 4);
  req.classes[1].width_msg[0] = 172;
  req.classes[1].width_msg[1] = 14;
  req.add_effect({0, 1});
  Levelizer *lev = req.build();
  ASSERT_EQ(levelize_design(lev), LEVELIZE_OK);
  int warnings = 0;
  for (const auto &m : messages()) warnings += m.group == 172 && m.number == 14;
  EXPECT_EQ(warnings, 2) << "one per variable";
  EXPECT_EQ(lev->design->class_vars[0].width_warned, 1);
  EXPECT_EQ(lev->design->class_vars[1].width_warned, 1);
  // The texts are cut to the width: 1.50 at width 5.
  EXPECT_EQ(level_texts(lev->design->class_vars[0]), (std::vector<std::string>{"1.50", "2.50"}));
  // abcdefgh is cut to its first 4 characters, and the cut text sorts after ab.
  EXPECT_EQ(level_texts(lev->design->class_vars[1]), (std::vector<std::string>{"ab", "abcd"}));
}

// Effect-term evaluation on a hand-made row.
TEST_F(LevelizeParts, EffectTermEvaluation) {
  // The four effects below hold one term each, so run(e) evaluates terms[e] alone. Levels, values
  // and term settings are changed between the calls and carry over, so the order of the steps
  // matters.
  int32_t levels[3] = {-1, -1, 0};
  double values[3] = {1.0, missing_std(), 0.0};
  LookupSpec lookup;
  std::memset(&lookup, 0, sizeof lookup);
  // These are indexes into the row: the multi-member term pairs levels[0] with weight values[0]
  // and levels[1] with values[1], the collection reads levels[2], and the spline reads values[1].
  int32_t members[2] = {0, 1}, weights[2] = {0, 1}, one[1] = {2}, spline_members[1] = {1};
  ConstructedTerm terms[4];
  std::memset(terms, 0, sizeof terms);
  terms[0].type = TERM_MULTI_MEMBER;
  terms[0].class_member_count = 2;
  terms[0].class_members = members;
  terms[0].continuous_member_count = 2;
  terms[0].continuous_members = weights;
  terms[1].type = TERM_LOOKUP;
  terms[1].lookup = &lookup;
  terms[2].type = TERM_COLLECTION;
  terms[2].class_member_count = 1;
  terms[2].class_members = one;
  terms[3].type = TERM_SPLINE;
  terms[3].continuous_member_count = 1;
  terms[3].continuous_members = spline_members;
  int32_t term_list[4] = {0, 1, 2, 3};
  EffectSpec effects[4];
  std::memset(effects, 0, sizeof effects);
  for (int e = 0; e < 4; ++e) {
    effects[e].term_member_count = 1;
    effects[e].term_members = &term_list[e];
  }
  DesignSpec design;
  std::memset(&design, 0, sizeof design);
  design.terms = terms;
  design.term_count = 4;
  design.effects = effects;
  design.effect_count = 4;
  Levelizer lev;
  std::memset(&lev, 0, sizeof lev);
  lev.design = &design;
  lev.row_levels = levels;
  lev.row_values = values;
  // Presets the status with in before the call, so a test can also see what happens to bits that
  // are already set. The result is 1 when the effect is usable for the row and 0 when it is not.
  auto run = [&](int32_t effect, int32_t in, int32_t *out) {
    *out = in;
    return evaluate_effect_terms(out, &lev, &design, effect);
  };
  int32_t st;
  // No member has a level: a failure, or the no-member flag when asked for.
  EXPECT_EQ(run(0, 0, &st), 0);
  EXPECT_EQ(st, ROWFLAG_DESIGN_MISSING | ROWFLAG_EFFECT_MISSING);
  // This setting stays on for the rest of the test. It turns the same row from a failure into a
  // pass that carries its own status bit and marks the effect.
  terms[0].report_no_member_level = 1;
  EXPECT_EQ(run(0, 0, &st), 1);
  EXPECT_EQ(st, ROWFLAG_NO_MEMBER_LEVEL);
  EXPECT_EQ(effects[0].no_member_level, 1);
  // A status that already has 0x20 gives 0 and stays as it is.
  EXPECT_EQ(run(0, ROWFLAG_EFFECT_MISSING, &st), 0);
  EXPECT_EQ(st, ROWFLAG_EFFECT_MISSING);
  // The second member's weight is missing: harmless while its level is
  // unknown, a failure once it is known.
  levels[0] = 0;
  EXPECT_EQ(run(0, 0, &st), 1);
  // The mark on the effect describes the latest row, so an evaluation that finds a member with a
  // level has to clear it.
  EXPECT_EQ(effects[0].no_member_level, 0);
  levels[1] = 1;
  EXPECT_EQ(run(0, 0, &st), 0);
  levels[1] = -1;
  // Normalized weights: a known members' weight sum of exactly 0 fails, a tiny one does not.
  terms[0].normalize_weights = 1;
  // Only the first member has a level now, so its weight alone is the sum: 0.0 cannot be divided
  // by, while 1e-300 can.
  values[0] = 0.0;
  EXPECT_EQ(run(0, 0, &st), 0);
  values[0] = 1e-300;
  EXPECT_EQ(run(0, 0, &st), 1);
  // A failed lookup counts only once the lookup tables are ready; -2 passes.
  lookup.current_level = -1;
  EXPECT_EQ(run(1, 0, &st), 1);
  // Nothing but this switch changes between the two calls, and the same level of -1 turns from a
  // pass into a failure.
  design.lookups_ready = 1;
  EXPECT_EQ(run(1, 0, &st), 0);
  lookup.current_level = -2;
  EXPECT_EQ(run(1, 0, &st), 1);
  // A collection needs every class level; a spline every continuous value.
  EXPECT_EQ(run(2, 0, &st), 1);
  levels[2] = -1;
  EXPECT_EQ(run(2, 0, &st), 0);
  // values[1] has been missing since the start of the test, so the spline fails until it gets a
  // number.
  EXPECT_EQ(run(3, 0, &st), 0);
  values[1] = 2.0;
  EXPECT_EQ(run(3, 0, &st), 1);
}

TEST_F(LevelizeParts, ResponseClassSlots) {
  VarDescriptor a{}, b{}, c{};
  a.var_number = 4;
  b.var_number = 7;
  c.var_number = 7;
  ClassVarSpec classes[3];
  std::memset(classes, 0, sizeof classes);
  classes[0].var = &a;
  classes[1].var = &b;
  classes[2].var = &c;
  DesignSpec design;
  std::memset(&design, 0, sizeof design);
  design.class_vars = classes;
  design.class_count = 3;
  VarDescriptor r1{}, r2{};
  // r1 is a different descriptor from those of the class variables, so the match has to go by
  // variable number, not by pointer.
  r1.var_number = 7;
  r2.var_number = 9;
  VarEntry responses[2];
  std::memset(responses, 0, sizeof responses);
  responses[0].var = &r1;
  responses[1].var = &r2;
  int32_t levels[3];
  // Both slots start out non-null, so the null expected for variable 9 shows that the function
  // writes unmatched slots too. The levels need no values, because only their addresses are
  // stored.
  int32_t *slots[2] = {levels, levels};
  Levelizer lev;
  std::memset(&lev, 0, sizeof lev);
  lev.design = &design;
  lev.response_count = 2;
  lev.responses = responses;
  lev.row_levels = levels;
  lev.response_level_slots = slots;
  map_response_class_slots(&lev);
  EXPECT_EQ(slots[0], &levels[1]) << "the first class variable with the number";
  EXPECT_EQ(slots[1], nullptr);
}

TEST_F(LevelizeParts, ComparatorsAndRelease) {
  int32_t a[2] = {1, -1}, b[2] = {1, 2}, c[1] = {2}, d[2] = {1, 5};
  // The third argument is a length in bytes: 8 compares two integers, 4 only the first, and 0
  // nothing, which counts as equal. Elements compare as signed numbers, so -1 comes before 2,
  // which a plain byte comparison would reverse.
  EXPECT_EQ(compare_int_tuples(a, b, 8, 0), -1);
  EXPECT_EQ(compare_int_tuples(c, d, 4, 0), 1);
  EXPECT_EQ(compare_int_tuples(a, b, 0, 0), 0);
  EXPECT_EQ(compare_int_tuples(a, b, 4, 0), 0);
  // The comparator receives the addresses of the string pointers, as when sorting an array of
  // them. Trailing blanks do not count, and a null pointer equals an empty string.
  const char *x = "a", *y = "a ", *z = "b", *none = nullptr, *empty = "";
  EXPECT_EQ(compare_padded_strings(&x, &y, 0, 0), 0);
  EXPECT_EQ(compare_padded_strings(&x, &z, 0, 0), -1);
  EXPECT_EQ(compare_padded_strings(&z, &x, 0, 0), 1);
  EXPECT_EQ(compare_padded_strings(&none, &empty, 0, 0), 0);

  EXPECT_EQ(release_levelizer_parts(nullptr, 0x7F), 0);
  write("r.csv", "s\na\nb\n");
  HostDataSet *ds = open("r");
  Request req(ds);
  req.add_class("s");
  req.add_effect({0});
  Levelizer *lev = req.build();
  ASSERT_EQ(levelize_design(lev), LEVELIZE_OK);
  lev->rewind(lev);
  ASSERT_TRUE(lev->next_row(lev));
  EXPECT_EQ(read_design_row(lev, nullptr, nullptr, nullptr), 0);
  // A byte copy of the whole structure, to show that a release with no part selected changes no
  // field.
  Levelizer before = *lev;
  release_levelizer_parts(lev, 0);
  EXPECT_EQ(std::memcmp(&before, lev, sizeof before), 0);
  release_levelizer_parts(lev, RELEASE_CALLBACKS);
  EXPECT_EQ(lev->rewind, nullptr);
  EXPECT_EQ(lev->get_fields, nullptr);
  EXPECT_EQ(lev->methods.read_weight, nullptr);
  // A repeated release meets pointers that are already null and must accept them.
  release_levelizer_parts(lev, RELEASE_CALLBACKS);
  release_levelizer_parts(lev, RELEASE_SOURCE | RELEASE_ROW_BUFFERS | RELEASE_LEVELS);
  EXPECT_EQ(lev->head->class_view, nullptr);
  EXPECT_EQ(lev->head->plain_view_row, nullptr);
  EXPECT_EQ(lev->row_levels, nullptr);
  // The zero count matters for the next levelization, which keeps existing levels as long as the
  // first class variable has them.
  EXPECT_EQ(lev->design->class_vars[0].level_count, 0);
  EXPECT_EQ(lev->design->effects[0].observed_table, nullptr);
  EXPECT_EQ(lev->design->column_count, 0);
  // Levelized again from the request, it reads its rows again.
  ASSERT_EQ(levelize_design(lev), LEVELIZE_OK);
  // This pointer was cleared by the release above, so levelize_design must have installed the row
  // callbacks again.
  lev->rewind(lev);
  ASSERT_TRUE(lev->next_row(lev));
  EXPECT_EQ(read_design_row(lev, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(lev->row_levels[0], 0);
}

TEST_F(LevelizeParts, UniqueColumnNames) {
  struct Case {
    std::vector<std::string> in, out;
  };
  std::string a32(32, 'A');
  // A repeated name gets the smallest number from 2 up that gives a free name: with X3 already
  // present, the later X columns become X2 and X4. The number is appended even to a name that ends
  // in a digit, so Y1 becomes Y12. A name of 32 characters is cut to 31 first, so that the result
  // stays within 32.
  std::vector<Case> cases = {
      {{"X", "X"}, {"X", "X2"}},
      {{"X", "X", "X"}, {"X", "X2", "X3"}},
      {{"X", "X3", "X", "X"}, {"X", "X3", "X2", "X4"}},
      {{"Y1", "Y", "Y1"}, {"Y1", "Y", "Y12"}},
      {{a32, a32}, {a32, a32.substr(0, 31) + "2"}},
      {{"P", "Q"}, {"P", "Q"}},
  };
  for (const Case &c : cases) {
    Levelizer lev;
    std::memset(&lev, 0, sizeof lev);
    LevelizerHead head;
    std::memset(&head, 0, sizeof head);
    head.pool = host_task_pool(nullptr);
    DesignSpec design;
    std::memset(&design, 0, sizeof design);
    lev.head = &head;
    lev.design = &design;
    std::vector<std::string> storage = c.in;
    std::vector<char *> names;
    for (auto &s : storage) names.push_back(s.data());
    design.column_names = names.data();
    design.column_count = (int32_t)names.size();
    ASSERT_EQ(make_column_names_unique(&lev), LEVELIZE_OK);
    std::vector<std::string> out;
    // The result is read through the pointer array, not from storage, because a renamed column may
    // point to new text.
    for (char *n : names) out.emplace_back(n);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ((design.flags5 & DESIGN5_NAMES_RENUMBERED) != 0, c.in != c.out);
  }
}

TEST_F(LevelizeParts, FormatPoolEdges) {
  write("f.csv", "n,c\n1.25,abc\n");
  HostDataSet *ds = open("f");
  ASSERT_NE(ds, nullptr);
  int32_t numbers[2] = {var(ds, "n"), var(ds, "c")};
  int32_t st = -1;
  // Neither an empty variable list nor a pool of zero copies is accepted: both calls return null
  // with status 2.
  EXPECT_EQ(create_format_pool(ds, numbers, 0, 1, &st, -1), nullptr);
  EXPECT_EQ(st, 2);
  EXPECT_EQ(create_format_pool(ds, numbers, 2, 0, &st, -1), nullptr);
  EXPECT_EQ(st, 2);
  FormatPool *fp = create_format_pool(ds, numbers, 2, 2, &st, -1);
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(fp->out_widths[0], 12) << "a number without a format";
  EXPECT_EQ(fp->out_widths[1], 3) << "a character variable: its raw length";
  // The pool was made with two copies, and this is the second. The index given to the formatting
  // calls picks the variable: 0 is n, which reads value, and 1 is c, which reads input and
  // input_length.
  FormatCopy *copy = &fp->copies[1];
  copy->value = 1.25;
  ASSERT_EQ(format_value_with_pool(copy, 0), 0);
  EXPECT_EQ(std::string(copy->text, (size_t)copy->text_length), "        1.25");
  std::memcpy(copy->input, "ab", 3);
  copy->input_length = 2;
  ASSERT_EQ(format_value_with_pool(copy, 1), 0);
  // Two characters of input are padded with a blank to the variable's width of 3.
  EXPECT_EQ(std::string(copy->text, (size_t)copy->text_length), "ab ");
  // A marker: the indexes 2 and -1 lie outside the two variables, and a refused call must leave
  // the copy's length as it was.
  copy->text_length = 77;
  EXPECT_EQ(format_value_with_pool(copy, 2), 2);
  EXPECT_EQ(format_value_with_pool(copy, -1), 2);
  EXPECT_EQ(copy->text_length, 77);
  char out[16];
  ASSERT_EQ(format_value_fitted(copy, 0, out, 16), 0);
  // The 12-character number is right-aligned in 16 places, which puts four more blanks in front.
  // The string is built from an explicit length, so no terminator is needed in out.
  EXPECT_EQ(std::string(out, 16), "            1.25");
  // The release takes the address of the pointer and sets it to null, which is why the second call
  // can be made on the same variable.
  release_format_pool(&fp);
  EXPECT_EQ(fp, nullptr);
  release_format_pool(&fp);
  VarDescriptor *d = nullptr;
  host_get_var_descriptor(ds, numbers[0], &d);
  EXPECT_EQ(d->bound_format, nullptr);
}

}  // namespace
}  // namespace lev_test

namespace lev_test {
namespace {

// Memory that runs out anywhere in a levelization ends it with a result that
// says so (and the step's end code), never with a crash or a half-built
// Levelizer that passes for complete.
TEST_F(LevelizeParts, OutOfMemoryAnywhere) {
  std::string text = "s,p,x\n";
  for (int i = 0; i < 300; ++i) text += std::to_string(i % 5) + ",P" + std::to_string(i % 7) + "," + std::to_string(i) + "\n";
  write("o.csv", text);
  int completed = 0, failed = 0;
  // Each round allows a different number of allocations before they fail. Budgets below 400 are
  // used as they are; from 400 on, 400 is subtracted, so 402 runs the threaded path with a limit
  // of 2.
  for (int budget = 0; budget < 800; budget += 3) {
    // A fresh step for each round keeps the end code of an earlier failure from satisfying the
    // check below.
    rt().end_step();
    rt().begin_step("TEST");
    // The first half on one thread, the second with worker threads.
    set_macro("_TESTTHREADZLEV", budget < 400 ? "0" : "1");
    int32_t limit = budget < 400 ? budget : budget - 400;
    HostDataSet *ds = open("o");
    ASSERT_NE(ds, nullptr);
    Request req(ds);
    req.add_class("s");
    req.add_class("p");
    req.add_continuous("x");
    req.add_effect({0, 1});
    req.add_effect({1}, {}, {0});
    Levelizer *lev = req.build();
    // The limit starts after the data set is open and the request is built, so it covers the
    // levelization and the reading of the rows.
    rt().fail_allocations_after(limit);
    int32_t rc = levelize_design(lev);
    int32_t statuses = 0;
    if (rc == LEVELIZE_OK) {
      lev->rewind(lev);
      while (lev->next_row(lev)) statuses |= read_design_row(lev, nullptr, nullptr, nullptr);
    }
    rt().fail_allocations_after(-1);
    // A successful levelization is not enough: memory can also run out while the rows are read,
    // which shows in read_status. That is why the other branch accepts LEVELIZE_OK among its
    // results.
    if (rc == LEVELIZE_OK && lev->read_status == 0) {
      ++completed;
      // i % 5 and i % 7 together repeat every 35 rows, so the 300 rows hold all 5 * 7 = 35
      // combinations.
      EXPECT_EQ(lev->design->effects[0].observed_count, 35) << budget;
      EXPECT_EQ(statuses, 0) << budget;
    } else {
      ++failed;
      EXPECT_TRUE(rc == LEVELIZE_NO_MEMORY || rc == LEVELIZE_READ_FAILED || rc == LEVELIZE_OK) << budget << " " << rc;
      EXPECT_GE(host_procedure_end_code(), 1012) << budget << " " << rc;
    }
  }
  // Both outcomes must occur, or the range of budgets would no longer reach from too little memory
  // to enough.
  EXPECT_GT(completed, 0);
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace lev_test
