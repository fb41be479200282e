// Opening data sets: type inference, missing values, names, sidecar files,
// options, variable lists and the errors of bad input.
#include <sys/stat.h>

#include <cstring>

#include "data_test.h"
#include "qum/data/values.h"

using namespace qum::data;

namespace {

class DataSetTest : public data_test::DataTest {
 protected:
  bool has_error_text(int number, const std::string &part) {
    for (const auto &m : messages())
      if (m.group == 212 && m.number == number && m.text.find(part) != std::string::npos) return true;
    return false;
  }
  uint64_t bits_of(double v) {
    uint64_t b;
    std::memcpy(&b, &v, 8);
    return b;
  }
};

TEST_F(DataSetTest, TypesAreInferredAndSpecialMissingValuesKept) {
  write("t.csv",
        "id,score,grade,code,empty,notes\r\n"
        "1,3.5,A,.A,,x\r\n"
        "2,.,B,._,,\"a, b\"\r\n"
        "3,NA,C,.Z,,\"say \"\"hi\"\"\"\r\n"
        "4,-2e1,D,,,  lead\r\n\r\n\n");
  HostDataSet *ds = open("t");
  ASSERT_NE(ds, nullptr) << log_text();
  EXPECT_EQ(variable_count(ds), 6);
  EXPECT_EQ(observation_count(ds), 4);
  struct Expect {
    const char *name;
    int type, length, width;
  } want[] = {{"id", 1, 8, 12}, {"score", 1, 8, 12}, {"grade", 2, 1, 1},
              {"code", 1, 8, 12}, {"empty", 1, 8, 12}, {"notes", 2, 8, 8}};
  for (int i = 0; i < 6; ++i) {
    VarDescriptor *d = nullptr;
    ASSERT_EQ(host_get_var_descriptor(ds, i + 1, &d), 0);
    EXPECT_STREQ(d->name, want[i].name);
    EXPECT_EQ(d->var_number, i + 1);
    EXPECT_EQ(d->var_type, want[i].type) << want[i].name;
    EXPECT_EQ(d->length, want[i].length) << want[i].name;
    EXPECT_EQ(d->formatted_width, want[i].width) << want[i].name;
    EXPECT_EQ(d->format_ind1 | d->format_ind2, 0);
  }
  const uint64_t dot = HOST_MISSING_BITS(MISSING_CODE_STD);
  struct Row {
    double id;
    uint64_t score, code;
    const char *grade, *notes;
  } rows[] = {
      {1, bits_of(3.5), HOST_MISSING_BITS(MISSING_CODE_LETTER('A')), "A", "x       "},
      {2, dot, HOST_MISSING_BITS(MISSING_CODE_UNDERSCORE), "B", "a, b    "},
      {3, dot, HOST_MISSING_BITS(MISSING_CODE_LETTER('Z')), "C", "say \"hi\""},
      {4, bits_of(-20), dot, "D", "  lead  "},
  };
  for (const Row &r : rows) {
    ASSERT_TRUE(next_row(ds));
    EXPECT_EQ(num(ds, 1), r.id);
    EXPECT_EQ(bits_of(num(ds, 2)), r.score);
    EXPECT_EQ(bits_of(num(ds, 4)), r.code);
    EXPECT_EQ(bits_of(num(ds, 5)), dot);
    EXPECT_EQ(chars(ds, 3, 1), r.grade);
    EXPECT_EQ(chars(ds, 6, 8), r.notes);
  }
  EXPECT_FALSE(next_row(ds));
  EXPECT_EQ(ds->success_count, 4);
  double v;
  EXPECT_NE(host_get_num_value(ds, 1, &v), 0) << "no current row after the end";
}

TEST_F(DataSetTest, ExampleDataNamesAreValidAndLookedUpWithoutCase) {
  HostDataSet *ds = open_input(orv_test::data_path("apistrat.csv"), true);
  ASSERT_NE(ds, nullptr) << log_text();
  EXPECT_EQ(variable_count(ds), 39);
  EXPECT_EQ(observation_count(ds), 200);
  for (const char *n : {"sch_wide", "SCH_WIDE", "comp_imp", "acs_k3", "api00", "pw"}) EXPECT_GT(find_variable(ds, n), 0) << n;
  EXPECT_EQ(find_variable(ds, "sch.wide"), 0);
  int32_t num = -1;
  EXPECT_EQ(host_find_variable(ds, "pw      ", 8, &num, 0), 0);  // a blank-padded name
  EXPECT_EQ(num, 38);
  EXPECT_EQ(host_find_variable(ds, "nosuch", 6, &num, 0), HOSTST_NO_VARIABLE);
  EXPECT_EQ(num, 0);
  EXPECT_EQ(variable(ds, find_variable(ds, "cds"))->var_type, VAR_TYPE_NUMERIC);  // quoted digits are numbers
  EXPECT_EQ(variable(ds, find_variable(ds, "stype"))->var_type, VAR_TYPE_CHARACTER);
  int32_t nobs = 0, nvars = 0, usable = 0;
  int64_t nobs64 = 0;
  DsNameAttr name{};
  EXPECT_EQ(host_dataset_attr(ds, DSATTR_NOBS, &nobs), 0);
  EXPECT_EQ(host_dataset_attr(ds, DSATTR_NOBS_INT64, &nobs64), 0);
  EXPECT_EQ(host_dataset_attr(ds, DSATTR_NVARS, &nvars), 0);
  EXPECT_EQ(host_dataset_attr(ds, DSATTR_USABLE, &usable), 0);
  EXPECT_EQ(host_dataset_attr(ds, DSATTR_NAME, &name), 0);
  EXPECT_EQ(nobs, 200);
  EXPECT_EQ(nobs64, 200);
  EXPECT_EQ(nvars, 39);
  EXPECT_GE(usable, 1);
  EXPECT_EQ(std::string(name.text, (size_t)name.length), orv_test::data_path("apistrat.csv"));
  char buf[40];
  EXPECT_EQ(host_dataset_attr(const_cast<VarDescriptor *>(variable(ds, 16)), DSATTR_VAR_NAME, buf), 0);
  int16_t len;
  std::memcpy(&len, buf, 2);
  EXPECT_EQ(std::string(buf + 2, (size_t)len), "sch_wide");
}

TEST_F(DataSetTest, DuplicateAndEmptyHeaderNamesAreRenamedWithANote) {
  write("d.csv", "a,A,,b.c\n1,2,3,4\n");
  HostDataSet *ds = open("d");
  ASSERT_NE(ds, nullptr);
  EXPECT_STREQ(variable(ds, 1)->name, "a");
  EXPECT_STREQ(variable(ds, 2)->name, "A2");
  EXPECT_STREQ(variable(ds, 3)->name, "VAR3");
  EXPECT_STREQ(variable(ds, 4)->name, "b_c");
  EXPECT_TRUE(has_message(212, 32));
}

// The NOTE that lists the header names read as other names lists the first
// 100 and then how many more (6,000 names made one line of 118 KB); 100
// are listed whole.
TEST_F(DataSetTest, TheListOfRenamedHeaderNamesIsCutAfterAHundred) {
  for (int n : {100, 101, 6000}) {
    SCOPED_TRACE(n);
    std::string header, row;
    for (int k = 0; k < n; ++k) {
      header += std::string(k ? "," : "") + "v." + std::to_string(k);
      row += std::string(k ? "," : "") + "1";
    }
    const std::string name = "h" + std::to_string(n);
    write(name + ".csv", header + "\n" + row + "\n");
    const size_t before = messages().size();
    ASSERT_NE(open(name), nullptr) << log_text();
    ASSERT_EQ(messages().size(), before + 1);
    const std::string &text = messages().back().text;
    std::string want = "The variable names of the data set " + name + " are read as valid names: ";
    for (int k = 0; k < std::min(n, 100); ++k)
      want += std::string(k ? ", " : "") + "\"v." + std::to_string(k) + "\" as v_" + std::to_string(k);
    if (n > 100) want += ", and " + std::to_string(n - 100) + " more";
    EXPECT_EQ(text, want + ".");
  }
}

// Every header name that is not read as written is noted, whatever made it
// change (VALIDVARNAME, a cut to 32 bytes, a clash, an empty or unprintable
// name); a change of case alone is not.
// An object of many members finds a member given twice as well; the
// entries of "variables" keyed by name are variables, which may repeat alike.
TEST_F(DataSetTest, ASidecarMemberGivenTwiceIsAnErrorInAnObjectOfAnySize) {
  std::string entry = R"({"name": "a")";
  for (int i = 0; i < 40; ++i) entry += ", \"k" + std::to_string(i) + "\": " + std::to_string(i);
  write("m.csv", "a,b\n1,2\n");
  write("m.meta.json", "{\"variables\": [" + entry + ", \"k17\": 0}]}");
  EXPECT_EQ(open("m"), nullptr);
  EXPECT_TRUE(has_message(212, 7));
  EXPECT_NE(messages().back().text.find("the member \"k17\" is given twice in one object."), std::string::npos)
      << messages().back().text;
  write("m.meta.json", "{\"variables\": [" + entry + "}]}");
  EXPECT_NE(open("m"), nullptr) << log_text();
  write("m.meta.json", R"({"variables": {"a": {"type": "numeric"}, "A": {"type": "numeric"}}})");
  EXPECT_NE(open("m"), nullptr) << log_text();
  // The keyed "variables" object, whose members are read one by one: a key
  // given twice is refused where it stands, declared alike or not, however
  // many keys stand between (a name in two cases is one variable named
  // twice, as above).
  std::string many;
  for (int i = 0; i < 3000; ++i) many += ", \"v" + std::to_string(i) + "\": {}";
  const std::pair<const char *, const char *> twice[] = {
      {R"({"variables": {"a": {"type": "numeric"}, "b": {}, "a": {"type": "numeric"}}})", "a"},
      {R"({"variables": {"A": {}, "a": {}, "b": {}, "a": {}}})", "a"},
      {R"({"variables": {"A": {}, "a": {}, "A": {}}})", "A"},
  };
  for (const auto &[meta, key] : twice) {
    write("m.meta.json", meta);
    EXPECT_EQ(open("m"), nullptr) << meta;
    ASSERT_TRUE(has_message(212, 7)) << meta;
    const std::string quoted = "\"" + std::string(key) + "\"";
    const size_t column = std::string_view(meta).rfind(quoted) + 1;
    EXPECT_NE(messages().back().text.find("m.meta.json cannot be read: line 1, column " + std::to_string(column) +
                                          ": the member " + quoted + " is given twice in one object."),
              std::string::npos)
        << messages().back().text;
  }
  write("m.meta.json", "{\"variables\": {\"a\": {}" + many + ", \"v2999\": {}}}");
  EXPECT_EQ(open("m"), nullptr);
  EXPECT_NE(messages().back().text.find("the member \"v2999\" is given twice in one object."), std::string::npos)
      << messages().back().text;
  std::string header = "a", row = "1";
  for (int i = 0; i < 3000; ++i) {
    header += ",v" + std::to_string(i);
    row += ",1";
  }
  write("m.csv", header + ",b\n" + row + ",1\n");
  write("m.meta.json", "{\"variables\": {\"a\": {}" + many + ", \"b\": {}}}");
  EXPECT_NE(open("m"), nullptr) << log_text();
}

// An entry of a keyed "variables" object that has a "name" of its own
// must name its key's variable (in any case): one that names another
// variable, or whose "name" is no text, is an ERROR that names both, and
// the data set is not read; in the array form "name" is the name.
TEST_F(DataSetTest, AKeyedSidecarEntryThatNamesAnotherVariableIsAnError) {
  write("k.csv", "y,z\n1,2\n3,4\n");
  struct Case {
    const char *meta;
    const char *error;  // "" where the data set is read, y as character
  } cases[] = {
      {R"({"variables": {"y": {"type": "character", "name": "z"}}})",
       "the entry of y has the \"name\" \"z\", which is not its key."},
      {R"({"variables": {"z": {}, "y": {"type": "character", "name": 5}}})",
       "the entry of y has the \"name\" 5, which is not its key."},
      {R"({"variables": {"y": {"type": "character", "name": "yy"}}})",
       "the entry of y has the \"name\" \"yy\", which is not its key."},
      {R"({"variables": {"y": {"type": "character", "name": "Y"}}})", ""},
      {R"({"variables": {"y": {"type": "character", "name": "y"}}})", ""},
      {R"({"variables": {"y": {"type": "character"}}})", ""},
      {R"({"variables": [{"type": "character", "name": "y"}]})", ""},
  };
  for (const Case &c : cases) {
    write("k.meta.json", c.meta);
    const size_t before = messages().size();
    HostDataSet *ds = open("k");
    if (*c.error) {
      EXPECT_EQ(ds, nullptr) << c.meta;
      ASSERT_TRUE(has_message(212, 7)) << c.meta;
      EXPECT_EQ(messages().back().text, "The sidecar file " + path("k.meta.json") + " cannot be read: " + c.error)
          << c.meta;
    } else {
      ASSERT_NE(ds, nullptr) << c.meta << "\n" << log_text();
      EXPECT_EQ(messages().size(), before) << c.meta << "\n" << log_text();
      EXPECT_EQ(variable(ds, 1)->var_type, 2) << c.meta << ": y is declared character";
    }
  }
}

// A message quotes at most 256 bytes of a value or a name of the data and
// says that it cut the rest: a field of 100,000 digits in an ERROR, a header
// name of 50,000 bytes in a NOTE, alone or in the list of names.
TEST_F(DataSetTest, LongQuotedInputIsCutInMessages) {
  const std::string digits(100000, '7'), name(50000, 'n');
  write("v.csv", "a,b\n1,2\n3," + digits + "x\n");
  write("v.meta.json", R"({"variables": {"b": {"type": "numeric"}}})");
  EXPECT_EQ(open("v"), nullptr);
  ASSERT_TRUE(has_message(212, 5));
  EXPECT_NE(messages().back().text.find("has the value \"" + digits.substr(0, 256) +
                                        "...\" (cut: its first 256 of 100001 bytes) for the numeric variable b"),
            std::string::npos)
      << messages().back().text.substr(0, 400);
  EXPECT_LT(messages().back().text.size(), 600u);
  write("v.csv", "a,b\n1,2\n3," + std::string(400, '9') + "e400\n");
  std::filesystem::remove(path("v.meta.json"));
  EXPECT_EQ(open("v"), nullptr);
  ASSERT_TRUE(has_message(212, 41));
  EXPECT_NE(messages().back().text.find("(cut: its first 256 of 404 bytes) for the variable b, a number beyond"),
            std::string::npos)
      << messages().back().text;

  write("h.csv", name + ",y\n1,2\n");
  log_text();
  ASSERT_NE(open("h"), nullptr);
  std::string log = log_text();
  EXPECT_NE(log.find("NOTE: The variable name \"" + name.substr(0, 256) + "...\" (cut: its first 256 of 50000 bytes) "
                     "of the data set h is read as " + name.substr(0, 32) + ".\n"),
            std::string::npos)
      << log.substr(0, 600);
  EXPECT_LT(log.size(), 1000u);
  // Two long names: each quoted in part.
  write("h2.csv", name + ",c d," + name + "\n1,2,3\n");
  ASSERT_NE(open("h2"), nullptr);
  log = log_text();
  EXPECT_NE(log.find("are read as valid names: \"" + name.substr(0, 256) + "...\" (cut: its first 256 of 50000 "
                     "bytes) as " + name.substr(0, 32) + ", \"c d\" as c_d, \"" + name.substr(0, 256) + "...\" (cut: "),
            std::string::npos)
      << log.substr(0, 1500);
  EXPECT_LT(log.size(), 3000u);
}

TEST_F(DataSetTest, HeaderNamesReadOtherwiseAreNoted) {
  struct Case {
    std::string header;
    std::string note;  // empty: no note
  } cases[] = {
      {"sch.wide,y", "NOTE: The variable name \"sch.wide\" of the data set h is read as sch_wide."},
      {"caf\xC3\xA9,y", "NOTE: The variable name \"caf\xC3\xA9\" of the data set h is read as caf_."},
      {std::string(40, 'x') + ",y",
       "NOTE: The variable name \"" + std::string(40, 'x') + "\" of the data set h is read as " + std::string(32, 'x') + "."},
      {std::string("\0,y", 3), "NOTE: The variable name \"\\x00\" of the data set h is read as VAR1."},
      {"a.b,c d,y", "NOTE: The variable names of the data set h are read as valid names: \"a.b\" as a_b, \"c d\" as c_d."},
      {"Y,x", ""},
  };
  for (const Case &c : cases) {
    std::string row = "1";
    for (char ch : c.header)
      if (ch == ',') row += ",1";
    write("h.csv", c.header + "\n" + row + "\n");
    log_text();
    ASSERT_NE(open("h"), nullptr) << c.header;
    std::string log = log_text();
    if (c.note.empty()) EXPECT_EQ(log.find("NOTE"), std::string::npos) << log;
    else EXPECT_NE(log.find(c.note + "\n"), std::string::npos) << log << " / " << c.note;
  }
}

TEST_F(DataSetTest, SidecarOverridesInferenceWithTypesLengthsLabelsFormats) {
  write("s.csv", "id,x,name\n007,1.234,Alexandria\n8,2,Bo\n");
  write("s.meta.json", R"({"label": "Sample", "variables": [
      {"name": "id", "type": "character", "length": 3},
      {"name": "X", "label": "The X", "format": "8.2"},
      {"name": "name", "type": "character", "length": 4}]})");
  HostDataSet *ds = open("s");
  ASSERT_NE(ds, nullptr) << log_text();
  const VarDescriptor *id = variable(ds, 1), *x = variable(ds, 2), *name = variable(ds, 3);
  EXPECT_EQ(id->var_type, VAR_TYPE_CHARACTER);
  EXPECT_EQ(id->length, 3);
  EXPECT_EQ(x->var_type, VAR_TYPE_NUMERIC);
  EXPECT_EQ(std::string(x->label, (size_t)x->label_length), "The X");
  EXPECT_NE(x->format_ind1 | x->format_ind2, 0);
  EXPECT_STREQ(x->format_name, "F");
  EXPECT_EQ(x->format_width, 8);
  EXPECT_EQ(x->format_width_decimals, 2);
  EXPECT_EQ(x->formatted_width, 8);
  EXPECT_EQ(name->length, 4);
  EXPECT_TRUE(has_message(212, 12)) << "values longer than the declared length were cut";
  ASSERT_TRUE(next_row(ds));
  EXPECT_EQ(chars(ds, 1, 3), "007");
  EXPECT_EQ(chars(ds, 3, 4), "Alex");
  char text[10] = {};
  EXPECT_EQ(host_get_formatted_value(ds, 2, 8, text), 0);
  EXPECT_EQ(std::string(text, 8), "    1.23");
  EXPECT_EQ(host_get_formatted_value(ds, 3, 6, text), 0);
  EXPECT_EQ(std::string(text, 6), "Alex  ");
}

