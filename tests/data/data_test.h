// Helpers of the data-area tests: a temporary data library per test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/host_api.h"
#include "qum/data/dataset.h"
#include "support/test_host.h"

namespace data_test {

class DataTest : public orv_test::HostTest {
 protected:
  void SetUp() override {
    orv_test::HostTest::SetUp();
    char templ[] = "/tmp/qum-data-test-XXXXXX";
    char *d = mkdtemp(templ);
    ASSERT_NE(d, nullptr);
    dir_ = d;
    qum::data::set_data_dir(dir_);
  }
  void TearDown() override {
    orv_test::HostTest::TearDown();
    qum::data::set_data_dir(".");
    std::filesystem::remove_all(dir_);
  }
  std::string path(const std::string &file) const { return dir_ + "/" + file; }
  void write(const std::string &file, const std::string &text) {
    std::ofstream out(path(file), std::ios::binary);
    out << text;
  }
  std::string read(const std::string &file) const {
    std::ifstream in(path(file), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  bool exists(const std::string &file) const { return std::filesystem::exists(path(file)); }
  HostDataSet *open(const std::string &name, const qum::data::DataSetOptions &o = {}) {
    return qum::data::open_input(name, false, o);
  }
  // Ends the step (as the host does after the procedure) and starts another.
  void next_step() {
    ended_ = rt().end_step();
    rt().begin_step("TEST");
  }
  // A message of the step that next_step ended.
  bool ended_with(int group, int number) const {
    for (const auto &m : ended_)
      if (m.group == group && m.number == number) return true;
    return false;
  }
  // Reads the next row with the module's request protocol; true while a row is current.
  static bool next_row(HostReader *r) {
    HostRequest q{};
    q.reader = r;
    q.code = REQ_NEXT_ROW;
    q.flags = REQFLAG_COUNT;
    int32_t st = r->ops->perform(&q);
    r->last_status = st;
    if (st != 0 || (r->flags & READER_ALWAYS_FAIL)) {
      host_record_request_error(&q, st, 1);
    } else {
      ++r->success_count;
      r->current_row = q.result;
    }
    return r->current_row != nullptr;
  }
  static double num(HostReader *r, int32_t var) {
    double v = -12345;
    EXPECT_EQ(host_get_num_value(r, var, &v), 0);
    return v;
  }
  static std::string chars(HostReader *r, int32_t var, int32_t length) {
    std::string s((size_t)length, '#');
    EXPECT_EQ(host_get_char_value(r, var, length, s.data()), 0);
    return s;
  }
  std::string dir_;
  std::vector<qum::IssuedMessage> ended_;
};

}  // namespace data_test
