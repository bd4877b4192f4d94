#include "scan/read/multiple_read.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <tbb/parallel_for.h>

#include "common/thread_handoff.h"
#include "scan/check/code_place.h"
#include "scan/check/ean13_symbol.h"
#include "scan/check/read_check.h"
#include "scan/check/symbol_quad.h"
#include "scan/read/region_finder.h"
#include "scan/read/witness_readers.h"
#include "scan/read/zxing_reader.h"

namespace velunor::scan {

namespace {

constexpr float kMarginFraction = 0.15f;   // margin around a region, of its longer side
constexpr int kMarginPixels = 8;           // plus this many pixels
constexpr int kEnlargeCutOutBelow = 300;   // cut-outs with a shorter longer side are enlarged...
constexpr float kCutOutEnlargement = 2.0f; // ...this many times
constexpr int kMaxReadsPerRegion = 6;      // codes read out of one region at most
constexpr float kMaskGrowth = 0.02f;       // a found code is painted out this much larger...
constexpr float kMaskPixels = 3.0f;        // ...and by this many pixels more (a code close beside
                                           // it must survive)
// A corner closer to the code's centre than this (pixels) is pushed out as if this far from it.
constexpr float kNearestCorner = 1e-3f;
// Last of all the whole picture is read, reduced to this longer side: it catches a code too
// large for the region finder (a close-up that fills the frame).
constexpr int kWholeSide = 800;
// Reading a region stops once the last code found takes more than 1 / kRoomForAnother of the
// region's area.
constexpr float kRoomForAnother = 2.0f;

bool is_linear(std::optional<BarcodeFormat> format) {
  return format == BarcodeFormat::Ean13 || format == BarcodeFormat::Code128;
}

// Where the read symbol lies in the cut-out: a single read of a linear code gives its scan line,
// from which the bars around it are found; a matrix code gives its corners.
SymbolQuad symbol_of(const GrayImage &cut, const ZxingRead &read) {
  if (is_linear(read.format))
    return bars_around_scan_line(cut, to_point(read.points[0]), to_point(read.points[1]));
  return {to_point(read.points[0]), to_point(read.points[1]), to_point(read.points[2]),
          to_point(read.points[3])};
}

void paint_out(cv::Mat &cut, const SymbolQuad &quad) {
  PointF centre{0, 0};
  for (const PointF &q : quad)
    centre = centre + q * 0.25f;
  std::array<cv::Point, 4> polygon;
  for (size_t i = 0; i < 4; ++i) {
    const PointF out = quad[i] - centre;
    const float length = std::max(std::hypot(out.x, out.y), kNearestCorner);
    const PointF grown = quad[i] + out * kMaskGrowth + out * (kMaskPixels / length);
    polygon[i] = {static_cast<int>(std::lround(grown.x)), static_cast<int>(std::lround(grown.y))};
  }
  cv::fillConvexPoly(cut, polygon.data(), 4, cv::Scalar(255));
}

float polygon_extent(const SymbolQuad &quad) {
  float lo_x = quad[0].x, hi_x = lo_x, lo_y = quad[0].y, hi_y = lo_y;
  for (const PointF &q : quad) {
    lo_x = std::min(lo_x, q.x);
    hi_x = std::max(hi_x, q.x);
    lo_y = std::min(lo_y, q.y);
    hi_y = std::max(hi_y, q.y);
  }
  return (hi_x - lo_x + 1.0f) * (hi_y - lo_y + 1.0f);
}

// Reads the codes of one region: its cut-out with a margin, enlarged when small, read again
// after each found code is painted out while there is room for another one.
std::vector<CodeRead> read_region(const cv::Mat &source, const PixelBox &region,
                                  std::optional<BarcodeFormat> format_hint, bool whole) {
  const int side = static_cast<int>(std::max(region.width, region.height));
  const int margin = whole ? 0 : kMarginPixels + static_cast<int>(kMarginFraction * side);
  const cv::Rect rect =
      cv::Rect(static_cast<int>(region.x) - margin, static_cast<int>(region.y) - margin,
               static_cast<int>(region.width) + 2 * margin,
               static_cast<int>(region.height) + 2 * margin) &
      cv::Rect(0, 0, source.cols, source.rows);
  if (rect.area() <= 0)
    return {};
  const int longer = std::max(rect.width, rect.height);
  float factor = longer < kEnlargeCutOutBelow ? kCutOutEnlargement : 1.0f;
  if (whole)
    factor = std::min(1.0f, static_cast<float>(kWholeSide) / static_cast<float>(longer));
  if (static_cast<int>(rect.width * factor) < 1 || static_cast<int>(rect.height * factor) < 1)
    return {};

  GrayImage cut(static_cast<uint32_t>(rect.width * factor),
                static_cast<uint32_t>(rect.height * factor));
  cv::Mat cut_mat(static_cast<int>(cut.height), static_cast<int>(cut.width), CV_8UC1,
                  cut.pixels.data());
  if (factor > 1.0f)
    cv::resize(source(rect), cut_mat, cut_mat.size(), 0, 0, cv::INTER_LINEAR);
  else if (factor < 1.0f)
    cv::resize(source(rect), cut_mat, cut_mat.size(), 0, 0, cv::INTER_AREA);
  else
    source(rect).copyTo(cut_mat);

  std::vector<CodeRead> found = read_repeatedly(cut, format_hint);
  for (CodeRead &code : found)
    for (PointF &q : code.points)
      q = {q.x / factor + static_cast<float>(rect.x), q.y / factor + static_cast<float>(rect.y)};
  return found;
}

SymbolQuad quad_of(const CodeRead &code) {
  if (code.points.size() == 4)
    return {code.points[0], code.points[1], code.points[2], code.points[3]};
  return bounding_quad(code.points);
}

// `kept` widened to take in `other`, a read of the same symbol that reaches beyond it: the
// rectangle around both in the frame of `kept` (along its first two corners, across towards its
// fourth), so that its direction stays.
void take_in(CodeRead &kept, const CodeRead &other) {
  const SymbolQuad mine = quad_of(kept), theirs = quad_of(other);
  if (std::all_of(theirs.begin(), theirs.end(),
                  [&](const PointF &p) { return inside(mine, p, 1.0f); }))
    return;
  const PointF origin = mine[0], along = mine[1] - mine[0];
  const float length = std::hypot(along.x, along.y);
  if (length < 1.0f)
    return;
  const PointF unit{along.x / length, along.y / length};
  PointF normal{-unit.y, unit.x};
  const PointF towards_fourth = mine[3] - origin;
  if (towards_fourth.x * normal.x + towards_fourth.y * normal.y < 0)
    normal = normal * -1.0f;
  float lo_a = 0, hi_a = 0, lo_c = 0, hi_c = 0;
  for (const SymbolQuad *q : {&mine, &theirs})
    for (const PointF &p : *q) {
      const PointF d = p - origin;
      const float a = d.x * unit.x + d.y * unit.y, c = d.x * normal.x + d.y * normal.y;
      lo_a = std::min(lo_a, a), hi_a = std::max(hi_a, a);
      lo_c = std::min(lo_c, c), hi_c = std::max(hi_c, c);
    }
  kept.points = {origin + unit * lo_a + normal * lo_c, origin + unit * hi_a + normal * lo_c,
                 origin + unit * hi_a + normal * hi_c, origin + unit * lo_a + normal * hi_c};
}

} // namespace

std::vector<CodeRead> read_repeatedly(GrayImage &picture,
                                      std::optional<BarcodeFormat> format_hint) {
  cv::Mat mat(static_cast<int>(picture.height), static_cast<int>(picture.width), CV_8UC1,
              picture.pixels.data());
  const float area = static_cast<float>(picture.width) * static_cast<float>(picture.height);
  std::vector<CodeRead> found;
  const auto confirmed = [&](const ZxingRead &read, const SymbolQuad &quad) {
    return read.format != BarcodeFormat::Ean13 ||
           confirm_ean13(picture, read.text, EanReader::MultiFormat, quad,
                         platform_witness_readers());
  };
  for (int n = 0; n < kMaxReadsPerRegion; ++n) {
    std::optional<ZxingRead> read = zxing_read(picture, build_hints(format_hint));
    std::optional<SymbolQuad> quad;
    bool keep = false;
    if (read) {
      quad = symbol_of(picture, *read);
      keep = confirmed(*read, *quad);
    }
    if (!keep && (!read || read->format == BarcodeFormat::Ean13)) {
      // Ink spread (bars printed wider than the spaces) makes the reader take a bar one module
      // too wide, or keeps it from the code altogether; the cores of the bars read right.
      auto cores = zxing_read(bar_cores(picture), build_hints(format_hint));
      if (cores && cores->format == BarcodeFormat::Ean13) {
        const SymbolQuad cores_quad = symbol_of(picture, *cores);
        if (!quad || same_place(*quad, cores_quad)) {
          keep = confirmed(*cores, cores_quad);
          read = std::move(cores);
          quad = cores_quad;
        }
      }
    }
    if (!read)
      break;
    // An EAN-13 that the check does not confirm is painted out unreported, so that the codes
    // around it can still be read.
    if (keep)
      found.push_back({read->text, read->format, {quad->begin(), quad->end()}});
    paint_out(mat, *quad);
    if (area < kRoomForAnother * polygon_extent(*quad))
      break; // no room left for another code
  }
  return found;
}

std::vector<CodeRead> merge_reads(std::vector<std::vector<CodeRead>> per_region,
                                  const GrayImage *picture) {
  std::vector<CodeRead> codes;
  std::vector<bool> conflicted;
  for (auto &found : per_region)
    for (CodeRead &code : found) {
      if (code.points.empty())
        continue;
      bool keep = true;
      const SymbolQuad place = quad_of(code);
      for (size_t k = 0; k < codes.size(); ++k) {
        const SymbolQuad kept_place = quad_of(codes[k]);
        const bool here = same_place(kept_place, place);
        // A crease or a glare across the bars lets them be read in parts one above the other.
        const bool joined = !here && picture && codes[k].text == code.text &&
                            bars_join(*picture, kept_place, place);
        if (!here && !joined)
          continue;
        if (codes[k].text == code.text) {
          // The same code read twice at one place (through two overlapping regions, or parts
          // of its bars one after the other): one code, over the place of both.
          if (keep)
            take_in(codes[k], code);
          keep = false;
        } else if (is_ean13_text(codes[k].text) && is_ean13_text(code.text)) {
          conflicted[k] = true; // one symbol, two product codes: neither can be trusted
          keep = false;
        }
      }
      if (keep) {
        codes.push_back(std::move(code));
        conflicted.push_back(false);
      }
    }
  std::vector<CodeRead> out;
  for (size_t k = 0; k < codes.size(); ++k)
    if (!conflicted[k])
      out.push_back(std::move(codes[k]));
  return out;
}

std::vector<CodeRead> read_all_codes(const GrayImage &gray,
                                     std::optional<BarcodeFormat> format_hint) {
  if (gray.empty() || gray.pixels.size() != static_cast<size_t>(gray.width) * gray.height)
    return {};
  try {
    const cv::Mat source(static_cast<int>(gray.height), static_cast<int>(gray.width), CV_8UC1,
                         const_cast<uint8_t *>(gray.pixels.data()));
    std::vector<PixelBox> regions = find_code_regions(gray);
    regions.push_back({0, 0, gray.width, gray.height});
    std::vector<std::vector<CodeRead>> per_region(regions.size());
    const HandOff to_pool, from_pool;
    to_pool.give();
    // The body is copied into oneTBB's tasks (the range form), so that reading its captures is
    // part of oneTBB's hand-off of the task.
    tbb::parallel_for(tbb::blocked_range<size_t>(0, regions.size()),
                      [&](const tbb::blocked_range<size_t> &range) {
                        to_pool.take();
                        for (size_t i = range.begin(); i != range.end(); ++i) {
                          try {
                            per_region[i] = read_region(source, regions[i], format_hint,
                                                        i + 1 == regions.size());
                          } catch (...) {
                            // A region that cannot be read (allocation, image library) adds
                            // nothing.
                          }
                        }
                        from_pool.give();
                      });
    from_pool.take();
    return merge_reads(std::move(per_region), &gray);
  } catch (...) {
    return {};
  }
}

} // namespace velunor::scan
