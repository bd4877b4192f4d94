#pragma once
// Where a linear code lies in a picture, from the points a reader gave for it.
//
// The code is looked at across its bars, the direction of the picture's brightness gradients
// around the points: a reader's scan line can cross the bars slanted (a code turned in a phone
// photo), and the second reader's points are ends of its scan lines that often cover only part of
// the code (some lines give only one of their ends, a column of the code; on a slanted pack they
// lie anywhere along it). Where the points do not tell the code's ends, they are found from its
// edges across the bars: the code goes on while edges follow each other closely and ends at its
// quiet zone. The bars around that line are then found by following the bar pattern read along it
// to either side for as long as it stays the same.

#include <optional>
#include <span>

#include "scan/check/symbol_quad.h"
#include "scan/core/rgb_image.h"

namespace velunor::scan {

// The bars of the code that the multi-format reader read on the scan line p0 → p1 (as
// bars_around_scan_line gives them): the line's ends seen across the bars through its middle,
// or the line as it is where the bars' direction is not clear.
SymbolQuad bars_of_scan_line(const GrayImage &grey, PointF p0, PointF p1);

// The bars of the code that the second reader read at `points` (as bars_around_scan_line gives
// them): the code across the bars at the points' middle, walked out to its ends, when it holds
// every point; else the bars around the points as they are (bars_around_points). At least one
// point is needed.
SymbolQuad bars_of_scan_points(const GrayImage &grey, std::span<const PointF> points);

// The direction across the bars around `points` (a unit vector), or nothing where the gradients
// there disagree.
std::optional<PointF> across_bars_at(const GrayImage &grey, std::span<const PointF> points);

// The bars of the linear code read along p0 → p1: the band across the scan line in which the
// picture shows the same bar pattern (at least one pixel each way, at most the code's length).
// Both ends of the line are followed on their own, so the band is a quad, not always a
// parallelogram: in perspective the bars' far ends lie closer together. A row in which two of
// three parts along the line still match (glare or a crease over the rest) is part of the band;
// a row matches only with at least 30 % of the scan line's contrast, so the band ends at the paper
// between two codes stacked close, where their bars' pattern shows only faintly.
SymbolQuad bars_around_scan_line(const GrayImage &grey, PointF p0, PointF p1);

// The bars of a linear code that a reader located only by scattered points: the direction across
// the bars is the picture's dominant gradient direction around the points; the code's middle line
// in that direction is then followed as a scan line. At least one point is needed.
SymbolQuad bars_around_points(const GrayImage &grey, std::span<const PointF> points);

// Whether `a` and `b`, two reads of one text whose bars lie one above the other (parallel, over
// the same stretch along the code), are parts of one code: every line from inside the one to
// inside the other still crosses the bars, each like the line before it. A crease or a glare
// that hides part of the bars leaves them one code; two printed copies with paper between them
// stay two.
bool bars_join(const GrayImage &grey, const SymbolQuad &a, const SymbolQuad &b);

// The code of `bars` (as bars_around_scan_line gives them) drawn straight: the grey profile along
// the code, from a quiet zone of `margin` times its length before it to one after it, averaged
// across the middle of the bars (which takes the noise out and follows their slant), sampled
// `per_pixel` times per pixel of the picture and repeated over `rows` rows.
GrayImage straightened_code(const GrayImage &grey, const SymbolQuad &bars, float margin,
                            float per_pixel, uint32_t rows);

} // namespace velunor::scan
