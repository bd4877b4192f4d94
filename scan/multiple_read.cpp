#include "scan/multiple_read.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <tbb/parallel_for.h>

#include "scan/region_finder.h"
#include "scan/zxing_reader.h"

namespace velunor::scan {

namespace {

constexpr float kMarginFraction = 0.15f; // margin around a region, of its longer side
constexpr int kMarginPixels = 8;         // plus this many pixels
constexpr int kEnlargeBelow = 300;       // cut-outs with a shorter longer side are read at 2×
constexpr int kMaxReadsPerRegion = 6;    // codes read out of one region at most
constexpr float kMaskGrowth = 0.08f;     // a found code is painted out this much larger...
constexpr float kMaskPixels = 4.0f;      // ...and by this many pixels more
// Last of all the whole picture is read, reduced to this longer side: it catches a code too
// large for the region finder (a close-up that fills the frame).
constexpr int kWholeSide = 800;

bool is_linear(std::optional<BarcodeFormat> format) {
  return format == BarcodeFormat::Ean13 || format == BarcodeFormat::Code128;
}

PointF operator+(PointF a, PointF b) { return {a.x + b.x, a.y + b.y}; }
PointF operator-(PointF a, PointF b) { return {a.x - b.x, a.y - b.y}; }
PointF operator*(PointF a, float f) { return {a.x * f, a.y * f}; }
float dot(PointF a, PointF b) { return a.x * b.x + a.y * b.y; }

// A single read of a linear code gives its scan line (a quadrilateral about one pixel high).
// Widen it across the bars to the extent of the region around it, so that the code's box and
// its painted-out area cover the whole symbol. At most the code's length each way (the scan line
// may lie anywhere along the bars; a region may hold more than one code).
std::array<PointF, 4> widen_scan_line(const std::array<PointF, 4> &quad, const cv::Rect2f &region) {
  const PointF p0 = quad[0], p1 = quad[1];
  const PointF along = p1 - p0;
  const float length = std::hypot(along.x, along.y);
  if (length < 1.0f)
    return quad;
  const PointF across{-along.y / length, along.x / length};
  float low = 0.0f, high = 0.0f;
  const std::array<PointF, 4> corners = {PointF{region.x, region.y},
                                         PointF{region.x + region.width, region.y},
                                         PointF{region.x + region.width, region.y + region.height},
                                         PointF{region.x, region.y + region.height}};
  for (const PointF &c : corners) {
    low = std::min(low, dot(c - p0, across));
    high = std::max(high, dot(c - p0, across));
  }
  for (const PointF &q : quad) {
    low = std::min(low, dot(q - p0, across));
    high = std::max(high, dot(q - p0, across));
  }
  low = std::max(low, -length);
  high = std::min(high, length);
  return {p0 + across * low, p1 + across * low, p1 + across * high, p0 + across * high};
}

void paint_out(cv::Mat &cut, const std::array<PointF, 4> &quad) {
  PointF centre{0, 0};
  for (const PointF &q : quad)
    centre = centre + q * 0.25f;
  std::array<cv::Point, 4> polygon;
  for (size_t i = 0; i < 4; ++i) {
    const PointF out = quad[i] - centre;
    const float length = std::max(std::hypot(out.x, out.y), 1e-3f);
    const PointF grown = quad[i] + out * kMaskGrowth + out * (kMaskPixels / length);
    polygon[i] = {static_cast<int>(std::lround(grown.x)), static_cast<int>(std::lround(grown.y))};
  }
  cv::fillConvexPoly(cut, polygon.data(), 4, cv::Scalar(255));
}

float polygon_extent(const std::array<PointF, 4> &quad) {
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
  float factor = longer < kEnlargeBelow ? 2.0f : 1.0f;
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

  const cv::Rect2f region_in_cut((static_cast<float>(region.x) - rect.x) * factor,
                                 (static_cast<float>(region.y) - rect.y) * factor,
                                 static_cast<float>(region.width) * factor,
                                 static_cast<float>(region.height) * factor);
  const float cut_area = static_cast<float>(cut.width) * static_cast<float>(cut.height);

  std::vector<CodeRead> found;
  for (int n = 0; n < kMaxReadsPerRegion; ++n) {
    const auto read = zxing_read(cut, build_hints(format_hint));
    if (!read)
      break;
    std::array<PointF, 4> quad;
    for (size_t i = 0; i < 4; ++i)
      quad[i] = {static_cast<float>(read->points[i].x), static_cast<float>(read->points[i].y)};
    if (is_linear(read->format) && !whole)
      quad = widen_scan_line(quad, region_in_cut);

    CodeRead code{read->text, read->format, {}};
    for (const PointF &q : quad)
      code.points.push_back(
          {q.x / factor + static_cast<float>(rect.x), q.y / factor + static_cast<float>(rect.y)});
    found.push_back(std::move(code));

    paint_out(cut_mat, quad);
    if (cut_area < 2.0f * polygon_extent(quad))
      break; // no room left for another code
  }
  return found;
}

PointF centre_of(const CodeRead &code) {
  PointF c{0, 0};
  for (const PointF &p : code.points)
    c = c + p * (1.0f / static_cast<float>(code.points.size()));
  return c;
}

float reach_of(const CodeRead &code) {
  float reach = 0;
  for (const PointF &a : code.points)
    for (const PointF &b : code.points)
      reach = std::max(reach, std::hypot(a.x - b.x, a.y - b.y));
  return reach;
}

// The same code read through two overlapping regions: same text, centres close together.
bool same_code(const CodeRead &a, const CodeRead &b) {
  if (a.text != b.text || a.points.empty() || b.points.empty())
    return false;
  const PointF d = centre_of(a) - centre_of(b);
  const float near = 0.5f * std::max({reach_of(a), reach_of(b), 8.0f});
  return std::hypot(d.x, d.y) < near;
}

} // namespace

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
    tbb::parallel_for(size_t{0}, regions.size(), [&](size_t i) {
      try {
        per_region[i] = read_region(source, regions[i], format_hint, i + 1 == regions.size());
      } catch (...) {
        // A region that cannot be read (allocation, image library) adds nothing.
      }
    });
    std::vector<CodeRead> codes;
    for (auto &found : per_region)
      for (CodeRead &code : found)
        if (std::none_of(codes.begin(), codes.end(),
                         [&](const CodeRead &kept) { return same_code(kept, code); }))
          codes.push_back(std::move(code));
    return codes;
  } catch (...) {
    return {};
  }
}

} // namespace velunor::scan
