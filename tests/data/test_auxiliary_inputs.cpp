// The data sets a step reads beside DATA= (TOTAL=, POSTTOTAL=, MH=,
// HADAMARD=) are opened as DATA= is: one saved in UTF-16 is refused by its
// encoding, with the step, and the same data set saved in UTF-8 is read.
#include <gtest/gtest.h>

#include <string>

#include "support/program_output.h"
#include "support/step_fixture.h"

namespace {

using orv_test::StepTest;

class AuxiliaryInputs : public StepTest {};

// The text in UTF-16LE with its byte-order mark, as "Unicode text" exports
// write it (ASCII: each character's code in the low byte).
std::string utf16le(const std::string &text) {
  std::string out = "\xFF\xFE";
  for (char ch : text) {
    out += ch;
    out += '\0';
  }
  return out;
}

TEST_F(AuxiliaryInputs, AnAuxiliaryDataSetInUtf16IsRefusedByItsEncoding) {
  // Two strata of two PSUs each.
  write_data("d", "st,psu,w,y,g\n1,1,2,3,a\n1,2,2,5,b\n2,3,3,4,a\n2,4,3,8,b\n");
  const std::string design = " strata st; cluster psu; weight w; var y;";
  struct Case {
    const char *name, *csv, *step;
  } cases[] = {
      {"tot", "st,_TOTAL_\n1,10\n2,20\n", "proc orvantis data=d total=tot mean;"},
      {"pst", "g,_PSTOTAL_\na,10\nb,12\n", "proc orvantis data=d mean; poststrata g / posttotal=pst;"},
      {"sizes", "st,_NSIZE_\n1,1\n2,1\n", "proc orvantis data=d varmethod=bootstrap(mh=sizes reps=4 seed=1) mean;"},
      {"had", "c1,c2\n1,1\n1,-1\n-1,1\n-1,-1\n", "proc orvantis data=d varmethod=brr(hadamard=had) mean;"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.step);
    const std::string program = std::string(c.step) + design + " run;\n";
    write_data(c.name, c.csv);
    auto read = orv_test::run_program_output(program, library());
    EXPECT_EQ(read.return_code(), 0) << read.log;
    EXPECT_EQ(read.log.find("ERROR"), std::string::npos) << read.log;
    write_data(c.name, utf16le(c.csv));
    auto refused = orv_test::run_program_output(program, library());
    EXPECT_GT(refused.return_code(), 4) << refused.log;
    EXPECT_NE(refused.log.find("ERROR: The data set " + library() + "/" + c.name +
                               ".csv is written in UTF-16LE (with a byte-order mark), which is not read: save the "
                               "file in UTF-8 (or ASCII).\n"),
              std::string::npos)
        << refused.log;
    EXPECT_TRUE(refused.outputs("Statistics").empty()) << refused.log;
  }
}

}  // namespace
