// Huge pages for large buffers: a region asked for them is faulted in 2 MB at a time rather than
// 4 KB, which for buffers of hundreds of MB is most of the cost of their first touch.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tolm {

/// The huge page of x86-64, and of arm64 with 4 KB pages.
inline constexpr size_t kHugePageBytes = size_t{2} << 20;

/// The first huge page boundary at or after `address`.
inline uintptr_t huge_page_ceil(uintptr_t address) {
  return (address + kHugePageBytes - 1) & ~uintptr_t{kHugePageBytes - 1};
}

/// Asks for huge pages for the whole huge pages inside [begin, begin + bytes) of a region this
/// program owns but has not touched there yet; a request the system refuses changes nothing.
inline void advise_huge_pages_inside(void *begin, size_t bytes) {
#if defined(__linux__)
  const uintptr_t first = huge_page_ceil(reinterpret_cast<uintptr_t>(begin));
  const uintptr_t end =
      (reinterpret_cast<uintptr_t>(begin) + bytes) & ~uintptr_t{kHugePageBytes - 1};
  if (end > first)
    madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);
#else
  (void)begin;
  (void)bytes;
#endif
}

} // namespace tolm
