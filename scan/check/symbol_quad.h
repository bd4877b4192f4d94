#pragma once
// A symbol's place as four corners in a picture, and the geometry the roads compare places by.

#include <array>
#include <span>

#include "scan/core/point.h"

namespace velunor::scan {

// Four corners: start of the code on one side of the bars, end on that side, end on the other
// side, start on the other side (the first two give the code's direction).
using SymbolQuad = std::array<PointF, 4>;

// The upright box around a set of points, as a quad (top-left, top-right, bottom-right,
// bottom-left). At least one point is needed.
SymbolQuad bounding_quad(std::span<const PointF> points);

// Area of the overlap of two convex quads, and the area of one.
float overlap_area(const SymbolQuad &a, const SymbolQuad &b);
float quad_area(const SymbolQuad &q);
// Whether two quads are places of the same symbol: one contains the other's centre, or they
// overlap by more than a quarter of the smaller one. Two reads of one symbol lie on it, whatever
// their shapes (a band across the bars, the whole code, a box with a margin around it), so one
// holds the other's centre; two symbols side by side, even touching, never do.
bool same_place(const SymbolQuad &a, const SymbolQuad &b);
// Whether p lies inside q grown by `margin` pixels on every side.
bool inside(const SymbolQuad &q, PointF p, float margin);

} // namespace velunor::scan
