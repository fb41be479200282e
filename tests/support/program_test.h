// A test whose programs read the CSV data sets it writes into a data library
// of its own, removed with the test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/program_output.h"
#include "support/scratch.h"

namespace orv_test {

class ProgramTest : public ::testing::Test {
 protected:
  explicit ProgramTest(const std::string &prefix = "orv-program") : scratch_(prefix), dir_(scratch_.dir()) {}
  // Writes NAME.csv, and NAME.meta.json when meta is given.
  void write(const std::string &name, const std::string &csv, const std::string &meta = "") const {
    scratch_.write(name + ".csv", csv);
    if (!meta.empty()) scratch_.write(name + ".meta.json", meta);
  }
  // Runs the program with the test's data library.
  ProgramOutput run(const std::string &program) const { return run_program_output(program, dir_); }
  // Runs the program with a switch of the module on, then off: the first run
  // succeeds and both print the same listing and JSON, bit for bit.
  void expect_same_on_and_off(const std::string &program, void (*set)(bool)) const {
    set(true);
    const ProgramOutput on = run(program);
    set(false);
    const ProgramOutput off = run(program);
    ASSERT_EQ(on.return_code(), 0) << on.log;
    EXPECT_EQ(on.listing, off.listing);
    EXPECT_EQ(on.json_text, off.json_text);
  }

  ScratchDir scratch_;
  const std::string dir_;
};

}  // namespace orv_test
