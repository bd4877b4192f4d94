#include "scan/read/read_check.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "scan/core/image_ops.h"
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

class PlatformWitnessReaders final : public WitnessReaders {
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

// A read under check and where its witnesses look.
struct Hearing {
  const GrayImage &picture;
  const std::string &text;
  EanReader reader, other;
  SymbolQuad place;
  PixelBox area;
  GrayImage plain; // the area as it is
  float tolerance; // how far from the place (pixels) a read may lie and still be of this code
  const WitnessReaders &readers;
};

std::vector<SymbolRead> reads_of(const Hearing &h, EanReader who, const GrayImage &copy) {
  if (who == EanReader::Second)
    return h.readers.second(copy);
  std::vector<SymbolRead> reads;
  if (auto read = h.readers.multi_format(copy))
    reads.push_back(std::move(*read));
  return reads;
}

// What `reads` say of the text: another 13-digit text contradicts, the same text agrees; reads
// that `of_this_code` does not take say nothing.
template <class Take>
Opinion said_by(const Hearing &h, const std::vector<SymbolRead> &reads, Take of_this_code) {
  Opinion said = Opinion::Abstains;
  for (const SymbolRead &read : reads) {
    if (!is_ean13_text(read.text) || !of_this_code(read))
      continue;
    if (read.text != h.text)
      return Opinion::Contradicts;
    said = Opinion::Agrees;
  }
  return said;
}

// What reads of `copy`, the area at `scale`, say of the text: only reads on the symbol itself
// count.
Opinion heard(const Hearing &h, const std::vector<SymbolRead> &reads, float scale) {
  return said_by(h, reads, [&](const SymbolRead &read) {
    if (read.points.empty())
      return false;
    PointF centre{0, 0};
    for (const PointF &p : read.points)
      centre = centre + p;
    const auto n = static_cast<float>(read.points.size());
    centre = {centre.x / n / scale + static_cast<float>(h.area.x),
              centre.y / n / scale + static_cast<float>(h.area.y)};
    return inside(h.place, centre, h.tolerance);
  });
}

// The other reader on the code straightened and averaged across its bars: every read of that
// picture is of this code. Printing spreads the ink: bars come out wider than the spaces between
// them, and the multi-format reader, which measures single bars and spaces, loses such codes; it
// also reads the straightened code cut at a dark threshold, which keeps only the bars' cores.
Opinion straightened_witness(const Hearing &h) {
  const GrayImage straight =
      straightened_code(h.picture, h.place, kAreaMargin, kStraightSamples, kStraightRows);
  if (straight.empty())
    return Opinion::Abstains;
  std::vector<SymbolRead> reads;
  if (h.other == EanReader::Second) {
    reads = h.readers.second(straight);
  } else {
    for (const bool dark_cut : {false, true})
      if (auto read = h.readers.multi_format(dark_cut ? bar_cores(straight) : straight)) {
        const bool agrees = read->text == h.text;
        reads.push_back(std::move(*read));
        if (agrees)
          break;
      }
  }
  return said_by(h, reads, [](const SymbolRead &) { return true; });
}

// Both readers on enlarged copies of the area: another text from either contradicts, the same
// text from the other reader agrees.
Opinion enlarged_witness(const Hearing &h) {
  Opinion said = Opinion::Abstains;
  const float longer = static_cast<float>(std::max(h.area.width, h.area.height));
  for (float scale : kCopyScales) {
    scale = std::min(scale, kLargestCopy / longer);
    if (scale < kSmallestCopyScale)
      break;
    const GrayImage copy = resize(
        h.plain, static_cast<uint32_t>(std::lround(static_cast<float>(h.area.width) * scale)),
        static_cast<uint32_t>(std::lround(static_cast<float>(h.area.height) * scale)),
        ResizeFilter::Lanczos3);
    const float actual = static_cast<float>(copy.width) / static_cast<float>(h.area.width);
    const Opinion other = heard(h, reads_of(h, h.other, copy), actual);
    if (other == Opinion::Contradicts ||
        heard(h, reads_of(h, h.reader, copy), actual) == Opinion::Contradicts)
      return Opinion::Contradicts;
    if (other == Opinion::Agrees)
      said = Opinion::Agrees;
  }
  return said;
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

SymbolQuad place_of_read(const GrayImage &picture, EanReader reader,
                         std::span<const PointF> points) {
  if (reader == EanReader::MultiFormat && points.size() >= 2)
    return bars_of_scan_line(picture, points[0], points[1]);
  return bars_of_scan_points(picture, points);
}

const WitnessReaders &platform_witness_readers() {
  static const PlatformWitnessReaders readers;
  return readers;
}

CheckTrace check_ean13(const GrayImage &picture, const std::string &text, EanReader reader,
                       const SymbolQuad &place, const WitnessReaders &readers) {
  CheckTrace trace;
  trace.place = place;
  if (picture.empty() || !valid_ean13(text))
    return trace;
  const SymbolQuad &q = place;
  const float length =
      std::max({distance(q[0], q[1]), distance(q[1], q[2]), distance(q[0], q[3]), kShortestLength});
  const PixelBox area = area_around(q, kAreaMargin * length, picture.width, picture.height);
  if (area.width == 0 || area.height == 0)
    return trace;
  const Hearing h{picture,
                  text,
                  reader,
                  reader == EanReader::MultiFormat ? EanReader::Second : EanReader::MultiFormat,
                  q,
                  area,
                  crop(picture, area.x, area.y, area.width, area.height),
                  kCentreTolerance * length,
                  readers};
  // 2. The witnesses, cheapest first: the first that does not abstain decides, except that the
  // bars are heard whenever the other reader has not already refused the read.
  const auto decides = [&](Opinion said) {
    trace.verdict = said;
    return said != Opinion::Abstains;
  };
  trace.other_reader = heard(h, reads_of(h, h.other, h.plain), 1.0f);
  if (trace.other_reader == Opinion::Contradicts) {
    trace.verdict = Opinion::Contradicts;
    return trace;
  }
  // Two readers can misread a code alike (a code slanted far in perspective): the other reader's
  // agreement stands only where the bars do not clearly contradict it.
  const bool agreed = trace.other_reader == Opinion::Agrees;
  trace.bars =
      fit_ean13_bars(picture, q, text, agreed ? BarQuestion::Contradiction : BarQuestion::Opinion);
  trace.bar_opinion = trace.bars ? judge_bars(*trace.bars) : Opinion::Abstains;
  if (agreed) {
    decides(trace.bar_opinion == Opinion::Contradicts ? Opinion::Contradicts : Opinion::Agrees);
    return trace;
  }
  if (decides(trace.bar_opinion))
    return trace;
  if (decides(trace.straightened = straightened_witness(h)))
    return trace;
  if (h.other == EanReader::MultiFormat &&
      decides(trace.cores = heard(h, reads_of(h, h.other, bar_cores(h.plain)), 1.0f)))
    return trace;
  // 3. The verdict rests on the enlarged copies.
  decides(trace.enlarged = enlarged_witness(h));
  return trace;
}

bool confirm_ean13(const GrayImage &picture, const std::string &text, EanReader reader,
                   const SymbolQuad &place, const WitnessReaders &readers) {
  return check_ean13(picture, text, reader, place, readers).verdict == Opinion::Agrees;
}

} // namespace velunor::scan
