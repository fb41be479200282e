// Work shared out over the host's threads (host_run_ranges) from C++: a
// callable taken range by range, and an exception on a thread carried back
// to the caller.
#ifndef ORV_FRAME_HOST_RANGES_H
#define ORV_FRAME_HOST_RANGES_H

#include <stdint.h>

#include <exception>
#include <mutex>

#include "host/host_api.h"

// Calls f(begin, end) once for each range of a cut of [0, count) into
// consecutive ranges of whole grains, each on a host thread (on the calling
// thread alone when the host refuses the request).  f must not call host
// services; an exception it throws ends its range and is thrown again here,
// once every range has ended.  The cut depends on the number of threads:
// what f leaves must not.
template <class F>
void run_host_ranges(int64_t count, int64_t grain, const F &f) {
  if (count <= 0) return;
  struct Call {
    const F *f;
    std::exception_ptr failure;
    std::mutex mu;
  } call{&f, nullptr, {}};
  auto work = [](void *context, int64_t begin, int64_t end) {
    Call &c = *static_cast<Call *>(context);
    try {
      (*c.f)(begin, end);
    } catch (...) {
      std::lock_guard<std::mutex> g(c.mu);
      if (!c.failure) c.failure = std::current_exception();
    }
  };
  if (host_run_ranges(count, grain > 0 ? grain : 1, work, &call) < 0) work(&call, 0, count);
  if (call.failure) std::rethrow_exception(call.failure);
}

#endif
