// Number helpers on the bits of a double and the host kernel wrappers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "frame/kernel_wrappers.h"
#include "numeric/exp_pow.h"
#include "frame/missing_values.h"
#include "support/test_host.h"

namespace {

// Checks helpers that take a double apart or rebuild it (power, scaling by a power of two,
// splitting off the exponent) and thin wrappers around the host kernel. The numeric tests are
// tables of inputs and exact results. The kernel tests use the kernel behind the global
// host_kernel; the last one swaps that pointer for a changed copy and must put it back.
class NumberHelpers : public orv_test::HostTest {};

TEST_F(NumberHelpers, PowerWithStatus) {
  // Status 1 is overflow, 2 a negative base with a fractional exponent, 3 a zero base with an
  // exponent of zero or less; each comes with the standard missing value. Underflow is no error:
  // 10^-400 gives 0 with status 0.
  struct Case { double a, b, expect; int32_t status; } cases[] = {
      {2, 10, 1024, 0}, {-2, 3, -8, 0}, {-2, 0.5, missing_std(), 2}, {0, 0, missing_std(), 3},
      {0, -1, missing_std(), 3}, {0, 2, 0, 0}, {5, 1, 5, 0}, {1, 1e300, 1, 0}, {-1, 7, -1, 0},
      {10, 400, missing_std(), 1}, {10, -400, 0, 0}, {2, -2, 0.25, 0}, {-3, 2, 9, 0}, {7, 0, 1, 0},
      {2, 1e155, missing_std(), 1}, {0.5, 1e155, 0, 0}, {4, 0.5, 2, 0}, {2, 100, 1267650600228229401496703205376.0, 0}};
  for (const Case &c : cases) {
    // Starting from -1 shows that the status is written on success too.
    int32_t st = -1;
    double r = power_with_status(c.a, c.b, &st);
    EXPECT_EQ(double_bits(r), double_bits(c.expect)) << c.a << "^" << c.b;
    EXPECT_EQ(st, c.status) << c.a << "^" << c.b;
  }
}

TEST_F(NumberHelpers, ScaleByPowerOfTwo) {
  const double inf = std::numeric_limits<double>::infinity();
  // Results below the normal range go to zero: 2^-1023 could be held as a subnormal, yet 0 is
  // expected. Above the range the result is an infinity.
  struct Case { double x; int n; double expect; } cases[] = {
      {1.5, 3, 12}, {1, -1023, 0.0}, {1, -1024, 0.0}, {1, 1024, inf}, {0, 5, 0}, {-3, -1, -1.5},
      // A negative value that overflows keeps its sign.
      {-1, 1024, -inf}};
  for (const Case &c : cases) {
    double r = scale_by_power_of_two(c.x, c.n);
    EXPECT_EQ(double_bits(r), double_bits(c.expect)) << c.x << " " << c.n;
  }
  EXPECT_EQ(double_bits(scale_by_power_of_two(1, -1023)), 0u);  // exponent field 0, fraction 0: +0
}

TEST_F(NumberHelpers, SplitExponent) {
  // x = m * 2^e with |m| in [0.5, 1), so 8 is 0.5 * 2^4 and -3 is -0.75 * 2^2; zero gives 0 and 0.
  // The zeros in the 1e300 row are not expected values: that row is checked by putting m and e
  // together again.
  struct Case { double x, m; int e; } cases[] = {{8, 0.5, 4}, {-3, -0.75, 2}, {0, 0, 0}, {0.5, 0.5, 0}, {1e300, 0, 0}};
  for (const Case &c : cases) {
    int32_t e = -99;
    double m = split_exponent(c.x, &e);
    if (c.x == 1e300) {
      EXPECT_EQ(std::ldexp(m, e), c.x);
      EXPECT_GE(std::fabs(m), 0.5);
      EXPECT_LT(std::fabs(m), 1.0);
    } else {
      EXPECT_EQ(m, c.m);
      EXPECT_EQ(e, c.e);
    }
  }
}

TEST_F(NumberHelpers, KernelWrappers) {
  double t1 = read_host_time();
  EXPECT_GT(t1, 0);
  uint64_t dt[25];
  EXPECT_EQ(read_host_datetime(dt), 0);
  EXPECT_GE(dt[0], 2000u);
  EXPECT_GE(query_host_u32(), 1u);
  uint64_t cpu[44];
  EXPECT_EQ(read_cpu_info(cpu), 0);
  EXPECT_NE(cpu[43], 0u);
  char16_t buf[32];
  int32_t len = 0;
  EXPECT_EQ(format_wide_text(nullptr, u"n=%d", 4, buf, 32, &len, 42), 0);
  EXPECT_EQ(std::u16string(buf, (size_t)len), u"n=42");
  EXPECT_EQ(log_printf(host_kernel->log, 1, u"kernel line %d", 0, 7), 0);
  EXPECT_NE(log_text().find("kernel line 7"), std::string::npos);
}

// A kernel with no current thread and no fallback thread.
HostThread *no_thread(HostKernel *) { return nullptr; }

TEST_F(NumberHelpers, WaitWithoutAnyThreadIsNotAvailable) {
  // The operations table is copied before its entry is replaced, so the real kernel's table stays
  // as it was.
  HostKernelOps ops = *host_kernel->ops;
  ops.current_thread = no_thread;
  HostKernel fake = *host_kernel;
  fake.ops = &ops;
  fake.fallback_thread = nullptr;
  HostKernel *saved = host_kernel;
  host_kernel = &fake;
  int32_t index = -1;
  int32_t st = wait_host_objects(nullptr, 0, nullptr, &index, 0, -1);
  // fake and ops live on this stack frame, so the global must point back to the real kernel before
  // the test returns.
  host_kernel = saved;
  EXPECT_EQ((uint32_t)st, 0x803fc009u);
}

}  // namespace
