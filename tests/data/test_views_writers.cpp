// Row views (raw and formatted columns, direct fill) and output data sets
// (labels, formats, the commit when the step ends, nothing after a failure).
#include <sys/stat.h>

#include <bit>
#include <cstring>

#include "data_test.h"
#include "qum/data/values.h"

using namespace qum::data;

namespace {

// Adds nothing to the shared fixture but a suite name; the tests use its helpers to write input
// files, open data sets, step through rows and end the step.
class ViewWriterTest : public data_test::DataTest {};

TEST_F(ViewWriterTest, RowViewFillsRawAndFormattedColumns) {
  write("v.csv", "id,x,name\n1,3.14159,Al\n2,.,Bob\n");
  // The sidecar's format is what the formatted column of x uses below: 3.14159 comes out as "
  // 3.14", while the raw column keeps the full value.
  write("v.meta.json", R"({"variables": {"x": {"format": "8.2"}}})");
  HostDataSet *ds = open("v");
  ASSERT_NE(ds, nullptr) << log_text();
  RowView *view = nullptr;
  ASSERT_EQ(host_create_row_view(ds, 5, &view), 0);
  char name_text[5];
  // The columns tile the 32-byte row: x raw at 0 to 7, name at 8 to 11, x formatted at 12 to 19
  // and id formatted at 20 to 31. A change to an offset or length here must be followed in the
  // checks and in the size of row.
  ASSERT_EQ(host_define_view_column(view, 2, 0, nullptr, 8, VALUE_KIND_RAW, 0, 0), 0);
  ASSERT_EQ(host_define_view_column(view, 3, 8, nullptr, 4, VALUE_KIND_RAW, 0, 0), 0);
  ASSERT_EQ(host_define_view_column(view, 2, 12, nullptr, 8, VALUE_KIND_FORMATTED, 0, 0), 0);
  ASSERT_EQ(host_define_view_column(view, 1, 20, nullptr, 12, VALUE_KIND_FORMATTED, 0, 0), 0);
  // This column has a destination of its own, so its text goes to name_text and its offset of 0
  // does not overwrite x at the start of the row.
  ASSERT_EQ(host_define_view_column(view, 3, 0, name_text, 5, VALUE_KIND_FORMATTED, 0, 0), 0);
  // A raw number takes eight bytes, so a length of 4 is refused.
  EXPECT_EQ(host_define_view_column(view, 1, 0, nullptr, 4, VALUE_KIND_RAW, 0, 0), HOST_STATUS(212, 103));
  EXPECT_EQ(host_define_view_column(view, 9, 0, nullptr, 8, VALUE_KIND_RAW, 0, 0), HOSTST_NO_VARIABLE);
  char row[32];
  EXPECT_EQ(host_fill_row_view(view, row), HOST_STATUS(212, 108)) << "not finished";
  ASSERT_EQ(host_finish_row_view(view), 0);
  // Finishing closes the definitions: adding a column afterwards gives the same status as filling
  // before the finish.
  EXPECT_EQ(host_define_view_column(view, 1, 0, nullptr, 8, VALUE_KIND_RAW, 0, 0), HOST_STATUS(212, 108));
  EXPECT_EQ(host_fill_row_view(view, row), HOST_STATUS(212, 102)) << "no current row";

  ASSERT_TRUE(next_row(ds));
  // Marks the row so that blanks the view must write, such as the two after "Al", cannot be there
  // by chance.
  std::memset(row, '#', sizeof row);
  ASSERT_EQ(host_fill_row_view(view, row), 0);
  double x;
  std::memcpy(&x, row, 8);
  EXPECT_EQ(x, 3.14159);
  EXPECT_EQ(std::string(row + 8, 4), "Al  ");
  EXPECT_EQ(std::string(row + 12, 8), "    3.14");
  // The variable id has no format in the sidecar, and its number is set right-aligned in the
  // column's 12 characters.
  EXPECT_EQ(std::string(row + 20, 12), "           1");
  EXPECT_EQ(std::string(name_text, 5), "Al   ");

  // The direct routine fills the view's destination the same way.
  ASSERT_TRUE(next_row(ds));
  ASSERT_TRUE((view->flags & VIEW_DIRECT_FILL) && view->direct_fill);
  std::memset(row, '#', sizeof row);
  // The direct routine takes only the view, so the caller has to set the destination before each
  // call that is to fill another row.
  view->destination = row;
  view->direct_fill(view);
  std::memcpy(&x, row, 8);
  EXPECT_TRUE(is_missing(x));
  EXPECT_EQ(std::string(row + 8, 4), "Bob ");
  EXPECT_EQ(std::string(row + 12, 8), "       .");
  EXPECT_EQ(std::string(row + 20, 12), "           2");
  host_release_row_view(view);
  host_release_row_view(view);  // a second release does nothing
}

TEST_F(ViewWriterTest, WriterCommitsCsvAndSidecarWhenTheStepEndsWell) {
  write("in.csv", "id,region,w\n1,North,2.5\n2,South,.A\n");
  write("in.meta.json", R"({"variables": {"w": {"label": "Weight", "format": "6.1"}}})");
  HostDataSet *in = open("in");
  ASSERT_NE(in, nullptr) << log_text();
  HostDataSet *out = open_output("out", false);
  ASSERT_NE(out, nullptr);
  DataSetWriter *w = nullptr;
  ASSERT_EQ(host_create_writer(out, 5, 32, &w), 0);
  // Copied first, the input's three variables come before the added ones in the output. Their
  // values are taken from the current row of the input at each host_write_row, so the loop below
  // sets only the two added values.
  ASSERT_EQ(host_copy_var_defs(w, in, nullptr, 0, 0), 0);
  VarDescriptor ps;
  host_init_var_descriptor(&ps);
  std::memcpy(ps.name, "_PSWt_          ", 16);  // blank-padded, no length
  const char *label = "Post-stratified weight";
  ps.label = label;
  ps.label_length = (int16_t)std::strlen(label);
  double ps_value = 0;
  // The writer is given the address of ps_value, not a value, and reads it at each host_write_row;
  // the variable must therefore live until the last row is written.
  ASSERT_EQ(host_add_output_var(w, &ps, 0, &ps_value, 0, 0, 0), 0);
  VarDescriptor tag;
  host_init_var_descriptor(&tag);
  std::strcpy(tag.name, "tag");
  tag.name_length = 3;
  tag.var_type = VAR_TYPE_CHARACTER;
  tag.length = 6;
  char tag_value[6];
  ASSERT_EQ(host_add_output_var(w, &tag, 0, tag_value, 0, 0, 0), 0);
  VarDescriptor dup = ps;  // a second _PSWt_: the first definition stands
  ASSERT_EQ(host_add_output_var(w, &dup, 0, &ps_value, 0, 0, 0), 0);
  ASSERT_EQ(host_finish_writer(w), 0);
  // Two rows of values for the two input rows; the second is a special missing value, to be
  // written as ".B".
  double values[] = {1.25, missing_value(MISSING_CODE_LETTER('B'))};
  const char *tags[] = {"a, \"b\"", "plain "};
  int i = 0;
  while (next_row(in)) {
    ps_value = values[i];
    // Both texts are exactly six bytes, the length declared for tag, so the buffer is full and
    // needs no terminator.
    std::memcpy(tag_value, tags[i], 6);
    ASSERT_EQ(host_write_row(w, 0), 0);
    ++i;
  }
  // Releasing the writer does not publish the data: the output waits for the end of the step,
  // which next_step brings about.
  host_release_row_view(w);
  EXPECT_FALSE(exists("out.csv")) << "nothing is visible before the step ends";
  next_step();
  EXPECT_TRUE(ended_with(212, 22)) << log_text();
  // The second _PSWt_ adds no column. A field with a comma or quotes is quoted with its quotes
  // doubled, and the trailing blank of "plain " is not written.
  EXPECT_EQ(read("out.csv"), "id,region,w,_PSWt_,tag\n1,North,2.5,1.25,\"a, \"\"b\"\"\"\n2,South,.A,.B,plain\n");
  HostDataSet *back = open("out");
  ASSERT_NE(back, nullptr) << log_text();
  // Variables are numbered from 1, so 3 is w, 4 is _PSWt_ and 5 is tag.
  const VarDescriptor *wv = variable(back, 3), *pv = variable(back, 4), *tv = variable(back, 5);
  EXPECT_EQ(std::string(wv->label, (size_t)wv->label_length), "Weight");
  // The input's format 6.1 and label reach the output through the copied definitions and its
  // sidecar.
  EXPECT_EQ(wv->format_width, 6);
  EXPECT_EQ(wv->format_width_decimals, 1);
  EXPECT_EQ(std::string(pv->label, (size_t)pv->label_length), label);
  EXPECT_EQ(tv->var_type, VAR_TYPE_CHARACTER);
  EXPECT_EQ(tv->length, 6);
  EXPECT_EQ(variable(back, 2)->length, 5);
  ASSERT_TRUE(next_row(back));
  EXPECT_EQ(chars(back, 5, 6), "a, \"b\"");
  ASSERT_TRUE(next_row(back));
  // The letter of a missing value is in its bits, so a test for missing alone would not tell .B
  // from another one.
  uint64_t bits;
  double b = num(back, 4);
  std::memcpy(&bits, &b, 8);
  EXPECT_EQ(bits, HOST_MISSING_BITS(MISSING_CODE_LETTER('B')));
}

// Other programs read an empty field as a missing number, so the ordinary
// missing value is written as one (quoted when it is the row's only field: a
// blank line is no row to them); the special missing values keep their
// letters and are listed in the variable's sidecar entry.  Every value
// reads back as it was written, bit for bit, and the sidecar carries the
// CSV's bytes and rows.
TEST_F(ViewWriterTest, AMissingValueIsAnEmptyFieldAndSpecialOnesKeepTheirLetters) {
  // Beside the missing values stand a sum that needs 17 digits to read back exactly and a
  // subnormal number.
  const double values[] = {2.5, missing_value(), missing_value(MISSING_CODE_LETTER('Z')), missing_value(MISSING_CODE_UNDERSCORE),
                           missing_value(MISSING_CODE_LETTER('A')), 0.1 + 0.2, -1e-310};
  // With one column an ordinary missing value would leave a blank line, so it is written as two
  // quotes; with two, the comma already makes the row visible and the field stays empty.
  for (int columns : {1, 2}) {
    const std::string name = "m" + std::to_string(columns);
    DataSetWriter *w = nullptr;
    ASSERT_EQ(host_create_writer(open_output(name, false), columns, 0, &w), 0);
    double x = 0, y = 7;
    VarDescriptor d;
    host_init_var_descriptor(&d);
    std::strcpy(d.name, "x");
    d.name_length = 1;
    ASSERT_EQ(host_add_output_var(w, &d, 0, &x, 0, 0, 0), 0);
    if (columns == 2) {
      // The descriptor is reused after x was added, and the header still reads "x,y": the writer
      // keeps what it needs from a descriptor when the variable is added. The name length of 1
      // fits both names.
      std::strcpy(d.name, "y");
      ASSERT_EQ(host_add_output_var(w, &d, 0, &y, 0, 0, 0), 0);
    }
    ASSERT_EQ(host_finish_writer(w), 0);
    for (double v : values) {
      x = v;
      ASSERT_EQ(host_write_row(w, 0), 0);
    }
    host_release_row_view(w);
    next_step();
    const std::string csv = read(name + ".csv");
    EXPECT_EQ(csv, columns == 1 ? "x\n2.5\n\"\"\n.Z\n._\n.A\n0.30000000000000004\n-1e-310\n"
                                : "x,y\n2.5,7\n,7\n.Z,7\n._,7\n.A,7\n0.30000000000000004,7\n-1e-310,7\n");
    const std::string meta = read(name + ".meta.json");
    // The special values are listed once each in the order of their codes, not in the order
    // written, and the ordinary missing value is not among them.
    EXPECT_NE(meta.find(R"({"name": "x", "type": "numeric", "length": 8, "missing": ["._", ".A", ".Z"]})"),
              std::string::npos)
        << meta;
    // The byte count covers the whole file with its header, while the row count covers just the
    // seven data rows.
    EXPECT_NE(meta.find(R"("csv": {"bytes": )" + std::to_string(csv.size()) + R"(, "rows": 7})"), std::string::npos)
        << meta;
    HostDataSet *back = open(name);
    ASSERT_NE(back, nullptr) << log_text();
    for (double v : values) {
      ASSERT_TRUE(next_row(back));
      EXPECT_EQ(std::bit_cast<uint64_t>(num(back, 1)), std::bit_cast<uint64_t>(v)) << name << " " << v;
    }
    EXPECT_FALSE(next_row(back));
    // Reading the file back must not warn, neither about the empty fields nor about the letters.
    for (const auto &m : messages()) EXPECT_NE(m.severity, qum::Severity::Warning) << m.text;
  }
}

TEST_F(ViewWriterTest, FailedStepLeavesNoOutputAndKeepsTheOldData) {
  // An earlier output of the same name, to show that a failed step leaves it as it was.
  write("out.csv", "old\n1\n");
  HostDataSet *out = open_output("out", false);
  DataSetWriter *w = nullptr;
  ASSERT_EQ(host_create_writer(out, 1, 0, &w), 0);
  VarDescriptor d;
  host_init_var_descriptor(&d);
  std::strcpy(d.name, "x");
  double x = 5;
  ASSERT_EQ(host_add_output_var(w, &d, 0, &x, 0, 0, 0), 0);
  ASSERT_EQ(host_finish_writer(w), 0);
  ASSERT_EQ(host_write_row(w, 0), 0);
  // The procedure ends with this code after a row has already been written, so there is output to
  // discard when next_step closes the step.
  host_end_procedure(1008, 0);
  next_step();
  EXPECT_TRUE(ended_with(212, 23));
  EXPECT_EQ(read("out.csv"), "old\n1\n");
  // The folder must hold no temporary file either: discarding the output includes its partly
  // written files.
  for (const auto &e : std::filesystem::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST_F(ViewWriterTest, WriterRefusesRowsOutOfOrderAndCopiesWithoutACurrentRow) {
  write("in.csv", "a\n1\n");
  HostDataSet *in = open("in");
  DataSetWriter *w = nullptr;
  ASSERT_EQ(host_create_writer(open_output("o2", false), 1, 0, &w), 0);
  ASSERT_EQ(host_copy_var_defs(w, in, nullptr, 0, 0), 0);
  EXPECT_NE(host_write_row(w, 0), 0) << "not finished";
  ASSERT_EQ(host_finish_writer(w), 0);
  // The writer is finished now, but next_row was never called on the input, so the copied variable
  // has no row to take its value from. This failure also stays with the writer and stops the
  // commit at the end of the step.
  EXPECT_EQ(host_write_row(w, 0), HOST_STATUS(212, 102)) << "the input has no current row";
  EXPECT_TRUE(has_message(212, 21));
  next_step();
  EXPECT_FALSE(exists("o2.csv")) << "a writer that failed is never committed";
}

// Only regular files are replaced.  A folder or FIFO where the data set or
// its sidecar goes fails the writer before anything is written, or fails the
// commit when it appeared during the step; either way the step's code shows
// the failure and neither file (nor the sidecar that was there) changes.
TEST_F(ViewWriterTest, OutputOverAFolderOrFifoIsRefusedAndNothingChanges) {
  struct Case {
    const char *what;
    bool fifo;           // a FIFO rather than a folder
    bool at_sidecar;     // in place of NAME.meta.json rather than NAME.csv
    bool during_step;    // appears after the writer was finished
  } cases[] = {
      {"folder at the data", false, false, false}, {"FIFO at the data", true, false, false},
      {"folder at the sidecar", false, true, false}, {"folder appearing at the data", false, false, true},
      {"FIFO appearing at the data", true, false, true},
  };
  for (const Case &c : cases) {
    // The cases share the name t, so a folder or FIFO left by the previous case must go before the
    // next is set up.
    std::filesystem::remove_all(path("t.csv"));
    std::filesystem::remove_all(path("t.meta.json"));
    std::string blocked = path(c.at_sidecar ? "t.meta.json" : "t.csv");
    std::string other = c.at_sidecar ? "t.csv" : "t.meta.json";
    // The file that is not blocked gets known contents, so a commit that replaced just one of the
    // two would be noticed.
    write(other, "previous");
    // The ASSERT in here returns from the lambda only; the test itself would go on.
    auto block = [&] {
      if (c.fifo) ASSERT_EQ(mkfifo(blocked.c_str(), 0600), 0);
      else std::filesystem::create_directory(blocked);
    };
    if (!c.during_step) block();
    DataSetWriter *w = nullptr;
    ASSERT_EQ(host_create_writer(open_output("t", false), 1, 0, &w), 0);
    VarDescriptor d;
    host_init_var_descriptor(&d);
    std::strcpy(d.name, "x");
    double x = 1;
    ASSERT_EQ(host_add_output_var(w, &d, 0, &x, 0, 0, 0), 0);
    // Finishing and writing succeed while the path is still free; the obstacle appears afterwards,
    // so just the commit can meet it. In the other cases it stands there already, and
    // host_finish_writer has to refuse.
    if (c.during_step) {
      ASSERT_EQ(host_finish_writer(w), 0) << c.what;
      ASSERT_EQ(host_write_row(w, 0), 0);
      block();
    } else {
      EXPECT_EQ(host_finish_writer(w), HOST_STATUS(212, 107)) << c.what;
      // The module's report of the writer's status adds no second ERROR.
      size_t before = messages().size();
      host_report_status(nullptr, HOST_STATUS(212, 107));
      EXPECT_EQ(messages().size(), before) << c.what;
    }
    host_release_row_view(w);
    next_step();
    EXPECT_TRUE(ended_with(212, 21)) << c.what;
    EXPECT_GE(rt().last_step_code(), 1012) << c.what;
    EXPECT_EQ(read(other), "previous") << c.what;
    struct stat st {};
    // The path is examined with stat and not read, since opening a FIFO for reading would wait for
    // a writer. It must still be the same kind of object as was put there.
    ASSERT_EQ(stat(blocked.c_str(), &st), 0) << c.what;
    EXPECT_EQ(S_ISFIFO(st.st_mode), c.fifo) << c.what;
    EXPECT_EQ(S_ISDIR(st.st_mode), !c.fifo) << c.what;
    for (const auto &e : std::filesystem::directory_iterator(dir_))
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << c.what << ": " << e.path();
  }
}

}  // namespace
