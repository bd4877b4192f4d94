/*
 * Measures and compares four-cornered places with OpenCV's polygon functions. The area, overlap
 * and inside tests pass their quads through to_cv first, so corners listed in either turning
 * direction give the same answer. same_place builds on these and works out the overlap only when
 * neither quad holds the other's centre.
 */
#include "scan/check/symbol_quad.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace velunor::scan {

namespace {

// Two symbols overlapping by more than this fraction of the smaller one are at the same place.
constexpr float kSamePlaceOverlap = 0.25f;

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
  // The last argument makes a quad lying wholly within the other count with its full area.
  return cv::intersectConvexConvex(to_cv(a), to_cv(b), common, true);
}

bool same_place(const SymbolQuad &a, const SymbolQuad &b) {
  const auto centre = [](const SymbolQuad &q) { return (q[0] + q[1] + q[2] + q[3]) * 0.25f; };
  if (inside(a, centre(b), 0.0f) || inside(b, centre(a), 0.0f))
    return true;
  // The floor of 1 keeps a degenerate quad from lowering the limit to zero: areas 0 and 400 still
  // need an overlap above 0.25.
  const float smaller = std::max(std::min(quad_area(a), quad_area(b)), 1.0f);
  return overlap_area(a, b) > kSamePlaceOverlap * smaller;
}

bool inside(const SymbolQuad &q, PointF p, float margin) {
  const std::vector<cv::Point2f> polygon = to_cv(q);
  // The signed distance is positive inside, so a margin of 2 accepts a point 1.5 pixels outside
  // (-1.5 >= -2).
  return cv::pointPolygonTest(polygon, cv::Point2f(p.x, p.y), true) >= -margin;
}

} // namespace velunor::scan
