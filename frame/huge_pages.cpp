/*
 * Trims a buffer to its whole 2 MB blocks before advising the system.
 */
#include "frame/huge_pages.h"

#include <stdint.h>
#include <sys/mman.h>

extern "C" void advise_huge_pages(void *p, size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  if (!p || bytes < 2 * kHuge) return;
  // Start rounds up, end down: 5 MB at 0x300000 gives 0x400000 to 0x800000.
  const uintptr_t a = ((uintptr_t)p + kHuge - 1) & ~(kHuge - 1), b = ((uintptr_t)p + bytes) & ~(kHuge - 1);
  if (b > a) (void)madvise((void *)a, (size_t)(b - a), MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}
