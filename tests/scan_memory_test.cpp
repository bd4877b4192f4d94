// The command-line scan's heap: after keep_freed_memory, a block as large as a picture lies in
// memory the kernel was asked to back with large pages. Checked in a child process, since the
// settings hold for the whole process.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "app/cli/scan_memory.h"
#include "common/sanitizer_build.h"

namespace velunor::app {
namespace {

// Whether the kernel offers transparent huge pages to memory advised for them.
bool large_pages_offered() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  return std::getline(in, modes) && modes.find("[never]") == std::string::npos;
}

// The advice flags ("VmFlags") of the mapping that holds `address`, from /proc/self/smaps.
std::string flags_of_mapping_holding(const void *address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long long from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx ", &from, &to) == 2 && line.find('-') < 17) {
      inside = from <= at && at < to;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return {};
}

TEST(ScanMemory, APictureSizedBlockLiesInMemoryAdvisedForLargePages) {
  if (VELUNOR_ADDRESS_SANITIZER || VELUNOR_THREAD_SANITIZER)
    GTEST_SKIP() << "the sanitizer's allocator takes no settings of the C library's";
  if (!large_pages_offered())
    GTEST_SKIP() << "this kernel offers no transparent huge pages";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        keep_freed_memory();
        constexpr size_t kBytes = size_t{256} << 20; // a 36-megapixel colour picture and more
        auto *block = static_cast<unsigned char *>(std::malloc(kBytes));
        const std::string flags = block ? flags_of_mapping_holding(block + kBytes / 2) : "";
        std::fprintf(stderr, "%s\n", flags.c_str());
        std::_Exit(flags.find(" hg") != std::string::npos ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace velunor::app
