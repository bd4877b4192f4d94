#include "scan/check/read_check.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "scan/check/bar_judgement.h"
#include "scan/check/code_place.h"
#include "scan/check/ean13_symbol.h"
#include "scan/core/barcode_result.h"
#include "scan/core/image_ops.h"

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

float distance(PointF a, PointF b) { return std::hypot(a.x - b.x, a.y - b.y); }

// The upright rectangle around the symbol with its margin, clipped to the picture.
PixelBox area_around(const SymbolQuad &symbol, float margin, uint32_t width, uint32_t height) {
  const SymbolQuad box = bounding_quad(symbol);
  const float x0 = box[0].x, y0 = box[0].y, x1 = box[2].x, y1 = box[2].y;
  const auto clamp_to = [](float v, uint32_t limit) {
    return static_cast<uint32_t>(std::clamp(v, 0.0f, static_cast<float>(limit)));
  };
  const uint32_t left = clamp_to(std::floor(x0 - margin), width);
  const uint32_t top = clamp_to(std::floor(y0 - margin), height);
  return {left, top, clamp_to(std::ceil(x1 + margin) + 1, width) - left,
          clamp_to(std::ceil(y1 + margin) + 1, height) - top};
}

// A read under check and where its witnesses look.
struct ReadUnderCheck {
  const GrayImage &picture;
  const std::string &text;
  EanReader reader, other;
  SymbolQuad place;
  PixelBox area;
  GrayImage plain; // the area as it is
  float tolerance; // how far from the place (pixels) a read may lie and still be of this code
  const WitnessReaders &readers;
};

std::vector<SymbolRead> reads_of(const ReadUnderCheck &subject, EanReader who,
                                 const GrayImage &copy) {
  if (who == EanReader::Second)
    return subject.readers.second(copy);
  std::vector<SymbolRead> reads;
  if (auto read = subject.readers.multi_format(copy))
    reads.push_back(std::move(*read));
  return reads;
}

// What `reads` say of the text: another 13-digit text contradicts, the same text agrees; reads
// that `of_this_code` does not take say nothing.
template <class Take>
Opinion opinion_of_reads(const ReadUnderCheck &subject, const std::vector<SymbolRead> &reads,
                         Take of_this_code) {
  Opinion said = Opinion::Abstains;
  for (const SymbolRead &read : reads) {
    if (!is_ean13_text(read.text) || !of_this_code(read))
      continue;
    if (read.text != subject.text)
      return Opinion::Contradicts;
    said = Opinion::Agrees;
  }
  return said;
}

// What reads of `copy`, the area at `scale`, say of the text: only reads on the symbol itself
// count.
Opinion opinion_at_place(const ReadUnderCheck &subject, const std::vector<SymbolRead> &reads,
                         float scale) {
  return opinion_of_reads(subject, reads, [&](const SymbolRead &read) {
    if (read.points.empty())
      return false;
    PointF centre{0, 0};
    for (const PointF &p : read.points)
      centre = centre + p;
    const auto n = static_cast<float>(read.points.size());
    centre = {centre.x / n / scale + static_cast<float>(subject.area.x),
              centre.y / n / scale + static_cast<float>(subject.area.y)};
    return inside(subject.place, centre, subject.tolerance);
  });
}

// The other reader on the code straightened and averaged across its bars: every read of that
// picture is of this code. Printing spreads the ink: bars come out wider than the spaces between
// them, and the multi-format reader, which measures single bars and spaces, loses such codes; it
// also reads the straightened code cut at a dark threshold, which keeps only the bars' cores.
Opinion straightened_witness(const ReadUnderCheck &subject) {
  const GrayImage straight = straightened_code(subject.picture, subject.place, kAreaMargin,
                                               kStraightSamples, kStraightRows);
  if (straight.empty())
    return Opinion::Abstains;
  std::vector<SymbolRead> reads;
  if (subject.other == EanReader::Second) {
    reads = subject.readers.second(straight);
  } else {
    for (const bool dark_cut : {false, true})
      if (auto read = subject.readers.multi_format(dark_cut ? bar_cores(straight) : straight)) {
        const bool agrees = read->text == subject.text;
        reads.push_back(std::move(*read));
        if (agrees)
          break;
      }
  }
  return opinion_of_reads(subject, reads, [](const SymbolRead &) { return true; });
}

// Both readers on enlarged copies of the area: another text from either contradicts, the same
// text from the other reader agrees.
Opinion enlarged_witness(const ReadUnderCheck &subject) {
  Opinion said = Opinion::Abstains;
  const float longer = static_cast<float>(std::max(subject.area.width, subject.area.height));
  for (float scale : kCopyScales) {
    scale = std::min(scale, kLargestCopy / longer);
    if (scale < kSmallestCopyScale)
      break;
    const GrayImage copy =
        resize(subject.plain,
               static_cast<uint32_t>(std::lround(static_cast<float>(subject.area.width) * scale)),
               static_cast<uint32_t>(std::lround(static_cast<float>(subject.area.height) * scale)),
               ResizeFilter::Lanczos3);
    const float actual = static_cast<float>(copy.width) / static_cast<float>(subject.area.width);
    const Opinion other = opinion_at_place(subject, reads_of(subject, subject.other, copy), actual);
    if (other == Opinion::Contradicts ||
        opinion_at_place(subject, reads_of(subject, subject.reader, copy), actual) ==
            Opinion::Contradicts)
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
  const ReadUnderCheck subject{picture,
                               text,
                               reader,
                               reader == EanReader::MultiFormat ? EanReader::Second
                                                                : EanReader::MultiFormat,
                               q,
                               area,
                               crop(picture, area.x, area.y, area.width, area.height),
                               kCentreTolerance * length,
                               readers};
  // 2. The witnesses, cheapest first: the first that does not abstain settles the verdict, except
  // that the bars are heard whenever the other reader has not already refused the read.
  // settled_by: the witness's opinion taken as the verdict; true unless it abstains.
  const auto settled_by = [&](Opinion said) {
    trace.verdict = said;
    return said != Opinion::Abstains;
  };
  trace.other_reader =
      opinion_at_place(subject, reads_of(subject, subject.other, subject.plain), 1.0f);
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
    settled_by(trace.bar_opinion == Opinion::Contradicts ? Opinion::Contradicts : Opinion::Agrees);
    return trace;
  }
  if (settled_by(trace.bar_opinion))
    return trace;
  if (settled_by(trace.straightened = straightened_witness(subject)))
    return trace;
  if (subject.other == EanReader::MultiFormat &&
      settled_by(trace.cores = opinion_at_place(
                     subject, reads_of(subject, subject.other, bar_cores(subject.plain)), 1.0f)))
    return trace;
  // 3. The verdict rests on the enlarged copies.
  settled_by(trace.enlarged = enlarged_witness(subject));
  return trace;
}

bool confirm_ean13(const GrayImage &picture, const std::string &text, EanReader reader,
                   const SymbolQuad &place, const WitnessReaders &readers) {
  return check_ean13(picture, text, reader, place, readers).verdict == Opinion::Agrees;
}

} // namespace velunor::scan
