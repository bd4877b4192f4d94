#include "scan/read/decoder.h"

#include "common/utf8.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

#include "scan/core/image_ops.h"

namespace velunor::scan {
namespace {

// The enlargement factor is held between these.
constexpr uint32_t kSmallestEnlargement = 2;
constexpr uint32_t kLargestEnlargement = 6;

// Runs one reader call; an exception from it counts as nothing read.
template <class F> std::optional<std::string> guarded(F &&read) {
  try {
    return std::invoke(std::forward<F>(read));
  } catch (...) {
    return std::nullopt;
  }
}

using Strategy = std::function<std::optional<std::string>(const RgbImage &)>;

// The picture and its clockwise quarter turns, each made when first asked for.
class Turns {
public:
  explicit Turns(const RgbImage &image) : image_(image) {}
  const RgbImage &get(int quarter) {
    if (quarter == 0)
      return image_;
    auto &slot = turned_[quarter - 1];
    if (!slot)
      slot = quarter == 1 ? rotate90(image_) : quarter == 2 ? rotate180(image_) : rotate270(image_);
    return *slot;
  }

private:
  const RgbImage &image_;
  std::array<std::optional<RgbImage>, 3> turned_;
};

std::optional<std::string> attempt(const Strategy &strategy, Turns &turns, int quarter) {
  return guarded([&] { return strategy(turns.get(quarter)); });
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
  const GrayImage grey = to_luma(image);
  if (auto text =
          guarded([&] { return readers.read_single(grey, build_hints(decoder.format_hint)); }))
    return text;
  return guarded([&] {
    return readers.read_pyramid(grey, build_hints(decoder.format_hint),
                                PyramidStart::FirstReduction);
  });
}

std::optional<std::string> decode_ean13(const ReaderBackend &readers, const RgbImage &image) {
  const GrayImage grey = to_luma(image);
  return guarded([&]() -> std::optional<std::string> {
    auto symbols = readers.read_ean13(grey);
    if (symbols.empty() || !is_valid_utf8(symbols.front()))
      return std::nullopt;
    return std::move(symbols.front());
  });
}

std::optional<std::string> decode_channels(const ReaderBackend &readers,
                                           const BarcodeDecoder &decoder, const RgbImage &image) {
  for (uint32_t channel = 0; channel < 3; ++channel) {
    const GrayImage plane = extract_channel(image, channel);
    if (auto text =
            guarded([&] { return readers.read_single(plane, build_hints(decoder.format_hint)); }))
      return text;
    if (auto text = guarded([&] {
          return readers.read_pyramid(plane, build_hints(decoder.format_hint),
                                      PyramidStart::FirstReduction);
        }))
      return text;
    const GrayImage binary = threshold_channel(plane);
    if (auto text =
            guarded([&] { return readers.read_single(binary, build_hints(decoder.format_hint)); }))
      return text;
  }
  return std::nullopt;
}

ScanResult<std::string> decode_image_with(const ReaderBackend &readers,
                                          const BarcodeDecoder &decoder, const RgbImage &image) {
  const Strategy luma = [&](const RgbImage &p) { return decode_luma(readers, decoder, p); };
  const Strategy ean13 = [&](const RgbImage &p) { return decode_ean13(readers, p); };
  const Strategy channels = [&](const RgbImage &p) { return decode_channels(readers, decoder, p); };
  const int quarters = decoder.try_rotations ? 4 : 1;

  Turns turns(image);
  for (const Strategy *strategy : {&luma, &ean13, &channels})
    for (int q = 0; q < quarters; ++q)
      if (auto text = attempt(*strategy, turns, q))
        return std::move(*text);

  if (std::min(image.width, image.height) >= kEnlargeBelow)
    return unexpected(ScanError::no_barcodes());

  std::optional<RgbImage> enlarged;
  try {
    enlarged = enlarge_with_border(image);
  } catch (...) {
    return unexpected(ScanError::no_barcodes());
  }
  Turns enlarged_turns(*enlarged);
  for (int q = 0; q < quarters; ++q)
    for (const Strategy *strategy : {&luma, &ean13, &channels})
      if (auto text = attempt(*strategy, enlarged_turns, q))
        return std::move(*text);
  return unexpected(ScanError::no_barcodes());
}

ScanResult<std::string> BarcodeDecoder::decode_image(const RgbImage &image) const {
  const auto readers = readers_for_one_scan();
  return decode_image_with(*readers, *this, image);
}

} // namespace velunor::scan
