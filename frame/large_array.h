// Memory for the module's large arrays (the replication methods' kept rows
// and sorted columns): an array of a few megabytes or more is placed in a
// region of the host (host_large_alloc), whose first touch costs a page
// fault per 2 MB rather than per 4 KB where the system gives huge pages;
// smaller ones come from the heap.
#ifndef ORV_FRAME_LARGE_ARRAY_H
#define ORV_FRAME_LARGE_ARRAY_H

#include <stddef.h>
#include <stdint.h>

#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/host_api.h"

// Arrays from this size on go to the host's regions (which it rounds up to
// 2 MB, so that at most a third of one is left unused).
constexpr size_t kLargeArrayBytes = size_t(4) << 20;

template <class T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U> &) noexcept {}

  // Throws std::bad_alloc when there is no memory (the host then tells the
  // size asked for through host_failed_request_size).
  T *allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    const size_t bytes = n * sizeof(T);
    if (bytes < kLargeArrayBytes) return static_cast<T *>(::operator new(bytes));
    void *p = host_large_alloc((int64_t)bytes);
    if (!p) throw std::bad_alloc();
    return static_cast<T *>(p);
  }
  void deallocate(T *p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes < kLargeArrayBytes)
      ::operator delete(p);
    else
      host_large_free(p, (int64_t)bytes);
  }
  // Elements made without a value (resize, the vector of n elements) are
  // default-initialised: numbers are left unset, so that an array's first
  // touch is its first write, on whichever thread writes it.  Every user
  // writes each element before it reads it.
  template <class U>
  void construct(U *p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void *>(p)) U;
  }
  template <class U, class... Args>
  void construct(U *p, Args &&...args) {
    ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
  }
  friend bool operator==(const LargeAllocator &, const LargeAllocator &) { return true; }
  friend bool operator!=(const LargeAllocator &, const LargeAllocator &) { return false; }
};

// A vector whose large storage comes from the host's regions.
template <class T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

#endif
