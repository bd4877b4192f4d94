// Reading a whole file whose size changes between its size check and its read: the memory held
// at once stays within the limit. This program counts its own large allocations (operator new
// is replaced below), and the file grows at the moment the reader makes its buffer, which is the
// window between the size check and the read.
//
// ThreadSanitizer's runtime defines operator new itself and cannot share it, so under that
// sanitizer the replacement is left out and the test says it was not run; the other builds run it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <string>

#include "common/regular_file.h"
#include "common/sanitizer_build.h"
#include "support/paths.h"

#define VELUNOR_OWN_OPERATOR_NEW (!VELUNOR_THREAD_SANITIZER)

namespace {

// Blocks from this size up are counted: the reader's buffers, nothing of the test framework.
constexpr std::size_t kCountedBytes = 16 * 1024;

// What the allocations of one watched call did, and the growth it sets off.
struct Watch {
  std::mutex mutex;
  bool on = false;
  struct Block {
    void *address = nullptr;
    std::size_t size = 0;
  };
  std::array<Block, 16> blocks{}; // the counted blocks now held
  std::size_t held = 0;           // their bytes
  std::size_t peak = 0;
  // When a block of `trigger` bytes is made, the file `fd` is made `grown` bytes long.
  std::size_t trigger = 0;
  int fd = -1;
  off_t grown = 0;
  bool triggered = false;
};

Watch &watch() {
  static Watch w;
  return w;
}

} // namespace

#if VELUNOR_OWN_OPERATOR_NEW
namespace {

void note_allocation(void *block, std::size_t size) {
  if (size < kCountedBytes)
    return;
  Watch &w = watch();
  std::lock_guard lock(w.mutex);
  if (!w.on)
    return;
  for (Watch::Block &slot : w.blocks)
    if (slot.address == nullptr) {
      slot = {block, size};
      w.held += size;
      break;
    }
  w.peak = std::max(w.peak, w.held);
  if (size == w.trigger && !w.triggered) {
    w.triggered = true;
    if (::ftruncate(w.fd, w.grown) != 0)
      std::abort();
  }
}

void note_release(void *block) {
  Watch &w = watch();
  std::lock_guard lock(w.mutex);
  for (Watch::Block &slot : w.blocks)
    if (slot.address == block && block != nullptr) {
      w.held -= slot.size;
      slot = {};
    }
}

void *allocate(std::size_t size) {
  void *block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr)
    throw std::bad_alloc();
  note_allocation(block, size);
  return block;
}

void release(void *block) noexcept {
  note_release(block);
  std::free(block);
}

} // namespace

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void operator delete(void *block) noexcept { release(block); }
void operator delete[](void *block) noexcept { release(block); }
void operator delete(void *block, std::size_t) noexcept { release(block); }
void operator delete[](void *block, std::size_t) noexcept { release(block); }
#endif

namespace {

namespace fs = std::filesystem;
namespace vt = velunor::testing;

constexpr std::size_t kLimit = 1 << 20;

struct GrowthCase {
  const char *name;
  std::size_t before; // the file's size at the size check
  std::size_t after;  // its size from the moment the buffer is made
};

void PrintTo(const GrowthCase &c, std::ostream *os) { *os << c.name; }

class FileGrowingWhileRead : public ::testing::TestWithParam<GrowthCase> {};

} // namespace

TEST_P(FileGrowingWhileRead, HoldsAtMostTheLimitAndOneByte) {
  if (!VELUNOR_OWN_OPERATOR_NEW)
    GTEST_SKIP() << "the thread sanitizer's runtime owns operator new";
  const GrowthCase &growth = GetParam();
  vt::TempDir dir;
  const fs::path path = dir.path() / "model.onnx";
  std::string start(growth.before, '\0');
  for (std::size_t i = 0; i < start.size(); ++i)
    start[i] = static_cast<char>(i * 7 + i / 251);
  std::ofstream(path, std::ios::binary) << start;
  auto file = velunor::open_regular_file(path);
  ASSERT_TRUE(file) << file.error();

  Watch &w = watch();
  {
    std::lock_guard lock(w.mutex);
    w.blocks = {};
    w.held = w.peak = 0;
    w.triggered = false;
    w.on = true;
    w.trigger = growth.before + 1; // the buffer of the size checked and one byte
    w.fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    w.grown = static_cast<off_t>(growth.after);
  }
  ASSERT_GE(w.fd, 0);
  auto read = file->read_all(kLimit);
  std::size_t peak = 0;
  bool triggered = false;
  {
    std::lock_guard lock(w.mutex);
    w.on = false;
    ::close(w.fd);
    peak = w.peak;
    triggered = w.triggered;
  }
  ASSERT_TRUE(triggered) << "the file did not grow between its size check and its read";
  EXPECT_LE(peak, kLimit + 1) << "bytes held at once";
  if (growth.after > kLimit) {
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "the file is too large");
  } else {
    ASSERT_TRUE(read) << read.error();
    std::string expected = start;
    expected.resize(growth.after, '\0');
    EXPECT_TRUE(std::string(read->begin(), read->end()) == expected)
        << "read " << read->size() << " bytes of " << growth.after;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, FileGrowingWhileRead,
                         ::testing::Values(GrowthCase{"BeyondTheLimit", 600 * 1024, 3 * kLimit},
                                           GrowthCase{"FromJustUnderTheLimitToFarBeyond",
                                                      kLimit - 4096, 3 * kLimit},
                                           GrowthCase{"WithinTheLimit", 600 * 1024, 900 * 1024},
                                           GrowthCase{"ToExactlyTheLimit", 300 * 1024, kLimit}),
                         [](const auto &info) { return std::string(info.param.name); });
