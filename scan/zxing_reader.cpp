/*
 * Finds the first barcode in a grey picture, either at full size or down a series of reduced
 * copies. Both ways go through the same single pass, read_once, which translates hints and results
 * between our types and ZXing's and turns an exception into nothing read. A second attempt swaps
 * light and dark: zxing_read makes it when the hints ask, the pyramid on each layer where the
 * plain pass found nothing. No state is kept between calls.
 */
#include "scan/zxing_reader.h"

#include <ZXing/ReadBarcode.h>

#include <algorithm>
#include <vector>

#include "scan/image_ops.h"

namespace velunor::scan {
namespace {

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
  // The product is formed in size_t because 32 bits would wrap: 65536 by 65536 would come out as
  // 0. The side limits keep the casts to int in read_once lossless.
  return !grey.empty() && grey.pixels.size() == static_cast<size_t>(grey.width) * grey.height &&
         grey.width <= static_cast<uint32_t>(INT32_MAX / 4) &&
         grey.height <= static_cast<uint32_t>(INT32_MAX / 4);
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

std::optional<ZxingRead> zxing_read(const GrayImage &grey, const ReaderHints &hints) {
  if (auto read = read_once(grey, hints))
    return read;
  // The picture is checked again because read_once gives the same empty answer for an unreadable
  // buffer, which must not reach invert.
  if (!hints.also_inverted || !readable(grey))
    return std::nullopt;
  try {
    return read_once(invert(grey), hints);
  } catch (...) { // allocation of the inverted copy
    return std::nullopt;
  }
}

std::optional<ZxingRead> pyramid_walk(const GrayImage &grey, const OnePassRead &read_once) {
  if (!readable(grey))
    return std::nullopt;
  try {
    GrayImage layer = grey;
    int32_t scale = 1;
    for (;;) {
      std::optional<ZxingRead> read = read_once(layer);
      if (!read)
        read = read_once(invert(layer));
      if (read) {
        // Layer pixels become picture pixels: after one reduction scale is 3, so x = 100 in the
        // layer is x = 300 in the picture.
        for (auto &p : read->points)
          p = {p.x * scale, p.y * scale};
        return read;
      }
      const uint32_t longer = std::max(layer.width, layer.height);
      const uint32_t shorter = std::min(layer.width, layer.height);
      // Tested after the layer was read, so a small picture still gets its two passes. 1500 by 900
      // is read at scale 1 and again at 500 by 300, where the walk ends.
      if (longer <= 500 || shorter < 3)
        return std::nullopt;
      layer = reduce_three_to_one(layer);
      scale *= 3;
    }
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<ZxingRead> zxing_read_pyramid(const GrayImage &grey, const ReaderHints &hints) {
  return pyramid_walk(grey, [&](const GrayImage &layer) { return read_once(layer, hints); });
}

} // namespace velunor::scan
