#include "scan/read/zxing_reader.h"

#include <ZXing/ReadBarcode.h>
#include <ZXing/ZXVersion.h>

#include <algorithm>
#include <vector>

#include "scan/core/image_ops.h"

// The reads below rely on the 1.4 series (CMakeLists.txt): a read never inverts the picture by
// itself, and the hints it takes are those set in read_view.
static_assert(ZXING_VERSION_MAJOR == 1 && ZXING_VERSION_MINOR == 4,
              "the multi-format reader is built on zxing-cpp 1.4");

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

// Every byte black (0) or white (255): a thresholded picture.
bool black_and_white(const GrayImage &grey) {
  constexpr size_t kChunk = 4096;
  const uint8_t *p = grey.pixels.data();
  const size_t n = grey.pixels.size();
  for (size_t start = 0; start < n; start += kChunk) {
    uint8_t other = 0; // a bit of 1 to 254: (v + 1) & 0xFE is 0 for 0 and 255 alone
    for (size_t i = start, end = std::min(n, start + kChunk); i < end; ++i)
      other |= static_cast<uint8_t>((p[i] + 1) & 0xFE);
    if (other != 0)
      return false;
  }
  return true;
}

// Below this many pixels on a side the reader's local threshold gives way to a global one.
constexpr uint32_t kLocalThresholdSide = 40;

// The matrix-code reader's search starts at every edge it meets on the picture's middle row and
// column, follows that edge along its whole length and fits a line to all the points followed so
// far every 30 steps: its work grows with the square of an edge's length, times the edges met. On
// a thin picture an edge can run the picture's length: vertical stripes on 16 × 200,000 pixels
// took 26 s of the plain road (0.4 s without the search), on 399 × 100,000 more than two
// minutes. A picture longer than kMatrixSearchSide and more than kMatrixSearchAspect times as long
// as it is wide is read for linear codes alone. On every other picture an edge is at most 4,000
// pixels long, or at most twice the side of a square of as many pixels: the search costs what it
// costs on a picture of ordinary shape.
constexpr uint64_t kMatrixSearchSide = 4'000;
constexpr uint64_t kMatrixSearchAspect = 4;

bool matrix_search_bounded(const GrayImage &grey) {
  const uint64_t longer = std::max(grey.width, grey.height);
  const uint64_t shorter = std::min(grey.width, grey.height);
  return longer <= kMatrixSearchSide || longer <= kMatrixSearchAspect * shorter;
}

std::optional<ZxingRead> read_view(const ZXing::ImageView &view, ZXing::BarcodeFormats formats,
                                   const ReaderHints &hints, ZXing::Binarizer binarizer) {
  ZXing::DecodeHints zx;
  zx.setFormats(formats);
  zx.setTryHarder(hints.try_harder);
  zx.setTryRotate(true); // the 1.4 default, set where it is seen: linear codes across columns too
  zx.setTryDownscale(false);
  zx.setBinarizer(binarizer);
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
}

// One pass of the reader over the buffer as it is. The reader's own downscaling is off: the
// pyramid read below is the one place where reduced copies are read.
//
// The reader tries its matrix-code reader before its linear one (after, without try_harder)
// and gives the first text found. The matrix-code reader reads the reader's black-and-white
// copy, made by a threshold of each 8×8 block taken from the blocks around it, always between 0
// and 251, a pixel at or under it black; the linear one reads rows thresholded on their own.
// On a picture already black and white the block thresholds thus give back the picture itself,
// as a fixed threshold does at a fraction of the cost: the two readers are then asked one after
// the other, the matrix-code one on the fixed threshold, with the same outcome.
std::optional<ZxingRead> read_once(const GrayImage &grey, const ReaderHints &hints) {
  if (!readable(grey))
    return std::nullopt;
  try {
    const ZXing::ImageView view(grey.pixels.data(), static_cast<int>(grey.width),
                                static_cast<int>(grey.height), ZXing::ImageFormat::Lum);
    ZXing::BarcodeFormats formats = to_zxing(hints.possible_formats);
    if (!matrix_search_bounded(grey)) {
      formats = (formats.empty() ? ZXing::BarcodeFormats(ZXing::BarcodeFormat::Any) : formats) &
                ZXing::BarcodeFormat::LinearCodes;
      if (formats.empty())
        return std::nullopt; // matrix codes alone were asked for
    }
    const ZXing::BarcodeFormats matrix = formats & ZXing::BarcodeFormat::DataMatrix;
    const ZXing::BarcodeFormats linear = formats & ZXing::BarcodeFormat::LinearCodes;
    if (matrix.empty() || !((matrix | linear) == formats) ||
        std::min(grey.width, grey.height) < kLocalThresholdSide || !black_and_white(grey))
      return read_view(view, formats, hints, ZXing::Binarizer::LocalAverage);
    const auto read_matrix = [&] {
      return read_view(view, matrix, hints, ZXing::Binarizer::FixedThreshold);
    };
    const auto read_linear = [&]() -> std::optional<ZxingRead> {
      if (linear.empty())
        return std::nullopt;
      return read_view(view, linear, hints, ZXing::Binarizer::LocalAverage);
    };
    if (hints.try_harder) {
      if (auto read = read_matrix())
        return read;
      return read_linear();
    }
    if (auto read = read_linear())
      return read;
    return read_matrix();
  } catch (...) {
    // The library's edge: a failure inside the reader (an exception of zxing-cpp, or no memory
    // for its black-and-white copy) is nothing found on this pass, and the read goes on with its
    // next pass (the inverted picture, the next layer), as every caller of a read expects.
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

std::optional<ZxingRead> zxing_read_throwing(const GrayImage &grey, const ReaderHints &hints,
                                             const AcceptRead &accept,
                                             const std::function<void()> &before_inverted) {
  const auto taken = [&](const GrayImage &picture, std::optional<ZxingRead> read) {
    return read && (!accept || accept(picture, *read)) ? std::move(read) : std::nullopt;
  };
  if (auto read = taken(grey, read_once(grey, hints)))
    return read;
  if (!hints.also_inverted || !readable(grey))
    return std::nullopt;
  if (before_inverted)
    before_inverted();
  const GrayImage inverted = invert(grey);
  return taken(inverted, read_once(inverted, hints));
}

std::optional<ZxingRead> zxing_read(const GrayImage &grey, const ReaderHints &hints,
                                    const AcceptRead &accept,
                                    const std::function<void()> &before_inverted) {
  try {
    return zxing_read_throwing(grey, hints, accept, before_inverted);
  } catch (...) {
    // Callers outside the plain road take a read that fails as nothing read. What can fail is
    // `accept` on either pass, `before_inverted` and the inverted copy; a read of the first
    // pass that `accept` took has been returned before any of the inverted pass's work starts,
    // so a failure there has no first pass's read to lose.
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
}

std::optional<ZxingRead> zxing_read_pyramid(const GrayImage &grey, const ReaderHints &hints,
                                            const AcceptRead &accept, PyramidStart start) {
  return pyramid_walk(
      grey, [&](const GrayImage &layer) { return read_once(layer, hints); }, accept, start);
}

} // namespace velunor::scan
