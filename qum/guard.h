// Memory that runs out inside the host never ends the process: every entry
// point of the host that the module calls (services, object methods,
// extension and kernel operations) is wrapped so that an allocation failure
// of the C++ library (std::bad_alloc, std::length_error) becomes the host's
// out-of-memory failure: the ERROR "Out of memory", the step's return code
// raised to 1016 (what the module's own out-of-memory path gives), and a
// failure result for the call (a negative status, a null pointer).
#pragma once

#include <cmath>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "host/host_api.h"

namespace qum {

// The return code of a step whose memory ran out.
constexpr int32_t kRcOutOfMemory = 1016;
// The status word that an entry point answers when memory ran out.
constexpr int32_t kStatusOutOfMemory = HOST_STATUS(39, 12);

// Reports the failure once per step and raises the step's code; allocates
// nothing that could fail again.
void host_out_of_memory() noexcept;

// Whether a status word of the host says that memory ran out (the host's
// own, the summary engine's, the associative array's, the output
// manager's, the kernel's, the parser's): a step whose procedure reports
// one ends with kRcOutOfMemory, as its own out-of-memory path would, not
// with the code of a failed host call.
bool is_out_of_memory_status(int32_t status) noexcept;

template <typename R>
R out_of_memory_result() noexcept {
  if constexpr (std::is_void_v<R>) {
    return;
  } else if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else if constexpr (std::is_floating_point_v<R>) {
    return std::nan("");
  } else if constexpr (std::is_same_v<R, int32_t>) {
    return kStatusOutOfMemory;
  } else if constexpr (std::is_signed_v<R>) {
    return (R)-1;
  } else {
    return R{};
  }
}

template <auto F>
struct Guarded;

template <typename R, typename... A, R (*F)(A...)>
struct Guarded<F> {
  static R call(A... args) {
    try {
      return F(args...);
    } catch (const std::bad_alloc &) {
    } catch (const std::length_error &) {
    }
    host_out_of_memory();
    return out_of_memory_result<R>();
  }
};

// The guarded form of a function, for tables of operations:
//   const AssocArrayOps ops = {guarded<a_add>, guarded<a_find>, ...};
template <auto F>
inline constexpr auto guarded = &Guarded<F>::call;

// Wraps every service of the table (the originals are kept to be called).
void guard_services(HostServices &services);

}  // namespace qum
