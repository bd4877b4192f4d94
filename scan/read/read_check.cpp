#include "scan/read/read_check.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "scan/core/image_ops.h"
#include "scan/read/bar_fit.h"
#include "scan/read/code_extent.h"
#include "scan/read/ean13_symbol.h"
#include "scan/read/zbar_reader.h"
#include "scan/read/zxing_reader.h"

namespace velunor::scan {

namespace {

// Quiet zone and slack around the bars in the checked area, as a fraction of the code's length.
constexpr float kAreaMargin = 0.12f;
// Enlarged copies are not made beyond this many pixels on their longer side.
constexpr float kLargestCopy = 1400.0f;
// The enlargements of the area that both readers read last.
constexpr float kCopyScales[] = {2.0f, 3.0f};
// An enlargement cut down by kLargestCopy to less than this is not worth reading.
constexpr float kSmallestCopyScale = 1.5f;
// A symbol shorter than this (pixels) along its bars' direction is not the whole code.
constexpr float kShortestHint = 40.0f;
// Samples per pixel of the straightened code.
constexpr float kStraightSamples = 3.0f;
// Rows of the straightened code.
constexpr uint32_t kStraightRows = 40;
// The code's length is taken as at least this many pixels, so a point-sized symbol still gets an
// area and a tolerance.
constexpr float kShortestLength = 8.0f;
// How far from the symbol (fraction of the code's length) a read's centre may lie and still be a
// read of this code.
constexpr float kCentreTolerance = 0.1f;
// The darkest and the lightest grey of the picture for the dark cut: these fractions of its pixels
// lie below them.
constexpr double kDarkPercentile = 0.05;
constexpr double kLightPercentile = 0.95;
// The dark cut's threshold lies 1 / kDarkCutDivisor of the way from the dark grey to the light one.
constexpr int kDarkCutDivisor = 4;

class PlatformCheckReaders final : public CheckReaders {
public:
  std::optional<SymbolRead> multi_format(const GrayImage &grey) const override {
    ReaderHints hints = build_hints(BarcodeFormat::Ean13);
    const auto read = zxing_read(grey, hints);
    if (!read)
      return std::nullopt;
    SymbolRead out{read->text, {}};
    for (const ReaderPoint &p : read->points)
      out.points.push_back(to_point(p));
    return out;
  }
  std::vector<SymbolRead> second(const GrayImage &grey) const override {
    std::vector<SymbolRead> out;
    for (ZbarSymbol &symbol : zbar_scan_ean13(grey)) {
      SymbolRead read{std::move(symbol.data), {}};
      for (const ReaderPoint &p : symbol.points)
        read.points.push_back(to_point(p));
      out.push_back(std::move(read));
    }
    return out;
  }
};

float distance(PointF a, PointF b) { return std::hypot(a.x - b.x, a.y - b.y); }

// The upright rectangle around the symbol with its margin, clipped to the picture.
PixelBox area_around(const SymbolQuad &symbol, float margin, uint32_t width, uint32_t height) {
  float x0 = symbol[0].x, x1 = x0, y0 = symbol[0].y, y1 = y0;
  for (const PointF &p : symbol) {
    x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
  }
  const auto clamp_to = [](float v, uint32_t limit) {
    return static_cast<uint32_t>(std::clamp(v, 0.0f, static_cast<float>(limit)));
  };
  const uint32_t left = clamp_to(std::floor(x0 - margin), width);
  const uint32_t top = clamp_to(std::floor(y0 - margin), height);
  return {left, top, clamp_to(std::ceil(x1 + margin) + 1, width) - left,
          clamp_to(std::ceil(y1 + margin) + 1, height) - top};
}

} // namespace

GrayImage bar_cores(const GrayImage &grey) {
  std::array<size_t, 256> histogram{};
  for (uint8_t v : grey.pixels)
    ++histogram[v];
  const auto percentile = [&](double fraction) {
    const auto wanted = static_cast<size_t>(fraction * static_cast<double>(grey.pixels.size()));
    size_t seen = 0;
    for (int v = 0; v < 256; ++v) {
      seen += histogram[static_cast<size_t>(v)];
      if (seen > wanted)
        return v;
    }
    return 255;
  };
  const int dark = percentile(kDarkPercentile), light = percentile(kLightPercentile);
  const int threshold = dark + (light - dark) / kDarkCutDivisor;
  GrayImage out = grey;
  for (uint8_t &v : out.pixels)
    v = v > threshold ? 255 : 0;
  return out;
}

namespace {

enum class Verdict { Nothing, Agrees, Contradicts };

// What one read of the area says of `text`: only reads on the symbol itself count.
Verdict judge(const SymbolRead &read, const std::string &text, const SymbolQuad &symbol,
              const PixelBox &area, float scale, float tolerance) {
  if (read.points.empty() || !is_ean13_text(read.text))
    return Verdict::Nothing;
  PointF centre{0, 0};
  for (const PointF &p : read.points)
    centre = {centre.x + p.x, centre.y + p.y};
  const auto n = static_cast<float>(read.points.size());
  centre = {centre.x / n / scale + static_cast<float>(area.x),
            centre.y / n / scale + static_cast<float>(area.y)};
  if (!inside(symbol, centre, tolerance))
    return Verdict::Nothing;
  return read.text == text ? Verdict::Agrees : Verdict::Contradicts;
}

} // namespace

const CheckReaders &platform_check_readers() {
  static const PlatformCheckReaders readers;
  return readers;
}

bool confirm_ean13(const GrayImage &picture, const std::string &text, EanReader reader,
                   const SymbolQuad &hinted, const CheckReaders &readers) {
  if (picture.empty() || !is_ean13_text(text))
    return false;
  // The second reader's points can lie in one column of the code: then its place is looked for
  // around them.
  const SymbolQuad symbol = whole_code(picture, hinted, kShortestHint);
  const float length = std::max({distance(symbol[0], symbol[1]), distance(symbol[1], symbol[2]),
                                 distance(symbol[0], symbol[3]), kShortestLength});
  const PixelBox area = area_around(symbol, kAreaMargin * length, picture.width, picture.height);
  if (area.width == 0 || area.height == 0)
    return false;
  const GrayImage plain = crop(picture, area.x, area.y, area.width, area.height);
  const float tolerance = kCentreTolerance * length;

  bool other_agrees = false;
  const EanReader other =
      reader == EanReader::MultiFormat ? EanReader::Second : EanReader::MultiFormat;
  // Reads `copy` (the area at `scale`) with one reader; false when a read contradicts.
  const auto read_with = [&](EanReader who, const GrayImage &copy, float scale) {
    std::vector<SymbolRead> reads;
    if (who == EanReader::MultiFormat) {
      if (auto read = readers.multi_format(copy))
        reads.push_back(std::move(*read));
    } else {
      reads = readers.second(copy);
    }
    for (const SymbolRead &read : reads) {
      const Verdict verdict = judge(read, text, symbol, area, scale, tolerance);
      if (verdict == Verdict::Contradicts)
        return false;
      if (verdict == Verdict::Agrees && who != reader)
        other_agrees = true;
    }
    return true;
  };

  if (!read_with(other, plain, 1.0f))
    return false;
  if (other_agrees)
    return true;
  // The bars themselves: an opinion that needs neither reader.
  BarOpinion bars = BarOpinion::Nothing;
  if (const std::optional<BarFit> fit = fit_ean13_bars(picture, symbol, text))
    bars = judge_bars(*fit);
  if (bars == BarOpinion::Contradicts)
    return false;
  if (bars == BarOpinion::Agrees)
    return true;
  // The other reader reads the code straightened and averaged across its bars: every read of
  // that picture is of this code.
  const GrayImage straight =
      straightened_code(picture, symbol, kAreaMargin, kStraightSamples, kStraightRows);
  std::vector<SymbolRead> straight_reads;
  if (other == EanReader::Second) {
    straight_reads = readers.second(straight);
  } else {
    // Printing spreads the ink: bars come out wider than the spaces between them, and the
    // multi-format reader, which measures single bars and spaces, loses such codes. It also reads
    // the straightened code cut at a dark threshold, which keeps only the cores of the bars.
    for (const bool dark_cut : {false, true})
      if (auto read = readers.multi_format(dark_cut ? bar_cores(straight) : straight)) {
        const bool agrees = read->text == text;
        straight_reads.push_back(std::move(*read));
        if (agrees)
          break;
      }
  }
  for (const SymbolRead &read : straight_reads) {
    if (!is_ean13_text(read.text))
      continue;
    if (read.text != text)
      return false;
    other_agrees = true;
  }
  if (other_agrees)
    return true;
  // The same cut of the area as it is, for the multi-format reader.
  if (other == EanReader::MultiFormat && !read_with(other, bar_cores(plain), 1.0f))
    return false;
  if (other_agrees)
    return true;

  const float longer = static_cast<float>(std::max(area.width, area.height));
  for (float scale : kCopyScales) {
    scale = std::min(scale, kLargestCopy / longer);
    if (scale < kSmallestCopyScale)
      break;
    const GrayImage copy =
        resize(plain, static_cast<uint32_t>(std::lround(static_cast<float>(area.width) * scale)),
               static_cast<uint32_t>(std::lround(static_cast<float>(area.height) * scale)),
               ResizeFilter::Lanczos3);
    const float actual = static_cast<float>(copy.width) / static_cast<float>(area.width);
    if (!read_with(other, copy, actual) || !read_with(reader, copy, actual))
      return false;
  }
  return other_agrees;
}

} // namespace velunor::scan
