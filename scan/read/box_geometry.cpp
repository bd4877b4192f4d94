#include "scan/read/box_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velunor::scan {

namespace {

// 2^32, the first value too large for 32 bits (exact as a float).
constexpr float kBeyondU32 = 4294967296.0f;
// Margin around a code's points in its reported box, in pixels.
constexpr float kPointsMargin = 10.0f;
// The reported box is at least this many pixels wide and high.
constexpr float kSmallestPointsBox = 200.0f;
// Margin around a detector box in its cut-out, in pixels on every side.
constexpr uint32_t kCutoutMargin = 10;
// The identifier strips take this fraction of the picture's width ...
constexpr float kStripFraction = 0.25f;
// ... but at least this many pixels.
constexpr uint32_t kNarrowestStrip = 50;

// Truncation toward zero into 32 bits: negative and not-a-number give 0, too large the maximum.
uint32_t to_u32(float v) {
  if (!(v > 0.0f))
    return 0;
  if (v >= kBeyondU32)
    return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

// One axis of points_box: start and length.
std::pair<float, float> padded_span(float lo, float hi, float limit) {
  float start = std::max(lo - kPointsMargin, 0.0f);
  const float end = std::min(hi + kPointsMargin, limit);
  const float length = end - start;
  if (length < kSmallestPointsBox)
    start = std::max(start - (kSmallestPointsBox - length) * 0.5f, 0.0f);
  return {start, std::max(length, kSmallestPointsBox)};
}

} // namespace

float points_angle(PointF p0, PointF p1) { return std::atan2(p1.y - p0.y, p1.x - p0.x); }

PixelBox points_box(std::span<const PointF> points, uint32_t width, uint32_t height) {
  float min_x = points.front().x, max_x = min_x;
  float min_y = points.front().y, max_y = min_y;
  for (const PointF &p : points) {
    min_x = std::min(min_x, p.x);
    max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y);
    max_y = std::max(max_y, p.y);
  }
  const auto [x0, bw] = padded_span(min_x, max_x, static_cast<float>(width));
  const auto [y0, bh] = padded_span(min_y, max_y, static_cast<float>(height));
  return {to_u32(x0), to_u32(y0), to_u32(bw), to_u32(bh)};
}

PixelBox cutout_rect(const PixelBox &box, uint32_t width, uint32_t height) {
  const uint32_t x0 = std::min(box.x > kCutoutMargin ? box.x - kCutoutMargin : 0u, width);
  const uint32_t y0 = std::min(box.y > kCutoutMargin ? box.y - kCutoutMargin : 0u, height);
  const uint64_t w = std::min<uint64_t>(uint64_t{box.width} + 2 * kCutoutMargin, width - x0);
  const uint64_t h = std::min<uint64_t>(uint64_t{box.height} + 2 * kCutoutMargin, height - y0);
  return {x0, y0, static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
}

uint32_t identifier_strip_width(uint32_t width) {
  const auto quarter = static_cast<uint32_t>(static_cast<float>(width) * kStripFraction);
  return std::min(std::max(quarter, kNarrowestStrip), width);
}

} // namespace velunor::scan
