// The reference programs: every value computed independently by another
// survey package must be matched to 1e-9 relative, read from the JSON
// output; the listing of each program must equal its checked-in golden file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/program_output.h"
#include "support/scratch.h"
#include "support/test_host.h"

namespace {

using orv_test::ProgramOutput;

using orv_test::read_file;

// The fields of one CSV line of quoted texts.
std::vector<std::string> csv_fields(const std::string &line) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      out.push_back(cur);
      cur.clear();
    } else if (c != '\r') {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

class Reference : public ::testing::TestWithParam<const char *> {};

TEST_P(Reference, MatchesEveryListedValueAndTheGoldenListing) {
  const std::string name = GetParam();
  const std::string program = read_file(orv_test::shared_path("reference/" + name + ".qum"));
  ASSERT_FALSE(program.empty()) << "reference program " << name << " not found";
  ProgramOutput out = orv_test::run_program_output(program, orv_test::data_dir());
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.return_code(), 0);

  std::istringstream csv(read_file(orv_test::shared_path("reference/" + name + ".csv")));
  std::string line;
  std::getline(csv, line);  // header
  int compared = 0;
  while (std::getline(csv, line)) {
    if (line.empty()) continue;
    auto f = csv_fields(line);
    // A fifth field, when given and not empty, is the value's relative tolerance.
    ASSERT_TRUE(f.size() == 4u || f.size() == 5u) << line;
    const double tol = f.size() == 5u && !f[4].empty() ? std::strtod(f[4].c_str(), nullptr) : 1e-9;
    std::string key = f[1], level;
    if (size_t colon = key.find(':'); colon != std::string::npos) {
      level = key.substr(colon + 1);
      key = key.substr(0, colon);
    }
    const double want = std::strtod(f[3].c_str(), nullptr);
    const double got = out.value(f[0], key, f[2], level);
    EXPECT_NEAR(got, want, tol * std::fabs(want)) << name << ": " << line;
    ++compared;
  }
  EXPECT_GT(compared, 0);

  const std::string golden_path = orv_test::source_path("tests/golden/" + name + ".lst");
  if (std::getenv("ORV_UPDATE_GOLDEN")) std::ofstream(golden_path, std::ios::binary) << out.listing;
  EXPECT_EQ(out.listing, read_file(golden_path)) << "listing of " << name << " differs from " << golden_path;
}

INSTANTIATE_TEST_SUITE_P(Programs, Reference, ::testing::Values("srs_taylor", "strat_taylor", "clus1_taylor", "jk1_clus1",
                                                                  "brr_scd"));

}  // namespace
