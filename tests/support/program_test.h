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

  ScratchDir scratch_;
  const std::string dir_;
};

}  // namespace orv_test
