/*
 * Does the arithmetic between the network's raw numbers and the surviving boxes, without shared
 * state. A score goes through sigmoid and passes_threshold, its box through map_box and
 * to_pixel_box, and the collected boxes end in suppress_overlaps, which compares pairs by overlap.
 */
#include "scan/model/yolo_boxes.h"

#include <algorithm>
#include <cmath>

#include "scan/core/saturating.h"

namespace velunor::scan {

// A logit of 0 gives 0.5, and about -1.0986 gives the threshold of 0.25. For a very low logit the
// exponential becomes infinite and the result 0.
float sigmoid(float logit) { return 1.0f / (1.0f + std::exp(-logit)); }

bool passes_threshold(float score) { return score > kScoreThreshold; }

MappedBox map_box(const Letterbox &box, uint32_t width, uint32_t height, float cx, float cy,
                  float bw, float bh) {
  const double side = kDetectorSide;
  const double s = box.scale;
  const double w0 = static_cast<double>(bw) * side;
  const double h0 = static_cast<double>(bh) * side;
  MappedBox m;
  // Goes from centre to left edge in input pixels, takes off the padding, then undoes the scale.
  // With scale 0.5 and left 0, cx 0.5 and bw 0.25 give (240 - 60 - 0) / 0.5 = 360 and a width of
  // 240.
  m.x = (static_cast<double>(cx) * side - w0 * 0.5 - box.left) / s;
  m.y = (static_cast<double>(cy) * side - h0 * 0.5 - box.top) / s;
  m.width = w0 / s;
  m.height = h0 / s;
  // fmax/fmin take the other operand when one is not a number.
  m.x = std::fmin(static_cast<double>(width) - 1.0, std::fmax(m.x, 0.0));
  m.y = std::fmin(static_cast<double>(height) - 1.0, std::fmax(m.y, 0.0));
  // Uses the clamped x, so it has to follow the clamping. A width that is not a number becomes the
  // whole distance to the right edge.
  m.width = std::fmin(m.width, static_cast<double>(width) - m.x);
  m.height = std::fmin(m.height, static_cast<double>(height) - m.y);
  return m;
}

PixelBox to_pixel_box(const MappedBox &box) {
  return {saturate_u32(box.x), saturate_u32(box.y), saturate_u32(box.width),
          saturate_u32(box.height)};
}

double overlap(const PixelBox &a, const PixelBox &b) {
  const int64_t ax2 = int64_t{a.x} + a.width, bx2 = int64_t{b.x} + b.width;
  const int64_t ay2 = int64_t{a.y} + a.height, by2 = int64_t{b.y} + b.height;
  const int64_t ix = std::min(ax2, bx2) - std::max<int64_t>(a.x, b.x);
  const int64_t iy = std::min(ay2, by2) - std::max<int64_t>(a.y, b.y);
  if (ix <= 0 || iy <= 0)
    return 0.0;
  // Whole-pixel areas of large boxes exceed 64 bits: areas in double precision (exact below
  // 2^53 square pixels, a relative error of 1e-16 beyond).
  const double inter = static_cast<double>(ix) * static_cast<double>(iy);
  // Positive ix and iy mean that both boxes have an area, so the division is never by zero. Two 10
  // × 10 boxes shifted by 5 share 50 of 150 pixels, which gives 1/3.
  const double area =
      static_cast<double>(a.width) * a.height + static_cast<double>(b.width) * b.height - inter;
  return inter / area;
}

// The order of the boxes decides: if A overlaps B and B overlaps C too much, but A and C do not, A
// drops B and C stays.
std::vector<bool> suppress_overlaps(std::span<const PixelBox> boxes) {
  std::vector<bool> kept(boxes.size(), true);
  for (size_t i = 0; i < boxes.size(); ++i) {
    if (!kept[i])
      continue;
    for (size_t j = i + 1; j < boxes.size(); ++j)
      if (kept[j] && overlap(boxes[i], boxes[j]) > kOverlapLimit)
        kept[j] = false;
  }
  return kept;
}

} // namespace velunor::scan
