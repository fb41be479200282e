// BY groups: the groups, DESCENDING and NOTSORTED, unsorted data, the
// repositioning codes, matching another data set's groups, block reading.
#include <vector>

#include "data_test.h"
#include "qum/data/values.h"

using namespace qum::data;

namespace {

// Each test writes a small CSV, by() opens it in a BY order, and groups() drains it into nested
// lists, so one comparison checks both where the groups split and which rows each holds.
class ByGroupTest : public data_test::DataTest {
 protected:
  // The names become variable numbers in the order given, which is the order of the BY keys. An
  // empty desc leaves every key ascending. A data set that does not open fails the test with the
  // log and gives nullptr.
  HostDataSet *by(const std::string &name, std::vector<std::string> vars, std::vector<bool> desc = {},
                  bool notsorted = false) {
    HostDataSet *ds = open(name);
    EXPECT_NE(ds, nullptr) << log_text();
    if (!ds) return nullptr;
    std::vector<int32_t> nums;
    for (const auto &v : vars) nums.push_back(find_variable(ds, v));
    // std::vector<bool> packs its bits and has no bool array to point a span at, so the flags are
    // copied to a real one. The extra element keeps the array from having length zero; the span
    // leaves it out.
    std::unique_ptr<bool[]> d(new bool[desc.size() + 1]);
    for (size_t i = 0; i < desc.size(); ++i) d[i] = desc[i];
    EXPECT_TRUE(set_by(ds, nums, std::span<const bool>(d.get(), desc.size()), notsorted));
    return ds;
  }
  // The values of variable `var` of every row of every group.
  std::vector<std::vector<double>> groups(HostDataSet *ds, int32_t var) {
    std::vector<std::vector<double>> out;
    // Both 0 (no group left) and a negative status (refused data) end the loop, so an error shows
    // up as a list that is too short.
    while (host_next_by_group(ds) > 0) {
      out.emplace_back();
      while (next_row(ds)) out.back().push_back(num(ds, var));
    }
    return out;
  }
  using Groups = std::vector<std::vector<double>>;
};

TEST_F(ByGroupTest, GroupsOfOneAndTwoVariables) {
  write("g.csv", "g,h,x\n1,a,10\n1,b,11\n2,a,20\n2,a,21\n2,b,22\n");
  HostDataSet *ds = by("g", {"g"});
  EXPECT_EQ(host_by_var_count(ds), 1);
  EXPECT_EQ(groups(ds, 3), (Groups{{10, 11}, {20, 21, 22}}));
  EXPECT_EQ(host_next_by_group(ds), 0);
  HostDataSet *two = by("g", {"g", "h"});
  // The key pairs are (1,a), (1,b), (2,a), (2,a), (2,b): a change in either variable starts a new
  // group.
  EXPECT_EQ(groups(two, 3), (Groups{{10}, {11}, {20, 21}, {22}}));
  // Without BY variables the whole data set is one group.
  HostDataSet *none = open("g");
  EXPECT_EQ(groups(none, 3), (Groups{{10, 11, 20, 21, 22}}));
  EXPECT_FALSE(has_message(212, 14));
}

TEST_F(ByGroupTest, RepositionToTheGroupStartAndTheFirstGroup) {
  write("g.csv", "g,x\n1,10\n1,11\n2,20\n2,21\n2,22\n3,30\n");
  HostDataSet *ds = by("g", {"g"});
  ASSERT_EQ(host_next_by_group(ds), 1);
  ASSERT_EQ(host_next_by_group(ds), 1);  // skips the unread rows of group 1
  // Two of the three rows of group 2 are read, so the repositioning below starts from the middle
  // of a group, with row 22 still unread.
  ASSERT_TRUE(next_row(ds));
  ASSERT_TRUE(next_row(ds));
  EXPECT_EQ(num(ds, 2), 21);
  for (int code : {'B', 'b'}) {
    ASSERT_EQ(host_reader_reposition(ds, code), 0);
    // Repositioning leaves no row current; a value can be read only after the next row request.
    EXPECT_EQ(ds->current_row, nullptr);
    std::vector<double> again;
    while (next_row(ds)) again.push_back(num(ds, 2));
    EXPECT_EQ(again, (std::vector<double>{20, 21, 22})) << (char)code;
  }
  // After 'F' the next group asked for is the first one again, which is why groups() sees all
  // three.
  ASSERT_EQ(host_reader_reposition(ds, 'F'), 0);
  EXPECT_EQ(groups(ds, 2), (Groups{{10, 11}, {20, 21, 22}, {30}}));
  EXPECT_NE(host_reader_reposition(ds, 'Q'), 0);
}

TEST_F(ByGroupTest, DescendingAndNotsorted) {
  write("d.csv", "g,x\n3,1\n3,2\n1,3\n.,4\n");
  // A missing value sorts below every number, so in descending order it comes last and 3, 3, 1, .
  // is sorted.
  EXPECT_EQ(groups(by("d", {"g"}, {true}), 2), (Groups{{1, 2}, {3}, {4}}));
  write("n.csv", "g,x\nb,1\nb,2\na,3\nb,4\n");
  // With NOTSORTED a group ends wherever the value changes, so b, b, a, b gives three groups and b
  // appears twice.
  EXPECT_EQ(groups(by("n", {"g"}, {}, true), 2), (Groups{{1, 2}, {3}, {4}}));
  EXPECT_FALSE(has_message(212, 14));
  EXPECT_LT(rt().task().end_code, 5);
}

TEST_F(ByGroupTest, UnsortedDataIsAnErrorNamingVariableAndRowAndNoGroupIsRead) {
  // The strings in parts must each occur in the message; an empty desc means ascending.
  struct Case {
    const char *csv;
    std::vector<std::string> vars;
    std::vector<bool> desc;
    std::vector<std::string> parts;
  } cases[] = {
      // The file's line numbers: the header is line 1, and a quoted value
      // with a line break makes a record span two lines.
      {"g,x\n1,1\n1,2\n2,3\n1,4\n", {"g"}, {}, {"BY variable g", "line 5", "g = 1 after g = 2", "ascending"}},
      {"g,x\n1,1\n2,2\n", {"g"}, {true}, {"descending", "line 3", "g = 2 after g = 1"}},
      {"g,h,x\n1,b,1\n1,a,2\n", {"g", "h"}, {}, {"BY variable h", "line 3", "h = a after h = b"}},
      {"g,x\n1,1\n.,2\n", {"g"}, {}, {"line 3", "g = . after g = 1"}},
      {"g,x\n1,\"a\nb\"\n2,2\n1,3\n", {"g"}, {}, {"line 5", "g = 1 after g = 2"}},
  };
  for (const Case &c : cases) {
    // Each case runs in its own step, so the message and end code checked below are not left over
    // from the case before.
    next_step();
    write("u.csv", c.csv);
    HostDataSet *ds = by("u", c.vars, c.desc);
    EXPECT_LT(host_next_by_group(ds), 0) << c.csv;
    EXPECT_FALSE(next_row(ds)) << c.csv;
    ASSERT_TRUE(has_message(212, 14)) << c.csv;
    const std::string &text = messages().back().text;
    for (const auto &p : c.parts) EXPECT_NE(text.find(p), std::string::npos) << text << " / " << p;
    EXPECT_GE(rt().task().end_code, 1008);
    EXPECT_LT(host_next_by_group(ds), 0) << "stays refused";
    // The module's report of the status adds no second ERROR for the same fault.
    size_t errors = messages().size();
    host_report_status(nullptr, ds->last_status);
    EXPECT_EQ(messages().size(), errors) << c.csv;
  }
}

TEST_F(ByGroupTest, SecondDataSetIsMatchedToTheCurrentGroup) {
  write("main.csv", "stype,x\nE,1\nE,2\nH,3\nM,4\n");
  write("tot.csv", "stype,_TOTAL_\nE,4421\nH,755\n");
  HostDataSet *m = by("main", {"stype"});
  HostDataSet *t = open("tot");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(host_compare_by_vars(m, t), 0);  // takes the BY variables of the first by name
  EXPECT_EQ(host_by_var_count(t), 1);
  std::vector<double> totals;
  std::vector<int> missing;
  // g counts the groups of main from 0: E is 0, H is 1 and M is 2. M has no row in tot, so 2 is
  // the one index in missing.
  for (int g = 0; host_next_by_group(m) > 0; ++g) {
    if (host_match_by_group(m, t) != 0) {
      missing.push_back(g);
      continue;
    }
    while (next_row(t)) totals.push_back(num(t, 2));
  }
  EXPECT_EQ(totals, (std::vector<double>{4421, 755}));
  EXPECT_EQ(missing, (std::vector<int>{2}));
  write("wrongtype.csv", "stype,_TOTAL_\n1,4421\n");
  // Here stype holds 1 and is numeric, while in main it is character; the same name is not enough
  // for a match.
  EXPECT_NE(host_compare_by_vars(m, open("wrongtype")), 0);
  write("nostype.csv", "x,_TOTAL_\n1,4421\n");
  EXPECT_NE(host_compare_by_vars(m, open("nostype")), 0);
}

TEST_F(ByGroupTest, RequestProtocolRowStoreAndErrors) {
  write("r.csv", "g,x\n1,10\n1,11\n2,20\n");
  HostDataSet *ds = by("r", {"g"});
  ASSERT_EQ(host_next_by_group(ds), 1);
  HostRequest q{};
  q.reader = ds;
  q.code = REQ_NEXT_ROW;
  ASSERT_EQ(host_rowstore_fetch(&q), 0);
  EXPECT_NE(ds->current_row, nullptr);
  EXPECT_EQ(num(ds, 2), 10);
  ASSERT_EQ(host_rowstore_fetch(&q), 0);
  // Group 1 has two rows, so the third fetch fails although the file goes on with a row of group
  // 2.
  EXPECT_NE(host_rowstore_fetch(&q), 0) << "end of the group";
  EXPECT_EQ(ds->current_row, nullptr);
  HostRequest rw{};
  rw.reader = ds;
  rw.code = REQ_REWIND_STORE;
  EXPECT_EQ(host_rowstore_rewind(&rw), 0);
  ASSERT_EQ(host_rowstore_fetch(&q), 0);
  EXPECT_EQ(num(ds, 2), 10);
  EXPECT_NE(host_record_request_error(&q, 0, 1), 0) << "a recorded failure is never success";
  EXPECT_EQ(ds->current_row, nullptr);
  double v;
  // The failure recorded above cleared the current row, so there is nothing to take a value from.
  EXPECT_EQ(host_get_num_value(ds, 2, &v), HOST_STATUS(212, 102));
  HostRequest proxied{};
  proxied.reader = ds;
  proxied.code = REQ_NEXT_ROW;
  int64_t before = ds->success_count;
  // The proxied call does the bookkeeping that next_row does by hand: it sets the current row and
  // counts the success. It reads on after row 10, as the recorded failure did not move the
  // position.
  ASSERT_EQ(host_call_proxied(&proxied), 0);
  EXPECT_EQ(ds->proxied_result, ds->current_row);
  EXPECT_EQ(ds->success_count, before + 1);
  EXPECT_EQ(num(ds, 2), 11);
  EXPECT_EQ(host_get_num_value(ds, 99, &v), HOSTST_NO_VARIABLE);
  EXPECT_NE(host_get_num_value(nullptr, 1, &v), 0);
}

TEST_F(ByGroupTest, BlockReaderReadsTheGroupInColumns) {
  write("b.csv", "g,x,name\n1,1.5,ab\n1,2.5,c\n1,.,d\n2,4,e\n");
  HostDataSet *ds = by("b", {"g"});
  // Variable 2 is read as a number and 3 as text, at most two rows a block, so the three rows of
  // group 1 come as blocks of 2 and 1 before next() gives 0.
  BlockReader br(ds, {2}, {3}, 2);
  ASSERT_TRUE(br.ok());
  ASSERT_EQ(host_next_by_group(ds), 1);
  std::vector<double> xs;
  std::string names;
  // The second pass must give the same values after rewind() as the first.
  for (int pass = 0; pass < 2; ++pass) {
    xs.clear();
    names.clear();
    int32_t n;
    while ((n = br.next()) > 0) {
      for (int32_t i = 0; i < n; ++i) {
        xs.push_back(br.column(0)[i]);
        names.append(br.text(0, i), (size_t)br.text_length(0));
      }
    }
    EXPECT_EQ(n, 0);
    ASSERT_EQ(xs.size(), 3u);
    EXPECT_EQ(xs[0], 1.5);
    EXPECT_EQ(xs[1], 2.5);
    EXPECT_TRUE(is_missing(xs[2]));
    // The column is as wide as its longest value, "ab", and shorter values are padded with blanks.
    EXPECT_EQ(names, "ab" "c " "d ");
    ASSERT_TRUE(br.rewind());
  }
  // The last rewind left group 1 unread; moving on skips it, and the same reader then gives the
  // single row of group 2.
  ASSERT_EQ(host_next_by_group(ds), 1);
  ASSERT_EQ(br.next(), 1);
  EXPECT_EQ(br.column(0)[0], 4);
  // Variable 3 is character, so asking for it as a numeric column makes a reader that is not ok.
  BlockReader wrong(ds, {3}, {}, 2);
  EXPECT_FALSE(wrong.ok());
}

}  // namespace