// A sidecar read like its CSV file (a byte-order mark allowed); a variable
// listed twice alike is one declaration.
TEST_F(DataSetTest, ASidecarMayStartWithAByteOrderMarkAndRepeatAVariableAlike) {
  write("s.csv", "\xEF\xBB\xBFid,x\n007,1\n");
  write("s.meta.json", "\xEF\xBB\xBF" R"({"variables": [{"name": "id", "type": "character"},
      {"name": "ID", "type": "character"}]})");
  HostDataSet *ds = open("s");
  ASSERT_NE(ds, nullptr) << log_text();
  EXPECT_EQ(variable(ds, 1)->var_type, VAR_TYPE_CHARACTER);
  ASSERT_TRUE(next_row(ds));
  EXPECT_EQ(chars(ds, 1, 3), "007");
}

// A sidecar that carries the signature of the CSV it was written with (its
// bytes, its rows, its variables in header order) describes that CSV only:
// beside another one (a run ended between its two renames, a file edited
// since) it is not used, with a WARNING, and the types come from the data.
TEST_F(DataSetTest, ASidecarWrittenWithItsDataDescribesThatDataOnly) {
  const std::string csv = "x,code\n1,01\n2,02\n";
  const std::string bytes = std::to_string(csv.size());
  auto sidecar = [](const std::string &names, const std::string &bytes, const std::string &rows) {
    return R"({"variables": [)" + names + R"(], "csv": {"bytes": )" + bytes + R"(, "rows": )" + rows + "}}";
  };
  const std::string in_order = R"({"name": "x"}, {"name": "code", "type": "character", "label": "Code"})";
  const std::string reordered = R"({"name": "code", "type": "character", "label": "Code"}, {"name": "x"})";
  struct Case {
    std::string meta;
    std::string warning;  // empty: the sidecar is used
  } cases[] = {
      {sidecar(in_order, bytes, "2"), ""},
      {sidecar(in_order, std::to_string(csv.size() - 3), "2"),
       "(the file has " + bytes + " bytes where the sidecar says " + std::to_string(csv.size() - 3) + ")"},
      {sidecar(reordered, bytes, "2"), "(the file's header row does not list the variables of the sidecar in its order)"},
      {sidecar(in_order, bytes, "3"), "(the file has 2 rows where the sidecar says 3)"},
      // A sidecar written by hand, without a signature, is used as it stands.
      {R"({"variables": [)" + reordered + "]}", ""},
  };
  for (const Case &c : cases) {
    write("v.csv", csv);
    write("v.meta.json", c.meta);
    size_t before = messages().size();
    HostDataSet *ds = open("v");
    ASSERT_NE(ds, nullptr) << c.meta << "\n" << log_text();
    const VarDescriptor *code = variable(ds, 2);
    std::string warnings;
    for (size_t k = before; k < messages().size(); ++k)
      if (messages()[k].severity == qum::Severity::Warning) warnings += messages()[k].text + "\n";
    if (c.warning.empty()) {
      EXPECT_EQ(warnings, "") << c.meta;
      EXPECT_EQ(code->var_type, VAR_TYPE_CHARACTER) << c.meta;
      EXPECT_EQ(std::string(code->label, (size_t)code->label_length), "Code");
    } else {
      EXPECT_EQ(warnings, "The sidecar file " + path("v.meta.json") + " was written with another version of the data set v " +
                              c.warning + ", so it is not used: the types and lengths of the variables are read from "
                              "the data.\n")
          << c.meta;
      EXPECT_EQ(code->var_type, VAR_TYPE_NUMERIC) << c.meta;
      EXPECT_EQ(code->label_length, 0) << c.meta;
    }
  }
}

