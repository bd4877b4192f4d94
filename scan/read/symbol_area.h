#pragma once
// Where a symbol lies in a picture, from the points a reader gave for it. A single read of a
// linear code gives only its scan line; the bars around it are found by following the bar pattern
// read along that line to either side for as long as it stays the same.

#include <array>
#include <span>

#include "scan/core/rgb_image.h"
#include "scan/read/box_geometry.h"

namespace velunor::scan {

// Four corners: start of the code on one side of the bars, end on that side, end on the other
// side, start on the other side (the first two give the code's direction).
using SymbolQuad = std::array<PointF, 4>;

// The bars of the linear code read along p0 → p1: the band across the scan line in which the
// picture shows the same bar pattern (at least one pixel each way, at most the code's length).
// Both ends of the line are followed on their own, so the band is a quad, not always a
// parallelogram: in perspective the bars' far ends lie closer together. A row in which two of
// three parts along the line still match (glare or a crease over the rest) is part of the band;
// a row matches only with at least 30 % of the scan line's contrast, so the band ends at the paper
// between two codes stacked close, where their bars' pattern shows only faintly.
SymbolQuad bars_around_scan_line(const GrayImage &grey, PointF p0, PointF p1);

// The bars of a linear code that a reader located only by scattered points (the second reader
// gives points along each of its scan lines): the direction across the bars is the picture's
// dominant gradient direction around the points; the code's middle line in that direction is
// then followed as a scan line. At least one point is needed.
SymbolQuad bars_around_points(const GrayImage &grey, std::span<const PointF> points);

// The code of `bars` (as bars_around_scan_line gives them) drawn straight: the grey profile along
// the code, from a quiet zone of `margin` times its length before it to one after it, averaged
// across the middle of the bars (which takes the noise out and follows their slant), sampled
// `per_pixel` times per pixel of the picture and repeated over `rows` rows.
GrayImage straightened_code(const GrayImage &grey, const SymbolQuad &bars, float margin,
                            float per_pixel, uint32_t rows);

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
