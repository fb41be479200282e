/*
 * Turns std::bad_alloc and std::length_error from the host's services into failure values:
 * generated wrappers call the saved originals, and on such an exception host_out_of_memory raises
 * the task's end code and reports the failure once.
 */
#include "qum/guard.h"

#include <algorithm>
#include <iterator>

#include "qum/catalogue.h"
#include "qum/runtime.h"

namespace qum {

void host_out_of_memory() noexcept {
  Runtime &rt = Runtime::instance();
  Task &t = rt.task();
  t.end_code = std::max(t.end_code, kRcOutOfMemory);
  // exchange returns the old value, so only the first failure goes on to the message; the code
  // above is raised every time.
  if (t.out_of_memory_reported.exchange(true)) return;
  try {
    rt.issue_text(Severity::Error, 39, 12, catalogue_text(39, 12));
  } catch (...) {
    // Nothing more can be said: the step's code already tells.
  }
}

bool is_out_of_memory_status(int32_t status) noexcept {
  static constexpr int32_t kMemory[] = {kStatusOutOfMemory, HOST_STATUS(164, 13), HOST_STATUS(165, 4),
                                        HOST_STATUS(170, 26), HOST_STATUS(2040, 11), HOST_STATUS(40, 6)};
  return std::find(std::begin(kMemory), std::end(kMemory), status) != std::end(kMemory);
}

namespace {

HostServices g_real{};

#define HOST_SERVICE(family, ret, name, params, args)  \
  ret guarded_##name params {                          \
    try {                                              \
      return g_real.name args;                         \
    } catch (const std::bad_alloc &) {                 \
    } catch (const std::length_error &) {              \
    }                                                  \
    host_out_of_memory();                              \
    return out_of_memory_result<ret>();                \
  }
#include "host/host_services.def"
#undef HOST_SERVICE

}  // namespace

// Must not run twice on the same table: g_real would then hold the wrappers, which would call
// themselves without end. Null entries stay null.
void guard_services(HostServices &s) {
  g_real = s;
#define HOST_SERVICE(family, ret, name, params, args) \
  if (s.name) s.name = guarded_##name;
#include "host/host_services.def"
#undef HOST_SERVICE
}

}  // namespace qum
