// A WARNING the host writes while it reads a data set for a step (values cut
// to the sidecar's length, and so merged into another level; a sidecar that
// was written with another version of its CSV file) gives that step return
// code 4; the run still ends with status 0, as every step ended with 4 or
// less and wrote no ERROR.  A clean read keeps 0.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support/program_output.h"
#include "support/step_fixture.h"

namespace {

using orv_test::StepTest;

class ReadWarnings : public StepTest {};

// The lines of the log that are WARNINGs.
std::string warnings(const std::string &log) {
  std::string out;
  size_t at = 0;
  while ((at = log.find("WARNING: ", at)) != std::string::npos) {
    size_t end = log.find('\n', at);
    out += log.substr(at, end - at) + "\n";
    at = end;
  }
  return out;
}

TEST_F(ReadWarnings, AWarningWhileReadingGivesTheStepCode4) {
  const std::string codes = "c,y\nAlexandria,1\nAlexis,2\nBo,3\n";
  const std::string codes_bytes = std::to_string(codes.size());
  auto signed_sidecar = [](const std::string &bytes) {
    return R"({"variables": [{"name": "c", "type": "character", "length": 12}, {"name": "y", "type": "numeric"}],)"
           R"( "csv": {"bytes": )" + bytes + R"(, "rows": 3}})";
  };
  struct Case {
    std::string what, meta;
    std::string warning;  // the log's WARNING lines
    int rc;
    double alex;  // the proportion of the level Alex of c (NaN: no such level)
  } cases[] = {
      // Cut to 4 bytes, Alexandria and Alexis are both Alex: 2 of the 3 rows.
      {"values cut", R"({"variables": [{"name": "c", "type": "character", "length": 4}]})",
       "WARNING: Values of the character variable c longer than its length of 4 bytes were cut in the data set d.\n",
       4, 2.0 / 3.0},
      // A sidecar whose CSV had other bytes is not used: c is read from the data.
      {"stale sidecar", signed_sidecar(std::to_string(codes.size() + 1)),
       "WARNING: The sidecar file " + library() + "/d.meta.json was written with another version of the data set d "
           "(the file has " + codes_bytes + " bytes where the sidecar says " + std::to_string(codes.size() + 1) +
           "), so it is not used: the types and lengths of the variables are read from the data.\n",
       4, NAN},
      {"clean", signed_sidecar(codes_bytes), "", 0, NAN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write_data("d", codes, c.meta);
    auto out = orv_test::run_program_output("proc orvantis data=d mean; var c; run;\n", library());
    EXPECT_EQ(warnings(out.log), c.warning) << out.log;
    EXPECT_EQ(out.return_code(0), c.rc) << out.log;
    EXPECT_EQ(out.status, 0) << out.log;
    EXPECT_NE(out.log.find("NOTE: The ORVANTIS procedure ended with return code " + std::to_string(c.rc) + "."),
              std::string::npos)
        << out.log;
    if (!std::isnan(c.alex)) EXPECT_NEAR(out.value("Statistics", "c", "Mean", "Alex"), c.alex, 1e-12) << out.log;
  }
}

// Each step that reads the data set writes a WARNING and ends with 4 (a
// later one counts the columns told above in one WARNING); a step that
// does not read it keeps its own code.
TEST_F(ReadWarnings, EachStepThatReadsTheDataSetHasTheCode) {
  write_data("d", "c,y\nAlexandria,1\nAlexis,2\n",
             R"({"variables": [{"name": "c", "type": "character", "length": 4}]})");
  write_data("e", "c,y\nAlexandria,1\nAlexis,2\n");
  auto out = orv_test::run_program_output("proc orvantis data=d mean; var y; run;\n"
                                          "proc orvantis data=e mean; var y; run;\n"
                                          "proc orvantis data=d mean; var y; run;\n",
                                          library());
  EXPECT_EQ(out.return_code(0), 4) << out.log;
  EXPECT_EQ(out.return_code(1), 0) << out.log;
  EXPECT_EQ(out.return_code(2), 4) << out.log;
  EXPECT_TRUE(out.has_message(212, 12, 0));
  EXPECT_FALSE(out.has_message(212, 12, 1));
  EXPECT_FALSE(out.has_message(212, 57, 1));
  EXPECT_TRUE(out.has_message(212, 57, 2));
  EXPECT_NE(out.log.find("WARNING: Values of 1 character variables longer than their lengths were cut in the data set "
                         "d, as said above.\n"),
            std::string::npos)
      << out.log;
  EXPECT_EQ(out.status, 0) << out.log;
}

// A data set of many columns made character by a value, or cut to a
// sidecar's length, names the first 100 of each kind in their NOTEs and
// WARNINGs and counts the rest in one more; a later step that reads it
// again gives no NOTE and one WARNING that counts the columns cut (its code
// is 4 still).  With 100 columns of each kind, all are named.
TEST_F(ReadWarnings, ManyColumnsAreNamedUpToAHundredThenCounted) {
  for (int n : {100, 101, 250}) {
    SCOPED_TRACE(n);
    // n columns a0.. of numbers but for a text on the last row, n columns
    // b0.. of two bytes declared one byte long, and y.
    std::string header, row1, row2, meta = R"({"variables": [)";
    for (int k = 0; k < n; ++k) {
      header += "a" + std::to_string(k) + ",b" + std::to_string(k) + ",";
      row1 += "1,xx,";
      row2 += "x,yy,";
      meta += std::string(k ? ", " : "") + R"({"name": "b)" + std::to_string(k) + R"(", "length": 1})";
    }
    write_data("d", header + "y\n" + row1 + "1\n" + row2 + "2\n", meta + "]}");
    auto out = orv_test::run_program_output("proc orvantis data=d mean; var y; run;\n"
                                            "proc orvantis data=d mean; var y; run;\n",
                                            library());
    auto count = [&](int number, size_t step) {
      size_t c = 0;
      for (const std::string &m : out.messages(step)) c += m == "212/" + std::to_string(number);
      return c;
    };
    EXPECT_EQ(count(40, 0), (size_t)std::min(n, 100));
    EXPECT_EQ(count(12, 0), (size_t)std::min(n, 100));
    EXPECT_EQ(count(55, 0), n > 100 ? 1u : 0u);
    EXPECT_EQ(count(56, 0), n > 100 ? 1u : 0u);
    if (n > 100) {
      const std::string more = std::to_string(n - 100);
      EXPECT_NE(out.log.find("NOTE: " + more + " more variables of the data set " + library() +
                             "/d.csv are read as character, each for a value that is not a number, beyond the 100 "
                             "named above.\n"),
                std::string::npos);
      EXPECT_NE(out.log.find("WARNING: Values of " + more + " more character variables longer than their lengths "
                             "were cut in the data set d, beyond the 100 named above.\n"),
                std::string::npos);
    }
    EXPECT_EQ(out.messages(1).size(), 1u) << ::testing::PrintToString(out.messages(1));
    EXPECT_EQ(count(57, 1), 1u);
    EXPECT_NE(out.log.find("WARNING: Values of " + std::to_string(n) + " character variables longer than their "
                           "lengths were cut in the data set d, as said above.\n"),
              std::string::npos);
    EXPECT_EQ(out.return_code(0), 4);
    EXPECT_EQ(out.return_code(1), 4);
  }
}

}  // namespace