// Members that the reader does not use, at any level (the root, the
// signature, an entry) and of any size, are dropped as they are read: what
// is used acts as without them (declarations, the signature's check), and a
// fault within them still refuses the sidecar.
TEST_F(DataSetTest, ASidecarsUnusedMembersAreDroppedAndStillChecked) {
  const std::string csv = "x,code\n1,01\n2,02\n";
  std::string zeros = "[0";
  for (int k = 0; k < 200000; ++k) zeros += ",0";
  zeros += "]";
  auto sidecar = [&](const std::string &bytes, const std::string &junk) {
    return R"({"notes": )" + junk + R"(, "variables": [{"name": "x", "extra": {"a": )" + junk +
           R"(}}, {"name": "code", "type": "character", "label": "Code", "more": )" + junk +
           R"(}], "csv": {"bytes": )" + bytes + R"(, "written": )" + junk + R"(, "rows": 2}, "tail": {"t": )" + junk + "}}";
  };
  const std::string bytes = std::to_string(csv.size());
  write("u.csv", csv);
  for (const std::string &junk : {zeros, std::string(R"({"deep": [[{"k": null}]], "s": "\u00e9"})")}) {
    write("u.meta.json", sidecar(bytes, junk));
    size_t before = messages().size();
    HostDataSet *ds = open("u");
    ASSERT_NE(ds, nullptr) << log_text();
    EXPECT_EQ(messages().size(), before) << log_text();
    const VarDescriptor *code = variable(ds, 2);
    EXPECT_EQ(code->var_type, VAR_TYPE_CHARACTER);
    EXPECT_EQ(std::string(code->label, (size_t)code->label_length), "Code");
    ASSERT_TRUE(next_row(ds));
    EXPECT_EQ(chars(ds, 2, 2), "01");
  }
  // The signature still describes its CSV only.
  write("u.meta.json", sidecar(std::to_string(csv.size() + 1), zeros));
  HostDataSet *unsigned_ds = open("u");
  ASSERT_NE(unsigned_ds, nullptr) << log_text();
  EXPECT_TRUE(has_message(212, 44)) << log_text();
  EXPECT_EQ(variable(unsigned_ds, 2)->var_type, VAR_TYPE_NUMERIC);
  // A fault in a dropped member, however deep, refuses the sidecar.
  for (const std::string &junk : {std::string("[0, 1, tru]"), std::string(R"({"a": 1, "a": 2})")}) {
    write("u.meta.json", sidecar(bytes, junk));
    EXPECT_EQ(open("u"), nullptr) << junk;
    EXPECT_TRUE(has_message(212, 7)) << junk;
  }
}

