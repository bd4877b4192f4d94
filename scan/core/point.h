#pragma once
// A point of a picture between its pixels, and its arithmetic.

namespace velunor::scan {

struct PointF {
  float x = 0;
  float y = 0;
};

inline PointF operator+(PointF a, PointF b) { return {a.x + b.x, a.y + b.y}; }
inline PointF operator-(PointF a, PointF b) { return {a.x - b.x, a.y - b.y}; }
inline PointF operator*(PointF a, float f) { return {a.x * f, a.y * f}; }

} // namespace velunor::scan
