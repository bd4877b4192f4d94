#pragma once
// The small pieces of geometry of the decoding roads: the box drawn around a code's result
// points, the cut-out around a detector box, the identifier strips of a sheet.

#include <cstdint>
#include <span>
#include <vector>

#include "scan/core/barcode_result.h"
#include "scan/core/point.h"
#include "scan/read/reader_point.h"

namespace velunor::scan {

// A reader's integer point as a point of the geometry.
inline PointF to_point(ReaderPoint p) { return {static_cast<float>(p.x), static_cast<float>(p.y)}; }
// A reader's points, in the same order.
inline std::vector<PointF> to_points(std::span<const ReaderPoint> points) {
  std::vector<PointF> out;
  out.reserve(points.size());
  for (const ReaderPoint &p : points)
    out.push_back(to_point(p));
  return out;
}

// Direction of the line from p0 to p1 in image coordinates (y downwards), −π to π.
float points_angle(PointF p0, PointF p1);

// The box reported for a code found at `points` in a width × height picture: 10 pixels of margin,
// clipped to the picture, then widened (and heightened) to at least 200 pixels about its
// centre, stopping at the left (top) edge only; so it may reach beyond the right or bottom edge.
// At least one point is needed.
PixelBox points_box(std::span<const PointF> points, uint32_t width, uint32_t height);

// The cut-out read for a detector box: 10 pixels of margin on every side, clipped to the
// width × height picture (a box starting within 10 pixels of an edge starts its cut-out there).
PixelBox cutout_rect(const PixelBox &box, uint32_t width, uint32_t height);

// Width of the left and right strips searched for the sheet identifier: a quarter of the
// picture, at least 50 pixels, at most the whole width.
uint32_t identifier_strip_width(uint32_t width);

} // namespace velunor::scan