TEST_F(DataSetTest, BadInputIsAnErrorNamingFileRowAndVariable) {
  struct Case {
    const char *csv;
    const char *meta;  // or null
    int number;
    std::vector<std::string> parts;
  } cases[] = {
      // Lines of the file, counted from the header and through quoted line breaks.
      {"a,b\n1,2\n3,4\n5\n", nullptr, 4,
       {"Line 4 of the data set ", "b.csv does not match its header row: fields on the line: 1; names in the header: 2."}},
      {"a,b\n\"1\n1\",2\n3,4\n5\n", nullptr, 4, {"Line 5 "}},
      {"a,b\n1,2\n3,x\n", R"({"variables": {"b": {"type": "numeric"}}})", 5, {"Line 3", "numeric variable b", "\"x\""}},
      {"a,b\n1,2\n3,\"x\ny\"\n", R"({"variables": {"b": {"type": "numeric"}}})", 5, {"Line 3", "\"x\\x0Ay\""}},
      {"a,b\n1,\"2\n", nullptr, 6, {"Line 2", "not closed"}},
      {"a,b\n1,\"2\"x\n", nullptr, 6, {"Line 2", "after the closing quote"}},
      {"", nullptr, 3, {"no header"}},
      {"a,b\n1,2\n", R"({"variables": {"c": {"type": "numeric"}}})", 8, {"variable c"}},
      {"a,b\n1,2\n", R"({"variables": {"a": {"type": "date"}}})", 9, {"\"date\""}},
      {"a,b\n1,2\n", R"({"variables": {"a": {"format": "COMMA9."}}})", 10, {"COMMA9.", "not known"}},
      {"a,b\n1,2\n", R"({"variables": [ {"name": "a" ]})", 7, {"line 1"}},
      // A type that is no text is shown as written; a variable declared twice otherwise is named.
      {"a,b\n1,2\n", R"({"variables": {"a": {"type": 5}}})", 9, {"gives the variable a the unknown type \"5\""}},
      {"a,b\n1,2\n", R"({"variables": [{"name": "a", "type": "numeric"}, {"name": "A", "type": "character"}]})", 45,
       {"lists the variable a twice, with different declarations."}},
      {"a,b\n1,2\n", R"({"variables": [{"name": "b"}], "csv": {"bytes": "8", "rows": 1}})", 7,
       {"its \"csv\" entry is not of the form {\"bytes\": n, \"rows\": n}"}},
      // A number beyond the range of a double is an error, not a text.
      {"a,b\n1,2\n3,1e309\n", nullptr, 41, {"Line 3", "\"1e309\"", "variable b", "beyond the range"}},
      {"a,b\n1,-2.5E400\n", R"({"variables": {"b": {"type": "numeric"}}})", 41, {"Line 2", "\"-2.5E400\""}},
      // So is one so near 0 that it would read as 0, as in a program.
      {"a,b\n1,2\n3,1e-400\n", nullptr, 41, {"Line 3", "\"1e-400\"", "variable b", "beyond the range"}},
      {"a,b\n1,2e-324\n", R"({"variables": {"b": {"type": "numeric"}}})", 41, {"Line 2", "\"2e-324\""}},
      // A member given twice in one object is not used silently: the sidecar is refused.
      {"a,b\n1,2\n", "{\"variables\": [{\"name\": \"a\", \"type\": \"character\", \"label\": \"L\",\n \"type\": \"numeric\"}]}",
       7, {"line 2, column 2: the member \"type\" is given twice in one object."}},
      {"a,b\n1,2\n", R"({"variables": [], "label": "x", "variables": [{"name": "a"}]})", 7,
       {"line 1, column 33: the member \"variables\" is given twice"}},
      // A name holding a control character is named with it shown, with what is wrong.
      {"a,b\n1,2\n", R"({"variables": [{"name": "a\u0000b", "type": "numeric"}]})", 52,
       {"the variable \"a\\x00b\", whose name holds a control character", "; the data set b has no variable of that name."}},
  };
  for (const Case &c : cases) {
    std::filesystem::remove(path("b.meta.json"));
    write("b.csv", c.csv);
    if (c.meta) write("b.meta.json", c.meta);
    size_t before = messages().size();
    EXPECT_EQ(open("b"), nullptr) << c.csv;
    ASSERT_GT(messages().size(), before) << c.csv;
    const auto &m = messages().back();
    EXPECT_EQ(m.group, 212);
    EXPECT_EQ(m.number, c.number) << m.text;
    EXPECT_EQ(m.severity, qum::Severity::Error);
    for (const std::string &p : c.parts) EXPECT_NE(m.text.find(p), std::string::npos) << m.text << " / " << p;
  }
  EXPECT_EQ(open("nosuch"), nullptr);
  EXPECT_TRUE(has_error_text(1, "nosuch.csv"));
  EXPECT_EQ(open_input("../etc/passwd", false), nullptr);
  EXPECT_TRUE(has_message(212, 15));
}

