// The real host runtime, installed in-process for unit tests of the module.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qum/runtime.h"

namespace orv_test {

// Hands the statically linked module the runtime's host vector (mcn_main).
void connect_host();

// A test that runs inside a host step: the module is connected, a step is
// begun (its pool, procedure instance and messages), and the log is captured.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Log text written since the last call.
  std::string log_text();
  // Messages issued so far in this step.
  const std::vector<qum::IssuedMessage> &messages();
  bool has_message(int group, int number);
  qum::Runtime &rt() { return qum::Runtime::instance(); }
};

// Path of a file of the reference results (reference/...).
std::string shared_path(const std::string &relative);
// The example survey data (the repository's data/ folder), and a file of it.
std::string data_dir();
std::string data_path(const std::string &file);
// Path of a file under the source tree.
std::string source_path(const std::string &relative);

}  // namespace orv_test
