#pragma once
// From the network's queries to boxes in picture pixels: score threshold, mapping back through
// the letterbox, clamping to the picture, and suppression of overlapping boxes.

#include <cstdint>
#include <span>
#include <vector>

#include "scan/core/barcode_result.h"
#include "scan/model/yolo_input.h"

namespace velunor::scan {

inline constexpr float kScoreThreshold = 0.25f;
inline constexpr double kOverlapLimit = 0.5;

// 1 / (1 + e^-logit) in 32-bit float.
float sigmoid(float logit);
// score > 0.25, strictly; not-a-number fails.
bool passes_threshold(float score);

// A box in picture pixels, clamped, before conversion to whole pixels.
struct MappedBox {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// The query's box (centre x, centre y, width, height as fractions of the 480 × 480 input) on a
// W × H picture placed as `box` says. The left and top edges are clamped into the picture and
// the width and height cut at the right and bottom edges (but not shortened by the left or top
// clamp).
MappedBox map_box(const Letterbox &box, uint32_t width, uint32_t height, float cx, float cy,
                  float bw, float bh);
// Each value truncated toward zero and saturated to unsigned 32-bit.
PixelBox to_pixel_box(const MappedBox &box);

// Intersection over union of two boxes in whole pixels; 0 when they do not overlap (touching
// edges do not overlap).
double overlap(const PixelBox &a, const PixelBox &b);
// Which boxes survive, in order: a kept box drops every later kept box that it overlaps by more
// than half. Dropped boxes drop nothing.
std::vector<bool> suppress_overlaps(std::span<const PixelBox> boxes);

} // namespace velunor::scan