// Lines that end with a lone carriage return are not read as line ends: the
// ERROR names them (not a variable the one long header lacks, nor a header
// row without rows), wherever they stand: in the header, in rows whose
// fields then do not match it, and in rows whose fields do (one column: the
// rows would read as one value), with the line of the first.  A CR inside
// a quoted field is data, and one at the end of the file ends its last line.
TEST_F(DataSetTest, LoneCarriageReturnsAreNamedAsTheLineEnds) {
  const char *named = "end with a lone carriage return (CR), which is not read as a line end";
  struct Case {
    const char *csv;
    int number;
    std::string part;
  } refused[] = {
      {"y,w\r1,2\r3,4\r", 53, std::string(named) + " (the first on line 1)"},
      {"y,w\r1,2\r3,4\r\n5,6\n", 53, std::string(named) + " (the first on line 1)"},
      {"y,w\n1,2\r3,4\n", 53, std::string(named) + " (the first on line 2)"},
      {"g\nA\rB\rA\rB\n", 53, std::string(named) + " (the first on line 2)"},
      {"g\r\nA\r\nB\rA\rB\r\n", 53, std::string(named) + " (the first on line 3)"},
      {"y,g\n1,a\n2,b\rc\n3,d\n", 53, std::string(named) + " (the first on line 3)"},
      {"y,g\n1,\"a\nb\"\n2,\"b\rc\",x\ry\n", 53, std::string(named) + " (the first on line 4)"},
      {"y,g\n1,a\n2,\rb\n", 53, std::string(named) + " (the first on line 3)"},
      {"\"y\",\"w\"\r\"1\",\"2\"\r", 6, "a line ends with a lone carriage return (CR)"},
  };
  int n = 0;
  for (const Case &c : refused) {
    const std::string name = "cr" + std::to_string(n++);
    write(name + ".csv", c.csv);
    const size_t before = messages().size();
    EXPECT_EQ(open(name), nullptr) << c.csv;
    // Before FIRSTOBS= too: the rows read would be others than the lines.
    qum::data::DataSetOptions from3;
    from3.firstobs = 3;
    EXPECT_EQ(open(name, from3), nullptr) << c.csv;
    ASSERT_GT(messages().size(), before) << c.csv;
    const auto &m = messages().back();
    EXPECT_EQ(m.group, 212);
    EXPECT_EQ(m.number, c.number) << m.text;
    EXPECT_NE(m.text.find(c.part), std::string::npos) << m.text;
    EXPECT_NE(m.text.find("LF or CR LF"), std::string::npos) << m.text;
  }
  struct Read {
    const char *csv;
    int64_t rows;
  } read[] = {{"y,w\r\n1,2\r\n3,4\r\n", 2}, {"\"y\ry\",w\n1,2\n", 1}, {"y,w\n1,\"a\rb\"\n3,4\r", 2},
              {"y,w\r", 0},  {"g\r\nA\r\nB\r\nA\r\n", 3},  {"g\n\"A\r\"\n\"\rB\"\r\n", 2}};
  for (const Read &c : read) {
    const std::string name = "ok" + std::to_string(n++);
    write(name + ".csv", c.csv);
    HostDataSet *ds = open(name);
    ASSERT_NE(ds, nullptr) << c.csv << log_text();
    EXPECT_EQ(observation_count(ds), c.rows) << c.csv;
  }
}

