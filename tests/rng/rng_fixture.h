// Shared pieces of the random-number tests: a host step with a clean
// name/value store and environment, and a method with its state area.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "host/host_api.h"
#include "rng/rng_internal.h"
#include "rng/rng_stream.h"
#include "support/test_host.h"

namespace rng_test {

// The settings the random-number layer reads from the environment.
inline const char *const kEnvSettings[] = {"QUM_RNG_METHOD",     "QUM_RNG_SEVERITY",    "QUM_RNG_MESSAGES",
                                           "QUM_RNG_NOTE_LIMIT", "QUM_RNG_ERROR_LIMIT", "QUM_ZQNR_DEBUG"};

class RngTest : public orv_test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    clean();
  }
  void TearDown() override {
    clean();
    rt().set_rdrand_enabled(true);
    HostTest::TearDown();
  }
  static void clean() {
    for (const char *name : kEnvSettings) unsetenv(name);
    qum::clear_name_values();
  }
  // Sets "zqbug.RNGSEED" in the name/value store.
  static void set_debug_seed(double value) {
    zqNameValueSet(host_kernel, u"zqbug.RNGSEED", 13, 1, NV_TYPE_DOUBLE, &value, 8, 0, 0);
  }
  // Messages of group 2045 with the given number issued in this step.
  int count_messages(int number) {
    int n = 0;
    for (const auto &m : messages())
      if (m.group == RNG_MESSAGE_GROUP && m.number == number) ++n;
    return n;
  }
  bool host_has_rdrand() {
    rt().set_rdrand_enabled(true);
    return rdrand_available() == 1;
  }
};

// A method's descriptor with a zeroed state area as large as a stream's.
struct Method {
  RngMethodDescriptor d{};
  alignas(16) uint8_t state[RNG_STREAM_STATE_BYTES] = {};
  explicit Method(void (*registrar)(RngMethodDescriptor *)) { registrar(&d); }
  uint64_t next64() { return d.next_u64(state); }
  uint32_t next32() { return d.next_u32(state); }
};

inline int msg_number(int32_t word) { return HOST_STATUS_NUMBER(word); }

}  // namespace rng_test
