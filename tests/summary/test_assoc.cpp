// The associative array: text, integer and integer-list keys and values.
#include <gtest/gtest.h>

#include <cstring>

#include "client.h"
#include "qum/pool.h"
#include "support/test_host.h"

using namespace orv_test;

namespace {

// Checks that the associative array keeps keys of different types apart, hands values back in the
// type asked for, replaces the value of a repeated key and reports misses and bad input as
// statuses. Each test builds one array, then goes through add and find, which pass a key and a
// value to the object's methods. An array built by make lives in the fixture's pool, so it must
// not be used once TearDown has destroyed that pool.
class Assoc : public HostTest {
 protected:
  HostPool *pool = nullptr;
  // Sets the pool member that TearDown destroys, so call it once per test: a second call would
  // lose the first pool. The arguments in more go after the key length and the pool.
  HostObject *make(int key_length, std::vector<MethodArg> more = {}) {
    pool = qum::make_pool(nullptr, 1024);
    std::vector<MethodArg> a = {iarg(key_length, ARGKEY_KEY_LENGTH, ARGTYPE_OPTION_INT), parg(pool, ARGTYPE_BUFFER, ARGKEY_POOL)};
    a.insert(a.end(), more.begin(), more.end());
    return make_object("collection", "AssociativeArray", a);
  }
  void TearDown() override {
    // The array goes with its pool.
    if (pool) pool->ops->destroy(pool);
    HostTest::TearDown();
  }
  int32_t add(HostObject *o, MethodArg key, MethodArg value) {
    MethodArg a[2] = {key, value};
    return invoke_method(o, nullptr, assoc_add, 2, a);
  }
  // The value goes both ways: its type on entry says what is wanted, and the result is copied back
  // from the argument array. Status 0 is a hit and 1 a miss.
  int32_t find(HostObject *o, MethodArg key, MethodArg *value) {
    MethodArg a[2] = {key, *value};
    int32_t st = invoke_method(o, nullptr, assoc_find, 2, a);
    *value = a[1];
    return st;
  }
};

TEST_F(Assoc, StatisticDictionaryBothWays) {
  HostObject *d = make(8, {iarg(53, ARGKEY_K159, ARGTYPE_OPTION_INT), iarg(100, ARGKEY_K160, ARGTYPE_OPTION_INT)});
  ASSERT_EQ(add(d, targ("MEAN    ", 8), iarg(13)), 0);
  ASSERT_EQ(add(d, targ("RATIO   ", 8), iarg(13)), 0);
  ASSERT_EQ(add(d, targ("T       ", 8), iarg(21)), 0);
  // The same array holds the way back: text keys MEAN and RATIO both give 13, while integer key 13
  // gives the one label "Mean".
  ASSERT_EQ(add(d, iarg(13), targ("Mean", 4)), 0);
  ASSERT_EQ(add(d, iarg(21), targ("t", 1)), 0);
  MethodArg v = iarg(0);
  EXPECT_EQ(find(d, targ("RATIO   ", 8), &v), 0);
  EXPECT_EQ(v.value.i, 13);
  // Only the blank-padded form is the key.
  EXPECT_EQ(find(d, targ("T", 1), &v), 1);
  EXPECT_EQ(v.value.i, -1);
  EXPECT_EQ(find(d, targ("T       ", 8), &v), 0);
  EXPECT_EQ(v.value.i, 21);
  // The last find left an integer here, so the argument is made text again before a label is asked
  // for.
  v = targ(nullptr, 0);
  EXPECT_EQ(find(d, iarg(13), &v), 0);
  EXPECT_EQ(std::string(static_cast<char *>(v.address), v.length), "Mean");
  // A key longer than the key length is refused.
  EXPECT_EQ(add(d, targ("NCLUSTERS", 9), iarg(100)), HOST_STATUS(qum::summary::kAssocGroup, 3));
}

TEST_F(Assoc, IntegerListKeysAndValuesDoNotMeetIntegers) {
  // A stratum dictionary with one STRATA variable: key vector (3) -> 0 and 0 -> (3).
  HostObject *d = make(4);
  int32_t key[1] = {3}, zero_key[1] = {0};
  ASSERT_EQ(add(d, varg(key, 1), iarg(0)), 0);
  ASSERT_EQ(add(d, iarg(0), varg(key, 1)), 0);
  ASSERT_EQ(add(d, iarg(3), iarg(7)), 0);
  // Starts at -5 so that the 0 expected next can only come from the array.
  MethodArg v = iarg(-5);
  EXPECT_EQ(find(d, varg(key, 1), &v), 0);
  EXPECT_EQ(v.value.i, 0);
  EXPECT_EQ(find(d, iarg(3), &v), 0);
  EXPECT_EQ(v.value.i, 7);
  EXPECT_EQ(find(d, varg(zero_key, 1), &v), 1);
  EXPECT_EQ(v.value.i, -1);
  v = varg(nullptr, 0, 0, ARGTYPE_INT_LIST);
  EXPECT_EQ(find(d, iarg(0), &v), 0);
  ASSERT_EQ(v.length, 1u);
  EXPECT_EQ(static_cast<int32_t *>(v.address)[0], 3);
  // Asking an integer of a list value is refused.
  v = iarg(0);
  EXPECT_LT(find(d, iarg(0), &v), 0);
}

TEST_F(Assoc, ManyEntriesAndReplacedValues) {
  HostObject *d = make(8);
  for (int32_t i = 0; i < 5000; ++i) {
    // This pair is gone after each pass, so the finds below succeed only if the array keeps its
    // own copy of the list.
    int32_t pair[2] = {i % 7, i};
    ASSERT_EQ(add(d, iarg(i), varg(pair, 2, 0, ARGTYPE_INT_LIST)), 0);
  }
  int32_t pair[2] = {-1, -2};
  // Key 42 already holds (0, 42), as 42 % 7 is 0; adding it again must leave (-1, -2) and not
  // disturb its neighbour 41.
  ASSERT_EQ(add(d, iarg(42), varg(pair, 2, 0, ARGTYPE_INT_LIST)), 0);
  for (int32_t i : {0, 41, 42, 4999}) {
    MethodArg v = varg(nullptr, 0, 0, ARGTYPE_INT_LIST);
    ASSERT_EQ(find(d, iarg(i), &v), 0);
    ASSERT_EQ(v.length, 2u);
    const int32_t *p = static_cast<int32_t *>(v.address);
    EXPECT_EQ(p[0], i == 42 ? -1 : i % 7);
    EXPECT_EQ(p[1], i == 42 ? -2 : i);
  }
}

TEST_F(Assoc, ReleaseWithoutPoolAndBadArguments) {
  // Built without make, so the pool member stays null, TearDown skips it and the test must release
  // the array itself.
  HostObject *d = make_object("collection", "AssociativeArray", {iarg(8, ARGKEY_KEY_LENGTH)});
  EXPECT_LT(invoke_method(d, nullptr, assoc_add, 1, nullptr), 0);
  MethodArg bad{};
  bad.type = ARGTYPE_DOUBLE;
  EXPECT_EQ(add(d, bad, iarg(1)), HOST_STATUS(qum::summary::kAssocGroup, 2));
  EXPECT_EQ(add(d, iarg(1), iarg(2)), 0);
  EXPECT_EQ(object_release(d), 0);
}

}  // namespace
