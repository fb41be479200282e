// Memory that runs out inside the host: a failed allocation of the C++
// library in a host service, an object method or an operation table ends
// as the host's out-of-memory failure (an ERROR, the step's code 1016, a
// failure result), never as an exception that ends the process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

#include "frame/host_objects.h"
#include "host/host_api.h"
#include "qum/guard.h"
#include "qum/runtime.h"
#include "support/test_host.h"

namespace {

// The next allocation through operator new of this test program fails.
std::atomic<bool> g_fail_next{false};

}  // namespace

// Every form of the global allocation functions is replaced, so that the
// failure can be injected and each block is freed by the form that made it
// (the address sanitizer checks the pairs).
namespace {

void *allocate(std::size_t n, std::size_t alignment, bool can_throw) {
  if (g_fail_next.exchange(false)) {
    if (can_throw) throw std::bad_alloc();
    return nullptr;
  }
  n = n ? n : 1;
  void *p = alignment > alignof(std::max_align_t) ? std::aligned_alloc(alignment, (n + alignment - 1) / alignment * alignment)
                                                   : std::malloc(n);
  if (!p && can_throw) throw std::bad_alloc();
  return p;
}

}  // namespace

void *operator new(std::size_t n) { return allocate(n, 0, true); }
void *operator new[](std::size_t n) { return allocate(n, 0, true); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept { return allocate(n, 0, false); }
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept { return allocate(n, 0, false); }
void *operator new(std::size_t n, std::align_val_t a) { return allocate(n, (std::size_t)a, true); }
void *operator new[](std::size_t n, std::align_val_t a) { return allocate(n, (std::size_t)a, true); }
void *operator new(std::size_t n, std::align_val_t a, const std::nothrow_t &) noexcept {
  return allocate(n, (std::size_t)a, false);
}
void *operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t &) noexcept {
  return allocate(n, (std::size_t)a, false);
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { std::free(p); }

namespace {

class GuardTest : public orv_test::HostTest {
 protected:
  void TearDown() override {
    g_fail_next = false;
    orv_test::HostTest::TearDown();
  }
  int count_out_of_memory() {
    int n = 0;
    for (const auto &m : messages()) n += m.group == 39 && m.number == 12;
    return n;
  }
};

int32_t allocating(int32_t n) { return (int32_t)std::string((size_t)n, 'x').size(); }
void *allocating_pointer() { return new std::string(100, 'x'); }

TEST_F(GuardTest, AGuardedFunctionAnswersWithItsFailureValue) {
  EXPECT_EQ(qum::guarded<allocating>(100), 100);
  EXPECT_EQ(count_out_of_memory(), 0);
  EXPECT_EQ(rt().task().end_code, 0);
  g_fail_next = true;
  EXPECT_EQ(qum::guarded<allocating>(100), qum::kStatusOutOfMemory);
  g_fail_next = true;
  EXPECT_EQ(qum::guarded<allocating_pointer>(), nullptr);
  EXPECT_EQ(rt().task().end_code, qum::kRcOutOfMemory);
  EXPECT_EQ(count_out_of_memory(), 1) << "reported once per step";
  EXPECT_NE(log_text().find("ERROR: Out of memory.\n"), std::string::npos);
}

// A service of the host vector: the module calls it through the table.
TEST_F(GuardTest, AHostServiceThatCannotAllocateFailsTheStep) {
  std::string value(100, 'v');
  ASSERT_EQ(host_set_macro_var(nullptr, "GUARDED", 7, value.c_str(), -1, 0, 0), 0);
  g_fail_next = true;
  EXPECT_EQ(host_set_macro_var(nullptr, "GUARDED", 7, value.c_str(), -1, 0, 0), qum::kStatusOutOfMemory);
  EXPECT_EQ(host_procedure_end_code(), qum::kRcOutOfMemory);
  EXPECT_EQ(count_out_of_memory(), 1);
  std::lock_guard<std::mutex> g(rt().settings_mutex());
  rt().settings().macros.erase("GUARDED");
}

int64_t throwing_method(HostObject *, void *, int32_t, int64_t, MethodArg *) { throw std::bad_alloc(); }
int64_t plain_method(HostObject *, void *context, int32_t, int64_t, MethodArg *) {
  return *static_cast<int *>(context);
}

TEST_F(GuardTest, AnObjectMethodThatCannotAllocateFailsTheStep) {
  static int seven = 7;
  static const HostClass *cls =
      qum::ClassBuilder("test.guarded").method(1, throwing_method).method(2, plain_method, &seven).build();
  HostObject object{};
  object.cls = cls;
  EXPECT_EQ(invoke_method(&object, nullptr, 2, 0, nullptr), 7) << "the method's own context reaches it";
  EXPECT_EQ(invoke_method(&object, nullptr, 1, 0, nullptr), qum::kStatusOutOfMemory);
  EXPECT_EQ(host_procedure_end_code(), qum::kRcOutOfMemory);
  EXPECT_EQ(count_out_of_memory(), 1);
}

// A status word of the host that says memory ran out, reported by the
// procedure as a failed host call (1012), ends the step as out of memory
// (1016), as the documentation of the return codes says; other failures
// keep the procedure's code.
TEST_F(GuardTest, AReportedOutOfMemoryStatusEndsTheStepWith1016) {
  struct Case {
    int32_t status;
    const char *text;
    int32_t code;
  } cases[] = {
      {HOST_STATUS(164, 13), "ERROR: The summary engine ran out of memory.\n", qum::kRcOutOfMemory},
      {HOST_STATUS(165, 4), "ERROR: The associative array ran out of memory.\n", qum::kRcOutOfMemory},
      {HOST_STATUS(170, 26), "ERROR: Memory for the output could not be obtained.\n", qum::kRcOutOfMemory},
      {HOST_STATUS(2040, 11), "ERROR: A block of memory could not be obtained.\n", qum::kRcOutOfMemory},
      {qum::kStatusOutOfMemory, "ERROR: Out of memory.\n", qum::kRcOutOfMemory},
      {HOST_STATUS(164, 12), "ERROR: The summary engine could not read the rows of its input data set.\n", 1012},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    rt().end_step();
    rt().begin_step("TEST");
    log_text();
    host_report_status(nullptr, c.status);
    EXPECT_EQ(log_text(), c.text);
    EXPECT_EQ(host_end_procedure(1012, 0), c.code);
  }
}

}  // namespace
