#include "scan/read/symbol_area.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace velunor::scan {

namespace {

// A bar pattern whose correlation with the one on the scan line stays at least this high is the
// same code; blank paper, printed digits under the bars and a neighbouring code fall below.
constexpr float kSamePattern = 0.6f;

// Bilinear sample; false outside the picture.
bool sample(const GrayImage &grey, PointF p, float &out) {
  if (!(p.x >= 0 && p.y >= 0 && p.x <= static_cast<float>(grey.width - 1) &&
        p.y <= static_cast<float>(grey.height - 1)))
    return false;
  const auto x0 = static_cast<uint32_t>(p.x), y0 = static_cast<uint32_t>(p.y);
  const uint32_t x1 = std::min(x0 + 1, grey.width - 1), y1 = std::min(y0 + 1, grey.height - 1);
  const float fx = p.x - static_cast<float>(x0), fy = p.y - static_cast<float>(y0);
  const auto at = [&](uint32_t x, uint32_t y) {
    return static_cast<float>(grey.pixels[static_cast<size_t>(y) * grey.width + x]);
  };
  out = (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) +
        (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
  return true;
}

// The grey profile along p0 → p1 shifted by `offset` across; empty when it leaves the picture.
std::vector<float> profile(const GrayImage &grey, PointF p0, PointF p1, PointF across, float offset,
                           size_t count) {
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(count - 1);
    if (!sample(grey, p0 + (p1 - p0) * t + across * offset, values[i]))
      return {};
  }
  return values;
}

float correlation(const std::vector<float> &a, const std::vector<float> &b) {
  const auto n = static_cast<float>(a.size());
  float ma = 0, mb = 0;
  for (size_t i = 0; i < a.size(); ++i)
    ma += a[i], mb += b[i];
  ma /= n, mb /= n;
  float ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ab += (a[i] - ma) * (b[i] - mb);
    aa += (a[i] - ma) * (a[i] - ma);
    bb += (b[i] - mb) * (b[i] - mb);
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0f;
}

std::vector<cv::Point2f> to_cv(const SymbolQuad &q) {
  std::vector<cv::Point2f> out;
  for (const PointF &p : q)
    out.emplace_back(p.x, p.y);
  // OpenCV wants a consistent turning direction; reverse a clockwise-in-maths quad.
  if (cv::contourArea(out, true) < 0)
    std::reverse(out.begin(), out.end());
  return out;
}

} // namespace

SymbolQuad bars_around_scan_line(const GrayImage &grey, PointF p0, PointF p1) {
  const PointF along = p1 - p0;
  const float length = std::hypot(along.x, along.y);
  if (length < 1.0f || grey.empty())
    return {p0, p1, p1, p0};
  const PointF unit{along.x / length, along.y / length};
  const PointF across{-unit.y, unit.x};
  const size_t count = std::clamp<size_t>(static_cast<size_t>(length), 16, 2048);
  const std::vector<float> line = profile(grey, p0, p1, across, 0.0f, count);
  // Followed row by row to either side, each row compared with the scan line itself. The scan
  // line need not cross the bars at a right angle (a code seen turned), so the pattern may be
  // found shifted along the line; the shift grows row by row with the slant of the bars.
  float reach[2] = {1.0f, 1.0f};
  float slant[2] = {0.0f, 0.0f}; // shift along the line at the far end of each side
  constexpr float kShifts[] = {0.0f, -0.25f, 0.25f, -0.5f, 0.5f};
  if (!line.empty()) {
    for (int side = 0; side < 2; ++side) {
      const float sign = side == 0 ? -1.0f : 1.0f;
      float shift = 0.0f;
      int misses = 0;
      for (float d = 1.0f; d <= length; d += 1.0f) {
        float best = -1.0f, best_shift = 0.0f;
        bool inside_picture = false;
        for (float step : kShifts) {
          const PointF moved = unit * (shift + step);
          const auto row = profile(grey, p0 + moved, p1 + moved, across, sign * d, count);
          if (row.empty())
            continue;
          inside_picture = true;
          const float c = correlation(line, row);
          if (c > best)
            best = c, best_shift = step;
        }
        if (!inside_picture)
          break;
        if (best >= kSamePattern) {
          shift += best_shift;
          reach[side] = d;
          slant[side] = shift;
          misses = 0;
        } else if (++misses == 2) { // one bad row (noise, a scratch) does not end the bars
          break;
        }
      }
    }
  }
  const PointF low = across * -reach[0] + unit * slant[0];
  const PointF high = across * reach[1] + unit * slant[1];
  return {p0 + low, p1 + low, p1 + high, p0 + high};
}

