#include "scan/read/decoder.h"

#include "common/utf8.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <tuple>
#include <vector>

#include "scan/core/image_ops.h"
#include "scan/read/ordered_attempts.h"
#include "scan/read/plain_pictures.h"

namespace velunor::scan {
namespace {

// The enlargement factor is held between these.
constexpr uint32_t kSmallestEnlargement = 2;
constexpr uint32_t kLargestEnlargement = 6;

// Memory for the reads that run at the same time, besides the picture itself. A read takes at
// most kReadHalfBytesPerPixel half bytes a pixel of its picture while it runs: the one-byte
// picture it reads, the inverted copy that the multi-format reader's second pass or the second
// reader's rescan reads, and the reader's own black-and-white copy, one byte each, and the
// pyramid's reduced layers with theirs (measured: 2.4 to 3.1 bytes a pixel a read, 8 reads of a
// 36-megapixel picture and 2 of a 118.8-megapixel one). Fewer reads run at once on a large picture.
constexpr uint64_t kReadMemory = uint64_t{1} << 30;
constexpr uint64_t kReadHalfBytesPerPixel = 7;

// Runs one reader call; an exception from it counts as nothing read.
template <class F> std::optional<std::string> guarded(F &&read) {
  try {
    return std::invoke(std::forward<F>(read));
  } catch (...) {
    return std::nullopt;
  }
}

// The reads a strategy makes on one picture, in order: which byte of each pixel, read how.
enum class Read : uint8_t { Single, Pyramid, Second };
struct PlaneRead {
  PlaneOf plane;
  Read read;
};

constexpr PlaneOf kLuma{PlaneOf::Kind::Luma, 0};
constexpr PlaneOf channel(uint32_t c) { return {PlaneOf::Kind::Channel, c}; }
constexpr PlaneOf thresholded(uint32_t c) { return {PlaneOf::Kind::ThresholdedChannel, c}; }

const std::vector<PlaneRead> kLumaReads = {{kLuma, Read::Single}, {kLuma, Read::Pyramid}};
const std::vector<PlaneRead> kEan13Reads = {{kLuma, Read::Second}};
const std::vector<PlaneRead> kChannelReads = {
    {channel(0), Read::Single}, {channel(0), Read::Pyramid}, {thresholded(0), Read::Single},
    {channel(1), Read::Single}, {channel(1), Read::Pyramid}, {thresholded(1), Read::Single},
    {channel(2), Read::Single}, {channel(2), Read::Pyramid}, {thresholded(2), Read::Single}};
const std::vector<PlaneRead> *const kStrategies[] = {&kLumaReads, &kEan13Reads, &kChannelReads};

std::optional<std::string> read_plane(const ReaderBackend &readers,
                                      std::optional<BarcodeFormat> format_hint, Read read,
                                      const GrayImage &plane) {
  switch (read) {
  case Read::Single:
    return guarded([&] { return readers.read_single(plane, build_hints(format_hint)); });
  case Read::Pyramid:
    return guarded([&] {
      return readers.read_pyramid(plane, build_hints(format_hint), PyramidStart::FirstReduction);
    });
  case Read::Second:
    return guarded([&]() -> std::optional<std::string> {
      auto symbols = readers.read_ean13(plane);
      if (symbols.empty() || !is_valid_utf8(symbols.front()))
        return std::nullopt;
      return std::move(symbols.front());
    });
  }
  return std::nullopt;
}

// A strategy on one unturned picture, its one-byte pictures made as its reads come to them.
std::optional<std::string> run_strategy(const ReaderBackend &readers,
                                        std::optional<BarcodeFormat> format_hint,
                                        const RgbImage &image,
                                        const std::vector<PlaneRead> &reads) {
  std::optional<PlaneOf> made;
  GrayImage plane;
  for (const PlaneRead &step : reads) {
    if (made != step.plane) {
      plane = turned_plane(image, step.plane, 0);
      made = step.plane;
    }
    if (auto text = read_plane(readers, format_hint, step.read, plane))
      return text;
  }
  return std::nullopt;
}

// One read of the plain road: of the picture or its enlarged copy, turned, which byte, how.
struct Step {
  bool enlarged;
  uint32_t quarters;
  PlaneRead read;
};

// Every read of the plain road, in order: each strategy on the picture and its turns, then on
// each turn of the enlarged copy every strategy.
std::vector<Step> plain_road(uint32_t turns, bool enlarge) {
  std::vector<Step> steps;
  for (const auto *strategy : kStrategies)
    for (uint32_t q = 0; q < turns; ++q)
      for (const PlaneRead &read : *strategy)
        steps.push_back({false, q, read});
  if (enlarge)
    for (uint32_t q = 0; q < turns; ++q)
      for (const auto *strategy : kStrategies)
        for (const PlaneRead &read : *strategy)
          steps.push_back({true, q, read});
  return steps;
}

// Whether a read on a grey picture (three equal channels everywhere) repeats an earlier read of
// the same bytes in the same way: a channel is then the grey picture, read single and pyramid by
// decode_luma before, and every thresholded channel the thresholded red one.
bool repeats_on_grey(const PlaneRead &read) {
  switch (read.plane.kind) {
  case PlaneOf::Kind::Luma:
    return false;
  case PlaneOf::Kind::Channel:
    return true;
  case PlaneOf::Kind::ThresholdedChannel:
    return read.plane.channel > 0;
  }
  return false;
}

// How many reads may run at the same time (no more than the pool has threads, see AttemptPlan):
// fewer on a large picture, so that their pictures take no more than kReadMemory.
size_t reads_at_once(const RgbImage &image) {
  const uint64_t pixels = std::max<uint64_t>(1, uint64_t{image.width} * image.height);
  const uint64_t fit = 2 * kReadMemory / (kReadHalfBytesPerPixel * pixels);
  return static_cast<size_t>(std::clamp<uint64_t>(fit, 1, std::numeric_limits<uint32_t>::max()));
}

} // namespace

uint32_t enlargement_factor(uint32_t shorter_side) {
  if (shorter_side == 0)
    return kLargestEnlargement;
  const float f = std::ceil(static_cast<float>(kEnlargeBelow) / static_cast<float>(shorter_side));
  return std::clamp(static_cast<uint32_t>(f), kSmallestEnlargement, kLargestEnlargement);
}

RgbImage enlarge_with_border(const RgbImage &image) {
  const uint32_t f = enlargement_factor(std::min(image.width, image.height));
  const uint32_t w = image.width * f, h = image.height * f;
  RgbImage canvas(w + 2 * kEnlargeBorder, h + 2 * kEnlargeBorder, 255);
  paste(canvas, resize(image, w, h, ResizeFilter::Lanczos3), kEnlargeBorder, kEnlargeBorder);
  return canvas;
}

std::optional<std::string> decode_luma(const ReaderBackend &readers, const BarcodeDecoder &decoder,
                                       const RgbImage &image) {
  return guarded([&] { return run_strategy(readers, decoder.format_hint, image, kLumaReads); });
}

std::optional<std::string> decode_ean13(const ReaderBackend &readers, const RgbImage &image) {
  return guarded([&] { return run_strategy(readers, std::nullopt, image, kEan13Reads); });
}

std::optional<std::string> decode_channels(const ReaderBackend &readers,
                                           const BarcodeDecoder &decoder, const RgbImage &image) {
  return guarded([&] { return run_strategy(readers, decoder.format_hint, image, kChannelReads); });
}

ScanResult<std::string> decode_image_with(const ReaderBackend &readers,
                                          const BarcodeDecoder &decoder, const RgbImage &image) {
  const uint32_t turns = decoder.try_rotations ? 4 : 1;
  const bool enlarge = std::min(image.width, image.height) < kEnlargeBelow;
  const std::vector<Step> steps = plain_road(turns, enlarge);

  PlainPictures pictures(image, enlarge_with_border);
  std::vector<size_t> picture_of(steps.size());
  for (size_t i = 0; i < steps.size(); ++i)
    picture_of[i] = pictures.add_read({steps[i].enlarged, steps[i].quarters, steps[i].read.plane});

  // The single read of decode_luma on the unturned picture, which reads most codes, runs alone
  // until it has found nothing on the picture as it is (the codes it reads are mostly read
  // there): the other reads then start beside its inverted read. The reads of one picture start
  // one after the other (the grey picture of a turn is read by decode_luma and, four reads
  // later, by decode_ean13), so that it is soon dropped; the second reader's read first, as it
  // takes longest.
  AttemptPlan plan;
  plan.alone = 1;
  plan.start_order.resize(steps.size());
  std::iota(plan.start_order.begin(), plan.start_order.end(), size_t{0});
  std::vector<size_t> first_read_of(steps.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i)
    first_read_of[picture_of[i]] = std::min(first_read_of[picture_of[i]], i);
  const auto start_rank = [&](size_t i) {
    return std::tuple(i >= plan.alone, first_read_of[picture_of[i]],
                      steps[i].read.read != Read::Second);
  };
  std::stable_sort(plan.start_order.begin(), plan.start_order.end(),
                   [&](size_t a, size_t b) { return start_rank(a) < start_rank(b); });
  plan.at_once = reads_at_once(image);

  // Readers that read only what is on the picture are not asked what they cannot read: a picture
  // of one value, or bytes they have read the same way before in the road's order.
  const bool pure = readers.offers_attempt_readers();
  // An attempt that is not kept runs again (ordered_attempts.h): its picture is counted once
  // more for that run, so that the reads of it still to come find it.
  std::vector<std::atomic<bool>> started(steps.size());
  const AttemptRun run = [&](size_t index, const ReaderBackend &attempt) {
    const Step &step = steps[index];
    if (started[index].exchange(true))
      pictures.read_again(picture_of[index]);
    struct ReadOver {
      PlainPictures &pictures;
      size_t id;
      ~ReadOver() { pictures.read_done(id); }
    } over{pictures, picture_of[index]};
    const PlainPictures::Key key{step.enlarged, step.quarters, step.read.plane};
    if (pure && (pictures.known_one_value(key) ||
                 (repeats_on_grey(step.read) && pictures.grey(step.enlarged))))
      return std::optional<std::string>();
    const auto plane = pictures.get(picture_of[index]);
    if (pure && plane->one_value)
      return std::optional<std::string>();
    return read_plane(attempt, decoder.format_hint, step.read.read, plane->grey);
  };
  if (auto text = first_text_in_order(readers, plan, run))
    return std::move(*text);
  return unexpected(ScanError::no_barcodes());
}

ScanResult<std::string> BarcodeDecoder::decode_image(const RgbImage &image) const {
  const auto readers = readers_for_one_scan();
  return decode_image_with(*readers, *this, image);
}

} // namespace velunor::scan
