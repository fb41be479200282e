// Golden tests of the parse: the statement nodes, value cells and flags that
// representative steps leave.  Variables of the data set "sample", by number:
// y 1, x 2, w 3, st 4, psu 5, sex 6, region 7, a1 8, a2 9, a3 10, grp 11,
// rw1 12, rw2 13, rw3 14, u 15, v 16, z 17.
#include <gtest/gtest.h>

#include "parse_fixture.h"

namespace parser_test {
namespace {

class ParseGolden : public ParseTest {};

TEST_F(ParseGolden, EveryStatementOfTheProcedure) {
  ASSERT_EQ(parse(R"(
proc orvantis data=sample(where=(y > 0)) total=100 alpha=0.1 mean prt probt nomcar order=data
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
)"),
            0)
      << log();
  EXPECT_EQ(steps()[0].dump, R"(ORVANTIS flags 1 4 5 8 11 20 25 29 31 34 38 41 43 46 48 51 52
  0: vars 11
  1: data SAMPLE(where=(y > 0))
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
  26: data RW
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

}  // namespace
}  // namespace parser_test
