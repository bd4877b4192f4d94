#include "scan/read/decoder.h"

#include "common/utf8.h"

#include <algorithm>
#include <atomic>
#include <cmath>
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

// A side of the enlarged copy: the picture's side times `factor`, and the border on both ends.
uint64_t enlarged_side(uint32_t side, uint32_t factor) {
  return uint64_t{side} * factor + 2 * uint64_t{kEnlargeBorder};
}

// The kinds of read: the multi-format reader's single and pyramid reads, the second reader's.
enum class ReadKind : uint8_t { Single, Pyramid, Second };
// One read of a strategy: which byte of each pixel, read how.
struct PlaneRead {
  PlaneOf plane;
  ReadKind read;
};

constexpr PlaneOf kLuma{PlaneOf::Kind::Luma, 0};
constexpr PlaneOf channel(uint32_t c) { return {PlaneOf::Kind::Channel, c}; }
constexpr PlaneOf thresholded(uint32_t c) { return {PlaneOf::Kind::ThresholdedChannel, c}; }

// The strategies, each its reads in order.
const std::vector<PlaneRead> kLumaReads = {{kLuma, ReadKind::Single}, {kLuma, ReadKind::Pyramid}};
const std::vector<PlaneRead> kEan13Reads = {{kLuma, ReadKind::Second}};
const std::vector<PlaneRead> kChannelReads = {
    {channel(0), ReadKind::Single},     {channel(0), ReadKind::Pyramid},
    {thresholded(0), ReadKind::Single}, {channel(1), ReadKind::Single},
    {channel(1), ReadKind::Pyramid},    {thresholded(1), ReadKind::Single},
    {channel(2), ReadKind::Single},     {channel(2), ReadKind::Pyramid},
    {thresholded(2), ReadKind::Single}};
const std::vector<PlaneRead> *const kStrategies[] = {&kLumaReads, &kEan13Reads, &kChannelReads};

// One read of `plane`. Throws what the reader throws: the attempt counts an exception as nothing
// read (ordered_attempts.h).
std::optional<std::string> read_plane(const ReaderBackend &readers,
                                      std::optional<BarcodeFormat> format_hint, ReadKind read,
                                      const GrayImage &plane) {
  switch (read) {
  case ReadKind::Single:
    return readers.read_single(plane, build_hints(format_hint));
  case ReadKind::Pyramid:
    return readers.read_pyramid(plane, build_hints(format_hint), PyramidStart::FirstReduction);
  case ReadKind::Second: {
    auto symbols = readers.read_ean13(plane);
    if (symbols.empty() || !is_valid_utf8(symbols.front()))
      return std::nullopt;
    return std::move(symbols.front());
  }
  }
  return std::nullopt;
}

// A strategy by itself on the unturned picture, each read an attempt of its own run one after
// the other, its one-byte pictures made as its reads come to them. A picture that cannot be made
// (no memory) ends the strategy with nothing read.
std::optional<std::string> run_strategy(const ReaderBackend &readers,
                                        std::optional<BarcodeFormat> format_hint,
                                        const RgbImage &image,
                                        const std::vector<PlaneRead> &reads) {
  std::optional<PlaneOf> plane_of; // which byte `plane` holds, once made
  GrayImage plane;
  bool unmade = false; // a picture could not be made
  return first_text_one_by_one(
      readers, reads.size(),
      [&](size_t index, const ReaderBackend &on) -> std::optional<std::string> {
        const PlaneRead &read = reads[index];
        if (unmade)
          return std::nullopt;
        if (plane_of != read.plane) {
          unmade = true;
          plane = turned_plane(image, read.plane, 0);
          plane_of = read.plane;
          unmade = false;
        }
        return read_plane(on, format_hint, read.read, plane);
      });
}

// One attempt of the plain road: one read of a strategy on a turn of the picture or of its
// enlarged copy.
struct PlainAttempt {
  bool enlarged;
  uint32_t quarters;
  PlaneRead read;
};

