/*
 * Connects the linked module to the in-process runtime, wraps each HostTest in a step of its own
 * with the log captured, and builds paths from folders set at build time.
 */
#include "support/test_host.h"

#include "frame/module_entry.h"

namespace orv_test {

void connect_host() {
  // The static initializer calls mcn_main once per process, however many fixtures ask.
  static bool done = [] {
    mcn_main(qum::Runtime::instance().vector(), nullptr);
    return true;
  }();
  (void)done;
}

void HostTest::SetUp() {
  connect_host();
  rt().log().set_stream(nullptr);
  rt().log().set_capture(true);
  rt().log().take_captured();
  rt().begin_step("TEST");
}

void HostTest::TearDown() {
  rt().end_step();
  rt().log().set_capture(false);
  rt().log().set_stream(stderr);
  // The runtime is shared by the tests of a process, so failure switches and handlers set by one
  // are reset here.
  rt().fail_allocations_after(-1);
  rt().set_thunk_failure(false);
  rt().set_exception_handler(nullptr);
}

std::string HostTest::log_text() { return rt().log().take_captured(); }

const std::vector<qum::IssuedMessage> &HostTest::messages() { return rt().task().messages; }

bool HostTest::has_message(int group, int number) {
  for (const auto &m : messages())
    if (m.group == group && m.number == number) return true;
  return false;
}

std::string shared_path(const std::string &relative) { return std::string(ORV_SHARED_DIR) + "/" + relative; }
std::string data_dir() { return ORV_DATA_DIR; }
std::string data_path(const std::string &file) { return data_dir() + "/" + file; }
std::string source_path(const std::string &relative) { return std::string(ORV_SOURCE_DIR) + "/" + relative; }

}  // namespace orv_test