// A data set saved in UTF-16 or UTF-32 (either byte order, with a
// byte-order mark or without, as "Unicode text" exports write it, whatever
// its first character: a header that starts with a CJK name has no NUL byte
// there) is refused with an ERROR that names the encoding, before FIRSTOBS=
// too, and so is a sidecar so saved; UTF-8 with its mark (CJK names too) and
// text that merely holds NUL bytes later on are read.
TEST_F(DataSetTest, AFileInUtf16OrUtf32IsRefusedByItsEncoding) {
  // A text in each encoding (ASCII: each character's code in the low byte).
  auto encoded = [](const std::string &text, const std::string &mark, int width, bool little) {
    std::string out = mark;
    for (char ch : text) {
      std::string unit((size_t)width, '\0');
      unit[little ? 0 : (size_t)width - 1] = ch;
      out += unit;
    }
    return out;
  };
  // A header of CJK names (U+540D U+524D, U+5E74 U+9F62) and a row of
  // numbers, the characters' codes in two or four bytes.
  auto cjk = [](int width, bool little) {
    const char32_t text[] = U"\u540D\u524D,\u5E74\u9F62\n1,2\n3,4\n";
    std::string out;
    for (size_t i = 0; text[i]; ++i)
      for (int k = 0; k < width; ++k) out.push_back((char)(text[i] >> (8 * (little ? k : width - 1 - k))));
    return out;
  };
  auto wide = [&](const std::string &mark, int width, bool little) { return encoded("y,w\n1,2\n", mark, width, little); };
  const std::string le16 = "\xFF\xFE", be16 = "\xFE\xFF", le32 = std::string("\xFF\xFE\0\0", 4),
                    be32 = std::string("\0\0\xFE\xFF", 4);
  const struct {
    std::string bytes;
    const char *named;
  } refused[] = {
      {wide(le16, 2, true), "UTF-16LE (with a byte-order mark)"},
      {wide(be16, 2, false), "UTF-16BE (with a byte-order mark)"},
      {wide("", 2, true), "UTF-16LE (without a byte-order mark)"},
      {wide("", 2, false), "UTF-16BE (without a byte-order mark)"},
      {wide(le32, 4, true), "UTF-32LE (with a byte-order mark)"},
      {wide(be32, 4, false), "UTF-32BE (with a byte-order mark)"},
      {wide("", 4, true), "UTF-32LE (without a byte-order mark)"},
      {wide("", 4, false), "UTF-32BE (without a byte-order mark)"},
      {le16, "UTF-16LE (with a byte-order mark)"},  // the mark alone: an empty file so saved
      {cjk(2, true), "UTF-16LE (without a byte-order mark)"},
      {cjk(2, false), "UTF-16BE (without a byte-order mark)"},
      {cjk(4, true), "UTF-32LE (without a byte-order mark)"},
      {cjk(4, false), "UTF-32BE (without a byte-order mark)"},
  };
  int n = 0;
  for (const auto &c : refused) {
    const std::string name = "u" + std::to_string(n++);
    write(name + ".csv", c.bytes);
    qum::data::DataSetOptions from3;
    from3.firstobs = 3;
    for (const qum::data::DataSetOptions &o : {qum::data::DataSetOptions{}, from3}) {
      const size_t before = messages().size();
      EXPECT_EQ(open(name, o), nullptr) << c.named;
      ASSERT_EQ(messages().size(), before + 1) << c.named << "\n" << log_text();
      EXPECT_EQ(messages().back().number, 54);
      EXPECT_EQ(messages().back().text, "The data set " + path(name + ".csv") + " is written in " + c.named +
                                            ", which is not read: save the file in UTF-8 (or ASCII).");
    }
  }
  write("s.csv", "y,w\n1,2\n");
  write("s.meta.json", encoded("{}", le16, 2, true));
  EXPECT_EQ(open("s"), nullptr);
  ASSERT_TRUE(has_message(212, 7));
  EXPECT_EQ(messages().back().text, "The sidecar file " + path("s.meta.json") +
                                        " cannot be read: it is written in UTF-16LE (with a byte-order mark): save it "
                                        "in UTF-8.");
  // Read: UTF-8 with and without its mark, one-character names, a NUL byte
  // of a value, a short file.
  const std::pair<std::string, int64_t> read[] = {{"\xEF\xBB\xBFy,w\n1,2\n", 1},
                                                  {"y\n1\n", 1},
                                                  {std::string("g,y\na\0b,1\n", 10), 1},
                                                  {std::string("g,y\na\0b,1\nc\0d,2\ne,3\n", 20), 3},
                                                  {"y\n", 0},
                                                  {"a,b,c\n1,2,3\n4,5,6\n", 2},
                                                  {"\xE5\x90\x8D\xE5\x89\x8D,y\n1,2\n", 1}};
  for (const auto &[bytes, rows] : read) {
    const std::string name = "r" + std::to_string(n++);
    write(name + ".csv", bytes);
    HostDataSet *ds = open(name);
    ASSERT_NE(ds, nullptr) << log_text();
    EXPECT_EQ(observation_count(ds), rows);
  }
}

// A column of numbers that one value makes character is named, with the line
// and the value, in a note: inference never changes an analysis silently.
// Columns of text and columns that stay numeric get no note.
TEST_F(DataSetTest, AColumnMadeCharacterByOneValueIsNoted) {
  write("n.csv", "name,y,z,w\nAl,1,5,2\nBo,2,nan,3\nCy,3,7,inf\nDi,4,1e3x,.\n");
  const size_t before = messages().size();
  HostDataSet *ds = open("n");
  ASSERT_NE(ds, nullptr) << log_text();
  std::vector<std::string> notes;
  for (size_t i = before; i < messages().size(); ++i)
    if (messages()[i].group == 212 && messages()[i].number == 40) notes.push_back(messages()[i].text);
  ASSERT_EQ(notes.size(), 2u) << log_text();
  EXPECT_NE(notes[0].find("The variable z of the data set "), std::string::npos) << notes[0];
  EXPECT_NE(notes[0].find("n.csv is read as character: line 3 has the value \"nan\""), std::string::npos) << notes[0];
  EXPECT_NE(notes[1].find("The variable w of the data set "), std::string::npos) << notes[1];
  EXPECT_NE(notes[1].find("n.csv is read as character: line 4 has the value \"inf\""), std::string::npos) << notes[1];
  const int types[] = {VAR_TYPE_CHARACTER, VAR_TYPE_NUMERIC, VAR_TYPE_CHARACTER, VAR_TYPE_CHARACTER};
  for (int i = 0; i < 4; ++i) {
    VarDescriptor *d = nullptr;
    ASSERT_EQ(host_get_var_descriptor(ds, i + 1, &d), 0);
    EXPECT_EQ(d->var_type, types[i]) << d->name;
  }
}

