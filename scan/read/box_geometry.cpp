#include "scan/read/box_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velunor::scan {

namespace {

// Truncation toward zero into 32 bits: negative and not-a-number give 0, too large the maximum.
uint32_t to_u32(float v) {
  if (!(v > 0.0f))
    return 0;
  if (v >= 4294967296.0f)
    return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

// One axis of points_box: start and length.
std::pair<float, float> padded_span(float lo, float hi, float limit) {
  float start = std::max(lo - 10.0f, 0.0f);
  const float end = std::min(hi + 10.0f, limit);
  const float length = end - start;
  if (length < 200.0f)
    start = std::max(start - (200.0f - length) * 0.5f, 0.0f);
  return {start, std::max(length, 200.0f)};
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
  const uint32_t x0 = std::min(box.x > 10 ? box.x - 10 : 0u, width);
  const uint32_t y0 = std::min(box.y > 10 ? box.y - 10 : 0u, height);
  const uint64_t w = std::min<uint64_t>(uint64_t{box.width} + 20, width - x0);
  const uint64_t h = std::min<uint64_t>(uint64_t{box.height} + 20, height - y0);
  return {x0, y0, static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
}

uint32_t identifier_strip_width(uint32_t width) {
  const auto quarter = static_cast<uint32_t>(static_cast<float>(width) * 0.25f);
  return std::min(std::max(quarter, 50u), width);
}

} // namespace velunor::scan
