// The pictures of the plain road are made once each, however its reads run: a read that runs
// again (its attempt did not commit) counts once more for its picture, and the reads of that
// picture still to come find it made.
//
// The pictures are counted by their allocations: this program's operator new counts the blocks
// of one picture's size, which no other allocation of the scan has. Under AddressSanitizer and
// ThreadSanitizer, whose runtimes hold operator new themselves, there is nothing to count with.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <tbb/task_arena.h>

#include "scan/read/attempt_protocol.h"
#include "scan/read/decoder.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELUNOR_RUNTIME_OWNS_NEW 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELUNOR_RUNTIME_OWNS_NEW 1
#endif
#endif

namespace {

constexpr uint32_t kWidth = 613;
constexpr uint32_t kHeight = 409; // both sides at least 400: no enlarged copy
constexpr std::size_t kPictureBytes = std::size_t{kWidth} * kHeight;

std::atomic<std::size_t> pictures_allocated{0};

} // namespace

#ifndef VELUNOR_RUNTIME_OWNS_NEW
void *operator new(std::size_t size) {
  if (size == kPictureBytes)
    ++pictures_allocated;
  if (void *p = std::malloc(size == 0 ? 1 : size))
    return p;
  throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
#endif

namespace velunor::scan {
namespace {

// Readers that read nothing, each attempt on readers of its own; the first attempt made does not
// commit (it read with what an earlier attempt would have told it otherwise) and runs again.
class FirstAttemptNotCommitted final : public ReaderBackend {
public:
  std::optional<std::string> read_single(const GrayImage &, const ReaderHints &) const override {
    return std::nullopt;
  }
  std::optional<std::string> read_pyramid(const GrayImage &, const ReaderHints &,
                                          PyramidStart) const override {
    return std::nullopt;
  }
  std::vector<std::string> read_ean13(const GrayImage &) const override { return {}; }
  bool offers_attempt_readers() const override { return true; }
  std::unique_ptr<AttemptReaders> attempt_readers(CheckGate *) const override {
    class Attempt final : public ForwardingAttempt {
    public:
      Attempt(const ReaderBackend &readers, bool commits)
          : ForwardingAttempt(readers), commits_(commits) {}
      bool commit() override { return commits_; }

    private:
      const bool commits_;
    };
    return std::make_unique<Attempt>(*this, made_++ > 0);
  }
  mutable std::atomic<size_t> made_{0};
};

// Colours with no two channels alike and no channel of one value: every picture is read.
RgbImage colourful() {
  RgbImage image(kWidth, kHeight);
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) {
      uint8_t *p = image.pixel(x, y);
      p[0] = static_cast<uint8_t>((x * 37 + y * 11) % 256);
      p[1] = static_cast<uint8_t>((x * 5 + y * 71 + 60) % 256);
      p[2] = static_cast<uint8_t>((x * y * 13 + 64) % 256);
    }
  return image;
}

TEST(PlainPictures, AReadThatRunsAgainLeavesEachPictureMadeOnce) {
#ifdef VELUNOR_RUNTIME_OWNS_NEW
  GTEST_SKIP() << "the sanitizer's runtime holds operator new: no pictures to count";
#endif
  const RgbImage image = colourful();
  BarcodeDecoder decoder;
  decoder.try_rotations = false;
  // The grey picture, each channel and each thresholded channel: seven pictures.
  constexpr std::size_t kPictures = 7;
  // On one thread the reads run one after the other: the first single read of the grey picture,
  // again, then the second reader's and the pyramid's reads of it.
  tbb::task_arena one_thread(1);
  for (const bool first_kept : {true, false}) {
    FirstAttemptNotCommitted readers;
    if (first_kept)
      readers.made_ = 1;
    pictures_allocated = 0;
    const auto result =
        one_thread.execute([&] { return decode_image_with(readers, decoder, image); });
    EXPECT_FALSE(result);
    EXPECT_EQ(pictures_allocated.load(), kPictures) << (first_kept ? "kept" : "run again");
  }
}

} // namespace
} // namespace velunor::scan
