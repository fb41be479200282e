// The module's side of a host sort request: the thunks made for the host and
// released afterwards, and the wrapper the host calls first.  The host's sort
// engine is stood in for by a routine that calls the request's routines the
// way the engine does.
#include "frame/missing_values.h"
#include "frame/host_sort.h"
#include "rng_fixture.h"

using namespace rng_test;

namespace {

int g_released = 0;
int g_first_calls = 0;
int64_t g_wrapper_result = 0;
bool g_call_wrapper = true;
SortRequest *g_seen = nullptr;

int64_t first_routine(void *part, int64_t x, int64_t y, int64_t z) {
  ++g_first_calls;
  return x + y + z + (part ? 1000 : 0);
}
int64_t slot_routine(void *, int64_t, int64_t, int64_t) { return 0; }
void count_release(void *) { ++g_released; }

int32_t engine(SortRequest *r) {
  g_seen = r;
  if (!g_call_wrapper) return 0;
  auto wrapper = reinterpret_cast<HostSortRoutine>(r->wrapper_thunk);
  g_wrapper_result = wrapper(&r->key_description, 1, 2, 3);
  // After the wrapper, every set routine slot has its thunk.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(r->routine_thunks[i] != nullptr, r->routines[i] != nullptr) << i;
  return 0;
}

class HostSortGlue : public RngTest {
 protected:
  void SetUp() override {
    RngTest::SetUp();
    saved_sort_ = rt().services().host_sort_run;
    saved_release_ = rt().services().host_release_thunk;
    rt().services().host_sort_run = engine;
    rt().services().host_release_thunk = count_release;
    g_released = g_first_calls = 0;
    g_call_wrapper = true;
  }
  void TearDown() override {
    rt().services().host_sort_run = saved_sort_;
    rt().services().host_release_thunk = saved_release_;
    RngTest::TearDown();
  }
  int32_t (*saved_sort_)(SortRequest *) = nullptr;
  void (*saved_release_)(void *) = nullptr;
};

TEST_F(HostSortGlue, WrapperRunsTheFirstRoutineAndThunksAreReleased) {
  SortRequest r{};
  r.engine_first = first_routine;
  r.routines[0] = slot_routine;
  r.routines[1] = slot_routine;
  r.routines[2] = slot_routine;
  EXPECT_EQ(run_host_sort(&r), 0);
  EXPECT_EQ(g_seen, &r);
  EXPECT_EQ(g_first_calls, 1);
  EXPECT_EQ(g_wrapper_result, 1006);
  EXPECT_EQ(g_released, 3 + 1);  // three slot thunks and the wrapper's
  for (void *t : r.routine_thunks) EXPECT_EQ(t, nullptr);
  EXPECT_EQ(r.wrapper_thunk, nullptr);
  EXPECT_EQ(r.second_thunk, nullptr);
}

TEST_F(HostSortGlue, SecondRoutineAndNoSlots) {
  SortRequest r{};
  r.engine_first = first_routine;
  r.engine_second = slot_routine;
  EXPECT_EQ(run_host_sort(&r), 0);
  EXPECT_EQ(g_released, 2);  // the second routine's thunk and the wrapper's
}

// When the host never calls the wrapper, slot 0xF0 still holds the saved
// routine, which is no thunk: it is cleared without being released.
TEST_F(HostSortGlue, WrapperNeverCalled) {
  g_call_wrapper = false;
  SortRequest r{};
  r.engine_first = first_routine;
  r.routines[0] = slot_routine;
  EXPECT_EQ(run_host_sort(&r), 0);
  EXPECT_EQ(g_first_calls, 0);
  EXPECT_EQ(g_released, 1);
  EXPECT_EQ(r.routine_thunks[0], nullptr);
}

}  // namespace

namespace {

// The module's request through the real host sort engine: rows of (key, tag)
// come back ordered by key with missing values first and ties in input order.
class RealHostSort : public RngTest {};

TEST_F(RealHostSort, SortsAUtilityFileThroughTheWrapper) {
  struct Row {
    double key;
    double tag;
  };
  const double dot = double_from_bits(HOST_MISSING_BITS(MISSING_CODE_STD));
  const double under = double_from_bits(HOST_MISSING_BITS(MISSING_CODE_UNDERSCORE));
  const Row in[] = {{3.0, 0}, {dot, 1}, {-1.0, 2}, {3.0, 3}, {under, 4}, {0.5, 5}, {dot, 6}};
  UtilityFile *src = nullptr, *dst = nullptr;
  ASSERT_EQ(host_utilfile_create(&src, nullptr), 0);
  ASSERT_EQ(host_utilfile_create(&dst, nullptr), 0);
  ASSERT_EQ(host_utilfile_write(src, in, sizeof in), 0);
  SortKeySpec key{0, 8, 1, 1, 0};
  SortRequest r{};
  r.engine_first = host_vector->services->host_sort_cb_slot5;
  r.key_description = &key;
  r.input = src;
  r.output = dst;
  r.row_length = sizeof(Row);
  r.row_count = 7;
  r.key_count = 1;
  ASSERT_EQ(run_host_sort(&r), 0);
  Row out[7];
  ASSERT_EQ(host_utilfile_seek(dst, 0), 0);
  ASSERT_EQ(host_utilfile_read(dst, out, sizeof out), 0);
  const double expected_tags[] = {4, 1, 6, 2, 5, 0, 3};  // ._ before ., stable ties
  for (int i = 0; i < 7; ++i) EXPECT_EQ(out[i].tag, expected_tags[i]) << i;
  host_utilfile_close(src, 1);
  host_utilfile_close(dst, 1);
}

}  // namespace