// Numbers without a format of their own show every digit they have (up to
// 15 significant digits), so that codes of 13 or more digits keep distinct
// texts: the default BESTw. widens from 12 as the column needs.
TEST_F(DataSetTest, TheDefaultFormatShowsEveryDigitOfLongCodes) {
  write("c.csv", "short,id,frac,big\n1,19647336097927,0.12345678901234,1234567890123456789\n"
                 "2,19647336097928,0.5,2\n");
  HostDataSet *ds = open("c");
  ASSERT_NE(ds, nullptr) << log_text();
  struct Want {
    int width;
    double value;
    const char *text;
  } want[] = {{12, 2, "2"},
              {14, 19647336097928.0, "19647336097928"},
              {16, 0.12345678901234, "0.12345678901234"},
              {19, 1234567890123456789.0, "1234567890123456768"}};  // the double nearest the text
  for (int i = 0; i < 4; ++i) {
    VarDescriptor *d = nullptr;
    ASSERT_EQ(host_get_var_descriptor(ds, i + 1, &d), 0);
    EXPECT_EQ(d->formatted_width, want[i].width) << d->name;
    EXPECT_EQ(d->format_ind1 | d->format_ind2, 0) << d->name << ": no format is attached";
    std::string text((size_t)d->formatted_width, '?');
    format_value(*d, want[i].value, text.data(), d->formatted_width);
    EXPECT_EQ(text.substr(text.find_first_not_of(' ')), want[i].text) << d->name;
  }
}

TEST_F(DataSetTest, OptionsKeepDropRenameAndObservationRange) {
  write("o.csv", "a,b,c,d\n1,2,3,4\n5,6,7,8\n9,10,11,12\n13,14,15,16\n");
  DataSetOptions o;
  o.drop = {"b"};
  o.rename = {{"c", "cc"}};
  o.firstobs = 2;
  o.obs = 3;
  HostDataSet *ds = open("o", o);
  ASSERT_NE(ds, nullptr) << log_text();
  EXPECT_EQ(variable_count(ds), 3);
  EXPECT_EQ(find_variable(ds, "cc"), 2);
  EXPECT_EQ(find_variable(ds, "b"), 0);
  EXPECT_EQ(observation_count(ds), 2);
  ASSERT_TRUE(next_row(ds));
  EXPECT_EQ(num(ds, 2), 7);
  ASSERT_TRUE(next_row(ds));
  EXPECT_EQ(num(ds, 3), 12);
  EXPECT_FALSE(next_row(ds));
  DataSetOptions k;
  k.keep = {"d", "a"};
  ds = open("o", k);
  ASSERT_NE(ds, nullptr);
  EXPECT_EQ(variable_count(ds), 2);
  EXPECT_EQ(find_variable(ds, "a"), 1);  // data-set order, not KEEP= order
  DataSetOptions bad;
  bad.keep = {"zz"};
  EXPECT_EQ(open("o", bad), nullptr);
  EXPECT_TRUE(has_message(212, 18));
}

// RENAME= pairs apply at once: old names are the data set's own (as KEEP=
// and DROP= use them), whatever the order of the pairs.
TEST_F(DataSetTest, RenamePairsApplyAtOnceToTheDataSetsOwnNames) {
  write("r.csv", "a,b,c\n1,2,3\n");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Good {
    Pairs rename;
    std::vector<std::string> keep;
    std::vector<std::pair<std::string, double>> want;  // name, its value, in data-set order
  } good[] = {
      {{{"b", "c"}, {"c", "b"}}, {}, {{"a", 1}, {"c", 2}, {"b", 3}}},
      {{{"c", "b"}, {"b", "c"}}, {}, {{"a", 1}, {"c", 2}, {"b", 3}}},
      {{{"a", "b"}, {"b", "c"}, {"c", "a"}}, {}, {{"b", 1}, {"c", 2}, {"a", 3}}},
      {{{"B", "b2"}, {"a", "A"}}, {}, {{"A", 1}, {"b2", 2}, {"c", 3}}},
      {{{"a", "c"}, {"c", "a"}}, {"c", "a"}, {{"c", 1}, {"a", 3}}},  // KEEP= names the old names
  };
  for (const Good &g : good) {
    DataSetOptions o;
    o.rename = g.rename;
    o.keep = g.keep;
    HostDataSet *ds = open("r", o);
    ASSERT_NE(ds, nullptr) << g.rename[0].first << log_text();
    ASSERT_EQ(variable_count(ds), (int32_t)g.want.size());
    ASSERT_TRUE(next_row(ds));
    for (size_t i = 0; i < g.want.size(); ++i) {
      VarDescriptor *d = nullptr;
      ASSERT_EQ(host_get_var_descriptor(ds, (int32_t)i + 1, &d), 0);
      EXPECT_STREQ(d->name, g.want[i].first.c_str()) << g.rename[0].first << "=" << g.rename[0].second;
      EXPECT_EQ(num(ds, (int32_t)i + 1), g.want[i].second) << g.want[i].first;
    }
  }
  struct Bad {
    Pairs rename;
    std::vector<std::string> drop;
    int number;
    const char *says;
  } bad[] = {
      {{{"b", "q"}, {"q", "r"}}, {}, 18, "names the variable q, which the data set r does not have"},
      {{{"b", "c"}}, {}, 19, "the variable name c twice"},  // c stays
      {{{"a", "k"}, {"b", "K"}}, {}, 19, "the variable name K twice"},
      {{{"b", "x"}, {"B", "y"}}, {}, 25, "it renames B twice"},
      {{{"c", "b"}, {"b", "c"}}, {"c"}, 25, "it renames c, which KEEP= or DROP= leaves out"},
  };
  for (const Bad &b : bad) {
    DataSetOptions o;
    o.rename = b.rename;
    o.drop = b.drop;
    const size_t before = messages().size();
    EXPECT_EQ(open("r", o), nullptr) << b.says;
    ASSERT_EQ(messages().size(), before + 1) << b.says;
    EXPECT_EQ(messages().back().number, b.number) << messages().back().text;
    EXPECT_NE(messages().back().text.find(b.says), std::string::npos) << messages().back().text;
  }
}

TEST_F(DataSetTest, VariableListsExpandInDataSetOrder) {
  write("v.csv", "id,x1,x2,x3,name,y,z1,c2\n1,1,1,1,a,1,1,b\n");
  HostDataSet *ds = open("v");
  ASSERT_NE(ds, nullptr);
  struct Case {
    const char *list;
    std::vector<int32_t> want;
  } cases[] = {
      {"x1-x3", {2, 3, 4}},
      {"X3 - x1", {4, 3, 2}},
      {"id--name", {1, 2, 3, 4, 5}},
      {"x2-numeric-c2", {3, 4, 6, 7}},
      {"x1-character-c2", {5, 8}},
      {"x:", {2, 3, 4}},
      {"_numeric_", {1, 2, 3, 4, 6, 7}},
      {"_character_", {5, 8}},
      {"_all_", {1, 2, 3, 4, 5, 6, 7, 8}},
      {"y id y", {6, 1, 6}},
  };
  for (const Case &c : cases) {
    std::vector<VarListItem> items;
    std::string why;
    ASSERT_TRUE(parse_var_list(c.list, items, why)) << c.list << ": " << why;
    std::vector<int32_t> got;
    ASSERT_TRUE(expand_var_list(ds, items, got)) << c.list << log_text();
    EXPECT_EQ(got, c.want) << c.list;
  }
  for (const char *bad : {"x1-x5", "y--id", "q:", "nosuch", "id-numeric-x1x"}) {
    std::vector<VarListItem> items;
    std::string why;
    ASSERT_TRUE(parse_var_list(bad, items, why)) << bad;
    std::vector<int32_t> got;
    size_t before = messages().size();
    EXPECT_FALSE(expand_var_list(ds, items, got)) << bad;
    ASSERT_GT(messages().size(), before);
    EXPECT_EQ(messages().back().number, 17);
    EXPECT_NE(messages().back().text.find("v"), std::string::npos);
  }
  std::vector<VarListItem> items;
  std::string why;
  EXPECT_FALSE(parse_var_list("a--", items, why));
  EXPECT_FALSE(why.empty());
}

