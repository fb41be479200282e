// Misuse of the output manager: every faulty call answers a negative status
// with a message of its own, records nothing and leaves the objects usable.
#include <functional>

#include "output_test.h"
#include "qum/catalogue.h"

using namespace output_test;
using namespace qum::output;

namespace {

// Two stages of set-up: open_table stops while columns can still be defined, and ready_table goes
// on from there to a table with its columns ended and bound. A case picks the stage in which its
// own call is the faulty one.
class MisuseTest : public OutputTest {
 protected:
  // An open table with one double column (columns not ended).
  HostObject *open_table() {
    HostObject *t = create_table("T", "T");
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in
    // a function that returns a pointer.
    EXPECT_EQ(column(t, 5, "X", "X", &cell_), 0);
    return t;
  }
  // A table ready for rows.
  HostObject *ready_table() {
    HostObject *t = open_table();
    EXPECT_EQ(call(t, table_end_columns), 0);
    // The handle goes to handle_ and the table is returned, so a case can reach both. Each further
    // call overwrites handle_, which therefore belongs to the latest ready table.
    handle_ = bind(t, "Vorn.Orvantis.T");
    return t;
  }
  // Columns are given the address of this cell. As a member it outlives the helpers and the
  // lambdas, which a local in open_table would not.
  double cell_ = 1;
  HostObject *handle_ = nullptr;
};

// All cases run in order on one fixture, and tables left open by one case are still there for the
// next. A refusal that damaged shared state would therefore show up as a wrong status further
// down.
TEST_F(MisuseTest, FaultyCallsAreRefused) {
  VarDescriptor bad{};
  bad.var_type = VAR_TYPE_NUMERIC;  // no name
  // A made-up address that belongs to no output of this test. It and bad are declared outside the
  // table of cases because the lambdas capture them by reference and run later, in the loop.
  void *unknown_ref = reinterpret_cast<void *>(0x1234);
  struct Case {
    const char *what;
    int32_t status;
    // Does its own set-up, then returns the status of the one call under test. Set-up calls inside
    // it are checked separately with EXPECT_EQ.
    std::function<int32_t()> call;
  };
  std::vector<Case> cases = {
      {"table without a place for it", kStNoPlace,
       [&] {
         Args a;
         // Package, class and name are those of the other table cases; what is left out is
         // ARGKEY_NEW_OBJECT, where the new table would be returned.
         a.text(ARGKEY_PACKAGE, "pex").text(ARGKEY_CLASS, "data").str(ARGKEY_NAME, "T");
         return call(manager_, manager_create_table, a);
       }},
      {"unknown class", kStBadClass,
       [&] {
         Args a;
         a.text(ARGKEY_PACKAGE, "pex").text(ARGKEY_CLASS, "chart").out(ARGKEY_NEW_OBJECT).str(ARGKEY_NAME, "T");
         return call(manager_, manager_create_table, a);
       }},
      {"table without a name", kStNoName,
       [&] {
         Args a;
         // A name of three blanks counts as no name, and is told apart from a value of the wrong
         // type, which answers kStBadText.
         a.text(ARGKEY_PACKAGE, "pex").text(ARGKEY_CLASS, "data").out(ARGKEY_NEW_OBJECT).str(ARGKEY_NAME, "   ");
         return call(manager_, manager_create_table, a);
       }},
      {"key the method does not take", kStBadKey,
       [&] {
         Args a;
         a.text(ARGKEY_PACKAGE, "pex").text(ARGKEY_CLASS, "data").out(ARGKEY_NEW_OBJECT).str(ARGKEY_NAME, "T");
         // The value 5 is a good cell type for a column, so it is the key that is refused here and
         // not its value.
         a.i(ARGKEY_CELL_TYPE, 5);
         return call(manager_, manager_create_table, a);
       }},
      {"name that is no text", kStBadText,
       [&] {
         Args a;
         a.text(ARGKEY_PACKAGE, "pex").text(ARGKEY_CLASS, "data").out(ARGKEY_NEW_OBJECT).i(ARGKEY_NAME, 3);
         return call(manager_, manager_create_table, a);
       }},
      {"null host string", kStBadText,
       [&] {
         Args a;
         // The type tag is right and the pointer is null, unlike the case before, where the
         // argument is an integer.
         a.text(ARGKEY_PACKAGE, "pex").text(ARGKEY_CLASS, "data").out(ARGKEY_NEW_OBJECT).ptr(ARGKEY_NAME, ARGTYPE_HOST_STRING, nullptr);
         return call(manager_, manager_create_table, a);
       }},
      {"negative row count", kStBadNumber,
       [&] {
         Args a;
         a.text(ARGKEY_PACKAGE, "pex").text(ARGKEY_CLASS, "data").out(ARGKEY_NEW_OBJECT).i(ARGKEY_ROW_COUNT, -5).str(ARGKEY_NAME, "T");
         return call(manager_, manager_create_table, a);
       }},
      {"arguments missing", kStBadArgs, [&] { return invoke_method(manager_, nullptr, manager_create_table, 3, nullptr); }},
      {"negative argument count", kStBadArgs,
       [&] {
         MethodArg a{};
         // The array pointer is valid here, which leaves the count of -1 as the sole reason for
         // kStBadArgs.
         return invoke_method(manager_, nullptr, manager_create_table, -1, &a);
       }},
      {"unknown cell type", kStBadCellType,
       [&] {
         HostObject *t = open_table();
         return column(t, 9, "Y", "Y", &cell_);
       }},
      {"column without a cell type", kStBadCellType,
       [&] {
         HostObject *t = open_table();
         Args a;
         a.str(ARGKEY_NAME, "Y").ptr(ARGKEY_CELL, ARGTYPE_BUFFER, &cell_);
         return call(t, table_define_column, a);
       }},
      {"double column without a cell", kStNoCell, [&] { return column(open_table(), 5, "Y", "Y", nullptr); }},
      {"character column without a length", kStNoLength,
       [&] {
         HostObject *t = open_table();
         Args a;
         // Type 6 is the character type. A cell is supplied, so the missing length is the first
         // thing wrong, and not a missing cell as in the case above.
         a.i(ARGKEY_CELL_TYPE, 6).str(ARGKEY_NAME, "Y").ptr(ARGKEY_CELL, ARGTYPE_BUFFER, &cell_);
         return call(t, table_define_column, a);
       }},
      {"column without a name", kStNoName,
       [&] {
         HostObject *t = open_table();
         Args a;
         a.i(ARGKEY_CELL_TYPE, 5).ptr(ARGKEY_CELL, ARGTYPE_BUFFER, &cell_);
         return call(t, table_define_column, a);
       }},
      {"invalid variable", kStBadVariable,
       [&] {
         HostObject *t = open_table();
         Args a;
         a.ptr(ARGKEY_VARIABLE, ARGTYPE_ADDRESS, &bad).ptr(ARGKEY_CELL, ARGTYPE_BUFFER, &cell_);
         return call(t, table_define_column, a);
       }},
      {"null variable", kStBadVariable,
       [&] {
         HostObject *t = open_table();
         Args a;
         // Neither a cell type nor a name is given, yet the expected status is kStBadVariable: a
         // variable that is present but null must not be treated as one left out, which would lead
         // to kStBadCellType or kStNoName.
         a.ptr(ARGKEY_VARIABLE, ARGTYPE_ADDRESS, nullptr).ptr(ARGKEY_CELL, ARGTYPE_BUFFER, &cell_);
         return call(t, table_define_column, a);
       }},
      {"negative width", kStBadNumber,
       [&] {
         HostObject *t = open_table();
         Args a;
         a.i(ARGKEY_CELL_TYPE, 5).str(ARGKEY_NAME, "Y").i(ARGKEY_WIDTH, -1).ptr(ARGKEY_CELL, ARGTYPE_BUFFER, &cell_);
         return call(t, table_define_column, a);
       }},
      {"decimals above 99", kStBadNumber,
       [&] {
         HostObject *t = open_table();
         Args a;
         // 100 is the first value past the limit of 99, so this pins the boundary itself.
         a.i(ARGKEY_CELL_TYPE, 5).str(ARGKEY_NAME, "Y").i(ARGKEY_DECIMALS, 100).ptr(ARGKEY_CELL, ARGTYPE_BUFFER, &cell_);
         return call(t, table_define_column, a);
       }},
      {"column attribute without its value", kStNoValue,
       [&] {
         HostObject *t = open_table();
         Args a;
         a.i(ARGKEY_CELL_TYPE, 5).str(ARGKEY_NAME, "Y").ptr(ARGKEY_CELL, ARGTYPE_BUFFER, &cell_).str(ARGKEY_ATTR_NAME, "Printing");
         return call(t, table_define_column, a);
       }},
      {"column after the end of the columns", kStColumnsEnded,
       [&] {
         HostObject *t = ready_table();
         return column(t, 5, "Y", "Y", &cell_);
       }},
      {"columns ended twice", kStColumnsEnded, [&] { return call(ready_table(), table_end_columns); }},
      {"row before the end of the columns", kStColumnsOpen, [&] { return call(open_table(), table_add_row); }},
      {"row with arguments", kStBadKey,
       [&] {
         Args a;
         // The table is ready for rows, so kStColumnsOpen cannot be the answer; the argument alone
         // causes the refusal.
         a.i(ARGKEY_WIDTH, 1);
         return call(ready_table(), table_add_row, a);
       }},
      {"row after the close", kStClosed,
       [&] {
         HostObject *t = ready_table();
         EXPECT_EQ(call(t, table_close), 0);
         return call(t, table_add_row);
       }},
      {"closed twice", kStClosed,
       [&] {
         HostObject *t = ready_table();
         EXPECT_EQ(call(t, table_close), 0);
         return call(t, table_close);
       }},
      {"attribute value of an unknown type", kStBadValue,
       [&] {
         Args a;
         a.str(ARGKEY_ATTR_NAME, "Confidence").ptr(ARGKEY_VALUE, ARGTYPE_ADDRESS, &cell_);
         return call(open_table(), table_set_attribute, a);
       }},
      {"attribute value without a name", kStNoValue,
       [&] {
         Args a;
         // The reverse of the attribute name without a value above. Both halves of an incomplete
         // pair share the status kStNoValue.
         a.d(ARGKEY_VALUE, 95);
         return call(open_table(), table_set_attribute, a);
       }},
      {"bound twice", kStBound,
       [&] {
         HostObject *t = ready_table();
         Args a;
         // ready_table has already bound this table to the same template, so even an identical
         // second binding is refused.
         a.out().obj(0, t).str(ARGKEY_TEMPLATE, "Vorn.Orvantis.T");
         return call(manager_, manager_bind_template, a);
       }},
      {"binding of an object that is no table", kStNotMine,
       [&] {
         Args a;
         // manager_ is a real host object, but not a table, so this tests the kind of object and
         // not a bad pointer.
         a.out().obj(0, manager_).str(ARGKEY_TEMPLATE, "Vorn.Orvantis.T");
         return call(manager_, manager_bind_template, a);
       }},
      {"binding of a factoid", kStBadBinding,
       [&] {
         Args a;
         a.out().obj(0, create_factoid("F", "F")).str(ARGKEY_TEMPLATE, "Vorn.Orvantis.Factoid");
         return call(manager_, manager_bind_template, a);
       }},
      {"binding without a template", kStBadBinding,
       [&] {
         HostObject *t = open_table();
         Args a;
         a.out().obj(0, t);
         return call(manager_, manager_bind_template, a);
       }},
      {"handle released twice", kStBadHandle,
       [&] {
         ready_table();
         EXPECT_EQ(release_handle(handle_), 0);
         // handle_ still holds the old pointer value after the first release, and the second call
         // passes exactly that.
         return release_handle(handle_);
       }},
      {"release of a table as a handle", kStBadHandle, [&] { return release_handle(ready_table()); }},
      {"unknown destination", kStBadDestination,
       [&] {
         Args a;
         a.text(0, "HTML");
         return call(manager_, manager_select_destinations, a);
       }},
      {"graph of unknown data", kStBadDataRef,
       [&] {
         Args a;
         a.str(ARGKEY_NAME, "G").list(ARGKEY_GRAPH_DATA, ARGTYPE_DATA_REFS, 1, &unknown_ref);
         return call(manager_, manager_emit_graph, a);
       }},
      {"graph data without its address", kStBadDataRef,
       [&] {
         Args a;
         // A count of 2 with a null address, so the list must be refused before an entry is read.
         a.str(ARGKEY_NAME, "G").list(ARGKEY_GRAPH_DATA, ARGTYPE_DATA_REFS, 2, nullptr);
         return call(manager_, manager_emit_graph, a);
       }},
      {"nested further arguments", kStBadArgList,
       [&] {
         Args inner;
         inner.str(ARGKEY_ATTR_NAME, "a").i(ARGKEY_VALUE, 1);
         Args more;
         more.list(ARGKEY_MORE_ARGS, ARGTYPE_ARG_LIST, (uint64_t)inner.count(), inner.data());
         Args a;
         // Three levels: a holds a list of one argument, which is itself a list of the two in
         // inner. The lists are passed by address, so inner and more must stay alive until the
         // call returns.
         a.str(ARGKEY_NAME, "G").list(ARGKEY_MORE_ARGS, ARGTYPE_ARG_LIST, (uint64_t)more.count(), more.data());
         return call(manager_, manager_emit_graph, a);
       }},
      {"graph without a name", kStNoName,
       [&] {
         Args a;
         a.str(ARGKEY_TEMPLATE, "Vorn.Orvantis.Graphics.Histogram");
         return call(manager_, manager_emit_graph, a);
       }},
      {"factoid entry without a value", kStBadEntry,
       [&] {
         Args a;
         a.str(ARGKEY_LABEL, "Number of Strata");
         return call(create_factoid("F", "F"), factoid_add_entry, a);
       }},
      {"footnote without a text", kStBadFootnote,
       [&] {
         // Makes a table first, so that the missing text is what is refused and not the lack of a
         // table.
         open_table();
         Args a;
         a.i(ARGKEY_K371, 2);
         return call(manager_, manager_add_footnote, a);
       }},
      {"heading without a text", kStBadText,
       [&] {
         Args a;
         a.i(ARGKEY_K440, 1);
         return call(manager_, manager_set_heading, a);
       }},
      {"entry method on a data table", HOSTST_NO_METHOD,
       [&] {
         Args a;
         // Label and value are both present, so the entry itself is complete. The status is a
         // HOSTST one, unlike the manager's own kSt words in the other cases.
         a.str(ARGKEY_LABEL, "x").d(ARGKEY_VALUE, 1);
         return call(open_table(), factoid_add_entry, a);
       }},
  };
  for (Case &c : cases) {
    // Taken before the call because the case makes its tables inside it; outputs from this index
    // on are the ones this case added.
    size_t before = step().outputs.size();
    int32_t st = c.call();
    EXPECT_EQ(st, c.status) << c.what;
    // A refused call adds no output beyond those its set-up made.
    for (size_t k = before; k < step().outputs.size(); ++k) {
      const Output &o = *step().outputs[k];
      EXPECT_TRUE(o.name == "T" || o.name == "F") << c.what << ": " << o.name;
      EXPECT_LE(o.rows, 0) << c.what;
      // open_table defines the single column X. Had a refused column Y been recorded as well, the
      // size would be 2 and the check would fail.
      EXPECT_LE(o.columns.size(), 1u) << c.what;
    }
  }
}

// Every status word of the manager has a catalogue text that
// host_report_status issues.
TEST_F(MisuseTest, StatusWordsHaveMessages) {
  // Catalogue entries are numbered from 1 upwards although the status words are negative. The
  // bound is written out, so a status added after 26 is not covered until it is raised.
  for (int32_t n = 1; n <= 26; ++n) {
    const qum::CatalogueEntry *e = rt().catalogue().find(kOutputGroup, n);
    ASSERT_NE(e, nullptr) << n;
    // host_report_status is handed a status and no values, so a text that expected arguments would
    // have nothing to fill them.
    EXPECT_TRUE(e->signature.empty()) << n;
  }
  host_report_status(nullptr, kStColumnsOpen);
  EXPECT_NE(log_text().find("ERROR: A row was added to an output table before its columns were ended."), std::string::npos);
}

// A table whose builder failed part-way keeps the rows it had and shows as
// incomplete; the manager goes on serving.
TEST_F(MisuseTest, UnfinishedTableIsKeptAndMarked) {
  HostObject *t = ready_table();
  ASSERT_EQ(call(t, table_add_row), 0);
  EXPECT_EQ(column(t, 5, "Late", "Late", &cell_), kStColumnsEnded);
  // Rendered while the table is neither closed nor its handle released, which is the state a
  // failed builder leaves behind. Closing it first would defeat the check of the incomplete mark.
  qum::data::JsonValue j = json();
  const auto &o = at(j, "outputs").items.at(0);
  EXPECT_TRUE(at(o, "incomplete").boolean);
  // The one row added before the refused column must survive: neither dropped with the failure nor
  // joined by another.
  EXPECT_EQ(at(o, "rows").items.size(), 1u);
  EXPECT_NE(create_table("Next", "Next"), nullptr);
}

}  // namespace
