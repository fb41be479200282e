// Host runtime core: host_snprintf, formats, pools, settings, the kernel.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "frame/large_array.h"
#include "host/host_api.h"
#include "qum/format.h"
#include "qum/pool.h"
#include "support/test_host.h"

namespace {

// Drives the host runtime through the calls a module makes, from text formatting and memory pools
// to threads, exceptions and large arrays. The fixture gives each test the runtime as rt() and the
// log as log_text(). Tests force a failure or hide a feature through rt() first, then make the
// host call, then check its status, its results and sometimes the message logged. Sizes and
// lengths often go both ways, in as room and out as length, so they are set again before each
// call.
class HostCoreTest : public orv_test::HostTest {};

TEST_F(HostCoreTest, SnprintfNeverWritesPastCapacityAndReportsNeededLength) {
  char buf[16];
  // The text has 11 characters and needs a NUL as well: 12 bytes just hold it, 11 bytes cut it to
  // 10 characters, and 1 byte leaves room for the NUL alone. The result stays 11 in each case.
  struct Case {
    int64_t cap;
    const char *expect;
  } cases[] = {{16, "value=12345"}, {12, "value=12345"}, {11, "value=1234"}, {1, ""}};
  for (const Case &c : cases) {
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(host_snprintf(buf, c.cap, "value=%d", 12345), 11) << c.cap;
    EXPECT_STREQ(buf, c.expect) << c.cap;
    for (size_t i = (size_t)c.cap; i < sizeof buf; ++i) EXPECT_EQ(buf[i], '#') << c.cap;
  }
  std::memset(buf, '#', sizeof buf);
  // With no room at all not even the NUL may be written, yet the needed length still comes back.
  EXPECT_EQ(host_snprintf(buf, 0, "abc"), 3);
  EXPECT_EQ(buf[0], '#');
}

TEST_F(HostCoreTest, FormatLanguage) {
  HostStringHandle h = host_make_string("handle", 6);
  // The dialect differs from printf in places: the star counts the characters to copy and a null
  // text gives that many blanks, %k takes a string handle, and %n breaks the line. A directive
  // such as %1z leaves no text, while %zu still prints a size.
  struct Case {
    std::string got, expect;
  } cases[] = {
      {qum::format_c("[%*s]", 3, "abcdef"), "[abc]"},          // counted text: exactly n characters
      {qum::format_c("[%*s]", 2, (const char *)nullptr), "[  ]"},
      {qum::format_c("%k!", h), "handle!"},
      {qum::format_c("a%nb"), "a\nb"},                          // line break, no write through a pointer
      {qum::format_c("%1zOut of %d", 5), "Out of 5"},           // log directive
      {qum::format_c("%zu", (size_t)7), "7"},
      {qum::format_c("%20lld|", 12345LL), "               12345|"},
      {qum::format_c("%5.2f|%-4d|%c|%%", 3.14159, 7, 'x'), " 3.14|7   |x|%"},
      {qum::format_c("%g %s %i", 0.5, "t", -3), "0.5 t -3"},
  };
  for (const Case &c : cases) EXPECT_EQ(c.got, c.expect);
  const char *chars;
  int32_t len;
  // The 9 is the length of the format itself. The result is a handle, so its characters are read
  // with their length and not up to a NUL.
  HostStringHandle f = host_format_string("%k-%*s-%d", 9, h, 2, "xyz", 4);
  ASSERT_EQ(host_string_chars(nullptr, f, &chars, &len), 0);
  EXPECT_EQ(std::string(chars, (size_t)len), "handle-xy-4");
}

TEST_F(HostCoreTest, PoolsZeroFillOnRequestAndChildrenGoWithParent) {
  HostPool *p = host_pool_create(nullptr, 1024, 0x1006);
  ASSERT_NE(p, nullptr);
  for (size_t size : {size_t(24), size_t(100000)}) {
    // The block is filled with 0xAB and freed so that the pool may hand the same memory out again.
    // The second request differs only in flag bit 0x2, and its bytes must all read 0.
    auto *dirty = static_cast<unsigned char *>(host_pool_alloc(p, size, 0x3004));
    std::memset(dirty, 0xAB, size);
    host_pool_free(p, dirty, -1, 4);
    auto *z = static_cast<unsigned char *>(host_pool_alloc(p, size, 0x3006));
    ASSERT_NE(z, nullptr);
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(z[i], 0) << size << " " << i;
  }
  HostPool *child = nullptr;
  // 4102 is 0x1006, the flags the parent was created with.
  ASSERT_EQ(host_pool_create_child(&child, p, 1024, 4102, nullptr), 0);
  void *big = host_pool_alloc(child, 1 << 20, 0x3004);
  ASSERT_NE(big, nullptr);
  EXPECT_GE(qum::Pool::from(child)->bytes_in_use(), size_t(1) << 20);
  host_pool_destroy(p);  // frees the child as well (checked by the sanitizer build)
}

TEST_F(HostCoreTest, ExhaustedPoolGivesNullAndReportsFailedSize) {
  HostPool *p = host_task_pool(nullptr);
  // One more allocation succeeds and the next one gives null.
  rt().fail_allocations_after(1);
  EXPECT_NE(host_pool_alloc(p, 64, 0x3006), nullptr);
  EXPECT_EQ(host_pool_alloc(p, 4096, 0x3006), nullptr);
  // The limit is lifted here, but the size of the refused request can still be asked for
  // afterwards.
  rt().fail_allocations_after(-1);
  EXPECT_EQ(host_failed_request_size(), 4096);
  host_report_no_memory(4096);
  EXPECT_NE(log_text().find("4096 bytes"), std::string::npos);
  // A caller that does not know the size reports 0: no request "for 0 bytes".
  host_report_no_memory(0);
  // The whole text is compared, so the message for 4096 bytes read above must no longer be in it.
  EXPECT_EQ(log_text(), "ERROR: Out of memory: a request for memory could not be satisfied.\n");
}

TEST_F(HostCoreTest, OptionsSettingsAndMacroVariables) {
  double v = 0;
  EXPECT_EQ(host_get_option_number("THREADS", 7, 0, 0, 0, &v, 0, 0), 0);
  EXPECT_EQ(v, 1.0);
  EXPECT_LT(host_get_option_number("NOSUCH", 6, 0, 0, 0, &v, 0, 0), 0);
  char text[8];
  // On entry this is the room in text, on return the length of the value, here 2.
  int32_t len = 8;
  EXPECT_EQ(host_get_option_text("VALIDVARNAME", 12, 0, 0, 0, text, &len, 0, nullptr), 0);
  EXPECT_EQ(std::string(text, (size_t)len), "V7");
  HostMacroTable *mt = host_macro_symbol_table(nullptr);
  // The value is 15 blanks and 5 digits, the shape %20lld gives. Reading it as a number skips the
  // blanks, and the name is found in lower case too.
  EXPECT_EQ(host_set_macro_var(mt, "SYSRANDOM", 9, "               12345", 20, 'F', 0), 0);
  EXPECT_EQ(host_get_macro_var_num(mt, "sysrandom", 9, &v, 'N', 0), 0);
  EXPECT_EQ(v, 12345.0);
  EXPECT_NE(host_get_macro_var_num(mt, "_nosuch", 7, &v, 'N', 0), 0);
}

TEST_F(HostCoreTest, NameValueStoreReadsEnvironmentAndStoresValues) {
  setenv("QUM_TEST_NV", "42", 1);
  std::u16string key = u"OSENV.QUM_TEST_NV";
  char16_t wbuf[16];
  // Key lengths count char16_t units but value sizes count bytes: two characters come back as 4,
  // with no terminator counted.
  int64_t size = sizeof wbuf;
  EXPECT_EQ(zqNameValueGet(host_kernel, key.data(), (int32_t)key.size(), NV_TYPE_TEXT, wbuf, &size), 0);
  EXPECT_EQ(size, 4);
  EXPECT_EQ(wbuf[0], u'4');
  int64_t n = 0;
  size = 8;
  // The text of the environment variable is converted when an integer is asked for.
  EXPECT_EQ(zqNameValueGet(host_kernel, key.data(), (int32_t)key.size(), NV_TYPE_INT64, &n, &size), 0);
  EXPECT_EQ(n, 42);
  std::u16string k2 = u"zqnr.test.count";
  // This call answers 0 for absent and 1 for present; it is not a status where 0 means success.
  EXPECT_EQ(kernel_name_value_exists(host_kernel, k2.data(), (int32_t)k2.size()), 0);
  size = 8;
  EXPECT_EQ(zqNameValueGet(host_kernel, k2.data(), (int32_t)k2.size(), NV_TYPE_INT64, &n, &size), HOSTST_NV_NOT_FOUND);
  int64_t seven = 7;
  EXPECT_EQ(zqNameValueSet(host_kernel, k2.data(), (int32_t)k2.size(), 1, NV_TYPE_INT64, &seven, 8, 0, 0), 0);
  EXPECT_EQ(kernel_name_value_exists(host_kernel, k2.data(), (int32_t)k2.size()), 1);
  double d;
  size = 8;
  // A stored integer is not converted to a double, so the type asked for must match.
  EXPECT_EQ(zqNameValueGet(host_kernel, k2.data(), (int32_t)k2.size(), NV_TYPE_DOUBLE, &d, &size), HOSTST_WRONG_TYPE);
}

int64_t post_after_work(void *arg) {
  auto *e = static_cast<HostEvent *>(arg);
  // The event carries 17 while the routine returns 0, so the 17 read later can only come from this
  // post.
  e->ops->post(e, 17);
  return 0;
}

TEST_F(HostCoreTest, ThreadsAndEvents) {
  unsigned char attrs[32] = {};
  HostEvent *work = kernel_create_event(host_kernel, attrs, 0, 0);
  HostEvent *done = kernel_create_event(host_kernel, attrs, 0, 0);
  HostEvent *never = kernel_create_event(host_kernel, attrs, 0, 0);
  ThreadStart ts{};
  ts.routine = post_after_work;
  ts.argument = work;
  // No code of the test posts this event; the wait on it below ends only if the host posts it for
  // the thread.
  ts.done_event = done;
  ts.word = 0x80000000u;
  HostThread *t = kernel_start_thread(host_kernel, &ts, 0, 0);
  ASSERT_NE(t, nullptr);
  HostThread *me = kernel_current_thread(host_kernel);
  // The event that is never posted comes first, so an index of 1 shows that the wait names the one
  // that was.
  HostEvent *objs[2] = {never, work};
  int32_t index = -1;
  EXPECT_EQ(me->ops->wait(me, 2, objs, &index, 0, -1), 0);
  EXPECT_EQ(index, 1);
  int32_t status = 0;
  EXPECT_NE(work->ops->test(work, &status) & 0xFF, 0);
  EXPECT_EQ(status, 17);
  HostEvent *d[1] = {done};
  me->ops->wait(me, 1, d, &index, 0, -1);
  EXPECT_EQ(index, 0);
  HostEvent *n[1] = {never};
  me->ops->wait(me, 1, n, &index, 0, 10);  // times out: neither posted
  // On a timeout the index equals the number of events waited for, one past the last valid one;
  // the wait before had left it at 0.
  EXPECT_EQ(index, 1);
  t->ops->release(t);
  for (HostEvent *e : {work, done, never}) e->ops->release(e);
}

TEST_F(HostCoreTest, CpuInformationCanHideHardwareRandomNumbers) {
  uint64_t rec[44];
  rt().set_rdrand_enabled(false);
  ASSERT_EQ(kernel_system_query(KQUERY_CPUINFO, rec, 0x10200000u), 0);
  auto *cpu = reinterpret_cast<const CpuIdentification *>(rec[43]);
  EXPECT_EQ(cpu->status, 0u);
  // Bit 30 of ECX in CPUID leaf 1 reports the RDRAND instruction.
  EXPECT_EQ(cpu->leaf1_ecx & (1u << 30), 0u);
  rt().set_rdrand_enabled(true);
  double t[2];
  // The query code decides what the pointer must address: 44 words for the processor, two doubles
  // for the time.
  ASSERT_EQ(kernel_system_query(KQUERY_TIME, t, 0x10800000u), 0);
  EXPECT_GT(t[0] - t[1], 0.0);
}

TEST_F(HostCoreTest, ArithmeticExceptionEndsStepWithError) {
  // With no handler that continues, the raise logs its message and leaves by throwing, so nothing
  // after it in the step runs.
  EXPECT_THROW(host_raise_exception(EXCEPTION_FLT_OVERFLOW, 0), qum::StepAbort);
  EXPECT_NE(log_text().find("floating-point overflow"), std::string::npos);
  // A handler that continues: execution goes on after the raise.
  rt().set_exception_handler([](uint32_t, uint32_t) { return true; });
  // The handler returned true, so this call comes back, and the code of the exception is still
  // recorded.
  host_raise_exception(EXCEPTION_NEGATIVE_BASE_POWER, 0);
  EXPECT_EQ(rt().last_exception(), EXCEPTION_NEGATIVE_BASE_POWER);
}

TEST_F(HostCoreTest, ThunksAreTheRoutineAndCanBeMadeToFail) {
  void *thunk = nullptr;
  // The routine only lends its address here and is not called through the thunk.
  auto routine = reinterpret_cast<void *>(&post_after_work);
  EXPECT_EQ(host_make_thunk(routine, &thunk, nullptr, module_handle), 0);
  EXPECT_EQ(thunk, routine);
  host_release_thunk(thunk);
  rt().set_thunk_failure(true);
  EXPECT_NE(host_make_thunk(routine, &thunk, nullptr, module_handle), 0);
}

TEST_F(HostCoreTest, LargeArraysKeepWhatIsWrittenThroughGrowthAndSwap) {
  // Past kLargeArrayBytes an array's storage is 2 MB-aligned (advised for
  // huge pages); its numbers survive growth from the heap into such storage
  // and from one into a larger one, and a swap.
  LargeVector<int64_t> v;
  const size_t n = 3 * kLargeArrayBytes / sizeof(int64_t);
  // Neighbouring values differ, so numbers copied to a shifted place would show.
  for (size_t i = 0; i < n; ++i) v.push_back((int64_t)(i * 7919 % 1000003));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % (uintptr_t(2) << 20), 0u);
  LargeVector<int64_t> w;
  w.swap(v);
  ASSERT_EQ(w.size(), n);
  for (size_t i = 0; i < n; i += 4099) ASSERT_EQ(w[i], (int64_t)(i * 7919 % 1000003)) << i;
  EXPECT_EQ(w.back(), (int64_t)((n - 1) * 7919 % 1000003));
  // A resize keeps the numbers it had and writes the new ones where asked.
  w.resize(n + 5);
  // Only the last new element is written and read; the test claims nothing about the other new
  // ones after a plain resize.
  w[n + 4] = -1;
  EXPECT_EQ(w[n - 1], (int64_t)((n - 1) * 7919 % 1000003));
  EXPECT_EQ(w[n + 4], -1);
  // Zeros or another value asked for are written, also over storage that
  // held other numbers (the buffers that need zeros rely on it).
  w.resize(n / 2);
  // Shrinking to n / 2 leaves old numbers in the storage behind the end, and growing again must
  // overwrite them with the zeros asked for.
  w.resize(n + 5, 0);
  EXPECT_EQ(w[n / 2 - 1], (int64_t)((n / 2 - 1) * 7919 % 1000003));
  for (size_t i = n / 2; i < n + 5; i += 997) ASSERT_EQ(w[i], 0) << i;
  EXPECT_EQ(w[n + 4], 0);
  w.assign(n, -3);
  EXPECT_EQ(w[0] + w[n / 3] + w[n - 1], -9);
  LargeVector<double> filled(n, 0.5);
  EXPECT_EQ(filled[0] + filled[n / 2] + filled[n - 1], 1.5);
  // The temporary takes the storage and frees it at the end of the statement, which leaves w with
  // no capacity.
  LargeVector<int64_t>().swap(w);
  EXPECT_EQ(w.capacity(), 0u);
  // A small array stays on the heap and keeps its numbers too.
  LargeVector<double> small(3);
  small[0] = 1.5, small[1] = -2, small[2] = 0.25;
  small.push_back(8);
  EXPECT_EQ(small[0] + small[1] + small[2] + small[3], 7.75);
  // A size that the aligned allocation would round past SIZE_MAX (back to a
  // small block) is refused with std::bad_alloc, which the step turns into
  // its code.
  LargeAllocator<char> a;
  EXPECT_THROW(a.allocate(SIZE_MAX), std::bad_alloc);
  EXPECT_THROW(a.allocate(SIZE_MAX - 1024), std::bad_alloc);
  // The size in bytes, SIZE_MAX - 7, does not overflow by itself; only rounding it up would.
  EXPECT_THROW(LargeAllocator<double>().allocate(SIZE_MAX / 8), std::bad_alloc);
}

}  // namespace
