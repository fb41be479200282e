// The table and factoid protocol driven as the procedure drives it, and the
// listing, JSON and HTML made of it.
#include <cmath>
#include <cstring>

#include "output_test.h"
#include "qum/data/formats.h"

using namespace output_test;
using qum::data::JsonValue;

namespace {

// The fixture adds no members, so the helpers and manager_ that the TEST_F bodies use come from
// the base or from the output_test namespace.
class ProtocolTest : public OutputTest {};

// Cells are blank-padded and carry no NUL: fill(name, 8, "age") leaves "age" and five blanks, and
// an empty text leaves the cell all blank. A text longer than the cell is cut to n bytes.
void fill(char *cell, size_t n, std::string_view text) {
  std::memset(cell, ' ', n);
  std::memcpy(cell, text.data(), std::min(n, text.size()));
}

// The Summary factoid and a Statistics table with bound cells, a missing
// value, a hidden column and the "Confidence" attribute.
TEST_F(ProtocolTest, FactoidAndTableInListingAndJson) {
  {
    Args h;
    h.i(ARGKEY_K440, 1).b(ARGKEY_K2558, true).i(ARGKEY_K148, -1).str(ARGKEY_TEXT, "The ORVANTIS Procedure");
    ASSERT_EQ(call(manager_, manager_set_heading, h), 0);
  }
  HostObject *f = create_factoid("Summary", "Data Summary");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(entry(f, "Number of Observations", 100, 10, 0), 0);
  // Decimals 99 adds no zeros, so the listing shows 1523.5. Both numbers align right in the six
  // columns that 1523.5 needs, while the text "Taylor Series" starts at the left edge of the same
  // column.
  ASSERT_EQ(entry(f, "Sum of Weights", 1523.5, 10, 99), 0);
  ASSERT_EQ(entry(f, "Method", "Taylor Series"), 0);
  ASSERT_EQ(call(f, table_close), 0);
  // The factoid is released here, yet the listing and the JSON below still show it: the step's
  // output does not depend on the procedure's reference.
  ASSERT_EQ(object_release(f), 0);

  HostObject *t = create_table("Statistics", "Statistics");
  ASSERT_NE(t, nullptr);
  // The 95 comes back in the headers "95% Lower CL for Mean" and "95% Upper CL for Mean", although
  // the labels given to those columns are plain LowerCLMean and UpperCLMean.
  ASSERT_EQ(set_attribute(t, "Confidence", 95.0), 0);
  char name[8], label[12];
  // Columns are tied to the addresses of these variables, and each table_add_row takes the values
  // they hold at that moment. They must therefore stay in scope until the last row is added.
  double n = 0, mean = 0, se = 0, lcl = 0, ucl = 0, secret = 0;
  ASSERT_EQ(column(t, 6, "VarName", "Variable", name, 8), 0);
  ASSERT_EQ(column(t, 6, "VarLabel", "Label", label, 12), 0);
  ASSERT_EQ(column(t, 5, "N", "N", &n), 0);
  ASSERT_EQ(column(t, 5, "Mean", "Mean", &mean), 0);
  ASSERT_EQ(column(t, 5, "StdErr", "Std Error of Mean", &se), 0);
  ASSERT_EQ(column(t, 5, "LowerCLMean", "LowerCLMean", &lcl), 0);
  ASSERT_EQ(column(t, 5, "UpperCLMean", "UpperCLMean", &ucl), 0);
  {
    Args c;
    c.i(ARGKEY_CELL_TYPE, 5).str(ARGKEY_NAME, "Secret").str(ARGKEY_LABEL, "Secret").ptr(ARGKEY_CELL, ARGTYPE_BUFFER, &secret);
    // With printing off the column is absent from the listing, but the JSON still has it as the
    // eighth column, with its values and a false "printing".
    c.pair("Printing", "OFF");
    ASSERT_EQ(call(t, table_define_column, c), 0);
  }
  ASSERT_EQ(call(t, table_end_columns), 0);
  // The name given here is what the JSON reports as the table's template. The handle is separate
  // from the table and is released after the close.
  HostObject *handle = bind(t, "Vorn.Orvantis.Statistics");
  ASSERT_NE(handle, nullptr);

  fill(name, 8, "income");
  fill(label, 12, "Income");
  // The two fractions tell rounding from storage: 0.1 + 0.2 is slightly more than 0.3 as a double,
  // so the listing shows 0.3 while the JSON must give back the exact sum.
  n = 20, mean = 2.0 / 3, se = 0.1 + 0.2, lcl = missing(), ucl = 1523.5, secret = 7;
  ASSERT_EQ(call(t, table_add_row), 0);
  fill(name, 8, "age");
  fill(label, 12, "");
  n = 18, mean = 41.25, se = 1e-7, lcl = 40.5, ucl = 42, secret = 8;
  ASSERT_EQ(call(t, table_add_row), 0);
  // The host copied the cells: later changes do not reach the rows.
  fill(name, 8, "zzz");
  mean = 999;
  ASSERT_EQ(call(t, table_close), 0);
  ASSERT_EQ(release_handle(handle), 0);

  // The printed columns are 8, 6 and 2 wide and then four of 10, which with six gaps of two make
  // 68. That fits the 80 asked for, so the table stays in one piece.
  const std::string expected =
      "The ORVANTIS Procedure\n"
      "\n"
      "          Data Summary\n"
      "\n"
      "Number of Observations       100\n"
      "Sum of Weights            1523.5\n"
      "Method                    Taylor Series\n"
      "\n"
      "                             Statistics\n"
      "\n"
      "                                               95% Lower   95% Upper\n"
      "                                   Std Error      CL for      CL for\n"
      "Variable  Label    N        Mean     of Mean        Mean        Mean\n"
      "--------------------------------------------------------------------\n"
      "income    Income  20  0.66666667         0.3           .      1523.5\n"
      "age               18       41.25        1E-7        40.5          42\n"
      "\n";
  EXPECT_EQ(listing(80), expected);

  JsonValue j = json(0);
  EXPECT_EQ(at(j, "procedure").text, "ORVANTIS");
  EXPECT_EQ(at(j, "return_code").number, 0);
  const auto &outs = at(j, "outputs").items;
  ASSERT_EQ(outs.size(), 2u);
  const JsonValue &fj = outs[0];
  EXPECT_EQ(at(fj, "type").text, "factoid");
  EXPECT_EQ(at(fj, "name").text, "Summary");
  EXPECT_EQ(at(fj, "template").text, "Vorn.Orvantis.Factoid");
  EXPECT_EQ(at(fj, "label").text, "Data Summary");
  // Without a BY group the member is left out altogether, not written as an empty list.
  EXPECT_EQ(fj.member("by"), nullptr);
  const auto &entries = at(fj, "entries").items;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(at(entries[1], "label").text, "Sum of Weights");
  EXPECT_EQ(at(entries[1], "value").number, 1523.5);
  EXPECT_EQ(at(entries[2], "value").text, "Taylor Series");

  const JsonValue &tj = outs[1];
  EXPECT_EQ(at(tj, "type").text, "table");
  EXPECT_EQ(at(tj, "template").text, "Vorn.Orvantis.Statistics");
  EXPECT_EQ(at(at(tj, "attributes"), "Confidence").number, 95);
  // A table that was bound and closed has neither of these members, so a reader of the JSON has to
  // take absence as the normal case.
  EXPECT_EQ(tj.member("hidden"), nullptr);
  EXPECT_EQ(tj.member("incomplete"), nullptr);
  const auto &cols = at(tj, "columns").items;
  ASSERT_EQ(cols.size(), 8u);
  EXPECT_EQ(at(cols[0], "name").text, "VarName");
  EXPECT_EQ(at(cols[0], "type").text, "text");
  EXPECT_EQ(at(cols[2], "type").text, "number");
  EXPECT_EQ(at(cols[4], "label").text, "Std Error of Mean");
  EXPECT_TRUE(at(cols[6], "printing").boolean);
  EXPECT_FALSE(at(cols[7], "printing").boolean);
  const auto &rows = at(tj, "rows").items;
  ASSERT_EQ(rows.size(), 2u);
  const auto &r0 = rows[0].items;
  ASSERT_EQ(r0.size(), 8u);
  EXPECT_EQ(r0[0].text, "income");
  EXPECT_EQ(r0[1].text, "Income");
  EXPECT_EQ(r0[2].number, 20);
  // EXPECT_EQ compares doubles exactly, so the listing's rounded 0.66666667 would fail here.
  EXPECT_EQ(r0[3].number, 2.0 / 3);        // full precision
  EXPECT_EQ(r0[4].number, 0.1 + 0.2);
  EXPECT_EQ(r0[5].type, JsonValue::Null);  // missing
  EXPECT_EQ(r0[7].number, 7);
  const auto &r1 = rows[1].items;
  EXPECT_EQ(r1[0].text, "age");
  EXPECT_EQ(r1[1].text, "");
  EXPECT_EQ(r1[3].number, 41.25);
  EXPECT_EQ(r1[4].number, 1e-7);
}

// Numbers of a column by width and decimals (texts worked out by hand).
TEST(NumberFormat, WidthAndDecimals) {
  // Width is a limit, not padding: 4 in width 10 gives "4". When the digits do not fit, precision
  // goes first: 1234.5678 as 8.2 loses a decimal place or two to become 1234.57, and 123456789 in
  // width 6 becomes 1.23E8, exactly six characters. A value that rounds to zero loses its sign, so
  // -0.001 gives 0.00.
  struct Case {
    double v;
    int32_t width, decimals;
    const char *text;
  } cases[] = {
      {1523.5, 10, 99, "1523.5"},    {4, 10, 0, "4"},           {2.0 / 3, -1, -1, "0.66666667"},
      {1234.5678, 8, 2, "1234.57"},  {-0.001, 8, 2, "0.00"},    {-2.5, 6, 1, "-2.5"},
      {123456789.0, 6, 0, "1.23E8"}, {50, 8, 99, "50"},         {0.5, 32, 99, "0.5"},
      {1e-12, -1, -1, "1E-12"},      {12345.6789, -1, 3, "12345.679"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(qum::output::format_number(c.v, c.width, c.decimals), c.text) << c.v << " " << c.width << "." << c.decimals;
  // A missing value ignores width and decimals. An ordinary one prints as a dot, one coded with a
  // letter prints that letter, and a plain NaN is treated as ordinary missing.
  EXPECT_EQ(qum::output::format_number(missing(), 8, 2), ".");
  EXPECT_EQ(qum::output::format_number(missing(MISSING_CODE_LETTER('A')), -1, -1), "A");
  EXPECT_EQ(qum::output::format_number(std::nan(""), -1, -1), ".");
}

// Columns of variables, integer, flag, control and NUL-ended text cells.
TEST_F(ProtocolTest, VariableColumnsAndCellTypes) {
  VarDescriptor num{}, chr{};
  std::strcpy(num.name, "year");
  num.name_length = 4;
  num.var_type = VAR_TYPE_NUMERIC;
  num.length = 8;
  // This format is what turns 2020.126 into 2020.13 in both the listing and the JSON.
  qum::data::set_descriptor_format(num, {qum::data::FormatSpec::Fixed, 8, 2}, true);
  static const char lab[] = "Region of the school";
  std::strcpy(chr.name, "region");
  chr.name_length = 6;
  chr.var_type = VAR_TYPE_CHARACTER;
  chr.length = 5;
  // The descriptor holds a bare pointer and a length, so the label's characters must outlive its
  // use; the static array ensures that.
  chr.label = lab;
  chr.label_length = (int16_t)std::strlen(lab);

  HostObject *t = create_table("StrataInfo", "Stratum Information");
  double year = 0;
  char region[5];
  int32_t stratum = 0, flag = 0;
  char control = ' ';
  char list[16];
  {
    Args a;
    // No name or label is passed: the JSON name "year" comes from the descriptor. The HeaderText
    // pair below supplies the listing's header.
    a.ptr(ARGKEY_VARIABLE, ARGTYPE_ADDRESS, &num).str(ARGKEY_TEMPLATE, "Level").ptr(ARGKEY_CELL, ARGTYPE_BUFFER, &year);
    a.pair("HeaderText", "Year (school)");
    ASSERT_EQ(call(t, table_define_column, a), 0);
  }
  {
    Args a;
    // The template comes before the variable here and after it in the column above; arguments are
    // found by key, so both orders work. The length 5 matches the region buffer, which has no NUL.
    a.str(ARGKEY_TEMPLATE, "Level").ptr(ARGKEY_VARIABLE, ARGTYPE_ADDRESS, &chr).i(ARGKEY_CHAR_LENGTH, 5);
    a.ptr(ARGKEY_CELL, ARGTYPE_BUFFER, region);
    ASSERT_EQ(call(t, table_define_column, a), 0);
  }
  ASSERT_EQ(column(t, 4, "Stratum", "Stratum", &stratum), 0);
  ASSERT_EQ(column(t, 3, "Flag", "Flag", &flag), 0);
  // The negative length marks a cell that ends at its first NUL, or after 16 bytes if there is
  // none.
  ASSERT_EQ(column(t, 6, "Values", "Values", list, -16), 0);
  {
    Args a;
    // The control column is not printed. Its value acts on the row: the blank in the first row
    // does nothing, and the '1' in the second puts an empty line before that row.
    a.i(ARGKEY_CELL_TYPE, 1).str(ARGKEY_NAME, "ControlVar").ptr(ARGKEY_CELL, ARGTYPE_BUFFER, &control);
    ASSERT_EQ(call(t, table_define_column, a), 0);
  }
  ASSERT_EQ(call(t, table_end_columns), 0);
  HostObject *h = bind(t, "Vorn.Orvantis.StrataInfo");
  year = 2020.126, std::memcpy(region, "East ", 5), stratum = 1, flag = 0;
  // Six characters, the NUL, eight more and the literal's own NUL make exactly 16 bytes. The text
  // after the first NUL must not appear in any output.
  std::memcpy(list, "1 2 10\0garbage!", 16);
  ASSERT_EQ(call(t, table_add_row), 0);
  year = missing(), std::memcpy(region, "West ", 5), stratum = 12, flag = 1, control = '1';
  std::memcpy(list, "a b c d e f g h ", 16);  // no NUL: all 16 bytes
  ASSERT_EQ(call(t, table_add_row), 0);
  ASSERT_EQ(call(t, table_close), 0);
  ASSERT_EQ(release_handle(h), 0);

  const std::string expected =
      "                 Stratum Information\n"
      "\n"
      "      Year  Region of\n"
      "  (school)  the school  Stratum  Flag  Values\n"
      "------------------------------------------------------\n"
      "   2020.13  East              1     0  1 2 10\n"
      "\n"
      "         .  West             12     1  a b c d e f g h\n"
      "\n";
  EXPECT_EQ(listing(), expected);

  JsonValue j = json();
  const JsonValue &tj = at(j, "outputs").items.at(0);
  const auto &cols = at(tj, "columns").items;
  ASSERT_EQ(cols.size(), 6u);
  EXPECT_EQ(at(cols[0], "name").text, "year");
  EXPECT_EQ(at(cols[0], "template").text, "Level");
  EXPECT_EQ(at(cols[0], "header").text, "Year (school)");
  // A numeric variable's column holds its levels: each the text the listing
  // shows (under the format 8.2), a missing value ".".
  EXPECT_EQ(at(cols[0], "type").text, "text");
  EXPECT_EQ(at(cols[1], "label").text, "Region of the school");
  EXPECT_EQ(at(cols[1], "type").text, "text");
  EXPECT_EQ(at(cols[2], "type").text, "integer");
  EXPECT_EQ(at(cols[5], "type").text, "control");
  const auto &rows = at(tj, "rows").items;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].items[0].type, JsonValue::String);
  EXPECT_EQ(rows[0].items[0].text, "2020.13");
  EXPECT_EQ(rows[0].items[4].text, "1 2 10");
  EXPECT_EQ(rows[1].items[0].text, ".");
  EXPECT_EQ(rows[1].items[3].number, 1);
  EXPECT_EQ(rows[1].items[4].text, "a b c d e f g h");
  // The JSON keeps the control value as data, although the listing shows just its effect.
  EXPECT_EQ(rows[1].items[5].text, "1");
}

// A table wider than the line is cut into panels; the text columns that
// identify the rows repeat in each.
TEST_F(ProtocolTest, WideTableInPanels) {
  HostObject *t = create_table("Statistics", "Stacked");
  char name[6];
  double v[12];
  ASSERT_EQ(column(t, 6, "VarName", "Variable", name, 6), 0);
  for (int k = 0; k < 12; ++k) {
    std::string cn = "Column" + std::to_string(k + 1);
    ASSERT_EQ(column(t, 5, cn, cn, &v[k]), 0);
    // Cells are read when the row is added, so setting the value after defining the column is
    // fine. All values have seven digits, so Column1 to Column9 are 7 wide and Column10 to
    // Column12 take 8 from their names.
    v[k] = 1000000 + k;
  }
  ASSERT_EQ(call(t, table_end_columns), 0);
  HostObject *h = bind(t, "Vorn.Orvantis.StackingStatistics");
  std::memcpy(name, "weight", 6);
  ASSERT_EQ(call(t, table_add_row), 0);
  ASSERT_EQ(call(t, table_close), 0);
  ASSERT_EQ(release_handle(h), 0);
  std::string text = listing(64);
  // Widths 8 (names) and 7 or 8 (columns): 8 + 6 x 9 = 62 fits 64, a seventh column does not.
  EXPECT_NE(text.find("Variable  Column1  Column2  Column3  Column4  Column5  Column6\n"), std::string::npos) << text;
  // The second panel is 8 + 3 x 9 + 2 x 10 = 55 wide. Column12 would add 10 and make 65, one more
  // than the line allows, so it goes to a third panel.
  EXPECT_NE(text.find("Variable  Column7  Column8  Column9  Column10  Column11\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Variable  Column12\n"), std::string::npos) << text;
  // Column12 holds v[11] = 1000011, seven digits set right in a column of 8. Two blanks of
  // padding, the gap of two and one more blank give the five after the name.
  EXPECT_NE(text.find("weight     1000011\n"), std::string::npos) << text;
  for (size_t p = 0, e; p < text.size(); p = e + 1) {
    e = text.find('\n', p);
    EXPECT_LE(e - p, 64u) << text.substr(p, e - p);
  }
}

// Texts reach the page escaped, in valid UTF-8, and the page is well-formed.
TEST_F(ProtocolTest, HtmlIsEscapedAndWellFormed) {
  HostObject *f = create_factoid("Summary", "Summary <of> \"data\"");
  ASSERT_EQ(entry(f, "R&D share", "x<y"), 0);
  ASSERT_EQ(call(f, table_close), 0);
  ASSERT_EQ(object_release(f), 0);
  HostObject *t = create_table("T", "Means <by> 'group' & \"x\"");
  char text[6];
  double x = 1.5;
  // Unescaped, this label would close its table cell and open a script element, so it tests header
  // cells as the row's text tests body cells.
  ASSERT_EQ(column(t, 6, "Name", "</td><script>", text, 6), 0);
  ASSERT_EQ(column(t, 5, "X", "X", &x), 0);
  ASSERT_EQ(call(t, table_end_columns), 0);
  HostObject *h = bind(t, "Vorn.Orvantis.Test");
  // The byte 0xFF cannot occur in UTF-8, so it must come out as U+FFFD, the bytes EF BF BD. The
  // trailing blank is padding and is dropped.
  std::memcpy(text, "a<b&\xff ", 6);
  ASSERT_EQ(call(t, table_add_row), 0);
  ASSERT_EQ(call(t, table_close), 0);
  ASSERT_EQ(release_handle(h), 0);

  // The step renders as a fragment; the begin and end pieces are needed to make a whole page that
  // can be checked for form.
  std::string page = qum::output::html_page_begin() + qum::output::render_html_step(step()) + qum::output::html_page_end();
  EXPECT_EQ(html_problem(page), "") << page;
  EXPECT_NE(page.find("Means &lt;by&gt; &#39;group&#39; &amp; &quot;x&quot;"), std::string::npos);
  EXPECT_NE(page.find("&lt;/td&gt;&lt;script&gt;"), std::string::npos);
  EXPECT_NE(page.find("a&lt;b&amp;\xEF\xBF\xBD"), std::string::npos);
  EXPECT_NE(page.find("R&amp;D share"), std::string::npos);
  // This searches the whole page, so the page's own frame must not contain a bare script tag
  // either.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  // The JSON keeps the text, with the ill-formed byte replaced.
  JsonValue j = json();
  // JSON needs no HTML escapes, so < and & stay as they are. Index 1 is the table, because outputs
  // keep the order in which they were created and the factoid came first.
  EXPECT_EQ(at(j, "outputs").items.at(1).member("rows")->items.at(0).items.at(0).text, "a<b&\xEF\xBF\xBD");
}

}  // namespace