// Every attempt of the plain road, in order: each strategy on the picture and its turns, then on
// each turn of the enlarged copy every strategy.
std::vector<PlainAttempt> plain_road_attempts(uint32_t turns, bool enlarge) {
  std::vector<PlainAttempt> attempts;
  for (const auto *strategy : kStrategies)
    for (uint32_t q = 0; q < turns; ++q)
      for (const PlaneRead &read : *strategy)
        attempts.push_back({false, q, read});
  if (enlarge)
    for (uint32_t q = 0; q < turns; ++q)
      for (const auto *strategy : kStrategies)
        for (const PlaneRead &read : *strategy)
          attempts.push_back({true, q, read});
  return attempts;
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

// How many attempts (each one read) may run at the same time (no more than the pool has threads,
// see AttemptPlan): fewer on a large picture, so that their pictures take no more than
// kReadMemory. The larger of the picture and its enlarged copy is weighed: attempts on either may
// run at once.
size_t reads_at_once(const RgbImage &image) {
  const uint64_t pixels = std::max({uint64_t{1}, uint64_t{image.width} * image.height,
                                    enlarged_copy_pixels(image.width, image.height)});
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

uint32_t copy_enlargement(uint32_t width, uint32_t height) {
  const uint32_t shorter = std::min(width, height), longer = std::max(width, height);
  if (shorter >= kEnlargeBelow)
    return 0;
  for (uint32_t f = enlargement_factor(shorter); f >= kSmallestEnlargement; --f)
    if (enlarged_side(shorter, f) * enlarged_side(longer, f) <= kEnlargedMaxPixels)
      return f;
  return 0;
}

uint64_t enlarged_copy_pixels(uint32_t width, uint32_t height) {
  const uint32_t f = copy_enlargement(width, height);
  return f == 0 ? 0 : enlarged_side(width, f) * enlarged_side(height, f);
}

RgbImage enlarge_with_border(const RgbImage &image) {
  const uint32_t f = copy_enlargement(image.width, image.height);
  const uint32_t w = image.width * f, h = image.height * f;
  RgbImage canvas(w + 2 * kEnlargeBorder, h + 2 * kEnlargeBorder, 255);
  paste(canvas, resize(image, w, h, ResizeFilter::Lanczos3), kEnlargeBorder, kEnlargeBorder);
  return canvas;
}

std::optional<std::string> decode_luma(const ReaderBackend &readers, const BarcodeDecoder &decoder,
                                       const RgbImage &image) {
  return run_strategy(readers, decoder.format_hint, image, kLumaReads);
}

std::optional<std::string> decode_ean13(const ReaderBackend &readers, const RgbImage &image) {
  return run_strategy(readers, std::nullopt, image, kEan13Reads);
}

std::optional<std::string> decode_channels(const ReaderBackend &readers,
                                           const BarcodeDecoder &decoder, const RgbImage &image) {
  return run_strategy(readers, decoder.format_hint, image, kChannelReads);
}

ScanResult<std::string> decode_image_with(const ReaderBackend &readers,
                                          const BarcodeDecoder &decoder, const RgbImage &image) {
  const uint32_t turns = decoder.try_rotations ? 4 : 1;
  const bool enlarge = copy_enlargement(image.width, image.height) != 0;
  const std::vector<PlainAttempt> attempts = plain_road_attempts(turns, enlarge);

  PlainPictures pictures(image, enlarge_with_border);
  std::vector<size_t> picture_of(attempts.size());
  for (size_t i = 0; i < attempts.size(); ++i)
    picture_of[i] =
        pictures.add_read({attempts[i].enlarged, attempts[i].quarters, attempts[i].read.plane});

  // The single read of decode_luma on the unturned picture, which reads most codes, runs alone
  // until it has found nothing on the picture as it is (its first pass; the codes it reads are
  // mostly read there): the other attempts then start beside its inverted pass. The attempts on
  // one picture start one after the other (the grey picture of a turn is read by decode_luma
  // and, four attempts later, by decode_ean13), so that it is soon dropped; the second reader's
  // read first, as it takes longest.
  AttemptPlan plan;
  plan.run_alone_first = 1;
  plan.start_order.resize(attempts.size());
  std::iota(plan.start_order.begin(), plan.start_order.end(), size_t{0});
  std::vector<size_t> first_attempt_on(attempts.size(), attempts.size()); // by picture
  for (size_t i = 0; i < attempts.size(); ++i)
    first_attempt_on[picture_of[i]] = std::min(first_attempt_on[picture_of[i]], i);
  const auto start_rank = [&](size_t i) {
    return std::tuple(i >= plan.run_alone_first, first_attempt_on[picture_of[i]],
                      attempts[i].read.read != ReadKind::Second);
  };
  std::stable_sort(plan.start_order.begin(), plan.start_order.end(),
                   [&](size_t a, size_t b) { return start_rank(a) < start_rank(b); });
  plan.at_once = reads_at_once(image);

  // Readers that read only what is on the picture are not asked what they cannot read: a picture
  // of one value, or bytes they have read the same way before in the road's order.
  const bool pure = readers.offers_attempt_readers();
  // An attempt whose outcome does not count runs again (ordered_attempts.h): its picture is
  // counted once more for that run, so that the attempts on it still to come find it.
  std::vector<std::atomic<bool>> started(attempts.size());
  const AttemptRun run = [&](size_t index, const ReaderBackend &attempt_readers) {
    const PlainAttempt &attempt = attempts[index];
    if (started[index].exchange(true))
      pictures.read_again(picture_of[index]);
    struct ReadOver {
      PlainPictures &pictures;
      size_t id;
      ~ReadOver() { pictures.read_done(id); }
    } over{pictures, picture_of[index]};
    const PlainPictures::Key key{attempt.enlarged, attempt.quarters, attempt.read.plane};
    if (pure && (pictures.known_one_value(key) ||
                 (repeats_on_grey(attempt.read) && pictures.grey(attempt.enlarged))))
      return std::optional<std::string>();
    const auto plane = pictures.get(picture_of[index]);
    if (pure && plane->one_value)
      return std::optional<std::string>();
    return read_plane(attempt_readers, decoder.format_hint, attempt.read.read, plane->grey);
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
