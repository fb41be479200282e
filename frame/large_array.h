// Vectors for the module's large arrays (the store's batches, the quantiles'
// row lists and running weights, the replication methods' kept rows and
// replicate-quantile columns): storage of 4 MB and more is aligned to 2 MB
// and advised for huge pages (huge_pages.h) before its first touch, so that
// it costs a page fault per 2 MB rather than per 4 KB where the system
// allows; smaller storage is the heap's as usual.  Elements made without a
// value are left unset: a user that needs zeros asks for them (resize(n, 0),
// assign(n, 0)).
#ifndef ORV_FRAME_LARGE_ARRAY_H
#define ORV_FRAME_LARGE_ARRAY_H

#include <stddef.h>
#include <stdint.h>

#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "frame/huge_pages.h"

// Storage from this size on is advised for huge pages.
constexpr size_t kLargeArrayBytes = size_t(4) << 20;

template <class T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U> &) noexcept {}

  // Throws std::bad_alloc when there is no memory.
  T *allocate(size_t n) {
    // (The aligned operator new rounds the size up to the alignment: a
    // size that would wrap round is refused here.)
    if (n > (SIZE_MAX - kHugeBytes) / sizeof(T)) throw std::bad_alloc();
    const size_t bytes = n * sizeof(T);
    if (bytes < kLargeArrayBytes) return static_cast<T *>(::operator new(bytes));
    void *p = ::operator new(bytes, kHugeAlign);
    advise_huge_pages(p, bytes);
    return static_cast<T *>(p);
  }
  void deallocate(T *p, size_t n) noexcept {
    if (n * sizeof(T) < kLargeArrayBytes)
      ::operator delete(p);
    else
      ::operator delete(p, kHugeAlign);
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

 private:
  static constexpr size_t kHugeBytes = size_t(2) << 20;
  static constexpr std::align_val_t kHugeAlign{kHugeBytes};
};

// A vector whose large storage is advised for huge pages.
template <class T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

#endif
