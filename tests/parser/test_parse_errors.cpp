// Statements the parser refuses: each a clear ERROR naming the statement, the
// token and what was expected; the step then ends with 2000.
#include <gtest/gtest.h>

#include <regex>

#include "support/program_output.h"
#include "support/step_fixture.h"

namespace {

using orv_test::StepTest;

class ParseErrors : public StepTest {};

TEST_F(ParseErrors, EachErrorNamesTheProblemAndEndsTheStep) {
  struct Case {
    const char *program;
    int group, number;
    const char *text;
  } cases[] = {
      {"proc orvantis data=sample foo;", 40, 1,
       "ERROR: Syntax error in the ORVANTIS statement (line 1) at \"foo\": expected an option of the ORVANTIS statement or \";\"."},
      {"proc orvantis data=sample;\nfoo y;", 40, 5, "ERROR: Line 2: foo is not a statement of the ORVANTIS procedure."},
      {"proc orvantis data=sample rate=150;", 40, 3,
       "ERROR: The value 150 given for RATE in the ORVANTIS statement (line 1) is out of range: it must be between 0 and 100."},
      {"proc orvantis data=sample rate=-1;", 40, 3, "must be between 0 and 100."},
      {"proc orvantis data=sample total=0;", 40, 3, "The value 0 given for TOTAL in the ORVANTIS statement (line 1) is out of range: it must be at least 1."},
      {"proc orvantis data=sample alpha=1.5;", 40, 3, "must be between 0 and 1."},
      {"proc orvantis data=sample varmethod=brr(reps=1);", 40, 3, "The value 1 given for REPS"},
      {"proc orvantis data=sample plots=histogram(nbins=0);", 40, 3, "The value 0 given for NBINS"},
      {"proc orvantis data=sample;\nrepweights rw1 rw2 / df=-1;", 40, 3, "given for DF in the REPWEIGHTS statement (line 2)"},
      {"proc orvantis data=sample;\nvar y q;", 40, 10,
       "ERROR: The variable list item q does not fit the data set sample: the variable q does not exist.\n"
       "NOTE: The error above is in the VAR statement on line 2."},
      {"proc orvantis data=sample;\nvar y;\nweight;", 40, 1,
       "ERROR: Syntax error in the WEIGHT statement (line 3) at the end of the statement: expected a variable name."},
      {"proc orvantis data=sample varmethod=jackknife(reps=3);", 40, 1, "at \"reps\": expected a jackknife option or \")\"."},
      {"proc orvantis data=sample order=sideways;", 40, 1, "at \"sideways\": expected DATA, FORMATTED or INTERNAL."},
      {"proc orvantis data=sample percentile=(5 to);", 40, 1, "expected a number"},
      {"proc orvantis data=sample percentile=(5 to 1 by 1);", 40, 2, "The range 5 TO 1 BY 1 is empty"},
      {"proc orvantis data=sample percentile=(1 to 5 by 0);", 40, 2, "the step not 0"},
      {"proc orvantis data=sample;\nratio 'r' y / x (lower=1;", 40, 1, "expected LOWERCLBOUND= or UPPERCLBOUND= or \")\"."},
      {"proc orvantis data=sample;\ndomain sex / ;\ndomain ;", 40, 1, "Syntax error in the DOMAIN statement (line 3) at the end of the statement: expected a domain effect."},
      {"proc orvantis data=sample < 3;", 40, 1, "at \"<\""},
      {"proc orvantis data=nothere;", 40, 10, "ERROR: The data set "},
      {"proc orvantis data=sample(where=(y > 0));", 40, 2, "The data-set option WHERE= is not supported by this host"},
      {"proc orvantis data=sample(firstobs=0);", 40, 2, "FIRSTOBS= needs a whole number of at least 1"},
      {"proc orvantis data=sample mean x=1;", 40, 1, "at \"x\""},
      {"proc orvantis data=sample;\nestimate 'e' 12abc;", 40, 4, "\"12abc\" is not a valid number"},
      // What the message expects is what the grammar takes.
      {"proc orvantis data=sample varmethod=foo;", 40, 1,
       "at \"foo\": expected TAYLOR, JK (or JACKKNIFE), BRR or BOOTSTRAP (or BOOT)."},
      {"proc orvantis data=sample;\nestimate 'e' y 1 / foo;", 40, 1, "at \"foo\": expected DIVISOR= or ALT or \";\"."},
      // A dotted name is written as a name literal, in KEEP=, DROP= and on
      // either side of RENAME=: the message says so.
      {"proc orvantis data=sample(keep=y.z x);", 40, 2,
       "ERROR: In the ORVANTIS statement (line 1): The data-set option KEEP= cannot take y.z: a name that is not a "
       "valid name is written as a name literal, 'y.z'n."},
      {"proc orvantis data=sample(keep=x y.z);", 40, 2, "KEEP= cannot take y.z: "},
      {"proc orvantis data=sample(drop=x y.1);", 40, 2, "DROP= cannot take y.1: "},
      {"proc orvantis data=sample(rename=(y.z=q));", 40, 2, "RENAME= cannot take y.z: "},
      {"proc orvantis data=sample(rename=(x=x1 y=q.r));", 40, 2, "RENAME= cannot take q.r: "},
      {"proc orvantis data=sample(rename=('y'n));", 40, 2, "The data-set option RENAME= needs (old=new ...)."},
  };
  for (const Case &c : cases) {
    int status = parse_program(std::string(c.program) + "\nrun;");
    std::string l = log();
    ASSERT_EQ(step_count(), 1u) << c.program;
    EXPECT_TRUE(step().has(c.group, c.number)) << c.program << "\n" << l;
    EXPECT_NE(l.find(c.text), std::string::npos) << c.program << "\n" << l;
    EXPECT_NE(step().parse_status, 0) << c.program;
    EXPECT_EQ(step().rc, 2000) << c.program;
    EXPECT_EQ(status, 1) << c.program;
  }
}

// Every variance method that the error of VARMETHOD= names is one the
// grammar takes.
TEST_F(ParseErrors, EveryVarianceMethodTheErrorNamesIsTaken) {
  parse_program("proc orvantis data=sample varmethod=foo;\nrun;");
  const std::string l = log();
  const size_t at = l.find("expected ");
  ASSERT_NE(at, std::string::npos) << l;
  const std::string named = l.substr(at + 9, l.find('\n', at) - at - 9);
  int methods = 0;
  const std::regex word("[A-Z]+");
  for (std::sregex_iterator m(named.begin(), named.end(), word), end; m != end; ++m) {
    ++methods;
    parse_program("proc orvantis data=sample varmethod=" + m->str() + ";\nrun;");
    EXPECT_EQ(step().parse_status, 0) << m->str() << "\n" << log();
  }
  EXPECT_EQ(methods, 6) << named;
}

// Names that are not valid names (a header's "a.b", "c d") are written as
// name literals in KEEP=, DROP= and on both sides of RENAME=, under any
// VALIDVARNAME; a new name becomes a valid name as a header's does.
TEST_F(ParseErrors, NameLiteralsNameTheHeadersAsWrittenInDataSetOptions) {
  write_data("dots", "a.b,c d,y\n1,2,3\n4,5,6\n");
  struct Case {
    const char *program, *dump;
  } cases[] = {
      {"proc orvantis data=dots(keep='a.b'n y); var a_b y;", "9: vars 1 2"},
      {"proc orvantis data=dots(drop='c d'n); var y a_b;", "9: vars 2 1"},
      {"proc orvantis data=dots(rename=('a.b'n=ab 'c d'n=cd)); var cd ab;", "9: vars 2 1"},
      {"proc orvantis data=dots(rename=(y='n.m'n)); var n_m;", "9: vars 3"},
      {"options validvarname=any; proc orvantis data=dots(keep='a.b'n y rename=('a.b'n='x.z'n)); var 'x.z'n;",
       "9: vars 1"},
      {"options validvarname=any; proc orvantis data=dots(drop='a.b'n); var 'c d'n;", "9: vars 1"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(parse_program(std::string(c.program) + "\nrun;"), 0) << c.program << "\n" << log();
    ASSERT_EQ(step_count(), 1u) << c.program;
    EXPECT_NE(step().dump.find(c.dump), std::string::npos) << c.program << "\n" << step().dump;
  }
  parse_program("options validvarname=v7;");
}

// In the statements of a step a column is named by its variable's name: a
// dotted name, or a name literal of a header that is no variable's name,
// is an ERROR that names the variable of that column as it is written
// (sch_wide under V7, 'sch.wide'n under ANY, the new name of RENAME=); a
// dotted name or literal that no column bears gets the plain ERROR.
TEST_F(ParseErrors, AColumnNamedByItsHeaderIsToldItsVariable) {
  write_data("dots", "a.b,c.46,y\n1,2,3\n4,5,6\n");
  write_data("clash", "a_b,a.b,y\n1,2,3\n4,5,6\n");  // a.b is read as a_b2
  struct Case {
    const char *options, *data, *statements;
    int number;
    const char *error;
  } cases[] = {
      {"", "dots", "var 'a.b'n;", 10,
       "ERROR: The variable list item 'a.b'n does not fit the data set dots: the variable a.b does not exist; the "
       "column \"a.b\" is the variable a_b.\n"},
      {"", "dots", "var y a.b;", 11,
       "ERROR: Syntax error in the VAR statement (line 3) at \"a.b\": expected a variable name or \";\". The column "
       "\"a.b\" of the data set dots is the variable a_b.\n"},
      {"", "dots", "var y;\ndomain A.B;", 11,
       "ERROR: Syntax error in the DOMAIN statement (line 4) at \"A.B\": expected a domain effect. The column \"A.B\" "
       "of the data set dots is the variable a_b.\n"},
      {"", "dots", "var y;\ndomain y*c.46;", 11,
       "ERROR: Syntax error in the DOMAIN statement (line 4) at \"c.46\": expected a variable name. The column "
       "\"c.46\" of the data set dots is the variable c_46.\n"},
      {"", "dots", "var y;\ndomain 'c.46'n;", 10,
       "ERROR: The variable list item 'c.46'n does not fit the data set dots: the variable c.46 does not exist; the "
       "column \"c.46\" is the variable c_46.\n"},
      {"", "dots", "by a.b;\nvar y;", 11,
       "ERROR: Syntax error in the BY statement (line 3) at \"a.b\": expected a BY variable. The column \"a.b\" of the "
       "data set dots is the variable a_b.\n"},
      {"", "dots(rename=('a.b'n=ab))", "var 'a.b'n;", 10,
       "ERROR: The variable list item 'a.b'n does not fit the data set dots: the variable a.b does not exist; the "
       "column \"a.b\" is the variable ab.\n"},
      {"options validvarname=upcase;", "dots", "var a.b;", 11,
       "ERROR: Syntax error in the VAR statement (line 3) at \"a.b\": expected a variable name or \";\". The column "
       "\"a.b\" of the data set dots is the variable A_B.\n"},
      {"options validvarname=any;", "dots", "var a.b;", 11,
       "ERROR: Syntax error in the VAR statement (line 3) at \"a.b\": expected a variable name or \";\". The column "
       "\"a.b\" of the data set dots is the variable 'a.b'n.\n"},
      {"", "clash", "var a.b;", 11,
       "ERROR: Syntax error in the VAR statement (line 3) at \"a.b\": expected a variable name or \";\". The column "
       "\"a.b\" of the data set clash is the variable a_b2.\n"},
      // No column bears these (or none that the data set keeps): the ERROR
      // names nothing more.
      {"", "dots(drop='a.b'n)", "var a.b;", 1,
       "ERROR: Syntax error in the VAR statement (line 3) at \"a.b\": expected a variable name or \";\".\n"},
      {"", "dots", "var 'q.r'n;", 10,
       "ERROR: The variable list item 'q.r'n does not fit the data set dots: the variable q.r does not exist.\n"},
      {"", "dots", "var q.r;", 1,
       "ERROR: Syntax error in the VAR statement (line 3) at \"q.r\": expected a variable name or \";\".\n"},
      {"options validvarname=any;", "dots", "var a_b;", 10,
       "ERROR: The variable list item a_b does not fit the data set dots: the variable a_b does not exist.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.options) + " " + c.data + " " + c.statements);
    parse_program("options validvarname=v7; " + std::string(c.options) + "\nproc orvantis data=" + c.data + ";\n" +
                  c.statements + "\nrun;");
    const std::string l = log();
    ASSERT_EQ(step_count(), 1u);
    EXPECT_TRUE(step().has(40, c.number)) << l;
    EXPECT_NE(l.find(c.error), std::string::npos) << l;
    EXPECT_EQ(step().rc, 2000);
  }
  parse_program("options validvarname=v7;");
}

TEST_F(ParseErrors, DescendingWithoutAVariableAfterItIsASyntaxError) {
  // Each data set is in the order its BY statement names and in no other:
  // a DESCENDING dropped or given to another variable makes the step end
  // with "not sorted" (1008) instead of 0.
  write_data("desc_a_asc_b", "a,b,y\n2,1,1\n2,2,2\n1,1,3\n1,2,4\n");
  write_data("asc_a_desc_b", "a,b,y\n1,2,1\n1,1,2\n2,2,3\n2,1,4\n");
  write_data("desc_a_desc_b", "a,b,y\n2,2,1\n2,1,2\n1,2,3\n1,1,4\n");
  const char *no_variable = "at the end of the statement: expected a BY variable.";
  struct Case {
    const char *data, *by;
    int32_t rc;  // 0: accepted, the groups in the data's order; 2000: refused
  } cases[] = {
      {"desc_a_asc_b", "by descending a b;", 0},
      {"asc_a_desc_b", "by a descending b;", 0},
      {"desc_a_desc_b", "by descending a descending b;", 0},
      {"desc_a_asc_b", "by descending notsorted a b;", 0},
      {"desc_a_asc_b", "by descending;", 2000},
      {"desc_a_asc_b", "by a descending;", 2000},
      {"desc_a_asc_b", "by descending a b descending;", 2000},
      {"desc_a_asc_b", "by a b descending notsorted;", 2000},
      {"desc_a_asc_b", "by descending descending;", 2000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.by);
    orv_test::ProgramOutput out = orv_test::run_program_output(
        std::string("proc orvantis data=") + c.data + " mean;\n" + c.by + "\nvar y;\nrun;", library());
    EXPECT_EQ(out.return_code(), c.rc) << out.log;
    if (c.rc == 2000) {
      EXPECT_TRUE(out.has_message(40, 1)) << out.log;
      EXPECT_NE(out.log.find(std::string("Syntax error in the BY statement (line 2) ") + no_variable),
                std::string::npos)
          << out.log;
      EXPECT_TRUE(out.outputs("Statistics").empty());
    } else {
      EXPECT_EQ(out.log.find("ERROR"), std::string::npos) << out.log;
      // One group a row, in the data's order: the mean of group g is g.
      ASSERT_EQ(out.outputs("Statistics").size(), 4u) << out.log;
      for (size_t g = 0; g < 4; ++g) EXPECT_EQ(out.value("Statistics", "y", "Mean", "", g), (double)(g + 1)) << g;
    }
  }
}

TEST_F(ParseErrors, LaterStatementsAreStillCheckedForTheirSyntax) {
  parse_program("proc orvantis data=sample;\nvar y q;\nclass ;\nstrata st / nocollapse lst;\nrun;");
  EXPECT_TRUE(step().has(40, 10));
  std::string l = log();
  EXPECT_NE(l.find("Syntax error in the STRATA statement (line 4) at \"lst\": expected NOCOLLAPSE or LIST or \";\"."),
            std::string::npos)
      << l;
}

TEST_F(ParseErrors, ManyErrorsAreCappedWithANote) {
  std::string program = "proc orvantis data=sample;\n";
  for (int i = 0; i < 40; ++i) program += "bad" + std::to_string(i) + ";\n";
  parse_program(program + "run;");
  EXPECT_EQ(step().count(40, 5), 20);
  EXPECT_TRUE(step().has(40, 8));
}

TEST_F(ParseErrors, WithoutDataTheListsStayEmpty) {
  // No DATA=: the variable lists cannot be resolved and stay empty; the
  // set-up reports the missing input data set.
  parse_program("proc orvantis mean;\nvar y;\nrun;");
  EXPECT_EQ(step().host_status, 0) << log();
  EXPECT_EQ(step().dump, "ORVANTIS flags -\n  4: keywords [MEAN    ]\n  9: vars\n");
}

}  // namespace
