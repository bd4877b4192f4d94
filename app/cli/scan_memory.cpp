#include "app/cli/scan_memory.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <tbb/task_arena.h>

#include "common/sanitizer_build.h"
#include "scan/read/decoder.h"

namespace velunor::app {

namespace {

// The largest reserve: a 120-megapixel picture (3 bytes a pixel) and the reads under way on it
// (1 GiB). Below the trim threshold, so that the heap keeps it once freed.
constexpr size_t kLargestReserve = size_t{3} << 29; // 1.5 GiB
static_assert(kLargestReserve < static_cast<size_t>(INT_MAX));
constexpr uintptr_t kLargePage = uintptr_t{2} << 20;

// The colour picture: 3 bytes a pixel.
constexpr uint64_t kPictureBytesPerPixel = 3;
// The plain road's reads under way, as scan/read/decoder.cpp runs them: at most 7 half bytes a
// pixel of the picture a read reads (measured 2.4 to 3.1 bytes), and as many at once as fit in
// 1 GiB together.
constexpr uint64_t kReadHalfBytesPerPixel = 7;
constexpr uint64_t kReadMemory = uint64_t{1} << 30;

// The pixels of the largest picture the plain road reads: the picture, or the enlarged copy of a
// small one (scan/read/decoder.h).
uint64_t read_pixels(uint32_t width, uint32_t height) {
  return std::max(uint64_t{width} * height, scan::enlarged_copy_pixels(width, height));
}

// The reserve, within a quarter of a limit set on the process's addresses or data, which it
// counts against even untouched.
size_t within_limits(size_t bytes) {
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
#endif
}

size_t scan_memory_reserve(uint32_t width, uint32_t height, bool with_picture) {
  const uint64_t pixels = uint64_t{width} * height;
  if (pixels == 0)
    return 0;
  if (pixels >= kLargestReserve / kPictureBytesPerPixel)
    return kLargestReserve;
  const uint64_t read = read_pixels(width, height);
  const uint64_t threads =
      static_cast<uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const uint64_t fit = std::max<uint64_t>(1, 2 * kReadMemory / (kReadHalfBytesPerPixel * read));
  const uint64_t reads = std::min(threads, fit);
  const uint64_t enlarged = read > pixels ? kPictureBytesPerPixel * read : 0;
  const uint64_t picture = with_picture ? kPictureBytesPerPixel * pixels : 0;
  const uint64_t bytes = picture + enlarged + reads * read * kReadHalfBytesPerPixel / 2;
  return static_cast<size_t>(std::min<uint64_t>(bytes, kLargestReserve));
}

// The block is freed at once and, the heap being neither trimmed nor mapped apart
// (keep_freed_memory), what the scan allocates next comes from that stretch.
size_t reserve_scan_memory(size_t bytes) {
#if defined(__GLIBC__) && !VELUNOR_ADDRESS_SANITIZER && !VELUNOR_THREAD_SANITIZER
  bytes = within_limits(std::min(bytes, kLargestReserve));
  if (bytes == 0)
    return 0;
  void *block = std::malloc(bytes);
  if (block == nullptr)
    return 0; // no room for it: the heap grows as the scan needs, in small pages
  const auto start = reinterpret_cast<uintptr_t>(block);
  const uintptr_t first = (start + kLargePage - 1) & ~(kLargePage - 1);
  const uintptr_t end = (start + bytes) & ~(kLargePage - 1);
  if (end > first)
    madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE); // advice only
  std::free(block);
  return bytes;
#else
  (void)bytes;
  return 0;
#endif
}

} // namespace velunor::app
