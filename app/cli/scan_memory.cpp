#include "app/cli/scan_memory.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include "common/sanitizer_build.h"

namespace velunor::app {

namespace {

// The most a scan holds at once: the largest picture (120 megapixels, 3 bytes each) and the
// reads under way (1 GiB). Below the trim threshold, so that the heap keeps it once freed.
constexpr size_t kHeapReserve = size_t{3} << 29; // 1.5 GiB
static_assert(kHeapReserve < static_cast<size_t>(INT_MAX));
constexpr uintptr_t kLargePage = uintptr_t{2} << 20;

// Grows the heap by `bytes` without touching them and asks the kernel to back that stretch with
// large pages (where it offers them: transparent huge pages "madvise" or "always"). The block is
// freed at once and, the heap being neither trimmed nor mapped apart, what the scan allocates
// next comes from that stretch: a picture as large as the reads' buffers then takes a fault per
// 2 MiB instead of per 4 KiB. Untouched, the stretch takes no memory, only addresses.
void reserve_large_pages(size_t bytes) {
  void *block = std::malloc(bytes);
  if (block == nullptr)
    return; // no room for it: the heap grows as it needs, in small pages
  const auto start = reinterpret_cast<uintptr_t>(block);
  const uintptr_t first = (start + kLargePage - 1) & ~(kLargePage - 1);
  const uintptr_t end = (start + bytes) & ~(kLargePage - 1);
  if (end > first)
    madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE); // advice only
  std::free(block);
}

// The reserve, within a quarter of a limit set on the process's addresses or data, which it
// counts against even untouched.
size_t reserve_within_limits() {
  size_t bytes = kHeapReserve;
  for (const auto resource : {RLIMIT_AS, RLIMIT_DATA}) {
    rlimit limit{};
    if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
      bytes = std::min<size_t>(bytes, limit.rlim_cur / 4);
  }
  return bytes;
}

} // namespace

void keep_freed_memory() {
  // Under a sanitizer the allocator is the sanitizer's own: these settings are not its.
#if defined(__GLIBC__) && !VELUNOR_ADDRESS_SANITIZER && !VELUNOR_THREAD_SANITIZER
  mallopt(M_ARENA_MAX, 1);            // before the pool's threads make heaps of their own
  mallopt(M_MMAP_MAX, 0);             // large blocks come from the heap as well
  mallopt(M_TRIM_THRESHOLD, INT_MAX); // and the heap is not trimmed
  reserve_large_pages(reserve_within_limits());
#endif
}

} // namespace velunor::app