SymbolQuad bars_around_points(const GrayImage &grey, std::span<const PointF> points) {
  const SymbolQuad box = bounding_quad(points);
  const auto x0 = static_cast<int>(std::clamp(std::floor(box[0].x), 0.0f, float(grey.width)));
  const auto y0 = static_cast<int>(std::clamp(std::floor(box[0].y), 0.0f, float(grey.height)));
  const auto x1 = static_cast<int>(std::clamp(std::ceil(box[2].x) + 1, 0.0f, float(grey.width)));
  const auto y1 = static_cast<int>(std::clamp(std::ceil(box[2].y) + 1, 0.0f, float(grey.height)));
  if (x1 - x0 < 3 || y1 - y0 < 3)
    return box;
  const cv::Mat picture(static_cast<int>(grey.height), static_cast<int>(grey.width), CV_8UC1,
                        const_cast<uint8_t *>(grey.pixels.data()));
  const cv::Mat part = picture(cv::Rect(x0, y0, x1 - x0, y1 - y0));
  cv::Mat gx, gy;
  cv::Sobel(part, gx, CV_32F, 1, 0);
  cv::Sobel(part, gy, CV_32F, 0, 1);
  const double jxx = gx.dot(gx), jyy = gy.dot(gy), jxy = gx.dot(gy);
  if (jxx + jyy <= 0)
    return box;
  const double angle = 0.5 * std::atan2(2 * jxy, jxx - jyy); // across the bars
  const PointF unit{static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
  const PointF centre{(box[0].x + box[2].x) / 2, (box[0].y + box[2].y) / 2};
  float half = 0.0f;
  for (const PointF &p : points) {
    const PointF d = p - centre;
    half = std::max(half, std::abs(d.x * unit.x + d.y * unit.y));
  }
  return bars_around_scan_line(grey, centre - unit * half, centre + unit * half);
}

GrayImage straightened_code(const GrayImage &grey, const SymbolQuad &bars, float margin,
                            float per_pixel, uint32_t rows) {
  const PointF along = bars[1] - bars[0];
  const float length = std::hypot(along.x, along.y);
  if (length < 1.0f || grey.empty() || per_pixel <= 0.0f || rows == 0)
    return {};
  const PointF unit{along.x / length, along.y / length};
  const float reach = length * (1.0f + 2.0f * margin);
  const auto count = static_cast<uint32_t>(std::min(reach * per_pixel, 8192.0f));
  constexpr int kAcross = 12; // lines averaged, spread over the middle 60% of the bars
  GrayImage out(count, rows);
  float last = 255.0f;
  for (uint32_t i = 0; i < count; ++i) {
    const float t = static_cast<float>(i) / per_pixel - margin * length;
    const PointF on_low = bars[0] + unit * t, on_high = bars[3] + unit * t;
    float sum = 0.0f;
    int taken = 0;
    for (int k = 0; k < kAcross; ++k) {
      const float v = 0.2f + 0.6f * (static_cast<float>(k) + 0.5f) / kAcross;
      float value = 0.0f;
      if (sample(grey, on_low + (on_high - on_low) * v, value))
        sum += value, ++taken;
    }
    // Outside the picture the last value goes on (the paper at the edge).
    last = taken > 0 ? sum / static_cast<float>(taken) : last;
    const auto byte = static_cast<uint8_t>(std::clamp(std::lround(last), 0L, 255L));
    for (uint32_t r = 0; r < rows; ++r)
      out.pixels[static_cast<size_t>(r) * count + i] = byte;
  }
  return out;
}

SymbolQuad bounding_quad(std::span<const PointF> points) {
  float x0 = points[0].x, x1 = x0, y0 = points[0].y, y1 = y0;
  for (const PointF &p : points) {
    x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
  }
  return {PointF{x0, y0}, PointF{x1, y0}, PointF{x1, y1}, PointF{x0, y1}};
}

float quad_area(const SymbolQuad &q) {
  return static_cast<float>(std::abs(cv::contourArea(to_cv(q))));
}

float overlap_area(const SymbolQuad &a, const SymbolQuad &b) {
  std::vector<cv::Point2f> common;
  return cv::intersectConvexConvex(to_cv(a), to_cv(b), common, true);
}

bool same_place(const SymbolQuad &a, const SymbolQuad &b) {
  const float smaller = std::max(std::min(quad_area(a), quad_area(b)), 1.0f);
  return overlap_area(a, b) > 0.25f * smaller;
}

bool inside(const SymbolQuad &q, PointF p, float margin) {
  const std::vector<cv::Point2f> polygon = to_cv(q);
  return cv::pointPolygonTest(polygon, cv::Point2f(p.x, p.y), true) >= -margin;
}

} // namespace velunor::scan
