// Golden tests of the parse: the statement nodes, value cells and flags that
// representative steps leave.  Variables of the data set "sample", by number:
// y 1, x 2, w 3, st 4, psu 5, sex 6, region 7, a1 8, a2 9, a3 10, grp 11,
// rw1 12, rw2 13, rw3 14, u 15, v 16, z 17.
#include <gtest/gtest.h>

#include "support/step_fixture.h"

namespace {

using orv_test::StepTest;

// Tests compare the dump that nodes() returns, then read step() and log(), which still belong to
// the program it parsed last.
class ParseGolden : public StepTest {
 protected:
  // Parses one step and returns its dump (empty when it did not parse).
  std::string nodes(const std::string &statements) {
    // The text goes straight after the data set's name: a caller starts with options of the PROC
    // statement, or with ";" to close it and go on to other statements. The caller also writes the
    // last semicolon.
    parse_program("proc orvantis data=sample " + statements + "\nrun;");
    return step_count() ? step().dump : "";
  }
};

// Compares the whole dump, so a cell or flag that appears, vanishes or moves to another node fails
// the test.
TEST_F(ParseGolden, EveryStatementOfTheProcedure) {
  parse_program(R"(
proc orvantis data=sample(firstobs=1 obs=4) total=100 alpha=0.1 mean prt probt nomcar order=data
     varmethod=jk(outweights=rw dfadj fuller2) plots(only)=(histogram(nbins=12) domain(packvar)) varheader=label;
  by grp;
  var y x;
  class sex;
  strata st / nocollapse list;
  cluster psu;
  weight w;
  repweights rw1-rw3 / df=2 jkcoefs=0.5 0.5 0.5 negative;
  poststrata region / posttotal=(10 20) noadjq;
  domain sex region*grp / diffmeans cldiff adj=bon;
  ratio 'ratio of y to x' y / x (lowerclbound=-1 upper=5);
  estimate 'e1' 1 y -1 x / divisor=2;
  diffests 'e1' - 'e2';
run;
)");
  ASSERT_EQ(step_count(), 1u);
  EXPECT_EQ(step().host_status, 0) << log();
  // In the DOMAIN node, cell 13 puts -1 before each effect: sex region*grp becomes -1 6 -1 7 11.
  // Cell 14 has one number for each variable, without the -1 marks, and stays 0 here because no
  // variable has a level list. ESTIMATE splits its pairs: 1 y -1 x gives the variables 1 2 and the
  // numbers 1 -1.
  EXPECT_EQ(step().dump, R"(ORVANTIS flags 1 4 5 8 11 20 25 29 31 34 38 41 43 46 48 51 52
  0: vars 11
  1: data sample
  2: 100
  4: keywords [MEAN    ] [PRT     ] [PROBT   ]
  5: vars 6
  6: vars 4
  7: vars 5
  8: vars 3
  9: vars 1 2
  10: 0.1
  12: 1
  14: 2
  22: vars 12 13 14
  25: 2
  26: data rw
  27: numbers 0.5 0.5 0.5
  34: vars 7
  37: numbers 10 20
  40: 12
  42: 2
DOMAIN flags 2 8 11
  9: 1
  13: vars -1 6 -1 7 11
  14: numbers 0 0 0
RATIO flags 1 2
  1: vars 1
  2: vars 2
  3: text "ratio of y to x"
  4: -1
  5: 5
ESTIMATE flags -
  1: text "e1"
  2: vars 1 2
  3: numbers 1 -1
  5: 2
DIFFESTS flags -
  1: text "e1"
  2: text "e2"
)");
}

// The spellings also vary in case, and each must leave exactly the same node.
TEST_F(ParseGolden, EveryAliasOfRepweights) {
  for (const char *alias : {"repweights", "REPWEIGHT", "repwgt", "RepWgts", "repwt", "REPWTS"}) {
    EXPECT_EQ(nodes(std::string(";\n") + alias + " rw1-rw3;"), "ORVANTIS flags -\n  1: data sample\n  22: vars 12 13 14\n")
        << alias << "\n" << log();
  }
}

// Cell 10 holds the level texts of all lists in a row, and cell 11 the running count at the end of
// each list. For sex('M', 'F')*region('N') u the counts are 2 and 3, so the second list is the
// third text alone. Cell 14 marks with 1 the variables that have a list: 1 1 0.
TEST_F(ParseGolden, TheDomainExampleWithLevelLists) {
  EXPECT_EQ(nodes(";\ndomain u v*z('x' 'y');"), R"(ORVANTIS flags -
  1: data sample
DOMAIN flags 9
  10: texts "x" "y"
  11: numbers 2
  13: vars -1 15 -1 16 17
  14: numbers 0 0 1
)");
  // Level lists on two variables: the running counts of the texts.
  EXPECT_EQ(nodes(";\nsubgroup sex('M', 'F')*region('N') u;"), R"(ORVANTIS flags -
  1: data sample
SUBGROUP flags 9
  10: texts "M" "F" "N"
  11: numbers 2 3
  13: vars -1 6 7 -1 15
  14: numbers 1 1 0
)");
}

// PRT and PROBT, or FRAC and FRACTION, stay separate entries in the order written, each padded to
// eight characters.
TEST_F(ParseGolden, StatisticKeywordsKeepTheirOwnNames) {
  EXPECT_EQ(nodes("prt probt nclu frac fraction totalpsu;"),
            "ORVANTIS flags -\n  1: data sample\n"
            "  4: keywords [PRT     ] [PROBT   ] [NCLU    ] [FRAC    ] [FRACTION] [TOTALPSU]\n");
}

// The first statement wins: cell 8 keeps w (3) and not y (1), and the step still ends with 0.
TEST_F(ParseGolden, ASecondWeightStatementIsDroppedWithANote) {
  EXPECT_EQ(nodes(";\nweight w;\nwgt y;"), "ORVANTIS flags -\n  1: data sample\n  8: vars 3\n");
  EXPECT_EQ(step().count(625, 121), 1);
  EXPECT_EQ(step().rc, 0);
}

// Each expected piece is a run of whole lines, so it also shows that no other cell stands between
// them. Cells come by number, not as written: n=totals (32) precedes r=rates (33). A range
// includes its end and may run down: 90 to 70 by -10 gives 90 80 70.
TEST_F(ParseGolden, OptionValuesAndConstants) {
  struct Case {
    const char *statements;
    const char *dump;
  } cases[] = {
      {"rate=5 alpha=.05 quantile=(.25 .5);", "  3: 5\n  10: 0.05\n  29: numbers 0.25 0.5\n"},
      {"r=rates(rename=(rate=_rate_)) n=totals;", "  32: data totals\n  33: data rates\n"},
      {"percentile=(10 to 30 by 10, 95) order=formatted;", "  11: numbers 10 20 30 95\n  12: 3\n"},
      {"p=(90 to 70 by -10) order=raw;", "  11: numbers 90 80 70\n  12: 4\n"},
      {"varmethod=bootstrap(reps=50 seed=-7 mh=(2 3) negative center=reps) ;", "  14: 5\n  15: -7\n  16: 50\n  17: numbers 2 3\n  43: 1\n"},
      {"m=brr(reps=8 fay=0.3 hadamard=had printh);", "  14: 6\n  19: 8\n  20: data had\n  21: 0.3\n"},
      {"method=taylor vheader=namelabel plots=none;", "  14: 1\n  42: 3\n"},
  };
  // The cases name these data sets in their options, so they are written before the first parse.
  write_data("rates", "st,rate\n1,0.1\n2,0.2\n");
  write_data("totals", "st,_total_\n1,100\n2,200\n");
  write_data("had", "c1,c2\n1,1\n1,-1\n");
  for (const Case &c : cases) {
    std::string d = nodes(c.statements);
    EXPECT_NE(d.find(c.dump), std::string::npos) << c.statements << "\n" << d << log();
  }
}

// y--w takes the variables by position in the data set, and x-numeric-region keeps only the
// numeric ones of such a range, 2 to 5 without sex and region. Single names keep the order of the
// list: 'z'n u gives 17 15.
TEST_F(ParseGolden, VariableListForms) {
  struct Case {
    const char *list;
    const char *vars;
  } cases[] = {
      {"a1-a3", "8 9 10"},          {"y--w", "1 2 3"},          {"x-numeric-region", "2 3 4 5"},
      {"sex-character-region", "6 7"}, {"a:", "8 9 10"},          {"_character_", "6 7"},
      {"'z'n u", "17 15"},          {"z v u", "17 16 15"},
  };
  for (const Case &c : cases) {
    std::string d = nodes(std::string(";\nclass ") + c.list + ";");
    // The line break after the list makes a longer list fail instead of matching by its start.
    EXPECT_NE(d.find(std::string("  5: vars ") + c.vars + "\n"), std::string::npos) << c.list << "\n" << d << log();
  }
}

// DESCENDING and NOTSORTED add nothing to the variable cell, which holds grp and st alone.
TEST_F(ParseGolden, ByLists) {
  EXPECT_NE(nodes(";\nby descending grp st notsorted;").find("  0: vars 11 4\n"), std::string::npos) << log();
}

TEST_F(ParseGolden, ParserTracesOfTheDebugSetting) {
  // mode is a sum of bits, 1 for SEM and 2 for SYN, so "syn,sem" gives 3. Case does not matter,
  // and the word trace adds no bit.
  struct Case {
    const char *setting;
    int mode;
  } cases[] = {{"syn,sem", 3}, {"Sem", 1}, {"trace SYN", 2}, {"   ", 0}, {"", 0}};
  // The empty setting comes last, so the loop does not end with a trace switched on in the shared
  // runtime.
  for (const Case &c : cases) {
    {
      // The inner braces release the lock before the parse. A std::mutex cannot be locked twice by
      // one thread, so code that takes it during the parse would otherwise hang.
      std::lock_guard<std::mutex> g(qum::Runtime::instance().settings_mutex());
      qum::Runtime::instance().settings().settings["DEBUG"] = c.setting;
    }
    nodes("mean;");
    EXPECT_EQ(step().debug_mode, c.mode) << c.setting;
    std::string l = log();
    // Compares presence with the bit, so a trace that shows up unasked fails as well as one that
    // is absent.
    EXPECT_EQ(l.find("SYN: ORVANTIS statement") != std::string::npos, (c.mode & 2) != 0) << c.setting << l;
    EXPECT_EQ(l.find("SEM: cell 4 += keyword MEAN") != std::string::npos, (c.mode & 1) != 0) << c.setting << l;
  }
}

}  // namespace
