#include "scan/read/zxing_reader.h"

#include <ZXing/ReadBarcode.h>

#include <algorithm>
#include <vector>

#include "scan/core/image_ops.h"

namespace velunor::scan {
namespace {

// The reader counts in int: sides beyond a quarter of its range are refused.
constexpr uint32_t kLongestSide = static_cast<uint32_t>(INT32_MAX / 4);
// The pyramid goes on while a layer's longer side is above kPyramidAbove pixels and its shorter
// side at least kPyramidShortest; each layer is a third of the one before.
constexpr uint32_t kPyramidAbove = 500;
constexpr uint32_t kPyramidShortest = 3;
constexpr int32_t kPyramidReduction = 3;

ZXing::BarcodeFormats to_zxing(const std::set<BarcodeFormat> &formats) {
  ZXing::BarcodeFormats out;
  for (BarcodeFormat f : formats) {
    switch (f) {
    case BarcodeFormat::Ean13:
      out |= ZXing::BarcodeFormat::EAN13;
      break;
    case BarcodeFormat::DataMatrix:
      out |= ZXing::BarcodeFormat::DataMatrix;
      break;
    case BarcodeFormat::Code128:
      out |= ZXing::BarcodeFormat::Code128;
      break;
    }
  }
  return out; // empty: every format the reader knows
}

std::optional<BarcodeFormat> from_zxing(ZXing::BarcodeFormat format) {
  switch (format) {
  case ZXing::BarcodeFormat::EAN13:
    return BarcodeFormat::Ean13;
  case ZXing::BarcodeFormat::DataMatrix:
    return BarcodeFormat::DataMatrix;
  case ZXing::BarcodeFormat::Code128:
    return BarcodeFormat::Code128;
  default:
    return std::nullopt;
  }
}

bool readable(const GrayImage &grey) {
  return !grey.empty() && grey.pixels.size() == static_cast<size_t>(grey.width) * grey.height &&
         grey.width <= kLongestSide && grey.height <= kLongestSide;
}

// One pass of the reader over the buffer as it is. The reader's own downscaling is off: the
// pyramid read below is the one place where reduced copies are read.
std::optional<ZxingRead> read_once(const GrayImage &grey, const ReaderHints &hints) {
  if (!readable(grey))
    return std::nullopt;
  try {
    ZXing::ImageView view(grey.pixels.data(), static_cast<int>(grey.width),
                          static_cast<int>(grey.height), ZXing::ImageFormat::Lum);
    ZXing::DecodeHints zx;
    zx.setFormats(to_zxing(hints.possible_formats));
    zx.setTryHarder(hints.try_harder);
    zx.setTryDownscale(false);
    const ZXing::Result result = ZXing::ReadBarcode(view, zx);
    if (!result.isValid())
      return std::nullopt;
    ZxingRead read;
    read.text = result.text();
    read.format = from_zxing(result.format());
    const auto &position = result.position();
    for (size_t i = 0; i < 4; ++i)
      read.points[i] = {position[i].x, position[i].y};
    return read;
  } catch (...) {
    return std::nullopt;
  }
}

} // namespace

ReaderHints build_hints(std::optional<BarcodeFormat> format_hint) {
  ReaderHints hints;
  if (format_hint)
    hints.possible_formats = {*format_hint};
  else
    hints.possible_formats = {BarcodeFormat::Ean13, BarcodeFormat::DataMatrix};
  hints.try_harder = true;
  hints.also_inverted = true;
  return hints;
}

std::optional<ZxingRead> zxing_read(const GrayImage &grey, const ReaderHints &hints,
                                    const AcceptRead &accept,
                                    const std::function<void()> &before_inverted) {
  const auto taken = [&](const GrayImage &picture, std::optional<ZxingRead> read) {
    return read && (!accept || accept(picture, *read)) ? std::move(read) : std::nullopt;
  };
  try {
    if (auto read = taken(grey, read_once(grey, hints)))
      return read;
    if (!hints.also_inverted || !readable(grey))
      return std::nullopt;
    if (before_inverted)
      before_inverted();
    const GrayImage inverted = invert(grey);
    return taken(inverted, read_once(inverted, hints));
  } catch (...) { // allocation of the inverted copy, or of the check
    return std::nullopt;
  }
}

std::optional<ZxingRead> pyramid_walk(const GrayImage &grey, const OnePassRead &read_once,
                                      const AcceptRead &accept, PyramidStart start) {
  if (!readable(grey))
    return std::nullopt;
  const auto more_layers = [](const GrayImage &layer) {
    return std::max(layer.width, layer.height) > kPyramidAbove &&
           std::min(layer.width, layer.height) >= kPyramidShortest;
  };
  try {
    GrayImage layer;
    int32_t scale = 1;
    if (start == PyramidStart::FirstReduction) {
      if (!more_layers(grey))
        return std::nullopt;
      layer = reduce_three_to_one(grey);
      scale = kPyramidReduction;
    } else {
      layer = grey;
    }
    for (;;) {
      for (const bool inverted : {false, true}) {
        std::optional<ZxingRead> read = read_once(inverted ? invert(layer) : layer);
        if (!read)
          continue;
        for (auto &p : read->points)
          p = {p.x * scale, p.y * scale};
        if (!accept || accept(grey, *read))
          return read;
      }
      if (!more_layers(layer))
        return std::nullopt;
      layer = reduce_three_to_one(layer);
      scale *= kPyramidReduction;
    }
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<ZxingRead> zxing_read_pyramid(const GrayImage &grey, const ReaderHints &hints,
                                            const AcceptRead &accept, PyramidStart start) {
  return pyramid_walk(
      grey, [&](const GrayImage &layer) { return read_once(layer, hints); }, accept, start);
}

} // namespace velunor::scan
