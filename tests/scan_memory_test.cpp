// The command-line scan's heap: after keep_freed_memory and the reserve sized to the picture, a
// picture and a block as large as a picture lie in memory the kernel was asked to back with large
// pages; a small picture takes a small reserve; a reserve that cannot be had leaves the scan as
// it is. Checked in child processes, since the settings hold for the whole process.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "app/cli/cli_scan.h"
#include "app/cli/image_file.h"
#include "app/cli/scan_memory.h"
#include "common/sanitizer_build.h"
#include "scan/picture/picture_codec.h"
#include "scan/read/barcode_decoder.h"
#include "support/barcode_images.h"
#include "support/pack_picture.h"
#include "support/paths.h"

namespace velunor::app {
namespace {

namespace vt = velunor::testing;
namespace fs = std::filesystem;

constexpr size_t kMiB = size_t{1} << 20;
// The reserve of every scan before it was sized to the picture, and an eighth of it: more than a
// 640 × 480 picture takes with its reads under way on up to 180 threads.
constexpr size_t kLargestReserve = size_t{3} << 29;
constexpr size_t kSmallReserve = kLargestReserve / 8;

bool sanitizer_build() { return VELUNOR_ADDRESS_SANITIZER || VELUNOR_THREAD_SANITIZER; }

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

// The process's addresses in use, in bytes (/proc/self/statm).
size_t addresses_in_use() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A picture file of `width` × `height` pixels of one grey, as JPEG.
fs::path write_grey_jpeg(const fs::path &folder, uint32_t width, uint32_t height) {
  const auto bytes =
      scan::encode_picture(scan::RgbImage(width, height, 200), scan::PictureFormat::Jpeg).value();
  const fs::path path = folder / "grey.jpg";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path;
}

TEST(ScanMemory, TheReserveFollowsThePicture) {
  const size_t small = scan_memory_reserve(640, 480);
  const size_t twelve = scan_memory_reserve(4000, 3000);
  const size_t large = scan_memory_reserve(6928, 5196);
  // At least the picture and one read of it; a small picture takes a small reserve.
  EXPECT_GE(small, 640 * 480 * 13 / 2);
  EXPECT_LT(small, kSmallReserve);
  EXPECT_GE(twelve, size_t{4000} * 3000 * 13 / 2);
  EXPECT_GT(large, twelve);
  EXPECT_GT(twelve, small);
  // Never more than the largest reserve, whatever the picture.
  EXPECT_LE(scan_memory_reserve(10900, 10900), kLargestReserve);
  EXPECT_EQ(scan_memory_reserve(UINT32_MAX, UINT32_MAX), kLargestReserve);
  EXPECT_EQ(scan_memory_reserve(1, UINT32_MAX), kLargestReserve);
  // The picture already held is left out; a picture of no pixels takes nothing.
  EXPECT_EQ(scan_memory_reserve(4000, 3000) - scan_memory_reserve(4000, 3000, false),
            size_t{4000} * 3000 * 3);
  EXPECT_EQ(scan_memory_reserve(0, 480), 0u);
  // A small picture's enlarged copy is read too: a narrow strip takes more than its pixels say.
  EXPECT_GT(scan_memory_reserve(100, 3000), scan_memory_reserve(300, 1000));
  // A thin picture whose copy would pass the copy's bound is not enlarged: it takes what a picture
  // of its pixels takes (16 × 50,000 took a copy of 40 megapixels; 1,000,000 × 16 the largest
  // reserve).
  EXPECT_EQ(scan_memory_reserve(16, 50000), scan_memory_reserve(800, 1000));
  EXPECT_EQ(scan_memory_reserve(1000000, 16), scan_memory_reserve(4000, 4000));
}

TEST(ScanMemory, APictureAndAPictureSizedBlockLieInMemoryAdvisedForLargePages) {
  if (sanitizer_build())
    GTEST_SKIP() << "the sanitizer's allocator takes no settings of the C library's";
  if (!large_pages_offered())
    GTEST_SKIP() << "this kernel offers no transparent huge pages";
  vt::TempDir dir;
  const fs::path path = write_grey_jpeg(dir.path(), 3000, 2000);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        keep_freed_memory();
        // The reserve is taken between the header and the pixels, as the command line does.
        auto picture = read_image_file(path, [](const scan::PictureSize &size) {
          reserve_scan_memory(scan_memory_reserve(size.width, size.height));
        });
        const std::string picture_flags =
            picture ? flags_of_mapping_holding(picture->pixels.data() + picture->pixels.size() / 2)
                    : "";
        constexpr size_t kBytes = size_t{3000} * 2000; // a read's one-byte picture
        auto *block = static_cast<unsigned char *>(std::malloc(kBytes));
        const std::string flags = block ? flags_of_mapping_holding(block + kBytes / 2) : "";
        std::fprintf(stderr, "%s\n%s\n", picture_flags.c_str(), flags.c_str());
        std::_Exit(picture_flags.find(" hg") != std::string::npos &&
                           flags.find(" hg") != std::string::npos
                       ? 0
                       : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The whole command-line scan of a small picture grows the heap by little: the reserve is the
// picture's, not the largest picture's.
TEST(ScanMemory, TheScanOfASmallPictureGrowsTheHeapByLittle) {
  if (sanitizer_build())
    GTEST_SKIP() << "the sanitizer's allocator takes no settings of the C library's";
  vt::TempDir dir;
  const fs::path path = write_grey_jpeg(dir.path(), 640, 480);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto scanned = run_cli_scan(path, false, false, std::nullopt, nullptr);
        const size_t heap = mallinfo2().arena;
        std::fprintf(stderr, "heap %zu MiB\n", heap / kMiB);
        std::_Exit(scanned && heap < kSmallReserve ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// In a child: the heap kept, a limit on the addresses that leaves 160 MiB of room, a reserve of
// 1 GiB, then a scan of `pack`. 0 when the reserve was not taken and the scan read the pack.
int scan_under_a_limit(const scan::RgbImage &pack) {
  keep_freed_memory();
  // 2 GiB of addresses that take no memory, so that a quarter of the limit is far more than the
  // room under it.
  if (mmap(nullptr, size_t{2} << 30, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1,
           0) == MAP_FAILED)
    return 3;
  rlimit limit{};
  getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur = addresses_in_use() + 160 * kMiB;
  if (setrlimit(RLIMIT_AS, &limit) != 0)
    return 4;
  const size_t reserved = reserve_scan_memory(size_t{1} << 30);
  const auto text = scan::BarcodeDecoder().decode_image(pack);
  std::fprintf(stderr, "reserved %zu, read %s\n", reserved, text ? text->c_str() : "nothing");
  return reserved == 0 && text && *text == vt::ean13_with_check("847000712345") ? 0 : 1;
}

// A reserve that cannot be had (more than the room left under a limit on the process's
// addresses) is not taken, and a scan after it reads as before.
TEST(ScanMemory, AReserveThatCannotBeHadLeavesTheScanAsItIs) {
  if (sanitizer_build())
    GTEST_SKIP() << "the sanitizer's allocator takes no settings of the C library's";
  const scan::RgbImage pack =
      vt::make_pack_picture(vt::render_ean13(vt::ean13_with_check("847000712345")));
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(scan_under_a_limit(pack)), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace velunor::app