TEST_F(DataSetTest, RecordsLongerThanTheBufferAndQuotedLineBreaks) {
  set_read_buffer_bytes(64);
  std::string big(1000, 'q');
  write("l.csv", "a,b\n1,\"" + big + "\"\n2,\"two\nlines\"\n3,x\n");
  HostDataSet *ds = open("l");
  set_read_buffer_bytes(0);
  ASSERT_NE(ds, nullptr) << log_text();
  EXPECT_EQ(variable(ds, 2)->length, 1000);
  ASSERT_TRUE(next_row(ds));
  EXPECT_EQ(chars(ds, 2, 1000), big);
  ASSERT_TRUE(next_row(ds));
  EXPECT_EQ(chars(ds, 2, 9), "two\nlines");
  ASSERT_TRUE(next_row(ds));
  EXPECT_EQ(num(ds, 1), 3);
  EXPECT_FALSE(next_row(ds));
}

}  // namespace

namespace {

class NameServiceTest : public orv_test::HostTest {
 protected:
  void TearDown() override {
    set_option("V7");
    orv_test::HostTest::TearDown();
  }
  void set_option(const char *v) {
    std::lock_guard<std::mutex> g(rt().settings_mutex());
    rt().settings().options["VALIDVARNAME"] = v;
  }
};

TEST_F(NameServiceTest, NormalizeNameRewritesTheFieldByTheOption) {
  struct Case {
    const char *rule, *in, *out;
    int32_t length;
  } cases[] = {
      {"V7", "Dose1.5   ", "Dose1_5   ", 7},
      {"V7", "1abc", "_1ab", 4},  // cut to the field
      {"UPCASE", "dose", "DOSE", 4},
      {"ANY", "Dose1.5   ", "Dose1.5   ", 7},
      {"V7", "    ", "    ", 0},
  };
  for (const Case &c : cases) {
    set_option(c.rule);
    std::string field = c.in;
    EXPECT_EQ(host_normalize_name(nullptr, field.data(), (int32_t)field.size()), c.length) << c.in;
    EXPECT_EQ(field, c.out) << c.rule << " " << c.in;
  }
}

// A folder, a FIFO or a device where a data set or its sidecar should be is
// named as what it is, and nothing blocks on the FIFO.
TEST_F(DataSetTest, WhatIsNoRegularFileIsNamedSo) {
  std::filesystem::create_directory(path("folder.csv"));
  ASSERT_EQ(mkfifo(path("pipe.csv").c_str(), 0600), 0);
  write("side.csv", "a\n1\n");
  std::filesystem::create_directory(path("side.meta.json"));
  struct Case {
    std::string name;
    bool quoted;
    int number;
    std::string text;
  } cases[] = {
      {"folder", false, 27, "The data set folder cannot be read: " + path("folder.csv") + " is not a regular file."},
      {"pipe", false, 27, "The data set pipe cannot be read: " + path("pipe.csv") + " is not a regular file."},
      {"/dev/null", true, 27, "The data set /dev/null cannot be read: /dev/null is not a regular file."},
      {"side", false, 7,
       "The sidecar file " + path("side.meta.json") + " cannot be read: " + path("side.meta.json") +
           " is not a regular file."},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(open_input(c.name, c.quoted), nullptr) << c.name;
    const auto &m = messages().back();
    EXPECT_EQ(m.number, c.number) << m.text;
    EXPECT_EQ(m.text, c.text);
  }
}

// A data set without observations is refused by the procedure with a message
// of its own; the host's note before it names the data set and the cause.
TEST_F(DataSetTest, AnEmptyDataSetIsNamedWithItsCause) {
  write("e.csv", "y,z\n1,2\n3,4\n5,6\n");
  write("h.csv", "y,z\n");
  struct Case {
    const char *name;
    DataSetOptions options;
    std::string note;
  } cases[] = {
      {"h", {}, "The data set h has no observations: its file holds a header row only."},
      {"e", {.firstobs = 9}, "The data set e has no observations: FIRSTOBS=9 is past the last row of its file (row 3)."},
      {"e", {.obs = 0}, "The data set e has no observations: OBS=0 ends before FIRSTOBS=1."},
      {"e", {.firstobs = 3, .obs = 2}, "The data set e has no observations: OBS=2 ends before FIRSTOBS=3."},
      {"e", {.drop = {"y", "z"}}, "The data set e has no variables: KEEP= or DROP= left none."},
  };
  for (const Case &c : cases) {
    HostDataSet *ds = open(c.name, c.options);
    ASSERT_NE(ds, nullptr) << log_text();
    int32_t usable = -1, rows = -1;
    ASSERT_EQ(host_dataset_attr(ds, DSATTR_ROWS_INT32, &rows), 0);
    ASSERT_EQ(host_dataset_attr(ds, DSATTR_USABLE, &usable), 0);
    EXPECT_EQ(usable, 0);
    // The note waits for the procedure's next message: before another one it
    // is a NOTE; the procedure's own general words for an empty input give
    // way to it, as an ERROR.
    host_issue_message(625, 12);
    int errors = 0;
    for (const auto &m : messages()) errors += m.text == c.note && m.severity == qum::Severity::Error;
    EXPECT_EQ(errors, 1) << c.note << "\n" << log_text();
    for (const auto &m : messages()) EXPECT_EQ(m.text.find("no variables or observations"), std::string::npos);
  }
  HostDataSet *empty = open("h");
  int32_t none = -1;
  ASSERT_EQ(host_dataset_attr(empty, DSATTR_USABLE, &none), 0);
  host_issue_message(625, 79);
  ASSERT_GE(messages().size(), 2u);
  EXPECT_EQ(messages()[messages().size() - 2].text, "The data set h has no observations: its file holds a header row only.");
  EXPECT_EQ(messages()[messages().size() - 2].severity, qum::Severity::Note);
  EXPECT_EQ(messages().back().number, 79);
  HostDataSet *full = open("e");
  int32_t usable = 0;
  size_t before = messages().size();
  ASSERT_EQ(host_dataset_attr(full, DSATTR_USABLE, &usable), 0);
  EXPECT_EQ(usable, 3);
  EXPECT_EQ(messages().size(), before) << "no note for a data set with rows";
}

}  // namespace
